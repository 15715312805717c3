// The block layer's part of event-loop contexts: each context gets a reader
// record linked into the graph's global list, and asynchronous requests are
// cancelled through their control block's own operation.
#include "util/osdep.h"
#include "block/aio-seam.h"
#include "util/aio.h"
#include "util/thread.h"

namespace {

struct GraphState {
    ZuvoMutex aio_context_list_lock = {};
    ZLIST_HEAD(, BdrvGraphRWlock) aio_context_list = {};
    // Readers of finalised contexts, kept so the global count stays right.
    uint32_t orphaned_reader_count = 0;
};

GraphState graph_state;

} // namespace

ZUVO_CONSTRUCTOR(bdrv_init_graph_lock)
{
    zuvo_mutex_init(&graph_state.aio_context_list_lock);
}

void register_aiocontext(AioContext *ctx)
{
    ctx->bdrv_graph = g_new0(BdrvGraphRWlock, 1);
    zuvo_mutex_lock(&graph_state.aio_context_list_lock);
    assert(ctx->bdrv_graph->reader_count == 0);
    ZLIST_INSERT_HEAD(&graph_state.aio_context_list, ctx->bdrv_graph, next_aio);
    zuvo_mutex_unlock(&graph_state.aio_context_list_lock);
}

void unregister_aiocontext(AioContext *ctx)
{
    zuvo_mutex_lock(&graph_state.aio_context_list_lock);
    graph_state.orphaned_reader_count += ctx->bdrv_graph->reader_count;
    ZLIST_REMOVE(ctx->bdrv_graph, next_aio);
    zuvo_mutex_unlock(&graph_state.aio_context_list_lock);
    g_free(ctx->bdrv_graph);
    ctx->bdrv_graph = nullptr;
}

uint32_t bdrv_graph_orphaned_reader_count(void)
{
    zuvo_mutex_lock(&graph_state.aio_context_list_lock);
    uint32_t n = graph_state.orphaned_reader_count;
    zuvo_mutex_unlock(&graph_state.aio_context_list_lock);
    return n;
}

void bdrv_aio_cancel_async(BlockAIOCB *acb)
{
    if (acb->aiocb_info->cancel_async) {
        acb->aiocb_info->cancel_async(acb);
    }
}

void bdrv_aio_cancel(BlockAIOCB *acb)
{
    zuvo_aio_ref(acb);
    bdrv_aio_cancel_async(acb);
    // The completion drops the request's own reference; ours is the last.
    while (acb->refcnt > 1) {
        aio_poll(zuvo_get_current_aio_context(), true);
    }
    zuvo_aio_unref(acb);
}
