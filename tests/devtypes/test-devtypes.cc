// Test-only device, bus, hot-plug handler and NMI types.
#include "util/osdep.h"
#include "test-devtypes.h"
#include "migration/vmstate.h"
#include "util/error.h"
#include "util/module.h"

std::vector<std::string> &test_devtypes_log(void)
{
    static std::vector<std::string> log;
    return log;
}

static std::string dev_name(Object *obj)
{
    DeviceState *dev = (DeviceState *)object_dynamic_cast(obj, TYPE_DEVICE);
    if (dev) {
        return dev->id ? dev->id : "?";
    }
    return BUS(obj)->name;
}

static void log_phase(const char *what, Object *obj)
{
    test_devtypes_log().push_back(std::string(what) + ":" + dev_name(obj));
}

// ---- Buses ---------------------------------------------------------------------------

static bool test_bus_check_address(BusState *, DeviceState *dev, Error **errp)
{
    TestDev *td = (TestDev *)object_dynamic_cast(OBJECT(dev), TYPE_TEST_DEV);
    if (td && td->bad_address) {
        error_setg(errp, "address refused");
        return false;
    }
    return true;
}

static char *test_bus_get_dev_path(DeviceState *dev)
{
    return g_strdup_printf("tb:%s", dev->id ? dev->id : "anon");
}

static void test_bus_reset_enter(Object *obj, ResetType)
{
    log_phase("enter", obj);
}
static void test_bus_reset_hold(Object *obj, ResetType)
{
    log_phase("hold", obj);
}
static void test_bus_reset_exit(Object *obj, ResetType)
{
    log_phase("exit", obj);
}

static void test_bus_class_init(ObjectClass *oc, const void *)
{
    BusClass *bc = BUS_CLASS(oc);
    ResettableClass *rc = RESETTABLE_CLASS(oc);
    bc->check_address = test_bus_check_address;
    bc->get_dev_path = test_bus_get_dev_path;
    rc->phases.enter = test_bus_reset_enter;
    rc->phases.hold = test_bus_reset_hold;
    rc->phases.exit = test_bus_reset_exit;
}

static void failing_bus_realize(BusState *bus, Error **errp)
{
    error_setg(errp, "bus %s refuses to realize", bus->name);
}

static void failing_bus_class_init(ObjectClass *oc, const void *)
{
    BUS_CLASS(oc)->realize = failing_bus_realize;
}

// ---- The device ----------------------------------------------------------------------

static const Property test_dev_props[] = {
    DEFINE_PROP_BIT("bit3", TestDev, bits, 3, true),
    DEFINE_PROP_BIT64("bit40", TestDev, bits64, 40, false),
    DEFINE_PROP_ON_OFF_AUTO_BIT64("ooa-bit5", TestDev, ooa_bits, 5, ON_OFF_AUTO_OFF),
    DEFINE_PROP_BOOL("flag", TestDev, flag, false),
    DEFINE_PROP_UINT8("u8", TestDev, u8, 7),
    DEFINE_PROP_UINT16("u16", TestDev, u16, 0),
    DEFINE_PROP_UINT32("u32", TestDev, u32, 0),
    DEFINE_PROP_INT32("i32", TestDev, i32, -5),
    DEFINE_PROP_UINT64("u64", TestDev, u64, 0),
    DEFINE_PROP_INT64("i64", TestDev, i64, 0),
    DEFINE_PROP_UINT64_CHECKMASK("masked", TestDev, masked, 0xff00),
    DEFINE_PROP_USIZE("usize", TestDev, usz, 0),
    DEFINE_PROP_STRING("str", TestDev, str),
    DEFINE_PROP_ON_OFF_AUTO("ooa", TestDev, ooa, ON_OFF_AUTO_AUTO),
    DEFINE_PROP_SIZE32("size32", TestDev, size32, 0),
    DEFINE_PROP_SIZE("size", TestDev, size, 0),
    DEFINE_PROP_ARRAY("vals", TestDev, num_vals, vals, zdev_prop_uint32, uint32_t),
    DEFINE_PROP_LINK("link", TestDev, link, TYPE_OBJECT, Object *),
};

static void test_dev_realize(DeviceState *dev, Error **errp)
{
    TestDev *td = TEST_DEV(dev);
    td->realize_calls++;
    if (td->fail_realize) {
        error_setg(errp, "realize refused");
    }
}

static void test_dev_unrealize(DeviceState *dev)
{
    TEST_DEV(dev)->unrealize_calls++;
}

void test_dev_irq(void *opaque, int n, int level)
{
    TestDev *td = static_cast<TestDev *>(opaque);
    test_devtypes_log().push_back(
        "irq:" + std::string(td->parent_obj.id ? td->parent_obj.id : "?") + ":" +
        std::to_string(n) + "=" + std::to_string(level));
}

static void test_dev_clock_cb(void *opaque, ClockEvent)
{
    TEST_DEV(opaque)->clk_callbacks++;
}

static void test_dev_init(Object *obj)
{
    TestDev *td = TEST_DEV(obj);
    zdev_init_clock_in(DEVICE(obj), "clk", test_dev_clock_cb, td, ClockUpdate);
    td->clk_in = zdev_get_clock_in(DEVICE(obj), "clk");
}

static void test_dev_reset_enter(Object *obj, ResetType)
{
    log_phase("enter", obj);
}
static void test_dev_reset_hold(Object *obj, ResetType)
{
    log_phase("hold", obj);
}
static void test_dev_reset_exit(Object *obj, ResetType)
{
    log_phase("exit", obj);
}

static const VMStateField test_dev_vmstate_fields[] = {
    VMSTATE_UINT32(u32, TestDev),
    VMSTATE_END_OF_LIST(),
};

static const VMStateDescription test_dev_vmstate = {
    .name = "test-dev",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = test_dev_vmstate_fields,
};

static void test_dev_class_init(ObjectClass *oc, const void *)
{
    DeviceClass *dc = DEVICE_CLASS(oc);
    ResettableClass *rc = RESETTABLE_CLASS(oc);
    dc->realize = test_dev_realize;
    dc->unrealize = test_dev_unrealize;
    dc->bus_type = TYPE_BUS;
    dc->vmsd = &test_dev_vmstate;
    rc->phases.enter = test_dev_reset_enter;
    rc->phases.hold = test_dev_reset_hold;
    rc->phases.exit = test_dev_reset_exit;
    device_class_set_props(dc, test_dev_props);
}

static void test_dev_nohotplug_class_init(ObjectClass *oc, const void *)
{
    DEVICE_CLASS(oc)->hotpluggable = false;
}

static void test_busless_dev_class_init(ObjectClass *oc, const void *)
{
    DEVICE_CLASS(oc)->bus_type = nullptr;
}

// ---- Hot-plug handler and NMI --------------------------------------------------------

static void th_pre_plug(HotplugHandler *h, DeviceState *, Error **)
{
    TEST_HOTPLUG_HANDLER(h)->pre_plug_calls++;
}

static void th_plug(HotplugHandler *h, DeviceState *, Error **errp)
{
    TestHotplugHandler *th = TEST_HOTPLUG_HANDLER(h);
    th->plug_calls++;
    if (th->fail_plug) {
        error_setg(errp, "plug refused");
    }
}

static bool th_is_hotpluggable_bus(HotplugHandler *h, BusState *)
{
    return TEST_HOTPLUG_HANDLER(h)->bus_hotpluggable;
}

static void th_class_init(ObjectClass *oc, const void *)
{
    HotplugHandlerClass *hc = HOTPLUG_HANDLER_CLASS(oc);
    hc->pre_plug = th_pre_plug;
    hc->plug = th_plug;
    hc->unplug = zdev_simple_device_unplug_cb;
    hc->is_hotpluggable_bus = th_is_hotpluggable_bus;
}

static void test_nmi_raise(Object *obj)
{
    reinterpret_cast<TestNMI *>(obj)->raised++;
}

static void test_nmi_class_init(ObjectClass *oc, const void *)
{
    NMI_CLASS(oc)->raise_nmi = test_nmi_raise;
}

static void register_types(void)
{
    static const InterfaceInfo hotplug_if[] = {{TYPE_HOTPLUG_HANDLER}, {}};
    static const InterfaceInfo nmi_if[] = {{TYPE_NMI}, {}};
    static const TypeInfo types[] = {
        {.name = TYPE_TEST_BUS,
         .parent = TYPE_BUS,
         .instance_size = sizeof(BusState),
         .class_size = sizeof(BusClass),
         .class_init = test_bus_class_init},
        {.name = TYPE_TEST_FAILING_BUS,
         .parent = TYPE_TEST_BUS,
         .instance_size = sizeof(BusState),
         .class_init = failing_bus_class_init},
        {.name = TYPE_TEST_DEV,
         .parent = TYPE_DEVICE,
         .instance_size = sizeof(TestDev),
         .instance_init = test_dev_init,
         .class_init = test_dev_class_init},
        {.name = TYPE_TEST_DEV_NOHOTPLUG,
         .parent = TYPE_TEST_DEV,
         .class_init = test_dev_nohotplug_class_init},
        {.name = TYPE_TEST_DEV_G, .parent = TYPE_TEST_DEV},
        {.name = TYPE_TEST_BUSLESS_DEV,
         .parent = TYPE_TEST_DEV,
         .class_init = test_busless_dev_class_init},
        {.name = TYPE_TEST_HOTPLUG_HANDLER,
         .parent = TYPE_OBJECT,
         .instance_size = sizeof(TestHotplugHandler),
         .class_init = th_class_init,
         .interfaces = hotplug_if},
        {.name = TYPE_TEST_NMI,
         .parent = TYPE_OBJECT,
         .instance_size = sizeof(TestNMI),
         .class_init = test_nmi_class_init,
         .interfaces = nmi_if},
    };
    type_register_static_array(types, ARRAY_SIZE(types));
}

void test_devtypes_register(void)
{
    static bool done;
    if (done) {
        return;
    }
    done = true;
    module_call_init(MODULE_INIT_ZOM);
    register_types();
}

void test_devtypes_machine(void)
{
    test_devtypes_register();
    Object *root = object_get_root();
    Object *machine = object_resolve_path_component(root, "machine");
    if (!machine) {
        machine = object_property_add_new_container(root, "machine");
    }
    for (const char *c : {"unattached", "peripheral", "peripheral-anon"}) {
        if (!object_resolve_path_component(machine, c)) {
            object_property_add_new_container(machine, c);
        }
    }
}
