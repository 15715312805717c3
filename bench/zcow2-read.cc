// zcow2 reads of host files through the block layer.  A fully allocated
// 4 GiB image (metadata preallocated, a sparse file on disk) against a raw
// image of the same data, both on the "file" driver: 1 MiB sequential and
// 4 KiB random reads from one and from 8 coroutines, with the page cache
// warm.  fio's rate on the raw file, same block size and depth, is the
// counter "fio_bytes_per_second" of the raw rows, and each zcow2 row's
// "vs_raw" is its rate over the raw row's just before it.  Goals: 0.9 of
// raw sequential, 0.85 random.
//
// Then the L2 table loads per 1000 random 4 KiB reads of a 1 TiB image
// (every L1 entry names an L2 table; the file is sparse) with the default
// L2 cache and with one covering the whole disk, counted through the L2
// load event once the cache has settled.
#include "util/osdep.h"
#include "file-bench.h"
#include "zcow2-files-bench.h"
#include "block/block-io.h"
#include "block/graph-lock.h"
#include "test-blockdrv.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <map>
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

// Reads all of PATH once so that its pages are cached.
void warm(const std::string &path)
{
    int fd = open(path.c_str(), O_RDONLY);
    std::vector<uint8_t> buf(1 << 20);
    while (read(fd, buf.data(), buf.size()) > 0) {
    }
    close(fd);
}

struct Images {
    std::string raw, zcow2;
    ~Images()
    {
        // The page cache they filled goes with them.
        for (const std::string &p : {raw, zcow2}) {
            int fd = open(p.c_str(), O_RDONLY);
            if (fd >= 0) {
                posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
                close(fd);
            }
            unlink(p.c_str());
        }
    }
};

BlockDriverState *open_node(const char *format, const std::string &path, int flags)
{
    ZDict *o = zdict_new();
    zdict_put_str(o, "driver", format);
    zdict_put_str(o, "file.driver", "file");
    zdict_put_str(o, "file.filename", path.c_str());
    zdict_put_str(o, "file.aio", "threads");
    return bdrv_open(nullptr, nullptr, o, flags, &error_abort);
}

const Images &images()
{
    static Images im;
    if (!im.raw.empty()) {
        return im;
    }
    register_drivers();
    im.raw = bench_tmpdir() + "/read.raw";
    im.zcow2 = bench_tmpdir() + "/read.zcow2";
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
    if (zcow2_bench_create(im.zcow2, {{"size", std::to_string(disk_size)},
                                      {"preallocation", "metadata"}}) < 0) {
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

struct Run {
    BdrvChild *child = nullptr;
    int64_t len = 0;
    bool random = false;
    int64_t total = 0;
    int64_t issued = 0;
    int64_t *cursor = nullptr;
    std::mt19937_64 *rng = nullptr;
    int errors = 0;
    int workers = 0;
};

struct Slot {
    Run *run = nullptr;
    uint8_t *buf = nullptr;
};

void coroutine_fn reader(void *opaque)
{
    Slot *s = static_cast<Slot *>(opaque);
    Run *r = s->run;
    const int64_t blocks = disk_size / r->len;
    while (r->issued < r->total) {
        int64_t index;
        if (r->random) {
            index = (int64_t)((*r->rng)() % (uint64_t)blocks);
        } else {
            index = *r->cursor;
            *r->cursor = (index + 1) % blocks;
        }
        r->issued++;
        bdrv_graph_co_rdlock();
        int ret = bdrv_co_pread(r->child, index * r->len, r->len, s->buf, (BdrvRequestFlags)0);
        bdrv_graph_co_rdunlock();
        r->errors += ret < 0;
    }
    r->workers--;
}

// The last raw rate by (random, coroutines), for the zcow2 rows' ratio.
std::map<std::pair<bool, int>, double> raw_rates;

// Args: 0 raw / 1 zcow2, 0 sequential 1 MiB / 1 random 4 KiB, coroutines.
void BM_Read(benchmark::State &state)
{
    const Images &im = images();
    const bool zcow2 = state.range(0);
    const bool random = state.range(1);
    const int workers = (int)state.range(2);
    const int64_t len = random ? 4096 : 1 << 20;

    BlockDriverState *bs = open_node(zcow2 ? "zcow2" : "raw", zcow2 ? im.zcow2 : im.raw, 0);
    TestRootParent root;
    root.name = "bench";
    BdrvChild *child =
        test_root_attach(&root, bs, BLK_PERM_CONSISTENT_READ, BLK_PERM_ALL, &error_abort);
    std::vector<Slot> slots(workers);
    for (Slot &s : slots) {
        s.buf = static_cast<uint8_t *>(zuvo_memalign(4096, len));
    }
    const int64_t per_iteration = std::max<int64_t>(workers * 4, (64 << 20) / len);
    int64_t cursor = 0;
    std::mt19937_64 rng(11);
    int errors = 0;
    auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        Run r;
        r.child = child;
        r.len = len;
        r.random = random;
        r.total = per_iteration;
        r.cursor = &cursor;
        r.rng = &rng;
        r.workers = workers;
        for (Slot &s : slots) {
            s.run = &r;
            aio_co_enter(zuvo_get_aio_context(), zuvo_coroutine_create(reader, &s));
        }
        while (r.workers > 0) {
            aio_poll(zuvo_get_aio_context(), true);
        }
        errors += r.errors;
    }
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    for (Slot &s : slots) {
        zuvo_vfree(s.buf);
    }
    test_root_detach(&root);
    if (errors) {
        state.SkipWithError("reads failed");
        return;
    }
    int64_t bytes = state.iterations() * per_iteration * len;
    state.SetBytesProcessed(bytes);
    double rate = secs > 0 ? (double)bytes / secs : 0;
    if (!zcow2) {
        raw_rates[{random, workers}] = rate;
        state.counters["fio_bytes_per_second"] =
            bench_fio_rate(im.raw, disk_size, random ? "randread" : "read", len, workers, false,
                           " --runtime=2");
    } else if (raw_rates.count({random, workers})) {
        state.counters["vs_raw"] = rate / raw_rates[{random, workers}];
    }
}

void read_args(benchmark::internal::Benchmark *b)
{
    for (int random : {0, 1}) {
        for (int workers : {1, 8}) {
            b->Args({0, random, workers});
            b->Args({1, random, workers});
        }
    }
}
BENCHMARK(BM_Read)->Apply(read_args)->Unit(benchmark::kMillisecond)->UseRealTime();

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
