// MSI-X of a PCI function: the capability, the vector table and pending-bit
// array inside the function's BARs, use counting and vector notifiers.
#pragma once

#include "hw/pci/pci.h"

#define PCI_CAP_ID_MSIX 0x11
#define PCI_MSIX_FLAGS 2
#define PCI_MSIX_FLAGS_QSIZE 0x07ff
#define PCI_MSIX_FLAGS_MASKALL 0x4000
#define PCI_MSIX_FLAGS_ENABLE 0x8000
#define PCI_MSIX_TABLE 4
#define PCI_MSIX_PBA 8
#define PCI_MSIX_FLAGS_BIRMASK 0x7
#define PCI_MSIX_ENTRY_SIZE 16
#define PCI_MSIX_ENTRY_LOWER_ADDR 0
#define PCI_MSIX_ENTRY_UPPER_ADDR 4
#define PCI_MSIX_ENTRY_DATA 8
#define PCI_MSIX_ENTRY_VECTOR_CTRL 12
#define PCI_MSIX_ENTRY_CTRL_MASKBIT 1
#define MSIX_CAP_LENGTH 12
#define PCI_MSIX_MAX_VECTORS 2048

int msix_init(PCIDevice *dev, unsigned short nentries, MemoryRegion *table_bar,
              uint8_t table_bar_nr, unsigned table_offset, MemoryRegion *pba_bar,
              uint8_t pba_bar_nr, unsigned pba_offset, uint8_t cap_pos, Error **errp);
int msix_init_exclusive_bar(PCIDevice *dev, unsigned short nentries, uint8_t bar_nr, Error **errp);
void msix_uninit(PCIDevice *dev, MemoryRegion *table_bar, MemoryRegion *pba_bar);
void msix_uninit_exclusive_bar(PCIDevice *dev);
void msix_reset(PCIDevice *dev);
// Inline: an interrupt asks at every completion.
static inline bool msix_present(const PCIDevice *dev)
{
    return dev->cap_present & ZUVO_PCI_CAP_MSIX;
}
static inline bool msix_enabled(const PCIDevice *dev)
{
    return msix_present(dev) &&
           (dev->config[dev->msix_cap + PCI_MSIX_FLAGS + 1] & (PCI_MSIX_FLAGS_ENABLE >> 8));
}
bool msix_is_masked(PCIDevice *dev, unsigned int vector);
unsigned int msix_nr_vectors_allocated(const PCIDevice *dev);
void msix_notify(PCIDevice *dev, unsigned vector);
void msix_set_mask(PCIDevice *dev, int vector, bool mask);
MSIMessage msix_get_message(PCIDevice *dev, unsigned int vector);
void msix_set_message(PCIDevice *dev, int vector, MSIMessage msg);
bool msix_is_pending(PCIDevice *dev, unsigned vector);
void msix_set_pending(PCIDevice *dev, unsigned vector);
void msix_clr_pending(PCIDevice *dev, int vector);
void msix_vector_use(PCIDevice *dev, unsigned vector);
void msix_vector_unuse(PCIDevice *dev, unsigned vector);
void msix_unuse_all_vectors(PCIDevice *dev);
int msix_set_vector_notifiers(PCIDevice *dev, MSIVectorUseNotifier use_notifier,
                              MSIVectorReleaseNotifier release_notifier,
                              MSIVectorPollNotifier poll_notifier);
void msix_unset_vector_notifiers(PCIDevice *dev);
void msix_write_config(PCIDevice *dev, uint32_t addr, uint32_t val, int len);

// The vector table and the used part of the pending bits, saved raw; a load
// re-runs the mask logic as if every vector had been masked.
void msix_save(PCIDevice *dev, ZUVOFile *f);
void msix_load(PCIDevice *dev, ZUVOFile *f);
extern const VMStateDescription vmstate_msix;
#define VMSTATE_MSIX(field_, state_)                                                       \
    VMStateField                                                                           \
    {                                                                                      \
        .name = #field_, .offset = offsetof(state_, field_), .size = sizeof(PCIDevice),    \
        .flags = VMS_STRUCT, .vmsd = &vmstate_msix,                                        \
    }
// Bytes of the saved pending-bit array: one bit per vector.
static inline size_t msix_saved_pba_size(int nentries)
{
    return ((size_t)nentries + 7) / 8;
}
static inline size_t msix_pba_size(int nentries)
{
    return (((size_t)nentries + 63) / 64) * 8;
}
