// A precise status query that the data-region cache answers, against one
// search for data in a real file (the cheapest answer a protocol driver
// could give without the cache).
#include "util/osdep.h"
#include "bench-tmpdir.h"
#include "block-bench.h"
#include "block/block.h"
#include "block/block_int-io.h"
#include "test-blockdrv.h"
#include "test-io-driver.h"
#include "util/coroutine.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <functional>

namespace
{

void BM_PreciseStatusFromTheCache(benchmark::State &state)
{
    block_bench_setup();
    static TestIo io;
    static BlockDriverState *bs;
    if (!bs) {
        io.data.resize(16 * MiB);
        io.status_hook = true;
        bs = test_io_node_new(&io);
    }
    test_run_co([&] {
        int64_t pnum, map;
        BlockDriverState *file;
        // The first answer fills the cache.
        bdrv_co_block_status(bs, 0, 4096, &pnum, &map, &file);
        for (auto _ : state) {
            int ret = bdrv_co_block_status(bs, 1 * MiB, 4096, &pnum, &map, &file);
            benchmark::DoNotOptimize(ret);
        }
    });
    io.calls.clear();
}
BENCHMARK(BM_PreciseStatusFromTheCache);

void BM_SeekDataOnARealFile(benchmark::State &state)
{
    std::string path = bench_tmpdir() + "/status.img";
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    std::vector<char> data(1 * MiB, 1);
    for (int i = 0; i < 16; i++) {
        if (write(fd, data.data(), data.size()) != (ssize_t)data.size()) {
            state.SkipWithError("cannot write the file");
            close(fd);
            return;
        }
    }
    for (auto _ : state) {
        off_t at = lseek(fd, 1 * MiB, SEEK_DATA);
        benchmark::DoNotOptimize(at);
    }
    close(fd);
    unlink(path.c_str());
}
BENCHMARK(BM_SeekDataOnARealFile);

} // namespace
