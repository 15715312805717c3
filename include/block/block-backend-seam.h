// What the DMA helpers need of the block layer's backends: asynchronous
// vector reads and writes, cancellation, and accounting of a request.
// The block layer's backends do not exist yet: no BlockBackend can be
// obtained, so the request entry points refuse loudly if reached.
#pragma once

#include "util/osdep.h"
#include "util/aio.h"

typedef struct BlockBackend BlockBackend;
typedef struct ZUVOIOVector ZUVOIOVector;

typedef enum BlockAcctType {
    BLOCK_ACCT_NONE = 0,
    BLOCK_ACCT_READ,
    BLOCK_ACCT_WRITE,
    BLOCK_ACCT_FLUSH,
    BLOCK_ACCT_UNMAP,
    BLOCK_MAX_IOTYPE,
} BlockAcctType;

typedef struct BlockAcctCookie {
    int64_t bytes = 0;
    int64_t start_time_ns = 0;
    BlockAcctType type = BLOCK_ACCT_NONE;
} BlockAcctCookie;

typedef struct BlockAcctStats BlockAcctStats;

typedef int BdrvRequestFlags;

BlockAIOCB *blk_aio_preadv(BlockBackend *blk, int64_t offset, ZUVOIOVector *qiov,
                           BdrvRequestFlags flags, BlockCompletionFunc *cb, void *opaque);
BlockAIOCB *blk_aio_pwritev(BlockBackend *blk, int64_t offset, ZUVOIOVector *qiov,
                            BdrvRequestFlags flags, BlockCompletionFunc *cb, void *opaque);
void blk_aio_cancel_async(BlockAIOCB *acb);
BlockAcctStats *blk_get_stats(BlockBackend *blk);
void block_acct_start(BlockAcctStats *stats, BlockAcctCookie *cookie, int64_t bytes,
                      enum BlockAcctType type);
