// The block-copy engine: a copy bitmap of the clusters still to copy, the
// list of cluster ranges in flight, and the calls that copy through one
// state.  A task takes its clusters out of the bitmap under the lock before
// it starts, so overlapping callers never copy a cluster twice; a failed
// task puts them back and whoever still wants them copies them again.
#include "util/osdep.h"
#include "block/block-copy.h"

#include "block/aio_task.h"
#include "block/block-chain.h"
#include "block/block-io.h"
#include "block/block-names.h"
#include "block/blockjob.h"
#include "block/graph-lock.h"
#include "block/reqlist.h"
#include "util/atomic.h"
#include "util/error-report.h"
#include "util/error.h"
#include "util/hbitmap.h"
#include "util/host-utils.h"
#include "util/host-facts.h"
#include "trace/trace-block.h"

#include <climits>

namespace
{

// The floor for the cluster size: block_copy_state_new raises smaller values to it.
constexpr int64_t BLOCK_COPY_CLUSTER_SIZE_DEFAULT = 64 * 1024;
// Largest chunk once copy range has proved itself. Until then, and for read and write,
// BLOCK_COPY_MAX_BUFFER holds the chunk at 1 MiB, unless one cluster is larger.
constexpr int64_t BLOCK_COPY_MAX_COPY_RANGE = 16 * 1024 * 1024;
constexpr int64_t BLOCK_COPY_MAX_BUFFER = 1024 * 1024;
// A tenth of a second, which is why block_copy_set_speed divides the speed by 10.
constexpr int64_t BLOCK_COPY_SLICE_TIME = 100000000; // ns
// The largest request the block layer takes, rounded to 512 bytes.
constexpr int64_t BDRV_REQUEST_MAX_BYTES = 2147483136;

// How a chunk is moved. COPY_RANGE_SMALL is a trial: success turns it into COPY_RANGE_FULL,
// failure into COPY_READ_WRITE. COPY_WRITE_ZEROES is chosen per task and does not become the
// method of the whole state.
enum BlockCopyMethod {
    COPY_READ_WRITE_CLUSTER,
    COPY_READ_WRITE,
    COPY_WRITE_ZEROES,
    COPY_RANGE_SMALL,
    COPY_RANGE_FULL,
};

} // namespace

// One request to copy a range, shared by the loop in block_copy_common and the tasks it starts. An
// asynchronous call is freed by its caller through block_copy_call_free, a synchronous one by
// block_copy or, after a timeout, by the coroutine side.
struct BlockCopyCallState {
    BlockCopyState *s = nullptr;
    int64_t offset = 0;
    int64_t bytes = 0;
    int max_workers = 0;
    // Upper limit for one task in bytes; 0 leaves the limit to the method.
    int64_t max_chunk = 0;
    bool ignore_ratelimit = false;
    BlockCopyAsyncCallbackFunc cb = nullptr;
    void *cb_opaque = nullptr;
    Coroutine *co = nullptr;
    // Set after the result is final, so a reader that sees true also sees the final ret and
    // error_is_read.
    bool finished = false; // release store
    // Where the throttled loop sleeps; block_copy_kick ends that sleep early.
    ZuvoCoSleep sleep = {};
    // Looked at between tasks. Tasks already running are not broken off.
    bool cancelled = false; // atomic
    ZLIST_ENTRY(BlockCopyCallState) list = {};
    bool error_is_read = false;
    int ret = 0;
};

// What all calls on one source and target share. A cluster is dirty in copy_bitmap, or in flight
// in reqs, or neither when it is done or dropped. The lock keeps these two and in_flight_bytes in
// step, so they must change together under it.
struct BlockCopyState {
    BdrvChild *source = nullptr;
    BdrvChild *target = nullptr;
    int64_t cluster_size = 0;
    int64_t max_transfer = 0;
    uint64_t len = 0;
    BdrvRequestFlags write_flags = (BdrvRequestFlags)0;
    CoMutex lock = {};
    // Bytes taken out of copy_bitmap by tasks that have not ended. Added to the dirty count, they
    // give the work still to do.
    int64_t in_flight_bytes = 0;
    BlockCopyMethod method = COPY_READ_WRITE;
    bool discard_source = false;
    BlockReqList reqs = {};
    ZLIST_HEAD(, BlockCopyCallState) calls = {};
    bool skip_unallocated = false; // atomic
    BdrvDirtyBitmap *copy_bitmap = nullptr;
    // Whether zero tasks may grow past the chunk size. Starts from what the target supports and
    // turns false for good at the first -ENOTSUP.
    bool zero_widen = false;
    // One bit per cluster, not per byte: set means the prescan found the whole cluster to read as
    // zeroes.
    HBitmap *zero_bitmap = nullptr;
    // Before this is true, each task asks for the block status itself; afterwards zero_bitmap
    // answers.
    bool scan_done = false;
    ProgressMeter *progress = nullptr;
    // Budget for bounce buffers across all calls. Fast zero tasks take nothing from it.
    SharedResource *mem = nullptr;
    BlockJobRateLimit rate_limit = {};
};

namespace
{

// One contiguous range of clusters being copied. The entry function casts the AioTask pointer back
// to this type, which also needs the task member to stay first.
struct BlockCopyTask {
    AioTask task; // first: the pool frees the record
    BlockCopyState *s;
    BlockCopyCallState *call_state;
    BlockCopyMethod method;
    bool zero_fast;
    BlockReq req;
};
// The record comes from g_new and goes through g_free, which runs no destructor, so no member may
// need one.
static_assert(std::is_trivially_destructible_v<BlockCopyTask>);

int64_t task_end(const BlockCopyTask *task)
{
    return task->req.offset + task->req.bytes;
}

// Under the lock: the meter's remaining work follows the bitmap.
void block_copy_update_remaining(BlockCopyState *s)
{
    // Example: 3 dirty clusters and 2 in flight at 64 KiB each report 320 KiB left.
    if (s->progress) {
        progress_set_remaining(
            s->progress, (uint64_t)(bdrv_get_dirty_count(s->copy_bitmap) + s->in_flight_bytes));
    }
}

// The most one task may take. With 64 KiB clusters and a large transfer limit this is 1 MiB for
// read and write and 16 MiB for full copy range; with 2 MiB clusters the first becomes 2 MiB, as a
// chunk is never less than a cluster.
int64_t block_copy_chunk_size(BlockCopyState *s)
{
    switch (s->method) {
    case COPY_READ_WRITE_CLUSTER:
        return s->cluster_size;
    case COPY_READ_WRITE:
    case COPY_RANGE_SMALL:
        // The transfer limit cannot push this below a cluster: where it is smaller than one, the
        // state uses COPY_READ_WRITE_CLUSTER.
        return MIN(MAX(s->cluster_size, BLOCK_COPY_MAX_BUFFER), s->max_transfer);
    case COPY_RANGE_FULL:
        return MIN(MAX(s->cluster_size, BLOCK_COPY_MAX_COPY_RANGE), s->max_transfer);
    // Cannot be the state's method, since block_copy_task_entry stores a method only when the task
    // began with the state's own.
    case COPY_WRITE_ZEROES:
        break;
    }
    g_assert_not_reached();
}

// With N 0 this just asks how long to wait; with a size it charges that many bytes. The rate limit
// has its own mutex because block_copy_set_speed changes it without the coroutine lock.
int64_t block_copy_rate_delay(BlockCopyState *s, uint64_t n)
{
    zuvo_mutex_lock(&s->rate_limit.lock);
    int64_t delay =
        block_job_ratelimit_delay(&s->rate_limit, n, zuvo_clock_get_ns(ZUVO_CLOCK_REALTIME));
    zuvo_mutex_unlock(&s->rate_limit.lock);
    return delay;
}

// Under the lock: the next dirty run of [OFFSET, OFFSET + BYTES) as a task,
// or null.
BlockCopyTask *block_copy_task_create(BlockCopyState *s, BlockCopyCallState *call_state,
                                      int64_t offset, int64_t bytes)
{
    // OFFSET and BYTES come in as the range to search and are overwritten with the dirty run
    // found, which is why END is worked out first.
    int64_t max_chunk = block_copy_chunk_size(s);
    if (call_state->max_chunk) {
        max_chunk = MIN(max_chunk, call_state->max_chunk);
    }
    int64_t end = offset + bytes;
    if (!bdrv_dirty_bitmap_next_dirty_area(s->copy_bitmap, offset, end, max_chunk, &offset,
                                           &bytes)) {
        return nullptr;
    }
    BlockCopyMethod method = s->method;
    bool zero_fast = false;
    if (s->scan_done) {
        int64_t cluster = offset / s->cluster_size;
        if (s->zero_bitmap && hbitmap_get(s->zero_bitmap, (uint64_t)cluster)) {
            method = COPY_WRITE_ZEROES;
            zero_fast = s->zero_widen;
            // A fast zero write needs no buffer, so the run may pass MAX_CHUNK up to the request
            // limit rounded down to clusters: 2147418112 bytes with 64 KiB clusters.
            if (s->zero_widen) {
                int64_t limit = ROUND_DOWN_ANY(BDRV_REQUEST_MAX_BYTES, s->cluster_size);
                int64_t clean = bdrv_dirty_bitmap_next_zero(s->copy_bitmap, offset, end - offset);
                // A negative CLEAN means the range is dirty to its end.
                int64_t run_end = clean < 0 ? end : clean;
                bytes = MIN(run_end - offset, limit);
            }
            // Cuts the task at the first cluster not known to be zero. Starting at cluster 10 with
            // 5 clusters, of which 10 to 12 are zero, FIRST_NONZERO is 13 and 3 clusters remain.
            int64_t first_nonzero = hbitmap_next_zero(
                s->zero_bitmap, cluster, (bytes + s->cluster_size - 1) / s->cluster_size);
            if (first_nonzero >= 0) {
                bytes = MIN(bytes, first_nonzero * s->cluster_size - offset);
            }
        } else if (s->zero_bitmap) {
            // The opposite cut: a data task stops before the first zero cluster, which a later
            // task then writes as zeroes instead of reading it.
            int64_t first_zero = hbitmap_next_dirty(
                s->zero_bitmap, cluster, (bytes + s->cluster_size - 1) / s->cluster_size);
            if (first_zero >= 0) {
                bytes = MIN(bytes, first_zero * s->cluster_size - offset);
            }
        }
    }
    // The limits above need not be whole clusters. A max_chunk of 100 KiB, for one, gives a 100
    // KiB run, which becomes 128 KiB with 64 KiB clusters; tasks own whole clusters only.
    bytes = ROUND_UP_ANY(bytes, s->cluster_size);

    auto *task = g_new(BlockCopyTask, 1);
    *task = BlockCopyTask{
        .task = {nullptr, nullptr, 0},
        .s = s,
        .call_state = call_state,
        .method = method,
        .zero_fast = zero_fast,
        .req = {},
    };
    // The three records change in one locked step, so another caller finds these clusters in
    // flight, never dirty and in flight at once.
    bdrv_reset_dirty_bitmap(s->copy_bitmap, offset, bytes);
    s->in_flight_bytes += bytes;
    reqlist_init_req(&s->reqs, &task->req, offset, bytes);
    return task;
}

// Under the lock: gives back the tail beyond NEW_BYTES.
void coroutine_fn block_copy_task_shrink(BlockCopyTask *task, int64_t new_bytes)
{
    // Used when a task turns out to cover more than one answer or one write can handle. NEW_BYTES
    // must be above 0 and no more than the present size.
    BlockCopyState *s = task->s;
    if (new_bytes == task->req.bytes) {
        return;
    }
    assert(new_bytes > 0 && new_bytes < task->req.bytes);
    s->in_flight_bytes -= task->req.bytes - new_bytes;
    // The tail is dirty again and open to any caller. It is computed from the old size, so the
    // request itself is shrunk last.
    bdrv_set_dirty_bitmap(s->copy_bitmap, task->req.offset + new_bytes,
                          task->req.bytes - new_bytes);
    reqlist_shrink_req(&task->req, new_bytes);
}

void coroutine_fn block_copy_task_end(BlockCopyTask *task, int ret)
{
    // Ends a task that ran as well as one that never started: -EAGAIN when throttled and
    // -ECANCELED after another task's failure both put the clusters back. The record is not freed
    // here.
    BlockCopyState *s = task->s;
    zuvo_co_mutex_lock(&s->lock);
    s->in_flight_bytes -= task->req.bytes;
    if (ret < 0) {
        bdrv_set_dirty_bitmap(s->copy_bitmap, task->req.offset, task->req.bytes);
    }
    // After a failure the remaining work is unchanged, since the same bytes leave the in-flight
    // count and return to the bitmap.
    block_copy_update_remaining(s);
    // Done under the same lock as the bitmap change, so a caller that waited for this request sees
    // the returned clusters when it looks again.
    reqlist_remove_req(&task->req);
    zuvo_co_mutex_unlock(&s->lock);
}

// One copy of [OFFSET, OFFSET + BYTES) by METHOD; *METHOD becomes what new
// tasks should use, *ERROR_IS_READ says which side failed.
int coroutine_fn block_copy_do_copy(BlockCopyState *s, int64_t offset, int64_t bytes,
                                    BlockCopyMethod *method, bool *error_is_read)
{
    // The last cluster may pass the end of the device.
    int64_t nbytes = MIN(offset + bytes, (int64_t)s->len) - offset;
    // Zero writes carry no data to compress, so that flag is dropped; the serialising flag stays.
    auto write_zero_flags = (BdrvRequestFlags)(s->write_flags & ~BDRV_REQ_WRITE_COMPRESSED);
    *error_is_read = false;
    int ret;

    switch (*method) {
    case COPY_WRITE_ZEROES:
        ret = bdrv_co_pwrite_zeroes(s->target, offset, nbytes, write_zero_flags);
        if (ret < 0) {
            trace_block_copy_write_zeroes_fail(s, offset, ret);
        }
        return ret;
    case COPY_RANGE_SMALL:
    case COPY_RANGE_FULL:
        ret = bdrv_co_copy_range(s->source, offset, s->target, offset, nbytes, (BdrvRequestFlags)0,
                                 s->write_flags);
        // The first success lifts later chunks from the small to the full copy-range size.
        if (ret >= 0) {
            *method = COPY_RANGE_FULL;
            return 0;
        }
        trace_block_copy_copy_range_fail(s, offset, ret);
        *method = COPY_READ_WRITE;
        // The fallback may exceed the read-and-write chunk once.
        [[fallthrough]];
    // Also reached after a failed copy range. The caller is then told to use COPY_READ_WRITE from
    // now on, even if this very copy fails too.
    case COPY_READ_WRITE_CLUSTER:
    case COPY_READ_WRITE: {
        // Sized by the clipped length, so a last partial cluster is neither read nor written past
        // the end of the device.
        void *bounce = zuvo_blockalign(s->source->bs, (size_t)nbytes);
        ret = bdrv_co_pread(s->source, offset, nbytes, bounce, (BdrvRequestFlags)0);
        if (ret < 0) {
            trace_block_copy_read_fail(s, offset, ret);
            *error_is_read = true;
        } else {
            ret = bdrv_co_pwrite(s->target, offset, nbytes, bounce, s->write_flags);
            if (ret < 0) {
                trace_block_copy_write_fail(s, offset, ret);
            }
        }
        zuvo_vfree(bounce);
        return ret;
    }
    }
    g_assert_not_reached();
}

// Runs one task to its end: copy, note method and result, return the memory, settle the clusters,
// then discard the source if asked. It does not free the task, as the pool or the inline path in
// block_copy_dirty_clusters does that.
int coroutine_fn block_copy_task_entry(AioTask *aio_task)
{
    auto *t = reinterpret_cast<BlockCopyTask *>(aio_task);
    BlockCopyState *s = t->s;
    bool error_is_read = false;
    BlockCopyMethod method = t->method;
    int ret = 0;
    bool fast_zero_done = false;

    // BDRV_REQ_NO_FALLBACK makes the target refuse with -ENOTSUP instead of writing the zeroes out
    // as data, which would be slow for a widened range.
    if (t->zero_fast) {
        auto flags = (BdrvRequestFlags)((s->write_flags & ~BDRV_REQ_WRITE_COMPRESSED) |
                                        BDRV_REQ_NO_FALLBACK);
        int64_t nbytes = MIN(task_end(t), (int64_t)s->len) - t->req.offset;
        ret = bdrv_co_pwrite_zeroes(s->target, t->req.offset, nbytes, flags);
        // Other errors are final for the task; only this one leads on to the ordinary zero write.
        if (ret == -ENOTSUP) {
            // Remembered for good; this cluster goes the ordinary way.
            zuvo_co_mutex_lock(&s->lock);
            s->zero_widen = false;
            // The widened range may be far larger than a chunk, so all but the first cluster goes
            // back to the bitmap and is taken again in ordinary sizes.
            block_copy_task_shrink(t, MIN(t->req.bytes, s->cluster_size));
            zuvo_co_mutex_unlock(&s->lock);
        } else {
            if (ret < 0) {
                trace_block_copy_write_zeroes_fail(s, t->req.offset, ret);
            }
            fast_zero_done = true;
        }
    }
    if (!fast_zero_done) {
        ret = block_copy_do_copy(s, t->req.offset, t->req.bytes, &method, &error_is_read);
    }

    zuvo_co_mutex_lock(&s->lock);
    // Only a task that began with the present method may change it. If two COPY_RANGE_SMALL tasks
    // run and the first fails, the state moves to COPY_READ_WRITE; the second one's success no
    // longer matches and cannot bring copy range back. Zero tasks change nothing either.
    if (s->method == t->method) {
        s->method = method;
    }
    if (ret < 0) {
        // The first failure wins, so the error code and the side that failed belong together.
        if (!t->call_state->ret) {
            t->call_state->ret = ret;
            t->call_state->error_is_read = error_is_read;
        }
    } else if (s->progress) {
        // Counts whole clusters, the same unit the remaining work is kept in.
        progress_work_done(s->progress, (uint64_t)t->req.bytes);
    }
    zuvo_co_mutex_unlock(&s->lock);

    int64_t off = t->req.offset;
    int64_t bytes = t->req.bytes;
    // Must match what was taken before the start. zero_fast stays true after the -ENOTSUP
    // fallback, so still nothing is returned for a task that took nothing.
    co_put_to_shres(s->mem, t->zero_fast ? 0 : (uint64_t)bytes);
    block_copy_task_end(t, ret);

    // Comes after the copy has succeeded, as the source data is gone afterwards. The result is
    // ignored: a failed discard costs space, not data. The length is clipped to the end of the
    // device.
    if (s->discard_source && ret == 0) {
        bdrv_graph_co_rdlock();
        (void)bdrv_co_pdiscard(s->source, off, MIN(off + bytes, (int64_t)s->len) - off);
        bdrv_graph_co_rdunlock();
    }
    return ret;
}

// Before the prescan: narrows TASK to what one status answer covers.
// Returns the status or a negative errno (counted as allocated data).
int coroutine_fn block_copy_block_status(BlockCopyState *s, int64_t offset, int64_t bytes,
                                         int64_t *pnum)
{
    // With a null BASE the whole chain is asked. When unallocated data is skipped, BASE is the
    // next node down, so only what the top node holds counts as allocated.
    BlockDriverState *base = nullptr;
    if (zatomic_read(&s->skip_unallocated)) {
        base = bdrv_backing_chain_next(s->source->bs);
    }
    int64_t num = 0;
    int ret =
        bdrv_co_block_status_above(s->source->bs, base, offset, bytes, &num, nullptr, nullptr);
    // An error or an answer shorter than a cluster is taken as one cluster of data: copying too
    // much is harmless, skipping would lose data.
    if (ret < 0 || num < s->cluster_size) {
        *pnum = s->cluster_size;
        return BDRV_STATUS_ALLOCATED | BDRV_STATUS_DATA;
    }
    // Only at the end of the device may a partial cluster count as covered. With 64 KiB clusters,
    // an answer of 100 KiB becomes 64 KiB in the middle and 128 KiB at the end.
    if (offset + num == (int64_t)s->len) {
        num = ROUND_UP_ANY(num, s->cluster_size);
    } else {
        num = ROUND_DOWN_ANY(num, s->cluster_size);
    }
    *pnum = num;
    return ret;
}

// The task loop of one call: 0 when nothing dirty was found, 1 when
// something was, else the first failure.
int coroutine_fn block_copy_dirty_clusters(BlockCopyCallState *call_state)
{
    // Walks the range once, making a task from each dirty run. OFFSET moves on only when a task is
    // started or skipped, so a throttled range is looked up afresh.
    BlockCopyState *s = call_state->s;
    int64_t offset = call_state->offset;
    int64_t bytes = call_state->bytes;
    int ret = 0;
    bool found_dirty = false;
    AioTaskPool *aio = nullptr;

    assert(IS_ALIGNED(offset, s->cluster_size));
    assert(IS_ALIGNED(bytes, s->cluster_size));

    // A cancel or the first failed task stops new tasks; those already started are waited for
    // below.
    while (bytes && aio_task_pool_status(aio) == 0 && !zatomic_read(&call_state->cancelled)) {
        zuvo_co_mutex_lock(&s->lock);
        BlockCopyTask *task = block_copy_task_create(s, call_state, offset, bytes);
        zuvo_co_mutex_unlock(&s->lock);
        if (!task) {
            trace_block_copy_skip_range(s, offset, bytes);
            break;
        }
        if (task->req.offset > offset) {
            trace_block_copy_skip_range(s, offset, task->req.offset - offset);
        }
        // Set before the task is known to be copied or skipped. Either way block_copy_common makes
        // one more pass to check the range.
        found_dirty = true;

        if (!s->scan_done) {
            int64_t status_bytes = 0;
            int st = block_copy_block_status(s, task->req.offset, task->req.bytes, &status_bytes);
            if (status_bytes < task->req.bytes) {
                zuvo_co_mutex_lock(&s->lock);
                block_copy_task_shrink(task, status_bytes);
                zuvo_co_mutex_unlock(&s->lock);
            }
            // Ending with 0 keeps the clusters clean, so no later pass picks them up. The
            // remaining work shrinks, but nothing is reported as copied.
            if (zatomic_read(&s->skip_unallocated) && !(st & BDRV_STATUS_ALLOCATED)) {
                // Not in the top node: nothing to copy, the range stays clean.
                block_copy_task_end(task, 0);
                trace_block_copy_skip_range(s, task->req.offset, task->req.bytes);
                offset = task_end(task);
                bytes = call_state->offset + call_state->bytes - offset;
                g_free(task);
                continue;
            }
            if (st & BDRV_STATUS_ZERO) {
                task->zero_fast = s->zero_widen;
                task->method = COPY_WRITE_ZEROES;
            }
        }

        // The task is given back before the sleep, so other callers can take its clusters
        // meanwhile. Cancel and block_copy_kick cut the sleep short.
        if (!call_state->ignore_ratelimit) {
            int64_t delay = block_copy_rate_delay(s, 0);
            if (delay > 0) {
                block_copy_task_end(task, -EAGAIN);
                g_free(task);
                zuvo_co_sleep_ns_wakeable(&call_state->sleep, ZUVO_CLOCK_REALTIME, delay);
                continue;
            }
        }
        // Charged only once the task is really going ahead. A fast zero write moves no data and
        // costs nothing.
        block_copy_rate_delay(s, task->zero_fast ? 0 : (uint64_t)task->req.bytes);

        trace_block_copy_process(s, task->req.offset);
        co_get_from_shres(s->mem, task->zero_fast ? 0 : (uint64_t)task->req.bytes);

        offset = task_end(task);
        bytes = call_state->offset + call_state->bytes - offset;
        // A call that fits in one task never builds a pool; the pool appears only when something
        // is left after the current task.
        if (bytes && !aio) {
            aio = aio_task_pool_new(call_state->max_workers);
        }
        if (!aio) {
            // The last (or only) task runs here.
            task->task.func = block_copy_task_entry;
            ret = block_copy_task_entry(&task->task);
            // Freed by hand, because the pool frees only tasks handed to it.
            g_free(task);
            break;
        }
        // Waiting for a slot lets other tasks finish, and one of them may fail. The new task is
        // then undone in full: memory, clusters, record.
        aio_task_pool_wait_slot(aio);
        if (aio_task_pool_status(aio) < 0) {
            co_put_to_shres(s->mem, task->zero_fast ? 0 : (uint64_t)task->req.bytes);
            block_copy_task_end(task, -ECANCELED);
            g_free(task);
            break;
        }
        task->task.func = block_copy_task_entry;
        aio_task_pool_start_task(aio, &task->task);
    }

    if (aio) {
        // The running tasks point to CALL_STATE, so the function must not return before they are
        // done.
        aio_task_pool_wait_all(aio);
        ret = aio_task_pool_status(aio);
        aio_task_pool_free(aio);
    }
    if (ret < 0) {
        return ret;
    }
    return found_dirty;
}

// Repeats the pass until one finds nothing dirty and no other caller's task in the range, or until
// failure or cancel. A result of 0 therefore means the whole range was settled, including clusters
// copied by others.
int coroutine_fn block_copy_common(BlockCopyCallState *call_state)
{
    BlockCopyState *s = call_state->s;
    zuvo_co_mutex_lock(&s->lock);
    ZLIST_INSERT_HEAD(&s->calls, call_state, list);
    zuvo_co_mutex_unlock(&s->lock);

    int ret;
    do {
        ret = block_copy_dirty_clusters(call_state);
        if (ret == 0 && !zatomic_read(&call_state->cancelled)) {
            zuvo_co_mutex_lock(&s->lock);
            // Another caller's task holds the rest: wait for it, then
            // copy what its failure may have given back.
            if (reqlist_wait_one(&s->reqs, call_state->offset, call_state->bytes, &s->lock)) {
                ret = 1;
            } else {
                // With nobody in flight, the bitmap is checked once more under the lock: a task
                // may have failed and returned clusters since the pass ended. A hit gives 1 and
                // another round.
                ret = bdrv_dirty_bitmap_next_dirty(s->copy_bitmap, call_state->offset,
                                                   call_state->bytes) >= 0;
            }
            zuvo_co_mutex_unlock(&s->lock);
        }
        // A failure is kept in call_state->ret by the task; the loop's own
        // result only says whether to go on.
        if (ret < 0 && !call_state->ret) {
            call_state->ret = ret;
        }
    } while (ret > 0 && !zatomic_read(&call_state->cancelled));

    // Out of the state's list before anyone hears of the end: the callback
    // may let the state's owner close it, or the caller free the call.
    zuvo_co_mutex_lock(&s->lock);
    ZLIST_REMOVE(call_state, list);
    zuvo_co_mutex_unlock(&s->lock);
    // Everything still needed is copied out first: once FINISHED is set, another thread may free
    // CALL_STATE.
    ret = call_state->ret;
    BlockCopyAsyncCallbackFunc cb = call_state->cb;
    void *cb_opaque = call_state->cb_opaque;
    zatomic_store_release(&call_state->finished, true);
    if (cb) {
        cb(cb_opaque);
    }
    return ret;
}

void coroutine_fn block_copy_async_co_entry(void *opaque)
{
    block_copy_common(static_cast<BlockCopyCallState *>(opaque));
}

// A synchronous call run under a time limit: its state belongs to the
// coroutine that runs it.
void coroutine_fn block_copy_timeout_entry(void *opaque)
{
    block_copy_common(static_cast<BlockCopyCallState *>(opaque));
}

void block_copy_timeout_clean(void *opaque)
{
    delete static_cast<BlockCopyCallState *>(opaque);
}

BlockCopyCallState *block_copy_call_new(BlockCopyState *s, int64_t offset, int64_t bytes,
                                        int max_workers, int64_t max_chunk,
                                        BlockCopyAsyncCallbackFunc cb, void *cb_opaque)
{
    // Allocated on the heap because the call can outlive the function that starts it.
    // ignore_ratelimit starts false, so asynchronous calls are throttled.
    auto *call_state = new BlockCopyCallState{};
    call_state->s = s;
    call_state->offset = offset;
    call_state->bytes = bytes;
    call_state->max_workers = max_workers;
    call_state->max_chunk = max_chunk;
    call_state->cb = cb;
    call_state->cb_opaque = cb_opaque;
    return call_state;
}

} // namespace

// Settles the cluster size, builds the copy bitmap and picks the first copy method. Returns null
// with ERRP set on failure; nothing is kept then, as the state is allocated only after the last
// check.
BlockCopyState *block_copy_state_new(BdrvChild *source, BdrvChild *target,
                                     BlockDriverState *copy_bitmap_bs,
                                     const BdrvDirtyBitmap *bitmap, bool discard_source,
                                     uint64_t min_cluster_size, Error **errp)
{
    ERRP_GUARD();
    if (min_cluster_size > INT64_MAX) {
        error_setg(errp, "min-cluster-size too large: %llu > %lli",
                   (unsigned long long)min_cluster_size, (long long)INT64_MAX);
        return nullptr;
    }
    // Zero means no wish and passes. The default is a power of two too, so the larger of the two
    // below is one as well.
    if (min_cluster_size && !is_power_of_2(min_cluster_size)) {
        error_setg(errp, "min-cluster-size needs to be a power of 2");
        return nullptr;
    }

    int64_t cluster_size = MAX((int64_t)min_cluster_size, BLOCK_COPY_CLUSTER_SIZE_DEFAULT);
    bdrv_graph_rdlock_main_loop();
    // Without a backing chain a target cannot fill the untouched part of a partly written cluster,
    // so an unknown cluster size matters. No support for the query then gives a warning, another
    // error a refusal. With a backing chain either failure is accepted and the size chosen so far
    // is kept.
    bool target_does_cow = bdrv_backing_chain_next(target->bs) != nullptr;
    BlockDriverInfo bdi = {};
    int ret = bdrv_get_info(target->bs, &bdi);
    bool contains_source = bdrv_chain_contains(target->bs, source->bs);
    bdrv_graph_rdunlock_main_loop();
    if (ret == -ENOTSUP && !target_does_cow) {
        warn_report("The target block device doesn't provide information about the block size "
                    "and it doesn't have a backing file. The (default) block size of %lli bytes "
                    "is used. If the actual block size of the target exceeds this value, the "
                    "backup may be unusable",
                    (long long)cluster_size);
    } else if (ret < 0 && !target_does_cow) {
        error_setg_errno(errp, -ret,
                         "Couldn't determine the cluster size of the target image, which has "
                         "no backing file");
        error_append_hint(errp, "Aborting, since this may create an unusable destination image\n");
        return nullptr;
    } else if (ret >= 0) {
        // The target's clusters can only raise the size: a wish of 4 KiB becomes 64 KiB by
        // default, and 2 MiB if the target reports that.
        cluster_size = MAX(cluster_size, (int64_t)bdi.cluster_size);
    }
    // The copy bitmap's granularity is a 32-bit power of two.
    if (cluster_size > (int64_t)1 << 31) {
        error_setg(errp, "Cluster size %lli is too large", (long long)cluster_size);
        return nullptr;
    }

    BdrvDirtyBitmap *copy_bitmap =
        bdrv_create_dirty_bitmap(copy_bitmap_bs, (uint32_t)cluster_size, nullptr, errp);
    if (!copy_bitmap) {
        return nullptr;
    }
    // Disabled so that writes to the node do not mark clusters; it changes only through explicit
    // calls from here on.
    bdrv_disable_dirty_bitmap(copy_bitmap);
    // A given bitmap limits the copy to its dirty parts; without one the whole device is marked.
    if (bitmap) {
        if (!bdrv_merge_dirty_bitmap(copy_bitmap, bitmap, nullptr, errp)) {
            error_prepend(errp, "Failed to merge bitmap '%s' to internal copy-bitmap: ",
                          bdrv_dirty_bitmap_name(bitmap));
            bdrv_release_dirty_bitmap(copy_bitmap);
            return nullptr;
        }
    } else {
        bdrv_set_dirty_bitmap(copy_bitmap, 0, bdrv_dirty_bitmap_size(copy_bitmap));
    }

    auto *s = new BlockCopyState{};
    s->source = source;
    s->target = target;
    s->copy_bitmap = copy_bitmap;
    s->cluster_size = cluster_size;
    s->len = (uint64_t)bdrv_dirty_bitmap_size(copy_bitmap);
    // When the source lies in the target's own chain, a write to the target can meet reads that
    // pass through to the source, so writes are serialising.
    s->write_flags = contains_source ? BDRV_REQ_SERIALISING : (BdrvRequestFlags)0;
    s->discard_source = discard_source;
    uint32_t src_max = source->bs->bl.max_transfer, tgt_max = target->bs->bl.max_transfer;
    // Zero means no limit, so the smaller non-zero value counts. With neither set, INT_MAX rounds
    // down to 2147418112 for 64 KiB clusters.
    int64_t max_transfer = !src_max ? tgt_max : !tgt_max ? src_max : MIN(src_max, tgt_max);
    if (!max_transfer) {
        max_transfer = INT_MAX;
    }
    s->max_transfer = ROUND_DOWN_ANY(max_transfer, cluster_size);
    // A limit below one cluster has just been rounded to 0, for example 32 KiB with 64 KiB
    // clusters. Such a state copies cluster by cluster.
    s->method = s->max_transfer < cluster_size ? COPY_READ_WRITE_CLUSTER : COPY_READ_WRITE;
    s->zero_widen = target->bs->supported_zero_flags & BDRV_REQ_NO_FALLBACK;
    s->mem = shres_create(BLOCK_COPY_MAX_MEM);
    zuvo_co_mutex_init(&s->lock);
    zuvo_mutex_init(&s->rate_limit.lock);
    ZLIST_INIT(&s->reqs);
    ZLIST_INIT(&s->calls);
    return s;
}

// Null is accepted. No call or task may still use the state. The source and target edges are not
// released here, they stay with whoever passed them in.
void block_copy_state_free(BlockCopyState *s)
{
    if (!s) {
        return;
    }
    zuvo_mutex_destroy(&s->rate_limit.lock);
    bdrv_release_dirty_bitmap(s->copy_bitmap);
    if (s->zero_bitmap) {
        hbitmap_free(s->zero_bitmap);
    }
    shres_destroy(s->mem);
    delete s;
}

void block_copy_set_copy_opts(BlockCopyState *s, bool use_copy_range, bool compress)
{
    // Rebuilt from the serialising flag alone, so a later call without COMPRESS turns compression
    // off again.
    s->write_flags = (BdrvRequestFlags)((s->write_flags & BDRV_REQ_SERIALISING) |
                                        (compress ? BDRV_REQ_WRITE_COMPRESSED : 0));
    if (compress || s->max_transfer < s->cluster_size) {
        // Compressed writes are one cluster each; copy range could not
        // keep to the transfer limit.
        s->method = COPY_READ_WRITE_CLUSTER;
    } else if (use_copy_range) {
        // Begins small because the target may not support copy range; the first result decides.
        s->method = COPY_RANGE_SMALL;
    } else {
        s->method = COPY_READ_WRITE;
    }
}

void block_copy_set_progress_meter(BlockCopyState *s, ProgressMeter *pm)
{
    s->progress = pm;
}

void block_copy_set_skip_unallocated(BlockCopyState *s, bool skip)
{
    // Atomic, as the task loop and the prescan read it without the lock.
    zatomic_set(&s->skip_unallocated, skip);
}

void block_copy_set_speed(BlockCopyState *s, uint64_t speed)
{
    zuvo_mutex_lock(&s->rate_limit.lock);
    s->rate_limit.slice_ns = BLOCK_COPY_SLICE_TIME;
    // The quota per 100 ms slice: 10 MiB/s gives 1 MiB. A speed of 5 would divide to 0, the value
    // a speed of 0 gives, so it is raised to 1.
    s->rate_limit.slice_quota = speed ? MAX(speed / 10, (uint64_t)1) : 0;
    zuvo_mutex_unlock(&s->rate_limit.lock);
}

BdrvDirtyBitmap *block_copy_dirty_bitmap(BlockCopyState *s)
{
    // Still owned by the state and released in block_copy_state_free; callers must not release it.
    return s->copy_bitmap;
}

int64_t block_copy_cluster_size(BlockCopyState *s)
{
    return s->cluster_size;
}

void block_copy_reset(BlockCopyState *s, int64_t offset, int64_t bytes)
{
    // Callers are coroutines: the prescan and the snapshot discard.
    zuvo_co_mutex_lock(&s->lock);
    // Drops the range from the copy without copying it. Tasks already in flight there go on, and a
    // failing one marks its clusters dirty again.
    bdrv_reset_dirty_bitmap(s->copy_bitmap, offset, bytes);
    block_copy_update_remaining(s);
    zuvo_co_mutex_unlock(&s->lock);
}

// Settles part of the device ahead of copying: zero clusters go into zero_bitmap and, when
// skipping, unallocated ones leave the copy bitmap. COUNT is how far the caller may move on from
// OFFSET. CACHED_END carries between calls the point up to which the status is already known.
int coroutine_fn block_copy_prescan(BlockCopyState *s, int64_t offset, int64_t *cached_end,
                                    int64_t *count)
{
    const int64_t len = (int64_t)s->len;
    int64_t run_start = 0, run_bytes = 0;
    zuvo_co_mutex_lock(&s->lock);
    bool found = bdrv_dirty_bitmap_next_dirty_area(
        s->copy_bitmap, offset, len, ROUND_DOWN_ANY(BDRV_REQUEST_MAX_BYTES, s->cluster_size),
        &run_start, &run_bytes);
    zuvo_co_mutex_unlock(&s->lock);
    if (!found) {
        *count = len - offset;
        return 0;
    }
    int64_t run_end = run_start + run_bytes;
    // An earlier answer reached past this run, so no new query is needed.
    if (*cached_end >= run_end) {
        *count = run_end - offset;
        return 0;
    }

    int64_t group_start = ROUND_DOWN_ANY(MAX(run_start, *cached_end), s->cluster_size);
    BlockDriverState *base = nullptr;
    bool skip = zatomic_read(&s->skip_unallocated);
    if (skip) {
        base = bdrv_backing_chain_next(s->source->bs);
    }
    int64_t total = 0, zero_prefix = 0, unallocated = 0;
    bool in_zero_prefix = true, ended_allocated = false, ended_short = false;
    // Joins status answers until allocated data turns up, a full cluster of unallocated space is
    // gathered, or nothing more is reported. The lock is not held during these queries.
    while (group_start + total < len) {
        int64_t pnum = 0;
        int ret = bdrv_co_block_status_above(s->source->bs, base, group_start + total,
                                             len - group_start - total, &pnum, nullptr, nullptr);
        if (ret < 0) {
            // When skipping, the scan must know what is allocated, so the error goes to the
            // caller. Otherwise the status only helps to find zeroes, and the run is simply
            // treated as data.
            if (skip) {
                return ret;
            }
            *cached_end = run_end;
            *count = run_end - offset;
            return 0;
        }
        if (pnum == 0) {
            ended_short = true;
            break;
        }
        total += pnum;
        // Only zeroes that start at the group's first byte count; zeroes behind data are left out
        // of this group's mark.
        if (in_zero_prefix && (ret & BDRV_STATUS_ZERO)) {
            zero_prefix += pnum;
        } else {
            in_zero_prefix = false;
        }
        if (ret & BDRV_STATUS_ALLOCATED) {
            ended_allocated = true;
            break;
        }
        unallocated += pnum;
        if (unallocated >= s->cluster_size) {
            break;
        }
    }
    // A group closed by allocated data or the end claims its last partial cluster: 100 KiB becomes
    // 128 KiB with 64 KiB clusters. One closed on unallocated space gives up the partial tail, 100
    // KiB becoming 64 KiB, because what follows in that cluster is still unknown.
    int64_t covered = ended_allocated || ended_short || group_start + total >= len
                          ? ROUND_UP_ANY(total, s->cluster_size)
                          : ROUND_DOWN_ANY(total, s->cluster_size);
    // A cluster that is zero only in part has to be copied, hence rounding down: 100 KiB of zeroes
    // marks one 64 KiB cluster.
    int64_t zero_part = ROUND_DOWN_ANY(zero_prefix, s->cluster_size);
    if (zero_part > 0) {
        uint64_t clusters = DIV_ROUND_UP(s->len, (uint64_t)s->cluster_size);
        if (!s->zero_bitmap) {
            s->zero_bitmap = hbitmap_alloc(clusters, 0);
        }
        hbitmap_set(s->zero_bitmap, (uint64_t)(group_start / s->cluster_size),
                    (uint64_t)(zero_part / s->cluster_size));
    }
    *cached_end = group_start + covered;
    // Nothing in the group is allocated in the top node, so its clusters leave the copy bitmap.
    // block_copy_reset takes the lock itself, which must not be held here.
    if (!ended_allocated && skip && covered) {
        block_copy_reset(s, group_start, covered);
    }
    *count = MIN(run_end, *cached_end) - offset;
    // Ensures progress of at least one cluster, otherwise a caller that advances by COUNT would
    // stay at the same offset.
    if (*count <= 0) {
        // A group shorter than a cluster settles at least the run's start.
        *cached_end = MAX(*cached_end, run_start + s->cluster_size);
        *count = MIN(run_end, *cached_end) - offset;
    }
    return 0;
}

// Called when the prescan has covered the device. Tasks then stop asking for the status and trust
// zero_bitmap, which is created here if no zero cluster was found. Skipping is turned off because
// unallocated clusters have already left the copy bitmap.
void block_copy_set_scan_done(BlockCopyState *s)
{
    if (!s->zero_bitmap) {
        s->zero_bitmap = hbitmap_alloc(DIV_ROUND_UP(s->len, (uint64_t)s->cluster_size), 0);
    }
    zatomic_set(&s->skip_unallocated, false);
    s->scan_done = true;
}

// Runs a call to its end, or until TIMEOUT_NS. Returns 0, the first failure, or -ETIMEDOUT, in
// which case copying may still be winding down and CB is called later.
int coroutine_fn block_copy(BlockCopyState *s, int64_t offset, int64_t bytes, bool ignore_ratelimit,
                            uint64_t timeout_ns, BlockCopyAsyncCallbackFunc cb, void *cb_opaque)
{
    BlockCopyCallState *call_state =
        block_copy_call_new(s, offset, bytes, BLOCK_COPY_MAX_WORKERS, 0, cb, cb_opaque);
    call_state->ignore_ratelimit = ignore_ratelimit;
    int ret =
        zuvo_co_timeout(block_copy_timeout_entry, call_state, timeout_ns, block_copy_timeout_clean);
    if (ret < 0) {
        assert(ret == -ETIMEDOUT);
        // Sets the flag and ends a throttle sleep; the call then stops at its next check, after
        // its running tasks.
        block_copy_call_cancel(call_state);
        // The coroutine that runs the call frees it.
        return ret;
    }
    ret = call_state->ret;
    delete call_state;
    return ret;
}

// The coroutine is entered at once, so the call may be finished and CB already run before this
// returns. The caller owns the result and frees it with block_copy_call_free once it is finished.
BlockCopyCallState *block_copy_async(BlockCopyState *s, int64_t offset, int64_t bytes,
                                     int max_workers, int64_t max_chunk,
                                     BlockCopyAsyncCallbackFunc cb, void *cb_opaque)
{
    BlockCopyCallState *call_state =
        block_copy_call_new(s, offset, bytes, max_workers, max_chunk, cb, cb_opaque);
    call_state->co = zuvo_coroutine_create(block_copy_async_co_entry, call_state);
    zuvo_coroutine_enter(call_state->co);
    return call_state;
}

bool block_copy_call_finished(BlockCopyCallState *call_state)
{
    // Pairs with the release store in block_copy_common, so a true answer makes the result fields
    // readable.
    return zatomic_load_acquire(&call_state->finished);
}

bool block_copy_call_succeeded(BlockCopyCallState *call_state)
{
    // A finished call is exactly one of succeeded, failed or cancelled. Cancelling hides the other
    // two, even when the flag is set after the end.
    return block_copy_call_finished(call_state) && !block_copy_call_cancelled(call_state) &&
           call_state->ret == 0;
}

bool block_copy_call_failed(BlockCopyCallState *call_state)
{
    return block_copy_call_finished(call_state) && !block_copy_call_cancelled(call_state) &&
           call_state->ret < 0;
}

bool block_copy_call_cancelled(BlockCopyCallState *call_state)
{
    // Tells that a cancel was asked for, not that the call has stopped; check
    // block_copy_call_finished for that.
    return zatomic_read(&call_state->cancelled);
}

int block_copy_call_status(BlockCopyCallState *call_state, bool *error_is_read)
{
    // The result is settled only at the end, so asking earlier is a caller's error.
    assert(block_copy_call_finished(call_state));
    if (error_is_read) {
        *error_is_read = call_state->error_is_read;
    }
    return call_state->ret;
}

void block_copy_call_cancel(BlockCopyCallState *call_state)
{
    // The flag is set before the wake, so the woken loop finds it and does not start another task.
    zatomic_set(&call_state->cancelled, true);
    block_copy_kick(call_state);
}

void block_copy_kick(BlockCopyCallState *call_state)
{
    // Without a cancel the loop just asks the rate limit again, which lets a new speed take effect
    // at once; it may go back to sleep.
    zuvo_co_sleep_wake(&call_state->sleep);
}

void block_copy_call_free(BlockCopyCallState *call_state)
{
    if (!call_state) {
        return;
    }
    // Running tasks and the loop still use the record until then, so a cancelled call must also be
    // waited for.
    assert(block_copy_call_finished(call_state));
    delete call_state;
}
