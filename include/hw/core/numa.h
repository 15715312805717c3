// NUMA configuration of the machine from the "-numa" options.
#pragma once

#include "util/osdep.h"

typedef struct MachineState MachineState;

// Applies the "numa" option sets to MS; ends the process on an error.
void parse_numa_opts(MachineState *ms);

#define MAX_NODES 128

// One NUMA node as the table writers see it: its distances to every node
// and whether a generic initiator names it.
typedef struct NodeInfo {
    uint8_t distance[MAX_NODES] = {};
    bool has_gi = false;
} NodeInfo;

// The machine's NUMA state ("numa_state" of the machine; none on a machine
// without NUMA nodes).
typedef struct NumaState {
    int num_nodes = 0;
    NodeInfo nodes[MAX_NODES] = {};
} NumaState;
