// The OHCI controller on the test PCI host: its register file and root hub
// through BAR 0, and endpoint/transfer descriptor lists the test writes
// into guest RAM, run on the test accelerator's virtual clock against the
// test USB devices.
#include "usb-pci-fixture.h"

#include "hw/usb/hcd-ohci.h"
#include "hw/core/zdev-properties.h"
#include "util/error.h"
#include "migration/stream-util.h"
#include "migration/vmstate.h"

#include <gtest/gtest.h>

namespace
{

constexpr int kDevfn = PCI_DEVFN(7, 0);
constexpr hwaddr kMmio = 0xe2000000;
constexpr hwaddr kRam = kUsbTestRam;
// Descriptor and register pointers in this interface are 32 bits wide, so the guest addresses are
// narrowed once here. The areas lie far enough apart that the longest lists and buffers used below
// do not overlap.
constexpr uint32_t kHcca = (uint32_t)kRam;           // 256 bytes
constexpr uint32_t kEds = (uint32_t)kRam + 0x1000;   // EDs
constexpr uint32_t kTds = (uint32_t)kRam + 0x2000;   // TDs
constexpr uint32_t kData = (uint32_t)kRam + 0x10000; // buffers
constexpr uint32_t kUnmapped = 0xf0000000;
// The 32 interrupt table entries take 32 * 4 = 0x80 bytes, so the table can be read while the
// frame number at +0x80 and the done head at +0x84 fall outside RAM.
constexpr uint32_t kSplitHcca = 0xd0000000; // 0x80 bytes of RAM, then nothing

constexpr uint32_t kOperational = OHCI_USB_OPERATIONAL;
constexpr uint32_t kCcNotAccessed = 0xfu << 28;

// Packs the first ED word. Direction 1 is OUT, 2 is IN, and 0 leaves the choice to each TD's DP,
// which control endpoints need. For example ed_flags(1, 1, 2, 64) gives 0x00401081.
uint32_t ed_flags(int fa, int en, int dir, int mps, bool iso = false)
{
    return (uint32_t)fa | (uint32_t)en << 7 | (uint32_t)dir << 11 | (uint32_t)mps << 16 |
           (iso ? OHCI_ED_F : 0);
}

// DP, DI, T and R of a general TD, CC "not accessed".
uint32_t td_flags(int dp, int di, int t = 0, bool r = false)
{
    // DP 0 is SETUP, 1 OUT and 2 IN. DI is the number of frames the write-back may wait, with 7
    // meaning no deadline. For example td_flags(2, 7) gives 0xf0f00000.
    return (uint32_t)dp << 19 | (uint32_t)di << 21 | (uint32_t)t << 24 | (r ? OHCI_TD_R : 0) |
           kCcNotAccessed;
}

// The condition code is the top four bits, and the unsigned shift needs no mask. 0xf still there
// after a walk means the controller has not retired the TD.
uint32_t cc_of(uint32_t flags)
{
    return flags >> 28;
}

// Each test calls make() first, since plug() and the register helpers need the realized controller
// and its mapped BAR 0. Tests then look at the device both through MMIO and through the state
// behind ohci, because some values, such as done_count, have no register.
class OhciTest : public UsbPciTest
{
  protected:
    void make(uint32_t ports = 3)
    {
        DeviceState *ds = zdev_new(TYPE_PCI_OHCI);
        // Address and port count are properties, so they have to be set before the device is
        // realized.
        EXPECT_TRUE(object_property_set_int(OBJECT(ds), "addr", kDevfn, &error_abort));
        EXPECT_TRUE(object_property_set_uint(OBJECT(ds), "num-ports", ports, &error_abort));
        ASSERT_TRUE(zdev_realize_and_unref(ds, BUS(host->bus), &error_abort));
        dev = PCI_DEVICE(ds);
        ohci = &PCI_OHCI(ds)->state;
        cfg_write(kDevfn, 0x10, (uint32_t)kMmio, 4);
        cfg_write(kDevfn, 0x04, 0x6, 2); // memory and bus master
        // Puts the registers at their cold reset values. Callers use BAR 0 straight afterwards,
        // and some repeat this reset without writing the BAR again, so it has to leave the PCI
        // mapping in place.
        device_cold_reset(DEVICE(dev));
    }
    // A test device on root port PORT (0-based), reset and enabled, at ADDR.
    TestUSBDev *plug(int port, int addr, int mode = TEST_USB_SYNC)
    {
        DeviceState *d = zdev_new(TYPE_TEST_USB_FULL);
        // Port names count from 1 while the register index counts from 0: plug(0, ...) attaches to
        // port "1" and then uses the register at OHCI_RH_PORT0.
        std::string p = std::to_string(port + 1);
        zdev_prop_set_string(d, "port", p.c_str());
        EXPECT_TRUE(zdev_realize_and_unref(d, &ohci->bus.zbus, &error_abort));
        reg_write(OHCI_RH_PORT0 + 4 * port, OHCI_PORT_PRS);
        // Clears the change bits that the attach and the reset left, so a test starts with just
        // CCS, PES and PPS showing.
        reg_write(OHCI_RH_PORT0 + 4 * port, OHCI_PORT_WTC);
        TestUSBDev *t = TEST_USB_DEV(d);
        // The address is put straight into the device instead of going through a SET_ADDRESS
        // request. This must come after the port reset, which sets the address back to 0.
        t->parent_obj.addr = (uint8_t)addr;
        t->mode = mode;
        return t;
    }

    static uint32_t reg(hwaddr off, unsigned size = 4) { return mmio_read(kMmio + off, size); }
    static void reg_write(hwaddr off, uint32_t v, unsigned size = 4)
    {
        mmio_write(kMmio + off, v, size);
    }
    static void w16(hwaddr a, uint16_t v) { write(a, &v, 2); }
    static uint16_t r16(hwaddr a)
    {
        uint16_t v = 0;
        EXPECT_EQ(address_space_read(&address_space_memory, a, MEMTXATTRS_UNSPECIFIED, &v, 2),
                  MEMTX_OK);
        return v;
    }
    // Writes the four words of an ED. The queue runs from head up to, but not including, tail, so
    // head equal to tail means empty. The low bits of the head word hold the halt bit H and the
    // toggle carry C, so a plain aligned head also clears both.
    static void ed(uint32_t a, uint32_t flags, uint32_t tail, uint32_t head, uint32_t next)
    {
        w32(a, flags);
        w32(a + 4, tail);
        w32(a + 8, head);
        w32(a + 12, next);
    }
    // Writes a general TD. be is the address of the last byte, not one past it: an 8-byte buffer
    // at kData ends at kData + 7. A cbp of 0 stands for a zero-length packet.
    static void td(uint32_t a, uint32_t flags, uint32_t cbp, uint32_t next, uint32_t be)
    {
        w32(a, flags);
        w32(a + 4, cbp);
        w32(a + 8, next);
        w32(a + 12, be);
    }
    // Runs the control list from ED (and nothing else) once per frame.
    void start(uint32_t control_ed = 0, uint32_t bulk_ed = 0, uint32_t ctl_extra = 0)
    {
        reg_write(OHCI_HCCA, kHcca);
        reg_write(OHCI_CTRL_HEAD, control_ed);
        reg_write(OHCI_BULK_HEAD, bulk_ed);
        // A list is marked filled just when it has a head. Tests that queue more work later have
        // to set the filled bit again themselves.
        reg_write(OHCI_CMDSTATUS,
                  (control_ed ? OHCI_STATUS_CLF : 0) | (bulk_ed ? OHCI_STATUS_BLF : 0));
        // Written last, because entering the operational state starts the frame timer and the list
        // pointers must be in place by then. ctl_extra adds further enables, such as PLE for the
        // periodic list.
        reg_write(OHCI_CONTROL, OHCI_CTL_CLE | OHCI_CTL_BLE | kOperational | ctl_extra);
    }
    // Raised when the controller gives up on an error it cannot recover from. Read from the state,
    // so the check causes no register access.
    bool dead() const { return (ohci->intr_status & OHCI_INTR_UE) != 0; }

    // Borrowed: it points into the PCI device that make() realized on the host's bus, and is null
    // until then.
    OHCIState *ohci = nullptr;
};

TEST_F(OhciTest, IdentityAndResetValues)
{
    make();
    // One 32-bit read covers both IDs: vendor 0x106b in the low half, device 0x003f in the high
    // half.
    EXPECT_EQ(cfg_read(kDevfn, 0x00, 4), 0x003f106bu);
    // The shift drops the revision byte and leaves the class code: serial bus, USB, OHCI
    // programming interface.
    EXPECT_EQ(cfg_read(kDevfn, 0x08, 4) >> 8, 0x0c0310u);
    EXPECT_EQ(cfg_read(kDevfn, 0x3d, 1), 1u);
    EXPECT_FALSE(DEVICE_GET_CLASS(dev)->hotpluggable);
    EXPECT_STREQ(DEVICE_GET_CLASS(dev)->desc, "Apple USB Controller");
    struct {
        hwaddr off;
        uint32_t v;
    } rows[] = {
        {OHCI_REVISION, 0x10},
        {OHCI_CONTROL, 0},
        {OHCI_INTRENABLE, OHCI_INTR_MIE},
        {OHCI_FM_INTERVAL, 0x27782edf},
        {OHCI_LS_THRESHOLD, 0x628},
        {OHCI_RH_DESC_A, 0x203},
        {OHCI_RH_DESC_B, 0},
        {OHCI_FM_REMAINING, 0},
        {OHCI_RH_PORT0, OHCI_PORT_PPS},
        {OHCI_RH_PORT0 + 8, OHCI_PORT_PPS},
        {OHCI_HSTATUS, 0},
        {0x70, 0xffffffff},
        {0xfc, 0xffffffff},
    };
    // Two of the values can be checked by hand. The low 14 bits of the frame interval are 0x2edf =
    // 11999, which is 12000 bit times less one for a 1 ms frame, and the low byte of descriptor A
    // is the port count, 3.
    for (auto &r : rows) {
        EXPECT_EQ(reg(r.off), r.v) << std::hex << r.off;
    }
    // Unaligned offsets read all ones, also inside a listed register.
    EXPECT_EQ(reg(OHCI_REVISION + 1, 1), 0xffu);
    EXPECT_EQ(reg(OHCI_FM_INTERVAL + 2, 2), 0xffffu);
}

TEST_F(OhciTest, RegisterWritesTable)
{
    make();
    struct {
        hwaddr off;
        uint32_t val;
        unsigned size;
        uint32_t want;
    } rows[] = {
        {OHCI_HCCA, 0x12345678, 4, 0x12345600},
        {OHCI_CTRL_HEAD, 0x1234567f, 4, 0x12345670},
        {OHCI_BULK_CUR, 0xffffffff, 4, 0xfffffff0},
        {OHCI_PERIODIC_START, 0x12345678, 4, 0x5678},
        // A narrow write stores the zero-extended value in the whole register.
        {OHCI_LS_THRESHOLD, 0x12, 1, 0x12},
        {OHCI_HTEST, 0xabcd, 2, 0xabcd},
        {OHCI_HMASK, 0x0f, 4, 0x0f},
        {OHCI_HRESET, 0xf6, 4, 0xf6},
        // Writes ignored.
        {OHCI_REVISION, 0, 4, 0x10},
        {OHCI_DONE_HEAD, 0x1000, 4, 0},
        {OHCI_FM_NUMBER, 5, 4, 0},
        {OHCI_RH_DESC_A, 0, 4, 0x203},
    };
    // Reads back all 32 bits whatever the write size, so dropped and cleared bits show. The HCCA
    // loses its low 8 bits (256-byte alignment) and the list pointers their low 4 (16-byte
    // alignment). The 0xf6 row leaves bit 0 clear, as that bit would reset the controller.
    for (auto &r : rows) {
        reg_write(r.off, r.val, r.size);
        EXPECT_EQ(reg(r.off), r.want) << std::hex << r.off;
    }
    // An unaligned write is dropped.
    reg_write(OHCI_HTEST + 1, 0x55, 1);
    EXPECT_EQ(reg(OHCI_HTEST), 0xabcdu);
    // The frame interval keeps 14 bits of FI, FIT and FSMPS.
    reg_write(OHCI_FM_INTERVAL, 0xa7780fff);
    EXPECT_EQ(reg(OHCI_FM_INTERVAL), 0xa7780fffu);
    reg_write(OHCI_FM_INTERVAL, 0x0000ffff);
    // 0xffff has 16 bits set in the low half; bits 14 and 15 are dropped, leaving 0x3fff.
    EXPECT_EQ(reg(OHCI_FM_INTERVAL), 0x00003fffu);
    // Interrupt enable/disable and write-1-to-clear status.
    reg_write(OHCI_INTRENABLE, OHCI_INTR_SF | OHCI_INTR_WD);
    reg_write(OHCI_INTRDISABLE, OHCI_INTR_WD);
    // Writing the disable register clears just the bits given, so SF and the master enable MIE
    // stay.
    EXPECT_EQ(reg(OHCI_INTRENABLE), OHCI_INTR_MIE | OHCI_INTR_SF);
    // The extra reset register's bit 0 is a hard reset.
    reg_write(OHCI_HCCA, 0x5500);
    // The HCCA was made non-zero just before, so reading 0 afterwards proves that the reset ran.
    // The reset bit itself does not stay set.
    reg_write(OHCI_HRESET, 1);
    EXPECT_EQ(reg(OHCI_HRESET), 0u);
    EXPECT_EQ(reg(OHCI_HCCA), 0u);
}

TEST_F(OhciTest, NumPortsAboveFifteenRefused)
{
    DeviceState *ds = zdev_new(TYPE_PCI_OHCI);
    EXPECT_TRUE(object_property_set_uint(OBJECT(ds), "num-ports", 16, &error_abort));
    Error *err = nullptr;
    // The call drops the test's reference on failure too, so ds must not be used after it. The
    // error belongs to the test, which frees it.
    EXPECT_FALSE(zdev_realize_and_unref(ds, BUS(host->bus), &err));
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_pretty(err), "OHCI num-ports=16 is too big (limit is 15 ports)");
    error_free(err);
    // The refused device must not get in the way of a second one on the same bus, here with the
    // largest count allowed. Port index 14 is the fifteenth and last port.
    make(15);
    EXPECT_EQ(reg(OHCI_RH_DESC_A), 0x20fu);
    EXPECT_EQ(reg(OHCI_RH_PORT0 + 4 * 14), OHCI_PORT_PPS);
}

TEST_F(OhciTest, MasterbusWithoutCompanionSupportRefused)
{
    TestUSBHost *plain = test_usb_host_new({USB_SPEED_MASK_FULL, USB_SPEED_MASK_FULL});
    DeviceState *ds = zdev_new(TYPE_PCI_OHCI);
    // The master bus is looked up by name, so the plain host has to exist until the realize
    // attempt is over.
    zdev_prop_set_string(ds, "masterbus", plain->bus.zbus.name);
    Error *err = nullptr;
    EXPECT_FALSE(zdev_realize_and_unref(ds, BUS(host->bus), &err));
    ASSERT_NE(err, nullptr);
    EXPECT_NE(strstr(error_get_pretty(err), "doesn't support companion controllers"), nullptr)
        << error_get_pretty(err);
    error_free(err);
    test_usb_host_free(plain);
}

TEST_F(OhciTest, HcfsChangesAndFrameRemaining)
{
    make();
    reg_write(OHCI_HCCA, kHcca);
    reg_write(OHCI_CONTROL, kOperational);
    int64_t due = timer_expire_time_ns(ohci->eof_timer);
    EXPECT_EQ(due, ztest_clock_counter + 1000000) << "the first frame one frame later";
    // FI counts down one per 83 ns.
    EXPECT_EQ(reg(OHCI_FM_REMAINING), 0x2edfu);
    advance(830);
    // 830 ns / 83 ns per step = 10 steps off the starting value.
    EXPECT_EQ(reg(OHCI_FM_REMAINING), 0x2edfu - 10);
    // The same HCFS again restarts nothing.
    reg_write(OHCI_CONTROL, kOperational | OHCI_CTL_IE);
    EXPECT_EQ(timer_expire_time_ns(ohci->eof_timer), due);
    // Brings the total to exactly 1000000 ns, the deadline of the first frame, so the timer runs
    // once.
    advance(1000000 - 830);
    EXPECT_EQ(reg(OHCI_FM_NUMBER), 1u);
    EXPECT_NE(reg(OHCI_INTRSTATUS) & OHCI_INTR_SF, 0u);
    // Suspend stops frames and clears SF.
    reg_write(OHCI_CONTROL, OHCI_USB_SUSPEND);
    EXPECT_FALSE(timer_pending(ohci->eof_timer));
    EXPECT_EQ(reg(OHCI_INTRSTATUS) & OHCI_INTR_SF, 0u);
    EXPECT_EQ(reg(OHCI_FM_REMAINING), 0u);
    // Five frame times pass, yet the frame number stays at 1 because the timer is stopped.
    advance(5000000);
    EXPECT_EQ(reg(OHCI_FM_NUMBER), 1u);
}

TEST_F(OhciTest, FrameNumberOverflowAndLateFrames)
{
    make();
    struct {
        uint16_t from;
        bool fno;
    } rows[] = {{0x7ffe, false}, {0x7fff, true}, {0xfffe, false}, {0xffff, true}};
    reg_write(OHCI_HCCA, kHcca);
    reg_write(OHCI_CONTROL, kOperational);
    // FNO follows a change of bit 15 of the frame number, not just the wrap to 0. 0x7fff becomes
    // 0x8000 and 0xffff becomes 0x0000, both with a change; 0x7ffe and 0xfffe step without one.
    for (auto &r : rows) {
        ohci->frame_number = r.from;
        // Clears what the previous row raised; otherwise its FNO would still be seen in a row that
        // expects none.
        reg_write(OHCI_INTRSTATUS, 0xffffffff);
        frame();
        EXPECT_EQ(reg(OHCI_FM_NUMBER), (uint16_t)(r.from + 1u));
        EXPECT_EQ(r16(kHcca + 0x80), (uint16_t)(r.from + 1u));
        EXPECT_EQ((reg(OHCI_INTRSTATUS) & OHCI_INTR_FNO) != 0, r.fno) << r.from;
    }
    // Frames missed while the timer ran late are caught up one per run:
    // the deadline moves from the frame start, not from the late time.
    int64_t sof = ohci->sof_time;
    uint32_t fn = reg(OHCI_FM_NUMBER);
    // Five whole frames plus 400 ns. The frame start moves by exactly 5000000 ns and the next
    // deadline is one frame after that, so the odd 400 ns do not build up as drift.
    advance(5000400);
    EXPECT_EQ(ohci->sof_time, sof + 5000000);
    EXPECT_EQ(timer_expire_time_ns(ohci->eof_timer), sof + 6000000);
    EXPECT_EQ(reg(OHCI_FM_NUMBER), (fn + 5) & 0xffff);
}

TEST_F(OhciTest, RootHubPortsTable)
{
    make();
    TestUSBDev *d = plug(0, 5);
    EXPECT_EQ(d->parent_obj.addr, 5) << "set after the reset";
    uint32_t p0 = OHCI_RH_PORT0, p1 = OHCI_RH_PORT0 + 4;
    EXPECT_EQ(reg(p0), OHCI_PORT_CCS | OHCI_PORT_PES | OHCI_PORT_PPS);
    // Reset on a connected port: done at once, PRS clear, PES and PRSC set.
    reg_write(p0, OHCI_PORT_PRS);
    // A port reset takes the device back to address 0, which is why plug() assigns the address
    // after its own reset.
    EXPECT_EQ(d->parent_obj.addr, 0);
    EXPECT_EQ(reg(p0), OHCI_PORT_CCS | OHCI_PORT_PES | OHCI_PORT_PPS | OHCI_PORT_PRSC);
    EXPECT_NE(reg(OHCI_INTRSTATUS) & OHCI_INTR_RHSC, 0u);
    // On a disconnected port only CSC.
    reg_write(p1, OHCI_PORT_PRS | OHCI_PORT_PES | OHCI_PORT_PSS);
    EXPECT_EQ(reg(p1), OHCI_PORT_CSC | OHCI_PORT_PPS);
    // Clear enable, change bits write-1-to-clear.
    reg_write(p0, OHCI_PORT_CCS | OHCI_PORT_WTC);
    EXPECT_EQ(reg(p0), OHCI_PORT_CCS | OHCI_PORT_PPS);
    // Power off: PPS still reads 1.
    reg_write(OHCI_RH_STATUS, OHCI_RHS_LPS);
    EXPECT_EQ(reg(p0), OHCI_PORT_PPS);
    // Looks at the stored bits, since a register read adds PPS and could not show that the port
    // state is really empty.
    EXPECT_EQ(ohci->rhport[0].ctrl, 0u);
    // DRWE set and cleared.
    reg_write(OHCI_RH_STATUS, OHCI_RHS_DRWE);
    EXPECT_EQ(reg(OHCI_RH_STATUS), OHCI_RHS_DRWE);
    reg_write(OHCI_RH_STATUS, OHCI_RHS_CRWE);
    EXPECT_EQ(reg(OHCI_RH_STATUS), 0u);
}

TEST_F(OhciTest, WakeupWhileSuspendedRaisesResumeDetectedOnly)
{
    make();
    TestUSBDev *d = plug(0, 1);
    reg_write(OHCI_RH_PORT0, OHCI_PORT_PSS);
    reg_write(OHCI_CONTROL, OHCI_USB_SUSPEND);
    // Drops the status bits left over from plugging in, so the exact comparison below sees only
    // what the wakeup raises.
    reg_write(OHCI_INTRSTATUS, 0xffffffff);
    (void)d;
    // Calls the port operation directly, the way a device's remote wakeup reaches the controller.
    // Both the port and the controller are suspended at this point.
    ohci->rhport[0].port.ops->wakeup(&ohci->rhport[0].port);
    EXPECT_EQ(reg(OHCI_CONTROL) & OHCI_CTL_HCFS, (uint32_t)OHCI_USB_RESUME);
    // Compared whole, not masked: a root hub change interrupt here would fail the test, although
    // the port's PSSC bit does get set.
    EXPECT_EQ(reg(OHCI_INTRSTATUS), OHCI_INTR_RD);
    EXPECT_EQ(reg(OHCI_RH_PORT0) & (OHCI_PORT_PSS | OHCI_PORT_PSSC), OHCI_PORT_PSSC);
    // With DRWE, a command to a disconnected port resumes the suspended
    // controller.
    reg_write(OHCI_CONTROL, OHCI_USB_SUSPEND);
    reg_write(OHCI_RH_STATUS, OHCI_RHS_DRWE);
    reg_write(OHCI_INTRSTATUS, 0xffffffff);
    // Enabling an empty port cannot succeed; it sets CSC instead. With DRWE on, that connect
    // change counts as a wakeup event.
    reg_write(OHCI_RH_PORT0 + 4, OHCI_PORT_PES);
    EXPECT_EQ(reg(OHCI_CONTROL) & OHCI_CTL_HCFS, (uint32_t)OHCI_USB_RESUME);
    EXPECT_NE(reg(OHCI_INTRSTATUS) & OHCI_INTR_RD, 0u);
}

TEST_F(OhciTest, SoftResetKeepsIrAndPorts)
{
    make();
    plug(0, 1);
    reg_write(OHCI_HCCA, kHcca);
    reg_write(OHCI_CONTROL, OHCI_CTL_IR | OHCI_CTL_CLE | kOperational);
    reg_write(OHCI_INTRENABLE, OHCI_INTR_SF);
    reg_write(OHCI_CMDSTATUS, OHCI_STATUS_HCR);
    // The soft reset ends in suspend, not in the reset state, and drops the list enables. A hard
    // reset, further down, gives a control register of 0.
    EXPECT_EQ(reg(OHCI_CONTROL), OHCI_CTL_IR | OHCI_USB_SUSPEND);
    EXPECT_EQ(reg(OHCI_CMDSTATUS), 0u);
    EXPECT_EQ(reg(OHCI_HCCA), 0u);
    EXPECT_EQ(reg(OHCI_INTRENABLE), OHCI_INTR_MIE);
    EXPECT_FALSE(timer_pending(ohci->eof_timer));
    EXPECT_EQ(reg(OHCI_RH_PORT0), OHCI_PORT_CCS | OHCI_PORT_PES | OHCI_PORT_PPS);
    // A hard reset resets the root hub: the device is seen again, not
    // enabled.
    device_cold_reset(DEVICE(dev));
    EXPECT_EQ(reg(OHCI_CONTROL), 0u);
    // Stored bits, so without PPS. CSC is set as for a fresh attach, and PES is missing until
    // software resets the port again.
    EXPECT_EQ(ohci->rhport[0].ctrl, OHCI_PORT_CCS | OHCI_PORT_CSC);
}

TEST_F(OhciTest, SetupTdTogglesAndRetiresOntoTheDoneQueue)
{
    make();
    TestUSBDev *d = plug(0, 1);
    const uint8_t req[8] = {0x40, 0x01, 0, 0, 0, 0, 0, 0};
    write(kData, req, 8);
    uint32_t t1 = kTds, tail = kTds + 0x100;
    // T = 0b10 means that the toggle comes from the TD and is DATA0, as a SETUP packet requires.
    // DI 0 makes the TD due at the end of the current frame.
    td(t1, td_flags(0, 0, 2), kData, tail, kData + 7);
    ed(kEds, ed_flags(1, 0, 0, 8), tail, t1, 0);
    reg_write(OHCI_INTRENABLE, OHCI_INTR_WD);
    start(kEds);
    // Walks the lists directly, without the end-of-frame work, so the done queue can be seen
    // inside the controller before it moves to the HCCA.
    ohci_process_lists(ohci);
    EXPECT_EQ(d->control_calls + d->out_calls, 0) << "the setup stage alone";
    uint32_t f = r32(t1);
    EXPECT_EQ((f >> 24) & 3, 3u) << "T 0b10 -> 0b11";
    EXPECT_EQ(cc_of(f), 0u);
    EXPECT_EQ(r32(t1 + 4), 0u) << "cbp";
    // The head has moved on to the tail, so the queue is empty. C carries the toggle for the next
    // TD, DATA1, and H is clear.
    EXPECT_EQ(r32(kEds + 8), tail | OHCI_ED_C);
    EXPECT_EQ(ohci->done, t1);
    EXPECT_EQ(ohci->done_count, 0);
    // At the frame's end the done queue goes to the HCCA, WD is raised.
    frame();
    EXPECT_EQ(r32(kHcca + 0x84), t1);
    EXPECT_NE(reg(OHCI_INTRSTATUS) & OHCI_INTR_WD, 0u);
    EXPECT_EQ(ohci->done, 0u);
    // 7 means that no write-back is pending.
    EXPECT_EQ(ohci->done_count, 7);
}

TEST_F(OhciTest, DoneQueueWaitsWhileWdIsSet)
{
    make();
    plug(0, 1);
    uint32_t t1 = kTds, t2 = kTds + 0x10, t3 = kTds + 0x20;
    uint32_t bulk = kEds + 0x40;
    td(t1, td_flags(1, 0), 0, t2, 0);
    ed(kEds, ed_flags(1, 1, 1, 64), t2, t1, 0);
    start(0, kEds);
    frame();
    frame();
    EXPECT_EQ(r32(kHcca + 0x84), t1);
    // WD still set: two more TDs retire, nothing is written.
    td(t2, td_flags(1, 0), 0, t3, 0);
    // 0x8000 is just an end marker. It equals the tail of the ED below, so the walk stops there
    // without fetching a TD from it.
    td(t3, td_flags(1, 0), 0, 0x8000, 0);
    ed(bulk, ed_flags(1, 1, 1, 64), 0x8000, t2, 0);
    reg_write(OHCI_BULK_HEAD, bulk);
    reg_write(OHCI_CMDSTATUS, OHCI_STATUS_BLF);
    frame();
    frame();
    EXPECT_EQ(r32(kHcca + 0x84), t1);
    EXPECT_EQ(ohci->done, t3);
    // Retired TDs are pushed at the front, reusing their next field: the queue is t3, then t2,
    // then 0. t2 ends the chain because t1 already left with the earlier write-back.
    EXPECT_EQ(r32(t3 + 8), t2) << "the chain grows";
    EXPECT_EQ(r32(t2 + 8), 0u);
    reg_write(OHCI_INTRSTATUS, OHCI_INTR_WD);
    frame();
    // Bit 0 of this word is a flag and not part of the address, so it is masked off.
    EXPECT_EQ(r32(kHcca + 0x84) & ~1u, t3);
}

TEST_F(OhciTest, DelayIntSevenNeverForcesAWriteBack)
{
    make();
    plug(0, 1);
    uint32_t t1 = kTds, tail = kTds + 0x10;
    td(t1, td_flags(1, 7), 0, tail, 0);
    ed(kEds, ed_flags(1, 1, 1, 64), tail, t1, 0);
    start(0, kEds);
    // The longest finite delay is 6 frames, so 20 are enough to show that the TD stays queued for
    // good rather than being late.
    for (int i = 0; i < 20; i++) {
        frame();
    }
    EXPECT_EQ(cc_of(r32(t1)), 0u);
    EXPECT_EQ(ohci->done, t1);
    EXPECT_EQ(r32(kHcca + 0x84), 0u);
    EXPECT_EQ(reg(OHCI_INTRSTATUS) & OHCI_INTR_WD, 0u);
}

TEST_F(OhciTest, BufferLengthsTable)
{
    make();
    TestUSBDev *d = plug(0, 1);
    uint8_t pattern[0x2000];
    for (size_t i = 0; i < sizeof(pattern); i++) {
        // The step of 7 is odd, so values repeat only after 256 bytes (3, 10, 17, ...). A packet
        // taken from a slightly wrong offset fails the comparison.
        pattern[i] = (uint8_t)(i * 7 + 3);
    }
    write(kData, pattern, sizeof(pattern));
    struct {
        const char *what;
        uint32_t cbp, be;
        int mps;
        int calls, last_len;
        uint32_t first_byte_at; // of the last packet
    } rows[] = {
        {"cbp = be + 1", kData + 0x10, kData + 0x0f, 64, 1, 0, 0},
        {"cbp 0", 0, kData + 0x0f, 64, 1, 0, 0},
        {"page crossing", kData + 0xff0, kData + 0x100f, 64, 1, 32, kData + 0xff0},
        {"larger than MPS", kData, kData + 199, 64, 4, 8, kData + 192},
    };
    // The last row is 200 bytes with MPS 64: three packets of 64, then 8 bytes from offset 192, so
    // four calls. The page crossing row is 0x1000 - 0xff0 = 16 bytes plus offsets 0 to 0xf of the
    // next page, 32 in one packet. The first two rows send one empty packet.
    for (auto &r : rows) {
        SCOPED_TRACE(r.what);
        device_cold_reset(DEVICE(dev));
        // The cold reset disabled the port and the port reset clears the device address, so both
        // steps from plug() are repeated for every row.
        reg_write(OHCI_RH_PORT0, OHCI_PORT_PRS);
        d->parent_obj.addr = 1;
        d->data_calls = 0;
        // -1 tells an empty packet, which records 0, from no packet at all.
        d->last_out_len = -1;
        uint32_t t1 = kTds, tail = kTds + 0x10;
        td(t1, td_flags(1, 0), r.cbp, tail, r.be);
        ed(kEds, ed_flags(1, 1, 1, r.mps), tail, t1, 0);
        start(0, kEds);
        frame();
        EXPECT_FALSE(dead());
        EXPECT_EQ(d->data_calls, r.calls);
        EXPECT_EQ(d->last_out_len, r.last_len);
        EXPECT_EQ(cc_of(r32(t1)), 0u);
        EXPECT_EQ(r32(t1 + 4), 0u);
        EXPECT_EQ(r32(kEds + 8) & ~0xfu, tail);
        if (r.last_len == 32) {
            // 16 bytes to the end of the page, then the start of be's page.
            EXPECT_EQ(memcmp(d->last_out, pattern + 0xff0, 16), 0);
            EXPECT_EQ(memcmp(d->last_out + 16, pattern + 0x1000, 16), 0);
        } else if (r.last_len) {
            EXPECT_EQ(memcmp(d->last_out, pattern + (r.first_byte_at - kData), r.last_len), 0);
        }
    }
}

TEST_F(OhciTest, ShortInWithAndWithoutRounding)
{
    make();
    TestUSBDev *d = plug(0, 1);
    // The device answers with 10 bytes although the request and the IN TD ask for 64.
    d->reply_len = 10;
    const uint8_t req[8] = {0xc0, 0x02, 0, 0, 0, 0, 64, 0};
    write(kData, req, 8);
    for (bool r : {false, true}) {
        SCOPED_TRACE(r ? "R set" : "R clear");
        uint32_t setup = kTds, in = kTds + 0x10, tail = kTds + 0x20;
        td(setup, td_flags(0, 7, 2), kData, in, kData + 7);
        td(in, td_flags(2, 7, 3, r), kData + 0x100, tail, kData + 0x13f);
        // Writing the head afresh also clears the H bit that the first pass leaves behind; with it
        // set, the second pass would be skipped.
        ed(kEds, ed_flags(1, 0, 0, 64), tail, setup, 0);
        start(kEds);
        // One walk serves both TDs, the setup with DATA0 and then the IN with DATA1.
        ohci_process_lists(ohci);
        uint32_t f = r32(in);
        EXPECT_EQ(r32(kData + 0x100), 0x03020100u);
        if (!r) {
            // 9 is data underrun. Without R a short packet is an error and halts the endpoint, so
            // software has to clear H before the queue goes on.
            EXPECT_EQ(cc_of(f), 9u);
            EXPECT_EQ(r32(kEds + 8) & OHCI_ED_H, OHCI_ED_H);
            EXPECT_EQ(ohci->done_count, 7) << "an underrun is not due at once";
        } else {
            EXPECT_EQ(cc_of(f), 0u);
            // With R set the TD succeeds, and cbp shows where the data ended: 10 bytes past the
            // buffer start.
            EXPECT_EQ(r32(in + 4), kData + 0x100 + 10) << "cbp advanced";
            EXPECT_EQ(r32(kEds + 8) & ~0xfu, tail);
            EXPECT_EQ(r32(kEds + 8) & OHCI_ED_H, 0u);
        }
    }
}

TEST_F(OhciTest, StallAndNakTable)
{
    make();
    TestUSBDev *d = plug(0, 1);
    struct {
        int mode;
        uint32_t cc;
        bool halted;
        int done_count;
    } rows[] = {{TEST_USB_STALL, 4, true, 0}, {TEST_USB_NAK, 0xf, false, 7}};
    for (auto &r : rows) {
        SCOPED_TRACE(r.mode);
        d->mode = r.mode;
        // The stall row leaves 0 here, so each row starts from "no write-back pending" again.
        ohci->done_count = 7;
        uint32_t t1 = kTds, tail = kTds + 0x10;
        uint32_t flags = td_flags(2, 7);
        td(t1, flags, kData, tail, kData + 63);
        ed(kEds, ed_flags(1, 1, 2, 64), tail, t1, 0);
        start(0, kEds);
        ohci_process_lists(ohci);
        EXPECT_EQ(cc_of(r32(t1)), r.cc);
        EXPECT_EQ((r32(kEds + 8) & OHCI_ED_H) != 0, r.halted);
        // A stall is due at once even though DI is 7, hence 0. A NAK retires nothing and leaves 7,
        // and the TD is tried again later.
        EXPECT_EQ(ohci->done_count, r.done_count);
        if (!r.halted) {
            EXPECT_EQ(r32(t1), flags) << "the TD is untouched";
            EXPECT_EQ(r32(kEds + 8), t1) << "the ED is untouched";
        }
        // Stops the frames, so the next row's start() enters the operational state anew.
        reg_write(OHCI_CONTROL, OHCI_USB_SUSPEND);
    }
}

TEST_F(OhciTest, IsochronousTdsNotDueExpiredAndAlreadyExpired)
{
    make();
    plug(0, 1);
    struct {
        const char *what;
        uint16_t sf;
        uint32_t cc;
        bool retired;
        uint32_t cc_before;
    } rows[] = {{"not due", 5, 0xf, false, 0xf},
                {"expired", 0xfff0, 8, true, 0xf},
                {"already 8", 0xfff0, 8, false, 8}};
    // Due times are signed 16-bit distances from frame 0. A start of 5 lies ahead, so the TD
    // waits; 0xfff0 is 16 frames back and, as the frame count field is 0 and covers one frame, it
    // has expired. The third TD already carries code 8 and is not retired a second time.
    for (auto &r : rows) {
        SCOPED_TRACE(r.what);
        ohci->frame_number = 0;
        ohci->done = 0;
        uint32_t itd = kTds, tail = kTds + 0x20;
        uint32_t flags = r.sf | 7u << 21 | (r.cc_before << 28);
        w32(itd, flags);
        w32(itd + 4, kData);
        w32(itd + 8, tail);
        w32(itd + 12, kData + 0xff);
        for (int i = 0; i < 8; i++) {
            // The offset words follow the 16-byte header. Packet i starts 0x20 * i into the
            // buffer, so i = 3 gives 0xe060, and eight packets fill the 0x100 bytes up to kData +
            // 0xff.
            w16(itd + 16 + 2 * i, (uint16_t)(0xe000 | (i * 0x20)));
        }
        ed(kEds, ed_flags(1, 1, 2, 64, true), tail, itd, 0);
        // The frame number picks one of the 32 table entries, so filling them all makes the ED
        // reachable in whichever frame runs.
        for (int i = 0; i < 32; i++) {
            w32(kHcca + 4 * i, kEds);
        }
        start(0, 0, OHCI_CTL_PLE);
        frame();
        EXPECT_FALSE(dead());
        EXPECT_EQ(cc_of(r32(itd)), r.cc);
        EXPECT_EQ(r32(kEds + 8) == tail, r.retired);
        EXPECT_EQ(ohci->done == itd, r.retired);
        reg_write(OHCI_CONTROL, OHCI_USB_SUSPEND);
    }
}

TEST_F(OhciTest, CraftedListsDieOrStopWithinBudgets)
{
    make();
    TestUSBDev *d = plug(0, 1, TEST_USB_NAK);
    // 100 EDs in a ring, each with a NAKing TD: one walk visits 32.
    for (uint32_t i = 0; i < 100; i++) {
        uint32_t a = kEds + 16 * i;
        // The last ED links back to the first, and all share one TD that never completes, so only
        // the visit limit can end the walk.
        ed(a, ed_flags(1, 1, 2, 64), kTds + 0x800, kTds, i == 99 ? kEds : a + 16);
    }
    td(kTds, td_flags(2, 7), kData, kTds + 0x10, kData + 63);
    EXPECT_EQ(ohci_service_ed_list(ohci, kEds), 1);
    EXPECT_EQ(d->data_calls, 32);
    EXPECT_FALSE(dead());

    // An OUT TD of 4 KiB on an ED with MPS 8 goes out in 512 chunks in one
    // walk: one TD, not a loop.
    d->mode = TEST_USB_SYNC;
    d->data_calls = 0;
    td(kTds, td_flags(1, 7), kData, kTds + 0x10, kData + 0xfff);
    ed(kEds, ed_flags(1, 1, 1, 8), kTds + 0x10, kTds, 0);
    EXPECT_EQ(ohci_service_ed_list(ohci, kEds), 1);
    EXPECT_EQ(d->data_calls, 512);
    EXPECT_FALSE(dead());
    EXPECT_EQ(r32(kEds + 8), kTds + 0x10);

    // A chain of 40 completing TDs: the 34th service dies and the ED is
    // not written back.
    d->data_calls = 0;
    for (uint32_t i = 0; i < 40; i++) {
        // The 40 TDs end at kTds + 0x280, short of the tail at kTds + 0x800, and each completes at
        // once. The service limit is therefore what stops the walk.
        td(kTds + 16 * i, td_flags(1, 7), 0, kTds + 16 * (i + 1), 0);
    }
    ed(kEds, ed_flags(1, 1, 1, 64), kTds + 0x800, kTds, 0);
    EXPECT_EQ(ohci_service_ed_list(ohci, kEds), 0);
    EXPECT_EQ(d->data_calls, 34);
    EXPECT_TRUE(dead());
    // Guest memory still shows the first TD as head, although 34 packets have reached the device.
    EXPECT_EQ(r32(kEds + 8), kTds);
    // 0x8000 is the detected parity error bit of the PCI status register, which the controller
    // sets when it dies.
    EXPECT_EQ(cfg_read(kDevfn, PCI_STATUS, 2), 0x8000u);

    // Each row breaks one rule. In the first, be is 0x10 under a cbp of 0x20; only be = cbp - 1 is
    // accepted as an empty buffer. The all-zero row makes the loop use an unmapped list head
    // instead of kEds.
    struct {
        const char *what;
        uint32_t ed_flags_, cbp, be, head;
        uint32_t hcca;
    } rows[] = {
        {"be below cbp - 1", ed_flags(1, 1, 1, 64), kData + 0x20, kData + 0x10, kTds, kHcca},
        {"MPS 0 on OUT", ed_flags(1, 1, 1, 0), kData, kData + 7, kTds, kHcca},
        {"SETUP to endpoint 1", ed_flags(1, 1, 0, 8), kData, kData + 7, kTds, kHcca},
        {"unmapped TD", ed_flags(1, 1, 1, 64), kData, kData + 7, kUnmapped, kHcca},
        {"unmapped HCCA", ed_flags(1, 1, 1, 64), kData, kData + 7, kTds, kUnmapped},
        // RAM holds the interrupt table only; the write-back bytes are a hole.
        {"HCCA split by the end of RAM", ed_flags(1, 1, 1, 64), kData, kData + 7, kTds, kSplitHcca},
        {"unmapped ED", 0, 0, 0, 0, kHcca},
    };
    // A static initializer runs once per process, so the extra RAM is not mapped twice if the test
    // is repeated.
    static bool split_ram = (add_ram(kSplitHcca, 0x80, "hcca-head"), true);
    ASSERT_TRUE(split_ram);
    for (auto &r : rows) {
        SCOPED_TRACE(r.what);
        device_cold_reset(DEVICE(dev));
        // Status bits are cleared by writing 1, which removes the error bit left by the previous
        // death. Without this the later check would pass on the old value.
        cfg_write(kDevfn, PCI_STATUS, 0xffff, 2);
        reg_write(OHCI_RH_PORT0, OHCI_PORT_PRS);
        d->parent_obj.addr = 1;
        d->data_calls = 0;
        // The row's name decides the packet type, so a renamed row must keep the word SETUP to
        // stay a setup TD.
        bool setup = strstr(r.what, "SETUP") != nullptr;
        td(kTds, td_flags(setup ? 0 : 1, 7), r.cbp, kTds + 0x10, r.be);
        ed(kEds, r.ed_flags_, kTds + 0x10, r.head, 0);
        start(0, r.ed_flags_ ? kEds : kUnmapped);
        // start() has just written kHcca, so the row's own value has to follow it and still come
        // before the first frame ends.
        reg_write(OHCI_HCCA, r.hcca);
        frame();
        EXPECT_TRUE(dead());
        // In the HCCA rows as well nothing reaches the device, so the HCCA is found unusable
        // before the bulk list is walked.
        EXPECT_EQ(d->data_calls, 0);
        EXPECT_EQ(cfg_read(kDevfn, PCI_STATUS, 2), 0x8000u);
        EXPECT_FALSE(timer_pending(ohci->eof_timer)) << "a dead controller spends no frames";
        uint32_t fn = reg(OHCI_FM_NUMBER);
        frame();
        EXPECT_EQ(reg(OHCI_FM_NUMBER), fn);
    }
}

TEST_F(OhciTest, AsyncTdCompletesThroughThePort)
{
    make();
    TestUSBDev *d = plug(0, 1, TEST_USB_ASYNC);
    uint32_t t1 = kTds, tail = kTds + 0x10;
    td(t1, td_flags(2, 0), kData, tail, kData + 7);
    ed(kEds, ed_flags(1, 1, 2, 64), tail, t1, 0);
    start(0, kEds);
    frame();
    ASSERT_NE(d->pending, nullptr);
    EXPECT_EQ(ohci->async_td, t1);
    frame(); // skipped while in flight
    EXPECT_EQ(d->data_calls, 1);
    const uint8_t reply[3] = {7, 8, 9};
    // Plays the device's part: 3 bytes go into the waiting packet, and its status must be set
    // before it is completed.
    usb_packet_copy(d->pending, (void *)reply, 3);
    d->pending->status = USB_RET_SUCCESS;
    reg_write(OHCI_CMDSTATUS, OHCI_STATUS_BLF);
    // The checks below run without another frame, so the TD has to be finished within this call.
    // The bulk list was marked filled just before, so that it can be walked again.
    usb_packet_complete(&d->parent_obj, d->pending);
    d->pending = nullptr;
    EXPECT_EQ(ohci->async_td, 0u);
    EXPECT_EQ(cc_of(r32(t1)), 9u) << "3 of 8 bytes, R clear";
    // Only the low three bytes were written by the reply; the mask ignores the fourth.
    EXPECT_EQ(r32(kData) & 0xffffff, 0x090807u);
    // A halted ED cancels an in-flight TD.
    td(t1, td_flags(2, 0), kData, tail, kData + 7);
    ed(kEds, ed_flags(1, 1, 2, 64), tail, t1, 0);
    reg_write(OHCI_CMDSTATUS, OHCI_STATUS_BLF);
    frame();
    ASSERT_EQ(ohci->async_td, t1);
    // Halts the endpoint as a driver would, by setting H in guest memory. The controller notices
    // it on its next walk of the list.
    w32(kEds + 8, t1 | OHCI_ED_H);
    reg_write(OHCI_CMDSTATUS, OHCI_STATUS_BLF);
    frame();
    EXPECT_EQ(ohci->async_td, 0u);
    EXPECT_GE(d->cancel_calls, 1);
}

TEST_F(OhciTest, SavedStateRoundTripAndCraftedStates)
{
    make();
    plug(0, 1);
    reg_write(OHCI_HCCA, kHcca);
    reg_write(OHCI_CONTROL, kOperational);
    const VMStateDescription *vmsd = zdev_get_vmsd(DEVICE(dev));
    ASSERT_NE(vmsd, nullptr);
    EXPECT_STREQ(vmsd->name, "ohci");
    // Saves and loads go through the state description directly, with no full device migration,
    // and load() returns a negative value when the state is refused.
    auto save = [&]() {
        return zuvo_test_save_bytes([&](ZUVOFile *f) {
            vmstate_save_state(f, &vmstate_ohci_state, ohci, nullptr, &error_abort);
        });
    };
    auto load = [&](const std::vector<uint8_t> &bytes) {
        std::vector<uint8_t> b = bytes;
        b.push_back(0);
        ZUVOFile *f = zuvo_test_input(b);
        Error *err = nullptr;
        int r = vmstate_load_state(f, &vmstate_ohci_state, ohci, 1, &err);
        error_free(err);
        zuvo_fclose(f);
        return r;
    };
    int64_t due = timer_expire_time_ns(ohci->eof_timer);
    std::vector<uint8_t> good = save();
    // Without this the old deadline would still be in the timer, and the check after loading would
    // prove nothing.
    timer_del(ohci->eof_timer);
    EXPECT_EQ(load(good), 0);
    EXPECT_EQ(timer_expire_time_ns(ohci->eof_timer), due);

    struct {
        const char *what;
        std::function<void()> spoil;
    } rows[] = {
        {"done_count 8", [&] { ohci->done_count = 8; }},
        {"done_count -1", [&] { ohci->done_count = -1; }},
        {"port bits", [&] { ohci->rhport[0].ctrl |= 0x80000000u; }},
        {"status on a missing port", [&] { ohci->rhport[5].ctrl = OHCI_PORT_CCS; }},
        {"port count", [&] { ohci->rhdesc_a = 0x204; }},
        {"misaligned HCCA", [&] { ohci->hcca = kHcca | 0x10; }},
        {"misaligned async TD", [&] { ohci->async_td = kTds | 4; }},
    };
    // done_count has to be 0 to 7, the port count has to match the device's 3 ports, the HCCA must
    // be 256-byte aligned and the TD address 16-byte aligned. Each row breaks one such rule and
    // must be refused.
    for (auto &r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(load(good), 0);
        r.spoil();
        std::vector<uint8_t> bad = save();
        // The good state goes back in before the bad one is loaded, so the refusal comes from the
        // stream and not from fields still spoiled in the device.
        EXPECT_EQ(load(good), 0);
        EXPECT_LT(load(bad), 0);
    }
}

} // namespace
