// GMRFB blits between guest memory and the screen's storage, over a screen
// set up in place (its definition command comes with the screen object),
// and the commands that carry them through the FIFO.
#include "guest-memory-fixture.h"

#include <gtest/gtest.h>

#include <vector>

namespace
{
class VmvgaScreenTest : public VmvgaGuestMemoryTest
{
  protected:
    // An unbacked W x H screen shown from the host buffer.
    void unbacked(uint32_t w, uint32_t h, int32_t root_x = 0, int32_t root_y = 0)
    {
        ASSERT_TRUE(vmsvga_screen_base_resize(s, w, h, w * 4));
        s->screen_defined = true;
        s->screen_width = w;
        s->screen_height = h;
        s->screen_root_x = root_x;
        s->screen_root_y = root_y;
    }
    uint32_t pixel(uint32_t x, uint32_t y)
    {
        uint32_t v;
        memcpy(&v, s->screen_base + size_t(y) * s->screen_stride + x * 4, 4);
        return v;
    }
    void gmrfb(uint32_t gmr, uint32_t offset, uint32_t pitch, uint32_t format)
    {
        push({SVGA_CMD_DEFINE_GMRFB, gmr, offset, pitch, format});
    }
    bool g2s(int32_t sx, int32_t sy, SVGASignedRect r, uint32_t id)
    {
        SVGASignedPoint p{sx, sy};
        return vmsvga_screen_blit_gmrfb_to_screen(s, &p, &r, id);
    }
    bool s2g(int32_t dx, int32_t dy, SVGASignedRect r, uint32_t id)
    {
        SVGASignedPoint p{dx, dy};
        return vmsvga_screen_blit_screen_to_gmrfb(s, &p, &r, id);
    }
};

TEST_F(VmvgaScreenTest, RowConversion)
{
    static const struct {
        uint32_t bpp, depth;
        std::vector<uint8_t> src;
        uint32_t bgrx;
    } cases[] = {
        {32, 24, {0x11, 0x22, 0x33, 0xFF}, 0x00332211},
        {24, 24, {0x11, 0x22, 0x33}, 0x00332211},
        {16, 16, {0xFF, 0xFF}, 0x00FFFFFF},
        {16, 16, {0x41, 0x08}, 0x00080808}, // r 1, g 2, b 1: widened by replication
        {16, 16, {0x1F, 0x00}, 0x000000FF},
        {16, 15, {0xFF, 0x7F}, 0x00FFFFFF},
        {16, 15, {0xFF, 0xFF}, 0x00FFFFFF}, // bit 15 ignored
        {16, 15, {0x00, 0x7C}, 0x00FF0000},
        {16, 15, {0x21, 0x04}, 0x00080808},
    };
    for (const auto &c : cases) {
        uint32_t out = 0xDEADBEEF;
        vmsvga_screen_gmrfb_to_bgrx(reinterpret_cast<uint8_t *>(&out), c.src.data(), 1, c.bpp,
                                    c.depth);
        EXPECT_EQ(out, c.bgrx) << c.bpp << "/" << c.depth;
    }
}

// 32-bit rows of every length around the eight- and two-pixel steps: each
// pixel keeps its three colour bytes and loses the fourth, and nothing past
// the row is written.
TEST_F(VmvgaScreenTest, ThirtyTwoBitRowsOfEveryLength)
{
    std::vector<uint32_t> src(40);
    for (uint32_t i = 0; i < src.size(); i++) {
        src[i] = 0x9E3779B9u * (i + 1);
    }
    for (uint32_t n = 0; n <= 33; n++) {
        std::vector<uint32_t> dst(n + 1, 0x5A5A5A5Au);
        vmsvga_screen_gmrfb_to_bgrx(reinterpret_cast<uint8_t *>(dst.data()),
                                    reinterpret_cast<const uint8_t *>(src.data() + 1), n, 32, 24);
        for (uint32_t i = 0; i < n; i++) {
            ASSERT_EQ(dst[i], src[i + 1] & 0x00FFFFFFu) << n << " " << i;
        }
        EXPECT_EQ(dst[n], 0x5A5A5A5Au) << n;
    }
}

TEST_F(VmvgaScreenTest, GmrfbToScreen)
{
    start();
    unbacked(64, 32, 100, 50);
    // A 32-bit GMRFB in VRAM at 0x10000, pitch 256: pixel (x, y) = y << 8 | x.
    for (uint32_t y = 0; y < 32; y++) {
        for (uint32_t x = 0; x < 64; x++) {
            uint32_t v = 0xFF000000u | y << 8 | x;
            memcpy(vram() + 0x10000 + y * 256 + x * 4, &v, 4);
        }
    }
    gmrfb(VMSVGA_GMR_FRAMEBUFFER, 0x10000, 256, 0x1820);
    push({SVGA_CMD_ANNOTATION_FILL, 0x123456});
    EXPECT_EQ(sync(), 0u);
    s->damage_count = 0;
    s->invalidated = false;
    // Desktop coordinates: the root is taken off.
    push({SVGA_CMD_BLIT_GMRFB_TO_SCREEN, 2, 3, 110, 60, 120, 70, 0xFFFFFFFFu});
    EXPECT_EQ(sync(), 0u);
    EXPECT_EQ(pixel(10, 10), 3u << 8 | 2);
    EXPECT_EQ(pixel(19, 19), 12u << 8 | 11);
    EXPECT_EQ(pixel(9, 10), 0u);
    EXPECT_EQ(pixel(20, 19), 0u);
    EXPECT_EQ(s->screen_annotation_type, 0u);
    EXPECT_EQ(s->damage_count, 1u);
    // Another screen id: nothing.
    memset(s->screen_base, 0, s->screen_base_size);
    push({SVGA_CMD_ANNOTATION_FILL, 1});
    push({SVGA_CMD_BLIT_GMRFB_TO_SCREEN, 0, 0, 0, 0, 64, 32, 1});
    EXPECT_EQ(sync(), 0u);
    EXPECT_EQ(pixel(0, 0), 0u);
    EXPECT_EQ(s->screen_annotation_type, 1u) << "rejected before the clipping: kept";
    // A destination left of the screen moves the source; a source still
    // negative is refused.
    EXPECT_TRUE(g2s(0, 0, {-4, 0, 4, 1}, 0));
    EXPECT_EQ(pixel(0, 0), 4u);
    EXPECT_FALSE(g2s(-8, 0, {-4, 0, 4, 1}, 0));
    // Empty and oversized rectangles.
    EXPECT_FALSE(g2s(0, 0, {5, 5, 5, 6}, 0));
    EXPECT_FALSE(g2s(0, 0, {INT32_MIN, 0, INT32_MAX, 1}, 0));
    // No screen: refused.
    s->screen_defined = false;
    EXPECT_FALSE(g2s(0, 0, {0, 0, 1, 1}, 0));
}

TEST_F(VmvgaScreenTest, GmrfbRowsFromGuestMemory)
{
    start();
    unbacked(16, 4);
    // GMR2 7 of two pages at guest 0x10000 and 0x12000, the second
    // later unmapped.
    push({SVGA_CMD_DEFINE_GMR2, 7, 2});
    push({SVGA_CMD_REMAP_GMR2, 7, 0, 0, 2, 0x10, 0x12});
    EXPECT_EQ(sync(), 0u);
    for (uint32_t i = 0; i < 16; i++) {
        uint16_t v = uint16_t(i << 11 | i << 5 | i); // 5-6-5 grey ramp
        memcpy(ram() + 0x10000 + i * 2, &v, 2);
        memcpy(ram() + 0x12000 + i * 2, &v, 2);
    }
    // Row pitch one page: row 0 in page 0, row 1 in page 1.
    gmrfb(7, 0, 4096, 0x1010);
    EXPECT_EQ(sync(), 0u);
    EXPECT_TRUE(g2s(0, 0, {0, 0, 16, 2}, 0));
    EXPECT_EQ(pixel(1, 0), 0x00080408u);
    EXPECT_EQ(pixel(15, 1), 0x007B3C7Bu);
    // Unmap page 1: row 0 is written again, row 1 fails, no damage.
    push({SVGA_CMD_REMAP_GMR2, 7, 0, 1, 1, 0xFFFFFFFFu});
    EXPECT_EQ(sync(), 0u);
    memset(s->screen_base, 0, s->screen_base_size);
    s->damage_count = 0;
    s->invalidated = false;
    EXPECT_FALSE(g2s(0, 0, {0, 0, 16, 2}, 0));
    EXPECT_EQ(pixel(15, 0), 0x007B3C7Bu);
    EXPECT_EQ(pixel(15, 1), 0u);
    EXPECT_EQ(s->damage_count, 0u);
    // A row over 32768 bytes is refused.
    unbacked(8200, 1);
    gmrfb(VMSVGA_GMR_FRAMEBUFFER, 0, 40000, 0x1820);
    EXPECT_EQ(sync(), 0u);
    vram()[0] = 0x55;
    diagnostics_on();
    testing::internal::CaptureStderr();
    EXPECT_FALSE(g2s(0, 0, {0, 0, 8200, 1}, 0));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("reason=row-too-wide row=0 bytes=32800 limit=32768"), std::string::npos)
        << err;
    EXPECT_EQ(pixel(0, 0), 0u);
}

TEST_F(VmvgaScreenTest, ScreenToGmrfb)
{
    start();
    unbacked(8, 2);
    for (uint32_t i = 0; i < 16; i++) {
        uint32_t v = i == 0 ? 0x00FFFFFFu : 0x00102030u;
        memcpy(s->screen_base + i * 4, &v, 4);
    }
    push({SVGA_CMD_DEFINE_GMR2, 3, 1});
    push({SVGA_CMD_REMAP_GMR2, 3, 0, 0, 1, 0x20});
    gmrfb(3, 16, 64, 0x0F10);
    EXPECT_EQ(sync(), 0u);
    // White at 16/15 bits is 0x7FFF.
    push({SVGA_CMD_BLIT_SCREEN_TO_GMRFB, 0, 0, 0, 0, 8, 2, 0});
    EXPECT_EQ(sync(), 0u);
    uint16_t out[2];
    memcpy(out, ram() + 0x20010, 4);
    EXPECT_EQ(out[0], 0x7FFF);
    EXPECT_EQ(out[1], (0x10 >> 3) << 10 | (0x20 >> 3) << 5 | 0x30 >> 3);
    memcpy(out, ram() + 0x20010 + 64, 2);
    EXPECT_EQ(out[0], (0x10 >> 3) << 10 | (0x20 >> 3) << 5 | 0x30 >> 3);
    // 16/16 and 24 bits.
    gmrfb(3, 0, 64, 0x1010);
    EXPECT_EQ(sync(), 0u);
    EXPECT_TRUE(s2g(0, 0, {0, 0, 1, 1}, 0));
    memcpy(out, ram() + 0x20000, 2);
    EXPECT_EQ(out[0], 0xFFFF);
    gmrfb(3, 0, 64, 0x1818);
    EXPECT_EQ(sync(), 0u);
    ram()[0x20000 + 6] = 0xEE;
    EXPECT_TRUE(s2g(0, 0, {0, 0, 2, 1}, 0));
    EXPECT_EQ(memcmp(ram() + 0x20000, "\xFF\xFF\xFF\x30\x20\x10\xEE", 7), 0);
    // No clipping: right past the width, a negative edge, another screen.
    EXPECT_FALSE(s2g(0, 0, {0, 0, 9, 1}, 0));
    EXPECT_FALSE(s2g(-1, 0, {0, 0, 1, 1}, 0));
    EXPECT_FALSE(s2g(0, 0, {0, 0, 1, 1}, 1));
    // A destination row past the GMR.
    EXPECT_FALSE(s2g(0, 64, {0, 0, 1, 1}, 0));
}

TEST_F(VmvgaScreenTest, LegacyUpdate)
{
    start();
    // No screen: the ordinary update path.
    EXPECT_FALSE(vmsvga_screen_update_from_legacy_gfb(s, 0, 0, 1, 1));
    unbacked(16, 8);
    for (uint32_t i = 0; i < 16 * 8; i++) {
        uint32_t v = 0x00010000u + i;
        memcpy(vram() + i * 4, &v, 4);
    }
    s->damage_count = 0;
    s->invalidated = false;
    push({SVGA_CMD_UPDATE, 3, 2, 40, 2});
    EXPECT_EQ(sync(), 0u);
    // Copied from VRAM at y * w * 4 + x * 4, clipped to the screen.
    EXPECT_EQ(pixel(3, 2), 0x00010000u + 2 * 16 + 3);
    EXPECT_EQ(pixel(15, 3), 0x00010000u + 3 * 16 + 15);
    EXPECT_EQ(pixel(2, 2), 0u);
    EXPECT_EQ(pixel(3, 4), 0u);
    EXPECT_EQ(s->damage_count, 1u);
    EXPECT_FALSE(vmsvga_screen_update_from_legacy_gfb(s, 16, 0, 1, 1));
    EXPECT_FALSE(vmsvga_screen_update_from_legacy_gfb(s, 0, 0, 0, 1));
    // A backed screen takes the ordinary path.
    s->screen_backing_valid = true;
    EXPECT_FALSE(vmsvga_screen_update_from_legacy_gfb(s, 0, 0, 1, 1));
}

} // namespace
