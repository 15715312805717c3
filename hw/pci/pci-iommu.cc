// IOMMU hooks of PCI buses: which bus's IOMMU serves a function and under
// which requester its transactions appear once conventional bridges have
// aliased them, and the wrappers through which functions reach the hooks.
// Without an IOMMU a function's DMA goes to system memory.
#include "util/osdep.h"
#include "hw/pci/pci-iommu.h"
#include "hw/pci/pci_bridge.h"
#include "hw/pci/pcie.h"
#include "system/address-spaces.h"
#include "util/error.h"

// Each wrapper resolves a function to the bus whose hooks serve it, checks that an optional hook
// exists and calls it. The resolution climbs from the function's bus towards the root until it
// meets a bus with hooks, and rewrites the requester wherever it crosses a conventional bus.
// Translation, notifier and page-request hooks receive that aliased bus and devfn, while the
// host-device hooks receive the function's own. Where there is no IOMMU or no hook, a wrapper
// falls back to its own default, such as system memory, success, zero or -ENODEV.
void pci_setup_iommu(PCIBus *bus, const PCIIOMMUOps *ops, void *opaque)
{
    assert(ops && ops->get_address_space && "an IOMMU gives functions an address space");
    bus->iommu_ops = ops;
    bus->iommu_opaque = opaque;
}

bool pci_setup_iommu_per_bus(PCIBus *bus, const PCIIOMMUOps *ops, void *opaque, Error **errp)
{
    // The flag marks a bus claimed through this call, and a second claim fails without touching
    // the hooks in place. pci_setup_iommu by itself makes no such check and replaces them.
    if (bus->iommu_per_bus) {
        error_setg(errp, "An iommu is already attached to this bus");
        return false;
    }
    pci_setup_iommu(bus, ops, opaque);
    bus->iommu_per_bus = true;
    return true;
}

bool pci_bus_bypass_iommu(PCIBus *bus)
{
    // Climbs to the root bus first, because the bypass property belongs to the host bridge above
    // it.
    while (bus && !pci_bus_is_root(bus)) {
        bus = pci_get_bus(bus->parent_dev);
    }
    DeviceState *host = bus ? bus->zbus.parent : nullptr;
    // A root bus whose parent is not a host bridge has no bypass property and counts as not
    // bypassing.
    if (!host || !object_dynamic_cast(OBJECT(host), TYPE_PCI_HOST_BRIDGE)) {
        return false;
    }
    return PCI_HOST_BRIDGE(host)->bypass_iommu;
}

// The walk keeps two things apart: iommu_bus is where it stands, while bus and devfn are the
// requester as seen above the bridges passed so far. A later conventional bus overwrites an
// earlier alias, so the one nearest the root decides. The result tells whether an alias was
// applied. *piommu_bus becomes null when no IOMMU serves the function, and the last two outputs
// may be null pointers.
bool pci_device_get_iommu_bus_devfn(PCIDevice *dev, PCIBus **piommu_bus, PCIBus **aliased_pbus,
                                    int *aliased_pdevfn)
{
    PCIBus *bus = pci_get_bus(dev);
    PCIBus *iommu_bus = bus;
    int devfn = dev->devfn;
    bool aliased = false;

    // Bridges nest at most 256 deep: each level has its own bus number.
    for (int depth = 0; !iommu_bus->iommu_ops && iommu_bus->parent_dev && depth < 256; depth++) {
        PCIDevice *bridge = iommu_bus->parent_dev;
        PCIBus *parent_bus = pci_get_bus(bridge);
        // Behind a conventional bus the bridge's requester id stands in.
        if (!pci_bus_is_express(iommu_bus)) {
            // An Express-to-PCI bridge presents traffic from its secondary side as device 0,
            // function 0 of that secondary bus, so 05:03.0 appears as 05:00.0. Any other bridge
            // stands in with its own address: behind a conventional bridge at 00:02.0 the same
            // function appears as 00:02.0.
            if (pci_is_express(bridge) && bridge->exp.exp_cap &&
                pcie_cap_get_type(bridge) == PCI_EXP_TYPE_PCI_BRIDGE) {
                devfn = PCI_DEVFN(0, 0);
                bus = iommu_bus;
            } else {
                devfn = bridge->devfn;
                bus = parent_bus;
            }
            aliased = true;
        }
        // An Express root bus can itself hang below another bus. If the parent's IOMMU was
        // attached per bus, it does not extend to this one, so the walk stops here; having no
        // hooks of its own, this bus then ends up without an IOMMU.
        if (pci_bus_is_root(iommu_bus) && pci_bus_is_express(iommu_bus) &&
            parent_bus->iommu_per_bus) {
            break;
        }
        iommu_bus = parent_bus;
    }
    assert(devfn >= 0 && devfn < PCI_SLOT_MAX * PCI_FUNC_MAX);
    // Bypass is judged on the aliased bus, and it clears the IOMMU bus alone: the requester
    // outputs are filled in either way.
    if (pci_bus_bypass_iommu(bus) || !iommu_bus->iommu_ops) {
        iommu_bus = nullptr;
    }
    *piommu_bus = iommu_bus;
    if (aliased_pbus) {
        *aliased_pbus = bus;
    }
    if (aliased_pdevfn) {
        *aliased_pdevfn = devfn;
    }
    return aliased;
}

// The IOMMU bus of DEV and the requester its requests appear as; null when none.
static PCIBus *pci_iommu_of(PCIDevice *dev, PCIBus **bus, int *devfn)
{
    PCIBus *iommu_bus = nullptr;
    // The alias flag is dropped, since the wrappers need the requester itself and not whether it
    // differs from the function.
    pci_device_get_iommu_bus_devfn(dev, &iommu_bus, bus, devfn);
    return iommu_bus;
}

AddressSpace *pci_device_iommu_address_space(PCIDevice *dev)
{
    PCIBus *bus;
    int devfn;
    PCIBus *iommu_bus = pci_iommu_of(dev, &bus, &devfn);
    if (!iommu_bus) {
        return &address_space_memory;
    }
    // Called without a test for the hook because pci_setup_iommu asserts that it is there.
    return iommu_bus->iommu_ops->get_address_space(bus, iommu_bus->iommu_opaque, devfn);
}

bool pci_device_iommu_supports_address_space(PCIDevice *dev, Error **errp)
{
    PCIBus *bus;
    int devfn;
    PCIBus *iommu_bus = pci_iommu_of(dev, &bus, &devfn);
    // With nobody to object the answer is yes, which lets do_pci_register_device go on; a no from
    // the hook makes it back out.
    if (!iommu_bus || !iommu_bus->iommu_ops->supports_address_space) {
        return true;
    }
    return iommu_bus->iommu_ops->supports_address_space(bus, iommu_bus->iommu_opaque, devfn, errp);
}

bool pci_device_iommu_msi_direct_gpa(PCIDevice *dev, hwaddr *out_doorbell)
{
    PCIBus *bus;
    int devfn;
    PCIBus *iommu_bus = pci_iommu_of(dev, &bus, &devfn);
    // On false *out_doorbell is not written, so the caller must look at the result first.
    if (!iommu_bus || !iommu_bus->iommu_ops->get_msi_direct_gpa) {
        return false;
    }
    *out_doorbell = iommu_bus->iommu_ops->get_msi_direct_gpa(bus, iommu_bus->iommu_opaque, devfn);
    return true;
}

uint64_t pci_device_get_viommu_flags(PCIDevice *dev)
{
    PCIBus *iommu_bus = pci_iommu_of(dev, nullptr, nullptr);
    if (!iommu_bus || !iommu_bus->iommu_ops->get_viommu_flags) {
        return 0;
    }
    return iommu_bus->iommu_ops->get_viommu_flags(iommu_bus->iommu_opaque);
}

bool pci_device_set_iommu_device(PCIDevice *dev, HostIOMMUDevice *hiod, Error **errp)
{
    PCIBus *bus;
    int devfn;
    PCIBus *iommu_bus = pci_iommu_of(dev, &bus, &devfn);
    if (!iommu_bus || !iommu_bus->iommu_ops->set_iommu_device) {
        return true;
    }
    // Recorded before the call so that the hook finds both identities: the alias in hiod and the
    // function's own in its arguments.
    hiod->aliased_bus = bus;
    hiod->aliased_devfn = devfn;
    // The IOMMU keys its host devices by the function itself, not by the
    // requester id it is seen under.
    return iommu_bus->iommu_ops->set_iommu_device(pci_get_bus(dev), iommu_bus->iommu_opaque,
                                                  dev->devfn, hiod, errp);
}

// Uses the same key as pci_device_set_iommu_device, the function's own bus and devfn, so that the
// IOMMU can match the entry made there.
void pci_device_unset_iommu_device(PCIDevice *dev)
{
    PCIBus *iommu_bus = pci_iommu_of(dev, nullptr, nullptr);
    if (iommu_bus && iommu_bus->iommu_ops->unset_iommu_device) {
        iommu_bus->iommu_ops->unset_iommu_device(pci_get_bus(dev), iommu_bus->iommu_opaque,
                                                 dev->devfn);
    }
}

uint64_t pci_device_get_host_iommu_quirks(PCIDevice *dev, uint32_t type, void *caps,
                                          uint32_t size)
{
    PCIBus *iommu_bus = pci_iommu_of(dev, nullptr, nullptr);
    if (!iommu_bus || !iommu_bus->iommu_ops->get_host_iommu_quirks) {
        return 0;
    }
    // This hook gets neither the opaque nor a requester, just the host IOMMU's type and capability
    // data.
    return iommu_bus->iommu_ops->get_host_iommu_quirks(type, caps, size);
}

int pci_iommu_get_iotlb_info(PCIDevice *dev, uint8_t *addr_width, uint32_t *min_page_size)
{
    PCIBus *iommu_bus = pci_iommu_of(dev, nullptr, nullptr);
    // On -ENODEV neither output is written.
    if (!iommu_bus || !iommu_bus->iommu_ops->get_iotlb_info) {
        return -ENODEV;
    }
    iommu_bus->iommu_ops->get_iotlb_info(iommu_bus->iommu_opaque, addr_width, min_page_size);
    return 0;
}

int pci_iommu_init_iotlb_notifier(PCIDevice *dev, IOMMUNotifier *n, IOMMUNotify fn, void *opaque)
{
    PCIBus *bus;
    int devfn;
    PCIBus *iommu_bus = pci_iommu_of(dev, &bus, &devfn);
    if (!iommu_bus || !iommu_bus->iommu_ops->init_iotlb_notifier) {
        return -ENODEV;
    }
    iommu_bus->iommu_ops->init_iotlb_notifier(bus, iommu_bus->iommu_opaque, devfn, n, fn, opaque);
    return 0;
}

// A PASID given while the function has PASIDs off cannot be honoured.
static bool pci_pasid_usable(PCIDevice *dev, uint32_t pasid)
{
    return pasid == PCI_NO_PASID || pcie_pasid_enabled(dev);
}

int pci_iommu_register_iotlb_notifier(PCIDevice *dev, uint32_t pasid, IOMMUNotifier *n)
{
    // Tested before the IOMMU is looked up, so an unusable PASID gives -EPERM even where there is
    // no IOMMU.
    if (!pci_pasid_usable(dev, pasid)) {
        return -EPERM;
    }
    PCIBus *bus;
    int devfn;
    PCIBus *iommu_bus = pci_iommu_of(dev, &bus, &devfn);
    if (!iommu_bus || !iommu_bus->iommu_ops->register_iotlb_notifier) {
        return -ENODEV;
    }
    iommu_bus->iommu_ops->register_iotlb_notifier(bus, iommu_bus->iommu_opaque, devfn, pasid, n);
    return 0;
}

int pci_iommu_unregister_iotlb_notifier(PCIDevice *dev, uint32_t pasid, IOMMUNotifier *n)
{
    if (!pci_pasid_usable(dev, pasid)) {
        return -EPERM;
    }
    PCIBus *bus;
    int devfn;
    PCIBus *iommu_bus = pci_iommu_of(dev, &bus, &devfn);
    if (!iommu_bus || !iommu_bus->iommu_ops->unregister_iotlb_notifier) {
        return -ENODEV;
    }
    iommu_bus->iommu_ops->unregister_iotlb_notifier(bus, iommu_bus->iommu_opaque, devfn, pasid, n);
    return 0;
}

// The checks run from the function outwards: bus mastering and PASID, room for a result, ATS and
// privileged mode, then the IOMMU. An empty result buffer therefore gives -ENOSPC even while ATS
// is off. Past the checks the hook's return value is passed on unchanged.
ssize_t pci_ats_request_translation(PCIDevice *dev, uint32_t pasid, bool priv_req, bool exec_req,
                                    hwaddr addr, size_t length, bool no_write,
                                    IOMMUTLBEntry *result, size_t result_length,
                                    uint32_t *err_count)
{
    if (!dev->is_master || !pci_pasid_usable(dev, pasid)) {
        return -EPERM;
    }
    if (result_length == 0) {
        return -ENOSPC;
    }
    // A privileged request needs privileged mode enabled besides ATS; an ordinary one needs ATS
    // alone.
    if (!pcie_ats_enabled(dev) || (priv_req && !pcie_pasid_priv_enabled(dev))) {
        return -EPERM;
    }
    PCIBus *bus;
    int devfn;
    PCIBus *iommu_bus = pci_iommu_of(dev, &bus, &devfn);
    if (!iommu_bus || !iommu_bus->iommu_ops->ats_request_translation) {
        return -ENODEV;
    }
    return iommu_bus->iommu_ops->ats_request_translation(bus, iommu_bus->iommu_opaque, devfn, pasid,
                                                         priv_req, exec_req, addr, length, no_write,
                                                         result, result_length, err_count);
}

int pci_pri_register_notifier(PCIDevice *dev, uint32_t pasid, IOMMUPRINotifier *notifier)
{
    if (!dev->is_master || !pci_pasid_usable(dev, pasid)) {
        return -EPERM;
    }
    PCIBus *bus;
    int devfn;
    PCIBus *iommu_bus = pci_iommu_of(dev, &bus, &devfn);
    if (!iommu_bus || !iommu_bus->iommu_ops->pri_register_notifier) {
        return -ENODEV;
    }
    iommu_bus->iommu_ops->pri_register_notifier(bus, iommu_bus->iommu_opaque, devfn, pasid,
                                                notifier);
    return 0;
}

// Makes no permission checks, so a notifier can still be removed after bus mastering or PASIDs
// were turned off.
void pci_pri_unregister_notifier(PCIDevice *dev, uint32_t pasid)
{
    PCIBus *bus;
    int devfn;
    PCIBus *iommu_bus = pci_iommu_of(dev, &bus, &devfn);
    if (iommu_bus && iommu_bus->iommu_ops->pri_unregister_notifier) {
        iommu_bus->iommu_ops->pri_unregister_notifier(bus, iommu_bus->iommu_opaque, devfn, pasid);
    }
}

int pci_pri_request_page(PCIDevice *dev, uint32_t pasid, bool priv_req, bool exec_req, hwaddr addr,
                         bool lpig, uint16_t prgi, bool is_read, bool is_write)
{
    // Unlike registering a notifier, an actual page request also needs PRI switched on in the
    // function.
    if (!dev->is_master || !pci_pasid_usable(dev, pasid) || !pcie_pri_enabled(dev)) {
        return -EPERM;
    }
    PCIBus *bus;
    int devfn;
    PCIBus *iommu_bus = pci_iommu_of(dev, &bus, &devfn);
    if (!iommu_bus || !iommu_bus->iommu_ops->pri_request_page) {
        return -ENODEV;
    }
    return iommu_bus->iommu_ops->pri_request_page(bus, iommu_bus->iommu_opaque, devfn, pasid,
                                                  priv_req, exec_req, addr, lpig, prgi, is_read,
                                                  is_write);
}
