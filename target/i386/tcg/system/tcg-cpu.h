// The code generator's class for x86 CPUs: each CPU's "cpu-memory" and
// "cpu-smm" address spaces, and the SMRAM window over the latter once the
// machine is complete.
#pragma once

#include "target/i386/cpu.h"

#define TYPE_TCG_ACCEL_I386_CPU "tcg-accel-i386-cpu"

typedef struct Error Error;

bool tcg_cpu_realizefn(CPUState *cs, Error **errp);
// Adds the SMRAM overlay when the machine has "/machine/smram".
void tcg_cpu_machine_done(Notifier *n, void *unused);
void x86_tcg_cpu_instance_init(CPUState *cs);
