// Views and blend states realised on the host device: the resource made
// first and once, the view made once and found again by its id, what the
// device is asked for (cube targets, read-only depth, extended buffers by
// adapter generation), depth-stencil surfaces rebuilt from the guest's
// surface table, ranges refused before the device sees them, and a renderer
// without these entries refusing everything. On the recording renderer and
// on the real one; the calls made are checked on the recording one.
#include "fixture.h"

#include "hw/display/svga3d/dx/draw.h"
#include "hw/display/svga3d/dx/objects.h"

#include <gtest/gtest.h>

#include <string>

namespace
{
// Drives the realise functions directly and judges them by three things: the value returned, the
// views the host then holds, and, on the recording renderer, the text of the calls it received. A
// test usually defines a surface, writes a view entry into a guest page with rtv(), dsv() or
// srv(), and then realises that id. The recorder's log and view list are shared static state, so a
// test clears them where a count must cover one phase only. Checks of the log's contents that
// expect a call stand under recording(), while results and host views are checked on both
// renderers.
constexpr uint64_t kRTPage = 16, kDSPage = 17, kSRPage = 18, kUAPage = 19;
constexpr uint32_t kCube = 1u << 0;
// The bind flags a device needs for each kind of view.
constexpr uint32_t kBindSR = 1u << 23, kBindRT = 1u << 24, kBindDS = 1u << 25;
// These two flags lie above bit 31 and need 64 bits, which is why surfaces that carry them are
// made with surface64().
constexpr uint64_t kBindUA = 1ull << 33, kRawViews = 1ull << 36;
// Functions treat this id differently: realising it as a render target succeeds without a call to
// the renderer, while destroying it as an unordered-access view returns 0.
constexpr uint32_t kNone = SVGA3D_INVALID_ID;

class VmvgaDXRealizeFixture : public VmvgaDXTest
{
  protected:
    void SetUp() override
    {
        VmvgaDXTest::SetUp();
        define_range_mob(20, kRTPage, 4096);
        define_range_mob(21, kDSPage, 4096);
        define_range_mob(22, kSRPage, 4096);
        define_range_mob(23, kUAPage, 4096);
    }
    // Entry ID of table TYPE (on the MOB at PPN, 8 entries of SIZE) as WORDS.
    void entry(uint32_t type, uint64_t ppn, uint32_t mobid, uint32_t size, uint32_t id,
               std::vector<uint32_t> words)
    {
        // SIZE is in bytes, so an entry of 32 becomes eight words. Padding with zeros keeps the
        // copy below from reading past a short list; a longer list is cut.
        words.resize(size / 4, 0);
        memcpy(page(ppn) + size * id, words.data(), size);
        // The table is bound again after each write, with room for eight entries. For entries of
        // 32 bytes that is 256 bytes, so ids 0 to 7 exist and id 8 has no entry.
        run({SVGA_3D_CMD_DX_SET_COTABLE, 16, kDXTestContext, mobid, type, size * 8});
    }
    void rtv(uint32_t id, std::vector<uint32_t> words)
    {
        entry(SVGA_COTABLE_RTVIEW, kRTPage, 20, 32, id, words);
    }
    void dsv(uint32_t id, std::vector<uint32_t> words)
    {
        entry(SVGA_COTABLE_DSVIEW, kDSPage, 21, 32, id, words);
    }
    void srv(uint32_t id, std::vector<uint32_t> words)
    {
        entry(SVGA_COTABLE_SRVIEW, kSRPage, 22, 32, id, words);
    }
    size_t count(const std::string &prefix) { return RecordingRenderer::calls(prefix).size(); }
    // Ensure calls that carried a description.
    std::vector<std::string> creations(const std::string &name)
    {
        std::vector<std::string> out;
        for (const std::string &line : RecordingRenderer::calls(name)) {
            // Tells calls apart by their number of arguments: a described render-target ensure has
            // twelve and so eleven commas, while a call with three arguments or fewer is left out.
            // A realise of a known view may therefore still log a short ensure call, which count()
            // would include and this does not.
            if (std::count(line.begin(), line.end(), ',') > 2) {
                out.push_back(line);
            }
        }
        return out;
    }
    // A surface known only to the guest's surface table.
    void table_surface(uint32_t sid, uint32_t format, uint32_t flags, uint32_t mips,
                       uint32_t arrays)
    {
        // The entry is written straight into guest memory with no define command, so the device's
        // own surface list stays null for this sid until something rebuilds it. Entries are 64
        // bytes apart; the highest sid used here, 60, starts at byte 3840 of the page.
        SVGAOTableSurfaceEntry e = {};
        e.format = format;
        e.surface1Flags = flags;
        e.numMipLevels = mips;
        e.size = {8, 8, 1};
        e.mobid = SVGA3D_INVALID_ID;
        e.arraySize = arrays;
        memcpy(page(3) + 64 * sid, &e, sizeof(e));
    }
};
using VmvgaDXRealizeTest = VmvgaDXPasses<VmvgaDXRealizeFixture>;
VMVGA_DX_PASSES(VmvgaDXRealizeTest);

TEST_P(VmvgaDXRealizeTest, RenderTargetIsMadeOnceAndFoundAgain)
{
    ASSERT_NE(surface(5, kBindRT, SVGA3D_R8G8B8A8_UNORM, 1, 16, 16, 1), nullptr);
    rtv(2, {5, SVGA3D_R8G8B8A8_UNORM, SVGA3D_RESOURCE_TEXTURE2D, 0, 0, 1});
    // Drops the calls made while the surface was defined, so the counts below belong to the
    // realise calls.
    RecordingRenderer::log.clear();
    // No view is a valid request: it succeeds, and neither a resource nor a view is made for it.
    EXPECT_TRUE(vmsvga3d_d3d10_rtv_realize_live(s, kDXTestContext, kNone));
    EXPECT_TRUE(RecordingRenderer::log.empty());
    EXPECT_TRUE(host_views().empty());

    ASSERT_TRUE(vmsvga3d_d3d10_rtv_realize_live(s, kDXTestContext, 2));
    VMSVGA3DDxvkSurface *host = s->svga3d->surfaces[5]->dxvk_surface;
    ASSERT_NE(host, nullptr);
    EXPECT_TRUE(host->d3d11_resident);
    if (recording()) {
        EXPECT_EQ(count("d3d11_surface_materialize"), 1u);
        std::vector<std::string> made = creations("d3d11_render_target_view_ensure");
        ASSERT_EQ(made.size(), 1u);
        // cid, id, sid, format 28 (R8G8B8A8_UNORM), TEXTURE2D, mip 0.
        EXPECT_EQ(made[0], "d3d11_render_target_view_ensure(3, 2, 5, 28, 4, 0, 0, 0, 0, 0, 0, 0)");
    }

    RecordingRenderer::log.clear();
    // The second realise must find both parts: the host surface pointer stays the same, no
    // materialise call is logged, and no ensure call carries a description.
    ASSERT_TRUE(vmsvga3d_d3d10_rtv_realize_live(s, kDXTestContext, 2));
    EXPECT_EQ(s->svga3d->surfaces[5]->dxvk_surface, host);
    if (recording()) {
        EXPECT_EQ(count("d3d11_surface_materialize"), 0u);
        EXPECT_EQ(creations("d3d11_render_target_view_ensure").size(), 0u);
    }
    std::vector<RecordingRenderer::View> views = host_views();
    ASSERT_EQ(views.size(), 1u);
    EXPECT_EQ(views[0].kind, VMSVGA3D_DXVK_VIEW_RENDER_TARGET);
    EXPECT_EQ(views[0].cid, kDXTestContext);
    EXPECT_EQ(views[0].view_id, 2u);

    // A context that does not exist has no entry.
    EXPECT_FALSE(vmsvga3d_d3d10_rtv_realize_live(s, 4, 2));
}

// Surface 5 has two mip levels and four slices. The last three words of each case are the mip, the
// first slice and the number of slices, so slice 3 with a count of 2 ends at 5 and is refused.
// With 0xFFFFFFFF and 2 a 32-bit sum would wrap to 1 and seem to fit, so the check has to survive
// that overflow.
TEST_P(VmvgaDXRealizeTest, RefusalsBeforeTheDevice)
{
    ASSERT_NE(surface(5, kBindRT, SVGA3D_R8G8B8A8_UNORM, 2, 16, 16, 4), nullptr);
    struct Case {
        const char *what;
        std::vector<uint32_t> words;
    };
    const Case cases[] = {
        {"slice past the array", {5, SVGA3D_R8G8B8A8_UNORM, 3, 0, 3, 2}},
        {"mip past the chain", {5, SVGA3D_R8G8B8A8_UNORM, 3, 2, 0, 1}},
        {"slice sum past 32 bits", {5, SVGA3D_R8G8B8A8_UNORM, 3, 0, 0xFFFFFFFF, 2}},
        {"no surface", {6, SVGA3D_R8G8B8A8_UNORM, 3, 0, 0, 1}},
        {"sid beyond the ids", {0x8000, SVGA3D_R8G8B8A8_UNORM, 3, 0, 0, 1}},
        {"dimension 0", {5, SVGA3D_R8G8B8A8_UNORM, 0, 0, 0, 1}},
        {"unmapped format", {5, SVGA3D_B4G4R4A4_UNORM, 3, 0, 0, 1}},
    };
    for (const Case &c : cases) {
        // All cases reuse id 1. Since a refused case leaves no view behind, the next one cannot be
        // answered by an earlier view.
        rtv(1, c.words);
        EXPECT_FALSE(vmsvga3d_d3d10_rtv_realize_live(s, kDXTestContext, 1)) << c.what;
        EXPECT_TRUE(host_views().empty()) << c.what;
    }
    // An id beyond the table has no entry.
    EXPECT_FALSE(vmsvga3d_d3d10_rtv_realize_live(s, kDXTestContext, 8));
    // The largest range that fits: mip 1 is the last level, and slices 2 and 3 end exactly at the
    // array's four.
    rtv(1, {5, SVGA3D_R8G8B8A8_UNORM, 3, 1, 2, 2});
    EXPECT_TRUE(vmsvga3d_d3d10_rtv_realize_live(s, kDXTestContext, 1));
    EXPECT_EQ(host_views().size(), 1u);
    // Without a ready Direct3D 11 device even the view just made is refused.
    s->dxvk->d3d11_ready = false;
    EXPECT_FALSE(vmsvga3d_d3d10_rtv_realize_live(s, kDXTestContext, 1));
}

// Twelve slices make two cubes. The render-target entry asks for mip 1 and two slices from slice
// 3, but the logged call carries mip 1, first slice 0 and six slices: the mip is kept and the
// slice range is replaced by the faces of one cube.
TEST_P(VmvgaDXRealizeTest, CubeTargetCoversAllSixFaces)
{
    ASSERT_NE(surface(5, kCube | kBindRT | kBindSR, SVGA3D_R8G8B8A8_UNORM, 2, 16, 16, 12), nullptr);
    rtv(0, {5, SVGA3D_R8G8B8A8_UNORM, SVGA3D_RESOURCE_TEXTURECUBE, 1, 3, 2});
    ASSERT_TRUE(vmsvga3d_d3d10_rtv_realize_live(s, kDXTestContext, 0));
    if (recording()) {
        EXPECT_EQ(creations("d3d11_render_target_view_ensure").at(0),
                  "d3d11_render_target_view_ensure(3, 0, 5, 28, 5, 1, 0, 6, 0, 0, 0, 0)");
    }
    // Two cubes as a shader resource: a cube array of 2.
    srv(0, {5, SVGA3D_R8G8B8A8_UNORM, SVGA3D_RESOURCE_TEXTURECUBE, 0, 0, 2, 12});
    ASSERT_TRUE(vmsvga3d_d3d10_srv_realize_live(s, kDXTestContext, 0));
    if (recording()) {
        EXPECT_EQ(creations("d3d11_shader_resource_view_ensure").at(0),
                  "d3d11_shader_resource_view_ensure(3, 0, 5, 28, 10, 0, 2, 0, 2, 0, 0, 0)");
    }
    EXPECT_EQ(host_views().size(), 2u);
    // Depth-stencil and unordered-access views of a cube are refused.
    dsv(0, {5, SVGA3D_R8G8B8A8_UNORM, SVGA3D_RESOURCE_TEXTURECUBE, 0, 0, 6});
    EXPECT_FALSE(vmsvga3d_d3d10_dsv_realize_live(s, kDXTestContext, 0));
    SVGACOTableDXUAViewEntry ua = {};
    ua.sid = 5;
    ua.format = SVGA3D_R8G8B8A8_UNORM;
    ua.resourceDimension = SVGA3D_RESOURCE_TEXTURECUBE;
    VMSVGA3DDxvkSurface *host = nullptr;
    uint32_t arrays = 0;
    // Finding the surface does not look at whether the view's dimension is allowed: it succeeds
    // for a cube and reports all 12 slices. The refusal comes from the ensure call below, which
    // returns 0 instead of a feature level and sends no description to the renderer.
    ASSERT_TRUE(vmsvga3d_d3d11_uav_surface_live(s, &ua, &host, &arrays));
    EXPECT_EQ(arrays, 12u);
    EXPECT_EQ(vmsvga3d_d3d11_uav_ensure_live(s->dxvk, kDXTestContext, 0, host, &ua, arrays), 0);
    EXPECT_EQ(creations("d3d11_unordered_access_view_ensure").size(), 0u);
    // The two views made earlier are still there; the refusals neither added nor removed one.
    EXPECT_EQ(host_views().size(), 2u);
}

TEST_P(VmvgaDXRealizeTest, LevelsByGeneration)
{
    ASSERT_NE(surface(5, kBindDS, SVGA3D_D24_UNORM_S8_UINT, 1, 16, 16, 1), nullptr);
    ASSERT_NE(surface64(6, kBindSR | kRawViews, SVGA3D_BUFFER, 1, 256, 1, 1), nullptr);
    dsv(0, {5, SVGA3D_D24_UNORM_S8_UINT, SVGA3D_RESOURCE_TEXTURE2D, 0, 0, 1, 1});
    // The view covers the whole buffer: 64 elements of four bytes are its 256 bytes. The 1 after
    // the count is the flags word, which appears last in the logged call.
    srv(0, {6, SVGA3D_R32_TYPELESS, 6, 0, 64, 1, 0});
    struct Case {
        vmsvga_vgpu_generation_e generation;
        bool created;
    };
    // The lower generation runs first on the same ids. Its refusal must leave no view, so that the
    // second pass has to create both.
    for (const Case c : {Case{VMSVGA_VGPU_10, false}, Case{VMSVGA_VGPU_11, true}}) {
        s->vgpu_generation = c.generation;
        // Clearing on each pass means that the descriptions checked after the loop come from the
        // last pass, the one that creates.
        RecordingRenderer::log.clear();
        // Read-only depth (flags 1) and an extended buffer need vgpu11.
        EXPECT_EQ(vmsvga3d_d3d10_dsv_realize_live(s, kDXTestContext, 0), c.created);
        EXPECT_EQ(vmsvga3d_d3d10_srv_realize_live(s, kDXTestContext, 0), c.created);
        EXPECT_EQ(host_views().size(), c.created ? 2u : 0u);
    }
    if (recording()) {
        EXPECT_EQ(creations("d3d11_depth_stencil_view_ensure").at(0),
                  "d3d11_depth_stencil_view_ensure(3, 0, 5, 45, 3, 1, 0, 0, 0)");
        EXPECT_EQ(creations("d3d11_shader_resource_view_ensure").at(0),
                  "d3d11_shader_resource_view_ensure(3, 0, 6, 39, 11, 0, 0, 0, 0, 0, 64, 1)");
    }
}

// Realising a depth-stencil view may build a missing surface from the guest's table. The cases
// keep two outcomes apart: whether the surface was rebuilt, and whether the view was then made. Up
// to 16 levels are rebuilt, 17 or 0 are not, and 2049 slices are one more than a Direct3D 11
// texture array can have. A cube needs whole sets of six faces, so 12 slices pass and 4 do not.
TEST_P(VmvgaDXRealizeTest, DepthStencilSurfaceFromTheGuestTable)
{
    struct Case {
        uint32_t mips, arrays;
        bool ok, rebuilt;
        uint32_t flags = 1u << 25;
    };
    // Sixteen levels are a surface the guest may have, but more than an
    // 8x8 texture has: the device refuses it.
    const Case cases[] = {{1, 0, true, true},
                          {4, 2, true, true},
                          {16, 2, false, true},
                          {17, 1, false, false},
                          {1, 2049, false, false},
                          {0, 1, false, false},
                          {1, 12, true, true, 1u << 25 | kCube},
                          {1, 4, false, false, 1u << 25 | kCube}};
    // Each case takes a new sid, because a rebuilt surface stays in the list and would break the
    // check that none exists yet.
    uint32_t sid = 40;
    for (const Case &c : cases) {
        table_surface(sid, SVGA3D_D32_FLOAT, c.flags, c.mips, c.arrays);
        dsv(1, {sid, SVGA3D_D32_FLOAT, SVGA3D_RESOURCE_TEXTURE2D, 0, 0, 1, 0});
        ASSERT_EQ(s->svga3d->surfaces[sid], nullptr);
        EXPECT_EQ(vmsvga3d_d3d10_dsv_realize_live(s, kDXTestContext, 1), c.ok) << c.mips;
        VMSVGA3DSurface *rebuilt = s->svga3d->surfaces[sid];
        // Asserted, not just expected, so that the fields below are read only when the case also
        // expects a surface.
        ASSERT_EQ(rebuilt != nullptr, c.rebuilt) << c.mips << " " << c.arrays;
        if (rebuilt) {
            EXPECT_EQ(rebuilt->face[0].numMipLevels, c.mips);
            // A slice count of 0 in the guest's table is taken as 1.
            EXPECT_EQ(rebuilt->array_elements, c.arrays ? c.arrays : 1);
            // The last level's width shows that the whole chain was filled in: with 4 levels it is
            // 8 >> 3 = 1. With 16 levels the shift gives 0, and the width is held at 1.
            EXPECT_EQ(rebuilt->mips[c.mips - 1].size.width, std::max(1u, 8u >> (c.mips - 1)));
        }
        // Each case uses view id 1 again, so the recorder's list is emptied to keep the next case
        // from finding this one's view.
        RecordingRenderer::views.clear();
        sid++;
    }
    // A render-target view does not rebuild its surface.
    table_surface(60, SVGA3D_R8G8B8A8_UNORM, 0, 1, 1);
    rtv(1, {60, SVGA3D_R8G8B8A8_UNORM, SVGA3D_RESOURCE_TEXTURE2D, 0, 0, 1});
    EXPECT_FALSE(vmsvga3d_d3d10_rtv_realize_live(s, kDXTestContext, 1));
    EXPECT_EQ(s->svga3d->surfaces[60], nullptr);
}

TEST_P(VmvgaDXRealizeTest, UnorderedAccessViewReusedByItsId)
{
    ASSERT_NE(surface64(7, kBindUA, SVGA3D_R32_UINT, 1, 16, 16, 3), nullptr);
    SVGACOTableDXUAViewEntry ua = {};
    ua.sid = 7;
    ua.format = SVGA3D_R32_UINT;
    ua.resourceDimension = SVGA3D_RESOURCE_TEXTURE2D;
    // Mip 0, and two slices from slice 1; of the surface's three slices that leaves out only the
    // first.
    ua.desc.tex = {0, 1, 2, 0, 0};
    VMSVGA3DDxvkSurface *host = nullptr;
    uint32_t arrays = 0;
    ASSERT_TRUE(vmsvga3d_d3d11_uav_surface_live(s, &ua, &host, &arrays));
    EXPECT_EQ(arrays, 3u);
    EXPECT_TRUE(host->d3d11_resident);
    if (recording()) {
        EXPECT_EQ(count("d3d11_surface_materialize"), 1u);
    }
    EXPECT_EQ(vmsvga3d_d3d11_uav_ensure_live(s->dxvk, kDXTestContext, 4, host, &ua, arrays),
              VMSVGA3D_D3D11_LEVEL_11_0);
    // The same id again returns the same level. The log is not cleared in between, so the single
    // description found below covers both calls.
    EXPECT_EQ(vmsvga3d_d3d11_uav_ensure_live(s->dxvk, kDXTestContext, 4, host, &ua, arrays),
              VMSVGA3D_D3D11_LEVEL_11_0);
    EXPECT_EQ(host_views().size(), 1u);
    if (recording()) {
        std::vector<std::string> made = creations("d3d11_unordered_access_view_ensure");
        ASSERT_EQ(made.size(), 1u);
        EXPECT_EQ(made[0],
                  "d3d11_unordered_access_view_ensure(3, 4, 7, 42, 5, 0, 1, 2, 0, 0, 0, 0, 0)");
    }
    VMSVGA3DDxvkSurface *first = host;
    // Looking the surface up again gives the same host surface, and the count of materialise calls
    // stays at 1.
    ASSERT_TRUE(vmsvga3d_d3d11_uav_surface_live(s, &ua, &host, &arrays));
    EXPECT_EQ(host, first);
    if (recording()) {
        EXPECT_EQ(count("d3d11_surface_materialize"), 1u);
    }

    EXPECT_EQ(vmsvga3d_d3d11_uav_destroy_live(s->dxvk, kDXTestContext, 4),
              VMSVGA3D_D3D11_LEVEL_11_0);
    EXPECT_TRUE(host_views().empty());
    // A 0 stands for failure here, and both the invalid id and a null renderer state give it.
    EXPECT_EQ(vmsvga3d_d3d11_uav_destroy_live(s->dxvk, kDXTestContext, kNone), 0);
    EXPECT_EQ(vmsvga3d_d3d11_uav_destroy_live(nullptr, kDXTestContext, 4), 0);
    // Defining reports a level but makes no view; in this test only the ensure call has done that.
    EXPECT_EQ(vmsvga3d_d3d11_uav_define_live(s->dxvk, kDXTestContext, 4, &ua),
              VMSVGA3D_D3D11_LEVEL_11_0);
    EXPECT_TRUE(host_views().empty());

    // Slice 1 plus a count of 3 ends at 4, past the three slices, so the lookup itself refuses the
    // entry.
    ua.desc.tex.arraySize = 3;
    EXPECT_FALSE(vmsvga3d_d3d11_uav_surface_live(s, &ua, &host, &arrays));
    ua.sid = 0x8000;
    EXPECT_FALSE(vmsvga3d_d3d11_uav_surface_live(s, &ua, &host, &arrays));
}

// The generation and the use of logic operations decide which renderer entry is called. Plain
// blending on the lower generation goes to d3d11_blend_state_define, and a logic operation on the
// higher one to d3d11_blend_state1_define. Since count() matches by prefix, a count of 0 rules out
// both.
TEST_P(VmvgaDXRealizeTest, BlendStateByLevelAndGeneration)
{
    SVGACOTableDXBlendStateEntry e = {};
    for (auto &rt : e.perRT) {
        rt = {1, 5, 6, 1, 2, 1, 1, 0xF, 0, 0, 0};
    }
    e.independentBlendEnable = 1;
    s->vgpu_generation = VMSVGA_VGPU_10;
    ASSERT_TRUE(vmsvga3d_d3d10_blend_state_realize_live(s, kDXTestContext, 2, &e));
    if (recording()) {
        // cid, id, alpha-to-coverage, independent, target 0's enable and source.
        EXPECT_EQ(RecordingRenderer::calls("d3d11_blend_state").at(0),
                  "d3d11_blend_state_define(3, 2, 0, 1, 1, 5)");
    }
    // Only target 2 asks for a logic operation, so the refusal shows that targets after the first
    // are examined as well.
    e.perRT[2].logicOpEnable = 1;
    e.perRT[2].logicOp = 4;
    RecordingRenderer::log.clear();
    EXPECT_FALSE(vmsvga3d_d3d10_blend_state_realize_live(s, kDXTestContext, 2, &e));
    EXPECT_EQ(count("d3d11_blend_state"), 0u);
    s->vgpu_generation = VMSVGA_VGPU_11;
    ASSERT_TRUE(vmsvga3d_d3d10_blend_state_realize_live(s, kDXTestContext, 2, &e));
    if (recording()) {
        EXPECT_EQ(RecordingRenderer::calls("d3d11_blend_state").at(0),
                  "d3d11_blend_state1_define(3, 2, 0, 1, 1, 0)");
    }
    // Direct3D numbers its blend operations from 1, so 0 is invalid. It is refused on target 1
    // before the renderer is called.
    e.perRT[1].blendOp = 0;
    RecordingRenderer::log.clear();
    EXPECT_FALSE(vmsvga3d_d3d10_blend_state_realize_live(s, kDXTestContext, 2, &e));
    EXPECT_EQ(count("d3d11_blend_state"), 0u);
    EXPECT_FALSE(vmsvga3d_d3d10_blend_state_realize_live(nullptr, kDXTestContext, 2, &e));
}

// What a device refuses, both renderers refuse: a view of a kind the
// resource was not made for, a shader resource view of no levels, a
// resolve from a single-sampled source, indirect draws and dispatches
// without their argument buffer, a structure count with nowhere to go, and
// predication on a query nobody defined.
TEST_P(VmvgaDXRealizeTest, DeviceRulesHoldOnBothRenderers)
{
    // Surface 5 can only be read by shaders and surface 6 can only be a render target, so a target
    // view of surface 5 must fail.
    ASSERT_NE(surface(5, kBindSR, SVGA3D_R8G8B8A8_UNORM, 1, 16, 16, 1), nullptr);
    ASSERT_NE(surface(6, kBindRT, SVGA3D_R8G8B8A8_UNORM, 1, 16, 16, 1), nullptr);
    rtv(1, {5, SVGA3D_R8G8B8A8_UNORM, SVGA3D_RESOURCE_TEXTURE2D, 0, 0, 1});
    RecordingRenderer::log.clear();
    EXPECT_FALSE(vmsvga3d_d3d10_rtv_realize_live(s, kDXTestContext, 1)) << "no target binding";
    srv(1, {5, SVGA3D_R8G8B8A8_UNORM, SVGA3D_RESOURCE_TEXTURE2D, 0, 0, 0, 0});
    EXPECT_FALSE(vmsvga3d_d3d10_srv_realize_live(s, kDXTestContext, 1)) << "no levels";
    if (recording()) {
        // Refused by the renderer, not before it.
        EXPECT_EQ(creations("d3d11_render_target_view_ensure").size(), 1u);
        EXPECT_EQ(creations("d3d11_shader_resource_view_ensure").size(), 1u);
    }
    // Id 1 was refused just before with no levels. With one level it succeeds, so a failed attempt
    // does not block its id.
    srv(1, {5, SVGA3D_R8G8B8A8_UNORM, SVGA3D_RESOURCE_TEXTURE2D, 0, 0, 1, 0});
    EXPECT_TRUE(vmsvga3d_d3d10_srv_realize_live(s, kDXTestContext, 1));
    EXPECT_EQ(host_views().size(), 1u);

    SVGA3dCmdDXResolveCopy resolve = {5, 0, 6, 0, SVGA3D_R8G8B8A8_UNORM};
    RecordingRenderer::log.clear();
    EXPECT_FALSE(vmsvga3d_d3d10_resolve_copy_live(s, kDXTestContext, &resolve, true))
        << "a single-sampled source";
    if (recording()) {
        // The call did reach the renderer, so the refusal is its own and not an earlier check's.
        EXPECT_EQ(count("d3d11_resolve_subresource"), 1u);
    }

    EXPECT_FALSE(vmsvga3d_d3d11_draw_instanced_indirect_live(s->dxvk, nullptr, 0));
    EXPECT_FALSE(vmsvga3d_d3d11_draw_indexed_instanced_indirect_live(s->dxvk, nullptr, 0));
    EXPECT_FALSE(vmsvga3d_d3d11_dispatch_indirect_live(s->dxvk, nullptr, 0));
    EXPECT_FALSE(
        vmsvga3d_d3d11_copy_structure_count_live(s->dxvk, kDXTestContext, kNone, nullptr, 0));
    // Predication needs a query the guest defined; turning it off does not.
    EXPECT_FALSE(vmsvga3d_dxvk_d3d11_set_predication(s->dxvk, kDXTestContext, 9, true, true));
    EXPECT_TRUE(vmsvga3d_dxvk_d3d11_set_predication(s->dxvk, kDXTestContext, kNone, false, false));
}

// The box readback reaches the renderer only with a renderer, a host
// surface, a destination and the renderer's entry; each missing one is a
// failed readback, not a call through a null pointer.
TEST_P(VmvgaDXRealizeTest, BoxReadbackNeedsEveryPartAndTheEntry)
{
    VMSVGA3DSurface *sf = surface(5, 0, SVGA3D_R8G8B8A8_UNORM, 1, 4, 4, 1);
    ASSERT_NE(sf, nullptr);
    // Defining a surface need not give it a host surface. One is created here if needed, so that
    // each refusal below has just one part missing.
    if (!sf->dxvk_surface) {
        sf->dxvk_surface = vmsvga3d_dxvk_surface_create(s->dxvk, 5);
    }
    VMSVGA3DDxvkSurface *host = sf->dxvk_surface;
    ASSERT_NE(host, nullptr);
    // Four by four pixels of four bytes fill these 64 bytes exactly.
    uint8_t out[64] = {};
    const VMSVGA3DD3D10Box box = {0, 0, 0, 4, 4, 1};
    EXPECT_FALSE(vmsvga3d_dxvk_d3d11_readback_subresource_box(nullptr, host, 0, &box, out, 16, 16,
                                                              4, 64, 1));
    EXPECT_FALSE(vmsvga3d_dxvk_d3d11_readback_subresource_box(s->dxvk, nullptr, 0, &box, out, 16,
                                                              16, 4, 64, 1));
    EXPECT_FALSE(vmsvga3d_dxvk_d3d11_readback_subresource_box(s->dxvk, host, 0, &box, nullptr, 16,
                                                              16, 4, 64, 1));
    // A copy of the current renderer's table with one entry taken out. It is a local, so the
    // renderer must be restored before the test returns; the check in between is an EXPECT, which
    // cannot leave early and skip that.
    VMSVGA3DRendererOps partial = *vmsvga3d_get_renderer();
    partial.d3d11_readback_subresource_box = nullptr;
    vmsvga3d_set_renderer(&partial);
    EXPECT_FALSE(vmsvga3d_dxvk_d3d11_readback_subresource_box(s->dxvk, host, 0, &box, out, 16, 16,
                                                              4, 64, 1));
    restore_renderer();
    if (recording()) {
        // With every part present the renderer's entry is asked.
        RecordingRenderer::log.clear();
        // The result is ignored, as only the arrival of the call is checked.
        vmsvga3d_dxvk_d3d11_readback_subresource_box(s->dxvk, host, 0, &box, out, 16, 16, 4, 64, 1);
        EXPECT_EQ(RecordingRenderer::calls("d3d11_readback_subresource_box").size(), 1u);
    }
}

// Until the renderer fills its Direct3D 11 entries, nothing is realised.
TEST_P(VmvgaDXRealizeTest, RendererWithoutTheEntriesRefuses)
{
    ASSERT_NE(surface(5, 0, SVGA3D_R8G8B8A8_UNORM, 1, 16, 16, 1), nullptr);
    rtv(2, {5, SVGA3D_R8G8B8A8_UNORM, SVGA3D_RESOURCE_TEXTURE2D, 0, 0, 1});
    VMSVGA3DRendererOps partial = *vmsvga3d_get_renderer();
    partial.d3d11_surface_materialize = nullptr;
    partial.d3d11_render_target_view_ensure = nullptr;
    partial.d3d11_blend_state_define = nullptr;
    partial.d3d11_view_destroy = nullptr;
    vmsvga3d_set_renderer(&partial);
    EXPECT_FALSE(vmsvga3d_d3d10_rtv_realize_live(s, kDXTestContext, 2));
    SVGACOTableDXBlendStateEntry e = {};
    for (auto &rt : e.perRT) {
        // Valid values for every target, so that the refusal below is due to the missing entry and
        // not to the description.
        rt = {0, 2, 1, 1, 2, 1, 1, 0xF, 0, 0, 0};
    }
    EXPECT_FALSE(vmsvga3d_d3d10_blend_state_realize_live(s, kDXTestContext, 0, &e));
    // Nothing to release: the destroy succeeds.
    EXPECT_EQ(vmsvga3d_d3d11_uav_destroy_live(s->dxvk, kDXTestContext, 1),
              VMSVGA3D_D3D11_LEVEL_11_0);
    restore_renderer();
}
} // namespace

namespace
{
// The lines of TEXT whose tag is TAG.
std::string tagged(const std::string &text, const std::string &tag)
{
    std::string out;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        // Moves past the newline, or to the end of the text when the last line has none. Either
        // way the position advances, so the loop ends.
        end = end == std::string::npos ? text.size() : end + 1;
        // The space after the tag is part of the match, so a tag that is only the beginning of a
        // longer one does not pick up the longer one's lines.
        if (text.compare(at, tag.size() + 1, tag + " ") == 0) {
            out += text.substr(at, end - at);
        }
        at = end;
    }
    return out;
}

// The entry leaves independentBlendEnable at 0 and gives target 7 its own values. Its logged line
// keeps its enable of 1 and mask of 0x03, but its factors 5, 6, 7 and 8 are replaced by target 0's
// 2, 1, 2 and 1. Since enables and masks can still differ between targets, the host description is
// logged with independent=1.
TEST_P(VmvgaDXRealizeTest, DiagnosticLinesOnlyUnderACapture)
{
    table_surface(40, SVGA3D_D32_FLOAT, 1u << 25, 2, 3);
    dsv(1, {40, SVGA3D_D32_FLOAT, SVGA3D_RESOURCE_TEXTURE2D, 0, 0, 1, 0});
    SVGACOTableDXBlendStateEntry e = {};
    for (auto &rt : e.perRT) {
        rt = {0, 2, 1, 1, 2, 1, 1, 0xF, 0, 0, 0};
    }
    e.perRT[7] = {1, 5, 6, 1, 7, 8, 1, 0x3, 0, 0, 0};
    std::string lines;
    {
        // The gate lasts until the end of this block, and both realise calls have to run inside it
        // to print their lines.
        DiagnosticGate gate;
        testing::internal::CaptureStderr();
        EXPECT_TRUE(vmsvga3d_d3d10_dsv_realize_live(s, kDXTestContext, 1));
        EXPECT_TRUE(vmsvga3d_d3d10_blend_state_realize_live(s, kDXTestContext, 6, &e));
        lines = testing::internal::GetCapturedStderr();
    }
    EXPECT_EQ(tagged(lines, "VMVGA-DX-SURFACE-RECOVER"),
              "VMVGA-DX-SURFACE-RECOVER sid=40 format=76 flags=0x0000000002000000 mips=2 "
              "arrays=3 size=8x8x1 result=OK\n");
    EXPECT_EQ(tagged(lines, "VMVGA-DX-BLEND-NATIVE-DESC"),
              "VMVGA-DX-BLEND-NATIVE-DESC cid=3 id=6 atc=0 independent=1 level=1\n");
    std::string rt = tagged(lines, "VMVGA-DX-BLEND-NATIVE-RT");
    // One line for each of the eight targets, including those with blending off.
    EXPECT_EQ(std::count(rt.begin(), rt.end(), '\n'), 8);
    EXPECT_NE(rt.find("VMVGA-DX-BLEND-NATIVE-RT cid=3 id=6 slot=7 enable=1 src=2 dst=1 op=1 "
                      "asrc=2 adst=1 aop=1 mask=0x03\n"),
              std::string::npos)
        << rt;

    testing::internal::CaptureStderr();
    // The same blend state under the same id still succeeds once the gate is gone, but now writes
    // nothing.
    EXPECT_TRUE(vmsvga3d_d3d10_blend_state_realize_live(s, kDXTestContext, 6, &e));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}
} // namespace
