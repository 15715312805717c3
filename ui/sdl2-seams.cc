// The diagnostic log capture as the window sees it until it is built: a
// capture that takes no mode and no hot key.  Tests put a double in front
// of it.
#include "util/osdep.h"

#include "ui/sdl2-seams.h"

namespace
{
const Sdl2CaptureDouble *capture;
} // namespace

void sdl2_capture_set_double(const Sdl2CaptureDouble *d)
{
    capture = d;
}

bool ombrix_sdl_set_diagnostic_mode(int mode)
{
    return capture && capture->set_diagnostic_mode && capture->set_diagnostic_mode(mode);
}

bool ombrix_sdl_diagnostic_capture_active(void)
{
    return capture && capture->capture_active && capture->capture_active();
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
