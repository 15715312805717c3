// SR-IOV: a physical function's capability and its virtual functions.
// A device model creates its PF with a VF type and the PF creates every
// VF itself; or the user creates the VFs, each naming its PF's id with
// "sriov-pf", and the PF created after them adopts them.  The VFs sit on
// the PF's bus from the start and are switched on and off by VF Enable.
#pragma once

#include "hw/pci/pci.h"

#define PCI_EXT_CAP_ID_SRIOV 0x10
#define PCI_EXT_CAP_SRIOV_SIZEOF 0x40

// Registers, relative to the capability.
#define PCI_SRIOV_CAP 0x04
#define PCI_SRIOV_CTRL 0x08
#define PCI_SRIOV_CTRL_VFE 0x0001 // VF Enable
#define PCI_SRIOV_CTRL_MSE 0x0008 // VF Memory Space Enable
#define PCI_SRIOV_CTRL_ARI 0x0010 // ARI Capable Hierarchy
#define PCI_SRIOV_STATUS 0x0a
#define PCI_SRIOV_INITIAL_VF 0x0c
#define PCI_SRIOV_TOTAL_VF 0x0e
#define PCI_SRIOV_NUM_VF 0x10
#define PCI_SRIOV_FUNC_LINK 0x12
#define PCI_SRIOV_VF_OFFSET 0x14
#define PCI_SRIOV_VF_STRIDE 0x16
#define PCI_SRIOV_VF_DID 0x1a
#define PCI_SRIOV_SUP_PGSIZE 0x1c
#define PCI_SRIOV_SYS_PGSIZE 0x20
#define PCI_SRIOV_BAR 0x24
#define PCI_SRIOV_NUM_BARS 6
// 4 KiB, 8 KiB, 64 KiB, 256 KiB, 1 MiB and 4 MiB pages.
#define SRIOV_SUP_PGSIZE_MINREQ 0x553

// Device-created VFs of type VFNAME; false with ERRP set.
bool pcie_sriov_pf_init(PCIDevice *dev, uint16_t offset, const char *vfname, uint16_t vf_dev_id,
                        uint16_t init_vfs, uint16_t total_vfs, uint16_t vf_offset,
                        uint16_t vf_stride, Error **errp);
// Adopts the user-created VFs naming DEV's id: the bytes of capabilities
// added (0x40, or 0x48 with an ARI capability added behind), 0 with nothing
// to adopt, -1 with ERRP set.
int16_t pcie_sriov_pf_init_from_user_created_vfs(PCIDevice *dev, uint16_t offset, Error **errp);
void pcie_sriov_pf_exit(PCIDevice *dev);
void pcie_sriov_pf_init_vf_bar(PCIDevice *dev, int region_num, uint8_t type, uint64_t size);
void pcie_sriov_pf_add_sup_pgsize(PCIDevice *dev, uint16_t opt_sup_pgsize);

// Hooks of the configuration core.
bool pcie_sriov_register_device(PCIDevice *dev, Error **errp);
bool pcie_sriov_check_after_realize(PCIDevice *dev, Error **errp);
void pcie_sriov_unregister_device(PCIDevice *dev);
void pcie_sriov_config_write(PCIDevice *dev, uint32_t address, uint32_t val, int len);
// 0, or -EINVAL for a state that enables more VFs than the PF has.
int pcie_sriov_pf_post_load(PCIDevice *dev);
void pcie_sriov_pf_reset(PCIDevice *dev);

// NumVFs while VF Enable is set, else 0.
uint16_t pcie_sriov_num_vfs(PCIDevice *dev);
PCIDevice *pcie_sriov_get_vf_at_index(PCIDevice *dev, int n);
PCIDevice *pcie_sriov_get_pf(PCIDevice *dev);
uint16_t pcie_sriov_vf_number(PCIDevice *dev);
