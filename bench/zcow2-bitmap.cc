// Storing and loading a persistent dirty bitmap of a 1 TiB zcow2 disk at
// 64 KiB granules (2 MiB of bits in 32 clusters) with 10 % of its bits
// set: one cycle opens the image read-write (the bitmap loads and is
// marked in use) and closes it (the bitmap is stored into new clusters).
// Against it: the same 2 MiB written with pwrite, made durable with one
// fsync (or with six, as many as the cycle's flushes), and read back with
// pread, on a file in the same directory.  The no-flush rows leave out
// every flush on both sides; the open and close of the same disk without a
// bitmap show the image's own share.
#include "util/osdep.h"
#include "bench-tmpdir.h"
#include "block/dirty-bitmap.h"
#include "zcow2-bench.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <random>
#include <unistd.h>

namespace
{

constexpr uint64_t DISK = 1ULL << 40;
constexpr uint32_t GRANULARITY = 65536;
constexpr size_t BITS_BYTES = DISK / GRANULARITY / 8;

std::string image_path()
{
    return bench_tmpdir() + "/bitmap.zcow2";
}

// The same disk without a bitmap: the floor of a cycle.
std::string plain_image_path()
{
    return bench_tmpdir() + "/plain.zcow2";
}

BlockDriverState *open_image(bool no_flush = false, const std::string &path = image_path())
{
    ZDict *options = zdict_new();
    if (no_flush) {
        zdict_put_bool(options, BDRV_OPT_CACHE_NO_FLUSH, true);
    }
    zdict_put_str(options, "driver", "zcow2");
    zdict_put_str(options, "file.driver", "zcow2-host");
    zdict_put_str(options, "file.filename", path.c_str());
    return bdrv_open(nullptr, nullptr, options, BDRV_OPEN_READ_WRITE, &error_abort);
}

void make_image()
{
    static bool done;
    if (done) {
        return;
    }
    zcow2_bench_setup();
    Zcow2ImageSpec spec;
    spec.size = DISK;
    std::vector<uint8_t> img = zcow2_build_image(spec);
    for (const std::string &path : {image_path(), plain_image_path()}) {
        int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
        if (fd < 0 || write(fd, img.data(), img.size()) != (ssize_t)img.size()) {
            abort();
        }
        close(fd);
    }
    BlockDriverState *bs = open_image();
    BdrvDirtyBitmap *b = bdrv_create_dirty_bitmap(bs, GRANULARITY, "backup", &error_abort);
    bdrv_dirty_bitmap_set_persistence(b, true);
    std::mt19937_64 rng(1);
    for (uint64_t g = 0; g < DISK / GRANULARITY; g++) {
        if (rng() % 10 == 0) {
            bdrv_set_dirty_bitmap(b, (int64_t)(g * GRANULARITY), GRANULARITY);
        }
    }
    bdrv_unref(bs);
    done = true;
}

// NO_FLUSH drops the flushes of the format's ordering (six a cycle: three
// for the in-place in-use rewrite at open, two around the directory switch
// at close and the close's own), leaving the driver's own cost.
void load_and_store(benchmark::State &state, bool no_flush)
{
    make_image();
    for (auto _ : state) {
        BlockDriverState *bs = open_image(no_flush);
        if (!bdrv_find_dirty_bitmap(bs, "backup")) {
            abort();
        }
        bdrv_unref(bs);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)BITS_BYTES * 2);
}

void BM_Zcow2BitmapLoadAndStore(benchmark::State &state)
{
    load_and_store(state, false);
}
BENCHMARK(BM_Zcow2BitmapLoadAndStore)->Unit(benchmark::kMillisecond);

void BM_Zcow2BitmapLoadAndStoreNoFlush(benchmark::State &state)
{
    load_and_store(state, true);
}
BENCHMARK(BM_Zcow2BitmapLoadAndStoreNoFlush)->Unit(benchmark::kMillisecond);

// The image's own part of a cycle: the same open and close of the same
// disk with no bitmap in it.
void open_close_plain(benchmark::State &state, bool no_flush)
{
    make_image();
    for (auto _ : state) {
        bdrv_unref(open_image(no_flush, plain_image_path()));
    }
}

void BM_Zcow2OpenCloseNoBitmap(benchmark::State &state)
{
    open_close_plain(state, false);
}
BENCHMARK(BM_Zcow2OpenCloseNoBitmap)->Unit(benchmark::kMillisecond);

void BM_Zcow2OpenCloseNoBitmapNoFlush(benchmark::State &state)
{
    open_close_plain(state, true);
}
BENCHMARK(BM_Zcow2OpenCloseNoBitmapNoFlush)->Unit(benchmark::kMillisecond);

// SYNCS fsyncs a cycle: one after all the bytes, or the six of the image's
// ordering (three after 4 KiB each, as for the in-use rewrite at open, one
// after the rest of the bytes, two more after 4 KiB each, as for the
// directory switch and the close); the same bytes are written either way.
void pwrite_pread(benchmark::State &state, int syncs)
{
    make_image();
    std::string path = bench_tmpdir() + "/bitmap.raw";
    int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_RDWR, 0600);
    std::vector<uint8_t> buf(BITS_BYTES, 0x5a);
    constexpr size_t PIECE = 4096;
    for (auto _ : state) {
        ssize_t n = 0;
        if (syncs == 6) {
            for (int i = 0; i < 3; i++) {
                n += pwrite(fd, buf.data() + i * PIECE, PIECE, (off_t)(i * PIECE));
                n += fsync(fd);
            }
            n += pwrite(fd, buf.data() + 5 * PIECE, buf.size() - 5 * PIECE, 5 * PIECE);
            n += fsync(fd);
            for (int i = 3; i < 5; i++) {
                n += pwrite(fd, buf.data() + i * PIECE, PIECE, (off_t)(i * PIECE));
                n += fsync(fd);
            }
        } else {
            n += pwrite(fd, buf.data(), buf.size(), 0);
            if (syncs) {
                n += fsync(fd);
            }
        }
        n += pread(fd, buf.data(), buf.size(), 0);
        benchmark::DoNotOptimize(n);
    }
    close(fd);
    unlink(path.c_str());
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)BITS_BYTES * 2);
}

void BM_PwritePreadSameBytes(benchmark::State &state)
{
    pwrite_pread(state, 1);
}
BENCHMARK(BM_PwritePreadSameBytes)->Unit(benchmark::kMillisecond);

// The same bytes with as many fsyncs as the image's cycle has flushes.
void BM_PwritePreadSameBytesSixSyncs(benchmark::State &state)
{
    pwrite_pread(state, 6);
}
BENCHMARK(BM_PwritePreadSameBytesSixSyncs)->Unit(benchmark::kMillisecond);

// The reference of the no-flush row.
void BM_PwritePreadSameBytesNoSync(benchmark::State &state)
{
    pwrite_pread(state, 0);
}
BENCHMARK(BM_PwritePreadSameBytesNoSync)->Unit(benchmark::kMillisecond);

} // namespace
