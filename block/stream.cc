// The stream job: pulls the data of a node's backing images (down to a
// base, exclusive) up into the node, then makes the node's backing link and
// image header skip the streamed images.  A copy-on-read filter above the
// node does the copying; the job only issues prefetch reads through it.
#include "util/osdep.h"

#include "block/block-backend.h"
#include "block/block-chain.h"
#include "block/block-io.h"
#include "block/block-names.h"
#include "block/block-options.h"
#include "block/block-reopen.h"
#include "block/blockjob.h"
#include "block/commit.h"
#include "block/copy-on-read.h"
#include "block/graph-lock.h"
#include "system/bzl.h"
#include "util/error-report.h"
#include "util/error.h"
#include "zobject/zdict.h"
#include "trace/trace-block.h"

namespace
{

// At most this much is examined per step.
constexpr int64_t STREAM_CHUNK = 512 * 1024;

// State passed between the job's callbacks. stream_start fills it between creating and starting
// the job, stream_run reads it, and stream_prepare and stream_clean take it apart.
struct StreamBlockJob {
    BlockJob common;
    BlockBackend *blk = nullptr;
    // The lowest image whose data is copied. It is the same node as above_base unless filters sit
    // between it and the base.
    BlockDriverState *base_overlay = nullptr;
    BlockDriverState *above_base = nullptr;
    // Set to null as soon as the filter is dropped, which keeps stream_clean from dropping it
    // again after stream_prepare has done so.
    BlockDriverState *cor_filter_bs = nullptr;
    BlockDriverState *target_bs = nullptr;
    BlockdevOnError on_error = BLOCKDEV_ON_ERROR_REPORT;
    char *backing_file_str = nullptr;
    bool backing_mask_protocol = false;
    // Set when stream_start had to reopen the node for writing; stream_clean then makes it
    // read-only again.
    bool bs_read_only = false;
};

StreamBlockJob *stream_job(Job *job)
{
    return container_of(job, StreamBlockJob, common.job);
}

// Finishes a successful copy: the filter goes, the node is linked straight to the base, and the
// image header is rewritten to name the base. A node without a backing image has nothing to
// relink, and the result is 0.
int stream_prepare(Job *job)
{
    StreamBlockJob *s = stream_job(job);
    bdrv_graph_rdlock_main_loop();
    BlockDriverState *unfiltered_bs = bdrv_skip_filters(s->target_bs);
    BlockDriverState *unfiltered_bs_cow = bdrv_cow_bs(unfiltered_bs);
    bdrv_graph_rdunlock_main_loop();

    // The filter holds the chain: it goes first.
    bdrv_cor_filter_drop(s->cor_filter_bs);
    s->cor_filter_bs = nullptr;
    if (!unfiltered_bs_cow) {
        return 0;
    }

    int ret = 0;
    // The relink gives up the node's link to this first streamed image; the reference keeps it
    // alive until the drained section has ended.
    bdrv_ref(unfiltered_bs_cow);
    bdrv_drain_all_begin();
    bdrv_graph_rdlock_main_loop();
    // The base is looked up afresh instead of being remembered from the start: the job claims the
    // nodes down to above_base and none below, so the base may have been replaced during the copy.
    // If it is null, the node ends without a backing image, and id and format stay null.
    BlockDriverState *base = bdrv_filter_or_cow_bs(s->above_base);
    BlockDriverState *unfiltered_base = bdrv_skip_filters(base);
    const char *base_id = nullptr, *base_fmt = nullptr;
    if (unfiltered_base) {
        // A name given by the caller goes into the header in preference to the base's own file
        // name.
        base_id = s->backing_file_str ? s->backing_file_str : unfiltered_base->filename;
        if (unfiltered_base->drv) {
            // With backing_mask_protocol set, a base opened directly through a protocol driver is
            // recorded as "raw" instead of under that driver's own format name.
            base_fmt = s->backing_mask_protocol && unfiltered_base->drv->protocol_name
                           ? "raw"
                           : unfiltered_base->drv->format_name;
        }
    }
    bdrv_graph_rdunlock_main_loop();

    Error *local_err = nullptr;
    bdrv_graph_wrlock_drained();
    // The link changes before the header. If the relink fails, the header is not touched and still
    // agrees with the graph.
    int set = bdrv_set_backing_hd(unfiltered_bs, base, &local_err);
    bdrv_graph_wrunlock();
    if (set < 0) {
        error_report_err(local_err);
        ret = -EPERM;
    } else {
        bdrv_graph_rdlock_main_loop();
        ret = bdrv_change_backing_file(unfiltered_bs, base_id, base_fmt, false);
        bdrv_graph_rdunlock_main_loop();
    }
    bdrv_drain_all_end();
    bdrv_unref(unfiltered_bs_cow);
    return ret;
}

// A job that failed or was cancelled does not go through stream_prepare, and then the filter is
// still in place and is dropped here.
void stream_clean(Job *job)
{
    StreamBlockJob *s = stream_job(job);
    if (s->cor_filter_bs) {
        bdrv_cor_filter_drop(s->cor_filter_bs);
        s->cor_filter_bs = nullptr;
    }
    // The job's backend is released before the node is made read-only, so that no access held
    // through it stands against the reopen.
    blk_unref(s->blk);
    s->blk = nullptr;
    if (s->bs_read_only) {
        (void)bdrv_reopen_set_read_only(s->target_bs, true, nullptr);
    }
    g_free(s->backing_file_str);
    s->backing_file_str = nullptr;
}

// Steps through the image and copies the ranges whose data lies between the node and the base. The
// result is a failure to get the length or the first read or status error; cancelling alone gives
// 0.
int coroutine_fn stream_run(Job *job, Error **)
{
    StreamBlockJob *s = stream_job(job);
    bdrv_graph_co_rdlock();
    BlockDriverState *unfiltered_bs = bdrv_skip_filters(s->target_bs);
    bdrv_graph_co_rdunlock();
    if (unfiltered_bs == s->base_overlay) {
        // Nothing between the node and the base.
        return 0;
    }
    // The length is asked for once. That is enough because stream_start shares no resize
    // permission on the nodes.
    int64_t len = blk_co_getlength(s->blk);
    if (len < 0) {
        return (int)len;
    }
    job_progress_set_remaining(job, (uint64_t)len);

    int error = 0;
    for (int64_t offset = 0, n = 1; offset < len; offset += n) {
        bool copy = false;
        // Comes at the top of each round, before the graph lock is taken and with no request under
        // way, so the job can be paused or drained here even when no speed limit is set.
        block_job_ratelimit_sleep(&s->common);
        if (job_is_cancelled(job)) {
            break;
        }
        bdrv_graph_co_rdlock();
        // n returns how far the same answer holds. If the node's first 64 KiB are allocated, the
        // call at offset 0 gives 1 with n at 65536, and the next round starts at 65536.
        int ret = bdrv_co_is_allocated(unfiltered_bs, offset, STREAM_CHUNK, &n);
        if (ret == 1) {
            // Allocated in the node itself: never read, however old the
            // backing data.
            ret = 0;
        } else if (ret >= 0) {
            // The true argument includes base_overlay in the search, while the base stays outside,
            // so data found only in the base is not copied. Passing n limits the search to the
            // bytes known to be unallocated in the node, which keeps newer data there from being
            // covered.
            ret = bdrv_co_is_allocated_above(bdrv_cow_bs(unfiltered_bs), s->base_overlay, true,
                                             offset, n, &n);
            if (ret == 0 && n == 0) {
                // The backing images end before the node does.
                n = len - offset;
            }
            copy = ret > 0;
        }
        bdrv_graph_co_rdunlock();
        trace_stream_one_iteration(s, offset, (uint64_t)n, ret);
        if (copy) {
            assert((uint64_t)n < SIZE_MAX);
            // There is no buffer because the data is not wanted here: the prefetch read makes the
            // filter write it into the node.
            ret = blk_co_preadv(s->blk, offset, n, nullptr, BDRV_REQ_PREFETCH);
        }
        if (ret < 0) {
            BlockErrorAction action = block_job_error_action(&s->common, s->on_error, true, -ret);
            if (action == BLOCK_ERROR_ACTION_STOP) {
                // With n at 0 the offset stays where it is, so the same range is tried again once
                // the job goes on.
                n = 0;
                continue;
            }
            // When errors are ignored the walk continues, but the first one is kept and becomes
            // the job's result at the end.
            if (error == 0) {
                error = ret;
            }
            if (action == BLOCK_ERROR_ACTION_REPORT) {
                break;
            }
        }
        if (n <= 0) {
            // Status past the end of every layer: the rest of the image.
            n = len - offset;
        }
        job_progress_update(job, (uint64_t)n);
        // Only copied bytes count against the speed limit; skipped ranges just move the progress
        // on.
        if (copy) {
            block_job_ratelimit_processed_bytes(&s->common, (uint64_t)n);
        }
    }
    return error;
}

const BlockJobDriver stream_job_driver = [] {
    BlockJobDriver d;
    d.job_driver.instance_size = sizeof(StreamBlockJob);
    d.job_driver.job_type = JOB_TYPE_STREAM;
    d.job_driver.run = stream_run;
    d.job_driver.prepare = stream_prepare;
    d.job_driver.clean = stream_clean;
    d.job_driver.user_resume = block_job_user_resume;
    d.job_driver.free = block_job_free;
    return d;
}();

} // namespace

// Sets up the filter, the job, its backend and its claims on the chain, then starts the job. The
// lower end is given either as base, the first image to keep, or as bottom, the last one to copy;
// with neither, the whole chain is streamed.
void stream_start(const char *job_id, BlockDriverState *bs, BlockDriverState *base,
                  const char *backing_file_str, bool backing_mask_protocol,
                  BlockDriverState *bottom, int creation_flags, int64_t speed,
                  BlockdevOnError on_error, const char *filter_node_name, Error **errp)
{
    assert(zuvo_in_main_thread());
    assert(!(base && bottom));
    assert(!(backing_file_str && bottom));

    BlockDriverState *base_overlay, *above_base;
    bdrv_graph_rdlock_main_loop();
    if (bottom) {
        // Only a non-filter is a bottom.
        assert(!bottom->drv->is_filter);
        base_overlay = above_base = bottom;
    } else {
        base_overlay = bdrv_find_overlay(bs, base);
        if (!base_overlay) {
            error_setg(errp, "'%s' is not in the backing chain of '%s'", base->node_name,
                       bs->node_name);
            bdrv_graph_rdunlock_main_loop();
            return;
        }
        // The node whose filtered or backing child is the base: the
        // overlay itself, or a filter between it and the base.
        above_base = base_overlay;
        // For mid above a filter above the base, base_overlay is mid. The first pass moves
        // above_base to the filter, whose child is the base, and the loop ends there.
        while (bdrv_filter_or_cow_bs(above_base) != base) {
            above_base = bdrv_filter_or_cow_bs(above_base);
            assert(above_base);
        }
    }
    bool bs_read_only = bdrv_is_read_only(bs);
    bdrv_graph_rdunlock_main_loop();

    if (bs_read_only) {
        // Frozen for the reopen; the filter holds the chain from then on.
        if (bdrv_freeze_backing_chain(bs, above_base, errp) < 0) {
            return;
        }
        // The streamed data is written into this node, so a read-only one has to be reopened for
        // writing first.
        int ret = bdrv_reopen_set_read_only(bs, false, errp);
        bdrv_unfreeze_backing_chain(bs, above_base);
        if (ret < 0) {
            return;
        }
    }

    ZDict *opts = zdict_new();
    zdict_put_str(opts, "driver", "copy-on-read");
    zdict_put_str(opts, "file", bdrv_get_node_name(bs));
    // The filter gets the same lower limit that the run loop uses, so both agree on which images
    // are copied from.
    zdict_put_str(opts, "bottom", base_overlay->node_name);
    if (filter_node_name) {
        zdict_put_str(opts, "node-name", filter_node_name);
    }
    StreamBlockJob *s = nullptr;
    BlockDriverState *cor_filter_bs = bdrv_insert_node(bs, opts, BDRV_OPEN_READ_WRITE, errp);
    if (!cor_filter_bs) {
        goto fail;
    }
    if (!filter_node_name) {
        cor_filter_bs->implicit = true;
    }

    s = static_cast<StreamBlockJob *>(block_job_create(job_id, &stream_job_driver, nullptr,
                                                       cor_filter_bs, 0, BLK_PERM_ALL, speed,
                                                       creation_flags, nullptr, nullptr, errp));
    if (!s) {
        goto fail;
    }
    // The job's reads go through a backend on top of the filter, not on bs, as a read that
    // bypassed the filter would copy nothing.
    s->blk =
        blk_new_with_bs(cor_filter_bs, BLK_PERM_CONSISTENT_READ,
                        BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE | BLK_PERM_WRITE_UNCHANGED, errp);
    if (!s->blk) {
        goto fail;
    }
    // A queued request would dead-lock a drain: the job reports busy until
    // it reaches a pause point.
    blk_set_disable_request_queuing(s->blk, true);
    blk_set_allow_aio_context_change(s->blk, true);

    bdrv_graph_wrlock_drained();
    if (block_job_add_bdrv(&s->common, "active node", bs, 0,
                           BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE | BLK_PERM_WRITE_UNCHANGED,
                           errp) < 0) {
        bdrv_graph_wrunlock();
        goto fail;
    }
    // The job reads each block once and relies on it not changing: no
    // writer and no resize below the node.
    for (BlockDriverState *iter = bdrv_filter_or_cow_bs(bs); iter;
         iter = bdrv_filter_or_cow_bs(iter)) {
        if (block_job_add_bdrv(&s->common, "intermediate node", iter, 0,
                               BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE_UNCHANGED, errp) < 0) {
            bdrv_graph_wrunlock();
            goto fail;
        }
        if (iter == above_base) {
            break;
        }
    }
    bdrv_graph_wrunlock();

    // All of this must be set before job_start, since stream_run may begin at once. The backing
    // file string is duplicated because the job outlives this call.
    s->base_overlay = base_overlay;
    s->above_base = above_base;
    s->backing_file_str = g_strdup(backing_file_str);
    s->backing_mask_protocol = backing_mask_protocol;
    s->cor_filter_bs = cor_filter_bs;
    s->target_bs = bs;
    s->bs_read_only = bs_read_only;
    s->on_error = on_error;
    trace_stream_start(bs, base, s);
    job_start(&s->common.job);
    return;

// Undoes what was reached, in reverse order: the backend, the job, the filter under them and last
// the reopen. s and cor_filter_bs are still null when their step was not reached.
fail:
    if (s) {
        if (s->blk) {
            blk_unref(s->blk);
            s->blk = nullptr;
        }
        job_early_fail(&s->common.job);
    }
    if (cor_filter_bs) {
        bdrv_cor_filter_drop(cor_filter_bs);
    }
    if (bs_read_only) {
        (void)bdrv_reopen_set_read_only(bs, true, nullptr);
    }
}
