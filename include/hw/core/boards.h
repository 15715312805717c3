// The machine: the root object of the emulated computer, its class with the
// board's defaults and limits, and the machine-wide queries.
#pragma once

#include "util/osdep.h"
#include "util/notify.h"
#include "zom/object.h"
#include "zapi/zapi-types-machine.h"
#include "zapi/zapi-types-machine-common.h"

typedef struct MemoryRegion MemoryRegion;
typedef struct HostMemoryBackend HostMemoryBackend;
typedef struct DeviceState DeviceState;
typedef struct CPUState CPUState;
typedef struct Error Error;
typedef struct NumaState NumaState;

#define TYPE_MACHINE_SUFFIX "-machine"
#define TYPE_MACHINE "machine"
#define TYPE_NONE_MACHINE "none-machine"

// CPU topology: how many CPUs exist now and at most, and how they group.
typedef struct CpuTopology {
    unsigned int cpus;
    unsigned int drawers;
    unsigned int books;
    unsigned int sockets;
    unsigned int dies;
    unsigned int clusters;
    unsigned int modules;
    unsigned int cores;
    unsigned int threads;
    unsigned int max_cpus;
} CpuTopology;

typedef struct SmpCache {
    SmpCacheProperties props[CACHE_LEVEL_AND_TYPE__MAX];
} SmpCache;

// Which topology levels and cache bindings a board supports.
typedef struct SMPCompatProps {
    bool prefer_sockets;
    bool dies_supported;
    bool clusters_supported;
    bool has_clusters;
    bool books_supported;
    bool drawers_supported;
    bool modules_supported;
    bool cache_supported[CACHE_LEVEL_AND_TYPE__MAX];
    bool has_caches;
} SMPCompatProps;

// One possible CPU slot: its architecture id (an x86 APIC ID), where it
// sits, and the CPU plugged into it, if any.
typedef struct CPUArchId {
    uint64_t arch_id = 0;
    int64_t vcpus_count = 0;
    CpuInstanceProperties props = {};
    CPUState *cpu = nullptr;
    const char *type = nullptr;
} CPUArchId;

typedef struct CPUArchIdList {
    int len = 0;
    CPUArchId cpus[];
} CPUArchIdList;

typedef struct HotplugHandler HotplugHandler;

typedef struct MachineState {
    Object parent_obj;

    void *fdt;
    char *dtb;
    char *dumpdtb;
    int32_t phandle_start;
    char *dt_compatible;
    bool dump_guest_core;
    bool mem_merge;
    bool usb;
    bool usb_disabled;
    char *firmware;
    bool iommu;
    bool suppress_vmdesc;
    bool enable_graphics;
    Object *cgs;
    HostMemoryBackend *memdev;
    bool aux_ram_share;
    MemoryRegion *ram;
    void *device_memory;
    char *audiodev;
    uint64_t ram_size;
    uint64_t maxram_size;
    uint64_t ram_slots;
    BootConfiguration boot_config;
    char *kernel_filename;
    char *kernel_cmdline;
    char *shim_filename;
    char *initrd_filename;
    const char *cpu_type;
    Object *accelerator;
    CPUArchIdList *possible_cpus;
    CpuTopology smp;
    SmpCache smp_cache;
    void *nvdimms_state;
    // Only on classes with both CPU-index hooks (hw/core/numa.h).
    NumaState *numa_state;
    bool acpi_spcr_enabled;
    bool new_accel_vmfd_on_reset;
} MachineState;

typedef struct MachineClass {
    ObjectClass parent_class;

    const char *family;
    const char *name;
    const char *alias;
    const char *desc;
    const char *deprecation_reason;

    void (*init)(MachineState *state);
    void (*reset)(MachineState *state, int type);
    void (*wakeup)(MachineState *state);

    int units_per_default_bus;
    int max_cpus;
    int min_cpus;
    int default_cpus;
    unsigned int no_serial : 1, no_parallel : 1, no_floppy : 1, no_cdrom : 1,
        pci_allow_0_address : 1;
    bool auto_create_sdcard;
    bool is_default;
    const char *default_machine_opts;
    const char *default_boot_order;
    const char *default_display;
    const char *default_nic;
    GPtrArray *compat_props;
    uint64_t default_ram_size;
    const char *default_cpu_type;
    bool rom_file_has_mr;
    bool ignore_boot_device_suffixes;
    bool has_hotpluggable_cpus;
    // Copied into every CPU at its realize.
    bool ignore_memory_transaction_failures;
    int numa_mem_align_shift;
    const char *const *valid_cpu_types;
    GPtrArray *(*get_valid_cpu_types)(const MachineState *ms);
    const char *(*get_default_cpu_type)(const MachineState *ms);
    strList *allowed_dynamic_sysbus_devices;
    SMPCompatProps smp_props;
    const char *default_ram_id;
    uint64_t smbios_memory_device_size;
    bool (*create_default_memdev)(MachineState *ms, const char *path, Error **errp);
    // Board hooks of CPU topology and hot-plug; null where a board has none.
    const CPUArchIdList *(*possible_cpu_arch_ids)(MachineState *machine);
    CpuInstanceProperties (*cpu_index_to_instance_props)(MachineState *machine,
                                                         unsigned cpu_index);
    int64_t (*get_default_cpu_node_id)(const MachineState *ms, int idx);
    HotplugHandler *(*get_hotplug_handler)(MachineState *machine, DeviceState *dev);
    int (*kvm_type)(MachineState *machine, const char *arg);
    int block_default_type;
    bool auto_enable_numa_with_memhp;
    bool auto_enable_numa_with_memdev;
    bool numa_mem_supported;
    bool auto_enable_numa;
    bool cpu_cluster_has_numa_boundary;
} MachineClass;

OBJECT_DECLARE_TYPE(MachineState, MachineClass, MACHINE)

extern MachineState *current_machine;

// "mem-merge": only off is accepted on this host.
bool machine_mem_merge(MachineState *machine);
// "dump-guest-core": only on is accepted on this host.
bool machine_dump_guest_core(MachineState *machine);
bool machine_require_guest_memfd_private(MachineState *machine);
bool machine_usb(MachineState *machine);
int machine_phandle_start(MachineState *machine);

// Builds the board; the memory path (may be null) backs the default RAM.
void machine_run_board_init(MachineState *machine, const char *mem_path, Error **errp);
// Finishes machine creation once every device exists, then resets the system.
void zdev_machine_creation_done(void);

void zuvo_add_machine_init_done_notifier(Notifier *notify);
void zuvo_remove_machine_init_done_notifier(Notifier *notify);

MemoryRegion *machine_consume_memdev(MachineState *machine, HostMemoryBackend *backend);
void machine_class_allow_dynamic_sysbus_dev(MachineClass *mc, const char *type);
bool device_is_dynamic_sysbus(MachineClass *mc, DeviceState *dev);
bool device_type_is_dynamic_sysbus(MachineClass *mc, const char *type);
const char *machine_class_default_cpu_type(MachineClass *mc);
// The board's CPU slots, last slot first, each with the CPU plugged into it.
HotpluggableCPUList *machine_query_hotpluggable_cpus(MachineState *machine);
const char *machine_default_cpu_type(const MachineState *ms);

// CPU topology (machine-smp.cc).
void machine_parse_smp_config(MachineState *ms, const SMPConfiguration *config, Error **errp);
bool machine_parse_smp_cache(MachineState *ms, const SmpCachePropertiesList *caches, Error **errp);
char *cpu_hierarchy_to_string(MachineState *ms);
unsigned int machine_topo_get_cores_per_socket(const MachineState *ms);
unsigned int machine_topo_get_threads_per_socket(const MachineState *ms);
CpuTopologyLevel machine_get_cache_topo_level(const MachineState *ms, CacheLevelAndType cache);
void machine_set_cache_topo_level(MachineState *ms, CacheLevelAndType cache,
                                  CpuTopologyLevel level);
bool machine_check_smp_cache(const MachineState *ms, Error **errp);
bool machine_find_lowest_level_cache_at_topo_level(const MachineState *ms, int *level_out,
                                                   CpuTopologyLevel topo_level);
bool machine_defines_cache_at_topo_level(const MachineState *ms, CpuTopologyLevel topology);

// Boot order strings (system/bootdevice.cc).
