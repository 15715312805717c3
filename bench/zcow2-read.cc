// zcow2 reads of host files through the block layer.  A fully allocated
// 4 GiB image (metadata preallocated, a sparse file on disk) against a raw
// image of the same data, both on the "file" driver: 1 MiB sequential and
// 4 KiB random reads from one and from 8 coroutines, with the page cache
// warm.  Each iteration reads a batch from the raw node, then the same
// batch from the zcow2 node, so that both see the same load; the counters
// are the medians of the two rates, their ratio "vs_raw", and fio's rate
// on the raw file with the same block size and depth (psync at depth 1,
// io_uring at 8), and the main thread's CPU time per read of each node.
// Goals: 0.9 of raw sequential, 0.85 random.
//
// Then the L2 table loads per 1000 random 4 KiB reads of a 1 TiB image
// (every L1 entry names an L2 table; the file is sparse) with the default
// L2 cache and with one covering the whole disk, counted through the L2
// load event once the cache has settled.
#include "util/osdep.h"
#include "file-bench.h"
#include "zcow2-files-bench.h"
#include "read-batch.h"
#include "block/block-io.h"
#include "block/graph-lock.h"
#include "test-blockdrv.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <random>

namespace
{

constexpr int64_t disk_size = 4LL << 30;
// Random data at the start of both disks; the rest reads as zeros from
// the files' holes.
constexpr int64_t data_size = 256 << 20;

void register_drivers()
{
    static bool done;
    if (!done) {
        block_bench_setup();
        // The real host file driver: not the in-memory one registered
        // under "file" by the in-memory benchmarks.
        bdrv_register(&bdrv_file);
        bdrv_register(&bdrv_raw);
        bdrv_register(&bdrv_zcow2);
        bdrv_register(&bdrv_zcow2_host);
        done = true;
    }
}

Scratch scratch;

struct Images {
    std::string raw, zcow2;
};

const Images &images()
{
    static Images im;
    if (!im.raw.empty()) {
        return im;
    }
    register_drivers();
    im.raw = bench_tmpdir() + "/read.raw";
    im.zcow2 = bench_tmpdir() + "/read.zcow2";
    scratch.paths = {im.raw, im.zcow2};
    std::vector<uint8_t> data(data_size);
    std::mt19937_64 rng(7);
    for (size_t i = 0; i < data.size(); i += 8) {
        uint64_t v = rng();
        memcpy(&data[i], &v, 8);
    }

    int fd = open(im.raw.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
    if (fd < 0 || ftruncate(fd, disk_size) < 0 ||
        pwrite(fd, data.data(), data.size(), 0) != (ssize_t)data.size()) {
        abort();
    }
    close(fd);

    // Every guest cluster allocated by the driver's own creation.
    if (zcow2_bench_create(
            im.zcow2, {{"size", std::to_string(disk_size)}, {"preallocation", "metadata"}}) < 0) {
        abort();
    }
    BlockDriverState *bs = open_node("zcow2", im.zcow2, BDRV_OPEN_READ_WRITE);
    TestRootParent root;
    root.name = "bench";
    BdrvChild *child = test_root_attach(&root, bs, BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE,
                                        BLK_PERM_ALL, &error_abort);
    int ret = zcow2_run_in_coroutine([&] {
        for (int64_t off = 0; off < data_size; off += 1 << 20) {
            bdrv_graph_co_rdlock();
            int r = bdrv_co_pwrite(child, off, 1 << 20, data.data() + off, (BdrvRequestFlags)0);
            bdrv_graph_co_rdunlock();
            if (r < 0) {
                return r;
            }
        }
        return 0;
    });
    test_root_detach(&root);
    if (ret < 0) {
        abort();
    }
    warm(im.raw);
    warm(im.zcow2);
    return im;
}

// Args: 0 sequential 1 MiB / 1 random 4 KiB, coroutines.
void BM_Read(benchmark::State &state)
{
    const Images &im = images();
    const bool random = state.range(0);
    const int workers = (int)state.range(1);
    const int64_t len = random ? 4096 : 1 << 20;
    const int64_t per_batch = std::max<int64_t>(workers * 4, (random ? 16 << 20 : 256 << 20) / len);

    Reader raw, zcow2;
    for (Reader *rd : {&raw, &zcow2}) {
        rd->bs = open_node(rd == &raw ? "raw" : "zcow2", rd == &raw ? im.raw : im.zcow2, 0);
        rd->root.name = "bench";
        rd->child = test_root_attach(&rd->root, rd->bs, BLK_PERM_CONSISTENT_READ, BLK_PERM_ALL,
                                     &error_abort);
    }
    std::vector<Slot> slots(workers);
    for (Slot &s : slots) {
        s.buf = static_cast<uint8_t *>(zuvo_memalign(4096, len));
    }
    bool failed = false;
    for (auto _ : state) {
        for (Reader *rd : {&raw, &zcow2}) {
            double rate = batch(*rd, slots, disk_size, len, random, per_batch);
            failed |= rate < 0;
            rd->rates.push_back(rate);
        }
    }
    for (Slot &s : slots) {
        zuvo_vfree(s.buf);
    }
    test_root_detach(&raw.root);
    test_root_detach(&zcow2.root);
    if (failed) {
        state.SkipWithError("reads failed");
        return;
    }
    state.SetBytesProcessed(state.iterations() * per_batch * len * 2);
    double raw_rate = median(raw.rates), zcow2_rate = median(zcow2.rates);
    state.counters["raw_bytes_per_second"] = raw_rate;
    state.counters["zcow2_bytes_per_second"] = zcow2_rate;
    state.counters["vs_raw"] = raw_rate > 0 ? zcow2_rate / raw_rate : 0;
    // What each read costs the main loop's thread, apart from waiting.
    const double reads = (double)(state.iterations() * per_batch);
    state.counters["raw_cpu_ns_per_read"] = raw.cpu_seconds * 1e9 / reads;
    state.counters["zcow2_cpu_ns_per_read"] = zcow2.cpu_seconds * 1e9 / reads;
    state.counters["fio_bytes_per_second"] = bench_fio_rate(
        im.raw, disk_size, random ? "randread" : "read", len, workers, false, " --runtime=2");
}
BENCHMARK(BM_Read)
    ->Args({0, 1})
    ->Args({0, 8})
    ->Args({1, 1})
    ->Args({1, 8})
    ->Iterations(9)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// ---- L2 table loads of a 1 TiB image ----

constexpr int64_t big_size = 1LL << 40;
constexpr uint64_t cs = 65536;

// A 1 TiB image whose 2048 L1 entries each name an L2 table; the tables
// are holes of the file, every entry unallocated.  The refcounts of the
// tables are not recorded: only reads use it.
const std::string &big_image()
{
    static std::string path;
    if (!path.empty()) {
        return path;
    }
    register_drivers();
    path = bench_tmpdir() + "/big.zcow2";
    scratch.paths.push_back(path);
    Zcow2ImageSpec spec;
    spec.size = big_size;
    Zcow2Layout layout;
    std::vector<uint8_t> img = zcow2_build_image(spec, &layout);
    uint64_t l2_base = (img.size() + cs - 1) / cs * cs;
    for (uint32_t i = 0; i < layout.l1_size; i++) {
        zcow2_put_be64(img, layout.l1_table_offset + 8 * i, (l2_base + i * cs) | (1ULL << 63));
    }
    int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
    if (fd < 0 || write(fd, img.data(), img.size()) != (ssize_t)img.size() ||
        ftruncate(fd, (off_t)(l2_base + layout.l1_size * cs)) < 0) {
        abort();
    }
    close(fd);
    return path;
}

// Arg: 0 the default cache, 1 a cache covering the disk.
void BM_L2LoadsPer1000RandomReads(benchmark::State &state)
{
    const std::string &path = big_image();
    const bool covering = state.range(0);
    ZDict *o = zdict_new();
    zdict_put_str(o, "driver", "zcow2");
    // The test protocol over the host file reports the events.
    zdict_put_str(o, "file.driver", "zcow2-host");
    zdict_put_str(o, "file.filename", path.c_str());
    if (covering) {
        // 2048 tables of 64 KiB.
        zdict_put_str(o, "l2-cache-size", "128M");
    }
    BlockDriverState *bs = bdrv_open(nullptr, nullptr, o, 0, &error_abort);
    TestRootParent root;
    root.name = "bench";
    BdrvChild *child =
        test_root_attach(&root, bs, BLK_PERM_CONSISTENT_READ, BLK_PERM_ALL, &error_abort);
    std::vector<uint8_t> buf(4096);
    std::mt19937_64 rng(5);
    auto one = [&] {
        int64_t off = (int64_t)(rng() % (uint64_t)(big_size / 4096)) * 4096;
        return bdrv_co_pread(child, off, 4096, buf.data(), (BdrvRequestFlags)0);
    };
    int errors = 0;
    int64_t cold = 0, settled = 0;
    constexpr int warmup = 40000;
    zcow2_run_in_coroutine([&] {
        bdrv_graph_co_rdlock();
        zcow2_mem().events.clear();
        for (int i = 0; i < warmup; i++) {
            errors += one() < 0;
        }
        cold = zcow2_mem().events[BLKDBG_L2_LOAD];
        zcow2_mem().events.clear();
        for (auto _ : state) {
            errors += one() < 0;
        }
        settled = zcow2_mem().events[BLKDBG_L2_LOAD];
        bdrv_graph_co_rdunlock();
        return 0;
    });
    test_root_detach(&root);
    if (errors) {
        state.SkipWithError("reads failed");
        return;
    }
    state.counters["l2_loads_per_1000"] = 1000.0 * (double)settled / (double)state.iterations();
    state.counters["first_40000_l2_loads"] = (double)cold;
}
BENCHMARK(BM_L2LoadsPer1000RandomReads)->Arg(0)->Arg(1)->Iterations(20000);

} // namespace
