// Cross-vCPU work.
#pragma once

#include "util/osdep.h"

typedef struct CPUState CPUState;

typedef union {
    int host_int;
    uint64_t host_ulong;
    void *host_ptr;
} run_on_cpu_data;

#define RUN_ON_CPU_HOST_PTR(p) ((run_on_cpu_data){ .host_ptr = (p) })
#define RUN_ON_CPU_NULL RUN_ON_CPU_HOST_PTR(nullptr)

typedef void (*run_on_cpu_func)(CPUState *cpu, run_on_cpu_data data);

// First vCPU of the list of all vCPUs, or null while none exists.
CPUState *cpus_queue_first(void);
// Queues FUNC as work for the vCPU's thread and returns at once.
void async_run_on_cpu(CPUState *cpu, run_on_cpu_func func, run_on_cpu_data data);
// Runs FUNC on the vCPU's thread and waits for it.
void run_on_cpu(CPUState *cpu, run_on_cpu_func func, run_on_cpu_data data);
