// PCI Express ports: a bridge with an Express capability and a port number,
// and the port with a slot whose native hot-plug registers it carries.
#pragma once

#include "hw/pci/pci_bridge.h"
#include "hw/pci/pcie.h"

#define TYPE_PCIE_PORT "pcie-port"
#define TYPE_PCIE_SLOT "pcie-slot"

typedef struct PCIEPort {
    PCIBridge parent_obj = {};
    uint8_t port = 0;
} PCIEPort;

DECLARE_INSTANCE_CHECKER(PCIEPort, PCIE_PORT, TYPE_PCIE_PORT)

struct PCIESlot {
    PCIEPort parent_obj = {};
    uint8_t chassis = 0;
    uint16_t slot = 0;
    PCIExpLinkSpeed speed = ZUVO_PCI_EXP_LNK_2_5GT;
    PCIExpLinkWidth width = ZUVO_PCI_EXP_LNK_X1;
    bool flitmode = false;
    bool hotplug = true;
    bool hide_native_hotplug_cap = false;
};

DECLARE_INSTANCE_CHECKER(PCIESlot, PCIE_SLOT, TYPE_PCIE_SLOT)
