// The PCI display adapter of the "-vga" choice, numbered as start-up's table
// of adapters numbers them.
#include "util/osdep.h"
#include "hw/pci/pci-vga.h"
#include "hw/core/zdev.h"
#include "system/system.h"
#include "util/error.h"

PCIDevice *pci_vga_init(PCIBus *bus)
{
    static const struct {
        int interface;
        const char *type;
    } adapters[] = {{1, "VGA"}, {2, "cirrus-vga"}, {3, "vmvga"}, {4, "qxl-vga"}, {8, "virtio-vga"}};
    vga_interface_created = true;
    for (const auto &a : adapters) {
        if (a.interface != vga_interface_type) {
            continue;
        }
        DeviceState *dev = zdev_try_new(a.type);
        if (!dev) {
            return nullptr;
        }
        if (!zdev_realize_and_unref(dev, BUS(bus), &error_fatal)) {
            return nullptr;
        }
        return PCI_DEVICE(dev);
    }
    return nullptr;
}
