// The i440FX north bridge as firmware drives it: configuration cycles
// through 0xCF8/0xCFC, then plain and system-management accesses to the
// BIOS area and the SMRAM window, all through the memory API over private
// system, I/O and PCI spaces given to the bridge through its links.
#include "util/osdep.h"
#include "hw/pci-host/i440fx.h"
#include "hw/core/sysbus.h"
#include "migration/vmstate.h"
#include "system/access-fixture.h"

#include <string>

namespace
{
// Everything the PCI side decodes in the low megabyte reads as this byte;
// writes that reach it are recorded.
constexpr uint8_t kPciByte = 0xa5;

// Filled by the write callback of pci_side_ops. The address is an offset into the region, which
// the fixture maps at SMRAM_C_BASE, not a system address.
struct PciSide {
    int writes = 0;
    hwaddr last_addr = 0;
};

const MemoryRegionOps pci_side_ops = {
    .read = [](void *, hwaddr, unsigned size) -> uint64_t {
        // Cuts the pattern down to the access width: one byte shifts by 56 and gives 0xa5, eight
        // bytes shift by 0 and give all of it.
        return 0xa5a5a5a5a5a5a5a5ULL >> (64 - 8 * size);
    },
    .write =
        [](void *opaque, hwaddr addr, uint64_t, unsigned) {
            auto *p = static_cast<PciSide *>(opaque);
            p->writes++;
            p->last_addr = addr;
        },
    .endianness = DEVICE_LITTLE_ENDIAN,
};

// The RAM byte seeded at ADDR: distinct per 16 KiB block.
uint8_t ram_byte(hwaddr addr)
{
    // Address 0xc0000 gives 0x10 + 0x30 = 0x40 and 0xfc000 gives 0x4f. Nothing below 1 MiB comes
    // near kPciByte, so one read tells RAM from PCI.
    return (uint8_t)(0x10 + (addr >> 14));
}

struct Block {
    hwaddr start;
    uint64_t size;
};

// Block 0 is the BIOS area and is larger than the others. Blocks 1 and up are the expansion areas
// in address order, so block 1 starts at PAM_EXPAN_BASE and block 2 one PAM_EXPAN_SIZE above it.
Block pam_block(int k)
{
    return k == 0 ? Block{PAM_BIOS_BASE, PAM_BIOS_SIZE}
                  : Block{PAM_EXPAN_BASE + (hwaddr)(k - 1) * PAM_EXPAN_SIZE, PAM_EXPAN_SIZE};
}

// Register and bit position of block K's attribute.
int pam_reg(int k)
{
    // Block 0 has the first register to itself and later blocks share one in pairs: 1 and 2 use
    // the second register, 3 and 4 the third, 11 and 12 the seventh.
    return I440FX_PAM + (k + 1) / 2;
}
int pam_shift(int k)
{
    // Odd blocks use the low half of their register and even ones the high half, block 0 included.
    // Block 5 is thus the low half of the fourth register, and block 0 the high half of the first.
    return k & 1 ? 0 : 4;
}
} // namespace

// Builds new spaces for each test and watches the bridge from three sides: sys_as is what the
// guest sees, io_as carries the configuration cycles, and ram_as reaches the RAM directly,
// whatever the bridge maps over it. SetUp makes the spaces but no bridge. A test calls create or
// create_ok before it uses cfg_read, cfg_write or smm_space.
class I440fxTest : public MemoryAccessTest
{
  protected:
    void SetUp() override
    {
        MemoryAccessTest::SetUp();
        sys = container("test-system", UINT64_MAX);
        iospace = container("test-io", 0x10000);
        pci = container("test-pci", UINT64_MAX);
        ram_mr = ram("test-ram", 1 * MiB);
        memory_region_add_subregion(sys, 0, ram_mr);
        // Covers the addresses from SMRAM_C_BASE to 1 MiB on the PCI side, so an access the bridge
        // sends to PCI there gets kPciByte or is counted.
        memory_region_add_subregion(pci, SMRAM_C_BASE,
                                    io(&pci_side_ops, &pci_side, "test-pci-low", 0x60000));
        sys_as = new AddressSpace{};
        address_space_init(sys_as, sys, "test-system");
        io_as = new AddressSpace{};
        address_space_init(io_as, iospace, "test-io");
        ram_as = new AddressSpace{};
        address_space_init(ram_as, ram_mr, "test-ram");
        // Seeds the first and last byte of each PAM_EXPAN_SIZE step, the bytes the tests probe at
        // block edges. It goes through ram_as, which therefore has to be set up first.
        for (hwaddr a = SMRAM_C_BASE; a < 1 * MiB; a += PAM_EXPAN_SIZE) {
            set_ram(a, ram_byte(a));
            set_ram(a + PAM_EXPAN_SIZE - 1, ram_byte(a));
        }
        // The machine object outlives a test, and a bridge refuses to realize while the machine
        // has an "smram" property. The one left by an earlier bridge has to go.
        Object *machine = zdev_get_machine();
        if (object_property_find(machine, "smram")) {
            object_property_del(machine, "smram");
        }
    }

    // Creates and realizes a bridge over the fixture's spaces.
    I440FXState *create(uint64_t below_4g, Error **errp, const char *pci_type = "i440FX",
                        bool links = true)
    {
        DeviceState *dev = zdev_new(TYPE_I440FX_PCI_HOST_BRIDGE);
        Object *o = OBJECT(dev);
        if (links) {
            object_property_set_link(o, "system-mem", OBJECT(sys), &error_abort);
            object_property_set_link(o, "io-mem", OBJECT(iospace), &error_abort);
            object_property_set_link(o, "pci-mem", OBJECT(pci), &error_abort);
            object_property_set_link(o, "ram-mem", OBJECT(ram_mr), &error_abort);
        }
        object_property_set_uint(o, PCI_HOST_BELOW_4G_MEM_SIZE, below_4g, &error_abort);
        // A null type leaves the property unset, which is how a test gets the error for a missing
        // type.
        if (pci_type) {
            object_property_set_str(o, I440FX_HOST_PROP_PCI_TYPE, pci_type, &error_abort);
        }
        // The reference from zdev_new is given up here whether or not realize succeeds. On failure
        // host and fn keep their earlier values.
        if (!sysbus_realize_and_unref(SYS_BUS_DEVICE(dev), errp)) {
            return nullptr;
        }
        host = I440FX_PCI_HOST_BRIDGE(dev);
        // Slot 0, function 0 of the root bus is the bridge's own PCI function, whose config bytes
        // some tests change directly.
        fn = PCI_DEVICE(pci_find_device(host->parent_obj.bus, 0, 0));
        return host;
    }
    I440FXState *create_ok(uint64_t below_4g = 128 * MiB) { return create(below_4g, &error_abort); }
    // Expects realize to fail and returns its message, or an empty string if no error was set. The
    // text is copied out before the error is freed.
    std::string create_error(uint64_t below_4g, const char *pci_type, bool links = true)
    {
        Error *err = nullptr;
        EXPECT_EQ(create(below_4g, &err, pci_type, links), nullptr);
        std::string msg = err ? error_get_pretty(err) : "";
        error_free(err);
        return msg;
    }

    void out(uint16_t port, uint32_t v, unsigned len)
    {
        ASSERT_EQ(address_space_write(io_as, port, MEMTXATTRS_UNSPECIFIED, &v, len), MEMTX_OK);
    }
    uint32_t in(uint16_t port, unsigned len)
    {
        // Starts at zero, so the bytes above a one- or two-byte read are zero in the result.
        uint32_t v = 0;
        EXPECT_EQ(address_space_read(io_as, port, MEMTXATTRS_UNSPECIFIED, &v, len), MEMTX_OK);
        return v;
    }
    void cfg_write(int reg, uint32_t v, unsigned len)
    {
        // The top bit enables the cycle, the address port takes the dword and the low two bits of
        // the register pick the byte in the data port. Register 0x59 becomes address 0x80000058
        // and port 0xcfd. An access must not run past its dword.
        out(0xcf8, 0x80000000u | (reg & 0xfc), 4);
        out(0xcfc + (reg & 3), v, len);
    }
    uint32_t cfg_read(int reg, unsigned len)
    {
        out(0xcf8, 0x80000000u | (reg & 0xfc), 4);
        return in(0xcfc + (reg & 3), len);
    }

    static uint8_t read_as(AddressSpace *as, hwaddr addr)
    {
        uint8_t v = 0;
        address_space_read(as, addr, MEMTXATTRS_UNSPECIFIED, &v, 1);
        return v;
    }
    static void write_as(AddressSpace *as, hwaddr addr, uint8_t v)
    {
        address_space_write(as, addr, MEMTXATTRS_UNSPECIFIED, &v, 1);
    }
    // Asks the memory map itself whether a store would be refused. The lookup takes a reference on
    // the region it finds, which is dropped once the flag has been copied.
    bool section_readonly(hwaddr addr)
    {
        MemoryRegionSection sec = memory_region_find(sys, addr, 1);
        EXPECT_NE(sec.mr, nullptr);
        bool ro = sec.readonly;
        if (sec.mr) {
            memory_region_unref(sec.mr);
        }
        return ro;
    }
    uint8_t guest_read(hwaddr addr) { return read_as(sys_as, addr); }
    void guest_write(hwaddr addr, uint8_t v) { write_as(sys_as, addr, v); }
    uint8_t ram_at(hwaddr addr) { return read_as(ram_as, addr); }
    void set_ram(hwaddr addr, uint8_t v) { write_as(ram_as, addr, v); }

    // The CPU's view in system-management mode: SMRAM above system memory.
    AddressSpace *smm_space()
    {
        // The bridge publishes this region on the machine when it realizes, so a bridge has to
        // exist by now.
        Object *smram = object_property_get_link(zdev_get_machine(), "smram", &error_abort);
        MemoryRegion *root = container("test-cpu-smm", 4ULL << 30);
        // System memory lies at priority 0 and SMRAM at priority 1. Where the SMRAM region maps
        // something it wins, and elsewhere the access falls through to what plain accesses see.
        memory_region_add_subregion_overlap(root, 0, alias("test-smm-mem", sys, 0, 4ULL << 30), 0);
        memory_region_add_subregion_overlap(
            root, 0, alias("test-smm-smram", MEMORY_REGION(smram), 0, 4ULL << 30), 1);
        AddressSpace *as = new AddressSpace{};
        address_space_init(as, root, "test-cpu-smm");
        return as;
    }

    MemoryRegion *sys = nullptr, *iospace = nullptr, *pci = nullptr, *ram_mr = nullptr;
    AddressSpace *sys_as = nullptr, *io_as = nullptr, *ram_as = nullptr;
    PciSide pci_side;
    I440FXState *host = nullptr;
    PCIDevice *fn = nullptr;
};

TEST_F(I440fxTest, IdentityAndValuesAfterRealize)
{
    create_ok();
    static const struct {
        int reg;
        unsigned len;
        uint32_t want;
    } cases[] = {
        {PCI_VENDOR_ID, 2, 0x8086},
        {PCI_DEVICE_ID, 2, 0x1237},
        {PCI_REVISION_ID, 1, 0x02},
        {PCI_CLASS_DEVICE, 2, 0x0600},
        {I440FX_SMRAM, 1, 0x02},
        {0x58, 4, 0},
        {0x5c, 4, 0},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(cfg_read(c.reg, c.len), c.want) << std::hex << c.reg;
    }
    // Until the firmware programs PAM the whole area is the PCI side.
    for (int k = 0; k < PAM_BLOCKS; k++) {
        Block b = pam_block(k);
        EXPECT_EQ(guest_read(b.start), kPciByte) << k;
        EXPECT_EQ(guest_read(b.start + b.size - 1), kPciByte) << k;
    }
    EXPECT_EQ(guest_read(SMRAM_C_BASE), kPciByte);
    EXPECT_STREQ(pci_root_bus_path(fn), "0000:00");
    // Writes to the address port may be queued, so an access to the data port has to flush them
    // first. Otherwise it could act on the previous register address.
    EXPECT_TRUE(host->parent_obj.data_mem.flush_coalesced_mmio);
    EXPECT_FALSE(ZTAILQ_EMPTY(&host->parent_obj.conf_mem.coalesced));
}

TEST_F(I440fxTest, EachAttributeOnEachBlock)
{
    create_ok();
    static const struct {
        unsigned attr;
        bool reads_ram, writes_ram, writes_pci;
    } attrs[] = {
        {0, false, false, true}, // PCI for both
        {1, true, false, false}, // RAM read-only, writes lost
        {2, true, true, false},  // behaves as 3
        {3, true, true, false},
    };
    for (int k = 0; k < PAM_BLOCKS; k++) {
        Block b = pam_block(k);
        for (const auto &a : attrs) {
            SCOPED_TRACE(testing::Message() << "block " << k << " attribute " << a.attr);
            // Starts from all blocks on PCI, so the block under test is the only one with an
            // attribute and a wrong register or half shows up as a change in another block.
            for (int r = I440FX_PAM; r < I440FX_PAM + I440FX_PAM_SIZE; r++) {
                cfg_write(r, 0, 1);
            }
            cfg_write(pam_reg(k), a.attr << pam_shift(k), 1);
            // The other half of the register and the other blocks stay PCI.
            for (int j = 0; j < PAM_BLOCKS; j++) {
                if (j != k) {
                    ASSERT_EQ(guest_read(pam_block(j).start), kPciByte) << "block " << j;
                }
            }
            for (hwaddr addr : {b.start, b.start + b.size - 1}) {
                // Masks down to the step SetUp seeded by, since block 0 spans several. Its last
                // byte 0xfffff belongs to 0xfc000 and holds 0x4f, not the 0x4c of the block's
                // start.
                uint8_t seeded = ram_byte(addr & ~(hwaddr)(PAM_EXPAN_SIZE - 1));
                set_ram(addr, seeded);
                EXPECT_EQ(guest_read(addr), a.reads_ram ? seeded : kPciByte);
                // The CPU's TLB drops stores to a read-only section; plain
                // address-space writes ignore the flag, so they are only
                // used where the section is writable.
                EXPECT_EQ(section_readonly(addr), a.attr == 1);
                if (a.attr == 1) {
                    continue;
                }
                // The counter runs on across blocks and attributes, so only the difference over
                // this one write counts.
                int before = pci_side.writes;
                guest_write(addr, 0x5c);
                EXPECT_EQ(ram_at(addr), a.writes_ram ? 0x5c : seeded);
                EXPECT_EQ(pci_side.writes - before, a.writes_pci ? 1 : 0);
                if (a.writes_pci) {
                    // The handler sees offsets from the start of its region: a write to 0xc0000
                    // arrives as 0x20000.
                    EXPECT_EQ(pci_side.last_addr, addr - SMRAM_C_BASE);
                }
                set_ram(addr, seeded);
            }
        }
    }
}

TEST_F(I440fxTest, OnlyWritesTouchingTheRegistersRemap)
{
    create_ok();
    // A value in the PAM registers that no write has yet applied: stands
    // for a mapping that must be left alone by unrelated writes.
    fn->config[pam_reg(1)] = 0x33;
    cfg_write(0x54, 0x11223344, 4); // 0x54-0x57, ends below PAM0
    EXPECT_EQ(guest_read(pam_block(1).start), kPciByte);
    // A dword at 0x58 covers PAM0-PAM2 and applies them.
    cfg_write(0x58, 0x33333000, 4);
    // The dword put 0x30 in PAM0 and 0x33 in PAM1 and PAM2, lowest byte first, with the 0x00 going
    // to 0x58. Blocks 0 to 4 become RAM while 5 and 12, whose registers lie above it, stay on PCI.
    static const struct {
        int block;
        bool ram;
    } cases[] = {{0, true}, {1, true}, {2, true}, {3, true}, {4, true}, {5, false}, {12, false}};
    for (const auto &c : cases) {
        hwaddr a = pam_block(c.block).start;
        EXPECT_EQ(guest_read(a), c.ram ? ram_byte(a) : kPciByte) << c.block;
    }
}

TEST_F(I440fxTest, SmramOpenAndEnable)
{
    create_ok();
    AddressSpace *smm = smm_space();
    // With 0x42 the SMM view reads RAM although its own window is disabled, because it falls
    // through to system memory, where RAM now shows. 0xb5 has both 0x40 and 0x08 clear, so its
    // other bits change no mapping.
    static const struct {
        uint8_t value;
        bool plain_ram, smm_ram;
    } cases[] = {
        {0x02, false, false},                       // closed, disabled: the VGA window for everyone
        {0x42, true, true},                         // D_OPEN: RAM shows through for plain accesses
        {0x0a, false, true},                        // G_SMRAME: only SMM sees RAM
        {0x4a, true, true},   {0xb5, false, false}, // other bits are stored without effect
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << unsigned(c.value));
        cfg_write(I440FX_SMRAM, c.value, 1);
        EXPECT_EQ(cfg_read(I440FX_SMRAM, 1), c.value);
        for (hwaddr a : {(hwaddr)SMRAM_C_BASE, (hwaddr)SMRAM_C_BASE + SMRAM_C_SIZE - 1}) {
            EXPECT_EQ(guest_read(a), c.plain_ram ? ram_byte(a) : kPciByte);
            EXPECT_EQ(read_as(smm, a), c.smm_ram ? ram_byte(a) : kPciByte);
        }
    }
    // The SMM view writes RAM when enabled, without touching the PCI side.
    cfg_write(I440FX_SMRAM, 0x0a, 1);
    int before = pci_side.writes;
    // Offset 0x10 is not a seeded byte, so 0x77 can only come from this write.
    write_as(smm, SMRAM_C_BASE + 0x10, 0x77);
    EXPECT_EQ(ram_at(SMRAM_C_BASE + 0x10), 0x77);
    EXPECT_EQ(pci_side.writes, before);
}

TEST_F(I440fxTest, RamSizeRegisterAndHole)
{
    // The register counts units of 8 MiB, rounded down and capped at 255: 128 MiB gives 16, 12 MiB
    // gives 1, and 3584 MiB would be 448. The hole starts where low memory ends. The last row is
    // the largest size accepted, one byte below the hole's end.
    static const struct {
        uint64_t below_4g;
        uint8_t reg57;
        uint32_t start, end;
    } cases[] = {
        {3584 * MiB, 255, 0xe0000000, 0xfec00000}, {2040 * MiB, 255, 0x7f800000, 0xfec00000},
        {128 * MiB, 16, 0x08000000, 0xfec00000},   {12 * MiB, 1, 0x00c00000, 0xfec00000},
        {0xfebfffff, 255, 0xfebfffff, 0xfec00000},
    };
    for (const auto &c : cases) {
        // A machine takes one bridge, so each row after the first gets new spaces and has the
        // "smram" property removed.
        if (&c != cases) {
            TearDown();
            SetUp();
        }
        SCOPED_TRACE(c.below_4g);
        create_ok(c.below_4g);
        EXPECT_EQ(cfg_read(I440FX_RAM_SIZE, 1), c.reg57);
        Object *o = OBJECT(host);
        EXPECT_EQ(object_property_get_uint(o, PCI_HOST_PROP_PCI_HOLE_START, &error_abort), c.start);
        EXPECT_EQ(object_property_get_uint(o, PCI_HOST_PROP_PCI_HOLE_END, &error_abort), c.end);
    }
}

TEST_F(I440fxTest, RealizeErrors)
{
    // The limit itself is refused, while one byte less is accepted in RamSizeRegisterAndHole.
    EXPECT_EQ(create_error(0xfec00000, "i440FX"),
              "'below-4g-mem-size' 0xfec00000 reaches into the PCI hole at 0xfec00000");
    EXPECT_EQ(create_error(128 * MiB, nullptr), "property 'pci-type' is not set");
    EXPECT_EQ(create_error(128 * MiB, "pci-device"), "'pci-device' is not a type of 'i440FX'");
    EXPECT_EQ(create_error(128 * MiB, "i440FX", false),
              "'i440FX-pcihost' needs its memory links 'system-mem', 'io-mem', 'pci-mem' and "
              "'ram-mem'");
    // A refused bridge left no SMRAM window and no ports behind.
    EXPECT_EQ(object_property_find(zdev_get_machine(), "smram"), nullptr);
    EXPECT_FALSE(memory_region_present(iospace, 0xcf8));
    // Without a bridge nothing lies over the RAM in system memory, so the BIOS area reads its
    // seeded byte and not the PCI one.
    EXPECT_EQ(guest_read(PAM_BIOS_BASE), ram_byte(PAM_BIOS_BASE));
    // The failures before this leave the machine usable. Only after a bridge has realized does the
    // next one meet its SMRAM window.
    create_ok();
    EXPECT_EQ(create_error(128 * MiB, "i440FX"), "the machine already has an SMRAM window");
}

TEST_F(I440fxTest, LinksAreFixedAtRealize)
{
    create_ok();
    Error *err = nullptr;
    EXPECT_FALSE(object_property_set_link(OBJECT(host), "ram-mem", OBJECT(sys), &err));
    ASSERT_NE(err, nullptr);
    error_free(err);
    EXPECT_EQ(host->ram_memory, ram_mr);
}

TEST_F(I440fxTest, SettingsSurviveResetAndReload)
{
    create_ok();
    cfg_write(pam_reg(0), 0x10, 1); // block 0 read-only RAM
    cfg_write(pam_reg(5), 0x03, 1); // block 5 RAM
    cfg_write(I440FX_SMRAM, 0x4a, 1);
    // A standard setting that reset does clear. Reading it back as 0 shows that the reset took
    // place, so the surviving PAM and SMRAM values mean something.
    cfg_write(PCI_COMMAND, PCI_COMMAND_MEMORY, 2);
    pci_device_reset(fn);
    device_cold_reset(DEVICE(host));
    EXPECT_EQ(cfg_read(PCI_COMMAND, 2), 0u);
    EXPECT_EQ(cfg_read(pam_reg(0), 1), 0x10u);
    EXPECT_EQ(cfg_read(I440FX_SMRAM, 1), 0x4au);
    EXPECT_EQ(cfg_read(I440FX_RAM_SIZE, 1), 16u);
    EXPECT_EQ(guest_read(PAM_BIOS_BASE), ram_byte(PAM_BIOS_BASE));
    EXPECT_EQ(guest_read(pam_block(5).start), ram_byte(pam_block(5).start));
    EXPECT_EQ(guest_read(SMRAM_C_BASE), ram_byte(SMRAM_C_BASE));

    // A loaded state applies the loaded registers to the mappings.
    const VMStateDescription *vmsd = zdev_get_vmsd(DEVICE(fn));
    ASSERT_NE(vmsd, nullptr);
    EXPECT_STREQ(vmsd->name, "I440FX");
    EXPECT_EQ(vmsd->version_id, 3);
    EXPECT_EQ(vmsd->minimum_version_id, 3);
    // Puts the bytes in place as a load would, without a configuration cycle. The mappings still
    // follow the old values until post_load applies the new ones.
    fn->config[pam_reg(0)] = 0;
    fn->config[I440FX_SMRAM] = 0x02;
    ASSERT_EQ(vmsd->post_load(fn, 3), 0);
    EXPECT_EQ(guest_read(PAM_BIOS_BASE), kPciByte);
    EXPECT_EQ(guest_read(SMRAM_C_BASE), kPciByte);
}
