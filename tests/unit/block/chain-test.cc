// Reshaping the graph: overlays put on top, filters dropped, node
// replacement with and without skipping immovable edges (and the abort
// that puts every edge back), the chain walks past filters, frozen links,
// dropping intermediate images and inserting a node from options.
#include "block-test.h"
#include "block/block-chain.h"
#include "zobject/zdict.h"

#include <map>
#include <tuple>

namespace
{

// A parent class like the test root's, whose edges stay at their node
// (as a job's do).
BdrvChildClass stay_class()
{
    // The copy keeps the test root's other settings and callbacks, so stay_at_node is the sole
    // difference between the two classes and accounts for any difference in how their edges are
    // treated.
    BdrvChildClass k = test_root_class;
    k.stay_at_node = true;
    return k;
}
const BdrvChildClass test_stay_class = stay_class();

// Every edge of NODES with the node it points at and the parent list it
// sits in, for comparing a graph before and after.
using Snapshot = std::vector<std::tuple<BdrvChild *, BlockDriverState *, std::string>>;
// Rows keep the order of the lists, so two snapshots are equal only if the same edge objects point
// at the same nodes in the same positions. An edge that was removed and added again elsewhere in
// the list would show up.
Snapshot snapshot(std::initializer_list<BlockDriverState *> nodes)
{
    Snapshot s;
    for (BlockDriverState *bs : nodes) {
        BdrvChild *c;
        ZLIST_FOREACH(c, &bs->children, next)
        {
            s.emplace_back(c, c->bs, std::string("child of ") + bs->node_name);
        }
        // An edge between two listed nodes is recorded twice, once from each end, so a change that
        // updates one list and forgets the other is noticed.
        ZLIST_FOREACH(c, &bs->parents, next_parent)
        {
            s.emplace_back(c, c->bs, std::string("parent of ") + bs->node_name);
        }
        // The backing pointer is kept apart from the children list and gets a row of its own, with
        // a null edge as a mark and an empty name when there is no backing.
        s.emplace_back(nullptr, bs, "backing " + std::string(bs->backing ? bs->backing->name : ""));
    }
    return s;
}

class BdrvChain : public BlockTest
{
  protected:
    // Puts a root user on BS. The reference taken first belongs to the edge and goes away in
    // detach, so the test still has to drop its own. Sharing BLK_PERM_ALL lets several roots sit
    // on one node, even when one of them writes.
    BdrvChild *attach_root(TestRootParent *root, BlockDriverState *bs, const BdrvChildClass *klass,
                           uint64_t perm = BLK_PERM_CONSISTENT_READ)
    {
        bdrv_ref(bs);
        bdrv_graph_wrlock_drained();
        BdrvChild *c = bdrv_root_attach_child(bs, root->name.c_str(), klass, BDRV_CHILD_PRIMARY,
                                              perm, BLK_PERM_ALL, root, &error_abort);
        bdrv_graph_wrunlock();
        // Tests follow the edge and not the node: after a replacement, root->child->bs tells where
        // this user ended up.
        root->child = c;
        return c;
    }

    // Takes the edge, so it works on whichever node the edge points at by now, for example the
    // overlay after an append.
    static void detach(BdrvChild *c)
    {
        bdrv_graph_wrlock_drained();
        bdrv_root_unref_child(c);
        bdrv_graph_wrunlock();
    }

    // Replaces FROM by TO drained and under the write lock.
    static int replace(BlockDriverState *from, BlockDriverState *to, bool auto_skip,
                       std::string &msg)
    {
        Error *err = nullptr;
        // Both nodes are drained before the write lock is taken, and the drains end in reverse
        // order after it is released. The result and the message are handed back only then.
        bdrv_drained_begin(from);
        bdrv_drained_begin(to);
        bdrv_graph_wrlock();
        int ret = bdrv_replace_node_common(from, to, auto_skip, &err);
        bdrv_graph_wrunlock();
        bdrv_drained_end(to);
        bdrv_drained_end(from);
        msg = take_error(err);
        return ret;
    }

    // TOP -backing-> MID -backing-> BASE; the caller keeps one reference
    // to each.
    void make_chain()
    {
        top = test_node_new(&bdrv_test_recfmt, "top");
        mid = test_node_new(&bdrv_test_recfmt, "mid");
        base = test_node_new(&bdrv_test_leaf, "base");
        ASSERT_NE(test_attach(top, mid, "backing", BDRV_CHILD_COW, &error_abort), nullptr);
        ASSERT_NE(test_attach(mid, base, "backing", BDRV_CHILD_COW, &error_abort), nullptr);
    }

    void drop_chain()
    {
        // Only the test's own references go here. A node below stays alive for as long as the
        // backing edge above it holds it, so going from top to base frees each overlay before what
        // it reads from.
        bdrv_unref(top);
        bdrv_unref(mid);
        bdrv_unref(base);
    }

    // Null until make_chain has run, so drop_chain belongs only in tests that called it.
    BlockDriverState *top = nullptr, *mid = nullptr, *base = nullptr;
};

TEST_F(BdrvChain, AppendMovesTheUsersButNotTheOverlaysEdgeNorStayingOnes)
{
    BlockDriverState *old_top = test_node_new(&bdrv_test_leaf, "old");
    BlockDriverState *overlay = test_node_new(&bdrv_test_recfmt, "overlay");
    TestRootParent dev{.name = "dev"}, job{.name = "job"};
    // The two roots differ in class as well as in permissions: dev also writes and may be moved,
    // while job must be left on old_top.
    attach_root(&dev, old_top, &test_root_class, BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE);
    attach_root(&job, old_top, &test_stay_class);

    Error *err = nullptr;
    ASSERT_EQ(bdrv_append(overlay, old_top, &err), 0) << take_error(err);
    EXPECT_EQ(dev.child->bs, overlay);
    ASSERT_NE(overlay->backing, nullptr);
    EXPECT_EQ(overlay->backing->bs, old_top);
    EXPECT_EQ(overlay->backing->role, BDRV_CHILD_COW);
    EXPECT_EQ(job.child->bs, old_top) << "a stay-at-node edge stays";
    // The overlay's edge carries what the device needs of the data.
    EXPECT_TRUE(overlay->backing->perm & BLK_PERM_CONSISTENT_READ);

    // The edges sit on different nodes by now, dev's on overlay and job's on old_top. Both users
    // leave before the nodes' own references are dropped.
    detach(dev.child);
    detach(job.child);
    bdrv_unref(overlay);
    bdrv_unref(old_top);
}

TEST_F(BdrvChain, AppendingAFilterGivesItAFilteredPrimaryChild)
{
    BlockDriverState *node = test_node_new(&bdrv_test_leaf, "node");
    BlockDriverState *filter = test_node_new(&bdrv_test_recfilter_backing, "filter");
    TestRootParent dev{.name = "dev"};
    attach_root(&dev, node, &test_root_class);
    ASSERT_EQ(bdrv_append(filter, node, &error_abort), 0);
    // The role follows from the driver of the appended node: the same call gave a format overlay
    // the BDRV_CHILD_COW role in the test above.
    EXPECT_EQ(filter->backing->role, BDRV_CHILD_FILTERED | BDRV_CHILD_PRIMARY);
    EXPECT_EQ(bdrv_skip_filters(filter), node);
    EXPECT_EQ(bdrv_skip_implicit_filters(filter), filter) << "a user's filter is no implicit one";
    // Only this flag changes between the two calls, so it alone decides whether the implicit walk
    // steps over the filter.
    filter->implicit = true;
    EXPECT_EQ(bdrv_skip_implicit_filters(filter), node);
    // This helper accepts either kind of link, whereas bdrv_cow_child finds nothing here because
    // the filter's backing edge is a filtered one.
    EXPECT_EQ(bdrv_filter_or_cow_bs(filter), node);
    EXPECT_EQ(bdrv_cow_child(filter), nullptr);

    // Dropping it leaves its own edge alone and moves the device back.
    ASSERT_EQ(bdrv_drop_filter(filter, &error_abort), 0);
    EXPECT_EQ(dev.child->bs, node);
    EXPECT_EQ(filter->backing->bs, node);

    detach(dev.child);
    bdrv_unref(filter);
    bdrv_unref(node);
}

TEST_F(BdrvChain, WithoutSkippingTheFirstImmovableEdgeFailsAndNothingMoves)
{
    BlockDriverState *a = test_node_new(&bdrv_test_leaf, "a");
    BlockDriverState *b = test_node_new(&bdrv_test_leaf, "b");
    TestRootParent dev1{.name = "dev1"}, job{.name = "job"}, dev2{.name = "dev2"};
    // Parents are listed newest first: dev1, job, dev2.
    attach_root(&dev2, a, &test_root_class);
    // Placed in the middle of the list so that dev1 comes before the edge that refuses. The abort
    // then has a move to undo, which a refusal at the first edge would not test.
    attach_root(&job, a, &test_stay_class);
    attach_root(&dev1, a, &test_root_class);
    run_pending();
    Snapshot before = snapshot({a, b});
    // Snapshots hold no reference counts, so these are compared separately. A move undone without
    // returning its reference would pass the snapshot check and fail here.
    int refs_a = a->refcnt, refs_b = b->refcnt;

    std::string msg;
    EXPECT_EQ(replace(a, b, false, msg), -EINVAL);
    EXPECT_EQ(msg, "Should not change 'job' link to 'a'");
    run_pending();
    EXPECT_EQ(snapshot({a, b}), before) << "dev1 moved back by the abort";
    EXPECT_EQ(a->refcnt, refs_a);
    EXPECT_EQ(b->refcnt, refs_b);

    // A frozen edge blocks the replacement even when others may be skipped.
    dev2.child->frozen = true;
    // Skipping covers edges that stay at their node, not frozen ones, and the error differs too:
    // -EPERM here against -EINVAL for the job's edge.
    EXPECT_EQ(replace(a, b, true, msg), -EPERM);
    EXPECT_EQ(msg, "Cannot change 'dev2' link to 'a'");
    run_pending();
    EXPECT_EQ(snapshot({a, b}), before);
    // The next call has the same arguments as the refused one, so clearing the flag is what lets
    // it succeed.
    dev2.child->frozen = false;

    // With skipping, everything but the job's edge moves.
    EXPECT_EQ(replace(a, b, true, msg), 0) << msg;
    run_pending();
    EXPECT_EQ(dev1.child->bs, b);
    EXPECT_EQ(dev2.child->bs, b);
    EXPECT_EQ(job.child->bs, a);

    detach(dev1.child);
    detach(dev2.child);
    detach(job.child);
    bdrv_unref(a);
    bdrv_unref(b);
}

TEST_F(BdrvChain, WalksLookThroughFilters)
{
    make_chain();
    // The overlay is the node whose backing is the one asked for, so the top of the chain has
    // none.
    EXPECT_EQ(bdrv_find_overlay(top, top), nullptr);
    EXPECT_EQ(bdrv_find_overlay(top, mid), top);
    EXPECT_EQ(bdrv_find_overlay(top, base), mid);
    EXPECT_EQ(bdrv_find_base(top), base);
    EXPECT_EQ(bdrv_find_base(base), base);
    EXPECT_EQ(bdrv_cow_bs(top), mid);
    EXPECT_EQ(bdrv_cow_bs(base), nullptr);
    EXPECT_EQ(bdrv_cow_child(nullptr), nullptr);

    // The walk goes downwards and starts with the first node itself: top contains top, base does
    // not contain top, and a null base is never found.
    const struct {
        BlockDriverState *top, *base;
        bool contains;
    } rows[] = {{top, base, true}, {top, top, true}, {base, top, false}, {top, nullptr, false},
                {mid, base, true}};
    for (const auto &r : rows) {
        EXPECT_EQ(bdrv_chain_contains(r.top, r.base), r.contains)
            << bdrv_get_node_name(r.top) << " " << (r.base ? r.base->node_name : "none");
    }

    // A filter between mid and base is looked through.
    BlockDriverState *filter = test_node_new(&bdrv_test_recfilter_backing, "filter");
    bdrv_drained_begin(base);
    ASSERT_EQ(bdrv_append(filter, base, &error_abort), 0);
    bdrv_drained_end(base);
    EXPECT_EQ(mid->backing->bs, filter);
    // Although mid's edge now points at the filter, the overlay of base is still mid and not the
    // filter. bdrv_chain_contains, in contrast, does find the filter itself.
    EXPECT_EQ(bdrv_find_overlay(top, base), mid);
    EXPECT_EQ(bdrv_find_base(top), base);
    EXPECT_TRUE(bdrv_chain_contains(top, filter));

    ASSERT_EQ(bdrv_drop_filter(filter, &error_abort), 0);
    bdrv_unref(filter);
    drop_chain();
}

TEST_F(BdrvChain, FreezingTwiceFailsAndUnfreezingReleasesEveryLink)
{
    make_chain();
    Error *err = nullptr;
    // The range from top to base covers two links, top to mid and mid to base.
    ASSERT_EQ(bdrv_freeze_backing_chain(top, base, &err), 0) << take_error(err);
    EXPECT_TRUE(top->backing->frozen);
    EXPECT_TRUE(mid->backing->frozen);
    EXPECT_TRUE(bdrv_is_backing_chain_frozen(top, base, nullptr));
    // This shorter range has a single link, which the wider freeze already holds. The message
    // names the link with both of its ends.
    EXPECT_EQ(bdrv_freeze_backing_chain(mid, base, &err), -EPERM);
    EXPECT_EQ(take_error(err), "Cannot change 'backing' link from 'mid' to 'base'");

    // A frozen link blocks replacing its node.
    std::string msg;
    BlockDriverState *other = test_node_new(&bdrv_test_leaf, "other");
    EXPECT_EQ(replace(mid, other, true, msg), -EPERM);
    EXPECT_EQ(msg, "Cannot change 'backing' link to 'mid'");

    bdrv_unfreeze_backing_chain(top, base);
    EXPECT_FALSE(top->backing->frozen);
    EXPECT_FALSE(mid->backing->frozen);
    // A null base extends the range to the end of the chain, so this covers every link below top.
    EXPECT_FALSE(bdrv_is_backing_chain_frozen(top, nullptr, nullptr));

    // A node that forbids it refuses before anything is frozen.
    base->never_freeze = true;
    EXPECT_EQ(bdrv_freeze_backing_chain(top, nullptr, &err), -EPERM);
    EXPECT_EQ(take_error(err), "Cannot freeze 'backing' link to 'base'");
    // The link from top to mid could have been frozen by itself, but the refusal further down must
    // not leave it half done.
    EXPECT_FALSE(top->backing->frozen);
    // Ending the range at mid leaves out the link to base, so never_freeze on base does not matter
    // and only one link is frozen.
    ASSERT_EQ(bdrv_freeze_backing_chain(top, mid, &err), 0);
    EXPECT_TRUE(top->backing->frozen);
    EXPECT_FALSE(mid->backing->frozen);
    bdrv_unfreeze_backing_chain(top, mid);

    bdrv_unref(other);
    drop_chain();
}

TEST_F(BdrvChain, DropIntermediateNeedsBaseInTheChain)
{
    make_chain();
    BlockDriverState *active = test_node_new(&bdrv_test_recfmt, "active");
    ASSERT_NE(test_attach(active, top, "backing", BDRV_CHILD_COW, &error_abort), nullptr);
    BlockDriverState *stranger = test_node_new(&bdrv_test_leaf, "stranger");
    run_pending();
    Snapshot before = snapshot({active, top, mid, base, stranger});
    // Empties the log, so that the change_backing entries checked below can come only from the
    // drop calls.
    take_log();

    EXPECT_EQ(bdrv_drop_intermediate(top, stranger, "x.img", false), -EIO);
    // Both nodes are in the chain but in the wrong order: top is not below base.
    EXPECT_EQ(bdrv_drop_intermediate(base, top, "x.img", false), -EIO);
    run_pending();
    EXPECT_EQ(snapshot({active, top, mid, base, stranger}), before);
    EXPECT_TRUE(only(take_log(), {"change_backing"}).empty());

    // Dropping top and mid: the active layer's edge moves to base and its
    // image records the new name.
    EXPECT_EQ(bdrv_drop_intermediate(top, base, "base.img", false), 0);
    run_pending();
    EXPECT_EQ(active->backing->bs, base);
    // Exactly one entry is expected, with the name passed in, not the node's own, and the format
    // name of base's driver.
    EXPECT_EQ(only(take_log(), {"change_backing"}),
              std::vector<std::string>{"change_backing:active:base.img:test-leaf"});

    bdrv_unref(active);
    bdrv_unref(stranger);
    // top and mid have left the active chain, but the test's references kept them alive until
    // here.
    drop_chain();
}

TEST_F(BdrvChain, InsertNodeNeedsAKnownDriver)
{
    BlockDriverState *bs = test_node_new(&bdrv_test_leaf, "bs");
    Error *err = nullptr;
    take_log();
    ZDict *opts = zdict_new();
    zdict_put_str(opts, "node-name", "new");
    EXPECT_EQ(bdrv_insert_node(bs, opts, 0, &err), nullptr);
    EXPECT_EQ(take_error(err), "driver is not specified");
    // A fresh dictionary is built because the call takes over the one it is given, on failure as
    // well, and the test must not touch it afterwards.
    opts = zdict_new();
    zdict_put_str(opts, "driver", "no-such-driver");
    EXPECT_EQ(bdrv_insert_node(bs, opts, 0, &err), nullptr);
    EXPECT_EQ(take_error(err), "Unknown driver: 'no-such-driver'");
    EXPECT_EQ(bdrv_find_node("new"), nullptr);
    EXPECT_TRUE(take_log().empty()) << "nothing was opened";
    bdrv_unref(bs);
}

TEST_F(BdrvChain, WhatAMirrorMayReplace)
{
    BlockDriverState *node = test_node_new(&bdrv_test_leaf, "node");
    BlockDriverState *filter = test_node_new(&bdrv_test_recfilter_backing, "filter");
    ASSERT_EQ(bdrv_append(filter, node, &error_abort), 0);
    EXPECT_TRUE(bdrv_recurse_can_replace(filter, node));
    EXPECT_TRUE(bdrv_recurse_can_replace(node, node));
    // The search runs from the first node down through filters, so a filter above the node is not
    // reached. A null start gives false.
    EXPECT_FALSE(bdrv_recurse_can_replace(node, filter));
    EXPECT_FALSE(bdrv_recurse_can_replace(nullptr, node));

    Error *err = nullptr;
    EXPECT_EQ(check_to_replace_node(filter, "node", &err), node);
    EXPECT_EQ(check_to_replace_node(filter, "nope", &err), nullptr);
    EXPECT_EQ(take_error(err), "Failed to find node with node-name='nope'");
    EXPECT_EQ(check_to_replace_node(node, "filter", &err), nullptr);
    EXPECT_EQ(take_error(err),
              "Cannot replace 'filter' by a node mirrored from 'node', because it cannot be "
              "guaranteed that doing so would not lead to an abrupt change of visible data");
    // The same Error object serves as the reason and as the key for unblocking, so it must live
    // until the block is lifted. The graph is unchanged, and this lookup succeeded before the
    // block was set.
    Error *blocker = nullptr;
    error_setg(&blocker, "node is busy");
    bdrv_op_block(node, BLOCK_OP_TYPE_REPLACE, blocker);
    EXPECT_EQ(check_to_replace_node(filter, "node", &err), nullptr);
    EXPECT_EQ(take_error(err), "Node 'node' is busy: node is busy");
    bdrv_op_unblock(node, BLOCK_OP_TYPE_REPLACE, blocker);
    error_free(blocker);

    ASSERT_EQ(bdrv_drop_filter(filter, &error_abort), 0);
    bdrv_unref(filter);
    bdrv_unref(node);
}

}  // namespace
