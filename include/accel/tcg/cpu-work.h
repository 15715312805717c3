// Work run on a vCPU's own thread: queued by any thread, run by the vCPU
// at its wait point with the BZL held; safe work, run with every other
// vCPU out of guest code; exclusive sections and the hand-shake that every
// run of guest code takes part in.
#pragma once

#include "util/osdep.h"

typedef struct CPUState CPUState;

typedef union {
    int host_int;
    uint64_t host_ulong;
    void *host_ptr;
} run_on_cpu_data;

#define RUN_ON_CPU_HOST_PTR(p) ((run_on_cpu_data){.host_ptr = (p)})
#define RUN_ON_CPU_HOST_INT(i) ((run_on_cpu_data){.host_int = (i)})
#define RUN_ON_CPU_NULL RUN_ON_CPU_HOST_PTR(nullptr)

typedef void (*run_on_cpu_func)(CPUState *cpu, run_on_cpu_data data);

// First vCPU of the list of all vCPUs, or null while none exists.
CPUState *cpus_queue_first(void);
// Queues FUNC as work for the vCPU's thread and returns at once.
void async_run_on_cpu(CPUState *cpu, run_on_cpu_func func, run_on_cpu_data data);
// Queues FUNC to run inside an exclusive section (no vCPU in guest code).
void async_safe_run_on_cpu(CPUState *cpu, run_on_cpu_func func, run_on_cpu_data data);
// Runs FUNC on the vCPU's thread and waits for it (with the BZL held).
void run_on_cpu(CPUState *cpu, run_on_cpu_func func, run_on_cpu_data data);
// The same, waiting with MUTEX (the lock the caller holds).
typedef struct ZuvoMutex ZuvoMutex;
void do_run_on_cpu(CPUState *cpu, run_on_cpu_func func, run_on_cpu_data data, ZuvoMutex *mutex);
// Runs the vCPU's queued items (on its thread, BZL held).
void process_queued_cpu_work(CPUState *cpu);
// Discards the queue; items queued without waiting are freed, and the
// callers waiting for the others are woken as if their work had run.
void free_queued_cpu_work(CPUState *cpu);
bool cpu_work_queue_empty(CPUState *cpu);
void zuvo_init_cpu_list(void);

// Protects the list of vCPUs and the exclusive-section state.
typedef struct ZuvoMutex ZuvoMutex;
extern ZuvoMutex zuvo_cpu_list_lock;

// Enter and leave an exclusive section from a vCPU thread (current_cpu,
// not running guest code).  Sections of one vCPU nest.
void start_exclusive(void);
void end_exclusive(void);
// Bracket every run of guest code.
void cpu_exec_start(CPUState *cpu);
void cpu_exec_end(CPUState *cpu);

struct zuvo_work_item {
    zuvo_work_item *node = nullptr;
    run_on_cpu_func func = nullptr;
    run_on_cpu_data data = {};
    bool free = false;
    bool exclusive = false;
    bool done = false;
};
