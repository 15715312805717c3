// Point-in-time copies over recording in-memory nodes: the block-copy
// engine's cluster size, calls that overlap and take over a failed task,
// the rate limit and its kick, the zero prescan and the fast-zero
// fallback; the copy-before-write filter's copy of whole clusters, its
// error modes and the snapshot reads that hold back guest writes; the
// snapshot-access node; and the backup job's sync and bitmap modes,
// pause and resume, and argument refusals.
#include "block-job-file-test.h"
#include "io-test.h"
#include "transaction-test.h"

#include "block/backup.h"
#include "block/block-copy.h"
#include "block/copy-before-write.h"
#include "block/dirty-bitmap.h"
#include "block/graph-lock.h"
#include "block/block-io.h"

#include <set>

namespace
{

// Offsets and expected lengths below are multiples of this. It matches the 64 KiB cluster the
// engine settles on for the targets used here, as ClusterSizeTable checks; a test asking for a
// larger cluster can't compare calls against it.
constexpr int64_t CL = 65536;

// Fixture that holds a guest backend on an in-memory source, an in-memory target and, when
// append() is used, a filter between guest and source. A test sets hooks and faults on the
// records, calls make(), then starts a filter or a job and compares the target with `orig`.
// TearDown() closes what is left, so a pointer that a test has already released must be null or
// out of the list by then.
class BackupTest : public BlockJobFileTest
{
  protected:
    // The nodes are created from the addresses of these records and go on reading them, so tests
    // can change faults or clear `calls` while a node is open. The records have to outlive the
    // nodes.
    TestIo src, tgt;
    // After make(), `sbs` is a borrowed pointer kept alive by what sits above it, while `tbs`
    // carries a reference of its own. A test that detaches the guest has to take a reference on
    // `sbs` first.
    BlockDriverState *sbs = nullptr, *tbs = nullptr;
    BlockBackend *guest = nullptr;
    BlockDriverState *cbw = nullptr;
    // Filled in by bdrv_cbw_append() and not freed here; it is used only while that filter is in
    // place.
    BlockCopyState *bcs = nullptr;
    // The source's contents at the point in time the copy must preserve. Guest writes change
    // src.data but not this, so a test that alters the source before its backup starts has to
    // refresh it.
    std::vector<uint8_t> orig;

    void register_drivers() override
    {
        BlockJobFileTest::register_drivers();
        bdrv_register(&bdrv_cbw_filter);
        bdrv_register(&bdrv_snapshot_access_drv);
    }
    void TearDown() override
    {
        // Jobs go first because they still use the nodes. Readers follow, since a snapshot node
        // sits on top of the filter, then the filter itself, and last the guest and the target
        // reference.
        stop_jobs();
        for (auto it = extra_.rbegin(); it != extra_.rend(); ++it) {
            blk_unref(*it);
        }
        extra_.clear();
        if (cbw) {
            bdrv_cbw_drop(cbw);
            cbw = nullptr;
        }
        // Null when a test built its own source and did not call make(), or when it has already
        // released the guest.
        if (guest) {
            monitor_remove_blk(guest);
            blk_unref(guest);
        }
        if (tbs) {
            bdrv_unref(tbs);
        }
        BlockJobFileTest::TearDown();
    }

    // A source of SIZE pattern bytes under the guest's backend "d0" and a
    // zeroed target "tgt" of TARGET_SIZE (default the same).
    void make(int64_t size, int64_t target_size = -1, int src_flags = BDRV_OPEN_READ_WRITE)
    {
        src.name = "src";
        orig = ::pattern((size_t)size, 1);
        src.data = orig;
        tgt.name = "tgt";
        // A negative target_size means "as large as the source". The target starts as zeroes, so a
        // cluster that was not copied is told apart from one that was.
        tgt.data.assign((size_t)(target_size < 0 ? size : target_size), 0);
        sbs = test_io_node_new(&src, src_flags);
        tbs = test_io_node_new(&tgt);
        guest = blk_new(zuvo_get_aio_context(), BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE,
                        BLK_PERM_ALL);
        ASSERT_EQ(blk_insert_bs(guest, sbs, &error_abort), 0);
        // The backend holds its own reference by now, so dropping the creation reference leaves
        // the guest's side as the owner: releasing the guest lets the source node go.
        bdrv_unref(sbs);
        ASSERT_TRUE(monitor_add_blk(guest, "d0", &error_abort));
    }
    std::string append(uint64_t min_cluster_size = 0,
                       OnCbwError mode = ON_CBW_ERROR_BREAK_GUEST_WRITE)
    {
        Error *err = nullptr;
        // The filter goes in between the guest's backend and `sbs`, so later guest_write() calls
        // pass through it. On refusal `cbw` is null, which keeps TearDown() and reset() from
        // dropping it, and the error text is returned; success gives an empty string.
        cbw = bdrv_cbw_append(sbs, tbs, "cbw", false, min_cluster_size, &bcs, mode, &err);
        return take_error(err);
    }
    int guest_write(int64_t off, int64_t len, uint8_t seed, int flags = 0)
    {
        // The seed selects the contents, so a later check can tell which write reached the source.
        // The result is blk_pwrite()'s: 0 or a negative errno.
        std::vector<uint8_t> buf = ::pattern((size_t)len, seed);
        return blk_pwrite(guest, off, len, buf.data(), (BdrvRequestFlags)flags);
    }
    // A read-only backend on node NAME.
    BlockBackend *reader(const char *name)
    {
        // Asking just for consistent reads and sharing every permission lets this backend sit
        // beside the guest's writer, the filter and a job.
        BlockBackend *b = blk_new(zuvo_get_aio_context(), BLK_PERM_CONSISTENT_READ, BLK_PERM_ALL);
        EXPECT_EQ(blk_insert_bs(b, bdrv_find_node(name), &error_abort), 0);
        // TearDown() releases what is listed here. A test that unrefs a reader itself must also
        // clear the list, or the reader would be released twice.
        extra_.push_back(b);
        return b;
    }
    // A snapshot-access node "snap" over the filter NODE.
    BlockBackend *snapshot_reader(const char *node = "cbw")
    {
        std::string why;
        BlockDriverState *s = open_options(
            {{"driver", "snapshot-access"}, {"file", node}, {"node-name", "snap"}}, 0, &why);
        EXPECT_NE(s, nullptr) << why;
        BlockBackend *b = reader("snap");
        // The reader's backend now holds the node, so unreferencing that backend is enough to
        // close the snapshot node before the filter below it is dropped.
        bdrv_unref(s);
        return b;
    }
    std::vector<uint8_t> orig_range(int64_t off, int64_t len)
    {
        return std::vector<uint8_t>(orig.begin() + off, orig.begin() + off + len);
    }
    std::vector<uint8_t> tgt_range(int64_t off, int64_t len)
    {
        return std::vector<uint8_t>(tgt.data.begin() + off, tgt.data.begin() + off + len);
    }
    // The set of target offsets written, cluster by cluster, counting
    // repeats.
    std::multiset<int64_t> target_clusters_written()
    {
        std::multiset<int64_t> m;
        for (const TestIoCall &c : tgt.only({"write", "zero"})) {
            // The start is rounded down to a cluster, and each cluster the call touches counts
            // once. A 65536-byte call at 98304 gives 65536 and 131072; a 1 MiB call at 0 gives
            // sixteen entries.
            for (int64_t o = c.offset / CL * CL; o < c.offset + c.bytes; o += CL) {
                m.insert(o);
            }
        }
        return m;
    }
    std::string backup(const std::string &json)
    {
        // Wraps the arguments as a transaction of one action. An empty result means that the job
        // was started, not that it is done; tests poll job() for its end.
        std::string j = "[{\"type\": \"blockdev-backup\", \"data\": " + json + "}]";
        return transaction(j.c_str());
    }
    static std::string transaction(const char *actions, const char *properties = nullptr)
    {
        return run_transaction(actions, properties);
    }
    // Closes the nodes of make() for the next case of a table.
    void reset()
    {
        // Follows the order of TearDown() but leaves `extra_` alone, so a table test has to
        // release its snapshot readers before it calls this.
        if (cbw) {
            bdrv_cbw_drop(cbw);
            cbw = nullptr;
        }
        monitor_remove_blk(guest);
        blk_unref(guest);
        guest = nullptr;
        bdrv_unref(tbs);
        tbs = nullptr;
        // Replaced only after the nodes that read them are closed. Hooks, faults and logged calls
        // are all lost here, so the next case has to set its own before make().
        src = TestIo();
        tgt = TestIo();
    }

    std::vector<BlockBackend *> extra_;
};

// ---- The engine ----

TEST_F(BackupTest, ClusterSizeTable)
{
    // In these rows the result is the largest of the 64 KiB floor, the target's cluster and the
    // asked minimum. For a 4 KiB target with a 128 KiB minimum that is max(64, 4, 128) = 128 KiB.
    struct Case {
        int target_cluster;
        uint64_t min_cluster;
        int64_t expect;
    } cases[] = {
        {4096, 0, 64 * KiB},          // the floor
        {1024 * 1024, 0, 1024 * KiB}, // the target's larger cluster
        {4096, 128 * KiB, 128 * KiB}, // the asked minimum
        {0, 0, 64 * KiB},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.target_cluster);
        tgt.cluster_size = c.target_cluster;
        make(4 * MiB);
        ASSERT_EQ(append(c.min_cluster), "");
        EXPECT_EQ(block_copy_cluster_size(bcs), c.expect);
        reset();
    }
}

TEST_F(BackupTest, TargetWithoutClusterInformationWarns)
{
    // null-co answers no information and has no backing file.
    make(1 * MiB);
    std::string why;
    BlockDriverState *null_bs =
        open_options({{"driver", "null-co"}, {"size", "1048576"}, {"node-name", "nul"}},
                     BDRV_OPEN_READ_WRITE, &why);
    ASSERT_NE(null_bs, nullptr) << why;
    // The warning is printed while the filter is being set up, so the capture has to start before
    // that call.
    testing::internal::CaptureStderr();
    Error *err = nullptr;
    // Appended by hand because append() would use `tbs` as its target. The filter stays in a local
    // and `cbw` stays null, so it is dropped at the end of this test and not again in TearDown().
    BlockDriverState *f =
        bdrv_cbw_append(sbs, null_bs, "cbw", false, 0, &bcs, ON_CBW_ERROR_BREAK_GUEST_WRITE, &err);
    std::string out = testing::internal::GetCapturedStderr();
    ASSERT_NE(f, nullptr) << take_error(err);
    EXPECT_EQ(block_copy_cluster_size(bcs), 64 * KiB);
    EXPECT_NE(out.find("The target block device doesn't provide information about the block "
                       "size and it doesn't have a backing file. The (default) block size of "
                       "65536 bytes is used."),
              std::string::npos)
        << out;
    bdrv_cbw_drop(f);
    bdrv_unref(null_bs);
}

TEST_F(BackupTest, MinClusterSizeRefusals)
{
    make(1 * MiB);
    // The sum is done in uint64_t because it would overflow as a signed value. 2^63 is itself a
    // power of two, so this case can fail on the range alone, while 3 * 65536 = 196608 below is in
    // range and fails on the power-of-two rule.
    EXPECT_EQ(append((uint64_t)INT64_MAX + 1),
              "min-cluster-size too large: 9223372036854775808 > 9223372036854775807");
    EXPECT_EQ(cbw, nullptr);
    EXPECT_NE(append(3 * 65536).find("Cannot create block-copy-state: min-cluster-size needs to "
                                     "be a power of 2"),
              std::string::npos);
    EXPECT_EQ(cbw, nullptr);
    // The guest's node is untouched.
    EXPECT_EQ(blk_bs(guest), sbs);
}

// Two calls over overlapping ranges: the second finds the first's task in
// flight, waits for it, and copies the clusters itself when that task
// failed.
TEST_F(BackupTest, OverlappingCallsCopyOnceAndTakeOverAFailedTask)
{
    for (bool first_fails : {false, true}) {
        SCOPED_TRACE(first_fails);
        // Makes the target's calls yield, so the first copy is still in flight when the second
        // coroutine is entered. Without that the first would run to its end inside
        // zuvo_coroutine_enter() and the two would not overlap.
        tgt.yield_calls = true;
        if (first_fails) {
            // One write at offset 0 fails and later ones pass, so the second call can succeed on
            // the clusters that the first one lost.
            tgt.faults = {{"write", 0, -EIO, 1}};
        }
        make(1 * MiB);
        ASSERT_EQ(append(), "");
        // 1 stands for "not finished", as the copy's results are 0 or a negative errno. The
        // coroutines write through pointers into this frame, so the poll below must see both end
        // before the frame goes away.
        int r1 = 1, r2 = 1;
        struct Call {
            BlockCopyState *s;
            int64_t off, bytes;
            int *ret;
        } c1{bcs, 0, 2 * CL, &r1}, c2{bcs, 0, 4 * CL, &r2};
        // Without captures the lambda converts to the plain function pointer that a coroutine
        // entry needs, and its state comes through `opaque`. The graph read lock is held for the
        // whole copy, including the time it is suspended.
        auto entry = [](void *opaque) {
            auto *c = static_cast<Call *>(opaque);
            bdrv_graph_co_rdlock();
            *c->ret = block_copy(c->s, c->off, c->bytes, true, 0, nullptr, nullptr);
            bdrv_graph_co_rdunlock();
        };
        zuvo_coroutine_enter(zuvo_coroutine_create(entry, &c1));
        zuvo_coroutine_enter(zuvo_coroutine_create(entry, &c2));
        poll_until([&] { return r1 != 1 && r2 != 1; });
        EXPECT_EQ(r1, first_fails ? -EIO : 0);
        EXPECT_EQ(r2, 0);
        EXPECT_EQ(tgt_range(0, 4 * CL), orig_range(0, 4 * CL));
        std::multiset<int64_t> w = target_clusters_written();
        // The first call covers clusters 0 and 1, the second 0 to 3. When all goes well each
        // cluster is written once: 0 and 1 by the first call, 2 and 3 by the second. After the
        // failure 0 and 1 show twice, once for the failed write and once for the retry by the
        // second call.
        for (int64_t o = 0; o < 4 * CL; o += CL) {
            // The failed write is logged too.
            EXPECT_EQ(w.count(o), first_fails && o < 2 * CL ? 2u : 1u) << o;
        }
        reset();
    }
}

// ---- The filter ----

TEST_F(BackupTest, SubClusterGuestWriteCopiesTheWholeClusterFirst)
{
    make(1 * MiB);
    ASSERT_EQ(append(), "");
    tgt.calls.clear();
    // The 512 bytes lie inside cluster 1, yet the target must receive all of that cluster, from
    // 65536 for 65536 bytes, and nothing of cluster 0.
    ASSERT_EQ(guest_write(CL + 100, 512, 9), 0);
    EXPECT_EQ(tgt.only({"write"}), (std::vector<TestIoCall>{{"write", CL, CL, 0, 0}}));
    EXPECT_EQ(tgt_range(CL, CL), orig_range(CL, CL));
    EXPECT_EQ(tgt_range(0, CL), std::vector<uint8_t>(CL, 0));
    // The same cluster again: already copied.
    ASSERT_EQ(guest_write(CL + 4096, 512, 10), 0);
    // A write that says it changes nothing passes without a copy.
    ASSERT_EQ(guest_write(3 * CL, 512, 1, BDRV_REQ_WRITE_UNCHANGED), 0);
    // The log was not cleared after the first guest write, so a size of 1 means that neither of
    // the two later writes caused a copy.
    EXPECT_EQ(tgt.only({"write"}).size(), 1u);
    // The source has the guest's data.
    std::vector<uint8_t> w = ::pattern(512, 9);
    EXPECT_TRUE(std::equal(w.begin(), w.end(), src.data.begin() + CL + 100));
}

// With discard-source the engine discards each range it copied from the
// source, before the guest's write lands there.
TEST_F(BackupTest, DiscardSourceDropsCopiedRanges)
{
    src.discard_hook = true;
    // The source passes discards down.
    make(1 * MiB, -1, BDRV_OPEN_READ_WRITE | BDRV_OPEN_UNMAP);
    Error *err = nullptr;
    // The fourth argument turns discard-source on; append() passes false there, hence the direct
    // call.
    cbw = bdrv_cbw_append(sbs, tbs, "cbw", true, 0, &bcs, ON_CBW_ERROR_BREAK_GUEST_WRITE, &err);
    ASSERT_NE(cbw, nullptr) << take_error(err);
    src.calls.clear();
    ASSERT_EQ(guest_write(CL + 512, 512, 9), 0);
    // The order matters: a discard that came after the guest's write would throw away the new
    // data. The range is the whole copied cluster, while the guest's write keeps its own 512
    // bytes.
    EXPECT_EQ(src.only({"discard", "write"}),
              (std::vector<TestIoCall>{{"discard", CL, CL, 0, 0}, {"write", CL + 512, 512, 0, 0}}));
    EXPECT_EQ(tgt_range(CL, CL), orig_range(CL, CL));
}

TEST_F(BackupTest, SnapshotAccessReadsTheOldDataAndRefusesDiscarded)
{
    make(1 * MiB);
    ASSERT_EQ(append(), "");
    BlockBackend *snap = snapshot_reader();
    // Clusters 0 and 1 are now overwritten in the source and cluster 2 is not, so the single read
    // of three clusters below has to join data from both nodes.
    ASSERT_EQ(guest_write(0, 2 * CL, 5), 0);
    std::vector<uint8_t> buf(3 * CL);
    // Copied clusters come from the target, the rest from the source.
    ASSERT_EQ(blk_pread(snap, 0, (int64_t)buf.size(), buf.data(), 0), 0);
    EXPECT_EQ(buf, orig_range(0, 3 * CL));
    // Discarding less than a cluster changes nothing; a whole cluster
    // leaves the snapshot.
    int ret = 1;
    // Calls the driver's hook directly so that the unaligned range arrives as given. From 327681
    // to 393217 no whole cluster is covered: the start rounded up and the end rounded down are
    // both 393216.
    run_co([&] {
        ret = bdrv_find_node("snap")->drv->bdrv_co_pdiscard(bdrv_find_node("snap"), 5 * CL + 1, CL);
    });
    EXPECT_EQ(ret, 0);
    EXPECT_EQ(blk_pread(snap, 5 * CL, CL, buf.data(), 0), 0);
    run_co([&] {
        ret = bdrv_find_node("snap")->drv->bdrv_co_pdiscard(bdrv_find_node("snap"), 5 * CL, CL);
    });
    EXPECT_EQ(ret, 0);
    EXPECT_EQ(blk_pread(snap, 5 * CL, CL, buf.data(), 0), -EACCES);
    // Cluster 4 is still readable, but one discarded cluster in the range makes the whole read
    // fail.
    EXPECT_EQ(blk_pread(snap, 4 * CL, 2 * CL, buf.data(), 0), -EACCES);
    // ... nor copied on guest writes.
    tgt.calls.clear();
    ASSERT_EQ(guest_write(5 * CL, 512, 6), 0);
    EXPECT_TRUE(tgt.only({"write"}).empty());
    // Writes, zero writes and flagged reads are refused by the node.
    BlockDriverState *s = bdrv_find_node("snap");
    run_co([&] { ret = s->drv->bdrv_co_pwrite_zeroes(s, 0, CL, (BdrvRequestFlags)0); });
    EXPECT_EQ(ret, -ENOTSUP);
    run_co([&] { ret = s->drv->bdrv_co_preadv_part(s, 0, 0, nullptr, 0, BDRV_REQ_PREFETCH); });
    EXPECT_EQ(ret, -ENOTSUP);
}

// A snapshot reader of source clusters holds back a guest write to them
// until it has read: with the reader's source read held at a breakpoint,
// the guest's write does not reach the source, and the reader gets the
// old data once resumed.
TEST_F(BackupTest, SnapshotReaderHoldsBackAGuestWrite)
{
    // This test builds its own source rather than call make(), because holding a read at a
    // breakpoint needs a blkdebug node, here over a real file. `guest` stays null, and `held`
    // plays the guest.
    const int64_t size = 1 * MiB;
    std::vector<uint8_t> old = ::pattern((size_t)size, 3);
    std::string path = host_file("held.raw", std::string(old.begin(), old.end()));
    BlockBackend *held = open_blk({{"driver", "raw"},
                                   {"node-name", "held"},
                                   {"file.driver", "blkdebug"},
                                   {"file.image.driver", "file"},
                                   {"file.image.filename", path}});
    ASSERT_NE(held, nullptr);
    tgt.name = "tgt";
    tgt.data.assign((size_t)size, 0);
    tbs = test_io_node_new(&tgt);
    BlockDriverState *hbs = bdrv_find_node("held");
    Error *err = nullptr;
    cbw = bdrv_cbw_append(hbs, tbs, "cbw", false, 0, &bcs, ON_CBW_ERROR_BREAK_GUEST_WRITE, &err);
    ASSERT_NE(cbw, nullptr) << take_error(err);
    snapshot_reader();
    // The next source read stops here under the tag "r" until bdrv_debug_resume(). It is set after
    // the nodes are opened, so that the reads of opening them are not caught.
    ASSERT_EQ(bdrv_debug_breakpoint(hbs, "read_aio", "r"), 0);

    std::vector<uint8_t> buf(CL);
    int rret = 1, wret = 1;
    // Shared by both coroutines and kept in this frame, as are the buffer and the results it
    // points to; the poll further down waits for both before they go out of scope.
    struct Ctx {
        BlockBackend *blk;
        std::vector<uint8_t> *buf;
        int *rret, *wret;
    } ctx{held, &buf, &rret, &wret};
    zuvo_coroutine_enter(zuvo_coroutine_create(
        [](void *opaque) {
            auto *c = static_cast<Ctx *>(opaque);
            bdrv_graph_co_rdlock();
            ZUVOIOVector qiov;
            zuvo_iovec_init_buf(&qiov, c->buf->data(), c->buf->size());
            *c->rret = bdrv_co_preadv_snapshot(bdrv_find_node("snap")->file, 2 * CL, CL, &qiov, 0);
            bdrv_graph_co_rdunlock();
        },
        &ctx));
    // Entering the coroutine ran it as far as the held read, so the reader is known to be inside
    // the source before the guest's write begins.
    ASSERT_TRUE(bdrv_debug_is_suspended(hbs, "r"));
    zuvo_coroutine_enter(zuvo_coroutine_create(
        [](void *opaque) {
            auto *c = static_cast<Ctx *>(opaque);
            std::vector<uint8_t> data = ::pattern(512, 77);
            *c->wret = blk_co_pwrite(c->blk, 2 * CL, 512, data.data(), (BdrvRequestFlags)0);
        },
        &ctx));
    // Gives the write time to go as far as it can. Both the unfinished result and the old bytes in
    // the file are checked, since either alone would miss a write that landed but had not yet
    // returned.
    run_for(100);
    EXPECT_EQ(wret, 1) << "the guest's write did not wait for the snapshot reader";
    EXPECT_EQ(file_bytes(path, 2 * CL, 512),
              std::string(old.begin() + 2 * CL, old.begin() + 2 * CL + 512));
    EXPECT_EQ(bdrv_debug_resume(hbs, "r"), 0);
    poll_until([&] { return rret != 1 && wret != 1; });
    EXPECT_EQ(rret, 0);
    EXPECT_EQ(wret, 0);
    EXPECT_EQ(buf, std::vector<uint8_t>(old.begin() + 2 * CL, old.begin() + 3 * CL));
    // The guest's write also saved the old cluster to the target, although the reader was taking
    // the same data from the source.
    EXPECT_EQ(tgt_range(2 * CL, CL), buf);
    blk_flush(held);
    std::vector<uint8_t> w = ::pattern(512, 77);
    EXPECT_EQ(file_bytes(path, 2 * CL, 512), std::string(w.begin(), w.end()));
}

TEST_F(BackupTest, FailingTargetBreaksTheGuestWriteOrTheSnapshot)
{
    for (OnCbwError mode : {ON_CBW_ERROR_BREAK_GUEST_WRITE, ON_CBW_ERROR_BREAK_SNAPSHOT}) {
        SCOPED_TRACE(mode);
        // Offset -1 matches a write anywhere and the count of -1 keeps the fault in force, so no
        // copy to the target can succeed in either mode.
        tgt.faults = {{"write", -1, -EIO, -1}};
        make(1 * MiB);
        ASSERT_EQ(append(0, mode), "");
        BlockBackend *snap = snapshot_reader();
        int ret = guest_write(0, 512, 3);
        std::vector<uint8_t> buf(CL);
        if (mode == ON_CBW_ERROR_BREAK_GUEST_WRITE) {
            EXPECT_EQ(ret, -EIO);
            EXPECT_EQ(src.data, orig) << "the source changed";
            // Cluster 4 was not touched by the failed write, so the snapshot still serves it from
            // the source. In the other mode the same read fails, because one lost cluster ends the
            // whole snapshot.
            EXPECT_EQ(blk_pread(snap, 4 * CL, CL, buf.data(), 0), 0);
        } else {
            EXPECT_EQ(ret, 0);
            // Further writes pass without copying; every snapshot read fails.
            tgt.calls.clear();
            EXPECT_EQ(guest_write(3 * CL, 512, 4), 0);
            EXPECT_TRUE(tgt.only({"write"}).empty());
            EXPECT_EQ(blk_pread(snap, 4 * CL, CL, buf.data(), 0), -EACCES);
        }
        // reset() drops the filter and does not look at `extra_`, so the reader above the filter
        // has to go first.
        blk_unref(snap);
        extra_.clear();
        reset();
    }
}

TEST_F(BackupTest, UserOpenedFilterWithABitmapAndItsRefusals)
{
    make(1 * MiB);
    BdrvDirtyBitmap *b = bdrv_create_dirty_bitmap(sbs, CL, "b0", &error_abort);
    bdrv_set_dirty_bitmap(b, CL, CL);
    // The guest moves above the filter, as a management tool would put it.
    bdrv_ref(sbs);
    blk_remove_bs(guest);
    std::string why;
    BlockDriverState *f = open_options({{"driver", "copy-before-write"},
                                        {"node-name", "cbw"},
                                        {"file", "src"},
                                        {"target", "tgt"},
                                        {"bitmap.node", "src"},
                                        {"bitmap.name", "b0"}},
                                       BDRV_OPEN_READ_WRITE, &why);
    ASSERT_NE(f, nullptr) << why;
    ASSERT_EQ(blk_insert_bs(guest, f, &error_abort), 0);
    BlockBackend *snap = snapshot_reader();
    // Only the bitmap's clusters are copied.
    ASSERT_EQ(guest_write(0, 2 * CL, 5), 0);
    // The guest wrote clusters 0 and 1, but the bitmap holds cluster 1 alone. Cluster 0 is not
    // part of the snapshot, which is why reading it below gives -EACCES instead of the guest's new
    // data.
    EXPECT_EQ(tgt.only({"write"}), (std::vector<TestIoCall>{{"write", CL, CL, 0, 0}}));
    std::vector<uint8_t> buf(CL);
    EXPECT_EQ(blk_pread(snap, CL, CL, buf.data(), 0), 0);
    EXPECT_EQ(buf, orig_range(CL, CL));
    EXPECT_EQ(blk_pread(snap, 0, CL, buf.data(), 0), -EACCES);
    blk_unref(snap);
    extra_.clear();
    // Taken apart from the top down: the snapshot reader, then the guest, then the filter. The
    // filter was opened by options and not by append(), so `cbw` is null and TearDown() has
    // nothing to drop.
    blk_remove_bs(guest);
    bdrv_unref(f);

    // Each row breaks one thing: no target at all, a bitmap looked up on a node that lacks it, an
    // unknown error mode, and a timeout of 2^32, one more than 32 bits can hold. A part of the
    // message is compared, not all of it.
    struct Case {
        Options extra;
        const char *error;
    } cases[] = {
        {{}, "target"},
        {{{"target", "tgt"}, {"bitmap.node", "tgt"}, {"bitmap.name", "b0"}},
         "Dirty bitmap 'b0' not found"},
        {{{"target", "tgt"}, {"on-cbw-error", "break-everything"}}, "break-everything"},
        {{{"target", "tgt"}, {"cbw-timeout", "4294967296"}}, "cbw-timeout"},
    };
    for (const Case &c : cases) {
        Options o = {{"driver", "copy-before-write"}, {"file", "src"}};
        o.insert(o.end(), c.extra.begin(), c.extra.end());
        EXPECT_EQ(open_options(o, BDRV_OPEN_READ_WRITE, &why), nullptr);
        EXPECT_NE(why.find(c.error), std::string::npos) << why;
    }
    bdrv_unref(sbs);
}

// ---- The backup job ----

TEST_F(BackupTest, FullBackupKeepsThePointInTimeUnderGuestWrites)
{
    // A device whose length is not a multiple of the cluster size.
    const int64_t size = 1 * MiB + 512;
    make(size);
    // 10 bytes a second: the first task passes, the next waits.
    ASSERT_EQ(backup(R"({"device": "d0", "target": "tgt", "sync": "full", "job-id": "m",
                         "speed": 10, "x-perf": {"max-chunk": 65536}})"),
              "");
    // Long enough for the first one-cluster task; max-chunk keeps a task from taking more, so
    // nearly all the device is still uncopied when the guest starts to write.
    run_for(50);
    ASSERT_NE(job(), nullptr);
    // Steps of 98304 bytes hit cluster starts and middles in turn: 0, then the middle of cluster
    // 1, then the start of cluster 3. Clusters such as 2 and 5 are left for the job to copy.
    for (int64_t off = 0; off < size; off += 3 * CL / 2) {
        ASSERT_EQ(guest_write(off, 512, (uint8_t)off), 0);
    }
    EXPECT_EQ(cmd([](const char *id, Error **errp) { zmp_block_job_pause(id, errp); }), "");
    run_for(20);
    EXPECT_EQ(cmd([](const char *id, Error **errp) { zmp_block_job_resume(id, errp); }), "");
    Error *err = nullptr;
    // Speed 0 lifts the limit; at 10 bytes a second the rest would not finish in reasonable time.
    zmp_block_job_set_speed("m", 0, &err);
    ASSERT_EQ(take_error(err), "");
    poll_until([&] { return job() == nullptr; });
    EXPECT_TRUE(has_event("BLOCK_JOB_COMPLETED"));
    EXPECT_EQ(tgt.data, orig);
    // Every cluster once, the last write clipped to the device's end.
    std::multiset<int64_t> w = target_clusters_written();
    // 1 MiB + 512 makes 17 clusters, the last with 512 bytes. A count of 1 shows that the job
    // skips what guest writes already had copied, and that guest writes skip what the job copied.
    for (int64_t o = 0; o < size; o += CL) {
        EXPECT_EQ(w.count(o), 1u) << o;
    }
    EXPECT_EQ(tgt.only({"write"}).back().offset + tgt.only({"write"}).back().bytes, size);
    // The filter is gone.
    EXPECT_EQ(blk_bs(guest), sbs);
}

// The method ladder: copy range starts with 1 MiB and goes to 16 MiB after
// its first success; a target that cannot take it falls back to reading
// and writing 1 MiB at a time.
TEST_F(BackupTest, CopyRangeLadder)
{
    for (bool target_offloads : {true, false}) {
        SCOPED_TRACE(target_offloads);
        src.copy_range_hooks = true;
        tgt.copy_range_hooks = target_offloads;
        make(64 * MiB);
        ASSERT_EQ(backup(R"({"device": "d0", "target": "tgt", "sync": "full", "job-id": "m",
                             "x-perf": {"use-copy-range": true}})"),
                  "");
        poll_until([&] { return job() == nullptr; });
        EXPECT_EQ(tgt.data, orig);
        std::vector<int64_t> sizes;
        for (const TestIoCall &c : tgt.only({target_offloads ? "copy_to" : "write"})) {
            sizes.push_back(c.bytes);
        }
        // The copied sizes add up to the device in both cases: 1 + 16 + 16 + 16 + 15 = 64 MiB with
        // offload, where the last piece is what remains, and 64 pieces of 1 MiB without it.
        if (target_offloads) {
            EXPECT_EQ(sizes,
                      (std::vector<int64_t>{1 * MiB, 16 * MiB, 16 * MiB, 16 * MiB, 15 * MiB}));
        } else {
            EXPECT_EQ(sizes, std::vector<int64_t>(64, 1 * MiB));
        }
        reset();
    }
}

TEST_F(BackupTest, TopModeOverAnEmptyTopCopiesNothing)
{
    TestIo file, back;
    file.name = "cowfile";
    file.data.assign(1 * MiB, 0);
    back.name = "back";
    back.data = ::pattern(1 * MiB, 4);
    TestCow cow;
    cow.length = 1 * MiB;
    // The top holds no cluster of its own, so everything a guest reads comes from the backing
    // node. A copy that followed the chain would write the non-zero data of `back`, and the check
    // on the target would see it.
    cow.clusters.assign(1 * MiB / cow.cluster_size, TestCow::UNALLOCATED);
    BlockDriverState *top =
        test_cow_node_new(&cow, test_io_node_new(&file), test_io_node_new(&back));
    tgt.name = "tgt";
    tgt.data.assign(1 * MiB, 0);
    tbs = test_io_node_new(&tgt);
    guest =
        blk_new(zuvo_get_aio_context(), BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE, BLK_PERM_ALL);
    ASSERT_EQ(blk_insert_bs(guest, top, &error_abort), 0);
    bdrv_unref(top);
    ASSERT_TRUE(monitor_add_blk(guest, "d0", &error_abort));
    ASSERT_EQ(backup(R"({"device": "d0", "target": "tgt", "sync": "top", "job-id": "m"})"), "");
    poll_until([&] { return job() == nullptr; });
    EXPECT_TRUE(has_event("BLOCK_JOB_COMPLETED"));
    EXPECT_TRUE(tgt.only({"write", "zero"}).empty());
    // The nodes' records live in this frame.
    monitor_remove_blk(guest);
    blk_unref(guest);
    // Tells TearDown() that the guest is already gone.
    guest = nullptr;
}

TEST_F(BackupTest, FastZeroFallbackIsRememberedAfterENOTSUP)
{
    src.status_hook = true;
    // The target claims to support the fast zero flag and then answers -ENOTSUP, so the engine
    // learns of the refusal only by trying.
    tgt.supported_zero_flags = BDRV_REQ_NO_FALLBACK;
    tgt.zero_enotsup = true;
    make(1 * MiB);
    // The first half reads as zeroes.
    src.extents = {{0, 512 * KiB, BDRV_STATUS_ZERO}};
    // The data is made to agree with the extent just declared, and `orig` is taken again because
    // the backup starts from this state.
    std::fill(src.data.begin(), src.data.begin() + 512 * KiB, 0);
    orig = src.data;
    // Filled with a non-zero byte so that a zero range that was skipped, not written, would show
    // up in the comparison.
    tgt.data.assign(tgt.data.size(), 0xee);
    ASSERT_EQ(backup(R"({"device": "d0", "target": "tgt", "sync": "full", "job-id": "m"})"), "");
    poll_until([&] { return job() == nullptr; });
    EXPECT_TRUE(has_event("BLOCK_JOB_COMPLETED"));
    EXPECT_EQ(tgt.data, orig);
    int fast = 0;
    // The zeroes span 512 KiB, eight clusters, so an engine that forgot the refusal could send the
    // flag again for later ones.
    for (const TestIoCall &c : tgt.only({"zero"})) {
        fast += (c.flags & BDRV_REQ_NO_FALLBACK) != 0;
    }
    EXPECT_EQ(fast, 1) << "the fast mode is tried once";
}

// One row of the bitmap table. `mode` is spelled as the JSON argument wants it, and PrintTo() lets
// a failure report show the row in words.
struct BitmapCase {
    friend void PrintTo(const BitmapCase &c, std::ostream *os)
    {
        *os << c.mode << (c.fail ? " failing" : "");
    }
    const char *mode;
    bool fail;
    std::vector<int64_t> expect; // clusters dirty afterwards
};

class BackupBitmapTest : public BackupTest, public testing::WithParamInterface<BitmapCase>
{
};

// Clusters 0-3 dirty; the guest writes cluster 10 while the job runs; a
// failing target refuses cluster 2 (clusters 0 and 1 were copied, 3 not).
TEST_P(BackupBitmapTest, BitmapAfterTheJob)
{
    const BitmapCase &c = GetParam();
    if (c.fail) {
        // Set on cluster 2 and kept in force, so the job copies clusters 0 and 1 and then fails
        // for good.
        tgt.faults = {{"write", 2 * CL, -EIO, -1}};
    }
    make(1 * MiB);
    BdrvDirtyBitmap *b = bdrv_create_dirty_bitmap(sbs, CL, "b0", &error_abort);
    bdrv_set_dirty_bitmap(b, 0, 4 * CL);
    std::string args = std::string(R"({"device": "d0", "target": "tgt", "sync": "bitmap",
        "job-id": "m", "bitmap": "b0", "speed": 10, "x-perf": {"max-chunk": 65536},
        "bitmap-mode": ")") +
                       c.mode + "\"}";
    ASSERT_EQ(backup(args), "");
    run_for(30);
    // Cluster 10 is outside the bitmap, so the job has no need to copy it, but the write must be
    // recorded for the next backup. It is therefore in every row's expected list, whatever the
    // mode and result.
    ASSERT_EQ(guest_write(10 * CL, 512, 8), 0);
    Error *err = nullptr;
    zmp_block_job_set_speed("m", 0, &err);
    ASSERT_EQ(take_error(err), "");
    poll_until([&] { return job() == nullptr; });
    // A failed job also reports completion, with the error text appended to the event's name, so
    // the plain name stands for success.
    EXPECT_TRUE(
        has_event(c.fail ? "BLOCK_JOB_COMPLETED:Input/output error" : "BLOCK_JOB_COMPLETED"));
    // Looked up again by name, so the checks do not rest on a pointer from before the job, which
    // works with a successor of the bitmap while it runs.
    b = bdrv_find_dirty_bitmap(sbs, "b0");
    ASSERT_NE(b, nullptr);
    std::vector<int64_t> dirty;
    for (int64_t o = 0; o < 1 * MiB; o += CL) {
        if (bdrv_dirty_bitmap_get(b, o)) {
            dirty.push_back(o / CL);
        }
    }
    EXPECT_EQ(dirty, c.expect);
    EXPECT_FALSE(bdrv_dirty_bitmap_has_successor(b));
}

// After a failure "always" clears what was copied, 0 and 1, and keeps 2, 3 and the guest's 10.
// "on-success" then keeps all of 0 to 3, and "never" keeps them even when the job succeeded.
INSTANTIATE_TEST_SUITE_P(Modes, BackupBitmapTest,
                         testing::Values(BitmapCase{"on-success", false, {10}},
                                         BitmapCase{"always", false, {10}},
                                         BitmapCase{"never", false, {0, 1, 2, 3, 10}},
                                         BitmapCase{"on-success", true, {0, 1, 2, 3, 10}},
                                         BitmapCase{"always", true, {2, 3, 10}},
                                         BitmapCase{"never", true, {0, 1, 2, 3, 10}}),
                         [](const testing::TestParamInfo<BitmapCase> &info) {
                             std::string name = info.param.mode;
                             // GoogleTest takes only letters, digits and underscores in these
                             // names, so "on-success" becomes "onsuccessAfterSuccess".
                             name.erase(std::remove(name.begin(), name.end(), '-'), name.end());
                             return name + (info.param.fail ? "AfterAFailure" : "AfterSuccess");
                         });

TEST_F(BackupTest, ArgumentRefusalsLeaveNoJobNoFilterAndTheBitmap)
{
    make(1 * MiB);
    BdrvDirtyBitmap *b = bdrv_create_dirty_bitmap(sbs, CL, "b0", &error_abort);
    bdrv_set_dirty_bitmap(b, 0, CL);
    // Lives in this frame, so its node is closed at the end of the test and not left to
    // TearDown().
    TestIo small;
    small.name = "small";
    small.data.assign(512 * KiB, 0);
    BlockDriverState *small_bs = test_io_node_new(&small);
    struct Case {
        const char *args;
        const char *error;
    } cases[] = {
        {R"("target": "tgt", "sync": "full", "x-perf": {"max-chunk": 32768})",
         "Required max-chunk (32768) is less than backup cluster size (65536)"},
        {R"("target": "small", "sync": "full")", "Source and target image have different sizes"},
        {R"("target": "src", "sync": "full")", "Source and target cannot be the same"},
        {R"("target": "tgt", "sync": "bitmap", "bitmap": "nope", "bitmap-mode": "always")",
         "Bitmap 'nope' could not be found"},
        {R"("target": "tgt", "sync": "bitmap")",
         "must provide a valid bitmap name for 'bitmap' sync mode"},
        {R"("target": "tgt", "sync": "full", "bitmap-mode": "always")",
         "Cannot specify bitmap sync mode without a bitmap"},
        {R"("target": "tgt", "sync": "full", "bitmap": "b0")",
         "Bitmap sync mode must be given when providing a bitmap"},
        {R"("target": "tgt", "sync": "none", "bitmap": "b0", "bitmap-mode": "always")",
         "sync mode 'none' does not produce meaningful bitmap outputs"},
        {R"("target": "tgt", "sync": "full", "bitmap": "b0", "bitmap-mode": "never")",
         "Bitmap sync mode 'never' has no meaningful effect when combined with sync mode "
         "'full'"},
        {R"("target": "tgt", "sync": "incremental", "bitmap": "b0", "bitmap-mode": "always")",
         "Bitmap sync mode must be 'on-success' when using sync mode 'incremental'"},
        {R"("target": "tgt", "sync": "full", "compress": true)",
         "Compression is not supported for this drive "},
        {R"("target": "tgt", "sync": "full", "x-perf": {"max-workers": 0})",
         "max-workers must be between 1 and 2147483647"},
        {R"("target": "tgt", "sync": "full", "x-perf": {"max-chunk": -1})",
         "max-chunk must be zero (which means no limit) or positive"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args);
        std::string json = std::string(R"({"device": "d0", "job-id": "m", )") + c.args + "}";
        // The whole message is compared, so each row must reach its own check and not trip an
        // earlier one. The same job ID serves all rows, and the checks after it confirm that a
        // refusal undid whatever had been set up.
        EXPECT_EQ(backup(json), c.error);
        EXPECT_EQ(job(), nullptr);
        EXPECT_EQ(blk_bs(guest), sbs) << "a filter was left in the graph";
        // The count is in bytes: one dirty cluster is 65536.
        EXPECT_EQ(bdrv_get_dirty_count(b), CL);
        EXPECT_FALSE(bdrv_dirty_bitmap_has_successor(b));
        EXPECT_FALSE(bdrv_dirty_bitmap_busy(b));
    }
    // A bitmap another operation holds is refused.
    bdrv_dirty_bitmap_set_busy(b, true);
    EXPECT_EQ(backup(R"({"device": "d0", "job-id": "m", "target": "tgt", "sync": "bitmap",
                         "bitmap": "b0", "bitmap-mode": "on-success"})"),
              "Bitmap 'b0' is currently in use by another operation and cannot be used");
    bdrv_dirty_bitmap_set_busy(b, false);
    bdrv_unref(small_bs);
}

TEST_F(BackupTest, CheckpointOnlyInSyncNone)
{
    make(1 * MiB);
    ASSERT_EQ(backup(R"({"device": "d0", "target": "tgt", "sync": "none", "job-id": "m"})"), "");
    run_for(10);
    // In sync=none the job copies just what guest writes are about to overwrite, and it stays
    // until it is cancelled.
    ASSERT_NE(job(), nullptr);
    ASSERT_EQ(guest_write(0, 512, 2), 0);
    // The first write had cluster 0 copied. Clearing the log here lets the next check show that
    // the second write copies nothing, and the one after the checkpoint count exactly one copy.
    tgt.calls.clear();
    ASSERT_EQ(guest_write(0, 512, 3), 0);
    EXPECT_TRUE(tgt.only({"write"}).empty());
    Error *err = nullptr;
    backup_do_checkpoint(job(), &err);
    EXPECT_EQ(take_error(err), "");
    // Copied again before it is overwritten.
    ASSERT_EQ(guest_write(0, 512, 4), 0);
    EXPECT_EQ(tgt.only({"write"}).size(), 1u);
    EXPECT_EQ(
        cmd([](const char *id, Error **errp) { zmp_block_job_cancel(id, false, false, errp); }),
        "");
    poll_until([&] { return job() == nullptr; });
    EXPECT_TRUE(has_event("BLOCK_JOB_CANCELLED"));

    ASSERT_EQ(backup(R"({"device": "d0", "target": "tgt", "sync": "full", "job-id": "m",
                         "speed": 10, "x-perf": {"max-chunk": 65536}})"),
              "");
    // The low speed keeps this job running, so the refusal below comes from its sync mode. It is
    // still there when the test ends, and TearDown() stops it.
    run_for(10);
    ASSERT_NE(job(), nullptr);
    backup_do_checkpoint(job(), &err);
    EXPECT_EQ(take_error(err), "The backup job only supports block checkpoint in sync=none mode");
}

// Two backups grouped: both complete; then the second target fails and
// neither reports success.
TEST_F(BackupTest, GroupedBackupsFailTogether)
{
    make(1 * MiB);
    // These records belong to this frame, so the second guest and target are released at the end
    // of the test.
    TestIo src2, tgt2;
    src2.name = "src2";
    src2.data = ::pattern(1 * MiB, 2);
    tgt2.name = "tgt2";
    tgt2.data.assign(1 * MiB, 0);
    BlockDriverState *s2 = test_io_node_new(&src2);
    BlockDriverState *t2 = test_io_node_new(&tgt2);
    BlockBackend *g2 =
        blk_new(zuvo_get_aio_context(), BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE, BLK_PERM_ALL);
    ASSERT_EQ(blk_insert_bs(g2, s2, &error_abort), 0);
    bdrv_unref(s2);
    ASSERT_TRUE(monitor_add_blk(g2, "d1", &error_abort));
    EXPECT_EQ(transaction(R"([{"type": "blockdev-backup", "data": {"device": "d0",
                                 "target": "tgt", "sync": "full", "job-id": "a"}},
                              {"type": "blockdev-backup", "data": {"device": "d1",
                                 "target": "tgt2", "sync": "full", "job-id": "b"}}])",
                          R"({"completion-mode": "grouped"})"),
              "");
    poll_until([&] { return job("a") == nullptr && job("b") == nullptr; });
    EXPECT_EQ(std::count(events().begin(), events().end(), "BLOCK_JOB_COMPLETED"), 2);
    EXPECT_EQ(tgt.data, orig);
    EXPECT_EQ(tgt2.data, src2.data);
    // Otherwise the events of the successful round would satisfy or spoil the checks of the next
    // one.
    events().clear();

    tgt2.faults = {{"write", -1, -ENOSPC, -1}};
    // The first job is held back by its speed so that the second fails
    // while it runs.
    EXPECT_EQ(transaction(R"([{"type": "blockdev-backup", "data": {"device": "d0",
                                 "target": "tgt", "sync": "full", "job-id": "a",
                                 "speed": 10}},
                              {"type": "blockdev-backup", "data": {"device": "d1",
                                 "target": "tgt2", "sync": "full", "job-id": "b"}}])",
                          R"({"completion-mode": "grouped"})"),
              "");
    poll_until([&] { return job("a") == nullptr && job("b") == nullptr; });
    // A failure carries its error text in the event, so the missing plain name shows that neither
    // job succeeded. The first had no fault of its own and ends as cancelled because its partner
    // failed.
    EXPECT_FALSE(has_event("BLOCK_JOB_COMPLETED"));
    EXPECT_TRUE(has_event("BLOCK_JOB_CANCELLED"));
    monitor_remove_blk(g2);
    blk_unref(g2);
    bdrv_unref(t2);
}

} // namespace

namespace
{

// A copy slower than "cbw-timeout" fails the guest's write with
// -ETIMEDOUT after about a second, the source unchanged; the copy goes
// on in the background, keeps the node busy, and the node closes
// cleanly once it ended.
TEST_F(BackupTest, CopyTimeOutFailsTheGuestWriteAndTheNodeClosesCleanly)
{
    make(1 * MiB);
    // The slow target is a file under blkdebug, because a breakpoint can hold its write for as
    // long as the test wants. The target made by make() is not used here.
    std::string path = zero_file("slow.raw", 1 * MiB);
    std::string why;
    BlockDriverState *slow = open_options({{"driver", "raw"},
                                           {"node-name", "slow"},
                                           {"file.driver", "blkdebug"},
                                           {"file.image.driver", "file"},
                                           {"file.image.filename", path}},
                                          BDRV_OPEN_READ_WRITE, &why);
    ASSERT_NE(slow, nullptr) << why;
    ASSERT_EQ(bdrv_debug_breakpoint(slow, "write_aio", "t"), 0);
    // Detaching the guest would otherwise close the source before the filter is opened on it.
    bdrv_ref(sbs);
    blk_remove_bs(guest);
    BlockDriverState *f = open_options({{"driver", "copy-before-write"},
                                        {"node-name", "cbw"},
                                        {"file", "src"},
                                        {"target", "slow"},
                                        {"cbw-timeout", "1"}},
                                       BDRV_OPEN_READ_WRITE, &why);
    ASSERT_NE(f, nullptr) << why;
    ASSERT_EQ(blk_insert_bs(guest, f, &error_abort), 0);

    int64_t start = zuvo_clock_get_ns(ZUVO_CLOCK_REALTIME);
    EXPECT_EQ(guest_write(0, 512, 3), -ETIMEDOUT);
    int64_t elapsed_ms = (zuvo_clock_get_ns(ZUVO_CLOCK_REALTIME) - start) / 1000000;
    // The timeout is 1 second. The lower bound leaves some slack for timers, and the upper one
    // catches a write that waited for the held copy and not for the clock.
    EXPECT_GE(elapsed_ms, 900);
    EXPECT_LT(elapsed_ms, 5000);
    EXPECT_EQ(src.data, orig) << "the source changed";
    // The guest already has its error while the copy is still stopped in the target, so the two
    // have come apart. The in-flight count is what makes closing the filter wait for that copy.
    EXPECT_TRUE(bdrv_debug_is_suspended(slow, "t"));
    EXPECT_GT(zatomic_read(&f->in_flight), 0u) << "the background copy does not keep the node busy";

    EXPECT_EQ(bdrv_debug_resume(slow, "t"), 0);
    poll_until([&] { return zatomic_read(&f->in_flight) == 0; });
    // The copy that timed out for the guest still finished, and it wrote the old cluster, as the
    // guest's data did not reach the source.
    EXPECT_EQ(file_bytes(path, 0, CL), std::string(orig.begin(), orig.begin() + CL));
    // The filter goes before the target and source it uses; the reference taken on `sbs` is given
    // back last.
    blk_remove_bs(guest);
    bdrv_unref(f);
    bdrv_unref(slow);
    bdrv_unref(sbs);
}

} // namespace
