// What the rest of the emulator tells the plug-in layer about vCPUs: their
// per-vCPU plug-in state and the hooks raised when one is created or
// removed.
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
