// The draw path's Direct3D 9 bindings on the real layer (lavapipe), as the
// layer's call log sees them: stream sources at the vertex-buffer ring's
// window, the binding cache skipping repeats, index buffers, stream
// frequencies and the vertex-declaration cache.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "sm3-fixtures.h"
#include "util/perf-stat.h"
#include "vmvga-d3d9-buffer-fixture.h"

namespace
{

class D3D9OpsTest : public D3D9BufferFixture
{
  protected:
    D3D9OpsTest() : D3D9BufferFixture(20) {}
    VMSVGA3DDxvkSurface *buffer(uint32_t length, bool index)
    {
        return D3D9BufferFixture::buffer(length, kDynamic | kWriteOnly, index);
    }
    // The calls of METHOD since the last look, with their arguments.
    static std::vector<std::string> calls(const char *method)
    {
        std::vector<std::string> out;
        for (const auto &c : zuvo_d3d_test::call_log_take()) {
            if (c.method == method) {
                out.push_back(c.arguments);
            }
        }
        return out;
    }
    static std::string stream_args(uint32_t stream, const void *buffer, uint32_t offset,
                                   uint32_t stride)
    {
        char b[160];
        snprintf(b, sizeof(b), "stream=%u buffer=%p offset=%u stride=%u", stream, buffer, offset,
                 stride);
        return b;
    }
};

// The guest's offset lands in the ring's current window; a repeat makes no
// call, a moved window does.
TEST_F(D3D9OpsTest, StreamSourceFollowsTheRingWindow)
{
    VMSVGA3DDxvkSurface *vb = buffer(65536, false);
    std::vector<uint8_t> shadow(65536);
    auto rewrite = [&] {
        ASSERT_TRUE(vmsvga3d_dxvk_surface_defer_buffer_range(vb, 0, 65536));
        ASSERT_TRUE(vmsvga3d_dxvk_renderer_surface_flush_buffer_range_bounded(
            dxvk, vb, shadow.data(), shadow.size(), true, VMSVGA3D_DXVK_BUFFER_FLUSH_DRAW, 0));
        vmsvga3d_dxvk_surface_mark_buffer_drawn_all(vb);
    };
    for (int i = 0; i < 6; i++) {
        rewrite();
    }
    ASSERT_EQ(vb->d3d9_ring_base, 65536u);
    zuvo_d3d_test::call_log_take();
    EXPECT_TRUE(vmsvga3d_dxvk_set_stream_source(dxvk, 0, vb, 12, 32));
    EXPECT_TRUE(vmsvga3d_dxvk_set_stream_source(dxvk, 0, vb, 12, 32));
    rewrite();
    void *resource = vb->d3d9_resource;
    EXPECT_TRUE(vmsvga3d_dxvk_set_stream_source(dxvk, 0, vb, 12, 32));
    EXPECT_EQ(calls("SetStreamSource"),
              (std::vector<std::string>{stream_args(0, resource, 65548, 32),
                                        stream_args(0, resource, 131084, 32)}));
    // An offset that wraps past 32 bits with the ring base, an index
    // buffer, and a buffer no longer resident fail without a call.
    VMSVGA3DDxvkSurface *ib = buffer(4096, true);
    VMSVGA3DDxvkSurface *gone = buffer(4096, false);
    vmsvga3d_dxvk_renderer_surface_evict(gone);
    zuvo_d3d_test::call_log_take();
    EXPECT_FALSE(vmsvga3d_dxvk_set_stream_source(dxvk, 1, vb, 0xFFFFFFF0u, 32));
    EXPECT_FALSE(vmsvga3d_dxvk_set_stream_source(dxvk, 1, ib, 0, 32));
    EXPECT_FALSE(vmsvga3d_dxvk_set_stream_source(dxvk, 1, gone, 0, 32));
    EXPECT_TRUE(calls("SetStreamSource").empty());
    // Null unbinds; streams 32 and up are called every time (the layer
    // refuses them, and nothing is recorded).
    EXPECT_TRUE(vmsvga3d_dxvk_set_stream_source(dxvk, 0, nullptr, 0, 0));
    EXPECT_FALSE(vmsvga3d_dxvk_set_stream_source(dxvk, 40, vb, 0, 32));
    EXPECT_FALSE(vmsvga3d_dxvk_set_stream_source(dxvk, 40, vb, 0, 32));
    EXPECT_EQ(calls("SetStreamSource").size(), 3u);
    EXPECT_FALSE(dxvk->d3d9_bound_stream_source[0]);
}

TEST_F(D3D9OpsTest, IndicesAndFrequencyAreFilteredAndFailuresForgotten)
{
    VMSVGA3DDxvkSurface *ib = buffer(4096, true);
    VMSVGA3DDxvkSurface *vb = buffer(4096, false);
    zuvo_d3d_test::call_log_take();
    EXPECT_TRUE(vmsvga3d_dxvk_set_indices(dxvk, ib));
    EXPECT_TRUE(vmsvga3d_dxvk_set_indices(dxvk, ib));
    EXPECT_FALSE(vmsvga3d_dxvk_set_indices(dxvk, vb));
    EXPECT_TRUE(vmsvga3d_dxvk_set_indices(dxvk, nullptr));
    EXPECT_EQ(calls("SetIndices").size(), 2u);
    // A divider of 0 is refused by the device: the entry is forgotten and
    // the next call is made again.
    EXPECT_TRUE(vmsvga3d_dxvk_set_stream_frequency(dxvk, 1, 1));
    EXPECT_TRUE(vmsvga3d_dxvk_set_stream_frequency(dxvk, 1, 1));
    EXPECT_FALSE(vmsvga3d_dxvk_set_stream_frequency(dxvk, 1, 0));
    EXPECT_TRUE(vmsvga3d_dxvk_set_stream_frequency(dxvk, 1, 1));
    EXPECT_EQ(calls("SetStreamSourceFreq").size(), 3u);
    // A failed index binding is forgotten the same way.
    zuvo_d3d_test::fail_call("IDirect3DDevice9", "SetIndices", 1, E_FAIL);
    EXPECT_FALSE(vmsvga3d_dxvk_set_indices(dxvk, ib));
    EXPECT_TRUE(vmsvga3d_dxvk_set_indices(dxvk, ib));
    EXPECT_EQ(calls("SetIndices").size(), 2u);
}

// Position as FLOAT3 at OFFSET, then the end marker.
std::vector<VMSVGA3DD3D9VertexElement> position(uint16_t offset)
{
    return {{0, offset, 2, 0, 0, 0}, {0xFF, 0, 17, 0, 0, 0}};
}

TEST_F(D3D9OpsTest, DeclarationCacheMakesEachListOnce)
{
    auto a = position(0), b = position(4);
    void *da = vmsvga3d_dxvk_vertex_declaration_get_cached(dxvk, a.data());
    void *db = vmsvga3d_dxvk_vertex_declaration_get_cached(dxvk, b.data());
    ASSERT_NE(da, nullptr);
    ASSERT_NE(db, nullptr);
    EXPECT_NE(da, db);
    EXPECT_EQ(vmsvga3d_dxvk_vertex_declaration_get_cached(dxvk, a.data()), da);
    EXPECT_EQ(vmsvga3d_dxvk_vertex_declaration_get_cached(dxvk, a.data()), da);
    EXPECT_EQ(vmsvga3d_dxvk_vertex_declaration_get_cached(dxvk, b.data()), db);
    EXPECT_EQ(calls("CreateVertexDeclaration").size(), 2u);
    // Bytes past the end marker are not part of the key.
    std::vector<VMSVGA3DD3D9VertexElement> tail = a;
    tail.push_back({3, 3, 3, 3, 3, 3});
    EXPECT_EQ(vmsvga3d_dxvk_vertex_declaration_get_cached(dxvk, tail.data()), da);
    // No end marker within 33 elements: nothing made.
    std::vector<VMSVGA3DD3D9VertexElement> endless(40, {0, 0, 2, 0, 0, 0});
    EXPECT_EQ(vmsvga3d_dxvk_vertex_declaration_get_cached(dxvk, endless.data()), nullptr);
    EXPECT_TRUE(calls("CreateVertexDeclaration").empty());
    // Binding twice makes one call.
    EXPECT_TRUE(vmsvga3d_dxvk_vertex_declaration_bind(dxvk, da));
    EXPECT_TRUE(vmsvga3d_dxvk_vertex_declaration_bind(dxvk, da));
    EXPECT_TRUE(vmsvga3d_dxvk_vertex_declaration_bind(dxvk, db));
    EXPECT_EQ(calls("SetVertexDeclaration").size(), 2u);
    // Past 256 declarations the cache starts again, and the binding cache
    // forgets the declaration it held.
    for (uint16_t i = 2; i < 256; i++) {
        ASSERT_NE(vmsvga3d_dxvk_vertex_declaration_get_cached(dxvk, position(4 * i).data()),
                  nullptr);
    }
    EXPECT_EQ(vmsvga3d_dxvk_vertex_declaration_cache_size(dxvk), 256u);
    ASSERT_NE(vmsvga3d_dxvk_vertex_declaration_get_cached(dxvk, position(2000).data()), nullptr);
    EXPECT_EQ(vmsvga3d_dxvk_vertex_declaration_cache_size(dxvk), 1u);
    EXPECT_FALSE(dxvk->d3d9_bound_vertex_declaration_valid);
    calls("");
    void *again = vmsvga3d_dxvk_vertex_declaration_get_cached(dxvk, a.data());
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(calls("CreateVertexDeclaration").size(), 1u);
    EXPECT_TRUE(vmsvga3d_dxvk_vertex_declaration_bind(dxvk, again));
    EXPECT_EQ(calls("SetVertexDeclaration").size(), 1u);
}

// The legacy present: a guest render target copied into the present
// target of the present's size and read back row by row; the present
// target and its twin are kept while the size and format stay.
TEST_F(D3D9OpsTest, LegacyPresentCopiesAndReadsBackThePicture)
{
    constexpr uint32_t W = 16, H = 8, ARGB = 21;
    VMSVGA3DDxvkSurface *rt = vmsvga3d_dxvk_renderer_surface_create(dxvk, 60);
    hosts.push_back(rt);
    VMSVGA3DD3D9ResourcePlan plan = {};
    plan.use = VMSVGA3D_D3D9_RESOURCE_USE_COLOR_TARGET;
    plan.primary.valid = true;
    plan.primary.resource_type = 1;
    plan.primary.width = W;
    plan.primary.height = H;
    plan.primary.depth = 1;
    plan.primary.levels = 1;
    plan.primary.usage = 1;
    plan.primary.format = ARGB;
    ASSERT_TRUE(vmsvga3d_dxvk_surface_materialize(dxvk, rt, &plan));
    std::vector<uint8_t> picture(W * 4 * H);
    for (size_t i = 0; i < picture.size(); i++) {
        picture[i] = uint8_t(i * 29 + 11);
    }
    ASSERT_TRUE(
        vmsvga3d_dxvk_surface_upload_level(dxvk, rt, 0, picture.data(), W * 4, H, 1, W * 4 * H));
    const VMSVGA3DD3D9Rect whole = {0, 0, int32_t(W), int32_t(H)};
    zuvo_d3d_test::call_log_take();
    ASSERT_TRUE(vmsvga3d_dxvk_d3d9_legacy_present_copy(dxvk, rt, 0, W, H, ARGB, &whole, &whole));
    std::vector<uint8_t> out(W * 4 * H);
    ASSERT_TRUE(vmsvga3d_dxvk_d3d9_legacy_present_readback(dxvk, out.data(), W * 4, H));
    EXPECT_EQ(out, picture);
    // The top-left quarter into the bottom-right one, on the kept target.
    const VMSVGA3DD3D9Rect quarter = {0, 0, int32_t(W / 2), int32_t(H / 2)};
    const VMSVGA3DD3D9Rect corner = {int32_t(W / 2), int32_t(H / 2), int32_t(W), int32_t(H)};
    ASSERT_TRUE(vmsvga3d_dxvk_renderer_d3d9_legacy_present_copy(dxvk, rt, 0, W, H, ARGB, &quarter,
                                                                &corner));
    ASSERT_TRUE(vmsvga3d_dxvk_renderer_d3d9_legacy_present_readback(dxvk, out.data(), W * 4, H));
    std::vector<uint8_t> expected = picture;
    for (uint32_t y = 0; y < H / 2; y++) {
        memcpy(&expected[(y + H / 2) * W * 4 + W * 2], &picture[y * W * 4], W * 2);
    }
    EXPECT_EQ(out, expected);
    EXPECT_EQ(calls("CreateRenderTarget").size(), 1u);
    // Refused without a device call: rows other than the present height,
    // a source of another format, empty sizes, a missing rectangle.
    EXPECT_FALSE(
        vmsvga3d_dxvk_renderer_d3d9_legacy_present_readback(dxvk, out.data(), W * 4, H - 1));
    EXPECT_FALSE(
        vmsvga3d_dxvk_renderer_d3d9_legacy_present_copy(dxvk, rt, 0, W, H, 22, &whole, &whole));
    EXPECT_FALSE(
        vmsvga3d_dxvk_renderer_d3d9_legacy_present_copy(dxvk, rt, 0, 0, H, ARGB, &whole, &whole));
    EXPECT_FALSE(
        vmsvga3d_dxvk_renderer_d3d9_legacy_present_copy(dxvk, rt, 0, W, H, ARGB, nullptr, &whole));
    EXPECT_TRUE(zuvo_d3d_test::call_log_take().empty());
    // Rectangles past either surface, or with negative or inverted
    // edges, are refused by the device; nothing is written.
    const VMSVGA3DD3D9Rect past = {0, 0, int32_t(W) + 1, int32_t(H)};
    const VMSVGA3DD3D9Rect negative = {-1, 0, 4, 4};
    const VMSVGA3DD3D9Rect inverted = {4, 4, 2, 2};
    for (const VMSVGA3DD3D9Rect *bad : {&past, &negative, &inverted}) {
        EXPECT_FALSE(
            vmsvga3d_dxvk_renderer_d3d9_legacy_present_copy(dxvk, rt, 0, W, H, ARGB, bad, &whole));
        EXPECT_FALSE(
            vmsvga3d_dxvk_renderer_d3d9_legacy_present_copy(dxvk, rt, 0, W, H, ARGB, &whole, bad));
    }
    ASSERT_TRUE(vmsvga3d_dxvk_renderer_d3d9_legacy_present_readback(dxvk, out.data(), W * 4, H));
    EXPECT_EQ(out, expected);
    // Row bytes wider than the twin's pitch: locked, unlocked, refused.
    EXPECT_FALSE(vmsvga3d_dxvk_renderer_d3d9_legacy_present_readback(dxvk, out.data(), W * 8, H));
    // A new size makes a new target and twin.
    ASSERT_TRUE(vmsvga3d_dxvk_renderer_d3d9_legacy_present_copy(dxvk, rt, 0, W / 2, H, ARGB,
                                                                &quarter, &quarter));
    std::vector<uint8_t> half(W * 2 * H);
    ASSERT_TRUE(vmsvga3d_dxvk_renderer_d3d9_legacy_present_readback(dxvk, half.data(), W * 2, H));
    EXPECT_EQ(dxvk->d3d9_legacy_present_width, W / 2);
    auto log = zuvo_d3d_test::call_log_take();
    unsigned targets = 0, twins = 0;
    for (const auto &c : log) {
        targets += c.method == "CreateRenderTarget";
        twins += c.method == "CreateOffscreenPlainSurface";
    }
    EXPECT_EQ(targets, 1u);
    EXPECT_EQ(twins, 1u);
    // A failed creation leaves no target behind.
    zuvo_d3d_test::fail_call("IDirect3DDevice9", "CreateRenderTarget", 1, E_OUTOFMEMORY);
    EXPECT_FALSE(
        vmsvga3d_dxvk_renderer_d3d9_legacy_present_copy(dxvk, rt, 0, W, H, ARGB, &whole, &whole));
    EXPECT_EQ(dxvk->d3d9_legacy_present_render_target, nullptr);
    EXPECT_EQ(dxvk->d3d9_legacy_present_width, 0u);
    EXPECT_FALSE(vmsvga3d_dxvk_renderer_d3d9_legacy_present_readback(dxvk, out.data(), W * 4, H));
    // A purge of guest objects drops both.
    ASSERT_TRUE(
        vmsvga3d_dxvk_renderer_d3d9_legacy_present_copy(dxvk, rt, 0, W, H, ARGB, &whole, &whole));
    ASSERT_TRUE(vmsvga3d_dxvk_renderer_d3d9_legacy_present_readback(dxvk, out.data(), W * 4, H));
    vmsvga3d_dxvk_renderer_reset_guest_objects(dxvk, false);
    EXPECT_EQ(dxvk->d3d9_legacy_present_render_target, nullptr);
    EXPECT_EQ(dxvk->d3d9_legacy_present_staging, nullptr);
}

VMSVGA3DD3D9CreateDesc surface_desc(uint32_t type, uint32_t usage, uint32_t format, uint32_t pool)
{
    VMSVGA3DD3D9CreateDesc d = {};
    d.valid = true;
    d.resource_type = type;
    d.width = 16;
    d.height = 8;
    d.depth = 1;
    d.levels = 1;
    d.usage = usage;
    d.format = format;
    d.pool = pool;
    return d;
}

// The depth-stencil binding is filtered like the render targets; textures
// bind only texture resources; a failed render state prints its line while
// diagnostics are captured.
TEST_F(D3D9OpsTest, DepthStencilTextureAndRenderStateWrappers)
{
    VMSVGA3DDxvkSurface *depth = vmsvga3d_dxvk_renderer_surface_create(dxvk, 61);
    VMSVGA3DDxvkSurface *tex = vmsvga3d_dxvk_renderer_surface_create(dxvk, 62);
    hosts.push_back(depth);
    hosts.push_back(tex);
    VMSVGA3DD3D9ResourcePlan plan = {};
    plan.use = VMSVGA3D_D3D9_RESOURCE_USE_DEPTH_TARGET;
    plan.primary = surface_desc(1, 2, 75, 0);
    ASSERT_TRUE(vmsvga3d_dxvk_surface_materialize(dxvk, depth, &plan));
    plan = {};
    plan.use = VMSVGA3D_D3D9_RESOURCE_USE_TEXTURE;
    plan.primary = surface_desc(3, 0, 21, 0);
    plan.bounce = surface_desc(3, 0, 21, 2);
    plan.has_bounce = true;
    ASSERT_TRUE(vmsvga3d_dxvk_surface_materialize(dxvk, tex, &plan));
    VMSVGA3DDxvkSurface *vb = buffer(256, false);
    calls("");
    EXPECT_TRUE(vmsvga3d_dxvk_set_depth_stencil(dxvk, depth, 0));
    EXPECT_TRUE(vmsvga3d_dxvk_set_depth_stencil(dxvk, depth, 0));
    EXPECT_TRUE(vmsvga3d_dxvk_set_depth_stencil(dxvk, nullptr, 0));
    EXPECT_TRUE(vmsvga3d_dxvk_set_depth_stencil(dxvk, nullptr, 0));
    EXPECT_EQ(calls("SetDepthStencilSurface").size(), 2u);
    // A failed binding is not remembered: the same binding calls again.
    zuvo_d3d_test::fail_call("IDirect3DDevice9", "SetDepthStencilSurface", 1, E_FAIL);
    EXPECT_FALSE(vmsvga3d_dxvk_set_depth_stencil(dxvk, depth, 0));
    EXPECT_FALSE(dxvk->d3d9_bound_depth_stencil_valid);
    EXPECT_TRUE(vmsvga3d_dxvk_set_depth_stencil(dxvk, depth, 0));
    EXPECT_EQ(calls("SetDepthStencilSurface").size(), 2u);
    // A level the surface does not have forgets the entry without a call.
    EXPECT_FALSE(vmsvga3d_dxvk_set_depth_stencil(dxvk, depth, 1));
    EXPECT_FALSE(dxvk->d3d9_bound_depth_stencil_valid);
    EXPECT_TRUE(calls("SetDepthStencilSurface").empty());
    // Destroying the surface leaves no entry pointing at it.
    EXPECT_TRUE(vmsvga3d_dxvk_set_depth_stencil(dxvk, depth, 0));
    vmsvga3d_dxvk_renderer_surface_evict(depth);
    EXPECT_NE(dxvk->d3d9_bound_depth_stencil, depth);

    EXPECT_TRUE(vmsvga3d_dxvk_set_texture(dxvk, 0, tex));
    EXPECT_TRUE(vmsvga3d_dxvk_set_texture(dxvk, 0, nullptr));
    EXPECT_FALSE(vmsvga3d_dxvk_set_texture(dxvk, 0, vb));
    EXPECT_FALSE(vmsvga3d_dxvk_set_texture(dxvk, 0, depth)) << "evicted";
    EXPECT_EQ(calls("SetTexture").size(), 2u);

    const uint32_t kZEnable = 7, kBad = 0xFFFF;
    EXPECT_TRUE(vmsvga3d_dxvk_set_render_state(dxvk, kZEnable, 1));
    zuvo_d3d_test::fail_call("IDirect3DDevice9", "SetRenderState", 1, E_FAIL);
    testing::internal::CaptureStderr();
    vmvga_trace_debug_capture_devices.store(1);
    EXPECT_FALSE(vmsvga3d_dxvk_set_render_state(dxvk, kBad, 0x80000000u));
    EXPECT_FALSE(vmsvga3d_dxvk_set_render_state(nullptr, kBad, 2));
    vmsvga_trace_flush();
    vmvga_trace_debug_capture_devices.store(0);
    EXPECT_FALSE(vmsvga3d_dxvk_set_render_state(nullptr, kBad, 3));
    vmsvga_trace_flush();
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("VMVGA-D3D9-SETRENDERSTATE fail stage=call state=65535 value=0x80000000 "
                       "hr=0x80004005"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("VMVGA-D3D9-SETRENDERSTATE fail stage=method state=65535 value=0x00000002"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("value=0x00000003"), std::string::npos) << "not captured: no line";
}

// Shaders made from the hand-assembled programs: each stage's creation is
// timed (failed ones too), the answer is kept, and a stage other than
// vertex or pixel makes no call.
TEST_F(D3D9OpsTest, ShadersAreMadeBoundAndReleased)
{
    const sm3_asm::Tokens *vs = nullptr, *ps = nullptr;
    for (const auto &f : sm3_hand_fixtures()) {
        if (f.name == "vs_2_0 loop call") {
            vs = &f.tokens;
        } else if (f.name == "ps_2_0 texture") {
            ps = &f.tokens;
        }
    }
    ASSERT_TRUE(vs && ps);
    zuvo_perf_stats_start();
    uint64_t timed = zuvo_perf_stats_get_count(ZUVO_PERF_DXVK_SHADER_CREATE);
    uint32_t hr = 7;
    void *v = vmsvga3d_dxvk_shader_create_with_hr(dxvk, 1, vs->data(), &hr);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(hr, 0u);
    void *p = vmsvga3d_dxvk_shader_create(dxvk, 2, ps->data());
    ASSERT_NE(p, nullptr);
    // A pixel program as a vertex shader is refused by the device.
    EXPECT_EQ(vmsvga3d_dxvk_shader_create_with_hr(dxvk, 1, ps->data(), &hr), nullptr);
    EXPECT_LT(int32_t(hr), 0);
    EXPECT_NE(hr, UINT32_MAX);
    EXPECT_EQ(zuvo_perf_stats_get_count(ZUVO_PERF_DXVK_SHADER_CREATE) - timed, 3u);
    calls("");
    EXPECT_EQ(vmsvga3d_dxvk_shader_create_with_hr(dxvk, 3, vs->data(), &hr), nullptr);
    EXPECT_EQ(hr, UINT32_MAX);
    EXPECT_EQ(vmsvga3d_dxvk_shader_create_with_hr(dxvk, 1, nullptr, &hr), nullptr);
    EXPECT_EQ(vmsvga3d_dxvk_shader_create_with_hr(nullptr, 1, vs->data(), &hr), nullptr);
    EXPECT_TRUE(zuvo_d3d_test::call_log_take().empty());
    zuvo_perf_stats_stop();
    EXPECT_TRUE(vmsvga3d_dxvk_shader_bind(dxvk, 1, v));
    EXPECT_TRUE(vmsvga3d_dxvk_shader_bind(dxvk, 2, p));
    EXPECT_FALSE(vmsvga3d_dxvk_shader_bind(dxvk, 3, p));
    EXPECT_TRUE(vmsvga3d_dxvk_shader_bind(dxvk, 1, nullptr));
    EXPECT_TRUE(vmsvga3d_dxvk_shader_bind(dxvk, 2, nullptr));
    unsigned binds = 0;
    for (const auto &c : zuvo_d3d_test::call_log_take()) {
        binds += c.method == "SetVertexShader" || c.method == "SetPixelShader";
    }
    EXPECT_EQ(binds, 4u) << "stage 3 makes no call";
    vmsvga3d_dxvk_shader_destroy(v);
    vmsvga3d_dxvk_shader_destroy(p);
    vmsvga3d_dxvk_shader_destroy(nullptr);
}

// Each fixed-function and sampler wrapper is one call of its method; a
// missing argument or a renderer that is not ready makes none.
TEST_F(D3D9OpsTest, StateWrappersMakeOneCallEach)
{
    const VMSVGA3DD3D9Viewport vp = {0, 0, 16, 8, 0.0f, 1.0f};
    const VMSVGA3DD3D9Rect rect = {0, 0, 16, 8};
    const float matrix[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    const float plane[4] = {0, 1, 0, 0};
    VMSVGA3DD3D9Material material = {};
    material.diffuse[3] = 1;
    VMSVGA3DD3D9Light light = {};
    light.type = 3; // directional
    light.direction[2] = 1;
    light.range = 10;
    struct Case {
        const char *method;
        std::function<bool(VMSVGA3DDxvk *, bool)> call;
    };
    const std::vector<Case> cases = {
        {"SetViewport",
         [&](VMSVGA3DDxvk *d, bool args) {
             return vmsvga3d_dxvk_set_viewport(d, args ? &vp : nullptr);
         }},
        {"SetScissorRect",
         [&](VMSVGA3DDxvk *d, bool args) {
             return vmsvga3d_dxvk_set_scissor(d, args ? &rect : nullptr);
         }},
        {"SetTransform",
         [&](VMSVGA3DDxvk *d, bool args) {
             return vmsvga3d_dxvk_set_transform(d, 256, args ? matrix : nullptr);
         }},
        {"SetMaterial",
         [&](VMSVGA3DDxvk *d, bool args) {
             return vmsvga3d_dxvk_set_material(d, args ? &material : nullptr);
         }},
        {"SetLight",
         [&](VMSVGA3DDxvk *d, bool args) {
             return vmsvga3d_dxvk_set_light(d, 0, args ? &light : nullptr);
         }},
        {"SetClipPlane",
         [&](VMSVGA3DDxvk *d, bool args) {
             return vmsvga3d_dxvk_set_clip_plane(d, 0, args ? plane : nullptr);
         }},
        {"LightEnable", [&](VMSVGA3DDxvk *d,
                            bool args) { return args && vmsvga3d_dxvk_light_enable(d, 0, true); }},
        {"SetTextureStageState",
         [&](VMSVGA3DDxvk *d, bool args) {
             return args && vmsvga3d_dxvk_set_texture_stage_state(d, 0, 1, 2);
         }},
        {"SetSamplerState",
         [&](VMSVGA3DDxvk *d, bool args) {
             return args && vmsvga3d_dxvk_set_sampler_state(d, 0, 5, 2);
         }},
    };
    calls("");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.method);
        EXPECT_TRUE(c.call(dxvk, true));
        EXPECT_EQ(calls(c.method).size(), 1u);
        EXPECT_FALSE(c.call(dxvk, false));
        EXPECT_FALSE(c.call(nullptr, true));
        EXPECT_TRUE(zuvo_d3d_test::call_log_take().empty());
    }
}

} // namespace
