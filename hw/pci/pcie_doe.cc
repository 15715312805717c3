// Data object exchange: not offered by this build.  Creating a mailbox is
// refused, and no configuration access ever lands in one.
#include "util/osdep.h"
#include "hw/pci/pcie_doe.h"
#include "util/error-report.h"

bool pcie_doe_init(PCIDevice *dev, DOECap *, uint16_t, DOEProtocol *, bool, uint16_t)
{
    error_report("%s: PCIe data object exchange is not supported by this build", dev->name);
    return false;
}

void pcie_doe_fini(DOECap *) {}

bool pcie_doe_read_config(DOECap *, uint32_t, int, uint32_t *)
{
    return false;
}

void pcie_doe_write_config(DOECap *, uint32_t, uint32_t, int) {}
