// NUMA configuration of the machine: the nodes, their memory, distances and
// CPUs from the "-numa" options and "set-numa-node", and the latency,
// bandwidth and memory-side-cache attributes that HMAT publishes.
#pragma once

#include "util/osdep.h"
#include "zapi/zapi-types-machine.h"

typedef struct MachineState MachineState;
typedef struct HostMemoryBackend HostMemoryBackend;
typedef struct CPUArchId CPUArchId;
typedef struct DeviceState DeviceState;
typedef struct Error Error;
typedef struct ZuvoOpts ZuvoOpts;

#define MAX_NODES 128
#define NUMA_NODE_UNASSIGNED MAX_NODES
#define NUMA_DISTANCE_MIN 10
#define NUMA_DISTANCE_DEFAULT 20
#define NUMA_DISTANCE_MAX 254
#define NUMA_DISTANCE_UNREACHABLE 255

// Memory side cache levels 1 to 3 are used (index 0 stays empty).
#define HMAT_LB_LEVELS 4
#define HMAT_LB_TYPES 6

// Bits of lb_info_provided.
#define HMAT_LB_INFO_LATENCY 0x1
#define HMAT_LB_INFO_BANDWIDTH 0x2

typedef struct NodeInfo {
    uint64_t node_mem = 0;
    HostMemoryBackend *node_memdev = nullptr;
    bool present = false;
    bool has_cpu = false;
    bool has_gi = false;
    uint8_t lb_info_provided = 0;
    uint16_t initiator = NUMA_NODE_UNASSIGNED;
    // 0 means not given.
    uint8_t distance[MAX_NODES] = {};
} NodeInfo;

typedef struct HMAT_LB_Data {
    uint8_t initiator;
    uint8_t target;
    uint64_t data;
} HMAT_LB_Data;

// One latency or bandwidth table: for latency, range_bitmap is the largest
// compressed entry and base the unit; for bandwidth, range_bitmap is the OR
// of every value and base the power of two of its lowest set bit.
typedef struct HMAT_LB_Info {
    uint8_t hierarchy = 0;
    uint8_t data_type = 0;
    uint64_t range_bitmap = 0;
    uint64_t base = 0;
    GArray *list = nullptr; // of HMAT_LB_Data
} HMAT_LB_Info;

typedef struct NumaState {
    int num_nodes = 0;
    bool have_numa_distance = false;
    bool hmat_enabled = false;
    NodeInfo nodes[MAX_NODES] = {};
    HMAT_LB_Info *hmat_lb[HMAT_LB_LEVELS][HMAT_LB_TYPES] = {};
    NumaHmatCacheOptions *hmat_cache[MAX_NODES][HMAT_LB_LEVELS] = {};
} NumaState;

// Memory of one node for the listings: its own and that of plugged memory
// devices.
typedef struct NumaNodeMem {
    uint64_t node_mem;
    uint64_t node_plugged_mem;
} NumaNodeMem;

// Process-wide: some node used memdev, some node used mem, and the highest
// declared node id plus 1.
extern bool have_memdevs;
extern bool have_mem;
extern int max_numa_nodeid;

// Applies the "numa" option sets to MS in order; ends the process on the
// first error.
void parse_numa_opts(MachineState *ms);
// Applies one option set (the "mem" text re-read with MiB as the unit).
int parse_numa(MachineState *ms, ZuvoOpts *opts, Error **errp);
void set_numa_options(MachineState *ms, NumaOptions *object, Error **errp);
// Assigns the CPU slots matching PROPS (node-id given) to that node.
void machine_set_cpu_numa_node(MachineState *machine, const CpuInstanceProperties *props,
                               Error **errp);
// Board initialisation: the automatic node, the checks of what was
// declared, the per-node RAM container and the distance table.
void numa_complete_configuration(MachineState *ms);
// Board initialisation with nodes: gives every CPU slot a node.
void machine_numa_finish_cpu_init(MachineState *machine);
// True while no node used memdev.
bool numa_uses_legacy_mem(void);
// Before a CPU is plugged into SLOT: its "node-id" follows the slot's.
void numa_cpu_pre_plug(const CPUArchId *slot, DeviceState *dev, Error **errp);
// Fills NODES (num_nodes entries) with each node's memory.
void query_numa_node_mem(NumaNodeMem nodes[], MachineState *ms);
// Frees the state's tables (the machine's finalisation).
void numa_state_free(NumaState *state);
// Forgets the process-wide flags (a fresh configuration in tests).
void numa_reset_globals(void);
