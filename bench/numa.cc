// Guest memory bandwidth with the RAM split over two NUMA node back ends
// against one back end: a static 32-bit program (a Multiboot kernel, built
// here with nasm) copies 64 MiB from 16 MiB to 80 MiB, so that with two
// 80 MiB nodes the copy's destination crosses into the second node; the
// real program runs it, and the time between the markers the guest prints
// on COM1 before and after its copies is the copy's.  Host memcpy of the
// same size for scale.  Goal: the split costs nothing measurable (within
// 2 %), see "split_over_one" of BM_SplitAgainstOneBackend.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "bench-tmpdir.h"

extern char **environ;

namespace
{

constexpr uint32_t kCopyBytes = 64u << 20;
constexpr int kPasses = 16;

// Writes both ranges once, prints "ZS\n", copies kCopyBytes kPasses times,
// prints "ZE\n", then ends the program through the debug-exit port.
const char kernel_source[] = R"(
bits 32
org 0x100000
%define MB_MAGIC 0x1badb002
%define MB_FLAGS 0x00010000
header:
    dd MB_MAGIC, MB_FLAGS, -(MB_MAGIC + MB_FLAGS)
    dd header, header, 0, bss_end, entry
entry:
    mov esp, stack_top
    ; Every page of both ranges written once, so that the host has them
    ; all before the timed copies.
    mov edi, 0x1000000
    mov ecx, BYTES / 2
    mov eax, 0x5a5a5a5a
    cld
    rep stosd
    mov al, 'S'
    call marker
    mov ebx, PASSES
.pass:
    mov esi, 0x1000000
    mov edi, 0x5000000
    mov ecx, BYTES / 4
    cld
    rep movsd
    dec ebx
    jnz .pass
    mov al, 'E'
    call marker
.drain:
    mov dx, 0x3fd
    in al, dx
    test al, 0x40
    jz .drain
    mov dx, 0xf4
    xor eax, eax
    out dx, al
    hlt
marker:
    push eax
    mov al, 'Z'
    call putc
    pop eax
    call putc
    mov al, 10
    call putc
    ret
putc:
    push eax
    mov dx, 0x3fd
.wait:
    in al, dx
    test al, 0x20
    jz .wait
    pop eax
    mov dx, 0x3f8
    out dx, al
    ret
align 16
stack: times 4096 db 0
stack_top:
bss_end:
)";

const std::string &kernel_path()
{
    static const std::string path = [] {
        std::string dir = bench_tmpdir();
        std::string src = dir + "/copy.asm";
        std::string bin = dir + "/copy.bin";
        std::ofstream(src) << "%define PASSES " << kPasses << "\n%define BYTES " << kCopyBytes
                           << "\n"
                           << kernel_source;
        std::string cmd = "nasm -f bin -o " + bin + " " + src;
        return system(cmd.c_str()) == 0 ? bin : std::string();
    }();
    return path;
}

std::vector<std::string> machine_args(bool split)
{
    std::vector<std::string> a = {ZUVO_SYSTEM_BINARY,
                                  "-nodefaults",
                                  "-display",
                                  "none",
                                  "-serial",
                                  "stdio",
                                  "-device",
                                  "isa-debug-exit,iobase=0xf4,iosize=4",
                                  "-m",
                                  "160",
                                  "-kernel",
                                  kernel_path()};
    if (split) {
        for (const char *o :
             {"memory-backend-ram,id=m0,size=80M", "memory-backend-ram,id=m1,size=80M"}) {
            a.insert(a.end(), {"-object", o});
        }
        a.insert(a.end(), {"-numa", "node,nodeid=0,cpus=0,memdev=m0", "-numa",
                           "node,nodeid=1,memdev=m1", "-numa", "dist,src=0,dst=1,val=21"});
    } else {
        a.insert(a.end(), {"-object", "memory-backend-ram,id=m0,size=160M", "-numa",
                           "node,nodeid=0,cpus=0,memdev=m0"});
    }
    return a;
}

// One run of the guest: the seconds between its two markers, or a negative
// number when it did not print both.
double guest_copy_seconds(bool split)
{
    std::vector<std::string> args = machine_args(split);
    std::vector<char *> argv;
    for (std::string &s : args) {
        argv.push_back(s.data());
    }
    argv.push_back(nullptr);
    int out[2];
    if (pipe(out) < 0) {
        return -1;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    pid_t pid;
    int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    if (rc != 0) {
        close(out[0]);
        return -1;
    }
    std::string seen;
    std::chrono::steady_clock::time_point start, end;
    bool have_start = false, have_end = false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!have_end && std::chrono::steady_clock::now() < deadline) {
        pollfd p = {out[0], POLLIN, 0};
        if (poll(&p, 1, 1000) <= 0) {
            continue;
        }
        char buf[256];
        ssize_t n = read(out[0], buf, sizeof(buf));
        auto now = std::chrono::steady_clock::now();
        if (n <= 0) {
            break;
        }
        seen.append(buf, size_t(n));
        if (!have_start && seen.find("ZS\n") != std::string::npos) {
            start = now;
            have_start = true;
        }
        if (have_start && seen.find("ZE\n") != std::string::npos) {
            end = now;
            have_end = true;
        }
    }
    close(out[0]);
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    if (!have_end) {
        return -1;
    }
    return std::chrono::duration<double>(end - start).count();
}

void BM_GuestCopy(benchmark::State &state)
{
    bool split = state.range(0) != 0;
    if (kernel_path().empty()) {
        state.SkipWithError("nasm could not build the guest program");
        return;
    }
    for (auto _ : state) {
        double s = guest_copy_seconds(split);
        if (s < 0) {
            state.SkipWithError("the guest did not print both markers");
            return;
        }
        state.SetIterationTime(s / kPasses);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kCopyBytes);
    state.SetLabel(split ? "two node back ends" : "one back end");
}
BENCHMARK(BM_GuestCopy)
    ->Arg(1)
    ->Arg(0)
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

// Both machines in turn, so that a change of the host's load touches both
// alike: the split machine's time over the one back end's.
void BM_SplitAgainstOneBackend(benchmark::State &state)
{
    if (kernel_path().empty()) {
        state.SkipWithError("nasm could not build the guest program");
        return;
    }
    double split = 0, one = 0;
    for (auto _ : state) {
        double a = guest_copy_seconds(true);
        double b = guest_copy_seconds(false);
        if (a < 0 || b < 0) {
            state.SkipWithError("the guest did not print both markers");
            return;
        }
        split += a;
        one += b;
        state.SetIterationTime((a + b) / kPasses);
    }
    state.counters["split_over_one"] = split / one;
}
BENCHMARK(BM_SplitAgainstOneBackend)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_HostMemcpy(benchmark::State &state)
{
    std::vector<uint8_t> src(kCopyBytes, 0x5a), dst(kCopyBytes);
    for (auto _ : state) {
        memcpy(dst.data(), src.data(), kCopyBytes);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kCopyBytes);
}
BENCHMARK(BM_HostMemcpy)->Unit(benchmark::kMillisecond);

} // namespace
