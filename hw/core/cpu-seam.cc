// The calling thread's vCPU; no vCPU thread exists until the CPU core does.
#include "util/osdep.h"
#include "hw/core/cpu.h"

thread_local CPUState *current_cpu;
