// Screen target 0 through the FIFO, on the adapter without 3D (surfaces in
// guest MOBs and CPU images) and on one with the recording renderer (its
// readback rings scripted): the commands and their refusals, the dirty
// list's merging and owner, write tracking, the supersede on a flip, the
// flush on both roads with the front-end deferral and its coverage, the
// quiesces and retired snapshots, direct scan-out out of a CPU image or a
// MOB with the copy before the MOB goes, and the driver's command order
// replayed with the screen compared against the surface bytes.
#include "hw_display/vmvga/guest-memory-fixture.h"
#include "recording-renderer.h"

#include <gtest/gtest.h>

#include "system/bzl.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

namespace
{
constexpr uint64_t kPage = 4096;
// Guest RAM pages: 1 the MOB table, 2..3 the surface table, 4 the screen
// target table, 5.. page tables, 64.. MOBs.
constexpr uint64_t kMobTablePage = 1;
constexpr uint64_t kSurfaceTablePage = 2;
constexpr uint64_t kScreenTablePage = 4;
constexpr uint64_t kPageTablePage = 5;
constexpr uint64_t kFbPage = 64;
constexpr uint32_t kW = 640, kH = 480;
constexpr uint32_t kFbBytes = kW * kH * 4;
constexpr uint32_t kNone = SVGA3D_INVALID_ID;
constexpr uint32_t kST = SVGA3D_SURFACE_SCREENTARGET;

class VmvgaScreenTargetTest : public VmvgaGuestMemoryTest
{
  protected:
    void boot(bool with_3d, vmsvga_vgpu_generation_e generation = VMSVGA_VGPU_9)
    {
        if (with_3d) {
            RecordingRenderer::install();
            g_setenv("OMBRIX_3D_HEADLESS", "1", true);
        }
        start();
        ASSERT_EQ(s->svga3d_capable, with_3d);
        s->vgpu_generation = generation;
        diagnostics_on();
        set_otable(SVGA_OTABLE_MOB, kMobTablePage, 4096);
        set_otable(SVGA_OTABLE_SURFACE, kSurfaceTablePage, 2 * 4096);
        set_otable(SVGA_OTABLE_SCREENTARGET, kScreenTablePage, 4096);
    }
    void set_otable(uint32_t type, uint64_t ppn, uint32_t size)
    {
        run({SVGA_3D_CMD_SET_OTABLE_BASE64, 24, type, (uint32_t)ppn, 0, size, 0,
             SVGA3D_MOBFMT_RANGE});
    }
    void mob(uint32_t id, uint64_t page, uint32_t size)
    {
        run({SVGA_3D_CMD_DEFINE_GB_MOB64, 20, id, SVGA3D_MOBFMT_RANGE, (uint32_t)page, 0, size});
        ASSERT_NE(vmsvga3d_mob_get(s, id), nullptr);
    }
    void surface_def(uint32_t sid, uint32_t flags, uint32_t format, uint32_t w, uint32_t h)
    {
        run({SVGA_3D_CMD_DEFINE_GB_SURFACE_V2, 44, sid, flags, format, 1, 0, 0, w, h, 1, 0, 0});
        ASSERT_NE(surface(sid), nullptr);
    }
    void bind_mob(uint32_t sid, uint32_t mobid)
    {
        run({SVGA_3D_CMD_BIND_GB_SURFACE, 8, sid, mobid});
    }
    void update_image(uint32_t sid, SVGA3dBox b)
    {
        run({SVGA_3D_CMD_UPDATE_GB_IMAGE, 36, sid, 0, 0, b.x, b.y, b.z, b.w, b.h, b.d});
    }
    void st_define(uint32_t stid, uint32_t w, uint32_t h, uint32_t flags = 1)
    {
        run({SVGA_3D_CMD_DEFINE_GB_SCREENTARGET, 28, stid, w, h, 0, 0, flags, 96});
    }
    void st_bind(uint32_t stid, uint32_t sid)
    {
        run({SVGA_3D_CMD_BIND_GB_SCREENTARGET, 16, stid, sid, 0, 0});
    }
    void st_update(uint32_t stid, SVGA3dRect r)
    {
        run({SVGA_3D_CMD_UPDATE_GB_SCREENTARGET, 20, stid, r.x, r.y, r.w, r.h});
    }
    SVGAOTableScreenTargetEntry st_entry()
    {
        SVGAOTableScreenTargetEntry e;
        memcpy(&e, ram() + kScreenTablePage * kPage, sizeof(e));
        return e;
    }
    VMSVGA3DSurface *surface(uint32_t sid)
    {
        return s->svga3d ? s->svga3d->surfaces[sid] : nullptr;
    }
    vmsvga3d_state_s *st() { return s->svga3d; }
    std::vector<SVGA3dRect> dirty()
    {
        return {st()->screen_target_dirty_rects,
                st()->screen_target_dirty_rects + st()->screen_target_dirty_count};
    }
    static void pattern(uint8_t *p, size_t n, uint8_t seed)
    {
        for (size_t i = 0; i < n; i++) {
            p[i] = (uint8_t)(seed + i * 7 + (i >> 9));
        }
    }
    uint8_t *fb() { return ram() + kFbPage * kPage; }
    uint8_t *screen(uint32_t *stride)
    {
        uint8_t *base = nullptr;
        EXPECT_TRUE(vmsvga_screen_storage(s, &base, stride));
        return base;
    }
    // Surface SID in MOB 1, its whole image updated, on screen target 0.
    void show(uint32_t sid)
    {
        bind_mob(sid, 1);
        update_image(sid, {0, 0, 0, kW, kH, 1});
        st_define(0, kW, kH);
        st_bind(0, sid);
    }
    // The CPU road as the Linux driver sets up its display: a 640x480
    // surface in MOB 1, screen target 0 of that size bound to it.
    void cpu_display(uint32_t sid = 1)
    {
        boot(false);
        mob(1, kFbPage, kFbBytes);
        pattern(fb(), kFbBytes, 3);
        surface_def(sid, kST, SVGA3D_X8R8G8B8, kW, kH);
        show(sid);
    }
    // A 3D adapter with two 640x480 host surfaces and screen target 0.
    void host_display()
    {
        boot(true);
        for (uint32_t sid : {1u, 2u}) {
            surface_def(sid, kST, SVGA3D_X8R8G8B8, kW, kH);
            surface(sid)->screen_target_content_valid = true;
            pattern(surface(sid)->mips[0].data, kFbBytes, (uint8_t)sid);
        }
        st_define(0, kW, kH);
    }
    void d3d9(uint32_t sid, bool on = true) { surface(sid)->dxvk_surface->d3d9_resident = on; }
    void d3d11(uint32_t sid, bool on = true) { surface(sid)->dxvk_surface->d3d11_resident = on; }
    size_t count(const std::string &prefix) { return RecordingRenderer::calls(prefix).size(); }
};

bool same(const SVGA3dRect &a, const SVGA3dRect &b)
{
    return a.x == b.x && a.y == b.y && a.w == b.w && a.h == b.h;
}

// ---- The commands ----

// Define's bounds, target ids other than 0, short payloads, and what a
// define and a destroy leave in the table.
TEST_F(VmvgaScreenTargetTest, DefineAndDestroy)
{
    boot(false);
    st_define(0, 8193, 100);
    st_define(0, 100, 0);
    EXPECT_EQ(st_entry().width, 0u);
    EXPECT_FALSE(s->screen_defined);
    st_define(1, kW, kH);
    EXPECT_EQ(st_entry().width, 0u) << "target 1 is ignored";
    run({SVGA_3D_CMD_DEFINE_GB_SCREENTARGET, 24, 0, kW, kH, 0, 0, 1});
    EXPECT_EQ(st_entry().width, 0u) << "a short payload is ignored";
    st_define(0, 8192, 8192);
    EXPECT_EQ(st_entry().width, 8192u) << "8192 x 8192 is accepted here";
    st_define(0, kW, kH);
    SVGAOTableScreenTargetEntry e = st_entry();
    EXPECT_EQ(e.image.sid, kNone);
    EXPECT_EQ(e.width, kW);
    EXPECT_EQ(e.height, kH);
    EXPECT_EQ(e.flags, 1u);
    EXPECT_EQ(e.dpi, 96u);
    EXPECT_TRUE(s->screen_defined);
    EXPECT_EQ(s->screen_width, kW);
    EXPECT_EQ(st()->active_screen_target_sid, kNone);
    run({SVGA_3D_CMD_DESTROY_GB_SCREENTARGET, 4, 1});
    EXPECT_TRUE(s->screen_defined) << "target 1 is ignored";
    run({SVGA_3D_CMD_DESTROY_GB_SCREENTARGET, 4, 0});
    EXPECT_FALSE(s->screen_defined);
    EXPECT_EQ(st_entry().width, 0u);
}

// Binding: what can be bound, the full-target mark of a fresh binding,
// rebinding the bound surface, unbinding, target 1, and UPDATE's
// attribution and its refusal without a backing MOB.
TEST_F(VmvgaScreenTargetTest, BindAndUpdate)
{
    cpu_display();
    EXPECT_EQ(st()->active_screen_target_sid, 1u);
    EXPECT_EQ(st_entry().image.sid, 1u);
    ASSERT_EQ(dirty().size(), 1u);
    EXPECT_TRUE(same(dirty()[0], {0, 0, kW, kH}));
    EXPECT_TRUE(vmsvga2d_screen_target_flush_live(s));
    EXPECT_TRUE(dirty().empty());

    st_bind(0, 1);
    EXPECT_TRUE(dirty().empty()) << "rebinding the bound surface marks nothing";
    st_bind(1, kNone);
    EXPECT_EQ(st()->active_screen_target_sid, 1u) << "target 1 is ignored";

    // Surfaces that cannot be bound: no screen-target flag, a volume.
    surface_def(2, 0, SVGA3D_X8R8G8B8, kW, kH);
    run({SVGA_3D_CMD_DEFINE_GB_SURFACE_V2, 44, 3, kST | SVGA3D_SURFACE_VOLUME, SVGA3D_X8R8G8B8, 1,
         0, 0, 8, 8, 2, 0, 0});
    for (uint32_t sid : {2u, 3u, 4000u}) {
        st_bind(0, sid);
        EXPECT_EQ(st()->active_screen_target_sid, 1u) << sid;
    }

    st_update(0, {10, 20, 30, 40});
    ASSERT_EQ(dirty().size(), 1u);
    EXPECT_TRUE(same(dirty()[0], {10, 20, 30, 40}));
    EXPECT_EQ(st()->screen_target_dirty_sid, 1u);
    st_update(1, {100, 100, 5, 5});
    EXPECT_EQ(dirty().size(), 1u) << "target 1 is ignored";
    EXPECT_TRUE(vmsvga2d_screen_target_flush_live(s));

    // A surface without a backing MOB: its update marks nothing.
    surface_def(5, kST, SVGA3D_X8R8G8B8, kW, kH);
    surface(5)->screen_target_content_valid = true;
    st_bind(0, 5);
    ASSERT_EQ(st()->active_screen_target_sid, 5u);
    vmsvga3d_screen_target_dirty_clear(st());
    st_update(0, {0, 0, 8, 8});
    EXPECT_TRUE(dirty().empty());

    // Unbinding.
    st_bind(0, kNone);
    EXPECT_EQ(st()->active_screen_target_sid, kNone);
    EXPECT_EQ(st_entry().image.sid, kNone);
}

// ---- The dirty list ----

TEST_F(VmvgaScreenTargetTest, DirtyListMerging)
{
    cpu_display();
    struct Case {
        const char *what;
        std::vector<SVGA3dRect> add, want;
    } cases[] = {
        {"adjacent: the union wastes nothing", {{0, 0, 10, 10}, {10, 0, 10, 10}}, {{0, 0, 20, 10}}},
        {"far apart: 12100 > 1.25 x 200",
         {{0, 0, 10, 10}, {100, 100, 10, 10}},
         {{0, 0, 10, 10}, {100, 100, 10, 10}}},
        {"inside a listed one", {{0, 0, 50, 50}, {10, 10, 5, 5}}, {{0, 0, 50, 50}}},
        {"covering listed ones",
         {{0, 0, 4, 4}, {300, 300, 4, 4}, {0, 0, 400, 400}},
         {{0, 0, 400, 400}}},
        {"clipped to the image", {{600, 470, 100, 100}}, {{600, 470, 40, 10}}},
        {"the whole image replaces the list",
         {{0, 0, 4, 4}, {300, 300, 4, 4}, {0, 0, 9000, 9000}},
         {{0, 0, kW, kH}}},
        {"refused: zero size, origin outside, overflowing edge",
         {{0, 0, 0, 5}, {kW, 0, 5, 5}, {0xFFFFFFF0u, 0, 0x20, 5}},
         {}},
    };
    for (const Case &c : cases) {
        vmsvga3d_screen_target_dirty_clear(st());
        for (const SVGA3dRect &r : c.add) {
            EXPECT_TRUE(vmsvga3d_screen_target_mark_dirty_live(s, 1, 0, &r, true)) << c.what;
        }
        ASSERT_EQ(dirty().size(), c.want.size()) << c.what;
        for (size_t i = 0; i < c.want.size(); i++) {
            EXPECT_TRUE(same(dirty()[i], c.want[i])) << c.what << " " << i;
        }
    }

    // 33 disjoint rectangles: the list stays at 32, and every rectangle
    // added lies inside one entry.
    vmsvga3d_screen_target_dirty_clear(st());
    std::vector<SVGA3dRect> added;
    for (uint32_t i = 0; i < 33; i++) {
        SVGA3dRect r = {(i % 11) * 50, (i / 11) * 100, 10 + (i % 3), 10};
        added.push_back(r);
        vmsvga3d_screen_target_mark_dirty_live(s, 1, 0, &r, true);
        EXPECT_LE(st()->screen_target_dirty_count, 32u);
    }
    EXPECT_EQ(st()->screen_target_dirty_count, 32u);
    for (const SVGA3dRect &r : added) {
        bool inside = false;
        for (const SVGA3dRect &d : dirty()) {
            inside |= vmsvga3d_screen_target_rect_contains(d, r);
        }
        EXPECT_TRUE(inside) << r.x << "," << r.y;
    }
    // The cheapest pair merged: two 10x10 rectangles 40 apart in one row,
    // not two rows 90 apart.
    uint32_t wide = 0;
    for (const SVGA3dRect &d : dirty()) {
        EXPECT_EQ(d.h, 10u);
        wide += d.w > 12;
    }
    EXPECT_EQ(wide, 1u);

    // Not the bound surface, or subresource 1: ignored, true.
    vmsvga3d_screen_target_dirty_clear(st());
    SVGA3dRect r = {0, 0, 4, 4};
    EXPECT_TRUE(vmsvga3d_screen_target_mark_dirty_live(s, 7, 0, &r, true));
    EXPECT_TRUE(vmsvga3d_screen_target_mark_dirty_live(s, 1, 1, &r, true));
    EXPECT_TRUE(dirty().empty());
    // Presentation false only validates.
    EXPECT_TRUE(vmsvga3d_screen_target_mark_dirty_live(s, 1, 0, &r, false));
    EXPECT_TRUE(dirty().empty());
}

// A list owned by A refuses B's rectangles and changes nothing, and the
// flushes fail until a bind drops it.
TEST_F(VmvgaScreenTargetTest, DirtyListOwner)
{
    cpu_display();
    surface_def(2, kST, SVGA3D_X8R8G8B8, kW, kH);
    surface(2)->screen_target_content_valid = true;
    vmsvga3d_screen_target_dirty_clear(st());
    SVGA3dRect a = {0, 0, 10, 10}, b = {50, 50, 10, 10};
    ASSERT_TRUE(vmsvga3d_screen_target_mark_dirty_live(s, 1, 0, &a, true));
    // The bound surface changes without the list being dropped.
    st()->active_screen_target_sid = 2;
    EXPECT_FALSE(vmsvga3d_screen_target_mark_dirty_live(s, 2, 0, &b, true));
    ASSERT_EQ(dirty().size(), 1u);
    EXPECT_TRUE(same(dirty()[0], a));
    EXPECT_EQ(st()->screen_target_dirty_sid, 1u);
    EXPECT_FALSE(vmsvga2d_screen_target_flush_live(s));
    EXPECT_FALSE(vmsvga2d_screen_target_quiesce_live(s));
    EXPECT_FALSE(vmsvga3d_screen_target_flush_live_mode(s, false));
    EXPECT_EQ(dirty().size(), 1u) << "the list stays";
}

// Writes: what a box marks, content validity, tracking; a write never
// schedules a present.
TEST_F(VmvgaScreenTargetTest, WritesAndTracking)
{
    cpu_display();
    surface_def(2, kST, SVGA3D_X8R8G8B8, 64, 64);
    VMSVGA3DSurface *two = surface(2);
    ASSERT_FALSE(two->screen_target_content_valid);
    SVGA3dBox z1 = {0, 0, 1, 8, 8, 1}, d0 = {0, 0, 0, 8, 8, 0}, ok = {0, 0, 0, 8, 8, 1};
    EXPECT_TRUE(vmsvga3d_surface_changed_live(s, 2, 0, &z1));
    EXPECT_TRUE(vmsvga3d_surface_changed_live(s, 2, 0, &d0));
    EXPECT_FALSE(two->screen_target_content_valid) << "z 1 or depth 0 marks nothing";
    EXPECT_TRUE(vmsvga3d_surface_changed_live(s, 2, 0, &ok));
    EXPECT_TRUE(two->screen_target_content_valid);

    // Tracking of the bound surface after a full flush.
    ASSERT_TRUE(vmsvga2d_screen_target_flush_live(s));
    ASSERT_TRUE(st()->screen_target_write_tracking_valid);
    SVGA3dBox a = {0, 0, 0, 10, 10, 1}, b = {10, 0, 0, 10, 10, 1}, c = {300, 300, 0, 5, 5, 1};
    for (const SVGA3dBox *box : {&a, &b, &c, &z1}) {
        EXPECT_TRUE(vmsvga3d_surface_changed_live(s, 1, 0, box));
    }
    EXPECT_TRUE(dirty().empty()) << "writes alone schedule nothing";
    ASSERT_EQ(st()->screen_target_write_count, 2u);
    EXPECT_TRUE(same(st()->screen_target_write_rects[0], {0, 0, 20, 10}));
    EXPECT_TRUE(same(st()->screen_target_write_rects[1], {300, 300, 5, 5}));
    // A partial flush stops tracking.
    SVGA3dRect part = {0, 0, 4, 4};
    vmsvga3d_screen_target_mark_dirty_live(s, 1, 0, &part, true);
    ASSERT_TRUE(vmsvga2d_screen_target_flush_live(s));
    EXPECT_FALSE(st()->screen_target_write_tracking_valid);
    EXPECT_EQ(st()->screen_target_write_count, 0u);
    EXPECT_FALSE(vmsvga3d_surface_changed_live(nullptr, 1, 0, &a));
}

// The supersede on a flip between host-rendered surfaces is taken exactly
// when its conditions hold; otherwise the bind quiesces.
TEST_F(VmvgaScreenTargetTest, SupersedeOnAFlip)
{
    struct Case {
        const char *what;
        std::function<void()> spoil;
        bool supersede;
    } cases[] = {
        {"all conditions hold", [this]() {}, true},
        {"old surface not Direct3D 9 resident", [this]() { d3d9(1, false); }, false},
        {"old surface also Direct3D 11 resident", [this]() { d3d11(1); }, false},
        {"new surface without content",
         [this]() { surface(2)->screen_target_content_valid = false; }, false},
        {"front end deferred", [this]() { s->screen_frontend_deferred = true; }, false},
        {"a retired Direct3D 11 readback held",
         [this]() { RecordingRenderer::rings.retired[1] = 0; }, true},
        {"the retire is busy",
         [this]() {
             RecordingRenderer::rings.has_pending = true;
             RecordingRenderer::rings.retire = VMSVGA3D_DXVK_SCREEN_READBACK_RETIRE_BUSY;
         },
         false},
        {"a frontend commit pending",
         [this]() { st()->screen_target_frontend_commit_pending = true; }, false},
    };
    for (const Case &c : cases) {
        host_display();
        st_bind(0, 1);
        ASSERT_EQ(st()->active_screen_target_sid, 1u);
        s->screen_frontend_deferred = false;
        d3d9(1);
        d3d9(2);
        c.spoil();
        RecordingRenderer::log.clear();
        uint64_t before = s->trace_now.screen_readback_supersede;
        st_bind(0, 2);
        bool superseded = s->trace_now.screen_readback_supersede == before + 1;
        EXPECT_EQ(superseded, c.supersede) << c.what;
        if (superseded) {
            EXPECT_EQ(st()->active_screen_target_sid, 2u) << c.what;
            EXPECT_EQ(count("d3d9_screen_readback_poll"), 0u) << c.what << ": no quiesce";
        }
        destroy();
    }
}

// ---- The flush on the 3D road ----

TEST_F(VmvgaScreenTargetTest, FlushTable)
{
    host_display();
    st_bind(0, 1);
    s->screen_frontend_deferred = false;
    vmsvga3d_screen_target_dirty_clear(st());
    // An empty synchronous flush is a no-op.
    RecordingRenderer::log.clear();
    EXPECT_TRUE(vmsvga3d_screen_target_flush_live_mode(s, false));
    EXPECT_EQ(count("d3d9_screen_readback"), 0u);
    EXPECT_EQ(count("d3d11_screen_readback"), 0u);

    // A busy submit keeps the dirty list; the next refresh submits again.
    d3d9(1);
    SVGA3dRect r = {8, 8, 32, 16};
    vmsvga3d_screen_target_mark_dirty_live(s, 1, 0, &r, true);
    RecordingRenderer::rings.submit = VMSVGA3D_DXVK_SCREEN_READBACK_SUBMIT_BUSY;
    EXPECT_TRUE(vmsvga3d_screen_target_flush_live_mode(s, true));
    EXPECT_EQ(dirty().size(), 1u);
    RecordingRenderer::rings.submit = VMSVGA3D_DXVK_SCREEN_READBACK_SUBMITTED;
    EXPECT_TRUE(vmsvga3d_screen_target_flush_live_mode(s, true));
    EXPECT_TRUE(dirty().empty());
    EXPECT_EQ(count("d3d9_screen_readback_submit"), 2u);

    // The completed readback: the renderer's bytes land in the scan-out
    // storage and the rectangle is reported.
    uint32_t stride = 0;
    uint8_t *scr = screen(&stride);
    ASSERT_EQ(stride, kW * 4);
    std::vector<uint8_t> host(kFbBytes);
    pattern(host.data(), host.size(), 77);
    RecordingRenderer::rings.ready_source = host.data();
    RecordingRenderer::rings.ready_pitch = kW * 4;
    RecordingRenderer::rings.polls = {VMSVGA3D_DXVK_SCREEN_READBACK_POLL_READY};
    s->invalidated = false;
    s->damage_count = 0;
    EXPECT_TRUE(vmsvga3d_screen_target_flush_live_mode(s, true));
    for (uint32_t y = 8; y < 24; y++) {
        EXPECT_EQ(memcmp(scr + y * stride + 32, host.data() + y * stride + 32, 128), 0) << y;
    }
    EXPECT_NE(memcmp(scr + 7 * stride + 32, host.data() + 7 * stride + 32, 128), 0);
    EXPECT_GT(s->damage_count, 0u);

    // Resident in both APIs: every path fails.
    d3d11(1);
    vmsvga3d_screen_target_mark_dirty_live(s, 1, 0, &r, true);
    EXPECT_FALSE(vmsvga3d_screen_target_flush_live_mode(s, true));
    EXPECT_FALSE(vmsvga3d_screen_target_flush_live_mode(s, false));
    EXPECT_FALSE(vmsvga3d_screen_target_quiesce_live(s));
    vmsvga3d_screen_target_dirty_clear(st());
    EXPECT_FALSE(vmsvga3d_screen_target_flush_live_mode(s, true)) << "the no-dirty poll too";
    d3d11(1, false);

    // A completed readback outside a shrunken screen fails the poll and
    // the flush discards the target's readbacks.
    vmsvga3d_screen_target_mark_dirty_live(s, 1, 0, &r, true);
    ASSERT_TRUE(vmsvga3d_screen_target_flush_live_mode(s, true));
    s->screen_width = 20;
    RecordingRenderer::rings.polls = {VMSVGA3D_DXVK_SCREEN_READBACK_POLL_READY};
    RecordingRenderer::log.clear();
    EXPECT_TRUE(vmsvga3d_screen_target_flush_live_mode(s, true));
    EXPECT_EQ(count("screen_readback_discard"), 1u);
    s->screen_width = kW;
}

// The front end after a mode change: the commit of a full covered frame,
// the refresh that completes it, the eighth-refresh time-out and the
// coverage percentage.
TEST_F(VmvgaScreenTargetTest, FrontendDeferral)
{
    host_display();
    d3d9(1);
    s->screen_frontend_deferred = true;
    st_bind(0, 1);
    ASSERT_TRUE(st()->screen_handoff_coverage_active);
    SVGA3dBox all = {0, 0, 0, kW, kH, 1};
    vmsvga3d_surface_changed_live(s, 1, 0, &all);
    SVGA3dRect full = {0, 0, kW, kH};
    vmsvga3d_screen_target_mark_dirty_live(s, 1, 0, &full, true);
    RecordingRenderer::rings.poll = VMSVGA3D_DXVK_SCREEN_READBACK_POLL_PENDING;
    EXPECT_TRUE(vmsvga3d_screen_target_flush_live(s));
    ASSERT_TRUE(st()->screen_target_frontend_commit_pending);
    EXPECT_EQ(st()->screen_target_frontend_commit_backend, 9u);
    uint64_t seq = st()->screen_target_frontend_commit_sequence;
    EXPECT_NE(seq, 0u);
    // Pending: every refresh returns after the commit's poll.
    for (int i = 0; i < 3; i++) {
        EXPECT_TRUE(vmsvga3d_screen_target_flush_live(s));
        EXPECT_TRUE(s->screen_frontend_deferred);
    }
    auto polls = RecordingRenderer::calls("d3d9_screen_readback_poll");
    ASSERT_FALSE(polls.empty());
    EXPECT_EQ(polls.back(), "d3d9_screen_readback_poll(1, 0, " + std::to_string(seq) + ")");
    RecordingRenderer::rings.poll = VMSVGA3D_DXVK_SCREEN_READBACK_POLL_READY;
    EXPECT_TRUE(vmsvga3d_screen_target_flush_live(s));
    EXPECT_FALSE(s->screen_frontend_deferred);
    EXPECT_FALSE(st()->screen_target_frontend_commit_pending);
    EXPECT_FALSE(st()->screen_handoff_coverage_active);

    // The eighth deferred refresh forces the quiesce and ends the deferral.
    RecordingRenderer::rings.poll = VMSVGA3D_DXVK_SCREEN_READBACK_POLL_IDLE;
    s->screen_frontend_deferred = true;
    s->screen_frontend_deferred_frames = 0;
    vmsvga3d_screen_target_dirty_clear(st());
    for (int i = 0; i < 7; i++) {
        vmsvga3d_screen_target_flush_live(s);
        ASSERT_TRUE(s->screen_frontend_deferred) << i;
    }
    testing::internal::CaptureStderr();
    vmsvga3d_screen_target_flush_live(s);
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(s->screen_frontend_deferred);
    EXPECT_NE(out.find("VMVGA-SCREEN-HANDOFF frontend-timeout sid=1 frames=8 size=640x480"),
              std::string::npos)
        << out;
    // With a commit pending the count restarts instead.
    s->screen_frontend_deferred = true;
    st()->screen_target_frontend_commit_pending = true;
    st()->screen_target_frontend_commit_sid = 99;
    for (int i = 0; i < 8; i++) {
        vmsvga3d_screen_target_flush_live(s);
    }
    EXPECT_TRUE(s->screen_frontend_deferred);
    EXPECT_EQ(s->screen_frontend_deferred_frames, 0u);
}

TEST_F(VmvgaScreenTargetTest, CoveragePercentageAndUnion)
{
    boot(false);
    mob(1, kFbPage, 4096);
    surface_def(1, kST, SVGA3D_X8R8G8B8, 3, 1);
    bind_mob(1, 1);
    update_image(1, {0, 0, 0, 3, 1, 1});
    st_define(0, 3, 1);
    s->screen_frontend_deferred = true;
    st_bind(0, 1);
    ASSERT_TRUE(st()->screen_handoff_coverage_active);
    update_image(1, {0, 0, 0, 1, 1, 1});
    SVGA3dRect full = {0, 0, 3, 1};
    vmsvga3d_screen_target_mark_dirty_live(s, 1, 0, &full, true);
    testing::internal::CaptureStderr();
    EXPECT_TRUE(vmsvga2d_screen_target_flush_live(s));
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("covered=1/3 pct=33.33 full=0"), std::string::npos) << out;
    EXPECT_NE(out.find("reason=incomplete-content"), std::string::npos) << out;
    EXPECT_TRUE(s->screen_frontend_deferred);

    // Coverage keeps rectangles exact: no merging.
    VMSVGA3DSurface *one = surface(1);
    SVGA3dRect a = {0, 0, 1, 1}, b = {1, 0, 1, 1};
    vmsvga3d_screen_handoff_coverage_add_live(s, 1, 0, &a, "write");
    vmsvga3d_screen_handoff_coverage_add_live(s, 1, 0, &b, "write");
    EXPECT_EQ(one->screen_handoff_write_count, 2u);
    // Then the full frame with complete coverage ends the deferral.
    vmsvga3d_screen_handoff_coverage_add_live(s, 1, 0, &full, "write");
    EXPECT_EQ(one->screen_handoff_write_count, 1u);
    vmsvga3d_screen_target_mark_dirty_live(s, 1, 0, &full, true);
    st()->screen_target_frontend_commit_pending = true;
    EXPECT_TRUE(vmsvga2d_screen_target_flush_live(s));
    EXPECT_FALSE(s->screen_frontend_deferred);
    EXPECT_FALSE(st()->screen_target_frontend_commit_pending);

    SVGA3dRect u[] = {{0, 0, 10, 10}, {5, 5, 10, 10}};
    EXPECT_EQ(vmsvga3d_screen_handoff_rect_union_area(u, 2), 175u);
    SVGA3dRect nest[] = {{0, 0, 10, 10}, {2, 2, 3, 3}, {20, 0, 1, 1}, {10, 0, 10, 10}};
    EXPECT_EQ(vmsvga3d_screen_handoff_rect_union_area(nest, 4), 201u);
    EXPECT_EQ(vmsvga3d_screen_handoff_rect_union_area(u, 0), 0u);
}

// The front end after a mode change of a DX adapter keeps what it showed
// until the new screen target's surface holds a whole frame. What the
// device itself rendered there counts, even before the mode change (a
// frame drawn and then shown, as a KMS client does); guest uploads count
// only once the deferral runs (a new surface's first upload is its
// zeros), and take what they overwrite out of the rendered record, as an
// invalidate takes all of it. A whole frame hands over with the readback
// the refresh after its submit; anything less waits out the eight-refresh
// time-out as before.
TEST_F(VmvgaScreenTargetTest, HandoffCoverageOfRenderedFrames)
{
    enum Kind { kRender, kUpload, kCopy, kInvalidate };
    struct Write {
        Kind kind;
        SVGA3dRect rect;
    };
    constexpr SVGA3dRect kFull = {0, 0, kW, kH}, kTop = {0, 0, kW, kH / 2},
                         kBottom = {0, kH / 2, kW, kH / 2}, kDot = {5, 5, 1, 1};
    std::vector<Write> pieces;
    for (uint32_t i = 0; i < VMSVGA3D_SURFACE_WRITE_RECTS + 1; i++) {
        pieces.push_back({kRender, {i * 8, 0, 8, kH}});
    }
    pieces.push_back({kRender,
                      {(VMSVGA3D_SURFACE_WRITE_RECTS + 1) * 8, 0,
                       kW - (VMSVGA3D_SURFACE_WRITE_RECTS + 1) * 8, kH}});
    struct Case {
        const char *what;
        std::vector<Write> before; // before the mode change
        std::vector<Write> after;  // once bound, before the update
        uint64_t covered;          // what the flush's check finds
    };
    const uint64_t all = (uint64_t)kW * kH, half = all / 2;
    const Case cases[] = {
        {"rendered whole before the mode change", {{kRender, kFull}}, {}, all},
        {"rendered in two halves", {{kRender, kTop}, {kRender, kBottom}}, {}, all},
        {"copied whole by SURFACE_COPY", {{kCopy, kFull}}, {}, all},
        {"half rendered", {{kRender, kTop}}, {}, half},
        {"half copied", {{kCopy, kBottom}}, {}, half},
        {"uploaded whole before the mode change", {{kUpload, kFull}}, {}, 0},
        {"rendered, then a pixel uploaded over it", {{kRender, kFull}, {kUpload, kDot}}, {}, 0},
        {"rendered halves, then a pixel uploaded over the top one",
         {{kRender, kTop}, {kRender, kBottom}, {kUpload, kDot}},
         {},
         half},
        {"rendered, then invalidated", {{kRender, kFull}, {kInvalidate, {}}}, {}, 0},
        {"invalidated, then rendered", {{kInvalidate, {}}, {kRender, kFull}}, {}, all},
        {"rendered in more pieces than the record holds", pieces, {}, 0},
        {"uploaded whole after the bind", {}, {{kUpload, kFull}}, all},
        {"rendered whole after the bind", {}, {{kRender, kFull}}, all},
        {"half rendered before, the other half uploaded after the bind",
         {{kRender, kTop}},
         {{kUpload, kBottom}},
         all},
        {"nothing written", {}, {}, 0},
    };
    boot(true, VMSVGA_VGPU_10);
    mob(1, kFbPage, kFbBytes);
    pattern(fb(), kFbBytes, 5);
    // The copies' source: a host surface of its own.
    constexpr uint32_t kSource = 40;
    surface_def(kSource, 0, SVGA3D_X8R8G8B8, kW, kH);
    pattern(surface(kSource)->mips[0].data, kFbBytes, 9);
    // What the console shows until the first screen target takes over.
    zuvo_console_set_surface(s->vga.con, zuvo_create_displaysurface(320, 200));
    RecordingRenderer::rings.poll = VMSVGA3D_DXVK_SCREEN_READBACK_POLL_IDLE;
    uint32_t sid = 10;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        sid++;
        surface_def(sid, kST, SVGA3D_X8R8G8B8, kW, kH);
        bind_mob(sid, 1);
        d3d11(sid);
        auto apply = [&](const std::vector<Write> &writes) {
            for (const Write &w : writes) {
                SVGA3dBox box = {w.rect.x, w.rect.y, 0, w.rect.w, w.rect.h, 1};
                switch (w.kind) {
                case kRender:
                    ASSERT_TRUE(vmsvga3d_surface_rendered_live(s, sid, 0, &box));
                    break;
                case kUpload:
                    update_image(sid, box);
                    break;
                case kCopy:
                    run({SVGA_3D_CMD_SURFACE_COPY, 60, kSource, 0, 0, sid, 0, 0, w.rect.x, w.rect.y,
                         0, w.rect.w, w.rect.h, 1, w.rect.x, w.rect.y, 0});
                    break;
                case kInvalidate:
                    run({SVGA_3D_CMD_INVALIDATE_GB_SURFACE, 4, sid});
                    break;
                }
            }
        };
        apply(c.before);
        st_define(0, kW, kH);
        ASSERT_TRUE(s->screen_frontend_deferred) << "the mode change defers the front end";
        st_bind(0, sid);
        apply(c.after);
        st_update(0, kFull);
        // The first refresh checks the coverage and submits the readback.
        testing::internal::CaptureStderr();
        EXPECT_TRUE(vmsvga3d_screen_target_flush_live(s));
        std::string out = testing::internal::GetCapturedStderr();
        char check[96];
        snprintf(check, sizeof(check), "phase=coverage-check sid=%u ", sid);
        size_t at = out.find(check);
        ASSERT_NE(at, std::string::npos) << out;
        std::string line = out.substr(at, out.find('\n', at) - at);
        EXPECT_NE(
            line.find(" covered=" + std::to_string(c.covered) + "/" + std::to_string(all) + " "),
            std::string::npos)
            << line;
        // A whole frame: the readback's commit is pending, or (a surface
        // the copy left in its CPU image) the frame is already shown.
        bool whole = c.covered == all;
        bool commit = st()->screen_target_frontend_commit_pending;
        snprintf(check, sizeof(check), "phase=frontend-ready sid=%u ", sid);
        bool shown = !s->screen_frontend_deferred && out.find(check) != std::string::npos;
        EXPECT_EQ(commit || shown, whole) << out;
        // The readback completes: the next refresh takes the frame, or the
        // front end keeps waiting until its eighth deferred refresh, whose
        // quiesce reaps it.
        RecordingRenderer::rings.polls = {VMSVGA3D_DXVK_SCREEN_READBACK_POLL_READY};
        testing::internal::CaptureStderr();
        EXPECT_TRUE(vmsvga3d_screen_target_flush_live(s));
        out = testing::internal::GetCapturedStderr();
        EXPECT_EQ(s->screen_frontend_deferred, !whole);
        if (commit) {
            snprintf(check, sizeof(check), "phase=frontend-commit sid=%u backend=d3d11 ", sid);
            EXPECT_NE(out.find(check), std::string::npos) << out;
        } else if (!whole) {
            for (int i = 2; i < 7; i++) {
                vmsvga3d_screen_target_flush_live(s);
                ASSERT_TRUE(s->screen_frontend_deferred) << i;
            }
            testing::internal::CaptureStderr();
            vmsvga3d_screen_target_flush_live(s);
            out = testing::internal::GetCapturedStderr();
            EXPECT_FALSE(s->screen_frontend_deferred);
            snprintf(check, sizeof(check), "VMVGA-SCREEN-HANDOFF frontend-timeout sid=%u frames=8 ",
                     sid);
            EXPECT_NE(out.find(check), std::string::npos) << out;
        }
        run({SVGA_3D_CMD_DESTROY_GB_SCREENTARGET, 4, 0});
        ASSERT_FALSE(s->screen_defined);
    }
}

// ---- The quiesces ----

TEST_F(VmvgaScreenTargetTest, QuiesceTable)
{
    host_display();
    // Nothing bound: the yieldable quiesce clears a held barrier.
    bool pending = false;
    vmsvga3d_screen_target_barrier_capture_live(s);
    ASSERT_TRUE(st()->screen_target_barrier_active);
    EXPECT_TRUE(vmsvga3d_screen_target_quiesce_yieldable_live(s, true, &pending));
    EXPECT_FALSE(st()->screen_target_barrier_active);
    EXPECT_FALSE(pending);

    // A barrier held for another sid is restored and answers false.
    st_bind(0, 1);
    s->screen_frontend_deferred = false;
    vmsvga3d_screen_target_dirty_clear(st());
    d3d9(1);
    st()->screen_target_barrier_active = true;
    st()->screen_target_barrier_sid = 2;
    EXPECT_FALSE(vmsvga3d_screen_target_quiesce_yieldable_live(s, true, &pending));
    EXPECT_FALSE(st()->screen_target_barrier_active);

    // Both retired mailboxes occupied: both discarded, the quiesce fails.
    RecordingRenderer::rings.retired[0] = RecordingRenderer::rings.retired[1] = 1;
    RecordingRenderer::log.clear();
    EXPECT_FALSE(vmsvga3d_screen_target_quiesce_live(s));
    EXPECT_EQ(count("retired_screen_readback_discard"), 2u);
    EXPECT_TRUE(vmsvga3d_screen_target_quiesce_live(s)) << "only that call";

    // A drain of three completed frames, then idle.
    std::vector<uint8_t> host(kFbBytes);
    RecordingRenderer::rings.ready_source = host.data();
    RecordingRenderer::rings.ready_pitch = kW * 4;
    RecordingRenderer::rings.ready_rects = {{0, 0, 16, 16}};
    RecordingRenderer::rings.ready_sequence = 5;
    using P = VMSVGA3DDxvkScreenReadbackPollResult;
    P ready = VMSVGA3D_DXVK_SCREEN_READBACK_POLL_READY,
      idle = VMSVGA3D_DXVK_SCREEN_READBACK_POLL_IDLE;
    RecordingRenderer::rings.polls = {ready, ready, ready, idle};
    testing::internal::CaptureStderr();
    EXPECT_TRUE(vmsvga3d_screen_target_quiesce_live(s));
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("VMVGA-SCREEN-READBACK phase=drain sid=1 frames=3 result=OK"),
              std::string::npos)
        << out;
    RecordingRenderer::rings.polls = {ready, ready, ready, ready, idle};
    RecordingRenderer::log.clear();
    EXPECT_FALSE(vmsvga3d_screen_target_quiesce_live(s)) << "a fourth frame gives up";
    EXPECT_EQ(count("screen_readback_discard"), 1u);

    // A renderer that stays pending: the waiting quiesce returns false
    // instead of hanging.
    RecordingRenderer::rings.polls.clear();
    RecordingRenderer::rings.poll = VMSVGA3D_DXVK_SCREEN_READBACK_POLL_PENDING;
    EXPECT_FALSE(vmsvga3d_screen_target_quiesce_live(s));
    auto polls = RecordingRenderer::calls("d3d9_screen_readback_poll");
    ASSERT_FALSE(polls.empty());
    EXPECT_EQ(polls.back().substr(0, 31), "d3d9_screen_readback_poll(1, 1,") << "it waits";
    RecordingRenderer::rings.poll = idle;
    RecordingRenderer::rings.retired[0] = 1;
    RecordingRenderer::rings.retired_poll = VMSVGA3D_DXVK_SCREEN_READBACK_POLL_PENDING;
    EXPECT_FALSE(vmsvga3d_screen_target_quiesce_live(s)) << "a retired readback still pending";
}

// ---- The CPU road end to end, and direct scan-out ----

// The driver's command order replayed: define, bind, update; the flush
// copies the surface bytes into the screen, then scans the MOB out
// directly and reports damage only.
TEST_F(VmvgaScreenTargetTest, CpuRoadReplay)
{
    cpu_display();
    ASSERT_TRUE(vmsvga2d_screen_target_quiesce_live(s));
    ASSERT_TRUE(s->screen_direct_active);
    EXPECT_EQ(s->screen_direct_base, fb()) << "the MOB itself is scanned out";
    EXPECT_EQ(s->screen_direct_stride, kW * 4);

    // The guest draws into the MOB and names the rectangle: damage only.
    pattern(fb() + 100 * kW * 4, kW * 4 * 10, 9);
    s->invalidated = false;
    s->damage_count = 0;
    update_image(1, {0, 100, 0, kW, 10, 1});
    st_update(0, {0, 100, kW, 10});
    ASSERT_TRUE(vmsvga2d_screen_target_flush_live(s));
    EXPECT_GT(s->damage_count, 0u);
    EXPECT_TRUE(s->screen_direct_active);

    // Without the scan-out, a rectangle is copied into the host buffer at
    // its own place, and nothing around it.
    ASSERT_TRUE(vmsvga_screen_direct_detach(s, "test"));
    surface(1)->vmsvga2d_mob_authoritative = false;
    uint8_t *img = surface(1)->mips[0].data;
    pattern(img, kFbBytes, 55);
    SVGA3dRect part = {10, 20, 30, 40};
    vmsvga3d_screen_target_mark_dirty_live(s, 1, 0, &part, true);
    ASSERT_TRUE(vmsvga2d_screen_target_flush_live(s));
    for (uint32_t y = 19; y <= 60; y++) {
        const uint8_t *host = s->screen_base + (size_t)y * s->screen_stride;
        const uint8_t *src = img + (size_t)y * kW * 4;
        bool in = y >= 20 && y < 60;
        EXPECT_EQ(memcmp(host + 40, src + 40, 120) == 0, in) << y;
        EXPECT_NE(memcmp(host + 36, src + 36, 4), 0) << y;
        EXPECT_NE(memcmp(host + 160, src + 160, 4), 0) << y;
    }
    EXPECT_TRUE(s->screen_direct_active) << "the CPU image is scanned out now";
    EXPECT_EQ(s->screen_direct_base, img);
    surface(1)->vmsvga2d_mob_authoritative = true;
    ASSERT_TRUE(vmsvga_screen_direct_detach(s, "test"));
    pattern(fb(), kFbBytes, 3);
    update_image(1, {0, 0, 0, kW, kH, 1});
    st_update(0, {0, 0, kW, kH});
    ASSERT_TRUE(vmsvga2d_screen_target_flush_live(s));
    ASSERT_EQ(s->screen_direct_base, fb());

    // The MOB goes: its frame is copied into the CPU image first and the
    // console switched back to the host buffer, which matches too.
    surface(1)->screen_target_content_valid = false;
    pattern(fb(), kFbBytes, 41);
    run({SVGA_3D_CMD_DESTROY_GB_MOB, 4, 1});
    EXPECT_FALSE(s->screen_direct_active);
    EXPECT_TRUE(surface(1)->screen_target_content_valid);
    std::vector<uint8_t> want(kFbBytes);
    pattern(want.data(), kFbBytes, 41);
    EXPECT_EQ(memcmp(surface(1)->mips[0].data, want.data(), kFbBytes), 0);
    uint32_t stride = 0;
    uint8_t *scr = screen(&stride);
    for (uint32_t y = 0; y < kH; y += 37) {
        EXPECT_EQ(memcmp(scr + y * stride, want.data() + y * kW * 4, kW * 4), 0) << y;
    }
}

// The display refresh on the CPU road while the MOB is scanned out: what
// the guest wrote into the MOB is what the console shows afterwards (the
// CPU image is not current then and must not be presented).
TEST_F(VmvgaScreenTargetTest, RefreshWhileTheMobIsScannedOut)
{
    cpu_display();
    ASSERT_TRUE(vmsvga3d_screen_target_quiesce_live(s));
    ASSERT_TRUE(s->screen_direct_active);
    ASSERT_EQ(s->screen_direct_base, fb());
    pattern(fb(), kFbBytes, 123);
    std::vector<uint8_t> want(fb(), fb() + kFbBytes);
    update_image(1, {0, 0, 0, kW, kH, 1});
    st_update(0, {0, 0, kW, kH});
    for (int i = 0; i < 2; i++) {
        vmsvga3d_screen_target_flush_live(s);
    }
    EXPECT_TRUE(dirty().empty());
    ASSERT_TRUE(s->screen_direct_active);
    EXPECT_EQ(memcmp(s->screen_direct_base, want.data(), kFbBytes), 0);
    ASSERT_TRUE(vmsvga_screen_direct_detach(s, "test"));
    uint32_t stride = 0;
    uint8_t *scr = screen(&stride);
    EXPECT_EQ(memcmp(scr, want.data(), kFbBytes), 0);
}

// What is never scanned out directly, and the CPU flush's refusal of a
// surface without content.
TEST_F(VmvgaScreenTargetTest, DirectScanoutEligibility)
{
    // R5G6B5.
    boot(false);
    mob(1, kFbPage, kFbBytes);
    surface_def(1, kST, SVGA3D_R5G6B5, kW, kH);
    show(1);
    VMSVGA2DMobScanout scan;
    EXPECT_FALSE(vmsvga2d_screen_target_mob_scanout_live(s, surface(1), &scan));
    vmsvga2d_screen_target_flush_live(s);
    EXPECT_FALSE(s->screen_direct_active);
    destroy();

    // A pitch of 4 x width + 64 (a MOB pitch), and a surface without content.
    boot(false);
    mob(1, kFbPage, kH * (kW * 4 + 64));
    run({SVGA_3D_CMD_DEFINE_GB_SURFACE_V4, 56, 1, kST | SVGA3D_SURFACE_MOB_PITCH, 0,
         SVGA3D_X8R8G8B8, 1, 0, 0, 0, 0, kW, kH, 1, 0, kW * 4 + 64});
    if (surface(1) && surface(1)->mips[0].pitch == kW * 4 + 64) {
        bind_mob(1, 1);
        update_image(1, {0, 0, 0, kW, kH, 1});
        st_define(0, kW, kH);
        st_bind(0, 1);
        EXPECT_FALSE(vmsvga2d_screen_target_mob_scanout_live(s, surface(1), &scan));
        vmsvga2d_screen_target_flush_live(s);
        EXPECT_FALSE(s->screen_direct_active);
    }
    destroy();

    boot(false);
    surface_def(1, kST, SVGA3D_X8R8G8B8, kW, kH);
    st_define(0, kW, kH);
    st_bind(0, 1);
    st()->active_screen_target_sid = 1;
    st()->screen_target_dirty_sid = 1;
    st()->screen_target_dirty_count = 1;
    st()->screen_target_dirty_rects[0] = {0, 0, 8, 8};
    EXPECT_FALSE(vmsvga2d_screen_target_flush_live(s)) << "no content: refused";
    EXPECT_EQ(st()->screen_target_dirty_count, 1u);
    destroy();

    // The 3D flush presents nothing of such a surface and succeeds.
    host_display();
    st_bind(0, 1);
    surface(1)->screen_target_content_valid = false;
    st()->screen_target_dirty_sid = 1;
    st()->screen_target_dirty_count = 1;
    st()->screen_target_dirty_rects[0] = {0, 0, 8, 8};
    EXPECT_TRUE(vmsvga3d_screen_target_flush_live_mode(s, false));
    EXPECT_EQ(st()->screen_target_dirty_count, 0u);
}

// A frame that straddles two runs of its MOB is not scanned out directly.
TEST_F(VmvgaScreenTargetTest, FrameAcrossTwoRuns)
{
    boot(false);
    // 300 pages in two physical runs: 64..213 and 400..549.
    uint32_t pages = (kFbBytes + 4095) / 4096;
    std::vector<uint64_t> ppns;
    for (uint32_t i = 0; i < pages; i++) {
        ppns.push_back(i < pages / 2 ? kFbPage + i : 400 + i);
    }
    // A depth-1 page table of 64-bit entries over pages 5.. .
    uint64_t *pt = reinterpret_cast<uint64_t *>(ram() + kPageTablePage * kPage);
    for (size_t i = 0; i < ppns.size(); i++) {
        pt[i] = ppns[i];
    }
    run({SVGA_3D_CMD_DEFINE_GB_MOB64, 20, 1, SVGA3D_MOBFMT_PT64_1, (uint32_t)kPageTablePage, 0,
         kFbBytes});
    VMSVGA3DMob *m = vmsvga3d_mob_get(s, 1);
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(m->gbo.run_count, 2u);
    surface_def(1, kST, SVGA3D_X8R8G8B8, kW, kH);
    show(1);
    VMSVGA2DMobScanout scan;
    EXPECT_FALSE(vmsvga2d_screen_target_mob_scanout_live(s, surface(1), &scan));
    ASSERT_TRUE(vmsvga2d_screen_target_flush_live(s));
    // The CPU image is scanned out instead.
    ASSERT_TRUE(s->screen_direct_active);
    EXPECT_EQ(s->screen_direct_base, surface(1)->mips[0].data);
}
// ---- The lock hand-over ----

// A poll that hands the adapter from the BZL to its own lock: a guest
// register access made meanwhile waits on that lock, and a device-state
// save started from another thread runs only once the copy is complete,
// so it sees the new frame whole.
TEST_F(VmvgaScreenTargetTest, PollHandsTheAdapterOver)
{
    host_display();
    st_bind(0, 1);
    s->screen_frontend_deferred = false;
    d3d9(1);
    vmsvga3d_screen_target_dirty_clear(st());
    SVGA3dRect full = {0, 0, kW, kH};
    vmsvga3d_screen_target_mark_dirty_live(s, 1, 0, &full, true);
    ASSERT_TRUE(vmsvga3d_screen_target_flush_live_mode(s, true));
    ASSERT_TRUE(bzl_locked());

    uint32_t stride = 0;
    uint8_t *scr = screen(&stride);
    ASSERT_EQ(stride, kW * 4);
    std::vector<uint8_t> old_frame(scr, scr + kFbBytes), fresh(kFbBytes);
    pattern(fresh.data(), kFbBytes, 201);
    RecordingRenderer::rings.ready_source = fresh.data();
    RecordingRenderer::rings.ready_pitch = kW * 4;
    RecordingRenderer::rings.polls = {VMSVGA3D_DXVK_SCREEN_READBACK_POLL_READY};

    std::thread vcpu, saver;
    std::atomic<int> seen{-1};
    std::atomic<bool> released{false};
    RecordingRenderer::rings.during_poll = [&] {
        released = s->bzl_released.load() && s->device_lock_owned.load() && !bzl_locked();
        saver = std::thread([&] {
            bzl_lock();
            int ret = vmsvga_pre_save(s);
            uint8_t *base = nullptr;
            uint32_t st = 0;
            if (ret == 0 && vmsvga_screen_storage(s, &base, &st)) {
                seen = memcmp(base, fresh.data(), kFbBytes) == 0       ? 1
                       : memcmp(base, old_frame.data(), kFbBytes) == 0 ? 0
                                                                       : 2;
            }
            vmsvga_post_save(s);
            bzl_unlock();
        });
        for (int i = 0; i < 2000 && !s->io_waiters.load() && seen.load() < 0; i++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        vcpu = std::thread([] { VmvgaTest::vcpu_reg_write(SVGA_REG_GUEST_ID, 7); });
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_NE(s->guest, 7u) << "the access waits for the poll";
    };
    EXPECT_TRUE(vmsvga3d_screen_target_flush_live_mode(s, true));
    RecordingRenderer::rings.during_poll = nullptr;
    bzl_unlock();
    vcpu.join();
    saver.join();
    bzl_lock();
    EXPECT_TRUE(released) << "the poll ran without the BZL, under the adapter's lock";
    EXPECT_EQ(s->guest, 7u) << "the access went through after the poll";
    EXPECT_EQ(seen.load(), 1) << "the save saw the new frame whole";
    EXPECT_EQ(memcmp(scr, fresh.data(), kFbBytes), 0);
    EXPECT_FALSE(s->bzl_released.load());
    EXPECT_FALSE(s->device_lock_owned.load());
}

// ---- Guest-backed commands of the CPU-only adapter ----

// INTRA_SURFACE_COPY in whichever copy holds the surface: the shadow, the
// MOB (kept equal to the shadow) or the MOB scanned out directly; each
// result equals a copy from an untouched source, overlapping or not; boxes
// that reach past the image are refused and change nothing.
TEST_F(VmvgaScreenTargetTest, IntraSurfaceCopyPaths)
{
    cpu_display();
    enum Authority { kShadow, kMob, kDirect };
    struct Case {
        const char *what;
        Authority authority;
        SVGA3dCopyBox box;
        const char *path; // null: refused
    };
    const Case cases[] = {
        {"shadow, a box moved down one row",
         kShadow,
         {10, 11, 0, 100, 50, 1, 10, 10, 0},
         "CPU-SHADOW"},
        {"shadow, a box moved up and left", kShadow, {5, 18, 0, 64, 40, 1, 7, 20, 0}, "CPU-SHADOW"},
        {"MOB, a box moved down one row", kMob, {0, 1, 0, kW, 30, 1, 0, 0, 0}, "MOB"},
        {"MOB, one pixel right in the same rows", kMob, {1, 0, 0, 200, 3, 1, 0, 0, 0}, "MOB"},
        {"MOB, apart", kMob, {300, 400, 0, 20, 20, 1, 0, 0, 0}, "MOB"},
        {"direct scan-out, a box moved down",
         kDirect,
         {40, 41, 0, 80, 60, 1, 40, 40, 0},
         "DIRECT-MOB"},
        {"destination one pixel too wide", kShadow, {kW - 99, 0, 0, 100, 1, 1, 0, 0, 0}, nullptr},
        {"source one pixel too wide", kMob, {0, 0, 0, 100, 1, 1, kW - 99, 0, 0}, nullptr},
        {"one row too low", kShadow, {0, kH - 9, 0, 1, 10, 1, 0, 0, 0}, nullptr},
        {"depth 2 of a 2D image", kShadow, {0, 0, 0, 1, 1, 2, 0, 0, 0}, nullptr},
        {"empty box", kShadow, {0, 0, 0, 0, 1, 1, 0, 0, 0}, nullptr},
        {"wrapping width", kMob, {1, 0, 0, 0xFFFFFFFF, 1, 1, 0, 0, 0}, nullptr},
    };
    VMSVGA3DSurface *sf = surface(1);
    uint8_t *shadow = sf->mips[0].data;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (s->screen_direct_active) {
            ASSERT_TRUE(vmsvga_screen_direct_detach(s, "test"));
        }
        pattern(fb(), kFbBytes, 17);
        if (c.authority == kShadow) {
            sf->vmsvga2d_mob_authoritative = false;
            pattern(shadow, kFbBytes, 99);
        } else {
            update_image(1, {0, 0, 0, kW, kH, 1});
            ASSERT_TRUE(sf->vmsvga2d_mob_authoritative);
            ASSERT_EQ(memcmp(shadow, fb(), kFbBytes), 0);
        }
        if (c.authority == kDirect) {
            ASSERT_TRUE(vmsvga2d_screen_target_quiesce_live(s));
            ASSERT_TRUE(s->screen_direct_active);
            ASSERT_EQ(s->screen_direct_base, fb());
        }
        std::vector<uint8_t> old_shadow(shadow, shadow + kFbBytes), old_mob(fb(), fb() + kFbBytes);
        const std::vector<uint8_t> &source = c.authority == kShadow ? old_shadow : old_mob;
        std::vector<uint8_t> want = source;
        const SVGA3dCopyBox &b = c.box;
        if (c.path) {
            for (uint32_t y = 0; y < b.h; y++) {
                memcpy(&want[((b.y + y) * kW + b.x) * 4], &source[((b.srcy + y) * kW + b.srcx) * 4],
                       b.w * 4);
            }
        }
        std::string err = traced({SVGA_3D_CMD_INTRA_SURFACE_COPY, 48, 1, 0, 0, b.x, b.y, b.z, b.w,
                                  b.h, b.d, b.srcx, b.srcy, b.srcz});
        if (!c.path) {
            EXPECT_NE(err.find("VMVGA-2D-INTRA-SURFACE-COPY fifo="), std::string::npos) << err;
            EXPECT_NE(err.find("result=REJECT"), std::string::npos) << err;
            EXPECT_EQ(memcmp(shadow, old_shadow.data(), kFbBytes), 0);
            EXPECT_EQ(memcmp(fb(), old_mob.data(), kFbBytes), 0);
            continue;
        }
        char line[200];
        snprintf(line, sizeof(line),
                 "VMVGA-2D-INTRA-SURFACE-COPY sid=1 sub=0 src=%u,%u,0 dst=%u,%u,0 size=%ux%ux1 "
                 "path=%s result=OK",
                 b.srcx, b.srcy, b.x, b.y, b.w, b.h, c.path);
        EXPECT_NE(err.find(line), std::string::npos) << err;
        switch (c.authority) {
        case kShadow:
            EXPECT_EQ(memcmp(shadow, want.data(), kFbBytes), 0);
            EXPECT_EQ(memcmp(fb(), old_mob.data(), kFbBytes), 0) << "the MOB is left alone";
            EXPECT_FALSE(sf->vmsvga2d_mob_authoritative);
            break;
        case kMob:
            EXPECT_EQ(memcmp(fb(), want.data(), kFbBytes), 0);
            EXPECT_EQ(memcmp(shadow, fb(), kFbBytes), 0) << "MOB and shadow stay equal";
            break;
        case kDirect:
            EXPECT_EQ(memcmp(fb(), want.data(), kFbBytes), 0) << "the scanned-out MOB";
            break;
        }
    }
}

// INVALIDATE_GB_IMAGE_PARTIAL checks its box and changes nothing.
TEST_F(VmvgaScreenTargetTest, InvalidatePartialChecksItsBox)
{
    cpu_display();
    VMSVGA3DSurface *sf = surface(1);
    std::vector<uint8_t> shadow(sf->mips[0].data, sf->mips[0].data + kFbBytes);
    std::vector<uint8_t> mob(fb(), fb() + kFbBytes);
    bool authoritative = sf->vmsvga2d_mob_authoritative;
    auto invalidate = [this](uint32_t sid, SVGA3dBox b, uint32_t invert) {
        return traced({SVGA_3D_CMD_INVALIDATE_GB_IMAGE_PARTIAL, 40, sid, 0, 0, b.x, b.y, b.z, b.w,
                       b.h, b.d, invert});
    };
    std::string err = invalidate(1, {8, 4, 0, 16, 2, 1}, 1);
    EXPECT_NE(err.find("VMVGA-2D-GB-INVALIDATE-PARTIAL sid=1 sub=0 box=8,4,0/16x2x1 invert=1 "
                       "result=OK"),
              std::string::npos)
        << err;
    for (auto [sid, box] : {std::pair<uint32_t, SVGA3dBox>{1, {kW, 0, 0, 1, 1, 1}},
                            {1, {0, kH, 0, 1, 1, 1}},
                            {1, {0, 0, 0, 0, 0, 0}},
                            {9, {0, 0, 0, 1, 1, 1}},
                            {40000, {0, 0, 0, 1, 1, 1}}}) {
        err = invalidate(sid, box, 0);
        EXPECT_NE(err.find("VMVGA-2D-GB-INVALIDATE-PARTIAL fifo="), std::string::npos) << err;
        EXPECT_NE(err.find("result=REJECT"), std::string::npos) << err;
    }
    EXPECT_EQ(memcmp(sf->mips[0].data, shadow.data(), kFbBytes), 0);
    EXPECT_EQ(memcmp(fb(), mob.data(), kFbBytes), 0);
    EXPECT_EQ(sf->vmsvga2d_mob_authoritative, authoritative);
}

// UPDATE_GB_MOB_MAPPING re-reads a MOB's page tables in place: the GART
// pages that map it follow the new pages, pages the tables no longer give
// usable memory are unmapped, and the direct scan-out of the MOB is given
// up first.
TEST_F(VmvgaScreenTargetTest, MobMappingUpdateRepointsTheGart)
{
    boot(false);
    // MOB 2: four pages listed by a PT64_1 table.
    uint64_t pages[] = {100, 101, 102, 103};
    memcpy(ram() + kPageTablePage * kPage, pages, sizeof(pages));
    run({SVGA_3D_CMD_DEFINE_GB_MOB64, 20, 2, SVGA3D_MOBFMT_PT64_1, (uint32_t)kPageTablePage, 0,
         4 * 4096});
    // The GART over MOB 3 (16 entries), MOB 2 mapped at aperture page 4.
    mob(3, 20, 16 * 8);
    run({SVGA_3D_CMD_ENABLE_GART, 12, 3, 0, 0});
    ASSERT_TRUE(st()->gart_enabled);
    run({SVGA_3D_CMD_MAP_MOB_INTO_GART, 8, 2, 4 * 4096});
    ASSERT_EQ(st()->gart_pages[5].gpa, 101 * kPage);
    // The guest rewrites the table: page 1 elsewhere, page 3 outside RAM.
    uint64_t moved[] = {100, 200, 102, 1ull << 30};
    memcpy(ram() + kPageTablePage * kPage, moved, sizeof(moved));
    std::string err = traced({SVGA_3D_CMD_UPDATE_GB_MOB_MAPPING, 4, 2});
    EXPECT_NE(err.find("VMVGA-2D-MOB-MAPPING mobid=2 format="), std::string::npos) << err;
    EXPECT_NE(err.find("gart-refreshed=3 gart-invalidated=1 result=OK"), std::string::npos) << err;
    EXPECT_EQ(st()->gart_pages[4].gpa, 100 * kPage);
    EXPECT_EQ(st()->gart_pages[5].gpa, 200 * kPage) << "repointed";
    EXPECT_TRUE(st()->gart_pages[5].alias_active);
    EXPECT_FALSE(st()->gart_pages[7].alias_active) << "unmapped";
    uint32_t b = 0;
    vmsvga3d_mob_read(s, vmsvga3d_mob_get(s, 2), 4096, &b, 4);
    uint32_t want;
    memcpy(&want, ram() + 200 * kPage, 4);
    EXPECT_EQ(b, want) << "the MOB reads its new page";
    // Refusals consume the command and change nothing.
    for (uint32_t id : {9u, kNone}) {
        err = traced({SVGA_3D_CMD_UPDATE_GB_MOB_MAPPING, 4, id});
        EXPECT_NE(err.find("VMVGA-2D-MOB-MAPPING fifo="), std::string::npos) << err;
        EXPECT_NE(err.find("result=REJECT"), std::string::npos) << err;
    }
    err = traced({SVGA_3D_CMD_UPDATE_GB_MOB_MAPPING, 0});
    EXPECT_NE(err.find("result=REJECT"), std::string::npos) << err;
    EXPECT_EQ(st()->gart_pages[5].gpa, 200 * kPage);
}

// The MOB scanned out directly is let go before its pages change.
TEST_F(VmvgaScreenTargetTest, MobMappingUpdateEndsTheDirectScanout)
{
    cpu_display();
    ASSERT_TRUE(vmsvga2d_screen_target_quiesce_live(s));
    ASSERT_TRUE(s->screen_direct_active);
    ASSERT_EQ(s->screen_direct_base, fb());
    std::string err = traced({SVGA_3D_CMD_UPDATE_GB_MOB_MAPPING, 4, 1});
    EXPECT_NE(err.find("result=OK"), std::string::npos) << err;
    EXPECT_FALSE(s->screen_direct_active && s->screen_direct_base == fb())
        << "the scan-out no longer reads the MOB's old mapping";
}
} // namespace
