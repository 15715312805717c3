// Character-device writes: write-all into a file device against write(2)
// of the same sizes on a plain descriptor (the device should reach about
// 0.9 of it), and ring-buffer writes.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "chardev/char.h"
#include "util/config-file.h"
#include "util/error.h"
#include "util/module.h"

namespace
{

std::string bench_dir()
{
    static std::string dir = [] {
        char tmpl[] = "/tmp/zuvo-bench-chardev-XXXXXX";
        const char *d = mkdtemp(tmpl);
        return std::string(d ? d : "/tmp");
    }();
    return dir;
}

void setup_once()
{
    static bool ready;
    if (!ready) {
        module_call_init(MODULE_INIT_ZOM);
        zuvo_add_opts(&zuvo_chardev_opts);
        ready = true;
    }
}

Chardev *make(const std::string &text)
{
    setup_once();
    ZuvoOpts *opts = zuvo_opts_parse(&zuvo_chardev_opts, text.c_str(), true, &error_abort);
    Chardev *chr = zuvo_chr_new_from_opts(opts, nullptr, &error_abort);
    zuvo_opts_del(opts);
    return chr;
}

void BM_FileDeviceWriteAll(benchmark::State &state)
{
    std::string path = bench_dir() + "/dev.out";
    Chardev *chr = make("file,id=bf,path=" + path);
    std::vector<uint8_t> buf(state.range(0), 'x');
    for (auto _ : state) {
        benchmark::DoNotOptimize(zuvo_chr_write_all(chr, buf.data(), (int)buf.size()));
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
    object_unparent(OBJECT(chr));
    unlink(path.c_str());
}
BENCHMARK(BM_FileDeviceWriteAll)->Arg(1)->Arg(64);

void BM_PlainWrite(benchmark::State &state)
{
    std::string path = bench_dir() + "/plain.out";
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    std::vector<uint8_t> buf(state.range(0), 'x');
    for (auto _ : state) {
        benchmark::DoNotOptimize(write(fd, buf.data(), buf.size()));
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
    close(fd);
    unlink(path.c_str());
}
BENCHMARK(BM_PlainWrite)->Arg(1)->Arg(64);

void BM_RingBufferWrite(benchmark::State &state)
{
    Chardev *chr = make("ringbuf,id=br,size=65536");
    std::vector<uint8_t> buf(state.range(0), 'x');
    for (auto _ : state) {
        benchmark::DoNotOptimize(zuvo_chr_write_all(chr, buf.data(), (int)buf.size()));
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
    object_unparent(OBJECT(chr));
}
BENCHMARK(BM_RingBufferWrite)->Arg(1)->Arg(64)->Arg(4096);

} // namespace
