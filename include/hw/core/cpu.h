// The vCPU record as the memory API reads it, until the CPU core exists.
#pragma once

#include "util/osdep.h"

typedef struct CPUState {
    int cpu_index = 0;
} CPUState;

// The vCPU the calling thread runs, or null outside vCPU threads.
extern thread_local CPUState *current_cpu;
