// VDI, ZED and Parallels images through the block layer, against a raw
// image of the same data on the same file system with the page cache warm.
// The images are fully allocated by the drivers' own writes (VDI dynamic
// with its 1 MiB blocks, ZED with its default 64 KiB clusters and 4-cluster
// tables, Parallels with its default 1 MiB clusters). Reads: 1 MiB
// sequential and 4 KiB random from one and from 8 coroutines, each batch
// read from the raw node and then from the image node; the counters are the
// medians of the two rates and their ratio "vs_raw". Goals: 0.9
// sequential, 0.85 random.
//
// Then allocating writes against raw writes of the bytes each format must
// write: VDI 4 KiB pieces, one per new block, each costing a full 1 MiB
// block write, against raw 1 MiB writes (goal 0.8); ZED 64 KiB whole
// clusters from one and from 8 coroutines against raw 64 KiB appends (goal
// 0.7 at depth 8); Parallels 1 MiB clusters with the default preallocation
// (128 MiB by fallocate) against raw 1 MiB appends (goal 0.9); beside
// "vs_raw" (against the appends of the benchmark's own system calls)
// "vs_raw_node" against the same appends through the raw driver. And the ZED
// check of a fully allocated image against dd reading its L1 and L2 tables
// (goal: within 3x; also of a fully allocated 16 GiB image made
// directly), and the repair of a 16 GiB Parallels image with 10 %
// leaked and 100 duplicated entries that a writable open runs, against dd
// reading its table (goal: within 3x).
#include "util/osdep.h"
#include "file-bench.h"
#include "format-bench.h"
#include "block-bench.h"
#include "block/block-open.h"
#include "block/block.h"
#include "block/parallels.h"
#include "block/vdi.h"
#include "block/zed.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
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
        bdrv_register(&bdrv_vdi);
        bdrv_register(&bdrv_zed);
        bdrv_register(&bdrv_parallels);
        done = true;
    }
}

Scratch scratch;

constexpr const char *format_names[] = {"vdi", "zed", "parallels"};

struct Images {
    std::string raw, image[3];
};

const Images &images()
{
    static Images im;
    if (im.raw.empty()) {
        register_drivers();
        std::vector<std::string> p =
            filled_images(scratch, disk_size,
                          {{"vdi", vdi_co_create, {}},
                           {"zed", bdrv_zed_co_create, {}},
                           {"parallels", parallels_co_create, {}}});
        im = {p[0], {p[1], p[2], p[3]}};
    }
    return im;
}

// Args: 0 vdi / 1 zed / 2 parallels, 0 sequential 1 MiB / 1 random 4 KiB,
// coroutines.
void BM_Read(benchmark::State &state)
{
    const Images &im = images();
    const int format = (int)state.range(0);
    const bool random = state.range(1);
    const int workers = (int)state.range(2);
    read_vs_raw(state, im.raw, format_names[format], im.image[format], disk_size, random,
                workers);
}
BENCHMARK(BM_Read)
    ->ArgNames({"format", "random", "depth"})
    ->ArgsProduct({{0, 1, 2}, {0, 1}, {1, 8}})
    ->Iterations(9)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Where the data of the filled image PATH of FORMAT (0 vdi, 1 zed) starts
// in its file: the fill wrote the blocks or clusters one after the other in
// guest order, which is checked, so from there the file holds the guest's
// disk at the offsets the driver reads. ZED's first table goes behind the
// clusters of the first write: those are the only ones elsewhere.
uint64_t data_start(int format, const std::string &path)
{
    int fd = open(path.c_str(), O_RDONLY);
    auto get = [&](uint64_t at, size_t n) {
        uint64_t v = 0;
        if (pread(fd, &v, n, (off_t)at) != (ssize_t)n) {
            abort();
        }
        return v;
    };
    uint64_t start;
    if (format == 0) {
        // offset_data; the block map at 512 names blocks 0, 1, ... in turn.
        start = get(344, 4);
        for (uint64_t i = 0; i < (uint64_t)disk_size >> 20; i++) {
            if (get(512 + 4 * i, 4) != i) {
                abort();
            }
        }
    } else {
        // The first L2 table names the clusters after the first write one
        // after the other.
        const uint64_t cluster = get(4, 4);
        const uint64_t l2 = get(get(40, 8), 8);
        const uint64_t n = (uint64_t)disk_size / cluster, first = (1 << 20) / cluster;
        start = get(l2 + 8 * first, 8) - first * cluster;
        for (uint64_t i = first; i < n; i++) {
            if (get(l2 + 8 * i, 8) != start + i * cluster) {
                abort();
            }
        }
    }
    close(fd);
    return start;
}

// The image's own data read through the raw driver with the data's start
// as its window against the same reads through the format's driver: the
// same file and the same cached pages (for ZED all but the first 1 MiB),
// so this "vs_raw" is what the driver itself costs and BM_Read's what the
// file's layout costs on top. Args: 0 vdi / 1 zed, 0 sequential 1 MiB / 1
// random 4 KiB, coroutines.
void BM_ReadSameFile(benchmark::State &state)
{
    const Images &im = images();
    const int format = (int)state.range(0);
    const std::string &path = im.image[format];
    const uint64_t start = data_start(format, path);
    ZDict *o = zdict_new();
    zdict_put_str(o, "driver", "raw");
    zdict_put_int(o, "offset", (int64_t)start);
    zdict_put_int(o, "size", disk_size);
    zdict_put_str(o, "file.driver", "file");
    zdict_put_str(o, "file.filename", path.c_str());
    zdict_put_str(o, "file.aio", "threads");
    BlockDriverState *window = bdrv_open(nullptr, nullptr, o, 0, &error_abort);
    read_nodes_vs(state, window, open_node(format_names[format], path, 0), disk_size,
                  state.range(1), (int)state.range(2));
    state.counters["data_start"] = (double)start;
}
BENCHMARK(BM_ReadSameFile)
    ->ArgNames({"format", "random", "depth"})
    ->ArgsProduct({{0, 1}, {0, 1}, {1, 8}})
    ->Iterations(9)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// ---- allocating writes ----

constexpr int64_t write_size = 64 << 20;

// Raw writes of PIECE bytes every STRIDE bytes up to write_size: seconds.
double raw_writes(const std::string &path, const std::vector<uint8_t> &data, int64_t piece)
{
    auto t0 = std::chrono::steady_clock::now();
    int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
    for (int64_t off = 0; off < write_size; off += piece) {
        if (pwrite(fd, data.data() + off, piece, off) != piece) {
            abort();
        }
    }
    close(fd);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

struct Writer {
    BdrvChild *child = nullptr;
    const std::vector<uint8_t> *data = nullptr;
    int64_t stride = 0, len = 0, next = 0;
    int workers = 0, errors = 0;
};

void coroutine_fn writer(void *opaque)
{
    Writer *w = static_cast<Writer *>(opaque);
    while (w->next < write_size) {
        int64_t off = w->next;
        w->next += w->stride;
        bdrv_graph_co_rdlock();
        int r = bdrv_co_pwrite(w->child, off, w->len, w->data->data() + off, (BdrvRequestFlags)0);
        bdrv_graph_co_rdunlock();
        w->errors += r < 0;
    }
    w->workers--;
}

// Writes LEN bytes of DATA at each multiple of STRIDE below write_size of
// the FORMAT image PATH, from WORKERS coroutines taking the next offset in
// turn: the seconds it took.
double write_pieces(const char *format, const std::string &path, const std::vector<uint8_t> &data,
                    int64_t stride, int64_t len, int workers)
{
    BlockDriverState *bs = open_node(format, path, BDRV_OPEN_READ_WRITE | BDRV_OPEN_RESIZE);
    TestRootParent root;
    root.name = "bench";
    // Resizing: the raw node's appends grow it.
    BdrvChild *child = test_root_attach(
        &root, bs, BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE | BLK_PERM_RESIZE, BLK_PERM_ALL,
        &error_abort);
    Writer w;
    w.child = child;
    w.data = &data;
    w.stride = stride;
    w.len = len;
    w.workers = workers;
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < workers; i++) {
        aio_co_enter(zuvo_get_aio_context(), zuvo_coroutine_create(writer, &w));
    }
    while (w.workers > 0) {
        aio_poll(zuvo_get_aio_context(), true);
    }
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    test_root_detach(&root);
    if (w.errors) {
        abort();
    }
    return secs;
}

// Args: the format (0 vdi: 4 KiB at the start of each 1 MiB block; 1 zed:
// 64 KiB clusters; 2 parallels: 1 MiB clusters) and the coroutines.
void BM_AllocatingWrite(benchmark::State &state)
{
    register_drivers();
    const int format = (int)state.range(0);
    const int workers = (int)state.range(1);
    const char *name = format_names[format];
    std::string img = bench_tmpdir() + "/alloc." + name;
    std::string raw = bench_tmpdir() + "/alloc.raw";
    scratch.paths.push_back(img);
    scratch.paths.push_back(raw);
    std::vector<uint8_t> data = random_data(write_size, 3);
    const int64_t stride = format == 1 ? 65536 : 1 << 20;
    const int64_t len = format == 0 ? 4096 : stride;
    int (*const creators[])(BlockdevCreateOptions *, Error **) = {vdi_co_create,
                                                                  bdrv_zed_co_create,
                                                                  parallels_co_create};
    std::vector<double> image_s, raw_s, raw_node_s;
    for (auto _ : state) {
        create(name, creators[format], img, {{"size", std::to_string(write_size)}});
        image_s.push_back(write_pieces(name, img, data, stride, len, workers));
        raw_s.push_back(raw_writes(raw, data, stride));
        // The same appends through the raw driver from as many coroutines:
        // what the host file driver's own requests cost.
        close(open(raw.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644));
        raw_node_s.push_back(write_pieces("raw", raw, data, stride, stride, workers));
    }
    state.counters["image_seconds"] = median(image_s);
    state.counters["raw_seconds"] = median(raw_s);
    state.counters["vs_raw"] = median(raw_s) / median(image_s);
    state.counters["vs_raw_node"] = median(raw_node_s) / median(image_s);
}
BENCHMARK(BM_AllocatingWrite)
    ->ArgNames({"format", "depth"})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Args({1, 8})
    ->Args({2, 1})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// ---- ZED check of a fully allocated image ----

// A fully allocated 16 GiB ZED image at PATH with the default geometry:
// the header cluster, the L1 table, the eight L2 tables, then the data
// clusters in guest order (a hole in the file).
void full_zed_image(const std::string &path)
{
    constexpr uint64_t cluster = 65536, table = 4 * cluster, size = 16ULL << 30;
    constexpr uint64_t per_table = table / 8, clusters = size / cluster;
    constexpr uint64_t l2_tables = clusters / per_table;
    constexpr uint64_t l1_at = cluster, l2_at = l1_at + table;
    constexpr uint64_t data_at = l2_at + l2_tables * table;
    ZEDHeader h = {};
    h.magic = ZED_MAGIC;
    h.cluster_size = cluster;
    h.table_size = table / cluster;
    h.header_size = 1;
    h.l1_table_offset = l1_at;
    h.image_size = size;
    std::vector<uint64_t> l1(per_table), l2(clusters);
    for (uint64_t i = 0; i < l2_tables; i++) {
        l1[i] = l2_at + i * table;
    }
    for (uint64_t i = 0; i < clusters; i++) {
        l2[i] = data_at + i * cluster;
    }
    int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
    if (fd < 0 || pwrite(fd, &h, sizeof(h), 0) != (ssize_t)sizeof(h) ||
        pwrite(fd, l1.data(), table, l1_at) != (ssize_t)table ||
        pwrite(fd, l2.data(), l2.size() * 8, l2_at) != (ssize_t)(l2.size() * 8) ||
        ftruncate(fd, (off_t)(data_at + size)) < 0) {
        abort();
    }
    close(fd);
}

// Arg: 0 the filled 256 MiB image of the read benchmarks, 1 full_zed_image.
void BM_ZedCheck(benchmark::State &state)
{
    const Images &im = images();
    std::string path = im.image[1];
    if (state.range(0)) {
        path = bench_tmpdir() + "/check16g.zed";
        scratch.paths.push_back(path);
        full_zed_image(path);
    }
    BlockDriverState *bs = open_node("zed", path, 0);
    // The tables as dd reads them: the L1 table, then every L2 table.
    BDRVZEDState *s = static_cast<BDRVZEDState *>(bs->opaque);
    size_t table = zed_table_bytes(s);
    std::vector<uint64_t> tables;
    for (uint32_t i = 0; i < s->table_nelems; i++) {
        if (s->l1_table[i]) {
            tables.push_back(s->l1_table[i]);
        }
    }
    std::string meta = bench_tmpdir() + "/check.meta";
    scratch.paths.push_back(meta);
    std::vector<double> check_s, dd_s;
    for (auto _ : state) {
        BdrvCheckResult res = {};
        auto t0 = std::chrono::steady_clock::now();
        if (bdrv_check(bs, &res, (BdrvCheckMode)0) < 0 || res.corruptions) {
            state.SkipWithError("check failed");
            break;
        }
        auto t1 = std::chrono::steady_clock::now();
        std::string cmd = "dd if=" + path + " of=" + meta + " bs=" + std::to_string(table) +
                          " count=1 skip=" + std::to_string(s->header.l1_table_offset / table) +
                          " status=none";
        for (uint64_t t : tables) {
            cmd += " && dd if=" + path + " of=" + meta + " bs=" + std::to_string(table) +
                   " count=1 iflag=skip_bytes skip=" + std::to_string(t) +
                   " oflag=append conv=notrunc status=none";
        }
        bench_run(cmd);
        auto t2 = std::chrono::steady_clock::now();
        check_s.push_back(std::chrono::duration<double>(t1 - t0).count());
        dd_s.push_back(std::chrono::duration<double>(t2 - t1).count());
    }
    bdrv_unref(bs);
    state.counters["l2_tables"] = (double)tables.size();
    state.counters["check_seconds"] = median(check_s);
    state.counters["dd_seconds"] = median(dd_s);
    state.counters["vs_dd"] = median(check_s) / median(dd_s);
}
BENCHMARK(BM_ZedCheck)
    ->ArgNames({"size_16g"})
    ->Arg(0)
    ->Arg(1)
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// ---- Parallels repair ----

// A 16 GiB Parallels image at PATH with 1 MiB clusters, every guest cluster
// allocated in order, DUPLICATES entries naming the cluster of the entry
// before them and 10 % more clusters leaked at the end; the file is sparse.
void leaky_parallels_image(const std::string &path, uint32_t duplicates)
{
    constexpr uint64_t cluster = 1 << 20;
    constexpr uint32_t entries = (16ULL << 30) / cluster;
    ParallelsHeader h = {};
    memcpy(h.magic, "WithouFreSpacExt", 16);
    h.version = 2;
    h.heads = 16;
    h.cylinders = (uint32_t)((16ULL << 30) / (16 * 32 * 512));
    h.tracks = cluster / 512;
    h.bat_entries = entries;
    h.nb_sectors = (16ULL << 30) / 512;
    h.data_off = cluster / 512;
    std::vector<uint32_t> bat(entries);
    for (uint32_t i = 0; i < entries; i++) {
        bat[i] = 1 + i;
    }
    for (uint32_t d = 0; d < duplicates; d++) {
        uint32_t i = 1 + d * (entries / duplicates);
        bat[i] = bat[i - 1];
    }
    int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
    if (fd < 0 || pwrite(fd, &h, sizeof(h), 0) != (ssize_t)sizeof(h) ||
        pwrite(fd, bat.data(), bat.size() * 4, sizeof(h)) != (ssize_t)(bat.size() * 4) ||
        ftruncate(fd, (off_t)((1 + entries + entries / 10) * cluster)) < 0) {
        abort();
    }
    close(fd);
}

// The repair of leaky_parallels_image with 100 duplicates (each copied to
// a cluster of its own, as the repair must), which the writable open runs
// (the duplicates make it), against dd reading the header and table
// cluster (goal: within 3x) and against dd reading that cluster and
// copying 100 clusters ("vs_dd_and_copies"). A check after the open must
// find the image clean.
void BM_ParallelsRepair(benchmark::State &state)
{
    register_drivers();
    std::string img = bench_tmpdir() + "/repair.parallels";
    std::string copy = bench_tmpdir() + "/repair.copy";
    scratch.paths.push_back(img);
    scratch.paths.push_back(copy);
    std::vector<double> repair_s, dd_s, dd_copy_s;
    for (auto _ : state) {
        leaky_parallels_image(img, 100);
        // The repair's lines go to standard error, as they would.
        auto t0 = std::chrono::steady_clock::now();
        BlockDriverState *bs = open_node("parallels", img, BDRV_OPEN_READ_WRITE);
        auto t1 = std::chrono::steady_clock::now();
        BdrvCheckResult res = {};
        int ret = bdrv_check(bs, &res, (BdrvCheckMode)0);
        bdrv_unref(bs);
        if (ret < 0 || res.corruptions || res.leaks) {
            state.SkipWithError("the repaired image is not clean");
            break;
        }
        auto t2 = std::chrono::steady_clock::now();
        bench_run("dd if=" + img + " of=/dev/null bs=1M count=1 status=none");
        auto t3 = std::chrono::steady_clock::now();
        bench_run("dd if=" + img + " of=/dev/null bs=1M count=1 status=none && dd if=" + img +
                  " of=" + copy + " bs=1M skip=1 count=100 status=none");
        auto t4 = std::chrono::steady_clock::now();
        repair_s.push_back(std::chrono::duration<double>(t1 - t0).count());
        dd_s.push_back(std::chrono::duration<double>(t3 - t2).count());
        dd_copy_s.push_back(std::chrono::duration<double>(t4 - t3).count());
    }
    state.counters["repair_seconds"] = median(repair_s);
    state.counters["vs_dd"] = median(repair_s) / median(dd_s);
    state.counters["vs_dd_and_copies"] = median(repair_s) / median(dd_copy_s);
}
BENCHMARK(BM_ParallelsRepair)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
