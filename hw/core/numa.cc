// NUMA configuration: "-numa" options and "set-numa-node" declare nodes,
// distances, CPU placement and HMAT attributes; board initialisation
// completes the configuration, and the listings report it.  Every node id,
// initiator, cache level and distance index is range-checked before it
// indexes a table.
#include "util/osdep.h"
#include "hw/core/numa.h"
#include "hw/core/boards.h"
#include "hw/core/zdev.h"
#include "hw/mem/memory-device.h"
#include "accel/dummy-cpus.h"
#include "system/hostmem.h"
#include "system/memory.h"
#include "util/config-file.h"
#include "util/cutils.h"
#include "util/host-utils.h"
#include "util/error-report.h"
#include "util/error.h"
#include "util/option.h"
#include "zapi/opts-visitor.h"
#include "zapi/util.h"
#include "zapi/visitor.h"
#include "zapi/zapi-commands-machine.h"
#include "zapi/zapi-visit-machine.h"
#include "zom/object.h"

// Options arrive one at a time through set_numa_options, either from parse_numa_opts or from the
// management command, and each parser fills part of machine->numa_state. Order matters: nodes come
// before the distances, CPUs and HMAT entries that refer to them, and latency and bandwidth come
// before caches. numa_complete_configuration then checks the node set and builds RAM, and
// machine_numa_finish_cpu_init places the CPUs left over. The three globals here carry facts
// across the node options of one configuration and live outside NumaState, so freeing the state
// does not clear them.
bool have_memdevs;
bool have_mem;
// One more than the highest node id declared, or 0 without nodes. Declaring ids 0 and 2 gives 3,
// while num_nodes is 2; that difference is how a gap in the ids shows up.
int max_numa_nodeid;

static const char *const hmat_disabled_msg =
    "ACPI Heterogeneous Memory Attribute Table (HMAT) is disabled, enable it with -machine "
    "hmat=on before using any of hmat specific options";

// Has to run before another configuration is parsed in the same process. With a leftover
// max_numa_nodeid of 2, a new machine with the single node 0 would be told that node 1 is missing.
void numa_reset_globals(void)
{
    have_memdevs = false;
    have_mem = false;
    max_numa_nodeid = 0;
}

// True as well when no node names any memory at all, since it tests nothing but the absence of a
// memdev. numa_complete_configuration uses it to decide whether to assemble RAM from backends.
bool numa_uses_legacy_mem(void)
{
    return !have_memdevs;
}

// Assigns each slot that agrees with all the ids given in props to props->node_id. Ids left out
// act as wildcards: with just socket-id=1 given, all slots of socket 1 go to the node. Repeating
// an assignment with the same node is accepted, a different node is an error, and so is a
// selection that hits no slot. The caller must have set has_node_id.
void machine_set_cpu_numa_node(MachineState *machine, const CpuInstanceProperties *props,
                               Error **errp)
{
    MachineClass *mc = MACHINE_GET_CLASS(machine);
    NumaState *numa_info = machine->numa_state;
    bool match = false;

    if (!mc->possible_cpu_arch_ids) {
        error_setg(errp, "mapping of CPUs to NUMA node is not supported");
        return;
    }
    g_assert(props->has_node_id);
    // The returned list is const, so it supplies the length while the writes go through
    // machine->possible_cpus. Both must describe the same slots in the same order.
    const CPUArchIdList *possible_cpus = mc->possible_cpu_arch_ids(machine);

    for (int i = 0; i < possible_cpus->len; i++) {
        CpuInstanceProperties *slot = &machine->possible_cpus->cpus[i].props;
        // An id the slots do not carry cannot select anything.
        struct IdCheck {
            bool given, has;
            int64_t want, value;
            const char *msg;
        };
        const IdCheck ids[] = {
            {props->has_thread_id, slot->has_thread_id, props->thread_id, slot->thread_id,
             "thread-id is not supported"},
            {props->has_core_id, slot->has_core_id, props->core_id, slot->core_id,
             "core-id is not supported"},
            {props->has_module_id, slot->has_module_id, props->module_id, slot->module_id,
             "module-id is not supported"},
            {props->has_cluster_id, slot->has_cluster_id, props->cluster_id, slot->cluster_id,
             "cluster-id is not supported"},
            {props->has_socket_id, slot->has_socket_id, props->socket_id, slot->socket_id,
             "socket-id is not supported"},
            {props->has_die_id, slot->has_die_id, props->die_id, slot->die_id,
             "die-id is not supported"},
        };
        bool matches = true;
        for (const IdCheck &c : ids) {
            // An id the board does not use is reported as an error instead of counting as a
            // mismatch; otherwise the user would just see "no match found".
            if (c.given && !c.has) {
                error_setg(errp, "%s", c.msg);
                return;
            }
            if (c.given && c.want != c.value) {
                matches = false;
            }
        }
        if (!matches) {
            continue;
        }
        match = true;
        if (slot->has_node_id && slot->node_id != props->node_id) {
            error_setg(errp, "CPU is already assigned to node-id: %" PRId64, slot->node_id);
            return;
        }
        slot->node_id = props->node_id;
        slot->has_node_id = true;

        // With HMAT on, a node that has CPUs is its own initiator. A node declared with another
        // initiator therefore cannot take a CPU, while an unassigned initiator is replaced by the
        // node itself. The unassigned marker must lie outside the node range for the test below to
        // let it pass.
        if (numa_info && numa_info->hmat_enabled) {
            // node_id was checked against MAX_NODES by every caller.
            NodeInfo *node = &numa_info->nodes[props->node_id];
            if (node->initiator < MAX_NODES && node->initiator != props->node_id) {
                error_setg(errp,
                           "The initiator of CPU NUMA node %" PRId64 " should be itself (got %u)",
                           props->node_id, node->initiator);
                return;
            }
            // parse_numa_hmat_lb and the initiator check in machine_numa_finish_cpu_init read this
            // flag, so CPUs must be placed before either runs.
            node->has_cpu = true;
            node->initiator = uint16_t(props->node_id);
        }
    }
    if (!match) {
        error_setg(errp, "no match found");
    }
}

// Declares one node: checks the id, records the initiator, places the listed CPUs, then takes the
// memory size or backend. The node counts as declared once the last lines set present and the
// counters, after the checks have passed. numa_complete_configuration also calls this with empty
// options to create an automatic node.
static void parse_numa_node(MachineState *ms, NumaNodeOptions *node, Error **errp)
{
    MachineClass *mc = MACHINE_GET_CLASS(ms);
    NumaState *ns = ms->numa_state;
    unsigned int max_cpus = ms->smp.max_cpus;
    // Without nodeid the id is the number of nodes so far, not the lowest free one. After nodeid=0
    // and nodeid=2 the count is 2, so a further node without an id is refused as a duplicate of 2.
    uint16_t nodenr = node->has_nodeid ? node->nodeid : uint16_t(ns->num_nodes);

    if (nodenr >= MAX_NODES) {
        error_setg(errp, "Max number of NUMA nodes reached: %" PRIu16, nodenr);
        return;
    }
    if (ns->nodes[nodenr].present) {
        error_setg(errp, "Duplicate NUMA nodeid: %" PRIu16, nodenr);
        return;
    }

    // The marker goes in before the CPU loop because machine_set_cpu_numa_node compares the
    // initiator there. A zeroed field would read as a claim that node 0 is the initiator.
    ns->nodes[nodenr].initiator = NUMA_NODE_UNASSIGNED;
    if (node->has_initiator) {
        if (!ns->hmat_enabled) {
            error_setg(errp, "%s", hmat_disabled_msg);
            return;
        }
        if (node->initiator >= MAX_NODES) {
            error_setg(errp, "The initiator id %" PRIu16 " expects an integer between 0 and %d",
                       node->initiator, MAX_NODES - 1);
            return;
        }
        ns->nodes[nodenr].initiator = node->initiator;
    }

    for (uint16List *cpus = node->cpus; cpus; cpus = cpus->next) {
        if (cpus->value >= max_cpus) {
            error_setg(errp, "CPU index (%" PRIu16 ") should be smaller than maxcpus (%d)",
                       cpus->value, max_cpus);
            return;
        }
        // The board translates a plain CPU index into the ids of its slot, so the cpus= list goes
        // through the same matching and conflict checks as "-numa cpu".
        CpuInstanceProperties props = mc->cpu_index_to_instance_props(ms, cpus->value);
        props.node_id = nodenr;
        props.has_node_id = true;
        // A local error shows whether the call failed even if the caller passed no errp, and the
        // loop has to stop at the first failure.
        Error *err = nullptr;
        machine_set_cpu_numa_node(ms, &props, &err);
        if (err) {
            error_propagate(errp, err);
            return;
        }
    }

    // These flags cover the nodes seen so far, not just this one, so the two styles cannot be
    // mixed across nodes either. If node 0 used mem= and node 1 names a memdev, have_mem is
    // already true and node 1 is refused. The flags are updated first so that a node using both at
    // once is caught too.
    have_memdevs = have_memdevs || node->memdev;
    have_mem = have_mem || node->has_mem;
    if ((node->has_mem && have_memdevs) || (node->memdev && have_mem)) {
        error_setg(errp, "numa configuration should use either mem= or memdev=,"
                         "mixing both is not allowed");
        return;
    }

    if (node->has_mem) {
        if (!mc->numa_mem_supported) {
            error_setg(errp, "Parameter -numa node,mem is not supported by this machine type");
            error_append_hint(errp, "Use -numa node,memdev instead\n");
            return;
        }
        ns->nodes[nodenr].node_mem = node->mem;
        if (!ztest_allowed) {
            warn_report("Parameter -numa node,mem is deprecated, use -numa node,memdev instead");
        }
    }
    if (node->memdev) {
        Object *o = object_resolve_path_type(node->memdev, TYPE_MEMORY_BACKEND, nullptr);
        if (!o) {
            error_setg(errp, "memdev=%s is ambiguous", node->memdev);
            return;
        }
        // The node holds its own reference to the backend for as long as the NumaState lives;
        // numa_state_free drops it.
        object_ref(o);
        // The backend's size becomes the node's size, so the comparison with the RAM size later
        // works the same for mem= and memdev=.
        ns->nodes[nodenr].node_mem = object_property_get_uint(o, "size", nullptr);
        ns->nodes[nodenr].node_memdev = MEMORY_BACKEND(o);
    }

    ns->nodes[nodenr].present = true;
    max_numa_nodeid = MAX(max_numa_nodeid, nodenr + 1);
    ns->num_nodes++;
}

// Records the distance for one direction. Both nodes must already be declared, a node's distance
// to itself can be nothing but the minimum, and giving the same direction again overwrites the
// earlier value.
static void parse_numa_distance(MachineState *ms, NumaDistOptions *dist, Error **errp)
{
    NumaState *ns = ms->numa_state;
    uint16_t src = dist->src;
    uint16_t dst = dist->dst;
    uint8_t val = dist->val;

    if (src >= MAX_NODES || dst >= MAX_NODES) {
        error_setg(errp, "Parameter '%s' expects an integer between 0 and %d",
                   src >= MAX_NODES ? "src" : "dst", MAX_NODES - 1);
        return;
    }
    if (!ns->nodes[src].present || !ns->nodes[dst].present) {
        error_setg(errp, "Source/Destination NUMA node is missing. "
                         "Please use '-numa node' option to declare it first.");
        return;
    }
    if (val < NUMA_DISTANCE_MIN) {
        error_setg(errp, "NUMA distance (%" PRIu8 ") is invalid, it shouldn't be less than %d.",
                   val, NUMA_DISTANCE_MIN);
        return;
    }
    if (src == dst && val != NUMA_DISTANCE_MIN) {
        error_setg(errp, "Local distance of node %d should be %d.", src, NUMA_DISTANCE_MIN);
        return;
    }
    // Zero in this table means "not given". After src=0, dst=1, val=20 the entry from 1 to 0 is
    // still zero, and validate_and_complete_distances later copies the 20 into it.
    ns->nodes[src].distance[dst] = val;
    ns->have_numa_distance = true;
}

// Both parameters must agree for a duplicate, so the reverse direction is a separate entry. The
// list belongs to one hierarchy and data type; the same pair may appear again in another list.
static bool hmat_lb_duplicate(const HMAT_LB_Info *lb, uint16_t initiator, uint16_t target)
{
    for (guint i = 0; i < lb->list->len; i++) {
        const HMAT_LB_Data &d = g_array_index(lb->list, HMAT_LB_Data, i);
        if (d.initiator == initiator && d.target == target) {
            return true;
        }
    }
    return false;
}

// The largest latency unit the tables can carry: they give it in
// picoseconds, 1000 times the nanoseconds, in 64 bits.
constexpr uint64_t HMAT_LB_LATENCY_BASE_MAX = 10000000000000000ULL; // 1e16 ns

// The largest power of ten that divides VALUE (not 0), at most
// HMAT_LB_LATENCY_BASE_MAX: a larger unit would not fit the tables, and
// with that one every latency's compressed value still fits 16 bits.
static uint64_t largest_power_of_ten_divisor(uint64_t value)
{
    // For 2500 the loop divides twice, to 250 and 25, and returns 100. A value of 7 returns 1.
    // Zero would divide evenly each time and run up to the cap, so the caller skips zero
    // latencies.
    uint64_t base = 1;
    while (value % 10 == 0 && base < HMAT_LB_LATENCY_BASE_MAX) {
        value /= 10;
        base *= 10;
    }
    return base;
}

// Adds one latency or bandwidth figure to the table for its hierarchy and data type. The initiator
// must already have a CPU or be marked has_gi, so its CPUs have to be placed by earlier options.
// The list keeps the figures as given, while base and range_bitmap summarise them for compression.
void parse_numa_hmat_lb(NumaState *ns, NumaHmatLBOptions *node, Error **errp)
{
    int i = node->initiator;
    int t = node->target;

    if (node->initiator >= ns->num_nodes) {
        error_setg(errp, "Invalid initiator=%d, it should be less than %d", i, ns->num_nodes);
        return;
    }
    if (node->target >= ns->num_nodes) {
        error_setg(errp, "Invalid target=%d, it should be less than %d", t, ns->num_nodes);
        return;
    }
    if (!ns->nodes[i].has_cpu && !ns->nodes[i].has_gi) {
        error_setg(errp, "Invalid initiator=%d, it isn't an initiator proximity domain", i);
        return;
    }
    if (!ns->nodes[t].present) {
        error_setg(errp, "The target=%d should point to an existing node", t);
        return;
    }

    // A table is created on first use and shared by later options of the same hierarchy and data
    // type. It is stored before the remaining checks, so a refused first option leaves a table
    // with an empty list, which numa_state_free releases like the others.
    HMAT_LB_Info *lb = ns->hmat_lb[node->hierarchy][node->data_type];
    if (!lb) {
        lb = new HMAT_LB_Info;
        lb->list = g_array_new(false, true, sizeof(HMAT_LB_Data));
        ns->hmat_lb[node->hierarchy][node->data_type] = lb;
    }
    lb->hierarchy = uint8_t(node->hierarchy);
    lb->data_type = uint8_t(node->data_type);
    HMAT_LB_Data lb_data = {uint8_t(i), uint8_t(t), 0};

    // Relies on the order of the enum: the latency types come first and end with the write
    // latency, and the rest are bandwidths.
    if (node->data_type <= HMAT_LB_DATA_TYPE_WRITE_LATENCY) {
        if (!node->has_latency) {
            error_setg(errp, "Missing 'latency' option");
            return;
        }
        if (node->has_bandwidth) {
            error_setg(errp, "Invalid option 'bandwidth' since the data type is latency");
            return;
        }
        if (hmat_lb_duplicate(lb, node->initiator, node->target)) {
            error_setg(errp,
                       "Duplicate configuration of the latency for initiator=%d and target=%d", i,
                       t);
            return;
        }
        if (!lb->base) {
            // Starting from the largest value lets the MIN below take the first latency's own
            // unit.
            lb->base = UINT64_MAX;
        }
        // A latency of zero is still added to the list, but it changes neither the unit nor
        // lb_info_provided. A node with nothing but zero latencies therefore does not qualify for
        // cache attributes.
        if (node->latency) {
            uint64_t temp_base = largest_power_of_ten_divisor(node->latency);
            uint64_t max_entry = MAX(lb->range_bitmap, node->latency / lb->base);
            if (max_entry >= UINT16_MAX) {
                error_setg(errp,
                           "Latency %" PRIu64 " between initiator=%d and target=%d should not "
                           "differ from previously entered min or max values on more than %d",
                           node->latency, i, t, UINT16_MAX - 1);
                return;
            }
            lb->range_bitmap = max_entry;
            // The unit can only shrink, so it keeps dividing the latencies already entered. After
            // 2500 it is 100; adding 130, whose own unit is 10, brings it down to 10. Entries need
            // no rewriting because the list stores unscaled values.
            lb->base = MIN(temp_base, lb->base);
            ns->nodes[t].lb_info_provided |= HMAT_LB_INFO_LATENCY;
        }
        lb_data.data = node->latency;
    } else {
        if (!node->has_bandwidth) {
            error_setg(errp, "Missing 'bandwidth' option");
            return;
        }
        if (node->has_latency) {
            error_setg(errp, "Invalid option 'latency' since the data type is bandwidth");
            return;
        }
        if (!(node->bandwidth % MiB == 0)) {
            error_setg(errp,
                       "Bandwidth %" PRIu64 " between initiator=%d and target=%d should be 1MB "
                       "aligned",
                       node->bandwidth, i, t);
            return;
        }
        if (hmat_lb_duplicate(lb, node->initiator, node->target)) {
            error_setg(errp,
                       "Duplicate configuration of the bandwidth for initiator=%d and target=%d", i,
                       t);
            return;
        }
        if (!lb->base) {
            // A base of 1 keeps the table usable when the bandwidths entered so far are zero, as
            // those skip the calculation below.
            lb->base = 1;
        }
        if (node->bandwidth) {
            // The OR of the bandwidths shows the lowest and highest bit in use by any of them. It
            // is worked out in a copy, so a refused value leaves the table's range as it was.
            uint64_t bitmap_copy = lb->range_bitmap | node->bandwidth;
            int first_bit = ctz64(bitmap_copy);
            int last_bit = 64 - clz64(bitmap_copy);
            // The values must fit 16 bits once shifted down by the lowest used bit. For 1 GiB and
            // then 3 GiB the bitmap is 0xC0000000, first_bit is 30 and last_bit is 32, so the unit
            // is 1 GiB and the values shrink to 1 and 3. A result of 65535 is refused although it
            // would fit: 65535 MiB spans exactly 16 bits and passes the first test, but not the
            // second.
            if (last_bit - first_bit > 16 || (node->bandwidth >> first_bit) >= UINT16_MAX) {
                error_setg(errp,
                           "Bandwidth %" PRIu64 " between initiator=%d and target=%d should not "
                           "differ from previously entered values on more than %d",
                           node->bandwidth, i, t, UINT16_MAX - 1);
                return;
            }
            lb->base = uint64_t(1) << first_bit;
            lb->range_bitmap = bitmap_copy;
            ns->nodes[t].lb_info_provided |= HMAT_LB_INFO_BANDWIDTH;
        }
        lb_data.data = node->bandwidth;
    }
    g_array_append_val(lb->list, lb_data);
}

// Adds one memory side cache level to a node. Levels are built upwards from 1, each strictly
// larger than the one below it, so level 2 needs level 1 to exist already.
void parse_numa_hmat_cache(MachineState *ms, NumaHmatCacheOptions *node, Error **errp)
{
    NumaState *ns = ms->numa_state;
    uint32_t n = node->node_id;
    unsigned l = node->level;

    if (n >= uint32_t(ns->num_nodes)) {
        error_setg(errp, "Invalid node-id=%" PRIu32 ", it should be less than %d", n,
                   ns->num_nodes);
        return;
    }
    // Requires both flags, which are set by non-zero latency and bandwidth entries that name this
    // node as their target. Entries that name it as initiator do not count.
    if (ns->nodes[n].lb_info_provided != (HMAT_LB_INFO_LATENCY | HMAT_LB_INFO_BANDWIDTH)) {
        error_setg(errp,
                   "The latency and bandwidth information of node-id=%" PRIu32 " should be "
                   "provided before memory side cache attributes",
                   n);
        return;
    }
    // Levels index the array directly and start at 1. The check must come before cache[l] and
    // cache[l - 1] are read.
    if (l < 1 || l >= HMAT_LB_LEVELS) {
        error_setg(errp,
                   "Invalid level=%u, it should be larger than 0 and less than or equal to %d", l,
                   HMAT_LB_LEVELS - 1);
        return;
    }
    NumaHmatCacheOptions **cache = ns->hmat_cache[n];
    if (cache[l]) {
        error_setg(errp,
                   "Duplicate configuration of the side cache for node-id=%" PRIu32 " and level=%u",
                   n, l);
        return;
    }
    if (l > 1) {
        if (!cache[l - 1]) {
            error_setg(errp, "Cache level=%u shall be defined first", l - 1);
            return;
        }
        if (node->size <= cache[l - 1]->size) {
            error_setg(errp,
                       "Invalid size=%" PRIu64 ", the size of level=%u should be larger than the "
                       "size(%" PRIu64 ") of level=%u",
                       node->size, l, cache[l - 1]->size, l - 1);
            return;
        }
    }
    if (l < HMAT_LB_LEVELS - 1 && cache[l + 1] && node->size >= cache[l + 1]->size) {
        error_setg(errp,
                   "Invalid size=%" PRIu64 ", the size of level=%u should be less than the "
                   "size(%" PRIu64 ") of level=%u",
                   node->size, l, cache[l + 1]->size, l + 1);
        return;
    }
    // The options object belongs to the caller, and parse_numa frees it right after use, so the
    // state needs its own copy.
    cache[l] = g_new(NumaHmatCacheOptions, 1);
    *cache[l] = *node;
}

// Common entry for the command line and the management command; it sends each option type to its
// parser. A machine without NumaState is refused here, so the parsers can use the state without
// testing it.
void set_numa_options(MachineState *ms, NumaOptions *object, Error **errp)
{
    NumaState *ns = ms->numa_state;
    if (!ns) {
        error_setg(errp, "NUMA is not supported by this machine-type");
        return;
    }
    switch (object->type) {
    case NUMA_OPTIONS_TYPE_NODE:
        parse_numa_node(ms, &object->u.node, errp);
        break;
    case NUMA_OPTIONS_TYPE_DIST:
        parse_numa_distance(ms, &object->u.dist, errp);
        break;
    case NUMA_OPTIONS_TYPE_CPU: {
        NumaCpuOptions *cpu = &object->u.cpu;
        // machine_set_cpu_numa_node asserts that a node id is present, so a missing one has to
        // become a normal error here.
        if (!cpu->has_node_id) {
            error_setg(errp, "Missing mandatory node-id property");
            return;
        }
        // The range test must come first, as the id is signed and indexes the node table in the
        // last condition.
        if (cpu->node_id < 0 || cpu->node_id >= MAX_NODES || !ns->nodes[cpu->node_id].present) {
            error_setg(errp,
                       "Invalid node-id=%" PRId64 ", NUMA node must be defined with -numa "
                       "node,nodeid=ID before it's used with -numa cpu,node-id=ID",
                       cpu->node_id);
            return;
        }
        // The CPU options are the instance properties themselves.
        static_assert(sizeof(NumaCpuOptions) == sizeof(CpuInstanceProperties));
        CpuInstanceProperties props;
        memcpy(&props, cpu, sizeof(props));
        machine_set_cpu_numa_node(ms, &props, errp);
        break;
    }
    case NUMA_OPTIONS_TYPE_HMAT_LB:
    case NUMA_OPTIONS_TYPE_HMAT_CACHE:
        // This test covers both HMAT types; their parsers do not check the switch themselves.
        if (!ns->hmat_enabled) {
            error_setg(errp, "%s", hmat_disabled_msg);
            return;
        }
        if (object->type == NUMA_OPTIONS_TYPE_HMAT_LB) {
            parse_numa_hmat_lb(ns, &object->u.hmat_lb, errp);
        } else {
            parse_numa_hmat_cache(ms, &object->u.hmat_cache, errp);
        }
        break;
    default:
        g_assert_not_reached();
    }
}

// Turns one "-numa" option into a NumaOptions object and applies it. Returns 0 on success and -1
// with errp set on failure. Errors are collected locally so that both outcomes pass through the
// same cleanup.
int parse_numa(MachineState *ms, ZuvoOpts *opts, Error **errp)
{
    NumaOptions *object = nullptr;
    Error *err = nullptr;
    Visitor *v = opts_visitor_new(opts);
    visit_type_NumaOptions(v, nullptr, &object, &err);
    visit_free(v);
    if (err) {
        goto end;
    }
    // "mem" without a unit is in megabytes.
    if (object->type == NUMA_OPTIONS_TYPE_NODE) {
        const char *mem_str = zuvo_opt_get(opts, "mem");
        if (mem_str) {
            // Replaces the size the visitor stored, because the unit differs when none is written:
            // mem=512 has to mean 512 MiB here. The helper returns a negative errno, hence the
            // sign change in the error call.
            int ret = zuvo_strtosz_MiB(mem_str, nullptr, &object->u.node.mem);
            if (ret < 0) {
                error_setg_errno(&err, -ret, "could not parse memory size '%s'", mem_str);
                goto end;
            }
        }
    }
    set_numa_options(ms, object, &err);
end:
    // The object is freed on success as well, so nothing reached from set_numa_options may keep a
    // pointer into it.
    zapi_free_NumaOptions(object);
    if (err) {
        error_propagate(errp, err);
        return -1;
    }
    return 0;
}

static int parse_numa_one(void *opaque, ZuvoOpts *opts, Error **errp)
{
    return parse_numa(static_cast<MachineState *>(opaque), opts, errp);
}

void parse_numa_opts(MachineState *ms)
{
    // With error_fatal the first refused option ends the program, so no later option is applied on
    // top of a half-finished one.
    zuvo_opts_foreach(zuvo_find_opts("numa"), parse_numa_one, ms, &error_fatal);
}

// Every pair needs a distance in at least one direction; one asymmetric pair
// makes every direction mandatory.  Missing entries are then filled in.
static void validate_and_complete_distances(NumaState *ns)
{
    // Using the count as the upper bound is valid because numa_complete_configuration has already
    // made sure that the ids run from 0 without gaps.
    int n = ns->num_nodes;
    bool is_asymmetrical = false;
    for (int src = 0; src < n; src++) {
        for (int dst = src; dst < n; dst++) {
            uint8_t ab = ns->nodes[src].distance[dst];
            uint8_t ba = ns->nodes[dst].distance[src];
            // A node's distance to itself may be left out, since the last loop fills it in.
            if (src != dst && !ab && !ba) {
                error_report("The distance between node %d and %d is missing, at least one "
                             "distance value between each nodes should be provided.",
                             src, dst);
                exit(EXIT_FAILURE);
            }
            // A pair is asymmetric only if both directions are given and differ. Giving 20 one way
            // and nothing the other way counts as symmetric and is completed later.
            if (ab && ba && ab != ba) {
                is_asymmetrical = true;
            }
        }
    }
    if (is_asymmetrical) {
        for (int src = 0; src < n; src++) {
            for (int dst = 0; dst < n; dst++) {
                if (src != dst && !ns->nodes[src].distance[dst]) {
                    error_report("At least one asymmetrical pair of distances is given, please "
                                 "provide distances for both directions of all node pairs.");
                    exit(EXIT_FAILURE);
                }
            }
        }
    }
    for (int src = 0; src < n; src++) {
        for (int dst = 0; dst < n; dst++) {
            if (ns->nodes[src].distance[dst]) {
                continue;
            }
            // The checks above guarantee that the opposite entry is set whenever this one is
            // missing. Filling in place is fine, since a copied value equals its source.
            ns->nodes[src].distance[dst] =
                src == dst ? NUMA_DISTANCE_MIN : ns->nodes[dst].distance[src];
        }
    }
}

// Runs after the options are parsed and before the leftover CPUs are placed. The steps depend on
// each other: the automatic node must exist before nodes are counted, the ids must be contiguous
// before loops run up to num_nodes, and the sizes must add up before backends are laid out in RAM.
void numa_complete_configuration(MachineState *ms)
{
    MachineClass *mc = MACHINE_GET_CLASS(ms);
    NumaState *ns = ms->numa_state;

    // Some boards need a node as soon as memory slots or room for more memory are configured, even
    // if the user declared none.
    if (ns->num_nodes == 0 &&
        ((ms->ram_slots && mc->auto_enable_numa_with_memhp) ||
         (ms->maxram_size > ms->ram_size && mc->auto_enable_numa_with_memdev) ||
         mc->auto_enable_numa)) {
        NumaNodeOptions node = {};
        parse_numa_node(ms, &node, &error_abort);
        // The empty options name neither mem nor memdev, so the node is created with no memory and
        // receives all of RAM here. Setting the size directly also leaves have_mem and
        // have_memdevs untouched.
        ns->nodes[0].node_mem = ms->ram_size;
    }

    g_assert(max_numa_nodeid <= MAX_NODES);
    // Looks for gaps below the highest id. With nodes 0 and 2 the loop passes 2 and stops the
    // program at 1.
    for (int i = max_numa_nodeid - 1; i >= 0; i--) {
        if (!ns->nodes[i].present) {
            error_report("numa: Node ID missing: %d", i);
            exit(EXIT_FAILURE);
        }
    }
    g_assert(ns->num_nodes == max_numa_nodeid);

    if (ns->num_nodes > 0) {
        uint64_t numa_total = 0;
        for (int i = 0; i < ns->num_nodes; i++) {
            numa_total += ns->nodes[i].node_mem;
        }
        // The sizes must match exactly: two nodes of 2 GiB each need a RAM size of 4 GiB.
        if (numa_total != ms->ram_size) {
            error_report("total memory for NUMA nodes (0x%" PRIx64 ") should equal RAM size "
                         "(0x%" PRIx64 ")",
                         numa_total, ms->ram_size);
            exit(EXIT_FAILURE);
        }

        if (!numa_uses_legacy_mem() && mc->default_ram_id) {
            if (ms->memdev) {
                error_report("'-machine memory-backend' and '-numa memdev' properties are "
                             "mutually exclusive");
                exit(EXIT_FAILURE);
            }
            // RAM becomes a container as large as the whole memory, and the backends are placed in
            // it one after another in node order. Backends of 1 GiB and 3 GiB land at offsets 0
            // and 1 GiB.
            ms->ram = g_new0(MemoryRegion, 1);
            memory_region_init(ms->ram, OBJECT(ms), mc->default_ram_id, ms->ram_size);
            uint64_t addr = 0;
            for (int i = 0; i < ns->num_nodes; i++) {
                uint64_t size = ns->nodes[i].node_mem;
                HostMemoryBackend *backend = ns->nodes[i].node_memdev;
                // Skipping a node leaves no hole, because without a backend its size is zero: mem=
                // cannot be combined with memdev=.
                if (!backend) {
                    continue;
                }
                MemoryRegion *seg = machine_consume_memdev(ms, backend);
                memory_region_add_subregion(ms->ram, addr, seg);
                addr += size;
            }
        }

        // Without any distance option the table stays empty; completing it would otherwise fail
        // for missing pairs.
        if (ns->have_numa_distance) {
            validate_and_complete_distances(ns);
        }
    }
}

// "socket-id: 0, core-id: 1, thread-id: 0" for the ids the slot has.
static char *cpu_slot_to_string(const CPUArchId *cpu)
{
    const CpuInstanceProperties &p = cpu->props;
    struct Id {
        bool has;
        const char *name;
        int64_t value;
    };
    const Id ids[] = {
        {p.has_socket_id, "socket-id", p.socket_id},    {p.has_die_id, "die-id", p.die_id},
        {p.has_cluster_id, "cluster-id", p.cluster_id}, {p.has_module_id, "module-id", p.module_id},
        {p.has_core_id, "core-id", p.core_id},          {p.has_thread_id, "thread-id", p.thread_id},
    };
    GString *s = g_string_new(nullptr);
    for (const Id &id : ids) {
        if (id.has) {
            g_string_append_printf(s, "%s%s: %" PRId64, s->len ? ", " : "", id.name, id.value);
        }
    }
    // Passing false hands the character buffer to the caller, who releases it with g_free.
    return g_string_free(s, false);
}

// Warns about slots of one socket and cluster spread over different nodes
// on boards whose clusters are NUMA boundaries.
static void validate_cpu_cluster_to_numa_boundary(MachineState *ms)
{
    MachineClass *mc = MACHINE_GET_CLASS(ms);
    NumaState *state = ms->numa_state;
    const CPUArchIdList *possible_cpus = mc->possible_cpu_arch_ids(ms);

    // With a single node or a single slot, no cluster can be split.
    if (state->num_nodes <= 1 || possible_cpus->len <= 1) {
        return;
    }
    for (int j = 0; j < possible_cpus->len; j++) {
        const CpuInstanceProperties &a = possible_cpus->cpus[j].props;
        if (!a.has_socket_id || !a.has_cluster_id || !a.has_node_id) {
            continue;
        }
        // Starting at j + 1 compares each pair once. The warning is per pair, so a cluster of four
        // CPUs split two and two gives four warnings.
        for (int k = j + 1; k < possible_cpus->len; k++) {
            const CpuInstanceProperties &b = possible_cpus->cpus[k].props;
            if (!b.has_socket_id || !b.has_cluster_id || !b.has_node_id) {
                continue;
            }
            if (a.socket_id == b.socket_id && a.cluster_id == b.cluster_id &&
                a.node_id != b.node_id) {
                warn_report("CPU-%d and CPU-%d in socket-%" PRId64 "-cluster-%" PRId64 " have "
                            "been associated with node-%" PRId64 " and node-%" PRId64 " "
                            "respectively. It can cause OSes like Linux to misbehave",
                            j, k, a.socket_id, a.cluster_id, a.node_id, b.node_id);
            }
        }
    }
}

// Gives each slot without a node one, then checks the initiators. It expects at least one node, so
// numa_complete_configuration has to come first.
void machine_numa_finish_cpu_init(MachineState *machine)
{
    MachineClass *mc = MACHINE_GET_CLASS(machine);
    NumaState *state = machine->numa_state;
    bool default_mapping = true;
    const CPUArchIdList *possible_cpus = mc->possible_cpu_arch_ids(machine);

    g_assert(state->num_nodes);
    // One assigned slot is enough to make the mapping partial, which changes where the remaining
    // slots go.
    for (int i = 0; i < possible_cpus->len; i++) {
        if (possible_cpus->cpus[i].props.has_node_id) {
            default_mapping = false;
            break;
        }
    }

    GString *s = g_string_new(nullptr);
    for (int i = 0; i < possible_cpus->len; i++) {
        const CPUArchId *slot = &possible_cpus->cpus[i];
        if (slot->props.has_node_id) {
            continue;
        }
        // A partial mapping puts the rest on node 0, the default mapping
        // follows the board's choice.
        CpuInstanceProperties props = slot->props;
        props.node_id = default_mapping ? mc->get_default_cpu_node_id(machine, i) : 0;
        props.has_node_id = true;
        if (!default_mapping) {
            char *ids = cpu_slot_to_string(slot);
            g_string_append_printf(s, "%sCPU %d [%s]", s->len ? ", " : "", i, ids);
            g_free(ids);
        }
        // The copy carries all the ids of the slot, so it selects that slot. Going through this
        // function also updates has_cpu and the initiator when HMAT is on, which the checks below
        // depend on.
        machine_set_cpu_numa_node(machine, &props, &error_fatal);
    }

    // Initiators can be checked only now: a node may name one that is declared later, and has_cpu
    // is final once the leftover CPUs are placed.
    if (state->hmat_enabled) {
        for (int i = 0; i < state->num_nodes; i++) {
            unsigned initiator = state->nodes[i].initiator;
            if (initiator == NUMA_NODE_UNASSIGNED) {
                continue;
            }
            if (!state->nodes[initiator].present) {
                error_report("NUMA node %u is missing, use '-numa node' option to declare it "
                             "first",
                             initiator);
                exit(EXIT_FAILURE);
            }
            if (!state->nodes[initiator].has_cpu) {
                error_report("The initiator of NUMA node %d is invalid", i);
                exit(EXIT_FAILURE);
            }
        }
    }

    // The text is filled only for a partial mapping, so a default mapping gives no warning.
    if (s->len && !ztest_allowed) {
        warn_report("CPU(s) not present in any NUMA nodes: %s", s->str);
        warn_report("All CPU(s) up to maxcpus should be described in NUMA config, ability to "
                    "start up with partial NUMA mappings is obsoleted and will be removed in "
                    "future");
    }
    g_string_free(s, true);

    if (mc->cpu_cluster_has_numa_boundary && !ztest_allowed) {
        validate_cpu_cluster_to_numa_boundary(machine);
    }
}

// Reconciles a CPU device's node-id with its slot before plugging. The value -1 means the user set
// none, and the device then takes over the slot's node if it has one. An explicit value must equal
// the slot's.
void numa_cpu_pre_plug(const CPUArchId *slot, DeviceState *dev, Error **errp)
{
    int64_t node_id = object_property_get_int(OBJECT(dev), "node-id", &error_abort);
    if (node_id == -1) {
        if (slot->props.has_node_id) {
            object_property_set_int(OBJECT(dev), "node-id", slot->props.node_id, errp);
        }
    } else if (node_id != slot->props.node_id) {
        error_setg(errp, "invalid node-id, must be %" PRId64, slot->props.node_id);
    }
}

void query_numa_node_mem(NumaNodeMem node_mem[], MachineState *ms)
{
    NumaState *ns = ms->numa_state;
    if (!ns || ns->num_nodes <= 0) {
        return;
    }
    // Plugged memory devices count towards their node; this board has none.
    MemoryDeviceInfoList *info_list = zmp_memory_device_list();
    zapi_free_MemoryDeviceInfoList(info_list);
    for (int i = 0; i < ns->num_nodes; i++) {
        // Adds to what is there, so the caller must pass a zeroed array with at least num_nodes
        // entries.
        node_mem[i].node_mem += ns->nodes[i].node_mem;
    }
}

// Releases the state with everything it owns, and accepts null. Each kind of memory goes back the
// way it was obtained: backends by dropping the reference, latency tables with delete and their
// lists through GLib, cache entries with g_free.
void numa_state_free(NumaState *state)
{
    if (!state) {
        return;
    }
    for (NodeInfo &node : state->nodes) {
        if (node.node_memdev) {
            object_unref(OBJECT(node.node_memdev));
        }
    }
    for (auto &row : state->hmat_lb) {
        for (HMAT_LB_Info *lb : row) {
            if (lb) {
                g_array_free(lb->list, true);
                delete lb;
            }
        }
    }
    for (auto &row : state->hmat_cache) {
        for (NumaHmatCacheOptions *c : row) {
            g_free(c);
        }
    }
    delete state;
}

// ---- Management commands ---------------------------------------------------------------

void zmp_set_numa_node(NumaOptions *cmd, Error **errp)
{
    // Once the machine is initialised its nodes, RAM layout and CPU placement are in use, so a
    // late change to the tables would no longer agree with them.
    if (phase_check(PHASE_MACHINE_INITIALIZED)) {
        error_setg(errp, "The command is permitted only before the machine has been created");
        return;
    }
    set_numa_options(MACHINE(current_machine), cmd, errp);
}

HumanReadableText *zmp_x_query_numa(Error **errp)
{
    g_autoptr(GString) buf = g_string_new("");
    MachineState *ms = current_machine;
    // Without a machine or without NUMA state the answer is "0 nodes", not an error.
    NumaState *ns = ms ? ms->numa_state : nullptr;
    int nb_numa_nodes = ns ? ns->num_nodes : 0;

    g_string_append_printf(buf, "%d nodes\n", nb_numa_nodes);
    if (!nb_numa_nodes) {
        return human_readable_text_from_str(buf);
    }
    CpuInfoFastList *cpu_list = zmp_query_cpus_fast(errp);
    // query_numa_node_mem adds to the entries, so they have to start at zero.
    NumaNodeMem *node_mem = g_new0(NumaNodeMem, nb_numa_nodes);
    query_numa_node_mem(node_mem, ms);
    for (int i = 0; i < nb_numa_nodes; i++) {
        g_string_append_printf(buf, "node %d cpus:", i);
        for (CpuInfoFastList *cpu = cpu_list; cpu; cpu = cpu->next) {
            // CPUs without properties or without a node id are left out of the listing.
            if (cpu->value->props && cpu->value->props->has_node_id &&
                cpu->value->props->node_id == i) {
                g_string_append_printf(buf, " %" PRIi64, cpu->value->cpu_index);
            }
        }
        g_string_append_printf(buf, "\n");
        // The shift turns bytes into whole MiB, rounding down: 536870912 bytes print as 512.
        g_string_append_printf(buf, "node %d size: %" PRId64 " MB\n", i,
                               int64_t(node_mem[i].node_mem >> 20));
        g_string_append_printf(buf, "node %d plugged: %" PRId64 " MB\n", i,
                               int64_t(node_mem[i].node_plugged_mem >> 20));
    }
    zapi_free_CpuInfoFastList(cpu_list);
    g_free(node_mem);
    return human_readable_text_from_str(buf);
}
