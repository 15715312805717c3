// The PIIX3/PIIX4 UHCI function without its host controller.
//
// The controller's registers (BAR 4) and the frame schedule they start are
// not part of this build, so the function declares no I/O BAR at all: the
// guest finds the USB function with its identity and no I/O resource, which
// drivers and firmware take as a controller they cannot use.  A register
// block that ignored run/stop or never advanced the frame number would tell
// the guest something false.  The function has no USB bus, so no USB device
// can be attached to it.
#include "util/osdep.h"
#include "hw/usb/uhci.h"
#include "hw/southbridge/piix.h"
#include "util/bitops.h"
#include "util/module.h"

namespace
{
// Serial bus release number and the legacy-support register's reset value.
constexpr int kUsbSbrn = 0x60;
constexpr int kUsbLegsup = 0x6a;

struct UHCIInfo {
    const char *name;
    uint16_t vendor_id, device_id;
    uint8_t revision;
    uint8_t irq_pin; // 0-based
};

constexpr UHCIInfo uhci_info[] = {
    {TYPE_PIIX3_USB_UHCI, 0x8086, 0x7020, 0x01, 3},
    {TYPE_PIIX4_USB_UHCI, 0x8086, 0x7112, 0x01, 3},
};

void uhci_reset(DeviceState *dev)
{
    uint8_t *c = UHCI(dev)->dev.config;
    c[kUsbLegsup] = 0x01;
    c[kUsbLegsup + 1] = 0x00;
}

void usb_uhci_common_realize(PCIDevice *dev, Error **)
{
    const UHCIInfo *info = nullptr;
    for (const UHCIInfo &i : uhci_info) {
        if (!strcmp(object_get_typename(OBJECT(dev)), i.name)) {
            info = &i;
        }
    }
    assert(info && "a registered variant");
    dev->config[PCI_CLASS_PROG] = 0x00;
    dev->config[PCI_INTERRUPT_PIN] = (uint8_t)(info->irq_pin + 1);
    dev->config[kUsbSbrn] = 0x10;
}

void uhci_class_init(ObjectClass *klass, const void *)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    PCIDeviceClass *k = PCI_DEVICE_CLASS(klass);
    k->class_id = 0x0c03;
    device_class_set_legacy_reset(dc, uhci_reset);
    set_bit(DEVICE_CATEGORY_USB, dc->categories);
}

void uhci_data_class_init(ObjectClass *klass, const void *data)
{
    const UHCIInfo *info = static_cast<const UHCIInfo *>(data);
    PCIDeviceClass *k = PCI_DEVICE_CLASS(klass);
    k->realize = usb_uhci_common_realize;
    k->vendor_id = info->vendor_id;
    k->device_id = info->device_id;
    k->revision = info->revision;
}

void uhci_register_types(void)
{
    static const InterfaceInfo interfaces[] = {{INTERFACE_CONVENTIONAL_PCI_DEVICE}, {}};
    static const TypeInfo base = {
        .name = TYPE_UHCI,
        .parent = TYPE_PCI_DEVICE,
        .instance_size = sizeof(UHCIState),
        .abstract = true,
        .class_init = uhci_class_init,
        .interfaces = interfaces,
    };
    type_register_static(&base);
    for (const UHCIInfo &i : uhci_info) {
        TypeInfo t = {
            .name = i.name,
            .parent = TYPE_UHCI,
            .class_init = uhci_data_class_init,
            .class_data = &i,
        };
        type_register_static(&t);
    }
}
} // namespace

type_init(uhci_register_types)
