// zcow version-1 and VMDK images through the block layer, against a raw
// image of the same data on the same file system with the page cache warm.
// Both images are fully allocated by the drivers' own writes (zcow with
// its default 4 KiB clusters, VMDK monolithicSparse with 64 KiB grains).
// Each iteration reads a batch from the raw node, then the same batch from
// the image node; the counters are the medians of the two rates and their
// ratio "vs_raw".  Reads: 1 MiB sequential and 4 KiB random from one and
// from 8 coroutines.  Goals: zcow 0.9 sequential, 0.8 random; VMDK 0.9
// sequential, 0.8 random at depth 1 and 0.5 at depth 8 (its one mutex per
// image serialises the requests).  The same batch also reads the image's
// own file as raw ("file_vs_raw"): the raw file is written in one piece and
// cached in large runs of memory, the images' data lies where their tables
// and grains put it and is cached in the pieces the fill wrote, and the
// kernel's copy out of the cache is slower for those.  "vs_file" is the
// drivers' share.
//
// Then: zcow allocating 64 KiB writes against raw writes of the same bytes
// plus one flush per allocated L2 table (goal 0.7), and against the same
// writes with the flushes the image itself makes ("vs_raw_same_flushes":
// one after each request's entries, two per new table, since every
// metadata write is flushed); stream-optimized VMDK reads against zlib's
// uncompress of the same grains (goal 0.8); and the creation of a 64 GiB
// monolithicSparse image against writing its metadata bytes with dd (goal:
// within 2x).
#include "util/osdep.h"
#include "file-bench.h"
#include "read-batch.h"
#include "block-bench.h"
#include "format-bench.h"
#include "block/block-open.h"
#include "block/zdict.h"
#include "util/coroutine.h"
#include "util/error.h"
#include "block/block-backend-global-state.h"
#include "block/block-backend-io.h"
#include "block/block-io.h"
#include "block/graph-lock.h"
#include "block/vmdk.h"
#include "block/zcow.h"
#include "block/zcow2.h"
#include "test-blockdrv.h"
#include "zapi/visitor.h"
#include "zapi/zapi-visit-block-core.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <random>
#include <sys/stat.h>

namespace
{

constexpr int64_t disk_size = 256 << 20;

void register_drivers()
{
    static bool done;
    if (!done) {
        block_bench_setup();
        bdrv_register(&bdrv_file);
        bdrv_register(&bdrv_raw);
        bdrv_register(&bdrv_zcow);
        bdrv_register(&bdrv_vmdk);
        done = true;
    }
}

Scratch scratch;

struct Images {
    std::string raw, zcow, vmdk;
};

const Images &images()
{
    static Images im;
    if (im.raw.empty()) {
        register_drivers();
        std::vector<std::string> p = filled_images(
            scratch, disk_size, {{"zcow", zcow_co_create, {}}, {"vmdk", vmdk_co_create, {}}});
        im = {p[0], p[1], p[2]};
    }
    return im;
}

// Args: 0 zcow / 1 vmdk, 0 sequential 1 MiB / 1 random 4 KiB, coroutines.
void BM_Read(benchmark::State &state)
{
    const Images &im = images();
    const bool vmdk = state.range(0);
    const bool random = state.range(1);
    const int workers = (int)state.range(2);
    read_vs_raw(state, im.raw, vmdk ? "vmdk" : "zcow", vmdk ? im.vmdk : im.zcow, disk_size, random,
                workers, true);
}
BENCHMARK(BM_Read)
    ->ArgNames({"vmdk", "random", "depth"})
    ->Args({0, 0, 1})
    ->Args({0, 0, 8})
    ->Args({0, 1, 1})
    ->Args({0, 1, 8})
    ->Args({1, 0, 1})
    ->Args({1, 0, 8})
    ->Args({1, 1, 1})
    ->Args({1, 1, 8})
    ->Iterations(9)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// ---- zcow allocating writes ----

constexpr int64_t write_size = 64 << 20;

void BM_ZcowAllocatingWrite(benchmark::State &state)
{
    register_drivers();
    std::string img = bench_tmpdir() + "/alloc.zcow";
    std::string raw = bench_tmpdir() + "/alloc.raw";
    scratch.paths.push_back(img);
    scratch.paths.push_back(raw);
    std::vector<uint8_t> data = random_data(write_size, 3);
    // One L2 table of 512 entries covers 2 MiB of 4 KiB clusters.
    const int64_t table_span = 2 << 20;
    std::vector<double> zcow_s, raw_s, same_s;
    // The raw file written 64 KiB at a time, with an fdatasync after every
    // EVERY bytes and TABLE_SYNCS more at each table boundary.
    auto raw_fill = [&](int64_t every, int table_syncs) {
        auto t0 = std::chrono::steady_clock::now();
        int fd = open(raw.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
        for (int64_t off = 0; off < write_size; off += 65536) {
            if (pwrite(fd, data.data() + off, 65536, off) != 65536) {
                abort();
            }
            if ((off + 65536) % every == 0) {
                fdatasync(fd);
            }
            for (int i = 0; i < table_syncs && off % table_span == 0; i++) {
                fdatasync(fd);
            }
        }
        close(fd);
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    };
    for (auto _ : state) {
        create("zcow", zcow_co_create, img, {{"size", std::to_string(write_size)}});
        zcow_s.push_back(fill("zcow", img, data, 65536));
        raw_s.push_back(raw_fill(table_span, 0));
        // The image's own flushes: each write of a request's entries goes
        // out with one, and a new table makes two more (the zeroed table,
        // then the L1 entry naming it).
        same_s.push_back(raw_fill(65536, 2));
    }
    state.counters["zcow_bytes_per_second"] = write_size / median(zcow_s);
    state.counters["raw_bytes_per_second"] = write_size / median(raw_s);
    state.counters["vs_raw"] = median(raw_s) / median(zcow_s);
    state.counters["vs_raw_same_flushes"] = median(same_s) / median(zcow_s);
}
BENCHMARK(BM_ZcowAllocatingWrite)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- stream-optimized reads against zlib ----

void BM_StreamRead(benchmark::State &state)
{
    register_drivers();
    const int64_t size = 64 << 20;
    std::string img = bench_tmpdir() + "/stream.vmdk";
    scratch.paths.push_back(img);
    // Compressible data: random bytes and runs.
    std::vector<uint8_t> data = random_data(size, 5);
    for (int64_t i = 0; i < size; i += 4096) {
        std::fill(data.begin() + i, data.begin() + i + 2048, (uint8_t)(i >> 12));
    }
    create("vmdk", vmdk_co_create, img,
           {{"size", std::to_string(size)}, {"subformat", "streamOptimized"}});
    fill("vmdk", img, data, 65536, true);
    warm(img);
    std::vector<std::vector<uint8_t>> grains;
    for (int64_t i = 0; i < size; i += 65536) {
        uLongf n = compressBound(65536);
        std::vector<uint8_t> c(n);
        compress(c.data(), &n, data.data() + i, 65536);
        c.resize(n);
        grains.push_back(std::move(c));
    }
    BlockDriverState *bs = open_node("vmdk", img, 0);
    TestRootParent root;
    root.name = "bench";
    BdrvChild *child =
        test_root_attach(&root, bs, BLK_PERM_CONSISTENT_READ, BLK_PERM_ALL, &error_abort);
    std::vector<uint8_t> buf(1 << 20), out(65536);
    std::vector<double> driver_s, zlib_s;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        int ret = zcow2_run_in_coroutine([&] {
            for (int64_t off = 0; off < size; off += 1 << 20) {
                bdrv_graph_co_rdlock();
                int r = bdrv_co_pread(child, off, 1 << 20, buf.data(), (BdrvRequestFlags)0);
                bdrv_graph_co_rdunlock();
                if (r < 0) {
                    return r;
                }
            }
            return 0;
        });
        auto t1 = std::chrono::steady_clock::now();
        for (const auto &g : grains) {
            uLongf n = 65536;
            uncompress(out.data(), &n, g.data(), g.size());
        }
        auto t2 = std::chrono::steady_clock::now();
        if (ret < 0) {
            state.SkipWithError("reads failed");
            break;
        }
        driver_s.push_back(std::chrono::duration<double>(t1 - t0).count());
        zlib_s.push_back(std::chrono::duration<double>(t2 - t1).count());
    }
    test_root_detach(&root);
    state.counters["driver_bytes_per_second"] = size / median(driver_s);
    state.counters["zlib_bytes_per_second"] = size / median(zlib_s);
    state.counters["vs_zlib"] = median(zlib_s) / median(driver_s);
}
BENCHMARK(BM_StreamRead)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- creating a 64 GiB monolithicSparse image ----

void BM_Create64G(benchmark::State &state)
{
    register_drivers();
    const int64_t size = 64LL << 30;
    std::string img = bench_tmpdir() + "/create.vmdk";
    std::string meta = bench_tmpdir() + "/create.meta";
    scratch.paths.push_back(img);
    scratch.paths.push_back(meta);
    std::vector<double> create_s, dd_s;
    int64_t meta_bytes = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        create("vmdk", vmdk_co_create, img, {{"size", std::to_string(size)}});
        auto t1 = std::chrono::steady_clock::now();
        struct stat st;
        stat(img.c_str(), &st);
        meta_bytes = st.st_size;
        // The same bytes as one dd of the header, directories and tables.
        bench_run("dd if=" + img + " of=" + meta + " bs=1M conv=fsync status=none");
        auto t2 = std::chrono::steady_clock::now();
        create_s.push_back(std::chrono::duration<double>(t1 - t0).count());
        dd_s.push_back(std::chrono::duration<double>(t2 - t1).count());
    }
    state.counters["metadata_bytes"] = (double)meta_bytes;
    state.counters["create_seconds"] = median(create_s);
    state.counters["dd_seconds"] = median(dd_s);
    state.counters["vs_dd"] = median(create_s) / median(dd_s);
}
BENCHMARK(BM_Create64G)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
