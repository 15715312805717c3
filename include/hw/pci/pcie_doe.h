// Data object exchange mailboxes as device models see them.  This build has
// none: creating one is refused, and no configuration offset is a mailbox
// register.
#pragma once

#include "hw/pci/pci.h"

#define PCI_EXT_CAP_ID_DOE 0x2e

typedef struct DOECap DOECap;
typedef struct DOEProtocol DOEProtocol;

// Refused: false, with the reason reported.
bool pcie_doe_init(PCIDevice *dev, DOECap *doe_cap, uint16_t offset, DOEProtocol *protocols,
                   bool intr, uint16_t vec);
void pcie_doe_fini(DOECap *doe_cap);
bool pcie_doe_read_config(DOECap *doe_cap, uint32_t addr, int size, uint32_t *buf);
void pcie_doe_write_config(DOECap *doe_cap, uint32_t addr, uint32_t val, int size);
