// Guest memory through a PCI network adapter's bus-master address space:
// a failed access is a logged guest error (a read then yields zeros),
// never a fault of the adapter.
#pragma once

#include "util/osdep.h"
#include "hw/pci/pci.h"
#include "system/memory-access.h"
#include "util/log.h"

#include <cstring>

inline void nic_dma_read(PCIDevice *d, const char *who, uint64_t addr, void *buf, size_t len)
{
    if (address_space_read(pci_get_address_space(d), addr, MEMTXATTRS_UNSPECIFIED, buf, len) !=
        MEMTX_OK) {
        zuvo_log_mask(LOG_GUEST_ERROR, "%s: DMA read of %zu bytes at 0x%" PRIx64 " failed\n", who,
                      len, addr);
        memset(buf, 0, len);
    }
}

inline void nic_dma_write(PCIDevice *d, const char *who, uint64_t addr, const void *buf,
                          size_t len)
{
    if (address_space_write(pci_get_address_space(d), addr, MEMTXATTRS_UNSPECIFIED, buf, len) !=
        MEMTX_OK) {
        zuvo_log_mask(LOG_GUEST_ERROR, "%s: DMA write of %zu bytes at 0x%" PRIx64 " failed\n", who,
                      len, addr);
    }
}
