// The request helpers' overheads: eight pool tasks that return at once
// against creating and entering eight empty coroutines (goal: at most
// 1.3 times), and a conflict search over 64 listed ranges against a plain
// scan of 64 ranges in an array (goal: at most 2 times).
#include "block-bench.h"
#include "block/aio_task.h"
#include "block/reqlist.h"
#include "util/coroutine.h"

#include <benchmark/benchmark.h>

namespace
{

int coroutine_fn return_at_once(AioTask *)
{
    return 0;
}

void coroutine_fn empty_entry(void *) {}

struct Run {
    benchmark::State *state;
    bool pool;
    bool done = false;
};

void coroutine_fn run_entry(void *opaque)
{
    Run *r = static_cast<Run *>(opaque);
    // One pool, as a request keeps one for all its pieces.
    AioTaskPool *pool = aio_task_pool_new(8);
    for (auto _ : *r->state) {
        if (r->pool) {
            for (int i = 0; i < 8; i++) {
                AioTask *t = g_new0(AioTask, 1);
                t->func = return_at_once;
                aio_task_pool_start_task(pool, t);
            }
            aio_task_pool_wait_all(pool);
            benchmark::DoNotOptimize(aio_task_pool_status(pool));
        } else {
            for (int i = 0; i < 8; i++) {
                zuvo_coroutine_enter(zuvo_coroutine_create(empty_entry, nullptr));
            }
        }
    }
    aio_task_pool_free(pool);
    r->done = true;
}

void run_in_coroutine(benchmark::State &state, bool pool)
{
    block_bench_setup();
    Run r{&state, pool};
    zuvo_coroutine_enter(zuvo_coroutine_create(run_entry, &r));
    while (!r.done) {
        aio_poll(zuvo_get_aio_context(), true);
    }
}

void BM_PoolEightTasks(benchmark::State &state)
{
    run_in_coroutine(state, true);
}
BENCHMARK(BM_PoolEightTasks);

void BM_EightEmptyCoroutines(benchmark::State &state)
{
    run_in_coroutine(state, false);
}
BENCHMARK(BM_EightEmptyCoroutines);

// 64 ranges of 4 KiB with gaps; the probe misses them all, so every
// entry is compared.
void BM_ReqlistConflictSearch(benchmark::State &state)
{
    BlockReqList list;
    ZLIST_INIT(&list);
    static BlockReq reqs[64];
    for (int i = 0; i < 64; i++) {
        reqlist_init_req(&list, &reqs[i], (int64_t)i * 8192, 4096);
    }
    int64_t probe = 4096;
    for (auto _ : state) {
        benchmark::DoNotOptimize(reqlist_find_conflict(&list, probe, 4096));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_ReqlistConflictSearch);

void BM_ArrayScan(benchmark::State &state)
{
    struct Range {
        int64_t offset, bytes;
    };
    static Range ranges[64];
    for (int i = 0; i < 64; i++) {
        ranges[i] = {(int64_t)i * 8192, 4096};
    }
    int64_t probe = 4096, bytes = 4096;
    for (auto _ : state) {
        const Range *hit = nullptr;
        for (const Range &r : ranges) {
            if (probe <= r.offset + r.bytes - 1 && r.offset <= probe + bytes - 1) {
                hit = &r;
                break;
            }
        }
        benchmark::DoNotOptimize(hit);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_ArrayScan);

} // namespace
