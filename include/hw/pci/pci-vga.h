// The PCI display adapter chosen with "-vga" (or the board's default).
#pragma once

#include "hw/pci/pci.h"

// Creates the selected adapter on BUS; null when the choice has no PCI
// adapter (none, or a type this build lacks).
PCIDevice *pci_vga_init(PCIBus *bus);
