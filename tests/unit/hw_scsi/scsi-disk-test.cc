// scsi-hd and scsi-cd through the tests' adapter: realize rules, INQUIRY
// and its VPD pages (decoded by sg3-utils), MODE SENSE/SELECT, capacity,
// the MMC commands, the data path with its chunks, FUA, error policy,
// UNMAP and WRITE SAME, media callbacks, a seeded differential run
// against a byte model of the disk, and request state.
#include "scsi-fixture.h"

#include "block/block-backend-io.h"
#include "hw/ide/atapi.h"
#include "hw/scsi/scsi-disk.h"
#include "migration/vmstate.h"
#include "migration/zuvo-file.h"
#include "stream-util.h"
#include "system/runstate.h"
#include "zom/object.h"

#include <random>

namespace
{
using DevSetup = std::function<void(DeviceState *)>;

// The property getter returns a newly allocated string, which g_autofree releases once it has been
// copied into the std::string. A null value becomes an empty string. Asking for a property the
// device doesn't have aborts the whole test program through error_abort, so pass only names that
// exist.
std::string prop_str(SCSIDevice *d, const char *name)
{
    g_autofree char *v = object_property_get_str(OBJECT(d), name, &error_abort);
    return v ? v : "";
}

// Shared helpers for the tests below: hd() and cd() plug devices into the adapter held in hba, the
// static builders make CDBs as byte vectors, and good() and expect_check() judge finished
// requests. A typical test chains them, as in good(run(d, cdb10(READ_10, 0, 1))).
class ScsiDiskTest : public ScsiTest
{
  protected:
    // The base class is set up first, because the adapter is created on top of what it prepares.
    // Tests can then use hba from their first line.
    void SetUp() override
    {
        ScsiTest::SetUp();
        new_hba();
    }
    void TearDown() override
    {
        ScsiTest::TearDown();
    }
    // Disks default to id 0 and CDs to id 1, so a test can plug one of each without choosing ids;
    // further devices on the same bus need an id of their own. The setup callback sets properties
    // before realize. A device that fails to realize comes back as nullptr, with the reason in
    // msg, which is how the failure tests call it.
    SCSIDevice *hd(BlockBackend *blk, const DevSetup &setup = {}, std::string *msg = nullptr,
                   int id = 0)
    {
        return plug("scsi-hd", id, 0, blk, msg, nullptr, setup);
    }
    SCSIDevice *cd(BlockBackend *blk, const DevSetup &setup = {}, std::string *msg = nullptr,
                   int id = 1)
    {
        return plug("scsi-cd", id, 0, blk, msg, nullptr, setup);
    }
    // Images up to 64 MiB are filled with the test pattern and larger ones stay sparse, so a 1 GiB
    // disk costs no real space. Passing writable as false gives the read-only backend of the write
    // protection test.
    BlockBackend *raw(uint64_t size, bool writable = true, const char *name = nullptr)
    {
        std::string n = name ? name : "d" + std::to_string(serial) + ".img";
        return open_backend(image(n, size, size <= (64 << 20)), writable);
    }
    // The checks are non-fatal: a wrong status is recorded together with the decoded sense, the
    // test goes on, and whatever data arrived is returned.
    Bytes good(TestScsiReq *r)
    {
        EXPECT_TRUE(r->completed);
        EXPECT_EQ(r->status, GOOD) << sense_str(r);
        return r->data_in;
    }
    // The sense argument is sense key, additional sense code and qualifier in hex. For example
    // "05/24/00" is ILLEGAL REQUEST with INVALID FIELD IN CDB, and "05/21/00" is an LBA out of
    // range. The comparison is textual, so letters must be upper case, as in "02/3A/00".
    void expect_check(TestScsiReq *r, const char *sense, const std::string &what = "")
    {
        EXPECT_TRUE(r->completed) << what;
        EXPECT_EQ(r->status, CHECK_CONDITION) << what;
        EXPECT_EQ(sense_str(r), sense) << what;
    }
    // Layout of the 10-byte commands: flags in byte 1, a big-endian LBA in bytes 2 to 5 and the
    // block count in bytes 7 and 8. cdb10(READ_10, 8, 2048) ends up with 8 in byte 5 and 0x08,
    // 0x00 in bytes 7 and 8. Flag values used below are 0x08 for FUA and 0x20 for protection.
    static Bytes cdb10(uint8_t op, uint32_t lba, uint16_t n, uint8_t b1 = 0)
    {
        Bytes c = {op, b1, 0, 0, 0, 0, 0, 0, 0, 0};
        scsi_put_be32(&c[2], lba);
        scsi_put_be16(&c[7], n);
        return c;
    }
    // The 16-byte form has a 64-bit LBA in bytes 2 to 9 and a 32-bit count in bytes 10 to 13. It
    // is the one to use for addresses or counts that don't fit cdb10.
    static Bytes cdb16(uint8_t op, uint64_t lba, uint32_t n, uint8_t b1 = 0)
    {
        Bytes c(16, 0);
        c[0] = op;
        c[1] = b1;
        scsi_put_be64(&c[2], lba);
        scsi_put_be32(&c[10], n);
        return c;
    }
    // An evpd of 1 asks for the vital product data page given in page. With evpd 0 the standard
    // data is meant and page has to be 0, or the device refuses the command.
    static Bytes inquiry(uint8_t evpd, uint8_t page, uint16_t alloc)
    {
        Bytes c = {INQUIRY, evpd, page, 0, 0, 0};
        scsi_put_be16(&c[3], alloc);
        return c;
    }
    // The page argument also carries the page control in its top two bits: 0x08 asks for the
    // current values of page 8, 0x48 for its changeable bits and 0xc8 for the saved values. In b1,
    // the value 8 is DBD, which asks for no block descriptor.
    static Bytes mode_sense6(uint8_t page, uint8_t alloc = 255, uint8_t b1 = 0)
    {
        return {MODE_SENSE, b1, page, 0, alloc, 0};
    }
    // Takes a fixed-width text field out of an answer, padding spaces included. The range isn't
    // checked, so off + n must lie within b.
    static std::string str(const Bytes &b, size_t off, size_t n)
    {
        return std::string(b.begin() + off, b.begin() + off + n);
    }
    // The mode pages of a MODE SENSE(6) answer after the header and
    // descriptor, as page codes.
    static std::vector<int> pages_of(const Bytes &b)
    {
        std::vector<int> pages;
        // The header of MODE SENSE(6) is 4 bytes and its last byte is the descriptor length, so
        // pages start at 12 with the usual 8-byte descriptor and at 4 without one.
        size_t p = 4 + b[3];
        // Two limits apply. b.size() is the allocation length, usually 255, and the tail is zero
        // padding that would otherwise be listed as page 0. Byte 0 gives the real length without
        // counting itself, hence the + 1. For the default disk b[0] is 99, and the walk visits
        // offsets 12, 24, 48 and 80 and stops at 100.
        while (p + 1 < b.size() && p < (size_t)b[0] + 1) {
            // The top two bits of a page's first byte are flags and not part of its code.
            pages.push_back(b[p] & 0x3f);
            // A page's length byte leaves out the two bytes of its own header.
            p += 2 + b[p + 1];
        }
        return pages;
    }
    // Flushes as the backend counts them (the block layer skips one that
    // has nothing to write, before the driver sees it).
    static uint64_t flushes(BlockBackend *blk)
    {
        // The counter only grows over the backend's life, so tests take a value before a command
        // and compare against that value plus one.
        return blk_get_stats(blk)->nr_ops[BLOCK_ACCT_FLUSH];
    }
    // The first N bytes of B, the rest checked to be zero padding.
    static Bytes head(const Bytes &b, size_t n)
    {
        // This expectation doesn't stop the test, so a short answer still reaches the return
        // below; MIN keeps the copied range inside the buffer in that case.
        EXPECT_GE(b.size(), n);
        for (size_t i = n; i < b.size(); i++) {
            EXPECT_EQ(b[i], 0) << "padding byte " << i;
        }
        return Bytes(b.begin(), b.begin() + MIN(n, b.size()));
    }
    // Runs an external program and returns its output. A program that can't be run counts as a
    // test failure, so callers first ask scsi_test_have() and skip this part when the tool isn't
    // installed.
    std::string peer(const std::vector<std::string> &argv)
    {
        std::string out;
        EXPECT_TRUE(scsi_test_run_peer(argv, &out)) << argv[0];
        return out;
    }
};

// ---- Realize -----------------------------------------------------------------------

TEST_F(ScsiDiskTest, RealizeRules)
{
    std::string msg;
    EXPECT_EQ(hd(nullptr, {}, &msg), nullptr);
    EXPECT_EQ(msg, "drive property not set");
    // One backend serves all the attempts that follow. The two refused ones must give it back, or
    // the last one couldn't attach to it.
    BlockBackend *b = raw(1 << 20);
    // The string has 21 characters, one more than the limit of 20 that holds while device_id is
    // unset and takes its default from the serial.
    EXPECT_EQ(hd(b, [](DeviceState *d) { zdev_prop_set_string(d, "serial", "123456789012345678901"); },
                 &msg),
              nullptr);
    EXPECT_EQ(msg, "The serial number can't be longer than 20 characters when it is also used as "
                   "the default for device_id");
    EXPECT_EQ(hd(b, [](DeviceState *d) {
                  // With an explicit device_id the limit rises to 36, so 37 characters is the
                  // first length refused. The same 21 characters that failed above are accepted in
                  // the next attempt.
                  zdev_prop_set_string(d, "serial", std::string(37, 'x').c_str());
                  zdev_prop_set_string(d, "device_id", "dev");
              }, &msg),
              nullptr);
    EXPECT_EQ(msg, "The serial number can't be longer than 36 characters");
    SCSIDevice *d = hd(b, [](DeviceState *d) {
        zdev_prop_set_string(d, "serial", "123456789012345678901");
        zdev_prop_set_string(d, "device_id", "dev");
    });
    ASSERT_NE(d, nullptr);
    // Defaults.
    EXPECT_EQ(prop_str(d, "product"), "ZUVO HARDDISK");
    EXPECT_EQ(prop_str(d, "vendor"), "ZUVO");
    EXPECT_EQ(prop_str(d, "ver"), "2.5+");
    // This default shows up again in the block limits page, where 4096 bytes are reported as a
    // granularity of 8 blocks.
    EXPECT_EQ(d->conf.discard_granularity, 4096u);
    EXPECT_EQ(d->blocksize, 512);
    EXPECT_EQ(d->type, TYPE_DISK);
    // The lookup must find nothing; reading the property instead would abort the program when it
    // is missing.
    EXPECT_EQ(object_property_find(OBJECT(d), "loadparm"), nullptr);

    // A CD without a drive gets an empty backend.
    SCSIDevice *c = cd(nullptr);
    ASSERT_NE(c, nullptr);
    EXPECT_NE(c->conf.blk, nullptr);
    EXPECT_EQ(c->blocksize, 2048);
    EXPECT_EQ(c->type, TYPE_ROM);
    EXPECT_EQ(prop_str(c, "product"), "ZUVO CD-ROM");
    // A disk needs a medium.
    BlockBackend *empty = blk_new(zuvo_get_aio_context(), 0, BLK_PERM_ALL);
    name_backend(empty);
    // blk_new() made a backend with no node behind it, so unlike the nullptr case at the top the
    // drive property is set and only the medium is missing. Id 3 keeps clear of the two devices
    // already plugged.
    EXPECT_EQ(hd(empty, {}, &msg, 3), nullptr);
    EXPECT_EQ(msg, "Device needs media, but drive is empty");
}

// The drive an adapter adds for a -drive of its bus.
TEST_F(ScsiDiskTest, LegacyAddDrive)
{
    BlockBackend *blk = raw(1 << 20);
    BlockConf conf = {};
    conf.bootindex = -1;
    Error *err = nullptr;
    // The arguments give unit 2, the removable flag, the block configuration and the serial. Each
    // is checked on the new device below, with the unit becoming the SCSI id at lun 0.
    SCSIDevice *d = scsi_bus_legacy_add_drive(&hba->bus, blk, 2, true, &conf, "SER1", &err);
    ASSERT_NE(d, nullptr) << (err ? error_get_pretty(err) : "");
    EXPECT_STREQ(object_get_typename(OBJECT(d)), "scsi-hd");
    EXPECT_EQ(d->id, 2u);
    EXPECT_EQ(d->lun, 0u);
    EXPECT_EQ(d->conf.blk, blk);
    EXPECT_EQ(prop_str(d, "serial"), "SER1");
    EXPECT_TRUE(object_property_get_bool(OBJECT(d), "removable", &error_abort));
    // The device is a child of the bus under a name built from its unit number. The failing case
    // below looks up "legacy[9]" to show that the child is gone again.
    EXPECT_EQ(object_resolve_path_component(OBJECT(&hba->bus), "legacy[2]"), OBJECT(d));
    // The removable bit shows in INQUIRY.
    EXPECT_EQ(good(run(d, inquiry(0, 0, 36)))[1], 0x80);

    // A unit beyond the adapter's targets fails and leaves nothing behind.
    BlockBackend *b2 = raw(1 << 20);
    EXPECT_EQ(scsi_bus_legacy_add_drive(&hba->bus, b2, 9, false, &conf, nullptr, &err), nullptr);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_pretty(err), "bad scsi device id: 9");
    error_free(err);
    err = nullptr;
    EXPECT_EQ(object_resolve_path_component(OBJECT(&hba->bus), "legacy[9]"), nullptr);
    // A device may be freed only in an RCU callback. Pending callbacks run first, so that the next
    // check sees the backend after the failed device has let go of it.
    drain_call_rcu();
    EXPECT_EQ(blk_get_attached_dev(b2), nullptr);
}

TEST_F(ScsiDiskTest, PropertyCounts)
{
    auto count = [](const char *type) {
        ObjectClass *oc = object_class_by_name(type);
        DeviceClass *dc = DEVICE_CLASS(oc);
        int n = 0;
        // Only the type's own table: the base "scsi-device" adds three.
        for (size_t i = 0; i < dc->props_count_; i++) {
            n++;
        }
        return n;
    };
    // These numbers pin the property tables of both types. Whoever adds or removes a property has
    // to change them here as well, which makes such a change to the user-visible interface
    // deliberate.
    EXPECT_EQ(count("scsi-hd"), 37);
    EXPECT_EQ(count("scsi-cd"), 30);
}

// ---- INQUIRY -------------------------------------------------------------------------

TEST_F(ScsiDiskTest, StandardInquiry)
{
    SCSIDevice *d = hd(raw(1 << 20));
    ASSERT_NE(d, nullptr);
    Bytes b = good(run(d, inquiry(0, 0, 36)));
    ASSERT_EQ(b.size(), 36u);
    // Byte 0 is the device type, 0 for a disk and 5 for the CD further down, and byte 1 has the
    // removable bit, which is clear here.
    EXPECT_EQ(b[0], 0);
    EXPECT_EQ(b[1], 0);
    EXPECT_EQ(b[2], 5);
    EXPECT_EQ(b[3], 0x12);
    // The additional length leaves out the first five bytes, so it follows the allocation length:
    // 36 gives 31 and 96 gives 91.
    EXPECT_EQ(b[4], 31);
    EXPECT_EQ(b[7], 0x12);
    // Three space-padded fields in a row: 8 bytes of vendor, 16 of product and 4 of version, 28 in
    // all.
    EXPECT_EQ(str(b, 8, 28), std::string("ZUVO    ZUVO HARDDISK   2.5+"));
    b = good(run(d, inquiry(0, 0, 96)));
    ASSERT_EQ(b.size(), 96u);
    EXPECT_EQ(b[4], 91);
    b = good(run(d, inquiry(0, 0, 300)));
    ASSERT_EQ(b.size(), 300u);
    // The answer itself ends at 256 bytes, hence 256 - 5 = 251 although 300 were asked for. The
    // remaining 44 bytes are still transferred and must be zero.
    EXPECT_EQ(b[4], 251);
    EXPECT_EQ(Bytes(b.begin() + 256, b.end()), Bytes(44, 0));
    // A page code without EVPD is an invalid field.
    expect_check(run(d, inquiry(0, 1, 36)), "05/24/00");

    // A decoder written independently of the device reads the same bytes, so a layout mistake
    // shared by the device and the checks above would show. The [SPC-3] it prints comes from the
    // version byte 5.
    if (scsi_test_have("sg_inq")) {
        b = good(run(d, inquiry(0, 0, 36)));
        std::string out = peer({"sg_inq", "--inhex=" + scsi_test_hex_file(b, "inq.hex")});
        EXPECT_NE(out.find("Peripheral device type: disk"), std::string::npos) << out;
        EXPECT_NE(out.find("Vendor identification: ZUVO"), std::string::npos) << out;
        EXPECT_NE(out.find("Product identification: ZUVO HARDDISK"), std::string::npos) << out;
        EXPECT_NE(out.find("Product revision level: 2.5+"), std::string::npos) << out;
        EXPECT_NE(out.find("[SPC-3]"), std::string::npos) << out;
    }
    SCSIDevice *c = cd(raw(1 << 20), [](DeviceState *d) {
        // 14 characters for a field of 8: the vendor is cut, not refused.
        zdev_prop_set_string(d, "vendor", "LONGVENDORNAME");
    });
    b = good(run(c, inquiry(0, 0, 36)));
    EXPECT_EQ(b[0], 5);
    EXPECT_EQ(b[1], 0x80);
    EXPECT_EQ(str(b, 8, 8), "LONGVEND");
}

TEST_F(ScsiDiskTest, VitalProductData)
{
    BlockBackend *blk;
    TestIo *io = nullptr;
    {
        // The backend's transfer limit replaces a larger max_io_size.
        auto t = std::make_unique<TestIo>();
        t->name = "vpd-io";
        t->data.resize(8 << 20);
        t->max_transfer = 1 << 20;
        BlockDriverState *bs = test_io_node_new(t.get());
        blk = blk_new_with_bs(bs, BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE | BLK_PERM_RESIZE,
                              BLK_PERM_ALL, &error_abort);
        // The new backend holds its own reference to the node, so the one from creating it can go.
        bdrv_unref(bs);
        name_backend(blk);
        io = t.get();
        // ios keeps the TestIo, and with it the disk data, alive beyond this block. The plain
        // pointer had to be taken before the move, which leaves t empty.
        ios.push_back(std::move(t));
    }
    (void)io;
    SCSIDevice *d = hd(blk, [](DeviceState *d) {
        zdev_prop_set_uint64(d, "wwn", 0x5000c50015ea71acull);
        zdev_prop_set_uint64(d, "port_wwn", 0x5000c50015ea71adull);
        zdev_prop_set_uint16(d, "port_index", 2);
        zdev_prop_set_uint16(d, "rotation_rate", 7200);
        zdev_prop_set_uint32(d, "opt_io_size", 65536);
    });
    ASSERT_NE(d, nullptr);
    // The page list holds 0x83 and the three block pages. No serial was set, so page 0x80 is
    // neither listed nor answered, as the next check shows. Four header bytes and five codes make
    // the 9 bytes.
    EXPECT_EQ(head(good(run(d, inquiry(1, 0, 255))), 9),
              (Bytes{0, 0, 0, 5, 0, 0x83, 0xb0, 0xb1, 0xb2}));
    expect_check(run(d, inquiry(1, 0x80, 255)), "05/24/00");
    Bytes p83 = good(run(d, inquiry(1, 0x83, 255)));
    // The answer is padded to the 255 bytes asked for. Byte 3 is the page length without its
    // header, so 4 + p83[3] is the real size, and head() checks that the rest is zero.
    p83 = head(p83, 4u + p83[3]);
    // Device id defaults to the backend's name.
    std::string name = blk_name(blk);
    // The first descriptor is plain text: code set 2 (ASCII), type 0 (vendor specific), a reserved
    // byte and the length of the name. The page length in byte 3 is filled in once all descriptors
    // are appended.
    Bytes want = {0, 0x83, 0, 0, 2, 0, 0, (uint8_t)name.size()};
    want.insert(want.end(), name.begin(), name.end());
    // Three binary descriptors follow: the device's wwn, the port_wwn and the relative port
    // number. Type 3 marks a world wide name and type 4 the port number. The upper bits in 0x61
    // and 0x93 say that the protocol is SAS and that the name belongs to the target port, not to
    // the logical unit.
    Bytes rest = {1, 3, 0, 8, 0x50, 0x00, 0xc5, 0x00, 0x15, 0xea, 0x71, 0xac,
                  0x61, 0x93, 0, 8, 0x50, 0x00, 0xc5, 0x00, 0x15, 0xea, 0x71, 0xad,
                  0x61, 0x94, 0, 4, 0, 0, 0, 2};
    want.insert(want.end(), rest.begin(), rest.end());
    want[3] = (uint8_t)(want.size() - 4);
    EXPECT_EQ(p83, want);

    // A page length of 0x3c, or 60, plus the 4-byte header gives the 64 bytes that head() keeps.
    Bytes b0 = head(good(run(d, inquiry(1, 0xb0, 255))), 64);
    EXPECT_EQ(b0[3], 0x3c);
    EXPECT_EQ(b0[4], 1);                     // WSNZ
    EXPECT_EQ(scsi_be32(&b0[8]), 2048u);     // max transfer: 1 MiB of the backend
    EXPECT_EQ(scsi_be32(&b0[12]), 128u);     // optimal 64 KiB
    // 1 GiB is 2^30 bytes, which at 512 bytes a block makes 2097152 blocks.
    EXPECT_EQ(scsi_be32(&b0[20]), 2097152u); // 1 GiB of unmap
    EXPECT_EQ(scsi_be32(&b0[24]), 255u);
    EXPECT_EQ(scsi_be32(&b0[28]), 8u);       // 4 KiB granularity
    Bytes b1 = head(good(run(d, inquiry(1, 0xb1, 255))), 64);
    EXPECT_EQ(b1[3], 0x3c);
    EXPECT_EQ(scsi_be16(&b1[4]), 7200);
    // Byte 5 is 0xe0, three flags that announce UNMAP, WRITE SAME(16) and WRITE SAME(10) as ways
    // to deallocate. Byte 6 is 2, for thin provisioning.
    EXPECT_EQ(head(good(run(d, inquiry(1, 0xb2, 255))), 8), (Bytes{0, 0xb2, 0, 4, 0, 0xe0, 2, 0}));
    expect_check(run(d, inquiry(1, 0x81, 255)), "05/24/00");

    SCSIDevice *c = cd(raw(1 << 20), [](DeviceState *d) {
        zdev_prop_set_string(d, "serial", "CD123");
    });
    ASSERT_NE(c, nullptr);
    // With a serial set, page 0x80 is present. The block pages belong to disks only, so the list
    // stops at 0x83 and asking for 0xb0 is refused.
    EXPECT_EQ(head(good(run(c, inquiry(1, 0, 255))), 7), (Bytes{5, 0, 0, 3, 0, 0x80, 0x83}));
    EXPECT_EQ(head(good(run(c, inquiry(1, 0x80, 255))), 9),
              (Bytes{5, 0x80, 0, 5, 'C', 'D', '1', '2', '3'}));
    expect_check(run(c, inquiry(1, 0xb0, 255)), "05/24/00");

    // Everything above has already run. Without the tool the test ends here as passed, having
    // skipped only the cross-check.
    if (!scsi_test_have("sg_vpd")) {
        return;
    }
    std::string out = peer({"sg_vpd", "--inhex=" + scsi_test_hex_file(p83, "83.hex")});
    EXPECT_NE(out.find("Device Identification VPD page"), std::string::npos) << out;
    EXPECT_NE(out.find("vendor specific: " + name), std::string::npos) << out;
    EXPECT_NE(out.find("0x5000c50015ea71ac"), std::string::npos) << out;
    EXPECT_NE(out.find("0x5000c50015ea71ad"), std::string::npos) << out;
    EXPECT_NE(out.find("Relative target port: 0x2"), std::string::npos) << out;
    out = peer({"sg_vpd", "--inhex=" + scsi_test_hex_file(b0, "b0.hex")});
    EXPECT_NE(out.find("Maximum transfer length: 2048 blocks"), std::string::npos) << out;
    EXPECT_NE(out.find("Optimal transfer length: 128 blocks"), std::string::npos) << out;
    EXPECT_NE(out.find("Maximum unmap LBA count: 2097152"), std::string::npos) << out;
    EXPECT_NE(out.find("Maximum unmap block descriptor count: 255"), std::string::npos) << out;
    EXPECT_NE(out.find("Optimal unmap granularity: 8 blocks"), std::string::npos) << out;
    out = peer({"sg_vpd", "--inhex=" + scsi_test_hex_file(b1, "b1.hex")});
    EXPECT_NE(out.find("Nominal rotation rate: 7200 rpm"), std::string::npos) << out;
    out = peer({"sg_vpd", "--inhex=" +
                              scsi_test_hex_file(head(good(run(d, inquiry(1, 0xb2, 255))), 8),
                                                 "b2.hex")});
    EXPECT_NE(out.find("(LBPU): 1"), std::string::npos) << out;
    EXPECT_NE(out.find("(LBPWS): 1"), std::string::npos) << out;
    EXPECT_NE(out.find("(LBPWS10): 1"), std::string::npos) << out;
    EXPECT_NE(out.find("Provisioning type: 2 (thin provisioned)"), std::string::npos) << out;
    out = peer({"sg_vpd", "--inhex=" +
                              scsi_test_hex_file(head(good(run(c, inquiry(1, 0x80, 255))), 9),
                                                 "80.hex")});
    EXPECT_NE(out.find("Unit serial number: CD123"), std::string::npos) << out;
}

// ---- MODE SENSE / SELECT ---------------------------------------------------------------

TEST_F(ScsiDiskTest, ModeSense)
{
    // 1 GiB makes 2^30 / 512 = 0x200000 blocks, a number that fits the 24-bit block count of the
    // descriptor.
    SCSIDevice *d = hd(raw(1ull << 30));
    ASSERT_NE(d, nullptr);
    Bytes b = good(run(d, mode_sense6(0x3f)));
    ASSERT_GE(b.size(), 12u);
    EXPECT_EQ(b[2], 0x10); // DPO/FUA
    EXPECT_EQ(b[3], 8);
    // The mask drops the density code, which shares this word with the 24-bit block count.
    EXPECT_EQ(scsi_be32(&b[4]) & 0xffffff, 0x200000u);
    EXPECT_EQ(scsi_be32(&b[8]), 512u);
    EXPECT_EQ(pages_of(b), (std::vector<int>{1, 4, 5, 8}));
    EXPECT_EQ(b.size(), 255u);
    // The sum spells out the answer: header, descriptor and then pages 1, 4, 5 and 8 with their
    // sizes, 100 bytes in all. Adding a page or changing its length means adjusting this sum and
    // the one for MODE SENSE(10) below.
    EXPECT_EQ((size_t)b[0] + 1, 4u + 8 + 12 + 24 + 32 + 20);
    // DBD drops the descriptor.
    b = good(run(d, mode_sense6(0x08, 255, 8)));
    EXPECT_EQ(b[3], 0);
    // The page now starts right after the header: code 8, length 18, and a flags byte of 4, which
    // is WCE, the write cache being on.
    EXPECT_EQ(Bytes(b.begin() + 4, b.begin() + 7), (Bytes{8, 18, 4}));
    // Changeable values of the caching page: only WCE.
    b = good(run(d, mode_sense6(0x48, 255, 8)));
    EXPECT_EQ(Bytes(b.begin() + 4, b.begin() + 24), ([] {
                  Bytes p(20, 0);
                  p[0] = 8;
                  p[1] = 18;
                  p[2] = 4;
                  return p;
              }()));
    // Page control 3 asks for saved values, which the device doesn't keep. That has a sense code
    // of its own, unlike the unknown page in the next check: 0x2a is a CD page and a disk answers
    // INVALID FIELD.
    expect_check(run(d, mode_sense6(0xc8)), "05/39/00");
    expect_check(run(d, mode_sense6(0x2a)), "05/24/00");
    // MODE SENSE(10) header.
    Bytes c10 = {MODE_SENSE_10, 0, 0x3f, 0, 0, 0, 0, 0x01, 0x00, 0};
    b = good(run(d, c10));
    ASSERT_EQ(b.size(), 256u);
    // The longer header is 8 bytes and its length field takes two, which it leaves out of the
    // count: 104 - 2 = 102. The allocation of 0x0100 also shows that sizes above one byte work.
    EXPECT_EQ(scsi_be16(&b[0]), 8u + 8 + 12 + 24 + 32 + 20 - 2);
    EXPECT_EQ(b[3], 0x10);
    EXPECT_EQ(scsi_be16(&b[6]), 8u);

    SCSIDevice *q = hd(raw(1ull << 30), [](DeviceState *d) {
        zdev_prop_set_bit(d, "quirk_mode_page_vendor_specific_apple", true);
    }, nullptr, 2);
    b = good(run(q, mode_sense6(0x3f)));
    EXPECT_EQ(pages_of(b), (std::vector<int>{0, 1, 4, 5, 8}));

    // CD: no block descriptor, its own pages.
    SCSIDevice *c = cd(raw(1 << 20));
    b = good(run(c, mode_sense6(0x3f)));
    EXPECT_EQ(b[2], 0);
    EXPECT_EQ(b[3], 0);
    EXPECT_EQ(pages_of(b), (std::vector<int>{1, 8, 0xe, 0x2a}));
    SCSIDevice *ca = cd(raw(1 << 20), [](DeviceState *d) {
        zdev_prop_set_bit(d, "quirk_mode_page_apple_vendor", true);
        zdev_prop_set_bit(d, "quirk_mode_sense_rom_use_dbd", true);
    }, nullptr, 3);
    // The Apple page comes without a block descriptor even with the DBD quirk on, so it starts at
    // offset 4. Page 1 of the same drive does get the 8-byte descriptor in the last check.
    b = good(run(ca, mode_sense6(0x30)));
    EXPECT_EQ(b[3], 0);
    ASSERT_GE(b.size(), 4u + 32 + 1);
    EXPECT_EQ(b[4], 0x30);
    EXPECT_EQ(b[5], 30);
    EXPECT_EQ(str(b, 4 + 10, 22), "APPLE COMPUTER, INC.  ");
    b = good(run(ca, mode_sense6(0x01)));
    EXPECT_EQ(b[3], 8); // DBD honoured (clear) with the quirk
}

TEST_F(ScsiDiskTest, ModeSelectCaching)
{
    BlockBackend *blk;
    TestIo *io = io_backend(1 << 20, &blk, true);
    SCSIDevice *d = hd(blk);
    ASSERT_NE(d, nullptr);
    ASSERT_TRUE(blk_enable_write_cache(blk));
    // The parameter list is built from the page the device reports, so the tests below differ from
    // the current state only in the bits they change on purpose.
    Bytes page = good(run(d, mode_sense6(0x08, 255, 8)));
    // The 4-byte header is all zero, which also announces no block descriptor; the 20-byte page
    // follows at offset 4. That puts the page code in param[4] and the byte with WCE in param[6].
    Bytes param = {0, 0, 0, 0};
    param.insert(param.end(), page.begin() + 4, page.begin() + 24);
    ASSERT_EQ(param[4], 8);
    ASSERT_EQ(param[6], 4);

    // Another changed bit: refused, nothing changes.
    Bytes bad = param;
    // WCE, which may be changed, is cleared together with a bit that may not. The cache must still
    // be on afterwards, which proves that a refused list isn't applied in part.
    bad[6] = 0;
    bad[7] = 1;
    // The 0x10 in byte 1 is PF, saying that the pages follow the standard format; bit 0 of the
    // same byte is SP, save pages. Byte 4 is the length of the list.
    TestScsiReq *r = run(d, {MODE_SELECT, 0x10, 0, 0, (uint8_t)bad.size(), 0}, UINT32_MAX, bad);
    expect_check(r, "05/26/00");
    EXPECT_TRUE(blk_enable_write_cache(blk));
    // PF clear, or SP set: INVALID FIELD.
    expect_check(run(d, {MODE_SELECT, 0x00, 0, 0, (uint8_t)param.size(), 0}, UINT32_MAX, param),
                 "05/24/00");
    expect_check(run(d, {MODE_SELECT, 0x11, 0, 0, (uint8_t)param.size(), 0}, UINT32_MAX, param),
                 "05/24/00");
    // A parameter list shorter than its header.
    expect_check(run(d, {MODE_SELECT, 0x10, 0, 0, 3, 0}, UINT32_MAX, {0, 0, 0}), "05/1A/00");

    // WCE cleared: the answer comes only after the flush.
    Bytes off = param;
    off[6] = 0;
    io->calls.clear();
    uint64_t f0 = flushes(blk);
    // The request is submitted without waiting, so that the moment between switching the cache off
    // and the end of the flush can be observed.
    r = test_scsi_submit(hba, d, 0, {MODE_SELECT, 0x10, 0, 0, (uint8_t)off.size(), 0}, off);
    EXPECT_FALSE(r->completed);
    // The cache mode changes at once, while the request is still open until the data written so
    // far has been flushed.
    EXPECT_FALSE(blk_enable_write_cache(blk));
    ASSERT_TRUE(test_scsi_wait(r));
    EXPECT_EQ(r->status, GOOD);
    EXPECT_EQ(flushes(blk), f0 + 1);
    // And on again, without a flush.
    r = run(d, {MODE_SELECT, 0x10, 0, 0, (uint8_t)param.size(), 0}, UINT32_MAX, param);
    EXPECT_EQ(r->status, GOOD);
    EXPECT_TRUE(blk_enable_write_cache(blk));
    EXPECT_EQ(flushes(blk), f0 + 1);
}

// ---- Capacity, START STOP, MMC -----------------------------------------------------------

TEST_F(ScsiDiskTest, ReadCapacity)
{
    // 2^32 + 8 blocks of 512 bytes, sparse.
    uint64_t blocks = (1ull << 32) + 8;
    std::string path = image("big.img", blocks * 512, false);
    SCSIDevice *d = hd(open_backend(path));
    ASSERT_NE(d, nullptr);
    Bytes b = good(run(d, {READ_CAPACITY_10, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    // The highest LBA is 2^32 + 7, too large for the 32-bit field. The device answers all ones,
    // which tells the initiator to use READ CAPACITY(16); the block length 0x200 follows.
    EXPECT_EQ(b, (Bytes{0xff, 0xff, 0xff, 0xff, 0, 0, 2, 0}));
    Bytes c16(16, 0);
    c16[0] = SERVICE_ACTION_IN_16;
    c16[1] = SAI_READ_CAPACITY_16;
    c16[13] = 32;
    b = good(run(d, c16));
    ASSERT_EQ(b.size(), 32u);
    // The field holds the last LBA, one less than the number of blocks.
    EXPECT_EQ(scsi_be64(&b[0]), blocks - 1);
    EXPECT_EQ(scsi_be32(&b[8]), 512u);
    // This bit tells the initiator that the disk can deallocate blocks, in line with page 0xb2.
    EXPECT_EQ(b[14], 0x80);
    EXPECT_EQ(d->max_lba, blocks - 1);
    // A nonzero LBA without PMI.
    Bytes c10 = {READ_CAPACITY_10, 0, 0, 0, 0, 1, 0, 0, 0, 0};
    expect_check(run(d, c10), "05/24/00");
    // Allocation 65537: INVALID FIELD.
    c16[11] = 1;
    c16[12] = 0;
    c16[13] = 1;
    expect_check(run(d, c16), "05/24/00");
    // Other service actions.
    c16[1] = 0x11;
    // The length goes back to 32, so the service action is the only thing left to refuse.
    c16[11] = c16[12] = 0;
    c16[13] = 32;
    expect_check(run(d, c16), "05/24/00");
}

TEST_F(ScsiDiskTest, StartStopAndLocking)
{
    SCSIDevice *c = cd(raw(1 << 20));
    ASSERT_NE(c, nullptr);
    good(run(c, {ALLOW_MEDIUM_REMOVAL, 0, 0, 0, 1, 0}));
    // Stop with LoEj on a locked tray with a medium.
    expect_check(run(c, {START_STOP, 0, 0, 0, 2, 0}), "05/53/02");
    // The capabilities page shows the lock.
    Bytes b = good(run(c, mode_sense6(0x2a)));
    // A CD's answer has no block descriptor, so the page starts at 4. Bit 1 of its byte 6 is the
    // current lock state and is part of 0x2f.
    EXPECT_EQ(b[4 + 6], 0x2f);
    good(run(c, {ALLOW_MEDIUM_REMOVAL, 0, 0, 0, 0, 0}));
    good(run(c, {START_STOP, 0, 0, 0, 2, 0}));
    EXPECT_TRUE(blk_dev_is_tray_open(c->conf.blk));
    good(run(c, {START_STOP, 0, 0, 0, 3, 0}));
    EXPECT_FALSE(blk_dev_is_tray_open(c->conf.blk));
    // A power condition does nothing.
    good(run(c, {START_STOP, 0, 0, 0, 0x22, 0}));
    EXPECT_FALSE(blk_dev_is_tray_open(c->conf.blk));

    // An empty locked drive.
    SCSIDevice *e = cd(nullptr, {}, nullptr, 2);
    good(run(e, {ALLOW_MEDIUM_REMOVAL, 0, 0, 0, 1, 0}));
    // The refusal has the same code as for the loaded drive, but the key is NOT READY instead of
    // ILLEGAL REQUEST.
    expect_check(run(e, {START_STOP, 0, 0, 0, 2, 0}), "02/53/02");
    // Without a medium most commands fail with NO MEDIUM.
    expect_check(run(e, {TEST_UNIT_READY, 0, 0, 0, 0, 0}), "02/3A/00");
    expect_check(run(e, cdb10(READ_10, 0, 1)), "02/3A/00");
    // INQUIRY describes the device, not the medium, and has to work on an empty drive.
    good(run(e, inquiry(0, 0, 36)));
}

TEST_F(ScsiDiskTest, MmcCommands)
{
    // 20 sectors of 2048 bytes; the same 20 is passed to the TOC builders below.
    SCSIDevice *c = cd(raw(20 * 2048));
    ASSERT_NE(c, nullptr);
    // Bit 0 of byte 1, the polled bit, is clear. Only polled requests are supported, so this one
    // is refused.
    expect_check(run(c, {GET_EVENT_STATUS_NOTIFICATION, 0, 0, 0, 0x10, 0, 0, 0, 8, 0}),
                 "05/24/00");
    Bytes g = good(run(c, {GET_EVENT_STATUS_NOTIFICATION, 1, 0, 0, 0x10, 0, 0, 0, 8, 0}));
    // Class 4 is the media class. There is no new event (0), and the status 2 says that a medium
    // is present.
    EXPECT_EQ(g, (Bytes{0, 4, 4, 0x10, 0, 2, 0, 0}));
    g = good(run(c, {GET_EVENT_STATUS_NOTIFICATION, 1, 0, 0, 0x00, 0, 0, 0, 8, 0}));
    // With no class requested, the 0x80 says that no event is available, and the next byte lists
    // the supported classes.
    EXPECT_EQ(Bytes(g.begin(), g.begin() + 4), (Bytes{0, 0, 0x80, 0x10}));
    Bytes conf = good(run(c, {GET_CONFIGURATION, 0, 0, 0, 0, 0, 0, 0, 40, 0}));
    ASSERT_EQ(conf.size(), 40u);
    EXPECT_EQ(scsi_be32(&conf[0]), 36u);
    // The current profile is CD-ROM. In the profile list, the DVD entry is not marked current
    // (byte 14) and the CD entry is (byte 18).
    EXPECT_EQ(scsi_be16(&conf[6]), 0x0008);
    EXPECT_EQ(conf[14], 0);
    EXPECT_EQ(conf[18], 1);
    EXPECT_EQ(conf[36], 0x39);
    Bytes di = good(run(c, {READ_DISC_INFORMATION, 0, 0, 0, 0, 0, 0, 0, 34, 0}));
    EXPECT_EQ(Bytes(di.begin(), di.begin() + 8), (Bytes{0, 32, 0xe, 1, 1, 1, 1, 0x20}));
    expect_check(run(c, {READ_DISC_INFORMATION, 1, 0, 0, 0, 0, 0, 0, 34, 0}), "05/24/00");
    Bytes ms = good(run(c, {MECHANISM_STATUS, 0, 0, 0, 0, 0, 0, 0, 0, 8, 0, 0}));
    EXPECT_EQ(ms, (Bytes{0, 0, 0, 0, 0, 1, 0, 0}));
    // A CD-sized medium has no DVD structures; the list of formats is there.
    Bytes ds = {READ_DVD_STRUCTURE, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    // Byte 9 is the low byte of the allocation length, and byte 7, set later, is the format. The
    // first call asks for format 0, a DVD's physical structure, so it fails because of the medium.
    ds[9] = 0xff;
    expect_check(run(c, ds), "05/30/00");
    ds[7] = 0xff;
    Bytes caps = good(run(c, ds));
    // The length 18 leaves out its own two bytes. After the 4-byte header come four entries for
    // formats 0, 1, 3 and 4, each with a flag byte and a 16-bit size; 0x0804 is 2052.
    EXPECT_EQ(Bytes(caps.begin(), caps.begin() + 20),
              (Bytes{0, 18, 0, 0, 0, 0x40, 0x08, 0x04, 1, 0x40, 0, 8, 3, 0x40, 0, 192, 4, 0x40,
                     0x08, 0x04}));

    // READ TOC through the builders the IDE drive uses.
    Bytes toc = good(run(c, {READ_TOC, 0, 0, 0, 0, 0, 0, 0, 0xff, 0}));
    uint8_t want[64] = {};
    int n = cdrom_read_toc(20, want, 0, 0);
    // A builder that fails or writes nothing must not pass as an empty comparison. Only the first
    // n bytes are compared, as the answer is padded to its allocation length.
    ASSERT_GT(n, 0);
    EXPECT_EQ(Bytes(toc.begin(), toc.begin() + n), Bytes(want, want + n));
    // Format 2 is the raw TOC, and the 2 in byte 1 asks for addresses as minutes, seconds and
    // frames, matching the last argument of the builder below.
    Bytes rawtoc = good(run(c, {READ_TOC, 2, 2, 0, 0, 0, 0, 0x03, 0xff, 0}));
    uint8_t want2[1024] = {};
    n = cdrom_read_toc_raw(20, want2, 2);
    EXPECT_EQ(Bytes(rawtoc.begin(), rawtoc.begin() + n), Bytes(want2, want2 + n));
    Bytes s1 = good(run(c, {READ_TOC, 0, 1, 0, 0, 0, 0, 0, 12, 0}));
    EXPECT_EQ(s1, (Bytes{0, 0x0a, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0}));
    expect_check(run(c, {READ_TOC, 0, 3, 0, 0, 0, 0, 0, 12, 0}), "05/24/00");

    // Disks refuse the MMC-only commands.
    SCSIDevice *d = hd(raw(1 << 20));
    expect_check(run(d, {GET_CONFIGURATION, 0, 0, 0, 0, 0, 0, 0, 40, 0}), "05/24/00");
    expect_check(run(d, {MECHANISM_STATUS, 0, 0, 0, 0, 0, 0, 0, 0, 8, 0, 0}), "05/24/00");
    // This opcode isn't known at all, so the sense is INVALID COMMAND OPERATION CODE. The two
    // commands before it are known but not valid for a disk, which gives INVALID FIELD.
    expect_check(run(d, {0xa7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), "05/20/00");
    // Small commands.
    good(run(d, {RESERVE, 0, 0, 0, 0, 0}));
    expect_check(run(d, {RESERVE, 1, 0, 0, 0, 0}), "05/24/00");
    expect_check(run(d, {RELEASE_10, 2, 0, 0, 0, 0, 0, 0, 0, 0}), "05/24/00");
    good(run(d, {VERIFY_10, 0, 0, 0, 0, 0, 0, 0, 1, 0}));
    // The LBA reads 0x1000, or 4096, while 1 MiB has only 2048 blocks.
    expect_check(run(d, {SEEK_10, 0, 0, 0, 0x10, 0, 0, 0, 0, 0}), "05/21/00");
    // The failed SEEK's sense is stored (the bus answers it), then the
    // device has nothing to say.
    Bytes rs = good(run(d, {REQUEST_SENSE, 1, 0, 0, 8, 0}));
    EXPECT_EQ(rs, (Bytes{0x72, 5, 0x21, 0, 0, 0, 0, 0}));
    rs = good(run(d, {REQUEST_SENSE, 1, 0, 0, 8, 0}));
    EXPECT_EQ(rs, (Bytes{0x72, 0, 0, 0, 0, 0, 0, 0}));
}

// ---- Data path -------------------------------------------------------------------------

TEST_F(ScsiDiskTest, ReadRangesAndChunks)
{
    BlockBackend *blk;
    TestIo *io = io_backend(2 << 20, &blk);
    SCSIDevice *d = hd(blk);
    ASSERT_NE(d, nullptr);
    // Drops the calls made so far, so that only this test's commands are counted. A count of zero
    // in READ(10) is valid and must cause no read.
    io->calls.clear();
    EXPECT_EQ(good(run(d, cdb10(READ_10, 0, 0))).size(), 0u);
    EXPECT_TRUE(io->only({"read"}).empty());
    // Despite its name this is the number of blocks, 4096, so the highest valid LBA is last - 1.
    // Two blocks from last - 2 just fit, and two from last - 1 run one past the end.
    uint32_t last = (2 << 20) / 512;
    Bytes b = good(run(d, cdb10(READ_10, last - 2, 2)));
    ASSERT_EQ(b.size(), 1024u);
    EXPECT_EQ(memcmp(b.data(), io->data.data() + (2 << 20) - 1024, 1024), 0);
    expect_check(run(d, cdb10(READ_10, last - 1, 2)), "05/21/00");
    // LBA plus count wraps around to 1 in 64 bits, so a check that only compared the sum with the
    // size would let this through.
    expect_check(run(d, cdb16(READ_16, UINT64_MAX, 2)), "05/21/00");
    // Protection bits from SCSI version 3 on.
    expect_check(run(d, cdb10(READ_10, 0, 1, 0x20)), "05/24/00");

    // 1 MiB without a scatter-gather list: eight 128 KiB chunks.
    io->calls.clear();
    // LBA 8 is byte offset 4096 and 2048 blocks are 1 MiB, so the range ends inside the 2 MiB
    // disk.
    TestScsiReq *r = run(d, cdb10(READ_10, 8, 2048));
    b = good(r);
    ASSERT_EQ(b.size(), 1u << 20);
    EXPECT_EQ(memcmp(b.data(), io->data.data() + 4096, 1 << 20), 0);
    EXPECT_EQ(r->chunks, std::vector<uint32_t>(8, 128 * 1024));
    EXPECT_EQ(io->only({"read"}).size(), 8u);
    EXPECT_EQ(r->residual, 0u);

    // FUA: one flush before the first chunk.  A write first, so that the
    // flush has something to do and reaches the driver.
    good(run(d, cdb10(WRITE_10, 4000, 1), UINT32_MAX, Bytes(512, 1)));
    io->calls.clear();
    uint64_t f0 = flushes(blk);
    // 512 blocks are 256 KiB, two chunks of 128 KiB. With the flush in front that makes three
    // calls, and their order matters: a flush after the first read would not ensure that the data
    // comes from stable storage.
    r = run(d, cdb10(READ_10, 0, 512, 0x08));
    good(r);
    EXPECT_EQ(flushes(blk), f0 + 1);
    auto calls = io->only({"read", "flush_disk"});
    ASSERT_EQ(calls.size(), 3u) << ::testing::PrintToString(io->calls);
    EXPECT_EQ(calls[0].op, "flush_disk");
    EXPECT_EQ(calls[1].op, "read");
    EXPECT_EQ(calls[2].op, "read");
    // READ(6) of 0 blocks is 256 blocks.
    r = run(d, {READ_6, 0, 0, 1, 0, 0});
    EXPECT_EQ(good(r).size(), 256u * 512);
}

TEST_F(ScsiDiskTest, WriteProtectedAndFua)
{
    SCSIDevice *ro = hd(raw(1 << 20, false));
    ASSERT_NE(ro, nullptr);
    TestScsiReq *r = run(ro, cdb10(WRITE_10, 0, 1), UINT32_MAX, Bytes(512, 0x5a));
    expect_check(r, "07/27/00");
    // The command is refused before its data phase, so the adapter was never asked for data.
    EXPECT_TRUE(r->chunks.empty());
    // The read-only bit of MODE SENSE.
    EXPECT_EQ(good(run(ro, mode_sense6(0x08)))[2], 0x90);

    BlockBackend *blk;
    TestIo *io = io_backend(1 << 20, &blk);
    SCSIDevice *d = hd(blk, {}, nullptr, 1);
    io->calls.clear();
    r = run(d, cdb10(WRITE_10, 4, 2, 0x08), UINT32_MAX, Bytes(1024, 0x5a));
    good(r);
    auto w = io->only({"write"});
    ASSERT_EQ(w.size(), 1u);
    // LBA 4 times 512 bytes.
    EXPECT_EQ(w[0].offset, 2048);
    EXPECT_EQ(io->data[2048], 0x5a);
    // The driver has no FUA of its own: the block layer flushes after it.
    auto after = io->only({"write", "flush_disk"});
    ASSERT_EQ(after.size(), 2u) << ::testing::PrintToString(io->calls);
    EXPECT_EQ(after[1].op, "flush_disk");
    // Without FUA, no flush.
    io->calls.clear();
    good(run(d, cdb10(WRITE_10, 4, 2), UINT32_MAX, Bytes(1024, 0x5b)));
    EXPECT_TRUE(io->only({"flush_disk"}).empty());
}

TEST_F(ScsiDiskTest, WerrorStopRetriesAfterCont)
{
    BlockBackend *blk;
    TestIo *io = io_backend(1 << 20, &blk);
    // Arranges for one write to fail with EIO: the first attempt hits the fault and the retry goes
    // through.
    io->faults.push_back({"write", -1, -EIO, 1});
    SCSIDevice *d = hd(blk, [](DeviceState *d) {
        ASSERT_TRUE(object_property_parse(OBJECT(d), "werror", "stop", &error_abort));
    });
    ASSERT_NE(d, nullptr);
    Bytes data(4096);
    for (size_t i = 0; i < data.size(); i++) {
        data[i] = (uint8_t)(i * 7 + 3);
    }
    // Not run(), because the request can't finish until the machine is resumed further down.
    TestScsiReq *r = test_scsi_submit(hba, d, 0, cdb10(WRITE_10, 16, 8), data);
    // Waits for the failed write to mark the request for retry. The number of rounds is limited,
    // so a device that reports the error instead makes the checks below fail rather than hang the
    // test.
    for (int i = 0; i < 1000 && !r->req->retry; i++) {
        test_scsi_poll();
        g_usleep(100);
    }
    EXPECT_FALSE(r->completed);
    EXPECT_TRUE(r->req->retry);
    // The guest has seen no completion: the request is held by the device while the machine is
    // asked to stop with an I/O error.
    EXPECT_TRUE(r->req->enqueued);
    RunState why;
    EXPECT_TRUE(zuvo_vmstop_requested(&why));
    EXPECT_EQ(why, RUN_STATE_IO_ERROR);
    // "cont": the write runs again from its saved position.
    vm_state_notify(true, RUN_STATE_RUNNING);
    ASSERT_TRUE(test_scsi_wait(r));
    EXPECT_EQ(r->status, GOOD);
    auto w = io->only({"write"});
    // Both attempts start at the same offset, so the failed one didn't move the request forward.
    ASSERT_EQ(w.size(), 2u);
    EXPECT_EQ(w[0].offset, 16 * 512);
    EXPECT_EQ(w[1].offset, 16 * 512);
    EXPECT_EQ(memcmp(io->data.data() + 16 * 512, data.data(), data.size()), 0);
    // Returns the handlers to the stopped state after the resume simulated above.
    vm_state_notify(false, RUN_STATE_PAUSED);

    // rerror=report: the guest sees the error.
    io->faults.push_back({"read", -1, -EIO, 1});
    expect_check(run(d, cdb10(READ_10, 0, 1)), "0B/00/06");
}

// Builds an UNMAP parameter list: an 8-byte header, then 16 bytes per range with the LBA, the
// count and four reserved bytes. The first length leaves itself out and the second counts the
// descriptors. One range gives 24 bytes with lengths 22 and 16; an extra of 4 makes them 26 and
// 20, where 20 isn't a multiple of 16.
Bytes unmap_param(const std::vector<std::pair<uint64_t, uint32_t>> &ranges, int extra = 0)
{
    Bytes p(8 + 16 * ranges.size() + extra, 0);
    scsi_put_be16(&p[0], (uint16_t)(p.size() - 2));
    scsi_put_be16(&p[2], (uint16_t)(16 * ranges.size() + extra));
    for (size_t i = 0; i < ranges.size(); i++) {
        scsi_put_be64(&p[8 + 16 * i], ranges[i].first);
        scsi_put_be32(&p[8 + 16 * i + 8], ranges[i].second);
    }
    return p;
}

TEST_F(ScsiDiskTest, UnmapAndWriteSame)
{
    BlockBackend *blk;
    TestIo *io = io_backend(4 << 20, &blk);
    SCSIDevice *d = hd(blk);
    ASSERT_NE(d, nullptr);
    auto unmap = [&](const Bytes &p) {
        Bytes c = {UNMAP, 0, 0, 0, 0, 0, 0, 0, 0, 0};
        scsi_put_be16(&c[7], (uint16_t)p.size());
        return run(d, c, UINT32_MAX, p);
    };
    Bytes p20 = unmap_param({{0, 8}}, 4);
    expect_check(unmap(p20), "05/1A/00");
    io->calls.clear();
    // The ranges are deliberately not in ascending order. One discard is expected for each, in the
    // order of the list.
    good(unmap(unmap_param({{64, 8}, {16, 4}})));
    auto disc = io->only({"discard"});
    ASSERT_EQ(disc.size(), 2u) << ::testing::PrintToString(io->calls);
    EXPECT_EQ(disc[0].offset, 64 * 512);
    EXPECT_EQ(disc[0].bytes, 8 * 512);
    EXPECT_EQ(disc[1].offset, 16 * 512);
    EXPECT_EQ(disc[1].bytes, 4 * 512);
    // 4 MiB are 8192 blocks, so LBA 8192 is the first one past the end.
    expect_check(unmap(unmap_param({{8192, 1}})), "05/21/00");

    // WRITE SAME(16) of 4096 non-zero blocks: four 512 KiB writes.
    io->calls.clear();
    Bytes block(512);
    for (int i = 0; i < 512; i++) {
        // The pattern is not all zero, which keeps the command off the zero-write path tested
        // further down.
        block[i] = (uint8_t)(i ^ 0xa5);
    }
    TestScsiReq *r = run(d, cdb16(WRITE_SAME_16, 100, 4096), UINT32_MAX, block);
    good(r);
    auto w = io->only({"write"});
    ASSERT_EQ(w.size(), 4u);
    for (int i = 0; i < 4; i++) {
        // The device repeats the block in a 512 KiB buffer, so 2 MiB take four writes that must
        // join without a gap. The last block is compared as well, to catch a short final write.
        EXPECT_EQ(w[i].offset, 100 * 512 + i * 512 * 1024);
        EXPECT_EQ(w[i].bytes, 512 * 1024);
    }
    EXPECT_EQ(memcmp(io->data.data() + (100 + 4095) * 512, block.data(), 512), 0);
    // Zero data: one zero write, deallocating with UNMAP.
    io->calls.clear();
    // The flag 0x08 is UNMAP. An all-zero block lets the device pass the range to the block layer
    // as one zero operation instead of writing data.
    good(run(d, cdb16(WRITE_SAME_16, 0, 64, 0x08), UINT32_MAX, Bytes(512, 0)));
    auto z = io->only({"zero", "write", "discard"});
    ASSERT_EQ(z.size(), 1u) << ::testing::PrintToString(io->calls);
    EXPECT_EQ(z[0].bytes, 64 * 512);
    // Invalid forms.
    expect_check(run(d, cdb16(WRITE_SAME_16, 0, 0), UINT32_MAX, block), "05/24/00");
    expect_check(run(d, cdb16(WRITE_SAME_16, 0, 8, 0x02), UINT32_MAX, block), "05/24/00");
    // 8190 + 8 goes past the 8192 blocks, although the start is valid.
    expect_check(run(d, cdb16(WRITE_SAME_16, 8190, 8), UINT32_MAX, block), "05/21/00");
    // NDOB: no data phase, completes without writing.
    io->calls.clear();
    good(run(d, cdb16(WRITE_SAME_16, 0, 8, 0x01)));
    EXPECT_TRUE(io->only({"write", "zero"}).empty());
}

TEST_F(ScsiDiskTest, MediumChangeAttentions)
{
    SCSIDevice *c = cd(raw(1 << 20));
    ASSERT_NE(c, nullptr);
    good(run(c, {TEST_UNIT_READY, 0, 0, 0, 0, 0}));
    Error *err = nullptr;
    // Signals a newly loaded medium. The guest learns of it as two unit attentions in turn: first
    // the medium is gone, then a new one may be present.
    blk_dev_change_media_cb(c->conf.blk, true, &err);
    ASSERT_EQ(err, nullptr);
    expect_check(run(c, {TEST_UNIT_READY, 0, 0, 0, 0, 0}), "06/3A/00");
    // Reporting it (REQUEST SENSE) raises MEDIUM CHANGED once.
    Bytes s = good(run(c, {REQUEST_SENSE, 0, 0, 0, 18, 0}));
    EXPECT_EQ(sense_str(scsi_parse_sense_buf(s.data(), (int)s.size())), "06/3A/00");
    expect_check(run(c, {TEST_UNIT_READY, 0, 0, 0, 0, 0}), "06/28/00");
    // Takes the second attention, after which the drive is ready again and TEST UNIT READY
    // succeeds.
    good(run(c, {REQUEST_SENSE, 0, 0, 0, 18, 0}));
    good(run(c, {TEST_UNIT_READY, 0, 0, 0, 0, 0}));
    // The event class reports the new medium once.
    Bytes g = good(run(c, {GET_EVENT_STATUS_NOTIFICATION, 1, 0, 0, 0x10, 0, 0, 0, 8, 0}));
    // Byte 4 is the event code, 2 meaning new media. Reading it clears it, so the same command
    // returns 0 the second time.
    EXPECT_EQ(g[4], 2);
    g = good(run(c, {GET_EVENT_STATUS_NOTIFICATION, 1, 0, 0, 0x10, 0, 0, 0, 8, 0}));
    EXPECT_EQ(g[4], 0);

    // A disk's resize reports CAPACITY CHANGED.
    BlockBackend *blk = raw(1 << 20);
    SCSIDevice *d = hd(blk, {}, nullptr, 2);
    // Resized by another user of the node, as the monitor's resize does.
    BlockBackend *resizer =
        blk_new_with_bs(blk_bs(blk), BLK_PERM_RESIZE, BLK_PERM_ALL, &error_abort);
    ASSERT_EQ(blk_truncate(resizer, 2 << 20, false, PREALLOC_MODE_OFF, 0, nullptr), 0);
    blk_unref(resizer);
    // 2 MiB make 4096 blocks. The device has updated its last LBA from the resize notification
    // alone, with no READ CAPACITY in between.
    EXPECT_EQ(d->max_lba, (2u << 20) / 512 - 1);
    expect_check(run(d, {TEST_UNIT_READY, 0, 0, 0, 0, 0}), "06/2A/09");
    // Reset: RESET attention, version restored.
    d->scsi_version = 2;
    device_cold_reset(DEVICE(d));
    EXPECT_EQ(d->scsi_version, 5);
    EXPECT_EQ(sense_str(d->unit_attention), "06/29/00");
}

// ---- Differential run ------------------------------------------------------------------

class ScsiDiskDiffTest : public ScsiDiskTest, public ::testing::WithParamInterface<bool>
{
};

TEST_P(ScsiDiskDiffTest, RandomCommandsMatchModel)
{
    const bool sg = GetParam();
    // The fixture's adapter is set aside while one with this run's option takes its place. It must
    // be put back before the test ends, because TearDown works on hba.
    TestScsiHba *old = hba;
    hba = nullptr;
    TestScsiHbaOptions o;
    o.sg = sg;
    new_hba(o);
    constexpr uint64_t kSize = 8 << 20;
    std::string path = image(sg ? "diff-sg.img" : "diff.img", kSize);
    SCSIDevice *d = hd(open_backend(path, true, nullptr, true));
    ASSERT_NE(d, nullptr);
    Bytes model(kSize);
    for (uint64_t i = 0; i < kSize; i++) {
        // The model starts as the image's pattern. From here on, each command that changes the
        // disk must be applied to the model too, or later reads will differ.
        model[i] = pat(i);
    }
    // A fixed seed for each variant makes a failure repeatable, since this generator gives the
    // same sequence everywhere.
    std::mt19937 rng(sg ? 20261229 : 1229);
    const uint32_t blocks = kSize / 512;
    hwaddr ga = sg ? kScsiRam : 0;
    std::string history;
    for (int step = 0; step < 300; step++) {
        int kind = (int)(rng() % 6);
        int shape = (int)(rng() % 3);
        uint32_t n = 1 + rng() % 300;
        // With n between 1 and 300 and lba below blocks - n, the range stays within the disk, so
        // any error status is a failure.
        uint32_t lba = rng() % (blocks - n);
        Bytes c;
        switch (shape) {
        case 0:
            // The 6-byte commands have one byte for the count. 256 would be sent as 0, so 255 is
            // the limit here.
            n = MIN(n, 255u);
            // The opcode is left at 0 and filled in later, once the kind of command decides
            // between reading and writing. The 21-bit LBA is ample for the 16384 blocks of this
            // disk.
            c = {0, (uint8_t)(lba >> 16 & 0x1f), (uint8_t)(lba >> 8), (uint8_t)lba, (uint8_t)n, 0};
            lba &= 0x1fffff;
            break;
        case 1:
            c = cdb10(0, lba, (uint16_t)n);
            break;
        default:
            c = cdb16(0, lba, n);
            break;
        }
        // Records step, kind, shape and range of each command, because a wrong read is often
        // caused by an earlier write. The list is printed when a comparison fails.
        history += " " + std::to_string(step) + ":" + std::to_string(kind) + "/" +
                   std::to_string(shape) + "@" + std::to_string(lba) + "+" + std::to_string(n);
        const uint8_t reads[] = {READ_6, READ_10, READ_16};
        const uint8_t writes[] = {WRITE_6, WRITE_10, WRITE_16};
        if (kind == 5 && step % 2) {
            // WRITE SAME(10) of a random block, or UNMAP.
            Bytes block(512);
            for (auto &x : block) {
                x = (uint8_t)rng();
            }
            // This command ignores the CDB built above and takes only lba and n from it. n is
            // never 0, which the device would refuse.
            Bytes ws = cdb10(WRITE_SAME_10, lba, (uint16_t)n);
            TestScsiReq *r = run(d, ws, UINT32_MAX, block, ga);
            ASSERT_EQ(r->status, GOOD) << step << " " << sense_str(r);
            for (uint32_t i = 0; i < n; i++) {
                memcpy(&model[(lba + i) * 512ull], block.data(), 512);
            }
            continue;
        }
        if (kind == 5) {
            Bytes p = unmap_param({{lba, n}});
            Bytes uc = {UNMAP, 0, 0, 0, 0, 0, 0, 0, (uint8_t)p.size(), 0};
            TestScsiReq *r = run(d, uc, UINT32_MAX, p, ga);
            ASSERT_EQ(r->status, GOOD) << step << " " << sense_str(r);
            // Discarding is advisory: the host file punches a hole where
            // the discard covers whole blocks of the file, and the rest
            // keeps its data. Each unmapped sector reads as before or as
            // zeroes, and the model takes what it reads.
            Bytes rc = cdb10(READ_10, lba, (uint16_t)n);
            Bytes got = good(run(d, rc, UINT32_MAX, {}, ga));
            ASSERT_EQ(got.size(), n * 512u) << step;
            const Bytes zeroes(512);
            for (uint32_t i = 0; i < n; i++) {
                uint8_t *m = &model[(lba + i) * 512ull];
                if (memcmp(got.data() + i * 512u, m, 512) != 0) {
                    ASSERT_EQ(memcmp(got.data() + i * 512u, zeroes.data(), 512), 0)
                        << "step " << step << ": sector " << lba + i
                        << " is neither its data nor zeroes after UNMAP";
                    memset(m, 0, 512);
                }
            }
            continue;
        }
        // Kinds 0 to 2 read, 3 and 4 write, and 5 was handled above, so about half the commands
        // check the model.
        if (kind < 3) {
            c[0] = reads[shape];
            TestScsiReq *r = run(d, c, UINT32_MAX, {}, ga);
            Bytes got = good(r);
            ASSERT_EQ(got.size(), n * 512u) << step;
            ASSERT_EQ(memcmp(got.data(), &model[lba * 512ull], n * 512u), 0)
                << "step " << step << history;
        } else {
            c[0] = writes[shape];
            Bytes data(n * 512);
            for (auto &x : data) {
                x = (uint8_t)rng();
            }
            TestScsiReq *r = run(d, c, UINT32_MAX, data, ga);
            ASSERT_EQ(r->status, GOOD) << step << " " << sense_str(r);
            memcpy(&model[lba * 512ull], data.data(), data.size());
        }
        // Finished requests are let go now and then, so that the buffers of 300 steps don't pile
        // up. Kind 5 leaves through continue and skips this, and the call after the loop takes
        // what remains.
        if (step % 50 == 0) {
            release_all();
        }
    }
    // Count 0 from LBA 0 means the whole disk. The data has to be in the file before it is read
    // directly below.
    good(run(d, {SYNCHRONIZE_CACHE, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    release_all();
    test_scsi_hba_free(hba);
    hba = old;
    test_scsi_poll();
    // The device and its backend may be released only in deferred callbacks. These finish before
    // the file is opened, so nothing is still using it.
    drain_call_rcu();
    // The file itself equals the model.
    gchar *contents = nullptr;
    gsize len = 0;
    ASSERT_TRUE(g_file_get_contents(path.c_str(), &contents, &len, nullptr));
    ASSERT_EQ(len, kSize);
    EXPECT_EQ(memcmp(contents, model.data(), kSize), 0);
    g_free(contents);
}
// Runs the test twice, with the parameter false and true, each time with its own image and seed.
INSTANTIATE_TEST_SUITE_P(BounceAndScatterGather, ScsiDiskDiffTest, ::testing::Bool());

// ---- Request state ---------------------------------------------------------------------

std::vector<uint8_t> save_disk(SCSIDevice *d)
{
    // The description comes from the device's class, so the stream covers the state of the device
    // together with its open requests.
    const VMStateDescription *vmsd = DEVICE_GET_CLASS(d)->vmsd;
    return zuvo_test_save_bytes([&](ZUVOFile *f) {
        EXPECT_EQ(vmstate_save_state(f, vmsd, d, nullptr, &error_abort), 0);
    });
}
// Returns the loader's result, 0 on success. The error text is dropped, since the tests look only
// at whether the stream was accepted.
int load_disk(SCSIDevice *d, const std::vector<uint8_t> &b)
{
    const VMStateDescription *vmsd = DEVICE_GET_CLASS(d)->vmsd;
    ZUVOFile *f = zuvo_test_input(b);
    Error *err = nullptr;
    int ret = vmstate_load_state(f, vmsd, d, 1, &err);
    error_free(err);
    zuvo_fclose(f);
    return ret;
}

TEST_F(ScsiDiskTest, RequestStateMidTransfer)
{
    // The saved requests must stay as they are, which relies on the machine being stopped, as it
    // is during migration.
    ASSERT_FALSE(runstate_is_running());
    BlockBackend *blk;
    TestIo *io = io_backend(1 << 20, &blk);
    SCSIDevice *d = hd(blk);
    ASSERT_NE(d, nullptr);
    // The adapter no longer continues requests by itself. Each one stops at its next transfer
    // until scsi_req_continue() is called, which allows saving them half done.
    hba->auto_continue = false;
    // A read stopped after its first chunk, a write waiting for its data,
    // and an emulated INQUIRY with its answer pending.
    TestScsiReq *rd = test_scsi_submit(hba, d, 0, cdb10(READ_10, 0, 512));
    scsi_req_continue(rd->req);
    // The read completes asynchronously, so the loop polls until the first chunk is pending, with
    // a limit in case it never arrives.
    for (int i = 0; i < 10000 && !rd->pending; i++) {
        test_scsi_poll();
        g_usleep(100);
    }
    ASSERT_EQ(rd->pending, 131072u);
    Bytes wdata(4096, 0x3c);
    TestScsiReq *wr = test_scsi_submit(hba, d, 0, cdb10(WRITE_10, 32, 8), wdata);
    scsi_req_continue(wr->req);
    // The write asks for its data at once and without disk I/O, so there is no need to poll here.
    ASSERT_EQ(wr->pending, 4096u);
    TestScsiReq *iq = test_scsi_submit(hba, d, 0, inquiry(0, 0, 36));
    ASSERT_EQ(iq->enqueue_result, 36);
    Bytes s = save_disk(d);

    // Load into a device on a second backend.
    BlockBackend *blk2;
    io_backend(1 << 20, &blk2);
    SCSIDevice *e = hd(blk2, {}, nullptr, 4);
    ASSERT_NE(e, nullptr);
    // The count before loading is kept, because the adapter must have learned of all three
    // requests through the load.
    size_t before = hba->reqs.size();
    ASSERT_EQ(load_disk(e, s), 0);
    ASSERT_EQ(hba->reqs.size(), before + 3);
    std::vector<SCSIRequest *> loaded;
    SCSIRequest *req;
    ZTAILQ_FOREACH(req, &e->requests, next)
    {
        loaded.push_back(req);
    }
    ASSERT_EQ(loaded.size(), 3u);
    // The cast relies on the SCSIRequest being the first member of SCSIDiskReq. The list keeps the
    // order of submission: read, write, INQUIRY.
    SCSIDiskReq *lr = reinterpret_cast<SCSIDiskReq *>(loaded[0]);
    // The read covered blocks 0 to 511. Its first 256 are in the buffer, so the position is 256
    // and 256 are left.
    EXPECT_EQ(lr->sector, 256u);
    EXPECT_EQ(lr->sector_count, 256u);
    EXPECT_EQ(lr->buflen, 131072u);
    // The first backend is the reference, because these bytes came with the stream and were not
    // read again from the second disk.
    EXPECT_EQ(memcmp(lr->iov.iov_base, io->data.data(), 131072), 0);
    SCSIDiskReq *lw = reinterpret_cast<SCSIDiskReq *>(loaded[1]);
    EXPECT_EQ(lw->sector, 32u);
    EXPECT_EQ(lw->sector_count, 8u);
    EXPECT_EQ(static_cast<uint8_t *>(lw->iov.iov_base)[0], 0x3c);
    SCSIDiskReq *li = reinterpret_cast<SCSIDiskReq *>(loaded[2]);
    // For an emulated command this is the size of the whole buffer, not the 36 bytes of the
    // answer.
    EXPECT_EQ(li->buflen, 4096u);
    EXPECT_EQ(std::string(static_cast<char *>(li->iov.iov_base) + 16, 13), "ZUVO HARDDISK");

    // A crafted buffer length is refused.
    Bytes crafted = s;
    // Find the read's entry: marker 2, its CDB, tag, lun, the adapter's
    // cookie, then sector, sector_count, buflen.
    size_t p = 4 + 96 + 4;
    // The offset depends on the stream layout. If a field is added in front of the request, this
    // check fails instead of letting the test overwrite something else.
    ASSERT_EQ(crafted[p], 2);
    // Skips the marker (1 byte), the CDB (16) and then 24 bytes of fields up to buflen, which
    // gives offset 145. The next check confirms it by finding the 131072 of the read.
    size_t buflen_at = p + 1 + 16 + 8 + 4 + 8 + 4;
    ASSERT_EQ(scsi_be32(&crafted[buflen_at]), 131072u);
    scsi_put_be32(&crafted[buflen_at], 0x40000000);
    BlockBackend *blk3;
    io_backend(1 << 20, &blk3);
    SCSIDevice *f = hd(blk3, {}, nullptr, 5);
    EXPECT_NE(load_disk(f, crafted), 0);
    // One byte more than the 128 KiB chunk that was accepted above, which tests the exact limit
    // after the grossly large value.
    scsi_put_be32(&crafted[buflen_at], 131073);
    EXPECT_NE(load_disk(f, crafted), 0);

    // The requests are still open, so they are cancelled before the fixture is torn down. The
    // device whose loads were refused is included, in case a load got as far as creating requests.
    for (SCSIDevice *x : {d, e, f}) {
        scsi_device_purge_requests(x, sense_code_NO_SENSE);
    }
}
} // namespace
