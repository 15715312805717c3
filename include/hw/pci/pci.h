// PCI functions, buses and configuration access: the "pci-device" core with
// its configuration space and byte masks, the "PCI" and "PCIE" bus types with
// root buses and lookups, and the host bridge's configuration registers.
#pragma once

#include "hw/pci/msi-message.h"
#include "hw/core/zdev.h"
#include "hw/core/sysbus.h"
#include "migration/vmstate.h"

#define TYPE_PCI_DEVICE "pci-device"
#define TYPE_PCI_BUS "PCI"
#define TYPE_PCIE_BUS "PCIE"
#define TYPE_CXL_BUS "CXL"
#define TYPE_PCI_HOST_BRIDGE "pci-host-bridge"
#define INTERFACE_CONVENTIONAL_PCI_DEVICE "conventional-pci-device"
#define INTERFACE_PCIE_DEVICE "pci-express-device"
#define INTERFACE_CXL_DEVICE "cxl-device"

#define PCI_CONFIG_SPACE_SIZE 0x100
#define PCIE_CONFIG_SPACE_SIZE 0x1000
#define PCI_SLOT(devfn) (((devfn) >> 3) & 0x1f)
#define PCI_FUNC(devfn) ((devfn)&0x07)
#define PCI_DEVFN(slot, func) ((((slot)&0x1f) << 3) | ((func)&0x07))
#define PCI_SLOT_MAX 32
#define PCI_FUNC_MAX 8

// Standard header registers.
#define PCI_VENDOR_ID 0x00
#define PCI_DEVICE_ID 0x02
#define PCI_COMMAND 0x04
#define PCI_STATUS 0x06
#define PCI_REVISION_ID 0x08
#define PCI_CLASS_PROG 0x09
#define PCI_CLASS_DEVICE 0x0a
#define PCI_CACHE_LINE_SIZE 0x0c
#define PCI_HEADER_TYPE 0x0e
#define PCI_HEADER_TYPE_MULTI_FUNCTION 0x80
#define PCI_BASE_ADDRESS_0 0x10
#define PCI_BASE_ADDRESS_SPACE_IO 0x01
#define PCI_BASE_ADDRESS_MEM_TYPE_64 0x04
#define PCI_BASE_ADDRESS_MEM_PREFETCH 0x08
#define PCI_ROM_ADDRESS_ENABLE 0x01
#define PCI_SUBSYSTEM_VENDOR_ID 0x2c
#define PCI_SUBSYSTEM_ID 0x2e
#define PCI_ROM_ADDRESS 0x30
#define PCI_CAPABILITY_LIST 0x34
#define PCI_ROM_ADDRESS1 0x38
#define PCI_INTERRUPT_LINE 0x3c
#define PCI_INTERRUPT_PIN 0x3d
#define PCI_CONFIG_HEADER_SIZE 0x40

#define PCI_COMMAND_IO 0x0001
#define PCI_COMMAND_MEMORY 0x0002
#define PCI_COMMAND_MASTER 0x0004
#define PCI_COMMAND_SERR 0x0100
#define PCI_COMMAND_INTX_DISABLE 0x0400
#define PCI_COMMAND_VGA_PALETTE 0x0020
#define PCI_STATUS_INTERRUPT 0x0008
#define PCI_STATUS_CAP_LIST 0x0010
// Parity, target aborts, master abort, system error, detected parity.
#define PCI_STATUS_W1C_MASK 0xF900

#define PCI_CAP_ID_PM 0x01
#define PCI_PM_SIZEOF 8

// Power-management capability registers (relative to the capability).
#define PCI_PM_PMC 2
#define PCI_PM_CAP_D1 0x0200
#define PCI_PM_CAP_D2 0x0400
#define PCI_PM_CTRL 4
#define PCI_PM_CTRL_STATE_MASK 0x0003

enum {
    ZUVO_PCI_CAP_MSI = 0x1,
    ZUVO_PCI_CAP_MSIX = 0x2,
    ZUVO_PCI_CAP_EXPRESS = 0x4,
    ZUVO_PCI_CAP_MULTIFUNCTION = 0x8,
    ZUVO_PCI_CAP_SERR = 0x10,
    ZUVO_PCI_CAP_SHPC = 0x20,
    ZUVO_PCI_CAP_SLOTID = 0x40,
    ZUVO_PCIE_SLTCAP_PCP = 0x80,
    ZUVO_PCIE_LNKSTA_DLLLA = 0x100,
    ZUVO_PCIE_CAP_CXL = 0x400,
    ZUVO_PCIE_ERR_UNC_MASK = 0x800,
    ZUVO_PCIE_ARI_NEXTFN_1 = 0x1000,
    ZUVO_PCIE_EXT_TAG = 0x2000,
    ZUVO_PCI_CAP_PM = 0x4000,
    ZUVO_PCI_SKIP_RESET_ON_CPR = 0x8000,
};

typedef struct PCIBus PCIBus;
typedef struct PCIDevice PCIDevice;
typedef struct PCIHostState PCIHostState;

typedef void (*MSITriggerFunc)(PCIDevice *dev, MSIMessage msg);
typedef MSIMessage (*MSIPrepareMessageFunc)(PCIDevice *dev, unsigned vector);
typedef MSIMessage (*MSIxPrepareMessageFunc)(PCIDevice *dev, unsigned vector);
typedef int (*MSIVectorUseNotifier)(PCIDevice *dev, unsigned int vector, MSIMessage msg);
typedef void (*MSIVectorReleaseNotifier)(PCIDevice *dev, unsigned int vector);
typedef void (*MSIVectorPollNotifier)(PCIDevice *dev, unsigned int vector_start,
                                      unsigned int vector_end);

typedef enum PCIINTxMode {
    PCI_INTX_ENABLED = 0,
    PCI_INTX_INVERTED = 1,
    PCI_INTX_DISABLED = 2,
} PCIINTxMode;

// Where a pin ends up on the platform's interrupt router.
typedef struct PCIINTxRoute {
    PCIINTxMode mode = PCI_INTX_DISABLED;
    int irq = -1;
} PCIINTxRoute;

typedef PCIINTxRoute (*pci_route_irq_fn)(void *opaque, int pin);
typedef void (*PCIINTxRoutingNotifier)(PCIDevice *dev);

typedef uint32_t (*PCIConfigReadFunc)(PCIDevice *dev, uint32_t address, int len);
typedef void (*PCIConfigWriteFunc)(PCIDevice *dev, uint32_t address, uint32_t data, int len);
typedef void (*PCIUnregisterFunc)(PCIDevice *dev);

typedef enum PCIReqIDType {
    PCI_REQ_ID_INVALID = 0,
    PCI_REQ_ID_BDF = 1,
    PCI_REQ_ID_SECONDARY_BUS = 2,
    PCI_REQ_ID_MAX = 3,
} PCIReqIDType;

typedef uint64_t pcibus_t;
#define PCI_BAR_UNMAPPED (~(pcibus_t)0)
#define PCI_NUM_REGIONS 7
#define PCI_ROM_SLOT 6

// One BAR or the expansion-ROM BAR.
typedef struct PCIIORegion {
    pcibus_t addr = PCI_BAR_UNMAPPED;
    pcibus_t size = 0;
    uint8_t type = 0;
    MemoryRegion *memory = nullptr;
    MemoryRegion *address_space = nullptr;
} PCIIORegion;

enum {
    ZUVO_PCI_VGA_MEM,
    ZUVO_PCI_VGA_IO_LO,
    ZUVO_PCI_VGA_IO_HI,
    ZUVO_PCI_VGA_NUM_REGIONS,
};
#define ZUVO_PCI_VGA_MEM_BASE 0xa0000
#define ZUVO_PCI_VGA_MEM_SIZE 0x20000
#define ZUVO_PCI_VGA_IO_LO_BASE 0x3b0
#define ZUVO_PCI_VGA_IO_LO_SIZE 0xc
#define ZUVO_PCI_VGA_IO_HI_BASE 0x3c0
#define ZUVO_PCI_VGA_IO_HI_SIZE 0x20

typedef struct PCIReqIDCache {
    PCIDevice *dev = nullptr;
    PCIReqIDType type = PCI_REQ_ID_INVALID;
} PCIReqIDCache;

// One error as the error-reporting capability records it.
typedef struct PCIEAERErr {
    uint32_t status = 0;    // exactly one error bit
    uint16_t source_id = 0; // requester id
    uint16_t flags = 0;     // PCIE_AER_ERR_*
    uint32_t header[4] = {};
    uint32_t prefix[4] = {};
} PCIEAERErr;

// Errors queued under Multiple Header Recording behind the logged one.
typedef struct PCIEAERLog {
    uint16_t log_num = 0;
    uint16_t log_max = 0; // capacity, at most PCIE_AER_LOG_MAX_LIMIT
    PCIEAERErr *log = nullptr;
} PCIEAERLog;

// A physical function's virtual functions.
typedef struct PCIESriovPF {
    uint8_t vf_bar_type[PCI_NUM_REGIONS - 1] = {};
    PCIDevice **vf = nullptr; // TotalVFs entries
    bool vf_user_created = false;
} PCIESriovPF;

typedef struct PCIESriovVF {
    PCIDevice *pf = nullptr; // null unless the function is a virtual function
    uint16_t vf_number = 0;
} PCIESriovVF;

// The PCI Express part of a function: offsets of its capabilities (0 = none).
typedef struct PCIExpressDevice {
    uint8_t exp_cap = 0;
    // The slot's hot-plug interrupt condition as last signalled.
    bool hpev_notified = false;
    uint16_t aer_cap = 0;
    PCIEAERLog aer_log = {};
    uint16_t ats_cap = 0;
    uint16_t pasid_cap = 0;
    uint16_t pri_cap = 0;
    uint16_t acs_cap = 0;
    uint16_t sriov_cap = 0;
    PCIESriovPF sriov_pf = {};
    PCIESriovVF sriov_vf = {};
} PCIExpressDevice;

typedef struct SHPCDevice SHPCDevice;

struct PCIDevice {
    DeviceState zdev = {};
    bool partially_hotplugged = false;
    bool enabled = false;
    uint8_t *config = nullptr;
    uint8_t *cmask = nullptr;
    uint8_t *wmask = nullptr;
    uint8_t *w1cmask = nullptr;
    uint8_t *used = nullptr;
    int32_t devfn = -1;
    PCIReqIDCache requester_id_cache = {};
    char name[64] = {};
    PCIIORegion io_regions[PCI_NUM_REGIONS] = {};
    AddressSpace bus_master_as = {};
    MemoryRegion bus_master_container_region = {};
    MemoryRegion bus_master_enable_region = {};
    bool is_master = false;
    PCIConfigReadFunc config_read = nullptr;
    PCIConfigWriteFunc config_write = nullptr;
    uint8_t irq_state = 0;
    PCIINTxRoutingNotifier intx_routing_notifier = nullptr;
    uint32_t cap_present = 0;
    uint8_t msix_cap = 0;
    int msix_entries_nr = 0;
    uint8_t *msix_table = nullptr;
    uint8_t *msix_pba = nullptr;
    uint32_t *msix_entry_used = nullptr;
    bool msix_function_masked = false;
    MemoryRegion msix_exclusive_bar = {};
    MemoryRegion msix_table_mmio = {};
    MemoryRegion msix_pba_mmio = {};
    uint8_t msi_cap = 0;
    MSITriggerFunc msi_trigger = nullptr;
    MSIPrepareMessageFunc msi_prepare_message = nullptr;
    MSIxPrepareMessageFunc msix_prepare_message = nullptr;
    MSIVectorUseNotifier msix_vector_use_notifier = nullptr;
    MSIVectorReleaseNotifier msix_vector_release_notifier = nullptr;
    MSIVectorPollNotifier msix_vector_poll_notifier = nullptr;
    uint8_t pm_cap = 0;
    int32_t version_id = 0;
    PCIExpressDevice exp = {};
    SHPCDevice *shpc = nullptr;
    MemoryRegion *vga_regions[ZUVO_PCI_VGA_NUM_REGIONS] = {};
    bool has_vga = false;
    char *romfile = nullptr;
    bool has_rom = false;
    MemoryRegion rom = {};
    uint32_t romsize = 0;
    int32_t rom_bar = 0;
    char *failover_pair_id = nullptr;
    uint32_t acpi_index = 0;
    uint32_t max_bounce_buffer_size = 0;
    char *sriov_pf = nullptr;
};

typedef struct PCIDeviceClass {
    DeviceClass parent_class = {};
    void (*realize)(PCIDevice *dev, Error **errp) = nullptr;
    PCIUnregisterFunc exit = nullptr;
    PCIConfigReadFunc config_read = nullptr;
    PCIConfigWriteFunc config_write = nullptr;
    uint16_t vendor_id = 0;
    uint16_t device_id = 0;
    uint8_t revision = 0;
    uint16_t class_id = 0;
    uint16_t subsystem_vendor_id = 0;
    uint16_t subsystem_id = 0;
    const char *romfile = nullptr;
    bool sriov_vf_user_creatable = false;
} PCIDeviceClass;

DECLARE_OBJ_CHECKERS(PCIDevice, PCIDeviceClass, PCI_DEVICE, TYPE_PCI_DEVICE)

enum PCIBusFlags {
    PCI_BUS_IS_ROOT = 0x0001,
    PCI_BUS_EXTENDED_CONFIG_SPACE = 0x0002,
    PCI_BUS_CXL = 0x0004,
};

struct PCIBus {
    BusState zbus = {};
    int flags = 0;
    uint8_t devfn_min = 0;
    uint32_t slot_reserved_mask = 0;
    PCIDevice *devices[PCI_SLOT_MAX * PCI_FUNC_MAX] = {};
    PCIDevice *parent_dev = nullptr;
    MemoryRegion *address_space_mem = nullptr;
    MemoryRegion *address_space_io = nullptr;
    // INTx: the board's line setter, the pin-to-line map and per-line counts.
    void (*set_irq)(void *opaque, int irq_num, int level) = nullptr;
    int (*map_irq)(PCIDevice *dev, int pin) = nullptr;
    pci_route_irq_fn route_intx_to_irq = nullptr;
    void *irq_opaque = nullptr;
    int nirq = 0;
    int *irq_count = nullptr;
    // Secondary buses of the bridges on this bus, newest first.
    ZLIST_HEAD(, PCIBus) child = {};
    ZLIST_ENTRY(PCIBus) sibling = {};
    // IOMMU hooks offered to the functions below (none: system memory).
    const struct PCIIOMMUOps *iommu_ops = nullptr;
    void *iommu_opaque = nullptr;
    bool iommu_per_bus = false;
    uint32_t acpi_pcihp_bsel_val = 0;
};

DECLARE_INSTANCE_CHECKER(PCIBus, PCI_BUS, TYPE_PCI_BUS)

// ---- Buses ---------------------------------------------------------------------------

// A root bus below PARENT (a host bridge), named NAME, decoding MEM and IO.
PCIBus *pci_root_bus_new(DeviceState *parent, const char *name, MemoryRegion *mem, MemoryRegion *io,
                         uint8_t devfn_min, const char *typename_);
bool pci_bus_is_root(PCIBus *bus);
bool pci_bus_is_express(PCIBus *bus);
int pci_bus_num(PCIBus *bus);
// The lowest and highest bus numbers at or below BUS: its own number and the
// secondary and subordinate numbers of the bridges on it.
void pci_bus_range(PCIBus *bus, int *min_bus, int *max_bus);
// The bus numbered BUS_NUM reached from BUS through bridges, or null.
PCIBus *pci_find_bus_nr(PCIBus *bus, int bus_num);
// A root bus with its INTx lines (pci_root_bus_new plus the two INTx calls).
PCIBus *pci_register_root_bus(DeviceState *parent, const char *name,
                              void (*set_irq)(void *, int, int), int (*map_irq)(PCIDevice *, int),
                              void *irq_opaque, MemoryRegion *mem, MemoryRegion *io,
                              uint8_t devfn_min, int nirq, const char *typename_);
// Takes the root bus's host bridge off the host list and unrealizes the bus.
void pci_root_bus_cleanup(PCIBus *bus);
void pci_unregister_root_bus(PCIBus *bus);
// The bus's NUMA node: none (128) for every bus of this machine.
uint16_t pci_bus_numa_node(PCIBus *bus);

typedef void (*pci_bus_dev_fn)(PCIBus *b, PCIDevice *d, void *opaque);
typedef void *(*pci_bus_fn)(PCIBus *b, void *opaque);
typedef void (*pci_bus_ret_fn)(PCIBus *b, void *opaque);
// FN for every function of the bus numbered BUS_NUM below BUS, by ascending
// (or, _reverse, descending) devfn; the _under_bus forms take BUS itself.
void pci_for_each_device(PCIBus *bus, int bus_num, pci_bus_dev_fn fn, void *opaque);
void pci_for_each_device_reverse(PCIBus *bus, int bus_num, pci_bus_dev_fn fn, void *opaque);
void pci_for_each_device_under_bus(PCIBus *bus, pci_bus_dev_fn fn, void *opaque);
void pci_for_each_device_under_bus_reverse(PCIBus *bus, pci_bus_dev_fn fn, void *opaque);
// BEGIN on the way down (its result is what the children get), END on the way up.
void pci_for_each_bus_depth_first(PCIBus *bus, pci_bus_fn begin, pci_bus_ret_fn end,
                                  void *parent_state);
uint32_t pci_bus_get_slot_reserved_mask(PCIBus *bus);
void pci_bus_set_slot_reserved_mask(PCIBus *bus, uint32_t mask);
void pci_bus_clear_slot_reserved_mask(PCIBus *bus, uint32_t mask);
// The function with device id ID under any host bridge: 0, -EINVAL when the
// id names a device that is not a PCI function, -ENODEV when none has it.
int pci_zdev_find_device(const char *id, PCIDevice **pdev);

// "etc/extra-pci-roots": the number of root buses below BUS (expander
// buses), as 8 little-endian bytes; no file when there are none.
typedef struct FWCfgState FWCfgState;
GByteArray *pci_bus_fw_cfg_gen_data(Object *obj, Error **errp);
bool pci_bus_add_fw_cfg_extra_pci_roots(FWCfgState *fw_cfg, PCIBus *bus, Error **errp);

// Bus realize and unrealize: the "PCIBUS" state (the INTx counts).
extern const VMStateDescription vmstate_pcibus;
void pci_bus_realize(BusState *bus, Error **errp);
void pci_bus_unrealize(BusState *bus);

// Board helpers: a function at DEVFN (-1: the first free slot), unrealized.
PCIDevice *pci_new(int devfn, const char *name);
PCIDevice *pci_new_multifunction(int devfn, const char *name);
bool pci_realize_and_unref(PCIDevice *dev, PCIBus *bus, Error **errp);
// Network adapters requested on the command line: all of them (the default
// model for requests that name none, "virtio" for "virtio-net-pci"), or the
// first one matching MODEL or ALIAS at DEVADDR ([[domain:]bus:]slot[.fn]).
void pci_init_nic_devices(PCIBus *bus, const char *default_model);
bool pci_init_nic_in_slot(PCIBus *rootbus, const char *model, const char *alias,
                          const char *devaddr);
// Parses "[[domain:]bus:]slot[.function]"; false when malformed or out of range.
bool pci_parse_devaddr(const char *addr, int *domp, int *busp, unsigned *slotp, unsigned *funcp);
// Created and realized, or the process ends with the error.
PCIDevice *pci_create_simple(PCIBus *bus, int devfn, const char *name);
PCIDevice *pci_create_simple_multifunction(PCIBus *bus, int devfn, const char *name);

// The standard INTx swizzle of a bridge's secondary bus.
int pci_swizzle_map_irq_fn(PCIDevice *pci_dev, int pin);
// The function at BUS_NUM:DEVFN reachable from BUS, or null.
PCIDevice *pci_find_device(PCIBus *bus, int bus_num, uint8_t devfn);
PCIBus *pci_get_bus(const PCIDevice *dev);

// Connects the bus's NIRQ lines to SET_IRQ; MAP_IRQ picks a line for a pin.
void pci_bus_irqs(PCIBus *bus, void (*set_irq)(void *, int, int), void *opaque, int nirq);
void pci_bus_map_irqs(PCIBus *bus, int (*map_irq)(PCIDevice *, int));
int pci_bus_get_irq_level(PCIBus *bus, int irq_num);
void pci_bus_irqs_cleanup(PCIBus *bus);
// Installs the platform router that answers routing queries (root buses only).
void pci_bus_set_route_irq_fn(PCIBus *bus, pci_route_irq_fn route_intx_to_irq);
PCIINTxRoute pci_device_route_intx_to_irq(PCIDevice *dev, int pin);
bool pci_intx_route_changed(PCIINTxRoute *old, PCIINTxRoute *new_route);
void pci_device_set_intx_routing_notifier(PCIDevice *dev, PCIINTxRoutingNotifier notifier);
// Tells every function below BUS that the platform changed its INTx routing.
void pci_bus_fire_intx_routing_notifier(PCIBus *bus);
// Drives the function's own interrupt pin (Interrupt Pin register) to LEVEL.
void pci_set_irq(PCIDevice *dev, int level);
// Whether pci_set_irq(DEV, LEVEL) would change nothing: the pin already
// shows LEVEL, or the function has no pin.  Inline, for a caller that
// drives its pin at every completion.
static inline bool pci_irq_at_level(const PCIDevice *dev, int level)
{
    unsigned int pin = dev->config[PCI_INTERRUPT_PIN] - 1u;
    return pin > 3 || ((dev->irq_state >> pin) & 1) == (level != 0);
}
// A line object driving the function's interrupt pin (Interrupt Pin must be
// 1-4); free it with zuvo_free_irq when the function goes away.
zuvo_irq pci_allocate_irq(PCIDevice *dev);
// Lowers every INTx pin of the function (MSI and INTx are exclusive).
void pci_device_deassert_intx(PCIDevice *dev);

// ---- Functions -----------------------------------------------------------------------

uint32_t pci_default_read_config(PCIDevice *d, uint32_t address, int len);
void pci_default_write_config(PCIDevice *d, uint32_t address, uint32_t val, int len);
void pci_device_reset(PCIDevice *dev);
void pci_do_device_reset(PCIDevice *dev);
void pci_set_enabled(PCIDevice *dev, bool state);
void pci_set_power(PCIDevice *dev, bool state);
uint16_t pci_requester_id(PCIDevice *dev);
PCIDevice *pci_get_function_0(PCIDevice *dev);
bool pci_is_express(const PCIDevice *d);
uint32_t pci_config_size(const PCIDevice *d);
bool pci_is_vf(const PCIDevice *d);

// ---- Saved state ---------------------------------------------------------------------

// "PCIDevice": the format version, the configuration space (checked against
// the masks on load) and the four INTx pin levels.
extern const VMStateDescription vmstate_pci_device;
#define VMSTATE_PCI_DEVICE(field_, state_)                                                         \
    VMStateField                                                                                   \
    {                                                                                              \
        .name = #field_, .offset = offsetof(state_, field_), .size = sizeof(PCIDevice),            \
        .flags = VMS_STRUCT, .vmsd = &vmstate_pci_device,                                          \
    }
// The state written and read directly, for transports with a format of their own.
void pci_device_save(PCIDevice *s, ZUVOFile *f);
int pci_device_load(PCIDevice *s, ZUVOFile *f);

static inline uint16_t pci_get_word(const uint8_t *config)
{
    return (uint16_t)(config[0] | (config[1] << 8));
}
static inline void pci_set_word(uint8_t *config, uint16_t val)
{
    config[0] = (uint8_t)val;
    config[1] = (uint8_t)(val >> 8);
}
static inline uint32_t pci_get_long(const uint8_t *config)
{
    return pci_get_word(config) | ((uint32_t)pci_get_word(config + 2) << 16);
}
static inline void pci_set_long(uint8_t *config, uint32_t val)
{
    pci_set_word(config, (uint16_t)val);
    pci_set_word(config + 2, (uint16_t)(val >> 16));
}

// Whether the LEN_A bytes at A and the LEN_B bytes at B share a byte.
static inline bool pci_ranges_overlap(uint32_t a, uint32_t len_a, uint32_t b, uint32_t len_b)
{
    return a < b + len_b && b < a + len_a;
}
static inline uint64_t pci_get_quad(const uint8_t *config)
{
    return pci_get_long(config) | ((uint64_t)pci_get_long(config + 4) << 32);
}
static inline void pci_set_quad(uint8_t *config, uint64_t val)
{
    pci_set_long(config, (uint32_t)val);
    pci_set_long(config + 4, (uint32_t)(val >> 32));
}

// ---- BARs and the bus-master window --------------------------------------------------

// Offset of region REG's register in configuration space.
int pci_bar(PCIDevice *d, int reg);
void pci_register_bar(PCIDevice *d, int region_num, uint8_t type, MemoryRegion *memory);
pcibus_t pci_get_bar_addr(PCIDevice *d, int region_num);
// Where region REG should be mapped according to configuration space, or unmapped.
pcibus_t pci_bar_address(PCIDevice *d, int reg, uint8_t type, pcibus_t size);
void pci_update_mappings(PCIDevice *d);
// Takes every mapped region out of its space (unrealize).
void pci_unregister_io_regions(PCIDevice *d);
// Puts every BAR register back to its type bits (reset).
void pci_reset_regions(PCIDevice *d);
void pci_register_vga(PCIDevice *d, MemoryRegion *mem, MemoryRegion *io_lo, MemoryRegion *io_hi);
void pci_unregister_vga(PCIDevice *d);
void pci_init_bus_master(PCIDevice *d);
// The DMA target of the function: system memory while no IOMMU sits below the bus.
AddressSpace *pci_device_iommu_address_space(PCIDevice *d);
AddressSpace *pci_get_address_space(PCIDevice *d);
// The smallest range covering every 64-bit window at or above 4 GiB ([begin, end], empty
// when begin > end).
typedef struct PCIW64Range {
    uint64_t begin = 1;
    uint64_t end = 0;
} PCIW64Range;
void pci_bus_get_w64_range(PCIBus *bus, PCIW64Range *range);

// ---- Capabilities, option ROMs and paths ---------------------------------------------

// Adds a capability of SIZE bytes (OFFSET 0: first fit); its offset, or -EINVAL.
int pci_add_capability(PCIDevice *d, uint8_t cap_id, uint8_t offset, uint8_t size, Error **errp);
void pci_del_capability(PCIDevice *d, uint8_t cap_id, uint8_t size);
uint8_t pci_find_capability(PCIDevice *d, uint8_t cap_id);
int pci_pm_init(PCIDevice *d, uint8_t offset, Error **errp);

// Loads the "romfile" into the ROM BAR, or hands it to the firmware's ROM list.
[[nodiscard]] bool pci_add_option_rom(PCIDevice *d, bool is_default_rom, Error **errp);
void pci_del_option_rom(PCIDevice *d);
// Gives a shared ROM image of SIZE bytes the function's vendor and device IDs.
void pci_patch_ids(PCIDevice *d, uint8_t *ptr, uint32_t size);

typedef struct pci_class_desc {
    uint16_t class_ = 0;
    const char *desc = nullptr;
    const char *fw_name = nullptr;
    uint16_t fw_ign_bits = 0;
} pci_class_desc;
const pci_class_desc *get_class_desc(int class_);

const char *pci_root_bus_path(PCIDevice *d);
// "0000:00:1e.0:01.3"-style path and "ethernet@3,1"-style firmware element.
char *pcibus_get_dev_path(DeviceState *dev);
char *pcibus_get_fw_dev_path(DeviceState *dev);

// ---- Host bridge ---------------------------------------------------------------------

struct PCIHostState {
    SysBusDevice busdev = {};
    MemoryRegion conf_mem = {};
    MemoryRegion data_mem = {};
    MemoryRegion mmcfg = {};
    uint32_t config_reg = 0;
    bool mig_enabled = true;
    PCIBus *bus = nullptr;
    bool bypass_iommu = false;
    ZTAILQ_ENTRY(PCIHostState) next = {};
    bool listed = false;
};

typedef struct PCIHostBridgeClass {
    SysBusDeviceClass parent_class = {};
    DeviceUnrealize parent_unrealize = nullptr;
    const char *(*root_bus_path)(PCIHostState *host, PCIBus *rootbus) = nullptr;
} PCIHostBridgeClass;

DECLARE_OBJ_CHECKERS(PCIHostState, PCIHostBridgeClass, PCI_HOST_BRIDGE, TYPE_PCI_HOST_BRIDGE)

// Every host bridge with a root bus, newest first.
void pci_host_bus_register(DeviceState *host);
PCIHostState *pci_host_bridges_first(void);
void pci_host_unlist(PCIHostState *host);
PCIHostState *pci_host_bridges_next(PCIHostState *host);

// The text of "info pci" and the device-tree lines of one function (g_free both).
char *pci_info_text(void);
char *pcibus_dev_text(DeviceState *zdev, int indent);
// "info pci" and the bus's lines in "info ztree".
typedef struct MonitorHMP MonitorHMP;
void hmp_info_pci(MonitorHMP *mon, const ZDict *zdict);
// "pcie_aer_inject_error": injects an error on the Express function with the given id.
void hmp_pcie_aer_inject_error(MonitorHMP *mon, const ZDict *zdict);
void pcibus_dev_print(MonitorHMP *mon, DeviceState *dev, int indent);

extern const MemoryRegionOps pci_host_conf_le_ops;
extern const MemoryRegionOps pci_host_data_le_ops;

void pci_data_write(PCIBus *s, uint32_t addr, uint32_t val, unsigned len);
uint32_t pci_data_read(PCIBus *s, uint32_t addr, unsigned len);
void pci_host_config_write_common(PCIDevice *pci_dev, uint32_t addr, uint32_t limit, uint32_t val,
                                  uint32_t len);
uint32_t pci_host_config_read_common(PCIDevice *pci_dev, uint32_t addr, uint32_t limit,
                                     uint32_t len);
