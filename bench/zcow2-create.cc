// zcow2 image creation with preallocation against the host tools that do
// the same to a raw file: 4 GiB "full" against dd writing the zeros (goal:
// within 1.2x), "falloc" against fallocate -l 4G (goal: within 2x), and
// 1 TiB with "metadata" (reported).  Each pair runs twice: on the
// preallocating test protocol, and on the host file driver.
#include "zcow2-files-bench.h"
#include "block/file-win32.h"

#include <benchmark/benchmark.h>

#include <cstdlib>

namespace
{

// The zcow2 driver and the preallocating test protocol, without the
// in-memory stand-in for "file" the other zcow2 benchmarks register, so
// that "file" is the host file driver.
void create_setup()
{
    static bool done;
    if (!done) {
        block_bench_setup();
        bdrv_register(&bdrv_file);
        bdrv_register(&bdrv_zcow2_host);
        bdrv_register(&bdrv_zcow2);
        done = true;
    }
}

void run_pair(benchmark::State &state, const char *mode, const std::string &tool,
              const char *protocol = "zcow2-host")
{
    create_setup();
    std::string img = bench_tmpdir() + "/create.zcow2", raw = bench_tmpdir() + "/create.raw";
    double zcow2 = 0, host = 0;
    for (auto _ : state) {
        // Each side starts with no dirty pages of the other's file left
        // for the kernel to write back on its time.
        sync();
        zcow2 = zcow2_bench_seconds([&] {
            zcow2_bench_create(img, {{"size", std::to_string(INT64_C(4) << 30)},
                                     {"preallocation", mode}},
                               protocol);
        });
        unlink(img.c_str());
        sync();
        host = zcow2_bench_seconds([&] {
            if (system((tool + raw).c_str()) != 0) {
                state.SkipWithError("the host tool failed");
            }
        });
        unlink(raw.c_str());
    }
    state.counters["zcow2_s"] = zcow2;
    state.counters["host_s"] = host;
    state.counters["ratio"] = host > 0 ? zcow2 / host : 0;
}

void BM_FullAgainstDd(benchmark::State &state)
{
    run_pair(state, "full", "dd if=/dev/zero bs=1M count=4096 status=none of=");
}
BENCHMARK(BM_FullAgainstDd)->Iterations(1)->Unit(benchmark::kSecond);

void BM_FallocAgainstFallocate(benchmark::State &state)
{
    run_pair(state, "falloc", "fallocate -l 4G ");
}
BENCHMARK(BM_FallocAgainstFallocate)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_FullOnHostFileAgainstDd(benchmark::State &state)
{
    run_pair(state, "full", "dd if=/dev/zero bs=1M count=4096 status=none of=", "file");
}
BENCHMARK(BM_FullOnHostFileAgainstDd)->Iterations(1)->Unit(benchmark::kSecond);

void BM_FallocOnHostFileAgainstFallocate(benchmark::State &state)
{
    run_pair(state, "falloc", "fallocate -l 4G ", "file");
}
BENCHMARK(BM_FallocOnHostFileAgainstFallocate)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_Metadata1TiB(benchmark::State &state)
{
    create_setup();
    std::string img = bench_tmpdir() + "/meta.zcow2";
    for (auto _ : state) {
        zcow2_bench_create(img, {{"size", std::to_string(INT64_C(1) << 40)},
                                 {"preallocation", "metadata"}});
        unlink(img.c_str());
    }
}
BENCHMARK(BM_Metadata1TiB)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace
