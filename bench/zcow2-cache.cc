// zcow2 metadata cache lookups: hits and misses at 2, 64 and 2048 slots,
// with tables at their start slots (a fresh cache) and scattered by
// eviction (a full cache after random use), against a 4 KiB pread from
// the page cache and std::unordered_map::find over the same offsets.
#include "util/osdep.h"
#include "bench-tmpdir.h"
#include "block/zcow2-cache.h"
#include "zcow2-bench.h"
#include "util/coroutine.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <random>
#include <unistd.h>
#include <unordered_map>

namespace
{

constexpr unsigned table_size = 4096;

BlockDriverState *node()
{
    static BlockDriverState *bs;
    if (!bs) {
        zcow2_bench_setup();
        Zcow2ImageSpec spec;
        spec.size = 1ULL << 40;
        std::vector<uint8_t> img = zcow2_build_image(spec);
        img.resize(64 << 20);
        zcow2_mem().files["cache.img"] = img;
        bs = zcow2_bench_open("cache.img", 0);
    }
    return bs;
}

struct Run {
    Zcow2Cache *c;
    const std::vector<uint64_t> *offsets;
    benchmark::State *state;
    bool done;
};

void coroutine_fn hit_loop(void *opaque)
{
    auto *r = static_cast<Run *>(opaque);
    BlockDriverState *bs = node();
    size_t i = 0;
    uint64_t n = 0;
    for (auto _ : *r->state) {
        void *t = nullptr;
        zcow2_cache_get(bs, r->c, (*r->offsets)[i], &t);
        zcow2_cache_put(r->c, &t);
        if (++i == r->offsets->size()) {
            i = 0;
        }
        // The in-memory file logs every read; a real file keeps no such
        // log, so keep it short instead of timing its growth.
        if ((++n & 1023) == 0) {
            zcow2_mem().ops.clear();
        }
    }
    r->done = true;
}

void run_in_co(Run *r, CoroutineEntry *fn)
{
    aio_co_enter(zuvo_get_aio_context(), zuvo_coroutine_create(fn, r));
    AIO_WAIT_WHILE(zuvo_get_aio_context(), !r->done);
}

void coroutine_fn fill(void *opaque)
{
    auto *r = static_cast<Run *>(opaque);
    for (uint64_t off : *r->offsets) {
        void *t = nullptr;
        zcow2_cache_get(node(), r->c, off, &t);
        zcow2_cache_put(r->c, &t);
    }
    r->done = true;
}

void BM_HitAtStartSlot(benchmark::State &state)
{
    int n = (int)state.range(0);
    Zcow2Cache *c = zcow2_cache_create(node(), n, table_size);
    // With n slots and offsets k * n * table_size all start at slot 0;
    // use offsets whose start slots differ instead.
    std::vector<uint64_t> offsets;
    for (int k = 1; (int)offsets.size() < std::max(1, n / 4); k++) {
        offsets.push_back((uint64_t)k * table_size);
    }
    Run r = {c, &offsets, &state, false};
    run_in_co(&r, fill);
    r.done = false;
    run_in_co(&r, hit_loop);
    zcow2_cache_destroy(c);
}
BENCHMARK(BM_HitAtStartSlot)->Arg(2)->Arg(64)->Arg(2048);

void BM_HitScattered(benchmark::State &state)
{
    int n = (int)state.range(0);
    Zcow2Cache *c = zcow2_cache_create(node(), n, table_size);
    std::mt19937_64 rng(1);
    std::vector<uint64_t> used;
    for (int i = 0; i < 8 * n; i++) {
        used.push_back((1 + rng() % (uint64_t)(4 * n)) * table_size);
    }
    Run r = {c, &used, &state, false};
    run_in_co(&r, fill);
    std::vector<uint64_t> present;
    for (int i = 0; i < n; i++) {
        if (c->entries[i].offset) {
            present.push_back(c->entries[i].offset);
        }
    }
    std::shuffle(present.begin(), present.end(), rng);
    r = {c, &present, &state, false};
    run_in_co(&r, hit_loop);
    zcow2_cache_destroy(c);
}
BENCHMARK(BM_HitScattered)->Arg(2)->Arg(64)->Arg(2048);

void BM_Miss(benchmark::State &state)
{
    int n = (int)state.range(0);
    Zcow2Cache *c = zcow2_cache_create(node(), n, table_size);
    std::vector<uint64_t> offsets;
    for (int i = 0; i < 4 * n + 7; i++) {
        offsets.push_back((uint64_t)(1 + i) * table_size);
    }
    Run r = {c, &offsets, &state, false};
    run_in_co(&r, hit_loop);
    zcow2_mem().ops.clear();
    zcow2_cache_destroy(c);
}
BENCHMARK(BM_Miss)->Arg(2)->Arg(64)->Arg(2048);

void BM_Pread4KiB(benchmark::State &state)
{
    std::string path = bench_tmpdir() + "/cache.img";
    int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_RDWR, 0600);
    std::vector<uint8_t> buf(1 << 20, 1);
    if (write(fd, buf.data(), buf.size()) != (ssize_t)buf.size()) {
        abort();
    }
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(pread(fd, buf.data(), 4096, (i++ % 256) * 4096));
    }
    close(fd);
}
BENCHMARK(BM_Pread4KiB);

void BM_UnorderedMapFind(benchmark::State &state)
{
    int n = (int)state.range(0);
    std::unordered_map<uint64_t, int> map;
    std::vector<uint64_t> offsets;
    for (int k = 1; (int)offsets.size() < std::max(1, n / 4); k++) {
        offsets.push_back((uint64_t)k * table_size);
        map[(uint64_t)k * table_size] = k;
    }
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(map.find(offsets[i]));
        if (++i == offsets.size()) {
            i = 0;
        }
    }
}
BENCHMARK(BM_UnorderedMapFind)->Arg(2)->Arg(64)->Arg(2048);

} // namespace
