// The vgpu10 decoder's draw, object-definition and pipeline-state rows
// against the recording renderer: triangle fans drawn through a generated
// list with the guest's index binding put back, what a draw marks written
// and clears, host views dropped on every view definition and bound views
// unbound on destruction, the COTable bounds and the size rules of the
// state rows, and the initial counters of bound UA views.
#include "fixture.h"

#include "hw/display/svga3d/dx/draw.h"
#include "hw/display/svga3d/dx/rows.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace
{
constexpr uint32_t kNone = SVGA3D_INVALID_ID;
constexpr uint32_t kCid = kDXTestContext;
constexpr uint32_t k1D = 1u << 18;
constexpr uint32_t kTopologyList = 4, kTopologyFan = 6;

std::vector<uint8_t> bytes_of(const std::vector<uint32_t> &words)
{
    std::vector<uint8_t> out(words.size() * 4);
    memcpy(out.data(), words.data(), out.size());
    return out;
}

class VmvgaDXCmdFixture : public VmvgaDXTest
{
  protected:
    void SetUp() override
    {
        VmvgaDXTest::SetUp();
        define_cotables();
        s->vgpu_generation = VMSVGA_VGPU_10;
    }
    VMSVGA3DDXContext *ctx() { return vmsvga3d_dx_context_get(s, kCid); }
    bool dx_bytes(uint32_t cmd, const std::vector<uint8_t> &payload)
    {
        return vmsvga3d_d3d10_command_decode(s, kCid, cmd, payload.data(),
                                             (uint32_t)payload.size());
    }
    bool dx(uint32_t cmd, const std::vector<uint32_t> &words)
    {
        return dx_bytes(cmd, bytes_of(words));
    }
    // Surface SID: a one-dimensional D24S8 texture whose CPU shadow bits
    // show which subresources a draw reported written.
    VMSVGA3DSurface *target(uint32_t sid)
    {
        VMSVGA3DSurface *sf = surface(sid, k1D, SVGA3D_D24_UNORM_S8_UINT, 1, 8, 1, 1);
        if (sf) {
            sf->d3d11_1d_d24s8_shadow_valid_mask = 1;
        }
        return sf;
    }
    // RTV 2 on surface 5 and DSV 3 on surface 6, both bound.
    void bind_targets()
    {
        ASSERT_NE(target(5), nullptr);
        ASSERT_NE(target(6), nullptr);
        ASSERT_TRUE(dx(SVGA_3D_CMD_DX_DEFINE_RENDERTARGET_VIEW,
                       {2, 5, SVGA3D_D24_UNORM_S8_UINT, SVGA3D_RESOURCE_TEXTURE2D, 0, 0, 1}));
        ASSERT_TRUE(dx(SVGA_3D_CMD_DX_DEFINE_DEPTHSTENCIL_VIEW,
                       {3, 6, SVGA3D_D24_UNORM_S8_UINT, SVGA3D_RESOURCE_TEXTURE2D, 0, 0, 1, 0}));
        ASSERT_TRUE(dx(SVGA_3D_CMD_DX_SET_RENDERTARGETS, {3, 2}));
    }
    void unmark()
    {
        s->svga3d->surfaces[5]->d3d11_1d_d24s8_shadow_valid_mask = 1;
        s->svga3d->surfaces[6]->d3d11_1d_d24s8_shadow_valid_mask = 1;
    }
    bool written(uint32_t sid)
    {
        return s->svga3d->surfaces[sid]->d3d11_1d_d24s8_shadow_valid_mask == 0;
    }
    void dirty_masks()
    {
        ctx()->vertex_buffer_modified = 5;
        ctx()->cs_uav_modified[0] = 1;
        ctx()->shader_resource_modified[2][1] = 1;
    }
    bool masks_clear()
    {
        VMSVGA3DDXContext *c = ctx();
        return c->vertex_buffer_modified == 0 && c->cs_uav_modified[0] == 0 &&
               c->shader_resource_modified[2][1] == 0;
    }
    std::vector<std::string> draws()
    {
        std::vector<std::string> out;
        for (const std::string &l : RecordingRenderer::calls("d3d11_draw")) {
            out.push_back(l);
        }
        return out;
    }
};
using VmvgaDXCmdTest = VmvgaDXPasses<VmvgaDXCmdFixture>;
VMVGA_DX_PASSES(VmvgaDXCmdTest);

// ---- Draws ----

// Reads the index list the recording renderer keeps.
TEST_F(VmvgaDXCmdFixture, FanOfThreeVerticesDrawsOneTriangleAndRestoresTheIndexBinding)
{
    bind_targets();
    ASSERT_TRUE(dx(SVGA_3D_CMD_DX_SET_TOPOLOGY, {kTopologyFan}));
    EXPECT_EQ(RecordingRenderer::calls("d3d11_set_primitive_topology").back(),
              "d3d11_set_primitive_topology(5)");
    // The guest's index buffer, bound by the draw-time setup.
    ASSERT_NE(surface(10, 1u << 21, SVGA3D_BUFFER, 1, 64, 1, 0), nullptr);
    ASSERT_TRUE(dx(SVGA_3D_CMD_DX_SET_INDEX_BUFFER, {10, SVGA3D_R16_UINT, 12}));
    dirty_masks();
    RecordingRenderer::log.clear();
    ASSERT_TRUE(dx(SVGA_3D_CMD_DX_DRAW, {3, 7}));
    ASSERT_EQ(RecordingRenderer::index_lists.size(), 1u);
    EXPECT_EQ(RecordingRenderer::index_lists[0], (std::vector<uint8_t>{0, 0, 1, 0, 2, 0}));
    std::vector<std::string> fan;
    bool started = false;
    for (const std::string &l : RecordingRenderer::log) {
        started |= l.rfind("d3d11_create_immutable", 0) == 0;
        if (started && l.rfind("d3d11_ready", 0) != 0) {
            fan.push_back(l);
        }
    }
    EXPECT_EQ(fan,
              (std::vector<std::string>{
                  "d3d11_create_immutable_index_buffer(6)", "d3d11_get_index_buffer(57, 12)",
                  "d3d11_set_native_index_buffer(-2, 57, 0)", "d3d11_set_primitive_topology(4)",
                  "d3d11_draw_indexed(3, 0, 7)", "d3d11_set_primitive_topology(5)",
                  "d3d11_set_native_index_buffer(10, 57, 12)", "d3d11_release_index_buffer(0)",
                  "d3d11_release_index_buffer(1)"}));
    EXPECT_EQ(RecordingRenderer::index_binding.offset, 12u);
    EXPECT_TRUE(written(5));
    EXPECT_TRUE(written(6));
    EXPECT_TRUE(masks_clear());
}

// A fan of fewer than three vertices or past the 32-bit list's limit
// draws nothing and leaves the masks for the next draw; 65535 vertices
// draw from a 16-bit list, 65536 and 70000 from a 32-bit one.
TEST_P(VmvgaDXCmdTest, FanVertexCountsPickTheirIndexWidthOrAreRefused)
{
    ASSERT_TRUE(dx(SVGA_3D_CMD_DX_SET_TOPOLOGY, {kTopologyFan}));
    struct Case {
        uint32_t count;
        bool ok;
        uint32_t format; // of the generated list
    } cases[] = {{0, false, 0},
                 {2, false, 0},
                 {VMSVGA3D_DX_MAX_FAN_VERTICES_32 + 1, false, 0},
                 {0xFFFFFFFF, false, 0},
                 {65535, true, vmsvga_dxgi::R16_UINT},
                 {65536, true, vmsvga_dxgi::R32_UINT},
                 {70000, true, vmsvga_dxgi::R32_UINT}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.count);
        dirty_masks();
        RecordingRenderer::log.clear();
        RecordingRenderer::index_lists.clear();
        EXPECT_EQ(dx(SVGA_3D_CMD_DX_DRAW, {k.count, 0}), k.ok);
        EXPECT_EQ(masks_clear(), k.ok);
        if (!recording()) {
            continue;
        }
        if (!k.ok) {
            EXPECT_TRUE(draws().empty());
            continue;
        }
        EXPECT_EQ(draws(), std::vector<std::string>{"d3d11_draw_indexed(" +
                                                    std::to_string(3 * k.count - 6) + ", 0, 0)"});
        EXPECT_EQ(RecordingRenderer::calls("d3d11_set_native_index_buffer").at(0),
                  "d3d11_set_native_index_buffer(-2, " + std::to_string(k.format) + ", 0)");
        ASSERT_EQ(RecordingRenderer::index_lists.size(), 1u);
        const std::vector<uint8_t> &list = RecordingRenderer::index_lists[0];
        uint32_t width = k.format == vmsvga_dxgi::R32_UINT ? 4 : 2;
        ASSERT_EQ(list.size(), size_t(3 * k.count - 6) * width);
        // The last triangle names the last two vertices whole.
        uint32_t last = 0;
        memcpy(&last, list.data() + list.size() - width, width);
        EXPECT_EQ(last, k.count - 1);
    }
}

// A renderer that cannot tell its bound state has the draw trace say so.
TEST_F(VmvgaDXCmdFixture, DrawTraceOfARendererWithoutItsBoundStateSaysUnavailable)
{
    ASSERT_TRUE(dx(SVGA_3D_CMD_DX_SET_TOPOLOGY, {kTopologyList}));
    DiagnosticGate gate;
    testing::internal::CaptureStderr();
    ASSERT_TRUE(dx(SVGA_3D_CMD_DX_DRAW, {3, 0}));
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("VMVGA-DX-DRAW-NATIVE cid=3 result=UNAVAILABLE\n"), std::string::npos)
        << out;
}

// Each draw command reaches its host draw, marks the bound targets and
// clears the masks; a failed host draw marks nothing but still clears.
// Its targets are one-dimensional depth surfaces bound as render targets, which only the recording
// renderer makes, and its host draws fail by script.
TEST_F(VmvgaDXCmdFixture, DrawCommandsMarkTargetsOnlyAfterTheHostDrew)
{
    bind_targets();
    ASSERT_TRUE(dx(SVGA_3D_CMD_DX_SET_TOPOLOGY, {kTopologyList}));
    struct Case {
        uint32_t cmd;
        std::vector<uint32_t> payload;
        std::string call, host;
    } cases[] = {
        {SVGA_3D_CMD_DX_DRAW, {6, 2}, "d3d11_draw(6, 2)", "d3d11_draw"},
        {SVGA_3D_CMD_DX_DRAW_INDEXED,
         {9, 1, 0xFFFFFFFE},
         "d3d11_draw_indexed(9, 1, -2)",
         "d3d11_draw_indexed"},
        {SVGA_3D_CMD_DX_DRAW_INSTANCED,
         {3, 4, 5, 6},
         "d3d11_draw_instanced(3, 4, 5, 6)",
         "d3d11_draw_instanced"},
        {SVGA_3D_CMD_DX_DRAW_INDEXED_INSTANCED,
         {3, 2, 1, 7, 9},
         "d3d11_draw_indexed_instanced(3, 2, 1, 7, 9)",
         "d3d11_draw_indexed_instanced"},
        {SVGA_3D_CMD_DX_DRAW_AUTO, {0}, "d3d11_draw_auto()", "d3d11_draw_auto"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.call);
        for (bool fail : {false, true}) {
            unmark();
            dirty_masks();
            RecordingRenderer::failing.clear();
            if (fail) {
                RecordingRenderer::failing.insert(k.host);
            }
            RecordingRenderer::log.clear();
            EXPECT_EQ(dx(k.cmd, k.payload), !fail);
            EXPECT_EQ(draws(), std::vector<std::string>{k.call});
            EXPECT_EQ(written(5), !fail);
            EXPECT_EQ(written(6), !fail);
            EXPECT_TRUE(masks_clear());
        }
        // Short payloads are refused before any host call.
        RecordingRenderer::failing.clear();
        RecordingRenderer::log.clear();
        std::vector<uint8_t> shorter = bytes_of(k.payload);
        shorter.pop_back();
        EXPECT_FALSE(dx_bytes(k.cmd, shorter));
        EXPECT_TRUE(draws().empty());
    }
}

// An indexed fan whose emulation fails is the command's failure and marks
// no target.
// The fan's emulation fails by script.
TEST_F(VmvgaDXCmdFixture, FailedIndexedFanIsReportedAndMarksNothing)
{
    bind_targets();
    ASSERT_TRUE(dx(SVGA_3D_CMD_DX_SET_TOPOLOGY, {kTopologyFan}));
    RecordingRenderer::failing.insert("d3d11_get_index_buffer");
    dirty_masks();
    RecordingRenderer::log.clear();
    EXPECT_FALSE(dx(SVGA_3D_CMD_DX_DRAW_INDEXED, {4, 0, 0}));
    EXPECT_TRUE(draws().empty());
    EXPECT_FALSE(written(5));
    EXPECT_FALSE(written(6));
    EXPECT_TRUE(masks_clear());
}

// A failed draw-time setup stops every draw before a host draw call, and
// leaves the masks as they were.
// The setup fails by script.
TEST_F(VmvgaDXCmdFixture, FailedSetupStopsEveryDraw)
{
    bind_targets();
    RecordingRenderer::failing.insert("d3d11_set_render_targets");
    for (uint32_t cmd :
         {SVGA_3D_CMD_DX_DRAW, SVGA_3D_CMD_DX_DRAW_INDEXED, SVGA_3D_CMD_DX_DRAW_INSTANCED,
          SVGA_3D_CMD_DX_DRAW_INDEXED_INSTANCED, SVGA_3D_CMD_DX_DRAW_AUTO}) {
        SCOPED_TRACE(cmd);
        ctx()->renderer_dirty |= VMSVGA3D_DX_DIRTY_RENDER_TARGETS;
        dirty_masks();
        RecordingRenderer::log.clear();
        EXPECT_FALSE(dx(cmd, std::vector<uint32_t>(5, 3)));
        EXPECT_TRUE(draws().empty());
        EXPECT_FALSE(masks_clear());
    }
    // No context: refused.
    std::vector<uint32_t> draw = {3, 0};
    EXPECT_FALSE(vmsvga3d_d3d10_command_decode(s, 9, SVGA_3D_CMD_DX_DRAW, draw.data(), 8));
}

// ---- Object definitions ----

TEST_P(VmvgaDXCmdTest, RedefinedDepthStencilViewDropsItsHostViewAndDirtiesTheOutputs)
{
    bind_targets();
    // Whatever the format and dimension, the old host view goes.
    for (uint32_t dim : {SVGA3D_RESOURCE_TEXTURE2D, SVGA3D_RESOURCE_TEXTURE1D}) {
        SCOPED_TRACE(dim);
        ctx()->renderer_dirty = 0;
        RecordingRenderer::log.clear();
        ASSERT_TRUE(dx(SVGA_3D_CMD_DX_DEFINE_DEPTHSTENCIL_VIEW_V2,
                       {3, 5, SVGA3D_D32_FLOAT, dim, 0, 0, 1, 0}));
        if (recording()) {
            EXPECT_EQ(RecordingRenderer::calls("d3d11_view_destroy"),
                      std::vector<std::string>{"d3d11_view_destroy(2, 3, 3)"});
        }
        EXPECT_EQ(ctx()->renderer_dirty & VMSVGA3D_DX_DIRTY_RENDER_TARGETS,
                  VMSVGA3D_DX_DIRTY_RENDER_TARGETS);
    }
    // An unbound view: the host view goes, the outputs stay clean.
    ctx()->renderer_dirty = 0;
    ASSERT_TRUE(dx(SVGA_3D_CMD_DX_DEFINE_DEPTHSTENCIL_VIEW,
                   {4, 5, SVGA3D_D32_FLOAT, SVGA3D_RESOURCE_TEXTURE2D, 0, 0, 1, 0}));
    EXPECT_EQ(ctx()->renderer_dirty, 0u);
    auto *entry = static_cast<SVGACOTableDXDSViewEntry *>(
        vmsvga3d_dx_cotable_entry_ptr(s, kCid, SVGA_COTABLE_DSVIEW, 3));
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->sid, 5u);
    EXPECT_EQ(entry->resourceDimension, SVGA3D_RESOURCE_TEXTURE1D);
}

TEST_P(VmvgaDXCmdTest, DestroyingBoundTargetViewsUnbindsThem)
{
    bind_targets();
    VMSVGA3DDXContext *c = ctx();
    c->renderer_dirty = 0;
    ASSERT_TRUE(dx(SVGA_3D_CMD_DX_DESTROY_RENDERTARGET_VIEW, {2}));
    EXPECT_EQ(c->shadow.renderState.renderTargetViewIds[0], kNone);
    EXPECT_TRUE(c->renderer_dirty & VMSVGA3D_DX_DIRTY_RENDER_TARGETS);
    c->renderer_dirty = 0;
    ASSERT_TRUE(dx(SVGA_3D_CMD_DX_DESTROY_DEPTHSTENCIL_VIEW, {3}));
    EXPECT_EQ(c->shadow.renderState.depthStencilViewId, kNone);
    EXPECT_TRUE(c->renderer_dirty & VMSVGA3D_DX_DIRTY_RENDER_TARGETS);
    if (recording()) {
        EXPECT_EQ(RecordingRenderer::calls("d3d11_view_destroy").size(), 2u + 2u);
    }
    // Views that are not bound leave the outputs alone.
    c->renderer_dirty = 0;
    ASSERT_TRUE(dx(SVGA_3D_CMD_DX_DESTROY_RENDERTARGET_VIEW, {6}));
    ASSERT_TRUE(dx(SVGA_3D_CMD_DX_DESTROY_DEPTHSTENCIL_VIEW, {6}));
    EXPECT_EQ(c->renderer_dirty, 0u);
}

// The number of targets the draw binds follows the destroyed views: it
// falls to the last slot still bound, and a view not bound leaves it.
TEST_P(VmvgaDXCmdTest, DestroyingBoundTargetViewsLowersTheBoundCount)
{
    for (uint32_t sid : {5u, 6u}) {
        ASSERT_NE(target(sid), nullptr);
    }
    for (auto [view, sid] : {std::pair{2u, 5u}, {4u, 6u}, {7u, 6u}}) {
        ASSERT_TRUE(dx(SVGA_3D_CMD_DX_DEFINE_RENDERTARGET_VIEW,
                       {view, sid, SVGA3D_D24_UNORM_S8_UINT, SVGA3D_RESOURCE_TEXTURE2D, 0, 0, 1}));
    }
    ASSERT_TRUE(dx(SVGA_3D_CMD_DX_SET_RENDERTARGETS, {kNone, 2, kNone, 4}));
    VMSVGA3DDXContext *c = ctx();
    ASSERT_EQ(c->render_target_count, 3u);
    struct Step {
        uint32_t view, count;
    } steps[] = {{7, 3}, {4, 1}, {2, 0}};
    for (const Step &k : steps) {
        SCOPED_TRACE(k.view);
        ASSERT_TRUE(dx(SVGA_3D_CMD_DX_DESTROY_RENDERTARGET_VIEW, {k.view}));
        EXPECT_EQ(c->render_target_count, k.count);
    }
}

TEST_P(VmvgaDXCmdTest, DefinitionRowsFollowTheirTables)
{
    VMSVGA3DDXContext *c = ctx();
    // Element layouts: 40 descriptors store 32; a bound one destroyed
    // unbinds.
    std::vector<uint32_t> layout = {1};
    for (uint32_t i = 0; i < 40; i++) {
        layout.insert(layout.end(), {0, 4 * i, 2, 0, 0, i});
    }
    c->shadow.inputAssembly.layoutId = 1;
    c->renderer_dirty = 0;
    ASSERT_TRUE(dx(SVGA_3D_CMD_DX_DEFINE_ELEMENTLAYOUT, layout));
    auto *el = static_cast<SVGACOTableDXElementLayoutEntry *>(
        vmsvga3d_dx_cotable_entry_ptr(s, kCid, SVGA_COTABLE_ELEMENTLAYOUT, 1));
    ASSERT_NE(el, nullptr);
    EXPECT_EQ(el->numDescs, 32u);
    EXPECT_EQ(el->descs[31].inputRegister, 31u);
    EXPECT_EQ(c->renderer_dirty, VMSVGA3D_DX_DIRTY_INPUT_LAYOUT);
    c->renderer_dirty = 0;
    ASSERT_TRUE(dx(SVGA_3D_CMD_DX_DESTROY_ELEMENTLAYOUT, {1}));
    EXPECT_EQ(c->shadow.inputAssembly.layoutId, kNone);
    EXPECT_EQ(c->renderer_dirty, 0x10u);
    EXPECT_EQ(el->elid, kNone);

    // Blend states: bound marks, unbound does not.
    std::vector<uint32_t> blend(26, 0);
    blend[0] = 2;
    c->shadow.renderState.blendStateId = 2;
    c->renderer_dirty = 0;
    ASSERT_TRUE(dx(SVGA_3D_CMD_DX_DEFINE_BLEND_STATE, blend));
    EXPECT_EQ(c->renderer_dirty, VMSVGA3D_DX_DIRTY_BLEND);
    blend[0] = 3;
    c->renderer_dirty = 0;
    ASSERT_TRUE(dx(SVGA_3D_CMD_DX_DEFINE_BLEND_STATE, blend));
    EXPECT_EQ(c->renderer_dirty, 0u);

    // Shaders: too short, or a hull shader on vgpu10, destroy nothing.
    RecordingRenderer::log.clear();
    EXPECT_FALSE(dx(SVGA_3D_CMD_DX_DEFINE_SHADER, {1, 1, 4}));
    EXPECT_FALSE(dx(SVGA_3D_CMD_DX_DEFINE_SHADER, {1, 4, 64}));
    if (recording()) {
        EXPECT_TRUE(RecordingRenderer::calls("d3d11_shader_destroy").empty());
    }
    ASSERT_TRUE(dx(SVGA_3D_CMD_DX_DEFINE_SHADER, {1, 2, 64}));
    if (recording()) {
        EXPECT_EQ(RecordingRenderer::calls("d3d11_shader_object_define"),
                  std::vector<std::string>{"d3d11_shader_object_define(3, 1, 2)"});
    }
    EXPECT_FALSE(dx(SVGA_3D_CMD_DX_DEFINE_SHADER, {200, 1, 64})) << "past the table";

    // Stream output with a MOB: rasterized stream 4 and 513 declarations
    // are refused; binding a legacy entry is refused.
    EXPECT_FALSE(dx(SVGA_3D_CMD_DX_DEFINE_STREAMOUTPUT_WITH_MOB, {1, 4, 1, 16, 0, 0, 0, 4}));
    EXPECT_FALSE(dx(SVGA_3D_CMD_DX_DEFINE_STREAMOUTPUT_WITH_MOB, {1, 513, 1, 16, 0, 0, 0, 0}));
    ASSERT_TRUE(dx(SVGA_3D_CMD_DX_DEFINE_STREAMOUTPUT_WITH_MOB, {1, 4, 1, 16, 0, 0, 0, 0}));
    EXPECT_TRUE(dx(SVGA_3D_CMD_DX_BIND_STREAMOUTPUT, {1, 40, 0, 64}));
    std::vector<uint32_t> legacy(1052 / 4, 0);
    legacy[0] = 2;
    ASSERT_TRUE(dx(SVGA_3D_CMD_DX_DEFINE_STREAMOUTPUT, legacy));
    EXPECT_FALSE(dx(SVGA_3D_CMD_DX_BIND_STREAMOUTPUT, {2, 40, 0, 64}));

    // Ids past the tables and short payloads are refused.
    EXPECT_FALSE(dx(SVGA_3D_CMD_DX_DEFINE_RENDERTARGET_VIEW,
                    {4096, 5, SVGA3D_D24_UNORM_S8_UINT, SVGA3D_RESOURCE_TEXTURE2D, 0, 0, 1}));
    EXPECT_FALSE(dx(SVGA_3D_CMD_DX_DESTROY_SAMPLER_STATE, {0xFFFFFFFF}));
    EXPECT_FALSE(dx(SVGA_3D_CMD_DX_DEFINE_SAMPLER_STATE, std::vector<uint32_t>(10, 0)));
}

// Without a host renderer no host object can be dropped: every row fails.
TEST_P(VmvgaDXCmdTest, DefinitionsFailWithoutARenderer)
{
    VMSVGA3DDxvk *renderer = s->dxvk;
    s->dxvk = nullptr;
    EXPECT_FALSE(dx(SVGA_3D_CMD_DX_DEFINE_BLEND_STATE, std::vector<uint32_t>(26, 0)));
    EXPECT_FALSE(dx(SVGA_3D_CMD_DX_DESTROY_SHADERRESOURCE_VIEW, {0}));
    EXPECT_FALSE(dx(SVGA_3D_CMD_DX_DEFINE_SHADER, {1, 1, 64}));
    s->dxvk = renderer;
}

// ---- Pipeline state ----

TEST_P(VmvgaDXCmdTest, StateRowsCheckTheirSizesAndCounts)
{
    VMSVGA3DDXContext *c = ctx();
    // Shader resources: no ids is a valid empty set; 129 ids are too many.
    c->renderer_dirty = 0;
    EXPECT_TRUE(dx(SVGA_3D_CMD_DX_SET_SHADER_RESOURCES, {5, 1}));
    EXPECT_EQ(c->renderer_dirty, 0u);
    EXPECT_EQ(c->shader_resource_max_bound[0], 5u);
    std::vector<uint32_t> srvs(2 + 129, kNone);
    srvs[0] = 0;
    srvs[1] = 1;
    EXPECT_FALSE(dx(SVGA_3D_CMD_DX_SET_SHADER_RESOURCES, srvs));

    // Samplers: 17 ids are too many.
    std::vector<uint32_t> samplers(2 + 17, kNone);
    samplers[1] = 1;
    EXPECT_FALSE(dx(SVGA_3D_CMD_DX_SET_SAMPLERS, samplers));

    // Vertex buffers: 33 records are too many; a partial record is ignored.
    ASSERT_NE(surface(9, 1u << 20, SVGA3D_BUFFER, 1, 64, 1, 0), nullptr);
    std::vector<uint32_t> vbs = {0};
    for (int i = 0; i < 33; i++) {
        vbs.insert(vbs.end(), {9, 16, 0});
    }
    EXPECT_FALSE(dx(SVGA_3D_CMD_DX_SET_VERTEX_BUFFERS, vbs));
    std::vector<uint8_t> one = bytes_of({0, 9, 16, 0, 9, 8});
    one.resize(4 + 12 + 5);
    c->vertex_buffer_modified = 0;
    ASSERT_TRUE(dx_bytes(SVGA_3D_CMD_DX_SET_VERTEX_BUFFERS, one));
    EXPECT_EQ(c->vertex_buffer_modified, 1u);
    EXPECT_EQ(c->shadow.inputAssembly.vertexBuffers[1].sid, kNone);
    std::vector<uint8_t> v2 = bytes_of({0, 9, 16, 0, 64, 0});
    v2.resize(4 + 17);
    EXPECT_FALSE(dx_bytes(SVGA_3D_CMD_DX_SET_VERTEX_BUFFERS_V2, v2));
    EXPECT_TRUE(dx(SVGA_3D_CMD_DX_SET_VERTEX_BUFFERS_V2, {1, 9, 16, 0, 64}));
    EXPECT_FALSE(dx(SVGA_3D_CMD_DX_SET_VERTEX_BUFFERS_V2, {32, 9, 16, 0, 64}));

    // The same viewports twice: no new dirty bit, but the host hears both.
    std::vector<uint32_t> vp = {0};
    for (float f : {0.f, 0.f, 64.f, 32.f, 0.f, 1.f}) {
        uint32_t w;
        memcpy(&w, &f, 4);
        vp.push_back(w);
    }
    RecordingRenderer::log.clear();
    ASSERT_TRUE(dx(SVGA_3D_CMD_DX_SET_VIEWPORTS, vp));
    EXPECT_TRUE(c->renderer_dirty & VMSVGA3D_DX_DIRTY_VIEWPORTS);
    c->renderer_dirty = 0;
    ASSERT_TRUE(dx(SVGA_3D_CMD_DX_SET_VIEWPORTS, vp));
    EXPECT_EQ(c->renderer_dirty, 0u);
    if (recording()) {
        EXPECT_EQ(RecordingRenderer::calls("d3d11_set_viewports").size(), 2u);
    }

    // The same shader twice: the second time changes nothing.
    ASSERT_TRUE(dx(SVGA_3D_CMD_DX_SET_SHADER, {1, 1}));
    EXPECT_TRUE(c->renderer_dirty & VMSVGA3D_DX_DIRTY_SHADERS);
    c->renderer_dirty = 0;
    EXPECT_TRUE(dx(SVGA_3D_CMD_DX_SET_SHADER, {1, 1}));
    EXPECT_EQ(c->renderer_dirty, 0u);
    EXPECT_FALSE(dx(SVGA_3D_CMD_DX_SET_SHADER, {1, 4})) << "a hull shader on vgpu10";
    EXPECT_FALSE(dx(SVGA_3D_CMD_DX_SET_SHADER, {4096, 1})) << "past the table";

    // Hull, domain and compute constant-buffer offsets exist only on vgpu11.
    for (uint32_t cmd : {SVGA_3D_CMD_DX_SET_HS_CONSTANT_BUFFER_OFFSET,
                         SVGA_3D_CMD_DX_SET_DS_CONSTANT_BUFFER_OFFSET,
                         SVGA_3D_CMD_DX_SET_CS_CONSTANT_BUFFER_OFFSET}) {
        EXPECT_FALSE(dx(cmd, {0, 16})) << cmd;
    }

    // Render targets: nine are too many; the count follows the last one.
    EXPECT_FALSE(dx(SVGA_3D_CMD_DX_SET_RENDERTARGETS, std::vector<uint32_t>(10, kNone)));
    ASSERT_TRUE(dx(SVGA_3D_CMD_DX_SET_RENDERTARGETS, {kNone, kNone, 1, kNone}));
    EXPECT_EQ(c->render_target_count, 2u);
    EXPECT_FALSE(dx(SVGA_3D_CMD_DX_SET_BLEND_STATE, {4096, 0, 0, 0, 0, ~0u}));
    EXPECT_FALSE(dx(SVGA_3D_CMD_DX_SET_INPUT_LAYOUT, {4096}));
}

// ---- UA view counters ----

// Binds UA views that are never made: only the recording renderer takes them.
TEST_F(VmvgaDXCmdFixture, BoundUnorderedAccessViewsCarryTheirInitialCounters)
{
    SVGACOTableDXUAViewEntry entries[3] = {};
    entries[0].structureCount = 0xFFFFFFFF;
    entries[1].structureCount = 0;
    entries[2].structureCount = 7;
    const uint32_t ids[4] = {0, kNone, 1, 2};
    ASSERT_TRUE(vmsvga3d_d3d11_graphics_uav_bind_live(s->dxvk, kCid, 0, nullptr, kNone, 1, 4, ids,
                                                      entries, 3));
    if (recording()) {
        EXPECT_EQ(RecordingRenderer::uav_counters,
                  (std::vector<uint32_t>{0xFFFFFFFF, 0xFFFFFFFF, 0, 7}));
    }
    ASSERT_TRUE(vmsvga3d_d3d11_cs_uav_bind_live(s->dxvk, kCid, 4, ids, entries, 3));
    if (recording()) {
        EXPECT_EQ(RecordingRenderer::cs_uav_counters,
                  (std::vector<uint32_t>{0xFFFFFFFF, 0xFFFFFFFF, 0, 7}));
    }
    const uint32_t past[1] = {3};
    EXPECT_FALSE(vmsvga3d_d3d11_cs_uav_bind_live(s->dxvk, kCid, 1, past, entries, 3));
    EXPECT_FALSE(vmsvga3d_d3d11_cs_uav_bind_live(s->dxvk, kCid, 65, ids, entries, 3));
    EXPECT_FALSE(vmsvga3d_d3d11_cs_uav_bind_live(nullptr, kCid, 1, ids, entries, 3));
}
} // namespace

namespace
{
// A guest's sequence: draw with DSV 3 on surface 6, redefine DSV 3 on
// surface 7 and draw again; the second draw binds a view of surface 7, and
// only surface 7 is reported written. Then the bound RTV is destroyed: the
// next draw binds no render target. One-dimensional targets of eight
// texels, as a device makes them: a colour target, and the depth surfaces
// whose CPU shadow bits show a draw's write.
TEST_P(VmvgaDXCmdTest, RedefinedAndDestroyedViewsReachTheHostAtTheNextDraw)
{
    constexpr uint32_t kBindRT = 1u << 24, kBindDS = 1u << 25;
    ASSERT_NE(surface(5, k1D | kBindRT, SVGA3D_R8G8B8A8_UNORM, 1, 8, 1, 1), nullptr);
    for (uint32_t sid : {6u, 7u}) {
        VMSVGA3DSurface *sf = surface(sid, k1D | kBindDS, SVGA3D_D24_UNORM_S8_UINT, 1, 8, 1, 1);
        ASSERT_NE(sf, nullptr);
        sf->d3d11_1d_d24s8_shadow_valid_mask = 1;
    }
    ASSERT_TRUE(dx(SVGA_3D_CMD_DX_DEFINE_RENDERTARGET_VIEW,
                   {2, 5, SVGA3D_R8G8B8A8_UNORM, SVGA3D_RESOURCE_TEXTURE1D, 0, 0, 1}));
    ASSERT_TRUE(dx(SVGA_3D_CMD_DX_DEFINE_DEPTHSTENCIL_VIEW,
                   {3, 6, SVGA3D_D24_UNORM_S8_UINT, SVGA3D_RESOURCE_TEXTURE1D, 0, 0, 1, 0}));
    ASSERT_TRUE(dx(SVGA_3D_CMD_DX_SET_RENDERTARGETS, {3, 2}));
    ASSERT_TRUE(dx(SVGA_3D_CMD_DX_SET_TOPOLOGY, {kTopologyList}));
    // The surface each of the renderer's depth views of id 3 is on.
    auto dsv_on = [&] {
        std::vector<uint32_t> out;
        for (const RecordingRenderer::View &v : host_views()) {
            if (v.kind == VMSVGA3D_DXVK_VIEW_DEPTH_STENCIL && v.view_id == 3) {
                out.push_back(v.sid);
            }
        }
        return out;
    };
    RecordingRenderer::log.clear();
    ASSERT_TRUE(dx(SVGA_3D_CMD_DX_DRAW, {3, 0}));
    EXPECT_EQ(dsv_on(), std::vector<uint32_t>{6});
    EXPECT_TRUE(written(6));

    unmark();
    ASSERT_TRUE(dx(SVGA_3D_CMD_DX_DEFINE_DEPTHSTENCIL_VIEW,
                   {3, 7, SVGA3D_D24_UNORM_S8_UINT, SVGA3D_RESOURCE_TEXTURE1D, 0, 0, 1, 0}));
    s->svga3d->surfaces[7]->d3d11_1d_d24s8_shadow_valid_mask = 1;
    RecordingRenderer::log.clear();
    ASSERT_TRUE(dx(SVGA_3D_CMD_DX_DRAW, {3, 0}));
    EXPECT_EQ(dsv_on(), std::vector<uint32_t>{7});
    if (recording()) {
        EXPECT_EQ(RecordingRenderer::calls("d3d11_set_render_targets").size(), 1u);
    }
    EXPECT_TRUE(written(7));
    EXPECT_FALSE(written(6));

    unmark();
    s->svga3d->surfaces[7]->d3d11_1d_d24s8_shadow_valid_mask = 1;
    ASSERT_TRUE(dx(SVGA_3D_CMD_DX_DESTROY_RENDERTARGET_VIEW, {2}));
    RecordingRenderer::log.clear();
    ASSERT_TRUE(dx(SVGA_3D_CMD_DX_DRAW, {3, 0}));
    if (recording()) {
        EXPECT_EQ(RecordingRenderer::calls("d3d11_set_render_targets").size(), 1u);
        EXPECT_TRUE(RecordingRenderer::calls("d3d11_render_target_view_ensure").empty());
    }
    EXPECT_TRUE(host_views().size() == 1u) << "the depth view alone";
    EXPECT_TRUE(written(7));
}
} // namespace

namespace
{
// The vgpu11 plans take the guest's fields as they are and refuse view ids
// past the table; the indirect steps reach the host's entries with the
// argument buffer and offset, and the compute UA set unbinds its range.
TEST_P(VmvgaDXCmdTest, ComputeAndIndirectPlansAndTheirHostSteps)
{
    SVGA3dCmdDXIndirectArgs args = {9, 0xFFFFFFFC};
    VMSVGA3DD3D11DrawIndexedInstancedIndirectPlan indirect;
    ASSERT_EQ(vmsvga3d_d3d11_draw_indexed_instanced_indirect_plan(&args, &indirect), 1u);
    EXPECT_EQ(indirect.args_buffer_sid, 9u);
    EXPECT_EQ(indirect.aligned_byte_offset, 0xFFFFFFFCu);
    EXPECT_EQ(vmsvga3d_d3d11_dispatch_indirect_plan(nullptr, &indirect), 0u);
    SVGA3dCmdDXDispatch dispatch = {4, 5, 6};
    VMSVGA3DD3D11DispatchPlan groups;
    ASSERT_EQ(vmsvga3d_d3d11_dispatch_plan(&dispatch, &groups), 1u);
    EXPECT_EQ(groups.thread_group_count_z, 6u);

    SVGA3dCmdDXSetStructureCount set = {63, 7};
    VMSVGA3DD3D11SetStructureCountPlan count;
    EXPECT_EQ(vmsvga3d_d3d11_set_structure_count_plan(&set, 64, &count), 1u);
    set.uaViewId = 64;
    EXPECT_EQ(vmsvga3d_d3d11_set_structure_count_plan(&set, 64, &count), 0u);
    SVGACOTableDXUAViewEntry entry = {};
    EXPECT_EQ(vmsvga3d_d3d11_uav_set_structure_count(&entry, 7), 1u);
    EXPECT_EQ(entry.structureCount, 7u);
    EXPECT_EQ(vmsvga3d_d3d11_uav_set_structure_count(nullptr, 7), 0u);
    SVGA3dCmdDXCopyStructureCount copy = {64, 9, 16};
    VMSVGA3DD3D11CopyStructureCountPlan copied;
    EXPECT_EQ(vmsvga3d_d3d11_copy_structure_count_plan(&copy, 64, &copied), 0u);
    copy.srcUAViewId = 2;
    ASSERT_EQ(vmsvga3d_d3d11_copy_structure_count_plan(&copy, 64, &copied), 1u);
    EXPECT_EQ(copied.destination_byte_offset, 16u);

    RecordingRenderer::log.clear();
    // Without their buffers the host steps fail (but are asked).
    EXPECT_FALSE(vmsvga3d_d3d11_draw_instanced_indirect_live(s->dxvk, nullptr, 12));
    EXPECT_FALSE(vmsvga3d_d3d11_dispatch_indirect_live(s->dxvk, nullptr, 4));
    EXPECT_FALSE(vmsvga3d_d3d11_copy_structure_count_live(s->dxvk, kCid, 2, nullptr, 16));
    EXPECT_FALSE(vmsvga3d_d3d11_draw_indexed_instanced_indirect_live(nullptr, nullptr, 0));
    VMSVGA3DD3D11CSUAVSetPlan cs;
    cs.start_index = 60;
    cs.count = 4;
    cs.shadow_update_atomic = true;
    const uint64_t modified = 0xF0;
    EXPECT_TRUE(vmsvga3d_d3d11_cs_uav_set_live(s->dxvk, &cs, &modified));
    EXPECT_EQ(vmsvga3d_d3d11_uav_set_live(), 1u);
    if (recording()) {
        EXPECT_EQ(RecordingRenderer::log,
                  (std::vector<std::string>{"d3d11_draw_instanced_indirect(-1, 12)",
                                            "d3d11_dispatch_indirect(-1, 4)",
                                            "d3d11_copy_structure_count(-1, 16, 3, 2)",
                                            "d3d11_unbind_cs_unordered_access_views(60, 4, 240)"}));
    }
}
} // namespace

// A command buffer's DX context switch: nothing for the active context;
// otherwise the device context's state cleared, every constant-buffer
// range armed again (a 100-byte binding as 256 bytes: 16 constants), the
// vertex buffers and the whole state marked, the predication restored,
// and only then the context active. A missing context or a failed step
// leaves no context active.
TEST_P(VmvgaDXCmdTest, ContextSwitchRearmsTheContextOnTheHost)
{
    const uint32_t other = 7;
    run({SVGA_3D_CMD_DX_DEFINE_CONTEXT, 4, other});
    VMSVGA3DDXContext *c = vmsvga3d_dx_context_get(s, other);
    ASSERT_NE(c, nullptr);
    // Its predicate 4, an occlusion predicate it defined.
    define_range_mob(50, 60, 4096);
    run({SVGA_3D_CMD_DX_SET_COTABLE, 16, other, 50, SVGA_COTABLE_DXQUERY, 0});
    std::vector<uint32_t> query = {4, SVGA3D_QUERYTYPE_OCCLUSIONPREDICATE, 0};
    ASSERT_TRUE(vmsvga3d_d3d10_command(s, other, SVGA_3D_CMD_DX_DEFINE_QUERY, query.data(), 12));
    c->shadow.shaderState[0].constantBuffers[2] = {9, 0, 100};
    c->shadow.predication.queryID = 4;
    c->shadow.predication.value = 1;
    c->renderer_dirty = 0;
    c->vertex_buffer_modified = 0;
    s->svga3d->active_dx_context_id = kCid;

    RecordingRenderer::log.clear();
    EXPECT_TRUE(vmsvga3d_d3d10_context_switch_live(s, kCid));
    if (recording()) {
        EXPECT_TRUE(RecordingRenderer::log.empty()) << "the active context stays as it is";
    }

    EXPECT_TRUE(vmsvga3d_d3d10_context_switch_live(s, other));
    EXPECT_EQ(s->svga3d->active_dx_context_id, other);
    if (recording()) {
        EXPECT_EQ(RecordingRenderer::calls("d3d11_clear_state").size(), 1u);
    }
    std::vector<std::string> ranges = RecordingRenderer::calls("d3d11_constant_buffer_range_set");
    if (recording()) {
        ASSERT_EQ(ranges.size(), 3u * SVGA3D_DX_MAX_CONSTBUFFERS)
            << "16 slots of 3 stages on vgpu10";
        EXPECT_EQ(ranges[2], "d3d11_constant_buffer_range_set(0, 2, 0, 16)");
        EXPECT_EQ(ranges[3], "d3d11_constant_buffer_range_set(0, 3, 0, 0)");
    }
    if (recording()) {
        EXPECT_EQ(RecordingRenderer::calls("d3d11_set_predication"),
                  std::vector<std::string>{"d3d11_set_predication(7, 4, 1, 1)"});
    }
    EXPECT_EQ(c->renderer_dirty & VMSVGA3D_DX_DIRTY_INITIAL, VMSVGA3D_DX_DIRTY_INITIAL);
    EXPECT_EQ(c->vertex_buffer_modified, 0xFFFFFFFFull);

    EXPECT_FALSE(vmsvga3d_d3d10_context_switch_live(s, 200)) << "not defined";
    EXPECT_FALSE(vmsvga3d_d3d10_context_switch_live(s, 256));
    EXPECT_EQ(s->svga3d->active_dx_context_id, other);

    if (recording()) {
        RecordingRenderer::failing.insert("d3d11_clear_state");
        EXPECT_FALSE(vmsvga3d_d3d10_context_switch_live(s, kCid));
        EXPECT_EQ(s->svga3d->active_dx_context_id, SVGA3D_INVALID_ID);
        RecordingRenderer::failing.clear();
    }
    // Without a predicate the predication is switched off.
    RecordingRenderer::log.clear();
    EXPECT_TRUE(vmsvga3d_d3d10_context_switch_live(s, kCid));
    if (recording()) {
        EXPECT_EQ(RecordingRenderer::calls("d3d11_set_predication"),
                  std::vector<std::string>{"d3d11_set_predication(3, 4294967295, 0, 0)"});
    }
}
