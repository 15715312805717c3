// The ISA bus: one per machine, created by the south bridge over its PCI
// memory and port spaces.  Everything here runs under the BZL.
#include "util/osdep.h"
#include "hw/isa/isa.h"
#include "system/system.h"
#include "hw/core/gpio.h"
#include "hw/core/hotplug.h"
#include "hw/core/sysbus.h"
#include "util/error.h"
#include "util/module.h"

// Keeps the machine's single ISA bus in the global below and gives devices their interrupt lines,
// DMA controllers and port ranges through it. isa_bus_new comes first; the south bridge then
// registers the input lines, and only after that can isa_bus_get_irq hand one out. Devices are
// made with isa_new or isa_try_new and go live through isa_realize. Several functions that take a
// device accept null and then fall back to the global bus.
ISABus *isabus;

// Builds the firmware path component: the device name, then its lowest port if it has one, so port
// 0x3f8 gives the suffix "@03f8". The string is a heap copy the caller frees.
static char *isabus_get_fw_dev_path(DeviceState *dev)
{
    ISADevice *d = ISA_DEVICE(dev);
    char path[40];
    int off = snprintf(path, sizeof(path), "%s", zdev_fw_name(dev));
    // snprintf returns the length it wanted, so a result of 40 or more means the name was cut;
    // adding the suffix then would write past path and wrap the remaining size.
    if (d->ioport_id && off >= 0 && (size_t)off < sizeof(path)) {
        snprintf(path + off, sizeof(path) - off, "@%04x", (unsigned)d->ioport_id);
    }
    return g_strdup(path);
}

ISABus *isa_bus_new(DeviceState *dev, MemoryRegion *address_space, MemoryRegion *address_space_io,
                    Error **errp)
{
    if (isabus) {
        error_setg(errp, "Can't create a second ISA bus");
        return nullptr;
    }
    // Without a parent device the bus gets a bridge of its own on the system bus; failure there
    // ends the program instead of reaching errp.
    if (!dev) {
        dev = zdev_new(TYPE_ISABUS_BRIDGE);
        sysbus_realize_and_unref(SYS_BUS_DEVICE(dev), &error_fatal);
    }
    isabus = ISA_BUS(zbus_new(TYPE_ISA_BUS, dev, nullptr));
    isabus->address_space = address_space;
    isabus->address_space_io = address_space_io;
    return isabus;
}

void isa_bus_register_input_irqs(ISABus *bus, zuvo_irq *irqs_in)
{
    // Keeps the pointer, not a copy: the array must live as long as the bus, and later changes to
    // its entries are seen.
    bus->irqs_in = irqs_in;
}

zuvo_irq isa_bus_get_irq(ISABus *bus, unsigned irqnum)
{
    assert(irqnum < ISA_NUM_IRQS && "irqnum < ISA_NUM_IRQS");
    assert(bus->irqs_in && "bus->irqs_in");
    return bus->irqs_in[irqnum];
}

zuvo_irq isa_get_irq(ISADevice *dev, unsigned isairq)
{
    // A null device is accepted and means the global bus, which must already exist.
    assert((!dev || ISA_BUS(zdev_get_parent_bus(DEVICE(dev))) == isabus) &&
           "device on the ISA bus");
    return isa_bus_get_irq(isabus, isairq);
}

void isa_connect_gpio_out(ISADevice *isadev, int gpioirq, unsigned isairq)
{
    zdev_connect_gpio_out(DEVICE(isadev), gpioirq, isa_get_irq(isadev, isairq));
}

void isa_bus_dma(ISABus *bus, IsaDma *dma8, IsaDma *dma16)
{
    assert(bus && dma8 && dma16 && "bus and both controllers");
    assert(!bus->dma[0] && !bus->dma[1] && "controllers set once");
    bus->dma[0] = dma8;
    bus->dma[1] = dma16;
}

IsaDma *isa_bus_get_dma(ISABus *bus, int nchan)
{
    assert(bus);
    // Channels 0 to 3 belong to the first controller and higher ones to the second: 3 gives
    // dma[0], 5 gives dma[1].
    return bus->dma[nchan > 3 ? 1 : 0];
}

// The "-vga" choices, numbered as start-up's table of adapters numbers them.
enum {
    ISA_VGA_STD = 1,
    ISA_VGA_CIRRUS = 2,
    ISA_VGA_VMWARE = 3,
    ISA_VGA_QXL = 4,
    ISA_VGA_VIRTIO = 8,
};

ISADevice *isa_vga_init(ISABus *bus)
{
    // Set before the choice is examined, so it is true even when null is returned.
    vga_interface_created = true;
    switch (vga_interface_type) {
    case ISA_VGA_STD:
        return isa_create_simple(bus, "isa-vga");
    case ISA_VGA_CIRRUS:
        return isa_create_simple(bus, "isa-cirrus-vga");
    case ISA_VGA_VMWARE:
        fprintf(stderr, "%s: vmware_vga: no PCI bus\n", __func__);
        return nullptr;
    case ISA_VGA_QXL:
        fprintf(stderr, "%s: qxl: no PCI bus\n", __func__);
        return nullptr;
    case ISA_VGA_VIRTIO:
        fprintf(stderr, "%s: virtio-vga: no PCI bus\n", __func__);
        return nullptr;
    default:
        return nullptr;
    }
}

static void isa_init_ioport(ISADevice *dev, uint16_t ioport)
{
    // Zero means no port recorded yet; otherwise the lowest wins. Registering 0x3f8, then 0x3f0,
    // then 0x3f8 again leaves 0x3f0.
    if (dev && (dev->ioport_id == 0 || ioport < dev->ioport_id)) {
        dev->ioport_id = ioport;
    }
}

MemoryRegion *isa_address_space(ISADevice *dev)
{
    if (dev) {
        return isa_bus_from_device(dev)->address_space;
    }
    return isabus->address_space;
}

MemoryRegion *isa_address_space_io(ISADevice *dev)
{
    if (dev) {
        return isa_bus_from_device(dev)->address_space_io;
    }
    return isabus->address_space_io;
}

void isa_register_ioport(ISADevice *dev, MemoryRegion *io, uint16_t start)
{
    memory_region_add_subregion(isa_address_space_io(dev), start, io);
    isa_init_ioport(dev, start);
}

int isa_register_portio_list(ISADevice *dev, PortioList *piolist, uint16_t start,
                             const MemoryRegionPortio *pio_start, void *opaque, const char *name)
{
    assert(piolist && !piolist->owner && "port list not in use");
    if (!isabus) {
        return -ENODEV;
    }
    isa_init_ioport(dev, start);
    portio_list_init(piolist, OBJECT(dev), pio_start, opaque, name);
    portio_list_add(piolist, isa_address_space_io(dev), start);
    return 0;
}

ISADevice *isa_new(const char *name)
{
    return ISA_DEVICE(zdev_new(name));
}

ISADevice *isa_try_new(const char *name)
{
    DeviceState *dev = zdev_try_new(name);
    return dev ? ISA_DEVICE(dev) : nullptr;
}

ISADevice *isa_create_simple(ISABus *bus, const char *name)
{
    ISADevice *dev = isa_new(name);
    // error_fatal ends the program on failure, so the caller gets a realized device; its creation
    // reference is already given up.
    isa_realize_and_unref(dev, bus, &error_fatal);
    return dev;
}

bool isa_realize(ISADevice *dev, ISABus *bus, Error **errp)
{
    // Leaves the reference from creation alone, which suits a device embedded in another, such as
    // the PIIX's clock.
    return zdev_realize(DEVICE(dev), BUS(bus), errp);
}

bool isa_realize_and_unref(ISADevice *dev, ISABus *bus, Error **errp)
{
    return zdev_realize_and_unref(DEVICE(dev), BUS(bus), errp);
}

ISABus *isa_bus_from_device(ISADevice *dev)
{
    return ISA_BUS(zdev_get_parent_bus(DEVICE(dev)));
}

// ---- Types ---------------------------------------------------------------------------

static void isa_bus_class_init(ObjectClass *klass, const void *)
{
    BUS_CLASS(klass)->get_fw_dev_path = isabus_get_fw_dev_path;
}

static void isa_device_class_init(ObjectClass *klass, const void *)
{
    // Ties ISA devices to a bus of this type as their parent.
    DEVICE_CLASS(klass)->bus_type = TYPE_ISA_BUS;
}

static void isabus_bridge_class_init(ObjectClass *klass, const void *)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    dc->categories[0] |= 1UL << DEVICE_CATEGORY_BRIDGE;
    dc->fw_name = "isa";
}

static void isabus_register_types(void)
{
    static const TypeInfo isa_bus_info = {
        .name = TYPE_ISA_BUS,
        .parent = TYPE_BUS,
        .instance_size = sizeof(ISABus),
        .class_init = isa_bus_class_init,
    };
    static const TypeInfo isa_device_info = {
        .name = TYPE_ISA_DEVICE,
        .parent = TYPE_DEVICE,
        .instance_size = sizeof(ISADevice),
        .abstract = true,
        .class_size = sizeof(DeviceClass),
        .class_init = isa_device_class_init,
    };
    static const TypeInfo isabus_bridge_info = {
        .name = TYPE_ISABUS_BRIDGE,
        .parent = TYPE_SYS_BUS_DEVICE,
        .instance_size = sizeof(SysBusDevice),
        .class_init = isabus_bridge_class_init,
    };
    // An interface: it has a class but no instance data of its own.
    static const TypeInfo isa_dma_info = {
        .name = TYPE_ISA_DMA,
        .parent = TYPE_INTERFACE,
        .class_size = sizeof(IsaDmaClass),
    };
    type_register_static(&isa_bus_info);
    type_register_static(&isa_device_info);
    type_register_static(&isabus_bridge_info);
    type_register_static(&isa_dma_info);
}

type_init(isabus_register_types)
