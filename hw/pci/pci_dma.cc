// Bus-master reads of a PCI function.
#include "util/osdep.h"
#include "hw/pci/pci_dma.h"
#include "system/memory-access.h"

// Reads through the address space of the function and folds every result but MEMTX_OK into -1.
int pci_dma_read(PCIDevice *d, uint64_t addr, void *buf, uint64_t len)
{
    return address_space_read(pci_get_address_space(d), addr, MEMTXATTRS_UNSPECIFIED, buf, len) ==
                   MEMTX_OK
               ? 0
               : -1;
}
