// The real renderer with its Direct3D 11 device on the Vulkan layer, made
// for each case; the host surfaces a case keeps in SURFACES are destroyed
// after it, then the renderer.
#pragma once

#include "d3d-test-util.h"
#include "hw/display/vmware_vga_dxvk.h"
#include "util/error.h"

#include <gtest/gtest.h>

#include <vector>

class VmvgaD3D11RendererTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        zuvo_d3d_test::reset();
        Error *err = nullptr;
        dxvk = vmsvga3d_dxvk_renderer_create(0, 0, false, &err);
        ASSERT_NE(dxvk, nullptr) << (err ? error_get_pretty(err) : "");
        ASSERT_TRUE(vmsvga3d_dxvk_renderer_d3d11_ready(dxvk));
        device = static_cast<ID3D11Device *>(dxvk->d3d11_device);
        context = static_cast<ID3D11DeviceContext *>(dxvk->d3d11_context);
    }
    void TearDown() override
    {
        zuvo_d3d_test::call_log_enable(false);
        for (VMSVGA3DDxvkSurface *s : surfaces) {
            vmsvga3d_dxvk_renderer_surface_destroy(s);
        }
        vmsvga3d_dxvk_renderer_destroy(dxvk);
        zuvo_d3d_test::reset();
    }
    VMSVGA3DDxvk *dxvk = nullptr;
    ID3D11Device *device = nullptr;
    ID3D11DeviceContext *context = nullptr;
    std::vector<VMSVGA3DDxvkSurface *> surfaces;
};
