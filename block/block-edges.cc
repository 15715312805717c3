// The edges of the block graph: attaching, pointing an edge at another
// node and removing it, each as steps whose undo goes into the caller's
// transaction; the complete operations built from them; a node's file and
// backing children, inheritance links and driver-managed children.
#include "util/osdep.h"
#include "block/block.h"
#include "block/block-chain.h"
#include "block/graph-lock.h"
#include "system/bzl.h"
#include "util/error.h"
#include "util/transactions.h"

// The name a node goes by in messages: its user's, else its node name.
static const char *bdrv_parent_or_node_name(const BlockDriverState *bs)
{
    const char *name = bdrv_get_parent_name(bs);
    return name ? name : bs->node_name;
}

// Last step in the life of an edge, which must point at no node and be out of its parent's list of
// children. It drops no node reference: callers settle that themselves.
static void bdrv_child_free(BdrvChild *child)
{
    assert(!child->bs);
    assert(zuvo_in_main_thread());
    assert(!ZLIST_IS_INSERTED(child, next));
    g_free(child->name);
    g_free(child);
}

// ---- Linking ----

void bdrv_replace_child_noperm(BdrvChild *child, BlockDriverState *new_bs)
{
    // Neither permissions nor node references are touched in this function. Callers refresh the
    // former and account for the latter.
    BlockDriverState *old_bs = child->bs;

    assert(!child->frozen);
    // A parent that can see the new node must not run requests on it yet.
    assert(!new_bs || child->quiesced_parent);
    // Also rules out detaching an edge that has no node, since null would then replace null.
    assert(old_bs != new_bs);
    assert(zuvo_in_main_thread());
    // Moving between two nodes can't change context. An edge without a node has its contexts
    // matched by bdrv_attach_child_common before it gets here.
    if (old_bs && new_bs) {
        assert(old_bs->aio_context == new_bs->aio_context);
    }

    if (old_bs) {
        // detach runs while the edge still points at the old node; attach, further down, runs once
        // the pointer and the new node's parent list are both in place.
        if (child->klass->detach) {
            child->klass->detach(child);
        }
        ZLIST_REMOVE(child, next_parent);
    }

    child->bs = new_bs;

    if (new_bs) {
        ZLIST_INSERT_HEAD(&new_bs->parents, child, next_parent);
        if (child->klass->attach) {
            child->klass->attach(child);
        }
    }

    // Requests may flow again only once the new node is in place.
    if (child->quiesced_parent && (!new_bs || !new_bs->quiesce_counter)) {
        // With a drained new node this is skipped and the parent stays quiesced. With no new node
        // the quiesce ends here, which is why bdrv_replace_child_abort may have to begin it again.
        bdrv_parent_drained_end_single(child);
    }
}

// ---- Attaching ----

namespace
{

// Holds both contexts as they were before the attach, because matching them may have moved either
// side.
struct BdrvAttachChildCommonState {
    BdrvChild *child = nullptr;
    AioContext *old_parent_ctx = nullptr;
    AioContext *old_child_ctx = nullptr;
};

// old_bs carries the reference the edge held: commit drops it, abort hands it back to the edge.
struct BdrvReplaceChildState {
    BdrvChild *child = nullptr;
    BlockDriverState *old_bs = nullptr;
};

// A plain saved pointer; no reference is taken on the old node.
struct BdrvSetInheritsFrom {
    BlockDriverState *bs = nullptr;
    BlockDriverState *old_inherits_from = nullptr;
};

} // namespace

static void bdrv_attach_child_common_abort(void *opaque)
{
    BdrvAttachChildCommonState *s = static_cast<BdrvAttachChildCommonState *>(opaque);
    // Read first, because the detach below clears the edge's pointer.
    BlockDriverState *bs = s->child->bs;

    assert(zuvo_in_main_thread());
    assert_bdrv_graph_writable();
    bdrv_replace_child_noperm(s->child, nullptr);

    // Going back to a context the node was in before is not expected to fail, and error_abort ends
    // the program if it does.
    if (bs->aio_context != s->old_child_ctx) {
        bdrv_try_change_aio_context_locked(bs, s->old_child_ctx, nullptr, &error_abort);
    }

    if (bdrv_child_get_parent_aio_context(s->child) != s->old_parent_ctx) {
        // The edge is detached already, so nothing needs to skip it.
        Transaction *tran = tran_new();
        GHashTable *visited = g_hash_table_new(nullptr, nullptr);
        bool ret =
            s->child->klass->change_aio_ctx(s->child, s->old_parent_ctx, visited, tran, nullptr);
        // The set served just this one walk. The transaction is private as well and is committed
        // at once, since this is already the undo of another.
        g_hash_table_destroy(visited);
        assert(ret);
        tran_commit(tran);
    }

    // Gives up the reference that bdrv_attach_child_common took for the edge.
    bdrv_schedule_unref(bs);
    bdrv_child_free(s->child);
}

static TransactionActionDrv bdrv_attach_child_common_drv = {
    .abort = bdrv_attach_child_common_abort,
    .commit = nullptr,
    .clean = g_free,
};

// On failure this returns null with errp set, leaves tran without a new record and takes no
// reference. On success the edge holds a reference of its own, and the caller's is left alone.
BdrvChild *bdrv_attach_child_common(BlockDriverState *child_bs, const char *child_name,
                                    const BdrvChildClass *child_class, BdrvChildRole child_role,
                                    uint64_t perm, uint64_t shared_perm, void *opaque,
                                    Transaction *tran, Error **errp)
{
    // Saved before any move, because an abort needs the context the child started in.
    AioContext *child_ctx = child_bs->aio_context;

    assert(child_class->get_parent_desc);
    assert(zuvo_in_main_thread());

    // An inactive node grants consistent reads and nothing more: asking for that bit alone passes,
    // adding a write bit fails.
    if (bdrv_is_inactive(child_bs) && (perm & ~BLK_PERM_CONSISTENT_READ)) {
        g_autofree char *perm_names = bdrv_perm_names(perm);
        error_setg(errp, "Permission '%s' unavailable on inactive node", perm_names);
        return nullptr;
    }

    // Until it is linked, this local pointer is the sole handle on the edge. Zeroed memory leaves
    // its node null, so the failure path below can pass it straight to bdrv_child_free.
    BdrvChild *new_child = g_new0(BdrvChild, 1);
    new_child->name = g_strdup(child_name);
    new_child->klass = child_class;
    new_child->role = child_role;
    new_child->opaque = opaque;
    new_child->perm = perm;
    new_child->shared_perm = shared_perm;

    AioContext *parent_ctx = bdrv_child_get_parent_aio_context(new_child);
    if (child_ctx != parent_ctx) {
        Error *local_err = nullptr;
        int ret = bdrv_try_change_aio_context_locked(child_bs, parent_ctx, nullptr, &local_err);

        if (ret < 0 && child_class->change_aio_ctx) {
            // The child side refused: try moving the parent side instead.
            Transaction *aio_ctx_tran = tran_new();
            GHashTable *visited = g_hash_table_new(nullptr, nullptr);
            // Marks the new edge as visited, so the walk that moves the parent side does not
            // follow it.
            g_hash_table_add(visited, new_child);
            bool ret_child =
                child_class->change_aio_ctx(new_child, child_ctx, visited, aio_ctx_tran, nullptr);
            // Success on the parent side cancels the child's refusal, so its error is discarded
            // and ret cleared.
            if (ret_child) {
                error_free(local_err);
                local_err = nullptr;
                ret = 0;
            }
            // Zero commits the parent's move and -1 rolls back whatever part of it was done.
            tran_finalize(aio_ctx_tran, ret_child ? 0 : -1);
            g_hash_table_destroy(visited);
        }

        if (ret < 0) {
            error_propagate(errp, local_err);
            bdrv_child_free(new_child);
            return nullptr;
        }
    }

    // The edge's own reference, given up by the abort or when the edge is taken away later.
    bdrv_ref(child_bs);
    // The edge is not visible yet, so nothing can be in flight through it
    // and nothing needs polling.
    bdrv_parent_drained_begin_single(new_child);
    // Linking asserts a quiesced parent, hence the drain just before. The call lifts it again
    // unless child_bs is itself drained.
    bdrv_replace_child_noperm(new_child, child_bs);

    BdrvAttachChildCommonState *s = g_new(BdrvAttachChildCommonState, 1);
    *s = {.child = new_child, .old_parent_ctx = parent_ctx, .old_child_ctx = child_ctx};
    // From here the transaction owns the undo: if a later step fails, the caller finalises with an
    // error and must not free the edge itself.
    tran_add(tran, &bdrv_attach_child_common_drv, s);
    return new_child;
}

BdrvChild *bdrv_attach_child_noperm(BlockDriverState *parent_bs, BlockDriverState *child_bs,
                                    const char *child_name, const BdrvChildClass *child_class,
                                    BdrvChildRole child_role, Transaction *tran, Error **errp)
{
    assert(parent_bs->drv);
    assert(zuvo_in_main_thread());

    // If A already has B below it, making A a child of B would close a loop, and walks such as
    // bdrv_unset_inherits_from would not end.
    if (bdrv_recurse_has_child(child_bs, parent_bs)) {
        error_setg(errp, "Making '%s' a %s child of '%s' would create a cycle", child_bs->node_name,
                   child_name, parent_bs->node_name);
        return nullptr;
    }
    // Two inactive nodes may be linked; only an active parent over an inactive child is refused.
    if (bdrv_is_inactive(child_bs) && !bdrv_is_inactive(parent_bs)) {
        error_setg(errp, "Inactive '%s' can't be a %s child of active '%s'", child_bs->node_name,
                   child_name, parent_bs->node_name);
        return nullptr;
    }

    uint64_t perm, shared_perm;
    bdrv_get_cumulative_perm(parent_bs, &perm, &shared_perm);
    // perm and shared_perm go in by value as what the parent's users need, and come back through
    // the pointers as what this edge needs from child_bs. The null edge stands for one not yet
    // created.
    bdrv_child_perm(parent_bs, child_bs, nullptr, child_role, nullptr, perm, shared_perm, &perm,
                    &shared_perm);

    return bdrv_attach_child_common(child_bs, child_name, child_class, child_role, perm,
                                    shared_perm, parent_bs, tran, errp);
}

BdrvChild *bdrv_root_attach_child(BlockDriverState *child_bs, const char *child_name,
                                  const BdrvChildClass *child_class, BdrvChildRole child_role,
                                  uint64_t perm, uint64_t shared_perm, void *opaque, Error **errp)
{
    assert(zuvo_in_main_thread());
    Transaction *tran = tran_new();
    int ret;

    BdrvChild *child = bdrv_attach_child_common(child_bs, child_name, child_class, child_role, perm,
                                                shared_perm, opaque, tran, errp);
    if (!child) {
        // A negative value is what makes tran_finalize roll back; errp already holds the reason.
        ret = -EINVAL;
    } else {
        // The parent here need not be a node, so the refresh starts from the child.
        ret = bdrv_refresh_perms(child_bs, tran, errp);
    }
    tran_finalize(tran, ret);

    // The edge holds a reference of its own; the caller's goes, whatever
    // happened.
    bdrv_schedule_unref(child_bs);
    // After a failed refresh the rollback has already freed the edge, so the pointer must not be
    // handed out.
    return ret < 0 ? nullptr : child;
}

BdrvChild *bdrv_attach_child(BlockDriverState *parent_bs, BlockDriverState *child_bs,
                             const char *child_name, const BdrvChildClass *child_class,
                             BdrvChildRole child_role, Error **errp)
{
    assert(zuvo_in_main_thread());
    Transaction *tran = tran_new();
    int ret;

    BdrvChild *child = bdrv_attach_child_noperm(parent_bs, child_bs, child_name, child_class,
                                                child_role, tran, errp);
    if (!child) {
        ret = -EINVAL;
    } else {
        // Starts at the parent node, unlike bdrv_root_attach_child, because the parent has
        // permissions of its own to recompute.
        ret = bdrv_refresh_perms(parent_bs, tran, errp);
    }
    tran_finalize(tran, ret);

    // The caller's reference is used up on success and on failure alike. A caller that still needs
    // the node takes another one first.
    bdrv_schedule_unref(child_bs);
    return ret < 0 ? nullptr : child;
}

// ---- Replacing and removing ----

static void bdrv_replace_child_commit(void *opaque)
{
    BdrvReplaceChildState *s = static_cast<BdrvReplaceChildState *>(opaque);
    // Works from the record alone and leaves the edge untouched, because bdrv_remove_child's
    // commit frees the edge in the same transaction.
    bdrv_schedule_unref(s->old_bs);
}

static void bdrv_replace_child_abort(void *opaque)
{
    BdrvReplaceChildState *s = static_cast<BdrvReplaceChildState *>(opaque);
    // Kept aside because relinking overwrites the pointer, and the new node's reference is dropped
    // only after that.
    BlockDriverState *new_bs = s->child->bs;

    if (!s->child->bs) {
        // Detaching lifted the quiesce: put it back before relinking.
        bdrv_parent_drained_begin_single(s->child);
        // A rollback can't wait for requests here, so the parent has to be idle at once.
        assert(!bdrv_parent_drained_poll_single(s->child));
    }
    assert(s->child->quiesced_parent);
    bdrv_replace_child_noperm(s->child, s->old_bs);
    bdrv_unref(new_bs);
}

static TransactionActionDrv bdrv_replace_child_drv = {
    .abort = bdrv_replace_child_abort,
    .commit = bdrv_replace_child_commit,
    .clean = g_free,
};

void bdrv_replace_child_tran(BdrvChild *child, BlockDriverState *new_bs, Transaction *tran)
{
    assert(child->quiesced_parent);
    // A drained new node keeps bdrv_replace_child_noperm from ending the parent's quiesce, so an
    // abort still finds quiesced_parent set.
    assert(!new_bs || new_bs->quiesce_counter);

    BdrvReplaceChildState *s = g_new(BdrvReplaceChildState, 1);
    *s = {.child = child, .old_bs = child->bs};
    // The record has to be filled before the relink, as old_bs is read from the edge's current
    // pointer.
    tran_add(tran, &bdrv_replace_child_drv, s);

    if (new_bs) {
        // A reference for the edge to hold; the abort drops it again.
        bdrv_ref(new_bs);
    }
    // The old node's reference now belongs to the record.
    bdrv_replace_child_noperm(child, new_bs);
}

static void bdrv_remove_child_commit(void *opaque)
{
    // Freeing waits for the commit because an abort relinks this very edge to its old node.
    bdrv_child_free(static_cast<BdrvChild *>(opaque));
}

static TransactionActionDrv bdrv_remove_child_drv = {
    .abort = nullptr,
    .commit = bdrv_remove_child_commit,
    .clean = nullptr,
};

void bdrv_remove_child(BdrvChild *child, Transaction *tran)
{
    if (!child) {
        return;
    }
    // An edge without a node skips the detach, which asserts that the node really changes, and
    // goes straight to being freed.
    if (child->bs) {
        bdrv_replace_child_tran(child, nullptr, tran);
    }
    // The edge stays allocated until the commit, after which the caller's pointer is no longer
    // valid.
    tran_add(tran, &bdrv_remove_child_drv, child);
}

void bdrv_root_unref_child(BdrvChild *child)
{
    assert(zuvo_in_main_thread());
    // Saved because the edge is gone before the node's permissions and context are dealt with. No
    // transaction is involved, so nothing here can be undone.
    BlockDriverState *child_bs = child->bs;

    bdrv_replace_child_noperm(child, nullptr);
    bdrv_child_free(child);

    if (child_bs) {
        // A parent went away, so restrictions only loosen: nothing to report.
        (void)bdrv_refresh_perms(child_bs, nullptr, nullptr);
        // Tries to bring the node back to the main loop's context. A refusal is ignored, as a
        // remaining parent may need the node where it is.
        bdrv_try_change_aio_context_locked(child_bs, zuvo_get_aio_context(), nullptr, nullptr);
    }
    // The reference that the removed edge held.
    bdrv_schedule_unref(child_bs);
}

void bdrv_unref_child(BlockDriverState *parent, BdrvChild *child)
{
    assert(zuvo_in_main_thread());
    if (!child) {
        return;
    }
    // bdrv_attach_child_noperm stores the parent node in opaque, so this catches an edge that
    // belongs to another parent.
    assert(child->opaque == parent);
    // Has to come first: it reads the edge and its node, and the next call frees the edge.
    bdrv_unset_inherits_from(parent, child, nullptr);
    bdrv_root_unref_child(child);
}

// ---- Inheritance links ----

static void bdrv_set_inherits_from_abort(void *opaque)
{
    BdrvSetInheritsFrom *s = static_cast<BdrvSetInheritsFrom *>(opaque);
    s->bs->inherits_from = s->old_inherits_from;
}

static TransactionActionDrv bdrv_set_inherits_from_drv = {
    .abort = bdrv_set_inherits_from_abort,
    .commit = nullptr,
    .clean = g_free,
};

void bdrv_set_inherits_from(BlockDriverState *bs, BlockDriverState *new_inherits_from,
                            Transaction *tran)
{
    // Without a transaction the change is immediate and can't be undone.
    if (tran) {
        BdrvSetInheritsFrom *s = g_new(BdrvSetInheritsFrom, 1);
        *s = {.bs = bs, .old_inherits_from = bs->inherits_from};
        tran_add(tran, &bdrv_set_inherits_from_drv, s);
    }
    bs->inherits_from = new_inherits_from;
}

void bdrv_unset_inherits_from(BlockDriverState *root, BdrvChild *child, Transaction *tran)
{
    if (child->bs->inherits_from == root) {
        // Only when root has no other edge to the same node.
        BdrvChild *c;
        ZLIST_FOREACH(c, &root->children, next)
        {
            // If root has two edges to the same node, removing one keeps the link and removing the
            // second clears it.
            if (c != child && c->bs == child->bs) {
                break;
            }
        }
        // c is null only if the loop ran to its end, meaning no other edge was found.
        if (!c) {
            bdrv_set_inherits_from(child->bs, nullptr, tran);
        }
    }

    BdrvChild *c;
    ZLIST_FOREACH(c, &child->bs->children, next)
    {
        // Deeper nodes may name root directly, so the whole subtree is walked. One that root also
        // reaches through another direct edge keeps its link, by the same test as above.
        bdrv_unset_inherits_from(root, c, tran);
    }
}

bool bdrv_inherits_from_recursive(BlockDriverState *child, BlockDriverState *parent)
{
    // Follows the links upwards. A node counts as inheriting from itself, and a null child gives
    // false.
    while (child && child != parent) {
        child = child->inherits_from;
    }
    return child != nullptr;
}

// ---- File and backing children ----

int bdrv_set_file_or_backing_noperm(BlockDriverState *parent_bs, BlockDriverState *child_bs,
                                    bool is_backing, Transaction *tran, Error **errp)
{
    // Worked out before anything changes, because removing the old child may clear the very links
    // this walk follows.
    bool update_inherits_from = bdrv_inherits_from_recursive(child_bs, parent_bs);
    BdrvChild *child = is_backing ? parent_bs->backing : parent_bs->file;

    if (!parent_bs->drv) {
        // Only a node whose driver failed to reopen has none.
        error_setg(errp, "Node corrupted");
        return -EINVAL;
    }
    // Refused here with a message, since bdrv_replace_child_noperm would fail an assertion on a
    // frozen edge.
    if (child && child->frozen) {
        error_setg(errp, "Cannot change frozen '%s' link from '%s' to '%s'", child->name,
                   parent_bs->node_name, child->bs->node_name);
        return -EPERM;
    }
    // Filters pass whatever supports_backing says, as their filtered child may sit in the backing
    // slot.
    if (is_backing && !parent_bs->drv->is_filter && !parent_bs->drv->supports_backing) {
        error_setg(errp, "Driver '%s' of node '%s' does not support backing files",
                   parent_bs->drv->format_name, parent_bs->node_name);
        return -EINVAL;
    }

    BdrvChildRole role;
    if (parent_bs->drv->is_filter) {
        // A filter's child has the same role whichever of the two slots it is in.
        role = BDRV_CHILD_FILTERED | BDRV_CHILD_PRIMARY;
    } else if (is_backing) {
        role = BDRV_CHILD_COW;
    } else {
        // A format node's new file child takes the role of the old one.
        if (!child) {
            error_setg(errp, "Cannot set file child to format node without file child");
            return -EINVAL;
        }
        role = child->role;
    }

    if (child) {
        // Draining the child node quiesces its parents, as bdrv_replace_child_tran demands before
        // it detaches the edge.
        assert(child->bs->quiesce_counter);
        // Must precede the removal, which clears the child->bs that this call reads.
        bdrv_unset_inherits_from(parent_bs, child, tran);
        bdrv_remove_child(child, tran);
    }

    if (child_bs) {
        // Takes a reference for the new edge and leaves the caller's alone, unlike
        // bdrv_attach_child.
        child = bdrv_attach_child_noperm(parent_bs, child_bs, is_backing ? "backing" : "file",
                                         &child_of_bds, role, tran, errp);
        // The old child's removal is already in tran at this point, so the caller has to finalise
        // with the error to get it back.
        if (!child) {
            return -EINVAL;
        }
        // Suppose parent, mid and child inherit in a chain. Replacing mid by child makes child
        // inherit from parent directly.
        if (update_inherits_from) {
            bdrv_set_inherits_from(child_bs, parent_bs, tran);
        }
    }

    // Comes last so that the limits are worked out from the new set of children.
    bdrv_refresh_limits(parent_bs, tran, nullptr);
    return 0;
}

int bdrv_set_backing_hd(BlockDriverState *bs, BlockDriverState *backing_hd, Error **errp)
{
    assert(zuvo_in_main_thread());
    // The caller drains both bs and its current backing node beforehand. A null backing_hd just
    // removes the backing child.
    assert(bs->quiesce_counter > 0);
    if (bs->backing) {
        assert(bs->backing->bs->quiesce_counter > 0);
    }

    Transaction *tran = tran_new();
    int ret = bdrv_set_file_or_backing_noperm(bs, backing_hd, true, tran, errp);
    if (ret >= 0) {
        // Skipped if the graph change failed; either way the negative value makes tran_finalize
        // undo the recorded steps.
        ret = bdrv_refresh_perms(bs, tran, errp);
    }
    tran_finalize(tran, ret);
    return ret;
}

int bdrv_replace_child_bs(BdrvChild *child, BlockDriverState *new_bs, Error **errp)
{
    assert(zuvo_in_main_thread());
    BlockDriverState *old_bs = child->bs;
    // Measured before the swap, to tell afterwards whether the parents see a different size.
    int64_t old_len = bdrv_getlength(old_bs);

    // The commit drops the edge's reference to the old node, which must still exist for
    // bdrv_drained_end below.
    bdrv_ref(old_bs);
    // Both drains come before the write lock, since draining may have to wait for requests to
    // finish. They also meet the quiesce assertions in bdrv_replace_child_tran.
    bdrv_drained_begin(old_bs);
    bdrv_drained_begin(new_bs);
    bdrv_graph_wrlock();

    Transaction *tran = tran_new();
    bdrv_replace_child_tran(child, new_bs, tran);
    // Both nodes need a refresh: the old one loses a parent and the new one gains it.
    GSList *refresh_list = g_slist_prepend(nullptr, old_bs);
    refresh_list = g_slist_prepend(refresh_list, new_bs);
    int ret = bdrv_list_refresh_perms(refresh_list, nullptr, tran, errp);
    // Finalised with the lock still held, because a rollback relinks the edge.
    tran_finalize(tran, ret);
    g_slist_free(refresh_list);

    bdrv_graph_wrunlock();

    if (ret == 0) {
        int64_t new_len = bdrv_getlength(new_bs);
        // A failed length query on the new node is ignored. Going from 4096 to 8192 bytes reports
        // a resize; equal lengths stay silent.
        if (new_len >= 0 && new_len != old_len) {
            bdrv_parent_cb_resize(new_bs);
        }
    }

    bdrv_drained_end(old_bs);
    bdrv_drained_end(new_bs);
    bdrv_unref(old_bs);
    return ret;
}

// ---- Driver-managed children ----

void bdrv_add_child(BlockDriverState *parent_bs, BlockDriverState *child_bs, Error **errp)
{
    assert(zuvo_in_main_thread());
    if (!parent_bs->drv || !parent_bs->drv->bdrv_add_child) {
        error_setg(errp, "The node %s does not support adding a child",
                   bdrv_parent_or_node_name(parent_bs));
        return;
    }
    if (child_bs->bl.zoned == BLK_Z_HM && !parent_bs->drv->supports_zoned_children) {
        error_setg(errp, "Cannot add a %s child to a %s parent", "zoned",
                   "not support zoned children");
        return;
    }
    // A node already used elsewhere is refused, so the driver receives one without parents.
    if (!ZLIST_EMPTY(&child_bs->parents)) {
        error_setg(errp, "The node %s already has a parent", child_bs->node_name);
        return;
    }
    // The driver does the attaching. As nothing is returned, errp is the caller's one sign of
    // failure.
    parent_bs->drv->bdrv_add_child(parent_bs, child_bs, errp);
}

void bdrv_del_child(BlockDriverState *parent_bs, BdrvChild *child, Error **errp)
{
    assert(zuvo_in_main_thread());
    if (!parent_bs->drv || !parent_bs->drv->bdrv_del_child) {
        error_setg(errp, "The node %s does not support removing a child",
                   bdrv_parent_or_node_name(parent_bs));
        return;
    }

    BdrvChild *tmp;
    ZLIST_FOREACH(tmp, &parent_bs->children, next)
    {
        // Compares edges, not nodes: another parent's edge to the same node does not count as a
        // child here.
        if (tmp == child) {
            break;
        }
    }
    if (!tmp) {
        error_setg(errp, "The node %s does not have a child named %s",
                   bdrv_parent_or_node_name(parent_bs), bdrv_parent_or_node_name(child->bs));
        return;
    }
    // Reached only with an edge from the parent's own list; the driver carries out the removal and
    // reports through errp.
    parent_bs->drv->bdrv_del_child(parent_bs, child, errp);
}
