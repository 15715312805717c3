// The event-only vCPU thread of accelerators that run no guest code.
#include "util/osdep.h"
#include "accel/dummy-cpus.h"
#include "compat/win32/thread.h"
#include "hw/core/cpu.h"
#include "system/bzl.h"
#include "system/cpus.h"
#include "util/host-facts.h"
#include "util/rcu.h"
#include "util/thread.h"

static void *dummy_cpu_thread_fn(void *arg)
{
    CPUState *cpu = static_cast<CPUState *>(arg);

    rcu_register_thread();
    bzl_lock();
    cpu->thread_id = GetCurrentThreadId();
    current_cpu = cpu;
    cpu_thread_signal_created(cpu);
    zuvo_guest_random_seed_thread_part2(cpu->random_seed);

    do {
        zuvo_process_cpu_events(cpu);
        bzl_unlock();
        zuvo_sem_wait(cpu->sem);
        bzl_lock();
    } while (!cpu->unplug);

    bzl_unlock();
    rcu_unregister_thread();
    return nullptr;
}

void dummy_start_vcpu_thread(CPUState *cpu)
{
    char thread_name[16];
    cpu->thread = g_new0(ZuvoThread, 1);
    cpu->halt_cond = g_new0(ZuvoCond, 1);
    zuvo_cond_init(cpu->halt_cond);
    cpu->sem = g_new0(ZuvoSemaphore, 1);
    // The new thread first takes the BZL, which the caller holds, so the
    // semaphore is ready before the thread can wait on it.
    snprintf(thread_name, sizeof(thread_name), "CPU %d/DUMMY", cpu->cpu_index);
    zuvo_thread_create(cpu->thread, thread_name, dummy_cpu_thread_fn, cpu, ZUVO_THREAD_JOINABLE);
    zuvo_sem_init(cpu->sem, 0);
}
