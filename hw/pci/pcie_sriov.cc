// SR-IOV: this build offers no physical functions, so the configuration
// core's hooks find nothing to act on, creating a physical function is
// refused, and so is a user-created virtual function.
#include "util/osdep.h"
#include "hw/pci/pcie_sriov.h"
#include "util/error.h"

bool pcie_sriov_register_device(PCIDevice *dev, Error **errp)
{
    if (dev->sriov_pf) {
        error_setg(errp, "sriov-pf: virtual functions are not supported by this build");
        return false;
    }
    return true;
}

void pcie_sriov_unregister_device(PCIDevice *) {}

bool pcie_sriov_pf_init(PCIDevice *dev, uint16_t, const char *, uint16_t, uint16_t, uint16_t,
                        uint16_t, uint16_t, Error **errp)
{
    error_setg(errp, "%s: SR-IOV physical functions are not supported by this build", dev->name);
    return false;
}

void pcie_sriov_config_write(PCIDevice *, uint32_t, uint32_t, int) {}

int pcie_sriov_pf_post_load(PCIDevice *)
{
    return 0;
}

void pcie_sriov_pf_reset(PCIDevice *) {}

uint16_t pcie_sriov_num_vfs(PCIDevice *)
{
    return 0;
}

PCIDevice *pcie_sriov_get_pf(PCIDevice *)
{
    return nullptr;
}
