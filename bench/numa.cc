// Guest memory bandwidth with the RAM split over two NUMA node back ends
// against one back end: a static 32-bit program (a Multiboot kernel, built
// here with nasm) copies 64 MiB from 16 MiB to 80 MiB, so that with two
// 80 MiB nodes the copy's destination crosses into the second node; the
// real program runs it, and the time between the markers the guest prints
// on COM1 before and after its copies is the copy's.  Host memcpy of the
// same size for scale.  Goal: the split costs nothing measurable (within
// 2 %), see "split_over_one" of BM_SplitAgainstOneBackend (interleaved
// pairs on pinned CPUs at several address layouts).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "bench-tmpdir.h"

extern char **environ;

namespace
{

constexpr uint32_t kCopyBytes = 64u << 20;
constexpr int kPasses = 48;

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
    mov ecx, (DST + BYTES - 0x1000000) / 4
    mov eax, 0x5a5a5a5a
    cld
    rep stosd
    mov al, 'S'
    call marker
    mov ebx, PASSES
.pass:
    mov esi, 0x1000000
    mov edi, DST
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

// Where the copy's destination starts: 80 MiB (the second node's first
// byte) moved up by LAYOUT times 1 MiB + 4 KiB, so that the source and the
// destination are not always a large power of two apart.
constexpr int kLayouts = 4;

uint32_t destination(int layout)
{
    return 0x5000000u + uint32_t(layout) * 0x101000u;
}

const std::string &kernel_path(int layout = 0)
{
    static std::string paths[kLayouts];
    static bool built[kLayouts];
    if (!built[layout]) {
        built[layout] = true;
        std::string dir = bench_tmpdir();
        std::string src = dir + "/copy" + std::to_string(layout) + ".asm";
        std::string bin = dir + "/copy" + std::to_string(layout) + ".bin";
        std::ofstream(src) << "%define PASSES " << kPasses << "\n%define BYTES " << kCopyBytes
                           << "\n%define DST " << destination(layout) << "\n"
                           << kernel_source;
        std::string cmd = "nasm -f bin -o " + bin + " " + src;
        paths[layout] = system(cmd.c_str()) == 0 ? bin : std::string();
    }
    return paths[layout];
}

std::vector<std::string> machine_args(bool split, int layout)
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
                                  kernel_path(layout)};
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
double guest_copy_seconds(bool split, int layout = 0)
{
    std::vector<std::string> args = machine_args(split, layout);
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

// The split machine's copy time over the one back end's, made steady
// enough for a 2 % goal. A single address layout is not enough: how the
// source and destination fall relative to each other in the host's
// mappings moves the ratio by several per cent either way on its own (one
// back end keeps them exactly 64 MiB apart, two back ends do not), so the
// copy runs at kLayouts destinations and the result is the geometric mean
// of the per-layout medians. Each layout gets kPairsPerLayout pairs of
// runs; the pairs go round the layouts, each layout's pairs alternate which
// machine runs first, so that a drift of the host's load touches both
// alike; every run is pinned to the same two host CPUs (the program
// inherits the affinity).
constexpr int kPairsPerLayout = 6;

// Idle time of every CPU from /proc/stat (clock ticks), by CPU number.
std::vector<long long> cpu_idle_ticks()
{
    std::vector<long long> idle;
    std::ifstream stat("/proc/stat");
    std::string name;
    while (stat >> name) {
        long long v[5] = {};
        if (name.size() > 3 && name.compare(0, 3, "cpu") == 0) {
            int cpu = atoi(name.c_str() + 3);
            stat >> v[0] >> v[1] >> v[2] >> v[3] >> v[4]; // user nice system idle iowait
            if (cpu >= 0 && cpu < CPU_SETSIZE) {
                if (int(idle.size()) <= cpu) {
                    idle.resize(cpu + 1, -1);
                }
                idle[cpu] = v[3] + v[4];
            }
        }
        stat.ignore(1 << 16, '\n');
    }
    return idle;
}

// Pins this process (and so the programs it starts) to the two CPUs it may
// use that were idlest over a short look at the host; returns them as text
// for the label, or "unpinned".
std::string pin_to_two_cpus()
{
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof(allowed), &allowed) != 0) {
        return "unpinned";
    }
    std::vector<long long> before = cpu_idle_ticks();
    usleep(500 * 1000);
    std::vector<long long> after = cpu_idle_ticks();
    std::vector<std::pair<long long, int>> by_idle;
    for (int c = 0; c < CPU_SETSIZE; c++) {
        if (CPU_ISSET(c, &allowed)) {
            bool known = c < int(before.size()) && c < int(after.size()) && before[c] >= 0;
            by_idle.push_back({known ? after[c] - before[c] : 0, c});
        }
    }
    std::stable_sort(by_idle.begin(), by_idle.end(),
                     [](const auto &a, const auto &b) { return a.first > b.first; });
    cpu_set_t pinned;
    CPU_ZERO(&pinned);
    std::string text = "CPUs";
    for (size_t i = 0; i < by_idle.size() && i < 2; i++) {
        CPU_SET(by_idle[i].second, &pinned);
        text += " " + std::to_string(by_idle[i].second);
    }
    if (by_idle.empty() || sched_setaffinity(0, sizeof(pinned), &pinned) != 0) {
        return "unpinned";
    }
    return text;
}

// Restores the affinity saved at construction.
struct AffinityGuard {
    cpu_set_t saved;
    bool ok = sched_getaffinity(0, sizeof(saved), &saved) == 0;
    ~AffinityGuard()
    {
        if (ok) {
            sched_setaffinity(0, sizeof(saved), &saved);
        }
    }
};

double quantile(std::vector<double> v, double q)
{
    std::sort(v.begin(), v.end());
    double pos = q * double(v.size() - 1);
    size_t lo = size_t(pos);
    size_t hi = std::min(lo + 1, v.size() - 1);
    return v[lo] + (v[hi] - v[lo]) * (pos - double(lo));
}

void BM_SplitAgainstOneBackend(benchmark::State &state)
{
    for (int l = 0; l < kLayouts; l++) {
        if (kernel_path(l).empty()) {
            state.SkipWithError("nasm could not build the guest program");
            return;
        }
    }
    AffinityGuard guard;
    std::string pinned = pin_to_two_cpus();
    // One unmeasured run of each, so that both start from a warm page cache.
    if (guest_copy_seconds(true) < 0 || guest_copy_seconds(false) < 0) {
        state.SkipWithError("the guest did not print both markers");
        return;
    }
    std::vector<double> ratios[kLayouts];
    for (auto _ : state) {
        double total = 0;
        for (int i = 0; i < kPairsPerLayout * kLayouts; i++) {
            int layout = i % kLayouts;
            bool split_first = (i / kLayouts) % 2 == 0;
            double first = guest_copy_seconds(split_first, layout);
            double second = guest_copy_seconds(!split_first, layout);
            if (first < 0 || second < 0) {
                state.SkipWithError("the guest did not print both markers");
                return;
            }
            double split = split_first ? first : second;
            double one = split_first ? second : first;
            ratios[layout].push_back(split / one);
            total += first + second;
        }
        state.SetIterationTime(total / kPasses);
    }
    double log_sum = 0;
    for (int l = 0; l < kLayouts; l++) {
        double median = quantile(ratios[l], 0.5);
        log_sum += std::log(median);
        state.counters["layout" + std::to_string(l)] = median;
        state.counters["layout" + std::to_string(l) + "_iqr"] =
            quantile(ratios[l], 0.75) - quantile(ratios[l], 0.25);
    }
    state.counters["split_over_one"] = std::exp(log_sum / kLayouts);
    state.SetLabel(std::to_string(kPairsPerLayout) + " interleaved pairs at each of " +
                   std::to_string(kLayouts) + " layouts, " + pinned);
}
BENCHMARK(BM_SplitAgainstOneBackend)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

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
