// The PIIX UHCI function as far as this build has it: its PCI identity and
// configuration registers, without the controller's I/O register block.
#pragma once

#include "hw/pci/pci.h"

#define TYPE_UHCI "pci-uhci-usb"

typedef struct UHCIState {
    PCIDevice dev = {};
} UHCIState;

DECLARE_INSTANCE_CHECKER(UHCIState, UHCI, TYPE_UHCI)
