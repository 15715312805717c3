// Commit: merging the data of upper images of a backing chain into a lower
// one (the base).  The commit job copies from an intermediate node into the
// base while the guest runs and then drops the merged nodes from the graph;
// bdrv_commit is the synchronous offline form that copies a node's own data
// into its backing node and empties the node.  Both put a pass-through
// "commit_top" filter above the top node while they run.
#include "util/osdep.h"

#include "block/block-commit-all.h"
#include "block/block-backend.h"
#include "block/block-chain.h"
#include "block/block-create.h"
#include "block/block-io.h"
#include "block/block-open.h"
#include "block/block-options.h"
#include "block/block-reopen.h"
#include "block/blockjob.h"
#include "block/commit.h"
#include "block/graph-lock.h"
#include "system/bzl.h"
#include "util/cutils.h"
#include "util/error-report.h"
#include "util/error.h"
#include "trace/trace-block.h"

namespace
{

// The job's buffer: at most this much is copied per step.
constexpr int64_t COMMIT_BUFFER_SIZE = 512 * 1024;
// A zero area is handled in steps of at most this much.
constexpr int64_t COMMIT_MAX_ZERO_STEP = 256 * 1024 * 1024;
// The offline commit's step.
constexpr int64_t OFFLINE_COMMIT_BUFFER_SIZE = 1024 * 1024;
// The pause before retrying an area whose error the policy did not report,
// so that a persistent error does not spin a CPU.
constexpr int64_t COMMIT_RETRY_DELAY_NS = 10 * 1000 * 1000;

// Filled in by commit_start before the job runs. The pointers and flags also record what is still
// to be undone: each is reset when its resource is released, so that commit_prepare and
// commit_abort do not release the same thing twice.
struct CommitBlockJob {
    BlockJob common;
    BlockDriverState *commit_top_bs = nullptr;
    BlockBackend *top = nullptr;
    BlockBackend *base = nullptr;
    // Kept beside the backend because commit_prepare gives up the backend first and still needs
    // the node afterwards, as does commit_clean.
    BlockDriverState *base_bs = nullptr;
    // The lowest layer above the base that holds data of its own. Block status is asked down to
    // and including this node, so the base's own data never counts as something to copy.
    BlockDriverState *base_overlay = nullptr;
    BlockdevOnError on_error = BLOCKDEV_ON_ERROR_REPORT;
    // Set when commit_start had to make the base writable; commit_clean then turns it back.
    bool base_read_only = false;
    bool chain_frozen = false;
    char *backing_file_str = nullptr;
    bool backing_mask_protocol = false;
};

CommitBlockJob *commit_job(Job *job)
{
    return container_of(job, CommitBlockJob, common.job);
}

// The last extent whose block status was asked for.
struct StatusCache {
    // The range is half open. Start and end both 0 make it empty, so the first lookup misses and
    // queries the chain.
    int64_t start = 0;
    int64_t end = 0;
    int flags = 0;
};

// Walks the top image from 0 to its length and handles one step per pass: an area allocated above
// the base is copied or zeroed in the base, and the rest is skipped. An error that is not reported
// leaves offset alone, so the same area is tried again.
int coroutine_fn commit_run(Job *job, Error **)
{
    CommitBlockJob *s = commit_job(job);
    int64_t len = blk_co_getlength(s->top);
    if (len < 0) {
        return (int)len;
    }
    job_progress_set_remaining(job, (uint64_t)len);
    int64_t base_len = blk_co_getlength(s->base);
    if (base_len < 0) {
        return (int)base_len;
    }
    // The base must reach the top's length before data past its old end can be written.
    // commit_start asks for the resize permission under the same condition.
    if (base_len < len) {
        int ret =
            blk_co_truncate(s->base, len, false, PREALLOC_MODE_OFF, (BdrvRequestFlags)0, nullptr);
        if (ret) {
            return ret;
        }
    }
    if (len == 0) {
        return 0;
    }
    void *buf = blk_blockalign(s->top, COMMIT_BUFFER_SIZE);
    BlockDriverState *top_bs = blk_bs(s->top);
    StatusCache cache;
    int ret = 0;

    for (int64_t offset = 0; offset < len;) {
        // At the head of the loop, so retries pass through here as well as successful steps.
        block_job_ratelimit_sleep(&s->common);
        if (job_is_cancelled(job)) {
            break;
        }
        int64_t n = 0;
        // Tells the error policy which side failed. It stays true for the status query and the
        // read, and turns false just before a write to the base.
        bool error_in_source = true;
        int status;
        // One query can serve many steps: a 10 MiB data extent is copied in 20 steps of 512 KiB
        // with a single status call. After a failed copy the extent is still cached, while a
        // failed query stored nothing and is repeated.
        if (offset >= cache.start && offset < cache.end) {
            status = cache.flags;
            ret = 0;
        } else {
            int64_t pnum = 0;
            // The graph lock is held for the query alone, not across the copying or the sleeps.
            bdrv_graph_co_rdlock();
            status = bdrv_co_common_block_status_above(top_bs, s->base_overlay, true,
                                                       BDRV_QUERY_PRECISE, offset, len - offset,
                                                       &pnum, nullptr, nullptr, nullptr);
            bdrv_graph_co_rdunlock();
            ret = status < 0 ? status : 0;
            if (ret == 0) {
                if (pnum <= 0) {
                    // Status past the end of a shorter layer: nothing of it
                    // lies above the base.
                    pnum = len - offset;
                    status = 0;
                }
                cache = {offset, offset + pnum, status};
            }
        }
        if (ret == 0) {
            // Only what is left of the cached extent: with an extent from 0 to 10 MiB and offset
            // at 3 MiB, this is 7 MiB.
            int64_t extent = cache.end - offset;
            bool allocated = status & BDRV_STATUS_ALLOCATED;
            trace_commit_one_iteration(s, offset, (uint64_t)extent, allocated);
            // Tested before the plain data case so that allocated zeroes are written as a zero
            // request instead of being read into the buffer. Zeroes that are not allocated above
            // the base need no write; n still advances past them.
            if (status & BDRV_STATUS_ZERO) {
                n = MIN(extent, COMMIT_MAX_ZERO_STEP);
                if (allocated) {
                    error_in_source = false;
                    ret = blk_co_pwrite_zeroes(s->base, offset, n, BDRV_REQ_MAY_UNMAP);
                    if (ret == 0) {
                        // Only bytes written to the base are charged to the rate limit, so skipped
                        // areas do not slow the job down.
                        block_job_ratelimit_processed_bytes(&s->common, (uint64_t)n);
                    }
                }
            } else if (allocated) {
                // An extent of 1280 KiB is copied as 512, 512 and 256 KiB.
                n = MIN(extent, COMMIT_BUFFER_SIZE);
                // Reading through the top gives the newest data of all the layers being merged, so
                // no layer has to be picked here.
                ret = blk_co_pread(s->top, offset, n, buf, (BdrvRequestFlags)0);
                if (ret == 0) {
                    error_in_source = false;
                    ret = blk_co_pwrite(s->base, offset, n, buf, (BdrvRequestFlags)0);
                }
                if (ret == 0) {
                    block_job_ratelimit_processed_bytes(&s->common, (uint64_t)n);
                }
            } else {
                // Nothing above the base holds this area, so the whole extent is passed in one
                // step.
                n = extent;
            }
        }
        if (ret < 0) {
            // The policy takes a positive errno, hence -ret. Only REPORT ends the loop with the
            // error; for other actions ret is cleared, and IGNORE also waits 10 ms before the
            // retry.
            BlockErrorAction action =
                block_job_error_action(&s->common, s->on_error, error_in_source, -ret);
            if (action == BLOCK_ERROR_ACTION_REPORT) {
                break;
            }
            // The same area again at the next step.
            ret = 0;
            if (action == BLOCK_ERROR_ACTION_IGNORE) {
                job_sleep_ns(job, COMMIT_RETRY_DELAY_NS);
            }
            continue;
        }
        // Skipped areas count as progress too, so a full run adds up to the length announced at
        // the start.
        job_progress_update(job, (uint64_t)n);
        offset += n;
    }
    zuvo_vfree(buf);
    return ret;
}

int commit_prepare(Job *job)
{
    CommitBlockJob *s = commit_job(job);
    // The links must be thawed first, because dropping the intermediate nodes rewrites them.
    // Clearing the flag tells commit_abort that this has been done.
    bdrv_unfreeze_backing_chain(s->commit_top_bs, s->base_bs);
    s->chain_frozen = false;
    // The base's write and resize permissions must be gone before the
    // chain is rebuilt.
    blk_unref(s->base);
    s->base = nullptr;
    return bdrv_drop_intermediate(s->commit_top_bs, s->base_bs, s->backing_file_str,
                                  s->backing_mask_protocol);
}

void commit_abort(Job *job)
{
    CommitBlockJob *s = commit_job(job);
    // Taken from the top backend, which is why that backend is kept until commit_clean.
    BlockDriverState *top_bs = blk_bs(s->top);
    BlockDriverState *commit_top_backing_bs = nullptr;
    if (s->chain_frozen) {
        bdrv_unfreeze_backing_chain(s->commit_top_bs, s->base_bs);
        s->chain_frozen = false;
    }
    // The nodes must outlive their removal from the job and the graph.
    bdrv_ref(top_bs);
    bdrv_ref(s->commit_top_bs);
    if (s->base) {
        blk_unref(s->base);
        s->base = nullptr;
    }
    // The job's claims on the chain go before the filter is taken out, so that they cannot stand
    // in the way of the replacement, where an error is fatal through error_abort.
    block_job_remove_all_bdrv(&s->common);

    // Whatever was written to the base stays there.
    bdrv_drained_begin(s->commit_top_bs);
    bdrv_graph_wrlock_drained();
    // Replacing the filter by its own backing node turns bs -> commit_top -> top back into bs ->
    // top. The pointer is read under the write lock, just before the change.
    commit_top_backing_bs = s->commit_top_bs->backing->bs;
    (void)bdrv_replace_node(s->commit_top_bs, commit_top_backing_bs, &error_abort);
    bdrv_graph_wrunlock();
    bdrv_drained_end(s->commit_top_bs);

    bdrv_unref(s->commit_top_bs);
    bdrv_unref(top_bs);
}

void commit_clean(Job *job)
{
    CommitBlockJob *s = commit_job(job);
    // By now commit_prepare or commit_abort has released the base backend, so no writer of this
    // job is left on the base. A failure to go back to read-only is ignored.
    if (s->base_read_only) {
        (void)bdrv_reopen_set_read_only(s->base_bs, true, nullptr);
    }
    g_free(s->backing_file_str);
    s->backing_file_str = nullptr;
    blk_unref(s->top);
    s->top = nullptr;
}

const BlockJobDriver commit_job_driver = [] {
    BlockJobDriver d;
    // The size of the whole CommitBlockJob, not of BlockJob: block_job_create allocates this much,
    // and the cast in commit_start and commit_job depend on it.
    d.job_driver.instance_size = sizeof(CommitBlockJob);
    d.job_driver.job_type = JOB_TYPE_COMMIT;
    d.job_driver.run = commit_run;
    d.job_driver.prepare = commit_prepare;
    d.job_driver.abort = commit_abort;
    d.job_driver.clean = commit_clean;
    d.job_driver.user_resume = block_job_user_resume;
    d.job_driver.free = block_job_free;
    return d;
}();

// ---- The "commit_top" filter ----

int coroutine_fn bdrv_commit_top_preadv(BlockDriverState *bs, int64_t offset, int64_t bytes,
                                        ZUVOIOVector *ziov, BdrvRequestFlags flags)
{
    return bdrv_co_preadv(bs->backing, offset, bytes, ziov, flags);
}

void bdrv_commit_top_refresh_filename(BlockDriverState *bs)
{
    pstrcpy(bs->exact_filename, sizeof(bs->exact_filename), bs->backing->bs->filename);
}

// The filter asks nothing of its child and shares everything, so it does not stand in the way of
// the backend that writes to the base below it.
void bdrv_commit_top_child_perm(BlockDriverState *, BdrvChild *, BdrvChildRole, BlockReopenQueue *,
                                uint64_t, uint64_t, uint64_t *nperm, uint64_t *nshared)
{
    *nperm = 0;
    *nshared = BLK_PERM_ALL;
}

} // namespace

BlockDriver bdrv_commit_top = [] {
    BlockDriver d;
    d.format_name = "commit_top";
    d.is_filter = true;
    // Makes chain walks continue through the backing link, not a "file" child; the read and
    // filename callbacks use the same link.
    d.filtered_child_is_backing = true;
    d.bdrv_co_preadv = bdrv_commit_top_preadv;
    d.bdrv_refresh_filename = bdrv_commit_top_refresh_filename;
    d.bdrv_child_perm = bdrv_commit_top_child_perm;
    return d;
}();

void commit_start(const char *job_id, BlockDriverState *bs, BlockDriverState *base,
                  BlockDriverState *top, int creation_flags, int64_t speed,
                  BlockdevOnError on_error, const char *backing_file_str,
                  bool backing_mask_protocol, const char *filter_node_name, Error **errp)
{
    assert(zuvo_in_main_thread());
    assert(top != bs);
    bdrv_graph_rdlock_main_loop();
    // Filters are skipped on both sides, so a top that is merely a filter over the base is refused
    // as well.
    bool same = bdrv_skip_filters(top) == bdrv_skip_filters(base);
    bdrv_graph_rdunlock_main_loop();
    if (same) {
        error_setg(errp, "Invalid files for merge: top and base are the same");
        return;
    }
    int64_t base_size = bdrv_getlength(base);
    if (base_size < 0) {
        error_setg_errno(errp, (int)-base_size, "Could not inquire base image size");
        return;
    }
    int64_t top_size = bdrv_getlength(top);
    if (top_size < 0) {
        error_setg_errno(errp, (int)-top_size, "Could not inquire top image size");
        return;
    }

    // Until here nothing has been changed, so errors simply return. Once the job exists, every
    // failure has to go through the fail label.
    auto *s = static_cast<CommitBlockJob *>(
        block_job_create(job_id, &commit_job_driver, nullptr, bs, 0, BLK_PERM_ALL, speed,
                         creation_flags, nullptr, nullptr, errp));
    if (!s) {
        return;
    }
    // Declared ahead of the first goto because C++ does not let a jump to fail cross an
    // initialised variable.
    BlockDriverState *commit_top_bs = nullptr;
    uint64_t base_perms = BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE;
    int ret;

    if (bdrv_is_read_only(base)) {
        if (bdrv_reopen_set_read_only(base, false, errp) != 0) {
            goto fail;
        }
        // Set only after the reopen succeeded, so the fail path never undoes a change that did not
        // take place.
        s->base_read_only = true;
    }

    commit_top_bs = bdrv_new_open_driver(&bdrv_commit_top, filter_node_name, 0, errp);
    if (!commit_top_bs) {
        goto fail;
    }
    if (!filter_node_name) {
        commit_top_bs->implicit = true;
    }
    commit_top_bs->never_freeze = true;
    commit_top_bs->total_sectors = top->total_sectors;

    // The append puts the filter between top and its parents: bs -> top becomes bs -> commit_top
    // -> top. Top is drained so that no request is in flight while its parents move.
    bdrv_drained_begin(top);
    ret = bdrv_append(commit_top_bs, top, errp);
    bdrv_drained_end(top);
    // The graph holds the filter now, or it is gone.
    bdrv_unref(commit_top_bs);
    if (ret < 0) {
        // The filter never made it into the graph, so the fail path must not try to take it out.
        commit_top_bs = nullptr;
        goto fail;
    }
    s->commit_top_bs = commit_top_bs;
    s->base_bs = base;

    // One write lock covers the walk, the claims and the freeze, so the chain cannot change
    // between them. Each early exit drops it before jumping to fail.
    bdrv_graph_wrlock_drained();
    {
        s->base_overlay = bdrv_find_overlay(top, base);
        assert(s->base_overlay);
        // With a chain top -> mid -> filter -> base, the overlay is mid and filtered_base is the
        // filter. Without such a filter, filtered_base is the base itself.
        BlockDriverState *filtered_base = bdrv_cow_bs(s->base_overlay);
        assert(bdrv_skip_filters(filtered_base) == bdrv_skip_filters(base));
        for (BlockDriverState *iter = top; iter != base; iter = bdrv_filter_or_cow_bs(iter)) {
            // Consistent reads are not shared for the layers above the base: once data from the
            // top lands in the base, a lower intermediate image shows it wherever that image has
            // nothing of its own.
            uint64_t shared = BLK_PERM_WRITE_UNCHANGED | BLK_PERM_WRITE;
            if (iter == filtered_base || bdrv_chain_contains(filtered_base, iter)) {
                // Only filters above the base from here on.
                shared |= BLK_PERM_CONSISTENT_READ;
            }
            if (block_job_add_bdrv(&s->common, "intermediate node", iter, 0, shared, errp) < 0) {
                bdrv_graph_wrunlock();
                goto fail;
            }
        }
        // Keeps the links from the filter down to the base in place while the job runs, since the
        // job works with node pointers taken from this chain.
        if (bdrv_freeze_backing_chain(commit_top_bs, base, errp) < 0) {
            bdrv_graph_wrunlock();
            goto fail;
        }
        s->chain_frozen = true;
        // Takes no permission here; the right to write comes from the base backend created below.
        if (block_job_add_bdrv(&s->common, "base", base, 0, BLK_PERM_ALL, errp) < 0) {
            bdrv_graph_wrunlock();
            goto fail;
        }
    }
    bdrv_graph_wrunlock();

    if (base_size < top_size) {
        base_perms |= BLK_PERM_RESIZE;
    }
    // Other users may still read the base or write unchanged data, but not modify or resize it
    // during the job.
    s->base = blk_new(s->common.job.aio_context, base_perms,
                      BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE_UNCHANGED);
    blk_set_disable_request_queuing(s->base, true);
    if (blk_insert_bs(s->base, base, errp) < 0) {
        goto fail;
    }
    blk_set_allow_aio_context_change(s->base, true);

    s->top = blk_new(s->common.job.aio_context, 0, BLK_PERM_ALL);
    blk_set_disable_request_queuing(s->top, true);
    if (blk_insert_bs(s->top, top, errp) < 0) {
        goto fail;
    }
    blk_set_allow_aio_context_change(s->top, true);

    // Copied after the last jump to fail, so only commit_clean has to free it.
    s->backing_file_str = g_strdup(backing_file_str);
    s->backing_mask_protocol = backing_mask_protocol;
    s->on_error = on_error;
    trace_commit_start(bs, base, top, s);
    // Comes last, since commit_run reads the fields set above.
    job_start(&s->common.job);
    return;

fail:
    if (s->chain_frozen) {
        bdrv_unfreeze_backing_chain(commit_top_bs, base);
        s->chain_frozen = false;
    }
    if (s->base) {
        // The backend holds the write permission, so it is released before the base is made
        // read-only again.
        blk_unref(s->base);
        s->base = nullptr;
    }
    if (s->top) {
        blk_unref(s->top);
        s->top = nullptr;
    }
    if (s->base_read_only) {
        (void)bdrv_reopen_set_read_only(base, true, nullptr);
        s->base_read_only = false;
    }
    // The last use of s; the code below works with local variables only.
    job_early_fail(&s->common.job);
    if (commit_top_bs) {
        // The replacement takes the filter's parents away, and with them the references that kept
        // it alive. This one holds it until the drain has ended.
        bdrv_ref(commit_top_bs);
        bdrv_drained_begin(top);
        bdrv_graph_wrlock_drained();
        (void)bdrv_replace_node(commit_top_bs, top, &error_abort);
        bdrv_graph_wrunlock();
        bdrv_drained_end(top);
        bdrv_unref(commit_top_bs);
    }
}

// ---- Offline commit ----

int bdrv_commit(BlockDriverState *bs)
{
    assert(zuvo_in_main_thread());
    if (!bs->drv) {
        return -ENOMEDIUM;
    }
    // All nodes stay drained until the end of the function, so no guest request changes the images
    // during the copy.
    bdrv_drain_all_begin();
    bdrv_graph_rdlock_main_loop();

    BlockBackend *src = nullptr, *backing = nullptr;
    BlockDriverState *commit_top_bs = nullptr;
    void *buf = nullptr;
    Error *local_err = nullptr;
    bool ro = false;
    int64_t length, backing_length;
    int ret;

    // Without a backing image there is nothing to commit into.
    BlockDriverState *backing_file_bs = bdrv_cow_bs(bs);
    if (!backing_file_bs) {
        ret = -ENOTSUP;
        goto out;
    }
    if (bdrv_op_is_blocked(bs, BLOCK_OP_TYPE_COMMIT_SOURCE, nullptr) ||
        bdrv_op_is_blocked(backing_file_bs, BLOCK_OP_TYPE_COMMIT_TARGET, nullptr)) {
        ret = -EBUSY;
        goto out;
    }
    ro = bdrv_is_read_only(backing_file_bs);
    if (ro) {
        // The reopen must run without the graph read lock, which is taken again on both outcomes
        // because the out label expects it.
        bdrv_graph_rdunlock_main_loop();
        ret = bdrv_reopen_set_read_only(backing_file_bs, false, nullptr);
        bdrv_graph_rdlock_main_loop();
        if (ret) {
            // The image is still read-only, so the cleanup has nothing to turn back.
            ro = false;
            ret = -EACCES;
            goto out;
        }
    }

    {
        // The extra scope keeps the initialisation of ctx out of the way of the jumps to out,
        // which C++ would otherwise reject.
        AioContext *ctx = bdrv_get_aio_context(bs);
        src = blk_new(ctx, BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE_UNCHANGED, BLK_PERM_ALL);
        backing = blk_new(ctx, BLK_PERM_WRITE | BLK_PERM_RESIZE, BLK_PERM_ALL);
    }
    blk_set_disable_request_queuing(src, true);
    blk_set_disable_request_queuing(backing, true);
    // From here up to the out label the read lock is not held. The label begins by releasing it,
    // so each jump below takes it again first.
    bdrv_graph_rdunlock_main_loop();

    ret = blk_insert_bs(src, bs, &local_err);
    if (ret < 0) {
        error_report_err(local_err);
        bdrv_graph_rdlock_main_loop();
        goto out;
    }

    commit_top_bs =
        bdrv_new_open_driver(&bdrv_commit_top, nullptr, BDRV_OPEN_READ_WRITE, &local_err);
    if (!commit_top_bs) {
        error_report_err(local_err);
        ret = -EIO;
        bdrv_graph_rdlock_main_loop();
        goto out;
    }
    // Gives bs -> commit_top -> backing. The filter gets its child first, so bs never points to a
    // node without one. With the filter in between, the write and resize permissions taken next do
    // not meet the demands bs makes on its backing child.
    bdrv_graph_wrlock_drained();
    (void)bdrv_set_backing_hd(commit_top_bs, backing_file_bs, &error_abort);
    (void)bdrv_set_backing_hd(bs, commit_top_bs, &error_abort);
    bdrv_graph_wrunlock();

    ret = blk_insert_bs(backing, backing_file_bs, &local_err);
    if (ret < 0) {
        error_report_err(local_err);
        bdrv_graph_rdlock_main_loop();
        goto out;
    }

    length = blk_getlength(src);
    if (length < 0) {
        ret = (int)length;
        bdrv_graph_rdlock_main_loop();
        goto out;
    }
    backing_length = blk_getlength(backing);
    if (backing_length < 0) {
        ret = (int)backing_length;
        bdrv_graph_rdlock_main_loop();
        goto out;
    }
    if (backing_length < length) {
        ret = blk_truncate(backing, length, false, PREALLOC_MODE_OFF, (BdrvRequestFlags)0,
                           &local_err);
        if (ret < 0) {
            error_report_err(local_err);
            bdrv_graph_rdlock_main_loop();
            goto out;
        }
    }

    buf = blk_try_blockalign(src, OFFLINE_COMMIT_BUFFER_SIZE);
    if (!buf) {
        ret = -ENOMEM;
        bdrv_graph_rdlock_main_loop();
        goto out;
    }

    // Only data allocated in bs itself is copied. The query sets n to the length of a run with one
    // status, at most 1 MiB, and the loop advances by it whether or not the run is copied.
    for (int64_t offset = 0, n = 0; offset < length; offset += n) {
        ret = bdrv_is_allocated(bs, offset, MIN(length - offset, OFFLINE_COMMIT_BUFFER_SIZE), &n);
        if (ret < 0) {
            break;
        }
        if (n <= 0) {
            // Only at or past the end.
            ret = 0;
            break;
        }
        if (ret) {
            ret = blk_pread(src, offset, n, buf, (BdrvRequestFlags)0);
            if (ret < 0) {
                break;
            }
            ret = blk_pwrite(backing, offset, n, buf, (BdrvRequestFlags)0);
            if (ret < 0) {
                break;
            }
        }
        ret = 0;
    }
    if (ret == 0) {
        // The base's copy is made stable before the top lets go of its
        // own: a crash in between leaves the data readable from either.
        ret = blk_flush(backing);
    }
    if (ret == 0) {
        // Needs no more than the unchanged-write permission of src: with the data now in the
        // backing image, bs reads the same after it has been emptied.
        ret = blk_make_empty(src, nullptr);
        if (ret == -ENOTSUP) {
            // A driver that cannot empty its image keeps the (now
            // duplicated) data.
            ret = 0;
        }
        if (ret == 0) {
            ret = blk_flush(src);
        }
    }
    bdrv_graph_rdlock_main_loop();

out:
    bdrv_graph_rdunlock_main_loop();
    // The writer on the backing node goes first, before bs is linked to that node directly again.
    if (backing) {
        blk_unref(backing);
    }
    // True only if the filter was put in, so early failures leave the graph alone.
    if (backing_file_bs && bdrv_cow_bs(bs) != backing_file_bs) {
        bdrv_graph_wrlock_drained();
        (void)bdrv_set_backing_hd(bs, backing_file_bs, &error_abort);
        bdrv_graph_wrunlock();
    }
    if (commit_top_bs) {
        bdrv_unref(commit_top_bs);
    }
    if (src) {
        blk_unref(src);
    }
    // Still set only if this function made the image writable, and done last, after the writing
    // backend is gone.
    if (ro) {
        (void)bdrv_reopen_set_read_only(backing_file_bs, true, nullptr);
    }
    bdrv_drain_all_end();
    zuvo_vfree(buf);
    return ret;
}
