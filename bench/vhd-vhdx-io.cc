// VHD and VHDX images through the block layer, against a raw image of the
// same data on the same file system with the page cache warm. Both images
// are dynamic and fully allocated by the drivers' own writes (VHD with 2
// MiB blocks, VHDX with 8 MiB blocks). Each iteration reads a batch from
// the raw node, then the same batch from the image node; the counters are
// the medians of the two rates and their ratio "vs_raw". Reads: 1 MiB
// sequential and 4 KiB random from one and from 8 coroutines. Goals: 0.9
// sequential, 0.85 random, for both formats. The same batch also reads the
// image's own file as raw ("file_vs_raw", the page cache's cost for the
// format's layout: a VHD block is a 512-byte bitmap and 2 MiB of data, so
// seven blocks in eight lie off the host's 4 KiB page grid) and "vs_file"
// is the drivers' share.
//
// Then: allocating writes of 1 MiB pieces, VHD against raw writes of the
// same bytes plus a bitmap and a footer write a block (goal 0.7), and
// against raw writes that take the image's own steps with their flushes
// ("vs_raw_same_flushes"); VHDX against raw writes with the image's steps
// and flushes a block (goal 0.6); overwrites of the allocated images
// against raw overwrites (goal 0.9), also against the same overwrites of
// the raw file through a raw node ("overwrite_vs_raw_node": the format's
// own share, without the block layer's), and with what the first write
// after open costs in the time ("overwrite_after_open_vs_raw"); and the
// creation of a 64 GiB dynamic and a 4 GiB fixed image of each format
// against truncate and fallocate of the same sizes (goal: within 2x).
#include "util/osdep.h"
#include "file-bench.h"
#include "read-batch.h"
#include "block-bench.h"
#include "format-bench.h"
#include "block/vhdx.h"
#include "block/vpc.h"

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
        bdrv_register(&bdrv_vpc);
        bdrv_register(&bdrv_vhdx);
        done = true;
    }
}

Scratch scratch;

// The options make dynamic images.
using Format = BenchFormat;

const Format formats[] = {
    {"vpc", vpc_co_create, {{"force-size", "on"}}},
    {"vhdx", vhdx_co_create, {{"block-size", "8388608"}}},
};

std::vector<std::pair<std::string, std::string>> with_size(const Format &f, int64_t size)
{
    auto o = f.options;
    o.push_back({"size", std::to_string(size)});
    return o;
}

struct Images {
    std::string raw, image[2];
};

const Images &images()
{
    static Images im;
    if (im.raw.empty()) {
        register_drivers();
        std::vector<std::string> p = filled_images(scratch, disk_size, {formats[0], formats[1]});
        im.raw = p[0];
        im.image[0] = p[1];
        im.image[1] = p[2];
    }
    return im;
}

// Args: 0 VHD / 1 VHDX, 0 sequential 1 MiB / 1 random 4 KiB, coroutines.
void BM_Read(benchmark::State &state)
{
    const Images &im = images();
    const int format = (int)state.range(0);
    const bool random = state.range(1);
    const int workers = (int)state.range(2);
    read_vs_raw(state, im.raw, formats[format].name, im.image[format], disk_size, random, workers,
                true);
}
BENCHMARK(BM_Read)
    ->ArgNames({"vhdx", "random", "depth"})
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

// ---- allocating writes and overwrites ----

constexpr int64_t write_size = 64 << 20;

// What a raw model does at each block boundary, in order: a small write
// of that many bytes (each at a place of its own past the data), FLUSH, or
// DATA, the block's first piece (else written after the steps).
constexpr int FLUSH = 0;
constexpr int DATA = -1;

// Raw writes of DATA in 1 MiB pieces (into a new file, or over the old
// one for an OVERWRITE), with STEPS at each BLOCK boundary.
double raw_writes(const std::string &path, const std::vector<uint8_t> &data, int64_t block,
                  const std::vector<int> &steps, bool overwrite = false)
{
    auto t0 = std::chrono::steady_clock::now();
    int fd = open(path.c_str(), O_CREAT | (overwrite ? 0 : O_TRUNC) | O_WRONLY, 0644);
    std::vector<uint8_t> small(4096, 0xff);
    auto piece = [&](int64_t off) {
        if (pwrite(fd, data.data() + off, 1 << 20, off) != 1 << 20) {
            abort();
        }
    };
    for (int64_t off = 0; off < write_size; off += 1 << 20) {
        bool written = false;
        if (block && off % block == 0) {
            for (size_t i = 0; i < steps.size(); i++) {
                if (steps[i] == FLUSH) {
                    fdatasync(fd);
                } else if (steps[i] == DATA) {
                    piece(off);
                    written = true;
                } else if (pwrite(fd, small.data(), steps[i], write_size + 4096 * (int64_t)i) < 0) {
                    abort();
                }
            }
        }
        if (!written) {
            piece(off);
        }
    }
    close(fd);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Args: 0 VHD / 1 VHDX.
void BM_AllocatingWrite(benchmark::State &state)
{
    register_drivers();
    const Format &f = formats[state.range(0)];
    std::string img = bench_tmpdir() + "/alloc." + f.name;
    std::string raw = bench_tmpdir() + "/alloc.raw";
    scratch.paths.push_back(img);
    scratch.paths.push_back(raw);
    std::vector<uint8_t> data = random_data(write_size, 3);
    const bool vhdx = state.range(0);
    const int64_t block = vhdx ? 8 << 20 : 2 << 20;
    // VHD: the raw writes plus a bitmap and a footer write a block, as
    // the goal is put, and then with the image's own steps, each of its
    // three writes (bitmap, footer, the table's sector) flushed before the
    // next and before the data. VHDX: the image's steps, each flushed: the
    // block's first piece, two header writes with the new log GUID, the
    // log entry's two sectors, the table's sector, two header writes.
    const std::vector<int> model =
        vhdx ? std::vector<int>{DATA,  FLUSH, 512,   FLUSH, 512,   FLUSH, 4096, 4096,
                                FLUSH, 4096,  FLUSH, 512,   FLUSH, 512,   FLUSH}
             : std::vector<int>{512, 512};
    const std::vector<int> same_flushes =
        vhdx ? model : std::vector<int>{512, FLUSH, 512, FLUSH, 512, FLUSH};
    std::vector<double> image_s, raw_s, same_s, over_s, steady_s, raw_over_s, raw_node_over_s;
    for (auto _ : state) {
        create(f.name, f.create, img, with_size(f, write_size));
        image_s.push_back(fill(f.name, img, data, 1 << 20));
        over_s.push_back(fill(f.name, img, data, 1 << 20));
        // The overwrites alone: what the first write after open does once
        // (VHDX's new file-write GUID in both headers, each flushed) is
        // done before the clock starts.
        steady_s.push_back(fill(f.name, img, data, 1 << 20, false, true));
        raw_s.push_back(raw_writes(raw, data, block, model));
        if (!vhdx) {
            same_s.push_back(raw_writes(raw, data, block, same_flushes));
        }
        raw_over_s.push_back(raw_writes(raw, data, 0, {}, true));
        raw_node_over_s.push_back(fill("raw", raw, data, 1 << 20));
    }
    state.counters["image_bytes_per_second"] = write_size / median(image_s);
    state.counters["raw_bytes_per_second"] = write_size / median(raw_s);
    state.counters["vs_raw"] = median(raw_s) / median(image_s);
    if (!vhdx) {
        state.counters["vs_raw_same_flushes"] = median(same_s) / median(image_s);
    }
    state.counters["overwrite_vs_raw"] = median(raw_over_s) / median(steady_s);
    state.counters["overwrite_vs_raw_node"] = median(raw_node_over_s) / median(steady_s);
    state.counters["overwrite_after_open_vs_raw"] = median(raw_over_s) / median(over_s);
}
BENCHMARK(BM_AllocatingWrite)
    ->ArgNames({"vhdx"})
    ->Arg(0)
    ->Arg(1)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// ---- creation ----

// Args: 0 VHD / 1 VHDX, 0 dynamic 64 GiB / 1 fixed 4 GiB.
void BM_Create(benchmark::State &state)
{
    register_drivers();
    const Format &f = formats[state.range(0)];
    const bool fixed = state.range(1);
    const int64_t size = fixed ? 4LL << 30 : 64LL << 30;
    std::string img = bench_tmpdir() + "/create." + f.name;
    std::string plain = bench_tmpdir() + "/create.plain";
    scratch.paths.push_back(img);
    scratch.paths.push_back(plain);
    auto opts = with_size(f, size);
    if (fixed) {
        opts.push_back({"subformat", "fixed"});
    }
    std::vector<double> create_s, plain_s;
    for (auto _ : state) {
        // Both start with no file: the plain one is removed untimed too.
        unlink(img.c_str());
        auto t0 = std::chrono::steady_clock::now();
        create(f.name, f.create, img, opts);
        auto t1 = std::chrono::steady_clock::now();
        bench_run(std::string(fixed ? "fallocate -l " : "truncate -s ") + std::to_string(size) +
                  " " + plain);
        auto t2 = std::chrono::steady_clock::now();
        unlink(plain.c_str());
        create_s.push_back(std::chrono::duration<double>(t1 - t0).count());
        plain_s.push_back(std::chrono::duration<double>(t2 - t1).count());
    }
    state.counters["create_seconds"] = median(create_s);
    state.counters["plain_seconds"] = median(plain_s);
    state.counters["vs_plain"] = median(create_s) / median(plain_s);
}
BENCHMARK(BM_Create)
    ->ArgNames({"vhdx", "fixed"})
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace
