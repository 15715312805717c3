// The Bochs display interface: register reads and writes, validation of a
// mode against VRAM, the enable rule and the VGA registers it sets.
#include "fixture.h"

// Writes to the ID register count only within a range: 0xB0C6 and 0xB0BF lie just past its two
// ends and leave 0xB0C5 in place, while 0xB0C0 is accepted.
TEST_F(VgaTest, VbeIdentityCapabilitiesAndReadOnlyRegisters)
{
    EXPECT_EQ(vbe_read(VBE_DISPI_INDEX_ID), 0xB0C5);
    vbe_write(VBE_DISPI_INDEX_ID, 0xB0C6);
    EXPECT_EQ(vbe_read(VBE_DISPI_INDEX_ID), 0xB0C5);
    vbe_write(VBE_DISPI_INDEX_ID, 0xB0BF);
    EXPECT_EQ(vbe_read(VBE_DISPI_INDEX_ID), 0xB0C5);
    vbe_write(VBE_DISPI_INDEX_ID, 0xB0C0);
    EXPECT_EQ(vbe_read(VBE_DISPI_INDEX_ID), 0xB0C0);
    EXPECT_EQ(inw(VBE_DISPI_IOPORT_INDEX), VBE_DISPI_INDEX_ID);

    EXPECT_EQ(vbe_read(VBE_DISPI_INDEX_VIDEO_MEMORY_64K), 256) << "16 MiB in 64 KiB units";
    EXPECT_EQ(vbe_read(11), 0);
    EXPECT_EQ(vbe_read(0xffff), 0);
    vbe_write(11, 0x1234); // ignored, no effect anywhere
    // The virtual height is derived from VRAM and the line length, so a write is dropped; with VBE
    // off it reads 0.
    vbe_write(VBE_DISPI_INDEX_VIRT_HEIGHT, 77);
    EXPECT_EQ(vbe_read(VBE_DISPI_INDEX_VIRT_HEIGHT), 0);

    // A value is stored first to show that GETCAPS changes what reads return and leaves the
    // register itself alone.
    vbe_write(VBE_DISPI_INDEX_XRES, 640);
    vbe_write(VBE_DISPI_INDEX_ENABLE, VBE_DISPI_GETCAPS);
    EXPECT_EQ(vbe_read(VBE_DISPI_INDEX_XRES), 16000);
    EXPECT_EQ(vbe_read(VBE_DISPI_INDEX_YRES), 12000);
    EXPECT_EQ(vbe_read(VBE_DISPI_INDEX_BPP), 32);
    EXPECT_EQ(vbe_read(VBE_DISPI_INDEX_ENABLE), VBE_DISPI_GETCAPS);
    vbe_write(VBE_DISPI_INDEX_ENABLE, 0);
    EXPECT_EQ(vbe_read(VBE_DISPI_INDEX_XRES), 640) << "the stored value is back";
}

TEST_F(VgaTest, VbeModesAreClampedToWhatVramHolds)
{
    // The want_ columns follow from 16 MiB, 16777216 bytes. The virtual height is that over the
    // line length, capped at 0xffff: 16777216 / 640 gives 26214, while 8-byte lines would give
    // 2097152. XRES 16000 at 32 bpp takes 64000 bytes a line, so 262 lines fit.
    struct Row {
        const char *what;
        uint16_t x, y, bpp, virt_width, x_off, y_off;
        uint16_t want_x, want_y, want_bpp, want_virt_height, want_x_off, want_y_off;
        uint32_t want_line, want_start;
    } rows[] = {
        {"XRES 0 becomes 8", 0, 100, 8, 0, 0, 0, 8, 100, 8, 0xffff, 0, 0, 8, 0},
        {"XRES 16007 becomes 16000", 16007, 100, 8, 0, 0, 0, 16000, 100, 8, 1048, 0, 0, 16000, 0},
        {"XRES rounds down to 8", 645, 10, 8, 0, 0, 0, 640, 10, 8, 26214, 0, 0, 640, 0},
        {"BPP 15 stays, 2 bytes a pixel", 640, 480, 15, 0, 0, 0, 640, 480, 15, 13107, 0, 0, 1280,
         0},
        {"BPP 12 becomes 8", 640, 480, 12, 0, 0, 0, 640, 480, 8, 26214, 0, 0, 640, 0},
        {"YRES 0 becomes 1", 640, 0, 8, 0, 0, 0, 640, 1, 8, 26214, 0, 0, 640, 0},
        {"YRES cut to VRAM", 16000, 1000, 32, 0, 0, 0, 16000, 262, 32, 262, 0, 0, 64000, 0},
        {"YRES above 12000", 8, 13000, 8, 0, 0, 0, 8, 12000, 8, 0xffff, 0, 0, 8, 0},
        {"virtual width kept", 640, 480, 8, 800, 8, 2, 640, 480, 8, 20971, 8, 2, 800, 402},
        {"virtual width raised to XRES", 640, 480, 8, 320, 0, 0, 640, 480, 8, 26214, 0, 0, 640, 0},
        {"Y offset dropped", 1024, 768, 32, 0, 100, 12000, 1024, 768, 32, 4096, 100, 0, 4096, 100},
        {"both offsets dropped", 16000, 262, 32, 0, 16000, 5, 16000, 262, 32, 262, 0, 0, 64000, 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        // Each row needs a rising edge of the enable bit, so the mode of the row before is
        // switched off first.
        vbe_write(VBE_DISPI_INDEX_ENABLE, 0);
        set_vbe_mode(r.x, r.y, r.bpp, VBE_DISPI_ENABLED | VBE_DISPI_NOCLEARMEM);
        // Enabling zeroes the virtual width and the offsets; set them now.
        vbe_write(VBE_DISPI_INDEX_VIRT_WIDTH, r.virt_width);
        // An offset survives if the whole picture starting there still ends inside VRAM. At
        // 1024x768x32, Y 12000 starts 49152000 bytes in and is dropped, while X 100 adds 400 bytes
        // and fits. At 16000x262x32 just 9216 bytes are spare, so X 16000, 64000 bytes, has to go
        // too.
        vbe_write(VBE_DISPI_INDEX_X_OFFSET, r.x_off);
        vbe_write(VBE_DISPI_INDEX_Y_OFFSET, r.y_off);
        EXPECT_EQ(vbe_read(VBE_DISPI_INDEX_XRES), r.want_x);
        EXPECT_EQ(vbe_read(VBE_DISPI_INDEX_YRES), r.want_y);
        EXPECT_EQ(vbe_read(VBE_DISPI_INDEX_BPP), r.want_bpp);
        EXPECT_EQ(vbe_read(VBE_DISPI_INDEX_VIRT_HEIGHT), r.want_virt_height);
        EXPECT_EQ(vbe_read(VBE_DISPI_INDEX_X_OFFSET), r.want_x_off);
        EXPECT_EQ(vbe_read(VBE_DISPI_INDEX_Y_OFFSET), r.want_y_off);
        EXPECT_EQ(s->vbe_line_offset, r.want_line);
        // The start address counts 4-byte units: with virtual width 800, (2 * 800 + 8) / 4 = 402.
        EXPECT_EQ(s->vbe_start_addr, r.want_start);
    }
}

TEST_F(VgaTest, VbeRegistersAreStoredRawWhileDisabled)
{
    // An enabled mode would turn these two values into 16000 and 8; validation waits for the
    // enable.
    vbe_write(VBE_DISPI_INDEX_XRES, 16007);
    vbe_write(VBE_DISPI_INDEX_BPP, 12);
    EXPECT_EQ(vbe_read(VBE_DISPI_INDEX_XRES), 16007);
    EXPECT_EQ(vbe_read(VBE_DISPI_INDEX_BPP), 12);
    EXPECT_EQ(s->gr[VGA_GFX_MISC], 0) << "no VGA register update while disabled";
}

TEST_F(VgaTest, VbeEnableClearsTheScreenUnlessAskedNotTo)
{
    // The fill must reach past the 307200 bytes of the 640x480 screen, so that the byte after it
    // can show where clearing stops.
    memset(s->vram_ptr, 0xaa, 2 * MiB);
    set_vbe_mode(640, 480, 8, VBE_DISPI_ENABLED);
    EXPECT_EQ(s->vram_ptr[0], 0);
    EXPECT_EQ(s->vram_ptr[640 * 480 - 1], 0);
    EXPECT_EQ(s->vram_ptr[640 * 480], 0xaa) << "only YRES lines are cleared";

    // Without this the next enable would be no rising edge and would keep VRAM whatever the flag
    // says.
    vbe_write(VBE_DISPI_INDEX_ENABLE, 0);
    memset(s->vram_ptr, 0xbb, 640 * 480);
    set_vbe_mode(640, 480, 8, VBE_DISPI_ENABLED | VBE_DISPI_NOCLEARMEM);
    EXPECT_EQ(s->vram_ptr[0], 0xbb);
    EXPECT_EQ(s->vram_ptr[640 * 480 - 1], 0xbb);
    // A second enable while enabled clears nothing either.
    vbe_write(VBE_DISPI_INDEX_ENABLE, VBE_DISPI_ENABLED);
    EXPECT_EQ(s->vram_ptr[0], 0xbb);
}

TEST_F(VgaTest, VbeEnableProgramsTheVgaRegisters)
{
    set_vbe_mode(1024, 768, 32, VBE_DISPI_ENABLED | VBE_DISPI_8BIT_DAC);
    EXPECT_EQ(s->dac_8bit, 1);
    EXPECT_EQ(s->gr[VGA_GFX_MISC] & 0x0d, 0x05) << "graphics, 64 KiB window at 0xA0000";
    EXPECT_EQ(s->cr[VGA_CRTC_H_DISP], 127);
    // Only the low byte of 767 (0x2ff) fits here; its bits 8 and 9 go to bits 1 and 6 of the
    // overflow register.
    EXPECT_EQ(s->cr[VGA_CRTC_V_DISP_END], 0xff);
    EXPECT_EQ(s->cr[VGA_CRTC_OVERFLOW] & 0x52, 0x50) << "767: bit 8 clear, bit 9 set; LC bit 8";
    EXPECT_EQ(s->cr[VGA_CRTC_OFFSET], (4096 >> 3) & 0xff);
    // Line compare is all ones across this register, overflow bit 4 and bit 6 of the maximum scan
    // register, so no split falls inside the picture.
    EXPECT_EQ(s->cr[VGA_CRTC_LINE_COMPARE], 0xff);
    EXPECT_EQ(s->cr[VGA_CRTC_MAX_SCAN] & 0x9f, 0x00);
    EXPECT_EQ(s->cr[VGA_CRTC_MAX_SCAN] & 0x40, 0x40);
    EXPECT_EQ(s->cr[VGA_CRTC_MODE] & 3, 3);
    EXPECT_EQ(s->gr[VGA_GFX_MODE] & 0x60, 0x40);
    EXPECT_EQ(s->sr_vbe[VGA_SEQ_MEMORY_MODE] & VGA_SR04_CHN_4M, VGA_SR04_CHN_4M);
    EXPECT_EQ(s->sr_vbe[VGA_SEQ_PLANE_WRITE], 0x0f);
    outb(0x3c4, VGA_SEQ_MEMORY_MODE);
    EXPECT_EQ(inb(0x3c5), 0) << "the ports show the VGA bank";
    EXPECT_TRUE(s->has_chain4_alias);

    // A guest rewriting GR06 while VBE is on gets the VBE window back.
    gr_write(VGA_GFX_MISC, 0x00);
    EXPECT_EQ(s->gr[VGA_GFX_MISC] & 0x0d, 0x05);

    vbe_write(VBE_DISPI_INDEX_ENABLE, 0);
    EXPECT_EQ(s->dac_8bit, 0);
    EXPECT_FALSE(s->has_chain4_alias) << "the VGA bank has no chain-4";
}

TEST_F(VgaTest, VbeFourBitModesStayPlanar)
{
    // This register and the graphics mode start with the bits set that a 4-bit mode must clear, so
    // the clearing shows.
    s->sr_vbe[VGA_SEQ_CLOCK_MODE] = 0xff;
    gr_write(VGA_GFX_MODE, 0x60);
    set_vbe_mode(800, 600, 4, VBE_DISPI_ENABLED);
    EXPECT_EQ(s->sr_vbe[VGA_SEQ_CLOCK_MODE], 0xf7);
    EXPECT_EQ(s->gr[VGA_GFX_MODE] & 0x60, 0);
    EXPECT_EQ(s->sr_vbe[VGA_SEQ_MEMORY_MODE], 0);
    EXPECT_FALSE(s->has_chain4_alias);
    EXPECT_EQ(s->vbe_line_offset, 400u);
}

TEST_F(VgaTest, VbeBankSelectsTheWindowAndIsMasked)
{
    set_vbe_mode(1024, 768, 32, VBE_DISPI_ENABLED);
    vbe_write(VBE_DISPI_INDEX_BANK, 0x1234);
    EXPECT_EQ(vbe_read(VBE_DISPI_INDEX_BANK), 0x34) << "bank mask 255 at 16 MiB";
    // Banks are 64 KiB, so bank 0x34 starts at 0x340000 and window offset 0x10 is VRAM byte
    // 0x340010.
    EXPECT_EQ(s->bank_offset, 0x34 << 16);
    wrmem(0x10, 0x5c);
    EXPECT_EQ(s->vram_ptr[(0x34 << 16) + 0x10], 0x5c);
    EXPECT_EQ(rdmem(0x10), 0x5c);
    EXPECT_EQ(s->vram_ptr[0x10], 0);
    // If the window did not end at 64 KiB, this byte would land at the start of bank 0x35, which
    // is checked below.
    wrmem(0x10000, 0x11); // beyond the 64 KiB window
    EXPECT_EQ(rdmem(0x10000), 0xff);
    EXPECT_EQ(s->vram_ptr[(0x35 << 16)], 0);
    // Any enable write other than the rising edge drops the bank offset.
    vbe_write(VBE_DISPI_INDEX_ENABLE, VBE_DISPI_ENABLED | VBE_DISPI_NOCLEARMEM);
    EXPECT_EQ(s->bank_offset, 0);
}
