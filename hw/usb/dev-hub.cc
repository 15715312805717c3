// "usb-hub": a full-speed hub of 1 to 8 ports whose downstream ports join
// the bus it sits on.
//
// A port reset completes at once (the reset change bit is set in the same
// request), and ports come up powered even with per-port power switching;
// with switching, a power-on re-reports the connection after 5 ms of
// virtual time.  At most five hubs may be chained, as on real buses.
#include "util/osdep.h"
#include "hw/usb/usb.h"
#include "hw/core/zdev-properties.h"
#include "migration/vmstate.h"
#include "util/bitops.h"
#include "util/error.h"
#include "util/module.h"
#include "util/timer.h"
#include "trace/trace-hw_usb.h"

// Emulates a USB hub whose guest-visible port state is one status word and one change word per
// port. Attach, detach, wakeup, hub reset, the power timer and the class requests edit these
// words, and the interrupt endpoint turns nonzero change words into a bitmap that the guest polls.
// Attach, detach and resume also wake that endpoint, so realize has to look it up before it
// registers the ports. Completed packets and child detaches are handed on to the port the hub
// itself sits on.
#define TYPE_USB_HUB "usb-hub"

namespace
{
constexpr int kMaxPorts = 8;
constexpr int kMaxHubChain = 5;

constexpr uint16_t PORT_STAT_CONNECTION = 0x0001;
constexpr uint16_t PORT_STAT_ENABLE = 0x0002;
constexpr uint16_t PORT_STAT_SUSPEND = 0x0004;
constexpr uint16_t PORT_STAT_RESET = 0x0010;
constexpr uint16_t PORT_STAT_POWER = 0x0100;
constexpr uint16_t PORT_STAT_LOW_SPEED = 0x0200;

// A change bit sits at the same position as the status bit it reports on, for instance 0x0010 for
// reset in both words.
constexpr uint16_t PORT_STAT_C_CONNECTION = 0x0001;
constexpr uint16_t PORT_STAT_C_ENABLE = 0x0002;
constexpr uint16_t PORT_STAT_C_SUSPEND = 0x0004;
constexpr uint16_t PORT_STAT_C_OVERCURRENT = 0x0008;
constexpr uint16_t PORT_STAT_C_RESET = 0x0010;

// Features are bit numbers, not masks: PORT_RESET is 4 and its status mask is 1 << 4 = 0x0010.
// Change features add 16, so PORT_C_RESET = 20 means bit 4 of wPortChange.
constexpr int PORT_ENABLE = 1;
constexpr int PORT_SUSPEND = 2;
constexpr int PORT_RESET = 4;
constexpr int PORT_POWER = 8;
constexpr int PORT_C_CONNECTION = 16;
constexpr int PORT_C_ENABLE = 17;
constexpr int PORT_C_SUSPEND = 18;
constexpr int PORT_C_OVERCURRENT = 19;
constexpr int PORT_C_RESET = 20;

// The request type sits in bits 8 to 15, the request code below it. Types 0x20 and 0xa0 address
// the hub as a whole, 0x23 and 0xa3 a single port, whose number then comes in index.
constexpr int ClearHubFeature = (0x20 << 8) | USB_REQ_CLEAR_FEATURE;
constexpr int ClearPortFeature = (0x23 << 8) | USB_REQ_CLEAR_FEATURE;
constexpr int GetHubDescriptor = (0xa0 << 8) | USB_REQ_GET_DESCRIPTOR;
constexpr int GetHubStatus = (0xa0 << 8) | USB_REQ_GET_STATUS;
constexpr int GetPortStatus = (0xa3 << 8) | USB_REQ_GET_STATUS;
constexpr int SetHubFeature = (0x20 << 8) | USB_REQ_SET_FEATURE;
constexpr int SetPortFeature = (0x23 << 8) | USB_REQ_SET_FEATURE;
constexpr int EndpointOutRequest = (USB_DIR_OUT | USB_TYPE_STANDARD | USB_RECIP_ENDPOINT) << 8;

struct USBHubPort {
    USBPort port = {};
    uint16_t wPortStatus = 0;
    // While a bit is set here the port shows up in the interrupt report. Reading the status does
    // not clear it; the guest does, one ClearPortFeature per bit.
    uint16_t wPortChange = 0;
};

struct USBHubState {
    USBDevice dev = {};
    USBEndpoint *intr = nullptr;
    // Checked by realize to be 1 to kMaxPorts, which keeps the loops over ports[] in bounds.
    uint32_t num_ports = 0;
    bool port_power = false;
    ZUVOTimer *port_timer = nullptr;
    USBHubPort ports[kMaxPorts] = {};
};
// The migration tables use offsetof, which the language guarantees for standard-layout types, so
// adding a virtual method, for example, has to fail here.
static_assert(std::is_standard_layout_v<USBHubPort>);

USBHubState *USB_HUB(void *obj)
{
    return OBJECT_CHECK(USBHubState, obj, TYPE_USB_HUB);
}

const char *const desc_strings[256] = {nullptr, "ZUVO", "ZUVO USB Hub", "314159"};

const USBDescEndpoint hub_eps[] = {
    {.bEndpointAddress = USB_DIR_IN | 0x01,
     .bmAttributes = USB_ENDPOINT_XFER_INT,
     .wMaxPacketSize = 2,
     .bInterval = 0xff},
};
const USBDescIface hub_iface = {
    .bInterfaceNumber = 0,
    .bNumEndpoints = 1,
    .bInterfaceClass = 9,
    .eps = hub_eps,
};
const USBDescConfig hub_confs[] = {
    {.bNumInterfaces = 1,
     .bConfigurationValue = 1,
     .bmAttributes = 0xe0,
     .nif = 1,
     .ifs = &hub_iface},
};
const USBDescDevice desc_device_hub = {.bcdUSB = 0x0110,
                                       .bDeviceClass = 9,
                                       .bMaxPacketSize0 = 8,
                                       .bNumConfigurations = 1,
                                       .confs = hub_confs};
const USBDesc desc_hub = {
    .id = {.idVendor = 0x0409,
           .idProduct = 0x55aa,
           .bcdDevice = 0x0101,
           .iManufacturer = 1,
           .iProduct = 2,
           .iSerialNumber = 3},
    .full = &desc_device_hub,
    .str = desc_strings,
};

// Serves trace output. The name is looked up before the feature is validated, so an unknown number
// must yield a string too.
const char *feature_name(int feature)
{
    switch (feature) {
    case 0:
        return "connection";
    case 1:
        return "enable";
    case 2:
        return "suspend";
    case 3:
        return "overcurrent";
    case 4:
        return "reset";
    case 8:
        return "power";
    case 9:
        return "lowspeed";
    case 10:
        return "highspeed";
    case 16:
        return "change-connection";
    case 17:
        return "change-enable";
    case 18:
        return "change-suspend";
    case 19:
        return "change-overcurrent";
    case 20:
        return "change-reset";
    case 21:
        return "test";
    case 22:
        return "indicator";
    default:
        return "?";
    }
}

// The hub's own port, towards the controller.
USBPort *upstream(USBHubState *s)
{
    return s->dev.port;
}

// The caller must have checked that a device is present. The bit is cleared as well as set, since
// an earlier low-speed device may have left it on.
void set_speed_bits(USBHubPort *port)
{
    if (port->port.dev->speed == USB_SPEED_LOW) {
        port->wPortStatus |= PORT_STAT_LOW_SPEED;
    } else {
        port->wPortStatus &= ~PORT_STAT_LOW_SPEED;
    }
}

// The change bit is raised on the transition alone, so a repeated call adds no second event. A
// full-speed device on an empty powered port takes the status from 0x0100 to 0x0101 and the change
// word from 0 to 0x0001.
void usb_hub_attach(USBPort *port1)
{
    USBHubState *s = static_cast<USBHubState *>(port1->opaque);
    USBHubPort *port = &s->ports[port1->index];
    trace_usb_hub_attach(s->dev.addr, port1->index + 1);
    if (port1->dev && port1->dev->attached) {
        if (!(port->wPortStatus & PORT_STAT_CONNECTION)) {
            port->wPortStatus |= PORT_STAT_CONNECTION;
            port->wPortChange |= PORT_STAT_C_CONNECTION;
        }
        set_speed_bits(port);
    }
    usb_wakeup(s->intr, 0);
}

// Upstream hears of the detach before the status words change, and port1->dev must still point to
// the device at that time.
void usb_hub_detach(USBPort *port1)
{
    USBHubState *s = static_cast<USBHubState *>(port1->opaque);
    USBHubPort *port = &s->ports[port1->index];
    trace_usb_hub_detach(s->dev.addr, port1->index + 1);
    usb_wakeup(s->intr, 0);
    // Controllers and hubs above drop what they hold for the device.
    USBPort *up = upstream(s);
    if (up && up->ops->child_detach) {
        up->ops->child_detach(up, port1->dev);
    }
    // A change is reported just for a state that was really lost: an enabled port going from
    // 0x0103 to 0x0100 gains change 0x0003, without the suspend bit.
    static const struct {
        uint16_t status, change;
    } bits[] = {
        {PORT_STAT_CONNECTION, PORT_STAT_C_CONNECTION},
        {PORT_STAT_ENABLE, PORT_STAT_C_ENABLE},
        {PORT_STAT_SUSPEND, PORT_STAT_C_SUSPEND},
    };
    for (const auto &b : bits) {
        if (port->wPortStatus & b.status) {
            port->wPortStatus &= ~b.status;
            port->wPortChange |= b.change;
        }
    }
    usb_wakeup(s->intr, 0);
}

// Relays the detach of a device deeper in the tree. In a chain, one hub after another passes it up
// until the owner of the topmost port gets it.
void usb_hub_child_detach(USBPort *port1, USBDevice *child)
{
    USBHubState *s = static_cast<USBHubState *>(port1->opaque);
    USBPort *up = upstream(s);
    if (up && up->ops->child_detach) {
        up->ops->child_detach(up, child);
    }
}

// A suspended port resumes, and the change bit tells the guest so. On any other port nothing
// changes and the endpoint is not woken.
void usb_hub_wakeup(USBPort *port1)
{
    USBHubState *s = static_cast<USBHubState *>(port1->opaque);
    USBHubPort *port = &s->ports[port1->index];
    if (port->wPortStatus & PORT_STAT_SUSPEND) {
        port->wPortStatus &= ~PORT_STAT_SUSPEND;
        port->wPortChange |= PORT_STAT_C_SUSPEND;
        usb_wakeup(s->intr, 0);
    }
}

void usb_hub_complete(USBPort *port, USBPacket *packet)
{
    USBHubState *s = static_cast<USBHubState *>(port->opaque);
    // Packets of devices behind the hub belong to the controller.
    USBPort *up = upstream(s);
    up->ops->complete(up, packet);
}

const USBPortOps usb_hub_port_ops = {
    .attach = usb_hub_attach,
    .detach = usb_hub_detach,
    .child_detach = usb_hub_child_detach,
    .wakeup = usb_hub_wakeup,
    .complete = usb_hub_complete,
};

// Returns the first match in port order, or nullptr. A port that is not enabled hides everything
// behind it, so several new devices can wait at the default address while the guest enables and
// addresses them one by one.
USBDevice *usb_hub_find_device(USBDevice *dev, uint8_t addr)
{
    USBHubState *s = USB_HUB(dev);
    for (uint32_t i = 0; i < s->num_ports; i++) {
        USBHubPort *port = &s->ports[i];
        if (!(port->wPortStatus & PORT_STAT_ENABLE)) {
            continue;
        }
        USBDevice *downstream = usb_find_device(&port->port, addr);
        if (downstream) {
            return downstream;
        }
    }
    return nullptr;
}

// Serves a bus reset and the last step of realize. Assigning the status instead of masking it also
// drops enable and suspend, so the guest has to reset a port again to reach its device. With a
// low-speed device attached, the port ends at status 0x0301 and change 0x0001.
void usb_hub_handle_reset(USBDevice *dev)
{
    USBHubState *s = USB_HUB(dev);
    trace_usb_hub_reset(s->dev.addr);
    for (uint32_t i = 0; i < s->num_ports; i++) {
        USBHubPort *port = &s->ports[i];
        port->wPortStatus = PORT_STAT_POWER;
        port->wPortChange = 0;
        if (port->port.dev && port->port.dev->attached) {
            port->wPortStatus |= PORT_STAT_CONNECTION;
            port->wPortChange |= PORT_STAT_C_CONNECTION;
            if (port->port.dev->speed == USB_SPEED_LOW) {
                port->wPortStatus |= PORT_STAT_LOW_SPEED;
            }
        }
    }
}

// One timer serves the whole hub, so the handler looks at all its ports. Those already marked
// connected raise no new change, and one wakeup covers however many were updated.
void usb_hub_port_update_timer(void *opaque)
{
    USBHubState *s = static_cast<USBHubState *>(opaque);
    bool notify = false;
    for (uint32_t i = 0; i < s->num_ports; i++) {
        USBHubPort *port = &s->ports[i];
        USBDevice *dev = port->port.dev;
        if (!dev || !dev->attached) {
            continue;
        }
        if (!(port->wPortStatus & PORT_STAT_CONNECTION)) {
            port->wPortStatus |= PORT_STAT_CONNECTION;
            port->wPortChange |= PORT_STAT_C_CONNECTION;
            notify = true;
        }
        set_speed_bits(port);
    }
    if (notify) {
        usb_wakeup(s->intr, 0);
    }
}

// A port request: false when it stalls.
bool clear_port_feature(USBHubState *s, USBHubPort *port, int value)
{
    switch (value) {
    case PORT_ENABLE:
        port->wPortStatus &= ~PORT_STAT_ENABLE;
        return true;
    case PORT_SUSPEND:
        if (port->wPortStatus & PORT_STAT_SUSPEND) {
            port->wPortStatus &= ~PORT_STAT_SUSPEND;
            port->wPortChange |= PORT_STAT_C_SUSPEND;
        }
        return true;
    // Without power switching the request succeeds and does nothing. With it, pending changes are
    // wiped too, so the port drops out of the interrupt report.
    case PORT_POWER:
        if (s->port_power) {
            port->wPortStatus &=
                ~(PORT_STAT_POWER | PORT_STAT_CONNECTION | PORT_STAT_ENABLE | PORT_STAT_SUSPEND);
            port->wPortChange = 0;
        }
        return true;
    case PORT_C_CONNECTION:
        port->wPortChange &= ~PORT_STAT_C_CONNECTION;
        return true;
    case PORT_C_ENABLE:
        port->wPortChange &= ~PORT_STAT_C_ENABLE;
        return true;
    case PORT_C_SUSPEND:
        port->wPortChange &= ~PORT_STAT_C_SUSPEND;
        return true;
    case PORT_C_OVERCURRENT:
        port->wPortChange &= ~PORT_STAT_C_OVERCURRENT;
        return true;
    case PORT_C_RESET:
        port->wPortChange &= ~PORT_STAT_C_RESET;
        return true;
    default:
        return false;
    }
}

// Returns false to make the caller stall. PORT_ENABLE is not accepted: a port becomes enabled
// through a reset.
bool set_port_feature(USBHubState *s, USBHubPort *port, int value)
{
    switch (value) {
    case PORT_SUSPEND:
        port->wPortStatus |= PORT_STAT_SUSPEND;
        return true;
    // A connected port goes from 0x0101 to 0x0103 and its change word gains 0x0012; if it was
    // already enabled, it gains 0x0010 alone. An empty port reports the reset too but stays
    // disabled.
    case PORT_RESET: {
        USBDevice *dev = port->port.dev;
        port->wPortStatus &= ~PORT_STAT_RESET;
        port->wPortChange |= PORT_STAT_C_RESET;
        if (dev && dev->attached) {
            // The device is reset before its port is enabled, so that lookups through the newly
            // enabled port do not meet it in its old state.
            usb_device_reset(dev);
            if (!(port->wPortStatus & PORT_STAT_ENABLE)) {
                port->wPortStatus |= PORT_STAT_ENABLE;
                port->wPortChange |= PORT_STAT_C_ENABLE;
            }
        }
        usb_wakeup(s->intr, 0);
        return true;
    }
    case PORT_POWER:
        if (s->port_power) {
            port->wPortStatus |= PORT_STAT_POWER;
            // Reporting the connection is left to the timer handler. A second power-on within the
            // 5 ms moves the deadline, and one run then covers both ports.
            timer_mod(s->port_timer, zuvo_clock_get_ns(ZUVO_CLOCK_VIRTUAL) + 5 * SCALE_MS);
        }
        return true;
    default:
        return false;
    }
}

// The descriptor code goes first, and a result of 0 or more means it has dealt with the request.
// Below, return means success while break leads to the stall at the end, so a new case has to pick
// the right one.
void usb_hub_handle_control(USBDevice *dev, USBPacket *p, int request, int value, int index,
                            int length, uint8_t *data)
{
    USBHubState *s = USB_HUB(dev);
    trace_usb_hub_control(s->dev.addr, request, value, index, length);
    if (usb_desc_handle_control(dev, p, request, value, index, length, data) >= 0) {
        return;
    }
    // Port numbers count from 1.
    auto port_of = [&](int n) -> USBHubPort * {
        // The number comes from the guest. The sign is tested before the cast; 1 gives ports[0],
        // while 0 or num_ports + 1 gives nullptr, which ends in a stall.
        if (n < 1 || (uint32_t)n > s->num_ports) {
            return nullptr;
        }
        return &s->ports[n - 1];
    };

    switch (request) {
    case EndpointOutRequest | USB_REQ_CLEAR_FEATURE:
        if (value == 0 && index != 0x81) {
            break;
        }
        return;
    case GetHubStatus:
        memset(data, 0, 4);
        p->actual_length = 4;
        return;
    case GetPortStatus: {
        USBHubPort *port = port_of(index);
        if (!port) {
            break;
        }
        trace_usb_hub_get_port_status(s->dev.addr, index, port->wPortStatus, port->wPortChange);
        // Both words go out low byte first: status 0x0103 with change 0x0001 becomes 03 01 01 00.
        data[0] = (uint8_t)port->wPortStatus;
        data[1] = (uint8_t)(port->wPortStatus >> 8);
        data[2] = (uint8_t)port->wPortChange;
        data[3] = (uint8_t)(port->wPortChange >> 8);
        p->actual_length = 4;
        return;
    }
    case SetHubFeature:
    case ClearHubFeature:
        if (value != 0 && value != 1) {
            break;
        }
        return;
    case SetPortFeature: {
        USBHubPort *port = port_of(index);
        trace_usb_hub_set_port_feature(s->dev.addr, index, feature_name(value));
        if (port && set_port_feature(s, port, value)) {
            return;
        }
        break;
    }
    case ClearPortFeature: {
        USBHubPort *port = port_of(index);
        trace_usb_hub_clear_port_feature(s->dev.addr, index, feature_name(value));
        if (port && clear_port_feature(s, port, value)) {
            return;
        }
        break;
    }
    case GetHubDescriptor: {
        unsigned n = s->num_ports;
        // The removable map needs n + 1 bits because bit 0 is not a port, the power map n bits,
        // both rounded up to bytes. With 7 ports len is 7 + 1 + 1 = 9; with 8 it is 7 + 2 + 1 =
        // 10, which fills desc, so a higher kMaxPorts needs a larger array.
        unsigned removable = (n + 8) / 8, power = (n + 7) / 8;
        unsigned len = 7 + removable + power;
        uint8_t desc[7 + 2 + 1] = {};
        desc[0] = (uint8_t)len;
        desc[1] = 0x29;
        desc[2] = (uint8_t)n;
        desc[3] = s->port_power ? 0x09 : 0x0a;
        desc[4] = 0x00;
        desc[5] = 0x01;
        desc[6] = 0x00;
        memset(desc + 7 + removable, 0xff, power);
        // The control machine took at most 4096 bytes of wLength.
        unsigned copy = len < (unsigned)length ? len : (unsigned)length;
        // A guest may ask for fewer bytes than there are, say 8 of 10, and gets the first part;
        // desc[0] still tells the full length.
        memcpy(data, desc, copy);
        p->actual_length = (int)copy;
        return;
    }
    default:
        break;
    }
    p->status = USB_RET_STALL;
}

// Answers the status poll. ports[i] reports in bit i + 1, as bit 0 stands for the hub and stays 0:
// changes on ports 1 and 3 give 0x0a. The change words are left alone, so the report repeats until
// the guest clears them.
void usb_hub_handle_data(USBDevice *dev, USBPacket *p)
{
    USBHubState *s = USB_HUB(dev);
    if (p->pid != USB_TOKEN_IN || p->ep->nr != 1) {
        p->status = USB_RET_STALL;
        return;
    }
    unsigned status = 0;
    for (uint32_t i = 0; i < s->num_ports; i++) {
        if (s->ports[i].wPortChange) {
            status |= 1u << (i + 1);
        }
    }
    // Adding 7 rounds num_ports + 1 bits up to bytes: 7 ports fit in 1 byte, 8 ports take 2.
    size_t n = (s->num_ports + 1 + 7) / 8;
    if (p->iov.size == 1) {
        n = 1;
    } else if (n > p->iov.size) {
        p->status = USB_RET_BABBLE;
        return;
    }
    if (status == 0) {
        // With nothing to report the poll is put off; the usb_wakeup calls in the port callbacks
        // are there for the moment this changes.
        p->status = USB_RET_NAK;
        return;
    }
    trace_usb_hub_status_report(s->dev.addr, (int)status);
    uint8_t buf[2] = {(uint8_t)status, (uint8_t)(status >> 8)};
    usb_packet_copy(p, buf, n);
}

// Undoes realize. The timer must not outlive the hub, because its handler works on the ports
// through the hub pointer.
void usb_hub_unrealize(USBDevice *dev)
{
    USBHubState *s = USB_HUB(dev);
    for (uint32_t i = 0; i < s->num_ports; i++) {
        usb_unregister_port(usb_bus_from_device(dev), &s->ports[i].port);
    }
    timer_free(s->port_timer);
    s->port_timer = nullptr;
}

void usb_hub_realize(USBDevice *dev, Error **errp)
{
    USBHubState *s = USB_HUB(dev);
    // Both checks come before anything is allocated or registered, so an early return leaves
    // nothing to undo.
    if (s->num_ports < 1 || s->num_ports > kMaxPorts) {
        error_setg(errp, "num_ports (%d) out of range (1..%d)", (int)s->num_ports, kMaxPorts);
        return;
    }
    // Equality is enough as long as the count grows by one per hub, because a refused hub
    // registers no ports of its own.
    if (dev->port->hubcount == kMaxHubChain) {
        error_setg(errp, "usb hub chain too deep");
        return;
    }
    usb_desc_create_serial(dev);
    usb_desc_init(dev);
    s->port_timer = timer_new_ns(ZUVO_CLOCK_VIRTUAL, usb_hub_port_update_timer, s);
    s->intr = usb_ep_get(dev, USB_TOKEN_IN, 1);
    for (uint32_t i = 0; i < s->num_ports; i++) {
        USBHubPort *port = &s->ports[i];
        // The hub pointer and the index given here are what the callbacks use to get from a
        // USBPort back to its status words.
        usb_register_port(usb_bus_from_device(dev), &port->port, s, (int)i, &usb_hub_port_ops,
                          USB_SPEED_MASK_LOW | USB_SPEED_MASK_FULL);
        usb_port_location(&port->port, dev->port, (int)i + 1);
    }
    usb_hub_handle_reset(dev);
}

const VMStateField usb_hub_port_fields[] = {
    VMSTATE_UINT16(wPortStatus, USBHubPort),
    VMSTATE_UINT16(wPortChange, USBHubPort),
    VMSTATE_END_OF_LIST(),
};
const VMStateDescription vmstate_usb_hub_port = {
    .name = "usb-hub-port",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = usb_hub_port_fields,
};

// The timer is armed with power switching alone, so without it the subsection is left out of the
// stream.
bool port_timer_needed(void *opaque)
{
    return static_cast<USBHubState *>(opaque)->port_power;
}
const VMStateField usb_hub_port_timer_fields[] = {
    VMSTATE_TIMER_PTR(port_timer, USBHubState),
    VMSTATE_END_OF_LIST(),
};
const VMStateDescription vmstate_usb_hub_port_timer = {
    .name = "usb-hub/port-timer",
    .version_id = 1,
    .minimum_version_id = 1,
    .needed = port_timer_needed,
    .fields = usb_hub_port_timer_fields,
};
const VMStateDescription *const usb_hub_subsections[] = {&vmstate_usb_hub_port_timer, nullptr};

static_assert(std::is_standard_layout_v<USBHubState>);
// The array count is kMaxPorts, not num_ports: eight entries are saved even for a 2-port hub, so
// changing kMaxPorts changes the stream.
const VMStateField usb_hub_fields[] = {
    VMSTATE_STRUCT(dev, USBHubState, 0, vmstate_usb_device, USBDevice),
    VMStateField{
        .name = "ports",
        .offset = offsetof(USBHubState, ports),
        .size = sizeof(USBHubPort),
        .num = kMaxPorts,
        .flags = VMS_STRUCT | VMS_ARRAY,
        .vmsd = &vmstate_usb_hub_port,
    },
    VMSTATE_END_OF_LIST(),
};
const VMStateDescription vmstate_usb_hub = {
    .name = "usb-hub",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = usb_hub_fields,
    .subsections = usb_hub_subsections,
};

// Values are taken as given here; realize rejects a port count outside 1 to 8.
const Property usb_hub_properties[] = {
    DEFINE_PROP_UINT32("ports", USBHubState, num_ports, 8),
    DEFINE_PROP_BOOL("port-power", USBHubState, port_power, false),
};

void usb_hub_class_initfn(ObjectClass *klass, const void *)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    USBDeviceClass *uc = USB_DEVICE_CLASS(klass);
    uc->realize = usb_hub_realize;
    uc->product_desc = "ZUVO USB Hub";
    uc->usb_desc = &desc_hub;
    uc->find_device = usb_hub_find_device;
    uc->handle_reset = usb_hub_handle_reset;
    uc->handle_control = usb_hub_handle_control;
    uc->handle_data = usb_hub_handle_data;
    uc->unrealize = usb_hub_unrealize;
    set_bit(DEVICE_CATEGORY_BRIDGE, dc->categories);
    dc->fw_name = "hub";
    dc->vmsd = &vmstate_usb_hub;
    device_class_set_props(dc, usb_hub_properties);
}

void usb_hub_register_types(void)
{
    static const TypeInfo hub_info = {
        .name = TYPE_USB_HUB,
        .parent = TYPE_USB_DEVICE,
        .instance_size = sizeof(USBHubState),
        .class_init = usb_hub_class_initfn,
    };
    type_register_static(&hub_info);
}
} // namespace

type_init(usb_hub_register_types)
