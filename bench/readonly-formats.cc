// The read-only image formats on host files, images made by the test-side
// writer (tests/functional/roimg.py), page cache warm.
//
// cloop (64 KiB zlib blocks) and DMG (1 MiB zlib and bzip2 chunks):
// sequential 1 MiB reads through the node against the library decoding
// the same compressed blocks in a loop (zlib inflate, BZ2_bzDecompress);
// counter "vs_library", goal >= 0.8. Random 4 KiB reads are reported with
// "cache_hit_rate", the share of reads whose block is the one decoded
// last: with one block cached the others decode a whole block each.
//
// Bochs: random 4 KiB reads of a fully allocated image against the same
// data as a raw image; counter "vs_raw", goal >= 0.25 (one bitmap byte is
// read for every 512-byte sector).
#include "util/osdep.h"
#include "bench-tmpdir.h"
#include "block-bench.h"
#include "block/block-backend-global-state.h"
#include "block/block-backend-io.h"
#include "block/block-drivers.h"
#include "block/block-open.h"
#include "block/block.h"
#include "block/file-win32.h"
#include "block/raw-format.h"
#include "block/readonly-formats.h"
#include "zobject/zdict.h"

#include <benchmark/benchmark.h>
#include <bzlib.h>
#include <zlib.h>

#include <chrono>
#include <fstream>
#include <random>

namespace
{

constexpr int64_t disk_size = 64 << 20;

std::vector<uint8_t> file_bytes(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

// The writer's image of SPEC as NAME in the benchmark's folder.
std::string make_image(const std::string &name, const std::string &spec)
{
    std::string path = bench_tmpdir() + "/" + name;
    std::string json = path + ".json";
    std::ofstream(json) << spec;
    std::string cmd = "python3 " ZUVO_SOURCE_DIR "/tests/functional/roimg.py " + json + " " + path +
                      " " + path + ".raw";
    if (system(cmd.c_str()) != 0) {
        abort();
    }
    return path;
}

void setup()
{
    static bool done;
    if (!done) {
        block_bench_setup();
        bdrv_register(&bdrv_file);
        bdrv_register(&bdrv_raw);
        bdrv_register(&bdrv_cloop);
        bdrv_register(&bdrv_bochs);
        bdrv_register(&bdrv_dmg);
        done = true;
    }
}

BlockBackend *open_blk(const char *format, const std::string &path)
{
    setup();
    ZDict *o = zdict_new();
    zdict_put_str(o, "driver", format);
    zdict_put_str(o, "file.driver", "file");
    zdict_put_str(o, "file.filename", path.c_str());
    BlockDriverState *bs = bdrv_open(nullptr, nullptr, o, 0, &error_abort);
    BlockBackend *blk = blk_new_with_bs(bs, BLK_PERM_CONSISTENT_READ, BLK_PERM_ALL, &error_abort);
    bdrv_unref(bs);
    return blk;
}

struct Images {
    std::string cloop, dmg, bochs, bochs_raw;
};

const Images &images()
{
    static Images im;
    if (im.cloop.empty()) {
        im.cloop = make_image("seq.cloop", R"({"format": "cloop", "block_size": 65536, "size": )" +
                                               std::to_string(disk_size) + "}");
        std::string chunks;
        for (int i = 0; i < disk_size / (1 << 20); i++) {
            chunks +=
                std::string(i ? ", " : "") + (i % 2 ? "[\"bzip2\", 2048]" : "[\"zlib\", 2048]");
        }
        im.dmg = make_image("seq.dmg", R"({"format": "dmg", "partitions": [[)" + chunks + "]]}");
        im.bochs =
            make_image("rand.bochs", R"({"format": "bochs", "extent": 65536, "disk_size": )" +
                                         std::to_string(disk_size) + R"(, "full": true})");
        im.bochs_raw = im.bochs + ".raw";
    }
    return im;
}

double seconds_since(std::chrono::steady_clock::time_point t)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// Sequential 1 MiB reads of the whole disk: bytes per second.
double sequential_rate(BlockBackend *blk)
{
    std::vector<uint8_t> buf(1 << 20);
    auto t = std::chrono::steady_clock::now();
    for (int64_t off = 0; off < disk_size; off += 1 << 20) {
        if (blk_pread(blk, off, 1 << 20, buf.data(), (BdrvRequestFlags)0) < 0) {
            abort();
        }
    }
    return disk_size / seconds_since(t);
}

// N random 4 KiB reads: bytes per second, and the share of reads in the
// block of BLOCK bytes read last.
double random_rate(BlockBackend *blk, int n, int64_t block, double *hit_rate)
{
    std::mt19937_64 rng(5);
    std::vector<uint8_t> buf(4096);
    int64_t last = -1, hits = 0;
    auto t = std::chrono::steady_clock::now();
    for (int i = 0; i < n; i++) {
        int64_t off = (int64_t)(rng() % (disk_size / 4096)) * 4096;
        hits += off / block == last;
        last = off / block;
        if (blk_pread(blk, off, 4096, buf.data(), (BdrvRequestFlags)0) < 0) {
            abort();
        }
    }
    if (hit_rate) {
        *hit_rate = (double)hits / n;
    }
    return n * 4096.0 / seconds_since(t);
}

// The cloop image's streams decoded in a loop by zlib: bytes per second.
double cloop_library_rate(const std::vector<uint8_t> &img)
{
    auto be = [&img](size_t at, int n) {
        uint64_t v = 0;
        for (int i = 0; i < n; i++) {
            v = v << 8 | img[at + i];
        }
        return v;
    };
    uint32_t block_size = (uint32_t)be(128, 4), n = (uint32_t)be(132, 4);
    std::vector<uint8_t> out(block_size);
    z_stream zs = {};
    inflateInit(&zs);
    auto t = std::chrono::steady_clock::now();
    for (uint32_t i = 0; i < n; i++) {
        uint64_t from = be(136 + 8 * i, 8), to = be(136 + 8 * (i + 1), 8);
        inflateReset(&zs);
        zs.next_in = const_cast<uint8_t *>(img.data() + from);
        zs.avail_in = (uInt)(to - from);
        zs.next_out = out.data();
        zs.avail_out = block_size;
        if (inflate(&zs, Z_FINISH) != Z_STREAM_END) {
            abort();
        }
    }
    double rate = (double)n * block_size / seconds_since(t);
    inflateEnd(&zs);
    return rate;
}

// The DMG image's chunks (one table in the plist, written in order: zlib
// and bzip2 alternating, 1 MiB each) decoded in a loop: bytes per second.
double dmg_library_rate(const std::vector<uint8_t> &img)
{
    // The chunks lie back to back from offset 0: each is found by
    // decoding it, as the streams say where they end.
    std::vector<uint8_t> out(1 << 20);
    size_t at = 0;
    auto t = std::chrono::steady_clock::now();
    for (int i = 0; i < disk_size / (1 << 20); i++) {
        if (i % 2 == 0) {
            z_stream zs = {};
            inflateInit(&zs);
            zs.next_in = const_cast<uint8_t *>(img.data() + at);
            zs.avail_in = (uInt)(img.size() - at);
            zs.next_out = out.data();
            zs.avail_out = (uInt)out.size();
            if (inflate(&zs, Z_FINISH) != Z_STREAM_END) {
                abort();
            }
            at += zs.total_in;
            inflateEnd(&zs);
        } else {
            bz_stream bz = {};
            BZ2_bzDecompressInit(&bz, 0, 0);
            bz.next_in = reinterpret_cast<char *>(const_cast<uint8_t *>(img.data() + at));
            bz.avail_in = (unsigned)(img.size() - at);
            bz.next_out = reinterpret_cast<char *>(out.data());
            bz.avail_out = (unsigned)out.size();
            if (BZ2_bzDecompress(&bz) != BZ_STREAM_END) {
                abort();
            }
            at += bz.total_in_lo32;
            BZ2_bzDecompressEnd(&bz);
        }
    }
    return disk_size / seconds_since(t);
}

void sequential(benchmark::State &state, const char *format, const std::string &path,
                double (*library)(const std::vector<uint8_t> &))
{
    BlockBackend *blk = open_blk(format, path);
    std::vector<uint8_t> img = file_bytes(path);
    std::vector<double> node, lib;
    for (auto _ : state) {
        node.push_back(sequential_rate(blk));
        lib.push_back(library(img));
    }
    std::sort(node.begin(), node.end());
    std::sort(lib.begin(), lib.end());
    double n = node[node.size() / 2], l = lib[lib.size() / 2];
    state.counters["node_MBps"] = n / 1e6;
    state.counters["library_MBps"] = l / 1e6;
    state.counters["vs_library"] = n / l;
    blk_unref(blk);
}

void random_reads(benchmark::State &state, const char *format, const std::string &path,
                  int64_t block)
{
    BlockBackend *blk = open_blk(format, path);
    double rate = 0, hits = 0;
    for (auto _ : state) {
        rate = random_rate(blk, 256, block, &hits);
    }
    state.counters["node_MBps"] = rate / 1e6;
    state.counters["cache_hit_rate"] = hits;
    blk_unref(blk);
}

void BM_CloopSequential(benchmark::State &state)
{
    sequential(state, "cloop", images().cloop, cloop_library_rate);
}
BENCHMARK(BM_CloopSequential)->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_DmgSequential(benchmark::State &state)
{
    sequential(state, "dmg", images().dmg, dmg_library_rate);
}
BENCHMARK(BM_DmgSequential)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_CloopRandom4k(benchmark::State &state)
{
    random_reads(state, "cloop", images().cloop, 65536);
}
BENCHMARK(BM_CloopRandom4k)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_DmgRandom4k(benchmark::State &state)
{
    random_reads(state, "dmg", images().dmg, 1 << 20);
}
BENCHMARK(BM_DmgRandom4k)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_BochsRandom4k(benchmark::State &state)
{
    BlockBackend *bochs = open_blk("bochs", images().bochs);
    BlockBackend *raw = open_blk("raw", images().bochs_raw);
    std::vector<double> b, r;
    for (auto _ : state) {
        r.push_back(random_rate(raw, 4096, 4096, nullptr));
        b.push_back(random_rate(bochs, 4096, 4096, nullptr));
    }
    std::sort(b.begin(), b.end());
    std::sort(r.begin(), r.end());
    state.counters["bochs_MBps"] = b[b.size() / 2] / 1e6;
    state.counters["raw_MBps"] = r[r.size() / 2] / 1e6;
    state.counters["vs_raw"] = b[b.size() / 2] / r[r.size() / 2];
    blk_unref(bochs);
    blk_unref(raw);
}
BENCHMARK(BM_BochsRandom4k)->Iterations(5)->Unit(benchmark::kMillisecond);

} // namespace
