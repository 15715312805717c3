// Backends: the handles through which devices, jobs and the monitor use
// storage.  Each holds at most one root edge into the node graph, takes
// the permissions its user needs on it (or only records them while the
// root is inactive or an incoming migration runs), is bound to at most one
// device, and lives in one AioContext.
#include "util/osdep.h"
#include "block/block-backend-int.h"
#include "block/block.h"
#include "block/block-open.h"
#include "block/block-options.h"
#include "block/blockdev.h"
#include "block/graph-lock.h"
#include "block/block-commit-all.h"
#include "block/block-create.h"
#include "hw/core/zdev.h"
#include "system/bzl.h"
#include "system/runstate.h"
#include "trace/trace-block.h"
#include "util/atomic.h"
#include "util/error-report.h"
#include "util/error.h"
#include "util/option.h"
#include "util/transactions.h"
#include "zobject/zdict.h"
#include "zom/object.h"

// A backend is on block_backends from blk_new until blk_delete, and on the monitor's list only
// while it has a name. Neither list holds a reference.
static ZTAILQ_HEAD(, BlockBackend) block_backends = ZTAILQ_HEAD_INITIALIZER(block_backends);
static ZTAILQ_HEAD(, BlockBackend) monitor_block_backends =
    ZTAILQ_HEAD_INITIALIZER(monitor_block_backends);

static int blk_root_inactivate(BdrvChild *child);
static int blk_root_activate(BdrvChild *child, Error **errp);

// ---- The root edge's class ----

static void blk_root_inherit_options(BdrvChildRole, bool, int *, ZDict *, int, ZDict *)
{
    // A backend is no node: it has no options to pass on.
    abort();
}

// The caller owns the returned string. The name wins over the device: a backend named disk0 is
// described as "block device 'disk0'" whatever device uses it.
static char *blk_root_get_parent_desc(BdrvChild *child)
{
    BlockBackend *blk = static_cast<BlockBackend *>(child->opaque);
    if (blk->name) {
        return g_strdup_printf("block device '%s'", blk->name);
    }
    g_autofree char *dev_id = blk_get_attached_dev_id(blk);
    if (*dev_id) {
        return g_strdup_printf("block device '%s'", dev_id);
    }
    return g_strdup("an unnamed block device");
}

static const char *blk_root_get_name(BdrvChild *child)
{
    return blk_name(static_cast<BlockBackend *>(child->opaque));
}

static AioContext *blk_root_get_parent_aio_context(BdrvChild *c)
{
    BlockBackend *blk = static_cast<BlockBackend *>(c->opaque);
    return blk ? blk_get_aio_context(blk) : zuvo_get_aio_context();
}

// The notifiers belong to the backend and outlive its roots, so a newly attached node gets all of
// them here and blk_root_detach takes them off again with the same three values.
static void blk_root_attach(BdrvChild *child)
{
    BlockBackend *blk = static_cast<BlockBackend *>(child->opaque);
    trace_blk_root_attach(child, blk, child->bs);
    BlockBackendAioNotifier *n;
    ZLIST_FOREACH(n, &blk->aio_notifiers, list) {
        bdrv_add_aio_context_notifier(child->bs, n->attached_aio_context, n->detach_aio_context,
                                      n->opaque);
    }
}

static void blk_root_detach(BdrvChild *child)
{
    BlockBackend *blk = static_cast<BlockBackend *>(child->opaque);
    trace_blk_root_detach(child, blk, child->bs);
    BlockBackendAioNotifier *n;
    ZLIST_FOREACH(n, &blk->aio_notifiers, list) {
        bdrv_remove_aio_context_notifier(child->bs, n->attached_aio_context,
                                         n->detach_aio_context, n->opaque);
    }
}

static void blk_root_resize(BdrvChild *child)
{
    BlockBackend *blk = static_cast<BlockBackend *>(child->opaque);
    if (blk->dev_ops && blk->dev_ops->resize_cb) {
        blk->dev_ops->resize_cb(blk->dev_opaque);
    }
}

// This callback has no way to return an error, so a failed load in the device is dropped here.
static void blk_root_change_media(BdrvChild *child, bool load)
{
    blk_dev_change_media_cb(static_cast<BlockBackend *>(child->opaque), load, nullptr);
}

// Carries the arguments from blk_root_change_aio_ctx to the commit step. It comes from g_new,
// which is why the transaction's clean step is g_free.
typedef struct BdrvStateBlkRootContext {
    AioContext *new_ctx;
    BlockBackend *blk;
} BdrvStateBlkRootContext;

// Runs when the transaction commits, and until then blk->ctx keeps its old value. The store is
// atomic because blk_get_aio_context reads the field without requiring the main thread. An active
// throttle group member has to leave the old context before it joins the new one.
static void blk_root_set_aio_ctx_commit(void *opaque)
{
    BdrvStateBlkRootContext *s = static_cast<BdrvStateBlkRootContext *>(opaque);
    BlockBackend *blk = s->blk;
    AioContext *new_ctx = s->new_ctx;
    ThrottleGroupMember *tgm = &blk->public_.throttle_group_member;

    zatomic_set(&blk->ctx, new_ctx);
    if (tgm->throttle_state) {
        throttle_group_detach_aio_context(tgm);
        throttle_group_attach_aio_context(tgm, new_ctx);
    }
}

// No abort step is needed, because blk_root_change_aio_ctx changes nothing in the backend before
// the commit.
static TransactionActionDrv set_blk_root_context = {
    .abort = nullptr,
    .commit = blk_root_set_aio_ctx_commit,
    .clean = g_free,
};

// Only decides whether the change is allowed and queues it. With allow_aio_context_change clear, a
// named backend without a device is accepted, while an unnamed one or one with a device is
// refused. blk_set_aio_context sets the flag for the length of its own call.
static bool blk_root_change_aio_ctx(BdrvChild *child, AioContext *ctx, GHashTable *,
                                    Transaction *tran, Error **errp)
{
    BlockBackend *blk = static_cast<BlockBackend *>(child->opaque);
    if (!blk->allow_aio_context_change) {
        // Devices that move their own context set the flag; a backend the
        // monitor made and no device uses follows its node freely.
        if (!blk->name || blk->dev) {
            error_setg(errp, "Cannot change iothread of active block backend");
            return false;
        }
    }
    BdrvStateBlkRootContext *s = g_new(BdrvStateBlkRootContext, 1);
    s->new_ctx = ctx;
    s->blk = blk;
    tran_add(tran, &set_blk_root_context, s);
    return true;
}


// The address of this object also identifies backend edges: bdrv_has_blk and bdrv_first_blk_parent
// compare klass with it, and the latter then casts opaque to BlockBackend. An edge of this class
// must therefore carry a backend as its opaque pointer.
const BdrvChildClass child_root = {
    .stay_at_node = false,
    .parent_is_bds = false,
    .inherit_options = blk_root_inherit_options,
    .change_media = blk_root_change_media,
    .get_parent_desc = blk_root_get_parent_desc,
    .activate = blk_root_activate,
    .inactivate = blk_root_inactivate,
    .attach = blk_root_attach,
    .detach = blk_root_detach,
    .drained_begin = blk_root_drained_begin,
    .drained_end = blk_root_drained_end,
    .drained_poll = blk_root_drained_poll,
    .update_filename = nullptr,
    .change_aio_ctx = blk_root_change_aio_ctx,
    .resize = blk_root_resize,
    .get_name = blk_root_get_name,
    .get_parent_aio_context = blk_root_get_parent_aio_context,
};

// ---- Creation and references ----

BlockBackend *blk_new(AioContext *ctx, uint64_t perm, uint64_t shared_perm)
{
    assert(zuvo_in_main_thread());
    BlockBackend *blk = new BlockBackend();
    // This first reference belongs to the caller, who gives it up with blk_unref.
    blk->refcnt = 1;
    blk->ctx = ctx;
    // The permissions are only recorded here, as there is no root yet. blk_insert_bs requests them
    // from the graph.
    blk->perm = perm;
    blk->shared_perm = shared_perm;
    blk_set_enable_write_cache(blk, true);
    // By default a failed read is reported, and a failed write stops the machine for ENOSPC but is
    // reported for other errors.
    blk->on_read_error = BLOCKDEV_ON_ERROR_REPORT;
    blk->on_write_error = BLOCKDEV_ON_ERROR_ENOSPC;
    blk->iostatus = BLOCK_DEVICE_IO_STATUS_OK;

    block_acct_init(&blk->stats);
    notifier_list_init(&blk->remove_bs_notifiers);
    notifier_list_init(&blk->insert_bs_notifiers);
    ZLIST_INIT(&blk->aio_notifiers);
    zuvo_mutex_init(&blk->queued_requests_lock);
    zuvo_co_queue_init(&blk->queued_requests);

    ZTAILQ_INSERT_TAIL(&block_backends, blk, link);
    return blk;
}

// The backend starts in the context of the node, so attaching needs no context change. The caller
// keeps its own reference to the node, since blk_insert_bs takes another.
BlockBackend *blk_new_with_bs(BlockDriverState *bs, uint64_t perm, uint64_t shared_perm,
                              Error **errp)
{
    assert(zuvo_in_main_thread());
    BlockBackend *blk = blk_new(bdrv_get_aio_context(bs), perm, shared_perm);
    if (blk_insert_bs(blk, bs, errp) < 0) {
        blk_unref(blk);
        return nullptr;
    }
    return blk;
}

BlockBackend *blk_new_open(const char *filename, const char *reference, ZDict *options, int flags,
                           Error **errp)
{
    assert(zuvo_in_main_thread());
    uint64_t perm = 0;
    // Write permission is nested under the I/O test: BDRV_OPEN_READ_WRITE alone gives consistent
    // read plus write, but together with BDRV_OPEN_NO_IO it gives neither. Resize is independent
    // of both.
    if (!(flags & BDRV_OPEN_NO_IO)) {
        perm |= BLK_PERM_CONSISTENT_READ;
        if (flags & BDRV_OPEN_READ_WRITE) {
            perm |= BLK_PERM_WRITE;
        }
    }
    if (flags & BDRV_OPEN_RESIZE) {
        perm |= BLK_PERM_RESIZE;
    }
    uint64_t shared = (flags & BDRV_OPEN_NO_SHARE)
                          ? (BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE_UNCHANGED)
                          : BLK_PERM_ALL;

    BlockDriverState *bs = bdrv_open(filename, reference, options, flags, errp);
    if (!bs) {
        return nullptr;
    }
    BlockBackend *blk = blk_new(bdrv_get_aio_context(bs), perm, shared);
    int ret = blk_insert_bs(blk, bs, errp);
    // blk_insert_bs took a reference of its own, so the one from bdrv_open is dropped on success
    // and on failure alike.
    bdrv_unref(bs);
    if (ret < 0) {
        blk_unref(blk);
        return nullptr;
    }
    return blk;
}

// Reached from blk_unref once the count is zero. A bound device holds a reference, but a name does
// not, so monitor_remove_blk has to run before the last reference goes.
static void blk_delete(BlockBackend *blk)
{
    assert(!blk->refcnt);
    assert(!blk->name);
    assert(!blk->dev);
    if (blk->public_.throttle_group_member.throttle_state) {
        blk_io_limits_disable(blk);
    }
    if (blk->root) {
        blk_remove_bs(blk);
    }
    // The handler has this backend as its opaque pointer. Left registered, it would run on freed
    // memory at the next change of run state.
    if (blk->vmsh) {
        zuvo_del_vm_change_state_handler(blk->vmsh);
        blk->vmsh = nullptr;
    }
    // Whoever registered a notifier must have removed it by now; a leftover entry stops the
    // process here.
    assert(ZLIST_EMPTY(&blk->remove_bs_notifiers.notifiers));
    assert(ZLIST_EMPTY(&blk->insert_bs_notifiers.notifiers));
    assert(ZLIST_EMPTY(&blk->aio_notifiers));
    assert(zuvo_co_queue_empty(&blk->queued_requests));
    zuvo_mutex_destroy(&blk->queued_requests_lock);
    ZTAILQ_REMOVE(&block_backends, blk, link);
    // The backend owns its drive info and the options behind it, so both end with it.
    if (DriveInfo *dinfo = blk->legacy_dinfo) {
        zuvo_opts_del(dinfo->opts);
        delete dinfo;
    }
    block_acct_cleanup(&blk->stats);
    delete blk;
}

int blk_get_refcnt(BlockBackend *blk)
{
    return blk ? blk->refcnt : 0;
}

void blk_ref(BlockBackend *blk)
{
    assert(blk->refcnt > 0);
    blk->refcnt++;
}

// Accepts null, which bdrv_next relies on at its first step. The last reference is given up only
// after the drain, so that requests finishing meanwhile still find a live backend with a count of
// 1.
void blk_unref(BlockBackend *blk)
{
    assert(zuvo_in_main_thread());
    if (!blk) {
        return;
    }
    assert(blk->refcnt > 0);
    if (blk->refcnt > 1) {
        blk->refcnt--;
        return;
    }
    blk_drain(blk);
    // Draining must neither take nor drop references.
    assert(blk->refcnt == 1);
    blk->refcnt = 0;
    blk_delete(blk);
}

// ---- Names and lookups ----

bool monitor_add_blk(BlockBackend *blk, const char *name, Error **errp)
{
    assert(!blk->name);
    assert(name && name[0]);
    assert(zuvo_in_main_thread());

    if (!id_wellformed(name)) {
        error_setg(errp, "Invalid device name");
        return false;
    }
    if (blk_by_name(name)) {
        error_setg(errp, "Device with id '%s' already exists", name);
        return false;
    }
    // Backend and node names are checked against each other, so a new backend name cannot also
    // mean an existing node.
    if (bdrv_find_node(name)) {
        error_setg(errp, "Device name '%s' conflicts with an existing node name", name);
        return false;
    }
    // The name is copied, so the caller keeps its string. Joining the list takes no reference, and
    // the backend's owner must still hold one.
    blk->name = g_strdup(name);
    ZTAILQ_INSERT_TAIL(&monitor_block_backends, blk, monitor_link);
    return true;
}

// Does nothing for an unnamed backend, so calling it twice is harmless.
void monitor_remove_blk(BlockBackend *blk)
{
    assert(zuvo_in_main_thread());
    if (!blk->name) {
        return;
    }
    ZTAILQ_REMOVE(&monitor_block_backends, blk, monitor_link);
    g_free(blk->name);
    blk->name = nullptr;
}

const char *blk_name(const BlockBackend *blk)
{
    return blk->name ? blk->name : "";
}

// The walk covers the monitor's list, whose members all have a name, so strcmp never meets a null
// one.
BlockBackend *blk_by_name(const char *name)
{
    assert(zuvo_in_main_thread());
    assert(name);
    BlockBackend *blk = nullptr;
    while ((blk = blk_next(blk)) != nullptr) {
        if (!strcmp(name, blk->name)) {
            return blk;
        }
    }
    return nullptr;
}

// Null starts the walk and a null result ends it. No reference is taken, so the backend passed in
// must still be on the list when its successor is asked for.
BlockBackend *blk_next(BlockBackend *blk)
{
    assert(zuvo_in_main_thread());
    return blk ? ZTAILQ_NEXT(blk, monitor_link) : ZTAILQ_FIRST(&monitor_block_backends);
}

// Unlike blk_next this also visits unnamed backends, which is what lookups by device and walks
// over all roots need.
BlockBackend *blk_all_next(BlockBackend *blk)
{
    assert(zuvo_in_main_thread());
    return blk ? ZTAILQ_NEXT(blk, link) : ZTAILQ_FIRST(&block_backends);
}

DriveInfo *blk_legacy_dinfo(BlockBackend *blk)
{
    assert(zuvo_in_main_thread());
    return blk->legacy_dinfo;
}

// Can be set once per backend, and ownership passes to it: blk_delete frees the drive info and its
// options.
DriveInfo *blk_set_legacy_dinfo(BlockBackend *blk, DriveInfo *dinfo)
{
    assert(!blk->legacy_dinfo);
    assert(zuvo_in_main_thread());
    return blk->legacy_dinfo = dinfo;
}

// Searches named backends only and aborts when none matches, so the caller must know that one of
// them owns the drive info.
BlockBackend *blk_by_legacy_dinfo(DriveInfo *dinfo)
{
    assert(zuvo_in_main_thread());
    BlockBackend *blk = nullptr;
    while ((blk = blk_next(blk)) != nullptr) {
        if (blk->legacy_dinfo == dinfo) {
            return blk;
        }
    }
    abort();
}

// ---- The root node ----

BlockDriverState *blk_bs(BlockBackend *blk)
{
    // The node is returned without a new reference. A caller that may lose the root meanwhile has
    // to take one, as blk_set_aio_context does.
    return blk->root ? blk->root->bs : nullptr;
}

BdrvChild *blk_root(BlockBackend *blk)
{
    return blk->root;
}

// Whether the root may become inactive under this backend: a user that
// will follow the activation (a device, the monitor) or one that wants
// nothing that inactivation takes away.
static bool blk_can_inactivate(BlockBackend *blk)
{
    if (blk->dev || (blk->name && blk->name[0])) {
        return true;
    }
    // True when the backend wants nothing or just consistent reads. One that also wants
    // BLK_PERM_WRITE gets past this point only with force_allow_inactivate.
    if (!(blk->perm & ~BLK_PERM_CONSISTENT_READ)) {
        return true;
    }
    return blk->force_allow_inactivate;
}

int blk_insert_bs(BlockBackend *blk, BlockDriverState *bs, Error **errp)
{
    assert(zuvo_in_main_thread());
    assert(!blk->root);
    uint64_t perm = blk->perm;
    uint64_t shared = blk->shared_perm;

    // This reference goes to the root edge, which is why neither the success path nor the failure
    // path drops it here.
    bdrv_ref(bs);
    bdrv_graph_wrlock_drained();
    // For an inactive node the edge asks for nothing and shares everything, while blk->perm and
    // blk->shared_perm keep what the user wants. blk_root_activate applies those values later. A
    // backend that cannot be inactive asks for its full permissions at once.
    if ((bs->open_flags & BDRV_OPEN_INACTIVE) && blk_can_inactivate(blk)) {
        blk->disable_perm = true;
        perm = 0;
        shared = BLK_PERM_ALL;
    }
    blk->root = bdrv_root_attach_child(bs, "root", &child_root,
                                       BDRV_CHILD_FILTERED | BDRV_CHILD_PRIMARY, perm, shared,
                                       blk, errp);
    bdrv_graph_wrunlock();
    if (!blk->root) {
        return -EPERM;
    }

    // Called after blk->root is set, so the listeners can already reach the new node through
    // blk_bs.
    notifier_list_notify(&blk->insert_bs_notifiers, blk);
    ThrottleGroupMember *tgm = &blk->public_.throttle_group_member;
    // Throttled requests must be handled in the node's context, so the group member moves there
    // along with the new root.
    if (tgm->throttle_state) {
        throttle_group_detach_aio_context(tgm);
        throttle_group_attach_aio_context(tgm, bdrv_get_aio_context(bs));
    }
    return 0;
}

void blk_remove_bs(BlockBackend *blk)
{
    assert(zuvo_in_main_thread());
    assert(blk->root);
    ThrottleGroupMember *tgm = &blk->public_.throttle_group_member;

    // Called while the root is still in place, so that listeners can let go of the node before it
    // is detached.
    notifier_list_notify(&blk->remove_bs_notifiers, blk);
    if (tgm->throttle_state) {
        BlockDriverState *bs = blk_bs(blk);
        // The extra reference keeps the node alive up to the end of the drained section, in which
        // the throttle group member changes its context without new requests coming through.
        bdrv_ref(bs);
        bdrv_drained_begin(bs);
        throttle_group_detach_aio_context(tgm);
        throttle_group_attach_aio_context(tgm, zuvo_get_aio_context());
        bdrv_drained_end(bs);
        bdrv_unref(bs);
    }

    // Must run while the root exists. Afterwards blk_get_flags and blk_supports_write_perm answer
    // from this copy for the empty backend.
    blk_update_root_state(blk);
    // Requests already past the drain wait may still use the root edge.
    blk_drain(blk);
    // The field is cleared before the edge is released, so blk_bs already returns null while the
    // graph takes the edge apart.
    BdrvChild *root = blk->root;
    blk->root = nullptr;
    bdrv_graph_wrlock_drained();
    bdrv_root_unref_child(root);
    bdrv_graph_wrunlock();
}

void blk_remove_all_bs(void)
{
    assert(zuvo_in_main_thread());
    BlockBackend *blk = nullptr;
    while ((blk = blk_all_next(blk)) != nullptr) {
        if (blk->root) {
            blk_remove_bs(blk);
        }
    }
}

// The edge itself stays and just its node changes, so this function does not call the insert and
// remove listeners.
int blk_replace_bs(BlockBackend *blk, BlockDriverState *new_bs, Error **errp)
{
    assert(zuvo_in_main_thread());
    return bdrv_replace_child_bs(blk->root, new_bs, errp);
}

void blk_update_root_state(BlockBackend *blk)
{
    assert(zuvo_in_main_thread());
    assert(blk->root);
    blk->root_state.open_flags = blk->root->bs->open_flags;
    blk->root_state.detect_zeroes = blk->root->bs->detect_zeroes;
}

BlockBackendRootState *blk_get_root_state(BlockBackend *blk)
{
    assert(zuvo_in_main_thread());
    return &blk->root_state;
}

int blk_get_open_flags_from_root_state(BlockBackend *blk)
{
    assert(zuvo_in_main_thread());
    return blk->root_state.open_flags;
}

bool blk_get_detect_zeroes_from_root_state(BlockBackend *blk)
{
    assert(zuvo_in_main_thread());
    // Every setting other than OFF collapses to true here.
    return blk->root_state.detect_zeroes != BLOCKDEV_DETECT_ZEROES_OPTIONS_OFF;
}

// The list links the caller's own Notifier, which must stay valid until it is removed. blk_delete
// insists that the list is empty.
void blk_add_remove_bs_notifier(BlockBackend *blk, Notifier *notify)
{
    assert(zuvo_in_main_thread());
    notifier_list_add(&blk->remove_bs_notifiers, notify);
}

void blk_add_insert_bs_notifier(BlockBackend *blk, Notifier *notify)
{
    assert(zuvo_in_main_thread());
    notifier_list_add(&blk->insert_bs_notifiers, notify);
}

bool bdrv_has_blk(BlockDriverState *bs)
{
    BdrvChild *c;
    ZLIST_FOREACH(c, &bs->parents, next_parent) {
        if (c->klass == &child_root && c->opaque) {
            return true;
        }
    }
    return false;
}

// Also true for a node with no parents at all, as no other kind of parent is found.
bool bdrv_is_root_node(BlockDriverState *bs)
{
    BdrvChild *c;
    ZLIST_FOREACH(c, &bs->parents, next_parent) {
        if (c->klass != &child_root) {
            return false;
        }
    }
    return true;
}

// ---- Permissions ----

// Changes the root edge when the permissions are applied; records the
// values unless the graph refused them.
static int blk_apply_perm(BlockBackend *blk, uint64_t perm, uint64_t shared_perm, Error **errp)
{
    // While disable_perm is set, or without a root, the values are only stored and the result is
    // 0. Success then means recorded, not granted by the graph. If the graph refuses, the old
    // values stay in the backend.
    if (blk->root && !blk->disable_perm) {
        int ret = bdrv_child_try_set_perm(blk->root, perm, shared_perm, errp);
        if (ret < 0) {
            return ret;
        }
    }
    blk->perm = perm;
    blk->shared_perm = shared_perm;
    return 0;
}

int blk_set_perm(BlockBackend *blk, uint64_t perm, uint64_t shared_perm, Error **errp)
{
    assert(zuvo_in_main_thread());
    bdrv_graph_rdlock_main_loop();
    int ret = blk_apply_perm(blk, perm, shared_perm, errp);
    bdrv_graph_rdunlock_main_loop();
    return ret;
}

void blk_get_perm(BlockBackend *blk, uint64_t *perm, uint64_t *shared_perm)
{
    assert(zuvo_in_main_thread());
    *perm = blk->perm;
    *shared_perm = blk->shared_perm;
}

void blk_set_force_allow_inactivate(BlockBackend *blk)
{
    assert(zuvo_in_main_thread());
    blk->force_allow_inactivate = true;
}

// Tells what the backend asks for, even while the permissions are not applied. Whether the node
// could be written at all is the question for blk_supports_write_perm.
bool blk_is_writable(BlockBackend *blk)
{
    return blk->perm & BLK_PERM_WRITE;
}

bool blk_supports_write_perm(BlockBackend *blk)
{
    BlockDriverState *bs = blk_bs(blk);
    if (bs) {
        return !bdrv_is_read_only(bs);
    }
    return blk->root_state.open_flags & BDRV_OPEN_READ_WRITE;
}

// Second half of an activation that began during an incoming migration. It stays registered while
// the state is INMIGRATE, then removes itself at the first other state and applies the real shared
// permissions. There is no caller to hand an error to, so a refusal is only printed.
static void blk_vm_state_changed(void *opaque, bool, RunState state)
{
    BlockBackend *blk = static_cast<BlockBackend *>(opaque);
    if (state == RUN_STATE_INMIGRATE) {
        return;
    }
    zuvo_del_vm_change_state_handler(blk->vmsh);
    blk->vmsh = nullptr;
    Error *local_err = nullptr;
    if (blk_set_perm(blk, blk->perm, blk->shared_perm, &local_err) < 0) {
        error_report_err(local_err);
    }
}

// Works in two stages. A backend wanting write and sharing only consistent read first takes write
// while sharing everything. The narrower sharing follows at once, or from blk_vm_state_changed
// when a migration is still coming in.
static int blk_root_activate(BdrvChild *child, Error **errp)
{
    BlockBackend *blk = static_cast<BlockBackend *>(child->opaque);
    if (!blk->disable_perm) {
        return 0;
    }
    // Has to be cleared first, since blk_apply_perm would otherwise just store the values and
    // leave the edge unchanged.
    blk->disable_perm = false;

    // Take what the backend wants while still sharing everything: other
    // users keep working until the end of an incoming migration.
    uint64_t saved_shared_perm = blk->shared_perm;
    Error *local_err = nullptr;
    // A successful call overwrites blk->shared_perm with BLK_PERM_ALL, hence the copy saved above
    // and put back below.
    blk_apply_perm(blk, blk->perm, BLK_PERM_ALL, &local_err);
    if (local_err) {
        error_propagate(errp, local_err);
        // Setting the flag again lets a later activation retry instead of returning early as
        // already active.
        blk->disable_perm = true;
        return -EPERM;
    }
    blk->shared_perm = saved_shared_perm;

    if (runstate_check(RUN_STATE_INMIGRATE)) {
        // A handler left from an earlier activation is reused, so at most one is registered per
        // backend.
        if (!blk->vmsh) {
            blk->vmsh = zuvo_add_vm_change_state_handler(blk_vm_state_changed, blk);
        }
        return 0;
    }

    blk_apply_perm(blk, blk->perm, blk->shared_perm, &local_err);
    if (local_err) {
        error_propagate(errp, local_err);
        blk->disable_perm = true;
        return -EPERM;
    }
    return 0;
}

// An inactive backend returns success at once. Otherwise the edge gives up its permissions, but
// blk->perm and blk->shared_perm keep their values for the next blk_root_activate.
static int blk_root_inactivate(BdrvChild *child)
{
    BlockBackend *blk = static_cast<BlockBackend *>(child->opaque);
    if (blk->disable_perm) {
        return 0;
    }
    if (!blk_can_inactivate(blk)) {
        return -EPERM;
    }
    blk->disable_perm = true;
    if (blk->root) {
        // Asking for nothing and sharing everything cannot conflict with another user, so a
        // failure here is treated as a programming error.
        bdrv_child_try_set_perm(blk->root, 0, BLK_PERM_ALL, &error_abort);
    }
    return 0;
}

// ---- Device binding ----

int blk_attach_dev(BlockBackend *blk, DeviceState *dev)
{
    assert(zuvo_in_main_thread());
    if (blk->dev) {
        return -EBUSY;
    }
    // The source still writes to the image: permissions wait for the
    // activation at the end of the migration.
    if (runstate_check(RUN_STATE_INMIGRATE)) {
        blk->disable_perm = true;
    }
    // This reference belongs to the device binding and is returned by blk_detach_dev. It keeps the
    // backend alive even if its creator lets go.
    blk_ref(blk);
    blk->dev = dev;
    blk_iostatus_reset(blk);
    return 0;
}

// DEV must be the device now bound. The permissions go back to none wanted and all shared, so
// another user is not blocked by a backend without a device. The last step may delete the backend,
// so a caller without a reference of its own must not use it afterwards.
void blk_detach_dev(BlockBackend *blk, DeviceState *dev)
{
    assert(zuvo_in_main_thread());
    assert(blk->dev == dev);
    blk->dev = nullptr;
    blk->dev_ops = nullptr;
    blk->dev_opaque = nullptr;
    bdrv_graph_rdlock_main_loop();
    blk_apply_perm(blk, 0, BLK_PERM_ALL, &error_abort);
    bdrv_graph_rdunlock_main_loop();
    blk_unref(blk);
}

DeviceState *blk_get_attached_dev(BlockBackend *blk)
{
    assert(zuvo_in_main_thread());
    return blk->dev;
}

// The result is always allocated and never null, so callers free it and can test its first
// character. The device's id is preferred, then its object path, then an empty string.
char *blk_get_attached_dev_id(BlockBackend *blk)
{
    DeviceState *dev = blk->dev;
    assert(zuvo_in_main_thread());
    if (!dev) {
        return g_strdup("");
    }
    if (dev->id) {
        return g_strdup(dev->id);
    }
    char *path = object_get_canonical_path(OBJECT(dev));
    return path ? path : g_strdup("");
}

BlockBackend *blk_by_dev(DeviceState *dev)
{
    assert(dev);
    assert(zuvo_in_main_thread());
    BlockBackend *blk = nullptr;
    // Walks all backends, because the one a device uses may have no name.
    while ((blk = blk_all_next(blk)) != nullptr) {
        if (blk->dev == dev) {
            return blk;
        }
    }
    return nullptr;
}

void blk_set_dev_ops(BlockBackend *blk, const BlockDevOps *ops, void *opaque)
{
    assert(zuvo_in_main_thread());
    // The ops and the opaque pointer are stored, not copied, and must stay valid until they are
    // replaced or the device is detached.
    blk->dev_ops = ops;
    blk->dev_opaque = opaque;
    // Inside a drained section the device missed the begin: give it now,
    // so that the section's end is balanced.
    if (zatomic_read(&blk->quiesce_counter) && ops && ops->drained_begin) {
        ops->drained_begin(opaque);
    }
}

// ---- AioContext ----

AioContext *blk_get_aio_context(BlockBackend *blk)
{
    if (!blk) {
        return zuvo_get_aio_context();
    }
    return zatomic_read(&blk->ctx);
}

// An empty backend simply stores the new context. With a root the change goes through the graph,
// and blk->ctx is set by blk_root_set_aio_ctx_commit when the transaction commits. The node
// reference guards against losing the root on the way.
int blk_set_aio_context(BlockBackend *blk, AioContext *new_context, Error **errp)
{
    assert(zuvo_in_main_thread());
    BlockDriverState *bs = blk_bs(blk);
    if (!bs) {
        zatomic_set(&blk->ctx, new_context);
        return 0;
    }
    bdrv_ref(bs);
    bool old_allow = blk->allow_aio_context_change;
    // Without this, blk_root_change_aio_ctx would refuse the change for a backend with a device.
    // The old value is restored whether or not the change worked, so later changes from elsewhere
    // meet the usual check.
    blk->allow_aio_context_change = true;
    int ret = bdrv_try_change_aio_context(bs, new_context, nullptr, errp);
    blk->allow_aio_context_change = old_allow;
    bdrv_unref(bs);
    return ret;
}

void blk_add_aio_context_notifier(BlockBackend *blk,
                                  void (*attached_aio_context)(AioContext *new_context,
                                                               void *opaque),
                                  void (*detach_aio_context)(void *opaque), void *opaque)
{
    assert(zuvo_in_main_thread());
    BlockBackendAioNotifier *notifier = new BlockBackendAioNotifier();
    notifier->attached_aio_context = attached_aio_context;
    notifier->detach_aio_context = detach_aio_context;
    notifier->opaque = opaque;
    // Kept in the backend for roots attached later; the current root, if there is one, is told
    // directly below. blk_root_attach replays the list for each new node.
    ZLIST_INSERT_HEAD(&blk->aio_notifiers, notifier, list);
    if (BlockDriverState *bs = blk_bs(blk)) {
        bdrv_add_aio_context_notifier(bs, attached_aio_context, detach_aio_context, opaque);
    }
}

// All three values must equal those given at registration. An unknown combination aborts, and if
// the same one was added twice, each call removes one entry.
void blk_remove_aio_context_notifier(BlockBackend *blk,
                                     void (*attached_aio_context)(AioContext *, void *),
                                     void (*detach_aio_context)(void *), void *opaque)
{
    assert(zuvo_in_main_thread());
    if (BlockDriverState *bs = blk_bs(blk)) {
        bdrv_remove_aio_context_notifier(bs, attached_aio_context, detach_aio_context, opaque);
    }
    BlockBackendAioNotifier *notifier;
    ZLIST_FOREACH(notifier, &blk->aio_notifiers, list) {
        if (notifier->attached_aio_context == attached_aio_context &&
            notifier->detach_aio_context == detach_aio_context && notifier->opaque == opaque) {
            ZLIST_REMOVE(notifier, list);
            delete notifier;
            return;
        }
    }
    abort();
}

// ---- Iteration over top-level nodes ----

BlockDriverState *bdrv_first(BdrvNextIterator *it)
{
    assert(zuvo_in_main_thread());
    *it = {};
    return bdrv_next(it);
}

// The first backend parent of BS, whose turn it is to report the node.
static BlockBackend *bdrv_first_blk_parent(BlockDriverState *bs)
{
    BdrvChild *c;
    ZLIST_FOREACH(c, &bs->parents, next_parent) {
        if (c->klass == &child_root) {
            return static_cast<BlockBackend *>(c->opaque);
        }
    }
    return nullptr;
}

// First reports the nodes under backends, then the monitor's nodes without one. A node shared by
// two backends is reported only for its first backend parent, so it appears once. The iterator
// holds a reference to the node it returned, and in the first phase also to the backend.
BlockDriverState *bdrv_next(BdrvNextIterator *it)
{
    assert(zuvo_in_main_thread());
    BlockDriverState *bs = nullptr;

    if (it->phase == BDRV_NEXT_BACKEND_ROOTS) {
        BlockBackend *old_blk = it->blk;
        do {
            it->blk = blk_all_next(it->blk);
            bs = it->blk ? blk_bs(it->blk) : nullptr;
        } while (it->blk && (!bs || bdrv_first_blk_parent(bs) != it->blk));
        // The new backend is referenced before the old one is released, so the walk always stands
        // on a live list entry.
        if (it->blk) {
            blk_ref(it->blk);
        }
        blk_unref(old_blk);
        if (bs) {
            bdrv_ref(bs);
            bdrv_unref(it->bs);
            it->bs = bs;
            return bs;
        }
        // No backend is left, so bs is null and the monitor walk below starts at its first node.
        // it->bs still holds the last node reported, which is released at the end.
        it->phase = BDRV_NEXT_MONITOR_OWNED;
    } else {
        bs = it->bs;
    }

    // Then the nodes the monitor owns that no backend reported.
    do {
        bs = bdrv_next_monitor_owned(bs);
    } while (bs && bdrv_has_blk(bs));
    if (bs) {
        bdrv_ref(bs);
    }
    bdrv_unref(it->bs);
    it->bs = bs;
    return bs;
}

// Needed when a walk is left early, or the references to the current node and backend would leak.
// After a complete walk both are null already.
void bdrv_next_cleanup(BdrvNextIterator *it)
{
    assert(zuvo_in_main_thread());
    bdrv_unref(it->bs);
    if (it->phase == BDRV_NEXT_BACKEND_ROOTS && it->blk) {
        blk_unref(it->blk);
    }
    *it = {};
}

// ---- Main-loop accessors ----

int blk_get_flags(BlockBackend *blk)
{
    assert(zuvo_in_main_thread());
    BlockDriverState *bs = blk_bs(blk);
    // An empty backend answers with the flags saved when its last root was removed.
    return bs ? bs->open_flags : blk->root_state.open_flags;
}

bool blk_is_sg(BlockBackend *blk)
{
    assert(zuvo_in_main_thread());
    BlockDriverState *bs = blk_bs(blk);
    return bs && bdrv_is_sg(bs);
}

bool blk_register_buf(BlockBackend *blk, void *host, size_t size, Error **errp)
{
    assert(zuvo_in_main_thread());
    BlockDriverState *bs = blk_bs(blk);
    // Without a root there is nothing to register, which counts as success.
    return bs ? bdrv_register_buf(bs, host, size, errp) : true;
}

void blk_unregister_buf(BlockBackend *blk, void *host, size_t size)
{
    assert(zuvo_in_main_thread());
    if (BlockDriverState *bs = blk_bs(blk)) {
        bdrv_unregister_buf(bs, host, size);
    }
}

int blk_probe_blocksizes(BlockBackend *blk, BlockSizes *bsz)
{
    assert(zuvo_in_main_thread());
    bdrv_graph_rdlock_main_loop();
    // The read lock is held from the availability test through the probe, so the node that was
    // tested is the one probed.
    int ret = blk_is_available(blk) ? bdrv_probe_blocksizes(blk_bs(blk), bsz) : -ENOMEDIUM;
    bdrv_graph_rdunlock_main_loop();
    return ret;
}

int blk_probe_geometry(BlockBackend *blk, HDGeometry *geo)
{
    assert(zuvo_in_main_thread());
    if (!blk_is_available(blk)) {
        return -ENOMEDIUM;
    }
    return bdrv_probe_geometry(blk_bs(blk), geo);
}

int blk_save_vmstate(BlockBackend *blk, const uint8_t *buf, int64_t pos, int size)
{
    assert(zuvo_in_main_thread());
    if (!blk_is_available(blk)) {
        return -ENOMEDIUM;
    }
    int ret = bdrv_save_vmstate(blk_bs(blk), buf, pos, size);
    if (ret < 0) {
        return ret;
    }
    // With the write cache off, the state must be flushed before success is returned, and a failed
    // flush fails the save.
    if (ret == size && !blk->enable_write_cache) {
        ret = bdrv_flush(blk_bs(blk));
        if (ret < 0) {
            return ret;
        }
    }
    return size;
}

int blk_load_vmstate(BlockBackend *blk, uint8_t *buf, int64_t pos, int size)
{
    assert(zuvo_in_main_thread());
    if (!blk_is_available(blk)) {
        return -ENOMEDIUM;
    }
    return bdrv_load_vmstate(blk_bs(blk), buf, pos, size);
}

int blk_make_empty(BlockBackend *blk, Error **errp)
{
    assert(zuvo_in_main_thread());
    bdrv_graph_rdlock_main_loop();
    int ret;
    if (!blk_is_available(blk)) {
        error_setg(errp, "No medium inserted");
        ret = -ENOMEDIUM;
    } else {
        ret = bdrv_make_empty(blk->root, errp);
    }
    bdrv_graph_rdunlock_main_loop();
    return ret;
}

int blk_make_zero(BlockBackend *blk, BdrvRequestFlags flags)
{
    assert(zuvo_in_main_thread());
    return bdrv_make_zero(blk->root, flags);
}

// The node under BS's filters, and its copy-on-write child.
static BlockDriverState *blk_skip_filters(BlockDriverState *bs)
{
    // Follows filter children down to the first node that is no filter: for a filter on top of an
    // image node the result is the image node. Null passes through, and a filter without a child
    // is returned itself.
    while (bs && bs->drv && bs->drv->is_filter) {
        BdrvChild *c = bdrv_filter_child(bs);
        if (!c) {
            break;
        }
        bs = c->bs;
    }
    return bs;
}

static bool blk_has_cow_child(BlockDriverState *bs)
{
    return bs && bs->backing && (bs->backing->role & BDRV_CHILD_COW);
}

// Commits the node below the filters of each backend that has a medium and a copy-on-write child,
// and passes over the rest. The first failure ends the walk and is returned; commits made before
// it stay. With nothing to commit the result is 0.
int blk_commit_all(void)
{
    assert(zuvo_in_main_thread());
    bdrv_graph_rdlock_main_loop();
    int ret = 0;
    BlockBackend *blk = nullptr;
    while ((blk = blk_all_next(blk)) != nullptr) {
        BlockDriverState *unfiltered_bs = blk_skip_filters(blk_bs(blk));
        if (blk_is_inserted(blk) && blk_has_cow_child(unfiltered_bs)) {
            ret = bdrv_commit(unfiltered_bs);
            if (ret < 0) {
                break;
            }
        }
    }
    bdrv_graph_rdunlock_main_loop();
    return ret;
}
