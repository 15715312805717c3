// Keyboard layout files: each line maps an X11 keysym name to a key number
// and the modifiers it is typed with; a keysym may have up to four codes,
// of which the lookup picks the one the held modifiers or keys match.
#include "util/osdep.h"

#include "ui/keymaps.h"
#include "ui/input.h"
#include "util/cutils.h"
#include "util/error.h"
#include "util/error-report.h"
#include "util/host-facts.h"
#include "trace/trace-ui.h"

#include <cctype>
#include <unordered_map>

namespace
{
// Loads a keyboard layout file into a hash from keysym to key codes, then answers which code to
// send for a keysym. kbd_layout_new runs parse_keyboard_layout, which resolves names with
// get_keysym and stores codes through add_keysym; if parsing fails, the partly filled layout is
// freed. A stored code holds the key number under SCANCODE_KEYMASK plus SCANCODE_* bits for the
// modifiers it is typed with, and keysym2scancode compares these with the keyboard state. The
// caller owns the returned layout and releases it with kbd_layout_free.
constexpr size_t MAX_CODES = 4;

// The first count entries of keycodes are valid and keep the file's order. An entry made by
// add_keysym has at least one code, so keycodes[0] can serve as the fallback in keysym2scancode.
struct keysym2code {
    uint32_t count = 0;
    uint16_t keycodes[MAX_CODES] = {};
};
} // namespace

struct kbd_layout_t {
    std::unordered_map<int, keysym2code> hash;
};

namespace
{
// Accepts exactly "U" plus four hex digits in either case, so "U20ac" passes while "U20" and
// "U+20ac" do not.
bool is_unicode_name(const char *name)
{
    if (strlen(name) != 5 || name[0] != 'U') {
        return false;
    }
    for (int i = 1; i < 5; i++) {
        if (!isxdigit(static_cast<unsigned char>(name[i]))) {
            return false;
        }
    }
    return true;
}

// The table ends at the entry with a null name and is searched first, so a listed name wins over
// the "Uxxxx" reading. Zero means unknown: "U00e9" gives 0xe9, but "U0000" counts as unknown.
int get_keysym(const name2keysym_t *table, const char *name)
{
    for (const name2keysym_t *p = table; p->name; p++) {
        if (strcmp(p->name, name) == 0) {
            return p->keysym;
        }
    }
    if (is_unicode_name(name)) {
        int value = int(strtol(name + 1, nullptr, 16));
        if (value > 0) {
            return value;
        }
    }
    return 0;
}

void add_keysym(const char *line, int keysym, int keycode, kbd_layout_t *k)
{
    auto [it, added] = k->hash.try_emplace(keysym);
    keysym2code *k2c = &it->second;
    if (added) {
        k2c->keycodes[0] = uint16_t(keycode);
        k2c->count = 1;
        trace_keymap_add(keysym, keycode, line);
        return;
    }
    // A fifth code for the same keysym is dropped with a warning; the first four stay in use and
    // loading goes on.
    if (k2c->count >= MAX_CODES) {
        warn_report("more than %zd keycodes for keysym %d", MAX_CODES, keysym);
        return;
    }
    k2c->keycodes[k2c->count++] = uint16_t(keycode);
}

// Returns false with errp set when the file is not found, cannot be opened or holds an include
// line. Unknown keysym names are skipped without an error. Codes added before a failure stay in k,
// which the caller must then discard.
bool parse_keyboard_layout(kbd_layout_t *k, const name2keysym_t *table, const char *language,
                           Error **errp)
{
    // A layout is named, never given as a path: a separator or a parent
    // step would let the name reach files outside the keymap directories.
    bool path_like = strchr(language, '/') || strstr(language, "..");
    g_autofree char *filename =
        path_like ? nullptr : zuvo_find_file(ZUVO_FILE_TYPE_KEYMAP, language);
    if (!filename) {
        error_setg(errp, "could not find keymap file for language '%s'", language);
        return false;
    }
    FILE *f = fopen(filename, "r");
    if (!f) {
        error_setg_file_open(errp, errno, filename);
        return false;
    }
    trace_keymap_parse(filename);
    char line[1024];
    bool ok = true;
    while (fgets(line, sizeof(line), f)) {
        size_t len = strlen(line);
        if (len > 0 && line[len - 1] == '\n') {
            line[len - 1] = '\0';
        }
        if (line[0] == '#' || strstart(line, "map ", nullptr)) {
            continue;
        }
        if (strstart(line, "include ", nullptr)) {
            error_setg(errp, "keymap include files are not supported any more");
            ok = false;
            // Leaves the loop instead of returning, so that the file is still closed below.
            break;
        }
        size_t name_len = strcspn(line, " ");
        if (name_len == 0) {
            continue;
        }
        char keyname[64];
        // Names longer than 63 characters are cut to fit the buffer with its terminator.
        size_t n = MIN(name_len, sizeof(keyname) - 1);
        memcpy(keyname, line, n);
        keyname[n] = '\0';
        int keysym = get_keysym(table, keyname);
        if (keysym == 0) {
            continue;
        }
        const char *rest = line + name_len;
        // Base 0 lets the file write numbers in hex, octal or decimal: "0x1e" and "30" both give
        // 30. The modifier words after the number may come in any order, since they are searched
        // for as substrings.
        int keycode = int(strtol(rest, nullptr, 0));
        if (strstr(rest, "shift")) {
            keycode |= SCANCODE_SHIFT;
        }
        if (strstr(rest, "altgr")) {
            keycode |= SCANCODE_ALTGR;
        }
        if (strstr(rest, "ctrl")) {
            keycode |= SCANCODE_CTRL;
        }
        add_keysym(line, keysym, keycode, k);
        // One line can cover both cases of a letter: "a 0x1e addupper" stores 0x1e for a and, if
        // the table knows "A", 0x1e with SCANCODE_SHIFT for A.
        if (strstr(rest, "addupper")) {
            for (size_t i = 0; keyname[i]; i++) {
                keyname[i] = char(toupper(static_cast<unsigned char>(keyname[i])));
            }
            int upper = get_keysym(table, keyname);
            if (upper) {
                add_keysym(line, upper, keycode | SCANCODE_SHIFT, k);
            }
        }
    }
    fclose(f);
    return ok;
}
} // namespace

kbd_layout_t *kbd_layout_new(const name2keysym_t *table, const char *language, Error **errp)
{
    kbd_layout_t *k = new kbd_layout_t;
    if (!parse_keyboard_layout(k, table, language, errp)) {
        kbd_layout_free(k);
        return nullptr;
    }
    return k;
}

void kbd_layout_free(kbd_layout_t *k)
{
    if (!k) {
        return;
    }
    delete k;
}

// Returns 0 for a keysym the layout lacks. kbd may be null: a press then looks for a code without
// modifiers, and a release takes the first code.
int keysym2scancode(kbd_layout_t *k, int keysym, ZKbdState *kbd, bool down)
{
    auto it = k->hash.find(keysym);
    if (it == k->hash.end()) {
        trace_keymap_unmapped(keysym);
        warn_report("no scancode found for keysym %d", keysym);
        return 0;
    }
    const keysym2code *k2c = &it->second;
    if (k2c->count == 1) {
        return k2c->keycodes[0];
    }
    if (down) {
        int mods = 0;
        if (kbd && zkbd_state_modifier_get(kbd, Z_KBD_MODIFIER_SHIFT)) {
            mods |= SCANCODE_SHIFT;
        }
        if (kbd && zkbd_state_modifier_get(kbd, Z_KBD_MODIFIER_CTRL)) {
            mods |= SCANCODE_CTRL;
        }
        if (kbd && zkbd_state_modifier_get(kbd, Z_KBD_MODIFIER_ALTGR)) {
            mods |= SCANCODE_ALTGR;
        }
        for (uint32_t i = 0; i < k2c->count; i++) {
            int mask = SCANCODE_SHIFT | SCANCODE_CTRL | SCANCODE_ALTGR;
            // The modifiers must match exactly: with shift and ctrl both held, a code marked with
            // shift alone is passed over.
            if ((k2c->keycodes[i] & mask) == mods) {
                return k2c->keycodes[i];
            }
        }
    } else if (kbd) {
        // Modifiers may have changed since the press, so a release looks for the candidate key
        // that kbd still shows as held. If shift is let go before the key, comparing modifiers
        // could pick another key and leave the pressed one down.
        for (uint32_t i = 0; i < k2c->count; i++) {
            unsigned lnx = zuvo_input_key_number_to_linux(k2c->keycodes[i] & SCANCODE_KEYMASK);
            if (zkbd_state_key_get(kbd, lnx)) {
                return k2c->keycodes[i];
            }
        }
    }
    return k2c->keycodes[0];
}

bool keycode_is_keypad(kbd_layout_t *, int keycode)
{
    return keycode >= 0x47 && keycode <= 0x53;
}

bool keysym_is_numlock(kbd_layout_t *, int keysym)
{
    // Both ends of the range count; of the two single values, 0xffad between them is not included.
    return (keysym >= 0xffb0 && keysym <= 0xffb9) || keysym == 0xffac || keysym == 0xffae;
}
