// The copy-before-write filter's cost on the guest's write path, on host
// files, each against the same writes to a source without the filter,
// interleaved in the same run:
//  - random 4 KiB writes, one into each 64 KiB cluster not copied yet (each
//    first copies its cluster to the target; goal: ratio >= 0.25);
//  - the same writes once every cluster was copied (goal >= 0.8).
// "ratio" is the reference's time over the filter's, so above 1 the filter
// is the faster; "goal" is the least ratio wanted.
#include "block-bench.h"
#include "bench-tmpdir.h"
#include "block/block-backend-global-state.h"
#include "block/block-backend-io.h"
#include "block/block.h"
#include "block/block-drivers.h"
#include "block/block-names.h"
#include "block/block-open.h"
#include "block/copy-before-write.h"
#include "block/file-win32.h"
#include "block/raw-format.h"
#include "zobject/zdict.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <string>
#include <vector>

namespace
{

constexpr int64_t cluster = 64 << 10;
constexpr int64_t disk_size = 64 << 20;
constexpr int64_t write_size = 4096;

void setup()
{
    block_bench_setup();
    static bool registered;
    if (!registered) {
        for (BlockDriver *d : {&bdrv_file, &bdrv_raw, &bdrv_cbw_filter}) {
            bdrv_register(d);
        }
        registered = true;
    }
}

std::string file_of(const std::string &name)
{
    std::string path = bench_tmpdir() + "/" + name;
    int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    std::vector<uint8_t> buf(1 << 20);
    std::mt19937 rng(1);
    for (auto &b : buf) {
        b = (uint8_t)rng();
    }
    for (int64_t off = 0; off < disk_size; off += (int64_t)buf.size()) {
        if (write(fd, buf.data(), buf.size()) != (ssize_t)buf.size()) {
            abort();
        }
    }
    close(fd);
    return path;
}

BlockBackend *open_raw(const std::string &path, const char *node_name)
{
    return blk_new_open(nullptr, nullptr, raw_options(path, node_name), BDRV_OPEN_READ_WRITE,
                        &error_abort);
}

BlockDriverState *open_node(const std::string &path, const char *node_name)
{
    return bdrv_open(nullptr, nullptr, raw_options(path, node_name), BDRV_OPEN_READ_WRITE,
                     &error_abort);
}

double now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// One 4 KiB write at a random place inside each cluster, clusters in a
// random order; the first error or 0.
int write_each_cluster(BlockBackend *blk, const std::vector<int64_t> &offsets,
                       const std::vector<uint8_t> &buf)
{
    for (int64_t off : offsets) {
        int ret = blk_pwrite(blk, off, write_size, buf.data(), (BdrvRequestFlags)0);
        if (ret < 0) {
            return ret;
        }
    }
    return 0;
}

std::vector<int64_t> cluster_offsets(unsigned seed)
{
    std::mt19937 rng(seed);
    std::vector<int64_t> v;
    for (int64_t c = 0; c < disk_size / cluster; c++) {
        v.push_back(c * cluster + (int64_t)(rng() % ((cluster - write_size) / 512)) * 512);
    }
    std::shuffle(v.begin(), v.end(), rng);
    return v;
}

void run(benchmark::State &state, bool copied, double goal)
{
    setup();
    std::string src = file_of("cbw-src.raw"), ref = file_of("cbw-ref.raw");
    std::string tgt = file_of("cbw-tgt.raw");
    BlockBackend *guest = open_raw(src, "src");
    BlockBackend *plain = open_raw(ref, "ref");
    BlockDriverState *target = open_node(tgt, "tgt");
    std::vector<uint8_t> buf(write_size, 0x5a);
    double with_filter = 0, reference = 0;
    int errors = 0;
    unsigned seed = 1;
    for (auto _ : state) {
        state.PauseTiming();
        BlockCopyState *bcs = nullptr;
        BlockDriverState *cbw = bdrv_cbw_append(blk_bs(guest), target, nullptr, false, 0, &bcs,
                                                ON_CBW_ERROR_BREAK_GUEST_WRITE, &error_abort);
        std::vector<int64_t> offsets = cluster_offsets(seed++);
        if (copied) {
            errors += write_each_cluster(guest, offsets, buf) < 0;
        }
        double t = now();
        errors += write_each_cluster(plain, offsets, buf) < 0;
        reference += now() - t;
        state.ResumeTiming();
        t = now();
        errors += write_each_cluster(guest, offsets, buf) < 0;
        with_filter += now() - t;
        state.PauseTiming();
        bdrv_cbw_drop(cbw);
        state.ResumeTiming();
    }
    if (errors) {
        state.SkipWithError("requests failed");
    } else {
        int64_t bytes = disk_size / cluster * write_size;
        state.SetBytesProcessed(state.iterations() * bytes);
        state.counters["reference_bytes_per_second"] =
            (double)(state.iterations() * bytes) / reference;
        state.counters["ratio"] = reference / with_filter;
        state.counters["goal"] = goal;
    }
    bdrv_unref(target);
    blk_unref(plain);
    blk_unref(guest);
}

void BM_CbwFirstWrites(benchmark::State &state)
{
    run(state, false, 0.25);
}
BENCHMARK(BM_CbwFirstWrites)->Unit(benchmark::kMillisecond)->Iterations(8);

void BM_CbwWritesToCopiedClusters(benchmark::State &state)
{
    run(state, true, 0.8);
}
BENCHMARK(BM_CbwWritesToCopiedClusters)->Unit(benchmark::kMillisecond)->Iterations(8);

} // namespace
