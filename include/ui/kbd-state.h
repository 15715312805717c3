// The keyboard state of a front end's console: which Linux key codes are
// held, the modifiers that follows from them, and the lock toggles.  Keys
// pass through it to the input core, so that releases of keys the guest
// never saw pressed are dropped and all held keys can be let go at once.
#pragma once

#include "util/osdep.h"

typedef struct ZuvoConsole ZuvoConsole;

typedef enum ZKbdModifier {
    Z_KBD_MODIFIER_NONE = 0,
    Z_KBD_MODIFIER_SHIFT,
    Z_KBD_MODIFIER_CTRL,
    Z_KBD_MODIFIER_ALT,
    Z_KBD_MODIFIER_ALTGR,
    Z_KBD_MODIFIER_NUMLOCK,
    Z_KBD_MODIFIER_CAPSLOCK,
    Z_KBD_MODIFIER__MAX
} ZKbdModifier;

#define Z_KBD_STATE_KEYS 768

typedef struct ZKbdState {
    ZuvoConsole *con = nullptr;
    int key_delay_ms = 0;
    uint32_t keys[Z_KBD_STATE_KEYS / 32] = {};
    uint32_t mods = 0; // bit per ZKbdModifier
} ZKbdState;

ZKbdState *zkbd_state_init(ZuvoConsole *con);
void zkbd_state_free(ZKbdState *kbd);
void zkbd_state_key_event(ZKbdState *kbd, unsigned int lnx, bool down);
bool zkbd_state_key_get(ZKbdState *kbd, unsigned int lnx);
bool zkbd_state_modifier_get(ZKbdState *kbd, ZKbdModifier mod);
void zkbd_state_lift_all_keys(ZKbdState *kbd);
void zkbd_state_switch_console(ZKbdState *kbd, ZuvoConsole *con);
void zkbd_state_set_delay(ZKbdState *kbd, int delay_ms);
