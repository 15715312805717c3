// The backup job: inserts a copy-before-write filter above the source, so
// that guest writes copy old data to the target first, and copies every
// other cluster itself through the filter's block-copy state.  Sync
// bitmaps get a successor for the writes made while the job runs; how it
// is folded back depends on the bitmap mode and the job's outcome.
#include "util/osdep.h"
#include "block/backup.h"

#include "block/block-copy.h"
#include "block/block-io.h"
#include "block/copy-before-write.h"
#include "block/dirty-bitmap.h"
#include "block/graph-lock.h"
#include "system/bzl.h"
#include "util/error.h"
#include "zapi/util.h"

#include <climits>

namespace
{

struct BackupBlockJob {
    BlockJob common;
    BlockDriverState *cbw;
    BlockDriverState *source_bs;
    BlockDriverState *target_bs;
    BdrvDirtyBitmap *sync_bitmap;
    MirrorSyncMode sync_mode;
    BitmapSyncMode bitmap_mode;
    BlockdevOnError on_source_error;
    BlockdevOnError on_target_error;
    uint64_t len;
    int64_t cluster_size;
    BackupPerf perf;
    BlockCopyState *bcs;
    bool wait;
    BlockCopyCallState *bg_bcs_call;
};

BackupBlockJob *backup_job(Job *job)
{
    return container_of(job, BackupBlockJob, common.job);
}

void backup_cleanup_sync_bitmap(BackupBlockJob *s, int ret)
{
    BdrvDirtyBitmap *bm;
    bool sync = (ret == 0 || s->bitmap_mode == BITMAP_SYNC_MODE_ALWAYS) &&
                s->bitmap_mode != BITMAP_SYNC_MODE_NEVER;
    if (sync) {
        // The successor, holding only the writes since the start, takes
        // the bitmap's place.
        bm = bdrv_dirty_bitmap_abdicate(s->sync_bitmap, nullptr);
    } else {
        bm = bdrv_reclaim_dirty_bitmap(s->sync_bitmap, nullptr);
    }
    assert(bm);
    if (ret < 0 && s->bitmap_mode == BITMAP_SYNC_MODE_ALWAYS) {
        // What the job did not copy is still to be backed up.
        bdrv_dirty_bitmap_merge_internal(bm, block_copy_dirty_bitmap(s->bcs), nullptr, true);
    }
}

void backup_commit(Job *job)
{
    BackupBlockJob *s = backup_job(job);
    if (s->sync_bitmap) {
        backup_cleanup_sync_bitmap(s, 0);
    }
}

void backup_abort(Job *job)
{
    BackupBlockJob *s = backup_job(job);
    if (s->sync_bitmap) {
        backup_cleanup_sync_bitmap(s, -1);
    }
}

void backup_clean(Job *job)
{
    BackupBlockJob *s = backup_job(job);
    block_job_remove_all_bdrv(&s->common);
    bdrv_cbw_drop(s->cbw);
    s->cbw = nullptr;
    s->bcs = nullptr;
}

void backup_block_copy_callback(void *opaque)
{
    auto *s = static_cast<BackupBlockJob *>(opaque);
    if (s->wait) {
        s->wait = false;
        aio_co_wake(s->common.job.co);
    } else {
        job_enter(&s->common.job);
    }
}

int coroutine_fn backup_loop(BackupBlockJob *s)
{
    Job *job = &s->common.job;
    BlockCopyCallState *call = nullptr;
    int ret = 0;
    for (;;) {
        call = block_copy_async(s->bcs, 0, ROUND_UP_ANY((int64_t)s->len, s->cluster_size),
                                (int)s->perf.max_workers, s->perf.max_chunk,
                                backup_block_copy_callback, s);
        s->bg_bcs_call = call;
        while (!block_copy_call_finished(call) && !job_is_cancelled(job)) {
            job_yield(job);
        }
        if (!block_copy_call_finished(call)) {
            // Cancelled: a cancelled job cannot job_yield; its callback
            // wakes it directly.
            assert(job_is_cancelled(job));
            block_copy_call_cancel(call);
            s->wait = true;
            zuvo_coroutine_yield();
            assert(block_copy_call_finished(call));
            ret = 0;
            break;
        }
        if (job_is_cancelled(job) || block_copy_call_succeeded(call)) {
            ret = 0;
            break;
        }
        if (block_copy_call_cancelled(call)) {
            // A pause stopped the call, not the job: start afresh from what
            // is still dirty.
            block_copy_call_free(call);
            s->bg_bcs_call = nullptr;
            continue;
        }
        assert(block_copy_call_failed(call));
        bool error_is_read = false;
        ret = block_copy_call_status(call, &error_is_read);
        BlockErrorAction act = block_job_error_action(
            &s->common, error_is_read ? s->on_source_error : s->on_target_error, error_is_read,
            -ret);
        if (act == BLOCK_ERROR_ACTION_REPORT) {
            break;
        }
        if (act == BLOCK_ERROR_ACTION_STOP) {
            job_pause_point(job);
        }
        block_copy_call_free(call);
        s->bg_bcs_call = nullptr;
    }
    block_copy_call_free(call);
    s->bg_bcs_call = nullptr;
    return ret;
}

void backup_init_bcs_bitmap(BackupBlockJob *s)
{
    BdrvDirtyBitmap *bcs_bitmap = block_copy_dirty_bitmap(s->bcs);
    if (s->sync_mode == MIRROR_SYNC_MODE_BITMAP) {
        bdrv_clear_dirty_bitmap(bcs_bitmap, nullptr);
        bdrv_dirty_bitmap_merge_internal(bcs_bitmap, s->sync_bitmap, nullptr, true);
    } else if (s->sync_mode == MIRROR_SYNC_MODE_TOP) {
        block_copy_set_skip_unallocated(s->bcs, true);
    }
    job_progress_set_remaining(&s->common.job, (uint64_t)bdrv_get_dirty_count(bcs_bitmap));
}

int coroutine_fn backup_run(Job *job, Error **)
{
    BackupBlockJob *s = backup_job(job);
    backup_init_bcs_bitmap(s);

    if (s->sync_mode == MIRROR_SYNC_MODE_NONE) {
        // The filter alone copies, until the job is cancelled.
        while (!job_is_cancelled(job)) {
            job_yield(job);
        }
        return 0;
    }

    int64_t cached_end = 0;
    for (int64_t offset = 0; offset < (int64_t)s->len;) {
        if (job_is_cancelled(job)) {
            return -ECANCELED;
        }
        job_pause_point(job);
        if (job_is_cancelled(job)) {
            return -ECANCELED;
        }
        int64_t count = 0;
        bdrv_graph_co_rdlock();
        int ret = block_copy_prescan(s->bcs, offset, &cached_end, &count);
        bdrv_graph_co_rdunlock();
        if (ret < 0) {
            return ret;
        }
        assert(count > 0);
        offset += count;
    }
    block_copy_set_scan_done(s->bcs);
    return backup_loop(s);
}

void coroutine_fn backup_pause(Job *job)
{
    BackupBlockJob *s = backup_job(job);
    if (s->bg_bcs_call && !block_copy_call_finished(s->bg_bcs_call)) {
        block_copy_call_cancel(s->bg_bcs_call);
        s->wait = true;
        zuvo_coroutine_yield();
    }
}

void backup_set_speed(BlockJob *job, int64_t speed)
{
    BackupBlockJob *s = container_of(job, BackupBlockJob, common);
    // Not yet during creation.
    if (s->bcs) {
        block_copy_set_speed(s->bcs, (uint64_t)speed);
        if (s->bg_bcs_call) {
            block_copy_kick(s->bg_bcs_call);
        }
    }
}

bool backup_cancel(Job *job, bool)
{
    BackupBlockJob *s = backup_job(job);
    bdrv_cancel_in_flight(s->target_bs);
    return true;
}

const BlockJobDriver backup_job_driver = [] {
    BlockJobDriver d;
    d.job_driver.instance_size = sizeof(BackupBlockJob);
    d.job_driver.job_type = JOB_TYPE_BACKUP;
    d.job_driver.run = backup_run;
    d.job_driver.pause = backup_pause;
    d.job_driver.user_resume = block_job_user_resume;
    d.job_driver.commit = backup_commit;
    d.job_driver.abort = backup_abort;
    d.job_driver.clean = backup_clean;
    d.job_driver.cancel = backup_cancel;
    d.job_driver.free = block_job_free;
    d.set_speed = backup_set_speed;
    return d;
}();

// The node's length, or -1 with ERRP set.
int64_t backup_length(BlockDriverState *bs, Error **errp)
{
    int64_t len = bdrv_getlength(bs);
    if (len < 0) {
        error_setg_errno(errp, (int)-len, "Unable to get length for '%s'",
                         bdrv_get_device_or_node_name(bs));
        return -1;
    }
    return len;
}

} // namespace

BlockJob *backup_job_create(const char *job_id, BlockDriverState *bs, BlockDriverState *target,
                            int64_t speed, MirrorSyncMode sync_mode, BdrvDirtyBitmap *sync_bitmap,
                            BitmapSyncMode bitmap_mode, bool compress, bool discard_source,
                            const char *filter_node_name, BackupPerf *perf,
                            BlockdevOnError on_source_error, BlockdevOnError on_target_error,
                            OnCbwError on_cbw_error, int creation_flags, BlockCompletionFunc *cb,
                            void *opaque, JobTxn *txn, Error **errp)
{
    assert(zuvo_in_main_thread());
    assert(bs && target);
    assert(sync_mode != MIRROR_SYNC_MODE_INCREMENTAL);
    assert(sync_mode != MIRROR_SYNC_MODE_BITMAP || sync_bitmap);

    if (bs == target) {
        error_setg(errp, "Source and target cannot be the same");
        return nullptr;
    }

    bdrv_graph_rdlock_main_loop();
    bool refused = true;
    if (!bdrv_is_inserted(bs)) {
        error_setg(errp, "Device is not inserted: %s", bdrv_get_device_name(bs));
    } else if (!bdrv_is_inserted(target)) {
        error_setg(errp, "Device is not inserted: %s", bdrv_get_device_name(target));
    } else if (compress && !bdrv_supports_compressed_writes(target)) {
        error_setg(errp, "Compression is not supported for this drive %s",
                   bdrv_get_device_name(target));
    } else if (!bdrv_op_is_blocked(bs, BLOCK_OP_TYPE_BACKUP_SOURCE, errp) &&
               !bdrv_op_is_blocked(target, BLOCK_OP_TYPE_BACKUP_TARGET, errp)) {
        refused = false;
    }
    bdrv_graph_rdunlock_main_loop();
    if (refused) {
        return nullptr;
    }

    if (perf->max_workers < 1 || perf->max_workers > INT_MAX) {
        error_setg(errp, "max-workers must be between 1 and %d", INT_MAX);
        return nullptr;
    }
    if (perf->max_chunk < 0) {
        error_setg(errp, "max-chunk must be zero (which means no limit) or positive");
        return nullptr;
    }

    if (sync_bitmap) {
        if (bitmap_mode != BITMAP_SYNC_MODE_NEVER &&
            bdrv_dirty_bitmap_check(sync_bitmap, BDRV_BITMAP_DEFAULT, errp)) {
            return nullptr;
        }
        // Freezes the bitmap; new writes go to the successor.
        if (bdrv_dirty_bitmap_create_successor(sync_bitmap, errp) < 0) {
            return nullptr;
        }
    }

    BlockDriverState *cbw = nullptr;
    BackupBlockJob *job = nullptr;
    BlockCopyState *bcs = nullptr;
    int64_t cluster_size = 0;
    bdrv_graph_rdlock_main_loop();
    int64_t len = backup_length(bs, errp);
    int64_t target_len = len < 0 ? -1 : backup_length(target, errp);
    bdrv_graph_rdunlock_main_loop();
    if (len < 0 || target_len < 0) {
        goto error;
    }
    if (target_len != len) {
        error_setg(errp, "Source and target image have different sizes");
        goto error;
    }

    cbw = bdrv_cbw_append(bs, target, filter_node_name, discard_source,
                          perf->has_min_cluster_size ? perf->min_cluster_size : 0, &bcs,
                          on_cbw_error, errp);
    if (!cbw) {
        goto error;
    }
    cluster_size = block_copy_cluster_size(bcs);
    if (perf->max_chunk && perf->max_chunk < cluster_size) {
        error_setg(errp, "Required max-chunk (%lli) is less than backup cluster size (%lli)",
                   (long long)perf->max_chunk, (long long)cluster_size);
        goto error;
    }

    // The job's node is the filter; it takes no permission of its own.
    job = static_cast<BackupBlockJob *>(block_job_create(job_id, &backup_job_driver, txn, cbw, 0,
                                                         BLK_PERM_ALL, speed, creation_flags, cb,
                                                         opaque, errp));
    if (!job) {
        goto error;
    }
    job->cbw = cbw;
    job->source_bs = bs;
    job->target_bs = target;
    job->on_source_error = on_source_error;
    job->on_target_error = on_target_error;
    job->sync_mode = sync_mode;
    job->sync_bitmap = sync_bitmap;
    job->bitmap_mode = bitmap_mode;
    job->bcs = bcs;
    job->cluster_size = cluster_size;
    job->len = (uint64_t)len;
    job->perf = *perf;

    block_copy_set_copy_opts(bcs, perf->use_copy_range, compress);
    block_copy_set_progress_meter(bcs, &job->common.job.progress);
    block_copy_set_speed(bcs, (uint64_t)speed);

    bdrv_graph_wrlock_drained();
    block_job_add_bdrv(&job->common, "target", target, 0, BLK_PERM_ALL, &error_abort);
    bdrv_graph_wrunlock();
    return &job->common;

error:
    if (sync_bitmap) {
        bdrv_reclaim_dirty_bitmap(sync_bitmap, nullptr);
    }
    if (cbw) {
        bdrv_cbw_drop(cbw);
    }
    return nullptr;
}

void backup_do_checkpoint(BlockJob *job, Error **errp)
{
    assert(block_job_driver(job) == &backup_job_driver);
    BackupBlockJob *s = container_of(job, BackupBlockJob, common);
    if (s->sync_mode != MIRROR_SYNC_MODE_NONE) {
        error_setg(errp, "The backup job only supports block checkpoint in sync=none mode");
        return;
    }
    bdrv_set_dirty_bitmap(block_copy_dirty_bitmap(s->bcs), 0, (int64_t)s->len);
}
