// Cursor images: reference-counted ARGB pixels with a hot spot, the two
// built-in shapes (from XPM text), and the conversions to and from the
// 1-bit image and mask planes of AND/XOR pointers.
#include "util/osdep.h"

#include "ui/surface.h"
#include "util/atomic.h"
#include "ui/cursor-xpm.h"

namespace
{
// clang-format off
#define BLANK32 "                                "
// Stores a cursor as one zero-filled block: a header and then one 32-bit pixel for each position,
// with alpha in the top byte, so an untouched pixel is transparent. The built-in shapes go from
// XPM text through cursor_parse_xpm, which fills a block from cursor_alloc; cursor_set_mono
// instead fills a cursor the caller already has. A new cursor starts with one reference, owned by
// the caller, and the last cursor_unref frees it. The two mono conversions share the row layout of
// cursor_get_mono_bpl: whole bytes per row, leftmost pixel in the highest bit.
const char *const cursor_hidden_xpm[] = {
    "32 32 1 1",
    "  c None",
    BLANK32,
    BLANK32,
    BLANK32,
    BLANK32,
    BLANK32,
    BLANK32,
    BLANK32,
    BLANK32,
    BLANK32,
    BLANK32,
    BLANK32,
    BLANK32,
    BLANK32,
    BLANK32,
    BLANK32,
    BLANK32,
    BLANK32,
    BLANK32,
    BLANK32,
    BLANK32,
    BLANK32,
    BLANK32,
    BLANK32,
    BLANK32,
    BLANK32,
    BLANK32,
    BLANK32,
    BLANK32,
    BLANK32,
    BLANK32,
    BLANK32,
    BLANK32,
};

// The tip is at column 0, row 0. The parser fills in only size and pixels, so the hot spot stays
// at the zeros cursor_alloc leaves, which fits this shape.
const char *const cursor_left_ptr_xpm[] = {
    "32 32 3 1",
    "X c #000000",
    ". c #ffffff",
    "  c None",
    "X                               ",
    "XX                              ",
    "X.X                             ",
    "X..X                            ",
    "X...X                           ",
    "X....X                          ",
    "X.....X                         ",
    "X......X                        ",
    "X.......X                       ",
    "X........X                      ",
    "X.....XXXXX                     ",
    "X..X..X                         ",
    "X.X X..X                        ",
    "XX  X..X                        ",
    "X    X..X                       ",
    "     X..X                       ",
    "      X..X                      ",
    "      X..X                      ",
    "       XX                       ",
    BLANK32,
    BLANK32,
    BLANK32,
    BLANK32,
    BLANK32,
    BLANK32,
    BLANK32,
    BLANK32,
    BLANK32,
    BLANK32,
    BLANK32,
    BLANK32,
    BLANK32,
};
#undef BLANK32

// clang-format on
} // namespace

// The array must hold 1 + colors + height strings, and each pixel row at least width characters;
// the caller owes both, since the loops go by the header's numbers alone.
ZUVOCursor *cursor_parse_xpm(const char *const xpm[])
{
    unsigned int width, height, colors, chars;
    if (sscanf(xpm[0], "%u %u %u %u", &width, &height, &colors, &chars) != 4) {
        fprintf(stderr, "%s: header parse error: \"%s\"\n", __func__, xpm[0]);
        return nullptr;
    }
    if (chars != 1) {
        fprintf(stderr, "%s: chars != 1 not supported\n", __func__);
        return nullptr;
    }
    uint32_t ctab[128] = {};
    // Runs on from the colour lines into the pixel rows: with 3 colours the first row is xpm[4].
    unsigned int line = 1;
    for (unsigned int i = 0; i < colors; i++, line++) {
        // %c skips no leading blanks, so a space can be a key, as in "  c None". %15s leaves room
        // in name for the terminating NUL.
        char key, name[16];
        unsigned int r, g, b;
        // Keys index a 7-bit table: anything else is refused like a bad line.
        if (sscanf(xpm[line], "%c c %15s", &key, name) == 2 &&
            static_cast<unsigned char>(key) < 128) {
            if (sscanf(name, "#%02x%02x%02x", &r, &g, &b) == 3) {
                ctab[int(key)] = 0xFF000000u | b << 16 | g << 8 | r;
                continue;
            }
            if (strcmp(name, "None") == 0) {
                ctab[int(key)] = 0x00000000;
                continue;
            }
        }
        fprintf(stderr, "%s: color parse error: \"%s\"\n", __func__, xpm[line]);
        return nullptr;
    }
    // Compared before the casts to uint16_t: a width of 65537 would become 1, pass the check in
    // cursor_alloc, and leave the loops below writing far more pixels than were allocated.
    if (width > ZUVO_CURSOR_MAX_SIZE || height > ZUVO_CURSOR_MAX_SIZE) {
        return nullptr;
    }
    ZUVOCursor *c = cursor_alloc(uint16_t(width), uint16_t(height));
    for (unsigned int y = 0; y < height; y++, line++) {
        for (unsigned int x = 0; x < width; x++) {
            auto idx = static_cast<unsigned char>(xpm[line][x]);
            // A character without a colour line finds the zero that ctab was initialised with, so
            // it is transparent, as is a byte of 128 or more.
            c->data[y * width + x] = idx < 128 ? ctab[idx] : 0;
        }
    }
    return c;
}

namespace
{
bool cursor_pixel_opaque(uint32_t p)
{
    // Tests only the top alpha bit: alpha 0x80 counts as opaque, 0x7f as transparent.
    return p & 0x80000000u;
}
} // namespace

ZUVOCursor *cursor_builtin_hidden(void)
{
    return cursor_parse_xpm(cursor_hidden_xpm);
}

ZUVOCursor *cursor_builtin_left_ptr(void)
{
    return cursor_parse_xpm(cursor_left_ptr_xpm);
}

void cursor_print_ascii_art(ZUVOCursor *c, const char *prefix)
{
    uint32_t *data = c->data;
    for (int y = 0; y < c->height; y++) {
        fprintf(stderr, "%s: %2d: |", prefix, y);
        for (int x = 0; x < c->width; x++, data++) {
            // Stricter than cursor_pixel_opaque: whatever is not fully opaque prints as a blank,
            // even at alpha 0xfe.
            if ((*data & 0xff000000) != 0xff000000) {
                fprintf(stderr, " ");
            } else if ((*data & 0x00ffffff) == 0x00ffffff) {
                fprintf(stderr, ".");
            } else if ((*data & 0x00ffffff) == 0x00000000) {
                fprintf(stderr, "X");
            } else {
                fprintf(stderr, "o");
            }
        }
        fprintf(stderr, "|\n");
    }
}

ZUVOCursor *cursor_alloc(uint16_t width, uint16_t height)
{
    if (width > ZUVO_CURSOR_MAX_SIZE || height > ZUVO_CURSOR_MAX_SIZE) {
        return nullptr;
    }
    // Widened to size_t before multiplying, so the product is not computed in int. g_malloc0
    // aborts when memory runs out, so null from here means only a size over the limit.
    size_t datasize = size_t(width) * height * sizeof(uint32_t);
    auto *c = static_cast<ZUVOCursor *>(g_malloc0(sizeof(ZUVOCursor) + datasize));
    c->width = width;
    c->height = height;
    c->refcount = 1;
    return c;
}

ZUVOCursor *cursor_ref(ZUVOCursor *c)
{
    zatomic_fetch_inc(&c->refcount);
    return c;
}

void cursor_unref(ZUVOCursor *c)
{
    if (!c) {
        return;
    }
    // The decrement yields the count from before it, so exactly one caller sees 1 and frees the
    // block, even when several threads let go together.
    int old = zatomic_fetch_dec(&c->refcount);
    g_assert(old > 0);
    if (old == 1) {
        g_free(c);
    }
}

int cursor_get_mono_bpl(ZUVOCursor *c)
{
    // Rounds up to whole bytes: 32 pixels take 4 bytes, 33 take 5.
    return (c->width + 7) / 8;
}

void cursor_set_mono(ZUVOCursor *c, uint32_t foreground, uint32_t background, uint8_t *image,
                     int transparent, uint8_t *mask)
{
    // Marks a pixel for the second pass. It cannot be mistaken for a real colour, because
    // foreground and background are forced to alpha 0xff below.
    constexpr uint32_t inverted = 0x80000000;
    uint32_t *data = c->data;
    int bpl = cursor_get_mono_bpl(c);
    // With one plane passed for both, every masked bit is also an image bit and would read as
    // inverting. This flag makes such pixels transparent when a set mask bit means transparent.
    bool expand_bitmap_only = image == mask;
    bool has_inverted_colors = false;
    foreground |= 0xff000000;
    background |= 0xff000000;
    for (int y = 0; y < c->height; y++) {
        for (int x = 0; x < c->width; x++, data++) {
            uint8_t bit = uint8_t(0x80 >> (x % 8));
            bool m = mask[y * bpl + x / 8] & bit;
            bool i = image[y * bpl + x / 8] & bit;
            // With transparent set, mask 1 and image 1 means invert the screen, mask 1 and image 0
            // transparent, and mask 0 picks a colour by the image bit. With it clear, a mask bit
            // of 1 means opaque instead.
            if (transparent && m) {
                if (i && !expand_bitmap_only) {
                    *data = inverted;
                    has_inverted_colors = true;
                } else {
                    *data = 0x00000000;
                }
            } else if (!transparent && !m) {
                *data = 0x00000000;
            } else {
                *data = i ? foreground : background;
            }
        }
    }
    if (!has_inverted_colors) {
        return;
    }
    // Screen-inverting pixels get a contrasting outline, then a colour.
    int w = c->width, h = c->height;
    // The first pass moved data past the last pixel; the lambda captures it by reference and needs
    // it back at the start.
    data = c->data;
    auto is_inv = [&](int x, int y) {
        return x >= 0 && x < w && y >= 0 && y < h && data[y * w + x] == inverted;
    };
    // Must run before the marks are recoloured, as is_inv looks for the mark. Outline pixels take
    // the background colour, not the mark, so the outline stays one pixel wide and does not
    // spread.
    for (int y = 0; y < h; y++) {
        for (int x = 0; x < w; x++) {
            uint32_t &p = data[y * w + x];
            if (p == 0 &&
                (is_inv(x - 1, y) || is_inv(x + 1, y) || is_inv(x, y - 1) || is_inv(x, y + 1))) {
                p = background;
            }
        }
    }
    for (int k = 0; k < w * h; k++) {
        if (data[k] == inverted) {
            data[k] = foreground;
        }
    }
}

void cursor_get_mono_mask(ZUVOCursor *c, int transparent, uint8_t *mask)
{
    uint32_t *data = c->data;
    int bpl = cursor_get_mono_bpl(c);
    // The loop only sets bits, so the clearing supplies every 0, including the padding bits at the
    // end of a row whose width is not a multiple of 8.
    memset(mask, 0, size_t(bpl) * c->height);
    for (int y = 0; y < c->height; y++) {
        for (int x = 0; x < c->width; x++, data++) {
            bool opaque = cursor_pixel_opaque(*data);
            if ((!opaque && transparent) || (opaque && !transparent)) {
                mask[y * bpl + x / 8] |= uint8_t(0x80 >> (x % 8));
            }
        }
    }
}
