// Table writers for NUMA, console, processor topology and watchdog
// descriptions: SRAT structures, SLIT, SPCR, PPTT and WDAT entries.
#pragma once

#include "hw/acpi/acpi-tables.h"

typedef struct MachineState MachineState;

typedef enum {
    MEM_AFFINITY_NOFLAGS = 0,
    MEM_AFFINITY_ENABLED = (1 << 0),
    MEM_AFFINITY_HOTPLUGGABLE = (1 << 1),
    MEM_AFFINITY_NON_VOLATILE = (1 << 2),
} MemoryAffinityFlags;

void build_srat_memory(GArray *table_data, uint64_t base, uint64_t len, int node,
                       MemoryAffinityFlags flags);
void build_srat_pci_generic_initiator(GArray *table_data, uint32_t node, uint16_t segment,
                                      uint8_t bus, uint8_t devfn);
void build_srat_acpi_generic_port(GArray *table_data, uint32_t node, const char *hid, uint32_t uid);

typedef enum {
    WDAT_ACTION_RESET = 0x1,
    WDAT_ACTION_QUERY_CURRENT_COUNTDOWN_PERIOD = 0x4,
    WDAT_ACTION_QUERY_COUNTDOWN_PERIOD = 0x5,
    WDAT_ACTION_SET_COUNTDOWN_PERIOD = 0x6,
    WDAT_ACTION_QUERY_RUNNING_STATE = 0x8,
    WDAT_ACTION_SET_RUNNING_STATE = 0x9,
    WDAT_ACTION_QUERY_STOPPED_STATE = 0xA,
    WDAT_ACTION_SET_STOPPED_STATE = 0xB,
    WDAT_ACTION_QUERY_REBOOT = 0x10,
    WDAT_ACTION_SET_REBOOT = 0x11,
    WDAT_ACTION_QUERY_SHUTDOWN = 0x12,
    WDAT_ACTION_SET_SHUTDOWN = 0x13,
    WDAT_ACTION_QUERY_WATCHDOG_STATUS = 0x20,
    WDAT_ACTION_SET_WATCHDOG_STATUS = 0x21,
} WDATAction;

void build_append_wdat_ins(GArray *table_data, WDATAction action, uint8_t flags,
                           AcpiGenericAddress as, uint32_t val, uint32_t mask);

typedef struct AcpiSpcrData {
    uint8_t interface_type = 0;
    AcpiGenericAddress base_addr = {};
    uint8_t interrupt_type = 0;
    uint8_t pc_interrupt = 0;
    uint32_t interrupt = 0;
    uint8_t baud_rate = 0;
    uint8_t parity = 0;
    uint8_t stop_bits = 0;
    uint8_t flow_control = 0;
    uint8_t terminal_type = 0;
    uint8_t language = 0;
    uint16_t pci_device_id = 0;
    uint16_t pci_vendor_id = 0;
    uint8_t pci_bus = 0;
    uint8_t pci_device = 0;
    uint8_t pci_function = 0;
    uint32_t pci_flags = 0;
    uint8_t pci_segment = 0;
    uint32_t uart_clk_freq = 0;
    uint32_t precise_baudrate = 0;
    uint32_t namespace_string_length = 0;
    uint32_t namespace_string_offset = 0;
} AcpiSpcrData;

void build_spcr(GArray *table_data, BIOSLinker *linker, const AcpiSpcrData *f, const uint8_t rev,
                const char *oem_id, const char *oem_table_id, const char *name);
void build_slit(GArray *table_data, BIOSLinker *linker, MachineState *ms, const char *oem_id,
                const char *oem_table_id);

// The heterogeneous memory attribute table of the machine's nodes: one
// proximity-domain attribute structure per node, one latency or bandwidth
// matrix per (hierarchy, data type) that was given, then one memory-side
// cache structure per node and cache level. Latencies are stored in
// nanoseconds and written in picoseconds; bandwidths are stored in bytes per
// second and written in MiB per second.
void build_hmat(GArray *table_data, BIOSLinker *linker, MachineState *ms, const char *oem_id,
                const char *oem_table_id);

typedef enum CacheType {
    DATA_CACHE = 0,
    INSTRUCTION_CACHE = 1,
    UNIFIED_CACHE = 2,
} CacheType;

typedef struct CPUCoreCaches {
    CacheType type = DATA_CACHE;
    uint32_t sets = 0;
    uint32_t size = 0;
    uint32_t level = 0;
    uint16_t linesize = 0;
    uint8_t attributes = 0; // not written
    uint8_t associativity = 0;
} CPUCoreCaches;

void build_processor_hierarchy_node(GArray *tbl, uint32_t flags, uint32_t parent, uint32_t id,
                                    uint32_t *priv_rsrc, uint32_t priv_num);
void build_pptt(GArray *table_data, BIOSLinker *linker, MachineState *ms, const char *oem_id,
                const char *oem_table_id, int num_caches, CPUCoreCaches *caches);
void build_ich9_wdat(GArray *table_data, BIOSLinker *linker, const char *oem_id,
                     const char *oem_table_id, uint64_t tco_base);
