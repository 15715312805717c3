// The DX pipeline's input assembler and constant buffers: element layouts,
// vertex-buffer validity, topologies, triangle fans turned into lists (32-bit
// indices kept whole), host constant-buffer sizes, plans and pending slot
// ranges, and their live steps against the recording renderer.
#include "fixture.h"

#include "hw/display/svga3d/dx/pipeline.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace
{
// Stands for no object: the set plans turn it into an unbind, and destroying a layout entry leaves
// it as the entry's id.
constexpr uint32_t kNone = SVGA3D_INVALID_ID;
namespace dxgi = vmsvga_dxgi;

// ---- Element layouts ----

TEST(VmvgaDXInputAssembler, LayoutsKeepAtMost32Elements)
{
    // Eight more elements than an entry can hold. Each has its own index as inputRegister, which
    // lets the check on descs[31] show that the first 32 were kept in order.
    std::vector<SVGA3dInputElementDesc> descs(40);
    for (uint32_t i = 0; i < 40; i++) {
        descs[i] = {0, 4 * i, SVGA3D_R32_FLOAT, 0, 0, i};
    }
    SVGACOTableDXElementLayoutEntry entry;
    // Filling the entry with 0xAB means that the zero expected in pad has to be written by the
    // define call.
    memset(&entry, 0xAB, sizeof(entry));
    // Too many elements is no error: the call succeeds and cuts the count from 40 to 32.
    EXPECT_EQ(vmsvga3d_d3d10_element_layout_define_entry(7, 40, descs.data(), &entry), 1);
    EXPECT_EQ(entry.elid, 7u);
    EXPECT_EQ(entry.numDescs, 32u);
    EXPECT_EQ(entry.descs[31].inputRegister, 31u);
    EXPECT_EQ(entry.pad[0], 0u);
    // A null array is refused when an element is asked for, but accepted with a count of 0, which
    // defines an empty layout.
    EXPECT_EQ(vmsvga3d_d3d10_element_layout_define_entry(7, 1, nullptr, &entry), 0);
    EXPECT_EQ(vmsvga3d_d3d10_element_layout_define_entry(8, 0, nullptr, &entry), 1);
    EXPECT_EQ(entry.numDescs, 0u);
    EXPECT_EQ(vmsvga3d_d3d10_element_layout_destroy_entry(&entry), 1);
    EXPECT_EQ(entry.elid, kNone);

    VMSVGA3DD3D10InputLayoutSetPlan plan;
    // The second argument is the number of layouts in the table, so with 4 of them id 3 is the
    // last valid one. The invalid id passes even with an empty table, as unbinding looks nothing
    // up.
    EXPECT_EQ(vmsvga3d_d3d10_input_layout_set_plan(4, 4, &plan), 0);
    EXPECT_EQ(vmsvga3d_d3d10_input_layout_set_plan(3, 4, &plan), 1);
    // Setting a layout creates nothing on the host yet. The plan puts that off to the draw,
    // because the vertex shader's DXBC is needed for it.
    EXPECT_TRUE(plan.create_lazily_at_draw && plan.requires_vertex_shader_dxbc);
    EXPECT_EQ(vmsvga3d_d3d10_input_layout_set_plan(kNone, 0, &plan), 1);
    EXPECT_TRUE(plan.unbind);
    // The same plan object held true here after the previous call, so this also shows that a plan
    // is reset before it is filled.
    EXPECT_FALSE(plan.create_lazily_at_draw);
}

TEST(VmvgaDXInputAssembler, HostElementsTranslateTheirFormat)
{
    // Slot, offset, slot class, step rate and register all differ, so two fields swapped in the
    // translation would fail a check.
    SVGA3dInputElementDesc desc = {2, 12, SVGA3D_R32G32B32A32_FLOAT, 1, 3, 5};
    VMSVGA3DD3D10HostInputElement e;
    ASSERT_EQ(vmsvga3d_d3d10_input_element(&desc, &e), 1);
    // The guest's register number becomes the semantic index, which is how the host element is
    // matched to a shader input.
    EXPECT_EQ(e.semantic_index, 5u);
    EXPECT_EQ(e.format, dxgi::R32G32B32A32_FLOAT);
    EXPECT_EQ(e.input_slot, 2u);
    EXPECT_EQ(e.aligned_byte_offset, 12u);
    EXPECT_EQ(e.input_slot_class, 1u);
    EXPECT_EQ(e.instance_data_step_rate, 3u);
    // A format with no host counterpart is refused by both generations instead of being passed on
    // as unknown.
    desc.format = 0xFFFF;
    EXPECT_EQ(vmsvga3d_d3d10_input_element(&desc, &e), 0);
    EXPECT_EQ(vmsvga3d_d3d11_input_element(&desc, &e), 0);
}

// ---- Vertex buffers ----

TEST(VmvgaDXInputAssembler, VertexBufferBindingNeedsOneWholeVertex)
{
    // A binding holds if offset + stride fits in the buffer: 0 + 16 fits in 16 bytes, 4 + 16 does
    // not. A stride above 2048 becomes 0, after which only the offset has to fit, so 16 passes and
    // 17 fails. Without a buffer, stride and offset are cleared and the call succeeds. In the last
    // row the end is 0xFFFFFFF0 + 16 = 2^32, well inside 2^33 bytes.
    struct Case {
        bool has;
        uint64_t bytes;
        uint32_t stride, offset;
        int level;
        uint32_t bound_stride, bound_offset;
    } cases[] = {
        {true, 16, 16, 0, 1, 16, 0},
        {true, 16, 16, 4, 0, 0, 0},   // no whole vertex after the offset
        {true, 8, 16, 0, 0, 0, 0},    // smaller than one vertex
        {true, 16, 4096, 0, 1, 0, 0}, // oversized stride binds as 0
        {true, 16, 4096, 16, 1, 0, 16},
        {true, 16, 4096, 17, 0, 0, 0}, // past the buffer
        {true, 16, 2048, 0, 0, 0, 0},  // 2048 is still a stride
        {false, 0, 16, 4, 1, 0, 0},
        {true, 1ull << 33, 16, 0xFFFFFFF0u, 1, 16, 0xFFFFFFF0u},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.bytes << " " << c.stride << " " << c.offset);
        // Nothing is set here beforehand, so the zeroes expected in refused rows have to come from
        // the call.
        VMSVGA3DD3D10VertexBufferPipelineBinding b;
        EXPECT_EQ(
            vmsvga3d_d3d10_vertex_buffer_pipeline_binding(c.has, c.bytes, c.stride, c.offset, &b),
            c.level);
        EXPECT_EQ(b.stride, c.bound_stride);
        EXPECT_EQ(b.offset, c.bound_offset);
    }
}

TEST(VmvgaDXInputAssembler, VertexBufferPlansStayInsideTheSlots)
{
    // The middle entry unbinds, to show that one set command may mix bindings and unbindings.
    SVGA3dVertexBuffer vbs[3] = {{1, 16, 0}, {kNone, 0, 0}, {3, 8, 4}};
    VMSVGA3DD3D10VertexBufferSetPlan plan;
    // There are 32 slots. Start 31 with one buffer ends exactly at 32; start 32 is refused even
    // with a count of 0, and 30 + 3 = 33 runs over.
    EXPECT_EQ(vmsvga3d_d3d10_vertex_buffers_set_plan(31, 1, vbs, &plan), 1);
    EXPECT_EQ(vmsvga3d_d3d10_vertex_buffers_set_plan(32, 0, vbs, &plan), 0);
    EXPECT_EQ(vmsvga3d_d3d10_vertex_buffers_set_plan(30, 3, vbs, &plan), 0);
    EXPECT_EQ(vmsvga3d_d3d10_vertex_buffers_set_plan(0, 1, nullptr, &plan), 0);
    ASSERT_EQ(vmsvga3d_d3d10_vertex_buffers_set_plan(4, 3, vbs, &plan), 1);
    EXPECT_EQ(plan.start_buffer, 4u);
    EXPECT_EQ(plan.shadow_update_count, 3u);
    // Plan bindings are indexed from the start of the range, not by slot: bindings[1] belongs to
    // slot 5 here.
    EXPECT_FALSE(plan.bindings[0].unbind);
    EXPECT_TRUE(plan.bindings[1].unbind);
    EXPECT_EQ(plan.bindings[2].offset, 4u);
    EXPECT_EQ(plan.bind_timing, VMSVGA3D_D3D10_BIND_DRAW_SETUP);

    VMSVGA3DD3D10IndexBufferSetPlan ib;
    // An unbind drops the guest's offset of 8 to 0, while the same offset is kept when a surface
    // is named.
    EXPECT_EQ(vmsvga3d_d3d10_index_buffer_set_plan(kNone, SVGA3D_R16_UINT, 8, &ib), 1);
    EXPECT_TRUE(ib.unbind);
    EXPECT_EQ(ib.backend_offset, 0u);
    EXPECT_EQ(vmsvga3d_d3d10_index_buffer_set_plan(5, SVGA3D_R16_UINT, 8, &ib), 1);
    EXPECT_EQ(ib.backend_offset, 8u);
}

TEST(VmvgaDXInputAssembler, ChangedSizesMarkTheirSlots)
{
    VMSVGA3DDXContext c;
    uint64_t sizes[2] = {64, 0};
    // Slot 3 goes from 0 to 64 bytes and slot 4 stays at 0, so only bit 3 is set. A slot is marked
    // for a changed size, not for being in the range.
    ASSERT_TRUE(vmsvga3d_d3d10_vertex_buffer_sizes_update(&c, 3, 2, sizes));
    EXPECT_EQ(c.vertex_buffer_modified, 1ull << 3);
    EXPECT_EQ(c.renderer_dirty, VMSVGA3D_DX_DIRTY_VERTEX_BUFFERS);
    // Both masks are cleared by hand so that the repeat of the same sizes can show it marks
    // nothing.
    c.vertex_buffer_modified = c.renderer_dirty = 0;
    ASSERT_TRUE(vmsvga3d_d3d10_vertex_buffer_sizes_update(&c, 3, 2, sizes));
    EXPECT_EQ(c.vertex_buffer_modified, 0u);
    EXPECT_EQ(c.renderer_dirty, 0u);
    // Start 31 with 2 sizes reaches past slot 31. A start of 33 is refused although a count of 0
    // would touch no slot.
    EXPECT_FALSE(vmsvga3d_d3d10_vertex_buffer_sizes_update(&c, 31, 2, sizes));
    EXPECT_FALSE(vmsvga3d_d3d10_vertex_buffer_sizes_update(&c, 33, 0, sizes));
}

// ---- Topology ----

TEST(VmvgaDXInputAssembler, TopologiesMapByTheTable)
{
    // The two levels are the answers of the generation-10 and generation-11 lookups, 0 meaning
    // refused. Guest values 5 and 6 share native 5. From 11 to 42 the native value is the guest's
    // plus 22, so 11 gives 33 and 42 gives 64; these report level 3 on generation 10 and plain
    // support on 11. 43 is the first value past the table.
    struct Case {
        uint32_t guest;
        int level, level11;
        uint32_t native;
    } cases[] = {
        {0, 1, 1, 0},   {1, 1, 1, 4},   {2, 1, 1, 1},   {3, 1, 1, 2},  {4, 1, 1, 3},
        {5, 1, 1, 5},   {6, 1, 1, 5},   {7, 1, 1, 10},  {8, 1, 1, 11}, {9, 1, 1, 12},
        {10, 1, 1, 13}, {11, 3, 1, 33}, {42, 3, 1, 64}, {43, 0, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.guest);
        uint32_t native = 0xDEAD;
        EXPECT_EQ(vmsvga3d_d3d10_primitive_topology(c.guest, &native), c.level);
        // The native value is compared only for accepted topologies; what a refusal leaves there
        // is not part of the contract tested here.
        if (c.level) {
            EXPECT_EQ(native, c.native);
        }
        EXPECT_EQ(vmsvga3d_d3d11_primitive_topology(c.guest, &native), c.level11);
        VMSVGA3DD3D10TopologySetPlan plan;
        EXPECT_EQ(vmsvga3d_d3d10_topology_set_plan(c.guest, &plan), c.level);
        if (c.level) {
            // The plan carries both numbers: the guest's own for the shadow and the translated one
            // for the host.
            EXPECT_EQ(plan.topology, c.guest);
            EXPECT_EQ(plan.native_topology, c.native);
        }
    }
}

// ---- Triangle fans ----

template <typename T> std::vector<uint8_t> bytes_of(const std::vector<T> &v)
{
    // The generator takes its source indices as plain bytes, so this lays out 16-bit and 32-bit
    // test indices alike, in the host's byte order.
    std::vector<uint8_t> b(v.size() * sizeof(T));
    memcpy(b.data(), v.data(), b.size());
    return b;
}

// The list of a fan of COUNT vertices without an index buffer.
std::vector<uint32_t> fan_list(uint32_t count)
{
    std::vector<uint32_t> list;
    // For 5 vertices i runs from 1 to 3 and gives 0 1 2, 0 2 3, 0 3 4. Comparing i + 1 with the
    // count, instead of i with count - 1, keeps a count of 0 from wrapping round.
    for (uint32_t i = 1; i + 1 < count; i++) {
        list.insert(list.end(), {0, i, i + 1});
    }
    return list;
}

TEST(VmvgaDXInputAssembler, FansBecomeListsKeepingTheIndexWidth)
{
    // Capacity is in bytes, not indices. A fan of 4 makes 6 indices, 12 bytes at 16 bits, so 11 is
    // too small. The 70000-vertex fan makes 209994 indices: 420000 bytes would do at 16 bits, but
    // 32 bits need 839976. The short source has 6 bytes where 4 indices need 8. Format 0 without
    // an index buffer gives 16-bit output, which is why 65536 vertices are refused there.
    struct Case {
        const char *what;
        bool indexed;
        uint32_t count, format;
        std::vector<uint8_t> source;
        uint32_t capacity;
        bool ok;
        std::vector<uint32_t> list;
    } cases[] = {
        {"fan of 3", false, 3, 0, {}, 64, true, {0, 1, 2}},
        {"fan of 5", false, 5, 0, {}, 64, true, {0, 1, 2, 0, 2, 3, 0, 3, 4}},
        {"fan of 2", false, 2, 0, {}, 64, false, {}},
        {"fan of 65536", false, 65536, 0, {}, 1u << 20, false, {}},
        // Past 65535 vertices the list is of 32-bit indices, each whole.
        {"32-bit fan of 5", false, 5, dxgi::R32_UINT, {}, 64, true, fan_list(5)},
        {"32-bit fan of 70000",
         false,
         70000,
         dxgi::R32_UINT,
         {},
         4 * (3 * 70000 - 6),
         true,
         fan_list(70000)},
        {"32-bit fan output too small", false, 70000, dxgi::R32_UINT, {}, 3 * 70000 * 2, false, {}},
        {"32-bit fan past its limit",
         false,
         VMSVGA3D_DX_MAX_FAN_VERTICES_32 + 1,
         dxgi::R32_UINT,
         {},
         64,
         false,
         {}},
        {"output too small", false, 4, 0, {}, 11, false, {}},
        {"16-bit source",
         true,
         4,
         dxgi::R16_UINT,
         bytes_of<uint16_t>({9, 8, 7, 6}),
         64,
         true,
         {9, 8, 7, 9, 7, 6}},
        {"32-bit source kept whole",
         true,
         4,
         dxgi::R32_UINT,
         bytes_of<uint32_t>({70000, 1, 70001, 0x12345678}),
         64,
         true,
         {70000, 1, 70001, 70000, 70001, 0x12345678}},
        {"source too short", true, 4, dxgi::R16_UINT, bytes_of<uint16_t>({1, 2, 3}), 64, false, {}},
        {"float source", true, 3, dxgi::R32_FLOAT, bytes_of<uint32_t>({1, 2, 3}), 64, false, {}},
        {"16-bit source of 65536",
         true,
         65536,
         dxgi::R16_UINT,
         std::vector<uint8_t>(2 * 65536),
         1u << 20,
         false,
         {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The output has exactly the stated capacity, so a memory checker would catch a write past
        // it.
        std::vector<uint8_t> out(c.capacity, 0xEE);
        // The 99 makes a refusal prove that it stores 0, so a caller can rely on the count even
        // when the call failed.
        uint32_t generated = 99;
        bool ok = vmsvga3d_d3d10_triangle_fan_generate(
            c.indexed, c.count, c.format, c.source.empty() ? nullptr : c.source.data(),
            (uint32_t)c.source.size(), out.data(), c.capacity, &generated);
        EXPECT_EQ(ok, c.ok);
        if (!c.ok) {
            EXPECT_EQ(generated, 0u);
            continue;
        }
        // A fan of n vertices has n - 2 triangles, hence 3 * n - 6 indices; 5 vertices give 9.
        // Accepted rows have at least 3 vertices, so this does not wrap. It is asserted because
        // the copy below reads that many indices from the output.
        ASSERT_EQ(generated, 3 * c.count - 6);
        std::vector<uint32_t> list(generated);
        for (uint32_t i = 0; i < generated; i++) {
            // The output is as wide as the source format: 4 bytes for R32_UINT, otherwise 2,
            // including format 0. Widening both into 32-bit values lets one expected list serve
            // either case.
            if (c.format == dxgi::R32_UINT) {
                memcpy(&list[i], out.data() + 4 * i, 4);
            } else {
                uint16_t v;
                memcpy(&v, out.data() + 2 * i, 2);
                list[i] = v;
            }
        }
        EXPECT_EQ(list, c.list);
    }
}

// ---- Constant buffers ----

TEST(VmvgaDXConstantBuffers, HostSizesRoundUpAndCap)
{
    // The host size is the guest's rounded up to a multiple of 256 and capped at 65536, while the
    // copy is capped but not rounded: 257 gives 512 and 257. For 0xFFFFFFFF, adding 255 in 32 bits
    // would wrap to a tiny size, so the expected 65536 also guards the order of rounding and
    // capping.
    struct Case {
        uint32_t size, host, copy;
    } cases[] = {
        {0, 0, 0},       {1, 256, 1},           {100, 256, 100},       {256, 256, 256},
        {257, 512, 257}, {65536, 65536, 65536}, {70000, 65536, 65536}, {0xFFFFFFFF, 65536, 65536}};
    for (const Case &c : cases) {
        uint32_t host, copy;
        vmsvga3d_dx_constant_buffer_sizes(c.size, &host, &copy);
        EXPECT_EQ(host, c.host) << c.size;
        EXPECT_EQ(copy, c.copy) << c.size;
    }
}

TEST(VmvgaDXConstantBuffers, PlansCheckSlotTypeAndRange)
{
    // Types count from 1, and generation 10 refuses types 4 and 6, which generation 11 takes. 4000
    // + 100 = 4100 is past an image of 4096 bytes, and an offset of 5000 is refused even with size
    // 0. A zero size inside the image is accepted but neither creates nor unbinds. 70000 bytes
    // pass with an image of 65536 because the range is checked after the cap.
    struct Case {
        const char *what;
        uint32_t slot, type, sid, offset, size;
        uint64_t bytes;
        int level10, level11;
        bool unbind, create;
    } cases[] = {
        {"100 bytes", 0, 1, 5, 0, 100, 4096, 1, 1, false, true},
        {"slot 15", 15, 2, 5, 0, 16, 4096, 1, 1, false, true},
        {"slot 16", 16, 1, 5, 0, 16, 4096, 0, 0, false, false},
        {"hull stage", 0, 4, 5, 0, 16, 4096, 0, 1, false, true},
        {"compute stage", 0, 6, 5, 0, 16, 4096, 0, 1, false, true},
        {"type 7", 0, 7, 5, 0, 16, 4096, 0, 0, false, false},
        {"unbind", 3, 1, kNone, 0, 0, 0, 1, 1, true, false},
        {"past the image", 0, 1, 5, 4000, 100, 4096, 0, 0, false, false},
        {"offset past the image", 0, 1, 5, 5000, 0, 4096, 0, 0, false, false},
        {"zero size", 0, 1, 5, 16, 0, 4096, 1, 1, false, false},
        {"70000 bytes", 0, 1, 5, 0, 70000, 65536, 1, 1, false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        VMSVGA3DD3D10ConstantBufferPlan p10;
        VMSVGA3DD3D11ConstantBufferPlan p11;
        EXPECT_EQ(vmsvga3d_d3d10_constant_buffer_plan(c.slot, c.type, c.sid, c.offset, c.size, true,
                                                      c.bytes, true, &p10),
                  c.level10);
        EXPECT_EQ(vmsvga3d_d3d11_constant_buffer_plan(c.slot, c.type, c.sid, c.offset, c.size, true,
                                                      c.bytes, true, &p11),
                  c.level11);
        // The plan's contents are compared for generation 10 only; for generation 11 this test
        // looks at the returned level alone.
        if (c.level10) {
            EXPECT_TRUE(p10.shadow_update);
            EXPECT_EQ(p10.unbind, c.unbind);
            EXPECT_EQ(p10.create_buffer, c.create);
            EXPECT_EQ(p10.create_desc.valid, c.create);
            if (c.create) {
                // The buffer is created at the rounded host size, not the size the guest asked
                // for. Bind flag 4 is Direct3D's constant-buffer bit.
                EXPECT_EQ(p10.create_desc.byte_width, p10.backend_buffer_size);
                EXPECT_EQ(p10.create_desc.bind_flags, 4u);
            }
        }
    }
    // A refused range still leaves a plan the shadow takes.
    VMSVGA3DD3D10ConstantBufferPlan p;
    EXPECT_EQ(vmsvga3d_d3d10_constant_buffer_plan(2, 1, 5, 4000, 100, true, 4096, true, &p), 0);
    // The shadow has to follow what the guest set even when the host cannot bind it, so slot and
    // offset are filled in although the call returns 0.
    EXPECT_TRUE(p.shadow_update);
    EXPECT_EQ(p.slot, 2u);
    EXPECT_EQ(p.offset_in_bytes, 4000u);
    // The range of 16 bytes is good here. Clearing either of the two booleans alone is enough to
    // have the plan refused.
    EXPECT_EQ(vmsvga3d_d3d10_constant_buffer_plan(0, 1, 5, 0, 16, true, 4096, false, &p), 0);
    EXPECT_EQ(vmsvga3d_d3d10_constant_buffer_plan(0, 1, 5, 0, 16, false, 4096, true, &p), 0);
}

TEST(VmvgaDXConstantBuffers, PendingRangesGrowToCoverEachSlot)
{
    // One start and count per stage must cover all marked slots, gaps included: 5 and then 2 gives
    // start 2 and count 4, which takes in slots 3 and 4 too. The order of marking does not matter,
    // and marking a slot twice adds nothing.
    struct Case {
        std::vector<uint32_t> slots;
        uint32_t start, count;
    } cases[] = {
        {{5}, 5, 1}, {{5, 2}, 2, 4}, {{2, 5}, 2, 4}, {{7, 7}, 7, 1}, {{15, 0}, 0, 16},
    };
    for (const Case &c : cases) {
        // A new context for each row, because a pending range only grows and would carry over into
        // the next one.
        VMSVGA3DDXContext ctx;
        for (uint32_t slot : c.slots) {
            EXPECT_EQ(vmsvga3d_d3d11_constant_buffer_mark_pending(&ctx, 1, slot), 1u);
        }
        EXPECT_EQ(ctx.constant_buffer_start_slot[1], c.start);
        EXPECT_EQ(ctx.constant_buffer_num_buffers[1], c.count);
    }
    VMSVGA3DDXContext ctx;
    // Slot 16 and stage 6 are the first values out of range. Both return 0, and the range of stage
    // 1 stays empty.
    EXPECT_EQ(vmsvga3d_d3d11_constant_buffer_mark_pending(&ctx, 1, 16), 0u);
    EXPECT_EQ(vmsvga3d_d3d11_constant_buffer_mark_pending(&ctx, 6, 0), 0u);
    EXPECT_EQ(ctx.constant_buffer_num_buffers[1], 0u);
}

class VmvgaDXPipelineFixture : public VmvgaDXTest
{
  protected:
    // A buffer surface SID of BYTES bytes whose first image holds FILL.
    VMSVGA3DSurface *buffer(uint32_t sid, uint32_t bytes, uint8_t fill, uint32_t flags = 0)
    {
        VMSVGA3DSurface *surf = surface(sid, flags, SVGA3D_BUFFER, 1, bytes, 1, 0);
        // A surface that could not be made is returned as it is, so the calling test can assert on
        // it instead of crashing in the fill.
        if (surf && surf->mips && surf->mips[0].data) {
            memset(surf->mips[0].data, fill, surf->mips[0].data_size);
        }
        return surf;
    }
    VMSVGA3DDXContext *ctx() { return vmsvga3d_dx_context_get(s, kDXTestContext); }
};
using VmvgaDXPipelineTest = VmvgaDXPasses<VmvgaDXPipelineFixture>;
// The tests run once per pass. Checks on logged renderer calls stand behind recording(), while
// return values and context state are checked in all passes.
VMVGA_DX_PASSES(VmvgaDXPipelineTest);

TEST_P(VmvgaDXPipelineTest, ConstantBufferCopiesArePaddedWithZeroes)
{
    VMSVGA3DSurface *surf = buffer(5, 4096, 0x11);
    ASSERT_NE(surf, nullptr);
    ASSERT_NE(surf->mips[0].data, nullptr);
    VMSVGA3DD3D10ConstantBufferPlan plan;
    // Type 2 is stage 1. The 100 bytes start at offset 100 of the image and round up to a host
    // buffer of 256.
    ASSERT_EQ(vmsvga3d_d3d10_constant_buffer_plan(15, 2, 5, 100, 100, true, surf->mips[0].data_size,
                                                  true, &plan),
              1);
    // Calls logged while the surface was being made must not mix with those of the step under
    // test.
    RecordingRenderer::log.clear();
    ASSERT_TRUE(vmsvga3d_d3d10_constant_buffer_live(s, kDXTestContext, &plan, surf));
    // 256 bytes: the first 100 the guest's, the last 156 zero.
    if (recording()) {
        // The 17 is the fill byte 0x11 in the copied part, and the zeroes after it come from the
        // padding.
        EXPECT_EQ(
            RecordingRenderer::calls("d3d11_constant_buffer_define"),
            std::vector<std::string>{"d3d11_constant_buffer_define(3, 1, 15, 256, 256, 17, 0, 0)"});
    }
    // A successful live step also marks the slot pending for its stage, here slot 15 alone.
    EXPECT_EQ(ctx()->constant_buffer_start_slot[1], 15u);
    EXPECT_EQ(ctx()->constant_buffer_num_buffers[1], 1u);

    // A zero-size binding of the surface destroys the host buffer.
    ASSERT_EQ(vmsvga3d_d3d10_constant_buffer_plan(15, 2, 5, 0, 0, true, 4096, true, &plan), 1);
    ASSERT_TRUE(vmsvga3d_d3d10_constant_buffer_live(s, kDXTestContext, &plan, surf));
    if (recording()) {
        EXPECT_EQ(RecordingRenderer::calls("d3d11_constant_buffer_destroy"),
                  std::vector<std::string>{"d3d11_constant_buffer_destroy(3, 1, 15)"});
    }

    // Stage 3 is not a generation-10 stage; a forged plan past the image
    // is refused before the renderer sees it.
    plan.stage_index = 3;
    EXPECT_FALSE(vmsvga3d_d3d10_constant_buffer_live(s, kDXTestContext, &plan, surf));
    // The plan is built anew because the last one still carries the forged stage, which would be
    // refused for that reason first.
    ASSERT_EQ(vmsvga3d_d3d10_constant_buffer_plan(0, 1, 5, 0, 256, true, 4096, true, &plan), 1);
    // 4000 + 256 = 4256 lies past the 4096-byte image. The live step therefore has to check the
    // range against the surface itself and cannot rely on the plan call having done so.
    plan.offset_in_bytes = 4000;
    RecordingRenderer::log.clear();
    EXPECT_FALSE(vmsvga3d_d3d10_constant_buffer_live(s, kDXTestContext, &plan, surf));
    if (recording()) {
        EXPECT_TRUE(RecordingRenderer::calls("d3d11_constant_buffer").empty());
    }
}

TEST_P(VmvgaDXPipelineTest, FirstConstantWindowsBindAtMost14Slots)
{
    uint32_t first[16] = {}, counts[16] = {};
    // The guest has 16 slots but the host call takes 14, so a range is first checked against 16
    // and then cut at 14. Slots 12 to 15 bind 12 and 13 only; start 14 with 2 leaves nothing and
    // succeeds without a call. 10 + 7 = 17 is refused whole, not cut, and so is a start of 17 with
    // count 0.
    struct Case {
        uint32_t type, start, count;
        bool ok;
        const char *call;
    } cases[] = {
        {1, 12, 4, true, "d3d11_set_constant_buffers1(3, 0, 12, 2)"},
        {6, 0, 16, true, "d3d11_set_constant_buffers1(3, 5, 0, 14)"},
        {2, 14, 2, true, nullptr},
        {1, 0, 0, true, nullptr},
        {7, 0, 0, false, nullptr},
        {1, 17, 0, false, nullptr},
        {1, 10, 7, false, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.type << " " << c.start << " " << c.count);
        RecordingRenderer::log.clear();
        EXPECT_EQ(vmsvga3d_d3d11_constant_buffers_bind_live(s->dxvk, kDXTestContext, c.type,
                                                            c.start, c.count, first, counts),
                  c.ok);
        std::vector<std::string> calls = RecordingRenderer::calls("d3d11_set_constant_buffers1");
        if (recording()) {
            // A row without a call string expects an empty log, whether the range was refused or
            // simply had nothing to bind.
            EXPECT_EQ(calls,
                      c.call ? std::vector<std::string>{c.call} : std::vector<std::string>{});
        }
    }
}

TEST_P(VmvgaDXPipelineTest, RefreshRewritesEveryBindingOfTheSurface)
{
    // The refresh passes over surfaces without this bit, as the last part of the test shows with
    // surface 8.
    constexpr uint32_t kBoundAsConstantBuffer = 1u << 22;
    VMSVGA3DSurface *surf = buffer(6, 512, 0x22, kBoundAsConstantBuffer);
    ASSERT_NE(surf, nullptr);
    // Vertex slot 2 and pixel slot 0 bound by the guest's commands; pixel
    // slot 1 names a surface that is not there.
    for (std::vector<uint32_t> set : {std::vector<uint32_t>{2, 1, 6, 16, 100}, {0, 2, 6, 0, 512}}) {
        // The five command words are slot, type, surface id, offset and size. The length is passed
        // in bytes, hence the 4.
        ASSERT_TRUE(vmsvga3d_d3d10_command(s, kDXTestContext,
                                           SVGA_3D_CMD_DX_SET_SINGLE_CONSTANT_BUFFER, set.data(),
                                           (uint32_t)set.size() * 4));
    }
    // Written straight into the shadow, since no surface 7 exists. Refreshing surface 6 must step
    // over this binding and still succeed.
    ctx()->shadow.shaderState[1].constantBuffers[1] = {7, 0, 512};
    RecordingRenderer::log.clear();
    {
        DiagnosticGate gate;
        testing::internal::CaptureStderr();
        // All stages and slots are searched for surface 6. The vertex binding of 100 bytes is
        // reported with a backend size of 256, the size its host buffer was rounded up to.
        EXPECT_TRUE(vmsvga3d_dx_constant_buffers_refresh_sid_live(s, 6));
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("VMVGA-DX-CB-REFRESH cid=3 stage=0 slot=2 sid=6 offset=16 size=100 "
                           "backend=256 result=OK"),
                  std::string::npos)
            << err;
    }
    if (recording()) {
        // 34 is the fill byte 0x22. Two updates are expected, and none for pixel slot 1, which
        // names another surface.
        EXPECT_EQ(RecordingRenderer::calls("d3d11_constant_buffer_update"),
                  (std::vector<std::string>{
                      "d3d11_constant_buffer_update(3, 0, 2, 100, 256, 34, 34, 34)",
                      "d3d11_constant_buffer_update(3, 1, 0, 512, 512, 34, 34, 34)"}));
    }
    // A binding the guest moved past the image stops the refresh.
    ctx()->shadow.shaderState[0].constantBuffers[2] = {6, 500, 100};
    {
        DiagnosticGate gate;
        testing::internal::CaptureStderr();
        // 500 + 100 = 600 runs past the 512-byte image, so the refresh fails and gives the range
        // as its reason.
        EXPECT_FALSE(vmsvga3d_dx_constant_buffers_refresh_sid_live(s, 6));
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("result=FAIL reason=range"), std::string::npos) << err;
    }
    // Without a capture the lines stay silent.
    testing::internal::CaptureStderr();
    // The moved binding is still in place, so this call has a failure it could report. Only its
    // silence is checked, not its result.
    vmsvga3d_dx_constant_buffers_refresh_sid_live(s, 6);
    EXPECT_EQ(testing::internal::GetCapturedStderr().find("VMVGA-DX-CB-REFRESH"),
              std::string::npos);
    // A surface not marked as a constant buffer is left alone.
    buffer(8, 512, 0x33);
    // The binding is within the image, so the missing flag is the only thing that can keep the
    // surface from being updated. Leaving it alone counts as success.
    ctx()->shadow.shaderState[0].constantBuffers[3] = {8, 0, 64};
    RecordingRenderer::log.clear();
    EXPECT_TRUE(vmsvga3d_dx_constant_buffers_refresh_sid_live(s, 8));
    if (recording()) {
        EXPECT_TRUE(RecordingRenderer::calls("d3d11_constant_buffer_update").empty());
    }
}
} // namespace
