// Backends over the recording "test-io" node: names and lookups, the
// permissions taken on the root (deferred around incoming migration and
// inactive nodes), iteration over top-level nodes, the limits of an empty
// drive, device ops inside drained sections, and the request entry points:
// completion never inside the submitting call, parking while drained,
// bracketed requests, the byte-range check, FUA without a write cache and
// the blocking wrappers called from a coroutine.
#include "io-test.h"

#include "block/block-backend-int.h"
#include "block/block-drivers.h"
#include "block/block-open.h"
#include "test-open-drivers.h"
#include "zobject/zdict.h"
#include "hw/core/zdev.h"
#include "system/runstate.h"
#include "util/iov.h"

#include <deque>

namespace
{

// Collects the backends and media a test makes so that they are dropped in dependency order, even
// when a failed ASSERT ends the test body early. A test usually adds a medium, sets its fields,
// turns it into a node with a backend on top through make(), acts through the blk_ calls, and then
// compares results, backend state and the calls the medium recorded. Requests, bottom halves and
// coroutines move on only when the event loop is run, by run_pending() or by a polling call such
// as a drain, so the places where a test runs it decide what it can observe.
class BackendTest : public BlockTest
{
  protected:
    void TearDown() override
    {
        // Each entry in the list stands for one reference owned by the fixture. The name goes
        // first, while the backend is still alive; anonymous backends take the same path.
        for (BlockBackend *blk : blks_) {
            monitor_remove_blk(blk);
            blk_unref(blk);
        }
        blks_.clear();
        // Work left over from dropping the backends runs before the media are destroyed, because
        // the nodes were created with the addresses of those media.
        run_pending();
        ios_.clear();
        BlockTest::TearDown();
    }

    // A backend (dropped at the end) on a new test-io node made from IO.
    BlockBackend *make(TestIo &io, uint64_t perm = BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE,
                       int flags = BDRV_OPEN_READ_WRITE)
    {
        // Fields of the medium that shape the node, such as its name or limits, have to be set
        // before this call.
        BlockDriverState *bs = test_io_node_new(&io, flags);
        BlockBackend *blk = blk_new_with_bs(bs, perm, BLK_PERM_ALL, &error_abort);
        // The backend holds its own reference to the node, so giving up the creator's leaves the
        // backend as the owner.
        bdrv_unref(bs);
        // Whatever opening and attaching recorded is discarded, so a test's call counts start from
        // its own first request.
        io.calls.clear();
        return keep(blk);
    }

    // Takes over the caller's reference without adding one; TearDown() gives it back. A backend
    // must be entered only once.
    BlockBackend *keep(BlockBackend *blk)
    {
        blks_.push_back(blk);
        return blk;
    }

    // For a test that drops the fixture's reference itself. The backend must be in the list, since
    // erasing the end iterator is undefined.
    void forget(BlockBackend *blk) { blks_.erase(std::find(blks_.begin(), blks_.end(), blk)); }

    // Test-io media outlive the backends on them.
    TestIo &add_io()
    {
        ios_.emplace_back();
        return ios_.back();
    }

    std::vector<BlockBackend *> blks_;
    // A deque because growing it at the end leaves existing elements in place; nodes and tests
    // keep references to earlier media while more are added.
    std::deque<TestIo> ios_;
};

// A device model's stand-in: an id for messages and counted callbacks.
struct FakeDev {
    DeviceState dev = {};
    int begins = 0, ends = 0;
    bool tray_open = false;
    // The id field is a non-const pointer, so the literal needs a cast; it must only be read
    // through it.
    FakeDev() { dev.id = const_cast<char *>("disk-dev"); }
};

// The callbacks cast their opaque argument to FakeDev, so that is what blk_set_dev_ops() must be
// given along with this table. The tests detach the device at the end because it is a local, while
// the backend lives on until TearDown().
const BlockDevOps fake_dev_ops = {
    .change_media_cb = nullptr,
    .eject_request_cb = nullptr,
    .is_medium_locked = nullptr,
    .drained_begin = [](void *o) { static_cast<FakeDev *>(o)->begins++; },
    .drained_end = [](void *o) { static_cast<FakeDev *>(o)->ends++; },
    .drained_poll = nullptr,
    .is_tray_open = [](void *o) { return static_cast<FakeDev *>(o)->tray_open; },
    .resize_cb = nullptr,
};

// ---- Names ----

TEST_F(BackendTest, NamesAndTheirRefusals)
{
    BlockBackend *a = keep(blk_new(zuvo_get_aio_context(), 0, BLK_PERM_ALL));
    BlockBackend *b = keep(blk_new(zuvo_get_aio_context(), 0, BLK_PERM_ALL));
    EXPECT_STREQ(blk_name(a), "");
    EXPECT_EQ(blk_by_name(""), nullptr);

    // The node has to exist before the loop, because the third case expects a device name to be
    // refused when a node already carries it.
    TestIo &io = add_io();
    io.name = "node0";
    BlockBackend *n = make(io);
    (void)n;

    struct Case {
        const char *name;
        const char *error;
    } cases[] = {
        {"0disk", "Invalid device name"},
        {"di sk", "Invalid device name"},
        {"node0", "Device name 'node0' conflicts with an existing node name"},
    };
    for (const Case &c : cases) {
        Error *err = nullptr;
        EXPECT_FALSE(monitor_add_blk(a, c.name, &err)) << c.name;
        EXPECT_EQ(take_error(err), c.error);
        EXPECT_STREQ(blk_name(a), "") << "a refused name leaves the backend anonymous";
    }

    ASSERT_TRUE(monitor_add_blk(a, "disk", &error_abort));
    Error *err = nullptr;
    EXPECT_FALSE(monitor_add_blk(b, "disk", &err));
    EXPECT_EQ(take_error(err), "Device with id 'disk' already exists");
    EXPECT_EQ(blk_by_name("disk"), a);
    // The walk covers named backends only: b and n exist too, but a is both the first and the last
    // one returned.
    EXPECT_EQ(blk_next(nullptr), a);
    EXPECT_EQ(blk_next(a), nullptr);

    monitor_remove_blk(a);
    EXPECT_EQ(blk_by_name("disk"), nullptr);
    // Removing the name from a releases it, so the backend refused above can now take it.
    EXPECT_TRUE(monitor_add_blk(b, "disk", &error_abort));
}

TEST_F(BackendTest, ParentDescriptionNamesTheBackendOrItsDevice)
{
    TestIo &io = add_io();
    BlockBackend *blk = make(io);
    auto desc = [&] {
        // The description is an allocated string; it is freed when the lambda returns, after the
        // copy into std::string.
        g_autofree char *d = blk_root(blk)->klass->get_parent_desc(blk_root(blk));
        return std::string(d);
    };
    EXPECT_EQ(desc(), "an unnamed block device");
    FakeDev dev;
    ASSERT_EQ(blk_attach_dev(blk, &dev.dev), 0);
    EXPECT_EQ(desc(), "block device 'disk-dev'");
    // With both a monitor name and a device present, the monitor name wins; the device id is the
    // fallback and the unnamed text comes last.
    ASSERT_TRUE(monitor_add_blk(blk, "drive0", &error_abort));
    EXPECT_EQ(desc(), "block device 'drive0'");
    // A second attach is refused even when it is the same device.
    EXPECT_EQ(blk_attach_dev(blk, &dev.dev), -EBUSY);
    blk_detach_dev(blk, &dev.dev);
}

// ---- Permissions ----

TEST_F(BackendTest, IncomingMigrationDefersPermissionsUntilItEnds)
{
    TestIo &io = add_io();
    runstate_init();
    // Set before the device and the node are attached, so both happen while migration is incoming.
    runstate_set(RUN_STATE_INMIGRATE);
    BlockDriverState *bs = test_io_node_new(&io, BDRV_OPEN_READ_WRITE | BDRV_OPEN_INACTIVE);
    BlockBackend *blk = keep(blk_new(zuvo_get_aio_context(), BLK_PERM_CONSISTENT_READ,
                                     BLK_PERM_ALL));
    FakeDev dev;
    ASSERT_EQ(blk_attach_dev(blk, &dev.dev), 0);
    ASSERT_EQ(blk_insert_bs(blk, bs, &error_abort), 0);
    bdrv_unref(bs);
    // Deferred means the edge to the node holds no permission and shares all of them, while the
    // backend remembers what it wants.
    EXPECT_TRUE(blk->disable_perm);
    EXPECT_EQ(blk_root(blk)->perm, 0u);
    EXPECT_EQ(blk_root(blk)->shared_perm, (uint64_t)BLK_PERM_ALL);

    // Recorded only.
    ASSERT_EQ(blk_set_perm(blk, BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE,
                           BLK_PERM_CONSISTENT_READ, &error_abort), 0);
    EXPECT_EQ(blk_root(blk)->perm, 0u);

    // Activation takes the wanted permissions, still sharing everything
    // while the source may run.
    ASSERT_EQ(bdrv_activate(bs, &error_abort), 0);
    EXPECT_FALSE(blk->disable_perm);
    // The backend was created asking for reads only, so the write bit here shows that activation
    // applies the values recorded by the later blk_set_perm().
    EXPECT_EQ(blk_root(blk)->perm, (uint64_t)(BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE));
    EXPECT_EQ(blk_root(blk)->shared_perm, (uint64_t)BLK_PERM_ALL);
    // The pending handler is what will narrow the shared permissions once the run state leaves
    // incoming migration.
    ASSERT_NE(blk->vmsh, nullptr);

    // Still migrating: nothing happens.
    vm_state_notify(false, RUN_STATE_INMIGRATE);
    EXPECT_EQ(blk_root(blk)->shared_perm, (uint64_t)BLK_PERM_ALL);
    // Changing the state and telling the handlers are separate calls. After both, sharing drops
    // from everything to the consistent read recorded earlier.
    runstate_set(RUN_STATE_PAUSED);
    vm_state_notify(false, RUN_STATE_PAUSED);
    EXPECT_EQ(blk_root(blk)->shared_perm, (uint64_t)BLK_PERM_CONSISTENT_READ);
    EXPECT_EQ(blk->vmsh, nullptr) << "the handler runs once and goes";

    blk_detach_dev(blk, &dev.dev);
    // Detaching the device also gives up the permissions taken on its behalf.
    EXPECT_EQ(blk_root(blk)->perm, 0u);
    // The run state belongs to the process, not to the fixture, so it is put back for the tests
    // that follow.
    runstate_set(RUN_STATE_PRELAUNCH);
}

TEST_F(BackendTest, InactiveNodeInsertedBothWays)
{
    // A backend that follows activation attaches wanting nothing.
    {
        TestIo &io = add_io();
        BlockDriverState *bs = test_io_node_new(&io, BDRV_OPEN_READ_WRITE | BDRV_OPEN_INACTIVE);
        BlockBackend *blk = keep(blk_new(zuvo_get_aio_context(),
                                         BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE,
                                         BLK_PERM_ALL));
        // The name is given before the insert, because it is during the insert that the backend
        // either defers its permissions or asks for them.
        ASSERT_TRUE(monitor_add_blk(blk, "named", &error_abort));
        ASSERT_EQ(blk_insert_bs(blk, bs, &error_abort), 0);
        bdrv_unref(bs);
        EXPECT_TRUE(blk->disable_perm);
        EXPECT_EQ(blk_root(blk)->perm, 0u);
        EXPECT_EQ(blk_root(blk)->shared_perm, (uint64_t)BLK_PERM_ALL);
    }
    // An anonymous, device-less writer asks the graph as any edge would;
    // a reader-only one is deferred.
    struct Case {
        // Taking the rows in order: a read and write backend is not deferred, the same one is
        // deferred once inactivation is forced to be allowed, and a read-only one is deferred
        // without that.
        uint64_t perm;
        bool force;
        bool deferred;
    } cases[] = {
        {BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE, false, false},
        {BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE, true, true},
        {BLK_PERM_CONSISTENT_READ, false, true},
    };
    for (const Case &c : cases) {
        TestIo &io = add_io();
        BlockDriverState *bs = test_io_node_new(&io, BDRV_OPEN_READ_WRITE | BDRV_OPEN_INACTIVE);
        BlockBackend *blk = keep(blk_new(zuvo_get_aio_context(), c.perm, BLK_PERM_ALL));
        // Has to precede the insert, where the choice to defer is made.
        if (c.force) {
            blk_set_force_allow_inactivate(blk);
        }
        Error *err = nullptr;
        int ret = blk_insert_bs(blk, bs, &err);
        bdrv_unref(bs);
        EXPECT_EQ(blk->disable_perm, c.deferred);
        if (c.deferred) {
            ASSERT_EQ(ret, 0);
            EXPECT_EQ(blk_root(blk)->perm, 0u);
        } else if (ret == 0) {
            // Without deferral the graph may accept or refuse the writer, and the test allows
            // both. Acceptance must give the full permissions; refusal must be -EPERM with a
            // message and leave the backend without a node.
            EXPECT_EQ(blk_root(blk)->perm, c.perm);
        } else {
            EXPECT_EQ(ret, -EPERM);
            EXPECT_FALSE(take_error(err).empty());
            EXPECT_EQ(blk_bs(blk), nullptr);
        }
        error_free(err);
        run_pending();
    }
}

TEST_F(BackendTest, NewOpenTakesPermissionsFromTheFlags)
{
    // For example, the third row adds resize to read and write, and BDRV_OPEN_NO_SHARE cuts
    // sharing down to consistent reads and unchanged writes. In the last row BDRV_OPEN_NO_IO
    // removes the read permission, leaving resize alone.
    struct Case {
        int flags;
        uint64_t perm, shared;
    } cases[] = {
        {0, BLK_PERM_CONSISTENT_READ, BLK_PERM_ALL},
        {BDRV_OPEN_READ_WRITE, BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE, BLK_PERM_ALL},
        {BDRV_OPEN_READ_WRITE | BDRV_OPEN_RESIZE | BDRV_OPEN_NO_SHARE,
         BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE | BLK_PERM_RESIZE,
         BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE_UNCHANGED},
        {BDRV_OPEN_NO_IO | BDRV_OPEN_RESIZE, BLK_PERM_RESIZE, BLK_PERM_ALL},
    };
    // The driver list is global. Its head is saved and emptied so that only the test drivers are
    // registered during the opens, then restored at the end.
    BdrvDrivers saved = bdrv_drivers;
    ZLIST_INIT(&bdrv_drivers);
    test_open_drivers_register();
    test_mem_files()["x.img"] = std::vector<uint8_t>(4096);
    for (const Case &c : cases) {
        ZDict *opts = zdict_new();
        zdict_put_str(opts, "driver", "test-mem");
        zdict_put_str(opts, "filename", "x.img");
        BlockBackend *blk = keep(blk_new_open(nullptr, nullptr, opts, c.flags, &error_abort));
        uint64_t perm, shared;
        // The backend's own record and the permission on its root edge are both checked; they
        // agree because nothing is deferred here.
        blk_get_perm(blk, &perm, &shared);
        EXPECT_EQ(perm, c.perm) << c.flags;
        EXPECT_EQ(shared, c.shared) << c.flags;
        EXPECT_EQ(blk_root(blk)->perm, c.perm);
        EXPECT_EQ(blk_bs(blk)->refcnt, 1) << "the open's own reference is dropped";
    }
    // These nodes use the test drivers and the in-memory file, so they must be gone before either
    // is taken away; TearDown() would be too late. Clearing the list keeps it from dropping the
    // same references again.
    for (BlockBackend *blk : blks_) {
        blk_unref(blk);
    }
    blks_.clear();
    run_pending();
    bdrv_drivers = saved;
    test_mem_files().clear();
}

// ---- Iteration and limits ----

TEST_F(BackendTest, NextReturnsASharedRootOnce)
{
    TestIo &io = add_io();
    BlockBackend *a = make(io, BLK_PERM_CONSISTENT_READ);
    BlockBackend *b = keep(blk_new_with_bs(blk_bs(a), BLK_PERM_CONSISTENT_READ, BLK_PERM_ALL,
                                           &error_abort));
    TestIo &io2 = add_io();
    io2.name = "other";
    make(io2, BLK_PERM_CONSISTENT_READ);
    (void)b;

    // Three backends sit on two nodes, and the walk must yield two entries, with the shared node
    // in the place of its first backend.
    std::vector<BlockDriverState *> seen;
    BdrvNextIterator it;
    for (BlockDriverState *bs = bdrv_first(&it); bs; bs = bdrv_next(&it)) {
        seen.push_back(bs);
    }
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], io.bs);
    EXPECT_EQ(seen[1], io2.bs);

    // An abandoned walk gives its references back.
    int refs = io.bs->refcnt;
    EXPECT_EQ(bdrv_first(&it), io.bs);
    bdrv_next_cleanup(&it);
    EXPECT_EQ(io.bs->refcnt, refs);
    EXPECT_EQ(blk_get_refcnt(a), 1);
}

TEST_F(BackendTest, LimitsOfAnEmptyDriveAndOfANode)
{
    BlockBackend *empty = keep(blk_new(zuvo_get_aio_context(), 0, BLK_PERM_ALL));
    // The default is the largest multiple of 512 that fits a signed 32-bit int: 2147483647 - 511 =
    // 2147483136, which is 0x7ffffe00.
    EXPECT_EQ(blk_get_max_transfer(empty), 2147483136u);
    EXPECT_EQ(blk_get_max_hw_transfer(empty), 0x7ffffe00u);
    EXPECT_EQ(blk_get_request_alignment(empty), 512u);
    EXPECT_EQ(blk_get_pwrite_zeroes_alignment(empty), 512u);
    EXPECT_EQ(blk_nb_sectors(empty), -ENOMEDIUM);
    // Starts at a non-zero value so that the zero expected below can only come from the call
    // having written it.
    uint64_t sectors = 7;
    blk_get_geometry(empty, &sectors);
    EXPECT_EQ(sectors, 0u);

    TestIo &io = add_io();
    io.data.resize(1 << 20);
    io.request_alignment = 4096;
    // 69632 is a multiple of the 4096-byte alignment but not a power of two, so the limit must
    // come back without being rounded.
    io.max_transfer = 65536 + 4096;
    BlockBackend *blk = make(io);
    EXPECT_EQ(blk_get_request_alignment(blk), 4096u);
    // No separate alignment for zero writes was set, so the request alignment is reported.
    EXPECT_EQ(blk_get_pwrite_zeroes_alignment(blk), 4096u);
    EXPECT_EQ(blk_get_max_transfer(blk), 65536u + 4096u);
    EXPECT_EQ(blk_nb_sectors(blk), (1 << 20) / 512);
}

TEST_F(BackendTest, SaveVmstateFlushesAFullWriteWithoutWriteCache)
{
    TestIo &io = add_io();
    io.data.resize(1 << 16);
    io.vmstate_hooks = true;
    BlockBackend *blk = make(io);
    std::vector<uint8_t> buf = pattern(4096, 3);

    // A data write leaves something for a flush to do.
    ASSERT_EQ(blk_pwrite(blk, 0, 512, buf.data(), 0), 0);
    // Success is the byte count here, unlike blk_pwrite() above, which returns 0.
    EXPECT_EQ(blk_save_vmstate(blk, buf.data(), 0, buf.size()), (int)buf.size());
    EXPECT_TRUE(io.only({"flush_disk"}).empty()) << "with the write cache on, nothing is flushed";
    blk_set_enable_write_cache(blk, false);
    EXPECT_EQ(blk_save_vmstate(blk, buf.data(), 4096, buf.size()), (int)buf.size());
    // The recorded calls accumulate from make() on, and none was a flush before the cache was
    // switched off, so this one belongs to the second save.
    EXPECT_EQ(io.only({"flush_disk"}).size(), 1u);
    EXPECT_EQ(std::vector<uint8_t>(io.vmstate.begin() + 4096, io.vmstate.begin() + 8192), buf);

    BlockBackend *empty = keep(blk_new(zuvo_get_aio_context(), 0, BLK_PERM_ALL));
    EXPECT_EQ(blk_save_vmstate(empty, buf.data(), 0, buf.size()), -ENOMEDIUM);
}

// ---- Device ops and drained sections ----

TEST_F(BackendTest, DevOpsSetWhileDrainedGetTheirBeginAtOnce)
{
    TestIo &io = add_io();
    BlockBackend *blk = make(io);
    FakeDev dev;
    ASSERT_EQ(blk_attach_dev(blk, &dev.dev), 0);
    // The drain starts before the device has callbacks. Without a begin delivered when they are
    // set, the end below would reach the device unpaired.
    bdrv_drained_begin(blk_bs(blk));
    blk_set_dev_ops(blk, &fake_dev_ops, &dev);
    EXPECT_EQ(dev.begins, 1);
    EXPECT_TRUE(blk_in_drain(blk));
    bdrv_drained_end(blk_bs(blk));
    EXPECT_EQ(dev.ends, 1);
    EXPECT_FALSE(blk_in_drain(blk));
    blk_detach_dev(blk, &dev.dev);
}

TEST_F(BackendTest, NestedDrainsCallTheDeviceOnceAndReleaseAtTheOuterEnd)
{
    TestIo &io = add_io();
    io.data.resize(65536);
    BlockBackend *blk = make(io);
    FakeDev dev;
    ASSERT_EQ(blk_attach_dev(blk, &dev.dev), 0);
    blk_set_dev_ops(blk, &fake_dev_ops, &dev);

    std::vector<uint8_t> buf = pattern(512, 9);
    ZUVOIOVector qiov;
    zuvo_iovec_init_buf(&qiov, buf.data(), buf.size());
    // INT_MAX marks a callback that has not run, as it is neither success nor a negative errno.
    int ret = INT_MAX;
    BlockCompletionFunc *cb = [](void *o, int r) { *static_cast<int *>(o) = r; };

    BlockDriverState *bs = blk_bs(blk);
    bdrv_drained_begin(bs);
    bdrv_drained_begin(bs);
    // The buffer, vector and result must stay valid until completion, which here comes only after
    // the second bdrv_drained_end().
    blk_aio_pwritev(blk, 0, &qiov, 0, cb, &ret);
    EXPECT_EQ(blk->in_flight, 0u) << "a parked request is not counted";
    bdrv_drained_end(bs);
    run_pending();
    EXPECT_EQ(ret, INT_MAX) << "released only at the outer end";
    EXPECT_TRUE(io.only({"write"}).empty());
    bdrv_drained_end(bs);
    run_pending();
    EXPECT_EQ(ret, 0);
    EXPECT_EQ(io.only({"write"}).size(), 1u);
    EXPECT_EQ(blk->in_flight, 0u);
    // Two nested sections give the device one begin and one end: only the outermost pair is passed
    // on.
    EXPECT_EQ(dev.begins, 1);
    EXPECT_EQ(dev.ends, 1);
    blk_detach_dev(blk, &dev.dev);
}

// ---- Requests ----

struct Done {
    int ret = INT_MAX;
    // Counted apart from the result, so that a completion that comes too early or comes twice is
    // caught even when its value is right.
    int calls = 0;
    static void cb(void *o, int r)
    {
        Done *d = static_cast<Done *>(o);
        d->ret = r;
        d->calls++;
    }
};

TEST_F(BackendTest, EmptyDriveReadCompletesFromABottomHalf)
{
    BlockBackend *blk = keep(blk_new(zuvo_get_aio_context(), 0, BLK_PERM_ALL));
    std::vector<uint8_t> buf(512);
    ZUVOIOVector qiov;
    zuvo_iovec_init_buf(&qiov, buf.data(), buf.size());
    Done done;
    // A failing request still returns a handle; the error arrives only through the callback.
    ASSERT_NE(blk_aio_preadv(blk, 0, &qiov, 0, Done::cb, &done), nullptr);
    EXPECT_EQ(done.calls, 0) << "never inside the submitting call";
    // The request counts as in flight until its callback has run, so a drain waits for the pending
    // bottom half as well.
    EXPECT_EQ(blk->in_flight, 1u);
    run_pending();
    EXPECT_EQ(done.calls, 1);
    EXPECT_EQ(done.ret, -ENOMEDIUM);
    EXPECT_EQ(blk->in_flight, 0u);

    // The same for an aborted request.
    Done aborted;
    blk_abort_aio_request(blk, Done::cb, &aborted, -EIO);
    EXPECT_EQ(aborted.calls, 0);
    EXPECT_EQ(blk->in_flight, 1u);
    run_pending();
    EXPECT_EQ(aborted.ret, -EIO);
    EXPECT_EQ(blk->in_flight, 0u);
}

TEST_F(BackendTest, YieldingRequestCompletesOnceFromItsCoroutine)
{
    TestIo &io = add_io();
    io.data = pattern(65536, 1);
    // Makes the driver yield, so the submitting call returns with the request suspended halfway.
    io.yield_calls = true;
    BlockBackend *blk = make(io);
    std::vector<uint8_t> buf(4096);
    ZUVOIOVector qiov;
    zuvo_iovec_init_buf(&qiov, buf.data(), buf.size());
    Done done;
    blk_aio_preadv(blk, 8192, &qiov, 0, Done::cb, &done);
    EXPECT_EQ(done.calls, 0);
    EXPECT_EQ(blk->in_flight, 1u);
    // Polls until nothing is in flight, so no run_pending() is needed before the checks.
    blk_drain(blk);
    EXPECT_EQ(done.calls, 1);
    EXPECT_EQ(done.ret, 0);
    EXPECT_EQ(0, memcmp(buf.data(), io.data.data() + 8192, buf.size()));
    EXPECT_EQ(blk->in_flight, 0u);
}

TEST_F(BackendTest, WriteWhileDrainedParksUnlessQueuingIsOff)
{
    for (bool queuing : {true, false}) {
        TestIo &io = add_io();
        io.data.resize(65536);
        BlockBackend *blk = make(io);
        // The setter takes the opposite sense: true makes requests go ahead during a drain instead
        // of being parked.
        blk_set_disable_request_queuing(blk, !queuing);
        std::vector<uint8_t> buf = pattern(512, 4);
        ZUVOIOVector qiov;
        zuvo_iovec_init_buf(&qiov, buf.data(), buf.size());
        Done done;

        bdrv_drained_begin(blk_bs(blk));
        blk_aio_pwritev(blk, 512, &qiov, 0, Done::cb, &done);
        // Run inside the section so that a request which wrongly got past parking would have the
        // chance to complete and be seen.
        run_pending();
        if (queuing) {
            EXPECT_EQ(done.calls, 0);
            EXPECT_EQ(blk->in_flight, 0u);
            // If parked requests counted as activity, the drain would wait for requests that can
            // restart only when the drain ends.
            EXPECT_FALSE(blk_root_drained_poll(blk_root(blk))) << "parked requests are idle";
        } else {
            EXPECT_EQ(done.calls, 1) << "runs inside the drained section";
        }
        bdrv_drained_end(blk_bs(blk));
        run_pending();
        // Holds for both modes: the parked request has now run, and the one that ran inside the
        // section is not repeated.
        EXPECT_EQ(done.calls, 1);
        EXPECT_EQ(done.ret, 0);
        EXPECT_EQ(0, memcmp(io.data.data() + 512, buf.data(), 512));
        EXPECT_EQ(blk->in_flight, 0u);
    }
}

TEST_F(BackendTest, NoQueueDiscardInsideABracketPassesTheDrain)
{
    TestIo &io = add_io();
    io.data = pattern(65536, 2);
    // The hook, together with the unmap flag on the open, lets the discard reach the driver and be
    // recorded.
    io.discard_hook = true;
    BlockBackend *blk = make(io, BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE,
                             BDRV_OPEN_READ_WRITE | BDRV_OPEN_UNMAP);
    std::vector<std::string> order;

    struct Ctx {
        BlockBackend *blk;
        std::vector<std::string> *order;
        Coroutine *co;
    } c = {blk, &order, nullptr};
    c.co = zuvo_coroutine_create(
        [](void *o) {
            Ctx *c = static_cast<Ctx *>(o);
            // Starting a request by hand counts the whole bracket as in flight until
            // blk_end_request(), across the yield and the discard. A discard parked by the drain
            // would deadlock: the drain waits for the bracket, and the bracket for the drain's
            // end. BDRV_REQ_NO_QUEUE avoids that.
            blk_co_start_request(c->blk);
            zuvo_coroutine_yield();
            int ret = blk_co_pdiscard(c->blk, 0, 4096, BDRV_REQ_NO_QUEUE);
            c->order->push_back("discard " + std::to_string(ret));
            blk_end_request(c->blk);
            c->order->push_back("end");
        },
        &c);
    // Runs the coroutine up to its yield, so the bracket is already open when the drain begins.
    zuvo_coroutine_enter(c.co);
    // Resumed by the drain's own polling.
    aio_bh_schedule_oneshot(zuvo_get_aio_context(),
                            [](void *o) { aio_co_wake(static_cast<Ctx *>(o)->co); }, &c);
    bdrv_drained_begin(blk_bs(blk));
    order.push_back("drained");
    bdrv_drained_end(blk_bs(blk));
    // The order shows that the drain returned only after the discard and the closing of the
    // bracket. It also means c, a local the coroutine uses, outlives it.
    EXPECT_EQ(order, (std::vector<std::string>{"discard 0", "end", "drained"}));
    EXPECT_EQ(io.only({"discard"}).size(), 1u);
}

TEST_F(BackendTest, ByteRangeCheck)
{
    TestIo &io = add_io();
    io.data.resize(65536);
    BlockBackend *blk = make(io, BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE | BLK_PERM_RESIZE);
    std::vector<uint8_t> buf(512);
    // The medium is 65536 bytes long. An empty read at 65536 sits exactly on the end and passes,
    // one byte there would end at 65537 and fails, and an empty read at 66048 fails because its
    // start is past the end. A range of -512 plus 512 ends at 0 but still fails on its negative
    // offset. Allowing access beyond the end lifts only the upper limit.
    struct Case {
        int64_t offset, bytes;
        bool beyond_eof;
        int ret;
    } cases[] = {
        {65536, 0, false, 0},        {65536, 1, false, -EIO},    {65535, 1, false, 0},
        {-512, 512, false, -EIO},    {0, -1, false, -EIO},       {65536 + 512, 0, false, -EIO},
        {65536, 0, true, 0},         {65536 + 512, 0, true, 0},
    };
    for (const Case &c : cases) {
        // Set on each round because the setting stays with the backend.
        blk_set_allow_write_beyond_eof(blk, c.beyond_eof);
        EXPECT_EQ(blk_pread(blk, c.offset, c.bytes, buf.data(), 0), c.ret)
            << c.offset << "+" << c.bytes << (c.beyond_eof ? " beyond" : "");
    }
    blk_set_allow_write_beyond_eof(blk, true);
    // Only the error of the range check is excluded; what the layers below make of a write past
    // the end is left open.
    EXPECT_NE(blk_pwrite(blk, 65536, 1, buf.data(), 0), -EIO) << "the check lets it pass";

    // No medium comes before a bad offset, a negative count before both.
    BlockBackend *empty = keep(blk_new(zuvo_get_aio_context(), 0, BLK_PERM_ALL));
    EXPECT_EQ(blk_pread(empty, -1, 512, buf.data(), 0), -ENOMEDIUM);
    EXPECT_EQ(blk_pread(empty, 0, -1, buf.data(), 0), -EIO);

    // An open tray is no medium.
    blk_set_allow_write_beyond_eof(blk, false);
    FakeDev dev;
    dev.tray_open = true;
    ASSERT_EQ(blk_attach_dev(blk, &dev.dev), 0);
    blk_set_dev_ops(blk, &fake_dev_ops, &dev);
    EXPECT_EQ(blk_pread(blk, 0, 512, buf.data(), 0), -ENOMEDIUM);
    // Inserted and available differ: the node is still attached behind the open tray, but requests
    // are refused until it closes.
    EXPECT_FALSE(blk_is_available(blk));
    EXPECT_TRUE(blk_is_inserted(blk));
    dev.tray_open = false;
    EXPECT_EQ(blk_pread(blk, 0, 512, buf.data(), 0), 0);
    blk_detach_dev(blk, &dev.dev);
}

TEST_F(BackendTest, WritesCarryFuaWithoutWriteCache)
{
    TestIo &io = add_io();
    io.data.resize(65536);
    // The driver declares support for the flag, so it arrives on the recorded write instead of
    // being emulated with a flush.
    io.supported_write_flags = BDRV_REQ_FUA;
    BlockBackend *blk = make(io);
    std::vector<uint8_t> buf = pattern(512, 5);
    ASSERT_EQ(blk_pwrite(blk, 0, 512, buf.data(), 0), 0);
    blk_set_enable_write_cache(blk, false);
    ASSERT_EQ(blk_pwrite(blk, 512, 512, buf.data(), 0), 0);
    auto writes = io.only({"write"});
    ASSERT_EQ(writes.size(), 2u);
    // Calls are recorded in order, so the first entry is the write made with the cache on and the
    // second the one made after it was switched off.
    EXPECT_FALSE(writes[0].flags & BDRV_REQ_FUA);
    EXPECT_TRUE(writes[1].flags & BDRV_REQ_FUA);
}

TEST_F(BackendTest, BlockingWrapperInACoroutineCallsThrough)
{
    TestIo &io = add_io();
    io.data = pattern(65536, 6);
    io.yield_calls = true;
    BlockBackend *blk = make(io);
    std::vector<uint8_t> outside(4096), inside(4096);
    // The same read from outside a coroutine, kept as the reference for the one made inside.
    ASSERT_EQ(blk_pread(blk, 4096, 4096, outside.data(), 0), 0);
    int ret = -1;
    Coroutine *self = nullptr, *seen = nullptr;
    // A new coroutine polled from inside this one would trip the wrapper's
    // assertion; the driver also sees the caller's own coroutine.
    test_run_co([&] {
        // The body starts with the graph read lock held. It is released around the blocking call
        // and taken again at the end, so that the runner finds the lock as it left it.
        bdrv_graph_co_rdunlock();
        self = zuvo_coroutine_self();
        ret = blk_pread(blk, 4096, 4096, inside.data(), 0);
        seen = zuvo_coroutine_self();
        bdrv_graph_co_rdlock();
    });
    EXPECT_EQ(ret, 0);
    EXPECT_EQ(self, seen);
    EXPECT_EQ(inside, outside);
    EXPECT_EQ(0, memcmp(inside.data(), io.data.data() + 4096, 4096));
}

TEST_F(BackendTest, CoUnrefOfTheLastReferenceDeletesBeforeResuming)
{
    TestIo &io = add_io();
    BlockBackend *blk = make(io);
    // The coroutine drops the fixture's reference itself; left in the list, the backend would be
    // released a second time in TearDown().
    forget(blk);
    // Starts as true so that the test fails if the body does not get past the unref.
    bool listed_after = true;
    test_run_co([&] {
        bdrv_graph_co_rdunlock();
        blk_co_unref(blk);
        listed_after = false;
        for (BlockBackend *b = blk_all_next(nullptr); b; b = blk_all_next(b)) {
            // Compares addresses only, since the backend may no longer be dereferenced at this
            // point.
            listed_after |= b == blk;
        }
        bdrv_graph_co_rdlock();
    });
    EXPECT_FALSE(listed_after);
}

TEST_F(BackendTest, RemoveAndInsertKeepTheRootState)
{
    TestIo &io = add_io();
    BlockBackend *blk = make(io);
    BlockDriverState *bs = blk_bs(blk);
    // Keeps the node alive between removal and reinsertion, when the backend has no reference to
    // it.
    bdrv_ref(bs);
    int flags = bs->open_flags;
    blk_remove_bs(blk);
    EXPECT_EQ(blk_bs(blk), nullptr);
    // With no node attached, these answers come from the root state the backend saved, so a later
    // insert can use the same flags.
    EXPECT_EQ(blk_get_open_flags_from_root_state(blk), flags);
    EXPECT_EQ(blk_get_flags(blk), flags);
    EXPECT_TRUE(blk_supports_write_perm(blk));
    ASSERT_EQ(blk_insert_bs(blk, bs, &error_abort), 0);
    bdrv_unref(bs);
    EXPECT_EQ(blk_bs(blk), bs);
    // The wanted permissions stay with the backend and are taken again on the new edge.
    EXPECT_EQ(blk_root(blk)->perm, (uint64_t)(BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE));
}

TEST_F(BackendTest, CommitAllSkipsDrivesWithoutBackingFile)
{
    TestIo &io = add_io();
    // One drive has a node without a backing file and the other has no node at all. Both are
    // passed over, and having nothing to commit counts as success.
    make(io);
    BlockBackend *empty = keep(blk_new(zuvo_get_aio_context(), 0, BLK_PERM_ALL));
    (void)empty;
    EXPECT_EQ(blk_commit_all(), 0);
}

} // namespace
