// "pci-bridge" and "pci-bridge-seat": the user-creatable PCI-to-PCI bridge
// with a standard hot-plug controller, slot identification, optional MSI
// and the firmware's resource reservation.
#pragma once

#include "hw/pci/pci_bridge.h"
#include "zapi/zapi-types-common.h"

#define TYPE_PCI_BRIDGE_DEV "pci-bridge"
#define TYPE_PCI_BRIDGE_SEAT_DEV "pci-bridge-seat"

enum {
    PCI_BRIDGE_DEV_F_SHPC_REQ = 0,
};

typedef struct PCIBridgeDev {
    PCIBridge parent_obj = {};
    MemoryRegion bar = {};
    uint8_t chassis_nr = 0;
    uint32_t flags = 0;
    OnOffAuto msi = ON_OFF_AUTO_AUTO;
    PCIResReserve res_reserve = {};
} PCIBridgeDev;

DECLARE_INSTANCE_CHECKER(PCIBridgeDev, PCI_BRIDGE_DEV, TYPE_PCI_BRIDGE_DEV)
