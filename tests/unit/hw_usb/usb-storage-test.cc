// USB mass storage: the bulk-only transport over a SCSI disk on an
// in-memory image, driven packet by packet as a host controller drives
// it -- command wrappers good and bad, data phases in both directions,
// short commands with their residue, a direction mismatch, the class
// requests, packets parked before and after the disk answers, and saved
// states that must not load.
#include "usb-fixture.h"
#include "test-io-driver.h"

#include "block/block-backend.h"
#include "block/block-backend-global-state.h"
#include "block/block-drivers.h"
#include "block/block_int.h"
#include "block/block.h"
#include "hw/core/zdev-properties.h"
#include "hw/scsi/scsi.h"
#include "migration/stream-util.h"
#include "migration/vmstate.h"
#include "system/bzl.h"
#include "util/main-loop.h"
#include "util/rcu.h"

#include <gmock/gmock.h>

#include <memory>

namespace
{

using Bytes = std::vector<uint8_t>;

constexpr uint64_t kImageSize = 1 << 20;
constexpr int kGetMaxLun = 0xa1fe;
constexpr int kBulkOnlyReset = 0x21ff;

uint8_t pat(uint64_t i)
{
    return uint8_t((i * 7 + i / 512 + 3) & 0xff);
}

void put32(Bytes &b, size_t off, uint32_t v)
{
    for (int i = 0; i < 4; i++) {
        b[off + i] = uint8_t(v >> (8 * i));
    }
}

uint32_t get32(const Bytes &b, size_t off)
{
    return uint32_t(b[off]) | uint32_t(b[off + 1]) << 8 | uint32_t(b[off + 2]) << 16 |
           uint32_t(b[off + 3]) << 24;
}

// A command block wrapper for CDB, announcing LEN bytes in direction IN.
Bytes cbw(uint32_t tag, uint32_t len, bool in, const Bytes &cdb, uint8_t lun = 0,
          int cmd_len = -1)
{
    Bytes b(31, 0);
    put32(b, 0, 0x43425355);
    put32(b, 4, tag);
    put32(b, 8, len);
    b[12] = in ? 0x80 : 0;
    b[13] = lun;
    b[14] = uint8_t(cmd_len < 0 ? cdb.size() : cmd_len);
    std::copy(cdb.begin(), cdb.end(), b.begin() + 15);
    return b;
}

Bytes read10(uint32_t lba, uint16_t blocks)
{
    return {0x28, 0, uint8_t(lba >> 24), uint8_t(lba >> 16), uint8_t(lba >> 8), uint8_t(lba),
            0,    uint8_t(blocks >> 8), uint8_t(blocks), 0};
}

Bytes write10(uint32_t lba, uint16_t blocks)
{
    Bytes b = read10(lba, blocks);
    b[0] = 0x2a;
    return b;
}

const Bytes kTestUnitReady = {0, 0, 0, 0, 0, 0};

struct Csw {
    uint32_t sig, tag, residue;
    uint8_t status;
};

Csw parse_csw(const Bytes &b)
{
    EXPECT_EQ(b.size(), 13u);
    if (b.size() < 13) {
        return {};
    }
    return {get32(b, 0), get32(b, 4), get32(b, 8), b[12]};
}

class UsbStorageTest : public UsbTest
{
  protected:
    void SetUp() override
    {
        UsbTest::SetUp();
        // The block layer's graph calls belong to the main thread.
        bzl_lock();
        static bool drivers = (bdrv_init(), true);
        (void)drivers;
        host = test_usb_host_new({USB_SPEED_MASK_FULL | USB_SPEED_MASK_HIGH});
    }
    void TearDown() override
    {
        for (DeviceState *d : devs) {
            object_unparent(OBJECT(d));
        }
        devs.clear();
        poll();
        // The disks drop their backends in RCU callbacks.
        drain_call_rcu();
        poll();
        for (BlockBackend *b : backends) {
            monitor_remove_blk(b);
            blk_unref(b);
        }
        backends.clear();
        test_usb_host_free(host);
        host = nullptr;
        bzl_unlock();
    }

    static void poll()
    {
        while (aio_poll(zuvo_get_aio_context(), false)) {
        }
    }

    // A named backend over an in-memory image of the pattern; YIELD makes
    // every request wait for the main loop.
    TestIo *backend(const char **name, bool yield = false)
    {
        auto io = std::make_unique<TestIo>();
        io->name = "msd-io-" + std::to_string(serial);
        io->data.resize(kImageSize);
        for (uint64_t i = 0; i < kImageSize; i++) {
            io->data[i] = pat(i);
        }
        io->yield_calls = yield;
        BlockDriverState *bs = test_io_node_new(io.get());
        BlockBackend *blk =
            blk_new_with_bs(bs, BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE | BLK_PERM_RESIZE,
                            BLK_PERM_ALL, &error_abort);
        bdrv_unref(bs);
        names.push_back("msd" + std::to_string(serial++));
        EXPECT_TRUE(monitor_add_blk(blk, names.back().c_str(), &error_abort));
        backends.push_back(blk);
        *name = names.back().c_str();
        TestIo *p = io.get();
        ios.push_back(std::move(io));
        return p;
    }

    // A realized device of TYPE on the controller, reset and addressed;
    // null with the message in MSG when realize fails.
    USBDevice *plug(const char *type, const char *drive, std::string *msg = nullptr)
    {
        DeviceState *d = zdev_new(type);
        if (drive) {
            zdev_prop_set_string(d, "drive", drive);
        }
        object_ref(OBJECT(d));
        Error *err = nullptr;
        bool ok = zdev_realize_and_unref(d, &host->bus.zbus, &err);
        if (!ok) {
            if (msg) {
                *msg = error_text(err);
            } else {
                error_free(err);
            }
            object_unparent(OBJECT(d));
            object_unref(OBJECT(d));
            return nullptr;
        }
        object_unref(OBJECT(d));
        devs.push_back(d);
        USBDevice *u = USB_DEVICE(d);
        // A "usb-bot" plugged after the machine is ready waits for the
        // user to attach it.
        if (!u->attached) {
            object_property_set_bool(OBJECT(d), "attached", true, &error_abort);
        }
        usb_port_reset(u->port);
        // A disk plugged after the machine is ready reports the power-on
        // unit attention on its first command, as a guest expects: take it.
        if (phase_check(PHASE_MACHINE_READY) && drive) {
            if (out(u, cbw(0, 0, false, kTestUnitReady)).status == USB_RET_SUCCESS) {
                status(u);
            }
        }
        return u;
    }

    // The SCSI bus of a mass-storage device.
    static SCSIBus *bus_of(USBDevice *u)
    {
        BusState *b = ZLIST_FIRST(&DEVICE(u)->child_bus);
        return SCSI_BUS(b);
    }

    // A scsi-hd at LUN on the bus of a "usb-bot".
    void add_lun(USBDevice *bot, int lun)
    {
        const char *name;
        backend(&name);
        DeviceState *d = zdev_new("scsi-hd");
        zdev_prop_set_string(d, "drive", name);
        zdev_prop_set_uint32(d, "lun", uint32_t(lun));
        ASSERT_TRUE(zdev_realize_and_unref(d, &bus_of(bot)->zbus, &error_abort));
    }

    static Result out(USBDevice *u, const Bytes &data) { return token(u, USB_TOKEN_OUT, 2, data); }
    static Result in(USBDevice *u, size_t size) { return token(u, USB_TOKEN_IN, 1, {}, size); }

    // IN packets of SIZE bytes until LEN bytes came; the bytes.
    static Bytes read_data(USBDevice *u, size_t len, size_t size = 64)
    {
        Bytes all;
        while (all.size() < len) {
            poll();
            Result r = in(u, std::min(size, len - all.size()));
            EXPECT_EQ(r.status, USB_RET_SUCCESS);
            if (r.status != USB_RET_SUCCESS) {
                break;
            }
            all.insert(all.end(), r.data.begin(), r.data.end());
        }
        return all;
    }

    static Csw status(USBDevice *u)
    {
        poll();
        Result r = in(u, 13);
        EXPECT_EQ(r.status, USB_RET_SUCCESS);
        return parse_csw(r.data);
    }

    std::vector<DeviceState *> devs;
    std::vector<BlockBackend *> backends;
    // The media outlive the fixture: a node may go only after the test.
    static inline std::vector<std::unique_ptr<TestIo>> ios;
    std::vector<std::string> names;
    static inline int serial = 0;
};

TEST_F(UsbStorageTest, ReadsAndWritesReachTheImage)
{
    const char *name;
    TestIo *io = backend(&name);
    USBDevice *u = plug("usb-storage", name);
    ASSERT_NE(u, nullptr);

    // Two blocks from LBA 5 in 64-byte packets: the image's bytes.
    ASSERT_EQ(out(u, cbw(0x1234, 1024, true, read10(5, 2))).status, USB_RET_SUCCESS);
    Bytes got = read_data(u, 1024);
    ASSERT_EQ(got.size(), 1024u);
    for (size_t i = 0; i < got.size(); i++) {
        ASSERT_EQ(got[i], pat(5 * 512 + i)) << "byte " << i;
    }
    Csw c = status(u);
    EXPECT_EQ(c.sig, 0x53425355u);
    EXPECT_EQ(c.tag, 0x1234u);
    EXPECT_EQ(c.residue, 0u);
    EXPECT_EQ(c.status, 0);

    // One block written at LBA 9.
    Bytes data(512);
    for (size_t i = 0; i < data.size(); i++) {
        data[i] = uint8_t(0xa5 ^ i);
    }
    ASSERT_EQ(out(u, cbw(7, 512, false, write10(9, 1))).status, USB_RET_SUCCESS);
    poll();
    for (size_t off = 0; off < 512; off += 64) {
        Result r = out(u, Bytes(data.begin() + off, data.begin() + off + 64));
        poll();
        ASSERT_EQ(r.status, USB_RET_SUCCESS) << "at " << off;
    }
    c = status(u);
    EXPECT_EQ(c.tag, 7u);
    EXPECT_EQ(c.status, 0);
    EXPECT_EQ(Bytes(io->data.begin() + 9 * 512, io->data.begin() + 10 * 512), data);
}

TEST_F(UsbStorageTest, BadWrappersStallAndKeepWaitingForACommand)
{
    const char *name;
    backend(&name);
    USBDevice *u = plug("usb-storage", name);
    ASSERT_NE(u, nullptr);

    Bytes good = cbw(1, 0, false, kTestUnitReady);
    Bytes wrong_sig = good;
    wrong_sig[0] = 'X';
    struct Case {
        const char *what;
        Bytes packet;
    } cases[] = {
        {"30 bytes", Bytes(good.begin(), good.begin() + 30)},
        {"32 bytes", [&] {
             Bytes b = good;
             b.push_back(0);
             return b;
         }()},
        {"signature", wrong_sig},
        {"command length 0", cbw(1, 0, false, kTestUnitReady, 0, 0)},
        {"command length 17", cbw(1, 0, false, kTestUnitReady, 0, 17)},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(out(u, c.packet).status, USB_RET_STALL) << c.what;
        // Still waiting for a command: a status read stalls, a good
        // wrapper is taken.
        EXPECT_EQ(in(u, 13).status, USB_RET_STALL) << c.what;
    }
    ASSERT_EQ(out(u, good).status, USB_RET_SUCCESS);
    EXPECT_EQ(status(u).status, 0);

    // A LUN without a device of its own reaches the target, which fails
    // the command: a status of 1, not a stall.
    ASSERT_EQ(out(u, cbw(2, 0, false, kTestUnitReady, 1)).status, USB_RET_SUCCESS);
    Csw c = status(u);
    EXPECT_EQ(c.tag, 2u);
    EXPECT_EQ(c.status, 1);
}

TEST_F(UsbStorageTest, TestUnitReadyAnswersOnAThirteenByteRead)
{
    const char *name;
    backend(&name);
    USBDevice *u = plug("usb-storage", name);
    ASSERT_NE(u, nullptr);
    ASSERT_EQ(out(u, cbw(0xfeed, 0, false, kTestUnitReady)).status, USB_RET_SUCCESS);
    poll();
    EXPECT_EQ(in(u, 12).status, USB_RET_STALL);
    Csw c = status(u);
    EXPECT_EQ(c.sig, 0x53425355u);
    EXPECT_EQ(c.tag, 0xfeedu);
    EXPECT_EQ(c.status, 0);
    // Back to waiting for a command.
    EXPECT_EQ(in(u, 13).status, USB_RET_STALL);
}

TEST_F(UsbStorageTest, AShortReadIsZeroFilledAndReportsTheResidue)
{
    const char *name;
    backend(&name);
    USBDevice *u = plug("usb-storage", name);
    ASSERT_NE(u, nullptr);
    // The wrapper announces 1536 bytes; the command moves 512.
    ASSERT_EQ(out(u, cbw(3, 1536, true, read10(0, 1))).status, USB_RET_SUCCESS);
    Bytes got = read_data(u, 1536, 512);
    ASSERT_EQ(got.size(), 1536u);
    for (size_t i = 0; i < 512; i++) {
        ASSERT_EQ(got[i], pat(i)) << i;
    }
    EXPECT_EQ(Bytes(got.begin() + 512, got.end()), Bytes(1024, 0));
    Csw c = status(u);
    EXPECT_EQ(c.tag, 3u);
    EXPECT_EQ(c.residue, 1024u);
    EXPECT_EQ(c.status, 0);
}

TEST_F(UsbStorageTest, AFailedCommandReportsStatusOne)
{
    const char *name;
    backend(&name);
    USBDevice *u = plug("usb-storage", name);
    ASSERT_NE(u, nullptr);
    // Past the end of the 1 MiB image.
    ASSERT_EQ(out(u, cbw(4, 512, true, read10(4096, 1))).status, USB_RET_SUCCESS);
    poll();
    Result r = in(u, 512);
    EXPECT_EQ(r.status, USB_RET_SUCCESS);
    Csw c = status(u);
    EXPECT_EQ(c.status, 1);
    EXPECT_EQ(c.residue, 512u);
}

TEST_F(UsbStorageTest, ADirectionMismatchStallsUntilAUsbReset)
{
    const char *name;
    TestIo *io = backend(&name);
    USBDevice *u = plug("usb-storage", name);
    ASSERT_NE(u, nullptr);
    Bytes before = io->data;
    // Device-to-host announced for a WRITE.
    ASSERT_EQ(out(u, cbw(5, 512, true, write10(0, 1))).status, USB_RET_SUCCESS);
    poll();
    EXPECT_EQ(in(u, 64).status, USB_RET_STALL);
    EXPECT_EQ(in(u, 13).status, USB_RET_STALL);
    EXPECT_EQ(out(u, cbw(6, 0, false, kTestUnitReady)).status, USB_RET_STALL);
    // A bulk-only reset does not clear it; a USB reset does.
    EXPECT_EQ(control_out(u, kBulkOnlyReset, 0, 0, {}), USB_RET_SUCCESS);
    EXPECT_EQ(out(u, cbw(6, 0, false, kTestUnitReady)).status, USB_RET_STALL);
    usb_port_reset(u->port);
    poll();
    ASSERT_EQ(out(u, cbw(6, 0, false, kTestUnitReady)).status, USB_RET_SUCCESS);
    EXPECT_EQ(status(u).tag, 6u);
    EXPECT_EQ(io->data, before);
}

TEST_F(UsbStorageTest, ABulkOnlyResetDropsTheCommandInFlight)
{
    const char *name;
    backend(&name);
    USBDevice *u = plug("usb-storage", name);
    ASSERT_NE(u, nullptr);
    // A short read leaves a residue in the status the guest never reads;
    // the reset must not hand it to the next command.
    ASSERT_EQ(out(u, cbw(8, 1024, true, read10(0, 1))).status, USB_RET_SUCCESS);
    read_data(u, 1024, 512);
    EXPECT_EQ(control_out(u, kBulkOnlyReset, 0, 0, {}), USB_RET_SUCCESS);
    ASSERT_EQ(out(u, cbw(9, 0, false, kTestUnitReady)).status, USB_RET_SUCCESS);
    Csw c = status(u);
    EXPECT_EQ(c.tag, 9u);
    EXPECT_EQ(c.residue, 0u);

    // And a command still moving data is cancelled.
    ASSERT_EQ(out(u, cbw(10, 4096, true, read10(0, 8))).status, USB_RET_SUCCESS);
    poll();
    EXPECT_EQ(in(u, 64).status, USB_RET_SUCCESS);
    EXPECT_EQ(control_out(u, kBulkOnlyReset, 0, 0, {}), USB_RET_SUCCESS);
    poll();
    ASSERT_EQ(out(u, cbw(11, 0, false, kTestUnitReady)).status, USB_RET_SUCCESS);
    c = status(u);
    EXPECT_EQ(c.tag, 11u);
    EXPECT_EQ(c.status, 0);
}

TEST_F(UsbStorageTest, PacketsParkedBeforeAndAfterTheDiskAnswers)
{
    const char *name;
    TestIo *io = backend(&name, true);
    USBDevice *u = plug("usb-storage", name);
    ASSERT_NE(u, nullptr);

    // Data asked for before the disk has read: the packet is parked and
    // completes when the data comes.
    ASSERT_EQ(out(u, cbw(20, 512, true, read10(2, 1))).status, USB_RET_SUCCESS);
    Packet pk;
    pk.setup(u, USB_TOKEN_IN, 1, 512, 77);
    usb_handle_packet(u, &pk.p);
    EXPECT_EQ(pk.p.status, USB_RET_ASYNC);
    test_usb_log().clear();
    poll();
    EXPECT_THAT(test_usb_log(), testing::Contains("complete 77 0 512"));
    for (size_t i = 0; i < 512; i++) {
        ASSERT_EQ(pk.buf[i], pat(2 * 512 + i)) << i;
    }
    EXPECT_EQ(status(u).tag, 20u);

    // The status read while the write is still going: parked until the
    // disk finished it.
    ASSERT_EQ(out(u, cbw(21, 512, false, write10(3, 1))).status, USB_RET_SUCCESS);
    poll();
    ASSERT_EQ(out(u, Bytes(512, 0x5a)).status, USB_RET_SUCCESS);
    Packet st;
    st.setup(u, USB_TOKEN_IN, 1, 13, 78);
    usb_handle_packet(u, &st.p);
    EXPECT_EQ(st.p.status, USB_RET_ASYNC);
    test_usb_log().clear();
    poll();
    EXPECT_THAT(test_usb_log(), testing::Contains("complete 78 0 13"));
    Csw c = parse_csw(Bytes(st.buf.begin(), st.buf.begin() + 13));
    EXPECT_EQ(c.tag, 21u);
    EXPECT_EQ(c.status, 0);
    EXPECT_EQ(Bytes(io->data.begin() + 3 * 512, io->data.begin() + 4 * 512), Bytes(512, 0x5a));

    // Data after the disk answered: the packet completes at once.
    ASSERT_EQ(out(u, cbw(22, 512, true, read10(3, 1))).status, USB_RET_SUCCESS);
    poll();
    Result r = in(u, 512);
    EXPECT_EQ(r.status, USB_RET_SUCCESS);
    EXPECT_EQ(r.data, Bytes(512, 0x5a));
    EXPECT_EQ(status(u).tag, 22u);
}

TEST_F(UsbStorageTest, GetMaxLun)
{
    const char *name;
    backend(&name);
    USBDevice *stor = plug("usb-storage", name);
    ASSERT_NE(stor, nullptr);
    Result r = control_in(stor, kGetMaxLun, 0, 0, 1);
    ASSERT_EQ(r.status, USB_RET_SUCCESS);
    EXPECT_EQ(r.data, Bytes{0});

    USBDevice *bot = plug("usb-bot", nullptr);
    ASSERT_NE(bot, nullptr);
    for (int lun : {0, 1, 2}) {
        add_lun(bot, lun);
    }
    r = control_in(bot, kGetMaxLun, 0, 0, 1);
    ASSERT_EQ(r.status, USB_RET_SUCCESS);
    EXPECT_EQ(r.data, Bytes{2});
    // LUN 2 answers commands (after the power-on unit attention of a disk
    // added to a ready machine).
    int st = 1;
    for (int i = 0; i < 2 && st != 0; i++) {
        ASSERT_EQ(out(bot, cbw(1, 0, false, kTestUnitReady, 2)).status, USB_RET_SUCCESS);
        st = status(bot).status;
    }
    EXPECT_EQ(st, 0);

    USBDevice *gap = plug("usb-bot", nullptr);
    ASSERT_NE(gap, nullptr);
    for (int lun : {0, 2}) {
        add_lun(gap, lun);
    }
    r = control_in(gap, kGetMaxLun, 0, 0, 1);
    ASSERT_EQ(r.status, USB_RET_SUCCESS);
    EXPECT_EQ(r.data, Bytes{0});
}

TEST_F(UsbStorageTest, TablesAndRealizeErrors)
{
    std::string msg;
    EXPECT_EQ(plug("usb-storage", nullptr, &msg), nullptr);
    EXPECT_EQ(msg, "drive property not set");

    const char *name;
    backend(&name);
    USBDevice *u = plug("usb-storage", name);
    ASSERT_NE(u, nullptr);
    Result d = control_in(u, 0x8006, 0x0100, 0, 18, 8);
    ASSERT_EQ(d.status, USB_RET_SUCCESS);
    // bcdUSB 0x0200 at full speed too, vendor 0x46f4, product 0x0001.
    EXPECT_EQ(d.data, (Bytes{18, 1, 0x00, 0x02, 0, 0, 0, 8, 0xf4, 0x46, 0x01, 0, 0, 0, 1, 2, 3,
                             1}));
    Result c = control_in(u, 0x8006, 0x0200, 0, 32, 8);
    ASSERT_EQ(c.status, USB_RET_SUCCESS);
    EXPECT_EQ(c.data, (Bytes{9, 2, 32, 0, 1, 1, 4, 0xc0, 0,        // configuration
                             9, 4, 0, 0, 2, 8, 6, 0x50, 0,         // interface
                             7, 5, 0x81, 2, 64, 0, 0,              // bulk IN
                             7, 5, 0x02, 2, 64, 0, 0}));           // bulk OUT
    EXPECT_STREQ(usb_device_get_product_desc(u), "ZUVO USB MSD");
}

// Loading the transport's state: a good stream comes back, crafted ones
// are refused before the transport uses them.
TEST_F(UsbStorageTest, CraftedStatesAreRefused)
{
    const char *name;
    backend(&name);
    USBDevice *u = plug("usb-storage", name);
    ASSERT_NE(u, nullptr);
    const VMStateDescription *vmsd = DEVICE_GET_CLASS(u)->vmsd;
    ASSERT_NE(vmsd, nullptr);
    EXPECT_STREQ(vmsd->name, "usb-storage");
    auto load = [&](const Bytes &b, std::string *msg = nullptr) {
        Bytes with_eof = b;
        with_eof.push_back(0);
        ZUVOFile *f = zuvo_test_input(with_eof);
        Error *err = nullptr;
        int r = vmstate_load_state(f, vmsd, u, 1, &err);
        zuvo_fclose(f);
        std::string m = error_text(err);
        if (msg) {
            *msg = m;
        }
        return r;
    };
    Bytes saved = zuvo_test_save_bytes(
        [&](ZUVOFile *f) { vmstate_save_state(f, vmsd, u, nullptr, &error_abort); });
    EXPECT_EQ(load(saved), 0);

    // The fields after the USB device's: mode, scsi_len, scsi_off,
    // data_len, the status wrapper.
    size_t base = saved.size() - (4 * 7 + 1);
    auto with = [&](size_t field, uint32_t v) {
        Bytes b = saved;
        for (int i = 0; i < 4; i++) {
            b[base + field * 4 + i] = uint8_t(v >> (24 - 8 * i));
        }
        return b;
    };
    std::string msg;
    EXPECT_NE(load(with(0, 4), &msg), 0);
    EXPECT_THAT(msg, testing::HasSubstr("bad transport phase 4"));
    EXPECT_NE(load(with(1, 64), &msg), 0) << "data ready without a request";
    EXPECT_THAT(msg, testing::HasSubstr("outside the request buffer"));
    EXPECT_NE(load(with(6, 5), &msg), 0) << "a residue while waiting for a command";
    EXPECT_THAT(msg, testing::HasSubstr("a status is pending"));
    EXPECT_NE(load(with(0, 3), &msg), 0) << "a status phase with nothing to send";
    EXPECT_THAT(msg, testing::HasSubstr("no status to send"));
    Bytes status_phase = with(0, 3);
    for (int i = 0; i < 4; i++) {
        status_phase[base + 4 * 4 + i] = uint8_t(0x53425355u >> (24 - 8 * i));
    }
    EXPECT_EQ(load(status_phase), 0) << "a finished command's status";
    // With a read in flight, part of its data already moved: the window
    // must stay inside the request's buffer, which holds 128 KiB of the
    // 256 KiB the command reads.
    usb_port_reset(u->port);
    ASSERT_EQ(out(u, cbw(30, 256 << 10, true, read10(0, 512))).status, USB_RET_SUCCESS);
    poll();
    ASSERT_EQ(in(u, 64).status, USB_RET_SUCCESS);
    Bytes mid = zuvo_test_save_bytes(
        [&](ZUVOFile *f) { vmstate_save_state(f, vmsd, u, nullptr, &error_abort); });
    EXPECT_EQ(load(mid), 0);
    auto mid_with = [&](size_t field, uint32_t v) {
        Bytes b = mid;
        for (int i = 0; i < 4; i++) {
            b[base + field * 4 + i] = uint8_t(v >> (24 - 8 * i));
        }
        return b;
    };
    EXPECT_NE(load(mid_with(1, 200000), &msg), 0) << "inside the command, past the buffer";
    EXPECT_THAT(msg, testing::HasSubstr("outside the request buffer"));
    EXPECT_NE(load(mid_with(2, 0xfffffff0), &msg), 0) << "scsi_off wrapping";
    EXPECT_EQ(load(mid), 0);
    // The read goes on from where it was.
    Bytes rest = read_data(u, (256 << 10) - 64);
    ASSERT_EQ(rest.size(), (256u << 10) - 64);
    for (size_t i = 0; i < rest.size(); i++) {
        ASSERT_EQ(rest[i], pat(64 + i)) << i;
    }
    EXPECT_EQ(status(u).tag, 30u);

    // Still a working device afterwards.
    usb_port_reset(u->port);
    ASSERT_EQ(out(u, cbw(1, 0, false, kTestUnitReady)).status, USB_RET_SUCCESS);
    EXPECT_EQ(status(u).status, 0);
}

} // namespace
