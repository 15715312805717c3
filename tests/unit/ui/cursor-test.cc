// Cursor images: sizes, references, the built-in shapes, the mono
// conversions and the XPM reader's refusals.
#include <gtest/gtest.h>

#include "ui/surface.h"
#include "ui/cursor-xpm.h"

namespace
{
TEST(Cursor, SizesUpTo512)
{
    struct Case {
        uint16_t w, h;
        // The limit is 512 in each dimension separately: 512x512 passes, while 513x1 fails
        // although it has far fewer pixels. An empty 0x0 cursor is allowed, and a refused size
        // gives a null pointer instead of ending the process.
        bool ok;
    } cases[] = {{512, 512, true}, {513, 1, false}, {1, 513, false}, {0, 0, true}, {1, 1, true}};
    for (const Case &c : cases) {
        ZUVOCursor *cur = cursor_alloc(c.w, c.h);
        EXPECT_EQ(cur != nullptr, c.ok) << c.w << "x" << c.h;
        if (cur) {
            EXPECT_EQ(cur->refcount, 1);
            EXPECT_EQ(cur->hot_x, 0);
            size_t n = size_t(c.w) * c.h;
            // A new cursor must start fully transparent. For 0x0, n is 0, so the count runs over
            // an empty range and still matches.
            EXPECT_EQ(std::count(cur->data, cur->data + n, 0u), ptrdiff_t(n));
            cursor_unref(cur);
        }
    }
}

TEST(Cursor, ReferencesFreeAtZero)
{
    ZUVOCursor *c = cursor_alloc(4, 4);
    EXPECT_EQ(cursor_ref(c), c);
    EXPECT_EQ(c->refcount, 2);
    cursor_unref(c);
    EXPECT_EQ(c->refcount, 1);
    cursor_unref(c); // freed: ASan sees any later use
    cursor_unref(nullptr);
    ZUVOCursor *z = cursor_alloc(1, 1);
    // A count forced to zero stands for one unref too many. The death test runs the call in a
    // child process, so this process still holds z, and g_free must release it because
    // cursor_unref would trip the assertion here too.
    z->refcount = 0;
    EXPECT_DEATH(cursor_unref(z), "old > 0");
    g_free(z);
}

TEST(Cursor, LeftPointerShape)
{
    static const char *const rows[] = {
        "X",         "XX",        "X.X",        "X..X",        "X...X",     "X....X",   "X.....X",
        "X......X",  "X.......X", "X........X", "X.....XXXXX", "X..X..X",   "X.X X..X", "XX  X..X",
        "X    X..X", "     X..X", "      X..X", "      X..X",  "       XX",
    };
    ZUVOCursor *c = cursor_builtin_left_ptr();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->width, 32);
    EXPECT_EQ(c->height, 32);
    EXPECT_EQ(c->hot_x, 0);
    EXPECT_EQ(c->hot_y, 0);
    for (int y = 0; y < 32; y++) {
        // The table has 19 rows, so the bound keeps the index inside it. Rows below the drawing
        // and columns past the end of a string are expected to be transparent.
        const char *row = y < 19 ? rows[y] : "";
        for (int x = 0; x < 32; x++) {
            char k = x < int(strlen(row)) ? row[x] : ' ';
            uint32_t expect = k == 'X' ? 0xff000000u : k == '.' ? 0xffffffffu : 0u;
            ASSERT_EQ(c->data[y * 32 + x], expect) << x << "," << y;
        }
    }
    cursor_unref(c);
    ZUVOCursor *hidden = cursor_builtin_hidden();
    ASSERT_NE(hidden, nullptr);
    EXPECT_EQ(std::count(hidden->data, hidden->data + 32 * 32, 0u), 32 * 32);
    cursor_unref(hidden);
}

TEST(Cursor, XpmRefusals)
{
    const char *const header[] = {"2 x 1 1", "  c None", "  "};
    // The fourth header field is the number of characters per pixel; 2 is refused.
    const char *const chars[] = {"2 1 1 2", "   c None", "    "};
    const char *const colour[] = {"2 1 1 1", "a c blue", "aa"};
    // The key byte 0xe9 lies outside ASCII and is negative where char is signed, so it must be
    // refused and not used as an index.
    const char *const high_key[] = {"2 1 1 1", "\xe9 c #ffffff", "\xe9\xe9"};
    const char *const ok[] = {"2 1 2 1", "a c #102030", "b c None", "ab"};
    struct Case {
        const char *const *xpm;
        const char *message;
    } cases[] = {
        {header, "cursor_parse_xpm: header parse error: \"2 x 1 1\"\n"},
        {chars, "cursor_parse_xpm: chars != 1 not supported\n"},
        {colour, "cursor_parse_xpm: color parse error: \"a c blue\"\n"},
        {high_key, "cursor_parse_xpm: color parse error: \"\xe9 c #ffffff\"\n"},
    };
    for (const Case &c : cases) {
        // Capturing anew for each case means the comparison covers that refusal's whole output, so
        // an extra message would fail as well.
        testing::internal::CaptureStderr();
        EXPECT_EQ(cursor_parse_xpm(c.xpm), nullptr);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
    }
    ZUVOCursor *cur = cursor_parse_xpm(ok);
    ASSERT_NE(cur, nullptr);
    EXPECT_EQ(cur->data[0], 0xff302010u); // #rrggbb lands as 0xAABBGGRR
    EXPECT_EQ(cur->data[1], 0u);
    cursor_unref(cur);
}

TEST(Cursor, MonoExpansionWithOutline)
{
    // 3x3, transparent mode, every mask bit set, only the centre image bit.
    uint8_t mask[3] = {0xe0, 0xe0, 0xe0};
    // The leftmost pixel is the top bit, so 0x40 is x = 1.
    uint8_t image[3] = {0x00, 0x40, 0x00};
    const uint32_t fg = 0xff112233, bg = 0xff445566;
    ZUVOCursor *c = cursor_alloc(3, 3);
    EXPECT_EQ(cursor_get_mono_bpl(c), 1);
    cursor_set_mono(c, 0x112233, 0x445566, image, 1, mask);
    // The outline takes only the four direct neighbours of a set image pixel; the corners stay
    // transparent.
    const uint32_t expect[9] = {0, bg, 0, bg, fg, bg, 0, bg, 0};
    for (int i = 0; i < 9; i++) {
        EXPECT_EQ(c->data[i], expect[i]) << i;
    }
    // The same buffer as image and mask expands the bitmap only.
    cursor_set_mono(c, 0x112233, 0x445566, mask, 1, mask);
    // In the call before, the centre had both its bits set and became fg. Here every pixel has
    // both set, yet all come out 0, so passing one buffer twice is a case of its own. It also
    // shows that old pixels are overwritten.
    for (int i = 0; i < 9; i++) {
        EXPECT_EQ(c->data[i], 0u) << i;
    }
    // Opaque mode: a clear mask bit is transparent, else the image picks.
    uint8_t m2[3] = {0xa0, 0xe0, 0x00};
    // In row 0, mask 101 with image 100 gives fg, transparent, bg. In row 2 the image bits are all
    // set but the clear mask wins.
    uint8_t i2[3] = {0x80, 0x20, 0xe0};
    cursor_set_mono(c, 0x112233, 0x445566, i2, 0, m2);
    const uint32_t expect2[9] = {fg, 0, bg, bg, bg, fg, 0, 0, 0};
    for (int i = 0; i < 9; i++) {
        EXPECT_EQ(c->data[i], expect2[i]) << i;
    }
    cursor_unref(c);
}

TEST(Cursor, MonoMaskFromAlpha)
{
    ZUVOCursor *c = cursor_alloc(9, 2);
    // Nine pixels need nine bits, rounded up to two bytes per row.
    EXPECT_EQ(cursor_get_mono_bpl(c), 2);
    c->data[0] = 0x7fffffff; // top bit clear: not opaque
    c->data[1] = 0x80000000;
    c->data[8] = 0xff000000;
    // Pixel rows are 9 entries apart, so this is x = 3 in row 1, which is bit 0x10 of mask[2].
    c->data[9 + 3] = 0xffffffff;
    uint8_t mask[4];
    // The non-zero fill exposes bytes that are left unwritten or merely ORed into.
    memset(mask, 0x55, sizeof(mask));
    cursor_get_mono_mask(c, 0, mask);
    EXPECT_EQ(mask[0], 0x40);
    EXPECT_EQ(mask[1], 0x80);
    EXPECT_EQ(mask[2], 0x10);
    EXPECT_EQ(mask[3], 0x00);
    cursor_get_mono_mask(c, 1, mask);
    EXPECT_EQ(mask[0], 0xbf);
    EXPECT_EQ(mask[1], 0x00); // only the first bit of the second byte is a pixel
    EXPECT_EQ(mask[2], 0xef);
    // Pixel 8 of row 1 is transparent, so its inverted bit is set, while the seven padding bits
    // stay clear.
    EXPECT_EQ(mask[3], 0x80);
    cursor_unref(c);
}

TEST(Cursor, AsciiArt)
{
    ZUVOCursor *c = cursor_alloc(4, 1);
    c->data[0] = 0xff000000;
    c->data[1] = 0xffffffff;
    c->data[2] = 0xff00ff00;
    // Alpha just below 0xff already prints as a blank, whereas the mono mask needs only the top
    // alpha bit to count a pixel as opaque.
    c->data[3] = 0xfe000000;
    testing::internal::CaptureStderr();
    cursor_print_ascii_art(c, "cur");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "cur:  0: |X.o |\n");
    cursor_unref(c);
}
} // namespace
