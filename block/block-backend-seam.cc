// Stand-in for the block layer's backends as far as the DMA helpers and
// the node graph reach them.  No backend can exist yet, so the request
// entry points stop the process if a caller reaches them anyway; request
// cancellation, the accounting cookie and the walks over backends (which
// find none) are real.
#include "util/osdep.h"
#include "block/block-backend-seam.h"
#include "block/block.h"
#include "block/blockdev.h"
#include "util/timer.h"

[[noreturn]] static void blk_unavailable(const char *func)
{
    fprintf(stderr, "%s: block backends are not available\n", func);
    abort();
}

BlockAIOCB *blk_aio_preadv(BlockBackend *, int64_t, ZUVOIOVector *, BdrvRequestFlags,
                           BlockCompletionFunc *, void *)
{
    blk_unavailable(__func__);
}

BlockAIOCB *blk_aio_pwritev(BlockBackend *, int64_t, ZUVOIOVector *, BdrvRequestFlags,
                            BlockCompletionFunc *, void *)
{
    blk_unavailable(__func__);
}

void blk_aio_cancel_async(BlockAIOCB *acb)
{
    bdrv_aio_cancel_async(acb);
}

BlockAcctStats *blk_get_stats(BlockBackend *)
{
    blk_unavailable(__func__);
}

void block_acct_start(BlockAcctStats *, BlockAcctCookie *cookie, int64_t bytes,
                      enum BlockAcctType type)
{
    assert(type < BLOCK_MAX_IOTYPE);
    cookie->bytes = bytes;
    cookie->start_time_ns = zuvo_clock_get_ns(ZUVO_CLOCK_REALTIME);
    cookie->type = type;
}

BlockBackend *blk_all_next(BlockBackend *)
{
    return nullptr;
}

void blk_remove_all_bs(void) {}

BdrvChild *blk_root(BlockBackend *)
{
    blk_unavailable(__func__);
}

char *blk_get_attached_dev_id(BlockBackend *)
{
    blk_unavailable(__func__);
}

BlockDriverState *bdrv_first(BdrvNextIterator *it)
{
    *it = {};
    return bdrv_next(it);
}

BlockDriverState *bdrv_next(BdrvNextIterator *it)
{
    // No backend has a root yet: only the monitor's nodes are top-level.
    it->phase = BDRV_NEXT_MONITOR_OWNED;
    BlockDriverState *old_bs = it->bs;
    BlockDriverState *bs = bdrv_next_monitor_owned(old_bs);
    if (bs) {
        bdrv_ref(bs);
    }
    it->bs = bs;
    bdrv_unref(old_bs);
    return bs;
}

void bdrv_next_cleanup(BdrvNextIterator *it)
{
    bdrv_unref(it->bs);
    *it = {};
}
