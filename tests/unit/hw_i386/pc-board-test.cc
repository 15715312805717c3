// Pieces of the PC board that need no running machine: the GSI fan-out,
// the PIRQ map, hot-plug dispatch, the CMOS bytes and the e820 table.
#include "util/osdep.h"
#include "hw/i386/e820_memory_layout.h"
#include "hw/i386/pc-cmos.h"
#include "hw/i386/pc.h"
#include "hw/i386/x86.h"
#include "hw/core/irq.h"
#include "hw/core/zdev.h"
#include "hw/rtc/mc146818rtc.h"
#include "target/i386/cpu-arch.h"
#include "target/i386/cpu.h"
#include "util/error.h"
#include "util/module.h"

#include "board-fixture.h"

#include <gtest/gtest.h>
#include <map>
#include <string>

namespace
{

// Levels seen on recorded lines, by (group, line).
std::map<std::pair<int, int>, int> seen;
// The opaque pointer is not an address here: it carries the small group number given to
// zuvo_allocate_irqs, 1 for the 8259, 2 for the first I/O APIC and 3 for the second. A repeated
// call on one line overwrites the earlier level, so the map holds last levels, not a count.
void record(void *opaque, int n, int level)
{
    seen[{(int)(intptr_t)opaque, n}] = level;
}

} // namespace

// Recording lines are wired into the fan-out state, which is then driven in two ways: through
// gsi_handler with chosen numbers, and through one of the lines pc_gsi_create handed out.
TEST(PcBoard, GsiFanOut)
{
    board_test_init_types();
    zuvo_irq *gsi;
    GSIState *s = pc_gsi_create(&gsi, true);
    zuvo_irq *pic = zuvo_allocate_irqs(record, (void *)1, ISA_NUM_IRQS);
    zuvo_irq *ioapic = zuvo_allocate_irqs(record, (void *)2, IOAPIC_NUM_PINS);
    zuvo_irq *ioapic2 = zuvo_allocate_irqs(record, (void *)3, IOAPIC_NUM_PINS);
    for (int i = 0; i < ISA_NUM_IRQS; i++) {
        // Line 4 of the 8259 stays empty and is skipped.
        s->i8259_irq[i] = i == 4 ? nullptr : pic[i];
    }
    for (int i = 0; i < IOAPIC_NUM_PINS; i++) {
        s->ioapic_irq[i] = ioapic[i];
        s->ioapic2_irq[i] = ioapic2[i];
    }
    // GSI 9 reaches the 8259 and the first I/O APIC; GSI 4 loses its 8259 half because that slot
    // is null. GSI 20 lies past the ISA lines, GSI 30 becomes pin 30 - 24 = 6 of the second I/O
    // APIC, and 48 and -1 lie outside both and must deliver nothing.
    static const struct {
        int gsi;
        std::map<std::pair<int, int>, int> expect;
    } cases[] = {
        {9, {{{1, 9}, 1}, {{2, 9}, 1}}},
        {4, {{{2, 4}, 1}}},
        {20, {{{2, 20}, 1}}},
        {30, {{{3, 6}, 1}}},
        {48, {}},
        {-1, {}},
    };
    for (const auto &c : cases) {
        // Without this, lines raised by the previous case would stay in the map. Whole maps are
        // compared, so an extra delivery fails as well as a missing one.
        seen.clear();
        gsi_handler(s, c.gsi, 1);
        EXPECT_EQ(seen, c.expect) << "GSI " << c.gsi;
    }
    // The 24 lines handed out deliver to the fan-out.
    seen.clear();
    zuvo_set_irq(gsi[11], 1);
    EXPECT_EQ(seen, (std::map<std::pair<int, int>, int>{{{1, 11}, 1}, {{2, 11}, 1}}));
    zuvo_free_irqs(gsi, GSI_NUM_PINS);
    zuvo_free_irqs(pic, ISA_NUM_IRQS);
    zuvo_free_irqs(ioapic, IOAPIC_NUM_PINS);
    zuvo_free_irqs(ioapic2, IOAPIC_NUM_PINS);
    g_free(s);
}

// The expected values follow (slot + pin - 1) & 3. Slot 0 pin 0 gives -1 & 3 = 3, the wrap below
// zero, and slot 31 pin 3 gives 33 & 3 = 1.
TEST(PcBoard, PirqOfSlotAndPin)
{
    static const struct {
        int slot, pin, pirq;
    } cases[] = {{0, 0, 3}, {0, 1, 0}, {1, 0, 0}, {1, 3, 3}, {2, 0, 1}, {31, 3, 1}, {31, 0, 2}};
    for (const auto &c : cases) {
        // A zeroed device on the stack will do, since the slot comes from devfn, which keeps it
        // above three function bits: slot 31 is 31 * 8 = 248.
        PCIDevice d = {};
        d.devfn = PCI_DEVFN(c.slot, 0);
        EXPECT_EQ(pc_pci_slot_get_pirq(&d, c.pin), c.pirq) << "slot " << c.slot << " pin " << c.pin;
    }
}

// The class lookup claims the CPU and not the RTC. The RTC is then handed to the machine's handler
// anyway, to reach the refusals for device types it does not know.
TEST(PcBoard, HotplugDispatch)
{
    board_test_init_types();
    BzlHeld bzl;
    PCMachineState *pcms = PC_MACHINE(object_new(TYPE_PC_I440FX_11_2_MACHINE));
    MachineClass *mc = MACHINE_GET_CLASS(pcms);
    Object *cpu = object_new(X86_CPU_TYPE_NAME("xp-p4"));
    Object *rtc = object_new(TYPE_MC146818_RTC);
    EXPECT_EQ(mc->get_hotplug_handler(MACHINE(pcms), DEVICE(cpu)), HOTPLUG_HANDLER(pcms));
    EXPECT_EQ(mc->get_hotplug_handler(MACHINE(pcms), DEVICE(rtc)), nullptr);
    Error *err = nullptr;
    hotplug_handler_unplug_request(HOTPLUG_HANDLER(pcms), DEVICE(rtc), &err);
    // error_text also frees the error and nulls err, which is what lets the next call reuse the
    // variable.
    EXPECT_EQ(error_text(err),
              "acpi: device unplug request for not supported device type: mc146818rtc");
    hotplug_handler_unplug(HOTPLUG_HANDLER(pcms), DEVICE(rtc), &err);
    EXPECT_EQ(error_text(err), "acpi: device unplug for not supported device type: mc146818rtc");
    // Without the power-management function a CPU cannot be unplugged.
    hotplug_handler_unplug_request(HOTPLUG_HANDLER(pcms), DEVICE(cpu), &err);
    EXPECT_EQ(error_text(err), "CPU hot unplug not supported without ACPI");
    // The references from object_new belong to the test. They are dropped here while bzl still
    // holds the lock, as its destructor runs at the end of the scope.
    object_unref(rtc);
    object_unref(cpu);
    object_unref(OBJECT(pcms));
}

// A virtio-based memory device as the board meets it: the system has no
// such devices, so the test brings a type of that family.
TEST(PcBoard, VirtioMemoryDevicesRefused)
{
    board_test_init_types();
    BzlHeld bzl;
    static const TypeInfo infos[] = {
        {.name = "virtio-md-pci", .parent = TYPE_DEVICE, .abstract = true},
        {.name = "test-virtio-md", .parent = "virtio-md-pci", .instance_size = sizeof(DeviceState)},
    };
    // Types are registered for the whole process, so a second run of this test in it must not
    // register the two names again.
    if (!object_class_by_name("test-virtio-md")) {
        type_register_static_array(infos, ARRAY_SIZE(infos));
    }
    PCMachineState *pcms = PC_MACHINE(object_new(TYPE_PC_I440FX_11_2_MACHINE));
    MachineClass *mc = MACHINE_GET_CLASS(pcms);
    Object *md = object_new("test-virtio-md");
    // An ASSERT, because the four calls below mean nothing if the board does not claim the device.
    // Each of the four hot-plug steps must refuse it with the same text.
    ASSERT_EQ(mc->get_hotplug_handler(MACHINE(pcms), DEVICE(md)), HOTPLUG_HANDLER(pcms));
    const std::string want = "virtio based memory devices not supported";
    Error *err = nullptr;
    hotplug_handler_pre_plug(HOTPLUG_HANDLER(pcms), DEVICE(md), &err);
    EXPECT_EQ(error_text(err), want);
    hotplug_handler_plug(HOTPLUG_HANDLER(pcms), DEVICE(md), &err);
    EXPECT_EQ(error_text(err), want);
    hotplug_handler_unplug_request(HOTPLUG_HANDLER(pcms), DEVICE(md), &err);
    EXPECT_EQ(error_text(err), want);
    hotplug_handler_unplug(HOTPLUG_HANDLER(pcms), DEVICE(md), &err);
    EXPECT_EQ(error_text(err), want);
    object_unref(md);
    object_unref(OBJECT(pcms));
}

// Gives each test a fresh machine and RTC. The bzl member is built before SetUp runs and destroyed
// after TearDown, so both objects are made and dropped under the lock.
class PcCmos : public testing::Test
{
  protected:
    void SetUp() override
    {
        board_test_init_types();
        pcms = PC_MACHINE(object_new(TYPE_PC_I440FX_11_2_MACHINE));
        rtc = MC146818_RTC(object_new(TYPE_MC146818_RTC));
        // The filler 0xaa tells a byte that was never written from one that was set to zero.
        for (int i = 0; i < 128; i++) {
            mc146818rtc_set_cmos_data(rtc, i, 0xaa);
        }
    }
    void TearDown() override
    {
        object_unref(OBJECT(rtc));
        object_unref(OBJECT(pcms));
    }
    int cmos(int addr) { return mc146818rtc_get_cmos_data(rtc, addr); }

    BzlHeld bzl;
    PCMachineState *pcms = nullptr;
    MC146818RtcState *rtc = nullptr;
};

TEST_F(PcCmos, BootOrder)
{
    // Byte 0x3d holds the first device in its low nibble and the second in its high one; 0x38
    // holds the third in its high nibble, and bit 0 is set when fd_bootchk is false. With a=1,
    // c=2, d=3, n=4, "cad" gives 0x12 and 0x30.
    static const struct {
        const char *order;
        bool fd_bootchk;
        const char *error;
        int b3d, b38;
    } cases[] = {
        {"cad", true, "", 0x12, 0x30},
        {"cdn", true, "", 0x32, 0x40},
        {"cdn", false, "", 0x32, 0x41},
        {"", true, "", 0x00, 0x00},
        {"b", false, "", 0x01, 0x01},
        {"cadn", true, "Too many boot devices for PC", 0xaa, 0xaa},
        {"cx", true, "Invalid boot device for PC: 'x'", 0xaa, 0xaa},
    };
    for (const auto &c : cases) {
        // Refilled for each case, so the refused orders show that neither byte was touched, even
        // for "cx", whose first letter is valid.
        mc146818rtc_set_cmos_data(rtc, 0x3d, 0xaa);
        mc146818rtc_set_cmos_data(rtc, 0x38, 0xaa);
        pcms->fd_bootchk = c.fd_bootchk;
        Error *err = nullptr;
        set_boot_dev(pcms, rtc, c.order, &err);
        EXPECT_EQ(error_text(err), c.error) << c.order;
        EXPECT_EQ(cmos(0x3d), c.b3d) << c.order;
        EXPECT_EQ(cmos(0x38), c.b38) << c.order;
    }
}

TEST_F(PcCmos, MemorySizes)
{
    // Base memory is in KiB, capped at 640; extended memory is KiB above 1 MiB, capped at 0xffff;
    // high counts 64 KiB blocks above 16 MiB. For 2 GiB that is 2032 MiB * 16 = 32512 = 0x7f00.
    static const struct {
        uint64_t ram;
        int base, ext, high;
    } cases[] = {
        {2 * GiB, 640, 0xffff, 0x7f00},
        {641 * KiB, 640, 0, 0},
        {1 * MiB, 640, 0, 0},
        {16 * MiB, 640, 15 * 1024, 0},
        {16 * MiB + 64 * KiB, 640, 15 * 1024 + 64, 1},
        {0xe0000000, 640, 0xffff, 0xdf00},
        {512 * KiB, 512, 0, 0},
    };
    for (const auto &c : cases) {
        pc_cmos_init_memory(rtc, c.ram);
        EXPECT_EQ(cmos(0x15) | cmos(0x16) << 8, c.base) << c.ram;
        EXPECT_EQ(cmos(0x17) | cmos(0x18) << 8, c.ext) << c.ram;
        EXPECT_EQ(cmos(0x30) | cmos(0x31) << 8, c.ext) << c.ram;
        EXPECT_EQ(cmos(0x34) | cmos(0x35) << 8, c.high) << c.ram;
        EXPECT_EQ(cmos(0x5b) | cmos(0x5c) | cmos(0x5d), 0) << c.ram;
    }
    // The two bytes of 2 GiB as the BIOS reads them.
    pc_cmos_init_memory(rtc, 2 * GiB);
    // 640 is 0x280, stored low byte first.
    EXPECT_EQ(cmos(0x15), 0x80);
    EXPECT_EQ(cmos(0x16), 0x02);
    EXPECT_EQ(cmos(0x34), 0x00);
    EXPECT_EQ(cmos(0x35), 0x7f);
}

TEST_F(PcCmos, DisksAndFloppies)
{
    PCCmosDisk master16 = {
        .present = true, .cylinders = 1024, .heads = 16, .sectors = 63, .translation = 2};
    PCCmosDisk master4 = {
        .present = true, .cylinders = 300, .heads = 4, .sectors = 17, .translation = 1};
    PCCmosDisk slave = {
        .present = true, .cylinders = 2, .heads = 2, .sectors = 2, .translation = 3};
    struct Case {
        const char *what;
        PCCmosDisk disks[4];
        int b12, b19, b1a, b20, b39;
    };
    // Byte 0x12 has 0xf in the high nibble for the primary master and in the low one for its
    // slave. Byte 0x39 takes two bits per disk, holding translation - 1: the secondary slave, disk
    // 3, gives 2 << 6 = 0x80. Byte 0x20 is 0xc0, plus 0x08 for the disk with 16 heads.
    const Case cases[] = {
        {"master with 16 heads", {master16, {}, {}, {}}, 0xf0, 47, 0xaa, 0xc8, 0x01},
        {"master with 4 heads", {master4, {}, {}, {}}, 0xf0, 47, 0xaa, 0xc0, 0x00},
        {"slave only", {{}, slave, {}, {}}, 0x0f, 0xaa, 47, 0xaa, 0x08},
        {"secondary slave", {{}, {}, {}, slave}, 0x00, 0xaa, 0xaa, 0xaa, 0x80},
        {"none", {{}, {}, {}, {}}, 0x00, 0xaa, 0xaa, 0xaa, 0x00},
    };
    for (const Case &c : cases) {
        // Cleared per case, since the master cases write 0x19 and 0x20, which the later cases
        // expect untouched.
        for (int i = 0x10; i < 0x40; i++) {
            mc146818rtc_set_cmos_data(rtc, i, 0xaa);
        }
        pc_cmos_init_disks(rtc, c.disks);
        EXPECT_EQ(cmos(0x12), c.b12) << c.what;
        EXPECT_EQ(cmos(0x19), c.b19) << c.what;
        EXPECT_EQ(cmos(0x1a), c.b1a) << c.what;
        EXPECT_EQ(cmos(0x20), c.b20) << c.what;
        EXPECT_EQ(cmos(0x39), c.b39) << c.what;
    }
    // The master's parameter block.
    const PCCmosDisk only_master[4] = {master16, {}, {}, {}};
    pc_cmos_init_disks(rtc, only_master);
    // Cylinders low byte first (1024 = 0x0400), heads, two 0xff bytes, the control byte that lands
    // at 0x20, the cylinders again, then sectors.
    const int block[9] = {0x00, 0x04, 16, 0xff, 0xff, 0xc8, 0x00, 0x04, 63};
    for (int i = 0; i < 9; i++) {
        EXPECT_EQ(cmos(0x1b + i), block[i]) << "byte " << i;
    }

    // Drive 0's type is the high nibble of byte 0x10, drive 1's the low one. The returned bits are
    // 0x01 for one drive, 0x41 for two and 0 for none.
    static const struct {
        int fd0, fd1;
        bool p0, p1;
        int b10, bits;
    } floppies[] = {{4, 0, true, false, 0x40, 0x01},
                    {4, 5, true, true, 0x45, 0x41},
                    {0, 0, false, false, 0x00, 0x00},
                    {0, 2, false, true, 0x02, 0x01}};
    for (const auto &f : floppies) {
        EXPECT_EQ(pc_cmos_init_floppy(rtc, f.fd0, f.p0, f.fd1, f.p1), f.bits);
        EXPECT_EQ(cmos(0x10), f.b10);
    }
}

TEST_F(PcCmos, CpuCount)
{
    // The byte is the count less one up to 255; a count of 256 gives 0, the same as a single CPU.
    static const struct {
        uint16_t count;
        int byte;
    } cases[] = {{1, 0}, {2, 1}, {255, 254}, {256, 0}};
    for (const auto &c : cases) {
        x86_rtc_set_cpus_count(ISA_DEVICE(rtc), c.count);
        EXPECT_EQ(cmos(0x5f), c.byte) << c.count;
    }
}

namespace
{
// Fills and reads the table as the board does; 3 when a value is wrong.
void e820_round_trip_then_add()
{
    e820_add_entry(0, 0x80000000, E820_RAM);
    e820_add_entry(0xfffc0000, 0x40000, E820_RESERVED);
    // Started at 1, so the address 0 read back must have been written by the call.
    uint64_t addr = 1, len = 1;
    // The index counts entries of all types: entry 1 exists but is reserved, so asking for it as
    // RAM fails, and index 2 is past the end.
    bool ok = e820_get_entry(0, E820_RAM, &addr, &len) && addr == 0 && len == 0x80000000 &&
              !e820_get_entry(1, E820_RAM, &addr, &len) &&
              !e820_get_entry(2, E820_RESERVED, &addr, &len);
    struct e820_entry *table = nullptr;
    ok = ok && e820_get_table(&table) == 2;
    // The published bytes: address, length, type, little-endian.
    const uint8_t want[20] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x80, 0, 0, 0, 0, 1, 0, 0, 0};
    ok = ok && memcmp(table, want, 20) == 0;
    if (!ok) {
        // A plain exit cannot match the SIGABRT the test waits for, so a wrong value fails the
        // test.
        exit(3);
    }
    e820_add_entry(0, 1, E820_RAM);
}
} // namespace

TEST(PcBoardDeathTest, E820TableIsClosedByItsFirstReader)
{
    // Runs in a child because the table belongs to the whole process and the last add aborts it.
    // The abort message must contain e820_done.
    EXPECT_EXIT(e820_round_trip_then_add(), testing::KilledBySignal(SIGABRT), "e820_done");
}
