// The single-step switch and the fatal abort of a vCPU.
#include "util/osdep.h"
#include "accel/cpu-target.h"
#include "hw/core/cpu.h"
#include "replay/replay.h"
#include "system/accel-ops.h"
#include "system/cpus.h"
#include "util/log.h"
#include "trace/trace-accel.h"

// Condition-code state and floating-point registers.
#define CPU_ABORT_DUMP_FLAGS 0x60000

void cpu_single_step(CPUState *cpu, int flags)
{
    if (cpu->singlestep_flags == flags) {
        return;
    }
    trace_cpu_change_singlestep_flags(cpu->cpu_index, cpu->singlestep_flags, flags);
    cpu->singlestep_flags = flags;
    const AccelOpsClass *ops = cpus_get_accel();
    if (ops->update_guest_debug) {
        ops->update_guest_debug(cpu);
    }
}

static void cpu_abort_report(FILE *f, CPUState *cpu, const char *fmt, va_list ap)
{
    fprintf(f, "zuvo: fatal: ");
    vfprintf(f, fmt, ap);
    fprintf(f, "\n");
    if (cpu->cc && cpu->cc->dump_state) {
        cpu->cc->dump_state(cpu, f, CPU_ABORT_DUMP_FLAGS);
    }
}

void cpu_abort(CPUState *cpu, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    va_list ap2;
    va_copy(ap2, ap);
    cpu_abort_report(stderr, cpu, fmt, ap);
    fflush(stderr);
    if (zuvo_log_separate()) {
        FILE *logfile = zuvo_log_trylock();
        if (logfile) {
            cpu_abort_report(logfile, cpu, fmt, ap2);
            zuvo_log_unlock(logfile);
        }
    }
    va_end(ap2);
    va_end(ap);
    replay_finish();
    abort();
}
