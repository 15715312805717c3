// Display surfaces, pixel formats, line buffers, glyphs and shareable
// images, checked against pixman's own format macros and composites.
#include <gtest/gtest.h>

#include "ui/surface.h"
#include "util/error.h"
#include "util/osdep-host.h"
#include "compat/win32/memory.h"

#include <algorithm>
#include <fstream>
#include <string>

namespace
{
// ---- Surfaces ----

TEST(Surface, OwnMemorySurfacesAreWholeWordRows)
{
    // Expected strides are width times 4 bytes with no padding: 641 * 4 = 2564.
    struct Case {
        int w, h, stride;
    } cases[] = {{1, 1, 4}, {641, 1, 2564}, {640, 480, 2560}};
    for (const Case &c : cases) {
        DisplaySurface *s = zuvo_create_displaysurface(c.w, c.h);
        EXPECT_EQ(surface_stride(s), c.stride) << c.w;
        EXPECT_EQ(surface_format(s), PIXMAN_x8r8g8b8);
        EXPECT_EQ(s->flags, ZUVO_ALLOCATED_FLAG);
        EXPECT_NE(s->share_handle, nullptr);
        EXPECT_FALSE(is_buffer_shared(s));
        // Zero-filled.
        auto *p = static_cast<uint8_t *>(surface_data(s));
        // Counts the zero bytes over stride times height, so one stray byte in any row makes the
        // totals differ.
        EXPECT_EQ(std::count(p, p + size_t(c.stride) * c.h, 0), c.stride * c.h);
        zuvo_free_displaysurface(s);
    }
    // Freeing null has to be accepted and do nothing.
    zuvo_free_displaysurface(nullptr);
}

TEST(Surface, CallerMemoryIsUsedNotCopied)
{
    // 16 pixels of 4 bytes give the stride of 64 passed below. The vector owns the pixels and has
    // to outlive the surface.
    std::vector<uint32_t> mem(16 * 8, 0x00123456);
    DisplaySurface *s = zuvo_create_displaysurface_from(16, 8, PIXMAN_x8r8g8b8, 64,
                                                        reinterpret_cast<uint8_t *>(mem.data()));
    EXPECT_EQ(surface_data(s), mem.data());
    EXPECT_EQ(s->flags, 0);
    EXPECT_TRUE(is_buffer_shared(s));
    EXPECT_EQ(s->share_handle, nullptr);
    // The handle is compared and not mapped, so its value does not matter here.
    HANDLE h = reinterpret_cast<HANDLE>(uintptr_t(0x1234));
    zuvo_displaysurface_set_share_handle(s, h, 64);
    EXPECT_EQ(s->share_handle, h);
    EXPECT_EQ(s->share_handle_offset, 64u);
    // Setting a handle on a surface that already has one must end the program. The death test runs
    // the call in a child process, so s keeps h and its offset here and can still be freed below.
    EXPECT_DEATH(zuvo_displaysurface_set_share_handle(s, h, 0), "share_handle");
    zuvo_free_displaysurface(s);
    // Read after the free: the surface must neither release nor clear memory that belongs to its
    // caller.
    EXPECT_EQ(mem[5], 0x00123456u);

    pixman_image_t *img = pixman_image_create_bits(PIXMAN_r5g6b5, 4, 4, nullptr, 0);
    // The wrapper has to hold its own reference on the image. If it took over ours, the free below
    // would destroy img and the width check after it would read freed memory.
    DisplaySurface *w = zuvo_create_displaysurface_pixman(img);
    EXPECT_EQ(w->image, img);
    EXPECT_EQ(w->flags, 0);
    zuvo_free_displaysurface(w);
    EXPECT_EQ(pixman_image_get_width(img), 4); // still ours
    pixman_image_unref(img);
}

// Pixman takes caller memory only when the row stride is a multiple of 4 bytes. For other strides
// the caller still gets a usable surface of the requested size, but it shows a placeholder in
// memory of its own.
TEST(Surface, StridesPixmanRefusesGiveTheNotSupportedPlaceholder)
{
    // None of the strides divides by 4: 4097 leaves 1, 1023 leaves 3, 2730 leaves 2 and 3069
    // leaves 1. The last three are tightly packed rows, such as 1365 * 2 = 2730, so an ordinary
    // odd-width mode is enough to get here.
    struct Case {
        int w, h;
        pixman_format_code_t format;
        int stride;
    } cases[] = {
        {1024, 4, PIXMAN_x8r8g8b8, 4097},
        {1023, 4, PIXMAN_a8, 1023},
        {1365, 4, PIXMAN_r5g6b5, 2730},
        {1023, 4, PIXMAN_r8g8b8, 3069},
    };
    for (const Case &c : cases) {
        std::vector<uint8_t> mem(size_t(c.stride) * c.h);
        DisplaySurface *s =
            zuvo_create_displaysurface_from(c.w, c.h, c.format, c.stride, mem.data());
        ASSERT_NE(s, nullptr);
        ASSERT_NE(s->image, nullptr);
        EXPECT_TRUE(surface_is_placeholder(s)) << c.stride;
        EXPECT_EQ(surface_width(s), c.w);
        EXPECT_EQ(surface_height(s), c.h);
        // The placeholder must not be drawn into the caller's buffer, which was laid out for
        // another stride.
        EXPECT_NE(surface_data(s), mem.data());
        zuvo_free_displaysurface(s);
    }
    // The same modes with whole-word rows are taken as they are.
    std::vector<uint8_t> mem(4100 * 4);
    // 4100 is 1024 * 4 plus 4 bytes of padding: padded rows are fine as long as they end on a
    // whole word.
    DisplaySurface *s = zuvo_create_displaysurface_from(1024, 4, PIXMAN_x8r8g8b8, 4100, mem.data());
    EXPECT_FALSE(surface_is_placeholder(s));
    EXPECT_EQ(surface_data(s), mem.data());
    zuvo_free_displaysurface(s);
}

TEST(Surface, ShareableMemoryIsSeenThroughASecondMapping)
{
    DisplaySurface *s = zuvo_create_displaysurface(64, 32);
    auto *px = static_cast<uint32_t *>(surface_data(s));
    // Gives each pixel a different value, so a view that starts at the wrong offset or repeats a
    // part would fail the comparison.
    for (int i = 0; i < 64 * 32; i++) {
        px[i] = 0xff000000u | uint32_t(i);
    }
    // A size of 0 maps from the offset to the end of the mapping, so the view covers the whole
    // image.
    auto *view =
        static_cast<uint32_t *>(MapViewOfFile(s->share_handle, FILE_MAP_ALL_ACCESS, 0, 0, 0));
    ASSERT_NE(view, nullptr);
    EXPECT_NE(view, px);
    EXPECT_EQ(memcmp(view, px, 64 * 32 * 4), 0);
    // A write through the second view must show up in the surface's pixels, which tells shared
    // memory from a copy with equal contents.
    view[100] = 0x12345678;
    EXPECT_EQ(px[100], 0x12345678u);
    // Drops the second view alone; px stays valid until the surface is freed.
    UnmapViewOfFile(view);
    zuvo_free_displaysurface(s);
}

TEST(Surface, ShareableImageRefusesDimensionsThatOverflow)
{
    // A stride of 0 has the function compute the row size. The a8 width is 268435453: times 8 it
    // still fits an int (2147483624), but adding 31 to round up to whole words does not. In the
    // fourth case INT_MAX - 3 is a legal multiple of 4 and two such rows stay just below 4 GiB, so
    // it takes the third row to pass the limit.
    struct Case {
        pixman_format_code_t format;
        int w, h, stride;
    } cases[] = {
        {PIXMAN_x8r8g8b8, 0x7fffffff, 1, 0}, // width x bpp overflows
        {PIXMAN_a8, 0x7fffffe0 / 8 + 1, 1, 0},
        {PIXMAN_x8r8g8b8, 65536, 16384, 0}, // 4 GiB: more than a mapping takes
        {PIXMAN_x8r8g8b8, 1, 3, INT_MAX - 3},
        {PIXMAN_x8r8g8b8, -1, 1, 0},
    };
    for (const Case &c : cases) {
        pixman_image_t *img = nullptr;
        HANDLE h = nullptr;
        Error *err = nullptr;
        EXPECT_FALSE(
            zuvo_pixman_image_new_shareable(&img, &h, "t", c.format, c.w, c.h, c.stride, &err));
        ASSERT_NE(err, nullptr) << c.w;
        EXPECT_STREQ(error_get_pretty(err), "Image dimensions overflow");
        error_free(err);
        // On failure the output stays null beside the error, so the caller has nothing to release.
        EXPECT_EQ(img, nullptr);
    }
    // A row stride pixman refuses.
    pixman_image_t *img = nullptr;
    HANDLE h = nullptr;
    Error *err = nullptr;
    // 41 bytes hold a row of 10 pixels and the total is tiny, so the overflow checks pass. The
    // refusal comes from pixman, as 41 is no multiple of 4, and it has its own message.
    EXPECT_FALSE(zuvo_pixman_image_new_shareable(&img, &h, "t", PIXMAN_x8r8g8b8, 10, 2, 41, &err));
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_pretty(err), "Failed to allocate image");
    error_free(err);
    // The handle must be null too, or the caller would be left with memory that has no image.
    EXPECT_EQ(h, nullptr);
    // A null image output is refused with a plain false, even when the caller passes no place for
    // an error.
    EXPECT_FALSE(zuvo_pixman_image_new_shareable(nullptr, &h, "t", PIXMAN_a8, 8, 8, 0, nullptr));
    // The largest computed row that still fits.
    EXPECT_TRUE(
        zuvo_pixman_image_new_shareable(&img, &h, "t", PIXMAN_a8, 4096, 1, 0, &error_abort));
    // The row was computed from stride 0: 4096 pixels of 8 bits are 4096 bytes, already whole
    // words.
    EXPECT_EQ(pixman_image_get_stride(img), 4096);
    pixman_image_unref(img);
}

TEST(Surface, OversizedOwnMemorySurfaceStopsTheProgram)
{
    // 65536 * 4 * 16384 is the same 4 GiB refused above. This call has no error argument, so the
    // message goes to stderr and the process ends instead of returning null.
    EXPECT_DEATH(zuvo_create_displaysurface(65536, 16384), "Image dimensions overflow");
}

// ---- Formats ----

TEST(PixelFormat, DefaultFormatsByDepthAndByteOrder)
{
    // The values follow pixman's encoding: bits per pixel in the top byte, then the type, then one
    // hex digit each for A, R, G and B. 0x10020565 is thus 16 bits, type 2 (ARGB), 0-5-6-5. Depth
    // 15 is stored in 16 bits, hence 0x10020555. An expected 0 means there is no default for that
    // depth and byte order.
    struct Case {
        int bpp;
        bool native;
        uint32_t expect;
    } cases[] = {
        {15, true, 0x10020555}, {16, true, 0x10020565},  {24, true, 0x18020888},
        {32, true, 0x20020888}, {24, false, 0x18030888}, {32, false, 0x20080888},
        {8, true, 0},           {16, false, 0},          {15, false, 0},
        {1, true, 0},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(uint32_t(zuvo_default_pixman_format(c.bpp, c.native)), c.expect)
            << c.bpp << c.native;
    }
}

TEST(PixelFormat, DrmCodesBothWays)
{
    struct Case {
        const char *fourcc;
        pixman_format_code_t pixman;
    } cases[] = {
        {"XR24", PIXMAN_x8r8g8b8}, {"AR24", PIXMAN_a8r8g8b8}, {"XB24", PIXMAN_x8b8g8r8},
        {"AB24", PIXMAN_a8b8g8r8}, {"RG24", PIXMAN_r8g8b8},
    };
    for (const Case &c : cases) {
        uint32_t code;
        // Copies the four characters in memory order, so on a little-endian host the first one
        // lands in the lowest byte, as DRM codes have it.
        memcpy(&code, c.fourcc, 4);
        EXPECT_EQ(zuvo_drm_format_to_pixman(code), c.pixman) << c.fourcc;
        EXPECT_EQ(zuvo_pixman_to_drm_format(c.pixman), code) << c.fourcc;
    }
    // Unknown input gives 0 in both directions. Callers have to test for it, since 0 is neither a
    // pixman format nor a DRM code.
    EXPECT_EQ(zuvo_drm_format_to_pixman(zuvo_fourcc_code('B', 'G', '2', '4')), 0);
    EXPECT_EQ(zuvo_drm_format_to_pixman(0), 0);
    EXPECT_EQ(zuvo_pixman_to_drm_format(PIXMAN_r5g6b5), 0u);
    EXPECT_EQ(zuvo_pixman_to_drm_format(PIXMAN_b8g8r8x8), 0u);
}

TEST(PixelFormat, ChannelMasksMatchPixmansLayout)
{
    // Masks built from pixman's own macros, per type.
    auto expect_layout = [](pixman_format_code_t f) {
        uint32_t bpp = PIXMAN_FORMAT_BPP(f), a = PIXMAN_FORMAT_A(f), r = PIXMAN_FORMAT_R(f),
                 g = PIXMAN_FORMAT_G(f), b = PIXMAN_FORMAT_B(f);
        uint32_t rs, gs, bs, as;
        // The type names the channels from the highest bit down. ARGB and ABGR are packed from bit
        // 0 upwards, so spare bits end up on top; BGRA and RGBA are packed from the top down, so
        // spare bits end up at the bottom. For b8g8r8x8 that gives blue 32 - 8 = 24, green 16 and
        // red 8.
        switch (PIXMAN_FORMAT_TYPE(f)) {
        case PIXMAN_TYPE_ARGB:
            bs = 0, gs = b, rs = b + g, as = b + g + r;
            break;
        case PIXMAN_TYPE_ABGR:
            rs = 0, gs = r, bs = r + g, as = r + g + b;
            break;
        case PIXMAN_TYPE_BGRA:
            bs = bpp - b, gs = bs - g, rs = gs - r, as = 0;
            break;
        default: // RGBA
            rs = bpp - r, gs = rs - g, bs = gs - b, as = 0;
            break;
        }
        // Green of r5g6b5 has 6 bits at shift 5: ((1 << 6) - 1) << 5 = 0x7e0. A channel of 0 bits
        // gives mask 0 whatever its shift, which covers the x formats.
        auto mask = [](uint32_t bits, uint32_t shift) {
            return uint32_t(((1ull << bits) - 1) << shift);
        };
        PixelFormat pf = zuvo_pixelformat_from_pixman(f);
        EXPECT_EQ(pf.bits_per_pixel, bpp);
        EXPECT_EQ(pf.bytes_per_pixel, bpp / 8);
        EXPECT_EQ(pf.depth, PIXMAN_FORMAT_DEPTH(f));
        EXPECT_EQ(pf.rmask, mask(r, rs)) << std::hex << f;
        EXPECT_EQ(pf.gmask, mask(g, gs)) << std::hex << f;
        EXPECT_EQ(pf.bmask, mask(b, bs)) << std::hex << f;
        EXPECT_EQ(pf.amask, mask(a, as)) << std::hex << f;
        EXPECT_EQ(pf.rmax, (1u << r) - 1);
        EXPECT_EQ(pf.amax, (1u << a) - 1);
        // Padding bits belong to no channel: x8r8g8b8 adds up to 24, not 32.
        EXPECT_EQ(pf.rbits + pf.gbits + pf.bbits + pf.abits, int(pf.depth));
    };
    // The list covers the four channel orders the switch handles, with and without alpha, in 16,
    // 24 and 32 bits.
    for (pixman_format_code_t f :
         {PIXMAN_a8r8g8b8, PIXMAN_x8r8g8b8, PIXMAN_r5g6b5, PIXMAN_x1r5g5b5, PIXMAN_a1r5g5b5,
          PIXMAN_r8g8b8, PIXMAN_a8b8g8r8, PIXMAN_x8b8g8r8, PIXMAN_b8g8r8, PIXMAN_b5g6r5,
          PIXMAN_b8g8r8a8, PIXMAN_b8g8r8x8, PIXMAN_r8g8b8a8, PIXMAN_r8g8b8x8}) {
        expect_layout(f);
    }
    // Exact values of the commonest ones.
    PixelFormat x = zuvo_pixelformat_from_pixman(PIXMAN_x8r8g8b8);
    EXPECT_EQ(x.rmask, 0x00ff0000u);
    EXPECT_EQ(x.amask, 0u);
    EXPECT_EQ(x.depth, 24);
    PixelFormat bgra = zuvo_pixelformat_from_pixman(PIXMAN_b8g8r8a8);
    EXPECT_EQ(bgra.bmask, 0xff000000u);
    EXPECT_EQ(bgra.amask, 0x000000ffu);
    // An alpha-only format has none of the four channel orders, so the conversion ends the program
    // instead of returning empty masks.
    EXPECT_DEATH(zuvo_pixelformat_from_pixman(PIXMAN_a8), "unknown pixman format type");
}

TEST(PixelFormat, TypeFromShiftsAndFormatRoundTrip)
{
    // The same shifts name mirrored types in the two byte orders: red 16, green 8, blue 0 is ARGB
    // in little-endian and BGRA in big-endian. In the last two rows green lies below both others,
    // or the channels coincide; neither order exists in pixman.
    struct Case {
        int r, g, b, endian, type;
    } cases[] = {
        {16, 8, 0, ZUVO_LITTLE_ENDIAN, PIXMAN_TYPE_ARGB},
        {16, 8, 0, ZUVO_BIG_ENDIAN, PIXMAN_TYPE_BGRA},
        {24, 16, 8, ZUVO_LITTLE_ENDIAN, PIXMAN_TYPE_RGBA},
        {24, 16, 8, ZUVO_BIG_ENDIAN, PIXMAN_TYPE_ABGR},
        {0, 8, 16, ZUVO_LITTLE_ENDIAN, PIXMAN_TYPE_ABGR},
        {0, 8, 16, ZUVO_BIG_ENDIAN, PIXMAN_TYPE_RGBA},
        {8, 16, 24, ZUVO_LITTLE_ENDIAN, PIXMAN_TYPE_BGRA},
        {8, 16, 24, ZUVO_BIG_ENDIAN, PIXMAN_TYPE_ARGB},
        {8, 0, 16, ZUVO_LITTLE_ENDIAN, PIXMAN_TYPE_OTHER},
        {8, 8, 8, ZUVO_LITTLE_ENDIAN, PIXMAN_TYPE_OTHER},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(zuvo_pixman_get_type(c.r, c.g, c.b, c.endian), c.type)
            << c.r << "," << c.g << "," << c.b << " " << c.endian;
    }
    for (pixman_format_code_t f : {PIXMAN_x8r8g8b8, PIXMAN_a8r8g8b8, PIXMAN_r5g6b5, PIXMAN_x1r5g5b5,
                                   PIXMAN_r8g8b8, PIXMAN_a8b8g8r8}) {
        PixelFormat pf = zuvo_pixelformat_from_pixman(f);
        EXPECT_EQ(zuvo_pixman_get_format(&pf, ZUVO_LITTLE_ENDIAN), f) << std::hex << f;
    }
    // A layout pixman cannot read gives 0.
    PixelFormat odd = zuvo_pixelformat_from_pixman(PIXMAN_x8r8g8b8);
    // Nine red bits beside 8 and 8 match no pixman format, although the shifts still describe an
    // ARGB order.
    odd.rbits = 9;
    EXPECT_EQ(zuvo_pixman_get_format(&odd, ZUVO_LITTLE_ENDIAN), 0);
    PixelFormat other = {};
    // Sizes and depth are ordinary here; the channel order alone, the one that gave
    // PIXMAN_TYPE_OTHER above, causes the refusal.
    other.bits_per_pixel = 32, other.rshift = 8, other.gshift = 0, other.bshift = 16;
    other.rbits = other.gbits = other.bbits = 8;
    EXPECT_EQ(zuvo_pixman_get_format(&other, ZUVO_LITTLE_ENDIAN), 0);
}

TEST(PixelFormat, ReadyMadeFormatCheck)
{
    for (pixman_format_code_t f :
         {PIXMAN_x8r8g8b8, PIXMAN_a8r8g8b8, PIXMAN_b8g8r8x8, PIXMAN_b8g8r8a8, PIXMAN_r8g8b8,
          PIXMAN_b8g8r8, PIXMAN_x1r5g5b5, PIXMAN_r5g6b5}) {
        EXPECT_TRUE(zuvo_pixman_check_format(nullptr, f)) << std::hex << f;
    }
    // These are valid pixman formats that the check still turns down. 24-bit b8g8r8 is accepted
    // above while its 32-bit ABGR relatives are not, so the channel order alone does not decide.
    for (pixman_format_code_t f : {PIXMAN_a8b8g8r8, PIXMAN_x8b8g8r8, PIXMAN_a8, PIXMAN_a1r5g5b5}) {
        EXPECT_FALSE(zuvo_pixman_check_format(nullptr, f)) << std::hex << f;
    }
}

// ---- Line buffers and glyphs ----

TEST(Pixman, LineBufferConvertsOneRowSegment)
{
    DisplaySurface *s = zuvo_create_displaysurface(8, 3);
    auto *px = static_cast<uint32_t *>(surface_data(s));
    // Pixel i gets red i, green 2i and blue 3i. The largest value is 3 * 23 = 69, so no channel
    // carries into the next and a swapped channel would show.
    for (int i = 0; i < 24; i++) {
        px[i] = 0x00010203u * uint32_t(i);
    }
    pixman_image_t *lb = zuvo_pixman_linebuf_create(PIXMAN_b8g8r8, 5);
    EXPECT_EQ(pixman_image_get_stride(lb), 16); // 15 bytes rounded to words
    // Takes 5 pixels starting at column 2 of row 1, which are source pixels 10 to 14.
    zuvo_pixman_linebuf_fill(lb, s->image, 5, 2, 1);
    auto *row = reinterpret_cast<uint8_t *>(pixman_image_get_data(lb));
    for (int i = 0; i < 5; i++) {
        // For i = 0 this is pixel 10, 0x0a141e, expected as the bytes 0a 14 1e.
        uint32_t p = px[8 + 2 + i];
        EXPECT_EQ(row[i * 3 + 0], (p >> 16) & 0xff) << i; // R first in memory
        EXPECT_EQ(row[i * 3 + 1], (p >> 8) & 0xff) << i;
        EXPECT_EQ(row[i * 3 + 2], p & 0xff) << i;
    }
    zuvo_pixman_image_unref(lb);
    // The mirror takes its size from the source image and its format from the argument. Just this
    // geometry is checked, not the pixels.
    pixman_image_t *m = zuvo_pixman_mirror_create(PIXMAN_a8r8g8b8, s->image);
    EXPECT_EQ(pixman_image_get_width(m), 8);
    EXPECT_EQ(pixman_image_get_height(m), 3);
    EXPECT_EQ(pixman_image_get_stride(m), 32);
    EXPECT_EQ(pixman_image_get_format(m), PIXMAN_a8r8g8b8);
    zuvo_pixman_image_unref(m);
    zuvo_pixman_image_unref(nullptr);
    zuvo_free_displaysurface(s);
}

TEST(Pixman, GlyphMasksFollowTheFontBits)
{
    // Three glyphs of 4 rows, one byte per row, so glyph 2 starts at byte 8. Its rows light the
    // leftmost pixel, the rightmost one, a mixed pattern and nothing, which would expose a
    // reversed bit order.
    uint8_t font[3 * 4] = {};
    font[4 * 2 + 0] = 0x80;
    font[4 * 2 + 1] = 0x01;
    font[4 * 2 + 2] = 0xa5;
    pixman_image_t *g = zuvo_pixman_glyph_from_vgafont(4, font, 2);
    EXPECT_EQ(pixman_image_get_format(g), PIXMAN_a8);
    EXPECT_EQ(pixman_image_get_width(g), 8);
    EXPECT_EQ(pixman_image_get_height(g), 4);
    auto *d = reinterpret_cast<uint8_t *>(pixman_image_get_data(g));
    int st = pixman_image_get_stride(g);
    for (int y = 0; y < 4; y++) {
        for (int x = 0; x < 8; x++) {
            bool set = font[8 + y] & (0x80 >> x);
            EXPECT_EQ(d[y * st + x], set ? 0xff : 0) << x << "," << y;
        }
    }
    pixman_image_unref(g);
}

TEST(Pixman, GlyphRenderMatchesPixmanComposites)
{
    pixman_color_t fg = {.red = 0xffff, .green = 0x8000, .blue = 0, .alpha = 0xffff};
    pixman_color_t bg = {.red = 0, .green = 0, .blue = 0x4000, .alpha = 0xffff};
    for (unsigned ch : {unsigned('A'), unsigned('g'), 0x01u, 0xdbu}) {
        pixman_image_t *glyph = zuvo_pixman_glyph_from_vgafont(16, vgafont16, ch);
        pixman_image_t *ours = pixman_image_create_bits(PIXMAN_x8r8g8b8, 40, 48, nullptr, 0);
        pixman_image_t *ref = pixman_image_create_bits(PIXMAN_x8r8g8b8, 40, 48, nullptr, 0);
        // The position is in cells, not pixels: column 2 and row 1 of 8 by 16 cells start at pixel
        // (16, 16), the corner the reference uses.
        zuvo_pixman_glyph_render(glyph, ours, &fg, &bg, 2, 1, 8, 16);
        // The reference: a background fill, then the colour through the mask.
        pixman_image_t *sf = pixman_image_create_solid_fill(&fg);
        // The right and bottom edges of a pixman box are exclusive, so this is one cell of 8 by
        // 16.
        pixman_box32_t box = {16, 16, 24, 32};
        pixman_image_fill_boxes(PIXMAN_OP_SRC, ref, &bg, 1, &box);
        pixman_image_composite32(PIXMAN_OP_OVER, sf, glyph, ref, 0, 0, 0, 0, 16, 16, 8, 16);
        // Compares the full images, so a pixel drawn outside the cell fails as well as a wrong one
        // inside.
        EXPECT_EQ(memcmp(pixman_image_get_data(ours), pixman_image_get_data(ref), 40 * 48 * 4), 0)
            << ch;
        // Outside the cell nothing changed.
        auto *p = pixman_image_get_data(ours);
        EXPECT_EQ(p[0], 0u);
        // Pixel (16, 15), directly above the cell's top left corner.
        EXPECT_EQ(p[15 * 40 + 16], 0u);
        pixman_image_unref(sf);
        pixman_image_unref(ours);
        pixman_image_unref(ref);
        pixman_image_unref(glyph);
    }
}

// ---- Placeholders ----

TEST(Placeholder, CentredGreyCellsOnBlackAndZeroElsewhere)
{
    const char *msg = "Hi";
    DisplaySurface *s = zuvo_create_placeholder_surface(64, 48, msg);
    EXPECT_EQ(s->flags, ZUVO_ALLOCATED_FLAG | ZUVO_PLACEHOLDER_FLAG);
    // Columns (8 - 2) / 2 = 3 and 4, row (3 - 1) / 2 = 1.
    auto *px = static_cast<uint32_t *>(surface_data(s));
    for (int y = 0; y < 48; y++) {
        for (int x = 0; x < 64; x++) {
            uint32_t p = px[y * 64 + x];
            // Columns 3 and 4 cover x from 24 to 39, and row 1 covers y from 16 to 31.
            bool in_cell = y >= 16 && y < 32 && x >= 24 && x < 40;
            if (!in_cell) {
                ASSERT_EQ(p, 0u) << x << "," << y;
                continue;
            }
            int i = (x - 24) / 8;
            // The font has 16 bytes per character. The cast keeps a character above 0x7f from
            // becoming a negative index, and x % 8 is the column within the cell because the text
            // starts at 24, a multiple of 8.
            bool on = vgafont16[uint8_t(msg[i]) * 16 + (y - 16)] & (0x80 >> (x % 8));
            // 0xaa00 in 16 bits is 0xaa in 8; the alpha byte is not kept.
            ASSERT_EQ(p & 0xffffff, on ? 0xaaaaaau : 0u) << x << "," << y;
        }
    }
    zuvo_free_displaysurface(s);
}

TEST(Placeholder, TextWiderThanTheSurfaceIsClipped)
{
    // 22 characters on a surface of 2 by 1 cells: the centring shown above would start at (2 - 22)
    // / 2 = -10, so both ends of the text fall outside.
    DisplaySurface *s = zuvo_create_placeholder_surface(16, 16, "Much too long for this");
    EXPECT_TRUE(surface_is_placeholder(s));
    zuvo_free_displaysurface(s);
    // Smaller than one cell in both directions, so there is not even a whole column or row to
    // centre in.
    DisplaySurface *tiny = zuvo_create_placeholder_surface(3, 5, "x");
    EXPECT_EQ(surface_width(tiny), 3);
    zuvo_free_displaysurface(tiny);
}

// The placeholder read back cell by cell by a decoder that knows only the
// console font file and the pixels.
TEST(Placeholder, DecodedFromTheFontFileByAnIndependentReader)
{
    struct Case {
        int w, h;
        const char *msg;
    } cases[] = {
        {640, 480, "This VM has no graphic display device."},
        {800, 600, "Guest has not initialized the display (yet)."},
        {1024, 768, "Display output is not active."},
    };
    for (const Case &c : cases) {
        DisplaySurface *s = zuvo_create_placeholder_surface(c.w, c.h, c.msg);
        std::string raw = "placeholder.raw";
        {
            // The inner scope closes the stream, so the data is flushed before the reader opens
            // the file.
            std::ofstream f(raw, std::ios::binary);
            f.write(static_cast<const char *>(surface_data(s)), surface_stride(s) * c.h);
        }
        zuvo_free_displaysurface(s);
        // The reader gets the width and height but no stride, so it relies on rows without
        // padding. It is not told the expected text either.
        std::string cmd = std::string(ZUVO_PYTHON) + " " + ZUVO_SOURCE_DIR +
                          "/tests/unit/ui/decode_placeholder.py " + ZUVO_VGAFONT_PSF + " " + raw +
                          " " + std::to_string(c.w) + " " + std::to_string(c.h);
        FILE *p = popen(cmd.c_str(), "r");
        ASSERT_NE(p, nullptr);
        char buf[512] = {};
        // Reads up to the end of the output and leaves the last byte of the buffer zero.
        size_t n = fread(buf, 1, sizeof(buf) - 1, p);
        // The status is 0 only if the script ran and exited with 0, so a failed decode is not
        // mistaken for wrong text.
        EXPECT_EQ(pclose(p), 0);
        EXPECT_EQ(std::string(buf, n), std::string(c.msg) + "\n");
    }
}
} // namespace
