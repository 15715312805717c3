// zcow2 image creation with preallocation against the host tools that do
// the same to a raw file: 4 GiB "full" against dd writing the zeros (goal:
// within 1.2x), "falloc" against fallocate -l 4G (goal: within 2x), and
// 1 TiB with "metadata" (reported).  The host file driver refuses
// preallocation, so the images go through the preallocating test protocol.
#include "zcow2-files-bench.h"

#include <benchmark/benchmark.h>

#include <cstdlib>

namespace
{

void run_pair(benchmark::State &state, const char *mode, const std::string &tool)
{
    zcow2_bench_setup();
    std::string img = bench_tmpdir() + "/create.zcow2", raw = bench_tmpdir() + "/create.raw";
    double zcow2 = 0, host = 0;
    for (auto _ : state) {
        zcow2 = zcow2_bench_seconds([&] {
            zcow2_bench_create(img, {{"size", std::to_string(INT64_C(4) << 30)},
                                     {"preallocation", mode}});
        });
        unlink(img.c_str());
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

void BM_Metadata1TiB(benchmark::State &state)
{
    zcow2_bench_setup();
    std::string img = bench_tmpdir() + "/meta.zcow2";
    for (auto _ : state) {
        zcow2_bench_create(img, {{"size", std::to_string(INT64_C(1) << 40)},
                                 {"preallocation", "metadata"}});
        unlink(img.c_str());
    }
}
BENCHMARK(BM_Metadata1TiB)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace
