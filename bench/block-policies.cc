// What the backend's policies cost a request: a 4 KiB read through a
// backend in a throttle group whose limits never bind, against the same
// backend without a group; and one accounting start and done against an
// uncontended lock and unlock of a ZuvoMutex.
#include "util/osdep.h"
#include "block-bench.h"
#include "block/block-backend.h"
#include "block/block.h"
#include "block/graph-lock.h"
#include "test-io-driver.h"
#include "util/coroutine.h"
#include "util/iov.h"
#include "util/thread.h"
#include "util/timer.h"

#include <benchmark/benchmark.h>

namespace
{

struct Loop {
    BlockBackend *blk;
    int64_t n;
    std::vector<uint8_t> *buf;
    bool done = false;
    int errors = 0;
};

void coroutine_fn read_loop(void *opaque)
{
    Loop *l = static_cast<Loop *>(opaque);
    for (int64_t i = 0; i < l->n; i++) {
        ZUVOIOVector qiov;
        zuvo_iovec_init_buf(&qiov, l->buf->data(), 4096);
        l->errors += blk_co_preadv(l->blk, (i % 256) * 4096, 4096, &qiov, 0) < 0;
    }
    l->done = true;
}

// Arg: 0 no group, 1 a group with limits far above the rate reached.
void BM_BackendRead4k(benchmark::State &state)
{
    block_bench_setup();
    TestIo io;
    io.data.resize(1 << 20);
    BlockDriverState *bs = test_io_node_new(&io);
    BlockBackend *blk = blk_new_with_bs(bs, BLK_PERM_CONSISTENT_READ, BLK_PERM_ALL, &error_abort);
    bdrv_unref(bs);
    if (state.range(0)) {
        blk_io_limits_enable(blk, "bench");
        ThrottleConfig cfg;
        throttle_config_init(&cfg);
        cfg.buckets[THROTTLE_OPS_TOTAL].avg = 1000000000000ull;
        cfg.buckets[THROTTLE_BPS_TOTAL].avg = 1000000000000000ull;
        blk_set_io_limits(blk, &cfg);
    }
    std::vector<uint8_t> buf(4096);
    const int64_t per_iteration = 1000;
    int errors = 0;
    for (auto _ : state) {
        io.calls.clear();
        Loop l{blk, per_iteration, &buf};
        aio_co_enter(zuvo_get_aio_context(), zuvo_coroutine_create(read_loop, &l));
        while (!l.done) {
            aio_poll(zuvo_get_aio_context(), true);
        }
        errors += l.errors;
    }
    if (state.range(0)) {
        blk_io_limits_disable(blk);
    }
    blk_unref(blk);
    if (errors) {
        state.SkipWithError("requests failed");
        return;
    }
    state.SetItemsProcessed(state.iterations() * per_iteration);
}
BENCHMARK(BM_BackendRead4k)->Arg(0)->Arg(1);

void BM_AccountingPair(benchmark::State &state)
{
    BlockAcctStats stats;
    block_acct_init(&stats);
    for (auto _ : state) {
        BlockAcctCookie c;
        block_acct_start(&stats, &c, 4096, BLOCK_ACCT_READ);
        block_acct_done(&stats, &c);
    }
    benchmark::DoNotOptimize(stats.nr_ops[BLOCK_ACCT_READ]);
    block_acct_cleanup(&stats);
}
BENCHMARK(BM_AccountingPair);

void BM_MutexPair(benchmark::State &state)
{
    ZuvoMutex m;
    zuvo_mutex_init(&m);
    for (auto _ : state) {
        zuvo_mutex_lock(&m);
        benchmark::ClobberMemory();
        zuvo_mutex_unlock(&m);
    }
    zuvo_mutex_destroy(&m);
}
BENCHMARK(BM_MutexPair);

// What the two above are made of: one read of the clock the statistics
// and the buckets use.
void BM_RealtimeClockRead(benchmark::State &state)
{
    for (auto _ : state) {
        benchmark::DoNotOptimize(zuvo_clock_get_ns(ZUVO_CLOCK_REALTIME));
    }
}
BENCHMARK(BM_RealtimeClockRead);

} // namespace
