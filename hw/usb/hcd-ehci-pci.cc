// The EHCI controller as a PCI function: the stand-alone "usb-ehci" and the
// two USB 2.0 functions of the ICH9 south bridge, which take UHCI
// companions through their "masterbus" and "firstport" properties.
#include "util/osdep.h"
#include "hw/usb/hcd-ehci.h"
#include "hw/core/irq.h"
#include "hw/core/zdev-properties.h"
#include "migration/vmstate.h"
#include "system/address-spaces.h"
#include "util/bitops.h"
#include "util/error.h"
#include "util/module.h"

namespace
{
// Wraps the shared EHCI core in PCI devices: one abstract type carries the realize, exit, reset
// and config-write hooks, and a table row for each concrete device supplies its IDs and companion
// flag. Class setup turns that flag into a non-hotpluggable class; instance setup reads it back
// and fixes the register layout; realize then fills config space, creates the interrupt and
// exposes the registers as BAR 0. The address space pointer in the embedded EHCIState, set by
// realize and by config writes, decides where the core's DMA goes.
struct EHCIPCIInfo {
    const char *name;
    uint16_t vendor_id;
    uint16_t device_id;
    uint8_t revision;
    bool companion;
};

const EHCIPCIInfo ehci_pci_info[] = {
    {TYPE_EHCI_USB, 0x8086, 0x24cd, 0x10, false}, // 82801DB/DBM (ICH4-M)
    {TYPE_ICH9_EHCI1, 0x8086, 0x293a, 0x03, true},
    {TYPE_ICH9_EHCI2, 0x8086, 0x293c, 0x03, true},
};

void usb_ehci_pci_realize(PCIDevice *dev, Error **errp)
{
    EHCIPCIState *i = PCI_EHCI(dev);
    EHCIState *s = &i->ehci;
    uint8_t *pci_conf = dev->config;

    // Together with class 0x0c03 from ehci_class_init, programming interface 0x20 marks the
    // function as EHCI, which is what generic guest drivers match on.
    pci_conf[PCI_CLASS_PROG] = 0x20;
    // Capabilities pointer: none.
    pci_conf[PCI_CAPABILITY_LIST] = 0x00;
    pci_conf[PCI_INTERRUPT_PIN] = 4; // interrupt pin D
    pci_conf[0x3e] = 0;              // minimum grant
    pci_conf[0x3f] = 0;              // maximum latency
    // Serial bus release number 2.0, frame length adjustment.
    pci_conf[0x60] = 0x20;
    pci_conf[0x61] = 0x20;
    pci_conf[0x62] = 0x00;
    pci_conf[0x63] = 0x00;
    pci_conf[0x64] = 0x00;
    pci_conf[0x65] = 0x00;
    pci_conf[0x66] = 0x00;
    pci_conf[0x67] = 0x00;
    // Legacy support: the BIOS owns nothing, no next capability.
    pci_set_long(&pci_conf[0x68], 0x00000001);
    pci_set_long(&pci_conf[0x6c], 0xc0000000);

    s->irq = pci_allocate_irq(dev);
    s->as = pci_get_address_space(dev);

    // A failure here has to give the interrupt back; the null pointer then keeps usb_ehci_pci_exit
    // from freeing it twice.
    if (!usb_ehci_realize(s, DEVICE(dev), errp)) {
        zuvo_free_irq(s->irq);
        s->irq = nullptr;
        return;
    }
    pci_register_bar(dev, 0, 0, &s->mem);
}

void usb_ehci_pci_init(Object *obj)
{
    DeviceClass *dc = OBJECT_GET_CLASS(DeviceClass, obj, TYPE_DEVICE);
    EHCIPCIState *i = PCI_EHCI(obj);
    EHCIState *s = &i->ehci;

    // Must match the config offset 0x68 that realize fills with the legacy support registers,
    // since a guest follows this byte to find them.
    s->caps[0x09] = 0x68; // EECP: the legacy support capability

    // The operational registers start at 0x20 and the port registers count from there, so the
    // first port register sits at 0x20 + 0x44 = 0x64.
    s->capsbase = 0x00;
    s->opregbase = 0x20;
    s->portscbase = 0x44;
    s->portnr = NB_PORTS;

    // The ICH9 functions (not hot-pluggable) take companions.
    if (!dc->hotpluggable) {
        s->companion_enable = true;
    }
    usb_ehci_init(s, DEVICE(obj));
}

void usb_ehci_pci_finalize(Object *obj)
{
    usb_ehci_finalize(&PCI_EHCI(obj)->ehci);
}

void usb_ehci_pci_exit(PCIDevice *dev)
{
    EHCIPCIState *i = PCI_EHCI(dev);
    EHCIState *s = &i->ehci;
    usb_ehci_unrealize(s, DEVICE(dev));
    if (s->irq) {
        zuvo_free_irq(s->irq);
        s->irq = nullptr;
    }
}

void usb_ehci_pci_reset(DeviceState *dev)
{
    ehci_reset(&PCI_EHCI(dev)->ehci);
}

// With bus mastering off the controller's DMA goes to system memory, the
// way the descriptors were always read before the bit was honoured.
void usb_ehci_pci_write_config(PCIDevice *dev, uint32_t addr, uint32_t val, int l)
{
    EHCIPCIState *i = PCI_EHCI(dev);
    pci_default_write_config(dev, addr, val, l);
    // Goes on only for writes that cover the first command byte, which holds the bus master bit: a
    // 4-byte write at 0 ends at byte 3 and is skipped, a 2-byte write at 4 is not. The default
    // handler has already run, so the word read back holds the new value.
    if (addr > PCI_COMMAND || addr + (uint32_t)l <= PCI_COMMAND) {
        return;
    }
    bool busmaster = (pci_get_word(dev->config + PCI_COMMAND) & PCI_COMMAND_MASTER) != 0;
    i->ehci.as = busmaster ? pci_get_address_space(dev) : &address_space_memory;
}

const Property ehci_pci_properties[] = {
    DEFINE_PROP_UINT32("maxframes", EHCIPCIState, ehci.maxframes, 128),
    DEFINE_PROP_BOOL("x-migrate-fetch-addr-64bit", EHCIPCIState, ehci.migrate_fetch_addr_64bit,
                     true),
    DEFINE_PROP_BOOL("caps-64bit-addr", EHCIPCIState, ehci.caps_64bit_addr, false),
    DEFINE_PROP_UINT32("ctrldssegment-default", EHCIPCIState, ehci.ctrldssegment_default, 0),
};

const VMStateField vmstate_ehci_pci_fields[] = {
    VMSTATE_PCI_DEVICE(pcidev, EHCIPCIState),
    VMSTATE_STRUCT(ehci, EHCIPCIState, 2, vmstate_ehci, EHCIState),
    VMSTATE_END_OF_LIST(),
};

// Streams of version 1 are accepted too, but the embedded EHCIState is a field only since version
// 2, so they restore just the PCI part.
const VMStateDescription vmstate_ehci_pci = {
    .name = "ehci",
    .version_id = 2,
    .minimum_version_id = 1,
    .fields = vmstate_ehci_pci_fields,
};

void ehci_class_init(ObjectClass *klass, const void *)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    PCIDeviceClass *k = PCI_DEVICE_CLASS(klass);
    k->realize = usb_ehci_pci_realize;
    k->exit = usb_ehci_pci_exit;
    k->class_id = 0x0c03;
    k->config_write = usb_ehci_pci_write_config;
    dc->vmsd = &vmstate_ehci_pci;
    device_class_set_props(dc, ehci_pci_properties);
    device_class_set_legacy_reset(dc, usb_ehci_pci_reset);
}

void ehci_data_class_init(ObjectClass *klass, const void *data)
{
    // The hooks are inherited from the abstract parent, so only identity, category and hotplug are
    // set here.
    const EHCIPCIInfo *i = static_cast<const EHCIPCIInfo *>(data);
    DeviceClass *dc = DEVICE_CLASS(klass);
    PCIDeviceClass *k = PCI_DEVICE_CLASS(klass);
    k->vendor_id = i->vendor_id;
    k->device_id = i->device_id;
    k->revision = i->revision;
    set_bit(DEVICE_CATEGORY_USB, dc->categories);
    if (i->companion) {
        dc->hotpluggable = false;
    }
}

void ehci_pci_register_types(void)
{
    static const InterfaceInfo interfaces[] = {{INTERFACE_CONVENTIONAL_PCI_DEVICE}, {}};
    static const TypeInfo ehci_pci_type_info = {
        .name = TYPE_PCI_EHCI,
        .parent = TYPE_PCI_DEVICE,
        .instance_size = sizeof(EHCIPCIState),
        .instance_init = usb_ehci_pci_init,
        .instance_finalize = usb_ehci_pci_finalize,
        .abstract = true,
        .class_init = ehci_class_init,
        .interfaces = interfaces,
    };
    type_register_static(&ehci_pci_type_info);
    for (const EHCIPCIInfo &i : ehci_pci_info) {
        // The local TypeInfo may go after registration because its fields are copied, but
        // class_data stays a plain pointer, so the rows need static storage.
        TypeInfo t = {
            .name = i.name,
            .parent = TYPE_PCI_EHCI,
            .class_init = ehci_data_class_init,
            .class_data = &i,
        };
        type_register_static(&t);
    }
}
} // namespace

type_init(ehci_pci_register_types)
