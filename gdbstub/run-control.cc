// The stub's use of run control: the run state, stopping and starting the
// machine and single CPUs, the change handler, and shutdown requests.
// Reverse execution is that of a replay; the machine's CPU limit is the
// highest CPU index in use until the machine object gives its own.
#include "util/osdep.h"
#include "run-control.h"
#include "internals.h"
#include "accel/cpu-target.h"
#include "replay/replay.h"
#include "system/cpus.h"
#include "system/runstate.h"
#include "util/timer.h"

bool gdb_machine_running(void)
{
    return runstate_is_running();
}

void gdb_stop_machine_paused(void)
{
    vm_stop(RUN_STATE_PAUSED);
}

void gdb_vm_start(void)
{
    vm_start();
}

bool gdb_vm_prepare_start(bool step_pending)
{
    return vm_prepare_start(step_pending) == 0;
}

bool gdb_runstate_needs_reset(void)
{
    return runstate_needs_reset();
}

void gdb_cpu_resume(CPUState *cpu)
{
    cpu_resume(cpu);
}

void gdb_cpu_single_step(CPUState *cpu, int flags)
{
    // Through the accelerator, whose blocks must follow the new modes.
    cpu_single_step(cpu, flags);
}

void gdb_clock_enable(void)
{
    zuvo_clock_enable(ZUVO_CLOCK_VIRTUAL, true);
}

void gdb_request_shutdown(int code)
{
    zuvo_system_shutdown_request_with_code(SHUTDOWN_CAUSE_GUEST_SHUTDOWN, code);
}

static void gdb_vm_state_handler(void *opaque, bool running, RunState state)
{
    gdb_vm_state_change(opaque, running, state);
}

bool gdb_register_vm_state_handler(void)
{
    zuvo_add_vm_change_state_handler(gdb_vm_state_handler, nullptr);
    return true;
}

void gdb_syscall_handling(void)
{
    vm_stop(RUN_STATE_DEBUG);
    zuvo_cpu_kick(gdbserver_state.c_cpu);
}

int gdb_get_max_cpus(void)
{
    int n = 0;
    CPUState *cpu;
    CPU_FOREACH(cpu)
    {
        n = MAX(n, cpu->cpu_index + 1);
    }
    return n;
}

bool gdb_can_reverse(void)
{
    // Backwards through the snapshots of a replay.
    return replay_mode == REPLAY_MODE_PLAY;
}

bool gdb_reverse_step(void)
{
    return replay_reverse_step();
}

bool gdb_reverse_continue(void)
{
    return replay_reverse_continue();
}

void gdb_replay_attached(void)
{
    replay_gdb_attached();
}
