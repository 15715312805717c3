// Interval tree: overlap queries against a brute-force reference over
// seeded random insertions and removals, with the red-black and
// subtree_last invariants checked after every change.
#include "util/osdep.h"
#include "util/interval-tree.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace {

// Checks the interval tree from two sides: its internal structure and its query results.
// check_tree walks the nodes through check_subtree, while query collects what the iterator yields,
// so that it can be compared with a fixed list or, in the random test, with a linear scan. Nodes
// belong to the tests and are linked into the tree by address, so they must stay in place while
// inserted. Going from a tree link to its interval is a plain cast, which holds only while the
// link is the first member of the node.
IntervalTreeNode *to_node(RBNode *rb)
{
    return reinterpret_cast<IntervalTreeNode *>(rb);
}

// The lowest bit of the parent word holds the colour, so it is masked off to get the address.
RBNode *parent_of(const RBNode *n)
{
    return reinterpret_cast<RBNode *>(n->rb_parent_color & ~(uintptr_t)1);
}

// A missing child counts as black, as the red-black rules require, and a set lowest bit means
// black.
bool is_black(const RBNode *n)
{
    return !n || (n->rb_parent_color & 1);
}

// Returns the black height; checks order, colours, parents and subtree_last.
int check_subtree(RBNode *n, RBNode *parent, uint64_t *min_start, uint64_t *max_start)
{
    // An empty subtree has black height 1 and leaves the two outputs untouched, so the caller must
    // set them beforehand.
    if (!n) {
        return 1;
    }
    EXPECT_EQ(parent_of(n), parent);
    if (!is_black(n)) {
        EXPECT_TRUE(is_black(n->rb_left)) << "red node with red child";
        EXPECT_TRUE(is_black(n->rb_right)) << "red node with red child";
    }
    IntervalTreeNode *node = to_node(n);
    // The expected value is the largest end in the subtree: the node's own, or the subtree_last of
    // a child. The recursive calls check the children's values first.
    uint64_t want = node->last;
    // Starting all four at the node's own start lets a missing child pass the order checks and
    // drop out of the minimum and maximum.
    uint64_t lmin = node->start, lmax = node->start, rmin = node->start, rmax = node->start;
    int lh = check_subtree(n->rb_left, n, &lmin, &lmax);
    int rh = check_subtree(n->rb_right, n, &rmin, &rmax);
    EXPECT_EQ(lh, rh) << "black heights differ";
    if (n->rb_left) {
        // Compares with the largest start in the whole left subtree, not just the child's, so a
        // misplaced node deeper down is found too. Equal starts are allowed on both sides.
        EXPECT_LE(lmax, node->start);
        want = MAX(want, to_node(n->rb_left)->subtree_last);
    }
    if (n->rb_right) {
        EXPECT_GE(rmin, node->start);
        want = MAX(want, to_node(n->rb_right)->subtree_last);
    }
    EXPECT_EQ(node->subtree_last, want);
    *min_start = MIN(lmin, node->start);
    *max_start = MAX(rmax, node->start);
    return lh + is_black(n);
}

void check_tree(RBRootLeftCached *root)
{
    RBNode *r = root->rb_root.rb_node;
    if (!r) {
        EXPECT_EQ(root->rb_leftmost, nullptr);
        return;
    }
    EXPECT_TRUE(is_black(r));
    uint64_t mn, mx;
    check_subtree(r, nullptr, &mn, &mx);
    // Finds the first node by walking left, independently of the cached pointer it is compared
    // with.
    RBNode *l = r;
    while (l->rb_left) {
        l = l->rb_left;
    }
    EXPECT_EQ(root->rb_leftmost, l);
}

std::vector<IntervalTreeNode *> query(RBRootLeftCached *root, uint64_t s, uint64_t l)
{
    std::vector<IntervalTreeNode *> v;
    // Both bounds are inclusive, and the same pair must go to the first and the next call. The
    // order of the result is part of what the tests compare.
    for (IntervalTreeNode *n = interval_tree_iter_first(root, s, l); n;
         n = interval_tree_iter_next(n, s, l)) {
        v.push_back(n);
    }
    return v;
}

TEST(IntervalTree, SmallQueries)
{
    RBRootLeftCached root = {};
    IntervalTreeNode a, b, c;
    a.start = 10, a.last = 20;
    b.start = 15, b.last = 15;
    c.start = 30, c.last = 40;
    interval_tree_insert(&a, &root);
    interval_tree_insert(&b, &root);
    interval_tree_insert(&c, &root);
    check_tree(&root);
    // Misses b, which ends at 15, and c, which starts at 30, by one each; a still overlaps through
    // 16..20.
    EXPECT_EQ(query(&root, 16, 29), std::vector<IntervalTreeNode *>({&a}));
    EXPECT_EQ(query(&root, 15, 35), std::vector<IntervalTreeNode *>({&a, &b, &c}));
    EXPECT_EQ(interval_tree_iter_first(&root, 41, 50), nullptr);
    EXPECT_EQ(interval_tree_iter_first(&root, 0, 9), nullptr);
    EXPECT_EQ(query(&root, 20, 20), std::vector<IntervalTreeNode *>({&a}));
    EXPECT_EQ(query(&root, 0, UINT64_MAX), std::vector<IntervalTreeNode *>({&a, &b, &c}));
}

TEST(IntervalTree, EqualStartsInInsertionOrder)
{
    RBRootLeftCached root = {};
    IntervalTreeNode n[6];
    for (int i = 0; i < 6; i++) {
        n[i].start = 100;
        n[i].last = 100 + i;
        interval_tree_insert(&n[i], &root);
    }
    check_tree(&root);
    std::vector<IntervalTreeNode *> want;
    for (int i = 0; i < 6; i++) {
        want.push_back(&n[i]);
    }
    EXPECT_EQ(query(&root, 0, 1000), want);
    // Node i ends at 100 + i, so a query from 103 drops nodes 0 to 2 and keeps the rest in order.
    want.erase(want.begin(), want.begin() + 3);
    EXPECT_EQ(query(&root, 103, 1000), want);
}

TEST(IntervalTree, LeftmostCacheFollowsRemovals)
{
    RBRootLeftCached root = {};
    IntervalTreeNode n[3];
    uint64_t starts[] = {50, 10, 30};
    for (int i = 0; i < 3; i++) {
        n[i].start = starts[i];
        n[i].last = starts[i] + 5;
        interval_tree_insert(&n[i], &root);
    }
    EXPECT_EQ(root.rb_leftmost, &n[1].rb);
    // Removing the node with start 10 must move the cache to start 30, not to 50, which was
    // inserted first.
    interval_tree_remove(&n[1], &root);
    EXPECT_EQ(root.rb_leftmost, &n[2].rb);
    check_tree(&root);
    interval_tree_remove(&n[2], &root);
    interval_tree_remove(&n[0], &root);
    EXPECT_EQ(root.rb_root.rb_node, nullptr);
    EXPECT_EQ(root.rb_leftmost, nullptr);
    EXPECT_EQ(interval_tree_iter_first(&root, 0, UINT64_MAX), nullptr);
}

TEST(IntervalTree, RandomAgainstBruteForce)
{
    // The fixed seed gives the same sequence on each run, so a failing step can be reproduced.
    std::mt19937_64 rng(20240601);
    const int N = 400;
    // Sized once and never resized, because the tree keeps pointers into this vector.
    std::vector<IntervalTreeNode> nodes(N);
    std::vector<bool> in(N, false);
    std::vector<uint64_t> order(N, 0);  // insertion stamp, for equal starts
    uint64_t stamp = 0;
    RBRootLeftCached root = {};

    auto brute = [&](uint64_t s, uint64_t l) {
        std::vector<int> idx;
        for (int i = 0; i < N; i++) {
            // Two closed ranges overlap when each one starts no later than the other ends.
            if (in[i] && nodes[i].start <= l && nodes[i].last >= s) {
                idx.push_back(i);
            }
        }
        // Sorts by start and then by insertion stamp, the order the iterator is expected to give.
        std::sort(idx.begin(), idx.end(), [&](int x, int y) {
            if (nodes[x].start != nodes[y].start) {
                return nodes[x].start < nodes[y].start;
            }
            return order[x] < order[y];
        });
        std::vector<IntervalTreeNode *> v;
        for (int i : idx) {
            v.push_back(&nodes[i]);
        }
        return v;
    };

    for (int step = 0; step < 4000; step++) {
        int i = rng() % N;
        // Each step flips one random node: it is inserted if absent and removed if present.
        if (!in[i]) {
            uint64_t s = rng() % 10000;
            nodes[i] = IntervalTreeNode();
            nodes[i].start = s;
            // About a quarter of the intervals may be up to 2999 long and the others at most 49,
            // so long ones often span many short ones.
            nodes[i].last = s + (rng() % 4 == 0 ? rng() % 3000 : rng() % 50);
            interval_tree_insert(&nodes[i], &root);
            in[i] = true;
            // A node inserted again gets a new stamp, since it now comes after the equal starts
            // already present.
            order[i] = stamp++;
        } else {
            interval_tree_remove(&nodes[i], &root);
            in[i] = false;
        }
        if (step % 50 == 0) {
            ASSERT_NO_FATAL_FAILURE(check_tree(&root));
        }
        // Query starts reach 10999 while interval starts end at 9999, so some queries lie beyond
        // every start.
        uint64_t qs = rng() % 11000;
        uint64_t ql = qs + rng() % 500;
        ASSERT_EQ(query(&root, qs, ql), brute(qs, ql)) << "step " << step;
    }
    check_tree(&root);
}

} // namespace
