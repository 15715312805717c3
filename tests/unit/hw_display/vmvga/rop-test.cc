// Raster operations and the rectangle fills and copies of the 2D commands:
// every code on every byte pair against its truth table, overlapping copies
// against a copy through a separate buffer, and the rectangle rules as the
// FIFO reaches them.
#include "util/osdep.h"
#include "fixture.h"
#include "system/ram_addr.h"

#include <gtest/gtest.h>
#include <random>
#include <vector>

namespace
{
// The result of code ROP on one byte from its truth table: bit 3 is the
// result for (S, D) = (0, 0), bit 2 for (0, 1), bit 1 for (1, 0), bit 0
// for (1, 1).
uint8_t truth(uint32_t rop, uint8_t s, uint8_t d)
{
    uint8_t r = 0;
    for (int b = 0; b < 8; b++) {
        // The pair (sb, db) read as a two-bit number selects the bit 3 - (2 * sb + db) of the
        // code. Code 6 is binary 0110: (0, 1) selects bit 2 and (1, 0) selects bit 1, both set,
        // while the equal pairs select clear bits, so 6 is S xor D. In the same way 3 is S, 5 is
        // D, 10 is not D and 12 is not S.
        int sb = s >> b & 1, db = d >> b & 1;
        r |= ((rop >> (3 - (2 * sb + db))) & 1) << b;
    }
    return r;
}
} // namespace

TEST(VmvgaRop, EveryCodeOnEveryBytePair)
{
    // The low byte of the index is the source and the next byte the destination, so 65536 entries
    // hold each pair once. The three extra bytes repeat (0, 0), (1, 0) and (2, 0) and make the
    // length odd, so code that works in wider units must also handle a remainder.
    std::vector<uint8_t> src(65536 + 3), dst(65536 + 3), want(65536 + 3);
    // Codes 16 and 17 lie outside the truth tables; for them the destination has to stay as it
    // was.
    for (uint32_t rop = 0; rop < 18; rop++) {
        for (bool reverse : {false, true}) {
            // All three buffers are rebuilt for each run because the previous run overwrote dst.
            for (uint32_t i = 0; i < src.size(); i++) {
                src[i] = (uint8_t)i;
                dst[i] = (uint8_t)(i >> 8);
                want[i] = rop > 15 ? dst[i] : truth(rop, src[i], dst[i]);
            }
            // Source and destination are separate buffers here, so the direction must not change
            // the result. Direction matters only for overlapping memory, which the copy tests
            // below cover.
            vmsvga_rop_buffer(dst.data(), src.data(), dst.size(), rop, reverse);
            EXPECT_EQ(dst, want) << "rop " << rop << " reverse " << reverse;
        }
    }
    // The fill buffer: the colour's bytes repeat with the pixel size.
    for (uint32_t bypp = 1; bypp <= 4; bypp++) {
        for (uint32_t rop = 0; rop < 16; rop++) {
            // 61 bytes is one more than a multiple of 2, 3 and 4, so for each pixel size above 1
            // the fill ends in the middle of a pixel.
            std::vector<uint8_t> d(61), w(61);
            for (uint32_t i = 0; i < d.size(); i++) {
                // 37 is odd, so the 61 start values all differ, and a byte combined with the wrong
                // neighbour shows up.
                d[i] = (uint8_t)(i * 37 + 5);
                // The colour is consumed from its low byte. With bypp 3 the pattern is 44 33 22 44
                // 33 22, and the top byte 11 is not used.
                w[i] = truth(rop, (uint8_t)(0x11223344u >> (8 * (i % bypp))), d[i]);
            }
            vmsvga_rop_fill_buffer(d.data(), d.size(), 0x11223344u, bypp, rop);
            EXPECT_EQ(d, w) << "bypp " << bypp << " rop " << rop;
        }
    }
    // No-op solids: only for codes up to 13, by the depth mask.
    EXPECT_TRUE(vmsvga_solid_rop_is_noop(6, 0xFF000000u, 3));
    // Xor with 0xFF000000 changes only the fourth byte. A 3-byte pixel has none, so the fill above
    // is a no-op, while a 4-byte pixel has its top byte inverted.
    EXPECT_FALSE(vmsvga_solid_rop_is_noop(6, 0xFF000000u, 4));
    // Code 1 is S and D, which keeps D where the colour is all ones. 0x00FFFFFF is all ones across
    // three bytes but not across four.
    EXPECT_TRUE(vmsvga_solid_rop_is_noop(1, 0x00FFFFFFu, 3));
    EXPECT_FALSE(vmsvga_solid_rop_is_noop(1, 0x00FFFFFFu, 4));
    // Code 13 is (not S) or D, so a colour of all ones within the 16-bit pixel leaves D alone.
    EXPECT_TRUE(vmsvga_solid_rop_is_noop(13, 0xFFFFu, 2));
    // Code 14 is not (S and D): a source bit of 0 gives 1 and a source bit of 1 gives not D, so no
    // colour keeps the destination. Code 15 sets each bit whatever the colour.
    EXPECT_FALSE(vmsvga_solid_rop_is_noop(14, 0, 4));
    EXPECT_FALSE(vmsvga_solid_rop_is_noop(15, 0xFFFFFFFFu, 4));
}

// A damage entry in comparable form. The equality operator serves EXPECT_EQ on whole vectors, and
// the stream operator below lets a failure print the rectangles.
struct Rect {
    uint32_t x, y, w, h;
    bool operator==(const Rect &o) const { return x == o.x && y == o.y && w == o.w && h == o.h; }
};
std::ostream &operator<<(std::ostream &os, const Rect &r)
{
    return os << "(" << r.x << "," << r.y << "," << r.w << "," << r.h << ")";
}

class VmvgaRopTest : public VmvgaTest
{
  protected:
    // Sets a display mode and leaves an empty damage list. A test may call it repeatedly: the
    // device is created on the first call and reused afterwards. It does not itself clear VRAM, so
    // tests that depend on the old pixels set them with memset. It returns void because the ASSERT
    // macros need that.
    void mode(uint32_t w, uint32_t h, uint32_t bpp, uint32_t pitchlock = 0)
    {
        if (!s) {
            create();
        }
        // The geometry goes in before ENABLE, and the assertions below then check the active_
        // fields, which are what the tests use for their addresses.
        reg_write(SVGA_REG_PITCHLOCK, pitchlock);
        reg_write(SVGA_REG_WIDTH, w);
        reg_write(SVGA_REG_HEIGHT, h);
        reg_write(SVGA_REG_BITS_PER_PIXEL, bpp);
        reg_write(SVGA_REG_ENABLE, 1);
        if (bpp == 24) {
            // The register file offers no 24-bit mode; the drawing code
            // still serves one (a migrated or later-committed layout).
            s->active_depth = 24;
            // Without a pitch lock the rows are packed: 800 pixels give a stride of 2400 bytes.
            s->active_stride = pitchlock ? pitchlock : w * 3;
        }
        ASSERT_TRUE(s->active_valid);
        ASSERT_EQ(s->active_depth, bpp);
        ASSERT_EQ(s->active_width, w);
        // Both are reset so that damage() afterwards reports only what was drawn after the mode
        // was set.
        s->invalidated = false;
        s->damage_count = 0;
    }
    // Returns the queued rectangles in queue order. Tests compare the whole vector, so an extra,
    // missing or reordered entry fails as much as a wrong coordinate.
    std::vector<Rect> damage() const
    {
        std::vector<Rect> r;
        for (uint32_t i = 0; i < s->damage_count; i++) {
            r.push_back({s->damage[i].x, s->damage[i].y, s->damage[i].w, s->damage[i].h});
        }
        return r;
    }
    // Returns a copy of the first bytes of VRAM, so a snapshot taken before a drawing call stays
    // valid for comparison after it.
    std::vector<uint8_t> frame(size_t bytes)
    {
        return std::vector<uint8_t>(vram(), vram() + bytes);
    }
    // Takes a byte offset into VRAM and adds the region's RAM address, because the dirty flags are
    // kept by RAM address. It reads the same dirty client that clean() resets, so call clean()
    // first to see the marks of one operation.
    bool code_dirty(uint64_t offset)
    {
        return physical_memory_get_dirty_flag(memory_region_get_ram_addr(&s->vga.vram) + offset,
                                              DIRTY_MEMORY_CODE);
    }
    void clean()
    {
        memory_region_reset_dirty(&s->vga.vram, 0, s->vga.vram_size, DIRTY_MEMORY_CODE);
    }
};

// Random rectangles in small modes: every overlapping ROP copy (one pixel
// or row apart either way) equals reading the source into a separate
// buffer first, and every ROP fill equals the per-byte truth table.
TEST_F(VmvgaRopTest, RandomCopiesAndFillsMatchAReference)
{
    // The seed differs from run to run. The trace prints it with any failure, and putting that
    // number here replays the same sequence.
    uint32_t seed = std::random_device{}();
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    std::mt19937 rng(seed);
    for (uint32_t bpp : {8u, 16u, 24u, 32u}) {
        // An odd width makes row lengths awkward: at 24 bpp a row has 183 bytes in a pitch of 200,
        // leaving 17 bytes of padding that the comparison also checks.
        mode(61, 23, bpp, bpp == 24 ? 200 : 0);
        uint32_t bypp = vmsvga_bytes_per_pixel(bpp), stride = s->active_stride;
        // One row more than the mode's 23, so a write just below the last row is noticed.
        size_t bytes = (size_t)stride * 24;
        for (int iter = 0; iter < 300; iter++) {
            for (size_t i = 0; i < bytes; i++) {
                vram()[i] = (uint8_t)rng();
            }
            std::vector<uint8_t> ref = frame(bytes);
            uint32_t rop = rng() % 16;
            // Width and height can be 0. The calls must then succeed and change nothing, as the
            // reference loops do not run.
            uint32_t w = rng() % 20, h = rng() % 10;
            // Keeps a margin of one pixel on each side for the shifted copy. For w = 19 the
            // remainder is taken by 41, so x0 is 1 to 41 and the right edge at most 60; a shift by
            // one in either direction stays within 0 to 61. Rows follow the same rule with 23.
            uint32_t x0 = 1 + rng() % (61 - w - 1), y0 = 1 + rng() % (23 - h - 1);
            bool fill = rng() % 3 == 0;
            if (fill) {
                uint32_t c = rng();
                ASSERT_TRUE(vmsvga_rop_fill_rect(s, c, x0, y0, w, h, rop));
                for (uint32_t r = 0; r < h; r++) {
                    for (uint32_t b = 0; b < w * bypp; b++) {
                        // A fill has no source rectangle, so the reference can be updated in
                        // place, byte by byte.
                        uint8_t &d = ref[(size_t)(y0 + r) * stride + x0 * bypp + b];
                        d = truth(rop, (uint8_t)(c >> (8 * (b % bypp))), d);
                    }
                }
            } else {
                int dx = (int)(rng() % 3) - 1, dy = (int)(rng() % 3) - 1;
                // dx and dy are -1, 0 or 1. Adding -1 to an unsigned value wraps to x0 - 1, and
                // since x0 is at least 1 the result is not below 0.
                uint32_t x1 = x0 + dx, y1 = y0 + dy;
                ASSERT_TRUE(vmsvga_rop_copy_rect(s, x0, y0, x1, y1, w, h, rop));
                // The reference reads from this untouched copy. Reading from ref itself would pick
                // up bytes already written when the rectangles overlap, which is the error the
                // test looks for.
                std::vector<uint8_t> src(ref);
                for (uint32_t r = 0; r < h; r++) {
                    for (uint32_t b = 0; b < w * bypp; b++) {
                        uint8_t sv = src[(size_t)(y0 + r) * stride + x0 * bypp + b];
                        uint8_t &d = ref[(size_t)(y1 + r) * stride + x1 * bypp + b];
                        d = truth(rop, sv, d);
                    }
                }
            }
            // Compares the whole frame, so damage to pixels, padding or rows outside the rectangle
            // fails as well as a wrong pixel inside it.
            ASSERT_EQ(frame(bytes), ref)
                << (fill ? "fill" : "copy") << " rop " << rop << " at " << x0 << "," << y0 << " "
                << w << "x" << h << " bpp " << bpp;
        }
    }
}

TEST_F(VmvgaRopTest, FillsAndCopies)
{
    // The pitch of 4096 exceeds the 3200 bytes of 800 pixels, so offsets computed from the width
    // instead of the stride land in the wrong place.
    mode(800, 600, 32, 4096);
    // Colour bytes, least significant first.
    ASSERT_TRUE(vmsvga_fill_rect(s, 0x11223344u, 2, 3, 5, 2));
    const uint8_t want32[] = {0x44, 0x33, 0x22, 0x11};
    // Pixel (2, 3) starts at 3 * 4096 + 2 * 4. The next check takes the opposite corner, x = 2 + 5
    // - 1 = 6 and y = 3 + 2 - 1 = 4.
    EXPECT_EQ(memcmp(vram() + 3 * 4096 + 8, want32, 4), 0);
    EXPECT_EQ(memcmp(vram() + 4 * 4096 + 6 * 4, want32, 4), 0);
    EXPECT_EQ(vram()[4 * 4096 + 7 * 4], 0) << "the pixel after the rectangle";

    // 24 bpp: no seam at 8-byte boundaries.
    mode(800, 600, 24);
    // The fill starts at byte 3 and covers 40 * 3 = 120 bytes, so byte 123 is the first one after
    // it. The colour's top byte AA has no place in a 24-bit pixel.
    ASSERT_TRUE(vmsvga_fill_rect(s, 0xAA112233u, 1, 0, 40, 1));
    for (uint32_t b = 0; b < 120; b++) {
        ASSERT_EQ(vram()[3 + b], (uint8_t)(0x112233u >> (8 * (b % 3)))) << b;
    }
    EXPECT_EQ(vram()[123], 0);

    // 800 px at stride 4096 row by row, at 3200 as one block: the same
    // pixels, marks and damage.
    for (uint32_t pitch : {4096u, 3200u}) {
        // A pitch lock of 0 gives the packed stride of 3200, which the assertion below confirms.
        mode(800, 600, 32, pitch == 4096 ? 4096 : 0);
        ASSERT_EQ(s->active_stride, pitch);
        memset(vram(), 0, (size_t)pitch * 600);
        // Clears the marks left by mode() and by earlier fills, so that those found below come
        // from this fill.
        clean();
        ASSERT_TRUE(vmsvga_fill_rect(s, 0x01020304u, 0, 10, 800, 3));
        // Checks one row on each side of the filled rows 10 to 12.
        for (uint32_t r = 9; r < 14; r++) {
            bool in = r >= 10 && r < 13;
            EXPECT_EQ(vram()[(size_t)r * pitch + 3], in ? 1 : 0) << pitch << " row " << r;
            // Byte 3199 is the top byte of the last pixel, 799 * 4 + 3, as byte 3 is that of the
            // first. The colour's top byte is 01, hence the expected 1 at both ends of a filled
            // row.
            EXPECT_EQ(vram()[(size_t)r * pitch + 3199], in ? 1 : 0) << pitch << " row " << r;
            if (in) {
                EXPECT_TRUE(code_dirty((uint64_t)r * pitch + 100)) << pitch << " row " << r;
            }
        }
        // Marks have the page's grain: rows well outside stay clean.
        EXPECT_FALSE(code_dirty(5ull * pitch)) << pitch;
        // At pitch 3200 the fill covers bytes 32000 to 41599. With 4096-byte pages that touches
        // pages 7 to 10, while row 5 lies in page 3 and row 20 in page 15.
        EXPECT_FALSE(code_dirty(20ull * pitch)) << pitch;
        if (pitch == 4096) {
            EXPECT_EQ(vram()[10 * 4096 + 3200], 0) << "past the width";
        }
        EXPECT_EQ(damage(), (std::vector<Rect>{{0, 10, 800, 3}})) << pitch;
    }

    // Rows of VRAM: y + h = rows accepted, one more refused; off-screen
    // rows may use the whole pitch, visible ones only the width.
    mode(800, 600, 32, 4096);
    // The number of whole rows in VRAM at this pitch. It goes far beyond the 600 visible ones, and
    // the checks below use it as the lower limit of off-screen drawing.
    uint32_t rows = (uint32_t)(s->vga.vram_size / 4096);
    EXPECT_TRUE(vmsvga_fill_rect(s, 1, 0, rows - 2, 1024, 2));
    EXPECT_FALSE(vmsvga_fill_rect(s, 1, 0, rows - 2, 1024, 3));
    // An empty rectangle may stand exactly at the end of VRAM; one row further is refused even
    // though it covers no bytes.
    EXPECT_TRUE(vmsvga_verify_vram_rect(s, 0, rows, 10, 0));
    EXPECT_FALSE(vmsvga_verify_vram_rect(s, 0, rows + 1, 10, 0));
    // Row 599 is visible, so 801 pixels are too many although the pitch has room for 1024. Row 600
    // below is off-screen, where 1024 * 4 bytes fill the pitch exactly.
    EXPECT_FALSE(vmsvga_fill_rect(s, 1, 0, 599, 801, 1));
    EXPECT_TRUE(vmsvga_fill_rect(s, 1, 0, 600, 1024, 1));
    EXPECT_FALSE(vmsvga_fill_rect(s, 1, 1, 600, 1024, 1)) << "crosses the row end";
    // In 32 bits, x + w would wrap to 1 and look valid. The sum must be checked without that wrap.
    EXPECT_FALSE(vmsvga_fill_rect(s, 1, 0xFFFFFFFFu, 0, 2, 1));
    // The source's y + h, 0xFFFFFFF0 + 0x20, would wrap to 0x10 in 32 bits.
    EXPECT_FALSE(vmsvga_copy_rect(s, 0, 0xFFFFFFF0u, 0, 0, 10, 0x20));
    // A width of 0x40000001 pixels is 0x100000004 bytes, which cut to 32 bits would pass as 4.
    EXPECT_FALSE(vmsvga_rop_copy_rect(s, 0, 0, 0, 0, 0x40000001u, 1, 6));

    // Solid no-ops queue no damage and write nothing.
    mode(800, 600, 24);
    s->damage_count = 0;
    memset(vram(), 0x5a, 3 * 800);
    std::vector<uint8_t> before = frame(3 * 800);
    // Three ways to a no-op: xor with 0, and with all ones within 24 bits, and code 5, which
    // yields D for any colour. They return true, since skipping the work is not a refusal.
    EXPECT_TRUE(vmsvga_rop_fill_rect(s, 0, 0, 0, 800, 1, 6));
    EXPECT_TRUE(vmsvga_rop_fill_rect(s, 0x00FFFFFFu, 0, 0, 800, 1, 1));
    EXPECT_TRUE(vmsvga_rop_fill_rect(s, 0x12345678u, 0, 0, 800, 1, 5));
    EXPECT_TRUE(vmsvga_rop_copy_rect(s, 0, 1, 0, 0, 800, 1, 5));
    EXPECT_EQ(s->damage_count, 0u);
    EXPECT_EQ(frame(3 * 800), before);
    // A code above 15 is refused with false, unlike the no-ops above.
    EXPECT_FALSE(vmsvga_rop_fill_rect(s, 0, 0, 0, 8, 1, 16));
    EXPECT_FALSE(vmsvga_rop_copy_rect(s, 0, 1, 0, 0, 8, 1, 16));
    mode(800, 600, 32);
    memset(vram(), 0x5a, 4 * 800);
    EXPECT_TRUE(vmsvga_rop_fill_rect(s, 0x00FFFFFFu, 0, 0, 800, 1, 1));
    // The colour's top byte is 0, so the and clears the fourth byte of each pixel. The same fill
    // at 24 bpp was a no-op.
    EXPECT_EQ(vram()[3], 0) << "at 32 bpp the colour is not all ones";
    EXPECT_EQ(damage(), (std::vector<Rect>{{0, 0, 800, 1}}));

    // rop 10 inverts the destination and ignores the source's contents.
    memset(vram(), 0x0F, 4 * 800);
    // The source row gets a different value from the destination, so a result that used the source
    // would not be 0xF0.
    memset(vram() + 5 * 3200, 0x33, 4 * 800);
    ASSERT_TRUE(vmsvga_rop_copy_rect(s, 0, 5, 0, 0, 10, 1, 10));
    EXPECT_EQ(vram()[0], 0xF0);
    // Ten pixels are 40 bytes: byte 39 is the last one inverted, and byte 40 keeps 0x0F.
    EXPECT_EQ(vram()[39], 0xF0);
    EXPECT_EQ(vram()[40], 0x0F);
}

TEST_F(VmvgaRopTest, RectangleRowsThroughTheFifo)
{
    mode(800, 600, 32);
    fifo_setup(0x1000, 0x10000);
    reg_write(SVGA_REG_CONFIG_DONE, 1);
    // The ring position where the next word goes. When STOP equals it, every pushed word has been
    // consumed.
    uint32_t next = 0x1000;
    // Appends words and runs the command loop at once. A command can thus be split over two pushes
    // to see that the device waits for the rest.
    auto push = [&](std::initializer_list<uint32_t> words) {
        ring_append(next, words);
        vmsvga_fifo_run_impl(s, 0xFFFFFFFFu);
    };
    // Five words wait for the sixth.
    push({SVGA_CMD_RECT_FILL, 0x00ABCDEFu, 4, 4, 2});
    // STOP stays at the start of the command, not behind the five words, so the whole command is
    // read again when the sixth arrives.
    EXPECT_EQ(fifo_read(SVGA_FIFO_STOP), 0x1000u);
    EXPECT_EQ(vram()[4 * 3200 + 16], 0);
    push({2});
    EXPECT_EQ(fifo_read(SVGA_FIFO_STOP), next);
    EXPECT_EQ(vram()[4 * 3200 + 16], 0xEF);
    // A refused rectangle is consumed.
    push({SVGA_CMD_RECT_FILL, 1, 799, 0, 2, 1});
    // 799 + 2 is one past the width of 800. STOP must still move on, or a bad rectangle would
    // block the commands behind it.
    EXPECT_EQ(fifo_read(SVGA_FIFO_STOP), next);
    push({SVGA_CMD_RECT_COPY, 4, 4, 10, 4, 2, 2});
    // The copy moves pixel (4, 4) to (10, 4), byte 40 of the row, where the low colour byte EF
    // must appear.
    EXPECT_EQ(vram()[4 * 3200 + 40], 0xEF);
    push({SVGA_CMD_RECT_ROP_FILL, 0x00FF0000u, 4, 4, 1, 1, 6});
    // Byte 18 is the third byte of pixel 4. The xor colour has only that byte set, so AB becomes
    // 54 and the other bytes stay.
    EXPECT_EQ(vram()[4 * 3200 + 18], 0xAB ^ 0xFF);
    push({SVGA_CMD_RECT_ROP_COPY, 4, 4, 20, 4, 1, 1, 12});
    // Code 12 is not S. The source's low byte is still EF because the xor touched only the third
    // byte, so the result is 10. The cast drops the upper bits that the integer promotion of ~
    // adds.
    EXPECT_EQ(vram()[4 * 3200 + 80], (uint8_t)~0xEF);
    push({SVGA_CMD_RECT_ROP_COPY, 4, 4, 20, 4, 1, 1, 16});
    EXPECT_EQ(fifo_read(SVGA_FIFO_STOP), next) << "a refused ROP is consumed";
}

TEST_F(VmvgaRopTest, GlyphsFromTheRing)
{
    mode(64, 32, 32);
    // The commands start 33 words before the end of the ring, so that the
    // clipped glyph's payload is the ring's first word.
    const uint32_t min = 0x1000, max = 0x1000 + SVGA_FIFO_MIN_RING;
    // The glyph commands before the wrap take 8 + 7 + 7 words, and the clipped command has 11
    // words before its payload, 33 in all. If one of them changes length, this number has to
    // change too.
    const uint32_t start = max - 33 * 4;
    fifo_setup(min, max);
    // Both positions are moved before CONFIG_DONE and to the same value, so the ring starts out
    // empty.
    fifo_write(SVGA_FIFO_NEXT_CMD, start);
    fifo_write(SVGA_FIFO_STOP, start);
    reg_write(SVGA_REG_CONFIG_DONE, 1);
    uint32_t next = start;
    auto push = [&](std::initializer_list<uint32_t> words) {
        ring_append(next, words);
        vmsvga_fifo_run_impl(s, 0xFFFFFFFFu);
    };
    auto px = [&](uint32_t x, uint32_t y) {
        uint32_t v;
        // The copy through memcpy avoids reading a byte pointer as a 32-bit object.
        memcpy(&v, vram() + (size_t)y * s->active_stride + x * 4, 4);
        return v;
    };
    // 9 wide: 2 bytes a row; 3 rows are 6 bytes, 2 payload words, 8 in all.
    // Rows: 0x80 0x80 | 0x00 0x00 | 0xFF 0x80 (little-endian words).
    push({SVGA_CMD_DRAW_GLYPH, 10, 4, 9, 3, 0x00112233u, 0x00008080u});
    // Nothing may be drawn until the payload is complete, although the first row's bits have
    // already arrived.
    EXPECT_EQ(fifo_read(SVGA_FIFO_STOP), start) << "7 of 8 words: waits";
    EXPECT_EQ(px(10, 4), 0u);
    push({0x000080FFu});
    EXPECT_EQ(fifo_read(SVGA_FIFO_STOP), next);
    EXPECT_EQ(px(10, 4), 0x00112233u);
    EXPECT_EQ(px(11, 4), 0u);
    EXPECT_EQ(px(18, 4), 0x00112233u) << "bit 8: the second byte's top bit";
    for (uint32_t x = 10; x < 19; x++) {
        // Row 5 has no set bit and stays untouched, since this command has no background. Row 6 is
        // FF 80, so all nine columns are set.
        EXPECT_EQ(px(x, 5), 0u) << x;
        EXPECT_EQ(px(x, 6), 0x00112233u) << x;
    }
    EXPECT_EQ(px(19, 6), 0u);
    ASSERT_EQ(s->damage_count, 1u);
    // The damage covers the glyph's own 9 columns, not the 16 bits that two bytes a row could
    // hold.
    EXPECT_EQ(s->damage[0].x, 10u);
    EXPECT_EQ(s->damage[0].w, 9u);

    // Fully off-screen: nothing drawn, payload consumed, STOP published.
    s->damage_count = 0;
    push({SVGA_CMD_DRAW_GLYPH, 5000, 0, 8, 4, 1, 0xFFFFFFFFu});
    // The payload must be skipped even when nothing is visible; otherwise its bits would be read
    // as the next command.
    EXPECT_EQ(fifo_read(SVGA_FIFO_STOP), next);
    EXPECT_EQ(s->damage_count, 0u);
    // No set bit and no background: no damage.
    push({SVGA_CMD_DRAW_GLYPH, 0, 0, 8, 4, 1, 0});
    EXPECT_EQ(s->damage_count, 0u);

    // Clipped with a background: the clipped area is filled where bits are
    // clear; with background 0xFFFFFFFF only the set bits are drawn. The
    // payload wraps at the end of the ring here.
    memset(vram(), 0, 64 * 4 * 32);
    // Glyph at (0, 20), 8 by 2, with a clip at (2, 20) of 4 by 1. One byte a row makes a payload
    // of 2 bytes, padded to one word.
    push({SVGA_CMD_DRAW_GLYPH_CLIPPED, 0, 20, 8, 2, 0x0000FF00u, 0x000000AAu, 2, 20, 4, 1,
          0x0000C3C3u});
    EXPECT_EQ(fifo_read(SVGA_FIFO_STOP), next);
    EXPECT_EQ(next, min + 4) << "the payload was the ring's first word";
    // Row 0 = 0xC3: columns 0, 1, 6, 7 set; clip covers x 2..5 of row 20.
    for (uint32_t x = 0; x < 8; x++) {
        // The set columns lie outside the clip and the clear ones inside it, so only the
        // background AA shows. Row 21 is cut off entirely by the clip's height of 1.
        EXPECT_EQ(px(x, 20), x >= 2 && x < 6 ? 0xAAu : 0u) << x;
        EXPECT_EQ(px(x, 21), 0u) << x;
    }
    // The clip is 7 wide and taller than the screen. Column 7 has its bit set but falls outside,
    // so only columns 0, 1 and 6 are drawn; 2 to 5 keep their old value.
    push({SVGA_CMD_DRAW_GLYPH_CLIPPED, 0, 22, 8, 1, 0x0000FF00u, 0xFFFFFFFFu, 0, 0, 7, 64,
          0x000000C3u});
    for (uint32_t x = 0; x < 8; x++) {
        EXPECT_EQ(px(x, 22), x == 0 || x == 1 || x == 6 ? 0xFF00u : 0u) << x;
    }
    // An impossible payload halts the ring.
    uint32_t at = next;
    // A width of 0xFFFFFFFF needs 2^29 bytes a row, and that times nearly 2^32 rows exceeds any
    // ring and any 32-bit size. Unlike a refused rectangle it is not consumed: STOP stays at the
    // position saved before the push.
    push({SVGA_CMD_DRAW_GLYPH, 0, 0, 0xFFFFFFFFu, 0xFFFFFFFFu, 1});
    EXPECT_EQ(fifo_read(SVGA_FIFO_STOP), at);
}

// ---- Object blits ----

namespace
{
uint32_t px32(uint8_t *vram, uint32_t stride, uint32_t x, uint32_t y)
{
    uint32_t v;
    memcpy(&v, vram + (size_t)y * stride + x * 4, 4);
    return v;
}
} // namespace

TEST_F(VmvgaRopTest, BitmapPatternTilesFromTheScreenOrigin)
{
    mode(64, 32, 32);
    vmsvga_object_s *o = vmsvga_object_create(s, 1, VMSVGA_OBJECT_BITMAP, 8, 2, 1);
    ASSERT_NE(o, nullptr);
    const uint8_t rows[2] = {0xB1, 0x0F};
    // The bitmap is 8 by 2 with one bit a pixel. One byte holds a row, but rows start at multiples
    // of 4 bytes, so the second row is at data[4].
    o->data[0] = rows[0];
    o->data[4] = rows[1];
    const uint32_t fg = 0x00FF0000u, bg = 0x000000FFu;
    // src 7,1 must not matter in pattern mode.
    vmsvga_object_blit(s, 1, VMSVGA_OBJECT_BITMAP, true, 7, 1, 5, 3, 20, 3, fg, bg, 3);
    // The loops reach beyond the rectangle, which spans x 5 to 24 and y 3 to 5, so that a spill on
    // any side is found.
    for (uint32_t y = 2; y < 7; y++) {
        for (uint32_t x = 3; x < 27; x++) {
            uint32_t want = 0;
            if (x >= 5 && x < 25 && y >= 3 && y < 6) {
                // The leftmost pixel is the top bit, and the indices are screen coordinates. Pixel
                // (8, 3) takes column 0 of row 1, 0x0F, and gets the background; counted from the
                // rectangle's corner it would take column 3 of row 0, 0xB1, and get the
                // foreground.
                want = rows[y % 2] & (0x80 >> (x % 8)) ? fg : bg;
            }
            ASSERT_EQ(px32(vram(), s->active_stride, x, y), want) << x << "," << y;
        }
    }
    EXPECT_EQ(damage(), (std::vector<Rect>{{5, 3, 20, 3}}));

    // Copy mode reads from the source column and row.
    memset(vram(), 0, 64 * 4 * 32);
    vmsvga_object_blit(s, 1, VMSVGA_OBJECT_BITMAP, false, 2, 1, 0, 0, 6, 1, fg, bg, 3);
    for (uint32_t x = 0; x < 7; x++) {
        // Source columns 2 to 7 of row 1, 0x0F, are 0 0 1 1 1 1, so the first two pixels are
        // background and the next four foreground. Pixel 6 is past the width and stays 0.
        uint32_t want = x < 6 ? (rows[1] & (0x80 >> (x + 2)) ? fg : bg) : 0;
        EXPECT_EQ(px32(vram(), s->active_stride, x, 0), want) << x;
    }

    // xor with both colours 0 draws nothing and queues no damage; with
    // background 1 it draws.
    s->damage_count = 0;
    std::vector<uint8_t> before = frame(64 * 4 * 32);
    vmsvga_object_blit(s, 1, VMSVGA_OBJECT_BITMAP, true, 0, 0, 0, 0, 64, 32, 0, 0, 6);
    EXPECT_EQ(frame(64 * 4 * 32), before);
    EXPECT_EQ(s->damage_count, 0u);
    // Row 8 selects pattern row 0, 0xB1. Its column 0 is set and xors with 0, while column 1 is
    // clear and xors with 1.
    vmsvga_object_blit(s, 1, VMSVGA_OBJECT_BITMAP, true, 0, 0, 0, 8, 8, 1, 0, 1, 6);
    EXPECT_EQ(px32(vram(), s->active_stride, 0, 8), 0u) << "bit 0 of 0xB1 set: foreground 0";
    EXPECT_EQ(px32(vram(), s->active_stride, 1, 8), 1u);
    EXPECT_EQ(s->damage_count, 1u);

    // Source-independent codes: 10 inverts, 15 sets, 0 clears.
    vmsvga_object_blit(s, 1, VMSVGA_OBJECT_BITMAP, true, 0, 0, 0, 9, 64, 2, fg, bg, 10);
    // Rows 9 and 10 held 0 and are inverted to all ones, checked here at the last pixel of the
    // area.
    EXPECT_EQ(px32(vram(), s->active_stride, 63, 10), 0xFFFFFFFFu);
    vmsvga_object_blit(s, 1, VMSVGA_OBJECT_BITMAP, true, 0, 0, 1, 9, 2, 1, fg, bg, 0);
    // Code 0 cleared only pixels 1 and 2 of row 9, so pixel 3 keeps the ones left by the
    // inversion.
    EXPECT_EQ(px32(vram(), s->active_stride, 1, 9), 0u);
    EXPECT_EQ(px32(vram(), s->active_stride, 3, 9), 0xFFFFFFFFu);
}

TEST_F(VmvgaRopTest, PixmapBlits)
{
    // 32-bit pixmap on a 24-bit screen: the low three bytes.
    mode(64, 32, 24);
    vmsvga_object_s *o = vmsvga_object_create(s, 2, VMSVGA_OBJECT_PIXMAP, 4, 2, 32);
    ASSERT_NE(o, nullptr);
    for (uint32_t i = 0; i < 8; i++) {
        // Each pixel has its own value, and its top byte A0 must be dropped on the 24-bit screen.
        uint32_t v = 0xA0B0C0D0u + i;
        memcpy(o->data + 4 * i, &v, 4);
    }
    vmsvga_object_blit(s, 2, VMSVGA_OBJECT_PIXMAP, false, 1, 0, 10, 2, 3, 2, 0, 0, 3);
    for (uint32_t r = 0; r < 2; r++) {
        for (uint32_t c = 0; c < 3; c++) {
            const uint8_t *p = vram() + (size_t)(2 + r) * s->active_stride + (10 + c) * 3;
            // The copy starts at source column 1 and the pixmap is 4 wide, so destination (r, c)
            // holds source pixel r * 4 + c + 1.
            uint32_t v = 0xA0B0C0D0u + r * 4 + c + 1;
            EXPECT_EQ(p[0] | p[1] << 8 | p[2] << 16, v & 0xFFFFFF) << r << "," << c;
        }
    }
    EXPECT_EQ(vram()[2 * s->active_stride + 13 * 3], 0);

    // A 24-bit pixmap on a 32-bit screen: a zero top byte; same-depth
    // pixmaps as bytes, also through a ROP, and one block when the strides
    // allow.
    mode(4, 8, 32);
    vmsvga_object_s *p24 = vmsvga_object_create(s, 3, VMSVGA_OBJECT_PIXMAP, 3, 1, 24);
    ASSERT_NE(p24, nullptr);
    const uint8_t bytes24[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    memcpy(p24->data, bytes24, 9);
    memset(vram(), 0xEE, 4 * 4 * 8);
    vmsvga_object_blit(s, 3, VMSVGA_OBJECT_PIXMAP, false, 0, 0, 1, 0, 3, 1, 0, 0, 3);
    // The bytes 1, 2, 3 become the low three bytes and the top byte is written as 0, replacing the
    // EE that was there.
    EXPECT_EQ(px32(vram(), 16, 1, 0), 0x00030201u);
    EXPECT_EQ(px32(vram(), 16, 3, 0), 0x00090807u);
    vmsvga_object_s *p32 = vmsvga_object_create(s, 4, VMSVGA_OBJECT_PIXMAP, 4, 8, 32);
    ASSERT_NE(p32, nullptr);
    for (uint32_t i = 0; i < 32; i++) {
        uint32_t v = 0x01010101u * i;
        memcpy(p32->data + 4 * i, &v, 4);
    }
    memset(vram(), 0xF0, 4 * 4 * 8);
    s->damage_count = 0;
    // Pixmap rows and screen rows are both 16 bytes, so the seven rows are contiguous on both
    // sides.
    vmsvga_object_blit(s, 4, VMSVGA_OBJECT_PIXMAP, false, 0, 0, 0, 1, 4, 7, 0, 0, 6);
    for (uint32_t i = 4; i < 32; i++) {
        // The destination starts at row 1, so word i of the screen was combined with word i - 4 of
        // the pixmap.
        ASSERT_EQ(px32(vram(), 16, i % 4, i / 4), 0xF0F0F0F0u ^ (0x01010101u * (i - 4))) << i;
    }
    EXPECT_EQ(px32(vram(), 16, 0, 0), 0xF0F0F0F0u);
    EXPECT_EQ(damage(), (std::vector<Rect>{{0, 1, 4, 7}}));
    // Pattern mode with a same-depth pixmap wraps at its width.
    vmsvga_object_blit(s, 3, VMSVGA_OBJECT_PIXMAP, true, 0, 0, 0, 0, 4, 1, 0, 0, 3);
    EXPECT_EQ(px32(vram(), 16, 0, 0), 0x00030201u);
    EXPECT_EQ(px32(vram(), 16, 3, 0), 0x00030201u) << "column 3 is column 0 again";
}

TEST_F(VmvgaRopTest, BlitRefusalsPrintTheirLines)
{
    mode(64, 32, 32);
    diagnostics_on();
    ASSERT_NE(vmsvga_object_create(s, 1, VMSVGA_OBJECT_BITMAP, 8, 8, 1), nullptr);
    // A 16-bit pixmap on the 32-bit screen, for the depth refusal in the last case.
    ASSERT_NE(vmsvga_object_create(s, 2, VMSVGA_OBJECT_PIXMAP, 8, 8, 16), nullptr);
    // One blit and the diagnostic expected for it. The line is searched as a substring, so a case
    // may give only the first fields.
    struct Case {
        uint32_t id, type;
        bool pattern;
        uint32_t sx, sy, dx, dy, w, h, rop;
        bool no_mode;
        const char *line;
    };
    // The geometry cases miss by one pixel: 60 + 5 is 65 on a 64-wide screen, and 4 + 5 is 9 in an
    // 8-wide object. In the lines, stride 4 is one byte of bits padded to a word, 16 is 8 pixels
    // of 2 bytes, and 256 is 64 pixels of 4.
    const Case cases[] = {
        {500, 1, true, 0, 0, 0, 0, 1, 1, 3, false, "reason=INVALID_ID id=500 type=1 pattern=1"},
        {7, 1, true, 0, 0, 0, 0, 1, 1, 3, false, "reason=NO_OBJECT id=7"},
        {1, 2, true, 0, 0, 0, 0, 1, 1, 3, false,
         "reason=TYPE_MISMATCH id=1 requested_type=2 stored_type=1"},
        {1, 1, true, 0, 0, 0, 0, 1, 1, 16, false, "reason=INVALID_ROP id=1 type=1 pattern=1"},
        {1, 1, true, 0, 0, 0, 0, 1, 1, 3, true, "reason=INVALID_BYPP id=1 type=1 pattern=1"},
        {1, 1, true, 0, 0, 60, 0, 5, 1, 3, false,
         "reason=INVALID_DEST id=1 type=1 pattern=1 src=0,0 dst=60,0 w=5 h=1 rop=0x03 "
         "object=8x8 depth=1 stride=4 active=64x32 depth=32 stride=256"},
        {1, 1, false, 4, 0, 0, 0, 5, 1, 3, false,
         "reason=INVALID_SOURCE id=1 type=1 src=4,0 dst=0,0 w=5 h=1"},
        {2, 2, false, 0, 0, 0, 0, 1, 1, 3, false,
         "reason=INCOMPATIBLE_DEPTH id=2 type=2 pattern=0 src=0,0 dst=0,0 w=1 h=1 rop=0x03 "
         "object=8x8 depth=16 stride=16"},
    };
    for (const Case &c : cases) {
        s->damage_count = 0;
        // Simulates a device without an active mode. The flag is set back after the call so that
        // the following case is not refused for this reason.
        s->active_valid = !c.no_mode;
        testing::internal::CaptureStderr();
        vmsvga_object_blit(s, c.id, c.type, c.pattern, c.sx, c.sy, c.dx, c.dy, c.w, c.h, 1, 2,
                           c.rop);
        std::string err = testing::internal::GetCapturedStderr();
        s->active_valid = true;
        EXPECT_NE(err.find(std::string("VMVGA-BLIT-FAIL: ") + c.line), std::string::npos)
            << c.line << "\n"
            << err;
        // The general blit line is printed for refused blits too, not just for those that draw.
        EXPECT_NE(err.find("VMVGA-OBJECT_BLIT id="), std::string::npos);
        EXPECT_EQ(s->damage_count, 0u) << c.line;
    }
    // rop 5 and an empty rectangle: nothing, no line.
    testing::internal::CaptureStderr();
    // Code 5 and a width of 0 are valid requests with nothing to do, so they must end without a
    // failure line.
    vmsvga_object_blit(s, 1, 1, true, 0, 0, 0, 0, 4, 4, 1, 2, 5);
    vmsvga_object_blit(s, 1, 1, true, 0, 0, 0, 0, 0, 4, 1, 2, 3);
    EXPECT_EQ(testing::internal::GetCapturedStderr().find("BLIT-FAIL"), std::string::npos);
    EXPECT_EQ(s->damage_count, 0u);
}

TEST_F(VmvgaRopTest, ObjectPixelsAndDepths)
{
    // Little-endian bit strings; bits past the row read 0.
    const uint8_t row[4] = {0x21, 0x43, 0x65, 0x87};
    // The row is one little-endian bit string, so with 4 bits a pixel the first pixel is the low
    // half of the first byte.
    EXPECT_EQ(vmsvga_object_pixel(row, 4, 4, 0), 0x1u);
    EXPECT_EQ(vmsvga_object_pixel(row, 4, 4, 1), 0x2u);
    // Pixel 1 starts at bit 12: 0x87654321 >> 12 is 0x87654, and its low 12 bits are 0x654.
    EXPECT_EQ(vmsvga_object_pixel(row, 4, 12, 1), 0x654u);
    EXPECT_EQ(vmsvga_object_pixel(row, 4, 15, 1), (0x87654321u >> 15) & 0x7FFF);
    // Pixel 1 starts at bit 24, where the 4-byte row has only the byte 87 left.
    EXPECT_EQ(vmsvga_object_pixel(row, 4, 24, 1), 0x87u) << "the bytes beyond read 0";
    EXPECT_EQ(vmsvga_object_pixel(row, 4, 32, 0), 0x87654321u);
    EXPECT_TRUE(vmsvga_pixmap_compatible(24, 32));
    EXPECT_TRUE(vmsvga_pixmap_compatible(32, 24));
    EXPECT_TRUE(vmsvga_pixmap_compatible(15, 15));
    // Depths must be equal, apart from the pair 24 and 32, which works both ways. Equal bytes per
    // pixel are not enough: 15 and 16 do not mix.
    EXPECT_FALSE(vmsvga_pixmap_compatible(16, 32));
    EXPECT_FALSE(vmsvga_pixmap_compatible(15, 16));
}

// ---- Surfaces ----

class VmvgaSurfaceTest : public VmvgaRopTest
{
  protected:
    // Writes a descriptor at OFFSET; returns OFFSET.
    uint32_t descriptor(uint32_t offset, uint32_t bpp, uint32_t w, uint32_t h, uint32_t pitch,
                        uint32_t data, uint32_t version = 1, uint32_t size = 40)
    {
        // Ten 32-bit words. Word 7, at byte 28, is the counter that counter() reads; writing a
        // descriptor sets it to 0, so counts start again after each call. Word 9 is the offset of
        // the pixels in VRAM.
        const uint32_t words[10] = {size, version, bpp, w, h, pitch, 0, 0, 0, data};
        // Copies 40 bytes whatever the size word says, so a wrong size is a wrong value and not a
        // short descriptor.
        memcpy(vram() + offset, words, 40);
        return offset;
    }
    uint32_t counter(uint32_t offset)
    {
        uint32_t v;
        memcpy(&v, vram() + offset + 28, 4);
        return v;
    }
    void put32(uint32_t offset, uint32_t v) { memcpy(vram() + offset, &v, 4); }
    uint32_t get32(uint32_t offset)
    {
        uint32_t v;
        memcpy(&v, vram() + offset, 4);
        return v;
    }
    uint16_t get16(uint32_t offset)
    {
        uint16_t v;
        memcpy(&v, vram() + offset, 2);
        return v;
    }
};

TEST_F(VmvgaSurfaceTest, DescriptorsAndCounters)
{
    mode(64, 32, 32);
    // Both offsets lie far behind the screen's 64 * 32 * 4 = 8192 bytes, and the pixels do not
    // overlap the descriptors.
    const uint32_t D = 0x100000, DATA = 0x101000;
    struct Bad {
        const char *what;
        uint32_t offset, bpp, w, h, pitch, data, version, size;
    };
    // Each entry departs from a valid 8 by 8 surface in one respect. The smallest valid pitch is 8
    // * 4 = 32, so 31 is one byte short.
    const Bad bad[] = {
        {"offset not a multiple of 4", D + 2, 32, 8, 8, 32, DATA, 1, 40},
        {"version 2", D, 32, 8, 8, 32, DATA, 2, 40},
        {"pitch too small", D, 32, 8, 8, 31, DATA, 1, 40},
        {"descriptor size 36", D, 32, 8, 8, 32, DATA, 1, 36},
        {"bpp 12", D, 12, 8, 8, 32, DATA, 1, 40},
        {"width 0", D, 32, 0, 8, 32, DATA, 1, 40},
        {"height 8193", D, 32, 8, 8193, 32, DATA, 1, 40},
        {"data past VRAM", D, 32, 8, 8, 0x10000000u, DATA, 1, 40},
    };
    for (const Bad &b : bad) {
        // Removes the previous descriptor, including the one written at D + 2, so each case starts
        // with a counter of 0.
        memset(vram() + D, 0, 64);
        descriptor(b.offset, b.bpp, b.w, b.h, b.pitch, b.data, b.version, b.size);
        EXPECT_FALSE(vmsvga_surface_fill(s, 1, b.offset, 0, 0, 1, 1, 3)) << b.what;
        // A descriptor that fails to load must not be written to, so its counter stays 0.
        EXPECT_EQ(counter(b.offset), 0u) << b.what;
    }
    vmsvga_surface_s f;
    EXPECT_FALSE(vmsvga_surface_load(s, (uint32_t)s->vga.vram_size - 36, &f)) << "39 bytes left";

    memset(vram() + D, 0, 64);
    descriptor(D, 32, 8, 8, 32, DATA);
    EXPECT_FALSE(vmsvga_surface_fill(s, 1, D, 4, 0, 5, 1, 3)) << "rectangle";
    // The counter advances once the descriptor has loaded, even if the rectangle or the code is
    // then refused, and also for the no-op code 5 below.
    EXPECT_EQ(counter(D), 1u);
    EXPECT_FALSE(vmsvga_surface_fill(s, 1, D, 0, 0, 1, 1, 16));
    EXPECT_EQ(counter(D), 2u);
    EXPECT_TRUE(vmsvga_surface_fill(s, 1, D, 0, 0, 1, 1, 5));
    EXPECT_EQ(counter(D), 3u);
    EXPECT_TRUE(vmsvga_surface_copy(s, D, D, 0, 0, 1, 1, 2, 2, 3)) << "self copy";
    // Source and destination are the same descriptor, and each side counts, so it goes from 3 to
    // 5.
    EXPECT_EQ(counter(D), 5u);
    memcpy(vram() + D + 28, "\xff\xff\xff\xff", 4);
    EXPECT_TRUE(vmsvga_surface_fill(s, 1, D, 0, 0, 1, 1, 3));
    EXPECT_EQ(counter(D), 0u) << "wraps";

    // One side fails to load: only the other's counter advances.
    descriptor(D + 64, 32, 8, 8, 32, DATA, 2);
    // The destination has version 2 and does not load, yet the source side still counts.
    EXPECT_FALSE(vmsvga_surface_copy(s, D, D + 64, 0, 0, 0, 0, 1, 1, 3));
    EXPECT_EQ(counter(D), 1u);
    EXPECT_EQ(counter(D + 64), 0u);
    // Different bpp: refused, both advance.
    descriptor(D + 64, 16, 8, 8, 32, DATA + 0x1000);
    EXPECT_FALSE(vmsvga_surface_copy(s, D, D + 64, 0, 0, 0, 0, 1, 1, 3));
    EXPECT_EQ(counter(D), 2u);
    EXPECT_EQ(counter(D + 64), 1u);
    // Sharing memory with another pitch: an overlapping copy is refused.
    descriptor(D + 64, 32, 4, 16, 16, DATA);
    // The source touches bytes 0 to 7 and 32 to 39, the destination 4 to 11 and 20 to 27, so they
    // share bytes 4 to 7. With different pitches, row and column order no longer match address
    // order, so choosing a direction cannot keep the source intact.
    EXPECT_FALSE(vmsvga_surface_copy(s, D, D + 64, 0, 0, 1, 0, 2, 2, 3));
    EXPECT_EQ(counter(D), 3u);
    EXPECT_EQ(counter(D + 64), 1u) << "the descriptor was written afresh";
    // Row 8 at pitch 16 starts at byte 128, beyond the source's last byte 39.
    EXPECT_TRUE(vmsvga_surface_copy(s, D, D + 64, 0, 0, 0, 8, 2, 2, 3)) << "disjoint bytes";
}

TEST_F(VmvgaSurfaceTest, FillAndCopyInVram)
{
    mode(64, 32, 32);
    const uint32_t D = 0x100000, DATA = 0x101000;
    descriptor(D, 24, 10, 4, 40, DATA);
    // Covers the 10 padding bytes at the end of each 40-byte row as well. The loop below checks
    // the 30 pixel bytes.
    memset(vram() + DATA, 0x0F, 160);
    ASSERT_TRUE(vmsvga_surface_fill(s, 0x00112233u, D, 1, 1, 3, 2, 3));
    ASSERT_TRUE(vmsvga_surface_fill(s, 0x00F0F0F0u, D, 0, 3, 10, 1, 6));
    for (uint32_t y = 0; y < 4; y++) {
        for (uint32_t b = 0; b < 30; b++) {
            uint8_t want = 0x0F;
            if (y >= 1 && y < 3 && b >= 3 && b < 12) {
                // The rectangle starts on a pixel boundary, byte 3, so b % 3 is the byte's place
                // within its pixel: 33, 22, 11.
                want = (uint8_t)(0x112233u >> (8 * (b % 3)));
            } else if (y == 3) {
                want = 0xFF;
            }
            ASSERT_EQ(vram()[DATA + y * 40 + b], want) << y << "," << b;
        }
    }
    // Past the screen's bytes: no damage.
    EXPECT_EQ(damage(), (std::vector<Rect>{}));
    // A surface in the screen's own layout: damage in screen coordinates.
    descriptor(D + 64, 32, 64, 8, 256, 256 * 10);
    // The surface begins at screen row 10 with the screen's pitch and depth, so its pixel (2, 1)
    // is screen pixel (2, 11), and the damage is shifted alike.
    ASSERT_TRUE(vmsvga_surface_fill(s, 0x00ABCDEFu, D + 64, 2, 1, 3, 2, 3));
    EXPECT_EQ(px32(vram(), 256, 2, 11), 0x00ABCDEFu);
    EXPECT_EQ(damage(), (std::vector<Rect>{{2, 11, 3, 2}}));
    // Another layout over the screen: the whole screen.
    s->damage_count = 0;
    descriptor(D + 128, 32, 8, 8, 32, 256 * 20);
    // A pitch of 32 does not match the screen's 256, so the surface rectangle has no matching
    // screen rectangle and the full 64 by 32 is marked.
    ASSERT_TRUE(vmsvga_surface_fill(s, 1, D + 128, 0, 0, 1, 1, 3));
    EXPECT_EQ(damage(), (std::vector<Rect>{{0, 0, 64, 32}}));

    // Overlapping copies within one surface equal a copy through a
    // separate buffer, every direction and code.
    descriptor(D, 16, 12, 9, 30, DATA);
    // A fixed seed, so each run uses the same bytes.
    std::mt19937 rng(7);
    for (uint32_t rop = 0; rop < 16; rop++) {
        for (int dy = -1; dy <= 1; dy++) {
            for (int dx = -1; dx <= 1; dx++) {
                for (uint32_t i = 0; i < 9 * 30; i++) {
                    vram()[DATA + i] = (uint8_t)rng();
                }
                std::vector<uint8_t> ref(vram() + DATA, vram() + DATA + 270), src(ref);
                // The rectangle of 10 by 7 at (1, 1) leaves one pixel around it in the 12 by 9
                // surface. Shifted by one it reaches at most column 12 and row 9, which is still
                // inside.
                ASSERT_TRUE(vmsvga_surface_copy(s, D, D, 1, 1, 1 + dx, 1 + dy, 10, 7, rop));
                for (uint32_t r = 0; r < 7; r++) {
                    for (uint32_t b = 0; b < 20; b++) {
                        // Offset 2 is the source's first column, one 16-bit pixel in. The source
                        // is read from the copy made before the call.
                        uint8_t sv = src[(1 + r) * 30 + 2 + b];
                        uint8_t &d = ref[(1 + dy + r) * 30 + (1 + dx) * 2 + b];
                        d = truth(rop, sv, d);
                    }
                }
                ASSERT_EQ(std::vector<uint8_t>(vram() + DATA, vram() + DATA + 270), ref)
                    << "rop " << rop << " dx " << dx << " dy " << dy;
            }
        }
    }
    // One block each way (x 0, pitch = row bytes), overlapping forward.
    descriptor(D, 32, 4, 6, 16, DATA);
    for (uint32_t i = 0; i < 24; i++) {
        put32(DATA + 4 * i, i);
    }
    // Moves 80 bytes forward by 16, so source and destination overlap in 64. Copying from the
    // front would repeat row 0 all the way down.
    ASSERT_TRUE(vmsvga_surface_copy(s, D, D, 0, 0, 0, 1, 4, 5, 3));
    for (uint32_t i = 4; i < 24; i++) {
        ASSERT_EQ(get32(DATA + 4 * i), i - 4) << i;
    }
}

TEST_F(VmvgaSurfaceTest, AlphaBlend)
{
    mode(64, 32, 32);
    const uint32_t S = 0x100000, T = 0x100040, U = 0x100080;
    const uint32_t SD = 0x110000, TD = 0x120000;
    auto argb = [](uint32_t a, uint32_t r, uint32_t g, uint32_t b) {
        return a << 24 | r << 16 | g << 8 | b;
    };
    // Destination: the screen (data offset 0, no alpha).
    descriptor(S, 32, 4, 1, 16, SD);
    // This descriptor lies over the screen itself, so blends into it can queue damage.
    descriptor(T, 32, 64, 32, 256, 0);
    put32(SD, argb(128, 100, 50, 0));
    put32(0, argb(0, 200, 200, 200));
    // Op 3 adds the source to the destination scaled by 1 - alpha, without multiplying the source
    // by its alpha. For red, 200 * 127 / 255 rounds to 100, plus 100 gives 200; green gives 50 +
    // 100 and blue 0 + 100. The missing destination alpha counts as opaque, so the result's alpha
    // is 255.
    ASSERT_TRUE(vmsvga_surface_alpha_blend(s, S, T, 0, 0, 0, 0, 1, 1, 3, 0, 0, 0));
    EXPECT_EQ(get32(0), argb(255, 200, 150, 100));
    EXPECT_EQ(damage(), (std::vector<Rect>{{0, 0, 1, 1}}));
    // The same through the general path (flag 0 with param 255 scales by 1).
    put32(4, argb(0, 200, 200, 200));
    // The scaling leaves the values unchanged, so this route must give the same pixel as the one
    // above.
    ASSERT_TRUE(vmsvga_surface_alpha_blend(s, S, T, 0, 0, 1, 0, 1, 1, 3, 1, 255, 0));
    EXPECT_EQ(get32(4), argb(255, 200, 150, 100));

    // Op 13 with source alpha 0 is op 12 (saturating add).
    descriptor(U, 32, 4, 1, 16, TD);
    put32(SD, argb(0, 100, 200, 10));
    put32(TD, argb(40, 100, 100, 100));
    ASSERT_TRUE(vmsvga_surface_alpha_blend(s, S, U, 0, 0, 0, 0, 1, 1, 13, 0, 0, 0));
    uint32_t op13 = get32(TD);
    // The first blend changed the destination, so it is restored before the second op is compared
    // with it.
    put32(TD, argb(40, 100, 100, 100));
    ASSERT_TRUE(vmsvga_surface_alpha_blend(s, S, U, 0, 0, 0, 0, 1, 1, 12, 0, 0, 0));
    EXPECT_EQ(op13, get32(TD));
    // Green is 200 + 100 held at 255; the other channels add up without reaching the limit, and
    // alpha is 0 + 40.
    EXPECT_EQ(op13, argb(40, 200, 255, 110));

    // Op 2 without flag 1: nothing, true; with param2 128 halving.
    put32(TD, argb(200, 200, 200, 200));
    uint32_t c0 = counter(U);
    ASSERT_TRUE(vmsvga_surface_alpha_blend(s, S, U, 0, 0, 0, 0, 1, 1, 2, 0, 0, 0));
    EXPECT_EQ(get32(TD), argb(200, 200, 200, 200));
    // The op that leaves the pixels alone still counts as a use of the surface.
    EXPECT_EQ(counter(U), c0 + 1);
    ASSERT_TRUE(vmsvga_surface_alpha_blend(s, S, U, 0, 0, 0, 0, 1, 1, 2, 2, 0, 128));
    // Each channel, alpha included, is 200 * 128 / 255, which comes to 100.
    EXPECT_EQ(get32(TD), argb(100, 100, 100, 100));

    // Refusals after loading: op 14, flags 4, params, 8-bit surfaces.
    descriptor(0x100100, 8, 4, 1, 4, 0x130000);
    // One fault in each entry: an unknown op, an unknown flag, a parameter of 256 where 255 is the
    // most, and an 8-bit source.
    const struct {
        uint32_t src, op, flags, p1, p2;
    } refused[] = {{S, 14, 0, 0, 0}, {S, 1, 4, 0, 0}, {S, 1, 1, 256, 0},
                   {S, 1, 2, 0, 256}, {0x100100, 1, 0, 0, 0}};
    for (const auto &r : refused) {
        c0 = counter(U);
        EXPECT_FALSE(vmsvga_surface_alpha_blend(s, r.src, U, 0, 0, 0, 0, 1, 1, r.op, r.flags,
                                                r.p1, r.p2))
            << r.op << " " << r.flags;
        // The destination had loaded before the refusal, so its counter advances.
        EXPECT_EQ(counter(U), c0 + 1);
    }
    // The same 256 was refused above when flag value 2 was set. Here only flag value 1 is set, and
    // 255 is the top of the range for the first parameter.
    EXPECT_TRUE(vmsvga_surface_alpha_blend(s, S, U, 0, 0, 0, 0, 1, 1, 1, 1, 255, 256))
        << "param2 is free without flag 1";

    // A 16-bpp destination: channel 128 is stored as 16 (5 bits) and 32
    // (6 bits); op 0 clears to zero, and to opaque black on the screen.
    descriptor(U, 16, 4, 1, 8, TD);
    put32(SD, argb(255, 128, 128, 128));
    ASSERT_TRUE(vmsvga_surface_alpha_blend(s, S, U, 0, 0, 0, 0, 1, 1, 1, 0, 0, 0));
    EXPECT_EQ(get16(TD), (uint16_t)(16 << 11 | 32 << 5 | 16));
    ASSERT_TRUE(vmsvga_surface_alpha_blend(s, S, U, 0, 0, 0, 0, 1, 1, 0, 0, 0, 0));
    EXPECT_EQ(get16(TD), 0u);
    ASSERT_TRUE(vmsvga_surface_alpha_blend(s, S, T, 0, 0, 5, 0, 1, 1, 0, 0, 0, 0));
    // The screen's pixels have no alpha channel, so the clear writes FF in the top byte instead of
    // 0.
    EXPECT_EQ(get32(20), 0xFF000000u);
    // Reading widens by bit replication: 5-bit 16 reads as 132.
    put32(TD, 16u << 11);
    // The five bits are shifted up and their top bits fill the gap: 16 << 3 | 16 >> 2 = 132. The
    // 16-bit source has no alpha and counts as opaque.
    ASSERT_TRUE(vmsvga_surface_alpha_blend(s, U, T, 0, 0, 6, 0, 1, 1, 3, 0, 0, 0));
    EXPECT_EQ(get32(24), argb(255, 132, 0, 0));
    // Op 1 between equal 15-bit surfaces keeps bit 15.
    descriptor(0x100140, 15, 4, 1, 8, TD + 0x100);
    descriptor(0x100180, 15, 4, 1, 8, TD + 0x200);
    put32(TD + 0x100, 0x8421);
    ASSERT_TRUE(vmsvga_surface_alpha_blend(s, 0x100140, 0x100180, 0, 0, 0, 0, 1, 1, 1, 0, 0, 0));
    // Bit 15 belongs to no colour channel and would be lost by unpacking and repacking the pixel,
    // so a copy between equal formats has to carry the raw value.
    EXPECT_EQ(get16(TD + 0x200), 0x8421u);
}

TEST_F(VmvgaSurfaceTest, ObjectAndSurfaceRowsThroughTheFifo)
{
    mode(64, 32, 32);
    fifo_setup(0x1000, 0x10000);
    reg_write(SVGA_REG_CONFIG_DONE, 1);
    diagnostics_on();
    uint32_t next = 0x1000;
    auto push = [&](std::initializer_list<uint32_t> words) {
        ring_append(next, words);
        vmsvga_fifo_run_impl(s, 0xFFFFFFFFu);
    };
    // Defines bitmap 9, 8 by 1 with bits F0: columns 0 to 3 are set and 4 to 7 clear.
    push({SVGA_CMD_DEFINE_BITMAP, 9, 8, 1, 0x000000F0u});
    ASSERT_EQ(fifo_read(SVGA_FIFO_STOP), next);
    // RECT_BITMAP_FILL: one word short waits; complete, it draws.
    push({SVGA_CMD_RECT_BITMAP_FILL, 9, 0, 0, 16, 1, 0x00FFFFFFu});
    // Seven words are 28 bytes. STOP stays at the start of the fill until its eighth word, the
    // background, arrives.
    EXPECT_EQ(fifo_read(SVGA_FIFO_STOP), next - 28);
    push({0x00000011u});
    EXPECT_EQ(fifo_read(SVGA_FIFO_STOP), next);
    EXPECT_EQ(px32(vram(), 256, 0, 0), 0x00FFFFFFu);
    EXPECT_EQ(px32(vram(), 256, 4, 0), 0x11u);
    // The fill is 16 wide and the bitmap 8, so column 8 repeats column 0.
    EXPECT_EQ(px32(vram(), 256, 8, 0), 0x00FFFFFFu);
    push({SVGA_CMD_RECT_ROP_BITMAP_COPY, 9, 4, 0, 0, 1, 4, 1, 0x00FFFFFFu, 0x0000FF00u, 6});
    EXPECT_EQ(fifo_read(SVGA_FIFO_STOP), next);
    // The copy starts at source column 4, where the bits are clear, so the background is xored
    // onto a pixel that held 0.
    EXPECT_EQ(px32(vram(), 256, 0, 1), 0x0000FF00u);

    // SURFACE_FILL refused: consumed with its warning.
    testing::internal::CaptureStderr();
    // The offset 0x100002 is not a multiple of 4, so the surface does not load.
    push({SVGA_CMD_SURFACE_FILL, 1, 0x100002, 0, 0, 1, 1, 3});
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(fifo_read(SVGA_FIFO_STOP), next);
    EXPECT_NE(err.find("VMVGA-WARN SURFACE_FILL ignored invalid surface or ROP\n"),
              std::string::npos)
        << err;
    descriptor(0x100000, 32, 64, 32, 256, 0);
    push({SVGA_CMD_SURFACE_FILL, 0x00123456u, 0x100000, 3, 3, 1, 1, 3});
    EXPECT_EQ(px32(vram(), 256, 3, 3), 0x00123456u);
    push({SVGA_CMD_SURFACE_COPY, 0x100000, 0x100000, 3, 3, 4, 3, 1, 1, 3});
    EXPECT_EQ(px32(vram(), 256, 4, 3), 0x00123456u);
    EXPECT_EQ(counter(0x100000), 3u) << "1 for the fill, 2 for the self copy";
    testing::internal::CaptureStderr();
    push({SVGA_CMD_SURFACE_ALPHA_BLEND, 0x100000, 0x100000, 0, 0, 0, 0, 1, 1, 14, 0, 0});
    // STOP stays 48 bytes back, at the start of the blend, until the last parameter is there.
    EXPECT_EQ(fifo_read(SVGA_FIFO_STOP), next - 48) << "12 of 13 words";
    push({0});
    EXPECT_EQ(fifo_read(SVGA_FIFO_STOP), next);
    // Op 14 is refused, but only once the command is complete; it is then consumed and leaves its
    // warning.
    EXPECT_NE(testing::internal::GetCapturedStderr().find(
                  "VMVGA-WARN SURFACE_ALPHA_BLEND ignored invalid surface or blend operation\n"),
              std::string::npos);
}
