// The JIT accelerator's vCPU threads: what the multi-threaded and the
// round-robin thread functions share.
#pragma once

#include "util/osdep.h"
#include "util/notify.h"

typedef struct CPUState CPUState;
typedef struct AccelOpsClass AccelOpsClass;

// Runs the vCPU once with the engine (without the BZL); the exit code.
int tcg_cpu_exec(CPUState *cpu);
// The first steps of a vCPU thread, until the BZL is held and the vCPU
// is marked created.  FORCE_RCU is registered with its CPU set.
typedef struct TCGForceRcuNotifier {
    Notifier notifier = {};
    CPUState *cpu = nullptr;
} TCGForceRcuNotifier;
void tcg_vcpu_thread_begin(CPUState *cpu, TCGForceRcuNotifier *force_rcu);
// The last steps: signals the end, releases the BZL, leaves RCU.
void tcg_vcpu_thread_end(CPUState *cpu, TCGForceRcuNotifier *force_rcu);
// Handles what the run returned (BZL held); true when it ends a pass.
bool tcg_handle_exit(CPUState *cpu, int r);

void mttcg_start_vcpu_thread(CPUState *cpu);
void mttcg_kick_vcpu_thread(CPUState *cpu);
void rr_start_vcpu_thread(CPUState *cpu);
void rr_kick_vcpu_thread(CPUState *cpu);
// The vCPU the round-robin thread runs now, or null (published by it).
CPUState *rr_current_cpu(void);
// Whether the round-robin kick timer exists (tests).
bool rr_kick_timer_created(void);

void tcg_handle_interrupt(CPUState *cpu, int mask);
int tcg_insert_breakpoint(CPUState *cpu, int type, uint64_t addr, uint64_t len);
int tcg_remove_breakpoint(CPUState *cpu, int type, uint64_t addr, uint64_t len);
void tcg_remove_all_breakpoints(CPUState *cpu);
