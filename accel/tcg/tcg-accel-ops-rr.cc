// One host thread, "ALL CPUs/TCG", runs every vCPU in turn.  It publishes
// the vCPU it runs so that the kick timer (on the main loop, with more than
// one vCPU) stops exactly that one and the next gets its turn.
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

// The first vCPU found unplugged that cannot run leaves the rotation.
static void rr_deal_with_unplugged_cpus(void)
{
    CPUState *cpu;
    CPU_FOREACH(cpu)
    {
        if (cpu->unplug && !cpu_can_run(cpu)) {
            cpu_thread_signal_destroyed(cpu);
            break;
        }
    }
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
    return cpu;
}

static void *rr_cpu_thread_fn(void *arg)
{
    CPUState *cpu = static_cast<CPUState *>(arg);
    TCGForceRcuNotifier force_rcu;

    assert(tcg_allowed && "tcg_enabled()");
    force_rcu.notifier.notify = rr_force_rcu;
    tcg_vcpu_thread_begin(cpu, &force_rcu);

    // Wait for the machine to start, running queued work meanwhile.
    while (cpus_queue_first()->stopped) {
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
        rr_wait_io_event();
        rr_deal_with_unplugged_cpus();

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
