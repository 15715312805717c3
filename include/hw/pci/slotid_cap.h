// The slot-identification capability: the number of expansion slots behind
// a bridge and its chassis number.
#pragma once

#include "hw/pci/pci.h"

#define PCI_CAP_ID_SLOTID 0x04
#define PCI_SID_ESR 2
#define PCI_SID_ESR_NSLOTS 0x1f
#define PCI_SID_ESR_FIC 0x20
#define PCI_SID_CHASSIS_NR 3
#define SLOTID_CAP_LENGTH 4

int slotid_cap_init(PCIDevice *dev, int nslots, uint8_t chassis, unsigned offset, Error **errp);
void slotid_cap_cleanup(PCIDevice *dev);
