// zcow2 maintenance against writing the same bytes with pwrite to a file
// in the same directory: widening the refcounts of a fully allocated
// (metadata-preallocated) 16 GiB image from 16 to 64 bits against writing
// four times its refcount blocks (goal: within 3x), and expanding 1 GiB of
// zero clusters over a backing file in a downgrade against writing 1 GiB
// of zeros (goal: within 1.5x).  Both sides end with the data on disk.
#include "zcow2-files-bench.h"

#include "block/block-create.h"
#include "block/raw-format.h"
#include "util/option.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

namespace
{

// Applies one option string, such as "compat=v2", to the open image and returns the driver's
// result, negative on failure. A string that does not parse ends the program through error_abort,
// while a failed amend only reaches the caller as the return value, its message dropped.
int amend(BlockBackend *blk, const char *options)
{
    ZuvoOpts *opts = zuvo_opts_create(&zcow2_amend_opts, nullptr, false, &error_abort);
    zuvo_opts_do_parse(opts, options, nullptr, &error_abort);
    Error *err = nullptr;
    int ret = bdrv_amend_options(blk_bs(blk), opts, nullptr, nullptr, false, &err);
    zuvo_opts_del(opts);
    error_free(err);
    return ret;
}

// Seconds to write BYTES (zeros, in 1 MiB pieces) to a new file at PATH and
// make them durable.
double pwrite_seconds(const std::string &path, uint64_t bytes)
{
    std::vector<uint8_t> buf(1 << 20, 0);
    double s = zcow2_bench_seconds([&] {
        int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
        for (uint64_t done = 0; done < bytes;) {
            // The last piece may be shorter: 2,359,296 bytes go out as two pieces of 1 MiB and one
            // of 262,144.
            size_t n = (size_t)std::min<uint64_t>(buf.size(), bytes - done);
            if (pwrite(fd, buf.data(), n, (off_t)done) != (ssize_t)n) {
                break;
            }
            done += n;
        }
        // Inside the timed part, as blk_flush is on the zcow2 side; the buffer's allocation and
        // the unlink stay outside it.
        fdatasync(fd);
        close(fd);
    });
    unlink(path.c_str());
    return s;
}

// Counts the refcount table entries that point to a block, masking off the bits outside the
// offset. It reads the driver's in-memory table, so BLK must still hold an open zcow2 node.
uint32_t refblocks(BlockBackend *blk)
{
    auto *s = static_cast<BDRVZcow2State *>(blk_bs(blk)->opaque);
    uint32_t n = 0;
    for (uint32_t i = 0; i < s->refcount_table_size; i++) {
        n += (s->refcount_table[i] & REFT_OFFSET_MASK) != 0;
    }
    return n;
}

void BM_Widen16GiBTo64Bits(benchmark::State &state)
{
    zcow2_bench_setup();
    const std::string img = bench_tmpdir() + "/widen.zcow2", raw = bench_tmpdir() + "/widen.raw";
    double zcow2 = 0, host = 0;
    uint32_t before = 0, after = 0;
    for (auto _ : state) {
        state.PauseTiming();
        zcow2_bench_create(
            img, {{"size", std::to_string(INT64_C(16) << 30)}, {"preallocation", "metadata"}});
        BlockBackend *blk = zcow2_bench_backend(img);
        // Taken before the amend replaces the refcount structure, since the size of the host's
        // write is derived from it.
        before = refblocks(blk);
        // The row's own time also covers the pwrite run below; the ratio comes from the two
        // separately measured durations instead.
        state.ResumeTiming();
        zcow2 = zcow2_bench_seconds([&] {
            if (amend(blk, "refcount_bits=64") < 0) {
                state.SkipWithError("the width change failed");
            }
            blk_flush(blk);
        });
        after = refblocks(blk);
        blk_unref(blk);
        unlink(img.c_str());
        // Going from 16 to 64 bits makes each count four times as large, so 9 blocks of 64 KiB
        // would give 9 * 4 * 65536 = 2,359,296 bytes to write.
        host = pwrite_seconds(raw, (uint64_t)before * 4 * 65536);
    }
    state.counters["blocks_before"] = before;
    state.counters["blocks_after"] = after;
    state.counters["zcow2_s"] = zcow2;
    state.counters["pwrite_s"] = host;
    state.counters["ratio"] = host > 0 ? zcow2 / host : 0;
}
BENCHMARK(BM_Widen16GiBTo64Bits)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_DowngradeExpands1GiBOfZeroClusters(benchmark::State &state)
{
    zcow2_bench_setup();
    // The library may call this function more than once in a process, and the driver is to be
    // registered only once.
    static bool registered;
    if (!registered) {
        bdrv_register(&bdrv_raw);
        registered = true;
    }
    const std::string img = bench_tmpdir() + "/expand.zcow2";
    const std::string base = bench_tmpdir() + "/expand-base.raw";
    const std::string raw = bench_tmpdir() + "/expand.raw";
    const int64_t size = INT64_C(1) << 30;
    double zcow2 = 0, host = 0;
    for (auto _ : state) {
        state.PauseTiming();
        int fd = open(base.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
        // Gives the base the image's full length without writing data, so every guest cluster has
        // backing behind it.
        if (ftruncate(fd, size) != 0) {
            state.SkipWithError("no backing file");
        }
        close(fd);
        zcow2_bench_create(
            img, {{"size", std::to_string(size)}, {"backing-file", base}, {"backing-fmt", "raw"}});
        // Opened by hand because zcow2_bench_backend sets only the "file" options; here the
        // backing file must go through the test protocol as well.
        ZDict *o = zdict_new();
        zdict_put_str(o, "driver", "zcow2");
        zdict_put_str(o, "file.driver", "zcow2-host");
        zdict_put_str(o, "file.filename", img.c_str());
        zdict_put_str(o, "backing.driver", "raw");
        zdict_put_str(o, "backing.file.driver", "zcow2-host");
        zdict_put_str(o, "backing.file.filename", base.c_str());
        BlockDriverState *bs = bdrv_open(nullptr, nullptr, o, BDRV_OPEN_READ_WRITE, &error_abort);
        BlockBackend *blk =
            blk_new_with_bs(bs, BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE | BLK_PERM_RESIZE,
                            BLK_PERM_ALL, &error_abort);
        // Drops the reference from bdrv_open. The backend holds its own, so blk_unref below
        // releases the node.
        bdrv_unref(bs);
        // Turns the whole disk into the zero clusters that the downgrade has to expand. Writing
        // and flushing them before the clock starts keeps this set-up out of the measured time.
        blk_pwrite_zeroes(blk, 0, size, (BdrvRequestFlags)0);
        blk_flush(blk);
        state.ResumeTiming();
        zcow2 = zcow2_bench_seconds([&] {
            if (amend(blk, "compat=v2") < 0) {
                state.SkipWithError("the downgrade failed");
            }
            blk_flush(blk);
        });
        blk_unref(blk);
        unlink(img.c_str());
        unlink(base.c_str());
        // Runs after the image is closed and both files are removed, so the two sides do not
        // compete for the disk.
        host = pwrite_seconds(raw, (uint64_t)size);
    }
    // The counters are set once after the loop and so carry the values of the last pass, here the
    // single one requested.
    state.counters["zcow2_s"] = zcow2;
    state.counters["pwrite_s"] = host;
    state.counters["ratio"] = host > 0 ? zcow2 / host : 0;
}
BENCHMARK(BM_DowngradeExpands1GiBOfZeroClusters)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace
