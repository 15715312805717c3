// The text-terminal front end: the active console's character cells drawn
// into a curses pad centred on the terminal, and the terminal's keys sent
// to the machine as PC key numbers (through a keyboard layout when "-k"
// names one) or, on a text console, as its keysyms.
#include "util/osdep.h"

#include "system/system.h"
#include "ui/console.h"
#include "ui/input.h"
#include "ui/keymaps.h"
#include "util/error.h"
#include "util/error-report.h"

// Last: ncurses defines OK, ERR and the KEY_ names as macros.
#include "ui/curses.h"

#include <array>
#include <cerrno>
#include <clocale>
#include <climits>
#include <iconv.h>
#include <vector>

// ---- Pad layout ----

namespace
{
// One axis: pad cells from *first shown at terminal cells *smin..*smax - 1.
void lay_out_axis(int pad, int term, int *first, int *smin, int *smax)
{
    // A terminal smaller than the pad shows the pad's middle: pad 80 on 60 columns gives first 10
    // and cells 0..59. Otherwise the pad sits whole in the middle: 80 on 100 columns gives 10..89,
    // so smax is 90.
    if (term < pad) {
        *first = (pad - term) / 2;
        *smin = 0;
        *smax = term;
    } else {
        *first = 0;
        *smin = (term - pad) / 2;
        *smax = *smin + pad;
    }
}
} // namespace

// The axes are settled separately, so one may be cropped while the other is centred. An 80x25 pad
// on a 100x20 terminal gives px 0 and columns 10..89, but py 2 and rows 0..19.
CursesPadLayout curses_pad_layout(int width, int height, int cols, int rows)
{
    CursesPadLayout l{};
    lay_out_axis(width, cols, &l.px, &l.sminx, &l.smaxx);
    lay_out_axis(height, rows, &l.py, &l.sminy, &l.smaxy);
    return l;
}

// Maps a pad cell to its terminal cell by undoing the crop and adding the margin. With px 10 and
// sminx 0, x 5 lands at -5 and the answer is false.
bool curses_cursor_on_terminal(const CursesPadLayout &l, int cols, int rows, int x, int y, int *tx,
                               int *ty)
{
    // A negative x means a hidden cursor. The outputs are left unwritten here, so a caller may
    // read them only after true.
    if (x < 0) {
        return false;
    }
    *tx = l.sminx + x - l.px;
    *ty = l.sminy + y - l.py;
    return *tx >= 0 && *tx < cols && *ty >= 0 && *ty < rows;
}

// ---- Glyphs ----

const uint16_t curses_control_glyphs[32] = {
    0x0020, 0x263A, 0x263B, 0x2665, 0x2666, 0x2663, 0x2660, 0x2022, 0x25D8, 0x25CB, 0x25D9,
    0x2642, 0x2640, 0x266A, 0x266B, 0x263C, 0x25BA, 0x25C4, 0x2195, 0x203C, 0x00B6, 0x00A7,
    0x25AC, 0x21A8, 0x2191, 0x2193, 0x2192, 0x2190, 0x221F, 0x2194, 0x25B2, 0x25BC,
};

// Pairs a UCS-2 character with the letter that names its shape in the terminal's alternate set, as
// NCURSES_WACS takes it. use_line_drawing searches the table linearly, so the order is free.
const CursesLineDrawing curses_line_drawing[32] = {
    {0x00A3, '}'}, {0x00B0, 'f'}, {0x00B1, 'g'}, {0x03C0, '{'}, {0x2190, ','}, {0x2191, '-'},
    {0x2192, '+'}, {0x2193, '.'}, {0x2264, 'y'}, {0x2265, 'z'}, {0x23BA, 'o'}, {0x23BB, 'p'},
    {0x23BC, 'r'}, {0x23BD, 's'}, {0x2500, 'q'}, {0x2502, 'x'}, {0x250C, 'l'}, {0x2510, 'k'},
    {0x2514, 'm'}, {0x2518, 'j'}, {0x251C, 't'}, {0x2524, 'u'}, {0x252C, 'w'}, {0x2534, 'v'},
    {0x253C, 'n'}, {0x256A, '|'}, {0x256C, 'i'}, {0x2588, '0'}, {0x2591, 'h'}, {0x2592, 'a'},
    {0x25A0, '~'}, {0x2666, '`'},
};

namespace
{
// iconv_open reports failure with this value, not with a null pointer.
const iconv_t NO_ICONV = reinterpret_cast<iconv_t>(intptr_t(-1));
// The longest native form of one font glyph.
constexpr size_t GLYPH_MB_MAX = 5;

// Converts IN (INLEN bytes) through CONV into OUT; the output length or -1.
ssize_t convert(iconv_t conv, const void *in, size_t inlen, char *out, size_t outlen)
{
    // One converter serves many glyphs, so each call starts by resetting its state; otherwise a
    // shift state or a failed conversion could carry over into the next glyph.
    iconv(conv, nullptr, nullptr, nullptr, nullptr);
    char *inp = static_cast<char *>(const_cast<void *>(in));
    char *outp = out;
    size_t outleft = outlen;
    // iconv counts inlen down as it reads, so anything left over is an incomplete conversion and
    // counts as failure too.
    if (iconv(conv, &inp, &inlen, &outp, &outleft) == size_t(-1) || inlen) {
        return -1;
    }
    // No terminator is written, so callers must pass this length on to mbrtowc.
    return ssize_t(outlen - outleft);
}

// The glyph is stored with plain attributes and pair 0, because curses_draw_rows supplies the
// colours for each cell. setcchar needs a terminated wide string, hence the second element.
void set_glyph(cchar_t *glyph, wchar_t wch)
{
    wchar_t wstr[2] = {wch, 0};
    setcchar(glyph, wstr, A_NORMAL, 0, nullptr);
}

// The glyph of font byte CH is the terminal character of UCS.
void convert_ucs(cchar_t glyphs[256], unsigned ch, uint16_t ucs, iconv_t conv)
{
    char mbch[MB_LEN_MAX];
    ssize_t len = convert(conv, &ucs, sizeof(ucs), mbch, sizeof(mbch));
    // On failure the entry keeps what it held: zero for a control code, or the earlier font
    // conversion for 0x7F.
    if (len < 0) {
        fprintf(stderr, "Could not convert 0x%04x from UCS-2 to a multibyte character: %s\n", ucs,
                strerror(errno));
        return;
    }
    wchar_t wch;
    mbstate_t ps{};
    // mbrtowc decodes by the LC_CTYPE locale, so the native charset given to iconv must be that
    // locale's. curses_display_init sets the locale and then asks for its codeset.
    size_t r = mbrtowc(&wch, mbch, size_t(len), &ps);
    if (r == size_t(-1) || r == size_t(-2)) {
        fprintf(stderr, "Could not convert 0x%04x from a multibyte character to wchar_t: %s\n", ucs,
                strerror(errno));
        return;
    }
    set_glyph(&glyphs[ch], wch);
}

// The glyph of font byte CH converted from the font's character set.
void convert_font_byte(cchar_t glyphs[256], unsigned ch, const char *font_charset, iconv_t conv)
{
    // A native form longer than this buffer makes iconv fail, and the byte is then treated like
    // one that has no conversion.
    char mbch[GLYPH_MB_MAX];
    uint8_t byte = uint8_t(ch);
    ssize_t len = convert(conv, &byte, 1, mbch, sizeof(mbch));
    if (len < 0) {
        fprintf(stderr,
                "Could not convert font glyph 0x%02x from %s to a multibyte character: %s\n", ch,
                font_charset, strerror(errno));
        return;
    }
    wchar_t wch;
    mbstate_t ps{};
    size_t r = mbrtowc(&wch, mbch, size_t(len), &ps);
    if (r == size_t(-1) || r == size_t(-2)) {
        fprintf(stderr,
                "Could not convert font glyph 0x%02x from a multibyte character to wchar_t: %s\n",
                ch, strerror(errno));
        return;
    }
    set_glyph(&glyphs[ch], wch);
}

// Replaces the glyphs that are box-drawing characters by the terminal's
// line-drawing set.
void use_line_drawing(cchar_t glyphs[256], iconv_t native_to_ucs2)
{
    if (!_nc_wacs) {
        // No terminal yet: nothing to draw lines with.
        return;
    }
    for (unsigned i = 0; i < 256; i++) {
        // Zero marks an entry whose conversion failed; there is no character to look up.
        wchar_t wch = glyphs[i].chars[0];
        if (!wch) {
            continue;
        }
        char mbch[MB_LEN_MAX];
        mbstate_t ps{};
        size_t len = wcrtomb(mbch, wch, &ps);
        if (len == size_t(-1)) {
            fprintf(stderr, "Could not convert 0x%04lx from wchar_t to a multibyte character: %s\n",
                    long(wch), strerror(errno));
            continue;
        }
        // The output has room for exactly one 16-bit unit. A character that needs more makes iconv
        // fail, and its glyph stays as converted.
        uint16_t ucs = 0;
        if (convert(native_to_ucs2, mbch, len, reinterpret_cast<char *>(&ucs), sizeof(ucs)) !=
            ssize_t(sizeof(ucs))) {
            fprintf(stderr, "Could not convert 0x%04lx from a multibyte character to UCS-2 : %s\n",
                    long(wch), strerror(errno));
            continue;
        }
        for (const CursesLineDrawing &d : curses_line_drawing) {
            if (d.ucs == ucs) {
                glyphs[i] = *NCURSES_WACS(d.acs);
                break;
            }
        }
    }
}
} // namespace

// Fills the table in layers, later ones overriding earlier ones: pictures for control codes, the
// font's charset, 0x7F, then line drawing. False means a converter could not be opened; a single
// glyph that fails is only reported and leaves the result true.
bool curses_make_glyphs(const char *font_charset, const char *native, cchar_t glyphs[256])
{
    // A zero entry later tells curses_draw_rows to fall back to the raw byte, so failed
    // conversions need no further handling.
    memset(glyphs, 0, 256 * sizeof(cchar_t));
    // iconv_open takes the target charset first, then the source.
    iconv_t ucs2_to_native = iconv_open(native, "UCS-2");
    if (ucs2_to_native == NO_ICONV) {
        fprintf(stderr, "Could not convert font glyphs from UCS-2: '%s'\n", strerror(errno));
        return false;
    }
    iconv_t native_to_ucs2 = iconv_open("UCS-2", native);
    if (native_to_ucs2 == NO_ICONV) {
        iconv_close(ucs2_to_native);
        fprintf(stderr, "Could not convert font glyphs to UCS-2: '%s'\n", strerror(errno));
        return false;
    }
    iconv_t font_conv = iconv_open(native, font_charset);
    if (font_conv == NO_ICONV) {
        iconv_close(ucs2_to_native);
        iconv_close(native_to_ucs2);
        fprintf(stderr, "Could not convert font glyphs from %s: '%s'\n", font_charset,
                strerror(errno));
        return false;
    }
    // A charset conversion would turn these bytes into control characters, so their pictures come
    // from the table instead: byte 1 becomes 0x263A.
    for (unsigned i = 0; i < 0x20; i++) {
        convert_ucs(glyphs, i, curses_control_glyphs[i], ucs2_to_native);
    }
    for (unsigned i = 0x20; i < 0x100; i++) {
        convert_font_byte(glyphs, i, font_charset, font_conv);
    }
    // This must follow the loop above, which stored the charset's own reading of 0x7F.
    convert_ucs(glyphs, 0x7F, 0x2302, ucs2_to_native);
    // In UTF-8 the box-drawing characters have a native form already, so only other codesets go
    // through the line-drawing set.
    if (strcmp(native, "UTF-8") != 0) {
        use_line_drawing(glyphs, native_to_ucs2);
    }
    iconv_close(ucs2_to_native);
    iconv_close(native_to_ucs2);
    iconv_close(font_conv);
    return true;
}

// ---- Rows ----

void curses_draw_rows(WINDOW *pad, int pad_width, const uint32_t *screen, int gwidth, int y, int h,
                      const cchar_t glyphs[256])
{
    // The pad is null until curses_calc_pad has run, and stays so when its size is zero; drawing
    // is then skipped.
    if (!pad || pad_width <= 0 || gwidth <= 0 || y < 0 || h <= 0) {
        return;
    }
    // Only cells that exist both in the console and on the pad are drawn, while the row stride
    // stays gwidth. With gwidth 80 and a 60-column pad, row 2 starts at cell 160 and 60 cells are
    // drawn.
    const int n = MIN(gwidth, pad_width);
    std::vector<cchar_t> line(static_cast<size_t>(n));
    for (int row = y; row < y + h && row < getmaxy(pad); row++) {
        size_t first = size_t(row) * size_t(gwidth);
        // The console's reported size may exceed the cell buffer, so rows that start past its end
        // are dropped, and the count below cuts short the row that crosses it.
        if (first >= ZUVO_TEXT_CELLS_MAX) {
            break;
        }
        int cells = int(MIN(size_t(n), ZUVO_TEXT_CELLS_MAX - first));
        for (int x = 0; x < cells; x++) {
            // The low byte picks the glyph, bits 8-15 the colour pair, and the bits above are
            // curses attributes. Cell 0x0741 is glyph 0x41 in pair 7, white on black.
            uint32_t cell = screen[first + size_t(x)];
            unsigned ch = cell & 0xff;
            wchar_t wch[2] = {glyphs[ch].chars[0] ? glyphs[ch].chars[0] : wchar_t(ch), 0};
            setcchar(&line[size_t(x)], wch, attr_t(cell & ~0xffu), short((cell >> 8) & 0xff),
                     nullptr);
        }
        mvwadd_wchnstr(pad, row, 0, line.data(), cells);
    }
}

// ---- Keys ----

namespace
{
// The highest valid index, not a count: KeyTable has one element more.
constexpr int KEYCODE_MAX = 510;

// Maps a character below 256 to a key or keysym. Entries start at -1, meaning no mapping, so the
// builders set only the ones they know.
struct CharTable {
    std::array<int, 256> v;
    constexpr CharTable() : v()
    {
        for (int &e : v) {
            e = -1;
        }
    }
};
// The same for curses function-key codes, which start above 255 and therefore need a longer table.
struct KeyTable {
    std::array<int, KEYCODE_MAX + 1> v;
    constexpr KeyTable() : v()
    {
        for (int &e : v) {
            e = -1;
        }
    }
};

// The tables below also write these flags as plain numbers above the low byte: '!' is 0x102, key
// 0x02 (the 1 key) with Shift.
constexpr int SHIFT = CURSES_KEY_SHIFT;
constexpr int CTRL = CURSES_KEY_CTRL;
constexpr int ALT = CURSES_KEY_ALT;
constexpr int ALTGR = CURSES_KEY_ALTGR;

// The key numbers of the letters A-Z, without their Shift.
constexpr int letter_keys[26] = {0x1e, 0x30, 0x2e, 0x20, 0x12, 0x21, 0x22, 0x23, 0x17,
                                 0x24, 0x25, 0x26, 0x32, 0x31, 0x18, 0x19, 0x10, 0x13,
                                 0x1f, 0x14, 0x16, 0x2f, 0x11, 0x2d, 0x15, 0x2c};

// Characters on a US keyboard.
constexpr CharTable make_keycode_chars()
{
    // The controls are indexed by character code. Code 1 is 0x21e, the A key 0x1e with Ctrl. Codes
    // 9, 0x0a and 0x0d carry no Ctrl, since a terminal sends the same bytes for Tab and Enter, and
    // 0x1b is Escape, key 1.
    CharTable t;
    constexpr int controls[32] = {
        0x203, 0x21e, 0x230, 0x22e, 0x220, 0x212, 0x221, 0x222, 0x223, 0xf,   0x1c,
        0x225, 0x226, 0x1c,  0x231, 0x218, 0x219, 0x210, 0x213, 0x21f, 0x214, 0x216,
        0x22f, 0x211, 0x22d, 0x215, 0x22c, 0x1,   0x22b, 0x21b, 0x207, 0x20c,
    };
    for (int i = 0; i < 32; i++) {
        t.v[size_t(i)] = controls[i];
    }
    struct P {
        char c;
        int code;
    };
    constexpr P printable[] = {
        {' ', 0x39},  {'!', 0x102}, {'"', 0x128}, {'#', 0x104}, {'$', 0x105}, {'%', 0x106},
        {'&', 0x108}, {'\'', 0x28}, {'(', 0x10a}, {')', 0x10b}, {'*', 0x109}, {'+', 0x10d},
        {',', 0x33},  {'-', 0xc},   {'.', 0x34},  {'/', 0x35},  {'0', 0xb},   {':', 0x127},
        {';', 0x27},  {'<', 0x133}, {'=', 0xd},   {'>', 0x134}, {'?', 0x135}, {'@', 0x103},
        {'[', 0x1a},  {'\\', 0x2b}, {']', 0x1b},  {'^', 0x107}, {'_', 0x10c}, {'`', 0x29},
        {'{', 0x11a}, {'|', 0x12b}, {'}', 0x11b}, {'~', 0x129},
    };
    for (const P &p : printable) {
        t.v[size_t(p.c)] = p.code;
    }
    // The digit keys are numbered from 1: '1' is 0x02 and '9' is 0x0a. '0' follows at 0x0b, so it
    // stands in the list above.
    for (int d = 1; d <= 9; d++) {
        t.v[size_t('0' + d)] = 0x1 + d;
    }
    for (int i = 0; i < 26; i++) {
        t.v[size_t('A' + i)] = SHIFT | letter_keys[i];
        t.v[size_t('a' + i)] = letter_keys[i];
    }
    t.v[0x7f] = 0xe;
    return t;
}

// ncurses function keys.
constexpr KeyTable make_keycode_keys()
{
    // Indexes are the ncurses KEY_ values. Bit 0x80 in a key number marks the PC's extended keys:
    // down is 0x50 with 0x80, which gives 0xd0.
    KeyTable t;
    t.v[258] = 0xd0; // down
    t.v[259] = 0xc8; // up
    t.v[260] = 0xcb; // left
    t.v[261] = 0xcd; // right
    t.v[262] = 0xc7; // home
    t.v[263] = 0x0e; // backspace
    constexpr int fkeys[12] = {0x3b, 0x3c, 0x3d, 0x3e, 0x3f, 0x40,
                               0x41, 0x42, 0x43, 0x44, 0x57, 0x58};
    // ncurses numbers F1 as 265, and terminals commonly report Shift-F1 as F13, which is 277. F11
    // and F12 break the run of key numbers, hence the list.
    for (int i = 0; i < 12; i++) {
        t.v[size_t(265 + i)] = fkeys[i];         // F1-F12
        t.v[size_t(277 + i)] = SHIFT | fkeys[i]; // shifted F1-F12
    }
    t.v[330] = 0xd3;  // delete
    t.v[331] = 0xd2;  // insert
    t.v[338] = 0xd1;  // page down
    t.v[339] = 0xc9;  // page up
    t.v[343] = 0x1c;  // enter
    t.v[353] = 0x10f; // back tab
    t.v[360] = 0xcf;  // end
    t.v[396] = 0x1d1; // shifted page down
    t.v[398] = 0x1c9; // shifted page up
    return t;
}

// Keysyms of the layout's names (the named keys carry curses key codes).
constexpr CharTable make_keysym_chars()
{
    // Only the characters whose layout keysym differs from their code are listed; for the rest
    // curses_process_keys falls back on the code. 0x157 and 0x107 are the values curses_key_names
    // gives Return and BackSpace.
    CharTable t;
    t.v[0x0a] = 0x157; // Return
    t.v[0x0d] = 0x157;
    t.v[0x1b] = 0x1b;  // Escape
    t.v[0x7f] = 0x107; // BackSpace
    return t;
}

constexpr KeyTable make_keysym_keys()
{
    // Only shifted keys need an entry. An unshifted one already has its keysym as its code: down
    // is 258, or 0x102, the value of "Down" in curses_key_names.
    KeyTable t;
    t.v[353] = 0x9 | CURSES_KEYSYM_SHIFT;   // Tab
    t.v[396] = 0x152 | CURSES_KEYSYM_SHIFT; // Next
    t.v[398] = 0x153 | CURSES_KEYSYM_SHIFT; // Prior
    return t;
}

// The text consoles' keysyms.
constexpr CharTable make_textcon_chars()
{
    // The terminal is in nonl mode, so Enter arrives as a carriage return; both codes become a
    // newline. Other characters are sent unchanged.
    CharTable t;
    t.v[0x0a] = '\n';
    t.v[0x0d] = '\n';
    t.v[0x7f] = 0x7f;
    return t;
}

constexpr KeyTable make_textcon_keys()
{
    KeyTable t;
    t.v[258] = 0xe142; // down
    t.v[259] = 0xe141; // up
    t.v[260] = 0xe144; // left
    t.v[261] = 0xe143; // right
    t.v[262] = 0xe101; // home
    t.v[263] = 0x7f;   // backspace
    t.v[330] = 0xe103; // delete
    t.v[338] = 0xe106; // page down
    t.v[339] = 0xe105; // page up
    t.v[343] = '\n';   // enter
    t.v[360] = 0xe104; // end
    return t;
}

constexpr CharTable keycode_chars = make_keycode_chars();
constexpr KeyTable keycode_keys = make_keycode_keys();
constexpr CharTable keysym_chars = make_keysym_chars();
constexpr KeyTable keysym_keys = make_keysym_keys();
constexpr CharTable textcon_chars = make_textcon_chars();
constexpr KeyTable textcon_keys = make_textcon_keys();
} // namespace

// These hold bare pointers without lengths, so the range checks in curses2foo must agree with the
// sizes of CharTable and KeyTable.
const CursesKeyTables curses2keycode = {keycode_chars.v.data(), keycode_keys.v.data()};
const CursesKeyTables curses2keysym = {keysym_chars.v.data(), keysym_keys.v.data()};
const CursesKeyTables curses2textcon = {textcon_chars.v.data(), textcon_keys.v.data()};

// Looks VALUE up in the table that KIND selects. Out-of-range values and unmapped keys both give
// -1, so callers need no range check of their own.
int curses2foo(const CursesKeyTables &t, int value, CursesKeyKind kind)
{
    switch (kind) {
    case CURSES_KEYKIND_KEYCODE:
        return value < 0 || value > KEYCODE_MAX ? -1 : t.keys[value];
    case CURSES_KEYKIND_CHAR:
        return value < 0 || value >= 256 ? -1 : t.chars[value];
    // Key codes win, and characters are tried only when there is none. For 'a' (0x61) the key
    // tables hold -1, as their first entry is 258, so the character table decides.
    case CURSES_KEYKIND_CHAR_OR_KEYCODE: {
        int r = curses2foo(t, value, CURSES_KEYKIND_KEYCODE);
        return r != -1 ? r : curses2foo(t, value, CURSES_KEYKIND_CHAR);
    }
    }
    return -1;
}

// Several names may share a value, such as "Next" and "Page_Down". The null name ends the list,
// and the array size counts it, so adding a name means raising the size.
const name2keysym_t curses_key_names[236] = {
    // The Latin-1 keysyms.
    {"space", 0x020},
    {"exclam", 0x021},
    {"quotedbl", 0x022},
    {"numbersign", 0x023},
    {"dollar", 0x024},
    {"percent", 0x025},
    {"ampersand", 0x026},
    {"apostrophe", 0x027},
    {"parenleft", 0x028},
    {"parenright", 0x029},
    {"asterisk", 0x02a},
    {"plus", 0x02b},
    {"comma", 0x02c},
    {"minus", 0x02d},
    {"period", 0x02e},
    {"slash", 0x02f},
    {"0", 0x030},
    {"1", 0x031},
    {"2", 0x032},
    {"3", 0x033},
    {"4", 0x034},
    {"5", 0x035},
    {"6", 0x036},
    {"7", 0x037},
    {"8", 0x038},
    {"9", 0x039},
    {"colon", 0x03a},
    {"semicolon", 0x03b},
    {"less", 0x03c},
    {"equal", 0x03d},
    {"greater", 0x03e},
    {"question", 0x03f},
    {"at", 0x040},
    {"A", 0x041},
    {"B", 0x042},
    {"C", 0x043},
    {"D", 0x044},
    {"E", 0x045},
    {"F", 0x046},
    {"G", 0x047},
    {"H", 0x048},
    {"I", 0x049},
    {"J", 0x04a},
    {"K", 0x04b},
    {"L", 0x04c},
    {"M", 0x04d},
    {"N", 0x04e},
    {"O", 0x04f},
    {"P", 0x050},
    {"Q", 0x051},
    {"R", 0x052},
    {"S", 0x053},
    {"T", 0x054},
    {"U", 0x055},
    {"V", 0x056},
    {"W", 0x057},
    {"X", 0x058},
    {"Y", 0x059},
    {"Z", 0x05a},
    {"bracketleft", 0x05b},
    {"backslash", 0x05c},
    {"bracketright", 0x05d},
    {"asciicircum", 0x05e},
    {"underscore", 0x05f},
    {"grave", 0x060},
    {"a", 0x061},
    {"b", 0x062},
    {"c", 0x063},
    {"d", 0x064},
    {"e", 0x065},
    {"f", 0x066},
    {"g", 0x067},
    {"h", 0x068},
    {"i", 0x069},
    {"j", 0x06a},
    {"k", 0x06b},
    {"l", 0x06c},
    {"m", 0x06d},
    {"n", 0x06e},
    {"o", 0x06f},
    {"p", 0x070},
    {"q", 0x071},
    {"r", 0x072},
    {"s", 0x073},
    {"t", 0x074},
    {"u", 0x075},
    {"v", 0x076},
    {"w", 0x077},
    {"x", 0x078},
    {"y", 0x079},
    {"z", 0x07a},
    {"braceleft", 0x07b},
    {"bar", 0x07c},
    {"braceright", 0x07d},
    {"asciitilde", 0x07e},
    {"nobreakspace", 0x0a0},
    {"exclamdown", 0x0a1},
    {"cent", 0x0a2},
    {"sterling", 0x0a3},
    {"currency", 0x0a4},
    {"yen", 0x0a5},
    {"brokenbar", 0x0a6},
    {"section", 0x0a7},
    {"diaeresis", 0x0a8},
    {"copyright", 0x0a9},
    {"ordfeminine", 0x0aa},
    {"guillemotleft", 0x0ab},
    {"notsign", 0x0ac},
    {"hyphen", 0x0ad},
    {"registered", 0x0ae},
    {"macron", 0x0af},
    {"degree", 0x0b0},
    {"plusminus", 0x0b1},
    {"twosuperior", 0x0b2},
    {"threesuperior", 0x0b3},
    {"acute", 0x0b4},
    {"mu", 0x0b5},
    {"paragraph", 0x0b6},
    {"periodcentered", 0x0b7},
    {"cedilla", 0x0b8},
    {"onesuperior", 0x0b9},
    {"masculine", 0x0ba},
    {"guillemotright", 0x0bb},
    {"onequarter", 0x0bc},
    {"onehalf", 0x0bd},
    {"threequarters", 0x0be},
    {"questiondown", 0x0bf},
    {"Agrave", 0x0c0},
    {"Aacute", 0x0c1},
    {"Acircumflex", 0x0c2},
    {"Atilde", 0x0c3},
    {"Adiaeresis", 0x0c4},
    {"Aring", 0x0c5},
    {"AE", 0x0c6},
    {"Ccedilla", 0x0c7},
    {"Egrave", 0x0c8},
    {"Eacute", 0x0c9},
    {"Ecircumflex", 0x0ca},
    {"Ediaeresis", 0x0cb},
    {"Igrave", 0x0cc},
    {"Iacute", 0x0cd},
    {"Icircumflex", 0x0ce},
    {"Idiaeresis", 0x0cf},
    {"ETH", 0x0d0},
    {"Eth", 0x0d0},
    {"Ntilde", 0x0d1},
    {"Ograve", 0x0d2},
    {"Oacute", 0x0d3},
    {"Ocircumflex", 0x0d4},
    {"Otilde", 0x0d5},
    {"Odiaeresis", 0x0d6},
    {"multiply", 0x0d7},
    {"Ooblique", 0x0d8},
    {"Oslash", 0x0d8},
    {"Ugrave", 0x0d9},
    {"Uacute", 0x0da},
    {"Ucircumflex", 0x0db},
    {"Udiaeresis", 0x0dc},
    {"Yacute", 0x0dd},
    {"THORN", 0x0de},
    {"Thorn", 0x0de},
    {"ssharp", 0x0df},
    {"agrave", 0x0e0},
    {"aacute", 0x0e1},
    {"acircumflex", 0x0e2},
    {"atilde", 0x0e3},
    {"adiaeresis", 0x0e4},
    {"aring", 0x0e5},
    {"ae", 0x0e6},
    {"ccedilla", 0x0e7},
    {"egrave", 0x0e8},
    {"eacute", 0x0e9},
    {"ecircumflex", 0x0ea},
    {"ediaeresis", 0x0eb},
    {"igrave", 0x0ec},
    {"iacute", 0x0ed},
    {"icircumflex", 0x0ee},
    {"idiaeresis", 0x0ef},
    {"eth", 0x0f0},
    {"ntilde", 0x0f1},
    {"ograve", 0x0f2},
    {"oacute", 0x0f3},
    {"ocircumflex", 0x0f4},
    {"otilde", 0x0f5},
    {"odiaeresis", 0x0f6},
    {"division", 0x0f7},
    {"oslash", 0x0f8},
    {"ooblique", 0x0f8},
    {"ugrave", 0x0f9},
    {"uacute", 0x0fa},
    {"ucircumflex", 0x0fb},
    {"udiaeresis", 0x0fc},
    {"yacute", 0x0fd},
    {"thorn", 0x0fe},
    {"ydiaeresis", 0x0ff},
    // The named keys, as curses key codes.
    {"BackSpace", 0x107},
    {"Tab", 0x009},
    {"Return", 0x157},
    {"Right", 0x105},
    {"Left", 0x104},
    {"Up", 0x103},
    {"Down", 0x102},
    {"Next", 0x152},
    {"Page_Down", 0x152},
    {"Prior", 0x153},
    {"Page_Up", 0x153},
    {"Insert", 0x14b},
    {"Delete", 0x14a},
    {"Home", 0x106},
    {"End", 0x168},
    {"F1", 0x109},
    {"F2", 0x10a},
    {"F3", 0x10b},
    {"F4", 0x10c},
    {"F5", 0x10d},
    {"F6", 0x10e},
    {"F7", 0x10f},
    {"F8", 0x110},
    {"F9", 0x111},
    {"F10", 0x112},
    {"F11", 0x113},
    {"F12", 0x114},
    {"F13", 0x115},
    {"F14", 0x116},
    {"F15", 0x117},
    {"F16", 0x118},
    {"F17", 0x119},
    {"F18", 0x11a},
    {"F19", 0x11b},
    {"F20", 0x11c},
    {"F21", 0x11d},
    {"F22", 0x11e},
    {"F23", 0x11f},
    {"F24", 0x120},
    {"Escape", 0x01b},
    {nullptr, 0},
};

namespace
{
// One key of a graphic console: a terminal reports no releases, so the key
// is pressed and released, inside the modifiers its flags name.
void send_key(CursesKeyPort &port, int keycode)
{
    // The caller must have filtered out -1, in which each flag bit would be set.
    struct Mod {
        int flag, key;
    };
    // Modifiers go down in this order and come up in reverse, so the key is struck while they are
    // held. 0x21e sends 0x1d down, 0x1e down, 0x1e up, 0x1d up.
    constexpr Mod mods[] = {{SHIFT, 0x2a}, {CTRL, 0x1d}, {ALT, 0x38}, {ALTGR, 0xb8}};
    for (const Mod &m : mods) {
        if (keycode & m.flag) {
            port.key_number(m.key, true);
        }
    }
    port.key_number(keycode & SCANCODE_KEYMASK, true);
    port.key_number(keycode & SCANCODE_KEYMASK, false);
    for (int i = int(ARRAY_SIZE(mods)) - 1; i >= 0; i--) {
        if (keycode & mods[i].flag) {
            port.key_number(mods[i].key, false);
        }
    }
}

CursesKeyKind read_kind(int r)
{
    // Callers must deal with ERR first; here it would abort the program.
    g_assert(r == OK || r == KEY_CODE_YES);
    return r == KEY_CODE_YES ? CURSES_KEYKIND_KEYCODE : CURSES_KEYKIND_CHAR;
}
} // namespace

void curses_process_keys(CursesKeyPort &port, kbd_layout_t *layout)
{
    // Drains the input that is waiting and returns at the first ERR. The port's read must
    // therefore not block, which nodelay ensures for the terminal.
    for (;;) {
        wint_t wch = 0;
        int r = port.read(&wch);
        if (r == ERR) {
            return;
        }
        CursesKeyKind kind = read_kind(r);
        if (kind == CURSES_KEYKIND_CHAR && wch == 0xFFFF) {
            return;
        }
        int chr = int(wch);
        // The kind is tested as well, because a character may have the same number as the resize
        // code. A resize is no key and must not reach the tables.
        if (kind == CURSES_KEYKIND_KEYCODE && chr == CURSES_KEY_RESIZE) {
            port.resized();
            continue;
        }
        // chr and kind stay untouched for later: the layout and the text console each translate
        // them again with their own table.
        int keycode = curses2foo(curses2keycode, chr, kind);
        int keycode_alt = 0;
        if (keycode == 1) {
            // Escape: with a key right behind it, that key with Alt.
            wint_t next = 0;
            int nr = port.read(&next);
            // With nothing behind it, Escape is sent as itself, and chr and kind still describe
            // it.
            if (nr != ERR) {
                kind = read_kind(nr);
                chr = int(next);
                keycode_alt = ALT;
                keycode = curses2foo(curses2keycode, chr, kind);
                if (keycode != -1) {
                    keycode |= ALT;
                    // Alt-1..9 show consoles 0-8 and reach no guest.
                    if (keycode >= (ALT | 0x02) && keycode <= (ALT | 0x0a)) {
                        // Key 0x02 with Alt is Alt-1 and gives index 0; 0x0a gives 8. The result
                        // is ignored, so the key is swallowed even when no such console exists.
                        // The test runs before the layout and so goes by US key positions.
                        port.select_console(unsigned(keycode - (ALT | 0x02)));
                        continue;
                    }
                }
            }
        }
        // The layout's answer replaces the US one entirely, even a -1, so characters missing from
        // a US keyboard can still be found. That is why Alt was kept apart in keycode_alt.
        if (layout) {
            int keysym = curses2foo(curses2keysym, chr, kind);
            if (keysym == -1) {
                keysym = chr;
                // A control character is looked up as its letter with Ctrl: 0x01 becomes 'A', then
                // 'a', since the upper-case name would stand for the shifted key. 0x1c becomes a
                // backslash and needs no change of case.
                if (kind == CURSES_KEYKIND_CHAR && chr < 0x20) {
                    keysym = chr + 0x40;
                    if (keysym >= 'A' && keysym <= 'Z') {
                        keysym += 'a' - 'A';
                    }
                    keysym |= CURSES_KEYSYM_CTRL;
                }
            }
            // The low 24 bits are the keysym proper and the bits above are modifier flags, which
            // the layout must not see.
            keycode = keysym2scancode(layout, keysym & 0xFFFFFF, nullptr, false);
            if (keycode == 0) {
                continue;
            }
            // Moves the flags from bit 24 upwards to bit 8 upwards, where send_key expects them.
            keycode |= (keysym >> 24) << 8;
            keycode |= keycode_alt;
        }
        if (keycode == -1) {
            continue;
        }
        if (port.console_is_graphic()) {
            send_key(port, keycode);
        } else {
            // Text consoles take the character rather than the key number, so keycode only decided
            // that the key is known. Letters and digits have no entry and go out as they are.
            int keysym = curses2foo(curses2textcon, chr, kind);
            port.keysym(keysym == -1 ? chr : keysym);
        }
    }
}

// ---- Colours ----

void curses_setup_colours(void)
{
    // VGA colour numbers to curses colours.
    constexpr short colour_default[8] = {
        COLOR_BLACK, COLOR_BLUE,    COLOR_GREEN,  COLOR_CYAN,
        COLOR_RED,   COLOR_MAGENTA, COLOR_YELLOW, COLOR_WHITE,
    };
    // Pair 0 is the terminal's own default, which curses keeps.
    // Pair numbers may pass a short's range.
    for (int n = 1; n < 64 && n < COLOR_PAIRS; n++) {
        // The low three bits choose the foreground and the next three the background: pair 12 is 4
        // + 8 * 1, red on blue.
        init_extended_pair(n, colour_default[n & 7], colour_default[n >> 3]);
    }
    // A cell's pair byte can name pairs up to 255, so those beyond the 64 combinations get a
    // readable default.
    for (int n = 64; n < COLOR_PAIRS; n++) {
        init_extended_pair(n, COLOR_WHITE, COLOR_BLACK);
    }
}

// ---- The front end ----

namespace
{
DisplayChangeListener *dcl;
// Holds ZUVO_TEXT_CELLS_MAX cells from start to cleanup. A console resize changes only the stride,
// gwidth, never the allocation.
uint32_t *screen;
WINDOW *screenpad;
// The pad's size, which differs from the console's size below when the console is not of fixed
// size.
int width, height;
int gwidth, gheight;
// Asks the next curses_refresh to rebuild the pad and have the console redrawn. Set at start and
// on a console switch.
int invalidate;
// Goes with screenpad: both are renewed together in curses_calc_pad.
CursesPadLayout pad;
const char *font_charset = "CP437";
cchar_t *vga_to_curses;
kbd_layout_t *kbd_layout;
// Lets the cleanup call endwin only while curses holds the terminal.
bool curses_on;
// The console's text cursor, x negative while it is hidden.
int cursor_x = -1, cursor_y;

// Declared ahead because TerminalPort registers the listener again with it, while its callbacks
// are defined further down.
extern const DisplayChangeListenerOps dcl_ops;

void stage_pad()
{
    // curses takes the last row and column inclusively, so an empty area cannot be expressed in
    // the call below and must be caught here.
    if (!screenpad || pad.smaxy <= pad.sminy || pad.smaxx <= pad.sminx) {
        return;
    }
    // The refresh leaves the terminal's cursor where the pad's is; drawing
    // rows moved the pad's.
    if (cursor_x >= 0) {
        wmove(screenpad, cursor_y, cursor_x);
    }
    // Only stages the pad; the terminal changes when the caller runs doupdate.
    pnoutrefresh(screenpad, pad.py, pad.px, pad.sminy, pad.sminx, pad.smaxy - 1, pad.smaxx - 1);
}

// Rebuilds the pad for the present console and terminal sizes. The new pad is blank, so the caller
// must see that the rows are drawn again.
void curses_calc_pad()
{
    // A fixed-size console keeps its own size and is centred or cropped. Any other gets a pad as
    // large as the terminal, which makes all the offsets zero.
    if (zuvo_console_is_fixedsize(dcl->con)) {
        width = gwidth;
        height = gheight;
    } else {
        width = COLS;
        height = LINES;
    }
    // Cleared as well as deleted, because a zero size below creates no new pad and the drawing
    // code tests for null.
    if (screenpad) {
        delwin(screenpad);
        screenpad = nullptr;
    }
    // Wipes the whole terminal, since a smaller or shifted pad would leave the old one's cells
    // standing in the margins.
    clear();
    refresh();
    if (width > 0 && height > 0) {
        screenpad = newpad(height, width);
    }
    pad = curses_pad_layout(width, height, COLS, LINES);
}

void curses_update(DisplayChangeListener *, int, int y, int, int h)
{
    // The reported width (last minus first column) is no row stride: rows
    // are laid out as wide as the console last said it is.
    curses_draw_rows(screenpad, width, screen, gwidth, y, h, vga_to_curses);
    stage_pad();
    doupdate();
}

void curses_resize(DisplayChangeListener *, int w, int h)
{
    // Rebuilding clears the terminal, so a repeated report of the same size must not get that far.
    if (w == gwidth && h == gheight) {
        return;
    }
    // Stored first, because curses_calc_pad takes a fixed-size console's pad size from them.
    gwidth = w;
    gheight = h;
    curses_calc_pad();
}

void curses_cursor_position(DisplayChangeListener *l, int x, int y)
{
    int tx, ty;
    if (curses_cursor_on_terminal(pad, COLS, LINES, x, y, &tx, &ty)) {
        cursor_x = x;
        cursor_y = y;
        move(ty, tx);
        curs_set(1);
        // curses shows level 2 as a more prominent cursor where the terminal has one; text
        // consoles get it and graphic ones keep the normal cursor.
        if (!zuvo_console_is_graphic(l->con)) {
            curs_set(2);
        }
        stage_pad();
        doupdate();
        return;
    }
    // Reached for a hidden cursor and for one in a cropped part of the pad. The negative x stops
    // stage_pad from placing it.
    cursor_x = -1;
    curs_set(0);
}

// The terminal and the machine, for the key loop.
class TerminalPort : public CursesKeyPort
{
  public:
    // stdscr has keypad and nodelay set at start, so this gives OK for a character, KEY_CODE_YES
    // for a function key and ERR at once when nothing waits.
    int read(wint_t *ch) override { return wget_wch(stdscr, ch); }
    void resized() override
    {
        clear();
        refresh();
        curses_calc_pad();
        // The rebuilt pad is blank, and screen still holds the cells, so each row is drawn again
        // without asking the console.
        curses_update(dcl, 0, 0, width, height);
    }
    bool select_console(unsigned index) override
    {
        ZuvoConsole *con = zuvo_console_lookup_by_index(index);
        if (!con) {
            return false;
        }
        // Blanks what the old console left around its pad; the new one may be smaller.
        erase();
        wnoutrefresh(stdscr);
        zuvo_console_unregister_listener(dcl);
        zuvo_console_register_listener(con, dcl, &dcl_ops);
        // The pad is still laid out for the old console; the next curses_refresh rebuilds it.
        invalidate = 1;
        return true;
    }
    bool console_is_graphic() override { return zuvo_console_is_graphic(dcl->con); }
    void key_number(int num, bool down) override
    {
        zuvo_input_event_send_key_number(nullptr, num, down);
        zuvo_input_event_send_key_delay(0);
    }
    void keysym(int keysym) override
    {
        // The cast below is valid only for a text console, hence the type check.
        if (dcl->con && ZUVO_IS_TEXT_CONSOLE(dcl->con)) {
            zuvo_text_console_put_keysym(reinterpret_cast<ZuvoTextConsole *>(dcl->con), keysym);
        }
    }
};

void curses_refresh(DisplayChangeListener *l)
{
    // Must come before the text update, so that rows are drawn into a pad of the right size.
    if (invalidate) {
        clear();
        refresh();
        curses_calc_pad();
        zuvo_console_hw_invalidate(l->con);
        invalidate = 0;
    }
    zuvo_console_hw_text_update(l->con, screen);
    // The port keeps no state of its own, so a fresh one for each refresh is enough.
    TerminalPort port;
    curses_process_keys(port, kbd_layout);
}

const DisplayChangeListenerOps dcl_ops = {
    .dpy_name = "curses",
    .dpy_refresh = curses_refresh,
    .dpy_text_cursor = curses_cursor_position,
    .dpy_text_resize = curses_resize,
    .dpy_text_update = curses_update,
};

// Runs both as the display's cleanup and as an exit hook, so it may be called twice. Each resource
// is cleared once released, which makes the second call do nothing.
void curses_cleanup()
{
    if (curses_on) {
        endwin();
        curses_on = false;
    }
    // Unregistered before the pad and buffers go, since the listener's callbacks use them.
    if (dcl) {
        zuvo_console_unregister_listener(dcl);
        delete dcl;
        dcl = nullptr;
    }
    if (screenpad) {
        delwin(screenpad);
        screenpad = nullptr;
    }
    g_free(vga_to_curses);
    vga_to_curses = nullptr;
    g_free(screen);
    screen = nullptr;
    if (kbd_layout) {
        kbd_layout_free(kbd_layout);
        kbd_layout = nullptr;
    }
}

void curses_display_init(DisplayState *, DisplayOptions *opts)
{
    // Needed before initscr and g_get_codeset, as both go by the locale's character set.
    setlocale(LC_CTYPE, "");
    if (opts->u.curses.charset) {
        font_charset = opts->u.curses.charset;
    }
    screen = g_new0(uint32_t, ZUVO_TEXT_CELLS_MAX);
    vga_to_curses = g_new0(cchar_t, 256);

    // Every way out, a fatal error included, gives the terminal back.
    static bool exit_hook;
    if (!exit_hook) {
        atexit(curses_cleanup);
        exit_hook = true;
    }
    initscr();
    curses_on = true;
    noecho();
    intrflush(stdscr, FALSE);
    // curses_process_keys reads until ERR; a blocking read would hold up the refresh until a key
    // is pressed.
    nodelay(stdscr, TRUE);
    nonl();
    keypad(stdscr, TRUE);
    start_color();
    // Control characters arrive as input instead of raising signals, so Ctrl-C reaches the guest
    // as 0x22e.
    raw();
    scrollok(stdscr, FALSE);
    // The time in milliseconds that curses waits after an Escape byte for the rest of a function
    // key's sequence. A long wait would delay a lone Escape.
    set_escdelay(25);
    // Follows start_color, which sets COLOR_PAIRS.
    curses_setup_colours();

    // The glyphs are made only after initscr, because the line-drawing set they may use does not
    // exist before it.
    g_autofree char *native = g_get_codeset();
    if (!curses_make_glyphs(font_charset, native, vga_to_curses)) {
        // exit runs the hook set above, which restores the terminal.
        exit(1);
    }
    if (keyboard_layout) {
        kbd_layout = kbd_layout_new(curses_key_names, keyboard_layout, &error_fatal);
    }
    dcl = new DisplayChangeListener();
    // Comes after the buffers, glyphs and layout are ready, as the callbacks depend on them. The
    // pad is still missing, but drawing skips a null pad until the first refresh builds it.
    zuvo_console_register_listener(zuvo_console_lookup_default(), dcl, &dcl_ops);
    invalidate = 1;
}

ZuvoDisplay curses_display = {
    .type = DISPLAY_TYPE_CURSES,
    .init = curses_display_init,
    .cleanup = curses_cleanup,
};

// Runs before main, so the display is registered without any other code naming it.
__attribute__((constructor)) void register_curses(void)
{
    zuvo_display_register(&curses_display);
}
} // namespace
