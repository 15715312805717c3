// Fixture of the DX layer's tests: a 3D adapter with guest RAM, the
// recording renderer (or, in the second pass, the build's own renderer on
// lavapipe) and the DX layer's table installed, object tables for MOBs, DX
// contexts and surfaces, and DX context 3 defined.
#pragma once

#include "hw_display/vmvga/guest-memory-fixture.h"
#include "hw_display/svga3d/recording-renderer.h"

#include "hw/display/svga3d/dx/dx.h"
#include "hw/display/svga3d/dx/copy.h"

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

// The renderer a DX layer test runs on.
enum class VmvgaDXRenderer { Recording, Lavapipe };

class VmvgaDXTest : public VmvgaGuestMemoryTest
{
  protected:
    // The renderer of this run: the recording one unless a pass says.
    virtual VmvgaDXRenderer renderer() const { return VmvgaDXRenderer::Recording; }
    // True on the recording renderer: what only it can show (its call log,
    // the bytes it keeps for host surfaces) and what only its script can
    // make happen are checked there alone.
    bool recording() const { return renderer() == VmvgaDXRenderer::Recording; }

    void SetUp() override
    {
        VmvgaGuestMemoryTest::SetUp();
        // Empties the log and the script in either pass.
        RecordingRenderer::install();
        if (!recording()) {
#if defined(ZUVO_HAVE_D3D) && defined(ZUVO_TEST_LVP_ICD)
            use_lavapipe();
#else
            GTEST_SKIP() << "no Direct3D 11 device in this build";
#endif
        }
        vmsvga3d_set_dx_layer(&vmsvga3d_dx_layer);
        g_setenv("OMBRIX_3D_HEADLESS", "1", true);
        start();
        ASSERT_TRUE(s->svga3d_capable);
        if (!recording()) {
            ASSERT_TRUE(vmsvga3d_dxvk_d3d11_ready(s->dxvk));
        }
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
    // The same with 64 flag bits and a structure stride (definition version 4).
    VMSVGA3DSurface *surface64(uint32_t sid, uint64_t flags, uint32_t format, uint32_t levels,
                               uint32_t w, uint32_t h, uint32_t array_size, uint32_t stride = 0)
    {
        run({SVGA_3D_CMD_DEFINE_GB_SURFACE_V4, 56, sid, (uint32_t)flags, (uint32_t)(flags >> 32),
             format, levels, 0, 0, 0, 0, w, h, 1, array_size, stride});
        return s->svga3d->surfaces[sid];
    }
    uint8_t *page(uint64_t ppn)
    {
        return ram() + ppn * kDXTestPage;
    }
    // The views the renderer reports on the host surfaces of the live
    // surfaces, in surface order, through its table in either pass.
    std::vector<RecordingRenderer::View> host_views()
    {
        std::vector<RecordingRenderer::View> out;
        const VMSVGA3DRendererOps *ops = vmsvga3d_get_renderer();
        for (uint32_t sid = 0; sid < SVGA3D_MAX_SURFACE_IDS && ops->d3d11_surface_visit_views;
             sid++) {
            VMSVGA3DSurface *sf = s->svga3d->surfaces[sid];
            if (!sf || !sf->dxvk_surface) {
                continue;
            }
            struct Visit {
                std::vector<RecordingRenderer::View> *out;
                uint32_t sid;
            } visit = {&out, sid};
            ops->d3d11_surface_visit_views(
                s->dxvk, sf->dxvk_surface,
                [](void *opaque, VMSVGA3DDxvkViewKind kind, uint32_t cid, uint32_t id) {
                    Visit *v = static_cast<Visit *>(opaque);
                    v->out->push_back({v->sid, kind, cid, id});
                },
                &visit);
        }
        return out;
    }
    // Makes SF's Direct3D 11 resource as the layer does before a copy.
    bool make_resident(VMSVGA3DSurface *sf)
    {
        return vmsvga3d_d3d10_copy_surface_materialize_live(s, sf,
                                                            sf->format == SVGA3D_BUFFER
                                                                ? VMSVGA3D_D3D10_CREATE_BUFFER
                                                                : VMSVGA3D_D3D10_CREATE_TEXTURE);
    }
    // Puts this pass's renderer table back after a test changed it.
    void restore_renderer()
    {
        if (recording()) {
            RecordingRenderer::install();
        } else {
            vmsvga3d_set_renderer(nullptr);
        }
    }
    // Every table of kDXTestTables set in context 3.
    void define_cotables()
    {
        for (const VmvgaDXTestTable &t : kDXTestTables) {
            define_range_mob(t.mobid, t.page, t.bytes);
            run({SVGA_3D_CMD_DX_SET_COTABLE, 16, kDXTestContext, t.mobid, t.type, 0});
        }
    }
};

// FIXTURE in both passes: TEST_P cases over VmvgaDXPasses<FIXTURE> run once
// on the recording renderer and once on the real one (VMVGA_DX_PASSES).
template <class Fixture>
class VmvgaDXPasses : public Fixture, public testing::WithParamInterface<VmvgaDXRenderer>
{
  protected:
    VmvgaDXRenderer renderer() const override { return this->GetParam(); }
};

inline std::string vmvga_dx_pass_name(const testing::TestParamInfo<VmvgaDXRenderer> &info)
{
    return info.param == VmvgaDXRenderer::Recording ? "Recording" : "Lavapipe";
}

#if defined(ZUVO_HAVE_D3D) && defined(ZUVO_TEST_LVP_ICD)
#define VMVGA_DX_PASSES(suite)                                                                     \
    INSTANTIATE_TEST_SUITE_P(                                                                      \
        Renderers, suite, testing::Values(VmvgaDXRenderer::Recording, VmvgaDXRenderer::Lavapipe),  \
        vmvga_dx_pass_name)
#else
#define VMVGA_DX_PASSES(suite)                                                                     \
    INSTANTIATE_TEST_SUITE_P(Renderers, suite, testing::Values(VmvgaDXRenderer::Recording),        \
                             vmvga_dx_pass_name)
#endif
