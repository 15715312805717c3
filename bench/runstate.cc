// Run control's hot paths against their host floor: reading the virtual
// CPU clock (against CLOCK_MONOTONIC), an uncontended BZL lock and unlock
// (against a plain mutex), taking the BZL from a thread that holds it for a
// few microseconds at a time (as the main loop and a vCPU hand it to each
// other), and waking a halted vCPU thread into guest code (against an
// eventfd ping-pong between two threads).
#include "util/osdep.h"
#include "hw/core/cpu.h"
#include "system/bzl.h"
#include "system/cpu-timers.h"
#include "system/cpus.h"
#include "system/runstate.h"
#include "util/atomic.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "util/thread.h"

#include <benchmark/benchmark.h>

#include <pthread.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

namespace
{

void BM_CpuGetClock(benchmark::State &state)
{
    cpu_enable_ticks();
    for (auto _ : state) {
        benchmark::DoNotOptimize(cpu_get_clock());
    }
    cpu_disable_ticks();
}
BENCHMARK(BM_CpuGetClock);

void BM_ClockGettimeMonotonic(benchmark::State &state)
{
    for (auto _ : state) {
        struct timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        benchmark::DoNotOptimize(ts);
    }
}
BENCHMARK(BM_ClockGettimeMonotonic);

void BM_BzlLockUnlock(benchmark::State &state)
{
    for (auto _ : state) {
        bzl_lock();
        bzl_unlock();
    }
}
BENCHMARK(BM_BzlLockUnlock);

void BM_PthreadMutexLockUnlock(benchmark::State &state)
{
    static pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
    for (auto _ : state) {
        pthread_mutex_lock(&m);
        pthread_mutex_unlock(&m);
    }
}
BENCHMARK(BM_PthreadMutexLockUnlock);

// Busy work of about N microseconds.
void spin_for_us(int64_t n)
{
    int64_t end = g_get_monotonic_time() + n;
    while (g_get_monotonic_time() < end) {
        __builtin_ia32_pause();
    }
}

// Another thread keeps taking the BZL for 5 us, letting it go for 5 us;
// each iteration takes it once.  The time over the 5 us is the hand-off.
void BM_BzlFromABusyHolder(benchmark::State &state)
{
    static bool stop;
    zatomic_set(&stop, false);
    pthread_t t;
    pthread_create(
        &t, nullptr,
        [](void *) -> void * {
            while (!zatomic_read(&stop)) {
                bzl_lock();
                spin_for_us(5);
                bzl_unlock();
                spin_for_us(5);
            }
            return nullptr;
        },
        nullptr);
    for (auto _ : state) {
        bzl_lock();
        bzl_unlock();
        // Let the holder take it again before the next round.
        spin_for_us(2);
    }
    zatomic_set(&stop, true);
    pthread_join(t, nullptr);
}
BENCHMARK(BM_BzlFromABusyHolder)->UseRealTime();

// ---- Kick-to-run ----

struct BenchVcpu {
    CPUState cpu;
    ZuvoThread thread;
    ZuvoCond halt_cond;
    ZuvoSemaphore sem;
    int ran_fd = -1;
};
static_assert(offsetof(BenchVcpu, cpu) == 0);

// Runs for the life of the process.
[[noreturn]] void *bench_vcpu_thread(void *opaque)
{
    BenchVcpu *v = static_cast<BenchVcpu *>(opaque);
    CPUState *cpu = &v->cpu;
    bzl_lock();
    current_cpu = cpu;
    cpu_thread_signal_created(cpu);
    for (;;) {
        zuvo_process_cpu_events(cpu);
        if (!cpu_can_run(cpu)) {
            continue;
        }
        // The "guest" runs just long enough to say so, then halts again.
        cpu->halted = true;
        uint64_t one = 1;
        if (write(v->ran_fd, &one, sizeof(one)) != sizeof(one)) {
            abort();
        }
    }
}

void bench_create_vcpu_thread(CPUState *cpu)
{
    BenchVcpu *v = reinterpret_cast<BenchVcpu *>(cpu);
    zuvo_cond_init(&v->halt_cond);
    zuvo_sem_init(&v->sem, 0);
    cpu->halt_cond = &v->halt_cond;
    cpu->sem = &v->sem;
    cpu->thread = &v->thread;
    zuvo_thread_create(&v->thread, "CPU 0/BENCH", bench_vcpu_thread, v, ZUVO_THREAD_JOINABLE);
}

void bench_handle_interrupt(CPUState *cpu, int mask)
{
    generic_handle_interrupt(cpu, mask);
}

// One running machine with one halted vCPU, shared by every run of the
// benchmark (the framework calls it several times).
BenchVcpu *bench_vcpu(void)
{
    static BenchVcpu *v;
    if (v) {
        return v;
    }
    static AccelOpsClass ops;
    ops.create_vcpu_thread = bench_create_vcpu_thread;
    ops.handle_interrupt = bench_handle_interrupt;
    zuvo_init_main_loop(&error_abort);
    runstate_init();
    cpus_register_accel(&ops);
    v = new BenchVcpu();
    v->ran_fd = eventfd(0, 0);
    v->cpu.halted = true;
    bzl_lock();
    cpu_list_add(&v->cpu);
    zuvo_init_vcpu(&v->cpu);
    vm_start();
    bzl_unlock();
    return v;
}

void BM_KickHaltedVcpuToRun(benchmark::State &state)
{
    BenchVcpu *v = bench_vcpu();
    uint64_t value;
    for (auto _ : state) {
        bzl_lock();
        v->cpu.halted = false;
        zuvo_cpu_kick(&v->cpu);
        bzl_unlock();
        if (read(v->ran_fd, &value, sizeof(value)) != sizeof(value)) {
            abort();
        }
    }
}
BENCHMARK(BM_KickHaltedVcpuToRun)->UseRealTime();

void BM_EventfdPingPong(benchmark::State &state)
{
    static int ping, pong;
    ping = eventfd(0, 0);
    pong = eventfd(0, 0);
    pthread_t t;
    pthread_create(
        &t, nullptr,
        [](void *) -> void * {
            uint64_t v;
            while (read(ping, &v, sizeof(v)) == sizeof(v) && v != 2) {
                v = 1;
                if (write(pong, &v, sizeof(v)) != sizeof(v)) {
                    abort();
                }
            }
            return nullptr;
        },
        nullptr);
    uint64_t v = 1;
    for (auto _ : state) {
        v = 1;
        if (write(ping, &v, sizeof(v)) != sizeof(v) || read(pong, &v, sizeof(v)) != sizeof(v)) {
            abort();
        }
    }
    v = 2;
    if (write(ping, &v, sizeof(v)) != sizeof(v)) {
        abort();
    }
    pthread_join(t, nullptr);
    close(ping);
    close(pong);
}
BENCHMARK(BM_EventfdPingPong)->UseRealTime();

} // namespace
