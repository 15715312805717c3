// Message Signalled Interrupts of a PCI function: the MSI capability and the
// delivery of any PCI message through the function's bus-master space.
#pragma once

#include "hw/pci/pci.h"

#define PCI_CAP_ID_MSI 0x05
#define PCI_MSI_FLAGS 2
#define PCI_MSI_FLAGS_ENABLE 0x0001
#define PCI_MSI_FLAGS_QMASK 0x000e
#define PCI_MSI_FLAGS_QSIZE 0x0070
#define PCI_MSI_FLAGS_64BIT 0x0080
#define PCI_MSI_FLAGS_MASKBIT 0x0100
#define PCI_MSI_ADDRESS_LO 4
#define PCI_MSI_ADDRESS_HI 8

// The interrupt controller accepts MSI writes (set when the local APIC is realized).
extern bool msi_nonbroken;

int msi_init(PCIDevice *dev, uint8_t offset, unsigned int nr_vectors, bool msi64bit,
             bool msi_per_vector_mask, Error **errp);
void msi_uninit(PCIDevice *dev);
void msi_reset(PCIDevice *dev);
bool msi_present(const PCIDevice *dev);
bool msi_enabled(const PCIDevice *dev);
unsigned int msi_nr_vectors_allocated(const PCIDevice *dev);
bool msi_is_masked(const PCIDevice *dev, unsigned int vector);
void msi_set_mask(PCIDevice *dev, int vector, bool mask, Error **errp);
void msi_notify(PCIDevice *dev, unsigned int vector);
MSIMessage msi_get_message(PCIDevice *dev, unsigned int vector);
void msi_set_message(PCIDevice *dev, MSIMessage msg);
void msi_send_message(PCIDevice *dev, MSIMessage msg);
void msi_write_config(PCIDevice *dev, uint32_t addr, uint32_t val, int len);
void pci_msi_trigger(PCIDevice *dev, MSIMessage msg);
MSIMessage pci_get_msi_message(PCIDevice *dev, int vector);
