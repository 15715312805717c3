// Raster operations and the rectangle fills and copies of the 2D commands:
// every code on every byte pair against its truth table, overlapping copies
// against a copy through a separate buffer, and the rectangle rules as the
// FIFO reaches them.
#include "util/osdep.h"
#include "vmvga-fixture.h"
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
        int sb = s >> b & 1, db = d >> b & 1;
        r |= ((rop >> (3 - (2 * sb + db))) & 1) << b;
    }
    return r;
}
} // namespace

TEST(VmvgaRop, EveryCodeOnEveryBytePair)
{
    std::vector<uint8_t> src(65536 + 3), dst(65536 + 3), want(65536 + 3);
    for (uint32_t rop = 0; rop < 18; rop++) {
        for (bool reverse : {false, true}) {
            for (uint32_t i = 0; i < src.size(); i++) {
                src[i] = (uint8_t)i;
                dst[i] = (uint8_t)(i >> 8);
                want[i] = rop > 15 ? dst[i] : truth(rop, src[i], dst[i]);
            }
            vmsvga_rop_buffer(dst.data(), src.data(), dst.size(), rop, reverse);
            EXPECT_EQ(dst, want) << "rop " << rop << " reverse " << reverse;
        }
    }
    // The fill buffer: the colour's bytes repeat with the pixel size.
    for (uint32_t bypp = 1; bypp <= 4; bypp++) {
        for (uint32_t rop = 0; rop < 16; rop++) {
            std::vector<uint8_t> d(61), w(61);
            for (uint32_t i = 0; i < d.size(); i++) {
                d[i] = (uint8_t)(i * 37 + 5);
                w[i] = truth(rop, (uint8_t)(0x11223344u >> (8 * (i % bypp))), d[i]);
            }
            vmsvga_rop_fill_buffer(d.data(), d.size(), 0x11223344u, bypp, rop);
            EXPECT_EQ(d, w) << "bypp " << bypp << " rop " << rop;
        }
    }
    // No-op solids: only for codes up to 13, by the depth mask.
    EXPECT_TRUE(vmsvga_solid_rop_is_noop(6, 0xFF000000u, 3));
    EXPECT_FALSE(vmsvga_solid_rop_is_noop(6, 0xFF000000u, 4));
    EXPECT_TRUE(vmsvga_solid_rop_is_noop(1, 0x00FFFFFFu, 3));
    EXPECT_FALSE(vmsvga_solid_rop_is_noop(1, 0x00FFFFFFu, 4));
    EXPECT_TRUE(vmsvga_solid_rop_is_noop(13, 0xFFFFu, 2));
    EXPECT_FALSE(vmsvga_solid_rop_is_noop(14, 0, 4));
    EXPECT_FALSE(vmsvga_solid_rop_is_noop(15, 0xFFFFFFFFu, 4));
}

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
    void mode(uint32_t w, uint32_t h, uint32_t bpp, uint32_t pitchlock = 0)
    {
        if (!s) {
            create();
        }
        reg_write(SVGA_REG_PITCHLOCK, pitchlock);
        reg_write(SVGA_REG_WIDTH, w);
        reg_write(SVGA_REG_HEIGHT, h);
        reg_write(SVGA_REG_BITS_PER_PIXEL, bpp);
        reg_write(SVGA_REG_ENABLE, 1);
        if (bpp == 24) {
            // The register file offers no 24-bit mode; the drawing code
            // still serves one (a migrated or later-committed layout).
            s->active_depth = 24;
            s->active_stride = pitchlock ? pitchlock : w * 3;
        }
        ASSERT_TRUE(s->active_valid);
        ASSERT_EQ(s->active_depth, bpp);
        ASSERT_EQ(s->active_width, w);
        s->invalidated = false;
        s->damage_count = 0;
    }
    std::vector<Rect> damage() const
    {
        std::vector<Rect> r;
        for (uint32_t i = 0; i < s->damage_count; i++) {
            r.push_back({s->damage[i].x, s->damage[i].y, s->damage[i].w, s->damage[i].h});
        }
        return r;
    }
    std::vector<uint8_t> frame(size_t bytes)
    {
        return std::vector<uint8_t>(vram(), vram() + bytes);
    }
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
    uint32_t seed = std::random_device{}();
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    std::mt19937 rng(seed);
    for (uint32_t bpp : {8u, 16u, 24u, 32u}) {
        mode(61, 23, bpp, bpp == 24 ? 200 : 0);
        uint32_t bypp = vmsvga_bytes_per_pixel(bpp), stride = s->active_stride;
        size_t bytes = (size_t)stride * 24;
        for (int iter = 0; iter < 300; iter++) {
            for (size_t i = 0; i < bytes; i++) {
                vram()[i] = (uint8_t)rng();
            }
            std::vector<uint8_t> ref = frame(bytes);
            uint32_t rop = rng() % 16;
            uint32_t w = rng() % 20, h = rng() % 10;
            uint32_t x0 = 1 + rng() % (61 - w - 1), y0 = 1 + rng() % (23 - h - 1);
            bool fill = rng() % 3 == 0;
            if (fill) {
                uint32_t c = rng();
                ASSERT_TRUE(vmsvga_rop_fill_rect(s, c, x0, y0, w, h, rop));
                for (uint32_t r = 0; r < h; r++) {
                    for (uint32_t b = 0; b < w * bypp; b++) {
                        uint8_t &d = ref[(size_t)(y0 + r) * stride + x0 * bypp + b];
                        d = truth(rop, (uint8_t)(c >> (8 * (b % bypp))), d);
                    }
                }
            } else {
                int dx = (int)(rng() % 3) - 1, dy = (int)(rng() % 3) - 1;
                uint32_t x1 = x0 + dx, y1 = y0 + dy;
                ASSERT_TRUE(vmsvga_rop_copy_rect(s, x0, y0, x1, y1, w, h, rop));
                std::vector<uint8_t> src(ref);
                for (uint32_t r = 0; r < h; r++) {
                    for (uint32_t b = 0; b < w * bypp; b++) {
                        uint8_t sv = src[(size_t)(y0 + r) * stride + x0 * bypp + b];
                        uint8_t &d = ref[(size_t)(y1 + r) * stride + x1 * bypp + b];
                        d = truth(rop, sv, d);
                    }
                }
            }
            ASSERT_EQ(frame(bytes), ref)
                << (fill ? "fill" : "copy") << " rop " << rop << " at " << x0 << "," << y0 << " "
                << w << "x" << h << " bpp " << bpp;
        }
    }
}

TEST_F(VmvgaRopTest, FillsAndCopies)
{
    mode(800, 600, 32, 4096);
    // Colour bytes, least significant first.
    ASSERT_TRUE(vmsvga_fill_rect(s, 0x11223344u, 2, 3, 5, 2));
    const uint8_t want32[] = {0x44, 0x33, 0x22, 0x11};
    EXPECT_EQ(memcmp(vram() + 3 * 4096 + 8, want32, 4), 0);
    EXPECT_EQ(memcmp(vram() + 4 * 4096 + 6 * 4, want32, 4), 0);
    EXPECT_EQ(vram()[4 * 4096 + 7 * 4], 0) << "the pixel after the rectangle";

    // 24 bpp: no seam at 8-byte boundaries.
    mode(800, 600, 24);
    ASSERT_TRUE(vmsvga_fill_rect(s, 0xAA112233u, 1, 0, 40, 1));
    for (uint32_t b = 0; b < 120; b++) {
        ASSERT_EQ(vram()[3 + b], (uint8_t)(0x112233u >> (8 * (b % 3)))) << b;
    }
    EXPECT_EQ(vram()[123], 0);

    // 800 px at stride 4096 row by row, at 3200 as one block: the same
    // pixels, marks and damage.
    for (uint32_t pitch : {4096u, 3200u}) {
        mode(800, 600, 32, pitch == 4096 ? 4096 : 0);
        ASSERT_EQ(s->active_stride, pitch);
        memset(vram(), 0, (size_t)pitch * 600);
        clean();
        ASSERT_TRUE(vmsvga_fill_rect(s, 0x01020304u, 0, 10, 800, 3));
        for (uint32_t r = 9; r < 14; r++) {
            bool in = r >= 10 && r < 13;
            EXPECT_EQ(vram()[(size_t)r * pitch + 3], in ? 1 : 0) << pitch << " row " << r;
            EXPECT_EQ(vram()[(size_t)r * pitch + 3199], in ? 1 : 0) << pitch << " row " << r;
            if (in) {
                EXPECT_TRUE(code_dirty((uint64_t)r * pitch + 100)) << pitch << " row " << r;
            }
        }
        // Marks have the page's grain: rows well outside stay clean.
        EXPECT_FALSE(code_dirty(5ull * pitch)) << pitch;
        EXPECT_FALSE(code_dirty(20ull * pitch)) << pitch;
        if (pitch == 4096) {
            EXPECT_EQ(vram()[10 * 4096 + 3200], 0) << "past the width";
        }
        EXPECT_EQ(damage(), (std::vector<Rect>{{0, 10, 800, 3}})) << pitch;
    }

    // Rows of VRAM: y + h = rows accepted, one more refused; off-screen
    // rows may use the whole pitch, visible ones only the width.
    mode(800, 600, 32, 4096);
    uint32_t rows = (uint32_t)(s->vga.vram_size / 4096);
    EXPECT_TRUE(vmsvga_fill_rect(s, 1, 0, rows - 2, 1024, 2));
    EXPECT_FALSE(vmsvga_fill_rect(s, 1, 0, rows - 2, 1024, 3));
    EXPECT_TRUE(vmsvga_verify_vram_rect(s, 0, rows, 10, 0));
    EXPECT_FALSE(vmsvga_verify_vram_rect(s, 0, rows + 1, 10, 0));
    EXPECT_FALSE(vmsvga_fill_rect(s, 1, 0, 599, 801, 1));
    EXPECT_TRUE(vmsvga_fill_rect(s, 1, 0, 600, 1024, 1));
    EXPECT_FALSE(vmsvga_fill_rect(s, 1, 1, 600, 1024, 1)) << "crosses the row end";
    EXPECT_FALSE(vmsvga_fill_rect(s, 1, 0xFFFFFFFFu, 0, 2, 1));
    EXPECT_FALSE(vmsvga_copy_rect(s, 0, 0xFFFFFFF0u, 0, 0, 10, 0x20));
    EXPECT_FALSE(vmsvga_rop_copy_rect(s, 0, 0, 0, 0, 0x40000001u, 1, 6));

    // Solid no-ops queue no damage and write nothing.
    mode(800, 600, 24);
    s->damage_count = 0;
    memset(vram(), 0x5a, 3 * 800);
    std::vector<uint8_t> before = frame(3 * 800);
    EXPECT_TRUE(vmsvga_rop_fill_rect(s, 0, 0, 0, 800, 1, 6));
    EXPECT_TRUE(vmsvga_rop_fill_rect(s, 0x00FFFFFFu, 0, 0, 800, 1, 1));
    EXPECT_TRUE(vmsvga_rop_fill_rect(s, 0x12345678u, 0, 0, 800, 1, 5));
    EXPECT_TRUE(vmsvga_rop_copy_rect(s, 0, 1, 0, 0, 800, 1, 5));
    EXPECT_EQ(s->damage_count, 0u);
    EXPECT_EQ(frame(3 * 800), before);
    EXPECT_FALSE(vmsvga_rop_fill_rect(s, 0, 0, 0, 8, 1, 16));
    EXPECT_FALSE(vmsvga_rop_copy_rect(s, 0, 1, 0, 0, 8, 1, 16));
    mode(800, 600, 32);
    memset(vram(), 0x5a, 4 * 800);
    EXPECT_TRUE(vmsvga_rop_fill_rect(s, 0x00FFFFFFu, 0, 0, 800, 1, 1));
    EXPECT_EQ(vram()[3], 0) << "at 32 bpp the colour is not all ones";
    EXPECT_EQ(damage(), (std::vector<Rect>{{0, 0, 800, 1}}));

    // rop 10 inverts the destination and ignores the source's contents.
    memset(vram(), 0x0F, 4 * 800);
    memset(vram() + 5 * 3200, 0x33, 4 * 800);
    ASSERT_TRUE(vmsvga_rop_copy_rect(s, 0, 5, 0, 0, 10, 1, 10));
    EXPECT_EQ(vram()[0], 0xF0);
    EXPECT_EQ(vram()[39], 0xF0);
    EXPECT_EQ(vram()[40], 0x0F);
}

TEST_F(VmvgaRopTest, RectangleRowsThroughTheFifo)
{
    mode(800, 600, 32);
    fifo_setup(0x1000, 0x10000);
    reg_write(SVGA_REG_CONFIG_DONE, 1);
    uint32_t next = 0x1000;
    auto push = [&](std::initializer_list<uint32_t> words) {
        ring_append(next, words);
        vmsvga_fifo_run_impl(s, 0xFFFFFFFFu);
    };
    // Five words wait for the sixth.
    push({SVGA_CMD_RECT_FILL, 0x00ABCDEFu, 4, 4, 2});
    EXPECT_EQ(fifo_read(SVGA_FIFO_STOP), 0x1000u);
    EXPECT_EQ(vram()[4 * 3200 + 16], 0);
    push({2});
    EXPECT_EQ(fifo_read(SVGA_FIFO_STOP), next);
    EXPECT_EQ(vram()[4 * 3200 + 16], 0xEF);
    // A refused rectangle is consumed.
    push({SVGA_CMD_RECT_FILL, 1, 799, 0, 2, 1});
    EXPECT_EQ(fifo_read(SVGA_FIFO_STOP), next);
    push({SVGA_CMD_RECT_COPY, 4, 4, 10, 4, 2, 2});
    EXPECT_EQ(vram()[4 * 3200 + 40], 0xEF);
    push({SVGA_CMD_RECT_ROP_FILL, 0x00FF0000u, 4, 4, 1, 1, 6});
    EXPECT_EQ(vram()[4 * 3200 + 18], 0xAB ^ 0xFF);
    push({SVGA_CMD_RECT_ROP_COPY, 4, 4, 20, 4, 1, 1, 12});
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
    const uint32_t start = max - 33 * 4;
    fifo_setup(min, max);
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
        memcpy(&v, vram() + (size_t)y * s->active_stride + x * 4, 4);
        return v;
    };
    // 9 wide: 2 bytes a row; 3 rows are 6 bytes, 2 payload words, 8 in all.
    // Rows: 0x80 0x80 | 0x00 0x00 | 0xFF 0x80 (little-endian words).
    push({SVGA_CMD_DRAW_GLYPH, 10, 4, 9, 3, 0x00112233u, 0x00008080u});
    EXPECT_EQ(fifo_read(SVGA_FIFO_STOP), start) << "7 of 8 words: waits";
    EXPECT_EQ(px(10, 4), 0u);
    push({0x000080FFu});
    EXPECT_EQ(fifo_read(SVGA_FIFO_STOP), next);
    EXPECT_EQ(px(10, 4), 0x00112233u);
    EXPECT_EQ(px(11, 4), 0u);
    EXPECT_EQ(px(18, 4), 0x00112233u) << "bit 8: the second byte's top bit";
    for (uint32_t x = 10; x < 19; x++) {
        EXPECT_EQ(px(x, 5), 0u) << x;
        EXPECT_EQ(px(x, 6), 0x00112233u) << x;
    }
    EXPECT_EQ(px(19, 6), 0u);
    ASSERT_EQ(s->damage_count, 1u);
    EXPECT_EQ(s->damage[0].x, 10u);
    EXPECT_EQ(s->damage[0].w, 9u);

    // Fully off-screen: nothing drawn, payload consumed, STOP published.
    s->damage_count = 0;
    push({SVGA_CMD_DRAW_GLYPH, 5000, 0, 8, 4, 1, 0xFFFFFFFFu});
    EXPECT_EQ(fifo_read(SVGA_FIFO_STOP), next);
    EXPECT_EQ(s->damage_count, 0u);
    // No set bit and no background: no damage.
    push({SVGA_CMD_DRAW_GLYPH, 0, 0, 8, 4, 1, 0});
    EXPECT_EQ(s->damage_count, 0u);

    // Clipped with a background: the clipped area is filled where bits are
    // clear; with background 0xFFFFFFFF only the set bits are drawn. The
    // payload wraps at the end of the ring here.
    memset(vram(), 0, 64 * 4 * 32);
    push({SVGA_CMD_DRAW_GLYPH_CLIPPED, 0, 20, 8, 2, 0x0000FF00u, 0x000000AAu, 2, 20, 4, 1,
          0x0000C3C3u});
    EXPECT_EQ(fifo_read(SVGA_FIFO_STOP), next);
    EXPECT_EQ(next, min + 4) << "the payload was the ring's first word";
    // Row 0 = 0xC3: columns 0, 1, 6, 7 set; clip covers x 2..5 of row 20.
    for (uint32_t x = 0; x < 8; x++) {
        EXPECT_EQ(px(x, 20), x >= 2 && x < 6 ? 0xAAu : 0u) << x;
        EXPECT_EQ(px(x, 21), 0u) << x;
    }
    push({SVGA_CMD_DRAW_GLYPH_CLIPPED, 0, 22, 8, 1, 0x0000FF00u, 0xFFFFFFFFu, 0, 0, 7, 64,
          0x000000C3u});
    for (uint32_t x = 0; x < 8; x++) {
        EXPECT_EQ(px(x, 22), x == 0 || x == 1 || x == 6 ? 0xFF00u : 0u) << x;
    }
    // An impossible payload halts the ring.
    uint32_t at = next;
    push({SVGA_CMD_DRAW_GLYPH, 0, 0, 0xFFFFFFFFu, 0xFFFFFFFFu, 1});
    EXPECT_EQ(fifo_read(SVGA_FIFO_STOP), at);
}
