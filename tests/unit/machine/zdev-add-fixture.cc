// The device tree the device-creation tests work on.
#include "util/osdep.h"
#include "zdev-add-fixture.h"
#include "hw/core/boards.h"
#include "hw/core/hotplug.h"
#include "hw/core/sysbus.h"
#include "hw/core/zdev-properties.h"
#include "system/bzl.h"
#include "system/zdev-monitor.h"
#include "system/vl-internal.h"
#include "util/error.h"
#include "util/error-report.h"
#include "util/module.h"
#include "util/timer.h"
#include "util/bitops.h"

#include <gtest/gtest.h>

namespace
{

struct TBridge {
    SysBusDevice parent_obj;
};

struct TZDev {
    DeviceState parent_obj;
    uint32_t level;
    bool fail;
};

struct TZHandler {
    Object parent_obj;
};

int unplug_requests;

void tzdev_realize(DeviceState *dev, Error **errp)
{
    if (reinterpret_cast<TZDev *>(dev)->fail) {
        error_setg(errp, "realize refused");
    }
}

const Property tzdev_props[] = {
    DEFINE_PROP_UINT32("level", TZDev, level, 3),
    DEFINE_PROP_BOOL("fail", TZDev, fail, false),
};

void tzdev_class_init(ObjectClass *oc, const void *)
{
    DeviceClass *dc = DEVICE_CLASS(oc);
    dc->bus_type = TYPE_TZBUS;
    dc->user_creatable = true;
    dc->hotpluggable = true;
    dc->realize = tzdev_realize;
    dc->desc = "test model";
    set_bit(DEVICE_CATEGORY_SOUND, dc->categories);
    device_class_set_props(dc, tzdev_props);
}

void nouser_class_init(ObjectClass *oc, const void *)
{
    DEVICE_CLASS(oc)->user_creatable = false;
}

void tzbus_one_class_init(ObjectClass *oc, const void *)
{
    BUS_CLASS(oc)->max_dev = 1;
}

void bridge_class_init(ObjectClass *oc, const void *)
{
    DeviceClass *dc = DEVICE_CLASS(oc);
    dc->user_creatable = true;
}

void bridge1_init(Object *obj)
{
    zbus_new(TYPE_TZBUS_ONE, DEVICE(obj), "solo.0");
}

void bridge2_init(Object *obj)
{
    zbus_new(TYPE_TZBUS, DEVICE(obj), "left.0");
    zbus_new(TYPE_TZBUS, DEVICE(obj), "right.0");
}

// Unplug at once.
void sync_handler_class_init(ObjectClass *oc, const void *)
{
    HOTPLUG_HANDLER_CLASS(oc)->unplug = zdev_simple_device_unplug_cb;
}

// Unplug on request: the guest has five seconds to acknowledge.
void request_unplug(HotplugHandler *, DeviceState *dev, Error **)
{
    unplug_requests++;
    dev->pending_deleted_event = true;
    dev->pending_deleted_expires_ms = zuvo_clock_get_ms(ZUVO_CLOCK_VIRTUAL) + 5000;
}

void request_handler_class_init(ObjectClass *oc, const void *)
{
    HotplugHandlerClass *hc = HOTPLUG_HANDLER_CLASS(oc);
    hc->unplug_request = request_unplug;
    hc->unplug = zdev_simple_device_unplug_cb;
}

void register_fixture_types(void)
{
    static const InterfaceInfo hotplug_if[] = {{TYPE_HOTPLUG_HANDLER}, {}};
    static const TypeInfo types[] = {
        {.name = TYPE_TZBUS,
         .parent = TYPE_BUS,
         .instance_size = sizeof(BusState),
         .class_size = sizeof(BusClass)},
        {.name = TYPE_TZBUS_ONE, .parent = TYPE_TZBUS, .class_init = tzbus_one_class_init},
        {.name = "tzdev",
         .parent = TYPE_DEVICE,
         .instance_size = sizeof(TZDev),
         .abstract = true,
         .class_init = tzdev_class_init},
        {.name = "ich9-ahci", .parent = "tzdev"},
        {.name = "virtio-rng-device", .parent = "tzdev"},
        {.name = "virtio-rng-pci", .parent = "tzdev"},
        {.name = "tz-nouser", .parent = "tzdev", .class_init = nouser_class_init},
        // An alias whose target is no device model.
        {.name = "virtio-9p-pci", .parent = TYPE_OBJECT},
        {.name = "tbridge0",
         .parent = TYPE_SYS_BUS_DEVICE,
         .instance_size = sizeof(TBridge),
         .class_init = bridge_class_init},
        {.name = "tbridge1", .parent = "tbridge0", .instance_init = bridge1_init},
        {.name = "tbridge2", .parent = "tbridge0", .instance_init = bridge2_init},
        {.name = "tz-sync-handler",
         .parent = TYPE_OBJECT,
         .instance_size = sizeof(TZHandler),
         .class_init = sync_handler_class_init,
         .interfaces = hotplug_if},
        {.name = "tz-request-handler",
         .parent = TYPE_OBJECT,
         .instance_size = sizeof(TZHandler),
         .class_init = request_handler_class_init,
         .interfaces = hotplug_if},
    };
    type_register_static_array(types, ARRAY_SIZE(types));
}

DeviceState *add_bridge(const char *type, const char *id)
{
    DeviceState *dev = zdev_new(type);
    EXPECT_TRUE(zdev_set_id(dev, g_strdup(id), &error_abort));
    EXPECT_TRUE(zdev_realize_and_unref(dev, sysbus_get_default(), &error_abort));
    return dev;
}

} // namespace

void zdev_add_fixture_init(void)
{
    static bool done;
    if (done) {
        return;
    }
    done = true;
    zuvo_register_option_groups();
    module_call_init(MODULE_INIT_ZOM);
    register_fixture_types();
    bzl_lock();
    MachineState *ms = MACHINE(object_new(TYPE_NONE_MACHINE));
    object_property_add_child(object_get_root(), "machine", OBJECT(ms));
    object_unref(OBJECT(ms));
    for (const char *c : {"unattached", "peripheral", "peripheral-anon"}) {
        object_property_add_new_container(OBJECT(ms), c);
    }
    object_property_add_child(machine_get_container("unattached"), "sysbus",
                              OBJECT(sysbus_get_default()));
    current_machine = ms;
    add_bridge("tbridge0", "br0");
    add_bridge("tbridge1", "br1");
    add_bridge("tbridge2", "br2");
    // Links name their target by path: the handlers live in the tree.
    struct {
        const char *bus, *type, *name;
    } handlers[] = {{"solo.0", "tz-sync-handler", "sync-handler"},
                    {"right.0", "tz-request-handler", "request-handler"}};
    for (auto &h : handlers) {
        Object *obj = object_new(h.type);
        object_property_add_child(OBJECT(ms), h.name, obj);
        object_unref(obj);
        zbus_set_hotplug_handler(fixture_bus(h.bus), obj);
    }
}

BusState *fixture_bus(const char *name)
{
    return zbus_find_recursive(sysbus_get_default(), name, nullptr);
}

static int count_child(Object *, void *opaque)
{
    ++*static_cast<int *>(opaque);
    return 0;
}

int container_children(const char *name)
{
    int n = 0;
    object_child_foreach(machine_get_container(name), count_child, &n);
    return n;
}

std::string take_error(Error *err)
{
    if (!err) {
        return "";
    }
    std::string s = error_get_pretty(err);
    error_free(err);
    return s;
}

std::string take_error_hint(Error *err, std::string *hint)
{
    std::string msg = err ? error_get_pretty(err) : "";
    testing::internal::CaptureStderr();
    error_report_err(err);
    std::string printed = testing::internal::GetCapturedStderr();
    size_t nl = printed.find('\n');
    *hint = nl == std::string::npos ? "" : printed.substr(nl + 1);
    return msg;
}

int fixture_unplug_requests(void)
{
    return unplug_requests;
}

void exit_unless(bool ok, int code, const std::string &got)
{
    if (!ok) {
        fprintf(stderr, "got: %s\n", got.c_str());
        _exit(code);
    }
}
