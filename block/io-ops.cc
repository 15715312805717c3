// The node operations beside reading and writing data: discard, truncate,
// offloaded copies, a write followed by a flush, zeroing and flushing
// whole images, buffer registration, the VM-state area, ioctls, zoned
// devices, point-in-time snapshot access and cancelling requests.
#include "util/osdep.h"
#include "block/block_int-io.h"
#include "block/block-backend-seam.h"
#include "block/block.h"
#include "block/block-options.h"
#include "block/dirty-bitmap.h"
#include "replay/replay.h"
#include "system/bzl.h"
#include "trace/trace-block.h"
#include "util/coroutine.h"
#include "util/error.h"

// ---- Discard ----

int coroutine_fn bdrv_co_pdiscard(BdrvChild *child, int64_t offset, int64_t bytes)
{
    // A null child, a child without a node and a node without a driver all end in the same
    // -ENOMEDIUM, so callers need not test for them first.
    BlockDriverState *bs = child ? child->bs : nullptr;
    if (!bs || !bs->drv || !bdrv_co_is_inserted(bs)) {
        return -ENOMEDIUM;
    }
    // The bitmap and range checks come before the test for unmapping. A caller therefore gets
    // -EPERM or a range error even on a node where the discard itself would do nothing.
    if (bdrv_has_readonly_bitmaps(bs)) {
        return -EPERM;
    }
    int ret = bdrv_check_request(offset, bytes, nullptr);
    if (ret < 0) {
        return ret;
    }
    // Discarding is only a hint: without unmapping, nothing happens.
    if (!(bs->open_flags & BDRV_OPEN_UNMAP) || !bs->drv->bdrv_co_pdiscard) {
        return 0;
    }

    // Dropped once before the driver runs and again at out, so that neither an old entry nor one
    // made during the discard outlives it.
    bdrv_bsc_invalidate_range(bs, offset, bytes);

    // Pieces are cut on the coarser of the two alignments. With align 64K, a request at 60K for
    // 136K has head 60K and tail 4K, and goes out as 4K, 128K and 4K: only the middle piece covers
    // whole clusters.
    int64_t align = MAX(bs->bl.pdiscard_alignment, bs->bl.request_alignment);
    assert(align % bs->bl.request_alignment == 0);
    int64_t head = offset % align;
    int64_t tail = (offset + bytes) % align;

    // From here on, errors must leave through out, which gives back the in-flight count and the
    // tracked request.
    bdrv_inc_in_flight(bs);
    BdrvTrackedRequest req;
    tracked_request_begin(&req, bs, offset, bytes, BDRV_TRACKED_DISCARD);

    ret = bdrv_co_write_req_prepare(child, offset, bytes, &req, 0);
    if (ret < 0) {
        goto out;
    }
    {
        // Rounding the limit down to align keeps a piece cut by it on a cluster boundary. The
        // inner block also ends this variable's scope before the label, since C++ forbids a goto
        // past an initialised variable into its scope.
        int64_t max_pdiscard =
            ROUND_DOWN_ANY(bs->bl.max_pdiscard ? bs->bl.max_pdiscard : INT64_MAX, align);
        // A driver limit below align would round down to zero. Every piece would then be empty and
        // the loop would never advance.
        assert(max_pdiscard >= bs->bl.request_alignment);

        while (bytes > 0) {
            int64_t num = bytes;
            if (head) {
                // The part before the first aligned cluster, in whole
                // request-alignment units when it can be.
                num = MIN(bytes, align - head);
                if (!IS_ALIGNED(num, bs->bl.request_alignment)) {
                    // Example with align 64K, request alignment 512 and offset 61540: 3996 bytes
                    // remain up to the boundary, and 3996 % 512 = 412. Sending 412 bytes first
                    // moves the start to 61952, a multiple of 512, and the next round sends the
                    // remaining 3584 as one aligned piece.
                    num %= bs->bl.request_alignment;
                }
                // Becomes zero once the cluster boundary is reached, which switches the loop over
                // to the middle and tail cases.
                head = (head + num) % align;
                assert(num < max_pdiscard);
            } else if (tail) {
                if (num > align) {
                    // The last cluster goes alone.
                    num -= tail;
                } else if (!IS_ALIGNED(tail, bs->bl.request_alignment) &&
                           tail > bs->bl.request_alignment) {
                    // The last cluster is split once more, so that only its end is misaligned. A
                    // tail of 4196 with request alignment 512 gives 4196 % 512 = 100: 4096 bytes
                    // go now and 100 in the next round.
                    tail %= bs->bl.request_alignment;
                    num -= tail;
                }
            }
            num = MIN(num, max_pdiscard);

            // Tested again for each piece, because the driver call below may yield and the node
            // can change while this coroutine sleeps.
            if (!bs->drv) {
                ret = -ENOMEDIUM;
                goto out;
            }
            ret = bs->drv->bdrv_co_pdiscard(bs, offset, num);
            if (ret == -EINVAL && (!IS_ALIGNED(offset, align) || !IS_ALIGNED(num, align))) {
                // A misaligned piece the driver will not take is skipped.
                ret = 0;
            }
            // -ENOTSUP for one piece does not stop the others, as the caller was only giving a
            // hint. Other errors end the loop, and the pieces already discarded stay discarded.
            if (ret && ret != -ENOTSUP) {
                goto out;
            }
            offset += num;
            bytes -= num;
        }
        // Clears an -ENOTSUP left by the last piece, so an unsupported discard still reports
        // success.
        ret = 0;
    }
out:
    // A query that ran meanwhile may have seen the data still there.
    bdrv_bsc_invalidate_range(bs, req.offset, req.bytes);
    // Uses the range kept in req, because the loop has advanced offset and used up bytes.
    bdrv_co_write_req_done(child, req.offset, req.bytes, &req, ret);
    tracked_request_end(&req);
    bdrv_dec_in_flight(bs);
    return ret;
}

// ---- Truncate ----

int coroutine_fn bdrv_co_truncate(BdrvChild *child, int64_t offset, bool exact,
                                  PreallocMode prealloc, BdrvRequestFlags flags, Error **errp)
{
    BlockDriverState *bs = child->bs;
    BlockDriver *drv = bs->drv;

    if (!drv) {
        error_setg(errp, "No medium inserted");
        return -ENOMEDIUM;
    }
    if (offset < 0) {
        error_setg(errp, "Image size cannot be negative");
        return -EINVAL;
    }
    // The new size is checked as an empty request at that offset, which applies the general limits
    // on offsets to it.
    int ret = bdrv_check_request(offset, 0, errp);
    if (ret < 0) {
        return ret;
    }
    int64_t old_size = bdrv_co_getlength(bs);
    if (old_size < 0) {
        error_setg_errno(errp, -old_size, "Failed to get old image size");
        return old_size;
    }
    if (bdrv_is_read_only(bs)) {
        error_setg(errp, "Image is read-only");
        return -EACCES;
    }

    // Growing from 1M to 3M gives new_bytes 2M, and offset - new_bytes is the old end, 1M, so the
    // request covers 1M to 3M. Shrinking gives zero, and the request is an empty one at the new
    // end.
    int64_t new_bytes = offset > old_size ? offset - old_size : 0;
    bdrv_inc_in_flight(bs);
    BdrvTrackedRequest req;
    tracked_request_begin(&req, bs, offset - new_bytes, new_bytes, BDRV_TRACKED_TRUNCATE);
    if (new_bytes) {
        // Writes into the new area wait for it.
        bdrv_make_request_serialising(&req, 1);
    }

    ret = bdrv_co_write_req_prepare(child, offset - new_bytes, new_bytes, &req, 0);
    if (ret < 0) {
        error_setg_errno(errp, -ret, "Failed to prepare request for truncation");
        goto out;
    }

    if (new_bytes) {
        // Filters are left out here. One without a truncate hook passes the call to its child
        // below, and the child then does this check against its own backing file.
        BdrvChild *cow = bs->drv->is_filter ? nullptr : bs->backing;
        if (cow) {
            int64_t backing_len = bdrv_co_getlength(cow->bs);
            if (backing_len < 0) {
                ret = backing_len;
                error_setg_errno(errp, -ret, "Could not get backing file size");
                goto out;
            }
            // The new area must not show the longer backing file.
            if (backing_len > old_size) {
                // With an old size of 1M, a backing file of 4M and a new size of 3M, reads between
                // 1M and 3M would otherwise fall through to the backing file's old data.
                flags |= BDRV_REQ_ZERO_WRITE;
            }
        }
    }

    // A shorter file may grow again with holes where its data were.
    bdrv_bsc_invalidate_range(bs, 0, INT64_MAX);
    if (drv->bdrv_co_truncate) {
        // This also catches the zero flag added above. A driver that cannot zero the new area
        // makes the resize fail rather than expose the backing file.
        if (flags & ~bs->supported_truncate_flags) {
            error_setg(errp, "Block driver does not support requested flags");
            ret = -ENOTSUP;
            goto out;
        }
        ret = drv->bdrv_co_truncate(bs, offset, exact, prealloc, flags, errp);
    } else if (BdrvChild *filtered = bdrv_filter_child(bs)) {
        // The child gets the same offset and the flags as changed so far. It measures its own old
        // size and tracks its own request.
        ret = bdrv_co_truncate(filtered, offset, exact, prealloc, flags, errp);
    } else {
        error_setg(errp, "Image format driver does not support resize");
        ret = -ENOTSUP;
    }
    bdrv_bsc_invalidate_range(bs, 0, INT64_MAX);
    if (ret < 0) {
        goto out;
    }

    {
        ret = bdrv_co_refresh_total_sectors(bs, offset / BDRV_SECTOR_SIZE);
        if (ret < 0) {
            // The driver has already resized the image by now, yet the caller sees this error. A
            // failure from this function does not prove that the size is unchanged.
            error_setg_errno(errp, -ret, "Could not refresh total sector count");
        } else {
            // The node may have settled on another size than the one asked for, so the bookkeeping
            // below works from the size it now reports.
            offset = bs->total_sectors * BDRV_SECTOR_SIZE;
        }
        // The bookkeeping runs even when the count could not be refreshed.
        bdrv_co_write_req_done(child, offset - new_bytes, new_bytes, &req, 0);
    }

out:
    tracked_request_end(&req);
    bdrv_dec_in_flight(bs);
    return ret;
}

// ---- Offloaded copies ----

static int coroutine_fn bdrv_co_copy_range_internal(BdrvChild *src, int64_t src_offset,
                                                    BdrvChild *dst, int64_t dst_offset,
                                                    int64_t bytes, BdrvRequestFlags read_flags,
                                                    BdrvRequestFlags write_flags, bool recurse_src)
{
    // Neither may be asked of an offloaded copy.
    assert(!(read_flags & BDRV_REQ_NO_FALLBACK));
    assert(!(write_flags & BDRV_REQ_NO_FALLBACK));
    assert(!(read_flags & BDRV_REQ_NO_WAIT));
    assert(!(write_flags & BDRV_REQ_NO_WAIT));

    // The destination is checked before the source because a zero write returns before the source
    // is looked at. With BDRV_REQ_ZERO_WRITE, src may be null.
    if (!dst || !dst->bs || !bdrv_co_is_inserted(dst->bs)) {
        return -ENOMEDIUM;
    }
    int ret = bdrv_check_request32(dst_offset, bytes, nullptr, 0);
    if (ret) {
        return ret;
    }
    if (write_flags & BDRV_REQ_ZERO_WRITE) {
        return bdrv_co_pwrite_zeroes(dst, dst_offset, bytes, write_flags);
    }

    if (!src || !src->bs || !bdrv_co_is_inserted(src->bs)) {
        return -ENOMEDIUM;
    }
    ret = bdrv_check_request32(src_offset, bytes, nullptr, 0);
    if (ret) {
        return ret;
    }
    // Both drivers must take part and neither node may be encrypted. There is no fallback to
    // reading and writing here: the caller gets -ENOTSUP and has to copy by other means.
    if (!src->bs->drv->bdrv_co_copy_range_from || !dst->bs->drv->bdrv_co_copy_range_to ||
        src->bs->encrypted || dst->bs->encrypted) {
        return -ENOTSUP;
    }

    BdrvTrackedRequest req;
    // Each direction counts and tracks just the node whose driver it calls, the source as a read
    // and the destination as a write. The hooks receive both children and both offsets, so a
    // driver can pass the copy on.
    if (recurse_src) {
        bdrv_inc_in_flight(src->bs);
        tracked_request_begin(&req, src->bs, src_offset, bytes, BDRV_TRACKED_READ);
        assert(!(read_flags & BDRV_REQ_SERIALISING));
        ret = src->bs->drv->bdrv_co_copy_range_from(src->bs, src, src_offset, dst, dst_offset,
                                                    bytes, read_flags, write_flags);
        tracked_request_end(&req);
        bdrv_dec_in_flight(src->bs);
    } else {
        bdrv_inc_in_flight(dst->bs);
        tracked_request_begin(&req, dst->bs, dst_offset, bytes, BDRV_TRACKED_WRITE);
        // The destination goes through the same preparation as an ordinary write, and the driver
        // is called only if that returns zero.
        ret = bdrv_co_write_req_prepare(dst, dst_offset, bytes, &req, write_flags);
        if (!ret) {
            // A copy may carry the source's holes over.
            bdrv_bsc_invalidate_range(dst->bs, dst_offset, bytes);
            ret = dst->bs->drv->bdrv_co_copy_range_to(dst->bs, src, src_offset, dst, dst_offset,
                                                      bytes, read_flags, write_flags);
            bdrv_bsc_invalidate_range(dst->bs, dst_offset, bytes);
        }
        // Runs after a failure too, with ret telling it how the write ended.
        bdrv_co_write_req_done(dst, dst_offset, bytes, &req, ret);
        tracked_request_end(&req);
        bdrv_dec_in_flight(dst->bs);
    }
    return ret;
}

int coroutine_fn bdrv_co_copy_range_from(BdrvChild *src, int64_t src_offset, BdrvChild *dst,
                                         int64_t dst_offset, int64_t bytes,
                                         BdrvRequestFlags read_flags, BdrvRequestFlags write_flags)
{
    trace_bdrv_co_copy_range_from(src, src_offset, dst, dst_offset, bytes, read_flags, write_flags);
    return bdrv_co_copy_range_internal(src, src_offset, dst, dst_offset, bytes, read_flags,
                                       write_flags, true);
}

int coroutine_fn bdrv_co_copy_range_to(BdrvChild *src, int64_t src_offset, BdrvChild *dst,
                                       int64_t dst_offset, int64_t bytes,
                                       BdrvRequestFlags read_flags, BdrvRequestFlags write_flags)
{
    trace_bdrv_co_copy_range_to(src, src_offset, dst, dst_offset, bytes, read_flags, write_flags);
    return bdrv_co_copy_range_internal(src, src_offset, dst, dst_offset, bytes, read_flags,
                                       write_flags, false);
}

int coroutine_fn bdrv_co_copy_range(BdrvChild *src, int64_t src_offset, BdrvChild *dst,
                                    int64_t dst_offset, int64_t bytes, BdrvRequestFlags read_flags,
                                    BdrvRequestFlags write_flags)
{
    // Only the source side is entered here. Reaching bdrv_co_copy_range_to is left to the driver
    // at the source end.
    return bdrv_co_copy_range_from(src, src_offset, dst, dst_offset, bytes, read_flags,
                                   write_flags);
}

// ---- Whole images ----

int coroutine_fn bdrv_co_pwrite_sync(BdrvChild *child, int64_t offset, int64_t bytes,
                                     const void *buf, BdrvRequestFlags flags)
{
    int ret = bdrv_co_pwrite(child, offset, bytes, buf, flags);
    if (ret < 0) {
        return ret;
    }
    // The flush is issued only after a successful write and covers the child's whole node, not
    // just this range. If it fails, the data was written but may not be on stable storage.
    ret = bdrv_co_flush(child->bs);
    return ret < 0 ? ret : 0;
}

int bdrv_make_zero(BdrvChild *child, BdrvRequestFlags flags)
{
    BlockDriverState *bs = child->bs;
    // The size is read once, so an area added while the loop runs is not covered.
    int64_t target_size = bdrv_getlength(bs);
    if (target_size < 0) {
        return target_size;
    }
    for (int64_t offset = 0;;) {
        int64_t bytes = MIN(target_size - offset, BDRV_REQUEST_MAX_BYTES);
        // Ends the loop when offset reaches the size, and at once for an empty image.
        if (bytes <= 0) {
            return 0;
        }
        int64_t pnum;
        // The answer holds for the first pnum bytes only, which may be fewer than asked. Both the
        // write and the step forward use pnum: if 1M of data is followed by zeroes, just that 1M
        // is written.
        int ret = bdrv_block_status(bs, offset, bytes, &pnum, nullptr, nullptr);
        if (ret < 0) {
            return ret;
        }
        if (!(ret & BDRV_STATUS_ZERO)) {
            ret = bdrv_pwrite_zeroes(child, offset, pnum, flags);
            if (ret < 0) {
                return ret;
            }
        }
        offset += pnum;
    }
}

int bdrv_flush_all(void)
{
    assert(zuvo_in_main_thread());
    // A replay must not change the images' state.
    if (replay_events_enabled()) {
        return 0;
    }
    int result = 0;
    bdrv_graph_rdlock_main_loop();
    BdrvNextIterator it;
    for (BlockDriverState *bs = bdrv_first(&it); bs; bs = bdrv_next(&it)) {
        int ret = bdrv_flush(bs);
        // The first error is kept and the walk goes on, so one failing image does not keep the
        // later ones from being flushed.
        if (ret < 0 && !result) {
            result = ret;
        }
    }
    bdrv_graph_rdunlock_main_loop();
    return result;
}

// ---- Buffer registration ----

static void bdrv_register_buf_rollback(BlockDriverState *bs, void *host, size_t size,
                                       BdrvChild *final_child)
{
    // Undoes a partial registration: the children before final_child, then the node itself. The
    // failing child is left out because its own call has already undone whatever it did. This
    // relies on the list having the same order as during registration.
    BdrvChild *child;
    ZLIST_FOREACH(child, &bs->children, next)
    {
        if (child == final_child) {
            break;
        }
        bdrv_unregister_buf(child->bs, host, size);
    }
    if (bs->drv && bs->drv->bdrv_unregister_buf) {
        bs->drv->bdrv_unregister_buf(bs, host, size);
    }
}

bool bdrv_register_buf(BlockDriverState *bs, void *host, size_t size, Error **errp)
{
    assert(zuvo_in_main_thread());
    // Taking this lock again in the recursive calls is harmless, as the main-loop variant only
    // asserts the calling thread and context and counts nothing.
    bdrv_graph_rdlock_main_loop();
    bool ok = true;
    // The node comes first and its children after it, depth first. A driver without the hook
    // counts as success, so the buffer still reaches the nodes below.
    if (bs->drv && bs->drv->bdrv_register_buf) {
        ok = bs->drv->bdrv_register_buf(bs, host, size, errp);
    }
    if (ok) {
        BdrvChild *child;
        ZLIST_FOREACH(child, &bs->children, next)
        {
            if (!bdrv_register_buf(child->bs, host, size, errp)) {
                // All or nothing.
                bdrv_register_buf_rollback(bs, host, size, child);
                // Leaves the loop instead of returning, so that the unlock below is still reached.
                ok = false;
                break;
            }
        }
    }
    bdrv_graph_rdunlock_main_loop();
    return ok;
}

void bdrv_unregister_buf(BlockDriverState *bs, void *host, size_t size)
{
    assert(zuvo_in_main_thread());
    bdrv_graph_rdlock_main_loop();
    // Visits the same nodes as registration. A node that can be reached by two paths is registered
    // twice and unregistered twice, so calls must be paired with the same host and size.
    if (bs->drv && bs->drv->bdrv_unregister_buf) {
        bs->drv->bdrv_unregister_buf(bs, host, size);
    }
    BdrvChild *child;
    ZLIST_FOREACH(child, &bs->children, next)
    {
        bdrv_unregister_buf(child->bs, host, size);
    }
    bdrv_graph_rdunlock_main_loop();
}

// ---- The VM-state area ----

static int coroutine_fn bdrv_co_rw_vmstate(BlockDriverState *bs, ZUVOIOVector *ziov, int64_t pos,
                                           bool load)
{
    int ret = bdrv_check_ziov_request(pos, ziov->size, ziov, 0, nullptr);
    if (ret < 0) {
        return ret;
    }
    BlockDriver *drv = bs->drv;
    if (!drv) {
        return -ENOMEDIUM;
    }
    bdrv_inc_in_flight(bs);
    int (*hook)(BlockDriverState *, ZUVOIOVector *, int64_t) =
        load ? drv->bdrv_co_load_vmstate : drv->bdrv_co_save_vmstate;
    // A node without the hook hands the request to its primary child at the same position. The
    // search goes down until some driver has the hook, or ends in -ENOTSUP at a node without such
    // a child. Each node on the way stays counted as in flight until the call returns.
    BdrvChild *primary = bdrv_primary_child(bs);
    if (hook) {
        ret = hook(bs, ziov, pos);
    } else if (primary) {
        ret = bdrv_co_rw_vmstate(primary->bs, ziov, pos, load);
    } else {
        ret = -ENOTSUP;
    }
    bdrv_dec_in_flight(bs);
    return ret;
}

int coroutine_fn bdrv_co_readv_vmstate(BlockDriverState *bs, ZUVOIOVector *ziov, int64_t pos)
{
    return bdrv_co_rw_vmstate(bs, ziov, pos, true);
}

int coroutine_fn bdrv_co_writev_vmstate(BlockDriverState *bs, ZUVOIOVector *ziov, int64_t pos)
{
    return bdrv_co_rw_vmstate(bs, ziov, pos, false);
}

int bdrv_save_vmstate(BlockDriverState *bs, const uint8_t *buf, int64_t pos, int size)
{
    ZUVOIOVector ziov;
    // The vector points straight at the caller's buffer without copying it. Casting const away is
    // needed because the vector type serves both directions; saving only reads from it.
    zuvo_iovec_init_buf(&ziov, const_cast<uint8_t *>(buf), size);
    int ret = bdrv_writev_vmstate(bs, &ziov, pos);
    // Success is reported as the number of bytes, unlike in the vector calls, whose result is used
    // here only to detect an error.
    return ret < 0 ? ret : size;
}

int bdrv_load_vmstate(BlockDriverState *bs, uint8_t *buf, int64_t pos, int size)
{
    ZUVOIOVector ziov;
    zuvo_iovec_init_buf(&ziov, buf, size);
    int ret = bdrv_readv_vmstate(bs, &ziov, pos);
    return ret < 0 ? ret : size;
}

// ---- ioctl ----

int coroutine_fn bdrv_co_ioctl(BlockDriverState *bs, unsigned long int req, void *buf)
{
    BlockDriver *drv = bs->drv;
    // Also the answer for a node without a driver, which gets no -ENOMEDIUM here.
    int ret = -ENOTSUP;
    bdrv_inc_in_flight(bs);
    if (drv && drv->bdrv_co_ioctl) {
        ret = drv->bdrv_co_ioctl(bs, req, buf);
    } else if (drv && drv->bdrv_aio_ioctl) {
        // The completion record lives on this coroutine's stack, so the coroutine must stay
        // suspended until the callback has filled in ret and resumed it.
        CoroutineIOCompletion co = {.coroutine = zuvo_coroutine_self()};
        BlockAIOCB *acb = drv->bdrv_aio_ioctl(bs, req, buf, bdrv_co_io_em_complete, &co);
        // Without a request no callback will come, and yielding would sleep forever. In that case
        // ret stays -ENOTSUP.
        if (acb) {
            zuvo_coroutine_yield();
            ret = co.ret;
        }
    }
    bdrv_dec_in_flight(bs);
    return ret;
}

// ---- Zoned devices ----

int coroutine_fn bdrv_co_zone_report(BlockDriverState *bs, int64_t offset, unsigned int *nr_zones,
                                     BlockZoneDescriptor *zones)
{
    BlockDriver *drv = bs->drv;
    int ret = -ENOTSUP;
    bdrv_inc_in_flight(bs);
    // A driver may have the hook while this particular device is not zoned, so both are checked.
    if (drv && drv->bdrv_co_zone_report && bs->bl.zoned != BLK_Z_NONE) {
        ret = drv->bdrv_co_zone_report(bs, offset, nr_zones, zones);
    }
    bdrv_dec_in_flight(bs);
    return ret;
}

int coroutine_fn bdrv_co_zone_mgmt(BlockDriverState *bs, BlockZoneOp op, int64_t offset,
                                   int64_t len)
{
    BlockDriver *drv = bs->drv;
    int ret = -ENOTSUP;
    bdrv_inc_in_flight(bs);
    if (drv && drv->bdrv_co_zone_mgmt && bs->bl.zoned != BLK_Z_NONE) {
        ret = drv->bdrv_co_zone_mgmt(bs, op, offset, len);
    }
    bdrv_dec_in_flight(bs);
    return ret;
}

int coroutine_fn bdrv_co_zone_append(BlockDriverState *bs, int64_t *offset, ZUVOIOVector *ziov,
                                     BdrvRequestFlags flags)
{
    int ret = bdrv_check_ziov_request(*offset, ziov->size, ziov, 0, nullptr);
    if (ret < 0) {
        return ret;
    }
    size_t len = ziov->size;
    // A length of 1000 is refused since it is no multiple of 512. An append may not exceed one
    // zone, a test skipped when the zone size is zero. Both come before the test for a zoned
    // device, so a bad length gives -EINVAL even on an ordinary one.
    if (len % 512 || (bs->bl.zone_size && len > bs->bl.zone_size)) {
        return -EINVAL;
    }
    BlockDriver *drv = bs->drv;
    ret = -ENOTSUP;
    bdrv_inc_in_flight(bs);
    if (drv && drv->bdrv_co_zone_append && bs->bl.zoned != BLK_Z_NONE) {
        // The pointer is passed on rather than the value, which lets the driver change the
        // caller's offset.
        ret = drv->bdrv_co_zone_append(bs, offset, ziov, flags);
    }
    bdrv_dec_in_flight(bs);
    return ret;
}

uint32_t bdrv_zone_index(BlockDriverState *bs, int64_t offset)
{
    // With zones of 256M the shift is 28, so offset 600M lies in zone 2, which spans 512M to 768M.
    // This holds only while zone_size_bits matches a zone size that is a power of two.
    return offset >> bs->bl.zone_size_bits;
}

bool bdrv_zone_is_conv(BlockDriverState *bs, uint32_t index)
{
    // Bit 63 is a marker and not part of a position, so the entry can be used as an offset only
    // where it is clear. The index is not checked; the caller must keep it within the device.
    return bs->wps->wp[index] & (1ULL << 63);
}

bool bdrv_zone_is_full(BlockDriverState *bs, uint32_t index)
{
    // The last zone may be cut short by the end of the device. With 256M zones on a 600M device,
    // zone 2 ends at 600M and not at 768M.
    uint64_t zone_end = MIN((uint64_t)(index + 1) * bs->bl.zone_size,
                            (uint64_t)bs->total_sectors * BDRV_SECTOR_SIZE);
    // An entry with bit 63 set is larger than any zone end and also compares as full, so ask
    // bdrv_zone_is_conv first where the difference matters.
    return bs->wps->wp[index] >= zone_end;
}

// ---- Point-in-time snapshot access ----

int coroutine_fn bdrv_co_preadv_snapshot(BdrvChild *child, int64_t offset, int64_t bytes,
                                         ZUVOIOVector *ziov, size_t ziov_offset)
{
    BlockDriverState *bs = child->bs;
    BlockDriver *drv = bs->drv;
    if (!drv) {
        return -ENOMEDIUM;
    }
    // The two errors stay distinct: no driver at all, or a driver without snapshot access. Nothing
    // is passed down to a child, and the range goes to the driver unchecked.
    if (!drv->bdrv_co_preadv_snapshot) {
        return -ENOTSUP;
    }
    bdrv_inc_in_flight(bs);
    int ret = drv->bdrv_co_preadv_snapshot(bs, offset, bytes, ziov, ziov_offset);
    bdrv_dec_in_flight(bs);
    return ret;
}

int coroutine_fn bdrv_co_snapshot_block_status(BlockDriverState *bs, unsigned int mode,
                                               int64_t offset, int64_t bytes, int64_t *pnum,
                                               int64_t *map, BlockDriverState **file)
{
    BlockDriver *drv = bs->drv;
    if (!drv) {
        return -ENOMEDIUM;
    }
    if (!drv->bdrv_co_snapshot_block_status) {
        return -ENOTSUP;
    }
    bdrv_inc_in_flight(bs);
    int ret = drv->bdrv_co_snapshot_block_status(bs, mode, offset, bytes, pnum, map, file);
    bdrv_dec_in_flight(bs);
    return ret;
}

int coroutine_fn bdrv_co_pdiscard_snapshot(BlockDriverState *bs, int64_t offset, int64_t bytes)
{
    BlockDriver *drv = bs->drv;
    if (!drv) {
        return -ENOMEDIUM;
    }
    if (!drv->bdrv_co_pdiscard_snapshot) {
        return -ENOTSUP;
    }
    bdrv_inc_in_flight(bs);
    // Unlike bdrv_co_pdiscard, this neither looks at the unmap flag nor splits the range, and the
    // driver's errors, -ENOTSUP included, reach the caller.
    int ret = drv->bdrv_co_pdiscard_snapshot(bs, offset, bytes);
    bdrv_dec_in_flight(bs);
    return ret;
}

// ---- Cancelling ----

void bdrv_cancel_in_flight(BlockDriverState *bs)
{
    assert(zuvo_in_main_thread());
    bdrv_graph_rdlock_main_loop();
    // A null node is accepted and does nothing. Only this node's own hook is called, so passing
    // the cancellation further down is up to the driver.
    if (bs && bs->drv && bs->drv->bdrv_cancel_in_flight) {
        bs->drv->bdrv_cancel_in_flight(bs);
    }
    bdrv_graph_rdunlock_main_loop();
}
