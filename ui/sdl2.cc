// The window front end: a window per console, created at the console's
// first surface, the event loop that offers every SDL event to the overlay
// first and turns the rest into guest input, the pointer grab and the host
// cursor, full screen, the captions and the hot keys.
#include "util/osdep.h"

#include "ui/sdl2.h"
#include "ui/sdl2-seams.h"
#include "ui/sdl2-log-capture.h"
#include "ui/input.h"
#include "ui/preferences.h"
#include "system/launcher.h"
#include "system/runstate.h"
#include "system/system.h"
#include "util/cutils.h"
#include "util/error-report.h"
#include "zom/object.h"

#include <SDL2/SDL_syswm.h>

// Turns SDL events into guest input, and guest surface and cursor changes into window state,
// around one array of console records that sdl2_display_init allocates and sdl_cleanup frees.
// sdl2_poll_events drains the queue; a handler finds the record by window id, drops what the
// overlay claims, and passes the rest to sdl2_process_key or sdl_send_mouse_event. Grab, full
// screen and guest cursor state is global, so all consoles share it, and changes to the first two
// also refresh the caption. Windows are not made directly by the start-up code: sdl2_window_create
// does nothing until the record has a surface.
sdl2_console *sdl2_console_records;
int sdl2_num_outputs;
int gui_grab;
int gui_fullscreen;
// Grab state from just before full screen was entered, so that leaving it ends only a grab that
// full screen itself brought.
int gui_saved_grab;
// Set from the grab_mod option at start; when both this and ctrl_grab are false, the hot key chord
// is left Ctrl with left Alt.
bool alt_grab;
bool ctrl_grab;
bool guest_cursor;
// Guest cursor position in surface pixels. While the guest shows a cursor in relative mode, it is
// the base from which the next movement is computed.
int guest_x, guest_y;
SDL_Cursor *guest_sprite;
SDL_Surface *guest_sprite_surface;
ZUVOCursor *guest_sprite_cursor;
// Follows the input mode of console 0 through sdl_mouse_mode_change; pointer_absolute combines it
// with the console's own mode.
int absolute_enabled;
// Button mask last sent to the guest. It is shared by all consoles, and only a difference from it
// produces button events.
uint32_t prev_state;
// Indexed by scancode: keys whose press the overlay swallowed, so that their release is swallowed
// too even if the overlay has closed in between.
bool sdl2_ui_suppressed_keys[512];
uint32_t sdl2_ui_suppressed_mouse_buttons;
Sdl2CaptureHotkey sdl2_capture_hotkey;

namespace
{
bool window_flag_focus(SDL_Window *window)
{
    return window && (SDL_GetWindowFlags(window) & SDL_WINDOW_INPUT_FOCUS);
}
} // namespace

// Called through a pointer so the focus test can be replaced; sdl_grab_start refuses to grab when
// it returns false.
bool (*sdl2_window_has_focus)(SDL_Window *window) = window_flag_focus;

namespace
{
SDL_Cursor *sdl_cursor_hidden;
SDL_Cursor *sdl_cursor_normal;
Notifier mouse_mode_notifier;

// Host button mask per InputButton (SDL button n is bit n - 1).
// left, middle, right, wheel up, wheel down, side, extra, wheel left,
// wheel right, touch.
const uint32_t bmap[INPUT_BUTTON__MAX] = {
    SDL_BUTTON(SDL_BUTTON_LEFT),
    SDL_BUTTON(SDL_BUTTON_MIDDLE),
    SDL_BUTTON(SDL_BUTTON_RIGHT),
    0,
    0,
    SDL_BUTTON(SDL_BUTTON_X1),
    SDL_BUTTON(SDL_BUTTON_X2),
    0,
    0,
    0,
};

// SDL scancodes of the hot keys and of the capture's modifier keys.
enum : int {
    // The digit row is numbered 1 to 9 and then 0, so SC_2 to SC_9 is an unbroken range and SC_0
    // comes after it. The range checks and the console arithmetic in handle_hotkey depend on this.
    SC_F = 9,
    SC_G = 10,
    SC_L = 15,
    SC_2 = 31,
    SC_9 = 38,
    SC_0 = 39,
    SC_LCTRL = 224,
    SC_LSHIFT = 225,
    SC_LALT = 226,
    SC_RCTRL = 228,
};

// Has to list the same keys as handle_hotkey: handle_keydown uses it to decide which chords get
// past an overlay that is capturing the keyboard, so a key missing here would stop working while
// the overlay is open.
bool is_hotkey(int sc)
{
    return sc == SC_F || sc == SC_G || sc == SC_L || (sc >= SC_2 && sc <= SC_9) || sc == SC_0;
}

bool option_on(bool has, bool value)
{
    return has && value;
}

bool pointer_absolute(sdl2_console *scon)
{
    return zuvo_input_is_absolute(scon->dcl.con) || absolute_enabled;
}

bool graphic(sdl2_console *scon)
{
    return scon->dcl.con && zuvo_console_is_graphic(scon->dcl.con);
}

bool surface_has_size(sdl2_console *scon)
{
    return scon->surface && surface_width(scon->surface) > 0 && surface_height(scon->surface) > 0;
}

// Sets a floor of 3 on the frame count of console 0, the console whose window carries the overlay;
// a larger count is left as it is.
void raise_frame_debt()
{
    if (sdl2_num_outputs > 0 && sdl2_console_records[0].ui_present_frames < 3) {
        sdl2_console_records[0].ui_present_frames = 3;
    }
}

void request_quit()
{
    DisplayOptions *o = sdl2_num_outputs ? sdl2_console_records[0].opts : nullptr;
    // Only an explicit window_close=off blocks the request; an option that was not given lets it
    // through.
    if (o && o->has_window_close && !o->window_close) {
        return;
    }
    shutdown_action = SHUTDOWN_ACTION_POWEROFF;
    zuvo_system_shutdown_request(SHUTDOWN_CAUSE_HOST_UI);
}

void set_guest_sprite()
{
    SDL_SetCursor(guest_sprite ? guest_sprite : sdl_cursor_normal);
}

// Frees in order of dependence: the cursor, then the surface, then the reference that keeps the
// surface's pixels alive. Each part is checked separately, so a sprite that sdl_mouse_define built
// only halfway can be released too.
void release_guest_sprite()
{
    if (guest_sprite) {
        SDL_FreeCursor(guest_sprite);
        guest_sprite = nullptr;
    }
    if (guest_sprite_surface) {
        SDL_FreeSurface(guest_sprite_surface);
        guest_sprite_surface = nullptr;
    }
    if (guest_sprite_cursor) {
        cursor_unref(guest_sprite_cursor);
        guest_sprite_cursor = nullptr;
    }
}

void toggle_full_screen(sdl2_console *scon)
{
    gui_fullscreen = !gui_fullscreen;
    if (gui_fullscreen) {
        SDL_SetWindowFullscreen(scon->real_window, SDL_WINDOW_FULLSCREEN_DESKTOP);
        // Saved before sdl_grab_start changes it. With no grab before, 0 is saved and leaving full
        // screen releases the grab; with one, 1 is saved and the grab survives.
        gui_saved_grab = gui_grab;
        sdl_grab_start(scon);
    } else {
        if (!gui_saved_grab) {
            sdl_grab_end(scon);
        }
        SDL_SetWindowFullscreen(scon->real_window, 0);
        // sdl2_window_resize returns early while gui_fullscreen is set, so this works only because
        // the flag was flipped at the top.
        sdl2_window_resize(scon);
    }
    sdl_update_caption(scon);
    sdl2_2d_redraw(scon);
}

// The hot key of KEY; false when the key is no hot key here and goes on
// to the guest.
bool handle_hotkey(sdl2_console *scon, int sc)
{
    switch (sc) {
    case SC_F:
        toggle_full_screen(scon);
        return true;
    case SC_G:
        if (!gui_grab) {
            sdl_grab_start(scon);
        } else if (!gui_fullscreen) {
            // In full screen an existing grab is kept, yet the key still counts as handled and
            // does not reach the guest.
            sdl_grab_end(scon);
        }
        return true;
    case SC_L:
        // A running full capture cannot be stopped by this key. The latch is set only if the
        // toggle really started a full capture, and it blocks another start until it is cleared.
        if (!sdl2_capture_hotkey.latched && !ombrix_sdl_full_capture_enabled()) {
            sdl_toggle_log_capture(scon);
            if (ombrix_sdl_full_capture_enabled()) {
                sdl2_capture_hotkey.latched = true;
            }
        }
        return true;
    case SC_0:
        sdl2_window_resize(scon);
        if (scon->surface) {
            sdl2_2d_switch(&scon->dcl, scon->surface);
        }
        return true;
    default:
        break;
    }
    if (sc >= SC_2 && sc <= SC_9) {
        if (gui_grab) {
            sdl_grab_end(scon);
        }
        // Key 2 gives n = 1 and key 9 gives n = 8, so console 0 has no key. With two consoles, key
        // 3 gives n = 2, which is out of range, and the key goes on to the guest.
        int n = sc - SC_2 + 1;
        if (n >= sdl2_num_outputs) {
            return false;
        }
        sdl2_console *other = &sdl2_console_records[n];
        // The flag flips even when the console has no window yet; sdl2_window_create reads it
        // later to decide whether the window starts hidden.
        other->hidden = !other->hidden;
        if (other->real_window) {
            if (other->hidden) {
                SDL_HideWindow(other->real_window);
            } else {
                SDL_ShowWindow(other->real_window);
            }
        }
        // The chord's modifiers were pressed before the digit and may already be down in the
        // guest. Showing or hiding a window can move the focus, and their release might then never
        // arrive here.
        sdl2_release_modifiers(scon);
        return true;
    }
    return false;
}

// Runs at the top of both key handlers, before the overlay check can return, so the flags follow
// the physical keys even when the guest never sees them.
void note_capture_key(int sc, bool down)
{
    Sdl2CaptureHotkey &h = sdl2_capture_hotkey;
    switch (sc) {
    case SC_LCTRL:
        h.lctrl = down;
        break;
    case SC_LSHIFT:
        h.lshift = down;
        break;
    case SC_LALT:
        h.lalt = down;
        break;
    case SC_RCTRL:
        h.rctrl = down;
        break;
    case SC_L:
        h.l = down;
        break;
    default:
        break;
    }
}

// A key is a hot key by the modifiers its own event carries, which SDL
// records as it turns each host key event into its own.  SDL_GetModState
// is the state after the whole batch of host events the last pump read:
// when the main loop reads a typed chord at once (a tool types one in a
// few milliseconds; a loaded host pumps late), its modifiers are already
// released there by the time the chord's key is handled.
void handle_keydown(const SDL_Event *ev)
{
    int sc = ev->key.keysym.scancode;
    bool repeat = ev->key.repeat;
    bool mods = hotkey_modifiers_held(ev->key.keysym.mod);
    note_capture_key(sc, true);
    // While the overlay captures the keyboard, only the first press of a hot key chord passes. A
    // plain F sets sdl2_ui_suppressed_keys[9] and stops here, and its release is then dropped by
    // handle_keyup.
    if (ombrix_ui_wants_capture_keyboard() && !(!repeat && mods && is_hotkey(sc))) {
        if (sc >= 0 && sc < 512) {
            sdl2_ui_suppressed_keys[sc] = true;
        }
        return;
    }
    sdl2_console *scon = get_scon_from_window(ev->key.windowID);
    if (!scon) {
        return;
    }
    // Cleared on each press and set again only for a hot key, because SDL may send a text event
    // after the press and handle_textinput drops that text while the flag is set.
    scon->gui_keysym = false;
    // ignore_hotkeys is set when the window gains focus with the chord's modifiers already held,
    // and it stays set until a key is released, so a chord begun elsewhere does not trigger
    // anything here.
    if (!scon->ignore_hotkeys && mods && !repeat && handle_hotkey(scon, sc)) {
        scon->gui_keysym = true;
        return;
    }
    sdl2_process_key(scon, &ev->key);
}

void handle_keyup(const SDL_Event *ev)
{
    int sc = ev->key.keysym.scancode;
    note_capture_key(sc, false);
    sdl2_console *scon = get_scon_from_window(ev->key.windowID);
    // Checked before the null console return, so the mark is cleared even if the window is gone.
    // The overlay's present state is not asked: what happened to the press decides what happens to
    // the release.
    if (sc >= 0 && sc < 512 && sdl2_ui_suppressed_keys[sc]) {
        sdl2_ui_suppressed_keys[sc] = false;
        if (scon) {
            scon->ignore_hotkeys = 0;
        }
        sdl_log_capture_hotkey_maybe_unlatch();
        return;
    }
    if (!scon) {
        return;
    }
    scon->ignore_hotkeys = 0;
    sdl2_process_key(scon, &ev->key);
    sdl_log_capture_hotkey_maybe_unlatch();
}

// Text is delivered to text consoles only, and not when the last press was a hot key.
void handle_textinput(const SDL_Event *ev)
{
    if (ombrix_ui_wants_capture_keyboard()) {
        return;
    }
    sdl2_console *scon = get_scon_from_window(ev->text.windowID);
    if (scon && scon->dcl.con && ZUVO_IS_TEXT_CONSOLE(scon->dcl.con) && !scon->gui_keysym) {
        zuvo_text_console_put_string(reinterpret_cast<ZuvoTextConsole *>(scon->dcl.con),
                                     ev->text.text, int(strlen(ev->text.text)));
    }
}

void handle_mousemotion(const SDL_Event *ev)
{
    if (ombrix_ui_wants_capture_mouse()) {
        return;
    }
    sdl2_console *scon = get_scon_from_window(ev->motion.windowID);
    if (!scon || !graphic(scon) || !surface_has_size(scon)) {
        return;
    }
    int surf_w = surface_width(scon->surface);
    int surf_h = surface_height(scon->surface);
    int max_x = surf_w, max_y = surf_h;
    int win_w = 0, win_h = 0;
    SDL_GetWindowSize(scon->real_window, &win_w, &win_h);
    // Without a renderer the event position is in window pixels, so the window size sets the
    // bounds. With one, positions are read in surface pixels here, as in sdl2_window_to_surface.
    if (!scon->real_renderer) {
        max_x = win_w;
        max_y = win_h;
    }
    // With an absolute pointer the grab follows the position: the outermost pixel releases it and
    // the inside takes it. At a width of 800, x = 0 or x = 799 releases, while x = 1 to 798 can
    // grab if y is inside too. Full screen never releases at the border.
    if (pointer_absolute(scon)) {
        int x = ev->motion.x, y = ev->motion.y;
        if (gui_grab && !gui_fullscreen && (x <= 0 || y <= 0 || x >= max_x - 1 || y >= max_y - 1)) {
            sdl_grab_end(scon);
        }
        if (!gui_grab && x > 0 && y > 0 && x < max_x - 1 && y < max_y - 1) {
            sdl_grab_start(scon);
        }
    }
    int x, y;
    sdl2_window_to_surface(scon, ev->motion.x, ev->motion.y, &x, &y);
    int dx = ev->motion.xrel, dy = ev->motion.yrel;
    // Scales window movement to surface movement. A surface 640 wide shown 1280 wide turns a dx of
    // 10 into 5. In relative mode the deltas are passed on unscaled. The viewport is at least 1 by
    // 1, so the divisions are defined, and the products are formed in 64 bits.
    if (!scon->real_renderer && !SDL_GetRelativeMouseMode()) {
        SDL_Rect vp;
        sdl_get_viewport(win_w, win_h, surf_w, surf_h, &vp);
        dx = int(int64_t(dx) * surf_w / vp.w);
        dy = int(int64_t(dy) * surf_h / vp.h);
    }
    // Without a grab and without an absolute pointer, movement over the window belongs to the host
    // and is dropped.
    if (gui_grab || pointer_absolute(scon)) {
        sdl_send_mouse_event(scon, dx, dy, x, y, ev->motion.state);
    }
}

void handle_mousebutton(const SDL_Event *ev)
{
    uint32_t held = SDL_GetMouseState(nullptr, nullptr);
    sdl2_console *scon = get_scon_from_window(ev->button.windowID);
    if (!scon || !graphic(scon) || !surface_has_size(scon)) {
        return;
    }
    int x, y;
    sdl2_window_to_surface(scon, ev->button.x, ev->button.y, &x, &y);
    if (gui_grab || zuvo_input_is_absolute(scon->dcl.con)) {
        uint32_t mask = SDL_BUTTON(ev->button.button);
        // held is SDL's state after everything already pumped, which may be ahead of this event,
        // so the event's own button is forced in or out. For a quick left click read in one batch,
        // held is 0 both times, and the guest still gets mask 1 and then 0.
        uint32_t state = ev->type == SDL_MOUSEBUTTONDOWN ? held | mask : held & ~mask;
        sdl_send_mouse_event(scon, 0, 0, x, y, state);
    } else if (ev->type == SDL_MOUSEBUTTONUP && ev->button.button == SDL_BUTTON_LEFT) {
        // The left click that takes the grab is not sent to the guest. Acting on the release
        // rather than the press means no button is left half reported.
        sdl_grab_start(scon);
    }
}

// Pairs presses with releases: a press the overlay swallowed marks its button, and the matching
// release is swallowed even if the overlay has stopped capturing by then.
void handle_button_event(const SDL_Event *ev)
{
    // Button n maps to bit n - 1. Numbers outside 1 to 32 give 0, which avoids an invalid shift
    // and never matches a suppressed button.
    uint32_t bit =
        ev->button.button >= 1 && ev->button.button <= 32 ? 1u << (ev->button.button - 1) : 0;
    if (ev->type == SDL_MOUSEBUTTONDOWN) {
        if (ombrix_ui_wants_capture_mouse()) {
            sdl2_ui_suppressed_mouse_buttons |= bit;
            return;
        }
    } else if (sdl2_ui_suppressed_mouse_buttons & bit) {
        sdl2_ui_suppressed_mouse_buttons &= ~bit;
        return;
    }
    handle_mousebutton(ev);
}

void handle_mousewheel(const SDL_Event *ev)
{
    if (ombrix_ui_wants_capture_mouse()) {
        return;
    }
    sdl2_console *scon = get_scon_from_window(ev->wheel.windowID);
    if (!scon || !graphic(scon)) {
        return;
    }
    InputButton btn;
    if (ev->wheel.y > 0) {
        btn = INPUT_BUTTON_WHEEL_UP;
    } else if (ev->wheel.y < 0) {
        btn = INPUT_BUTTON_WHEEL_DOWN;
    } else if (ev->wheel.x < 0) {
        btn = INPUT_BUTTON_WHEEL_RIGHT;
    } else if (ev->wheel.x > 0) {
        btn = INPUT_BUTTON_WHEEL_LEFT;
    } else {
        return;
    }
    // A wheel step is a button press and release, whatever the size of the scroll. Each half has
    // its own sync so that the two reach the guest as separate states and do not cancel out.
    zuvo_input_queue_btn(scon->dcl.con, btn, true);
    zuvo_input_event_sync();
    zuvo_input_queue_btn(scon->dcl.con, btn, false);
    zuvo_input_event_sync();
}

void handle_windowevent(const SDL_Event *ev)
{
    // Done before the console lookup so that it also happens for an unknown window. Releases that
    // occur while the window is unfocused may not arrive, and stale marks would swallow later
    // ones.
    if (ev->window.event == SDL_WINDOWEVENT_FOCUS_LOST) {
        sdl2_ui_suppressed_mouse_buttons = 0;
        memset(sdl2_ui_suppressed_keys, 0, sizeof(sdl2_ui_suppressed_keys));
    }
    sdl2_console *scon = get_scon_from_window(ev->window.windowID);
    if (!scon) {
        return;
    }
    switch (ev->window.event) {
    case SDL_WINDOWEVENT_SHOWN:
        scon->hidden = 0;
        scon->present_dirty = true;
        break;
    case SDL_WINDOWEVENT_HIDDEN:
        scon->hidden = 1;
        break;
    case SDL_WINDOWEVENT_EXPOSED:
        sdl2_2d_redraw(scon);
        break;
    case SDL_WINDOWEVENT_RESIZED:
    case SDL_WINDOWEVENT_SIZE_CHANGED:
        // Outside full screen the window is put back to the surface size. The size event caused by
        // that correction matches the surface, so it does not start another round.
        if (!gui_fullscreen && scon->surface &&
            (ev->window.data1 != surface_width(scon->surface) ||
             ev->window.data2 != surface_height(scon->surface))) {
            sdl2_window_resize(scon);
        }
        sdl2_2d_redraw(scon);
        break;
    case SDL_WINDOWEVENT_MINIMIZED:
        // A minimised window needs few updates, so the refresh interval rises to 500 until the
        // window is restored.
        zuvo_console_listener_set_refresh(&scon->dcl, 500);
        break;
    case SDL_WINDOWEVENT_RESTORED:
        scon->present_dirty = true;
        zuvo_console_listener_set_refresh(&scon->dcl, 30);
        break;
    case SDL_WINDOWEVENT_ENTER:
    case SDL_WINDOWEVENT_FOCUS_GAINED:
        scon->present_dirty = true;
        // The pointer may already be inside the window, in which case no motion event would come
        // to start the grab.
        if (!gui_grab && scon->dcl.con && pointer_absolute(scon)) {
            absolute_mouse_grab(scon);
        }
        // A window event carries no modifiers: SDL's state as the gain is
        // handled holds the keys held on entry (SDL reads them as it takes
        // the focus), but also those the same pump read after the gain.
        scon->ignore_hotkeys = get_mod_state();
        break;
    case SDL_WINDOWEVENT_LEAVE:
        scon->present_dirty = true;
        break;
    case SDL_WINDOWEVENT_FOCUS_LOST: {
        scon->present_dirty = true;
        // Key flags are reset because their releases may go to another window, but the latch is
        // not a key state and has to survive. The unlatch check comes after the reset so that it
        // sees the keys as up.
        bool latched = sdl2_capture_hotkey.latched;
        sdl2_capture_hotkey = {};
        sdl2_capture_hotkey.latched = latched;
        sdl_log_capture_hotkey_maybe_unlatch();
        if (gui_grab && !gui_fullscreen) {
            sdl_grab_end(scon);
        }
        break;
    }
    case SDL_WINDOWEVENT_CLOSE:
        // Closing a graphic console asks for shutdown. Other consoles are only hidden; the window
        // is kept, so their digit hot key can show it again.
        if (graphic(scon)) {
            request_quit();
        } else {
            SDL_HideWindow(scon->real_window);
            scon->hidden = 1;
        }
        break;
    default:
        break;
    }
}

void sdl_mouse_mode_change(Notifier *, void *)
{
    if (sdl2_num_outputs == 0) {
        return;
    }
    sdl2_console *scon = &sdl2_console_records[0];
    bool absolute = zuvo_input_is_absolute(scon->dcl.con);
    // Acts only on a real change of mode. Entering absolute mode turns SDL's relative mode off
    // first, since the guest now needs positions, and then grabs if the pointer is inside the
    // window.
    if (absolute && !absolute_enabled) {
        absolute_enabled = 1;
        SDL_SetRelativeMouseMode(SDL_FALSE);
        absolute_mouse_grab(scon);
    } else if (!absolute && absolute_enabled) {
        if (!gui_fullscreen) {
            sdl_grab_end(scon);
        }
        // Cleared after sdl_grab_end, because sdl_show_cursor reads it there: while it is still
        // set, a visible guest sprite stays in use as the cursor.
        absolute_enabled = 0;
    }
}

void sdl2_display_early_init_hook(DisplayOptions *o)
{
    sdl2_display_early_init(o);
}

ZuvoDisplay zuvo_display_sdl2 = {
    .type = DISPLAY_TYPE_SDL,
    .early_init = sdl2_display_early_init_hook,
    .init = sdl2_display_init,
    .cleanup = sdl_cleanup,
};

// Runs before main, so the display type is registered by the time main starts.
__attribute__((constructor)) void register_sdl1(void)
{
    zuvo_display_register(&zuvo_display_sdl2);
}
} // namespace

// One table serves all consoles; the callbacks defined here recover the console record from the
// listener with container_of, which requires dcl to be embedded in the record.
const DisplayChangeListenerOps dcl_2d_ops = {
    .dpy_name = "sdl2-2d",
    .dpy_refresh = sdl2_2d_refresh,
    .dpy_gfx_update = sdl2_2d_update,
    .dpy_gfx_switch = sdl2_2d_switch,
    .dpy_gfx_check_format = sdl2_2d_check_format,
    .dpy_mouse_set = sdl_mouse_warp,
    .dpy_cursor_define = sdl_mouse_define,
};

void sdl2_full_capture_line(const char *fmt, ...)
{
    // Tested first so that the text is not formatted when no full capture is running. The message
    // built below is handed over to ombrix_sdl_log_full_capture_message, which frees it.
    if (!ombrix_sdl_full_capture_enabled()) {
        return;
    }
    va_list ap;
    va_start(ap, fmt);
    char *msg = g_strdup_vprintf(fmt, ap);
    va_end(ap);
    ombrix_sdl_log_full_capture_message(msg);
}

// The masks test only the required keys, so extra modifiers or lock keys do not block a chord. In
// the default mode Ctrl-Alt-Shift counts as Ctrl-Alt, but right Ctrl with left Alt does not,
// because both keys must be the left ones.
bool hotkey_modifiers_held(uint16_t mod)
{
    if (alt_grab) {
        return (mod & (KMOD_LSHIFT | KMOD_LCTRL | KMOD_LALT)) ==
               (KMOD_LSHIFT | KMOD_LCTRL | KMOD_LALT);
    }
    if (ctrl_grab) {
        return (mod & KMOD_RCTRL) == KMOD_RCTRL;
    }
    return (mod & (KMOD_LCTRL | KMOD_LALT)) == (KMOD_LCTRL | KMOD_LALT);
}

bool get_mod_state(void)
{
    return hotkey_modifiers_held(SDL_GetModState());
}

// Returns null for a window that is not one of ours or has been destroyed, which can happen for
// events still in the queue, so callers have to check the result.
sdl2_console *get_scon_from_window(uint32_t window_id)
{
    for (int i = 0; i < sdl2_num_outputs; i++) {
        sdl2_console *scon = &sdl2_console_records[i];
        if (scon->real_window && SDL_GetWindowID(scon->real_window) == window_id) {
            return scon;
        }
    }
    return nullptr;
}

// ---- Windows ----

void sdl2_window_create(sdl2_console *scon)
{
    // Does nothing without a surface, which supplies the size, or when the window already exists,
    // so repeated calls are harmless.
    if (!scon->surface || scon->real_window) {
        return;
    }
    uint32_t flags = 0;
    if (gui_fullscreen) {
        flags |= SDL_WINDOW_FULLSCREEN_DESKTOP;
    }
    if (scon->hidden) {
        flags |= SDL_WINDOW_HIDDEN;
    }
    scon->real_window =
        SDL_CreateWindow("", SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED,
                         surface_width(scon->surface), surface_height(scon->surface), flags);
    if (!scon->real_window) {
        error_report("Could not create the window of console %d: %s", scon->idx, SDL_GetError());
        return;
    }
    // SDL reads this hint when a texture is created, so it has to be set before the first one; 1
    // asks for linear filtering.
    SDL_SetHint(SDL_HINT_RENDER_SCALE_QUALITY, "1");
    scon->real_renderer = SDL_CreateRenderer(scon->real_window, -1, 0);
    // The overlay lives in console 0 only and needs its renderer. If either fails the window is
    // kept; without a renderer, the pointer functions scale positions themselves.
    if (scon->idx == 0 && scon->real_renderer &&
        !ombrix_ui_init(scon->real_window, scon->real_renderer)) {
        error_report("Failed to initialize the Ombrix Dear ImGui frontend");
    }
    sdl_update_caption(scon);
}

void sdl2_window_destroy(sdl2_console *scon)
{
    if (!scon->real_window) {
        return;
    }
    if (scon->real_renderer) {
        // The overlay was started with this renderer, so it has to shut down before the renderer
        // is destroyed.
        if (scon->idx == 0) {
            ombrix_ui_shutdown();
        }
        // The renderer takes its textures with it.
        SDL_DestroyRenderer(scon->real_renderer);
        scon->real_renderer = nullptr;
        scon->texture = nullptr;
    }
    SDL_DestroyWindow(scon->real_window);
    scon->real_window = nullptr;
}

void sdl2_window_resize(sdl2_console *scon)
{
    if (!scon->real_window || !scon->surface || gui_fullscreen) {
        return;
    }
    int w = surface_width(scon->surface), h = surface_height(scon->surface);
    sdl2_full_capture_line("OMBRIX-DIAG SDL_WINDOW_RESIZE begin console=%d size=%dx%d", scon->idx,
                           w, h);
    SDL_SetWindowSize(scon->real_window, w, h);
    sdl2_full_capture_line("OMBRIX-DIAG SDL_WINDOW_RESIZE end console=%d size=%dx%d", scon->idx, w,
                           h);
}

void sdl_update_caption(sdl2_console *scon)
{
    const char *l_key = alt_grab ? "Ctrl-Alt-Shift-L" : ctrl_grab ? "Right-Ctrl-L" : "Ctrl-Alt-L";
    const char *f_key = alt_grab ? "Ctrl-Alt-Shift-F" : ctrl_grab ? "Right-Ctrl-F" : "Ctrl-Alt-F";

    bool debug = false, detail = false;
    Object *adapter = sdl_log_capture_find_adapter();
    if (adapter) {
        debug = object_property_get_bool(adapter, "debug", nullptr);
        // debug-detail is read only when debug is on, since it only chooses the wording of the
        // diagnostic hint.
        if (debug) {
            detail = object_property_get_bool(adapter, "debug-detail", nullptr);
        }
    }

    char status[32] = "", grab[96] = "", full[96] = "", diag[160] = "";
    if (!runstate_is_running()) {
        snprintf(status, sizeof(status), " [Stopped]");
    }
    if (gui_grab) {
        snprintf(grab, sizeof(grab), "%s",
                 alt_grab    ? " - Press Ctrl-Alt-Shift-G to exit grab"
                 : ctrl_grab ? " - Press Right-Ctrl-G to exit grab"
                             : " - Press Ctrl-Alt-G to exit grab");
    }
    snprintf(full, sizeof(full),
             gui_fullscreen ? " - %s to exit fullscreen" : " - %s for fullscreen", f_key);
    if (debug) {
        if (ombrix_sdl_full_capture_enabled()) {
            snprintf(diag, sizeof(diag),
                     " - Diagnostic logging (full; hotkey locked; auto-stops at 2s)");
        } else {
            snprintf(diag, sizeof(diag), " - %s to start diagnostic logging (%s mode)", l_key,
                     detail ? "full" : "simple");
        }
    }

    // The pieces are empty or begin with their own separator, so they can simply be joined. For a
    // running guest named vm on console 0, grabbed and windowed with default keys: Ombrix (vm-0) -
    // Press Ctrl-Alt-G to exit grab - Ctrl-Alt-F for fullscreen. Longer text is cut off by
    // snprintf.
    char title[1024];
    if (zuvo_name) {
        snprintf(title, sizeof(title), "Ombrix (%s-%d)%s%s%s%s", zuvo_name, scon->idx, status, grab,
                 full, diag);
    } else {
        snprintf(title, sizeof(title), "Ombrix%s%s%s%s", status, grab, full, diag);
    }
    if (scon->real_window) {
        SDL_SetWindowTitle(scon->real_window, title);
    }
}

// ---- Grab and the host cursor ----

void sdl_grab_end(sdl2_console *scon)
{
    SDL_SetWindowGrab(scon->real_window, SDL_FALSE);
    // Cleared before the next two calls because both read it: the cursor choice and the caption
    // must see the grab as ended.
    gui_grab = 0;
    sdl_show_cursor(scon);
    sdl_update_caption(scon);
}

void sdl_grab_start(sdl2_console *scon)
{
    // Refuses silently, for example when the window has no focus. Callers that need to know
    // whether the grab was taken have to look at gui_grab.
    if (!scon || !graphic(scon) || !sdl2_window_has_focus(scon->real_window)) {
        return;
    }
    if (guest_cursor) {
        set_guest_sprite();
        // In relative mode the host pointer is moved onto the guest's cursor so that both start
        // from the same point. With an absolute pointer the host position leads and must not be
        // moved.
        if (!zuvo_input_is_absolute(scon->dcl.con) && !absolute_enabled) {
            sdl_warp_guest_cursor(scon, guest_x, guest_y);
        }
    } else {
        sdl_hide_cursor(scon);
    }
    SDL_SetWindowGrab(scon->real_window, SDL_TRUE);
    gui_grab = 1;
    sdl_update_caption(scon);
}

void absolute_mouse_grab(sdl2_console *scon)
{
    if (!scon->real_window) {
        return;
    }
    int mx, my, w, h;
    SDL_GetMouseState(&mx, &my);
    SDL_GetWindowSize(scon->real_window, &w, &h);
    // Uses the same one pixel margin as handle_mousemotion; a grab taken on the border would be
    // released by the next movement there.
    if (mx > 0 && mx < w - 1 && my > 0 && my < h - 1) {
        sdl_grab_start(scon);
    }
}

void sdl_show_cursor(sdl2_console *scon)
{
    // With show_cursor on, the host cursor is left alone here and in sdl_hide_cursor, and so is
    // SDL's relative mode.
    if (option_on(scon->opts->has_show_cursor, scon->opts->show_cursor)) {
        return;
    }
    bool absolute = zuvo_input_is_absolute(scon->dcl.con);
    if (!absolute) {
        SDL_SetRelativeMouseMode(SDL_FALSE);
    }
    if (guest_cursor && guest_sprite && (gui_grab || absolute || absolute_enabled)) {
        SDL_SetCursor(guest_sprite);
    } else {
        SDL_SetCursor(sdl_cursor_normal);
    }
    SDL_ShowCursor(SDL_ENABLE);
}

void sdl_hide_cursor(sdl2_console *scon)
{
    if (option_on(scon->opts->has_show_cursor, scon->opts->show_cursor)) {
        return;
    }
    SDL_ShowCursor(SDL_DISABLE);
    SDL_SetCursor(sdl_cursor_hidden);
    // Relative mode gives endless movement for a relative guest device. An absolute device needs
    // real positions, so the cursor is only hidden.
    if (!zuvo_input_is_absolute(scon->dcl.con)) {
        SDL_SetRelativeMouseMode(SDL_TRUE);
    }
}

void sdl_mouse_warp(DisplayChangeListener *dcl, int x, int y, bool on)
{
    sdl2_console *scon = container_of(dcl, sdl2_console, dcl);
    if (!graphic(scon)) {
        return;
    }
    // Remembered before the globals are overwritten. They are updated first because
    // sdl_show_cursor, sdl_hide_cursor and the warp depend on the new state.
    bool was_on = guest_cursor;
    guest_cursor = on;
    guest_x = x;
    guest_y = y;
    if (on) {
        if (!was_on) {
            sdl_show_cursor(scon);
        }
        if (gui_grab || pointer_absolute(scon)) {
            set_guest_sprite();
            if (!pointer_absolute(scon)) {
                sdl_warp_guest_cursor(scon, x, y);
            }
        }
    } else if (gui_grab) {
        sdl_hide_cursor(scon);
    }
}

// SDL refuses a colour cursor whose hot spot lies outside its image, so the values are clamped:
// for a width of 32, a hot_x of 40 becomes 31 and -3 becomes 0. The width and height must be at
// least 1, which sdl_mouse_define checks first.
void sdl2_cursor_hot_spot(const ZUVOCursor *c, int *x, int *y)
{
    *x = MAX(0, MIN(c->hot_x, c->width - 1));
    *y = MAX(0, MIN(c->hot_y, c->height - 1));
}

void sdl_mouse_define(DisplayChangeListener *dcl, ZUVOCursor *c)
{
    sdl2_console *scon = container_of(dcl, sdl2_console, dcl);
    // The old sprite goes first, so after an empty cursor or a failure below guest_sprite is null
    // and set_guest_sprite falls back to the normal cursor.
    release_guest_sprite();
    if (!c || !c->width || !c->height) {
        return;
    }
    // The SDL surface shows the cursor's own pixels: the cursor stays ours
    // for as long as the surface exists.
    guest_sprite_cursor = cursor_ref(c);
    // 32 bits a pixel with alpha in the top byte, then red, green and blue, and rows packed at
    // four bytes a pixel.
    guest_sprite_surface = SDL_CreateRGBSurfaceFrom(c->data, c->width, c->height, 32, c->width * 4,
                                                    0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000);
    if (!guest_sprite_surface) {
        fprintf(stderr, "Failed to make rgb surface from %p\n", static_cast<void *>(c));
        release_guest_sprite();
        return;
    }
    int hot_x, hot_y;
    sdl2_cursor_hot_spot(c, &hot_x, &hot_y);
    guest_sprite = SDL_CreateColorCursor(guest_sprite_surface, hot_x, hot_y);
    if (!guest_sprite) {
        fprintf(stderr, "Failed to make color cursor from %p\n", static_cast<void *>(c));
        release_guest_sprite();
        return;
    }
    if (guest_cursor && (gui_grab || pointer_absolute(scon))) {
        SDL_SetCursor(guest_sprite);
    }
}

// ---- Pointer positions ----

void sdl_get_viewport(int scr_w, int scr_h, int surf_w, int surf_h, SDL_Rect *out)
{
    if (scr_w < 1 || scr_h < 1) {
        *out = {0, 0, MAX(scr_w, 1), MAX(scr_h, 1)};
        return;
    }
    int64_t a = int64_t(scr_w) * surf_h;
    int64_t b = int64_t(scr_h) * surf_w;
    // Compares the aspect ratios by cross multiplication, without rounding. For a 1000x600 window
    // and a 640x480 surface, a = 480000 and b = 384000, so the height fills the window, the width
    // is 384000 / 480 = 800 and x is 100.
    if (a < b) {
        out->w = scr_w;
        out->x = 0;
        out->h = int(MAX(a / surf_w, int64_t(1)));
        out->y = (scr_h - out->h) / 2;
    } else {
        out->h = scr_h;
        out->y = 0;
        out->w = int(MAX(b / surf_h, int64_t(1)));
        out->x = (scr_w - out->w) / 2;
    }
}

void sdl2_window_to_surface(sdl2_console *scon, int wx, int wy, int *sx, int *sy)
{
    int surf_w = surface_width(scon->surface), surf_h = surface_height(scon->surface);
    int64_t x = wx, y = wy;
    if (!scon->real_renderer) {
        int win_w = 0, win_h = 0;
        SDL_GetWindowSize(scon->real_window, &win_w, &win_h);
        SDL_Rect vp;
        sdl_get_viewport(win_w, win_h, surf_w, surf_h, &vp);
        // With that 800 wide viewport at x = 100, window x 500 gives (500 - 100) * 640 / 800 =
        // 320. Window x 50 lies in the left bar and gives -40, which the clamp turns into 0.
        x = (x - vp.x) * surf_w / vp.w;
        y = (y - vp.y) * surf_h / vp.h;
    }
    *sx = int(CLAMP(x, int64_t(0), int64_t(surf_w - 1)));
    *sy = int(CLAMP(y, int64_t(0), int64_t(surf_h - 1)));
}

// The inverse of sdl2_window_to_surface. It scales with a renderer as well, since SDL warps in
// window coordinates.
void sdl_warp_guest_cursor(sdl2_console *scon, int x, int y)
{
    if (!scon->real_window) {
        return;
    }
    int win_w = 0, win_h = 0;
    SDL_GetWindowSize(scon->real_window, &win_w, &win_h);
    int64_t wx = x, wy = y;
    if (surface_has_size(scon) && win_w > 0 && win_h > 0) {
        int surf_w = surface_width(scon->surface), surf_h = surface_height(scon->surface);
        SDL_Rect vp;
        sdl_get_viewport(win_w, win_h, surf_w, surf_h, &vp);
        // Adding half the viewport width aims at the middle of the surface pixel. Surface x 320 in
        // the same example gives 100 + (256000 + 400) / 640 = 500, which maps back to 320.
        wx = vp.x + (int64_t(x) * vp.w + vp.w / 2) / surf_w;
        wy = vp.y + (int64_t(y) * vp.h + vp.h / 2) / surf_h;
    }
    if (win_w > 0) {
        wx = CLAMP(wx, int64_t(0), int64_t(win_w - 1));
    }
    if (win_h > 0) {
        wy = CLAMP(wy, int64_t(0), int64_t(win_h - 1));
    }
    SDL_WarpMouseInWindow(scon->real_window, int(wx), int(wy));
}

void sdl_send_mouse_event(sdl2_console *scon, int dx, int dy, int x, int y, uint32_t state)
{
    ZuvoConsole *con = scon->dcl.con;
    // Button changes are queued before the movement and share its sync at the end, so the guest
    // receives them together.
    if (state != prev_state) {
        zuvo_input_update_buttons(con, bmap, prev_state, state);
        prev_state = state;
    }
    if (zuvo_input_is_absolute(con)) {
        zuvo_input_queue_abs(con, INPUT_AXIS_X, x, 0, surface_width(scon->surface));
        zuvo_input_queue_abs(con, INPUT_AXIS_Y, y, 0, surface_height(scon->surface));
    } else {
        // When the guest shows a cursor, the passed deltas are replaced by the distance from its
        // last known position: from guest_x 100 to x 130, dx is 30 and guest_x becomes 130.
        if (guest_cursor) {
            dx = x - guest_x;
            dy = y - guest_y;
            guest_x = x;
            guest_y = y;
        }
        zuvo_input_queue_rel(con, INPUT_AXIS_X, dx);
        zuvo_input_queue_rel(con, INPUT_AXIS_Y, dy);
    }
    zuvo_input_event_sync();
}

// ---- The event loop ----

void sdl2_poll_events(sdl2_console *scon)
{
    int running = runstate_is_running();
    if (running != scon->last_vm_running) {
        scon->last_vm_running = running;
        sdl_update_caption(scon);
        scon->present_dirty = true;
    }

    bool idle = true;
    SDL_Event ev;
    while (SDL_PollEvent(&ev)) {
        // The overlay's state is read before and after it sees the event, because the event may
        // open or close it. Either way frames are owed, in the second case to remove it from the
        // screen.
        bool kbd_before = ombrix_ui_wants_capture_keyboard();
        bool mouse_before = ombrix_ui_wants_capture_mouse();
        bool overlay_before = ombrix_ui_has_active_overlay();
        ombrix_ui_process_event(&ev);
        switch (ev.type) {
        case SDL_KEYDOWN:
        case SDL_KEYUP:
        case SDL_TEXTINPUT:
            if (kbd_before || overlay_before || ombrix_ui_wants_capture_keyboard() ||
                ombrix_ui_has_active_overlay()) {
                raise_frame_debt();
            }
            idle = false;
            break;
        case SDL_MOUSEMOTION:
        case SDL_MOUSEBUTTONDOWN:
        case SDL_MOUSEBUTTONUP:
        case SDL_MOUSEWHEEL:
            if (mouse_before || overlay_before || ombrix_ui_wants_capture_mouse() ||
                ombrix_ui_has_active_overlay()) {
                raise_frame_debt();
            }
            idle = false;
            break;
        default:
            break;
        }

        switch (ev.type) {
        case SDL_QUIT:
            request_quit();
            break;
        case SDL_WINDOWEVENT:
            handle_windowevent(&ev);
            break;
        case SDL_KEYDOWN:
            handle_keydown(&ev);
            break;
        case SDL_KEYUP:
            handle_keyup(&ev);
            break;
        case SDL_TEXTINPUT:
            handle_textinput(&ev);
            break;
        case SDL_MOUSEMOTION:
            handle_mousemotion(&ev);
            break;
        case SDL_MOUSEBUTTONDOWN:
        case SDL_MOUSEBUTTONUP:
            handle_button_event(&ev);
            break;
        case SDL_MOUSEWHEEL:
            handle_mousewheel(&ev);
            break;
        default:
            break;
        }
    }

    // Only key, text and mouse events count as activity. The seventh quiet poll in a row relaxes
    // the update interval to 30, and the next input brings it back to 10 at once.
    if (idle) {
        if (scon->idle_counter < 7) {
            scon->idle_counter++;
            if (scon->idle_counter >= 7) {
                scon->dcl.update_interval = 30;
            }
        }
    } else {
        scon->idle_counter = 0;
        scon->dcl.update_interval = 10;
    }
}

// ---- Start and end ----

void sdl2_display_early_init(DisplayOptions *o)
{
    g_assert(o->type == DISPLAY_TYPE_SDL);
}

// True when SDL ended up on the offscreen or dummy driver without being asked to. Driver dummy
// with no request gives true; with the request "x11, dummy" it gives false, as names are trimmed
// and compared without regard to case. A null driver gives false.
bool sdl2_video_driver_invisible(const char *driver, const char *requested)
{
    if (!driver || (g_ascii_strcasecmp(driver, "offscreen") && g_ascii_strcasecmp(driver, "dummy"))) {
        return false;
    }
    // The variable may name a list of drivers to try, separated by commas.
    g_auto(GStrv) names = g_strsplit(requested ? requested : "", ",", -1);
    for (char **n = names; *n; n++) {
        if (!g_ascii_strcasecmp(g_strstrip(*n), driver)) {
            return false;
        }
    }
    return true;
}

void sdl2_display_init(DisplayState *, DisplayOptions *o)
{
    g_assert(o->type == DISPLAY_TYPE_SDL);
    if (SDL_GetHintBoolean("ZUVO_ENABLE_SDL_LOGGING", SDL_FALSE)) {
        SDL_LogSetAllPriority(SDL_LOG_PRIORITY_VERBOSE);
    }
    if (SDL_Init(SDL_INIT_VIDEO)) {
        fprintf(stderr, "Could not initialize SDL(%s) - exiting\n", SDL_GetError());
        exit(1);
    }
    if (sdl2_video_driver_invisible(SDL_GetCurrentVideoDriver(), getenv("SDL_VIDEODRIVER"))) {
        // Without an X or Wayland display SDL falls back to a driver whose
        // windows nobody can see; only a user who asked for it gets it.
        SDL_Quit();
        fprintf(stderr, "Could not initialize SDL(no display is available) - exiting\n");
        exit(1);
    }
    SDL_SetHint("SDL_VIDEO_X11_NET_WM_BYPASS_COMPOSITOR", "0");
    // Makes a window grab include the keyboard. With the next two hints, Alt-Tab during a grab and
    // Alt-F4 are left for the guest instead of acting on the host.
    SDL_SetHint("SDL_GRAB_KEYBOARD", "1");
    SDL_SetHint("SDL_ALLOW_ALT_TAB_WHILE_GRABBED", "0");
    SDL_SetHint("SDL_WINDOWS_NO_CLOSE_ON_ALT_F4", "1");
    // SDL turns the screen saver off when video starts; this allows it again.
    SDL_EnableScreenSaver();

    ombrix_sdl_set_diagnostic_mode(ombrix_preferences_get_diagnostic_mode());

    gui_fullscreen =
        o->has_full_screen ? o->full_screen : ombrix_preferences_get_start_fullscreen();
    if (o->u.sdl.has_grab_mod) {
        alt_grab = o->u.sdl.grab_mod == HOT_KEY_MOD_LSHIFT_LCTRL_LALT;
        ctrl_grab = o->u.sdl.grab_mod == HOT_KEY_MOD_RCTRL;
    }

    int n = 0;
    while (zuvo_console_lookup_by_index(n)) {
        n++;
    }
    sdl2_num_outputs = n;
    // With no console there are no records, cursors or notifier; sdl_cleanup checks for each of
    // these states.
    if (!n) {
        return;
    }
    sdl2_console_records = new sdl2_console[n];
    for (int i = 0; i < n; i++) {
        ZuvoConsole *con = zuvo_console_lookup_by_index(i);
        g_assert(con);
        sdl2_console *scon = &sdl2_console_records[i];
        // Consoles that are not graphic start hidden, except console 0, so that something is
        // visible.
        scon->hidden = !zuvo_console_is_graphic(con) && i != 0;
        scon->idx = i;
        scon->opts = o;
        scon->kbd = zkbd_state_init(con);
        // The record is filled in before this call because registering can bring the first surface
        // and with it the window, which is why real_window is tested right after.
        zuvo_console_register_listener(con, &scon->dcl, &dcl_2d_ops);
        SDL_SysWMinfo info;
        // SDL_GetWindowWMInfo needs the caller's SDL version in the structure beforehand, or it
        // fails.
        SDL_VERSION(&info.version);
        if (scon->real_window && SDL_GetWindowWMInfo(scon->real_window, &info)) {
#if defined(SDL_VIDEO_DRIVER_X11)
            if (info.subsystem == SDL_SYSWM_X11) {
                zuvo_console_set_window_id(con, int(info.info.x11.window));
            }
#endif
        }
    }

    g_autofree char *icon_path = get_relocated_path("/usr/share/icons/hicolor/32x32/apps/zuvo.bmp");
    // The 1 makes SDL close the file after loading. A missing file yields a null icon, which is
    // skipped.
    SDL_Surface *icon = icon_path ? SDL_LoadBMP_RW(SDL_RWFromFile(icon_path, "rb"), 1) : nullptr;
    if (icon) {
        // White pixels of the icon become transparent.
        SDL_SetColorKey(icon, SDL_TRUE, SDL_MapRGB(icon->format, 255, 255, 255));
        if (sdl2_console_records[0].real_window) {
            SDL_SetWindowIcon(sdl2_console_records[0].real_window, icon);
        }
        SDL_FreeSurface(icon);
    }

    mouse_mode_notifier.notify = sdl_mouse_mode_change;
    zuvo_add_mouse_mode_change_notifier(&mouse_mode_notifier);
    static const uint8_t hidden_data = 0, hidden_mask = 0;
    // One byte covers the 8 by 1 image; with data and mask both zero, all its pixels are
    // transparent.
    sdl_cursor_hidden = SDL_CreateCursor(&hidden_data, &hidden_mask, 8, 1, 0, 0);
    // This cursor belongs to SDL, so sdl_cleanup frees the hidden one but not this one.
    sdl_cursor_normal = SDL_GetCursor();

    if (gui_fullscreen) {
        sdl_grab_start(&sdl2_console_records[0]);
    }
    // SDL's events must be polled on the thread that made the windows.
    zuvo_main = nullptr;
}

void sdl_cleanup(void)
{
    if (!SDL_WasInit(SDL_INIT_VIDEO)) {
        return; // another front end ran
    }
    // A running capture still writes its snapshot and hands its log to a
    // compression worker; the process ends once every worker is done.
    sdl_log_capture_cleanup(sdl2_console_records);
    if (sdl2_console_records) {
        // Removed while the records still exist, since the callback reads console 0.
        zuvo_remove_mouse_mode_change_notifier(&mouse_mode_notifier);
        for (int i = 0; i < sdl2_num_outputs; i++) {
            sdl2_console *scon = &sdl2_console_records[i];
            // Unregistered before the keyboard state and the window go away, so that no display
            // callback arrives at a half-dismantled record.
            zuvo_console_unregister_listener(&scon->dcl);
            zkbd_state_free(scon->kbd);
            scon->kbd = nullptr;
            sdl2_window_destroy(scon);
        }
        delete[] sdl2_console_records;
        sdl2_console_records = nullptr;
    }
    // With a count of zero, get_scon_from_window and the other users of the array no longer touch
    // the freed records.
    sdl2_num_outputs = 0;
    // The cursors are freed while SDL's video subsystem is still running, so this has to stay
    // ahead of the quit call.
    release_guest_sprite();
    if (sdl_cursor_hidden) {
        SDL_FreeCursor(sdl_cursor_hidden);
        sdl_cursor_hidden = nullptr;
    }
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
}
