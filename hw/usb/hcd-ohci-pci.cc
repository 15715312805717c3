// "pci-ohci": the OHCI controller core as a conventional PCI function,
// registers at BAR 0, INTA, descriptors through the bus-master space.
#include "util/osdep.h"
#include "hw/usb/hcd-ohci.h"
#include "hw/core/irq.h"
#include "hw/core/zdev-properties.h"
#include "migration/vmstate.h"
#include "util/bitops.h"
#include "util/error.h"
#include "util/module.h"
#include "trace/trace-hw_usb.h"

namespace
{
// Adds the PCI error status to the common die path. container_of works here because the core state
// is embedded in the PCI device.
void ohci_pci_die(OHCIState *ohci)
{
    OHCIPCIState *dev = container_of(ohci, OHCIPCIState, state);
    ohci_sysbus_die(ohci);
    // Detected parity error.
    pci_set_word(dev->parent_obj.config + PCI_STATUS, 0x8000);
}

// usb_ohci_init has to run before the BAR is registered, since it creates the memory region behind
// the BAR. If it fails, errp is set and nothing further is allocated here.
void usb_ohci_realize_pci(PCIDevice *dev, Error **errp)
{
    OHCIPCIState *ohci = PCI_OHCI(dev);
    dev->config[PCI_CLASS_PROG] = 0x10; // OHCI
    dev->config[PCI_INTERRUPT_PIN] = 0x01;
    if (!usb_ohci_init(&ohci->state, DEVICE(dev), ohci->num_ports, 0, ohci->masterbus,
                       ohci->firstport, pci_get_address_space(dev), ohci_pci_die, errp)) {
        return;
    }
    ohci->state.irq = pci_allocate_irq(dev);
    pci_register_bar(dev, 0, 0, &ohci->state.mem);
}

void usb_ohci_exit(PCIDevice *dev)
{
    OHCIPCIState *ohci = PCI_OHCI(dev);
    OHCIState *s = &ohci->state;
    trace_usb_ohci_exit(s->name);
    // The timer goes first, then the packet in flight, since both could otherwise call back into
    // state that is released below.
    ohci_bus_stop(s);
    ohci_cancel_async_td(s);
    ohci_stop_endpoints(s);
    // With a masterbus the ports were registered on another controller's bus, so this device has
    // no bus of its own to release.
    if (!ohci->masterbus) {
        usb_bus_release(&s->bus);
    }
    timer_free(s->eof_timer);
    s->eof_timer = nullptr;
    usb_packet_cleanup(&s->usb_packet);
    // A null irq means there is no line to free; clearing it afterwards prevents a second free.
    if (s->irq) {
        zuvo_free_irq(s->irq);
        s->irq = nullptr;
    }
}

void usb_ohci_reset_pci(DeviceState *d)
{
    ohci_hard_reset(&PCI_OHCI(d)->state);
}

// Without masterbus the device creates its own USB bus; firstport has an effect only with
// masterbus.
const Property ohci_pci_properties[] = {
    DEFINE_PROP_STRING("masterbus", OHCIPCIState, masterbus),
    DEFINE_PROP_UINT32("num-ports", OHCIPCIState, num_ports, 3),
    DEFINE_PROP_UINT32("firstport", OHCIPCIState, firstport, 0),
};

// The order of the fields is the layout of the stream, so a change here breaks states saved
// earlier unless the version follows.
const VMStateField vmstate_ohci_fields[] = {
    VMSTATE_PCI_DEVICE(parent_obj, OHCIPCIState),
    VMSTATE_STRUCT(state, OHCIPCIState, 1, vmstate_ohci_state, OHCIState),
    VMSTATE_END_OF_LIST(),
};

const VMStateDescription vmstate_ohci = {
    .name = "ohci",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = vmstate_ohci_fields,
};

void ohci_pci_class_init(ObjectClass *klass, const void *)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    PCIDeviceClass *k = PCI_DEVICE_CLASS(klass);
    k->realize = usb_ohci_realize_pci;
    k->exit = usb_ohci_exit;
    k->vendor_id = 0x106b; // Apple
    k->device_id = 0x003f;
    k->class_id = 0x0c03;
    set_bit(DEVICE_CATEGORY_USB, dc->categories);
    dc->desc = "Apple USB Controller";
    device_class_set_props(dc, ohci_pci_properties);
    dc->hotpluggable = false;
    dc->vmsd = &vmstate_ohci;
    device_class_set_legacy_reset(dc, usb_ohci_reset_pci);
}

void ohci_pci_register_types(void)
{
    static const InterfaceInfo interfaces[] = {{INTERFACE_CONVENTIONAL_PCI_DEVICE}, {}};
    static const TypeInfo info = {
        .name = TYPE_PCI_OHCI,
        .parent = TYPE_PCI_DEVICE,
        .instance_size = sizeof(OHCIPCIState),
        .class_init = ohci_pci_class_init,
        .interfaces = interfaces,
    };
    type_register_static(&info);
}
} // namespace

type_init(ohci_pci_register_types)
