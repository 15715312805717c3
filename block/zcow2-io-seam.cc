// The request calls the zcow2 driver makes on its image file, until the
// block layer's generic request path serves them: each goes straight to
// the child's driver, counted in flight, with the range checked first.
// The definitions are weak, so the request path's own ones replace them.
#include "util/osdep.h"
#include "block/zcow2.h"
#include "block/block.h"
#include "util/host-facts.h"
#include "util/iov.h"

namespace
{

// Common path of the write helpers below. Returns 0 or a negative errno, and -ENOTSUP when the
// driver lacks the callback the flags call for.
int coroutine_fn zcow2_seam_pwritev(BdrvChild *child, int64_t offset, int64_t bytes,
                                    ZUVOIOVector *qiov, BdrvRequestFlags flags)
{
    BlockDriverState *bs = child->bs;
    if (!bs || !bs->drv) {
        return -ENOMEDIUM;
    }
    // Written so that nothing overflows: with offset INT64_MAX - 10 and bytes 20, the test is 20 >
    // 10 and gives -EIO.
    if (offset < 0 || bytes < 0 || bytes > INT64_MAX - offset) {
        return -EIO;
    }
    if (bs->open_flags & BDRV_OPEN_INACTIVE || !(bs->open_flags & BDRV_OPEN_READ_WRITE)) {
        return -EPERM;
    }
    // An empty request succeeds without reaching the driver, but only after the range and
    // permission checks.
    if (!bytes) {
        return 0;
    }
    // No return may be added between here and the matching decrement, or the node would count as
    // busy for good.
    bdrv_inc_in_flight(bs);
    int ret = -ENOTSUP;
    if (flags & BDRV_REQ_ZERO_WRITE) {
        if (bs->drv->bdrv_co_pwrite_zeroes) {
            ret = bs->drv->bdrv_co_pwrite_zeroes(bs, offset, bytes, flags);
        }
    } else if (bs->drv->bdrv_co_pwritev) {
        ret = bs->drv->bdrv_co_pwritev(bs, offset, bytes, qiov, flags);
    }
    bdrv_dec_in_flight(bs);
    return ret;
}

} // namespace

__attribute__((weak)) int coroutine_fn bdrv_co_pwrite(BdrvChild *child, int64_t offset,
                                                      int64_t bytes, const void *buf,
                                                      BdrvRequestFlags flags)
{
    ZUVOIOVector qiov;
    zuvo_iovec_init_buf(&qiov, const_cast<void *>(buf), bytes);
    return zcow2_seam_pwritev(child, offset, bytes, &qiov, flags);
}

// A missing node or driver, or a driver without the callback, counts as flushed, unlike a write,
// which fails with -ENOMEDIUM.
__attribute__((weak)) int coroutine_fn bdrv_co_flush(BlockDriverState *bs)
{
    if (!bs || !bs->drv) {
        return 0;
    }
    bdrv_inc_in_flight(bs);
    int ret = 0;
    if (bs->drv->bdrv_co_flush_to_disk) {
        ret = bs->drv->bdrv_co_flush_to_disk(bs);
    }
    bdrv_dec_in_flight(bs);
    return ret;
}

__attribute__((weak)) int coroutine_fn bdrv_co_pwrite_sync(BdrvChild *child, int64_t offset,
                                                           int64_t bytes, const void *buf,
                                                           BdrvRequestFlags flags)
{
    // The flush runs only after a successful write, so 0 means both steps worked.
    int ret = bdrv_co_pwrite(child, offset, bytes, buf, flags);
    if (ret < 0) {
        return ret;
    }
    return bdrv_co_flush(child->bs);
}

__attribute__((weak)) int coroutine_fn bdrv_co_pwrite_zeroes(BdrvChild *child, int64_t offset,
                                                             int64_t bytes, BdrvRequestFlags flags)
{
    // The null vector is fine because the zero-write branch never passes it on.
    return zcow2_seam_pwritev(child, offset, bytes, nullptr, flags | BDRV_REQ_ZERO_WRITE);
}

__attribute__((weak)) void *zuvo_try_blockalign(BlockDriverState *bs, size_t size)
{
    // Size 0 is raised to 1, so an empty request still asks for a real block and null can mean
    // failure.
    return zuvo_try_memalign(bdrv_opt_mem_align(bs), size ? size : 1);
}

__attribute__((weak)) void *zuvo_blockalign(BlockDriverState *bs, size_t size)
{
    return zuvo_memalign(bdrv_opt_mem_align(bs), size ? size : 1);
}
