// Requests through a backend: counted in flight from acceptance to
// completion, parked while the backend is drained, checked against the
// medium and its size, held back by the backend's throttle group, then
// passed to the root edge.  Asynchronous requests run as coroutines and
// complete through their callback, never inside the submitting call.
#include "util/osdep.h"
#include "block/block-backend-int.h"
#include "block/block.h"
#include "block/graph-lock.h"
#include "replay/replay.h"
#include "system/bzl.h"
#include "trace/trace-block.h"
#include "util/aio.h"
#include "util/atomic.h"
#include "util/coroutine.h"
#include "util/error.h"
#include "util/iov.h"
#include "util/lockable.h"

// ---- In-flight counting ----

void blk_inc_in_flight(BlockBackend *blk)
{
    // Taken before the drained check, so a drain that starts right after still sees this request.
    // Every increment needs one matching decrement on every path out, or the polls in
    // blk_root_drained_poll and blk_drain never read 0.
    zatomic_inc(&blk->in_flight);
}

void blk_dec_in_flight(BlockBackend *blk)
{
    // Decrement first, kick second: a waiter woken by the kick evaluates its condition again and
    // must find the new count. Without the kick, a thread blocked in AIO_WAIT_WHILE could sleep on
    // although the count had reached 0.
    zatomic_dec(&blk->in_flight);
    aio_wait_kick();
}

// Parks a counted request while the backend is drained.  The request
// gives its count back while parked; the drained end counts it again
// before waking it.
static void coroutine_fn blk_wait_while_drained(BlockBackend *blk, BdrvRequestFlags flags)
{
    // The caller must have counted the request already, since parking gives that count back.
    // Without it the decrement below would take away some other request's count and let a drain
    // finish too early.
    assert(zatomic_read(&blk->in_flight) > 0);
    // A request inside a blk_co_start_request section must not park: the section's own count stays
    // held, so the drain would wait for the section while the section waited for the parked
    // request. The flag is therefore valid only while such a section is open, which the assertion
    // checks.
    if (flags & BDRV_REQ_NO_QUEUE) {
        assert(zatomic_read(&blk->start_request_count));
        return;
    }
    // Fast path without the lock. With queuing disabled a request goes on even during a drain, and
    // whoever set that takes care of the consequences.
    if (!zatomic_read(&blk->quiesce_counter) || blk->disable_request_queuing) {
        return;
    }
    // The queue drops this lock while the coroutine sleeps and holds it again on return, so the
    // unlock below is right on both paths.
    ZuvoLockable lock = zuvo_make_lockable(&blk->queued_requests_lock);
    zuvo_mutex_lock(&blk->queued_requests_lock);
    // Re-checked under the lock: the drained end wakes under it too.
    if (zatomic_read(&blk->quiesce_counter)) {
        // Giving the count back lets the drain reach 0 while this request sleeps. It happens under
        // the lock, and the drained end needs the same lock to empty the queue, so it cannot miss
        // a request that saw a nonzero counter here.
        blk_dec_in_flight(blk);
        zuvo_co_queue_wait_impl(&blk->queued_requests, &lock, (CoQueueWaitFlags)0);
    }
    zuvo_mutex_unlock(&blk->queued_requests_lock);
}

// Opens a section that may issue several requests with BDRV_REQ_NO_QUEUE. The section parks once,
// up front, and after that holds its in-flight count until blk_end_request, so a later drain waits
// for the whole section rather than for its single requests.
void coroutine_fn blk_co_start_request(BlockBackend *blk)
{
    blk_inc_in_flight(blk);
    blk_wait_while_drained(blk, 0);
    // Raised only after the wait, so a section that is still parked does not make
    // BDRV_REQ_NO_QUEUE acceptable.
    zatomic_inc(&blk->start_request_count);
}

// Closes a section opened by blk_co_start_request; the calls must pair up. The in-flight count
// goes last, so a drain that sees 0 also finds the section closed.
void blk_end_request(BlockBackend *blk)
{
    assert(zatomic_read(&blk->start_request_count) > 0);
    zatomic_dec(&blk->start_request_count);
    blk_dec_in_flight(blk);
}

// ---- Checks ----

static int coroutine_fn blk_check_byte_request(BlockBackend *blk, int64_t offset, int64_t bytes)
{
    // Tested ahead of the medium, so a negative length gives -EIO even on an empty backend, while
    // a negative offset there gives -ENOMEDIUM.
    if (bytes < 0) {
        return -EIO;
    }
    if (!blk_co_is_available(blk)) {
        return -ENOMEDIUM;
    }
    if (offset < 0) {
        return -EIO;
    }
    // The flag lifts the end-of-medium limit for reads and discards as well as writes, because all
    // of them pass through this check. The sign checks above still apply.
    if (!blk->allow_write_beyond_eof) {
        int64_t len = bdrv_co_getlength(blk_bs(blk));
        if (len < 0) {
            return (int)len;
        }
        // Written as a subtraction because offset + bytes could overflow int64_t. With len 1000,
        // offset 900 and bytes 100, 1000 - 900 is not below 100 and the request passes; bytes 101
        // fails. An empty request at offset 1000 passes, at 1001 it fails.
        if (offset > len || len - offset < bytes) {
            return -EIO;
        }
    }
    return 0;
}

// ---- Coroutine requests ----

// The read and the write core: parked while drained, checked, counted on
// the root node, held back by the throttle group, then passed to the edge.
static int coroutine_fn blk_co_do_rw_part(BlockBackend *blk, int64_t offset, int64_t bytes,
                                          ZUVOIOVector *qiov, size_t qiov_offset,
                                          BdrvRequestFlags flags, bool is_write)
{
    // Park before taking the graph lock. A coroutine sleeping in the queue with the read lock held
    // would block graph changes made inside the very drained section it waits for.
    blk_wait_while_drained(blk, flags);
    bdrv_graph_co_rdlock();
    // Read after the wait and under the graph lock, because the root node may have been replaced
    // while the request was parked. It may be null here; the check below turns that into
    // -ENOMEDIUM before bs is used.
    BlockDriverState *bs = blk_bs(blk);
    if (is_write) {
        trace_blk_co_pwritev(blk, bs, offset, bytes, flags);
    } else {
        trace_blk_co_preadv(blk, bs, offset, bytes, flags);
    }

    int ret = blk_check_byte_request(blk, offset, bytes);
    if (ret < 0) {
        bdrv_graph_co_rdunlock();
        return ret;
    }
    // The node is counted from here on, throttling included, so a drain of the node also waits for
    // a request that is held back by its limits.
    bdrv_inc_in_flight(bs);
    ThrottleGroupMember *tgm = &blk->public_.throttle_group_member;
    // May suspend the coroutine until the group's limits admit the request. blk_root_drained_begin
    // restarts throttled requests so that a drain does not have to sit out this delay.
    if (tgm->throttle_state) {
        throttle_group_co_io_limits_intercept(tgm, bytes, is_write ? THROTTLE_WRITE : THROTTLE_READ);
    }
    if (!is_write) {
        ret = bdrv_co_preadv_part(blk->root, offset, bytes, qiov, qiov_offset, flags);
    } else {
        // With the write cache off, a write may complete only once its data is on stable storage.
        // FUA asks the lower layers for that, so the caller needs no flush of its own.
        if (!blk->enable_write_cache) {
            flags |= BDRV_REQ_FUA;
        }
        ret = bdrv_co_pwritev_part(blk->root, offset, bytes, qiov, qiov_offset, flags);
    }
    bdrv_dec_in_flight(bs);
    bdrv_graph_co_rdunlock();
    return ret;
}

// Does not touch the backend's in-flight count, so it must be called with the request counted:
// blk_co_preadv_part counts around it, and the asynchronous path counts in blk_aio_prwv.
static int coroutine_fn blk_co_do_preadv_part(BlockBackend *blk, int64_t offset, int64_t bytes,
                                              ZUVOIOVector *qiov, size_t qiov_offset,
                                              BdrvRequestFlags flags)
{
    return blk_co_do_rw_part(blk, offset, bytes, qiov, qiov_offset, flags, false);
}

// Write counterpart of blk_co_do_preadv_part, with the same demand that the caller has counted the
// request.
static int coroutine_fn blk_co_do_pwritev_part(BlockBackend *blk, int64_t offset, int64_t bytes,
                                               ZUVOIOVector *qiov, size_t qiov_offset,
                                               BdrvRequestFlags flags)
{
    return blk_co_do_rw_part(blk, offset, bytes, qiov, qiov_offset, flags, true);
}

int coroutine_fn blk_co_preadv_part(BlockBackend *blk, int64_t offset, int64_t bytes,
                                    ZUVOIOVector *qiov, size_t qiov_offset, BdrvRequestFlags flags)
{
    // The count spans the whole call, errors included. While the request is parked, the count is
    // handed back and taken again inside, so one increment and one decrement here still balance.
    blk_inc_in_flight(blk);
    int ret = blk_co_do_preadv_part(blk, offset, bytes, qiov, qiov_offset, flags);
    blk_dec_in_flight(blk);
    return ret;
}

int coroutine_fn blk_co_preadv(BlockBackend *blk, int64_t offset, int64_t bytes,
                               ZUVOIOVector *qiov, BdrvRequestFlags flags)
{
    return blk_co_preadv_part(blk, offset, bytes, qiov, 0, flags);
}

int coroutine_fn blk_co_pread(BlockBackend *blk, int64_t offset, int64_t bytes, void *buf,
                              BdrvRequestFlags flags)
{
    // The vector lives in this coroutine's frame and wraps buf without copying it. That works
    // because the call returns only after the request has completed; buf must stay valid until
    // then.
    ZUVOIOVector qiov;
    zuvo_iovec_init_buf(&qiov, buf, bytes);
    return blk_co_preadv_part(blk, offset, bytes, &qiov, 0, flags);
}

int coroutine_fn blk_co_pwritev_part(BlockBackend *blk, int64_t offset, int64_t bytes,
                                     ZUVOIOVector *qiov, size_t qiov_offset,
                                     BdrvRequestFlags flags)
{
    blk_inc_in_flight(blk);
    int ret = blk_co_do_pwritev_part(blk, offset, bytes, qiov, qiov_offset, flags);
    blk_dec_in_flight(blk);
    return ret;
}

int coroutine_fn blk_co_pwritev(BlockBackend *blk, int64_t offset, int64_t bytes,
                                ZUVOIOVector *qiov, BdrvRequestFlags flags)
{
    return blk_co_pwritev_part(blk, offset, bytes, qiov, 0, flags);
}

int coroutine_fn blk_co_pwrite(BlockBackend *blk, int64_t offset, int64_t bytes, const void *buf,
                               BdrvRequestFlags flags)
{
    ZUVOIOVector qiov;
    // The const is cast away because a vector element holds a plain void pointer; on this path the
    // buffer is a source of data.
    zuvo_iovec_init_buf(&qiov, const_cast<void *>(buf), bytes);
    return blk_co_pwritev_part(blk, offset, bytes, &qiov, 0, flags);
}

int coroutine_fn blk_co_pwrite_zeroes(BlockBackend *blk, int64_t offset, int64_t bytes,
                                      BdrvRequestFlags flags)
{
    // A zero write carries no data, so the vector is null and the length comes from bytes alone.
    // It still takes the full write path: range check, throttling by bytes, and FUA when the write
    // cache is off.
    return blk_co_pwritev_part(blk, offset, bytes, nullptr, 0, flags | BDRV_REQ_ZERO_WRITE);
}

int coroutine_fn blk_co_pwrite_compressed(BlockBackend *blk, int64_t offset, int64_t bytes,
                                          const void *buf)
{
    ZUVOIOVector qiov;
    zuvo_iovec_init_buf(&qiov, const_cast<void *>(buf), bytes);
    return blk_co_pwritev_part(blk, offset, bytes, &qiov, 0, BDRV_REQ_WRITE_COMPRESSED);
}

// Expects a counted request, as the read and write cores do. Unlike them it does not pass through
// the throttle group, so discards are not charged against the backend's limits.
static int coroutine_fn blk_co_do_pdiscard(BlockBackend *blk, int64_t offset, int64_t bytes,
                                           BdrvRequestFlags flags)
{
    blk_wait_while_drained(blk, flags);
    bdrv_graph_co_rdlock();
    int ret = blk_check_byte_request(blk, offset, bytes);
    // The range check also covers a missing medium, so blk->root is used only after it has
    // succeeded.
    if (ret >= 0) {
        ret = bdrv_co_pdiscard(blk->root, offset, bytes);
    }
    bdrv_graph_co_rdunlock();
    return ret;
}

int coroutine_fn blk_co_pdiscard(BlockBackend *blk, int64_t offset, int64_t bytes,
                                 BdrvRequestFlags flags)
{
    blk_inc_in_flight(blk);
    int ret = blk_co_do_pdiscard(blk, offset, bytes, flags);
    blk_dec_in_flight(blk);
    return ret;
}

// Parks with flags 0, so a flush always queues in a drained section unless queuing is disabled.
// There is no range to check, so only the medium is tested.
static int coroutine_fn blk_co_do_flush(BlockBackend *blk)
{
    blk_wait_while_drained(blk, 0);
    bdrv_graph_co_rdlock();
    int ret = blk_co_is_available(blk) ? bdrv_co_flush(blk_bs(blk)) : -ENOMEDIUM;
    bdrv_graph_co_rdunlock();
    return ret;
}

int coroutine_fn blk_co_flush(BlockBackend *blk)
{
    blk_inc_in_flight(blk);
    int ret = blk_co_do_flush(blk);
    blk_dec_in_flight(blk);
    return ret;
}

// The caller holds the in-flight count. The request code and buffer go to the node unchecked; a
// missing medium is the one error raised here.
static int coroutine_fn blk_co_do_ioctl(BlockBackend *blk, unsigned long int req, void *buf)
{
    blk_wait_while_drained(blk, 0);
    bdrv_graph_co_rdlock();
    int ret = blk_co_is_available(blk) ? bdrv_co_ioctl(blk_bs(blk), req, buf) : -ENOMEDIUM;
    bdrv_graph_co_rdunlock();
    return ret;
}

int coroutine_fn blk_co_ioctl(BlockBackend *blk, unsigned long int req, void *buf)
{
    blk_inc_in_flight(blk);
    int ret = blk_co_do_ioctl(blk, req, buf);
    blk_dec_in_flight(blk);
    return ret;
}

// nr_zones is both input and output: the capacity of the zones array going in, the number of zones
// reported coming out. This function does its own counting, so blk_aio_zone_report_entry holds two
// counts during the call, its own and this one.
int coroutine_fn blk_co_zone_report(BlockBackend *blk, int64_t offset, unsigned int *nr_zones,
                                    BlockZoneDescriptor *zones)
{
    blk_inc_in_flight(blk);
    blk_wait_while_drained(blk, 0);
    bdrv_graph_co_rdlock();
    int ret = blk_co_is_available(blk)
                  ? bdrv_co_zone_report(blk_bs(blk), offset, nr_zones, zones)
                  : -ENOMEDIUM;
    bdrv_graph_co_rdunlock();
    blk_dec_in_flight(blk);
    return ret;
}

int coroutine_fn blk_co_zone_mgmt(BlockBackend *blk, BlockZoneOp op, int64_t offset, int64_t len)
{
    blk_inc_in_flight(blk);
    blk_wait_while_drained(blk, 0);
    bdrv_graph_co_rdlock();
    // Range-checked like a read or write because it acts on a stretch of the medium, whereas a
    // zone report needs just the medium.
    int ret = blk_check_byte_request(blk, offset, len);
    if (ret >= 0) {
        ret = bdrv_co_zone_mgmt(blk_bs(blk), op, offset, len);
    }
    bdrv_graph_co_rdunlock();
    blk_dec_in_flight(blk);
    return ret;
}

// offset is in and out: it selects the zone on entry and receives the place where the data landed
// on success. The pointer must therefore stay valid until the request completes.
int coroutine_fn blk_co_zone_append(BlockBackend *blk, int64_t *offset, ZUVOIOVector *qiov,
                                    BdrvRequestFlags flags)
{
    blk_inc_in_flight(blk);
    blk_wait_while_drained(blk, flags);
    bdrv_graph_co_rdlock();
    int ret = blk_co_is_available(blk) ? bdrv_co_zone_append(blk_bs(blk), offset, qiov, flags)
                                       : -ENOMEDIUM;
    bdrv_graph_co_rdunlock();
    blk_dec_in_flight(blk);
    return ret;
}

// Neither counted nor parked, so it can also be used inside a drained section, where a parked call
// would wait for the end of that section.
int64_t coroutine_fn blk_co_getlength(BlockBackend *blk)
{
    bdrv_graph_co_rdlock();
    int64_t ret = blk_co_is_available(blk) ? bdrv_co_getlength(blk_bs(blk)) : -ENOMEDIUM;
    bdrv_graph_co_rdunlock();
    return ret;
}

// Not counted in flight and not parked, so a drain of the backend's own count does not cover it.
// On a missing medium it fills errp as well as returning -ENOMEDIUM.
int coroutine_fn blk_co_truncate(BlockBackend *blk, int64_t offset, bool exact,
                                 PreallocMode prealloc, BdrvRequestFlags flags, Error **errp)
{
    bdrv_graph_co_rdlock();
    int ret;
    if (!blk_co_is_available(blk)) {
        error_setg(errp, "No medium inserted");
        ret = -ENOMEDIUM;
    } else {
        ret = bdrv_co_truncate(blk->root, offset, exact, prealloc, flags, errp);
    }
    bdrv_graph_co_rdunlock();
    return ret;
}

int coroutine_fn blk_co_copy_range(BlockBackend *blk_in, int64_t off_in, BlockBackend *blk_out,
                                   int64_t off_out, int64_t bytes, BdrvRequestFlags read_flags,
                                   BdrvRequestFlags write_flags)
{
    bdrv_graph_co_rdlock();
    // Source first, then target, each against its own size and medium; the first error wins. The
    // copy goes from edge to edge and uses neither backend's throttle group nor in-flight count.
    int r = blk_check_byte_request(blk_in, off_in, bytes);
    if (!r) {
        r = blk_check_byte_request(blk_out, off_out, bytes);
    }
    if (!r) {
        r = bdrv_co_copy_range(blk_in->root, off_in, blk_out->root, off_out, bytes, read_flags,
                               write_flags);
    }
    bdrv_graph_co_rdunlock();
    return r;
}

int coroutine_fn blk_co_block_status_above(BlockBackend *blk, BlockDriverState *base,
                                           int64_t offset, int64_t bytes, int64_t *pnum,
                                           int64_t *map, BlockDriverState **file)
{
    bdrv_graph_co_rdlock();
    int ret = bdrv_co_block_status_above(blk_bs(blk), base, offset, bytes, pnum, map, file);
    bdrv_graph_co_rdunlock();
    return ret;
}

int coroutine_fn blk_co_is_allocated_above(BlockBackend *blk, BlockDriverState *base,
                                           bool include_base, int64_t offset, int64_t bytes,
                                           int64_t *pnum)
{
    bdrv_graph_co_rdlock();
    int ret = bdrv_co_is_allocated_above(blk_bs(blk), base, include_base, offset, bytes, pnum);
    bdrv_graph_co_rdunlock();
    return ret;
}

// ---- Asynchronous requests ----

typedef struct BlkRwCo {
    // Arguments for the entry coroutine. The fields are carriers whose meaning depends on the
    // entry function: iobuf may hold a vector, a raw buffer, a zone array or a zone operation, and
    // offset may hold an ioctl code.
    BlockBackend *blk;
    int64_t offset;
    void *iobuf;
    // INT_MAX while the request is still running; the entry function then stores the real result,
    // 0 or a negative errno for most requests.
    int ret;
    BdrvRequestFlags flags;
} BlkRwCo;

typedef struct BlkAioEmAIOCB {
    // Must stay the first member: zuvo_aio_get returns memory of aiocb_size bytes that is used
    // both as a BlockAIOCB and as this struct.
    BlockAIOCB common;
    BlkRwCo rwco;
    // A length for reads, writes, discards and zone management; for zone report and zone append it
    // carries a caller's pointer instead.
    int64_t bytes;
    // False while the submitting call is still on the stack. It decides who runs the callback: the
    // coroutine itself, or a bottom half.
    bool has_returned;
} BlkAioEmAIOCB;

static const AIOCBInfo blk_aio_em_aiocb_info = {
    .cancel_async = nullptr,
    .aiocb_size = sizeof(BlkAioEmAIOCB),
};

typedef struct BlockBackendAIOCB {
    // First member for the same reason as in BlkAioEmAIOCB.
    BlockAIOCB common;
    BlockBackend *blk;
    int ret;
} BlockBackendAIOCB;

static const AIOCBInfo block_backend_aiocb_info = {
    .cancel_async = nullptr,
    .aiocb_size = sizeof(BlockBackendAIOCB),
};

void *blk_aio_get(const AIOCBInfo *aiocb_info, BlockBackend *blk, BlockCompletionFunc *cb,
                  void *opaque)
{
    return zuvo_aio_get(aiocb_info, blk_bs(blk), cb, opaque);
}

// Bottom half that delivers the error stored by blk_abort_aio_request. The count is dropped before
// the callback here, while blk_aio_complete drops it afterwards. The unref comes last because the
// callback still reads from acb.
static void error_callback_bh(void *opaque)
{
    BlockBackendAIOCB *acb = static_cast<BlockBackendAIOCB *>(opaque);
    blk_dec_in_flight(acb->blk);
    acb->common.cb(acb->common.opaque, acb->ret);
    zuvo_aio_unref(acb);
}

// Fails a request without issuing it, yet keeps the asynchronous contract: the callback runs later
// from a bottom half, so callers need no special case for an immediate failure. The request counts
// as in flight until then, so a drain waits for it.
BlockAIOCB *blk_abort_aio_request(BlockBackend *blk, BlockCompletionFunc *cb, void *opaque,
                                  int ret)
{
    blk_inc_in_flight(blk);
    BlockBackendAIOCB *acb =
        static_cast<BlockBackendAIOCB *>(blk_aio_get(&block_backend_aiocb_info, blk, cb, opaque));
    acb->blk = blk;
    acb->ret = ret;
    replay_bh_schedule_oneshot_event(zuvo_get_current_aio_context(), error_callback_bh, acb);
    return &acb->common;
}

// Called by each entry function at its end, and by the bottom half. If the submitter has not
// returned yet it does nothing, and blk_aio_prwv schedules the bottom half, so the callback runs
// exactly once. The count is kept through the callback, so a drain also waits for what the
// callback does.
static void blk_aio_complete(BlkAioEmAIOCB *acb)
{
    if (acb->has_returned) {
        acb->common.cb(acb->common.opaque, acb->rwco.ret);
        blk_dec_in_flight(acb->rwco.blk);
        zuvo_aio_unref(acb);
    }
}

static void blk_aio_complete_bh(void *opaque)
{
    BlkAioEmAIOCB *acb = static_cast<BlkAioEmAIOCB *>(opaque);
    assert(acb->has_returned);
    blk_aio_complete(acb);
}

// Shared start of the asynchronous requests. Two courses are possible. If the coroutine finishes
// without yielding, ret is already set on return here and a bottom half completes it. If it
// yields, ret is still INT_MAX, has_returned becomes true, and the coroutine completes the request
// itself when it resumes.
static BlockAIOCB *blk_aio_prwv(BlockBackend *blk, int64_t offset, int64_t bytes, void *iobuf,
                                CoroutineEntry co_entry, BdrvRequestFlags flags,
                                BlockCompletionFunc *cb, void *opaque)
{
    blk_inc_in_flight(blk);
    BlkAioEmAIOCB *acb =
        static_cast<BlkAioEmAIOCB *>(blk_aio_get(&blk_aio_em_aiocb_info, blk, cb, opaque));
    acb->rwco = (BlkRwCo){
        .blk = blk,
        .offset = offset,
        .iobuf = iobuf,
        .ret = INT_MAX,
        .flags = flags,
    };
    acb->bytes = bytes;
    // Has to be set before the coroutine is entered, which may run to its end inside aio_co_enter.
    acb->has_returned = false;

    Coroutine *co = zuvo_coroutine_create(co_entry, acb);
    aio_co_enter(zuvo_get_current_aio_context(), co);

    // Set before ret is examined, because the bottom half asserts it and a coroutine that yielded
    // relies on it for its own completion.
    acb->has_returned = true;
    if (acb->rwco.ret != INT_MAX) {
        replay_bh_schedule_oneshot_event(zuvo_get_current_aio_context(), blk_aio_complete_bh,
                                         acb);
    }
    return &acb->common;
}

// Calls the uncounted core, since blk_aio_prwv has counted the request already. The vector belongs
// to the caller and must stay alive until the callback.
static void coroutine_fn blk_aio_read_entry(void *opaque)
{
    BlkAioEmAIOCB *acb = static_cast<BlkAioEmAIOCB *>(opaque);
    BlkRwCo *rwco = &acb->rwco;
    ZUVOIOVector *qiov = static_cast<ZUVOIOVector *>(rwco->iobuf);
    assert(qiov->size == (size_t)acb->bytes);
    rwco->ret = blk_co_do_preadv_part(rwco->blk, rwco->offset, acb->bytes, qiov, 0, rwco->flags);
    blk_aio_complete(acb);
}

static void coroutine_fn blk_aio_write_entry(void *opaque)
{
    BlkAioEmAIOCB *acb = static_cast<BlkAioEmAIOCB *>(opaque);
    BlkRwCo *rwco = &acb->rwco;
    ZUVOIOVector *qiov = static_cast<ZUVOIOVector *>(rwco->iobuf);
    // The vector is null for blk_aio_pwrite_zeroes, which shares this entry function and brings
    // its length in bytes alone.
    assert(!qiov || qiov->size == (size_t)acb->bytes);
    rwco->ret = blk_co_do_pwritev_part(rwco->blk, rwco->offset, acb->bytes, qiov, 0, rwco->flags);
    blk_aio_complete(acb);
}

BlockAIOCB *blk_aio_preadv(BlockBackend *blk, int64_t offset, ZUVOIOVector *qiov,
                           BdrvRequestFlags flags, BlockCompletionFunc *cb, void *opaque)
{
    // size_t may exceed the signed 64-bit length used from here on; without the check a huge size
    // would turn into a negative one.
    assert((uint64_t)qiov->size <= INT64_MAX);
    return blk_aio_prwv(blk, offset, qiov->size, qiov, blk_aio_read_entry, flags, cb, opaque);
}

BlockAIOCB *blk_aio_pwritev(BlockBackend *blk, int64_t offset, ZUVOIOVector *qiov,
                            BdrvRequestFlags flags, BlockCompletionFunc *cb, void *opaque)
{
    assert((uint64_t)qiov->size <= INT64_MAX);
    return blk_aio_prwv(blk, offset, qiov->size, qiov, blk_aio_write_entry, flags, cb, opaque);
}

BlockAIOCB *blk_aio_pwrite_zeroes(BlockBackend *blk, int64_t offset, int64_t bytes,
                                  BdrvRequestFlags flags, BlockCompletionFunc *cb, void *opaque)
{
    return blk_aio_prwv(blk, offset, bytes, nullptr, blk_aio_write_entry,
                        flags | BDRV_REQ_ZERO_WRITE, cb, opaque);
}

static void coroutine_fn blk_aio_pdiscard_entry(void *opaque)
{
    BlkAioEmAIOCB *acb = static_cast<BlkAioEmAIOCB *>(opaque);
    BlkRwCo *rwco = &acb->rwco;
    rwco->ret = blk_co_do_pdiscard(rwco->blk, rwco->offset, acb->bytes, rwco->flags);
    blk_aio_complete(acb);
}

BlockAIOCB *blk_aio_pdiscard(BlockBackend *blk, int64_t offset, int64_t bytes,
                             BlockCompletionFunc *cb, void *opaque)
{
    return blk_aio_prwv(blk, offset, bytes, nullptr, blk_aio_pdiscard_entry, 0, cb, opaque);
}

static void coroutine_fn blk_aio_flush_entry(void *opaque)
{
    BlkAioEmAIOCB *acb = static_cast<BlkAioEmAIOCB *>(opaque);
    acb->rwco.ret = blk_co_do_flush(acb->rwco.blk);
    blk_aio_complete(acb);
}

BlockAIOCB *blk_aio_flush(BlockBackend *blk, BlockCompletionFunc *cb, void *opaque)
{
    return blk_aio_prwv(blk, 0, 0, nullptr, blk_aio_flush_entry, 0, cb, opaque);
}

static void coroutine_fn blk_aio_ioctl_entry(void *opaque)
{
    BlkAioEmAIOCB *acb = static_cast<BlkAioEmAIOCB *>(opaque);
    BlkRwCo *rwco = &acb->rwco;
    rwco->ret = blk_co_do_ioctl(rwco->blk, (unsigned long int)rwco->offset, rwco->iobuf);
    blk_aio_complete(acb);
}

BlockAIOCB *blk_aio_ioctl(BlockBackend *blk, unsigned long int req, void *buf,
                          BlockCompletionFunc *cb, void *opaque)
{
    // The cast to uint32_t keeps a request code with bit 31 set positive: 0x80000001 travels as
    // 2147483649 instead of being sign-extended. The entry function converts it back to unsigned
    // long.
    return blk_aio_prwv(blk, (int64_t)(uint32_t)req, 0, buf, blk_aio_ioctl_entry, 0, cb, opaque);
}

static void coroutine_fn blk_aio_zone_report_entry(void *opaque)
{
    BlkAioEmAIOCB *acb = static_cast<BlkAioEmAIOCB *>(opaque);
    BlkRwCo *rwco = &acb->rwco;
    // Undoes the cast made in blk_aio_zone_report: bytes holds the nr_zones pointer, not a length.
    rwco->ret = blk_co_zone_report(rwco->blk, rwco->offset, (unsigned int *)(uintptr_t)acb->bytes,
                                   static_cast<BlockZoneDescriptor *>(rwco->iobuf));
    blk_aio_complete(acb);
}

BlockAIOCB *blk_aio_zone_report(BlockBackend *blk, int64_t offset, unsigned int *nr_zones,
                                BlockZoneDescriptor *zones, BlockCompletionFunc *cb, void *opaque)
{
    return blk_aio_prwv(blk, offset, (int64_t)(uintptr_t)nr_zones, zones,
                        blk_aio_zone_report_entry, 0, cb, opaque);
}

static void coroutine_fn blk_aio_zone_mgmt_entry(void *opaque)
{
    BlkAioEmAIOCB *acb = static_cast<BlkAioEmAIOCB *>(opaque);
    BlkRwCo *rwco = &acb->rwco;
    // iobuf holds the operation's enum value itself, not an address, and must not be dereferenced.
    rwco->ret = blk_co_zone_mgmt(rwco->blk, (BlockZoneOp)(uintptr_t)rwco->iobuf, rwco->offset,
                                 acb->bytes);
    blk_aio_complete(acb);
}

BlockAIOCB *blk_aio_zone_mgmt(BlockBackend *blk, BlockZoneOp op, int64_t offset, int64_t len,
                              BlockCompletionFunc *cb, void *opaque)
{
    return blk_aio_prwv(blk, offset, len, (void *)(uintptr_t)op, blk_aio_zone_mgmt_entry, 0, cb,
                        opaque);
}

static void coroutine_fn blk_aio_zone_append_entry(void *opaque)
{
    BlkAioEmAIOCB *acb = static_cast<BlkAioEmAIOCB *>(opaque);
    BlkRwCo *rwco = &acb->rwco;
    // Here bytes is the caller's offset pointer, through which the append position is returned, so
    // that variable must outlive the request.
    rwco->ret = blk_co_zone_append(rwco->blk, (int64_t *)(uintptr_t)acb->bytes,
                                   static_cast<ZUVOIOVector *>(rwco->iobuf), rwco->flags);
    blk_aio_complete(acb);
}

BlockAIOCB *blk_aio_zone_append(BlockBackend *blk, int64_t *offset, ZUVOIOVector *qiov,
                                BdrvRequestFlags flags, BlockCompletionFunc *cb, void *opaque)
{
    return blk_aio_prwv(blk, 0, (int64_t)(uintptr_t)offset, qiov, blk_aio_zone_append_entry,
                        flags, cb, opaque);
}

void blk_aio_cancel(BlockAIOCB *acb)
{
    bdrv_aio_cancel(acb);
}

void blk_aio_cancel_async(BlockAIOCB *acb)
{
    bdrv_aio_cancel_async(acb);
}

// ---- Drained sections ----

void blk_root_drained_begin(BdrvChild *child)
{
    BlockBackend *blk = static_cast<BlockBackend *>(child->opaque);
    ThrottleGroupMember *tgm = &blk->public_.throttle_group_member;

    // Drained sections nest. Only the step from 0 to 1 tells the device to stop sending requests;
    // inner sections just raise the counter.
    if (zatomic_fetch_inc(&blk->quiesce_counter) == 0) {
        if (blk->dev_ops && blk->dev_ops->drained_begin) {
            blk->dev_ops->drained_begin(blk->dev_opaque);
        }
    }
    // Throttled requests would keep the drain waiting: let them go.
    if (zatomic_fetch_inc(&tgm->io_limits_disabled) == 0) {
        if (tgm->throttle_state) {
            throttle_group_restart_tgm(tgm);
        }
    }
}

// True as long as the drain has to go on waiting, either because the device still has work or
// because counted requests remain. Parked requests have given their count back and do not hold it
// up.
bool blk_root_drained_poll(BdrvChild *child)
{
    BlockBackend *blk = static_cast<BlockBackend *>(child->opaque);
    bool busy = false;
    assert(zatomic_read(&blk->quiesce_counter));
    if (blk->dev_ops && blk->dev_ops->drained_poll) {
        busy = blk->dev_ops->drained_poll(blk->dev_opaque);
    }
    // The acquire makes the effects of finished requests visible to the drainer once it reads 0.
    return busy || !!zatomic_load_acquire(&blk->in_flight);
}

void blk_root_drained_end(BdrvChild *child)
{
    BlockBackend *blk = static_cast<BlockBackend *>(child->opaque);
    ThrottleGroupMember *tgm = &blk->public_.throttle_group_member;
    assert(zatomic_read(&blk->quiesce_counter));
    assert(zatomic_read(&tgm->io_limits_disabled));
    // Limits apply again before the queue is woken, so the resumed requests are throttled as
    // usual.
    zatomic_dec(&tgm->io_limits_disabled);

    // The counter must reach 0 before the queue is emptied: requests arriving from now on go
    // straight through, and one that took the lock earlier is already queued and gets woken below.
    // Only the outermost end does this.
    if (zatomic_fetch_dec(&blk->quiesce_counter) == 1) {
        if (blk->dev_ops && blk->dev_ops->drained_end) {
            blk->dev_ops->drained_end(blk->dev_opaque);
        }
        ZuvoLockable lock = zuvo_make_lockable(&blk->queued_requests_lock);
        zuvo_mutex_lock(&blk->queued_requests_lock);
        while (!zuvo_co_queue_empty(&blk->queued_requests)) {
            // The woken request runs counted: count it before it can run.
            blk_inc_in_flight(blk);
            zuvo_co_enter_next_impl(&blk->queued_requests, &lock);
        }
        zuvo_mutex_unlock(&blk->queued_requests_lock);
    }
}

bool blk_in_drain(BlockBackend *blk)
{
    assert(zuvo_in_main_thread());
    return zatomic_read(&blk->quiesce_counter);
}

// Waits until the backend has no request in flight. Draining the node alone is not enough, as its
// count covers a request only after the checks; with no node at all, the backend's own count is
// the one thing to wait for.
void blk_drain(BlockBackend *blk)
{
    assert(zuvo_in_main_thread());
    BlockDriverState *bs = blk_bs(blk);
    if (bs) {
        // The reference keeps the node alive if a completion during the drain detaches it from the
        // backend; the end must reach the same node as the begin.
        bdrv_ref(bs);
        bdrv_drained_begin(bs);
    }
    // Requests that never reached the node (parked, or before the check).
    // The acquire pairs with the last completion's decrement: whatever the
    // request did before it is visible once the count reads 0.
    AIO_WAIT_WHILE(blk_get_aio_context(blk), zatomic_load_acquire(&blk->in_flight) > 0);
    if (bs) {
        bdrv_drained_end(bs);
        bdrv_unref(bs);
    }
}

void blk_drain_all(void)
{
    assert(zuvo_in_main_thread());
    bdrv_drain_all_begin();
    BlockBackend *blk = nullptr;
    while ((blk = blk_all_next(blk)) != nullptr) {
        // All nodes stay drained across the loop, so a backend that has already been waited for
        // does not pick up new queued work while later ones are still busy.
        AIO_WAIT_WHILE(nullptr, zatomic_load_acquire(&blk->in_flight) > 0);
    }
    bdrv_drain_all_end();
}

// ---- I/O limits ----

void blk_io_limits_enable(BlockBackend *blk, const char *group)
{
    assert(zuvo_in_main_thread());
    // A backend belongs to at most one throttle group; moving it to another goes through
    // blk_io_limits_update_group.
    assert(!blk->public_.throttle_group_member.throttle_state);
    throttle_group_register_tgm(&blk->public_.throttle_group_member, group,
                                blk_get_aio_context(blk));
}

void blk_io_limits_disable(BlockBackend *blk)
{
    assert(zuvo_in_main_thread());
    ThrottleGroupMember *tgm = &blk->public_.throttle_group_member;
    assert(tgm->throttle_state);
    BlockDriverState *bs = blk_bs(blk);
    if (bs) {
        // No request may still be waiting in the group when the member is unregistered. The drain
        // restarts throttled requests and waits for them, and the reference keeps the node valid
        // until the drained end.
        bdrv_ref(bs);
        bdrv_drained_begin(bs);
    }
    throttle_group_unregister_tgm(tgm);
    if (bs) {
        bdrv_drained_end(bs);
        bdrv_unref(bs);
    }
}

void blk_set_io_limits(BlockBackend *blk, ThrottleConfig *cfg)
{
    assert(zuvo_in_main_thread());
    throttle_group_config(&blk->public_.throttle_group_member, cfg);
}

void blk_io_limits_update_group(BlockBackend *blk, const char *group)
{
    assert(zuvo_in_main_thread());
    ThrottleGroupMember *tgm = &blk->public_.throttle_group_member;
    // Without limits there is no group to leave, so the call has no effect; it does not switch
    // throttling on.
    if (!tgm->throttle_state) {
        return;
    }
    if (!g_strcmp0(throttle_group_get_name(tgm), group)) {
        return;
    }
    // Leaves the old group before joining the new one, as blk_io_limits_enable asserts that no
    // group is set. The early return above spares a drain when the name is unchanged.
    blk_io_limits_disable(blk);
    blk_io_limits_enable(blk, group);
}

// ---- Accessors ----

BlockAcctStats *blk_get_stats(BlockBackend *blk)
{
    return &blk->stats;
}

BlockBackendPublic *blk_get_public(BlockBackend *blk)
{
    return &blk->public_;
}

bool blk_enable_write_cache(BlockBackend *blk)
{
    return blk->enable_write_cache;
}

void blk_set_enable_write_cache(BlockBackend *blk, bool wce)
{
    // Takes effect for writes that reach the flag test in blk_co_do_rw_part from now on: false
    // adds FUA to each of them.
    blk->enable_write_cache = wce;
}

void blk_set_allow_write_beyond_eof(BlockBackend *blk, bool allow)
{
    blk->allow_write_beyond_eof = allow;
}

void blk_set_allow_aio_context_change(BlockBackend *blk, bool allow)
{
    blk->allow_aio_context_change = allow;
}

void blk_set_disable_request_queuing(BlockBackend *blk, bool disable)
{
    blk->disable_request_queuing = disable;
}

uint32_t blk_get_request_alignment(BlockBackend *blk)
{
    BlockDriverState *bs = blk_bs(blk);
    return bs ? bs->bl.request_alignment : BDRV_SECTOR_SIZE;
}

uint32_t blk_get_pwrite_zeroes_alignment(BlockBackend *blk)
{
    BlockDriverState *bs = blk_bs(blk);
    if (!bs) {
        return BDRV_SECTOR_SIZE;
    }
    // A node may leave the zero-write alignment at 0 for unspecified; the request alignment then
    // stands in, so callers get a usable value.
    return bs->bl.pwrite_zeroes_alignment ?: bs->bl.request_alignment;
}

uint32_t blk_get_zone_size(BlockBackend *blk)
{
    BlockDriverState *bs = blk_bs(blk);
    return bs ? bs->bl.zone_size : 0;
}

// The smaller of A and B where 0 means no limit.
static uint64_t min_non_zero(uint64_t a, uint64_t b)
{
    if (!a) {
        return b;
    }
    if (!b) {
        return a;
    }
    return MIN(a, b);
}

// The largest transfer without a node: INT_MAX rounded down to sectors.
#define BLK_DEFAULT_MAX_TRANSFER 0x7ffffe00u

uint32_t blk_get_max_transfer(BlockBackend *blk)
{
    BlockDriverState *bs = blk_bs(blk);
    if (!bs) {
        return BLK_DEFAULT_MAX_TRANSFER;
    }
    // A node limit of 0 means none, leaving INT_MAX. With an alignment of 512 the result is
    // 2147483136, the same as the default without a node; with 4096 it is 2147479552.
    uint64_t max = min_non_zero(bs->bl.max_transfer, INT_MAX);
    return ROUND_DOWN(max, blk_get_request_alignment(blk));
}

// The tightest of INT_MAX, the hardware limit and the node's limit, with 0 ignored in each. For a
// hardware limit of 65536 and a node limit of 0, the result is 65536 at 512-byte alignment.
uint64_t blk_get_max_hw_transfer(BlockBackend *blk)
{
    BlockDriverState *bs = blk_bs(blk);
    if (!bs) {
        return BLK_DEFAULT_MAX_TRANSFER;
    }
    uint64_t max = INT_MAX;
    max = min_non_zero(max, bs->bl.max_hw_transfer);
    max = min_non_zero(max, bs->bl.max_transfer);
    return ROUND_DOWN(max, blk_get_request_alignment(blk));
}

int blk_get_max_iov(BlockBackend *blk)
{
    return blk->root->bs->bl.max_iov;
}

int blk_get_max_hw_iov(BlockBackend *blk)
{
    // Zero counts as unlimited on either side: a hardware limit of 0 with max_iov 1024 gives 1024.
    return min_non_zero(blk->root->bs->bl.max_hw_iov, blk->root->bs->bl.max_iov);
}

void *blk_blockalign(BlockBackend *blk, size_t size)
{
    // blk may be null, in which case the allocation is made without a node to take the alignment
    // from.
    return zuvo_blockalign(blk ? blk_bs(blk) : nullptr, size);
}

void *blk_try_blockalign(BlockBackend *blk, size_t size)
{
    return zuvo_try_blockalign(blk ? blk_bs(blk) : nullptr, size);
}

void blk_get_geometry(BlockBackend *blk, uint64_t *nb_sectors_ptr)
{
    // The errno is lost here: a missing medium and a failed length query both come out as 0
    // sectors. Callers that must tell them apart use blk_nb_sectors.
    int64_t ret = blk_nb_sectors(blk);
    *nb_sectors_ptr = ret < 0 ? 0 : ret;
}

int64_t blk_nb_sectors(BlockBackend *blk)
{
    BlockDriverState *bs = blk_bs(blk);
    if (!bs) {
        return -ENOMEDIUM;
    }
    int64_t len = bdrv_getlength(bs);
    // Rounds down, so a partial sector at the end is not counted: 1000 bytes give 1 sector of 512.
    // Negative lengths are passed on as errors, undivided.
    return len < 0 ? len : len / BDRV_SECTOR_SIZE;
}

int64_t coroutine_fn blk_co_nb_sectors(BlockBackend *blk)
{
    // The lock covers both the lookup of the node and the query, which may yield, so the node
    // cannot be swapped out in between.
    bdrv_graph_co_rdlock();
    BlockDriverState *bs = blk_bs(blk);
    int64_t ret = bs ? bdrv_co_nb_sectors(bs) : -ENOMEDIUM;
    bdrv_graph_co_rdunlock();
    return ret;
}

void coroutine_fn blk_co_get_geometry(BlockBackend *blk, uint64_t *nb_sectors_ptr)
{
    int64_t ret = blk_co_nb_sectors(blk);
    *nb_sectors_ptr = ret < 0 ? 0 : ret;
}
