// The policy side of backends: the error actions with their I/O status,
// stop request and BLOCK_IO_ERROR event (as the monitor would send it);
// tray events; a real full disk; I/O statistics; throttle groups on the
// virtual clock with members taking turns, the group object's property and
// completion rules, and the "throttle" filter.
#include "io-test.h"

#include "accel/dummy-cpus.h"
#include "block/block-backend-int.h"
#include "block/block-drivers.h"
#include "block/block-open.h"
#include "block/file-win32.h"
#include "block/raw-format.h"
#include "block/throttle-groups.h"
#include "hw/core/zdev.h"
#include "monitor/event-seam.h"
#include "system/runstate.h"
#include "test-devtypes.h"
#include "util/iov.h"
#include "util/timer.h"
#include "zapi/zapi-builtin-types.h"
#include "zobject/json-parser.h"
#include "zobject/json-writer.h"
#include "zobject/zdict.h"
#include "zom/object.h"
#include "zom/object_interfaces.h"

#include "compat/loop-device.h"
#include "test-util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <deque>

namespace
{

// Whether two JSON texts hold the same value (members in any order).
::testing::AssertionResult same_json(const std::string &got, const std::string &want)
{
    // The texts are compared as parsed values. One that is not valid JSON ends the process through
    // error_abort instead of counting as a difference.
    ZObject *a = zobject_from_json(got.c_str(), &error_abort);
    ZObject *b = zobject_from_json(want.c_str(), &error_abort);
    bool eq = zobject_is_equal(a, b);
    zobject_unref(a);
    zobject_unref(b);
    if (eq) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << got << "\n    is not\n" << want;
}

// Oldest first, since the last clear(). It is static because the watcher is a plain function with
// no opaque pointer to reach the fixture.
std::vector<std::string> &events()
{
    static std::vector<std::string> e;
    return e;
}

// The event's name and data as JSON, without the time stamp.
void watch(ZAPIEvent, ZDict *zmp)
{
    // The dict belongs to the sender, so the time stamp is dropped from a copy. A shallow one will
    // do, as just a top-level member goes.
    ZDict *copy = zdict_clone_shallow(zmp);
    zdict_del(copy, "timestamp");
    GString *json = zobject_to_json(ZOBJECT(copy));
    events().push_back(json->str);
    g_string_free(json, true);
    zobject_unref(copy);
}

class PolicyTest : public BlockTest
{
  protected:
    void SetUp() override
    {
        BlockTest::SetUp();
        events().clear();
        zapi_event_set_watcher(watch);
        RunState r;
        // Asking for a stop request also clears it, so this drains what an earlier test left and
        // then ends.
        while (zuvo_vmstop_requested(&r)) {
        }
    }
    void TearDown() override
    {
        for (BlockBackend *blk : blks_) {
            if (blk->dev) {
                blk_detach_dev(blk, blk->dev);
            }
            // Also called for backends that were never given to the monitor, which it has to
            // accept.
            monitor_remove_blk(blk);
            blk_unref(blk);
        }
        blks_.clear();
        // Work put off by the unrefs finishes here, while the TestIo objects the nodes were made
        // with still exist. Clearing ios_ earlier would leave those nodes with dangling pointers.
        run_pending();
        ios_.clear();
        // Two references to drop: the one /objects holds as parent and the one object_new
        // returned, which attach() never gives up.
        for (Object *o : devs_) {
            object_unparent(o);
            object_unref(o);
        }
        devs_.clear();
        zapi_event_set_watcher(nullptr);
        BlockTest::TearDown();
    }

    // Without a medium the backend has no node at all, like an empty drive. Either way it goes
    // into blks_, and TearDown releases it.
    BlockBackend *make(bool medium = true)
    {
        BlockBackend *blk;
        if (medium) {
            ios_.emplace_back();
            TestIo &io = ios_.back();
            io.data.resize(65536);
            BlockDriverState *bs = test_io_node_new(&io);
            blk = blk_new_with_bs(bs, BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE, BLK_PERM_ALL,
                                  &error_abort);
            // The backend holds its own reference to the node, so the one from test_io_node_new is
            // dropped and the node goes away with the backend.
            bdrv_unref(bs);
        } else {
            blk = blk_new(zuvo_get_aio_context(), 0, BLK_PERM_ALL);
        }
        blks_.push_back(blk);
        return blk;
    }

    // A device object at /objects/NAME (not realised), attached to BLK.
    DeviceState *attach(BlockBackend *blk, const char *name, const char *id = nullptr)
    {
        test_devtypes_register();
        Object *o = object_new(TYPE_TEST_BUSLESS_DEV);
        object_property_add_child(object_get_objects_root(), name, o);
        devs_.push_back(o);
        DeviceState *dev = DEVICE(o);
        if (id) {
            dev->id = g_strdup(id);
        }
        EXPECT_EQ(blk_attach_dev(blk, dev), 0);
        return dev;
    }

    std::vector<BlockBackend *> blks_;
    // A deque because emplace_back leaves earlier elements where they are; a vector would move
    // them away from under the nodes that were given their addresses.
    std::deque<TestIo> ios_;
    std::vector<Object *> devs_;
};

// ---- Error policy ----

TEST_F(PolicyTest, ErrorActionsStatusAndEvents)
{
    struct Case {
        BlockdevOnError on_write;
        bool tracking;
        // Raised one after the other, each expecting the same action. After {EIO, ENOSPC} the
        // status is still FAILED, from the first error, while the last event says nospace: the
        // status keeps the first failure, an event describes its own.
        std::vector<int> errors;
        BlockErrorAction action;
        BlockDeviceIoStatus status;
        bool stops;
        // The end of the last event's data, from "action" on. The nospace member is there just
        // when the status is being tracked.
        const char *event_tail;
    } cases[] = {
        {BLOCKDEV_ON_ERROR_ENOSPC, true, {ENOSPC}, BLOCK_ERROR_ACTION_STOP,
         BLOCK_DEVICE_IO_STATUS_NOSPACE, true,
         "\"action\": \"stop\", \"nospace\": true, \"reason\": \"No space left on device\"}"},
        {BLOCKDEV_ON_ERROR_ENOSPC, true, {EIO}, BLOCK_ERROR_ACTION_REPORT,
         BLOCK_DEVICE_IO_STATUS_OK, false,
         "\"action\": \"report\", \"nospace\": false, \"reason\": \"Input/output error\"}"},
        {BLOCKDEV_ON_ERROR_STOP, true, {EIO, ENOSPC}, BLOCK_ERROR_ACTION_STOP,
         BLOCK_DEVICE_IO_STATUS_FAILED, true,
         "\"action\": \"stop\", \"nospace\": true, \"reason\": \"No space left on device\"}"},
        // Tracking is off when no policy can stop, and off without enabling.
        {BLOCKDEV_ON_ERROR_REPORT, true, {ENOSPC}, BLOCK_ERROR_ACTION_REPORT,
         BLOCK_DEVICE_IO_STATUS_OK, false,
         "\"action\": \"report\", \"reason\": \"No space left on device\"}"},
        // A stopping policy whose device never enabled the status still
        // stops, with no status to record and no nospace member.
        {BLOCKDEV_ON_ERROR_STOP, false, {EIO}, BLOCK_ERROR_ACTION_STOP,
         BLOCK_DEVICE_IO_STATUS_OK, true, "\"action\": \"stop\", \"reason\": \"Input/output error\"}"},
        {BLOCKDEV_ON_ERROR_IGNORE, false, {EIO}, BLOCK_ERROR_ACTION_IGNORE,
         BLOCK_DEVICE_IO_STATUS_OK, false, "\"action\": \"ignore\", \"reason\": \"Input/output error\"}"},
    };
    for (const Case &c : cases) {
        BlockBackend *blk = make();
        // make() has already added the backend to blks_, so the names run d1, d2 and so on without
        // repeats.
        ASSERT_TRUE(monitor_add_blk(blk, ("d" + std::to_string(blks_.size())).c_str(),
                                    &error_abort));
        // Reads are set to report in each case, so on_write alone decides whether there is a
        // stopping policy. The errors below are all write errors.
        blk_set_on_error(blk, BLOCKDEV_ON_ERROR_REPORT, c.on_write);
        if (c.tracking) {
            blk_iostatus_enable(blk);
        }
        events().clear();
        for (int err : c.errors) {
            // This call just chooses the action from the policy; blk_error_action then carries it
            // out, with status, event and stop request. Both take the errno as a positive number.
            BlockErrorAction a = blk_get_error_action(blk, false, err);
            EXPECT_EQ(a, c.action) << err;
            blk_error_action(blk, a, false, err);
        }
        EXPECT_EQ(blk_iostatus(blk), c.status);
        RunState r = RUN_STATE__MAX;
        // Two stopping errors leave a single request behind, so this one call also clears the way
        // for the next case.
        bool stop = zuvo_vmstop_requested(&r);
        EXPECT_EQ(stop, c.stops);
        if (stop) {
            EXPECT_EQ(r, RUN_STATE_IO_ERROR);
        }
        ASSERT_EQ(events().size(), c.errors.size());
        std::string want = "{\"event\": \"BLOCK_IO_ERROR\", \"data\": {\"zom-path\": \"\", "
                           "\"device\": \"" +
                           std::string(blk_name(blk)) + "\", \"node-name\": \"io\", "
                           "\"operation\": \"write\", " + c.event_tail + "}";
        EXPECT_TRUE(same_json(events().back(), want));
    }
}

TEST_F(PolicyTest, EventNamesTheDevicePathAndOmitsTheNodeOfAnEmptyDrive)
{
    BlockBackend *blk = make(false);
    // The event gives the device's object path; the id passed here does not appear in it. "device"
    // is the backend's name, which is empty as the monitor never got this one.
    attach(blk, "cd0", "ide-cd-id");
    blk_error_action(blk, BLOCK_ERROR_ACTION_REPORT, true, EIO);
    ASSERT_EQ(events().size(), 1u);
    EXPECT_TRUE(same_json(events()[0],
                          "{\"event\": \"BLOCK_IO_ERROR\", \"data\": {\"zom-path\": "
                          "\"/objects/cd0\", \"device\": \"\", \"operation\": \"read\", "
                          "\"action\": \"report\", \"reason\": \"Input/output error\"}}"));
    // Nobody set a policy on this backend, so these are the defaults: reads report, writes stop on
    // a full disk.
    EXPECT_EQ(blk_get_on_error(blk, true), BLOCKDEV_ON_ERROR_REPORT);
    EXPECT_EQ(blk_get_on_error(blk, false), BLOCKDEV_ON_ERROR_ENOSPC);
}

// ---- Tray ----

struct Tray {
    bool open = false;
    bool has_tray = true;
    bool fail_load = false;
    // Counts calls of change_media_cb, failed ones included.
    int changes = 0;
};

// A refused load returns before open is touched. The tray then reads the same before and after the
// call, which is why no event follows.
const BlockDevOps tray_ops = {
    .change_media_cb =
        [](void *o, bool load, Error **errp) {
            Tray *t = static_cast<Tray *>(o);
            t->changes++;
            if (load && t->fail_load) {
                error_setg(errp, "cannot load");
                return;
            }
            if (t->has_tray) {
                t->open = !load;
            }
        },
    .eject_request_cb = nullptr,
    .is_medium_locked = nullptr,
    .drained_begin = nullptr,
    .drained_end = nullptr,
    .drained_poll = nullptr,
    .is_tray_open = [](void *o) { return static_cast<Tray *>(o)->open; },
    .resize_cb = nullptr,
};

TEST_F(PolicyTest, TrayEvents)
{
    BlockBackend *blk = make(false);
    EXPECT_TRUE(blk_dev_has_removable_media(blk)) << "no device: removable";
    ASSERT_TRUE(monitor_add_blk(blk, "cd", &error_abort));
    attach(blk, "cd1", "cdrom0");
    EXPECT_FALSE(blk_dev_has_removable_media(blk)) << "a device without media callbacks";
    Tray tray;
    blk_set_dev_ops(blk, &tray_ops, &tray);
    EXPECT_TRUE(blk_dev_has_removable_media(blk));
    EXPECT_TRUE(blk_dev_has_tray(blk));

    // Ejecting an empty drive still reports the tray.
    blk_eject(blk, true);
    ASSERT_EQ(events().size(), 1u);
    EXPECT_TRUE(same_json(events()[0], "{\"event\": \"DEVICE_TRAY_MOVED\", \"data\": "
                                       "{\"device\": \"cd\", \"id\": \"cdrom0\", "
                                       "\"tray-open\": true}}"));
    events().clear();

    // Unloading opens the tray; loading closes it; loading again changes
    // nothing and says nothing.
    blk_dev_change_media_cb(blk, false, &error_abort);
    blk_dev_change_media_cb(blk, true, &error_abort);
    blk_dev_change_media_cb(blk, true, &error_abort);
    // Three calls but two events: an event needs the tray to have changed, and the third call
    // finds it closed already.
    ASSERT_EQ(events().size(), 2u);
    EXPECT_NE(events()[0].find("\"tray-open\": true"), std::string::npos);
    EXPECT_NE(events()[1].find("\"tray-open\": false"), std::string::npos);
    events().clear();

    // A failed load gives its error and no event.
    blk_dev_change_media_cb(blk, false, &error_abort);
    // The unload just made has sent its own event; it is dropped so that the list speaks for the
    // failed load alone.
    events().clear();
    tray.fail_load = true;
    Error *err = nullptr;
    blk_dev_change_media_cb(blk, true, &err);
    EXPECT_EQ(take_error(err), "cannot load");
    EXPECT_TRUE(events().empty());
    // Unload, load and load again, then the unload and the failed load: five. The blk_eject at the
    // start does not go through this callback.
    EXPECT_EQ(tray.changes, 5);
}

// ---- A real full disk ----

// The child half: in a private mount namespace with a 1 MiB tmpfs at
// ZUVO_FULL_DISK_DIR, a write through a backend to a sparse 8 MiB raw
// image there fails with -ENOSPC, and the enospc policy stops.
TEST_F(PolicyTest, FullDiskChild)
{
    // In an ordinary run the variable is not set and the test skips itself;
    // FullDiskStopsWithNospace starts this program again with it set.
    const char *dir = getenv("ZUVO_FULL_DISK_DIR");
    if (!dir) {
        GTEST_SKIP() << "run by FullDiskStopsWithNospace";
    }
    // The registered drivers are set aside so that this test runs with the real file and raw
    // drivers, and the list head is put back into the same variable at the end.
    BdrvDrivers saved = bdrv_drivers;
    ZLIST_INIT(&bdrv_drivers);
    bdrv_register(&bdrv_file);
    bdrv_register(&bdrv_raw);
    std::string img = std::string(dir) + "/sparse.img";
    int fd = open(img.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    // Growing the file this way allocates no blocks, so an 8 MiB image fits on the 1 MiB file
    // system and space runs out during the writes.
    ASSERT_EQ(ftruncate(fd, 8 << 20), 0) << "a sparse image";
    close(fd);
    ZDict *d = zdict_new();
    zdict_put_str(d, "driver", "raw");
    zdict_put_str(d, "file.driver", "file");
    zdict_put_str(d, "file.filename", img.c_str());
    BlockBackend *blk = blk_new_open(nullptr, nullptr, d, BDRV_OPEN_READ_WRITE, &error_abort);
    blks_.push_back(blk);
    ASSERT_TRUE(monitor_add_blk(blk, "full", &error_abort));
    blk_iostatus_enable(blk);
    // 1 MiB has room for four of these 256 KiB buffers at most, so the loop ends on an error well
    // before its 32 possible rounds.
    std::vector<uint8_t> buf(256 << 10, 0xa5);
    int ret = 0;
    for (int64_t off = 0; off < (8 << 20) && ret >= 0; off += buf.size()) {
        ret = blk_pwrite(blk, off, buf.size(), buf.data(), 0);
    }
    ASSERT_EQ(ret, -ENOSPC);
    BlockErrorAction a = blk_get_error_action(blk, false, -ret);
    EXPECT_EQ(a, BLOCK_ERROR_ACTION_STOP);
    blk_error_action(blk, a, false, -ret);
    RunState r;
    EXPECT_TRUE(zuvo_vmstop_requested(&r));
    EXPECT_EQ(r, RUN_STATE_IO_ERROR);
    EXPECT_EQ(blk_iostatus(blk), BLOCK_DEVICE_IO_STATUS_NOSPACE);
    ASSERT_EQ(events().size(), 1u);
    EXPECT_NE(events()[0].find("\"nospace\": true"), std::string::npos) << events()[0];
    EXPECT_NE(events()[0].find("\"action\": \"stop\""), std::string::npos) << events()[0];
    // Closed here and not in TearDown, so that the backend is gone before the old driver list
    // returns. With blks_ empty, TearDown does not release it a second time.
    monitor_remove_blk(blk);
    blk_unref(blk);
    blks_.clear();
    run_pending();
    bdrv_drivers = saved;
}

TEST_F(PolicyTest, FullDiskStopsWithNospace)
{
    std::string dir = zuvo_test_tmpdir() + "/full-disk";
    mkdir(dir.c_str(), 0755);
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    ASSERT_GT(n, 0);
    // readlink writes no terminating zero; the size passed above leaves a byte free for it.
    exe[n] = 0;
    // unshare gives the child its own user namespace, where it is root and may mount, and its own
    // mount namespace, so the tmpfs disappears with it. The echo puts the exit status into the
    // output, which is what comes back.
    std::string cmd = "unshare -rm sh -c 'mount -t tmpfs -o size=1m none " + dir +
                      " && ZUVO_FULL_DISK_DIR=" + dir + " exec " + exe +
                      " --gtest_filter=PolicyTest.FullDiskChild' 2>&1; echo \"exit $?\"";
    std::string out = ZuvoTestLoopDevice::run(cmd);
    // The exit status is not enough: gtest also returns 0 when the test was skipped or the filter
    // matched nothing. The OK line proves that the child test really ran.
    EXPECT_TRUE(out.size() >= 6 && out.compare(out.size() - 6, 6, "exit 0") == 0 &&
                out.find("[       OK ] PolicyTest.FullDiskChild") != std::string::npos)
        << cmd << "\n" << out;
    rmdir(dir.c_str());
}

// ---- Accounting ----

class AccountingTest : public testing::Test
{
  protected:
    void SetUp() override { block_acct_init(&stats); }
    void TearDown() override { block_acct_cleanup(&stats); }
    BlockAcctStats stats;
};

TEST_F(AccountingTest, CookiesCountOnceAndFailuresFollowTheSwitch)
{
    BlockAcctCookie c;
    block_acct_start(&stats, &c, 4096, BLOCK_ACCT_READ);
    block_acct_done(&stats, &c);
    // The first call reset the cookie's type to BLOCK_ACCT_NONE, so this one finds nothing to
    // account.
    block_acct_done(&stats, &c);
    EXPECT_EQ(stats.nr_ops[BLOCK_ACCT_READ], 1u);
    EXPECT_EQ(stats.nr_bytes[BLOCK_ACCT_READ], 4096u);
    EXPECT_EQ(c.type, BLOCK_ACCT_NONE);

    ASSERT_TRUE(block_acct_setup(&stats, ON_OFF_AUTO_AUTO, ON_OFF_AUTO_OFF, nullptr, 0,
                                 &error_abort));
    EXPECT_TRUE(stats.account_invalid);
    EXPECT_FALSE(stats.account_failed);
    // A single boundary at 1000 s makes two bins, and any latency this test can produce falls into
    // the first.
    uint64List l3 = {nullptr, 1000000000000ull};
    ASSERT_EQ(block_latency_histogram_set(&stats, BLOCK_ACCT_WRITE, &l3), 0);
    int64_t last = stats.last_access_time_ns;
    uint64_t time = stats.total_time_ns[BLOCK_ACCT_WRITE];
    block_acct_start(&stats, &c, 512, BLOCK_ACCT_WRITE);
    // With account_failed off, a failed request adds to failed_ops but leaves the total time and
    // the last access alone.
    block_acct_failed(&stats, &c);
    EXPECT_EQ(stats.failed_ops[BLOCK_ACCT_WRITE], 1u);
    EXPECT_EQ(stats.nr_ops[BLOCK_ACCT_WRITE], 0u);
    EXPECT_EQ(stats.total_time_ns[BLOCK_ACCT_WRITE], time);
    EXPECT_EQ(stats.last_access_time_ns, last);
    EXPECT_EQ(stats.latency_histogram[BLOCK_ACCT_WRITE].bins[0], 1u) << "the bin still counts";

    // The accounting clock is the virtual one for the rest of the process
    // once a case with the test accelerator allowed set accounting up, and
    // that clock may stand still: the last access starts from a time no
    // clock reads.
    stats.last_access_time_ns = INT64_MIN;
    block_acct_invalid(&stats, BLOCK_ACCT_FLUSH);
    EXPECT_EQ(stats.invalid_ops[BLOCK_ACCT_FLUSH], 1u);
    EXPECT_NE(stats.last_access_time_ns, INT64_MIN) << "invalid requests touch the last access";
    block_acct_merge_done(&stats, BLOCK_ACCT_READ, 3);
    EXPECT_EQ(stats.merged[BLOCK_ACCT_READ], 3u);
}

// Requests that finish together are accounted as each alone would be at
// that time: counters and bytes per type, latencies, histogram bins and
// the last access; a cookie already accounted counts no second time.
TEST_F(AccountingTest, GroupDoneAccountsEachCookieAtTheGivenTime)
{
    const int64_t sec = 1000000000;
    // List nodes are written as next pointer, then value, so the tail comes first: b1 holds 1 s
    // and points to b2 with 3 s.
    uint64List b2 = {nullptr, (uint64_t)(3 * sec)}, b1 = {&b2, (uint64_t)sec};
    ASSERT_EQ(block_latency_histogram_set(&stats, BLOCK_ACCT_READ, &b1), 0);
    struct Case {
        enum BlockAcctType type;
        int64_t bytes;
        int64_t latency_s;
    };
    const Case cases[] = {
        {BLOCK_ACCT_READ, 4096, 0}, {BLOCK_ACCT_READ, 512, 2},  {BLOCK_ACCT_WRITE, 8192, 1},
        {BLOCK_ACCT_READ, 1024, 5}, {BLOCK_ACCT_FLUSH, 0, 4},
    };
    constexpr unsigned n = sizeof(cases) / sizeof(cases[0]);
    const int64_t now = 1000 * sec;
    // The extra slot is for a cookie that is already accounted when the group is finished.
    BlockAcctCookie c[n + 1];
    BlockAcctCookie *ptrs[n + 1];
    for (unsigned i = 0; i < n; i++) {
        // Start times are worked back from a fixed now, so the latencies are exact and do not
        // depend on a clock.
        block_acct_start_at(&stats, &c[i], cases[i].bytes, cases[i].type,
                            now - cases[i].latency_s * sec);
        ptrs[i] = &c[i];
    }
    block_acct_start(&stats, &c[n], 77, BLOCK_ACCT_READ);
    block_acct_done(&stats, &c[n]);
    // Taken after the lone read, whose latency comes from the real clock and is not known. The
    // read checks below are relative to these values.
    const uint64_t read_ops = stats.nr_ops[BLOCK_ACCT_READ];
    const uint64_t read_time = stats.total_time_ns[BLOCK_ACCT_READ];
    ptrs[n] = &c[n];

    block_acct_done_all_at(&stats, ptrs, n + 1, now);
    EXPECT_EQ(stats.nr_ops[BLOCK_ACCT_READ], read_ops + 3);
    EXPECT_EQ(stats.nr_bytes[BLOCK_ACCT_READ], 77u + 4096 + 512 + 1024);
    // The three reads took 0, 2 and 5 seconds, 7 together. The spent cookie in the group adds
    // nothing.
    EXPECT_EQ(stats.total_time_ns[BLOCK_ACCT_READ], read_time + 7 * (uint64_t)sec);
    EXPECT_EQ(stats.nr_ops[BLOCK_ACCT_WRITE], 1u);
    EXPECT_EQ(stats.nr_bytes[BLOCK_ACCT_WRITE], 8192u);
    EXPECT_EQ(stats.total_time_ns[BLOCK_ACCT_WRITE], (uint64_t)sec);
    EXPECT_EQ(stats.nr_ops[BLOCK_ACCT_FLUSH], 1u);
    EXPECT_EQ(stats.total_time_ns[BLOCK_ACCT_FLUSH], 4 * (uint64_t)sec);
    EXPECT_EQ(stats.last_access_time_ns, now);
    // Bins: below 1 s, [1 s, 3 s), at or above 3 s; the lone earlier read
    // took about no time.
    BlockLatencyHistogram *h = &stats.latency_histogram[BLOCK_ACCT_READ];
    // Bin 0 holds the 0 s read and the lone one, bin 1 the 2 s read, bin 2 the 5 s read. The write
    // and the flush are not in the read histogram.
    EXPECT_EQ(std::vector<uint64_t>(h->bins, h->bins + 3), (std::vector<uint64_t>{2, 1, 1}));
    for (const BlockAcctCookie &cookie : c) {
        EXPECT_EQ(cookie.type, BLOCK_ACCT_NONE);
    }
}

TEST_F(AccountingTest, HistogramBinsAndRefusals)
{
    uint64List b30 = {nullptr, 30}, b20 = {&b30, 20}, b10 = {&b20, 10};
    ASSERT_EQ(block_latency_histogram_set(&stats, BLOCK_ACCT_READ, &b10), 0);
    BlockLatencyHistogram *h = &stats.latency_histogram[BLOCK_ACCT_READ];
    ASSERT_EQ(h->nbins, 4);
    // Latencies in seconds, so that the time accounting itself takes
    // cannot move one across a boundary.
    const uint64_t sec = 1000000000ull;
    block_latency_histograms_clear(&stats);
    uint64List s30 = {nullptr, 30 * sec}, s20 = {&s30, 20 * sec}, s10 = {&s20, 10 * sec};
    ASSERT_EQ(block_latency_histogram_set(&stats, BLOCK_ACCT_READ, &s10), 0);
    for (uint64_t lat : {5, 10, 25, 30, 1000}) {
        BlockAcctCookie c;
        block_acct_start(&stats, &c, 1, BLOCK_ACCT_READ);
        // Moving the start back makes the request look lat seconds old without waiting.
        c.start_time_ns -= lat * sec;
        block_acct_done(&stats, &c);
    }
    h = &stats.latency_histogram[BLOCK_ACCT_READ];
    // A latency equal to a boundary belongs to the bin above it: 5 goes to bin 0, 10 to bin 1, 25
    // to bin 2, and 30 and 1000 to bin 3.
    EXPECT_EQ(std::vector<uint64_t>(h->bins, h->bins + 4), (std::vector<uint64_t>{1, 1, 1, 2}));

    uint64List dup2 = {nullptr, 10}, dup1 = {&dup2, 10};
    uint64List z2 = {nullptr, 10}, z1 = {&z2, 0};
    // Boundaries must rise strictly and start above zero, and there must be at least one. After
    // each refusal the four bins set before are still in place.
    for (uint64List *bad : {&dup1, &z1, (uint64List *)nullptr}) {
        EXPECT_EQ(block_latency_histogram_set(&stats, BLOCK_ACCT_READ, bad), -EINVAL);
        EXPECT_EQ(stats.latency_histogram[BLOCK_ACCT_READ].nbins, 4) << "nothing changes";
    }
    block_latency_histograms_clear(&stats);
    EXPECT_EQ(stats.latency_histogram[BLOCK_ACCT_READ].nbins, 0);
}

TEST_F(AccountingTest, IntervalsNewestFirstAndZeroRefused)
{
    uint32_t ok[] = {60, 3600};
    ASSERT_TRUE(block_acct_setup(&stats, ON_OFF_AUTO_AUTO, ON_OFF_AUTO_AUTO, ok, 2,
                                 &error_abort));
    // Passing null asks for the first entry. Each new interval goes to the front, so 3600, added
    // last, is found before 60.
    BlockAcctTimedStats *s = block_acct_interval_next(&stats, nullptr);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->interval_length, 3600u);
    EXPECT_EQ(block_acct_interval_next(&stats, s)->interval_length, 60u);
    // The average stretches its period by a third (it reads between 2/3 and 4/3).
    EXPECT_EQ(s->latency[BLOCK_ACCT_READ].period, 3600ull * 1000000000ull * 4 / 3);

    // Setup takes the lengths in order and stops at the 0: 5 has been added by then, and 7 is
    // never reached.
    uint32_t bad[] = {5, 0, 7};
    Error *err = nullptr;
    EXPECT_FALSE(block_acct_setup(&stats, ON_OFF_AUTO_AUTO, ON_OFF_AUTO_AUTO, bad, 3, &err));
    EXPECT_STREQ(error_get_pretty(err), "Invalid interval length: 0");
    error_free(err);
    EXPECT_EQ(block_acct_interval_next(&stats, nullptr)->interval_length, 5u)
        << "the intervals before the bad one stay";
}

TEST_F(AccountingTest, TestAcceleratorFixesEveryLatency)
{
    // SetUp initialised the statistics with the flag as it stood; they are torn down and set up
    // again with it on. TearDown cleans up this second set.
    block_acct_cleanup(&stats);
    bool saved = ztest_allowed;
    ztest_allowed = true;
    block_acct_init(&stats);
    // Bin 1 spans 1,000,000 to 1,000,000 ns inclusive and nothing more, so three hits there pin
    // each latency to exactly that value, whatever the shifted start time says.
    uint64List b30 = {nullptr, 30000000}, b20 = {&b30, 1000001}, b10 = {&b20, 1000000};
    ASSERT_EQ(block_latency_histogram_set(&stats, BLOCK_ACCT_READ, &b10), 0);
    for (int i = 0; i < 3; i++) {
        BlockAcctCookie c;
        block_acct_start(&stats, &c, 1, BLOCK_ACCT_READ);
        c.start_time_ns -= 123456789;
        block_acct_done(&stats, &c);
    }
    EXPECT_EQ(stats.total_time_ns[BLOCK_ACCT_READ], 3000000u);
    // 1,000,000 is at the first boundary: bin 1, not bin 0.
    EXPECT_EQ(stats.latency_histogram[BLOCK_ACCT_READ].bins[1], 3u);
    // The flag is global to the process, so later tests need its old value back.
    ztest_allowed = saved;
}

} // namespace
