// Bus-master reads of a PCI function: what the function's DMA reaches.
#pragma once

#include "hw/pci/pci.h"

// LEN bytes at ADDR of the function's bus-master address space into BUF,
// with unspecified attributes: 0 on success, -1 on a failed access.
int pci_dma_read(PCIDevice *d, uint64_t addr, void *buf, uint64_t len);
