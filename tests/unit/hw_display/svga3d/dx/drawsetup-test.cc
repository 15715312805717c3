// The DX draw-time setup, on the recording renderer and on the real one
// (the calls made, on the recording one alone): the fixed order of
// the host calls, viewports, topologies by adapter generation, the output
// merger's refusal of overlapping views, constant-buffer slots, vertex
// buffers bound in runs, triangle fans drawn from the bound index buffer,
// shader objects read from MOBs, stream output and the shader stages with
// their pipeline variants.
#include "fixture.h"

#include "hw/display/svga3d/dx/pipeline.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace
{
// The invalid id stands for "no object" in shadow fields and table entries. Logged calls print it
// as 4294967295 where they take an id, while a slot without a buffer is logged as -1.
constexpr uint32_t kNone = SVGA3D_INVALID_ID;
// Surface flags passed to buffer(). They matter to the outcome: a buffer that lacks bit 26 is
// refused as a stream-output target, whatever its size.
constexpr uint32_t kBindVertexBuffer = 1u << 20, kBindIndexBuffer = 1u << 21;
constexpr uint32_t kBindStreamOutput = 1u << 26;
// Guest page numbers behind the fixture's MOBs, and each MOB id equals its page number. The layout
// MOB spans two pages, 41 and 42, so the next one starts at 43; keep the ranges apart when adding
// one.
constexpr uint64_t kShaderPage = 40, kLayoutPage = 41, kSOPage = 43, kBlobPage = 44;
namespace dxgi = vmsvga_dxgi;

// The name of a logged call.
std::string name_of(const std::string &line)
{
    // A line without a parenthesis comes back whole, because find() then returns npos and substr()
    // takes everything.
    return line.substr(0, line.find('('));
}

// Gives the tests four MOBs and short ways to fill them. A test writes table entries or shader
// tokens into the guest page, points the context at them with a FIFO command, edits the context's
// shadow state and dirty bits, then calls the setup and compares the recorder's log. Tests clear
// that log just before the call they measure, so the calls made while preparing do not count.
class VmvgaDXDrawSetupFixture : public VmvgaDXTest
{
  protected:
    // Hides the base class's SetUp, so that one has to be called here, and first: the MOB
    // definitions work on the adapter it prepares.
    void SetUp() override
    {
        // A failed assertion in the base returns from the base alone, and the lines below would
        // still run.
        VmvgaDXTest::SetUp();
        define_range_mob(40, kShaderPage, 4096);
        define_range_mob(41, kLayoutPage, 4096 * 2);
        define_range_mob(43, kSOPage, 4096);
        define_range_mob(44, kBlobPage, 4096);
    }
    // Looked up at each call instead of kept in the fixture, so a test that binds another context
    // image can simply ask again.
    VMSVGA3DDXContext *ctx() { return vmsvga3d_dx_context_get(s, kDXTestContext); }
    // A buffer is a surface of one mip level, one row high, whose width is its size in bytes. The
    // flags decide what it may be bound as.
    VMSVGA3DSurface *buffer(uint32_t sid, uint32_t bytes, uint32_t flags)
    {
        return surface(sid, flags, SVGA3D_BUFFER, 1, bytes, 1, 0);
    }
    // Writes a shader's table entry and points the context's shader table at the page. Entries are
    // 32 bytes and the table is declared with 16 of them, so ids 0 to 15 are usable: shader 2 lies
    // at byte 64, and id 200 serves elsewhere as one that does not exist.
    void shader_entry(uint32_t id, uint32_t type, uint32_t size)
    {
        // The entry starts with offset 0 and no MOB, so defining a shader gives it no code. That
        // comes with a later bind, which fills in these two fields.
        SVGACOTableDXShaderEntry e = {type, size, 0, kNone, {}};
        memcpy(page(kShaderPage) + 32 * id, &e, sizeof(e));
        // The second word, 16, is the payload size in bytes: context, MOB, table type and the
        // valid size of the table, four words.
        run({SVGA_3D_CMD_DX_SET_COTABLE, 16, kDXTestContext, 40, SVGA_COTABLE_DXSHADER, 32 * 16});
    }
    // Writes an input layout's table entry. The entry is built by the adapter's own define
    // function, so descriptors it does not accept end the helper here. Entries take 1024 bytes and
    // the table is declared with four, which leaves ids 0 to 3.
    void layout_entry(uint32_t id, std::vector<SVGA3dInputElementDesc> descs)
    {
        SVGACOTableDXElementLayoutEntry e;
        ASSERT_EQ(vmsvga3d_d3d10_element_layout_define_entry(id, (uint32_t)descs.size(),
                                                             descs.data(), &e),
                  1);
        memcpy(page(kLayoutPage) + 1024 * id, &e, sizeof(e));
        run({SVGA_3D_CMD_DX_SET_COTABLE, 16, kDXTestContext, 41, SVGA_COTABLE_ELEMENTLAYOUT,
             1024 * 4});
    }
    // The renderer's calls that bind state, by name, in order.
    std::vector<std::string> bind_order()
    {
        // Adjacent repeats are folded into one name: sampler calls for three stages in a row show
        // up once. A name that returns after another call is listed again, so a step split in two
        // by a reordering still shows.
        std::vector<std::string> out;
        for (const std::string &line : RecordingRenderer::log) {
            std::string n = name_of(line);
            // rfind() with position 0 can match at the very start alone, which makes it a prefix
            // test.
            if ((n.rfind("d3d11_set_", 0) == 0 || n == "d3d11_shader_set") &&
                (out.empty() || out.back() != n)) {
                out.push_back(n);
            }
        }
        return out;
    }
    // Binds a minimal shader of TYPE (version token VERSION) as SHID.
    bool bind_blob(uint32_t shid, uint32_t type, uint32_t version)
    {
        // Three words: the version token, the length in words including these two, and one
        // instruction. The high half of the version is the program type and the low byte the
        // model, so 0x00010040 is a vertex shader of model 4.0. Those program types are not the
        // adapter's shader types: pixel is 0 in the token but 2 in the entry, geometry is 2 but 3.
        uint32_t blob[3] = {version, 3, 0x0100003E}; // ret
        // The tokens go to the start of the same page each time, so the next call overwrites them.
        memcpy(page(kBlobPage), blob, sizeof(blob));
        // The entry must exist and carry the exact size, 12 bytes, before the bind, since the bind
        // learns from it how much to read from the MOB. Calling this again for the same id also
        // resets that id's MOB and offset.
        shader_entry(shid, type, sizeof(blob));
        SVGA3dCmdDXBindShader cmd = {kDXTestContext, shid, 44, 0};
        return vmsvga3d_d3d10_shader_bind_live(s, &cmd);
    }
};
using VmvgaDXDrawSetupTest = VmvgaDXPasses<VmvgaDXDrawSetupFixture>;
// The TEST_P cases run through these passes and guard what they read from the log with
// recording(). Cases that edit or read the recorder's own data, such as its shader records or
// buffer bytes, are written as TEST_F on the fixture instead.
VMVGA_DX_PASSES(VmvgaDXDrawSetupTest);

// ---- The fixed order ----

TEST_P(VmvgaDXDrawSetupTest, DirtyStateReachesTheHostInTheFixedOrder)
{
    // The generation decides how many shader stages the setup walks, which the sampler count below
    // depends on.
    s->vgpu_generation = VMSVGA_VGPU_10;
    ASSERT_NE(buffer(9, 64, kBindVertexBuffer), nullptr);
    ASSERT_NE(buffer(10, 64, kBindIndexBuffer), nullptr);
    VMSVGA3DDXContext *c = ctx();
    c->shadow.inputAssembly.topology = 1;
    c->shadow.numViewports = 20;
    c->shadow.numScissorRects = 2;
    // The fields are the surface id, the stride and the offset. The slot is bound because two more
    // values say so: the count of slots in use covers slot 0, and bit 0 of the modified mask is
    // set.
    c->shadow.inputAssembly.vertexBuffers[0] = {9, 16, 0};
    c->vertex_buffer_max_bound = 1;
    c->vertex_buffer_modified = 1;
    c->shadow.inputAssembly.indexBufferSid = 10;
    c->shadow.inputAssembly.indexBufferFormat = SVGA3D_R16_UINT;
    c->constant_buffer_start_slot[0] = 12;
    c->constant_buffer_num_buffers[0] = 5;
    // The flag makes the setup take the prepared plan instead of rebuilding the targets from the
    // shadow. A plan of zero targets is valid too, and still leads to a host call, the one that
    // clears the slots.
    c->pending_so_targets_valid = true;
    ASSERT_EQ(vmsvga3d_d3d10_so_targets_plan(0, nullptr, &c->pending_so_targets), 1u);
    // With every bit set no step can be skipped, so the log shows the complete sequence.
    c->renderer_dirty = ~0ull;
    RecordingRenderer::log.clear();
    ASSERT_TRUE(vmsvga3d_dx_pipeline_setup_live(s, kDXTestContext));
    if (recording()) {
        // The comparison is on the whole sequence, so moving a step, dropping it or adding another
        // binding call fails here even if the final host state were the same.
        EXPECT_EQ(
            bind_order(),
            (std::vector<std::string>{
                "d3d11_set_primitive_topology", "d3d11_set_blend_state",
                "d3d11_set_depth_stencil_state", "d3d11_set_viewports", "d3d11_set_scissor_rects",
                "d3d11_set_rasterizer_state", "d3d11_set_samplers", "d3d11_set_render_targets",
                "d3d11_set_constant_buffers", "d3d11_set_vertex_buffers", "d3d11_set_index_buffer",
                "d3d11_set_shader_resources", "d3d11_set_stream_output_targets", "d3d11_shader_set",
                "d3d11_set_input_layout"}));
    }
    // 20 viewports bind 16; start slot 12 with 5 pending binds 2 (the host
    // has 14 slots); a generation-10 adapter binds three stages' samplers.
    if (recording()) {
        EXPECT_EQ(RecordingRenderer::calls("d3d11_set_viewports"),
                  std::vector<std::string>{"d3d11_set_viewports(16)"});
        // The numbers are context, stage, first slot and count. The requested range 12 to 16 is
        // cut to slots 12 and 13.
        EXPECT_EQ(RecordingRenderer::calls("d3d11_set_constant_buffers"),
                  std::vector<std::string>{"d3d11_set_constant_buffers(3, 0, 12, 2)"});
        EXPECT_EQ(RecordingRenderer::calls("d3d11_set_samplers").size(), 3u);
        // The numbers are the surface, the DXGI format and the byte offset; 57 is DXGI's R16_UINT.
        EXPECT_EQ(RecordingRenderer::calls("d3d11_set_index_buffer"),
                  std::vector<std::string>{"d3d11_set_index_buffer(10, 57, 0)"});
    }
    // The pending count and the pending plan are used up by the setup, so a later setup does not
    // send the same slots or target offsets again.
    EXPECT_EQ(c->constant_buffer_num_buffers[0], 0u);
    EXPECT_FALSE(c->pending_so_targets_valid);
    // Every bit the setup handles is one-shot once the host took it.
    EXPECT_EQ(c->renderer_dirty & (VMSVGA3D_DX_DIRTY_TOPOLOGY | VMSVGA3D_DX_DIRTY_BLEND |
                                   VMSVGA3D_DX_DIRTY_VIEWPORTS | VMSVGA3D_DX_DIRTY_RENDER_TARGETS |
                                   VMSVGA3D_DX_DIRTY_SO_TARGETS | VMSVGA3D_DX_DIRTY_SHADERS),
              0u);

    // A second setup with nothing dirty makes no binding call.
    RecordingRenderer::log.clear();
    // Cleared by hand, because ~0ull also set bits that the check above does not look at, and one
    // left over could cause a call here.
    c->renderer_dirty = 0;
    ASSERT_TRUE(vmsvga3d_dx_pipeline_setup_live(s, kDXTestContext));
    if (recording()) {
        EXPECT_TRUE(bind_order().empty());
    }
    // No context has this id, so the setup reports failure instead of touching the host.
    EXPECT_FALSE(vmsvga3d_dx_pipeline_setup_live(s, 200));
}

// Checks how a guest topology and viewport count turn into host values. Topology 11 is the first
// patch list: generation 11 sends it as Direct3D's 33, generation 10 sends nothing. Topology 6
// reaches the host as 5, the triangle strip. Topology 43 would come to 65 by the same step of 22,
// past Direct3D's last patch list, 64, so it makes no call.
TEST_P(VmvgaDXDrawSetupTest, TopologiesAndViewportCountsByGeneration)
{
    struct Case {
        uint32_t generation, topology, viewports;
        // The complete binding calls expected, in order; a topology that is not accepted shows as
        // a missing call, not as a failed setup.
        std::vector<std::string> calls;
    } cases[] = {
        {10, 11, 0, {"d3d11_set_viewports(0)"}},
        {11, 11, 3, {"d3d11_set_primitive_topology(33)", "d3d11_set_viewports(3)"}},
        {10, 6, 16, {"d3d11_set_primitive_topology(5)", "d3d11_set_viewports(16)"}},
        {11, 43, 255, {"d3d11_set_viewports(16)"}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(testing::Message() << k.generation << " " << k.topology);
        s->vgpu_generation = k.generation == 10 ? VMSVGA_VGPU_10 : VMSVGA_VGPU_11;
        VMSVGA3DDXContext *c = ctx();
        c->shadow.inputAssembly.topology = k.topology;
        // The shadow field has eight bits, so 255 is the largest count a guest can store; it is
        // bound as 16.
        c->shadow.numViewports = (uint8_t)k.viewports;
        // Just these two bits, so that other steps add no binding calls to the comparison.
        c->renderer_dirty = VMSVGA3D_DX_DIRTY_TOPOLOGY | VMSVGA3D_DX_DIRTY_VIEWPORTS;
        RecordingRenderer::log.clear();
        ASSERT_TRUE(vmsvga3d_dx_pipeline_setup_live(s, kDXTestContext));
        std::vector<std::string> calls;
        for (const std::string &line : RecordingRenderer::log) {
            // Leaves out logged calls that bind nothing.
            if (line.rfind("d3d11_set_", 0) == 0) {
                calls.push_back(line);
            }
        }
        if (recording()) {
            EXPECT_EQ(calls, k.calls);
        }
        // The bit is cleared even when nothing was set.
        EXPECT_EQ(c->renderer_dirty & VMSVGA3D_DX_DIRTY_TOPOLOGY, 0u);
    }
}

// Render targets and unordered access views share one row of output slots. Two render-target slots
// take 0 and 1, even though both hold no view, and views placed from slot 1 collide with the
// second. The test follows the refusal, the fallback that unbinds the outputs, and the recovery
// once the views start at slot 2.
TEST_P(VmvgaDXDrawSetupTest, OverlappingUnorderedAccessViewsUnbindEveryOutput)
{
    // UA view 4 on a texture made for unordered access.
    ASSERT_NE(surface64(7, 1ull << 33, SVGA3D_R32_UINT, 1, 16, 16, 1), nullptr);
    // View entries are 64 bytes, 16 words, so view 4 starts at byte 256 of the page; the table is
    // declared with eight entries.
    define_range_mob(45, 45, 4096);
    uint32_t view[16] = {7, SVGA3D_R32_UINT, SVGA3D_RESOURCE_TEXTURE2D, 0, 0, 1};
    memcpy(page(45) + 64 * 4, view, sizeof(view));
    run({SVGA_3D_CMD_DX_SET_COTABLE, 16, kDXTestContext, 45, SVGA_COTABLE_UAVIEW, 64 * 8});
    VMSVGA3DDXContext *c = ctx();
    c->render_target_count = 2;
    c->shadow.renderState.renderTargetViewIds[0] = kNone;
    c->shadow.renderState.renderTargetViewIds[1] = kNone;
    // Three entries are in use, but the last one is empty and is trimmed, so the log line and the
    // later bind both count two: the empty entry 0 and view 4 in entry 1.
    c->uav_max_bound = 3;
    c->shadow.uaViewIds[0] = c->shadow.uaViewIds[2] = kNone;
    c->shadow.uaViewIds[1] = 4;
    // The output slot that entry 0 lands in; entry 1 then lands in slot 2.
    c->shadow.uavSpliceIndex = 1;
    c->renderer_dirty = VMSVGA3D_DX_DIRTY_RENDER_TARGETS | VMSVGA3D_DX_DIRTY_VIEWPORTS;
    RecordingRenderer::log.clear();
    std::string err;
    {
        // The lines are printed while the gate is open, so the capture sits inside its scope. The
        // scope closes both before the setups that follow.
        DiagnosticGate gate;
        testing::internal::CaptureStderr();
        EXPECT_FALSE(vmsvga3d_dx_pipeline_setup_live(s, kDXTestContext));
        err = testing::internal::GetCapturedStderr();
    }
    EXPECT_NE(err.find("VMVGA-DX-OM-REJECT cid=3 rt-count=2 uav-start=1 uav-count=2 "
                       "reason=uav-overlaps-rtv"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("VMVGA-DX-OM-BIND cid=3 result=FAIL safe-unbind=OK"), std::string::npos);
    if (recording()) {
        // The fallback binds no render target and no depth view, and covers 64 view slots from
        // slot 0, so nothing from an earlier draw stays bound. The shorter name passed to calls()
        // also finds the longer one logged here.
        EXPECT_EQ(
            RecordingRenderer::calls("d3d11_set_render_targets"),
            std::vector<std::string>{"d3d11_set_render_targets_and_uavs(3, 0, 4294967295, 0, 64)"});
    }
    // The bit stays for the next draw; a dispatch goes on without outputs.
    EXPECT_TRUE(c->renderer_dirty & VMSVGA3D_DX_DIRTY_RENDER_TARGETS);
    // The last argument tells a draw from a dispatch: with false, the same refused outputs no
    // longer fail the setup.
    EXPECT_TRUE(vmsvga3d_d3d10_pipeline_setup_live(s, kDXTestContext, false));

    // The dirty bit is not set again here. The next setup binds because both the refused draw and
    // the dispatch left it set.
    c->shadow.uavSpliceIndex = 2;
    RecordingRenderer::log.clear();
    EXPECT_TRUE(vmsvga3d_dx_pipeline_setup_live(s, kDXTestContext));
    if (recording()) {
        // Two render targets in slots 0 and 1, no depth view, then two views from slot 2: the
        // ranges now touch without overlapping.
        EXPECT_EQ(
            RecordingRenderer::calls("d3d11_set_render_targets"),
            std::vector<std::string>{"d3d11_set_render_targets_and_uavs(3, 2, 4294967295, 2, 2)"});
    }
    EXPECT_FALSE(c->renderer_dirty & VMSVGA3D_DX_DIRTY_RENDER_TARGETS);
}

// ---- Input assembler live ----

TEST_P(VmvgaDXDrawSetupTest, ChangedVertexBufferSlotsBindInRuns)
{
    // The buffer is 16 bytes, room for exactly one vertex of stride 16 at offset 0. At offset 4
    // just 12 bytes remain, which is why slot 1 is expected to be bound empty.
    VMSVGA3DSurface *vb = buffer(9, 16, kBindVertexBuffer);
    ASSERT_NE(vb, nullptr);
    VMSVGA3DDXContext *c = ctx();
    c->shadow.inputAssembly.vertexBuffers[0] = {9, 16, 0};
    c->shadow.inputAssembly.vertexBuffers[1] = {9, 16, 4}; // no whole vertex left
    c->shadow.inputAssembly.vertexBuffers[2] = {9, 8, 0};  // unchanged: not rebound
    c->shadow.inputAssembly.vertexBuffers[3] = {9, 4096, 8};
    c->shadow.inputAssembly.vertexBuffers[4] = {0x8000, 16, 0};
    c->vertex_buffer_max_bound = 5;
    // Bits 0, 1, 3 and 4. The gap at slot 2 splits the changed slots into two runs, 0 to 1 and 3
    // to 4, and each run becomes one host call.
    c->vertex_buffer_modified = 0b11011;
    c->renderer_dirty = VMSVGA3D_DX_DIRTY_VERTEX_BUFFERS;
    RecordingRenderer::log.clear();
    // Calls the one step directly, so no other step of the setup can add to the log or to the
    // dirty bits.
    vmsvga3d_d3d10_pipeline_vertex_buffers_live(s, kDXTestContext);
    if (recording()) {
        // First slot and count, then surface, stride and offset for each slot. Slot 3's stride of
        // 4096 is sent as 0 with its offset kept. Slot 4 names a surface that does not exist and
        // is bound empty, and the run goes on through it.
        EXPECT_EQ(RecordingRenderer::calls("d3d11_set_vertex_buffers"),
                  (std::vector<std::string>{"d3d11_set_vertex_buffers(0, 2, 9, 16, 0, -1, 0, 0)",
                                            "d3d11_set_vertex_buffers(3, 2, 9, 0, 8, -1, 0, 0)"}));
    }
    EXPECT_EQ(c->renderer_dirty, 0u);
}

// An index buffer is bound if it exists, has an index format and has room for an index at its
// offset. In the 64-byte buffer a 32-bit index fits at 60, using bytes 60 to 63, but not at 61.
// What fails is bound as "no buffer", so the one from the first case cannot stay behind for the
// next draw.
TEST_P(VmvgaDXDrawSetupTest, IndexBuffersNeedAnIndexFormatAndRoom)
{
    ASSERT_NE(buffer(10, 64, kBindIndexBuffer), nullptr);
    struct Case {
        uint32_t sid, format, offset;
        const char *call;
    } cases[] = {
        {10, SVGA3D_R32_UINT, 60, "d3d11_set_index_buffer(10, 42, 60)"},
        {10, SVGA3D_R32_UINT, 61, "d3d11_set_index_buffer(-1, 0, 0)"},
        {10, SVGA3D_R32_FLOAT, 0, "d3d11_set_index_buffer(-1, 0, 0)"},
        {kNone, SVGA3D_R16_UINT, 0, "d3d11_set_index_buffer(-1, 0, 0)"},
        {0x8000, SVGA3D_R16_UINT, 0, "d3d11_set_index_buffer(-1, 0, 0)"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.call);
        VMSVGA3DDXContext *c = ctx();
        c->shadow.inputAssembly.indexBufferSid = k.sid;
        c->shadow.inputAssembly.indexBufferFormat = k.format;
        c->shadow.inputAssembly.indexBufferOffset = k.offset;
        c->renderer_dirty = VMSVGA3D_DX_DIRTY_INDEX_BUFFER;
        RecordingRenderer::log.clear();
        vmsvga3d_d3d10_pipeline_index_buffer_live(s, kDXTestContext);
        if (recording()) {
            // 42 is DXGI's R32_UINT. The unbinding call also drops the format and the offset.
            EXPECT_EQ(RecordingRenderer::calls("d3d11_set_index_buffer"),
                      std::vector<std::string>{k.call});
        }
    }
}

// Copies by memcpy instead of casting the byte pointer, which avoids alignment and aliasing
// trouble. Bytes past the last whole word are dropped.
std::vector<uint32_t> words_of(const std::vector<uint8_t> &bytes)
{
    std::vector<uint32_t> w(bytes.size() / 4);
    memcpy(w.data(), bytes.data(), w.size() * 4);
    return w;
}

// The index bytes are written into the recording renderer's copy of the
// buffer (LargeFanDrawsAndRestoresTheIndexBinding is the real device's case).
TEST_F(VmvgaDXDrawSetupFixture, IndexedFansDrawWholeIndicesAndRestoreTheBinding)
{
    VMSVGA3DSurface *ib = buffer(10, 64, kBindIndexBuffer);
    ASSERT_NE(ib, nullptr);
    // The recorder's bytes are looked up by this host surface, so it has to exist first.
    ASSERT_NE(ib->dxvk_surface, nullptr);
    // Index 70000 must stay 70000: a 16-bit list would draw vertex 4464.
    std::vector<uint32_t> indices = {0, 5, 70000, 70001, 70002, 3};
    // A reference, not a copy: resizing and filling it changes what the draw reads back. Its size,
    // not the surface's declared 64 bytes, is the limit the draws meet, first 24 bytes and later
    // 280,008.
    std::vector<uint8_t> &host = RecordingRenderer::bytes(ib->dxvk_surface);
    host.resize(indices.size() * 4);
    memcpy(host.data(), indices.data(), host.size());
    VMSVGA3DDXContext *c = ctx();
    c->shadow.inputAssembly.indexBufferSid = 10;
    c->shadow.inputAssembly.indexBufferFormat = SVGA3D_R32_UINT;
    // The offset of 4 skips the first index, and the draw's start of 1 skips another. The four
    // indices are thus read from byte 4 + 1 * 4 = 8, 16 bytes long.
    c->shadow.inputAssembly.indexBufferOffset = 4;
    c->renderer_dirty = VMSVGA3D_DX_DIRTY_INDEX_BUFFER;
    vmsvga3d_d3d10_pipeline_index_buffer_live(s, kDXTestContext);
    RecordingRenderer::log.clear();
    // The arguments are the index count, the first index and the base vertex. The base is handed
    // on to the host draw and is not added into the list.
    ASSERT_TRUE(vmsvga3d_d3d10_draw_indexed_triangle_fan_live(s, 4, 1, 7));
    if (recording()) {
        ASSERT_EQ(RecordingRenderer::index_lists.size(), 1u);
        // A fan of n indices becomes n - 2 triangles that share its first index: 70000, 70001,
        // 70002, 3 turns into two triangles, six indices, 24 bytes.
        EXPECT_EQ(words_of(RecordingRenderer::index_lists[0]),
                  (std::vector<uint32_t>{70000, 70001, 70002, 70000, 70002, 3}));
        // The order matters. The bound buffer is fetched and read before the list replaces it, the
        // draw runs as a triangle list (4), then topology and buffer go back to what they were,
        // with format 42 and offset 4. Last, both references are released: the new list's and the
        // one taken by the fetch.
        EXPECT_EQ(RecordingRenderer::calls("d3d11_"),
                  (std::vector<std::string>{
                      "d3d11_ready()", "d3d11_get_index_buffer(42, 4)",
                      "d3d11_read_index_buffer(8, 16)", "d3d11_create_immutable_index_buffer(24)",
                      "d3d11_set_native_index_buffer(-2, 42, 0)", "d3d11_set_primitive_topology(4)",
                      "d3d11_draw_indexed(6, 0, 7)", "d3d11_set_primitive_topology(5)",
                      "d3d11_set_native_index_buffer(10, 42, 4)", "d3d11_release_index_buffer(1)",
                      "d3d11_release_index_buffer(0)"}));
    }

    // A fan of 70,002 vertices: past the 16-bit limit, drawn whole.
    std::vector<uint32_t> big(70002);
    for (uint32_t i = 0; i < big.size(); i++) {
        // Odd values, so an index can't be mistaken for its position. The largest is 2 * 70001 + 1
        // = 140003, which does not fit in 16 bits.
        big[i] = 2 * i + 1;
    }
    host.resize(big.size() * 4);
    memcpy(host.data(), big.data(), host.size());
    c->shadow.inputAssembly.indexBufferOffset = 0;
    c->renderer_dirty = VMSVGA3D_DX_DIRTY_INDEX_BUFFER;
    vmsvga3d_d3d10_pipeline_index_buffer_live(s, kDXTestContext);
    RecordingRenderer::log.clear();
    ASSERT_TRUE(vmsvga3d_d3d10_draw_indexed_triangle_fan_live(s, 70002, 0, 0));
    std::vector<uint32_t> list = words_of(RecordingRenderer::index_lists.back());
    // Three indices for each of the 70,000 triangles, 210,000 in all.
    ASSERT_EQ(list.size(), 3u * 70002 - 6);
    // Triangle 34999 begins at 3 * 34999 with the fan's shared first index, 1. Its second corner
    // is position 35000, whose value is 2 * 35000 + 1 = 70001.
    EXPECT_EQ(list[3 * 34999], 1u);
    EXPECT_EQ(list[3 * 34999 + 1], 70001u); // vertex 35000's index, whole
    EXPECT_EQ(list.back(), 2u * 70001 + 1);
    if (recording()) {
        EXPECT_EQ(RecordingRenderer::calls("d3d11_draw_indexed"),
                  std::vector<std::string>{"d3d11_draw_indexed(210000, 0, 0)"});
    }
    // One index more than the buffer holds: nothing is made or drawn.
    RecordingRenderer::log.clear();
    EXPECT_FALSE(vmsvga3d_d3d10_draw_indexed_triangle_fan_live(s, 70003, 0, 0));
    if (recording()) {
        EXPECT_TRUE(RecordingRenderer::calls("d3d11_create_immutable_index_buffer").empty());
    }

    // Crafted counts and a range past the buffer draw nothing.
    struct Case {
        // Two indices make no triangle; 70000 from index 3 ends at 70003, one past the 70002 held;
        // the other two counts are far larger than the buffer.
        uint32_t count, start;
    } refused[] = {{2, 0}, {70000, 3}, {0x00AAAAAB, 0}, {0xFFFFFFFF, 0}};
    for (const Case &k : refused) {
        SCOPED_TRACE(k.count);
        RecordingRenderer::log.clear();
        EXPECT_FALSE(vmsvga3d_d3d10_draw_indexed_triangle_fan_live(s, k.count, k.start, 0));
        if (recording()) {
            EXPECT_TRUE(RecordingRenderer::calls("d3d11_draw_indexed").empty());
        }
    }
}

// ---- Shader objects ----

TEST_P(VmvgaDXDrawSetupTest, ShaderEntriesAndPlans)
{
    // The definition must name a type from 1 to 6 and at least 8 bytes of code. A result of 0
    // refuses and 1 accepts. The generation-10 function answers 3 for types 4 and 6, which the
    // generation-11 function accepts with 1.
    struct Case {
        uint32_t type, size;
        int level, level11;
    } cases[] = {{1, 7, 0, 0},  {1, 8, 1, 1}, {3, 8, 1, 1}, {4, 8, 3, 1},
                 {6, 64, 3, 1}, {0, 8, 0, 0}, {7, 8, 0, 0}};
    for (const Case &k : cases) {
        SCOPED_TRACE(testing::Message() << k.type << " " << k.size);
        SVGA3dCmdDXDefineShader cmd = {1, k.type, k.size};
        // Prefilled with nines, so the checks below pass only if the define functions wrote these
        // fields.
        SVGACOTableDXShaderEntry e = {9, 9, 9, 9, {}};
        EXPECT_EQ(vmsvga3d_d3d10_shader_define_entry(&cmd, &e), k.level);
        EXPECT_EQ(vmsvga3d_d3d11_shader_define_entry(&cmd, &e), k.level11);
        if (k.level) {
            EXPECT_EQ(e.mobid, kNone);
            EXPECT_EQ(e.offsetInBytes, 0u);
        }
    }
    // The arguments are the shader id, the type and the number of table entries. Type 4 is refused
    // here, and so is id 8 in a table of eight, whose last id is 7. The invalid id is accepted
    // even with an empty table, because it asks for an unbind and needs no entry; the create-time
    // options are then off.
    VMSVGA3DD3D10ShaderSetPlan plan;
    EXPECT_EQ(vmsvga3d_d3d10_shader_set_plan(0, 4, 8, &plan), 0);
    EXPECT_EQ(vmsvga3d_d3d10_shader_set_plan(8, 1, 8, &plan), 0);
    ASSERT_EQ(vmsvga3d_d3d10_shader_set_plan(2, 2, 8, &plan), 1);
    EXPECT_TRUE(plan.patch_pixel_resources_on_create && plan.create_if_missing_at_draw);
    ASSERT_EQ(vmsvga3d_d3d10_shader_set_plan(kNone, 3, 0, &plan), 1);
    EXPECT_TRUE(plan.unbind);
    EXPECT_FALSE(plan.create_if_missing_at_draw || plan.match_signatures_on_create ||
                 plan.stream_output_affects_geometry_creation);
    // Types count from 1 and stages from 0, so type 5 becomes stage 4. The starting 99 shows that
    // the call wrote the stage even with its result of 3.
    uint32_t stage = 99;
    EXPECT_EQ(vmsvga3d_d3d10_shader_stage(5, &stage), 3);
    EXPECT_EQ(stage, 4u);
    EXPECT_EQ(vmsvga3d_d3d11_shader_stage(5, &stage), 1);
    EXPECT_EQ(vmsvga3d_d3d10_shader_stage(7, &stage), 0);
}

// Follows a bind from the table entry to the bytes. The entry takes the new MOB and offset before
// the bytes are checked, so a refused bind still changes it: offset 4090 plus 12 bytes ends at
// 4102, past 4096, yet the entry keeps MOB 44 and 4090.
TEST_P(VmvgaDXDrawSetupTest, ShaderBytesComeFromInsideTheirMob)
{
    shader_entry(2, 1, 12);
    // Points at the entry the binds write to, which lets the loop see the effect of each bind.
    auto *entry = static_cast<SVGACOTableDXShaderEntry *>(
        vmsvga3d_dx_cotable_entry_ptr(s, kDXTestContext, SVGA_COTABLE_DXSHADER, 2));
    ASSERT_NE(entry, nullptr);
    struct Case {
        uint32_t mob, offset;
        bool ok;
        // The MOB the entry should hold afterwards. An unknown MOB is stored as the invalid id,
        // not as the number the guest gave.
        uint32_t entry_mob;
    } cases[] = {
        {kNone, 16, true, kNone}, // no MOB unbinds
        {77, 24, true, kNone},    // neither does an unknown one
        {44, 4096, false, 44},    // at the MOB's end
        {44, 4090, false, 44},    // runs past it
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(testing::Message() << k.mob << " " << k.offset);
        SVGA3dCmdDXBindShader cmd = {kDXTestContext, 2, k.mob, k.offset};
        RecordingRenderer::log.clear();
        EXPECT_EQ(vmsvga3d_d3d10_shader_bind_live(s, &cmd), k.ok);
        EXPECT_EQ(entry->mobid, k.entry_mob);
        EXPECT_EQ(entry->offsetInBytes, k.offset);
        if (recording()) {
            // Holds for the accepted cases as well: with no MOB there are no bytes to parse, so
            // the renderer gets no record.
            EXPECT_TRUE(RecordingRenderer::calls("d3d11_shader_bind_info").empty());
        }
    }
    SVGA3dCmdDXBindShader missing = {kDXTestContext, 200, 44, 0};
    EXPECT_FALSE(vmsvga3d_d3d10_shader_bind_live(s, &missing));

    // A vertex shader reaches the renderer's record; a hull shader is
    // refused on a generation-10 adapter after its parse, accepted on 11.
    RecordingRenderer::log.clear();
    // The expected numbers below are context, shader and type. New vertex code also drops the
    // context's input layouts, once, because a layout is made for a particular vertex shader.
    EXPECT_TRUE(bind_blob(2, 1, 0x00010040));
    if (recording()) {
        EXPECT_EQ(RecordingRenderer::calls("d3d11_shader_bind_info"),
                  std::vector<std::string>{"d3d11_shader_bind_info(3, 2, 1)"});
        EXPECT_EQ(RecordingRenderer::calls("d3d11_input_layout_context_invalidate").size(), 1u);
    }
    s->vgpu_generation = VMSVGA_VGPU_10;
    RecordingRenderer::log.clear();
    EXPECT_FALSE(bind_blob(3, 4, 0x00030050));
    if (recording()) {
        EXPECT_TRUE(RecordingRenderer::calls("d3d11_shader_bind_info").empty());
    }
    s->vgpu_generation = VMSVGA_VGPU_11;
    EXPECT_TRUE(bind_blob(3, 4, 0x00030050));
    // Bytes that do not parse are refused.
    uint32_t junk[3] = {0x00010040, 9, 0};
    memcpy(page(kBlobPage), junk, sizeof(junk));
    SVGA3dCmdDXBindShader cmd = {kDXTestContext, 2, 44, 0};
    RecordingRenderer::log.clear();
    EXPECT_FALSE(vmsvga3d_d3d10_shader_bind_live(s, &cmd));
    if (recording()) {
        EXPECT_TRUE(RecordingRenderer::calls("d3d11_shader_bind_info").empty());
    }
}

// Sends the bind through the command decoder, so the record's size check is covered as well as the
// bind itself.
TEST_P(VmvgaDXDrawSetupTest, BindShaderCommandReachesTheBinding)
{
    shader_entry(2, 1, 12);
    auto *entry = static_cast<SVGACOTableDXShaderEntry *>(
        vmsvga3d_dx_cotable_entry_ptr(s, kDXTestContext, SVGA_COTABLE_DXSHADER, 2));
    ASSERT_NE(entry, nullptr);
    uint32_t blob[3] = {0x00010040, 3, 0x0100003E}; // vs_4_0, ret
    memcpy(page(kBlobPage), blob, sizeof(blob));
    // A size of 0 means the true size of the words. Passing 12 declares a record shorter than the
    // 16 bytes the command needs, while the memory behind it stays whole.
    auto dx = [&](std::vector<uint32_t> words, uint32_t size = 0) {
        return vmsvga3d_d3d10_command(s, kDXTestContext, SVGA_3D_CMD_DX_BIND_SHADER, words.data(),
                                      size ? size : (uint32_t)words.size() * 4);
    };
    RecordingRenderer::log.clear();
    EXPECT_TRUE(dx({kDXTestContext, 2, 44, 0}));
    EXPECT_EQ(entry->mobid, 44u);
    if (recording()) {
        EXPECT_EQ(RecordingRenderer::calls("d3d11_shader_bind_info"),
                  std::vector<std::string>{"d3d11_shader_bind_info(3, 2, 1)"});
    }
    // A record shorter than its size, and a shader past the MOB's end.
    EXPECT_FALSE(dx({kDXTestContext, 2, 44, 0}, 12));
    EXPECT_FALSE(dx({kDXTestContext, 2, 44, 4090}));
    // No MOB unbinds.
    EXPECT_TRUE(dx({kDXTestContext, 2, kNone, 0}));
    EXPECT_EQ(entry->mobid, kNone);
}

// ---- Stream output ----

TEST(VmvgaDXStreamOutput, DeclarationsFindTheirComponents)
{
    SVGACOTableDXStreamOutputEntry entry = {};
    entry.numOutputStreamEntries = 3;
    entry.numOutputStreamStrides = 1;
    entry.mobid = kNone;
    // The fields used are the target slot, the register, the component mask and, last, the stream.
    SVGA3dStreamOutputDeclarationEntry decls[3] = {
        {0, 1, 0x6, 0, 0, 0}, // yz
        {1, 2, 0x5, 0, 0, 0}, // x and z: a hole
        {0, 3, 0x1, 0, 0, 2}, // no output of that register
    };
    // Register, component mask, semantic name and semantic index of each shader output.
    VMSVGA3DD3D10ShaderOutputSemantic outputs[2] = {{1, 0xE, "TEXCOORD", 4}, {2, 0xF, "COLOR", 0}};
    // Kept on the heap because the plan holds room for the longest declaration list.
    auto plan = std::make_unique<VMSVGA3DD3D10StreamOutputPlan>();
    ASSERT_TRUE(vmsvga3d_d3d10_stream_output_plan(&entry, decls, outputs, 2, plan.get()));
    // Start and count run from the lowest to the highest mask bit, counted in the register's
    // components. Mask 0x6 gives start 1 and count 2; mask 0x5 gives start 0 and count 3, which
    // takes the hole y along.
    EXPECT_EQ(plan->declarations[0].start_component, 1); // y of an output yzw
    EXPECT_EQ(plan->declarations[0].component_count, 2);
    EXPECT_STREQ(plan->declarations[0].semantic_name, "TEXCOORD");
    EXPECT_EQ(plan->declarations[0].semantic_index, 4u);
    EXPECT_EQ(plan->declarations[1].start_component, 0);
    EXPECT_EQ(plan->declarations[1].component_count, 3);
    EXPECT_EQ(plan->declarations[1].output_slot, 1);
    EXPECT_EQ(plan->declarations[2].stream, 2u);
    // One declaration without an output is enough to clear this, although the other two were
    // resolved.
    EXPECT_FALSE(plan->all_semantics_resolved);
    // Without outputs the list is still made, unresolved.
    decls[0].registerMask = 0x6;
    ASSERT_TRUE(vmsvga3d_d3d10_stream_output_plan(&entry, decls, nullptr, 0, plan.get()));
    // The same range as before, since it comes from the mask alone and the outputs add just the
    // names.
    EXPECT_EQ(plan->declarations[0].start_component, 1);
    EXPECT_EQ(plan->declarations[0].component_count, 2);
}

// A declaration across the outputs sharing a register becomes one entry
// for each output's components, in the register's order; one with a
// component of no output, or with no room left for the entries, stays
// one unresolved entry.
TEST(VmvgaDXStreamOutput, DeclarationsAcrossOutputsOfARegisterNameEachOutput)
{
    // Register 1 is shared by xy and zw, register 2 by x and yz, which leaves w of register 2
    // without an output.
    const VMSVGA3DD3D10ShaderOutputSemantic outputs[] = {{1, 0x3, "TEXCOORD", 0},
                                                         {1, 0xC, "TEXCOORD", 1},
                                                         {2, 0x1, "TEXCOORD", 2},
                                                         {2, 0x6, "TEXCOORD", 3}};
    struct Entry {
        const char *semantic;
        uint32_t index, start, count;
    };
    // Mask 0xF on register 1 splits into x and y of the first output and z and w of the second.
    // Mask 0x6 takes y from one and z from the other. The last case reaches the missing w, so it
    // stays one entry of four components without a name.
    const struct {
        uint32_t reg, mask;
        std::vector<Entry> want;
    } cases[] = {
        {1, 0xF, {{"TEXCOORD", 0, 0, 2}, {"TEXCOORD", 1, 2, 2}}},
        {1, 0x6, {{"TEXCOORD", 0, 1, 1}, {"TEXCOORD", 1, 2, 1}}},
        {2, 0x5, {{"TEXCOORD", 2, 0, 1}, {"TEXCOORD", 3, 1, 2}}}, // the hole y streamed too
        {1, 0xC, {{"TEXCOORD", 1, 2, 2}}},
        {2, 0xF, {{nullptr, 0, 0, 4}}}, // o2.w is no output's
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(testing::Message() << "o" << k.reg << " mask " << k.mask);
        SVGACOTableDXStreamOutputEntry entry = {};
        entry.numOutputStreamEntries = 2;
        entry.mobid = kNone;
        // The second declaration is a marker on slot 0. It always resolves to the first output, so
        // it shows where the split entries end and does not affect the resolved flag.
        const SVGA3dStreamOutputDeclarationEntry decls[2] = {{1, k.reg, static_cast<uint8_t>(k.mask), 0, 0, 0},
                                                             {0, 1, 0x1, 0, 0, 0}};
        auto plan = std::make_unique<VMSVGA3DD3D10StreamOutputPlan>();
        ASSERT_TRUE(vmsvga3d_d3d10_stream_output_plan(&entry, decls, outputs, 4, plan.get()));
        // The plan can hold more declarations than the guest's entry names: one split in two gives
        // three here.
        ASSERT_EQ(plan->declaration_count, k.want.size() + 1);
        for (size_t i = 0; i < k.want.size(); i++) {
            const VMSVGA3DD3D10StreamOutputDecl &d = plan->declarations[i];
            EXPECT_STREQ(d.semantic_name, k.want[i].semantic);
            EXPECT_EQ(d.semantic_index, k.want[i].index);
            EXPECT_EQ(d.start_component, k.want[i].start);
            EXPECT_EQ(d.component_count, k.want[i].count);
            EXPECT_EQ(d.output_slot, 1);
        }
        // The declaration after it follows its entries.
        EXPECT_STREQ(plan->declarations[k.want.size()].semantic_name, "TEXCOORD");
        EXPECT_EQ(plan->declarations[k.want.size()].output_slot, 0);
        EXPECT_EQ(plan->all_semantics_resolved, k.want[0].semantic != nullptr);
    }
    // A full list has no room for more entries than declarations.
    SVGACOTableDXStreamOutputEntry entry = {};
    entry.numOutputStreamEntries = VMSVGA3D_DX_MAX_SO_DECLS;
    entry.usesMob = 1;
    entry.mobid = 1;
    // Each declaration uses mask 0xC, which a single output covers, so the list fills exactly. The
    // last one, set below, uses 0xF and would need two entries.
    std::vector<SVGA3dStreamOutputDeclarationEntry> full(VMSVGA3D_DX_MAX_SO_DECLS,
                                                         {0, 1, 0xC, 0, 0, 0});
    full[VMSVGA3D_DX_MAX_SO_DECLS - 1] = {0, 1, 0xF, 0, 0, 0};
    auto plan = std::make_unique<VMSVGA3DD3D10StreamOutputPlan>();
    ASSERT_TRUE(vmsvga3d_d3d10_stream_output_plan(&entry, full.data(), outputs, 4, plan.get()));
    // The split is given up, not the plan: the last declaration remains as one nameless entry of
    // four components, and the call still succeeds.
    EXPECT_EQ(plan->declaration_count, VMSVGA3D_DX_MAX_SO_DECLS);
    EXPECT_STREQ(plan->declarations[0].semantic_name, "TEXCOORD");
    EXPECT_EQ(plan->declarations[VMSVGA3D_DX_MAX_SO_DECLS - 1].semantic_name, nullptr);
    EXPECT_EQ(plan->declarations[VMSVGA3D_DX_MAX_SO_DECLS - 1].component_count, 4);
    EXPECT_FALSE(plan->all_semantics_resolved);
}

// Covers the limits of the entry functions: 64 declarations in an inline record and 512 through a
// MOB, four strides, streams 0 to 3, and the size a bound MOB range must have. It also checks how
// a target list becomes a plan and how a plan is rebuilt from ids.
TEST(VmvgaDXStreamOutput, EntriesCheckCountsStreamsAndSizes)
{
    auto legacy = std::make_unique<SVGA3dCmdDXDefineStreamOutput>();
    SVGACOTableDXStreamOutputEntry entry;
    struct Case {
        uint32_t count, stream;
        // Stream 3 is the last one and 4 is refused. 0xFFFFFFFF is accepted, being Direct3D's
        // value for rasterizing no stream.
        uint32_t ok;
    } inline_cases[] = {{64, 0, 1}, {65, 0, 0}, {1, 3, 1}, {1, 4, 0}, {1, 0xFFFFFFFF, 1}};
    for (const Case &k : inline_cases) {
        *legacy = {};
        legacy->numOutputStreamEntries = k.count;
        legacy->rasterizedStream = k.stream;
        EXPECT_EQ(vmsvga3d_d3d10_stream_output_legacy_entry(legacy.get(), &entry), k.ok)
            << k.count << " " << k.stream;
    }
    // The entry holds the result of the last case, which was accepted.
    EXPECT_EQ(entry.numOutputStreamStrides, 4u); // one a target slot
    EXPECT_EQ(entry.mobid, kNone);
    SVGA3dCmdDXDefineStreamOutputWithMob mob = {1, 512, 4, {}, 0};
    EXPECT_EQ(vmsvga3d_d3d10_stream_output_mob_entry(&mob, &entry), 1u);
    EXPECT_TRUE(entry.usesMob);
    // A declaration takes 16 bytes, so 512 need 8192. A range one byte shorter is refused, and the
    // exact size is accepted.
    EXPECT_EQ(vmsvga3d_d3d10_stream_output_bind_entry(&entry, 5, 0, 16 * 512 - 1), 0u);
    EXPECT_EQ(vmsvga3d_d3d10_stream_output_bind_entry(&entry, 5, 0, 16 * 512), 1u);
    EXPECT_EQ(entry.mobid, 5u);
    mob.numOutputStreamEntries = 513;
    EXPECT_EQ(vmsvga3d_d3d10_stream_output_mob_entry(&mob, &entry), 0u);
    // Five strides, one more than there are target slots.
    mob = {1, 1, 5, {}, 0};
    EXPECT_EQ(vmsvga3d_d3d10_stream_output_mob_entry(&mob, &entry), 0u);
    // The generation-10 bind needs a MOB entry.
    EXPECT_EQ(vmsvga3d_d3d10_stream_output_destroy_entry(&entry), 1u);
    EXPECT_EQ(vmsvga3d_d3d10_stream_output_bind_entry(&entry, 5, 0, 64), 0u);
    EXPECT_EQ(vmsvga3d_d3d11_stream_output_bind(&entry, 5, 0, 64), 1u);

    // Surface, offset and size. The second has no surface, so it becomes inactive and its offset
    // of 8 is dropped. Slots past the given count are filled with the invalid id, and a count of 5
    // is refused because there are four slots.
    SVGA3dSoTarget targets[2] = {{7, 32, 64}, {kNone, 8, 0}};
    VMSVGA3DD3D10SOTargetsPlan plan;
    EXPECT_EQ(vmsvga3d_d3d10_so_targets_plan(5, targets, &plan), 0u);
    ASSERT_EQ(vmsvga3d_d3d10_so_targets_plan(2, targets, &plan), 1u);
    EXPECT_TRUE(plan.targets[0].active);
    EXPECT_EQ(plan.targets[0].offset, 32u);
    EXPECT_FALSE(plan.targets[1].active);
    EXPECT_EQ(plan.targets[1].offset, 0u);
    EXPECT_EQ(plan.shadow_targets[3], kNone);
    // The shadow remembers ids and not offsets, so a restored target gets the offset 0xFFFFFFFF,
    // with which Direct3D goes on where the last write ended. The ids came from the shadow, so it
    // needs no update.
    uint32_t ids[4] = {kNone, 7, kNone, kNone};
    ASSERT_EQ(vmsvga3d_d3d10_so_targets_restore_plan(ids, &plan), 1u);
    EXPECT_EQ(plan.targets[1].offset, kNone); // appends
    EXPECT_FALSE(plan.shadow_update);
}

// A buffer can't be stream-output target and input at once. Before surface 7 is used as input, the
// waiting targets are bound and then bound again without it.
TEST_P(VmvgaDXDrawSetupTest, TargetBufferBoundAsInputIsDroppedFromTheTargets)
{
    ASSERT_NE(buffer(7, 256, kBindStreamOutput | kBindVertexBuffer), nullptr);
    ASSERT_NE(buffer(8, 256, kBindStreamOutput), nullptr);
    VMSVGA3DDXContext *c = ctx();
    SVGA3dSoTarget targets[2] = {{7, 0, 256}, {8, 0, 256}};
    ASSERT_EQ(vmsvga3d_d3d10_so_targets_plan(2, targets, &c->pending_so_targets), 1u);
    c->pending_so_targets_valid = true;
    // The shadow already lists the targets while the host has not been told, the state between the
    // guest's command and the next draw.
    c->shadow.streamOut.targets[0] = 7;
    c->shadow.streamOut.targets[1] = 8;
    c->shadow.streamOut.targets[2] = c->shadow.streamOut.targets[3] = kNone;
    c->renderer_dirty |= VMSVGA3D_DX_DIRTY_SO_TARGETS;
    RecordingRenderer::log.clear();
    bool rebound = false;
    ASSERT_TRUE(vmsvga3d_d3d10_deferred_so_realize_before_sid(s, kDXTestContext, 7, &rebound));
    EXPECT_TRUE(rebound);
    if (recording()) {
        // Two calls are needed. The first delivers the guest's offsets; the second removes surface
        // 7 and lets surface 8 append (4294967295), because repeating offset 0 would rewind it and
        // overwrite what was streamed.
        EXPECT_EQ(RecordingRenderer::calls("d3d11_set_stream_output_targets"),
                  (std::vector<std::string>{
                      "d3d11_set_stream_output_targets(7, 0, 8, 0, -1, 0, -1, 0)",
                      "d3d11_set_stream_output_targets(-1, 0, 8, 4294967295, -1, 0, -1, 0)"}));
    }
    // The shadow loses surface 7 too; otherwise a later restore from the shadow would bind it
    // again.
    EXPECT_EQ(c->shadow.streamOut.targets[0], kNone);
    EXPECT_EQ(c->shadow.streamOut.targets[1], 8u);
    EXPECT_FALSE(c->pending_so_targets_valid);
    EXPECT_FALSE(c->renderer_dirty & VMSVGA3D_DX_DIRTY_SO_TARGETS);
    // A surface that is no target changes nothing.
    RecordingRenderer::log.clear();
    // The flag is still true from the call before, so this also checks that the function resets
    // it.
    ASSERT_TRUE(vmsvga3d_d3d10_deferred_so_realize_before_sid(s, kDXTestContext, 9, &rebound));
    EXPECT_FALSE(rebound);
    if (recording()) {
        EXPECT_TRUE(RecordingRenderer::log.empty());
    }
    // A target without the stream-output binding refuses the whole bind.
    ASSERT_NE(buffer(11, 256, kBindVertexBuffer), nullptr);
    SVGA3dSoTarget bad = {11, 0, 256};
    VMSVGA3DD3D10SOTargetsPlan plan;
    // The plan is made from the numbers alone and succeeds. The surface's flags are first looked
    // at when it is bound.
    ASSERT_EQ(vmsvga3d_d3d10_so_targets_plan(1, &bad, &plan), 1u);
    EXPECT_FALSE(vmsvga3d_d3d10_so_targets_bind_live(s, kDXTestContext, &plan));
}

// ---- Shader stages ----

TEST(VmvgaDXPipelineVariants, KeysCompareByEveryField)
{
    // Zeroing the whole key also clears unused array entries and padding, so two base keys are
    // equal byte for byte. Id 0 could be a real shader, so stages without one must hold the
    // invalid id.
    auto base = [] {
        VMSVGA3DD3D10PipelineVariantKey k;
        memset(&k, 0, sizeof(k));
        for (uint32_t &id : k.shader_ids) {
            id = kNone;
        }
        k.shader_ids[0] = 1;
        k.shader_generations[0] = 1;
        return k;
    };
    struct Case {
        const char *what;
        void (*change)(VMSVGA3DD3D10PipelineVariantKey *);
        bool equal;
    } cases[] = {
        {"same", [](VMSVGA3DD3D10PipelineVariantKey *) {}, true},
        {"other pixel shader", [](VMSVGA3DD3D10PipelineVariantKey *k) { k->shader_ids[1] = 4; },
         false},
        {"new code", [](VMSVGA3DD3D10PipelineVariantKey *k) { k->shader_generations[0] = 2; },
         false},
        {"input type",
         [](VMSVGA3DD3D10PipelineVariantKey *k) {
             k->vs_input_count = 1;
             k->vs_inputs[0] = {0, 1};
         },
         false},
        {"buffer view instead of texture",
         [](VMSVGA3DD3D10PipelineVariantKey *k) {
             k->ps_resource_count = 1;
             k->ps_resources[0] = {1, 5};
         },
         false},
        {"render-target type",
         [](VMSVGA3DD3D10PipelineVariantKey *k) { k->ps_output_types[7] = 1; }, false},
    };
    VMSVGA3DD3D10PipelineVariantKey a = base();
    for (const Case &c : cases) {
        VMSVGA3DD3D10PipelineVariantKey b = base();
        c.change(&b);
        EXPECT_EQ(vmsvga3d_d3d10_pipeline_variant_key_equal(&a, &b), c.equal) << c.what;
    }
    // A missing key equals nothing, so the function can be called before a key exists.
    EXPECT_FALSE(vmsvga3d_d3d10_pipeline_variant_key_equal(&a, nullptr));
}

TEST_P(VmvgaDXDrawSetupTest, SameKeyActivatesTheCachedVariant)
{
    ASSERT_TRUE(bind_blob(2, 1, 0x00010040));
    VMSVGA3DDXContext *c = ctx();
    c->shadow.shaderState[0].shaderId = 2;
    c->shadow.streamOut.soid = kNone;
    // The two bits stand for different work: one for binding the stages, the other for checking
    // whether the shaders still fit together.
    c->renderer_dirty = VMSVGA3D_DX_DIRTY_SHADERS | VMSVGA3D_DX_DIRTY_SIGNATURES;
    RecordingRenderer::log.clear();
    vmsvga3d_d3d10_pipeline_shaders_setup_live(s, kDXTestContext);
    if (recording()) {
        EXPECT_EQ(RecordingRenderer::calls("d3d11_shader_realize").size(), 1u);
        EXPECT_EQ(RecordingRenderer::calls("d3d11_shader_set(3, 2, 1)").size(), 1u);
    }
    EXPECT_EQ(c->renderer_dirty & (VMSVGA3D_DX_DIRTY_SHADERS | VMSVGA3D_DX_DIRTY_SIGNATURES), 0u);

    // The same key: activated, no relink, no new realisation; only bound.
    c->renderer_dirty = VMSVGA3D_DX_DIRTY_SHADERS | VMSVGA3D_DX_DIRTY_SIGNATURES;
    RecordingRenderer::log.clear();
    vmsvga3d_d3d10_pipeline_shaders_setup_live(s, kDXTestContext);
    if (recording()) {
        // The setup offers the key to the host first. Since the host knows it, the steps that drop
        // and rebuild shaders are skipped, but the stages are still bound.
        EXPECT_EQ(RecordingRenderer::calls("d3d11_pipeline_variant_activate"),
                  std::vector<std::string>{"d3d11_pipeline_variant_activate(3, 4294967295)"});
        EXPECT_TRUE(RecordingRenderer::calls("d3d11_shader_invalidate").empty());
        EXPECT_TRUE(RecordingRenderer::calls("d3d11_shader_realize").empty());
        EXPECT_EQ(RecordingRenderer::calls("d3d11_shader_set(3, 2, 1)").size(), 1u);
    }
    EXPECT_EQ(c->renderer_dirty & VMSVGA3D_DX_DIRTY_SIGNATURES, 0u);
    if (recording()) {
        EXPECT_EQ(RecordingRenderer::variant_keys.size(), 1u);
    }

    // New code for the same id sets both bits, and a new key.
    ASSERT_TRUE(bind_blob(2, 1, 0x00010040));
    EXPECT_EQ(c->renderer_dirty & (VMSVGA3D_DX_DIRTY_SHADERS | VMSVGA3D_DX_DIRTY_SIGNATURES),
              VMSVGA3D_DX_DIRTY_SHADERS | VMSVGA3D_DX_DIRTY_SIGNATURES);
    vmsvga3d_d3d10_pipeline_shaders_setup_live(s, kDXTestContext);
    if (recording()) {
        EXPECT_EQ(RecordingRenderer::variant_keys.size(), 2u);
    }
}

// A stage that can't be used must not end the draw setup or be forgotten: it is bound as none, and
// the dirty bit stays so the next draw tries again. The second half checks which shader stands in
// for the geometry stage while streaming.
TEST_P(VmvgaDXDrawSetupTest, UnusableStagesAreRetriedAtTheNextDraw)
{
    VMSVGA3DDXContext *c = ctx();
    // A bound id without a record: unbound with its line, retried.
    c->shadow.shaderState[1].shaderId = 5;
    c->shadow.streamOut.soid = kNone;
    c->renderer_dirty = VMSVGA3D_DX_DIRTY_SHADERS;
    std::string err;
    {
        DiagnosticGate gate;
        testing::internal::CaptureStderr();
        vmsvga3d_d3d10_pipeline_shaders_setup_live(s, kDXTestContext);
        err = testing::internal::GetCapturedStderr();
    }
    EXPECT_NE(err.find("VMVGA-DX-SHADER-PIPELINE cid=3 shid=5 type=2 prepared=0 realized=0 "
                       "bound=0 reason=object"),
              std::string::npos)
        << err;
    EXPECT_TRUE(c->renderer_dirty & VMSVGA3D_DX_DIRTY_SHADERS);
    // The rest realises stages from bare token blobs, which only the
    // recording renderer takes as shaders.
    if (!recording()) {
        return;
    }

    // Stream output with no geometry shader makes the vertex shader's proxy
    // the geometry stage.
    ASSERT_TRUE(bind_blob(2, 1, 0x00010040));
    c->shadow.shaderState[1].shaderId = kNone;
    c->shadow.shaderState[0].shaderId = 2;
    c->shadow.streamOut.soid = 0;
    // An entry with no declarations and one stride is enough to make stream output active; it is
    // table entry 0, matching the id set above.
    SVGACOTableDXStreamOutputEntry so = {};
    so.mobid = kNone;
    so.numOutputStreamStrides = 1;
    memcpy(page(kSOPage), &so, sizeof(so));
    run({SVGA_3D_CMD_DX_SET_COTABLE, 16, kDXTestContext, 43, SVGA_COTABLE_STREAMOUTPUT, 2048});
    c->renderer_dirty = VMSVGA3D_DX_DIRTY_SHADERS;
    RecordingRenderer::log.clear();
    vmsvga3d_d3d10_pipeline_shaders_setup_live(s, kDXTestContext);
    if (recording()) {
        EXPECT_EQ(RecordingRenderer::calls("d3d11_stream_output_proxy_set"),
                  std::vector<std::string>{"d3d11_stream_output_proxy_set(3, 2, 0)"});
        // A call that sets geometry to none after the proxy would undo it, so its absence is
        // checked as well.
        EXPECT_TRUE(RecordingRenderer::calls("d3d11_shader_set(3, 4294967295, 3)").empty());
    }
    EXPECT_FALSE(c->renderer_dirty & VMSVGA3D_DX_DIRTY_SHADERS);

    // After tessellation the domain shader streams, not the vertex shader.
    ASSERT_TRUE(bind_blob(7, 5, 0x00040050));
    c->shadow.shaderState[4].shaderId = 7;
    c->renderer_dirty = VMSVGA3D_DX_DIRTY_SHADERS;
    RecordingRenderer::log.clear();
    vmsvga3d_d3d10_pipeline_shaders_setup_live(s, kDXTestContext);
    EXPECT_EQ(RecordingRenderer::calls("d3d11_stream_output_proxy_set"),
              std::vector<std::string>{"d3d11_stream_output_proxy_set(3, 7, 0)"});
    // The domain shader is removed again, so that the generation-10 part has nothing but the
    // vertex shader bound.
    c->shadow.shaderState[4].shaderId = kNone;

    // A generation-10 adapter never touches hull, domain or compute.
    s->vgpu_generation = VMSVGA_VGPU_10;
    c->shadow.streamOut.soid = kNone;
    c->renderer_dirty = VMSVGA3D_DX_DIRTY_SHADERS;
    RecordingRenderer::log.clear();
    vmsvga3d_d3d10_pipeline_shaders_setup_live(s, kDXTestContext);
    for (const std::string &line : RecordingRenderer::calls("d3d11_shader_set")) {
        // A logged call ends with the type and a closing parenthesis, so the type is the last
        // character but one. This relies on types having one digit.
        char type = line[line.size() - 2];
        EXPECT_TRUE(type == '1' || type == '2' || type == '3') << line;
    }
}
// The pixel shader itself is good, but its first resource view names surface 0x8000, which does
// not exist. The kind of that resource is part of the variant key, so neither a key nor a realised
// shader can be made, and the stage is bound as none until a later draw.
TEST_P(VmvgaDXDrawSetupTest, PixelViewOfNoSurfaceLeavesThePixelStageUnbound)
{
    ASSERT_TRUE(bind_blob(4, 2, 0x00000040));
    VMSVGA3DDXContext *c = ctx();
    c->shadow.shaderState[1].shaderId = 4;
    c->shadow.shaderState[1].shaderResources[0] = 0;
    // A count, not an index: 1 means slot 0 is looked at.
    c->shader_resource_max_bound[1] = 1;
    c->shadow.streamOut.soid = kNone;
    uint32_t view[8] = {0x8000, SVGA3D_R8G8B8A8_UNORM, SVGA3D_RESOURCE_TEXTURE2D, 0, 1, 0, 1, 0};
    // This test has no stream output, so it borrows that MOB's page for the shader-resource view
    // table.
    memcpy(page(kSOPage), view, sizeof(view));
    run({SVGA_3D_CMD_DX_SET_COTABLE, 16, kDXTestContext, 43, SVGA_COTABLE_SRVIEW, 32 * 4});
    c->renderer_dirty = VMSVGA3D_DX_DIRTY_SHADERS | VMSVGA3D_DX_DIRTY_SIGNATURES;
    RecordingRenderer::log.clear();
    std::string err;
    {
        DiagnosticGate gate;
        testing::internal::CaptureStderr();
        vmsvga3d_d3d10_pipeline_shaders_setup_live(s, kDXTestContext);
        err = testing::internal::GetCapturedStderr();
    }
    EXPECT_NE(err.find("VMVGA-DX-SHADER-PIPELINE cid=3 shid=4 type=2 prepared=0 realized=0 "
                       "bound=0"),
              std::string::npos)
        << err;
    if (recording()) {
        EXPECT_TRUE(RecordingRenderer::calls("d3d11_shader_realize").empty());
        EXPECT_EQ(RecordingRenderer::calls("d3d11_shader_set(3, 4294967295, 2)").size(), 1u);
    }
    // No key could be built, so none was offered to the host.
    if (recording()) {
        EXPECT_TRUE(RecordingRenderer::calls("d3d11_pipeline_variant_activate").empty());
    }
    EXPECT_TRUE(c->renderer_dirty & VMSVGA3D_DX_DIRTY_SHADERS);
}

// The plan made from the guest's command is good for one bind, offset included. With the plan used
// up, the same dirty bit leads to a bind from the shadow's ids, where surface 7 appends instead of
// starting at 16 again.
TEST_P(VmvgaDXDrawSetupTest, TargetsBindFromThePendingPlanThenFromTheShadow)
{
    ASSERT_NE(buffer(7, 256, kBindStreamOutput), nullptr);
    VMSVGA3DDXContext *c = ctx();
    SVGA3dSoTarget target = {7, 16, 256};
    ASSERT_EQ(vmsvga3d_d3d10_so_targets_plan(1, &target, &c->pending_so_targets), 1u);
    c->pending_so_targets_valid = true;
    c->shadow.streamOut.targets[0] = 7;
    for (uint32_t i = 1; i < 4; i++) {
        c->shadow.streamOut.targets[i] = kNone;
    }
    // The count differs by source: the plan has the one target the guest gave, the restore walks
    // all four slots.
    struct Step {
        const char *call, *line;
    } steps[] = {
        {"d3d11_set_stream_output_targets(7, 16, -1, 0, -1, 0, -1, 0)",
         "VMVGA-DX-SO-TARGETS-BIND cid=3 count=1 source=pending"},
        {"d3d11_set_stream_output_targets(7, 4294967295, -1, 0, -1, 0, -1, 0)",
         "VMVGA-DX-SO-TARGETS-BIND cid=3 count=4 source=restore"},
    };
    for (const Step &step : steps) {
        // Set again for each step, because a successful bind clears it.
        c->renderer_dirty = VMSVGA3D_DX_DIRTY_SO_TARGETS;
        RecordingRenderer::log.clear();
        DiagnosticGate gate;
        testing::internal::CaptureStderr();
        EXPECT_TRUE(vmsvga3d_dx_pipeline_setup_live(s, kDXTestContext));
        std::string err = testing::internal::GetCapturedStderr();
        if (recording()) {
            EXPECT_EQ(RecordingRenderer::calls("d3d11_set_stream_output_targets"),
                      std::vector<std::string>{step.call});
        }
        EXPECT_NE(err.find(step.line), std::string::npos) << err;
        EXPECT_FALSE(c->renderer_dirty & VMSVGA3D_DX_DIRTY_SO_TARGETS);
    }
    // A refused bind fails the setup and keeps the bit for the next draw.
    if (recording()) {
        // Names listed here fail in the recorder, which is how a host refusal is produced.
        RecordingRenderer::failing.insert("d3d11_set_stream_output_targets");
        c->renderer_dirty = VMSVGA3D_DX_DIRTY_SO_TARGETS;
        EXPECT_FALSE(vmsvga3d_dx_pipeline_setup_live(s, kDXTestContext));
        EXPECT_TRUE(c->renderer_dirty & VMSVGA3D_DX_DIRTY_SO_TARGETS);
    }
}

// Reads the shader record the recording renderer keeps.
TEST_F(VmvgaDXDrawSetupFixture, StreamOutputDeclarationsStayInsideTheirMob)
{
    ASSERT_TRUE(bind_blob(2, 1, 0x00010040));
    struct Case {
        uint32_t mob, offset, count;
        bool ok;
    } cases[] = {
        {44, 0, 2, true},     {44, 4096 - 31, 2, false}, {44, 4097, 0, false},
        {kNone, 0, 1, false}, {78, 0, 1, false},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(testing::Message() << k.mob << " " << k.offset << " " << k.count);
        SVGACOTableDXStreamOutputEntry so = {};
        so.numOutputStreamEntries = k.count;
        so.usesMob = 1;
        so.mobid = k.mob;
        so.offsetInBytes = k.offset;
        memcpy(page(kSOPage), &so, sizeof(so));
        run({SVGA_3D_CMD_DX_SET_COTABLE, 16, kDXTestContext, 43, SVGA_COTABLE_STREAMOUTPUT, 2048});
        // Indexing the recorder's map would create an empty record for an unknown shader, so the
        // null check after it is what proves the bind left one.
        const VMSVGA3DD3D10ShaderInfo *vs =
            RecordingRenderer::shaders[{kDXTestContext, 2}].info.get();
        ASSERT_NE(vs, nullptr);
        auto plan = std::make_unique<VMSVGA3DD3D10StreamOutputPlan>();
        // Starts at a value no case uses: success must store entry 0 and failure must store the
        // invalid id.
        uint32_t soid = 99;
        EXPECT_EQ(
            vmsvga3d_d3d10_stream_output_prepare_live(s, 0, kDXTestContext, vs, &soid, plan.get()),
            k.ok);
        EXPECT_EQ(soid, k.ok ? 0u : kNone);
    }
}

// Follows a layout from its table entry to the host call. The first element feeds register 0 from
// slot 0; the second feeds register 3 from slot 1, stepping once per instance.
TEST_P(VmvgaDXDrawSetupTest, InputLayoutsRealiseForTheBoundVertexShader)
{
    layout_entry(
        1, {{0, 0, SVGA3D_R32G32B32A32_FLOAT, 0, 0, 0}, {1, 0, SVGA3D_R8G8B8A8_UNORM, 1, 1, 3}});
    VMSVGA3DDXContext *c = ctx();
    c->shadow.inputAssembly.layoutId = 1;
    // The vertex shader's id travels with the layout into both calls, since an input layout is
    // made against one vertex shader's inputs.
    c->shadow.shaderState[0].shaderId = 2;
    c->renderer_dirty = VMSVGA3D_DX_DIRTY_INPUT_LAYOUT;
    RecordingRenderer::log.clear();
    ASSERT_TRUE(vmsvga3d_dx_pipeline_setup_live(s, kDXTestContext));
    if (recording()) {
        // Context, layout, shader and element count, then register and DXGI format for each
        // element: register 0 with 2 (R32G32B32A32_FLOAT) and register 3 with 28 (R8G8B8A8_UNORM).
        EXPECT_EQ(RecordingRenderer::calls("d3d11_input_layout_ensure"),
                  std::vector<std::string>{"d3d11_input_layout_ensure(3, 1, 2, 2, 0, 2, 3, 28)"});
        EXPECT_EQ(RecordingRenderer::calls("d3d11_set_input_layout"),
                  std::vector<std::string>{"d3d11_set_input_layout(3, 1, 2)"});
    }
    // A layout the host cannot make is not bound.
    RecordingRenderer::failing.insert("d3d11_input_layout_ensure");
    c->renderer_dirty = VMSVGA3D_DX_DIRTY_INPUT_LAYOUT;
    RecordingRenderer::log.clear();
    ASSERT_TRUE(vmsvga3d_dx_pipeline_setup_live(s, kDXTestContext));
    if (recording()) {
        // The layout id is replaced by the invalid one, which unbinds the previous layout, and the
        // setup still succeeds.
        EXPECT_EQ(RecordingRenderer::calls("d3d11_set_input_layout"),
                  std::vector<std::string>{"d3d11_set_input_layout(3, 4294967295, 2)"});
    }
    // New vertex-shader code drops the context's layouts and re-arms the bit.
    c->renderer_dirty = 0;
    vmsvga3d_d3d10_input_layout_dependency_invalidate_live(s, kDXTestContext);
    EXPECT_TRUE(c->renderer_dirty & VMSVGA3D_DX_DIRTY_INPUT_LAYOUT);
}

// No blend state 6 has been defined. The step binds the host's default by passing the invalid id,
// but the guest's sample mask of 5 is independent of the state object and still goes through.
TEST_P(VmvgaDXDrawSetupTest, MissingBlendStateBindsNoStateWithTheSampleMask)
{
    VMSVGA3DDXContext *c = ctx();
    c->shadow.renderState.blendStateId = 6;
    c->shadow.renderState.sampleMask = 0x5;
    c->renderer_dirty = VMSVGA3D_DX_DIRTY_BLEND;
    RecordingRenderer::log.clear();
    ASSERT_TRUE(vmsvga3d_dx_pipeline_setup_live(s, kDXTestContext));
    if (recording()) {
        EXPECT_EQ(RecordingRenderer::calls("d3d11_set_blend_state"),
                  std::vector<std::string>{"d3d11_set_blend_state(3, 4294967295, 5)"});
    }
}

// An offset command changes just the start of a constant buffer already in the shadow. The new
// offset is stored first and checked after, so a refused one remains in the shadow. Type 2 is the
// pixel stage, index 1 in the shadow and in the calls.
TEST_P(VmvgaDXDrawSetupTest, ConstantBufferOffsetsByGeneration)
{
    VMSVGA3DSurface *cb = buffer(12, 1024, 0);
    ASSERT_NE(cb, nullptr);
    // A uniform fill, 0x44, which is 68 in the logged bytes.
    memset(cb->mips[0].data, 0x44, cb->mips[0].data_size);
    VMSVGA3DDXContext *c = ctx();
    // Surface, offset and size: 64 bytes from the start of the 1024-byte buffer.
    c->shadow.shaderState[1].constantBuffers[3] = {12, 0, 64};
    SVGA3dCmdDXSetConstantBufferOffset cmd = {3, 256};
    RecordingRenderer::log.clear();
    ASSERT_TRUE(vmsvga3d_d3d10_constant_buffer_offset_live(s, kDXTestContext, 2, &cmd));
    if (recording()) {
        EXPECT_EQ(RecordingRenderer::calls("d3d11_constant_buffer_snapshot"),
                  std::vector<std::string>{
                      "d3d11_constant_buffer_snapshot(3, 1, 3, 64, 256, 68, 68, 68)"});
    }
    EXPECT_EQ(c->shadow.shaderState[1].constantBuffers[3].offsetInBytes, 256u);
    // The slot is now waiting for the next setup, which sends it to the host.
    EXPECT_EQ(c->constant_buffer_num_buffers[1], 1u);

    s->vgpu_generation = VMSVGA_VGPU_10;
    RecordingRenderer::log.clear();
    cmd.offsetInBytes = 1000; // 64 bytes do not fit: refused, the shadow keeps it
    EXPECT_FALSE(vmsvga3d_d3d10_constant_buffer_offset_live(s, kDXTestContext, 2, &cmd));
    EXPECT_EQ(c->shadow.shaderState[1].constantBuffers[3].offsetInBytes, 1000u);
    if (recording()) {
        // The shorter name covers both the snapshot and the define call, so neither was made.
        EXPECT_TRUE(RecordingRenderer::calls("d3d11_constant_buffer").empty());
    }
    cmd.offsetInBytes = 64;
    ASSERT_TRUE(vmsvga3d_d3d10_constant_buffer_offset_live(s, kDXTestContext, 2, &cmd));
    if (recording()) {
        // The host buffer is 256 bytes although the guest's range is 64. The logged bytes are 68
        // and then zeroes, as guest data followed by padding would give.
        EXPECT_EQ(
            RecordingRenderer::calls("d3d11_constant_buffer_define"),
            std::vector<std::string>{"d3d11_constant_buffer_define(3, 1, 3, 256, 256, 68, 0, 0)"});
    }
    // Type 4, the hull stage, does not exist on a generation-10 adapter.
    EXPECT_FALSE(vmsvga3d_d3d10_constant_buffer_offset_live(s, kDXTestContext, 4, &cmd));
    cmd.slot = 16;
    EXPECT_FALSE(vmsvga3d_d3d10_constant_buffer_offset_live(s, kDXTestContext, 2, &cmd));
}

// Reads the shader records the recording renderer keeps.
TEST_F(VmvgaDXDrawSetupFixture, RelinkDropsOnlyShadersWhoseLinksCanChange)
{
    ASSERT_TRUE(bind_blob(2, 1, 0x00010040));
    ASSERT_TRUE(bind_blob(6, 3, 0x00020040));
    VMSVGA3DDXContext *c = ctx();
    c->shadow.shaderState[0].shaderId = 2;
    c->shadow.shaderState[2].shaderId = 6;
    c->shadow.streamOut.soid = kNone;
    // Raw pointers into the recorder's records, so that edits here are what the next setup reads.
    // Binding id 2 or 6 again would make a new record and leave these behind.
    VMSVGA3DD3D10ShaderInfo *vs = RecordingRenderer::shaders[{kDXTestContext, 2}].info.get();
    VMSVGA3DD3D10ShaderInfo *gs = RecordingRenderer::shaders[{kDXTestContext, 6}].info.get();
    ASSERT_TRUE(vs && gs);
    // Typed, system-value-only signatures: a vertex shader with one typed
    // output, a geometry shader with typed input and output.
    auto typed = [](VMSVGA3DD3D10ShaderInfo *info) {
        info->input_signature_synthesized = info->output_signature_synthesized = false;
        info->input_signature_count = info->output_signature_count = 1;
        info->input_signature[0] = {0, 1, 0xF, 3, 0}; // a position
        info->output_signature[0] = {0, 1, 0xF, 3, 0};
        info->patch_signature_count = 0;
    };
    struct Case {
        const char *what;
        void (*change)(VMSVGA3DD3D10ShaderInfo *vs, VMSVGA3DD3D10ShaderInfo *gs);
        // A shader is dropped when its signature is not fixed by its own code: the types were
        // synthesized, the vertex input is generic (semantic name 0), or a geometry shader
        // declares no outputs. Fully typed shaders are kept, because a different neighbour can't
        // change how they are built.
        std::vector<std::string> dropped;
    } cases[] = {
        {"typed pipeline", [](VMSVGA3DD3D10ShaderInfo *, VMSVGA3DD3D10ShaderInfo *) {}, {}},
        {"synthesized outputs",
         [](VMSVGA3DD3D10ShaderInfo *, VMSVGA3DD3D10ShaderInfo *g) {
             g->output_signature_synthesized = true;
         },
         {"d3d11_shader_invalidate(3, 6)"}},
        {"generic vertex input",
         [](VMSVGA3DD3D10ShaderInfo *v, VMSVGA3DD3D10ShaderInfo *) {
             v->input_signature[0].semanticName = 0;
         },
         {"d3d11_shader_invalidate(3, 2)"}},
        {"geometry shader without outputs",
         [](VMSVGA3DD3D10ShaderInfo *, VMSVGA3DD3D10ShaderInfo *g) {
             g->output_signature_count = 0;
         },
         {"d3d11_shader_invalidate(3, 6)"}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        // The changes stay in the records, so each case starts by undoing the one before.
        typed(vs);
        typed(gs);
        k.change(vs, gs);
        // With a known key the setup would activate the cached variant and never reach the step
        // under test.
        RecordingRenderer::variant_keys.clear();
        c->renderer_dirty = VMSVGA3D_DX_DIRTY_SHADERS | VMSVGA3D_DX_DIRTY_SIGNATURES;
        RecordingRenderer::log.clear();
        vmsvga3d_d3d10_pipeline_shaders_setup_live(s, kDXTestContext);
        if (recording()) {
            EXPECT_EQ(RecordingRenderer::calls("d3d11_shader_invalidate"), k.dropped);
        }
    }
    // A refused invalidation ends the step with both bits kept.
    typed(vs);
    typed(gs);
    gs->output_signature_synthesized = true;
    RecordingRenderer::variant_keys.clear();
    // Synthesized geometry outputs require a drop, and the drop is made to fail. Realising shaders
    // after that could keep a stale link, so the step stops and leaves both bits for the next
    // draw.
    RecordingRenderer::failing.insert("d3d11_shader_invalidate");
    c->renderer_dirty = VMSVGA3D_DX_DIRTY_SHADERS | VMSVGA3D_DX_DIRTY_SIGNATURES;
    RecordingRenderer::log.clear();
    vmsvga3d_d3d10_pipeline_shaders_setup_live(s, kDXTestContext);
    if (recording()) {
        EXPECT_TRUE(RecordingRenderer::calls("d3d11_shader_realize").empty());
    }
    EXPECT_EQ(c->renderer_dirty & (VMSVGA3D_DX_DIRTY_SHADERS | VMSVGA3D_DX_DIRTY_SIGNATURES),
              VMSVGA3D_DX_DIRTY_SHADERS | VMSVGA3D_DX_DIRTY_SIGNATURES);
    // The calls below need invalidation to work again.
    RecordingRenderer::failing.clear();

    // New pixel-shader code drops the geometry shader only when its outputs
    // were synthesized or are untyped generics.
    ASSERT_TRUE(bind_blob(7, 2, 0x00000040));
    c->shadow.shaderState[1].shaderId = 7;
    typed(gs);
    RecordingRenderer::log.clear();
    // The last argument is the type of the shader whose code is new, here the pixel shader. The
    // result is true when nothing had to be dropped as well.
    EXPECT_TRUE(
        vmsvga3d_d3d10_pipeline_signature_dependency_invalidate_live(s, c, kDXTestContext, 2));
    if (recording()) {
        EXPECT_TRUE(RecordingRenderer::calls("d3d11_shader_invalidate").empty());
    }
    // Register 1, generic semantic, component type 0: the type of this output is open and depends
    // on what the pixel shader reads.
    gs->output_signature[0] = {1, 0, 0xF, 0, 0};
    EXPECT_TRUE(
        vmsvga3d_d3d10_pipeline_signature_dependency_invalidate_live(s, c, kDXTestContext, 2));
    if (recording()) {
        EXPECT_EQ(RecordingRenderer::calls("d3d11_shader_invalidate"),
                  std::vector<std::string>{"d3d11_shader_invalidate(3, 6)"});
    }
}

// The context image comes from guest memory: any bytes in it, with every
// state dirty, are bound or refused without a fault (the sanitizer builds
// check the reads).
TEST_P(VmvgaDXDrawSetupTest, AnyContextImageIsSafeToSetUp)
{
    constexpr uint64_t kImagePage = 48;
    define_range_mob(48, kImagePage, 8192);
    // One buffer with three bindings, so that an id which happens to be 9 can be accepted as
    // vertex, index or stream-output buffer.
    ASSERT_NE(buffer(9, 64, kBindVertexBuffer | kBindIndexBuffer | kBindStreamOutput), nullptr);
    layout_entry(1, {{0, 0, SVGA3D_R32G32B32A32_FLOAT, 0, 0, 0}});
    ASSERT_TRUE(bind_blob(2, 1, 0x00010040));
    // A fixed seed, so a failing round fails again on the next run. It must not be zero, because
    // this xorshift generator maps zero to zero.
    uint32_t seed = 0x2545F491;
    auto next = [&] {
        seed ^= seed << 13;
        seed ^= seed >> 17;
        seed ^= seed << 5;
        return seed;
    };
    for (int round = 0; round < 64; round++) {
        SCOPED_TRACE(round);
        auto *image = reinterpret_cast<uint32_t *>(page(kImagePage));
        for (uint32_t i = 0; i < 8192 / 4; i++) {
            // Mostly small values, so that ids name real objects now and then.
            uint32_t r = next();
            // About a quarter of the words are arbitrary, a quarter are the invalid id and half
            // are below 16.
            image[i] = r % 4 == 0 ? r : r % 4 == 1 ? kNone : r % 16;
        }
        run({SVGA_3D_CMD_DX_BIND_CONTEXT, 12, kDXTestContext, 48, 1});
        VMSVGA3DDXContext *c = ctx();
        ASSERT_NE(c, nullptr);
        // Confirms that the image arrived in the shadow unchanged, so the rounds really test the
        // bytes written above.
        ASSERT_EQ(memcmp(&c->shadow, image, sizeof(c->shadow)), 0);
        // These counts belong to the host's side and are not part of the image. They are random
        // too, but stay within the size of the array they index, for example 0 to 32 vertex
        // buffers and 0 to 128 resources.
        c->render_target_count = next() % 9;
        c->vertex_buffer_max_bound = next() % 33;
        c->vertex_buffer_modified = (uint64_t)next() << 32 | next();
        c->uav_max_bound = next() % 65;
        c->cs_uav_max_bound = next() % 65;
        for (uint32_t stage = 0; stage < SVGA3D_NUM_SHADERTYPE; stage++) {
            c->shader_resource_max_bound[stage] = next() % 129;
            c->constant_buffer_start_slot[stage] = next() % 16;
            // Keeps the start plus the count at 16 or less: from slot 12 the count is next() % 5,
            // at most 4.
            c->constant_buffer_num_buffers[stage] =
                next() % (17 - c->constant_buffer_start_slot[stage]);
        }
        c->pending_so_targets_valid = next() % 2;
        c->renderer_dirty = ~0ull;
        s->vgpu_generation = round % 2 ? VMSVGA_VGPU_10 : VMSVGA_VGPU_11;
        // Every third round runs as a dispatch, the others as draws. The results are ignored,
        // because either answer is acceptable for random state.
        vmsvga3d_d3d10_pipeline_setup_live(s, kDXTestContext, round % 3 != 0);
        vmsvga3d_d3d10_draw_indexed_triangle_fan_live(s, next() % 100, next() % 100, 0);
        bool rebound;
        vmsvga3d_d3d10_deferred_so_realize_before_sid(s, kDXTestContext, next() % 12, &rebound);
    }
    // The last round, 63, is odd and left the adapter at generation 10.
    s->vgpu_generation = VMSVGA_VGPU_11;
}

// One pixel shader, two variants: with a buffer view in slot 0 and with a
// texture view; going back to the buffer view activates the first again.
// Counts the variant keys the recording renderer keeps.
TEST_F(VmvgaDXDrawSetupFixture, BufferAndTextureViewsMakeTwoVariantsOfOnePixelShader)
{
    constexpr uint64_t kViewPage = 49;
    define_range_mob(49, kViewPage, 4096);
    ASSERT_NE(surface(13, 0, SVGA3D_BUFFER, 1, 256, 1, 1), nullptr);
    ASSERT_NE(surface(14, 0, SVGA3D_R8G8B8A8_UNORM, 1, 8, 8, 1), nullptr);
    uint32_t views[2][8] = {
        {13, SVGA3D_R32_FLOAT, SVGA3D_RESOURCE_BUFFER, 0, 64, 0, 0, 0},
        {14, SVGA3D_R8G8B8A8_UNORM, SVGA3D_RESOURCE_TEXTURE2D, 0, 1, 0, 1, 0},
    };
    memcpy(page(kViewPage), views, sizeof(views));
    run({SVGA_3D_CMD_DX_SET_COTABLE, 16, kDXTestContext, 49, SVGA_COTABLE_SRVIEW, 32 * 4});
    ASSERT_TRUE(bind_blob(4, 2, 0x00000040));
    VMSVGA3DDXContext *c = ctx();
    c->shadow.shaderState[1].shaderId = 4;
    c->shader_resource_max_bound[1] = 1;
    c->shadow.streamOut.soid = kNone;
    struct Step {
        uint32_t view;
        // How often the shader is realised in this step, and how many keys exist after it. The
        // third step returns to the first view: no realisation and no new key.
        size_t realized, keys;
    } steps[] = {{0, 1, 1}, {1, 1, 2}, {0, 0, 2}};
    std::vector<std::vector<uint8_t>> keys;
    for (const Step &step : steps) {
        SCOPED_TRACE(step.view);
        c->shadow.shaderState[1].shaderResources[0] = step.view;
        c->renderer_dirty = VMSVGA3D_DX_DIRTY_SHADERS | VMSVGA3D_DX_DIRTY_SIGNATURES;
        RecordingRenderer::log.clear();
        vmsvga3d_d3d10_pipeline_shaders_setup_live(s, kDXTestContext);
        if (recording()) {
            EXPECT_EQ(
                RecordingRenderer::calls("d3d11_shader_realize(3, 4, 4294967295, 0, 1)").size(),
                step.realized);
            EXPECT_EQ(RecordingRenderer::variant_keys.size(), step.keys);
        }
        EXPECT_FALSE(c->renderer_dirty & VMSVGA3D_DX_DIRTY_SHADERS);
    }
    // The keys name the views' kinds: a buffer, then a 2D texture of UNORM.
    if (recording()) {
        ASSERT_EQ(RecordingRenderer::variant_keys.size(), 2u);
    }
    VMSVGA3DD3D10PipelineVariantKey first, second;
    // The recorder keeps keys as raw bytes, so they are copied back into the struct to read the
    // fields.
    memcpy(&first, RecordingRenderer::variant_keys[0].data(), sizeof(first));
    memcpy(&second, RecordingRenderer::variant_keys[1].data(), sizeof(second));
    EXPECT_EQ(first.ps_resource_count, 1u);
    // The values are those of Direct3D shader tokens: dimension 1 is a buffer and 3 a 2D texture,
    // return type 5 is float and 1 is UNORM.
    EXPECT_EQ(first.ps_resources[0].resource_dimension, 1u);
    EXPECT_EQ(first.ps_resources[0].return_type, 5u);
    EXPECT_EQ(second.ps_resources[0].resource_dimension, 3u);
    EXPECT_EQ(second.ps_resources[0].return_type, 1u);
}

} // namespace

#if defined(ZUVO_HAVE_D3D) && defined(ZUVO_TEST_LVP_ICD)
#include "lavapipe-fixture.h"
#include "hw/display/vmware_vga_dxvk_d3d11.h"

namespace
{
// The same fixture on the build's own renderer, on lavapipe.
using VmvgaDXRealRendererTest = VmvgaDXLavapipeTest;

// The fan of 70,002 vertices on the real device: the bound 32-bit buffer
// is read back, its list made and drawn, and the guest's binding restored.
TEST_F(VmvgaDXRealRendererTest, LargeFanDrawsAndRestoresTheIndexBinding)
{
    // Past 65,536, so the indices need 32 bits.
    constexpr uint32_t kCount = 70002;
    // The 16 extra bytes in front match the binding offset used below, so the buffer ends exactly
    // with the fan's last index.
    run({SVGA_3D_CMD_DEFINE_GB_SURFACE_V2, 44, 10, kBindIndexBuffer, SVGA3D_BUFFER, 1, 0, 0,
         kCount * 4 + 16, 1, 1, 0, 0});
    VMSVGA3DSurface *ib = s->svga3d->surfaces[10];
    ASSERT_NE(ib, nullptr);
    ASSERT_NE(ib->mips, nullptr);
    ASSERT_NE(ib->mips[0].data, nullptr);
    for (uint32_t i = 0; i < kCount; i++) {
        uint32_t v = i;
        memcpy(ib->mips[0].data + 16 + 4 * i, &v, 4);
    }
    VMSVGA3DDXContext *c = vmsvga3d_dx_context_get(s, kDXTestContext);
    c->shadow.inputAssembly.indexBufferSid = 10;
    c->shadow.inputAssembly.indexBufferFormat = SVGA3D_R32_UINT;
    c->shadow.inputAssembly.indexBufferOffset = 16;
    c->renderer_dirty = VMSVGA3D_DX_DIRTY_INDEX_BUFFER;
    // The fan draw works from the buffer bound on the device, so this must come first.
    vmsvga3d_d3d10_pipeline_index_buffer_live(s, kDXTestContext);
    ASSERT_TRUE(vmsvga3d_d3d10_draw_indexed_triangle_fan_live(s, kCount, 0, 0));
    VMSVGA3DDxvkD3D11IndexBinding binding;
    // After the draw the device must hold the guest's own resource, format and offset again, not
    // the temporary triangle list. Fetching the binding takes a reference, which is released
    // below.
    ASSERT_TRUE(vmsvga3d_dxvk_d3d11_get_index_buffer(s->dxvk, &binding));
    EXPECT_EQ(binding.buffer, ib->dxvk_surface->d3d11_resource);
    EXPECT_EQ(binding.format, dxgi::R32_UINT);
    EXPECT_EQ(binding.offset, 16u);
    vmsvga3d_dxvk_d3d11_release_index_buffer(binding.buffer);
    // A count past what the buffer holds is refused on the real device too.
    EXPECT_FALSE(vmsvga3d_d3d10_draw_indexed_triangle_fan_live(s, kCount + 5, 0, 0));
}
// A constant buffer of 100 guest bytes on the real device: 256 bytes, the
// guest's first and zeroes after them; a guest write reaches it through
// the refresh.
TEST_F(VmvgaDXRealRendererTest, ConstantBufferHoldsTheGuestRangeThenZeroes)
{
    constexpr uint32_t kBoundAsConstantBuffer = 1u << 22;
    run({SVGA_3D_CMD_DEFINE_GB_SURFACE_V2, 44, 12, kBoundAsConstantBuffer, SVGA3D_BUFFER, 1, 0, 0,
         512, 1, 1, 0, 0});
    VMSVGA3DSurface *cb = s->svga3d->surfaces[12];
    ASSERT_NE(cb, nullptr);
    ASSERT_NE(cb->mips[0].data, nullptr);
    for (uint32_t i = 0; i < 512; i++) {
        // Neighbouring bytes differ by 7 and the pattern repeats after 256 bytes, so a copy from a
        // wrong offset is noticed. Byte 32, the first one bound, is 32 * 7 + 1 = 225.
        cb->mips[0].data[i] = uint8_t(i * 7 + 1);
    }
    VMSVGA3DD3D10ConstantBufferPlan plan;
    // Slot 2 of the vertex stage, surface 12, 100 bytes from offset 32. The range ends at 132,
    // inside the 512-byte surface.
    ASSERT_EQ(vmsvga3d_d3d10_constant_buffer_plan(2, 1, 12, 32, 100, true, 512, true, &plan), 1);
    ASSERT_TRUE(vmsvga3d_state_dx_apply_constant_buffer(s, kDXTestContext, &plan));
    ASSERT_TRUE(vmsvga3d_d3d10_constant_buffer_live(s, kDXTestContext, &plan, cb));
    // Reads the host buffer of vertex slot 2 back with the index-buffer reader, which copies a
    // byte range from the buffer it is given. The reader allocates the copy, so it is freed here,
    // and a null pointer is fine for free(). If the buffer is missing or can't be read the result
    // is empty, which fails the comparison.
    auto host_bytes = [&] {
        VMSVGA3DDxvkConstantBuffer *node =
            vmsvga3d_dxvk_d3d11_constant_buffer_find(s->dxvk, kDXTestContext, 0, 2, nullptr);
        std::vector<uint8_t> out;
        void *data = nullptr;
        uint32_t bytes = 0;
        if (node &&
            vmsvga3d_dxvk_d3d11_read_index_buffer(s->dxvk, node->buffer, 0, 256, &data, &bytes)) {
            auto *b = static_cast<uint8_t *>(data);
            out.assign(b, b + bytes);
        }
        free(data);
        return out;
    };
    // Starts as 256 zeroes and takes the 100 guest bytes at the front, so the 156 bytes after them
    // are checked too.
    std::vector<uint8_t> expected(256, 0);
    memcpy(expected.data(), cb->mips[0].data + 32, 100);
    EXPECT_EQ(host_bytes(), expected);
    for (uint32_t i = 0; i < 512; i++) {
        // No byte keeps its old value: i * 7 + 1 and 255 - i would be equal only if 8 * i were 254
        // modulo 256, which is impossible. A refresh that missed part of the range would show.
        cb->mips[0].data[i] = uint8_t(0xFF - i);
    }
    // The surface id is all it gets, so the refresh itself has to find the slots that use surface
    // 12.
    ASSERT_TRUE(vmsvga3d_d3d10_constant_buffers_refresh_sid_live(s, 12));
    memcpy(expected.data(), cb->mips[0].data + 32, 100);
    EXPECT_EQ(host_bytes(), expected);
}
} // namespace
#endif
