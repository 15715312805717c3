// What the stub needs of run control: whether the machine runs, stopping
// and starting it, resuming single CPUs, the run-state change handler and
// shutdown requests.
#pragma once

#include "util/osdep.h"

typedef struct CPUState CPUState;

bool gdb_machine_running(void);
// Stops the machine into the paused state (the handler hears it).
void gdb_stop_machine_paused(void);
void gdb_vm_start(void);
bool gdb_vm_prepare_start(bool step_pending);
bool gdb_runstate_needs_reset(void);
void gdb_cpu_resume(CPUState *cpu);
// Sets the single-step modes of CPU (0: off).
void gdb_cpu_single_step(CPUState *cpu, int flags);
void gdb_clock_enable(void);
void gdb_request_shutdown(int code);
// Registers gdb_vm_state_change as a run-state change handler.
bool gdb_register_vm_state_handler(void);
// Stops the machine into the debug state for a system call.
void gdb_syscall_handling(void);
int gdb_get_max_cpus(void);
bool gdb_can_reverse(void);
// Reverse step and continue of a replay: false when they cannot start;
// otherwise the machine runs and stops with a debug stop.
bool gdb_reverse_step(void);
bool gdb_reverse_continue(void);
// A client connected: a replay keeps a snapshot to go back to.
void gdb_replay_attached(void);
