// The block graph lock: a reader/writer lock whose readers are coroutines
// in any event-loop context, each counted in its own context's record, and
// whose one writer is the main loop, which polls until every reader left.
#pragma once

#include "util/osdep.h"
#include "util/queue.h"

typedef struct AioContext AioContext;

// A context's reader record of the block graph, on a cache line of its
// own so that readers in different threads never write a shared line.
typedef struct alignas(64) BdrvGraphRWlock {
    // Readers counted in this context.  Only the context's own thread
    // changes it (a plain store, never a read-modify-write instruction);
    // a reader that moved between contexts makes single counters wrap, so
    // only the sum over all records means anything.
    uint32_t reader_count = 0;
    ZTAILQ_ENTRY(BdrvGraphRWlock) next_aio = {};
} BdrvGraphRWlock;

// The marker object that stands for the lock in declarations.
typedef struct BdrvGraphLock {
} BdrvGraphLock;
extern BdrvGraphLock graph_lock;

void register_aiocontext(AioContext *ctx);
void unregister_aiocontext(AioContext *ctx);

void bdrv_graph_wrlock(void);
void bdrv_graph_wrlock_drained(void);
void bdrv_graph_wrunlock(void);
void bdrv_graph_co_rdlock(void);
void bdrv_graph_co_rdunlock(void);
void bdrv_graph_rdlock_main_loop(void);
void bdrv_graph_rdunlock_main_loop(void);
void assert_bdrv_graph_readable(void);
void assert_bdrv_graph_writable(void);

// What the tests and the lock's own assertions read: readers of contexts
// that went away while inside a read section, whether the write lock is
// held, and the drained write locks not yet released.
uint32_t bdrv_graph_orphaned_reader_count(void);
bool bdrv_graph_has_writer(void);
int bdrv_graph_wrlock_quiesced_counter(void);
