// Dirty bitmaps of a node: creation and names, the flags and their checks,
// successors, merge, clear and restore, the query, the persistence hooks,
// the serialised layout, and a seeded model of the write path that checks
// every bitmap of the node granule by granule.
#include "io-test.h"
#include "block/dirty-bitmap.h"
#include "zapi/zapi-types-block-core.h"

#include <atomic>
#include <fstream>
#include <random>
#include <set>
#include <thread>
#include "test-util.h"

namespace
{

// Fixture over the scripted I/O node of IoTest. The tests open a node with make_node, add bitmaps
// with create, mark them through requests or bdrv_set_dirty, and read them back with dirty.
class DirtyBitmap : public IoTest
{
  protected:
    void SetUp() override
    {
        IoTest::SetUp();
    }

    void TearDown() override
    {
        // Anonymous bitmaps belong to their creator: the tests leave none.
        if (bs) {
            // This has to run before the base class takes the node down, because it walks the
            // node's bitmap list. The null test covers a test that has no node at this point.
            EXPECT_FALSE(has_anonymous(bs));
        }
        IoTest::TearDown();
    }

    // A bitmap is anonymous when its name is null. The walk stops at the first one found, and an
    // empty list gives false.
    static bool has_anonymous(BlockDriverState *node)
    {
        BdrvDirtyBitmap *bm;
        FOR_EACH_DIRTY_BITMAP(node, bm)
        {
            if (!bdrv_dirty_bitmap_name(bm)) {
                return true;
            }
        }
        return false;
    }

    // The backing bytes, and with them the node's length, must be in place before make opens the
    // node, since a bitmap takes its size from that length. A test that needs other settings in
    // io, such as truncate_hook or cluster_size, sets them before calling this.
    void make_node(int64_t size = 1 * MiB, int flags = BDRV_OPEN_READ_WRITE | BDRV_OPEN_UNMAP)
    {
        io.data.assign(size, 0);
        io.discard_hook = true;
        make(flags);
    }

    // An error is recorded as a test failure but does not stop the test, so a caller may get null
    // back. Named bitmaps can be left to the closing of the node; one made with a null name has to
    // be released by the test itself.
    BdrvDirtyBitmap *create(uint32_t granularity, const char *name)
    {
        Error *err = nullptr;
        BdrvDirtyBitmap *bm = bdrv_create_dirty_bitmap(bs, granularity, name, &err);
        EXPECT_EQ(take_error(err), "");
        return bm;
    }

    int discard(int64_t offset, int64_t bytes)
    {
        // The start value 1 is neither success nor a negative errno, so a coroutine that never
        // finished cannot pass for either result.
        int ret = 1;
        run_co([&] { ret = bdrv_co_pdiscard(child, offset, bytes); });
        return ret;
    }

    // The dirty offsets of BM at its granularity.
    static std::vector<int64_t> dirty(BdrvDirtyBitmap *bm)
    {
        // The iterator gives the start of each dirty granule in ascending order and a negative
        // value at the end. With granularity 4096, a mark at 8192 of one byte yields the single
        // entry 8192. The iterator must be freed, as the bitmap counts those that are active.
        std::vector<int64_t> out;
        BdrvDirtyBitmapIter *it = bdrv_dirty_iter_new(bm);
        for (int64_t off = bdrv_dirty_iter_next(it); off >= 0; off = bdrv_dirty_iter_next(it)) {
            out.push_back(off);
        }
        bdrv_dirty_iter_free(it);
        return out;
    }

    // Returns the error text, or an empty string when the check passes. It also holds the check to
    // its contract: -1 exactly when an error is set, 0 otherwise.
    static std::string check_message(BdrvDirtyBitmap *bm, uint32_t flags)
    {
        Error *err = nullptr;
        int ret = bdrv_dirty_bitmap_check(bm, flags, &err);
        EXPECT_EQ(ret, err ? -1 : 0);
        return take_error(err);
    }
};

// ---- Creation and names ----

TEST_F(DirtyBitmap, GranularityDecidesTheGranule)
{
    make_node();
    struct Row {
        uint32_t granularity;
        int64_t offset, bytes;
        std::vector<int64_t> dirty;
    };
    // A range marks each granule it touches, even partly. Bytes 1000 to 1099 at granularity 512
    // touch the granules at 512 and 1024; the two bytes from 65535 straddle a 65536 boundary and
    // so mark both sides.
    const Row rows[] = {
        {512, 1024, 512, {1024}},
        {512, 1000, 100, {512, 1024}},
        {4096, 1024, 512, {0}},
        {65536, 65535, 2, {0, 65536}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.granularity);
        BdrvDirtyBitmap *bm = create(r.granularity, "b");
        EXPECT_EQ(bdrv_dirty_bitmap_granularity(bm), r.granularity);
        EXPECT_EQ(bdrv_dirty_bitmap_size(bm), 1 * MiB);
        bdrv_set_dirty(bs, r.offset, r.bytes);
        EXPECT_EQ(dirty(bm), r.dirty);
        // The count is in bytes of whole granules, not bytes written: the 100-byte row touches two
        // granules of 512 and counts 1024.
        EXPECT_EQ(bdrv_get_dirty_count(bm), (int64_t)(r.dirty.size() * r.granularity));
        // The next row creates another bitmap called "b" on the same node, which would be refused
        // as a duplicate while this one exists.
        bdrv_release_dirty_bitmap(bm);
    }
}

TEST_F(DirtyBitmap, NamesAreUniqueAndBounded)
{
    make_node();
    // The limit lies between these two: 1023 characters are accepted and 1024 are refused.
    std::string longest(1023, 'n'), too_long(1024, 'n');
    BdrvDirtyBitmap *a = create(65536, longest.c_str());
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(bdrv_find_dirty_bitmap(bs, longest.c_str()), a);

    Error *err = nullptr;
    EXPECT_EQ(bdrv_create_dirty_bitmap(bs, 65536, too_long.c_str(), &err), nullptr);
    EXPECT_EQ(take_error(err), "Bitmap name too long: " + too_long);
    // The name alone decides: another granularity does not make a duplicate acceptable.
    EXPECT_EQ(bdrv_create_dirty_bitmap(bs, 512, longest.c_str(), &err), nullptr);
    EXPECT_EQ(take_error(err), "Bitmap already exists: " + longest);
    // Neither refused call may leave a half-made bitmap on the list, so the first one is still the
    // only entry.
    EXPECT_EQ(bdrv_dirty_bitmap_first(bs), a);
    EXPECT_EQ(bdrv_dirty_bitmap_next(a), nullptr);
}

// A loaded bitmap joins the node only once its loader has succeeded: the
// name rules come first (the loader never runs), a failed load leaves
// nothing behind, and the loader does not see itself on the node.
TEST_F(DirtyBitmap, LoadedBitmapJoinsTheNodeOnlyWhenLoaded)
{
    make_node(4 * MiB);
    BdrvDirtyBitmap *taken = create(65536, "taken");
    Error *err = nullptr;
    int runs = 0;
    // This loader would report success, so if a name check came too late the call would return a
    // bitmap and runs would no longer be 0.
    auto never = [&](BdrvDirtyBitmap *, Error **) {
        runs++;
        return true;
    };
    EXPECT_EQ(bdrv_create_loaded_dirty_bitmap(bs, 65536, "taken", never, &err), nullptr);
    EXPECT_EQ(take_error(err), "Bitmap already exists: taken");
    std::string too_long(1024, 'n');
    EXPECT_EQ(bdrv_create_loaded_dirty_bitmap(bs, 65536, too_long.c_str(), never, &err), nullptr);
    EXPECT_EQ(take_error(err), "Bitmap name too long: " + too_long);
    EXPECT_EQ(runs, 0);

    // While loading, the bitmap already has its full size but cannot be found by name. Returning
    // false with an error set makes the creation fail, and that error reaches the caller
    // unchanged.
    auto fails = [&](BdrvDirtyBitmap *b, Error **errp) {
        EXPECT_EQ(bdrv_find_dirty_bitmap(bs, "new"), nullptr);
        EXPECT_EQ(bdrv_dirty_bitmap_size(b), 4 * MiB);
        error_setg(errp, "cannot read");
        return false;
    };
    EXPECT_EQ(bdrv_create_loaded_dirty_bitmap(bs, 65536, "new", fails, &err), nullptr);
    EXPECT_EQ(take_error(err), "cannot read");
    EXPECT_EQ(bdrv_find_dirty_bitmap(bs, "new"), nullptr);
    EXPECT_EQ(bdrv_dirty_bitmap_first(bs), taken);
    EXPECT_EQ(bdrv_dirty_bitmap_next(taken), nullptr);

    // 1024 granules: ones over the first 512, zeroes over the rest.
    auto loads = [&](BdrvDirtyBitmap *b, Error **) {
        EXPECT_EQ(bdrv_find_dirty_bitmap(bs, "new"), nullptr);
        // The pieces are loaded with their last argument false, which leaves the finishing to the
        // single call after them. At granularity 4096 each 2 MiB piece is 512 granules.
        bdrv_dirty_bitmap_deserialize_ones(b, 0, 2 * MiB, false);
        bdrv_dirty_bitmap_deserialize_zeroes(b, 2 * MiB, 2 * MiB, false);
        bdrv_dirty_bitmap_deserialize_finish(b);
        return true;
    };
    BdrvDirtyBitmap *b = bdrv_create_loaded_dirty_bitmap(bs, 4096, "new", loads, &err);
    EXPECT_EQ(take_error(err), "");
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(bdrv_find_dirty_bitmap(bs, "new"), b);
    EXPECT_EQ(bdrv_get_dirty_count(b), 2 * MiB);
    // The first clean offset is exactly where the ones stop, and the search for a dirty one in the
    // second half gives -1, so the two loaded pieces neither overlap nor leave a gap.
    EXPECT_EQ(bdrv_dirty_bitmap_next_zero(b, 0, 4 * MiB), 2 * MiB);
    EXPECT_EQ(bdrv_dirty_bitmap_next_dirty(b, 2 * MiB, 2 * MiB), -1);
    // It marks writes like any other bitmap.
    bdrv_set_dirty(bs, 3 * MiB, 1);
    // The one-byte mark at 3 MiB adds a whole granule of 4096 to the loaded 2 MiB.
    EXPECT_EQ(bdrv_get_dirty_count(b), 2 * MiB + 4096);
}

TEST_F(DirtyBitmap, AnonymousBitmapsAreNeverFound)
{
    make_node();
    BdrvDirtyBitmap *x = create(512, nullptr);
    BdrvDirtyBitmap *y = create(512, nullptr);
    // The uniqueness rule is about names only, so two bitmaps without one can exist side by side
    // on a node.
    ASSERT_TRUE(x && y && x != y);
    EXPECT_FALSE(bdrv_has_named_bitmaps(bs));
    EXPECT_EQ(bdrv_find_dirty_bitmap(bs, ""), nullptr);
    BdrvDirtyBitmap *named = create(512, "n");
    EXPECT_TRUE(bdrv_has_named_bitmaps(bs));
    // Newest first.
    EXPECT_EQ(bdrv_dirty_bitmap_first(bs), named);
    EXPECT_EQ(bdrv_dirty_bitmap_next(named), y);
    EXPECT_EQ(bdrv_dirty_bitmap_next(y), x);

    // Closing the node takes the named ones; the anonymous stay.
    bdrv_release_named_dirty_bitmaps(bs);
    // With the named one gone from the head of the list, the newer anonymous bitmap moves up. Both
    // must be released by hand, or the check in TearDown fails.
    EXPECT_EQ(bdrv_dirty_bitmap_first(bs), y);
    bdrv_release_dirty_bitmap(x);
    bdrv_release_dirty_bitmap(y);
    EXPECT_EQ(bdrv_dirty_bitmap_first(bs), nullptr);
}

TEST_F(DirtyBitmap, ANodeWithoutLengthGetsNoBitmap)
{
    BlockDriverState *empty = bdrv_new();
    Error *err = nullptr;
    // Cleared first so that the ENOMEDIUM seen afterwards must have been set by the failed
    // creation and not by an earlier call.
    errno = 0;
    EXPECT_EQ(bdrv_create_dirty_bitmap(empty, 512, "b", &err), nullptr);
    EXPECT_EQ(errno, ENOMEDIUM);
    EXPECT_EQ(take_error(err), std::string("could not get length of device: ") + strerror(ENOMEDIUM));
    bdrv_unref(empty);
}

TEST_F(DirtyBitmap, ClosingTheNodeReleasesNamedBitmaps)
{
    make_node();
    create(512, "a");
    create(4096, "b");
    drop();  // asserts in close when one is left
}

TEST_F(DirtyBitmap, DefaultGranularityFollowsTheClusterSize)
{
    const struct {
        int cluster_size;
        uint32_t granularity;
    } rows[] = {{2 * MiB, 65536}, {512, 4096}, {0, 65536}, {16384, 16384}, {-1, 65536}};
    // The cluster size is clamped to between 4096 and 65536: 512 is raised to 4096, 2 MiB is
    // lowered to 65536 and 16384 is kept. A zero or negative cluster size gives 65536.
    for (const auto &r : rows) {
        SCOPED_TRACE(r.cluster_size);
        // Each row starts from a fresh TestIo, so nothing set for the row before carries over, and
        // the cluster size is set before the node is opened.
        io = TestIo();
        io.cluster_size = r.cluster_size;
        make_node(65536);
        EXPECT_EQ(bdrv_get_default_bitmap_granularity(bs), r.granularity);
        drop();
    }
}

// ---- Flags and checks ----

TEST_F(DirtyBitmap, ChecksInTheOrderBusyReadOnlyInconsistent)
{
    make_node();
    BdrvDirtyBitmap *bm = create(512, "b");
    EXPECT_EQ(check_message(bm, BDRV_BITMAP_DEFAULT), "");

    bdrv_dirty_bitmap_set_persistence(bm, true);
    // Marking a bitmap inconsistent also disables it, as the next line checks. Persistence is set
    // before this mark, here and in the query test.
    bdrv_dirty_bitmap_set_inconsistent(bm);
    EXPECT_FALSE(bdrv_dirty_bitmap_enabled(bm));
    bdrv_dirty_bitmap_set_readonly(bm, true);
    bdrv_dirty_bitmap_set_busy(bm, true);

    const std::string busy = "Bitmap 'b' is currently in use by another operation and cannot be used";
    const std::string ro = "Bitmap 'b' is readonly and cannot be modified";
    const std::string inc = "Bitmap 'b' is inconsistent and cannot be used";
    // All three states hold at once, so the message shows which check comes first. The flags
    // choose the checks: leaving out busy uncovers read-only, leaving out both uncovers
    // inconsistent, and 0 checks nothing and passes.
    EXPECT_EQ(check_message(bm, BDRV_BITMAP_DEFAULT), busy);
    EXPECT_EQ(check_message(bm, BDRV_BITMAP_RO | BDRV_BITMAP_INCONSISTENT), ro);
    EXPECT_EQ(check_message(bm, BDRV_BITMAP_ALLOW_RO & ~BDRV_BITMAP_BUSY), inc);
    EXPECT_EQ(check_message(bm, 0), "");

    // The inconsistent one carries its hint.
    Error *err = nullptr;
    EXPECT_EQ(bdrv_dirty_bitmap_check(bm, BDRV_BITMAP_INCONSISTENT, &err), -1);
    testing::internal::CaptureStderr();
    error_report_err(err);
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find(inc + "\nTry block-dirty-bitmap-remove to delete this bitmap from disk\n"),
              std::string::npos)
        << out;

    bdrv_dirty_bitmap_set_busy(bm, false);
    bdrv_dirty_bitmap_set_readonly(bm, false);
}

TEST_F(DirtyBitmap, PersistenceAndSkipStore)
{
    make_node();
    BdrvDirtyBitmap *bm = create(512, "b");
    EXPECT_FALSE(bdrv_dirty_bitmap_get_persistence(bm));
    bdrv_dirty_bitmap_set_persistence(bm, true);
    EXPECT_TRUE(bdrv_dirty_bitmap_get_persistence(bm));
    // Skipping the store hides persistence without erasing it. The getter turns false here, and
    // the activation below brings it back to true with no second call to set persistence.
    bdrv_dirty_bitmap_skip_store(bm, true);
    EXPECT_FALSE(bdrv_dirty_bitmap_get_persistence(bm));

    // Activating an inactive node stores every bitmap again.
    bs->open_flags |= BDRV_OPEN_INACTIVE;
    Error *err = nullptr;
    EXPECT_EQ(bdrv_activate(bs, &err), 0);
    EXPECT_EQ(take_error(err), "");
    EXPECT_TRUE(bdrv_dirty_bitmap_get_persistence(bm));
}

TEST_F(DirtyBitmap, ReadOnlyBitmapRefusesWritesAndDiscards)
{
    make_node();
    BdrvDirtyBitmap *bm = create(512, "b");
    bdrv_dirty_bitmap_set_readonly(bm, true);
    EXPECT_TRUE(bdrv_has_readonly_bitmaps(bs));
    // One read-only bitmap on the node is enough to refuse writes, zero writes and discards with
    // -EPERM. The refusal comes before the driver is called, which the empty request log confirms;
    // otherwise data could change without being recorded.
    EXPECT_EQ(write(0, pattern(512, 1)), -EPERM);
    EXPECT_EQ(zero(0, 4096), -EPERM);
    EXPECT_EQ(discard(0, 4096), -EPERM);
    EXPECT_TRUE(io.only({"write", "zero", "discard"}).empty());
    bdrv_dirty_bitmap_set_readonly(bm, false);
    EXPECT_FALSE(bdrv_has_readonly_bitmaps(bs));
    EXPECT_EQ(write(0, pattern(512, 1)), 0);
    EXPECT_EQ(dirty(bm), std::vector<int64_t>{0});
}

TEST_F(DirtyBitmap, IteratorsAreCounted)
{
    make_node();
    BdrvDirtyBitmap *bm = create(4096, "b");
    bdrv_set_dirty(bs, 8192, 1);
    bdrv_set_dirty(bs, 65536, 4096);
    BdrvDirtyBitmapIter *a = bdrv_dirty_iter_new(bm);
    BdrvDirtyBitmapIter *b = bdrv_dirty_iter_new(bm);
    // The two iterators are independent: a runs to its end while b keeps its own position.
    EXPECT_EQ(bm->active_iterators, 2);
    EXPECT_EQ(bdrv_dirty_iter_next(a), 8192);
    EXPECT_EQ(bdrv_dirty_iter_next(a), 65536);
    EXPECT_LT(bdrv_dirty_iter_next(a), 0);
    // Moving b to 12288 puts it past the dirty granule at 8192, so its next result is 65536.
    bdrv_set_dirty_iter(b, 12288);
    EXPECT_EQ(bdrv_dirty_iter_next(b), 65536);
    bdrv_dirty_iter_free(a);
    bdrv_dirty_iter_free(b);
    // Freeing null is allowed and does not disturb the count, which returns to 0.
    bdrv_dirty_iter_free(nullptr);
    EXPECT_EQ(bm->active_iterators, 0);
}

// ---- Successors ----

TEST_F(DirtyBitmap, ReclaimGivesTheUnion)
{
    make_node();
    BdrvDirtyBitmap *bm = create(4096, "b");
    bdrv_set_dirty(bs, 0, 4096);
    // From here the parent is busy and disabled and the anonymous successor records in its place.
    // The later mark at 8192 therefore goes to the successor alone, while the parent keeps its
    // snapshot of granule 0.
    ASSERT_EQ(bdrv_dirty_bitmap_create_successor(bm, &error_abort), 0);
    EXPECT_TRUE(bdrv_dirty_bitmap_busy(bm));
    EXPECT_FALSE(bdrv_dirty_bitmap_enabled(bm));
    BdrvDirtyBitmap *succ = bm->successor;
    ASSERT_NE(succ, nullptr);
    EXPECT_TRUE(bdrv_dirty_bitmap_enabled(succ));
    EXPECT_EQ(bdrv_dirty_bitmap_name(succ), nullptr);

    bdrv_set_dirty(bs, 8192, 4096);
    EXPECT_EQ(dirty(bm), std::vector<int64_t>{0});
    EXPECT_EQ(dirty(succ), std::vector<int64_t>{8192});

    Error *err = nullptr;
    // A parent with a successor counts as busy, so a second successor is refused with the ordinary
    // busy message.
    EXPECT_EQ(bdrv_dirty_bitmap_create_successor(bm, &err), -1);
    EXPECT_EQ(take_error(err),
              "Bitmap 'b' is currently in use by another operation and cannot be used");

    // Reclaiming merges the successor back and releases it: {0} and {8192} become {0, 8192}, so
    // nothing marked before or during the operation is lost. The parent is then enabled and no
    // longer busy.
    EXPECT_EQ(bdrv_reclaim_dirty_bitmap(bm, &error_abort), bm);
    EXPECT_EQ(dirty(bm), (std::vector<int64_t>{0, 8192}));
    EXPECT_FALSE(bdrv_dirty_bitmap_busy(bm));
    EXPECT_TRUE(bdrv_dirty_bitmap_enabled(bm));
    EXPECT_FALSE(bdrv_dirty_bitmap_has_successor(bm));
    EXPECT_EQ(bdrv_dirty_bitmap_next(bm), nullptr) << "the successor is released";

    EXPECT_EQ(bdrv_reclaim_dirty_bitmap(bm, &err), nullptr);
    EXPECT_EQ(take_error(err), "Cannot reclaim a successor when none is present");
}

TEST_F(DirtyBitmap, AbdicateLeavesOnlyTheNewWrites)
{
    make_node();
    BdrvDirtyBitmap *bm = create(4096, "b");
    bdrv_dirty_bitmap_set_persistence(bm, true);
    bdrv_set_dirty(bs, 0, 4096);
    ASSERT_EQ(bdrv_dirty_bitmap_create_successor(bm, &error_abort), 0);
    bdrv_set_dirty(bs, 8192, 4096);

    // Abdicating is the opposite of reclaiming: the successor takes over the name and the
    // persistence, and the parent leaves the node with its bits. Granule 0 is gone and only 8192
    // remains. From here on only succ may be used.
    BdrvDirtyBitmap *succ = bdrv_dirty_bitmap_abdicate(bm, &error_abort);
    ASSERT_NE(succ, nullptr);
    EXPECT_STREQ(bdrv_dirty_bitmap_name(succ), "b");
    EXPECT_TRUE(bdrv_dirty_bitmap_get_persistence(succ));
    EXPECT_FALSE(bdrv_dirty_bitmap_busy(succ));
    EXPECT_EQ(bdrv_find_dirty_bitmap(bs, "b"), succ);
    EXPECT_EQ(bdrv_dirty_bitmap_first(bs), succ);
    EXPECT_EQ(bdrv_dirty_bitmap_next(succ), nullptr);
    EXPECT_EQ(dirty(succ), std::vector<int64_t>{8192});

    Error *err = nullptr;
    EXPECT_EQ(bdrv_dirty_bitmap_abdicate(succ, &err), nullptr);
    EXPECT_EQ(take_error(err), "Cannot relinquish control if there's no successor present");
}

TEST_F(DirtyBitmap, SuccessorInheritsTheEnabledState)
{
    make_node();
    BdrvDirtyBitmap *bm = create(512, "b");
    // A disabled parent gives a disabled successor, so the mark made next is recorded by neither
    // of them.
    bdrv_disable_dirty_bitmap(bm);
    ASSERT_EQ(bdrv_dirty_bitmap_create_successor(bm, &error_abort), 0);
    EXPECT_FALSE(bdrv_dirty_bitmap_enabled(bm->successor));
    bdrv_set_dirty(bs, 0, 512);
    EXPECT_EQ(bdrv_get_dirty_count(bm->successor), 0);

    BlockDirtyInfoList *list = bdrv_query_dirty_bitmaps(bs);
    // The query lists the newest bitmap first, so list->next is the parent.
    ASSERT_TRUE(list && list->next);
    // The successor is the newest; the parent is not recording yet.
    EXPECT_FALSE(list->next->value->recording);
    zapi_free_BlockDirtyInfoList(list);

    // Only the successor is enabled by this. The query still reports the parent as recording,
    // because writes are being tracked on its behalf, and as busy.
    bdrv_dirty_bitmap_enable_successor(bm);
    bdrv_set_dirty(bs, 0, 512);
    EXPECT_EQ(bdrv_get_dirty_count(bm->successor), 512);
    list = bdrv_query_dirty_bitmaps(bs);
    EXPECT_TRUE(list->next->value->recording) << "disabled parent, enabled successor";
    EXPECT_TRUE(list->next->value->busy);
    zapi_free_BlockDirtyInfoList(list);

    // Reclaim gives the parent the successor's state.
    ASSERT_EQ(bdrv_reclaim_dirty_bitmap(bm, &error_abort), bm);
    // The parent was disabled before the successor was made, but it comes back enabled because it
    // takes over the successor's state.
    EXPECT_TRUE(bdrv_dirty_bitmap_enabled(bm));
    EXPECT_EQ(bdrv_get_dirty_count(bm), 512);
}

// ---- Merge, clear and restore ----

TEST_F(DirtyBitmap, ClearWithBackupThenRestoreGivesTheSameBits)
{
    make_node();
    BdrvDirtyBitmap *bm = create(512, "b");
    for (int64_t off : {INT64_C(0), INT64_C(4096), INT64_C(70000), (int64_t)MiB - 1}) {
        // The length is cut to fit the node: it is 1001 bytes for the first three offsets and 1
        // byte for the last, where 1000 % 1 + 1 is 1. Together they touch 2 + 2 + 3 + 1 granules
        // of 512, a count of 4096.
        bdrv_set_dirty(bs, off, 1000 % (1 * MiB - off) + 1);
    }
    char *before = bdrv_dirty_bitmap_sha256(bm, &error_abort);
    int64_t count = bdrv_get_dirty_count(bm);

    HBitmap *backup = nullptr;
    bdrv_clear_dirty_bitmap(bm, &backup);
    ASSERT_NE(backup, nullptr);
    EXPECT_EQ(bdrv_get_dirty_count(bm), 0);
    // Marked between the clear and the restore to show that restoring replaces the bits instead of
    // merging them. Were this mark kept, the hash and the count would differ from before.
    bdrv_set_dirty(bs, 8192, 512);
    bdrv_restore_dirty_bitmap(bm, backup);

    char *after = bdrv_dirty_bitmap_sha256(bm, &error_abort);
    EXPECT_STREQ(before, after);
    EXPECT_EQ(bdrv_get_dirty_count(bm), count);
    g_free(before);
    g_free(after);

    // With a null backup the bits are simply dropped.
    bdrv_clear_dirty_bitmap(bm, nullptr);
    EXPECT_EQ(bdrv_get_dirty_count(bm), 0);
}

TEST_F(DirtyBitmap, MergeRules)
{
    make_node();
    BdrvDirtyBitmap *dst = create(512, "dst");
    BdrvDirtyBitmap *src = create(65536, "src");
    // Switching the two on and off in turn gives them different bits from shared marks. The mark
    // at 1024 reaches only src, where it fills the whole first granule of 65536; the mark at 0
    // reaches only dst, as one granule of 512.
    bdrv_disable_dirty_bitmap(dst);
    bdrv_set_dirty(bs, 1024, 512);
    bdrv_enable_dirty_bitmap(dst);
    bdrv_disable_dirty_bitmap(src);
    bdrv_set_dirty(bs, 0, 512);

    // A read-only source merges; different granularities convert.
    bdrv_dirty_bitmap_set_readonly(src, true);
    HBitmap *backup = nullptr;
    Error *err = nullptr;
    // The single source granule of 65536 becomes 128 granules of 512 in dst, so the count is
    // 65536. The backup holds dst as it was before the merge, and restoring it leaves only granule
    // 0.
    ASSERT_TRUE(bdrv_merge_dirty_bitmap(dst, src, &backup, &err)) << take_error(err);
    EXPECT_EQ(bdrv_get_dirty_count(dst), 65536);
    bdrv_restore_dirty_bitmap(dst, backup);
    EXPECT_EQ(dirty(dst), std::vector<int64_t>{0});
    bdrv_dirty_bitmap_set_readonly(src, false);

    // A read-only destination is refused and stays as it was.
    bdrv_dirty_bitmap_set_readonly(dst, true);
    EXPECT_FALSE(bdrv_merge_dirty_bitmap(dst, src, nullptr, &err));
    EXPECT_EQ(take_error(err), "Bitmap 'dst' is readonly and cannot be modified");
    bdrv_dirty_bitmap_set_readonly(dst, false);
    bdrv_dirty_bitmap_set_busy(src, true);
    EXPECT_FALSE(bdrv_merge_dirty_bitmap(dst, src, nullptr, &err));
    EXPECT_EQ(take_error(err),
              "Bitmap 'src' is currently in use by another operation and cannot be used");
    bdrv_dirty_bitmap_set_busy(src, false);
    // Both refused merges left the destination alone: it still has only its own granule, not the
    // 65536 bytes of src.
    EXPECT_EQ(dirty(dst), std::vector<int64_t>{0});

    // In place.
    ASSERT_TRUE(bdrv_merge_dirty_bitmap(dst, src, nullptr, &err));
    EXPECT_EQ(bdrv_get_dirty_count(dst), 65536);
}

TEST_F(DirtyBitmap, MergeAcrossNodesOfDifferentSizes)
{
    make_node(1 * MiB);
    TestIo other_io;
    other_io.name = "other";
    other_io.data.assign(2 * MiB, 0);
    BlockDriverState *other = test_io_node_new(&other_io);
    BdrvDirtyBitmap *dst = create(512, "dst");
    BdrvDirtyBitmap *src = bdrv_create_dirty_bitmap(other, 512, "src", &error_abort);
    Error *err = nullptr;
    EXPECT_FALSE(bdrv_merge_dirty_bitmap(dst, src, nullptr, &err));
    EXPECT_EQ(take_error(err), "Bitmaps are of different sizes (destination size is 1048576, "
                               "source size is 2097152) and can't be merged");
    // The second node was made on other_io, a local of this test, so it has to go before that
    // object leaves scope.
    bdrv_unref(other);
}

// ---- Persistence hooks ----

bool store_hook_answer;
// The driver takes a plain function pointer, which cannot capture anything, so the test passes the
// wanted answer through a file-level variable. A false answer must come with an error set.
bool store_hook(BlockDriverState *, const char *name, uint32_t granularity, Error **errp)
{
    if (!store_hook_answer) {
        error_setg(errp, "no room for %s at %u", name, granularity);
    }
    return store_hook_answer;
}

// strcmp gives 0 for equal strings, so the name "gone" yields -ENOENT and any other name yields 0.
int remove_hook(BlockDriverState *, const char *name, Error **)
{
    return strcmp(name, "gone") ? 0 : -ENOENT;
}

TEST_F(DirtyBitmap, PersistenceHooks)
{
    make_node();
    Error *err = nullptr;
    EXPECT_FALSE(bdrv_supports_persistent_dirty_bitmap(bs));
    EXPECT_FALSE(bdrv_can_store_new_dirty_bitmap(bs, "b", 512, &err));
    EXPECT_EQ(take_error(err),
              std::string("Can't store persistent bitmaps to dev: ") + strerror(ENOTSUP));
    // Without a remove hook there can be nothing stored to remove, so the call succeeds, whereas
    // storing without a hook is an error.
    EXPECT_EQ(bdrv_remove_persistent_dirty_bitmap(bs, "gone", &err), 0);

    // The hooks are put into the driver of a node that is already open, and the calls below use
    // them at once.
    io.drv.bdrv_co_can_store_new_dirty_bitmap = store_hook;
    io.drv.bdrv_co_remove_persistent_dirty_bitmap = remove_hook;
    store_hook_answer = true;
    EXPECT_TRUE(bdrv_can_store_new_dirty_bitmap(bs, "b", 512, &err));
    store_hook_answer = false;
    EXPECT_FALSE(bdrv_can_store_new_dirty_bitmap(bs, "b", 512, &err));
    EXPECT_EQ(take_error(err), "no room for b at 512");
    EXPECT_EQ(bdrv_remove_persistent_dirty_bitmap(bs, "gone", &err), -ENOENT);
    EXPECT_EQ(bdrv_remove_persistent_dirty_bitmap(bs, "kept", &err), 0);

    // A node with no driver fails with ENOMEDIUM instead of ENOTSUP, and its name in the message
    // is blank. Removal still counts as success.
    BlockDriverState *empty = bdrv_new();
    EXPECT_FALSE(bdrv_can_store_new_dirty_bitmap(empty, "b", 512, &err));
    EXPECT_EQ(take_error(err),
              std::string("Can't store persistent bitmaps to : ") + strerror(ENOMEDIUM));
    EXPECT_EQ(bdrv_remove_persistent_dirty_bitmap(empty, "b", &err), 0);
    bdrv_unref(empty);
}

// ---- Query ----

TEST_F(DirtyBitmap, QueryListsNewestFirst)
{
    make_node();
    BdrvDirtyBitmap *old = create(512, "old");
    // Marked while "old" is the only bitmap, so the two created later keep a count of 0.
    bdrv_set_dirty(bs, 0, 1024);
    BdrvDirtyBitmap *bad = create(65536, "bad");
    bdrv_dirty_bitmap_set_persistence(bad, true);
    bdrv_dirty_bitmap_set_inconsistent(bad);
    BdrvDirtyBitmap *anon = create(4096, nullptr);

    BlockDirtyInfoList *list = bdrv_query_dirty_bitmaps(bs);
    struct Want {
        const char *name;
        int64_t count;
        uint32_t granularity;
        bool recording, persistent, has_inconsistent;
    };
    // An inconsistent bitmap is not recording, and a null name stands for the anonymous one. The
    // has_inconsistent member is set only for the bitmap that is inconsistent.
    const Want want[] = {
        {nullptr, 0, 4096, true, false, false},
        {"bad", 0, 65536, false, true, true},
        {"old", 1024, 512, true, false, false},
    };
    BlockDirtyInfoList *e = list;
    for (const Want &w : want) {
        ASSERT_NE(e, nullptr);
        BlockDirtyInfo *i = e->value;
        EXPECT_STREQ(i->name, w.name);
        EXPECT_EQ(i->count, w.count);
        EXPECT_EQ(i->granularity, w.granularity);
        EXPECT_EQ(i->recording, w.recording);
        EXPECT_FALSE(i->busy);
        EXPECT_EQ(i->persistent, w.persistent);
        EXPECT_EQ(i->has_inconsistent, w.has_inconsistent);
        EXPECT_EQ(i->inconsistent, w.has_inconsistent);
        e = e->next;
    }
    EXPECT_EQ(e, nullptr);
    zapi_free_BlockDirtyInfoList(list);
    (void)old;
    bdrv_release_dirty_bitmap(anon);
}

// ---- Serialisation ----

TEST_F(DirtyBitmap, SerialisedLayoutIsLittleEndian32BitWords)
{
    make_node(1 * MiB);
    BdrvDirtyBitmap *bm = create(512, "b");
    // Granules 0, 33 and 70.
    for (int64_t g : {0, 33, 70}) {
        bdrv_set_dirty(bs, g * 512, 512);
    }
    uint64_t align = bdrv_dirty_bitmap_serialization_align(bm);
    // A serialised piece has to start on a multiple of 64 granules, here 32768 bytes. Eight bytes
    // of output hold 64 bits and so cover the same 32768 bytes.
    EXPECT_EQ(align, 64u * 512);
    EXPECT_EQ(bdrv_dirty_bitmap_serialization_coverage(8, bm), 8u * 8 * 512);
    uint64_t len = bdrv_dirty_bitmap_serialization_size(bm, 0, align * 2);
    ASSERT_EQ(len, 16u);
    // Filled with a value that does not occur in the expected bytes, so a byte that is never
    // written shows up as a mismatch.
    std::vector<uint8_t> buf(len, 0xee);
    bdrv_dirty_bitmap_serialize_part(bm, buf.data(), 0, align * 2);
    // Granule g is bit g % 32 of word g / 32, lowest byte first. Granule 0 is bit 0 of word 0
    // (0x01), granule 33 is bit 1 of word 1 (0x02) and granule 70 is bit 6 of word 2 (0x40). The
    // fourth word is empty.
    const std::vector<uint8_t> want = {0x01, 0, 0, 0, 0x02, 0, 0, 0, 0x40, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(buf, want);
}

TEST_F(DirtyBitmap, SerialisationRoundTripInChunks)
{
    make_node(4 * MiB);
    BdrvDirtyBitmap *src = create(4096, "src");
    std::mt19937 rng(7);
    for (int i = 0; i < 300; i++) {
        int64_t off = rng() % (4 * MiB);
        // The length is at least 1 and at most the distance to the end of the node, so the range
        // stays inside it. Since off is below 4 MiB, the divisor is never 0.
        bdrv_set_dirty(bs, off, 1 + rng() % std::min<int64_t>(100000, 4 * MiB - off));
    }
    BdrvDirtyBitmap *dst = create(4096, "dst");
    // Disabling dst only stops it from recording marks made through the node. The direct calls on
    // a bitmap still work, which is how it is filled with ones next.
    bdrv_disable_dirty_bitmap(dst);
    bdrv_set_dirty_bitmap(dst, 0, 4 * MiB);  // deserialising must overwrite

    // Chunks of 64 bytes cover 64 * 8 * 4096 = 2 MiB: the middle chunk is
    // sent as zeroes or ones when it is all of one kind.
    const int chunk = 64;
    uint64_t coverage = bdrv_dirty_bitmap_serialization_coverage(chunk, src);
    ASSERT_EQ(coverage, 2u * MiB);
    // This shapes the first piece of the loop, 512 KiB or 128 granules: the first 64 granules are
    // set and the other 64 clear. It is therefore mixed and has to go through the serialise path.
    bdrv_reset_dirty_bitmap(src, 0, 512 * 1024);
    bdrv_set_dirty_bitmap(src, 0, 64 * 4096);  // the first chunk partly set
    std::vector<uint8_t> buf;
    for (uint64_t off = 0; off < 4 * MiB; off += coverage / 4) {
        uint64_t bytes = coverage / 4;
        int64_t count = 0;
        // The status call returns whether the run at off is dirty and puts the run's length in
        // count. If the run fills the piece, the piece is uniform and can be sent as zeroes or
        // ones. The first piece gives 256 KiB of 512, so its bits are copied instead.
        bool is_dirty = bdrv_dirty_bitmap_status(src, off, bytes, &count);
        if (count == (int64_t)bytes && !is_dirty) {
            bdrv_dirty_bitmap_deserialize_zeroes(dst, off, bytes, false);
        } else if (count == (int64_t)bytes) {
            bdrv_dirty_bitmap_deserialize_ones(dst, off, bytes, false);
        } else {
            buf.assign(bdrv_dirty_bitmap_serialization_size(src, off, bytes), 0);
            bdrv_dirty_bitmap_serialize_part(src, buf.data(), off, bytes);
            bdrv_dirty_bitmap_deserialize_part(dst, buf.data(), off, bytes, false);
        }
    }
    // All pieces were loaded with finishing put off, so it is done once here, before dst is read.
    bdrv_dirty_bitmap_deserialize_finish(dst);
    EXPECT_EQ(dirty(dst), dirty(src));
    EXPECT_EQ(bdrv_get_dirty_count(dst), bdrv_get_dirty_count(src));
    char *a = bdrv_dirty_bitmap_sha256(src, &error_abort);
    char *b = bdrv_dirty_bitmap_sha256(dst, &error_abort);
    EXPECT_STREQ(a, b);
    g_free(a);
    g_free(b);
}

TEST_F(DirtyBitmap, Sha256IsThatOfTheSerialisedBits)
{
    // The extra 4096 bytes make 6152 granules of 512, which is not a multiple of 64, so the hash
    // has to handle a last word that is only partly used.
    make_node(3 * MiB + 4096);
    BdrvDirtyBitmap *bm = create(512, "b");
    std::mt19937 rng(11);
    for (int i = 0; i < 200; i++) {
        int64_t off = rng() % (3 * MiB);
        bdrv_set_dirty(bs, off, 1 + rng() % 20000);
    }
    int64_t size = bdrv_dirty_bitmap_size(bm);
    std::vector<uint8_t> buf(bdrv_dirty_bitmap_serialization_size(bm, 0, size));
    bdrv_dirty_bitmap_serialize_part(bm, buf.data(), 0, size);
    std::string path = zuvo_test_tmpdir() + "/bits.bin";
    {
        // The inner block closes the stream, which writes out its buffer before sha256sum opens
        // the file.
        std::ofstream f(path, std::ios::binary);
        f.write(reinterpret_cast<const char *>(buf.data()), buf.size());
    }
    // The outside tool gives a digest that does not depend on the code under test. Its output
    // starts with 64 hexadecimal digits, which are what is compared below.
    std::string cmd = "sha256sum '" + path + "'";
    FILE *p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char line[256] = {};
    ASSERT_NE(fgets(line, sizeof(line), p), nullptr);
    pclose(p);
    char *digest = bdrv_dirty_bitmap_sha256(bm, &error_abort);
    EXPECT_EQ(std::string(line).substr(0, 64), digest);
    g_free(digest);
    unlink(path.c_str());
}

// ---- The write path ----

// A failed write past the end of the node changes nothing beyond it: the
// bitmaps mark the part inside and are not resized.
TEST_F(DirtyBitmap, FailedGrowingWriteMarksOnlyInsideTheNode)
{
    make_node(8192);
    BdrvDirtyBitmap *bm = create(512, "b");
    io.faults.push_back({"write", -1, -ENOSPC, 1});
    // The request covers 4096 to 12287 on a node of 8192 bytes. When it fails, only the 4096 bytes
    // inside the node are marked and the bitmap keeps its size. The fault applies once, so the
    // same write succeeds below and brings the count to 8192.
    EXPECT_EQ(write(4096, pattern(8192, 2)), -ENOSPC);
    EXPECT_EQ(bdrv_dirty_bitmap_size(bm), 8192);
    EXPECT_EQ(bdrv_get_dirty_count(bm), 4096);
    // A successful one resizes first and marks all of it.
    EXPECT_EQ(write(4096, pattern(8192, 2)), 0);
    EXPECT_EQ(bdrv_dirty_bitmap_size(bm), 12288);
    EXPECT_EQ(bdrv_get_dirty_count(bm), 8192);
}

TEST_F(DirtyBitmap, TruncationResizesEveryBitmap)
{
    io.truncate_hook = true;
    make_node(64 * KiB);
    BdrvDirtyBitmap *a = create(512, "a");
    BdrvDirtyBitmap *b = create(65536, "b");
    bdrv_set_dirty(bs, 60 * KiB, 4 * KiB);
    Error *err = nullptr;
    ASSERT_EQ(bdrv_truncate(child, 200 * KiB, false, PREALLOC_MODE_OFF, 0, &err), 0)
        << take_error(err);
    EXPECT_EQ(bdrv_dirty_bitmap_size(a), 200 * KiB);
    EXPECT_EQ(bdrv_dirty_bitmap_size(b), 200 * KiB);
    // A mark in the part added by the growth proves that the bitmap really covers it, beyond
    // merely reporting the new size.
    bdrv_set_dirty(bs, 199 * KiB, 1 * KiB);
    EXPECT_TRUE(bdrv_dirty_bitmap_get(a, 199 * KiB));
    ASSERT_EQ(bdrv_truncate(child, 16 * KiB, false, PREALLOC_MODE_OFF, 0, &err), 0)
        << take_error(err);
    EXPECT_EQ(bdrv_dirty_bitmap_size(a), 16 * KiB);
    EXPECT_EQ(bdrv_get_dirty_count(a), 0) << "the dirty tail went with the bytes";
    // In b, the mark at 60 KiB filled granule 0. After the cut to 16 KiB that granule still
    // exists, so the count of 64 KiB is larger than the bitmap's own size.
    EXPECT_EQ(bdrv_get_dirty_count(b), 64 * KiB) << "a granule cut short still counts whole";
}

TEST_F(DirtyBitmap, WritePathModel)
{
    const int64_t size = 4 * MiB;
    make_node(size);
    const uint32_t grans[] = {512, 4096, 65536};
    BdrvDirtyBitmap *bms[3];
    for (int i = 0; i < 3; i++) {
        bms[i] = create(grans[i], ("g" + std::to_string(grans[i])).c_str());
    }
    // Disabled before the first request, this one has to stay empty while the other two record,
    // yet must still follow the node's length.
    bdrv_disable_dirty_bitmap(bms[1]);
    // The touched 512-byte sectors (the request path works in whole ones).
    std::set<int64_t> touched;
    int64_t length = size;
    std::mt19937_64 rng(20261229);

    for (int i = 0; i < 5000; i++) {
        // Kinds 0 to 2 are plain writes, of which only 0 may go past the end; 3 is a write made to
        // fail, 4 and 5 write zeroes, and 6 and 7 discard.
        int kind = rng() % 8;
        int64_t bytes = 1 + rng() % 20000;
        // Writes may start up to 64 KiB past the end and grow the node.
        int64_t offset = rng() % (length + (kind == 0 ? 65536 : 0));
        if (kind != 0) {
            bytes = std::min(bytes, length - offset);
        }
        int ret;
        bool fail = kind == 3;
        if (fail) {
            io.faults.push_back({"write", -1, -EIO, 1});
        }
        if (kind <= 3) {
            ret = write(offset, pattern(bytes, i));
        } else if (kind <= 5) {
            ret = zero(offset, bytes, rng() % 2 ? BDRV_REQ_MAY_UNMAP : 0);
        } else {
            ret = discard(offset, bytes);
        }
        // Drops a fault that was not used up, so that it cannot strike a later request.
        io.faults.clear();
        ASSERT_EQ(ret, fail ? -EIO : 0) << "op " << i << " kind " << kind;
        int64_t end = offset + bytes;
        // Only a successful write can grow the node, and the new length is a whole number of
        // sectors: 100 bytes written at 4 MiB give 4 MiB + 512.
        if (ret == 0 && end > length) {
            length = ROUND_UP(end, 512);
        }
        // A discard that covers no whole sector of the node is dropped
        // before it is tracked; everything else marks its sectors.
        for (int64_t s = offset / 512; s * 512 < std::min(end, length); s++) {
            // This happens for failed writes too: the contents are uncertain after an error, so
            // the bitmaps must mark those sectors as well.
            touched.insert(s);
        }
    }
    // Guards the test itself: without growth the comparisons below would not cover the resizing of
    // bitmaps.
    ASSERT_GT(length, size) << "no write grew the node";

    EXPECT_EQ(bdrv_get_dirty_count(bms[1]), 0) << "the disabled bitmap stays empty";
    for (int i : {0, 2}) {
        SCOPED_TRACE(grans[i]);
        BdrvDirtyBitmap *bm = bms[i];
        EXPECT_EQ(bdrv_dirty_bitmap_size(bm), length);
        std::set<int64_t> want;
        for (int64_t s : touched) {
            // The integer division rounds the sector down to its granule. Sector 9 starts at 4608,
            // which stays 4608 at granularity 512 and becomes 0 at 65536. The set merges sectors
            // that share a granule.
            want.insert(s * 512 / grans[i] * grans[i]);
        }
        std::vector<int64_t> got = dirty(bm);
        std::vector<int64_t> want_v(want.begin(), want.end());
        EXPECT_EQ(got.size(), want_v.size());
        EXPECT_TRUE(got == want_v);
    }
    EXPECT_EQ(bdrv_dirty_bitmap_size(bms[1]), length);
}

// ---- Threads ----

// Writes mark bitmaps from an I/O thread while the main loop creates,
// merges, clears and restores bitmaps of the same node.
using BdrvDirtyBitmapThreads = DirtyBitmap;

TEST_F(BdrvDirtyBitmapThreads, IoThreadMarksWhileTheMainLoopChangesBitmaps)
{
    make_node(1 * MiB);
    BdrvDirtyBitmap *keep = create(4096, "keep");
    std::atomic<bool> stop{false};
    std::atomic<int> marks{0};
    std::thread writer([&] {
        uint32_t x = 1;
        while (!stop.load()) {
            // Unsigned arithmetic wraps, so the overflow is well defined. The shift drops the low
            // bits, which repeat quickly in a generator of this kind. The offset is below 1 MiB -
            // 4096, so the marked range ends inside the node.
            x = x * 1103515245 + 12345;
            bdrv_set_dirty(bs, (x >> 8) % (1 * MiB - 4096), 4096);
            marks++;
        }
    });
    // Goes on until both limits are met: at least 300 rounds here and at least 20000 marks by the
    // writer, so that the two threads really overlap.
    for (int i = 0; i < 300 || marks.load() < 20000; i++) {
        // The granularity alternates between 512 and 65536, neither of them the 4096 of keep, so
        // each merge has to convert while marks arrive. The name is free again because tmp is
        // released at the end of each round.
        BdrvDirtyBitmap *tmp = create(i % 2 ? 512 : 65536, "tmp");
        HBitmap *backup = nullptr;
        ASSERT_TRUE(bdrv_merge_dirty_bitmap(tmp, keep, &backup, &error_abort));
        bdrv_restore_dirty_bitmap(tmp, backup);
        bdrv_clear_dirty_bitmap(keep, &backup);
        // Restoring replaces the bits, so marks that the writer makes between the clear and this
        // line are lost from keep. That is why the final check asks only for a count above 0.
        bdrv_restore_dirty_bitmap(keep, backup);
        (void)bdrv_dirty_bitmap_get(keep, 0);
        BlockDirtyInfoList *list = bdrv_query_dirty_bitmaps(bs);
        zapi_free_BlockDirtyInfoList(list);
        bdrv_release_dirty_bitmap(tmp);
    }
    // The writer loops until it sees this flag, so it must be set before the join, and the join
    // must come before the final count is read.
    stop = true;
    writer.join();
    EXPECT_GT(bdrv_get_dirty_count(keep), 0);
}

// A node whose last bitmap went away again takes the unlocked path.
TEST_F(DirtyBitmap, ReleasedBitmapsLeaveTheListEmpty)
{
    make_node();
    bdrv_release_dirty_bitmap(create(512, "a"));
    EXPECT_EQ(bdrv_dirty_bitmap_first(bs), nullptr);
    EXPECT_EQ(write(0, pattern(512, 1)), 0);
}

}  // namespace
