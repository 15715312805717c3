// The SCSI bus through the tests' adapter: invalid CDBs, unit attentions
// and their precedence, the target emulation (REPORT LUNS, INQUIRY and
// REQUEST SENSE for absent LUNs), address checks, CDB parsing tables, the
// request lifecycle with cancellation, failure, retry and purge, and the
// device state with queued requests.
#include "scsi-fixture.h"

#include "migration/vmstate.h"
#include "migration/zuvo-file.h"
#include "stream-util.h"
#include "system/runstate.h"

#include <set>

namespace
{
// Drives CDBs through a test adapter and checks what comes back: status, sense, data, and the
// state left on the device and its bus. Most tests start from the device that SetUp plugs, send
// commands with run() or tur() and judge the finished request with good_data() or expect_check().
// Tests that need other addresses plug more devices on the same bus. Pending attentions and stored
// sense live on the device or bus between commands, so the order of commands inside a test is part
// of what it checks.
class ScsiBusTest : public ScsiTest
{
  protected:
    // Sits at id 0, LUN 0 on the bus of hba. A test that swaps hba for another adapter leaves d0
    // behind on the first one.
    SCSIDevice *d0 = nullptr;
    void SetUp() override
    {
        ScsiTest::SetUp();
        // The adapter provides the bus, so it has to exist before anything can be plugged.
        new_hba();
        d0 = plug(TYPE_TEST_SCSI_DEV, 0, 0);
        ASSERT_NE(d0, nullptr);
    }
    // The device picks the target and lun the unit within it, so a lun with nothing behind it
    // reaches d's target but not d itself; AbsentLun relies on this.
    TestScsiReq *tur(SCSIDevice *d, uint32_t lun = UINT32_MAX)
    {
        return run(d, {TEST_UNIT_READY, 0, 0, 0, 0, 0}, lun);
    }
    // Data-in of a completed GOOD request, else a failure.
    Bytes good_data(TestScsiReq *r)
    {
        // These are EXPECT and not ASSERT because a fatal gtest assertion cannot be used in a
        // function that returns a value. The data comes back even after a failure, so callers
        // check its size before they index it.
        EXPECT_TRUE(r->completed);
        EXPECT_EQ(r->status, GOOD) << sense_str(r);
        return r->data_in;
    }
    void expect_check(TestScsiReq *r, SCSISense s, const std::string &what = "")
    {
        EXPECT_TRUE(r->completed) << what;
        EXPECT_EQ(r->status, CHECK_CONDITION) << what;
        // Sense is compared in its printed key/ASC/ASCQ form, such as 06/29/02, so that a mismatch
        // is readable in the test output.
        EXPECT_EQ(sense_str(r), sense_str(s)) << what;
    }
};

TEST_F(ScsiBusTest, InvalidOpcodes)
{
    // The top three bits of an opcode select its group, and the group fixes the CDB length. 0x60
    // and 0x7f are group 3, 0xc0 is group 6, 0xe5 and 0xff are group 7: none of these has one
    // standard length, so the CDB cannot be parsed however many bytes it has.
    const Bytes cdbs[] = {
        {0xff, 0, 0, 0, 0, 0}, {0x60, 0, 0, 0, 0, 0, 0, 0, 0, 0}, {0x7f, 0, 0, 0, 0, 0},
        {0xc0, 0, 0, 0, 0, 0}, {0xe5, 0, 0, 0, 0, 0},
    };
    for (const Bytes &c : cdbs) {
        TestScsiReq *r = run(d0, c);
        expect_check(r, sense_code_INVALID_OPCODE, std::to_string(c[0]));
        // A missing request counts as 1, which fails the comparison instead of dereferencing null.
        // A command that was not parsed must not claim any data.
        EXPECT_EQ(r->req ? r->req->cmd.xfer : 1u, 0u);
    }
    TestScsiReq *r = run(d0, {});
    expect_check(r, sense_code_INVALID_OPCODE, "empty CDB");
    // A CDB shorter than its group's length does not parse.
    r = run(d0, {READ_10, 0, 0, 0, 0, 0});
    // READ_10 belongs to group 1 and needs ten bytes; six are given.
    expect_check(r, sense_code_INVALID_OPCODE, "short CDB");
    // A transfer length above 2^31-1 is an invalid field.
    r = run(d0, {READ_16, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x80, 0, 0, 0, 0});
    // Bytes 10 to 13 hold 0x00800000 blocks. At 512 bytes each that is 2^32 bytes, which would
    // wrap to 0 in 32 bits, so the limit has to be tested on a wider value.
    expect_check(r, sense_code_INVALID_FIELD, "huge transfer");
}

TEST_F(ScsiBusTest, UnitAttentionIsReportedOnceThenBySense)
{
    scsi_device_set_ua(d0, sense_code_SCSI_BUS_RESET);
    // Commands that run under a pending attention.
    TestScsiReq *r = run(d0, {INQUIRY, 0, 0, 0, 36, 0});
    // Only the absence of the attention is checked; the device's own INQUIRY answer is left open.
    EXPECT_NE(sense_str(r), sense_str(sense_code_SCSI_BUS_RESET));
    r = run(d0, {REPORT_LUNS, 0, 0, 0, 0, 0, 0, 0, 0, 16, 0, 0});
    // An 8-byte header plus one 8-byte entry, as d0 is the only device on the target.
    EXPECT_EQ(good_data(r).size(), 16u);
    for (uint8_t op : {GET_CONFIGURATION, GET_EVENT_STATUS_NOTIFICATION}) {
        r = run(d0, {op, 1, 0, 0, 0, 0, 0, 0, 8, 0});
        // The test device does not know them: its own answer, not the attention.
        expect_check(r, sense_code_INVALID_OPCODE, std::to_string(op));
    }
    // None of the four commands above may have consumed the attention.
    EXPECT_EQ(d0->unit_attention.key, UNIT_ATTENTION);

    // Any other command gets the attention, once.
    expect_check(tur(d0), sense_code_SCSI_BUS_RESET);
    // Delivery moves the attention into the device's stored sense. sense_is_ua records where that
    // sense came from, which lets the next REQUEST SENSE answer from the store instead of going to
    // the device.
    EXPECT_EQ(d0->unit_attention.key, 0);
    EXPECT_TRUE(d0->sense_is_ua);
    // REQUEST SENSE right after returns it again and clears it ...
    r = run(d0, {REQUEST_SENSE, 0, 0, 0, 18, 0});
    Bytes data = good_data(r);
    ASSERT_EQ(data.size(), 18u);
    // The 18 bytes are fixed-format sense; parsing them back avoids depending on the layout here.
    EXPECT_EQ(sense_str(scsi_parse_sense_buf(data.data(), 18)),
              sense_str(sense_code_SCSI_BUS_RESET));
    EXPECT_EQ(d0->sense_len, 0u);
    EXPECT_FALSE(d0->sense_is_ua);
    // ... so the next one is the device's own (which the test device
    // does not know).
    r = run(d0, {REQUEST_SENSE, 0, 0, 0, 18, 0});
    expect_check(r, sense_code_INVALID_OPCODE);
    // The attention is used up for good: neither REQUEST SENSE brought it back.
    EXPECT_EQ(tur(d0)->status, GOOD);

    // The bus's attention when the device has none; descriptor format on
    // request.
    scsi_bus_set_ua(&hba->bus, sense_code_RESET);
    expect_check(tur(d0), sense_code_RESET);
    r = run(d0, {REQUEST_SENSE, 1, 0, 0, 18, 0});
    // Byte 1 of the CDB asked for descriptor format: response code 0x72, key 6, ASC 0x29, ASCQ 0,
    // and no descriptors after the 8-byte header, so fewer than the 18 bytes allowed are returned.
    EXPECT_EQ(good_data(r), (Bytes{0x72, 6, 0x29, 0, 0, 0, 0, 0}));
    EXPECT_EQ(hba->bus.unit_attention.key, 0);

    // An adapter with autosense consumes the stored attention at once.
    hba->autosense = true;
    scsi_device_set_ua(d0, sense_code_MEDIUM_CHANGED);
    expect_check(tur(d0), sense_code_MEDIUM_CHANGED);
    EXPECT_EQ(d0->sense_len, 0u);
    EXPECT_FALSE(d0->sense_is_ua);
    // With nothing stored, the command goes through to the test device, which refuses it.
    r = run(d0, {REQUEST_SENSE, 0, 0, 0, 18, 0});
    expect_check(r, sense_code_INVALID_OPCODE);
}

TEST_F(ScsiBusTest, UnitAttentionPrecedence)
{
    scsi_device_set_ua(d0, sense_code_SCSI_BUS_RESET);
    scsi_device_set_ua(d0, sense_code_MEDIUM_CHANGED);
    // A new attention replaces the pending one only if its precedence number is lower. MEDIUM
    // CHANGED (28/00) ranks 0x2800 against 2 for the bus reset, so the reset stays; the internal
    // reset (29/04) ranks 1 and takes over.
    EXPECT_EQ(sense_str(d0->unit_attention), "06/29/02");
    scsi_device_set_ua(d0, sense_code_DEVICE_INTERNAL_RESET);
    EXPECT_EQ(sense_str(d0->unit_attention), "06/29/04");
    // Not a unit attention: ignored.
    scsi_device_set_ua(d0, sense_code_INVALID_FIELD);
    EXPECT_EQ(sense_str(d0->unit_attention), "06/29/04");
    // Equal precedence does not replace.
    d0->unit_attention = {};
    scsi_device_set_ua(d0, sense_code_MEDIUM_CHANGED);
    scsi_device_set_ua(d0, SCSISense{6, 0x28, 0});
    EXPECT_EQ(sense_str(d0->unit_attention), "06/28/00");

    // Lower numbers win. The listed resets and a few other conditions have small ranks; the rest
    // use ASC and ASCQ as one 16-bit number, so 29/05 gives 0x2905 although 29/03 and 29/07 give 3
    // and 7. Anything whose key is not UNIT ATTENTION gets INT_MAX and so can never displace a
    // pending attention.
    struct Case {
        SCSISense s;
        int prec;
    } cases[] = {
        {{6, 0x29, 4}, 1},       {{6, 0x3f, 1}, 2},      {{6, 0x29, 0}, 0},
        {{6, 0x29, 1}, 1},       {{6, 0x29, 2}, 2},      {{6, 0x29, 3}, 3},
        {{6, 0x29, 7}, 7},       {{6, 0x29, 5}, 0x2905}, {{6, 0x29, 6}, 0x2906},
        {{6, 0x29, 8}, 0x2908},  {{6, 0x2f, 1}, 8},      {{6, 0x28, 0}, 0x2800},
        {{6, 0x3f, 0xe}, 0x3f0e}, {{5, 0x24, 0}, INT_MAX}, {{0, 0, 0}, INT_MAX},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(scsi_ua_precedence(c.s), c.prec) << sense_str(c.s);
    }
}

TEST_F(ScsiBusTest, ReportLuns)
{
    SCSIDevice *d3 = plug(TYPE_TEST_SCSI_DEV, 0, 3);
    ASSERT_NE(d3, nullptr);
    // The allocation length is big-endian in bytes 6 to 9 and the report selection is byte 2. The
    // command always goes to LUN 0, so the target can be asked even when its only device sits at
    // another LUN.
    auto report = [&](SCSIDevice *d, uint32_t alloc, uint8_t select = 0) {
        Bytes c(12, 0);
        c[0] = REPORT_LUNS;
        c[2] = select;
        scsi_put_be32(&c[6], alloc);
        return run(d, c, 0);
    };
    // 15 is one byte short of the smallest answer, a header plus one entry.
    expect_check(report(d0, 15), sense_code_INVALID_FIELD, "alloc 15");
    expect_check(report(d0, 64, 3), sense_code_INVALID_FIELD, "select 3");
    Bytes all = good_data(report(d0, 64));
    // The first four bytes count the entries only: two LUNs of 8 bytes are 16, although 24 bytes
    // are returned. A small LUN sits in the second byte of its entry, hence the 3 at offset 17.
    EXPECT_EQ(all, (Bytes{0, 0, 0, 16, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 0, 0,
                          0}));
    // A list that does not fit is cut at an entry boundary and not in the middle: 20 and 23 both
    // give 8 + 8 = 16 bytes, and 24 is the first size that holds both entries.
    EXPECT_EQ(good_data(report(d0, 20)).size(), 16u);
    EXPECT_EQ(good_data(report(d0, 20)), Bytes(all.begin(), all.begin() + 16));
    EXPECT_EQ(good_data(report(d0, 24)), all);
    EXPECT_EQ(good_data(report(d0, 23)).size(), 16u);

    // Another target: LUN 0 listed although nothing sits at LUN 0 there,
    // and a LUN above 255 in flat-space form.
    SCSIDevice *t300 = plug(TYPE_TEST_SCSI_DEV, 2, 300);
    ASSERT_NE(t300, nullptr);
    Bytes t = good_data(report(t300, 64));
    ASSERT_EQ(t.size(), 24u);
    EXPECT_EQ(scsi_be32(&t[0]), 16u);
    EXPECT_EQ(Bytes(t.begin() + 8, t.begin() + 16), Bytes(8, 0));
    // 300 is 0x12c. Flat-space form sets 0x4000 on top of it, giving 0x412c, stored high byte
    // first.
    EXPECT_EQ(Bytes(t.begin() + 16, t.end()), (Bytes{0x41, 0x2c, 0, 0, 0, 0, 0, 0}));

    // REPORT LUNS clears a pending "reported LUNs data has changed".
    scsi_device_set_ua(d0, sense_code_REPORTED_LUNS_CHANGED);
    good_data(report(d0, 64));
    EXPECT_EQ(d0->unit_attention.key, 0);

    // Cross-checks the encoding with an outside decoder if the tool is installed; the checks above
    // do not depend on it.
    if (scsi_test_have("sg_luns")) {
        std::string out;
        ASSERT_TRUE(scsi_test_run_peer({"sg_luns", "--test=412C"}, &out));
        EXPECT_NE(out.find("lun=300"), std::string::npos) << out;
    }
}

TEST_F(ScsiBusTest, AbsentLun)
{
    // LUN 5 does not exist on d0's target, so the target emulation answers in place of a device.
    expect_check(tur(d0, 5), sense_code_LUN_NOT_SUPPORTED);
    expect_check(run(d0, {READ_10, 0, 0, 0, 0, 0, 0, 0, 1, 0}, 5), sense_code_LUN_NOT_SUPPORTED);
    Bytes inq = good_data(run(d0, {INQUIRY, 0, 0, 0, 36, 0}, 5));
    ASSERT_EQ(inq.size(), 36u);
    // Qualifier 3 in the top three bits (0x60) with unknown device type 0x1f: no device can be at
    // this LUN. TargetInquiry expects 0x3f, qualifier 1, for a LUN 0 that is merely empty.
    EXPECT_EQ(inq[0], 0x7f);
    EXPECT_EQ(Bytes(inq.begin() + 1, inq.end()), Bytes(35, 0));
    // Its supported-pages page.
    EXPECT_EQ(good_data(run(d0, {INQUIRY, 1, 0, 0, 36, 0}, 5)), (Bytes{0, 0, 1, 0}));
    // Three ways to a bad field: a page that the list above does not contain, a bit other than
    // EVPD in byte 1, and a page code without EVPD set.
    expect_check(run(d0, {INQUIRY, 1, 0x80, 0, 36, 0}, 5), sense_code_INVALID_FIELD);
    expect_check(run(d0, {INQUIRY, 2, 0, 0, 36, 0}, 5), sense_code_INVALID_FIELD);
    expect_check(run(d0, {INQUIRY, 0, 1, 0, 36, 0}, 5), sense_code_INVALID_FIELD);
    // REQUEST SENSE answers LUN NOT SUPPORTED as data, with GOOD status.
    Bytes s = good_data(run(d0, {REQUEST_SENSE, 0, 0, 0, 18, 0}, 5));
    ASSERT_EQ(s.size(), 18u);
    EXPECT_EQ(sense_str(scsi_parse_sense_buf(s.data(), 18)), "05/25/00");
    // A short allocation length cuts the sense data and is not an error.
    EXPECT_EQ(good_data(run(d0, {REQUEST_SENSE, 0, 0, 0, 4, 0}, 5)).size(), 4u);
}

// The target's own INQUIRY for LUN 0 when the only device sits elsewhere.
TEST_F(ScsiBusTest, TargetInquiry)
{
    // The only device of target 1 is at LUN 4, so an INQUIRY to LUN 0 finds none and the target
    // itself has to answer.
    SCSIDevice *d = plug(TYPE_TEST_SCSI_DEV, 1, 4);
    ASSERT_NE(d, nullptr);
    Bytes inq = good_data(run(d, {INQUIRY, 0, 0, 0, 96, 0}, 0));
    ASSERT_EQ(inq.size(), 36u);
    EXPECT_EQ(inq[0], 0x3f);
    EXPECT_EQ(inq[2], 5);
    EXPECT_EQ(inq[3], 0x12);
    // The additional length counts what follows byte 4: 36 - 5 = 31. It follows the returned size
    // and not the full size, so the 20-byte answer below carries 15.
    EXPECT_EQ(inq[4], 31);
    EXPECT_EQ(inq[7], 0x12);
    // Vendor is padded to 8 characters and product to 16; with the three revision characters that
    // makes 27. The zero in byte 35 fills the four-byte revision field.
    EXPECT_EQ(std::string(inq.begin() + 8, inq.begin() + 35),
              std::string("ZUVO    ZUVO TARGET     2.5"));
    EXPECT_EQ(inq[35], 0);
    Bytes shorter = good_data(run(d, {INQUIRY, 0, 0, 0, 20, 0}, 0));
    EXPECT_EQ(shorter.size(), 20u);
    EXPECT_EQ(shorter[4], 15);

    if (scsi_test_have("sg_inq")) {
        std::string out;
        // Lets a separate decoder read the same bytes, which also names the single bits: CmdQue is
        // 0x02 of byte 7 and HiSUP is 0x10 of byte 3.
        ASSERT_TRUE(scsi_test_run_peer({"sg_inq", "--inhex=" + scsi_test_hex_file(inq, "t.hex")},
                                       &out));
        EXPECT_NE(out.find("Vendor identification: ZUVO"), std::string::npos) << out;
        EXPECT_NE(out.find("Product identification: ZUVO TARGET"), std::string::npos) << out;
        EXPECT_NE(out.find("Product revision level: 2.5"), std::string::npos) << out;
        EXPECT_NE(out.find("CmdQue=1"), std::string::npos) << out;
        EXPECT_NE(out.find("HiSUP=1"), std::string::npos) << out;
    }
}

TEST_F(ScsiBusTest, AddressChecksAndChoice)
{
    std::string msg;
    // d0 has no name, so the message prints a null string; the named device below shows the other
    // form.
    EXPECT_EQ(plug(TYPE_TEST_SCSI_DEV, 0, 0, nullptr, &msg), nullptr);
    EXPECT_EQ(msg, "lun already used by '(null)'");
    SCSIDevice *named = plug(TYPE_TEST_SCSI_DEV, 5, 1, nullptr, nullptr, "first");
    ASSERT_NE(named, nullptr);
    EXPECT_EQ(plug(TYPE_TEST_SCSI_DEV, 5, 1, nullptr, &msg), nullptr);
    EXPECT_EQ(msg, "lun already used by 'first'");
    // Id 7 is accepted in the loop below, so 8 is the first id out of range.
    EXPECT_EQ(plug(TYPE_TEST_SCSI_DEV, 8, 0, nullptr, &msg), nullptr);
    EXPECT_EQ(msg, "bad scsi device id: 8");
    EXPECT_EQ(plug(TYPE_TEST_SCSI_DEV, 1, 512, nullptr, &msg), nullptr);
    EXPECT_EQ(msg, "bad scsi device lun: 512");
    {
        DeviceState *dev = zdev_new(TYPE_TEST_SCSI_DEV);
        // Realizing drops the creation reference even when it fails. This extra one keeps the
        // object alive for the unparent below, and the final unref releases it.
        object_ref(OBJECT(dev));
        zdev_prop_set_uint32(dev, "channel", 1);
        zdev_prop_set_uint32(dev, "scsi-id", 9);
        Error *err = nullptr;
        EXPECT_FALSE(zdev_realize_and_unref(dev, &hba->bus.zbus, &err));
        // The channel is checked first.
        EXPECT_STREQ(err ? error_get_pretty(err) : "", "bad scsi channel id: 1");
        error_free(err);
        object_unparent(OBJECT(dev));
        object_unref(OBJECT(dev));
    }
    // The first free id for LUN 0 (d0 holds id 0), then the first free LUN.
    SCSIDevice *a = plug(TYPE_TEST_SCSI_DEV, -1, -1);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->id, 1u);
    EXPECT_EQ(a->lun, 0u);
    SCSIDevice *b = plug(TYPE_TEST_SCSI_DEV, 5, -1);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->lun, 0u);
    // Target 5 now has LUN 1 (named) and LUN 0 (b), so the search skips both and settles on 2.
    SCSIDevice *c = plug(TYPE_TEST_SCSI_DEV, 5, -1);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->lun, 2u);
    // Fills LUN 0 of the remaining ids. d0, a and b hold it on ids 0, 1 and 5, so after the loop
    // no id has LUN 0 free and the automatic choice below must fail.
    for (int id = 2; id <= 7; id++) {
        if (id != 5) {
            ASSERT_NE(plug(TYPE_TEST_SCSI_DEV, id, 0), nullptr);
        }
    }
    EXPECT_EQ(plug(TYPE_TEST_SCSI_DEV, -1, 0, nullptr, &msg), nullptr);
    EXPECT_EQ(msg, "no free target");

    // Lookup: the exact LUN, else any LUN of that target.
    EXPECT_EQ(scsi_device_find(&hba->bus, 0, 5, 1), named);
    // LUN 9 is absent, so the lookup falls back to another unit of target 5. This is what lets
    // commands for absent LUNs still reach a target. The channel gets no such fallback, as the
    // null result below shows.
    EXPECT_EQ(scsi_device_find(&hba->bus, 0, 5, 9), c);
    EXPECT_EQ(scsi_device_find(&hba->bus, 0, 6, 0)->id, 6u);
    EXPECT_EQ(scsi_device_find(&hba->bus, 1, 5, 1), nullptr);

    // Paths.
    g_autofree char *path = zdev_get_dev_path(DEVICE(named));
    EXPECT_STREQ(path, "0:5:1");
    g_autofree char *fw = BUS_GET_CLASS(&hba->bus.zbus)->get_fw_dev_path(DEVICE(named));
    EXPECT_STREQ(fw, "channel@0/test-scsi-dev@5,1");
}

TEST_F(ScsiBusTest, NoFreeLun)
{
    // Despite its name, this is the fixture's first adapter with the default limits; the one
    // limited to two LUNs is created next and goes into hba. Both exist until the first is freed,
    // and d0 sits on the first, so nothing below may use it.
    TestScsiHba *small = hba;
    hba = nullptr;
    TestScsiHbaOptions o;
    // The limit is inclusive: LUNs 0 and 1 can be given out, and the third request fails.
    o.max_lun = 1;
    new_hba(o);
    ASSERT_NE(plug(TYPE_TEST_SCSI_DEV, 3, -1), nullptr);
    ASSERT_NE(plug(TYPE_TEST_SCSI_DEV, 3, -1), nullptr);
    std::string msg;
    EXPECT_EQ(plug(TYPE_TEST_SCSI_DEV, 3, -1, nullptr, &msg), nullptr);
    EXPECT_EQ(msg, "no free lun");
    test_scsi_hba_free(small);
    // Bus numbers come from one counter.
    EXPECT_GT(hba->bus.busnr, 0);
}

// Transfer lengths and directions of the generic and type-specific rules.
TEST_F(ScsiBusTest, ParseTables)
{
    // Some rows need arithmetic. READ_6 with count 0 means 256 blocks. VERIFY_10 sends nothing
    // with byte 1 at 0, all three blocks with 2, and a single block with 6. GET_PERFORMANCE is an
    // 8-byte header plus descriptors: 8 + 2 * 16 = 40, 8 + 2 * 6 = 20 with byte 1 set to 1, and 8
    // + 2048 = 2056 for type 2.
    struct Case {
        // The same bytes can mean different lengths per device type. READ_10 counts blocks on a
        // disk but bytes on a scanner, and READ_DVD_STRUCTURE reads a two-byte length on a CD-ROM
        // (0x804) but a four-byte one on a disk (0x10804).
        int type;
        Bytes cdb;
        // Always in bytes. Whether the CDB counts blocks can depend on a bit in it: tape READ_6
        // with byte 1 set to 1 gives 2 * 512 = 1024, and without it the three length bytes 0, 1, 2
        // give 258.
        long xfer; // -1: the parse fails
        SCSIXferMode mode;
    } cases[] = {
        {TYPE_DISK, {TEST_UNIT_READY, 0, 0, 0, 9, 0}, 0, SCSI_XFER_NONE},
        {TYPE_DISK, {START_STOP, 0, 0, 0, 3, 0}, 0, SCSI_XFER_NONE},
        {TYPE_DISK, {READ_6, 0, 0, 0, 0, 0}, 256 * 512, SCSI_XFER_FROM_DEV},
        {TYPE_DISK, {WRITE_6, 0, 0, 0, 2, 0}, 1024, SCSI_XFER_TO_DEV},
        {TYPE_DISK, {INQUIRY, 0, 0, 1, 2, 0}, 258, SCSI_XFER_FROM_DEV},
        {TYPE_DISK, {READ_CAPACITY_10, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8, SCSI_XFER_FROM_DEV},
        {TYPE_DISK, {READ_BLOCK_LIMITS, 0, 0, 0, 0, 0}, 6, SCSI_XFER_FROM_DEV},
        {TYPE_DISK, {WRITE_10, 0, 0, 0, 0, 0, 0, 0, 3, 0}, 1536, SCSI_XFER_TO_DEV},
        {TYPE_DISK, {VERIFY_10, 0, 0, 0, 0, 0, 0, 0, 3, 0}, 0, SCSI_XFER_NONE},
        {TYPE_DISK, {VERIFY_10, 2, 0, 0, 0, 0, 0, 0, 3, 0}, 1536, SCSI_XFER_TO_DEV},
        {TYPE_DISK, {VERIFY_10, 6, 0, 0, 0, 0, 0, 0, 3, 0}, 512, SCSI_XFER_TO_DEV},
        {TYPE_DISK, {WRITE_SAME_10, 0, 0, 0, 0, 0, 0, 0, 9, 0}, 512, SCSI_XFER_TO_DEV},
        {TYPE_DISK, {WRITE_SAME_10, 1, 0, 0, 0, 0, 0, 0, 9, 0}, 0, SCSI_XFER_NONE},
        {TYPE_DISK, {FORMAT_UNIT, 0x10, 0, 0, 0, 0}, 4, SCSI_XFER_TO_DEV},
        {TYPE_DISK, {FORMAT_UNIT, 0x30, 0, 0, 0, 0}, 8, SCSI_XFER_TO_DEV},
        {TYPE_ROM, {FORMAT_UNIT, 0x10, 0, 0, 0, 0}, 12, SCSI_XFER_TO_DEV},
        {TYPE_DISK, {READ_BUFFER, 0, 0, 0, 0, 0, 1, 2, 3, 0}, 0x10203, SCSI_XFER_FROM_DEV},
        {TYPE_DISK, {PERSISTENT_RESERVE_OUT, 0, 0, 0, 0, 0, 0, 0, 24, 0}, 24,
         SCSI_XFER_TO_DEV},
        {TYPE_ROM, {READ_DVD_STRUCTURE, 0, 0, 0, 0, 0, 0, 1, 0x08, 0x04, 0, 0}, 0x804,
         SCSI_XFER_FROM_DEV},
        {TYPE_DISK, {READ_DVD_STRUCTURE, 0, 0, 0, 0, 0, 0, 1, 0x08, 0x04, 0, 0}, 0x10804,
         SCSI_XFER_FROM_DEV},
        {TYPE_ROM, {GET_PERFORMANCE, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0}, 40, SCSI_XFER_FROM_DEV},
        {TYPE_ROM, {GET_PERFORMANCE, 1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0}, 20, SCSI_XFER_FROM_DEV},
        {TYPE_ROM, {GET_PERFORMANCE, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 0}, 2056, SCSI_XFER_FROM_DEV},
        {TYPE_ROM, {GET_PERFORMANCE, 0, 0, 0, 0, 0, 0, 0, 0, 1, 9, 0}, 8, SCSI_XFER_FROM_DEV},
        {TYPE_ROM, {SET_STREAMING, 0, 0, 0, 0, 0, 0, 0, 0, 0, 28, 0}, 28, SCSI_XFER_TO_DEV},
        {TYPE_DISK, {ATA_PASSTHROUGH_16, 1, 0x0d, 1, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 258 * 512,
         SCSI_XFER_FROM_DEV},
        {TYPE_DISK, {ATA_PASSTHROUGH_16, 0, 0x02, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 7,
         SCSI_XFER_TO_DEV},
        {TYPE_DISK, {ATA_PASSTHROUGH_12, 0, 0x0d, 3, 0, 0, 0, 0, 0, 0, 0, 0}, 3 * 512,
         SCSI_XFER_FROM_DEV},
        {TYPE_ROM, {ATA_PASSTHROUGH_12, 0, 0x0d, 3, 0, 0, 0, 0, 0, 0, 0, 0}, 0, SCSI_XFER_NONE},
        {TYPE_TAPE, {READ_6, 1, 0, 0, 2, 0}, 1024, SCSI_XFER_FROM_DEV},
        {TYPE_TAPE, {READ_6, 0, 0, 1, 2, 0}, 258, SCSI_XFER_FROM_DEV},
        {TYPE_TAPE, {READ_POSITION, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 20, SCSI_XFER_FROM_DEV},
        {TYPE_TAPE, {READ_POSITION, 6, 0, 0, 0, 0, 0, 0, 0, 0}, 32, SCSI_XFER_FROM_DEV},
        {TYPE_TAPE, {READ_POSITION, 8, 0, 0, 0, 0, 0, 1, 4, 0}, 260, SCSI_XFER_FROM_DEV},
        {TYPE_TAPE, {READ_POSITION, 3, 0, 0, 0, 0, 0, 0, 0, 0}, -1, SCSI_XFER_NONE},
        {TYPE_TAPE, {INQUIRY, 0, 0, 0, 36, 0}, 36, SCSI_XFER_FROM_DEV},
        {TYPE_MEDIUM_CHANGER, {MOVE_MEDIUM, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0, SCSI_XFER_NONE},
        {TYPE_MEDIUM_CHANGER, {READ_ELEMENT_STATUS, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0}, 256,
         SCSI_XFER_FROM_DEV},
        {TYPE_SCANNER, {SCAN, 0, 0, 0, 5, 0}, 5, SCSI_XFER_TO_DEV},
        {TYPE_SCANNER, {READ_10, 0, 0, 0, 0, 0, 0, 1, 0, 0}, 256, SCSI_XFER_FROM_DEV},
        {TYPE_SCANNER, {SEND, 0, 0, 0, 0, 0, 0, 0, 9, 0}, 9, SCSI_XFER_TO_DEV},
    };
    for (const Case &c : cases) {
        // The parser picks its rules by the device's type, so d0 poses as each type in turn. It
        // has to be a disk again before the opcode sweep below.
        d0->type = c.type;
        SCSICommand cmd;
        Bytes cdb = c.cdb;
        int rc = scsi_req_parse_cdb(d0, &cmd, cdb.data(), cdb.size());
        std::string what = std::string(scsi_command_name(c.cdb[0])) + " type " +
                           std::to_string(c.type);
        // After a failed parse only the return code is checked; cmd is not read.
        if (c.xfer < 0) {
            EXPECT_EQ(rc, -1) << what;
            continue;
        }
        ASSERT_EQ(rc, 0) << what;
        EXPECT_EQ((long)cmd.xfer, c.xfer) << what;
        EXPECT_EQ(cmd.mode, c.mode) << what;
        EXPECT_EQ(cmd.len, scsi_cdb_length(c.cdb.data())) << what;
    }
    d0->type = TYPE_DISK;

    // Every opcode of the TO_DEV list with a length goes to the device;
    // every other one with a length comes from it.
    const std::set<uint8_t> to_dev = {0x04, 0x07, 0x0A, 0x15, 0x18, 0x1B, 0x1D, 0x24, 0x2A, 0x2E,
                                      0x2F, 0x30, 0x31, 0x32, 0x38, 0x39, 0x3A, 0x3B, 0x3D, 0x3F,
                                      0x40, 0x41, 0x42, 0x4C, 0x55, 0x5D, 0x5F, 0x8A, 0x8E, 0x8F,
                                      0x93, 0xA4, 0xAA, 0xAE, 0xAF, 0xB0, 0xB1, 0xB2, 0xB6, 0xBF};
    // Stops before 0xc0 because groups 6 and 7 have no standard length.
    for (int op = 0; op < 0xc0; op++) {
        // Group 3 has no single length either. 0x85 and 0xa1 are the ATA pass-through commands,
        // whose direction comes from a bit in CDB byte 2 and not from the opcode, as the table
        // above shows.
        if ((op >> 5) == 3 || op == 0x85 || op == 0xa1) {
            continue;
        }
        SCSICommand cmd;
        // Every byte is nonzero, so a length field yields a nonzero transfer wherever it lies in
        // the CDB. Opcodes that still move nothing, or do not parse, are skipped below.
        Bytes cdb(16, 0x06);
        cdb[0] = (uint8_t)op;
        if (scsi_req_parse_cdb(d0, &cmd, cdb.data(), cdb.size()) != 0 || cmd.xfer == 0) {
            continue;
        }
        EXPECT_EQ(cmd.mode, to_dev.count((uint8_t)op) ? SCSI_XFER_TO_DEV : SCSI_XFER_FROM_DEV)
            << "opcode " << op;
        EXPECT_EQ(cmd.lba, scsi_cmd_lba(&cmd));
    }
}

TEST_F(ScsiBusTest, PrintLine)
{
    TestScsiHba *h = hba;
    // Without automatic continuation the READ stays queued after submission, so there is a live
    // request to print. Its two blocks give the len=1024 in the line.
    h->auto_continue = false;
    TestScsiReq *r = test_scsi_submit(h, d0, 0, {READ_10, 0, 0, 0, 0, 8, 0, 0, 2, 0});
    testing::internal::CaptureStderr();
    scsi_req_print(r->req);
    std::string line = testing::internal::GetCapturedStderr();
    EXPECT_EQ(line, std::string("[") + h->bus.zbus.name +
                        " id=0] READ_10 0x00 0x00 0x00 0x00 0x08 0x00 0x00 0x02 0x00"
                        " - from-dev len=1024\n");
    scsi_req_cancel(r->req);
    r = test_scsi_submit(h, d0, 0, {TEST_UNIT_READY, 0, 0, 0, 0, 0});
    testing::internal::CaptureStderr();
    scsi_req_print(r->req);
    // A command without data prints no length at all.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              std::string("[") + h->bus.zbus.name +
                  " id=0] TEST_UNIT_READY 0x00 0x00 0x00 0x00 0x00 - none\n");
}

TEST_F(ScsiBusTest, DrainCountsNest)
{
    scsi_device_drained_begin(d0);
    SCSIDevice *d1 = plug(TYPE_TEST_SCSI_DEV, 1, 0);
    scsi_device_drained_begin(d1);
    // The count belongs to the bus, not to the device. The adapter hears only of the step from 0
    // to 1 and of the step back to 0, so two overlapping drains of different devices give one
    // begin and one end.
    EXPECT_EQ(hba->drained_begins, 1);
    EXPECT_EQ(hba->bus.drain_count, 2);
    scsi_device_drained_end(d0);
    EXPECT_EQ(hba->drained_ends, 0);
    scsi_device_drained_end(d1);
    EXPECT_EQ(hba->drained_ends, 1);
    EXPECT_EQ(hba->bus.drain_count, 0);
}

// ---- Lifecycle ---------------------------------------------------------------------

class ScsiLifecycleTest : public ScsiTest
{
  protected:
    // Belongs to the first adapter; tests that swap in a second one use a device of their own and
    // put the first back at the end.
    SCSIDevice *d = nullptr;
    // The recording block driver behind blk. It holds the disk contents for comparison and keeps a
    // read pending until the event loop runs, which gives the cancel tests a window.
    TestIo *io = nullptr;
    BlockBackend *blk = nullptr;
    void SetUp() override
    {
        ScsiTest::SetUp();
        new_hba();
        // Fills in blk, so it has to come before the plug that hands blk to the device. 1 << 20
        // bytes are 2048 blocks of 512.
        io = io_backend(1 << 20, &blk, true);
        d = plug(TYPE_TEST_SCSI_DEV, 0, 0, blk);
        ASSERT_NE(d, nullptr);
    }
    // Builds the big-endian fields of READ_10: the block address in bytes 2 to 5 and the block
    // count in bytes 7 and 8.
    static Bytes read10(uint32_t lba, uint16_t n)
    {
        Bytes c = {READ_10, 0, 0, 0, 0, 0, 0, 0, 0, 0};
        scsi_put_be32(&c[2], lba);
        scsi_put_be16(&c[7], n);
        return c;
    }
    // Everything released: no request left behind or freed twice.
    void expect_all_freed()
    {
        // Drops the adapter's references first, as they are what keeps finished requests alive.
        // Call this last in a test, when every request has completed, failed or been cancelled.
        release_all();
        for (TestScsiReq &r : hba->reqs) {
            // Forgets the pointers to freed requests so that nothing later can follow them.
            r.req = r.freed ? nullptr : r.req;
        }
        int n = 0;
        for (TestScsiReq &r : hba->reqs) {
            n += r.freed;
        }
        // frees counts calls of the free hook, while n counts requests marked as freed. If they
        // are equal, none was freed twice; if n also matches the number of requests, none was
        // left.
        EXPECT_EQ(hba->frees, n);
        EXPECT_EQ(n, (int)hba->reqs.size());
        EXPECT_TRUE(ZTAILQ_EMPTY(&d->requests));
    }
};

TEST_F(ScsiLifecycleTest, EnqueueDataComplete)
{
    TestScsiReq *r = run(d, read10(2, 3));
    ASSERT_TRUE(r->completed);
    EXPECT_EQ(r->status, GOOD);
    EXPECT_EQ(r->residual, 0u);
    ASSERT_EQ(r->data_in.size(), 1536u);
    // Block 2 starts at byte 2 * 512 = 1024, and three blocks are 1536 bytes.
    EXPECT_EQ(memcmp(r->data_in.data(), io->data.data() + 1024, 1536), 0);
    EXPECT_EQ(r->chunks, (std::vector<uint32_t>{1536}));
    EXPECT_EQ(r->enqueue_result, 1536);
    // Dequeued at completion; the adapter still holds its reference.
    EXPECT_FALSE(r->req->enqueued);
    EXPECT_EQ(r->req->refcount, 1u);
    // Zero blocks: GOOD without I/O.
    r = run(d, read10(0, 0));
    EXPECT_EQ(r->status, GOOD);
    // Still 1 from the first read, so the empty one never reached the backend. The cast relies on
    // the SCSIDevice being at the start of TestScsiDev.
    EXPECT_EQ(reinterpret_cast<TestScsiDev *>(d)->reads, 1);
    expect_all_freed();
}

TEST_F(ScsiLifecycleTest, ScatterGatherTransferInOneStep)
{
    // Sets the fixture's adapter aside, since new_hba() puts the new one into hba. It must be back
    // there at the end, where the fixture expects it.
    TestScsiHba *old = hba;
    hba = nullptr;
    TestScsiHbaOptions o;
    o.sg = true;
    new_hba(o);
    SCSIDevice *dd = plug(TYPE_TEST_SCSI_DEV, 0, 0, nullptr);
    ASSERT_NE(dd, nullptr);
    // The target's REPORT LUNS moves by DMA into guest memory.
    Bytes c(12, 0);
    c[0] = REPORT_LUNS;
    c[9] = 64;
    TestScsiReq *r = run(dd, c, 0, {}, kScsiRam + 0x1000);
    ASSERT_TRUE(r->completed);
    EXPECT_EQ(r->status, GOOD);
    // With a scatter-gather list the data does not pass through the adapter's chunk callback, so
    // no chunk is recorded even though data arrives.
    EXPECT_TRUE(r->chunks.empty());
    // 64 bytes were allowed and 16 sent: the header and one LUN entry.
    EXPECT_EQ(r->residual, 64u - 16u);
    EXPECT_EQ(r->data_in, (Bytes{0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_TRUE(r->req->dma_started);
    // Requests go before the adapter that they belong to.
    release_all();
    test_scsi_hba_free(hba);
    hba = old;
}

TEST_F(ScsiLifecycleTest, CancelBeforeBlockRequest)
{
    // Stops the adapter after enqueueing, so the cancel arrives before any I/O has been started.
    hba->auto_continue = false;
    TestScsiReq *r = test_scsi_submit(hba, d, 0, read10(0, 1));
    EXPECT_TRUE(r->req->enqueued);
    EXPECT_EQ(r->req->aiocb, nullptr);
    scsi_req_cancel(r->req);
    EXPECT_TRUE(r->cancelled);
    EXPECT_FALSE(r->completed);
    EXPECT_EQ(hba->cancels, 1);
    EXPECT_EQ(reinterpret_cast<TestScsiDev *>(d)->reads, 0);
    // Continuing a cancelled request does nothing.
    scsi_req_continue(r->req);
    EXPECT_EQ(reinterpret_cast<TestScsiDev *>(d)->reads, 0);
    // A second cancel of a dequeued request is ignored.
    scsi_req_cancel(r->req);
    // Still one call: the first cancel took the request off the queue, and that is what makes the
    // second a no-op.
    EXPECT_EQ(hba->cancels, 1);
    expect_all_freed();
}

TEST_F(ScsiLifecycleTest, CancelDuringBlockRequest)
{
    hba->auto_continue = false;
    TestScsiReq *r = test_scsi_submit(hba, d, 0, read10(0, 4));
    // Starts the I/O by hand, since the adapter does not continue on its own here.
    scsi_req_continue(r->req);
    // The recording driver holds the read until the loop runs.
    ASSERT_NE(r->req->aiocb, nullptr);
    EXPECT_EQ(r->req->refcount, 3u); // adapter, queue, block request
    scsi_req_cancel(r->req);
    EXPECT_TRUE(r->cancelled);
    EXPECT_FALSE(r->completed);
    EXPECT_EQ(r->req->aiocb, nullptr);
    EXPECT_TRUE(r->data_in.empty());
    // The synchronous cancel has ended the block request by the time it returns. The references of
    // the queue and of the block request are gone, and only the adapter's is left.
    EXPECT_EQ(r->req->refcount, 1u);
    // Gives a late completion the chance to show up; the counters below prove that none does.
    test_scsi_poll();
    EXPECT_EQ(hba->cancels, 1);
    EXPECT_EQ(hba->completes, 0);
    expect_all_freed();
}

TEST_F(ScsiLifecycleTest, CancelAsyncWithNotifier)
{
    hba->auto_continue = false;
    TestScsiReq *r = test_scsi_submit(hba, d, 0, read10(0, 4));
    scsi_req_continue(r->req);
    ASSERT_NE(r->req->aiocb, nullptr);
    // The Notifier must stay the first member, because the callback turns its Notifier pointer
    // straight into a Note pointer.
    struct Note {
        Notifier n;
        int calls = 0;
    } a, b;
    a.n.notify = [](Notifier *n, void *) { reinterpret_cast<Note *>(n)->calls++; };
    b.n.notify = a.n.notify;
    scsi_req_cancel_async(r->req, &a.n);
    EXPECT_TRUE(r->req->io_canceled);
    // A second cancel only adds its notifier.
    scsi_req_cancel_async(r->req, &b.n);
    // The asynchronous cancel only marks the request. The notifiers wait until the block layer has
    // let go of it, which takes a turn of the event loop.
    EXPECT_EQ(a.calls, 0);
    ASSERT_TRUE(test_scsi_wait(r));
    EXPECT_TRUE(r->cancelled);
    EXPECT_FALSE(r->completed);
    EXPECT_EQ(a.calls, 1);
    // Both run exactly once, including the one added while the cancel was already under way.
    EXPECT_EQ(b.calls, 1);
    expect_all_freed();
}

TEST_F(ScsiLifecycleTest, CompleteFailed)
{
    // With the adapter's fail hook.
    hba->auto_continue = false;
    TestScsiReq *r = test_scsi_submit(hba, d, 0, read10(0, 1));
    struct Note {
        Notifier n;
        int calls = 0;
    } note;
    note.n.notify = [](Notifier *n, void *) { reinterpret_cast<Note *>(n)->calls++; };
    // Nobody cancels this request. The notifier is put on the list directly, to show that a failed
    // request also tells those who wait for its end.
    notifier_list_add(&r->req->cancel_notifiers, &note.n);
    scsi_req_complete_failed(r->req, SCSI_HOST_TIME_OUT);
    EXPECT_TRUE(r->failed);
    EXPECT_FALSE(r->completed);
    EXPECT_EQ(r->host_status, SCSI_HOST_TIME_OUT);
    EXPECT_FALSE(r->req->enqueued);
    EXPECT_EQ(note.calls, 1);
    expect_all_freed();

    // Without it: the host status becomes status and sense.
    TestScsiHba *old = hba;
    hba = nullptr;
    // This adapter has no fail hook, so the failure has to reach it through the ordinary
    // completion path.
    TestScsiHbaOptions o;
    o.fail = false;
    new_hba(o);
    hba->auto_continue = false;
    BlockBackend *blk2;
    io_backend(4096, &blk2);
    SCSIDevice *dd = plug(TYPE_TEST_SCSI_DEV, 0, 0, blk2);
    struct Case {
        int host;
        int status;
        const char *sense;
    } cases[] = {
        {SCSI_HOST_TIME_OUT, CHECK_CONDITION, "0B/2E/02"},
        {SCSI_HOST_BUSY, BUSY, "00/00/00"},
        {SCSI_HOST_ERROR, GOOD, "00/00/00"},
        {SCSI_HOST_MEDIUM_ERROR, CHECK_CONDITION, "03/11/00"},
    };
    for (const Case &c : cases) {
        // Each case needs a new request, as failing one finishes it.
        TestScsiReq *q = test_scsi_submit(hba, dd, 0, read10(0, 1));
        scsi_req_complete_failed(q->req, c.host);
        EXPECT_TRUE(q->completed);
        EXPECT_FALSE(q->failed);
        EXPECT_EQ(q->status, c.status) << c.host;
        EXPECT_EQ(sense_str(q), c.sense) << c.host;
        // The host status is cleared once it has been translated, so the adapter does not see the
        // same failure twice.
        EXPECT_EQ(q->host_status, SCSI_HOST_OK);
    }
    release_all();
    test_scsi_hba_free(hba);
    hba = old;
}

TEST_F(ScsiLifecycleTest, RetryRestartsWhenRunning)
{
    // Makes the test device ask for one retry. The request then stays queued with its retry flag
    // set, and the adapter hears nothing.
    reinterpret_cast<TestScsiDev *>(d)->retries = 1;
    TestScsiReq *r = test_scsi_submit(hba, d, 0, {TEST_UNIT_READY, 0, 0, 0, 0, 0});
    EXPECT_FALSE(r->completed);
    EXPECT_TRUE(r->req->retry);
    EXPECT_TRUE(r->req->enqueued);
    test_scsi_poll();
    // Running the event loop alone is not enough; the restart depends on the machine's state
    // changing to running.
    EXPECT_FALSE(r->completed);
    // Stopping does not restart it; running does.
    vm_state_notify(false, RUN_STATE_IO_ERROR);
    test_scsi_poll();
    EXPECT_FALSE(r->completed);
    vm_state_notify(true, RUN_STATE_RUNNING);
    ASSERT_TRUE(test_scsi_wait(r));
    EXPECT_TRUE(r->completed);
    EXPECT_EQ(r->status, GOOD);
    EXPECT_FALSE(r->req->retry);
    vm_state_notify(false, RUN_STATE_PAUSED);
    expect_all_freed();
}

TEST_F(ScsiLifecycleTest, PurgeCancelsAndSetsAttention)
{
    hba->auto_continue = false;
    TestScsiReq *a = test_scsi_submit(hba, d, 0, read10(0, 1));
    TestScsiReq *b = test_scsi_submit(hba, d, 0, read10(4, 2));
    // Only b has I/O pending while a is merely queued, so the purge has to handle both kinds.
    scsi_req_continue(b->req); // in flight in the block layer
    scsi_device_purge_requests(d, sense_code_RESET);
    EXPECT_TRUE(a->cancelled);
    EXPECT_TRUE(b->cancelled);
    EXPECT_FALSE(a->completed || b->completed);
    EXPECT_TRUE(ZTAILQ_EMPTY(&d->requests));
    EXPECT_EQ(sense_str(d->unit_attention), "06/29/00");
    // The next command has to run to its end by itself in order to collect the attention left by
    // the purge.
    hba->auto_continue = true;
    TestScsiReq *t = run(d, {TEST_UNIT_READY, 0, 0, 0, 0, 0});
    EXPECT_EQ(sense_str(t), "06/29/00");
    expect_all_freed();
}

TEST_F(ScsiLifecycleTest, ReportChangeReachesAdapter)
{
    scsi_device_report_change(d, sense_code_CAPACITY_CHANGED);
    EXPECT_EQ(sense_str(d->unit_attention), "06/2A/09");
    // A change is both stored as the device's attention and passed to the adapter at once. The
    // count is asserted because changed[0] is read next.
    ASSERT_EQ(hba->changes, 1);
    EXPECT_EQ(sense_str(hba->changed[0]), "06/2A/09");
}

// ---- State ---------------------------------------------------------------------------

std::vector<uint8_t> save_device(SCSIDevice *d)
{
    // A failed save aborts the test program through error_abort, so the returned bytes are always
    // a complete state.
    return zuvo_test_save_bytes([&](ZUVOFile *f) {
        EXPECT_EQ(vmstate_save_state(f, &vmstate_scsi_device, d, nullptr, &error_abort), 0);
    });
}

// Loads the state into d and returns the result of the load. With msg given, it receives the error
// text, or an empty string on success.
int load_device(SCSIDevice *d, const std::vector<uint8_t> &b, std::string *msg = nullptr)
{
    ZUVOFile *f = zuvo_test_input(b);
    Error *err = nullptr;
    int ret = vmstate_load_state(f, &vmstate_scsi_device, d, 1, &err);
    if (msg) {
        *msg = err ? error_get_pretty(err) : "";
    }
    error_free(err);
    zuvo_fclose(f);
    return ret;
}

TEST_F(ScsiLifecycleTest, StateCarriesQueuedAndRetriedRequests)
{
    // The retried request has to be still waiting when the state is saved, and a machine that
    // starts running would restart it.
    ASSERT_FALSE(runstate_is_running());
    reinterpret_cast<TestScsiDev *>(d)->retries = 1;
    TestScsiReq *retried = test_scsi_submit(hba, d, 0, {TEST_UNIT_READY, 0, 0, 0, 0, 0});
    // Switched off only now: the first command had to run in order to ask for its retry, while
    // this READ must stay queued.
    hba->auto_continue = false;
    TestScsiReq *queued = test_scsi_submit(hba, d, 0, read10(7, 1));
    // Set after both submissions, otherwise the first of them would have been answered with the
    // attention.
    scsi_device_set_ua(d, sense_code_MEDIUM_CHANGED);
    Bytes s = save_device(d);

    // unit attention, sense_is_ua, 96 bytes of sense, sense_len, requests.
    ASSERT_GE(s.size(), 4u + 96 + 4);
    EXPECT_EQ(Bytes(s.begin(), s.begin() + 4), (Bytes{6, 0x28, 0, 0}));
    // 3 bytes of attention and the flag, then 96 bytes of sense and a 4-byte length: the requests
    // start at offset 104.
    size_t p = 4 + 96 + 4;
    // An entry is 33 bytes: a marker (1 for a retry, 2 for a queued request), 16 CDB bytes and
    // four big-endian words. The first word is the tag and the third is the adapter's own cookie,
    // which is checked again after loading. Each call moves p on to the next entry.
    auto entry = [&](uint8_t marker, TestScsiReq *r, uint8_t op) {
        ASSERT_LT(p, s.size());
        EXPECT_EQ(s[p], marker);
        EXPECT_EQ(s[p + 1], op);
        EXPECT_EQ(Bytes(s.begin() + p + 1, s.begin() + p + 17),
                  Bytes(r->req->cmd.buf, r->req->cmd.buf + 16));
        EXPECT_EQ(scsi_be32(&s[p + 17]), r->req->tag);
        EXPECT_EQ(scsi_be32(&s[p + 21]), 0u);
        EXPECT_EQ(scsi_be32(&s[p + 25]), 0x5a5a0000u | r->req->tag);
        EXPECT_EQ(scsi_be32(&s[p + 29]), 0xc0de0000u | op);
        p += 33;
    };
    entry(1, retried, TEST_UNIT_READY);
    entry(2, queued, READ_10);
    // A zero marker ends the list. It is also the last byte, 104 + 2 * 33 + 1 = 171 in all, so
    // short sense adds no subsection.
    EXPECT_EQ(s[p], 0);
    EXPECT_EQ(p + 1, s.size());

    // Load into another device on the bus.
    SCSIDevice *d2 = plug(TYPE_TEST_SCSI_DEV, 1, 0, nullptr);
    size_t before = hba->reqs.size();
    ASSERT_EQ(load_device(d2, s), 0);
    EXPECT_EQ(sense_str(d2->unit_attention), "06/28/00");
    ASSERT_EQ(hba->reqs.size(), before + 2);
    std::vector<SCSIRequest *> loaded;
    SCSIRequest *req;
    ZTAILQ_FOREACH(req, &d2->requests, next)
    {
        loaded.push_back(req);
    }
    // The queue keeps its order across the transfer, so the entries can be matched by position.
    ASSERT_EQ(loaded.size(), 2u);
    EXPECT_TRUE(loaded[0]->retry);
    EXPECT_EQ(loaded[0]->cmd.buf[0], TEST_UNIT_READY);
    EXPECT_EQ(loaded[0]->tag, retried->req->tag);
    EXPECT_FALSE(loaded[1]->retry);
    EXPECT_EQ(loaded[1]->cmd.buf[0], READ_10);
    // The stream holds the CDB but no transfer length, so these 512 bytes show that the CDB was
    // parsed again on load.
    EXPECT_EQ(loaded[1]->cmd.xfer, 512u);
    EXPECT_EQ(static_cast<TestScsiReq *>(loaded[1]->hba_private)->saved_cookie,
              0x5a5a0000u | queued->req->tag);
    // The restored retry runs again when the machine runs.
    TestScsiReq *lr = static_cast<TestScsiReq *>(loaded[0]->hba_private);
    vm_state_notify(true, RUN_STATE_RUNNING);
    ASSERT_TRUE(test_scsi_wait(lr));
    // The restored request ends GOOD although d2 has an attention pending: a restart does not
    // collect attentions as a new command would.
    EXPECT_EQ(lr->status, GOOD);
    vm_state_notify(false, RUN_STATE_PAUSED);
    // Cancels what is still queued, as expect_all_freed() wants every request gone. NO SENSE is
    // not a unit attention, so the purge leaves none behind.
    scsi_device_purge_requests(d, sense_code_NO_SENSE);
    scsi_device_purge_requests(d2, sense_code_NO_SENSE);
    expect_all_freed();
}

TEST_F(ScsiLifecycleTest, StateRefusesCraftedSenseLength)
{
    // A sense longer than 96 bytes travels in the subsection.
    d->sense_len = 200;
    // Fills the whole 252-byte buffer and not just the 200 valid bytes, each with a different
    // value, so a shifted or shortened copy is noticed.
    for (int i = 0; i < 252; i++) {
        d->sense[i] = (uint8_t)i;
    }
    Bytes s = save_device(d);
    SCSIDevice *d2 = plug(TYPE_TEST_SCSI_DEV, 1, 0, nullptr);
    ASSERT_EQ(load_device(d2, s), 0);
    EXPECT_EQ(d2->sense_len, 200u);
    EXPECT_EQ(memcmp(d2->sense, d->sense, 252), 0);

    // Without the subsection a length above 96 is refused ...
    d->sense_len = 96;
    // At exactly 96 bytes no subsection is written, which gives a stream whose length field can be
    // raised without a long part to back it.
    Bytes shorts = save_device(d);
    Bytes crafted = shorts;
    // The length follows the 4 leading bytes and the 96 bytes of sense, so it sits at offset 100.
    scsi_put_be32(&crafted[4 + 96], 100);
    std::string msg;
    EXPECT_EQ(load_device(d2, crafted, &msg), -EINVAL);
    EXPECT_NE(msg.find("stored sense length 100 without its long part"), std::string::npos)
        << msg;
    // ... and a length above the buffer always.
    crafted = s;
    // 253 is one more than the buffer holds. This stream does have the long part, so only the size
    // check can refuse it.
    scsi_put_be32(&crafted[4 + 96], 253);
    EXPECT_EQ(load_device(d2, crafted, &msg), -EINVAL);
    crafted = shorts;
    // Read as a signed number this would be -1 and pass an upper limit, so it must be refused as a
    // large unsigned value.
    scsi_put_be32(&crafted[4 + 96], 0xffffffff);
    EXPECT_EQ(load_device(d2, crafted, &msg), -EINVAL);
    // 96 itself needs no subsection.
    EXPECT_EQ(load_device(d2, shorts), 0);
    d->sense_len = 0;
    d2->sense_len = 0;
}
} // namespace
