// PCI-to-PCI bridges: the abstract "base-pci-bridge" with its secondary bus,
// the bus's private memory and I/O spaces and the forwarding windows.
#pragma once

#include "hw/pci/pci.h"

#define TYPE_PCI_BRIDGE "base-pci-bridge"

#define PCI_PRIMARY_BUS 0x18
#define PCI_SECONDARY_BUS 0x19
#define PCI_SUBORDINATE_BUS 0x1a
#define PCI_SEC_LATENCY_TIMER 0x1b
#define PCI_IO_BASE 0x1c
#define PCI_IO_LIMIT 0x1d
#define PCI_IO_RANGE_TYPE_MASK 0x0f
#define PCI_IO_RANGE_TYPE_32 0x01
#define PCI_IO_RANGE_MASK (~0x0fu)
#define PCI_SEC_STATUS 0x1e
#define PCI_MEMORY_BASE 0x20
#define PCI_MEMORY_LIMIT 0x22
#define PCI_MEMORY_RANGE_MASK (~0x0fu)
#define PCI_PREF_MEMORY_BASE 0x24
#define PCI_PREF_MEMORY_LIMIT 0x26
#define PCI_PREF_RANGE_TYPE_MASK 0x0f
#define PCI_PREF_RANGE_TYPE_64 0x01
#define PCI_PREF_RANGE_MASK (~0x0fu)
#define PCI_PREF_BASE_UPPER32 0x28
#define PCI_PREF_LIMIT_UPPER32 0x2c
#define PCI_IO_BASE_UPPER16 0x30
#define PCI_IO_LIMIT_UPPER16 0x32
#define PCI_BRIDGE_CONTROL 0x3e
#define PCI_BRIDGE_CTL_VGA 0x08
#define PCI_BRIDGE_CTL_BUS_RESET 0x40
#define PCI_CAP_ID_VNDR 0x09
#define PCI_CAP_ID_SSVID 0x0d

typedef int (*pci_map_irq_fn)(PCIDevice *pci_dev, int irq_num);

typedef struct PCIBridgeWindows {
    MemoryRegion alias_pref_mem = {};
    MemoryRegion alias_mem = {};
    MemoryRegion alias_io = {};
    MemoryRegion alias_vga[ZUVO_PCI_VGA_NUM_REGIONS] = {};
} PCIBridgeWindows;

typedef struct PCIBridge {
    PCIDevice parent_obj = {};
    PCIBus sec_bus = {};
    MemoryRegion address_space_mem = {};
    MemoryRegion address_space_io = {};
    AddressSpace as_mem = {};
    AddressSpace as_io = {};
    PCIBridgeWindows windows = {};
    pci_map_irq_fn map_irq = nullptr;
    const char *bus_name = nullptr;
    bool pcie_writeable_slt_bug = false;
} PCIBridge;

DECLARE_INSTANCE_CHECKER(PCIBridge, PCI_BRIDGE, TYPE_PCI_BRIDGE)

typedef struct PCIResReserve {
    uint32_t bus = UINT32_MAX;
    uint64_t io = UINT64_MAX;
    uint64_t mem_non_pref = UINT64_MAX;
    uint64_t mem_pref_32 = UINT64_MAX;
    uint64_t mem_pref_64 = UINT64_MAX;
} PCIResReserve;

void pci_bridge_initfn(PCIDevice *dev, const char *typename_);
void pci_bridge_exitfn(PCIDevice *dev);
void pci_bridge_write_config(PCIDevice *d, uint32_t address, uint32_t val, int len);
void pci_bridge_reset(DeviceState *dev);
void pci_bridge_disable_base_limit(PCIDevice *dev);
void pci_bridge_update_mappings(PCIBridge *br);
pcibus_t pci_bridge_get_base(const PCIDevice *bridge, uint8_t type);
pcibus_t pci_bridge_get_limit(const PCIDevice *bridge, uint8_t type);
PCIDevice *pci_bridge_get_device(PCIBus *bus);
PCIBus *pci_bridge_get_sec_bus(PCIBridge *br);
void pci_bridge_map_irq(PCIBridge *br, const char *bus_name, pci_map_irq_fn map_irq);
int pci_bridge_ssvid_init(PCIDevice *dev, uint8_t offset, uint16_t svid, uint16_t ssid,
                          Error **errp);
int pci_bridge_zuvo_reserve_cap_init(PCIDevice *dev, int cap_offset, PCIResReserve res_reserve,
                                     Error **errp);
