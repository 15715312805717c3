// The whole DX command table walked on a vgpu11 adapter with the recording
// renderer: every id the SVGA3D layer hands to the DX decoders is either
// carried out from a minimal valid payload (in a guest-like order: objects
// defined, state set, draws, queries, clears and copies, the vgpu11 rows,
// then the objects destroyed) or one of the few ids no decoder has, which
// both refuse. The ids that run without a context go through the FIFO, so
// a refusal would leave the stream waiting at them. On the real renderer, a
// resolve without a context leaves the FIFO whichever road it takes.
#include "fixture.h"

#include "hw/display/include/svga3d_protocol_ids.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace
{
constexpr uint32_t kCid = kDXTestContext;
constexpr uint32_t kNone = SVGA3D_INVALID_ID;
constexpr uint32_t kRT = 0x1000000, kSR = 0x800000, kDS = 0x2000000;
constexpr uint64_t kUA = 1ull << 33, kAutogenMips = 1ull << 10;
constexpr uint32_t kRGBA = SVGA3D_R8G8B8A8_UNORM, kDepth = SVGA3D_D24_UNORM_S8_UINT;
constexpr uint32_t kTex2D = SVGA3D_RESOURCE_TEXTURE2D;
constexpr uint32_t kOne = 0x3f800000, kEight = 0x41000000; // 1.0f, 8.0f
// Surfaces: 1 and 2 colour textures, 5 depth-stencil, 4 and 6 buffers (4
// backed by a MOB), 7 an argument buffer. MOBs: 9 for fences and query
// results, 10 behind buffer 4, 11 the shader interface's 16 KiB.
constexpr uint32_t kMobResults = 9, kMobBuffer = 10, kMobIface = 11;

// One command of the walk: FREE ones carry their own context or none and
// go through the FIFO; the others run in context 3.
struct Step {
    uint32_t id;
    bool free;
    std::vector<uint32_t> words;
};
std::vector<uint32_t> zeros(uint32_t bytes, std::vector<uint32_t> head)
{
    head.resize(bytes / 4, 0);
    return head;
}
const std::vector<uint32_t> kBox = {0, 0, 0, 8, 8, 1};
const std::vector<uint32_t> kCopyBox = {0, 0, 0, 8, 8, 1, 0, 0, 0};
std::vector<uint32_t> cat(std::vector<uint32_t> a, const std::vector<uint32_t> &b,
                          const std::vector<uint32_t> &c = {})
{
    a.insert(a.end(), b.begin(), b.end());
    a.insert(a.end(), c.begin(), c.end());
    return a;
}

const std::vector<Step> &walk()
{
    static const std::vector<Step> steps = {
        // Objects.
        {SVGA_3D_CMD_DX_DEFINE_SHADERRESOURCE_VIEW, false, {0, 1, kRGBA, kTex2D, 0, 0, 1, 0}},
        {SVGA_3D_CMD_DX_DEFINE_RENDERTARGET_VIEW, false, {0, 1, kRGBA, kTex2D, 0, 0, 1}},
        {SVGA_3D_CMD_DX_DEFINE_DEPTHSTENCIL_VIEW, false, {0, 5, kDepth, kTex2D, 0, 0, 1, 0}},
        {SVGA_3D_CMD_DX_DEFINE_DEPTHSTENCIL_VIEW_V2, false, {1, 5, kDepth, kTex2D, 0, 0, 1, 0}},
        {SVGA_3D_CMD_DX_DEFINE_ELEMENTLAYOUT, false, {0}},
        {SVGA_3D_CMD_DX_DEFINE_BLEND_STATE, false, zeros(104, {0})},
        {SVGA_3D_CMD_DX_DEFINE_DEPTHSTENCIL_STATE, false, zeros(20, {0})},
        // Solid fill, no culling.
        {SVGA_3D_CMD_DX_DEFINE_RASTERIZER_STATE, false, zeros(32, {0, 3 | 1 << 8})},
        {SVGA_3D_CMD_DX_DEFINE_RASTERIZER_STATE_V2, false, zeros(36, {1, 3 | 1 << 8})},
        // Wrap addressing in all three directions.
        {SVGA_3D_CMD_DX_DEFINE_SAMPLER_STATE, false, zeros(44, {0, 0, 0x010101})},
        {SVGA_3D_CMD_DX_DEFINE_SHADER, false, {0, 1, 8}},
        {SVGA_3D_CMD_DX_BIND_SHADER, true, {kCid, 0, kNone, 0}},
        {SVGA_3D_CMD_DX_DEFINE_STREAMOUTPUT_WITH_MOB, false, zeros(32, {0})},
        {SVGA_3D_CMD_DX_BIND_STREAMOUTPUT, false, {0, kMobResults, 0, 16}},
        {SVGA_3D_CMD_DX_DEFINE_STREAMOUTPUT, false, zeros(1052, {1})},
        {SVGA_3D_CMD_DX_DEFINE_UA_VIEW, false, {0, 2, kRGBA, kTex2D, 0, 0, 1, 0, 0}},
        // Pipeline state.
        {SVGA_3D_CMD_DX_SET_SINGLE_CONSTANT_BUFFER, false, {0, 1, kNone, 0, 0}},
        {SVGA_3D_CMD_DX_SET_SHADER_RESOURCES, false, {0, 2, 0}},
        {SVGA_3D_CMD_DX_SET_SHADER, false, {0, 1}},
        {SVGA_3D_CMD_DX_SET_SAMPLERS, false, {0, 2, 0}},
        {SVGA_3D_CMD_DX_SET_INPUT_LAYOUT, false, {0}},
        {SVGA_3D_CMD_DX_SET_VERTEX_BUFFERS, false, {0, 6, 16, 0}},
        {SVGA_3D_CMD_DX_SET_VERTEX_BUFFERS_V2, false, {0, 6, 16, 0, 1024}},
        {SVGA_3D_CMD_DX_SET_VERTEX_BUFFERS_OFFSET_AND_SIZE, false, {0, 16, 0, 1024}},
        {SVGA_3D_CMD_DX_SET_INDEX_BUFFER, false, {6, SVGA3D_R16_UINT, 0}},
        {SVGA_3D_CMD_DX_SET_INDEX_BUFFER_V2, false, {6, SVGA3D_R16_UINT, 0, 1024}},
        {SVGA_3D_CMD_DX_SET_INDEX_BUFFER_OFFSET_AND_SIZE, false, {SVGA3D_R16_UINT, 0, 1024}},
        {SVGA_3D_CMD_DX_SET_TOPOLOGY, false, {4}},
        {SVGA_3D_CMD_DX_SET_RENDERTARGETS, false, {0, 0}},
        {SVGA_3D_CMD_DX_SET_BLEND_STATE, false, {0, 0, 0, 0, 0, 0xffffffff}},
        {SVGA_3D_CMD_DX_SET_DEPTHSTENCIL_STATE, false, {0, 0}},
        {SVGA_3D_CMD_DX_SET_RASTERIZER_STATE, false, {0}},
        {SVGA_3D_CMD_DX_SET_VIEWPORTS, false, {0, 0, 0, kEight, kEight, 0, kOne}},
        {SVGA_3D_CMD_DX_SET_SCISSORRECTS, false, {0, 0, 0, 8, 8}},
        {SVGA_3D_CMD_DX_SET_PREDICATION, false, {kNone, 0}},
        {SVGA_3D_CMD_DX_SET_SOTARGETS, false, {0}},
        {SVGA_3D_CMD_DX_SET_STREAMOUTPUT, false, {kNone}},
        {SVGA_3D_CMD_DX_SET_VS_CONSTANT_BUFFER_OFFSET, false, {0, 0}},
        {SVGA_3D_CMD_DX_SET_PS_CONSTANT_BUFFER_OFFSET, false, {0, 0}},
        {SVGA_3D_CMD_DX_SET_GS_CONSTANT_BUFFER_OFFSET, false, {0, 0}},
        {SVGA_3D_CMD_DX_SET_HS_CONSTANT_BUFFER_OFFSET, false, {0, 0}},
        {SVGA_3D_CMD_DX_SET_DS_CONSTANT_BUFFER_OFFSET, false, {0, 0}},
        {SVGA_3D_CMD_DX_SET_CS_CONSTANT_BUFFER_OFFSET, false, {0, 0}},
        {SVGA_3D_CMD_DX_SET_UA_VIEWS, false, {1, 0}},
        {SVGA_3D_CMD_DX_SET_CS_UA_VIEWS, false, {0, 0}},
        {SVGA_3D_CMD_DX_SET_STRUCTURE_COUNT, false, {0, 0}},
        // Draws and dispatches.
        {SVGA_3D_CMD_DX_DRAW, false, {3, 0}},
        {SVGA_3D_CMD_DX_DRAW_INDEXED, false, {3, 0, 0}},
        {SVGA_3D_CMD_DX_DRAW_INSTANCED, false, {3, 1, 0, 0}},
        {SVGA_3D_CMD_DX_DRAW_INDEXED_INSTANCED, false, {3, 1, 0, 0, 0}},
        {SVGA_3D_CMD_DX_DRAW_AUTO, false, {0}},
        {SVGA_3D_CMD_DX_DRAW_INSTANCED_INDIRECT, false, {7, 0}},
        {SVGA_3D_CMD_DX_DRAW_INDEXED_INSTANCED_INDIRECT, false, {7, 0}},
        {SVGA_3D_CMD_DX_DISPATCH, false, {1, 1, 1}},
        {SVGA_3D_CMD_DX_DISPATCH_INDIRECT, false, {7, 0}},
        // Queries: an occlusion query with its result in MOB 9.
        {SVGA_3D_CMD_DX_DEFINE_QUERY, false, {0, 0, 0}},
        {SVGA_3D_CMD_DX_BIND_QUERY, false, {0, kMobResults}},
        {SVGA_3D_CMD_DX_SET_QUERY_OFFSET, false, {0, 0}},
        {SVGA_3D_CMD_DX_BEGIN_QUERY, false, {0}},
        {SVGA_3D_CMD_DX_END_QUERY, false, {0}},
        {SVGA_3D_CMD_DX_READBACK_QUERY, false, {0}},
        {SVGA_3D_CMD_DX_MOVE_QUERY, false, {0, kMobResults, 64}},
        {SVGA_3D_CMD_DX_BIND_ALL_QUERY, true, {kCid, kMobResults}},
        {SVGA_3D_CMD_DX_READBACK_ALL_QUERY, true, {kCid}},
        // Clears, mipmaps, copies, buffers, subresources and presents.
        {SVGA_3D_CMD_DX_CLEAR_RENDERTARGET_VIEW, false, {0, 0, 0, 0, kOne}},
        {SVGA_3D_CMD_DX_CLEAR_DEPTHSTENCIL_VIEW, false, {1, 0, kOne}},
        {SVGA_3D_CMD_DX_GENMIPS, false, {0}},
        {SVGA_3D_CMD_DX_PRED_COPY_REGION, false, cat({2, 0, 1, 0}, kCopyBox)},
        {SVGA_3D_CMD_DX_PRED_COPY, false, {2, 1}},
        {SVGA_3D_CMD_DX_PRED_CONVERT_REGION, false, cat({2, 0}, kBox, cat({1, 0}, kBox))},
        {SVGA_3D_CMD_DX_PRED_CONVERT, false, {2, 1}},
        {SVGA_3D_CMD_WHOLE_SURFACE_COPY, false, {1, 2}},
        {SVGA_3D_CMD_DX_BUFFER_COPY, false, {6, 4, 0, 0, 16}},
        {SVGA_3D_CMD_DX_BUFFER_UPDATE, false, {4, 0, 16}},
        {SVGA_3D_CMD_DX_UPDATE_SUBRESOURCE, true, cat({1, 0}, kBox)},
        {SVGA_3D_CMD_DX_READBACK_SUBRESOURCE, true, {1, 0}},
        {SVGA_3D_CMD_DX_INVALIDATE_SUBRESOURCE, true, {1, 0}},
        {SVGA_3D_CMD_DX_TRANSFER_FROM_BUFFER, true, cat({4, 0, 32, 256, 1, 0}, kBox)},
        {SVGA_3D_CMD_DX_PRED_TRANSFER_FROM_BUFFER, true, cat({4, 0, 32, 256, 1, 0}, kBox)},
        {SVGA_3D_CMD_DX_PRESENTBLT, true, cat({1, 0, 2, 0}, kBox, cat(kBox, {0}))},
        {SVGA_3D_CMD_DX_MOB_FENCE_64, true, {1, 0, kMobResults, 128}},
        {SVGA_3D_CMD_DX_RESOLVE_COPY, true, {9, 0, 10, 0, kRGBA}},
        {SVGA_3D_CMD_DX_RESOLVE_COPY, false, {2, 0, 8, 0, kRGBA}},
        {SVGA_3D_CMD_DX_HINT, false, {0}},
        // The vgpu11 rows.
        {SVGA_3D_CMD_DX_BIND_SHADER_IFACE, true, {kCid, kMobIface, 0}},
        {SVGA_3D_CMD_DX_PRED_RESOLVE_COPY, false, {2, 0, 8, 0, kRGBA}},
        {SVGA_3D_CMD_DX_CLEAR_UA_VIEW_UINT, false, {0, 1, 2, 3, 4}},
        {SVGA_3D_CMD_DX_CLEAR_UA_VIEW_FLOAT, false, {0, 0, 0, 0, kOne}},
        {SVGA_3D_CMD_DX_COPY_STRUCTURE_COUNT, false, {0, 7, 0}},
        {SVGA_3D_CMD_DX_PRED_STAGING_COPY, false, {2, 1, 0}},
        {SVGA_3D_CMD_DX_STAGING_COPY, false, {2, 1, 0}},
        {SVGA_3D_CMD_DX_PRED_STAGING_COPY_REGION, false, cat({2, 0, 1, 0}, kCopyBox, {0})},
        {SVGA_3D_CMD_DX_STAGING_BUFFER_COPY, false, {6, 4, 0, 0, 16, 0}},
        // The objects go.
        {SVGA_3D_CMD_DX_DESTROY_SHADERRESOURCE_VIEW, false, {0}},
        {SVGA_3D_CMD_DX_DESTROY_RENDERTARGET_VIEW, false, {0}},
        {SVGA_3D_CMD_DX_DESTROY_DEPTHSTENCIL_VIEW, false, {0}},
        {SVGA_3D_CMD_DX_DESTROY_ELEMENTLAYOUT, false, {0}},
        {SVGA_3D_CMD_DX_DESTROY_BLEND_STATE, false, {0}},
        {SVGA_3D_CMD_DX_DESTROY_DEPTHSTENCIL_STATE, false, {0}},
        {SVGA_3D_CMD_DX_DESTROY_RASTERIZER_STATE, false, {0}},
        {SVGA_3D_CMD_DX_DESTROY_SAMPLER_STATE, false, {0}},
        {SVGA_3D_CMD_DX_DESTROY_SHADER, false, {0}},
        {SVGA_3D_CMD_DX_DESTROY_STREAMOUTPUT, false, {0}},
        {SVGA_3D_CMD_DX_DESTROY_UA_VIEW, false, {0}},
        {SVGA_3D_CMD_DX_DESTROY_QUERY, false, {0}},
    };
    return steps;
}

// The DX ids that reach the decoders but that neither carries out, which the
// vgpu10 decoder consumes by name: the context's invalidation, the
// copy-and-readback, the all-shader bindings, the screen copy, the transfer
// into a buffer, the minimum level of detail, the shader interface's
// setting, the copy of an object table into a MOB and the two predicated
// staging conversions.
constexpr uint32_t kConsumed[] = {
    SVGA_3D_CMD_DX_INVALIDATE_CONTEXT,
    SVGA_3D_CMD_DX_SURFACE_COPY_AND_READBACK,
    SVGA_3D_CMD_DX_BIND_ALL_SHADER,
    SVGA_3D_CMD_DX_COND_BIND_ALL_SHADER,
    SVGA_3D_CMD_SCREEN_COPY,
    SVGA_3D_CMD_DX_TRANSFER_TO_BUFFER,
    SVGA_3D_CMD_DX_SET_MIN_LOD,
    SVGA_3D_CMD_DX_SET_SHADER_IFACE,
    SVGA_3D_CMD_DX_COPY_COTABLE_INTO_MOB,
    SVGA_3D_CMD_DX_PRED_STAGING_CONVERT_REGION,
    SVGA_3D_CMD_DX_PRED_STAGING_CONVERT,
};

std::string name_of(uint32_t id)
{
    for (const svga3d_cmd_name_s &n : svga3d_cmd_names) {
        if (n.id == id) {
            return n.name;
        }
    }
    return std::to_string(id);
}

// A renderer whose queries always exist, stay pending and have no result
// yet; the rest is the recording renderer's.
bool query_yes(VMSVGA3DDxvk *, uint32_t, uint32_t)
{
    return true;
}
bool query_define(VMSVGA3DDxvk *, uint32_t, uint32_t, uint32_t, uint32_t)
{
    return true;
}
bool query_mark(VMSVGA3DDxvk *, uint32_t, uint32_t, bool)
{
    return true;
}
bool query_data(VMSVGA3DDxvk *, uint32_t, uint32_t, void *, uint32_t, uint32_t, bool *ready)
{
    *ready = false;
    return true;
}

class VmvgaDXTableWalkFixture : public VmvgaDXTest
{
  protected:
    void SetUp() override
    {
        VmvgaDXTest::SetUp();
        ASSERT_EQ(s->vgpu_generation, VMSVGA_VGPU_11);
        ops = *vmsvga3d_get_renderer();
        ops.d3d11_query_define = query_define;
        ops.d3d11_query_destroy = query_yes;
        ops.d3d11_query_exists = query_yes;
        ops.d3d11_query_pending = query_yes;
        ops.d3d11_query_begin = query_mark;
        ops.d3d11_query_end = query_mark;
        ops.d3d11_query_get_data = query_data;
        vmsvga3d_set_renderer(&ops);
        define_cotables();
        for (uint32_t sid : {1u, 2u}) {
            texture(sid, kRGBA, kRT | kSR | kUA | kAutogenMips);
        }
        texture(5, kDepth, kDS);
        // The resolves' sources: 4-sample render targets. The context-free
        // resolve, which the Direct3D 9 device takes, has a pair of its own.
        for (uint32_t sid : {8u, 10u}) {
            run({SVGA_3D_CMD_DEFINE_GB_SURFACE_V2, 44, sid, kRT, kRGBA, 1, 4, 0, 8, 8, 1, 1, 0});
            ASSERT_NE(s->svga3d->surfaces[sid], nullptr);
        }
        texture(9, kRGBA, kRT | kSR);
        for (uint32_t sid : {4u, 6u, 7u}) {
            ASSERT_NE(surface(sid, 0, SVGA3D_BUFFER, 1, 1024, 1, 1), nullptr);
        }
        define_range_mob(kMobResults, 40, 4096);
        define_range_mob(kMobBuffer, 41, 4096);
        define_range_mob(kMobIface, 44, 16384);
        run({SVGA_3D_CMD_BIND_GB_SURFACE, 8, 4, kMobBuffer});
    }
    // Texture SID of FORMAT with the bind flags of the views made on it.
    void texture(uint32_t sid, uint32_t format, uint64_t flags)
    {
        VMSVGA3DSurface *x = surface64(sid, flags, format, 1, 8, 8, 1);
        ASSERT_NE(x, nullptr);
        if (!x->dxvk_surface) {
            x->dxvk_surface = vmsvga3d_dxvk_surface_create(s->dxvk, sid);
        }
    }
    // What the FIFO's DX dispatch asks: the vgpu10 decoder, then the
    // vgpu11 one.
    bool decoded(uint32_t cid, uint32_t id, const std::vector<uint32_t> &words)
    {
        uint32_t size = (uint32_t)words.size() * 4;
        return vmsvga3d_d3d10_command(s, cid, id, words.data(), size) ||
               vmsvga3d_d3d11_command(s, cid, id, words.data(), size);
    }
    VMSVGA3DRendererOps ops;
};
using VmvgaDXTableWalkTest = VmvgaDXPasses<VmvgaDXTableWalkFixture>;
VMVGA_DX_PASSES(VmvgaDXTableWalkTest);

TEST_P(VmvgaDXTableWalkTest, EveryListedDXIdIsDecoded)
{
    std::set<uint32_t> walked;
    for (const Step &step : walk()) {
        walked.insert(step.id);
        if (!step.free) {
            EXPECT_TRUE(decoded(kCid, step.id, step.words)) << name_of(step.id);
            continue;
        }
        std::vector<uint32_t> words = {step.id, (uint32_t)step.words.size() * 4};
        words.insert(words.end(), step.words.begin(), step.words.end());
        push(words);
        sync();
        ASSERT_EQ(stop(), fifo_read(SVGA_FIFO_NEXT_CMD))
            << name_of(step.id) << " stopped the FIFO without a context";
    }
    // Every id the SVGA3D layer's table hands to the DX decoders is walked
    // or one that is only consumed.
    std::vector<uint8_t> big(2048, 0);
    std::set<uint32_t> handed;
    for (const vmsvga3d_command_info_s &row : vmsvga3d_commands) {
        if (vmsvga3d_is_dx_command(row.id) && !row.handler) {
            handed.insert(row.id);
        }
    }
    for (uint32_t id : kConsumed) {
        EXPECT_TRUE(handed.count(id)) << name_of(id);
        EXPECT_FALSE(walked.count(id)) << name_of(id);
        EXPECT_TRUE(vmsvga3d_d3d10_command(s, kCid, id, big.data(), 2048)) << name_of(id);
        EXPECT_FALSE(vmsvga3d_d3d11_command(s, kCid, id, big.data(), 2048)) << name_of(id);
        walked.insert(id);
    }
    for (uint32_t id : handed) {
        EXPECT_TRUE(walked.count(id)) << name_of(id) << " is not walked";
    }
    for (uint32_t id : walked) {
        EXPECT_TRUE(handed.count(id)) << name_of(id) << " never reaches the decoders";
    }
}
} // namespace

#if defined(ZUVO_HAVE_D3D) && defined(ZUVO_TEST_LVP_ICD)
#include "lavapipe-fixture.h"

namespace
{
// On the real renderer, a resolve from the plain FIFO (no context) leaves
// the FIFO whatever the Direct3D 9 road makes of it: surfaces of the same
// size are resolved (by that road, or on the CPU with the line saying so),
// a destination of another size is refused with its line; the fence after
// each runs.
TEST_F(VmvgaDXLavapipeTest, ResolveWithoutContextLeavesTheFifo)
{
    constexpr uint32_t kRT = 0x1000000, kSR = 0x800000;
    for (auto [sid, size] : {std::pair{1u, 8u}, {2u, 8u}, {3u, 4u}}) {
        run({SVGA_3D_CMD_DEFINE_GB_SURFACE_V2, 44, sid, kRT | kSR, SVGA3D_R8G8B8A8_UNORM, 1, 0, 0,
             size, size, 1, 1, 0});
        ASSERT_NE(s->svga3d->surfaces[sid], nullptr) << sid;
    }
    memset(s->svga3d->surfaces[1]->mips[0].data, 0x5A, s->svga3d->surfaces[1]->mips[0].data_size);
    struct Case {
        uint32_t dst;
        const char *refused;
    } cases[] = {{2, nullptr}, {3, "path=refused reason=sizes"}};
    uint32_t fence = 0x200;
    for (const Case &c : cases) {
        DiagnosticGate gate;
        testing::internal::CaptureStderr();
        run({SVGA_3D_CMD_DX_RESOLVE_COPY, 20, c.dst, 0, 1, 0, SVGA3D_R8G8B8A8_UNORM,
             SVGA_CMD_FENCE, ++fence});
        std::string out = testing::internal::GetCapturedStderr();
        EXPECT_EQ(fifo_read(SVGA_FIFO_FENCE), fence) << c.dst;
        if (c.refused) {
            EXPECT_NE(out.find(c.refused), std::string::npos) << out;
        } else {
            EXPECT_EQ(out.find("path=refused"), std::string::npos) << out;
        }
    }
}
} // namespace
#endif
