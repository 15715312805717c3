// The VT100 terminal of the text consoles.  Quirks kept on purpose: the
// cursor may stand at x == width after the last column is written (the next
// character wraps first, as real terminals do); only three CSI parameters
// are kept and longer numbers saturate; a refused UTF-8 byte is dropped even
// when it could start a new sequence; clearing writes default-attribute
// blanks whatever colours are set; output while the user looks at history
// does not move the view.
#include "util/osdep.h"

#include <algorithm>
#include <array>

#include "ui/vt100.h"
#include "ui/surface.h"
#include "util/timer.h"
#include "trace/trace-ui.h"

#include <climits>

namespace
{
// Every terminal between vt100_init and vt100_fini is linked here, so that one timer and one blink
// phase can serve them all in vt100_update_cursor.
ZTAILQ_HEAD(, ZuvoVT100) vt100s = ZTAILQ_HEAD_INITIALIZER(vt100s);
ZUVOTimer *cursor_timer;
// Shared by all terminals: vt100_show_cursor draws the inverted cell only while this is true, so
// the cursors blink in step.
bool cursor_visible_phase;
// Glyph images by character code, filled on first use by glyph() and shared by all terminals.
pixman_image_t *glyphs[256];

// Bit 2 of the index is red, bit 1 green and bit 0 blue, each fully ON or zero: index 6 (binary
// 110) gives red plus green, which is yellow.
constexpr pixman_color_t colour(int index, uint16_t on)
{
    return {.red = uint16_t(index & 4 ? on : 0),
            .green = uint16_t(index & 2 ? on : 0),
            .blue = uint16_t(index & 1 ? on : 0),
            .alpha = 0xffff};
}

template <uint16_t On> constexpr std::array<pixman_color_t, 8> colours()
{
    std::array<pixman_color_t, 8> c = {};
    for (int i = 0; i < 8; i++) {
        c[i] = colour(i, On);
    }
    return c;
}

// [bold][colour index]
constexpr std::array<pixman_color_t, 8> color_table_rgb[2] = {colours<0xaa00>(), colours<0xff00>()};

// SGR colours 0-7 (black, red, green, yellow, blue, magenta, cyan, white)
// as cell colour indices.
constexpr uint8_t sgr_colours[8] = {ZUVO_COLOR_BLACK,  ZUVO_COLOR_RED,  ZUVO_COLOR_GREEN,
                                    ZUVO_COLOR_YELLOW, ZUVO_COLOR_BLUE, ZUVO_COLOR_MAGENTA,
                                    ZUVO_COLOR_CYAN,   ZUVO_COLOR_WHITE};

constexpr TextAttributes default_attributes = {};
constexpr TextCell blank_cell = {};

// Renders a character's image once and keeps it; later calls with the same code return the cached
// image, so callers must not release it.
pixman_image_t *glyph(uint8_t ch)
{
    if (!glyphs[ch]) {
        glyphs[ch] = zuvo_pixman_glyph_from_vgafont(VT100_FONT_HEIGHT, vgafont16, ch);
    }
    return glyphs[ch];
}

// X and Y are cell positions on the visible screen, not history lines; callers translate with
// display_row first. Bold selects the brighter table row for foreground and background alike, and
// inversion swaps the two colours after that lookup.
void vt100_putcharxy(ZuvoVT100 *vt, int x, int y, uint8_t ch, const TextAttributes *a)
{
    g_assert(vt->image);
    pixman_color_t fg = color_table_rgb[a->bold][a->fgcol];
    pixman_color_t bg = color_table_rgb[a->bold][a->bgcol];
    if (a->invers) {
        std::swap(fg, bg);
    }
    zuvo_pixman_glyph_render(glyph(ch), vt->image, &fg, &bg, x, y, VT100_FONT_WIDTH,
                             VT100_FONT_HEIGHT);
}

// Grows the pending pixel rectangle to take in one cell. The upper bounds are exclusive, hence the
// + 1: cell x = 2 covers pixels from 2 to 3 font widths. vt100_input empties the rectangle before
// a batch and reports it afterwards.
void invalidate_xy(ZuvoVT100 *vt, int x, int y)
{
    vt->update_x0 = std::min(vt->update_x0, x * VT100_FONT_WIDTH);
    vt->update_y0 = std::min(vt->update_y0, y * VT100_FONT_HEIGHT);
    vt->update_x1 = std::max(vt->update_x1, (x + 1) * VT100_FONT_WIDTH);
    vt->update_y1 = std::max(vt->update_y1, (y + 1) * VT100_FONT_HEIGHT);
}

// The screen row that shows screen line Y of the output, or -1 while the
// view is elsewhere in the history.
int display_row(ZuvoVT100 *vt, int y)
{
    // Both terms are ring positions, so the difference goes negative when the view straddles the
    // end of the ring. With 100 lines, y_base 98, y_displayed 98 and y = 5, this is 3 - 98 = -95,
    // and adding 100 gives row 5. With the view scrolled back to 88, the same line lands on row
    // 15.
    int row = ((y + vt->y_base) % vt->total_height) - vt->y_displayed;
    if (row < 0) {
        row += vt->total_height;
    }
    return row < vt->height ? row : -1;
}

void vt100_update_xy(ZuvoVT100 *vt, int x, int y)
{
    // The text bounds are in cells and inclusive, unlike the pixel rectangle, and they are widened
    // before the visibility test, so they also record changes made while the view is in the
    // history.
    vt->text_x[0] = std::min(vt->text_x[0], x);
    vt->text_y[0] = std::min(vt->text_y[0], y);
    vt->text_x[1] = std::max(vt->text_x[1], x);
    vt->text_y[1] = std::max(vt->text_y[1], y);
    int row = display_row(vt, y);
    if (row < 0) {
        return;
    }
    x = std::min(x, vt->width - 1);
    TextCell *c = vt100_cell(vt, vt->y_base + y, x);
    vt100_putcharxy(vt, x, row, c->ch, &c->t_attrib);
    invalidate_xy(vt, x, row);
}

// Paints the cell under the cursor either inverted or with its own attributes. Passing false is
// how the cursor is erased, which must happen before the cursor moves or the image scrolls.
void vt100_show_cursor(ZuvoVT100 *vt, bool show)
{
    vt->cursor_invalidate = 1;
    int row = display_row(vt, vt->y);
    if (row < 0) {
        return;
    }
    // With a wrap pending, x equals the width and has no cell of its own, so the cursor is shown
    // on the last column.
    int x = std::min(vt->x, vt->width - 1);
    TextCell *c = vt100_cell(vt, vt->y_base + vt->y, x);
    if (show && cursor_visible_phase) {
        // The cursor takes the default colours inverted rather than the cell's own, so it looks
        // the same on text of any colour.
        TextAttributes a = default_attributes;
        a.invers = 1;
        vt100_putcharxy(vt, x, row, c->ch, &a);
    } else {
        vt100_putcharxy(vt, x, row, c->ch, &c->t_attrib);
    }
    invalidate_xy(vt, x, row);
}

void clear_cell(ZuvoVT100 *vt, int x, int y)
{
    *vt100_cell(vt, vt->y_base + y, x) = blank_cell;
    vt100_update_xy(vt, x, y);
}

// Moves down one line and leaves the column alone. On the bottom row the cursor stays and the
// ring's base advances instead, which turns the old top line into history without copying any
// cells.
void vt100_put_lf(ZuvoVT100 *vt)
{
    if (vt->y + 1 < vt->height) {
        vt->y++;
        return;
    }
    vt->y = vt->height - 1;
    // This comparison has to come before y_base changes: equality means the view is following the
    // output and should go along with it.
    if (vt->y_displayed == vt->y_base) {
        vt->y_displayed = (vt->y_displayed + 1) % vt->total_height;
    }
    vt->y_base = (vt->y_base + 1) % vt->total_height;
    // Counts the lines scrolled off so far, capped at the ring size; vt100_scroll uses it to avoid
    // showing lines that were never written.
    vt->backscroll_height = std::min(vt->backscroll_height + 1, vt->total_height);
    // The new bottom line reuses a ring row that may still hold the oldest history, so it is
    // blanked before anything is written to it.
    TextCell *c = vt100_cell(vt, vt->y_base + vt->height - 1, 0);
    std::fill(c, c + vt->width, blank_cell);
    if (vt->y_displayed != vt->y_base) {
        return;
    }
    vt->text_x[0] = 0;
    vt->text_y[0] = 0;
    vt->text_x[1] = vt->width - 1;
    vt->text_y[1] = vt->height - 1;
    int w = vt->width * VT100_FONT_WIDTH;
    int h = vt->height * VT100_FONT_HEIGHT;
    // Moves the picture up by one text row instead of redrawing each glyph; the strip left at the
    // bottom is then filled with black to match the blanked line.
    pixman_image_composite(PIXMAN_OP_SRC, vt->image, nullptr, vt->image, 0, VT100_FONT_HEIGHT, 0, 0,
                           0, 0, uint16_t(w), uint16_t(h - VT100_FONT_HEIGHT));
    pixman_color_t black = colour(ZUVO_COLOR_BLACK, 0);
    pixman_rectangle16_t last = {.x = 0,
                                 .y = int16_t(h - VT100_FONT_HEIGHT),
                                 .width = uint16_t(w),
                                 .height = VT100_FONT_HEIGHT};
    pixman_image_fill_rectangles(PIXMAN_OP_SRC, vt->image, &black, 1, &last);
    // Every row has moved, so the whole text area counts as changed.
    vt->update_x0 = 0;
    vt->update_y0 = 0;
    vt->update_x1 = w;
    vt->update_y1 = h;
}

void vt100_put_one(ZuvoVT100 *vt, uint8_t ch)
{
    // The wrap is carried out here, not when the last column is filled. At width 80, writing
    // column 79 leaves x at 80; a following CR LF then moves down just one line, while another
    // printable character first goes to column 0 of the next line.
    if (vt->x >= vt->width) {
        vt->x = 0;
        vt100_put_lf(vt);
    }
    TextCell *c = vt100_cell(vt, vt->y_base + vt->y, vt->x);
    c->ch = ch;
    c->t_attrib = vt->t_attrib;
    vt100_update_xy(vt, vt->x, vt->y);
    vt->x++;
}

// Brings any target onto the screen, so callers may pass negative or huge values. It also cancels
// a pending wrap, since x can no longer equal the width.
void set_cursor(ZuvoVT100 *vt, int x, int y)
{
    vt->x = std::clamp(x, 0, vt->width - 1);
    vt->y = std::clamp(y, 0, vt->height - 1);
}

// Adds N to a coordinate without overflowing (the parameters may be huge).
int moved(int pos, int n)
{
    // The sum is formed in 64 bits because 5 + INT_MAX would overflow an int; the result saturates
    // and set_cursor then clamps it to the screen.
    int64_t v = int64_t(pos) + n;
    return int(std::clamp<int64_t>(v, INT_MIN, INT_MAX));
}

// Applies one SGR code to the current attributes, which vt100_put_one copies into each later
// character; cells already written keep theirs. Codes not listed, such as 39, change nothing.
void handle_attribute(ZuvoVT100 *vt, int p)
{
    TextAttributes &a = vt->t_attrib;
    switch (p) {
    case 0:
        a = default_attributes;
        break;
    case 1:
        a.bold = 1;
        break;
    case 4:
        a.uline = 1;
        break;
    case 5:
        a.blink = 1;
        break;
    case 7:
        a.invers = 1;
        break;
    case 8:
        a.unvisible = 1;
        break;
    case 22:
        a.bold = 0;
        break;
    case 24:
        a.uline = 0;
        break;
    case 25:
        a.blink = 0;
        break;
    case 27:
        a.invers = 0;
        break;
    case 28:
        a.unvisible = 0;
        break;
    default:
        if (p >= 30 && p <= 37) {
            // Code 31 becomes index 1, the terminal's red, which the table translates to the cell
            // colour numbering.
            a.fgcol = sgr_colours[p - 30] & 0xf;
        } else if (p >= 40 && p <= 47) {
            a.bgcol = sgr_colours[p - 40] & 0xf;
        }
        break;
    }
}

// Queues an answer in the same fifo that carries key presses. The length is cut to the free space,
// so an answer can be truncated when the fifo is nearly full.
void vt100_respond(ZuvoVT100 *vt, const char *text)
{
    uint32_t len = std::min<uint32_t>(uint32_t(strlen(text)), fifo8_num_free(&vt->out_fifo));
    fifo8_push_all(&vt->out_fifo, reinterpret_cast<const uint8_t *>(text), len);
    vt->out_flush(vt);
}

// There is a single slot, shared by ESC 7 and CSI s, so a second save replaces the first. A
// pending wrap is saved too, as x is stored unclamped.
void save_cursor(ZuvoVT100 *vt)
{
    vt->x_saved = vt->x;
    vt->y_saved = vt->y;
    vt->t_attrib_saved = vt->t_attrib;
}

void restore_cursor(ZuvoVT100 *vt)
{
    vt->x = vt->x_saved;
    vt->y = vt->y_saved;
    vt->t_attrib = vt->t_attrib_saved;
}

// Insert (SHIFT > 0) or delete (SHIFT < 0) N cells at the cursor.
void shift_line(ZuvoVT100 *vt, int n, bool insert)
{
    // With a wrap pending there is no cell at the cursor, so there is nothing to shift.
    if (vt->x >= vt->width) {
        return;
    }
    // At least one cell and at most those from the cursor to the line's end, which keeps at + n
    // and end - n inside the line.
    n = std::min(std::max(n, 1), vt->width - vt->x);
    TextCell *line = vt100_cell(vt, vt->y_base + vt->y, 0);
    TextCell *at = line + vt->x;
    TextCell *end = line + vt->width;
    if (insert) {
        // The ranges overlap and move right, so copying must run from the end. At width 10, x = 4
        // and n = 2, cells 4-7 go to 6-9, cells 4 and 5 become blank and the old 8 and 9 are lost.
        std::move_backward(at, end - n, end);
        std::fill(at, at + n, blank_cell);
    } else {
        // Deletion moves left, so a forward copy is right: in a line of width 10 with x = 4 and n
        // = 2, cells 6-9 go to 4-7 and cells 8 and 9 become blank.
        std::move(at + n, end, at);
        std::fill(end - n, end, blank_cell);
    }
    for (int x = vt->x; x < vt->width; x++) {
        vt100_update_xy(vt, x, vt->y);
    }
}

void clear_rows(ZuvoVT100 *vt, int y0, int x0, int y1, int x1)
{
    // Cells from (x0, y0) to (x1, y1) inclusive, row by row.
    for (int y = y0; y <= y1; y++) {
        // Only the first row starts at x0 and only the last stops at x1; rows between are cleared
        // whole. If x0 equals the width, the first row's loop is empty, and an x1 equal to the
        // width is cut to the last column.
        int from = y == y0 ? x0 : 0;
        int to = y == y1 ? std::min(x1, vt->width - 1) : vt->width - 1;
        for (int x = from; x <= to; x++) {
            clear_cell(vt, x, y);
        }
    }
}

// Runs a complete control sequence, chosen by its final byte. vt100_putchar has already zeroed the
// parameters at the start of the sequence, so an omitted one reads as 0.
void vt100_csi(ZuvoVT100 *vt, uint8_t ch)
{
    int p0 = vt->esc_params[0];
    int p1 = vt->esc_params[1];
    // For counts, 0 or an omitted parameter means 1. The erase commands test p0 itself, because
    // there 0 is a choice of its own.
    int n = p0 ? p0 : 1;
    switch (ch) {
    case '@':
        shift_line(vt, n, true);
        break;
    case 'A':
        set_cursor(vt, vt->x, moved(vt->y, -n));
        break;
    case 'B':
        set_cursor(vt, vt->x, moved(vt->y, n));
        break;
    case 'C':
        set_cursor(vt, moved(vt->x, n), vt->y);
        break;
    case 'D':
        set_cursor(vt, moved(vt->x, -n), vt->y);
        break;
    case 'G':
        // Positions are one-based in the sequence and zero-based here. An omitted parameter gives
        // -1, which set_cursor clamps to 0, the same as an explicit 1.
        set_cursor(vt, moved(p0, -1), vt->y);
        break;
    case 'f':
    case 'H':
        // The row comes first in the sequence: CSI 5;10 H puts the cursor at y = 4, x = 9.
        set_cursor(vt, moved(p1, -1), moved(p0, -1));
        break;
    case 'J':
        if (p0 == 0) {
            clear_rows(vt, vt->y, vt->x, vt->height - 1, vt->width - 1);
        } else if (p0 == 1) {
            clear_rows(vt, 0, 0, vt->y, vt->x);
        } else if (p0 == 2) {
            clear_rows(vt, 0, 0, vt->height - 1, vt->width - 1);
        }
        break;
    case 'K':
        if (p0 == 0) {
            clear_rows(vt, vt->y, vt->x, vt->y, vt->width - 1);
        } else if (p0 == 1) {
            clear_rows(vt, vt->y, 0, vt->y, vt->x);
        } else if (p0 == 2) {
            clear_rows(vt, vt->y, 0, vt->y, vt->width - 1);
        }
        break;
    case 'P':
        shift_line(vt, n, false);
        break;
    case 'm':
        // The count is at least 1 here, since the final byte also closes a parameter; a bare CSI m
        // therefore applies code 0 and resets the attributes.
        for (int i = 0; i < vt->nb_esc_params; i++) {
            handle_attribute(vt, vt->esc_params[i]);
        }
        break;
    case 'n':
        if (p0 == 5) {
            vt100_respond(vt, "\033[0n");
        } else if (p0 == 6) {
            char answer[32];
            snprintf(answer, sizeof(answer), "\033[%d;%dR", vt->y + 1, vt->x + 1);
            vt100_respond(vt, answer);
        }
        break;
    case 's':
        save_cursor(vt);
        break;
    case 'u':
        restore_cursor(vt);
        break;
    default:
        trace_console_putchar_unhandled(ch);
        break;
    }
}

void vt100_put_norm(ZuvoVT100 *vt, uint8_t ch)
{
    if (ch >= 0x80) {
        // In other encodings the byte is used directly as the glyph code.
        if (vt->encoding != CHARDEV_VC_ENCODING_UTF8) {
            vt->utf8_state = UTF8_ACCEPT;
            vt100_put_one(vt, ch);
            return;
        }
        // The decoder's state lives in the terminal, so a character may be split between two
        // vt100_input calls. Bytes C3 A9 first store 3, then give (3 << 6) | 0x29 = U+00E9, which
        // is drawn as code page byte 0x82.
        switch (utf8_decode(&vt->utf8_state, &vt->utf8_codepoint, ch)) {
        case UTF8_ACCEPT:
            vt100_put_one(vt, unicode_to_cp437(vt->utf8_codepoint));
            break;
        case UTF8_REJECT:
            // Reject is a state the automaton never leaves by itself; without this reset all later
            // non-ASCII text would be dropped.
            vt->utf8_state = UTF8_ACCEPT;
            break;
        default:
            break;
        }
        return;
    }
    // An ASCII byte abandons an unfinished UTF-8 sequence and is still handled in its own right.
    vt->utf8_state = UTF8_ACCEPT;
    switch (ch) {
    case '\r':
        vt->x = 0;
        break;
    case '\n':
        vt100_put_lf(vt);
        break;
    case '\b':
        if (vt->x > 0) {
            vt->x--;
        }
        break;
    case '\t': {
        // Goes to the next multiple of 8, so x = 3 becomes 8 and x = 8 becomes 16. At width 80, x
        // = 79 reaches 80 and leaves a wrap pending; a further tab exceeds the width and starts a
        // new line. Skipped cells keep their contents.
        int next = vt->x + (8 - vt->x % 8);
        if (next > vt->width) {
            vt->x = 0;
            vt100_put_lf(vt);
        } else {
            vt->x = next;
        }
        break;
    }
    case '\a':
    case 0x0e: // SO
    case 0x0f: // SI
        break;
    case 0x1b:
        vt->state = TTY_STATE_ESC;
        break;
    default:
        vt100_put_one(vt, ch);
        break;
    }
}

// Feeds one byte to the escape-sequence parser. The state is kept in the terminal, so sequences
// may be split across writes at any byte.
void vt100_putchar(ZuvoVT100 *vt, uint8_t ch)
{
    switch (vt->state) {
    case TTY_STATE_NORM:
        vt100_put_norm(vt, ch);
        break;
    case TTY_STATE_ESC:
        // Set first, so that single-byte and unknown escapes end here; the cases that expect more
        // bytes override it.
        vt->state = TTY_STATE_NORM;
        switch (ch) {
        case '[':
            std::fill(std::begin(vt->esc_params), std::end(vt->esc_params), 0);
            vt->nb_esc_params = 0;
            vt->state = TTY_STATE_CSI;
            break;
        case '(':
            vt->state = TTY_STATE_G0;
            break;
        case ')':
            vt->state = TTY_STATE_G1;
            break;
        case '7':
            save_cursor(vt);
            break;
        case '8':
            restore_cursor(vt);
            break;
        case 'P':
        case 'X':
        case ']':
        case '^':
        case '_':
            // These introduce strings whose contents are discarded up to a BEL or ESC.
            vt->state = TTY_STATE_OSC;
            break;
        default:
            break;
        }
        break;
    case TTY_STATE_CSI:
        if (ch >= '0' && ch <= '9') {
            if (vt->nb_esc_params < VT100_MAX_ESC_PARAMS) {
                int &p = vt->esc_params[vt->nb_esc_params];
                int digit = ch - '0';
                // Tests before multiplying, so the int cannot overflow: 214748364 followed by 7
                // gives exactly INT_MAX, and followed by 8 it saturates.
                p = p > (INT_MAX - digit) / 10 ? INT_MAX : p * 10 + digit;
            }
            break;
        }
        // Any byte that is not a digit closes the current parameter, even an empty one. "1;31m"
        // yields two, 1 and 31; in "?25h" the '?' closes an empty first parameter and 25 lands in
        // the second.
        if (vt->nb_esc_params < VT100_MAX_ESC_PARAMS) {
            vt->nb_esc_params++;
        }
        if (ch == ';' || ch == '?') {
            break;
        }
        trace_console_putchar_csi(vt->esc_params[0], vt->esc_params[1], ch, vt->nb_esc_params);
        vt->state = TTY_STATE_NORM;
        vt100_csi(vt, ch);
        break;
    case TTY_STATE_G0:
    case TTY_STATE_G1:
        // The byte naming the character set is swallowed and has no effect; otherwise it would be
        // printed as text.
        vt->state = TTY_STATE_NORM;
        break;
    case TTY_STATE_OSC:
        if (ch == '\a') {
            vt->state = TTY_STATE_NORM;
        } else if (ch == 0x1b) {
            // A string closed by ESC and a backslash ends through the escape state, where the
            // backslash is an unknown escape and returns to normal.
            vt->state = TTY_STATE_ESC;
        }
        break;
    }
}

// Positive DELTA moves the view towards the live output and negative into the history, stopping at
// either end. Only y_displayed changes; the cursor and the output position stay put.
void vt100_scroll(ZuvoVT100 *vt, int delta)
{
    if (delta > 0) {
        for (int i = 0; i < delta && vt->y_displayed != vt->y_base; i++) {
            vt->y_displayed = (vt->y_displayed + 1) % vt->total_height;
        }
    } else {
        // A screenful is held back from the ring size so that the oldest view cannot wrap round
        // into the live screen. With 100 lines and a height of 24, at most 76 lines can be
        // scrolled back.
        int back = std::min(vt->backscroll_height, vt->total_height - vt->height);
        int top = (vt->y_base - back + vt->total_height) % vt->total_height;
        for (int i = 0; i < -delta && vt->y_displayed != top; i++) {
            vt->y_displayed = (vt->y_displayed - 1 + vt->total_height) % vt->total_height;
        }
    }
    vt100_refresh(vt);
}

void cursor_timer_cb(void *)
{
    vt100_update_cursor();
}
} // namespace

TextCell *vt100_cell(ZuvoVT100 *vt, int line, int x)
{
    // The second addition and modulo bring negative lines into the ring: with 100 lines, -1
    // becomes 99. X is not checked, so callers must keep it below the width. The pointer lasts
    // only until vt100_set_image replaces the cells.
    int r = ((line % vt->total_height) + vt->total_height) % vt->total_height;
    return &vt->cells[size_t(r) * size_t(vt->width) + size_t(x)];
}

// Expects a zeroed structure, because vt100_set_image reads the old width, height and cells and
// frees the latter. The ring size must be set before that call, which allocates by it. Nothing is
// painted yet.
void vt100_init(ZuvoVT100 *vt, pixman_image_t *image, ChardevVCEncoding encoding,
                void (*image_update)(ZuvoVT100 *vt, int x, int y, int w, int h),
                void (*out_flush)(ZuvoVT100 *vt))
{
    vt->encoding = encoding;
    ZTAILQ_INSERT_HEAD(&vt100s, vt, list);
    fifo8_create(&vt->out_fifo, VT100_OUT_FIFO_SIZE);
    vt->total_height = VT100_HISTORY;
    vt->image_update = image_update;
    vt->out_flush = out_flush;
    vt->t_attrib = default_attributes;
    vt100_set_image(vt, image);
}

void vt100_fini(ZuvoVT100 *vt)
{
    // A non-null back link means the terminal is still listed; it is unlinked before its cells go,
    // so that the blink cannot walk to it. The image is not released here.
    if (vt->list.tqe_circ.tql_prev) {
        ZTAILQ_REMOVE(&vt100s, vt, list);
        vt->list.tqe_circ.tql_prev = nullptr;
    }
    fifo8_destroy(&vt->out_fifo);
    g_free(vt->cells);
    vt->cells = nullptr;
}

// Attaches an image and resizes the cells if the grid changes. It paints nothing, so the new image
// shows the text only after vt100_refresh.
void vt100_set_image(ZuvoVT100 *vt, pixman_image_t *image)
{
    vt->image = image;
    // An image smaller than a cell still gets one cell, drawn clipped, so
    // that no column or row index ever goes below zero.
    int width = std::max(pixman_image_get_width(image) / VT100_FONT_WIDTH, 1);
    int height = std::max(pixman_image_get_height(image) / VT100_FONT_HEIGHT, 1);
    if (width == vt->width && height == vt->height) {
        return;
    }
    auto *cells = g_new(TextCell, size_t(width) * size_t(vt->total_height) + 1);
    // Zero on the first call, when there are no old cells to copy from.
    int keep = std::min(vt->width, width);
    // Lines keep their ring index, so y_base and y_displayed still point at the same text. Wider
    // lines are padded with blanks and narrower ones lose their right end.
    for (int line = 0; line < vt->total_height; line++) {
        TextCell *to = cells + size_t(line) * size_t(width);
        if (keep > 0) {
            std::copy_n(vt->cells + size_t(line) * size_t(vt->width), keep, to);
        }
        std::fill(to + keep, to + width, blank_cell);
    }
    cells[size_t(width) * size_t(vt->total_height)] = blank_cell;
    g_free(vt->cells);
    vt->cells = cells;
    vt->width = width;
    vt->height = height;
}

// Repaints everything from the line at y_displayed, so it serves scrolling and blinking as well as
// a new image.
void vt100_refresh(ZuvoVT100 *vt)
{
    vt->text_x[0] = 0;
    vt->text_y[0] = 0;
    vt->text_x[1] = vt->width - 1;
    vt->text_y[1] = vt->height - 1;
    vt->cursor_invalidate = 1;
    // Uses the image's size rather than the grid's, so the margin too small for a whole cell is
    // blackened as well.
    int w = pixman_image_get_width(vt->image);
    int h = pixman_image_get_height(vt->image);
    pixman_color_t black = colour(ZUVO_COLOR_BLACK, 0);
    pixman_box32_t all = {.x1 = 0, .y1 = 0, .x2 = w, .y2 = h};
    pixman_image_fill_boxes(PIXMAN_OP_SRC, vt->image, &black, 1, &all);
    for (int y = 0; y < vt->height; y++) {
        TextCell *line = vt100_cell(vt, vt->y_displayed + y, 0);
        for (int x = 0; x < vt->width; x++) {
            vt100_putcharxy(vt, x, y, line[x].ch, &line[x].t_attrib);
        }
    }
    vt100_show_cursor(vt, true);
    vt->image_update(vt, 0, 0, w, h);
}

// Takes all LEN bytes and returns LEN. Drawing is gathered into one rectangle, so image_update is
// called at most once per call however long the text is.
int vt100_input(ZuvoVT100 *vt, const uint8_t *buf, int len)
{
    // An inverted, empty rectangle: the first cell touched sets all four bounds through min and
    // max.
    vt->update_x0 = vt->width * VT100_FONT_WIDTH;
    vt->update_y0 = vt->height * VT100_FONT_HEIGHT;
    vt->update_x1 = 0;
    vt->update_y1 = 0;
    // Erased before any output, since a scroll would otherwise carry the inverted cell up with the
    // picture.
    vt100_show_cursor(vt, false);
    for (int i = 0; i < len; i++) {
        vt100_putchar(vt, buf[i]);
    }
    vt100_show_cursor(vt, true);
    // Still empty if nothing visible changed, for example while the view is far back in the
    // history.
    if (vt->update_x0 < vt->update_x1) {
        vt->image_update(vt, vt->update_x0, vt->update_y0, vt->update_x1 - vt->update_x0,
                         vt->update_y1 - vt->update_y0);
    }
    return len;
}

// Scroll keys act on the view and send nothing. Other keys become bytes that are echoed, if echo
// is on, and then queued for the reader.
void vt100_keysym(ZuvoVT100 *vt, int keysym)
{
    switch (keysym) {
    case ZUVO_KEY_CTRL_UP:
        vt100_scroll(vt, -1);
        return;
    case ZUVO_KEY_CTRL_DOWN:
        vt100_scroll(vt, 1);
        return;
    case ZUVO_KEY_CTRL_PAGEUP:
        vt100_scroll(vt, -10);
        return;
    case ZUVO_KEY_CTRL_PAGEDOWN:
        vt100_scroll(vt, 10);
        return;
    default:
        break;
    }
    uint8_t buf[16];
    int n = 0;
    if (keysym >= ZUVO_KEY_ESC1_BASE && keysym <= ZUVO_KEY_ESC1_BASE + 0x1f) {
        int c = keysym - ZUVO_KEY_ESC1_BASE;
        buf[n++] = 0x1b;
        buf[n++] = '[';
        // Key number 15 gives ESC [ 1 5 ~, while 5 gives ESC [ 5 ~ without a leading zero.
        if (c >= 10) {
            buf[n++] = uint8_t('0' + c / 10);
        }
        buf[n++] = uint8_t('0' + c % 10);
        buf[n++] = '~';
    } else if (keysym >= ZUVO_KEY_ESC1_BASE + 0x20 && keysym <= ZUVO_KEY_ESC1_BASE + 0x7f) {
        buf[n++] = 0x1b;
        buf[n++] = '[';
        buf[n++] = uint8_t(keysym & 0xff);
    } else if ((keysym == '\r' || keysym == '\n') && vt->echo) {
        static const uint8_t cr = '\r';
        // The carriage return is only echoed, to bring the cursor to column 0; the line feed
        // queued below is echoed with the buffer, and it alone reaches the reader.
        vt100_input(vt, &cr, 1);
        buf[n++] = '\n';
    } else {
        buf[n++] = uint8_t(keysym & 0xff);
    }
    if (vt->echo) {
        vt100_input(vt, buf, n);
    }
    // Bytes that do not fit in the fifo are dropped, so a key sequence can be cut short if the
    // reader falls behind.
    uint32_t room = std::min<uint32_t>(uint32_t(n), fifo8_num_free(&vt->out_fifo));
    fifo8_push_all(&vt->out_fifo, buf, room);
    vt->out_flush(vt);
}

void vt100_reset_cursor_phase(void)
{
    // The next vt100_update_cursor flips this to true, so the cursor then starts a visible phase.
    cursor_visible_phase = false;
}

void vt100_update_cursor(void)
{
    cursor_visible_phase = !cursor_visible_phase;
    // Returning before the timer is set again lets the blinking stop when no terminal is left; a
    // later outside call starts it anew.
    if (ZTAILQ_EMPTY(&vt100s)) {
        return;
    }
    ZuvoVT100 *vt;
    ZTAILQ_FOREACH(vt, &vt100s, list)
    {
        vt100_refresh(vt);
    }
    // Made at the first blink, not with the first terminal: a terminal
    // opened while the command line is read comes before the main loop's
    // timer lists exist.
    if (!cursor_timer) {
        cursor_timer = timer_new_ms(ZUVO_CLOCK_REALTIME, cursor_timer_cb, nullptr);
    }
    // The timer fires once per setting, so each blink arranges the next. A call from elsewhere
    // moves the same deadline instead of adding a second one.
    timer_mod(cursor_timer, zuvo_clock_get_ms(ZUVO_CLOCK_REALTIME) + VT100_BLINK_MS);
}
