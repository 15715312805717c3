// The vGPU 9 write counters of the legacy paths: clears and draws count a
// write into each bound colour target 0 to 3 with their context, uploads by
// SURFACE_DMA count a DMA write without one, and nothing counts outside
// vGPU 9.
#include "fixture.h"
#include "hw/display/svga3d/trace.h"

namespace
{
constexpr uint32_t kCid = 5;

class VmvgaLegacyTraceTest : public VmvgaLegacyTest
{
  protected:
    void SetUp() override
    {
        VmvgaLegacyTest::SetUp();
        a.s->vgpu_generation = VMSVGA_VGPU_9;
        for (uint32_t sid : {1u, 2u, 4u}) {
            define(sid, SVGA3D_A8R8G8B8, 8, 8);
        }
        // Two levels, bound at level 1: the level does not matter.
        send(SVGA_3D_CMD_SURFACE_DEFINE,
             {3, 0, SVGA3D_A8R8G8B8, 2, 0, 0, 0, 0, 0, 8, 8, 1, 4, 4, 1});
        define(10, SVGA3D_BUFFER, 256, 1);
        send(SVGA_3D_CMD_CONTEXT_DEFINE, {kCid});
        // Colour 0, 1 and 3 (level 1 of surface 3), and colour 4 (beyond
        // what is counted).
        for (auto [type, sid] : {std::pair{SVGA3D_RT_COLOR0, 1u},
                                 {SVGA3D_RT_COLOR0 + 1, 2u},
                                 {SVGA3D_RT_COLOR0 + 3, 3u},
                                 {SVGA3D_RT_COLOR0 + 4, 4u}}) {
            send(SVGA_3D_CMD_SETRENDERTARGET, {kCid, (uint32_t)type, sid, 0, sid == 3 ? 1u : 0u});
        }
    }
    void clear() { send(SVGA_3D_CMD_CLEAR, {kCid, SVGA3D_CLEAR_COLOR, 0xFF102030, 0, 0}); }
    void draw()
    {
        send(SVGA_3D_CMD_DRAW_PRIMITIVES,
             {kCid, 1, 1, 3, 0, 0, 0, 10, 0, 16, 0, 0, 4, 2, SVGA3D_INVALID_ID, 0, 0, 0, 0});
    }
    void upload(uint32_t sid, uint32_t transfer)
    {
        send(SVGA_3D_CMD_SURFACE_DMA,
             {VMSVGA_GMR_FRAMEBUFFER, 0, 32, sid, 0, 0, transfer, 0, 0, 0, 8, 8, 1, 0, 0, 0});
    }
    const VMSVGA3DSurface &sf(uint32_t sid) { return *surface(sid); }
};

TEST_F(VmvgaLegacyTraceTest, WritesCountIntoTheBoundColourTargets)
{
    clear();
    for (uint32_t sid : {1u, 2u, 3u}) {
        EXPECT_EQ(sf(sid).trace_vgpu9_clear_count, 1u) << sid;
        EXPECT_EQ(sf(sid).trace_vgpu9_write_count, 1u) << sid;
        EXPECT_EQ(sf(sid).trace_vgpu9_last_write_kind, VMSVGA3D_TRACE_VGPU9_WRITE_CLEAR) << sid;
        EXPECT_EQ(sf(sid).trace_vgpu9_last_write_cid, kCid) << sid;
    }
    EXPECT_EQ(sf(4).trace_vgpu9_write_count, 0u) << "colour 4 is not counted";

    draw();
    ASSERT_EQ(RecordingRenderer::draws.size(), 1u) << "the draw completed";
    for (uint32_t sid : {1u, 2u, 3u}) {
        EXPECT_EQ(sf(sid).trace_vgpu9_draw_count, 1u) << sid;
        EXPECT_EQ(sf(sid).trace_vgpu9_write_count, 2u) << sid;
        EXPECT_EQ(sf(sid).trace_vgpu9_last_write_kind, VMSVGA3D_TRACE_VGPU9_WRITE_DRAW) << sid;
    }
    EXPECT_EQ(sf(4).trace_vgpu9_write_count, 0u);
    // A draw the renderer fails writes nothing.
    RecordingRenderer::script["d3d9_runtime_draw_primitives"] = [](const auto &) {
        return (int64_t)VMSVGA3D_D3D9_ACCEL_FAILED;
    };
    draw();
    EXPECT_EQ(sf(1).trace_vgpu9_draw_count, 1u);

    upload(4, SVGA3D_WRITE_HOST_VRAM);
    EXPECT_EQ(sf(4).trace_vgpu9_dma_write_count, 1u);
    EXPECT_EQ(sf(4).trace_vgpu9_last_write_kind, VMSVGA3D_TRACE_VGPU9_WRITE_DMA);
    EXPECT_EQ(sf(4).trace_vgpu9_last_write_cid, SVGA3D_INVALID_ID);
    upload(4, SVGA3D_READ_HOST_VRAM);
    EXPECT_EQ(sf(4).trace_vgpu9_write_count, 1u) << "a readback writes nothing";
}

// A colour target naming a surface that does not exist is passed over.
TEST_F(VmvgaLegacyTraceTest, MissingTargetsAndOtherGenerationsCountNothing)
{
    send(SVGA_3D_CMD_SURFACE_DESTROY, {2});
    clear();
    EXPECT_EQ(sf(1).trace_vgpu9_clear_count, 1u);
    EXPECT_EQ(sf(3).trace_vgpu9_clear_count, 1u);
    for (auto gen : {VMSVGA_VGPU_10, VMSVGA_VGPU_11, VMSVGA_VGPU_AUTO}) {
        a.s->vgpu_generation = gen;
        clear();
        draw();
        upload(4, SVGA3D_WRITE_HOST_VRAM);
    }
    EXPECT_EQ(sf(1).trace_vgpu9_write_count, 1u);
    EXPECT_EQ(sf(4).trace_vgpu9_write_count, 0u);
}
} // namespace
