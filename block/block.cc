// Block nodes and the edges between them: creation, references and the
// close of a node, the node lists, operation blockers, the child class of
// node parents, and the transactional steps that attach, replace and
// remove edges.  Every graph change runs in the main thread under the
// graph write lock and records its undo in the caller's transaction.
#include "util/osdep.h"
#include "block/block.h"
#include "block/block-options.h"
#include "block/block-names.h"
#include "block/block-reopen.h"
#include "block/graph-lock.h"
#include "block/block-backend-seam.h"
#include "block/dirty-bitmap.h"
#include "block/blockdev.h"
#include "block/job.h"
#include "system/bzl.h"
#include "util/error.h"
#include "util/error-report.h"
#include "util/transactions.h"
#include "zobject/zdict.h"

// The first list holds a node from bdrv_new until bdrv_delete, the second those with a node name.
// bdrv_delete decides by the name whether to unlink from the second, so setting a name and joining
// that list must go together.
BdrvStates all_bdrv_states = ZTAILQ_HEAD_INITIALIZER(all_bdrv_states);
BdrvStates graph_bdrv_states = ZTAILQ_HEAD_INITIALIZER(graph_bdrv_states);

// Zero and positive results commit, negative ones roll back. TRAN is finished either way.
void tran_finalize(Transaction *tran, int ret)
{
    if (ret < 0) {
        tran_abort(tran);
    } else {
        tran_commit(tran);
    }
}

// ---- Nodes and references ----

BlockDriverState *bdrv_new(void)
{
    // Returns a node without driver or name, holding one reference that belongs to the caller.
    // g_new0 clears the fields not set here, so the empty name matches its absence from the list
    // of named nodes.
    assert(zuvo_in_main_thread());
    BlockDriverState *bs = g_new0(BlockDriverState, 1);
    ZLIST_INIT(&bs->dirty_bitmaps);
    for (auto &list : bs->op_blockers) {
        ZLIST_INIT(&list);
    }
    zuvo_mutex_init(&bs->reqs_lock);
    zuvo_mutex_init(&bs->dirty_bitmap_mutex);
    zuvo_co_queue_init(&bs->flush_queue);
    zuvo_co_mutex_init(&bs->bsc_modify_lock);
    bs->block_status_cache = g_new0(BdrvBlockStatusCache, 1);
    bs->refcnt = 1;
    bs->aio_context = zuvo_get_aio_context();

    // A node made inside drain-all sections is drained like all others,
    // so that the ends of those sections can end it too.
    for (unsigned int i = 0; i < bdrv_drain_all_sections(); i++) {
        bdrv_do_drained_begin_quiesce(bs, nullptr);
    }

    ZTAILQ_INSERT_TAIL(&all_bdrv_states, bs, bs_list);
    return bs;
}

// Null starts the walk, and null marks its end. BS must still be in the list, so fetch the next
// node before dropping a reference that may be the last.
BlockDriverState *bdrv_next_all_states(BlockDriverState *bs)
{
    assert(zuvo_in_main_thread());
    return bs ? ZTAILQ_NEXT(bs, bs_list) : ZTAILQ_FIRST(&all_bdrv_states);
}

bool bdrv_is_inactive(BlockDriverState *bs)
{
    return bs->open_flags & BDRV_OPEN_INACTIVE;
}

// The count changes without a lock or an atomic operation; the main-thread assertion is what makes
// that correct.
void bdrv_ref(BlockDriverState *bs)
{
    assert(zuvo_in_main_thread());
    bs->refcnt++;
}

// Takes apart what a node holds once its last reference is gone. The order matters: requests
// finish first, the driver closes while its children are still attached, then the edges go, and
// the remaining fields last.
static void bdrv_close(BlockDriverState *bs)
{
    assert(!bs->refcnt);

    bdrv_drained_begin(bs);
    int ret = bdrv_flush(bs);
    if (ret < 0) {
        // The close goes on: the message is the report.
        error_report("Failed flush for '%s' during close: %s",
                     bs->filename[0] ? bs->filename : bs->node_name, strerror(-ret));
    }
    // The flush may have left requests behind.
    bdrv_drain(bs);

    if (bs->drv) {
        // The driver unfreezes its children here, so that they can go.
        if (bs->drv->bdrv_close) {
            bs->drv->bdrv_close(bs);
        }
        bs->drv = nullptr;
    }

    bdrv_graph_wrlock_drained();
    BdrvChild *child, *next;
    // Dropping an edge runs bdrv_child_cb_detach, which unlinks the child and clears bs->backing
    // or bs->file. That is why the loop must be the safe kind and why the two assertions after it
    // hold.
    ZLIST_FOREACH_SAFE(child, &bs->children, next, next)
    {
        bdrv_unset_inherits_from(bs, child, nullptr);
        bdrv_unref_child(bs, child);
    }
    assert(!bs->backing);
    assert(!bs->file);
    bdrv_graph_wrunlock();

    // The memory of the driver's state is freed here, so a driver's bdrv_close releases what the
    // state refers to but not the state itself.
    g_free(bs->opaque);
    bs->opaque = nullptr;
    bs->copy_on_read = 0;
    bs->backing_file[0] = '\0';
    bs->backing_format[0] = '\0';
    bs->total_sectors = 0;
    bs->encrypted = false;
    bs->sg = false;
    zobject_unref(bs->options);
    zobject_unref(bs->explicit_options);
    bs->options = nullptr;
    bs->explicit_options = nullptr;
    zobject_unref(bs->full_open_options);
    bs->full_open_options = nullptr;
    g_free(bs->block_status_cache);
    bs->block_status_cache = nullptr;

    // An unnamed bitmap belongs to whoever created it; the assertion catches one that its owner
    // did not release.
    bdrv_release_named_dirty_bitmaps(bs);
    assert(ZLIST_EMPTY(&bs->dirty_bitmaps));

    BdrvAioNotifier *ban, *ban_next;
    ZLIST_FOREACH_SAFE(ban, &bs->aio_notifiers, list, ban_next)
    {
        g_free(ban);
    }
    ZLIST_INIT(&bs->aio_notifiers);

    bdrv_drained_end(bs);

    // Quiesces of drain-all sections still open: they end without us.
    if (bs->quiesce_counter) {
        bdrv_drain_all_end_quiesce(bs);
    }
}

// Leaves the lists before closing, because the close drains and flushes, and code running
// meanwhile must not find a half-closed node there. A blocker still present would mean that
// somebody, such as an overlay, still depends on the node.
static void bdrv_delete(BlockDriverState *bs)
{
    assert(bdrv_op_blocker_is_empty(bs));
    assert(!bs->refcnt);

    if (bs->node_name[0] != '\0') {
        ZTAILQ_REMOVE(&graph_bdrv_states, bs, node_list);
    }
    ZTAILQ_REMOVE(&all_bdrv_states, bs, bs_list);

    bdrv_close(bs);

    zuvo_mutex_destroy(&bs->reqs_lock);
    zuvo_mutex_destroy(&bs->dirty_bitmap_mutex);
    g_free(bs);
}

// Accepts null. The last reference deletes the node at once, with a drain, a flush and the graph
// write lock, so a caller that cannot allow these here uses bdrv_schedule_unref.
void bdrv_unref(BlockDriverState *bs)
{
    assert(zuvo_in_main_thread());
    if (!bs) {
        return;
    }
    assert(bs->refcnt > 0);
    if (--bs->refcnt == 0) {
        bdrv_delete(bs);
    }
}

static void bdrv_schedule_unref_bh(void *opaque)
{
    bdrv_unref(static_cast<BlockDriverState *>(opaque));
}

// Hands the reference to a bottom half in the main context, so that a deletion does not run inside
// the caller's locks or callbacks. The reference counts until then, which keeps BS valid.
void bdrv_schedule_unref(BlockDriverState *bs)
{
    if (!bs) {
        return;
    }
    aio_bh_schedule_oneshot_full(zuvo_get_aio_context(), bdrv_schedule_unref_bh, bs,
                                 "bdrv_schedule_unref_bh");
}

// Shutdown in a fixed order: no job may be left, requests in flight finish, then the holders of
// nodes let go. The final assertion makes sense only after these steps.
void bdrv_close_all(void)
{
    assert(zuvo_in_main_thread());
    assert(job_next(nullptr) == nullptr);

    bdrv_drain_all();
    blk_remove_all_bs();
    blockdev_close_all_bdrv_states();

    // Every owner released its nodes: one left is a lost reference.
    assert(ZTAILQ_EMPTY(&all_bdrv_states));
}

// ---- Activation ----

static void bdrv_set_inactive_again(BlockDriverState *bs)
{
    bs->open_flags |= BDRV_OPEN_INACTIVE;
}

// Lets the driver drop what it cached, since another process may have changed the image while the
// node was inactive. The callback's error object decides about failure, which becomes -EINVAL; a
// driver without the callback succeeds. The inactive flag must be cleared beforehand.
int coroutine_fn bdrv_co_invalidate_cache(BlockDriverState *bs, Error **errp)
{
    assert(!(bs->open_flags & BDRV_OPEN_INACTIVE));
    if (bs->drv->bdrv_co_invalidate_cache) {
        Error *local_err = nullptr;
        bs->drv->bdrv_co_invalidate_cache(bs, &local_err);
        if (local_err) {
            error_propagate(errp, local_err);
            return -EINVAL;
        }
    }
    return 0;
}

// Works from the bottom up, so that the children are active before the node uses them. A node that
// is already active skips the middle part but still visits its children and parents. On failure
// this node is marked inactive again, while children activated before stay active.
int bdrv_activate(BlockDriverState *bs, Error **errp)
{
    assert(zuvo_in_main_thread());
    if (!bs->drv) {
        return -ENOMEDIUM;
    }

    BdrvChild *child;
    ZLIST_FOREACH(child, &bs->children, next)
    {
        if (bdrv_activate(child->bs, errp) < 0) {
            return -EINVAL;
        }
    }

    if (bs->open_flags & BDRV_OPEN_INACTIVE) {
        bs->open_flags &= ~BDRV_OPEN_INACTIVE;
        // Active nodes share less and may need more; widened permissions
        // stay even if a later step fails, for the next attempt.
        int ret = bdrv_refresh_perms(bs, nullptr, errp);
        if (ret < 0) {
            bdrv_set_inactive_again(bs);
            return ret;
        }
        // Relies on the steps above: bdrv_co_invalidate_cache asserts that the flag is cleared,
        // and rereading metadata may need the permissions of an active node.
        ret = bdrv_invalidate_cache(bs, errp);
        if (ret < 0) {
            bdrv_set_inactive_again(bs);
            return ret;
        }
        BdrvDirtyBitmap *bm;
        FOR_EACH_DIRTY_BITMAP(bs, bm)
        {
            // This process is responsible for the image again, so its bitmaps are to be stored
            // with it.
            bdrv_dirty_bitmap_skip_store(bm, false);
        }
        // The image may have changed its length while the node was inactive.
        ret = bdrv_refresh_total_sectors(bs, bs->total_sectors);
        if (ret < 0) {
            bdrv_set_inactive_again(bs);
            error_setg_errno(errp, -ret, "Could not refresh total sector count");
            return ret;
        }
    }

    BdrvChild *parent;
    ZLIST_FOREACH(parent, &bs->parents, next_parent)
    {
        // child_of_bds leaves this callback null, so activation does not climb to parent nodes; it
        // reaches other kinds of users.
        if (parent->klass->activate) {
            if (parent->klass->activate(parent, errp) < 0) {
                bdrv_set_inactive_again(bs);
                return -EINVAL;
            }
        }
    }
    return 0;
}

// Stops at the first failure and leaves the nodes activated so far active. A walk left early needs
// bdrv_next_cleanup to release what the iterator holds.
void bdrv_activate_all(Error **errp)
{
    assert(zuvo_in_main_thread());
    BdrvNextIterator it;
    for (BlockDriverState *bs = bdrv_first(&it); bs; bs = bdrv_next(&it)) {
        if (bdrv_activate(bs, errp) < 0) {
            bdrv_next_cleanup(&it);
            return;
        }
    }
}

// Whether a parent of BS is a node (an active one, if ONLY_ACTIVE).
static bool bdrv_has_bds_parent(BlockDriverState *bs, bool only_active)
{
    BdrvChild *parent;
    ZLIST_FOREACH(parent, &bs->parents, next_parent)
    {
        // The opaque pointer of an edge is a node only for such classes, so the test has to
        // precede the cast.
        if (parent->klass->parent_is_bds) {
            BlockDriverState *parent_bs = static_cast<BlockDriverState *>(parent->opaque);
            if (!only_active || !(parent_bs->open_flags & BDRV_OPEN_INACTIVE)) {
                return true;
            }
        }
    }
    return false;
}

// Works from the top down, the reverse of bdrv_activate: a node goes inactive once no active node
// is above it, then its children follow. The nodes reached must be drained. There is no rollback:
// after a failure the nodes already marked stay inactive.
static int bdrv_inactivate_recurse(BlockDriverState *bs, bool top_level)
{
    assert(bs->quiesce_counter > 0);
    if (!bs->drv) {
        return -ENOMEDIUM;
    }
    // Reached again from the last of its parents to become inactive.
    if (bdrv_has_bds_parent(bs, true)) {
        // Take two overlays on one base. The call from the first overlay finds the second still
        // active and returns here; the call from the second then inactivates the base.
        return 0;
    }
    if (bs->open_flags & BDRV_OPEN_INACTIVE) {
        // Asking twice for the same top node is harmless. Reached from a parent that was active
        // until just now, an inactive child would break the rule that active nodes have active
        // children.
        assert(top_level);
        return 0;
    }

    if (bs->drv->bdrv_inactivate) {
        // Runs while the flag is still clear, so the driver can write out its metadata first.
        int ret = bs->drv->bdrv_inactivate(bs);
        if (ret < 0) {
            return ret;
        }
    }
    BdrvChild *parent;
    ZLIST_FOREACH(parent, &bs->parents, next_parent)
    {
        if (parent->klass->inactivate) {
            // For a parent node this merely asserts that it is inactive. Other users may give up
            // permissions here, which is why the cumulative permissions are read after the loop.
            int ret = parent->klass->inactivate(parent);
            if (ret < 0) {
                return ret;
            }
        }
    }

    uint64_t cumulative_perms, cumulative_shared_perms;
    bdrv_get_cumulative_perm(bs, &cumulative_perms, &cumulative_shared_perms);
    if (cumulative_perms & (BLK_PERM_WRITE | BLK_PERM_WRITE_UNCHANGED)) {
        // Somebody still writes: another process must not take over.
        return -EPERM;
    }

    bs->open_flags |= BDRV_OPEN_INACTIVE;
    // Inactive nodes share more; nothing can fail by loosening.
    (void)bdrv_refresh_perms(bs, nullptr, nullptr);

    BdrvChild *child;
    ZLIST_FOREACH(child, &bs->children, next)
    {
        int ret = bdrv_inactivate_recurse(child->bs, false);
        if (ret < 0) {
            return ret;
        }
    }
    return 0;
}

// Does not drain by itself: the recursion asserts a drained section, so the caller must have begun
// one. The parent check is repeated here to give an error, since the recursion would quietly
// return 0 for a node below an active one.
int bdrv_inactivate(BlockDriverState *bs, Error **errp)
{
    assert(zuvo_in_main_thread());
    if (bdrv_has_bds_parent(bs, true)) {
        error_setg(errp, "Node has active parent node");
        return -EPERM;
    }
    int ret = bdrv_inactivate_recurse(bs, true);
    if (ret < 0) {
        error_setg_errno(errp, -ret, "Failed to inactivate node");
    }
    return ret;
}

// Draining everything first satisfies the assertion in the recursion for the nodes it reaches. The
// first failure ends the walk and is returned; nodes handled before it stay inactive.
int bdrv_inactivate_all(void)
{
    assert(zuvo_in_main_thread());
    int ret = 0;
    bdrv_drain_all_begin();
    BdrvNextIterator it;
    for (BlockDriverState *bs = bdrv_first(&it); bs; bs = bdrv_next(&it)) {
        // Nodes under other nodes go with the last of their parents.
        if (bdrv_has_bds_parent(bs, false)) {
            continue;
        }
        ret = bdrv_inactivate_recurse(bs, true);
        if (ret < 0) {
            bdrv_next_cleanup(&it);
            break;
        }
    }
    bdrv_drain_all_end();
    return ret;
}

// ---- Seams of later layers ----

// ---- Operation blockers ----

void bdrv_op_block(BlockDriverState *bs, BlockOpType op, Error *reason)
{
    // REASON is stored, not copied, and its address is the key for unblocking, so it must outlive
    // the blocker. Blocking twice with one reason makes two entries, which a single
    // bdrv_op_unblock removes together.
    assert(zuvo_in_main_thread());
    assert((int)op >= 0 && op < BLOCK_OP_TYPE_MAX);
    BdrvOpBlocker *blocker = g_new0(BdrvOpBlocker, 1);
    blocker->reason = reason;
    ZLIST_INSERT_HEAD(&bs->op_blockers[op], blocker, list);
}

// Compares addresses, not texts: two errors with equal messages are different reasons. Finding no
// match is fine, so bdrv_op_unblock_all can pass over operations that were unblocked singly
// before.
void bdrv_op_unblock(BlockDriverState *bs, BlockOpType op, Error *reason)
{
    assert(zuvo_in_main_thread());
    assert((int)op >= 0 && op < BLOCK_OP_TYPE_MAX);
    BdrvOpBlocker *blocker, *next;
    ZLIST_FOREACH_SAFE(blocker, &bs->op_blockers[op], list, next)
    {
        if (blocker->reason == reason) {
            ZLIST_REMOVE(blocker, list);
            g_free(blocker);
        }
    }
}

void bdrv_op_block_all(BlockDriverState *bs, Error *reason)
{
    for (int i = 0; i < BLOCK_OP_TYPE_MAX; i++) {
        bdrv_op_block(bs, (BlockOpType)i, reason);
    }
}

void bdrv_op_unblock_all(BlockDriverState *bs, Error *reason)
{
    for (int i = 0; i < BLOCK_OP_TYPE_MAX; i++) {
        bdrv_op_unblock(bs, (BlockOpType)i, reason);
    }
}

// With several blockers the latest one is reported, as new ones go to the head of the list. The
// reason is copied because the blocker keeps using its own. A caller may read "Node 'base' is
// busy: node is used as backing hd of 'top'".
bool bdrv_op_is_blocked(BlockDriverState *bs, BlockOpType op, Error **errp)
{
    assert(zuvo_in_main_thread());
    assert((int)op >= 0 && op < BLOCK_OP_TYPE_MAX);
    if (ZLIST_EMPTY(&bs->op_blockers[op])) {
        return false;
    }
    BdrvOpBlocker *blocker = ZLIST_FIRST(&bs->op_blockers[op]);
    const char *name = bdrv_get_parent_name(bs);
    error_propagate_prepend(errp, error_copy(blocker->reason),
                            "Node '%s' is busy: ", name ? name : bs->node_name);
    return true;
}

bool bdrv_op_blocker_is_empty(BlockDriverState *bs)
{
    assert(zuvo_in_main_thread());
    for (const auto &list : bs->op_blockers) {
        if (!ZLIST_EMPTY(&list)) {
            return false;
        }
    }
    return true;
}

// ---- Parents ----

const char *bdrv_get_parent_name(const BlockDriverState *bs)
{
    // The first parent with a non-empty name wins. Parent nodes do not take part, as child_of_bds
    // has no get_name. Callers must handle null; those here fall back to the node name.
    assert(zuvo_in_main_thread());
    BdrvChild *c;
    ZLIST_FOREACH(c, &bs->parents, next_parent)
    {
        if (c->klass->get_name) {
            const char *name = c->klass->get_name(c);
            if (name && *name) {
                return name;
            }
        }
    }
    return nullptr;
}

// Unlike activate or resize, this callback is called without a null test, so a child class has to
// provide it.
AioContext *bdrv_child_get_parent_aio_context(BdrvChild *c)
{
    assert(zuvo_in_main_thread());
    return c->klass->get_parent_aio_context(c);
}

// Tells the direct parents. A parent node that filters BS passes the news on, since
// bdrv_child_cb_resize calls this function for its own parents.
void bdrv_parent_cb_resize(BlockDriverState *bs)
{
    BdrvChild *c;
    ZLIST_FOREACH(c, &bs->parents, next_parent)
    {
        if (c->klass->resize) {
            c->klass->resize(c);
        }
    }
}

// Searches depth first and counts BS as its own descendant. Nodes already seen are not remembered,
// so a shared node is searched once per path to it, and the search ends only because the graph has
// no cycles.
bool bdrv_recurse_has_child(BlockDriverState *bs, BlockDriverState *child)
{
    if (bs == child) {
        return true;
    }
    BdrvChild *c;
    ZLIST_FOREACH(c, &bs->children, next)
    {
        if (bdrv_recurse_has_child(c->bs, child)) {
            return true;
        }
    }
    return false;
}

// ---- The class of node parents ----

static char *bdrv_child_get_parent_desc(BdrvChild *c)
{
    // The string is newly allocated and the caller frees it.
    BlockDriverState *parent = static_cast<BlockDriverState *>(c->opaque);
    return g_strdup_printf("node '%s'", parent->node_name);
}

static int bdrv_child_cb_inactivate(BdrvChild *child)
{
    // Holds because bdrv_inactivate_recurse turns back from a node while a parent node of it is
    // still active.
    BlockDriverState *bs = static_cast<BlockDriverState *>(child->opaque);
    assert(bs->open_flags & BDRV_OPEN_INACTIVE);
    return 0;
}

static void bdrv_child_cb_drained_begin(BdrvChild *child)
{
    // Draining a child must also stop the nodes that send it requests. This step just quiesces the
    // parent; whether its requests are done is answered by bdrv_child_cb_drained_poll.
    bdrv_do_drained_begin_quiesce(static_cast<BlockDriverState *>(child->opaque), nullptr);
}

static void bdrv_child_cb_drained_end(BdrvChild *child)
{
    bdrv_drained_end(static_cast<BlockDriverState *>(child->opaque));
}

static bool bdrv_child_cb_drained_poll(BdrvChild *child)
{
    return bdrv_drain_poll(static_cast<BlockDriverState *>(child->opaque), nullptr, false);
}

// Blocks operations on a node while it serves as a backing file. The Error created here reports no
// failure: it is the shared reason of the blockers, and its address finds them again in
// bdrv_backing_detach, so the parent keeps it as long as the edge exists.
static void bdrv_backing_attach(BdrvChild *c)
{
    BlockDriverState *parent = static_cast<BlockDriverState *>(c->opaque);
    BlockDriverState *backing_hd = c->bs;

    assert(!parent->backing_blocker);
    const char *parent_name = bdrv_get_parent_name(parent);
    error_setg(&parent->backing_blocker, "node is used as backing hd of '%s'",
               parent_name ? parent_name : parent->node_name);

    bdrv_refresh_filename(backing_hd);
    parent->open_flags &= ~BDRV_OPEN_NO_BACKING;

    bdrv_op_block_all(backing_hd, parent->backing_blocker);
    // Jobs that only read the backing file, or write into it on its
    // overlay's behalf, may still run on it.
    bdrv_op_unblock(backing_hd, BLOCK_OP_TYPE_COMMIT_TARGET, parent->backing_blocker);
    bdrv_op_unblock(backing_hd, BLOCK_OP_TYPE_STREAM, parent->backing_blocker);
    bdrv_op_unblock(backing_hd, BLOCK_OP_TYPE_BACKUP_SOURCE, parent->backing_blocker);
    bdrv_op_unblock(backing_hd, BLOCK_OP_TYPE_BACKUP_TARGET, parent->backing_blocker);
}

// The blockers hold a bare pointer to the reason, so they must go before it is freed. Clearing the
// field lets a later attach pass its assertion.
static void bdrv_backing_detach(BdrvChild *c)
{
    BlockDriverState *parent = static_cast<BlockDriverState *>(c->opaque);
    assert(parent->backing_blocker);
    bdrv_op_unblock_all(c->bs, parent->backing_blocker);
    error_free(parent->backing_blocker);
    parent->backing_blocker = nullptr;
}

// Links a new edge into its parent and, depending on the role, into bs->file or bs->backing; an
// edge of another role is found through the children list alone. The parent's driver must be set
// by now. A filter may keep its child in bs->backing, yet it gets no backing blocker, because that
// role is not COW.
static void bdrv_child_cb_attach(BdrvChild *child)
{
    BlockDriverState *bs = static_cast<BlockDriverState *>(child->opaque);
    assert_bdrv_graph_writable();
    ZLIST_INSERT_HEAD(&bs->children, child, next);

    if (bs->drv->is_filter || (child->role & BDRV_CHILD_FILTERED)) {
        // A filter's child passes the data through and is never a COW source.
        assert(!(child->role & BDRV_CHILD_COW));
        if (child->role & BDRV_CHILD_PRIMARY) {
            assert(child->role & BDRV_CHILD_FILTERED);
            assert(!bs->backing);
            assert(!bs->file);
            if (bs->drv->filtered_child_is_backing) {
                bs->backing = child;
            } else {
                bs->file = child;
            }
        } else {
            // A filter may have further children, but these must not claim to be the filtered one.
            assert(!(child->role & BDRV_CHILD_FILTERED));
        }
    } else if (child->role & BDRV_CHILD_COW) {
        assert(bs->drv->supports_backing);
        assert(!(child->role & BDRV_CHILD_PRIMARY));
        assert(!bs->backing);
        bs->backing = child;
        bdrv_backing_attach(child);
    } else if (child->role & BDRV_CHILD_PRIMARY) {
        assert(!bs->file);
        bs->file = child;
    }
}

// Reverses bdrv_child_cb_attach. The blocker is tied to the COW role and not to bs->backing, since
// a filter's child can sit in bs->backing without having one.
static void bdrv_child_cb_detach(BdrvChild *child)
{
    BlockDriverState *bs = static_cast<BlockDriverState *>(child->opaque);

    if (child->role & BDRV_CHILD_COW) {
        bdrv_backing_detach(child);
    }

    assert_bdrv_graph_writable();
    ZLIST_REMOVE(child, next);
    if (child == bs->backing) {
        assert(child != bs->file);
        bs->backing = nullptr;
    } else if (child == bs->file) {
        bs->file = nullptr;
    }
}

// A context change spreads from a child to the node above it. VISITED and TRAN are handed on, so
// both belong to one walk and one transaction.
static bool bdrv_child_cb_change_aio_ctx(BdrvChild *child, AioContext *ctx, GHashTable *visited,
                                         Transaction *tran, Error **errp)
{
    BlockDriverState *bs = static_cast<BlockDriverState *>(child->opaque);
    return bdrv_change_aio_context(bs, ctx, visited, tran, errp);
}

static void bdrv_child_cb_resize(BdrvChild *child)
{
    if (!(child->role & BDRV_CHILD_FILTERED)) {
        return;
    }
    // A filter is as long as what it filters: it reads its length anew
    // and tells its own users.
    BlockDriverState *bs = static_cast<BlockDriverState *>(child->opaque);
    bdrv_refresh_total_sectors(bs, bs->total_sectors);
    bdrv_parent_cb_resize(bs);
}

// An edge without a parent node answers with the main context.
static AioContext *bdrv_child_cb_get_parent_aio_context(BdrvChild *c)
{
    BlockDriverState *bs = static_cast<BlockDriverState *>(c->opaque);
    return bs ? bs->aio_context : zuvo_get_aio_context();
}

// The chain below the parent got shorter: the image records the new base.
static int bdrv_child_cb_update_filename(BdrvChild *c, BlockDriverState *base, const char *filename,
                                         bool backing_mask_protocol, Error **errp)
{
    if (!(c->role & BDRV_CHILD_COW)) {
        return 0;
    }
    BlockDriverState *parent = static_cast<BlockDriverState *>(c->opaque);
    // A read-only overlay is made writable for the update and set back afterwards, also when the
    // update failed. The second reopen gets no errp, so its outcome neither hides nor replaces the
    // result of the update.
    bool read_only = bdrv_is_read_only(parent);
    if (read_only) {
        int ret = bdrv_reopen_set_read_only(parent, false, errp);
        if (ret < 0) {
            return ret;
        }
    }

    const char *format_name = "";
    if (base->drv) {
        // If the new base is a protocol node itself, masking records "raw" in place of the
        // protocol driver's name; without masking its format name is written as it is. A base
        // without a driver leaves the format empty.
        format_name =
            backing_mask_protocol && base->drv->protocol_name ? "raw" : base->drv->format_name;
    }
    int ret = bdrv_change_backing_file(parent, filename, format_name, false);
    if (ret < 0) {
        error_setg_errno(errp, -ret, "Could not update backing file link");
    }

    if (read_only) {
        bdrv_reopen_set_read_only(parent, true, nullptr);
    }
    return ret;
}

// The callbacks of an edge whose parent is a node; its opaque pointer is that parent, and the
// callbacks cast it so. The null entries carry meaning: without activate, activation does not
// climb to parents, and without get_name, a search for a name passes over them. Code that calls
// these must test for null.
const BdrvChildClass child_of_bds = {
    .stay_at_node = false,
    .parent_is_bds = true,
    .inherit_options = bdrv_inherited_options,
    .change_media = nullptr,
    .get_parent_desc = bdrv_child_get_parent_desc,
    .activate = nullptr,
    .inactivate = bdrv_child_cb_inactivate,
    .attach = bdrv_child_cb_attach,
    .detach = bdrv_child_cb_detach,
    .drained_begin = bdrv_child_cb_drained_begin,
    .drained_end = bdrv_child_cb_drained_end,
    .drained_poll = bdrv_child_cb_drained_poll,
    .update_filename = bdrv_child_cb_update_filename,
    .change_aio_ctx = bdrv_child_cb_change_aio_ctx,
    .resize = bdrv_child_cb_resize,
    .get_name = nullptr,
    .get_parent_aio_context = bdrv_child_cb_get_parent_aio_context,
};
