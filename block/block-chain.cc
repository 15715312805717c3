// Reshaping the graph: moving the parents of a node to another node in one
// transaction, overlays and filters put on top or dropped, the walks along
// backing chains that look through filters, frozen chain links and the
// dropping of intermediate images after a commit.  An edge that must not
// move (stay-at-node classes, or one found below the new node, which would
// make a loop) is skipped or refused; any failure is undone edge by edge by
// the transaction.
#include "util/osdep.h"
#include "block/block-chain.h"
#include "block/block.h"
#include "block/block-drivers.h"
#include "block/block-names.h"
#include "block/block-open.h"
#include "block/graph-lock.h"
#include "system/bzl.h"
#include "util/error.h"
#include "util/error-report.h"
#include "util/transactions.h"
#include "zobject/zdict.h"

#include <glib.h>

// ---- Children that make up a chain ----

BdrvChild *bdrv_cow_child(BlockDriverState *bs)
{
    // A filter gives null here even when it has a child: bdrv_append links a filter to the node
    // below under the name "backing" too, so the driver decides the kind of link, not the field.
    // Null and driverless nodes also give null, which lets walks run off the end of a chain
    // without checks.
    if (!bs || !bs->drv || bs->drv->is_filter) {
        return nullptr;
    }
    if (bs->backing) {
        assert(bs->backing->role & BDRV_CHILD_COW);
    }
    return bs->backing;
}

// The one step that follows a chain link by link, whatever the kind of node. The freeze functions
// and bdrv_chain_contains rely on it to visit filters as well as overlays.
BdrvChild *bdrv_filter_or_cow_child(BlockDriverState *bs)
{
    BdrvChild *cow = bdrv_cow_child(bs);
    BdrvChild *filtered = bdrv_filter_child(bs);
    // A node has one or the other, never both.
    assert(!(cow && filtered));
    return cow ? cow : filtered;
}

static BlockDriverState *child_bs(BdrvChild *c)
{
    return c ? c->bs : nullptr;
}

BlockDriverState *bdrv_cow_bs(BlockDriverState *bs)
{
    return child_bs(bdrv_cow_child(bs));
}

BlockDriverState *bdrv_filter_or_cow_bs(BlockDriverState *bs)
{
    return child_bs(bdrv_filter_or_cow_child(bs));
}

// With STOP_ON_EXPLICIT_FILTER the walk halts at the first node that is not implicit, filter or
// not. For an implicit filter F1 over an explicit filter F2 over an image,
// bdrv_skip_implicit_filters gives F2 and bdrv_skip_filters gives the image.
static BlockDriverState *bdrv_do_skip_filters(BlockDriverState *bs, bool stop_on_explicit_filter)
{
    if (!bs) {
        return nullptr;
    }
    while (!(stop_on_explicit_filter && !bs->implicit)) {
        BdrvChild *c = bdrv_filter_child(bs);
        if (!c) {
            // A filter in a working graph always has its child.
            assert(!bs->drv || !bs->drv->is_filter);
            break;
        }
        bs = c->bs;
    }
    return bs;
}

BlockDriverState *bdrv_skip_filters(BlockDriverState *bs)
{
    return bdrv_do_skip_filters(bs, false);
}

BlockDriverState *bdrv_skip_implicit_filters(BlockDriverState *bs)
{
    return bdrv_do_skip_filters(bs, true);
}

// Returns the node whose next in the backing chain is BS, or null when BS is not below ACTIVE.
// Both arguments are first moved past their filters, so the compare works on the nodes that hold
// data; asking for the overlay of ACTIVE itself gives null.
BlockDriverState *bdrv_find_overlay(BlockDriverState *active, BlockDriverState *bs)
{
    assert(zuvo_in_main_thread());
    bs = bdrv_skip_filters(bs);
    active = bdrv_skip_filters(active);
    while (active) {
        BlockDriverState *next = bdrv_backing_chain_next(active);
        // A null BS matches at the node that has nothing below it. bdrv_find_base uses this to get
        // the bottom of the chain.
        if (bs == next) {
            return active;
        }
        active = next;
    }
    return nullptr;
}

BlockDriverState *bdrv_find_base(BlockDriverState *bs)
{
    return bdrv_find_overlay(bs, nullptr);
}

// Compares each node before stepping down, filters included, so TOP contains itself and BASE may
// be a filter. A null BASE gives false, since the walk then ends with TOP null.
bool bdrv_chain_contains(BlockDriverState *top, BlockDriverState *base)
{
    while (top && top != base) {
        top = bdrv_filter_or_cow_bs(top);
    }
    return top != nullptr;
}

// ---- Replacing nodes ----

// Whether edge C may move to TO: not for a stay-at-node class, and not when
// C is found anywhere below TO (moving it would make a loop).
static bool should_update_child(BdrvChild *c, BlockDriverState *to)
{
    if (c->klass->stay_at_node) {
        return false;
    }

    // Breadth-first search from TO over all kinds of children. The FOUND set is keyed by pointer
    // and keeps a node reached by two paths from being queued twice.
    bool ret = true;
    GHashTable *found = g_hash_table_new(nullptr, nullptr);
    GQueue *queue = g_queue_new();
    g_hash_table_add(found, to);
    g_queue_push_tail(queue, to);
    while (ret && !g_queue_is_empty(queue)) {
        BlockDriverState *v = static_cast<BlockDriverState *>(g_queue_pop_head(queue));
        BdrvChild *c2;
        ZLIST_FOREACH(c2, &v->children, next)
        {
            // Edges are compared, not nodes: another parent's edge to the same node may still
            // move. In bdrv_append the fresh edge from the new node to the old top is met on the
            // first node searched, and so stays.
            if (c2 == c) {
                ret = false;
                break;
            }
            if (g_hash_table_contains(found, c2->bs)) {
                continue;
            }
            g_queue_push_tail(queue, c2->bs);
            g_hash_table_add(found, c2->bs);
        }
    }
    g_queue_free(queue);
    g_hash_table_destroy(found);
    return ret;
}

// Only records the moves in TRAN. On an error some edges may have moved already, and the caller
// must finalize TRAN with the failure to bring them back. Permissions are left for the caller to
// refresh once the graph has its new shape.
int bdrv_replace_node_noperm(BlockDriverState *from, BlockDriverState *to, bool auto_skip,
                             Transaction *tran, Error **errp)
{
    assert(from->quiesce_counter);
    assert(to->quiesce_counter);

    BdrvChild *c, *next;
    // Moving an edge takes it off the list being walked, so the next one is fetched beforehand.
    ZLIST_FOREACH_SAFE(c, &from->parents, next_parent, next)
    {
        assert(c->bs == from);
        if (!should_update_child(c, to)) {
            // AUTO_SKIP leaves such an edge on FROM without a word; without it a single edge of
            // this kind fails the whole replacement.
            if (auto_skip) {
                continue;
            }
            error_setg(errp, "Should not change '%s' link to '%s'", c->name, from->node_name);
            return -EINVAL;
        }
        // Tested after the skip above, so a frozen edge that would stay anyway does no harm, while
        // one that would have to move fails the call even with AUTO_SKIP.
        if (c->frozen) {
            error_setg(errp, "Cannot change '%s' link to '%s'", c->name, from->node_name);
            return -EPERM;
        }
        bdrv_replace_child_tran(c, to, tran);
    }
    return 0;
}

// Graph first, permissions second, both in one transaction, so that permissions are computed for
// the final graph and a refusal there also takes back the moved edges. The callers in this file
// hold the graph write lock around it.
int bdrv_replace_node_common(BlockDriverState *from, BlockDriverState *to, bool auto_skip,
                             Error **errp)
{
    assert(zuvo_in_main_thread());
    assert(from->quiesce_counter);
    assert(to->quiesce_counter);
    assert(bdrv_get_aio_context(from) == bdrv_get_aio_context(to));

    Transaction *tran = tran_new();
    GSList *refresh_list = nullptr;
    int ret = bdrv_replace_node_noperm(from, to, auto_skip, tran, errp);
    if (ret == 0) {
        // Both ends need a refresh: FROM has lost parents and TO has gained them.
        refresh_list = g_slist_prepend(refresh_list, to);
        refresh_list = g_slist_prepend(refresh_list, from);
        ret = bdrv_list_refresh_perms(refresh_list, nullptr, tran, errp);
    }
    // A negative RET rolls back each recorded step, zero commits them.
    tran_finalize(tran, ret);
    g_slist_free(refresh_list);
    return ret;
}

int bdrv_replace_node(BlockDriverState *from, BlockDriverState *to, Error **errp)
{
    return bdrv_replace_node_common(from, to, true, errp);
}

// Puts BS_NEW above BS_TOP: BS_NEW gets BS_TOP as its child, then takes over its other parents.
// The child is attached first so that should_update_child finds that edge below BS_NEW and leaves
// it alone; moved along with the rest, it would make BS_NEW its own child.
int bdrv_append(BlockDriverState *bs_new, BlockDriverState *bs_top, Error **errp)
{
    assert(zuvo_in_main_thread());
    assert(!bs_new->backing);

    bdrv_graph_wrlock_drained();
    Transaction *tran = tran_new();
    int ret;

    // The role must agree with the driver, since bdrv_cow_child asserts the COW role on the
    // backing link of a node that is no filter.
    BdrvChildRole role = bs_new->drv && bs_new->drv->is_filter
                             ? BDRV_CHILD_FILTERED | BDRV_CHILD_PRIMARY
                             : BDRV_CHILD_COW;
    BdrvChild *child =
        bdrv_attach_child_noperm(bs_new, bs_top, "backing", &child_of_bds, role, tran, errp);
    if (!child) {
        ret = -EINVAL;
    } else {
        // AUTO_SKIP has to be true, because the edge attached just above is now among the parents
        // of BS_TOP and would otherwise be refused.
        ret = bdrv_replace_node_noperm(bs_top, bs_new, true, tran, errp);
        if (ret == 0) {
            ret = bdrv_refresh_perms(bs_new, tran, errp);
        }
    }
    tran_finalize(tran, ret);

    bdrv_refresh_limits(bs_top, nullptr, nullptr);
    bdrv_graph_wrunlock();
    return ret;
}

// Opens a node from OPTIONS and moves the parents of BS to it. The two early failures drop OPTIONS
// here; from the open call on, this function no longer releases them. On success the caller gets
// the new node with the reference from the open, on failure null with ERRP set.
BlockDriverState *bdrv_insert_node(BlockDriverState *bs, ZDict *options, int flags, Error **errp)
{
    ERRP_GUARD();
    assert(zuvo_in_main_thread());
    AioContext *ctx = bdrv_get_aio_context(bs);

    const char *drvname = zdict_get_try_str(options, "driver");
    if (!drvname) {
        error_setg(errp, "driver is not specified");
        zobject_unref(options);
        return nullptr;
    }
    BlockDriver *drv = bdrv_find_format(drvname);
    if (!drv) {
        error_setg(errp, "Unknown driver: '%s'", drvname);
        zobject_unref(options);
        return nullptr;
    }

    // The name stays valid while the open holds the options.
    const char *node_name = zdict_get_try_str(options, "node-name");
    BlockDriverState *new_node_bs = bdrv_new_open_driver_opts(drv, node_name, options, flags, errp);
    assert(bdrv_get_aio_context(bs) == ctx);
    if (!new_node_bs) {
        error_prepend(errp, "Could not create node: ");
        return nullptr;
    }

    // BS may lose its last parent in the replacement, so this reference keeps it alive until its
    // drained section has ended.
    bdrv_ref(bs);
    // Both nodes must be quiesced, as bdrv_replace_node_common asserts. The drains begin before
    // the write lock is taken and end after it is released.
    bdrv_drained_begin(bs);
    bdrv_drained_begin(new_node_bs);
    bdrv_graph_wrlock();
    int ret = bdrv_replace_node(bs, new_node_bs, errp);
    bdrv_graph_wrunlock();
    bdrv_drained_end(new_node_bs);
    bdrv_drained_end(bs);
    bdrv_unref(bs);

    if (ret < 0) {
        error_prepend(errp, "Could not replace node: ");
        // Drops the reference from the open, as no caller will get the node.
        bdrv_unref(new_node_bs);
        return nullptr;
    }
    return new_node_bs;
}

// Moves the parents of BS to the node under it. BS must have a filtered or backing child. Its own
// link down is not one of its parent edges, so it keeps that child until it is freed or changed
// elsewhere.
int bdrv_drop_filter(BlockDriverState *bs, Error **errp)
{
    assert(zuvo_in_main_thread());
    bdrv_graph_rdlock_main_loop();
    BlockDriverState *child = bdrv_filter_or_cow_bs(bs);
    bdrv_graph_rdunlock_main_loop();

    // Draining the child quiesces BS above it too.
    bdrv_drained_begin(child);
    bdrv_graph_wrlock();
    int ret = bdrv_replace_node_common(bs, child, true, errp);
    bdrv_graph_wrunlock();
    bdrv_drained_end(child);
    return ret;
}

// ---- Freezing and dropping parts of a chain ----

bool bdrv_is_backing_chain_frozen(BlockDriverState *bs, BlockDriverState *base, Error **errp)
{
    // Looks at the links from BS down to BASE, not at the one below BASE; a null BASE means the
    // whole chain. ERRP is set just when the answer is true. CHILD is declared outside the loop
    // because the step to the next node uses it.
    BdrvChild *child;
    for (BlockDriverState *i = bs; i && i != base; i = child_bs(child)) {
        child = bdrv_filter_or_cow_child(i);
        if (child && child->frozen) {
            error_setg(errp, "Cannot change '%s' link from '%s' to '%s'", child->name, i->node_name,
                       child->bs->node_name);
            return true;
        }
    }
    return false;
}

// Refuses before it sets the first flag, hence the separate passes: a failure leaves no link half
// frozen. For A over B over C with BASE C, the links A to B and B to C are frozen and the link
// below C stays free. The flag is not a count, so a second freeze over an already frozen link
// gives -EPERM.
int bdrv_freeze_backing_chain(BlockDriverState *bs, BlockDriverState *base, Error **errp)
{
    assert(zuvo_in_main_thread());
    if (bdrv_is_backing_chain_frozen(bs, base, errp)) {
        return -EPERM;
    }

    BdrvChild *child;
    for (BlockDriverState *i = bs; i && i != base; i = child_bs(child)) {
        child = bdrv_filter_or_cow_child(i);
        if (child && child->bs->never_freeze) {
            error_setg(errp, "Cannot freeze '%s' link to '%s'", child->name, child->bs->node_name);
            return -EPERM;
        }
    }
    for (BlockDriverState *i = bs; i && i != base; i = child_bs(child)) {
        child = bdrv_filter_or_cow_child(i);
        if (child) {
            child->frozen = true;
        }
    }
    return 0;
}

// Must be called with the ends used for the freeze. Each link on the way is asserted to be frozen,
// so a wider range or a second unfreeze stops the program.
void bdrv_unfreeze_backing_chain(BlockDriverState *bs, BlockDriverState *base)
{
    assert(zuvo_in_main_thread());
    BdrvChild *child;
    for (BlockDriverState *i = bs; i && i != base; i = child_bs(child)) {
        child = bdrv_filter_or_cow_child(i);
        if (child) {
            assert(child->frozen);
            child->frozen = false;
        }
    }
}

// Moves the parents of TOP to BASE, which cuts TOP and the nodes between out of the chain, then
// has each moved parent record BASE as its new backing file. The reference taken here keeps TOP
// alive, since it may lose its last parent.
int bdrv_drop_intermediate(BlockDriverState *top, BlockDriverState *base,
                           const char *backing_file_str, bool backing_mask_protocol)
{
    assert(zuvo_in_main_thread());
    bdrv_ref(top);
    bdrv_drained_begin(base);
    bdrv_graph_wrlock();

    if (!top->drv || !base->drv || !bdrv_chain_contains(top, base)) {
        bdrv_graph_wrunlock();
        bdrv_drained_end(base);
        bdrv_unref(top);
        return -EIO;
    }

    // When BASE inherits its options through the dropped nodes, it takes
    // over what the top one inherited from.
    BlockDriverState *explicit_top = bdrv_skip_implicit_filters(top);
    // Worked out while the chain is still whole, but applied only after the links and file names
    // have been changed.
    bool update_inherits_from = bdrv_inherits_from_recursive(base, explicit_top);

    if (!backing_file_str) {
        bdrv_refresh_filename(base);
        backing_file_str = base->filename;
    }

    // The edges are noted before the move: afterwards they hang on BASE, mixed with parents BASE
    // already had. The list holds bare pointers to edges, which survive the move.
    GSList *updated_children = nullptr;
    BdrvChild *c;
    ZLIST_FOREACH(c, &top->parents, next_parent)
    {
        updated_children = g_slist_prepend(updated_children, c);
    }

    Error *local_err = nullptr;
    // AUTO_SKIP is false, as a parent left behind would keep the dropped nodes in use. One edge
    // that cannot move fails the whole call.
    int ret = bdrv_replace_node_common(top, base, false, &local_err);
    // The file-name updates may reopen nodes: they run unlocked.
    bdrv_graph_wrunlock();

    if (ret < 0) {
        error_report_err(local_err);
        // The exact reason goes to the error report and the caller sees -EIO. A failed file-name
        // update below returns its own code instead.
        ret = -EIO;
    } else {
        for (GSList *p = updated_children; p; p = p->next) {
            c = static_cast<BdrvChild *>(p->data);
            if (!c->klass->update_filename) {
                continue;
            }
            ret = c->klass->update_filename(c, base, backing_file_str, backing_mask_protocol,
                                            &local_err);
            if (ret < 0) {
                // The links updated so far stay updated.
                error_report_err(local_err);
                break;
            }
        }
        // A positive result from an update also counts as success and is turned into 0.
        if (ret >= 0) {
            if (update_inherits_from) {
                base->inherits_from = explicit_top->inherits_from;
            }
            ret = 0;
        }
    }

    g_slist_free(updated_children);
    bdrv_drained_end(base);
    bdrv_unref(top);
    return ret;
}

// ---- What a mirror job may replace ----

bool bdrv_recurse_can_replace(BlockDriverState *bs, BlockDriverState *to_replace)
{
    // True when TO_REPLACE is BS itself or is reached through filters, or when the driver answers
    // so for its children. A copy-on-write child is not followed here: with overlay A over B, B
    // may show other data than A, so B is refused.
    assert(zuvo_in_main_thread());
    if (!bs || !bs->drv) {
        return false;
    }
    if (bs == to_replace) {
        return true;
    }
    // The driver's own answer is final and comes before the filter rule.
    if (bs->drv->bdrv_recurse_can_replace) {
        return bs->drv->bdrv_recurse_can_replace(bs, to_replace);
    }
    BdrvChild *filtered = bdrv_filter_child(bs);
    if (filtered) {
        return bdrv_recurse_can_replace(filtered->bs, to_replace);
    }
    return false;
}

// Finds the node by name and tests it twice: against blockers of the replace operation, then for
// showing the same data as PARENT_BS. Returns it without taking a reference.
BlockDriverState *check_to_replace_node(BlockDriverState *parent_bs, const char *node_name,
                                        Error **errp)
{
    assert(zuvo_in_main_thread());
    BlockDriverState *to_replace_bs = bdrv_find_node(node_name);
    if (!to_replace_bs) {
        error_setg(errp, "Failed to find node with node-name='%s'", node_name);
        return nullptr;
    }
    if (bdrv_op_is_blocked(to_replace_bs, BLOCK_OP_TYPE_REPLACE, errp)) {
        return nullptr;
    }
    if (!bdrv_recurse_can_replace(parent_bs, to_replace_bs)) {
        error_setg(errp,
                   "Cannot replace '%s' by a node mirrored from '%s', because it cannot be "
                   "guaranteed that doing so would not lead to an abrupt change of visible data",
                   node_name, parent_bs->node_name);
        return nullptr;
    }
    return to_replace_bs;
}
