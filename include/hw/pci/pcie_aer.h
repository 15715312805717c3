// Advanced error reporting as the PCI core and device models see it.  This
// build has no error-reporting capability: creating one is refused, so no
// function carries it and the write hook finds nothing to do.
#pragma once

#include "hw/pci/pci.h"

#define PCI_EXT_CAP_ID_ERR 0x01

// Refused with -ENOTSUP and ERRP set.
int pcie_aer_init(PCIDevice *dev, uint8_t cap_ver, uint16_t offset, uint16_t size, Error **errp);
void pcie_aer_exit(PCIDevice *dev);
void pcie_aer_write_config(PCIDevice *dev, uint32_t addr, uint32_t val, int len);
