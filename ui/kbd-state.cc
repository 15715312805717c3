// Per-console keyboard state of a front end: held keys, the modifiers
// computed from either of their keys, the Caps and Num Lock toggles, and
// the path of each key on to the input core.
#include "util/osdep.h"

#include "ui/kbd-state.h"
#include "ui/console.h"
#include "ui/input.h"

namespace
{
enum : unsigned int {
    KEY_LEFTCTRL = 29,
    KEY_LEFTSHIFT = 42,
    KEY_RIGHTSHIFT = 54,
    KEY_LEFTALT = 56,
    KEY_CAPSLOCK = 58,
    KEY_NUMLOCK = 69,
    KEY_RIGHTCTRL = 97,
    KEY_RIGHTALT = 100,
};

void set_bit(uint32_t *map, unsigned int n, bool on)
{
    uint32_t bit = 1u << (n % 32);
    map[n / 32] = on ? map[n / 32] | bit : map[n / 32] & ~bit;
}

bool get_bit(const uint32_t *map, unsigned int n)
{
    return map[n / 32] & (1u << (n % 32));
}

void set_modifier(ZKbdState *kbd, ZKbdModifier mod, bool on)
{
    set_bit(&kbd->mods, mod, on);
}

void update_modifiers(ZKbdState *kbd, unsigned int lnx, bool down)
{
    auto held = [kbd](unsigned int k) { return get_bit(kbd->keys, k); };
    switch (lnx) {
    case KEY_LEFTCTRL:
    case KEY_RIGHTCTRL:
        set_modifier(kbd, Z_KBD_MODIFIER_CTRL, held(KEY_LEFTCTRL) || held(KEY_RIGHTCTRL));
        break;
    case KEY_LEFTSHIFT:
    case KEY_RIGHTSHIFT:
        set_modifier(kbd, Z_KBD_MODIFIER_SHIFT, held(KEY_LEFTSHIFT) || held(KEY_RIGHTSHIFT));
        break;
    case KEY_LEFTALT:
        set_modifier(kbd, Z_KBD_MODIFIER_ALT, held(KEY_LEFTALT));
        break;
    case KEY_RIGHTALT:
        set_modifier(kbd, Z_KBD_MODIFIER_ALTGR, held(KEY_RIGHTALT));
        break;
    case KEY_CAPSLOCK:
        if (down) {
            set_modifier(kbd, Z_KBD_MODIFIER_CAPSLOCK,
                         !zkbd_state_modifier_get(kbd, Z_KBD_MODIFIER_CAPSLOCK));
        }
        break;
    case KEY_NUMLOCK:
        if (down) {
            set_modifier(kbd, Z_KBD_MODIFIER_NUMLOCK,
                         !zkbd_state_modifier_get(kbd, Z_KBD_MODIFIER_NUMLOCK));
        }
        break;
    default:
        break;
    }
}
} // namespace

ZKbdState *zkbd_state_init(ZuvoConsole *con)
{
    ZKbdState *kbd = g_new0(ZKbdState, 1);
    kbd->con = con;
    return kbd;
}

void zkbd_state_free(ZKbdState *kbd)
{
    g_free(kbd);
}

void zkbd_state_key_event(ZKbdState *kbd, unsigned int lnx, bool down)
{
    if (lnx >= Z_KBD_STATE_KEYS) {
        return;
    }
    // A release the guest never saw the press of goes nowhere; a press of a
    // held key is the front end's auto-repeat and goes on.
    if (!down && !get_bit(kbd->keys, lnx)) {
        return;
    }
    set_bit(kbd->keys, lnx, down);
    update_modifiers(kbd, lnx, down);
    if (zuvo_console_is_graphic(kbd->con)) {
        zuvo_input_event_send_key_linux(kbd->con, lnx, down);
        if (kbd->key_delay_ms) {
            zuvo_input_event_send_key_delay(uint32_t(kbd->key_delay_ms));
        }
    }
}

bool zkbd_state_key_get(ZKbdState *kbd, unsigned int lnx)
{
    return lnx < Z_KBD_STATE_KEYS && get_bit(kbd->keys, lnx);
}

bool zkbd_state_modifier_get(ZKbdState *kbd, ZKbdModifier mod)
{
    return get_bit(&kbd->mods, mod);
}

void zkbd_state_lift_all_keys(ZKbdState *kbd)
{
    for (unsigned int lnx = 0; lnx < Z_KBD_STATE_KEYS; lnx++) {
        if (get_bit(kbd->keys, lnx)) {
            zkbd_state_key_event(kbd, lnx, false);
        }
    }
}

void zkbd_state_switch_console(ZKbdState *kbd, ZuvoConsole *con)
{
    zkbd_state_lift_all_keys(kbd);
    kbd->con = con;
}

void zkbd_state_set_delay(ZKbdState *kbd, int delay_ms)
{
    kbd->key_delay_ms = delay_ms;
}
