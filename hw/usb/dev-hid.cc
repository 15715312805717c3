// "usb-mouse", "usb-tablet" and "usb-kbd": the USB side of the HID core --
// descriptors, the HID class requests and the interrupt IN endpoint that
// carries the boot-protocol reports.
#include "util/osdep.h"
#include "hw/usb/usb.h"
#include "hw/core/zdev-properties.h"
#include "hw/input/hid.h"
#include "migration/vmstate.h"
#include "ui/input.h"
#include "util/bitops.h"
#include "util/error.h"
#include "util/module.h"

#define TYPE_USB_HID "usb-hid"
#define TYPE_USB_MOUSE "usb-mouse"
#define TYPE_USB_TABLET "usb-tablet"
#define TYPE_USB_KBD "usb-kbd"

namespace
{

// Class requests: bmRequestType in the high byte.
constexpr int HID_GET_REPORT = 0xa101;
constexpr int HID_GET_IDLE = 0xa102;
constexpr int HID_GET_PROTOCOL = 0xa103;
// The SET requests carry 0x21 in the high byte and the GET requests 0xa1: the same class and
// interface bits, with 0x80 added for device to host.
constexpr int HID_SET_REPORT = 0x2109;
constexpr int HID_SET_IDLE = 0x210a;
constexpr int HID_SET_PROTOCOL = 0x210b;
constexpr uint8_t USB_CLASS_HID = 3;

// Also appears as 0x22 in the class descriptors below, which announce one descriptor of this type.
constexpr uint8_t USB_DT_REPORT = 0x22;

// State shared by all three devices. dev has to stay the first member, because USB_HID turns a
// pointer to the object into a pointer to this struct. Standard layout is what lets container_of
// find the struct from hid.
struct USBHIDState {
    USBDevice dev = {};
    // The interrupt IN endpoint, looked up at realize and used by usb_hid_changed to signal new
    // input.
    USBEndpoint *intr = nullptr;
    HIDState hid = {};
    // 1 selects the set with full speed only, 2 the one that adds high speed; usb_hid_initfn
    // rejects other values.
    uint32_t usb_version = 2;
    // Console to bind the input to. The mouse has no such property, so it stays null there; the
    // keyboard has no "head", so that stays 0.
    char *display = nullptr;
    uint32_t head = 0;
};
static_assert(std::is_standard_layout_v<USBHIDState>);

USBHIDState *USB_HID(void *obj)
{
    return OBJECT_CHECK(USBHIDState, obj, TYPE_USB_HID);
}

// These are the string indexes sent to the host, and each is a position in desc_strings, so the
// two must be changed together. STR_SERIAL_MOUSE is 9, which is "89126".
enum {
    STR_MANUFACTURER = 1,
    STR_PRODUCT_MOUSE,
    STR_PRODUCT_TABLET,
    STR_PRODUCT_KEYBOARD,
    STR_SERIAL_COMPAT,
    STR_CONFIG_MOUSE,
    STR_CONFIG_TABLET,
    STR_CONFIG_KEYBOARD,
    STR_SERIAL_MOUSE,
    STR_SERIAL_TABLET,
    STR_SERIAL_KEYBOARD,
};

// Sized for every value of an 8-bit index, as usb_desc_string looks up whatever index the host
// sends. Entries not listed are null and give an empty reply.
const char *const desc_strings[256] = {
    nullptr, "ZUVO",      "ZUVO USB Mouse", "ZUVO USB Tablet", "ZUVO USB Keyboard",
    "42",    "HID Mouse", "HID Tablet",     "HID Keyboard",    "89126",
    "28754", "68284",
};

const USBDescMSOS desc_msos_suspend = {.SelectiveSuspendEnabled = true};

// The last two bytes give the size of the matching report descriptor, low byte first: 52, 74 and
// 63. They must follow any change to the arrays below, or the host reads the wrong number of
// bytes.
const uint8_t hid_mouse_class_desc[] = {0x09, 0x21, 0x01, 0x00, 0x00, 0x01, 0x22, 52, 0};
const uint8_t hid_tablet_class_desc[] = {0x09, 0x21, 0x01, 0x00, 0x00, 0x01, 0x22, 74, 0};
const uint8_t hid_keyboard_class_desc[] = {0x09, 0x21, 0x11, 0x01, 0x00, 0x01, 0x22, 63, 0};

const uint8_t hid_mouse_report_descriptor[52] = {
    0x05, 0x01, 0x09, 0x02, 0xa1, 0x01, 0x09, 0x01, 0xa1, 0x00, 0x05, 0x09, 0x19,
    0x01, 0x29, 0x05, 0x15, 0x00, 0x25, 0x01, 0x95, 0x05, 0x75, 0x01, 0x81, 0x02,
    0x95, 0x01, 0x75, 0x03, 0x81, 0x01, 0x05, 0x01, 0x09, 0x30, 0x09, 0x31, 0x09,
    0x38, 0x15, 0x81, 0x25, 0x7f, 0x75, 0x08, 0x95, 0x03, 0x81, 0x06, 0xc0, 0xc0,
};
const uint8_t hid_tablet_report_descriptor[74] = {
    0x05, 0x01, 0x09, 0x02, 0xa1, 0x01, 0x09, 0x01, 0xa1, 0x00, 0x05, 0x09, 0x19, 0x01, 0x29,
    0x05, 0x15, 0x00, 0x25, 0x01, 0x95, 0x05, 0x75, 0x01, 0x81, 0x02, 0x95, 0x01, 0x75, 0x03,
    0x81, 0x01, 0x05, 0x01, 0x09, 0x30, 0x09, 0x31, 0x15, 0x00, 0x26, 0xff, 0x7f, 0x35, 0x00,
    0x46, 0xff, 0x7f, 0x75, 0x10, 0x95, 0x02, 0x81, 0x02, 0x05, 0x01, 0x09, 0x38, 0x15, 0x81,
    0x25, 0x7f, 0x35, 0x00, 0x45, 0x00, 0x75, 0x08, 0x95, 0x01, 0x81, 0x06, 0xc0, 0xc0,
};
const uint8_t hid_keyboard_report_descriptor[63] = {
    0x05, 0x01, 0x09, 0x06, 0xa1, 0x01, 0x75, 0x01, 0x95, 0x08, 0x05, 0x07, 0x19, 0xe0, 0x29, 0xe7,
    0x15, 0x00, 0x25, 0x01, 0x81, 0x02, 0x95, 0x01, 0x75, 0x08, 0x81, 0x01, 0x95, 0x05, 0x75, 0x01,
    0x05, 0x08, 0x19, 0x01, 0x29, 0x05, 0x91, 0x02, 0x95, 0x01, 0x75, 0x03, 0x91, 0x01, 0x95, 0x06,
    0x75, 0x08, 0x15, 0x00, 0x25, 0xff, 0x05, 0x07, 0x19, 0x00, 0x29, 0xff, 0x81, 0x00, 0xc0,
};

// One kind's descriptor set: full speed only, and with a high-speed
// description for "usb_version" 2.
struct HIDDescSet {
    // Shared by both speeds, as the class descriptor does not depend on speed.
    USBDescOther class_desc[1] = {};
    USBDescEndpoint ep_full[1] = {}, ep_high[1] = {};
    USBDescIface iface_full = {}, iface_high = {};
    USBDescConfig conf_full[1] = {}, conf_high[1] = {};
    USBDescDevice dev_full = {}, dev_high = {};
    // Both are entry points into the parts above. Since the set holds pointers into itself, it
    // must be built where it will stay; a copy would still point at the original.
    USBDesc usb1 = {}, usb2 = {};
};

// Fills one kind's set in place: the parts point at each other.
void build_desc(HIDDescSet &d, uint8_t product, uint8_t serial, uint8_t config, uint8_t subclass,
                uint8_t protocol, const uint8_t *class_desc, uint16_t packet, uint8_t interval_high)
{
    d.class_desc[0].length = 9;
    d.class_desc[0].data = class_desc;
    // The first pass fills the full-speed parts, the second the high-speed ones; the references
    // below pick the right half each time.
    for (int high = 0; high < 2; high++) {
        USBDescEndpoint &ep = (high ? d.ep_high : d.ep_full)[0];
        ep.bEndpointAddress = USB_DIR_IN | 0x01;
        ep.bmAttributes = USB_ENDPOINT_XFER_INT;
        ep.wMaxPacketSize = packet;
        // The unit depends on the speed. At full speed 0x0a means every 10 ms. At high speed n
        // means 2^(n-1) microframes of 125 us: 7 gives 64 of them, or 8 ms, and 4 gives 8, or 1
        // ms.
        ep.bInterval = high ? interval_high : 0x0a;

        USBDescIface &ifc = high ? d.iface_high : d.iface_full;
        ifc.bInterfaceNumber = 0;
        ifc.bNumEndpoints = 1;
        ifc.bInterfaceClass = USB_CLASS_HID;
        ifc.bInterfaceSubClass = subclass;
        ifc.bInterfaceProtocol = protocol;
        ifc.ndesc = 1;
        ifc.descs = d.class_desc;
        ifc.eps = high ? d.ep_high : d.ep_full;

        USBDescConfig &conf = (high ? d.conf_high : d.conf_full)[0];
        conf.bNumInterfaces = 1;
        conf.bConfigurationValue = 1;
        conf.iConfiguration = config;
        // Announces remote wakeup, which the host then arms with the standard SET_FEATURE request
        // handled in usb_desc_handle_control.
        conf.bmAttributes = USB_CFG_ATT_ONE | USB_CFG_ATT_WAKEUP;
        // Counted in units of 2 mA, so 100 mA.
        conf.bMaxPower = 50;
        conf.nif = 1;
        conf.ifs = &ifc;

        USBDescDevice &dev = high ? d.dev_high : d.dev_full;
        dev.bcdUSB = high ? 0x0200 : 0x0100;
        // High speed requires 64 bytes for endpoint 0; 8 is the smallest size full speed allows.
        dev.bMaxPacketSize0 = high ? 64 : 8;
        dev.bNumConfigurations = 1;
        dev.confs = high ? d.conf_high : d.conf_full;
    }
    USBDescID id = {};
    id.idVendor = 0x0627;
    id.idProduct = 0x0001;
    id.iManufacturer = STR_MANUFACTURER;
    id.iProduct = product;
    id.iSerialNumber = serial;
    // Both sets share the full-speed part. Only usb2 gets the high-speed one afterwards, so for
    // usb1 usb_desc_init leaves high speed out of the mask.
    for (USBDesc *u : {&d.usb1, &d.usb2}) {
        u->id = id;
        u->full = &d.dev_full;
        u->str = desc_strings;
        u->msos = &desc_msos_suspend;
    }
    d.usb2.high = &d.dev_high;
}

// Ties a type name to its HID kind, its report descriptor and its descriptor set. desc starts
// empty and is filled by usb_hid_register_types, which is why the table is not const.
struct HIDKindInfo {
    const char *type;
    int kind;
    const char *product;
    const uint8_t *report;
    size_t report_len;
    HIDDescSet desc;
};

// The order is fixed: kind_info finds an entry by its distance from HID_MOUSE, and
// usb_hid_register_types fills entries 0, 1 and 2 as mouse, tablet and keyboard.
HIDKindInfo kinds[] = {
    {TYPE_USB_MOUSE,
     HID_MOUSE,
     "ZUVO USB Mouse",
     hid_mouse_report_descriptor,
     sizeof(hid_mouse_report_descriptor),
     {}},
    {TYPE_USB_TABLET,
     HID_TABLET,
     "ZUVO USB Tablet",
     hid_tablet_report_descriptor,
     sizeof(hid_tablet_report_descriptor),
     {}},
    {TYPE_USB_KBD,
     HID_KEYBOARD,
     "ZUVO USB Keyboard",
     hid_keyboard_report_descriptor,
     sizeof(hid_keyboard_report_descriptor),
     {}},
};

// kind must be one of the three in the table; nothing checks the range here.
const HIDKindInfo &kind_info(int kind)
{
    return kinds[kind - HID_MOUSE];
}

// The callback given to hid_init. It gets only the embedded HIDState and steps back to the
// enclosing device to wake the interrupt endpoint, so that the host fetches the report through
// usb_hid_handle_data.
void usb_hid_changed(HIDState *hs)
{
    USBHIDState *us = container_of(hs, USBHIDState, hid);
    usb_wakeup(us->intr, 0);
}

void usb_hid_handle_reset(USBDevice *dev)
{
    hid_reset(&USB_HID(dev)->hid);
}

// The shared standard requests go first. What they refuse is tried as a HID request; a branch that
// returns has answered it, and one that breaks ends in the stall at the bottom.
void usb_hid_handle_control(USBDevice *dev, USBPacket *p, int request, int value, int index,
                            int length, uint8_t *data)
{
    USBHIDState *us = USB_HID(dev);
    HIDState *hs = &us->hid;
    if (usb_desc_handle_control(dev, p, request, value, index, length, data) >= 0) {
        return;
    }
    bool pointer = hs->kind == HID_MOUSE || hs->kind == HID_TABLET;

    switch (request) {
    // The shared code answers GET_DESCRIPTOR only when addressed to the device. The report
    // descriptor is asked for at the interface, with 0x22 in the high byte of value, so it arrives
    // here.
    case InterfaceRequest | USB_REQ_GET_DESCRIPTOR:
        if ((value >> 8) == USB_DT_REPORT) {
            const HIDKindInfo &k = kind_info(hs->kind);
            // The control machine cuts the reply to wLength.
            memcpy(data, k.report, k.report_len);
            p->actual_length = int(k.report_len);
            return;
        }
        break;
    // Replies at once with the current report, whereas the interrupt endpoint answers only when
    // there is something to send.
    case HID_GET_REPORT:
        p->actual_length =
            pointer ? hid_pointer_poll(hs, data, length) : hid_keyboard_poll(hs, data, length);
        return;
    case HID_SET_REPORT:
        // Only the keyboard takes output from the host; for the mouse and tablet the request
        // stalls.
        if (hs->kind == HID_KEYBOARD) {
            p->actual_length = hid_keyboard_write(hs, data, length);
            return;
        }
        break;
    case HID_GET_PROTOCOL:
        // The choice between boot and report protocol exists only for boot devices. The tablet is
        // built with subclass 0, so both protocol requests stall for it.
        if (hs->kind == HID_TABLET) {
            break;
        }
        data[0] = uint8_t(hs->protocol);
        p->actual_length = 1;
        return;
    case HID_SET_PROTOCOL:
        if (hs->kind == HID_TABLET) {
            break;
        }
        hs->protocol = value;
        return;
    case HID_GET_IDLE:
        data[0] = hs->idle;
        p->actual_length = 1;
        return;
    case HID_SET_IDLE:
        // The high byte is the idle time in units of 4 ms: 0x7d00 gives 125, or 500 ms. It must be
        // stored before hid_set_next_idle, which is given nothing but hs to work from.
        hs->idle = uint8_t(value >> 8);
        hid_set_next_idle(hs);
        if (pointer) {
            hid_pointer_activate(hs);
        }
        return;
    default:
        break;
    }
    p->status = USB_RET_STALL;
}

// Answers a poll of the interrupt endpoint with at most one report. Any direction or endpoint
// other than IN on 1 stalls, as the descriptors offer no other.
void usb_hid_handle_data(USBDevice *dev, USBPacket *p)
{
    USBHIDState *us = USB_HID(dev);
    HIDState *hs = &us->hid;
    if (p->pid != USB_TOKEN_IN || p->ep->nr != 1) {
        p->status = USB_RET_STALL;
        return;
    }
    bool pointer = hs->kind == HID_MOUSE || hs->kind == HID_TABLET;
    // A poll shows that the guest is using the device, so the pointer is activated even if there
    // is nothing to report yet.
    if (pointer) {
        hid_pointer_activate(hs);
    }
    if (!hid_has_events(hs)) {
        // NAK is not an error; it says there is no data now and the host should poll again.
        p->status = USB_RET_NAK;
        return;
    }
    hid_set_next_idle(hs);
    uint8_t buf[8];
    // Takes the smaller of the guest's buffer and the 8-byte report buffer, the largest packet
    // size the descriptors announce. The poll then returns how many bytes it really wrote, and
    // only those are copied.
    int len = int(p->iov.size < sizeof(buf) ? p->iov.size : sizeof(buf));
    len = pointer ? hid_pointer_poll(hs, buf, len) : hid_keyboard_poll(hs, buf, len);
    usb_packet_copy(p, buf, size_t(len));
}

void usb_hid_unrealize(USBDevice *dev)
{
    hid_free(&USB_HID(dev)->hid);
}

// The steps depend on each other. The descriptor set is chosen first because the serial and the
// defaults are derived from it, and intr is looked up before hid_init hands out the callback that
// uses it. An invalid version returns before any of this, with the error set.
void usb_hid_initfn(USBDevice *dev, int kind, const USBDesc *usb1, const USBDesc *usb2,
                    Error **errp)
{
    USBHIDState *us = USB_HID(dev);
    switch (us->usb_version) {
    case 1:
        dev->usb_desc = usb1;
        break;
    case 2:
        dev->usb_desc = usb2;
        break;
    default:
        dev->usb_desc = nullptr;
        error_setg(errp, "Invalid usb version %d for usb hid device", int(us->usb_version));
        return;
    }
    usb_desc_create_serial(dev);
    usb_desc_init(dev);
    us->intr = usb_ep_get(dev, USB_TOKEN_IN, 1);
    hid_init(&us->hid, kind, usb_hid_changed);
    if (us->display && us->hid.s) {
        // A display that cannot be found leaves the device on every console.
        zuvo_input_handler_bind(us->hid.s, us->display, int(us->head), nullptr);
    }
}

// A realize handler has no parameter for the kind, so each kind gets its own instance of this
// function.
template <int Kind> void usb_hid_realize(USBDevice *dev, Error **errp)
{
    const HIDKindInfo &k = kind_info(Kind);
    usb_hid_initfn(dev, Kind, &k.desc.usb1, &k.desc.usb2, errp);
}

// If the guest has armed remote wakeup, the pointer is activated right after loading instead of at
// the next poll, which a sleeping guest may not send.
int usb_ptr_post_load(void *opaque, int)
{
    USBHIDState *s = static_cast<USBHIDState *>(opaque);
    if (s->dev.remote_wakeup) {
        hid_pointer_activate(&s->hid);
    }
    return 0;
}

// The fields and their order make up the saved state, so a change here affects loading older
// states. The descriptor version, display and head are not included; they come from the device's
// properties.
const VMStateField usb_ptr_fields[] = {
    VMSTATE_STRUCT(dev, USBHIDState, 0, vmstate_usb_device, USBDevice),
    VMSTATE_HID_POINTER_DEVICE(hid, USBHIDState),
    VMSTATE_END_OF_LIST(),
};
const VMStateDescription vmstate_usb_ptr = {
    .name = "usb-ptr",
    .version_id = 1,
    .minimum_version_id = 1,
    .post_load = usb_ptr_post_load,
    .fields = usb_ptr_fields,
};

const VMStateField usb_kbd_fields[] = {
    VMSTATE_STRUCT(dev, USBHIDState, 0, vmstate_usb_device, USBDevice),
    VMSTATE_HID_KEYBOARD_DEVICE(hid, USBHIDState),
    VMSTATE_END_OF_LIST(),
};
const VMStateDescription vmstate_usb_kbd = {
    .name = "usb-kbd",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = usb_kbd_fields,
};

const Property usb_mouse_properties[] = {
    DEFINE_PROP_UINT32("usb_version", USBHIDState, usb_version, 2),
};
const Property usb_tablet_properties[] = {
    DEFINE_PROP_UINT32("usb_version", USBHIDState, usb_version, 2),
    DEFINE_PROP_STRING("display", USBHIDState, display),
    DEFINE_PROP_UINT32("head", USBHIDState, head, 0),
};
const Property usb_keyboard_properties[] = {
    DEFINE_PROP_UINT32("usb_version", USBHIDState, usb_version, 2),
    DEFINE_PROP_STRING("display", USBHIDState, display),
};

// Handlers common to all three kinds, set on the abstract base type. usb_desc_attach is used
// directly, as nothing specific to HID depends on the speed.
void usb_hid_class_initfn(ObjectClass *klass, const void *)
{
    USBDeviceClass *uc = USB_DEVICE_CLASS(klass);
    uc->handle_reset = usb_hid_handle_reset;
    uc->handle_control = usb_hid_handle_control;
    uc->handle_data = usb_hid_handle_data;
    uc->unrealize = usb_hid_unrealize;
    uc->handle_attach = usb_desc_attach;
}

template <int Kind> void usb_hid_kind_class_init(ObjectClass *klass, const void *)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    USBDeviceClass *uc = USB_DEVICE_CLASS(klass);
    const HIDKindInfo &k = kind_info(Kind);
    uc->realize = usb_hid_realize<Kind>;
    uc->product_desc = k.product;
    // The class refers to the version 2 set, matching the property's default; usb_hid_initfn sets
    // the one that fits each device.
    uc->usb_desc = &k.desc.usb2;
    // The mouse and tablet share one state format, and only that one has a post-load step.
    dc->vmsd = Kind == HID_KEYBOARD ? &vmstate_usb_kbd : &vmstate_usb_ptr;
    switch (Kind) {
    case HID_MOUSE:
        device_class_set_props(dc, usb_mouse_properties);
        break;
    case HID_TABLET:
        device_class_set_props(dc, usb_tablet_properties);
        break;
    default:
        device_class_set_props(dc, usb_keyboard_properties);
        break;
    }
    set_bit(DEVICE_CATEGORY_INPUT, dc->categories);
}

void usb_hid_register_types(void)
{
    // The sets are filled before the types are registered, so no device can see an empty one. The
    // mouse and keyboard are boot devices, subclass 1 with protocol 2 and 1; the tablet has
    // neither. Its interval of 4 makes it the most often polled at high speed.
    build_desc(kinds[0].desc, STR_PRODUCT_MOUSE, STR_SERIAL_MOUSE, STR_CONFIG_MOUSE, 1, 2,
               hid_mouse_class_desc, 4, 7);
    build_desc(kinds[1].desc, STR_PRODUCT_TABLET, STR_SERIAL_TABLET, STR_CONFIG_TABLET, 0, 0,
               hid_tablet_class_desc, 8, 4);
    build_desc(kinds[2].desc, STR_PRODUCT_KEYBOARD, STR_SERIAL_KEYBOARD, STR_CONFIG_KEYBOARD, 1, 1,
               hid_keyboard_class_desc, 8, 7);

    static const TypeInfo hid_info = {
        .name = TYPE_USB_HID,
        .parent = TYPE_USB_DEVICE,
        .instance_size = sizeof(USBHIDState),
        .abstract = true,
        .class_init = usb_hid_class_initfn,
    };
    static const TypeInfo types[] = {
        {.name = TYPE_USB_MOUSE,
         .parent = TYPE_USB_HID,
         .class_init = usb_hid_kind_class_init<HID_MOUSE>},
        {.name = TYPE_USB_TABLET,
         .parent = TYPE_USB_HID,
         .class_init = usb_hid_kind_class_init<HID_TABLET>},
        {.name = TYPE_USB_KBD,
         .parent = TYPE_USB_HID,
         .class_init = usb_hid_kind_class_init<HID_KEYBOARD>},
    };
    type_register_static(&hid_info);
    for (const TypeInfo &t : types) {
        type_register_static(&t);
    }
    usb_legacy_register(TYPE_USB_MOUSE, "mouse", nullptr);
    usb_legacy_register(TYPE_USB_TABLET, "tablet", nullptr);
    usb_legacy_register(TYPE_USB_KBD, "keyboard", nullptr);
}

} // namespace

type_init(usb_hid_register_types)
