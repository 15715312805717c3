// zcow2 reference counts: single-cluster allocations and frees through the
// refcount block cache, against a plain loop that updates the same
// big-endian 16-bit counters in an array; and growing the refcount table
// of a fresh image (on a sparse host file) until it covers 1 TiB.
#include "util/osdep.h"
#include "bench-tmpdir.h"
#include "zcow2-bench.h"
#include "util/coroutine.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <functional>
#include <unistd.h>

namespace
{

void run_co(const std::function<void()> &fn)
{
    zcow2_run_in_coroutine([&] {
        fn();
        return 0;
    });
}

void BM_Zcow2AllocFreeCluster(benchmark::State &state)
{
    zcow2_bench_setup();
    Zcow2ImageSpec spec;
    zcow2_mem().files["rc.img"] = zcow2_build_image(spec);
    BlockDriverState *bs = zcow2_bench_open("rc.img", BDRV_OPEN_READ_WRITE);
    run_co([&] {
        for (auto _ : state) {
            int64_t off = zcow2_alloc_clusters(bs, 65536);
            if (off < 0) {
                state.SkipWithError("allocation failed");
                break;
            }
            zcow2_free_clusters(bs, off, 65536, ZCOW2_DISCARD_NEVER);
        }
    });
    bdrv_unref(bs);
    zcow2_mem().reset();
}
BENCHMARK(BM_Zcow2AllocFreeCluster)->Iterations(1000000);

// The same count changes on a bare array: the floor for the cache path.
void BM_PlainBigEndianCounters(benchmark::State &state)
{
    std::vector<uint8_t> block(65536, 0);
    uint64_t i = 5;
    for (auto _ : state) {
        uint16_t v = (uint16_t)(block[2 * i] << 8 | block[2 * i + 1]);
        v++;
        block[2 * i] = (uint8_t)(v >> 8);
        block[2 * i + 1] = (uint8_t)v;
        benchmark::DoNotOptimize(block.data());
        v = (uint16_t)(block[2 * i] << 8 | block[2 * i + 1]);
        v--;
        block[2 * i] = (uint8_t)(v >> 8);
        block[2 * i + 1] = (uint8_t)v;
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_PlainBigEndianCounters)->Iterations(1000000);

void BM_Zcow2GrowTableTo1TiB(benchmark::State &state)
{
    zcow2_bench_setup();
    std::string path = bench_tmpdir() + "/grow.img";
    Zcow2ImageSpec spec;
    spec.size = 1ULL << 40;
    std::vector<uint8_t> img = zcow2_build_image(spec);
    for (auto _ : state) {
        state.PauseTiming();
        int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
        if (fd < 0 || write(fd, img.data(), img.size()) != (ssize_t)img.size()) {
            abort();
        }
        close(fd);
        ZDict *options = zdict_new();
        zdict_put_str(options, "driver", "zcow2");
        zdict_put_str(options, "file.driver", "zcow2-host");
        zdict_put_str(options, "file.filename", path.c_str());
        BlockDriverState *bs =
            bdrv_open(nullptr, nullptr, options, BDRV_OPEN_READ_WRITE, &error_abort);
        state.ResumeTiming();
        int64_t n = 0;
        run_co([&] { n = zcow2_alloc_clusters_at(bs, (1ULL << 40) - 65536, 1); });
        if (n != 1) {
            state.SkipWithError("allocation near 1 TiB failed");
        }
        state.PauseTiming();
        bdrv_unref(bs);
        unlink(path.c_str());
        state.ResumeTiming();
    }
}
BENCHMARK(BM_Zcow2GrowTableTo1TiB)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace
