// The GUI overlay and the diagnostic log capture as the window sees them
// until they are built: an overlay that starts and never opens or claims
// input, a capture that takes no mode and no hot key.  Tests put doubles
// in front of either.
#include "util/osdep.h"

#include "ui/sdl2-seams.h"

namespace
{
const Sdl2OverlayDouble *overlay;
const Sdl2CaptureDouble *capture;
} // namespace

void sdl2_overlay_set_double(const Sdl2OverlayDouble *d)
{
    overlay = d;
}

void sdl2_capture_set_double(const Sdl2CaptureDouble *d)
{
    capture = d;
}

bool ombrix_ui_init(SDL_Window *window, SDL_Renderer *renderer)
{
    return overlay ? overlay->init(window, renderer) : true;
}

void ombrix_ui_shutdown(void)
{
    if (overlay) {
        overlay->shutdown();
    }
}

void ombrix_ui_process_event(const SDL_Event *event)
{
    if (overlay) {
        overlay->process_event(event);
    }
}

bool ombrix_ui_wants_capture_keyboard(void)
{
    return overlay && overlay->wants_capture_keyboard();
}

bool ombrix_ui_wants_capture_mouse(void)
{
    return overlay && overlay->wants_capture_mouse();
}

bool ombrix_ui_has_active_overlay(void)
{
    return overlay && overlay->has_active_overlay();
}

bool ombrix_ui_needs_render(SDL_Renderer *renderer)
{
    return overlay && overlay->needs_render(renderer);
}

void ombrix_ui_render(SDL_Renderer *renderer, int logical_width, int logical_height)
{
    if (overlay) {
        overlay->render(renderer, logical_width, logical_height);
    }
}

bool ombrix_sdl_set_diagnostic_mode(int)
{
    return false;
}

void sdl_toggle_log_capture(sdl2_console *) {}

void sdl_log_capture_hotkey_maybe_unlatch(void) {}

bool ombrix_sdl_full_capture_enabled(void)
{
    return capture && capture->full_capture_enabled();
}

void ombrix_sdl_log_full_capture_message(char *msg)
{
    if (msg && ombrix_sdl_full_capture_enabled()) {
        if (capture->log_full_capture_message) {
            capture->log_full_capture_message(msg);
        } else {
            fprintf(stderr, "%s\n", msg);
        }
    }
    g_free(msg);
}
