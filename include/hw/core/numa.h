// NUMA configuration of the machine from the "-numa" options.
#pragma once

#include "util/osdep.h"

typedef struct MachineState MachineState;

// Applies the "numa" option sets to MS; ends the process on an error.
void parse_numa_opts(MachineState *ms);
