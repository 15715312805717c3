// What the window front end calls of the GUI overlay (ui/ombrix-ui.cc) and
// of the diagnostic log capture (ui/sdl2-log-capture.cc).  A test puts its
// own double in front of either.
#pragma once

#include "util/osdep.h"

#define SDL_MAIN_HANDLED
#include <SDL2/SDL.h>

struct sdl2_console;

// ---- The GUI overlay of console 0 ----

bool ombrix_ui_init(SDL_Window *window, SDL_Renderer *renderer);
void ombrix_ui_shutdown(void);
void ombrix_ui_process_event(const SDL_Event *event);
bool ombrix_ui_wants_capture_keyboard(void);
bool ombrix_ui_wants_capture_mouse(void);
bool ombrix_ui_has_active_overlay(void);
bool ombrix_ui_needs_render(SDL_Renderer *renderer);
void ombrix_ui_render(SDL_Renderer *renderer, int logical_width, int logical_height);

struct Sdl2OverlayDouble {
    bool (*init)(SDL_Window *window, SDL_Renderer *renderer);
    void (*shutdown)(void);
    void (*process_event)(const SDL_Event *event);
    bool (*wants_capture_keyboard)(void);
    bool (*wants_capture_mouse)(void);
    bool (*has_active_overlay)(void);
    bool (*needs_render)(SDL_Renderer *renderer);
    void (*render)(SDL_Renderer *renderer, int logical_width, int logical_height);
};
// Every slot must be filled; none restores the real overlay.
void sdl2_overlay_set_double(const Sdl2OverlayDouble *d);

// ---- The diagnostic log capture ----

bool ombrix_sdl_set_diagnostic_mode(int mode);
// Whether a diagnostic capture is running.
bool ombrix_sdl_diagnostic_capture_active(void);
void sdl_toggle_log_capture(sdl2_console *scon);
void sdl_log_capture_hotkey_maybe_unlatch(void);
bool ombrix_sdl_full_capture_enabled(void);
// Prints MSG and a newline on standard error during a full capture; frees
// MSG in any case.
void ombrix_sdl_log_full_capture_message(char *msg);

struct Sdl2CaptureDouble {
    bool (*full_capture_enabled)(void);
    void (*log_full_capture_message)(const char *msg);
    // Null: the capture's own answer.
    bool (*set_diagnostic_mode)(int mode) = nullptr;
    bool (*capture_active)(void) = nullptr;
};
void sdl2_capture_set_double(const Sdl2CaptureDouble *d);
