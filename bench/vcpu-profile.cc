// What sampling costs the sampled thread, as the vCPU profiler samples it.
//
// BM_SampledComputeLoop: a thread started by the layer runs a fixed compute
// loop, round by round once alone and once while another thread stops it
// about once a millisecond (Sleep(1), SuspendThread, GetThreadContext, a
// copy of 512 bytes of its stack, ResumeThread).  "ratio" is the time
// alone over the time sampled, so 1 means free; "goal" is the least ratio
// wanted (sampling slows the loop by at most 3%).
//
// BM_SuspendRoundTrip: one suspend, context read and resume of a spinning
// thread against one futex wake-and-wait round trip between two threads,
// both measured in the same run.  "ratio" is the suspension's time over the
// futex round trip's; "goal" is the most wanted (5).
#include "util/osdep.h"
#include "compat/win32/win32.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>

namespace
{

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0)
{
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

struct Loop {
    std::atomic<int> go{0};   // round number to run
    std::atomic<int> done{0}; // last round finished
    std::atomic<int> quit{0};
    std::atomic<uint64_t> sink{0};
    double last_seconds = 0;
};

constexpr uint64_t loop_iterations = 100'000'000;

unsigned compute_thread(void *arg)
{
    auto *l = static_cast<Loop *>(arg);
    int round = 0;
    while (!l->quit.load()) {
        if (l->go.load() == round) {
            Sleep(0);
            continue;
        }
        round = l->go.load();
        auto t0 = Clock::now();
        uint64_t x = 1, y = 3;
        for (uint64_t i = 0; i < loop_iterations; i++) {
            x = x * 6364136223846793005ull + y;
            y ^= x >> 17;
            __asm__ volatile("" : "+r"(x), "+r"(y));
        }
        l->sink += x + y;
        l->last_seconds = seconds_since(t0);
        l->done.store(round);
    }
    return 0;
}

struct Sampler {
    HANDLE target = nullptr;
    const NT_TIB *tib = nullptr;
    std::atomic<int> running{0};
    std::atomic<uint64_t> samples{0};
};

unsigned sampler_thread(void *arg)
{
    auto *s = static_cast<Sampler *>(arg);
    uint64_t stack[64];
    while (s->running.load()) {
        Sleep(1);
        if (SuspendThread(s->target) == (DWORD)-1) {
            continue;
        }
        CONTEXT ctx;
        ctx.ContextFlags = CONTEXT_CONTROL;
        if (GetThreadContext(s->target, &ctx) && (ctx.Rsp & 7) == 0 &&
            ctx.Rsp >= (uintptr_t)s->tib->StackLimit &&
            ctx.Rsp + sizeof(stack) <= (uintptr_t)s->tib->StackBase) {
            const volatile uint64_t *from = reinterpret_cast<const uint64_t *>(ctx.Rsp);
            for (size_t i = 0; i < 64; i++) {
                stack[i] = from[i];
            }
        }
        ResumeThread(s->target);
        s->samples++;
    }
    benchmark::DoNotOptimize(stack);
    return 0;
}

const NT_TIB *tib_of(HANDLE thread)
{
    THREAD_BASIC_INFORMATION tbi = {};
    if (NtQueryInformationThread(thread, ThreadBasicInformation, &tbi, sizeof(tbi), nullptr) != 0) {
        return nullptr;
    }
    return static_cast<const NT_TIB *>(tbi.TebBaseAddress);
}

void BM_SampledComputeLoop(benchmark::State &state)
{
    Loop loop;
    unsigned tid = 0;
    HANDLE worker = (HANDLE)_beginthreadex(nullptr, 0, compute_thread, &loop, 0, &tid);
    HANDLE target = OpenThread(
        THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT | THREAD_QUERY_INFORMATION, FALSE, tid);
    Sampler sampler;
    sampler.target = target;
    sampler.tib = tib_of(target);
    if (!sampler.tib) {
        state.SkipWithError("no thread information block");
    }
    double alone = 0, sampled = 0;
    int round = 0;
    auto run_round = [&]() {
        loop.go.store(++round);
        while (loop.done.load() != round) {
            Sleep(1);
        }
        return loop.last_seconds;
    };
    for (auto _ : state) {
        alone += run_round();
        sampler.running = 1;
        HANDLE h = (HANDLE)_beginthreadex(nullptr, 0, sampler_thread, &sampler, 0, nullptr);
        sampled += run_round();
        sampler.running = 0;
        WaitForSingleObject(h, INFINITE);
        CloseHandle(h);
    }
    loop.quit = 1;
    WaitForSingleObject(worker, INFINITE);
    CloseHandle(worker);
    CloseHandle(target);
    state.counters["samples/s"] = sampled > 0 ? double(sampler.samples.load()) / sampled : 0;
    state.counters["ratio"] = sampled > 0 ? alone / sampled : 0;
    state.counters["goal"] = 0.97;
}
BENCHMARK(BM_SampledComputeLoop)->Iterations(5)->Unit(benchmark::kMillisecond);

struct PingPong {
    uint32_t word = 0; // odd: the partner's turn
    std::atomic<int> quit{0};
};

unsigned partner_thread(void *arg)
{
    auto *p = static_cast<PingPong *>(arg);
    for (;;) {
        uint32_t even = __atomic_load_n(&p->word, __ATOMIC_ACQUIRE);
        if (p->quit.load()) {
            return 0;
        }
        if (!(even & 1)) {
            WaitOnAddress(&p->word, &even, sizeof(even), 100);
            continue;
        }
        __atomic_store_n(&p->word, even + 1, __ATOMIC_RELEASE);
        WakeByAddressSingle(&p->word);
    }
}

unsigned spin_thread(void *arg)
{
    auto *quit = static_cast<std::atomic<int> *>(arg);
    while (!quit->load()) {
    }
    return 0;
}

void BM_SuspendRoundTrip(benchmark::State &state)
{
    constexpr int rounds = 2000;
    PingPong pp;
    HANDLE partner = (HANDLE)_beginthreadex(nullptr, 0, partner_thread, &pp, 0, nullptr);
    std::atomic<int> quit{0};
    unsigned tid = 0;
    HANDLE spinner = (HANDLE)_beginthreadex(nullptr, 0, spin_thread, &quit, 0, &tid);
    HANDLE target = OpenThread(THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT, FALSE, tid);
    double futex_s = 0, suspend_s = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        for (int i = 0; i < rounds; i++) {
            uint32_t mine = __atomic_load_n(&pp.word, __ATOMIC_ACQUIRE);
            __atomic_store_n(&pp.word, mine + 1, __ATOMIC_RELEASE);
            WakeByAddressSingle(&pp.word);
            uint32_t odd = mine + 1;
            while (__atomic_load_n(&pp.word, __ATOMIC_ACQUIRE) == odd) {
                WaitOnAddress(&pp.word, &odd, sizeof(odd), 100);
            }
        }
        futex_s += seconds_since(t0);
        t0 = Clock::now();
        for (int i = 0; i < rounds; i++) {
            if (SuspendThread(target) == (DWORD)-1) {
                state.SkipWithError("suspend failed");
                break;
            }
            CONTEXT ctx;
            ctx.ContextFlags = CONTEXT_CONTROL;
            GetThreadContext(target, &ctx);
            ResumeThread(target);
        }
        suspend_s += seconds_since(t0);
    }
    pp.quit = 1;
    WakeByAddressSingle(&pp.word);
    WaitForSingleObject(partner, INFINITE);
    quit = 1;
    WaitForSingleObject(spinner, INFINITE);
    CloseHandle(partner);
    CloseHandle(spinner);
    CloseHandle(target);
    double n = double(state.iterations()) * rounds;
    state.counters["futex_round_trip_ns"] = futex_s / n * 1e9;
    state.counters["suspend_round_trip_ns"] = suspend_s / n * 1e9;
    state.counters["ratio"] = futex_s > 0 ? suspend_s / futex_s : 0;
    state.counters["goal"] = 5;
}
BENCHMARK(BM_SuspendRoundTrip)->Iterations(5)->Unit(benchmark::kMillisecond);

} // namespace
