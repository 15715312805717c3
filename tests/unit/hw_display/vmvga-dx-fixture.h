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

// The object tables of context 3 for the tests that define DX objects:
// one MOB each, from page 16 on (define_cotables).
struct VmvgaDXTestTable {
    uint32_t type, mobid;
    uint64_t page;
    uint32_t bytes;
};
inline constexpr VmvgaDXTestTable kDXTestTables[] = {
    {SVGA_COTABLE_RTVIEW, 20, 16, 4096},          {SVGA_COTABLE_DSVIEW, 21, 17, 4096},
    {SVGA_COTABLE_SRVIEW, 22, 18, 4096},          {SVGA_COTABLE_ELEMENTLAYOUT, 23, 19, 4096},
    {SVGA_COTABLE_BLENDSTATE, 24, 20, 4096},      {SVGA_COTABLE_DEPTHSTENCIL, 25, 21, 4096},
    {SVGA_COTABLE_RASTERIZERSTATE, 26, 22, 4096}, {SVGA_COTABLE_SAMPLER, 27, 23, 4096},
    {SVGA_COTABLE_DXSHADER, 28, 24, 4096},        {SVGA_COTABLE_STREAMOUTPUT, 29, 25, 8192},
    {SVGA_COTABLE_UAVIEW, 30, 27, 4096},          {SVGA_COTABLE_DXQUERY, 31, 28, 4096},
};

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
    // Every table of kDXTestTables set in context 3.
    void define_cotables()
    {
        for (const VmvgaDXTestTable &t : kDXTestTables) {
            define_range_mob(t.mobid, t.page, t.bytes);
            run({SVGA_3D_CMD_DX_SET_COTABLE, 16, kDXTestContext, t.mobid, t.type, 0});
        }
    }
};
