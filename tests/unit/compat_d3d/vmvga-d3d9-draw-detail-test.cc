// The legacy draw's detailed lines and its performance counters, through
// the FIFO on the real layer (lavapipe): one DRAW_PRIMITIVES with a
// non-indexed and an indexed range prints every step in order with its
// values, the geometry of each range decoded from the shadow vertices;
// without the adapter's detail logging the same draw prints none of them;
// the counters count one draw and its parts. A vertex buffer only
// Direct3D 11 holds is handed back through its shadow and drawn from.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "compat/d3d/test-hooks.h"
#include "hw/display/svga3d/legacy/legacy.h"
#include "hw/display/vmware_vga_dxvk.h"
#include "hw/display/vmware_vga_dxvk_runtime.h"
#include "util/perf-stat.h"
#include "vmvga-fifo-adapter.h"

namespace
{

constexpr uint32_t kHintIndexBuffer = 0x8, kHintVertexBuffer = 0x10, kHintRenderTarget = 0x40;
constexpr uint32_t kRt = 1, kVb = 2, kIb = 3;
constexpr uint32_t kDeclFloat2 = 1, kDeclFloat4 = 3, kUsageTexcoord = 5, kUsagePositionT = 9;
constexpr uint32_t kTriangleList = 1, kD3DTriangleList = 4;
constexpr uint32_t kStride = 24, kVbBytes = 4096;

struct Vertex {
    float x, y, z, rhw, u, v;
};
// Two screen triangles: vertices 0 to 2 drawn in order, 3 to 5 through
// the indices 5, 3, 4.
const Vertex kVertices[6] = {
    {1, 2, 0.5f, 1, 0.25f, 0.75f}, {13, 3, 0.25f, 1, 1, 0},    {4, 14, 0.75f, 1, 0.5f, 0.5f},
    {2, 2, 0.125f, 1, 0, 0},       {6, 2, 0.375f, 1, 0.5f, 0}, {2, 6, 0.25f, 1, 0, 1},
};
const uint16_t kIndices[3] = {5, 3, 4};

template <class T> void append(std::vector<uint32_t> &w, const T &v)
{
    static_assert(sizeof(T) % 4 == 0);
    size_t at = w.size();
    w.resize(at + sizeof(T) / 4);
    memcpy(&w[at], &v, sizeof(T));
}

class D3D9DrawDetailTest : public FifoRendererTest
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
        define_surface(kVb, SVGA3D_BUFFER, kHintVertexBuffer, kVbBytes, 1);
        define_surface(kIb, SVGA3D_BUFFER, kHintIndexBuffer, 64, 1);
        memcpy(surface(kVb)->mips[0].data, kVertices, sizeof(kVertices));
        memcpy(surface(kIb)->mips[0].data, kIndices, sizeof(kIndices));
        a.run(SVGA_3D_CMD_SETRENDERTARGET, {0, SVGA3D_RT_COLOR0, kRt, 0, 0});
        a.run(SVGA_3D_CMD_SETVIEWPORT, {0, 1, 2, 14, 12});
        decls = {{kDeclFloat4, 0, kUsagePositionT, 0, kVb, 0, kStride, 0, 0},
                 {kDeclFloat2, 0, kUsageTexcoord, 0, kVb, 16, kStride, 0, 0}};
        ranges = {{kTriangleList, 1, SVGA3D_INVALID_ID, 0, 0, 0, 0},
                  {kTriangleList, 1, kIb, 0, 2, 2, 0}};
        divisors = {1, 1};
    }
    unsigned long long serial(uint32_t sid)
    {
        return surface(sid)->dxvk_surface ? surface(sid)->dxvk_surface->serial : 0;
    }
    // DRAW_PRIMITIVES of the fixture's declarations, ranges and divisors
    // through the FIFO; the draw's own lines, in order.
    std::vector<std::string> draw()
    {
        std::vector<uint32_t> w = {0, uint32_t(decls.size()), uint32_t(ranges.size())};
        for (const SVGA3dVertexDecl &d : decls) {
            append(w, d);
        }
        for (const SVGA3dPrimitiveRange &r : ranges) {
            append(w, r);
        }
        w.insert(w.end(), divisors.begin(), divisors.end());
        printed = a.run(SVGA_3D_CMD_DRAW_PRIMITIVES, w);
        std::vector<std::string> lines;
        size_t at = 0;
        while (at < printed.size()) {
            size_t end = printed.find('\n', at);
            std::string line = printed.substr(at, end - at);
            if (line.rfind("VMVGA-D3D9-DRAW ", 0) == 0 ||
                line.rfind("VMVGA-D3D9-GEOMETRY ", 0) == 0) {
                lines.push_back(line);
            }
            at = end == std::string::npos ? printed.size() : end + 1;
        }
        return lines;
    }
    // The triangles' pixels reached the target: the draw was carried out.
    uint32_t pixel(uint32_t x, uint32_t y)
    {
        VMSVGA3DSurface *rt = surface(kRt);
        EXPECT_TRUE(vmsvga3d_surface_readback_to_shadow(a.s, rt, &rt->mips[0], 0));
        uint32_t v;
        memcpy(&v, rt->mips[0].data + uint64_t(rt->mips[0].pitch) * y + 4 * x, 4);
        return v;
    }

    std::vector<SVGA3dVertexDecl> decls;
    std::vector<SVGA3dPrimitiveRange> ranges;
    std::vector<uint32_t> divisors;
    std::string printed;
};

std::string joined(const std::vector<std::string> &lines)
{
    std::string all;
    for (const std::string &l : lines) {
        all += l + "\n";
    }
    return all;
}

// Every step of a draw in order, with the values the fixture set up: the
// geometry boxes are those of the two triangles (the indexed range's
// through its indices), each host copy named by its serial.
TEST_F(D3D9DrawDetailTest, DetailLinesFollowTheDrawInOrder)
{
    a.s->debug_log = a.s->debug_detail = true;
    a.s->trace_activity_seq = 77;
    std::vector<std::string> lines = draw();
    ASSERT_TRUE(surface(kVb)->dxvk_surface && surface(kIb)->dxvk_surface);
    std::string vb = std::to_string(serial(kVb)), ib = std::to_string(serial(kIb));
    ASSERT_NE(vb, "0");
    ASSERT_NE(ib, "0");
    ASSERT_NE(vb, ib);
    const std::string seq = "77";
    const std::vector<std::string> expected = {
        "VMVGA-D3D9-DRAW begin cid=0 decls=2 ranges=2 divisors=2 rt0=1:0:0 "
        "depth=4294967295:0:0 viewport=1,2/14x12 viewport_valid=1 scissor=0,0/0x0 "
        "scissor_valid=0 vs=4294967295 ps=4294967295",
        "VMVGA-D3D9-DRAW decl[0] sid=2 offset=0 stride=24 type=3 method=0 usage=9 usage_index=0 "
        "first=0 last=0",
        "VMVGA-D3D9-DRAW decl[1] sid=2 offset=16 stride=24 type=1 method=0 usage=5 usage_index=0 "
        "first=0 last=0",
        "VMVGA-D3D9-DRAW range[0] prim=1 count=1 index_sid=4294967295 index_offset=0 "
        "index_stride=0 index_width=0 index_bias=0",
        "VMVGA-D3D9-DRAW range[1] prim=1 count=1 index_sid=3 index_offset=0 index_stride=2 "
        "index_width=2 index_bias=0",
        "VMVGA-D3D9-DRAW divisor[0] value=0x00000001 count=1 indexed=0 instance=0",
        "VMVGA-D3D9-DRAW divisor[1] value=0x00000001 count=1 indexed=0 instance=0",
        "VMVGA-D3D9-DRAW layout streams=1",
        "VMVGA-D3D9-DRAW element[0] stream=0 offset=0 type=3 method=0 usage=9 usage_index=0",
        "VMVGA-D3D9-DRAW element[1] stream=0 offset=16 type=1 method=0 usage=5 usage_index=0",
        "VMVGA-D3D9-DRAW stream[0] sid=2 offset=0 stride=24 frequency=0x00000001 first_decl=0 "
        "decls=2",
        "VMVGA-D3D9-DRAW stream-bind[0] sid=2 surface=#" + vb +
            " offset=0 stride=24 frequency=0x00000001 element_end=24 exact=1 bounded=0 "
            "needed_end=4294967295",
        "VMVGA-D3D9-DRAW batch streams=1 begin_scene=1 end_scene=1 vertex_buffer_bytes=4096",
        "VMVGA-D3D9-GEOMETRY seq=" + seq +
            " cid=0 range=0 target=1:0:0 viewport=1,2/14x12 prim=4 count=1 indexed=0 "
            "start_vertex=0 min_vertex=0 vertex_count=3 index_sid=4294967295 index_offset=0 "
            "index_width=0 streams=1 position_bounds=x=1..13,y=2..14,z=0.25..0.75 "
            "uv_bounds=u=0.25..1,v=0..0.75 position_refs=3 uv_refs=3 bounds_ok=1 "
            "bounds_reason=ok",
        "VMVGA-D3D9-DRAW plan[0] action=nonindexed prim=4 count=1 start_vertex=0 "
        "unbind_indices=1 index_format=0 base_vertex=0 min_vertex=0 num_vertices=0 "
        "start_index=0 cached=1",
        "VMVGA-D3D9-DRAW issued[0] nonindexed prim=4 start_vertex=0 count=1",
        "VMVGA-D3D9-GEOMETRY seq=" + seq +
            " cid=0 range=1 target=1:0:0 viewport=1,2/14x12 prim=4 count=1 indexed=1 "
            "start_vertex=0 min_vertex=0 vertex_count=170 index_sid=3 index_offset=0 "
            "index_width=2 streams=1 position_bounds=x=2..6,y=2..6,z=0.125..0.375 "
            "uv_bounds=u=0..0.5,v=0..1 position_refs=3 uv_refs=3 bounds_ok=1 bounds_reason=ok",
        "VMVGA-D3D9-DRAW plan[1] action=indexed prim=4 count=1 start_vertex=0 unbind_indices=0 "
        "index_format=101 base_vertex=0 min_vertex=0 num_vertices=170 start_index=0 cached=1",
        "VMVGA-D3D9-DRAW index-bind[1] sid=3 surface=#" + ib +
            " width=2 format=101 start_index=0 indices=3 marked=range",
        "VMVGA-D3D9-DRAW issued[1] indexed prim=4 base_vertex=0 min_vertex=0 num_vertices=170 "
        "start_index=0 count=1",
        "VMVGA-D3D9-DRAW result=OK cid=0 ranges=2 streams=1 rt0=1:0:0 depth=4294967295:0:0 "
        "vs=4294967295 ps=4294967295",
    };
    EXPECT_EQ(joined(lines), joined(expected)) << printed;
    EXPECT_NE(pixel(5, 6), 0u);
}

// A range whose declarations hold no position has no position box (the
// line comes before the layer refuses to draw fixed-function vertices
// without one), and a range the decoder cannot follow (an index within the
// buffer but past the six vertices the guest's hint names) no box at all,
// though it is drawn.
TEST_F(D3D9DrawDetailTest, GeometryWithoutAPositionOrPastTheVertices)
{
    a.s->debug_log = a.s->debug_detail = true;
    struct Case {
        const char *name;
        bool position;
        uint16_t index;
        const char *bounds, *last;
    };
    for (const Case &c : {
             Case{"no position element", false, 5,
                  "position_bounds=unavailable uv_bounds=u=0..0.5,v=0..1 position_refs=0 "
                  "uv_refs=3 bounds_ok=1 bounds_reason=ok",
                  "VMVGA-D3D9-DRAW cleanup cid=0 forced-end-scene"},
             Case{"an index past the vertices", true, 100,
                  "position_bounds=unavailable uv_bounds=unavailable position_refs=0 "
                  "uv_refs=0 bounds_ok=0 bounds_reason=index-outside-draw-vertex-range",
                  "VMVGA-D3D9-DRAW result=OK cid=0 ranges=1 streams=1 rt0=1:0:0 "
                  "depth=4294967295:0:0 vs=4294967295 ps=4294967295"},
         }) {
        SCOPED_TRACE(c.name);
        decls = {{kDeclFloat2, 0, kUsageTexcoord, 0, kVb, 16, kStride, 0, 0}};
        if (c.position) {
            decls.insert(decls.begin(),
                         {kDeclFloat4, 0, kUsagePositionT, 0, kVb, 0, kStride, 0, 6});
        }
        ranges = {{kTriangleList, 1, kIb, 0, 2, 2, 0}};
        divisors.clear();
        const uint16_t indices[3] = {c.index, 3, 4};
        memcpy(surface(kIb)->mips[0].data, indices, sizeof(indices));
        vmsvga3d_dxvk_sync_surface_from_cpu(a.s, surface(kIb));
        std::vector<std::string> lines = draw();
        std::string geometry;
        for (const std::string &l : lines) {
            if (l.rfind("VMVGA-D3D9-GEOMETRY ", 0) == 0) {
                geometry = l;
            }
        }
        EXPECT_NE(geometry.find(" indexed=1 "), std::string::npos) << printed;
        EXPECT_EQ(geometry.substr(geometry.find("position_bounds=")), c.bounds) << printed;
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), c.last) << printed;
    }
}

// A vertex buffer whose contents only Direct3D 11 holds comes back
// through its shadow and is drawn from on Direct3D 9.
TEST_F(D3D9DrawDetailTest, VertexBufferHeldByDirect3D11IsDrawnFrom)
{
    if (!vmsvga3d_dxvk_d3d11_ready(a.s->dxvk)) {
        GTEST_SKIP() << "no Direct3D 11 device";
    }
    VMSVGA3DSurface *vb = surface(kVb);
    std::vector<uint8_t> held(kVbBytes);
    memcpy(held.data(), kVertices, sizeof(kVertices));
    memset(vb->mips[0].data, 0, kVbBytes); // the shadow is stale
    VMSVGA3DD3D10CreateDesc desc = {};
    desc.valid = true;
    desc.resource_dimension = 1; // buffer
    desc.byte_width = kVbBytes;
    desc.bind_flags = 0x1; // vertex buffer
    desc.initial_subresource_count = 1;
    VMSVGA3DDxvkSubresourceData init = {held.data(), kVbBytes, 0};
    ASSERT_TRUE(
        vmsvga3d_dxvk_d3d11_surface_materialize(a.s->dxvk, vb->dxvk_surface, &desc, &init, 1));
    ASSERT_TRUE(vb->dxvk_surface->d3d11_resident);
    a.s->debug_log = a.s->debug_detail = true;
    std::vector<std::string> lines = draw();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().rfind("VMVGA-D3D9-DRAW result=OK ", 0), 0u) << printed;
    EXPECT_FALSE(vb->dxvk_surface->d3d11_resident);
    EXPECT_TRUE(vb->dxvk_surface->d3d9_resident);
    EXPECT_EQ(memcmp(vb->mips[0].data, kVertices, sizeof(kVertices)), 0);
    EXPECT_NE(pixel(5, 6), 0u);
}

// The lines need both of the adapter's switches: with either off the draw
// prints none of them (the same draw completes, and fails only with its
// failure line).
TEST_F(D3D9DrawDetailTest, NoDetailLinesUnlessAskedFor)
{
    struct Case {
        bool log, detail;
    };
    for (const Case &c : {Case{false, false}, Case{true, false}, Case{false, true}}) {
        SCOPED_TRACE(std::to_string(c.log) + std::to_string(c.detail));
        a.s->debug_log = c.log;
        a.s->debug_detail = c.detail;
        EXPECT_EQ(draw(), std::vector<std::string>{}) << printed;
        EXPECT_EQ(printed.find("VMVGA-D3D9-GEOMETRY"), std::string::npos) << printed;
        EXPECT_EQ(printed.find(" fail "), std::string::npos) << printed;
    }
    zuvo_d3d_test::fail_call("IDirect3DDevice9", "DrawIndexedPrimitive", 1, D3DERR_INVALIDCALL);
    EXPECT_EQ(draw(), (std::vector<std::string>{
                          "VMVGA-D3D9-DRAW fail cid=0 range=1 stage=draw-indexed-primitive",
                          "VMVGA-D3D9-DRAW cleanup cid=0 forced-end-scene"}))
        << printed;
}

// One completed draw counts once in the whole and in each of its steps,
// each issued range once with its primitives as work; the end of a failed
// draw counts its forced end of scene, its state reset and its lines.
TEST_F(D3D9DrawDetailTest, CountersCountOneDraw)
{
    struct Case {
        const char *name;
        bool fail;
        uint64_t resource, submit, end_scene, reset_state, trace;
    };
    const ZuvoPerfStat counted[] = {
        ZUVO_PERF_VMVGA_D3D9_DRAW_TOTAL,      ZUVO_PERF_VMVGA_D3D9_DRAW_LAYOUT,
        ZUVO_PERF_VMVGA_D3D9_DRAW_STATE,      ZUVO_PERF_VMVGA_D3D9_DRAW_TAIL_TOTAL,
        ZUVO_PERF_VMVGA_D3D9_DRAW_TAIL_STATE,
    };
    for (const Case &c : {Case{"completed", false, 2, 2, 0, 0, 0},
                          Case{"second range fails", true, 2, 2, 1, 1, 1}}) {
        SCOPED_TRACE(c.name);
        if (c.fail) {
            zuvo_d3d_test::fail_call("IDirect3DDevice9", "DrawIndexedPrimitive", 1,
                                     D3DERR_INVALIDCALL);
        }
        zuvo_perf_stats_start();
        ASSERT_TRUE(perf_stats_enabled);
        // Straight to the renderer: the FIFO run would add its own
        // counters; the diagnostic capture is on only while failing.
        if (c.fail) {
            vmvga_trace_debug_capture_devices.fetch_add(1);
        }
        testing::internal::CaptureStderr();
        VMSVGA3DD3D9AccelResult r = vmsvga3d_dxvk_runtime_draw_primitives(
            a.s, 0, uint32_t(decls.size()), decls.data(), uint32_t(ranges.size()), ranges.data(),
            uint32_t(divisors.size()), divisors.data());
        if (c.fail) {
            vmvga_trace_debug_capture_devices.fetch_sub(1);
        }
        zuvo_perf_stats_stop();
        printed = testing::internal::GetCapturedStderr();
        EXPECT_EQ(r, c.fail ? VMSVGA3D_D3D9_ACCEL_FAILED : VMSVGA3D_D3D9_ACCEL_COMPLETE);
        for (ZuvoPerfStat stat : counted) {
            EXPECT_EQ(zuvo_perf_stats_get_count(stat), 1u) << perf_stat_names[stat];
        }
        EXPECT_EQ(zuvo_perf_stats_get_count(ZUVO_PERF_VMVGA_D3D9_DRAW_RESOURCE), c.resource);
        EXPECT_EQ(zuvo_perf_stats_get_count(ZUVO_PERF_VMVGA_D3D9_DRAW_SUBMIT), c.submit);
        EXPECT_EQ(zuvo_perf_stats_get_work_units(ZUVO_PERF_VMVGA_D3D9_DRAW_SUBMIT), 2u);
        EXPECT_EQ(zuvo_perf_stats_get_count(ZUVO_PERF_VMVGA_D3D9_DRAW_TAIL_END_SCENE), c.end_scene);
        EXPECT_EQ(zuvo_perf_stats_get_count(ZUVO_PERF_VMVGA_D3D9_DRAW_TAIL_RESET_STATE),
                  c.reset_state);
        EXPECT_EQ(zuvo_perf_stats_get_count(ZUVO_PERF_VMVGA_D3D9_DRAW_TAIL_TRACE), c.trace);
        // The report names them all.
        for (const char *name : {"vmvga.d3d9_draw_total ", "vmvga.d3d9_draw_tail_trace "}) {
            EXPECT_NE(printed.find(std::string("OMBRIX-PERF stat=") + name), std::string::npos)
                << name;
        }
    }
}

} // namespace
