// The medium changes the media dialogs make, on a real IDE CD-ROM: the
// drive found by its backend's name, a new image opened before the tray
// moves (a bad one leaves the disc in), a medium the guest locked kept with
// the guest asked to release it, the eject of an empty drive, a forced
// read-write medium, and a CUE
// sheet inserted as a raw node that the drive reads as its disc.
#include "ide-fixture.h"
#include "block/block-options.h"
#include "block/zmp-medium.h"
#include "cue-test-util.h"

namespace
{

class MediumChange : public IdeTest
{
  protected:
    IDEState *s = nullptr;

    // An empty read-only CD-ROM drive on the primary master whose backend
    // is "cdrom", as "-drive if=ide,media=cdrom,id=cdrom" makes it.
    void SetUp() override
    {
        IdeTest::SetUp();
        BlockBackend *blk = blk_new(zuvo_get_aio_context(), 0, BLK_PERM_ALL);
        blk_get_root_state(blk)->open_flags = 0;
        ASSERT_TRUE(monitor_add_blk(blk, "cdrom", &error_abort));
        adopt_backend(blk);
        ASSERT_NE(plug("ide-cd", 0, blk), nullptr);
        s = &bus(0)->ifs[0];
    }

    std::string change(const std::string &file, const char *format = "raw", bool force = false)
    {
        Error *err = nullptr;
        zmp_blockdev_change_medium("cdrom", nullptr, file.c_str(), format, force, force, false,
                                   BLOCKDEV_CHANGE_READ_ONLY_MODE_RETAIN, &err);
        return take(err);
    }
    std::string eject(const char *device = "cdrom", bool force = false)
    {
        Error *err = nullptr;
        zmp_eject(device, nullptr, force, force, &err);
        return take(err);
    }
    static std::string take(Error *err)
    {
        std::string m = err ? error_get_pretty(err) : "";
        error_free(err);
        return m;
    }
    const char *medium() { return blk_bs(s->blk) ? blk_bs(s->blk)->filename : ""; }
};

TEST_F(MediumChange, InsertReplaceAndEject)
{
    std::string a = image("a.iso", 2048 * 100), b = image("b.iso", 2048 * 50);
    EXPECT_EQ(change(a), "");
    EXPECT_TRUE(blk_is_inserted(s->blk));
    EXPECT_FALSE(s->tray_open);
    EXPECT_EQ(s->nb_sectors, 100 * 4);
    EXPECT_EQ(s->cdrom_changed, 1) << "the guest hears of the new disc";
    EXPECT_FALSE(blk_is_writable(s->blk)) << "the drive's read-only flags are kept";

    // A new image that cannot be opened: the disc stays, the tray shut.
    std::string msg = change(zuvo_test_tmpdir() + "/gone.iso");
    EXPECT_NE(msg.find("gone.iso"), std::string::npos) << msg;
    EXPECT_STREQ(medium(), a.c_str());
    EXPECT_FALSE(s->tray_open);

    EXPECT_EQ(change(b), "");
    EXPECT_STREQ(medium(), b.c_str());
    EXPECT_EQ(s->nb_sectors, 50 * 4);

    // Eject leaves the tray open and the drive empty; again is no error.
    EXPECT_EQ(eject(), "");
    EXPECT_FALSE(blk_is_inserted(s->blk));
    EXPECT_TRUE(s->tray_open);
    EXPECT_EQ(eject(), "");
    // A disc into the open tray closes it.
    EXPECT_EQ(change(a), "");
    EXPECT_FALSE(s->tray_open);
    EXPECT_TRUE(blk_is_inserted(s->blk));
}

TEST_F(MediumChange, LockedTrayAndUnknownDrives)
{
    std::string a = image("a.iso", 2048 * 10), b = image("b.iso", 2048 * 10);
    ASSERT_EQ(change(a), "");
    s->tray_locked = true;
    s->events.eject_request = false;
    const std::string locked = "Device 'cdrom' is locked and force was not specified, wait for "
                               "tray to open and try again";
    EXPECT_EQ(change(b), locked);
    EXPECT_TRUE(s->events.eject_request) << "the guest is asked to release the disc";
    EXPECT_STREQ(medium(), a.c_str());
    EXPECT_FALSE(s->tray_open);
    s->events.eject_request = false;
    EXPECT_EQ(eject(), locked);
    EXPECT_TRUE(s->events.eject_request);
    EXPECT_TRUE(blk_is_inserted(s->blk));
    // Forced, the tray opens all the same.
    EXPECT_EQ(eject("cdrom", true), "");
    EXPECT_FALSE(blk_is_inserted(s->blk));

    EXPECT_EQ(eject("nope"), "Device 'nope' not found");
    Error *err = nullptr;
    zmp_eject("cdrom", "ide0-cd0", false, false, &err);
    EXPECT_EQ(take(err), "Need exactly one of 'device' and 'id'");
    err = nullptr;
    zmp_eject(nullptr, nullptr, false, false, &err);
    EXPECT_EQ(take(err), "Need exactly one of 'device' and 'id'");
    EXPECT_FALSE(blk_is_inserted(s->blk));
    // "read-write" overrides the read-only drive's saved flags.
    err = nullptr;
    zmp_blockdev_change_medium("cdrom", nullptr, a.c_str(), "raw", false, false, true,
                               BLOCKDEV_CHANGE_READ_ONLY_MODE_READ_WRITE, &err);
    EXPECT_EQ(take(err), "");
    EXPECT_FALSE(bdrv_is_read_only(blk_bs(s->blk))) << "the image node is opened read-write";
    EXPECT_FALSE(s->tray_open);
}

TEST_F(MediumChange, CueSheetGoesInRaw)
{
    std::string bin = cue_test_path("track.bin");
    cue_test_write(bin, cue_test_pattern(2048 * 30));
    std::string sheet = cue_test_path("DISC.CUE");
    cue_test_write(sheet, "FILE \"track.bin\" BINARY\n  TRACK 01 MODE1/2048\n    INDEX 01 00:00:00\n");
    EXPECT_EQ(change(sheet), "");
    EXPECT_NE(s->cue, nullptr);
    EXPECT_EQ(s->nb_sectors, 30 * 4) << "the disc's capacity, not the sheet's size";
}

} // namespace
