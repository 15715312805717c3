// The IDE drive devices on the PIIX channels: unit assignment and its
// messages, the block configuration checks, default strings, the CD's
// empty tray and medium change with CUE sheets, boot-order entries, and
// the geometry guess over images whose partition tables sfdisk wrote.
#include "ide-fixture.h"
#include "cue-test-util.h"
#include "system/bootdevice.h"
#include "zom/object.h"

namespace
{

// Each test builds drives with the fixture's plug() or realize_msg() and then reads the results
// straight from the IDEState slots, device properties or returned messages. A drive that realizes
// keeps its unit until unplug_all() or TearDown(), so the order of plugs within a test decides
// which unit a later drive gets. The geometry tests further down mostly skip the drive and hand a
// backend directly to the guessing functions. Tests that change a medium call the backend's change
// callback themselves, after rewriting the sheet file in place.
class IdeDevTest : public IdeTest
{
  protected:
    // The returned std::string is built before g_autofree releases the property's C string. A
    // wrong property name aborts the test program through error_abort.
    std::string prop(DeviceState *d, const char *name)
    {
        g_autofree char *v = object_property_get_str(OBJECT(d), name, &error_abort);
        return v;
    }
    void set_u32(DeviceState *d, const char *name, uint32_t v) { zdev_prop_set_uint32(d, name, v); }
    // The message realizing TYPE with SETUP on channel CH gives ("" when it realizes).
    std::string realize_msg(const char *type, int ch, BlockBackend *blk,
                            const std::function<void(DeviceState *)> &setup = {})
    {
        std::string msg;
        // Passing &msg also tells plug() that a failure is expected; without it plug() would
        // record a test failure.
        plug(type, ch, blk, setup, &msg);
        return msg;
    }
};

TEST_F(IdeDevTest, UnitsAreAssignedAndChecked)
{
    BlockBackend *a = open_backend(image("a.img", 1 << 20));
    BlockBackend *b = open_backend(image("b.img", 1 << 20));
    BlockBackend *c = open_backend(image("c.img", 1 << 20));
    DeviceState *master = plug("ide-hd", 0, a);
    DeviceState *slave = plug("ide-hd", 0, b);
    ASSERT_NE(master, nullptr);
    ASSERT_NE(slave, nullptr);
    EXPECT_EQ(bus(0)->master, IDE_DEVICE(master));
    EXPECT_EQ(bus(0)->slave, IDE_DEVICE(slave));
    EXPECT_EQ(object_property_get_uint(OBJECT(slave), "unit", &error_abort), 1u);
    // No unit is given here: with the master present the drive tries unit 1, finds the slave there
    // and fails.
    EXPECT_EQ(realize_msg("ide-hd", 0, c), "IDE unit 1 is in use");
    // Channel 1 is still empty, so only the range check can refuse this drive; the valid units are
    // 0 and 1.
    EXPECT_EQ(realize_msg("ide-hd", 1, c, [&](DeviceState *d) { set_u32(d, "unit", 2); }),
              "Can't create IDE unit 2, bus supports only 2 units");
    // A failed drive leaves its slot empty: the same unit takes another one.
    EXPECT_EQ(realize_msg("ide-hd", 1, c, [&](DeviceState *d) { set_u32(d, "unit", 1); }), "");
}

TEST_F(IdeDevTest, BlockConfigurationMessages)
{
    struct Case {
        const char *what;
        const char *type;
        std::function<void(DeviceState *)> setup;
        const char *msg;
    };
    // The messages also pin the order of the checks, since some cases break more than one rule.
    // The limits are tried from both sides: 65536 * 512 is one block too many, 65535 * 512 just
    // fits. An opt_io_size of 1000 leaves a remainder of 488 against 512. Setting heads alone
    // leaves cyls at 0, which fails, while the cases that set no geometry at all may realize.
    const Case table[] = {
        {"logical 4096", "ide-hd",
         [&](DeviceState *d) {
             // Raising physical as well gets past the logical-above-physical check, so the
             // untouched discard granularity is what fails.
             set_u32(d, "logical_block_size", 4096);
             set_u32(d, "physical_block_size", 4096);
         },
         "discard_granularity must be a multiple of logical_block_size"},
        {"logical 4096 without discard", "ide-hd",
         [&](DeviceState *d) {
             set_u32(d, "logical_block_size", 4096);
             set_u32(d, "physical_block_size", 4096);
             // With discard out of the way, the same block sizes reach the check that IDE wants
             // 512-byte logical blocks.
             set_u32(d, "discard_granularity", 0);
         },
         "logical_block_size must be 512 for IDE"},
        {"logical above physical", "ide-hd",
         [&](DeviceState *d) { set_u32(d, "logical_block_size", 4096); },
         "logical_block_size > physical_block_size not supported"},
        {"physical 4096", "ide-hd",
         [&](DeviceState *d) { set_u32(d, "physical_block_size", 4096); }, ""},
        {"discard granularity 0", "ide-hd",
         [&](DeviceState *d) { set_u32(d, "discard_granularity", 0); }, ""},
        {"discard granularity 512", "ide-hd",
         [&](DeviceState *d) { set_u32(d, "discard_granularity", 512); }, ""},
        {"discard granularity 4096", "ide-hd",
         [&](DeviceState *d) { set_u32(d, "discard_granularity", 4096); },
         "discard_granularity must be 512 for ide"},
        {"min_io_size of 65536 blocks", "ide-hd",
         [&](DeviceState *d) { set_u32(d, "min_io_size", 65536 * 512); },
         "min_io_size must not exceed 65535 logical blocks"},
        {"min_io_size of 65535 blocks", "ide-hd",
         [&](DeviceState *d) { set_u32(d, "min_io_size", 65535 * 512); }, ""},
        {"opt_io_size unaligned", "ide-cf",
         [&](DeviceState *d) { set_u32(d, "opt_io_size", 1000); },
         "opt_io_size must be a multiple of logical_block_size"},
        {"cylinders 0 with heads", "ide-hd", [&](DeviceState *d) { set_u32(d, "heads", 16); },
         "cyls must be between 1 and 65535"},
        {"17 heads", "ide-hd",
         [&](DeviceState *d) {
             // Cylinders and sectors are in range, so the message can only come from the 17 heads.
             set_u32(d, "cyls", 100);
             set_u32(d, "heads", 17);
             set_u32(d, "secs", 63);
         },
         "heads must be between 1 and 16"},
        {"256 sectors", "ide-cf",
         [&](DeviceState *d) {
             set_u32(d, "cyls", 100);
             set_u32(d, "heads", 16);
             set_u32(d, "secs", 256);
         },
         "secs must be between 1 and 255"},
    };
    int n = 0;
    for (const Case &c : table) {
        SCOPED_TRACE(c.what);
        // The counter gives each case its own image file, as the earlier backends stay open until
        // TearDown().
        BlockBackend *blk = open_backend(image(("conf" + std::to_string(n++)).c_str(), 1 << 20));
        EXPECT_EQ(realize_msg(c.type, 0, blk, c.setup), c.msg);
        // Four cases in the table realize. Left plugged, the first two would fill units 0 and 1,
        // and later cases would report a unit in use instead of their own message.
        unplug_all();
    }
    EXPECT_EQ(realize_msg("ide-hd", 0, nullptr), "No drive specified");
}

TEST_F(IdeDevTest, ReadOnlyImageIsRefusedForADisk)
{
    // The write permission the disk takes on its backend is refused first.
    EXPECT_EQ(realize_msg("ide-hd", 0, open_backend(image("ro.img", 1 << 20), false)),
              "Block node is read-only");
    // A refused drive must leave nothing behind: neither the bus's master pointer nor the slot's
    // backend may be set.
    EXPECT_EQ(bus(0)->master, nullptr);
    EXPECT_EQ(bus(0)->ifs[0].blk, nullptr);
    // A backend the disk may not write is refused by the drive itself.
    BlockBackend *blk = open_backend(image("ro2.img", 1 << 20), false);
    // The device is never realized and its backend is stored directly in conf, so the permission
    // step that stopped the first drive does not run and ide_init_drive() gets to its own check.
    DeviceState *dev = zdev_new("ide-hd");
    IDEDevice *idev = IDE_DEVICE(dev);
    idev->conf.blk = blk;
    Error *err = nullptr;
    EXPECT_EQ(ide_init_drive(&bus(0)->ifs[0], idev, IDE_HD, &err), -1);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_pretty(err), "Can't use a read-only drive");
    error_free(err);
    // These pointers were set without the drive property, so they are cleared by hand before the
    // device goes. The backend still belongs to the fixture's list, which releases it in
    // TearDown().
    idev->conf.blk = nullptr;
    bus(0)->ifs[0].blk = nullptr;
    object_unref(OBJECT(dev));
    // A CD takes a read-only image.
    EXPECT_EQ(realize_msg("ide-cd", 0, open_backend(image("ro3.img", 1 << 20), false)), "");
}

TEST_F(IdeDevTest, DefaultStringsAndTheSecondaryMastersSerial)
{
    DeviceState *hd = plug("ide-hd", 1, open_backend(image("s.img", 1 << 20)));
    ASSERT_NE(hd, nullptr);
    // The number follows the slot, not the count of drives plugged: channel 0 is empty, yet the
    // secondary master gets 3 and the secondary slave below gets 4.
    EXPECT_EQ(prop(hd, "serial"), "ZM00003");
    EXPECT_EQ(prop(hd, "ver"), "2.5+");
    EXPECT_STREQ(bus(1)->ifs[0].drive_model_str, "ZUVO HARDDISK");
    DeviceState *cf = plug("ide-cf", 1, open_backend(image("cf.img", 1 << 20)));
    ASSERT_NE(cf, nullptr);
    EXPECT_EQ(prop(cf, "serial"), "ZM00004");
    EXPECT_STREQ(bus(1)->ifs[1].drive_model_str, "ZUVO MICRODRIVE");
    EXPECT_EQ(bus(1)->ifs[1].mult_sectors, 0) << "a card starts without multiple mode";
    EXPECT_EQ(bus(1)->ifs[0].mult_sectors, 16);

    // Given strings are cut to their field widths.
    DeviceState *cd = plug("ide-cd", 0, nullptr, [&](DeviceState *d) {
        // Every string is longer than its field: 24 characters are cut to 20, the model's 50 to 40
        // and the version's 10 to 8. Realizing still succeeds.
        zdev_prop_set_string(d, "serial", "123456789012345678901234");
        zdev_prop_set_string(d, "model", std::string(50, 'm').c_str());
        zdev_prop_set_string(d, "ver", "1234567890");
    });
    ASSERT_NE(cd, nullptr);
    EXPECT_STREQ(bus(0)->ifs[0].drive_serial_str, "12345678901234567890");
    EXPECT_EQ(std::string(bus(0)->ifs[0].drive_model_str), std::string(40, 'm'));
    EXPECT_STREQ(bus(0)->ifs[0].version, "12345678");
}

TEST_F(IdeDevTest, CdWithoutDriveHasAnEmptyTray)
{
    DeviceState *cd = plug("ide-cd", 0, nullptr);
    ASSERT_NE(cd, nullptr);
    IDEState *s = &bus(0)->ifs[0];
    EXPECT_EQ(s->drive_kind, IDE_CD);
    // Though plug() was given no backend, the drive has one with no medium in it, so code that
    // uses s->blk need not handle null.
    ASSERT_NE(s->blk, nullptr);
    EXPECT_FALSE(blk_is_inserted(s->blk));
    EXPECT_EQ(s->nb_sectors, 0);
    EXPECT_FALSE(s->tray_open);
    // 0x14 and 0xeb in the cylinder registers are the ATAPI signature by which a guest tells a CD
    // drive from a disk.
    EXPECT_EQ(s->lcyl, 0x14);
    EXPECT_EQ(s->hcyl, 0xeb);
    // The null outputs are fine only because the call has to return -1 before it stores a
    // geometry.
    EXPECT_EQ(ide_get_geometry(&bus(0)->zbus, 0, nullptr, nullptr, nullptr), -1);
}

TEST_F(IdeDevTest, CueSheetOnAMediumChange)
{
    std::string bin = cue_test_path("track.bin");
    // 300 blocks of 2048 bytes. The drive counts in 512-byte sectors, four to a block, so the
    // capacity checked below is 1200.
    cue_test_write(bin, cue_test_pattern(2048 * 300));
    std::string sheet = cue_test_path("disc.cue");
    cue_test_write(sheet, "FILE \"track.bin\" BINARY\n  TRACK 01 MODE1/2048\n    INDEX 01 00:00:00\n");
    // The backend is opened on the sheet, not on the track file; the drive finds track.bin through
    // the sheet's FILE line.
    BlockBackend *blk = open_backend(sheet, false);
    DeviceState *cd = plug("ide-cd", 0, blk);
    ASSERT_NE(cd, nullptr);
    IDEState *s = &bus(0)->ifs[0];
    ASSERT_NE(s->cue, nullptr);
    EXPECT_EQ(s->nb_sectors, 300 * 4) << "the disc's capacity, not the sheet's size";

    // The sheet now names a file that is not there: the medium change
    // reports it, the tray stays open and the capacity is 0.
    cue_test_write(sheet, "FILE \"gone.bin\" BINARY\n  TRACK 01 MODE1/2048\n    INDEX 01 00:00:00\n");
    Error *err = nullptr;
    // The backend still has the same file open, so the changed text is seen only because the
    // callback with load set to true parses the sheet again.
    blk_dev_change_media_cb(s->blk, true, &err);
    ASSERT_NE(err, nullptr);
    error_free(err);
    EXPECT_TRUE(s->tray_open);
    EXPECT_EQ(s->nb_sectors, 0);
    EXPECT_EQ(s->cue, nullptr);

    // A good sheet again closes the tray, and the guest hears of the change.
    cue_test_write(sheet, "FILE \"track.bin\" BINARY\n  TRACK 01 MODE1/2048\n    INDEX 01 00:00:00\n");
    // Clearing the level of IRQ 14, the primary channel's line, first makes sure that the 1 seen
    // below was raised by this medium change.
    piix_isa_level[14] = 0;
    blk_dev_change_media_cb(s->blk, true, &error_abort);
    EXPECT_FALSE(s->tray_open);
    EXPECT_NE(s->cue, nullptr);
    EXPECT_EQ(s->cdrom_changed, 1);
    EXPECT_TRUE(s->events.new_media);
    EXPECT_EQ(piix_isa_level[14], 1);
    // Unloading drops the image.
    blk_dev_change_media_cb(s->blk, false, &error_abort);
    EXPECT_TRUE(s->tray_open);
    EXPECT_EQ(s->cue, nullptr);
}

TEST_F(IdeDevTest, BadSheetFailsTheCdAtCreation)
{
    std::string sheet = cue_test_path("bad.cue");
    cue_test_write(sheet, "FILE \"nothing.bin\" BINARY\n  TRACK 01 MODE1/2048\n    INDEX 01 00:00:00\n");
    // Only the presence of a message is checked, not its wording. Unlike a later medium change,
    // which leaves an open tray, a bad sheet at creation means no drive at all.
    EXPECT_NE(realize_msg("ide-cd", 0, open_backend(sheet, false)), "");
    EXPECT_EQ(bus(0)->master, nullptr);
}

TEST_F(IdeDevTest, BootOrderNamesTheDrivePath)
{
    DeviceState *hd = plug("ide-hd", 1, open_backend(image("boot.img", 1 << 20)), [&](DeviceState *d) {
        zdev_prop_set_int32(d, "bootindex", 3);
        // The unit has to be named: on an empty channel the drive would otherwise become the
        // master.
        set_u32(d, "unit", 1);
        set_u32(d, "lcyls", 100);
        set_u32(d, "lheads", 16);
        set_u32(d, "lsecs", 63);
    });
    ASSERT_NE(hd, nullptr);
    g_autofree char *fw = BUS_GET_CLASS(&bus(1)->zbus)->get_fw_dev_path(hd);
    EXPECT_STREQ(fw, "drive@1");
    size_t size = 0;
    g_autofree char *order = get_boot_devices_list(&size);
    ASSERT_NE(order, nullptr);
    // The search matches just the end of the path, leaving the part for the parent devices open.
    // The logical geometry set above is what puts the same path in the second list.
    EXPECT_NE(strstr(order, "/drive@1/disk@1"), nullptr) << order;
    g_autofree char *lchs = get_boot_devices_lchs_list(&size);
    ASSERT_NE(lchs, nullptr);
    EXPECT_NE(strstr(lchs, "/drive@1/disk@1"), nullptr) << lchs;
}

// ---- Geometry ------------------------------------------------------------------------

class IdeGeometryTest : public IdeTest
{
  protected:
    // Partitions IMG with sfdisk from SCRIPT; false when sfdisk fails.
    bool sfdisk(const std::string &img, const std::string &script)
    {
        std::string in = img + ".sfdisk";
        cue_test_write(in, script);
        std::string cmd = "sfdisk -q " + img + " < " + in + " > /dev/null 2>&1";
        // system() gives 0 only if the shell ran and sfdisk exited with success; its output is
        // discarded.
        return system(cmd.c_str()) == 0;
    }
    struct Geo {
        uint32_t cyls, heads, secs;
        int trans;
    };
    // trans goes in and comes out: AUTO lets the guess choose a translation, while any other value
    // should come back unchanged.
    Geo guess(BlockBackend *blk, int trans = BIOS_ATA_TRANSLATION_AUTO)
    {
        Geo g = {0, 0, 0, trans};
        hd_geometry_guess(blk, &g.cyls, &g.heads, &g.secs, &g.trans);
        return g;
    }
};

TEST_F(IdeGeometryTest, GuessTable)
{
    // Without the tool the whole test ends here and passes, the blank images included.
    if (!cue_test_have("sfdisk")) {
        return;
    }
    struct Case {
        const char *what;
        uint64_t size;
        const char *script; // sfdisk input, null: left blank
        Geo want;
    };
    // Cylinders are the sector count divided by 16 * 63 = 1008, rounded down and capped at 16383.
    // 200 MiB is 409600 sectors and gives 406, 1 MiB is 2048 and gives 2, and 2 GiB is 4194304 and
    // gives 4161. 10 GiB would give 20805, so it shows the cap.
    const Case table[] = {
        {"blank 10 GiB", 10ULL << 30, nullptr, {16383, 16, 63, BIOS_ATA_TRANSLATION_LBA}},
        {"blank 200 MiB", 200ULL << 20, nullptr, {406, 16, 63, BIOS_ATA_TRANSLATION_NONE}},
        {"blank 1 MiB", 1 << 20, nullptr, {2, 16, 63, BIOS_ATA_TRANSLATION_NONE}},
        // sfdisk ends a partition at head 254: a translating firmware's table.
        {"sfdisk 2 GiB", 2ULL << 30, "label: dos\n,,L\n",
         {4161, 16, 63, BIOS_ATA_TRANSLATION_LARGE}},
        {"sfdisk 10 GiB", 10ULL << 30, "label: dos\n,,L\n",
         {16383, 16, 63, BIOS_ATA_TRANSLATION_LBA}},
    };
    int n = 0;
    for (const Case &c : table) {
        SCOPED_TRACE(c.what);
        std::string img = image(("geo" + std::to_string(n++) + ".img").c_str(), c.size);
        if (c.script) {
            // The table must be on the image before the backend is opened and the guess reads it.
            ASSERT_TRUE(sfdisk(img, c.script));
        }
        BlockBackend *blk = open_backend(img);
        Geo g = guess(blk);
        EXPECT_EQ(g.cyls, c.want.cyls);
        EXPECT_EQ(g.heads, c.want.heads);
        EXPECT_EQ(g.secs, c.want.secs);
        EXPECT_EQ(g.trans, c.want.trans);
        // An explicit translation is never overwritten.
        EXPECT_EQ(guess(blk, BIOS_ATA_TRANSLATION_RECHS).trans, BIOS_ATA_TRANSLATION_RECHS);
        monitor_remove_blk(blk);
        blk_unref(blk);
        // open_backend() pushed this backend last, so pop_back() removes exactly the one just
        // released; otherwise TearDown() would release it a second time.
        backends.pop_back();
    }
}

TEST_F(IdeGeometryTest, PartitionTableGeometryIsTaken)
{
    // A table written for 16 heads and 32 sectors ending at head 15,
    // sector 32: the guess takes that geometry without translation.
    std::string img = image("mbr.img", 16 * 32 * 100 * 512ULL);
    uint8_t mbr[512] = {};
    uint8_t *e = mbr + 446 + 16; // the second entry; the first is empty
    // Heads count from 0 and sectors from 1, so an end at head 15, sector 32 means 16 heads and 32
    // sectors per track.
    e[5] = 15;
    e[6] = 32;
    uint32_t n = 16 * 32 * 100 - 32;
    // The sector count lies at byte 446 + 16 + 12 = 474, which is not a multiple of four, hence a
    // copy rather than a store through a uint32_t pointer.
    memcpy(e + 12, &n, 4);
    // The bytes 0x55 0xaa at the end mark the sector as holding a partition table.
    mbr[510] = 0x55;
    mbr[511] = 0xaa;
    cue_test_write(img, std::string(reinterpret_cast<char *>(mbr), 512) +
                            std::string(16 * 32 * 100 * 512 - 512, '\0'));
    BlockBackend *blk = open_backend(img);
    int cyls = 0, heads = 0, secs = 0;
    ASSERT_EQ(guess_disk_lchs(blk, &cyls, &heads, &secs), 0);
    // The cylinders come from the image size: 51200 sectors divided by 16 * 32 is 100.
    EXPECT_EQ(cyls, 100);
    EXPECT_EQ(heads, 16);
    EXPECT_EQ(secs, 32);
    Geo g = guess(blk);
    EXPECT_EQ(g.cyls, 100u);
    EXPECT_EQ(g.trans, BIOS_ATA_TRANSLATION_NONE);

    // Entries that fail a check are skipped: ending sector 0.
    e[6] = 0;
    std::string img2 = image("mbr2.img", 0);
    cue_test_write(img2, std::string(reinterpret_cast<char *>(mbr), 512));
    EXPECT_EQ(guess_disk_lchs(open_backend(img2), &cyls, &heads, &secs), -1);
}

TEST_F(IdeGeometryTest, GivenGeometryTakesTheAutoTranslation)
{
    // 1024 cylinders and 63 sectors are the last values that need no translation; one more of
    // either switches to LBA.
    static const struct {
        uint32_t c, h, s;
        int trans;
    } table[] = {
        {1024, 16, 63, BIOS_ATA_TRANSLATION_NONE},
        {1025, 16, 63, BIOS_ATA_TRANSLATION_LBA},
        {1024, 16, 64, BIOS_ATA_TRANSLATION_LBA},
    };
    for (const auto &t : table) {
        EXPECT_EQ(hd_bios_chs_auto_trans(t.c, t.h, t.s), t.trans) << t.c << "/" << t.h << "/"
                                                                  << t.s;
    }
    // The image holds only 2048 sectors while 2000/16/63 describes 2016000: a given geometry is
    // taken as it is, not fitted to the size.
    DeviceState *hd = plug("ide-hd", 0, open_backend(image("g.img", 1 << 20)), [&](DeviceState *d) {
        zdev_prop_set_uint32(d, "cyls", 2000);
        zdev_prop_set_uint32(d, "heads", 16);
        zdev_prop_set_uint32(d, "secs", 63);
    });
    ASSERT_NE(hd, nullptr);
    EXPECT_EQ(ide_get_bios_chs_trans(&bus(0)->zbus, 0), BIOS_ATA_TRANSLATION_LBA);
    int16_t c;
    int8_t h, s;
    ASSERT_EQ(ide_get_geometry(&bus(0)->zbus, 0, &c, &h, &s), 0);
    EXPECT_EQ(c, 2000);
    EXPECT_EQ(h, 16);
    EXPECT_EQ(s, 63);
}

TEST_F(IdeGeometryTest, SizeCheckedLoadOfAWholeBackend)
{
    std::string img = image("flash.img", 64 * 1024);
    std::string data = cue_test_pattern(64 * 1024);
    // Half of it zero: that half is not read into the buffer.
    data.replace(0, 32 * 1024, std::string(32 * 1024, '\0'));
    cue_test_write(img, data);
    BlockBackend *blk = open_backend(img);
    DeviceState *dev = plug("ide-cd", 0, nullptr);
    ASSERT_NE(dev, nullptr);
    // The buffer must start zeroed: the skipped half is never written, and the comparison below
    // holds only if it already reads as zeros.
    std::vector<uint8_t> buf(64 * 1024, 0);
    ASSERT_TRUE(blk_check_size_and_read_all(blk, dev, buf.data(), buf.size(), &error_abort));
    EXPECT_EQ(memcmp(buf.data(), data.data(), data.size()), 0);

    Error *err = nullptr;
    // Asking for one byte more than the backend holds has to fail, with both sizes in the message.
    EXPECT_FALSE(blk_check_size_and_read_all(blk, dev, buf.data(), buf.size() + 1, &err));
    ASSERT_NE(err, nullptr);
    EXPECT_NE(strstr(error_get_pretty(err), "requires 65537 bytes"), nullptr)
        << error_get_pretty(err);
    EXPECT_NE(strstr(error_get_pretty(err), "provides 65536 bytes"), nullptr);
    error_free(err);
}

} // namespace
