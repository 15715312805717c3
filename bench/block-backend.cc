// Asynchronous reads and writes through a backend on a raw image over a
// "file" node, on the thread-pool and the native path, buffered and
// unbuffered, against fio on the same file with the same block size,
// direction and depth, run interleaved with the backend's runs (psync at
// depth 1, io_uring above); 1 MiB sequential reads also against dd.  The
// host's figures are counters of each run ("fio_bytes_per_second",
// "dd_bytes_per_second"), to be set against "bytes_per_second".
#include "util/osdep.h"
#include "file-bench.h"
#include "block-bench.h"
#include "block/block-backend.h"
#include "block/block-drivers.h"
#include "block/file-win32.h"
#include "block/raw-format.h"
#include "util/host-facts.h"
#include "util/iov.h"
#include "zobject/zdict.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace
{

constexpr int64_t file_size = 256 << 20;

const std::string &image()
{
    static const std::string path = bench_image("backend.img", file_size);
    return path;
}

// fio on the same job, run anew next to each of the backend's runs.
double fio_rate(bool write, bool random, int64_t bs, int depth, bool direct)
{
    const char *rw = write ? (random ? "randwrite" : "write") : (random ? "randread" : "read");
    return bench_fio_rate(image(), file_size, rw, bs, depth, direct, " --runtime=2");
}

bool backend_read(BenchSlot *s, int64_t offset)
{
    blk_aio_preadv(static_cast<BlockBackend *>(s->run->target), offset, &s->qiov, 0,
                   bench_slot_done, s);
    return true;
}

bool backend_write(BenchSlot *s, int64_t offset)
{
    blk_aio_pwritev(static_cast<BlockBackend *>(s->run->target), offset, &s->qiov, 0,
                    bench_slot_done, s);
    return true;
}

// Args: 0 threads / 1 native, 0 buffered / 1 direct, block size, depth,
// 0 sequential / 1 random, 0 read / 1 write.
void BM_BackendRw(benchmark::State &state)
{
    block_bench_setup();
    bench_register_raw_over_file();
    bool native = state.range(0);
    bool direct = state.range(1);
    int64_t bs_len = state.range(2);
    int depth = (int)state.range(3);
    bool random = state.range(4);
    bool write = state.range(5);

    ZDict *d = bench_raw_over_file(image(), native);
    int flags = BDRV_OPEN_READ_WRITE | (direct ? BDRV_OPEN_NO_CACHE : 0);
    BlockBackend *blk = blk_new_open(nullptr, nullptr, d, flags, &error_abort);
    std::vector<BenchSlot> slots(depth);
    for (BenchSlot &s : slots) {
        s.buf = static_cast<uint8_t *>(zuvo_memalign(4096, bs_len));
        memset(s.buf, 0x5a, bs_len);
    }
    const int64_t per_iteration = std::max<int64_t>(depth * 4, (64 << 20) / bs_len);
    int errors = 0;
    for (auto _ : state) {
        BenchRun r;
        r.file_size = file_size;
        r.target = blk;
        r.issue = write ? backend_write : backend_read;
        r.bs_len = bs_len;
        r.random = random;
        r.total = per_iteration;
        bench_run_chain(r, slots);
        errors += r.errors;
    }
    for (BenchSlot &s : slots) {
        zuvo_vfree(s.buf);
    }
    blk_unref(blk);
    if (errors) {
        state.SkipWithError("requests failed");
        return;
    }
    state.SetBytesProcessed(state.iterations() * per_iteration * bs_len);
    double fio = fio_rate(write, random, bs_len, depth, direct);
    state.counters["fio_bytes_per_second"] = fio;
    if (!direct && !write && bs_len == (1 << 20) && !random) {
        state.counters["dd_bytes_per_second"] = bench_dd_rate(image());
    }
}

void backend_args(benchmark::internal::Benchmark *b)
{
    for (int native : {0, 1}) {
        for (int direct : {0, 1}) {
            for (int write : {0, 1}) {
                b->Args({native, direct, 4096, 1, 1, write});
                b->Args({native, direct, 4096, 32, 1, write});
                b->Args({native, direct, 1 << 20, 1, 0, write});
                b->Args({native, direct, 1 << 20, 4, 0, write});
            }
        }
    }
}
BENCHMARK(BM_BackendRw)->Apply(backend_args)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
