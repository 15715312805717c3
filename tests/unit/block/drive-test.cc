// The drive front end: the launcher's three drives, the address rules of
// the interfaces, the legacy spellings and cache modes, generated ids, the
// virtio device set, error actions, format help, lookups, automatic
// deletion and the orphan check.
#include "file-harness.h"

#include "block/block-backend.h"
#include "block/blockdev.h"
#include "block/raw-format.h"
#include "block/throttle-groups.h"
#include "system/vl-internal.h"
#include "util/config-file.h"
#include "util/option.h"

#include <algorithm>
#include <fstream>

namespace
{

// Fixture for the drive tests: add() turns option text into a drive through drive_new(), backend()
// finds the block backend made for it by id, and image() supplies fresh host files. The drives,
// backends and option sets are found through global lookups, so TearDown must empty them or one
// test's ids and addresses would collide with the next one's.
class DriveTest : public FileNodeTest
{
  protected:
    // The option groups come first because add() and TearDown look up "drive" and "device" by
    // name.
    void SetUp() override
    {
        zuvo_register_option_groups();
        FileNodeTest::SetUp();
    }
    // Nearly every drive here that has a file asks for format=raw, and the format help test
    // expects exactly file, host_device and raw.
    void register_drivers() override
    {
        FileNodeTest::register_drivers();
        bdrv_register(&bdrv_raw);
    }
    void TearDown() override
    {
        // Each round starts again from the first backend, since the one just released can't be
        // used to step to the next. The monitor's hold is removed before the reference is dropped;
        // a backend that stayed listed would keep this loop running forever.
        while (BlockBackend *blk = blk_next(nullptr)) {
            monitor_remove_blk(blk);
            blk_unref(blk);
        }
        // Sets left over would be seen by the next test: the virtio test, for one, counts the
        // device sets and expects exactly one.
        zuvo_opts_reset(zuvo_find_opts("drive"));
        zuvo_opts_reset(zuvo_find_opts("device"));
        FileNodeTest::TearDown();
    }

    // A drive from the option text; null with the error's text in *WHY.
    static DriveInfo *add(const std::string &text, std::string *why = nullptr,
                          BlockInterfaceType def = IF_IDE)
    {
        // Text that doesn't even parse aborts the process through error_abort, so the message
        // handed back in *why comes from drive_new() alone.
        ZuvoOpts *opts =
            zuvo_opts_parse(zuvo_find_opts("drive"), text.c_str(), false, &error_abort);
        Error *err = nullptr;
        DriveInfo *dinfo = drive_new(opts, def, &err);
        std::string msg = take_error(err);
        // Without why, any error text fails the test and names the options that caused it. The
        // check doesn't stop the test, so callers still have to test the result for null.
        if (why) {
            *why = msg;
        } else {
            EXPECT_EQ(msg, "") << text;
        }
        // A refused set still belongs to the caller and would keep its id in the group, so it is
        // deleted here. After a success the drive goes on using the set as dinfo->opts, and it
        // must stay.
        if (!dinfo) {
            zuvo_opts_del(opts);
        }
        return dinfo;
    }
    static BlockBackend *backend(const char *id) { return blk_by_name(id); }

    // A new 1 MiB image: a host file is opened by one drive at a time.
    static std::string image()
    {
        // The counter isn't reset between tests, so no two calls in one process share a path.
        static int n;
        std::string path = zuvo_test_tmpdir() + "/disk" + std::to_string(n++) + ".img";
        // The stream is a temporary, closed at the end of this statement, so all 1048576 zero
        // bytes are written out before a drive opens the file.
        std::ofstream(path, std::ios::binary) << std::string(1 << 20, '\0');
        return path;
    }
};

TEST_F(DriveTest, LauncherDrivesGetTheirAddressesMediaAndRootState)
{
    // With two units on an IDE bus, index 2 becomes bus 2 / 2 = 1 and unit 2 % 2 = 0.
    DriveInfo *cd = add("id=cdrom,if=ide,index=2,media=cdrom,readonly=on");
    ASSERT_NE(cd, nullptr);
    EXPECT_EQ(cd->type, IF_IDE);
    EXPECT_EQ(cd->bus, 1);
    EXPECT_EQ(cd->unit, 0);
    EXPECT_EQ(cd->media_cd, 1);
    EXPECT_EQ(zuvo_opt_get(cd->opts, "read-only"), std::string("on")) << "readonly renamed";
    EXPECT_EQ(zuvo_opt_find(cd->opts, "readonly"), nullptr);
    BlockBackend *cdrom = backend("cdrom");
    ASSERT_NE(cdrom, nullptr);
    EXPECT_EQ(blk_legacy_dinfo(cdrom), cd);
    EXPECT_EQ(blk_bs(cdrom), nullptr) << "no medium without a file";
    // With no medium there is no node to carry the open flags, so the root state keeps them, here
    // without write access because of readonly=on.
    EXPECT_EQ(blk_get_root_state(cdrom)->open_flags & BDRV_OPEN_READ_WRITE, 0);

    DriveInfo *fd = add("id=floppy,if=floppy,index=0");
    ASSERT_NE(fd, nullptr);
    EXPECT_EQ(fd->type, IF_FLOPPY);
    EXPECT_EQ(fd->bus, 0);
    EXPECT_EQ(fd->unit, 0);
    EXPECT_EQ(fd->media_cd, 0);
    // No read-only option was given, so the empty floppy drive's root state stays writable.
    EXPECT_NE(blk_get_root_state(backend("floppy"))->open_flags & BDRV_OPEN_READ_WRITE, 0);

    DriveInfo *sys = add("id=system,if=none,format=raw,file=" + image());
    ASSERT_NE(sys, nullptr);
    EXPECT_EQ(sys->type, IF_NONE);
    EXPECT_EQ(sys->bus, 0);
    EXPECT_EQ(sys->unit, 0);
    BlockDriverState *bs = blk_bs(backend("system"));
    ASSERT_NE(bs, nullptr);
    EXPECT_STREQ(bs->drv->format_name, "raw");
    EXPECT_NE(bs->open_flags & BDRV_OPEN_READ_WRITE, 0);
    // Neither id nor index is given: unit 0 is taken by "system", so this drive gets unit 1, and
    // the id is built from the interface name and that unit.
    DriveInfo *second = add("if=none,format=raw,file=" + image() + ",read-only=on");
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->unit, 1) << "the first free if=none unit";
    EXPECT_EQ(zuvo_opts_id(second->opts), std::string("none1"));

    // A CD with a file opens read-only; the lookups find every drive.
    DriveInfo *cd2 = add("if=scsi,media=cdrom,format=raw,file=" + image());
    // The options say nothing of read-only; media=cdrom alone takes write access away.
    ASSERT_NE(cd2, nullptr);
    EXPECT_EQ(blk_bs(blk_by_legacy_dinfo(cd2))->open_flags & BDRV_OPEN_READ_WRITE, 0);
    EXPECT_EQ(drive_get(IF_IDE, 1, 0), cd);
    EXPECT_EQ(drive_get_by_index(IF_IDE, 2), cd);
    EXPECT_EQ(drive_get_by_index(IF_FLOPPY, 0), fd);
    EXPECT_EQ(drive_get_by_index(IF_NONE, 1), second);
    // A free address gives null, not the nearest drive.
    EXPECT_EQ(drive_get(IF_IDE, 0, 0), nullptr);
    // The highest bus in use is 1 because of the CD at index 2, and -1 means that the interface
    // has no drive at all, which keeps it apart from bus 0.
    EXPECT_EQ(drive_get_max_bus(IF_IDE), 1);
    EXPECT_EQ(drive_get_max_bus(IF_SCSI), 0);
    EXPECT_EQ(drive_get_max_bus(IF_VIRTIO), -1);
}

TEST_F(DriveTest, AddressRulesAndTheirRefusals)
{
    // IDE without an address fills bus 0, then bus 1.
    const int expect[][2] = {{0, 0}, {0, 1}, {1, 0}};
    // Two units fill bus 0, so the third drive lands on bus 1, unit 0. These three drives stay in
    // place, and the first two refusals below depend on that third one.
    for (const auto &e : expect) {
        DriveInfo *d = add("if=ide,media=cdrom");
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->bus, e[0]);
        EXPECT_EQ(d->unit, e[1]);
    }
    // Messages are compared whole. Where the address came from bus and unit, the text shows
    // index=-1, as no index was given; index=2 names the same occupied place, bus 1, unit 0.
    struct {
        const char *text;
        const char *msg;
    } rows[] = {
        {"if=ide,index=2", "drive with bus=1, unit=0 (index=2) exists"},
        {"if=ide,bus=1,unit=0", "drive with bus=1, unit=0 (index=-1) exists"},
        {"if=ide,unit=2", "unit 2 too big (max is 1)"},
        {"if=scsi,unit=7", "unit 7 too big (max is 6)"},
        {"if=ide,index=3,bus=1", "index cannot be used with bus and unit"},
        {"if=ide,index=3,unit=1", "index cannot be used with bus and unit"},
        {"if=sata", "unsupported bus type 'sata'"},
        {"if=IDE", "unsupported bus type 'IDE'"},
        {"media=tape", "'tape' invalid media"},
        {"iops=1,throttling.iops-total=2",
         "'throttling.iops-total' and its alias 'iops' can't be used at the same time"},
        {"readonly=on,read-only=on", "'read-only' and its alias 'readonly' can't be used at the "
                                     "same time"},
        {"cache=fast", "invalid cache option"},
        {"if=floppy,werror=stop", "werror is not supported by this bus type"},
        {"if=sd,rerror=stop", "rerror is not supported by this bus type"},
        {"if=none,rerror=enospc", "'enospc' invalid read error action"},
        {"if=none,werror=halt", "'halt' invalid write error action"},
        {"if=none,aio=io_uring", "invalid aio option"},
        {"if=none,detect-zeroes=maybe", "invalid parameter value: maybe"},
        {"if=none,format=raw,driver=raw", "Cannot specify both 'driver' and 'format'"},
        {"if=none,stats-intervals.x=1", "Invalid option stats-intervals.x"},
        {"if=none,throttling.bps-total=10,throttling.bps-read=5",
         "bps/iops/max total values and read/write values cannot be used at the same time"},
        {"if=none,bps_wr_max=10", "bps_max/iops_max require corresponding bps/iops values"},
        {"if=none,format=raw,file=missing.img",
         "Could not open 'missing.img': The system cannot find the file specified."},
    };
    // Passing why keeps add() from failing on the expected error, and add() also deletes the
    // refused set, so each row starts with the same three drives.
    for (const auto &r : rows) {
        std::string why;
        EXPECT_EQ(add(r.text, &why), nullptr) << r.text;
        EXPECT_EQ(why, r.msg) << r.text;
    }
    // Nothing was left behind by the refusals.
    int n = 0;
    // Only the three IDE drives from the first loop may remain. A refusal that came after its
    // backend was made, such as a file that can't be opened, would show up here as a fourth.
    for (BlockBackend *blk = blk_next(nullptr); blk; blk = blk_next(blk)) {
        n++;
    }
    EXPECT_EQ(n, 3);
}

TEST_F(DriveTest, CacheModeSetsTheKeysTheUserDidNotGive)
{
    // cache=none is split into three separate keys and then removed itself. Direct access is on
    // while writeback stays on too, so the backend still reports an enabled write cache.
    DriveInfo *a = add("if=none,id=a,format=raw,cache=none,file=" + image());
    ASSERT_NE(a, nullptr);
    EXPECT_STREQ(zuvo_opt_get(a->opts, "cache.direct"), "on");
    EXPECT_STREQ(zuvo_opt_get(a->opts, "cache.writeback"), "on");
    EXPECT_STREQ(zuvo_opt_get(a->opts, "cache.no-flush"), "off");
    EXPECT_EQ(zuvo_opt_find(a->opts, "cache"), nullptr);
    EXPECT_NE(blk_bs(backend("a"))->open_flags & BDRV_OPEN_NO_CACHE, 0);
    EXPECT_TRUE(blk_enable_write_cache(backend("a")));

    // The key given by the user wins over the mode: cache=none would set cache.direct to on, but
    // the explicit off stays and the node opens without the no-cache flag.
    DriveInfo *b = add("if=none,id=b,format=raw,cache=none,cache.direct=off,file=" + image());
    ASSERT_NE(b, nullptr);
    EXPECT_STREQ(zuvo_opt_get(b->opts, "cache.direct"), "off");
    EXPECT_EQ(blk_bs(backend("b"))->open_flags & BDRV_OPEN_NO_CACHE, 0);

    // Writethrough shows in the backend's write cache setting, while unsafe below shows as the
    // no-flush flag on the node.
    ASSERT_NE(add("if=none,id=c,format=raw,cache=writethrough,file=" + image()), nullptr);
    EXPECT_FALSE(blk_enable_write_cache(backend("c")));
    ASSERT_NE(add("if=none,id=d,format=raw,cache=unsafe,file=" + image()), nullptr);
    EXPECT_NE(blk_bs(backend("d"))->open_flags & BDRV_OPEN_NO_FLUSH, 0);
}

TEST_F(DriveTest, CdromTurnsCopyOnReadOffWithAWarning)
{
    testing::internal::CaptureStderr();
    DriveInfo *d = add("if=ide,id=cd,media=cdrom,copy-on-read=on,format=raw,file=" + image());
    // The capture ends before the assertion, which could otherwise leave the test with stderr
    // still redirected.
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_NE(d, nullptr);
    EXPECT_NE(err.find("warning: disabling copy-on-read on read-only drive"), std::string::npos)
        << err;
    int flags = blk_bs(backend("cd"))->open_flags;
    EXPECT_EQ(flags & BDRV_OPEN_READ_WRITE, 0);
    EXPECT_EQ(flags & BDRV_OPEN_COPY_ON_READ, 0);

    // The same option on a writable drive is kept and prints no warning, so it's the read-only
    // medium that turns it off.
    testing::internal::CaptureStderr();
    ASSERT_NE(add("if=none,id=cor,copy-on-read=on,format=raw,file=" + image()), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_NE(blk_bs(backend("cor"))->open_flags & BDRV_OPEN_COPY_ON_READ, 0);
}

TEST_F(DriveTest, GeneratedIdsAndTheVirtioDeviceSet)
{
    // IDE and SCSI ids carry the bus, a media tag and the unit: index 2 is bus 1, unit 0, giving
    // ide1-cd0, and unit 3 on bus 0 gives scsi0-hd3. The other ids are just the interface name and
    // the unit.
    struct {
        const char *text;
        const char *id;
    } rows[] = {
        {"if=ide,index=2,media=cdrom", "ide1-cd0"},
        {"if=scsi,unit=3", "scsi0-hd3"},
        {"if=floppy", "floppy0"},
        {"if=none", "none0"},
        {"if=virtio", "virtio0"},
        {"if=mtd", "mtd0"},
    };
    for (const auto &r : rows) {
        DriveInfo *d = add(r.text);
        ASSERT_NE(d, nullptr) << r.text;
        EXPECT_STREQ(zuvo_opts_id(d->opts), r.id);
        EXPECT_EQ(blk_legacy_dinfo(backend(r.id)), d);
    }
    // The if=virtio row also made a device set. It has no id of its own, so it is looked up with
    // null and recognised by its drive key, virtio0.
    ZuvoOpts *dev = zuvo_opts_find(zuvo_find_opts("device"), nullptr);
    ASSERT_NE(dev, nullptr);
    EXPECT_STREQ(zuvo_opt_get(dev, "driver"), "virtio-blk");
    EXPECT_STREQ(zuvo_opt_get(dev, "drive"), "virtio0");

    // A failed virtio drive leaves no device set naming it.
    std::string why;
    EXPECT_EQ(add("if=virtio,id=v2,format=raw,file=missing.img", &why), nullptr);
    int sets = 0;
    ZuvoOpts *o;
    // The group's list is walked to count the sets; the single one expected is that of virtio0, so
    // the refused v2 added none.
    ZTAILQ_FOREACH(o, &zuvo_find_opts("device")->head, next)
    {
        sets++;
    }
    EXPECT_EQ(sets, 1);
}

TEST_F(DriveTest, ErrorActionsParseAsTheirEnumeration)
{
    // Here -1 stands for a refusal. enospc is accepted for writes but not for reads, and the match
    // is case-sensitive, so "Stop" is refused.
    struct {
        const char *text;
        bool is_read;
        int action;
    } rows[] = {
        {"ignore", true, BLOCKDEV_ON_ERROR_IGNORE},
        {"stop", true, BLOCKDEV_ON_ERROR_STOP},
        {"report", true, BLOCKDEV_ON_ERROR_REPORT},
        {"enospc", false, BLOCKDEV_ON_ERROR_ENOSPC},
        {"enospc", true, -1},
        {"auto", false, -1},
        {"Stop", false, -1},
    };
    for (const auto &r : rows) {
        Error *err = nullptr;
        EXPECT_EQ(parse_block_error_action(r.text, r.is_read, &err), r.action) << r.text;
        // An error must be set exactly when the result is negative, so a caller may test either
        // one.
        EXPECT_EQ(err != nullptr, r.action < 0) << r.text;
        error_free(err);
    }
    // werror sets the action read back with is_read false, and rerror the one with true.
    ASSERT_NE(add("if=none,id=e,werror=stop,rerror=ignore,format=raw,file=" + image()), nullptr);
    EXPECT_EQ(blk_get_on_error(backend("e"), false), BLOCKDEV_ON_ERROR_STOP);
    EXPECT_EQ(blk_get_on_error(backend("e"), true), BLOCKDEV_ON_ERROR_IGNORE);
    // With neither option given, writes default to enospc and reads to report.
    ASSERT_NE(add("if=none,id=f,format=raw,file=" + image()), nullptr);
    EXPECT_EQ(blk_get_on_error(backend("f"), false), BLOCKDEV_ON_ERROR_ENOSPC);
    EXPECT_EQ(blk_get_on_error(backend("f"), true), BLOCKDEV_ON_ERROR_REPORT);
}

TEST_F(DriveTest, FormatHelpPrintsBothListsAndCreatesNothing)
{
    // Both spellings count as a request for help: the drive comes back null with no error text, so
    // a null result alone doesn't mean failure.
    for (const char *text : {"if=none,format=help", "if=none,format=?"}) {
        testing::internal::CaptureStdout();
        std::string why;
        EXPECT_EQ(add(text, &why), nullptr);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(why, "") << "help is no error";
        EXPECT_EQ(out, "Supported formats: file host_device raw\n"
                       "Supported formats (read-only): file host_device raw\n");
        EXPECT_EQ(blk_next(nullptr), nullptr);
    }
}

TEST_F(DriveTest, StatsIntervalsAreCheckedAndAdded)
{
    ASSERT_NE(
        add("if=none,id=s,format=raw,stats-intervals.0=60,stats-intervals.1=3600,file=" + image()),
        nullptr);
    BlockAcctStats *stats = blk_get_stats(backend("s"));
    std::vector<unsigned> lengths;
    for (BlockAcctTimedStats *t = block_acct_interval_next(stats, nullptr); t;
         t = block_acct_interval_next(stats, t)) {
        lengths.push_back(t->interval_length);
    }
    // Sorting keeps the test from depending on the order in which the intervals are listed.
    std::sort(lengths.begin(), lengths.end());
    EXPECT_EQ(lengths, (std::vector<unsigned>{60, 3600}));
    // Zero, a value one above the largest 32-bit unsigned number (4294967295), and text that is no
    // number all get the same message, with the value quoted as typed.
    for (const char *bad : {"0", "4294967296", "x"}) {
        std::string why;
        EXPECT_EQ(
            add(std::string("if=none,format=raw,stats-intervals.0=") + bad + ",file=" + image(),
                &why),
            nullptr);
        EXPECT_EQ(why, std::string("Invalid interval length: ") + bad);
    }
}

TEST_F(DriveTest, LimitsJoinTheNamedGroupOrTheDrivesId)
{
    // Old spellings (bps_wr, iops_size) and a full throttling key are mixed on purpose: each must
    // reach the same configuration, which is read back below.
    ASSERT_NE(add("if=none,id=t1,format=raw,bps_wr=1048576,iops_size=4096,throttling.iops-"
                  "write=50,file=" +
                  image()),
              nullptr);
    ASSERT_NE(add("if=none,id=t2,format=raw,throttling.iops-total=10,group=shared,file=" + image()),
              nullptr);
    ASSERT_NE(add("if=none,id=t3,format=raw,file=" + image()), nullptr);
    ThrottleGroupMember *m1 = &blk_get_public(backend("t1"))->throttle_group_member;
    ThrottleGroupMember *m2 = &blk_get_public(backend("t2"))->throttle_group_member;
    // A member has a throttle state only once it has joined a group, which takes at least one
    // limit; t3 has none and stays null.
    ASSERT_NE(m1->throttle_state, nullptr);
    ASSERT_NE(m2->throttle_state, nullptr);
    // Without group= the group takes the drive's own id.
    EXPECT_STREQ(throttle_group_get_name(m1), "t1");
    EXPECT_STREQ(throttle_group_get_name(m2), "shared");
    EXPECT_EQ(blk_get_public(backend("t3"))->throttle_group_member.throttle_state, nullptr)
        << "no limit, no group";
    ThrottleConfig cfg;
    throttle_group_get_config(m1, &cfg);
    EXPECT_EQ(cfg.buckets[THROTTLE_BPS_WRITE].avg, 1048576u);
    EXPECT_EQ(cfg.buckets[THROTTLE_OPS_WRITE].avg, 50u);
    // No burst length was given, so this is the default of 1.
    EXPECT_EQ(cfg.buckets[THROTTLE_BPS_WRITE].burst_length, 1u);
    EXPECT_EQ(cfg.op_size, 4096u);
    throttle_group_get_config(m2, &cfg);
    EXPECT_EQ(cfg.buckets[THROTTLE_OPS_TOTAL].avg, 10u);
}

TEST_F(DriveTest, AutoDeletionNeedsTheMark)
{
    ASSERT_NE(add("if=none,id=gone,format=raw,file=" + image()), nullptr);
    BlockBackend *blk = backend("gone");
    // Without the mark this call leaves the backend alone, so the same pointer is still found by
    // name.
    blockdev_auto_del(blk);
    EXPECT_EQ(backend("gone"), blk) << "unmarked: kept";
    blockdev_mark_auto_del(blk);
    EXPECT_EQ(blk_legacy_dinfo(blk)->auto_del, 1);
    // After this call blk may no longer be used, so the check goes by name.
    blockdev_auto_del(blk);
    EXPECT_EQ(backend("gone"), nullptr);
}

using DriveDeathTest = DriveTest;

TEST_F(DriveDeathTest, OrphansAreAllReportedThenTheProcessExits)
{
    ASSERT_NE(add("if=none,id=n"), nullptr);
    ASSERT_NE(add("if=virtio,id=v"), nullptr);
    DriveInfo *def = add("if=ide,index=2,media=cdrom");
    ASSERT_NE(def, nullptr);
    // The mark keeps this unclaimed CD out of the report; the unmarked IDE drive added further
    // down is reported.
    def->is_default = true;
    drive_check_orphaned(); // none of these is an orphan
    ASSERT_NE(add("if=sd"), nullptr);
    ASSERT_NE(add("if=ide,bus=1,unit=1"), nullptr);
    // The exiting call runs in a child process, so this one lives on to clean up. The pattern
    // needs both messages, which shows that the check goes through all the drives before it exits
    // with 1; the ".*" leaves room for a prefix on the second line.
    EXPECT_EXIT(drive_check_orphaned(), testing::ExitedWithCode(1),
                "machine type does not support if=sd,bus=0,unit=0\n"
                ".*machine type does not support if=ide,bus=1,unit=1");
}

TEST_F(DriveDeathTest, UnitsPerBusCannotChangeOnceADriveHasThatInterface)
{
    // Passing 0 asks for no change and is accepted.
    override_max_devs(IF_SCSI, 0); // ignored
    // Once a drive exists, its bus and unit have been worked out from the current units per bus,
    // and another count would make the same index mean a different address.
    ASSERT_NE(add("if=scsi"), nullptr);
    EXPECT_DEATH(override_max_devs(IF_SCSI, 4),
                 "Cannot override units-per-bus property of the scsi interface, because a drive "
                 "of that type has already been added.");
}

} // namespace
