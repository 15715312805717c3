// The legacy VGA shadow of the SVGA adapter: VGA output made while SVGA
// owns VRAM goes to the shadow, shows in VGA reads, leaves the framebuffer
// alone, and is copied back when SVGA is switched off; window accesses
// never leave the shadow, whatever bank or mapping the guest sets.
#include "fixture.h"

#include <gtest/gtest.h>

namespace
{
class VmvgaShadowTest : public VmvgaTest
{
  protected:
    // The memory layout of VGA text mode 3: planes 0 and 1 through the
    // 32 KiB window at 0xB8000, odd/even addressing.
    void text_mode()
    {
        sr_write(VGA_SEQ_PLANE_WRITE, 0x03);
        sr_write(VGA_SEQ_MEMORY_MODE, 0x02);
        gr_write(VGA_GFX_MODE, 0x10);
        gr_write(VGA_GFX_MISC, 0x0e);
        gr_write(VGA_GFX_BIT_MASK, 0xff);
    }
    void put_text(const char *text, uint8_t attr)
    {
        for (size_t i = 0; text[i]; i++) {
            mem_writeb(0xb8000 + 2 * i, text[i]);
            mem_writeb(0xb8000 + 2 * i + 1, attr);
        }
    }
    std::string get_text(size_t n)
    {
        std::string r;
        for (size_t i = 0; i < n; i++) {
            r += (char)mem_readb(0xb8000 + 2 * i);
        }
        return r;
    }
    // Characters land in plane 0 of successive VRAM dwords.
    std::string vram_text(size_t n)
    {
        std::string r;
        for (size_t i = 0; i < n; i++) {
            r += (char)vram()[4 * i];
        }
        return r;
    }
};

TEST_F(VmvgaShadowTest, TextWrittenUnderSvgaReturnsOnDisable)
{
    create();
    text_mode();
    put_text("BEFORE", 0x07);
    EXPECT_EQ(vram_text(6), "BEFORE");

    reg_write(SVGA_REG_WIDTH, 640);
    reg_write(SVGA_REG_HEIGHT, 480);
    reg_write(SVGA_REG_ENABLE, 1);
    ASSERT_EQ(s->legacy_vga_size, SVGA_LEGACY_VGA_SHADOW);
    // SVGA draws at VRAM offset 0 through BAR1.
    for (uint32_t i = 0; i < 64; i++) {
        mem_writeb(kVmvgaFbBase + i, 0xc0 + (i & 7));
    }
    // VGA text meanwhile: visible to VGA reads, not in the framebuffer.
    put_text("DURING", 0x1f);
    EXPECT_EQ(get_text(6), "DURING");
    for (uint32_t i = 0; i < 64; i++) {
        ASSERT_EQ(vram()[i], 0xc0 + (i & 7)) << i;
    }
    EXPECT_EQ(s->vga.vram_ptr, vram()); // restored after every access
    EXPECT_EQ(s->vga.vram_ptr_size, s->vga.vram_size);

    // Back to VGA: the shadow replaces the first 512 KiB of VRAM.
    reg_write(SVGA_REG_ENABLE, 0);
    EXPECT_EQ(s->legacy_vga_size, 0u);
    EXPECT_EQ(vram_text(6), "DURING");
    EXPECT_EQ(vram()[1], 0x1f); // the attribute in plane 1
    EXPECT_EQ(get_text(6), "DURING");
    // Now VGA writes reach VRAM directly again.
    put_text("AFTER!", 0x07);
    EXPECT_EQ(vram_text(6), "AFTER!");
}

TEST_F(VmvgaShadowTest, IdWritePrimesOnlyWhileVgaIsShown)
{
    create();
    text_mode();
    put_text("ID", 0x07);
    reg_write(SVGA_REG_ID, 0x90000002);
    EXPECT_EQ(s->legacy_vga_size, SVGA_LEGACY_VGA_SHADOW);
    EXPECT_EQ(s->legacy_vga_ptr[0], 'I');
    // While the shadow is live, VGA writes stay in it even before ENABLE.
    put_text("XY", 0x07);
    EXPECT_EQ(vram_text(2), "ID");
    EXPECT_EQ(get_text(2), "XY");
    // An unaccepted id does nothing.
    reg_write(SVGA_REG_ENABLE, 1);
    reg_write(SVGA_REG_ENABLE, 0);
    reg_write(SVGA_REG_ID, 0x12345678);
    EXPECT_EQ(s->legacy_vga_size, 0u);
}

TEST_F(VmvgaShadowTest, SmallVramIsMirroredWhole)
{
    create({{"vgamem_mb", "1"}});
    reg_write(SVGA_REG_ID, 0x90000000);
    EXPECT_EQ(s->legacy_vga_size, SVGA_LEGACY_VGA_SHADOW);
    EXPECT_TRUE(vmsvga_legacy_vga_size_valid(s));
    s->legacy_vga_size = 0x1000;                  // as a migrated value might be
    EXPECT_TRUE(vmsvga_legacy_vga_size_valid(s)); // SVGA off: any size up to the span
    s->enable = 1;
    EXPECT_FALSE(vmsvga_legacy_vga_size_valid(s));
    s->legacy_vga_size = SVGA_LEGACY_VGA_SHADOW + 4;
    s->enable = 0;
    EXPECT_FALSE(vmsvga_legacy_vga_size_valid(s));
    s->legacy_vga_size = 0;
    EXPECT_TRUE(vmsvga_legacy_vga_size_valid(s));
}

// Bank 100 of a 64 KiB window is 6.4 MiB into the address space the VGA
// core computes from VRAM's size: the access must stay inside the 512 KiB
// shadow (under AddressSanitizer an overrun would be reported here).
TEST_F(VmvgaShadowTest, BankedWindowStaysInsideTheShadow)
{
    create();
    reg_write(SVGA_REG_ID, 0x90000002);
    ASSERT_EQ(s->legacy_vga_size, SVGA_LEGACY_VGA_SHADOW);
    vbe_write(VBE_DISPI_INDEX_BANK, 100);
    ASSERT_EQ(s->vga.bank_offset, 100 << 16);
    gr_write(VGA_GFX_MISC, 0x04); // map 1: 64 KiB at 0xA0000, banked
    static const struct {
        uint8_t seq_mode; // SR04: odd/even, sequential, chain 4
    } modes[] = {{0x02}, {0x06}, {0x0e}};
    for (const auto &m : modes) {
        sr_write(VGA_SEQ_PLANE_WRITE, 0x0f);
        sr_write(VGA_SEQ_MEMORY_MODE, m.seq_mode);
        for (uint32_t off : {0u, 1u, 0x7fffu, 0xfffeu, 0xffffu}) {
            mem_writeb(0xa0000 + off, 0x99);
            EXPECT_EQ(mem_readb(0xa0000 + off), 0xff) << std::hex << (int)m.seq_mode << " " << off;
        }
    }
    // Nothing reached VRAM at the bank's offset either.
    for (uint32_t i = 0; i < 0x40000; i++) {
        ASSERT_EQ(vram()[(100u << 16) + i], 0) << i;
    }
    // A bank inside the shadow works as a bank.
    vbe_write(VBE_DISPI_INDEX_BANK, 1);
    sr_write(VGA_SEQ_MEMORY_MODE, 0x0e); // chain 4: byte for byte
    mem_writeb(0xa0000 + 5, 0x5a);
    EXPECT_EQ(mem_readb(0xa0000 + 5), 0x5a);
    const uint8_t *shadow = s->legacy_vga_ptr;
    EXPECT_NE(std::find(shadow, shadow + SVGA_LEGACY_VGA_SHADOW, 0x5a),
              shadow + SVGA_LEGACY_VGA_SHADOW);
    EXPECT_EQ(std::find(vram(), vram() + SVGA_LEGACY_VGA_SHADOW, 0x5a),
              vram() + SVGA_LEGACY_VGA_SHADOW);
    EXPECT_EQ(s->vga.vram_ptr_size, s->vga.vram_size);
}
} // namespace
