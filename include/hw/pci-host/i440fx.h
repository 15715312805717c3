// The i440FX north bridge: the host bridge "i440FX-pcihost" with the
// configuration ports and the root bus, and its function "i440FX" whose
// registers steer the BIOS area (PAM) and the SMRAM window.
#pragma once

#include "hw/pci/pci.h"
#include "util/range.h"

#define TYPE_I440FX_PCI_HOST_BRIDGE "i440FX-pcihost"
#define TYPE_I440FX_PCI_DEVICE "i440FX"

#define I440FX_HOST_PROP_PCI_TYPE "pci-type"
#define PCI_HOST_PROP_PCI_HOLE_START "pci-hole-start"
#define PCI_HOST_PROP_PCI_HOLE_END "pci-hole-end"
#define PCI_HOST_BELOW_4G_MEM_SIZE "below-4g-mem-size"

#define I440FX_RAM_SIZE 0x57
#define I440FX_PAM 0x59
#define I440FX_PAM_SIZE 7
#define I440FX_SMRAM 0x72
#define SMRAM_D_OPEN 0x40
#define SMRAM_G_SMRAME 0x08

// The blocks of the BIOS area: block 0 is 0xf0000-0xfffff, blocks 1-12 the
// 16 KiB blocks from 0xc0000.
#define PAM_BLOCKS 13
#define PAM_BIOS_BASE 0xf0000
#define PAM_BIOS_SIZE 0x10000
#define PAM_EXPAN_BASE 0xc0000
#define PAM_EXPAN_SIZE 0x04000

#define SMRAM_C_BASE 0xa0000
#define SMRAM_C_SIZE 0x20000

// Attribute (write enable * 2 + read enable) selects the alias of that index.
typedef struct PAMMemoryRegion {
    MemoryRegion alias[4] = {};
    unsigned current = 0;
} PAMMemoryRegion;

typedef struct PCII440FXState {
    PCIDevice parent_obj = {};
    PAMMemoryRegion pam_regions[PAM_BLOCKS] = {};
    MemoryRegion smram_region = {};
    MemoryRegion smram = {};
    MemoryRegion low_smram = {};
} PCII440FXState;

typedef struct I440FXState {
    PCIHostState parent_obj = {};
    MemoryRegion *system_memory = nullptr;
    MemoryRegion *io_memory = nullptr;
    MemoryRegion *pci_address_space = nullptr;
    MemoryRegion *ram_memory = nullptr;
    Range pci_hole = {};
    uint64_t below_4g_mem_size = 0;
    char *pci_type = nullptr;
} I440FXState;

DECLARE_INSTANCE_CHECKER(PCII440FXState, I440FX_PCI_DEVICE, TYPE_I440FX_PCI_DEVICE)
DECLARE_INSTANCE_CHECKER(I440FXState, I440FX_PCI_HOST_BRIDGE, TYPE_I440FX_PCI_HOST_BRIDGE)

// Builds the four aliases of one PAM block over [START, START + SIZE).
void init_pam(PAMMemoryRegion *mem, Object *owner, MemoryRegion *ram, MemoryRegion *system,
              MemoryRegion *pci, uint32_t start, uint32_t size);
// Switches block IDX to the attribute in VAL (high nibble for even blocks).
void pam_update(PAMMemoryRegion *mem, int idx, uint8_t val);
