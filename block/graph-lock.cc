// The block graph lock.  Readers count themselves in their own context's
// record with a plain store and a full barrier, and look at one global
// flag; the writer, only ever the main loop, sets the flag and polls the
// main context until the sum over all records is zero.
#include "util/osdep.h"
#include "block/graph-lock.h"
#include "block/block.h"
#include "util/aio.h"
#include "util/atomic.h"
#include "util/coroutine.h"
#include "util/lockable.h"
#include "util/thread.h"
#include "system/bzl.h"

BdrvGraphLock graph_lock;

namespace
{

struct GraphState {
    // Guards the records' list, orphaned_reader_count and the readers'
    // slow path.
    ZuvoMutex aio_context_list_lock = {};
    ZTAILQ_HEAD(, BdrvGraphRWlock) aio_context_list = {};
    uint32_t orphaned_reader_count = 0;
    CoQueue reader_queue = {};
    // Written by the main thread only; readers load it after a full barrier.
    int has_writer = 0;
    int wrlock_quiesced_counter = 0;
};

constinit GraphState graph_state;

// The sum of every reader counter; each one may have wrapped, the sum
// read as a signed number may not be negative.
uint32_t reader_count(void)
{
    zuvo_mutex_lock(&graph_state.aio_context_list_lock);
    uint32_t rd = graph_state.orphaned_reader_count;
    BdrvGraphRWlock *brdv_graph;
    ZTAILQ_FOREACH(brdv_graph, &graph_state.aio_context_list, next_aio)
    {
        rd += zatomic_read(&brdv_graph->reader_count);
    }
    zuvo_mutex_unlock(&graph_state.aio_context_list_lock);
    g_assert_cmpint((int32_t)rd, >=, 0);
    return rd;
}

// The reader record of the calling thread's context.
BdrvGraphRWlock *current_reader_record(void)
{
    AioContext *ctx = zuvo_get_current_aio_context();
    assert(ctx && ctx->bdrv_graph);
    return ctx->bdrv_graph;
}

// Only the record's own thread writes its counter, so a load and a store
// do; the writer reads it under the list lock.
void reader_count_add(BdrvGraphRWlock *rec, uint32_t delta)
{
    zatomic_set(&rec->reader_count, zatomic_read(&rec->reader_count) + delta);
}

} // namespace

ZUVO_CONSTRUCTOR(bdrv_init_graph_lock)
{
    zuvo_mutex_init(&graph_state.aio_context_list_lock);
    ZTAILQ_INIT(&graph_state.aio_context_list);
    zuvo_co_queue_init(&graph_state.reader_queue);
}

void register_aiocontext(AioContext *ctx)
{
    ctx->bdrv_graph = static_cast<BdrvGraphRWlock *>(
        g_aligned_alloc0(1, sizeof(BdrvGraphRWlock), alignof(BdrvGraphRWlock)));
    zuvo_mutex_lock(&graph_state.aio_context_list_lock);
    assert(ctx->bdrv_graph->reader_count == 0);
    ZTAILQ_INSERT_TAIL(&graph_state.aio_context_list, ctx->bdrv_graph, next_aio);
    zuvo_mutex_unlock(&graph_state.aio_context_list_lock);
}

void unregister_aiocontext(AioContext *ctx)
{
    zuvo_mutex_lock(&graph_state.aio_context_list_lock);
    graph_state.orphaned_reader_count += ctx->bdrv_graph->reader_count;
    ZTAILQ_REMOVE(&graph_state.aio_context_list, ctx->bdrv_graph, next_aio);
    g_aligned_free(ctx->bdrv_graph);
    ctx->bdrv_graph = nullptr;
    zuvo_mutex_unlock(&graph_state.aio_context_list_lock);
}

uint32_t bdrv_graph_orphaned_reader_count(void)
{
    zuvo_mutex_lock(&graph_state.aio_context_list_lock);
    uint32_t n = graph_state.orphaned_reader_count;
    zuvo_mutex_unlock(&graph_state.aio_context_list_lock);
    return n;
}

bool bdrv_graph_has_writer(void)
{
    return zatomic_read(&graph_state.has_writer) != 0;
}

int bdrv_graph_wrlock_quiesced_counter(void)
{
    return graph_state.wrlock_quiesced_counter;
}

void bdrv_graph_wrlock(void)
{
    assert(zuvo_in_main_thread());
    assert(!zatomic_read(&graph_state.has_writer));
    assert(!zuvo_in_coroutine());

    // The drained variant keeps the nodes drained itself; otherwise new
    // requests are held back at the nodes while the readers leave.
    bool need_drain = graph_state.wrlock_quiesced_counter == 0;
    if (need_drain) {
        bdrv_drain_all_begin_nopoll();
    }

    do {
        // Readers that arrive while we poll must not park: they are what
        // we wait for to go away.
        zatomic_set(&graph_state.has_writer, 0);
        zatomic_inc(&global_aio_wait.num_waiters);
        assert(zuvo_get_current_aio_context() == zuvo_get_aio_context());
        while (reader_count() != 0) {
            aio_poll(zuvo_get_aio_context(), true);
        }
        zatomic_dec(&global_aio_wait.num_waiters);
        zatomic_set(&graph_state.has_writer, 1);
        // Pairs with the barrier between a reader's increment and its load
        // of has_writer: either we see its count or it sees the flag.
        smp_mb();
    } while (reader_count() != 0);

    if (need_drain) {
        bdrv_drain_all_end();
    }
}

void bdrv_graph_wrlock_drained(void)
{
    assert(zuvo_in_main_thread());
    bdrv_drain_all_begin();
    graph_state.wrlock_quiesced_counter++;
    bdrv_graph_wrlock();
}

void bdrv_graph_wrunlock(void)
{
    assert(zuvo_in_main_thread());
    assert(zatomic_read(&graph_state.has_writer));

    ZuvoLockable lockable = zuvo_make_lockable(&graph_state.aio_context_list_lock);
    zuvo_mutex_lock(&graph_state.aio_context_list_lock);
    // Cleared under the list lock: a reader on its slow path either sees
    // the flag clear or is already queued and woken here.
    zatomic_set(&graph_state.has_writer, 0);
    zuvo_co_enter_all_impl(&graph_state.reader_queue, &lockable);
    zuvo_mutex_unlock(&graph_state.aio_context_list_lock);

    // Releases deferred while the lock was held (a scheduled node
    // release) have happened when the owner continues.
    aio_bh_poll(zuvo_get_aio_context());

    if (graph_state.wrlock_quiesced_counter > 0) {
        bdrv_drain_all_end();
        graph_state.wrlock_quiesced_counter--;
    }
}

void coroutine_fn bdrv_graph_co_rdlock(void)
{
    BdrvGraphRWlock *rec = current_reader_record();

    for (;;) {
        reader_count_add(rec, 1);
        smp_mb();
        if (!zatomic_read(&graph_state.has_writer)) {
            return;
        }

        zuvo_mutex_lock(&graph_state.aio_context_list_lock);
        if (!zatomic_read(&graph_state.has_writer)) {
            zuvo_mutex_unlock(&graph_state.aio_context_list_lock);
            return;
        }
        // Back off: the writer polls for the count to reach zero, so
        // wake it to count again, then sleep until the unlock.
        reader_count_add(rec, (uint32_t)-1);
        aio_wait_kick();
        ZuvoLockable lockable = zuvo_make_lockable(&graph_state.aio_context_list_lock);
        zuvo_co_queue_wait_impl(&graph_state.reader_queue, &lockable, (CoQueueWaitFlags)0);
        zuvo_mutex_unlock(&graph_state.aio_context_list_lock);
        // The coroutine may have been woken in another context.
        rec = current_reader_record();
    }
}

void coroutine_fn bdrv_graph_co_rdunlock(void)
{
    BdrvGraphRWlock *rec = current_reader_record();
    reader_count_add(rec, (uint32_t)-1);
    smp_mb();
    // Wakes the main loop only when a writer waits there; the barrier
    // above is the one the kick would issue, so without a waiter the call
    // is left out.
    if (zatomic_read(&global_aio_wait.num_waiters)) {
        aio_wait_kick();
    }
}

void bdrv_graph_rdlock_main_loop(void)
{
    // The writer is the main loop itself, so there is nothing to wait for.
    assert(zuvo_in_main_thread());
    assert(!zuvo_in_coroutine());
}

void bdrv_graph_rdunlock_main_loop(void)
{
    assert(zuvo_in_main_thread());
    assert(!zuvo_in_coroutine());
}

void assert_bdrv_graph_readable(void) {}

void assert_bdrv_graph_writable(void)
{
    assert(zuvo_in_main_thread());
    assert(zatomic_read(&graph_state.has_writer));
}
