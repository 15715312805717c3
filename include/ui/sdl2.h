// The SDL2 window front end: one window per console with a 2D renderer,
// the event loop that turns SDL input into guest input, the pointer grab,
// full screen, captions and hot keys.  Everything here runs on the process
// main thread from the console refresh.
#pragma once

#include "util/osdep.h"

#define SDL_MAIN_HANDLED
#include <SDL2/SDL.h>

#include "ui/console.h"
#include "ui/kbd-state.h"
#include "util/notify.h"

struct sdl2_console {
    DisplayChangeListener dcl = {};
    DisplaySurface *surface = nullptr;
    DisplayOptions *opts = nullptr;
    SDL_Texture *texture = nullptr;
    SDL_Window *real_window = nullptr;
    SDL_Renderer *real_renderer = nullptr;
    int idx = 0;
    int last_vm_running = 0;
    int hidden = 0;
    int idle_counter = 0;
    int ignore_hotkeys = 0;
    bool gui_keysym = false;
    bool present_dirty = false;
    int ui_present_frames = 0;
    ZKbdState *kbd = nullptr;
};

// ---- Module state (one window front end per process) ----

extern sdl2_console *sdl2_console_records; // sdl2_num_outputs records by index
extern int sdl2_num_outputs;
extern int gui_grab;
extern int gui_fullscreen;
extern int gui_saved_grab;
extern bool alt_grab;
extern bool ctrl_grab;
extern bool guest_cursor;
extern int guest_x, guest_y;
extern SDL_Cursor *guest_sprite;
extern SDL_Surface *guest_sprite_surface;
// The cursor image GUEST_SPRITE_SURFACE wraps: held as long as that surface.
extern ZUVOCursor *guest_sprite_cursor;
extern int absolute_enabled;
extern uint32_t prev_state;
extern bool sdl2_ui_suppressed_keys[512];
extern uint32_t sdl2_ui_suppressed_mouse_buttons;
// The diagnostic capture's view of its hot key: which of its keys are down
// (left Ctrl, left Shift, left Alt, right Ctrl, L) and the latch that holds
// it off until they are all released.
struct Sdl2CaptureHotkey {
    bool lctrl = false;
    bool lshift = false;
    bool lalt = false;
    bool rctrl = false;
    bool l = false;
    bool latched = false;
};
extern Sdl2CaptureHotkey sdl2_capture_hotkey;

// Whether WINDOW has the keyboard focus (SDL's window flag).  Video drivers
// without a window manager never give one; tests replace the query.
extern bool (*sdl2_window_has_focus)(SDL_Window *window);

extern const DisplayChangeListenerOps dcl_2d_ops;

// ---- The window (sdl2.cc) ----

void sdl2_display_early_init(DisplayOptions *o);
void sdl2_display_init(DisplayState *ds, DisplayOptions *o);
// Whether SDL picked a driver without visible windows ("offscreen" or
// "dummy") that REQUESTED (the SDL_VIDEODRIVER value, or null) does not name.
bool sdl2_video_driver_invisible(const char *driver, const char *requested);
void sdl_cleanup(void);
void sdl2_window_create(sdl2_console *scon);
void sdl2_window_destroy(sdl2_console *scon);
void sdl2_window_resize(sdl2_console *scon);
void sdl_update_caption(sdl2_console *scon);
void sdl_grab_start(sdl2_console *scon);
void sdl_grab_end(sdl2_console *scon);
void absolute_mouse_grab(sdl2_console *scon);
void sdl_show_cursor(sdl2_console *scon);
void sdl_hide_cursor(sdl2_console *scon);
void sdl_mouse_warp(DisplayChangeListener *dcl, int x, int y, bool on);
void sdl_mouse_define(DisplayChangeListener *dcl, ZUVOCursor *c);
// The hot spot of host cursor C: the guest's, moved onto the image (SDL
// refuses a cursor whose hot spot lies outside it).
void sdl2_cursor_hot_spot(const ZUVOCursor *c, int *x, int *y);
void sdl_get_viewport(int scr_w, int scr_h, int surf_w, int surf_h, SDL_Rect *out);
// A window position to surface pixels, clamped to the surface.
void sdl2_window_to_surface(sdl2_console *scon, int wx, int wy, int *sx, int *sy);
void sdl_warp_guest_cursor(sdl2_console *scon, int x, int y);
void sdl_send_mouse_event(sdl2_console *scon, int dx, int dy, int x, int y, uint32_t state);
void sdl2_poll_events(sdl2_console *scon);
// Whether MOD holds the hot-key modifiers (Ctrl+Alt, or the choice of the
// grab-mod option).
bool hotkey_modifiers_held(uint16_t mod);
// Whether SDL's modifier state (after the last pump) holds them.
bool get_mod_state(void);
sdl2_console *get_scon_from_window(uint32_t window_id);

// ---- Keys (sdl2-input.cc) ----

void sdl2_process_key(sdl2_console *scon, const SDL_KeyboardEvent *ev);
void sdl2_release_modifiers(sdl2_console *scon);

// ---- The 2D renderer (sdl2-2d.cc) ----

// The SDL texture format of a surface format; SDL_PIXELFORMAT_UNKNOWN for
// the formats the window cannot show.
uint32_t sdl2_2d_texture_format(pixman_format_code_t format);
void sdl2_2d_update(DisplayChangeListener *dcl, int x, int y, int w, int h);
void sdl2_2d_switch(DisplayChangeListener *dcl, DisplaySurface *new_surface);
void sdl2_2d_refresh(DisplayChangeListener *dcl);
bool sdl2_2d_check_format(DisplayChangeListener *dcl, pixman_format_code_t format);
void sdl2_2d_redraw(sdl2_console *scon);
void sdl2_2d_present(sdl2_console *scon);

// One line of the full diagnostic capture (formatted only while one runs).
void sdl2_full_capture_line(const char *fmt, ...) G_GNUC_PRINTF(1, 2);
