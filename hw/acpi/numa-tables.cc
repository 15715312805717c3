// SRAT structures, SLIT, SPCR and WDAT instruction entries, appended
// little-endian at the current end of a table blob.
#include "util/osdep.h"
#include "hw/acpi/numa-tables.h"
#include "hw/core/boards.h"
#include "hw/core/numa.h"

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

void build_srat_acpi_generic_port(GArray *table_data, uint32_t node, const char *hid, uint32_t uid)
{
    assert(strlen(hid) == 8 && "strlen(hid) == 8");
    build_srat_generic_affinity_head(table_data, 6, 0, node);
    g_array_append_vals(table_data, hid, 8);       // _HID
    build_append_int_noprefix(table_data, uid, 4); // _UID
    build_append_int_noprefix(table_data, 0, 4);   // reserved
    build_srat_generic_affinity_tail(table_data);
}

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
    if (rev < 4) {
        build_append_int_noprefix(table_data, 0, 4); // reserved
    } else {
        build_append_int_noprefix(table_data, f->uart_clk_freq, 4);
        build_append_int_noprefix(table_data, f->precise_baudrate, 4);
        build_append_int_noprefix(table_data, f->namespace_string_length, 2);
        build_append_int_noprefix(table_data, f->namespace_string_offset, 2);
        g_array_append_vals(table_data, name, f->namespace_string_length);
    }
    acpi_table_end(linker, &table);
}

void build_slit(GArray *table_data, BIOSLinker *linker, MachineState *ms, const char *oem_id,
                const char *oem_table_id)
{
    NumaState *ns = static_cast<NumaState *>(ms->numa_state);
    int nb_numa_nodes = ns ? ns->num_nodes : 0;
    AcpiTable table = {.sig = "SLIT", .rev = 1, .oem_id = oem_id, .oem_table_id = oem_table_id};
    acpi_table_begin(&table, table_data);
    build_append_int_noprefix(table_data, nb_numa_nodes, 8);
    for (int i = 0; i < nb_numa_nodes; i++) {
        for (int j = 0; j < nb_numa_nodes; j++) {
            assert(ns->nodes[i].distance[j] && "ms->numa_state->nodes[i].distance[j]");
            build_append_int_noprefix(table_data, ns->nodes[i].distance[j], 1);
        }
    }
    acpi_table_end(linker, &table);
}

void build_ich9_wdat(GArray *, BIOSLinker *, const char *, const char *, uint64_t)
{
    // This board has no ICH9 TCO watchdog.
    g_assert_not_reached();
}
