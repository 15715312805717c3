// Leaving a helper for the CPU's execution loop, as the helpers need it until
// the execution engine exists.  A loop (or a test standing in for one) runs
// its body inside cpu_loop_run; cpu_loop_exit jumps back to it.  No
// translated code exists yet, so there is never guest state to restore from
// a host return address: cpu_restore_state finds nothing, and
// cpu_loop_exit_restore behaves as cpu_loop_exit.
#pragma once

#include "hw/core/cpu.h"

// Kind of a guest memory access.
typedef enum MMUAccessType {
    MMU_DATA_LOAD = 0,
    MMU_DATA_STORE = 1,
    MMU_INST_FETCH = 2,
} MMUAccessType;

#define EXCP_INTERRUPT 0x10000 // async interruption
#define EXCP_HLT 0x10001       // stop the CPU's loop
#define EXCP_DEBUG 0x10002     // cpu stopped after a breakpoint or single step
#define EXCP_HALTED 0x10003    // cpu is halted (waiting for external event)

// Runs BODY (OPAQUE) on this thread; returns false when it returned normally,
// true when it left through cpu_loop_exit*.  Nests.
bool cpu_loop_run(CPUState *cpu, void (*body)(void *opaque), void *opaque);

// True when this thread runs inside cpu_loop_run.
bool cpu_loop_active(void);

// Unwinds to the innermost cpu_loop_run of this thread.  Without one the
// program stops with a message: no helper may leave outside a loop.
[[noreturn]] void cpu_loop_exit(CPUState *cpu);
// Restores the guest state of the instruction at host address RETADDR (when
// it lies in translated code) and unwinds.
[[noreturn]] void cpu_loop_exit_restore(CPUState *cpu, uintptr_t retaddr);
// Restores the guest state of the instruction at RETADDR; false when RETADDR
// is not in translated code.
bool cpu_restore_state(CPUState *cpu, uintptr_t retaddr);
