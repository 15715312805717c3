// The block-job monitor commands: the commands that start the stream,
// commit and mirror jobs after checking their arguments against the graph;
// the commands that find a block job by its id and apply a job verb under
// the job mutex; and the block-job listing.
#include "util/osdep.h"
#include "block/backup.h"
#include "block/blockjob.h"
#include "block/block-chain.h"
#include "block/block-create.h"
#include "block/block-names.h"
#include "block/block-open.h"
#include "block/blockdev-nodes.h"
#include "block/commit.h"
#include "block/dirty-bitmap.h"
#include "block/graph-lock.h"
#include "block/mirror.h"
#include "zobject/zdict.h"
#include "util/error.h"
#include "zapi/util.h"
#include "zapi/zapi-commands-block-core.h"

#include <cstddef>
#include <type_traits>

// A block job of id ID, or null with "Block job '%s' not found".
static BlockJob *find_block_job_locked(const char *id, Error **errp)
{
    assert(id != nullptr);
    BlockJob *job = block_job_get_locked(id);
    if (!job) {
        error_set(errp, ERROR_CLASS_DEVICE_NOT_ACTIVE, "Block job '%s' not found", id);
    }
    return job;
}

template <typename Op> static void with_block_job(const char *id, Error **errp, Op op)
{
    job_lock();
    if (BlockJob *job = find_block_job_locked(id, errp)) {
        op(job);
    }
    job_unlock();
}

void zmp_block_job_set_speed(const char *device, int64_t speed, Error **errp)
{
    with_block_job(device, errp,
                   [&](BlockJob *job) { block_job_set_speed_locked(job, speed, errp); });
}

void zmp_block_job_cancel(const char *device, bool has_force, bool force, Error **errp)
{
    with_block_job(device, errp, [&](BlockJob *job) {
        if (!has_force) {
            force = false;
        }
        if (job_user_paused_locked(&job->job) && !force) {
            error_setg(errp, "The block job for device '%s' is currently paused", device);
            return;
        }
        job_user_cancel_locked(&job->job, force, errp);
    });
}

void zmp_block_job_pause(const char *device, Error **errp)
{
    with_block_job(device, errp, [&](BlockJob *job) { job_user_pause_locked(&job->job, errp); });
}

void zmp_block_job_resume(const char *device, Error **errp)
{
    with_block_job(device, errp, [&](BlockJob *job) { job_user_resume_locked(&job->job, errp); });
}

void zmp_block_job_complete(const char *device, Error **errp)
{
    with_block_job(device, errp, [&](BlockJob *job) { job_complete_locked(&job->job, errp); });
}

void zmp_block_job_finalize(const char *id, Error **errp)
{
    with_block_job(id, errp, [&](BlockJob *job) {
        // Finalisation may drop the job's own reference.
        job_ref_locked(&job->job);
        job_finalize_locked(&job->job, errp);
        job_unref_locked(&job->job);
    });
}

void zmp_block_job_dismiss(const char *id, Error **errp)
{
    with_block_job(id, errp, [&](BlockJob *bjob) {
        Job *job = &bjob->job;
        job_dismiss_locked(&job, errp);
    });
}

void zmp_block_job_change(BlockJobChangeOptions *opts, Error **errp)
{
    with_block_job(opts->id, errp,
                   [&](BlockJob *job) { block_job_change_locked(job, opts, errp); });
}

BlockJobInfoList *zmp_query_block_jobs(Error **errp)
{
    BlockJobInfoList *head = nullptr, **tail = &head;
    job_lock();
    for (BlockJob *job = block_job_next_locked(nullptr); job; job = block_job_next_locked(job)) {
        if (block_job_is_internal(job)) {
            continue;
        }
        BlockJobInfo *value = block_job_query_locked(job, errp);
        if (!value) {
            zapi_free_BlockJobInfoList(head);
            job_unlock();
            return nullptr;
        }
        BlockJobInfoList *el = g_new0(BlockJobInfoList, 1);
        el->value = value;
        *tail = el;
        tail = &el->next;
    }
    job_unlock();
    return head;
}

// ---- Stream and commit ----

static int job_creation_flags(bool has_auto_finalize, bool auto_finalize, bool has_auto_dismiss,
                              bool auto_dismiss)
{
    int flags = JOB_DEFAULT;
    if (has_auto_finalize && !auto_finalize) {
        flags |= JOB_MANUAL_FINALIZE;
    }
    if (has_auto_dismiss && !auto_dismiss) {
        flags |= JOB_MANUAL_DISMISS;
    }
    return flags;
}

void zmp_block_stream(const char *job_id, const char *device, const char *base,
                      const char *base_node, const char *backing_file,
                      bool has_backing_mask_protocol, bool backing_mask_protocol,
                      const char *bottom, bool has_speed, int64_t speed, bool has_on_error,
                      BlockdevOnError on_error, const char *filter_node_name,
                      bool has_auto_finalize, bool auto_finalize, bool has_auto_dismiss,
                      bool auto_dismiss, Error **errp)
{
    if (base && base_node) {
        error_setg(errp, "'base' and 'base-node' cannot be specified at the same time");
        return;
    }
    if (base && bottom) {
        error_setg(errp, "'base' and 'bottom' cannot be specified at the same time");
        return;
    }
    if (bottom && base_node) {
        error_setg(errp, "'bottom' and 'base-node' cannot be specified at the same time");
        return;
    }
    if (!has_on_error) {
        on_error = BLOCKDEV_ON_ERROR_REPORT;
    }
    BlockDriverState *bs = bdrv_lookup_bs(device, device, errp);
    if (!bs) {
        return;
    }
    BlockDriverState *base_bs = nullptr, *bottom_bs = nullptr;
    bdrv_graph_rdlock_main_loop();
    if (base) {
        base_bs = bdrv_find_backing_image(bs, base);
        if (!base_bs) {
            error_setg(errp, "Can't find '%s' in the backing chain", base);
            bdrv_graph_rdunlock_main_loop();
            return;
        }
        assert(bdrv_get_aio_context(base_bs) == bdrv_get_aio_context(bs));
    }
    if (base_node) {
        base_bs = bdrv_lookup_bs(nullptr, base_node, errp);
        if (!base_bs) {
            bdrv_graph_rdunlock_main_loop();
            return;
        }
        if (bs == base_bs || !bdrv_chain_contains(bs, base_bs)) {
            error_setg(errp, "Node '%s' is not a backing image of '%s'", base_node, device);
            bdrv_graph_rdunlock_main_loop();
            return;
        }
        assert(bdrv_get_aio_context(base_bs) == bdrv_get_aio_context(bs));
        bdrv_refresh_filename(base_bs);
    }
    if (bottom) {
        bottom_bs = bdrv_lookup_bs(nullptr, bottom, errp);
        if (!bottom_bs) {
            bdrv_graph_rdunlock_main_loop();
            return;
        }
        const char *why = nullptr;
        if (!bottom_bs->drv) {
            why = "Node '%s' is not open";
        } else if (bottom_bs->drv->is_filter) {
            why = "Node '%s' is a filter, use a non-filter node as 'bottom'";
        }
        if (why) {
            error_setg(errp, why, bottom);
            bdrv_graph_rdunlock_main_loop();
            return;
        }
        if (!bdrv_chain_contains(bs, bottom_bs)) {
            error_setg(errp, "Node '%s' is not in a chain starting from '%s'", bottom, device);
            bdrv_graph_rdunlock_main_loop();
            return;
        }
        assert(bdrv_get_aio_context(bottom_bs) == bdrv_get_aio_context(bs));
    }
    // Nothing between the device and the base (or below the bottom) may
    // forbid streaming.
    BlockDriverState *iter_end = bottom ? bdrv_filter_or_cow_bs(bottom_bs) : base_bs;
    for (BlockDriverState *iter = bs; iter && iter != iter_end;
         iter = bdrv_filter_or_cow_bs(iter)) {
        if (bdrv_op_is_blocked(iter, BLOCK_OP_TYPE_STREAM, errp)) {
            bdrv_graph_rdunlock_main_loop();
            return;
        }
    }
    bdrv_graph_rdunlock_main_loop();

    // Streaming the whole chain leaves no backing file to name.
    if (!base_bs && backing_file) {
        error_setg(errp, "backing file specified, but streaming the entire chain");
        return;
    }
    stream_start(
        job_id, bs, base_bs, backing_file, has_backing_mask_protocol && backing_mask_protocol,
        bottom_bs,
        job_creation_flags(has_auto_finalize, auto_finalize, has_auto_dismiss, auto_dismiss),
        has_speed ? speed : 0, on_error, filter_node_name, errp);
}

void zmp_block_commit(const char *job_id, const char *device, const char *base_node,
                      const char *base, const char *top_node, const char *top,
                      const char *backing_file, bool has_backing_mask_protocol,
                      bool backing_mask_protocol, bool has_speed, int64_t speed, bool has_on_error,
                      BlockdevOnError on_error, const char *filter_node_name,
                      bool has_auto_finalize, bool auto_finalize, bool has_auto_dismiss,
                      bool auto_dismiss, Error **errp)
{
    if (!has_speed) {
        speed = 0;
    }
    if (!has_on_error) {
        on_error = BLOCKDEV_ON_ERROR_REPORT;
    }
    int job_flags =
        job_creation_flags(has_auto_finalize, auto_finalize, has_auto_dismiss, auto_dismiss);

    bdrv_graph_rdlock_main_loop(); // the main loop is the writer
    Error *local_err = nullptr;
    BlockDriverState *bs = zmp_get_root_bs(device, &local_err);
    if (!bs) {
        if (!bdrv_lookup_bs(device, device, nullptr)) {
            error_free(local_err);
            error_set(errp, ERROR_CLASS_DEVICE_NOT_FOUND, "Device '%s' not found", device);
        } else {
            error_propagate(errp, local_err);
        }
        return;
    }
    if (bdrv_op_is_blocked(bs, BLOCK_OP_TYPE_COMMIT_SOURCE, errp)) {
        return;
    }

    // The active layer by default.
    BlockDriverState *top_bs = bs;
    if (top_node && top) {
        error_setg(errp, "'top-node' and 'top' are mutually exclusive");
        return;
    }
    if (top_node) {
        top_bs = bdrv_lookup_bs(nullptr, top_node, errp);
        if (!top_bs) {
            return;
        }
        if (!bdrv_chain_contains(bs, top_bs)) {
            error_setg(errp, "'%s' is not in this backing file chain", top_node);
            return;
        }
    } else if (top && strcmp(bs->filename, top) != 0) {
        // A mismatch may still name BS once its file name is refreshed,
        // which the search does.
        top_bs = bdrv_find_backing_image(bs, top);
    }
    if (!top_bs) {
        error_setg(errp, "Top image file %s not found", top ? top : "NULL");
        return;
    }

    BlockDriverState *base_bs = nullptr;
    if (base_node && base) {
        error_setg(errp, "'base-node' and 'base' are mutually exclusive");
        return;
    }
    if (base_node) {
        base_bs = bdrv_lookup_bs(nullptr, base_node, errp);
        if (!base_bs) {
            return;
        }
        if (!bdrv_chain_contains(top_bs, base_bs)) {
            error_setg(errp, "'%s' is not in this backing file chain", base_node);
            return;
        }
    } else if (base) {
        base_bs = bdrv_find_backing_image(top_bs, base);
        if (!base_bs) {
            error_setg(errp, "Can't find '%s' in the backing chain", base);
            return;
        }
    } else {
        base_bs = bdrv_find_base(top_bs);
        if (!base_bs) {
            error_setg(errp, "There is no backimg image");
            return;
        }
    }
    assert(bdrv_get_aio_context(base_bs) == bdrv_get_aio_context(bs));

    for (BlockDriverState *iter = top_bs; iter && iter != base_bs;
         iter = bdrv_filter_or_cow_bs(iter)) {
        if (bdrv_op_is_blocked(iter, BLOCK_OP_TYPE_COMMIT_TARGET, errp)) {
            return;
        }
    }
    if (top_bs == base_bs) {
        error_setg(errp, "cannot commit an image into itself");
        return;
    }

    uint64_t top_perm, top_shared;
    bdrv_get_cumulative_perm(top_bs, &top_perm, &top_shared);
    bool top_is_active = bdrv_skip_filters(top_bs) == bdrv_skip_filters(bs);
    if ((top_perm & BLK_PERM_WRITE) || top_is_active) {
        if (backing_file) {
            error_setg(errp, top_is_active
                                 ? "'backing-file' specified, but 'top' is the active layer"
                                 : "'backing-file' specified, but 'top' has a writer on it");
            return;
        }
        if (!job_id) {
            job_id = bdrv_get_device_name(bs);
        }
        commit_active_start(job_id, top_bs, base_bs, job_flags, speed, on_error, filter_node_name,
                            nullptr, nullptr, false, errp);
        return;
    }
    BlockDriverState *overlay_bs = bdrv_find_overlay(bs, top_bs);
    if (bdrv_op_is_blocked(overlay_bs, BLOCK_OP_TYPE_COMMIT_TARGET, errp)) {
        return;
    }
    commit_start(job_id, bs, base_bs, top_bs, job_flags, speed, on_error, backing_file,
                 has_backing_mask_protocol && backing_mask_protocol, filter_node_name, errp);
}

// ---- Mirror jobs ----

static void blockdev_mirror_common(
    const char *job_id, BlockDriverState *bs, BlockDriverState *target, const char *replaces,
    MirrorSyncMode sync, BlockMirrorBackingMode backing_mode, bool target_is_zero, bool has_speed,
    int64_t speed, bool has_granularity, uint32_t granularity, bool has_buf_size, int64_t buf_size,
    bool has_on_source_error, BlockdevOnError on_source_error, bool has_on_target_error,
    BlockdevOnError on_target_error, bool has_unmap, bool unmap, const char *filter_node_name,
    bool has_copy_mode, MirrorCopyMode copy_mode, bool has_auto_finalize, bool auto_finalize,
    bool has_auto_dismiss, bool auto_dismiss, Error **errp)
{
    int job_flags = JOB_DEFAULT;
    if (!has_speed) {
        speed = 0;
    }
    if (!has_on_source_error) {
        on_source_error = BLOCKDEV_ON_ERROR_REPORT;
    }
    if (!has_on_target_error) {
        on_target_error = BLOCKDEV_ON_ERROR_REPORT;
    }
    if (!has_granularity) {
        granularity = 0;
    }
    if (!has_buf_size) {
        buf_size = 0;
    }
    if (!has_unmap) {
        unmap = true;
    }
    if (!has_copy_mode) {
        copy_mode = MIRROR_COPY_MODE_BACKGROUND;
    }
    if (has_auto_finalize && !auto_finalize) {
        job_flags |= JOB_MANUAL_FINALIZE;
    }
    if (has_auto_dismiss && !auto_dismiss) {
        job_flags |= JOB_MANUAL_DISMISS;
    }
    if (granularity != 0 && (granularity < 512 || granularity > 1048576 * 64)) {
        error_setg(errp, "Parameter '%s' expects %s", "granularity",
                   "a value in range [512B, 64MB]");
        return;
    }
    if (granularity & (granularity - 1)) {
        error_setg(errp, "Parameter '%s' expects %s", "granularity", "a power of 2");
        return;
    }
    if (bdrv_op_is_blocked(bs, BLOCK_OP_TYPE_MIRROR_SOURCE, errp) ||
        bdrv_op_is_blocked(target, BLOCK_OP_TYPE_MIRROR_TARGET, errp)) {
        return;
    }
    if (!replaces) {
        // The node below the source's implicit filters is what goes.
        BlockDriverState *unfiltered = bdrv_skip_implicit_filters(bs);
        if (unfiltered != bs) {
            replaces = unfiltered->node_name;
        }
    }
    if (replaces) {
        int64_t bs_size = bdrv_getlength(bs);
        if (bs_size < 0) {
            error_setg_errno(errp, (int)-bs_size, "Failed to query device's size");
            return;
        }
        BlockDriverState *to_replace_bs = check_to_replace_node(bs, replaces, errp);
        if (!to_replace_bs) {
            return;
        }
        int64_t replace_size = bdrv_getlength(to_replace_bs);
        if (replace_size < 0) {
            error_setg_errno(errp, (int)-replace_size,
                             "Failed to query the replacement node's size");
            return;
        }
        if (bs_size != replace_size) {
            error_setg(errp, "cannot replace image with a mirror image of different size");
            return;
        }
    }
    mirror_start(job_id, bs, target, replaces, job_flags, speed, granularity, buf_size, sync,
                 backing_mode, target_is_zero, on_source_error, on_target_error, unmap,
                 filter_node_name, copy_mode, errp);
}

// The source of a mirror: a backend's root or a node, with a medium.
static BlockDriverState *mirror_source(const char *device, Error **errp)
{
    BlockDriverState *bs = bdrv_lookup_bs(device, device, errp);
    if (!bs) {
        return nullptr;
    }
    if (!bs->drv) {
        error_setg(errp, "Device has no medium");
        return nullptr;
    }
    return bs;
}

void zmp_blockdev_mirror(const char *job_id, const char *device, const char *target,
                         const char *replaces, MirrorSyncMode sync, bool has_speed, int64_t speed,
                         bool has_granularity, uint32_t granularity, bool has_buf_size,
                         int64_t buf_size, bool has_on_source_error,
                         BlockdevOnError on_source_error, bool has_on_target_error,
                         BlockdevOnError on_target_error, const char *filter_node_name,
                         bool has_copy_mode, MirrorCopyMode copy_mode, bool has_auto_finalize,
                         bool auto_finalize, bool has_auto_dismiss, bool auto_dismiss,
                         bool has_target_is_zero, bool target_is_zero, Error **errp)
{
    BlockDriverState *bs = mirror_source(device, errp);
    if (!bs) {
        return;
    }
    BlockDriverState *target_bs = bdrv_lookup_bs(target, target, errp);
    if (!target_bs) {
        return;
    }
    if (bdrv_try_change_aio_context(target_bs, bdrv_get_aio_context(bs), nullptr, errp) < 0) {
        return;
    }
    blockdev_mirror_common(job_id, bs, target_bs, replaces, sync, MIRROR_LEAVE_BACKING_CHAIN,
                           has_target_is_zero && target_is_zero, has_speed, speed, has_granularity,
                           granularity, has_buf_size, buf_size, has_on_source_error,
                           on_source_error, has_on_target_error, on_target_error, true, true,
                           filter_node_name, has_copy_mode, copy_mode, has_auto_finalize,
                           auto_finalize, has_auto_dismiss, auto_dismiss, errp);
}

void zmp_drive_mirror(DriveMirror *arg, Error **errp)
{
    BlockDriverState *bs = mirror_source(arg->device, errp);
    if (!bs) {
        return;
    }
    if (bdrv_op_is_blocked(bs, BLOCK_OP_TYPE_MIRROR_SOURCE, errp)) {
        return;
    }
    NewImageMode mode = arg->has_mode ? arg->mode : NEW_IMAGE_MODE_ABSOLUTE_PATHS;
    const char *format = arg->format;
    if (!format && mode != NEW_IMAGE_MODE_EXISTING) {
        format = bdrv_get_format_name(bs);
    }
    MirrorSyncMode sync = arg->sync;
    bdrv_graph_rdlock_main_loop();
    BlockDriverState *target_backing_bs = bdrv_cow_bs(bdrv_skip_filters(bs));
    if (!target_backing_bs && sync == MIRROR_SYNC_MODE_TOP) {
        sync = MIRROR_SYNC_MODE_FULL;
    }
    if (sync == MIRROR_SYNC_MODE_NONE) {
        target_backing_bs = bs;
    }
    int64_t size = bdrv_getlength(bs);
    bdrv_graph_rdunlock_main_loop();
    if (size < 0) {
        error_setg_errno(errp, (int)-size, "bdrv_getlength failed");
        return;
    }
    if (arg->replaces && !arg->node_name) {
        error_setg(errp, "a node-name must be provided when replacing a named node of the graph");
        return;
    }

    int flags = bs->open_flags | BDRV_OPEN_READ_WRITE | BDRV_OPEN_NO_BACKING;
    BlockMirrorBackingMode backing_mode;
    Error *local_err = nullptr;
    if (mode == NEW_IMAGE_MODE_EXISTING) {
        backing_mode = MIRROR_OPEN_BACKING_CHAIN;
    } else {
        backing_mode = MIRROR_SOURCE_BACKING_CHAIN;
        if (sync != MIRROR_SYNC_MODE_FULL && target_backing_bs) {
            bdrv_refresh_filename(target_backing_bs);
            bdrv_img_create(arg->target, format, target_backing_bs->filename,
                            target_backing_bs->drv->format_name, nullptr, (uint64_t)size, flags,
                            false, &local_err);
        } else {
            bdrv_img_create(arg->target, format, nullptr, nullptr, nullptr, (uint64_t)size, flags,
                            false, &local_err);
        }
    }
    if (local_err) {
        error_propagate(errp, local_err);
        return;
    }

    ZDict *options = zdict_new();
    if (arg->node_name) {
        zdict_put_str(options, "node-name", arg->node_name);
    }
    if (format) {
        zdict_put_str(options, "driver", format);
    }
    BlockDriverState *target_bs = bdrv_open(arg->target, nullptr, options, flags, errp);
    if (!target_bs) {
        return;
    }
    bool zero_target = mode != NEW_IMAGE_MODE_EXISTING && bdrv_has_zero_init(target_bs) > 0;
    if (bdrv_try_change_aio_context(target_bs, bdrv_get_aio_context(bs), nullptr, errp) < 0) {
        bdrv_unref(target_bs);
        return;
    }
    blockdev_mirror_common(arg->job_id, bs, target_bs, arg->replaces, sync, backing_mode,
                           zero_target, arg->has_speed, arg->speed, arg->has_granularity,
                           arg->granularity, arg->has_buf_size, arg->buf_size,
                           arg->has_on_source_error, arg->on_source_error, arg->has_on_target_error,
                           arg->on_target_error, arg->has_unmap, arg->unmap, nullptr,
                           arg->has_copy_mode, arg->copy_mode, arg->has_auto_finalize,
                           arg->auto_finalize, arg->has_auto_dismiss, arg->auto_dismiss, errp);
    bdrv_unref(target_bs);
}

// ---- Backup ----

// Both argument records begin with the members of BackupCommon.
static_assert(std::is_standard_layout_v<BackupCommon> && std::is_standard_layout_v<DriveBackup> &&
              std::is_standard_layout_v<BlockdevBackup>);
static_assert(offsetof(DriveBackup, x_perf) == offsetof(BackupCommon, x_perf));
static_assert(offsetof(BlockdevBackup, x_perf) == offsetof(BackupCommon, x_perf));

BackupCommon *backup_common(DriveBackup *backup)
{
    return reinterpret_cast<BackupCommon *>(backup);
}

BackupCommon *backup_common(BlockdevBackup *backup)
{
    return reinterpret_cast<BackupCommon *>(backup);
}

BlockJob *do_backup_common(BackupCommon *backup, BlockDriverState *bs, BlockDriverState *target_bs,
                           JobTxn *txn, Error **errp)
{
    BackupPerf perf = {.has_use_copy_range = false,
                       .use_copy_range = false,
                       .has_max_workers = false,
                       .max_workers = 64,
                       .has_max_chunk = false,
                       .max_chunk = 0,
                       .has_min_cluster_size = false,
                       .min_cluster_size = 0};
    if (BackupPerf *x = backup->x_perf) {
        if (x->has_use_copy_range) {
            perf.use_copy_range = x->use_copy_range;
        }
        if (x->has_max_workers) {
            perf.max_workers = x->max_workers;
        }
        if (x->has_max_chunk) {
            perf.max_chunk = x->max_chunk;
        }
        if (x->has_min_cluster_size) {
            perf.has_min_cluster_size = true;
            perf.min_cluster_size = x->min_cluster_size;
        }
    }
    int64_t speed = backup->has_speed ? backup->speed : 0;
    BlockdevOnError on_source_error =
        backup->has_on_source_error ? backup->on_source_error : BLOCKDEV_ON_ERROR_REPORT;
    BlockdevOnError on_target_error =
        backup->has_on_target_error ? backup->on_target_error : BLOCKDEV_ON_ERROR_REPORT;
    OnCbwError on_cbw_error =
        backup->has_on_cbw_error ? backup->on_cbw_error : ON_CBW_ERROR_BREAK_GUEST_WRITE;
    bool compress = backup->has_compress && backup->compress;
    bool discard_source = backup->has_discard_source && backup->discard_source;
    int job_flags = job_creation_flags(backup->has_auto_finalize, backup->auto_finalize,
                                       backup->has_auto_dismiss, backup->auto_dismiss);

    MirrorSyncMode sync = backup->sync;
    bool has_bitmap_mode = backup->has_bitmap_mode;
    BitmapSyncMode bitmap_mode = backup->bitmap_mode;
    if ((sync == MIRROR_SYNC_MODE_BITMAP || sync == MIRROR_SYNC_MODE_INCREMENTAL) &&
        !backup->bitmap) {
        error_setg(errp, "must provide a valid bitmap name for '%s' sync mode",
                   zapi_enum_lookup(&MirrorSyncMode_lookup, sync));
        return nullptr;
    }
    if (sync == MIRROR_SYNC_MODE_INCREMENTAL) {
        if (has_bitmap_mode && bitmap_mode != BITMAP_SYNC_MODE_ON_SUCCESS) {
            error_setg(errp, "Bitmap sync mode must be '%s' when using sync mode '%s'",
                       zapi_enum_lookup(&BitmapSyncMode_lookup, BITMAP_SYNC_MODE_ON_SUCCESS),
                       zapi_enum_lookup(&MirrorSyncMode_lookup, sync));
            return nullptr;
        }
        has_bitmap_mode = true;
        sync = MIRROR_SYNC_MODE_BITMAP;
        bitmap_mode = BITMAP_SYNC_MODE_ON_SUCCESS;
    }

    BdrvDirtyBitmap *bmap = nullptr;
    if (backup->bitmap) {
        bmap = bdrv_find_dirty_bitmap(bs, backup->bitmap);
        if (!bmap) {
            error_setg(errp, "Bitmap '%s' could not be found", backup->bitmap);
            return nullptr;
        }
        if (!has_bitmap_mode) {
            error_setg(errp, "Bitmap sync mode must be given when providing a bitmap");
            return nullptr;
        }
        if (bdrv_dirty_bitmap_check(bmap, BDRV_BITMAP_ALLOW_RO, errp)) {
            return nullptr;
        }
        if (sync == MIRROR_SYNC_MODE_NONE) {
            error_setg(errp, "sync mode '%s' does not produce meaningful bitmap outputs",
                       zapi_enum_lookup(&MirrorSyncMode_lookup, sync));
            return nullptr;
        }
        if (bitmap_mode == BITMAP_SYNC_MODE_NEVER && sync != MIRROR_SYNC_MODE_BITMAP) {
            error_setg(errp,
                       "Bitmap sync mode '%s' has no meaningful effect when combined with sync "
                       "mode '%s'",
                       zapi_enum_lookup(&BitmapSyncMode_lookup, bitmap_mode),
                       zapi_enum_lookup(&MirrorSyncMode_lookup, sync));
            return nullptr;
        }
    } else if (has_bitmap_mode) {
        error_setg(errp, "Cannot specify bitmap sync mode without a bitmap");
        return nullptr;
    }

    return backup_job_create(backup->job_id, bs, target_bs, speed, sync, bmap, bitmap_mode,
                             compress, discard_source, backup->filter_node_name, &perf,
                             on_source_error, on_target_error, on_cbw_error, job_flags, nullptr,
                             nullptr, txn, errp);
}
