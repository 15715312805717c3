// Stand-in for the block layer's backends as far as the DMA helpers reach
// them.  No backend can exist before the block layer does, so the request
// entry points stop the process if a caller reaches them anyway; request
// cancellation and the accounting cookie need no backend and are real.
#include "util/osdep.h"
#include "block/block-backend-seam.h"
#include "block/block.h"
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
