// Edges of the block graph: refused attaches and what they leave, backing
// children and their blockers, filters' primary children, replacements in
// aborted and committed transactions, frozen links, file and backing
// children, inheritance links, driver-managed children, operation
// blockers.
#include "block-test.h"
#include "util/transactions.h"

namespace
{

using Log = std::vector<std::string>;

// Builds small graphs of test nodes, changes their edges and checks what is left: child pointers,
// reference counts, blockers and exact error text. The fixture adds nothing to BlockTest; each
// test creates its nodes and drops its own references at the end. An edge made by test_attach
// leaves the caller's reference alone, while one made by test_root_attach uses up a reference,
// hence the bdrv_ref before it. A refused call leaves its message in err, and take_error hands it
// over so that the same err can serve the next call. Work may be deferred, so counts are read
// after run_pending or after the graph write lock is released.
class BdrvEdges : public BlockTest
{
};

// The edge from top to base is made first, so that each later refusal can be measured against a
// known graph: same count on top, no child under base, no parent over top.
TEST_F(BdrvEdges, CycleAndInactiveChildAreRefusedLeavingNoEdgeOrReference)
{
    BlockDriverState *top = test_node_new(&bdrv_test_recfmt, "top");
    BlockDriverState *base = test_node_new(&bdrv_test_recfmt, "base");
    Error *err = nullptr;
    ASSERT_NE(test_attach(top, base, "file", BDRV_CHILD_IMAGE, &err), nullptr) << take_error(err);
    run_pending();
    // Taken after run_pending so that nothing left over from the successful attach can shift the
    // count compared below.
    int top_refs = top->refcnt;

    // top already reaches base through "file", so this edge would close a loop of two nodes; the
    // next attach tries the shortest loop, a node under itself.
    EXPECT_EQ(test_attach(base, top, "backing", BDRV_CHILD_COW, &err), nullptr);
    EXPECT_EQ(take_error(err), "Making 'top' a backing child of 'base' would create a cycle");
    EXPECT_EQ(test_attach(top, top, "backing", BDRV_CHILD_COW, &err), nullptr);
    EXPECT_EQ(take_error(err), "Making 'top' a backing child of 'top' would create a cycle");
    run_pending();
    EXPECT_EQ(top->refcnt, top_refs);
    EXPECT_TRUE(ZLIST_EMPTY(&base->children));
    EXPECT_TRUE(ZLIST_EMPTY(&top->parents));

    BlockDriverState *inactive =
        test_node_new(&bdrv_test_leaf, "sleeper", BDRV_OPEN_READ_WRITE | BDRV_OPEN_INACTIVE);
    EXPECT_EQ(test_attach(top, inactive, "backing", BDRV_CHILD_COW, &err), nullptr);
    EXPECT_EQ(take_error(err), "Inactive 'sleeper' can't be a backing child of active 'top'");

    // A root parent may not take more than reads on an inactive node.
    TestRootParent dev{.name = "dev"};
    // The root attach uses up this reference even when it is refused: the count goes from 1 to 2
    // here and must be back at 1 after run_pending.
    bdrv_ref(inactive);
    EXPECT_EQ(test_root_attach(&dev, inactive, BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE,
                               BLK_PERM_ALL, &err),
              nullptr);
    EXPECT_EQ(take_error(err), "Permission 'consistent read, write' unavailable on inactive node");
    run_pending();
    EXPECT_EQ(inactive->refcnt, 1);

    bdrv_unref(top);
    bdrv_unref(base);
    bdrv_unref(inactive);
}

// The backing edge is checked from both ends: the fields it sets in the parent and the operations
// it blocks on the child. Detaching must undo both.
TEST_F(BdrvEdges, BackingChildBlocksAllButFourOperationsUntilDetached)
{
    // The node starts with BDRV_OPEN_NO_BACKING so that the test can see the attach clear it.
    BlockDriverState *fmt =
        test_node_new(&bdrv_test_recfmt, "fmt", BDRV_OPEN_READ_WRITE | BDRV_OPEN_NO_BACKING);
    BlockDriverState *base = test_node_new(&bdrv_test_leaf, "base");
    TestRootParent dev{.name = "dev0"};
    Error *err = nullptr;
    // This reference goes to the root edge. The root parent is there to give fmt the name 'dev0',
    // which the blocker's message quotes in place of the node name.
    bdrv_ref(fmt);
    ASSERT_NE(test_root_attach(&dev, fmt, BLK_PERM_CONSISTENT_READ, BLK_PERM_ALL, &err), nullptr);

    BdrvChild *c = test_attach(fmt, base, "backing", BDRV_CHILD_COW, &err);
    ASSERT_NE(c, nullptr) << take_error(err);
    EXPECT_EQ(fmt->backing, c);
    EXPECT_EQ(fmt->file, nullptr);
    EXPECT_FALSE(fmt->open_flags & BDRV_OPEN_NO_BACKING);
    // Over a COW child the parent asks for consistent reads alone and shares everything, so other
    // users of base are not shut out by permissions; the limits come from the operation blockers.
    EXPECT_EQ(c->perm, (uint64_t)BLK_PERM_CONSISTENT_READ);
    EXPECT_EQ(c->shared_perm, (uint64_t)BLK_PERM_ALL);

    const BlockOpType open_ops[] = {BLOCK_OP_TYPE_COMMIT_TARGET, BLOCK_OP_TYPE_STREAM,
                                    BLOCK_OP_TYPE_BACKUP_SOURCE, BLOCK_OP_TYPE_BACKUP_TARGET};
    for (int op = 0; op < BLOCK_OP_TYPE_MAX; op++) {
        bool open = std::find(std::begin(open_ops), std::end(open_ops), op) != std::end(open_ops);
        // The expected answer is the opposite of open: for BLOCK_OP_TYPE_STREAM it is false, for
        // BLOCK_OP_TYPE_RESIZE true. The operation number is printed on failure, since the loop
        // covers the whole enum.
        EXPECT_EQ(bdrv_op_is_blocked(base, (BlockOpType)op, &err), !open) << op;
        if (!open) {
            EXPECT_EQ(take_error(err), "Node 'base' is busy: node is used as backing hd of 'dev0'");
        }
        // Holds on both paths: a blocked operation's error was just taken, and an open one must
        // not have set any.
        EXPECT_EQ(err, nullptr);
    }
    // The blockers sit on the backing node, not on the node above it. Asking without an Error
    // pointer is allowed.
    EXPECT_FALSE(bdrv_op_is_blocked(fmt, BLOCK_OP_TYPE_RESIZE, nullptr));

    test_unref_child(fmt, c);
    EXPECT_EQ(fmt->backing, nullptr);
    EXPECT_EQ(fmt->backing_blocker, nullptr);
    EXPECT_TRUE(bdrv_op_blocker_is_empty(base));

    test_root_detach(&dev);
    bdrv_unref(fmt);
    bdrv_unref(base);
}

// Both rows attach under the name "file" with the same role, so the name cannot be what picks the
// pointer; the driver does. The edge must appear in one of filter->backing and filter->file and
// leave the other null.
TEST_F(BdrvEdges, FilterPrimaryChildIsFileOrBackingAsTheDriverSays)
{
    struct Row {
        BlockDriver *drv;
        bool backing;
    } rows[] = {{&bdrv_test_recfilter, false}, {&bdrv_test_recfilter_backing, true}};
    for (const Row &r : rows) {
        BlockDriverState *filter = test_node_new(r.drv, "filter");
        BlockDriverState *base = test_node_new(&bdrv_test_leaf, "base");
        Error *err = nullptr;
        BdrvChild *c =
            test_attach(filter, base, "file", BDRV_CHILD_FILTERED | BDRV_CHILD_PRIMARY, &err);
        ASSERT_NE(c, nullptr) << take_error(err);
        EXPECT_EQ(filter->backing, r.backing ? c : nullptr) << r.drv->format_name;
        EXPECT_EQ(filter->file, r.backing ? nullptr : c) << r.drv->format_name;
        // Not a COW child: nothing blocked.
        EXPECT_TRUE(bdrv_op_blocker_is_empty(base));
        bdrv_unref(filter);
        bdrv_unref(base);
    }
}

// The same replacement runs twice, first aborted and then committed. The change shows in the graph
// at once, before either outcome, and the abort has to put back the edge, the counts and the
// drained state.
TEST_F(BdrvEdges, ReplacementAbortedRestoresTheOldNodeCommittedReleasesItLater)
{
    BlockDriverState *fmt = test_node_new(&bdrv_test_recfmt, "fmt");
    BlockDriverState *old_bs = test_node_new(&bdrv_test_leaf, "old");
    BlockDriverState *new_bs = test_node_new(&bdrv_test_leaf, "new");
    Error *err = nullptr;
    BdrvChild *c = test_attach(fmt, old_bs, "file", BDRV_CHILD_IMAGE, &err);
    ASSERT_NE(c, nullptr) << take_error(err);
    run_pending();

    // Both nodes stay drained across the two transactions, so the edge sits on a drained node
    // whichever way it points.
    bdrv_drained_begin(old_bs);
    bdrv_drained_begin(new_bs);
    bdrv_graph_wrlock();
    Transaction *tran = tran_new();
    bdrv_replace_child_tran(c, new_bs, tran);
    EXPECT_EQ(c->bs, new_bs);
    EXPECT_EQ(fmt->file, c);
    // One reference from creation and one held by the edge. After the abort the edge's share
    // returns to the old node, giving 1 for new and 2 for old.
    EXPECT_EQ(new_bs->refcnt, 2);
    tran_abort(tran);
    EXPECT_EQ(c->bs, old_bs);
    EXPECT_EQ(fmt->file, c);
    EXPECT_EQ(new_bs->refcnt, 1);
    EXPECT_EQ(old_bs->refcnt, 2);
    // The edge is back on old_bs, which is still drained, so its parent must still be quiesced.
    EXPECT_TRUE(c->quiesced_parent);
    bdrv_graph_wrunlock();

    // Committed with the edge's reference the only one left on OLD.
    bdrv_unref(old_bs);
    bdrv_graph_wrlock();
    tran = tran_new();
    bdrv_replace_child_tran(c, new_bs, tran);
    tran_commit(tran);
    // The commit gives up the last reference, yet the node outlives it: closing waits until the
    // write lock is released.
    EXPECT_TRUE(is_live(old_bs));
    // Empties the log so that the "close:old" found below must come from the unlock.
    take_log();
    bdrv_graph_wrunlock();
    EXPECT_FALSE(is_live(old_bs));
    Log log = take_log();
    EXPECT_NE(std::find(log.begin(), log.end(), "close:old"), log.end());
    EXPECT_EQ(c->bs, new_bs);

    // Only the new node's drain is left to end, since old_bs no longer exists. Ending it lets the
    // parent resume.
    bdrv_drained_end(new_bs);
    EXPECT_FALSE(c->quiesced_parent);
    bdrv_unref(fmt);
    bdrv_unref(new_bs);
}

// The edge moves from 1 MiB to 1 MiB and then to 2 MiB, so the resize count goes 0, 0, 1: the
// parent hears of a changed length, not of every replacement.
TEST_F(BdrvEdges, ReplacingTheNodeOfAnEdgeTellsTheParentOfANewLength)
{
    BlockDriverState *a = test_node_new(&bdrv_test_leaf, "a", BDRV_OPEN_READ_WRITE, 1 << 20);
    BlockDriverState *same = test_node_new(&bdrv_test_leaf, "same", BDRV_OPEN_READ_WRITE, 1 << 20);
    BlockDriverState *longer =
        test_node_new(&bdrv_test_leaf, "longer", BDRV_OPEN_READ_WRITE, 2 << 20);
    TestRootParent dev{.name = "dev"};
    Error *err = nullptr;
    bdrv_ref(a);
    ASSERT_NE(test_root_attach(&dev, a, BLK_PERM_CONSISTENT_READ, BLK_PERM_ALL, &err), nullptr);

    EXPECT_EQ(bdrv_replace_child_bs(dev.child, same, &err), 0) << take_error(err);
    EXPECT_EQ(dev.child->bs, same);
    EXPECT_EQ(dev.resizes, 0);
    EXPECT_EQ(bdrv_replace_child_bs(dev.child, longer, &err), 0) << take_error(err);
    EXPECT_EQ(dev.child->bs, longer);
    EXPECT_EQ(dev.resizes, 1);
    // The edge took over the extra reference on a and released it when it moved on. It also let go
    // of same, so just longer counts two, its creation and the edge.
    EXPECT_EQ(a->refcnt, 1);
    EXPECT_EQ(same->refcnt, 1);
    EXPECT_EQ(longer->refcnt, 2);

    test_root_detach(&dev);
    bdrv_unref(a);
    bdrv_unref(same);
    bdrv_unref(longer);
}

// One backing link is set, refused while frozen, moved and cleared, with the graph write lock held
// around each change and the nodes drained beforehand.
TEST_F(BdrvEdges, FileAndBackingChildrenAndTheirRefusals)
{
    BlockDriverState *fmt = test_node_new(&bdrv_test_recfmt, "fmt");
    BlockDriverState *leaf = test_node_new(&bdrv_test_leaf, "leaf");
    BlockDriverState *base = test_node_new(&bdrv_test_leaf, "base");
    BlockDriverState *base2 = test_node_new(&bdrv_test_leaf, "base2");
    Error *err = nullptr;

    bdrv_drained_begin(fmt);
    bdrv_graph_wrlock();
    EXPECT_EQ(bdrv_set_backing_hd(fmt, base, &err), 0) << take_error(err);
    bdrv_graph_wrunlock();
    ASSERT_NE(fmt->backing, nullptr);
    EXPECT_EQ(fmt->backing->bs, base);
    EXPECT_STREQ(fmt->backing->name, "backing");
    EXPECT_EQ(fmt->backing->role, (BdrvChildRole)BDRV_CHILD_COW);

    // A frozen link stays as it is.
    fmt->backing->frozen = true;
    bdrv_drained_begin(base);
    bdrv_drained_begin(base2);
    bdrv_graph_wrlock();
    EXPECT_EQ(bdrv_set_backing_hd(fmt, base2, &err), -EPERM);
    EXPECT_EQ(take_error(err), "Cannot change frozen 'backing' link from 'fmt' to 'base'");
    EXPECT_EQ(fmt->backing->bs, base);
    // Thawed, the very call that failed with -EPERM succeeds, which shows that the flag alone was
    // in the way.
    fmt->backing->frozen = false;
    EXPECT_EQ(bdrv_set_backing_hd(fmt, base2, &err), 0) << take_error(err);
    EXPECT_EQ(fmt->backing->bs, base2);
    // The blockers travel with the link: base is released and base2 takes them on.
    EXPECT_TRUE(bdrv_op_blocker_is_empty(base));
    EXPECT_FALSE(bdrv_op_blocker_is_empty(base2));

    Transaction *tran = tran_new();
    // The false argument asks for a file child, which fmt lacks, having been given a backing child
    // alone. The two calls after it pass true and fail on the parent's driver instead.
    EXPECT_EQ(bdrv_set_file_or_backing_noperm(fmt, leaf, false, tran, &err), -EINVAL);
    EXPECT_EQ(take_error(err), "Cannot set file child to format node without file child");
    EXPECT_EQ(bdrv_set_file_or_backing_noperm(leaf, base, true, tran, &err), -EINVAL);
    EXPECT_EQ(take_error(err), "Driver 'test-leaf' of node 'leaf' does not support backing files");
    BlockDriver *drv = leaf->drv;
    // Without a driver the same call must stop at an earlier check and report a different error.
    // The pointer is put back before leaf is used again.
    leaf->drv = nullptr;
    EXPECT_EQ(bdrv_set_file_or_backing_noperm(leaf, base, true, tran, &err), -EINVAL);
    EXPECT_EQ(take_error(err), "Node corrupted");
    leaf->drv = drv;
    // All three calls were refused, so the abort must leave the backing link to base2 in place for
    // the next step.
    tran_abort(tran);

    // Clearing the backing child.
    EXPECT_EQ(bdrv_set_backing_hd(fmt, nullptr, &err), 0) << take_error(err);
    EXPECT_EQ(fmt->backing, nullptr);
    bdrv_graph_wrunlock();
    // Read after the unlock, when the edge's reference is gone and the one from creation remains.
    EXPECT_EQ(base2->refcnt, 1);

    bdrv_drained_end(base2);
    bdrv_drained_end(base);
    bdrv_drained_end(fmt);
    bdrv_unref(fmt);
    bdrv_unref(leaf);
    bdrv_unref(base);
    bdrv_unref(base2);
}

// fmt reaches below by two edges, and leaf through below. The links are set by hand, then c1 and
// c2 are taken away one at a time to see which links survive.
TEST_F(BdrvEdges, InheritanceLinksGoWithTheirLastEdge)
{
    // Read-only, so that its two edges to one node do not conflict.
    BlockDriverState *fmt = test_node_new(&bdrv_test_recfmt, "fmt", 0);
    BlockDriverState *leaf = test_node_new(&bdrv_test_leaf, "leaf");
    BlockDriverState *below = test_node_new(&bdrv_test_recfmt, "below");
    Error *err = nullptr;
    BdrvChild *c1 = test_attach(fmt, below, "file", BDRV_CHILD_IMAGE, &err);
    BdrvChild *c2 = test_attach(fmt, below, "extra", BDRV_CHILD_DATA, &err);
    ASSERT_NE(c1, nullptr);
    ASSERT_NE(c2, nullptr);
    BdrvChild *deep = test_attach(below, leaf, "file", BDRV_CHILD_IMAGE, &err);
    ASSERT_NE(deep, nullptr);
    below->inherits_from = fmt;
    leaf->inherits_from = fmt;

    // Another edge from fmt still reaches BELOW, so only LEAF lets go.
    bdrv_unset_inherits_from(fmt, c1, nullptr);
    EXPECT_EQ(below->inherits_from, fmt);
    EXPECT_EQ(leaf->inherits_from, nullptr);

    // Recorded in a transaction, the change is undone by its abort.
    Transaction *tran = tran_new();
    bdrv_set_inherits_from(below, nullptr, tran);
    EXPECT_EQ(below->inherits_from, nullptr);
    tran_abort(tran);
    EXPECT_EQ(below->inherits_from, fmt);

    // c2 still joins fmt to below, so the link outlives c1; removing c2 as well must clear it.
    test_unref_child(fmt, c1);
    EXPECT_EQ(below->inherits_from, fmt);
    test_unref_child(fmt, c2);
    EXPECT_EQ(below->inherits_from, nullptr);

    bdrv_unref(fmt);
    bdrv_unref(below);
    bdrv_unref(leaf);
}

// Each refusal is set up so that one condition stands in the way, and that condition is lifted
// before the next call. The add and delete functions are judged by err, then by the child list and
// the driver's log.
TEST_F(BdrvEdges, DriverManagedChildrenAndTheirRefusals)
{
    BlockDriverState *fmt = test_node_new(&bdrv_test_recfmt, "fmt");
    BlockDriverState *leaf = test_node_new(&bdrv_test_leaf, "leaf");
    BlockDriverState *other = test_node_new(&bdrv_test_recfmt, "other");
    BlockDriverState *child = test_node_new(&bdrv_test_leaf, "child");
    Error *err = nullptr;

    bdrv_add_child(leaf, child, &err);
    EXPECT_EQ(take_error(err), "The node leaf does not support adding a child");
    // fmt can add children, so the zoned model is what gets this refused. It is reset straight
    // after, letting the later call reach the check for an existing parent.
    child->bl.zoned = BLK_Z_HM;
    bdrv_add_child(fmt, child, &err);
    EXPECT_EQ(take_error(err), "Cannot add a zoned child to a not support zoned children parent");
    child->bl.zoned = BLK_Z_NONE;
    BdrvChild *taken = test_attach(other, child, "extra", BDRV_CHILD_DATA, &err);
    ASSERT_NE(taken, nullptr) << take_error(err);
    bdrv_add_child(fmt, child, &err);
    EXPECT_EQ(take_error(err), "The node child already has a parent");

    bdrv_del_child(leaf, taken, &err);
    EXPECT_EQ(take_error(err), "The node leaf does not support removing a child");
    // fmt can remove children, but taken hangs under other, so the lookup among fmt's own children
    // fails.
    bdrv_del_child(fmt, taken, &err);
    EXPECT_EQ(take_error(err), "The node fmt does not have a child named child");

    // Frees child of its parent, without which the add below would be refused again.
    test_unref_child(other, taken);
    take_log();
    bdrv_add_child(fmt, child, &err);
    EXPECT_EQ(err, nullptr) << take_error(err);
    ASSERT_FALSE(ZLIST_EMPTY(&fmt->children));
    // fmt had no children until now, so the first entry is the new edge.
    BdrvChild *added = ZLIST_FIRST(&fmt->children);
    EXPECT_EQ(added->bs, child);
    bdrv_del_child(fmt, added, &err);
    EXPECT_EQ(err, nullptr) << take_error(err);
    EXPECT_TRUE(ZLIST_EMPTY(&fmt->children));
    Log log = take_log();
    EXPECT_NE(std::find(log.begin(), log.end(), "add_child:fmt:child"), log.end());
    // The removal is logged with "extra", whereas the addition was logged with the node name
    // "child".
    EXPECT_NE(std::find(log.begin(), log.end(), "del_child:fmt:extra"), log.end());

    bdrv_unref(fmt);
    bdrv_unref(leaf);
    bdrv_unref(other);
    bdrv_unref(child);
}

// Two reasons overlap on one operation and one reason spans two operations, so removal by reason
// can be told apart from removal by operation.
TEST_F(BdrvEdges, BlockersAreKnownByTheirReasonNewestReportedFirst)
{
    BlockDriverState *bs = test_node_new(&bdrv_test_leaf, "busy");
    // Each Error serves both as the message and as the key for unblocking. The test keeps
    // ownership and frees them after the blockers are lifted.
    Error *job = nullptr;
    Error *user = nullptr;
    error_setg(&job, "a job runs on it");
    error_setg(&user, "the user froze it");

    EXPECT_TRUE(bdrv_op_blocker_is_empty(bs));
    bdrv_op_block(bs, BLOCK_OP_TYPE_RESIZE, job);
    bdrv_op_block(bs, BLOCK_OP_TYPE_RESIZE, user);
    bdrv_op_block(bs, BLOCK_OP_TYPE_EJECT, job);
    Error *err = nullptr;
    EXPECT_TRUE(bdrv_op_is_blocked(bs, BLOCK_OP_TYPE_RESIZE, &err));
    EXPECT_EQ(take_error(err), "Node 'busy' is busy: the user froze it");
    EXPECT_FALSE(bdrv_op_is_blocked(bs, BLOCK_OP_TYPE_STREAM, &err));
    EXPECT_EQ(err, nullptr);

    // Removes one reason from one operation; the older job reason still blocks resizing and is now
    // the one reported.
    bdrv_op_unblock(bs, BLOCK_OP_TYPE_RESIZE, user);
    EXPECT_TRUE(bdrv_op_is_blocked(bs, BLOCK_OP_TYPE_RESIZE, &err));
    EXPECT_EQ(take_error(err), "Node 'busy' is busy: a job runs on it");
    // A parent's name wins over the node name.
    TestRootParent dev{.name = "ide0-hd0"};
    bdrv_ref(bs);
    ASSERT_NE(test_root_attach(&dev, bs, BLK_PERM_CONSISTENT_READ, BLK_PERM_ALL, &err), nullptr);
    EXPECT_TRUE(bdrv_op_is_blocked(bs, BLOCK_OP_TYPE_EJECT, &err));
    EXPECT_EQ(take_error(err), "Node 'ide0-hd0' is busy: a job runs on it");

    // Lifts the job reason from both resize and eject in one call, which leaves the node with no
    // blockers.
    bdrv_op_unblock_all(bs, job);
    EXPECT_TRUE(bdrv_op_blocker_is_empty(bs));
    test_root_detach(&dev);
    error_free(job);
    error_free(user);
    bdrv_unref(bs);
}

} // namespace
