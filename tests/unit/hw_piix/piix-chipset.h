// The machine's two bridges over private system, I/O and PCI spaces, for the
// tests of the south bridge and its functions: an i440FX host bridge with a
// PIIX3 on its root bus whose ISA lines go to a recording handler, and the
// type of a plain PCI function for the tests to plug in beside it.
#pragma once

#include "util/osdep.h"
#include "hw/southbridge/piix.h"
#include "hw/pci-host/i440fx.h"
#include "hw/core/gpio.h"
#include "hw/core/sysbus.h"
#include "hw/core/zdev-properties.h"
#include "util/error.h"

// The last level each ISA line of the chipset was set to, as the default
// handler records it.
inline int piix_isa_level[ISA_NUM_IRQS];
inline void piix_record_isa(void *, int n, int level)
{
    piix_isa_level[n] = level;
}

inline constexpr InterfaceInfo piix_test_conventional_pci[] = {{INTERFACE_CONVENTIONAL_PCI_DEVICE},
                                                               {}};

// A conventional PCI function type NAME whose identity CLASS_INIT sets.
constexpr TypeInfo piix_test_pci_function(const char *name,
                                          void (*class_init)(ObjectClass *, const void *))
{
    return {.name = name,
            .parent = TYPE_PCI_DEVICE,
            .instance_size = sizeof(PCIDevice),
            .class_init = class_init,
            .interfaces = piix_test_conventional_pci};
}

struct PiixChipset {
    MemoryRegion sys, io, pci, ram;
    AddressSpace io_as;
    PCIBus *bus;
    PIIXState *piix;
};

struct PiixChipsetOptions {
    int devfn;
    bool has_usb;
    bool has_acpi;
    uint32_t smb_io_base;
    void (*isa_line)(void *opaque, int n, int level) = piix_record_isa;
    const char *bridge_type = TYPE_PIIX3_PCI_DEVICE;
};

// Null with ERRP set when the bridge's realize fails.
inline PiixChipset *piix_chipset_create(const char *name, const PiixChipsetOptions &o, Error **errp)
{
    PiixChipset *cs = new PiixChipset{};
    memory_region_init(&cs->sys, nullptr, name, UINT64_MAX);
    memory_region_init(&cs->io, nullptr, name, 0x10000);
    memory_region_init(&cs->pci, nullptr, name, UINT64_MAX);
    memory_region_init_ram_flags_nomigrate(&cs->ram, nullptr, name, 1 * MiB, 0, &error_abort);
    memory_region_add_subregion(&cs->sys, 0, &cs->ram);
    address_space_init(&cs->io_as, &cs->io, name);
    Object *machine = zdev_get_machine();
    if (object_property_find(machine, "smram")) {
        object_property_del(machine, "smram");
    }
    DeviceState *h = zdev_new(TYPE_I440FX_PCI_HOST_BRIDGE);
    object_property_set_link(OBJECT(h), "system-mem", OBJECT(&cs->sys), &error_abort);
    object_property_set_link(OBJECT(h), "io-mem", OBJECT(&cs->io), &error_abort);
    object_property_set_link(OBJECT(h), "pci-mem", OBJECT(&cs->pci), &error_abort);
    object_property_set_link(OBJECT(h), "ram-mem", OBJECT(&cs->ram), &error_abort);
    object_property_set_str(OBJECT(h), "pci-type", TYPE_I440FX_PCI_DEVICE, &error_abort);
    sysbus_realize_and_unref(SYS_BUS_DEVICE(h), &error_abort);
    cs->bus = PCI_HOST_BRIDGE(h)->bus;

    DeviceState *dev = zdev_new(o.bridge_type);
    zdev_prop_set_int32(dev, "addr", o.devfn);
    zdev_prop_set_bit(dev, "multifunction", true);
    zdev_prop_set_bit(dev, "has-pic", false);
    zdev_prop_set_bit(dev, "has-pit", false);
    zdev_prop_set_bit(dev, "has-usb", o.has_usb);
    zdev_prop_set_bit(dev, "has-acpi", o.has_acpi);
    zdev_prop_set_uint32(dev, "smb_io_base", o.smb_io_base);
    zuvo_irq *lines = zuvo_allocate_irqs(o.isa_line, nullptr, ISA_NUM_IRQS);
    for (int i = 0; i < ISA_NUM_IRQS; i++) {
        zdev_connect_gpio_out_named(dev, "isa-irqs", i, lines[i]);
    }
    g_free(lines);
    if (!zdev_realize_and_unref(dev, BUS(cs->bus), errp)) {
        return nullptr;
    }
    cs->piix = PIIX_PCI_DEVICE(dev);
    return cs;
}
