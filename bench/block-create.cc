// Creating a sparse 1 GiB raw image through bdrv_img_create, against
// `truncate -s 1G` of a new file and against the bare create-and-resize
// system calls, each on a fresh name in the same folder.
#include "util/osdep.h"
#include "bench-tmpdir.h"
#include "block-bench.h"
#include "block/block-create.h"
#include "block/block-drivers.h"
#include "block/file-win32.h"
#include "block/raw-format.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>

namespace
{

void setup_once()
{
    static bool done;
    if (!done) {
        block_bench_setup();
        bdrv_register(&bdrv_file);
        bdrv_register(&bdrv_raw);
        done = true;
    }
}

std::string fresh_name()
{
    static int n;
    return bench_tmpdir() + "/create" + std::to_string(n++) + ".img";
}

void BM_ImgCreateRaw1G(benchmark::State &state)
{
    setup_once();
    for (auto _ : state) {
        state.PauseTiming();
        std::string path = fresh_name();
        state.ResumeTiming();
        bdrv_img_create(path.c_str(), "raw", nullptr, nullptr, nullptr, 1ull << 30, 0, true,
                        &error_abort);
        state.PauseTiming();
        unlink(path.c_str());
        state.ResumeTiming();
    }
}
BENCHMARK(BM_ImgCreateRaw1G)->Unit(benchmark::kMicrosecond);

// The goal's reference: the host's truncate program on a new file.
void BM_TruncateCommand1G(benchmark::State &state)
{
    for (auto _ : state) {
        state.PauseTiming();
        std::string path = fresh_name();
        std::string cmd = "truncate -s 1G " + path;
        state.ResumeTiming();
        if (system(cmd.c_str()) != 0) {
            state.SkipWithError("truncate failed");
            break;
        }
        state.PauseTiming();
        unlink(path.c_str());
        state.ResumeTiming();
    }
}
BENCHMARK(BM_TruncateCommand1G)->Unit(benchmark::kMicrosecond);

// The floor: the same two system calls without a process.
void BM_CreateAndResizeCalls1G(benchmark::State &state)
{
    for (auto _ : state) {
        state.PauseTiming();
        std::string path = fresh_name();
        state.ResumeTiming();
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || ftruncate(fd, 1ll << 30) < 0) {
            state.SkipWithError("create failed");
            break;
        }
        close(fd);
        state.PauseTiming();
        unlink(path.c_str());
        state.ResumeTiming();
    }
}
BENCHMARK(BM_CreateAndResizeCalls1G)->Unit(benchmark::kMicrosecond);

} // namespace
