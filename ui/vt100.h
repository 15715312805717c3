// The VT100 terminal of the text consoles: a 512-line history ring of code
// page 437 cells, the escape-sequence state machine, the UTF-8 decoder,
// 8 x 16 cell rendering into a pixman image, the blinking cursor and the
// keyboard bytes that go back to the character device.
#pragma once

#include "util/osdep.h"
#include "util/fifo8.h"
#include "util/queue.h"
#include "zapi/zapi-types-char.h"

#include <pixman.h>

// Keysyms the front ends feed into a terminal: a plain key is its byte.
enum {
    ZUVO_KEY_ESC1_BASE = 0xe100, // + n: ESC [ n ~
    ZUVO_KEY_HOME = 0xe101,
    ZUVO_KEY_DELETE = 0xe103,
    ZUVO_KEY_END = 0xe104,
    ZUVO_KEY_PAGEUP = 0xe105,
    ZUVO_KEY_PAGEDOWN = 0xe106,
    ZUVO_KEY_UP = 0xe141, // 0xe100 + letter: ESC [ letter
    ZUVO_KEY_DOWN = 0xe142,
    ZUVO_KEY_RIGHT = 0xe143,
    ZUVO_KEY_LEFT = 0xe144,
    ZUVO_KEY_CTRL_UP = 0xe400,
    ZUVO_KEY_CTRL_DOWN = 0xe401,
    ZUVO_KEY_CTRL_LEFT = 0xe402,
    ZUVO_KEY_CTRL_RIGHT = 0xe403,
    ZUVO_KEY_CTRL_HOME = 0xe404,
    ZUVO_KEY_CTRL_END = 0xe405,
    ZUVO_KEY_CTRL_PAGEUP = 0xe406,
    ZUVO_KEY_CTRL_PAGEDOWN = 0xe407,
    ZUVO_KEY_BACKSPACE = 0x7f,
    ZUVO_KEY_TAB = 9,
};

// Colour indices of the cells (the bit order of the drawing colours).
enum {
    ZUVO_COLOR_BLACK = 0,
    ZUVO_COLOR_BLUE = 1,
    ZUVO_COLOR_GREEN = 2,
    ZUVO_COLOR_CYAN = 3,
    ZUVO_COLOR_RED = 4,
    ZUVO_COLOR_MAGENTA = 5,
    ZUVO_COLOR_YELLOW = 6,
    ZUVO_COLOR_WHITE = 7,
};

typedef struct TextAttributes {
    uint8_t fgcol : 4 = ZUVO_COLOR_WHITE;
    uint8_t bgcol : 4 = ZUVO_COLOR_BLACK;
    uint8_t bold : 1 = 0;
    uint8_t uline : 1 = 0;
    uint8_t blink : 1 = 0;
    uint8_t invers : 1 = 0;
    uint8_t unvisible : 1 = 0;
} TextAttributes;
static_assert(sizeof(TextAttributes) == 2, "TextAttributes is two bytes");

typedef struct TextCell {
    uint8_t ch = ' ';
    TextAttributes t_attrib = {};
} TextCell;

typedef enum {
    TTY_STATE_NORM = 0,
    TTY_STATE_ESC = 1,
    TTY_STATE_CSI = 2,
    TTY_STATE_G0 = 3,
    TTY_STATE_G1 = 4,
    TTY_STATE_OSC = 5,
} TTYState;

enum {
    VT100_HISTORY = 512, // lines in the ring
    VT100_MAX_ESC_PARAMS = 3,
    VT100_OUT_FIFO_SIZE = 16,
    VT100_FONT_WIDTH = 8,
    VT100_FONT_HEIGHT = 16,
    VT100_BLINK_MS = 250,
};

typedef struct ZuvoVT100 ZuvoVT100;
struct ZuvoVT100 {
    pixman_image_t *image = nullptr;
    void (*image_update)(ZuvoVT100 *vt, int x, int y, int w, int h) = nullptr;
    ChardevVCEncoding encoding = CHARDEV_VC_ENCODING_UTF8;

    int width = 0;
    int height = 0;
    int total_height = 0;
    int backscroll_height = 0;
    int x = 0;
    int y = 0;
    int y_displayed = 0;
    int y_base = 0;
    TextCell *cells = nullptr;
    int text_x[2] = {};
    int text_y[2] = {};
    int cursor_invalidate = 0;
    int echo = 0;

    int update_x0 = 0;
    int update_y0 = 0;
    int update_x1 = 0;
    int update_y1 = 0;

    TTYState state = TTY_STATE_NORM;
    int esc_params[VT100_MAX_ESC_PARAMS] = {};
    int nb_esc_params = 0;
    uint32_t utf8_state = 0;
    uint32_t utf8_codepoint = 0;

    TextAttributes t_attrib = {};
    TextAttributes t_attrib_saved = {};
    int x_saved = 0;
    int y_saved = 0;

    Fifo8 out_fifo = {};
    void (*out_flush)(ZuvoVT100 *vt) = nullptr;

    ZTAILQ_ENTRY(ZuvoVT100) list = {};
};

void vt100_init(ZuvoVT100 *vt, pixman_image_t *image, ChardevVCEncoding encoding,
                void (*image_update)(ZuvoVT100 *vt, int x, int y, int w, int h),
                void (*out_flush)(ZuvoVT100 *vt));
void vt100_fini(ZuvoVT100 *vt);
void vt100_set_image(ZuvoVT100 *vt, pixman_image_t *image);
void vt100_refresh(ZuvoVT100 *vt);
int vt100_input(ZuvoVT100 *vt, const uint8_t *buf, int len);
void vt100_keysym(ZuvoVT100 *vt, int keysym);
void vt100_update_cursor(void);

// The cell of ring line LINE (any value, wrapped) and column X.
TextCell *vt100_cell(ZuvoVT100 *vt, int line, int x);

// Code page 437 byte of a Unicode code point; '?' when it has none.
uint8_t unicode_to_cp437(uint32_t codepoint);

// One step of the strict UTF-8 decoder: returns the new state (0 = a code
// point is complete in *codepoint, 12 = the byte was refused).
enum { UTF8_ACCEPT = 0, UTF8_REJECT = 12 };
uint32_t utf8_decode(uint32_t *state, uint32_t *codepoint, uint8_t byte);
