// The graphics half of the display update: VBE modes shown in place or
// through a shadow surface, the planar and 256-colour modes through their
// drawers, dirty runs, panning, double scan, interleave and line compare.
#include "util/osdep.h"
#include "display-fixture.h"

int64_t vga_test_virtual_ns;

namespace
{
constexpr uint16_t VBE_ON = VBE_DISPI_ENABLED | VBE_DISPI_LFB_ENABLED | VBE_DISPI_NOCLEARMEM;

TEST_F(VgaDisplayTest, DirectColourVbeModesShareVram)
{
    struct Case {
        uint16_t bpp;
        pixman_format_code_t format;
    } cases[] = {
        {32, PIXMAN_x8r8g8b8}, {16, PIXMAN_r5g6b5}, {15, PIXMAN_x1r5g5b5}, {24, PIXMAN_r8g8b8}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.bpp);
        set_vbe_mode(1024, 768, c.bpp, VBE_ON);
        vbe_write(VBE_DISPI_INDEX_Y_OFFSET, 3);
        update();
        DisplaySurface *sf = surface();
        ASSERT_NE(sf, nullptr);
        EXPECT_TRUE(is_buffer_shared(sf));
        EXPECT_EQ(surface_format(sf), c.format);
        EXPECT_EQ(surface_data(sf), s->vram_ptr + s->vbe_start_addr * 4);
        EXPECT_EQ(surface_stride(sf), (int)s->vbe_line_offset);
        EXPECT_EQ(s->vbe_start_addr * 4, 3 * s->vbe_line_offset);
        EXPECT_EQ(cap.updates, (std::vector<VgaRect>{{0, 0, 1024, 768}}));

        settle();
        // A guest write shows in place: one run over its line, nothing copied.
        uint32_t pix = 0x00123456;
        uint32_t at = s->vbe_start_addr * 4 + 100 * s->vbe_line_offset + 8;
        vram_write(at, &pix, 2);
        update();
        expect_one_run_over(100, 1024, c.bpp == 32 ? 1 : 2);
        EXPECT_EQ(cap.switches, 0);
        EXPECT_EQ(memcmp(static_cast<uint8_t *>(surface_data(sf)) + 100 * surface_stride(sf) + 8,
                         &pix, 2),
                  0);
        update();
        EXPECT_TRUE(cap.updates.empty());
        set_vbe_mode(1024, 768, c.bpp, 0);
    }
}

TEST_F(VgaDisplayTest, PaletteAndRefusedFormatsDrawThroughAShadow)
{
    // 8 bpp: a palette lookup into a private x8r8g8b8 surface.
    load_dac();
    set_vbe_mode(640, 480, 8, VBE_ON);
    for (int x = 0; x < 256; x++) {
        uint8_t b = x;
        vram_write(s->vbe_line_offset * 7 + x, &b, 1);
    }
    update();
    ASSERT_FALSE(is_buffer_shared(surface()));
    cap.surface = surface();
    for (int x = 0; x < 256; x++) {
        ASSERT_EQ(cap.pixel(x, 7), dac_colour(x)) << x;
    }

    // A console that takes only x8r8g8b8 gets 16 bpp drawn, by shifting alone.
    cap.refuse_format = true;
    set_vbe_mode(640, 480, 8, 0);
    set_vbe_mode(640, 480, 16, VBE_ON);
    uint16_t px[3] = {0xffff, 0x0821, 0xf800};
    vram_write(s->vbe_line_offset * 2, px, sizeof(px));
    update();
    ASSERT_FALSE(is_buffer_shared(surface()));
    cap.surface = surface();
    EXPECT_EQ(cap.pixel(0, 2), 0xf8fcf8u);
    EXPECT_EQ(cap.pixel(1, 2), 0x080408u);
    EXPECT_EQ(cap.pixel(2, 2), 0xf80000u);
    EXPECT_EQ(cap.updates, (std::vector<VgaRect>{{0, 0, 640, 480}}));
    // A later write is redrawn into the shadow: one run.
    settle();
    px[0] = 0x001f;
    vram_write(s->vbe_line_offset * 9, px, 2);
    update();
    expect_one_run_over(9, 640, 4);
    EXPECT_EQ(cap.pixel(0, 9), 0x0000f8u);
}

TEST_F(VgaDisplayTest, WrappingFrameDrawsBothPiecesThroughAShadow)
{
    set_vbe_mode(1024, 768, 32, VBE_ON);
    update();
    ASSERT_TRUE(is_buffer_shared(surface()));
    // The frame starts 1 MiB before the end of VRAM: line 256 is at 0.
    s->vbe_start_addr = (s->vbe_size - 1 * MiB) / 4;
    uint32_t a = 0x00abcdef, b = 0x00102030;
    vram_write(s->vbe_size - 1 * MiB + 4, &a, 4);
    vram_write(4 * 4096 + 8, &b, 4);
    update();
    ASSERT_FALSE(is_buffer_shared(surface()));
    cap.surface = surface();
    EXPECT_EQ(cap.pixel(1, 0), a);
    EXPECT_EQ(cap.pixel(2, 260), b);
    // Dirty pages in each piece give one run each.
    settle();
    uint32_t c = 0x00445566;
    vram_write(s->vbe_size - 4, &c, 4);
    update();
    EXPECT_EQ(cap.updates, (std::vector<VgaRect>{{0, 255, 1024, 1}}));
    EXPECT_EQ(cap.pixel(1023, 255), c);
    vram_write(8 * 4096, &c, 4);
    update();
    EXPECT_EQ(cap.updates, (std::vector<VgaRect>{{0, 264, 1024, 1}}));
    EXPECT_EQ(cap.pixel(0, 264), c);
}

TEST_F(VgaDisplayTest, Mode12hDrawsPlanesWithTheEnableMask)
{
    set_mode(vga_mode_12h);
    load_dac();
    // Pixel x of line 3 gets colour x & 15: plane p holds bit p of each pixel.
    sr_write(VGA_SEQ_PLANE_WRITE, 0x0f);
    for (int p = 0; p < 4; p++) {
        sr_write(VGA_SEQ_PLANE_WRITE, 1 << p);
        for (int byte = 0; byte < 2; byte++) {
            uint8_t bits = 0;
            for (int k = 0; k < 8; k++) {
                if (((byte * 8 + k) >> p) & 1) {
                    bits |= 0x80 >> k;
                }
            }
            wrmem(3 * 80 + byte, bits);
        }
    }
    update();
    ASSERT_NE(surface(), nullptr);
    EXPECT_EQ(surface_width(surface()), 640);
    EXPECT_EQ(surface_height(surface()), 480);
    cap.surface = surface();
    for (int x = 0; x < 16; x++) {
        // The attribute palette maps colour 6 to DAC 0x14, 8-15 to 0x38-0x3f.
        ASSERT_EQ(cap.pixel(x, 3), dac_colour(vga_mode_12h.attr[x])) << x;
    }
    // Plane 2 off: bit 2 of every colour is dropped.
    attr_write(VGA_ATC_PLANE_ENABLE, 0x0b);
    enable_video();
    update();
    for (int x = 0; x < 16; x++) {
        ASSERT_EQ(cap.pixel(x, 3), dac_colour(vga_mode_12h.attr[x & 0x0b])) << x;
    }
    // One byte written: one run over its line (a 4 KiB page of planar
    // words spans 12.8 lines).
    settle();
    wrmem(80 * 300 + 5, 0xff);
    update();
    expect_one_run_over(300, 640, 14);
}

TEST_F(VgaDisplayTest, Mode13hAndModeXShowTheirPixels)
{
    set_mode(vga_mode_13h);
    load_dac();
    for (int x = 0; x < 320; x++) {
        wrmem(5 * 320 + x, x & 0xff);
    }
    update();
    ASSERT_EQ(surface_width(surface()), 640);
    ASSERT_EQ(surface_height(surface()), 400);
    cap.surface = surface();
    for (int x = 0; x < 320; x++) {
        // Each pixel twice across, each line twice down.
        ASSERT_EQ(cap.pixel(2 * x, 10), dac_colour(x & 0xff)) << x;
        ASSERT_EQ(cap.pixel(2 * x + 1, 11), dac_colour(x & 0xff)) << x;
    }
    settle();
    wrmem(7 * 320 + 3, 9);
    update();
    expect_one_run_over(14, 640, 2 * 14);
    EXPECT_EQ(cap.pixel(6, 14), dac_colour(9));

    // Mode X: pixel x lives in plane x & 3 at x / 4.
    set_mode(vga_mode_x);
    for (int x = 0; x < 320; x++) {
        sr_write(VGA_SEQ_PLANE_WRITE, 1 << (x & 3));
        wrmem(239 * 80 + x / 4, (x * 3) & 0xff);
    }
    update();
    ASSERT_EQ(surface_width(surface()), 640);
    ASSERT_EQ(surface_height(surface()), 480);
    cap.surface = surface();
    for (int x = 0; x < 320; x++) {
        ASSERT_EQ(cap.pixel(2 * x, 478), dac_colour((x * 3) & 0xff)) << x;
        ASSERT_EQ(cap.pixel(2 * x + 1, 479), dac_colour((x * 3) & 0xff)) << x;
    }
}

TEST_F(VgaDisplayTest, PelPanningEqualsAShiftedReference)
{
    set_mode(vga_mode_12h);
    load_dac();
    for (int p = 0; p < 4; p++) {
        sr_write(VGA_SEQ_PLANE_WRITE, 1 << p);
        for (int i = 0; i < 80 * 2; i++) {
            wrmem(i, (uint8_t)(i * 37 + p * 91));
        }
    }
    update();
    cap.surface = surface();
    std::vector<uint32_t> ref(640);
    for (int x = 0; x < 640; x++) {
        ref[x] = cap.pixel(x, 0);
    }
    for (int pan = 1; pan <= 7; pan++) {
        SCOPED_TRACE(pan);
        attr_write(VGA_ATC_PEL, pan);
        enable_video();
        update();
        for (int x = 0; x + pan < 640; x++) {
            ASSERT_EQ(cap.pixel(x, 0), ref[x + pan]) << x;
        }
    }
}

TEST_F(VgaDisplayTest, DoubleScanRepeatsEveryLine)
{
    set_mode(vga_mode_12h);
    load_dac();
    cr_write(VGA_CRTC_MAX_SCAN, 0x80 | vga_mode_12h.crtc[VGA_CRTC_MAX_SCAN]);
    sr_write(VGA_SEQ_PLANE_WRITE, 0x0f);
    wrmem(80 * 2, 0xf0);
    update();
    cap.surface = surface();
    for (int y = 0; y < 8; y++) {
        ASSERT_EQ(cap.pixel(0, y), dac_colour(y / 2 == 2 ? 0x3f : 0)) << y;
    }
}

TEST_F(VgaDisplayTest, CgaInterleaveTakesOddLinesFromTheSecondBank)
{
    // Mode 4-like: 320 x 200 four colours, CR17 bit 0 clear interleaves
    // line pairs through address bit 13.
    set_mode(vga_mode_13h);
    load_dac();
    gr_write(VGA_GFX_MODE, 0x30); // shift 1: two bits per pixel
    sr_write(VGA_SEQ_MEMORY_MODE, 0x02);
    cr_write(VGA_CRTC_MODE, 0xa2);
    cr_write(VGA_CRTC_MAX_SCAN, 0xc1);
    sr_write(VGA_SEQ_CLOCK_MODE, 0x09);
    cr_write(VGA_CRTC_OFFSET, 0x14);
    // Line 0 from bank 0, line 1 from bank 1 (0x2000 in planar words).
    memset(s->vram_ptr, 0, 0x10000);
    s->vram_ptr[0] = 0xc0;      // plane 0 byte of word 0: pixel 0 colour 3
    s->vram_ptr[0x2000] = 0x80; // pixel 0 colour 2
    memory_region_set_dirty(&s->vram, 0, 0x10000);
    update();
    cap.surface = surface();
    ASSERT_GE(surface_height(surface()), 4);
    // Double scan: output lines 0-1 are line 0, 2-3 line 1.
    uint32_t c3 = dac_colour(vga_mode_13h.attr[3]);
    uint32_t c2 = dac_colour(vga_mode_13h.attr[2]);
    EXPECT_EQ(cap.pixel(0, 0), c3);
    EXPECT_EQ(cap.pixel(0, 2), c2);
    EXPECT_EQ(cap.pixel(0, 4), dac_colour(0));
}

TEST_F(VgaDisplayTest, LineCompareRestartsAtAddressZero)
{
    set_mode(vga_mode_12h);
    load_dac();
    sr_write(VGA_SEQ_PLANE_WRITE, 0x0f);
    wrmem(0, 0xff);       // line 0 of VRAM: colour 15 at pixel 0..7
    cr_write(0x0c, 0x10); // start at 0x1000 words: a black frame
    // Split after line 99: line 100 shows VRAM line 0.
    cr_write(VGA_CRTC_LINE_COMPARE, 99);
    cr_write(VGA_CRTC_OVERFLOW, vga_mode_12h.crtc[VGA_CRTC_OVERFLOW] & ~0x10);
    cr_write(VGA_CRTC_MAX_SCAN, vga_mode_12h.crtc[VGA_CRTC_MAX_SCAN] & ~0x40);
    update();
    cap.surface = surface();
    EXPECT_EQ(cap.pixel(0, 99), dac_colour(0));
    EXPECT_EQ(cap.pixel(0, 100), dac_colour(vga_mode_12h.attr[15]));
    EXPECT_EQ(cap.pixel(0, 101), dac_colour(0));
}

TEST_F(VgaDisplayTest, BlankModeClearsAnOwnSurfaceOnce)
{
    // Text mode sets the screen size the blank screen keeps.
    set_mode(vga_mode_03h);
    load_dac();
    update();
    ASSERT_EQ(s->last_scr_width, 720u);
    inb(0x3da);
    outb(0x3c0, 0x00); // palette address source off: blank
    update();
    EXPECT_EQ(cap.updates, (std::vector<VgaRect>{{0, 0, 720, 400}}));
    cap.surface = surface();
    EXPECT_EQ(cap.pixel(0, 0), 0u);
    update();
    EXPECT_TRUE(cap.updates.empty());
}
} // namespace
