// The text-terminal front end ("-display curses"): the pieces its tests
// drive without a terminal of their own: the pad layout, the glyph table
// of the font bytes, the key tables and the key loop over a port that
// stands for the terminal and the machine.
#pragma once

#include "util/osdep.h"
#include "ui/keymaps.h"

#define NCURSES_WIDECHAR 1
#define NCURSES_NOMACROS 1
#include <curses.h>

#include <cwchar>

// ---- Pad layout ----

// Which part of a WIDTH x HEIGHT pad shows where on a COLS x ROWS terminal:
// pad cells from (px, py) go to the terminal rectangle sminx..smaxx - 1,
// sminy..smaxy - 1.  A small pad is centred, a large one cropped around its
// centre.
struct CursesPadLayout {
    int px, py;
    int sminx, sminy, smaxx, smaxy;
};
CursesPadLayout curses_pad_layout(int width, int height, int cols, int rows);

// Where the text cursor at console cell (X, Y) lies on the terminal; false
// when it is off the terminal (or X is negative: no cursor).
bool curses_cursor_on_terminal(const CursesPadLayout &l, int cols, int rows, int x, int y, int *tx,
                               int *ty);

// ---- Glyphs ----

// The terminal character of every font byte: 0x00-0x1F and 0x7F the PC's
// control-character glyphs, 0x20-0xFF converted from FONT_CHARSET into the
// NATIVE code set of the current locale, and, when NATIVE is not UTF-8, the
// box-drawing characters replaced by the terminal's line-drawing set.  An
// entry left empty (chars[0] == 0) stands for the byte itself.  False when
// a converter cannot be opened (its message printed); the caller exits.
bool curses_make_glyphs(const char *font_charset, const char *native, cchar_t glyphs[256]);

// The 32 code points the line-drawing set replaces, with the classic ACS
// letter of each.
struct CursesLineDrawing {
    uint16_t ucs;
    char acs;
};
extern const CursesLineDrawing curses_line_drawing[32];
// The glyphs of the font bytes 0x00-0x1F.
extern const uint16_t curses_control_glyphs[32];

// ---- Colours ----

// Colour pair n (0-63) is VGA foreground n AND 7 on background n >> 3;
// pairs from 64 up are white on black.  Pair 0 stays the terminal's own.
void curses_setup_colours(void);

// ---- Rows ----

// Writes rows Y to Y + H - 1 of SCREEN, a text image GWIDTH cells wide (the
// width the console last reported), into PAD, PAD_WIDTH cells wide, through
// GLYPHS; no cell at or beyond ZUVO_TEXT_CELLS_MAX is read.
void curses_draw_rows(WINDOW *pad, int pad_width, const uint32_t *screen, int gwidth, int y, int h,
                      const cchar_t glyphs[256]);

// ---- Keys ----

// Key codes: PC set-1 make codes with 0x80 for an E0 key, and flags.
#define CURSES_KEY_SHIFT 0x100
#define CURSES_KEY_CTRL 0x200
#define CURSES_KEY_ALT 0x400
#define CURSES_KEY_ALTGR 0x800
// Keysym flags of the keysym tables.
#define CURSES_KEYSYM_SHIFT (1 << 24)
#define CURSES_KEYSYM_CTRL (1 << 25)

// The curses key code ncurses reports for a terminal resize.
#define CURSES_KEY_RESIZE 410

enum CursesKeyKind {
    CURSES_KEYKIND_CHAR,    // an ordinary character (wget_wch OK)
    CURSES_KEYKIND_KEYCODE, // a function key (wget_wch KEY_CODE_YES)
    CURSES_KEYKIND_CHAR_OR_KEYCODE,
};

// One translation: a table of characters 0-255 and one of curses key codes
// 0-510; -1 where a value has no entry.
struct CursesKeyTables {
    const int *chars;
    const int *keys;
};
extern const CursesKeyTables curses2keycode; // to key codes
extern const CursesKeyTables curses2keysym;  // to keysyms (with a layout)
extern const CursesKeyTables curses2textcon; // to text-console keysyms
int curses2foo(const CursesKeyTables &t, int value, CursesKeyKind kind);

// The names a layout file may use: the Latin-1 keysyms and the named keys
// with curses key codes as values; ended by a null name.
extern const name2keysym_t curses_key_names[236];

// What the key loop reads from and sends to.
class CursesKeyPort
{
  public:
    virtual ~CursesKeyPort() = default;
    // One read without waiting: OK with a character, KEY_CODE_YES with a
    // function key, or ERR when none is pending.
    virtual int read(wint_t *ch) = 0;
    // The terminal changed size: lay the pad out again and redraw.
    virtual void resized() = 0;
    // Show console INDEX if it exists (true).
    virtual bool select_console(unsigned index) = 0;
    virtual bool console_is_graphic() = 0;
    // A key number press or release of a graphic console.
    virtual void key_number(int num, bool down) = 0;
    // A keysym for a text console.
    virtual void keysym(int keysym) = 0;
};

// Reads keys until none is pending and delivers them; LAYOUT may be none.
void curses_process_keys(CursesKeyPort &port, kbd_layout_t *layout);
