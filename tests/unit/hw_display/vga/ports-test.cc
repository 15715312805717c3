// The VGA register ports: the colour/mono CRTC blocks, CRTC protection, the
// attribute flip-flop and its masks, the sequencer and graphics masks, the
// DAC and the dumb retrace.
#include "fixture.h"
#include "hw/i386/x86.h"

#include <string>

TEST_F(VgaTest, TheInactiveCrtcBlockReadsAllOnesAndDropsWrites)
{
    // Mono after reset: 0x3Dx is the inactive block.
    outb(0x3b4, 0x0c);
    // CR0C gets 0x12 through the mono block here. The last check of the test reads the same value
    // back through 0x3D5.
    outb(0x3b5, 0x12);
    EXPECT_EQ(inb(0x3d4), 0xff);
    EXPECT_EQ(inb(0x3d5), 0xff);
    EXPECT_EQ(inb(0x3da), 0xff);
    // Both dropped bytes leave a trace if they get through: the index would then read 0x0D at
    // 0x3B4, and CR0D would hold 0x34.
    outb(0x3d4, 0x0d);
    outb(0x3d5, 0x34);
    EXPECT_EQ(inb(0x3b4), 0x0c);
    EXPECT_EQ(s->cr[0x0d], 0);

    // Written at 0x3C2 and read back at 0x3CC. The colour bit moves the CRTC and status ports from
    // 0x3Bx to 0x3Dx, so from here on the mono ports are the ones that read 0xFF.
    outb(0x3c2, VGA_MIS_COLOR | 0x10 | 0x0c);
    EXPECT_EQ(inb(0x3cc), VGA_MIS_COLOR | 0x0c) << "MSR bit 4 does not exist";
    EXPECT_EQ(inb(0x3b4), 0xff);
    EXPECT_EQ(inb(0x3b5), 0xff);
    EXPECT_EQ(inb(0x3ba), 0xff);
    outb(0x3d4, 0x0c);
    EXPECT_EQ(inb(0x3d5), 0x12) << "one register file behind both blocks";
    // Unknown ports of the 0x3C0 block read 0.
    EXPECT_EQ(inb(0x3c3), 0);
    EXPECT_EQ(inb(0x3cd), 0);
}

TEST_F(VgaTest, ProtectedCrtcKeepsOnlyTheLineCompareBitOfCr07)
{
    // CR0-CR7 take the distinct values 0x11 to 0x18 while still unlocked, so a register that
    // changes under protection shows which one it is.
    for (uint8_t i = 0; i <= 0x07; i++) {
        cr_write(i, 0x11 + i);
    }
    // Bit 7 of CR11 locks CR0-CR7.
    cr_write(0x11, 0x80);
    for (uint8_t i = 0; i <= 0x06; i++) {
        cr_write(i, 0xee);
        EXPECT_EQ(cr_read(i), 0x11 + i) << "CR" << int(i);
    }
    // 0x18 already has bit 4 set, so writing 0xFF only shows that the other bits hold. Writing
    // 0x00 next clears bit 4 alone: 0x18 becomes 0x08.
    cr_write(0x07, 0xff); // 0x18 before
    EXPECT_EQ(cr_read(0x07), 0x18 | 0x10);
    cr_write(0x07, 0x00);
    EXPECT_EQ(cr_read(0x07), 0x08);
    cr_write(0x08, 0x5a);
    EXPECT_EQ(cr_read(0x08), 0x5a) << "registers above 7 stay writable";
    cr_write(0x11, 0x00);
    cr_write(0x00, 0xee);
    EXPECT_EQ(cr_read(0x00), 0xee);
}

TEST_F(VgaTest, AttributeFlipFlopAndMasks)
{
    // One port takes index and data in turn, and each attribute register keeps only some bits:
    // 0xC5 written to AR0F leaves 0xC5 & 0x3F = 0x05, and 0xF7 to AR14 leaves 0x07.
    struct Row {
        uint8_t index, written, expect;
    } rows[] = {
        {0x00, 0xff, 0x3f}, {0x0f, 0xc5, 0x05}, {0x10, 0xff, 0xef}, {0x11, 0xff, 0xff},
        {0x12, 0xff, 0x3f}, {0x13, 0xff, 0x0f}, {0x14, 0xf7, 0x07},
    };
    for (const Row &r : rows) {
        inb(0x3ba); // mono status: resets the flip-flop
        // Bit 5 is kept with the index but does not select a register, so it comes back in the
        // 0x3C0 read while 0x3C1 still returns the register named by the low five bits.
        outb(0x3c0, r.index | 0x20);
        EXPECT_EQ(inb(0x3c0), 0) << "data phase reads 0";
        outb(0x3c0, r.written);
        EXPECT_EQ(inb(0x3c0), r.index | 0x20) << "index phase again";
        EXPECT_EQ(inb(0x3c1), r.expect) << "AR" << int(r.index);
    }
    // Index writes keep 6 bits; indices 21-31 hold nothing.
    inb(0x3ba);
    // 0xD5 & 0x3F = 0x15, which is index 21, the first without a register. The 0x77 is taken as
    // its data and vanishes.
    outb(0x3c0, 0xd5);
    outb(0x3c0, 0x77);
    EXPECT_EQ(inb(0x3c0), 0x15);
    EXPECT_EQ(inb(0x3c1), 0);
    // A status read between index and data puts the next write back to an index.
    outb(0x3c0, 0x01);
    inb(0x3ba);
    outb(0x3c0, 0x02);
    outb(0x3c0, 0x2a);
    EXPECT_EQ(s->ar[0x01], 0) << "0x02 was an index, not AR1's data";
    EXPECT_EQ(s->ar[0x02], 0x2a);
}

TEST_F(VgaTest, SequencerAndGraphicsWritesKeepTheirMasks)
{
    // SR5 and SR6 have no writable bits. In the graphics table the entries after GR8 are zero by
    // aggregate initialisation, so GR9-GR15 must read 0.
    constexpr uint8_t sr_mask[8] = {0x03, 0x3D, 0x0F, 0x3F, 0x0E, 0x00, 0x00, 0xFF};
    constexpr uint8_t gr_mask[16] = {0x0F, 0x0F, 0x0F, 0x1F, 0x03, 0x7B, 0x0F, 0x0F, 0xFF};
    for (uint8_t i = 0; i < 8; i++) {
        sr_write(i, 0xff);
        EXPECT_EQ(inb(0x3c5), sr_mask[i]) << "SR" << int(i);
    }
    // The index registers are masked too: 0xFD & 0x07 = 5 here, and 0xF3 & 0x0F = 3 for the
    // graphics controller below.
    outb(0x3c4, 0xfd);
    EXPECT_EQ(inb(0x3c4), 0x05);
    for (uint8_t i = 0; i < 16; i++) {
        gr_write(i, 0xff);
        EXPECT_EQ(inb(0x3cf), gr_mask[i]) << "GR" << int(i);
    }
    outb(0x3ce, 0xf3);
    EXPECT_EQ(inb(0x3ce), 0x03);
    outb(0x3da, 0xff); // mono: 0x3DA is the inactive block
    EXPECT_EQ(inb(0x3ca), 0);
    // The feature control register is written at the active block's status port and read at 0x3CA.
    // Of 0xFF only bit 4 stays.
    outb(0x3ba, 0xff);
    EXPECT_EQ(inb(0x3ca), 0x10);
}

TEST_F(VgaTest, DacWritesAndReadsTripletsAndWrapsAt256)
{
    outb(0x3c8, 0xff);
    EXPECT_EQ(inb(0x3c7), 0) << "write state";
    // Six components make two triplets: 1, 2, 3 go to entry 255 and 4, 5, 6 to entry 0, each
    // stored when its third byte arrives.
    for (uint8_t v : {0x01, 0x02, 0x03, 0x04, 0x05, 0x06}) {
        outb(0x3c9, v);
    }
    EXPECT_EQ(inb(0x3c8), 0x01) << "wrapped to entry 1 after entries 255 and 0";
    EXPECT_EQ(s->palette[255 * 3 + 0], 0x01);
    EXPECT_EQ(s->palette[255 * 3 + 2], 0x03);
    EXPECT_EQ(s->palette[0], 0x04);
    EXPECT_EQ(s->palette[2], 0x06);
    // Two components only: nothing reaches the palette yet.
    outb(0x3c9, 0x3f);
    outb(0x3c9, 0x3e);
    EXPECT_EQ(s->palette[3], 0);

    // Setting the read index drops the half-written triplet above. The six reads then pass through
    // entries 255 and 0 and leave the read index at 1.
    outb(0x3c7, 0xff);
    EXPECT_EQ(inb(0x3c7), 3) << "read state";
    uint8_t got[6];
    for (uint8_t &g : got) {
        g = inb(0x3c9);
    }
    EXPECT_EQ(std::vector<uint8_t>(got, got + 6), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(s->dac_read_index, 1);
    // A new index restarts the component count.
    outb(0x3c9, 0);
    // Without the restart the 0 just written would count as the first component, and entry 0x10
    // would become 0, 0x21, 0x22.
    outb(0x3c8, 0x10);
    outb(0x3c9, 0x21);
    outb(0x3c9, 0x22);
    outb(0x3c9, 0x23);
    EXPECT_EQ(s->palette[0x10 * 3], 0x21);
    EXPECT_EQ(s->palette[0x10 * 3 + 2], 0x23);
}

TEST_F(VgaTest, DumbRetraceTogglesBitsZeroAndThreeAndResetsTheFlipFlop)
{
    // The colour block must be active, since an inactive 0x3DA reads 0xFF every time and would
    // never toggle.
    outb(0x3c2, VGA_MIS_COLOR);
    uint8_t previous = inb(0x3da);
    for (int i = 0; i < 6; i++) {
        // Each status read puts the flip-flop back, so every one of these writes is an index and
        // no attribute register changes.
        outb(0x3c0, 0x05); // index phase -> data phase
        uint8_t v = inb(0x3da);
        EXPECT_EQ(v ^ previous, 0x09) << "read " << i;
        EXPECT_EQ(s->ar_flip_flop, 0);
        EXPECT_EQ(s->st01, v);
        previous = v;
    }
}

TEST_F(VgaTest, WordWritesReachIndexAndDataAsTwoBytes)
{
    // The BIOS idiom: index in the low byte, data in the high byte.
    outw(0x3c4, 0x0f02);
    // 0xFF08 splits into index 8 at 0x3CE and data 0xFF at 0x3CF. The CRTC word goes to 0x3B4
    // because the adapter is still mono.
    outw(0x3ce, 0xff08);
    outw(0x3b4, 0x5a0e);
    EXPECT_EQ(s->sr[VGA_SEQ_PLANE_WRITE], 0x0f);
    EXPECT_EQ(s->gr[VGA_GFX_BIT_MASK], 0xff);
    EXPECT_EQ(s->cr[0x0e], 0x5a);
    EXPECT_EQ(inw(0x3c4), 0x0f02);
}

namespace
{
const TypeInfo test_x86_machine_info = {
    .name = "test-vga-x86-machine",
    .parent = TYPE_X86_MACHINE,
};

// Which VBE port table the core picks, as "index,data..." offsets.
std::string vbe_port_layout(Object *owner)
{
    VGACommonState vga;
    const MemoryRegionPortio *vga_ports = nullptr, *vbe_ports = nullptr;
    MemoryRegion *lowmem = vga_init_io(&vga, owner, &vga_ports, &vbe_ports);
    std::string layout;
    // An entry with length 0 ends the table. Each entry prints as offset+length/access size, so
    // "1+2/2" covers two ports from offset 1 with 16-bit accesses.
    for (const MemoryRegionPortio *p = vbe_ports; p->len; p++) {
        layout += std::to_string(p->offset) + "+" + std::to_string(p->len) + "/" +
                  std::to_string(p->size) + " ";
    }
    EXPECT_EQ(memory_region_size(lowmem), 0x20000u);
    return layout;
}
} // namespace

TEST_F(VgaTest, VbeDataPortsDependOnTheMachine)
{
    EXPECT_EQ(vbe_port_layout(OBJECT(dev)), "0+1/2 2+1/2 ") << "0x1CE index, 0x1D0 data";
    EXPECT_EQ(inw(0x1cf), 0xffff) << "0x1CF is not a VBE port here";
    // Replacing the machine object would disturb later tests, so it happens in the child process
    // of the death test. Only the exit status comes back, and the layout goes to stderr to explain
    // a failure.
    EXPECT_EXIT(
        {
            type_register_static(&test_x86_machine_info);
            object_property_del(object_get_root(), "machine");
            object_property_add_child(object_get_root(), "machine",
                                      object_new("test-vga-x86-machine"));
            std::string layout = vbe_port_layout(OBJECT(dev));
            fprintf(stderr, "%s\n", layout.c_str());
            exit(layout == "0+1/2 1+2/2 " ? 0 : 1);
        },
        testing::ExitedWithCode(0), "")
        << "an x86 machine adds 0x1CF as a second data port";
}
