// Reads through a "file" node at its driver, and through a raw node over it
// on the whole request path, on the thread-pool and the native path,
// buffered and unbuffered, against fio on the same file with
// the same block size and depth (psync at depth 1, io_uring above), and
// 1 MiB sequential reads against dd.  The host's figures are counters of
// each run ("fio_bytes_per_second", "dd_bytes_per_second").
#include "util/osdep.h"
#include "file-bench.h"
#include "block-bench.h"
#include "block/block-drivers.h"
#include "block/block-open.h"
#include "block/block.h"
#include "block/block-io.h"
#include "block/file-win32.h"
#include "block/graph-lock.h"
#include "block/raw-format.h"
#include "test-blockdrv.h"
#include "util/host-facts.h"
#include "util/iov.h"
#include "zobject/zdict.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

namespace
{

// Measures reads of one 256 MiB image at two levels of the block layer. BM_FileNodeRead hands
// requests straight to the driver's callback through bench_run_chain, while BM_RawNodeRead starts
// one coroutine per unit of depth, all drawing from a shared CoRun until its total is issued. Both
// take their arguments from file_args and do the same amount of work per iteration, so their rates
// compare directly. The host tools' rates are taken after the timed loops and kept for later runs.
constexpr int64_t file_size = 256 << 20;

const std::string &image()
{
    static const std::string path = bench_image("file.img", file_size);
    return path;
}

// fio's read bandwidth for the same job, once per job.
double fio_rate(bool random, int64_t bs, int depth, bool direct)
{
    // The key holds the four values that shape the job, such as "1/4096/32/0" for buffered random
    // 4 KiB reads at depth 32. The thread-pool and native runs, and both benchmarks, therefore
    // share one figure.
    static std::map<std::string, double> cache;
    std::string key = std::to_string(random) + "/" + std::to_string(bs) + "/" +
                      std::to_string(depth) + "/" + std::to_string(direct);
    auto it = cache.find(key);
    if (it != cache.end()) {
        return it->second;
    }
    double rate = bench_fio_rate(image(), file_size, random ? "randread" : "read", bs, depth,
                                 direct);
    cache[key] = rate;
    return rate;
}

double dd_rate()
{
    // A negative rate means not measured yet.
    static double rate = -1;
    if (rate < 0) {
        rate = bench_dd_rate(image());
    }
    return rate;
}

bool file_issue(BenchSlot *s, int64_t offset)
{
    BlockDriverState *bs = static_cast<BlockDriverState *>(s->run->target);
    // Calls the driver's own function, so the generic request path and its graph lock are left out
    // of this figure. The slot travels as the opaque pointer of bench_slot_done.
    return bs->drv->bdrv_aio_preadv(bs, offset, s->run->bs_len, &s->qiov, 0, bench_slot_done, s);
}

// Args: 0 threads / 1 native, 0 buffered / 1 direct, block size, depth,
// 0 sequential / 1 random.
void BM_FileNodeRead(benchmark::State &state)
{
    block_bench_setup();
    // The function runs once or more for each argument set, but the driver is registered once per
    // process.
    static bool registered;
    if (!registered) {
        bdrv_register(&bdrv_file);
        registered = true;
    }
    bool native = state.range(0);
    bool direct = state.range(1);
    int64_t bs_len = state.range(2);
    int depth = (int)state.range(3);
    bool random = state.range(4);

    ZDict *d = zdict_new();
    zdict_put_str(d, "driver", "file");
    zdict_put_str(d, "filename", image().c_str());
    zdict_put_str(d, "aio", native ? "native" : "threads");
    BlockDriverState *bs =
        bdrv_open(nullptr, nullptr, d, direct ? BDRV_OPEN_NO_CACHE : 0, &error_abort);
    std::vector<BenchSlot> slots(depth);
    for (BenchSlot &s : slots) {
        // Unbuffered reads need aligned memory, and each slot has its own buffer because up to
        // depth requests are in flight together.
        s.buf = static_cast<uint8_t *>(zuvo_memalign(4096, bs_len));
    }
    // Comes to 64 MiB per iteration for the block sizes used: 64 requests of 1 MiB or 16384 of 4
    // KiB. The depth * 4 floor would count only for much larger blocks or depths.
    const int64_t per_iteration = std::max<int64_t>(depth * 4, (64 << 20) / bs_len);
    int errors = 0;
    for (auto _ : state) {
        BenchRun r;
        r.file_size = file_size;
        r.target = bs;
        r.issue = file_issue;
        r.bs_len = bs_len;
        r.random = random;
        r.total = per_iteration;
        bench_run_chain(r, slots);
        errors += r.errors;
    }
    for (BenchSlot &s : slots) {
        zuvo_vfree(s.buf);
    }
    bdrv_unref(bs);
    // Checked after the buffers and the node are released, so the early return leaks neither.
    if (errors) {
        state.SkipWithError("requests failed");
        return;
    }
    state.SetBytesProcessed(state.iterations() * per_iteration * bs_len);
    state.counters["fio_bytes_per_second"] = fio_rate(random, bs_len, depth, direct);
    if (!direct && bs_len == (1 << 20) && !random) {
        state.counters["dd_bytes_per_second"] = dd_rate();
    }
}

void file_args(benchmark::internal::Benchmark *b)
{
    // Gives 12 runs, three for each pair of native and direct. The order of the values must match
    // the state.range() indices in both benchmarks.
    for (int native : {0, 1}) {
        for (int direct : {0, 1}) {
            b->Args({native, direct, 1 << 20, 1, 0});
            b->Args({native, direct, 4096, 32, 1});
            b->Args({native, direct, 4096, 1, 1});
        }
    }
}
BENCHMARK(BM_FileNodeRead)->Apply(file_args)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- The same through a raw node over the file node ----

struct CoRun {
    BdrvChild *child = nullptr;
    int64_t bs_len = 0;
    bool random = false;
    int64_t total = 0;
    int64_t issued = 0;
    int64_t done = 0;
    // Each iteration builds a new CoRun, so each one repeats the same random offsets.
    uint64_t seed = 1;
    int errors = 0;
    // Workers not yet finished; the benchmark polls until this is 0.
    int workers = 0;
};

struct CoSlot {
    CoRun *run = nullptr;
    uint8_t *buf = nullptr;
};

// The workers run in one thread and switch only where a coroutine yields. Nothing yields between
// the test of issued and its increment, so no index is taken twice and no more than total requests
// go out, without atomics.
void coroutine_fn raw_worker(void *opaque)
{
    CoSlot *s = static_cast<CoSlot *>(opaque);
    CoRun *r = s->run;
    int64_t blocks = file_size / r->bs_len;
    while (r->issued < r->total) {
        int64_t index;
        if (r->random) {
            // A linear congruential step modulo 2^64. Its low bits repeat with short periods, so
            // the index comes from the top 31 bits, enough for the 65536 blocks of 4 KiB.
            r->seed = r->seed * 6364136223846793005ull + 1442695040888963407ull;
            index = (int64_t)((r->seed >> 33) % (uint64_t)blocks);
        } else {
            // issued starts at 0 in each iteration, so 1 MiB runs read blocks 0 to 63 of 256 each
            // time.
            index = r->issued % blocks;
        }
        r->issued++;
        ZUVOIOVector qiov;
        zuvo_iovec_init_buf(&qiov, s->buf, r->bs_len);
        // Taken for each request, so the lock's cost belongs to the measured path and no worker
        // still holds it when it ends.
        bdrv_graph_co_rdlock();
        int ret = bdrv_co_preadv(r->child, index * r->bs_len, r->bs_len, &qiov, 0);
        bdrv_graph_co_rdunlock();
        r->errors += ret < 0;
        r->done++;
    }
    // Has to be the last use of r: at 0 the polling loop ends and the CoRun goes out of scope.
    r->workers--;
}

// Args as for the file node.
void BM_RawNodeRead(benchmark::State &state)
{
    block_bench_setup();
    bench_register_raw_over_file();
    bool native = state.range(0);
    bool direct = state.range(1);
    int64_t bs_len = state.range(2);
    int depth = (int)state.range(3);
    bool random = state.range(4);

    ZDict *d = bench_raw_over_file(image(), native);
    BlockDriverState *bs =
        bdrv_open(nullptr, nullptr, d, direct ? BDRV_OPEN_NO_CACHE : 0, &error_abort);
    // bdrv_co_preadv reads through a BdrvChild, not a node, so the node needs a parent. It asks
    // for consistent reads only and shares all permissions.
    TestRootParent root;
    root.name = "bench";
    BdrvChild *child =
        test_root_attach(&root, bs, BLK_PERM_CONSISTENT_READ, BLK_PERM_ALL, &error_abort);
    std::vector<CoSlot> slots(depth);
    for (CoSlot &s : slots) {
        s.buf = static_cast<uint8_t *>(zuvo_memalign(4096, bs_len));
    }
    const int64_t per_iteration = std::max<int64_t>(depth * 4, (64 << 20) / bs_len);
    int errors = 0;
    for (auto _ : state) {
        CoRun r;
        r.child = child;
        r.bs_len = bs_len;
        r.random = random;
        r.total = per_iteration;
        // Set in full before the first start, since a worker may run, and count itself off, inside
        // aio_co_enter.
        r.workers = depth;
        for (CoSlot &s : slots) {
            s.run = &r;
            aio_co_enter(zuvo_get_aio_context(), zuvo_coroutine_create(raw_worker, &s));
        }
        while (r.workers > 0) {
            // Blocks until there is an event to handle; completions handled here resume the
            // waiting workers.
            aio_poll(zuvo_get_aio_context(), true);
        }
        errors += r.errors;
    }
    for (CoSlot &s : slots) {
        zuvo_vfree(s.buf);
    }
    test_root_detach(&root);
    if (errors) {
        state.SkipWithError("requests failed");
        return;
    }
    state.SetBytesProcessed(state.iterations() * per_iteration * bs_len);
    state.counters["fio_bytes_per_second"] = fio_rate(random, bs_len, depth, direct);
    if (!direct && bs_len == (1 << 20) && !random) {
        state.counters["dd_bytes_per_second"] = dd_rate();
    }
}
BENCHMARK(BM_RawNodeRead)->Apply(file_args)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
