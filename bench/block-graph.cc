// Costs of the block graph's hot paths against their floors: the read
// lock and unlock pair in a coroutine against a plain counter with the
// same barriers, the pair's rate in four I/O threads against one, and an
// idle drained section against one non-blocking poll of the main loop.
#include "util/osdep.h"
#include "block-bench.h"
#include "backends/iothread.h"
#include "block/block.h"
#include "block/graph-lock.h"
#include "system/bzl.h"
#include "util/aio.h"
#include "util/atomic.h"
#include "util/coroutine.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "util/module.h"
#include "util/thread.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace
{

// The floor: what the read lock's fast path does, on a plain counter.
uint32_t floor_counter;
int floor_flag;

void coroutine_fn floor_loop(void *opaque)
{
    benchmark::State &state = *static_cast<benchmark::State *>(opaque);
    for (auto _ : state) {
        zatomic_set(&floor_counter, zatomic_read(&floor_counter) + 1);
        smp_mb();
        benchmark::DoNotOptimize(zatomic_read(&floor_flag));
        zatomic_set(&floor_counter, zatomic_read(&floor_counter) - 1);
        smp_mb();
    }
}

void coroutine_fn read_lock_loop(void *opaque)
{
    benchmark::State &state = *static_cast<benchmark::State *>(opaque);
    for (auto _ : state) {
        bdrv_graph_co_rdlock();
        bdrv_graph_co_rdunlock();
    }
}

void BM_FloorIncrementFenceLoad(benchmark::State &state)
{
    block_bench_setup();
    zuvo_coroutine_enter(zuvo_coroutine_create(floor_loop, &state));
}
BENCHMARK(BM_FloorIncrementFenceLoad);

void BM_ReadLockUnlockInCoroutine(benchmark::State &state)
{
    block_bench_setup();
    zuvo_coroutine_enter(zuvo_coroutine_create(read_lock_loop, &state));
}
BENCHMARK(BM_ReadLockUnlockInCoroutine);

// ---- Readers in I/O threads ----

constexpr long pairs_per_reader = 1 << 20;

struct IOReader {
    ZuvoEvent done;
};

void coroutine_fn io_reader(void *opaque)
{
    IOReader *r = static_cast<IOReader *>(opaque);
    for (long i = 0; i < pairs_per_reader; i++) {
        bdrv_graph_co_rdlock();
        bdrv_graph_co_rdunlock();
    }
    zuvo_event_set(&r->done);
}

// Pairs per second over all readers, each in an I/O thread of its own.
void BM_ReadLockUnlockInIOThreads(benchmark::State &state)
{
    block_bench_setup();
    int threads = (int)state.range(0);
    std::vector<IOThread *> io(threads);
    for (int i = 0; i < threads; i++) {
        g_autofree char *id = g_strdup_printf("bench-graph%d", i);
        io[i] = iothread_create(id, &error_abort);
    }
    std::vector<IOReader> readers(threads);
    for (auto _ : state) {
        for (int i = 0; i < threads; i++) {
            zuvo_event_init(&readers[i].done, false);
            aio_co_schedule(iothread_get_aio_context(io[i]),
                            zuvo_coroutine_create(io_reader, &readers[i]));
        }
        for (int i = 0; i < threads; i++) {
            zuvo_event_wait(&readers[i].done);
            zuvo_event_destroy(&readers[i].done);
        }
    }
    state.SetItemsProcessed(state.iterations() * threads * pairs_per_reader);
    for (int i = 0; i < threads; i++) {
        iothread_destroy(io[i]);
    }
}
BENCHMARK(BM_ReadLockUnlockInIOThreads)
    ->Arg(1)
    ->Arg(4)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// ---- Drained sections ----

void BM_MainLoopPollNonBlocking(benchmark::State &state)
{
    block_bench_setup();
    AioContext *ctx = zuvo_get_aio_context();
    for (auto _ : state) {
        benchmark::DoNotOptimize(aio_poll(ctx, false));
    }
}
BENCHMARK(BM_MainLoopPollNonBlocking);

void BM_IdleDrainedBeginEnd(benchmark::State &state)
{
    block_bench_setup();
    BlockDriverState *bs = bdrv_new();
    for (auto _ : state) {
        bdrv_drained_begin(bs);
        bdrv_drained_end(bs);
    }
    bdrv_unref(bs);
}
BENCHMARK(BM_IdleDrainedBeginEnd);

} // namespace
