// DX contexts and their object tables through the FIFO of a 3D adapter,
// with MOBs in guest RAM and the recording renderer: the new context's
// image byte for byte, bind and readback through MOBs, the per-context
// host object drops, the state-application operations and their range
// checks, and the COTables with capacities, sanitising, growth, unbinding
// and readback, in the order the guest driver issues them.
#include "hw_display/vmvga/guest-memory-fixture.h"
#include "recording-renderer.h"

#include "hw/display/svga3d/dx-seam.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace
{
constexpr uint64_t kPage = 4096;
// Guest RAM pages: 1 the MOB table, 2 the DX context table, 16.. MOBs.
constexpr uint64_t kMobTablePage = 1;
constexpr uint64_t kDXTablePage = 2;

// Ranges of a new context's image that are zero, from the published
// layout (offset, bytes); every other byte is 0xFF.
std::vector<bool> fresh_zero_mask()
{
    std::vector<bool> zero(8192, false);
    auto set = [&](uint32_t off, uint32_t n) {
        for (uint32_t i = 0; i < n; i++) {
            zero[off + i] = true;
        }
    };
    for (uint32_t vb = 0; vb < 32; vb++) {
        set(4 + 12 * vb + 4, 8); // stride, offset
    }
    set(396, 12);  // indexBufferOffset, indexBufferFormat, topology
    set(412, 20);  // blendFactor, sampleMask
    set(436, 4);   // stencilRef
    set(572, 6);   // uavSpliceIndex, numViewports, numScissorRects
    set(592, 384); // viewports
    set(1104, 256); // scissorRects
    set(1620, 4);  // predication value
    set(1628, 4);  // shaderIfaceOffset
    for (uint32_t stage = 0; stage < 6; stage++) {
        for (uint32_t cb = 0; cb < 16; cb++) {
            set(1632 + 772 * stage + 4 + 12 * cb + 4, 8);
        }
    }
    return zero;
}

class VmvgaDXContextTest : public VmvgaGuestMemoryTest
{
  protected:
    void SetUp() override
    {
        VmvgaGuestMemoryTest::SetUp();
        RecordingRenderer::install();
        g_setenv("OMBRIX_3D_HEADLESS", "1", true);
        start();
        ASSERT_TRUE(s->svga3d_capable);
        set_otable(SVGA_OTABLE_MOB, kMobTablePage, 4096);
        set_otable(SVGA_OTABLE_DXCONTEXT, kDXTablePage, 4096);
    }

  public:
    void set_otable(uint32_t type, uint64_t ppn, uint32_t size)
    {
        run({SVGA_3D_CMD_SET_OTABLE_BASE64, 24, type, (uint32_t)ppn, 0, size, 0,
             SVGA3D_MOBFMT_RANGE});
    }
    // MOB ID over SIZE bytes of guest RAM from page PPN.
    void mob(uint32_t id, uint64_t ppn, uint32_t size)
    {
        run({SVGA_3D_CMD_DEFINE_GB_MOB64, 20, id, SVGA3D_MOBFMT_RANGE, (uint32_t)ppn, 0, size});
        ASSERT_NE(vmsvga3d_mob_get(s, id), nullptr);
    }
    uint8_t *page(uint64_t ppn) { return ram() + ppn * kPage; }
    uint32_t get32(const uint8_t *p)
    {
        uint32_t v;
        memcpy(&v, p, 4);
        return v;
    }
    void put32(uint8_t *p, uint32_t v) { memcpy(p, &v, 4); }
    void define(uint32_t cid) { run({SVGA_3D_CMD_DX_DEFINE_CONTEXT, 4, cid}); }
    void destroy_context(uint32_t cid) { run({SVGA_3D_CMD_DX_DESTROY_CONTEXT, 4, cid}); }
    void bind(uint32_t cid, uint32_t mobid, uint32_t valid)
    {
        run({SVGA_3D_CMD_DX_BIND_CONTEXT, 12, cid, mobid, valid});
    }
    void readback(uint32_t cid) { run({SVGA_3D_CMD_DX_READBACK_CONTEXT, 4, cid}); }
    void set_cotable(uint32_t cid, uint32_t mobid, uint32_t type, uint32_t valid,
                     uint32_t cmd = SVGA_3D_CMD_DX_SET_COTABLE)
    {
        run({cmd, 16, cid, mobid, type, valid});
    }
    void readback_cotable(uint32_t cid, uint32_t type)
    {
        run({SVGA_3D_CMD_DX_READBACK_COTABLE, 8, cid, type});
    }
    SVGAOTableDXContextEntry entry(uint32_t cid)
    {
        SVGAOTableDXContextEntry e;
        memcpy(&e, page(kDXTablePage) + 8 * cid, sizeof(e));
        return e;
    }
    VMSVGA3DDXContext *context(uint32_t cid) { return vmsvga3d_dx_context_get(s, cid); }
    // The renderer's flushes and per-context drops, in order.
    std::vector<std::string> drops()
    {
        std::vector<std::string> out;
        for (const std::string &line : RecordingRenderer::log) {
            if (line.find("_context_destroy(") != std::string::npos ||
                line.rfind("d3d11_flush(", 0) == 0) {
                out.push_back(line);
            }
        }
        return out;
    }
    VMSVGA3DDXCOTable &table(uint32_t cid, uint32_t type) { return context(cid)->cotables[type]; }
};

// A new context's image, read back through a MOB, is the published fresh
// image byte for byte; the lifecycle keeps the table entry and the active
// context as the guest expects.
TEST_F(VmvgaDXContextTest, NewContextImageReadsBackExactly)
{
    mob(7, 16, 8192);
    memset(page(16), 0x5A, 8192);
    define(3);
    ASSERT_NE(context(3), nullptr);
    EXPECT_EQ(entry(3).cid, 3u);
    EXPECT_EQ(entry(3).mobid, SVGA3D_INVALID_ID);
    bind(3, 7, 0);
    EXPECT_EQ(entry(3).mobid, 7u);
    EXPECT_EQ(get32(page(16)), 0x5A5A5A5Au) << "bind without valid contents reads nothing";
    readback(3);
    std::vector<bool> zero = fresh_zero_mask();
    int wrong = 0;
    for (uint32_t i = 0; i < 8192 && wrong < 8; i++) {
        uint8_t want = zero[i] ? 0 : 0xFF;
        if (page(16)[i] != want) {
            ADD_FAILURE() << "byte " << i << " is " << (int)page(16)[i] << ", want " << (int)want;
            wrong++;
        }
    }
    VMSVGA3DDXContext *c = context(3);
    EXPECT_EQ(c->renderer_dirty, 0xFF3F7DB3u);
    EXPECT_EQ(c->vertex_buffer_size[31], UINT64_MAX);
    EXPECT_EQ(c->index_buffer_size, UINT64_MAX);
    for (const VMSVGA3DDXCOTable &t : c->cotables) {
        EXPECT_EQ(t.mobid, SVGA3D_INVALID_ID);
    }
    EXPECT_TRUE(s->svga3d->dx_context_ever_defined);
}

// Bind to 7 without contents, then to 9 with: the shadow goes into 7 and
// 9's image becomes the shadow, with the bookkeeping the load asks for.
TEST_F(VmvgaDXContextTest, RebindSavesIntoOldMobAndLoadsFromNew)
{
    mob(7, 16, 8192);
    mob(9, 20, 8192);
    define(3);
    bind(3, 7, 0);
    // MOB 9: an image with vertex buffer 5 and an index buffer bound.
    SVGADXContextMobFormat image;
    memset(&image, 0xFF, sizeof(image));
    image.inputAssembly.vertexBuffers[5] = {42, 16, 0};
    image.inputAssembly.indexBufferSid = 43;
    image.inputAssembly.topology = 4;
    memcpy(page(20), &image, sizeof(image));
    s->svga3d->active_dx_context_id = 3;
    context(3)->pending_so_targets_valid = true;
    context(3)->renderer_dirty = 0;
    bind(3, 9, 1);
    VMSVGA3DDXContext *c = context(3);
    EXPECT_EQ(entry(3).mobid, 9u);
    EXPECT_EQ(get32(page(16) + 404), 0u) << "the fresh shadow was saved into MOB 7";
    EXPECT_EQ(get32(page(16) + 4), SVGA3D_INVALID_ID);
    EXPECT_EQ(memcmp(&c->shadow, &image, sizeof(image)), 0);
    EXPECT_EQ(c->vertex_buffer_max_bound, 6u);
    EXPECT_EQ(c->vertex_buffer_size[5], UINT64_MAX);
    EXPECT_EQ(c->vertex_buffer_size[4], 0u);
    EXPECT_EQ(c->index_buffer_size, UINT64_MAX);
    EXPECT_FALSE(c->pending_so_targets_valid);
    EXPECT_EQ(c->renderer_dirty, 7ull << 30);
    EXPECT_EQ(s->svga3d->active_dx_context_id, SVGA3D_INVALID_ID);

    // Binding "none" saves into 9 and leaves the shadow alone.
    c->shadow.inputAssembly.topology = 5;
    bind(3, SVGA3D_INVALID_ID, 1);
    EXPECT_EQ(get32(page(20) + 404), 5u);
    EXPECT_EQ(entry(3).mobid, SVGA3D_INVALID_ID);
    EXPECT_EQ(c->shadow.inputAssembly.topology, 5u);
}

// Refused and empty cases change nothing they must not.
TEST_F(VmvgaDXContextTest, BadLifecycleCommandsChangeNothing)
{
    mob(7, 16, 8192);
    define(3);
    bind(3, 7, 0);
    // A MOB id beyond the MOB table (4096 / 16 entries): ignored entirely.
    bind(3, 256, 1);
    EXPECT_EQ(entry(3).mobid, 7u);
    // A MOB too small for an image: nothing loaded, the binding moves.
    mob(8, 24, 4096);
    memset(page(24), 0, 4096);
    bind(3, 8, 1);
    EXPECT_EQ(context(3)->shadow.inputAssembly.layoutId, SVGA3D_INVALID_ID);
    EXPECT_EQ(entry(3).mobid, 8u);
    // Readback into that small MOB writes nothing.
    readback(3);
    EXPECT_EQ(get32(page(24)), 0u);
    // Ids past 255 and short payloads create nothing.
    define(256);
    EXPECT_EQ(vmsvga3d_dx_context_get(s, 256), nullptr);
    run({SVGA_3D_CMD_DX_DEFINE_CONTEXT, 0});
    run({SVGA_3D_CMD_DX_BIND_CONTEXT, 8, 3, 7});
    EXPECT_EQ(entry(3).mobid, 8u);
    // Without the DX context table, define creates nothing.
    set_otable(SVGA_OTABLE_DXCONTEXT, kDXTablePage, 0);
    define(4);
    EXPECT_EQ(context(4), nullptr);
}

// Define and destroy drop the host objects of their cid only, in order;
// redefining discards the old record and makes the cid inactive.
TEST_F(VmvgaDXContextTest, DefineAndDestroyDropTheirCidsHostObjects)
{
    const std::vector<std::string> drops3 = {
        "d3d11_query_context_destroy(3)",  "d3d11_state_context_destroy(3)",
        "d3d11_constant_buffer_context_destroy(3)", "d3d11_view_context_destroy(3)",
        "d3d11_shader_context_destroy(3)",
    };
    define(4);
    RecordingRenderer::log.clear();
    define(3);
    EXPECT_EQ(drops(), drops3) << "no flush for a fresh slot";
    s->svga3d->active_dx_context_id = 3;
    context(3)->shadow.inputAssembly.topology = 9;
    RecordingRenderer::log.clear();
    define(3);
    std::vector<std::string> redefine = {"d3d11_flush()"};
    redefine.insert(redefine.end(), drops3.begin(), drops3.end());
    EXPECT_EQ(drops(), redefine);
    EXPECT_EQ(context(3)->shadow.inputAssembly.topology, 0u);
    EXPECT_EQ(s->svga3d->active_dx_context_id, SVGA3D_INVALID_ID);
    RecordingRenderer::log.clear();
    destroy_context(3);
    EXPECT_EQ(drops(), redefine);
    EXPECT_EQ(context(3), nullptr);
    EXPECT_NE(context(4), nullptr);
    EXPECT_EQ(entry(3).cid, 0u);
    EXPECT_EQ(entry(3).mobid, 0u);
    RecordingRenderer::log.clear();
    destroy_context(3);
    EXPECT_TRUE(drops().empty()) << "an empty slot drops nothing";
}

// The state-application operations: range checks, what they store, and
// the dirty bits they set.
TEST_F(VmvgaDXContextTest, StateApplicationChecksRangesAndMarksChanges)
{
    define(3);
    VMSVGA3DDXContext *c = context(3);
    struct SamplerCase {
        uint32_t stage, start, count;
        bool ok;
    };
    const SamplerCase samplers[] = {
        {0, 12, 5, false}, {0, 16, 0, true}, {0, 17, 0, false}, {6, 0, 1, false},
        {5, 12, 4, true},  {1, 0, 16, true}, {0, 0, 17, false},
    };
    for (const SamplerCase &k : samplers) {
        VMSVGA3DD3D10SamplerSetPlan plan;
        plan.stage_index = k.stage;
        plan.start_sampler = k.start;
        plan.shadow_update_count = k.count;
        for (uint32_t i = 0; i < 16; i++) {
            plan.ids[i] = 100 + i;
        }
        c->renderer_dirty = 0;
        EXPECT_EQ(vmsvga3d_state_dx_apply_samplers(s, 3, &plan), k.ok)
            << k.stage << " " << k.start << " " << k.count;
        bool changes = k.ok && k.count;
        EXPECT_EQ(c->renderer_dirty, changes ? 1ull << (16 + k.stage) : 0);
        if (changes) {
            EXPECT_EQ(c->shadow.shaderState[k.stage].samplers[k.start + k.count - 1],
                      100 + k.count - 1);
        }
    }
    EXPECT_EQ(c->shadow.shaderState[0].samplers[12], SVGA3D_INVALID_ID) << "refused: unchanged";

    // Constant buffers: slot and stage in range, shadow_update set.
    VMSVGA3DD3D10ConstantBufferPlan cb;
    cb.stage_index = 5;
    cb.slot = 15;
    cb.sid = 8;
    cb.offset_in_bytes = 256;
    cb.size_in_bytes = 512;
    EXPECT_FALSE(vmsvga3d_state_dx_apply_constant_buffer(s, 3, &cb)) << "no shadow update";
    cb.shadow_update = true;
    EXPECT_TRUE(vmsvga3d_state_dx_apply_constant_buffer(s, 3, &cb));
    EXPECT_EQ(c->shadow.shaderState[5].constantBuffers[15].sizeInBytes, 512u);
    EXPECT_EQ(c->constant_buffer_max_bound[5], 16u);
    cb.slot = 16;
    EXPECT_FALSE(vmsvga3d_state_dx_apply_constant_buffer(s, 3, &cb));
    cb.slot = 0;
    cb.stage_index = 6;
    EXPECT_FALSE(vmsvga3d_state_dx_apply_constant_buffer(s, 3, &cb));
    VMSVGA3DD3D11ConstantBufferPlan cb11;
    cb11.shadow_update = true;
    cb11.shader_type = 2;
    cb11.stage_index = 0;
    cb11.sid = 9;
    EXPECT_FALSE(vmsvga3d_state_dx_apply_constant_buffer_d3d11(s, 3, &cb11)) << "stage mismatch";
    cb11.stage_index = 1;
    EXPECT_TRUE(vmsvga3d_state_dx_apply_constant_buffer_d3d11(s, 3, &cb11));
    EXPECT_EQ(c->shadow.shaderState[1].constantBuffers[0].sid, 9u);
    cb11.shader_type = 7;
    cb11.stage_index = 6;
    EXPECT_FALSE(vmsvga3d_state_dx_apply_constant_buffer_d3d11(s, 3, &cb11));

    // Vertex buffers: start + count within 32; changed slots marked.
    VMSVGA3DD3D10VertexBufferSetPlan vb;
    vb.start_buffer = 30;
    vb.shadow_update_count = 3;
    EXPECT_FALSE(vmsvga3d_state_dx_apply_vertex_buffers(s, 3, &vb));
    vb.start_buffer = 4;
    vb.shadow_update_count = 3;
    vb.bindings[0] = {SVGA3D_INVALID_ID, 0, 0}; // as fresh: unchanged
    vb.bindings[1] = {12, 16, 0};
    vb.bindings[2] = {SVGA3D_INVALID_ID, 4, 0};
    c->renderer_dirty = 0;
    EXPECT_TRUE(vmsvga3d_state_dx_apply_vertex_buffers(s, 3, &vb));
    EXPECT_EQ(c->vertex_buffer_modified, (1ull << 5) | (1ull << 6));
    EXPECT_EQ(c->renderer_dirty, 0x4000u);
    EXPECT_EQ(c->vertex_buffer_max_bound, 6u);
    c->renderer_dirty = 0;
    EXPECT_TRUE(vmsvga3d_state_dx_apply_vertex_buffers(s, 3, &vb));
    EXPECT_EQ(c->renderer_dirty, 0u) << "the same bindings again";
    vb.start_buffer = 32;
    vb.shadow_update_count = 0;
    EXPECT_TRUE(vmsvga3d_state_dx_apply_vertex_buffers(s, 3, &vb));

    // Index buffer: only a change is marked.
    VMSVGA3DD3D10IndexBufferSetPlan ib;
    ib.shadow_update = true;
    ib.sid = 20;
    ib.format = 42;
    ib.offset = 64;
    c->renderer_dirty = 0;
    EXPECT_TRUE(vmsvga3d_state_dx_apply_index_buffer(s, 3, &ib));
    EXPECT_EQ(c->renderer_dirty, 0x2000u);
    c->renderer_dirty = 0;
    EXPECT_TRUE(vmsvga3d_state_dx_apply_index_buffer(s, 3, &ib));
    EXPECT_EQ(c->renderer_dirty, 0u);
    EXPECT_EQ(c->shadow.inputAssembly.indexBufferOffset, 64u);

    // No context, or a cid past 255: refused.
    EXPECT_FALSE(vmsvga3d_state_dx_apply_index_buffer(s, 4, &ib));
    EXPECT_FALSE(vmsvga3d_state_dx_apply_index_buffer(s, 256, &ib));
}

// ---- COTables ----

// Replays the DX layer is asked for: "cid type first end set".
std::vector<std::string> replays;
bool record_replay(vmsvga_state_s *, uint32_t cid, uint32_t type, uint32_t first, uint32_t end,
                   bool after_set)
{
    replays.push_back(std::to_string(cid) + " " + std::to_string(type) + " " +
                      std::to_string(first) + " " + std::to_string(end) + " " +
                      (after_set ? "set" : "grow"));
    return true;
}

class VmvgaDXCOTableTest : public VmvgaDXContextTest
{
  protected:
    void SetUp() override
    {
        VmvgaDXContextTest::SetUp();
        layer = vmsvga3d_no_dx_layer;
        layer.d3d10_state_cotable_replay_live = record_replay;
        vmsvga3d_set_dx_layer(&layer);
        replays.clear();
        define(3);
    }
    VMSVGA3DDXLayerOps layer;
};

// The guest driver's order: define, a SET for each type, bind without
// contents; capacities, valid entries and the image's table ids.
TEST_F(VmvgaDXCOTableTest, SetTakesWholeValidEntriesUpToTheCapacity)
{
    struct Case {
        uint32_t type, mob_bytes, valid, capacity, valid_entries;
    };
    const Case cases[] = {
        {SVGA_COTABLE_RTVIEW, 4096, 100, 128, 3},
        {SVGA_COTABLE_DSVIEW, 4096, 4096, 128, 128},
        {SVGA_COTABLE_SRVIEW, 4096, 31, 128, 0},
        {SVGA_COTABLE_ELEMENTLAYOUT, 8192, 2048, 8, 2},
        {SVGA_COTABLE_BLENDSTATE, 4096, 0, 32, 0},
        {SVGA_COTABLE_DEPTHSTENCIL, 2 * 1024 * 1024, 0, 65533, 0},
        {SVGA_COTABLE_RASTERIZERSTATE, 4096, 64, 128, 2},
        {SVGA_COTABLE_SAMPLER, 4096, 64, 64, 1},
        {SVGA_COTABLE_STREAMOUTPUT, 4096, 4096, 2, 2},
        {SVGA_COTABLE_DXQUERY, 4096, 32, 256, 2},
        {SVGA_COTABLE_DXSHADER, 4096, 0, 128, 0},
        {SVGA_COTABLE_UAVIEW, 100, 64, 1, 1},
    };
    uint64_t ppn = 16;
    for (const Case &k : cases) {
        uint32_t id = 20 + k.type;
        mob(id, ppn, k.mob_bytes);
        memset(page(ppn), 0, k.mob_bytes);
        for (uint32_t i = 0; i < k.valid; i++) {
            page(ppn)[i] = (uint8_t)(i | 1);
        }
        if (k.type == SVGA_COTABLE_DXQUERY || k.type == SVGA_COTABLE_DXSHADER ||
            k.type == SVGA_COTABLE_ELEMENTLAYOUT) {
            memset(page(ppn), 0, k.valid); // keep the sanitiser out of this case
        }
        set_cotable(3, id, k.type, k.valid);
        const VMSVGA3DDXCOTable &t = table(3, k.type);
        EXPECT_EQ(t.capacity_entries, k.capacity) << k.type;
        EXPECT_EQ(t.valid_entries, k.valid_entries) << k.type;
        EXPECT_EQ(t.valid_size, k.valid_entries * t.entry_size) << k.type;
        EXPECT_EQ(t.host_size, k.mob_bytes) << k.type;
        EXPECT_EQ(t.mobid, id) << k.type;
        EXPECT_EQ(context(3)->shadow.cotables[k.type], id) << k.type;
        if (t.valid_size) {
            EXPECT_EQ(memcmp(t.host, page(ppn), t.valid_size), 0) << k.type;
        }
        if (t.valid_size < k.mob_bytes) {
            EXPECT_EQ(t.host[t.valid_size], 0) << k.type << ": nothing past the valid entries";
        }
        ppn += (k.mob_bytes + kPage - 1) / kPage;
    }
    EXPECT_EQ(context(3)->renderer_dirty & 1, 1u);
    mob(7, ppn, 8192);
    bind(3, 7, 0);
    readback(3);
    EXPECT_EQ(get32(page(ppn) + 6624 + 4 * SVGA_COTABLE_UAVIEW), 20u + SVGA_COTABLE_UAVIEW);
    EXPECT_EQ(replays.size(), 12u);
    EXPECT_EQ(replays[0], "3 0 0 0 set");
}

// Guest content the DX layer must not see is zeroed (or clamped) by SET.
TEST_F(VmvgaDXCOTableTest, SanitisingNeutralisesHostileEntries)
{
    mob(10, 16, 4 * 1024); // element layouts: capacity 4
    uint8_t *el = page(16);
    put32(el + 0 * 1024, 4); // id equal to the capacity
    put32(el + 0 * 1024 + 4, 1);
    el[0 * 1024 + 100] = 7;
    put32(el + 1 * 1024, 3);
    put32(el + 1 * 1024 + 4, 40); // too many descriptions
    put32(el + 2 * 1024, 0xFFFFFFFF);
    set_cotable(3, 10, SVGA_COTABLE_ELEMENTLAYOUT, 3 * 1024);
    const VMSVGA3DDXCOTable &t = table(3, SVGA_COTABLE_ELEMENTLAYOUT);
    std::vector<uint8_t> zeros(1024, 0);
    EXPECT_EQ(memcmp(t.host, zeros.data(), 1024), 0);
    EXPECT_EQ(get32(t.host + 1024), 3u);
    EXPECT_EQ(get32(t.host + 1024 + 4), 32u);
    EXPECT_EQ(memcmp(t.host + 2048, zeros.data(), 1024), 0);
    readback_cotable(3, SVGA_COTABLE_ELEMENTLAYOUT);
    EXPECT_EQ(memcmp(page(16), zeros.data(), 1024), 0) << "read back as zeros";

    struct Entry {
        uint32_t words[4];
        bool kept;
    };
    const Entry shaders[] = {
        {{0, 0, 0, SVGA3D_INVALID_ID}, true}, {{0, 0, 0, 0}, true} /* all zero */,
        {{1, 8, 0, 5}, true},                 {{6, 100, 4, 5}, true},
        {{7, 8, 0, 5}, false},                {{1, 7, 0, 5}, false},
        {{0, 0, 4, SVGA3D_INVALID_ID}, false}, {{0, 8, 0, SVGA3D_INVALID_ID}, false},
    };
    mob(11, 20, 4096);
    for (size_t i = 0; i < G_N_ELEMENTS(shaders); i++) {
        memcpy(page(20) + 32 * i, shaders[i].words, 16);
        if (i != 1) {
            page(20)[32 * i + 20] = 0xAB; // the rest of a kept entry is kept too
        }
    }
    set_cotable(3, 11, SVGA_COTABLE_DXSHADER, 32 * G_N_ELEMENTS(shaders));
    const VMSVGA3DDXCOTable &sh = table(3, SVGA_COTABLE_DXSHADER);
    std::vector<uint8_t> none(32, 0);
    for (size_t i = 0; i < G_N_ELEMENTS(shaders); i++) {
        const uint8_t *want = shaders[i].kept ? page(20) + 32 * i : none.data();
        EXPECT_EQ(memcmp(sh.host + 32 * i, want, 32), 0) << "shader entry " << i;
    }

    mob(12, 21, 4096);
    const uint8_t types[] = {0, 15, 16, 255};
    for (size_t i = 0; i < 4; i++) {
        page(21)[16 * i] = types[i];
        page(21)[16 * i + 8] = 1;
    }
    set_cotable(3, 12, SVGA_COTABLE_DXQUERY, 64);
    const VMSVGA3DDXCOTable &q = table(3, SVGA_COTABLE_DXQUERY);
    EXPECT_EQ(q.host[8], 1);
    EXPECT_EQ(q.host[16 + 8], 1);
    EXPECT_EQ(q.host[32 + 8], 0);
    EXPECT_EQ(q.host[48 + 8], 0);
}

// GROW keeps the old host copy's entries (with the DX layer's changes),
// not guest memory; a SET naming a missing MOB unbinds; READBACK writes
// the host copy; refused sizes change nothing.
TEST_F(VmvgaDXCOTableTest, GrowUnbindAndReadback)
{
    mob(10, 16, 4096);
    memset(page(16), 0x11, 4096);
    set_cotable(3, 10, SVGA_COTABLE_RTVIEW, 64);
    auto *e1 = static_cast<uint8_t *>(vmsvga3d_dx_cotable_entry_ptr(s, 3, SVGA_COTABLE_RTVIEW, 1));
    ASSERT_NE(e1, nullptr);
    memset(e1, 0x22, 32); // the DX layer's change, not read back yet
    EXPECT_EQ(vmsvga3d_dx_cotable_entry_ptr(s, 3, SVGA_COTABLE_RTVIEW, 128), nullptr);
    EXPECT_NE(vmsvga3d_dx_cotable_entry_ptr(s, 3, SVGA_COTABLE_RTVIEW, 127), nullptr);
    EXPECT_EQ(vmsvga3d_dx_cotable_entry_ptr(s, 256, SVGA_COTABLE_RTVIEW, 0), nullptr);
    EXPECT_EQ(vmsvga3d_dx_cotable_entry_ptr(s, 3, 12, 0), nullptr);

    // Valid size beyond the MOB: nothing changes.
    mob(11, 20, 8192);
    set_cotable(3, 11, SVGA_COTABLE_RTVIEW, 8193);
    EXPECT_EQ(table(3, SVGA_COTABLE_RTVIEW).mobid, 10u);

    memset(page(20), 0x33, 8192);
    replays.clear();
    set_cotable(3, 11, SVGA_COTABLE_RTVIEW, 4096, SVGA_3D_CMD_DX_GROW_COTABLE);
    const VMSVGA3DDXCOTable &t = table(3, SVGA_COTABLE_RTVIEW);
    EXPECT_EQ(t.mobid, 11u);
    EXPECT_EQ(t.capacity_entries, 256u);
    EXPECT_EQ(t.valid_entries, 128u);
    EXPECT_EQ(t.host[0], 0x11);
    EXPECT_EQ(t.host[32], 0x22);
    EXPECT_EQ(t.host[4096], 0) << "past the old table the copy is zero, not guest memory";
    EXPECT_TRUE(replays.empty()) << "a growing table that keeps every entry keeps its objects";

    // READBACK writes the host copy into the MOB.
    readback_cotable(3, SVGA_COTABLE_RTVIEW);
    EXPECT_EQ(page(20)[32], 0x22);
    EXPECT_EQ(page(20)[4096], 0);
    EXPECT_EQ(page(20)[8191], 0);

    // Shrinking by GROW drops the host objects past the kept entries.
    mob(12, 24, 4096);
    set_cotable(3, 12, SVGA_COTABLE_RTVIEW, 32, SVGA_3D_CMD_DX_GROW_COTABLE);
    EXPECT_EQ(replays, std::vector<std::string>{"3 0 1 256 grow"});
    // A SET drops every old entry's host objects.
    replays.clear();
    set_cotable(3, 12, SVGA_COTABLE_RTVIEW, 0);
    EXPECT_EQ(replays, std::vector<std::string>{"3 0 0 128 set"});

    // A SET naming a missing MOB unbinds.
    replays.clear();
    set_cotable(3, 99, SVGA_COTABLE_RTVIEW, 0);
    const VMSVGA3DDXCOTable &u = table(3, SVGA_COTABLE_RTVIEW);
    EXPECT_EQ(u.mobid, SVGA3D_INVALID_ID);
    EXPECT_EQ(u.host, nullptr);
    EXPECT_EQ(u.capacity_entries, 0u);
    EXPECT_EQ(u.entry_size, 32u);
    EXPECT_EQ(context(3)->shadow.cotables[SVGA_COTABLE_RTVIEW], SVGA3D_INVALID_ID);
    EXPECT_EQ(replays, std::vector<std::string>{"3 0 0 128 set"});
    EXPECT_EQ(vmsvga3d_dx_cotable_entry_ptr(s, 3, SVGA_COTABLE_RTVIEW, 0), nullptr);

    // Short payloads and bad types are consumed without effect.
    run({SVGA_3D_CMD_DX_SET_COTABLE, 12, 3, 10, SVGA_COTABLE_RTVIEW});
    set_cotable(3, 10, 12, 0);
    set_cotable(4, 10, SVGA_COTABLE_RTVIEW, 0);
    EXPECT_EQ(table(3, SVGA_COTABLE_RTVIEW).mobid, SVGA3D_INVALID_ID);
}

// A destroyed view's entry is zeroed in the table of its kind only when
// the table fits the view.
TEST_F(VmvgaDXCOTableTest, DestroyedViewEntryIsZeroed)
{
    mob(10, 16, 4096);
    memset(page(16), 0x44, 4096);
    set_cotable(3, 10, SVGA_COTABLE_UAVIEW, 4096);
    mob(11, 17, 4096);
    memset(page(17), 0x44, 4096);
    set_cotable(3, 11, SVGA_COTABLE_SRVIEW, 4096);
    vmsvga3d_surface_destroy_view_live(s, VMSVGA3D_DXVK_VIEW_UNORDERED_ACCESS, 3, 2);
    vmsvga3d_surface_destroy_view_live(s, VMSVGA3D_DXVK_VIEW_SHADER_RESOURCE, 3, 128);
    vmsvga3d_surface_destroy_view_live(s, VMSVGA3D_DXVK_VIEW_RENDER_TARGET, 3, 0);
    vmsvga3d_surface_destroy_view_live(s, (VMSVGA3DDxvkViewKind)4, 3, 0);
    const VMSVGA3DDXCOTable &uav = table(3, SVGA_COTABLE_UAVIEW);
    EXPECT_EQ(uav.host[127], 0x44);
    EXPECT_EQ(uav.host[128], 0);
    EXPECT_EQ(uav.host[191], 0);
    EXPECT_EQ(uav.host[192], 0x44);
    const VMSVGA3DDXCOTable &srv = table(3, SVGA_COTABLE_SRVIEW);
    EXPECT_TRUE(std::all_of(srv.host, srv.host + 4096, [](uint8_t b) { return b == 0x44; }));
}

// Crafted MOB contents for every table type, valid sizes in and past the
// MOB, growth and readback: whatever the guest wrote, every entry the DX
// layer can reach lies inside its host copy and holds what the sanitiser
// lets through.
TEST_F(VmvgaDXCOTableTest, CraftedTablesStayInsideTheirCopies)
{
    uint32_t seed = 12345;
    auto next = [&] {
        seed = seed * 1103515245u + 12345u;
        return seed >> 8;
    };
    const uint32_t sizes[] = {0, 1, 15, 16, 31, 4096, 5000, 16384};
    for (uint32_t round = 0; round < 48; round++) {
        uint32_t type = round % 12;
        uint32_t bytes = sizes[next() % G_N_ELEMENTS(sizes)];
        uint32_t id = 40 + round;
        if (bytes) {
            mob(id, 16 + 4 * (round % 8), bytes);
        }
        for (uint32_t i = 0; i < bytes; i++) {
            page(16 + 4 * (round % 8))[i] = (uint8_t)(next() % 5 ? next() : 0);
        }
        uint32_t valid = next() % 3 ? next() % (bytes + 64) : UINT32_MAX;
        uint32_t cmd = next() % 3 ? SVGA_3D_CMD_DX_SET_COTABLE : SVGA_3D_CMD_DX_GROW_COTABLE;
        set_cotable(3, id, type, valid, cmd);
        readback_cotable(3, type);
        const VMSVGA3DDXCOTable &t = table(3, type);
        EXPECT_LE((uint64_t)t.valid_entries * t.entry_size, t.host_size) << round;
        EXPECT_LE(t.valid_entries, t.capacity_entries) << round;
        for (uint32_t probe : {0u, 1u, t.capacity_entries - 1, t.capacity_entries, next()}) {
            auto *e = static_cast<uint8_t *>(vmsvga3d_dx_cotable_entry_ptr(s, 3, type, probe));
            if (!e) {
                continue;
            }
            ASSERT_GE(e, t.host) << round;
            ASSERT_LE(e + t.entry_size, t.host + t.host_size) << round;
            memset(e, 0xA5, t.entry_size); // the DX layer writing it
        }
        if (cmd != SVGA_3D_CMD_DX_SET_COTABLE || t.mobid != id) {
            continue;
        }
        for (uint32_t i = 0; i < t.valid_entries; i++) {
            const uint8_t *e = t.host + (size_t)i * t.entry_size;
            uint32_t w0 = get32(e), w1 = get32(e + 4);
            bool zero = std::all_of(e, e + t.entry_size, [](uint8_t b) { return !b; }) ||
                        (uint8_t)w0 == 0xA5;
            if (type == SVGA_COTABLE_ELEMENTLAYOUT && !zero) {
                EXPECT_LT(w0, t.capacity_entries) << round;
                EXPECT_LE(w1, 32u) << round;
            } else if (type == SVGA_COTABLE_DXQUERY && !zero) {
                EXPECT_LE(e[0], 15) << round;
            } else if (type == SVGA_COTABLE_DXSHADER && !zero) {
                EXPECT_TRUE((w0 >= 1 && w0 <= 6 && w1 >= 8) || w0 == 0) << round;
            }
        }
    }
    // Bound to crafted images, the context keeps working.
    for (uint32_t round = 0; round < 8; round++) {
        mob(90 + round, 60, 8192);
        for (uint32_t i = 0; i < 8192; i++) {
            page(60)[i] = (uint8_t)next();
        }
        bind(3, 90 + round, 1);
        VMSVGA3DD3D10VertexBufferSetPlan vb;
        vb.start_buffer = next() % 40;
        vb.shadow_update_count = next() % 40;
        vmsvga3d_state_dx_apply_vertex_buffers(s, 3, &vb);
        EXPECT_LE(context(3)->vertex_buffer_max_bound, 32u);
        readback(3);
    }
}

// ---- Video surface transfers ----

// One NV12 or YV12 surface with its images, a MOB of MOB_BYTES at page 16
// filled with 0xEE, and its object-table entry.
class VmvgaVideoTransferTest : public VmvgaDXContextTest
{
  protected:
    void TearDown() override
    {
        free_images();
        if (surface.dxvk_surface) {
            vmsvga3d_dxvk_surface_destroy(surface.dxvk_surface);
        }
        VmvgaDXContextTest::TearDown();
    }

  public:
    void free_images()
    {
        for (VMSVGA3DSurfaceImage &image : images) {
            g_free(image.data);
        }
        images.clear();
    }
    void make(uint32_t format, uint32_t w, uint32_t h, uint32_t levels, uint32_t mob_bytes,
              uint32_t flags = 0)
    {
        free_images();
        images.assign(levels, VMSVGA3DSurfaceImage{});
        for (uint32_t i = 0; i < levels; i++) {
            ASSERT_TRUE(vmsvga3d_surface_image_layout(format, {w >> i, h >> i, 1}, 1, &images[i]));
            images[i].data = static_cast<uint8_t *>(g_malloc(images[i].data_size));
            for (uint32_t b = 0; b < images[i].data_size; b++) {
                uint8_t v = (uint8_t)(b * 13 + 1 + i);
                images[i].data[b] = v == 0xEE ? 0xEF : v; // never the MOB's filler
            }
        }
        surface.sid = 5;
        surface.format = (SVGA3dSurfaceFormat)format;
        surface.mip_count = levels;
        surface.mips = images.data();
        surface.multisample_count = 1;
        entry = {};
        entry.format = format;
        entry.surface1Flags = flags;
        entry.numMipLevels = levels;
        mob(30, 16, mob_bytes);
        memset(page(16), 0xEE, mob_bytes + 64);
        m = vmsvga3d_mob_get(s, 30);
    }
    bool transfer(uint32_t index, const SVGA3dBox *box, bool readback, bool invert = false)
    {
        return vmsvga3d_video_mob_transfer_live(s, &entry, m, &surface, &images[index], index, box,
                                                readback, invert);
    }
    // The MOB bytes from OFFSET over BYTES that differ from 0xEE.
    std::vector<uint32_t> moved(uint32_t offset, uint32_t bytes)
    {
        std::vector<uint32_t> out;
        for (uint32_t i = 0; i < bytes; i++) {
            if (page(16)[offset + i] != 0xEE) {
                out.push_back(i);
            }
        }
        return out;
    }

    std::vector<VMSVGA3DSurfaceImage> images;
    VMSVGA3DSurface surface = {};
    SVGAOTableSurfaceEntry entry = {};
    VMSVGA3DMob *m = nullptr;
};

// The bytes of a 64 x 64 image (pitch 64) a readback moves, as (plane
// offset, pitch, first row, last row, first byte, last byte) ranges.
struct Span {
    uint32_t offset, pitch, row0, row1, byte0, byte1;
};
std::vector<uint32_t> expected(const std::vector<Span> &spans)
{
    std::vector<uint32_t> out;
    for (const Span &sp : spans) {
        for (uint32_t r = sp.row0; r <= sp.row1; r++) {
            for (uint32_t b = sp.byte0; b <= sp.byte1; b++) {
                out.push_back(sp.offset + r * sp.pitch + b);
            }
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Readbacks of boxes, plain and inverted, move exactly the planes' bytes
// of the box (or of everything else), and only those; each moved byte is
// the image's.
TEST_F(VmvgaVideoTransferTest, ReadbackMovesThePlanesBytesOfTheBox)
{
    struct Case {
        const char *what;
        uint32_t format;
        SVGA3dBox box;
        bool invert;
        std::vector<Span> spans;
    };
    const Case cases[] = {
        {"NV12 box (2,4,6x6)", SVGA3D_NV12, {2, 4, 0, 6, 6, 1}, false,
         {{0, 64, 4, 9, 2, 7}, {4096, 64, 2, 4, 2, 7}}},
        {"YV12 box (2,4,6x6)", SVGA3D_YV12, {2, 4, 0, 6, 6, 1}, false,
         {{0, 64, 4, 9, 2, 7}, {4096, 32, 2, 4, 1, 3}, {5120, 32, 2, 4, 1, 3}}},
        {"NV12 odd width rounds chroma up", SVGA3D_NV12, {2, 4, 0, 5, 5, 1}, false,
         {{0, 64, 4, 8, 2, 6}, {4096, 64, 2, 4, 2, 7}}},
        {"NV12 box clipped at the edge", SVGA3D_NV12, {60, 62, 0, 100, 100, 1}, false,
         {{0, 64, 62, 63, 60, 63}, {4096, 64, 31, 31, 60, 63}}},
        {"NV12 inverted (8,0,16x64)", SVGA3D_NV12, {8, 0, 0, 16, 64, 1}, true,
         {{0, 64, 0, 63, 0, 7}, {0, 64, 0, 63, 24, 63}, {4096, 64, 0, 31, 0, 7},
          {4096, 64, 0, 31, 24, 63}}},
        {"NV12 inverted (0,0,64x2)", SVGA3D_NV12, {0, 0, 0, 64, 2, 1}, true,
         {{0, 64, 2, 63, 0, 63}, {4096, 64, 1, 31, 0, 63}}},
        {"YV12 inverted (8,0,16x64)", SVGA3D_YV12, {8, 0, 0, 16, 64, 1}, true,
         {{0, 64, 0, 63, 0, 7}, {0, 64, 0, 63, 24, 63}, {4096, 32, 0, 31, 0, 3},
          {4096, 32, 0, 31, 12, 31}, {5120, 32, 0, 31, 0, 3}, {5120, 32, 0, 31, 12, 31}}},
    };
    for (const Case &c : cases) {
        make(c.format, 64, 64, 1, 8192);
        ASSERT_EQ(images[0].data_size, 6144u) << c.what;
        ASSERT_TRUE(transfer(0, &c.box, true, c.invert)) << c.what;
        std::vector<uint32_t> want = expected(c.spans);
        EXPECT_EQ(moved(0, 8192), want) << c.what;
        for (uint32_t at : want) {
            ASSERT_EQ(page(16)[at], images[0].data[at]) << c.what << " byte " << at;
        }
    }
}

// Offsets and sizes: chroma at H x P, images packed (or 16-aligned) in the
// MOB, a MOB one byte short refuses everything, and bad boxes refuse with
// nothing moved.
TEST_F(VmvgaVideoTransferTest, MobPlacementAndRefusals)
{
    make(SVGA3D_NV12, 64, 64, 1, 8192);
    for (uint32_t i = 0; i < 8192; i++) {
        page(16)[i] = (uint8_t)(i * 7);
    }
    ASSERT_TRUE(transfer(0, nullptr, false));
    EXPECT_EQ(images[0].data[4096], page(16)[4096]) << "chroma at byte 4,096";
    EXPECT_EQ(memcmp(images[0].data, page(16), 6144), 0);

    // A MOB of 6,143 bytes refuses every transfer of it.
    make(SVGA3D_NV12, 64, 64, 1, 6143);
    const SVGA3dBox small = {0, 0, 0, 2, 2, 1};
    EXPECT_FALSE(transfer(0, nullptr, true));
    EXPECT_FALSE(transfer(0, nullptr, false));
    EXPECT_FALSE(transfer(0, &small, true));
    EXPECT_FALSE(transfer(0, &small, true, true));
    EXPECT_FALSE(transfer(0, &small, false));
    EXPECT_TRUE(moved(0, 6143).empty());

    // Level 1 of a 4 x 4 NV12 surface at 24, or 32 with the alignment flag.
    for (uint32_t flags : {0u, 0x20000u}) {
        make(SVGA3D_NV12, 4, 4, 2, 64, flags);
        ASSERT_EQ(images[1].data_size, 6u);
        ASSERT_TRUE(transfer(1, nullptr, true));
        uint32_t at = flags ? 32 : 24;
        std::vector<uint32_t> want = {at, at + 1, at + 2, at + 3, at + 4, at + 5};
        EXPECT_EQ(moved(0, 64), want) << flags;
        EXPECT_EQ(memcmp(page(16) + at, images[1].data, 6), 0) << flags;
    }
    // Aligned, level 1 needs 38 bytes: a 37-byte MOB refuses it.
    make(SVGA3D_NV12, 4, 4, 2, 37, 0x20000);
    EXPECT_FALSE(transfer(1, nullptr, true));
    EXPECT_TRUE(transfer(0, nullptr, true));

    // Odd starts on subsampled planes, empty boxes and depth are refused.
    make(SVGA3D_NV12, 64, 64, 1, 8192);
    const SVGA3dBox bad[] = {
        {1, 0, 0, 4, 4, 1}, {0, 3, 0, 4, 4, 1}, {0, 0, 0, 0, 4, 1},
        {64, 0, 0, 4, 4, 1}, {0, 0, 1, 4, 4, 1}, {0, 0, 0, 4, 4, 0},
    };
    for (const SVGA3dBox &b : bad) {
        EXPECT_FALSE(transfer(0, &b, true)) << b.x << "," << b.y << "," << b.z;
        EXPECT_FALSE(transfer(0, &b, false)) << b.x << "," << b.y << "," << b.z;
    }
    EXPECT_TRUE(moved(0, 8192).empty());

    // Not a video format, a multisampled or Direct3D 11 resident surface.
    make(SVGA3D_NV12, 64, 64, 1, 8192);
    surface.multisample_count = 4;
    EXPECT_FALSE(transfer(0, nullptr, true));
    surface.multisample_count = 1;
    surface.dxvk_surface = vmsvga3d_dxvk_surface_create(s->dxvk, 5);
    ASSERT_NE(surface.dxvk_surface, nullptr);
    surface.dxvk_surface->d3d11_resident = true;
    EXPECT_FALSE(transfer(0, nullptr, true));
    surface.dxvk_surface->d3d11_resident = false;
    entry.numMipLevels = 0;
    EXPECT_FALSE(transfer(0, nullptr, true));
    EXPECT_TRUE(moved(0, 8192).empty());
}

// The host copy: a whole update skips the shadow readback, a partial one
// needs it (and its failure refuses before anything moves); an update
// re-uploads the image and reports the box; a failed upload evicts.
TEST_F(VmvgaVideoTransferTest, UpdatesKeepTheHostCopyCoherent)
{
    make(SVGA3D_NV12, 64, 64, 1, 8192);
    surface.dxvk_surface = vmsvga3d_dxvk_surface_create(s->dxvk, 5);
    ASSERT_NE(surface.dxvk_surface, nullptr);
    surface.dxvk_surface->d3d9_resident = true;
    RecordingRenderer::log.clear();
    ASSERT_TRUE(transfer(0, nullptr, false));
    EXPECT_TRUE(RecordingRenderer::calls("d3d9_runtime_readback_surface_image").empty());
    EXPECT_EQ(RecordingRenderer::calls("d3d9_runtime_upload_surface_image"),
              std::vector<std::string>{"d3d9_runtime_upload_surface_image(5, 0, 0, 6144)"});

    const SVGA3dBox part = {2, 2, 0, 4, 4, 1};
    RecordingRenderer::log.clear();
    ASSERT_TRUE(transfer(0, &part, false));
    EXPECT_EQ(RecordingRenderer::calls("d3d9_runtime_readback_surface_image").size(), 1u);
    EXPECT_TRUE(RecordingRenderer::calls("legacy_surface_evict").empty());

    // A failed shadow readback refuses the partial update untouched.
    memset(page(16), 0x77, 8192);
    std::vector<uint8_t> before(images[0].data, images[0].data + 6144);
    RecordingRenderer::failing.insert("d3d9_runtime_readback_surface_image");
    EXPECT_FALSE(transfer(0, &part, false));
    EXPECT_EQ(memcmp(images[0].data, before.data(), 6144), 0);
    // An inverted readback of the whole image reads the host, moves nothing.
    RecordingRenderer::failing.clear();
    const SVGA3dBox whole = {0, 0, 0, 64, 64, 1};
    RecordingRenderer::log.clear();
    EXPECT_TRUE(transfer(0, &whole, true, true));
    EXPECT_EQ(RecordingRenderer::calls("d3d9_runtime_readback_surface_image").size(), 1u);
    EXPECT_TRUE(std::all_of(page(16), page(16) + 8192, [](uint8_t b) { return b == 0x77; }));

    // A failed upload is no failure: the host copy is dropped.
    RecordingRenderer::script["d3d9_runtime_upload_surface_image"] = [](const auto &) {
        return (int64_t)VMSVGA3D_D3D9_ACCEL_FAILED;
    };
    RecordingRenderer::log.clear();
    EXPECT_TRUE(transfer(0, nullptr, false));
    EXPECT_EQ(RecordingRenderer::calls("legacy_surface_evict").size(), 1u);
    EXPECT_EQ(images[0].data[100], 0x77);
}
} // namespace
