// zcow2 reads through the block layer against a raw image of the same data
// on the same in-memory protocol: sequential 1 MiB and random 4 KiB reads
// of a fully allocated image (warm: everything is in memory), and reads of
// compressed clusters against inflating the same clusters with zlib
// directly.  Goals: 0.9 of raw sequential, 0.85 random, 0.8 compressed.
// The write half: overwrites of the allocated image against raw (goals 0.9
// sequential 1 MiB, 0.85 random 4 KiB), and allocating whole-cluster
// writes into an empty image against raw writes of the same clusters (goal
// 0.8), with the refcount-block loads per 1000 allocations.  The write
// rows again on host files, each with fio's rate for the same job on a
// raw file as the host's reference.
#include "zcow2-bench.h"
#include "file-bench.h"
#include "block/raw-format.h"
#include "test-blockdrv.h"
#include "util/coroutine.h"
#include "util/iov.h"

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <functional>
#include <random>

namespace
{

constexpr uint64_t disk_size = 256ULL << 20;
constexpr uint64_t cs = 65536;

void put_be64(std::vector<uint8_t> &v, size_t off, uint64_t x)
{
    for (int i = 0; i < 8; i++) {
        v[off + i] = (uint8_t)(x >> (56 - 8 * i));
    }
}

// Raw deflate of one cluster at SRC into OUT: the compressed length.
size_t deflate_cluster(const uint8_t *src, std::vector<uint8_t> &out)
{
    out.resize(cs);
    z_stream z = {};
    deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -12, 9, Z_DEFAULT_STRATEGY);
    z.next_in = const_cast<Bytef *>(src);
    z.avail_in = cs;
    z.next_out = out.data();
    z.avail_out = cs;
    deflate(&z, Z_FINISH);
    size_t len = cs - z.avail_out;
    deflateEnd(&z);
    return len;
}

// A fully allocated image: one L2 table after the builder's metadata, then
// every guest cluster in order (COMPRESSED: each a raw-deflate stream).
std::vector<uint8_t> make_image(const std::vector<uint8_t> &raw, bool compressed)
{
    Zcow2ImageSpec spec;
    spec.size = disk_size;
    Zcow2Layout layout;
    std::vector<uint8_t> img = zcow2_build_image(spec, &layout);
    uint64_t l2 = (img.size() + cs - 1) / cs * cs;
    img.resize(l2 + cs);
    put_be64(img, layout.l1_table_offset, l2 | (1ULL << 63));
    uint64_t n = disk_size / cs;
    for (uint64_t c = 0; c < n; c++) {
        uint64_t host = img.size();
        if (!compressed) {
            img.insert(img.end(), raw.begin() + c * cs, raw.begin() + (c + 1) * cs);
            put_be64(img, l2 + 8 * c, host | (1ULL << 63));
            continue;
        }
        std::vector<uint8_t> out;
        size_t len = deflate_cluster(raw.data() + c * cs, out);
        img.insert(img.end(), out.begin(), out.begin() + len);
        uint64_t sectors = ((host + len - 1) >> 9) - (host >> 9);
        put_be64(img, l2 + 8 * c, (1ULL << 62) | (sectors << (62 - 8)) | host);
    }
    img.resize((img.size() + cs - 1) / cs * cs);
    return img;
}

std::vector<uint8_t> &raw_disk()
{
    static std::vector<uint8_t> raw;
    if (raw.empty()) {
        // Half random, half repeated: compressible and not.
        raw.resize(disk_size);
        std::mt19937 rng(1);
        for (size_t i = 0; i < disk_size; i += 4) {
            uint32_t v = rng();
            memcpy(&raw[i], &v, 4);
            if ((i / 512) % 2) {
                memset(&raw[i], (uint8_t)(i >> 12), 4);
            }
        }
    }
    return raw;
}

struct Node {
    BlockDriverState *bs = nullptr;
    TestRootParent root;
    BdrvChild *child = nullptr;
};

Node open_node(const char *format, const char *name, bool writable = false)
{
    zcow2_bench_setup();
    static bool raw_registered;
    if (!raw_registered) {
        bdrv_register(&bdrv_raw);
        raw_registered = true;
    }
    ZDict *options = zdict_new();
    zdict_put_str(options, "driver", format);
    // A host file goes through the test protocol's plain pread and pwrite.
    zdict_put_str(options, "file.driver", name[0] == '/' ? "zcow2-host" : "zcow2-mem");
    zdict_put_str(options, "file.filename", name);
    Node n;
    n.bs = bdrv_open(nullptr, nullptr, options, writable ? BDRV_OPEN_READ_WRITE : 0,
                     &error_abort);
    n.root.name = "bench";
    n.child = test_root_attach(&n.root, n.bs,
                               BLK_PERM_CONSISTENT_READ | (writable ? BLK_PERM_WRITE : 0),
                               BLK_PERM_ALL, &error_abort);
    return n;
}

void run_co(const std::function<void()> &fn)
{
    zcow2_run_in_coroutine([&] {
        fn();
        return 0;
    });
}

enum class Kind { zcow2, raw, compressed };

void reads(benchmark::State &state, Kind kind, bool sequential)
{
    const char *name = kind == Kind::raw ? "io.raw" : kind == Kind::zcow2 ? "io.zcow2" : "io.cz";
    auto &files = zcow2_mem().files;
    if (!files.count(name)) {
        files[name] = kind == Kind::raw ? raw_disk() : make_image(raw_disk(), kind == Kind::compressed);
    }
    Node n = open_node(kind == Kind::raw ? "raw" : "zcow2", name);
    const int64_t len = sequential ? 1 << 20 : 4096;
    std::vector<uint8_t> buf(len);
    std::mt19937_64 rng(2);
    int64_t off = 0;
    run_co([&] {
        for (auto _ : state) {
            if (sequential) {
                off = (off + len) % (int64_t)disk_size;
            } else {
                off = (int64_t)(rng() % (disk_size / 4096)) * 4096;
            }
            if (bdrv_co_pread(n.child, off, len, buf.data(), 0) < 0) {
                state.SkipWithError("read failed");
                break;
            }
        }
    });
    state.SetBytesProcessed((int64_t)state.iterations() * len);
    test_root_detach(&n.root);
    zcow2_mem().ops.clear();
}

void BM_Zcow2Sequential1M(benchmark::State &s) { reads(s, Kind::zcow2, true); }
void BM_RawSequential1M(benchmark::State &s) { reads(s, Kind::raw, true); }
void BM_Zcow2Random4K(benchmark::State &s) { reads(s, Kind::zcow2, false); }
void BM_RawRandom4K(benchmark::State &s) { reads(s, Kind::raw, false); }
void BM_Zcow2CompressedRandom4K(benchmark::State &s) { reads(s, Kind::compressed, false); }
BENCHMARK(BM_Zcow2Sequential1M);
BENCHMARK(BM_RawSequential1M);
BENCHMARK(BM_Zcow2Random4K);
BENCHMARK(BM_RawRandom4K);
BENCHMARK(BM_Zcow2CompressedRandom4K);

void overwrites(benchmark::State &state, Kind kind, bool sequential)
{
    const char *name = kind == Kind::raw ? "io.raw" : "io.zcow2";
    auto &files = zcow2_mem().files;
    if (!files.count(name)) {
        files[name] = kind == Kind::raw ? raw_disk() : make_image(raw_disk(), false);
    }
    Node n = open_node(kind == Kind::raw ? "raw" : "zcow2", name, true);
    const int64_t len = sequential ? 1 << 20 : 4096;
    std::vector<uint8_t> buf(raw_disk().begin(), raw_disk().begin() + len);
    std::mt19937_64 rng(3);
    int64_t off = 0;
    uint64_t i = 0;
    run_co([&] {
        for (auto _ : state) {
            // The in-memory file stops at 256 MiB: the first half of the
            // disk is stored below that.
            if (sequential) {
                off = (off + len) % (int64_t)(disk_size / 2);
            } else {
                off = (int64_t)(rng() % (disk_size / 2 / 4096)) * 4096;
            }
            int ret = bdrv_co_pwrite(n.child, off, len, buf.data(), (BdrvRequestFlags)0);
            if (ret < 0) {
                state.SkipWithError(strerror(-ret));
                break;
            }
            // The protocol logs every write with its bytes.
            if (++i % 64 == 0) {
                zcow2_mem().ops.clear();
            }
        }
    });
    state.SetBytesProcessed((int64_t)state.iterations() * len);
    test_root_detach(&n.root);
    zcow2_mem().ops.clear();
}

void BM_Zcow2OverwriteSequential1M(benchmark::State &s) { overwrites(s, Kind::zcow2, true); }
void BM_RawOverwriteSequential1M(benchmark::State &s) { overwrites(s, Kind::raw, true); }
void BM_Zcow2OverwriteRandom4K(benchmark::State &s) { overwrites(s, Kind::zcow2, false); }
void BM_RawOverwriteRandom4K(benchmark::State &s) { overwrites(s, Kind::raw, false); }
BENCHMARK(BM_Zcow2OverwriteSequential1M);
BENCHMARK(BM_RawOverwriteSequential1M);
BENCHMARK(BM_Zcow2OverwriteRandom4K);
BENCHMARK(BM_RawOverwriteRandom4K);

// Whole clusters into an empty image (every write allocates), against raw
// writes of the same clusters.  The image holds 4096 clusters: the runs
// stop there.
constexpr int alloc_iterations = 4000;

void allocating(benchmark::State &state, Kind kind)
{
    const char *name = kind == Kind::raw ? "alloc.raw" : "alloc.zcow2";
    auto &files = zcow2_mem().files;
    if (kind == Kind::raw) {
        files[name] = std::vector<uint8_t>(disk_size);
    } else {
        Zcow2ImageSpec spec;
        spec.size = disk_size;
        files[name] = zcow2_build_image(spec);
        // The file grows by appended clusters: no reallocation of the
        // in-memory file in the timed loop, and its memory already touched
        // as the raw file's is, so that neither pays the host's first-touch
        // page faults.
        size_t image_size = files[name].size();
        files[name].resize(disk_size + (16 << 20));
        files[name].resize(image_size);
    }
    Node n = open_node(kind == Kind::raw ? "raw" : "zcow2", name, true);
    std::vector<uint8_t> buf(raw_disk().begin(), raw_disk().begin() + cs);
    zcow2_mem().events.clear();
    int64_t off = 0;
    // Whole clusters copy nothing on write: every read of the file is a
    // metadata table that was not in its cache.
    int64_t table_reads = 0;
    run_co([&] {
        for (auto _ : state) {
            if (bdrv_co_pwrite(n.child, off, cs, buf.data(), (BdrvRequestFlags)0) < 0) {
                state.SkipWithError("write failed");
                break;
            }
            off += cs;
            for (const Zcow2MemOp &op : zcow2_mem().ops) {
                table_reads += op.kind == "read";
            }
            zcow2_mem().ops.clear();
        }
    });
    state.SetBytesProcessed((int64_t)state.iterations() * cs);
    if (kind != Kind::raw) {
        // Every borrow of a refcount block while counting an allocation,
        // and the table loads that missed the caches.
        state.counters["refblock_loads_per_1000"] =
            1000.0 * zcow2_mem().events[BLKDBG_REFBLOCK_LOAD] / (double)state.iterations();
        state.counters["table_reads_per_1000"] = 1000.0 * (double)table_reads /
                                                 (double)state.iterations();
    }
    test_root_detach(&n.root);
    files.erase(name);
    zcow2_mem().ops.clear();
}

void BM_Zcow2AllocatingWrite64K(benchmark::State &s) { allocating(s, Kind::zcow2); }
void BM_RawClusterWrite64K(benchmark::State &s) { allocating(s, Kind::raw); }
BENCHMARK(BM_Zcow2AllocatingWrite64K)->Iterations(alloc_iterations);
BENCHMARK(BM_RawClusterWrite64K)->Iterations(alloc_iterations);

// ---- The same writes on host files, with fio as the host's reference ----
//
// Raw and zcow2 nodes over host files (plain buffered pread and pwrite),
// each row with fio's rate for the same job on a raw file
// ("fio_bytes_per_second", psync at depth 1): overwrites of a written
// file, and whole clusters into an empty image against fio writing the
// same clusters into an empty file.  The first write into the empty image
// places its first L2 table, which flushes the file three times for the
// order of the metadata on disk: on a busy host those flushes are most of
// the difference over a run this short.

constexpr uint64_t host_disk_size = 128ULL << 20;
// The image holds 2048 clusters: one pass over the disk at most.
constexpr int host_alloc_iterations = 2000;

void write_host_file(const std::string &path, const std::vector<uint8_t> &data)
{
    int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
    if (fd < 0 || write(fd, data.data(), data.size()) != (ssize_t)data.size()) {
        abort();
    }
    close(fd);
}

enum class HostJob { sequential, random, allocating };

// fio's rate for JOB on a raw file, once per job.
double host_fio_rate(HostJob job)
{
    static double rates[3] = {-1, -1, -1};
    double &rate = rates[(int)job];
    if (rate < 0) {
        std::string path = bench_tmpdir() + "/fio.raw";
        if (job == HostJob::allocating) {
            // An empty file that the job grows (no layout pass first).
            unlink(path.c_str());
            rate = bench_fio_rate(path, host_alloc_iterations * (int64_t)cs, "write", cs, 1, false,
                                  " --fallocate=none");
        } else {
            write_host_file(path, std::vector<uint8_t>(raw_disk().begin(),
                                                       raw_disk().begin() + host_disk_size));
            rate = bench_fio_rate(path, host_disk_size, job == HostJob::random ? "randwrite" : "write",
                                  job == HostJob::random ? 4096 : 1 << 20, 1, false,
                                  " --runtime=2 --time_based");
        }
        unlink(path.c_str());
    }
    return rate;
}

void host_writes(benchmark::State &state, Kind kind, HostJob job)
{
    std::string path = bench_tmpdir() + (kind == Kind::raw ? "/host.raw" : "/host.zcow2");
    const std::vector<uint8_t> first(raw_disk().begin(), raw_disk().begin() + host_disk_size);
    if (job == HostJob::allocating) {
        if (kind == Kind::raw) {
            // Sparse: every cluster written allocates in the host file system.
            int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
            if (fd < 0 || ftruncate(fd, (off_t)host_disk_size) < 0) {
                abort();
            }
            close(fd);
        } else {
            Zcow2ImageSpec spec;
            spec.size = host_disk_size;
            write_host_file(path, zcow2_build_image(spec));
        }
    } else {
        write_host_file(path, kind == Kind::raw ? first : make_image(raw_disk(), false));
    }
    Node n = open_node(kind == Kind::raw ? "raw" : "zcow2", path.c_str(), true);
    const int64_t len = job == HostJob::random ? 4096 : job == HostJob::sequential ? 1 << 20 : cs;
    std::vector<uint8_t> buf(first.begin(), first.begin() + len);
    std::mt19937_64 rng(3);
    int64_t off = 0;
    run_co([&] {
        for (auto _ : state) {
            if (job == HostJob::random) {
                off = (int64_t)(rng() % (host_disk_size / 4096)) * 4096;
            }
            int ret = bdrv_co_pwrite(n.child, off, len, buf.data(), (BdrvRequestFlags)0);
            if (ret < 0) {
                state.SkipWithError(strerror(-ret));
                break;
            }
            if (job != HostJob::random) {
                off = (off + len) % (int64_t)host_disk_size;
            }
        }
    });
    state.SetBytesProcessed((int64_t)state.iterations() * len);
    test_root_detach(&n.root);
    unlink(path.c_str());
    state.counters["fio_bytes_per_second"] = host_fio_rate(job);
}

void BM_Zcow2HostOverwriteSequential1M(benchmark::State &s)
{
    host_writes(s, Kind::zcow2, HostJob::sequential);
}
void BM_RawHostOverwriteSequential1M(benchmark::State &s)
{
    host_writes(s, Kind::raw, HostJob::sequential);
}
void BM_Zcow2HostOverwriteRandom4K(benchmark::State &s)
{
    host_writes(s, Kind::zcow2, HostJob::random);
}
void BM_RawHostOverwriteRandom4K(benchmark::State &s) { host_writes(s, Kind::raw, HostJob::random); }
void BM_Zcow2HostAllocatingWrite64K(benchmark::State &s)
{
    host_writes(s, Kind::zcow2, HostJob::allocating);
}
void BM_RawHostClusterWrite64K(benchmark::State &s)
{
    host_writes(s, Kind::raw, HostJob::allocating);
}
BENCHMARK(BM_Zcow2HostOverwriteSequential1M)->UseRealTime();
BENCHMARK(BM_RawHostOverwriteSequential1M)->UseRealTime();
BENCHMARK(BM_Zcow2HostOverwriteRandom4K)->UseRealTime();
BENCHMARK(BM_RawHostOverwriteRandom4K)->UseRealTime();
BENCHMARK(BM_Zcow2HostAllocatingWrite64K)->Iterations(host_alloc_iterations)->UseRealTime();
BENCHMARK(BM_RawHostClusterWrite64K)->Iterations(host_alloc_iterations)->UseRealTime();

// The floor of a compressed read: inflating one cluster and copying 4 KiB.
void BM_InflateClusterDirectly(benchmark::State &state)
{
    std::vector<uint8_t> comp, out(cs);
    size_t len = deflate_cluster(raw_disk().data(), comp);
    std::vector<uint8_t> buf(4096);
    for (auto _ : state) {
        z_stream d = {};
        inflateInit2(&d, -12);
        d.next_in = comp.data();
        d.avail_in = (uInt)len;
        d.next_out = out.data();
        d.avail_out = cs;
        inflate(&d, Z_FINISH);
        inflateEnd(&d);
        memcpy(buf.data(), out.data() + 8192, 4096);
        benchmark::DoNotOptimize(buf.data());
    }
    state.SetBytesProcessed((int64_t)state.iterations() * 4096);
}
BENCHMARK(BM_InflateClusterDirectly);

} // namespace
