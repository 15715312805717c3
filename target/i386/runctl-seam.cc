// See runctl-seam.h.
#include "util/osdep.h"
#include "target/i386/runctl-seam.h"

static const X86RunctlObserver *runctl_observer;

// Replaces the previous observer; null detaches it. The table is kept by pointer, so it must stay
// alive while installed.
void x86_runctl_set_observer(const X86RunctlObserver *observer)
{
    runctl_observer = observer;
}

void x86_cpu_interrupt(X86CPU *cpu, int mask)
{
    // Each callback is optional, so an observer may fill in only the ones it needs.
    if (runctl_observer && runctl_observer->interrupt) {
        runctl_observer->interrupt(cpu, mask);
    }
}

void x86_cpu_reset_interrupt(X86CPU *cpu, int mask)
{
    if (runctl_observer && runctl_observer->reset_interrupt) {
        runctl_observer->reset_interrupt(cpu, mask);
    }
}

void x86_guest_reset_request(void)
{
    // Returns once the callback does, so the caller carries on after its request.
    if (runctl_observer && runctl_observer->guest_reset_request) {
        runctl_observer->guest_reset_request();
    }
}

void x86_memory_failure_event(X86MemoryFailureAction action, bool action_required, bool recursive)
{
    if (runctl_observer && runctl_observer->memory_failure) {
        runctl_observer->memory_failure(action, action_required, recursive);
    }
}
