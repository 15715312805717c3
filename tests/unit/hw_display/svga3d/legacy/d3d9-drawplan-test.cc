// The legacy draw and transfer plans: vertex streams, primitive ranges with
// hostile vertex counts, the vector index scan against a plain one, clears,
// copies, DMA, presents and queries.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "hw/display/svga3d/svga3d.h"
#include "hw/display/svga3d/legacy/legacy.h"
#include "hw/display/vmware_vga_d3d9_drawplan.h"

namespace
{

SVGA3dVertexDecl decl(uint32_t surface, uint32_t offset, uint32_t stride, uint32_t first = 0,
                      uint32_t last = 0)
{
    // Every declaration starts as a FLOAT3 position, and fields not set here are 0. A last of 0
    // means there is no range hint, and the vertex count then comes from the buffer size.
    SVGA3dVertexDecl d = {};
    d.type = 2;
    d.usage = 0;
    d.surfaceId = surface;
    d.offset = offset;
    d.stride = stride;
    d.first = first;
    d.last = last;
    return d;
}

SVGA3dPrimitiveRange range(uint32_t type, uint32_t count,
                           uint32_t index_surface = SVGA3D_INVALID_ID, uint32_t width = 2,
                           int32_t bias = 0, uint32_t index_offset = 0)
{
    // Without further arguments the range has no index surface. The index offset is in bytes, not
    // in indices.
    SVGA3dPrimitiveRange r = {};
    r.primType = type;
    r.primitiveCount = count;
    r.indexSurfaceId = index_surface;
    r.indexOffset = index_offset;
    r.indexWidth = width;
    r.indexBias = bias;
    return r;
}

// The streams of a layout as "surface/offset/stride/freq/first+count" texts,
// the element offsets after a colon; "refused" when the layout fails.
std::string layout(std::vector<SVGA3dVertexDecl> decls, std::vector<uint32_t> divisors = {},
                   uint32_t element_room = 1, uint32_t stream_capacity = 32)
{
    // The array always has room for the terminator. A test passing element_room 0 only announces
    // less, so a layout that ignored the announced room would still write inside the array.
    std::vector<VMSVGA3DD3D9VertexElement> el(decls.size() + 1);
    VMSVGA3DD3D9VertexStream st[32];
    uint32_t n = 0;
    // An empty divisor list is passed as a null pointer with count 0, which stands for no
    // instancing data.
    if (!vmsvga3d_d3d9_vertex_layout(
            decls.data(), uint32_t(decls.size()), divisors.empty() ? nullptr : divisors.data(),
            uint32_t(divisors.size()), el.data(), uint32_t(decls.size() + element_room), st,
            stream_capacity, &n)) {
        return "refused";
    }
    std::string out;
    for (uint32_t i = 0; i < n; ++i) {
        char b[96];
        snprintf(b, sizeof(b), "%s%u/%u/%u/%#x/%u+%u", i ? " " : "", st[i].surface_id,
                 st[i].source_offset, st[i].stride, st[i].frequency, st[i].first_decl,
                 st[i].decl_count);
        out += b;
    }
    out += ":";
    for (size_t i = 0; i < decls.size(); ++i) {
        // Offsets are printed relative to the start of the stream they belong to, so they can
        // differ from those in the declarations.
        out += " " + std::to_string(el[i].stream) + "@" + std::to_string(el[i].offset);
    }
    // The terminator follows the last declaration and carries stream 0xFF and type 17, as
    // D3DDECL_END does. It is checked here so that every accepted layout is tested for it,
    // whatever text the case expects.
    const VMSVGA3DD3D9VertexElement &t = el[decls.size()];
    EXPECT_TRUE(t.stream == 0xFF && t.offset == 0 && t.type == 17) << "terminator missing";
    return out;
}

TEST(VmvgaD3D9DrawPlan, VertexLayoutGroupsStreams)
{
    // A stream starts at the lowest offset of its group, and its elements are rebased to that.
    // Offsets 100, 4 and 4000 with stride 0 give a stream at 4 with elements at 96, 0 and 3996.
    // With stride 16 an element 16 bytes from the lowest one no longer fits and opens another
    // stream. When a later declaration has a lower offset, the earlier ones move: 8 then 0 gives a
    // start of 0 and elements at 8 and 0.
    struct Case {
        const char *what;
        std::vector<SVGA3dVertexDecl> decls;
        std::vector<uint32_t> divisors;
        uint32_t element_room;
        std::string want;
    } cases[] = {
        {"one surface, spread below the stride, then another surface",
         {decl(5, 0, 16), decl(5, 12, 16), decl(5, 4, 16), decl(6, 8, 20)},
         {},
         1,
         "5/0/16/0x1/0+3 6/8/20/0x1/3+1: 0@0 0@12 0@4 1@0"},
        {"offset 16 spreads a full stride and starts a new stream",
         {decl(5, 0, 16), decl(5, 12, 16), decl(5, 4, 16), decl(5, 16, 16)},
         {},
         1,
         "5/0/16/0x1/0+3 5/16/16/0x1/3+1: 0@0 0@12 0@4 1@0"},
        {"stride 0 keeps every declaration of the surface together",
         {decl(7, 100, 0), decl(7, 4, 0), decl(7, 4000, 0)},
         {},
         1,
         "7/4/0/0x1/0+3: 0@96 0@0 0@3996"},
        {"another stride on the same surface joins the first stream",
         {decl(5, 8, 16), decl(5, 0, 32)},
         {},
         1,
         "5/0/16/0x1/0+2: 0@8 0@0"},
        {"divisor 0 is frequency 1, flag words pass unchanged",
         {decl(5, 0, 16), decl(6, 0, 8), decl(7, 0, 8)},
         {0, 0x40000003, 0x80000002},
         1,
         "5/0/16/0x1/0+1 6/0/8/0x40000003/1+1 7/0/8/0x80000002/2+1: 0@0 1@0 2@0"},
        {"divisors must match the declarations",
         {decl(5, 0, 16), decl(6, 0, 8)},
         {1},
         1,
         "refused"},
        {"no room for the terminator", {decl(5, 0, 16), decl(6, 0, 8)}, {}, 0, "refused"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(layout(c.decls, c.divisors, c.element_room), c.want) << c.what;
    }
    // More streams than the caller holds.
    EXPECT_EQ(layout({decl(1, 0, 4), decl(2, 0, 4), decl(3, 0, 4)}, {}, 1, 2), "refused");
    // Two streams with a capacity of two still fit, so the limit refuses only what goes beyond it.
    EXPECT_NE(layout({decl(1, 0, 4), decl(2, 0, 4)}, {}, 1, 2), "refused");
}

TEST(VmvgaD3D9DrawPlan, PrimitivesAndVertexCounts)
{
    // The last two columns are the Direct3D 9 type and the vertex count: 3n for a list, n for
    // points, 2n for lines, n + 1 for a line strip and n + 2 for strips and fans. A count of 0
    // stands for a result that does not fit 32 bits: 3 * 0x60000000 is 0x120000000, while 3 *
    // 0x55555555 is exactly 0xFFFFFFFF.
    struct Case {
        uint32_t type, count;
        bool ok;
        uint32_t d3d, vertices;
    } cases[] = {
        {1, 3, true, 4, 9},                   // triangle list
        {2, 7, true, 1, 7},                   // points
        {3, 2, true, 2, 4},                   // lines
        {4, 2, true, 3, 3},                   // line strip
        {5, 4, true, 5, 6},                   // strip
        {6, 4, true, 6, 6},                   // fan
        {6, 1, true, 4, 3},                   // a fan of one is a list
        {5, 1, true, 4, 3},                   // a strip of one likewise
        {1, 0x60000000, true, 4, 0},          // 3n overflows 32 bits
        {1, 0x55555555, true, 4, 0xFFFFFFFF}, // the largest that fits
        {2, 0, true, 1, 0},
        {0, 1, false, 0, 0},
        {7, 1, false, 0, 0},
        {11, 1, false, 0, 0},
    };
    for (const Case &c : cases) {
        // A value that is no primitive type, so an accepted case that left the output alone would
        // fail below.
        uint32_t d3d = 0xDEAD;
        ASSERT_EQ(vmsvga3d_d3d9_primitive_type(c.type, c.count, &d3d), c.ok) << c.type;
        if (c.ok) {
            EXPECT_EQ(d3d, c.d3d) << c.type << "/" << c.count;
            // The count is asked for the translated type, not the guest's. A fan of one has become
            // a list and gives 3 * 1 = 3.
            EXPECT_EQ(vmsvga3d_d3d9_primitive_vertex_count(d3d, c.count), c.vertices)
                << c.type << "/" << c.count;
        }
    }
    // 3 * 0x80000000 is 0x180000000, which cut to 32 bits would look like a large valid count.
    EXPECT_EQ(vmsvga3d_d3d9_primitive_vertex_count(4, 0x80000000u), 0u);
    // A strip needs two more vertices than primitives, and 0xFFFFFFFE + 2 is just 2^32. One
    // primitive fewer, on the next line, gives the largest count that fits.
    EXPECT_EQ(vmsvga3d_d3d9_primitive_vertex_count(5, 0xFFFFFFFEu), 0u);
    EXPECT_EQ(vmsvga3d_d3d9_primitive_vertex_count(5, 0xFFFFFFFDu), 0xFFFFFFFFu);
    // Type 9 is no Direct3D 9 primitive type and yields no vertices.
    EXPECT_EQ(vmsvga3d_d3d9_primitive_vertex_count(9, 1), 0u);
    // 101 and 102 are D3DFMT_INDEX16 and D3DFMT_INDEX32, chosen by the index width in bytes.
    EXPECT_EQ(vmsvga3d_d3d9_index_format(2), 101u);
    EXPECT_EQ(vmsvga3d_d3d9_index_format(4), 102u);
}

TEST(VmvgaD3D9DrawPlan, DrawRangesRefuseWrappingVertexCounts)
{
    // Without a hint the vertex count is buffer size / stride - first - bias - offset / stride.
    // The first row gives 1024 / 32 - 2 - 0 - 64 / 32 = 28, and its start index is 12 / 2 = 6.
    // With a hint it is last - first, as in 30 - 10 = 20. A result above the 32 vertices of the
    // buffer is refused, which also catches subtractions that wrapped below zero.
    struct Case {
        const char *what;
        SVGA3dVertexDecl first;
        SVGA3dPrimitiveRange r;
        uint32_t vb_bytes;
        const char *failure; // null: planned
        uint32_t num_vertices;
        uint32_t start_index;
    } cases[] = {
        {"32 - 2 - 0 - 64/32", decl(5, 64, 32, 2), range(1, 4, 9, 2, 0, 12), 1024, nullptr, 28, 6},
        {"32-bit indices", decl(5, 64, 32, 2), range(1, 4, 9, 4, 0, 12), 1024, nullptr, 28, 3},
        {"range hint", decl(5, 0, 32, 10, 30), range(1, 4, 9, 2), 1024, nullptr, 20, 0},
        {"negative bias widens within the buffer", decl(5, 0, 32, 4), range(1, 1, 9, 2, -4), 1024,
         nullptr, 32, 0},
        {"first past the buffer wraps", decl(5, 0, 32, 40), range(1, 1, 9, 2), 1024, "vertex-range",
         0, 0},
        {"bias past the buffer wraps", decl(5, 0, 32, 0), range(1, 1, 9, 2, 0x7FFFFFFF), 1024,
         "vertex-range", 0, 0},
        {"offset past the buffer wraps", decl(5, 0x10000, 32, 0), range(1, 1, 9, 2), 1024,
         "vertex-range", 0, 0},
        {"negative bias beyond the buffer", decl(5, 0, 32, 0), range(1, 1, 9, 2, -1), 1024,
         "vertex-range", 0, 0},
        {"range hint last below first", decl(5, 0, 32, 30, 10), range(1, 1, 9, 2), 1024,
         "vertex-range", 0, 0},
        {"range hint of the whole buffer", decl(5, 0, 32, 0, 32), range(1, 1, 9, 2), 1024, nullptr,
         32, 0},
        {"range hint past the buffer", decl(5, 0, 32, 0, 33), range(1, 1, 9, 2), 1024,
         "vertex-range", 0, 0},
        {"range hint of about 2^32 vertices", decl(5, 0, 32, 1, 0xFFFFFFFF), range(1, 1, 9, 2),
         1024, "vertex-range", 0, 0},
        {"range hint with stride 0", decl(5, 0, 0, 10, 30), range(1, 4, 9, 2), 1024, nullptr, 20,
         0},
        {"stride 0 without a hint", decl(5, 0, 0, 0), range(1, 1, 9, 2), 1024, "vertex-range", 0,
         0},
        {"index width 1", decl(5, 0, 32), range(1, 1, 9, 1), 1024, "index-width", 0, 0},
        {"index width 3", decl(5, 0, 32), range(1, 1, 9, 3), 1024, "index-width", 0, 0},
        {"adjacency type", decl(5, 0, 32), range(7, 1, 9, 2), 1024, "primitive-type", 0, 0},
    };
    for (const Case &c : cases) {
        VMSVGA3DD3D9DrawRangePlan plan;
        // Filling the plan with 0xCD makes any field the planner leaves unwritten stand out, the
        // failure text included.
        memset(&plan, 0xCD, sizeof(plan));
        bool ok = vmsvga3d_d3d9_draw_range_plan(&c.first, &c.r, c.vb_bytes, &plan);
        if (c.failure) {
            EXPECT_FALSE(ok) << c.what;
            // A refused plan must still name its reason, since the caller has nothing else to tell
            // the cases apart. The null check turns a missing text into a readable mismatch.
            EXPECT_STREQ(plan.failure ? plan.failure : "(none)", c.failure) << c.what;
            continue;
        }
        ASSERT_TRUE(ok) << c.what;
        EXPECT_EQ(plan.failure, nullptr) << c.what;
        EXPECT_EQ(plan.action, VMSVGA3D_D3D9_DRAW_ACTION_INDEXED) << c.what;
        EXPECT_TRUE(plan.sync_index_buffer && !plan.unbind_indices) << c.what;
        EXPECT_EQ(plan.index_format, c.r.indexWidth == 2 ? 101u : 102u) << c.what;
        EXPECT_EQ(plan.indexed.num_vertices, c.num_vertices) << c.what;
        EXPECT_EQ(plan.indexed.start_index, c.start_index) << c.what;
        // The bias is handed on unchanged as the base vertex, negative values included. It affects
        // the vertex count only through the subtraction.
        EXPECT_EQ(plan.indexed.base_vertex_index, c.r.indexBias) << c.what;
        EXPECT_EQ(plan.indexed.primitive_count, c.r.primitiveCount) << c.what;
        EXPECT_EQ(plan.index_surface_id, 9u) << c.what;
    }
    // No index surface: a plain draw from the bias.
    SVGA3dVertexDecl d = decl(5, 0, 32);
    // The index width is 0 here, which would be refused with an index surface. Without one it is
    // not looked at.
    SVGA3dPrimitiveRange r = range(6, 1, SVGA3D_INVALID_ID, 0, 17);
    VMSVGA3DD3D9DrawRangePlan plan;
    // A vertex buffer size of 0 is accepted as well, because a non-indexed draw reports no vertex
    // range.
    ASSERT_TRUE(vmsvga3d_d3d9_draw_range_plan(&d, &r, 0, &plan));
    EXPECT_EQ(plan.action, VMSVGA3D_D3D9_DRAW_ACTION_NONINDEXED);
    EXPECT_TRUE(plan.unbind_indices);
    EXPECT_FALSE(plan.sync_index_buffer);
    EXPECT_EQ(plan.start_vertex, 17u);
    // A fan of one triangle becomes a list here just as in the plain type translation.
    EXPECT_EQ(plan.primitive_type, 4u);
}

TEST(VmvgaD3D9DrawPlan, DrawBatchLimits)
{
    // A batch has 1 to 32 streams and at most 32 declarations, with no more streams than
    // declarations because each stream holds at least one. Divisors are either absent or one per
    // declaration, so 2 divisors for 3 declarations are refused and 3 are taken.
    struct Case {
        uint32_t streams, decls, divisors;
        bool ok;
    } cases[] = {
        {1, 1, 0, true},   {32, 32, 32, true}, {0, 1, 0, false}, {33, 33, 0, false},
        {2, 33, 0, false}, {3, 2, 0, false},   {2, 3, 2, false}, {2, 3, 3, true},
    };
    for (const Case &c : cases) {
        VMSVGA3DD3D9DrawBatchPlan plan;
        ASSERT_EQ(vmsvga3d_d3d9_draw_batch_plan(c.streams, c.decls, c.divisors, &plan), c.ok)
            << c.streams << "/" << c.decls << "/" << c.divisors;
        if (c.ok) {
            EXPECT_EQ(plan.stream_count, c.streams);
            // Stream frequencies outlive a draw in Direct3D 9, so a batch that sets them must also
            // reset them. A batch without divisors has nothing to undo.
            EXPECT_EQ(plan.reset_stream_frequencies, c.divisors != 0);
            EXPECT_TRUE(plan.begin_scene && plan.end_scene && plan.end_scene_after_draw_failure &&
                        plan.reset_streams_after_draw_failure && plan.clear_index_dirty_on_success);
        }
    }
}

// The plain scan the vector one must match.
bool plain_scan(const std::vector<uint8_t> &data, uint32_t width, uint32_t start, uint32_t count,
                uint32_t *lo, uint32_t *hi)
{
    // The byte range is computed in 64 bits. In 32 bits a start of 0x40000000 with width 4 would
    // scale to 0 and pass as a range at the front of the data.
    if (count == 0 || count > 65536 || (width != 2 && width != 4) ||
        uint64_t(width) * (uint64_t(start) + count) > data.size()) {
        return false;
    }
    *lo = UINT32_MAX;
    *hi = 0;
    for (uint32_t i = 0; i < count; ++i) {
        // The value is cleared first because a 16-bit index fills only two of its four bytes.
        uint32_t v = 0;
        memcpy(&v, &data[size_t(width) * (start + i)], width);
        *lo = std::min(*lo, v);
        *hi = std::max(*hi, v);
    }
    return true;
}

TEST(VmvgaD3D9DrawPlan, IndexScanLimits)
{
    // The buffer is large enough for 65537 indices of either width, so the refusal of that count
    // below comes from the count limit and not from the data size.
    std::vector<uint8_t> data(65537 * 4, 0);
    uint32_t lo, hi;
    // The size passed is exactly 65536 * 2 bytes, so the largest count and the exact end of the
    // data are accepted together.
    EXPECT_TRUE(vmsvga3d_d3d9_scan_index_bounds(data.data(), 65536 * 2, 2, 0, 65536, &lo, &hi));
    EXPECT_FALSE(
        vmsvga3d_d3d9_scan_index_bounds(data.data(), uint32_t(data.size()), 2, 0, 65537, &lo, &hi));
    EXPECT_FALSE(
        vmsvga3d_d3d9_scan_index_bounds(data.data(), uint32_t(data.size()), 2, 0, 0, &lo, &hi));
    EXPECT_FALSE(
        vmsvga3d_d3d9_scan_index_bounds(data.data(), uint32_t(data.size()), 1, 0, 4, &lo, &hi));
    EXPECT_FALSE(vmsvga3d_d3d9_scan_index_bounds(nullptr, 16, 2, 0, 4, &lo, &hi));
    // A range ending exactly at the end is read; one index further is not.
    EXPECT_TRUE(vmsvga3d_d3d9_scan_index_bounds(data.data(), 40, 4, 6, 4, &lo, &hi));
    // 4 * (7 + 4) is 44 bytes against the 40 given, while the start of 6 above needs exactly 40.
    EXPECT_FALSE(vmsvga3d_d3d9_scan_index_bounds(data.data(), 40, 4, 7, 4, &lo, &hi));
    // A start that wraps 32 bits when scaled.
    EXPECT_FALSE(vmsvga3d_d3d9_scan_index_bounds(data.data(), uint32_t(data.size()), 4, 0x40000000,
                                                 4, &lo, &hi));
}

TEST(VmvgaD3D9DrawPlan, VectorIndexScanEqualsPlainScan)
{
    // The seed is fixed, so a failure comes back at the same round number on each run.
    std::mt19937 rng(0x5eed205);
    for (int round = 0; round < 4000; ++round) {
        uint32_t width = rng() & 1 ? 2 : 4;
        // Most rounds use up to 70 indices, where the leftover after the last full vector matters
        // most. Every eighth round goes up to 4096 to exercise the long loop.
        uint32_t count = 1 + rng() % (round % 8 == 0 ? 4096 : 70);
        // A start of 0 to 8 moves the first index off vector alignment.
        uint32_t start = rng() % 9;
        // Up to four spare bytes follow the range. Their count need not be a multiple of the
        // width, and an index taken from them could change the bounds.
        std::vector<uint8_t> data(size_t(width) * (start + count) + rng() % 5);
        // Values drawn from full range, near the top-bit boundary, or tight.
        uint32_t mode = rng() % 3;
        for (size_t i = 0; i + width <= data.size(); i += width) {
            uint32_t v = rng();
            if (mode == 1) {
                // For 16-bit indices this gives 0x7FFD to 0x8003. A scan comparing them as signed
                // numbers would order the values on either side of the top bit the wrong way
                // round.
                v = (width == 2 ? 0x8000u : 0x80000000u) + (rng() % 7) - 3;
            } else if (mode == 2) {
                // With only the values 100 to 102, many lanes are equal and the bounds are often
                // met several times.
                v = 100 + rng() % 3;
            }
            // Only the low bytes are stored, so a random 32-bit value is cut to 16 bits when the
            // width is 2.
            memcpy(&data[i], &v, width);
        }
        // The two pairs start with different values, so a scan that returned true without writing
        // its bounds would not match.
        uint32_t lo = 1, hi = 1, plo = 2, phi = 2;
        bool ok = vmsvga3d_d3d9_scan_index_bounds(data.data(), uint32_t(data.size()), width, start,
                                                  count, &lo, &hi);
        bool pok = plain_scan(data, width, start, count, &plo, &phi);
        // The return values are compared before the bounds, which mean something only after a
        // successful scan.
        ASSERT_EQ(ok, pok) << round;
        if (ok) {
            ASSERT_EQ(lo, plo) << "round " << round << " width " << width << " count " << count;
            ASSERT_EQ(hi, phi) << "round " << round << " width " << width << " count " << count;
        }
    }
}

TEST(VmvgaD3D9DrawPlan, ClearAndQueryPlans)
{
    VMSVGA3DD3D9ClearPlan plan;
    // With no rectangles the scissor covers the whole 640x480 target, and nothing has to be
    // converted.
    ASSERT_TRUE(vmsvga3d_d3d9_clear_plan(0xF, 0xFF102030, 0.5f, 7, 0, 640, 480, 0x5, &plan));
    EXPECT_EQ(plan.flags, 7u); // colour fill and above dropped
    EXPECT_FALSE(plan.convert_rectangles);
    EXPECT_EQ(plan.clear_scissor.right, 640);
    EXPECT_EQ(plan.clear_scissor.bottom, 480);
    EXPECT_EQ(plan.active_render_target_mask, 5u);
    EXPECT_EQ(plan.execution, VMSVGA3D_D3D9_EXECUTION_PREFER_HOST);
    // 0x7FFFFFFF is the largest width a signed rectangle edge can hold. The three rectangles are
    // what asks for the conversion.
    ASSERT_TRUE(vmsvga3d_d3d9_clear_plan(1, 0, 0, 0, 3, 0x7FFFFFFF, 1, 1, &plan));
    EXPECT_TRUE(plan.convert_rectangles);
    // One more than that would turn negative as a signed edge, so it is refused for the width and,
    // on the next line, for the height.
    EXPECT_FALSE(vmsvga3d_d3d9_clear_plan(1, 0, 0, 0, 1, 0x80000000u, 480, 1, &plan));
    EXPECT_FALSE(vmsvga3d_d3d9_clear_plan(1, 0, 0, 0, 1, 640, 0x80000000u, 1, &plan));
    // An empty target is refused too, even though the clear names one rectangle.
    EXPECT_FALSE(vmsvga3d_d3d9_clear_plan(1, 0, 0, 0, 1, 0, 480, 1, &plan));

    VMSVGA3DD3D9QueryPlan q;
    ASSERT_TRUE(vmsvga3d_d3d9_query_plan(0, &q));
    // These are Direct3D 9 values: 9 is D3DQUERYTYPE_OCCLUSION, begin and end are D3DISSUE_BEGIN
    // (2) and D3DISSUE_END (1), and the GetData flag 1 is D3DGETDATA_FLUSH. The result is one
    // 32-bit pixel count.
    EXPECT_EQ(q.query_type, 9u);
    EXPECT_EQ(q.issue_begin, 2u);
    EXPECT_EQ(q.issue_end, 1u);
    EXPECT_EQ(q.getdata_flags, 1u);
    EXPECT_EQ(q.result_size, 4u);
    EXPECT_TRUE(q.wait_until_ready);
    EXPECT_FALSE(vmsvga3d_d3d9_query_plan(1, &q)); // timestamp
}

VMSVGA3DD3D9TransferSurface surface(VMSVGA3DD3D9HostResourceType type, bool resident,
                                    uint32_t usage = 0, bool bounce = false, uint32_t flags = 0x20)
{
    // The record is filled by position, so this order must follow the struct. The cases below use
    // usage 1 for a render target and flag 0x20 for the texture hint, and every surface has 4
    // bytes per block unless a test changes it.
    return {type, flags, usage, 21, 1, 1, 1, 4, resident, bounce};
}

TEST(VmvgaD3D9DrawPlan, CopyFallbacks)
{
    using T = VMSVGA3DD3D9HostResourceType;
    const T tex = VMSVGA3D_D3D9_HOST_RESOURCE_TEXTURE;
    // The fallback applies when the device copy fails. A render-target source with a bounce
    // surface can be read back, and two plain textures can both be locked. The other pairs have no
    // such way and get NONE. A volume, or a pair of which neither is resident, goes to the CPU
    // from the start.
    struct Case {
        const char *what;
        VMSVGA3DD3D9TransferSurface src, dst;
        bool ok;
        VMSVGA3DD3D9ExecutionPreference exec;
        VMSVGA3DD3D9CopyFallback fallback;
    } cases[] = {
        {"render-target texture with bounce to texture", surface(tex, true, 1, true),
         surface(tex, true), true, VMSVGA3D_D3D9_EXECUTION_PREFER_HOST,
         VMSVGA3D_D3D9_COPY_FALLBACK_READBACK_UPDATE},
        {"render target without bounce", surface(tex, true, 1, false), surface(tex, true), true,
         VMSVGA3D_D3D9_EXECUTION_PREFER_HOST, VMSVGA3D_D3D9_COPY_FALLBACK_NONE},
        {"two plain textures", surface(tex, true), surface(tex, true), true,
         VMSVGA3D_D3D9_EXECUTION_PREFER_HOST, VMSVGA3D_D3D9_COPY_FALLBACK_LOCK_BOTH},
        {"texture into a render target", surface(tex, true), surface(tex, true, 1), true,
         VMSVGA3D_D3D9_EXECUTION_PREFER_HOST, VMSVGA3D_D3D9_COPY_FALLBACK_NONE},
        {"volume goes to the CPU", surface(VMSVGA3D_D3D9_HOST_RESOURCE_VOLUME_TEXTURE, true),
         surface(tex, true), true, VMSVGA3D_D3D9_EXECUTION_CPU, VMSVGA3D_D3D9_COPY_FALLBACK_NONE},
        {"neither resident", surface(tex, false), surface(tex, false), true,
         VMSVGA3D_D3D9_EXECUTION_CPU, VMSVGA3D_D3D9_COPY_FALLBACK_NONE},
    };
    for (const Case &c : cases) {
        VMSVGA3DD3D9SurfaceCopyPlan plan;
        ASSERT_EQ(vmsvga3d_d3d9_surface_copy_plan(&c.src, &c.dst, &plan), c.ok) << c.what;
        EXPECT_EQ(plan.execution, c.exec) << c.what;
        EXPECT_EQ(plan.gpu_failure_fallback, c.fallback) << c.what;
    }
    // Different block layouts are never copied.
    VMSVGA3DD3D9TransferSurface a = surface(tex, true), b = surface(tex, true);
    // Both surfaces are otherwise identical, so the 8 bytes per block against 4 are the sole
    // reason for the refusal.
    b.bytes_per_block = 8;
    VMSVGA3DD3D9SurfaceCopyPlan plan;
    EXPECT_FALSE(vmsvga3d_d3d9_surface_copy_plan(&a, &b, &plan));
    // A resident source into a texture-hinted destination creates it and
    // copies on the device; without the hint the copy reads the locked source.
    b = surface(tex, false);
    ASSERT_TRUE(vmsvga3d_d3d9_surface_copy_plan(&a, &b, &plan));
    EXPECT_TRUE(plan.create_destination_texture && plan.stretch_rect);
    // The destination is still not resident. Clearing the hint is the single change from the case
    // above, and it moves the copy from the device to the CPU image.
    b.surface_flags = 0;
    ASSERT_TRUE(vmsvga3d_d3d9_surface_copy_plan(&a, &b, &plan));
    EXPECT_TRUE(plan.lock_source_readonly && plan.mark_cpu_destination_dirty && !plan.stretch_rect);
}

TEST(VmvgaD3D9DrawPlan, DmaAndPresentPlans)
{
    VMSVGA3DD3D9DmaPlan dma;
    VMSVGA3DD3D9TransferSurface tex2d =
        surface(VMSVGA3D_D3D9_HOST_RESOURCE_NONE, false, 0, false, 0x20);
    // The surface is not resident yet, but a plain 2D texture still takes the device path.
    ASSERT_TRUE(vmsvga3d_d3d9_dma_plan(&tex2d, SVGA3D_WRITE_HOST_VRAM, false, &dma));
    EXPECT_EQ(dma.path, VMSVGA3D_D3D9_DMA_PATH_GPU_SURFACE);
    EXPECT_EQ(dma.execution, VMSVGA3D_D3D9_EXECUTION_PREFER_HOST);
    // Only the lowest flag bit differs from the surface above. It marks a cube map and sends the
    // transfer to the CPU image, which then has to be marked as changed.
    VMSVGA3DD3D9TransferSurface cube =
        surface(VMSVGA3D_D3D9_HOST_RESOURCE_NONE, false, 0, false, 0x21);
    ASSERT_TRUE(vmsvga3d_d3d9_dma_plan(&cube, SVGA3D_WRITE_HOST_VRAM, false, &dma));
    EXPECT_EQ(dma.path, VMSVGA3D_D3D9_DMA_PATH_CPU_SHADOW);
    EXPECT_TRUE(dma.mark_surface_dirty);
    // 3 is neither of the two transfer directions.
    EXPECT_FALSE(vmsvga3d_d3d9_dma_plan(&tex2d, 3, false, &dma));
    VMSVGA3DD3D9TransferSurface rt =
        surface(VMSVGA3D_D3D9_HOST_RESOURCE_TEXTURE, true, 1, true, 0x60);
    // Reading a render target back needs all three together: the readback for the first box, the
    // bounce surface it goes through, and a lock that is read-only because the surface itself is
    // not changed.
    ASSERT_TRUE(vmsvga3d_d3d9_dma_plan(&rt, SVGA3D_READ_HOST_VRAM, true, &dma));
    EXPECT_TRUE(dma.readback_render_target_first_box && dma.lock_readonly &&
                dma.use_bounce_surface);
    // Resident without a resource type is a contradiction, and there would be nothing to read
    // from, so no plan is made.
    VMSVGA3DD3D9TransferSurface odd = surface(VMSVGA3D_D3D9_HOST_RESOURCE_NONE, true);
    EXPECT_FALSE(vmsvga3d_d3d9_dma_plan(&odd, SVGA3D_READ_HOST_VRAM, true, &dma));

    VMSVGA3DD3D9PresentPlan p;
    VMSVGA3DD3D9TransferSurface s = surface(VMSVGA3D_D3D9_HOST_RESOURCE_SURFACE, true, 1);
    // A present with no rectangles means the whole screen, so the plan supplies one rectangle
    // itself and counts it.
    ASSERT_TRUE(vmsvga3d_d3d9_present_plan(&s, 0, 800, 600, &p));
    EXPECT_TRUE(p.synthesize_full_screen_rect);
    EXPECT_EQ(p.effective_rect_count, 1u);
    // The rectangle is a packed guest record: its fields are read by value.
    uint32_t w = p.full_screen_rect.w, h = p.full_screen_rect.h;
    // Adding the four unsigned fields lets one comparison with 0 cover the screen and the source
    // origin.
    uint32_t at = p.full_screen_rect.x + p.full_screen_rect.y + p.full_screen_rect.srcx +
                  p.full_screen_rect.srcy;
    EXPECT_EQ(w, 800u);
    EXPECT_EQ(h, 600u);
    EXPECT_EQ(at, 0u);
    EXPECT_TRUE(p.prefer_direct_screen_blit);
    EXPECT_EQ(p.transfer, SVGA3D_READ_HOST_VRAM);
    EXPECT_TRUE(p.dma.lock_readonly);
    // Once the guest sends rectangles their count is kept and none is made up.
    ASSERT_TRUE(vmsvga3d_d3d9_present_plan(&s, 3, 800, 600, &p));
    EXPECT_FALSE(p.synthesize_full_screen_rect);
    EXPECT_EQ(p.effective_rect_count, 3u);
    // The full-screen rectangle is built from the screen size, so a width of 0 leaves nothing to
    // present.
    EXPECT_FALSE(vmsvga3d_d3d9_present_plan(&s, 0, 0, 600, &p));
    // A cube map presents through the DMA readback on the CPU.
    VMSVGA3DD3D9TransferSurface c =
        surface(VMSVGA3D_D3D9_HOST_RESOURCE_CUBE_TEXTURE, true, 0, false, 0x21);
    ASSERT_TRUE(vmsvga3d_d3d9_present_plan(&c, 0, 800, 600, &p));
    EXPECT_FALSE(p.prefer_direct_screen_blit);
    // The present takes over the execution chosen by its embedded DMA plan instead of deciding on
    // its own.
    EXPECT_EQ(p.execution, p.dma.execution);
}

TEST(VmvgaD3D9DrawPlan, StretchMipmapAndRectangles)
{
    const auto tex = VMSVGA3D_D3D9_HOST_RESOURCE_TEXTURE;
    VMSVGA3DD3D9TransferSurface on = surface(tex, true), off = surface(tex, false);
    VMSVGA3DD3D9TransferSurface vol = surface(VMSVGA3D_D3D9_HOST_RESOURCE_VOLUME_TEXTURE, true);
    VMSVGA3DD3D9StretchBltPlan sp;
    // One resident surface is enough to prefer the device. The other one is created first, here
    // the source and in the next call the destination. Stretch mode 1 becomes filter 2 and mode 0
    // becomes filter 1, Direct3D 9's linear and point.
    ASSERT_TRUE(vmsvga3d_d3d9_stretch_blt_plan(&off, &on, 1, &sp));
    EXPECT_EQ(sp.execution, VMSVGA3D_D3D9_EXECUTION_PREFER_HOST);
    EXPECT_TRUE(sp.create_source_texture && !sp.create_destination_texture);
    EXPECT_EQ(sp.filter, 2u);
    ASSERT_TRUE(vmsvga3d_d3d9_stretch_blt_plan(&on, &off, 0, &sp));
    EXPECT_TRUE(!sp.create_source_texture && sp.create_destination_texture);
    EXPECT_EQ(sp.filter, 1u);
    // An unknown mode such as 9 is flagged but does not fail the plan. The CPU is chosen here
    // because neither surface is resident.
    ASSERT_TRUE(vmsvga3d_d3d9_stretch_blt_plan(&off, &off, 9, &sp));
    EXPECT_EQ(sp.execution, VMSVGA3D_D3D9_EXECUTION_CPU);
    EXPECT_TRUE(sp.filter_debug_assert);
    // Both surfaces are resident, so it is the volume texture that forces the CPU.
    ASSERT_TRUE(vmsvga3d_d3d9_stretch_blt_plan(&on, &vol, 0, &sp));
    EXPECT_EQ(sp.execution, VMSVGA3D_D3D9_EXECUTION_CPU);

    VMSVGA3DD3D9MipmapPlan mp;
    // Filters 0 to 7 are accepted, which makes 8 the first value refused.
    EXPECT_FALSE(vmsvga3d_d3d9_mipmap_plan(8, &mp));
    // Only the two cubic filters (4 and 5) are flagged.
    for (uint32_t f = 0; f <= 7; ++f) {
        ASSERT_TRUE(vmsvga3d_d3d9_mipmap_plan(f, &mp));
        EXPECT_EQ(mp.filter_debug_assert, f == 4 || f == 5) << f;
        EXPECT_EQ(mp.filter, f);
        EXPECT_TRUE(mp.generate_sublevels && mp.allow_volume_texture &&
                    !mp.filter_failure_is_fatal);
    }

    // The fields are x, y, width, height, source x and source y.
    SVGA3dCopyRect r = {10, 20, 30, 40, 1, 2};
    VMSVGA3DD3D9Rect src, dst;
    ASSERT_TRUE(vmsvga3d_d3d9_screen_blit_copy_rect(&r, &src, &dst));
    // Direct3D rectangles store edges, not sizes: 1 + 30 = 31 and 2 + 40 = 42 for the source, 10 +
    // 30 = 40 and 20 + 40 = 60 for the destination.
    EXPECT_TRUE(src.left == 1 && src.top == 2 && src.right == 31 && src.bottom == 42);
    EXPECT_TRUE(dst.left == 10 && dst.top == 20 && dst.right == 40 && dst.bottom == 60);
    // The right edge would be 0x7FFFFFF0 + 0x10 = 0x80000000, one more than a signed edge can
    // hold.
    r = {0x7FFFFFF0, 0, 0x10, 1, 0, 0};
    EXPECT_FALSE(vmsvga3d_d3d9_screen_blit_copy_rect(&r, &src, &dst));
    // Here the source edge wraps: 0xFFFFFFFF + 0xFFFFFFFF is 0xFFFFFFFE in 32 bits. The sum has to
    // be checked before it is narrowed.
    r = {0, 0, 0xFFFFFFFF, 1, 0xFFFFFFFF, 0};
    EXPECT_FALSE(vmsvga3d_d3d9_screen_blit_copy_rect(&r, &src, &dst));

    SVGA3dCopyBox box;
    r = {10, 20, 30, 40, 1, 2};
    ASSERT_TRUE(vmsvga3d_d3d9_present_dma_box(&r, &box));
    // The roles swap in the box. The present reads from the surface, so the rectangle's source
    // position becomes the box position, and its screen position becomes the box source.
    EXPECT_TRUE(box.x == 1 && box.y == 2 && box.z == 0 && box.w == 30 && box.h == 40 &&
                box.d == 1 && box.srcx == 10 && box.srcy == 20 && box.srcz == 0);

    VMSVGA3DD3D9PresentReadbackPlan rp;
    ASSERT_TRUE(vmsvga3d_d3d9_present_readback_plan(&rp));
    // Reading back the last presented content changes nothing on the screen, so there is no update
    // to request, and the CPU path has nothing to do.
    EXPECT_TRUE(rp.readback_last_presented_content && rp.cpu_fallback_is_noop && !rp.update_screen);
    EXPECT_EQ(rp.destination_screen, 0u);
}

TEST(VmvgaD3D9DrawPlan, VertexElementValuesStayInTheImage)
{
    // Two vertices of stride 16: xyz floats at 4, a colour at 0.
    std::vector<uint8_t> bytes(32, 0);
    const float a[3] = {1.5f, -2.0f, 3.0f}, b[3] = {4.0f, 5.0f, 6.0f};
    memcpy(&bytes[4], a, 12);
    // Vertex 1 starts at byte 16 and its position 4 bytes later.
    memcpy(&bytes[20], b, 12);
    VMSVGA3DSurfaceImage img = {};
    img.data = bytes.data();
    img.data_size = uint32_t(bytes.size());
    VMSVGA3DSurface surf = {};
    surf.mip_count = 1;
    surf.mips = &img;
    // The reader goes from the element to its stream and from there to the surface in the same
    // slot. Slots 1 to 31 stay null and empty.
    VMSVGA3DSurface *surfaces[32] = {&surf};
    VMSVGA3DD3D9VertexStream streams[32] = {};
    // Surface 5, offset 0, stride 16, frequency 1 and two declarations starting at the first.
    streams[0] = {5, 0, 16, 1, 0, 2};
    float v[4] = {};
    uint32_t n = 0;
    VMSVGA3DD3D9VertexElement pos = {0, 4, 2, 0, 0, 0}; // FLOAT3
    // Byte 16 + 4 = 20 holds the second position. The count tells the caller how many of the four
    // values were read.
    ASSERT_TRUE(vmsvga3d_d3d9_vertex_element_values(surfaces, streams, &pos, 1, v, &n));
    EXPECT_EQ(n, 3u);
    EXPECT_TRUE(v[0] == 4.0f && v[1] == 5.0f && v[2] == 6.0f);
    ASSERT_TRUE(vmsvga3d_d3d9_vertex_element_values(surfaces, streams, &pos, 0, v, &n));
    EXPECT_EQ(v[1], -2.0f);
    // Vertex 2 lies past the image, as does a FLOAT4 ending 4 bytes beyond it.
    EXPECT_FALSE(vmsvga3d_d3d9_vertex_element_values(surfaces, streams, &pos, 2, v, &n));
    // A FLOAT4 of vertex 1 runs from byte 20 to 36, while the FLOAT3 at the same place ends
    // exactly at 32.
    VMSVGA3DD3D9VertexElement wide = {0, 4, 3, 0, 0, 0};
    EXPECT_FALSE(vmsvga3d_d3d9_vertex_element_values(surfaces, streams, &wide, 1, v, &n));
    // A vertex index whose byte offset wraps 32 bits.
    EXPECT_FALSE(vmsvga3d_d3d9_vertex_element_values(surfaces, streams, &pos, 0x10000000, v, &n));
    // A packed colour has no float components, so the reader refuses the type although its bytes
    // lie inside the image.
    VMSVGA3DD3D9VertexElement colour = {0, 0, 4, 0, 0, 0}; // D3DCOLOR
    EXPECT_FALSE(vmsvga3d_d3d9_vertex_element_values(surfaces, streams, &colour, 0, v, &n));
    // The NaN goes to byte 8, the y of vertex 0, which was read successfully before. Its bytes are
    // still in range, so it is the value that is refused.
    const uint32_t nan = 0x7FC00000;
    memcpy(&bytes[8], &nan, 4);
    EXPECT_FALSE(vmsvga3d_d3d9_vertex_element_values(surfaces, streams, &pos, 0, v, &n));
    // Slot 1 has no surface, so the element points at a stream that was never set up.
    VMSVGA3DD3D9VertexElement other = {1, 0, 0, 0, 0, 0};
    EXPECT_FALSE(vmsvga3d_d3d9_vertex_element_values(surfaces, streams, &other, 0, v, &n));
}

// One range's geometry decoded from the CPU images: a stream of six
// vertices (stride 24: FLOAT3 position at 0, FLOAT2 coordinates at 12, a
// colour at 20) and a 16-bit index image, each case changing one thing.
struct GeometryFixture {
    std::vector<uint8_t> vertices = std::vector<uint8_t>(6 * 24, 0);
    std::vector<uint8_t> indices;
    // The surfaces refer to these images by address, and the images to the two vectors. A prepared
    // fixture must therefore stay where it is, and its vectors must not be resized afterwards;
    // cases may only overwrite bytes in place.
    VMSVGA3DSurfaceImage vimg = {}, iimg = {};
    VMSVGA3DSurface vsurf = {}, isurf = {};
    std::vector<SVGA3dVertexDecl> decls;
    SVGA3dPrimitiveRange r = {};
    VMSVGA3DD3D9VertexElement elements[33] = {};
    VMSVGA3DD3D9VertexStream streams[32] = {};
    VMSVGA3DSurface *surfaces[32] = {};
    uint32_t stream_count = 0;
    VMSVGA3DD3D9DrawRangePlan plan = {};

    GeometryFixture()
    {
        for (uint32_t i = 0; i < 6; ++i) {
            // Vertex 5 is at (5, -10, 12) with coordinates (1.25, -4), so each expected range can
            // be traced to its vertices. Writing 0.0f - 2.0f * i gives a plain 0 for vertex 0,
            // where -2.0f * i would give a negative zero that prints as -0.
            const float p[5] = {float(i), 0.0f - 2.0f * i, 10.0f + i % 3, 0.25f * i, 1.0f - i};
            memcpy(&vertices[i * 24], p, sizeof(p));
        }
        // The triangle uses the second to fourth entries: 5, 0 and 2. Entries 9 and 7 around it
        // name vertices that do not exist, so reading one index too early or too late is noticed.
        for (uint16_t i : {9, 5, 0, 2, 7, 4}) {
            // The low byte is stored first, as the decoder reads 16-bit indices. Entry k therefore
            // has its low byte at 2 * k, which is what the cases change.
            indices.push_back(uint8_t(i));
            indices.push_back(uint8_t(i >> 8));
        }
        SVGA3dVertexDecl pos = decl(3, 0, 24), uv = decl(3, 12, 24), col = decl(3, 20, 24);
        uv.type = 1;  // FLOAT2
        uv.usage = 5; // TEXCOORD0
        col.type = 4; // D3DCOLOR
        col.usage = 10;
        // The colour comes first, so the decoder has to find position and coordinates by usage and
        // not by place. Cases rely on this order: decls[1] is the position and decls[2] the
        // coordinates. All three share one stream, as offsets 0 to 20 lie below the stride of 24.
        decls = {col, pos, uv};
        r = range(1, 1, 8, 2, 0, 2); // one triangle from index 1
    }
    // Lays the declarations out and plans the range as the draw does.
    bool prepare()
    {
        vimg.data = vertices.data();
        vimg.data_size = uint32_t(vertices.size());
        vsurf.mip_count = 1;
        vsurf.mips = &vimg;
        iimg.data = indices.data();
        iimg.data_size = uint32_t(indices.size());
        isurf.mip_count = 1;
        isurf.mips = &iimg;
        // The layout must come first, since it fills the elements and streams the decoder needs.
        // The range is planned from the first declaration and the 144 vertex bytes, which gives
        // 144 / 24 = 6 vertices.
        if (!vmsvga3d_d3d9_vertex_layout(decls.data(), uint32_t(decls.size()), nullptr, 0,
                                         elements, 33, streams, 32, &stream_count) ||
            !vmsvga3d_d3d9_draw_range_plan(&decls[0], &r, uint32_t(vertices.size()), &plan)) {
            return false;
        }
        for (uint32_t k = 0; k < stream_count; ++k) {
            // Every stream reads the same vertex image, however many the layout made.
            surfaces[k] = &vsurf;
        }
        return true;
    }
    std::string decode()
    {
        VMSVGA3DD3D9VertexBounds p, t;
        const char *reason = nullptr;
        bool ok = vmsvga3d_d3d9_decode_geometry_bounds(surfaces, streams, elements, decls.data(),
                                                       uint32_t(decls.size()), &plan, &r, &isurf,
                                                       stream_count, &p, &t, &reason);
        // Each component is printed as its smallest and largest value, followed by the number of
        // vertices sampled. Bounds that were never filled print as a dash.
        auto box = [](const VMSVGA3DD3D9VertexBounds &b) {
            if (!b.valid) {
                return std::string("-");
            }
            std::string out;
            for (uint32_t i = 0; i < b.components; ++i) {
                char c[48];
                snprintf(c, sizeof(c), "%s%g..%g", i ? "," : "", b.min[i], b.max[i]);
                out += c;
            }
            return out + "/" + std::to_string(b.samples);
        };
        // The bounds are printed after a refusal too, because the decoder keeps what it gathered
        // before it stopped. The tests can thus tell how far it got.
        return std::string(ok ? "" : "refused ") + (reason ? reason : "(null)") + " pos=" + box(p) +
               " uv=" + box(t);
    }
};

TEST(VmvgaD3D9DrawPlan, GeometryBoundsDecodeOnlyWhatTheRangeDraws)
{
    // The plain case reads vertices 5, 0 and 2: x spans 0 to 5, y -10 to 0 and z 10 to 12.
    // Refusals found before the first vertex leave both bounds empty, while later ones keep their
    // samples. A base vertex of -1, for example, turns index 5 into vertex 4 and counts it, then
    // turns index 0 into -1 and stops with one sample.
    const struct {
        const char *what;
        std::function<void(GeometryFixture &)> before; // before the plan is made
        // Changes made here do not reach the layout or the plan, so they can put the images,
        // streams or range at odds with what was planned.
        std::function<void(GeometryFixture &)> after;  // changes to the plan and images
        const char *want;
    } cases[] = {
        // Indices 5, 0, 2.
        {"indexed", nullptr, nullptr, "ok pos=0..5,-10..0,10..12/3 uv=0..1.25,-4..1/3"},
        {"index bias moves every vertex",
         [](GeometryFixture &f) { f.r.indexBias = 1; }, [](GeometryFixture &f) {
             // Byte 2 is the low byte of entry 1, which held 5. With a bias of 1 that would read
             // vertex 6, past the six in the image.
             f.indices[2] = 4; // indices 4, 0, 2 read vertices 5, 1, 3
         },
         "ok pos=1..5,-10..-2,10..12/3 uv=0.25..1.25,-4..0/3"},
        {"non-indexed from the bias",
         [](GeometryFixture &f) { f.r = range(1, 1, SVGA3D_INVALID_ID, 0, 2); }, nullptr,
         "ok pos=2..4,-8..-4,10..12/3 uv=0.5..1,-3..-1/3"},
        {"a fan of one triangle is a list", [](GeometryFixture &f) { f.r.primType = 6; }, nullptr,
         "ok pos=0..5,-10..0,10..12/3 uv=0..1.25,-4..1/3"},
        {"POSITIONT counts as a position",
         [](GeometryFixture &f) { f.decls[1].usage = 9; }, nullptr,
         "ok pos=0..5,-10..0,10..12/3 uv=0..1.25,-4..1/3"},
        {"two position components leave z out",
         [](GeometryFixture &f) { f.decls[1].type = 1; }, nullptr,
         "ok pos=0..5,-10..0/3 uv=0..1.25,-4..1/3"},
        {"coordinates keep two components", [](GeometryFixture &f) { f.decls[2].type = 2; },
         nullptr, "ok pos=0..5,-10..0,10..12/3 uv=0..1.25,-4..1/3"},
        {"coordinates alone", [](GeometryFixture &f) { f.decls[1].usage = 3; }, nullptr,
         "ok pos=- uv=0..1.25,-4..1/3"},
        {"a second coordinate set is not the first",
         [](GeometryFixture &f) { f.decls[2].usageIndex = 1; }, nullptr,
         "ok pos=0..5,-10..0,10..12/3 uv=-"},
        {"neither declared",
         [](GeometryFixture &f) {
             // Usage 3 is a normal, so the position is gone, and the next line turns the
             // coordinates into the second set. Either one alone would still leave something to
             // decode.
             f.decls[1].usage = 3;
             f.decls[2].usageIndex = 1;
         },
         nullptr, "refused no-position-or-texcoord-declaration pos=- uv=-"},
        {"no streams", nullptr, [](GeometryFixture &f) { f.stream_count = 0; },
         "refused no-vertex-streams pos=- uv=-"},
        {"instanced", nullptr, [](GeometryFixture &f) { f.streams[0].frequency = 0x40000002; },
         "refused instanced-stream-unsupported pos=- uv=-"},
        {"a stream with two images", nullptr, [](GeometryFixture &f) { f.vsurf.mip_count = 2; },
         "refused cpu-shadow-unavailable pos=- uv=-"},
        {"a stream without data", nullptr, [](GeometryFixture &f) { f.vimg.data = nullptr; },
         "refused cpu-shadow-unavailable pos=- uv=-"},
        {"an index image without data", nullptr, [](GeometryFixture &f) { f.iimg.data = nullptr; },
         "refused index-cpu-shadow-unavailable pos=- uv=-"},
        {"an index width the range does not have", nullptr,
         [](GeometryFixture &f) { f.r.indexWidth = 1; },
         "refused unsupported-index-width pos=- uv=-"},
        {"a primitive count whose vertex count overflows",
         [](GeometryFixture &f) { f.r = range(1, 0x60000000, SVGA3D_INVALID_ID); }, nullptr,
         "refused empty-or-unsupported-primitive pos=- uv=-"},
        {"65537 points are beyond the decoder",
         [](GeometryFixture &f) { f.r = range(2, 65537, SVGA3D_INVALID_ID); }, nullptr,
         "refused vertex-decode-limit pos=- uv=-"},
        // 65536 are taken, and stop at the seventh vertex, past the image.
        {"65536 points are decoded until the image ends",
         [](GeometryFixture &f) { f.r = range(2, 65536, SVGA3D_INVALID_ID); }, nullptr,
         "refused position-format-or-shadow-unavailable pos=0..5,-10..0,10..12/6 "
         "uv=0..1.25,-4..1/6"},
        {"indices past the index image", [](GeometryFixture &f) { f.r.indexOffset = 8; },
         [](GeometryFixture &f) {
             // Offset 8 starts at entry 4, and the entries there are replaced with the valid
             // vertices 1 and 3. The third index would be at byte 12, the end of the image, so the
             // decoder stops with two samples.
             f.indices[8] = 1;
             f.indices[10] = 3;
         },
         "refused index-buffer-out-of-bounds pos=1..3,-6..-2,10..11/2 uv=0.25..0.75,-2..0/2"},
        {"an index outside the draw's vertex range", nullptr,
         [](GeometryFixture &f) { f.indices[4] = 6; },
         "refused index-outside-draw-vertex-range pos=5..5,-10..-10,12..12/1 uv=1.25..1.25,-4..-4/1"},
        {"a base vertex taking an index below 0", nullptr,
         [](GeometryFixture &f) { f.plan.indexed.base_vertex_index = -1; },
         "refused vertex-index-out-of-range pos=4..4,-8..-8,11..11/1 uv=1..1,-3..-3/1"},
        {"a position the decoder cannot read",
         [](GeometryFixture &f) { f.decls[1].type = 4; }, nullptr,
         "refused position-format-or-shadow-unavailable pos=- uv=-"},
        {"a NaN position", nullptr,
         [](GeometryFixture &f) {
             const uint32_t nan = 0x7FC00000;
             // Byte 4 is the y of vertex 0, the second vertex the triangle reads. Vertex 5 has
             // already been counted by then, so both bounds keep one sample.
             memcpy(&f.vertices[0 * 24 + 4], &nan, 4);
         },
         "refused position-format-or-shadow-unavailable pos=5..5,-10..-10,12..12/1 "
         "uv=1.25..1.25,-4..-4/1"},
        {"one coordinate component", [](GeometryFixture &f) { f.decls[2].type = 0; }, nullptr,
         "refused uv-format-or-shadow-unavailable pos=5..5,-10..-10,12..12/1 uv=-"},
        {"an element of a stream the draw does not have", nullptr,
         [](GeometryFixture &f) {
             // Element 1 is the position. Stream 1 and its surface are filled with valid records,
             // so the refusal can only come from the stream count of 1.
             f.elements[1].stream = 1;
             f.streams[1] = f.streams[0];
             f.surfaces[1] = &f.vsurf;
         },
         "refused position-format-or-shadow-unavailable pos=- uv=-"},
    };
    for (const auto &c : cases) {
        // Each case gets its own fixture, because hooks change the images, the plan and the
        // declarations for good.
        GeometryFixture f;
        if (c.before) {
            // Must run before prepare, so that changed declarations and ranges go into the layout
            // and the plan.
            c.before(f);
        }
        // Even the cases that are refused later must plan successfully, which shows that the
        // refusal comes from the decoder.
        ASSERT_TRUE(f.prepare()) << c.what;
        if (c.after) {
            c.after(f);
        }
        EXPECT_EQ(f.decode(), c.want) << c.what;
    }
    // Null records or arguments are refused without a read.
    GeometryFixture f;
    ASSERT_TRUE(f.prepare());
    VMSVGA3DD3D9VertexBounds p, t;
    const char *reason = nullptr;
    // Each of the three calls has one bad argument, first the missing plan. All others come from a
    // fixture that is known to prepare.
    EXPECT_FALSE(vmsvga3d_d3d9_decode_geometry_bounds(f.surfaces, f.streams, f.elements,
                                                      f.decls.data(), 3, nullptr, &f.r, &f.isurf,
                                                      f.stream_count, &p, &t, &reason));
    // The stream arrays have 32 entries, so a count of 33 would lead the decoder past their end.
    EXPECT_FALSE(vmsvga3d_d3d9_decode_geometry_bounds(f.surfaces, f.streams, f.elements,
                                                      f.decls.data(), 3, &f.plan, &f.r, &f.isurf,
                                                      33, &p, &t, &reason));
    // Both bounds are outputs, and the position bounds may not be left out even if a caller wants
    // the coordinates alone.
    EXPECT_FALSE(vmsvga3d_d3d9_decode_geometry_bounds(f.surfaces, f.streams, f.elements,
                                                      f.decls.data(), 3, &f.plan, &f.r, &f.isurf,
                                                      f.stream_count, nullptr, &t, &reason));
}

} // namespace
