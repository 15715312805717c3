// Interval tree: red-black insertion and deletion with the augmentation
// callbacks that keep subtree_last right through rotations and splices,
// and the overlap searches that prune subtrees by subtree_last.
#include "util/osdep.h"
#include "util/interval-tree.h"
#include "util/atomic.h"

static_assert(std::is_standard_layout_v<IntervalTreeNode>);

// ---- Red-black node helpers ----

static inline RBNode *rb_parent_of(uintptr_t pc)
{
    return reinterpret_cast<RBNode *>(pc & ~(uintptr_t)1);
}

static inline RBNode *rb_parent(const RBNode *n)
{
    return rb_parent_of(n->rb_parent_color);
}

// The parent of a red node: the colour bit is 0.
static inline RBNode *rb_red_parent(const RBNode *red)
{
    return reinterpret_cast<RBNode *>(red->rb_parent_color);
}

static inline bool rb_is_black_pc(uintptr_t pc)
{
    return pc & 1;
}

static inline bool rb_is_black(const RBNode *n)
{
    return rb_is_black_pc(n->rb_parent_color);
}

static inline bool rb_is_red(const RBNode *n)
{
    return !rb_is_black(n);
}

static inline void rb_set_black(RBNode *n)
{
    n->rb_parent_color |= RB_BLACK;
}

static inline void rb_set_parent(RBNode *n, RBNode *p)
{
    n->rb_parent_color = (n->rb_parent_color & 1) | reinterpret_cast<uintptr_t>(p);
}

static inline void rb_set_parent_color(RBNode *n, RBNode *p, int color)
{
    n->rb_parent_color = reinterpret_cast<uintptr_t>(p) | color;
}

// Every link store is one atomic store, for concurrent readers.
static inline void rb_write(RBNode **link, RBNode *value)
{
    zatomic_set(link, value);
}

static inline void rb_change_child(RBNode *old, RBNode *new_, RBNode *parent, RBRoot *root)
{
    if (parent) {
        if (parent->rb_left == old) {
            rb_write(&parent->rb_left, new_);
        } else {
            rb_write(&parent->rb_right, new_);
        }
    } else {
        rb_write(&root->rb_node, new_);
    }
}

// NEW_ takes OLD's place and colour; OLD becomes NEW_'s child with COLOR.
static inline void rb_rotate_set_parents(RBNode *old, RBNode *new_, RBRoot *root, int color)
{
    RBNode *parent = rb_parent(old);
    new_->rb_parent_color = old->rb_parent_color;
    rb_set_parent_color(old, new_, color);
    rb_change_child(old, new_, parent, root);
}

static RBNode *rb_next(const RBNode *node)
{
    if (node->rb_right) {
        node = node->rb_right;
        while (node->rb_left) {
            node = node->rb_left;
        }
        return const_cast<RBNode *>(node);
    }
    RBNode *parent;
    while ((parent = rb_parent(node)) && node == parent->rb_right) {
        node = parent;
    }
    return parent;
}

// ---- Augmentation: subtree_last ----

static inline IntervalTreeNode *rb_to_itree(RBNode *rb)
{
    return reinterpret_cast<IntervalTreeNode *>(rb);
}

static inline uint64_t itree_compute_last(IntervalTreeNode *node)
{
    uint64_t max = node->last;
    if (node->rb.rb_left) {
        max = MAX(max, rb_to_itree(node->rb.rb_left)->subtree_last);
    }
    if (node->rb.rb_right) {
        max = MAX(max, rb_to_itree(node->rb.rb_right)->subtree_last);
    }
    return max;
}

static void itree_propagate(RBNode *rb, RBNode *stop)
{
    while (rb != stop) {
        IntervalTreeNode *node = rb_to_itree(rb);
        uint64_t last = itree_compute_last(node);
        if (node->subtree_last == last) {
            break;
        }
        node->subtree_last = last;
        rb = rb_parent(&node->rb);
    }
}

static void itree_copy(RBNode *old, RBNode *new_)
{
    rb_to_itree(new_)->subtree_last = rb_to_itree(old)->subtree_last;
}

static void itree_rotate(RBNode *old, RBNode *new_)
{
    IntervalTreeNode *o = rb_to_itree(old);
    IntervalTreeNode *n = rb_to_itree(new_);
    n->subtree_last = o->subtree_last;
    o->subtree_last = itree_compute_last(o);
}

static const RBAugmentCallbacks interval_tree_augment = {
    .propagate = itree_propagate,
    .copy = itree_copy,
    .rotate = itree_rotate,
};

// ---- Insertion ----

// Rebalancing after insertion and after removal has two mirror-image cases
// each; one body serves both, given which child link is NEAR (the side the
// node being fixed hangs on) and which is FAR.
using RBLink = RBNode *RBNode::*;

static inline RBLink rb_other_side(RBLink side)
{
    return side == &RBNode::rb_left ? &RBNode::rb_right : &RBNode::rb_left;
}

static void rb_insert_color(RBNode *node, RBRoot *root, void (*augment_rotate)(RBNode *, RBNode *))
{
    RBNode *parent = rb_red_parent(node);

    for (;;) {
        if (!parent) {
            // The root is black.
            rb_set_parent_color(node, nullptr, RB_BLACK);
            return;
        }
        if (rb_is_black(parent)) {
            return;
        }

        RBNode *gparent = rb_red_parent(parent);
        RBLink near = parent != gparent->rb_right ? &RBNode::rb_left : &RBNode::rb_right;
        RBLink far = rb_other_side(near);
        RBNode *tmp = gparent->*far;
        if (tmp && rb_is_red(tmp)) {
            // Red uncle: recolour and move up two levels.
            rb_set_parent_color(tmp, gparent, RB_BLACK);
            rb_set_parent_color(parent, gparent, RB_BLACK);
            node = gparent;
            parent = rb_parent(node);
            rb_set_parent_color(node, parent, RB_RED);
            continue;
        }
        tmp = parent->*far;
        if (node == tmp) {
            // NODE is the inner grandchild: rotate it up over PARENT.
            tmp = node->*near;
            rb_write(&(parent->*far), tmp);
            rb_write(&(node->*near), parent);
            if (tmp) {
                rb_set_parent_color(tmp, parent, RB_BLACK);
            }
            rb_set_parent_color(parent, node, RB_RED);
            augment_rotate(parent, node);
            parent = node;
            tmp = node->*far;
        }
        // Rotate PARENT up over the grandparent.
        rb_write(&(gparent->*near), tmp);
        rb_write(&(parent->*far), gparent);
        if (tmp) {
            rb_set_parent_color(tmp, gparent, RB_BLACK);
        }
        rb_rotate_set_parents(gparent, parent, root, RB_RED);
        augment_rotate(gparent, parent);
        return;
    }
}

void interval_tree_insert(IntervalTreeNode *node, RBRootLeftCached *root)
{
    RBNode **link = &root->rb_root.rb_node;
    RBNode *rb_parent_node = nullptr;
    uint64_t start = node->start;
    uint64_t last = node->last;
    bool leftmost = true;

    while (*link) {
        rb_parent_node = *link;
        IntervalTreeNode *parent = rb_to_itree(rb_parent_node);
        if (parent->subtree_last < last) {
            parent->subtree_last = last;
        }
        if (start < parent->start) {
            link = &parent->rb.rb_left;
        } else {
            link = &parent->rb.rb_right;
            leftmost = false;
        }
    }

    node->subtree_last = last;
    node->rb.rb_parent_color = reinterpret_cast<uintptr_t>(rb_parent_node);  // red
    node->rb.rb_left = nullptr;
    node->rb.rb_right = nullptr;
    rb_write(link, &node->rb);

    if (leftmost) {
        root->rb_leftmost = &node->rb;
    }
    rb_insert_color(&node->rb, &root->rb_root, interval_tree_augment.rotate);
}

// ---- Removal ----

// Unlinks NODE; returns the parent at which the black height needs repair,
// or null.
static RBNode *rb_erase_augmented(RBNode *node, RBRoot *root, const RBAugmentCallbacks *augment)
{
    RBNode *child = node->rb_right;
    RBNode *tmp = node->rb_left;
    RBNode *parent;
    RBNode *rebalance;
    uintptr_t pc;

    if (!tmp) {
        // At most a right child, which takes the node's place and colour.
        pc = node->rb_parent_color;
        parent = rb_parent_of(pc);
        rb_change_child(node, child, parent, root);
        if (child) {
            child->rb_parent_color = pc;
            rebalance = nullptr;
        } else {
            rebalance = rb_is_black_pc(pc) ? parent : nullptr;
        }
        tmp = parent;
    } else if (!child) {
        // Only a left child.
        pc = node->rb_parent_color;
        tmp->rb_parent_color = pc;
        parent = rb_parent_of(pc);
        rb_change_child(node, tmp, parent, root);
        rebalance = nullptr;
        tmp = parent;
    } else {
        // Two children: the in-order successor takes the node's place.
        RBNode *successor = child;
        RBNode *child2;
        tmp = child->rb_left;
        if (!tmp) {
            // The successor is the right child.
            parent = successor;
            child2 = successor->rb_right;
            augment->copy(node, successor);
        } else {
            // The successor is the leftmost node of the right subtree.
            do {
                parent = successor;
                successor = tmp;
                tmp = tmp->rb_left;
            } while (tmp);
            child2 = successor->rb_right;
            rb_write(&parent->rb_left, child2);
            rb_write(&successor->rb_right, child);
            rb_set_parent(child, successor);
            augment->copy(node, successor);
            augment->propagate(parent, successor);
        }

        tmp = node->rb_left;
        rb_write(&successor->rb_left, tmp);
        rb_set_parent(tmp, successor);

        pc = node->rb_parent_color;
        tmp = rb_parent_of(pc);
        rb_change_child(node, successor, tmp, root);

        if (child2) {
            rb_set_parent_color(child2, parent, RB_BLACK);
            rebalance = nullptr;
        } else {
            rebalance = rb_is_black(successor) ? parent : nullptr;
        }
        successor->rb_parent_color = pc;
        tmp = successor;
    }

    augment->propagate(tmp, nullptr);
    return rebalance;
}

// Restores the black height below PARENT, one side of which lost a black node.
static void rb_erase_color(RBNode *parent, RBRoot *root, void (*augment_rotate)(RBNode *, RBNode *))
{
    RBNode *node = nullptr;
    RBNode *sibling;
    RBNode *tmp1;
    RBNode *tmp2;

    for (;;) {
        RBLink near = node != parent->rb_right ? &RBNode::rb_left : &RBNode::rb_right;
        RBLink far = rb_other_side(near);
        sibling = parent->*far;
        if (rb_is_red(sibling)) {
            // Red sibling: rotate it up over PARENT.
            tmp1 = sibling->*near;
            rb_write(&(parent->*far), tmp1);
            rb_write(&(sibling->*near), parent);
            rb_set_parent_color(tmp1, parent, RB_BLACK);
            rb_rotate_set_parents(parent, sibling, root, RB_RED);
            augment_rotate(parent, sibling);
            sibling = tmp1;
        }
        tmp1 = sibling->*far;
        if (!tmp1 || rb_is_black(tmp1)) {
            tmp2 = sibling->*near;
            if (!tmp2 || rb_is_black(tmp2)) {
                // Black nephews: recolour the sibling and move up.
                rb_set_parent_color(sibling, parent, RB_RED);
                if (rb_is_red(parent)) {
                    rb_set_black(parent);
                } else {
                    node = parent;
                    parent = rb_parent(node);
                    if (parent) {
                        continue;
                    }
                }
                return;
            }
            // Red near nephew: rotate it up over the sibling.
            tmp1 = tmp2->*far;
            rb_write(&(sibling->*near), tmp1);
            rb_write(&(tmp2->*far), sibling);
            rb_write(&(parent->*far), tmp2);
            if (tmp1) {
                rb_set_parent_color(tmp1, sibling, RB_BLACK);
            }
            augment_rotate(sibling, tmp2);
            tmp1 = sibling;
            sibling = tmp2;
        }
        // Red far nephew: rotate the sibling up over PARENT and recolour.
        tmp2 = sibling->*near;
        rb_write(&(parent->*far), tmp2);
        rb_write(&(sibling->*near), parent);
        rb_set_parent_color(tmp1, sibling, RB_BLACK);
        if (tmp2) {
            rb_set_parent(tmp2, parent);
        }
        rb_rotate_set_parents(parent, sibling, root, RB_BLACK);
        augment_rotate(parent, sibling);
        return;
    }
}

void interval_tree_remove(IntervalTreeNode *node, RBRootLeftCached *root)
{
    if (root->rb_leftmost == &node->rb) {
        root->rb_leftmost = rb_next(&node->rb);
    }
    RBNode *rebalance = rb_erase_augmented(&node->rb, &root->rb_root, &interval_tree_augment);
    if (rebalance) {
        rb_erase_color(rebalance, &root->rb_root, interval_tree_augment.rotate);
    }
}

// ---- Overlap searches ----

static inline IntervalTreeNode *itree_read(RBNode *const *link)
{
    return rb_to_itree(zatomic_read(link));
}

// The overlapping node with the smallest start in NODE's subtree.
static IntervalTreeNode *interval_tree_subtree_search(IntervalTreeNode *node, uint64_t start,
                                                     uint64_t last)
{
    for (;;) {
        IntervalTreeNode *left = itree_read(&node->rb.rb_left);
        if (left && left->subtree_last >= start) {
            node = left;
            continue;
        }
        if (node->start > last) {
            return nullptr;
        }
        if (node->last >= start) {
            return node;
        }
        IntervalTreeNode *right = itree_read(&node->rb.rb_right);
        if (!right || right->subtree_last < start) {
            return nullptr;
        }
        node = right;
    }
}

IntervalTreeNode *interval_tree_iter_first(RBRootLeftCached *root, uint64_t start, uint64_t last)
{
    IntervalTreeNode *node = itree_read(&root->rb_root.rb_node);
    if (!node || node->subtree_last < start) {
        return nullptr;
    }
    IntervalTreeNode *leftmost = rb_to_itree(root->rb_leftmost);
    if (leftmost->start > last) {
        return nullptr;
    }
    return interval_tree_subtree_search(node, start, last);
}

IntervalTreeNode *interval_tree_iter_next(IntervalTreeNode *node, uint64_t start, uint64_t last)
{
    RBNode *rb = zatomic_read(&node->rb.rb_right);
    for (;;) {
        // The right subtree first...
        if (rb) {
            IntervalTreeNode *right = rb_to_itree(rb);
            if (right->subtree_last >= start) {
                return interval_tree_subtree_search(right, start, last);
            }
        }
        // ...then up to the first ancestor reached from its left child.
        RBNode *prev;
        do {
            rb = rb_parent(&node->rb);
            if (!rb) {
                return nullptr;
            }
            prev = &node->rb;
            node = rb_to_itree(rb);
            rb = zatomic_read(&node->rb.rb_right);
        } while (prev == rb);

        if (node->start > last) {
            return nullptr;
        }
        if (node->last >= start) {
            return node;
        }
    }
}
