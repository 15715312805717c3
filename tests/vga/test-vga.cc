// The test-only VGA owner: realize initialises the core, maps it and resets
// it, as the adapter's realize and the first machine reset do.
#include "util/osdep.h"
#include "test-vga.h"
#include "util/error.h"
#include "util/module.h"

namespace
{
int test_vga_count;

char *test_vga_bus_get_dev_path(DeviceState *dev)
{
    return g_strdup_printf("test-vga.%d", TEST_VGA(dev)->serial);
}

void test_vga_bus_class_init(ObjectClass *oc, const void *)
{
    BUS_CLASS(oc)->get_dev_path = test_vga_bus_get_dev_path;
}

BusState *test_vga_bus()
{
    // Both stay reachable for the process: a test may take the machine
    // (and with it the container holding the host) away.
    static BusState *bus;
    static DeviceState *host;
    if (!bus) {
        host = zdev_new("test-vga-host");
        bus = zbus_new(TYPE_TEST_VGA_BUS, host, "test-vga-bus.0");
        bool realized = zdev_realize(host, nullptr, &error_abort);
        assert(realized);
    }
    return bus;
}

void test_vga_realize(DeviceState *dev, Error **errp)
{
    TestVGAState *s = TEST_VGA(dev);
    if (!vga_common_init(&s->vga, OBJECT(dev), errp)) {
        return;
    }
    memory_region_init(&s->memory, OBJECT(dev), "test-vga-memory", 1 * MiB);
    memory_region_init(&s->io, OBJECT(dev), "test-vga-io", 64 * KiB);
    address_space_init(&s->as_memory, &s->memory, "test-vga-memory");
    address_space_init(&s->as_io, &s->io, "test-vga-io");
    vga_init(&s->vga, OBJECT(dev), &s->memory, &s->io, true);
    vga_common_reset(&s->vga);
}

void test_vga_class_init(ObjectClass *oc, const void *)
{
    DeviceClass *dc = DEVICE_CLASS(oc);
    dc->realize = test_vga_realize;
    dc->bus_type = TYPE_TEST_VGA_BUS;
}

// Carries the bus; nothing else.
const TypeInfo test_vga_host_info = {
    .name = "test-vga-host",
    .parent = TYPE_DEVICE,
    .instance_size = sizeof(DeviceState),
};

const TypeInfo test_vga_bus_info = {
    .name = TYPE_TEST_VGA_BUS,
    .parent = TYPE_BUS,
    .class_init = test_vga_bus_class_init,
};

const TypeInfo test_vga_info = {
    .name = TYPE_TEST_VGA,
    .parent = TYPE_DEVICE,
    .instance_size = sizeof(TestVGAState),
    .class_init = test_vga_class_init,
};

void test_vga_register_types()
{
    type_register_static(&test_vga_host_info);
    type_register_static(&test_vga_bus_info);
    type_register_static(&test_vga_info);
}
} // namespace

type_init(test_vga_register_types)

    TestVGAState *test_vga_new(uint32_t vram_mb, bool global_vmstate, Error **errp)
{
    DeviceState *dev = zdev_new(TYPE_TEST_VGA);
    TestVGAState *s = TEST_VGA(dev);
    s->vga.vram_size_mb = vram_mb;
    s->vga.global_vmstate = global_vmstate;
    s->serial = test_vga_count++;
    if (!zdev_realize(dev, test_vga_bus(), errp)) {
        object_unref(OBJECT(dev));
        return nullptr;
    }
    return s;
}
