// One host thread per vCPU, "CPU <index>/TCG": each runs its vCPU whenever
// it may, with the BZL released while guest code runs.
#include "util/osdep.h"
#include "accel/tcg/tcg-accel-ops.h"
#include "accel/tcg/cpu-exec.h"
#include "accel/tcg/cpu-work.h"
#include "accel/tcg/icount.h"
#include "hw/core/boards.h"
#include "hw/core/cpu.h"
#include "system/bzl.h"
#include "system/cpus.h"
#include "util/thread.h"

static void do_nothing(CPUState *, run_on_cpu_data) {}

// An empty work item makes the vCPU leave guest code, and so its RCU read
// section, at once.
static void mttcg_force_rcu(Notifier *notify, void *)
{
    CPUState *cpu = container_of(notify, TCGForceRcuNotifier, notifier)->cpu;
    async_run_on_cpu(cpu, do_nothing, RUN_ON_CPU_NULL);
}

static void *mttcg_cpu_thread_fn(void *arg)
{
    CPUState *cpu = static_cast<CPUState *>(arg);
    TCGForceRcuNotifier force_rcu;

    assert(tcg_allowed && "(tcg_allowed)");
    assert(!use_icount && "!icount_enabled()");
    force_rcu.notifier.notify = mttcg_force_rcu;
    tcg_vcpu_thread_begin(cpu, &force_rcu);

    do {
        zuvo_process_cpu_events(cpu);
        if (cpu_can_run(cpu)) {
            bzl_unlock();
            int r = tcg_cpu_exec(cpu);
            bzl_lock();
            tcg_handle_exit(cpu, r);
        }
    } while (!cpu->unplug || cpu_can_run(cpu));

    tcg_vcpu_thread_end(cpu, &force_rcu);
    return nullptr;
}

void mttcg_kick_vcpu_thread(CPUState *cpu)
{
    tcg_kick_vcpu_thread(cpu);
}

void mttcg_start_vcpu_thread(CPUState *cpu)
{
    char thread_name[16];
    assert(tcg_allowed && "tcg_enabled()");

    uint32_t cflags = 0;
    if (current_machine && current_machine->smp.max_cpus > 1) {
        cflags |= CF_MULTI_THREADED;
    }
    if (use_icount) {
        cflags |= CF_ICOUNT;
    }
    if (cpu->cluster_index > 0) {
        cflags |= uint32_t(cpu->cluster_index) << CF_CLUSTER_SHIFT;
    }
    tcg_cflags_set(cpu, cflags);

    cpu->thread = g_new0(ZuvoThread, 1);
    cpu->halt_cond = g_new0(ZuvoCond, 1);
    zuvo_cond_init(cpu->halt_cond);
    // The kernel keeps 15 characters of the name.
    snprintf(thread_name, sizeof(thread_name), "CPU %d/TCG", cpu->cpu_index);
    zuvo_thread_create(cpu->thread, thread_name, mttcg_cpu_thread_fn, cpu, ZUVO_THREAD_JOINABLE);
}
