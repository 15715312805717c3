// The PCI IDE function of the PIIX south bridge as far as this build has it:
// its PCI identity, its two channels on the legacy ports, and the
// bus-master register block with nothing to transfer.
#pragma once

#include "hw/pci/pci.h"
#include "hw/ide/ide-internal.h"

#define TYPE_PCI_IDE "pci-ide"

// One channel's bus-master registers.  With no drive there is never a
// transfer waiting, so the start bit only marks the engine active.
typedef struct BMDMAState {
    uint8_t cmd = 0;
    uint8_t status = 0;
    uint32_t addr = 0;
    uint32_t cur_addr = 0;
    MemoryRegion extra_io = {};
    MemoryRegion addr_ioport = {};
} BMDMAState;

typedef struct PCIIDEState {
    PCIDevice parent_obj = {};
    IDEBus bus[2] = {};
    BMDMAState bmdma[2] = {};
    MemoryRegion bmdma_bar = {};
} PCIIDEState;

DECLARE_INSTANCE_CHECKER(PCIIDEState, PCI_IDE, TYPE_PCI_IDE)
