// The zcow2 consistency check: checking a 16 GiB image whose every cluster
// is mapped ("metadata" preallocation: the check walks the same tables a
// fully written image has) against reading all its L2 tables and refcount
// blocks from the file (goal: within 3x), and a rebuild of its refcount
// structure, asked for by a stored count of 0 (reported).
#include "zcow2-files-bench.h"

#include <benchmark/benchmark.h>

namespace
{

double check_seconds(const std::string &img, BdrvCheckMode fix, BdrvCheckResult *res)
{
    BlockBackend *blk = zcow2_bench_backend(img);
    double t = zcow2_bench_seconds([&] {
        zcow2_run_in_coroutine([&] { return bdrv_co_check(blk_bs(blk), res, fix); });
    });
    blk_unref(blk);
    return t;
}

void BM_CheckAgainstTableRead(benchmark::State &state)
{
    zcow2_bench_setup();
    std::string img = bench_tmpdir() + "/check.zcow2";
    zcow2_bench_create(img, {{"size", std::to_string(INT64_C(16) << 30)},
                             {"preallocation", "metadata"}});
    double check = 0, tables = 0;
    BdrvCheckResult res;
    for (auto _ : state) {
        check = check_seconds(img, (BdrvCheckMode)0, &res);
        tables = zcow2_bench_seconds([&] { zcow2_bench_read_tables(img); });
    }
    unlink(img.c_str());
    state.counters["check_s"] = check;
    state.counters["tables_s"] = tables;
    state.counters["ratio"] = tables > 0 ? check / tables : 0;
    state.counters["findings"] = res.corruptions + res.leaks + res.check_errors;
}
BENCHMARK(BM_CheckAgainstTableRead)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_RebuildRefcountStructure(benchmark::State &state)
{
    zcow2_bench_setup();
    std::string img = bench_tmpdir() + "/rebuild.zcow2";
    double rebuild = 0;
    BdrvCheckResult res;
    for (auto _ : state) {
        state.PauseTiming();
        zcow2_bench_create(img, {{"size", std::to_string(INT64_C(16) << 30)},
                                 {"preallocation", "metadata"}});
        // The first refcount block's count of the header cluster: 0.
        int fd = open(img.c_str(), O_RDWR);
        uint64_t rt = 0, rb = 0;
        uint16_t zero = 0;
        if (pread(fd, &rt, 8, 48) == 8 &&
            pread(fd, &rb, 8, (off_t)__builtin_bswap64(rt)) == 8) {
            if (pwrite(fd, &zero, 2, (off_t)(__builtin_bswap64(rb) & ~UINT64_C(0x1ff))) != 2) {
                state.SkipWithError("could not write the count");
            }
        }
        close(fd);
        state.ResumeTiming();
        rebuild = check_seconds(img, (BdrvCheckMode)(BDRV_FIX_LEAKS | BDRV_FIX_ERRORS), &res);
    }
    unlink(img.c_str());
    state.counters["rebuild_s"] = rebuild;
    state.counters["corruptions_left"] = res.corruptions;
}
BENCHMARK(BM_RebuildRefcountStructure)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace
