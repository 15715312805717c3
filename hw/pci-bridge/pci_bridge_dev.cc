// "pci-bridge" and "pci-bridge-seat": the standard PCI-to-PCI bridge a user
// adds with "-device", carrying a standard hot-plug controller for its 31
// secondary slots (in BAR 0, interrupting through INTA or MSI), the slot-
// identification capability with its chassis number, and the firmware's
// resource-reservation capability.
//
// Kept from the hardware: MSI serves only the hot-plug controller, so a
// bridge without the controller has no MSI either; slot 0 of the secondary
// bus is not a hot-plug slot.
#include "util/osdep.h"
#include "hw/pci/pci_bridge_dev.h"
#include "hw/pci/shpc.h"
#include "hw/pci/slotid_cap.h"
#include "hw/pci/msi.h"
#include "hw/core/hotplug.h"
#include "hw/core/zdev-properties.h"
#include "migration/vmstate.h"
#include "util/bitops.h"
#include "util/error.h"
#include "util/module.h"

// Builds the bridge in layers: the plain bridge, then the controller (or the bridge itself as
// hot-plug handler), slot identification, MSI, the reservation capability and last the BAR. The
// labels at the end undo the layers in reverse, and a later failure enters that chain at the
// newest layer already built. A new step needs its undo both there and in pci_bridge_dev_exitfn.
static void pci_bridge_dev_realize(PCIDevice *dev, Error **errp)
{
    PCIBridge *br = PCI_BRIDGE(dev);
    PCIBridgeDev *bridge_dev = PCI_BRIDGE_DEV(dev);

    pci_bridge_initfn(dev, TYPE_PCI_BUS);
    if (bridge_dev->flags & (1u << PCI_BRIDGE_DEV_F_SHPC_REQ)) {
        dev->config[PCI_INTERRUPT_PIN] = 0x1;
        memory_region_init(&bridge_dev->bar, OBJECT(dev), "shpc-bar", shpc_bar_size(dev));
        // A failure at this point leaves just the plain bridge to take down, so it is undone on
        // the spot; the labels below begin with layers that do not exist yet.
        if (shpc_init(dev, &br->sec_bus, &bridge_dev->bar, 0, errp) < 0) {
            pci_bridge_exitfn(dev);
            return;
        }
    } else {
        // Only the controller interrupts; without it there is nothing to signal.
        bridge_dev->msi = ON_OFF_AUTO_OFF;
        // Hot-plug requests still reach the bridge, which refuses them.
        zbus_set_hotplug_handler(BUS(&br->sec_bus), OBJECT(dev));
    }

    if (slotid_cap_init(dev, 0, bridge_dev->chassis_nr, 0, errp) < 0) {
        goto slotid_error;
    }
    if (bridge_dev->msi != ON_OFF_AUTO_OFF) {
        Error *local_err = nullptr;
        int rc = msi_init(dev, 0, 1, true, true, &local_err);
        assert((!rc || rc == -ENOTSUP) && "only a missing MSI controller refuses");
        // With msi=on the missing support is fatal. With msi=auto it is tolerated, and the
        // controller is left with the INTA pin set above.
        if (rc && bridge_dev->msi == ON_OFF_AUTO_ON) {
            error_append_hint(&local_err, "You have to use msi=auto (default) or msi=off with "
                                          "this machine type.\n");
            error_propagate(errp, local_err);
            goto msi_error;
        }
        // The error is null after success and holds the refusal under msi=auto. It was not
        // propagated, so this function still owns it and must free it.
        error_free(local_err);
    }
    if (pci_bridge_zuvo_reserve_cap_init(dev, 0, bridge_dev->res_reserve, errp) < 0) {
        goto cap_error;
    }
    // Registered after the last step that can fail, so the error labels have no BAR registration
    // to take back.
    if (shpc_present(dev)) {
        pci_register_bar(dev, 0, PCI_BASE_ADDRESS_MEM_TYPE_64, &bridge_dev->bar);
    }
    return;

cap_error:
    // msi_uninit looks for the capability itself, so this does nothing when MSI was off or
    // refused.
    msi_uninit(dev);
msi_error:
    slotid_cap_cleanup(dev);
slotid_error:
    if (shpc_present(dev)) {
        shpc_cleanup(dev, &bridge_dev->bar);
    }
    pci_bridge_exitfn(dev);
}

// Takes the layers down in the reverse of realize's order. MSI is tested by presence and not by
// the property, because msi=auto may have ended without it.
static void pci_bridge_dev_exitfn(PCIDevice *dev)
{
    pci_del_capability(dev, PCI_CAP_ID_VNDR, 32);
    if (msi_present(dev)) {
        msi_uninit(dev);
    }
    slotid_cap_cleanup(dev);
    if (shpc_present(dev)) {
        shpc_cleanup(dev, &PCI_BRIDGE_DEV(dev)->bar);
    }
    pci_bridge_exitfn(dev);
}

// Frees the controller's state when the object itself goes away. This is a separate, later step
// than shpc_cleanup, which runs at exit or after a failed realize, when the object may still be
// referenced.
static void pci_bridge_dev_instance_finalize(Object *obj)
{
    shpc_free(PCI_DEVICE(obj));
}

// The bridge handles the write first, so the controller's handler runs after the new bytes have
// been stored.
static void pci_bridge_dev_write_config(PCIDevice *d, uint32_t address, uint32_t val, int len)
{
    // The default write inside also hands MSI its writes.
    pci_bridge_write_config(d, address, val, len);
    if (shpc_present(d)) {
        shpc_cap_write_config(d, address, val, len);
    }
}

static void zdev_pci_bridge_dev_reset(DeviceState *dev)
{
    PCIDevice *d = PCI_DEVICE(dev);
    pci_bridge_reset(dev);
    if (shpc_present(d)) {
        shpc_reset(d);
    }
}

// Without the controller, a device present at start is accepted by returning with errp untouched,
// while one added at run time gets the error. With the controller, the decision is passed on to
// it.
static void pci_bridge_dev_plug_cb(HotplugHandler *hotplug_dev, DeviceState *dev, Error **errp)
{
    PCIDevice *pci_hotplug_dev = PCI_DEVICE(hotplug_dev);
    if (!shpc_present(pci_hotplug_dev)) {
        // Functions present from the start need no controller.
        if (dev->hotplugged) {
            error_setg(errp, "standard hotplug controller has been disabled for this %s",
                       object_get_typename(OBJECT(hotplug_dev)));
        }
        return;
    }
    shpc_device_plug_cb(hotplug_dev, dev, errp);
}

static void pci_bridge_dev_unplug_request_cb(HotplugHandler *hotplug_dev, DeviceState *dev,
                                             Error **errp)
{
    // Refusing the request here is what lets the assertion in pci_bridge_dev_unplug_cb hold:
    // without a controller no unplug gets as far as that callback.
    if (!shpc_present(PCI_DEVICE(hotplug_dev))) {
        error_setg(errp, "standard hotplug controller has been disabled for this %s",
                   object_get_typename(OBJECT(hotplug_dev)));
        return;
    }
    shpc_device_unplug_request_cb(hotplug_dev, dev, errp);
}

static void pci_bridge_dev_unplug_cb(HotplugHandler *hotplug_dev, DeviceState *dev, Error **errp)
{
    assert(shpc_present(PCI_DEVICE(hotplug_dev)) && "unplugs go through the controller");
    shpc_device_unplug_cb(hotplug_dev, dev, errp);
}

// Decides whether the controller's state is part of the stream, so both ends of a migration must
// agree on the shpc property.
static bool pci_device_shpc_present(void *opaque, int)
{
    return shpc_present(static_cast<PCIDevice *>(opaque));
}

// The offsets are taken within PCIBridge and PCIDevice although the object is a PCIBridgeDev. That
// works because a QOM structure begins with its parent's, so one pointer serves both entries.
static const VMStateField pci_bridge_dev_vmstate_fields[] = {
    VMSTATE_PCI_DEVICE(parent_obj, PCIBridge),
    SHPC_VMSTATE(shpc, PCIDevice, pci_device_shpc_present),
    VMSTATE_END_OF_LIST(),
};

static const VMStateDescription pci_bridge_dev_vmstate = {
    .name = "pci_bridge",
    .priority = MIG_PRI_PCI_BUS,
    .fields = pci_bridge_dev_vmstate_fields,
};

// The reserve properties default to the largest value of their type, which keeps an explicit 0
// distinct from a property left unset. The shpc bit lands in flags, where realize tests it;
// realize overwrites msi with off when that bit is clear.
static const Property pci_bridge_dev_properties[] = {
    DEFINE_PROP_UINT8("chassis_nr", PCIBridgeDev, chassis_nr, 0),
    DEFINE_PROP_ON_OFF_AUTO("msi", PCIBridgeDev, msi, ON_OFF_AUTO_AUTO),
    DEFINE_PROP_BIT("shpc", PCIBridgeDev, flags, PCI_BRIDGE_DEV_F_SHPC_REQ, true),
    DEFINE_PROP_UINT32("bus-reserve", PCIBridgeDev, res_reserve.bus, UINT32_MAX),
    DEFINE_PROP_SIZE("io-reserve", PCIBridgeDev, res_reserve.io, UINT64_MAX),
    DEFINE_PROP_SIZE("mem-reserve", PCIBridgeDev, res_reserve.mem_non_pref, UINT64_MAX),
    DEFINE_PROP_SIZE("pref32-reserve", PCIBridgeDev, res_reserve.mem_pref_32, UINT64_MAX),
    DEFINE_PROP_SIZE("pref64-reserve", PCIBridgeDev, res_reserve.mem_pref_64, UINT64_MAX),
};

static void pci_bridge_dev_class_init(ObjectClass *klass, const void *)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    PCIDeviceClass *k = PCI_DEVICE_CLASS(klass);
    HotplugHandlerClass *hc = HOTPLUG_HANDLER_CLASS(klass);

    k->realize = pci_bridge_dev_realize;
    k->exit = pci_bridge_dev_exitfn;
    k->config_write = pci_bridge_dev_write_config;
    k->vendor_id = 0x1b36;
    k->device_id = 0x0001;
    k->class_id = 0x0604;
    device_class_set_legacy_reset(dc, zdev_pci_bridge_dev_reset);
    dc->desc = "Standard PCI Bridge";
    device_class_set_props(dc, pci_bridge_dev_properties);
    dc->vmsd = &pci_bridge_dev_vmstate;
    dc->hotpluggable = true;
    set_bit(DEVICE_CATEGORY_BRIDGE, dc->categories);
    hc->plug = pci_bridge_dev_plug_cb;
    hc->unplug = pci_bridge_dev_unplug_cb;
    hc->unplug_request = pci_bridge_dev_unplug_request_cb;
}

// Runs on a class already filled in from its parent, so the callbacks, properties and saved state
// not set here are inherited.
static void pci_bridge_dev_seat_class_init(ObjectClass *klass, const void *)
{
    PCI_DEVICE_CLASS(klass)->device_id = 0x000a;
    DEVICE_CLASS(klass)->desc = "Standard PCI Bridge (multiseat)";
}

static void pci_bridge_dev_register(void)
{
    static const InterfaceInfo interfaces[] = {
        {TYPE_HOTPLUG_HANDLER}, {INTERFACE_CONVENTIONAL_PCI_DEVICE}, {}};
    // The seat type names no finalizer because QOM also runs the parent's; naming it again would
    // call shpc_free twice for one object.
    static const TypeInfo infos[] = {
        {.name = TYPE_PCI_BRIDGE_DEV,
         .parent = TYPE_PCI_BRIDGE,
         .instance_size = sizeof(PCIBridgeDev),
         .instance_finalize = pci_bridge_dev_instance_finalize,
         .class_init = pci_bridge_dev_class_init,
         .interfaces = interfaces},
        {.name = TYPE_PCI_BRIDGE_SEAT_DEV,
         .parent = TYPE_PCI_BRIDGE_DEV,
         .instance_size = sizeof(PCIBridgeDev),
         .class_init = pci_bridge_dev_seat_class_init},
    };
    type_register_static_array(infos, ARRAY_SIZE(infos));
}

type_init(pci_bridge_dev_register)
