// Keyboard layout files: X11 keysym names mapped to key numbers (the set-1
// make code, 0x80 added for an E0 key) with the modifier flags a key needs.
#pragma once

#include "util/osdep.h"
#include "ui/kbd-state.h"

typedef struct Error Error;

typedef struct {
    const char *name;
    int keysym;
} name2keysym_t;

// Modifier flags above the key number of a layout key code.
#define SCANCODE_SHIFT 0x100
#define SCANCODE_CTRL 0x200
#define SCANCODE_ALTGR 0x800
#define SCANCODE_KEYMASK 0xff

typedef struct kbd_layout_t kbd_layout_t;

// Reads "keymaps/LANGUAGE" with the names of TABLE (ended by a null name).
kbd_layout_t *kbd_layout_new(const name2keysym_t *table, const char *language, Error **errp);
void kbd_layout_free(kbd_layout_t *k);
// The layout key code of KEYSYM, chosen by the held modifiers (a press) or
// held keys (a release) of KBD, which may be none; 0 for an unknown keysym.
int keysym2scancode(kbd_layout_t *k, int keysym, ZKbdState *kbd, bool down);
bool keycode_is_keypad(kbd_layout_t *k, int keycode);
bool keysym_is_numlock(kbd_layout_t *k, int keysym);
