// Advanced error reporting: not offered by this build.  Creating the
// capability is refused, so no function has one to update.
#include "util/osdep.h"
#include "hw/pci/pcie_aer.h"
#include "util/error.h"

int pcie_aer_init(PCIDevice *dev, uint8_t, uint16_t, uint16_t, Error **errp)
{
    error_setg(errp, "%s: PCIe advanced error reporting is not supported by this build", dev->name);
    return -ENOTSUP;
}

void pcie_aer_exit(PCIDevice *) {}

void pcie_aer_write_config(PCIDevice *, uint32_t, uint32_t, int) {}
