// Legacy draws through the real renderer on the real layer (lavapipe),
// with a context, a render target and a vertex buffer set up by SVGA3D
// commands in the FIFO: the refusals that touch nothing, the stages that
// fail before any lock, and the device calls of a draw in order up to the
// layer's draw; when that fails the range, the scene is ended, the device
// put back into its pristine state and the context left for a full replay.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "compat/d3d/test-hooks.h"
#include "hw/display/svga3d/legacy/legacy.h"
#include "hw/display/vmware_vga_dxvk.h"
#include "hw/display/vmware_vga_dxvk_runtime.h"
#include "util/error.h"
#include "vmvga-fifo-adapter.h"

namespace
{

constexpr uint32_t kHintVertexBuffer = 0x10, kHintRenderTarget = 0x40;
constexpr uint32_t kRt = 1, kVb = 2;
constexpr uint32_t kDeclFloat4 = 3, kUsagePositionT = 9, kTriangleList = 1;

class D3D9DrawTest : public FifoRendererTest
{
  protected:
    void SetUp() override
    {
        FifoRendererTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        a.run(SVGA_3D_CMD_CONTEXT_DEFINE, {0});
        define_surface(kRt, SVGA3D_A8R8G8B8, kHintRenderTarget, 16, 16);
        define_surface(kVb, SVGA3D_BUFFER, kHintVertexBuffer, 2048, 1);
        a.run(SVGA_3D_CMD_SETRENDERTARGET, {0, 2, kRt, 0, 0});
        decl = {kDeclFloat4, 0, kUsagePositionT, 0, kVb, 0, 16, 0, 0};
        range = {kTriangleList, 1, SVGA3D_INVALID_ID, 0, 0, 0, 100};
    }
    // One draw with the capture on: its result, what it printed, and the
    // device calls it made ("Interface::Method").
    VMSVGA3DD3D9AccelResult draw(uint32_t cid, uint32_t range_count = 1, uint32_t divisor_count = 0,
                                 const uint32_t *divisors = nullptr)
    {
        zuvo_d3d_test::call_log_take();
        zuvo_d3d_test::call_log_enable(true);
        vmvga_trace_debug_capture_devices.fetch_add(1);
        testing::internal::CaptureStderr();
        VMSVGA3DD3D9AccelResult r = vmsvga3d_dxvk_runtime_draw_primitives(
            a.s, cid, 1, &decl, range_count, &range, divisor_count, divisors);
        printed = testing::internal::GetCapturedStderr();
        vmvga_trace_debug_capture_devices.fetch_sub(1);
        zuvo_d3d_test::call_log_enable(false);
        calls.clear();
        for (const auto &c : zuvo_d3d_test::call_log_take()) {
            calls.push_back(c.interface + "::" + c.method +
                            (c.arguments.empty() ? "" : " " + c.arguments));
        }
        return r;
    }
    bool called(const std::string &prefix) const
    {
        for (const std::string &c : calls) {
            if (c.rfind(prefix, 0) == 0) {
                return true;
            }
        }
        return false;
    }
    VMSVGA3DContext *context() { return vmsvga3d_legacy_context(a.s, 0); }

    SVGA3dVertexDecl decl;
    SVGA3dPrimitiveRange range;
    std::string printed;
    std::vector<std::string> calls;
};

// Refusals before anything: no device call, nothing printed but the line.
TEST_F(D3D9DrawTest, PreconditionsAnswerUnavailableWithoutADeviceCall)
{
    uint32_t one = 1;
    struct Case {
        const char *name;
        uint32_t cid, ranges, divisors;
        const uint32_t *divisor_ptr;
    };
    for (const Case &c :
         {Case{"cid 256", 256, 1, 0, nullptr}, Case{"no such context", 5, 1, 0, nullptr},
          Case{"one divisor, no pointer", 0, 1, 1, nullptr}, Case{"no ranges", 0, 0, 1, &one}}) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(draw(c.cid, c.ranges, c.divisors, c.divisor_ptr),
                  VMSVGA3D_D3D9_ACCEL_UNAVAILABLE);
        EXPECT_EQ(calls, std::vector<std::string>{});
        EXPECT_NE(printed.find("VMVGA-D3D9-DRAW unavailable cid=" + std::to_string(c.cid)),
                  std::string::npos)
            << printed;
    }
    EXPECT_NE(printed.find("divisor_ptr=1 context=1"), std::string::npos) << printed;
}

// A vertex surface of 4 GiB, or one that does not exist, fails before any
// buffer is locked or a scene begun.
TEST_F(D3D9DrawTest, VertexBufferChecksComeBeforeAnyLock)
{
    size_t real = surface(kVb)->storage_bytes;
    surface(kVb)->storage_bytes = size_t(1) << 32;
    EXPECT_EQ(draw(0), VMSVGA3D_D3D9_ACCEL_FAILED);
    EXPECT_NE(printed.find("VMVGA-D3D9-DRAW fail cid=0 stage=vertex-buffer-too-large"),
              std::string::npos)
        << printed;
    EXPECT_FALSE(called("IDirect3DVertexBuffer9::Lock"));
    EXPECT_FALSE(called("IDirect3DDevice9::BeginScene"));
    EXPECT_TRUE(context()->legacy_full_replay);
    EXPECT_EQ(a.s->svga3d->active_legacy_context_id, 0xFFFFFFFFu);
    surface(kVb)->storage_bytes = real;
    decl.surfaceId = 9;
    EXPECT_EQ(draw(0), VMSVGA3D_D3D9_ACCEL_FAILED);
    EXPECT_NE(printed.find("stage=vertex-buffer-missing"), std::string::npos) << printed;
    decl.surfaceId = 0x8000;
    EXPECT_EQ(draw(0), VMSVGA3D_D3D9_ACCEL_FAILED);
    EXPECT_NE(printed.find("stage=vertex-buffer-sid-range"), std::string::npos) << printed;
    // Without colour target 0 the targets step fails.
    a.run(SVGA_3D_CMD_SETRENDERTARGET, {0, 2, SVGA3D_INVALID_ID, 0, 0});
    decl.surfaceId = kVb;
    EXPECT_EQ(draw(0), VMSVGA3D_D3D9_ACCEL_FAILED);
    EXPECT_NE(printed.find("stage=apply-targets"), std::string::npos) << printed;
    EXPECT_FALSE(called("IDirect3DDevice9::BeginScene"));
}

// The calls of a non-indexed draw from vertex 100, in order, then the
// cleanup of a range whose layer draw fails after BeginScene.
TEST_F(D3D9DrawTest, DrawCallSequenceAndForcedEndOfScene)
{
    zuvo_d3d_test::fail_call("IDirect3DDevice9", "DrawPrimitive", 1, D3DERR_INVALIDCALL);
    EXPECT_EQ(draw(0), VMSVGA3D_D3D9_ACCEL_FAILED);
    auto at = [&](const std::string &prefix) {
        for (size_t i = 0; i < calls.size(); i++) {
            if (calls[i].rfind(prefix, 0) == 0) {
                return int(i);
            }
        }
        return -1;
    };
    std::vector<std::string> order = {
        "IDirect3DStateBlock9::Apply",
        "IDirect3DDevice9::SetRenderTarget",
        "IDirect3DDevice9::SetVertexDeclaration",
        "IDirect3DDevice9::CreateVertexBuffer length=2048",
        "IDirect3DVertexBuffer9::Lock offset=0 size=2048",
        "IDirect3DDevice9::SetStreamSource stream=0",
        "IDirect3DDevice9::SetStreamSourceFreq stream=0 setting=0x1",
        "IDirect3DDevice9::BeginScene",
        "IDirect3DDevice9::EndScene",
    };
    int last = -1;
    for (const std::string &o : order) {
        int i = at(o);
        EXPECT_GT(i, last) << o;
        last = std::max(last, i);
    }
    // The pristine state goes back on after the forced end of the scene.
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back(), "IDirect3DStateBlock9::Apply");
    EXPECT_NE(printed.find("VMVGA-D3D9-DRAW fail cid=0 range=0 stage=draw-primitive\n"
                           "VMVGA-D3D9-DRAW cleanup cid=0 forced-end-scene\n"),
              std::string::npos)
        << printed;
    EXPECT_TRUE(context()->legacy_full_replay);
    EXPECT_EQ(a.s->svga3d->active_legacy_context_id, 0xFFFFFFFFu);
    // The stream was bound at the buffer's start; the draw's vertices 100
    // to 102 are in flight.
    VMSVGA3DDxvkSurface *vb = surface(kVb)->dxvk_surface;
    ASSERT_EQ(vb->d3d9_buffer_inflight_count, 1u);
    EXPECT_EQ(vb->d3d9_buffer_inflight[0].start, 1600u);
    EXPECT_EQ(vb->d3d9_buffer_inflight[0].end, 1648u);
    // The next draw starts clean: the whole state again, a scene begun
    // (BeginScene would fail inside an open one), and the buffer kept; the
    // layer draws it.
    EXPECT_EQ(draw(0), VMSVGA3D_D3D9_ACCEL_COMPLETE);
    EXPECT_TRUE(called("IDirect3DDevice9::SetRenderTarget"));
    EXPECT_TRUE(called("IDirect3DDevice9::DrawPrimitive type=4 start=100 count=1")) << printed;
    EXPECT_FALSE(called("IDirect3DDevice9::CreateVertexBuffer"));
    EXPECT_FALSE(called("IDirect3DVertexBuffer9::Lock"));
}

// A CPU change of a resident vertex buffer locks nothing then: the next
// draw flushes it through the ring (a whole rewrite: DISCARD while the
// buffer is small and young).
TEST_F(D3D9DrawTest, CpuChangeOfAVertexBufferWaitsForTheNextDraw)
{
    EXPECT_EQ(draw(0), VMSVGA3D_D3D9_ACCEL_COMPLETE);
    VMSVGA3DDxvkSurface *vb = surface(kVb)->dxvk_surface;
    ASSERT_TRUE(vb->d3d9_resident);
    surface(kVb)->mips[0].data[1600] = 0x3F;
    zuvo_d3d_test::call_log_enable(true);
    zuvo_d3d_test::call_log_take();
    vmsvga3d_dxvk_sync_surface_from_cpu(a.s, surface(kVb));
    EXPECT_TRUE(zuvo_d3d_test::call_log_take().empty());
    EXPECT_TRUE(vb->d3d9_buffer_dirty);
    EXPECT_EQ(draw(0), VMSVGA3D_D3D9_ACCEL_COMPLETE);
    EXPECT_TRUE(called("IDirect3DVertexBuffer9::Lock offset=0 size=2048 flags=0x2000"));
    EXPECT_FALSE(called("IDirect3DDevice9::CreateVertexBuffer"));
    EXPECT_FALSE(vb->d3d9_buffer_dirty);
}

// An indexed range's vertices are reported to the ring from its scanned
// indices; past 4096 indices nothing is scanned and the whole vertex
// buffer counts as read.
TEST_F(D3D9DrawTest, LongIndexedRangesBindTheWholeVertexBuffer)
{
    constexpr uint32_t kIb = 3, kLineList = 3;
    define_surface(kIb, SVGA3D_BUFFER, 0x8, 10000, 1);
    uint16_t *indices = reinterpret_cast<uint16_t *>(surface(kIb)->mips[0].data);
    for (uint32_t i = 0; i < 5000; i++) {
        indices[i] = uint16_t(4 + i % 3);
    }
    struct Case {
        uint32_t lines;
        VMSVGA3DDxvkBufferRange drawn;
    };
    for (const Case &c : {Case{4, {64, 112}}, Case{2500, {0, 2048}}}) {
        SCOPED_TRACE(c.lines);
        range = {kLineList, c.lines, kIb, 0, 2, 2, 0};
        EXPECT_EQ(draw(0), VMSVGA3D_D3D9_ACCEL_COMPLETE) << printed;
        EXPECT_TRUE(called("IDirect3DDevice9::DrawIndexedPrimitive type=2"));
        // The first draw binds the indices; the next, after a completed
        // draw, keeps them.
        EXPECT_EQ(called("IDirect3DDevice9::SetIndices"), c.lines == 4);
        VMSVGA3DDxvkSurface *vb = surface(kVb)->dxvk_surface;
        ASSERT_EQ(vb->d3d9_buffer_inflight_count, 1u);
        EXPECT_EQ(vb->d3d9_buffer_inflight[0].start, c.drawn.start);
        EXPECT_EQ(vb->d3d9_buffer_inflight[0].end, c.drawn.end);
        VMSVGA3DDxvkSurface *ib = surface(kIb)->dxvk_surface;
        ASSERT_EQ(ib->d3d9_buffer_inflight_count, 1u);
        EXPECT_EQ(ib->d3d9_buffer_inflight[0].end, 4 * c.lines);
        vmsvga3d_dxvk_surface_buffer_fresh(vb);
    }
}

// A CLEAR of a target the device holds lands in that copy, where the next
// draw renders: on the device itself (the whole target, then a
// rectangle), and through the CPU path with a rectangle the device cannot
// take (the cleared shadow pushed into the copy). Each case reads the
// device copy back and looks at a pixel inside and one outside what it
// cleared.
TEST_F(D3D9DrawTest, ClearsReachTheDeviceCopy)
{
    constexpr uint32_t kColor = 1, kRed = 0xFFFF0000u, kGreen = 0xFF00FF00u, kBlue = 0xFF0000FFu;
    ASSERT_EQ(draw(0), VMSVGA3D_D3D9_ACCEL_COMPLETE) << printed;
    VMSVGA3DSurface *rt = surface(kRt);
    ASSERT_TRUE(rt->dxvk_surface->d3d9_resident);
    auto pixel = [&](uint32_t x, uint32_t y) {
        EXPECT_TRUE(vmsvga3d_surface_readback_to_shadow(a.s, rt, &rt->mips[0], 0));
        uint32_t v;
        memcpy(&v, rt->mips[0].data + (uint64_t)rt->mips[0].pitch * y + 4 * x, 4);
        return v;
    };
    struct Case {
        const char *name;
        uint32_t color;
        std::vector<uint32_t> rects;
        bool device;
        uint32_t inside_x, inside_y, before;
    };
    for (const Case &c : {
             Case{"whole target", kRed, {}, true, 15, 15, 0},
             Case{"one rectangle", kGreen, {4, 4, 2, 2}, true, 5, 5, kRed},
             Case{"a rectangle past the device's edges",
                  kBlue,
                  {8, 8, 4, 4, 0xFFFFFFFFu, 0, 1, 1},
                  false,
                  9,
                  9,
                  kGreen},
         }) {
        SCOPED_TRACE(c.name);
        std::vector<uint32_t> payload = {0, kColor, c.color, 0, 0};
        payload.insert(payload.end(), c.rects.begin(), c.rects.end());
        zuvo_d3d_test::call_log_take();
        zuvo_d3d_test::call_log_enable(true);
        a.run(SVGA_3D_CMD_CLEAR, payload);
        zuvo_d3d_test::call_log_enable(false);
        bool cleared_on_device = false;
        for (const auto &call : zuvo_d3d_test::call_log_take()) {
            cleared_on_device |= call.interface == "IDirect3DDevice9" && call.method == "Clear";
        }
        EXPECT_EQ(cleared_on_device, c.device);
        EXPECT_TRUE(rt->dxvk_surface->d3d9_resident);
        EXPECT_EQ(pixel(c.inside_x, c.inside_y), c.color);
        if (c.before) {
            EXPECT_EQ(pixel(0, 0), c.before == kGreen ? kRed : c.before);
        }
    }
}

// The device clear takes what the device can hold and leaves the rest to
// the CPU path untouched: depth and stencil on two images, a part of a
// depth image the device has no copy of (its shadow cannot be uploaded
// into one) and a rectangle past the device's signed edges answer
// UNAVAILABLE before any device call; a whole D24S8 clear makes the copy
// and clears it, after which a depth-only clear runs on it too. A depth
// flag without a depth slot drops out: the colour is cleared alone, and
// with nothing left the clear completes on the (empty) CPU path.
TEST_F(D3D9DrawTest, DeviceClearTakesWhatTheDeviceHolds)
{
    constexpr uint32_t kDepth = 4, kOtherDepth = 5, kHintDepthStencil = 0x80;
    define_surface(kDepth, SVGA3D_Z_D24S8, kHintDepthStencil, 16, 16);
    define_surface(kOtherDepth, SVGA3D_Z_D24S8, kHintDepthStencil, 16, 16);
    constexpr uint32_t kHalf = 0x3F000000u; // 0.5f
    struct Case {
        const char *name;
        uint32_t depth_sid, stencil_sid, flags;
        std::vector<SVGA3dRect> rects;
        VMSVGA3DD3D9AccelResult result;
        const char *clear; // the device call's arguments, or null for none
    };
    const Case cases[] = {
        {"colour and depth without a depth slot",
         SVGA3D_INVALID_ID,
         SVGA3D_INVALID_ID,
         SVGA3D_CLEAR_COLOR | SVGA3D_CLEAR_DEPTH,
         {},
         VMSVGA3D_D3D9_ACCEL_COMPLETE,
         "count=0 flags=0x1 color=0x00000000 z=0.5 stencil=90"},
        {"depth only without a depth slot",
         SVGA3D_INVALID_ID,
         SVGA3D_INVALID_ID,
         SVGA3D_CLEAR_DEPTH,
         {},
         VMSVGA3D_D3D9_ACCEL_COMPLETE,
         nullptr},
        {"depth only, no device copy",
         kDepth,
         kDepth,
         SVGA3D_CLEAR_DEPTH,
         {},
         VMSVGA3D_D3D9_ACCEL_UNAVAILABLE,
         nullptr},
        {"depth and stencil on two images",
         kDepth,
         kOtherDepth,
         SVGA3D_CLEAR_DEPTH | SVGA3D_CLEAR_STENCIL,
         {},
         VMSVGA3D_D3D9_ACCEL_UNAVAILABLE,
         nullptr},
        {"a rectangle of a depth image without a copy",
         kDepth,
         kDepth,
         SVGA3D_CLEAR_DEPTH | SVGA3D_CLEAR_STENCIL,
         {{0, 0, 4, 4}},
         VMSVGA3D_D3D9_ACCEL_UNAVAILABLE,
         nullptr},
        {"a rectangle at x = -1",
         kDepth,
         kDepth,
         SVGA3D_CLEAR_COLOR,
         {{0xFFFFFFFFu, 0, 2, 2}},
         VMSVGA3D_D3D9_ACCEL_UNAVAILABLE,
         nullptr},
        {"the whole D24S8 image",
         kDepth,
         kDepth,
         SVGA3D_CLEAR_DEPTH | SVGA3D_CLEAR_STENCIL,
         {},
         VMSVGA3D_D3D9_ACCEL_COMPLETE,
         "count=0 flags=0x6 color=0x00000000 z=0.5 stencil=90"},
        {"depth only, on the copy",
         kDepth,
         kDepth,
         SVGA3D_CLEAR_DEPTH,
         {{2, 2, 4, 4}},
         VMSVGA3D_D3D9_ACCEL_COMPLETE,
         "count=1 flags=0x2 color=0x00000000 z=0.5 stencil=90"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        a.run(SVGA_3D_CMD_SETRENDERTARGET, {0, SVGA3D_RT_DEPTH, c.depth_sid, 0, 0});
        a.run(SVGA_3D_CMD_SETRENDERTARGET, {0, SVGA3D_RT_STENCIL, c.stencil_sid, 0, 0});
        SVGA3dCmdClear cmd = {0, c.flags, 0, 0.5f, 90};
        uint32_t half;
        memcpy(&half, &cmd.depth, 4);
        ASSERT_EQ(half, kHalf);
        VMSVGA3DD3D9ClearPlan plan;
        ASSERT_TRUE(vmsvga3d_d3d9_clear_plan(c.flags, cmd.color, cmd.depth, cmd.stencil,
                                             uint32_t(c.rects.size()), 16, 16, 0x7, &plan));
        zuvo_d3d_test::call_log_take();
        zuvo_d3d_test::call_log_enable(true);
        EXPECT_EQ(
            vmsvga3d_dxvk_runtime_clear(a.s, &cmd, c.rects.data(), uint32_t(c.rects.size()), &plan),
            c.result);
        zuvo_d3d_test::call_log_enable(false);
        std::vector<std::string> clears;
        for (const auto &call : zuvo_d3d_test::call_log_take()) {
            if (call.interface == "IDirect3DDevice9" && call.method == "Clear") {
                clears.push_back(call.arguments);
            }
        }
        EXPECT_EQ(clears, c.clear ? std::vector<std::string>{c.clear} : std::vector<std::string>{});
    }
    EXPECT_TRUE(surface(kDepth)->dxvk_surface->d3d9_resident);
    // A depth image cleared on the CPU cannot be uploaded into its copy:
    // the copy goes, so no draw tests against the depth before the clear.
    vmsvga3d_dxvk_sync_clear_targets_from_cpu(a.s, 0, SVGA3D_CLEAR_DEPTH);
    EXPECT_FALSE(surface(kDepth)->dxvk_surface->d3d9_resident);
}

} // namespace

// A clear the device refuses is done on the shadows and pushed back, and
// the context is left for a full replay; what a rectangle leaves uncleared
// keeps the device's newer pixels.
TEST_F(D3D9DrawTest, DeviceClearFailureFallsBackToTheShadows)
{
    constexpr uint32_t kRed = 0xFFFF0000u, kBlue = 0xFF0000FFu;
    VMSVGA3DSurface *rt = surface(kRt);
    a.run(SVGA_3D_CMD_CLEAR, {0, SVGA3D_CLEAR_COLOR, kRed, 0, 0});
    ASSERT_TRUE(rt->dxvk_surface->d3d9_resident);
    memset(rt->mips[0].data, 0, rt->mips[0].data_size); // a stale shadow
    SVGA3dCmdClear cmd = {0, SVGA3D_CLEAR_COLOR, kBlue, 1.0f, 0};
    SVGA3dRect rect = {0, 0, 4, 4};
    VMSVGA3DD3D9ClearPlan plan;
    ASSERT_TRUE(vmsvga3d_d3d9_clear_plan(cmd.clearFlag, cmd.color, cmd.depth, cmd.stencil, 1, 16,
                                         16, 0x4, &plan));
    a.s->svga3d->active_legacy_context_id = 0;
    context()->legacy_full_replay = false;
    zuvo_d3d_test::fail_call("IDirect3DDevice9", "Clear", 1, D3DERR_INVALIDCALL);
    EXPECT_EQ(vmsvga3d_dxvk_runtime_clear(a.s, &cmd, &rect, 1, &plan),
              VMSVGA3D_D3D9_ACCEL_COMPLETE);
    EXPECT_TRUE(context()->legacy_full_replay);
    EXPECT_EQ(a.s->svga3d->active_legacy_context_id, 0xFFFFFFFFu);
    ASSERT_TRUE(rt->dxvk_surface->d3d9_resident);
    ASSERT_TRUE(vmsvga3d_surface_readback_to_shadow(a.s, rt, &rt->mips[0], 0));
    uint32_t inside, outside;
    memcpy(&inside, rt->mips[0].data + (uint64_t)rt->mips[0].pitch * 2 + 4 * 2, 4);
    memcpy(&outside, rt->mips[0].data + (uint64_t)rt->mips[0].pitch * 8 + 4 * 8, 4);
    EXPECT_EQ(inside, kBlue);
    EXPECT_EQ(outside, kRed);
}

namespace
{
// A texture changed on the CPU after a draw that sampled it: the draw
// sees the texel it was drawn with, the next draw the new one.
TEST_F(D3D9DrawTest, TextureChangedAfterADrawLeavesThatDrawAlone)
{
    constexpr uint32_t kTex = 3, kHintTexture = 0x20, kDeclFloat2 = 1, kUsageTexcoord = 5;
    constexpr uint32_t kGreen = 0xFF00FF00u, kRed = 0xFFFF0000u;
    define_surface(kTex, SVGA3D_A8R8G8B8, kHintTexture, 2, 2);
    VMSVGA3DSurface *tex = surface(kTex), *rt = surface(kRt), *vb = surface(kVb);
    auto set_texel = [&](uint32_t v) { memcpy(tex->mips[0].data, &v, 4); };
    set_texel(kGreen);
    // One triangle over the whole target, every vertex sampling texel 0.
    const float vertices[3][6] = {{-1, -1, 0.5f, 1, 0.1f, 0.1f},
                                  {40, -1, 0.5f, 1, 0.1f, 0.1f},
                                  {-1, 40, 0.5f, 1, 0.1f, 0.1f}};
    memcpy(vb->mips[0].data, vertices, sizeof(vertices));
    a.run(SVGA_3D_CMD_SETTEXTURESTATE, {0, 0, 1, kTex});
    SVGA3dVertexDecl decls[2] = {{kDeclFloat4, 0, kUsagePositionT, 0, kVb, 0, 24, 0, 0},
                                 {kDeclFloat2, 0, kUsageTexcoord, 0, kVb, 16, 24, 0, 0}};
    SVGA3dPrimitiveRange tri = {kTriangleList, 1, SVGA3D_INVALID_ID, 0, 0, 0, 0};
    auto pixel = [&]() {
        EXPECT_TRUE(vmsvga3d_surface_readback_to_shadow(a.s, rt, &rt->mips[0], 0));
        uint32_t v;
        memcpy(&v, rt->mips[0].data + (uint64_t)rt->mips[0].pitch * 8 + 4 * 8, 4);
        return v;
    };
    ASSERT_EQ(vmsvga3d_dxvk_runtime_draw_primitives(a.s, 0, 2, decls, 1, &tri, 0, nullptr),
              VMSVGA3D_D3D9_ACCEL_COMPLETE);
    set_texel(kRed);
    vmsvga3d_dxvk_sync_surface_from_cpu(a.s, tex);
    EXPECT_EQ(pixel(), kGreen);
    ASSERT_EQ(vmsvga3d_dxvk_runtime_draw_primitives(a.s, 0, 2, decls, 1, &tri, 0, nullptr),
              VMSVGA3D_D3D9_ACCEL_COMPLETE);
    EXPECT_EQ(pixel(), kRed);
}
} // namespace
