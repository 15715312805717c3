// SR-IOV as the PCI core sees it.  This build has no physical functions (no
// SR-IOV capability is ever created), so no function has virtual functions;
// a user-created virtual function ("sriov-pf") is refused at realize.
#pragma once

#include "hw/pci/pci.h"

// Realize hook: refuses a function that names a physical function.
bool pcie_sriov_register_device(PCIDevice *dev, Error **errp);
void pcie_sriov_unregister_device(PCIDevice *dev);
// Creating a physical function's capability: always refused here.
bool pcie_sriov_pf_init(PCIDevice *dev, uint16_t offset, const char *vfname, uint16_t vf_dev_id,
                        uint16_t init_vfs, uint16_t total_vfs, uint16_t vf_offset,
                        uint16_t vf_stride, Error **errp);
// The hooks of the configuration core; nothing to do without a physical function.
void pcie_sriov_config_write(PCIDevice *dev, uint32_t address, uint32_t val, int len);
int pcie_sriov_pf_post_load(PCIDevice *dev);
void pcie_sriov_pf_reset(PCIDevice *dev);
uint16_t pcie_sriov_num_vfs(PCIDevice *dev);
PCIDevice *pcie_sriov_get_pf(PCIDevice *dev);
