// One host thread, "ALL CPUs/TCG", runs every vCPU in turn.  It publishes
// the vCPU it runs so that the kick timer (on the main loop, with more than
// one vCPU) stops exactly that one and the next gets its turn.  It lets go
// of each vCPU that is unplugged and ends with the last one, so that the
// removal of that one can join it; a vCPU plugged after that starts a new
// thread.
#include "util/osdep.h"
#include "accel/tcg/tcg-accel-ops.h"
#include "accel/tcg/cpu-exec.h"
#include "accel/tcg/cpu-work.h"
#include "accel/tcg/icount.h"
#include "hw/core/cpu.h"
#include "replay/replay.h"
#include "system/bzl.h"
#include "system/cpus.h"
#include "util/atomic.h"
#include "util/main-loop.h"
#include "util/thread.h"
#include "util/timer.h"
#include "plugins/plugin.h"

namespace
{
constexpr int64_t TCG_KICK_PERIOD = 100 * 1000 * 1000;

ZuvoThread *single_tcg_cpu_thread;
ZuvoCond *single_tcg_halt_cond;
CPUState *rr_running_cpu;
ZUVOTimer *rr_kick_vcpu_timer;
} // namespace

CPUState *rr_current_cpu(void)
{
    return zatomic_load_acquire(&rr_running_cpu);
}

bool rr_kick_timer_created(void)
{
    return rr_kick_vcpu_timer != nullptr;
}

// Stops the vCPU being run; repeated while another took its place.
static void rr_kick_next_cpu(void)
{
    CPUState *cpu;
    do {
        cpu = zatomic_load_acquire(&rr_running_cpu);
        if (cpu) {
            cpu_exit(cpu);
        }
        smp_mb();
    } while (cpu != zatomic_load_acquire(&rr_running_cpu));
}

static void rr_kick_thread(void *)
{
    timer_mod(rr_kick_vcpu_timer, zuvo_clock_get_ns(ZUVO_CLOCK_VIRTUAL) + TCG_KICK_PERIOD);
    rr_kick_next_cpu();
}

static void rr_start_kick_timer(void)
{
    // One vCPU has no one to make room for.
    CPUState *first = cpus_queue_first();
    if (!rr_kick_vcpu_timer && first && CPU_NEXT(first)) {
        rr_kick_vcpu_timer = timer_new_ns(ZUVO_CLOCK_VIRTUAL, rr_kick_thread, nullptr);
    }
    if (rr_kick_vcpu_timer && !timer_pending(rr_kick_vcpu_timer)) {
        timer_mod(rr_kick_vcpu_timer, zuvo_clock_get_ns(ZUVO_CLOCK_VIRTUAL) + TCG_KICK_PERIOD);
    }
}

static void rr_stop_kick_timer(void)
{
    if (rr_kick_vcpu_timer && timer_pending(rr_kick_vcpu_timer)) {
        timer_del(rr_kick_vcpu_timer);
    }
}

static void rr_wait_io_event(void)
{
    CPUState *cpu;
    bool slept = all_cpu_threads_idle();
    if (slept) {
        CPU_FOREACH(cpu)
        {
            zuvo_plugin_vcpu_idle_cb(cpu);
        }
    }
    while (all_cpu_threads_idle()) {
        rr_stop_kick_timer();
        zuvo_cond_wait_bzl(single_tcg_halt_cond);
    }
    if (slept) {
        CPU_FOREACH(cpu)
        {
            zuvo_plugin_vcpu_resume_cb(cpu);
        }
    }
    rr_start_kick_timer();
    CPU_FOREACH(cpu)
    {
        zuvo_process_cpu_events_common(cpu);
    }
}

// Lets go of every vCPU that is unplugged and can no longer run: each one
// is reported gone (created false), which is what the removal of a vCPU
// that shares the thread waits for.  A vCPU let go of stays on the list
// until its owner takes it off, so those no longer created are passed
// over.  Returns the last vCPU still to report when none is left to
// serve: the thread then ends, and reports it only on its way out, so
// that the removal joins a thread that is leaving.
static CPUState *rr_let_go_of_unplugged_cpus(void)
{
    CPUState *cpu, *leaving = nullptr;
    bool serving = false;
    CPU_FOREACH(cpu)
    {
        if (!cpu->created) {
            continue;
        }
        if (!cpu->unplug || cpu_can_run(cpu)) {
            serving = true;
            continue;
        }
        if (leaving) {
            cpu_thread_signal_destroyed(leaving);
        }
        leaving = cpu;
    }
    if (leaving && serving) {
        cpu_thread_signal_destroyed(leaving);
        leaving = nullptr;
    }
    return leaving;
}

// The number of vCPUs, counted again only when the list changed.
static int rr_cpu_count(void)
{
    static uint32_t last_gen_id = ~0u;
    static int cpu_count;
    uint32_t gen = cpu_list_generation_id_get();
    if (gen != last_gen_id) {
        cpu_count = 0;
        CPUState *cpu;
        CPU_FOREACH(cpu)
        {
            ++cpu_count;
        }
        last_gen_id = gen;
    }
    return cpu_count;
}

static void rr_force_rcu(Notifier *, void *)
{
    rr_kick_next_cpu();
}

// Runs vCPUs from CPU in list order until one has work or an exit
// request; returns where the pass stopped.
static CPUState *rr_run_pass(CPUState *cpu, int64_t cpu_budget)
{
    while (cpu && cpu_work_list_empty(cpu) && !zatomic_read(&cpu->exit_request)) {
        (void)zatomic_xchg(&rr_running_cpu, cpu);
        current_cpu = cpu;
        zuvo_clock_enable(ZUVO_CLOCK_VIRTUAL, (cpu->singlestep_flags & 0x4) == 0);
        if (cpu_can_run(cpu)) {
            bzl_unlock();
            if (use_icount) {
                icount_prepare_for_run(cpu, cpu_budget);
            }
            int r = tcg_cpu_exec(cpu);
            if (use_icount) {
                icount_process_data(cpu);
            }
            bzl_lock();
            if (tcg_handle_exit(cpu, r)) {
                break;
            }
        } else if (cpu->stop) {
            if (cpu->unplug) {
                cpu = CPU_NEXT(cpu);
            }
            break;
        }
        cpu = CPU_NEXT(cpu);
    }
    // The pass may stop at a vCPU let go of (one with work queued by its
    // removal, say): its owner frees it once the BZL is dropped, and the
    // loop holds the place it returns across that, so it is never one.
    while (cpu && !cpu->created) {
        cpu = CPU_NEXT(cpu);
    }
    return cpu;
}

// Ends the thread once it serves no vCPU, LEAVING being the last one.  A
// vCPU plugged from here on must not join this thread (nor wait on its
// halt condition): it starts a new one.  Both are dropped under the BZL in
// the same hold that chose to end, which a plug takes too.
static void rr_thread_end(CPUState *leaving, TCGForceRcuNotifier *force_rcu)
{
    rr_stop_kick_timer();
    single_tcg_cpu_thread = nullptr;
    single_tcg_halt_cond = nullptr;
    tcg_vcpu_thread_end(leaving, force_rcu);
}

static void *rr_cpu_thread_fn(void *arg)
{
    CPUState *cpu = static_cast<CPUState *>(arg);
    TCGForceRcuNotifier force_rcu;

    assert(tcg_allowed && "tcg_enabled()");
    force_rcu.notifier.notify = rr_force_rcu;
    tcg_vcpu_thread_begin(cpu, &force_rcu);

    // Wait for the machine to start, running queued work meanwhile; a vCPU
    // may be unplugged before it ever ran (a machine that fails to start).
    CPUState *leaving = nullptr;
    while (cpus_queue_first()->stopped) {
        leaving = rr_let_go_of_unplugged_cpus();
        if (leaving) {
            rr_thread_end(leaving, &force_rcu);
            return nullptr;
        }
        zuvo_cond_wait_bzl(single_tcg_halt_cond);
        CPU_FOREACH(cpu)
        {
            current_cpu = cpu;
            zuvo_process_cpu_events_common(cpu);
        }
    }
    rr_start_kick_timer();
    cpu = cpus_queue_first();
    zatomic_set(&cpu->exit_request, false);

    for (;;) {
        if (use_icount && all_cpu_threads_idle()) {
            // Only the main loop starts the warp that wakes idle vCPUs.
            zuvo_notify_event();
        }
        // A removal sets stop and unplug and kicks: a stopping vCPU is not
        // idle, so the wait below ends, the vCPU stops, and it is let go
        // of here.  A stopped vCPU counts as idle, so without this way out
        // the thread would wait on for good and the removal's join with it.
        rr_wait_io_event();
        leaving = rr_let_go_of_unplugged_cpus();
        if (leaving) {
            break;
        }
        if (cpu && !cpu->created) {
            // Its owner takes it off the list once the removal returns.
            cpu = nullptr;
        }

        // The replay mutex comes before the BZL.
        bzl_unlock();
        replay_mutex_lock();
        bzl_lock();
        int64_t cpu_budget = 0;
        if (use_icount) {
            int cpu_count = rr_cpu_count();
            icount_account_warp_timer();
            // Running due timers here is cheaper than waking the main loop.
            icount_handle_deadline();
            cpu_budget = icount_percpu_budget(cpu_count);
        }
        replay_mutex_unlock();

        if (!cpu) {
            cpu = cpus_queue_first();
        }
        cpu = rr_run_pass(cpu, cpu_budget);
        zatomic_set(&rr_running_cpu, nullptr);
        if (cpu && zatomic_read(&cpu->exit_request)) {
            zatomic_set(&cpu->exit_request, false);
        }
    }
    rr_thread_end(leaving, &force_rcu);
    return nullptr;
}

void rr_kick_vcpu_thread(CPUState *)
{
    CPUState *cpu;
    CPU_FOREACH(cpu)
    {
        tcg_kick_vcpu_thread(cpu);
    }
}

void rr_start_vcpu_thread(CPUState *cpu)
{
    uint32_t cflags = use_icount ? CF_ICOUNT : 0;
    if (cpu->cluster_index > 0) {
        cflags |= uint32_t(cpu->cluster_index) << CF_CLUSTER_SHIFT;
    }
    tcg_cflags_set(cpu, cflags);

    if (single_tcg_cpu_thread) {
        // Later vCPUs share the thread and its halt condition.
        cpu->thread = single_tcg_cpu_thread;
        cpu->halt_cond = single_tcg_halt_cond;
        cpu->thread_id = cpus_queue_first()->thread_id;
        cpu_neg(cpu)->can_do_io = true;
        cpu->created = true;
        return;
    }
    cpu->thread = g_new0(ZuvoThread, 1);
    cpu->halt_cond = g_new0(ZuvoCond, 1);
    zuvo_cond_init(cpu->halt_cond);
    single_tcg_cpu_thread = cpu->thread;
    single_tcg_halt_cond = cpu->halt_cond;
    zuvo_thread_create(cpu->thread, "ALL CPUs/TCG", rr_cpu_thread_fn, cpu, ZUVO_THREAD_JOINABLE);
}
