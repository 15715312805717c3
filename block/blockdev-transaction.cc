// Block transactions: the "transaction" command prepares a list of block
// actions in order and then commits them all, or rolls back every action
// prepared so far at the first failure.  The single-action snapshot and
// backup commands run through the same code, and internal snapshots are
// deleted here outside any transaction.
#include "util/osdep.h"
#include "block/backup.h"
#include "block/bitmap-zmp.h"
#include "block/block.h"
#include "block/block-chain.h"
#include "block/block-create.h"
#include "block/block-names.h"
#include "block/block-backend-global-state.h"
#include "block/block-open.h"
#include "block/block-reopen.h"
#include "block/blockjob.h"
#include "block/block-options.h"
#include "block/blockdev-nodes.h"
#include "block/dirty-bitmap.h"
#include "block/graph-lock.h"
#include "block/job.h"
#include "block/block-query.h"
#include "block/snapshot.h"
#include "replay/replay.h"
#include "util/cutils.h"
#include "util/error.h"
#include "util/timer.h"
#include "util/transactions.h"
#include "zobject/zdict.h"
#include "zapi/zapi-commands-block-core.h"
#include "zapi/util.h"
#include "zapi/zapi-commands-transaction.h"

namespace
{

// ---- internal snapshots ----

struct InternalSnapshotState {
    BlockDriverState *bs = nullptr;
    ZUVOSnapshotInfo sn = {};
    bool created = false;
};

void internal_snapshot_abort(void *opaque)
{
    auto *state = static_cast<InternalSnapshotState *>(opaque);
    if (!state->created) {
        return;
    }
    ZUVOSnapshotInfo *sn = &state->sn;
    Error *local_error = nullptr;
    bdrv_drain_all_begin();
    bdrv_graph_rdlock_main_loop();
    if (bdrv_snapshot_delete(state->bs, sn->id_str, sn->name, &local_error) < 0) {
        error_reportf_err(local_error,
                          "Failed to delete snapshot with id '%s' and name '%s' on device "
                          "'%s' in abort: ",
                          sn->id_str, sn->name, bdrv_get_device_name(state->bs));
    }
    bdrv_graph_rdunlock_main_loop();
    bdrv_drain_all_end();
}

void internal_snapshot_clean(void *opaque)
{
    auto *state = static_cast<InternalSnapshotState *>(opaque);
    if (state->bs) {
        bdrv_drained_end(state->bs);
    }
    delete state;
}

TransactionActionDrv internal_snapshot_drv = {
    .abort = internal_snapshot_abort,
    .commit = nullptr,
    .clean = internal_snapshot_clean,
};

// The record of a snapshot taken now: real time, the virtual clock and the
// replay position (all ones without record/replay).
void internal_snapshot_record(ZUVOSnapshotInfo *sn, const char *name)
{
    pstrcpy(sn->name, sizeof(sn->name), name);
    int64_t now_us = g_get_real_time();
    sn->date_sec = uint32_t(now_us / G_USEC_PER_SEC);
    sn->date_nsec = uint32_t(now_us % G_USEC_PER_SEC) * 1000;
    sn->vm_clock_nsec = uint64_t(zuvo_clock_get_ns(ZUVO_CLOCK_VIRTUAL));
    sn->icount = replay_mode != REPLAY_MODE_NONE ? replay_get_current_icount() : UINT64_MAX;
}

void internal_snapshot_action(BlockdevSnapshotInternal *internal, Transaction *tran, Error **errp)
{
    auto *state = new InternalSnapshotState{};
    tran_add(tran, &internal_snapshot_drv, state);

    const char *device = internal->device;
    const char *name = internal->name;
    BlockDriverState *bs = zmp_get_root_bs(device, errp);
    if (!bs) {
        return;
    }
    state->bs = bs;
    // Kept drained until the clean step: no request runs between the
    // snapshot and the commit or the rollback.
    bdrv_drained_begin(bs);
    BlockDriverState *check_bs = zmp_get_root_bs(device, errp);
    if (!check_bs) {
        return;
    }
    if (check_bs != bs) {
        error_setg(errp, "Block node of device '%s' unexpectedly changed", device);
        return;
    }
    if (bdrv_op_is_blocked(bs, BLOCK_OP_TYPE_INTERNAL_SNAPSHOT, errp)) {
        return;
    }
    if (bdrv_is_read_only(bs)) {
        error_setg(errp, "Device '%s' is read only", device);
        return;
    }
    if (!bdrv_can_snapshot(bs)) {
        error_setg(errp, "Block format '%s' used by device '%s' does not support internal "
                         "snapshots",
                   bs->drv->format_name, device);
        return;
    }
    if (!strlen(name)) {
        error_setg(errp, "Name is empty");
        return;
    }

    Error *local_err = nullptr;
    ZUVOSnapshotInfo old_sn;
    bool exists = bdrv_snapshot_find_by_id_and_name(bs, nullptr, name, &old_sn, &local_err);
    if (local_err) {
        error_propagate(errp, local_err);
        return;
    }
    if (exists) {
        error_setg(errp, "Snapshot with name '%s' already exists on device '%s'", name, device);
        return;
    }

    internal_snapshot_record(&state->sn, name);
    int ret = bdrv_snapshot_create(bs, &state->sn);
    if (ret < 0) {
        error_setg_errno(errp, -ret, "Failed to create snapshot '%s' on device '%s'", name,
                         device);
        return;
    }
    state->created = true;
}

// ---- dirty bitmaps ----

struct BlockDirtyBitmapState {
    BdrvDirtyBitmap *bitmap = nullptr;
    BlockDriverState *bs = nullptr;
    HBitmap *backup = nullptr;
    bool was_enabled = false;
};

BlockDirtyBitmapState *bitmap_state_add(Transaction *tran, TransactionActionDrv *drv)
{
    auto *state = new BlockDirtyBitmapState{};
    tran_add(tran, drv, state);
    return state;
}

void bitmap_state_free(void *opaque)
{
    delete static_cast<BlockDirtyBitmapState *>(opaque);
}

// Clear and merge keep the previous bits: commit drops them, abort puts
// them back.
void bitmap_backup_restore(void *opaque)
{
    auto *state = static_cast<BlockDirtyBitmapState *>(opaque);
    if (state->backup) {
        bdrv_restore_dirty_bitmap(state->bitmap, state->backup);
        state->backup = nullptr;
    }
}

void bitmap_backup_free(void *opaque)
{
    auto *state = static_cast<BlockDirtyBitmapState *>(opaque);
    hbitmap_free(state->backup);
    state->backup = nullptr;
}

void bitmap_add_abort(void *opaque)
{
    auto *state = static_cast<BlockDirtyBitmapState *>(opaque);
    if (state->bitmap) {
        bdrv_release_dirty_bitmap(state->bitmap);
    }
}

TransactionActionDrv bitmap_add_drv = {
    .abort = bitmap_add_abort,
    .commit = nullptr,
    .clean = bitmap_state_free,
};

void bitmap_add_action(BlockDirtyBitmapAdd *action, Transaction *tran, Error **errp)
{
    BlockDirtyBitmapState *state = bitmap_state_add(tran, &bitmap_add_drv);
    Error *local_err = nullptr;
    zmp_block_dirty_bitmap_add(action->node, action->name, action->has_granularity,
                               action->granularity, action->has_persistent, action->persistent,
                               action->has_disabled, action->disabled, &local_err);
    if (local_err) {
        error_propagate(errp, local_err);
        return;
    }
    state->bitmap = block_dirty_bitmap_lookup(action->node, action->name, nullptr, &error_abort);
}

void bitmap_remove_abort(void *opaque)
{
    auto *state = static_cast<BlockDirtyBitmapState *>(opaque);
    if (state->bitmap) {
        bdrv_dirty_bitmap_skip_store(state->bitmap, false);
        bdrv_dirty_bitmap_set_busy(state->bitmap, false);
    }
}

void bitmap_remove_commit(void *opaque)
{
    auto *state = static_cast<BlockDirtyBitmapState *>(opaque);
    bdrv_dirty_bitmap_set_busy(state->bitmap, false);
    bdrv_release_dirty_bitmap(state->bitmap);
}

TransactionActionDrv bitmap_remove_drv = {
    .abort = bitmap_remove_abort,
    .commit = bitmap_remove_commit,
    .clean = bitmap_state_free,
};

void bitmap_remove_action(BlockDirtyBitmap *action, Transaction *tran, Error **errp)
{
    BlockDirtyBitmapState *state = bitmap_state_add(tran, &bitmap_remove_drv);
    state->bitmap = block_dirty_bitmap_remove(action->node, action->name, false, &state->bs, errp);
    if (state->bitmap) {
        // Out of use until the commit releases it or the abort gives it back.
        bdrv_dirty_bitmap_skip_store(state->bitmap, true);
        bdrv_dirty_bitmap_set_busy(state->bitmap, true);
    }
}

TransactionActionDrv bitmap_clear_drv = {
    .abort = bitmap_backup_restore,
    .commit = bitmap_backup_free,
    .clean = bitmap_state_free,
};

void bitmap_clear_action(BlockDirtyBitmap *action, Transaction *tran, Error **errp)
{
    BlockDirtyBitmapState *state = bitmap_state_add(tran, &bitmap_clear_drv);
    BdrvDirtyBitmap *bitmap =
        block_dirty_bitmap_lookup(action->node, action->name, &state->bs, errp);
    if (!bitmap || bdrv_dirty_bitmap_check(bitmap, BDRV_BITMAP_DEFAULT, errp)) {
        return;
    }
    state->bitmap = bitmap;
    bdrv_clear_dirty_bitmap(bitmap, &state->backup);
}

// Enable and disable remember the previous state; the bitmap is kept only
// once it passed its checks, so the rollback of a refused switch leaves a
// bitmap that another user holds alone.
BdrvDirtyBitmap *bitmap_switch_lookup(BlockDirtyBitmap *action, BlockDirtyBitmapState *state,
                                      Error **errp)
{
    BdrvDirtyBitmap *bitmap =
        block_dirty_bitmap_lookup(action->node, action->name, &state->bs, errp);
    if (!bitmap || bdrv_dirty_bitmap_check(bitmap, BDRV_BITMAP_ALLOW_RO, errp)) {
        return nullptr;
    }
    state->bitmap = bitmap;
    state->was_enabled = bdrv_dirty_bitmap_enabled(bitmap);
    return bitmap;
}

void bitmap_enable_abort(void *opaque)
{
    auto *state = static_cast<BlockDirtyBitmapState *>(opaque);
    if (state->bitmap && !state->was_enabled) {
        bdrv_disable_dirty_bitmap(state->bitmap);
    }
}

TransactionActionDrv bitmap_enable_drv = {
    .abort = bitmap_enable_abort,
    .commit = nullptr,
    .clean = bitmap_state_free,
};

void bitmap_enable_action(BlockDirtyBitmap *action, Transaction *tran, Error **errp)
{
    BlockDirtyBitmapState *state = bitmap_state_add(tran, &bitmap_enable_drv);
    if (BdrvDirtyBitmap *bitmap = bitmap_switch_lookup(action, state, errp)) {
        bdrv_enable_dirty_bitmap(bitmap);
    }
}

void bitmap_disable_abort(void *opaque)
{
    auto *state = static_cast<BlockDirtyBitmapState *>(opaque);
    if (state->bitmap && state->was_enabled) {
        bdrv_enable_dirty_bitmap(state->bitmap);
    }
}

TransactionActionDrv bitmap_disable_drv = {
    .abort = bitmap_disable_abort,
    .commit = nullptr,
    .clean = bitmap_state_free,
};

void bitmap_disable_action(BlockDirtyBitmap *action, Transaction *tran, Error **errp)
{
    BlockDirtyBitmapState *state = bitmap_state_add(tran, &bitmap_disable_drv);
    if (BdrvDirtyBitmap *bitmap = bitmap_switch_lookup(action, state, errp)) {
        bdrv_disable_dirty_bitmap(bitmap);
    }
}

TransactionActionDrv bitmap_merge_drv = {
    .abort = bitmap_backup_restore,
    .commit = bitmap_backup_free,
    .clean = bitmap_state_free,
};

void bitmap_merge_action(BlockDirtyBitmapMerge *action, Transaction *tran, Error **errp)
{
    BlockDirtyBitmapState *state = bitmap_state_add(tran, &bitmap_merge_drv);
    state->bitmap = block_dirty_bitmap_merge(action->node, action->target, action->bitmaps,
                                             &state->backup, errp);
}

// ---- backups ----

struct BackupActionState {
    BlockDriverState *bs = nullptr;
    BlockJob *job = nullptr;
};

void backup_action_commit(void *opaque)
{
    auto *state = static_cast<BackupActionState *>(opaque);
    assert(state->job);
    job_start(&state->job->job);
}

void backup_action_abort(void *opaque)
{
    auto *state = static_cast<BackupActionState *>(opaque);
    if (!state->job) {
        return;
    }
    // In a grouped transaction the cancellation of another job may have
    // completed this one already.
    job_lock();
    if (!job_is_completed_locked(&state->job->job)) {
        job_cancel_sync_locked(&state->job->job, true);
    }
    job_unlock();
}

void backup_action_clean(void *opaque)
{
    auto *state = static_cast<BackupActionState *>(opaque);
    if (state->bs) {
        bdrv_drained_end(state->bs);
    }
    if (state->job) {
        job_lock();
        job_unref_locked(&state->job->job);
        job_unlock();
    }
    delete state;
}

TransactionActionDrv backup_action_drv = {
    .abort = backup_action_abort,
    .commit = backup_action_commit,
    .clean = backup_action_clean,
};

BackupActionState *backup_state_add(Transaction *tran)
{
    auto *state = new BackupActionState{};
    tran_add(tran, &backup_action_drv, state);
    return state;
}

// The job is kept referenced until the clean step, whatever ends it.
void backup_state_keep(BackupActionState *state, BlockJob *job)
{
    state->job = job;
    if (job) {
        job_lock();
        job_ref_locked(&job->job);
        job_unlock();
    }
}

void blockdev_backup_action(BlockdevBackup *backup, JobTxn *block_job_txn, Transaction *tran,
                            Error **errp)
{
    BackupActionState *state = backup_state_add(tran);
    BlockDriverState *bs = bdrv_lookup_bs(backup->device, backup->device, errp);
    if (!bs) {
        return;
    }
    BlockDriverState *target_bs = bdrv_lookup_bs(backup->target, backup->target, errp);
    if (!target_bs) {
        return;
    }
    if (bdrv_try_change_aio_context(target_bs, bdrv_get_aio_context(bs), nullptr, errp) < 0) {
        return;
    }
    state->bs = bs;
    // Drained until the clean step: the job starts from a quiet node.
    bdrv_drained_begin(bs);
    backup_state_keep(state,
                      do_backup_common(backup_common(backup), bs, target_bs, block_job_txn, errp));
}

void drive_backup_action(DriveBackup *backup, JobTxn *block_job_txn, Transaction *tran,
                         Error **errp)
{
    BackupActionState *state = backup_state_add(tran);
    NewImageMode mode = backup->has_mode ? backup->mode : NEW_IMAGE_MODE_ABSOLUTE_PATHS;
    BlockDriverState *bs = bdrv_lookup_bs(backup->device, backup->device, errp);
    if (!bs) {
        return;
    }
    if (!bs->drv) {
        error_setg(errp, "Device has no medium");
        return;
    }
    state->bs = bs;
    bdrv_drained_begin(bs);

    const char *format = backup->format;
    if (!format && mode != NEW_IMAGE_MODE_EXISTING) {
        format = bs->drv->format_name;
    }
    bdrv_graph_rdlock_main_loop();
    bool blocked = bdrv_op_is_blocked(bs, BLOCK_OP_TYPE_BACKUP_SOURCE, errp);
    int flags = bs->open_flags | BDRV_OPEN_READ_WRITE;
    BlockDriverState *target_backing_bs = nullptr;
    MirrorSyncMode sync = backup->sync;
    if (sync == MIRROR_SYNC_MODE_TOP) {
        target_backing_bs = bdrv_cow_bs(bdrv_skip_filters(bs));
        if (!target_backing_bs) {
            sync = MIRROR_SYNC_MODE_FULL;
        }
    }
    if (sync == MIRROR_SYNC_MODE_NONE) {
        target_backing_bs = bs;
        flags |= BDRV_OPEN_NO_BACKING;
    }
    int64_t size = blocked ? 0 : bdrv_getlength(bs);
    bdrv_graph_rdunlock_main_loop();
    if (blocked) {
        return;
    }
    if (size < 0) {
        error_setg_errno(errp, (int)-size, "bdrv_getlength failed");
        return;
    }

    if (mode != NEW_IMAGE_MODE_EXISTING) {
        Error *local_err = nullptr;
        assert(format);
        if (target_backing_bs) {
            bdrv_graph_rdlock_main_loop();
            BlockDriverState *explicit_backing = bdrv_skip_implicit_filters(target_backing_bs);
            bdrv_graph_rdunlock_main_loop();
            bdrv_refresh_filename(explicit_backing);
            bdrv_img_create(backup->target, format, explicit_backing->filename,
                            explicit_backing->drv->format_name, nullptr, (uint64_t)size, flags,
                            false, &local_err);
        } else {
            bdrv_img_create(backup->target, format, nullptr, nullptr, nullptr, (uint64_t)size,
                            flags, false, &local_err);
        }
        if (local_err) {
            error_propagate(errp, local_err);
            return;
        }
    }

    ZDict *options = zdict_new();
    zdict_put_str(options, "discard", "unmap");
    zdict_put_str(options, "detect-zeroes", "unmap");
    if (format) {
        zdict_put_str(options, "driver", format);
    }
    BlockDriverState *target_bs = bdrv_open(backup->target, nullptr, options, flags, errp);
    if (!target_bs) {
        return;
    }
    if (bdrv_try_change_aio_context(target_bs, bdrv_get_aio_context(bs), nullptr, errp) < 0) {
        bdrv_unref(target_bs);
        return;
    }
    if (sync == MIRROR_SYNC_MODE_NONE) {
        bdrv_graph_wrlock_drained();
        int ret = bdrv_set_backing_hd(target_bs, target_backing_bs, errp);
        bdrv_graph_wrunlock();
        if (ret < 0) {
            bdrv_unref(target_bs);
            return;
        }
    }
    BackupCommon *common = backup_common(backup);
    MirrorSyncMode asked = common->sync;
    common->sync = sync;
    backup_state_keep(state, do_backup_common(common, bs, target_bs, block_job_txn, errp));
    common->sync = asked;
    bdrv_unref(target_bs);
}

// ---- external snapshots ----

// A new overlay on top of a drive's node: the old node becomes its backing
// image and every parent of the old node reads and writes the overlay.
struct ExternalSnapshotState {
    BlockDriverState *old_bs = nullptr;
    BlockDriverState *new_bs = nullptr;
    bool overlay_appended = false;
};

// The old node stays behind the overlay read-only, unless copy-on-read
// still writes into it.  A failure leaves it writable, no more.
void external_snapshot_commit(void *opaque)
{
    auto *state = static_cast<ExternalSnapshotState *>(opaque);
    if (!zatomic_read(&state->old_bs->copy_on_read)) {
        bdrv_reopen_set_read_only(state->old_bs, true, nullptr);
    }
}

// The overlay goes and the old node takes its place in every parent, in
// the context it had before.
void external_snapshot_abort(void *opaque)
{
    auto *state = static_cast<ExternalSnapshotState *>(opaque);
    if (!state->overlay_appended) {
        return;
    }
    AioContext *tmp_context = bdrv_get_aio_context(state->old_bs);
    bdrv_ref(state->old_bs);
    bdrv_drain_all_begin();
    bdrv_graph_wrlock();
    // Unlinking may move the old node into the main context.
    (void)bdrv_set_backing_hd(state->new_bs, nullptr, &error_abort);
    if (bdrv_get_aio_context(state->old_bs) != tmp_context) {
        (void)bdrv_try_change_aio_context_locked(state->old_bs, tmp_context, nullptr,
                                                 &error_abort);
    }
    (void)bdrv_replace_node(state->new_bs, state->old_bs, &error_abort);
    bdrv_graph_wrunlock();
    bdrv_drain_all_end();
    bdrv_unref(state->old_bs);
}

void external_snapshot_clean(void *opaque)
{
    auto *state = static_cast<ExternalSnapshotState *>(opaque);
    if (state->old_bs) {
        bdrv_drained_end(state->old_bs);
    }
    bdrv_unref(state->new_bs);
    delete state;
}

TransactionActionDrv external_snapshot_drv = {
    .abort = external_snapshot_abort,
    .commit = external_snapshot_commit,
    .clean = external_snapshot_clean,
};

// The checks on the node the snapshot is taken of, with the read lock held.
bool external_snapshot_check_old(BlockDriverState *bs, const char *device, Error **errp)
{
    if (!bdrv_is_inserted(bs)) {
        error_setg(errp, "Device '%s' has no medium", device);
        return false;
    }
    if (bdrv_op_is_blocked(bs, BLOCK_OP_TYPE_EXTERNAL_SNAPSHOT, errp)) {
        return false;
    }
    if (!bdrv_is_read_only(bs)) {
        int ret = bdrv_flush(bs);
        if (ret < 0) {
            error_setg_errno(errp, -ret, "Write to node '%s' failed",
                             bdrv_get_device_or_node_name(bs));
            return false;
        }
    }
    return true;
}

// The sync form's argument checks, with the read lock held; unless the
// image is to be used as it is, SIZE gets the old node's length.
bool external_snapshot_sync_check(BlockdevSnapshotSync *s, BlockDriverState *old_bs,
                                  int64_t *size, Error **errp)
{
    if (s->node_name && !s->snapshot_node_name) {
        error_setg(errp, "New overlay node-name missing");
        return false;
    }
    if (s->snapshot_node_name &&
        (blk_by_name(s->snapshot_node_name) || bdrv_find_node(s->snapshot_node_name))) {
        error_setg(errp, "New overlay node-name already in use");
        return false;
    }
    if (s->has_mode && s->mode == NEW_IMAGE_MODE_EXISTING) {
        return true;
    }
    *size = bdrv_getlength(old_bs);
    if (*size < 0) {
        error_setg_errno(errp, (int)-*size, "bdrv_getlength failed");
        return false;
    }
    bdrv_refresh_filename(old_bs);
    return true;
}

// The sync form's overlay: the new image (unless it is to be used as it
// is) backed by the old node's file in the old node's format, opened
// without its backing chain.
BlockDriverState *external_snapshot_open_sync(BlockdevSnapshotSync *s, BlockDriverState *old_bs,
                                              int64_t size, Error **errp)
{
    const char *format = s->format ? s->format : "zcow2";
    int flags = old_bs->open_flags;
    flags &= ~(BDRV_OPEN_SNAPSHOT | BDRV_OPEN_COPY_ON_READ);
    flags |= BDRV_OPEN_NO_BACKING;
    if (!(s->has_mode && s->mode == NEW_IMAGE_MODE_EXISTING)) {
        Error *local_err = nullptr;
        bdrv_img_create(s->snapshot_file, format, old_bs->filename, old_bs->drv->format_name,
                        nullptr, (uint64_t)size, flags, false, &local_err);
        if (local_err) {
            error_propagate(errp, local_err);
            return nullptr;
        }
    }
    ZDict *options = zdict_new();
    if (s->snapshot_node_name) {
        zdict_put_str(options, "node-name", s->snapshot_node_name);
    }
    zdict_put_str(options, "driver", format);
    return bdrv_open(s->snapshot_file, nullptr, options, flags, errp);
}

// The checks on the overlay before it goes on top, in this order.
bool external_snapshot_check_overlay(BlockDriverState *new_bs, Error **errp)
{
    uint64_t perm, shared;
    bdrv_get_cumulative_perm(new_bs, &perm, &shared);
    if (perm & BLK_PERM_CONSISTENT_READ) {
        error_setg(errp, "The overlay is already in use");
        return false;
    }
    if (new_bs->drv->is_filter) {
        error_setg(errp, "Filters cannot be used as overlays");
        return false;
    }
    if (bdrv_cow_child(new_bs)) {
        error_setg(errp, "The overlay already has a backing image");
        return false;
    }
    if (!new_bs->drv->supports_backing) {
        error_setg(errp, "The overlay does not support backing images");
        return false;
    }
    return true;
}

void external_snapshot_action(TransactionAction *action, Transaction *tran, Error **errp)
{
    auto *state = new ExternalSnapshotState{};
    tran_add(tran, &external_snapshot_drv, state);

    const char *device, *node_name;
    BlockdevSnapshotSync *sync = nullptr;
    if (action->type == TRANSACTION_ACTION_KIND_BLOCKDEV_SNAPSHOT) {
        BlockdevSnapshot *s = action->u.blockdev_snapshot.data;
        device = s->node;
        node_name = s->node;
    } else {
        sync = action->u.blockdev_snapshot_sync.data;
        device = sync->device;
        node_name = sync->node_name;
    }
    // The name the messages give: the device, else the node.
    const char *name = device ? device : node_name ? node_name : "";

    bdrv_graph_rdlock_main_loop();
    state->old_bs = bdrv_lookup_bs(device, node_name, errp);
    bdrv_graph_rdunlock_main_loop();
    if (!state->old_bs) {
        return;
    }
    // Kept drained until the clean step.
    bdrv_drained_begin(state->old_bs);

    bdrv_graph_rdlock_main_loop();
    BlockDriverState *check_bs = bdrv_lookup_bs(device, node_name, errp);
    bool ok = check_bs != nullptr;
    if (ok && check_bs != state->old_bs) {
        error_setg(errp, "Block node of device '%s' unexpectedly changed", name);
        ok = false;
    }
    ok = ok && external_snapshot_check_old(state->old_bs, name, errp);
    int64_t size = -1;
    ok = ok && (!sync || external_snapshot_sync_check(sync, state->old_bs, &size, errp));
    bdrv_graph_rdunlock_main_loop();
    if (!ok) {
        return;
    }

    if (sync) {
        state->new_bs = external_snapshot_open_sync(sync, state->old_bs, size, errp);
    } else {
        state->new_bs =
            bdrv_open(nullptr, action->u.blockdev_snapshot.data->overlay, nullptr, 0, errp);
    }
    if (!state->new_bs) {
        return;
    }

    bdrv_graph_rdlock_main_loop();
    ok = external_snapshot_check_overlay(state->new_bs, errp);
    bool inactivate = ok && bdrv_is_inactive(state->old_bs) && !bdrv_is_inactive(state->new_bs);
    bdrv_graph_rdunlock_main_loop();
    if (!ok) {
        return;
    }
    // The overlay runs where the drive runs: appended from another context
    // it would pull the old node and the drive's device over to its own.
    if (bdrv_try_change_aio_context(state->new_bs, bdrv_get_aio_context(state->old_bs), nullptr,
                                    errp) < 0) {
        return;
    }
    if (inactivate) {
        bdrv_drain_all_begin();
        bdrv_graph_rdlock_main_loop();
        int ret = bdrv_inactivate(state->new_bs, errp);
        bdrv_graph_rdunlock_main_loop();
        bdrv_drain_all_end();
        if (ret < 0) {
            return;
        }
    }
    if (bdrv_append(state->new_bs, state->old_bs, errp) < 0) {
        return;
    }
    state->overlay_appended = true;
}

// ---- the transaction ----

// "abort" only fails; nothing to undo.
TransactionActionDrv abort_drv = {};

void transaction_action(TransactionAction *act, JobTxn *block_job_txn, Transaction *tran,
                        Error **errp)
{
    switch (act->type) {
    case TRANSACTION_ACTION_KIND_ABORT:
        tran_add(tran, &abort_drv, nullptr);
        error_setg(errp, "Transaction aborted using Abort action");
        return;
    case TRANSACTION_ACTION_KIND_BLOCK_DIRTY_BITMAP_ADD:
        bitmap_add_action(act->u.block_dirty_bitmap_add.data, tran, errp);
        return;
    case TRANSACTION_ACTION_KIND_BLOCK_DIRTY_BITMAP_REMOVE:
        bitmap_remove_action(act->u.block_dirty_bitmap_remove.data, tran, errp);
        return;
    case TRANSACTION_ACTION_KIND_BLOCK_DIRTY_BITMAP_CLEAR:
        bitmap_clear_action(act->u.block_dirty_bitmap_clear.data, tran, errp);
        return;
    case TRANSACTION_ACTION_KIND_BLOCK_DIRTY_BITMAP_ENABLE:
        bitmap_enable_action(act->u.block_dirty_bitmap_enable.data, tran, errp);
        return;
    case TRANSACTION_ACTION_KIND_BLOCK_DIRTY_BITMAP_DISABLE:
        bitmap_disable_action(act->u.block_dirty_bitmap_disable.data, tran, errp);
        return;
    case TRANSACTION_ACTION_KIND_BLOCK_DIRTY_BITMAP_MERGE:
        bitmap_merge_action(act->u.block_dirty_bitmap_merge.data, tran, errp);
        return;
    case TRANSACTION_ACTION_KIND_BLOCKDEV_SNAPSHOT_INTERNAL_SYNC:
        internal_snapshot_action(act->u.blockdev_snapshot_internal_sync.data, tran, errp);
        return;
    case TRANSACTION_ACTION_KIND_BLOCKDEV_BACKUP:
        blockdev_backup_action(act->u.blockdev_backup.data, block_job_txn, tran, errp);
        return;
    case TRANSACTION_ACTION_KIND_DRIVE_BACKUP:
        drive_backup_action(act->u.drive_backup.data, block_job_txn, tran, errp);
        return;
    case TRANSACTION_ACTION_KIND_BLOCKDEV_SNAPSHOT:
    case TRANSACTION_ACTION_KIND_BLOCKDEV_SNAPSHOT_SYNC:
        external_snapshot_action(act, tran, errp);
        return;
    case TRANSACTION_ACTION_KIND__MAX:
        break;
    }
    g_assert_not_reached();
}

void blockdev_do_action(TransactionAction *action, Error **errp)
{
    TransactionActionList list = {.next = nullptr, .value = action};
    zmp_transaction(&list, nullptr, errp);
}

} // namespace

void zmp_transaction(TransactionActionList *actions, TransactionProperties *properties,
                     Error **errp)
{
    ActionCompletionMode comp_mode = properties && properties->has_completion_mode
                                         ? properties->completion_mode
                                         : ACTION_COMPLETION_MODE_INDIVIDUAL;
    JobTxn *block_job_txn = nullptr;
    if (comp_mode != ACTION_COMPLETION_MODE_INDIVIDUAL) {
        for (TransactionActionList *act = actions; act; act = act->next) {
            TransactionActionKind type = act->value->type;
            if (type != TRANSACTION_ACTION_KIND_BLOCKDEV_BACKUP &&
                type != TRANSACTION_ACTION_KIND_DRIVE_BACKUP) {
                error_setg(errp,
                           "Action '%s' does not support transaction property "
                           "completion-mode = %s",
                           zapi_enum_lookup(&TransactionActionKind_lookup, type),
                           zapi_enum_lookup(&ActionCompletionMode_lookup, comp_mode));
                return;
            }
        }
        block_job_txn = job_txn_new();
    }

    bdrv_drain_all();

    Transaction *tran = tran_new();
    Error *local_err = nullptr;
    for (TransactionActionList *act = actions; act; act = act->next) {
        transaction_action(act->value, block_job_txn, tran, &local_err);
        if (local_err) {
            error_propagate(errp, local_err);
            tran_abort(tran);
            tran = nullptr;
            break;
        }
    }
    if (tran) {
        tran_commit(tran);
    }
    job_txn_unref(block_job_txn);
}

void zmp_blockdev_snapshot_sync(const char *device, const char *node_name,
                                const char *snapshot_file, const char *snapshot_node_name,
                                const char *format, bool has_mode, NewImageMode mode, Error **errp)
{
    BlockdevSnapshotSync snapshot = {
        .device = const_cast<char *>(device),
        .node_name = const_cast<char *>(node_name),
        .snapshot_file = const_cast<char *>(snapshot_file),
        .snapshot_node_name = const_cast<char *>(snapshot_node_name),
        .format = const_cast<char *>(format),
        .has_mode = has_mode,
        .mode = mode,
    };
    TransactionAction action = {.type = TRANSACTION_ACTION_KIND_BLOCKDEV_SNAPSHOT_SYNC, .u = {}};
    action.u.blockdev_snapshot_sync.data = &snapshot;
    blockdev_do_action(&action, errp);
}

void zmp_blockdev_snapshot(const char *node, const char *overlay, Error **errp)
{
    BlockdevSnapshot snapshot = {
        .node = const_cast<char *>(node),
        .overlay = const_cast<char *>(overlay),
    };
    TransactionAction action = {.type = TRANSACTION_ACTION_KIND_BLOCKDEV_SNAPSHOT, .u = {}};
    action.u.blockdev_snapshot.data = &snapshot;
    blockdev_do_action(&action, errp);
}

void zmp_blockdev_snapshot_internal_sync(const char *device, const char *name, Error **errp)
{
    BlockdevSnapshotInternal snapshot = {
        .device = const_cast<char *>(device),
        .name = const_cast<char *>(name),
    };
    TransactionAction action = {.type = TRANSACTION_ACTION_KIND_BLOCKDEV_SNAPSHOT_INTERNAL_SYNC,
                                .u = {}};
    action.u.blockdev_snapshot_internal_sync.data = &snapshot;
    blockdev_do_action(&action, errp);
}

void zmp_drive_backup(DriveBackup *backup, Error **errp)
{
    TransactionAction action = {.type = TRANSACTION_ACTION_KIND_DRIVE_BACKUP, .u = {}};
    action.u.drive_backup.data = backup;
    blockdev_do_action(&action, errp);
}

void zmp_blockdev_backup(BlockdevBackup *backup, Error **errp)
{
    TransactionAction action = {.type = TRANSACTION_ACTION_KIND_BLOCKDEV_BACKUP, .u = {}};
    action.u.blockdev_backup.data = backup;
    blockdev_do_action(&action, errp);
}

SnapshotInfo *zmp_blockdev_snapshot_delete_internal_sync(const char *device, const char *id,
                                                         const char *name, Error **errp)
{
    SnapshotInfo *info = nullptr;
    bdrv_drain_all_begin();
    bdrv_graph_rdlock_main_loop();

    BlockDriverState *bs = zmp_get_root_bs(device, errp);
    Error *local_err = nullptr;
    ZUVOSnapshotInfo sn;
    bool found;
    if (!bs) {
        goto out;
    }
    if (!id && !name) {
        error_setg(errp, "Name or id must be provided");
        goto out;
    }
    if (bdrv_op_is_blocked(bs, BLOCK_OP_TYPE_INTERNAL_SNAPSHOT_DELETE, errp)) {
        goto out;
    }
    found = bdrv_snapshot_find_by_id_and_name(bs, id, name, &sn, &local_err);
    if (local_err) {
        error_propagate(errp, local_err);
        goto out;
    }
    if (!found) {
        error_setg(errp, "Snapshot with id '%s' and name '%s' does not exist on device '%s'",
                   id ? id : "null", name ? name : "null", device);
        goto out;
    }
    if (bdrv_snapshot_delete(bs, id, name, errp) < 0) {
        goto out;
    }
    info = bdrv_snapshot_info_new(&sn);

out:
    bdrv_graph_rdunlock_main_loop();
    bdrv_drain_all_end();
    return info;
}
