// The cost of reopening: "raw" over "file" switched read-only and back
// against an open(2)/close(2) pair of the same file in the same run (the
// second handle a reopen opens is the host's share of its cost).
#include "util/osdep.h"
#include "bench-tmpdir.h"
#include "block-bench.h"
#include "block/block-drivers.h"
#include "block/block-open.h"
#include "block/block-reopen.h"
#include "block/block.h"
#include "block/file-win32.h"
#include "block/raw-format.h"
#include "zobject/zdict.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

namespace
{

// Both benchmarks work on one 1 MiB file, created on first use and extended without writing data.
// One switches a block node over that file between modes; the other opens and closes its path
// directly. The node outlives a run and is shared by later ones.
const std::string &image_path()
{
    static std::string path = [] {
        std::string p = bench_tmpdir() + "/reopen.img";
        int fd = open(p.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        if (fd < 0 || ftruncate(fd, 1 << 20) < 0) {
            abort();
        }
        close(fd);
        return p;
    }();
    return path;
}

BlockDriverState *raw_node()
{
    // The library may call a benchmark function several times to settle its iteration count; the
    // static keeps registration and opening to the first call.
    static BlockDriverState *bs = [] {
        block_bench_setup();
        bdrv_register(&bdrv_file);
        bdrv_register(&bdrv_raw);
        ZDict *d = zdict_new();
        zdict_put_str(d, "driver", "raw");
        zdict_put_str(d, "file.driver", "file");
        zdict_put_str(d, "file.filename", image_path().c_str());
        return bdrv_open(nullptr, nullptr, d, BDRV_OPEN_READ_WRITE, &error_abort);
    }();
    return bs;
}

void BM_ReopenReadOnlyAndBack(benchmark::State &state)
{
    BlockDriverState *bs = raw_node();
    for (auto _ : state) {
        // The node starts read-write, so this order makes both switches real changes and leaves it
        // ready for the next iteration.
        if (bdrv_reopen_set_read_only(bs, true, &error_abort) < 0 ||
            bdrv_reopen_set_read_only(bs, false, &error_abort) < 0) {
            state.SkipWithError("reopen failed");
            // SkipWithError does not leave the loop by itself.
            break;
        }
    }
}
BENCHMARK(BM_ReopenReadOnlyAndBack);


void BM_OpenCloseSameFile(benchmark::State &state)
{
    const char *path = image_path().c_str();
    for (auto _ : state) {
        // One pair per access mode, matching the two switches of a reopen iteration.
        int fd = open(path, O_RDONLY);
        benchmark::DoNotOptimize(fd);
        close(fd);
        fd = open(path, O_RDWR);
        benchmark::DoNotOptimize(fd);
        close(fd);
    }
}
BENCHMARK(BM_OpenCloseSameFile);

} // namespace
