// The data-path filters on host files, each against a reference doing the
// same work without the filter, interleaved in the same run (one of each
// per iteration, so both see the same machine load):
//  - copy-on-read over a top that holds every cluster, against the same
//    reads of the top without the filter (goal: ratio >= 0.95);
//  - copy-on-read's first reads, which copy, against reading the backing
//    file and writing the same bytes into the top (goal >= 0.8);
//  - compress over zcow2 against compressing the same clusters with the
//    library (goal >= 0.8);
//  - blklogwrites' 64 KiB writes against writing the same bytes to the data
//    file and the same header and data to the log file (goal >= 0.8);
//  - preallocate's 64 KiB appending writes into an empty file against the
//    same writes without it (goal >= 1.0), with the extents the host file
//    system gave each file (filefrag) as counters;
//  - a 1 GiB zero write (unmapping allowed) of the host file driver against
//    "fallocate -z -l 1G" on the same file (goal: ratio >= 0.5); the driver
//    punches a hole, so "punch_ratio" compares it with "fallocate -p" too.
// "ratio" is the reference's time over the filter's, so above 1 the filter
// is the faster; "goal" is the least ratio wanted.
#include "block-bench.h"
#include "bench-tmpdir.h"
#include "block/block-backend-global-state.h"
#include "block/block-backend-io.h"
#include "block/block-create.h"
#include "block/block-drivers.h"
#include "block/data-filters.h"
#include "block/file-win32.h"
#include "block/raw-format.h"
#include "block/zcow2.h"
#include "util/iov.h"
#include "util/option.h"
#include "zobject/zdict.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <initializer_list>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace
{

constexpr int64_t chunk = 64 << 10;
constexpr int64_t disk_size = 16 << 20;

using Options = std::vector<std::pair<std::string, std::string>>;

void setup()
{
    block_bench_setup();
    static bool registered;
    if (!registered) {
        for (BlockDriver *d : {&bdrv_file, &bdrv_raw, &bdrv_zcow2, &bdrv_copy_on_read,
                               &bdrv_compress, &bdrv_blk_log_writes, &bdrv_preallocate_filter}) {
            bdrv_register(d);
        }
        registered = true;
    }
}

std::string path_of(const std::string &name)
{
    return bench_tmpdir() + "/" + name;
}

BlockBackend *open_blk(const Options &options, int flags = BDRV_OPEN_READ_WRITE)
{
    ZDict *d = zdict_new();
    for (const auto &[k, v] : options) {
        zdict_put_str(d, k.c_str(), v.c_str());
    }
    return blk_new_open(nullptr, nullptr, d, flags, &error_abort);
}

// Bytes that zlib shrinks to about a third, different in every cluster.
std::vector<uint8_t> disk_bytes(int64_t len, unsigned seed)
{
    std::vector<uint8_t> v((size_t)len);
    std::mt19937 rng(seed);
    for (size_t i = 0; i < v.size(); i++) {
        v[i] = (i / 64) % 3 ? (uint8_t)(i >> 9) : (uint8_t)rng();
    }
    return v;
}

void write_file(const std::string &path, const std::vector<uint8_t> &bytes)
{
    int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    if (fd < 0 || write(fd, bytes.data(), bytes.size()) != (ssize_t)bytes.size()) {
        abort();
    }
    close(fd);
}

std::vector<uint8_t> read_file(const std::string &path)
{
    std::vector<uint8_t> v;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) {
        abort();
    }
    uint8_t buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) {
        v.insert(v.end(), buf, buf + n);
    }
    fclose(f);
    return v;
}

// An empty zcow2 image PATH of the disk's size, over the raw BACKING when given.
void make_zcow2(const std::string &path, const std::string &backing = "")
{
    std::string o = "size=" + std::to_string(disk_size);
    if (!backing.empty()) {
        o += ",backing_file=" + backing + ",backing_fmt=raw";
    }
    ZuvoOpts *opts = zuvo_opts_create(&zcow2_create_opts, nullptr, false, &error_abort);
    zuvo_opts_do_parse(opts, o.c_str(), nullptr, &error_abort);
    if (bdrv_create(&bdrv_zcow2, path.c_str(), opts, &error_abort) < 0) {
        abort();
    }
    zuvo_opts_del(opts);
}

Options zcow2_options(const std::string &prefix, const std::string &path)
{
    return {{prefix + "driver", "zcow2"},
            {prefix + "file.driver", "file"},
            {prefix + "file.filename", path}};
}

Options under(const std::string &driver, const Options &child)
{
    Options o = {{"driver", driver}};
    for (const auto &[k, v] : child) {
        o.push_back({"file." + k, v});
    }
    return o;
}

double now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Both sides' times, summed over the iterations.
struct Pair {
    double filter = 0;
    double reference = 0;
    int errors = 0;
    unsigned turn = 0;

    template <typename F> void time_filter(F f)
    {
        double t = now();
        errors += f() < 0;
        filter += now() - t;
    }
    // Outside the benchmark's timing.
    template <typename F> void time_reference(benchmark::State &state, F f)
    {
        state.PauseTiming();
        double t = now();
        errors += f() < 0;
        reference += now() - t;
        state.ResumeTiming();
    }
    // Both, the first of them taking turns between iterations, so that
    // neither always runs on what the other left in the caches.
    template <typename R, typename F> void both(benchmark::State &state, R reference, F filter)
    {
        if (turn++ % 2) {
            time_filter(filter);
            time_reference(state, reference);
        } else {
            time_reference(state, reference);
            time_filter(filter);
        }
    }
    void report(benchmark::State &state, int64_t bytes, double goal)
    {
        if (errors) {
            state.SkipWithError("requests failed");
            return;
        }
        state.SetBytesProcessed(state.iterations() * bytes);
        state.counters["reference_bytes_per_second"] =
            (double)(state.iterations() * bytes) / reference;
        state.counters["ratio"] = reference / filter;
        state.counters["goal"] = goal;
    }
};

// Sequential chunk-sized reads of the whole disk, or the first error.
int read_all(BlockBackend *blk, std::vector<uint8_t> &buf)
{
    for (int64_t off = 0; off < disk_size; off += chunk) {
        int ret = blk_pread(blk, off, chunk, buf.data(), (BdrvRequestFlags)0);
        if (ret < 0) {
            return ret;
        }
    }
    return 0;
}

// DATA written over the whole disk in chunk-sized writes, or the first error.
int write_all(BlockBackend *blk, const std::vector<uint8_t> &data)
{
    for (int64_t off = 0; off < disk_size; off += chunk) {
        int ret = blk_pwrite(blk, off, chunk, data.data() + off, (BdrvRequestFlags)0);
        if (ret < 0) {
            return ret;
        }
    }
    return 0;
}

const std::string &backing_file()
{
    static const std::string path = [] {
        std::string p = path_of("backing.raw");
        write_file(p, disk_bytes(disk_size, 1));
        return p;
    }();
    return path;
}

// A zcow2 image over the backing file, empty; copied from one made once.
std::string fresh_overlay(const std::string &name)
{
    static const std::vector<uint8_t> empty = [] {
        std::string p = path_of("overlay-template.zcow2");
        make_zcow2(p, backing_file());
        return read_file(p);
    }();
    std::string p = path_of(name);
    write_file(p, empty);
    return p;
}

void BM_CopyOnReadAllocatedTop(benchmark::State &state)
{
    setup();
    // Two copies of a top holding every cluster: one behind the filter, one
    // read as it is.
    std::string a = fresh_overlay("cor-a.zcow2"), b = fresh_overlay("cor-b.zcow2");
    // Both filled alike, so that the host's page cache holds them alike.
    std::vector<uint8_t> buf(chunk);
    BlockBackend *fill = open_blk(under("copy-on-read", zcow2_options("", b)));
    read_all(fill, buf);
    blk_unref(fill);
    BlockBackend *filter = open_blk(under("copy-on-read", zcow2_options("", a)));
    read_all(filter, buf);
    BlockBackend *plain = open_blk(zcow2_options("", b));

    Pair p;
    for (auto _ : state) {
        p.both(
            state, [&] { return read_all(plain, buf); }, [&] { return read_all(filter, buf); });
    }
    blk_unref(filter);
    blk_unref(plain);
    p.report(state, disk_size, 0.95);
}
BENCHMARK(BM_CopyOnReadAllocatedTop)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CopyOnReadFirstReads(benchmark::State &state)
{
    setup();
    std::vector<uint8_t> buf(chunk);
    Pair p;
    for (auto _ : state) {
        state.PauseTiming();
        std::string a = fresh_overlay("cor-a.zcow2"), b = fresh_overlay("cor-b.zcow2");
        BlockBackend *filter = open_blk(under("copy-on-read", zcow2_options("", a)));
        BlockBackend *base = open_blk(
            {{"driver", "raw"}, {"file.driver", "file"}, {"file.filename", backing_file()}}, 0);
        BlockBackend *top = open_blk(zcow2_options("", b));
        state.ResumeTiming();
        p.both(
            state,
            [&] {
                for (int64_t off = 0; off < disk_size; off += chunk) {
                    int ret = blk_pread(base, off, chunk, buf.data(), (BdrvRequestFlags)0);
                    if (ret < 0 ||
                        (ret = blk_pwrite(top, off, chunk, buf.data(), (BdrvRequestFlags)0)) < 0) {
                        return ret;
                    }
                }
                return 0;
            },
            [&] { return read_all(filter, buf); });
        state.PauseTiming();
        blk_unref(filter);
        blk_unref(base);
        blk_unref(top);
        state.ResumeTiming();
    }
    p.report(state, disk_size, 0.8);
}
BENCHMARK(BM_CopyOnReadFirstReads)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CompressOverZcow2(benchmark::State &state)
{
    setup();
    static const std::vector<uint8_t> empty = [] {
        std::string t = path_of("compress-template.zcow2");
        make_zcow2(t);
        return read_file(t);
    }();
    std::vector<uint8_t> data = disk_bytes(disk_size, 2);
    std::vector<uint8_t> out(chunk);
    // zcow2's own compressed writes without the filter, to tell the
    // filter's cost from the image's.
    double direct = 0;
    Pair p;
    for (auto _ : state) {
        state.PauseTiming();
        std::string path = path_of("compress.zcow2"), dpath = path_of("direct.zcow2");
        write_file(path, empty);
        write_file(dpath, empty);
        BlockBackend *blk = open_blk(under("compress", zcow2_options("", path)));
        BlockBackend *dblk = open_blk(zcow2_options("", dpath));
        double t = now();
        for (int64_t off = 0; off < disk_size; off += chunk) {
            p.errors += blk_pwrite_compressed(dblk, off, chunk, data.data() + off) < 0;
        }
        direct += now() - t;
        blk_unref(dblk);
        state.ResumeTiming();
        p.both(
            state,
            [&] {
                for (int64_t off = 0; off < disk_size; off += chunk) {
                    benchmark::DoNotOptimize(
                        zcow2_zlib_compress(out.data(), chunk - 1, data.data() + off, chunk));
                }
                return 0;
            },
            [&] { return write_all(blk, data); });
        state.PauseTiming();
        blk_unref(blk);
        state.ResumeTiming();
    }
    p.report(state, disk_size, 0.8);
    state.counters["zcow2_direct_ratio"] = p.reference / direct;
}
BENCHMARK(BM_CompressOverZcow2)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LogWrites(benchmark::State &state)
{
    setup();
    constexpr int64_t sector = 512;
    std::vector<uint8_t> data = disk_bytes(disk_size, 3);
    std::vector<uint8_t> header(sector, 0x5a);
    Pair p;
    for (auto _ : state) {
        state.PauseTiming();
        std::string dp = path_of("lw-data.raw"), lp = path_of("lw-log.raw");
        std::string rdp = path_of("ref-data.raw"), rlp = path_of("ref-log.raw");
        for (const std::string &f : {dp, lp, rdp, rlp}) {
            write_file(f, {});
        }
        if (truncate(dp.c_str(), disk_size) || truncate(rdp.c_str(), disk_size)) {
            abort();
        }
        BlockBackend *blk = open_blk({{"driver", "blklogwrites"},
                                      {"file.driver", "file"},
                                      {"file.filename", dp},
                                      {"log.driver", "file"},
                                      {"log.filename", lp}});
        BlockBackend *rd = open_blk({{"driver", "file"}, {"filename", rdp}});
        BlockBackend *rl = open_blk({{"driver", "file"}, {"filename", rlp}},
                                    BDRV_OPEN_READ_WRITE | BDRV_OPEN_RESIZE);
        blk_set_allow_write_beyond_eof(rl, true);
        state.ResumeTiming();
        p.both(
            state,
            [&] {
                // The superblock, then per write its header sector and data.
                int64_t log_off = sector;
                int ret = blk_pwrite(rl, 0, sector, header.data(), (BdrvRequestFlags)0);
                for (int64_t off = 0; ret >= 0 && off < disk_size; off += chunk) {
                    ret = blk_pwrite(rd, off, chunk, data.data() + off, (BdrvRequestFlags)0);
                    if (ret < 0) {
                        break;
                    }
                    ZUVOIOVector qiov;
                    zuvo_iovec_init(&qiov, 2);
                    zuvo_iovec_add(&qiov, header.data(), sector);
                    zuvo_iovec_add(&qiov, data.data() + off, chunk);
                    ret = blk_pwritev(rl, log_off, sector + chunk, &qiov, (BdrvRequestFlags)0);
                    zuvo_iovec_destroy(&qiov);
                    log_off += sector + chunk;
                }
                return ret;
            },
            [&] { return write_all(blk, data); });
        state.PauseTiming();
        blk_unref(blk);
        blk_unref(rd);
        blk_unref(rl);
        state.ResumeTiming();
    }
    p.report(state, disk_size, 0.8);
}
BENCHMARK(BM_LogWrites)->Unit(benchmark::kMillisecond)->UseRealTime();

// The extents filefrag finds in PATH.
double extents(const std::string &path)
{
    std::string cmd = "filefrag " + path + " 2>/dev/null";
    FILE *f = popen(cmd.c_str(), "r");
    if (!f) {
        return -1;
    }
    char line[4096] = "";
    bool got = fgets(line, sizeof(line), f) != nullptr;
    pclose(f);
    // "PATH: N extents found"
    const char *colon = got ? strrchr(line, ':') : nullptr;
    return colon ? atof(colon + 1) : -1;
}

void BM_PreallocateAppend(benchmark::State &state)
{
    setup();
    constexpr int64_t total = 64 << 20;
    std::vector<uint8_t> data = disk_bytes(chunk, 4);
    std::string fp = path_of("prealloc.raw"), rp = path_of("plain.raw");
    Pair p;
    for (auto _ : state) {
        state.PauseTiming();
        write_file(fp, {});
        write_file(rp, {});
        BlockBackend *filter =
            open_blk({{"driver", "preallocate"}, {"file.driver", "file"}, {"file.filename", fp}},
                     BDRV_OPEN_READ_WRITE | BDRV_OPEN_RESIZE);
        BlockBackend *plain = open_blk({{"driver", "file"}, {"filename", rp}},
                                       BDRV_OPEN_READ_WRITE | BDRV_OPEN_RESIZE);
        for (BlockBackend *blk : {filter, plain}) {
            blk_set_allow_write_beyond_eof(blk, true);
        }
        state.ResumeTiming();
        auto append = [&](BlockBackend *blk) {
            for (int64_t off = 0; off < total; off += chunk) {
                int ret = blk_pwrite(blk, off, chunk, data.data(), (BdrvRequestFlags)0);
                if (ret < 0) {
                    return ret;
                }
            }
            return blk_flush(blk);
        };
        p.both(
            state, [&] { return append(plain); }, [&] { return append(filter); });
        state.PauseTiming();
        blk_unref(filter);
        blk_unref(plain);
        state.ResumeTiming();
    }
    p.report(state, total, 1.0);
    state.counters["filter_extents"] = extents(fp);
    state.counters["plain_extents"] = extents(rp);
}
BENCHMARK(BM_PreallocateAppend)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FileZeroWrite(benchmark::State &state)
{
    setup();
    constexpr int64_t size = 1ll << 30;
    std::string path = path_of("zeroes.raw");
    std::string cmd = "fallocate -z -l " + std::to_string(size) + " " + path;
    // Allocated blocks of the whole length.  They are unwritten extents,
    // which "-z" finds reading as zeroes already: the kernel's part of the
    // reference takes microseconds, and its time is mostly the tool's own
    // start, while the driver's hole really frees the blocks.
    auto allocate = [&] {
        int fd = open(path.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0644);
        if (fd < 0 || posix_fallocate(fd, 0, size)) {
            abort();
        }
        close(fd);
    };
    // The same hole punched by the host's tool: the operation the driver
    // does, where "-z" keeps the blocks.
    std::string punch = "fallocate -p -o 0 -l " + std::to_string(size) + " " + path;
    double punch_time = 0;
    Pair p;
    for (auto _ : state) {
        state.PauseTiming();
        allocate();
        double t = now();
        p.errors += system(punch.c_str()) != 0;
        punch_time += now() - t;
        allocate();
        state.ResumeTiming();
        p.time_reference(state, [&] { return system(cmd.c_str()) ? -1 : 0; });
        state.PauseTiming();
        allocate();
        BlockBackend *blk =
            open_blk({{"driver", "file"}, {"filename", path}, {"discard", "unmap"}});
        state.ResumeTiming();
        p.time_filter([&] { return blk_pwrite_zeroes(blk, 0, size, BDRV_REQ_MAY_UNMAP); });
        state.PauseTiming();
        blk_unref(blk);
        state.ResumeTiming();
    }
    remove(path.c_str());
    p.report(state, size, 0.5);
    state.counters["punch_ratio"] = punch_time / p.filter;
}
BENCHMARK(BM_FileZeroWrite)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
