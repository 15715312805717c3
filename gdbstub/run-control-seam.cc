// Run control as the stub sees it, until run control proper exists: the
// run state alone (running or stopped in a given state), with the stub's
// change handler called on every transition.  No vCPU executes: starting
// the machine only changes the state.  Reverse execution needs
// record/replay, which does not exist; the machine has at most as many
// CPUs as are listed.
#include "util/osdep.h"
#include "run-control.h"
#include "internals.h"
#include "system/runstate.h"

namespace
{
bool running;
void (*state_handler)(void *, bool, int);
} // namespace

static void set_state(bool run, int state)
{
    if (running == run && run) {
        return;
    }
    running = run;
    if (state_handler) {
        state_handler(nullptr, run, state);
    }
}

bool gdb_machine_running(void)
{
    return running;
}

void gdb_stop_machine_paused(void)
{
    if (running) {
        set_state(false, GDB_RUN_STATE_PAUSED);
    }
}

void gdb_vm_start(void)
{
    set_state(true, GDB_RUN_STATE_RUNNING);
}

bool gdb_vm_prepare_start(bool)
{
    return !running;
}

bool gdb_runstate_needs_reset(void)
{
    return false;
}

void gdb_cpu_resume(CPUState *)
{
    set_state(true, GDB_RUN_STATE_RUNNING);
}

void gdb_clock_enable(void) {}

void gdb_request_shutdown(int)
{
    // The exit code reaches the process once run control carries it.
    zuvo_system_shutdown_request(SHUTDOWN_CAUSE_GUEST_SHUTDOWN);
}

bool gdb_register_vm_state_handler(void (*handler)(void *, bool, int))
{
    state_handler = handler;
    return true;
}

void gdb_syscall_handling(void)
{
    set_state(false, GDB_RUN_STATE_DEBUG);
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
    return false;
}
