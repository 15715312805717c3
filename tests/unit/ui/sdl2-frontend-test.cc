// The window front end on SDL's dummy video driver with the software
// renderer: consoles of the fake graphic device, SDL events pushed through
// SDL's own queue, a recording guest input handler, and doubles of the
// overlay and the capture.
#include <gtest/gtest.h>

#include "fake-display.h"
#include "test-devtypes.h"
#include "trace-capture.h"
#include "main-loop-util.h"
#include "system/runstate.h"
#include "system/system.h"
#include "ui/input.h"
#include "ui/sdl2.h"
#include "ui/sdl2-log-capture.h"
#include "ui/sdl2-seams.h"
#include "util/cutils.h"
#include "zapi/util.h"

#include <deque>
#include <string>
#include <vector>

namespace
{
// ---- The guest: every input event as one line ----

std::vector<std::string> guest;

void record_event(DeviceState *, ZuvoConsole *, ZuvoInputEvent *evt)
{
    switch (evt->type) {
    case INPUT_EVENT_KIND_KEY:
        guest.push_back("key " + std::to_string(evt->key.key) + (evt->key.down ? " down" : " up"));
        break;
    case INPUT_EVENT_KIND_BTN:
        guest.push_back(std::string("btn ") +
                        zapi_enum_lookup(&InputButton_lookup, evt->btn.button) +
                        (evt->btn.down ? " down" : " up"));
        break;
    case INPUT_EVENT_KIND_REL:
    case INPUT_EVENT_KIND_ABS:
        guest.push_back(std::string(evt->type == INPUT_EVENT_KIND_REL ? "rel " : "abs ") +
                        zapi_enum_lookup(&InputAxis_lookup, evt->move.axis) + " " +
                        std::to_string(evt->move.value));
        break;
    default:
        break;
    }
}

std::string take_guest()
{
    std::string s;
    for (const std::string &e : guest) {
        s += (s.empty() ? "" : "; ") + e;
    }
    guest.clear();
    return s;
}

const ZuvoInputHandler keyboard = {"test-kbd", INPUT_EVENT_MASK_KEY, record_event, nullptr};
const ZuvoInputHandler mouse = {"test-mouse", INPUT_EVENT_MASK_BTN | INPUT_EVENT_MASK_REL,
                                record_event, nullptr};
const ZuvoInputHandler tablet = {"test-tablet", INPUT_EVENT_MASK_BTN | INPUT_EVENT_MASK_ABS,
                                 record_event, nullptr};

// ---- The overlay double ----

struct FakeOverlay {
    bool claims_keyboard = false;
    bool claims_mouse = false;
    bool active = false;
    bool close_on_event = false; // the next event it sees closes it
    bool close_in_frame = false; // its next frame closes it
    int inits = 0, shutdowns = 0, renders = 0, events = 0, presents = 0;
} overlay;

const Sdl2OverlayDouble overlay_double = {
    .init =
        [](SDL_Window *, SDL_Renderer *) {
            overlay.inits++;
            return true;
        },
    .shutdown = [] { overlay.shutdowns++; },
    .process_event =
        [](const SDL_Event *) {
            overlay.events++;
            if (overlay.close_on_event) {
                overlay.active = overlay.claims_keyboard = overlay.claims_mouse = false;
                overlay.close_on_event = false;
            }
        },
    .wants_capture_keyboard = [] { return overlay.claims_keyboard; },
    .wants_capture_mouse = [] { return overlay.claims_mouse; },
    .has_active_overlay = [] { return overlay.active; },
    .needs_render =
        [](SDL_Renderer *) {
            overlay.presents++;
            return overlay.active || overlay.close_in_frame;
        },
    .render =
        [](SDL_Renderer *, int, int) {
            overlay.renders++;
            if (overlay.close_in_frame) {
                overlay.active = false;
                overlay.close_in_frame = false;
            }
        },
};

// ---- The capture double: full-capture lines collected ----

std::vector<std::string> capture_lines;
const Sdl2CaptureDouble capture_double = {
    .full_capture_enabled = [] { return true; },
    .log_full_capture_message = [](const char *msg) { capture_lines.push_back(msg); },
};

bool focused = true;

enum : int {
    SC_A = 4,
    SC_F = 9,
    SC_G = 10,
    SC_X = 27,
    SC_2 = 31,
    SC_5 = 34,
    SC_LCTRL = 224,
    SC_LALT = 226,
};
constexpr uint16_t CTRL_ALT = KMOD_LCTRL | KMOD_LALT;
// Linux codes of those keys.
constexpr int KEY_A = 30, KEY_X = 45, KEY_5 = 6, KEY_LEFTCTRL = 29;

class Sdl2Test : public testing::Test
{
  protected:
    void SetUp() override
    {
        setenv("SDL_VIDEODRIVER", "dummy", 1);
        setenv("SDL_RENDER_DRIVER", "software", 1);
        zuvo_init_exec_dir(nullptr); // where the window icon is looked for
        zuvo_test_init_main_loop();
        test_devtypes_machine();
        runstate_init();
        runstate_set(RUN_STATE_RUNNING);
        guest.clear();
        overlay = {};
        capture_lines.clear();
        focused = true;
        sdl2_window_has_focus = [](SDL_Window *w) { return w && focused; };
        sdl2_overlay_set_double(&overlay_double);
        opts.type = DISPLAY_TYPE_SDL;
        // The front end's state lives in globals, as in one run of the
        // program: each test starts from the program's start.
        gui_grab = gui_fullscreen = gui_saved_grab = 0;
        alt_grab = ctrl_grab = guest_cursor = false;
        guest_x = guest_y = absolute_enabled = 0;
        prev_state = 0;
        memset(sdl2_ui_suppressed_keys, 0, sizeof(sdl2_ui_suppressed_keys));
        sdl2_ui_suppressed_mouse_buttons = 0;
    }

    void TearDown() override
    {
        sdl_cleanup();
        for (ZuvoInputHandlerState *s : handlers) {
            zuvo_input_handler_unregister(s);
        }
        sdl2_overlay_set_double(nullptr);
        sdl2_capture_set_double(nullptr);
        sdl_log_capture_set_adapter_lookup(nullptr);
        SDL_SetModState(KMOD_NONE);
    }

    void add_handler(const ZuvoInputHandler *h)
    {
        handlers.push_back(zuvo_input_handler_register(nullptr, h));
        zuvo_input_handler_activate(handlers.back());
    }

    // N graphic consoles showing W x H patterns, then the front end.
    void start(int n, int w = 640, int h = 480, pixman_format_code_t format = PIXMAN_x8r8g8b8)
    {
        for (int i = 0; i < n; i++) {
            fakes.emplace_back();
            fake_graphic_attach(&fakes.back(), nullptr, 0);
            fake_graphic_show_pattern(&fakes.back(), w, h, format, w * 4, false);
        }
        sdl2_display_init(nullptr, &opts);
        ASSERT_EQ(sdl2_num_outputs, n);
        SDL_Event e;
        while (SDL_PollEvent(&e)) {
        }
    }

    static sdl2_console &rec(int i) { return sdl2_console_records[i]; }
    static uint32_t win(int i) { return SDL_GetWindowID(rec(i).real_window); }

    static void push(SDL_Event e) { ASSERT_EQ(SDL_PushEvent(&e), 1) << SDL_GetError(); }

    // A key of console CON's window with modifier state MOD, as SDL gives
    // it: in the event and as its state after the event.
    static void key(int sc, bool down, uint16_t mod = KMOD_NONE, int con = 0, bool repeat = false)
    {
        SDL_SetModState(SDL_Keymod(mod));
        SDL_Event e = {};
        e.type = down ? SDL_KEYDOWN : SDL_KEYUP;
        e.key.windowID = win(con);
        e.key.state = down ? SDL_PRESSED : SDL_RELEASED;
        e.key.repeat = repeat;
        e.key.keysym.scancode = SDL_Scancode(sc);
        e.key.keysym.mod = mod;
        push(e);
    }

    static void window_event(uint8_t what, int con = 0, int d1 = 0, int d2 = 0)
    {
        SDL_Event e = {};
        e.type = SDL_WINDOWEVENT;
        e.window.windowID = win(con);
        e.window.event = what;
        e.window.data1 = d1;
        e.window.data2 = d2;
        push(e);
    }

    static void motion(int x, int y, int con = 0)
    {
        SDL_Event e = {};
        e.type = SDL_MOUSEMOTION;
        e.motion.windowID = win(con);
        e.motion.x = x;
        e.motion.y = y;
        push(e);
    }

    static void button(int b, bool down, int x, int y, int con = 0)
    {
        SDL_Event e = {};
        e.type = down ? SDL_MOUSEBUTTONDOWN : SDL_MOUSEBUTTONUP;
        e.button.windowID = win(con);
        e.button.button = uint8_t(b);
        e.button.state = down ? SDL_PRESSED : SDL_RELEASED;
        e.button.x = x;
        e.button.y = y;
        push(e);
    }

    static void wheel(int x, int y, int con = 0)
    {
        SDL_Event e = {};
        e.type = SDL_MOUSEWHEEL;
        e.wheel.windowID = win(con);
        e.wheel.x = x;
        e.wheel.y = y;
        push(e);
    }

    static void poll(int con = 0) { sdl2_poll_events(&rec(con)); }

    static std::string title(int con = 0) { return SDL_GetWindowTitle(rec(con).real_window); }

    // Presents of console 0 over TICKS refreshes (each present asks the
    // overlay whether it draws).
    int presents_over(int ticks)
    {
        int before = overlay.presents;
        for (int i = 0; i < ticks; i++) {
            sdl2_2d_refresh(&rec(0).dcl);
        }
        return overlay.presents - before;
    }

    DisplayOptions opts = {};
    std::deque<FakeGraphic> fakes;
    std::vector<ZuvoInputHandlerState *> handlers;
};

// ---- Pointer geometry ----

TEST(Sdl2Driver, AnInvisibleDriverIsRefusedUnlessTheUserNamedIt)
{
    struct Case {
        const char *driver, *requested;
        bool invisible;
    } cases[] = {
        {"x11", nullptr, false},
        {"wayland", "", false},
        {"offscreen", nullptr, true},
        {"dummy", nullptr, true},
        {"offscreen", "", true},
        {"offscreen", "x11", true},
        {"dummy", "offscreen", true},
        {"offscreen", "offscreen", false},
        {"offscreen", "OffScreen", false},
        {"dummy", "x11, dummy", false},
        {"offscreen", "x11,offscreen,dummy", false},
        {nullptr, nullptr, false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(sdl2_video_driver_invisible(c.driver, c.requested), c.invisible)
            << (c.driver ? c.driver : "(none)") << " / " << (c.requested ? c.requested : "(unset)");
    }
}

TEST(Sdl2Viewport, LetterboxesInTheSurfaceAspectWithoutOverflow)
{
    struct {
        int scr_w, scr_h, surf_w, surf_h;
        SDL_Rect want;
    } rows[] = {
        {1920, 1080, 1024, 768, {240, 0, 1440, 1080}},
        {1024, 768, 1024, 768, {0, 0, 1024, 768}},
        {800, 1000, 1024, 768, {0, 200, 800, 600}},
        {0, 5, 1024, 768, {0, 0, 1, 5}},
        {-3, 0, 1024, 768, {0, 0, 1, 1}},
        // 60000 x 65535 does not fit 32 bits.
        {60000, 60000, 65535, 1, {0, 29999, 60000, 1}},
        {60000, 60000, 1, 65535, {29999, 0, 1, 60000}},
    };
    for (const auto &r : rows) {
        SDL_Rect vp;
        sdl_get_viewport(r.scr_w, r.scr_h, r.surf_w, r.surf_h, &vp);
        EXPECT_TRUE(vp.x == r.want.x && vp.y == r.want.y && vp.w == r.want.w && vp.h == r.want.h)
            << r.scr_w << "x" << r.scr_h << " showing " << r.surf_w << "x" << r.surf_h << ": "
            << vp.x << "," << vp.y << " " << vp.w << "x" << vp.h;
    }
}

TEST_F(Sdl2Test, ClicksReachTheGuestInSurfacePixelsWithAndWithoutRenderer)
{
    add_handler(&tablet);
    start(1, 1024, 768);
    ASSERT_TRUE(zuvo_input_is_absolute(rec(0).dcl.con));
    auto abs = [](int v, int size) {
        return std::to_string(
            zuvo_input_scale_axis(v, 0, size, INPUT_EVENT_ABS_MIN, INPUT_EVENT_ABS_MAX));
    };
    // With the renderer SDL reports surface pixels: only clamped.
    button(1, true, 1500, 900);
    button(1, false, 1500, 900);
    poll();
    EXPECT_EQ(take_guest(), "btn left down; abs x " + abs(1023, 1024) + "; abs y " + abs(767, 768) +
                                "; btn left up; abs x " + abs(1023, 1024) + "; abs y " +
                                abs(767, 768));

    // Without one the window position maps through the letterbox (a
    // full-screen window keeps its own size).
    SDL_DestroyRenderer(rec(0).real_renderer);
    rec(0).real_renderer = nullptr;
    rec(0).texture = nullptr;
    gui_fullscreen = 1;
    SDL_SetWindowSize(rec(0).real_window, 1920, 1080);
    struct {
        int wx, wy, sx, sy;
    } rows[] = {
        {1679, 1079, 1023, 767}, {240, 0, 0, 0},
        {1000, 540, 540, 384},   {100, 50, 0, 35}, // left of the picture
        {1919, 1079, 1023, 767},
    };
    for (const auto &r : rows) {
        button(3, true, r.wx, r.wy);
        button(3, false, r.wx, r.wy);
        poll();
        EXPECT_EQ(take_guest(), "btn right down; abs x " + abs(r.sx, 1024) + "; abs y " +
                                    abs(r.sy, 768) + "; btn right up; abs x " + abs(r.sx, 1024) +
                                    "; abs y " + abs(r.sy, 768))
            << r.wx << "," << r.wy;
    }
}

TEST_F(Sdl2Test, AbsolutePointerGivesUpTheGrabOnTheBorderAndTakesItInside)
{
    add_handler(&keyboard);
    add_handler(&tablet);
    start(1, 640, 480);
    sdl_grab_end(&rec(0));
    struct {
        int x, y;
        int grab_after;
    } rows[] = {
        {100, 100, 1}, {0, 100, 0}, {100, 100, 1}, {639, 10, 0},  {320, 240, 1},
        {320, 479, 0}, {320, 0, 0}, {1, 1, 1},     {638, 478, 1}, {5, 479, 0},
    };
    for (const auto &r : rows) {
        motion(r.x, r.y);
        poll();
        EXPECT_EQ(gui_grab, r.grab_after) << r.x << "," << r.y;
    }
    // The caption says so while grabbed.
    motion(100, 100);
    poll();
    EXPECT_EQ(title(), "Ombrix - Press Ctrl-Alt-G to exit grab - Ctrl-Alt-F for fullscreen");
    // Not in full screen: there the border keeps the grab.
    gui_fullscreen = 1;
    motion(0, 0);
    poll();
    EXPECT_EQ(gui_grab, 1);
}

TEST_F(Sdl2Test, RelativeMotionFollowsTheGuestPointer)
{
    add_handler(&mouse);
    start(1, 640, 480);
    sdl_grab_start(&rec(0));
    ASSERT_EQ(gui_grab, 1);
    // Without the guest's pointer the event's own motion goes on.
    SDL_Event e = {};
    e.type = SDL_MOUSEMOTION;
    e.motion.windowID = win(0);
    e.motion.x = 50;
    e.motion.y = 60;
    e.motion.xrel = 3;
    e.motion.yrel = -2;
    push(e);
    poll();
    EXPECT_EQ(take_guest(), "rel x 3; rel y -2");
    // With it, the distance from where the guest's pointer is.
    sdl_mouse_warp(&rec(0).dcl, 100, 100, true);
    motion(130, 90);
    motion(130, 95);
    poll();
    EXPECT_EQ(take_guest(), "rel x 30; rel y -10; rel x 0; rel y 5");
    EXPECT_EQ(guest_x, 130);
    EXPECT_EQ(guest_y, 95);
    // Buttons go as changes of the held mask, once each.
    button(1, true, 130, 95);
    button(1, false, 130, 95);
    poll();
    EXPECT_EQ(take_guest(), "btn left down; rel x 0; rel y 0; btn left up; rel x 0; rel y 0");
}

TEST_F(Sdl2Test, GuestPointerPositionsRoundToTheNearestWindowPixel)
{
    start(1, 1024, 768);
    gui_fullscreen = 1;
    SDL_SetWindowSize(rec(0).real_window, 1920, 1080);
    struct {
        int gx, gy, wx, wy;
    } rows[] = {
        {0, 0, 240, 0},          {1, 1, 242, 2},           {512, 384, 960, 540},
        {1023, 767, 1679, 1079}, {5000, 5000, 1919, 1079}, // clamped to the window
    };
    for (const auto &r : rows) {
        sdl_warp_guest_cursor(&rec(0), r.gx, r.gy);
        int x, y;
        SDL_GetMouseState(&x, &y);
        EXPECT_EQ(x, r.wx) << r.gx << "," << r.gy;
        EXPECT_EQ(y, r.wy) << r.gx << "," << r.gy;
    }
}

TEST_F(Sdl2Test, TheGuestPointerModeMovesTheGrab)
{
    add_handler(&keyboard);
    add_handler(&mouse);
    start(1);
    sdl_grab_start(&rec(0));
    ASSERT_EQ(gui_grab, 1);
    // A tablet made current: absolute from now on; the pointer is inside
    // the window, so the grab stays.
    SDL_WarpMouseInWindow(rec(0).real_window, 100, 100);
    add_handler(&tablet);
    EXPECT_EQ(absolute_enabled, 1);
    EXPECT_EQ(gui_grab, 1);
    // Back to the relative mouse: the grab ends (not in full screen).
    zuvo_input_handler_deactivate(handlers.back());
    EXPECT_EQ(absolute_enabled, 0);
    EXPECT_EQ(gui_grab, 0);
    // Absolute again with the pointer inside: the grab is taken.
    zuvo_input_handler_activate(handlers.back());
    EXPECT_EQ(absolute_enabled, 1);
    EXPECT_EQ(gui_grab, 1);
}

// ---- Wheel ----

TEST_F(Sdl2Test, WheelAmountsBecomeClicksOfOneButton)
{
    add_handler(&mouse);
    start(1);
    struct {
        int x, y;
        const char *btn;
    } rows[] = {
        {0, 0, nullptr},        {0, 3, "wheel-up"},   {5, -1, "wheel-down"},
        {-1, 0, "wheel-right"}, {2, 0, "wheel-left"},
    };
    for (const auto &r : rows) {
        wheel(r.x, r.y);
        poll();
        std::string want = r.btn ? std::string("btn ") + r.btn + " down; btn " + r.btn + " up" : "";
        EXPECT_EQ(take_guest(), want) << r.x << "," << r.y;
    }
    // The overlay's pointer takes the wheel.
    overlay.claims_mouse = true;
    wheel(0, 1);
    poll();
    EXPECT_EQ(take_guest(), "");
}

// ---- Keys, the overlay and the hot keys ----

TEST_F(Sdl2Test, PressesTheOverlayTookKeepTheirReleasesFromTheGuest)
{
    add_handler(&keyboard);
    start(1);
    // Pressed before the overlay took the keyboard: its release still comes.
    key(SC_A, true);
    poll();
    EXPECT_EQ(take_guest(), "key 30 down");
    overlay.claims_keyboard = true;
    key(SC_X, true);
    poll();
    overlay.claims_keyboard = false;
    key(SC_X, false);
    key(SC_A, false);
    poll();
    EXPECT_EQ(take_guest(), "key 30 up");

    // Focus loss forgets the suppressed press: its release then goes on to
    // the keyboard state, which drops a release the guest never saw.
    overlay.claims_keyboard = true;
    key(SC_X, true);
    poll();
    EXPECT_TRUE(sdl2_ui_suppressed_keys[SC_X]);
    overlay.claims_keyboard = false;
    window_event(SDL_WINDOWEVENT_FOCUS_LOST);
    poll();
    EXPECT_FALSE(sdl2_ui_suppressed_keys[SC_X]);
    key(SC_X, false);
    poll();
    EXPECT_EQ(take_guest(), "");

    // A key the guest holds while the overlay takes the keyboard: after focus
    // loss its release reaches the guest.
    key(SC_A, true);
    poll();
    overlay.claims_keyboard = true;
    window_event(SDL_WINDOWEVENT_FOCUS_LOST);
    overlay.claims_keyboard = false;
    key(SC_A, false);
    poll();
    EXPECT_EQ(take_guest(), "key 30 down; key 30 up");

    // Buttons the same way.
    add_handler(&mouse);
    gui_grab = 1;
    overlay.claims_mouse = true;
    button(1, true, 10, 10);
    poll();
    overlay.claims_mouse = false;
    button(1, false, 10, 10);
    poll();
    EXPECT_EQ(take_guest(), "");
    EXPECT_EQ(sdl2_ui_suppressed_mouse_buttons, 0u);
}

TEST_F(Sdl2Test, GrabAndFullScreenHotKeysPassTheOverlaysKeyboard)
{
    add_handler(&keyboard);
    start(1);
    EXPECT_EQ(title(), "Ombrix - Ctrl-Alt-F for fullscreen");
    overlay.claims_keyboard = true;
    overlay.active = true;

    key(SC_G, true, CTRL_ALT);
    poll();
    EXPECT_EQ(gui_grab, 1);
    EXPECT_EQ(title(), "Ombrix - Press Ctrl-Alt-G to exit grab - Ctrl-Alt-F for fullscreen");
    EXPECT_TRUE(rec(0).gui_keysym);
    key(SC_G, false, CTRL_ALT);
    key(SC_G, true, CTRL_ALT);
    poll();
    EXPECT_EQ(gui_grab, 0);
    EXPECT_EQ(title(), "Ombrix - Ctrl-Alt-F for fullscreen");

    key(SC_F, true, CTRL_ALT);
    poll();
    EXPECT_EQ(gui_fullscreen, 1);
    EXPECT_EQ(gui_grab, 1);
    EXPECT_TRUE(SDL_GetWindowFlags(rec(0).real_window) & SDL_WINDOW_FULLSCREEN_DESKTOP);
    EXPECT_EQ(title(), "Ombrix - Press Ctrl-Alt-G to exit grab - Ctrl-Alt-F to exit fullscreen");
    // G does not end the grab in full screen.
    key(SC_G, true, CTRL_ALT);
    poll();
    EXPECT_EQ(gui_grab, 1);
    // Leaving gives the grab up (it was off on entry) and the window its size.
    key(SC_F, true, CTRL_ALT);
    poll();
    EXPECT_EQ(gui_fullscreen, 0);
    EXPECT_EQ(gui_grab, 0);
    int w, h;
    SDL_GetWindowSize(rec(0).real_window, &w, &h);
    EXPECT_EQ(w, 640);
    EXPECT_EQ(h, 480);

    // Ctrl+Alt+X is no hot key: the overlay has it, and its release too.
    key(SC_X, true, CTRL_ALT);
    poll();
    key(SC_X, false, CTRL_ALT);
    poll();
    EXPECT_EQ(take_guest(), "");
    // The hot-key presses never reached the guest either.
    overlay.claims_keyboard = false;
    key(SC_G, true, CTRL_ALT);
    poll();
    EXPECT_EQ(take_guest(), "");
}

TEST_F(Sdl2Test, OtherModifierChoicesNameTheirKeysInTheCaption)
{
    struct {
        HotKeyMod mod;
        uint16_t held;
        const char *grabbed;
    } rows[] = {
        {HOT_KEY_MOD_LSHIFT_LCTRL_LALT, KMOD_LSHIFT | KMOD_LCTRL | KMOD_LALT,
         "Ombrix - Press Ctrl-Alt-Shift-G to exit grab - Ctrl-Alt-Shift-F for fullscreen"},
        {HOT_KEY_MOD_RCTRL, KMOD_RCTRL,
         "Ombrix - Press Right-Ctrl-G to exit grab - Right-Ctrl-F for fullscreen"},
    };
    for (const auto &r : rows) {
        opts.u.sdl.has_grab_mod = true;
        opts.u.sdl.grab_mod = r.mod;
        if (!sdl2_num_outputs) {
            start(1);
        } else {
            sdl_cleanup();
            sdl2_display_init(nullptr, &opts);
        }
        // Ctrl+Alt alone is no hot key now.
        key(SC_G, true, CTRL_ALT);
        poll();
        EXPECT_EQ(gui_grab, 0);
        key(SC_G, true, r.held);
        poll();
        EXPECT_EQ(title(), r.grabbed);
        sdl_grab_end(&rec(0));
    }
}

// Each choice of hot-key modifiers wants its own keys, every one of them,
// and the other hand's keys are not they.
TEST_F(Sdl2Test, EachModifierChoiceWantsEveryOneOfItsOwnKeys)
{
    struct {
        bool alt, ctrl;
        uint16_t held;
        bool hot;
    } rows[] = {
        {false, false, KMOD_LCTRL | KMOD_LALT, true},
        {false, false, KMOD_LCTRL, false},
        {false, false, KMOD_LALT, false},
        {false, false, KMOD_RCTRL | KMOD_RALT, false},
        {false, false, KMOD_LCTRL | KMOD_RALT, false},
        {false, false, KMOD_RCTRL, false},
        {true, false, KMOD_LSHIFT | KMOD_LCTRL | KMOD_LALT, true},
        {true, false, KMOD_LCTRL | KMOD_LALT, false},
        {true, false, KMOD_LSHIFT | KMOD_LALT, false},
        {true, false, KMOD_LSHIFT | KMOD_LCTRL, false},
        {true, false, KMOD_RSHIFT | KMOD_LCTRL | KMOD_LALT, false},
        {true, false, KMOD_RSHIFT | KMOD_RCTRL | KMOD_RALT, false},
        {false, true, KMOD_RCTRL, true},
        {false, true, KMOD_LCTRL, false},
        {false, true, KMOD_LCTRL | KMOD_LALT, false},
        {false, true, KMOD_RALT | KMOD_RSHIFT, false},
    };
    for (const auto &r : rows) {
        alt_grab = r.alt;
        ctrl_grab = r.ctrl;
        EXPECT_EQ(hotkey_modifiers_held(r.held), r.hot)
            << "alt_grab " << r.alt << " ctrl_grab " << r.ctrl << " mod 0x" << std::hex << r.held;
        // SDL's own state, as the focus gain reads it, is judged alike.
        SDL_SetModState((SDL_Keymod)r.held);
        EXPECT_EQ(get_mod_state(), r.hot) << "mod 0x" << std::hex << r.held;
    }
}

// The display adapter as the caption reads it: its two diagnostic switches.
struct AdapterStandIn {
    Object parent_obj;
    bool debug;
    bool debug_detail;
};
const TypeInfo adapter_stand_in = {
    .name = "caption-test-adapter",
    .parent = TYPE_OBJECT,
    .instance_size = sizeof(AdapterStandIn),
    .class_init =
        [](ObjectClass *oc, const void *) {
            object_class_property_add_bool_ptr(oc, "debug", offsetof(AdapterStandIn, debug),
                                               OBJ_PROP_FLAG_READWRITE);
            object_class_property_add_bool_ptr(oc, "debug-detail",
                                               offsetof(AdapterStandIn, debug_detail),
                                               OBJ_PROP_FLAG_READWRITE);
        },
};

TEST_F(Sdl2Test, TheCaptionOffersTheDiagnosticCaptureWhileTheAdapterHasItsSwitchOn)
{
    type_register_static(&adapter_stand_in);
    start(1);
    EXPECT_EQ(title(), "Ombrix - Ctrl-Alt-F for fullscreen");
    static AdapterStandIn *a;
    a = reinterpret_cast<AdapterStandIn *>(object_new("caption-test-adapter"));
    object_property_add_child(object_get_root(), "adapter", OBJECT(a));
    // The caption reads the adapter the capture drives.
    sdl_log_capture_set_adapter_lookup([] { return OBJECT(a); });
    struct {
        bool debug, detail, full_capture;
        const char *want;
    } rows[] = {
        {false, true, false, "Ombrix - Ctrl-Alt-F for fullscreen"},
        {true, false, false,
         "Ombrix - Ctrl-Alt-F for fullscreen - Ctrl-Alt-L to start diagnostic logging (simple "
         "mode)"},
        {true, true, false,
         "Ombrix - Ctrl-Alt-F for fullscreen - Ctrl-Alt-L to start diagnostic logging (full "
         "mode)"},
        {true, true, true,
         "Ombrix - Ctrl-Alt-F for fullscreen - Diagnostic logging (full; hotkey locked; "
         "auto-stops at 2s)"},
    };
    for (const auto &r : rows) {
        a->debug = r.debug;
        a->debug_detail = r.detail;
        sdl2_capture_set_double(r.full_capture ? &capture_double : nullptr);
        sdl_update_caption(&rec(0));
        EXPECT_EQ(title(), r.want);
    }
    // A long guest name is cut at the title's length.
    sdl2_capture_set_double(nullptr);
    std::string name(2000, 'n');
    zuvo_name = name.c_str();
    sdl_update_caption(&rec(0));
    zuvo_name = nullptr;
    EXPECT_EQ(title().size(), 1023u);
    EXPECT_EQ(title().rfind("Ombrix (nnn", 0), 0u);
}

TEST_F(Sdl2Test, ConsoleHotKeysNeedTheConsole)
{
    add_handler(&keyboard);
    start(3);
    gui_grab = 1;
    key(SC_5, true, CTRL_ALT);
    key(SC_5, false, CTRL_ALT);
    poll();
    // No console 4: the grab ends and the key reaches the guest.
    EXPECT_EQ(gui_grab, 0);
    EXPECT_EQ(take_guest(),
              "key " + std::to_string(KEY_5) + " down; key " + std::to_string(KEY_5) + " up");
    // Console 1 exists: its window hides, the keys held are let go.
    key(SC_LCTRL, true, KMOD_LCTRL);
    poll();
    take_guest();
    EXPECT_FALSE(SDL_GetWindowFlags(rec(1).real_window) & SDL_WINDOW_HIDDEN);
    key(SC_2, true, CTRL_ALT);
    poll();
    EXPECT_EQ(rec(1).hidden, 1);
    EXPECT_TRUE(SDL_GetWindowFlags(rec(1).real_window) & SDL_WINDOW_HIDDEN);
    EXPECT_EQ(take_guest(), "key " + std::to_string(KEY_LEFTCTRL) + " up");
}

TEST_F(Sdl2Test, ConsoleHotKeyTogglesAWindowWithSixConsoles)
{
    add_handler(&keyboard);
    start(6);
    key(SC_5, true, CTRL_ALT);
    poll();
    EXPECT_EQ(rec(4).hidden, 1);
    EXPECT_TRUE(SDL_GetWindowFlags(rec(4).real_window) & SDL_WINDOW_HIDDEN);
    key(SC_5, false, CTRL_ALT);
    key(SC_5, true, CTRL_ALT);
    poll();
    EXPECT_EQ(rec(4).hidden, 0);
    EXPECT_FALSE(SDL_GetWindowFlags(rec(4).real_window) & SDL_WINDOW_HIDDEN);
    EXPECT_EQ(take_guest(), ""); // the key itself never reached the guest
}

TEST_F(Sdl2Test, HotKeysRestAfterFocusGainWithTheModifierHeldUntilAKeyIsReleased)
{
    add_handler(&keyboard);
    start(1);
    SDL_SetModState(SDL_Keymod(CTRL_ALT));
    window_event(SDL_WINDOWEVENT_FOCUS_GAINED);
    poll();
    EXPECT_EQ(rec(0).ignore_hotkeys, 1);
    key(SC_G, true, CTRL_ALT);
    poll();
    EXPECT_EQ(gui_grab, 0);
    EXPECT_EQ(take_guest(), "key 34 down"); // G went to the guest
    key(SC_G, false, CTRL_ALT);
    key(SC_G, true, CTRL_ALT);
    poll();
    EXPECT_EQ(gui_grab, 1);
    EXPECT_EQ(take_guest(), "key 34 up");
    // A focus gain without the modifier leaves them on.
    SDL_SetModState(KMOD_NONE);
    window_event(SDL_WINDOWEVENT_FOCUS_GAINED);
    poll();
    EXPECT_EQ(rec(0).ignore_hotkeys, 0);
}

// One pump may read a whole chord, or a key and the modifiers after it:
// the window handles them all once SDL's state is that after the last.  A
// key is a hot key by the modifiers its own event carries, past the
// overlay's keyboard too.
TEST_F(Sdl2Test, AHotKeyIsToldByTheModifiersOfItsOwnEvent)
{
    add_handler(&keyboard);
    start(1);
    struct Key {
        int sc;
        bool down;
        uint16_t mod;
    };
    const std::vector<Key> chord = {{SC_LCTRL, true, KMOD_LCTRL}, {SC_LALT, true, CTRL_ALT},
                                    {SC_G, true, CTRL_ALT},       {SC_LCTRL, false, KMOD_LALT},
                                    {SC_LALT, false, KMOD_NONE},  {SC_G, false, KMOD_NONE}};
    const std::vector<Key> g_first = {
        {SC_G, true, KMOD_NONE}, {SC_LCTRL, true, KMOD_LCTRL}, {SC_LALT, true, CTRL_ALT}};
    struct {
        const char *name;
        bool overlay_keyboard;
        const std::vector<Key> &keys;
        int grab;
        std::string guest;
    } rows[] = {
        {"a chord", false, chord, 1, "key 29 down; key 56 down; key 29 up; key 56 up"},
        {"a chord past the overlay", true, chord, 1, ""},
        {"G before its modifiers", false, g_first, 0, "key 34 down; key 29 down; key 56 down"},
        {"G before its modifiers, the overlay's", true, g_first, 0, ""},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        overlay.claims_keyboard = r.overlay_keyboard;
        for (const Key &k : r.keys) {
            key(k.sc, k.down, k.mod);
        }
        poll();
        EXPECT_EQ(gui_grab, r.grab);
        EXPECT_EQ(take_guest(), r.guest);
        // Every key up again, the grab given up.
        for (int sc : {SC_G, SC_LCTRL, SC_LALT}) {
            key(sc, false, KMOD_NONE);
        }
        poll();
        take_guest();
        sdl_grab_end(&rec(0));
    }
}

TEST_F(Sdl2Test, KeysBeyondTheUsageTableAreDroppedWithATrace)
{
    add_handler(&keyboard);
    start(1);
    TraceCapture trace("sdl2_process_key*");
    for (int sc : {257, 262, 286}) {
        key(sc, true);
        key(sc, false);
    }
    key(251, true); // the last row of the table
    key(SC_A, true);
    key(SC_A, false);
    poll();
    EXPECT_EQ(take_guest(), "key 30 down; key 30 up");
    std::string t = trace.text();
    EXPECT_NE(t.find("SDL scancode 257 (down) has no Linux key code: dropped"), std::string::npos)
        << t;
    EXPECT_NE(t.find("SDL scancode 262 (up) has no Linux key code: dropped"), std::string::npos);
    EXPECT_NE(t.find("translated SDL scancode 4 to Linux scancode 30 (down)"), std::string::npos);
    EXPECT_NE(t.find("translated SDL scancode 251 to Linux scancode"), std::string::npos);
}

// ---- Window events ----

TEST_F(Sdl2Test, WindowEventsKeepTheSizeAndTheRefreshRate)
{
    start(2);
    SDL_SetWindowSize(rec(0).real_window, 900, 700);
    window_event(SDL_WINDOWEVENT_SIZE_CHANGED, 0, 900, 700);
    window_event(SDL_WINDOWEVENT_MINIMIZED);
    poll();
    int w, h;
    SDL_GetWindowSize(rec(0).real_window, &w, &h);
    EXPECT_EQ(w, 640);
    EXPECT_EQ(h, 480);
    EXPECT_EQ(rec(0).dcl.update_interval, 500u);
    window_event(SDL_WINDOWEVENT_RESTORED);
    poll();
    EXPECT_EQ(rec(0).dcl.update_interval, 30u);
    EXPECT_TRUE(rec(0).present_dirty);

    // Idle polls: 30 ms after the seventh; input: 10 ms at once.
    key(SC_A, true);
    poll();
    EXPECT_EQ(rec(0).dcl.update_interval, 10u);
    for (int i = 1; i <= 7; i++) {
        poll();
        EXPECT_EQ(rec(0).dcl.update_interval, i < 7 ? 10u : 30u) << i;
    }

    // A window of another console, events of no console: ignored.
    window_event(SDL_WINDOWEVENT_MINIMIZED, 1);
    SDL_Event e = {};
    e.type = SDL_WINDOWEVENT;
    e.window.windowID = 4242;
    e.window.event = SDL_WINDOWEVENT_CLOSE;
    push(e);
    poll();
    EXPECT_EQ(rec(1).dcl.update_interval, 500u);
    EXPECT_EQ(rec(0).dcl.update_interval, 30u);
}

TEST_F(Sdl2Test, ClosingTheWindowFollowsTheWindowCloseOption)
{
    start(1);
    opts.has_window_close = true;
    opts.window_close = false;
    window_event(SDL_WINDOWEVENT_CLOSE);
    SDL_Event q = {};
    q.type = SDL_QUIT;
    push(q);
    poll();
    EXPECT_FALSE(zuvo_shutdown_requested_get());
    opts.window_close = true;
    window_event(SDL_WINDOWEVENT_CLOSE);
    poll();
    EXPECT_EQ(zuvo_shutdown_requested_get(), SHUTDOWN_CAUSE_HOST_UI);
    EXPECT_EQ(shutdown_action, SHUTDOWN_ACTION_POWEROFF);
}

// ---- The guest cursor ----

TEST_F(Sdl2Test, GuestCursorImagesAreHeldWhileShownAndHotSpotsClamped)
{
    start(1);
    ZUVOCursor *c = cursor_alloc(16, 8);
    c->hot_x = 40;
    c->hot_y = 9;
    testing::internal::CaptureStderr();
    sdl_mouse_define(&rec(0).dcl, c);
    std::string err = testing::internal::GetCapturedStderr();
    if (guest_sprite) {
        // A driver with cursors: the sprite wraps the cursor's own pixels.
        EXPECT_EQ(guest_sprite_surface->pixels, static_cast<void *>(c->data));
        EXPECT_EQ(guest_sprite_cursor, c);
        EXPECT_EQ(c->refcount, 2);
    } else {
        // The dummy driver has no cursors: the failure is reported and
        // nothing of the image is kept.
        char want[64];
        snprintf(want, sizeof(want), "Failed to make color cursor from %p\n",
                 static_cast<void *>(c));
        EXPECT_EQ(err, want);
        EXPECT_EQ(guest_sprite_surface, nullptr);
        EXPECT_EQ(guest_sprite_cursor, nullptr);
        EXPECT_EQ(c->refcount, 1);
    }
    // Hot spots beyond the image land on its last column or row.
    struct {
        int w, h, hot_x, hot_y, x, y;
    } rows[] = {
        {16, 8, 40, 9, 15, 7}, {16, 8, 15, 7, 15, 7}, {16, 8, 16, 8, 15, 7},
        {16, 8, 3, 2, 3, 2},   {16, 8, -4, -1, 0, 0}, {1, 1, 5, 5, 0, 0},
    };
    for (const auto &r : rows) {
        ZUVOCursor *k = cursor_alloc(uint16_t(r.w), uint16_t(r.h));
        k->hot_x = r.hot_x;
        k->hot_y = r.hot_y;
        int x = -1, y = -1;
        sdl2_cursor_hot_spot(k, &x, &y);
        EXPECT_EQ(x, r.x) << r.w << "x" << r.h << " " << r.hot_x << "," << r.hot_y;
        EXPECT_EQ(y, r.y) << r.w << "x" << r.h << " " << r.hot_x << "," << r.hot_y;
        cursor_unref(k);
    }
    cursor_unref(c);
    sdl_mouse_define(&rec(0).dcl, nullptr);
    EXPECT_EQ(guest_sprite, nullptr);
}

// ---- The renderer ----

TEST(Sdl2Format, TheTenFormatsOfTheTableAndNoOther)
{
    const pixman_format_code_t shown[] = {
        PIXMAN_a8r8g8b8, PIXMAN_x8r8g8b8, PIXMAN_a8b8g8r8, PIXMAN_x8b8g8r8, PIXMAN_r8g8b8a8,
        PIXMAN_r8g8b8x8, PIXMAN_b8g8r8a8, PIXMAN_b8g8r8x8, PIXMAN_r5g6b5,   PIXMAN_x1r5g5b5,
    };
    for (pixman_format_code_t f : shown) {
        EXPECT_TRUE(sdl2_2d_check_format(nullptr, f)) << std::hex << f;
    }
    for (pixman_format_code_t f : {PIXMAN_r8g8b8, PIXMAN_b8g8r8, PIXMAN_a1r5g5b5, PIXMAN_b5g6r5,
                                   PIXMAN_x2r10g10b10, PIXMAN_a8, PIXMAN_x4r4g4b4}) {
        EXPECT_FALSE(sdl2_2d_check_format(nullptr, f)) << std::hex << f;
    }
}

TEST_F(Sdl2Test, TheWindowShowsTheSurfaceInEveryFormat)
{
    struct {
        pixman_format_code_t format;
        int bpp;
        uint32_t mask; // the bits of 0x00RRGGBB the format keeps
    } rows[] = {
        {PIXMAN_a8r8g8b8, 4, 0xffffff}, {PIXMAN_x8r8g8b8, 4, 0xffffff},
        {PIXMAN_a8b8g8r8, 4, 0xffffff}, {PIXMAN_x8b8g8r8, 4, 0xffffff},
        {PIXMAN_r8g8b8a8, 4, 0xffffff}, {PIXMAN_r8g8b8x8, 4, 0xffffff},
        {PIXMAN_b8g8r8a8, 4, 0xffffff}, {PIXMAN_b8g8r8x8, 4, 0xffffff},
        {PIXMAN_r5g6b5, 2, 0xf8fcf8},   {PIXMAN_x1r5g5b5, 2, 0xf8f8f8},
    };
    start(1, 64, 48);
    sdl2_console &s = rec(0);
    for (const auto &r : rows) {
        // A stride wider than the row: the update must step by it.
        int w = 40 + r.bpp, h = 24, stride = ((w + 3) * r.bpp + 3) & ~3;
        fakes[0].memory.clear();
        DisplaySurface *surf = fake_graphic_show_pattern(&fakes[0], w, h, r.format, stride, true);
        ASSERT_EQ(s.surface, surf);
        ASSERT_NE(s.texture, nullptr) << std::hex << r.format;
        // Damage a rectangle in the middle after changing it.
        auto *data = static_cast<uint8_t *>(surface_data(surf));
        for (int y = 5; y < 9; y++) {
            memset(data + y * stride + 7 * r.bpp, 0xff, 6 * r.bpp);
        }
        sdl2_2d_update(&s.dcl, 7, 5, 6, 4);
        sdl2_2d_present(&s);
        std::vector<uint32_t> px(size_t(w) * h);
        ASSERT_EQ(SDL_RenderReadPixels(s.real_renderer, nullptr, SDL_PIXELFORMAT_ARGB8888,
                                       px.data(), w * 4),
                  0)
            << SDL_GetError();
        int bad = 0;
        for (int y = 0; y < h && bad < 3; y++) {
            for (int x = 0; x < w && bad < 3; x++) {
                bool white = y >= 5 && y < 9 && x >= 7 && x < 13;
                uint32_t want = (white ? 0xffffff : fake_pattern_pixel(x, y)) & r.mask;
                uint32_t got = px[size_t(y) * w + x] & r.mask;
                if (got != want) {
                    bad++;
                    ADD_FAILURE() << std::hex << "format " << r.format << " at " << std::dec << x
                                  << "," << y << std::hex << ": " << got << " != " << want;
                }
            }
        }
    }
}

TEST_F(Sdl2Test, BarsAroundALetterboxedPictureAreCleared)
{
    start(1, 64, 48);
    sdl2_console &s = rec(0);
    // Full screen on the dummy driver's 1024x768 desktop: the 4:3 picture
    // fills it, a square one then leaves bars where it was.
    gui_fullscreen = 1;
    SDL_SetWindowFullscreen(s.real_window, SDL_WINDOW_FULLSCREEN_DESKTOP);
    poll(); // the renderer learns the new size from the window's events
    fakes[0].memory.clear();
    DisplaySurface *wide = fake_graphic_show_pattern(&fakes[0], 64, 48, PIXMAN_x8r8g8b8, 256, true);
    memset(surface_data(wide), 0xff, 256 * 48);
    sdl2_2d_redraw(&s);
    fake_graphic_show_pattern(&fakes[0], 48, 48, PIXMAN_x8r8g8b8, 192, true);
    // SDL's letterbox, in surface pixels: the square in the middle.
    SDL_Rect vp;
    SDL_RenderGetViewport(s.real_renderer, &vp);
    EXPECT_TRUE(vp.x == 8 && vp.y == 0 && vp.w == 48 && vp.h == 48)
        << vp.x << "," << vp.y << " " << vp.w << "x" << vp.h;
    // A click on the right edge of the screen is on the picture's last column.
    add_handler(&tablet);
    button(1, true, 1023, 767);
    poll();
    EXPECT_EQ(take_guest(), "btn left down; abs x " +
                                std::to_string(zuvo_input_scale_axis(47, 0, 48, 0, 0x7fff)) +
                                "; abs y " +
                                std::to_string(zuvo_input_scale_axis(47, 0, 48, 0, 0x7fff)));
    SDL_RenderSetLogicalSize(s.real_renderer, 0, 0);
    SDL_RenderSetViewport(s.real_renderer, nullptr);
    int w, h;
    SDL_GetRendererOutputSize(s.real_renderer, &w, &h);
    ASSERT_EQ(w, 1024);
    ASSERT_EQ(h, 768);
    std::vector<uint32_t> px(size_t(w) * h);
    ASSERT_EQ(
        SDL_RenderReadPixels(s.real_renderer, nullptr, SDL_PIXELFORMAT_ARGB8888, px.data(), w * 4),
        0)
        << SDL_GetError();
    // The square sits in the middle 768 columns.
    for (int x : {0, 127, 896, 1023}) {
        EXPECT_EQ(px[size_t(384) * w + x] & 0xffffff, 0u) << x;
    }
    // The centre of its pixel (24, 24), where the linear filter mixes nothing in.
    EXPECT_EQ(px[size_t(392) * w + 520] & 0xffffff, fake_pattern_pixel(24, 24)) << std::hex;
}

TEST_F(Sdl2Test, AFormatTheWindowCannotShowLeavesTheConsoleDark)
{
    start(1, 64, 48);
    testing::internal::CaptureStderr();
    fakes[0].memory.clear();
    fake_graphic_show_pattern(&fakes[0], 32, 16, PIXMAN_r8g8b8, 32 * 3, true);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(rec(0).texture, nullptr);
    EXPECT_NE(err.find("warning: console 0: the window cannot show surface format 18020888"),
              std::string::npos)
        << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    // Updates and presents are skipped; the next good surface shows again.
    rec(0).present_dirty = false;
    sdl2_2d_update(&rec(0).dcl, 0, 0, 32, 16);
    EXPECT_FALSE(rec(0).present_dirty);
    fake_graphic_show_pattern(&fakes[0], 32, 16, PIXMAN_x8r8g8b8, 32 * 4, true);
    EXPECT_NE(rec(0).texture, nullptr);
}

TEST_F(Sdl2Test, PlaceholdersCloseWindowsOfConsolesOtherThanTheFirst)
{
    sdl2_capture_set_double(&capture_double);
    start(2);
    ASSERT_NE(rec(1).real_window, nullptr);
    capture_lines.clear();
    zuvo_console_set_surface(fakes[1].con, zuvo_create_placeholder_surface(320, 200, "off"));
    EXPECT_EQ(rec(1).real_window, nullptr);
    EXPECT_EQ(rec(1).texture, nullptr);
    ASSERT_GE(capture_lines.size(), 6u);
    EXPECT_EQ(capture_lines[0].rfind("OMBRIX-DIAG SDL_2D_SWITCH begin console=1 size=320x200 "
                                     "format=20020888 placeholder=2 window=",
                                     0),
              0u)
        << capture_lines[0];
    EXPECT_EQ(capture_lines[1].rfind("OMBRIX-DIAG SDL_TEXTURE_DESTROY begin console=1 texture=", 0),
              0u);
    EXPECT_EQ(capture_lines[2], "OMBRIX-DIAG SDL_TEXTURE_DESTROY end console=1");
    EXPECT_EQ(capture_lines[3], "OMBRIX-DIAG SDL_PLACEHOLDER_WINDOW_DESTROY begin console=1");
    EXPECT_EQ(capture_lines[4], "OMBRIX-DIAG SDL_PLACEHOLDER_WINDOW_DESTROY end console=1");
    EXPECT_EQ(capture_lines[5], "OMBRIX-DIAG SDL_2D_SWITCH end console=1 size=320x200");

    // A placeholder on console 0 is shown like any surface.
    zuvo_console_set_surface(fakes[0].con, zuvo_create_placeholder_surface(320, 200, "off"));
    EXPECT_NE(rec(0).real_window, nullptr);
    EXPECT_NE(rec(0).texture, nullptr);

    // A real surface makes console 1's window again, in its size.
    capture_lines.clear();
    fake_graphic_show_pattern(&fakes[1], 200, 100, PIXMAN_x8r8g8b8, 800, false);
    ASSERT_NE(rec(1).real_window, nullptr);
    EXPECT_NE(rec(1).texture, nullptr);
    int w, h;
    SDL_GetWindowSize(rec(1).real_window, &w, &h);
    EXPECT_EQ(w, 200);
    EXPECT_EQ(h, 100);
    std::vector<std::string> heads;
    for (const std::string &l : capture_lines) {
        heads.push_back(l.substr(0, l.find(" console=")));
    }
    const char *order[] = {
        "OMBRIX-DIAG SDL_2D_SWITCH begin",
        "OMBRIX-DIAG SDL_WINDOW_CREATE begin",
        "OMBRIX-DIAG SDL_WINDOW_CREATE end",
        "OMBRIX-DIAG SDL_LOGICAL_SIZE_RESET begin",
        "OMBRIX-DIAG SDL_LOGICAL_SIZE_RESET end",
        "OMBRIX-DIAG SDL_VIEWPORT_RESET begin",
        "OMBRIX-DIAG SDL_VIEWPORT_RESET end",
        "OMBRIX-DIAG SDL_LOGICAL_SIZE_APPLY begin",
        "OMBRIX-DIAG SDL_LOGICAL_SIZE_APPLY end",
        "OMBRIX-DIAG SDL_TEXTURE_CREATE begin",
        "OMBRIX-DIAG SDL_TEXTURE_CREATE end",
        "OMBRIX-DIAG SDL_REDRAW begin",
        "OMBRIX-DIAG SDL_REDRAW end",
        "OMBRIX-DIAG SDL_2D_SWITCH end",
    };
    ASSERT_EQ(heads.size(), G_N_ELEMENTS(order));
    for (size_t i = 0; i < heads.size(); i++) {
        EXPECT_EQ(heads[i], order[i]) << i;
    }
    EXPECT_EQ(capture_lines[8], "OMBRIX-DIAG SDL_LOGICAL_SIZE_APPLY end console=1 result=0");
    EXPECT_EQ(capture_lines[10].substr(capture_lines[10].size() - 11), " error=none");
}

TEST_F(Sdl2Test, PresentsFollowTheOverlayAndItsFrameDebt)
{
    start(1);
    sdl2_console &s = rec(0);
    presents_over(1); // the first poll sees the machine running
    s.present_dirty = false;
    s.ui_present_frames = 0;
    // A static picture without overlay: nothing.
    EXPECT_EQ(presents_over(5), 0);
    // Open: every tick.
    overlay.active = true;
    EXPECT_EQ(presents_over(4), 4);
    EXPECT_EQ(overlay.renders, 4);
    // Closed during its own frame: two more, then none.
    overlay.close_in_frame = true;
    EXPECT_EQ(presents_over(1), 1);
    EXPECT_FALSE(overlay.active);
    EXPECT_EQ(s.ui_present_frames, 2);
    EXPECT_EQ(presents_over(6), 2);

    // Closed by an input event it saw: that event's debt of three.
    overlay.active = true;
    overlay.claims_keyboard = true;
    presents_over(2);
    s.ui_present_frames = 0;
    overlay.close_on_event = true;
    key(SC_A, true);
    // The tick that polls the key presents (the overlay closed before it
    // drew), then the rest of the debt.
    EXPECT_EQ(presents_over(8), 3);
    EXPECT_EQ(s.ui_present_frames, 0);
}
} // namespace
