// Shared fixture of the VGA core tests: a fresh test owner per test, with
// port and legacy-window accesses issued through its address spaces as a
// guest issues them.
#pragma once

#include "access-fixture.h"
#include "test-vga.h"
#include "hw/display/include/vga_regs.h"
#include "system/system.h"

// Drives a VGA device through its own port and memory address spaces, so register side effects
// happen as they would for a guest, while s reaches straight into the same device's state. The
// indexed helpers write an index port and then its data port, and leave that index selected. They
// rest on the byte and word port helpers, which also check that the access succeeded. SetUp has to
// run first, since dev and s are null until then.
class VgaTest : public MemoryAccessTest
{
  protected:
    void SetUp() override
    {
        MemoryAccessTest::SetUp();
        dev = test_vga_new(16, false, &error_abort);
        s = &dev->vga;
    }

    void outb(uint16_t port, uint8_t v)
    {
        ASSERT_EQ(address_space_write(&dev->as_io, port, MEMTXATTRS_UNSPECIFIED, &v, 1), MEMTX_OK);
    }
    // EXPECT rather than ASSERT, because a fatal assertion returns without a value and compiles
    // only in void functions. With v starting at 0, a failed read still returns a defined value.
    uint8_t inb(uint16_t port)
    {
        uint8_t v = 0;
        EXPECT_EQ(address_space_read(&dev->as_io, port, MEMTXATTRS_UNSPECIFIED, &v, 1), MEMTX_OK);
        return v;
    }
    void outw(uint16_t port, uint16_t v)
    {
        ASSERT_EQ(address_space_write(&dev->as_io, port, MEMTXATTRS_UNSPECIFIED, &v, 2), MEMTX_OK);
    }
    uint16_t inw(uint16_t port)
    {
        uint16_t v = 0;
        EXPECT_EQ(address_space_read(&dev->as_io, port, MEMTXATTRS_UNSPECIFIED, &v, 2), MEMTX_OK);
        return v;
    }
    // A byte of the legacy window at 0xA0000 + OFFSET.
    void wrmem(uint32_t offset, uint8_t v)
    {
        ASSERT_EQ(
            address_space_write(&dev->as_memory, 0xa0000 + offset, MEMTXATTRS_UNSPECIFIED, &v, 1),
            MEMTX_OK);
    }
    uint8_t rdmem(uint32_t offset)
    {
        uint8_t v = 0;
        EXPECT_EQ(
            address_space_read(&dev->as_memory, 0xa0000 + offset, MEMTXATTRS_UNSPECIFIED, &v, 1),
            MEMTX_OK);
        return v;
    }

    void sr_write(uint8_t index, uint8_t v)
    {
        outb(0x3c4, index);
        outb(0x3c5, v);
    }
    void gr_write(uint8_t index, uint8_t v)
    {
        outb(0x3ce, index);
        outb(0x3cf, v);
    }
    // Worked out anew on each call, because the CRTC ports move with the colour bit of the
    // miscellaneous register: 0x3d4/0x3d5 when it is set, 0x3b4/0x3b5 when it is clear.
    uint16_t crtc_base() const { return (s->msr & VGA_MIS_COLOR) ? 0x3d4 : 0x3b4; }
    void cr_write(uint8_t index, uint8_t v)
    {
        outb(crtc_base(), index);
        outb(crtc_base() + 1, v);
    }
    uint8_t cr_read(uint8_t index)
    {
        outb(crtc_base(), index);
        return inb(crtc_base() + 1);
    }
    // The data port of this board (not an x86 machine): 0x1D0.
    void vbe_write(uint16_t index, uint16_t v)
    {
        outw(VBE_DISPI_IOPORT_INDEX, index);
        outw(0x1d0, v);
    }
    uint16_t vbe_read(uint16_t index)
    {
        outw(VBE_DISPI_IOPORT_INDEX, index);
        return inw(0x1d0);
    }
    void set_vbe_mode(uint16_t x, uint16_t y, uint16_t bpp, uint16_t enable)
    {
        vbe_write(VBE_DISPI_INDEX_XRES, x);
        vbe_write(VBE_DISPI_INDEX_YRES, y);
        vbe_write(VBE_DISPI_INDEX_BPP, bpp);
        // ENABLE goes last so that the geometry is already in the registers when the mode is
        // switched on.
        vbe_write(VBE_DISPI_INDEX_ENABLE, enable);
    }

    TestVGAState *dev = nullptr;
    VGACommonState *s = nullptr;
};
