// Interval tree over closed 64-bit ranges: an augmented red-black tree
// that finds every stored range overlapping a query.  Writers are
// serialised by the owner; every child and root link is written with a
// single atomic store, so a concurrent reader never sees a torn pointer.
#pragma once

#include "util/osdep.h"

#define RB_RED 0
#define RB_BLACK 1

typedef struct RBNode {
    uintptr_t rb_parent_color = 0;  // parent address, colour in bit 0
    struct RBNode *rb_right = nullptr;
    struct RBNode *rb_left = nullptr;
} RBNode;

typedef struct RBRoot {
    RBNode *rb_node = nullptr;
} RBRoot;

typedef struct RBRootLeftCached {
    RBRoot rb_root = {};
    RBNode *rb_leftmost = nullptr;  // the node with the smallest start
} RBRootLeftCached;

typedef struct RBAugmentCallbacks {
    void (*propagate)(RBNode *node, RBNode *stop) = nullptr;
    void (*copy)(RBNode *old, RBNode *new_) = nullptr;
    void (*rotate)(RBNode *old, RBNode *new_) = nullptr;
} RBAugmentCallbacks;

// Covers START .. LAST inclusive; the caller owns the memory.
typedef struct IntervalTreeNode {
    RBNode rb = {};
    uint64_t start = 0;
    uint64_t last = 0;
    uint64_t subtree_last = 0;  // largest LAST in this subtree
} IntervalTreeNode;

void interval_tree_insert(IntervalTreeNode *node, RBRootLeftCached *root);
void interval_tree_remove(IntervalTreeNode *node, RBRootLeftCached *root);
// Overlapping nodes in start order (equal starts: insertion order).
IntervalTreeNode *interval_tree_iter_first(RBRootLeftCached *root, uint64_t start, uint64_t last);
IntervalTreeNode *interval_tree_iter_next(IntervalTreeNode *node, uint64_t start, uint64_t last);
