// The slot-identification capability of a bridge: the slot count (checked
// on migration) and a guest-writable chassis number kept across resets.
#include "util/osdep.h"
#include "hw/pci/slotid_cap.h"
#include "util/error.h"

int slotid_cap_init(PCIDevice *d, int nslots, uint8_t chassis, unsigned offset, Error **errp)
{
    if (!chassis) {
        error_setg(errp, "Bridge chassis not specified. Each bridge is required to be assigned "
                         "a unique chassis id > 0.");
        return -EINVAL;
    }
    if (nslots < 0 || nslots > PCI_SID_ESR_NSLOTS) {
        return -EINVAL;
    }
    int cap = pci_add_capability(d, PCI_CAP_ID_SLOTID, (uint8_t)offset, SLOTID_CAP_LENGTH, errp);
    if (cap < 0) {
        return cap;
    }
    d->config[cap + PCI_SID_ESR] = (uint8_t)(nslots | PCI_SID_ESR_FIC);
    d->cmask[cap + PCI_SID_ESR] = 0xff;
    d->config[cap + PCI_SID_CHASSIS_NR] = chassis;
    d->wmask[cap + PCI_SID_CHASSIS_NR] = 0xff;
    d->cap_present |= ZUVO_PCI_CAP_SLOTID;
    return 0;
}

void slotid_cap_cleanup(PCIDevice *d)
{
    d->cap_present &= ~ZUVO_PCI_CAP_SLOTID;
}
