// SRAT structures, SLIT, SPCR and WDAT instruction entries, appended
// little-endian at the current end of a table blob.
#include "util/osdep.h"
#include "hw/acpi/numa-tables.h"
#include "hw/core/boards.h"
#include "hw/core/numa.h"
#include "util/error.h"

#include <vector>

// Appends one 40-byte structure for a single memory range. The 64-bit base and length are split
// into halves, as each append writes only the low bytes it is asked for: a base of 0x140000000
// becomes 0x40000000 followed by 1.
void build_srat_memory(GArray *table_data, uint64_t base, uint64_t len, int node,
                       MemoryAffinityFlags flags)
{
    build_append_int_noprefix(table_data, 1, 1);          // type: memory affinity
    build_append_int_noprefix(table_data, 40, 1);         // length
    build_append_int_noprefix(table_data, node, 4);       // proximity domain
    build_append_int_noprefix(table_data, 0, 2);          // reserved
    build_append_int_noprefix(table_data, base, 4);       // base low 32 bits
    build_append_int_noprefix(table_data, base >> 32, 4); // base high 32 bits
    build_append_int_noprefix(table_data, len, 4);        // length low 32 bits
    build_append_int_noprefix(table_data, len >> 32, 4);  // length high 32 bits
    build_append_int_noprefix(table_data, 0, 4);          // reserved
    build_append_int_noprefix(table_data, flags, 4);      // flags
    build_append_int_noprefix(table_data, 0, 8);          // reserved
}

// The common head of the two generic affinity structures (8 bytes).
static void build_srat_generic_affinity_head(GArray *table_data, uint8_t type, uint8_t handle_type,
                                             uint32_t node)
{
    build_append_int_noprefix(table_data, type, 1);        // type
    build_append_int_noprefix(table_data, 32, 1);          // length
    build_append_int_noprefix(table_data, 0, 1);           // reserved
    build_append_int_noprefix(table_data, handle_type, 1); // device handle type
    build_append_int_noprefix(table_data, node, 4);        // proximity domain
}

// Flags (enabled) and the closing reserved word of both structures.
static void build_srat_generic_affinity_tail(GArray *table_data)
{
    build_append_int_noprefix(table_data, 1, 4); // flags: enabled
    build_append_int_noprefix(table_data, 0, 4); // reserved
}

// The device handle between head and tail must fill exactly 16 bytes, here 2 + 1 + 1 + 12, to
// match the length of 32 already written by the head.
void build_srat_pci_generic_initiator(GArray *table_data, uint32_t node, uint16_t segment,
                                      uint8_t bus, uint8_t devfn)
{
    build_srat_generic_affinity_head(table_data, 5, 1, node);
    build_append_int_noprefix(table_data, segment, 2); // PCI segment
    build_append_int_noprefix(table_data, bus, 1);     // bus
    build_append_int_noprefix(table_data, devfn, 1);   // device/function
    build_append_int_noprefix(table_data, 0, 12);      // reserved
    build_srat_generic_affinity_tail(table_data);
}

// Same frame as the PCI variant with another handle: 8 bytes of _HID, 4 of _UID and 4 reserved,
// again 16 in total.
void build_srat_acpi_generic_port(GArray *table_data, uint32_t node, const char *hid, uint32_t uid)
{
    // Exactly eight characters are copied without a terminator, so a shorter string would be read
    // past its end and a longer one cut off.
    assert(strlen(hid) == 8 && "strlen(hid) == 8");
    build_srat_generic_affinity_head(table_data, 6, 0, node);
    g_array_append_vals(table_data, hid, 8);       // _HID
    build_append_int_noprefix(table_data, uid, 4); // _UID
    build_append_int_noprefix(table_data, 0, 4);   // reserved
    build_srat_generic_affinity_tail(table_data);
}

// Appends one 24-byte instruction: 4 bytes of codes, a 12-byte register address, then the value
// and mask. The table header and the entry count are left to the caller.
void build_append_wdat_ins(GArray *table_data, WDATAction action, uint8_t flags,
                           AcpiGenericAddress as, uint32_t val, uint32_t mask)
{
    build_append_int_noprefix(table_data, action, 1); // watchdog action
    build_append_int_noprefix(table_data, flags, 1);  // instruction flags
    build_append_int_noprefix(table_data, 0, 2);      // reserved
    build_append_gas(table_data, (AmlAddressSpace)as.space_id, as.bit_width, as.bit_offset,
                     as.access_width, as.address);
    build_append_int_noprefix(table_data, val, 4);  // value
    build_append_int_noprefix(table_data, mask, 4); // mask
}

// Writes the whole table from the caller's data. The revision decides the layout of the tail, and
// the name is read only from revision 4 on.
void build_spcr(GArray *table_data, BIOSLinker *linker, const AcpiSpcrData *f, const uint8_t rev,
                const char *oem_id, const char *oem_table_id, const char *name)
{
    AcpiTable table = {.sig = "SPCR", .rev = rev, .oem_id = oem_id, .oem_table_id = oem_table_id};
    acpi_table_begin(&table, table_data);
    build_append_int_noprefix(table_data, f->interface_type, 1);
    build_append_int_noprefix(table_data, 0, 3); // reserved
    build_append_gas(table_data, (AmlAddressSpace)f->base_addr.space_id, f->base_addr.bit_width,
                     f->base_addr.bit_offset, f->base_addr.access_width, f->base_addr.address);
    build_append_int_noprefix(table_data, f->interrupt_type, 1);
    build_append_int_noprefix(table_data, f->pc_interrupt, 1);
    build_append_int_noprefix(table_data, f->interrupt, 4);
    build_append_int_noprefix(table_data, f->baud_rate, 1);
    build_append_int_noprefix(table_data, f->parity, 1);
    build_append_int_noprefix(table_data, f->stop_bits, 1);
    build_append_int_noprefix(table_data, f->flow_control, 1);
    build_append_int_noprefix(table_data, f->terminal_type, 1);
    build_append_int_noprefix(table_data, f->language, 1);
    build_append_int_noprefix(table_data, f->pci_device_id, 2);
    build_append_int_noprefix(table_data, f->pci_vendor_id, 2);
    build_append_int_noprefix(table_data, f->pci_bus, 1);
    build_append_int_noprefix(table_data, f->pci_device, 1);
    build_append_int_noprefix(table_data, f->pci_function, 1);
    build_append_int_noprefix(table_data, f->pci_flags, 4);
    build_append_int_noprefix(table_data, f->pci_segment, 1);
    // Older revisions end with four reserved bytes. From revision 4 the clock frequency takes
    // their place and further fields follow.
    if (rev < 4) {
        build_append_int_noprefix(table_data, 0, 4); // reserved
    } else {
        build_append_int_noprefix(table_data, f->uart_clk_freq, 4);
        build_append_int_noprefix(table_data, f->precise_baudrate, 4);
        build_append_int_noprefix(table_data, f->namespace_string_length, 2);
        // The offset is written as the caller gave it, so it has to agree with the layout here:
        // the fixed part is 88 bytes including the table header, and the name starts directly
        // behind it.
        build_append_int_noprefix(table_data, f->namespace_string_offset, 2);
        // Copies exactly the stated length, so the name must have that many bytes, including a
        // terminator if the length counts one.
        g_array_append_vals(table_data, name, f->namespace_string_length);
    }
    acpi_table_end(linker, &table);
}

// Writes the node count and then one byte per pair of nodes, row by row. Two nodes give the 8-byte
// count followed by the distances 0-0, 0-1, 1-0 and 1-1.
void build_slit(GArray *table_data, BIOSLinker *linker, MachineState *ms, const char *oem_id,
                const char *oem_table_id)
{
    NumaState *ns = static_cast<NumaState *>(ms->numa_state);
    // A machine without NUMA state gets a table with a count of 0 and no distances.
    int nb_numa_nodes = ns ? ns->num_nodes : 0;
    AcpiTable table = {.sig = "SLIT", .rev = 1, .oem_id = oem_id, .oem_table_id = oem_table_id};
    acpi_table_begin(&table, table_data);
    build_append_int_noprefix(table_data, nb_numa_nodes, 8);
    for (int i = 0; i < nb_numa_nodes; i++) {
        for (int j = 0; j < nb_numa_nodes; j++) {
            // Zero means the distance was never filled in, so every pair, including a node with
            // itself, must be set before the table is built.
            assert(ns->nodes[i].distance[j] && "ms->numa_state->nodes[i].distance[j]");
            build_append_int_noprefix(table_data, ns->nodes[i].distance[j], 1);
        }
    }
    acpi_table_end(linker, &table);
}

// ---- HMAT ---------------------------------------------------------------------------------

// Memory proximity domain attributes (40 bytes): the memory of NODE and the
// initiator attached to it, when one was named.
static void build_hmat_mpda(GArray *table_data, uint32_t node, const NodeInfo *info)
{
    // An initiator number of MAX_NODES or above stands for none; the flag is then 0 and the domain
    // field is written as 0.
    bool has_initiator = info->initiator < MAX_NODES;
    build_append_int_noprefix(table_data, 0, 2);             // type: proximity domain attributes
    build_append_int_noprefix(table_data, 0, 2);             // reserved
    build_append_int_noprefix(table_data, 40, 4);            // length
    build_append_int_noprefix(table_data, has_initiator, 2); // flags: initiator valid
    build_append_int_noprefix(table_data, 0, 2);             // reserved
    build_append_int_noprefix(table_data, has_initiator ? info->initiator : 0, 4);
    build_append_int_noprefix(table_data, node, 4); // memory proximity domain
    build_append_int_noprefix(table_data, 0, 4);    // reserved
    build_append_int_noprefix(table_data, 0, 8);    // reserved
    build_append_int_noprefix(table_data, 0, 8);    // reserved
}

// System locality latency and bandwidth information: the initiator list,
// every node as a target, and the entries row by row (initiator-major), each
// the value divided by the table's base; a pair not given is 0.
static void build_hmat_lb(GArray *table_data, const NumaState *ns, const HMAT_LB_Info *lb,
                          const uint32_t *initiators, uint32_t num_initiators)
{
    uint32_t num_targets = ns->num_nodes;
    uint64_t base;
    // The base field is written in the units of the table, while the entries below are divided by
    // the unconverted lb->base. A latency of 50 with a base of 10 gives entry 5 and a base field
    // of 10000, so the reader gets 5 * 10000 = 50000 picoseconds.
    if (lb->data_type <= HMAT_LB_DATA_TYPE_WRITE_LATENCY) {
        // All ones while every latency was 0: no entry carries a value.
        base = lb->base == UINT64_MAX ? 0 : lb->base * 1000; // nanoseconds to picoseconds
    } else {
        base = lb->base / MiB; // bytes to MiB per second (bandwidths are MiB aligned)
    }
    build_append_int_noprefix(table_data, 1, 2); // type: latency and bandwidth information
    build_append_int_noprefix(table_data, 0, 2); // reserved
    // The length is computed ahead and must match what follows: 32 fixed bytes, 4 per initiator, 4
    // per target and 2 per pair. One initiator and two targets make 32 + 4 + 8 + 4 = 48.
    build_append_int_noprefix(table_data,
                              32 + 4 * num_initiators + 4 * num_targets +
                                  2 * num_initiators * num_targets,
                              4);
    build_append_int_noprefix(table_data, lb->hierarchy, 1); // flags: memory hierarchy
    build_append_int_noprefix(table_data, lb->data_type, 1);
    build_append_int_noprefix(table_data, 0, 1); // minimum transfer size
    build_append_int_noprefix(table_data, 0, 1); // reserved
    build_append_int_noprefix(table_data, num_initiators, 4);
    build_append_int_noprefix(table_data, num_targets, 4);
    build_append_int_noprefix(table_data, 0, 4); // reserved
    build_append_int_noprefix(table_data, base, 8);
    for (uint32_t i = 0; i < num_initiators; i++) {
        build_append_int_noprefix(table_data, initiators[i], 4);
    }
    for (uint32_t t = 0; t < num_targets; t++) {
        build_append_int_noprefix(table_data, t, 4);
    }
    // Starts at zero, so pairs missing from the list already hold the value for not given.
    // Collecting first lets the list come in any order while the table needs rows.
    std::vector<uint16_t> entries(num_initiators * num_targets, 0);
    // A missing list leaves all entries at 0. If a pair occurs twice, the later element wins.
    for (guint k = 0; lb->list && k < lb->list->len; k++) {
        const HMAT_LB_Data &d = g_array_index(lb->list, HMAT_LB_Data, k);
        for (uint32_t i = 0; i < num_initiators; i++) {
            // The row is the initiator's position in the list, not its node number. Pairs whose
            // initiator is not listed or whose target is out of range are dropped, and a base of 0
            // is kept out of the division.
            if (initiators[i] == d.initiator && d.target < num_targets && lb->base) {
                // With initiators 0 and 2 and three targets, the pair 2 to 1 lands at 1 * 3 + 1 =
                // 4. The cast keeps 16 bits, so the quotient has to fit in them.
                entries[i * num_targets + d.target] = static_cast<uint16_t>(d.data / lb->base);
            }
        }
    }
    for (uint16_t e : entries) {
        build_append_int_noprefix(table_data, e, 2);
    }
}

// Memory side cache information (32 bytes, no SMBIOS handles); LEVELS is the
// number of cache levels the node has.
static void build_hmat_cache(GArray *table_data, const NumaHmatCacheOptions *c, uint8_t levels)
{
    // Packs four 4-bit fields and a 16-bit line size. Two levels in all, level 1, associativity 1,
    // policy 1 and a 64-byte line give 0x00401112.
    uint32_t attributes = (levels & 0xf) | (c->level & 0xf) << 4 |
                          (static_cast<uint32_t>(c->associativity) & 0xf) << 8 |
                          (static_cast<uint32_t>(c->policy) & 0xf) << 12 |
                          static_cast<uint32_t>(c->line) << 16;
    build_append_int_noprefix(table_data, 2, 2);  // type: memory side cache information
    build_append_int_noprefix(table_data, 0, 2);  // reserved
    build_append_int_noprefix(table_data, 32, 4); // length
    build_append_int_noprefix(table_data, c->node_id, 4);
    build_append_int_noprefix(table_data, 0, 4); // reserved
    build_append_int_noprefix(table_data, c->size, 8);
    build_append_int_noprefix(table_data, attributes, 4);
    build_append_int_noprefix(table_data, 0, 2); // reserved
    build_append_int_noprefix(table_data, 0, 2); // number of SMBIOS handles
}

// Appends the structures in three passes: one attribute structure per node, then the latency and
// bandwidth tables, then the memory side caches. The NUMA state is used without a check, so the
// machine must have one.
void build_hmat(GArray *table_data, BIOSLinker *linker, MachineState *ms, const char *oem_id,
                const char *oem_table_id)
{
    const NumaState *ns = static_cast<NumaState *>(ms->numa_state);
    AcpiTable table = {.sig = "HMAT", .rev = 2, .oem_id = oem_id, .oem_table_id = oem_table_id};
    acpi_table_begin(&table, table_data);
    build_append_int_noprefix(table_data, 0, 4); // reserved

    for (int n = 0; n < ns->num_nodes; n++) {
        build_hmat_mpda(table_data, n, &ns->nodes[n]);
    }

    // The initiator domains: nodes with CPUs or a generic initiator.
    uint32_t initiators[MAX_NODES];
    // Only the first num_initiators elements are ever set, in ascending node order; the array is
    // not cleared.
    uint32_t num_initiators = 0;
    for (int n = 0; n < ns->num_nodes; n++) {
        if (ns->nodes[n].has_cpu || ns->nodes[n].has_gi) {
            initiators[num_initiators++] = n;
        }
    }
    for (int h = 0; h < HMAT_LB_LEVELS; h++) {
        for (int t = 0; t < HMAT_LB_TYPES; t++) {
            // A combination of hierarchy and data type that was not configured has no table and is
            // left out.
            if (const HMAT_LB_Info *lb = ns->hmat_lb[h][t]) {
                build_hmat_lb(table_data, ns, lb, initiators, num_initiators);
            }
        }
    }

    for (int n = 0; n < ns->num_nodes; n++) {
        // Each cache structure states the node's total number of levels, so they are counted in a
        // pass of their own before the first one is written.
        uint8_t levels = 0;
        // Starts at 1 because cache levels are numbered from 1; index 0 is not looked at.
        for (int l = 1; l < HMAT_LB_LEVELS; l++) {
            levels += ns->hmat_cache[n][l] != nullptr;
        }
        for (int l = 1; l < HMAT_LB_LEVELS; l++) {
            if (const NumaHmatCacheOptions *c = ns->hmat_cache[n][l]) {
                build_hmat_cache(table_data, c, levels);
            }
        }
    }
    acpi_table_end(linker, &table);
}

// Present only so that the function has a definition for this board; reaching it stops the program
// instead of producing a table.
void build_ich9_wdat(GArray *, BIOSLinker *, const char *, const char *, uint64_t)
{
    // This board has no ICH9 TCO watchdog.
    g_assert_not_reached();
}

// ---- PPTT ---------------------------------------------------------------------------------

void build_processor_hierarchy_node(GArray *tbl, uint32_t flags, uint32_t parent, uint32_t id,
                                    uint32_t *priv_rsrc, uint32_t priv_num)
{
    build_append_int_noprefix(tbl, 0, 1);                 // type: processor hierarchy node
    // The length is a single byte, so at most 58 resources fit: 20 + 58 * 4 = 252.
    build_append_int_noprefix(tbl, 20 + priv_num * 4, 1); // length
    build_append_int_noprefix(tbl, 0, 2);                 // reserved
    build_append_int_noprefix(tbl, flags, 4);
    build_append_int_noprefix(tbl, parent, 4);
    build_append_int_noprefix(tbl, id, 4); // ACPI processor id
    build_append_int_noprefix(tbl, priv_num, 4);
    // The resources are offsets of cache nodes counted from the start of the table. They follow
    // the fixed part directly, and priv_rsrc may be null when priv_num is 0.
    for (uint32_t i = 0; i < priv_num; i++) {
        build_append_int_noprefix(tbl, priv_rsrc[i], 4);
    }
}

// Appends one 24-byte cache node. next_offset names the next cache further from the CPU, which
// must already be in the table, or is 0 at the end of a chain.
static void build_cache_node(GArray *tbl, const CPUCoreCaches *cache, uint32_t next_offset)
{
    build_append_int_noprefix(tbl, 1, 1);    // type: cache
    build_append_int_noprefix(tbl, 24, 1);   // length
    build_append_int_noprefix(tbl, 0, 2);    // reserved
    build_append_int_noprefix(tbl, 0x7f, 4); // every field valid
    build_append_int_noprefix(tbl, next_offset, 4);
    build_append_int_noprefix(tbl, cache->size, 4);
    build_append_int_noprefix(tbl, cache->sets, 4);
    build_append_int_noprefix(tbl, cache->associativity, 1);
    // Read/write allocate, write-back, and the cache type.
    uint8_t attr = 0x3;
    // The type sits in bits 2 and 3: a data cache leaves attr at 0x3, an instruction cache makes
    // it 0x7 and a unified one 0xf.
    if (cache->type == INSTRUCTION_CACHE) {
        attr |= 1 << 2;
    } else if (cache->type == UNIFIED_CACHE) {
        attr |= 3 << 2;
    }
    build_append_int_noprefix(tbl, attr, 1);
    build_append_int_noprefix(tbl, cache->linesize, 2);
}

// The cache nodes of levels LEVEL_HIGH down to LEVEL_LOW; the offsets of
// the lowest data and instruction nodes go to the caller.
static bool build_caches(GArray *table_data, uint32_t pptt_start, int num_caches,
                         const CPUCoreCaches *caches, int level_high, int level_low,
                         uint32_t *data_offset, uint32_t *instr_offset)
{
    // Both chains begin empty on each call, so links never reach caches built by an earlier call.
    // Those belong to a parent processor node instead.
    uint32_t next_data = 0, next_instr = 0;
    bool found = false;
    // Goes from the outermost level inwards, because a node can only point at an offset that is
    // already known. With unified L3 and L2 and a split L1, L2 points to L3 and both L1 nodes
    // point to L2.
    for (int level = level_high; level >= level_low; level--) {
        for (int c = 0; c < num_caches; c++) {
            if ((int)caches[c].level != level) {
                continue;
            }
            uint32_t this_offset = table_data->len - pptt_start;
            build_cache_node(table_data, &caches[c],
                             caches[c].type == DATA_CACHE ? next_data : next_instr);
            // A unified cache passes this test and the next one, so it becomes the next level of
            // both chains.
            if (caches[c].type != DATA_CACHE) {
                next_instr = this_offset;
            }
            if (caches[c].type != INSTRUCTION_CACHE) {
                next_data = this_offset;
            }
            *data_offset = next_data;
            *instr_offset = next_instr;
            found = true;
        }
    }
    // False means no cache matched the range, and then the two offsets were not written. Callers
    // set them to 0 beforehand.
    return found;
}

// The lowest cache level the machine binds to TOPO_LEVEL, in *LEVEL.
static bool machine_lowest_cache_at(MachineState *ms, int *level, CpuTopologyLevel topo_level)
{
    // Runs upwards, so the first match is the lowest level. Both L1 entries give level 1, and for
    // later entries the enumerator itself serves as the level.
    for (int c = CACHE_LEVEL_AND_TYPE_L1D; c < CACHE_LEVEL_AND_TYPE__MAX; c++) {
        if (ms->smp_cache.props[c].topology == topo_level) {
            *level = c == CACHE_LEVEL_AND_TYPE_L1I ? 1 : (c == CACHE_LEVEL_AND_TYPE_L1D ? 1 : c);
            return true;
        }
    }
    // *LEVEL keeps its old value here, and callers depend on that: they preset it with the level
    // to assume when nothing is bound.
    return false;
}

// Private resources from the lowest data and instruction cache offsets.
static uint32_t pptt_private_resources(uint32_t data, uint32_t instr, uint32_t priv[2])
{
    // The order matters for a unified cache: both offsets are equal, the count is 1, and only this
    // first element is used.
    priv[0] = instr;
    priv[1] = data;
    if (!data && !instr) {
        return 0;
    }
    // Equal offsets mean one unified cache, so it is listed once. Offsets 200 and 224 are separate
    // L1 nodes and count as 2.
    return data == instr ? 1 : 2;
}

// Builds the processor tree in one pass over the CPU list, opening a node whenever a socket,
// cluster or core number changes. Caches are written ahead of the processor node that owns them
// and parents ahead of their children, as references are offsets already known.
void build_pptt(GArray *table_data, BIOSLinker *linker, MachineState *ms, const char *oem_id,
                const char *oem_table_id, int num_caches, CPUCoreCaches *caches)
{
    MachineClass *mc = MACHINE_GET_CLASS(ms);
    const CPUArchIdList *cpus = mc->possible_cpu_arch_ids(ms);
    // The blob may already hold other tables, so references are measured from this point and not
    // from the start of the blob.
    uint32_t pptt_start = table_data->len;
    AcpiTable table = {.sig = "PPTT", .rev = 2, .oem_id = oem_id, .oem_table_id = oem_table_id};
    acpi_table_begin(&table, table_data);

    // The root follows the 36-byte table header, so its offset is 36. At 20 bytes it puts the next
    // node at 56: the first socket, or its L3 cache node if one is bound there.
    uint32_t root_offset = table_data->len - pptt_start;
    build_processor_hierarchy_node(table_data, 0x11, 0, 0, nullptr, 0);

    // No real number equals -1, so the first CPU opens a node at each level.
    int64_t socket_id = -1, cluster_id = -1, core_id = -1;
    uint32_t socket_offset = 0, cluster_offset = 0, core_offset = 0;
    // These hand the cache levels down the tree. Each of the top values is the outermost level
    // still to be placed at that layer, so that a cache used by a socket is not repeated in its
    // clusters or cores.
    int bottom_node = 3, top_cluster = 3, top_core = 3;
    uint32_t core_priv[2] = {}, core_num_priv = 0;
    // Clusters need both support in the machine class and an actual configuration; otherwise cores
    // hang directly below the socket.
    const bool with_clusters = mc->smp_props.clusters_supported && mc->smp_props.has_clusters;
    for (int n = 0; n < cpus->len; n++) {
        const CpuInstanceProperties &props = cpus->cpus[n].props;
        if (props.socket_id != socket_id) {
            // The list must be sorted by socket. A socket that came back later would get a second
            // node, and its CPUs would be split between the two.
            assert(props.socket_id > socket_id && "cpus->cpus[n].props.socket_id > socket_id");
            socket_id = props.socket_id;
            // Cluster and core numbers may start again in each socket, so the remembered ones are
            // dropped. Without this a new socket's cluster 0 could be taken for the previous one.
            cluster_id = -1;
            core_id = -1;
            bottom_node = 3;
            uint32_t priv[2] = {}, num_priv = 0, data = 0, instr = 0;
            if (machine_lowest_cache_at(ms, &bottom_node, CPU_TOPOLOGY_LEVEL_SOCKET) &&
                build_caches(table_data, pptt_start, num_caches, caches, 3, bottom_node, &data,
                             &instr)) {
                num_priv = pptt_private_resources(data, instr, priv);
                // The layers below continue under what the socket took: with only L3 bound here
                // bottom_node is 3 and clusters start at 2, with L2 as well they start at 1.
                top_cluster = bottom_node - 1;
            }
            // Taken after the caches were appended, as they come before the node. With a unified
            // L3 at 56, which takes 24 bytes, the socket node is at 80.
            socket_offset = table_data->len - pptt_start;
            build_processor_hierarchy_node(table_data, 0x11, root_offset, (uint32_t)socket_id, priv,
                                           num_priv);
        }

        uint32_t parent_offset = socket_offset;
        if (with_clusters) {
            if (props.cluster_id != cluster_id) {
                assert(props.cluster_id > cluster_id &&
                       "cpus->cpus[n].props.cluster_id > cluster_id");
                cluster_id = props.cluster_id;
                // Core numbers may repeat in another cluster, so the next CPU has to open a new
                // core even if its number is unchanged.
                core_id = -1;
                // Preset to the top level, so that the range stays meaningful if no cache is bound
                // to clusters.
                int bottom_cluster = top_cluster;
                uint32_t priv[2] = {}, num_priv = 0, data = 0, instr = 0;
                if (machine_lowest_cache_at(ms, &bottom_cluster, CPU_TOPOLOGY_LEVEL_CLUSTER) &&
                    build_caches(table_data, pptt_start, num_caches, caches, top_cluster,
                                 bottom_cluster, &data, &instr)) {
                    num_priv = pptt_private_resources(data, instr, priv);
                    // Cores get only levels below the lowest one the cluster holds. An L2 at the
                    // cluster leaves level 1 for them.
                    top_core = bottom_cluster - 1;
                } else if (top_cluster == bottom_node - 1) {
                    // The cluster has no cache of its own but the socket does, so the cores start
                    // where the cluster would have: with L3 at the socket, at level 2.
                    top_core = top_cluster;
                }
                cluster_offset = table_data->len - pptt_start;
                build_processor_hierarchy_node(table_data, 0x10, socket_offset,
                                               (uint32_t)cluster_id, priv, num_priv);
            }
            parent_offset = cluster_offset;
        } else {
            int level = 0;
            if (machine_lowest_cache_at(ms, &level, CPU_TOPOLOGY_LEVEL_CLUSTER)) {
                // Setting error_fatal ends the process, so the half-built table is never handed to
                // the guest.
                error_setg(&error_fatal, "Not clusters found for the cache");
                return;
            }
            top_core = bottom_node - 1;
        }

        // Cache nodes are written once per core, when its first CPU comes up. core_id is not
        // updated yet, because the comparison further down must still see the change.
        if (props.core_id != core_id) {
            int bottom_core = top_core;
            uint32_t data = 0, instr = 0;
            // Cleared for every new core, so resources of the previous one cannot be attached when
            // no cache is found.
            core_num_priv = 0;
            if (machine_lowest_cache_at(ms, &bottom_core, CPU_TOPOLOGY_LEVEL_CORE) &&
                build_caches(table_data, pptt_start, num_caches, caches, top_core, bottom_core,
                             &data, &instr)) {
                core_num_priv = pptt_private_resources(data, instr, core_priv);
            }
        }

        // With one thread per core, the core itself is the leaf: it carries the CPU's index in the
        // list as its identifier and owns the core's caches directly.
        if (ms->smp.threads == 1) {
            build_processor_hierarchy_node(table_data, 0x0A, parent_offset, (uint32_t)n, core_priv,
                                           core_num_priv);
            core_id = props.core_id;
            continue;
        }
        if (props.core_id != core_id) {
            assert(props.core_id > core_id && "cpus->cpus[n].props.core_id > core_id");
            core_id = props.core_id;
            // Remembered across iterations, since the core's remaining threads arrive later and
            // need it as their parent.
            core_offset = table_data->len - pptt_start;
            build_processor_hierarchy_node(table_data, 0x10, parent_offset, (uint32_t)core_id,
                                           core_priv, core_num_priv);
        }
        // Threads list no caches of their own and reach them through the core node. The identifier
        // is the CPU's position in the list, the same numbering the single-thread case uses.
        build_processor_hierarchy_node(table_data, 0x0E, core_offset, (uint32_t)n, nullptr, 0);
    }
    acpi_table_end(linker, &table);
}
