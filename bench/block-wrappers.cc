// Costs of the generated coroutine wrappers against what they are built
// from: a blocking wrapper whose coroutine finishes at once against
// creating and entering an empty coroutine, and a coroutine's trip into a
// node's I/O thread and back against two plain reschedules.
#include "util/osdep.h"
#include "block-bench.h"
#include "backends/iothread.h"
#include "block/block.h"
#include "system/bzl.h"
#include "util/aio.h"
#include "util/coroutine.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "util/module.h"

#include <benchmark/benchmark.h>

namespace
{

void coroutine_fn empty_coroutine(void *) {}

void BM_CreateAndEnterEmptyCoroutine(benchmark::State &state)
{
    block_bench_setup();
    for (auto _ : state) {
        zuvo_coroutine_enter(zuvo_coroutine_create(empty_coroutine, nullptr));
    }
}
BENCHMARK(BM_CreateAndEnterEmptyCoroutine);

void BM_BlockingWrapperFinishingAtOnce(benchmark::State &state)
{
    block_bench_setup();
    // Without a driver the length query answers at once.
    BlockDriverState *bs = bdrv_new();
    for (auto _ : state) {
        benchmark::DoNotOptimize(bdrv_getlength(bs));
    }
    bdrv_unref(bs);
}
BENCHMARK(BM_BlockingWrapperFinishingAtOnce);

struct Trip {
    benchmark::State *state = nullptr;
    BlockDriverState *bs = nullptr;
    AioContext *io_ctx = nullptr;
    bool use_node = false;
    bool done = false;
};

void coroutine_fn trips(void *opaque)
{
    Trip *t = static_cast<Trip *>(opaque);
    AioContext *home = zuvo_get_aio_context();
    for (auto _ : *t->state) {
        if (t->use_node) {
            AioContext *old = bdrv_co_enter(t->bs);
            bdrv_co_leave(t->bs, old);
        } else {
            aio_co_reschedule_self(t->io_ctx);
            aio_co_reschedule_self(home);
        }
    }
    t->done = true;
}

void run_trips(benchmark::State &state, bool use_node)
{
    block_bench_setup();
    IOThread *io = iothread_create(use_node ? "bench-co-enter" : "bench-resched", &error_abort);
    Trip t{.state = &state, .io_ctx = iothread_get_aio_context(io), .use_node = use_node};
    t.bs = bdrv_new();
    bdrv_try_change_aio_context(t.bs, t.io_ctx, nullptr, &error_abort);
    zuvo_coroutine_enter(zuvo_coroutine_create(trips, &t));
    while (!t.done) {
        aio_poll(zuvo_get_aio_context(), true);
    }
    bdrv_try_change_aio_context(t.bs, zuvo_get_aio_context(), nullptr, &error_abort);
    bdrv_unref(t.bs);
    iothread_destroy(io);
}

void BM_TwoReschedulesToAnIOThreadAndBack(benchmark::State &state)
{
    run_trips(state, false);
}
BENCHMARK(BM_TwoReschedulesToAnIOThreadAndBack)->UseRealTime();

void BM_CoEnterAndLeaveANodeInAnIOThread(benchmark::State &state)
{
    run_trips(state, true);
}
BENCHMARK(BM_CoEnterAndLeaveANodeInAnIOThread)->UseRealTime();

} // namespace
