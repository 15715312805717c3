// Image-format benchmark pieces: creating an image through its format's
// structured creation, random data, and filling an image through a node.
#pragma once

#include "util/osdep.h"
#include "file-bench.h"
#include "block-bench.h"
#include "read-batch.h"
#include "block/block-open.h"
#include "block/block-io.h"
#include "block/graph-lock.h"
#include "block/zcow2.h"
#include "block/zdict.h"
#include "test-blockdrv.h"
#include "util/error.h"
#include "zapi/visitor.h"
#include "zapi/zapi-visit-block-core.h"
#include "zobject/zdict.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <fcntl.h>
#include <random>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

// Creates PATH (emptied first) with the format DRIVER's creation FN.
inline void create(const char *driver, int (*fn)(BlockdevCreateOptions *, Error **),
                   const std::string &path,
                   const std::vector<std::pair<std::string, std::string>> &opts)
{
    int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
    close(fd);
    ZDict *o = zdict_new();
    zdict_put_str(o, "driver", "file");
    zdict_put_str(o, "filename", path.c_str());
    zdict_put_str(o, "node-name", "bench-target");
    BlockDriverState *node =
        bdrv_open(nullptr, nullptr, o, BDRV_OPEN_READ_WRITE | BDRV_OPEN_RESIZE, &error_abort);
    ZDict *d = zdict_new();
    zdict_put_str(d, "driver", driver);
    zdict_put_str(d, "file", "bench-target");
    for (const auto &kv : opts) {
        zdict_put_str(d, kv.first.c_str(), kv.second.c_str());
    }
    BlockdevCreateOptions *co = nullptr;
    Visitor *v = zobject_input_visitor_new_flat_confused(d, &error_abort);
    visit_type_BlockdevCreateOptions(v, nullptr, &co, &error_abort);
    visit_free(v);
    zobject_unref(d);
    if (zcow2_run_in_coroutine([&] { return fn(co, &error_abort); }) < 0) {
        abort();
    }
    zapi_free_BlockdevCreateOptions(co);
    bdrv_unref(node);
}

inline std::vector<uint8_t> random_data(int64_t n, uint64_t seed)
{
    std::vector<uint8_t> data(n);
    std::mt19937_64 rng(seed);
    for (size_t i = 0; i < data.size(); i += 8) {
        uint64_t v = rng();
        memcpy(&data[i], &v, 8);
    }
    return data;
}

// Writes DATA at 0 of the FORMAT image PATH in LEN pieces (compressed
// writes with COMPRESSED): the seconds it took. With FIRST_UNTIMED the
// first piece is also written once before the clock starts, so that what
// a format does once at the first write after open is not in the time.
inline double fill(const char *format, const std::string &path, const std::vector<uint8_t> &data,
                   int64_t len, bool compressed = false, bool first_untimed = false)
{
    BlockDriverState *bs = open_node(format, path, BDRV_OPEN_READ_WRITE);
    TestRootParent root;
    root.name = "bench";
    BdrvChild *child = test_root_attach(&root, bs, BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE,
                                        BLK_PERM_ALL, &error_abort);
    auto t0 = std::chrono::steady_clock::now();
    int ret = zcow2_run_in_coroutine([&] {
        for (int64_t off = first_untimed ? -len : 0; off < (int64_t)data.size(); off += len) {
            if (off == 0) {
                t0 = std::chrono::steady_clock::now();
            }
            const int64_t at = off < 0 ? 0 : off;
            bdrv_graph_co_rdlock();
            int r = bdrv_co_pwrite(child, at, len, data.data() + at,
                                   compressed ? BDRV_REQ_WRITE_COMPRESSED : (BdrvRequestFlags)0);
            bdrv_graph_co_rdunlock();
            if (r < 0) {
                return r;
            }
        }
        return 0;
    });
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    test_root_detach(&root);
    if (ret < 0) {
        abort();
    }
    return secs;
}

// A format an image benchmark reads: its name (the file's extension too),
// its structured creation and the creation options besides the size.
struct BenchFormat {
    const char *name;
    int (*create)(BlockdevCreateOptions *, Error **);
    std::vector<std::pair<std::string, std::string>> options;
};

// A raw file of DISK_SIZE random bytes and the same bytes in an image of
// each of FORMATS (filled in 1 MiB pieces), all cached and removed with
// SCRATCH: the raw file's path first, then one path a format.
inline std::vector<std::string> filled_images(Scratch &scratch, int64_t disk_size,
                                              const std::vector<BenchFormat> &formats)
{
    std::vector<std::string> paths{bench_tmpdir() + "/io.raw"};
    scratch.paths = paths;
    std::vector<uint8_t> data = random_data(disk_size, 7);
    int fd = open(paths[0].c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
    if (fd < 0 || pwrite(fd, data.data(), data.size(), 0) != (ssize_t)data.size()) {
        abort();
    }
    close(fd);
    warm(paths[0]);
    for (const BenchFormat &f : formats) {
        std::string path = bench_tmpdir() + "/io." + f.name;
        paths.push_back(path);
        scratch.paths.push_back(path);
        auto opts = f.options;
        opts.push_back({"size", std::to_string(disk_size)});
        create(f.name, f.create, path, opts);
        fill(f.name, path, data, 1 << 20);
        warm(path);
    }
    return paths;
}

// One reading benchmark: per iteration a batch of LEN-byte reads (random
// offsets with RANDOM) from WORKERS coroutines on the reference node RAW_BS,
// then the same batch on the node IMAGE_BS (all nodes taken over); the
// medians of both rates and their ratio "vs_raw" as counters. With FILE_BS
// (the image's own file through a raw node) the same batch also reads it:
// "file_vs_raw" is what the host's page cache gives for the image's layout
// (its data at the offsets the format puts it, cached as the format's
// writes left it), and "vs_file" the format's share of what is left.
inline void read_nodes_vs(benchmark::State &state, BlockDriverState *raw_bs,
                          BlockDriverState *image_bs, int64_t disk_size, bool random, int workers,
                          BlockDriverState *file_bs = nullptr)
{
    const int64_t len = random ? 4096 : 1 << 20;
    const int64_t per_batch = std::max<int64_t>(workers * 4, (random ? 16 << 20 : 256 << 20) / len);

    Reader raw, image, file;
    std::vector<Reader *> readers{&raw, &image};
    if (file_bs) {
        readers.push_back(&file);
    }
    for (Reader *rd : readers) {
        rd->bs = rd == &raw ? raw_bs : rd == &image ? image_bs : file_bs;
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
        for (Reader *rd : readers) {
            double rate = batch(*rd, slots, disk_size, len, random, per_batch);
            failed |= rate < 0;
            rd->rates.push_back(rate);
        }
    }
    for (Slot &s : slots) {
        zuvo_vfree(s.buf);
    }
    for (Reader *rd : readers) {
        test_root_detach(&rd->root);
    }
    if (failed) {
        state.SkipWithError("reads failed");
        return;
    }
    state.SetBytesProcessed(state.iterations() * per_batch * len * (int64_t)readers.size());
    double raw_rate = median(raw.rates), image_rate = median(image.rates);
    state.counters["raw_bytes_per_second"] = raw_rate;
    state.counters["image_bytes_per_second"] = image_rate;
    state.counters["vs_raw"] = raw_rate > 0 ? image_rate / raw_rate : 0;
    if (file_bs) {
        double file_rate = median(file.rates);
        state.counters["file_vs_raw"] = raw_rate > 0 ? file_rate / raw_rate : 0;
        state.counters["vs_file"] = file_rate > 0 ? image_rate / file_rate : 0;
    }
}

// read_nodes_vs of the raw node of RAW and the FORMAT node of IMAGE (with
// IMAGE_FILE, also IMAGE's file through a raw node).
inline void read_vs_raw(benchmark::State &state, const std::string &raw_path, const char *format,
                        const std::string &image_path, int64_t disk_size, bool random, int workers,
                        bool image_file = false)
{
    read_nodes_vs(state, open_node("raw", raw_path, 0), open_node(format, image_path, 0),
                  disk_size, random, workers,
                  image_file ? open_node("raw", image_path, 0) : nullptr);
}
