// The vgpu11 command decoder on a 3D adapter with guest RAM, MOBs, object
// tables and the recording renderer: the shader-interface binding against
// its MOB's size, UA view entries and structure counts, the graphics and
// compute UA view lists (limits, what changes and what is dirtied), the
// indirect draw's CPU-direct path, the second rasterizer-state form, and
// the staging copies' zero field, replay guard and predication.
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
constexpr uint64_t kUAPage = 19, kRSPage = 20, kIfacePage = 32;
constexpr uint32_t kUAMob = 23, kRSMob = 24, kIfaceMob = 30, kQueryMob = 31;
constexpr uint64_t kQueryPage = 21;

std::vector<uint32_t> readbacks;
bool record_readback(vmsvga_state_s *, const SVGA3dCmdDXReadbackSubResource *cmd)
{
    readbacks.push_back(cmd->sid << 8 | cmd->subResource);
    return true;
}

class VmvgaDX11DecoderFixture : public VmvgaDXTest
{
  protected:
    void SetUp() override
    {
        VmvgaDXTest::SetUp();
        define_range_mob(kUAMob, kUAPage, 4096);
        define_range_mob(kRSMob, kRSPage, 4096);
        run({SVGA_3D_CMD_DX_SET_COTABLE, 16, kCid, kUAMob, SVGA_COTABLE_UAVIEW, 0});
        run({SVGA_3D_CMD_DX_SET_COTABLE, 16, kCid, kRSMob, SVGA_COTABLE_RASTERIZERSTATE, 0});
        ASSERT_EQ(ctx()->cotables[SVGA_COTABLE_UAVIEW].capacity_entries, 64u);
        readbacks.clear();
    }
    VMSVGA3DDXContext *ctx() { return vmsvga3d_dx_context_get(s, kCid); }
    template <typename T> bool decode(uint32_t cid, uint32_t cmd, const T &payload)
    {
        return vmsvga3d_d3d11_command_decode(s, cid, cmd, &payload, sizeof(payload));
    }
    bool decode_words(uint32_t cmd, const std::vector<uint32_t> &words)
    {
        return vmsvga3d_d3d11_command_decode(s, kCid, cmd, words.data(),
                                             (uint32_t)(words.size() * 4));
    }
    SVGACOTableDXUAViewEntry *uav(uint32_t id)
    {
        return static_cast<SVGACOTableDXUAViewEntry *>(
            vmsvga3d_dx_cotable_entry_ptr(s, kCid, SVGA_COTABLE_UAVIEW, id));
    }
    void define_uav(uint32_t id, uint32_t sid)
    {
        SVGA3dCmdDXDefineUAView cmd = {id, sid, 28, SVGA3D_RESOURCE_TEXTURE2D, {}};
        ASSERT_TRUE(decode(kCid, SVGA_3D_CMD_DX_DEFINE_UA_VIEW, cmd));
    }
    // The DX layer's table with a recording readback of subresources.
    void install_recording_readback()
    {
        layer = vmsvga3d_dx_layer;
        layer.d3d10_readback_subresource_live = record_readback;
        vmsvga3d_set_dx_layer(&layer);
    }
    VMSVGA3DDXLayerOps layer = {};
};
using VmvgaDX11DecoderTest = VmvgaDXPasses<VmvgaDX11DecoderFixture>;
VMVGA_DX_PASSES(VmvgaDX11DecoderTest);

// The interface binding needs 16384 bytes after its offset in a defined
// MOB, and a defined context named by the record (not the command's).
TEST_P(VmvgaDX11DecoderTest, ShaderIfaceNeedsSixteenKilobytesAfterItsOffset)
{
    constexpr uint32_t kSize = 0x5000;
    define_range_mob(kIfaceMob, kIfacePage, kSize);
    struct Case {
        const char *what;
        SVGA3dCmdDXBindShaderIface cmd;
        bool ok;
    } cases[] = {
        {"16383 bytes left", {kCid, kIfaceMob, kSize - 0x3FFF}, false},
        {"16384 bytes left", {kCid, kIfaceMob, kSize - 0x4000}, true},
        {"offset 0", {kCid, kIfaceMob, 0}, true},
        {"offset past the MOB", {kCid, kIfaceMob, kSize + 1}, false},
        {"offset near 2^32", {kCid, kIfaceMob, 0xFFFFF000u}, false},
        {"undefined MOB", {kCid, 77, 0}, false},
        {"context 300", {300, kIfaceMob, 0}, false},
        {"undefined context", {9, kIfaceMob, 0}, false},
    };
    for (const Case &c : cases) {
        ctx()->shadow.shaderIfaceMobid = 0x1234;
        ctx()->shadow.shaderIfaceOffset = 0x5678;
        EXPECT_EQ(decode(300, SVGA_3D_CMD_DX_BIND_SHADER_IFACE, c.cmd), c.ok) << c.what;
        EXPECT_EQ(ctx()->shadow.shaderIfaceMobid, c.ok ? kIfaceMob : 0x1234u) << c.what;
        EXPECT_EQ(ctx()->shadow.shaderIfaceOffset, c.ok ? c.cmd.offsetInBytes : 0x5678u) << c.what;
    }
    SVGA3dCmdDXBindShaderIface unbind = {kCid, kNone, 99};
    EXPECT_TRUE(decode(kCid, SVGA_3D_CMD_DX_BIND_SHADER_IFACE, unbind));
    EXPECT_EQ(ctx()->shadow.shaderIfaceMobid, kNone);
    EXPECT_EQ(ctx()->shadow.shaderIfaceOffset, 0u);
    EXPECT_FALSE(
        vmsvga3d_d3d11_command_decode(s, kCid, SVGA_3D_CMD_DX_BIND_SHADER_IFACE, &unbind, 8))
        << "shorter than its record";
}

// Definition stores the fields with the counter zeroed; the counter is set
// on its own; destruction zeroes the entry and drops the host view. Ids at
// the table's capacity are refused before any entry is touched.
TEST_P(VmvgaDX11DecoderTest, UAViewEntriesAndStructureCounts)
{
    SVGA3dCmdDXDefineUAView def = {5, 7, 42, SVGA3D_RESOURCE_BUFFER, {}};
    def.desc.buffer = {1, 2, 3, 4, 5};
    memset(uav(5), 0xAB, sizeof(SVGACOTableDXUAViewEntry));
    ASSERT_TRUE(decode(kCid, SVGA_3D_CMD_DX_DEFINE_UA_VIEW, def));
    SVGACOTableDXUAViewEntry want = {};
    want.sid = 7;
    want.format = 42;
    want.resourceDimension = SVGA3D_RESOURCE_BUFFER;
    want.desc = def.desc;
    EXPECT_EQ(memcmp(uav(5), &want, sizeof(want)), 0) << "counter and padding zeroed";

    SVGA3dCmdDXSetStructureCount count = {5, 0xFFFFFFFF};
    ASSERT_TRUE(decode(kCid, SVGA_3D_CMD_DX_SET_STRUCTURE_COUNT, count));
    EXPECT_EQ(uav(5)->structureCount, 0xFFFFFFFFu);

    RecordingRenderer::log.clear();
    SVGA3dCmdDXDestroyUAView destroy = {5};
    ASSERT_TRUE(decode(kCid, SVGA_3D_CMD_DX_DESTROY_UA_VIEW, destroy));
    const SVGACOTableDXUAViewEntry zero = {};
    EXPECT_EQ(memcmp(uav(5), &zero, sizeof(zero)), 0);
    if (recording()) {
        EXPECT_EQ(RecordingRenderer::calls("d3d11_view_destroy"),
                  std::vector<std::string>{"d3d11_view_destroy(3, 3, 5)"});
    }

    def.uaViewId = 64;
    count.uaViewId = 64;
    destroy.uaViewId = 64;
    EXPECT_FALSE(decode(kCid, SVGA_3D_CMD_DX_DEFINE_UA_VIEW, def));
    EXPECT_FALSE(decode(kCid, SVGA_3D_CMD_DX_SET_STRUCTURE_COUNT, count));
    EXPECT_FALSE(decode(kCid, SVGA_3D_CMD_DX_DESTROY_UA_VIEW, destroy));
    def.uaViewId = 5;
    EXPECT_FALSE(decode(300, SVGA_3D_CMD_DX_DEFINE_UA_VIEW, def)) << "no context";
}

// The graphics list: at most 64 ids and a splice index of at most 8; ids
// must lie below the table's capacity. A repeat that changes nothing sets
// no dirty bit; a changed id or splice index dirties the render targets.
TEST_P(VmvgaDX11DecoderTest, GraphicsUAViewListLimitsAndDirtyBits)
{
    define_uav(2, 11);
    std::vector<uint32_t> too_many(66, kNone);
    too_many[0] = 1;
    EXPECT_FALSE(decode_words(SVGA_3D_CMD_DX_SET_UA_VIEWS, too_many)) << "65 ids";
    std::vector<uint32_t> full(65, kNone);
    full[0] = 1;
    EXPECT_TRUE(decode_words(SVGA_3D_CMD_DX_SET_UA_VIEWS, full)) << "64 ids";
    EXPECT_FALSE(decode_words(SVGA_3D_CMD_DX_SET_UA_VIEWS, {9, kNone})) << "splice index 9";
    EXPECT_FALSE(decode_words(SVGA_3D_CMD_DX_SET_UA_VIEWS, {1, 64})) << "id at the capacity";

    ctx()->renderer_dirty = 0;
    ASSERT_TRUE(decode_words(SVGA_3D_CMD_DX_SET_UA_VIEWS, {8, kNone, 2, kNone}));
    EXPECT_EQ(ctx()->renderer_dirty, VMSVGA3D_DX_DIRTY_RENDER_TARGETS);
    EXPECT_EQ(ctx()->shadow.uavSpliceIndex, 8u);
    EXPECT_EQ(ctx()->shadow.uaViewIds[1], 2u);
    EXPECT_EQ(ctx()->uav_max_bound, 2u);

    ctx()->renderer_dirty = 0;
    ASSERT_TRUE(decode_words(SVGA_3D_CMD_DX_SET_UA_VIEWS, {8, kNone, 2, kNone}));
    EXPECT_EQ(ctx()->renderer_dirty, 0u) << "identical repeat";
    ASSERT_TRUE(decode_words(SVGA_3D_CMD_DX_SET_UA_VIEWS, {7, kNone, 2, kNone}));
    EXPECT_EQ(ctx()->renderer_dirty, VMSVGA3D_DX_DIRTY_RENDER_TARGETS) << "splice index only";
}

// The compute list starts at a slot: start + count may not pass 64. Each
// changed slot is marked modified, the highest bound slot raises the
// bound count, and the modified slots are unbound on the host at once.
TEST_P(VmvgaDX11DecoderTest, ComputeUAViewListUnbindsModifiedSlots)
{
    define_uav(3, 12);
    EXPECT_FALSE(decode_words(SVGA_3D_CMD_DX_SET_CS_UA_VIEWS, {60, 3, 3, 3, 3, 3}))
        << "start 60 with 5 ids";
    EXPECT_FALSE(decode_words(SVGA_3D_CMD_DX_SET_CS_UA_VIEWS, {64})) << "start 64";
    RecordingRenderer::log.clear();
    ctx()->renderer_dirty = 0;
    ASSERT_TRUE(decode_words(SVGA_3D_CMD_DX_SET_CS_UA_VIEWS, {60, 3, kNone, 3, kNone}));
    EXPECT_EQ(ctx()->renderer_dirty, VMSVGA3D_DX_DIRTY_CS_UAVS);
    EXPECT_EQ(ctx()->cs_uav_modified[0], (1ull << 60) | (1ull << 62));
    EXPECT_EQ(ctx()->cs_uav_max_bound, 63u);
    if (recording()) {
        EXPECT_EQ(RecordingRenderer::calls("d3d11_unbind_cs"),
                  std::vector<std::string>{"d3d11_unbind_cs_unordered_access_views(60, 4, " +
                                           std::to_string((1ull << 60) | (1ull << 62)) + ")"});
    }

    ctx()->renderer_dirty = 0;
    ASSERT_TRUE(decode_words(SVGA_3D_CMD_DX_SET_CS_UA_VIEWS, {60, 3, kNone, 3, kNone}));
    EXPECT_EQ(ctx()->renderer_dirty, 0u) << "identical repeat";

    if (recording()) {
        RecordingRenderer::failing.insert("d3d11_unbind_cs_unordered_access_views");
        EXPECT_FALSE(decode_words(SVGA_3D_CMD_DX_SET_CS_UA_VIEWS, {0, 3}))
            << "the host unbind's failure is the command's";
        EXPECT_EQ(ctx()->shadow.csuaViewIds[0], 3u) << "the shadow was written first";
    }
}

// An argument buffer whose CPU image is the authoritative copy is drawn
// from directly: its five values are read at the offset and the host's
// indirect draw is not called. Without that, or with an offset that is not
// a multiple of 4 or leaves fewer than 20 bytes, the CPU path is not taken.
TEST_P(VmvgaDX11DecoderTest, IndexedIndirectDrawFromAuthoritativeCpuImage)
{
    VMSVGA3DSurface *args = surface(40, 0, SVGA3D_BUFFER, 1, 64, 1, 1);
    ASSERT_NE(args, nullptr);
    ASSERT_NE(args->mips[0].data, nullptr);
    ASSERT_EQ(args->mips[0].data_size, 64u);
    args->surface_flags = 1ull << 38;
    args->d3d11_indirect_args_shadow_authoritative = true;
    const uint32_t values[5] = {36, 2, 6, 0xFFFFFFFD, 1};
    memcpy(args->mips[0].data + 44, values, sizeof(values));

    struct Case {
        const char *what;
        uint32_t offset;
        SVGA3dSurfaceAllFlags flags;
        bool authoritative;
        bool cpu;
    } cases[] = {
        {"authoritative", 44, 1ull << 38, true, true},
        {"not authoritative", 44, 1ull << 38, false, false},
        {"offset not a multiple of 4", 42, 1ull << 38, true, false},
        {"fewer than 20 bytes left", 48, 1ull << 38, true, false},
        {"offset near 2^32", 0xFFFFFFFC, 1ull << 38, true, false},
        {"no indirect-args binding", 44, 0, true, false},
        {"UA view binding too", 44, (1ull << 38) | (1ull << 33), true, false},
        {"render-target binding too", 44, (1ull << 38) | (1ull << 24), true, false},
    };
    for (const Case &c : cases) {
        args->surface_flags = c.flags;
        args->d3d11_indirect_args_shadow_authoritative = c.authoritative;
        RecordingRenderer::log.clear();
        DiagnosticGate gate;
        testing::internal::CaptureStderr();
        SVGA3dCmdDXIndirectArgs cmd = {40, c.offset};
        decode(kCid, SVGA_3D_CMD_DX_DRAW_INDEXED_INSTANCED_INDIRECT, cmd);
        std::string out = testing::internal::GetCapturedStderr();
        bool cpu = out.find("VMVGA-DX-DRAW-INDEXED-INDIRECT path=cpu-direct") != std::string::npos;
        EXPECT_EQ(cpu, c.cpu) << c.what << ": " << out;
        if (c.cpu) {
            EXPECT_NE(out.find("cid=3 sid=40 offset=44 args=36,2,6,-3,1"), std::string::npos)
                << out;
        }
        // The CPU image's draw never reaches the host's indirect draw; the
        // other cases take the host road, another test's subject.
        if (c.cpu) {
            if (recording()) {
                EXPECT_TRUE(
                    RecordingRenderer::calls("d3d11_draw_indexed_instanced_indirect").empty())
                    << c.what;
            }
        }
    }
}

// Copying a structure count into the argument buffer makes the GPU copy
// the owner of its bytes: the buffer is made on the host, loses its CPU
// authority, and later indirect draws no longer read the CPU image (they
// take the host road, which starts by making the same host buffer).
TEST_P(VmvgaDX11DecoderTest, StructureCountCopyEndsTheCpuDirectPath)
{
    // The source: UA view 3 on a texture made for unordered access, which
    // the copy makes on the host (no bind or clear did).
    ASSERT_NE(surface64(50, 1ull << 33, SVGA3D_R8G8B8A8_UNORM, 1, 8, 8, 1), nullptr);
    define_uav(3, 50);
    VMSVGA3DSurface *args = surface(40, 0, SVGA3D_BUFFER, 1, 64, 1, 1);
    ASSERT_NE(args, nullptr);
    if (!args->dxvk_surface) {
        args->dxvk_surface = vmsvga3d_dxvk_surface_create(s->dxvk, 40);
    }
    args->surface_flags = 1ull << 38;
    args->d3d11_indirect_args_shadow_authoritative = true;
    RecordingRenderer::log.clear();
    SVGA3dCmdDXCopyStructureCount copy = {3, 40, 8};
    EXPECT_TRUE(decode(kCid, SVGA_3D_CMD_DX_COPY_STRUCTURE_COUNT, copy));
    EXPECT_FALSE(args->d3d11_indirect_args_shadow_authoritative);
    std::vector<RecordingRenderer::View> views = host_views();
    ASSERT_EQ(views.size(), 1u) << "the source view, made by the copy";
    EXPECT_EQ(views[0].kind, VMSVGA3D_DXVK_VIEW_UNORDERED_ACCESS);
    EXPECT_EQ(views[0].view_id, 3u);
    if (recording()) {
        EXPECT_EQ(RecordingRenderer::calls("d3d11_copy_structure_count"),
                  std::vector<std::string>{"d3d11_copy_structure_count(40, 8, 3, 3)"});
        EXPECT_EQ(RecordingRenderer::calls("d3d11_surface_materialize(40,").size(), 1u);
    }

    DiagnosticGate gate;
    testing::internal::CaptureStderr();
    SVGA3dCmdDXIndirectArgs draw = {40, 0};
    decode(kCid, SVGA_3D_CMD_DX_DRAW_INDEXED_INSTANCED_INDIRECT, draw);
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out.find("path=cpu-direct"), std::string::npos) << out;
    EXPECT_NE(out.find("VMVGA-DX-RESOURCE-MATERIALIZE sid=40 guest=37 kind=1 reuse=1"),
              std::string::npos)
        << out;

    copy.srcUAViewId = 64;
    EXPECT_FALSE(decode(kCid, SVGA_3D_CMD_DX_COPY_STRUCTURE_COUNT, copy)) << "view id";
    copy = {3, 41, 0};
    EXPECT_FALSE(decode(kCid, SVGA_3D_CMD_DX_COPY_STRUCTURE_COUNT, copy)) << "no surface";
    copy = {3, kNone, 0};
    RecordingRenderer::log.clear();
    EXPECT_FALSE(decode(kCid, SVGA_3D_CMD_DX_COPY_STRUCTURE_COUNT, copy))
        << "no destination: the host has nowhere to copy the count";
    if (recording()) {
        EXPECT_EQ(RecordingRenderer::calls("d3d11_copy_structure_count"),
                  std::vector<std::string>{"d3d11_copy_structure_count(-1, 0, 3, 3)"});
    }
}

// The second rasterizer form drops the host state, dirties the rasterizer
// only when the state is bound, and keeps the forced sample count in byte
// 28 with bytes 29..31 zero. A host that cannot drop the state refuses
// the command before the entry changes.
TEST_P(VmvgaDX11DecoderTest, RasterizerStateV2KeepsItsForcedSampleCount)
{
    auto entry = [&](uint32_t id) {
        return static_cast<uint8_t *>(
            vmsvga3d_dx_cotable_entry_ptr(s, kCid, SVGA_COTABLE_RASTERIZERSTATE, id));
    };
    SVGA3dCmdDXDefineRasterizerState_v2 cmd = {};
    cmd.rasterizerId = 4;
    cmd.fillMode = 3;
    cmd.cullMode = 2;
    cmd.lineWidth = 1.0f;
    cmd.forcedSampleCount = 0x104;
    memset(entry(4), 0xEE, 32);
    ctx()->shadow.renderState.rasterizerStateId = 9;
    ctx()->renderer_dirty = 0;
    RecordingRenderer::log.clear();
    ASSERT_TRUE(decode(kCid, SVGA_3D_CMD_DX_DEFINE_RASTERIZER_STATE_V2, cmd));
    if (recording()) {
        EXPECT_EQ(RecordingRenderer::calls("d3d11_state_destroy"),
                  std::vector<std::string>{"d3d11_state_destroy(2, 3, 4)"});
    }
    EXPECT_EQ(ctx()->renderer_dirty, 0u) << "not the bound state";
    EXPECT_EQ(entry(4)[0], 3);
    EXPECT_EQ(entry(4)[1], 2);
    EXPECT_EQ(entry(4)[28], 0xFF) << "a count above a byte's range saturates";
    EXPECT_EQ(entry(4)[29] | entry(4)[30] | entry(4)[31], 0);

    ctx()->shadow.renderState.rasterizerStateId = 4;
    cmd.forcedSampleCount = 4;
    ASSERT_TRUE(decode(kCid, SVGA_3D_CMD_DX_DEFINE_RASTERIZER_STATE_V2, cmd));
    EXPECT_EQ(ctx()->renderer_dirty, VMSVGA3D_DX_DIRTY_RASTERIZER);
    EXPECT_EQ(entry(4)[28], 4);

    if (recording()) {
        RecordingRenderer::failing.insert("d3d11_state_destroy");
        cmd.forcedSampleCount = 8;
        EXPECT_FALSE(decode(kCid, SVGA_3D_CMD_DX_DEFINE_RASTERIZER_STATE_V2, cmd));
        EXPECT_EQ(entry(4)[28], 4) << "unchanged";
        RecordingRenderer::failing.clear();
    }
    cmd.rasterizerId = 4096 / 32;
    EXPECT_FALSE(decode(kCid, SVGA_3D_CMD_DX_DEFINE_RASTERIZER_STATE_V2, cmd)) << "capacity";
}

// A nonzero zero field refuses every staging copy before anything runs.
TEST_P(VmvgaDX11DecoderTest, StagingCopiesRefuseANonzeroZeroField)
{
    install_recording_readback();
    SVGA3dCmdDXStagingCopy copy = {1, 2, 1, 0, {1, 0}};
    SVGA3dCmdDXStagingCopyRegion region = {1, 0, 2, 0, {}, 1, 0, {0, 1}};
    SVGA3dCmdDXStagingBufferCopy buffer = {1, 2, 0, 0, 16, 1, 0, {1, 0}};
    s->cb_shadow_packet_valid = s->cb_shadow_packet_side_effect_done = true;
    RecordingRenderer::log.clear();
    EXPECT_FALSE(decode(kCid, SVGA_3D_CMD_DX_PRED_STAGING_COPY, copy));
    EXPECT_FALSE(decode(kCid, SVGA_3D_CMD_DX_STAGING_COPY, copy));
    EXPECT_FALSE(decode(kCid, SVGA_3D_CMD_DX_PRED_STAGING_COPY_REGION, region));
    EXPECT_FALSE(decode(kCid, SVGA_3D_CMD_DX_STAGING_BUFFER_COPY, buffer));
    EXPECT_TRUE(readbacks.empty());
    if (recording()) {
        EXPECT_TRUE(RecordingRenderer::log.empty());
    }
}

// A replayed packet whose copy already happened skips the copy and redoes
// only the readback; one whose copy has not happened runs the copy (which
// here fails, so nothing is read back, or is refused as the guest's fault
// and then read back).
TEST_P(VmvgaDX11DecoderTest, ReplayGuardSkipsTheCopyButRedoesTheReadback)
{
    install_recording_readback();
    ASSERT_NE(surface(6, 0, SVGA3D_R8G8B8A8_UNORM, 3, 8, 8, 1), nullptr);
    SVGA3dCmdDXStagingCopyRegion region = {6, 2, 7, 0, {}, 1, 0, {0, 0}};
    SVGA3dCmdDXStagingCopy copy = {6, 7, 1, 0, {0, 0}};

    s->cb_shadow_packet_valid = true;
    s->cb_shadow_packet_side_effect_done = true;
    EXPECT_TRUE(decode(kCid, SVGA_3D_CMD_DX_PRED_STAGING_COPY_REGION, region));
    EXPECT_EQ(readbacks, std::vector<uint32_t>{6u << 8 | 2});
    readbacks.clear();
    EXPECT_TRUE(decode(kCid, SVGA_3D_CMD_DX_STAGING_COPY, copy));
    EXPECT_EQ(readbacks, (std::vector<uint32_t>{6u << 8 | 0, 6u << 8 | 1, 6u << 8 | 2}))
        << "the whole surface, level by level";

    readbacks.clear();
    s->cb_shadow_packet_side_effect_done = false;
    EXPECT_FALSE(decode(kCid, SVGA_3D_CMD_DX_STAGING_COPY, copy));
    EXPECT_TRUE(readbacks.empty());
    EXPECT_FALSE(s->cb_shadow_packet_side_effect_done);
    // A region copy from a surface that does not exist is refused with a
    // line and counts as done: the destination is read back as it is.
    EXPECT_TRUE(decode(kCid, SVGA_3D_CMD_DX_PRED_STAGING_COPY_REGION, region));
    EXPECT_EQ(readbacks, std::vector<uint32_t>{6u << 8 | 2});
}

// With a predicate bound the unpredicated staging copy turns predication
// off first and back on with the context's query and value afterwards.
TEST_P(VmvgaDX11DecoderTest, StagingCopyRunsUnpredicated)
{
    install_recording_readback();
    ASSERT_NE(surface(6, 0, SVGA3D_R8G8B8A8_UNORM, 1, 8, 8, 1), nullptr);
    // Predicate 5, an occlusion predicate the guest defined.
    define_range_mob(kQueryMob, kQueryPage, 4096);
    run({SVGA_3D_CMD_DX_SET_COTABLE, 16, kCid, kQueryMob, SVGA_COTABLE_DXQUERY, 0});
    std::vector<uint32_t> query = {5, SVGA3D_QUERYTYPE_OCCLUSIONPREDICATE, 0};
    ASSERT_TRUE(vmsvga3d_d3d10_command(s, kCid, SVGA_3D_CMD_DX_DEFINE_QUERY, query.data(), 12));
    ctx()->shadow.predication.queryID = 5;
    ctx()->shadow.predication.value = 1;
    s->cb_shadow_packet_valid = s->cb_shadow_packet_side_effect_done = true;
    RecordingRenderer::log.clear();
    SVGA3dCmdDXStagingCopy copy = {6, 7, 1, 0, {0, 0}};
    EXPECT_TRUE(decode(kCid, SVGA_3D_CMD_DX_STAGING_COPY, copy));
    if (recording()) {
        EXPECT_EQ(RecordingRenderer::calls("d3d11_set_predication"),
                  (std::vector<std::string>{"d3d11_set_predication(3, 4294967295, 0, 0)",
                                            "d3d11_set_predication(3, 5, 1, 1)"}));
    }

    if (recording()) {
        RecordingRenderer::failing.insert("d3d11_set_predication");
        readbacks.clear();
        EXPECT_FALSE(decode(kCid, SVGA_3D_CMD_DX_STAGING_COPY, copy));
        EXPECT_TRUE(readbacks.empty()) << "a failed suspension stops before any step";
    }
}

// Ids the decoder has no row for, and a context that does not exist.
TEST_P(VmvgaDX11DecoderTest, OnlyItsOwnIdsInADefinedContext)
{
    std::vector<uint8_t> payload(256, 0);
    for (uint32_t cmd : {1040u, 1180u, 1240u, 1242u, 1243u, 1244u, 1255u, 1257u, 1259u, 1267u,
                         1269u, 1276u, 1278u, 1280u, 1284u, 1287u, 1289u, 1290u, 1292u}) {
        EXPECT_FALSE(vmsvga3d_d3d11_command_decode(s, kCid, cmd, payload.data(), 256)) << cmd;
    }
    SVGA3dCmdDXSetStructureCount count = {0, 1};
    EXPECT_FALSE(decode(4, SVGA_3D_CMD_DX_SET_STRUCTURE_COUNT, count)) << "empty slot";
    EXPECT_FALSE(decode(kNone, SVGA_3D_CMD_DX_SET_STRUCTURE_COUNT, count));
    EXPECT_FALSE(vmsvga3d_d3d11_command_decode(nullptr, kCid, SVGA_3D_CMD_DX_SET_STRUCTURE_COUNT,
                                               &count, 8));
    EXPECT_FALSE(
        vmsvga3d_d3d11_command_decode(s, kCid, SVGA_3D_CMD_DX_SET_STRUCTURE_COUNT, &count, 7));
}
} // namespace

namespace
{
// Through the FIFO: a vgpu11 id is carried out on a vgpu11 adapter and
// left unhandled (the stream waits at it) on a vgpu10 one.
TEST_P(VmvgaDX11DecoderTest, OnlyAVgpu11AdapterAsksThisDecoder)
{
    define_range_mob(kIfaceMob, kIfacePage, 0x4000);
    run({SVGA_3D_CMD_DX_BIND_SHADER_IFACE, 12, kCid, kIfaceMob, 0});
    EXPECT_EQ(ctx()->shadow.shaderIfaceMobid, kIfaceMob);

    s->vgpu_generation = VMSVGA_VGPU_10;
    ctx()->shadow.shaderIfaceMobid = kNone;
    DiagnosticGate gate;
    testing::internal::CaptureStderr();
    push({SVGA_3D_CMD_DX_BIND_SHADER_IFACE, 12, kCid, kIfaceMob, 0});
    sync();
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_NE(stop(), fifo_read(SVGA_FIFO_NEXT_CMD)) << "the stream waits at the command";
    EXPECT_NE(out.find("VMVGA-3D-DX-UNHANDLED name=SVGA_3D_CMD_DX_BIND_SHADER_IFACE id=1277"),
              std::string::npos)
        << out;
    EXPECT_EQ(ctx()->shadow.shaderIfaceMobid, kNone);
}
} // namespace

namespace
{
// The host half of a dispatch: the three counts go to the device, which
// must be ready; the draw needs a context and its draw-time setup first.
TEST_P(VmvgaDX11DecoderTest, DispatchAndDrawNeedTheirHost)
{
    RecordingRenderer::log.clear();
    EXPECT_TRUE(vmsvga3d_d3d11_dispatch_live(s->dxvk, 4, 5, 6));
    if (recording()) {
        EXPECT_EQ(RecordingRenderer::calls("d3d11_dispatch"),
                  std::vector<std::string>{"d3d11_dispatch(4, 5, 6)"});
    }
    EXPECT_FALSE(vmsvga3d_d3d11_dispatch_live(nullptr, 4, 5, 6));
    s->dxvk->d3d11_ready = false;
    EXPECT_FALSE(vmsvga3d_d3d11_dispatch_live(s->dxvk, 4, 5, 6));
    s->dxvk->d3d11_ready = true;
    RecordingRenderer::log.clear();
    EXPECT_FALSE(vmsvga3d_d3d10_draw_indexed_instanced_live(s, 300, 3, 1, 0, 0, 0));
    EXPECT_FALSE(vmsvga3d_d3d10_draw_indexed_instanced_live(s, 4, 3, 1, 0, 0, 0));
    if (recording()) {
        EXPECT_TRUE(RecordingRenderer::calls("d3d11_draw_indexed_instanced").empty());
    }
}
} // namespace

namespace
{
// DX ids nothing carries out are consumed and named, on vgpu10 and vgpu11
// alike, and the command after one runs; a command its decoder refuses
// (here one shorter than its record) still leaves the stream waiting at it.
TEST_P(VmvgaDX11DecoderTest, UncarriedDxIdsAreConsumedAndNamed)
{
    define_range_mob(kIfaceMob, kIfacePage, 0x4000);
    struct Case {
        uint32_t id;
        const char *name;
    } cases[] = {
        {1147, "SVGA_3D_CMD_DX_INVALIDATE_CONTEXT"},
        {1211, "SVGA_3D_CMD_DX_SURFACE_COPY_AND_READBACK"},
        {1217, "SVGA_3D_CMD_DX_BIND_ALL_SHADER"},
        {1226, "SVGA_3D_CMD_DX_COND_BIND_ALL_SHADER"},
        {1227, "SVGA_3D_CMD_SCREEN_COPY"},
        {1257, "SVGA_3D_CMD_DX_TRANSFER_TO_BUFFER"},
        {1269, "SVGA_3D_CMD_DX_SET_MIN_LOD"},
        {1274, "SVGA_3D_CMD_DX_SET_SHADER_IFACE"},
        {1265, "SVGA_3D_CMD_DX_COPY_COTABLE_INTO_MOB"},
        {1289, "SVGA_3D_CMD_DX_PRED_STAGING_CONVERT_REGION"},
        {1290, "SVGA_3D_CMD_DX_PRED_STAGING_CONVERT"},
    };
    for (vmsvga_vgpu_generation_e vgpu : {VMSVGA_VGPU_11, VMSVGA_VGPU_10}) {
        s->vgpu_generation = vgpu;
        for (const Case &c : cases) {
            SCOPED_TRACE(testing::Message() << c.name << " vgpu " << int(vgpu));
            ctx()->shadow.shaderIfaceMobid = kNone;
            DiagnosticGate gate;
            testing::internal::CaptureStderr();
            push({c.id, 12, 7, 8, 9});
            if (vgpu == VMSVGA_VGPU_11) {
                // A command that shows the stream went on past the skipped one.
                push({SVGA_3D_CMD_DX_BIND_SHADER_IFACE, 12, kCid, kIfaceMob, 0});
            }
            sync();
            std::string out = testing::internal::GetCapturedStderr();
            EXPECT_EQ(stop(), fifo_read(SVGA_FIFO_NEXT_CMD)) << out;
            std::string line = std::string("VMVGA-3D-DX-SKIP name=") + c.name +
                               " id=" + std::to_string(c.id) +
                               " cid=4294967295 bytes=12\n"; // the FIFO names no context
            EXPECT_NE(out.find(line), std::string::npos) << out;
            EXPECT_EQ(out.find("VMVGA-3D-DX-UNHANDLED"), std::string::npos) << out;
            if (vgpu == VMSVGA_VGPU_11) {
                EXPECT_EQ(ctx()->shadow.shaderIfaceMobid, kIfaceMob);
            }
        }
    }
    s->vgpu_generation = VMSVGA_VGPU_11;
    DiagnosticGate gate;
    testing::internal::CaptureStderr();
    push({SVGA_3D_CMD_DX_SET_SHADER, 4, 0});
    sync();
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_NE(stop(), fifo_read(SVGA_FIFO_NEXT_CMD));
    EXPECT_NE(out.find("VMVGA-3D-DX-UNHANDLED name=SVGA_3D_CMD_DX_SET_SHADER id=1150"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("VMVGA-3D-DX-SKIP"), std::string::npos) << out;
}
} // namespace
