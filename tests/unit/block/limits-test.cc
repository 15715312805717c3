// Request limits: defaults without children, the merge over children,
// the driver's own hook, the alignment ceiling, and an aborted refresh.
#include "block-test.h"
#include "util/transactions.h"

#include <cstring>
#include <unistd.h>

namespace
{

// A refresh rebuilds the limits from the defaults, so tests that set a child's limit by hand do so
// after that child's own refresh and before the parent's. In the other order the value would be
// lost.
class BdrvLimits : public BlockTest
{
};

TEST_F(BdrvLimits, NodeWithoutChildrenGetsTheDefaults)
{
    BlockDriverState *bs = test_node_new(&bdrv_test_leaf, "alone");
    // A stale value that must fall back to 0, meaning no maximum; it would survive a refresh that
    // merged into the old limits.
    bs->bl.max_transfer = 77;
    bdrv_refresh_limits(bs, nullptr, &error_abort);
    EXPECT_EQ(bs->bl.request_alignment, 512u);
    EXPECT_EQ(bs->bl.min_mem_alignment, 512u);
    EXPECT_EQ(bs->bl.opt_mem_alignment, (size_t)getpagesize());
    EXPECT_EQ(bs->bl.max_iov, 1024);
    EXPECT_EQ(bs->bl.max_transfer, 0u);
    bdrv_unref(bs);
}

TEST_F(BdrvLimits, ChildrenMergeLargestAlignmentsAndSmallestNonZeroMaxima)
{
    BlockDriverState *fmt = test_node_new(&bdrv_test_recfmt, "fmt");
    BlockDriverState *a = test_node_new(&bdrv_test_sized, "a");
    BlockDriverState *b = test_node_new(&bdrv_test_sized, "b");
    // The driver reports this value during the refresh below, while b reports none and keeps 0. A
    // plain minimum of 65536 and 0 would give 0, so zero has to be skipped in the merge.
    test_node_state(a)->max_transfer = 65536;
    bdrv_refresh_limits(a, nullptr, &error_abort);
    bdrv_refresh_limits(b, nullptr, &error_abort);
    a->bl.opt_transfer = 4096;
    b->bl.opt_transfer = 8192;
    b->bl.has_variable_length = true;
    test_attach(fmt, a, "file", BDRV_CHILD_IMAGE, &error_abort);
    test_attach(fmt, b, "extra", BDRV_CHILD_DATA, &error_abort);

    bdrv_refresh_limits(fmt, nullptr, &error_abort);
    // B has no maximum: A's is kept.
    EXPECT_EQ(fmt->bl.max_transfer, 65536u);
    // For the optimal size the larger child wins: 8192 over 4096.
    EXPECT_EQ(fmt->bl.opt_transfer, 8192u);
    EXPECT_EQ(fmt->bl.max_iov, 1024);
    EXPECT_EQ(fmt->bl.min_mem_alignment, 512u);
    // Variable length passes only through filtered edges.
    EXPECT_FALSE(fmt->bl.has_variable_length);

    bdrv_unref(fmt);
    bdrv_unref(a);
    bdrv_unref(b);
}

TEST_F(BdrvLimits, FilterInheritsVariableLength)
{
    BlockDriverState *filter = test_node_new(&bdrv_test_recfilter, "filter");
    BlockDriverState *dev = test_node_new(&bdrv_test_sized, "dev");
    bdrv_refresh_limits(dev, nullptr, &error_abort);
    dev->bl.has_variable_length = true;
    // The filtered role is what lets the flag through; the data and image edges of the test above
    // drop it.
    test_attach(filter, dev, "file", BDRV_CHILD_FILTERED | BDRV_CHILD_PRIMARY, &error_abort);
    bdrv_refresh_limits(filter, nullptr, &error_abort);
    EXPECT_TRUE(filter->bl.has_variable_length);
    bdrv_unref(filter);
    bdrv_unref(dev);
}

TEST_F(BdrvLimits, TooLargeAlignmentIsRefusedAndAnAbortRestoresEveryByte)
{
    BlockDriverState *bs = test_node_new(&bdrv_test_sized, "huge");
    bdrv_refresh_limits(bs, nullptr, &error_abort);
    // No refresh would produce 123, so finding it again after the abort proves that the old limits
    // were copied back and not recomputed.
    bs->bl.opt_transfer = 123;
    BlockLimits before;
    // Copied as raw bytes because memcmp below also compares padding, which a plain assignment
    // need not preserve.
    memcpy(&before, &bs->bl, sizeof(before));

    test_node_state(bs)->request_alignment = 0x80000000u;
    Error *err = nullptr;
    Transaction *tran = tran_new();
    bdrv_refresh_limits(bs, tran, &err);
    EXPECT_EQ(take_error(err), "Driver requires too large request alignment");
    // The refused value stays in the node until the transaction is aborted, so a caller that sees
    // the error must still abort.
    EXPECT_EQ(bs->bl.request_alignment, 0x80000000u);
    tran_abort(tran);
    EXPECT_EQ(memcmp(&bs->bl, &before, sizeof(before)), 0);

    // Half of the refused value: 2^30 is accepted where 2^31 was not.
    test_node_state(bs)->request_alignment = 0x40000000u;
    bdrv_refresh_limits(bs, nullptr, &err);
    EXPECT_EQ(err, nullptr);
    bdrv_unref(bs);
}

} // namespace
