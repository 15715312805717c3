// The "replication" filter of checkpointed fault tolerance.  On the
// primary it forwards writes to its child and records their failures for
// the error query; on the secondary it sits on an active disk over a
// hidden disk over the secondary disk, has a backup job copy the
// secondary disk's old data into the hidden disk before the primary's
// writes land, empties both overlays at every checkpoint, and on failover
// commits the active disk into the secondary disk.
#include "util/osdep.h"
#include "block/replication.h"
#include "block/backup.h"
#include "block/block-backend-global-state.h"
#include "block/block-chain.h"
#include "block/block-create.h"
#include "block/block-drivers.h"
#include "block/block-io.h"
#include "block/block-open.h"
#include "block/block-options.h"
#include "block/block-reopen.h"
#include "block/block.h"
#include "block/block_int-io.h"
#include "block/graph-lock.h"
#include "block/job.h"
#include "block/mirror.h"
#include "util/error.h"
#include "util/iov.h"
#include "util/module.h"
#include "util/option.h"
#include "zobject/zdict.h"

namespace
{

const char *const REPLICATION_MODE = "mode";
const char *const REPLICATION_TOP_ID = "top-id";

struct BDRVReplicationState {
    ReplicationMode mode = REPLICATION_MODE_PRIMARY;
    ReplicationStage stage = BLOCK_REPLICATION_NONE;
    BlockJob *commit_job = nullptr;
    BdrvChild *hidden_disk = nullptr;
    BdrvChild *secondary_disk = nullptr;
    BlockJob *backup_job = nullptr;
    char *top_id = nullptr;
    ReplicationState *rs = nullptr;
    Error *blocker = nullptr;
    bool orig_hidden_read_only = false;
    bool orig_secondary_read_only = false;
    // Set while stop cancels the backup job on purpose.
    bool stopping = false;
    int error = 0;
};

BDRVReplicationState *state(BlockDriverState *bs)
{
    return static_cast<BDRVReplicationState *>(bs->opaque);
}

ZuvoOptsList replication_runtime_opts = {
    .name = "replication",
    .implied_opt_name = nullptr,
    .merge_lists = false,
    .head = ZTAILQ_HEAD_INITIALIZER(replication_runtime_opts.head),
    .desc =
        {
            {.name = REPLICATION_MODE, .type = ZUVO_OPT_STRING, .help = nullptr},
            {.name = REPLICATION_TOP_ID, .type = ZUVO_OPT_STRING, .help = nullptr},
            {},
        },
};

const char *const replication_strong_runtime_opts[] = {REPLICATION_MODE, REPLICATION_TOP_ID,
                                                       nullptr};

void replication_start(ReplicationState *rs, ReplicationMode mode, Error **errp);
void replication_do_checkpoint(ReplicationState *rs, Error **errp);
void replication_get_error(ReplicationState *rs, Error **errp);
void replication_stop(ReplicationState *rs, bool failover, Error **errp);

ReplicationOps replication_ops = {
    .start = replication_start,
    .stop = replication_stop,
    .checkpoint = replication_do_checkpoint,
    .get_error = replication_get_error,
};

int replication_open(BlockDriverState *bs, ZDict *options, int, Error **errp)
{
    BDRVReplicationState *s = state(bs);
    int ret = bdrv_open_file_child(nullptr, options, "file", bs, errp);
    if (ret < 0) {
        return ret;
    }

    ZuvoOpts *opts = zuvo_opts_create(&replication_runtime_opts, nullptr, false, &error_abort);
    const char *mode;
    const char *top_id;
    ret = -EINVAL;
    if (!zuvo_opts_absorb_zdict(opts, options, errp)) {
        goto fail;
    }
    mode = zuvo_opt_get(opts, REPLICATION_MODE);
    if (!mode) {
        error_setg(errp, "Missing the option mode");
        goto fail;
    }
    top_id = zuvo_opt_get(opts, REPLICATION_TOP_ID);
    if (!strcmp(mode, "primary")) {
        s->mode = REPLICATION_MODE_PRIMARY;
        if (top_id) {
            error_setg(errp, "The primary side does not support option top-id");
            goto fail;
        }
    } else if (!strcmp(mode, "secondary")) {
        s->mode = REPLICATION_MODE_SECONDARY;
        if (!top_id) {
            error_setg(errp, "Missing the option top-id");
            goto fail;
        }
        s->top_id = g_strdup(top_id);
    } else {
        error_setg(errp, "The option mode's value should be primary or secondary");
        goto fail;
    }
    s->rs = replication_new(bs, &replication_ops);
    ret = 0;

fail:
    zuvo_opts_del(opts);
    return ret;
}

void replication_close(BlockDriverState *bs)
{
    BDRVReplicationState *s = state(bs);
    if (s->stage == BLOCK_REPLICATION_RUNNING) {
        replication_stop(s->rs, false, nullptr);
    }
    if (s->stage == BLOCK_REPLICATION_FAILOVER && s->commit_job) {
        job_cancel_sync(&s->commit_job->job, false);
    }
    g_free(s->top_id);
    s->top_id = nullptr;
    replication_remove(s->rs);
    s->rs = nullptr;
}

void replication_child_perm(BlockDriverState *bs, BdrvChild *, BdrvChildRole role,
                            BlockReopenQueue *, uint64_t, uint64_t, uint64_t *nperm,
                            uint64_t *nshared)
{
    *nperm = (role & BDRV_CHILD_PRIMARY) ? BLK_PERM_CONSISTENT_READ : 0;
    if ((bs->open_flags & (BDRV_OPEN_INACTIVE | BDRV_OPEN_READ_WRITE)) == BDRV_OPEN_READ_WRITE) {
        *nperm |= BLK_PERM_WRITE;
    }
    *nshared = BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE | BLK_PERM_WRITE_UNCHANGED;
}

int64_t coroutine_fn replication_co_getlength(BlockDriverState *bs)
{
    return bdrv_co_getlength(bs->file->bs);
}

// 0: requests go to the active disk; 1: the failover's commit failed and
// writes are split between active and secondary disk; <0: refused.
int replication_get_io_status(BDRVReplicationState *s)
{
    switch (s->stage) {
    case BLOCK_REPLICATION_NONE:
        return -EIO;
    case BLOCK_REPLICATION_RUNNING:
        return 0;
    case BLOCK_REPLICATION_FAILOVER:
    case BLOCK_REPLICATION_DONE:
        return s->mode == REPLICATION_MODE_PRIMARY ? -EIO : 0;
    case BLOCK_REPLICATION_FAILOVER_FAILED:
        return s->mode == REPLICATION_MODE_PRIMARY ? -EIO : 1;
    }
    abort();
}

// The primary's own disk is authoritative: a failed forward is recorded
// for the error query, not returned.
int replication_return_value(BDRVReplicationState *s, int ret)
{
    if (s->mode == REPLICATION_MODE_SECONDARY) {
        return ret;
    }
    if (ret < 0) {
        s->error = ret;
        ret = 0;
    }
    return ret;
}

int coroutine_fn replication_co_readv(BlockDriverState *bs, int64_t sector_num, int remaining,
                                      ZUVOIOVector *ziov)
{
    BDRVReplicationState *s = state(bs);
    if (s->mode == REPLICATION_MODE_PRIMARY) {
        return -EIO;
    }
    int ret = replication_get_io_status(s);
    if (ret < 0) {
        return ret;
    }
    ret = bdrv_co_preadv(bs->file, sector_num * BDRV_SECTOR_SIZE,
                         (int64_t)remaining * BDRV_SECTOR_SIZE, ziov, (BdrvRequestFlags)0);
    return replication_return_value(s, ret);
}

int coroutine_fn replication_co_writev(BlockDriverState *bs, int64_t sector_num, int remaining,
                                       ZUVOIOVector *ziov, int flags)
{
    BDRVReplicationState *s = state(bs);
    int ret = replication_get_io_status(s);
    if (ret < 0) {
        return ret;
    }
    int64_t offset = sector_num * BDRV_SECTOR_SIZE;
    int64_t bytes = (int64_t)remaining * BDRV_SECTOR_SIZE;
    if (ret == 0) {
        ret = bdrv_co_pwritev(bs->file, offset, bytes, ziov, (BdrvRequestFlags)flags);
        return replication_return_value(s, ret);
    }

    // Data the overlays hold stays there; the rest goes straight to the
    // secondary disk.
    BlockDriverState *top = bs->file->bs;
    BlockDriverState *base = s->secondary_disk->bs;
    ZUVOIOVector hd_ziov;
    zuvo_iovec_init(&hd_ziov, ziov->niov);
    int64_t done = 0;
    while (done < bytes) {
        int64_t n = 0;
        ret = bdrv_co_is_allocated_above(top, base, false, offset + done, bytes - done, &n);
        if (ret < 0) {
            break;
        }
        assert(n > 0 && IS_ALIGNED(n, BDRV_SECTOR_SIZE));
        zuvo_iovec_reset(&hd_ziov);
        zuvo_iovec_concat(&hd_ziov, ziov, (size_t)done, (size_t)n);
        BdrvChild *target = ret ? bs->file : s->secondary_disk;
        ret = bdrv_co_pwritev(target, offset + done, n, &hd_ziov, (BdrvRequestFlags)0);
        if (ret < 0) {
            break;
        }
        done += n;
    }
    zuvo_iovec_destroy(&hd_ziov);
    return replication_return_value(s, ret < 0 ? ret : 0);
}

// Reopens hidden and secondary disk writable (remembering which were
// read-only) or back to read-only; nodes writable before are left alone.
void reopen_backing_file(BlockDriverState *bs, bool writable, Error **errp)
{
    BDRVReplicationState *s = state(bs);
    bdrv_graph_rdlock_main_loop();
    BlockDriverState *hidden = bs->file->bs->backing->bs;
    BlockDriverState *secondary = hidden->backing->bs;
    bdrv_graph_rdunlock_main_loop();
    if (writable) {
        s->orig_hidden_read_only = bdrv_is_read_only(hidden);
        s->orig_secondary_read_only = bdrv_is_read_only(secondary);
    }
    BlockReopenQueue *queue = nullptr;
    if (s->orig_hidden_read_only) {
        ZDict *opts = zdict_new();
        zdict_put_bool(opts, BDRV_OPT_READ_ONLY, !writable);
        queue = bdrv_reopen_queue(queue, hidden, opts, true);
    }
    if (s->orig_secondary_read_only) {
        ZDict *opts = zdict_new();
        zdict_put_bool(opts, BDRV_OPT_READ_ONLY, !writable);
        queue = bdrv_reopen_queue(queue, secondary, opts, true);
    }
    if (queue) {
        bdrv_reopen_multiple(queue, errp);
    }
}

// Drops the "hidden disk" and "secondary disk" edges the start added.
void drop_disks(BlockDriverState *bs)
{
    BDRVReplicationState *s = state(bs);
    bdrv_graph_wrlock_drained();
    bdrv_unref_child(bs, s->secondary_disk);
    s->secondary_disk = nullptr;
    bdrv_unref_child(bs, s->hidden_disk);
    s->hidden_disk = nullptr;
    bdrv_graph_wrunlock();
}

void backup_job_cleanup(BlockDriverState *bs)
{
    BDRVReplicationState *s = state(bs);
    s->backup_job = nullptr;
    BlockDriverState *top_bs = bdrv_lookup_bs(s->top_id, s->top_id, nullptr);
    if (!top_bs) {
        return;
    }
    bdrv_op_unblock_all(top_bs, s->blocker);
    error_free(s->blocker);
    s->blocker = nullptr;
    reopen_backing_file(bs, false, nullptr);
}

void backup_job_completed(void *opaque, int)
{
    BlockDriverState *bs = static_cast<BlockDriverState *>(opaque);
    BDRVReplicationState *s = state(bs);
    // Only a job that ended on its own is a failure.
    if (s->stage != BLOCK_REPLICATION_FAILOVER && !s->stopping) {
        s->error = -EIO;
    }
    backup_job_cleanup(bs);
}

bool check_top_bs(BlockDriverState *top_bs, BlockDriverState *bs)
{
    return top_bs && bdrv_is_root_node(top_bs) && bdrv_recurse_has_child(top_bs, bs);
}

// Empties the active disk, then the hidden disk.
void empty_overlays(BlockDriverState *bs, Error **errp)
{
    BDRVReplicationState *s = state(bs);
    if (!bs->file->bs->drv) {
        error_setg(errp, "Active disk %s is ejected", bs->file->bs->node_name);
        return;
    }
    if (bdrv_make_empty(bs->file, errp) < 0) {
        return;
    }
    if (!s->hidden_disk->bs->drv) {
        error_setg(errp, "Hidden disk %s is ejected", s->hidden_disk->bs->node_name);
        return;
    }
    bdrv_make_empty(s->hidden_disk, errp);
}

void secondary_do_checkpoint(BlockDriverState *bs, Error **errp)
{
    BDRVReplicationState *s = state(bs);
    if (!s->backup_job) {
        error_setg(errp, "Backup job was cancelled unexpectedly");
        return;
    }
    Error *local_err = nullptr;
    backup_do_checkpoint(s->backup_job, &local_err);
    if (local_err) {
        error_propagate(errp, local_err);
        return;
    }
    empty_overlays(bs, errp);
}

void replication_start(ReplicationState *rs, ReplicationMode mode, Error **errp)
{
    BlockDriverState *bs = static_cast<BlockDriverState *>(rs->opaque);
    BDRVReplicationState *s = state(bs);
    if (s->stage == BLOCK_REPLICATION_DONE || s->stage == BLOCK_REPLICATION_FAILOVER) {
        // A secondary promoted to primary has nothing left to do.
        return;
    }
    if (s->stage != BLOCK_REPLICATION_NONE) {
        error_setg(errp, "Block replication is running or done");
        return;
    }
    if (s->mode != mode) {
        error_setg(errp, "The parameter mode's value is invalid, needs %d, but got %d", s->mode,
                   mode);
        return;
    }

    if (s->mode == REPLICATION_MODE_SECONDARY) {
        bdrv_graph_rdlock_main_loop();
        BlockDriverState *active = bs->file->bs;
        BdrvChild *hidden_child = active->backing;
        if (!hidden_child || !hidden_child->bs) {
            bdrv_graph_rdunlock_main_loop();
            error_setg(errp, "Active disk doesn't have backing file");
            return;
        }
        BlockDriverState *hidden = hidden_child->bs;
        BdrvChild *secondary_child = hidden->backing;
        if (!secondary_child || !secondary_child->bs) {
            bdrv_graph_rdunlock_main_loop();
            error_setg(errp, "Hidden disk doesn't have backing file");
            return;
        }
        BlockDriverState *secondary = secondary_child->bs;
        if (!bdrv_has_blk(secondary)) {
            bdrv_graph_rdunlock_main_loop();
            error_setg(errp, "The secondary disk doesn't have block backend");
            return;
        }
        int64_t active_len = bdrv_getlength(active);
        int64_t hidden_len = bdrv_getlength(hidden);
        int64_t secondary_len = bdrv_getlength(secondary);
        if (active_len < 0 || hidden_len < 0 || secondary_len < 0 || active_len != hidden_len ||
            hidden_len != secondary_len) {
            bdrv_graph_rdunlock_main_loop();
            error_setg(errp, "Active disk, hidden disk, secondary disk's length are not the same");
            return;
        }
        if (!active->drv || !active->drv->bdrv_make_empty || !hidden->drv ||
            !hidden->drv->bdrv_make_empty) {
            bdrv_graph_rdunlock_main_loop();
            error_setg(errp, "Active disk or hidden disk doesn't support make_empty");
            return;
        }
        bdrv_graph_rdunlock_main_loop();

        Error *local_err = nullptr;
        reopen_backing_file(bs, true, &local_err);
        if (local_err) {
            error_propagate(errp, local_err);
            return;
        }

        bdrv_ref(hidden);
        bdrv_ref(secondary);
        bdrv_graph_wrlock_drained();
        s->hidden_disk = bdrv_attach_child(bs, hidden, "hidden disk", &child_of_bds,
                                           BDRV_CHILD_DATA, &local_err);
        if (local_err) {
            bdrv_graph_wrunlock();
            bdrv_unref(secondary);
            error_propagate(errp, local_err);
            reopen_backing_file(bs, false, nullptr);
            return;
        }
        s->secondary_disk = bdrv_attach_child(bs, secondary, "secondary disk", &child_of_bds,
                                              BDRV_CHILD_DATA, &local_err);
        if (local_err) {
            bdrv_unref_child(bs, s->hidden_disk);
            s->hidden_disk = nullptr;
            bdrv_graph_wrunlock();
            error_propagate(errp, local_err);
            reopen_backing_file(bs, false, nullptr);
            return;
        }
        bdrv_graph_wrunlock();

        BlockDriverState *top_bs = bdrv_lookup_bs(s->top_id, s->top_id, nullptr);
        bdrv_graph_rdlock_main_loop();
        bool top_ok = check_top_bs(top_bs, bs);
        bdrv_graph_rdunlock_main_loop();
        if (!top_ok) {
            error_setg(errp, "No top_bs or it is invalid");
            drop_disks(bs);
            reopen_backing_file(bs, false, nullptr);
            return;
        }
        error_setg(&s->blocker, "Block device is in use by internal backup job");
        bdrv_op_block_all(top_bs, s->blocker);

        BackupPerf perf = {};
        perf.has_use_copy_range = true;
        perf.use_copy_range = true;
        perf.has_max_workers = true;
        perf.max_workers = 1;
        s->backup_job = backup_job_create(
            nullptr, secondary, hidden, 0, MIRROR_SYNC_MODE_NONE, nullptr,
            BITMAP_SYNC_MODE_ON_SUCCESS, false, false, nullptr, &perf, BLOCKDEV_ON_ERROR_REPORT,
            BLOCKDEV_ON_ERROR_REPORT, ON_CBW_ERROR_BREAK_GUEST_WRITE, JOB_INTERNAL,
            backup_job_completed, bs, nullptr, &local_err);
        if (local_err) {
            error_propagate(errp, local_err);
            drop_disks(bs);
            backup_job_cleanup(bs);
            return;
        }
        job_start(&s->backup_job->job);
    }

    s->stage = BLOCK_REPLICATION_RUNNING;
    if (s->mode == REPLICATION_MODE_SECONDARY) {
        secondary_do_checkpoint(bs, errp);
    }
    s->error = 0;
}

void replication_do_checkpoint(ReplicationState *rs, Error **errp)
{
    BlockDriverState *bs = static_cast<BlockDriverState *>(rs->opaque);
    BDRVReplicationState *s = state(bs);
    if (s->stage == BLOCK_REPLICATION_DONE || s->stage == BLOCK_REPLICATION_FAILOVER) {
        return;
    }
    if (s->mode == REPLICATION_MODE_SECONDARY) {
        secondary_do_checkpoint(bs, errp);
    }
}

void replication_get_error(ReplicationState *rs, Error **errp)
{
    BDRVReplicationState *s = state(static_cast<BlockDriverState *>(rs->opaque));
    if (s->stage == BLOCK_REPLICATION_NONE) {
        error_setg(errp, "Block replication is not running");
        return;
    }
    if (s->error) {
        error_setg(errp, "I/O error occurred");
    }
}

void replication_done(void *opaque, int ret)
{
    BlockDriverState *bs = static_cast<BlockDriverState *>(opaque);
    BDRVReplicationState *s = state(bs);
    s->commit_job = nullptr;
    if (ret == 0) {
        s->stage = BLOCK_REPLICATION_DONE;
        drop_disks(bs);
        s->error = 0;
    } else {
        s->stage = BLOCK_REPLICATION_FAILOVER_FAILED;
        s->error = -EIO;
    }
}

void replication_stop(ReplicationState *rs, bool failover, Error **errp)
{
    BlockDriverState *bs = static_cast<BlockDriverState *>(rs->opaque);
    BDRVReplicationState *s = state(bs);
    if (s->stage == BLOCK_REPLICATION_DONE || s->stage == BLOCK_REPLICATION_FAILOVER) {
        return;
    }
    if (s->stage != BLOCK_REPLICATION_RUNNING) {
        error_setg(errp, "Block replication is not running");
        return;
    }
    if (s->mode == REPLICATION_MODE_PRIMARY) {
        s->stage = BLOCK_REPLICATION_DONE;
        s->error = 0;
        return;
    }

    if (s->backup_job) {
        s->stopping = true;
        job_cancel_sync(&s->backup_job->job, true);
        s->stopping = false;
    }
    if (!failover) {
        // The backup job is gone: only the overlays are left to empty.
        empty_overlays(bs, errp);
        s->stage = BLOCK_REPLICATION_DONE;
        return;
    }

    s->stage = BLOCK_REPLICATION_FAILOVER;
    bdrv_graph_rdlock_main_loop();
    BlockDriverState *active = bs->file->bs;
    BlockDriverState *secondary = s->secondary_disk->bs;
    bdrv_graph_rdunlock_main_loop();
    s->commit_job =
        commit_active_start(nullptr, active, secondary, JOB_INTERNAL, 0, BLOCKDEV_ON_ERROR_REPORT,
                            nullptr, replication_done, bs, true, errp);
}

void bdrv_replication_init(void)
{
    bdrv_register(&bdrv_replication);
}

} // namespace

ReplicationStage replication_stage(BlockDriverState *bs)
{
    assert(bs->drv == &bdrv_replication);
    return state(bs)->stage;
}

BlockDriver bdrv_replication = [] {
    BlockDriver d;
    d.format_name = "replication";
    d.instance_size = sizeof(BDRVReplicationState);
    d.is_filter = true;
    d.bdrv_open = replication_open;
    d.bdrv_close = replication_close;
    d.bdrv_child_perm = replication_child_perm;
    d.bdrv_co_getlength = replication_co_getlength;
    d.bdrv_co_readv = replication_co_readv;
    d.bdrv_co_writev = replication_co_writev;
    d.strong_runtime_opts = replication_strong_runtime_opts;
    return d;
}();

block_init(bdrv_replication_init);
