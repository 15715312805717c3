// The USB bus and the device base: port pools, claiming and releasing,
// attach and detach with speed negotiation, companion ports, the monitor
// views and the short-name device creation of the command line.
//
// A bus is a flat pool of ports; hubs add their downstream ports to the same
// pool, so the tree lives only in the port path strings ("1", "1.3").
// Claiming the last free port for anything but a hub first plugs in a hub,
// so that a crowded bus keeps growing the way a user expects.
#include "util/osdep.h"
#include "hw/usb/usb.h"
#include "hw/core/hotplug.h"
#include "hw/core/zdev-properties.h"
#include "migration/vmstate.h"
#include "monitor/monitor.h"
#include "util/cutils.h"
#include "util/error.h"
#include "util/error-report.h"
#include "util/module.h"
#include "zapi/util.h"
#include "zapi/zapi-commands-machine.h"
#include "trace/trace-hw_usb.h"

namespace
{
// New buses go to the tail, so the head is the oldest bus still registered and serves as the
// default one. next_usb_bus only counts up, so a released bus number is not handed out again.
ZTAILQ_HEAD(, USBBus) busses = ZTAILQ_HEAD_INITIALIZER(busses);
int next_usb_bus = 0;

// One short name for the command line. Both strings are kept as pointers and must outlive the
// list. Without usbdevice_init the device is created from its type name.
struct LegacyUSBFactory {
    const char *name;
    const char *usbdevice_name;
    USBDevice *(*usbdevice_init)(void);
};
GSList *legacy_usb_factory = nullptr;

bool usb_device_post_load(void *opaque, int, Error **errp)
{
    USBDevice *dev = static_cast<USBDevice *>(opaque);
    // The control machine indexes data_buf with these: a stream that puts
    // them out of range would have it read and write past the buffer.
    if (dev->state != USB_STATE_NOTATTACHED && dev->state != USB_STATE_ATTACHED &&
        dev->state != USB_STATE_DEFAULT) {
        error_setg(errp, "USB device state %d out of range", dev->state);
        return false;
    }
    if (dev->setup_state < SETUP_STATE_IDLE || dev->setup_state > SETUP_STATE_PARAM) {
        error_setg(errp, "USB setup state %d out of range", dev->setup_state);
        return false;
    }
    if (dev->setup_index < 0 || dev->setup_len < dev->setup_index ||
        dev->setup_len > USB_CTRL_BUF_SIZE) {
        error_setg(errp, "USB setup index %d and length %d out of range", dev->setup_index,
                   dev->setup_len);
        return false;
    }
    // The flag is not part of the stream; it is derived from the state so that the two agree, as
    // the assertions in attach and detach expect.
    dev->attached = dev->state != USB_STATE_NOTATTACHED;
    return true;
}

const VMStateField usb_device_fields[] = {
    VMSTATE_UINT8(addr, USBDevice),
    VMSTATE_INT32(state, USBDevice),
    VMSTATE_INT32(remote_wakeup, USBDevice),
    VMSTATE_INT32(setup_state, USBDevice),
    VMSTATE_INT32(setup_len, USBDevice),
    VMSTATE_INT32(setup_index, USBDevice),
    VMStateField{
        .name = "setup_buf",
        .offset = offsetof(USBDevice, setup_buf),
        .size = sizeof(uint8_t),
        .num = 8,
        .info = &vmstate_info_uint8,
        .flags = VMS_ARRAY,
    },
    VMSTATE_END_OF_LIST(),
};
// The field table takes offsets with offsetof, which is only guaranteed to work on standard-layout
// types.
static_assert(std::is_standard_layout_v<USBDevice>);

USBBus *usb_bus_of(USBDevice *dev)
{
    return USB_BUS(zdev_get_parent_bus(DEVICE(dev)));
}

const char *bus_name(USBBus *bus)
{
    return bus->zbus.name;
}

// Declared ahead because realize uses it to undo its own work when a late step fails.
void usb_zdev_unrealize(DeviceState *zdev);

// Sets up the endpoints and claims a port before the class's realize runs, so that the class can
// rely on both. Errors are collected in a local variable because errp may be null and could then
// not be tested.
void usb_zdev_realize(DeviceState *zdev, Error **errp)
{
    USBDevice *dev = USB_DEVICE(zdev);
    USBDeviceClass *klass = dev->klass;
    pstrcpy(dev->product_desc, sizeof(dev->product_desc), usb_device_get_product_desc(dev));
    // Set before the class's realize, which can clear it to put off the attach, for instance until
    // a backend is ready.
    dev->auto_attach = 1;
    ZLIST_INIT(&dev->strings);
    usb_ep_init(dev);

    Error *local_err = nullptr;
    usb_claim_port(dev, &local_err);
    if (local_err) {
        error_propagate(errp, local_err);
        return;
    }
    if (klass->realize) {
        klass->realize(dev, &local_err);
        if (local_err) {
            // The class's own realize failed, so its unrealize is not called; only the port
            // claimed above is given back.
            usb_release_port(dev);
            error_propagate(errp, local_err);
            return;
        }
    }
    if (dev->auto_attach) {
        usb_device_attach(dev, &local_err);
        if (local_err) {
            // From here on the class is realized, so the full unrealize is needed. It copes with a
            // device that never got attached, because it tests the flag before it detaches.
            usb_zdev_unrealize(zdev);
            error_propagate(errp, local_err);
            return;
        }
    }
    if (dev->pcap_filename && !usb_pcap_open(dev, &local_err)) {
        usb_zdev_unrealize(zdev);
        error_propagate(errp, local_err);
    }
}

void usb_zdev_unrealize(DeviceState *zdev)
{
    USBDevice *dev = USB_DEVICE(zdev);
    USBDescString *s, *nxt;
    // The safe form of the loop fetches the next element first, since each one is freed within the
    // body.
    ZLIST_FOREACH_SAFE(s, &dev->strings, next, nxt)
    {
        ZLIST_REMOVE(s, next);
        g_free(s->str);
        g_free(s);
    }
    usb_pcap_close(dev);
    // Detaching comes before the class's unrealize and before the port is released:
    // usb_device_detach asserts that a port is present, and the port's detach operation still
    // finds an intact device.
    if (dev->attached) {
        usb_device_detach(dev);
    }
    USBDeviceClass *klass = dev->klass;
    if (klass->unrealize) {
        klass->unrealize(dev);
    }
    if (dev->port) {
        usb_release_port(dev);
    }
}

bool usb_get_attached(Object *obj, Error **)
{
    return USB_DEVICE(obj)->attached;
}

void usb_set_attached(Object *obj, bool value, Error **errp)
{
    USBDevice *dev = USB_DEVICE(obj);
    // Writing the current value has to be a no-op, because attach asserts that the device is
    // detached and detach asserts the opposite.
    if (dev->attached == value) {
        return;
    }
    if (value) {
        usb_device_attach(dev, errp);
    } else {
        usb_device_detach(dev);
    }
}

void usb_device_instance_init(Object *obj)
{
    USBDeviceClass *klass = USB_DEVICE_GET_CLASS(obj);
    // The class pointer is cached in the instance, and the wrappers for the class operations read
    // it from there. It has to be set before any of them is called.
    USB_DEVICE(obj)->klass = klass;
    // Without a setter the object model refuses the write itself.
    bool settable = klass->attached_settable;
    object_property_add_bool(obj, "attached", usb_get_attached,
                             settable ? usb_set_attached : nullptr);
}

// Without a "port" value the device takes the first free port; with one, it gets that very port or
// fails to realize.
const Property usb_props[] = {
    DEFINE_PROP_STRING("port", USBDevice, port_path),
    DEFINE_PROP_STRING("serial", USBDevice, serial),
    DEFINE_PROP_BIT("msos-desc", USBDevice, flags, USB_DEV_FLAG_MSOS_DESC_ENABLE, true),
    DEFINE_PROP_STRING("pcap", USBDevice, pcap_filename),
};

void usb_bus_class_init(ObjectClass *klass, const void *)
{
    BusClass *k = BUS_CLASS(klass);
    HotplugHandlerClass *hc = HOTPLUG_HANDLER_CLASS(klass);
    k->print_dev = usb_bus_dev_print;
    k->get_dev_path = usb_get_dev_path;
    k->get_fw_dev_path = usb_get_fw_dev_path;
    // The bus acts as its own hotplug handler, which usb_bus_new sets up, so unplug requests for
    // its devices end here.
    hc->unplug = zdev_simple_device_unplug_cb;
}

void usb_device_class_init(ObjectClass *klass, const void *)
{
    DeviceClass *k = DEVICE_CLASS(klass);
    k->bus_type = TYPE_USB_BUS;
    k->realize = usb_zdev_realize;
    k->unrealize = usb_zdev_unrealize;
    device_class_set_props(k, usb_props);
}

void usb_register_types(void)
{
    static const InterfaceInfo bus_interfaces[] = {{TYPE_HOTPLUG_HANDLER}, {}};
    static const TypeInfo usb_bus_info = {
        .name = TYPE_USB_BUS,
        .parent = TYPE_BUS,
        .instance_size = sizeof(USBBus),
        .class_init = usb_bus_class_init,
        .interfaces = bus_interfaces,
    };
    static const TypeInfo usb_device_type_info = {
        .name = TYPE_USB_DEVICE,
        .parent = TYPE_DEVICE,
        .instance_size = sizeof(USBDevice),
        .instance_init = usb_device_instance_init,
        .abstract = true,
        .class_size = sizeof(USBDeviceClass),
        .class_init = usb_device_class_init,
    };
    type_register_static(&usb_bus_info);
    type_register_static(&usb_device_type_info);
}

const char *usb_speed(unsigned int speed)
{
    static const char *txt[] = {"1.5", "12", "480", "5000"};
    // A negative speed cast to unsigned becomes a very large index, and it too ends up as "?".
    if (speed >= ARRAY_SIZE(txt)) {
        return "?";
    }
    return txt[speed];
}
} // namespace

type_init(usb_register_types)

    const VMStateDescription vmstate_usb_device = {
        .name = "USBDevice",
        .version_id = 1,
        .minimum_version_id = 1,
        .post_load_errp = usb_device_post_load,
        .fields = usb_device_fields,
};

// Sets up a bus inside memory of bus_size bytes that the caller provides; the size allows the bus
// to be part of a larger structure. It starts with no ports, which are added later with
// usb_register_port.
void usb_bus_new(USBBus *bus, size_t bus_size, const USBBusOps *ops, DeviceState *host)
{
    zbus_init(bus, bus_size, TYPE_USB_BUS, host, nullptr);
    zbus_set_bus_hotplug_handler(&bus->zbus);
    bus->ops = ops;
    bus->busnr = next_usb_bus++;
    ZTAILQ_INIT(&bus->free);
    ZTAILQ_INIT(&bus->used);
    ZTAILQ_INSERT_TAIL(&busses, bus, next);
}

// Only takes the bus off the global list, so that lookups no longer find it. Ports and devices are
// left as they are.
void usb_bus_release(USBBus *bus)
{
    assert(next_usb_bus > 0);
    ZTAILQ_REMOVE(&busses, bus, next);
}

USBBus *usb_bus_find(int busnr)
{
    USBBus *bus;
    // -1 asks for the default bus, the head of the list, and gives null when there is none.
    if (busnr == -1) {
        return ZTAILQ_FIRST(&busses);
    }
    ZTAILQ_FOREACH(bus, &busses, next)
    {
        if (bus->busnr == busnr) {
            return bus;
        }
    }
    return nullptr;
}

USBBus *usb_bus_from_device(USBDevice *dev)
{
    return usb_bus_of(dev);
}

// ---- Class operation wrappers --------------------------------------------------------------

USBDevice *usb_device_find_device(USBDevice *dev, uint8_t addr)
{
    USBDeviceClass *klass = dev->klass;
    return klass->find_device ? klass->find_device(dev, addr) : nullptr;
}

void usb_device_cancel_packet(USBDevice *dev, USBPacket *p)
{
    USBDeviceClass *klass = dev->klass;
    if (klass->cancel_packet) {
        klass->cancel_packet(dev, p);
    }
}

void usb_device_handle_attach(USBDevice *dev)
{
    USBDeviceClass *klass = dev->klass;
    if (klass->handle_attach) {
        klass->handle_attach(dev);
    }
}

void usb_device_handle_reset(USBDevice *dev)
{
    USBDeviceClass *klass = dev->klass;
    if (klass->handle_reset) {
        klass->handle_reset(dev);
    }
}

void usb_device_set_interface(USBDevice *dev, int interface, int alt_old, int alt_new)
{
    USBDeviceClass *klass = dev->klass;
    if (klass->set_interface) {
        klass->set_interface(dev, interface, alt_old, alt_new);
    }
}

void usb_device_flush_ep_queue(USBDevice *dev, USBEndpoint *ep)
{
    USBDeviceClass *klass = dev->klass;
    if (klass->flush_ep_queue) {
        klass->flush_ep_queue(dev, ep);
    }
}

void usb_device_ep_stopped(USBDevice *dev, USBEndpoint *ep)
{
    USBDeviceClass *klass = dev->klass;
    if (klass->ep_stopped) {
        klass->ep_stopped(dev, ep);
    }
}

int usb_device_alloc_streams(USBDevice *dev, USBEndpoint **eps, int nr_eps, int streams)
{
    USBDeviceClass *klass = dev->klass;
    // A class without stream support answers 0.
    return klass->alloc_streams ? klass->alloc_streams(dev, eps, nr_eps, streams) : 0;
}

void usb_device_free_streams(USBDevice *dev, USBEndpoint **eps, int nr_eps)
{
    USBDeviceClass *klass = dev->klass;
    if (klass->free_streams) {
        klass->free_streams(dev, eps, nr_eps);
    }
}

const char *usb_device_get_product_desc(USBDevice *dev)
{
    // An empty string replaces a missing description, so the result can be copied or printed
    // without a test.
    const char *s = USB_DEVICE_GET_CLASS(dev)->product_desc;
    return s ? s : "";
}

const USBDesc *usb_device_get_usb_desc(USBDevice *dev)
{
    // A descriptor set on the instance takes precedence over the one shared by the class.
    if (dev->usb_desc) {
        return dev->usb_desc;
    }
    return dev->klass->usb_desc;
}

// ---- Ports -------------------------------------------------------------------------------

void usb_register_port(USBBus *bus, USBPort *port, void *opaque, int index, const USBPortOps *ops,
                       int speedmask)
{
    port->opaque = opaque;
    port->index = index;
    port->ops = ops;
    port->speedmask = speedmask;
    // Indexes start at 0 and port numbers at 1, so index 0 gets the path "1". No upstream port is
    // given here; a port below a hub needs another call of usb_port_location to get its nested
    // path.
    usb_port_location(port, nullptr, index + 1);
    ZTAILQ_INSERT_TAIL(&bus->free, port, next);
    bus->nfree++;
}

// Prepares the ports and hands them to the bus named masterbus, whose own operation decides where
// they go. Unlike usb_register_port, it does not put them in any pool itself.
bool usb_register_companion(const char *masterbus, USBPort *ports[], uint32_t portcount,
                            uint32_t firstport, void *opaque, const USBPortOps *ops, int speedmask,
                            Error **errp)
{
    USBBus *bus = nullptr, *b;
    ZTAILQ_FOREACH(b, &busses, next)
    {
        if (!strcmp(bus_name(b), masterbus)) {
            bus = b;
            break;
        }
    }
    if (!bus) {
        error_setg(errp, "USB bus '%s' not found", masterbus);
        return false;
    }
    if (!bus->ops || !bus->ops->register_companion) {
        error_setg(errp,
                   "Can't use USB bus '%s' as masterbus, it doesn't support companion "
                   "controllers",
                   masterbus);
        return false;
    }
    // Index and path count from the start of the companion's own ports, not from firstport, which
    // only the bus operation receives.
    for (uint32_t i = 0; i < portcount; i++) {
        ports[i]->opaque = opaque;
        ports[i]->index = (int)i;
        ports[i]->ops = ops;
        ports[i]->speedmask = speedmask;
        usb_port_location(ports[i], nullptr, (int)i + 1);
    }
    Error *err = nullptr;
    bus->ops->register_companion(bus, ports, portcount, firstport, &err);
    if (err) {
        error_propagate(errp, err);
        return false;
    }
    return true;
}

// Builds the path from the hub's own path: port 2 below "1.3" becomes "1.3.2". hubcount is the
// number of hubs in between, 0 for a root port and 2 in this example.
void usb_port_location(USBPort *downstream, USBPort *upstream, int portnr)
{
    if (upstream) {
        int l =
            snprintf(downstream->path, sizeof(downstream->path), "%s.%d", upstream->path, portnr);
        // A port path too long for its buffer means a hub nested deeper
        // than any hub model allows.
        assert(l < (int)sizeof(downstream->path));
        downstream->hubcount = upstream->hubcount + 1;
    } else {
        snprintf(downstream->path, sizeof(downstream->path), "%d", portnr);
        downstream->hubcount = 0;
    }
}

void usb_unregister_port(USBBus *bus, USBPort *port)
{
    if (port->dev) {
        // Unparenting unrealizes the device, which releases the port back to the free list. The
        // removal below depends on that, since it expects the port there and not on the used list.
        object_unparent(OBJECT(port->dev));
    }
    ZTAILQ_REMOVE(&bus->free, port, next);
    bus->nfree--;
}

// Moves a port from the free to the used pool and links it with the device in both directions. On
// failure nothing is linked and dev->port stays null. Each counter has to change along with its
// list, because the hub logic decides by nfree alone.
void usb_claim_port(USBDevice *dev, Error **errp)
{
    USBBus *bus = usb_bus_of(dev);
    USBPort *port = nullptr;
    assert(dev->port == nullptr);

    if (dev->port_path) {
        // Only the free list is searched, so a port that is occupied looks the same as one that
        // does not exist. No hub is added for a device that names its port.
        ZTAILQ_FOREACH(port, &bus->free, next)
        {
            if (!strcmp(port->path, dev->port_path)) {
                break;
            }
        }
        if (!port) {
            error_setg(errp, "usb port %s (bus %s) not found (in use?)", dev->port_path,
                       bus_name(bus));
            return;
        }
    } else {
        // Realizing the hub comes back into this function for the hub itself. The type check stops
        // the recursion there: the hub takes the last port, and the ports it registers are then
        // free for the device.
        if (bus->nfree == 1 && strcmp(object_get_typename(OBJECT(dev)), "usb-hub") != 0) {
            // Hub creation errors are not the device's: it fails below
            // when no port is left.
            DeviceState *hub = zdev_try_new("usb-hub");
            if (hub) {
                zdev_realize_and_unref(hub, &bus->zbus, nullptr);
            }
        }
        // Tested anew because the hub may have changed the pool. If the hub could not be created,
        // the last port is still free and the device takes it.
        if (bus->nfree == 0) {
            error_setg(errp, "tried to attach usb device %s to a bus with no free ports",
                       dev->product_desc);
            return;
        }
        port = ZTAILQ_FIRST(&bus->free);
    }
    trace_usb_port_claim(bus->busnr, port->path);

    ZTAILQ_REMOVE(&bus->free, port, next);
    bus->nfree--;
    dev->port = port;
    port->dev = dev;
    ZTAILQ_INSERT_TAIL(&bus->used, port, next);
    bus->nused++;
}

void usb_release_port(USBDevice *dev)
{
    USBBus *bus = usb_bus_of(dev);
    USBPort *port = dev->port;
    assert(port != nullptr);
    trace_usb_port_release(bus->busnr, port->path);

    ZTAILQ_REMOVE(&bus->used, port, next);
    bus->nused--;
    dev->port = nullptr;
    port->dev = nullptr;
    // Released ports go to the tail while automatic claims take the head, so a port just given up
    // is the last to be reused.
    ZTAILQ_INSERT_TAIL(&bus->free, port, next);
    bus->nfree++;
}

// Joins the names of the listed speeds in the mask with "+", so full and high give "full+high". A
// mask without a listed speed gives "unknown". The buffer needs at least one byte.
void usb_mask_to_str(char *dest, size_t size, unsigned int speedmask)
{
    static const struct {
        unsigned int mask;
        const char *name;
    } speeds[] = {
        {USB_SPEED_MASK_FULL, "full"},
        {USB_SPEED_MASK_HIGH, "high"},
        {USB_SPEED_MASK_SUPER, "super"},
    };
    size_t pos = 0;
    dest[0] = '\0';
    for (const auto &s : speeds) {
        if (speedmask & s.mask) {
            pos += snprintf(dest + pos, size - pos, "%s%s", pos ? "+" : "", s.name);
            // snprintf returns the length it would have needed, which can lie past the end.
            // Without the clamp, size - pos would wrap around to a huge value in the next round.
            if (pos >= size) {
                pos = size - 1;
            }
        }
    }
    if (pos == 0) {
        snprintf(dest, size, "unknown");
    }
}

// Refuses a device that has no speed in common with its port. It changes no state, so a failed
// check leaves the device detached but still holding its port.
void usb_check_attach(USBDevice *dev, Error **errp)
{
    USBBus *bus = usb_bus_of(dev);
    USBPort *port = dev->port;
    char devspeed[32], portspeed[32];

    assert(port != nullptr);
    assert(!dev->attached);
    usb_mask_to_str(devspeed, sizeof(devspeed), (unsigned)dev->speedmask);
    usb_mask_to_str(portspeed, sizeof(portspeed), (unsigned)port->speedmask);
    trace_usb_port_attach(bus->busnr, port->path, devspeed, portspeed);

    if (!(port->speedmask & dev->speedmask)) {
        error_setg(errp,
                   "Warning: speed mismatch trying to attach usb device \"%s\" (%s speed) to "
                   "bus \"%s\", port \"%s\" (%s speed)",
                   dev->product_desc, devspeed, bus_name(bus), port->path, portspeed);
    }
}

void usb_device_attach(USBDevice *dev, Error **errp)
{
    Error *local_err = nullptr;
    usb_check_attach(dev, &local_err);
    if (local_err) {
        error_propagate(errp, local_err);
        return;
    }
    // Set before usb_attach, which asserts it.
    dev->attached = true;
    usb_attach(dev->port);
}

int usb_device_detach(USBDevice *dev)
{
    USBBus *bus = usb_bus_of(dev);
    USBPort *port = dev->port;
    assert(port != nullptr);
    assert(dev->attached);
    trace_usb_port_detach(bus->busnr, port->path);
    usb_detach(port);
    // Cleared last, so during the port's detach operation the device still counts as attached.
    dev->attached = false;
    return 0;
}

// The table runs from fastest to slowest, so the first speed supported by both sides wins: a full
// and high speed device on a port that is full speed only runs at full speed. Without a common
// speed the old value stays, but usb_check_attach has ruled that out for a normal attach.
void usb_pick_speed(USBPort *port)
{
    static const int speeds[] = {USB_SPEED_SUPER, USB_SPEED_HIGH, USB_SPEED_FULL, USB_SPEED_LOW};
    USBDevice *udev = port->dev;
    for (int s : speeds) {
        if ((udev->speedmask & (1 << s)) && (port->speedmask & (1 << s))) {
            udev->speed = s;
            return;
        }
    }
}

void usb_attach(USBPort *port)
{
    USBDevice *dev = port->dev;
    assert(dev != nullptr);
    assert(dev->attached);
    assert(dev->state == USB_STATE_NOTATTACHED);
    // The speed is settled before the port's attach operation, so that the operation can already
    // read it from the device.
    usb_pick_speed(port);
    if (port->ops->attach) {
        port->ops->attach(port);
    }
    // The state changes only after the port's operation, and the device's own handler runs last,
    // when the device already counts as attached.
    dev->state = USB_STATE_ATTACHED;
    usb_device_handle_attach(dev);
}

void usb_detach(USBPort *port)
{
    USBDevice *dev = port->dev;
    assert(dev != nullptr);
    assert(dev->state != USB_STATE_NOTATTACHED);
    if (port->ops->detach) {
        port->ops->detach(port);
    }
    // Only the bus state is reset here, not the attached flag. That is what lets usb_port_reset
    // detach and attach again at once.
    dev->state = USB_STATE_NOTATTACHED;
}

// The detach and attach let the port's operations see the device go and come back, and the speed
// is negotiated anew. The attached flag stays true throughout, which both usb_attach and
// usb_device_reset require.
void usb_port_reset(USBPort *port)
{
    USBDevice *dev = port->dev;
    assert(dev != nullptr);
    usb_detach(port);
    usb_attach(port);
    usb_device_reset(dev);
}

void usb_device_reset(USBDevice *dev)
{
    if (dev == nullptr || !dev->attached) {
        return;
    }
    // The class handler runs first, while the old address and state are still in place. Afterwards
    // the device listens at address 0 until the host assigns a new one.
    usb_device_handle_reset(dev);
    dev->remote_wakeup = 0;
    dev->addr = 0;
    dev->state = USB_STATE_DEFAULT;
}

void usb_wakeup(USBEndpoint *ep, unsigned int stream)
{
    // A device may signal during startup or while a state is loaded, when the controllers need not
    // be ready; such a wakeup is dropped.
    if (!phase_check(PHASE_MACHINE_READY)) {
        return;
    }
    USBDevice *dev = ep->dev;
    USBBus *bus = usb_bus_of(dev);
    // Waking the port needs the host's permission, given through remote_wakeup. The endpoint
    // notification below does not depend on it, as it only tells the controller that an endpoint
    // has something to do.
    if (dev->remote_wakeup && dev->port && dev->port->ops->wakeup) {
        dev->port->ops->wakeup(dev->port);
    }
    if (bus->ops && bus->ops->wakeup_endpoint) {
        bus->ops->wakeup_endpoint(bus, ep, stream);
    }
}

// A device answers only after a reset has put it in the default state; before that the result is
// null even for a matching address. If the address is not its own, the class may search further,
// as a hub does among its downstream ports.
USBDevice *usb_find_device(USBPort *port, uint8_t addr)
{
    USBDevice *dev = port->dev;
    if (dev == nullptr || !dev->attached || dev->state != USB_STATE_DEFAULT) {
        return nullptr;
    }
    if (dev->addr == addr) {
        return dev;
    }
    return usb_device_find_device(dev, addr);
}

// ---- Views -------------------------------------------------------------------------------

void usb_bus_dev_print(MonitorHMP *mon, DeviceState *zdev, int indent)
{
    USBDevice *dev = USB_DEVICE(zdev);
    USBBus *bus = usb_bus_of(dev);
    monitor_hmp_printf(mon, "%*saddr %d.%d, port %s, speed %s, name %s%s\n", indent, "", bus->busnr,
                       dev->addr, dev->port ? dev->port->path : "-",
                       usb_speed((unsigned)dev->speed), dev->product_desc,
                       dev->attached ? ", attached" : "");
}

// Joins the controller's path and the port path with "/", or returns the port path alone when the
// controller has none. The caller owns the string in both cases.
char *usb_get_dev_path(DeviceState *zdev)
{
    USBDevice *dev = USB_DEVICE(zdev);
    DeviceState *hcd = zdev->parent_bus->parent;
    char *id = hcd ? zdev_get_dev_path(hcd) : nullptr;
    const char *port = dev->port ? dev->port->path : "";
    if (id) {
        char *ret = g_strdup_printf("%s/%s", id, port);
        g_free(id);
        return ret;
    }
    return g_strdup(port);
}

char *usb_get_fw_dev_path(DeviceState *zdev)
{
    USBDevice *dev = USB_DEVICE(zdev);
    const char *in = dev->port ? dev->port->path : "";
    // A path element such as "1." grows to "hub@1/", at most six characters for each one read. The
    // 32 extra bytes are for the device's own name and port number; a longer name is cut off by
    // snprintf.
    size_t size = strlen(in) * 6 + 32;
    char *fw_path = static_cast<char *>(g_malloc(size));
    size_t pos = 0;
    while (pos < size) {
        char *end;
        // Numbers are read as decimal and written as hexadecimal, so port 10 appears as "a". The
        // path "1.3" turns into "hub@1/" followed by the device's name and "@3". An empty path
        // reads as 0 and ends the loop in the first round.
        unsigned long nr = strtoul(in, &end, 10);
        if (*end == '.') {
            pos += snprintf(fw_path + pos, size - pos, "hub@%lx/", nr);
            in = end + 1;
        } else {
            snprintf(fw_path + pos, size - pos, "%s@%lx", zdev_fw_name(zdev), nr);
            break;
        }
    }
    return fw_path;
}

HumanReadableText *zmp_x_query_usb(Error **errp)
{
    // Having no bus at all is an error, while buses without devices give an empty text.
    if (ZTAILQ_EMPTY(&busses)) {
        error_setg(errp, "USB support not enabled");
        return nullptr;
    }
    g_autoptr(GString) buf = g_string_new("");
    USBBus *bus;
    ZTAILQ_FOREACH(bus, &busses, next)
    {
        USBPort *port;
        ZTAILQ_FOREACH(port, &bus->used, next)
        {
            USBDevice *dev = port->dev;
            if (!dev) {
                continue;
            }
            g_string_append_printf(buf, "  Device %d.%d, Port %s, Speed %s Mb/s, Product %s%s%s\n",
                                   bus->busnr, dev->addr, port->path,
                                   usb_speed((unsigned)dev->speed), dev->product_desc,
                                   dev->zdev.id ? ", ID: " : "", dev->zdev.id ? dev->zdev.id : "");
        }
    }
    return human_readable_text_from_str(buf);
}

// ---- Short names of "-usbdevice" ---------------------------------------------------------

void usb_legacy_register(const char *typename_, const char *usbdevice_name,
                         USBDevice *(*usbdevice_init)(void))
{
    // A type without a short name is left out, so callers can pass on a null name unchecked.
    if (!usbdevice_name) {
        return;
    }
    LegacyUSBFactory *f = g_new0(LegacyUSBFactory, 1);
    f->name = typename_;
    f->usbdevice_name = usbdevice_name;
    f->usbdevice_init = usbdevice_init;
    // Appending keeps the order of registration, and the lookup stops at the first match, so with
    // a duplicate short name the earlier entry wins.
    legacy_usb_factory = g_slist_append(legacy_usb_factory, f);
}

// Creates a device from its short name and plugs it into the default bus. Null stands for every
// failure. An unknown name is the one case without a message, so reporting it is up to the caller.
USBDevice *usbdevice_create(const char *driver)
{
    if (strchr(driver, ':')) {
        error_report("usbdevice parameters are not supported anymore");
        return nullptr;
    }
    const LegacyUSBFactory *f = nullptr;
    for (GSList *i = legacy_usb_factory; i; i = i->next) {
        const LegacyUSBFactory *c = static_cast<const LegacyUSBFactory *>(i->data);
        if (!strcmp(c->usbdevice_name, driver)) {
            f = c;
            break;
        }
    }
    if (!f) {
        return nullptr;
    }
    USBBus *bus = usb_bus_find(-1);
    if (!bus) {
        error_report("Error: no usb bus to attach usbdevice %s, please try -machine usb=on and "
                     "check that the machine model supports USB",
                     driver);
        return nullptr;
    }
    USBDevice *dev = nullptr;
    // A factory's own function takes precedence over plain creation by type name; either way the
    // device is not realized yet and gets its bus below.
    if (f->usbdevice_init) {
        dev = f->usbdevice_init();
    } else if (DeviceState *d = zdev_try_new(f->name)) {
        dev = USB_DEVICE(d);
    }
    if (!dev) {
        error_report("Failed to create USB device '%s'", f->name);
        return nullptr;
    }
    Error *err = nullptr;
    if (!zdev_realize_and_unref(DEVICE(dev), &bus->zbus, &err)) {
        error_reportf_err(err, "Failed to initialize USB device '%s': ", f->name);
        object_unparent(OBJECT(dev));
        return nullptr;
    }
    return dev;
}
