// Console core: numbering, listener replay, the refresh timer, damage,
// window hints, update waiters, GL blocks, labels and lookups, against the
// fake graphic device and the recording listener.
#include <gtest/gtest.h>

#include "fake-display.h"
#include "test-devtypes.h"
#include "system/bzl.h"
#include "main-loop-util.h"
#include "ui/console-priv.h"
#include "hw/core/zdev.h"
#include "util/coroutine.h"
#include "util/error.h"
#include "util/main-loop.h"

#include <climits>

namespace
{
// A console that is not a graphic one, standing in for a text console.
#define TYPE_TEST_TEXT_STAND_IN "test-text-stand-in"
const TypeInfo stand_in_info = {
    .name = TYPE_TEST_TEXT_STAND_IN,
    .parent = TYPE_ZUVO_CONSOLE,
    .instance_size = sizeof(ZuvoConsole),
};
void register_stand_in(void)
{
    type_register_static(&stand_in_info);
}
} // namespace
type_init(register_stand_in);

namespace
{
class ConsoleTest : public testing::Test
{
  protected:
    void SetUp() override
    {
        zuvo_test_init_main_loop();
        test_devtypes_machine(); // the containers devices are realized into
    }

    // The main loop runs with the big lock held.
    static void run_main_loop_once()
    {
        bzl_lock();
        main_loop_wait(true);
        bzl_unlock();
    }

    // Registers a listener that takes no refresh ticks; the replay is dropped.
    static void listen(RecordingListener &rl, ZuvoConsole *con)
    {
        rl.rops.dpy_refresh = nullptr;
        rl.reg(con);
        rl.take();
    }

    static ZuvoConsole *stand_in() { return ZUVO_CONSOLE(object_new(TYPE_TEST_TEXT_STAND_IN)); }

    static void advance_to(MachineInitPhase phase)
    {
        for (int p = PHASE_MACHINE_CREATED; p <= phase; p++) {
            if (!phase_check(MachineInitPhase(p))) {
                phase_advance(MachineInitPhase(p));
            }
        }
    }

    static void run_expired_timers() { zuvo_clock_run_timers(ZUVO_CLOCK_REALTIME); }

    static int64_t expiry_ms(ZUVOTimer *t)
    {
        return t->expire_time < 0 ? -1 : t->expire_time / SCALE_MS;
    }
};

// ---- Numbering ----

TEST_F(ConsoleTest, GraphicConsolesGoBeforeTextConsolesUntilTheMachineIsReady)
{
    ZuvoConsole *t1 = stand_in();
    ZuvoConsole *t2 = stand_in();
    EXPECT_EQ(zuvo_console_get_index(t1), 0);
    EXPECT_EQ(zuvo_console_get_index(t2), 1);

    FakeGraphic g1, g2, g3;
    fake_graphic_attach(&g1, nullptr, 0);
    EXPECT_EQ(zuvo_console_get_index(g1.con), 0);
    EXPECT_EQ(zuvo_console_get_index(t1), 1);
    EXPECT_EQ(zuvo_console_get_index(t2), 2);
    fake_graphic_attach(&g2, nullptr, 0);
    EXPECT_EQ(zuvo_console_get_index(g2.con), 1);
    EXPECT_EQ(zuvo_console_get_index(t1), 2);
    EXPECT_EQ(zuvo_console_get_index(t2), 3);

    advance_to(PHASE_MACHINE_READY);
    fake_graphic_attach(&g3, nullptr, 0);
    EXPECT_EQ(zuvo_console_get_index(g3.con), 4);
    EXPECT_EQ(zuvo_console_get_index(t2), 3);
    ZuvoConsole *t3 = stand_in();
    EXPECT_EQ(zuvo_console_get_index(t3), 5);

    // The list order follows the numbers.
    ZuvoConsole *order[] = {g1.con, g2.con, t1, t2, g3.con, t3};
    for (unsigned i = 0; i < G_N_ELEMENTS(order); i++) {
        EXPECT_EQ(zuvo_console_lookup_by_index(i), order[i]) << i;
    }
    EXPECT_EQ(zuvo_console_lookup_by_index(6), nullptr);
    EXPECT_EQ(zuvo_console_lookup_default(), g1.con);

    // Named children of "backend" from the display state's start on.
    init_displaystate();
    Object *backend = object_get_container("backend");
    for (unsigned i = 0; i < G_N_ELEMENTS(order); i++) {
        g_autofree char *name = g_strdup_printf("console[%u]", i);
        EXPECT_EQ(object_resolve_path_component(backend, name), OBJECT(order[i])) << name;
    }
    ZuvoConsole *t4 = stand_in();
    EXPECT_EQ(object_resolve_path_component(backend, "console[6]"), OBJECT(t4));
}

TEST_F(ConsoleTest, GraphicConsolesAloneAreAppended)
{
    FakeGraphic g1, g2;
    fake_graphic_attach(&g1, nullptr, 0);
    fake_graphic_attach(&g2, nullptr, 0);
    EXPECT_EQ(zuvo_console_get_index(g1.con), 0);
    EXPECT_EQ(zuvo_console_get_index(g2.con), 1);
    ZuvoConsole *t = stand_in();
    EXPECT_EQ(zuvo_console_get_index(t), 2);
    EXPECT_EQ(zuvo_console_lookup_default(), g1.con);
}

TEST_F(ConsoleTest, DefaultLookupFallsBackToTheFirstConsole)
{
    EXPECT_EQ(zuvo_console_lookup_default(), nullptr);
    ZuvoConsole *t = stand_in();
    EXPECT_EQ(zuvo_console_lookup_default(), t);
    EXPECT_FALSE(zuvo_console_is_graphic(t));
    EXPECT_FALSE(zuvo_console_is_fixedsize(t));
    EXPECT_EQ(zuvo_console_get_head(t), 0);
    EXPECT_EQ(zuvo_console_get_head(nullptr), -1);
    EXPECT_EQ(zuvo_console_get_index(nullptr), -1);
    EXPECT_FALSE(zuvo_console_is_graphic(nullptr));
    EXPECT_EQ(zuvo_console_get_width(nullptr, 7), 7);
}

TEST_F(ConsoleTest, ClosedConsoleIsReusedWithItsIndexAndSize)
{
    FakeGraphic g1, g2, g3;
    fake_graphic_attach(&g1, nullptr, 0);
    fake_graphic_attach(&g2, nullptr, 0);
    fake_graphic_show_pattern(&g1, 800, 600, PIXMAN_x8r8g8b8, 800 * 4, true);
    RecordingListener rl;
    listen(rl, g1.con);

    ZuvoConsole *closed = g1.con;
    zuvo_graphic_console_close(closed);
    EXPECT_EQ(rl.take(), "switch 800x600 placeholder");
    DisplaySurface *unplugged =
        zuvo_create_placeholder_surface(800, 600, "Guest display has been unplugged");
    EXPECT_EQ(memcmp(surface_data(rl.surface), surface_data(unplugged), 800 * 600 * 4), 0);
    zuvo_free_displaysurface(unplugged);

    fake_graphic_attach(&g3, nullptr, 7);
    EXPECT_EQ(g3.con, closed);
    EXPECT_EQ(zuvo_console_get_index(g3.con), 0);
    EXPECT_EQ(zuvo_console_get_head(g3.con), 7);
    EXPECT_EQ(rl.take(), "switch 800x600 placeholder");
    DisplaySurface *noinit =
        zuvo_create_placeholder_surface(800, 600, "Guest has not initialized the display (yet).");
    EXPECT_EQ(memcmp(surface_data(rl.surface), surface_data(noinit), 800 * 600 * 4), 0);
    zuvo_free_displaysurface(noinit);

    // The new device's operations, not the old one's.
    zuvo_console_hw_update(g3.con);
    EXPECT_EQ(g3.gfx_updates, 1);
    EXPECT_EQ(g1.gfx_updates, 0);
    rl.unreg();
}

TEST_F(ConsoleTest, NotifiersSeeConsolesComeAndGo)
{
    static std::vector<std::pair<int, ZuvoConsole *>> seen;
    Notifier n = {};
    n.notify = [](Notifier *, void *data) {
        auto *ev = static_cast<ZuvoConsoleEvent *>(data);
        seen.emplace_back(ev->type, ev->con);
    };
    zuvo_console_add_notifier(&n);
    FakeGraphic g;
    fake_graphic_attach(&g, nullptr, 0);
    zuvo_graphic_console_close(g.con);
    zuvo_console_remove_notifier(&n);
    fake_graphic_attach(&g, nullptr, 0);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], std::make_pair(int(ZUVO_CONSOLE_ADDED), g.con));
    EXPECT_EQ(seen[1], std::make_pair(int(ZUVO_CONSOLE_REMOVED), g.con));
}

// ---- Listener registration ----

TEST_F(ConsoleTest, ListenerWithoutConsoleSeesOnlyTheNoDisplayPlaceholder)
{
    FakeGraphic g;
    fake_graphic_attach(&g, nullptr, 0);
    RecordingListener rl;
    rl.rops.dpy_refresh = nullptr;
    rl.reg(nullptr);
    EXPECT_EQ(rl.take(), "switch 640x480 placeholder; update 0,0,640,480");
    DisplaySurface *expect =
        zuvo_create_placeholder_surface(640, 480, "This VM has no graphic display device.");
    EXPECT_EQ(memcmp(surface_data(rl.surface), surface_data(expect), 640 * 480 * 4), 0);
    zuvo_free_displaysurface(expect);

    // Nothing a console does reaches it.
    fake_graphic_show_pattern(&g, 320, 200, PIXMAN_x8r8g8b8, 320 * 4, false);
    zuvo_console_update(g.con, 0, 0, 10, 10);
    zuvo_console_update_full(g.con);
    zuvo_console_set_mouse(g.con, 1, 2, true);
    zuvo_console_text_resize(g.con, 80, 25);
    zuvo_console_text_update(g.con, 0, 0, 1, 1);
    zuvo_console_text_set_cursor(g.con, 0, 0);
    EXPECT_EQ(rl.take(), "");

    // A second such listener gets the same shared placeholder.
    RecordingListener rl2;
    rl2.rops.dpy_refresh = nullptr;
    DisplaySurface *first = rl.surface;
    rl2.reg(nullptr);
    EXPECT_EQ(rl2.surface, first);
    rl.unreg();
    rl2.unreg();
}

TEST_F(ConsoleTest, RegistrationReplaysSurfaceThenCursorThenMouse)
{
    FakeGraphic g;
    fake_graphic_attach(&g, nullptr, 0);
    fake_graphic_show_pattern(&g, 320, 200, PIXMAN_x8r8g8b8, 320 * 4, true);
    ZUVOCursor *c = cursor_builtin_left_ptr();
    zuvo_console_set_cursor(g.con, c);
    zuvo_console_set_mouse(g.con, 3, 4, true);

    RecordingListener rl;
    rl.rops.dpy_refresh = nullptr;
    rl.reg(g.con);
    EXPECT_EQ(rl.take(), "switch 320x200; update 0,0,320,200; cursor 32x32; mouse 3,4,1");
    EXPECT_EQ(rl.cursor, c);

    // Without the slots, those steps are skipped.
    RecordingListener bare;
    bare.rops.dpy_refresh = nullptr;
    bare.rops.dpy_cursor_define = nullptr;
    bare.rops.dpy_mouse_set = nullptr;
    bare.rops.dpy_gfx_update = nullptr;
    bare.reg(g.con);
    EXPECT_EQ(bare.take(), "switch 320x200");

    // The console holds its own reference; setting the same cursor again is safe.
    EXPECT_EQ(c->refcount, 2);
    zuvo_console_set_cursor(g.con, c);
    EXPECT_EQ(c->refcount, 2);
    EXPECT_EQ(zuvo_console_get_cursor(g.con), c);
    cursor_unref(c);
    EXPECT_EQ(zuvo_console_get_cursor(g.con)->refcount, 1);
    EXPECT_EQ(rl.take(), "cursor 32x32");
    rl.unreg();
    bare.unreg();
}

TEST_F(ConsoleTest, TextureAndDisplayBufferScanoutsAreReplayedWithoutFullUpdate)
{
    FakeGraphic g;
    fake_graphic_attach(&g, nullptr, 0);
    int dummy;
    zuvo_console_gl_scanout_texture(g.con, 5, true, 1024, 768, 1, 2, 300, 200, &dummy);
    EXPECT_EQ(zuvo_console_get_width(g.con, 0), 300);
    EXPECT_EQ(zuvo_console_get_height(g.con, 0), 200);
    EXPECT_EQ(zuvo_console_surface(g.con), nullptr);
    RecordingListener rl;
    rl.rops.dpy_refresh = nullptr;
    rl.rops.dpy_mouse_set = nullptr;
    rl.reg(g.con);
    g_autofree char *tex = g_strdup_printf("texture 5,1,1024,768,1,2,300,200,%p", &dummy);
    EXPECT_EQ(rl.take(), "switch 640x480 placeholder; " + std::string(tex));

    uint32_t offsets[4] = {0}, strides[4] = {4096};
    int fds[4] = {-1};
    ZuvoDmaBuf *d = zuvo_dmabuf_new(1024, 600, offsets, strides, 0, 0, 1024, 600,
                                    ZUVO_DRM_FORMAT_XRGB8888, 0, fds, 1, false, true);
    zuvo_console_gl_scanout_dmabuf(g.con, d);
    EXPECT_EQ(rl.take(), "dmabuf 1024x600");
    EXPECT_EQ(zuvo_console_get_height(g.con, 0), 600);
    RecordingListener late;
    late.rops.dpy_refresh = nullptr;
    late.rops.dpy_mouse_set = nullptr;
    late.reg(g.con);
    EXPECT_EQ(late.take(), "switch 640x480 placeholder; dmabuf 1024x600");

    // Releasing the buffer shown disables the scan-out: no size any more.
    zuvo_console_gl_release_dmabuf(g.con, d);
    EXPECT_EQ(rl.take(), "release_dmabuf; scanout_disable");
    EXPECT_EQ(zuvo_console_get_width(g.con, -3), -3);
    // Damage then clips only at the top left.
    zuvo_console_update(g.con, -5, -5, 10, 10);
    EXPECT_EQ(rl.take(), "update 0,0,5,5");
    zuvo_dmabuf_free(d);
    rl.unreg();
    late.unreg();
}

TEST_F(ConsoleTest, IncompatibleListenersEndTheProgram)
{
    struct Case {
        int flags;
        bool dmabuf_slot;
        const char *message;
    } cases[] = {
        {GRAPHIC_FLAGS_GL, true, "The console requires a GL context\\."},
        {GRAPHIC_FLAGS_DMABUF, false, "The console requires display DMABUF support\\."},
    };
    for (const Case &c : cases) {
        EXPECT_EXIT(
            {
                FakeGraphic g;
                g.flags = c.flags;
                fake_graphic_attach(&g, nullptr, 0);
                RecordingListener rl;
                if (!c.dmabuf_slot) {
                    rl.rops.dpy_gl_scanout_dmabuf = nullptr;
                }
                rl.reg(g.con);
                exit(0);
            },
            testing::ExitedWithCode(1), c.message);
    }
    // A listener with display buffers is accepted.
    FakeGraphic g;
    g.flags = GRAPHIC_FLAGS_DMABUF;
    fake_graphic_attach(&g, nullptr, 0);
    RecordingListener rl;
    rl.rops.dpy_refresh = nullptr;
    rl.reg(g.con);
    rl.unreg();
    // Its own answer counts over the slot.
    EXPECT_EXIT(
        {
            RecordingListener no;
            no.rops.dpy_has_dmabuf = [](DisplayChangeListener *) { return false; };
            no.reg(g.con);
            exit(0);
        },
        testing::ExitedWithCode(1), "DMABUF");
}

TEST_F(ConsoleTest, GLContextRulesEndTheProgram)
{
    static const DisplayGLCtxOps refusing = {
        .dpy_gl_ctx_is_compatible_dcl = [](DisplayGLCtx *,
                                           DisplayChangeListener *) { return false; },
    };
    static DisplayGLCtx ctx = {.ops = &refusing};
    static DisplayGLCtx other = {.ops = &refusing};
    FakeGraphic g;
    fake_graphic_attach(&g, nullptr, 0);
    zuvo_console_set_display_gl_ctx(g.con, &ctx);
    EXPECT_TRUE(zuvo_console_has_gl(g.con));
    EXPECT_EXIT(
        {
            RecordingListener rl("front");
            rl.reg(g.con);
            exit(0);
        },
        testing::ExitedWithCode(1), "Display front is incompatible with the GL context");
    EXPECT_EXIT(zuvo_console_set_display_gl_ctx(g.con, &other), testing::ExitedWithCode(1),
                "The console already has an OpenGL context\\.");
    zuvo_console_set_display_gl_ctx(g.con, nullptr);
    EXPECT_FALSE(zuvo_console_has_gl(g.con));
    zuvo_console_set_display_gl_ctx(g.con, &other);
}

TEST_F(ConsoleTest, ListenersAreNewestFirstAndBoundToTheirConsole)
{
    FakeGraphic g1, g2;
    fake_graphic_attach(&g1, nullptr, 0);
    fake_graphic_attach(&g2, nullptr, 0);
    static std::string order;
    auto noting = [](RecordingListener *rl, const char *name) {
        rl->rops.dpy_name = name;
        rl->rops.dpy_gfx_update = [](DisplayChangeListener *dcl, int, int, int, int) {
            order += dcl->ops->dpy_name;
        };
    };
    RecordingListener a, b, c;
    noting(&a, "a");
    noting(&b, "b");
    noting(&c, "c");
    a.rops.dpy_refresh = b.rops.dpy_refresh = c.rops.dpy_refresh = nullptr;
    a.reg(g1.con);
    b.reg(g2.con);
    c.reg(g1.con);
    order.clear();
    zuvo_console_update(g1.con, 0, 0, 1, 1);
    EXPECT_EQ(order, "ca");
    a.unreg();
    a.unreg(); // a second time does nothing
    order.clear();
    zuvo_console_update(g1.con, 0, 0, 1, 1);
    zuvo_console_update(g2.con, 0, 0, 1, 1);
    EXPECT_EQ(order, "cb");
    EXPECT_DEATH(c.reg(g1.con), "dcl->ds");
    b.unreg();
    c.unreg();
}

// ---- Refresh ----

TEST_F(ConsoleTest, RefreshIntervalIsTheSmallestCappedAt3000)
{
    struct Case {
        std::vector<uint64_t> intervals;
        uint64_t expect;
    } cases[] = {
        {{0, 10}, 10}, {{0}, 30}, {{5000}, 3000}, {{40, 3000, 20}, 20}, {{3001, 3002}, 3000},
    };
    for (const Case &c : cases) {
        std::vector<std::unique_ptr<RecordingListener>> ls;
        for (uint64_t i : c.intervals) {
            ls.push_back(std::make_unique<RecordingListener>());
            ls.back()->update_interval = i;
            ls.back()->reg(nullptr);
        }
        DisplayState *ds = ls[0]->ds;
        ASSERT_NE(ds->gui_timer, nullptr);
        run_expired_timers();
        for (auto &l : ls) {
            EXPECT_EQ(l->refreshes, 1);
        }
        EXPECT_EQ(ds->update_interval, c.expect) << c.intervals.size();
        EXPECT_EQ(expiry_ms(ds->gui_timer), int64_t(ds->last_update + c.expect));
        for (auto &l : ls) {
            l->unreg();
        }
        EXPECT_EQ(ds->gui_timer, nullptr);
    }
}

TEST_F(ConsoleTest, TheRefreshTimerExistsOnlyWithRefreshingListeners)
{
    RecordingListener quiet;
    quiet.rops.dpy_refresh = nullptr;
    quiet.reg(nullptr);
    EXPECT_EQ(quiet.ds->gui_timer, nullptr);
    RecordingListener busy;
    int64_t before = zuvo_clock_get_ns(ZUVO_CLOCK_REALTIME);
    busy.reg(nullptr);
    ASSERT_NE(quiet.ds->gui_timer, nullptr);
    // The first tick comes at once.
    EXPECT_LE(quiet.ds->gui_timer->expire_time, zuvo_clock_get_ns(ZUVO_CLOCK_REALTIME));
    EXPECT_GE(quiet.ds->gui_timer->expire_time, before / SCALE_MS * SCALE_MS);
    run_expired_timers();
    EXPECT_EQ(busy.refreshes, 1);
    busy.unreg();
    EXPECT_EQ(quiet.ds->gui_timer, nullptr);
    quiet.unreg();
}

TEST_F(ConsoleTest, ShorterIntervalReArmsAtOnceLongerWaitsForTheTick)
{
    RecordingListener rl;
    rl.reg(nullptr);
    DisplayState *ds = rl.ds;
    run_expired_timers();
    ASSERT_EQ(ds->update_interval, 30u);
    // Pretend the tick was a while ago so the re-arm point is distinct.
    ds->last_update -= 1000;
    zuvo_console_listener_set_refresh(&rl, 10);
    EXPECT_EQ(expiry_ms(ds->gui_timer), int64_t(ds->last_update + 10));
    EXPECT_EQ(rl.update_interval, 10u);
    int64_t armed = ds->gui_timer->expire_time;
    zuvo_console_listener_set_refresh(&rl, 500);
    EXPECT_EQ(ds->gui_timer->expire_time, armed);
    EXPECT_EQ(ds->update_interval, 30u);
    run_expired_timers();
    EXPECT_EQ(ds->update_interval, 500u);
    EXPECT_EQ(expiry_ms(ds->gui_timer), int64_t(ds->last_update + 500));
    rl.unreg();
}

TEST_F(ConsoleTest, ListenersMayUnregisterFromTheirRefresh)
{
    RecordingListener oldest, middle, newest;
    oldest.reg(nullptr);
    middle.reg(nullptr);
    newest.reg(nullptr);
    middle.on_refresh = [](RecordingListener *rl) { rl->unreg(); };
    run_expired_timers();
    EXPECT_EQ(newest.refreshes, 1);
    EXPECT_EQ(middle.refreshes, 1);
    EXPECT_EQ(oldest.refreshes, 1);
    EXPECT_EQ(middle.ds, nullptr);
    oldest.unreg();
    // The last refreshing listener takes the timer with it, from inside a tick.
    newest.on_refresh = [](RecordingListener *rl) { rl->unreg(); };
    DisplayState *ds = newest.ds;
    ds->last_update = 0;
    zuvo_console_listener_set_refresh(&newest, 1);
    run_expired_timers();
    EXPECT_EQ(newest.refreshes, 2);
    EXPECT_EQ(ds->gui_timer, nullptr);
}

// ---- Damage, format, text ----

TEST_F(ConsoleTest, DamageIsClippedOnceToTheSurface)
{
    FakeGraphic g, other;
    fake_graphic_attach(&g, nullptr, 0);
    fake_graphic_attach(&other, nullptr, 0);
    RecordingListener rl, elsewhere;
    rl.rops.dpy_refresh = elsewhere.rops.dpy_refresh = nullptr;
    rl.reg(g.con);
    elsewhere.reg(other.con);
    rl.take();
    elsewhere.take();
    struct Case {
        int x, y, w, h;
        const char *expect;
    } cases[] = {
        {-10, -10, 20, 20, "update 0,0,10,10"},
        {630, 470, 20, 20, "update 630,470,10,10"},
        {700, 0, 10, 10, ""},
        {0, 500, 10, 10, ""},
        {5, 5, 0, 10, ""},
        {5, 5, 10, -1, ""},
        // An intersection with the surface: what lies left of or above it is
        // cut off, and a rectangle wholly outside forwards nothing.
        {-30, 0, 20, 10, ""},
        {0, -30, 10, 20, ""},
        {-30, 0, 40, 10, "update 0,0,10,10"},
        {0, -5, 10, 15, "update 0,0,10,10"},
        {0, 0, INT_MAX, INT_MAX, "update 0,0,640,480"},
        {INT_MAX - 5, INT_MAX - 5, 100, 100, ""},
        {INT_MIN, INT_MIN, INT_MAX, INT_MAX, ""},
        {INT_MIN, INT_MIN, INT_MAX, INT_MAX, ""},
        {-1, -1, INT_MAX, INT_MAX, "update 0,0,640,480"},
        {639, 479, 1, 1, "update 639,479,1,1"},
    };
    for (const Case &c : cases) {
        zuvo_console_update(g.con, c.x, c.y, c.w, c.h);
        EXPECT_EQ(rl.take(), c.expect) << c.x << "," << c.y << "," << c.w << "," << c.h;
    }
    zuvo_console_update_full(g.con);
    EXPECT_EQ(rl.take(), "update 0,0,640,480");
    EXPECT_EQ(elsewhere.take(), "");
    rl.unreg();
    elsewhere.unreg();
}

TEST_F(ConsoleTest, FormatCheckAsksEveryListenerConcerned)
{
    FakeGraphic g, other;
    fake_graphic_attach(&g, nullptr, 0);
    fake_graphic_attach(&other, nullptr, 0);
    EXPECT_TRUE(zuvo_console_check_format(g.con, PIXMAN_r5g6b5)); // nobody listens

    RecordingListener hooked;
    hooked.rops.dpy_refresh = nullptr;
    hooked.reg(g.con);
    EXPECT_TRUE(zuvo_console_check_format(g.con, PIXMAN_r5g6b5));
    hooked.accept_format = false;
    EXPECT_FALSE(zuvo_console_check_format(g.con, PIXMAN_x8r8g8b8));
    EXPECT_TRUE(zuvo_console_check_format(other.con, PIXMAN_r5g6b5)); // not its console
    hooked.accept_format = true;

    // Without the hook only the native 32-bit format passes, also from a
    // listener bound to no console.
    RecordingListener plain;
    plain.rops.dpy_refresh = nullptr;
    plain.rops.dpy_gfx_check_format = nullptr;
    plain.reg(nullptr);
    EXPECT_TRUE(zuvo_console_check_format(g.con, PIXMAN_x8r8g8b8));
    EXPECT_FALSE(zuvo_console_check_format(g.con, PIXMAN_a8r8g8b8));
    EXPECT_FALSE(zuvo_console_check_format(other.con, PIXMAN_r5g6b5));
    hooked.unreg();
    plain.unreg();
}

TEST_F(ConsoleTest, TextMouseAndCursorReachTheConsolesListeners)
{
    FakeGraphic g;
    fake_graphic_attach(&g, nullptr, 0);
    RecordingListener rl;
    listen(rl, g.con);
    zuvo_console_text_resize(g.con, 80, 25);
    zuvo_console_text_update(g.con, 1, 2, 3, 4);
    zuvo_console_text_set_cursor(g.con, 5, 6);
    zuvo_console_set_mouse(g.con, 7, 8, false);
    zuvo_console_set_cursor(g.con, nullptr);
    EXPECT_EQ(rl.take(), "text_resize 80x25; text_update 1,2,3,4; text_cursor 5,6; "
                         "mouse 7,8,0; cursor 0x0");
    // Mouse and cursor are for graphic consoles only.
    ZuvoConsole *t = stand_in();
    RecordingListener tl;
    tl.rops.dpy_refresh = nullptr;
    zuvo_console_set_surface(t, zuvo_create_displaysurface(16, 16));
    tl.reg(t);
    tl.take();
    zuvo_console_set_mouse(t, 1, 1, true);
    zuvo_console_set_cursor(t, nullptr);
    EXPECT_EQ(tl.take(), "");
    EXPECT_EQ(zuvo_console_get_cursor(t), nullptr);
    rl.unreg();
    tl.unreg();
}

TEST_F(ConsoleTest, SurfaceReplacementAndResize)
{
    FakeGraphic g;
    fake_graphic_attach(&g, nullptr, 0);
    RecordingListener rl;
    listen(rl, g.con);

    // A caller's surface gets no full update: the device sends its own damage.
    DisplaySurface *s = fake_graphic_show_pattern(&g, 100, 50, PIXMAN_x8r8g8b8, 400, true);
    EXPECT_EQ(rl.take(), "switch 100x50");
    EXPECT_EQ(zuvo_console_surface(g.con), s);
    EXPECT_DEATH(zuvo_console_set_surface(g.con, s), "old_surface != surface");

    // None gives a placeholder of the old size, with a full update.
    zuvo_console_set_surface(g.con, nullptr);
    EXPECT_EQ(rl.take(), "switch 100x50 placeholder; update 0,0,100,50");
    DisplaySurface *expect =
        zuvo_create_placeholder_surface(100, 50, "Display output is not active.");
    EXPECT_EQ(memcmp(surface_data(rl.surface), surface_data(expect), 100 * 50 * 4), 0);
    zuvo_free_displaysurface(expect);

    // Resize replaces a placeholder or caller memory even at the same size,
    // but keeps an own-memory surface of that size.
    zuvo_console_resize(g.con, 100, 50);
    EXPECT_EQ(rl.take(), "switch 100x50");
    zuvo_console_resize(g.con, 100, 50);
    EXPECT_EQ(rl.take(), "");
    zuvo_console_resize(g.con, 101, 50);
    EXPECT_EQ(rl.take(), "switch 101x50");
    fake_graphic_show_pattern(&g, 101, 50, PIXMAN_x8r8g8b8, 404, true);
    rl.take();
    zuvo_console_resize(g.con, 101, 50);
    EXPECT_EQ(rl.take(), "switch 101x50");
    rl.unreg();
}

// ---- Window hints ----

TEST_F(ConsoleTest, HintsReachTheDeviceOnceASecondAfterTheLast)
{
    TestGraphicDev *dev = test_graphic_dev_create("hints", 2);
    FakeGraphic &g = dev->fakes[1];
    ASSERT_TRUE(zuvo_console_ui_info_supported(g.con));
    ZuvoUIInfo a = {.width_mm = 300, .height_mm = 200, .width = 1024, .height = 768};
    ZuvoUIInfo b = a;
    b.width = 1280;
    int64_t t0 = zuvo_clock_get_ms(ZUVO_CLOCK_REALTIME);
    EXPECT_EQ(zuvo_console_set_ui_info(g.con, &a, true), 0);
    EXPECT_EQ(zuvo_console_set_ui_info(g.con, &b, true), 0);
    int64_t t1 = zuvo_clock_get_ms(ZUVO_CLOCK_REALTIME);
    EXPECT_GE(expiry_ms(g.con->ui_timer), t0 + 1000);
    EXPECT_LE(expiry_ms(g.con->ui_timer), t1 + 1000);
    run_expired_timers();
    EXPECT_TRUE(g.ui_infos.empty());
    // When the timer fires: the last hints, once, with the console's head.
    ZUVOTimer *t = g.con->ui_timer;
    timer_del(t);
    t->cb(t->opaque);
    ASSERT_EQ(g.ui_infos.size(), 1u);
    EXPECT_EQ(g.ui_infos[0].width, 1280u);
    EXPECT_EQ(g.ui_heads[0], 1u);
    EXPECT_EQ(memcmp(zuvo_console_get_ui_info(g.con), &b, sizeof(b)), 0);

    // The same hints again change nothing.
    EXPECT_EQ(zuvo_console_set_ui_info(g.con, &b, true), 0);
    EXPECT_EQ(g.con->ui_timer->expire_time, -1);
    // Without delay the hints go at the next loop turn.
    b.refresh_rate = 60000;
    EXPECT_EQ(zuvo_console_set_ui_info(g.con, &b, false), 0);
    EXPECT_LE(expiry_ms(g.con->ui_timer), zuvo_clock_get_ms(ZUVO_CLOCK_REALTIME));
    run_expired_timers();
    ASSERT_EQ(g.ui_infos.size(), 2u);
    EXPECT_EQ(g.ui_infos[1].refresh_rate, 60000u);
}

TEST_F(ConsoleTest, HintsNeedADeviceThatTakesThem)
{
    FakeGraphic g;
    g.ops.ui_info = nullptr;
    fake_graphic_attach(&g, nullptr, 0);
    ZuvoUIInfo info = {.width = 5};
    EXPECT_FALSE(zuvo_console_ui_info_supported(g.con));
    EXPECT_EQ(zuvo_console_set_ui_info(g.con, &info, false), -1);
    EXPECT_FALSE(zuvo_console_ui_info_supported(nullptr));
    EXPECT_EQ(zuvo_console_set_ui_info(nullptr, &info, false), -1);
    EXPECT_DEATH(zuvo_console_get_ui_info(g.con), "supported");
}

// ---- Hardware calls and update waiters ----

struct Waiter {
    ZuvoConsole *con;
    bool done = false;
};

void coroutine_fn wait_update(void *opaque)
{
    auto *w = static_cast<Waiter *>(opaque);
    zuvo_console_co_wait_update(w->con);
    w->done = true;
}

TEST_F(ConsoleTest, ALateUpdateHoldsItsWaitersUntilDone)
{
    FakeGraphic g;
    g.complete_late = true;
    fake_graphic_attach(&g, nullptr, 0);
    Waiter w1{g.con}, w2{g.con};
    zuvo_coroutine_enter(zuvo_coroutine_create(wait_update, &w1));
    zuvo_coroutine_enter(zuvo_coroutine_create(wait_update, &w2));
    EXPECT_EQ(g.gfx_updates, 0);
    for (int i = 0; i < 3; i++) {
        run_main_loop_once();
    }
    // Both share the one scheduled update, which is still pending.
    EXPECT_EQ(g.gfx_updates, 1);
    EXPECT_FALSE(w1.done);
    EXPECT_FALSE(w2.done);
    zuvo_console_hw_update_done(g.con);
    EXPECT_TRUE(w1.done);
    EXPECT_TRUE(w2.done);

    // A complete update wakes at once.
    g.complete_late = false;
    Waiter w3{g.con};
    zuvo_coroutine_enter(zuvo_coroutine_create(wait_update, &w3));
    for (int i = 0; i < 3 && !w3.done; i++) {
        run_main_loop_once();
    }
    EXPECT_TRUE(w3.done);
    EXPECT_EQ(g.gfx_updates, 2);
}

TEST_F(ConsoleTest, HardwareCallsSkipAbsentSlots)
{
    FakeGraphic g;
    g.ops.invalidate = nullptr;
    fake_graphic_attach(&g, nullptr, 0);
    zuvo_console_hw_invalidate(g.con);
    uint32_t chars[4] = {};
    zuvo_console_hw_text_update(g.con, chars);
    zuvo_console_hw_update(g.con);
    EXPECT_EQ(g.invalidates, 0);
    EXPECT_EQ(g.text_updates, 1);
    EXPECT_EQ(g.gfx_updates, 1);
    zuvo_console_hw_invalidate(nullptr);
    zuvo_console_hw_text_update(nullptr, chars);
    zuvo_console_hw_update(nullptr);

    // Without gfx_update a waiter is woken by the update itself.
    FakeGraphic bare;
    bare.ops = {};
    fake_graphic_attach(&bare, nullptr, 0);
    Waiter w{bare.con};
    zuvo_coroutine_enter(zuvo_coroutine_create(wait_update, &w));
    for (int i = 0; i < 3 && !w.done; i++) {
        run_main_loop_once();
    }
    EXPECT_TRUE(w.done);
    EXPECT_EQ(zuvo_console_get_window_id(g.con), -1);
    zuvo_console_set_window_id(g.con, 9);
    EXPECT_EQ(zuvo_console_get_window_id(g.con), 9);
}

// ---- GL blocks ----

TEST_F(ConsoleTest, GLBlockCallsTheDeviceOnlyAtTheEdges)
{
    FakeGraphic g;
    fake_graphic_attach(&g, nullptr, 0);
    int64_t t0 = zuvo_clock_get_ms(ZUVO_CLOCK_REALTIME);
    zuvo_console_hw_gl_block(g.con, true);
    zuvo_console_hw_gl_block(g.con, true);
    EXPECT_TRUE(zuvo_console_is_gl_blocked(g.con));
    EXPECT_GE(expiry_ms(g.con->gl_unblock_timer), t0 + 1000);
    zuvo_console_hw_gl_block(g.con, false);
    EXPECT_TRUE(zuvo_console_is_gl_blocked(g.con));
    zuvo_console_hw_gl_block(g.con, false);
    EXPECT_FALSE(zuvo_console_is_gl_blocked(g.con));
    EXPECT_EQ(g.gl_blocks, (std::vector<bool>{true, false}));
    EXPECT_EQ(g.con->gl_unblock_timer->expire_time, -1);
    EXPECT_DEATH(zuvo_console_hw_gl_block(g.con, false), "gl_block >= 0");

    testing::internal::CaptureStderr();
    g.con->gl_unblock_timer->cb(g.con->gl_unblock_timer->opaque);
    EXPECT_NE(testing::internal::GetCapturedStderr().find(
                  "warning: console: no gl-unblock within one second"),
              std::string::npos);
}

TEST_F(ConsoleTest, GLUpdatesGoThroughTheProviderInsideABlock)
{
    static int updates_in_texture;
    static const DisplayGLCtxOps ops = {
        .dpy_gl_ctx_is_compatible_dcl = [](DisplayGLCtx *,
                                           DisplayChangeListener *) { return true; },
        .dpy_gl_ctx_update_texture = [](DisplayGLCtx *, DisplaySurface *, int, int, int,
                                        int) { updates_in_texture++; },
    };
    static DisplayGLCtx ctx = {.ops = &ops};
    FakeGraphic g;
    fake_graphic_attach(&g, nullptr, 0);
    zuvo_console_set_display_gl_ctx(g.con, &ctx);
    RecordingListener rl;
    listen(rl, g.con);
    zuvo_console_gl_update(g.con, 1, 2, 3, 4);
    EXPECT_EQ(rl.take(), "gl_update 1,2,3,4");
    EXPECT_EQ(g.gl_blocks, (std::vector<bool>{true, false}));
    zuvo_console_update(g.con, 0, 0, 8, 8);
    EXPECT_EQ(updates_in_texture, 1);
    zuvo_console_gl_cursor_position(g.con, 4, 5);
    zuvo_console_gl_scanout_disable(g.con);
    EXPECT_EQ(rl.take(), "update 0,0,8,8; cursor_position 4,5; scanout_disable");
    // A surface scan-out stays one when the GL scan-out is disabled.
    EXPECT_NE(zuvo_console_surface(g.con), nullptr);
    rl.unreg();
}

// ---- Labels and lookups ----

TEST_F(ConsoleTest, LabelsNameTheDeviceAndItsHead)
{
    TestGraphicDev *single = test_graphic_dev_create("D", 1);
    TestGraphicDev *multi = test_graphic_dev_create("M", 2);
    TestGraphicDev *anon = test_graphic_dev_create(nullptr, 1);
    FakeGraphic bare;
    fake_graphic_attach(&bare, nullptr, 0);
    ZuvoConsole *t = stand_in();
    struct Case {
        ZuvoConsole *con;
        std::string label;
    } cases[] = {
        {single->fakes[0].con, "D"},
        {multi->fakes[0].con, "M.0"},
        {multi->fakes[1].con, "M.1"},
        {anon->fakes[0].con, TYPE_TEST_GRAPHIC_DEV},
        {bare.con, "VGA"},
        {t, "vc" + std::to_string(zuvo_console_get_index(t))},
    };
    for (const Case &c : cases) {
        g_autofree char *label = zuvo_console_get_label(c.con);
        EXPECT_EQ(label, c.label);
    }
    // The "device" and "head" properties.
    EXPECT_EQ(object_property_get_link(OBJECT(multi->fakes[1].con), "device", &error_abort),
              OBJECT(multi));
    EXPECT_EQ(object_property_get_uint(OBJECT(multi->fakes[1].con), "head", &error_abort), 1u);
    Error *err = nullptr;
    EXPECT_FALSE(object_property_set_uint(OBJECT(multi->fakes[1].con), "head", 0, &err));
    error_free(err);
}

TEST_F(ConsoleTest, LookupsByDeviceAndName)
{
    stand_in();
    TestGraphicDev *dev = test_graphic_dev_create("gfx", 2);
    TestGraphicDev *headless = test_graphic_dev_create("headless", 0);
    stand_in();
    EXPECT_EQ(zuvo_console_lookup_by_device(DEVICE(dev), 1), dev->fakes[1].con);
    EXPECT_EQ(zuvo_console_lookup_by_device(DEVICE(dev), 2), nullptr);
    EXPECT_EQ(zuvo_console_lookup_by_device(DEVICE(headless), 0), nullptr);
    EXPECT_EQ(zuvo_console_lookup_by_device_name("gfx", 0, &error_abort), dev->fakes[0].con);

    Error *err = nullptr;
    EXPECT_EQ(zuvo_console_lookup_by_device_name("nosuch", 0, &err), nullptr);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_pretty(err), "Device 'nosuch' not found");
    EXPECT_EQ(error_get_class(err), ERROR_CLASS_DEVICE_NOT_FOUND);
    error_free(err);
    err = nullptr;
    EXPECT_EQ(zuvo_console_lookup_by_device_name("headless", 0, &err), nullptr);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_pretty(err), "Device headless (head 0) is not bound to a ZuvoConsole");
    error_free(err);
    err = nullptr;
    EXPECT_EQ(zuvo_console_lookup_by_device_name("gfx", 3, &err), nullptr);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_pretty(err), "Device gfx (head 3) is not bound to a ZuvoConsole");
    error_free(err);
}
} // namespace
