// The request path of "virtio-blk-device": pop, parse and check guest
// requests, merge adjacent reads or writes, submit them to the backend,
// complete them in the used ring, apply the drive's error policy and
// re-issue the requests a stop held once the machine runs again.
#include "util/osdep.h"
#include "hw/virtio/virtio-blk.h"
#include "block/block-backend.h"
#include "block/block-io.h"
#include "block/block_int.h"
#include "system/runstate.h"
#include "util/defer-call.h"
#include "util/error-report.h"
#include "util/iov.h"
#include "util/main-loop.h"
#include "util/rcu.h"


// ---- Guest byte order -------------------------------------------------------------------

static uint64_t blk_ld(VirtIODevice *vdev, const void *p, int width)
{
    // Reads a guest field of WIDTH bytes at any alignment and returns it zero-extended in host
    // order. The callers here pass 4 or 8; other widths take the byte loop at the end.
    const uint8_t *b = static_cast<const uint8_t *>(p);
    bool be = virtio_access_is_big_endian(vdev);
    // The header's fields, in one load each.
    bool swap = be != (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__);
    if (width == 4) {
        uint32_t w;
        memcpy(&w, b, 4);
        return swap ? __builtin_bswap32(w) : w;
    }
    if (width == 8) {
        uint64_t w;
        memcpy(&w, b, 8);
        return swap ? __builtin_bswap64(w) : w;
    }
    // Builds the value byte by byte, so the host's own order does not matter. With width 2 and
    // bytes 0x12 0x34, big-endian shifts the first byte by 8 and gives 0x1234, while little-endian
    // gives 0x3412.
    uint64_t v = 0;
    for (int i = 0; i < width; i++) {
        v |= (uint64_t)b[i] << (be ? 8 * (width - 1 - i) : 8 * i);
    }
    return v;
}

// The inverse of the loop in blk_ld. Storing 255 in 4 bytes gives 00 00 00 ff when BE is set and
// ff 00 00 00 when it is not.
static void st_bytes(uint8_t *b, uint64_t v, int width, bool be)
{
    for (int i = 0; i < width; i++) {
        b[i] = (uint8_t)(v >> (be ? 8 * (width - 1 - i) : 8 * i));
    }
}

static void blk_st32(VirtIODevice *vdev, void *p, uint32_t v)
{
    st_bytes(static_cast<uint8_t *>(p), v, 4, virtio_access_is_big_endian(vdev));
}

// Zone reports are little-endian whatever the device's byte order.
static void stq_le(uint8_t *b, uint64_t v)
{
    st_bytes(b, v, 8, false);
}

// The device's virtio part: a plain upcast on the request path, where the
// checked cast would cost a type lookup per request.
static inline VirtIODevice *blk_vdev(VirtIOBlock *s)
{
    return &s->parent_obj;
}

// ---- Requests ---------------------------------------------------------------------------

static void virtio_blk_init_request(VirtIOBlock *s, VirtQueue *vq, VirtIOBlockReq *req)
{
    // The element itself is not touched, because virtqueue_pop has already filled it. The copy of
    // the guest's header is filled later, by virtio_blk_handle_request.
    req->dev = s;
    req->vq = vq;
    req->ziov = ZUVOIOVector{};
    req->in_len = 0;
    req->next = nullptr;
    req->mr_next = nullptr;
    req->in = nullptr;
    req->inhdr_undo = IOVDiscardUndo{};
    req->outhdr_undo = IOVDiscardUndo{};
    req->sector_num = 0;
}

// The request was allocated by virtqueue_pop as one block with the element at its start, so
// freeing the element frees the whole request, including its accounting cookie and list links.
static void virtio_blk_free_request(VirtIOBlockReq *req)
{
    virtqueue_element_free(req);
}

static VirtIOBlockReq *virtio_blk_get_request(VirtIOBlock *s, VirtQueue *vq)
{
    auto *req = static_cast<VirtIOBlockReq *>(virtqueue_pop(vq, sizeof(VirtIOBlockReq)));
    if (req) {
        virtio_blk_init_request(s, vq, req);
    }
    return req;
}

// The status byte, and the headers given back to the guest's buffers.
static void virtio_blk_req_set_status(VirtIOBlockReq *req, unsigned char status)
{
    // req->in must already point at the guest's status byte; virtio_blk_handle_request sets it
    // before any path that completes a request. The undo steps then restore the segments that
    // parsing trimmed, so the element goes back as it was popped.
    req->in->status = status;
    iov_discard_undo(&req->inhdr_undo);
    iov_discard_undo(&req->outhdr_undo);
}

// Publishes the request but does not free it, so callers can still use its accounting cookie and
// must free it afterwards. The length reported is in_len, which was measured with the status byte
// included: a 4096-byte read with a one-byte status reports 4097.
void virtio_blk_req_complete(VirtIOBlockReq *req, unsigned char status)
{
    virtio_blk_req_set_status(req, status);
    virtqueue_push_notify(req->vq, &req->elem, (unsigned)req->in_len);
}

// ERROR is a positive errno, so callers negate the backend's result. True means the request is
// gone from the caller's hands, either held on s->rq or completed and freed, and must not be
// touched again. False means the error is to be ignored and the caller completes the request as a
// success.
bool virtio_blk_handle_rw_error(VirtIOBlockReq *req, int error, bool is_read, bool acct_failed)
{
    VirtIOBlock *s = req->dev;
    BlockErrorAction action = blk_get_error_action(s->blk, is_read, error);

    if (action == BLOCK_ERROR_ACTION_STOP) {
        // Held until the machine runs again (or a reset drops it).
        req->mr_next = nullptr;
        // The lock covers the list because each queue may run in its own context, and
        // virtio_blk_dma_restart_cb detaches the whole list under it. Pushing at the head leaves
        // the list newest first.
        zuvo_mutex_lock(&s->rq_lock);
        req->next = s->rq;
        s->rq = req;
        zuvo_mutex_unlock(&s->rq_lock);
    } else if (action == BLOCK_ERROR_ACTION_REPORT) {
        virtio_blk_req_complete(req, VIRTIO_BLK_S_IOERR);
        // The cookie lives inside the request, so the accounting has to come before the free.
        if (acct_failed) {
            block_acct_failed(blk_get_stats(s->blk), &req->acct);
        }
        virtio_blk_free_request(req);
    }
    // Comes after the request has been held or finished, so a stop caused here finds it already on
    // the list. It uses no field of the request, which may be freed by now.
    blk_error_action(s->blk, action, is_read, error);
    return action != BLOCK_ERROR_ACTION_IGNORE;
}

// A merged group that succeeded: each request completes as
// virtio_blk_req_complete would complete it, but the group's used entries
// are published together and the guest is notified once per queue.
static void virtio_blk_complete_group_ok(VirtIOBlockReq *first)
{
    VirtIOBlock *s = first->dev;
    VirtIODevice *vdev = blk_vdev(s);
    BlockAcctStats *stats = blk_get_stats(s->blk);
    // One clock reading serves the whole group, since its requests finished with the same backend
    // operation.
    int64_t now = block_acct_clock_ns();
    RCU_READ_LOCK_GUARD();

    // The outer loop takes one run of consecutive requests with the same queue at a time, and
    // leaves NEXT at the first request of the following run.
    VirtIOBlockReq *next = first;
    while (next) {
        VirtQueue *vq = next->vq;
        unsigned n = 0;
        VirtIOBlockReq *req = next;
        // The run of requests on one queue.
        for (; req && req->vq == vq; req = req->mr_next) {
            // A count of -1 marks a vector that merely wraps the element's own segments and owns
            // no array. In a merged group the first request is the one holding an allocated
            // vector.
            if (req->ziov.nalloc != -1) {
                zuvo_iovec_destroy(&req->ziov);
            }
            // The status has to be in guest memory, and the trimmed segments restored, before the
            // element is placed in the used ring.
            virtio_blk_req_set_status(req, VIRTIO_BLK_S_OK);
            // The last argument is the entry's position past the current used index. A run of
            // three fills positions 0, 1 and 2, and the guest sees none of them until the flush
            // below publishes 3 at once.
            virtqueue_fill(vq, &req->elem, (unsigned)req->in_len, n++);
        }
        virtqueue_flush(vq, n);
        virtio_notify(vdev, vq);
        // The run's accounting under one taking of the statistics' lock;
        // a group holds at most one merge buffer's worth of requests.
        BlockAcctCookie *cookies[VIRTIO_BLK_MAX_MERGE_REQS];
        unsigned ncookies = 0;
        // Gathers pointers into the requests, so this pass must finish before the loop below frees
        // them.
        for (VirtIOBlockReq *done = next; done != req; done = done->mr_next) {
            if (ncookies == VIRTIO_BLK_MAX_MERGE_REQS) {
                block_acct_done_all_at(stats, cookies, ncookies, now);
                ncookies = 0;
            }
            cookies[ncookies++] = &done->acct;
        }
        block_acct_done_all_at(stats, cookies, ncookies, now);
        while (next != req) {
            VirtIOBlockReq *done = next;
            // The link is read before the request that holds it is freed.
            next = done->mr_next;
            virtio_blk_free_request(done);
        }
    }
}

static void virtio_blk_rw_complete(void *opaque, int ret)
{
    // OPAQUE is the first request of the group, and its followers hang off mr_next. The backend
    // reports a single result for the merged operation, so a failure is applied to each request in
    // turn.
    VirtIOBlockReq *next = static_cast<VirtIOBlockReq *>(opaque);
    VirtIOBlock *s = next->dev;
    VirtIODevice *vdev = blk_vdev(s);

    if (ret == 0) {
        virtio_blk_complete_group_ok(next);
        return;
    }
    while (next) {
        VirtIOBlockReq *req = next;
        // Read first, because the error path may free the request or clear its mr_next.
        next = req->mr_next;
        if (req->ziov.nalloc != -1) {
            // A merged vector of the group's first request.
            zuvo_iovec_destroy(&req->ziov);
        }
        if (ret) {
            // The type comes from the header copied at parse time, not from guest memory, so the
            // direction matches what was submitted.
            uint32_t type = (uint32_t)blk_ld(vdev, &req->out.type, 4);
            bool is_read = !(type & VIRTIO_BLK_T_OUT);
            // When the policy says to ignore the error, the call returns false and the request
            // falls through to the normal success path.
            if (virtio_blk_handle_rw_error(req, -ret, is_read, true)) {
                continue;
            }
        }
        virtio_blk_req_complete(req, VIRTIO_BLK_S_OK);
        block_acct_done(blk_get_stats(s->blk), &req->acct);
        virtio_blk_free_request(req);
    }
}

static void virtio_blk_flush_complete(void *opaque, int ret)
{
    VirtIOBlockReq *req = static_cast<VirtIOBlockReq *>(opaque);
    VirtIOBlock *s = req->dev;
    // A flush has no direction of its own; passing false for is_read applies the drive's
    // write-error policy to it.
    if (ret && virtio_blk_handle_rw_error(req, -ret, false, true)) {
        return;
    }
    virtio_blk_req_complete(req, VIRTIO_BLK_S_OK);
    block_acct_done(blk_get_stats(s->blk), &req->acct);
    virtio_blk_free_request(req);
}

// Discard and write zeroes complete as a flush does.
static void virtio_blk_discard_write_zeroes_complete(void *opaque, int ret)
{
    virtio_blk_flush_complete(opaque, ret);
}

// ---- Submission and merging -------------------------------------------------------------

static void submit_requests(VirtIOBlock *s, MultiReqBuffer *mrb, int start, int num_reqs,
                            int niov)
{
    // Issues NUM_REQS requests starting at index START as one backend operation. They must already
    // be adjacent on the medium and in ascending order. NIOV is their total segment count and is
    // not read when there is a single request, which is why that caller passes -1.
    VirtIOBlockReq *first = mrb->reqs[start];
    ZUVOIOVector *ziov = &first->ziov;
    int64_t sector_num = first->sector_num;
    bool is_write = mrb->is_write;
    BdrvRequestFlags flags = BdrvRequestFlags(0);

    if (num_reqs > 1) {
        ZUVOIOVector *src = &first->ziov;
        // Built in a local because SRC still names the first request's vector while its pieces are
        // being copied. The assignment further down then gives the first request an allocated
        // vector, which completion must destroy.
        ZUVOIOVector merged;
        zuvo_iovec_init(&merged, niov);
        // The first request's own pieces, then each follower's data:
        // pointers only, no copy of the data.
        for (int i = 0; i < src->niov; i++) {
            zuvo_iovec_add(&merged, src->iov[i].iov_base, src->iov[i].iov_len);
        }
        for (int i = start + 1; i < start + num_reqs; i++) {
            // Offset 0 and the full size append each follower whole, so the merged vector's byte
            // order matches the sector order.
            zuvo_iovec_concat(&merged, &mrb->reqs[i]->ziov, 0, mrb->reqs[i]->ziov.size);
            // Completion finds the followers through this link; without it they would never be
            // returned to the guest. The last request keeps the null link it was given earlier.
            mrb->reqs[i - 1]->mr_next = mrb->reqs[i];
        }
        *ziov = merged;
        // Counts the requests saved: three requests sent as one operation are two merges.
        block_acct_merge_done(blk_get_stats(s->blk), is_write ? BLOCK_ACCT_WRITE : BLOCK_ACCT_READ,
                              num_reqs - 1);
    }
    if (is_write) {
        // One flag can stand for the whole group because virtio_blk_handle_rw submits the buffer
        // before adding a request whose FUA setting differs.
        if (mrb->is_fua) {
            flags = BdrvRequestFlags(flags | BDRV_REQ_FUA);
        }
        blk_aio_pwritev(s->blk, sector_num << VIRTIO_BLK_SECTOR_BITS, ziov, flags,
                        virtio_blk_rw_complete, first);
    } else {
        blk_aio_preadv(s->blk, sector_num << VIRTIO_BLK_SECTOR_BITS, ziov, flags, virtio_blk_rw_complete,
                       first);
    }
}

// Orders the buffer by sector, requests at one sector in their arrival
// order (a stable sort).  The buffer is short and usually in order already,
// where this is one comparison a request.
static void multireq_sort(VirtIOBlockReq **reqs, unsigned num)
{
    // An insertion sort. Sectors 16, 0, 8 become 0, 16, 8 after the first pass and 0, 8, 16 after
    // the second. The strict comparison leaves equal sectors where they are, so two writes to one
    // sector are submitted in the order the guest sent them.
    for (unsigned i = 1; i < num; i++) {
        VirtIOBlockReq *req = reqs[i];
        unsigned j = i;
        for (; j > 0 && reqs[j - 1]->sector_num > req->sector_num; j--) {
            reqs[j] = reqs[j - 1];
        }
        reqs[j] = req;
    }
}

// Sorts the buffer, cuts it into runs that can be merged, submits each run and leaves the buffer
// empty. The buffer must hold at least one request, since the last run is submitted without a
// check; the callers test this first.
void virtio_blk_submit_multireq(VirtIOBlock *s, MultiReqBuffer *mrb)
{
    int i = 0, start = 0, num_reqs = 0, niov = 0, nb_sectors = 0;
    uint32_t max_transfer;
    int64_t sector_num = 0;
    uint32_t zone_sectors;
    BlockDriverState *bs = blk_bs(s->blk);

    // A lone request needs no sorting and none of the backend's limits.
    if (mrb->num_reqs == 1) {
        submit_requests(s, mrb, 0, 1, -1);
        mrb->num_reqs = 0;
        // A negative time makes virtio_blk_handle_rw read the clock again for the next batch.
        mrb->acct_start_ns = -1;
        return;
    }
    max_transfer = blk_get_max_transfer(s->blk);
    // Zero means there are no zones to respect, which switches off the zone test below.
    zone_sectors = bs ? (uint32_t)(bs->bl.zone_size >> VIRTIO_BLK_SECTOR_BITS) : 0;
    int max_iov = blk_get_max_iov(s->blk);

    multireq_sort(mrb->reqs, mrb->num_reqs);

    for (i = 0; i < (int)mrb->num_reqs; i++) {
        VirtIOBlockReq *req = mrb->reqs[i];
        if (num_reqs > 0) {
            size_t req_size = req->ziov.size;
            // The request must start where the run ends: a run of 8 sectors at 100 accepts 108 but
            // not 107 or 109. The size is compared with max_transfer before the subtraction so
            // that the unsigned result cannot wrap. With a 64 KiB limit and a 4 KiB request,
            // (65536 - 4096) / 512 lets the run already hold up to 120 sectors.
            bool merge = sector_num + nb_sectors == req->sector_num &&
                         niov + req->ziov.niov <= max_iov && req_size <= max_transfer &&
                         (max_transfer - req_size) / BDRV_SECTOR_SIZE >= (uint64_t)nb_sectors;
            if (merge && zone_sectors) {
                // The request's last sector must lie in the zone where the run began. With
                // 128-sector zones and a run from sector 0, 4096 bytes at 120 end at 120 + 4095 /
                // 512 = 127 and may merge, while a request at 128 is in the next zone and may not.
                // An empty request counts as its start sector.
                uint64_t last = (uint64_t)req->sector_num +
                                (req_size ? (req_size - 1) / BDRV_SECTOR_SIZE : 0);
                merge = last / zone_sectors == (uint64_t)sector_num / zone_sectors;
            }
            if (!merge) {
                // The finished run goes out before START moves on. Clearing num_reqs makes the
                // block below open a new run with the current request.
                submit_requests(s, mrb, start, num_reqs, niov);
                num_reqs = 0;
            }
        }
        if (num_reqs == 0) {
            sector_num = req->sector_num;
            nb_sectors = niov = 0;
            start = i;
        }
        nb_sectors += (int)(req->ziov.size / BDRV_SECTOR_SIZE);
        niov += req->ziov.niov;
        num_reqs++;
    }
    // The loop leaves its last run open, with at least one request in it.
    submit_requests(s, mrb, start, num_reqs, niov);
    mrb->num_reqs = 0;
    mrb->acct_start_ns = -1;
}

// ---- Checks -----------------------------------------------------------------------------

// SECTOR and SIZE come from the guest: no sum may wrap.
// The capacity in sectors. It cannot change while one run of the queue
// handler parses its requests, so the run reads it once.
static uint64_t virtio_blk_total_sectors(VirtIOBlock *s, MultiReqBuffer *mrb)
{
    // A negative value means the capacity has not been read yet for this buffer. The clamp keeps a
    // huge capacity from turning negative in the signed cache and looking unread.
    if (mrb->total_sectors < 0) {
        uint64_t total_sectors;
        blk_get_geometry(s->blk, &total_sectors);
        mrb->total_sectors = (int64_t)MIN(total_sectors, (uint64_t)INT64_MAX);
    }
    return (uint64_t)mrb->total_sectors;
}

static bool virtio_blk_sect_range_ok(VirtIOBlock *s, MultiReqBuffer *mrb, uint64_t sector,
                                     size_t size)
{
    uint64_t nb_sectors = size >> VIRTIO_BLK_SECTOR_BITS;
    uint64_t total_sectors;

    // Bounds the request's length before anything else is looked at. The shift rounds down, and
    // the block-size remainder test below catches lengths that are not whole blocks.
    if (nb_sectors > VIRTIO_BLK_MAX_WRITE_ZEROES_SECTORS) {
        return false;
    }
    if (sector & s->sector_mask) {
        return false;
    }
    if (size % s->conf.conf.logical_block_size) {
        return false;
    }
    total_sectors = virtio_blk_total_sectors(s, mrb);
    // Compares against the space left instead of adding, so a huge guest sector cannot wrap the
    // sum. With 1000 sectors in total, 8 sectors at 996 fail because 8 > 4. The first test keeps
    // the subtraction from wrapping. An empty request exactly at the end passes.
    if (sector > total_sectors || nb_sectors > total_sectors - sector) {
        return false;
    }
    return true;
}

static void virtio_blk_handle_flush(VirtIOBlockReq *req, MultiReqBuffer *mrb)
{
    VirtIOBlock *s = req->dev;
    block_acct_start(blk_get_stats(s->blk), &req->acct, 0, BLOCK_ACCT_FLUSH);
    // Writes in the buffer reach the backend before the flush.
    if (mrb->is_write && mrb->num_reqs > 0) {
        // Buffered reads are left where they are, since a flush makes no promise about them.
        virtio_blk_submit_multireq(s, mrb);
    }
    blk_aio_flush(s->blk, virtio_blk_flush_complete, req);
}

// VIRTIO_BLK_S_OK means the operation has started and its callback will complete and free the
// request. Any other status means nothing was started, and the caller must do both. The zone
// handlers below follow the same contract.
static uint8_t virtio_blk_handle_discard_write_zeroes(VirtIOBlockReq *req, MultiReqBuffer *mrb,
                                                      const virtio_blk_discard_write_zeroes *dwz,
                                                      bool is_write_zeroes)
{
    VirtIOBlock *s = req->dev;
    VirtIODevice *vdev = blk_vdev(s);
    uint64_t sector = blk_ld(vdev, &dwz->sector, 8);
    uint32_t num_sectors = (uint32_t)blk_ld(vdev, &dwz->num_sectors, 4);
    uint32_t flags = (uint32_t)blk_ld(vdev, &dwz->flags, 4);
    // Widened before the shift: 8388608 sectors are 2^32 bytes, which would become 0 in 32 bits.
    uint64_t bytes = (uint64_t)num_sectors << VIRTIO_BLK_SECTOR_BITS;
    enum BlockAcctType type = is_write_zeroes ? BLOCK_ACCT_WRITE : BLOCK_ACCT_UNMAP;

    if (is_write_zeroes) {
        // The configured limit applies in addition to the general range check. Accounting for the
        // operation starts after the checks have passed; a refused request is counted as invalid
        // instead.
        if (num_sectors > s->conf.max_write_zeroes_sectors ||
            !virtio_blk_sect_range_ok(s, mrb, sector, bytes)) {
            block_acct_invalid(blk_get_stats(s->blk), type);
            return VIRTIO_BLK_S_IOERR;
        }
        // Unmap is the one flag accepted for write zeroes. The discard branch refuses every flag,
        // unmap included.
        if (flags & ~VIRTIO_BLK_WRITE_ZEROES_FLAG_UNMAP) {
            block_acct_invalid(blk_get_stats(s->blk), type);
            return VIRTIO_BLK_S_UNSUPP;
        }
        BdrvRequestFlags blk_flags = (flags & VIRTIO_BLK_WRITE_ZEROES_FLAG_UNMAP)
                                         ? BDRV_REQ_MAY_UNMAP
                                         : BdrvRequestFlags(0);
        block_acct_start(blk_get_stats(s->blk), &req->acct, (int64_t)bytes, BLOCK_ACCT_WRITE);
        blk_aio_pwrite_zeroes(s->blk, (int64_t)(sector << VIRTIO_BLK_SECTOR_BITS), (int64_t)bytes,
                              blk_flags, virtio_blk_discard_write_zeroes_complete, req);
    } else {
        if (num_sectors > s->conf.max_discard_sectors ||
            !virtio_blk_sect_range_ok(s, mrb, sector, bytes)) {
            block_acct_invalid(blk_get_stats(s->blk), type);
            return VIRTIO_BLK_S_IOERR;
        }
        if (flags) {
            block_acct_invalid(blk_get_stats(s->blk), type);
            return VIRTIO_BLK_S_UNSUPP;
        }
        block_acct_start(blk_get_stats(s->blk), &req->acct, (int64_t)bytes, BLOCK_ACCT_UNMAP);
        blk_aio_pdiscard(s->blk, (int64_t)(sector << VIRTIO_BLK_SECTOR_BITS), (int64_t)bytes,
                         virtio_blk_discard_write_zeroes_complete, req);
    }
    return VIRTIO_BLK_S_OK;
}

// ---- Zoned requests -----------------------------------------------------------------------

// Whether the zone holding byte OFFSET is conventional; false also for an
// offset past the last zone (the end of the medium), which has none.
static bool virtio_blk_zone_is_conv(BlockDriverState *bs, int64_t offset, bool *conv)
{
    // The index comes from a shift: with zone_size_bits of 28, byte offset 0x30000000 is in zone
    // 3. When the result is false *CONV is not written, so callers must test the return value
    // before reading it.
    uint64_t index = (uint64_t)offset >> bs->bl.zone_size_bits;
    if (offset < 0 || index >= bs->bl.nr_zones) {
        return false;
    }
    *conv = bdrv_zone_is_conv(bs, (uint32_t)index);
    return true;
}

static void virtio_blk_zone_mgmt_complete(void *opaque, int ret)
{
    VirtIOBlockReq *req = static_cast<VirtIOBlockReq *>(opaque);
    // Every failure becomes one status here. The drive's error policy is not consulted, so a
    // failed zone command is reported to the guest and not held for a restart.
    virtio_blk_req_complete(req, ret ? VIRTIO_BLK_S_ZONE_INVALID_CMD : VIRTIO_BLK_S_OK);
    virtio_blk_free_request(req);
}

static uint8_t virtio_blk_handle_zone_mgmt(VirtIOBlockReq *req, BlockZoneOp op, uint32_t type)
{
    VirtIOBlock *s = req->dev;
    VirtIODevice *vdev = blk_vdev(s);
    BlockDriverState *bs = blk_bs(s->blk);
    uint64_t sector = blk_ld(vdev, &req->out.sector, 8);
    int64_t capacity = blk_getlength(s->blk);

    // These commands need both the negotiated feature and a zoned medium underneath. The zone_size
    // test also protects the division below from a zero divisor.
    if (!virtio_vdev_has_feature(vdev, VIRTIO_BLK_F_ZONED) || !bs ||
        bs->bl.zoned == BLK_Z_NONE || !bs->bl.zone_size) {
        return VIRTIO_BLK_S_UNSUPP;
    }
    uint64_t zone_size = bs->bl.zone_size;
    int64_t offset, len;
    if (type == VIRTIO_BLK_T_ZONE_RESET_ALL) {
        // Resetting all zones ignores the guest's sector and covers the whole medium.
        offset = 0;
        len = capacity;
    } else {
        // Bounds the sector before the shift, so the byte offset below cannot become negative or
        // lose high bits.
        if (sector > (uint64_t)INT64_MAX >> VIRTIO_BLK_SECTOR_BITS) {
            return VIRTIO_BLK_S_ZONE_INVALID_CMD;
        }
        offset = (int64_t)(sector << VIRTIO_BLK_SECTOR_BITS);
        // Taken when less than a full zone remains. With a capacity of 1000 units and zones of
        // 256, there are (1000 + 255) / 256 = 4 zones and the last is 1000 - 768 = 232 long. An
        // offset of 768 then fits exactly, while 900 leaves 100 units and is refused by the range
        // check below, as is an offset past the end.
        if (capacity - offset < (int64_t)zone_size) {
            // The smaller last zone.
            uint64_t nr_zones = ((uint64_t)capacity + zone_size - 1) / zone_size;
            len = capacity - (int64_t)(zone_size * (nr_zones - 1));
        } else {
            len = (int64_t)zone_size;
        }
    }
    if (offset < 0 || len < 0 || offset > capacity || len > capacity - offset) {
        return VIRTIO_BLK_S_ZONE_INVALID_CMD;
    }
    blk_aio_zone_mgmt(s->blk, op, offset, len, virtio_blk_zone_mgmt_complete, req);
    return VIRTIO_BLK_S_OK;
}

// One zone report or append in flight.
struct ZoneCmdData {
    // Held until the completion callback, which completes and frees the request along with this
    // structure.
    VirtIOBlockReq *req;
    // Refers to segments of the request's element, with the status byte already cut off, so it is
    // valid just as long as the request is.
    struct iovec *in_iov;
    unsigned in_num;
    struct {
        // How many descriptors fit in the guest's buffer, not how many zones the medium has.
        uint32_t total_nr_zones;
        uint32_t nr_zones_done;
        // Byte position in the guest's buffer where the next descriptor goes.
        uint64_t iov_offset;
        // Byte offset on the medium where the next batch starts.
        int64_t offset;
        // Carries the number of zones asked for into the backend and the number returned back out.
        uint32_t nr_zones;
        uint32_t zones_per_batch;
        // Owned array of zones_per_batch entries, reused for each batch.
        BlockZoneDescriptor *zones;
    } zone_report_data;
    struct {
        // Holds the requested position on submission and is read back on completion as the
        // position of the appended data.
        int64_t offset;
    } zone_append_data;
};

static constexpr size_t kZoneReportHeader = 64;
static constexpr size_t kZoneDescriptor = 64;
// Bounds the size of one backend call and of the descriptor array, however large the guest's
// buffer is.
static constexpr uint32_t kZonesPerBatch = 4096;

static void zone_cmd_free(ZoneCmdData *data)
{
    // An append leaves this pointer null from g_new0, and g_free accepts null, so one function
    // serves both commands.
    g_free(data->zone_report_data.zones);
    g_free(data);
}

static void virtio_blk_zone_report_complete(void *opaque, int ret);

static void zone_report_ask(ZoneCmdData *data, uint32_t nr_zones)
{
    // The backend is given pointers into DATA, so DATA has to stay allocated until the callback
    // runs. Each batch must set the count again, because the previous completion left its own
    // result in it.
    data->zone_report_data.nr_zones = nr_zones;
    blk_aio_zone_report(data->req->dev->blk, data->zone_report_data.offset,
                        &data->zone_report_data.nr_zones, data->zone_report_data.zones,
                        virtio_blk_zone_report_complete, data);
}

static void virtio_blk_zone_report_complete(void *opaque, int ret)
{
    ZoneCmdData *data = static_cast<ZoneCmdData *>(opaque);
    VirtIOBlockReq *req = data->req;
    auto &zrp = data->zone_report_data;
    uint8_t err = VIRTIO_BLK_S_OK;

    // A failure in any batch fails the whole report. Descriptors from earlier batches may already
    // be in the guest's buffer, but the header with their count is not written.
    if (ret) {
        err = VIRTIO_BLK_S_ZONE_INVALID_CMD;
        goto out;
    }
    // The backend never returns more than it was asked for.
    if (zrp.nr_zones > zrp.zones_per_batch ||
        zrp.nr_zones > zrp.total_nr_zones - zrp.nr_zones_done) {
        zrp.nr_zones = MIN(zrp.zones_per_batch, zrp.total_nr_zones - zrp.nr_zones_done);
    }
    for (uint32_t i = 0; i < zrp.nr_zones; i++) {
        const BlockZoneDescriptor &z = zrp.zones[i];
        // Starts zeroed so that the bytes no field covers reach the guest as zero. Capacity, start
        // and write pointer are converted from bytes to sectors and take 8 bytes each; type and
        // state take the bytes at 24 and 25.
        uint8_t desc[kZoneDescriptor] = {};
        uint64_t cap = z.cap >> VIRTIO_BLK_SECTOR_BITS;
        uint64_t start = z.start >> VIRTIO_BLK_SECTOR_BITS;
        uint64_t wp = z.wp >> VIRTIO_BLK_SECTOR_BITS;
        stq_le(desc, cap);
        stq_le(desc + 8, start);
        stq_le(desc + 16, wp);
        // The backend's value is written to the guest unchanged, so just the listed types may
        // pass. Another value aborts the process, as it does for the state below.
        switch (z.type) {
        case BLK_ZT_CONV:
        case BLK_ZT_SWR:
        case BLK_ZT_SWP:
            desc[24] = (uint8_t)z.type;
            break;
        default:
            g_assert_not_reached();
        }
        switch (z.state) {
        case BLK_ZS_NOT_WP:
        case BLK_ZS_EMPTY:
        case BLK_ZS_IOPEN:
        case BLK_ZS_EOPEN:
        case BLK_ZS_CLOSED:
        case BLK_ZS_RDONLY:
        case BLK_ZS_FULL:
        case BLK_ZS_OFFLINE:
            desc[25] = (uint8_t)z.state;
            break;
        default:
            g_assert_not_reached();
        }
        // A short copy means the segments ended early, and the report is abandoned.
        size_t n = iov_from_buf(data->in_iov, data->in_num, zrp.iov_offset, desc, sizeof(desc));
        if (n != sizeof(desc)) {
            error_report("Driver provided input buffer for descriptors that is too small!");
            err = VIRTIO_BLK_S_ZONE_INVALID_CMD;
            goto out;
        }
        zrp.iov_offset += sizeof(desc);
    }
    if (zrp.nr_zones) {
        // The next batch begins right after the last zone returned, so the length that zone
        // reports must be used and not the nominal zone size. An empty batch leaves the offset
        // alone.
        const BlockZoneDescriptor &last = zrp.zones[zrp.nr_zones - 1];
        zrp.offset = (int64_t)(last.start + last.length);
    }
    {
        // A batch that came back short means the medium has no more zones. With room for 5000
        // descriptors the first call asks for 4096 and the second for 904; if the second returns
        // 100, the report ends with 4196.
        bool full = zrp.nr_zones == zrp.zones_per_batch;
        zrp.nr_zones_done += zrp.nr_zones;
        if (full && zrp.nr_zones_done < zrp.total_nr_zones) {
            // This function will run again for the next batch, so it returns here without
            // completing the request or freeing DATA.
            zone_report_ask(data, MIN(zrp.zones_per_batch, zrp.total_nr_zones - zrp.nr_zones_done));
            return;
        }
    }
    {
        // Written last because the total is known only now. It goes to position 0, in the space
        // that iov_offset skipped from the start.
        uint8_t hdr[kZoneReportHeader] = {};
        stq_le(hdr, zrp.nr_zones_done);
        if (iov_from_buf(data->in_iov, data->in_num, 0, hdr, sizeof(hdr)) != sizeof(hdr)) {
            error_report("Driver provided input buffer that is too small!");
            err = VIRTIO_BLK_S_ZONE_INVALID_CMD;
        }
    }
out:
    // Success and failure both end here, after the last copy, since completing and freeing the
    // request ends the life of in_iov.
    virtio_blk_req_complete(req, err);
    virtio_blk_free_request(req);
    zone_cmd_free(data);
}

static uint8_t virtio_blk_handle_zone_report(VirtIOBlockReq *req, struct iovec *in_iov,
                                             unsigned in_num)
{
    VirtIOBlock *s = req->dev;
    VirtIODevice *vdev = blk_vdev(s);
    uint64_t sector = blk_ld(vdev, &req->out.sector, 8);
    int64_t capacity = blk_getlength(s->blk);

    // in_len still counts the status byte, so the smallest buffer is 64 + 64 + 1 = 129 bytes, room
    // for one descriptor. This guarantees that the subtraction below cannot wrap and that a batch
    // holds at least one zone.
    if (req->in_len < kZoneReportHeader + kZoneDescriptor + sizeof(virtio_blk_inhdr)) {
        virtio_error(vdev, "in buffer too small for zone report");
        return VIRTIO_BLK_S_ZONE_INVALID_CMD;
    }
    if (!virtio_vdev_has_feature(vdev, VIRTIO_BLK_F_ZONED)) {
        return VIRTIO_BLK_S_UNSUPP;
    }
    // The byte offset as a signed 64-bit value: a guest sector of 2^54 or
    // more is negative and refused.
    int64_t offset = (int64_t)(sector << VIRTIO_BLK_SECTOR_BITS);
    if (offset < 0 || offset > capacity) {
        return VIRTIO_BLK_S_ZONE_INVALID_CMD;
    }

    ZoneCmdData *data = g_new0(ZoneCmdData, 1);
    data->req = req;
    data->in_iov = in_iov;
    data->in_num = in_num;
    auto &zrp = data->zone_report_data;
    // An in_len of 4161 gives (4161 - 64 - 1) / 64 = 64 descriptors. A remainder too small for a
    // whole descriptor is not used.
    zrp.total_nr_zones =
        (uint32_t)MIN((req->in_len - kZoneReportHeader - sizeof(virtio_blk_inhdr)) / kZoneDescriptor,
                      (size_t)UINT32_MAX);
    zrp.zones_per_batch = MIN(zrp.total_nr_zones, kZonesPerBatch);
    zrp.zones = g_new0(BlockZoneDescriptor, zrp.zones_per_batch);
    zrp.iov_offset = kZoneReportHeader;
    zrp.offset = offset;
    zone_report_ask(data, zrp.zones_per_batch);
    return VIRTIO_BLK_S_OK;
}

static void virtio_blk_zone_append_complete(void *opaque, int ret)
{
    ZoneCmdData *data = static_cast<ZoneCmdData *>(opaque);
    VirtIOBlockReq *req = data->req;
    VirtIOBlock *s = req->dev;
    VirtIODevice *vdev = blk_vdev(s);
    uint8_t err = VIRTIO_BLK_S_OK;

    if (ret) {
        err = VIRTIO_BLK_S_ZONE_INVALID_CMD;
        block_acct_failed(blk_get_stats(s->blk), &req->acct);
    } else {
        uint8_t sector[8];
        // The guest receives a sector number in the device's byte order, unlike the always
        // little-endian zone report. A final offset of 1 MiB is returned as sector 2048.
        st_bytes(sector, (uint64_t)data->zone_append_data.offset >> VIRTIO_BLK_SECTOR_BITS, 8,
                 virtio_access_is_big_endian(vdev));
        // The data has been appended by this point, but a guest buffer that cannot take the 8-byte
        // position still turns the command into a failure.
        if (iov_from_buf(data->in_iov, data->in_num, 0, sector, sizeof(sector)) !=
            sizeof(sector)) {
            error_report("Driver provided input buffer less than size of append_sector");
            err = VIRTIO_BLK_S_ZONE_INVALID_CMD;
            block_acct_failed(blk_get_stats(s->blk), &req->acct);
        } else {
            block_acct_done(blk_get_stats(s->blk), &req->acct);
        }
    }
    virtio_blk_req_complete(req, err);
    virtio_blk_free_request(req);
    zone_cmd_free(data);
}

static uint8_t virtio_blk_handle_zone_append(VirtIOBlockReq *req, struct iovec *out_iov,
                                             unsigned out_num, struct iovec *in_iov,
                                             unsigned in_num)
{
    VirtIOBlock *s = req->dev;
    VirtIODevice *vdev = blk_vdev(s);
    BlockDriverState *bs = blk_bs(s->blk);
    uint64_t sector = blk_ld(vdev, &req->out.sector, 8);
    int64_t capacity = blk_getlength(s->blk);
    size_t out_len = iov_size(out_iov, out_num);

    if (!virtio_vdev_has_feature(vdev, VIRTIO_BLK_F_ZONED) || !bs ||
        bs->bl.zoned == BLK_Z_NONE || !bs->bl.zone_size) {
        return VIRTIO_BLK_S_UNSUPP;
    }
    int64_t offset = (int64_t)(sector << VIRTIO_BLK_SECTOR_BITS);
    if (offset < 0 || out_len > (size_t)INT64_MAX || offset > capacity ||
        (int64_t)out_len > capacity - offset) {
        return VIRTIO_BLK_S_ZONE_INVALID_CMD;
    }
    uint32_t gran = blkconf_zone_write_granularity(&s->conf.conf);
    // Position and length must both be multiples of the write granularity, and a violation has its
    // own status, distinct from a bad range.
    if (offset % gran || out_len % gran) {
        return VIRTIO_BLK_S_ZONE_UNALIGNED_WP;
    }
    bool conv = false;
    if (bs->wps && (!virtio_blk_zone_is_conv(bs, offset, &conv) || conv)) {
        // A conventional zone, or none at the end of the medium.
        return VIRTIO_BLK_S_ZONE_INVALID_CMD;
    }
    if (!s->conf.max_append_sectors) {
        return VIRTIO_BLK_S_UNSUPP;
    }
    uint64_t zone_sectors = bs->bl.zone_size >> VIRTIO_BLK_SECTOR_BITS;
    // One append is limited to the configured maximum or one zone, whichever is smaller. A
    // configured maximum of zero has already refused the command above.
    if (out_len >> VIRTIO_BLK_SECTOR_BITS > MIN((uint64_t)s->conf.max_append_sectors, zone_sectors)) {
        return VIRTIO_BLK_S_ZONE_INVALID_CMD;
    }

    ZoneCmdData *data = g_new0(ZoneCmdData, 1);
    data->req = req;
    data->in_iov = in_iov;
    data->in_num = in_num;
    // Kept in the heap structure and not in a local, because the backend uses its address after
    // this function has returned.
    data->zone_append_data.offset = offset;
    zuvo_iovec_init_external(&req->ziov, out_iov, (int)out_num);
    block_acct_start(blk_get_stats(s->blk), &req->acct, (int64_t)out_len, BLOCK_ACCT_ZONE_APPEND);
    blk_aio_zone_append(s->blk, &data->zone_append_data.offset, &req->ziov, BdrvRequestFlags(0),
                        virtio_blk_zone_append_complete, data);
    return VIRTIO_BLK_S_OK;
}

// ---- Parsing and dispatch ------------------------------------------------------------------

static void virtio_blk_handle_get_id(VirtIOBlockReq *req, struct iovec *in_iov, unsigned in_num)
{
    VirtIOBlock *s = req->dev;
    char serial[VIRTIO_BLK_ID_BYTES] = {};
    // The field has a fixed size: a shorter serial is padded with zero bytes, and one that fills
    // it has no terminator. A guest buffer smaller than the field receives just the leading bytes.
    size_t len = MIN(iov_size(in_iov, in_num), (size_t)VIRTIO_BLK_ID_BYTES);
    if (s->conf.serial) {
        size_t n = strnlen(s->conf.serial, VIRTIO_BLK_ID_BYTES);
        memcpy(serial, s->conf.serial, n);
    }
    iov_from_buf(in_iov, in_num, 0, serial, len);
}

static uint8_t virtio_blk_handle_scsi(VirtIOBlockReq *req)
{
    VirtIODevice *vdev = blk_vdev(req->dev);
    VirtQueueElement *elem = &req->elem;
    // Never executed; a request of the SCSI shape gets its errors field set.
    if (elem->out_num >= 2 && elem->in_num >= 3 && elem->in_sg[elem->in_num - 2].iov_len == 16) {
        // The value goes to the second-to-last input segment because the last one carries the
        // status byte. The counts come from the element itself, so they still include the header
        // segments that parsing removed from its local copies.
        uint32_t errors;
        blk_st32(vdev, &errors, 255);
        memcpy(elem->in_sg[elem->in_num - 2].iov_base, &errors, sizeof(errors));
        return VIRTIO_BLK_S_UNSUPP;
    }
    return VIRTIO_BLK_S_IOERR;
}

// A write into a sequential zone must start and end on the zone write
// granularity. The range was checked against the capacity already.
static bool virtio_blk_zoned_write_ok(VirtIOBlock *s, uint64_t sector, size_t size)
{
    BlockDriverState *bs = blk_bs(s->blk);
    // Without zones or write pointers there is nothing to enforce, so every write passes.
    if (!bs || bs->bl.zoned == BLK_Z_NONE || !bs->bl.zone_size || !bs->wps) {
        return true;
    }
    int64_t offset = (int64_t)(sector << VIRTIO_BLK_SECTOR_BITS);
    bool conv;
    if (!virtio_blk_zone_is_conv(bs, offset, &conv) || conv) {
        // No zone: an empty write at the end of the medium.
        return true;
    }
    uint32_t gran = blkconf_zone_write_granularity(&s->conf.conf);
    // With a granularity of 4096, 8192 bytes at sector 8 (offset 4096) pass, while a write at
    // sector 1 (offset 512) does not.
    return offset % gran == 0 && size % gran == 0;
}

// Validates a read or write and puts it in MRB; submission happens later. The result is always 0,
// even for a refused request, because that one has been completed and freed here. A negative
// result is kept for malformed requests that break the device.
static int virtio_blk_handle_rw(VirtIOBlockReq *req, MultiReqBuffer *mrb, uint32_t type,
                                struct iovec *out_iov, unsigned out_num, struct iovec *in_iov,
                                unsigned in_num)
{
    VirtIOBlock *s = req->dev;
    VirtIODevice *vdev = blk_vdev(s);
    bool is_write = type & VIRTIO_BLK_T_OUT;
    bool is_fua = false;
    uint64_t sector = blk_ld(vdev, &req->out.sector, 8);

    if (is_write && virtio_vdev_has_feature(vdev, VIRTIO_BLK_F_REQ_FLAGS_OUT_FUA)) {
        // With the feature negotiated, bit 0 of the header's ioprio field asks for a write that is
        // on stable storage when it completes. Without it the field is ignored.
        is_fua = blk_ld(vdev, &req->out.ioprio, 4) & 1;
    }
    if (is_write) {
        // Wraps the guest's segments without copying them and marks the vector as not owned, which
        // is what the nalloc test on completion relies on.
        zuvo_iovec_init_external(&req->ziov, out_iov, (int)out_num);
    } else {
        zuvo_iovec_init_external(&req->ziov, in_iov, (int)in_num);
    }
    // Done before the request enters the buffer, so sorting and merging can rely on sector numbers
    // that lie within the medium.
    if (!virtio_blk_sect_range_ok(s, mrb, sector, req->ziov.size)) {
        virtio_blk_req_complete(req, VIRTIO_BLK_S_IOERR);
        block_acct_invalid(blk_get_stats(s->blk), is_write ? BLOCK_ACCT_WRITE : BLOCK_ACCT_READ);
        virtio_blk_free_request(req);
        return 0;
    }
    if (is_write && !virtio_blk_zoned_write_ok(s, sector, req->ziov.size)) {
        virtio_blk_req_complete(req, VIRTIO_BLK_S_ZONE_UNALIGNED_WP);
        block_acct_invalid(blk_get_stats(s->blk), BLOCK_ACCT_WRITE);
        virtio_blk_free_request(req);
        return 0;
    }
    req->sector_num = (int64_t)sector;
    // Requests collected into one batch share a start time, which saves a clock read for each of
    // them.
    if (mrb->acct_start_ns < 0) {
        mrb->acct_start_ns = block_acct_clock_ns();
    }
    block_acct_start_at(blk_get_stats(s->blk), &req->acct, (int64_t)req->ziov.size,
                        is_write ? BLOCK_ACCT_WRITE : BLOCK_ACCT_READ, mrb->acct_start_ns);

    // The buffer must stay uniform in direction and FUA, since each group is submitted with one
    // operation and one set of flags. With merging disabled it is emptied before each new request,
    // so it holds one at a time.
    if (mrb->num_reqs > 0 &&
        (mrb->num_reqs == VIRTIO_BLK_MAX_MERGE_REQS || is_write != mrb->is_write ||
         is_fua != mrb->is_fua || !s->conf.request_merging)) {
        virtio_blk_submit_multireq(s, mrb);
    }
    assert(mrb->num_reqs < VIRTIO_BLK_MAX_MERGE_REQS);
    // From here the buffer holds the request. Whoever owns the buffer must submit what is left in
    // it at the end, or the request would never complete.
    mrb->reqs[mrb->num_reqs++] = req;
    mrb->is_write = is_write;
    mrb->is_fua = is_fua;
    return 0;
}

// Returns 0 once the request has been taken over, whether completed, buffered or in flight.
// Returns -1 for a malformed one, after virtio_error; the caller must then detach and free it.
// Both virtio_blk_handle_vq and the restart path depend on this.
int virtio_blk_handle_request(VirtIOBlockReq *req, MultiReqBuffer *mrb)
{
    VirtIOBlock *s = req->dev;
    VirtIODevice *vdev = blk_vdev(s);
    VirtQueueElement *elem = &req->elem;
    struct iovec *in_iov = elem->in_sg;
    struct iovec *out_iov = elem->out_sg;
    unsigned in_num = elem->in_num;
    unsigned out_num = elem->out_num;
    uint32_t type;

    if (elem->out_num < 1 || elem->in_num < 1) {
        virtio_error(vdev, "virtio-blk missing headers");
        return -1;
    }
    // The header may be spread over several segments, so it is gathered into req->out. Later code
    // reads type and sector from that copy, which the guest cannot change after the checks.
    if (iov_to_buf(out_iov, out_num, 0, &req->out, sizeof(req->out)) != sizeof(req->out)) {
        virtio_error(vdev, "virtio-blk request outhdr too short");
        return -1;
    }
    // Moves the local pointer and count past the header, so out_iov starts at the payload. The
    // undo record lets completion put back a segment that was shortened.
    iov_discard_front_undoable(&out_iov, &out_num, sizeof(req->out), &req->outhdr_undo);

    // The status must fit within the last segment, because req->in points straight into it and is
    // written through directly.
    if (in_iov[in_num - 1].iov_len < sizeof(virtio_blk_inhdr)) {
        virtio_error(vdev, "virtio-blk request inhdr too short");
        iov_discard_undo(&req->outhdr_undo);
        return -1;
    }
    // Measured before the status is cut off, as the used-ring length has to include it.
    req->in_len = iov_size(in_iov, in_num);
    // The status sits at the very end of the last segment: with a 513-byte segment and a one-byte
    // status, it is at offset 512.
    req->in = reinterpret_cast<virtio_blk_inhdr *>(
        static_cast<uint8_t *>(in_iov[in_num - 1].iov_base) + in_iov[in_num - 1].iov_len -
        sizeof(virtio_blk_inhdr));
    iov_discard_back_undoable(in_iov, &in_num, sizeof(virtio_blk_inhdr), &req->inhdr_undo);

    type = (uint32_t)blk_ld(vdev, &req->out.type, 4);
    // Drops the direction and barrier bits so that one case serves each command. Types that are
    // defined with the direction bit set need it masked off in their case labels too.
    uint32_t key = type & ~(VIRTIO_BLK_T_OUT | VIRTIO_BLK_T_BARRIER);
    switch (key) {
    case VIRTIO_BLK_T_IN:
        return virtio_blk_handle_rw(req, mrb, type, out_iov, out_num, in_iov, in_num);
    case VIRTIO_BLK_T_FLUSH:
        virtio_blk_handle_flush(req, mrb);
        return 0;
    case VIRTIO_BLK_T_SCSI_CMD:
        // The status is computed first, while the element's segments are still available, and then
        // completes the request.
        virtio_blk_req_complete(req, virtio_blk_handle_scsi(req));
        virtio_blk_free_request(req);
        return 0;
    case VIRTIO_BLK_T_GET_ID:
        virtio_blk_handle_get_id(req, in_iov, in_num);
        virtio_blk_req_complete(req, VIRTIO_BLK_S_OK);
        virtio_blk_free_request(req);
        return 0;
    case VIRTIO_BLK_T_ZONE_REPORT:
    case VIRTIO_BLK_T_ZONE_APPEND & ~VIRTIO_BLK_T_OUT: {
        uint8_t err = key == VIRTIO_BLK_T_ZONE_REPORT
                          ? virtio_blk_handle_zone_report(req, in_iov, in_num)
                          : virtio_blk_handle_zone_append(req, out_iov, out_num, in_iov, in_num);
        // On success the command is in flight and its callback owns the request, so touching it
        // here would be a use after completion.
        if (err != VIRTIO_BLK_S_OK) {
            virtio_blk_req_complete(req, err);
            virtio_blk_free_request(req);
        }
        return 0;
    }
    case VIRTIO_BLK_T_ZONE_OPEN:
    case VIRTIO_BLK_T_ZONE_CLOSE:
    case VIRTIO_BLK_T_ZONE_FINISH:
    case VIRTIO_BLK_T_ZONE_RESET:
    case VIRTIO_BLK_T_ZONE_RESET_ALL: {
        // The zone command types are two apart, so the index is half the distance from the open
        // command: open gives 0, close 1 and reset-all 4. The order of this table must follow the
        // numbering of the types.
        static const BlockZoneOp ops[] = {BLK_ZO_OPEN, BLK_ZO_CLOSE, BLK_ZO_FINISH, BLK_ZO_RESET,
                                          BLK_ZO_RESET};
        uint8_t err = virtio_blk_handle_zone_mgmt(req, ops[(key - VIRTIO_BLK_T_ZONE_OPEN) / 2],
                                                  type);
        if (err != VIRTIO_BLK_S_OK) {
            virtio_blk_req_complete(req, err);
            virtio_blk_free_request(req);
        }
        return 0;
    }
    case VIRTIO_BLK_T_DISCARD & ~VIRTIO_BLK_T_OUT:
    case VIRTIO_BLK_T_WRITE_ZEROES & ~VIRTIO_BLK_T_OUT: {
        bool is_write_zeroes = key == (VIRTIO_BLK_T_WRITE_ZEROES & ~VIRTIO_BLK_T_OUT);
        virtio_blk_discard_write_zeroes dwz;
        size_t out_len = iov_size(out_iov, out_num);
        // KEY no longer has the direction bit, so it is checked in TYPE. A payload larger than one
        // range descriptor is refused as unsupported.
        if (!(type & VIRTIO_BLK_T_OUT) || out_len > sizeof(dwz)) {
            virtio_blk_req_complete(req, VIRTIO_BLK_S_UNSUPP);
            virtio_blk_free_request(req);
            return 0;
        }
        if (iov_to_buf(out_iov, out_num, 0, &dwz, sizeof(dwz)) != sizeof(dwz)) {
            // The -1 path does not go through virtio_blk_req_set_status, so the trimmed segments
            // are restored here before the caller detaches the element.
            iov_discard_undo(&req->inhdr_undo);
            iov_discard_undo(&req->outhdr_undo);
            virtio_error(vdev, "virtio-blk discard/write_zeroes header too short");
            return -1;
        }
        uint8_t err = virtio_blk_handle_discard_write_zeroes(req, mrb, &dwz, is_write_zeroes);
        if (err != VIRTIO_BLK_S_OK) {
            virtio_blk_req_complete(req, err);
            virtio_blk_free_request(req);
        }
        return 0;
    }
    default: {
        // Gives the device class a chance to handle other types. A true result means the hook has
        // taken over the request; otherwise it is completed here as unsupported.
        VirtIOBlkClass *vbk = reinterpret_cast<VirtIOBlkClass *>(object_get_class(OBJECT(s)));
        if (!vbk->handle_unknown_request || !vbk->handle_unknown_request(req, mrb, type)) {
            virtio_blk_req_complete(req, VIRTIO_BLK_S_UNSUPP);
            virtio_blk_free_request(req);
        }
        return 0;
    }
    }
}

// ---- Queue handlers -------------------------------------------------------------------------

void virtio_blk_handle_vq(VirtIOBlock *s, VirtQueue *vq)
{
    VirtIOBlockReq *req;
    MultiReqBuffer mrb = {};
    // Remembers whether notifications were on, so that a caller who had them off does not find
    // them on afterwards.
    bool suppress_notifications = virtio_queue_get_notification(vq);

    // Deferred calls are held until the matching end, which lets work from many requests be
    // batched. The end comes after the last submission so that it is covered too.
    defer_call_begin();
    do {
        if (suppress_notifications) {
            virtio_queue_set_notification(vq, 0);
        }
        while ((req = virtio_blk_get_request(s, vq))) {
            if (virtio_blk_handle_request(req, &mrb)) {
                // The malformed element is given up with a length of 0 and is not placed in the
                // used ring.
                virtqueue_detach_element(req->vq, &req->elem, 0);
                virtio_blk_free_request(req);
                break;
            }
        }
        if (suppress_notifications) {
            // Turned back on before the emptiness test in the loop condition. A request the guest
            // added just before this point may have come without a kick, and that test finds it.
            virtio_queue_set_notification(vq, 1);
        }
    } while (!virtio_queue_empty(vq));

    // The buffer is carried across passes of the loop, so requests from different passes can
    // merge. What remains must go out now, as the buffer is a local.
    if (mrb.num_reqs) {
        virtio_blk_submit_multireq(s, &mrb);
    }
    defer_call_end();
}

void virtio_blk_handle_output(VirtIODevice *vdev, VirtQueue *vq)
{
    VirtIOBlock *s = VIRTIO_BLK(vdev);
    // Handles a kick that arrives through the device and not through a host notifier. If ioeventfd
    // is still enabled after the start attempt, the queue is left to the notifier; if the attempt
    // disabled it, the queue is processed here.
    if (!s->ioeventfd_disabled && !s->ioeventfd_started) {
        // Some drivers kick before DRIVER_OK: start host notifiers here.
        virtio_device_start_ioeventfd(vdev);
        if (!s->ioeventfd_disabled) {
            return;
        }
    }
    virtio_blk_handle_vq(s, vq);
}

// ---- Restart of held requests ----------------------------------------------------------------

static void virtio_blk_dma_restart_bh(void *opaque)
{
    // OPAQUE is the oldest held request of one queue, linked to the rest by next. Each goes
    // through the same parsing and merging as a freshly popped one.
    VirtIOBlockReq *req = static_cast<VirtIOBlockReq *>(opaque);
    VirtIOBlock *s = req->dev;
    MultiReqBuffer mrb = {};

    while (req) {
        // Read before the request is handled, since handling may complete and free it.
        VirtIOBlockReq *next = req->next;
        if (virtio_blk_handle_request(req, &mrb)) {
            // Device is now broken and won't do any processing until it
            // gets reset; already queued requests are dropped.
            while (req) {
                // Starts with the malformed request itself and goes on to the end of the list,
                // because -1 leaves it with the caller.
                next = req->next;
                virtqueue_detach_element(req->vq, &req->elem, 0);
                virtio_blk_free_request(req);
                req = next;
            }
            break;
        }
        req = next;
    }
    // Requests parsed before a malformed one are already in the buffer and are still submitted.
    if (mrb.num_reqs) {
        virtio_blk_submit_multireq(s, &mrb);
    }
    // Balances the increment made when this bottom half was scheduled. It follows the submission,
    // so the backend does not appear idle while held requests wait to be issued.
    blk_dec_in_flight(s->conf.conf.blk);
}

// Runs on each change of the machine's run state and acts when it starts running. It splits the
// single list of held requests by queue and schedules one bottom half for each queue that has
// some.
void virtio_blk_dma_restart_cb(void *opaque, bool running, RunState)
{
    VirtIOBlock *s = static_cast<VirtIOBlock *>(opaque);
    uint16_t num_queues = s->conf.num_queues;
    g_autofree VirtIOBlockReq **vq_rq = nullptr;
    VirtIOBlockReq *rq;

    if (!running) {
        return;
    }
    zuvo_mutex_lock(&s->rq_lock);
    // The whole list is detached in one step, so a re-issued request that fails again starts a new
    // list and is not mixed into this one.
    rq = s->rq;
    s->rq = nullptr;
    zuvo_mutex_unlock(&s->rq_lock);
    if (!rq) {
        return;
    }
    vq_rq = g_new0(VirtIOBlockReq *, num_queues);
    // Prepending to each queue's list undoes the newest-first order of rq.
    while (rq) {
        // Saved because the link is rewritten two lines on. For one queue, a list C, B, A with A
        // the oldest becomes A, B, C.
        VirtIOBlockReq *next = rq->next;
        uint16_t idx = (uint16_t)virtio_get_queue_index(rq->vq);
        assert(idx < num_queues);
        rq->next = vq_rq[idx];
        vq_rq[idx] = rq;
        rq = next;
    }
    for (uint16_t i = 0; i < num_queues; i++) {
        if (vq_rq[i]) {
            // The guest's memory may be re-read: the request is parsed again.
            blk_inc_in_flight(s->conf.conf.blk);
            // Each list is replayed in its queue's own context, where that queue's requests are
            // otherwise handled, and the bottom half takes the list over.
            aio_bh_schedule_oneshot(s->vq_aio_context[i], virtio_blk_dma_restart_bh, vq_rq[i]);
        }
    }
}
