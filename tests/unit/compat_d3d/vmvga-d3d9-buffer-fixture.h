// A real renderer on the layer (lavapipe) with the call log and the lock
// contract checker on, and resident Direct3D 9 buffers made for a test
// (surface ids from FIRST_SID up); any contract report fails the test.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compat/d3d/test-hooks.h"
#include "hw/display/vmware_vga.h"
#include "hw/display/vmware_vga_dxvk.h"
#include "util/error.h"

class D3D9BufferFixture : public ::testing::Test
{
  protected:
    static constexpr uint32_t kDynamic = 0x200, kWriteOnly = 0x8;

    explicit D3D9BufferFixture(uint32_t first_sid) : first_sid(first_sid) {}
    void SetUp() override
    {
        zuvo_d3d_test::reset();
        Error *err = nullptr;
        dxvk = vmsvga3d_dxvk_renderer_create(0, 0, false, &err);
        ASSERT_NE(dxvk, nullptr) << (err ? error_get_pretty(err) : "");
        zuvo_d3d_test::contract_checker_enable(true);
        zuvo_d3d_test::call_log_enable(true);
    }
    void TearDown() override
    {
        for (VMSVGA3DDxvkSurface *h : hosts) {
            vmsvga3d_dxvk_renderer_surface_destroy(h);
        }
        vmsvga3d_dxvk_renderer_destroy(dxvk);
        zuvo_d3d_test::call_log_enable(false);
        EXPECT_EQ(zuvo_d3d_test::contract_reports_take(), std::vector<std::string>{});
        zuvo_d3d_test::reset();
    }
    // A resident buffer of LENGTH bytes (a vertex buffer unless INDEX, an
    // index buffer of 16-bit indices).
    VMSVGA3DDxvkSurface *buffer(uint32_t length, uint32_t usage = kDynamic | kWriteOnly,
                                bool index = false)
    {
        VMSVGA3DDxvkSurface *h =
            vmsvga3d_dxvk_renderer_surface_create(dxvk, first_sid + uint32_t(hosts.size()));
        hosts.push_back(h);
        VMSVGA3DD3D9ResourcePlan plan = {};
        plan.use = index ? VMSVGA3D_D3D9_RESOURCE_USE_INDEX_BUFFER
                         : VMSVGA3D_D3D9_RESOURCE_USE_VERTEX_BUFFER;
        plan.primary.valid = true;
        plan.primary.resource_type = index ? 7 : 6;
        plan.primary.usage = usage;
        plan.primary.format = index ? 101 : 0;
        plan.primary.length = length;
        EXPECT_TRUE(vmsvga3d_dxvk_surface_materialize(dxvk, h, &plan));
        zuvo_d3d_test::call_log_take();
        return h;
    }

    uint32_t first_sid;
    VMSVGA3DDxvk *dxvk = nullptr;
    std::vector<VMSVGA3DDxvkSurface *> hosts;
};
