// The request path of a node: range checks, tracked and serialising
// requests, padding of unaligned requests with the read-modify-write of
// their edges, aligned reads and writes split at the node's transfer
// limit, copy-on-read, zero detection, the driver calls, the zero write
// at driver level and the flush down the graph.
//
// Every data byte of a guest disk passes here.  Two rules keep it whole:
// a padded write is serialising over its aligned range before it reads
// the old edges, so no overlapping request can change them in between;
// and the bookkeeping after a write runs even when the write failed,
// since a failed write may still have changed the medium.
#include "util/osdep.h"
#include "block/block_int-io.h"
#include "block/block.h"
#include "block/block-options.h"
#include "block/dirty-bitmap.h"
#include "block/write-threshold.h"
#include "trace/trace-block.h"
#include "util/atomic.h"
#include "util/buffer.h"
#include "util/coroutine.h"
#include "util/error.h"
#include "util/host-facts.h"
#include "util/host-utils.h"
#include "util/lockable.h"

namespace
{

// The smaller of two limits where 0 means none.
constexpr int64_t min_non_zero(int64_t a, int64_t b)
{
    // Zero is tested before the comparison, because a plain minimum would turn "no limit" into a
    // limit of nothing. With a = 0 and b = 4096 the result is 4096. With both 0 it is 0, so the
    // callers here pass a non-zero constant as the second value.
    if (a == 0) {
        return b;
    }
    if (b == 0) {
        return a;
    }
    return a < b ? a : b;
}

// The longest transfer of one driver call at ALIGN: the node's limit and
// 2^31 - 1, rounded down to the alignment.
int64_t request_max_transfer(BlockDriverState *bs, int64_t align)
{
    // Rounding down keeps the pieces of a split request aligned, since a piece starts where the
    // one before it ended. With no node limit and align 4096, 2147483647 becomes 2147479552. A
    // node limit below align would give 0.
    return ROUND_DOWN(min_non_zero(bs->bl.max_transfer, INT_MAX), align);
}

// Whether a request passes every range check below: one test of all
// their conditions, inline where a request is checked on its way down.
inline bool request_in_range(int64_t offset, int64_t bytes, const ZUVOIOVector *ziov,
                             size_t ziov_offset)
{
    // The sum offset + bytes is not formed here, so it cannot overflow: bytes is bounded first and
    // then subtracted from the maximum. The vector test follows the same order, because size -
    // ziov_offset is unsigned and would wrap to a huge value if ziov_offset were larger than size.
    return offset >= 0 && bytes >= 0 && bytes <= BDRV_MAX_LENGTH &&
           offset <= BDRV_MAX_LENGTH - bytes &&
           (!ziov || (ziov_offset <= ziov->size && (uint64_t)bytes <= ziov->size - ziov_offset));
}

// The checks a request passed on its way in, asserted again where it is
// handed on: the call with its messages only when they fail.
inline void assert_request_in_range(int64_t offset, int64_t bytes, ZUVOIOVector *ziov,
                                    size_t ziov_offset)
{
    if (unlikely(!request_in_range(offset, bytes, ziov, ziov_offset))) {
        // A range that fails here is a mistake of the calling code, not an error to return:
        // error_abort ends the process with the message.
        bdrv_check_ziov_request(offset, bytes, ziov, ziov_offset, &error_abort);
    }
}

} // namespace

// ---- Range checks ----

int bdrv_check_ziov_request(int64_t offset, int64_t bytes, ZUVOIOVector *ziov, size_t ziov_offset,
                            Error **errp)
{
    // Every request passes here several times: the common case first.
    if (likely(request_in_range(offset, bytes, ziov, ziov_offset))) {
        return 0;
    }
    // The steps below take the conditions of the inline test one by one, to name the one that
    // failed. Their order matters: the check of the sum relies on bytes having been bounded, and
    // the last vector check on ziov_offset not exceeding the size.
    if (offset < 0) {
        error_setg(errp, "offset is negative: %lli", (long long)offset);
        return -EIO;
    }
    if (bytes < 0) {
        error_setg(errp, "bytes is negative: %lli", (long long)bytes);
        return -EIO;
    }
    if (bytes > BDRV_MAX_LENGTH) {
        error_setg(errp, "bytes(%lli) exceeds maximum(%lli)", (long long)bytes,
                   (long long)BDRV_MAX_LENGTH);
        return -EIO;
    }
    if (offset > BDRV_MAX_LENGTH) {
        error_setg(errp, "offset(%lli) exceeds maximum(%lli)", (long long)offset,
                   (long long)BDRV_MAX_LENGTH);
        return -EIO;
    }
    if (offset > BDRV_MAX_LENGTH - bytes) {
        error_setg(errp, "sum of offset(%lli) and bytes(%lli) exceeds maximum(%lli)",
                   (long long)offset, (long long)bytes, (long long)BDRV_MAX_LENGTH);
        return -EIO;
    }
    if (!ziov) {
        return 0;
    }
    if (ziov_offset > ziov->size) {
        error_setg(errp, "ziov_offset(%zu) overflow io vector size(%zu)", ziov_offset, ziov->size);
        return -EIO;
    }
    if ((uint64_t)bytes > ziov->size - ziov_offset) {
        error_setg(errp, "bytes(%lli) + ziov_offset(%zu) overflow io vector size(%zu)",
                   (long long)bytes, ziov_offset, ziov->size);
        return -EIO;
    }
    return 0;
}

int bdrv_check_request(int64_t offset, int64_t bytes, Error **errp)
{
    return bdrv_check_ziov_request(offset, bytes, nullptr, 0, errp);
}

// Adds the limit for requests that carry data to the general range check. The messages are
// dropped, so the caller sees just -EIO. Zero writes have no data to carry and use the general
// check in bdrv_co_pwritev_part.
int bdrv_check_request32(int64_t offset, int64_t bytes, ZUVOIOVector *ziov, size_t ziov_offset)
{
    if (likely(request_in_range(offset, bytes, ziov, ziov_offset) &&
               bytes <= BDRV_REQUEST_MAX_BYTES)) {
        return 0;
    }
    int ret = bdrv_check_ziov_request(offset, bytes, ziov, ziov_offset, nullptr);
    if (ret < 0) {
        return ret;
    }
    if (bytes > BDRV_REQUEST_MAX_BYTES) {
        return -EIO;
    }
    return 0;
}

// ---- Tracked requests ----

void tracked_request_set_serialising(BdrvTrackedRequest *req, uint64_t align)
{
    // The mask needs align to be a power of two. Offset 5000 with 3000 bytes at align 4096 starts
    // at 4096 and ends at 8000, which rounds up to 8192, so the overlap range is 4096 bytes long.
    // The caller holds reqs_lock.
    int64_t overlap_offset = req->offset & ~(align - 1);
    int64_t overlap_bytes = ROUND_UP(req->offset + req->bytes, (int64_t)align) - overlap_offset;

    // A request can pass here more than once, for its padding and again for BDRV_REQ_SERIALISING.
    // It is counted the first time alone, since tracked_request_end takes back one.
    if (!req->serialising) {
        zatomic_inc(&req->bs->serialising_in_flight);
        req->serialising = true;
    }
    // The start can only move down and the length only up. A later call with a smaller align must
    // not give back a range that other requests are already kept out of.
    req->overlap_offset = MIN(req->overlap_offset, overlap_offset);
    req->overlap_bytes = MAX(req->overlap_bytes, overlap_bytes);
}

// Two requests conflict when their overlap ranges meet and at least one of them is serialising;
// two ordinary requests may overlap freely. The caller holds reqs_lock while the list is walked.
// Null means that self may go on.
BdrvTrackedRequest *bdrv_find_conflicting_request(BdrvTrackedRequest *self)
{
    BdrvTrackedRequest *req;
    ZLIST_FOREACH(req, &self->bs->tracked_requests, list)
    {
        if (req == self || (!req->serialising && !self->serialising)) {
            continue;
        }
        // The ranges are half-open. With self at 0..4096 and req at 4096..8192 the first test
        // holds, but the second compares 4096 < 4096 and fails, so neighbours do not block each
        // other.
        bool overlaps = self->overlap_offset < req->overlap_offset + req->overlap_bytes &&
                        req->overlap_offset < self->overlap_offset + self->overlap_bytes;
        if (!overlaps) {
            continue;
        }
        // A request never waits for itself.
        assert(zuvo_coroutine_self() != req->co);
        // One that waits itself is passed over: waiting for it could close
        // a cycle.
        if (!req->waiting_for) {
            return req;
        }
    }
    return nullptr;
}

// Called with reqs_lock held. The wait gives the lock up while it sleeps and takes it back on
// waking, so the list may have changed and the search starts afresh after each wait. The assertion
// states that a request which already owns its range does not wait again.
void coroutine_fn bdrv_wait_serialising_requests_locked(BdrvTrackedRequest *self)
{
    ZuvoLockable lock = zuvo_make_lockable(&self->bs->reqs_lock);
    BdrvTrackedRequest *req;
    while ((req = bdrv_find_conflicting_request(self))) {
        assert(!self->active_owner);
        // Set under the lock before sleeping, so that a request searching meanwhile passes this
        // one over. If A waits for B, then B does not wait for A, and one of the two can finish.
        self->waiting_for = req;
        zuvo_co_queue_wait_impl(&req->wait_queue, &lock, (CoQueueWaitFlags)0);
        self->waiting_for = nullptr;
    }
}

// The mark comes before the wait: from then on new overlapping requests queue behind this one,
// while it waits for those already in flight. With the order reversed, a newcomer could slip in
// between. active_owner records that the waiting is over.
void coroutine_fn bdrv_make_request_serialising(BdrvTrackedRequest *req, uint64_t align)
{
    ZUVO_LOCK_GUARD(&req->bs->reqs_lock);
    tracked_request_set_serialising(req, align);
    bdrv_wait_serialising_requests_locked(req);
    req->active_owner = true;
}

// Registers a request that lives in the caller's frame, so tracked_request_end must run before
// that frame goes away. The overlap range starts as the exact range given and is widened later if
// the request becomes serialising. The call may sleep.
void coroutine_fn tracked_request_begin(BdrvTrackedRequest *req, BlockDriverState *bs,
                                        int64_t offset, int64_t bytes, BdrvTrackedRequestType type)
{
    assert_request_in_range(offset, bytes, nullptr, 0);
    *req = {};
    req->bs = bs;
    req->offset = offset;
    req->bytes = bytes;
    req->type = type;
    req->overlap_offset = offset;
    req->overlap_bytes = bytes;
    req->co = zuvo_coroutine_self();
    zuvo_co_queue_init(&req->wait_queue);

    ZUVO_LOCK_GUARD(&bs->reqs_lock);
    ZLIST_INSERT_HEAD(&bs->tracked_requests, req, list);
    // A new request is not serialising, so only a serialising one can be
    // in its way; requests become serialising under this lock, and one
    // that no longer counts has finished its I/O.
    if (zatomic_read(&bs->serialising_in_flight)) {
        bdrv_wait_serialising_requests_locked(req);
    }
}

void coroutine_fn tracked_request_end(BdrvTrackedRequest *req)
{
    if (req->serialising) {
        zatomic_dec(&req->bs->serialising_in_flight);
    }
    // The request leaves the list before its waiters are woken. A waiter that still found it there
    // would sleep again on a queue that nobody restarts. Once it is off the list no new waiter can
    // join, so the queue can be restarted without the lock.
    zuvo_mutex_lock(&req->bs->reqs_lock);
    ZLIST_REMOVE(req, list);
    zuvo_mutex_unlock(&req->bs->reqs_lock);
    // The woken requests search the list again from its head.
    zuvo_co_queue_restart_all(&req->wait_queue);
}

// Finds the request by the coroutine that began it. New requests go in at the head of the list, so
// a coroutine with several gets the one begun last. The result is null if it has none on this
// node.
BdrvTrackedRequest *coroutine_fn bdrv_co_get_self_request(BlockDriverState *bs)
{
    Coroutine *self = zuvo_coroutine_self();
    ZUVO_LOCK_GUARD(&bs->reqs_lock);
    BdrvTrackedRequest *req;
    ZLIST_FOREACH(req, &bs->tracked_requests, list)
    {
        if (req->co == self) {
            return req;
        }
    }
    return nullptr;
}

// The cluster size a serialising request of BS is widened to.
static int64_t coroutine_fn bdrv_serialising_cluster_size(BlockDriverState *bs)
{
    BlockDriverInfo bdi;
    // A driver that cannot tell its cluster size, or reports 0, leaves the request alignment as
    // the unit, so the serialising range still covers whole blocks.
    if (bdrv_co_get_info(bs, &bdi) < 0 || bdi.cluster_size == 0) {
        return bs->bl.request_alignment;
    }
    return bdi.cluster_size;
}

// ---- Padding ----

bool bdrv_init_padding(BlockDriverState *bs, int64_t offset, int64_t bytes, bool write,
                       BdrvRequestPadding *pad)
{
    int64_t align = bs->bl.request_alignment;
    assert_request_in_range(offset, bytes, nullptr, 0);
    assert(is_power_of_2(align) && align <= 0x40000000);

    *pad = {};
    // With align 512, offset 100 and bytes 1000 the head is 100. The end, 1100, lies 76 bytes past
    // a boundary, so the remainder 76 is turned into a tail of 512 - 76 = 436, the bytes missing
    // up to the next boundary.
    pad->head = offset & (align - 1);
    pad->tail = (offset + bytes) & (align - 1);
    if (pad->tail) {
        pad->tail = align - pad->tail;
    }
    if (!pad->head && !pad->tail) {
        return false;
    }
    // An empty request at an unaligned offset would get a head and a tail around nothing. The read
    // and write entry points return before they get here with one.
    assert(bytes);

    int64_t sum = pad->head + bytes + pad->tail;
    // Two blocks are needed just when the head and the tail lie in different ones. At align 512
    // and offset 100, 1000 bytes give sum 1536: two blocks, with a whole one between them, so two
    // reads. 700 bytes give sum 1024: the two blocks adjoin and one read fetches both. 50 bytes
    // give sum 512: one block holds both edges.
    pad->buf_len = (sum > align && pad->head && pad->tail) ? 2 * align : align;
    pad->buf = static_cast<uint8_t *>(zuvo_blockalign(bs, pad->buf_len));
    pad->merge_reads = sum == (int64_t)pad->buf_len;
    // The tail block is the last one of the buffer: the second of two, or the same block as the
    // head where there is one.
    if (pad->tail) {
        pad->tail_buf = pad->buf + pad->buf_len - align;
    }
    pad->write = write;
    return true;
}

// Builds the vector of the widened request: the head from the start of pad->buf, the caller's
// elements, and the tail from the end of pad->buf. What is set up here stays in pad until
// bdrv_padding_finalize releases it.
int bdrv_create_padded_ziov(BlockDriverState *bs, BdrvRequestPadding *pad, struct iovec *iov,
                            int niov, size_t iov_offset, size_t bytes)
{
    assert(niov <= BDRV_IOV_MAX);
    if (bytes > SIZE_MAX - pad->head - pad->tail) {
        return -EINVAL;
    }

    int padded_niov = !!pad->head + niov + !!pad->tail;
    zuvo_iovec_init(&pad->local_ziov, MIN(padded_niov, BDRV_IOV_MAX));
    if (pad->head) {
        zuvo_iovec_add(&pad->local_ziov, pad->buf, pad->head);
    }

    // Over the limit: the first caller elements become one bounce buffer.
    int surplus = padded_niov - MIN(padded_niov, BDRV_IOV_MAX);
    assert(surplus <= !!pad->head + !!pad->tail);
    if (surplus > 0) {
        // Merging n elements into one saves n - 1, hence one more than the surplus. If the limit
        // were 1024 and the caller brought 1024 elements, a head and a tail would make 1026. The
        // surplus is 2, so three elements merge, and 1 + 1 + 1021 + 1 is 1024 again.
        int collapse_count = surplus + 1;
        zuvo_iovec_init(&pad->pre_collapse_ziov, collapse_count);
        zuvo_iovec_concat_iov(&pad->pre_collapse_ziov, iov, collapse_count, iov_offset, SIZE_MAX);
        iov += collapse_count;
        // The offset belonged to the first element, which is now in the collapsed vector. Kept, it
        // would skip bytes of the next one.
        iov_offset = 0;
        niov -= collapse_count;
        bytes -= pad->pre_collapse_ziov.size;

        pad->collapse_len = pad->pre_collapse_ziov.size;
        pad->collapse_bounce_buf = static_cast<uint8_t *>(zuvo_blockalign(bs, pad->collapse_len));
        // A write needs its data in the bounce buffer before the I/O. A read fills the buffer
        // later, and pre_collapse_ziov is kept so that the data can be copied out to the caller's
        // elements at the end.
        if (pad->write) {
            zuvo_iovec_to_buf(&pad->pre_collapse_ziov, 0, pad->collapse_bounce_buf,
                              pad->collapse_len);
        }
        zuvo_iovec_add(&pad->local_ziov, pad->collapse_bounce_buf, pad->collapse_len);
    }

    zuvo_iovec_concat_iov(&pad->local_ziov, iov, niov, iov_offset, bytes);
    // The tail takes the last bytes of the buffer, where the read of the old block puts them. With
    // a buffer of 1024 and a tail of 436 it starts at byte 588.
    if (pad->tail) {
        zuvo_iovec_add(&pad->local_ziov, pad->buf + pad->buf_len - pad->tail, pad->tail);
    }
    assert(pad->local_ziov.niov == MIN(padded_niov, BDRV_IOV_MAX));
    return 0;
}

// Widens the request in place: vector, offset and length are replaced by the padded ones. After
// success the caller finalizes pad, which does nothing if no padding was needed. After an error it
// must leave pad alone: a failed range check returns before pad is set, and a failed vector has
// been finalized here.
int bdrv_pad_request(BlockDriverState *bs, ZUVOIOVector **ziov, size_t *ziov_offset,
                     int64_t *offset, int64_t *bytes, bool write, BdrvRequestPadding *pad,
                     bool *padded, BdrvRequestFlags *flags)
{
    int ret = bdrv_check_request32(*offset, *bytes, *ziov, *ziov_offset);
    if (ret < 0) {
        return ret;
    }
    if (!bdrv_init_padding(bs, *offset, *bytes, write, pad)) {
        if (padded) {
            *padded = false;
        }
        return 0;
    }

    // A prefetch has no vector and is widened without one.
    if (*ziov) {
        size_t head, tail;
        int niov;
        // This head is the number of bytes to skip in the first element of the caller's slice, not
        // the head of the padding. The slice's tail is not used further, because the number of
        // bytes passed on bounds the end.
        struct iovec *iov = zuvo_iovec_slice(*ziov, *ziov_offset, *bytes, &head, &tail, &niov);
        ret = bdrv_create_padded_ziov(bs, pad, iov, niov, head, *bytes);
        if (ret < 0) {
            bdrv_padding_finalize(pad);
            return ret;
        }
        *ziov = &pad->local_ziov;
        *ziov_offset = 0;
    }

    *offset -= pad->head;
    *bytes += pad->head + pad->tail;
    if (padded) {
        *padded = true;
    }
    if (flags) {
        // The padded vector holds our own buffers too.
        *flags &= ~BDRV_REQ_REGISTERED_BUF;
    }
    return 0;
}

// Loads the old contents of the edge blocks into pad->buf, so that the write can put them back
// around the new data. It must directly follow bdrv_make_request_serialising with the node's
// alignment: the reads take their positions from the overlap range, which a wider serialising unit
// would shift.
int coroutine_fn bdrv_padding_rmw_read(BdrvChild *child, BdrvTrackedRequest *req,
                                       BdrvRequestPadding *pad, bool zero_middle)
{
    BlockDriverState *bs = child->bs;
    int64_t align = bs->bl.request_alignment;
    ZUVOIOVector local_ziov;
    int ret;

    assert(req->serialising && pad->buf);

    if (pad->head || pad->merge_reads) {
        // A merged read fills the whole buffer in one go, even without a head: offset 0 with 100
        // bytes at align 512 has just a tail, but its single block is read here. Otherwise this
        // reads the head block alone.
        int64_t bytes = pad->merge_reads ? pad->buf_len : align;
        zuvo_iovec_init_buf(&local_ziov, pad->buf, bytes);
        if (pad->head) {
            bdrv_co_debug_event(bs, BLKDBG_PWRITEV_RMW_HEAD);
        }
        if (pad->merge_reads && pad->tail) {
            bdrv_co_debug_event(bs, BLKDBG_PWRITEV_RMW_TAIL);
        }
        // The flags are 0, so this internal read does not start copy-on-read, even on a node that
        // has it switched on.
        ret = bdrv_aligned_preadv(child, req, req->overlap_offset, bytes, align, &local_ziov, 0, 0);
        if (ret < 0) {
            return ret;
        }
        if (pad->head) {
            bdrv_co_debug_event(bs, BLKDBG_PWRITEV_RMW_AFTER_HEAD);
        }
        if (pad->merge_reads && pad->tail) {
            bdrv_co_debug_event(bs, BLKDBG_PWRITEV_RMW_AFTER_TAIL);
        }
    }

    if (pad->tail && !pad->merge_reads) {
        zuvo_iovec_init_buf(&local_ziov, pad->tail_buf, align);
        bdrv_co_debug_event(bs, BLKDBG_PWRITEV_RMW_TAIL);
        // The tail block is the last one of the overlap range. For offset 100 and 1000 bytes at
        // align 512 the range is 0..1536, and this reads from 1024.
        ret = bdrv_aligned_preadv(child, req, req->overlap_offset + req->overlap_bytes - align,
                                  align, align, &local_ziov, 0, 0);
        if (ret < 0) {
            return ret;
        }
        bdrv_co_debug_event(bs, BLKDBG_PWRITEV_RMW_AFTER_TAIL);
    }

    if (zero_middle) {
        // Clears both blocks in one step, since the requested bytes lie next to each other in the
        // buffer. With head 100, tail 436 and a buffer of 1024, bytes 100 to 587 become zero and
        // the old edges stay.
        memset(pad->buf + pad->head, 0, pad->buf_len - pad->head - pad->tail);
    }
    return 0;
}

// Releases what the padding set up and resets pad, so a second call does nothing. For a read it is
// also the last step of the data path: collapsed elements get their data here, so it must run
// before the caller looks at its buffers.
void bdrv_padding_finalize(BdrvRequestPadding *pad)
{
    if (pad->collapse_bounce_buf) {
        if (!pad->write) {
            // A read lands in the bounce buffer: hand it to the caller.
            zuvo_iovec_from_buf(&pad->pre_collapse_ziov, 0, pad->collapse_bounce_buf,
                                pad->collapse_len);
        }
        zuvo_vfree(pad->collapse_bounce_buf);
        zuvo_iovec_destroy(&pad->pre_collapse_ziov);
    }
    if (pad->buf) {
        zuvo_vfree(pad->buf);
        zuvo_iovec_destroy(&pad->local_ziov);
    }
    *pad = {};
}

// ---- Driver calls ----

// The flush that stands in for force-unit-access.  The write it follows
// counts for the write generation only when its request completes, after
// this flush: without the count here, a first write after a flush would
// find the generations equal and its flush would never reach the disk.
static int coroutine_fn bdrv_co_flush_written(BlockDriverState *bs)
{
    zatomic_inc(&bs->write_gen);
    return bdrv_co_flush(bs);
}

void bdrv_co_io_em_complete(void *opaque, int ret)
{
    CoroutineIOCompletion *co = static_cast<CoroutineIOCompletion *>(opaque);
    // The result is stored before the wake, because the coroutine reads it as soon as it runs, and
    // the structure lives in that coroutine's frame.
    co->ret = ret;
    aio_co_wake(co->coroutine);
}

// The result of a driver's asynchronous request ACB, started with CO as
// its completion's argument; a request the driver did not start fails.
static int coroutine_fn bdrv_co_aio_wait(BlockAIOCB *acb, CoroutineIOCompletion *co)
{
    if (!acb) {
        return -EIO;
    }
    // The coroutine sleeps here until bdrv_co_io_em_complete wakes it, so co->ret has been set by
    // the time it is returned.
    zuvo_coroutine_yield();
    return co->ret;
}

// Uses the first read entry point that the driver has, from the most capable to the plainest. The
// part variant takes ziov_offset itself; the others get a vector of exactly the requested bytes.
// Nothing is split or aligned here, so the caller must have kept to the node's limits.
int coroutine_fn bdrv_driver_preadv(BlockDriverState *bs, int64_t offset, int64_t bytes,
                                    ZUVOIOVector *ziov, size_t ziov_offset, BdrvRequestFlags flags)
{
    BlockDriver *drv = bs->drv;
    assert_request_in_range(offset, bytes, ziov, ziov_offset);
    if (!drv) {
        return -ENOMEDIUM;
    }
    // The registered-buffer mark is a hint: a driver that does not know
    // it does not see it.
    assert(!(flags & ~(bs->supported_read_flags | BDRV_REQ_REGISTERED_BUF)));
    flags &= bs->supported_read_flags;

    if (drv->bdrv_co_preadv_part) {
        return drv->bdrv_co_preadv_part(bs, offset, bytes, ziov, ziov_offset, flags);
    }

    ZUVOIOVector local_ziov;
    if (ziov_offset > 0 || (size_t)bytes != ziov->size) {
        zuvo_iovec_init_slice(&local_ziov, ziov, ziov_offset, bytes);
        ziov = &local_ziov;
    }

    int ret;
    if (drv->bdrv_co_preadv) {
        ret = drv->bdrv_co_preadv(bs, offset, bytes, ziov, flags);
    } else if (drv->bdrv_aio_preadv) {
        CoroutineIOCompletion co = {.coroutine = zuvo_coroutine_self()};
        ret = bdrv_co_aio_wait(
            drv->bdrv_aio_preadv(bs, offset, bytes, ziov, flags, bdrv_co_io_em_complete, &co), &co);
    } else if (drv->bdrv_co_readv) {
        // This interface counts in sectors. Without the alignment the divisions below would drop
        // the odd bytes.
        assert(IS_POW2_ALIGNED(offset, BDRV_SECTOR_SIZE));
        assert(IS_POW2_ALIGNED(bytes, BDRV_SECTOR_SIZE));
        assert(bytes <= BDRV_REQUEST_MAX_BYTES);
        ret = drv->bdrv_co_readv(bs, offset / BDRV_SECTOR_SIZE, bytes / BDRV_SECTOR_SIZE, ziov);
    } else {
        // A driver without any read operation.
        ret = -ENOTSUP;
    }

    // The pointer tells whether a slice was made. Without one local_ziov was not initialised and
    // must not be destroyed.
    if (ziov == &local_ziov) {
        zuvo_iovec_destroy(&local_ziov);
    }
    return ret;
}

// Picks the driver's write entry point as the read does and adds force-unit-access where the
// driver lacks it. A request split by the caller therefore has to decide which of its pieces carry
// BDRV_REQ_FUA, or each of them would be flushed.
int coroutine_fn bdrv_driver_pwritev(BlockDriverState *bs, int64_t offset, int64_t bytes,
                                     ZUVOIOVector *ziov, size_t ziov_offset, BdrvRequestFlags flags)
{
    BlockDriver *drv = bs->drv;
    assert_request_in_range(offset, bytes, ziov, ziov_offset);
    if (!drv) {
        return -ENOMEDIUM;
    }

    bool emulate_fua = false;
    // A node opened without flushes drops the request for stable storage here, before emulation is
    // considered, so no flush is issued for it.
    if (bs->open_flags & BDRV_OPEN_NO_FLUSH) {
        flags &= ~BDRV_REQ_FUA;
    }
    // This has to come before the mask below, which would remove an unsupported BDRV_REQ_FUA and
    // leave no trace that a flush is owed.
    if ((flags & BDRV_REQ_FUA) && !(bs->supported_write_flags & BDRV_REQ_FUA)) {
        flags &= ~BDRV_REQ_FUA;
        emulate_fua = true;
    }
    flags &= bs->supported_write_flags;

    ZUVOIOVector local_ziov;
    int ret;
    if (drv->bdrv_co_pwritev_part) {
        ret = drv->bdrv_co_pwritev_part(bs, offset, bytes, ziov, ziov_offset, flags);
    } else {
        if (ziov_offset > 0 || (size_t)bytes != ziov->size) {
            zuvo_iovec_init_slice(&local_ziov, ziov, ziov_offset, bytes);
            ziov = &local_ziov;
        }
        if (drv->bdrv_co_pwritev) {
            ret = drv->bdrv_co_pwritev(bs, offset, bytes, ziov, flags);
        } else if (drv->bdrv_aio_pwritev) {
            CoroutineIOCompletion co = {.coroutine = zuvo_coroutine_self()};
            ret = bdrv_co_aio_wait(
                drv->bdrv_aio_pwritev(bs, offset, bytes, ziov, flags, bdrv_co_io_em_complete, &co),
                &co);
        } else if (drv->bdrv_co_writev) {
            assert(IS_POW2_ALIGNED(offset, BDRV_SECTOR_SIZE));
            assert(IS_POW2_ALIGNED(bytes, BDRV_SECTOR_SIZE));
            assert(bytes <= BDRV_REQUEST_MAX_BYTES);
            ret = drv->bdrv_co_writev(bs, offset / BDRV_SECTOR_SIZE, bytes / BDRV_SECTOR_SIZE, ziov,
                                      flags);
        } else {
            // A driver without any write operation.
            ret = -ENOTSUP;
        }
    }

    // The flush follows a successful write, and its error becomes the result of the write: the
    // caller asked for data on stable storage, not merely for data handed over.
    if (ret == 0 && emulate_fua) {
        ret = bdrv_co_flush_written(bs);
    }
    if (ziov == &local_ziov) {
        zuvo_iovec_destroy(&local_ziov);
    }
    return ret;
}

// Compression has no fallback: a driver without an entry point for it gives -ENOTSUP, and the data
// is not written uncompressed instead. The range goes to the driver in one call, whatever the
// node's transfer limit.
static int coroutine_fn bdrv_driver_pwritev_compressed(BlockDriverState *bs, int64_t offset,
                                                       int64_t bytes, ZUVOIOVector *ziov,
                                                       size_t ziov_offset)
{
    BlockDriver *drv = bs->drv;
    assert_request_in_range(offset, bytes, ziov, ziov_offset);
    if (!drv) {
        return -ENOMEDIUM;
    }
    if (!drv->bdrv_co_pwritev_compressed_part && !drv->bdrv_co_pwritev_compressed) {
        return -ENOTSUP;
    }
    if (drv->bdrv_co_pwritev_compressed_part) {
        return drv->bdrv_co_pwritev_compressed_part(bs, offset, bytes, ziov, ziov_offset);
    }
    if (ziov_offset == 0) {
        return drv->bdrv_co_pwritev_compressed(bs, offset, bytes, ziov);
    }
    ZUVOIOVector local_ziov;
    zuvo_iovec_init_slice(&local_ziov, ziov, ziov_offset, bytes);
    int ret = drv->bdrv_co_pwritev_compressed(bs, offset, bytes, &local_ziov);
    zuvo_iovec_destroy(&local_ziov);
    return ret;
}

// ---- Copy-on-read ----

void coroutine_fn bdrv_round_to_subclusters(BlockDriverState *bs, int64_t offset, int64_t bytes,
                                            int64_t *align_offset, int64_t *align_bytes)
{
    BlockDriverInfo bdi;
    if (bdrv_co_get_info(bs, &bdi) < 0 || bdi.subcluster_size == 0) {
        *align_offset = offset;
        *align_bytes = bytes;
        return;
    }
    // The distance to the rounded start is added before the length is rounded, or a request that
    // crosses a boundary would be covered too short. With subclusters of 65536, offset 70000 and
    // 100 bytes, the start is 65536 and 4464 + 100 rounds up to 65536.
    int64_t c = bdi.subcluster_size;
    *align_offset = ROUND_DOWN_ANY(offset, c);
    *align_bytes = ROUND_UP_ANY(offset - *align_offset + bytes, c);
}

// Walks the rounded range in pieces. An unallocated piece is read into a bounce buffer, written
// back to the same node and then copied to the caller; an allocated one is read straight into the
// caller's vector. The request must be serialising already, or the write-back could replace newer
// data. The write-back calls the driver level directly, so it does not pass through
// bdrv_co_write_req_done.
int coroutine_fn bdrv_co_do_copy_on_readv(BdrvChild *child, int64_t offset, int64_t bytes,
                                          ZUVOIOVector *ziov, size_t ziov_offset, int flags)
{
    BlockDriverState *bs = child->bs;
    BlockDriver *drv = bs->drv;
    int64_t max_transfer = min_non_zero(bs->bl.max_transfer, BDRV_REQUEST_MAX_BYTES);
    uint8_t *bounce_buffer = nullptr;
    int64_t progress = 0;
    int ret = 0;

    assert_request_in_range(offset, bytes, ziov, ziov_offset);
    if (!drv) {
        return -ENOMEDIUM;
    }

    // An inactive node may not be written: everything counts as allocated.
    bool skip_write = bs->open_flags & BDRV_OPEN_INACTIVE;

    int64_t align_offset, align_bytes;
    bdrv_round_to_subclusters(bs, offset, bytes, &align_offset, &align_bytes);
    trace_bdrv_co_do_copy_on_readv(bs, offset, bytes, align_offset, align_bytes);
    // The bytes in front of the caller's range, 4464 for offset 70000 and subclusters of 65536.
    // They count for the first piece and are zero after it.
    int64_t skip_bytes = offset - align_offset;

    while (align_bytes) {
        int64_t pnum;
        if (skip_write) {
            ret = 1;
            pnum = MIN(align_bytes, max_transfer);
        } else {
            ret = bdrv_co_is_allocated(bs, align_offset, MIN(align_bytes, max_transfer), &pnum);
            if (ret < 0) {
                // An unknown status copies: safe, only slower.
                ret = 0;
                pnum = MIN(align_bytes, max_transfer);
            }
            if (!ret && !pnum) {
                // The image ends inside the rounded range, after the
                // caller's part of it.
                assert(progress >= bytes);
                break;
            }
            // The first piece has to reach past the rounding in front, or the number of bytes to
            // hand to the caller would not be positive.
            assert(skip_bytes < pnum);
        }

        if (ret <= 0) {
            pnum = MIN(pnum, BDRV_BOUNCE_MAX_BYTES);
            if (!bounce_buffer) {
                // The buffer is allocated once, for later pieces too: either this piece or what
                // remains after it is the larger. With 64 KiB now and 1 MiB in total that is 960
                // KiB, then capped at the longest piece there can be.
                int64_t need = MAX(pnum, align_bytes - pnum);
                int64_t allowed = MIN(max_transfer, BDRV_BOUNCE_MAX_BYTES);
                bounce_buffer = static_cast<uint8_t *>(zuvo_try_blockalign(bs, MIN(need, allowed)));
                if (!bounce_buffer) {
                    ret = -ENOMEM;
                    goto out;
                }
            }
            ZUVOIOVector local_ziov;
            zuvo_iovec_init_buf(&local_ziov, bounce_buffer, pnum);

            ret = bdrv_driver_preadv(bs, align_offset, pnum, &local_ziov, 0, 0);
            if (ret < 0) {
                goto out;
            }
            bdrv_co_debug_event(bs, BLKDBG_COR_WRITE);
            // A piece that reads as zero is stored through the driver's zero operation instead of
            // as data. Both ways carry BDRV_REQ_WRITE_UNCHANGED, since what a reader of the node
            // sees stays the same.
            if (drv->bdrv_co_pwrite_zeroes && buffer_is_zero_ool(bounce_buffer, pnum)) {
                ret = bdrv_co_do_pwrite_zeroes(bs, align_offset, pnum, BDRV_REQ_WRITE_UNCHANGED);
            } else {
                ret = bdrv_driver_pwritev(bs, align_offset, pnum, &local_ziov, 0,
                                          BDRV_REQ_WRITE_UNCHANGED);
            }
            if (ret < 0) {
                goto out;
            }
            // A prefetch has done its work once the data is in the node. It may have no vector, so
            // nothing may be copied out for it.
            if (!(flags & BDRV_REQ_PREFETCH)) {
                zuvo_iovec_from_buf(ziov, ziov_offset + progress, bounce_buffer + skip_bytes,
                                    MIN(pnum - skip_bytes, bytes - progress));
            }
        } else if (!(flags & BDRV_REQ_PREFETCH)) {
            // progress counts the caller's bytes and so serves as the offset into both the request
            // and the vector. The minimum cuts off the rounding behind the caller's end.
            ret =
                bdrv_driver_preadv(bs, offset + progress, MIN(pnum - skip_bytes, bytes - progress),
                                   ziov, ziov_offset + progress, 0);
            if (ret < 0) {
                goto out;
            }
        }

        align_offset += pnum;
        align_bytes -= pnum;
        // The rounding in front is not the caller's data: a first piece of 65536 bytes with 4464
        // to skip moves progress by 61072.
        progress += pnum - skip_bytes;
        skip_bytes = 0;
    }
    ret = 0;

out:
    zuvo_vfree(bounce_buffer);
    return ret;
}

// ---- Aligned reads ----

int coroutine_fn bdrv_aligned_preadv(BdrvChild *child, BdrvTrackedRequest *req, int64_t offset,
                                     int64_t bytes, int64_t align, ZUVOIOVector *ziov,
                                     size_t ziov_offset, BdrvRequestFlags flags)
{
    BlockDriverState *bs = child->bs;
    int ret = 0;

    assert_request_in_range(offset, bytes, ziov, ziov_offset);
    assert(is_power_of_2(align));
    assert(IS_POW2_ALIGNED(offset, align) && IS_POW2_ALIGNED(bytes, align));
    assert(!(bs->open_flags & BDRV_OPEN_NO_IO));
    assert(!(flags & ~(BDRV_REQ_COPY_ON_READ | BDRV_REQ_PREFETCH | BDRV_REQ_REGISTERED_BUF)));

    int64_t max_transfer = request_max_transfer(bs, align);

    if (flags & BDRV_REQ_COPY_ON_READ) {
        // Serialising comes before the allocation query. An overlapping write could otherwise
        // allocate the cluster after the query, and the copy would then overwrite it with old
        // data.
        bdrv_make_request_serialising(req, bdrv_serialising_cluster_size(bs));
        int64_t pnum;
        ret = bdrv_co_is_allocated(bs, offset, bytes, &pnum);
        if (ret < 0) {
            return ret;
        }
        // A range that is allocated just in part takes the copying path as well, which sorts it
        // out piece by piece. A fully allocated one goes on as an ordinary read, and a prefetch of
        // it has nothing left to do.
        if (!ret || pnum != bytes) {
            return bdrv_co_do_copy_on_readv(child, offset, bytes, ziov, ziov_offset, flags);
        }
        if (flags & BDRV_REQ_PREFETCH) {
            return 0;
        }
        // Copy-on-read is settled at this point, and the flag must not reach the driver call,
        // which asserts that it gets supported flags.
        flags &= ~BDRV_REQ_COPY_ON_READ;
    }

    int64_t total = bdrv_co_getlength(bs);
    if (total < 0) {
        return total;
    }
    assert(!(flags & ~(bs->supported_read_flags | BDRV_REQ_REGISTERED_BUF)));

    // Past the end the driver is asked only up to the aligned end.
    int64_t max_bytes = ROUND_UP(MAX(0, total - offset), align);
    if (bytes <= max_bytes && bytes <= max_transfer) {
        return bdrv_driver_preadv(bs, offset, bytes, ziov, ziov_offset, flags);
    }

    // With a length of 1000, align 512, offset 512 and 2048 bytes wanted, max_bytes is 488 rounded
    // up to 512. The driver reads 512 bytes and the other 1536 are cleared. A read that starts at
    // or after the end is cleared without a driver call.
    int64_t remaining = bytes;
    while (remaining) {
        int64_t done = bytes - remaining;
        int64_t num;
        if (max_bytes) {
            num = MIN(remaining, MIN(max_bytes, max_transfer));
            assert(num);
            ret = bdrv_driver_preadv(bs, offset + done, num, ziov, ziov_offset + done, flags);
            max_bytes -= num;
        } else {
            num = remaining;
            zuvo_iovec_memset(ziov, ziov_offset + done, 0, num);
            ret = 0;
        }
        if (ret < 0) {
            return ret;
        }
        remaining -= num;
    }
    return 0;
}

// ---- Reads ----

int coroutine_fn bdrv_co_preadv_part(BdrvChild *child, int64_t offset, int64_t bytes,
                                     ZUVOIOVector *ziov, size_t ziov_offset, BdrvRequestFlags flags)
{
    BlockDriverState *bs = child->bs;
    trace_bdrv_co_preadv_part(bs, offset, bytes, flags);

    if (!bdrv_co_is_inserted(bs)) {
        return -ENOMEDIUM;
    }
    int ret = bdrv_check_request32(offset, bytes, ziov, ziov_offset);
    if (ret < 0) {
        return ret;
    }
    if (bytes == 0 && !IS_POW2_ALIGNED(offset, bs->bl.request_alignment)) {
        // Nothing to read, and nothing aligned to give the driver.
        return 0;
    }

    // From here on there is no early return: the count has to be taken back on each path, a failed
    // padding included.
    bdrv_inc_in_flight(bs);
    if (zatomic_read(&bs->copy_on_read)) {
        flags |= BDRV_REQ_COPY_ON_READ;
    }

    // An aligned request needs no padding: nothing to set up or free.
    int64_t align = bs->bl.request_alignment;
    assert(is_power_of_2(align));
    // One mask tests both values, since a low bit set in either shows up in the combination.
    // Offset 4096 and 512 bytes at align 4096 give 4608, whose low bits are 512, so the request is
    // padded.
    bool aligned = !((offset | bytes) & (align - 1));
    BdrvRequestPadding pad;
    if (!aligned) {
        ret = bdrv_pad_request(bs, &ziov, &ziov_offset, &offset, &bytes, false, &pad, nullptr,
                               &flags);
    }
    if (ret == 0) {
        BdrvTrackedRequest req;
        // The padding has already replaced offset and bytes, so the widened range is what gets
        // registered and what other requests are checked against.
        tracked_request_begin(&req, bs, offset, bytes, BDRV_TRACKED_READ);
        ret = bdrv_aligned_preadv(child, &req, offset, bytes, align, ziov, ziov_offset, flags);
        tracked_request_end(&req);
        if (!aligned) {
            bdrv_padding_finalize(&pad);
        }
    }

    bdrv_dec_in_flight(bs);
    return ret;
}

int coroutine_fn bdrv_co_preadv(BdrvChild *child, int64_t offset, int64_t bytes, ZUVOIOVector *ziov,
                                BdrvRequestFlags flags)
{
    return bdrv_co_preadv_part(child, offset, bytes, ziov, 0, flags);
}

// The vector lives in this frame, which is enough because the call returns after the read is
// finished. The caller must hold the block graph for reading.
int coroutine_fn bdrv_co_pread(BdrvChild *child, int64_t offset, int64_t bytes, void *buf,
                               BdrvRequestFlags flags)
{
    assert_bdrv_graph_readable();
    ZUVOIOVector ziov;
    zuvo_iovec_init_buf(&ziov, buf, bytes);
    return bdrv_co_preadv(child, offset, bytes, &ziov, flags);
}

// ---- Around write-like requests ----

int coroutine_fn bdrv_co_write_req_prepare(BdrvChild *child, int64_t offset, int64_t bytes,
                                           BdrvTrackedRequest *req, int flags)
{
    BlockDriverState *bs = child->bs;
    assert_request_in_range(offset, bytes, nullptr, 0);

    // A read-only node is an error the caller can meet in normal running, so it gets a return
    // value. The conditions after it are duties of the calling code and are asserted.
    if (bdrv_is_read_only(bs)) {
        return -EPERM;
    }
    assert(!(bs->open_flags & BDRV_OPEN_INACTIVE));
    assert(!(bs->open_flags & BDRV_OPEN_NO_IO));
    assert(!(flags & ~BDRV_REQ_MASK));
    assert(!((flags & BDRV_REQ_NO_WAIT) && !(flags & BDRV_REQ_SERIALISING)));

    if (flags & BDRV_REQ_SERIALISING) {
        int64_t cluster = bdrv_serialising_cluster_size(bs);
        ZUVO_LOCK_GUARD(&bs->reqs_lock);
        tracked_request_set_serialising(req, cluster);
        // The search runs in the same lock section as the marking, so no request can register
        // between them. After -EBUSY the request stays marked as serialising until
        // tracked_request_end.
        if ((flags & BDRV_REQ_NO_WAIT) && bdrv_find_conflicting_request(req)) {
            return -EBUSY;
        }
        bdrv_wait_serialising_requests_locked(req);
    }
    // Without the flag the request waited when it was registered.

    assert(req->overlap_offset <= offset);
    assert(offset + bytes <= req->overlap_offset + req->overlap_bytes);
    // A write past the end makes the node grow in bdrv_co_write_req_done, so it needs the
    // permission to resize.
    assert(offset + bytes <= bs->total_sectors * BDRV_SECTOR_SIZE ||
           (child->perm & BLK_PERM_RESIZE));

    switch (req->type) {
    case BDRV_TRACKED_WRITE:
    case BDRV_TRACKED_DISCARD:
        // Storing what the node already shows, as copy-on-read does, needs just the weaker
        // permission. Full write permission covers it too.
        if (flags & BDRV_REQ_WRITE_UNCHANGED) {
            assert(child->perm & (BLK_PERM_WRITE_UNCHANGED | BLK_PERM_WRITE));
        } else {
            assert(child->perm & BLK_PERM_WRITE);
        }
        bdrv_write_threshold_check_write(bs, offset, bytes);
        return 0;
    case BDRV_TRACKED_TRUNCATE:
        assert(child->perm & BLK_PERM_RESIZE);
        return 0;
    default:
        abort();
    }
}

// Settles the node's state after the I/O. The size grows on success alone, while the generation
// and the dirty bits are updated for a failure too. The generation makes the next bdrv_co_flush
// reach the disk.
void coroutine_fn bdrv_co_write_req_done(BdrvChild *child, int64_t offset, int64_t bytes,
                                         BdrvTrackedRequest *req, int ret)
{
    BlockDriverState *bs = child->bs;
    assert_request_in_range(offset, bytes, nullptr, 0);
    // The node's size is kept in sectors, so a partial last sector counts as a whole one: with
    // sectors of 512 bytes an end at 1000 gives 2.
    int64_t end_sector = DIV_ROUND_UP(offset + bytes, BDRV_SECTOR_SIZE);

    // Even a failed write may have changed the medium.
    zatomic_inc(&bs->write_gen);

    // A truncate sets the size in both directions, while a write can just raise it, and a discard
    // leaves it alone. The bitmaps are resized here, before bits are set below, so that they
    // already cover a range beyond the old end.
    if (ret == 0 && req->type != BDRV_TRACKED_DISCARD &&
        (req->type == BDRV_TRACKED_TRUNCATE || end_sector > bs->total_sectors)) {
        bs->total_sectors = end_sector;
        bdrv_co_parent_cb_resize(bs);
        bdrv_dirty_bitmap_truncate(bs, end_sector * BDRV_SECTOR_SIZE);
    }

    if (!req->bytes) {
        return;
    }
    switch (req->type) {
    case BDRV_TRACKED_WRITE: {
        uint64_t end = offset + bytes;
        uint64_t old = zatomic_read(&bs->wr_highest_offset);
        // Raises the highest offset without a lock. If another request stored a value in between,
        // the exchange returns it and the loop compares again. With old 4096 and end 8192, a
        // concurrent 16384 ends the loop, since the maximum is already higher.
        while (old < end) {
            uint64_t seen = zatomic_cmpxchg(&bs->wr_highest_offset, old, end);
            if (seen == old) {
                break;
            }
            old = seen;
        }
        bdrv_set_dirty(bs, offset, bytes);
        break;
    }
    case BDRV_TRACKED_DISCARD:
        bdrv_set_dirty(bs, offset, bytes);
        break;
    default:
        break;
    }
}

void coroutine_fn bdrv_co_parent_cb_resize(BlockDriverState *bs)
{
    bdrv_parent_cb_resize(bs);
}

// ---- Aligned writes ----

int coroutine_fn bdrv_aligned_pwritev(BdrvChild *child, BdrvTrackedRequest *req, int64_t offset,
                                      int64_t bytes, int64_t align, ZUVOIOVector *ziov,
                                      size_t ziov_offset, BdrvRequestFlags flags)
{
    BlockDriverState *bs = child->bs;
    BlockDriver *drv = bs->drv;

    assert_request_in_range(offset, bytes, ziov, ziov_offset);
    if (!drv) {
        return -ENOMEDIUM;
    }
    // A bitmap that may not change could not record this write, so the write is refused before the
    // preparation. Nothing has been touched, and the bookkeeping at the end is skipped.
    if (bdrv_has_readonly_bitmaps(bs)) {
        return -EPERM;
    }
    assert(is_power_of_2(align));
    assert(IS_POW2_ALIGNED(offset, align) && IS_POW2_ALIGNED(bytes, align));
    assert(!ziov || ziov_offset + bytes <= ziov->size);
    int64_t max_transfer = request_max_transfer(bs, align);

    int ret = bdrv_co_write_req_prepare(child, offset, bytes, req, flags);

    // The buffer is scanned just where it can pay off: the preparation went well, detection is on,
    // and the driver has a zero operation. A request that is already a zero write is left out.
    if (ret == 0 && bs->detect_zeroes != BLOCKDEV_DETECT_ZEROES_OPTIONS_OFF &&
        !(flags & BDRV_REQ_ZERO_WRITE) && drv->bdrv_co_pwrite_zeroes && ziov &&
        zuvo_iovec_is_zero(ziov, ziov_offset, bytes)) {
        flags |= BDRV_REQ_ZERO_WRITE;
        if (bs->detect_zeroes == BLOCKDEV_DETECT_ZEROES_OPTIONS_UNMAP) {
            flags |= BDRV_REQ_MAY_UNMAP;
        }
        // The zero write takes no buffer, and bdrv_co_do_pwrite_zeroes refuses the mark with
        // -EINVAL.
        flags &= ~BDRV_REQ_REGISTERED_BUF;
    }

    if (ret < 0) {
        // A refused preparation writes nothing.
    } else if (flags & BDRV_REQ_ZERO_WRITE) {
        // The zero case comes before the others because its ziov may be null, while the branches
        // below need data.
        bdrv_co_debug_event(bs, BLKDBG_PWRITEV_ZERO);
        ret = bdrv_co_do_pwrite_zeroes(bs, offset, bytes, flags);
    } else if (flags & BDRV_REQ_WRITE_COMPRESSED) {
        ret = bdrv_driver_pwritev_compressed(bs, offset, bytes, ziov, ziov_offset);
    } else if (bytes <= max_transfer) {
        bdrv_co_debug_event(bs, BLKDBG_PWRITEV);
        ret = bdrv_driver_pwritev(bs, offset, bytes, ziov, ziov_offset, flags);
    } else {
        bdrv_co_debug_event(bs, BLKDBG_PWRITEV);
        // With a limit of 65536, a write of 147456 bytes goes out as 65536, 65536 and 16384. A
        // driver with its own force-unit-access keeps the flag on each piece, since no flush at
        // the end would cover the earlier ones. The first failing piece ends the loop.
        for (int64_t done = 0; done < bytes;) {
            int64_t num = MIN(bytes - done, max_transfer);
            BdrvRequestFlags piece_flags = flags;
            // An emulated FUA flushes once, after the last piece.
            if (done + num < bytes && !(bs->supported_write_flags & BDRV_REQ_FUA)) {
                piece_flags &= ~BDRV_REQ_FUA;
            }
            ret =
                bdrv_driver_pwritev(bs, offset + done, num, ziov, ziov_offset + done, piece_flags);
            if (ret < 0) {
                break;
            }
            done += num;
        }
    }
    bdrv_co_debug_event(bs, BLKDBG_PWRITEV_DONE);

    // A positive result counts as success. It is made 0 because the bookkeeping and the callers
    // test for exactly 0, and a growing write would otherwise not update the size.
    if (ret > 0) {
        ret = 0;
    }
    bdrv_co_write_req_done(child, offset, bytes, req, ret);
    return ret;
}

// The zero write of a tracked request: the unaligned edges are written as
// data read back from the medium with their middle cleared, the aligned
// middle as zeroes.
static int coroutine_fn bdrv_co_do_zero_pwritev(BdrvChild *child, int64_t offset, int64_t bytes,
                                                BdrvRequestFlags flags, BdrvTrackedRequest *req)
{
    BlockDriverState *bs = child->bs;
    int64_t align = bs->bl.request_alignment;
    BdrvRequestPadding pad;
    ZUVOIOVector local_ziov;
    int ret = 0;

    // The mark goes because the edges are written from the padding's own buffer and the middle has
    // none.
    flags &= ~BDRV_REQ_REGISTERED_BUF;
    bool padding = bdrv_init_padding(bs, offset, bytes, true, &pad);
    if (padding) {
        assert(!(flags & BDRV_REQ_NO_WAIT));
        // The request was registered with its exact range. This widens it to whole blocks before
        // the edges are read, as bdrv_padding_rmw_read requires.
        bdrv_make_request_serialising(req, align);
        ret = bdrv_padding_rmw_read(child, req, &pad, true);
        if (ret < 0) {
            goto out;
        }
        // With align 512, offset 100 and 1500 bytes, the block at 0 is written as data: 100 old
        // bytes and 412 zeroes. After it offset is 512 and 1088 bytes remain.
        if (pad.head || pad.merge_reads) {
            int64_t aligned_offset = offset & ~(align - 1);
            int64_t write_bytes = pad.merge_reads ? pad.buf_len : align;
            zuvo_iovec_init_buf(&local_ziov, pad.buf, write_bytes);
            ret = bdrv_aligned_pwritev(child, req, aligned_offset, write_bytes, align, &local_ziov,
                                       0, flags & ~BDRV_REQ_ZERO_WRITE);
            // A merged buffer held the whole request, both edges included, so this one write
            // finished it.
            if (ret < 0 || pad.merge_reads) {
                goto out;
            }
            offset += write_bytes - pad.head;
            bytes -= write_bytes - pad.head;
        }
    }

    assert(!bytes || IS_POW2_ALIGNED(offset, align));
    // The whole blocks go out as zeroes without a buffer. Of the 1088 bytes left in the example
    // above, 1024 are written from 512 on, and 64 remain at 1536.
    if (bytes >= align) {
        int64_t aligned_bytes = bytes & ~(align - 1);
        ret = bdrv_aligned_pwritev(child, req, offset, aligned_bytes, align, nullptr, 0, flags);
        if (ret < 0) {
            goto out;
        }
        bytes -= aligned_bytes;
        offset += aligned_bytes;
    }

    assert(!bytes || IS_POW2_ALIGNED(offset, align));
    // What is left is shorter than a block, so there was a tail and tail_buf holds its old
    // contents. In the example 64 bytes and a tail of 448 make up the block of 512.
    if (bytes) {
        assert(align == (int64_t)pad.tail + bytes);
        zuvo_iovec_init_buf(&local_ziov, pad.tail_buf, align);
        ret = bdrv_aligned_pwritev(child, req, offset, align, align, &local_ziov, 0,
                                   flags & ~BDRV_REQ_ZERO_WRITE);
    }

out:
    bdrv_padding_finalize(&pad);
    return ret;
}

// ---- Writes ----

int coroutine_fn bdrv_co_pwritev_part(BdrvChild *child, int64_t offset, int64_t bytes,
                                      ZUVOIOVector *ziov, size_t ziov_offset,
                                      BdrvRequestFlags flags)
{
    BlockDriverState *bs = child->bs;
    trace_bdrv_co_pwritev_part(bs, offset, bytes, flags);

    if (!bdrv_co_is_inserted(bs)) {
        return -ENOMEDIUM;
    }
    // A zero write carries no data and may be longer than BDRV_REQUEST_MAX_BYTES;
    // bdrv_co_do_pwrite_zeroes cuts it to the driver's limits.
    int ret = (flags & BDRV_REQ_ZERO_WRITE)
                  ? bdrv_check_ziov_request(offset, bytes, ziov, ziov_offset, nullptr)
                  : bdrv_check_request32(offset, bytes, ziov, ziov_offset);
    if (ret < 0) {
        return ret;
    }

    int64_t align = bs->bl.request_alignment;
    // Unaligned edges have to be written as data, which is the fallback that this flag forbids, so
    // the request is refused before anything is done.
    if ((flags & BDRV_REQ_NO_FALLBACK) && !IS_POW2_ALIGNED(offset | bytes, align)) {
        return -ENOTSUP;
    }
    if (bytes == 0 && !IS_POW2_ALIGNED(offset, align)) {
        return 0;
    }

    BdrvRequestPadding pad;
    bool padded = false;
    if (!(flags & BDRV_REQ_ZERO_WRITE)) {
        // A padding failure returns before anything is counted.
        ret =
            bdrv_pad_request(bs, &ziov, &ziov_offset, &offset, &bytes, true, &pad, &padded, &flags);
        if (ret < 0) {
            return ret;
        }
    }

    bdrv_inc_in_flight(bs);
    BdrvTrackedRequest req;
    // A padded write registers its aligned range. A zero write registers the exact one and leaves
    // the widening to bdrv_co_do_zero_pwritev.
    tracked_request_begin(&req, bs, offset, bytes, BDRV_TRACKED_WRITE);

    if (flags & BDRV_REQ_ZERO_WRITE) {
        assert(!padded);
        ret = bdrv_co_do_zero_pwritev(child, offset, bytes, flags, &req);
    } else {
        if (padded) {
            // No overlapping request may change the edges between their
            // read and the write.
            assert(!(flags & BDRV_REQ_NO_WAIT));
            bdrv_make_request_serialising(&req, align);
            ret = bdrv_padding_rmw_read(child, &req, &pad, false);
        }
        // If the old edges could not be read, nothing is written: the buffer would put undefined
        // bytes around the caller's data. The bookkeeping in bdrv_aligned_pwritev does not run
        // either, as the medium was not changed.
        if (ret == 0) {
            ret = bdrv_aligned_pwritev(child, &req, offset, bytes, align, ziov, ziov_offset, flags);
        }
    }

    bdrv_padding_finalize(&pad);
    tracked_request_end(&req);
    bdrv_dec_in_flight(bs);
    return ret;
}

int coroutine_fn bdrv_co_pwritev(BdrvChild *child, int64_t offset, int64_t bytes,
                                 ZUVOIOVector *ziov, BdrvRequestFlags flags)
{
    return bdrv_co_pwritev_part(child, offset, bytes, ziov, 0, flags);
}

int coroutine_fn bdrv_co_pwrite(BdrvChild *child, int64_t offset, int64_t bytes, const void *buf,
                                BdrvRequestFlags flags)
{
    assert_bdrv_graph_readable();
    ZUVOIOVector ziov;
    // The vector type has no const form. The cast is sound as long as the write path just reads
    // from the buffer.
    zuvo_iovec_init_buf(&ziov, const_cast<void *>(buf), bytes);
    return bdrv_co_pwritev(child, offset, bytes, &ziov, flags);
}

// The null vector stands for zeroes, and BDRV_REQ_ZERO_WRITE sends the request down the path that
// needs no data.
int coroutine_fn bdrv_co_pwrite_zeroes(BdrvChild *child, int64_t offset, int64_t bytes,
                                       BdrvRequestFlags flags)
{
    trace_bdrv_co_pwrite_zeroes(child->bs, offset, bytes, flags);
    return bdrv_co_pwritev(child, offset, bytes, nullptr, BDRV_REQ_ZERO_WRITE | flags);
}

// ---- Zero writes at driver level ----

int coroutine_fn bdrv_co_do_pwrite_zeroes(BlockDriverState *bs, int64_t offset, int64_t bytes,
                                          BdrvRequestFlags flags)
{
    BlockDriver *drv = bs->drv;
    // Two limits apply below: max_transfer to pieces written as data from a buffer,
    // max_write_zeroes to those the driver zeroes by itself.
    int64_t max_transfer = min_non_zero(bs->bl.max_transfer, BDRV_BOUNCE_MAX_BYTES);
    int64_t alignment = MAX(bs->bl.pwrite_zeroes_alignment, bs->bl.request_alignment);
    int64_t max_write_zeroes = min_non_zero(bs->bl.max_pwrite_zeroes, INT64_MAX);
    // The limit is a multiple of the alignment, so cutting a long piece leaves the next one
    // aligned. A limit of 10000 at alignment 4096 becomes 8192.
    max_write_zeroes = ROUND_DOWN_ANY(max_write_zeroes, alignment);
    assert(max_write_zeroes >= bs->bl.request_alignment);

    assert_request_in_range(offset, bytes, nullptr, 0);
    if (!drv) {
        return -ENOMEDIUM;
    }
    // The flag allows no data writes, so it is refused unless the driver's zero operation knows
    // it.
    if ((flags & ~bs->supported_zero_flags) & BDRV_REQ_NO_FALLBACK) {
        return -ENOTSUP;
    }
    if (flags & BDRV_REQ_REGISTERED_BUF) {
        // There is no buffer to be registered.
        return -EINVAL;
    }
    if (!(bs->open_flags & BDRV_OPEN_UNMAP)) {
        flags &= ~BDRV_REQ_MAY_UNMAP;
    }
    assert(alignment % bs->bl.request_alignment == 0);

    // Cached status for the range is dropped before the I/O and again after it. The loop uses up
    // offset and bytes, so the original range is kept for the second time.
    bdrv_bsc_invalidate_range(bs, offset, bytes);
    const int64_t zeroed_offset = offset, zeroed_bytes = bytes;

    int64_t head = offset % alignment;
    int64_t tail = (offset + bytes) % alignment;
    uint8_t *buf = nullptr;
    bool need_flush = false;
    int ret = 0;

    // At alignment 4096, offset 1024 and 10240 bytes, head is 1024 and tail 3072. The pieces are
    // 3072 bytes up to 4096, then 4096, then the last 3072. If max_transfer cuts the head short,
    // head is updated and the next round goes on with the rest of it.
    while (bytes > 0 && !ret) {
        int64_t num = bytes;
        if (head) {
            // The unaligned head alone, so that the rest is aligned.
            num = MIN(MIN(bytes, max_transfer), alignment - head);
            head = (head + num) % alignment;
            assert(num < max_write_zeroes);
        } else if (tail && num > alignment) {
            // The unaligned tail alone, last.
            num -= tail;
        }
        if (num > max_write_zeroes) {
            num = max_write_zeroes;
        }

        // Preset so that a driver without a zero operation takes the data fallback below.
        ret = -ENOTSUP;
        if (drv->bdrv_co_pwrite_zeroes) {
            ret = drv->bdrv_co_pwrite_zeroes(bs, offset, num, flags & bs->supported_zero_flags);
            // The zero operation ignored the wish for stable storage, so one flush after the loop
            // makes up for it instead of one per piece.
            if (ret != -ENOTSUP && (flags & BDRV_REQ_FUA) &&
                !(bs->supported_zero_flags & BDRV_REQ_FUA)) {
                need_flush = true;
            }
        } else {
            assert(!bs->supported_zero_flags);
        }

        if (ret == -EINVAL && num < alignment) {
            // A driver may refuse a piece below its zero alignment.
            ret = -ENOTSUP;
        }
        if (ret == -ENOTSUP && !(flags & BDRV_REQ_NO_FALLBACK)) {
            BdrvRequestFlags write_flags = flags & ~BDRV_REQ_ZERO_WRITE;
            if ((flags & BDRV_REQ_FUA) && !(bs->supported_write_flags & BDRV_REQ_FUA)) {
                write_flags &= ~BDRV_REQ_FUA;
                need_flush = true;
            }
            // A data piece is bounded by the transfer limit and may be shorter than the zero piece
            // tried before. The loop moves on by this smaller number and offers the rest to the
            // zero operation again.
            num = MIN(num, max_transfer);
            if (!buf) {
                // The buffer comes cleared and is only written from, so it can serve several
                // pieces without being cleared again.
                buf = static_cast<uint8_t *>(zuvo_try_blockalign0(bs, num));
                if (!buf) {
                    ret = -ENOMEM;
                    break;
                }
            }
            ZUVOIOVector ziov;
            zuvo_iovec_init_buf(&ziov, buf, num);
            ret = bdrv_driver_pwritev(bs, offset, num, &ziov, 0, write_flags);
            // Only a buffer of the full transfer size serves the next piece.
            if (num < max_transfer) {
                zuvo_vfree(buf);
                buf = nullptr;
            }
        }

        offset += num;
        bytes -= num;
    }

    if (ret == 0 && need_flush) {
        ret = bdrv_co_flush_written(bs);
    }
    zuvo_vfree(buf);
    // A query that ran meanwhile may have seen the data still there.
    bdrv_bsc_invalidate_range(bs, zeroed_offset, zeroed_bytes);
    return ret;
}

// ---- Flush ----

int coroutine_fn bdrv_co_flush(BlockDriverState *bs)
{
    int ret = 0;
    bdrv_inc_in_flight(bs);

    // Such a node has nothing to flush, which counts as success. The in-flight count is taken back
    // here because the exit below also releases the flush slot, which was not taken.
    if (!bdrv_co_is_inserted(bs) || bdrv_is_read_only(bs) || bdrv_is_sg(bs)) {
        bdrv_dec_in_flight(bs);
        return 0;
    }

    BdrvChild *primary = bdrv_primary_child(bs);
    unsigned int current_gen;
    {
        ZUVO_LOCK_GUARD(&bs->reqs_lock);
        // The generation is read before waiting and before the I/O. A write that completes while
        // this flush runs raises write_gen above it, so the next flush sees a difference and
        // reaches the disk.
        current_gen = zatomic_read(&bs->write_gen);
        // One flush at a time, in the order of their generations.
        ZuvoLockable lock = zuvo_make_lockable(&bs->reqs_lock);
        while (bs->active_flush_req) {
            zuvo_co_queue_wait_impl(&bs->flush_queue, &lock, (CoQueueWaitFlags)0);
        }
        bs->active_flush_req = true;
    }

    if (bs->drv->bdrv_co_flush) {
        // The driver flushes every layer at once.
        ret = bs->drv->bdrv_co_flush(bs);
        goto out;
    }

    if (primary) {
        bdrv_co_debug_event(primary->bs, BLKDBG_FLUSH_TO_OS);
    }
    // The driver's own caches are written out even on a node opened without flushes; it is the
    // step to the disk that such a node skips.
    if (bs->drv->bdrv_co_flush_to_os) {
        ret = bs->drv->bdrv_co_flush_to_os(bs);
        if (ret < 0) {
            goto out;
        }
    }

    // If no write has completed since the last successful flush, the disk step is skipped. The
    // children are flushed in either case, as they keep generations of their own.
    if (!(bs->open_flags & BDRV_OPEN_NO_FLUSH) && bs->flushed_gen != current_gen) {
        if (primary) {
            bdrv_co_debug_event(primary->bs, BLKDBG_FLUSH_TO_DISK);
        }
        // Looked at again because the calls above may sleep, and the node can lose its driver
        // meanwhile.
        if (!bs->drv) {
            ret = -ENOMEDIUM;
            goto out;
        }
        // A driver with neither method leaves ret as it was, which is not negative here, so the
        // flush goes on to the children.
        if (bs->drv->bdrv_co_flush_to_disk) {
            ret = bs->drv->bdrv_co_flush_to_disk(bs);
        } else if (bs->drv->bdrv_aio_flush) {
            CoroutineIOCompletion co = {.coroutine = zuvo_coroutine_self()};
            ret = bdrv_co_aio_wait(bs->drv->bdrv_aio_flush(bs, bdrv_co_io_em_complete, &co), &co);
        }
        if (ret < 0) {
            goto out;
        }
    }

    {
        // The first error of a child is the result; the others are
        // flushed all the same.
        ret = 0;
        BdrvChild *child;
        ZLIST_FOREACH(child, &bs->children, next)
        {
            // A child opened without a write permission has received no writes through this node,
            // so it is passed over.
            if (child->perm & (BLK_PERM_WRITE | BLK_PERM_WRITE_UNCHANGED)) {
                int child_ret = bdrv_co_flush(child->bs);
                if (!ret) {
                    ret = child_ret;
                }
            }
        }
    }

out:
    // Recorded on success alone, so that after a failure the next flush tries the disk again. It
    // happens while this flush still holds the slot, so no other flush can store its generation in
    // between.
    if (ret == 0) {
        bs->flushed_gen = current_gen;
    }
    {
        ZUVO_LOCK_GUARD(&bs->reqs_lock);
        bs->active_flush_req = false;
        // One waiter is woken, since just one flush can take the slot. It wakes the next when it
        // is done.
        zuvo_co_queue_next(&bs->flush_queue);
    }
    bdrv_dec_in_flight(bs);
    return ret;
}

// ---- Buffers and the copy-on-read switch ----

void *zuvo_blockalign(BlockDriverState *bs, size_t size)
{
    size_t align = bdrv_opt_mem_align(bs);
    assert(align);
    return zuvo_memalign(align, size);
}

void *zuvo_blockalign0(BlockDriverState *bs, size_t size)
{
    return memset(zuvo_blockalign(bs, size), 0, size);
}

// Returns null when memory is short, so that a caller can fail its request with -ENOMEM, as
// copy-on-read and the zero fallback do.
void *zuvo_try_blockalign(BlockDriverState *bs, size_t size)
{
    size_t align = bdrv_opt_mem_align(bs);
    assert(align);
    // Never null for an empty request: one unit instead.
    if (size == 0) {
        size = align;
    }
    return zuvo_try_memalign(align, size);
}

void *zuvo_try_blockalign0(BlockDriverState *bs, size_t size)
{
    void *mem = zuvo_try_blockalign(bs, size);
    // Clears the size asked for: for an empty request the unit that was allocated in its place is
    // left as it is.
    if (mem) {
        memset(mem, 0, size);
    }
    return mem;
}

void bdrv_enable_copy_on_read(BlockDriverState *bs)
{
    // A counter rather than a switch, so several users can ask for copy-on-read independently.
    // Reads follow it as long as it is not zero.
    zatomic_inc(&bs->copy_on_read);
}

void bdrv_disable_copy_on_read(BlockDriverState *bs)
{
    // The value before the decrement is checked. A 0 there means a call without a matching
    // bdrv_enable_copy_on_read.
    int old = zatomic_fetch_dec(&bs->copy_on_read);
    assert(old >= 1);
}
