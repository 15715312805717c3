// Character-device writes: write-all into a file device against write(2)
// of the same sizes on a plain descriptor (the device should reach about
// 0.9 of it), and ring-buffer writes.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "bench-tmpdir.h"
#include "../tests/unit/chardev/chardev-setup.h"
#include "chardev/char.h"
#include "util/config-file.h"
#include "util/error.h"

namespace
{

void BM_FileDeviceWriteAll(benchmark::State &state)
{
    std::string path = bench_tmpdir() + "/dev.out";
    // Each device benchmark registers for itself, so any one of them can be run alone through a
    // filter.
    chardev_test_register();
    Chardev *chr = chardev_test_create("file,id=bf,path=" + path, &error_abort);
    std::vector<uint8_t> buf(state.range(0), 'x');
    for (auto _ : state) {
        // The device takes an int length, hence the cast; the sizes used here are 1 and 64.
        benchmark::DoNotOptimize(zuvo_chr_write_all(chr, buf.data(), (int)buf.size()));
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
    object_unparent(OBJECT(chr));
    // Removing the output lets the next run of this function start without a file left from this
    // one.
    unlink(path.c_str());
}
BENCHMARK(BM_FileDeviceWriteAll)->Arg(1)->Arg(64);

void BM_PlainWrite(benchmark::State &state)
{
    std::string path = bench_tmpdir() + "/plain.out";
    // O_TRUNC starts from an empty file; the offset then advances with each write, so the file
    // grows through the run.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    std::vector<uint8_t> buf(state.range(0), 'x');
    for (auto _ : state) {
        // One bare system call per iteration, with no loop for short writes, is the floor the
        // device is measured against.
        benchmark::DoNotOptimize(write(fd, buf.data(), buf.size()));
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
    close(fd);
    unlink(path.c_str());
}
BENCHMARK(BM_PlainWrite)->Arg(1)->Arg(64);

void BM_RingBufferWrite(benchmark::State &state)
{
    chardev_test_register();
    // Nothing reads the ring back: at 4096 bytes a write, 16 iterations supply its 65536 bytes,
    // and later ones write to a ring already filled once.
    Chardev *chr = chardev_test_create("ringbuf,id=br,size=65536", &error_abort);
    std::vector<uint8_t> buf(state.range(0), 'x');
    for (auto _ : state) {
        benchmark::DoNotOptimize(zuvo_chr_write_all(chr, buf.data(), (int)buf.size()));
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
    object_unparent(OBJECT(chr));
}
BENCHMARK(BM_RingBufferWrite)->Arg(1)->Arg(64)->Arg(4096);

} // namespace
