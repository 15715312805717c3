// The main system bus and system-bus devices: region and port declaration,
// mapping into system memory, "sysbus-irq" outputs and firmware elements
// built from the first region or port.
#include "util/osdep.h"
#include "hw/core/sysbus.h"
#include "hw/core/gpio.h"
#include "hw/core/hotplug.h"
#include "monitor/monitor.h"
#include "system/address-spaces.h"
#include "util/error.h"
#include "util/module.h"

namespace
{
// Stays null until sysbus_get_default() builds the bus, so the rest of the file reaches it through
// that function and doesn't read the pointer directly.
BusState *main_system_bus;
} // namespace

// Pairs with the g_malloc0() in sysbus_get_default(): the bus sits in storage allocated by hand,
// so the object needs a hook that gives that storage back.
static void main_system_bus_free(void *opaque)
{
    g_free(opaque);
}

BusState *sysbus_get_default(void)
{
    if (!main_system_bus) {
        const size_t size = sizeof(BusState);
        // Stored first: the bus initialiser checks a parentless bus against it.
        main_system_bus = static_cast<BusState *>(g_malloc0(size));
        // With no parent device the bus is the root of the device tree, so a walk up through
        // parent_bus->parent ends here.
        zbus_init(main_system_bus, size, TYPE_SYSTEM_BUS, nullptr, "main-system-bus");
        // Set after zbus_init(), since that call initialises the object whose field this is.
        OBJECT(main_system_bus)->free = main_system_bus_free;
    }
    return main_system_bus;
}

bool sysbus_realize(SysBusDevice *dev, Error **errp)
{
    return zdev_realize(DEVICE(dev), sysbus_get_default(), errp);
}

bool sysbus_realize_and_unref(SysBusDevice *dev, Error **errp)
{
    // Also drops the caller's reference, which suits a device fresh from zdev_new() that nobody
    // else needs to hold.
    return zdev_realize_and_unref(DEVICE(dev), sysbus_get_default(), errp);
}

// Creates, realizes, maps and wires a device in one call. An address of all ones leaves region 0
// unmapped. The variable arguments are interrupt lines for outputs 0, 1, 2 and so on, and must end
// with a null: name, 0x1000, a, b, nullptr maps region 0 at 0x1000 and connects a to output 0 and
// b to output 1.
DeviceState *sysbus_create_varargs(const char *name, hwaddr addr, ...)
{
    DeviceState *dev = zdev_new(name);
    SysBusDevice *s = SYS_BUS_DEVICE(dev);
    // Realize comes before mapping and wiring because a device may declare its regions and outputs
    // while it realizes. A failure goes to error_fatal, so the code below runs only on a realized
    // device.
    sysbus_realize_and_unref(s, &error_fatal);
    if (addr != (hwaddr)-1) {
        sysbus_mmio_map(s, 0, addr);
    }
    va_list va;
    va_start(va, addr);
    for (int n = 0;; n++) {
        zuvo_irq irq = va_arg(va, zuvo_irq);
        if (!irq) {
            break;
        }
        sysbus_connect_irq(s, n, irq);
    }
    va_end(va);
    return dev;
}

// ---- Regions and ports ---------------------------------------------------------------

void sysbus_init_mmio(SysBusDevice *dev, MemoryRegion *memory)
{
    assert(dev->num_mmio < ZDEV_MAX_MMIO && "dev->num_mmio < 32");
    // Declaration order fixes the index that the mapping calls use later, so reordering a device's
    // declarations changes its board interface.
    int n = dev->num_mmio++;
    // All ones marks a declared region that isn't mapped yet; sysbus_mmio_map_common() tests for
    // this value before it removes an old mapping.
    dev->mmio[n].addr = (hwaddr)-1;
    dev->mmio[n].memory = memory;
}

MemoryRegion *sysbus_mmio_get_region(SysBusDevice *dev, int n)
{
    // The assertion covers the array's capacity, not the declared count: with two regions
    // declared, index 5 returns null while index 32 aborts.
    assert(n >= 0 && n < ZDEV_MAX_MMIO && "n >= 0 && n < 32");
    return n < dev->num_mmio ? dev->mmio[n].memory : nullptr;
}

bool sysbus_has_mmio(const SysBusDevice *dev, unsigned int n)
{
    return n < (unsigned)dev->num_mmio;
}

static void sysbus_mmio_map_common(SysBusDevice *dev, int n, hwaddr addr, bool may_overlap,
                                   int priority)
{
    assert(n >= 0 && n < dev->num_mmio && "n >= 0 && n < dev->num_mmio");
    // Asking for the current address again changes nothing, and a different priority passed with
    // it isn't applied.
    if (dev->mmio[n].addr == addr) {
        return;
    }
    // A region that is already mapped must leave system memory before it is added at the new
    // address, as it can have only one place in its container.
    if (dev->mmio[n].addr != (hwaddr)-1) {
        memory_region_del_subregion(get_system_memory(), dev->mmio[n].memory);
    }
    dev->mmio[n].addr = addr;
    if (may_overlap) {
        memory_region_add_subregion_overlap(get_system_memory(), addr, dev->mmio[n].memory,
                                            priority);
    } else {
        memory_region_add_subregion(get_system_memory(), addr, dev->mmio[n].memory);
    }
}

void sysbus_mmio_map(SysBusDevice *dev, int n, hwaddr addr)
{
    sysbus_mmio_map_common(dev, n, addr, false, 0);
}

void sysbus_mmio_map_overlap(SysBusDevice *dev, int n, hwaddr addr, int priority)
{
    sysbus_mmio_map_common(dev, n, addr, true, priority);
}

// Returns the index of the region it mapped, or -1 if no name matches. With duplicate names the
// first declared region wins.
int sysbus_mmio_map_name(SysBusDevice *dev, const char *name, hwaddr addr)
{
    for (int i = 0; i < dev->num_mmio; i++) {
        if (strcmp(name, memory_region_name(dev->mmio[i].memory)) == 0) {
            sysbus_mmio_map(dev, i, addr);
            return i;
        }
    }
    return -1;
}

void sysbus_init_ioports(SysBusDevice *dev, uint32_t ioport, uint32_t size)
{
    // Each port takes its own slot, so a range counts in full against the limit: port 0x3f0 with
    // size 4 stores 0x3f0 to 0x3f3 and uses four of the slots.
    for (uint32_t i = 0; i < size; i++) {
        assert(dev->num_pio < ZDEV_MAX_PIO && "dev->num_pio < 32");
        dev->pio[dev->num_pio++] = ioport++;
    }
}

// ---- Interrupt outputs ---------------------------------------------------------------

void sysbus_init_irq(SysBusDevice *dev, zuvo_irq *p)
{
    // Adds one output to the shared named group, so the first call creates output 0, the second
    // output 1, matching the n of sysbus_connect_irq().
    zdev_init_gpio_out_named(DEVICE(dev), p, SYSBUS_DEVICE_GPIO_IRQ, 1);
}

void sysbus_connect_irq(SysBusDevice *dev, int n, zuvo_irq irq)
{
    zdev_connect_gpio_out_named(DEVICE(dev), SYSBUS_DEVICE_GPIO_IRQ, n, irq);
}

zuvo_irq sysbus_get_connected_irq(SysBusDevice *dev, int n)
{
    return zdev_get_gpio_out_connector(DEVICE(dev), SYSBUS_DEVICE_GPIO_IRQ, n);
}

bool sysbus_is_irq_connected(SysBusDevice *dev, int n)
{
    return sysbus_get_connected_irq(dev, n) != nullptr;
}

// Tells whether output n was declared, by looking for its property such as name[2];
// sysbus_is_irq_connected() tells whether something is attached to it.
bool sysbus_has_irq(SysBusDevice *dev, int n)
{
    g_autofree char *prop = g_strdup_printf("%s[%d]", SYSBUS_DEVICE_GPIO_IRQ, n);
    return object_property_find(OBJECT(dev), prop) != nullptr;
}

void sysbus_pass_irq(SysBusDevice *dev, SysBusDevice *target)
{
    // The argument order flips here: the outputs of target become reachable through dev, as when a
    // container exposes those of an inner device.
    zdev_pass_gpios(DEVICE(target), DEVICE(dev), SYSBUS_DEVICE_GPIO_IRQ);
}

// ---- Dynamic devices -----------------------------------------------------------------

typedef struct SysBusFind {
    FindSysbusDeviceFunc *func;
    void *opaque;
} SysBusFind;

static int find_sysbus_device(Object *obj, void *opaque)
{
    SysBusFind *find = static_cast<SysBusFind *>(opaque);
    SysBusDevice *sbdev = (SysBusDevice *)object_dynamic_cast(obj, TYPE_SYS_BUS_DEVICE);
    if (!sbdev) {
        // Not a system-bus device: look further down.
        return object_child_foreach(obj, find_sysbus_device, opaque);
    }
    // The walk doesn't go below a system-bus device, so such devices nested inside it aren't
    // reported. Returning 0 keeps the walk going to the next sibling.
    find->func(sbdev, find->opaque);
    return 0;
}

void foreach_dynamic_sysbus_device(FindSysbusDeviceFunc *func, void *opaque)
{
    SysBusFind find = {func, opaque};
    object_child_foreach(machine_get_container("peripheral"), find_sysbus_device, &find);
    object_child_foreach(machine_get_container("peripheral-anon"), find_sysbus_device, &find);
}

// ---- Types ---------------------------------------------------------------------------

static void sysbus_dev_print(MonitorHMP *mon, DeviceState *dev, int indent)
{
    SysBusDevice *s = SYS_BUS_DEVICE(dev);
    for (int i = 0; i < s->num_mmio; i++) {
        uint64_t size = memory_region_size(s->mmio[i].memory);
        monitor_hmp_printf(mon, "%*smmio %016" PRIx64 "/%016" PRIx64 "\n", indent, "",
                           (uint64_t)s->mmio[i].addr, size);
    }
}

// Builds name@address from the first source that applies: the class's own unit address, region 0,
// then port 0, else the bare name. Region 0 at 0x9000000 gives name@0000000009000000, and port
// 0x3f8 gives name@i03f8. The caller frees the result.
static char *sysbus_get_fw_dev_path(DeviceState *dev)
{
    SysBusDevice *s = SYS_BUS_DEVICE(dev);
    SysBusDeviceClass *sbc = SYS_BUS_DEVICE_GET_CLASS(s);
    const char *fw_name = zdev_fw_name(dev);

    if (sbc->explicit_ofw_unit_address) {
        g_autofree char *addr = sbc->explicit_ofw_unit_address(s);
        if (addr) {
            return g_strdup_printf("%s@%s", fw_name, addr);
        }
    }
    if (s->num_mmio) {
        return g_strdup_printf("%s@%016" PRIx64, fw_name, (uint64_t)s->mmio[0].addr);
    }
    if (s->num_pio) {
        return g_strdup_printf("%s@i%04x", fw_name, s->pio[0]);
    }
    return g_strdup(fw_name);
}

static void system_bus_class_init(ObjectClass *klass, const void *)
{
    BusClass *k = BUS_CLASS(klass);
    k->print_dev = sysbus_dev_print;
    k->get_fw_dev_path = sysbus_get_fw_dev_path;
}

// Does nothing, so a subclass without a realize function of its own still has one to run.
static void sysbus_device_realize(DeviceState *, Error **) {}

static void sysbus_device_class_init(ObjectClass *klass, const void *)
{
    DeviceClass *k = DEVICE_CLASS(klass);
    k->realize = sysbus_device_realize;
    k->bus_type = TYPE_SYSTEM_BUS;
    // Most system-bus devices need board wiring; only the dynamic ones may
    // be given with "-device".
    k->user_creatable = false;
}

static void dynamic_sysbus_device_class_init(ObjectClass *klass, const void *)
{
    DeviceClass *k = DEVICE_CLASS(klass);
    // Reverses the parent class's setting, so these devices may be created by the user, but with
    // hotpluggable false only before the machine runs.
    k->user_creatable = true;
    k->hotpluggable = false;
}

static void sysbus_register_types(void)
{
    static const TypeInfo system_bus_info = {
        .name = TYPE_SYSTEM_BUS,
        .parent = TYPE_BUS,
        .instance_size = sizeof(BusState),
        .class_init = system_bus_class_init,
    };
    static const TypeInfo sysbus_device_type_info = {
        .name = TYPE_SYS_BUS_DEVICE,
        .parent = TYPE_DEVICE,
        .instance_size = sizeof(SysBusDevice),
        .abstract = true,
        .class_size = sizeof(SysBusDeviceClass),
        .class_init = sysbus_device_class_init,
    };
    static const TypeInfo dynamic_sysbus_device_type_info = {
        .name = TYPE_DYNAMIC_SYS_BUS_DEVICE,
        .parent = TYPE_SYS_BUS_DEVICE,
        .abstract = true,
        .class_init = dynamic_sysbus_device_class_init,
    };
    type_register_static(&system_bus_info);
    type_register_static(&sysbus_device_type_info);
    type_register_static(&dynamic_sysbus_device_type_info);
}
type_init(sysbus_register_types)
