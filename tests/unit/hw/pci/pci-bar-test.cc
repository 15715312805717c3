// BARs decoded from configuration space and placed in the bus spaces, the
// ROM BAR, the bus-master window and the 64-bit window summary, checked by
// accessing the regions through the memory API as a guest or a DMA engine
// does.
#include "pci-fixture.h"

// Every test here starts with one function at slot 3 whose BARs are declared but not decoded. A
// test programs it through configuration space, then compares the address recorded for a region
// and, where it reads through the address space, the tag that region answers with.
class PciBarTest : public PciTest
{
  protected:
    void SetUp() override
    {
        PciTest::SetUp();
        d = add_ok(TYPE_TEST_PCI_FN_BARS, kDevfn);
    }
    void TearDown() override
    {
        // A test that removes the function itself sets d to null, which keeps this from removing
        // it a second time.
        if (d) {
            remove(d);
        }
        PciTest::TearDown();
    }
    static uint32_t mem_read(uint64_t addr)
    {
        // The transaction result is dropped, so a caller learns only from the value whether a
        // region answered. Checks on an unmapped address therefore use EXPECT_NE against the tag
        // and assume no fixed value.
        uint32_t v = 0;
        address_space_read(&address_space_memory, addr, MEMTXATTRS_UNSPECIFIED, &v, 4);
        return v;
    }
    static uint32_t io_read(uint64_t addr)
    {
        uint32_t v = 0;
        address_space_read(&address_space_io, addr, MEMTXATTRS_UNSPECIFIED, &v, 4);
        return v;
    }
    // The test regions answer a read with their tag in the top byte and the offset in the low 24
    // bits, so one word proves both which BAR was hit and that the offset counts from its base.
    // With BAR 1 at 0xff00, a read at 0xff10 must give tagged(1, 0x10).
    static uint32_t tagged(int bar, uint32_t offset)
    {
        return (TEST_PCI_BAR_TAG(bar) << 24) | offset;
    }
    // Two bytes wide, as the status register shares the dword. The whole command register is
    // replaced, so a caller has to repeat the bits it wants to keep.
    void command(uint16_t v) { cfg_write(kDevfn, PCI_COMMAND, v, 2); }

    static constexpr int kDevfn = PCI_DEVFN(3, 0);
    PCIDevice *d = nullptr;
};

TEST_F(PciBarTest, SizeProbingReadsBackTheMaskAndTypeBits)
{
    // The size is the two's complement of the probed value with its type bits cleared: 0xfffff000
    // gives 0x1000. The 64-bit pair gives the mask 0xfffffffffff00000, hence 1 MiB, with 0xc left
    // as the 64-bit and prefetchable bits.
    static const struct {
        int reg;
        uint32_t initial, probed;
    } cases[] = {
        {PCI_BASE_ADDRESS_0, 0x00000000, 0xfffff000},      // 4 KiB memory
        {PCI_BASE_ADDRESS_0 + 4, 0x00000001, 0xffffff01},  // 256 bytes of I/O
        {PCI_BASE_ADDRESS_0 + 8, 0x0000000c, 0xfff0000c},  // 64-bit prefetchable, low half
        {PCI_BASE_ADDRESS_0 + 12, 0x00000000, 0xffffffff}, // and its high half
        {PCI_BASE_ADDRESS_0 + 16, 0x00000000, 0x00000000}, // not declared
        {PCI_ROM_ADDRESS, 0x00000000, 0xffff0001},         // 64 KiB ROM with its enable bit
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.reg);
        EXPECT_EQ(cfg_read(kDevfn, c.reg, 4), c.initial);
        cfg_write(kDevfn, c.reg, 0xffffffff, 4);
        EXPECT_EQ(cfg_read(kDevfn, c.reg, 4), c.probed);
    }
    // Nothing was mapped while probing: the decode bits were off.
    for (int i = 0; i < PCI_NUM_REGIONS; i++) {
        EXPECT_EQ(pci_get_bar_addr(d, i), PCI_BAR_UNMAPPED) << i;
    }
}

TEST_F(PciBarTest, MemoryAndIoBarDecoding)
{
    // BAR 0 is 4 KiB, so 0xfffff000 ends at 0xffffffff and is not mapped, while 0xffffe000 ends at
    // 0xffffefff and is. BAR 1 carries its I/O type in bit 0: 0xff01 means base 0xff00, ending at
    // 0xffff.
    static const struct {
        const char *what;
        int bar;
        uint32_t value;
        uint16_t command;
        uint64_t expect; // PCI_BAR_UNMAPPED when not mapped
    } cases[] = {
        {"32-bit memory touching the last byte below 4 GiB", 0, 0xfffff000, 0x2, PCI_BAR_UNMAPPED},
        {"32-bit memory just below", 0, 0xffffe000, 0x2, 0xffffe000},
        {"memory at address 0", 0, 0x00000000, 0x2, PCI_BAR_UNMAPPED},
        {"memory bit clear", 0, 0xfebf0000, 0x1, PCI_BAR_UNMAPPED},
        {"low bits of the address are ignored", 0, 0xfebf0abc, 0x2, 0xfebf0000},
        {"I/O at 0xFF00", 1, 0x0000ff01, 0x1, 0xff00},
        {"I/O at 0xFF00, I/O bit clear", 1, 0x0000ff01, 0x2, PCI_BAR_UNMAPPED},
        {"I/O at 0", 1, 0x00000001, 0x1, PCI_BAR_UNMAPPED},
        {"I/O wrapping at 4 GiB", 1, 0xffffff01, 0x1, PCI_BAR_UNMAPPED},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // With decoding off while the register changes, a row cannot inherit the mapping of the
        // row before.
        command(0);
        cfg_write(kDevfn, PCI_BASE_ADDRESS_0 + 4 * c.bar, c.value, 4);
        command(c.command);
        ASSERT_EQ(pci_get_bar_addr(d, c.bar), c.expect);
        if (c.expect == PCI_BAR_UNMAPPED) {
            continue;
        }
        bool io = c.bar == 1;
        uint32_t seen = io ? io_read(c.expect + 0x10) : mem_read(c.expect + 0x10);
        EXPECT_EQ(seen, tagged(c.bar, 0x10));
    }
    // Clearing the decode bit takes the region out of the space again.
    command(0);
    EXPECT_NE(io_read(0xff10), tagged(1, 0x10));
}

TEST_F(PciBarTest, RomBarDecodesOnlyWithItsEnableBit)
{
    // Memory decode stays on for the whole test, so the ROM's bit 0 alone makes the difference. It
    // is not part of the address: 0xfeb00001 maps at 0xfeb00000.
    command(PCI_COMMAND_MEMORY);
    cfg_write(kDevfn, PCI_ROM_ADDRESS, 0xfeb00000, 4);
    EXPECT_EQ(pci_get_bar_addr(d, PCI_ROM_SLOT), PCI_BAR_UNMAPPED);
    cfg_write(kDevfn, PCI_ROM_ADDRESS, 0xfeb00001, 4);
    EXPECT_EQ(pci_get_bar_addr(d, PCI_ROM_SLOT), 0xfeb00000u);
    EXPECT_EQ(mem_read(0xfeb00020), tagged(PCI_ROM_SLOT, 0x20));
    cfg_write(kDevfn, PCI_ROM_ADDRESS, 0xfeb00000, 4);
    EXPECT_EQ(pci_get_bar_addr(d, PCI_ROM_SLOT), PCI_BAR_UNMAPPED);
}

TEST_F(PciBarTest, PowerStateUnmapsAndRemaps)
{
    cfg_write(kDevfn, PCI_BASE_ADDRESS_0, 0xfebf1000, 4);
    cfg_write(kDevfn, PCI_BASE_ADDRESS_0 + 4, 0xc001, 4);
    command(PCI_COMMAND_MEMORY | PCI_COMMAND_IO);
    ASSERT_EQ(pci_get_bar_addr(d, 0), 0xfebf1000u);
    ASSERT_EQ(pci_get_bar_addr(d, 1), 0xc000u);

    // The low two bits of this register hold the power state: 3 is D3hot, 0 is D0. Neither write
    // touches a BAR or the command register, so the mappings that return are rebuilt from the
    // values kept there.
    const int ctrl = TEST_PCI_PM_CAP + PCI_PM_CTRL;
    cfg_write(kDevfn, ctrl, 3, 2);
    EXPECT_EQ(pci_get_bar_addr(d, 0), PCI_BAR_UNMAPPED);
    EXPECT_EQ(pci_get_bar_addr(d, 1), PCI_BAR_UNMAPPED);
    EXPECT_NE(mem_read(0xfebf1000), tagged(0, 0));
    // The BAR registers keep their values while the function sleeps.
    EXPECT_EQ(cfg_read(kDevfn, PCI_BASE_ADDRESS_0, 4), 0xfebf1000u);

    cfg_write(kDevfn, ctrl, 0, 2);
    EXPECT_EQ(pci_get_bar_addr(d, 0), 0xfebf1000u);
    EXPECT_EQ(mem_read(0xfebf1000), tagged(0, 0));
    EXPECT_EQ(io_read(0xc004), tagged(1, 4));
}

TEST_F(PciBarTest, SixtyFourBitBarAndTheWindowSummary)
{
    PCIW64Range r;
    pci_bus_get_w64_range(host->bus, &r);
    EXPECT_GT(r.begin, r.end) << "empty with nothing decoding";

    // Below 4 GiB: mapped, but it adds nothing to the summary.
    cfg_write(kDevfn, PCI_BASE_ADDRESS_0 + 8, 0xe000000c, 4);
    command(PCI_COMMAND_MEMORY);
    EXPECT_EQ(pci_get_bar_addr(d, 2), 0xe0000000u);
    pci_bus_get_w64_range(host->bus, &r);
    EXPECT_GT(r.begin, r.end);

    // Above 4 GiB, programmed half by half as firmware does.
    command(0);
    // Decoding is off between the two writes, otherwise the BAR would stand at 0x00100000 until
    // the high half arrived. Together they give 8 << 32 plus 0x00100000, and 1 MiB from there ends
    // at 0x8001fffff.
    cfg_write(kDevfn, PCI_BASE_ADDRESS_0 + 8, 0x0010000c, 4);
    cfg_write(kDevfn, PCI_BASE_ADDRESS_0 + 12, 0x00000008, 4);
    command(PCI_COMMAND_MEMORY);
    EXPECT_EQ(pci_get_bar_addr(d, 2), 0x800100000ull);
    EXPECT_EQ(mem_read(0x800100040ull), tagged(2, 0x40));
    pci_bus_get_w64_range(host->bus, &r);
    EXPECT_EQ(r.begin, 0x800100000ull);
    EXPECT_EQ(r.end, 0x8001fffffull);
}

TEST_F(PciBarTest, ResetAndUnrealizeUnmapEverything)
{
    cfg_write(kDevfn, PCI_BASE_ADDRESS_0, 0xfebf2000, 4);
    cfg_write(kDevfn, PCI_BASE_ADDRESS_0 + 4, 0xc101, 4);
    command(PCI_COMMAND_MEMORY | PCI_COMMAND_IO);
    ASSERT_EQ(pci_get_bar_addr(d, 0), 0xfebf2000u);

    pci_device_reset(d);
    for (int i = 0; i < PCI_NUM_REGIONS; i++) {
        EXPECT_EQ(pci_get_bar_addr(d, i), PCI_BAR_UNMAPPED) << i;
    }
    EXPECT_EQ(cfg_read(kDevfn, PCI_BASE_ADDRESS_0, 4), 0u);
    EXPECT_EQ(cfg_read(kDevfn, PCI_BASE_ADDRESS_0 + 4, 4), 1u);
    EXPECT_EQ(cfg_read(kDevfn, PCI_BASE_ADDRESS_0 + 8, 4), 0xcu);
    EXPECT_NE(mem_read(0xfebf2000), tagged(0, 0));

    // Mapped again so that the removal below happens with the region live; d is then cleared for
    // TearDown.
    cfg_write(kDevfn, PCI_BASE_ADDRESS_0, 0xfebf2000, 4);
    command(PCI_COMMAND_MEMORY);
    ASSERT_EQ(mem_read(0xfebf2000), tagged(0, 0));
    remove(d);
    d = nullptr;
    EXPECT_NE(mem_read(0xfebf2000), tagged(0, 0));
}

TEST_F(PciBarTest, BusMasterWindowFollowsTheCommandBit)
{
    static const uint64_t kRam = 0x7ff00000;
    add_ram(kRam, 0x1000, "pci-dma-ram");
    const uint32_t pattern = 0x5a5aa5a5;
    address_space_write(&address_space_memory, kRam + 8, MEMTXATTRS_UNSPECIFIED, &pattern, 4);

    // The same address space serves the whole test: setting and clearing the master bit opens and
    // closes what is behind it, without a new lookup.
    AddressSpace *as = pci_get_address_space(d);
    uint32_t v = 0;
    EXPECT_NE(address_space_read(as, kRam + 8, MEMTXATTRS_UNSPECIFIED, &v, 4), MEMTX_OK);
    EXPECT_NE(v, pattern);

    command(PCI_COMMAND_MASTER);
    EXPECT_TRUE(d->is_master);
    EXPECT_EQ(address_space_read(as, kRam + 8, MEMTXATTRS_UNSPECIFIED, &v, 4), MEMTX_OK);
    EXPECT_EQ(v, pattern);
    // DMA reaches the function's own BARs too, as on a real bus.
    cfg_write(kDevfn, PCI_BASE_ADDRESS_0, 0xfebf3000, 4);
    command(PCI_COMMAND_MASTER | PCI_COMMAND_MEMORY);
    EXPECT_EQ(address_space_read(as, 0xfebf3004, MEMTXATTRS_UNSPECIFIED, &v, 4), MEMTX_OK);
    EXPECT_EQ(v, tagged(0, 4));

    command(0);
    EXPECT_FALSE(d->is_master);
    EXPECT_NE(address_space_read(as, kRam + 8, MEMTXATTRS_UNSPECIFIED, &v, 4), MEMTX_OK);
}
