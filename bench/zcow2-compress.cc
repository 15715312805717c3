// zcow2's codec jobs through the per-image worker admission and the thread
// pool against calling the codecs directly, with one and with four jobs
// at once (goal: within 10 % at one job).
#include "zcow2-bench.h"
#include "util/coroutine.h"

#include <benchmark/benchmark.h>

#include <functional>
#include <random>

namespace
{

constexpr size_t cs = 65536;

// Builds one 64 KiB input that is half noise and half compressible. Odd 64-byte runs hold random
// bytes and even ones repeat i >> 9, so bytes 0 to 63 are 0, 64 to 127 are random, and 1024 to
// 1087 are 2. The fixed seed gives both benchmarks the same input.
std::vector<uint8_t> cluster()
{
    std::vector<uint8_t> v(cs);
    std::mt19937 rng(3);
    for (size_t i = 0; i < cs; i++) {
        v[i] = (i / 64) % 2 ? (uint8_t)rng() : (uint8_t)(i >> 9);
    }
    return v;
}

struct Job {
    BlockDriverState *bs;
    const std::vector<uint8_t> *src;
    std::vector<uint8_t> dst = std::vector<uint8_t>(cs);
    bool compress;
    bool done = false;
};

void coroutine_fn job_entry(void *opaque)
{
    Job *j = static_cast<Job *>(opaque);
    if (j->compress) {
        // The output limit of cs - 1 matches the direct benchmark's, so both sides do the same
        // work.
        zcow2_co_compress(j->bs, j->dst.data(), cs - 1, j->src->data(), cs);
    }
    j->done = true;
    // Must follow the store to done: the kick makes AIO_WAIT_WHILE in the benchmark look at its
    // condition again.
    aio_wait_kick();
}

void BM_CompressThroughWorkers(benchmark::State &state)
{
    zcow2_bench_setup();
    zcow2_mem().files["cz.img"] = zcow2_build_image(Zcow2ImageSpec{});
    BlockDriverState *bs = zcow2_bench_open("cz.img", 0);
    std::vector<uint8_t> src = cluster();
    const int jobs = (int)state.range(0);
    for (auto _ : state) {
        std::vector<Job> js(jobs, Job{bs, &src, std::vector<uint8_t>(cs), true});
        for (Job &j : js) {
            // Each coroutine keeps a pointer into js, so the vector is filled before the first one
            // starts and never grows afterwards.
            zuvo_coroutine_enter(zuvo_coroutine_create(job_entry, &j));
        }
        // Every job must finish before js goes out of scope, because the codec writes into its
        // dst.
        for (Job &j : js) {
            AIO_WAIT_WHILE(zuvo_get_aio_context(), !j.done);
        }
    }
    state.SetBytesProcessed((int64_t)state.iterations() * jobs * cs);
    bdrv_unref(bs);
    zcow2_mem().reset();
}
BENCHMARK(BM_CompressThroughWorkers)->Arg(1)->Arg(4)->UseRealTime();

void BM_CompressDirectly(benchmark::State &state)
{
    std::vector<uint8_t> src = cluster(), dst(cs);
    const int jobs = (int)state.range(0);
    for (auto _ : state) {
        for (int i = 0; i < jobs; i++) {
            benchmark::DoNotOptimize(zcow2_zlib_compress(dst.data(), cs - 1, src.data(), cs));
        }
    }
    state.SetBytesProcessed((int64_t)state.iterations() * jobs * cs);
}
BENCHMARK(BM_CompressDirectly)->Arg(1)->Arg(4)->UseRealTime();

} // namespace
