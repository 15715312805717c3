// Keys of the window: an SDL scancode (a USB HID keyboard usage) becomes a
// Linux key code through the input core's table, passes the console's
// keyboard state to the guest and, on a text console, is typed into it.
#include "util/osdep.h"

#include "ui/sdl2.h"
#include "ui/input.h"
#include "trace/trace-ui.h"

namespace
{
constexpr unsigned int KEY_ENTER = 28;
} // namespace

void sdl2_process_key(sdl2_console *scon, const SDL_KeyboardEvent *ev)
{
    bool down = ev->type == SDL_KEYDOWN;
    const char *action = down ? "down" : "up";
    int sc = ev->keysym.scancode;
    // SDL numbers keys beyond the keyboard page (the mode switch, media
    // keys) from 257 on: they have no Linux code here.
    if (sc < 0 || size_t(sc) >= zuvo_input_map_usb_to_linux.size()) {
        trace_sdl2_process_key_dropped(sc, action);
        return;
    }
    unsigned int lnx = zuvo_input_map_usb_to_linux[sc];
    trace_sdl2_process_key(sc, lnx, action);
    zkbd_state_key_event(scon->kbd, lnx, down);

    ZuvoConsole *con = scon->dcl.con;
    if (down && con && ZUVO_IS_TEXT_CONSOLE(con)) {
        ZuvoTextConsole *s = reinterpret_cast<ZuvoTextConsole *>(con);
        if (lnx == KEY_ENTER) {
            zuvo_text_console_put_keysym(s, '\n');
        } else {
            zuvo_text_console_put_linux(s, lnx,
                                        zkbd_state_modifier_get(scon->kbd, Z_KBD_MODIFIER_CTRL));
        }
    }
}

void sdl2_release_modifiers(sdl2_console *scon)
{
    zkbd_state_lift_all_keys(scon->kbd);
}
