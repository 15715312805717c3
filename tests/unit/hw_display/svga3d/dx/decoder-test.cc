// The DX command decoder on a 3D adapter with guest RAM, MOBs, object
// tables and the recording renderer: the adapter and context checks, the
// ids refused here, the hint, the 64-bit MOB fence, invalidating a
// subresource's host views, the feature-level gate, and the unhandled line
// a refused command leaves in the FIFO's trace.
#include "fixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace
{
constexpr uint64_t kPage = kDXTestPage;
constexpr uint32_t kNoContext = 0xFFFFFFFF;

class VmvgaDXDecoderFixture : public VmvgaDXTest
{
  protected:
    void mob(uint32_t id, uint64_t ppn, uint32_t size)
    {
        define_range_mob(id, ppn, size);
        ASSERT_NE(vmsvga3d_mob_get(s, id), nullptr);
    }
    template <typename T> bool decode(uint32_t cid, uint32_t cmd, const T &payload)
    {
        return vmsvga3d_d3d10_command_decode(s, cid, cmd, &payload, sizeof(payload));
    }
    bool decode_bytes(uint32_t cid, uint32_t cmd, const std::vector<uint8_t> &bytes)
    {
        return vmsvga3d_d3d10_command_decode(s, cid, cmd, bytes.data(), (uint32_t)bytes.size());
    }
};
using VmvgaDXDecoderTest = VmvgaDXPasses<VmvgaDXDecoderFixture>;
VMVGA_DX_PASSES(VmvgaDXDecoderTest);

// Without an adapter nothing is accepted, whatever the id or context.
TEST_P(VmvgaDXDecoderTest, NoAdapterRefusesEveryId)
{
    std::vector<uint8_t> payload(64, 0);
    for (uint32_t cmd = 1040; cmd < 1300; cmd++) {
        EXPECT_FALSE(vmsvga3d_d3d10_command_decode(nullptr, 3, cmd, payload.data(), 64)) << cmd;
        EXPECT_FALSE(vmsvga3d_d3d10_command_decode(nullptr, kNoContext, cmd, payload.data(), 64))
            << cmd;
    }
}

// Which ids run without a context: exactly the ones that carry their own
// or none. Every other id needs a defined context.
TEST_P(VmvgaDXDecoderTest, ContextFreeIdsAreExactlyTheListedOnes)
{
    const std::vector<uint32_t> free_ids = {1180, 1182, 1183, 1184, 1203, 1210,
                                            1213, 1214, 1215, 1216, 1240};
    for (uint32_t cmd = 1000; cmd < 1400; cmd++) {
        bool listed = std::find(free_ids.begin(), free_ids.end(), cmd) != free_ids.end();
        EXPECT_EQ(vmsvga3d_d3d10_command_allows_invalid_context(cmd), listed) << cmd;
    }
}

// A context that does not exist (id 300, an empty slot, or none) refuses
// the hint; the hint is accepted only in a defined context.
TEST_P(VmvgaDXDecoderTest, HintNeedsADefinedContext)
{
    const uint32_t hint = 7;
    EXPECT_TRUE(decode(3, SVGA_3D_CMD_DX_HINT, hint));
    EXPECT_FALSE(decode(300, SVGA_3D_CMD_DX_HINT, hint));
    EXPECT_FALSE(decode(4, SVGA_3D_CMD_DX_HINT, hint));
    EXPECT_FALSE(decode(kNoContext, SVGA_3D_CMD_DX_HINT, hint));
    EXPECT_FALSE(decode_bytes(3, SVGA_3D_CMD_DX_HINT, {1, 2, 3})) << "shorter than its record";
    run({SVGA_3D_CMD_DX_DESTROY_CONTEXT, 4, 3});
    EXPECT_FALSE(decode(3, SVGA_3D_CMD_DX_HINT, hint)) << "after the context is destroyed";
}

// Ids that another table handles, or that are not commands, are refused
// even in a valid context and with a payload long enough for anything.
TEST_P(VmvgaDXDecoderTest, RefusedIdsStayRefusedInAValidContext)
{
    std::vector<uint8_t> payload(2048, 0);
    const uint32_t refused[] = {1143, 1144, 1207, 1208, 1228, 1235, 1236, 1237, 1238,
                                1239, 1241, 1245, 1258, 1259, 1264, 1267, 1268, 1276,
                                1277, 1281, 1282, 1283, 1288, 1291, 0,    4000};
    for (uint32_t cmd : refused) {
        EXPECT_FALSE(decode_bytes(3, cmd, payload)) << cmd;
    }
    // The DX ids nothing carries out are consumed instead, with any payload.
    for (uint32_t cmd :
         {1147u, 1211u, 1217u, 1226u, 1227u, 1257u, 1265u, 1269u, 1274u, 1289u, 1290u}) {
        EXPECT_TRUE(decode_bytes(3, cmd, payload)) << cmd;
        EXPECT_TRUE(decode_bytes(3, cmd, {})) << cmd;
    }
}

// Of the ids this decoder knows, only the context-free ones run with cid
// 300; the others refuse before reading their payload.
TEST_P(VmvgaDXDecoderTest, ContextFreeRowsRunWithoutAContext)
{
    mob(9, 16, 4096);
    SVGA3dCmdDXMobFence64 fence = {0x1122334455667788ull, 9, 8};
    EXPECT_TRUE(decode(300, SVGA_3D_CMD_DX_MOB_FENCE_64, fence));
    SVGA3dCmdDXInvalidateSubResource inv = {1, 0};
    ASSERT_NE(surface(1, 0, SVGA3D_R8G8B8A8_UNORM, 1, 4, 4, 1), nullptr);
    EXPECT_TRUE(decode(300, SVGA_3D_CMD_DX_INVALIDATE_SUBRESOURCE, inv));
    EXPECT_FALSE(decode(300, SVGA_3D_CMD_DX_HINT, uint32_t{0}));
}

// The fence writes its 8 bytes at the offset and nothing else; an
// undefined MOB, the invalid id, a short payload or an offset whose 8
// bytes pass the MOB's end write nothing and are refused.
TEST_P(VmvgaDXDecoderTest, MobFenceWritesEightBytesOrNothing)
{
    mob(9, 16, 4096);
    memset(page(16), 0xEE, 2 * kPage);
    SVGA3dCmdDXMobFence64 fence = {0x0102030405060708ull, 9, 100};
    ASSERT_TRUE(decode(3, SVGA_3D_CMD_DX_MOB_FENCE_64, fence));
    uint64_t got;
    memcpy(&got, page(16) + 100, 8);
    EXPECT_EQ(got, 0x0102030405060708ull);
    EXPECT_EQ(page(16)[99], 0xEE);
    EXPECT_EQ(page(16)[108], 0xEE);

    struct Bad {
        const char *what;
        SVGA3dCmdDXMobFence64 fence;
        uint32_t size;
    } bad[] = {
        {"undefined MOB", {1, 10, 0}, 16},
        {"invalid id", {1, 0xFFFFFFFF, 0}, 16},
        {"last 8 bytes cross the end", {1, 9, 4092}, 16},
        {"offset past the end", {1, 9, 0xFFFFFFF8}, 16},
        {"short payload", {1, 9, 0}, 15},
    };
    for (const Bad &b : bad) {
        std::vector<uint8_t> before(page(16), page(16) + 2 * kPage);
        EXPECT_FALSE(
            vmsvga3d_d3d10_command_decode(s, 3, SVGA_3D_CMD_DX_MOB_FENCE_64, &b.fence, b.size))
            << b.what;
        EXPECT_EQ(memcmp(before.data(), page(16), 2 * kPage), 0) << b.what;
    }
    ASSERT_TRUE(decode(3, SVGA_3D_CMD_DX_MOB_FENCE_64,
                       SVGA3dCmdDXMobFence64{0xAABBCCDDEEFF0011ull, 9, 4088}));
    memcpy(&got, page(16) + 4088, 8);
    EXPECT_EQ(got, 0xAABBCCDDEEFF0011ull) << "the last 8 bytes of the MOB";
}

// Through the plain FIFO (no context) the fence runs and the stream goes
// on past it.
TEST_P(VmvgaDXDecoderTest, MobFenceFromTheFifo)
{
    mob(9, 16, 4096);
    run({SVGA_3D_CMD_DX_MOB_FENCE_64, 16, 0x55667788, 0x11223344, 9, 24});
    uint64_t got;
    memcpy(&got, page(16) + 24, 8);
    EXPECT_EQ(got, 0x1122334455667788ull);
}

// Invalidating a subresource drops the surface's host views and present
// views; a subresource outside the surface, a buffer or a surface without
// a table entry drop nothing, and only the table read decides the result.
TEST_P(VmvgaDXDecoderTest, InvalidateDropsHostViewsOfARealSubresource)
{
    ASSERT_NE(surface(1, 0, SVGA3D_R8G8B8A8_UNORM, 3, 16, 16, 2), nullptr); // 6 subresources
    run({SVGA_3D_CMD_DEFINE_GB_SURFACE_V2, 44, 2, 0, SVGA3D_BUFFER, 1, 0, 0, 64, 1, 1, 1, 0});
    struct Case {
        uint32_t sid, sub;
        bool result, drops;
    } cases[] = {
        {1, 0, true, true},        {1, 5, true, true},
        {1, 6, true, false},       {1, 0xFFFFFFFF, true, false},
        {2, 0, true, false},       {7, 0, true, false},
        {0x8000, 0, false, false}, {0xFFFFFFFF, 0, false, false},
    };
    for (const Case &c : cases) {
        RecordingRenderer::log.clear();
        EXPECT_EQ(decode(kNoContext, SVGA_3D_CMD_DX_INVALIDATE_SUBRESOURCE,
                         SVGA3dCmdDXInvalidateSubResource{c.sid, c.sub}),
                  c.result)
            << c.sid << "/" << c.sub;
        std::vector<std::string> views = RecordingRenderer::calls("d3d11_view_surface_destroy");
        std::vector<std::string> present = RecordingRenderer::calls("d3d11_present_views_destroy");
        if (recording()) {
            EXPECT_EQ(views.size(), c.drops ? 1u : 0u) << c.sid << "/" << c.sub;
            EXPECT_EQ(present.size(), c.drops ? 1u : 0u) << c.sid << "/" << c.sub;
            if (c.drops && !views.empty()) {
                EXPECT_EQ(views[0], "d3d11_view_surface_destroy(" + std::to_string(c.sid) + ")");
            }
        }
    }
    EXPECT_FALSE(
        decode_bytes(kNoContext, SVGA_3D_CMD_DX_INVALIDATE_SUBRESOURCE, {1, 0, 0, 0, 0, 0, 0}))
        << "short payload";
}

// 10_0 and 10_1 on every adapter, the 11 levels only on generation 11.
TEST_P(VmvgaDXDecoderTest, LevelGateFollowsTheGeneration)
{
    struct Case {
        vmsvga_vgpu_generation_e gen;
        bool l10_0, l10_1, l11_0, l11_1;
    } cases[] = {
        {VMSVGA_VGPU_9, true, true, false, false},
        {VMSVGA_VGPU_10, true, true, false, false},
        {VMSVGA_VGPU_11, true, true, true, true},
    };
    for (const Case &c : cases) {
        s->vgpu_generation = c.gen;
        EXPECT_FALSE(vmsvga3d_dx_level_supported(s, VMSVGA3D_D3D10_LEVEL_INVALID));
        EXPECT_EQ(vmsvga3d_dx_level_supported(s, VMSVGA3D_D3D10_LEVEL_10_0), c.l10_0);
        EXPECT_EQ(vmsvga3d_dx_level_supported(s, VMSVGA3D_D3D10_LEVEL_10_1), c.l10_1);
        EXPECT_EQ(vmsvga3d_dx_level_supported(s, VMSVGA3D_D3D10_LEVEL_11_0), c.l11_0);
        EXPECT_EQ(vmsvga3d_dx_level_supported(s, VMSVGA3D_D3D10_LEVEL_11_1), c.l11_1);
        EXPECT_FALSE(vmsvga3d_dx_level_supported(s, 5));
    }
    EXPECT_TRUE(vmsvga3d_dx_level_supported(nullptr, VMSVGA3D_D3D10_LEVEL_10_1));
    EXPECT_FALSE(vmsvga3d_dx_level_supported(nullptr, VMSVGA3D_D3D10_LEVEL_11_0));
}

// A command neither decoder accepts stops the FIFO at it and leaves the
// unhandled line only while a capture is on (a hint from the plain FIFO
// has no context, so it is one).
TEST_P(VmvgaDXDecoderTest, UnhandledLineOnlyUnderCapture)
{
    testing::internal::CaptureStderr();
    push({SVGA_3D_CMD_DX_HINT, 4, 0});
    sync();
    std::string quiet = testing::internal::GetCapturedStderr();
    EXPECT_EQ(quiet.find("VMVGA-3D-DX-UNHANDLED"), std::string::npos) << quiet;
    EXPECT_NE(stop(), fifo_read(SVGA_FIFO_NEXT_CMD)) << "the stream waits at the command";
    DiagnosticGate gate;
    testing::internal::CaptureStderr();
    sync();
    std::string loud = testing::internal::GetCapturedStderr();
    EXPECT_NE(loud.find("VMVGA-3D-DX-UNHANDLED name=SVGA_3D_CMD_DX_HINT id=1218 cid=4294967295 "
                        "fifo=0x"),
              std::string::npos)
        << loud;
}
} // namespace

namespace
{
// The adapter installs the DX layer for its lifetime and offers DX
// whenever its renderer has Direct3D 11 (and guest-backed objects are on).
TEST_F(VmvgaTest, DXFollowsTheRendererByDefault)
{
    RecordingRenderer::install();
    g_setenv("OMBRIX_3D_HEADLESS", "1", true);
    ASSERT_TRUE(create({{"vgpu", "10"}}));
    EXPECT_TRUE(s->svga3d_capable);
    EXPECT_TRUE(s->svga3d_dx_capable);
    EXPECT_EQ(vmsvga3d_get_dx_layer(), &vmsvga3d_dx_layer);
    destroy();
    EXPECT_EQ(vmsvga3d_get_dx_layer(), &vmsvga3d_no_dx_layer) << "restored at unrealize";

    // A renderer without Direct3D 11, or the pre-guest-backed device: no DX.
    RecordingRenderer::d3d11_ready = false;
    ASSERT_TRUE(create({{"vgpu", "10"}}));
    EXPECT_TRUE(s->svga3d_capable);
    EXPECT_FALSE(s->svga3d_dx_capable);
    destroy();
    RecordingRenderer::d3d11_ready = true;
    ASSERT_TRUE(create({{"vgpu", "10"}, {"x-guest-backed", "off"}}));
    EXPECT_FALSE(s->svga3d_dx_capable);
    destroy();
    // The switch is gone.
    DeviceState *fresh = zdev_new(TYPE_VMWARE_SVGA);
    EXPECT_FALSE(object_property_find(OBJECT(fresh), "x-dx"));
    object_unref(OBJECT(fresh));
}
} // namespace
