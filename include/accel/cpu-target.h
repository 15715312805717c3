// The vCPU services every accelerator shares: the single-step switch and
// the fatal CPU abort.
#pragma once

#include "util/osdep.h"

typedef struct CPUState CPUState;

// Changes the vCPU's single-step flags and tells the accelerator.
void cpu_single_step(CPUState *cpu, int flags);
// Reports the message and the vCPU's registers, then aborts the process.
[[noreturn]] void cpu_abort(CPUState *cpu, const char *fmt, ...) G_GNUC_PRINTF_CHECK(2, 3);
