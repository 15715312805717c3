// What the event loop and the worker pools need of the block layer: the
// block-graph reader record of every event-loop context, and cancellation
// of asynchronous requests through their control block.
#pragma once

#include "util/osdep.h"
#include "util/queue.h"

typedef struct AioContext AioContext;
typedef struct BlockAIOCB BlockAIOCB;

// A context's reader record of the block graph.
typedef struct BdrvGraphRWlock {
    // Readers of this context currently inside a graph read section.
    uint32_t reader_count = 0;
    ZLIST_ENTRY(BdrvGraphRWlock) next_aio = {};
} BdrvGraphRWlock;

void register_aiocontext(AioContext *ctx);
void unregister_aiocontext(AioContext *ctx);
// Readers of contexts that went away while inside a read section.
uint32_t bdrv_graph_orphaned_reader_count(void);

// Ask the request to cancel without waiting; its callback still runs later.
void bdrv_aio_cancel_async(BlockAIOCB *acb);
// The same, then wait until the request has completed.
void bdrv_aio_cancel(BlockAIOCB *acb);
