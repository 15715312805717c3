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

typedef struct BlockDriverState BlockDriverState;

// Every backend after BLK (the first for null); none exists yet.
BlockBackend *blk_all_next(BlockBackend *blk);
// Takes the root node away from every backend.
void blk_remove_all_bs(void);
typedef struct BdrvChild BdrvChild;
// A backend's edge to its root node, or null.
BdrvChild *blk_root(BlockBackend *blk);
// The id of the device attached to BLK (a new string, "" for none).
char *blk_get_attached_dev_id(BlockBackend *blk);

// The top-level nodes: backend roots, then monitor-owned nodes without a
// backend, each held by the iterator while it is the current one.
typedef enum BdrvNextPhase {
    BDRV_NEXT_BACKEND_ROOTS = 0,
    BDRV_NEXT_MONITOR_OWNED = 1,
} BdrvNextPhase;

typedef struct BdrvNextIterator {
    BdrvNextPhase phase = BDRV_NEXT_BACKEND_ROOTS;
    BlockBackend *blk = nullptr;
    BlockDriverState *bs = nullptr;
} BdrvNextIterator;

BlockDriverState *bdrv_first(BdrvNextIterator *it);
BlockDriverState *bdrv_next(BdrvNextIterator *it);
void bdrv_next_cleanup(BdrvNextIterator *it);
