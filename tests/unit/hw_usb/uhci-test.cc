// The UHCI controller on the test PCI host: its registers through the I/O
// BAR, and frame schedules the test writes into guest RAM, run on the test
// accelerator's virtual clock against the test USB devices.
#include "usb-pci-fixture.h"

#include "hw/usb/hcd-uhci.h"
#include "hw/core/zdev-properties.h"
#include "hw/southbridge/piix.h"
#include "util/error.h"
#include "migration/stream-util.h"
#include "migration/vmstate.h"

#include <algorithm>

#include <gtest/gtest.h>

namespace
{

constexpr int kDevfn = PCI_DEVFN(6, 0);
constexpr uint16_t kIo = 0xc000;
constexpr hwaddr kRam = kUsbTestRam;
// The controller drops the low 12 bits of the base it is given, so this address must be 4 KiB
// aligned. 1024 entries of 4 bytes fill the page up to kStructs.
constexpr uint32_t kFrameList = (uint32_t)kRam;        // 4 KiB
// Schedule structures must sit on 16-byte boundaries, because the low bits of a link carry flags.
// That is why the tests step through this area by 0x10 even for a QH, which is only two words
// long.
constexpr uint32_t kStructs = (uint32_t)kRam + 0x1000; // QHs and TDs
constexpr uint32_t kData = (uint32_t)kRam + 0x20000;

// Flags in the low bits of a link: end of the list, target is a QH rather than a TD, and continue
// down the same queue instead of moving on to the next one.
constexpr uint32_t kTerm = 1, kQh = 2, kDepth = 4;
constexpr uint32_t kActive = UHCI_TD_CTRL_ACTIVE;

// The length field holds the byte count minus one, so 7 asks for 8 bytes and 0x7ff asks for none.
// Nothing is masked: an oversized argument would spill into the neighbouring field. For example,
// an IN (0x69) of 8 bytes to address 1, endpoint 1 gives 0x00e08169.
uint32_t token(int pid, int addr, int ep, uint32_t maxlen_field)
{
    return (uint32_t)pid | (uint32_t)addr << 8 | (uint32_t)ep << 15 | maxlen_field << 21;
}

class UhciTest : public UsbPciTest
{
  protected:
    // Builds the controller, maps it and resets it. Properties have to be set before realize. The
    // reset comes last, and the tests use the BAR straight afterwards, so they rely on the mapping
    // outliving it.
    void make(const char *type = TYPE_PIIX3_USB_UHCI, uint32_t maxframes = 128)
    {
        DeviceState *ds = zdev_new(type);
        EXPECT_TRUE(object_property_set_int(OBJECT(ds), "addr", kDevfn, &error_abort));
        EXPECT_TRUE(object_property_set_uint(OBJECT(ds), "maxframes", maxframes, &error_abort));
        ASSERT_TRUE(zdev_realize_and_unref(ds, BUS(host->bus), &error_abort));
        dev = PCI_DEVICE(ds);
        uhci = UHCI(ds);
        // Config offset 0x20 is the fifth BAR, and bit 0 marks it as I/O space. Without bus
        // mastering, enabled next, the controller could not fetch the schedule from guest RAM.
        cfg_write(kDevfn, 0x20, kIo | 1, 4);
        cfg_write(kDevfn, 0x04, 0x5, 2); // I/O and bus master
        device_cold_reset(DEVICE(dev));
    }
    // A test device on root port PORT (0-based), reset and enabled, at ADDR.
    TestUSBDev *plug(int port, int addr, int mode = TEST_USB_SYNC)
    {
        // The "port" property counts from 1 while PORT counts from 0, so PORT 1 becomes "2" and
        // its register is UHCI_PORTSC1 + 2. Failures use EXPECT because this method returns a
        // value, and gtest's ASSERT macros need a void function.
        DeviceState *d = zdev_new(TYPE_TEST_USB_FULL);
        std::string p = std::to_string(port + 1);
        zdev_prop_set_string(d, "port", p.c_str());
        EXPECT_TRUE(zdev_realize_and_unref(d, &uhci->bus.zbus, &error_abort));
        uint16_t reg = (uint16_t)(UHCI_PORTSC1 + 2 * port);
        // Pulse reset, then enable. The device must already be attached, since enabling an empty
        // port has no effect. The 0x000a in the last write clears the two change bits.
        out(kIo + reg, UHCI_PORT_RESET, 2);
        out(kIo + reg, 0, 2);
        out(kIo + reg, UHCI_PORT_EN | 0x000a, 2);
        TestUSBDev *t = TEST_USB_DEV(d);
        // The address is stored directly, in place of a SET_ADDRESS transfer. It must follow the
        // port reset, which puts the address back to 0.
        t->parent_obj.addr = (uint8_t)addr;
        t->mode = mode;
        return t;
    }

    // Writes the four words of a TD: link, control and status, token, buffer. The controller
    // writes its result back into the second word, which is why the tests read a + 4.
    static void td(uint32_t a, uint32_t link, uint32_t ctrl, uint32_t tok, uint32_t buf)
    {
        w32(a, link);
        w32(a + 4, ctrl);
        w32(a + 8, tok);
        w32(a + 12, buf);
    }
    // The second word is the element link. The controller moves it forward as TDs complete, so a
    // test that reuses a QH has to write it again.
    static void qh(uint32_t a, uint32_t link, uint32_t el)
    {
        w32(a, link);
        w32(a + 4, el);
    }
    // Every frame-list entry points at LINK.
    static void frame_list(uint32_t link)
    {
        // With identical entries the same schedule runs in whatever frame the controller has
        // reached, so a test need not track FRNUM and a TD left active is met again in the next
        // frame.
        for (int i = 0; i < 1024; i++) {
            w32(kFrameList + 4 * i, link);
        }
    }
    // The frame list base goes in before the run bit, because the first frame already reads from
    // it. Interrupt enables are left alone; tests that need them set USBINTR beforehand.
    void start()
    {
        out(kIo + UHCI_FLBASE_HI, kFrameList >> 16, 2);
        out(kIo + UHCI_FLBASE_LO, kFrameList & 0xffff, 2);
        out(kIo + UHCI_USBCMD, UHCI_CMD_RS, 2);
    }
    UHCIState *uhci = nullptr;
};

TEST_F(UhciTest, ResetValuesAndIdentity)
{
    make();
    EXPECT_EQ(cfg_read(kDevfn, 0x00, 4), 0x70208086u);
    EXPECT_EQ(cfg_read(kDevfn, 0x3d, 1), 4u);
    EXPECT_EQ(cfg_read(kDevfn, 0x60, 1), 0x10u);
    EXPECT_EQ(cfg_read(kDevfn, 0x6a, 2), 0x0001u);
    EXPECT_EQ(in(kIo + UHCI_USBCMD, 2), 0u);
    EXPECT_EQ(in(kIo + UHCI_USBSTS, 2), (uint32_t)UHCI_STS_HCHALTED);
    EXPECT_EQ(in(kIo + UHCI_USBINTR, 2), 0u);
    EXPECT_EQ(in(kIo + UHCI_SOFMOD, 2), 64u);
    EXPECT_EQ(in(kIo + UHCI_PORTSC1, 2), 0x0080u);
    EXPECT_EQ(in(kIo + UHCI_PORTSC1 + 2, 2), 0x0080u);
    // The frame number survives a controller reset.
    out(kIo + UHCI_FRNUM, 0x123, 2);
    out(kIo + UHCI_USBCMD, UHCI_CMD_HCRESET, 2);
    EXPECT_EQ(in(kIo + UHCI_FRNUM, 2), 0x123u);
    EXPECT_EQ(in(kIo + UHCI_USBCMD, 2), 0u);
}

TEST_F(UhciTest, VariantsTable)
{
    struct {
        const char *type;
        uint32_t id;
        int rev, pin;
    } rows[] = {
        {TYPE_PIIX3_USB_UHCI, 0x70208086, 1, 4}, {TYPE_PIIX4_USB_UHCI, 0x71128086, 1, 4},
        {"ich9-usb-uhci1", 0x29348086, 3, 1},    {"ich9-usb-uhci2", 0x29358086, 3, 2},
        {"ich9-usb-uhci3", 0x29368086, 3, 3},    {"ich9-usb-uhci4", 0x29378086, 3, 1},
        {"ich9-usb-uhci5", 0x29388086, 3, 2},    {"ich9-usb-uhci6", 0x29398086, 3, 3},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.type);
        make(r.type);
        EXPECT_EQ(cfg_read(kDevfn, 0x00, 4), r.id);
        // The class code fills the upper three bytes and the revision the lowest, so an ich9 row
        // expects 0x0c030003.
        EXPECT_EQ(cfg_read(kDevfn, 0x08, 4), 0x0c030000u | (uint32_t)r.rev);
        EXPECT_EQ(cfg_read(kDevfn, 0x3d, 1), (uint32_t)r.pin);
        EXPECT_EQ(in(kIo + UHCI_USBSTS, 2), (uint32_t)UHCI_STS_HCHALTED);
        bool companion = strncmp(r.type, "ich9", 4) == 0;
        EXPECT_EQ(object_property_find(OBJECT(dev), "masterbus") != nullptr, companion);
        if (companion) {
            EXPECT_FALSE(DEVICE_GET_CLASS(dev)->hotpluggable);
        }
        // All rows use the same devfn, so the old controller has to go before the next make().
        remove(dev);
        dev = nullptr;
    }
}

TEST_F(UhciTest, RegisterEdgeCases)
{
    make();
    // Offsets without a register behind them read as a fixed pattern.
    for (uint16_t off : {0x0e, 0x14, 0x16, 0x18, 0x1e}) {
        EXPECT_EQ(in(kIo + off, 2), 0xff7fu) << off;
    }
    // One-byte reads are carried out as 16-bit accesses.
    EXPECT_EQ(in(kIo + 0x0e, 1), 0x7fu);
    // FRBASEADD keeps only bits 12-15 of a low-half write.
    out(kIo + UHCI_FLBASE_LO, 0xffff, 2);
    EXPECT_EQ(in(kIo + UHCI_FLBASE_LO, 2), 0xf000u);
    out(kIo + UHCI_FLBASE_HI, 0x1234, 2);
    EXPECT_EQ(in(kIo + UHCI_FLBASE_HI, 2), 0x1234u);
    // FRNUM keeps 11 bits while halted, ignores writes while running.
    out(kIo + UHCI_FRNUM, 0xffff, 2);
    EXPECT_EQ(in(kIo + UHCI_FRNUM, 2), 0x7ffu);
    out(kIo + UHCI_USBCMD, UHCI_CMD_RS, 2);
    EXPECT_EQ(in(kIo + UHCI_USBSTS, 2), 0u);
    out(kIo + UHCI_FRNUM, 0x10, 2);
    EXPECT_EQ(in(kIo + UHCI_FRNUM, 2), 0x7ffu);
    // Stopping through the command register sets HCHALTED at once, with no frame in between. After
    // a schedule error the bit is checked only after one more frame, as SetupToEndpointOneHalts
    // shows.
    out(kIo + UHCI_USBCMD, 0, 2);
    EXPECT_EQ(in(kIo + UHCI_USBSTS, 2), (uint32_t)UHCI_STS_HCHALTED);
    // Enable without a device has no effect.
    out(kIo + UHCI_PORTSC1, UHCI_PORT_EN, 2);
    EXPECT_EQ(in(kIo + UHCI_PORTSC1, 2), 0x0080u);
    // A device: connect and change; 0x000A clears the change bits only.
    plug(0, 0);
    uint32_t sc = in(kIo + UHCI_PORTSC1, 2);
    EXPECT_EQ(sc & (UHCI_PORT_CCS | UHCI_PORT_EN), (uint32_t)(UHCI_PORT_CCS | UHCI_PORT_EN));
    out(kIo + UHCI_PORTSC1, (uint16_t)((sc & ~0xau) | 0x000a), 2);
    EXPECT_EQ(in(kIo + UHCI_PORTSC1, 2) & 0x000a, 0u);
    // USBSTS is write-1-to-clear.
    out(kIo + UHCI_USBSTS, UHCI_STS_HCHALTED, 2);
    EXPECT_EQ(in(kIo + UHCI_USBSTS, 2), 0u);
}

// A zero-length TD is charged to the frame by its raw length field, 0x7ff + 1 = 2048 bytes,
// although no data moves. That uses up the frame, so the second TD has to wait.
TEST_F(UhciTest, MaxLenZeroCountsWholeBandwidth)
{
    make();
    TestUSBDev *d = plug(0, 1);
    uint32_t t1 = kStructs, t2 = kStructs + 0x10;
    td(t1, t2, kActive, token(USB_TOKEN_OUT, 1, 1, 0x7ff), kData);
    td(t2, kTerm, kActive, token(USB_TOKEN_OUT, 1, 1, 7), kData);
    frame_list(t1);
    start();
    frame();
    // The actual length is also stored minus one, so zero bytes come back as 0x7ff, and the active
    // bit is gone.
    EXPECT_EQ(r32(t1 + 4), 0x7ffu);
    EXPECT_EQ(uhci->frame_bytes, 2048u);
    EXPECT_EQ(r32(t2 + 4), kActive) << "the frame ends at the bandwidth";
    EXPECT_EQ(d->data_calls, 1);
    // The first TD is now inactive and costs nothing, so the second one runs: 8 bytes, stored as
    // 7.
    frame();
    EXPECT_EQ(r32(t2 + 4), 7u);
}

TEST_F(UhciTest, NakRetriedNextFrame)
{
    make();
    TestUSBDev *d = plug(0, 1, TEST_USB_NAK);
    td(kStructs, kTerm, kActive | UHCI_TD_CTRL_IOC, token(USB_TOKEN_IN, 1, 1, 7), kData);
    frame_list(kStructs);
    start();
    frame();
    // A NAK leaves the TD active, which makes the next frame try it again. Only the NAK bit is
    // added.
    EXPECT_EQ(r32(kStructs + 4), kActive | UHCI_TD_CTRL_IOC | UHCI_TD_CTRL_NAK);
    EXPECT_EQ(in(kIo + UHCI_USBSTS, 2), 0u) << "no interrupt for a NAK";
    frame();
    EXPECT_EQ(d->data_calls, 2);
    d->mode = TEST_USB_SYNC;
    frame();
    // IOC stays set in the written-back word, so the mask leaves it out. Success must clear both
    // the active and the NAK bit.
    EXPECT_EQ(r32(kStructs + 4) & (kActive | UHCI_TD_CTRL_NAK | 0x7ff), 7u);
    EXPECT_EQ(in(kIo + UHCI_USBSTS, 2), (uint32_t)UHCI_STS_USBINT);
    EXPECT_EQ(r32(kData), 0x04030201u) << "IN data from endpoint 1";
}

TEST_F(UhciTest, StallAndNoDeviceErrors)
{
    make();
    plug(0, 1, TEST_USB_STALL);
    uint32_t t1 = kStructs, t2 = kStructs + 0x10;
    // Bits 27 and 28 are the error counter, loaded with 3. A stall ends the TD and leaves the
    // counter as it was, while a missing device runs it down to 0 and sets the timeout bit. The
    // two TDs are linked without a QH, so the stalled one does not hold up the other.
    td(t1, t2, kActive | (3u << 27), token(USB_TOKEN_IN, 1, 1, 7), kData);
    td(t2, kTerm, kActive | (3u << 27), token(USB_TOKEN_IN, 9, 1, 7), kData); // nobody at 9
    frame_list(t1);
    start();
    frame();
    EXPECT_EQ(r32(t1 + 4), UHCI_TD_CTRL_STALL | (3u << 27));
    EXPECT_EQ(r32(t2 + 4), (uint32_t)UHCI_TD_CTRL_TIMEOUT);
    EXPECT_EQ(in(kIo + UHCI_USBSTS, 2), (uint32_t)UHCI_STS_USBERR);
}

TEST_F(UhciTest, SetupToEndpointOneHalts)
{
    make();
    TestUSBDev *d = plug(0, 1);
    td(kStructs, kTerm, kActive, token(USB_TOKEN_SETUP, 1, 1, 7), kData);
    frame_list(kStructs);
    start();
    frame();
    // The bad TD is rejected before the device sees it. The run bit drops in the same frame, but
    // HCHALTED is only expected after the following one.
    EXPECT_EQ(d->data_calls + d->control_calls, 0);
    EXPECT_EQ(in(kIo + UHCI_USBCMD, 2) & UHCI_CMD_RS, 0u);
    EXPECT_NE(in(kIo + UHCI_USBSTS, 2) & UHCI_STS_HCPERR, 0u);
    frame();
    EXPECT_NE(in(kIo + UHCI_USBSTS, 2) & UHCI_STS_HCHALTED, 0u);
}

TEST_F(UhciTest, ShortInWithSpdLeavesTheQueueWaiting)
{
    make();
    TestUSBDev *d = plug(0, 1);
    d->reply_len = 10;
    out(kIo + UHCI_USBINTR, UHCI_INTR_SPD, 2);
    uint32_t q = kStructs, setup = kStructs + 0x10, in_td = kStructs + 0x20,
             status = kStructs + 0x30;
    // A vendor IN request with a length of 64, while the device answers with only 10 bytes.
    const uint8_t req[8] = {0xc0, 0x02, 0, 0, 0, 0, 64, 0};
    write(kData, req, 8);
    qh(q, kTerm, setup);
    // The depth flag lets the pass go from SETUP to IN within one frame.
    td(setup, in_td | kDepth, kActive, token(USB_TOKEN_SETUP, 1, 0, 7), kData);
    td(in_td, status | kDepth, kActive | UHCI_TD_CTRL_SPD, token(USB_TOKEN_IN, 1, 0, 63),
       kData + 0x100);
    td(status, kTerm, kActive, token(USB_TOKEN_OUT, 1, 0, 0x7ff), 0);
    frame_list(q | kQh);
    start();
    frame();
    EXPECT_EQ(r32(setup + 4), 7u);
    // 10 of 64 bytes arrived, stored as 9. With SPD set, that short count stops the queue.
    EXPECT_EQ(r32(in_td + 4), UHCI_TD_CTRL_SPD | 9u);
    EXPECT_EQ(r32(kData + 0x100), 0x03020100u);
    EXPECT_EQ(r32(status + 4), kActive) << "the status stage waits for the guest";
    EXPECT_EQ(r32(q + 4), in_td | kDepth) << "the element link stops at the short TD";
    // USBSTS has one bit for both interrupt causes. status2 tells them apart: 2 for a short packet
    // here, 1 for IOC in AsyncCompletionIsWrittenBackAtOnce.
    EXPECT_EQ(uhci->status2 & 2, 2);
    EXPECT_EQ(in(kIo + UHCI_USBSTS, 2), (uint32_t)UHCI_STS_USBINT);
    // The element link still points at the finished IN TD, so another frame makes no progress
    // until the guest moves the link.
    frame();
    EXPECT_EQ(r32(status + 4), kActive);
}

TEST_F(UhciTest, BacklogAboveMaxframesIsSkipped)
{
    make();
    // An empty schedule, so frames do nothing but count.
    frame_list(kTerm);
    start();
    advance(501000000); // 501 frames due at the first run
    // With maxframes at 128, the oldest 501 - 128 = 373 frames are skipped but still counted in
    // FRNUM. One timer run then handles at most 16 of the rest, giving 389.
    EXPECT_EQ(in(kIo + UHCI_FRNUM, 2), 373u + 16u);
    advance(1000000);
    // 112 frames were left and one more fell due. These 113 are below maxframes, so none is
    // skipped and the next 16 run.
    EXPECT_EQ(in(kIo + UHCI_FRNUM, 2), 373u + 32u);
    // The expiry moves a millisecond for each frame run or skipped, so it trails the clock while a
    // backlog remains: 1000 + 1 + 405 = 1406 ms, with the clock at 1502 ms.
    EXPECT_EQ(uhci->expire_time, 1000000000 + 1000000 + (373 + 32) * int64_t(1000000));
}

TEST_F(UhciTest, QhLoopRunsOnceUnlessATdCompleted)
{
    make();
    TestUSBDev *nak = plug(0, 1, TEST_USB_NAK);
    TestUSBDev *ok = plug(1, 2);
    uint32_t a = kStructs, b = kStructs + 0x10, tn = kStructs + 0x20, to = kStructs + 0x30;
    td(tn, kTerm, kActive, token(USB_TOKEN_IN, 1, 1, 7), kData);
    // A loop of one QH without a completion: the NAKing TD is tried once.
    qh(a, a | kQh, tn);
    frame_list(a | kQh);
    start();
    frame();
    EXPECT_EQ(nak->data_calls, 1);
    // A completes a TD, B NAKs, B links back to A: one more round.
    td(to, kTerm, kActive, token(USB_TOKEN_OUT, 2, 1, 7), kData);
    qh(a, b | kQh, to);
    qh(b, a | kQh, tn);
    frame();
    EXPECT_EQ(ok->data_calls, 1);
    // The first round completes A's TD, and B NAKs. Meeting A again after a completion allows a
    // second round, where A is empty and B NAKs once more. The next return to A finds no new
    // completion and ends the frame.
    EXPECT_EQ(nak->data_calls, 1 + 2);
    EXPECT_EQ(r32(a + 4), kTerm) << "the element link follows the completed TD";
}

TEST_F(UhciTest, CraftedSchedulesEndWithinLimits)
{
    make();
    // NAK keeps the TDs active. A completed TD would be skipped when met again, and the limit
    // would not be reached.
    TestUSBDev *d = plug(0, 1, TEST_USB_NAK);
    // A TD linked to itself.
    td(kStructs, kStructs, kActive, token(USB_TOKEN_IN, 1, 1, 7), kData);
    frame_list(kStructs);
    start();
    frame();
    // 256 is the limit on TDs handled in one frame. It stops the self-linked TD as well as the
    // 300-TD chain below.
    EXPECT_EQ(d->data_calls, 256);
    // A chain of 300 TDs.
    for (uint32_t i = 0; i < 300; i++) {
        uint32_t a = kStructs + 0x100 + 16 * i;
        td(a, i == 299 ? kTerm : a + 16, kActive, token(USB_TOKEN_IN, 1, 1, 7), kData);
    }
    frame_list(kStructs + 0x100);
    d->data_calls = 0;
    frame();
    EXPECT_EQ(d->data_calls, 256);
    // 200 QHs in a ring: the visited list is full before the ring closes.
    for (uint32_t i = 0; i < 200; i++) {
        uint32_t a = kStructs + 0x4000 + 16 * i;
        qh(a, (i == 199 ? kStructs + 0x4000 : a + 16) | kQh, kTerm);
    }
    frame_list((kStructs + 0x4000) | kQh);
    frame();
    // The queues hold no TDs, so the TD limit cannot end this frame. The frame number still
    // advancing to 3 shows that the third pass finished.
    EXPECT_EQ(in(kIo + UHCI_FRNUM, 2), 3u);
}

TEST_F(UhciTest, AsyncQueueFillingAndReuse)
{
    make();
    TestUSBDev *d = plug(0, 1, TEST_USB_ASYNC);
    uint32_t q = kStructs, t1 = kStructs + 0x10, t2 = kStructs + 0x20, t3 = kStructs + 0x30;
    td(t1, t2 | kDepth, kActive | UHCI_TD_CTRL_IOC, token(USB_TOKEN_IN, 1, 1, 7), kData);
    td(t2, t3 | kDepth, kActive | UHCI_TD_CTRL_IOC, token(USB_TOKEN_IN, 1, 1, 7), kData + 0x40);
    // An invalid PID inside the same queue ends the filling.
    td(t3, kTerm, kActive, token(0x55, 1, 1, 7) & ~0xffu, kData);
    qh(q, kTerm, t1);
    frame_list(q | kQh);
    start();
    frame();
    // The first TD reached the device; the second waits behind it on the
    // endpoint; the invalid one was not started.
    EXPECT_EQ(d->data_calls, 1);
    UHCIQueue *uq = ZTAILQ_FIRST(&uhci->queues);
    ASSERT_NE(uq, nullptr);
    int n = 0;
    UHCIAsync *a;
    ZTAILQ_FOREACH(a, &uq->asyncs, next)
    {
        n++;
    }
    // Both valid TDs have a packet in the queue, even though the device has been handed only the
    // first.
    EXPECT_EQ(n, 2);
    EXPECT_EQ(r32(t3 + 4), (uint32_t)kActive);
    EXPECT_EQ(r32(t1 + 4), kActive | UHCI_TD_CTRL_IOC);
    // The guest rewrites the first TD while it is in flight (another
    // endpoint): its queue is cancelled and the new TD submitted.
    d->mode = TEST_USB_SYNC;
    // The mode is switched first so that the resubmitted TD completes within the same frame. Its
    // token no longer matches the queued packet, which is what triggers the cancel.
    td(t1, kTerm, kActive, token(USB_TOKEN_IN, 1, 2, 7), kData);
    frame();
    EXPECT_GE(d->cancel_calls, 1);
    EXPECT_EQ(r32(t1 + 4), 7u);
    // An invalid PID met by the pass halts the controller without a crash.
    qh(q, kTerm, t3);
    w32(t3 + 8, 0x55 | 1u << 8 | 1u << 15 | 7u << 21);
    frame();
    EXPECT_NE(in(kIo + UHCI_USBSTS, 2) & UHCI_STS_HCPERR, 0u);
}

TEST_F(UhciTest, InvalidPidInsideAControlQueueBeingFilled)
{
    make();
    TestUSBDev *d = plug(0, 1);
    const uint8_t req[8] = {0xc0, 0x03, 0, 0, 0, 0, 8, 0}; // answered later
    write(kData, req, 8);
    uint32_t q = kStructs, t1 = kStructs + 0x10, t2 = kStructs + 0x20;
    td(t1, t2 | kDepth, kActive, token(USB_TOKEN_SETUP, 1, 0, 7), kData);
    td(t2, kTerm, kActive | UHCI_TD_CTRL_IOC, token(0x55, 1, 0, 7), kData + 0x40);
    qh(q, kTerm, t1);
    frame_list(q | kQh);
    start();
    // On endpoint 0 the invalid PID halts the controller while the queue is being filled. On
    // endpoint 1, in AsyncQueueFillingAndReuse, it merely ended the filling. The SETUP already in
    // flight stays active until the next frame stops the controller and frees its queue.
    frame();
    EXPECT_EQ(d->control_calls, 1);
    EXPECT_NE(d->pending, nullptr);
    EXPECT_EQ(r32(t1 + 4), (uint32_t)kActive);
    EXPECT_NE(in(kIo + UHCI_USBSTS, 2) & UHCI_STS_HCPERR, 0u);
    EXPECT_EQ(in(kIo + UHCI_USBCMD, 2) & UHCI_CMD_RS, 0u);
    frame();
    EXPECT_TRUE(ZTAILQ_EMPTY(&uhci->queues)) << "stopping frees the queues";
}

TEST_F(UhciTest, AsyncCompletionIsWrittenBackAtOnce)
{
    make();
    TestUSBDev *d = plug(0, 1, TEST_USB_ASYNC);
    out(kIo + UHCI_USBINTR, UHCI_INTR_IOC, 2);
    uint32_t q = kStructs, t1 = kStructs + 0x10;
    td(t1, kTerm, kActive | UHCI_TD_CTRL_IOC, token(USB_TOKEN_IN, 1, 1, 7), kData);
    qh(q, kTerm, t1);
    frame_list(q | kQh);
    start();
    frame();
    ASSERT_NE(d->pending, nullptr);
    EXPECT_EQ(r32(t1 + 4), kActive | UHCI_TD_CTRL_IOC);
    frame(); // still in flight: seen again, not submitted twice
    EXPECT_EQ(d->data_calls, 1);
    const uint8_t reply[3] = {7, 8, 9};
    // Finishes the packet as the device would: data first, then the status, then the completion
    // call, which hands the packet back. The test drops its pointer afterwards.
    usb_packet_copy(d->pending, (void *)reply, 3);
    d->pending->status = USB_RET_SUCCESS;
    usb_packet_complete(&d->parent_obj, d->pending);
    d->pending = nullptr;
    // The write-back runs from a bottom half. Polling the context runs it without advancing the
    // clock, so the checks below see its work before another frame.
    aio_bh_poll(zuvo_get_aio_context());
    EXPECT_EQ(r32(t1 + 4), UHCI_TD_CTRL_IOC | 2u) << "written back by the completion pass";
    EXPECT_EQ(r32(kData) & 0xffffff, 0x090807u);
    EXPECT_EQ(r32(q + 4), kTerm);
    // The interrupt is only noted here. The next frame moves it into USBSTS.
    EXPECT_EQ(uhci->pending_int_mask, 1u);
    frame();
    EXPECT_EQ(in(kIo + UHCI_USBSTS, 2), (uint32_t)UHCI_STS_USBINT);
    EXPECT_EQ(uhci->status2, 1);
}

TEST_F(UhciTest, PortResetEdgeAndGlobalResetResetTheDevice)
{
    make();
    TestUSBDev *d = plug(0, 5);
    out(kIo + UHCI_PORTSC1, UHCI_PORT_EN | UHCI_PORT_RESET, 2);
    EXPECT_EQ(d->parent_obj.addr, 0);
    // Put a non-zero address back as a marker: it would return to 0 if the repeated write reset
    // the device again.
    d->parent_obj.addr = 5;
    // Reset held: no second edge.
    out(kIo + UHCI_PORTSC1, UHCI_PORT_EN | UHCI_PORT_RESET, 2);
    EXPECT_EQ(d->parent_obj.addr, 5);
    out(kIo + UHCI_PORTSC1, UHCI_PORT_EN, 2);
    // Global reset wins over the run bit in the same write, so the controller does not start. The
    // port stays connected but loses its enable bit, and the guest must set it again.
    out(kIo + UHCI_USBCMD, UHCI_CMD_GRESET | UHCI_CMD_RS, 2);
    EXPECT_EQ(d->parent_obj.addr, 0);
    EXPECT_EQ(in(kIo + UHCI_USBCMD, 2), 0u) << "a global reset is not stored";
    EXPECT_EQ(in(kIo + UHCI_PORTSC1, 2) & (UHCI_PORT_CCS | 0x80), (uint32_t)(UHCI_PORT_CCS | 0x80));
    EXPECT_EQ(in(kIo + UHCI_PORTSC1, 2) & UHCI_PORT_EN, 0u);
}

TEST_F(UhciTest, SecondDeviceOnTheLastPortGoesBehindAnAutomaticHub)
{
    make();
    // Created without the "port" property, unlike in plug(), so the bus chooses the place. The
    // first device takes port 1. The second would use up the last port, so a hub goes there and
    // the device lands on the hub's first port, "2.1".
    DeviceState *a = zdev_new(TYPE_TEST_USB_FULL);
    ASSERT_TRUE(zdev_realize_and_unref(a, &uhci->bus.zbus, &error_abort));
    DeviceState *b = zdev_new(TYPE_TEST_USB_FULL);
    ASSERT_TRUE(zdev_realize_and_unref(b, &uhci->bus.zbus, &error_abort));
    EXPECT_STREQ(USB_DEVICE(a)->port->path, "1");
    EXPECT_STREQ(USB_DEVICE(b)->port->path, "2.1");
    USBDevice *hub = uhci->ports[1].port.dev;
    ASSERT_NE(hub, nullptr);
    EXPECT_STREQ(object_get_typename(OBJECT(hub)), "usb-hub");
    EXPECT_NE(in(kIo + UHCI_PORTSC1 + 2, 2) & UHCI_PORT_CCS, 0u);
}

TEST_F(UhciTest, SavedStateVersions)
{
    make();
    const VMStateDescription *vmsd = zdev_get_vmsd(DEVICE(dev));
    ASSERT_NE(vmsd, nullptr);
    EXPECT_STREQ(vmsd->name, "uhci");
    EXPECT_EQ(vmsd->version_id, 3);
    EXPECT_EQ(vmsd->minimum_version_id, 1);
    out(kIo + UHCI_FRNUM, 0x155, 2);
    out(kIo + UHCI_USBINTR, 0x0f, 2);
    // Set directly, with values easy to recognise after loading.
    uhci->pending_int_mask = 2;
    uhci->expire_time = 4242;
    std::vector<uint8_t> saved = zuvo_test_save_bytes(
        [&](ZUVOFile *f) { vmstate_save_state(f, vmsd, uhci, nullptr, &error_abort); });
    // The port count, then both ports' PORTSC, big-endian.
    const uint8_t ports[] = {0x02, 0x00, 0x80, 0x00, 0x80};
    auto at = std::search(saved.begin(), saved.end(), std::begin(ports), std::end(ports));
    ASSERT_NE(at, saved.end());
    // Clear the frame number, the mask and the expiry, so the values checked after loading can
    // only come from the stream.
    out(kIo + UHCI_FRNUM, 0, 2);
    uhci->pending_int_mask = 0;
    uhci->expire_time = 0;
    std::vector<uint8_t> v3 = saved;
    v3.push_back(0);
    ZUVOFile *f = zuvo_test_input(v3);
    EXPECT_EQ(vmstate_load_state(f, vmsd, uhci, 3, &error_abort), 0);
    zuvo_fclose(f);
    EXPECT_EQ(in(kIo + UHCI_FRNUM, 2), 0x155u);
    EXPECT_EQ(in(kIo + UHCI_USBINTR, 2), 0x0fu);
    EXPECT_EQ(uhci->pending_int_mask, 2u);
    EXPECT_EQ(uhci->expire_time, 4242);
    // A version-1 stream ends before the expiry and the mask: the next
    // frame is due a millisecond after loading.
    std::vector<uint8_t> v1(saved.begin(), saved.end() - 12);
    v1.push_back(0);
    f = zuvo_test_input(v1);
    EXPECT_EQ(vmstate_load_state(f, vmsd, uhci, 1, &error_abort), 0);
    zuvo_fclose(f);
    EXPECT_EQ(uhci->expire_time, zuvo_clock_get_ns(ZUVO_CLOCK_VIRTUAL) + 1000000);
    // A stream with another port count is refused.
    std::vector<uint8_t> bad = v3;
    // The match starts at the port count, and v3 only adds a byte at the end, so the same offset
    // holds there. The load gets its own Error, since error_abort would end the test on this
    // expected failure.
    bad[(size_t)(at - saved.begin())] = 3;
    f = zuvo_test_input(bad);
    Error *err = nullptr;
    EXPECT_LT(vmstate_load_state(f, vmsd, uhci, 3, &err), 0);
    error_free(err);
    zuvo_fclose(f);
}

} // namespace
