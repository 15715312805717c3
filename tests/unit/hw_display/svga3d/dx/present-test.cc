// The DX present blit and the other context-free vgpu10 rows on a 3D
// adapter with the recording renderer: every reject word in its order, the
// clipping of both boxes, the copy road (no context dirtied) against the
// blit road (the active context dirtied by generation), the Direct3D 9
// fast path and bridge with their cache, the presented rectangle, the
// resolve without a context (never left in the FIFO), and the query
// binding and readback rows.
#include "fixture.h"

#include "hw/display/svga3d/dx/misc.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace
{
constexpr uint32_t kCid = kDXTestContext;
constexpr uint32_t kNone = SVGA3D_INVALID_ID;
constexpr uint32_t kRT = 0x1000000, kSR = 0x800000;
constexpr uint32_t kBoth = kRT | kSR;

class VmvgaDXPresentFixture : public VmvgaDXTest
{
  protected:
    void SetUp() override
    {
        VmvgaDXTest::SetUp();
        s->svga3d->active_dx_context_id = kCid;
    }
    VMSVGA3DDXContext *ctx() { return vmsvga3d_dx_context_get(s, kCid); }
    VMSVGA3DSurface *target(uint32_t sid, uint32_t w, uint32_t h, uint32_t flags = kBoth,
                            uint32_t format = SVGA3D_R8G8B8A8_UNORM, uint32_t levels = 1,
                            uint32_t arrays = 1)
    {
        VMSVGA3DSurface *x = surface(sid, flags, format, levels, w, h, arrays);
        EXPECT_NE(x, nullptr);
        if (x && !x->dxvk_surface) {
            x->dxvk_surface = vmsvga3d_dxvk_surface_create(s->dxvk, sid);
        }
        return x;
    }
    static SVGA3dCmdDXPresentBlt blt(uint32_t src, uint32_t dst, SVGA3dBox sbox, SVGA3dBox dbox,
                                     uint32_t mode = 0)
    {
        return {src, 0, dst, 0, sbox, dbox, mode};
    }
    // Runs the blit with the diagnostic gate open: its result and lines.
    bool present(uint32_t cid, const SVGA3dCmdDXPresentBlt &cmd, std::string *out = nullptr)
    {
        DiagnosticGate gate;
        testing::internal::CaptureStderr();
        bool ok =
            vmsvga3d_d3d10_command_decode(s, cid, SVGA_3D_CMD_DX_PRESENTBLT, &cmd, sizeof(cmd));
        std::string text = testing::internal::GetCapturedStderr();
        if (out) {
            *out = text;
        }
        return ok;
    }
    std::string reject_of(const std::string &text)
    {
        size_t at = text.find("VMVGA-PRESENTBLT reject=");
        if (at == std::string::npos) {
            return "";
        }
        at += strlen("VMVGA-PRESENTBLT reject=");
        return text.substr(at, text.find(' ', at) - at);
    }
    size_t count(const std::string &prefix) { return RecordingRenderer::calls(prefix).size(); }
};
using VmvgaDXPresentTest = VmvgaDXPasses<VmvgaDXPresentFixture>;
VMVGA_DX_PASSES(VmvgaDXPresentTest);

// The checks in their order: each case fails the first one it breaks and
// says so with its word.
TEST_P(VmvgaDXPresentTest, RejectWordsInOrder)
{
    target(1, 64, 32);
    target(2, 64, 32);
    target(3, 8, 8, kSR, SVGA3D_BC7_UNORM); // a compressed image is no target
    const SVGA3dBox full = {0, 0, 0, 64, 32, 1};
    struct Case {
        const char *word;
        uint32_t cid;
        SVGA3dCmdDXPresentBlt cmd;
        vmsvga_vgpu_generation_e vgpu;
    } cases[] = {
        {"invalid-context", 300, blt(1, 2, full, full), VMSVGA_VGPU_11},
        {"invalid-context", 9, blt(1, 2, full, full), VMSVGA_VGPU_11},
        {"non-2d-box", kNone, blt(1, 2, full, {0, 0, 1, 64, 32, 1}), VMSVGA_VGPU_11},
        {"non-2d-box", kNone, blt(1, 2, {0, 0, 0, 64, 32, 2}, full), VMSVGA_VGPU_11},
        {"sid-range", kNone, blt(0x8000, 2, full, full), VMSVGA_VGPU_11},
        {"missing-surface", kNone, blt(1, 7, full, full), VMSVGA_VGPU_11},
        {"subresource-range", kNone, {1, 1, 2, 0, full, full, 0}, VMSVGA_VGPU_11},
        {"empty-destination", kNone, blt(1, 2, full, {64, 0, 0, 10, 10, 1}), VMSVGA_VGPU_11},
        {"empty-destination", kNone, blt(1, 2, full, {0, 40, 0, 10, 10, 1}), VMSVGA_VGPU_11},
        {"format-level", kNone, blt(3, 2, {0, 0, 0, 8, 8, 1}, full), VMSVGA_VGPU_10},
    };
    for (const Case &c : cases) {
        s->vgpu_generation = c.vgpu;
        RecordingRenderer::log.clear();
        std::string out;
        EXPECT_FALSE(present(c.cid, c.cmd, &out)) << c.word;
        EXPECT_EQ(reject_of(out), c.word) << out;
        if (recording()) {
            EXPECT_EQ(count("d3d11_present_blt") + count("d3d11_copy_subresource_region"), 0u);
        }
        if (!strcmp(c.word, "format-level")) {
            EXPECT_NE(out.find("VMVGA-PRESENTBLT formats src-svga="), std::string::npos) << out;
        }
    }
    s->vgpu_generation = VMSVGA_VGPU_11;
    EXPECT_TRUE(present(kNone, blt(3, 2, {0, 0, 0, 8, 8, 1}, full))) << "11_0 on vgpu 11";
    EXPECT_TRUE(present(kCid, blt(1, 2, full, full))) << "a defined context";
}

// The host's own refusals: no Direct3D 11 device, and surfaces whose
// Direct3D 11 resources cannot be made.
TEST_P(VmvgaDXPresentTest, HostRefusalsHaveTheirWords)
{
    VMSVGA3DSurface *src = target(1, 16, 8);
    VMSVGA3DSurface *dst = target(2, 16, 8);
    const SVGA3dBox box = {0, 0, 0, 16, 8, 1};
    std::string out;
    s->dxvk->d3d11_ready = false;
    EXPECT_FALSE(present(kNone, blt(1, 2, box, box), &out));
    EXPECT_EQ(reject_of(out), "d3d11-not-ready");
    s->dxvk->d3d11_ready = true;

    src->dxvk_surface->d3d11_resident = false;
    dst->dxvk_surface->d3d11_resident = false;
    if (recording()) {
        RecordingRenderer::failing.insert("d3d11_surface_materialize");
        EXPECT_FALSE(present(kNone, blt(1, 2, box, box), &out));
        EXPECT_EQ(reject_of(out), "source-materialize");
        src->dxvk_surface->d3d11_resident = true;
        EXPECT_FALSE(present(kNone, blt(1, 2, box, box), &out));
        EXPECT_EQ(reject_of(out), "destination-materialize");
        RecordingRenderer::failing.clear();
    }
    RecordingRenderer::log.clear();
    EXPECT_TRUE(present(kNone, blt(1, 2, box, box), &out));
    if (recording()) {
        EXPECT_EQ(RecordingRenderer::calls("d3d11_surface_materialize"),
                  std::vector<std::string>{"d3d11_surface_materialize(2, 1, 3, 1, 64)"})
            << "the resident source is reused, the destination made: " << out;
        EXPECT_NE(out.find("VMVGA-DX-RESOURCE-MATERIALIZE sid=1 guest=" +
                           std::to_string(SVGA3D_R8G8B8A8_UNORM) + " kind=0 reuse=1"),
                  std::string::npos)
            << out;
    }
}

TEST_P(VmvgaDXPresentTest, ClipsEachBoxToItsOwnImage)
{
    struct Case {
        SVGA3dBox box;
        SVGA3dBox want;
    } cases[] = {
        {{0, 0, 0, 10, 10, 1}, {0, 0, 0, 10, 10, 1}},
        {{60, 30, 0, 10, 10, 1}, {60, 30, 0, 4, 2, 1}},
        {{70, 0, 0, 10, 10, 1}, {64, 0, 0, 0, 10, 1}},
        {{0, 0xFFFFFFF0, 0, 0xFFFFFFFF, 0xFFFFFFFF, 1}, {0, 32, 0, 64, 0, 1}},
    };
    const SVGA3dSize size = {64, 32, 1};
    for (const Case &c : cases) {
        SVGA3dBox out;
        vmsvga3d_d3d10_present_blt_clip_box(&c.box, &size, &out);
        EXPECT_EQ(out.x, c.want.x);
        EXPECT_EQ(out.y, c.want.y);
        EXPECT_EQ(out.w, c.want.w);
        EXPECT_EQ(out.h, c.want.h);
    }
}

// Same size, same format, no sRGB, mode 0 and the bindings: a region copy,
// and the active context keeps its state. Anything else is drawn by the
// present blit, which dirties the active context by generation.
TEST_P(VmvgaDXPresentTest, CopyRoadLeavesTheContextBlitRoadDirtiesIt)
{
    target(1, 64, 32);
    target(2, 64, 32);
    target(4, 32, 16);
    target(5, 64, 32, kRT, SVGA3D_R8G8B8A8_UNORM);
    struct Case {
        const char *what;
        SVGA3dCmdDXPresentBlt cmd;
        vmsvga_vgpu_generation_e vgpu;
        bool copy;
        uint64_t dirty;
    } cases[] = {
        {"plain copy", blt(1, 2, {8, 4, 0, 16, 8, 1}, {0, 0, 0, 16, 8, 1}), VMSVGA_VGPU_11, true,
         0},
        {"scaled, vgpu 11", blt(1, 4, {0, 0, 0, 64, 32, 1}, {0, 0, 0, 32, 16, 1}), VMSVGA_VGPU_11,
         false, 0x7f0214b3},
        {"scaled, vgpu 10", blt(1, 4, {0, 0, 0, 64, 32, 1}, {0, 0, 0, 32, 16, 1}), VMSVGA_VGPU_10,
         false, 0x470214b1},
        {"mode 1", blt(1, 2, {0, 0, 0, 16, 8, 1}, {0, 0, 0, 16, 8, 1}, 1), VMSVGA_VGPU_11, false,
         0x7f0214b3},
        {"source without shader binding", blt(5, 2, {0, 0, 0, 16, 8, 1}, {0, 0, 0, 16, 8, 1}),
         VMSVGA_VGPU_11, false, 0x7f0214b3},
        {"same image, overlapping", blt(1, 1, {0, 0, 0, 16, 8, 1}, {8, 4, 0, 16, 8, 1}),
         VMSVGA_VGPU_11, false, 0x7f0214b3},
        {"same image, apart", blt(1, 1, {0, 0, 0, 16, 8, 1}, {32, 16, 0, 16, 8, 1}), VMSVGA_VGPU_11,
         true, 0},
    };
    for (const Case &c : cases) {
        s->vgpu_generation = c.vgpu;
        ctx()->renderer_dirty = 0;
        RecordingRenderer::log.clear();
        EXPECT_TRUE(present(kNone, c.cmd)) << c.what;
        if (recording()) {
            EXPECT_EQ(count("d3d11_copy_subresource_region"), c.copy ? 1u : 0u) << c.what;
            EXPECT_EQ(count("d3d11_present_blt"), c.copy ? 0u : 1u) << c.what;
        }
        EXPECT_EQ(ctx()->renderer_dirty, c.dirty) << c.what;
    }
    RecordingRenderer::log.clear();
    EXPECT_TRUE(present(kNone, blt(1, 2, {8, 4, 0, 16, 8, 1}, {2, 3, 0, 16, 8, 1})));
    if (recording()) {
        EXPECT_EQ(RecordingRenderer::calls("d3d11_copy_subresource_region"),
                  std::vector<std::string>{
                      "d3d11_copy_subresource_region(2, 0, 2, 3, 0, 1, 0, 8, 4, 0, 24, 12, 1)"});
    }
}

// The blit gets both clipped boxes and image sizes; a failed copy falls
// through to it; a failed blit is the command's failure with its formats.
TEST_P(VmvgaDXPresentTest, BlitGetsClippedBoxesAndFailsWithItsFormats)
{
    target(1, 64, 32);
    target(4, 32, 16);
    target(2, 64, 32);
    RecordingRenderer::log.clear();
    EXPECT_TRUE(present(kNone, blt(1, 4, {0, 0, 0, 100, 100, 1}, {4, 4, 0, 100, 100, 1})));
    if (recording()) {
        EXPECT_EQ(
            RecordingRenderer::calls("d3d11_present_blt"),
            std::vector<std::string>{"d3d11_present_blt(1, 0, 28, 0, 0, 64, 32, 64, 32, 0, 4, "
                                     "0, 28, 4, 4, 28, 12, 32, 16)"});
    }
    if (recording()) {
        RecordingRenderer::failing.insert("d3d11_copy_subresource_region");
        RecordingRenderer::log.clear();
        EXPECT_TRUE(present(kNone, blt(1, 2, {0, 0, 0, 8, 8, 1}, {0, 0, 0, 8, 8, 1})));
        if (recording()) {
            EXPECT_EQ(count("d3d11_present_blt"), 1u) << "the copy's failure falls through";
        }
        RecordingRenderer::failing.insert("d3d11_present_blt");
        std::string out;
        EXPECT_FALSE(present(kNone, blt(1, 4, {0, 0, 0, 8, 8, 1}, {0, 0, 0, 4, 4, 1}), &out));
        EXPECT_EQ(reject_of(out), "dxvk-blit");
        EXPECT_NE(out.find("VMVGA-PRESENTBLT formats src-svga="), std::string::npos);
    }
}

// The dirtying also widens the vertex stage's constant-buffer range to
// start at slot 0 and gives the pixel stage at least one shader resource.
TEST_P(VmvgaDXPresentTest, DirtyingWidensTheVertexConstantBuffers)
{
    ctx()->constant_buffer_start_slot[0] = 2;
    ctx()->constant_buffer_num_buffers[0] = 3;
    RecordingRenderer::log.clear();
    vmsvga3d_d3d10_present_blt_dirty_active_context(s);
    EXPECT_EQ(ctx()->constant_buffer_start_slot[0], 0u);
    EXPECT_EQ(ctx()->constant_buffer_num_buffers[0], 5u);
    EXPECT_EQ(ctx()->shader_resource_max_bound[1], 1u);
    if (recording()) {
        EXPECT_EQ(count("d3d11_constant_buffer_mark_pending"), 5u);
    }
    s->svga3d->active_dx_context_id = 9;
    ctx()->renderer_dirty = 0;
    vmsvga3d_d3d10_present_blt_dirty_active_context(s);
    EXPECT_EQ(ctx()->renderer_dirty, 0u) << "only the active context";
}

// The presented rectangle: clipped to the screen target for subresource
// 0 (which then holds valid content); another subresource is still
// reported, unclipped to the screen.
TEST_P(VmvgaDXPresentTest, ReportsTheDestinationRectangle)
{
    target(1, 64, 32);
    VMSVGA3DSurface *dst = target(2, 64, 32, kBoth, SVGA3D_R8G8B8A8_UNORM, 2);
    dst->screen_target_content_valid = false;
    EXPECT_TRUE(present(kNone, blt(1, 2, {0, 0, 0, 64, 32, 1}, {8, 8, 0, 16, 16, 1})));
    EXPECT_TRUE(dst->screen_target_content_valid);
    dst->screen_target_content_valid = false;
    SVGA3dCmdDXPresentBlt level1 = {1, 0, 2, 1, {0, 0, 0, 64, 32, 1}, {0, 0, 0, 16, 8, 1}, 0};
    EXPECT_TRUE(present(kNone, level1));
    EXPECT_FALSE(dst->screen_target_content_valid) << "not the screen's image";
}

// A blit into image 0 of a screen-target surface is what the device drew
// there, which a later hand-off of the screen counts: its clipped
// rectangle is recorded, a guest upload over part of it takes it out
// again, and another subresource records nothing.
TEST_P(VmvgaDXPresentTest, RecordsWhatItDrewIntoAScreenTarget)
{
    target(1, 64, 32);
    VMSVGA3DSurface *dst =
        target(2, 64, 32, kBoth | SVGA3D_SURFACE_SCREENTARGET, SVGA3D_R8G8B8A8_UNORM, 2);
    ASSERT_TRUE(present(kNone, blt(1, 2, {0, 0, 0, 64, 32, 1}, {56, 8, 0, 16, 16, 1})));
    ASSERT_EQ(dst->screen_device_write_count, 1u);
    const SVGA3dRect &r = dst->screen_device_write_rects[0];
    EXPECT_EQ(r.x, 56u);
    EXPECT_EQ(r.y, 8u);
    EXPECT_EQ(r.w, 8u) << "clipped to the image";
    EXPECT_EQ(r.h, 16u);
    SVGA3dCmdDXPresentBlt level1 = {1, 0, 2, 1, {0, 0, 0, 64, 32, 1}, {0, 0, 0, 16, 8, 1}, 0};
    EXPECT_TRUE(present(kNone, level1));
    EXPECT_EQ(dst->screen_device_write_count, 1u) << "not the screen's image";
    SVGA3dBox upload = {60, 20, 0, 1, 1, 1};
    EXPECT_TRUE(vmsvga3d_surface_changed_live(s, 2, 0, &upload));
    EXPECT_EQ(dst->screen_device_write_count, 0u);
}

// A Direct3D 9 source copied whole into an identical destination: the
// level goes into the destination's CPU image, its Direct3D 11 resource is
// dropped and the active context re-applies everything.
// The source's Direct3D 9 residency and bytes are the recording renderer's.
TEST_F(VmvgaDXPresentFixture, Direct3D9SourceFastPath)
{
    VMSVGA3DSurface *src = target(1, 16, 8);
    VMSVGA3DSurface *dst = target(2, 16, 8);
    src->dxvk_surface->d3d9_resident = true;
    dst->dxvk_surface->d3d11_resident = true;
    std::vector<uint8_t> &bytes = RecordingRenderer::bytes(src->dxvk_surface);
    bytes.resize(16 * 8 * 4);
    for (size_t i = 0; i < bytes.size(); i++) {
        bytes[i] = (uint8_t)(i * 7);
    }
    ctx()->renderer_dirty = 0;
    RecordingRenderer::log.clear();
    std::string out;
    EXPECT_TRUE(present(kNone, blt(1, 2, {0, 0, 0, 16, 8, 1}, {0, 0, 0, 16, 8, 1}), &out));
    EXPECT_NE(out.find("fast=d3d9-cpu-shadow src=1/0 dst=2/0 bytes=512 evicted-d3d11=1 result=OK"),
              std::string::npos)
        << out;
    EXPECT_EQ(memcmp(dst->mips[0].data, bytes.data(), bytes.size()), 0);
    if (recording()) {
        EXPECT_EQ(RecordingRenderer::calls("surface_evict"),
                  std::vector<std::string>{"surface_evict(2)"});
    }
    EXPECT_EQ(ctx()->renderer_dirty, VMSVGA3D_DX_DIRTY_INITIAL);
    if (recording()) {
        EXPECT_EQ(count("d3d11_present_blt") + count("d3d11_copy_subresource_region"), 0u);
    }
}

// A half-size destination declines the fast path and goes through the
// bridge and the blit; a second present reuses the bridge and uploads the
// levels again; a source with two array elements cannot be bridged.
// The source's Direct3D 9 residency is the recording renderer's.
TEST_F(VmvgaDXPresentFixture, Direct3D9SourceBridgeAndItsCache)
{
    VMSVGA3DSurface *src = target(1, 16, 8);
    target(2, 16, 8);
    src->dxvk_surface->d3d9_resident = true;
    std::string out;
    EXPECT_TRUE(present(kNone, blt(1, 2, {0, 0, 0, 16, 8, 1}, {0, 0, 0, 8, 4, 1}), &out));
    EXPECT_NE(out.find("fast=d3d9-cpu-shadow skip=destination-box"), std::string::npos) << out;
    EXPECT_NE(out.find("bridge=d3d9-readback sid=1 subresources=1 cache=create "
                       "upload-bytes=512 result=OK"),
              std::string::npos)
        << out;
    ASSERT_NE(src->present_d3d9_bridge, nullptr);
    VMSVGA3DDxvkSurface *bridge = src->present_d3d9_bridge;
    if (recording()) {
        EXPECT_EQ(RecordingRenderer::calls("d3d11_present_blt").size(), 1u);
        EXPECT_EQ(
            RecordingRenderer::calls("d3d11_present_blt")[0].rfind("d3d11_present_blt(1, ", 0), 0u);
    }

    RecordingRenderer::log.clear();
    EXPECT_TRUE(present(kNone, blt(1, 2, {0, 0, 0, 16, 8, 1}, {0, 0, 0, 8, 4, 1}), &out));
    EXPECT_NE(out.find("bridge=d3d9-readback sid=1 subresources=1 cache=reuse"), std::string::npos)
        << out;
    EXPECT_EQ(src->present_d3d9_bridge, bridge);
    if (recording()) {
        EXPECT_EQ(RecordingRenderer::calls("d3d11_update_subresource"),
                  std::vector<std::string>{"d3d11_update_subresource(1, 0, 0, 0, 0, 16, 8, 1, 64, "
                                           "512)"});
    }

    VMSVGA3DSurface *arrays = target(3, 16, 8, kBoth, SVGA3D_R8G8B8A8_UNORM, 1, 2);
    arrays->dxvk_surface->d3d9_resident = true;
    EXPECT_FALSE(present(kNone, blt(3, 2, {0, 0, 0, 16, 8, 1}, {0, 0, 0, 16, 8, 1}), &out));
    EXPECT_EQ(reject_of(out), "source-d3d9-bridge");
    EXPECT_NE(out.find("bridge=d3d9-readback sid=3 subresources=2 cache=none upload-bytes=0 "
                       "result=FAIL"),
              std::string::npos)
        << out;
    EXPECT_EQ(arrays->present_d3d9_bridge, nullptr);
}

// Without a context the resolve goes to the Direct3D 9 device; whatever
// that answers, the command leaves the FIFO: matching images are copied on
// the CPU, anything else is dropped with a line.
TEST_P(VmvgaDXPresentTest, ResolveWithoutContextNeverStaysInTheFifo)
{
    VMSVGA3DSurface *src = target(1, 8, 4);
    VMSVGA3DSurface *dst = target(2, 8, 4);
    target(3, 4, 4);
    memset(src->mips[0].data, 0x5A, src->mips[0].data_size);
    memset(dst->mips[0].data, 0, dst->mips[0].data_size);
    struct Case {
        const char *what;
        VMSVGA3DD3D9AccelResult answer;
        uint32_t dst;
        const char *line;
        bool copied;
    } cases[] = {
        {"complete", VMSVGA3D_D3D9_ACCEL_COMPLETE, 2, nullptr, false},
        {"unavailable, matching", VMSVGA3D_D3D9_ACCEL_UNAVAILABLE, 2, "path=cpu", true},
        {"unavailable, other size", VMSVGA3D_D3D9_ACCEL_UNAVAILABLE, 3, "path=refused reason=sizes",
         false},
        {"failed", VMSVGA3D_D3D9_ACCEL_FAILED, 2, "path=refused reason=d3d9", false},
    };
    for (const Case &c : cases) {
        memset(dst->mips[0].data, 0, dst->mips[0].data_size);
        if (recording()) {
            RecordingRenderer::script["d3d9_runtime_resolve_copy"] =
                [&](const std::vector<int64_t> &) { return (int64_t)c.answer; };
            SVGA3dCmdDXResolveCopy cmd = {c.dst, 0, 1, 0, SVGA3D_R8G8B8A8_UNORM};
            DiagnosticGate gate;
            testing::internal::CaptureStderr();
            EXPECT_TRUE(
                vmsvga3d_d3d10_command_decode(s, kNone, SVGA_3D_CMD_DX_RESOLVE_COPY, &cmd, 20))
                << c.what;
            std::string out = testing::internal::GetCapturedStderr();
            if (c.line) {
                EXPECT_NE(out.find(c.line), std::string::npos) << c.what << ": " << out;
            }
            EXPECT_EQ(dst->mips[0].data[0], c.copied ? 0x5A : 0) << c.what;
        }
    }
    // Through the FIFO, whatever the answer: the command is consumed and the
    // fence after it is written.
    uint32_t fence = 0x100;
    for (const Case &c : cases) {
        if (recording()) {
            RecordingRenderer::script["d3d9_runtime_resolve_copy"] =
                [&](const std::vector<int64_t> &) { return (int64_t)c.answer; };
            run({SVGA_3D_CMD_DX_RESOLVE_COPY, 20, c.dst, 0, 1, 0, SVGA3D_R8G8B8A8_UNORM,
                 SVGA_CMD_FENCE, ++fence});
            EXPECT_EQ(fifo_read(SVGA_FIFO_FENCE), fence) << c.what;
        }
    }
    RecordingRenderer::log.clear();
    SVGA3dCmdDXResolveCopy with_cid = {2, 0, 1, 0, SVGA3D_R8G8B8A8_UNORM};
    vmsvga3d_d3d10_command_decode(s, kCid, SVGA_3D_CMD_DX_RESOLVE_COPY, &with_cid, 20);
    if (recording()) {
        EXPECT_EQ(count("d3d9_runtime_resolve_copy"), 0u) << "a context takes the Direct3D 11 road";
    }
}

// Binding a query to a MOB that is not defined stores the invalid id and
// succeeds; the readback changes nothing and succeeds; both need an entry.
TEST_P(VmvgaDXPresentTest, QueryBindingAndReadback)
{
    define_range_mob(25, 40, 4096);
    define_range_mob(26, 41, 4096);
    run({SVGA_3D_CMD_DX_SET_COTABLE, 16, kCid, 25, SVGA_COTABLE_DXQUERY, 0});
    auto *entry = static_cast<SVGACOTableDXQueryEntry *>(
        vmsvga3d_dx_cotable_entry_ptr(s, kCid, SVGA_COTABLE_DXQUERY, 2));
    ASSERT_NE(entry, nullptr);
    *entry = {1, 0, 2, 0, kNone, 12, 0};
    SVGA3dCmdDXBindQuery bind = {2, 26};
    EXPECT_TRUE(vmsvga3d_d3d10_command_decode(s, kCid, SVGA_3D_CMD_DX_BIND_QUERY, &bind, 8));
    EXPECT_EQ(entry->mobid, 26u);
    bind.mobid = 77;
    EXPECT_TRUE(vmsvga3d_d3d10_command_decode(s, kCid, SVGA_3D_CMD_DX_BIND_QUERY, &bind, 8));
    EXPECT_EQ(entry->mobid, kNone);
    bind.queryId = 4096 / 16;
    EXPECT_FALSE(vmsvga3d_d3d10_command_decode(s, kCid, SVGA_3D_CMD_DX_BIND_QUERY, &bind, 8));
    bind.queryId = 2;
    EXPECT_FALSE(vmsvga3d_d3d10_command_decode(s, kNone, SVGA_3D_CMD_DX_BIND_QUERY, &bind, 8));

    SVGACOTableDXQueryEntry before = *entry;
    SVGA3dCmdDXReadbackQuery readback = {2};
    EXPECT_TRUE(
        vmsvga3d_d3d10_command_decode(s, kCid, SVGA_3D_CMD_DX_READBACK_QUERY, &readback, 4));
    EXPECT_EQ(memcmp(entry, &before, sizeof(before)), 0);
    readback.queryId = 4096 / 16;
    EXPECT_FALSE(
        vmsvga3d_d3d10_command_decode(s, kCid, SVGA_3D_CMD_DX_READBACK_QUERY, &readback, 4));
}
} // namespace

namespace
{
std::vector<std::string> layer_calls;
bool record_update(vmsvga_state_s *, const SVGA3dCmdDXUpdateSubResource *cmd)
{
    layer_calls.push_back("update " + std::to_string(cmd->sid) + ":" +
                          std::to_string(cmd->subResource) + " w=" + std::to_string(cmd->box.w));
    return true;
}
bool record_readback(vmsvga_state_s *, const SVGA3dCmdDXReadbackSubResource *cmd)
{
    layer_calls.push_back("readback " + std::to_string(cmd->sid) + ":" +
                          std::to_string(cmd->subResource));
    return false;
}

// Subresource updates and readbacks run without a context and hand their
// record on unchanged; the step's answer is the command's.
TEST_P(VmvgaDXPresentTest, SubresourceRowsHandTheirRecordOn)
{
    VMSVGA3DDXLayerOps layer = vmsvga3d_dx_layer;
    layer.d3d10_update_subresource_live_impl = record_update;
    layer.d3d10_readback_subresource_live = record_readback;
    vmsvga3d_set_dx_layer(&layer);
    layer_calls.clear();
    SVGA3dCmdDXUpdateSubResource update = {5, 2, {1, 2, 0, 3, 4, 1}};
    SVGA3dCmdDXReadbackSubResource readback = {6, 1};
    EXPECT_TRUE(vmsvga3d_d3d10_command_decode(s, kNone, SVGA_3D_CMD_DX_UPDATE_SUBRESOURCE, &update,
                                              sizeof(update)));
    EXPECT_FALSE(vmsvga3d_d3d10_command_decode(s, 300, SVGA_3D_CMD_DX_READBACK_SUBRESOURCE,
                                               &readback, sizeof(readback)));
    EXPECT_FALSE(vmsvga3d_d3d10_command_decode(s, kNone, SVGA_3D_CMD_DX_UPDATE_SUBRESOURCE, &update,
                                               sizeof(update) - 4))
        << "shorter than its record";
    EXPECT_EQ(layer_calls, (std::vector<std::string>{"update 5:2 w=3", "readback 6:1"}));
    vmsvga3d_set_dx_layer(&vmsvga3d_dx_layer);
}
} // namespace
