// The machine properties the memory API reads.
#pragma once

#include "util/osdep.h"

typedef struct MachineState MachineState;

extern MachineState *current_machine;

// "mem-merge": never on for this host.
bool machine_mem_merge(MachineState *machine);
// "dump-guest-core": always on for this host.
bool machine_dump_guest_core(MachineState *machine);
bool machine_require_guest_memfd_private(MachineState *machine);
