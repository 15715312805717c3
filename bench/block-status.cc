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

void in_coroutine(std::function<void()> body)
{
    struct State {
        std::function<void()> *body;
        bool done;
    } s{&body, false};
    Coroutine *co = zuvo_coroutine_create(
        [](void *opaque) {
            State *s = static_cast<State *>(opaque);
            bdrv_graph_co_rdlock();
            (*s->body)();
            bdrv_graph_co_rdunlock();
            s->done = true;
        },
        &s);
    zuvo_coroutine_enter(co);
    while (!s.done) {
        aio_poll(zuvo_get_aio_context(), true);
    }
}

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
    in_coroutine([&] {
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
