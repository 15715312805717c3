// The plug-in core's hooks that the rest of the emulator raises: a vCPU's
// per-vCPU plug-in state with its creation and removal (plugins/core-seam.cc)
// and the discontinuity reports of the guest CPU (plugins/discon-seam.cc).
#pragma once

#include "util/osdep.h"

typedef struct CPUState CPUState;

// Bit n of `event_mask` set: event kind n has at least one callback.
// Written only on the vCPU's own thread.
typedef struct CPUPluginState {
    uintptr_t event_mask = 0;
} CPUPluginState;

// A zero-filled state for a new vCPU; freed with g_free.
CPUPluginState *zuvo_plugin_create_vcpu_state(void);
// A vCPU object was created (while the code generator is the accelerator).
void zuvo_plugin_vcpu_init_hook(CPUState *cpu);
// A vCPU is being unrealized; its index must still be assigned.
void zuvo_plugin_vcpu_exit_hook(CPUState *cpu);

// A guest interrupt or exception was taken at guest pc FROM; called after
// the new state is set up.
void zuvo_plugin_vcpu_interrupt_cb(CPUState *cpu, uint64_t from);
void zuvo_plugin_vcpu_exception_cb(CPUState *cpu, uint64_t from);
