// The hot-plug, firmware-path, NMI and device-state interfaces with the
// logic around them: hot-plug checks, firmware device paths in their
// 128-byte buffer, NMI delivery and the device tree depth.
#include "util/osdep.h"
#include "hw/core/hotplug.h"
#include "hw/core/zdev.h"
#include "hw/core/boards.h"
#include "util/error.h"
#include "util/module.h"

// ---- Hot-plug ------------------------------------------------------------------------

static void hotplug_handler_call(HotplugHandler *plug_handler,
                                 hotplug_fn HotplugHandlerClass::*hook, DeviceState *plugged_dev,
                                 Error **errp)
{
    HotplugHandlerClass *hdc = HOTPLUG_HANDLER_GET_CLASS(plug_handler);
    // Hooks are optional: a handler class that leaves one null makes that step succeed silently,
    // with errp untouched.
    if (hdc->*hook) {
        (hdc->*hook)(plug_handler, plugged_dev, errp);
    }
}

void hotplug_handler_pre_plug(HotplugHandler *plug_handler, DeviceState *plugged_dev, Error **errp)
{
    hotplug_handler_call(plug_handler, &HotplugHandlerClass::pre_plug, plugged_dev, errp);
}

void hotplug_handler_plug(HotplugHandler *plug_handler, DeviceState *plugged_dev, Error **errp)
{
    hotplug_handler_call(plug_handler, &HotplugHandlerClass::plug, plugged_dev, errp);
}

void hotplug_handler_unplug_request(HotplugHandler *plug_handler, DeviceState *plugged_dev,
                                    Error **errp)
{
    hotplug_handler_call(plug_handler, &HotplugHandlerClass::unplug_request, plugged_dev, errp);
}

void hotplug_handler_unplug(HotplugHandler *plug_handler, DeviceState *plugged_dev, Error **errp)
{
    hotplug_handler_call(plug_handler, &HotplugHandlerClass::unplug, plugged_dev, errp);
}

HotplugHandler *zdev_get_machine_hotplug_handler(DeviceState *dev)
{
    // The board's own handler, for the device types it takes care of.
    MachineState *machine = zdev_find_machine_object();
    // No machine object may exist yet, in which case no board handler applies.
    if (!machine) {
        return nullptr;
    }
    MachineClass *mc = MACHINE_GET_CLASS(machine);
    return mc->get_hotplug_handler ? mc->get_hotplug_handler(machine, dev) : nullptr;
}

HotplugHandler *zdev_get_bus_hotplug_handler(DeviceState *dev)
{
    return dev->parent_bus ? dev->parent_bus->hotplug_handler : nullptr;
}

// The board's handler takes precedence over the one of the parent bus. The result is null if
// neither exists, so callers must test it.
HotplugHandler *zdev_get_hotplug_handler(DeviceState *dev)
{
    HotplugHandler *hotplug_ctrl = zdev_get_machine_hotplug_handler(dev);
    return hotplug_ctrl ? hotplug_ctrl : zdev_get_bus_hotplug_handler(dev);
}

// Shared by plug and unplug. The device class must allow it first; then the bus decides if there
// is one, otherwise the machine must offer a handler for this device. Sets errp whenever it
// returns false.
static bool zdev_hotplug_common_check(DeviceState *dev, BusState *bus, Error **errp)
{
    DeviceClass *dc = DEVICE_GET_CLASS(dev);

    if (!dc->hotpluggable) {
        error_setg(errp, "Device '%s' does not support hotplugging",
                   object_get_typename(OBJECT(dev)));
        return false;
    }
    if (bus) {
        HotplugHandler *handler = bus->hotplug_handler;
        bool ok = handler != nullptr;
        if (ok) {
            HotplugHandlerClass *hdc = HOTPLUG_HANDLER_GET_CLASS(handler);
            // A handler without the is_hotpluggable_bus hook accepts the bus; one with it can
            // refuse a particular bus at run time.
            ok = !hdc->is_hotpluggable_bus || hdc->is_hotpluggable_bus(handler, bus);
        }
        if (!ok) {
            error_setg(errp, "Bus '%s' does not support hotplugging", bus->name);
            return false;
        }
        return true;
    }
    // A device without a bus has only the board to plug it, so a missing board handler means it
    // can't be plugged at all.
    if (!zdev_get_machine_hotplug_handler(dev)) {
        error_setg(errp, "Device '%s' can not be hotplugged on this machine",
                   object_get_typename(OBJECT(dev)));
        return false;
    }
    return true;
}

bool zdev_hotplug_allowed(DeviceState *dev, BusState *bus, Error **errp)
{
    // The machine class's own check joins here once the machine type exists.
    return zdev_hotplug_common_check(dev, bus, errp);
}

bool zdev_hotunplug_allowed(DeviceState *dev, Error **errp)
{
    // The blocked check sets errp itself, so the function returns at once and no second error is
    // stored over the first.
    if (zdev_unplug_blocked(dev, errp)) {
        return false;
    }
    return zdev_hotplug_common_check(dev, dev->parent_bus, errp);
}

// Ready-made unplug hook for handlers that have nothing to undo beyond unrealizing the device.
void zdev_simple_device_unplug_cb(HotplugHandler *, DeviceState *dev, Error **)
{
    zdev_unrealize(dev);
}

// ---- Firmware paths ------------------------------------------------------------------

char *fw_path_provider_get_dev_path(FWPathProvider *p, BusState *bus, DeviceState *dev)
{
    FWPathProviderClass *k = FW_PATH_PROVIDER_GET_CLASS(p);
    return k->get_dev_path(p, bus, dev);
}

char *fw_path_provider_try_get_dev_path(Object *o, BusState *bus, DeviceState *dev)
{
    // The cast gives null for an object without the interface, which lets callers try any object
    // in turn.
    FWPathProvider *p = (FWPathProvider *)object_dynamic_cast(o, TYPE_FW_PATH_PROVIDER);
    return p ? fw_path_provider_get_dev_path(p, bus, dev) : nullptr;
}

const char *zdev_fw_name(DeviceState *dev)
{
    DeviceClass *dc = DEVICE_GET_CLASS(dev);
    return dc->fw_name ? dc->fw_name : object_get_typename(OBJECT(dev));
}

// Asks the device itself, whereas zdev_fill_fw_dev_path() starts at its parent and never puts the
// question to the device.
char *zdev_get_own_fw_dev_path_from_handler(BusState *bus, DeviceState *dev)
{
    return fw_path_provider_try_get_dev_path(OBJECT(dev), bus, dev);
}

static char *bus_get_fw_dev_path(BusState *bus, DeviceState *dev)
{
    BusClass *bc = BUS_GET_CLASS(bus);
    // Null means the bus type has no path scheme, and the device then adds no element to the path.
    return bc->get_fw_dev_path ? bc->get_fw_dev_path(dev) : nullptr;
}

// The path is built in a 128-byte buffer; what does not fit is cut, so a
// deep or long-named tree never writes past it.
static constexpr size_t FW_PATH_BUF = 128;

// len counts the characters before the terminator and stays at or below 127, which keeps room for
// the terminator.
typedef struct FwPathBuf {
    char s[FW_PATH_BUF];
    size_t len;
} FwPathBuf;

static void fw_path_append(FwPathBuf *b, const char *text)
{
    // With len at 120 there is room for 7, so a text of 10 characters is cut to 7; later appends
    // then copy nothing.
    size_t room = FW_PATH_BUF - 1 - b->len;
    size_t n = MIN(strlen(text), room);
    memcpy(b->s + b->len, text, n);
    b->len += n;
    b->s[b->len] = '\0';
}

static void zdev_fill_fw_dev_path(DeviceState *dev, FwPathBuf *b)
{
    // End of the recursion, reached above the root bus or for a device without a bus. It writes
    // the leading slash.
    if (!dev || !dev->parent_bus) {
        fw_path_append(b, "/");
        return;
    }
    // Parents go first so that the path reads from the root down. Elements a and b below it build
    // up as "/", "/a/", "/a/b/".
    zdev_fill_fw_dev_path(dev->parent_bus->parent, b);

    char *d = nullptr;
    // Walks the composition tree, not the bus tree, so that the nearest enclosing object that
    // provides paths, such as the machine, can override the bus's own naming.
    for (Object *path = OBJECT(dev)->parent; path && !d; path = path->parent) {
        d = fw_path_provider_try_get_dev_path(path, dev->parent_bus, dev);
    }
    if (!d) {
        d = bus_get_fw_dev_path(dev->parent_bus, dev);
    }
    // Leaves without adding a slash, so a device with no element doesn't produce an empty one
    // between two slashes.
    if (!d) {
        return;
    }
    fw_path_append(b, d);
    fw_path_append(b, "/");
    g_free(d);
}

char *zdev_get_fw_dev_path(DeviceState *dev)
{
    FwPathBuf b = {};
    zdev_fill_fw_dev_path(dev, &b);
    // Drops the trailing slash, turning "/a/b/" into "/a/b". A device without a bus has just "/",
    // which becomes an empty path.
    if (b.len > 0) {
        // The last character is the final "/" unless the path was cut.
        b.s[b.len - 1] = '\0';
    }
    return g_strdup(b.s);
}

// ---- NMI -----------------------------------------------------------------------------

static int nmi_children(Object *o, void *opaque)
{
    NMIClass *nc = (NMIClass *)object_class_dynamic_cast(object_get_class(o), TYPE_NMI);
    if (!nc) {
        return 0;
    }
    *static_cast<bool *>(opaque) = true;
    nc->raise_nmi(o);
    // Stops the walk: exactly one provider delivers.
    return 1;
}

bool nmi_inject(Error **errp)
{
    bool delivered = false;
    // Searches the whole object tree from the root. The flag tells a delivered NMI from a walk
    // that found no provider.
    object_child_foreach_recursive(object_get_root(), nmi_children, &delivered);
    if (!delivered) {
        error_setg(errp, "machine does not provide NMIs");
        return false;
    }
    return true;
}

// ---- Depth ---------------------------------------------------------------------------

int zdev_get_dev_tree_depth(DeviceState *dev)
{
    // Counts the buses between the device and the root: 0 without a bus, 1 on the main system bus,
    // 2 for a device on a bus owned by such a device.
    int depth = 0;
    for (; dev && dev->parent_bus; dev = dev->parent_bus->parent) {
        depth++;
    }
    return depth;
}

VMChangeStateEntry *zdev_add_vm_change_state_handler(DeviceState *dev, VMChangeStateHandler *cb,
                                                     VMChangeStateHandlerWithRet *cb_ret,
                                                     void *opaque)
{
    return zdev_add_vm_change_state_handler_full(dev, cb, nullptr, cb_ret, opaque);
}

VMChangeStateEntry *zdev_add_vm_change_state_handler_full(DeviceState *dev,
                                                          VMChangeStateHandler *cb,
                                                          VMChangeStateHandler *prepare_cb,
                                                          VMChangeStateHandlerWithRet *cb_ret,
                                                          void *opaque)
{
    // A handler either returns nothing or returns a status, so at most one of the two callbacks
    // may be given.
    assert(!cb || !cb_ret);
    // The tree depth serves as priority, which ties the order of the handlers to the devices'
    // place in the tree, not to the order of registration.
    return zuvo_add_vm_change_state_handler_prio_full(cb, prepare_cb, cb_ret, opaque,
                                                      zdev_get_dev_tree_depth(dev));
}

// ---- Types ---------------------------------------------------------------------------

static void zdev_interfaces_register_types(void)
{
    static const TypeInfo hotplug_handler_info = {
        .name = TYPE_HOTPLUG_HANDLER,
        .parent = TYPE_INTERFACE,
        .class_size = sizeof(HotplugHandlerClass),
    };
    static const TypeInfo fw_path_provider_info = {
        .name = TYPE_FW_PATH_PROVIDER,
        .parent = TYPE_INTERFACE,
        .class_size = sizeof(FWPathProviderClass),
    };
    static const TypeInfo nmi_info = {
        .name = TYPE_NMI,
        .parent = TYPE_INTERFACE,
        .class_size = sizeof(NMIClass),
    };
    static const TypeInfo vmstate_if_info = {
        .name = TYPE_VMSTATE_IF,
        .parent = TYPE_INTERFACE,
        .class_size = sizeof(VMStateIfClass),
    };
    type_register_static(&hotplug_handler_info);
    type_register_static(&fw_path_provider_info);
    type_register_static(&nmi_info);
    type_register_static(&vmstate_if_info);
}
type_init(zdev_interfaces_register_types)
