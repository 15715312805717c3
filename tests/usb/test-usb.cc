// The USB tests' recording controller and their configurable devices.
#include "util/osdep.h"
#include "test-usb.h"
#include "test-devtypes.h"
#include "util/error.h"
#include "util/module.h"

namespace
{
// Shared by every test controller in the process, so with two hosts the entries of both mix in the
// order they happened. test_usb_init empties it.
std::vector<std::string> usb_log;
// Borrowed pointers: the packets belong to whoever submitted them and must still exist when a test
// looks at them here.
std::vector<USBPacket *> usb_completed;

// Only the port's path goes into the entry, so ports of two hosts with the same path can't be told
// apart in the log.
void log_port(const char *what, USBPort *port)
{
    usb_log.push_back(std::string(what) + " " + port->path);
}

void host_attach(USBPort *port)
{
    log_port("attach", port);
}
void host_detach(USBPort *port)
{
    log_port("detach", port);
}
// The child device is ignored; the entry names the root port it was reached through.
void host_child_detach(USBPort *port, USBDevice *)
{
    log_port("child_detach", port);
}
void host_wakeup(USBPort *port)
{
    log_port("wakeup", port);
}
void host_complete(USBPort *, USBPacket *p)
{
    // Numbers only, in the order id, status, length: a packet with id 7, status 0 and 64 bytes
    // moved logs "complete 7 0 64". The text is taken before the cancel below, so it keeps the
    // status the core reported.
    usb_log.push_back("complete " + std::to_string(p->id) + " " + std::to_string(p->status) + " " +
                      std::to_string(p->actual_length));
    usb_completed.push_back(p);
    // As a controller does: a packet handed back for removal is cancelled.
    if (p->status == USB_RET_REMOVE_FROM_QUEUE) {
        usb_cancel_packet(p);
    }
}

const USBPortOps host_port_ops = {
    .attach = host_attach,
    .detach = host_detach,
    .child_detach = host_child_detach,
    .wakeup = host_wakeup,
    .complete = host_complete,
};

// Records the call and takes over no ports. The error argument stays untouched, so a companion
// registration is never refused here.
void host_register_companion(USBBus *, USBPort *[], uint32_t portcount, uint32_t firstport,
                             Error **)
{
    usb_log.push_back("companion " + std::to_string(portcount) + " " + std::to_string(firstport));
}

const USBBusOps host_bus_ops = {.register_companion = host_register_companion};
// With register_companion left null, the bus belongs to a controller that offers no companion
// support. host_realize picks between the two tables.
const USBBusOps host_bus_ops_plain = {};

void host_realize(DeviceState *dev, Error **)
{
    TestUSBHost *s = TEST_USB_HOST(dev);
    // The bus is embedded in the host and its ops are chosen here, so companion_support, nports
    // and speedmask must be filled in before realize, as test_usb_host_new does.
    usb_bus_new(&s->bus, sizeof(s->bus), s->companion_support ? &host_bus_ops : &host_bus_ops_plain,
                dev);
    for (int i = 0; i < s->nports; i++) {
        // The port's index is its place in the mask list: masks[0] becomes the speed mask of port
        // index 0.
        usb_register_port(&s->bus, &s->ports[i], s, i, &host_port_ops, s->speedmask[i]);
    }
}

void host_class_init(ObjectClass *klass, const void *)
{
    DEVICE_CLASS(klass)->realize = host_realize;
}

// ---- Descriptor tables ---------------------------------------------------------------------

const uint8_t hid_class_desc[] = {0x09, 0x21, 0x01, 0x00, 0x00, 0x01, 0x22, 0x20, 0x00};
const USBDescOther iface0_descs[] = {{.data = hid_class_desc}};

// Endpoint sizes per speed: interrupt, bulk.
template <uint16_t kInt, uint16_t kBulk, uint8_t kBurst> struct Tables {
    static constexpr USBDescEndpoint iface0_eps[] = {
        {.bEndpointAddress = USB_DIR_IN | 0x01,
         .bmAttributes = USB_ENDPOINT_XFER_INT,
         .wMaxPacketSize = kInt,
         .bInterval = 10,
         .wBytesPerInterval = kInt},
    };
    // Endpoint number 2 exists in both directions, so code that looks endpoints up by number alone
    // would confuse the two.
    static constexpr USBDescEndpoint iface1_alt0_eps[] = {
        {.bEndpointAddress = USB_DIR_IN | 0x02,
         .bmAttributes = USB_ENDPOINT_XFER_BULK,
         .wMaxPacketSize = kBulk,
         .bMaxBurst = kBurst},
        {.bEndpointAddress = USB_DIR_OUT | 0x02,
         .bmAttributes = USB_ENDPOINT_XFER_BULK,
         .wMaxPacketSize = kBulk,
         .bMaxBurst = kBurst},
    };
    // Selecting alternate setting 1 takes both endpoints 2 away and brings in endpoint 3, input
    // only, so a test can see whether the endpoint set follows the setting.
    static constexpr USBDescEndpoint iface1_alt1_eps[] = {
        {.bEndpointAddress = USB_DIR_IN | 0x03,
         .bmAttributes = USB_ENDPOINT_XFER_BULK,
         .wMaxPacketSize = kBulk,
         .bMaxBurst = kBurst},
    };
    // Each alternate setting takes an entry of its own: the first configuration counts 2
    // interfaces but 3 entries. The second configuration uses only the first entry, so interface 0
    // must stay at the front.
    static constexpr USBDescIface ifaces[] = {
        {.bInterfaceNumber = 0,
         .bNumEndpoints = 1,
         .bInterfaceClass = 3,
         .iInterface = 0,
         .ndesc = 1,
         .descs = iface0_descs,
         .eps = iface0_eps},
        {.bInterfaceNumber = 1,
         .bAlternateSetting = 0,
         .bNumEndpoints = 2,
         .bInterfaceClass = 0xff,
         .eps = iface1_alt0_eps},
        {.bInterfaceNumber = 1,
         .bAlternateSetting = 1,
         .bNumEndpoints = 1,
         .bInterfaceClass = 0xff,
         .eps = iface1_alt1_eps},
    };
    // Two configurations with the same value: the second (one interface)
    // is the one SET_CONFIGURATION takes.
    static constexpr USBDescConfig confs[] = {
        {.bNumInterfaces = 2,
         .bConfigurationValue = 1,
         .iConfiguration = 4,
         .bmAttributes = USB_CFG_ATT_ONE | USB_CFG_ATT_SELFPOWER | USB_CFG_ATT_WAKEUP,
         .bMaxPower = 50,
         .nif = 3,
         .ifs = ifaces},
        {.bNumInterfaces = 1,
         .bConfigurationValue = 1,
         .bmAttributes = USB_CFG_ATT_ONE,
         .bMaxPower = 10,
         .nif = 1,
         .ifs = ifaces},
    };
};

// The count of 1 hides the second entry of confs; only desc_high_two shows both.
const USBDescDevice desc_full = {.bcdUSB = 0x0110,
                                 .bMaxPacketSize0 = 8,
                                 .bNumConfigurations = 1,
                                 .confs = Tables<8, 64, 0>::confs};
const USBDescDevice desc_high = {.bcdUSB = 0x0200,
                                 .bMaxPacketSize0 = 64,
                                 .bNumConfigurations = 1,
                                 .confs = Tables<8, 512, 0>::confs};
const USBDescDevice desc_high_two = {.bcdUSB = 0x0200,
                                     .bMaxPacketSize0 = 64,
                                     .bNumConfigurations = 2,
                                     .confs = Tables<8, 512, 0>::confs};
// At super speed the control packet size is given as a power of two: 9 means 512 bytes. The burst
// value counts the extra packets, so 3 allows bursts of 4.
const USBDescDevice desc_super = {.bcdUSB = 0x0300,
                                  .bMaxPacketSize0 = 9,
                                  .bNumConfigurations = 1,
                                  .confs = Tables<8, 1024, 3>::confs};

// The position is the string index used by test_id (1 to 3) and by the first configuration (4).
// Index 0 stays null because USB keeps it for the language list; all entries after "Config" are
// null too.
const char *const test_strings[256] = {
    nullptr, "ZUVO", "Test Device", "TEST-SERIAL", "Config",
};

const USBDescMSOS test_msos = {
    .CompatibleID = "WINUSB",
    .Label = L"Test",
    .SelectiveSuspendEnabled = true,
};

constexpr USBDescID test_id = {.idVendor = 0x1234,
                               .idProduct = 0x5678,
                               .bcdDevice = 0x0100,
                               .iManufacturer = 1,
                               .iProduct = 2,
                               .iSerialNumber = 3};

const USBDesc desc_variant_full = {.id = test_id, .full = &desc_full, .str = test_strings};
const USBDesc desc_variant_fullhigh = {
    .id = test_id, .full = &desc_full, .high = &desc_high, .str = test_strings};
// The one variant without a full-speed table, which is what dev_realize tests for.
const USBDesc desc_variant_high = {.id = test_id, .high = &desc_high_two, .str = test_strings};
const USBDesc desc_variant_super = {.id = test_id,
                                    .full = &desc_full,
                                    .high = &desc_high,
                                    .super = &desc_super,
                                    .str = test_strings};
const USBDesc desc_variant_msos = {
    .id = test_id, .full = &desc_full, .str = test_strings, .msos = &test_msos};

struct Variant {
    const char *name;
    const USBDesc *desc;
    bool attached_settable;
};
// Must have static storage: register_types hands out pointers to these entries as class data, and
// variant_class_init reads them later.
const Variant variants[] = {
    {TYPE_TEST_USB_FULL, &desc_variant_full, false},
    {TYPE_TEST_USB_FULLHIGH, &desc_variant_fullhigh, false},
    {TYPE_TEST_USB_HIGH, &desc_variant_high, false},
    {TYPE_TEST_USB_SUPER, &desc_variant_super, false},
    {TYPE_TEST_USB_MSOS, &desc_variant_msos, false},
    {TYPE_TEST_USB_ATTACHABLE, &desc_variant_full, true},
};

// ---- Device behaviour ----------------------------------------------------------------------

void dev_realize(USBDevice *dev, Error **)
{
    // The high-only variant gets its one speed at realize.
    usb_desc_create_serial(dev);
    usb_desc_init(dev);
    if (!usb_device_get_usb_desc(dev)->full) {
        // The speed goes in first, so that the defaults are set with high speed already in place.
        dev->speed = USB_SPEED_HIGH;
        usb_desc_setdefaults(dev);
    }
}

void dev_handle_control(USBDevice *dev, USBPacket *p, int request, int value, int index, int length,
                        uint8_t *data)
{
    TestUSBDev *s = TEST_USB_DEV(dev);
    // Counts every control request that reaches the device, including those the descriptor code
    // answers below.
    s->control_calls++;
    // A result of zero or more means the standard request was handled; only the rest reach the
    // vendor requests.
    if (usb_desc_handle_control(dev, p, request, value, index, length, data) >= 0) {
        return;
    }
    switch (request) {
    case kTestReqOut:
        memcpy(s->last_out, data, (size_t)length);
        // last_out and its length are shared with bulk output in dev_handle_data, so the later
        // transfer wins. out_calls counts only this vendor request.
        s->last_out_len = length;
        s->out_calls++;
        break;
    case kTestReqIn: {
        // The smaller of the two wins: reply_len 4 with length 18 answers 4 bytes, 0 to 3, and
        // reply_len 20 with length 8 answers 8. Past 255 the byte values start again at 0.
        int n = s->reply_len < length ? s->reply_len : length;
        for (int i = 0; i < n; i++) {
            data[i] = (uint8_t)i;
        }
        p->actual_length = n;
        break;
    }
    case kTestReqAsyncIn:
    case kTestReqAsyncOut:
        // Only one packet is remembered; another asynchronous one replaces it. The test picks the
        // packet up from here to complete it.
        s->pending = p;
        p->status = USB_RET_ASYNC;
        break;
    default:
        p->status = USB_RET_STALL;
    }
}

void dev_handle_data(USBDevice *dev, USBPacket *p)
{
    // Only this class installs the handler: no checked cast per packet.
    TestUSBDev *s = container_of(dev, TestUSBDev, parent_obj);
    s->data_calls++;
    // Comes before the mode switch, so on a pipelined endpoint the chosen mode has no effect.
    if (p->ep->pipeline) {
        // Pipelined input waits in the queue until the combining hands the
        // device a whole transfer.
        if (p->state == USB_PACKET_SETUP) {
            // On its first visit the packet is still in the set-up state and is sent to the queue.
            // When it is handed in again in a later state, the branch below parks it as pending.
            p->status = USB_RET_ADD_TO_QUEUE;
        } else {
            s->pending = p;
            p->status = USB_RET_ASYNC;
        }
        return;
    }
    switch (s->mode) {
    case TEST_USB_SYNC:
        if (p->pid == USB_TOKEN_IN) {
            // Byte i of the answer is i + the endpoint number.
            static uint8_t fill[USB_MAX_ENDPOINTS + 1][65536];
            // The static initialiser fills the table on the first input packet only, so later
            // packets cost just the copy, which matters to benchmarks.
            static bool filled = [] {
                for (int ep = 0; ep <= USB_MAX_ENDPOINTS; ep++) {
                    for (size_t i = 0; i < sizeof(fill[0]); i++) {
                        // The sum wraps at 256: on endpoint 2, byte 0 is 2, byte 253 is 255 and
                        // byte 254 is 0. Data from the wrong endpoint or offset therefore shows.
                        fill[ep][i] = (uint8_t)(i + (size_t)ep);
                    }
                }
                return true;
            }();
            (void)filled;
            size_t n = std::min(usb_packet_size(p), sizeof(fill[0]));
            usb_packet_copy(p, fill[p->ep->nr], n);
        } else {
            // Output longer than last_out is taken only up to the buffer's size, and last_out_len
            // holds the shortened count.
            size_t n = p->iov.size < sizeof(s->last_out) ? p->iov.size : sizeof(s->last_out);
            usb_packet_copy(p, s->last_out, n);
            s->last_out_len = (int)n;
        }
        break;
    case TEST_USB_NAK:
        p->status = USB_RET_NAK;
        break;
    case TEST_USB_STALL:
        p->status = USB_RET_STALL;
        break;
    case TEST_USB_ASYNC:
        s->pending = p;
        p->status = USB_RET_ASYNC;
        break;
    case TEST_USB_QUEUE:
        // The packet isn't stored in pending; it stays with the core's queue.
        p->status = USB_RET_ADD_TO_QUEUE;
        break;
    }
}

void dev_cancel_packet(USBDevice *dev, USBPacket *p)
{
    TestUSBDev *s = TEST_USB_DEV(dev);
    s->cancel_calls++;
    // A packet that is part of a combined transfer also has to be taken out of that transfer.
    if (p->combined) {
        usb_combined_packet_cancel(dev, p);
    }
    // Forgets the packet so that a test can't complete it after its cancellation. A different
    // pending packet stays.
    if (s->pending == p) {
        s->pending = nullptr;
    }
}

void dev_class_init(ObjectClass *klass, const void *)
{
    USBDeviceClass *uc = USB_DEVICE_CLASS(klass);
    uc->realize = dev_realize;
    uc->handle_attach = usb_desc_attach;
    uc->handle_control = dev_handle_control;
    uc->handle_data = dev_handle_data;
    uc->cancel_packet = dev_cancel_packet;
    uc->product_desc = "ZUVO test device";
}

// Runs after the parent's dev_class_init, so the handlers are already in place and only the
// per-variant data is added.
void variant_class_init(ObjectClass *klass, const void *data)
{
    const Variant *v = static_cast<const Variant *>(data);
    USBDeviceClass *uc = USB_DEVICE_CLASS(klass);
    uc->usb_desc = v->desc;
    uc->attached_settable = v->attached_settable;
}

void register_types(void)
{
    static const TypeInfo host = {
        .name = TYPE_TEST_USB_HOST,
        .parent = TYPE_DEVICE,
        .instance_size = sizeof(TestUSBHost),
        .class_init = host_class_init,
    };
    // Abstract because this class has no descriptor table; only the variants set usb_desc and can
    // be created.
    static const TypeInfo dev = {
        .name = TYPE_TEST_USB_DEV,
        .parent = TYPE_USB_DEVICE,
        .instance_size = sizeof(TestUSBDev),
        .abstract = true,
        .class_init = dev_class_init,
    };
    type_register_static(&host);
    type_register_static(&dev);
    for (const Variant &v : variants) {
        // No instance size is given, so each variant takes over that of its parent, TestUSBDev.
        TypeInfo t = {
            .name = v.name,
            .parent = TYPE_TEST_USB_DEV,
            .class_init = variant_class_init,
            .class_data = &v,
        };
        type_register_static(&t);
    }
}
} // namespace

std::vector<std::string> &test_usb_log()
{
    return usb_log;
}

std::vector<USBPacket *> &test_usb_completed()
{
    return usb_completed;
}

void test_usb_init(void)
{
    // A static initialiser runs once per process, which keeps a second SetUp from registering the
    // same type names again. The lines after it run on every call.
    static bool registered = [] {
        register_types();
        return true;
    }();
    (void)registered;
    test_devtypes_machine();
    usb_log.clear();
    usb_completed.clear();
}

TestUSBHost *test_usb_host_new(const std::vector<int> &masks, bool companion_support)
{
    DeviceState *dev = zdev_new(TYPE_TEST_USB_HOST);
    TestUSBHost *s = TEST_USB_HOST(dev);
    assert(masks.size() <= kTestUsbMaxPorts);
    s->nports = (int)masks.size();
    for (size_t i = 0; i < masks.size(); i++) {
        s->speedmask[i] = masks[i];
    }
    s->companion_support = companion_support;
    // A failure here ends the process through error_abort, so callers never get a null host. The
    // reference from zdev_new is kept for test_usb_host_free to drop.
    bool ok = zdev_realize(dev, nullptr, &error_abort);
    assert(ok);
    return s;
}

void test_usb_host_free(TestUSBHost *host)
{
    USBPort *port;
    // Takes the head afresh each time, because unparenting a device unrealizes it and moves its
    // port off the used list. Saving a next pointer would be fragile.
    while ((port = ZTAILQ_FIRST(&host->bus.used)) != nullptr) {
        object_unparent(OBJECT(port->dev));
    }
    // The bus is a member of the host, so it has to be released before the host's last reference
    // goes.
    usb_bus_release(&host->bus);
    object_unparent(OBJECT(host));
    object_unref(OBJECT(host));
}

TestUSBDev *test_usb_dev_new(TestUSBHost *host, const char *type, const char *port, Error **errp,
                             const char *serial, const char *pcap)
{
    DeviceState *dev = zdev_new(type);
    // Properties have to be set before realize. Without a port the choice is left to the bus.
    if (port) {
        zdev_prop_set_string(dev, "port", port);
    }
    if (serial) {
        zdev_prop_set_string(dev, "serial", serial);
    }
    if (pcap) {
        zdev_prop_set_string(dev, "pcap", pcap);
    }
    // A failed realize drops what may be the last reference: keep one of our
    // own until the device is unparented.
    object_ref(OBJECT(dev));
    // Drops the reference from zdev_new whether or not realize succeeds.
    bool ok = zdev_realize_and_unref(dev, &host->bus.zbus, errp);
    if (!ok) {
        object_unparent(OBJECT(dev));
    }
    object_unref(OBJECT(dev));
    // The caller gets no reference of its own: the pointer is good until the device is unparented,
    // at the latest in test_usb_host_free.
    return ok ? TEST_USB_DEV(dev) : nullptr;
}

// The device must be attached to a port, since udev->port is used as it stands.
void test_usb_dev_reset(TestUSBDev *dev)
{
    USBDevice *udev = &dev->parent_obj;
    usb_port_reset(udev->port);
}
