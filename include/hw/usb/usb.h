// The USB core: buses and ports, the device base every USB model derives
// from, packets with their endpoint queues and the control-transfer
// machine, and the descriptor tables with the standard requests.
#pragma once

#include "hw/core/zdev.h"
#include "util/iov.h"
#include "util/queue.h"

#define TYPE_USB_BUS "usb-bus"
#define TYPE_USB_DEVICE "usb-device"

#define USB_TOKEN_SETUP 0x2d
#define USB_TOKEN_IN 0x69
#define USB_TOKEN_OUT 0xe1

#define USB_RET_SUCCESS (0)
#define USB_RET_NODEV (-1)
#define USB_RET_NAK (-2)
#define USB_RET_STALL (-3)
#define USB_RET_BABBLE (-4)
#define USB_RET_IOERROR (-5)
// The device keeps the packet and finishes it later through usb_packet_complete, so the packet and
// its buffers must stay valid until then or until it is cancelled.
#define USB_RET_ASYNC (-6)
#define USB_RET_ADD_TO_QUEUE (-7)
#define USB_RET_REMOVE_FROM_QUEUE (-8)

#define USB_SPEED_LOW 0
#define USB_SPEED_FULL 1
#define USB_SPEED_HIGH 2
#define USB_SPEED_SUPER 3
// A speed is a single number, while a speed mask is a set of them. Full and high together are 2 |
// 4 = 6, and a device fits a port when the two masks share a bit.
#define USB_SPEED_MASK_LOW (1 << USB_SPEED_LOW)
#define USB_SPEED_MASK_FULL (1 << USB_SPEED_FULL)
#define USB_SPEED_MASK_HIGH (1 << USB_SPEED_HIGH)
#define USB_SPEED_MASK_SUPER (1 << USB_SPEED_SUPER)

#define USB_STATE_NOTATTACHED 0
#define USB_STATE_ATTACHED 1
#define USB_STATE_DEFAULT 3

#define USB_DIR_OUT 0
#define USB_DIR_IN 0x80
#define USB_TYPE_STANDARD (0x00 << 5)
#define USB_TYPE_CLASS (0x01 << 5)
#define USB_TYPE_VENDOR (0x02 << 5)
#define USB_RECIP_DEVICE 0x00
#define USB_RECIP_INTERFACE 0x01
#define USB_RECIP_ENDPOINT 0x02
#define USB_RECIP_OTHER 0x03

// Puts the request type in the high byte so that a control request can be matched as one number
// with its request code in the low byte. DeviceRequest | USB_REQ_GET_DESCRIPTOR is 0x8006, and
// InterfaceOutRequest | USB_REQ_SET_INTERFACE is 0x010b.
#define DeviceRequest ((USB_DIR_IN | USB_TYPE_STANDARD | USB_RECIP_DEVICE) << 8)
#define DeviceOutRequest ((USB_DIR_OUT | USB_TYPE_STANDARD | USB_RECIP_DEVICE) << 8)
#define InterfaceRequest ((USB_DIR_IN | USB_TYPE_STANDARD | USB_RECIP_INTERFACE) << 8)
#define InterfaceOutRequest ((USB_DIR_OUT | USB_TYPE_STANDARD | USB_RECIP_INTERFACE) << 8)
#define VendorDeviceRequest ((USB_DIR_IN | USB_TYPE_VENDOR | USB_RECIP_DEVICE) << 8)
#define VendorInterfaceRequest ((USB_DIR_IN | USB_TYPE_VENDOR | USB_RECIP_INTERFACE) << 8)

#define USB_REQ_GET_STATUS 0x00
#define USB_REQ_CLEAR_FEATURE 0x01
#define USB_REQ_SET_FEATURE 0x03
#define USB_REQ_SET_ADDRESS 0x05
#define USB_REQ_GET_DESCRIPTOR 0x06
#define USB_REQ_SET_DESCRIPTOR 0x07
#define USB_REQ_GET_CONFIGURATION 0x08
#define USB_REQ_SET_CONFIGURATION 0x09
#define USB_REQ_GET_INTERFACE 0x0a
#define USB_REQ_SET_INTERFACE 0x0b
#define USB_REQ_SYNCH_FRAME 0x0c
#define USB_REQ_SET_SEL 0x30
#define USB_REQ_SET_ISOCH_DELAY 0x31

// A bit number in the GET_STATUS reply, not a mask: a self-powered device with remote wakeup
// enabled answers (1 << 0) | (1 << 1) = 3.
#define USB_DEVICE_SELF_POWERED 0
#define USB_DEVICE_REMOTE_WAKEUP 1

#define USB_DT_DEVICE 0x01
#define USB_DT_CONFIG 0x02
#define USB_DT_STRING 0x03
#define USB_DT_INTERFACE 0x04
#define USB_DT_ENDPOINT 0x05
#define USB_DT_DEVICE_QUALIFIER 0x06
#define USB_DT_OTHER_SPEED_CONFIG 0x07
#define USB_DT_DEBUG 0x0a
#define USB_DT_INTERFACE_ASSOC 0x0b
#define USB_DT_BOS 0x0f
#define USB_DT_DEVICE_CAPABILITY 0x10
#define USB_DT_ENDPOINT_COMPANION 0x30

#define USB_DEV_CAP_USB2_EXT 0x02
#define USB_DEV_CAP_SUPERSPEED 0x03

// The USB specification requires this bit in every configuration's attributes. A self-powered
// device that can wake the host has 0x80 | 0x40 | 0x20 = 0xe0.
#define USB_CFG_ATT_ONE (1 << 7)
#define USB_CFG_ATT_SELFPOWER (1 << 6)
#define USB_CFG_ATT_WAKEUP (1 << 5)

#define USB_ENDPOINT_XFER_CONTROL 0
#define USB_ENDPOINT_XFER_ISOC 1
#define USB_ENDPOINT_XFER_BULK 2
#define USB_ENDPOINT_XFER_INT 3
// Lies outside the two-bit range of real transfer types, so it can mark an endpoint that has none
// assigned.
#define USB_ENDPOINT_XFER_INVALID 255

#define USB_INTERFACE_INVALID 255

// Counts endpoints 1 to 15 in one direction. Endpoint 0 is left out because it has its own ep_ctl.
#define USB_MAX_ENDPOINTS 15
#define USB_MAX_INTERFACES 16

// The control endpoint's data buffer: the longest wLength a device takes.
#define USB_CTRL_BUF_SIZE 4096

// A control transfer runs from idle through setup, an optional data stage and the acknowledgement
// back to idle. The stage is kept in the device because each one arrives as a separate packet.
#define SETUP_STATE_IDLE 0
#define SETUP_STATE_SETUP 1
#define SETUP_STATE_DATA 2
#define SETUP_STATE_ACK 3
#define SETUP_STATE_PARAM 4

typedef struct USBBus USBBus;
typedef struct USBBusOps USBBusOps;
typedef struct USBPort USBPort;
typedef struct USBDevice USBDevice;
typedef struct USBPacket USBPacket;
typedef struct USBCombinedPacket USBCombinedPacket;
typedef struct USBEndpoint USBEndpoint;
typedef struct USBDesc USBDesc;
typedef struct USBDescID USBDescID;
typedef struct USBDescDevice USBDescDevice;
typedef struct USBDescConfig USBDescConfig;
typedef struct USBDescIfaceAssoc USBDescIfaceAssoc;
typedef struct USBDescIface USBDescIface;
typedef struct USBDescEndpoint USBDescEndpoint;
typedef struct USBDescOther USBDescOther;
typedef struct USBDescString USBDescString;
typedef struct USBDescMSOS USBDescMSOS;
typedef struct ZUVOSGList ZUVOSGList;
typedef struct MonitorHMP MonitorHMP;
typedef struct HumanReadableText HumanReadableText;

// Queued and asynchronous packets both count as in flight for usb_packet_is_inflight. The
// difference is who holds them: a queued one waits on its endpoint, an asynchronous one is with
// the device.
typedef enum USBPacketState {
    USB_PACKET_UNDEFINED = 0,
    USB_PACKET_SETUP,
    USB_PACKET_QUEUED,
    USB_PACKET_ASYNC,
    USB_PACKET_COMPLETE,
    USB_PACKET_CANCELED,
} USBPacketState;

struct USBEndpoint {
    uint8_t nr = 0;
    uint8_t pid = 0;
    uint8_t type = 0;
    uint8_t ifnum = 0;
    int max_packet_size = 0;
    int max_streams = 0;
    // Allows the device to hold several packets of this endpoint at once. Without it, later
    // packets wait in the queue until the one ahead has finished, which keeps their order.
    bool pipeline = false;
    // While set, queued packets are held back, so that data behind a failed packet isn't delivered
    // out of sequence.
    bool halted = false;
    USBDevice *dev = nullptr;
    // Links the packets themselves through USBPacket.queue and holds no copies, so a packet must
    // leave the queue before its memory is reused.
    ZTAILQ_HEAD(, USBPacket) queue = {};
};

enum USBDeviceFlags {
    USB_DEV_FLAG_IS_HOST = 0,
    USB_DEV_FLAG_MSOS_DESC_ENABLE,
    USB_DEV_FLAG_MSOS_DESC_IN_USE,
    USB_DEV_FLAG_IS_SCSI_STORAGE,
};

// A string that belongs to one device, such as a serial number, in contrast to the table in
// USBDesc that all devices of a model share.
struct USBDescString {
    uint8_t index = 0;
    char *str = nullptr;
    ZLIST_ENTRY(USBDescString) next = {};
};

struct USBDevice {
    DeviceState zdev = {};
    // The object's class, found once when the object is made: every packet
    // calls through it.
    struct USBDeviceClass *klass = nullptr;
    USBPort *port = nullptr;
    char *port_path = nullptr;
    char *serial = nullptr;
    void *opaque = nullptr;
    uint32_t flags = 0;
    char *pcap_filename = nullptr;
    FILE *pcap = nullptr;

    // The speed in use, one of the USB_SPEED_ numbers; speedmask is the set that the device
    // supports.
    int speed = 0;
    int speedmask = 0;
    // Zero until the host assigns an address. The new address may take effect only after the
    // status stage of SET_ADDRESS, since that stage is still sent to the old one.
    uint8_t addr = 0;
    char product_desc[32] = {};
    int auto_attach = 0;
    bool attached = false;

    int32_t state = 0;
    // The eight setup bytes, with multi-byte values in little-endian order. Bytes 6 and 7 hold the
    // data length, so 0x12, 0x00 means 18.
    uint8_t setup_buf[8] = {};
    // The length in a setup packet is 16 bits and can reach 65535, far beyond this buffer, so it
    // has to be checked before the data stage uses it.
    uint8_t data_buf[USB_CTRL_BUF_SIZE] = {};
    int32_t remote_wakeup = 0;
    int32_t setup_state = 0;
    int32_t setup_len = 0;
    // Position in the data stage, which moves from 0 to setup_len. An 18-byte reply over an 8-byte
    // endpoint goes 8, 16, 18 and takes three packets.
    int32_t setup_index = 0;

    USBEndpoint ep_ctl = {};
    // Indexed by endpoint number less one; usb_ep_get does the conversion.
    USBEndpoint ep_in[USB_MAX_ENDPOINTS] = {};
    USBEndpoint ep_out[USB_MAX_ENDPOINTS] = {};

    ZLIST_HEAD(, USBDescString) strings = {};
    const USBDesc *usb_desc = nullptr;
    // The descriptor for the speed in use, one of the full, high and super entries of usb_desc. It
    // has to be chosen again when the speed changes, because packet sizes and configurations
    // differ between them.
    const USBDescDevice *device = nullptr;
    // The device descriptor of `device` as sent, built when `device` is
    // chosen (none while no speed's descriptor is chosen).
    uint8_t device_desc[18] = {};
    uint8_t device_desc_len = 0;

    // The value the host selected, with zero for unconfigured; it is matched against
    // bConfigurationValue and isn't an index into confs.
    int configuration = 0;
    int ninterfaces = 0;
    // Indexed by interface number, as is ifaces, so a number from a request must be below
    // USB_MAX_INTERFACES before it is used here. The two arrays have to change together, or the
    // alternate setting reported and the endpoints in use would disagree.
    int altsetting[USB_MAX_INTERFACES] = {};
    const USBDescConfig *config = nullptr;
    const USBDescIface *ifaces[USB_MAX_INTERFACES] = {};
};

// Every hook starts null and a model fills in those it needs. The inline wrappers for control and
// data test for that and otherwise leave the packet as it was, so its status is then whatever the
// caller had set.
typedef struct USBDeviceClass {
    DeviceClass parent_class = {};
    void (*realize)(USBDevice *dev, Error **errp) = nullptr;
    void (*unrealize)(USBDevice *dev) = nullptr;
    USBDevice *(*find_device)(USBDevice *dev, uint8_t addr) = nullptr;
    void (*cancel_packet)(USBDevice *dev, USBPacket *p) = nullptr;
    void (*handle_attach)(USBDevice *dev) = nullptr;
    void (*handle_reset)(USBDevice *dev) = nullptr;
    void (*handle_control)(USBDevice *dev, USBPacket *p, int request, int value, int index,
                           int length, uint8_t *data) = nullptr;
    void (*handle_data)(USBDevice *dev, USBPacket *p) = nullptr;
    void (*set_interface)(USBDevice *dev, int interface, int alt_old, int alt_new) = nullptr;
    void (*flush_ep_queue)(USBDevice *dev, USBEndpoint *ep) = nullptr;
    void (*ep_stopped)(USBDevice *dev, USBEndpoint *ep) = nullptr;
    int (*alloc_streams)(USBDevice *dev, USBEndpoint **eps, int nr_eps, int streams) = nullptr;
    void (*free_streams)(USBDevice *dev, USBEndpoint **eps, int nr_eps) = nullptr;
    const char *product_desc = nullptr;
    const USBDesc *usb_desc = nullptr;
    bool attached_settable = false;
} USBDeviceClass;

DECLARE_OBJ_CHECKERS(USBDevice, USBDeviceClass, USB_DEVICE, TYPE_USB_DEVICE)

typedef struct USBPortOps {
    // The port's owner, a host controller or a hub, supplies these hooks and can find its own
    // state through USBPort.opaque.
    void (*attach)(USBPort *port) = nullptr;
    void (*detach)(USBPort *port) = nullptr;
    void (*child_detach)(USBPort *port, USBDevice *child) = nullptr;
    void (*wakeup)(USBPort *port) = nullptr;
    void (*complete)(USBPort *port, USBPacket *p) = nullptr;
} USBPortOps;

struct USBPort {
    USBDevice *dev = nullptr;
    int speedmask = 0;
    // Number of hubs between the root and this port, which lets the USB limit on nesting depth be
    // enforced.
    int hubcount = 0;
    // Port numbers from the root joined by dots: 1.2.3 is port 3 of a hub on port 2 of a hub on
    // root port 1. The terminating NUL counts towards the 16 bytes.
    char path[16] = {};
    const USBPortOps *ops = nullptr;
    void *opaque = nullptr;
    int index = 0;
    ZTAILQ_ENTRY(USBPort) next = {};
};

struct USBPacket {
    int pid = 0;
    // Set by the submitter and used as the key of usb_ep_find_packet_by_id, so it should be unique
    // among the packets waiting on one endpoint.
    uint64_t id = 0;
    USBEndpoint *ep = nullptr;
    unsigned int stream = 0;
    ZUVOIOVector iov;
    uint64_t parameter = 0;
    // A short IN packet must then stop the packets behind it, where it would otherwise be a normal
    // end of the data.
    bool short_not_ok = false;
    bool int_req = false;
    int status = 0;
    // Serves as both result and cursor: each copy starts at this offset and moves it on. Copies of
    // 13 and 5 bytes into an empty packet leave 18.
    int actual_length = 0;
    USBPacketState state = USB_PACKET_UNDEFINED;
    // Set while the packet belongs to a group. Sizes and copies then refer to the group's joined
    // buffer, as usb_packet_size shows.
    USBCombinedPacket *combined = nullptr;
    ZTAILQ_ENTRY(USBPacket) queue = {};
    // A separate link from queue, because a grouped packet is on its endpoint's queue and in its
    // group's list at the same time.
    ZTAILQ_ENTRY(USBPacket) combined_entry = {};
};

// Presents several IN packets to the device as one large transfer. The iov strings their buffers
// together, and completion has to share the received bytes out among the packets again. The
// members stay separate packets for the host controller.
struct USBCombinedPacket {
    USBPacket *first = nullptr;
    ZTAILQ_HEAD(, USBPacket) packets = {};
    ZUVOIOVector iov;
};

struct USBBusOps {
    // Lets another controller's ports join this bus, portcount of them from firstport on. A bus
    // that takes no companions leaves it null.
    void (*register_companion)(USBBus *bus, USBPort *ports[], uint32_t portcount,
                               uint32_t firstport, Error **errp) = nullptr;
    void (*wakeup_endpoint)(USBBus *bus, USBEndpoint *ep, unsigned int stream) = nullptr;
};

struct USBBus {
    BusState zbus = {};
    const USBBusOps *ops = nullptr;
    int busnr = 0;
    // The two counters give the lengths of the free and used lists. A port that moves between the
    // lists must change both counters as well.
    int nfree = 0;
    int nused = 0;
    ZTAILQ_HEAD(, USBPort) free = {};
    ZTAILQ_HEAD(, USBPort) used = {};
    ZTAILQ_ENTRY(USBBus) next = {};
};

DECLARE_INSTANCE_CHECKER(USBBus, USB_BUS, TYPE_USB_BUS)

// Descriptor tables, constant per model.
struct USBDescID {
    uint16_t idVendor = 0;
    uint16_t idProduct = 0;
    uint16_t bcdDevice = 0;
    // This and the next two are string table indexes; zero means that there is no such string.
    uint8_t iManufacturer = 0;
    uint8_t iProduct = 0;
    uint8_t iSerialNumber = 0;
};

struct USBDescDevice {
    // Binary-coded decimal, so 0x0200 stands for USB 2.0.
    uint16_t bcdUSB = 0;
    uint8_t bDeviceClass = 0;
    uint8_t bDeviceSubClass = 0;
    uint8_t bDeviceProtocol = 0;
    // In bytes up to high speed, but an exponent at super speed, where 9 means 2^9 = 512.
    uint8_t bMaxPacketSize0 = 0;
    uint8_t bNumConfigurations = 0;
    const USBDescConfig *confs = nullptr;
};

struct USBDescConfig {
    uint8_t bNumInterfaces = 0;
    uint8_t bConfigurationValue = 0;
    uint8_t iConfiguration = 0;
    uint8_t bmAttributes = 0;
    // In units of 2 mA up to high speed, so 50 asks for 100 mA; at super speed the unit is 8 mA.
    uint8_t bMaxPower = 0;
    uint8_t nif_groups = 0;
    const USBDescIfaceAssoc *if_groups = nullptr;
    // Counts the entries of ifs, where each alternate setting has its own. One interface with two
    // settings gives nif 2 but bNumInterfaces 1. Interfaces listed inside if_groups are counted
    // there.
    uint8_t nif = 0;
    const USBDescIface *ifs = nullptr;
};

struct USBDescIfaceAssoc {
    uint8_t bFirstInterface = 0;
    uint8_t bInterfaceCount = 0;
    uint8_t bFunctionClass = 0;
    uint8_t bFunctionSubClass = 0;
    uint8_t bFunctionProtocol = 0;
    uint8_t iFunction = 0;
    uint8_t nif = 0;
    const USBDescIface *ifs = nullptr;
};

struct USBDescIface {
    uint8_t bInterfaceNumber = 0;
    uint8_t bAlternateSetting = 0;
    // Also the length of eps. Endpoint 0 is not part of it.
    uint8_t bNumEndpoints = 0;
    uint8_t bInterfaceClass = 0;
    uint8_t bInterfaceSubClass = 0;
    uint8_t bInterfaceProtocol = 0;
    uint8_t iInterface = 0;
    uint8_t ndesc = 0;
    const USBDescOther *descs = nullptr;
    const USBDescEndpoint *eps = nullptr;
};

struct USBDescEndpoint {
    // Bit 7 is the direction and the low four bits the number: 0x81 is IN endpoint 1, kept in
    // ep_in[0].
    uint8_t bEndpointAddress = 0;
    uint8_t bmAttributes = 0;
    uint16_t wMaxPacketSize = 0;
    // The unit depends on speed and type. A full-speed interrupt endpoint counts 1 ms frames,
    // while at high speed a value of 4 means 2^3 = 8 microframes, also 1 ms.
    uint8_t bInterval = 0;
    uint8_t bRefresh = 0;
    uint8_t bSynchAddress = 0;
    // Selects the longer audio form of the endpoint descriptor, nine bytes in place of seven,
    // which adds bRefresh and bSynchAddress.
    uint8_t is_audio = 0;
    // No length is stored beside this pointer, so the size has to come from the length byte with
    // which a USB descriptor starts.
    const uint8_t *extra = nullptr;
    // Additional packets in a burst, so zero means one packet at a time. This and the next two
    // fields go into the super-speed companion descriptor.
    uint8_t bMaxBurst = 0;
    uint8_t bmAttributes_super = 0;
    uint16_t wBytesPerInterval = 0;
};

struct USBDescOther {
    uint8_t length = 0;
    const uint8_t *data = nullptr;
};

struct USBDescMSOS {
    const char *CompatibleID = nullptr;
    const wchar_t *Label = nullptr;
    bool SelectiveSuspendEnabled = false;
};

// Has 256 entries so that any one-byte string index stays within the array; indexes without an
// initializer are null.
typedef const char *USBDescStrings[256];

struct USBDesc {
    USBDescID id = {};
    // A null entry here or in the next two means that the model has no descriptor for that speed,
    // so its speed mask must not offer it.
    const USBDescDevice *full = nullptr;
    const USBDescDevice *high = nullptr;
    const USBDescDevice *super = nullptr;
    const char *const *str = nullptr;
    const USBDescMSOS *msos = nullptr;
};

enum msos_prop_type {
    MSOS_REG_SZ = 1,
    MSOS_REG_EXPAND_SZ = 2,
    MSOS_REG_BINARY = 3,
    MSOS_REG_DWORD_LE = 4,
    MSOS_REG_DWORD_BE = 5,
    MSOS_REG_LINK = 6,
    MSOS_REG_MULTI_SZ = 7,
};

// Buses and ports.
void usb_bus_new(USBBus *bus, size_t bus_size, const USBBusOps *ops, DeviceState *host);
void usb_bus_release(USBBus *bus);
USBBus *usb_bus_find(int busnr);
void usb_register_port(USBBus *bus, USBPort *port, void *opaque, int index, const USBPortOps *ops,
                       int speedmask);
// Attaches the ports to the bus named by masterbus instead of one of the caller's own. The result
// must be checked, because after a failure the ports are on no bus.
[[nodiscard]] bool usb_register_companion(const char *masterbus, USBPort *ports[],
                                          uint32_t portcount, uint32_t firstport, void *opaque,
                                          const USBPortOps *ops, int speedmask, Error **errp);
void usb_port_location(USBPort *downstream, USBPort *upstream, int portnr);
void usb_unregister_port(USBBus *bus, USBPort *port);
// Comes before usb_device_attach, since a device needs a port to be attached to; teardown runs the
// other way, detach and then usb_release_port. There is no return value, so failure shows only
// through errp.
void usb_claim_port(USBDevice *dev, Error **errp);
void usb_release_port(USBDevice *dev);
void usb_device_attach(USBDevice *dev, Error **errp);
int usb_device_detach(USBDevice *dev);
void usb_check_attach(USBDevice *dev, Error **errp);
void usb_attach(USBPort *port);
void usb_detach(USBPort *port);
void usb_port_reset(USBPort *port);
void usb_device_reset(USBDevice *dev);
// Settles on the fastest speed both sides support. A full and high speed device (mask 6) on a low
// and full speed port (mask 3) shares 6 & 3 = 2, which is full speed.
void usb_pick_speed(USBPort *port);
void usb_wakeup(USBEndpoint *ep, unsigned int stream);
USBDevice *usb_find_device(USBPort *port, uint8_t addr);
// The speed mask as text ("full+high", "unknown") into BUF of LEN bytes.
void usb_mask_to_str(char *dest, size_t size, unsigned int speedmask);

USBBus *usb_bus_from_device(USBDevice *dev);
void usb_bus_dev_print(MonitorHMP *mon, DeviceState *zdev, int indent);
char *usb_get_dev_path(DeviceState *zdev);
char *usb_get_fw_dev_path(DeviceState *zdev);
HumanReadableText *zmp_x_query_usb(Error **errp);
void usb_legacy_register(const char *typename_, const char *usbdevice_name,
                         USBDevice *(*usbdevice_init)(void));
USBDevice *usbdevice_create(const char *driver);

extern const struct VMStateDescription vmstate_usb_device;

// Class operation wrappers.
USBDevice *usb_device_find_device(USBDevice *dev, uint8_t addr);
void usb_device_cancel_packet(USBDevice *dev, USBPacket *p);
void usb_device_handle_attach(USBDevice *dev);
void usb_device_handle_reset(USBDevice *dev);
// Every packet calls these: through the class found when the device was made.
inline void usb_device_handle_control(USBDevice *dev, USBPacket *p, int request, int val, int index,
                                      int length, uint8_t *data)
{
    if (dev->klass->handle_control) {
        dev->klass->handle_control(dev, p, request, val, index, length, data);
    }
}
inline void usb_device_handle_data(USBDevice *dev, USBPacket *p)
{
    if (dev->klass->handle_data) {
        dev->klass->handle_data(dev, p);
    }
}
void usb_device_set_interface(USBDevice *dev, int interface, int alt_old, int alt_new);
void usb_device_flush_ep_queue(USBDevice *dev, USBEndpoint *ep);
void usb_device_ep_stopped(USBDevice *dev, USBEndpoint *ep);
int usb_device_alloc_streams(USBDevice *dev, USBEndpoint **eps, int nr_eps, int streams);
void usb_device_free_streams(USBDevice *dev, USBEndpoint **eps, int nr_eps);
const char *usb_device_get_product_desc(USBDevice *dev);
const USBDesc *usb_device_get_usb_desc(USBDevice *dev);

// Packets.
void usb_packet_init(USBPacket *p);
void usb_packet_set_state(USBPacket *p, USBPacketState state);
bool usb_packet_check_state(USBPacket *p, USBPacketState expected);
const char *usb_packet_state_name(USBPacketState state);
// Prepares the packet for one transfer and must come before its buffers are added. A packet in
// flight must not be set up again, as its endpoint queue or device still refers to it.
void usb_packet_setup(USBPacket *p, int pid, USBEndpoint *ep, unsigned int stream, uint64_t id,
                      bool short_not_ok, bool int_req);
inline void usb_packet_addbuf(USBPacket *p, void *ptr, size_t len)
{
    zuvo_iovec_add(&p->iov, ptr, len);
}
// Each successful mapping needs a matching usb_packet_unmap once the transfer ends. On failure the
// packet has no complete buffer and must not be submitted.
[[nodiscard]] int usb_packet_map(USBPacket *p, ZUVOSGList *sgl);
void usb_packet_unmap(USBPacket *p, ZUVOSGList *sgl);
// Copies to an IN packet or from a SETUP/OUT one, after its actual_length.
void usb_packet_copy_iov(USBPacket *p, void *ptr, size_t bytes);
inline void usb_packet_copy(USBPacket *p, void *ptr, size_t bytes)
{
    // Most packets have one buffer of their own that holds the copy; the
    // rest, and any fault the checks report, go the long way.
    const ZUVOIOVector *iov = &p->iov;
    // The sign is tested before the cast, because a negative length would turn into a huge size.
    // With 60 of 64 bytes used, a copy of 4 stays on this path, while one of 8 would reach 68 and
    // goes to usb_packet_copy_iov.
    if (!p->combined && iov->niov == 1 && p->actual_length >= 0 &&
        static_cast<size_t>(p->actual_length) + bytes <= iov->size) [[likely]] {
        char *base = static_cast<char *>(iov->iov[0].iov_base) + p->actual_length;
        // The token sets the direction: an IN packet is filled from ptr, while OUT and SETUP
        // packets are read into it. Any other token falls through to the general routine.
        if (p->pid == USB_TOKEN_IN) {
            memcpy(base, ptr, bytes);
            p->actual_length += static_cast<int>(bytes);
            return;
        }
        if (p->pid == USB_TOKEN_OUT || p->pid == USB_TOKEN_SETUP) {
            memcpy(ptr, base, bytes);
            p->actual_length += static_cast<int>(bytes);
            return;
        }
    }
    usb_packet_copy_iov(p, ptr, bytes);
}
void usb_packet_skip(USBPacket *p, size_t bytes);
inline size_t usb_packet_size(USBPacket *p)
{
    // A grouped packet reports the size of the whole group, so code that needs the room in this
    // packet alone has to read p->iov.size.
    return p->combined ? p->combined->iov.size : p->iov.size;
}
void usb_packet_cleanup(USBPacket *p);
static inline bool usb_packet_is_inflight(USBPacket *p)
{
    return p->state == USB_PACKET_QUEUED || p->state == USB_PACKET_ASYNC;
}

void usb_handle_packet(USBDevice *dev, USBPacket *p);
void usb_packet_complete(USBDevice *dev, USBPacket *p);
// Finishes just this packet, whereas usb_packet_complete also deals with the ones waiting behind
// it on the endpoint.
void usb_packet_complete_one(USBDevice *dev, USBPacket *p);
// For a packet still in flight. Cancel it before its memory or buffers are released, or the device
// could complete it into storage already reused.
void usb_cancel_packet(USBPacket *p);
void usb_generic_async_ctrl_complete(USBDevice *s, USBPacket *p);

void usb_ep_combine_input_packets(USBEndpoint *ep);
void usb_combined_input_packet_complete(USBDevice *dev, USBPacket *p);
void usb_combined_packet_cancel(USBDevice *dev, USBPacket *p);

// Endpoints.
void usb_ep_init(USBDevice *dev);
void usb_ep_reset(USBDevice *dev);
void usb_ep_dump(USBDevice *dev);
inline USBEndpoint *usb_ep_get(USBDevice *dev, int pid, int ep)
{
    assert(dev != nullptr);
    // Endpoint 0 serves both directions, so pid isn't looked at and a SETUP token is accepted
    // here. For any other endpoint that token would trip the assertion below.
    if (ep == 0) {
        return &dev->ep_ctl;
    }
    assert(pid == USB_TOKEN_IN || pid == USB_TOKEN_OUT);
    assert(ep > 0 && ep <= USB_MAX_ENDPOINTS);
    // IN endpoint 2 is ep_in[1] and the highest number, 15, is index 14.
    return pid == USB_TOKEN_IN ? &dev->ep_in[ep - 1] : &dev->ep_out[ep - 1];
}
uint8_t usb_ep_get_type(USBDevice *dev, int pid, int ep);
void usb_ep_set_type(USBDevice *dev, int pid, int ep, uint8_t type);
void usb_ep_set_ifnum(USBDevice *dev, int pid, int ep, uint8_t ifnum);
// Takes the descriptor field undecoded: bits 0 to 10 are the size and bits 11 and 12 the extra
// transactions per microframe. A raw 0x1400 is 1024 bytes with two extra, 3072 in total.
void usb_ep_set_max_packet_size(USBDevice *dev, int pid, int ep, uint16_t raw);
// The raw value is the attribute byte of the super-speed companion, whose low five bits are an
// exponent: 4 means 16 streams and 0 means none.
void usb_ep_set_max_streams(USBDevice *dev, int pid, int ep, uint8_t raw);
void usb_ep_set_halted(USBDevice *dev, int pid, int ep, bool halted);
USBPacket *usb_ep_find_packet_by_id(USBDevice *dev, int pid, int ep, uint64_t id);

// Descriptors.
int usb_desc_device(const USBDescID *id, const USBDescDevice *dev, bool msos, uint8_t *dest,
                    size_t len);
int usb_desc_device_qualifier(const USBDescDevice *dev, uint8_t *dest, size_t len);
// The total length in a configuration descriptor covers all interfaces and endpoints after it, so
// it is known only once those have been written.
int usb_desc_config(const USBDescConfig *conf, int flags, uint8_t *dest, size_t len);
int usb_desc_iface_group(const USBDescIfaceAssoc *iad, int flags, uint8_t *dest, size_t len);
int usb_desc_iface(const USBDescIface *iface, int flags, uint8_t *dest, size_t len);
int usb_desc_endpoint(const USBDescEndpoint *ep, int flags, uint8_t *dest, size_t len);
int usb_desc_other(const USBDescOther *desc, uint8_t *dest, size_t len);
int usb_desc_msos(const USBDesc *desc, USBPacket *p, int index, uint8_t *dest, size_t len);
// Index 0 is the list of language codes, not text. Other strings are sent as UTF-16 after a
// two-byte header, so a two-letter string takes 6 bytes, and the one-byte length field limits a
// string to 126 units.
int usb_desc_string(USBDevice *dev, int index, uint8_t *dest, size_t len);
int usb_desc_bos(const USBDesc *desc, uint8_t *dest, size_t len);

void usb_desc_create_serial(USBDevice *dev);
void usb_desc_init(USBDevice *dev);
void usb_desc_attach(USBDevice *dev);
void usb_desc_setdefaults(USBDevice *dev);
void usb_desc_set_string(USBDevice *dev, uint8_t index, const char *str);
const char *usb_desc_get_string(USBDevice *dev, uint8_t index);
int usb_desc_set_interface(USBDevice *dev, int index, int value);
// The high byte of value is the descriptor type and the low byte its index: 0x0302 asks for string
// 2.
int usb_desc_get_descriptor(USBDevice *dev, USBPacket *p, int value, uint8_t *dest, size_t len);
int usb_desc_handle_control(USBDevice *dev, USBPacket *p, int request, int value, int index,
                            int length, uint8_t *data);

// Capture files: the stream is opened at realize and records each packet.
[[nodiscard]] bool usb_pcap_open(USBDevice *dev, Error **errp);
// Writes the capture file's header.
void usb_pcap_init(FILE *f);
void usb_pcap_close(USBDevice *dev);
void usb_pcap_ctrl_record(USBPacket *p, bool setup);
void usb_pcap_data_record(USBPacket *p, bool setup);
// Every packet passes here; only a device with a capture file records.
inline void usb_pcap_ctrl(USBPacket *p, bool setup)
{
    // Reads through the packet's endpoint and device without a null check, so the packet must have
    // been set up with an endpoint first.
    if (p->ep->dev->pcap) [[unlikely]] {
        usb_pcap_ctrl_record(p, setup);
    }
}
inline void usb_pcap_data(USBPacket *p, bool setup)
{
    // Endpoint 0 is excluded because control transfers are recorded through usb_pcap_ctrl; without
    // this test they could appear twice in the capture.
    if (p->ep->dev->pcap && p->ep->nr != 0) [[unlikely]] {
        usb_pcap_data_record(p, setup);
    }
}
