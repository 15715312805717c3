// The plug-in core's hooks that the rest of the emulator raises.  Only the
// discontinuity reports of the guest CPU exist so far (plugins/discon-seam.cc).
#pragma once

#include <cstdint>

typedef struct CPUState CPUState;

// A guest interrupt or exception was taken at guest pc FROM; called after
// the new state is set up.
void zuvo_plugin_vcpu_interrupt_cb(CPUState *cpu, uint64_t from);
void zuvo_plugin_vcpu_exception_cb(CPUState *cpu, uint64_t from);
