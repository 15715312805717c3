// What nodes answer about themselves, and the generated wrappers: lengths
// and their limit, variable-length nodes, ejected nodes, allocated size,
// driver information, zero initialisation, debug hooks; wrappers called
// in and out of coroutines, and the main-loop bounce of a release.
#include "block-test.h"
#include "util/coroutine.h"

namespace
{

// Checks node queries by planting values in the state returned by test_node_state and comparing
// them with what the bdrv_ call reports. The same state records how often and from which coroutine
// the driver was asked, so the tests can tell a cached answer from a fresh one. The wrapper tests
// pass the address of a stack object to a coroutine, which leaves its findings there; that object
// has to outlive the coroutine.
class BdrvInfo : public BlockTest
{
};

// Row order matters: the failed query in the last row expects the count stored by the row before
// it. The count rounds up, so 1000 bytes become 2 sectors. No row ends with the 7 passed in,
// because the driver gives an answer of its own.
TEST_F(BdrvInfo, LengthIsRefreshedFromTheDriverUpToTheLongestAllowed)
{
    BlockDriverState *bs = test_node_new(&bdrv_test_sized, "sized");
    TestDrvState *st = test_node_state(bs);
    struct Row {
        int64_t length;
        int ret;
        int64_t sectors;
    } rows[] = {
        {1000, 0, 2},
        {BDRV_MAX_LENGTH, 0, BDRV_MAX_LENGTH / 512},
        {BDRV_MAX_LENGTH + 512, -EFBIG, BDRV_MAX_LENGTH / 512 + 1},
        {-EIO, -EIO, BDRV_MAX_LENGTH / 512 + 1},
    };
    // The limit is 2^63 - 2^30, a multiple of 512, so the divisions in the table are exact and
    // adding 512 still fits an int64_t.
    static_assert(BDRV_MAX_LENGTH == 0x7fffffffc0000000);
    for (const Row &r : rows) {
        st->length = r.length;
        EXPECT_EQ(bdrv_refresh_total_sectors(bs, 7), r.ret) << r.length;
        // Too long is reported and kept; a failed query keeps the old count.
        EXPECT_EQ(bs->total_sectors, r.sectors) << r.length;
    }
    bdrv_unref(bs);
}

TEST_F(BdrvInfo, VariableLengthNodesAskTheDriverAtEveryQuery)
{
    BlockDriverState *bs = test_node_new(&bdrv_test_sized, "device");
    TestDrvState *st = test_node_state(bs);
    st->length = 4096;
    // The count held by the node still says 1 MiB although the driver would now answer 4096, and
    // the call counter confirms that it was not asked.
    EXPECT_EQ(bdrv_getlength(bs), 1 << 20);
    EXPECT_EQ(st->getlength_calls, 0);

    bs->bl.has_variable_length = true;
    EXPECT_EQ(bdrv_getlength(bs), 4096);
    st->length = 8192;
    EXPECT_EQ(bdrv_getlength(bs), 8192);
    EXPECT_EQ(st->getlength_calls, 2);
    bdrv_unref(bs);
}

TEST_F(BdrvInfo, EjectedNodeHasNoMedium)
{
    BlockDriverState *bs = test_node_new(&bdrv_test_sized, "ejected");
    // The state is freed by hand before the driver pointer goes, and the pointer to it is cleared
    // so that nothing later reaches freed memory.
    g_free(bs->opaque);
    bs->opaque = nullptr;
    bs->drv = nullptr;
    BlockDriverInfo bdi;
    BdrvCheckResult res;
    EXPECT_EQ(bdrv_getlength(bs), -ENOMEDIUM);
    EXPECT_EQ(bdrv_get_info(bs, &bdi), -ENOMEDIUM);
    EXPECT_EQ(bdrv_check(bs, &res, BDRV_FIX_LEAKS), -ENOMEDIUM);
    EXPECT_EQ(bdrv_get_allocated_file_size(bs), -ENOMEDIUM);
    EXPECT_FALSE(bdrv_is_inserted(bs));
    // These last two have no error to return: zero initialisation is denied, and the alignment
    // falls back to the larger of 4096 and the host page size, for example 65536 with 64 KiB
    // pages.
    EXPECT_EQ(bdrv_has_zero_init(bs), 0);
    EXPECT_EQ(bdrv_opt_mem_align(bs), MAX((size_t)4096, (size_t)getpagesize()));
    bdrv_unref(bs);
}

TEST_F(BdrvInfo, AllocatedSizeAndInformationComeFromBelowWhereTheDriverHasNone)
{
    BlockDriverState *file = test_node_new(&bdrv_test_sized, "file");
    BlockDriverState *fmt = test_node_new(&bdrv_test_recfmt, "fmt");
    BlockDriverState *filter = test_node_new(&bdrv_test_recfilter, "filter");
    test_node_state(file)->allocated = 12345;
    // Attaching takes a reference of its own, so the three references from creation are still
    // dropped at the end, parents first.
    test_attach(fmt, file, "file", BDRV_CHILD_IMAGE, &error_abort);
    test_attach(filter, fmt, "file", BDRV_CHILD_FILTERED | BDRV_CHILD_PRIMARY, &error_abort);
    EXPECT_EQ(bdrv_get_allocated_file_size(fmt), 12345);
    EXPECT_EQ(bdrv_get_allocated_file_size(filter), 12345);
    EXPECT_TRUE(bdrv_is_inserted(filter));

    BlockDriverInfo bdi;
    // Unlike the allocated size, driver information is not fetched from the child of a format
    // node.
    EXPECT_EQ(bdrv_get_info(fmt, &bdi), -ENOTSUP);
    test_node_state(file)->cluster_size = 65536;
    EXPECT_EQ(bdrv_get_info(file, &bdi), 0);
    EXPECT_EQ(bdi.subcluster_size, 65536);
    // INT_MAX is refused while 1 << 30 still passes, so an accepted size does not have to be
    // small, but it is bounded.
    test_node_state(file)->cluster_size = INT_MAX;
    EXPECT_EQ(bdrv_get_info(file, &bdi), -EINVAL);
    test_node_state(file)->cluster_size = 1 << 30;
    EXPECT_EQ(bdrv_get_info(file, &bdi), 0);

    BdrvCheckResult res;
    EXPECT_EQ(bdrv_check(fmt, &res, BDRV_FIX_ERRORS), -ENOTSUP);
    EXPECT_EQ(bdrv_debug_breakpoint(filter, "read_aio", "tag"), -ENOTSUP);
    EXPECT_EQ(bdrv_find_debug_node(filter), nullptr);
    EXPECT_EQ(bdrv_debug_resume(filter, "tag"), -ENOTSUP);
    EXPECT_FALSE(bdrv_debug_is_suspended(filter, "tag"));

    bdrv_unref(filter);
    bdrv_unref(fmt);
    bdrv_unref(file);
}

TEST_F(BdrvInfo, NodeWithABackingFileIsNeverZeroInitialised)
{
    BlockDriverState *fmt = test_node_new(&bdrv_test_recfmt, "overlay");
    BlockDriverState *base = test_node_new(&bdrv_test_leaf, "base");
    EXPECT_EQ(bdrv_has_zero_init(fmt), 1);
    // With a backing file, unwritten ranges of the overlay can show the data of base, so the
    // answer has to turn to 0. It depends on the current children and returns to 1 once the child
    // is gone.
    BdrvChild *c = test_attach(fmt, base, "backing", BDRV_CHILD_COW, &error_abort);
    EXPECT_EQ(bdrv_has_zero_init(fmt), 0);
    test_unref_child(fmt, c);
    EXPECT_EQ(bdrv_has_zero_init(fmt), 1);
    bdrv_unref(fmt);
    bdrv_unref(base);
}

// ---- Generated wrappers ----

struct InCoroutine {
    BlockDriverState *bs = nullptr;
    void *self = nullptr;
    int64_t length = 0;
};

// The graph read lock is held across the query, as coroutine code must do itself when it calls the
// wrapper.
void coroutine_fn length_in_coroutine(void *opaque)
{
    InCoroutine *s = static_cast<InCoroutine *>(opaque);
    s->self = zuvo_coroutine_self();
    bdrv_graph_co_rdlock();
    s->length = bdrv_getlength(s->bs);
    bdrv_graph_co_rdunlock();
}

void set_flag(void *opaque)
{
    *static_cast<bool *>(opaque) = true;
}

TEST_F(BdrvInfo, MixedWrapperRunsInTheCallersCoroutineAndNeverPollsWhenDoneAtOnce)
{
    BlockDriverState *bs = test_node_new(&bdrv_test_sized, "wrapped");
    bs->bl.has_variable_length = true;
    test_node_state(bs)->length = 4096;

    InCoroutine s{.bs = bs};
    // The results are read right after the enter, which works because the coroutine runs to its
    // end without yielding.
    zuvo_coroutine_enter(zuvo_coroutine_create(length_in_coroutine, &s));
    EXPECT_EQ(s.length, 4096);
    EXPECT_EQ(test_node_state(bs)->getlength_co, s.self);

    // From ordinary code it runs in a coroutine of its own, which never
    // yields: the poll that would run this bottom half is left out.
    bool ran = false;
    // A bottom half runs only when the context is polled, so the flag still being false after the
    // query shows that no poll took place. It points to a local variable, so run_pending() has to
    // run it before the test returns.
    aio_bh_schedule_oneshot(zuvo_get_aio_context(), set_flag, &ran);
    EXPECT_EQ(bdrv_getlength(bs), 4096);
    EXPECT_NE(test_node_state(bs)->getlength_co, nullptr);
    EXPECT_FALSE(ran);
    run_pending();
    EXPECT_TRUE(ran);
    bdrv_unref(bs);
}

using BdrvInfoDeathTest = BdrvInfo;

// The statement runs in a child process that dies, so the node and the coroutine need no release.
// The inserted query is a plain wrapper and asserts that it is called outside coroutines, where
// the mixed length wrapper above accepts both.
TEST_F(BdrvInfoDeathTest, PlainWrapperInACoroutineAborts)
{
    EXPECT_DEATH(
        {
            BlockDriverState *bs = test_node_new(&bdrv_test_sized, "plain");
            Coroutine *co = zuvo_coroutine_create(
                [](void *opaque) { bdrv_is_inserted(static_cast<BlockDriverState *>(opaque)); },
                bs);
            zuvo_coroutine_enter(co);
        },
        "!zuvo_in_coroutine\\(\\)");
}

struct Release {
    BlockDriverState *bs = nullptr;
    bool resumed = false;
    // Starts as true, so that false can only come from the check made after the release.
    bool live_after = true;
};

// Both results are written after the unref returns; while resumed is false, the coroutine is still
// suspended inside it.
void coroutine_fn release_in_coroutine(void *opaque)
{
    Release *r = static_cast<Release *>(opaque);
    bdrv_co_unref(r->bs);
    r->live_after = is_live(r->bs);
    r->resumed = true;
}

TEST_F(BdrvInfo, LastReferenceDroppedInACoroutineGoesInTheMainLoopFirst)
{
    Release r{.bs = test_node_new(&bdrv_test_leaf, "released")};
    // Entering returns with the coroutine suspended and the node alive. Only the main loop drops
    // the last reference, and it does so before waking the coroutine, which is why live_after ends
    // up false.
    zuvo_coroutine_enter(zuvo_coroutine_create(release_in_coroutine, &r));
    EXPECT_FALSE(r.resumed);
    EXPECT_TRUE(is_live(r.bs));
    run_pending();
    EXPECT_TRUE(r.resumed);
    EXPECT_FALSE(r.live_after);
}

} // namespace
