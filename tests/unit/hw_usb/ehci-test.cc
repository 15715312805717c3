// The EHCI controller on the test PCI host: its capability, operational
// and port registers through BAR 0, the hand-off of ports to a UHCI
// companion, and asynchronous and periodic schedules the test writes into
// guest RAM, run on the test accelerator's virtual clock against the test
// USB devices.
#include "usb-pci-fixture.h"

#include "hw/usb/hcd-ehci.h"
#include "hw/usb/hcd-uhci.h"
#include "hw/core/zdev-properties.h"
#include "system/address-spaces.h"
#include "util/error.h"
#include "migration/stream-util.h"
#include "migration/vmstate.h"

#include <gtest/gtest.h>

namespace
{

// Different slots, so that the EHCI and a companion can sit on the bus together.
constexpr int kDevfn = PCI_DEVFN(8, 0);
constexpr int kUhciDevfn = PCI_DEVFN(9, 0);
constexpr hwaddr kMmio = 0xe3000000;
// The operational registers start where the capability length byte at offset 0 says, 0x20. The
// port registers at 0x64 are 0x44 further on, four bytes for each port.
constexpr hwaddr kOp = 0x20;
constexpr hwaddr kPorts = 0x64;
constexpr uint32_t kRam = (uint32_t)kUsbTestRam;
constexpr uint32_t kFrameList = kRam;      // 4 KiB
constexpr uint32_t kQhs = kRam + 0x1000;   // QHs
constexpr uint32_t kQtds = kRam + 0x2000;  // qTDs
// The largest user is the 1024 iTDs of 64 bytes in the large-gap test: 0x4000 + 0x10000 = 0x14000,
// well short of the buffers at 0x40000.
constexpr uint32_t kItds = kRam + 0x4000;  // iTDs
constexpr uint32_t kData = kRam + 0x40000; // buffers
// An address outside guest RAM, used to make a descriptor fetch fail.
constexpr uint32_t kUnmapped = 0xf0000000;

// In a link pointer bit 0 is the terminate bit and the type sits in bits 2:1, hence the shift by
// one.
constexpr uint32_t kT = NLPTR_TBIT, kTypeQh = NLPTR_TYPE_QH << 1, kTypeItd = NLPTR_TYPE_ITD << 1,
                   kTypeFstn = NLPTR_TYPE_FSTN << 1;

// The endpoint characteristics of a high-speed endpoint.
uint32_t epchar(int addr, int ep, bool head = false, int rl = 0, int mps = 512)
{
    return (uint32_t)addr | (uint32_t)ep << 8 | EHCI_QH_EPS_HIGH << QH_EPCHAR_EPS_SH |
           (head ? QH_EPCHAR_H : 0) | (uint32_t)mps << 16 | (uint32_t)rl << QH_EPCHAR_RL_SH;
}

// A qTD token: PID code 0 OUT, 1 IN, 2 SETUP.
uint32_t tok(int pid, uint32_t bytes, bool ioc = false, uint32_t cpage = 0)
{
    return QTD_TOKEN_ACTIVE | (uint32_t)pid << 8 | 3u << 10 | bytes << 16 |
           (ioc ? QTD_TOKEN_IOC : 0) | cpage << 12;
}

// Fixture for the tests below. make() has to come first, since plug() and companion() use the bus
// of the controller it creates. The static helpers write descriptors into guest RAM, start_async()
// or start_periodic() points the controller at them, and step() lets virtual time pass so that it
// walks them. Checks use both the registers and the controller's own state.
class EhciTest : public UsbPciTest
{
  protected:
    // Creates the controller, maps it at kMmio and resets it. Failures go to error_abort, so a
    // test that expects realize to fail has to create the device itself. With BM false the command
    // register gets 0x2, memory decoding without bus mastering, instead of 0x6.
    void make(const char *type = TYPE_EHCI_USB, uint32_t maxframes = 128, bool bm = true)
    {
        DeviceState *ds = zdev_new(type);
        EXPECT_TRUE(object_property_set_int(OBJECT(ds), "addr", kDevfn, &error_abort));
        EXPECT_TRUE(object_property_set_uint(OBJECT(ds), "maxframes", maxframes, &error_abort));
        // Properties have to be set before realize, so a test sets caps64 before it calls make().
        if (!caps64) {
            ASSERT_TRUE(zdev_realize_and_unref(ds, BUS(host->bus), &error_abort));
        } else {
            EXPECT_TRUE(
                object_property_set_bool(OBJECT(ds), "caps-64bit-addr", true, &error_abort));
            ASSERT_TRUE(zdev_realize_and_unref(ds, BUS(host->bus), &error_abort));
        }
        dev = PCI_DEVICE(ds);
        ehci = &PCI_EHCI(ds)->ehci;
        // BAR 0 gets its address before memory decoding is turned on in the command register.
        cfg_write(kDevfn, 0x10, (uint32_t)kMmio, 4);
        cfg_write(kDevfn, 0x04, bm ? 0x6 : 0x2, 2);
        // Tests start from the reset values of the registers, and go on to read them through the
        // BAR mapped above.
        device_cold_reset(DEVICE(dev));
    }
    // Attaches a UHCI to the EHCI's bus by that bus's name, taking over ports from FIRST on. On
    // failure it returns null with the reason in ERRP; with the default ERRP a failure aborts. It
    // uses one fixed slot, so a second companion has to be built by hand.
    UHCIState *companion(const char *type = "ich9-usb-uhci1", uint32_t first = 0,
                         Error **errp = &error_abort)
    {
        DeviceState *ds = zdev_new(type);
        EXPECT_TRUE(object_property_set_int(OBJECT(ds), "addr", kUhciDevfn, &error_abort));
        zdev_prop_set_string(ds, "masterbus", ehci->bus.zbus.name);
        EXPECT_TRUE(object_property_set_uint(OBJECT(ds), "firstport", first, &error_abort));
        if (!zdev_realize_and_unref(ds, BUS(host->bus), errp)) {
            return nullptr;
        }
        // Recorded after realize has succeeded, so TearDown() does not try to remove a device that
        // was refused.
        uhci_dev = PCI_DEVICE(ds);
        return UHCI(ds);
    }
    void TearDown() override
    {
        // The companion goes before the base class's teardown runs, because it refers to the
        // EHCI's bus.
        if (uhci_dev) {
            remove(uhci_dev);
            uhci_dev = nullptr;
        }
        UsbPciTest::TearDown();
    }
    // A test device of TYPE on root port PORT (0-based), at ADDR; with
    // RESET its port is reset through PORTSC.
    TestUSBDev *plug(int port, int addr, const char *type = TYPE_TEST_USB_HIGH,
                     int mode = TEST_USB_SYNC, bool reset = true)
    {
        DeviceState *d = zdev_new(type);
        // The port property counts from 1, so root port 0 is "1".
        std::string p = std::to_string(port + 1);
        zdev_prop_set_string(d, "port", p.c_str());
        EXPECT_TRUE(zdev_realize_and_unref(d, &ehci->bus.zbus, &error_abort));
        if (reset) {
            // A port reset takes two writes: one sets PRESET, the next clears it, and the port of
            // a high-speed device is enabled at that point.
            port_write(port, PORTSC_PPOWER | PORTSC_PRESET);
            port_write(port, PORTSC_PPOWER);
        }
        TestUSBDev *t = TEST_USB_DEV(d);
        // Set directly in the device, which saves a SET_ADDRESS transfer. It has to follow the
        // port reset, as a USB reset puts the address back to 0.
        t->parent_obj.addr = (uint8_t)addr;
        t->mode = mode;
        return t;
    }

    static uint32_t reg(hwaddr off, unsigned size = 4) { return mmio_read(kMmio + off, size); }
    static void reg_write(hwaddr off, uint32_t v, unsigned size = 4)
    {
        mmio_write(kMmio + off, v, size);
    }
    static uint32_t op(hwaddr off) { return reg(kOp + off); }
    static void op_write(hwaddr off, uint32_t v) { reg_write(kOp + off, v); }
    static uint32_t port(int n) { return reg(kPorts + 4 * n); }
    static void port_write(int n, uint32_t v) { reg_write(kPorts + 4 * n, v); }

    // Writes 12 words, 48 bytes. With the default token of 0 the overlay is inactive, so the
    // controller goes on to NEXT_QTD. The default EPCAP asks for one transaction per micro-frame.
    // The upper address words used with 64-bit addressing, from offset 48 on, are not written.
    static void qh(uint32_t a, uint32_t next, uint32_t ch, uint32_t cur, uint32_t next_qtd,
                   uint32_t alt = kT, uint32_t token = 0, uint32_t epcap = 1u << 30)
    {
        uint32_t w[12] = {next, ch, epcap, cur, next_qtd, alt, token};
        write(a, w, sizeof(w));
    }
    // The first buffer pointer keeps its offset within the page and the other four are
    // page-aligned: BUF = kData + 0x800 is followed by kData + 0x1000, + 0x2000 and so on. Five
    // pages allow 20480 bytes when the buffer starts on a page boundary.
    static void qtd(uint32_t a, uint32_t next, uint32_t alt, uint32_t token, uint32_t buf)
    {
        uint32_t w[8] = {next,
                         alt,
                         token,
                         buf,
                         (buf & ~0xfffu) + 0x1000,
                         (buf & ~0xfffu) + 0x2000,
                         (buf & ~0xfffu) + 0x3000,
                         (buf & ~0xfffu) + 0x4000};
        write(a, w, sizeof(w));
    }
    // Runs the work routine once after NS of virtual time.
    static void step(int64_t ns = 10000000)
    {
        advance(ns);
        aio_bh_poll(zuvo_get_aio_context());
    }
    // The interrupt mask and the list address are in place before the run bit is written. 8 << 16
    // keeps the interrupt threshold at its reset value.
    void start_async(uint32_t list, uint32_t intr = 0)
    {
        op_write(USBINTR, intr);
        op_write(ASYNCLISTADDR, list);
        op_write(USBCMD, (8u << 16) | USBCMD_RUNSTOP | USBCMD_ASE);
    }
    void start_periodic(uint32_t intr = 0)
    {
        op_write(USBINTR, intr);
        op_write(PERIODICLISTBASE, kFrameList);
        op_write(USBCMD, (8u << 16) | USBCMD_RUNSTOP | USBCMD_PSE);
    }
    // Fills all 1024 entries with the same link, so the walk meets it whatever the current frame
    // index is.
    static void frame_list(uint32_t link)
    {
        for (int i = 0; i < 1024; i++) {
            w32(kFrameList + 4 * i, link);
        }
    }
    // Counts the packets the controller holds for the queue, whether or not the device has been
    // given them.
    int packets(EHCIQueue *q)
    {
        int n = 0;
        EHCIPacket *p;
        ZTAILQ_FOREACH(p, &q->packets, next)
        {
            n++;
        }
        return n;
    }
    // Tells a controller reset from a plain stop: the start helpers write a non-zero list address,
    // so finding both addresses at 0 means the registers were reinitialised.
    bool was_reset() const
    {
        return ehci->usbcmd == 0x00080000 && (ehci->usbsts & USBSTS_HALT) &&
               ehci->asynclistaddr == 0 && ehci->periodiclistbase == 0;
    }

    // Points into the device that make() created, so it is stale once that device is removed and
    // until make() runs again.
    EHCIState *ehci = nullptr;
    PCIDevice *uhci_dev = nullptr;
    bool caps64 = false;
};

TEST_F(EhciTest, IdentityCapabilitiesAndConfiguration)
{
    struct {
        const char *type;
        uint32_t id;
        uint32_t rev;
        bool companion;
    } rows[] = {
        {TYPE_EHCI_USB, 0x24cd8086, 0x10, false},
        {TYPE_ICH9_EHCI1, 0x293a8086, 0x03, true},
        {TYPE_ICH9_EHCI2, 0x293c8086, 0x03, true},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.type);
        make(r.type);
        EXPECT_EQ(cfg_read(kDevfn, 0x00, 4), r.id);
        // The class code 0x0c0320 fills the upper three bytes and the revision the lowest one.
        EXPECT_EQ(cfg_read(kDevfn, 0x08, 4), 0x0c032000u | r.rev);
        EXPECT_EQ(cfg_read(kDevfn, 0x3d, 1), 4u);
        EXPECT_EQ(cfg_read(kDevfn, 0x34, 1), 0u);
        EXPECT_EQ(cfg_read(kDevfn, 0x60, 2), 0x2020u);
        EXPECT_EQ(cfg_read(kDevfn, 0x68, 4), 0x00000001u);
        EXPECT_EQ(cfg_read(kDevfn, 0x6c, 4), 0xc0000000u);
        EXPECT_EQ(DEVICE_GET_CLASS(dev)->hotpluggable, !r.companion);
        EXPECT_EQ(ehci->companion_enable, r.companion);
        // Capabilities read byte by byte at any width.
        EXPECT_EQ(reg(0x00, 1), 0x20u);
        EXPECT_EQ(reg(0x02, 2), 0x0100u);
        // The same bytes as the two narrower reads: 0x20 at offset 0 and 0x0100 at offset 2
        // combine to 0x01000020.
        EXPECT_EQ(reg(0x00, 4), 0x01000020u);
        EXPECT_EQ(reg(0x04, 4), 0x00000006u);
        EXPECT_EQ(reg(0x08, 4), 0x00006880u);
        EXPECT_EQ(reg(0x0c, 4), 0u);
        // Capability registers ignore writes, so the value is still 6.
        reg_write(0x04, 0xff, 1);
        EXPECT_EQ(reg(0x04, 1), 6u);
        // Reset values.
        EXPECT_EQ(op(USBCMD), 0x00080000u);
        EXPECT_EQ(op(USBSTS), USBSTS_HALT);
        for (int i = 0; i < 6; i++) {
            EXPECT_EQ(port(i), PORTSC_PPOWER);
        }
        // The next pass creates its controller in the same slot, so this one has to go first.
        // Clearing dev keeps a stale pointer from outliving it.
        remove(dev);
        dev = nullptr;
    }
}

TEST_F(EhciTest, MaxframesRangeAndTooManyPorts)
{
    // Two values below the range of 8 to 512 and two above it, with 7 and 513 right next to the
    // limits.
    for (uint32_t mf : {4u, 7u, 513u, 1024u}) {
        // Built here and not with make(), whose error_abort would end the program on the failure
        // expected here.
        DeviceState *ds = zdev_new(TYPE_EHCI_USB);
        EXPECT_TRUE(object_property_set_uint(OBJECT(ds), "maxframes", mf, &error_abort));
        Error *err = nullptr;
        EXPECT_FALSE(zdev_realize_and_unref(ds, BUS(host->bus), &err));
        ASSERT_NE(err, nullptr);
        EXPECT_EQ(std::string(error_get_pretty(err)),
                  "maxframes " + std::to_string(mf) + " out if range (8 .. 512)");
        error_free(err);
    }
    // Both ends of the range are accepted.
    for (uint32_t mf : {8u, 512u}) {
        make(TYPE_EHCI_USB, mf);
        remove(dev);
        dev = nullptr;
    }
}

TEST_F(EhciTest, OperationalRegisterEdgeCases)
{
    make();
    // FRINDEX reads whole frames; a write also moves the commit point.
    op_write(FRINDEX, 0xffff);
    // 0xffff is stored as its low 14 bits, 0x3fff, and reads back with the three micro-frame bits
    // cleared, 0x3ff8. In the same way 0x1235 reads as 0x1230.
    EXPECT_EQ(op(FRINDEX), 0x3ff8u);
    EXPECT_EQ(ehci->frindex, 0x3fffu);
    EXPECT_EQ(ehci->usbsts_frindex, 0x3fffu);
    op_write(FRINDEX, 0x1235);
    EXPECT_EQ(op(FRINDEX), 0x1230u);
    // The frame list size stays 1024.
    op_write(USBCMD, 0x00080000 | USBCMD_FLS);
    EXPECT_EQ(op(USBCMD), 0x00080000u);
    // Only the threshold changed: nothing restarts.
    ehci->last_run_ns = 5;
    ehci->async_stepdown = 7;
    op_write(USBCMD, 0x00200000);
    EXPECT_EQ(ehci->last_run_ns, 5u);
    EXPECT_EQ(ehci->async_stepdown, 7u);
    EXPECT_EQ(op(USBCMD), 0x00200000u);
    op_write(USBCMD, 0x00200000 | USBCMD_RUNSTOP);
    EXPECT_EQ(ehci->last_run_ns, (uint64_t)zuvo_clock_get_ns(ZUVO_CLOCK_VIRTUAL));
    EXPECT_EQ(ehci->async_stepdown, 0u);
    EXPECT_EQ(op(USBSTS) & USBSTS_HALT, 0u);
    // USBSTS: bits 5:0 write-1-to-clear, the rest read-only.
    ehci->usbsts |= 0x3f;
    op_write(USBSTS, USBSTS_INT | USBSTS_PCD | USBSTS_HALT | USBSTS_ASS);
    // Of the bits written, INT and PCD are in the clearable range: 0x3f & ~0x05 = 0x3a. Writing
    // HALT and ASS sets nothing.
    EXPECT_EQ(op(USBSTS), 0x3au);
    // USBINTR keeps 6 bits.
    op_write(USBINTR, 0xffffffff);
    EXPECT_EQ(op(USBINTR), 0x3fu);
    // CTRLDSSEGMENT needs 64-bit addressing.
    op_write(CTRLDSSEGMENT, 0x12);
    EXPECT_EQ(op(CTRLDSSEGMENT), 0u);
    // CONFIGFLAG keeps bit 0.
    op_write(CONFIGFLAG, 0xff);
    EXPECT_EQ(op(CONFIGFLAG), 1u);
    // Stopping with both schedules idle halts.
    op_write(USBCMD, 0x00080000);
    // The halt shows right after the register write, without a step.
    EXPECT_EQ(op(USBSTS) & USBSTS_HALT, USBSTS_HALT);
}

TEST_F(EhciTest, Ctrldssegment64Bit)
{
    caps64 = true;
    make();
    // Bit 0 of this byte announces 64-bit addressing: 0x80 becomes 0x81.
    EXPECT_EQ(reg(0x08, 1), 0x81u);
    ehci->ctrldssegment_default = 0x100;
    op_write(CTRLDSSEGMENT, 0x2);
    // The default is ORed into what the guest writes: 0x100 | 0x2 = 0x102.
    EXPECT_EQ(op(CTRLDSSEGMENT), 0x102u);
}

TEST_F(EhciTest, TransferWith64BitAddressing)
{
    caps64 = true;
    make();
    TestUSBDev *d = plug(0, 3);
    const uint8_t data[4] = {1, 2, 3, 4};
    write(kData, data, sizeof(data));
    qtd(kQtds, kT, kT, tok(0, 4, true), kData);
    qh(kQhs, kQhs | kTypeQh, epchar(3, 1, true), 0, kQtds);
    // The upper halves of the QH's buffer pages are guest memory now: the
    // overlay writes them back.
    w32(kQhs + 48, 0xdeadbeef);
    start_async(kQhs, USBSTS_INT);
    step();
    EXPECT_EQ(d->last_out_len, 4);
    EXPECT_EQ(memcmp(d->last_out, data, 4), 0);
    EXPECT_EQ(r32(kQtds + 8) & QTD_TOKEN_ACTIVE, 0u);
    // qtd() writes 8 words and leaves the qTD's own upper address words at 0; the overlay copies
    // that 0 over the marker.
    EXPECT_EQ(r32(kQhs + 48), 0u) << "bufptr_hi[0] from the qTD";
    EXPECT_EQ(op(USBSTS) & USBSTS_INT, USBSTS_INT);
    // A segment other than 0 moves every descriptor out of guest RAM.
    qtd(kQtds, kT, kT, tok(0, 4), kData);
    // Segment 1 puts the descriptor addresses 4 GiB higher, so the fetch fails and the qTD just
    // rewritten stays active.
    op_write(CTRLDSSEGMENT, 1);
    step();
    EXPECT_EQ(op(USBSTS) & USBSTS_HSE, USBSTS_HSE);
    EXPECT_EQ(r32(kQtds + 8) & QTD_TOKEN_ACTIVE, QTD_TOKEN_ACTIVE);
}

TEST_F(EhciTest, PortEnableOnlyThroughResetOfAHighSpeedDevice)
{
    make();
    // Nothing attached: PED written 1 stays clear.
    port_write(0, PORTSC_PPOWER | PORTSC_PED);
    EXPECT_EQ(port(0), PORTSC_PPOWER);
    TestUSBDev *hs = plug(0, 1, TYPE_TEST_USB_HIGH, TEST_USB_SYNC, false);
    EXPECT_EQ(port(0), PORTSC_PPOWER | PORTSC_CONNECT | PORTSC_CSC);
    EXPECT_EQ(op(USBSTS) & USBSTS_PCD, USBSTS_PCD);
    port_write(0, PORTSC_PPOWER | PORTSC_PED);
    EXPECT_EQ(port(0) & PORTSC_PED, 0u) << "PED cannot be set by a write";
    port_write(0, PORTSC_PPOWER | PORTSC_PRESET);
    EXPECT_EQ(port(0) & (PORTSC_PRESET | PORTSC_PED), PORTSC_PRESET);
    port_write(0, PORTSC_PPOWER);
    // Ending the reset enables the port and also clears the connect change that was still set
    // before it.
    EXPECT_EQ(port(0), PORTSC_PPOWER | PORTSC_CONNECT | PORTSC_PED);
    EXPECT_EQ(hs->parent_obj.state, USB_STATE_DEFAULT);
    // PED clears on a write of 0; CSC is write-1-to-clear.
    port_write(0, PORTSC_PPOWER);
    EXPECT_EQ(port(0), PORTSC_PPOWER | PORTSC_CONNECT);

    // A full-speed-only device cannot attach without a companion; a
    // full+high one is enabled at the end of its reset.
    plug(1, 2, TYPE_TEST_USB_FULLHIGH);
    EXPECT_EQ(port(1), PORTSC_PPOWER | PORTSC_CONNECT | PORTSC_PED) << "CSC cleared by the reset";
}

TEST_F(EhciTest, StandaloneRefusesACompanion)
{
    make();
    Error *err = nullptr;
    // Passing a local error instead of the default error_abort lets the refusal come back as a
    // null pointer.
    EXPECT_EQ(companion("ich9-usb-uhci1", 0, &err), nullptr);
    ASSERT_NE(err, nullptr);
    EXPECT_NE(strstr(error_get_pretty(err), "doesn't support companion"), nullptr);
    error_free(err);
    // The refused companion must not be counted in the structural parameters.
    EXPECT_EQ(reg(0x05, 1), 0u);
}

TEST_F(EhciTest, CompanionRegistrationErrors)
{
    make(TYPE_ICH9_EHCI1);
    Error *err = nullptr;
    // The controller has six ports and a companion takes two, so the last possible first port is
    // 4.
    EXPECT_EQ(companion("ich9-usb-uhci1", 5, &err), nullptr);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_pretty(err), "firstport must be between 0 and 4");
    error_free(err);
    // The error pointer has to be null again before it can receive another error.
    err = nullptr;
    ASSERT_NE(companion("ich9-usb-uhci1", 2), nullptr);
    // The high nibble is the number of companions, 1, and the low nibble the ports of each, 2.
    EXPECT_EQ(reg(0x05, 1), 0x12u);
    for (int i = 0; i < 6; i++) {
        // Right after registration the two ports show POWNER alone; port power comes back with the
        // reset below.
        EXPECT_EQ(port(i), i == 2 || i == 3 ? PORTSC_POWNER : PORTSC_PPOWER) << i;
    }
    // A reset keeps the companion's ports with it.
    device_cold_reset(DEVICE(dev));
    EXPECT_EQ(port(2), PORTSC_POWNER | PORTSC_PPOWER);
    EXPECT_EQ(port(1), PORTSC_PPOWER);
    // Ports 3-4 (1-based 4-5) overlap the first companion.
    DeviceState *ds = zdev_new("ich9-usb-uhci2");
    EXPECT_TRUE(object_property_set_int(OBJECT(ds), "addr", PCI_DEVFN(10, 0), &error_abort));
    zdev_prop_set_string(ds, "masterbus", ehci->bus.zbus.name);
    EXPECT_TRUE(object_property_set_uint(OBJECT(ds), "firstport", 3, &error_abort));
    EXPECT_FALSE(zdev_realize_and_unref(ds, BUS(host->bus), &err));
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_pretty(err),
                 "firstport 3 asks for ports 3-4, but port 3 has a companion assigned already");
    error_free(err);
}

TEST_F(EhciTest, OwnerHandOffBetweenCompanionAndEhci)
{
    make(TYPE_ICH9_EHCI1);
    UHCIState *u = companion();
    ASSERT_NE(u, nullptr);
    // The reset after registration gives the companion's ports both POWNER and PPOWER, which the
    // check on port 0 relies on.
    device_cold_reset(DEVICE(dev));
    // A full-speed device on a companion-owned port reaches the UHCI.
    TestUSBDev *d = plug(0, 1, TYPE_TEST_USB_FULLHIGH, TEST_USB_SYNC, false);
    EXPECT_EQ(u->ports[0].port.dev, &d->parent_obj);
    EXPECT_EQ(u->ports[0].ctrl & UHCI_PORT_CCS, UHCI_PORT_CCS);
    EXPECT_EQ(port(0), PORTSC_POWNER | PORTSC_PPOWER);
    // CONFIGFLAG 1: detached from the companion, attached here.
    op_write(CONFIGFLAG, 1);
    EXPECT_EQ(u->ports[0].port.dev, nullptr);
    EXPECT_EQ(u->ports[0].ctrl & UHCI_PORT_CCS, 0u);
    EXPECT_EQ(u->ports[0].ctrl & UHCI_PORT_CSC, UHCI_PORT_CSC);
    EXPECT_EQ(port(0), PORTSC_PPOWER | PORTSC_CONNECT | PORTSC_CSC);
    // CONFIGFLAG moves the ports together: port 1 has no device but leaves the companion as well.
    EXPECT_EQ(port(1), PORTSC_PPOWER);
    // The guest gives it back by writing POWNER.
    port_write(0, PORTSC_PPOWER | PORTSC_POWNER);
    EXPECT_EQ(port(0) & (PORTSC_POWNER | PORTSC_CONNECT), PORTSC_POWNER);
    EXPECT_EQ(u->ports[0].port.dev, &d->parent_obj);
    EXPECT_EQ(u->ports[0].ctrl & UHCI_PORT_CCS, UHCI_PORT_CCS);
    // Unplugged on the companion: the port returns to the EHCI.
    object_unparent(OBJECT(d));
    EXPECT_EQ(port(0) & PORTSC_POWNER, 0u);
    EXPECT_EQ(u->ports[0].port.dev, nullptr);
    EXPECT_EQ(u->ports[0].ctrl & UHCI_PORT_CCS, 0u);
}

TEST_F(EhciTest, EndpointWakeupBehindAHubFollowsTheRootPort)
{
    make(TYPE_ICH9_EHCI1);
    ASSERT_NE(companion(), nullptr);
    device_cold_reset(DEVICE(dev));
    DeviceState *hub = zdev_new("usb-hub");
    zdev_prop_set_string(hub, "port", "1");
    ASSERT_TRUE(zdev_realize_and_unref(hub, &ehci->bus.zbus, &error_abort));
    DeviceState *d = zdev_new(TYPE_TEST_USB_FULL);
    zdev_prop_set_string(d, "port", "1.8");
    ASSERT_TRUE(zdev_realize_and_unref(d, &ehci->bus.zbus, &error_abort));
    USBDevice *u = USB_DEVICE(d);
    // Index 7 is beyond the six root ports. Looking it up in portsc[] would read past the array,
    // so the controller has to follow the hub up to root port 0.
    ASSERT_EQ(u->port->index, 7) << "a hub port, not a root port";
    // The root port is the companion's: the EHCI does not wake up.
    ehci->bus.ops->wakeup_endpoint(&ehci->bus, &u->ep_ctl, 0);
    EXPECT_EQ(ehci->periodic_sched_active, 0u);
    // Handed to the EHCI, an endpoint there wakes the periodic schedule.
    ehci->portsc[0] &= ~PORTSC_POWNER;
    ehci->bus.ops->wakeup_endpoint(&ehci->bus, &u->ep_ctl, 0);
    EXPECT_EQ(ehci->periodic_sched_active, PERIODIC_ACTIVE);
    ehci->portsc[0] |= PORTSC_POWNER;
}

TEST_F(EhciTest, HcresetDetachesReattachesAndResetsDevices)
{
    make();
    TestUSBDev *d = plug(2, 5);
    EXPECT_EQ(port(2), PORTSC_PPOWER | PORTSC_CONNECT | PORTSC_PED);
    op_write(CONFIGFLAG, 1);
    op_write(ASYNCLISTADDR, kQhs);
    op_write(USBCMD, USBCMD_RUNSTOP | USBCMD_ASE);
    // Puts the device in a known state just before the reset, whose effect on the address is
    // checked below.
    d->parent_obj.state = USB_STATE_DEFAULT;
    op_write(USBCMD, USBCMD_HCRESET);
    EXPECT_EQ(op(USBCMD), 0x00080000u);
    // The port change bit comes from attaching the device again during the reset.
    EXPECT_EQ(op(USBSTS), USBSTS_HALT | USBSTS_PCD);
    EXPECT_EQ(op(CONFIGFLAG), 0u);
    EXPECT_EQ(op(ASYNCLISTADDR), 0u);
    // Re-attached (connect and change, not enabled) and given a USB reset.
    EXPECT_EQ(port(2), PORTSC_PPOWER | PORTSC_CONNECT | PORTSC_CSC);
    EXPECT_EQ(d->parent_obj.addr, 0);
    EXPECT_TRUE(d->parent_obj.attached);
}

TEST_F(EhciTest, BusMasterToggleSwitchesTheDmaSpace)
{
    make();
    AddressSpace *bm = pci_get_address_space(dev);
    EXPECT_EQ(ehci->as, bm);
    // 0x2 drops the bus master bit and keeps memory decoding.
    cfg_write(kDevfn, 0x04, 0x2, 2);
    EXPECT_EQ(ehci->as, &address_space_memory);
    cfg_write(kDevfn, 0x04, 0x6, 2);
    EXPECT_EQ(ehci->as, bm);
    // A write that does not touch the command byte changes nothing.
    ehci->as = nullptr;
    cfg_write(kDevfn, 0x0c, 0x10, 1);
    EXPECT_EQ(ehci->as, nullptr);
    cfg_write(kDevfn, 0x04, 0x6, 2);
}

TEST_F(EhciTest, LargeGapProcessesAtMostEightTimesMaxframesMicroFrames)
{
    // With maxframes at 16, one run handles at most 8 x 16 = 128 micro-frames.
    make(TYPE_EHCI_USB, 16);
    // Each frame's entry is its own iTD with one active OUT transaction to
    // no device: a walked frame clears it.
    for (uint32_t i = 0; i < 1024; i++) {
        uint32_t a = kItds + 64 * i;
        // The first of the eight transaction slots is active, with 8 bytes to send. The other
        // seven stay 0.
        uint32_t w[16] = {kT, ITD_XACT_ACTIVE | 8u << 16};
        // The low bits of the first buffer pointer hold device and endpoint, which works because
        // kData is page-aligned.
        w[9] = kData | 9u; // device 9, endpoint 0
        w[10] = 64;        // OUT, max packet 64
        w[11] = 1;         // mult 1
        write(a, w, sizeof(w));
        w32(kFrameList + 4 * i, a | kTypeItd);
    }
    start_periodic();
    uint32_t f0 = ehci->frindex;
    uint64_t t0 = ehci->last_run_ns;
    // Ten seconds: 80000 micro-frames, of which 8 x 16 run.
    advance(10000000000);
    aio_bh_poll(zuvo_get_aio_context());
    int walked = 0;
    for (uint32_t i = 0; i < 1024; i++) {
        walked += !(r32(kItds + 64 * i + 4) & ITD_XACT_ACTIVE);
    }
    // 128 micro-frames are 16 whole frames, and each frame has an iTD of its own.
    EXPECT_EQ(walked, 16);
    // The index moves by the whole gap although most of it was not walked: 80000 & 0x3fff = 14464.
    // The time of the last run advances by all 80000 micro-frames too, so the skipped ones are not
    // made up later.
    EXPECT_EQ(ehci->frindex, (f0 + 80000) & 0x3fff);
    EXPECT_EQ(ehci->last_run_ns, t0 + 80000ull * 125000);
}

// ---- Asynchronous schedule ----

TEST_F(EhciTest, CircularQtdListIsQueuedOncePerQtd)
{
    make();
    TestUSBDev *d = plug(0, 3, TYPE_TEST_USB_HIGH, TEST_USB_ASYNC);
    uint32_t t1 = kQtds, t2 = kQtds + 0x40, t3 = kQtds + 0x80;
    qtd(t1, t2, kT, tok(0, 16), kData);
    qtd(t2, t3, kT, tok(0, 16), kData + 0x100);
    // The third qTD links back to the first, closing the ring.
    qtd(t3, t1, kT, tok(0, 16), kData + 0x200);
    qh(kQhs, kQhs | kTypeQh, epchar(3, 1, true), 0, t1);
    start_async(kQhs);
    // Several walks, since each could queue the ring's active qTDs again.
    step();
    step();
    step();
    EHCIQueue *q = ZTAILQ_FIRST(&ehci->aqueues);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(packets(q), 3);
    EXPECT_EQ(d->data_calls, 1) << "the device holds the first, the rest wait in its queue";
    EXPECT_EQ(ehci->astate, (uint32_t)EST_ACTIVE);
}

TEST_F(EhciTest, LongChainIsQueuedAheadOnlySoFar)
{
    make();
    TestUSBDev *d = plug(0, 3, TYPE_TEST_USB_HIGH, TEST_USB_ASYNC);
    // 1000 qTDs of 32 bytes need 32000 bytes, more than the 8 KiB between kQtds and kItds, so the
    // chain gets an area of its own.
    const uint32_t chain = kRam + 0x80000;
    for (uint32_t i = 0; i < 1000; i++) {
        qtd(chain + 32 * i, i + 1 < 1000 ? chain + 32 * (i + 1) : kT, kT, tok(0, 8), kData);
    }
    qh(kQhs, kQhs | kTypeQh, epchar(3, 1, true), 0, chain);
    start_async(kQhs);
    for (int i = 0; i < 10; i++) {
        step();
    }
    EHCIQueue *q = ZTAILQ_FIRST(&ehci->aqueues);
    ASSERT_NE(q, nullptr);
    // Ten walks do not push the queue beyond 256 packets, while the device has been given one.
    EXPECT_EQ(packets(q), 256);
    EXPECT_EQ(d->data_calls, 1);
}

TEST_F(EhciTest, ShortInContinuesAtTheAlternateQtdAndInterrupts)
{
    make();
    TestUSBDev *d = plug(0, 2);
    // The device answers with 4 bytes to a request for 64, which makes the transfer short.
    d->reply_len = 4;
    const uint8_t setup[8] = {0xc0, 0x02, 0, 0, 0, 0, 64, 0};
    write(kData, setup, sizeof(setup));
    uint32_t ts = kQtds, tin = kQtds + 0x40, tstat = kQtds + 0x80, tnext = kQtds + 0xc0;
    qtd(ts, tin, kT, tok(2, 8), kData);
    // The qTD has two ways on: tnext if all 64 bytes arrive, tstat after a short packet. The
    // toggle bit is set because the data stage of a control transfer starts with DATA1.
    qtd(tin, tnext, tstat, tok(1, 64) | QTD_TOKEN_DTOGGLE, kData + 0x100);
    qtd(tstat, kT, kT, tok(0, 0, true) | QTD_TOKEN_DTOGGLE, 0);
    qtd(tnext, kT, kT, tok(1, 64), kData + 0x200);
    // DTC makes the controller take the data toggle from each qTD and not from the overlay, as a
    // control endpoint needs.
    qh(kQhs, kQhs | kTypeQh, epchar(2, 0, true) | QH_EPCHAR_DTC, 0, ts);
    start_async(kQhs, USBSTS_INT);
    step();
    step();
    EXPECT_EQ(r32(ts + 8) & QTD_TOKEN_ACTIVE, 0u);
    uint32_t in_tok = r32(tin + 8);
    EXPECT_EQ(in_tok & QTD_TOKEN_ACTIVE, 0u);
    EXPECT_EQ(get_field(in_tok, QTD_TOKEN_TBYTES), 60u) << "4 of 64 bytes came";
    EXPECT_EQ(r32(kData + 0x100), 0x03020100u);
    EXPECT_EQ(r32(tstat + 8) & QTD_TOKEN_ACTIVE, 0u) << "the alternate qTD ran";
    EXPECT_EQ(r32(tnext + 8) & QTD_TOKEN_ACTIVE, QTD_TOKEN_ACTIVE) << "next was skipped";
    EXPECT_EQ(op(USBSTS) & USBSTS_INT, USBSTS_INT);
}

// After an interrupt the asynchronous schedule requested, a vCPU going idle
// (the guest done queueing from its handler) walks the schedule at once,
// without waiting for the frame timer; without such an interrupt, or once a
// walk has found the new work, it does nothing.
TEST_F(EhciTest, AVcpuGoingIdleAfterAnAsyncInterruptWalksOnce)
{
    make();
    plug(0, 2);
    uint32_t a = kQtds, b = kQtds + 0x40, c = kQtds + 0x80, d = kQtds + 0xc0;
    // Calls the notifier directly and runs the bottom halves without moving the clock, so any
    // progress comes from the idle hook and not from the frame timer.
    auto idle = [this] {
        ehci->cpu_idle.notify(&ehci->cpu_idle, nullptr);
        aio_bh_poll(zuvo_get_aio_context());
    };
    // A runs without an interrupt: going idle afterwards changes nothing.
    qtd(a, b, kT, tok(1, 64), kData);
    // B, C and D are linked in but inactive, so the queue stops at each of them until the test
    // writes an active token at offset 8.
    qtd(b, c, kT, tok(1, 64, true) & ~QTD_TOKEN_ACTIVE, kData + 0x100);
    qtd(c, d, kT, tok(1, 64) & ~QTD_TOKEN_ACTIVE, kData + 0x200);
    qtd(d, kT, kT, tok(1, 64) & ~QTD_TOKEN_ACTIVE, kData + 0x300);
    qh(kQhs, kQhs | kTypeQh, epchar(2, 1, true), 0, a);
    start_async(kQhs, USBSTS_INT);
    step();
    ASSERT_EQ(r32(a + 8) & QTD_TOKEN_ACTIVE, 0u);
    w32(b + 8, tok(1, 64, true));
    idle();
    EXPECT_NE(r32(b + 8) & QTD_TOKEN_ACTIVE, 0u) << "no interrupt, no early walk";
    // B ends with an interrupt; C, queued after it, runs on the next idle.
    step();
    ASSERT_EQ(r32(b + 8) & QTD_TOKEN_ACTIVE, 0u);
    ASSERT_EQ(op(USBSTS) & USBSTS_INT, USBSTS_INT);
    // Acknowledged as a guest handler would do before it queues more work.
    op_write(USBSTS, USBSTS_INT);
    w32(c + 8, tok(1, 64));
    idle();
    EXPECT_EQ(r32(c + 8) & QTD_TOKEN_ACTIVE, 0u) << "the idle vCPU started a walk";
    // That walk found work, so the watch is over: D waits for the timer.
    w32(d + 8, tok(1, 64));
    idle();
    EXPECT_NE(r32(d + 8) & QTD_TOKEN_ACTIVE, 0u);
    step();
    EXPECT_EQ(r32(d + 8) & QTD_TOKEN_ACTIVE, 0u);
}

TEST_F(EhciTest, RewrittenActiveQtdIsCancelled)
{
    make();
    TestUSBDev *d = plug(0, 3, TYPE_TEST_USB_HIGH, TEST_USB_ASYNC);
    qtd(kQtds, kT, kT, tok(1, 64), kData);
    qh(kQhs, kQhs | kTypeQh, epchar(3, 1, true), 0, kQtds);
    start_async(kQhs);
    step();
    // The device holds the packet, so the qTD is in flight when the guest rewrites it.
    ASSERT_NE(d->pending, nullptr);
    EXPECT_EQ(d->data_calls, 1);
    // The guest moves the buffer of the qTD in flight.
    w32(kQtds + 12, kData + 0x800);
    step();
    EXPECT_EQ(d->cancel_calls, 1);
    EXPECT_EQ(d->data_calls, 2) << "resubmitted as the new qTD";
    EHCIQueue *q = ZTAILQ_FIRST(&ehci->aqueues);
    ASSERT_NE(q, nullptr);
    ASSERT_EQ(packets(q), 1);
    EXPECT_EQ(ZTAILQ_FIRST(&q->packets)->qtd.bufptr[0], kData + 0x800);
}

TEST_F(EhciTest, ListWithoutHeadIdles)
{
    make();
    TestUSBDev *d = plug(0, 3);
    qtd(kQtds, kT, kT, tok(0, 8), kData);
    // No QH in the ring has the H bit, so the walk has no place to start: the schedule stays on
    // but nothing is queued.
    qh(kQhs, kQhs | kTypeQh, epchar(3, 1, false), 0, kQtds);
    start_async(kQhs);
    step();
    step();
    EXPECT_EQ(d->data_calls, 0);
    EXPECT_EQ(ehci->astate, (uint32_t)EST_ACTIVE);
    EXPECT_EQ(op(USBSTS) & USBSTS_ASS, USBSTS_ASS);
    EXPECT_TRUE(ZTAILQ_EMPTY(&ehci->aqueues));
}

TEST_F(EhciTest, QhMetTwiceEndsTheWalk)
{
    make();
    // A device that NAKs leaves the qTDs active, so data_calls would rise with each further visit
    // to B or C.
    TestUSBDev *d = plug(0, 3, TYPE_TEST_USB_HIGH, TEST_USB_NAK);
    uint32_t a = kQhs, b = kQhs + 0x40, c = kQhs + 0x80;
    qtd(kQtds, kT, kT, tok(0, 8), kData);
    qtd(kQtds + 0x40, kT, kT, tok(0, 8), kData);
    // A (head) -> B -> C -> B: the loop never comes back to the head.
    qh(a, b | kTypeQh, epchar(3, 0, true), 0, kT);
    qh(b, c | kTypeQh, epchar(3, 1), 0, kQtds);
    qh(c, b | kTypeQh, epchar(3, 2), 0, kQtds + 0x40);
    start_async(a);
    step();
    EXPECT_EQ(d->data_calls, 2) << "B and C once each";
    EXPECT_EQ(ehci->astate, (uint32_t)EST_ACTIVE);
}

TEST_F(EhciTest, NakKeepsTheQtdActiveAndClearsNakCnt)
{
    make();
    TestUSBDev *d = plug(0, 3, TYPE_TEST_USB_HIGH, TEST_USB_NAK);
    qtd(kQtds, kT, kT, tok(1, 8), kData);
    qh(kQhs, kQhs | kTypeQh, epchar(3, 1, true, 5), 0, kQtds);
    start_async(kQhs);
    step();
    EXPECT_GE(d->data_calls, 1);
    // The whole token is unchanged: still active, with the byte count and the error counter as
    // they were.
    EXPECT_EQ(r32(kQtds + 8), tok(1, 8));
    // Offset 20 is the alternate pointer in the overlay, whose low bits carry the NAK counter.
    // Offsets 12 and 24 below are the current qTD and the overlay's token.
    uint32_t alt = r32(kQhs + 20);
    EXPECT_EQ(get_field(alt, QH_ALTNEXT_NAKCNT), 0u) << "reloaded to 5 by the overlay, then 0";
    EXPECT_EQ(r32(kQhs + 12), kQtds);
    EXPECT_EQ(r32(kQhs + 24) & QTD_TOKEN_ACTIVE, QTD_TOKEN_ACTIVE);
    // Tried again on the next walk, then taken.
    int calls = d->data_calls;
    step();
    EXPECT_GT(d->data_calls, calls);
    d->mode = TEST_USB_SYNC;
    step();
    EXPECT_EQ(r32(kQtds + 8) & QTD_TOKEN_ACTIVE, 0u);
    EXPECT_EQ(get_field(r32(kQtds + 8), QTD_TOKEN_TBYTES), 0u);
}

TEST_F(EhciTest, CraftedAsyncSchedules)
{
    // The two outcomes exclude each other: a malformed schedule resets the controller, a failed
    // fetch raises a host system error and stops it. 20481 bytes is one more than five pages of
    // 4096 hold.
    struct {
        const char *what;
        uint32_t token;
        uint32_t qh_next;
        bool qh_unmapped;
        bool reset;
        bool hse;
    } rows[] = {
        {"C_Page 5", tok(0, 8, false, 5), kQhs | kTypeQh, false, true, false},
        {"C_Page 4 crossing into page 5", tok(0, 0x1000, false, 4), kQhs | kTypeQh, false, true,
         false},
        {"more than 20480 bytes", tok(0, 20481), kQhs | kTypeQh, false, true, false},
        {"SETUP to endpoint 1", tok(2, 8), kQhs | kTypeQh, false, true, false},
        {"PID code 3 to endpoint 1", tok(3, 8), kQhs | kTypeQh, false, true, false},
        {"an iTD on the async list", tok(0, 8), kQhs | kTypeItd, false, true, false},
        {"a QH in unmapped memory", tok(0, 8), kQhs | kTypeQh, true, false, true},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.what);
        make();
        plug(0, 3);
        // The offset matters for the row that starts in C_Page 4: 0x800 + 0x1000 = 0x1800 runs
        // past the end of that page, and there is no page 5.
        uint32_t buf = kData | 0x800;
        qtd(kQtds, kT, kT, r.token, buf);
        // The next QH: itself, or something else on the async list.
        uint32_t next = r.qh_next == (kQhs | kTypeItd) ? (kQhs + 0x40) | kTypeItd : r.qh_next;
        qh(kQhs, next, epchar(3, 1, true), 0, kQtds);
        qh(kQhs + 0x40, kQhs | kTypeQh, epchar(3, 2), 0, kT);
        start_async(r.qh_unmapped ? kUnmapped : kQhs);
        step();
        EXPECT_EQ(was_reset(), r.reset);
        EXPECT_EQ((op(USBSTS) & USBSTS_HSE) != 0, r.hse);
        EXPECT_TRUE(ehci->astate == EST_ACTIVE || ehci->astate == EST_INACTIVE);
        if (r.hse) {
            // The error clears the run bit at once; the state goes inactive and the halt bit is
            // checked after one more step.
            EXPECT_EQ(op(USBCMD) & USBCMD_RUNSTOP, 0u);
            step();
            EXPECT_EQ(ehci->astate, (uint32_t)EST_INACTIVE);
            EXPECT_EQ(op(USBSTS) & USBSTS_HALT, USBSTS_HALT);
        }
        remove(dev);
        dev = nullptr;
    }
}

// A qTD in device registers: it always reads active, OUT, 0 bytes and
// linked to itself, and its write-backs vanish.
constexpr hwaddr kStickyQtd = 0xe4000000;

// Answers by word offset: the next pointer leads back to the qTD itself, the alternate one
// terminates, and the token is active each time. The buffer pointers read as 0.
uint64_t sticky_read(void *, hwaddr addr, unsigned)
{
    switch (addr) {
    case 0:
        return (uint32_t)kStickyQtd;
    case 4:
        return kT;
    case 8:
        return tok(0, 0);
    default:
        return 0;
    }
}

// Dropping the write-back means the active bit cannot be cleared, so the qTD looks new on each
// fetch.
void sticky_write(void *, hwaddr, uint64_t, unsigned) {}

// Access is fixed at 4 bytes, which matches the word offsets that the read callback tests for.
const MemoryRegionOps sticky_ops = {
    .read = sticky_read,
    .write = sticky_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {.min_access_size = 4, .max_access_size = 4},
};

TEST_F(EhciTest, WalkOverAQtdWhoseWriteBackDoesNotStickEnds)
{
    make();
    // The memory map drops its references to the region after the test
    // body: it outlives the test.
    static MemoryRegion mr;
    static bool once;
    // The region is static, so it is initialised once even if the test runs again in the same
    // process.
    if (!once) {
        once = true;
        memory_region_init_io(&mr, nullptr, &sticky_ops, nullptr, "sticky-qtd", 0x1000);
    }
    // Mapped for this test and taken out at its end, so that other tests do not find it at this
    // address.
    memory_region_add_subregion(get_system_memory(), kStickyQtd, &mr);
    TestUSBDev *d = plug(0, 3);
    qh(kQhs, kQhs | kTypeQh, epchar(3, 1, true), 0, (uint32_t)kStickyQtd);
    start_async(kQhs);
    step();
    EXPECT_EQ(ehci->astate, (uint32_t)EST_ACTIVE);
    // The qTD completes again and again within one walk. The bounds show that the controller kept
    // going for a while and then gave up, without fixing the exact limit.
    EXPECT_GT(d->data_calls, 100);
    EXPECT_LT(d->data_calls, 1000) << "the walk was cut short";
    int first = d->data_calls;
    step();
    // The second walk is limited in the same way: the total is at most twice that of the first.
    EXPECT_LT(d->data_calls, 2 * first + 1);
    memory_region_del_subregion(get_system_memory(), &mr);
}

// ---- Periodic schedule ----

TEST_F(EhciTest, SeventeenthItdResetsTheController)
{
    // Sixteen linked iTDs are accepted in a frame and one more is not, so both sides of the limit
    // are tested.
    for (int n : {16, 17}) {
        SCOPED_TRACE(n);
        make();
        for (int i = 0; i < n; i++) {
            uint32_t a = kItds + 64 * (uint32_t)i;
            // Apart from the link the iTD is all zeros. It has no active transaction, so the
            // length of the chain is what causes the reset.
            uint32_t w[16] = {i + 1 < n ? (a + 64) | kTypeItd : kT};
            write(a, w, sizeof(w));
        }
        frame_list(kItds | kTypeItd);
        start_periodic();
        step();
        EXPECT_EQ(was_reset(), n == 17);
        remove(dev);
        dev = nullptr;
    }
}

TEST_F(EhciTest, FstnIsAProcessingError)
{
    make();
    // No descriptor is written at kQhs: the type bits in the link are what the walk objects to.
    frame_list(kQhs | kTypeFstn);
    start_periodic();
    step();
    EXPECT_TRUE(was_reset());
}

// ---- Saved state ----

TEST_F(EhciTest, CraftedStatesAreRefused)
{
    make();
    const VMStateDescription *vmsd = &vmstate_ehci;
    EXPECT_STREQ(vmsd->name, "ehci-core");
    EXPECT_EQ(vmsd->version_id, 2);
    EXPECT_STREQ(zdev_get_vmsd(DEVICE(dev))->name, "ehci");
    op_write(FRINDEX, 0x123);
    std::vector<uint8_t> saved = zuvo_test_save_bytes(
        [&](ZUVOFile *f) { vmstate_save_state(f, vmsd, ehci, nullptr, &error_abort); });
    // Saving changes the live controller too: 0x123 is rounded down to a multiple of 8
    // micro-frames, 0x120.
    EXPECT_EQ(ehci->frindex, 0x120u) << "saved at a frame boundary";
    // Field offsets in the stream (all big-endian): usbcmd, usbsts,
    // usbsts_pending, usbsts_frindex, usbintr, frindex, ctrldssegment,
    // periodiclistbase, asynclistaddr, configflag, portsc[6], the timer
    // (8 bytes), last_run_ns (8), async_stepdown, astate, pstate.
    auto at = [](int word) { return (size_t)word * 4; };
    const size_t kFrindex = at(5), kUsbstsFrindex = at(3), kPortsc0 = at(10);
    // Sixteen words make 64 bytes, then come 16 for the timer and the last run and 4 for the
    // step-down, which puts astate at 84 and pstate at 88. A change to the saved fields has to be
    // followed here, or the rows below corrupt the wrong one.
    const size_t kAstate = at(16) + 16 + 4, kPstate = kAstate + 4;
    auto put = [](std::vector<uint8_t> &v, size_t off, uint32_t x) {
        v[off] = (uint8_t)(x >> 24);
        v[off + 1] = (uint8_t)(x >> 16);
        v[off + 2] = (uint8_t)(x >> 8);
        v[off + 3] = (uint8_t)x;
    };
    // Loads a copy with a zero byte appended, so the caller's bytes stay as they are and can be
    // used again. Returns the result of the load, negative when the state is refused.
    auto load = [&](const std::vector<uint8_t> &v) {
        std::vector<uint8_t> s = v;
        s.push_back(0);
        ZUVOFile *f = zuvo_test_input(s);
        Error *err = nullptr;
        int r = vmstate_load_state(f, vmsd, ehci, 2, &err);
        error_free(err);
        zuvo_fclose(f);
        return r;
    };
    EXPECT_EQ(load(saved), 0);
    EXPECT_EQ(ehci->frindex, 0x120u);
    // Each row changes one field of a stream that is known to load, so a refusal can be put down
    // to that field. 0x4000 is the first value beyond the 14 bits of the frame index.
    struct {
        const char *what;
        size_t off;
        uint32_t value;
    } rows[] = {
        {"astate mid-walk", kAstate, EST_FETCHQH},
        {"pstate mid-walk", kPstate, EST_EXECUTE},
        {"astate far out", kAstate, 7},
        {"frindex", kFrindex, 0x4000},
        {"commit point", kUsbstsFrindex, 0x80000000},
        {"POWNER without a companion", kPortsc0, PORTSC_POWNER | PORTSC_PPOWER},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.what);
        std::vector<uint8_t> bad = saved;
        put(bad, r.off, r.value);
        EXPECT_LT(load(bad), 0);
    }
    std::vector<uint8_t> ok = saved;
    put(ok, kAstate, EST_ACTIVE);
    // The states accepted are those in which the controller rests between walks. The good stream
    // also shows that the refused ones did not leave the controller unable to load.
    EXPECT_EQ(load(ok), 0);
    EXPECT_EQ(ehci->astate, (uint32_t)EST_ACTIVE);
}

} // namespace
