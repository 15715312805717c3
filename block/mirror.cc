// The mirror job and its filter node "mirror_top".  The filter sits above
// the source: in background mode it marks what the guest writes dirty; in
// write-blocking mode it writes the guest's data to the target before the
// guest's request completes.  The job copies dirty chunks with up to 16
// operations in flight, goes ready once nothing is dirty, and on
// completion replaces the source (or the node named by "replaces") by the
// target in every parent.
#include "util/osdep.h"
#include "block/mirror.h"
#include "block/block-backend.h"
#include "block/block-chain.h"
#include "block/block-io.h"
#include "block/block-names.h"
#include "block/block-open.h"
#include "block/block-options.h"
#include "block/block-reopen.h"
#include "block/dirty-bitmap.h"
#include "block/graph-lock.h"
#include "system/bzl.h"
#include "util/error-report.h"
#include "util/cutils.h"
#include "util/error.h"
#include "util/host-utils.h"
#include "util/iov.h"
#include "util/queue.h"
#include "util/timer.h"
#include "zapi/util.h"

#include <algorithm>
#include <atomic>
#include <vector>

namespace
{

// Used when the caller passes a buffer size of 0. mirror_start_job rounds the chosen size up to
// whole chunks, so with 64 KiB chunks the default gives 256 pieces.
constexpr int64_t DEFAULT_MIRROR_BUF_SIZE = 16 * 1024 * 1024;
constexpr int MAX_IN_FLIGHT = 16;
// Lower bound for the cap on a single data copy: mirror_iteration takes the larger of this and a
// sixteenth of the buffer. A 16 MiB buffer gives 1 MiB, a 64 MiB buffer gives 4 MiB.
constexpr int64_t MAX_IO_BYTES = 1 * 1024 * 1024;
constexpr int64_t MAX_REQUEST_BYTES = 0x7FFFFE00;

struct MirrorBlockJob;

// A copy borrows pieces from the buffer pool, while the other two methods act on the target alone.
// Both the background path (mirror_perform) and the guest-write path (do_sync_target_write) choose
// their target request by it.
enum MirrorMethod {
    MIRROR_METHOD_COPY,
    MIRROR_METHOD_ZERO,
    MIRROR_METHOD_DISCARD,
};

// A claim on a range of the disk, in one of three kinds: a background operation from
// mirror_perform, the placeholder of one mirror_iteration pass, or a guest write. It is on
// ops_in_flight from its creation until mirror_iteration_done, mirror_iteration or
// active_write_settle respectively removes and deletes it. Whoever needs the same chunks sleeps on
// waiting_requests.
struct MirrorOp {
    MirrorBlockJob *s = nullptr;
    ZUVOIOVector ziov = {};
    // ziov holds pieces borrowed from the job's buffer pool.
    bool has_pieces = false;
    int64_t offset = 0;
    uint64_t bytes = 0;
    // Where the operation reports how much of the area it took on.
    int64_t *bytes_handled = nullptr;
    // Like bytes_handled, this points at a local variable of mirror_perform. Both may be written
    // only before the operation's coroutine yields for the first time.
    bool *io_skipped = nullptr;
    // A placeholder is not counted in in_flight and does not signal op_finished, so
    // mirror_wait_for_any_operation must not rely on one.
    bool is_pseudo_op = false;
    bool is_active_write = false;
    // For a background operation this means that it has added itself to in_flight and
    // bytes_in_flight, so mirror_iteration_done subtracts only what was added. Active writes set
    // it too but stay out of those counters.
    bool is_in_flight = false;
    CoQueue waiting_requests = {};
    Coroutine *co = nullptr;
    // Set only while the operation sleeps in mirror_wait_on_conflicts. Other listed operations
    // pass over one that has it set, which keeps two of them from waiting for each other.
    MirrorOp *waiting_for_op = nullptr;
    MirrorMethod method = MIRROR_METHOD_COPY;
    ZTAILQ_ENTRY(MirrorOp) next = {};
};

// The block job layer allocates this by instance_size and zeroes it, so the member initialisers
// below do not take effect. Each field must either work from zero bytes or be assigned in
// mirror_start_job before the job starts, and the vectors must be emptied by hand at the end of
// mirror_run.
struct MirrorBlockJob {
    BlockJob common;
    BlockBackend *target = nullptr;
    BlockDriverState *mirror_top_bs = nullptr;
    // Lower end of the chain to copy, null in every sync mode but top. In an active commit it is
    // the target node itself, which is how mirror_run knows that it may grow the target.
    BlockDriverState *base = nullptr;
    BlockDriverState *base_overlay = nullptr;
    char *replaces = nullptr;
    // Looked up from replaces in mirror_complete, which takes a reference and blocks other
    // operations on the node through replace_blocker. mirror_exit_common undoes both.
    BlockDriverState *to_replace = nullptr;
    Error *replace_blocker = nullptr;
    MirrorSyncMode sync_mode = MIRROR_SYNC_MODE_FULL;
    BlockMirrorBackingMode backing_mode = MIRROR_SOURCE_BACKING_CHAIN;
    bool target_is_zero = false;
    // Atomic because guest writes load it for each request while mirror_change may switch it.
    // After the start it can only go from background to write-blocking.
    std::atomic<int> copy_mode{MIRROR_COPY_MODE_BACKGROUND};
    BlockdevOnError on_source_error = BLOCKDEV_ON_ERROR_REPORT;
    BlockdevOnError on_target_error = BLOCKDEV_ON_ERROR_REPORT;
    // Becomes true when the disk is empty, or when the loop finds nothing dirty and nothing in
    // flight outside background mode. A failed copy, or a guest write that was only marked dirty,
    // clears it.
    std::atomic<bool> actively_synced{false};
    // Asks for the switch to the target. A soft cancellation ends the loop without setting this,
    // and mirror_exit_common then leaves the parents on the source.
    bool should_complete = false;
    int64_t granularity = 0;
    size_t buf_size = 0;
    int64_t bdev_length = 0;
    // One bit per chunk known to read as zeroes on the target. A bit is cleared before data or a
    // discard goes to its chunk, and set when the target starts out zeroed or after a zero write
    // succeeded, so a zero write over set bits can be left out.
    std::vector<bool> zero_bitmap;
    bool have_zero_bitmap = false;
    BdrvDirtyBitmap *dirty_bitmap = nullptr;
    BdrvDirtyBitmapIter *dbi = nullptr;
    // The copy buffer, allocated once per run and cut into pieces of
    // granularity bytes; operations borrow pieces into their vectors.
    uint8_t *buf = nullptr;
    // Free pieces as a ring: buf_free_count of them from buf_free_head on.
    // (A vector: the record starts zeroed rather than constructed.)
    std::vector<uint8_t *> buf_free;
    size_t buf_free_head = 0;
    int buf_free_count = 0;
    // Woken whenever a background operation finishes.
    CoQueue op_finished = {};
    uint64_t last_pause_ns = 0;
    // One bit per claimed chunk. The bit says that a chunk is taken, ops_in_flight says by whom;
    // the two must be kept in step, or waiters find nobody to sleep on.
    std::vector<bool> in_flight_bitmap;
    unsigned in_flight = 0;
    int64_t bytes_in_flight = 0;
    ZTAILQ_HEAD(, MirrorOp) ops_in_flight = {};
    int ret = 0;
    bool unmap = false;
    int max_iov = 0;
    bool initial_zeroing_ongoing = false;
    // Guest writes have counters of their own, so they do not use up the MAX_IN_FLIGHT slots of
    // the background copy.
    int in_active_write_counter = 0;
    int64_t active_write_bytes_in_flight = 0;
    // Lets mirror_exit_common do its work once, as it is reached from both prepare and abort.
    bool prepared = false;
    // True while the job holds its own drained section on the source, opened in mirror_run and
    // closed in mirror_exit_common. mirror_drained_poll must not call the job busy during it, or
    // the job would wait for itself.
    bool in_drain = false;
    bool base_ro = false;
};

// State of the filter node, which exists before the job does. The job pointer is null until
// mirror_run publishes the job and again at the end of teardown; guest writes before publication
// still reach the bitmap through dirty_bitmap.
struct MirrorBDSOpaque {
    MirrorBlockJob *job = nullptr;
    BdrvDirtyBitmap *dirty_bitmap = nullptr;
    bool stop = false;
    bool is_commit = false;
};

MirrorBlockJob *to_mirror(Job *job)
{
    return container_of(job, MirrorBlockJob, common.job);
}

// Touches each chunk that the byte range overlaps, even in part. With 64 KiB chunks, 64 KiB from
// offset 96 KiB on give first = 1 and last = 2. An empty map, as before the set-up, makes this a
// no-op, and a range past the end is cut to the map.
void set_chunks(std::vector<bool> &map, MirrorBlockJob *s, int64_t offset, int64_t bytes,
                bool value)
{
    if (map.empty() || bytes <= 0) {
        return;
    }
    int64_t first = offset / s->granularity;
    int64_t last =
        std::min<int64_t>((offset + bytes - 1) / s->granularity, (int64_t)map.size() - 1);
    for (int64_t c = first; c <= last; c++) {
        map[c] = value;
    }
}

bool any_chunk(const std::vector<bool> &map, MirrorBlockJob *s, int64_t offset, int64_t bytes)
{
    if (map.empty() || bytes <= 0) {
        return false;
    }
    int64_t first = offset / s->granularity;
    int64_t last =
        std::min<int64_t>((offset + bytes - 1) / s->granularity, (int64_t)map.size() - 1);
    for (int64_t c = first; c <= last; c++) {
        if (map[c]) {
            return true;
        }
    }
    return false;
}

// An empty map answers false: without knowledge about the target nothing counts as zero, so no
// write is skipped.
bool all_chunks(const std::vector<bool> &map, MirrorBlockJob *s, int64_t offset, int64_t bytes)
{
    if (map.empty()) {
        return false;
    }
    int64_t first = offset / s->granularity;
    int64_t last =
        std::min<int64_t>((offset + bytes - 1) / s->granularity, (int64_t)map.size() - 1);
    for (int64_t c = first; c <= last; c++) {
        if (!map[c]) {
            return false;
        }
    }
    return true;
}

void coroutine_fn co_wait(CoQueue *q)
{
    zuvo_co_queue_wait_impl(q, nullptr, (CoQueueWaitFlags)0);
}

// Waits until no other operation claims a chunk of [OFFSET, OFFSET+BYTES).
void coroutine_fn mirror_wait_on_conflicts(MirrorOp *self, MirrorBlockJob *s, int64_t offset,
                                           uint64_t bytes)
{
    // The bitmap is the real condition; the list search only finds someone to sleep on. Both start
    // again after each wake-up, since another operation may have claimed the chunks first. Once a
    // job error is recorded the wait ends even if chunks are still claimed.
    while (any_chunk(s->in_flight_bitmap, s, offset, (int64_t)bytes) && s->ret >= 0) {
        MirrorOp *op, *found = nullptr;
        ZTAILQ_FOREACH(op, &s->ops_in_flight, next)
        {
            if (op == self) {
                continue;
            }
            int64_t a = std::max<int64_t>(offset, op->offset);
            int64_t b = std::min<int64_t>(offset + bytes, op->offset + op->bytes);
            // Whole chunks: two ranges conflict when they share a chunk.
            int64_t ca = offset / s->granularity, cb = (offset + bytes - 1) / s->granularity;
            // With 64 KiB chunks, the ranges 0 to 4 KiB and 32 to 36 KiB share no byte, yet both
            // lie in chunk 0 and so conflict.
            int64_t oa = op->offset / s->granularity;
            int64_t ob = (op->offset + op->bytes - 1) / s->granularity;
            if ((a < b || (ca <= ob && oa <= cb)) && op->bytes) {
                if (self && op->waiting_for_op) {
                    // It waits, directly or not, for us.
                    continue;
                }
                found = op;
                break;
            }
        }
        if (!found) {
            return;
        }
        // The copy loop passes null because it has no entry on the list while it waits here, so no
        // one could be waiting for it.
        if (self) {
            self->waiting_for_op = found;
        }
        co_wait(&found->waiting_requests);
        if (self) {
            self->waiting_for_op = nullptr;
        }
    }
}

// Common end of every background operation, good or failed; op is gone afterwards. The claim has
// to be dropped before the waiters are woken, because they test in_flight_bitmap again.
void coroutine_fn mirror_iteration_done(MirrorOp *op, int ret)
{
    MirrorBlockJob *s = op->s;
    if (op->is_in_flight && !op->is_active_write) {
        s->in_flight--;
        s->bytes_in_flight -= op->bytes;
    }
    if (op->has_pieces) {
        for (int i = 0; i < op->ziov.niov; i++) {
            // The slot behind the last free piece, wrapping round: with 256 pieces, head 250 and
            // 10 free, it is 260 % 256 = 4. Pieces come back in the order of completion, which is
            // fine because the ring holds pointers.
            size_t tail = (s->buf_free_head + (size_t)s->buf_free_count) % s->buf_free.size();
            s->buf_free[tail] = static_cast<uint8_t *>(op->ziov.iov[i].iov_base);
            s->buf_free_count++;
        }
    }
    set_chunks(s->in_flight_bitmap, s, op->offset, (int64_t)op->bytes, false);
    ZTAILQ_REMOVE(&s->ops_in_flight, op, next);
    if (ret >= 0 && !s->initial_zeroing_ongoing) {
        job_progress_update(&s->common.job, op->bytes);
    }
    zuvo_iovec_destroy(&op->ziov);
    zuvo_co_queue_restart_all(&op->waiting_requests);
    // Sleepers on op_finished want a free slot or free pieces, and an active write gives back
    // neither.
    if (!op->is_active_write) {
        zuvo_co_queue_restart_all(&s->op_finished);
    }
    delete op;
}

// On failure the whole range becomes dirty again, so the loop retries it unless the chosen action
// is to report. In that case the first such error is kept in ret, which ends the job.
void coroutine_fn mirror_write_complete(MirrorOp *op, int ret)
{
    MirrorBlockJob *s = op->s;
    if (ret < 0) {
        bdrv_set_dirty_bitmap(s->dirty_bitmap, op->offset, (int64_t)op->bytes);
        s->actively_synced = false;
        BlockErrorAction action =
            block_job_error_action(&s->common, s->on_target_error, false, -ret);
        if (action == BLOCK_ERROR_ACTION_REPORT && s->ret >= 0) {
            s->ret = ret;
        }
    }
    mirror_iteration_done(op, ret);
}

// Second half of a copy, still on the operation's own coroutine: after a good read the same pieces
// go straight to the target. A failed read follows the source's error policy and leaves the target
// alone.
void coroutine_fn mirror_read_complete(MirrorOp *op, int ret)
{
    MirrorBlockJob *s = op->s;
    if (ret < 0) {
        bdrv_set_dirty_bitmap(s->dirty_bitmap, op->offset, (int64_t)op->bytes);
        s->actively_synced = false;
        BlockErrorAction action =
            block_job_error_action(&s->common, s->on_source_error, true, -ret);
        if (action == BLOCK_ERROR_ACTION_REPORT && s->ret >= 0) {
            s->ret = ret;
        }
        mirror_iteration_done(op, ret);
        return;
    }
    ret = blk_co_pwritev(s->target, op->offset, (int64_t)op->bytes, &op->ziov, 0);
    mirror_write_complete(op, ret);
}

// Waits for one background operation to finish: whichever does first,
// since the target may complete them in any order.
void coroutine_fn mirror_wait_for_any_operation(MirrorBlockJob *s)
{
    // The caller must know that a background operation is in flight. With none, nobody would
    // signal op_finished, so this aborts rather than sleep for ever. Callers test their own
    // condition again afterwards, as one finished operation may not free enough.
    MirrorOp *op;
    ZTAILQ_FOREACH(op, &s->ops_in_flight, next)
    {
        if (!op->is_pseudo_op && op->is_in_flight && !op->is_active_write) {
            co_wait(&s->op_finished);
            return;
        }
    }
    abort();
}

void coroutine_fn mirror_wait_for_all_io(MirrorBlockJob *s)
{
    while (s->in_flight > 0) {
        mirror_wait_for_any_operation(s);
    }
}

void coroutine_fn mirror_co_read(void *opaque)
{
    MirrorOp *op = static_cast<MirrorOp *>(opaque);
    MirrorBlockJob *s = op->s;
    uint64_t max_bytes = (uint64_t)s->granularity * (uint64_t)s->max_iov;
    // A copy must fit the buffer and, at one vector entry per chunk, the nodes' vector limit. With
    // 64 KiB chunks and max_iov at 16 it takes at most 1 MiB; mirror_iteration then issues the
    // rest as further operations.
    op->bytes = std::min({(uint64_t)s->buf_size, max_bytes, op->bytes});
    assert(op->bytes > 0 && op->bytes < (uint64_t)MAX_REQUEST_BYTES);
    *op->bytes_handled = (int64_t)op->bytes;

    int nb_chunks = (int)((op->bytes + s->granularity - 1) / s->granularity);
    // This may yield. mirror_perform already has its answer by then, since the size was stored
    // above.
    while (s->buf_free_count < nb_chunks) {
        mirror_wait_for_any_operation(s);
    }
    zuvo_iovec_init(&op->ziov, nb_chunks);
    for (uint64_t left = op->bytes; left > 0;) {
        uint8_t *piece = s->buf_free[s->buf_free_head];
        s->buf_free_head = (s->buf_free_head + 1) % s->buf_free.size();
        // Only the last chunk of the disk can be shorter than a piece; its entry is cut to what is
        // left.
        size_t len = (size_t)std::min<uint64_t>(left, (uint64_t)s->granularity);
        zuvo_iovec_add(&op->ziov, piece, len);
        left -= len;
    }
    // Nothing yields between the check of the free count and this line, so no other operation can
    // take the same pieces.
    s->buf_free_count -= nb_chunks;
    op->has_pieces = true;
    s->in_flight++;
    s->bytes_in_flight += op->bytes;
    op->is_in_flight = true;

    bdrv_graph_co_rdlock();
    int ret =
        bdrv_co_preadv(s->mirror_top_bs->backing, op->offset, (int64_t)op->bytes, &op->ziov, 0);
    bdrv_graph_co_rdunlock();
    mirror_read_complete(op, ret);
}

// Takes no pieces and can take on the whole range, however long. When all its chunks are known to
// be zero already, it reports the skip and finishes without a request to the target.
void coroutine_fn mirror_co_zero(void *opaque)
{
    MirrorOp *op = static_cast<MirrorOp *>(opaque);
    MirrorBlockJob *s = op->s;
    op->s->in_flight++;
    op->s->bytes_in_flight += op->bytes;
    *op->bytes_handled = (int64_t)op->bytes;
    op->is_in_flight = true;
    int ret = 0;
    if (s->have_zero_bitmap && all_chunks(s->zero_bitmap, s, op->offset, (int64_t)op->bytes)) {
        *op->io_skipped = true;
    } else {
        ret = blk_co_pwrite_zeroes(s->target, op->offset, (int64_t)op->bytes,
                                   s->unmap ? BDRV_REQ_MAY_UNMAP : 0);
        if (ret >= 0) {
            // Only after success: a failed zero write leaves the content unknown, and a set bit
            // would make the retry skip it.
            set_chunks(s->zero_bitmap, s, op->offset, (int64_t)op->bytes, true);
        }
    }
    mirror_write_complete(op, ret);
}

void coroutine_fn mirror_co_discard(void *opaque)
{
    MirrorOp *op = static_cast<MirrorOp *>(opaque);
    op->s->in_flight++;
    op->s->bytes_in_flight += op->bytes;
    *op->bytes_handled = (int64_t)op->bytes;
    op->is_in_flight = true;
    int ret = blk_co_pdiscard(op->s->target, op->offset, (int64_t)op->bytes, 0);
    mirror_write_complete(op, ret);
}

// Starts one operation on an area that the caller has already claimed in in_flight_bitmap. Returns
// the bytes it took on, which for a copy may be fewer than asked, or the negated count if the
// target needed no request. The start must lie on a chunk boundary; only the end of the disk may
// cut a chunk short.
int64_t mirror_perform(MirrorBlockJob *s, int64_t offset, uint64_t bytes, MirrorMethod method)
{
    assert(offset % s->granularity == 0);
    assert(bytes % s->granularity == 0 || offset + (int64_t)bytes == s->bdev_length);
    int64_t bytes_handled = -1;
    bool io_skipped = false;
    MirrorOp *op = new MirrorOp();
    op->s = s;
    op->offset = offset;
    op->bytes = bytes;
    op->bytes_handled = &bytes_handled;
    op->io_skipped = &io_skipped;
    op->method = method;
    zuvo_co_queue_init(&op->waiting_requests);
    CoroutineEntry *entry = nullptr;
    switch (method) {
    case MIRROR_METHOD_COPY:
        // Cleared before the copy starts. If the copy fails the bits stay clear, which costs at
        // most one needless zero write later.
        set_chunks(s->zero_bitmap, s, offset, (int64_t)bytes, false);
        entry = mirror_co_read;
        break;
    case MIRROR_METHOD_ZERO:
        entry = mirror_co_zero;
        break;
    case MIRROR_METHOD_DISCARD:
        set_chunks(s->zero_bitmap, s, offset, (int64_t)bytes, false);
        entry = mirror_co_discard;
        break;
    }
    op->co = zuvo_coroutine_create(entry, op);
    ZTAILQ_INSERT_TAIL(&s->ops_in_flight, op, next);
    // Runs the operation up to its first yield. It may have finished and deleted op by the time
    // this returns, so op must not be used from here on.
    zuvo_coroutine_enter(op->co);
    // The operation stored its size before its first yield.
    assert(bytes_handled > 0 && bytes_handled <= (int64_t)UINT32_MAX);
    if (io_skipped) {
        return -bytes_handled;
    }
    return bytes_handled;
}

// One pass of the copy loop over the next dirty area.
void coroutine_fn mirror_iteration(MirrorBlockJob *s)
{
    // Claims one run of dirty chunks, no longer than the buffer (rounded to chunks), and splits it
    // by block status into operations. It waits for free slots but not for the operations to
    // finish; errors come back through s->ret. The caller must have seen a non-zero dirty count.
    BlockDriverState *source = s->mirror_top_bs->backing->bs;
    bool write_zeroes_ok = bdrv_can_write_zeroes_with_unmap(blk_bs(s->target));
    int64_t max_io_bytes = std::max<int64_t>(s->buf_size / MAX_IN_FLIGHT, MAX_IO_BYTES);

    bdrv_dirty_bitmap_lock(s->dirty_bitmap);
    int64_t offset = bdrv_dirty_iter_next(s->dbi);
    // The iterator only moves forward, so dirty chunks behind it are found by starting again from
    // 0. A second miss would contradict the caller's dirty count.
    if (offset < 0) {
        bdrv_set_dirty_iter(s->dbi, 0);
        offset = bdrv_dirty_iter_next(s->dbi);
        assert(offset >= 0);
    }
    bdrv_dirty_bitmap_unlock(s->dirty_bitmap);

    // It is enough that the first chunk is free, because the area below stops growing at the next
    // claimed chunk.
    mirror_wait_on_conflicts(nullptr, s, offset, 1);
    job_pause_point(&s->common.job);

    // Extend the area over dirty chunks nobody else claims.
    bdrv_dirty_bitmap_lock(s->dirty_bitmap);
    int64_t nb_chunks = 1;
    while ((uint64_t)(nb_chunks * s->granularity) < s->buf_size) {
        int64_t next = offset + nb_chunks * s->granularity;
        if (next >= s->bdev_length || !bdrv_dirty_bitmap_get_locked(s->dirty_bitmap, next) ||
            s->in_flight_bitmap[(size_t)(next / s->granularity)]) {
            break;
        }
        nb_chunks++;
    }
    int64_t area = std::min<int64_t>(nb_chunks * s->granularity, s->bdev_length - offset);
    // The bits go before the status query and the read. A guest write that arrives from now on
    // sets them again and is copied by a later pass; clearing them afterwards would lose it.
    bdrv_reset_dirty_bitmap_locked(s->dirty_bitmap, offset, area);
    bdrv_set_dirty_iter(s->dbi, offset + area < s->bdev_length ? offset + area : 0);
    bdrv_dirty_bitmap_unlock(s->dirty_bitmap);

    // The placeholder claims the area while the block status is asked.
    MirrorOp *pseudo = new MirrorOp();
    pseudo->s = s;
    pseudo->offset = offset;
    pseudo->bytes = (uint64_t)area;
    pseudo->is_pseudo_op = true;
    zuvo_co_queue_init(&pseudo->waiting_requests);
    ZTAILQ_INSERT_TAIL(&s->ops_in_flight, pseudo, next);
    // The placeholder is already on the list when the bits are set, so whoever meets a claimed
    // chunk finds an entry to wait on.
    set_chunks(s->in_flight_bitmap, s, offset, area, true);

    while (nb_chunks > 0 && offset < s->bdev_length) {
        int64_t pnum = 0;
        bdrv_graph_co_rdlock();
        int ret = bdrv_co_block_status_above(source, nullptr, offset, nb_chunks * s->granularity,
                                             &pnum, nullptr, nullptr);
        bdrv_graph_co_rdunlock();
        MirrorMethod method = MIRROR_METHOD_COPY;
        int64_t io_bytes;
        if (ret < 0) {
            io_bytes = std::min<int64_t>(nb_chunks * s->granularity, max_io_bytes);
        } else if (ret & BDRV_STATUS_DATA) {
            io_bytes = std::min<int64_t>(pnum, max_io_bytes);
        } else {
            io_bytes = pnum;
        }
        // Operations cover whole chunks. A run shorter than one is widened to a chunk and copied,
        // as the rest of the chunk may have another status. With 64 KiB chunks, 100 KiB of zeroes
        // followed by data give one zero operation of 64 KiB, and the next chunk goes out as a
        // copy.
        io_bytes -= io_bytes % s->granularity;
        if (io_bytes < s->granularity) {
            io_bytes = s->granularity;
        } else if (ret >= 0 && !(ret & BDRV_STATUS_DATA)) {
            method = (ret & BDRV_STATUS_ZERO) ? MIRROR_METHOD_ZERO : MIRROR_METHOD_DISCARD;
            if (method == MIRROR_METHOD_DISCARD && s->sync_mode != MIRROR_SYNC_MODE_NONE &&
                !s->target_is_zero) {
                // What the source's chain does not hold reads as its base
                // does; only zeroes are safe to leave out.
                method = MIRROR_METHOD_COPY;
            }
        }
        while (s->in_flight >= MAX_IN_FLIGHT) {
            mirror_wait_for_any_operation(s);
        }
        // The rest of the area stays claimed although no operation will release it. That holds
        // nobody up, since mirror_wait_on_conflicts stops waiting once ret is negative and
        // mirror_run ends the job.
        if (s->ret < 0) {
            break;
        }
        // The last chunk may reach past the end: a 100 KiB disk with 64 KiB chunks ends in an
        // operation of 36 KiB.
        io_bytes = std::min<int64_t>(io_bytes, s->bdev_length - offset);
        int64_t handled = mirror_perform(s, offset, (uint64_t)io_bytes, method);
        bool skipped = handled < 0;
        handled = skipped ? -handled : handled;
        // Skipped areas are free of charge, and so are zeroes and discards when the target can
        // unmap zeroes; the speed limit counts the rest.
        if (!skipped && !(method != MIRROR_METHOD_COPY && write_zeroes_ok)) {
            block_job_ratelimit_processed_bytes(&s->common, (uint64_t)handled);
        }
        offset += handled;
        // Rounded up, so that the short last chunk of 36 KiB still counts as one.
        nb_chunks -= (handled + s->granularity - 1) / s->granularity;
    }

    // The chunks stay claimed: each operation releases its own when it
    // finishes.
    ZTAILQ_REMOVE(&s->ops_in_flight, pseudo, next);
    // The woken requests look at the bitmap again and now find the real operations to wait for.
    zuvo_co_queue_restart_all(&pseudo->waiting_requests);
    delete pseudo;
}

// Gives up the coroutine at least once per time slice during long scans, and otherwise only stops
// if a pause is asked for.
void coroutine_fn mirror_throttle(MirrorBlockJob *s)
{
    int64_t now = zuvo_clock_get_ns(ZUVO_CLOCK_REALTIME);
    if (now - (int64_t)s->last_pause_ns > (int64_t)BLOCK_JOB_SLICE_TIME) {
        s->last_pause_ns = (uint64_t)now;
        job_sleep_ns(&s->common.job, 0);
    } else {
        job_pause_point(&s->common.job);
    }
}

// Decides what has to be copied at the start, and fills the dirty bitmap and the zero bitmap
// accordingly. Returns 0 on cancellation as well, so the caller must check for that itself.
int coroutine_fn mirror_dirty_init(MirrorBlockJob *s)
{
    BlockDriverState *bs = s->mirror_top_bs->backing->bs;
    BlockDriverState *target_bs = blk_bs(s->target);
    // With zero detection set to unmap, zeroes must really be sent so that the target can drop the
    // space. The zero bitmap then starts out empty, even if the target reads as zeroes.
    bool punch_holes = target_bs->detect_zeroes == BLOCKDEV_DETECT_ZEROES_OPTIONS_UNMAP &&
                       bdrv_can_write_zeroes_with_unmap(target_bs);

    s->zero_bitmap.assign((size_t)((s->bdev_length + s->granularity - 1) / s->granularity), false);
    s->have_zero_bitmap = true;
    int zeroes = 1;
    if (!s->target_is_zero) {
        bdrv_graph_co_rdlock();
        zeroes = bdrv_co_is_all_zeroes(target_bs);
        bdrv_graph_co_rdunlock();
        if (zeroes < 0) {
            return zeroes;
        }
    }
    // In top mode only the chain above the base is copied, so a zeroed target merely saves zero
    // writes; the scan below runs either way.
    if (s->sync_mode == MIRROR_SYNC_MODE_TOP && zeroes && !punch_holes) {
        s->zero_bitmap.assign(s->zero_bitmap.size(), true);
    }
    if (s->sync_mode == MIRROR_SYNC_MODE_FULL) {
        if (!zeroes || punch_holes) {
            // Every byte is copied, zeroes included.
            bdrv_set_dirty_bitmap(s->dirty_bitmap, 0, s->bdev_length);
            return 0;
        }
        s->zero_bitmap.assign(s->zero_bitmap.size(), true);
    }

    // What the chain above the base holds is copied.
    int64_t step = INT_MAX - (INT_MAX % s->granularity);
    for (int64_t offset = 0; offset < s->bdev_length;) {
        mirror_throttle(s);
        if (job_is_cancelled(&s->common.job)) {
            return 0;
        }
        // The step is the largest multiple of the chunk size that fits an int, 2147418112 bytes
        // with 64 KiB chunks, so that each query starts on a chunk boundary as long as the answers
        // do.
        int64_t bytes = std::min<int64_t>(s->bdev_length - offset, step);
        int64_t count = 0;
        bdrv_graph_co_rdlock();
        // The flag includes base_overlay itself, so every node above the base is looked at. The
        // answer holds for count bytes, by which the loop moves on.
        int ret = bdrv_co_is_allocated_above(bs, s->base_overlay, true, offset, bytes, &count);
        bdrv_graph_co_rdunlock();
        if (ret < 0) {
            return ret;
        }
        assert(count);
        if (ret > 0) {
            bdrv_set_dirty_bitmap(s->dirty_bitmap, offset, count);
        }
        offset += count;
    }
    return 0;
}

// After an error or a cancellation guest writes fall back to marking the bitmap, so a failing
// target no longer holds the guest up.
bool mirror_should_copy(MirrorBDSOpaque *st)
{
    MirrorBlockJob *s = st->job;
    return s && s->ret >= 0 && !job_is_cancelled(&s->common.job) &&
           s->copy_mode.load() == MIRROR_COPY_MODE_WRITE_BLOCKING;
}

// ---- The run ----

int coroutine_fn mirror_run(Job *job, Error **errp)
{
    // Body of the job: check the sizes, get the buffer, fill the bitmap, publish the job to the
    // filter, then loop until source and target agree. Every way out passes immediate_exit and
    // leaves the source drained; mirror_exit_common ends that section once the graph has changed.
    MirrorBlockJob *s = to_mirror(job);
    auto *mirror_top_opaque = static_cast<MirrorBDSOpaque *>(s->mirror_top_bs->opaque);
    BlockDriverState *bs = s->mirror_top_bs->backing->bs;
    BlockDriverState *target_bs = blk_bs(s->target);
    int ret = 0;

    if (job_is_cancelled(job)) {
        goto immediate_exit;
    }
    {
        bdrv_graph_co_rdlock();
        s->bdev_length = bdrv_co_getlength(bs);
        bdrv_graph_co_rdunlock();
    }
    if (s->bdev_length < 0) {
        ret = (int)s->bdev_length;
        goto immediate_exit;
    }
    {
        // The braces keep this variable out of the scope of the label, as C++ forbids a goto past
        // an initialised variable into its scope.
        int64_t target_length = blk_co_getlength(s->target);
        if (target_length < 0) {
            ret = (int)target_length;
            goto immediate_exit;
        }
        // An active commit writes into its own base, which may be smaller than the top image and
        // is grown to fit. For any other target a different size is an error.
        if (s->base == target_bs) {
            if (s->bdev_length > target_length) {
                ret = blk_co_truncate(s->target, s->bdev_length, false, PREALLOC_MODE_OFF, 0,
                                      nullptr);
                if (ret < 0) {
                    goto immediate_exit;
                }
            }
        } else if (s->bdev_length != target_length) {
            error_setg(errp, "Source and target image have different sizes");
            ret = -EINVAL;
            goto immediate_exit;
        }
    }

    // There is nothing to copy, but the job still becomes ready and waits to be completed or
    // cancelled like any other.
    if (s->bdev_length == 0) {
        job_transition_to_ready(&s->common.job);
        s->actively_synced = true;
        while (!job_cancel_requested(&s->common.job) && !s->should_complete) {
            job_yield(&s->common.job);
        }
        goto immediate_exit;
    }

    s->in_flight_bitmap.assign((size_t)((s->bdev_length + s->granularity - 1) / s->granularity),
                               false);
    {
        // A node that states no limit counts as 1024. The smaller value applies because one vector
        // serves both the read from the source and the write to the target.
        int src_iov = bs->bl.max_iov ? (int)bs->bl.max_iov : 1024;
        int dst_iov = target_bs->bl.max_iov ? (int)target_bs->bl.max_iov : 1024;
        s->max_iov = std::min(src_iov, dst_iov);
        s->max_iov = std::max(s->max_iov, 1);
    }
    s->buf = static_cast<uint8_t *>(zuvo_try_blockalign(bs, s->buf_size));
    if (!s->buf) {
        ret = -ENOMEM;
        goto immediate_exit;
    }
    assert(s->buf_free_count == 0);
    s->buf_free.assign(s->buf_size / (size_t)s->granularity, nullptr);
    s->buf_free_head = 0;
    for (size_t i = 0; i < s->buf_free.size(); i++) {
        s->buf_free[i] = s->buf + i * (size_t)s->granularity;
    }
    s->buf_free_count = (int)s->buf_free.size();

    s->last_pause_ns = (uint64_t)zuvo_clock_get_ns(ZUVO_CLOCK_REALTIME);
    // In mode none nothing is copied up front: the bitmap holds only what the guest writes after
    // the filter went in.
    if (s->sync_mode != MIRROR_SYNC_MODE_NONE) {
        ret = mirror_dirty_init(s);
        if (ret < 0 || job_is_cancelled(&s->common.job)) {
            goto immediate_exit;
        }
    }

    // From here on guest writes reach the job.
    mirror_top_opaque->job = s;
    assert(!s->dbi);
    s->dbi = bdrv_dirty_iter_new(s->dirty_bitmap);
    for (;;) {
        if (s->ret < 0) {
            ret = s->ret;
            goto immediate_exit;
        }
        job_pause_point(&s->common.job);
        if (job_is_cancelled(&s->common.job)) {
            ret = 0;
            goto immediate_exit;
        }
        int64_t cnt = bdrv_get_dirty_count(s->dirty_bitmap);
        // Work still ahead is what is dirty plus what has left the bitmap but is not finished, for
        // background copies and guest writes alike.
        job_progress_set_remaining(
            &s->common.job, (uint64_t)(s->bytes_in_flight + cnt + s->active_write_bytes_in_flight));
        int64_t delta = zuvo_clock_get_ns(ZUVO_CLOCK_REALTIME) - (int64_t)s->last_pause_ns;
        bool iostatus_ok;
        job_lock();
        iostatus_ok = s->common.iostatus == BLOCK_DEVICE_IO_STATUS_OK;
        job_unlock();
        // Within a time slice and without an I/O error the loop keeps the operations going.
        // Otherwise it falls through to the sleeps below, which give drains and the rate limit
        // their chance.
        if (delta < (int64_t)BLOCK_JOB_SLICE_TIME && iostatus_ok) {
            // Nothing can be started without a free slot and a free piece. With a clean bitmap but
            // operations still running, one of them may yet fail and dirty its area again.
            if (s->in_flight >= MAX_IN_FLIGHT || s->buf_free_count == 0 ||
                (cnt == 0 && s->in_flight > 0)) {
                mirror_wait_for_any_operation(s);
                continue;
            } else if (cnt != 0) {
                mirror_iteration(s);
                continue;
            }
        }

        bool should_complete = false;
        // Nothing dirty and nothing in flight: the target has caught up. The flush must succeed
        // before the job says so, hence the new round if it fails.
        if (s->in_flight == 0 && cnt == 0) {
            if (!job_is_ready(&s->common.job)) {
                int fret = blk_co_flush(s->target);
                if (fret < 0) {
                    if (block_job_error_action(&s->common, s->on_target_error, false, -fret) ==
                        BLOCK_ERROR_ACTION_REPORT) {
                        s->ret = fret;
                    }
                    continue;
                }
                job_transition_to_ready(&s->common.job);
            }
            if (s->copy_mode.load() != MIRROR_COPY_MODE_BACKGROUND) {
                s->actively_synced = true;
            }
            should_complete = s->should_complete || job_cancel_requested(&s->common.job);
            // The flush and the change to ready may have yielded, and the guest may have written
            // meanwhile, so the count is read again.
            cnt = bdrv_get_dirty_count(s->dirty_bitmap);
        }

        if (cnt == 0 && should_complete) {
            // The final check: nothing may be written meanwhile.
            s->in_drain = true;
            // Stops new guest writes, so the count read next is final. On success the section
            // stays open past the end of this function, until mirror_exit_common has moved the
            // parents.
            bdrv_drained_begin(bs);
            assert(s->in_active_write_counter == 0);
            cnt = bdrv_get_dirty_count(s->dirty_bitmap);
            if (cnt > 0 || blk_co_flush(s->target) < 0) {
                bdrv_drained_end(bs);
                s->in_drain = false;
                continue;
            }
            assert(ZTAILQ_EMPTY(&s->ops_in_flight));
            ret = 0;
            break;
        }

        // A ready job with nothing to do looks again after one slice; if it still has work it goes
        // round at once. Before ready, the speed limit sets the pause.
        if (job_is_ready(&s->common.job) && !should_complete) {
            if (s->in_flight == 0 && cnt == 0) {
                job_sleep_ns(&s->common.job, (int64_t)BLOCK_JOB_SLICE_TIME);
            }
        } else {
            block_job_ratelimit_sleep(&s->common);
        }
        s->last_pause_ns = (uint64_t)zuvo_clock_get_ns(ZUVO_CLOCK_REALTIME);
    }

immediate_exit:
    // Operations still use the buffer and the bitmaps, so they have to finish before any of these
    // is freed below.
    if (s->in_flight > 0) {
        // Only reached after an error or a cancellation.
        mirror_wait_for_all_io(s);
    }
    if (s->dbi) {
        bdrv_dirty_iter_free(s->dbi);
        s->dbi = nullptr;
    }
    // The job's record is freed without its destructor running.
    std::vector<bool>().swap(s->zero_bitmap);
    std::vector<bool>().swap(s->in_flight_bitmap);
    std::vector<uint8_t *>().swap(s->buf_free);
    s->buf_free_count = 0;
    zuvo_vfree(s->buf);
    s->buf = nullptr;
    s->have_zero_bitmap = false;
    // The early exits must leave the source drained too, because mirror_exit_common ends that
    // section on every path.
    if (!s->in_drain) {
        s->in_drain = true;
        bdrv_drained_begin(bs);
    }
    return ret;
}

// The layer above counts a paused job as quiet, so its background operations are waited for here.
void coroutine_fn mirror_pause(Job *job)
{
    mirror_wait_for_all_io(to_mirror(job));
}

// Tells a drain whether to keep waiting. A job that is neither paused nor cancelled may start new
// operations at any moment, so it counts as busy even with none in flight.
bool mirror_drained_poll(BlockJob *job)
{
    MirrorBlockJob *s = container_of(job, MirrorBlockJob, common);
    // The job's own drained section: it is not going to pause.
    if (!s->common.job.paused && !job_is_cancelled(&job->job) && !s->in_drain) {
        return true;
    }
    return s->in_flight != 0;
}

// Only marks the job and wakes it; the loop in mirror_run does the final check. The node to
// replace is looked up and blocked now, so that a wrong name is reported to the caller and nothing
// changes the node in between. A second call does not repeat that step.
void mirror_complete(Job *job, Error **errp)
{
    MirrorBlockJob *s = to_mirror(job);
    if (!job_is_ready(job)) {
        error_setg(errp, "The active block job '%s' cannot be completed", job->id);
        return;
    }
    if (s->replaces && !s->should_complete) {
        bdrv_graph_rdlock_main_loop();
        s->to_replace = bdrv_find_node(s->replaces);
        if (!s->to_replace) {
            error_setg(errp, "Node name '%s' not found", s->replaces);
            bdrv_graph_rdunlock_main_loop();
            return;
        }
        error_setg(&s->replace_blocker, "block device is in use by block-job-complete");
        bdrv_op_block_all(s->to_replace, s->replace_blocker);
        bdrv_ref(s->to_replace);
        bdrv_graph_rdunlock_main_loop();
    }
    s->should_complete = true;
    job_lock();
    // A paused job is left asleep; it sees the flag when it is resumed.
    if (!job->paused) {
        job_enter_cond_locked(job, nullptr);
    }
    job_unlock();
}

// The result says whether the cancellation is forced. A soft one on a ready job returns false and
// lets the loop reach a consistent point first; a forced one also cuts short the requests waiting
// on the target.
bool mirror_cancel(Job *job, bool force)
{
    MirrorBlockJob *s = to_mirror(job);
    BlockDriverState *target = blk_bs(s->target);
    // Before ready every cancellation is forced.
    if (force || !job_is_ready(job)) {
        bdrv_cancel_in_flight(target);
    }
    return force || !job_is_ready(job);
}

// As mirror_cancel, but without cancelling requests on the target, which here is a node of the
// source's own chain.
bool commit_active_cancel(Job *job, bool force)
{
    return force || !job_is_ready(job);
}

// Main-loop end of the job for success and failure alike. In this order it gives up the job's hold
// on the target, fixes the target's backing file, moves the parents to the target if completion
// was asked for, and takes the filter out. A failed graph change yields -EPERM, but the clean-up
// still runs to the end.
int mirror_exit_common(Job *job)
{
    MirrorBlockJob *s = to_mirror(job);
    if (s->prepared) {
        return 0;
    }
    s->prepared = true;
    bool abort = s->common.job.ret < 0;
    BlockDriverState *mirror_top_bs = s->mirror_top_bs;
    auto *bs_opaque = static_cast<MirrorBDSOpaque *>(mirror_top_bs->opaque);
    int ret = 0;

    bdrv_graph_rdlock_main_loop();
    BlockDriverState *src = mirror_top_bs->backing->bs;
    BlockDriverState *target_bs = blk_bs(s->target);
    // The target lies below the source only in a commit, and mirror_start_job froze the chain
    // between them in that case. It has to be thawed before the graph can change.
    if (bdrv_chain_contains(src, target_bs)) {
        bdrv_unfreeze_backing_chain(mirror_top_bs, target_bs);
    }
    bdrv_release_dirty_bitmap(bs_opaque->dirty_bitmap);
    bdrv_graph_rdunlock_main_loop();

    // These references keep the nodes alive after the job and the graph let go of them; the
    // drained sections below are still to be ended on them.
    bdrv_ref(src);
    bdrv_ref(mirror_top_bs);
    bdrv_ref(target_bs);

    // The target's write and resize permissions go before it moves.
    blk_unref(s->target);
    s->target = nullptr;
    bdrv_drained_begin(mirror_top_bs);
    bdrv_drained_begin(target_bs);
    // From the next permission refresh on the filter asks for nothing and shares everything. The
    // source may then become the target's backing file, with the filter kept drained since it can
    // no longer write.
    bs_opaque->stop = true;
    bdrv_graph_rdlock_main_loop();
    bdrv_child_refresh_perms(mirror_top_bs, mirror_top_bs->backing, &error_abort);
    bdrv_graph_rdunlock_main_loop();

    if (!abort && s->backing_mode == MIRROR_SOURCE_BACKING_CHAIN) {
        BlockDriverState *backing;
        bdrv_graph_rdlock_main_loop();
        BlockDriverState *unfiltered_target = bdrv_skip_filters(target_bs);
        // After mode none the target holds only new writes and reads the rest from the source. In
        // the other modes it takes the base, which is null after a full copy.
        backing = s->sync_mode == MIRROR_SYNC_MODE_NONE ? src : s->base;
        bool differs = bdrv_cow_bs(unfiltered_target) != backing;
        bdrv_graph_rdunlock_main_loop();
        if (differs) {
            Error *local_err = nullptr;
            bdrv_graph_wrlock_drained();
            if (bdrv_set_backing_hd(unfiltered_target, backing, &local_err) < 0) {
                error_report_err(local_err);
                ret = -EPERM;
            }
            bdrv_graph_wrunlock();
        }
    } else if (!abort && s->backing_mode == MIRROR_OPEN_BACKING_CHAIN) {
        BlockDriverState *unfiltered_target = bdrv_skip_filters(target_bs);
        assert(!bdrv_cow_bs(unfiltered_target));
        Error *local_err = nullptr;
        if (bdrv_open_backing_file(unfiltered_target, nullptr, "backing", &local_err) < 0) {
            error_report_err(local_err);
            ret = -EPERM;
        }
    }

    BlockDriverState *to_replace = s->to_replace ? s->to_replace : src;
    if (!abort && s->should_complete && ret == 0) {
        // The target takes over the read-only state of the node whose place it takes; a failure
        // here is ignored.
        if (bdrv_is_read_only(target_bs) != bdrv_is_read_only(to_replace)) {
            (void)bdrv_reopen_set_read_only(target_bs, bdrv_is_read_only(to_replace), nullptr);
        }
        assert(s->in_drain);
        bdrv_drained_begin(to_replace);
        bdrv_graph_wrlock_drained();
        Error *local_err = nullptr;
        // The graph may have changed since the job began, so this asks again whether the swap
        // would alter the data that parents see.
        if (bdrv_recurse_can_replace(src, to_replace)) {
            if (bdrv_replace_node(to_replace, target_bs, &local_err) < 0) {
                error_report_err(local_err);
                ret = -EPERM;
            }
        } else {
            error_setg(&local_err,
                       "Can no longer replace '%s' by '%s', because it can no longer be "
                       "guaranteed that doing so would not lead to an abrupt change of visible "
                       "data",
                       to_replace->node_name, target_bs->node_name);
            error_report_err(local_err);
            ret = -EPERM;
        }
        bdrv_graph_wrunlock();
        bdrv_drained_end(to_replace);
    }
    if (s->to_replace) {
        bdrv_op_unblock_all(s->to_replace, s->replace_blocker);
        error_free(s->replace_blocker);
        s->replace_blocker = nullptr;
        bdrv_unref(s->to_replace);
        s->to_replace = nullptr;
    }
    g_free(s->replaces);
    s->replaces = nullptr;

    // The job lets go of its nodes; the filter leaves the graph.
    block_job_remove_all_bdrv(&s->common);
    bdrv_graph_wrlock_drained();
    (void)bdrv_replace_node(mirror_top_bs, mirror_top_bs->backing->bs, &error_abort);
    bdrv_graph_wrunlock();

    // An aborted commit gives the base back its read-only state; after a successful one the base
    // has become the active image.
    if (abort && s->base_ro && !bdrv_is_read_only(target_bs)) {
        (void)bdrv_reopen_set_read_only(target_bs, true, nullptr);
    }

    bdrv_drained_end(target_bs);
    bdrv_unref(target_bs);
    bs_opaque->job = nullptr;
    // Ends the section that mirror_run left open on the source.
    bdrv_drained_end(src);
    bdrv_drained_end(mirror_top_bs);
    s->in_drain = false;
    bdrv_unref(mirror_top_bs);
    bdrv_unref(src);
    return ret;
}

int mirror_prepare(Job *job)
{
    return mirror_exit_common(job);
}

// A negative job result skips each branch that could set an error. After a prepare that failed
// with -EPERM, the prepared flag makes the second call return 0 at once, so the assertion holds
// there too.
void mirror_abort(Job *job)
{
    int ret = mirror_exit_common(job);
    assert(ret == 0);
}

// Asking for the mode already in use succeeds without effect. Any other change must lead to
// write-blocking; the way back is refused.
bool mirror_change(BlockJob *job, BlockJobChangeOptions *opts, Error **errp)
{
    MirrorBlockJob *s = container_of(job, MirrorBlockJob, common);
    MirrorCopyMode mode = opts->u.mirror.copy_mode;
    if (s->copy_mode.load() == (int)mode) {
        return true;
    }
    if (mode != MIRROR_COPY_MODE_WRITE_BLOCKING) {
        error_setg(errp, "Change to copy mode '%s' is not implemented",
                   zapi_enum_lookup(&MirrorCopyMode_lookup, mode));
        return false;
    }
    int expected = MIRROR_COPY_MODE_BACKGROUND;
    // On failure the exchange stores the mode it found in expected, which is what the message then
    // prints.
    if (!s->copy_mode.compare_exchange_strong(expected, MIRROR_COPY_MODE_WRITE_BLOCKING)) {
        error_setg(errp, "Expected current copy mode '%s', got '%s'",
                   zapi_enum_lookup(&MirrorCopyMode_lookup, MIRROR_COPY_MODE_BACKGROUND),
                   zapi_enum_lookup(&MirrorCopyMode_lookup, expected));
        return false;
    }
    return true;
}

void mirror_query(BlockJob *job, BlockJobInfo *info)
{
    MirrorBlockJob *s = container_of(job, MirrorBlockJob, common);
    info->u.mirror.actively_synced = s->actively_synced.load();
}

// Both jobs share the run and the clean-up. A commit differs in how it is cancelled, and offers
// neither change nor query.
BlockJobDriver make_driver(JobType type, bool active_commit)
{
    BlockJobDriver d;
    d.job_driver.instance_size = sizeof(MirrorBlockJob);
    d.job_driver.job_type = type;
    d.job_driver.run = mirror_run;
    d.job_driver.pause = mirror_pause;
    d.job_driver.user_resume = block_job_user_resume;
    d.job_driver.complete = mirror_complete;
    d.job_driver.prepare = mirror_prepare;
    d.job_driver.abort = mirror_abort;
    d.job_driver.cancel = active_commit ? commit_active_cancel : mirror_cancel;
    d.job_driver.free = block_job_free;
    d.drained_poll = mirror_drained_poll;
    if (!active_commit) {
        d.change = mirror_change;
        d.query = mirror_query;
    }
    return d;
}

const BlockJobDriver mirror_job_driver = make_driver(JOB_TYPE_MIRROR, false);
const BlockJobDriver commit_active_job_driver = make_driver(JOB_TYPE_COMMIT, true);

// ---- Write-blocking writes ----

MirrorOp *coroutine_fn active_write_prepare(MirrorBlockJob *s, int64_t offset, uint64_t bytes)
{
    // Registers a guest write and claims its chunks before the source is written. Must be paired
    // with active_write_settle, which frees the operation.
    MirrorOp *op = new MirrorOp();
    op->s = s;
    op->offset = offset;
    op->bytes = bytes;
    op->is_active_write = true;
    op->is_in_flight = true;
    op->co = zuvo_coroutine_self();
    zuvo_co_queue_init(&op->waiting_requests);
    ZTAILQ_INSERT_TAIL(&s->ops_in_flight, op, next);
    s->in_active_write_counter++;
    // A guest write cannot be shortened: the whole range must be free, so
    // that no older copy lands on the target after the fresh data.
    mirror_wait_on_conflicts(op, s, offset, bytes);
    set_chunks(s->in_flight_bitmap, s, offset, (int64_t)bytes, true);
    return op;
}

// Counterpart of active_write_prepare, called whether or not the source write succeeded. Wakes the
// waiters only after the claim is gone.
void coroutine_fn active_write_settle(MirrorOp *op)
{
    MirrorBlockJob *s = op->s;
    if (!--s->in_active_write_counter && s->actively_synced.load()) {
        BdrvChild *source = s->mirror_top_bs->backing;
        // The check on the bitmap is made only if the filter is the source's sole parent.
        if (ZLIST_FIRST(&source->bs->parents) == source &&
            ZLIST_NEXT(source, next_parent) == nullptr) {
            // Assert that we are back in sync once all active writes have
            // settled.  This is not a user error: only the filter writes.
            assert(bdrv_get_dirty_count(s->dirty_bitmap) == 0);
        }
    }
    set_chunks(s->in_flight_bitmap, s, op->offset, (int64_t)op->bytes, false);
    ZTAILQ_REMOVE(&s->ops_in_flight, op, next);
    zuvo_co_queue_restart_all(&op->waiting_requests);
    delete op;
}

// Sends a guest write that has reached the source on to the target, within the chunks claimed by
// active_write_prepare. Errors are not returned: they mark the range dirty and follow the target's
// policy, so the guest sees only the source's result.
void coroutine_fn do_sync_target_write(MirrorBlockJob *s, MirrorMethod method, uint64_t offset,
                                       uint64_t bytes, ZUVOIOVector *ziov, int flags)
{
    uint64_t g = (uint64_t)s->granularity;
    size_t ziov_offset = 0;
    uint64_t dirty_bitmap_offset, dirty_bitmap_end;

    // With 64 KiB chunks, take 128 KiB written at offset 32 KiB, chunk 0 being dirty. Then next is
    // 64 KiB, the first 32 KiB of the vector are skipped, and 96 KiB from 64 KiB on remain.
    // Copying the partial chunk would not make it clean, as its other bytes are still missing.
    if (offset % g != 0 && bdrv_dirty_bitmap_get(s->dirty_bitmap, (int64_t)offset)) {
        // The partial chunk is dirty anyway: the background copy takes it.
        uint64_t next = (offset / g + 1) * g;
        if (offset + bytes <= next) {
            return;
        }
        ziov_offset = next - offset;
        bytes -= next - offset;
        offset = next;
    }
    // The same at the end. In that example the write ends at 160 KiB; if the chunk from 128 KiB on
    // is dirty, tail is 128 KiB and only 64 KiB are sent.
    if ((offset + bytes) % g != 0 &&
        bdrv_dirty_bitmap_get(s->dirty_bitmap, (int64_t)(offset + bytes - 1))) {
        uint64_t tail = ((offset + bytes) / g) * g;
        if (tail <= offset) {
            return;
        }
        bytes = tail - offset;
    }
    assert(bytes);

    // Whole chunks inside the range are clean now.
    dirty_bitmap_offset = (offset + g - 1) / g * g;
    // Rounded inwards, since a chunk written only in part must not be marked clean. A partial
    // chunk still in the range was clean before and stays so.
    dirty_bitmap_end = (offset + bytes) / g * g;
    if (dirty_bitmap_end > dirty_bitmap_offset) {
        bdrv_reset_dirty_bitmap(s->dirty_bitmap, (int64_t)dirty_bitmap_offset,
                                (int64_t)(dirty_bitmap_end - dirty_bitmap_offset));
    }
    // Guest writes add to the total as well as to the part done, or progress would pass the total.
    job_progress_increase_remaining(&s->common.job, bytes);
    s->active_write_bytes_in_flight += (int64_t)bytes;

    int ret;
    switch (method) {
    case MIRROR_METHOD_COPY: {
        set_chunks(s->zero_bitmap, s, (int64_t)offset, (int64_t)bytes, false);
        ZUVOIOVector part;
        zuvo_iovec_init(&part, ziov->niov);
        zuvo_iovec_concat(&part, ziov, ziov_offset, bytes);
        ret = blk_co_pwritev(s->target, (int64_t)offset, (int64_t)bytes, &part, flags);
        zuvo_iovec_destroy(&part);
        break;
    }
    case MIRROR_METHOD_ZERO:
        if (s->have_zero_bitmap && all_chunks(s->zero_bitmap, s, (int64_t)offset, (int64_t)bytes)) {
            ret = 0;
            break;
        }
        ret = blk_co_pwrite_zeroes(s->target, (int64_t)offset, (int64_t)bytes, flags);
        // Only chunks zeroed in full may be marked; a partial one may still hold data.
        if (ret >= 0 && dirty_bitmap_end > dirty_bitmap_offset) {
            set_chunks(s->zero_bitmap, s, (int64_t)dirty_bitmap_offset,
                       (int64_t)(dirty_bitmap_end - dirty_bitmap_offset), true);
        }
        break;
    case MIRROR_METHOD_DISCARD:
        set_chunks(s->zero_bitmap, s, (int64_t)offset, (int64_t)bytes, false);
        ret = blk_co_pdiscard(s->target, (int64_t)offset, (int64_t)bytes, 0);
        break;
    default:
        abort();
    }
    s->active_write_bytes_in_flight -= (int64_t)bytes;
    if (ret >= 0) {
        job_progress_update(&s->common.job, bytes);
    } else {
        // Rounded outwards to whole chunks and cut at the end of the disk: a failure over 70 to 80
        // KiB marks 64 to 128 KiB dirty with 64 KiB chunks.
        uint64_t start = offset / g * g;
        uint64_t end =
            std::min<uint64_t>((offset + bytes + g - 1) / g * g, (uint64_t)s->bdev_length);
        bdrv_set_dirty_bitmap(s->dirty_bitmap, (int64_t)start, (int64_t)(end - start));
        s->actively_synced = false;
        BlockErrorAction action =
            block_job_error_action(&s->common, s->on_target_error, false, -ret);
        if (action == BLOCK_ERROR_ACTION_REPORT && s->ret >= 0) {
            s->ret = ret;
        }
    }
}

// ---- The filter ----

int coroutine_fn bdrv_mirror_top_preadv(BlockDriverState *bs, int64_t offset, int64_t bytes,
                                        ZUVOIOVector *ziov, BdrvRequestFlags flags)
{
    return bdrv_co_preadv(bs->backing, offset, bytes, ziov, flags);
}

// Every guest write, zero write and discard comes through here. The copy decision is made once by
// the caller and passed in, because mode and job state may change while the request sleeps, and
// prepare and settle must match. The source is written first; the target follows only if that
// succeeded.
int coroutine_fn bdrv_mirror_top_do_write(BlockDriverState *bs, MirrorMethod method, bool copy,
                                          uint64_t offset, uint64_t bytes, ZUVOIOVector *ziov,
                                          int flags)
{
    auto *st = static_cast<MirrorBDSOpaque *>(bs->opaque);
    MirrorOp *op = nullptr;
    int ret;
    if (copy) {
        op = active_write_prepare(st->job, (int64_t)offset, bytes);
    }
    switch (method) {
    case MIRROR_METHOD_COPY:
        ret = bdrv_co_pwritev(bs->backing, (int64_t)offset, (int64_t)bytes, ziov, flags);
        break;
    case MIRROR_METHOD_ZERO:
        ret = bdrv_co_pwrite_zeroes(bs->backing, (int64_t)offset, (int64_t)bytes, flags);
        break;
    case MIRROR_METHOD_DISCARD:
        ret = bdrv_co_pdiscard(bs->backing, (int64_t)offset, (int64_t)bytes);
        break;
    default:
        abort();
    }
    if (!copy) {
        // The chunk is about to become dirty, so a claim of being in sync must go first.
        if (st->job) {
            st->job->actively_synced = false;
        }
        // Dirty whether or not the source write succeeded.
        if (st->dirty_bitmap) {
            bdrv_set_dirty_bitmap(st->dirty_bitmap, (int64_t)offset, (int64_t)bytes);
        }
    }
    if (copy && ret >= 0) {
        do_sync_target_write(op->s, method, offset, bytes, ziov, flags);
    }
    if (op) {
        active_write_settle(op);
    }
    return ret;
}

// Without a copy the guest's buffer is passed straight through. The bounce buffer is needed only
// when two writes have to carry the same bytes.
int coroutine_fn bdrv_mirror_top_pwritev(BlockDriverState *bs, int64_t offset, int64_t bytes,
                                         ZUVOIOVector *ziov, BdrvRequestFlags flags)
{
    auto *st = static_cast<MirrorBDSOpaque *>(bs->opaque);
    bool copy = mirror_should_copy(st);
    if (!copy) {
        return bdrv_mirror_top_do_write(bs, MIRROR_METHOD_COPY, false, (uint64_t)offset,
                                        (uint64_t)bytes, ziov, flags);
    }
    // The guest may change its buffer while both writes run: both see one
    // copy of it.
    void *bounce = zuvo_blockalign(bs, (size_t)bytes);
    zuvo_iovec_to_buf(ziov, 0, bounce, (size_t)bytes);
    ZUVOIOVector bounce_ziov;
    zuvo_iovec_init_buf(&bounce_ziov, bounce, (size_t)bytes);
    // The bounce buffer is not the memory the guest registered, so the flag no longer applies.
    flags &= ~BDRV_REQ_REGISTERED_BUF;
    int ret = bdrv_mirror_top_do_write(bs, MIRROR_METHOD_COPY, true, (uint64_t)offset,
                                       (uint64_t)bytes, &bounce_ziov, flags);
    zuvo_vfree(bounce);
    return ret;
}

int coroutine_fn bdrv_mirror_top_pwrite_zeroes(BlockDriverState *bs, int64_t offset, int64_t bytes,
                                               BdrvRequestFlags flags)
{
    auto *st = static_cast<MirrorBDSOpaque *>(bs->opaque);
    return bdrv_mirror_top_do_write(bs, MIRROR_METHOD_ZERO, mirror_should_copy(st),
                                    (uint64_t)offset, (uint64_t)bytes, nullptr, flags);
}

int coroutine_fn bdrv_mirror_top_pdiscard(BlockDriverState *bs, int64_t offset, int64_t bytes)
{
    auto *st = static_cast<MirrorBDSOpaque *>(bs->opaque);
    return bdrv_mirror_top_do_write(bs, MIRROR_METHOD_DISCARD, mirror_should_copy(st),
                                    (uint64_t)offset, (uint64_t)bytes, nullptr, 0);
}

int coroutine_fn bdrv_mirror_top_flush(BlockDriverState *bs)
{
    if (bs->backing == nullptr) {
        // A failed set-up: nothing below.
        return 0;
    }
    return bdrv_co_flush(bs->backing->bs);
}

void bdrv_mirror_top_refresh_filename(BlockDriverState *bs)
{
    if (bs->backing == nullptr) {
        return;
    }
    pstrcpy(bs->exact_filename, sizeof(bs->exact_filename), bs->backing->bs->filename);
}

// Chooses what the filter asks of the source and what it lets others do there. Writes are shared
// in a commit because the job writes to a node further down the same chain, and would otherwise
// block itself.
void bdrv_mirror_top_child_perm(BlockDriverState *bs, BdrvChild *c, BdrvChildRole role,
                                BlockReopenQueue *reopen_queue, uint64_t perm, uint64_t shared,
                                uint64_t *nperm, uint64_t *nshared)
{
    auto *st = static_cast<MirrorBDSOpaque *>(bs->opaque);
    if (st && st->stop) {
        // Teardown re-attaches the nodes freely.
        *nperm = 0;
        *nshared = BLK_PERM_ALL;
        return;
    }
    bdrv_default_perms(bs, c, role, reopen_queue, perm, shared, nperm, nshared);
    if (st && st->is_commit) {
        *nperm &= ~BLK_PERM_CONSISTENT_READ;
        *nshared |= BLK_PERM_WRITE;
    }
}

// ---- Set-up ----

BlockJob *mirror_start_job(const char *job_id, BlockDriverState *bs, int creation_flags,
                           BlockDriverState *target, const char *replaces, int64_t speed,
                           uint32_t granularity, int64_t buf_size, MirrorSyncMode sync_mode,
                           BlockMirrorBackingMode backing_mode, bool target_is_zero,
                           BlockdevOnError on_source_error, BlockdevOnError on_target_error,
                           bool unmap, BlockCompletionFunc *cb, void *opaque,
                           const BlockJobDriver *driver, BlockDriverState *base, bool auto_complete,
                           const char *filter_node_name, bool is_mirror, MirrorCopyMode copy_mode,
                           bool base_ro, Error **errp)
{
    // Puts the filter on top of the source, creates the job above it, attaches the target and
    // starts the job. Returns null with errp set on failure, after taking the filter out again.
    // Must run in the main thread, as it changes the graph.
    assert(zuvo_in_main_thread());
    MirrorBlockJob *s = nullptr;
    MirrorBDSOpaque *bs_opaque = nullptr;
    BlockDriverState *mirror_top_bs = nullptr;
    uint64_t target_perms, target_shared_perms;
    bool target_is_backing;
    int ret;

    if (granularity == 0) {
        granularity = bdrv_get_default_bitmap_granularity(target);
    }
    assert(is_power_of_2(granularity));
    if (buf_size < 0) {
        error_setg(errp, "Invalid parameter 'buf-size'");
        return nullptr;
    }

    bdrv_graph_rdlock_main_loop();
    if (bdrv_skip_filters(bs) == bdrv_skip_filters(target)) {
        error_setg(errp, "Can't mirror node into itself");
        bdrv_graph_rdunlock_main_loop();
        return nullptr;
    }
    // True only for a target further down the source's own chain, as in an active commit. It
    // decides on permissions, on blocking the nodes in between, and on freezing the chain.
    target_is_backing = bdrv_chain_contains(bs, target);
    bdrv_graph_rdunlock_main_loop();

    mirror_top_bs =
        bdrv_new_open_driver(&bdrv_mirror_top, filter_node_name,
                             BDRV_OPEN_READ_WRITE | (bs->open_flags & BDRV_OPEN_UNMAP), errp);
    if (mirror_top_bs == nullptr) {
        return nullptr;
    }
    if (!filter_node_name) {
        mirror_top_bs->implicit = true;
    }
    mirror_top_bs->never_freeze = true;
    mirror_top_bs->total_sectors = bs->total_sectors;
    mirror_top_bs->supported_write_flags = BDRV_REQ_WRITE_UNCHANGED;
    mirror_top_bs->supported_zero_flags = BDRV_REQ_WRITE_UNCHANGED | BDRV_REQ_NO_FALLBACK;
    bs_opaque = g_new0(MirrorBDSOpaque, 1);
    mirror_top_bs->opaque = bs_opaque;
    bs_opaque->is_commit = target_is_backing;

    // The filter goes in and its bitmap is created within one drained section, so no guest write
    // can pass the filter before there is a bitmap to mark.
    bdrv_drained_begin(bs);
    ret = bdrv_append(mirror_top_bs, bs, errp);
    if (ret < 0) {
        bdrv_drained_end(bs);
        bdrv_unref(mirror_top_bs);
        return nullptr;
    }
    bs_opaque->dirty_bitmap = bdrv_create_dirty_bitmap(mirror_top_bs, granularity, nullptr, errp);
    if (bs_opaque->dirty_bitmap) {
        // A disabled bitmap is not updated by the block layer. bdrv_mirror_top_do_write sets the
        // bits itself, which lets writes that also went to the target stay clean.
        bdrv_disable_dirty_bitmap(bs_opaque->dirty_bitmap);
    }
    bdrv_drained_end(bs);
    if (!bs_opaque->dirty_bitmap) {
        goto fail;
    }

    s = static_cast<MirrorBlockJob *>(
        block_job_create(job_id, driver, nullptr, mirror_top_bs, BLK_PERM_CONSISTENT_READ,
                         BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE_UNCHANGED | BLK_PERM_WRITE,
                         speed, creation_flags, cb, opaque, errp));
    if (!s) {
        goto fail;
    }
    // The job holds the filter now.
    bdrv_unref(mirror_top_bs);
    s->mirror_top_bs = mirror_top_bs;
    s->base_ro = base_ro;
    if (buf_size == 0) {
        buf_size = DEFAULT_MIRROR_BUF_SIZE;
    }

    if (target_is_backing) {
        int64_t bs_size = bdrv_getlength(bs);
        if (bs_size < 0) {
            error_setg_errno(errp, (int)-bs_size, "Could not inquire top image size");
            goto fail;
        }
        int64_t target_size = bdrv_getlength(target);
        if (target_size < 0) {
            error_setg_errno(errp, (int)-target_size, "Could not inquire base image size");
            goto fail;
        }
        // Resizing is asked for only if the base has to grow. Others may go on reading and writing
        // the base, since it is also part of the source's chain.
        target_perms = BLK_PERM_WRITE;
        if (target_size < bs_size) {
            target_perms |= BLK_PERM_RESIZE;
        }
        target_shared_perms = BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE | BLK_PERM_WRITE_UNCHANGED;
    } else {
        // This is a filter outside the chain whose filtered node lies inside it: writing through
        // it would change the source's own backing data.
        bdrv_graph_rdlock_main_loop();
        bool in_chain = bdrv_chain_contains(bs, bdrv_skip_filters(target));
        bdrv_graph_rdunlock_main_loop();
        if (in_chain) {
            error_setg(errp, "Cannot mirror to a filter on top of a node in the source's "
                             "backing chain");
            goto fail;
        }
        target_perms = BLK_PERM_WRITE;
        target_shared_perms = BLK_PERM_WRITE_UNCHANGED;
    }

    s->target = blk_new(s->common.job.aio_context, target_perms, target_shared_perms);
    ret = blk_insert_bs(s->target, target, errp);
    if (ret < 0) {
        goto fail;
    }
    if (is_mirror) {
        // A migration may inactivate the target while the job writes.
        blk_set_force_allow_inactivate(s->target);
    }
    blk_set_allow_aio_context_change(s->target, true);
    blk_set_disable_request_queuing(s->target, true);

    bdrv_graph_rdlock_main_loop();
    s->replaces = g_strdup(replaces);
    s->on_source_error = on_source_error;
    s->on_target_error = on_target_error;
    s->sync_mode = sync_mode;
    s->backing_mode = backing_mode;
    s->target_is_zero = target_is_zero;
    s->copy_mode = copy_mode;
    s->base = base;
    s->base_overlay = bdrv_find_overlay(bs, base);
    s->granularity = granularity;
    // Rounded up so that the buffer divides evenly into pieces: 100 KiB with 64 KiB chunks become
    // 128 KiB, which makes two.
    s->buf_size = (size_t)(DIV_ROUND_UP((uint64_t)buf_size, (uint64_t)granularity) * granularity);
    zuvo_co_queue_init(&s->op_finished);
    s->dirty_bitmap = bs_opaque->dirty_bitmap;
    s->unmap = unmap;
    if (auto_complete) {
        s->should_complete = true;
    }
    bdrv_graph_rdunlock_main_loop();

    bdrv_graph_wrlock_drained();
    ret = block_job_add_bdrv(&s->common, "source", bs, 0,
                             BLK_PERM_WRITE_UNCHANGED | BLK_PERM_WRITE | BLK_PERM_CONSISTENT_READ,
                             errp);
    if (ret < 0) {
        bdrv_graph_wrunlock();
        goto fail;
    }
    block_job_add_bdrv(&s->common, "target", target, 0, BLK_PERM_ALL, &error_abort);

    if (target_is_backing) {
        BlockDriverState *iter, *filtered_target;
        uint64_t iter_shared_perms;
        // The node right under the target's overlay: the topmost filter over the target, or the
        // target itself if there is none.
        filtered_target = bdrv_cow_bs(bdrv_find_overlay(bs, target));
        assert(bdrv_skip_filters(filtered_target) == bdrv_skip_filters(target));
        for (iter = bdrv_filter_or_cow_bs(bs); iter != target; iter = bdrv_filter_or_cow_bs(iter)) {
            if (iter == filtered_target) {
                // From here on only filters above the target: reads are
                // consistent.
                iter_shared_perms = BLK_PERM_ALL;
            } else {
                iter_shared_perms = BLK_PERM_WRITE_UNCHANGED | BLK_PERM_WRITE;
            }
            if (iter == filtered_target || bdrv_chain_contains(filtered_target, iter)) {
                iter_shared_perms |= BLK_PERM_CONSISTENT_READ;
            }
            ret = block_job_add_bdrv(&s->common, "intermediate node", iter, 0, iter_shared_perms,
                                     errp);
            if (ret < 0) {
                bdrv_graph_wrunlock();
                goto fail;
            }
        }
        // Keeps the links between filter and target from being changed while the job runs;
        // mirror_exit_common undoes it.
        if (bdrv_freeze_backing_chain(mirror_top_bs, target, errp) < 0) {
            bdrv_graph_wrunlock();
            goto fail;
        }
    }
    bdrv_graph_wrunlock();

    // Early enough, since the filter touches the list only after mirror_run has published the job.
    ZTAILQ_INIT(&s->ops_in_flight);
    job_start(&s->common.job);
    return &s->common;

fail:
    // The creator's reference was dropped when the job was made, so a new one is needed before the
    // job goes. Without a job the first reference is still held; either way the last unref below
    // has one to drop.
    if (s) {
        // Keep the filter alive until it leaves the graph.
        bdrv_ref(mirror_top_bs);
        g_free(s->replaces);
        s->replaces = nullptr;
        if (s->target) {
            blk_unref(s->target);
            s->target = nullptr;
        }
        bs_opaque->job = nullptr;
        job_early_fail(&s->common.job);
    }
    bs_opaque->stop = true;
    bdrv_drained_begin(bs);
    bdrv_graph_wrlock_drained();
    assert(mirror_top_bs->backing->bs == bs);
    bdrv_child_refresh_perms(mirror_top_bs, mirror_top_bs->backing, &error_abort);
    (void)bdrv_replace_node(mirror_top_bs, bs, &error_abort);
    bdrv_graph_wrunlock();
    bdrv_drained_end(bs);
    if (bs_opaque->dirty_bitmap) {
        bdrv_release_dirty_bitmap(bs_opaque->dirty_bitmap);
    }
    bdrv_unref(mirror_top_bs);
    return nullptr;
}

} // namespace

// Driver table of the filter node. Reads and flushes go straight down, while the three kinds of
// write pass through bdrv_mirror_top_do_write.
BlockDriver bdrv_mirror_top = [] {
    BlockDriver d;
    d.format_name = "mirror_top";
    d.is_filter = true;
    d.filtered_child_is_backing = true;
    d.bdrv_co_preadv = bdrv_mirror_top_preadv;
    d.bdrv_co_pwritev = bdrv_mirror_top_pwritev;
    d.bdrv_co_pwrite_zeroes = bdrv_mirror_top_pwrite_zeroes;
    d.bdrv_co_pdiscard = bdrv_mirror_top_pdiscard;
    d.bdrv_co_flush = bdrv_mirror_top_flush;
    d.bdrv_refresh_filename = bdrv_mirror_top_refresh_filename;
    d.bdrv_child_perm = bdrv_mirror_top_child_perm;
    return d;
}();

// Entry point for a plain mirror job. Failure is reported through errp alone, and the job does not
// complete by itself: it stays ready until asked.
void mirror_start(const char *job_id, BlockDriverState *bs, BlockDriverState *target,
                  const char *replaces, int creation_flags, int64_t speed, uint32_t granularity,
                  int64_t buf_size, MirrorSyncMode mode, BlockMirrorBackingMode backing_mode,
                  bool target_is_zero, BlockdevOnError on_source_error,
                  BlockdevOnError on_target_error, bool unmap, const char *filter_node_name,
                  MirrorCopyMode copy_mode, Error **errp)
{
    assert(zuvo_in_main_thread());
    if (mode == MIRROR_SYNC_MODE_INCREMENTAL || mode == MIRROR_SYNC_MODE_BITMAP) {
        error_setg(errp, "Sync mode '%s' not supported",
                   zapi_enum_lookup(&MirrorSyncMode_lookup, mode));
        return;
    }
    bdrv_graph_rdlock_main_loop();
    // Top mode copies what lies above the next image in the backing chain; in the other modes a
    // null base means that there is no lower limit.
    BlockDriverState *base = mode == MIRROR_SYNC_MODE_TOP ? bdrv_backing_chain_next(bs) : nullptr;
    bdrv_graph_rdunlock_main_loop();
    mirror_start_job(job_id, bs, creation_flags, target, replaces, speed, granularity, buf_size,
                     mode, backing_mode, target_is_zero, on_source_error, on_target_error, unmap,
                     nullptr, nullptr, &mirror_job_driver, base, false, filter_node_name, true,
                     copy_mode, false, errp);
}

// Commits the active image into its base by mirroring onto it, with granularity and buffer size
// left at their defaults. Unlike in mirror_start, the target keeps the backing file it has.
BlockJob *commit_active_start(const char *job_id, BlockDriverState *bs, BlockDriverState *base,
                              int creation_flags, int64_t speed, BlockdevOnError on_error,
                              const char *filter_node_name, BlockCompletionFunc *cb, void *opaque,
                              bool auto_complete, Error **errp)
{
    // The base must be writable for the job. Its former state is restored below if the job cannot
    // start, and by mirror_exit_common if it aborts.
    bool base_read_only = bdrv_is_read_only(base);
    if (base_read_only && bdrv_reopen_set_read_only(base, false, errp) < 0) {
        return nullptr;
    }
    Error *local_err = nullptr;
    BlockJob *job = mirror_start_job(
        job_id, bs, creation_flags, base, nullptr, speed, 0, 0, MIRROR_SYNC_MODE_TOP,
        MIRROR_LEAVE_BACKING_CHAIN, false, on_error, on_error, true, cb, opaque,
        &commit_active_job_driver, base, auto_complete, filter_node_name, false,
        MIRROR_COPY_MODE_BACKGROUND, base_read_only, &local_err);
    if (!job) {
        error_propagate(errp, local_err);
        if (base_read_only) {
            (void)bdrv_reopen_set_read_only(base, true, nullptr);
        }
        return nullptr;
    }
    return job;
}
