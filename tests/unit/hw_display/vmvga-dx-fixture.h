// Fixture of the DX layer's tests: a 3D adapter with guest RAM, the
// recording renderer and the DX layer's table installed, object tables for
// MOBs, DX contexts and surfaces, and DX context 3 defined.
#pragma once

#include "vmvga-guest-memory-fixture.h"
#include "vmvga-recording-renderer.h"

#include "hw/display/vmware_vga_dx.h"

#include <gtest/gtest.h>

// Guest RAM pages: 1 MOB table, 2 DX context table, 3 surface table, 16.. MOBs.
inline constexpr uint64_t kDXTestPage = 4096;
inline constexpr uint32_t kDXTestContext = 3;

class VmvgaDXTest : public VmvgaGuestMemoryTest
{
  protected:
    void SetUp() override
    {
        VmvgaGuestMemoryTest::SetUp();
        RecordingRenderer::install();
        vmsvga3d_set_dx_layer(&vmsvga3d_dx_layer);
        g_setenv("OMBRIX_3D_HEADLESS", "1", true);
        start();
        ASSERT_TRUE(s->svga3d_capable);
        set_range_otable(SVGA_OTABLE_MOB, 1, 4096);
        set_range_otable(SVGA_OTABLE_DXCONTEXT, 2, 4096);
        set_range_otable(SVGA_OTABLE_SURFACE, 3, 4096);
        run({SVGA_3D_CMD_DX_DEFINE_CONTEXT, 4, kDXTestContext});
        ASSERT_NE(vmsvga3d_dx_context_get(s, kDXTestContext), nullptr);
    }
    void TearDown() override
    {
        vmsvga3d_set_dx_layer(nullptr);
        VmvgaGuestMemoryTest::TearDown();
    }
    // Guest-backed surface SID (definition version 2) and its record.
    VMSVGA3DSurface *surface(uint32_t sid, uint32_t flags, uint32_t format, uint32_t levels,
                             uint32_t w, uint32_t h, uint32_t array_size)
    {
        run({SVGA_3D_CMD_DEFINE_GB_SURFACE_V2, 44, sid, flags, format, levels, 0, 0, w, h, 1,
             array_size, 0});
        return s->svga3d->surfaces[sid];
    }
    uint8_t *page(uint64_t ppn) { return ram() + ppn * kDXTestPage; }
};
