// The life of a node: creation inside drain-all sections, references,
// the close order of a chain, closing everything at shutdown, activation
// and inactivation.
#include "block-test.h"

namespace
{

using Log = std::vector<std::string>;

// The fixture adds nothing of its own. take_log() hands over the recorded driver events and
// empties the log, so a test calls it just before the step it examines, and only() then keeps the
// named kinds of event. Without the first call, events from the setup could mix into the
// comparison.
class BdrvLifecycle : public BlockTest
{
};

TEST_F(BdrvLifecycle, NodeMadeInsideDrainAllSectionsStartsQuiescedOncePerSection)
{
    // Two nested sections, so the new node must start at 2. Starting it at 1 would let requests
    // through after the first end, although the outer section is still open.
    bdrv_drain_all_begin();
    bdrv_drain_all_begin();
    BlockDriverState *bs = bdrv_new();
    EXPECT_EQ(bs->quiesce_counter, 2);
    EXPECT_EQ(bs->refcnt, 1);
    EXPECT_EQ(bs->aio_context, zuvo_get_aio_context());
    bdrv_drain_all_end();
    EXPECT_EQ(bs->quiesce_counter, 1);
    // Closed inside the last section: it ends its share itself.
    bdrv_unref(bs);
    // The node is gone by now with its count at 1, so this end finds no node of this test to
    // lower.
    bdrv_drain_all_end();
}

TEST_F(BdrvLifecycle, NullReferencesAreIgnored)
{
    bdrv_unref(nullptr);
    bdrv_schedule_unref(nullptr);
    // A poll that does not block returns false when it made no progress, which shows that
    // scheduling a null reference queued no work.
    EXPECT_FALSE(aio_poll(zuvo_get_aio_context(), false));
}

TEST_F(BdrvLifecycle, ChainClosesTheParentsDriverBeforeItsChildren)
{
    BlockDriverState *top = test_node_new(&bdrv_test_recfmt, "top");
    BlockDriverState *file = test_node_new(&bdrv_test_leaf, "top-file");
    BlockDriverState *base = test_node_new(&bdrv_test_leaf, "base");
    test_attach(top, file, "file", BDRV_CHILD_IMAGE, &error_abort);
    test_attach(top, base, "backing", BDRV_CHILD_COW, &error_abort);
    // Only the edges hold the children now.
    bdrv_unref(file);
    // Each edge holds its own reference, so dropping the creator's closes nothing yet; the log is
    // emptied only after this.
    bdrv_unref(base);
    take_log();

    bdrv_unref(top);
    Log closes = only(take_log(), {"close"});
    // Stops the test here on a wrong count, because closes[0] would read outside an empty vector.
    // Only the first entry is checked: the order between the two children is left open.
    ASSERT_EQ(closes.size(), 3u);
    EXPECT_EQ(closes[0], "close:top");
    EXPECT_EQ(bdrv_next_all_states(nullptr), nullptr);
}

TEST_F(BdrvLifecycle, CloseAllLeavesNoNode)
{
    bdrv_close_all();
    EXPECT_EQ(bdrv_next_all_states(nullptr), nullptr);
    // Closing everything must also leave no drain section open, or nodes made later would start
    // quiesced.
    EXPECT_EQ(bdrv_drain_all_sections(), 0u);
}

using BdrvLifecycleDeathTest = BdrvLifecycle;

TEST_F(BdrvLifecycleDeathTest, CloseAllWithANodeStillReferencedAborts)
{
    // The statement runs in a child process, so neither the leaked node nor the abort reaches the
    // other tests. The text is a pattern matched against what the dying process prints.
    EXPECT_DEATH(
        {
            test_node_new(&bdrv_test_leaf, "lost");
            bdrv_close_all();
        },
        "all_bdrv_states");
}

// ---- Activation ----

struct Pair {
    // Both pointers own the reference from creation; the edge between the nodes holds another one
    // on file.
    BlockDriverState *fmt = nullptr;
    BlockDriverState *file = nullptr;

    explicit Pair(int flags)
    {
        fmt = test_node_new(&bdrv_test_recfmt, "fmt", flags);
        file = test_node_new(&bdrv_test_sized, "file", flags);
        // 1 MiB, or 2048 sectors of 512 bytes, is the size that activation has to read back.
        test_node_state(file)->length = 1 << 20;
        test_attach(fmt, file, "file", BDRV_CHILD_IMAGE, &error_abort);
    }
    ~Pair()
    {
        // Fmt goes first and takes its edge along, so the reference dropped next is the last one
        // on file.
        bdrv_unref(fmt);
        bdrv_unref(file);
    }
};

// Read-write but inactive: the nodes are entitled to write, yet must not ask for it until
// activated, which gives activation a permission to widen.
constexpr int inactive_rw = BDRV_OPEN_READ_WRITE | BDRV_OPEN_INACTIVE;

TEST_F(BdrvLifecycle, ActivationRunsChildrenFirstAndWidensPermissions)
{
    Pair p(inactive_rw);
    // The same edge object is looked at before and after, since activation changes its permissions
    // in place.
    BdrvChild *edge = p.fmt->file;
    // Inactive: the format asks only for reads.
    EXPECT_EQ(edge->perm, (uint64_t)BLK_PERM_CONSISTENT_READ);
    take_log();

    Error *err = nullptr;
    EXPECT_EQ(bdrv_activate(p.fmt, &err), 0) << take_error(err);
    EXPECT_FALSE(bdrv_is_inactive(p.fmt));
    EXPECT_FALSE(bdrv_is_inactive(p.file));
    EXPECT_EQ(edge->perm, 0xbu);
    // Only the format logs this event. That the child was activated shows in its flag and its
    // length calls; that it goes first is shown by the failure cases of the next test.
    EXPECT_EQ(only(take_log(), {"invalidate"}), Log{"invalidate:fmt"});
    // The length was read again.
    EXPECT_GE(test_node_state(p.file)->getlength_calls, 1);
    EXPECT_EQ(p.file->total_sectors, (1 << 20) / 512);

    // Already active: only the recursion, nothing re-read.
    int calls = test_node_state(p.file)->getlength_calls;
    // The count is saved beforehand, so a single further length read would show up here.
    EXPECT_EQ(bdrv_activate(p.fmt, &err), 0);
    EXPECT_EQ(only(take_log(), {"invalidate"}), Log{});
    EXPECT_EQ(test_node_state(p.file)->getlength_calls, calls);
}

TEST_F(BdrvLifecycle, FailedActivationStepsLeaveTheNodeInactive)
{
    {
        // Each block has its own pair, destroyed at the closing brace, so the next block can use
        // the same node names again.
        Pair p(inactive_rw);
        test_node_state(p.fmt)->fail_invalidate = true;
        Error *err = nullptr;
        EXPECT_EQ(bdrv_activate(p.fmt, &err), -EINVAL);
        EXPECT_EQ(take_error(err), "Test driver cannot re-read 'fmt'");
        EXPECT_TRUE(bdrv_is_inactive(p.fmt));
        // The child came first and stays active; the widened edge stays.
        EXPECT_FALSE(bdrv_is_inactive(p.file));
        EXPECT_EQ(p.fmt->file->perm, 0xbu);
    }
    {
        Pair p(inactive_rw);
        // A negative length acts as an error number. The child is activated first and fails, so
        // the format is not reached and both stay inactive. The caller gets -EINVAL; the EIO
        // survives only in the message.
        test_node_state(p.file)->length = -EIO;
        Error *err = nullptr;
        EXPECT_EQ(bdrv_activate(p.fmt, &err), -EINVAL);
        EXPECT_EQ(take_error(err),
                  std::string("Could not refresh total sector count: ") + strerror(EIO));
        EXPECT_TRUE(bdrv_is_inactive(p.file));
        EXPECT_TRUE(bdrv_is_inactive(p.fmt));
    }
    {
        Pair p(inactive_rw);
        // Here the child itself is activated, and the error number from the permission check comes
        // back unchanged.
        test_node_state(p.file)->refuse_check_perm = -EBUSY;
        Error *err = nullptr;
        EXPECT_EQ(bdrv_activate(p.file, &err), -EBUSY);
        EXPECT_EQ(take_error(err), "Test driver refuses permissions on 'file'");
        EXPECT_TRUE(bdrv_is_inactive(p.file));
    }
    {
        // A bare node has no driver, hence no medium to activate.
        BlockDriverState *bs = bdrv_new();
        Error *err = nullptr;
        EXPECT_EQ(bdrv_activate(bs, &err), -ENOMEDIUM);
        bdrv_unref(bs);
    }
}

TEST_F(BdrvLifecycle, InactivationGoesFromParentsToChildren)
{
    Pair p(BDRV_OPEN_READ_WRITE);
    Error *err = nullptr;
    // Each inactivation in these tests runs inside a drained section, so that no request is in
    // flight while the node gives up its permissions.
    bdrv_drained_begin(p.file);
    // Fmt is still active above it. Inactivating only the child would leave an active parent on an
    // inactive node, so the request must start at the top.
    EXPECT_EQ(bdrv_inactivate(p.file, &err), -EPERM);
    EXPECT_EQ(take_error(err), "Node has active parent node");
    bdrv_drained_end(p.file);

    take_log();
    // Inactivation moves on from fmt to file, so the section covers both nodes.
    bdrv_drain_all_begin();
    EXPECT_EQ(bdrv_inactivate(p.fmt, &err), 0) << take_error(err);
    bdrv_drain_all_end();
    EXPECT_TRUE(bdrv_is_inactive(p.fmt));
    EXPECT_TRUE(bdrv_is_inactive(p.file));
    EXPECT_EQ(p.fmt->file->perm, (uint64_t)BLK_PERM_CONSISTENT_READ);
    EXPECT_EQ(only(take_log(), {"inactivate"}), Log{"inactivate:fmt"});

    // Inactive already: nothing to do at the top.
    bdrv_drain_all_begin();
    EXPECT_EQ(bdrv_inactivate(p.fmt, &err), 0);
    bdrv_drain_all_end();
}

TEST_F(BdrvLifecycle, InactivationRefusedWhileAParentWritesOrTheDriverRefuses)
{
    BlockDriverState *bs = test_node_new(&bdrv_test_recfmt, "written");
    TestRootParent dev{.name = "dev"};
    // The root edge uses up this extra reference and gives it back on detaching; the creator's own
    // lasts until the final unref.
    bdrv_ref(bs);
    // Everything is shared, so the refusal comes from the write permission that the parent holds
    // and not from a sharing conflict.
    test_root_attach(&dev, bs, BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE, BLK_PERM_ALL,
                     &error_abort);
    Error *err = nullptr;
    bdrv_drained_begin(bs);
    EXPECT_EQ(bdrv_inactivate(bs, &err), -EPERM);
    EXPECT_EQ(take_error(err), std::string("Failed to inactivate node: ") + strerror(EPERM));
    EXPECT_FALSE(bdrv_is_inactive(bs));
    bdrv_drained_end(bs);
    test_root_detach(&dev);

    // With the writing parent gone, only the driver can still refuse. Its error number is both
    // returned and put into the message.
    test_node_state(bs)->inactivate_ret = -EIO;
    bdrv_drained_begin(bs);
    EXPECT_EQ(bdrv_inactivate(bs, &err), -EIO);
    EXPECT_EQ(take_error(err), std::string("Failed to inactivate node: ") + strerror(EIO));
    bdrv_drained_end(bs);
    bdrv_unref(bs);
}

} // namespace
