// What the x86 CPU asks of run control, the engine's TLB and the event
// stream, in one place.  Run control's vCPU request word, its reset request
// and the memory-failure event are not part of the tree yet, so these calls
// reach an observer that tests install; without one they have no effect,
// since no vCPU thread can run guest code either.
#pragma once

#include "target/i386/cpu.h"

typedef enum X86MemoryFailureAction {
    X86_MF_ACTION_IGNORE,
    X86_MF_ACTION_INJECT,
    X86_MF_ACTION_FATAL,
    X86_MF_ACTION_RESET,
} X86MemoryFailureAction;

typedef struct X86RunctlObserver {
    void (*interrupt)(X86CPU *cpu, int mask) = nullptr;
    void (*reset_interrupt)(X86CPU *cpu, int mask) = nullptr;
    void (*guest_reset_request)(void) = nullptr;
    void (*memory_failure)(X86MemoryFailureAction action, bool action_required,
                           bool recursive) = nullptr;
} X86RunctlObserver;

void x86_runctl_set_observer(const X86RunctlObserver *observer);

void x86_cpu_interrupt(X86CPU *cpu, int mask);
void x86_cpu_reset_interrupt(X86CPU *cpu, int mask);
void x86_guest_reset_request(void);
void x86_memory_failure_event(X86MemoryFailureAction action, bool action_required, bool recursive);
