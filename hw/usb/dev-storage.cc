// USB mass storage over the bulk-only transport: each command block
// wrapper the guest sends on the bulk OUT endpoint becomes a SCSI request
// on the device's own bus, the data phase moves between the bulk
// endpoints and the request's buffer, and a status wrapper ends the
// command.  "usb-storage" carries one disk made from its "drive";
// "usb-bot" is the bare transport, whose LUNs the user adds.
#include "util/osdep.h"
#include "hw/usb/usb.h"
#include "hw/block/block.h"
#include "hw/core/zdev-properties.h"
#include "hw/scsi/scsi.h"
#include "migration/vmstate.h"
#include "block/block-backend.h"
#include "system/bootdevice.h"
#include "util/error-report.h"
#include "util/error.h"
#include "util/bitops.h"
#include "util/log.h"
#include "util/module.h"
#include "zapi/visitor.h"
#include "trace/trace-hw_usb.h"

// Runs the bulk-only transport as a state machine: mode goes from command to data out or data in,
// then to status and back. usb_msd_handle_data acts on a guest packet by phase and endpoint; a
// packet that cannot finish yet is parked, and the SCSI callbacks complete it later. data_len
// counts what the guest still expects to move, scsi_len what is left in the SCSI buffer, and the
// two may disagree. There is one current request and one parked packet at most, and a device reset
// clears both. The two device types share all this and differ in realize, bus limits and
// properties.
#define TYPE_USB_STORAGE_DEV "usb-storage-dev"
#define TYPE_USB_STORAGE "usb-storage"
#define TYPE_USB_BOT "usb-bot"

namespace
{

// The values go into the saved state, and usb_msd_post_load takes USB_MSDM_CSW as the largest
// valid one, so a new phase cannot simply be inserted.
enum USBMSDMode : uint32_t {
    USB_MSDM_CBW = 0,
    USB_MSDM_DATAOUT = 1,
    USB_MSDM_DATAIN = 2,
    USB_MSDM_CSW = 3,
};

constexpr uint32_t CBW_SIGNATURE = 0x43425355; // "USBC"
constexpr uint32_t CSW_SIGNATURE = 0x53425355; // "USBS"
// Wire sizes are spelled out because the structs below may contain padding. 31 is 15 bytes of
// header and 16 of command; 13 is three 4-byte fields and a status byte.
constexpr size_t CBW_SIZE = 31;
constexpr size_t CSW_SIZE = 13;

// Class and standard requests, bmRequestType in the high byte.
constexpr int MSD_BULK_ONLY_RESET = 0x21ff;
constexpr int MSD_GET_MAX_LUN = 0xa1fe;
constexpr int MSD_CLEAR_ENDPOINT_FEATURE = 0x0201;

// The wrappers travel little-endian; fields are held as numbers.
uint32_t ld_le32(const uint8_t *p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void st_le32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; i++) {
        p[i] = uint8_t(v >> (8 * i));
    }
}

// Doubles as a state flag: it is all zero while no status is pending, and a nonzero residue tells
// the data phase that the command ended with data still owed.
struct usb_msd_csw {
    uint32_t sig;
    uint32_t tag;
    uint32_t residue;
    uint8_t status;
};

struct usb_msd_cbw {
    uint32_t sig;
    uint32_t tag;
    uint32_t data_len;
    uint8_t flags;
    uint8_t lun;
    uint8_t cmd_len;
    uint8_t cmd[16];
};

struct MSDState {
    USBDevice dev = {};
    uint32_t mode = USB_MSDM_CBW;
    // scsi_off and scsi_len mark the part of the request's buffer not yet copied; scsi_len is 0
    // until the SCSI side offers a chunk.
    uint32_t scsi_off = 0;
    uint32_t scsi_len = 0;
    // Starts as the length in the command wrapper and falls with copied and skipped bytes; what is
    // left at completion becomes the residue.
    uint32_t data_len = 0;
    usb_msd_csw csw = {};
    // Holds one reference, from scsi_req_new or usb_msd_load_request, which completion or
    // cancellation drops.
    SCSIRequest *req = nullptr;
    SCSIBus bus = {};
    USBPacket *packet = nullptr;
    BlockConf conf = {};
    bool removable = false;
    bool commandlog = false;
    // Set at the end of the usb-storage realize and left nullptr on usb-bot; the bootindex setter
    // tests for that.
    SCSIDevice *scsi_dev = nullptr;
    bool needs_reset = false;
};

MSDState *USB_STORAGE_DEV(void *obj)
{
    return OBJECT_CHECK(MSDState, obj, TYPE_USB_STORAGE_DEV);
}

// These numbers index desc_strings, so both lists must keep the same order: STR_CONFIG_FULL is 4
// and picks the full speed text.
enum {
    STR_MANUFACTURER = 1,
    STR_PRODUCT,
    STR_SERIALNUMBER,
    STR_CONFIG_FULL,
    STR_CONFIG_HIGH,
    STR_CONFIG_SUPER,
};

const char *const desc_strings[256] = {
    nullptr,
    "ZUVO",
    "ZUVO USB HARDDRIVE",
    "1",
    "Full speed config (usb 1.1)",
    "High speed config (usb 2.0)",
    "Super speed config (usb 3.0)",
};

// The descriptor set: one configuration with one interface of two bulk
// endpoints, at full, high and super speed.
struct MSDDescSet {
    // The first index is the speed (full, high, super), the second the endpoint (IN, OUT). Once
    // built, the members point at one another, so the object must not be moved or copied.
    USBDescEndpoint eps[3][2] = {};
    USBDescIface ifaces[3] = {};
    USBDescConfig confs[3] = {};
    USBDescDevice devs[3] = {};
    USBDesc desc = {};
} msd_desc;

void build_desc(MSDDescSet &d)
{
    static const struct {
        uint16_t bcd_usb;
        // For super speed this is an exponent: 9 means 2^9 = 512 bytes, while 8 and 64 are plain
        // sizes.
        uint8_t mps0;
        uint8_t iconf;
        uint16_t ep_size;
    } speeds[3] = {
        {0x0200, 8, STR_CONFIG_FULL, 64},
        {0x0200, 64, STR_CONFIG_HIGH, 512},
        {0x0300, 9, STR_CONFIG_SUPER, 1024},
    };
    for (int s = 0; s < 3; s++) {
        for (int e = 0; e < 2; e++) {
            USBDescEndpoint &ep = d.eps[s][e];
            // Gives addresses 0x81 and 0x02; usb_msd_handle_data tests for the same numbers, 1 for
            // IN and 2 for OUT.
            ep.bEndpointAddress = e == 0 ? (USB_DIR_IN | 0x01) : (USB_DIR_OUT | 0x02);
            ep.bmAttributes = USB_ENDPOINT_XFER_BULK;
            ep.wMaxPacketSize = speeds[s].ep_size;
            if (s == 2) {
                ep.bMaxBurst = 15;
            }
        }
        USBDescIface &ifc = d.ifaces[s];
        ifc.bInterfaceNumber = 0;
        ifc.bNumEndpoints = 2;
        ifc.bInterfaceClass = 0x08; // mass storage
        ifc.bInterfaceSubClass = 0x06; // SCSI
        ifc.bInterfaceProtocol = 0x50; // bulk only
        ifc.eps = d.eps[s];

        USBDescConfig &conf = d.confs[s];
        conf.bNumInterfaces = 1;
        conf.bConfigurationValue = 1;
        conf.iConfiguration = speeds[s].iconf;
        conf.bmAttributes = USB_CFG_ATT_ONE | USB_CFG_ATT_SELFPOWER;
        conf.bMaxPower = 0;
        conf.nif = 1;
        conf.ifs = &ifc;

        USBDescDevice &dev = d.devs[s];
        dev.bcdUSB = speeds[s].bcd_usb;
        dev.bMaxPacketSize0 = speeds[s].mps0;
        dev.bNumConfigurations = 1;
        dev.confs = &conf;
    }
    d.desc.id.idVendor = 0x46f4;
    d.desc.id.idProduct = 0x0001;
    d.desc.id.bcdDevice = 0;
    d.desc.id.iManufacturer = STR_MANUFACTURER;
    d.desc.id.iProduct = STR_PRODUCT;
    d.desc.id.iSerialNumber = STR_SERIALNUMBER;
    d.desc.full = &d.devs[0];
    d.desc.high = &d.devs[1];
    d.desc.super = &d.devs[2];
    d.desc.str = desc_strings;
}

// Needs a parked packet. On return s->packet may already hold another one, so callers must not go
// on using the old pointer.
void usb_msd_packet_complete(MSDState *s, int status)
{
    USBPacket *p = s->packet;
    // Forget the packet before completing it: completion may queue the
    // next one straight away.
    trace_usb_msd_packet_complete();
    s->packet = nullptr;
    p->status = status;
    usb_packet_complete(&s->dev, p);
}

void usb_msd_fatal_error(MSDState *s)
{
    trace_usb_msd_fatal_error();
    if (s->packet) {
        usb_msd_packet_complete(s, USB_RET_STALL);
    }
    // Every data packet stalls from now on, until the guest resets.
    s->needs_reset = true;
}

// The room left in P.
size_t packet_room(USBPacket *p)
{
    return p->iov.size - size_t(p->actual_length);
}

// Moves the smaller of packet room and remaining chunk. With room for 64 and both lengths at 512,
// it copies 64 bytes and leaves scsi_off at 64 and both lengths at 448.
void usb_msd_copy_data(MSDState *s, USBPacket *p)
{
    uint32_t len = uint32_t(packet_room(p));
    if (len > s->scsi_len) {
        len = s->scsi_len;
    }
    uint8_t *buf = scsi_req_get_buf(s->req);
    usb_packet_copy(p, buf + s->scsi_off, len);
    s->scsi_len -= len;
    s->scsi_off += len;
    // Clamped at 0, because the SCSI side may offer more than the guest announced.
    s->data_len -= len < s->data_len ? len : s->data_len;
    if (s->scsi_len == 0 || s->data_len == 0) {
        // Has to come last: continuing the request can run transfer_data or command_complete
        // before it returns, and these rewrite the counters, the mode and s->req.
        scsi_req_continue(s->req);
    }
}

// Wipes the status once sent, since usb_msd_handle_cbw asserts a zero residue for the next
// command. Setting the mode is left to the caller.
void usb_msd_send_status(MSDState *s, USBPacket *p)
{
    trace_usb_msd_send_status(s->csw.status, s->csw.tag, int(p->iov.size));
    assert(s->csw.sig == CSW_SIGNATURE);
    uint8_t out[CSW_SIZE];
    st_le32(out, s->csw.sig);
    st_le32(out + 4, s->csw.tag);
    st_le32(out + 8, s->csw.residue);
    out[12] = s->csw.status;
    size_t len = p->iov.size < CSW_SIZE ? p->iov.size : CSW_SIZE;
    usb_packet_copy(p, out, len);
    s->csw = {};
}

// The rest of P is not used: skipped on OUT, zero-filled on IN; the data
// still owed drops by as much, and at 0 the status phase begins.
void usb_msd_skip_rest(MSDState *s, USBPacket *p)
{
    size_t len = packet_room(p);
    usb_packet_skip(p, len);
    // With 100 bytes owed, a first 64-byte packet leaves 36 and a second leaves 0, which opens the
    // status phase.
    s->data_len -= len < s->data_len ? uint32_t(len) : s->data_len;
    if (s->data_len == 0) {
        s->mode = USB_MSDM_CSW;
    }
}

// The SCSI layer calls this when len bytes are ready in the buffer or wanted there. Without a
// parked packet the chunk waits for the guest's next one.
void usb_msd_transfer_data(SCSIRequest *req, uint32_t len)
{
    MSDState *s = USB_STORAGE_DEV(req->bus->zbus.parent);
    USBPacket *p = s->packet;

    // Both sides are booleans, so this fires when just one of guest and command means to write,
    // such as a read command sent with an OUT data phase.
    if ((s->mode == USB_MSDM_DATAOUT) != (req->cmd.mode == SCSI_XFER_TO_DEV)) {
        usb_msd_fatal_error(s);
        return;
    }
    s->scsi_len = len;
    s->scsi_off = 0;
    if (p) {
        usb_msd_copy_data(s, p);
        // Read again because copying may have run the command to its end, which completes the
        // packet and clears s->packet.
        p = s->packet;
        if (p && packet_room(p) == 0) {
            usb_msd_packet_complete(s, USB_RET_SUCCESS);
        }
    }
}

void usb_msd_command_complete(SCSIRequest *req, size_t)
{
    MSDState *s = USB_STORAGE_DEV(req->bus->zbus.parent);
    USBPacket *p = s->packet;

    trace_usb_msd_cmd_complete(req->status, req->tag);
    s->csw.sig = CSW_SIGNATURE;
    s->csw.tag = req->tag;
    // Taken before any skipping, so the guest learns the true shortfall: asked for 512 bytes and
    // given 36, it gets a zero-filled rest and a residue of 476.
    s->csw.residue = s->data_len;
    s->csw.status = req->status != 0;

    if (p) {
        if (s->data_len == 0) {
            if (s->mode == USB_MSDM_DATAOUT || s->mode == USB_MSDM_CSW) {
                // The parked packet is the status read.
                usb_msd_send_status(s, p);
                s->mode = USB_MSDM_CBW;
            } else {
                // In the data-in phase the parked packet carried the last data; the status goes
                // out with the next IN packet.
                s->mode = USB_MSDM_CSW;
            }
        } else if (s->mode == USB_MSDM_CSW) {
            usb_msd_send_status(s, p);
            s->mode = USB_MSDM_CBW;
        } else {
            usb_msd_skip_rest(s, p);
        }
        usb_msd_packet_complete(s, USB_RET_SUCCESS);
    } else if (s->data_len == 0) {
        s->mode = USB_MSDM_CSW;
    }
    scsi_req_unref(s->req);
    s->req = nullptr;
}

// Callers of scsi_req_cancel rely on this to leave s->req at nullptr. It stores a failed status
// for the cancelled tag and sets scsi_len to 0, so that nothing more is copied from the released
// request.
void usb_msd_request_cancelled(SCSIRequest *req)
{
    MSDState *s = USB_STORAGE_DEV(req->bus->zbus.parent);

    trace_usb_msd_cmd_cancel(req->tag);
    if (req == s->req) {
        s->csw.sig = CSW_SIGNATURE;
        s->csw.tag = req->tag;
        s->csw.status = 1; // error
        scsi_req_unref(s->req);
        s->req = nullptr;
        s->scsi_len = 0;
    }
}

// Cancelling comes first because it writes a status into csw, which must then be wiped. Both
// realize functions call this too, for the initial state.
void usb_msd_handle_reset(USBDevice *dev)
{
    MSDState *s = USB_STORAGE_DEV(dev);

    trace_usb_msd_reset();
    if (s->req) {
        scsi_req_cancel(s->req);
    }
    assert(s->req == nullptr);
    if (s->packet) {
        usb_msd_packet_complete(s, USB_RET_STALL);
    }
    s->csw = {};
    s->mode = USB_MSDM_CBW;
    s->needs_reset = false;
}

void usb_msd_handle_control(USBDevice *dev, USBPacket *p, int request, int value, int index,
                            int length, uint8_t *data)
{
    MSDState *s = USB_STORAGE_DEV(dev);
    if (usb_desc_handle_control(dev, p, request, value, index, length, data) >= 0) {
        return;
    }
    switch (request) {
    case MSD_CLEAR_ENDPOINT_FEATURE:
        break;
    case MSD_BULK_ONLY_RESET:
        // Bulk-only mass storage reset: back to waiting for a command.  A
        // command still in flight, or a status not yet read, would be
        // taken for the next command's: both go.
        if (s->req) {
            scsi_req_cancel(s->req);
        }
        // Must follow the cancel, which has just stored a failed status for the old tag.
        s->csw = {};
        s->mode = USB_MSDM_CBW;
        break;
    case MSD_GET_MAX_LUN: {
        // Get max LUN: the highest n with LUNs 1..n all present at
        // exactly that LUN.
        int maxlun = 0;
        // With LUNs 0, 1 and 3 present the answer is 1. The LUN is compared because the lookup may
        // return a device at a different one.
        for (;;) {
            SCSIDevice *sd = scsi_device_find(&s->bus, 0, 0, maxlun + 1);
            if (!sd || int(sd->lun) != maxlun + 1) {
                break;
            }
            maxlun++;
        }
        trace_usb_msd_maxlun(maxlun);
        data[0] = uint8_t(maxlun);
        p->actual_length = 1;
        break;
    }
    default:
        p->status = USB_RET_STALL;
        break;
    }
}

void usb_msd_cancel_io(USBDevice *dev, USBPacket *p)
{
    MSDState *s = USB_STORAGE_DEV(dev);
    assert(s->packet == p);
    // Cleared before the cancel, so that no SCSI callback completes a packet the controller is
    // taking back.
    s->packet = nullptr;
    if (s->req) {
        scsi_req_cancel(s->req);
    }
}

void usb_msd_park(MSDState *s, USBPacket *p)
{
    trace_usb_msd_packet_async();
    s->packet = p;
    p->status = USB_RET_ASYNC;
}

// A command block wrapper: checked in full before anything of it is used.
void usb_msd_handle_cbw(MSDState *s, USBPacket *p)
{
    uint8_t raw[CBW_SIZE];
    if (p->iov.size != CBW_SIZE) {
        error_report("usb-msd: Bad CBW size");
        p->status = USB_RET_STALL;
        return;
    }
    usb_packet_copy(p, raw, CBW_SIZE);
    usb_msd_cbw cbw;
    cbw.sig = ld_le32(raw);
    cbw.tag = ld_le32(raw + 4);
    cbw.data_len = ld_le32(raw + 8);
    cbw.flags = raw[12];
    cbw.lun = raw[13];
    cbw.cmd_len = raw[14];
    memcpy(cbw.cmd, raw + 15, sizeof(cbw.cmd));
    if (cbw.sig != CBW_SIGNATURE) {
        error_report("usb-msd: Bad signature %08x", cbw.sig);
        p->status = USB_RET_STALL;
        return;
    }
    // The transport carries command blocks of 1 to 16 bytes.
    if (cbw.cmd_len == 0 || cbw.cmd_len > sizeof(cbw.cmd)) {
        zuvo_log_mask(LOG_GUEST_ERROR, "usb-msd: Bad command length %d\n", cbw.cmd_len);
        p->status = USB_RET_STALL;
        return;
    }
    SCSIDevice *scsi_dev = scsi_device_find(&s->bus, 0, 0, cbw.lun);
    if (!scsi_dev) {
        error_report("usb-msd: Bad LUN %d", cbw.lun);
        p->status = USB_RET_STALL;
        return;
    }
    uint32_t tag = cbw.tag;
    s->data_len = cbw.data_len;
    // The direction flag counts when there is data: a length of 0 goes straight to the status
    // phase whatever the flag says.
    if (s->data_len == 0) {
        s->mode = USB_MSDM_CSW;
    } else if (cbw.flags & 0x80) {
        s->mode = USB_MSDM_DATAIN;
    } else {
        s->mode = USB_MSDM_DATAOUT;
    }
    trace_usb_msd_cmd_submit(cbw.lun, tag, cbw.flags, cbw.cmd_len, s->data_len);
    // A residue left from the last command would make the data phase skip this command's packets.
    assert(s->csw.residue == 0);
    s->scsi_len = 0;
    // Phase and lengths are set by now, since the SCSI callbacks may run from within the enqueue
    // or continue calls below.
    s->req = scsi_req_new(scsi_dev, tag, cbw.lun, cbw.cmd, cbw.cmd_len, nullptr);
    if (s->commandlog) {
        scsi_req_print(s->req);
    }
    int32_t len = scsi_req_enqueue(s->req);
    if (len) {
        scsi_req_continue(s->req);
    }
}

// A case that returns has dealt with the packet; one that does not suit the phase or endpoint
// falls through to the stall at the end.
void usb_msd_handle_data(USBDevice *dev, USBPacket *p)
{
    MSDState *s = USB_STORAGE_DEV(dev);
    uint8_t devep = p->ep->nr;

    if (s->needs_reset) {
        p->status = USB_RET_STALL;
        return;
    }
    if (p->pid == USB_TOKEN_OUT && devep == 2) {
        switch (s->mode) {
        case USB_MSDM_CBW:
            usb_msd_handle_cbw(s, p);
            return;
        case USB_MSDM_DATAOUT:
            trace_usb_msd_data_out(int(p->iov.size), s->data_len);
            if (p->iov.size > s->data_len) {
                p->status = USB_RET_STALL;
                return;
            }
            if (s->scsi_len) {
                usb_msd_copy_data(s, p);
            }
            // The command has completed with data still owed, so the rest is swallowed to reach
            // the status phase.
            if (s->csw.residue) {
                usb_msd_skip_rest(s, p);
            }
            if (packet_room(p)) {
                usb_msd_park(s, p);
            }
            return;
        default:
            break;
        }
    } else if (p->pid == USB_TOKEN_IN && devep == 1) {
        switch (s->mode) {
        case USB_MSDM_DATAOUT:
            // In the write phase an IN packet is accepted once all data has arrived and the
            // command is still working; it must have room for the 13-byte status.
            if (s->data_len != 0 || p->iov.size < CSW_SIZE) {
                break;
            }
            // The status read waits for the write to finish.
            usb_msd_park(s, p);
            return;
        case USB_MSDM_CSW:
            if (p->iov.size < CSW_SIZE) {
                break;
            }
            // While the command runs there is no status yet; usb_msd_command_complete sends it
            // into the parked packet.
            if (s->req) {
                usb_msd_park(s, p);
            } else {
                usb_msd_send_status(s, p);
                s->mode = USB_MSDM_CBW;
            }
            return;
        case USB_MSDM_DATAIN:
            trace_usb_msd_data_in(int(p->iov.size), s->data_len, s->scsi_len);
            if (s->scsi_len) {
                usb_msd_copy_data(s, p);
            }
            if (s->csw.residue) {
                usb_msd_skip_rest(s, p);
            }
            // The mode is tested again because copying or skipping may have ended the data phase;
            // the packet then finishes short instead of waiting for data that will not come.
            if (packet_room(p) && s->mode == USB_MSDM_DATAIN) {
                usb_msd_park(s, p);
            }
            return;
        default:
            break;
        }
    }
    p->status = USB_RET_STALL;
}

void *usb_msd_load_request(ZUVOFile *, SCSIRequest *req)
{
    MSDState *s = USB_STORAGE_DEV(req->bus->zbus.parent);
    // A request in flight travels with the bus's state; it becomes the
    // current one again.
    assert(s->req == nullptr);
    // Stands in for the reference that scsi_req_new gives on the normal path, so completion can
    // drop it in the same way.
    scsi_req_ref(req);
    s->req = req;
    return nullptr;
}

// Tagged queueing is off because the transport tracks a single request, in s->req.
const SCSIBusInfo usb_msd_scsi_info_storage = {
    .tcq = false,
    .max_channel = 0,
    .max_target = 0,
    .max_lun = 0,
    .transfer_data = usb_msd_transfer_data,
    .complete = usb_msd_command_complete,
    .cancel = usb_msd_request_cancelled,
    .load_request = usb_msd_load_request,
};

const SCSIBusInfo usb_msd_scsi_info_bot = {
    .tcq = false,
    .max_channel = 0,
    .max_target = 0,
    .max_lun = 15,
    .transfer_data = usb_msd_transfer_data,
    .complete = usb_msd_command_complete,
    .cancel = usb_msd_request_cancelled,
    .load_request = usb_msd_load_request,
};

void usb_msd_storage_realize(USBDevice *dev, Error **errp)
{
    MSDState *s = USB_STORAGE_DEV(dev);
    BlockBackend *blk = s->conf.blk;

    if (!blk) {
        error_setg(errp, "drive property not set");
        return;
    }
    // The SCSI disk takes the drive over: hold the backend across the
    // hand-over.
    blk_ref(blk);
    // The backend has to be released by this device before the SCSI disk made below can claim it.
    blk_detach_dev(blk, DEVICE(s));
    s->conf.blk = nullptr;

    usb_desc_create_serial(dev);
    usb_desc_init(dev);
    dev->flags |= (1 << USB_DEV_FLAG_IS_SCSI_STORAGE);
    scsi_bus_init_named(&s->bus, sizeof(s->bus), DEVICE(dev), &usb_msd_scsi_info_storage,
                        nullptr);
    SCSIDevice *scsi_dev = scsi_bus_legacy_add_drive(
        &s->bus, blk, 0, s->removable, &s->conf, dev->serial, errp);
    // Drops the hold taken above, on success and on failure alike.
    blk_unref(blk);
    if (!scsi_dev) {
        return;
    }
    usb_msd_handle_reset(dev);
    s->scsi_dev = scsi_dev;
}

void usb_msd_bot_realize(USBDevice *dev, Error **)
{
    MSDState *s = USB_STORAGE_DEV(dev);
    DeviceState *d = DEVICE(dev);

    usb_desc_create_serial(dev);
    usb_desc_init(dev);
    dev->flags |= (1 << USB_DEV_FLAG_IS_SCSI_STORAGE);
    if (d->hotplugged) {
        // Attached by the user once its SCSI devices are in place.
        s->dev.auto_attach = 0;
    }
    scsi_bus_init_named(&s->bus, sizeof(s->bus), DEVICE(dev), &usb_msd_scsi_info_bot, nullptr);
    usb_msd_handle_reset(dev);
}

// A loaded state is checked before the transport uses it again: the
// phase must be one of the four, and the part of the request buffer it
// names must lie inside the buffer of the re-attached request.  The SCSI
// device's section comes first in the stream (the disk is realized, and
// registered, inside this device's realize), so a request in flight is
// attached by now.
bool usb_msd_post_load(void *opaque, int, Error **errp)
{
    MSDState *s = static_cast<MSDState *>(opaque);
    if (s->mode > USB_MSDM_CSW) {
        error_setg(errp, "usb-msd: bad transport phase %u in the saved state", s->mode);
        return false;
    }
    // Waiting for a command means no status is left over; a status to
    // send without a command in flight must be a finished one.
    if (s->mode == USB_MSDM_CBW && (s->csw.sig || s->csw.residue || s->csw.status)) {
        error_setg(errp, "usb-msd: a status is pending while waiting for a command");
        return false;
    }
    // usb_msd_send_status asserts this signature, so the load is refused here instead of aborting
    // at the next status read.
    if (s->mode == USB_MSDM_CSW && !s->req && s->csw.sig != CSW_SIGNATURE) {
        error_setg(errp, "usb-msd: no status to send in the saved state");
        return false;
    }
    // Added in 64 bits: in 32 bits 0xffffffff + 1 would wrap to 0 and pass the test.
    uint64_t end = uint64_t(s->scsi_off) + s->scsi_len;
    // Without a request there is no buffer, so any nonzero scsi_len is refused; an old scsi_off
    // with scsi_len 0 is let through.
    size_t room = s->req ? scsi_req_get_buf_len(s->req) : 0;
    if ((s->scsi_len || s->req) && end > room) {
        error_setg(errp, "usb-msd: saved data window %u+%u is outside the request buffer (%zu)",
                   s->scsi_off, s->scsi_len, room);
        return false;
    }
    return true;
}

// The request is absent here because it comes back through usb_msd_load_request.
const VMStateField usb_msd_fields[] = {
    VMSTATE_STRUCT(dev, MSDState, 0, vmstate_usb_device, USBDevice),
    VMSTATE_UINT32(mode, MSDState),
    VMSTATE_UINT32(scsi_len, MSDState),
    VMSTATE_UINT32(scsi_off, MSDState),
    VMSTATE_UINT32(data_len, MSDState),
    VMSTATE_UINT32(csw.sig, MSDState),
    VMSTATE_UINT32(csw.tag, MSDState),
    VMSTATE_UINT32(csw.residue, MSDState),
    VMSTATE_UINT8(csw.status, MSDState),
    VMSTATE_END_OF_LIST(),
};

const VMStateDescription vmstate_usb_msd = {
    .name = "usb-storage",
    .version_id = 1,
    .minimum_version_id = 1,
    .post_load_errp = usb_msd_post_load,
    .fields = usb_msd_fields,
};

const Property msd_properties[] = {
    DEFINE_BLOCK_PROPERTIES(MSDState, conf),
    DEFINE_PROP_BOOL("removable", MSDState, removable, false),
    DEFINE_PROP_BOOL("commandlog", MSDState, commandlog, false),
};

void usb_msd_class_initfn_common(ObjectClass *klass, const void *)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    USBDeviceClass *uc = USB_DEVICE_CLASS(klass);

    uc->product_desc = "ZUVO USB MSD";
    uc->usb_desc = &msd_desc.desc;
    uc->cancel_packet = usb_msd_cancel_io;
    uc->handle_attach = usb_desc_attach;
    uc->handle_reset = usb_msd_handle_reset;
    uc->handle_control = usb_msd_handle_control;
    uc->handle_data = usb_msd_handle_data;
    dc->fw_name = "storage";
    set_bit(DEVICE_CATEGORY_STORAGE, dc->categories);
    dc->vmsd = &vmstate_usb_msd;
}

void usb_msd_class_storage_initfn(ObjectClass *klass, const void *)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    USBDeviceClass *uc = USB_DEVICE_CLASS(klass);
    uc->realize = usb_msd_storage_realize;
    device_class_set_props(dc, msd_properties);
}

void usb_msd_get_bootindex(Object *obj, Visitor *v, const char *name, void *, Error **errp)
{
    MSDState *s = USB_STORAGE_DEV(obj);
    visit_type_int32(v, name, &s->conf.bootindex, errp);
}

void usb_msd_set_bootindex(Object *obj, Visitor *v, const char *name, void *, Error **errp)
{
    MSDState *s = USB_STORAGE_DEV(obj);
    // Before realize there is no disk, and the value rests in conf, which realize hands to the
    // disk. Later changes are passed on; the index has been checked by then, so a failure there is
    // fatal.
    if (visit_boot_index(v, name, &s->conf.bootindex, errp) && s->scsi_dev) {
        object_property_set_int(OBJECT(s->scsi_dev), "bootindex", s->conf.bootindex,
                                &error_abort);
    }
}

void usb_msd_instance_init(Object *obj)
{
    object_property_add(obj, "bootindex", "int32", nullptr, usb_msd_get_bootindex, usb_msd_set_bootindex,
                        nullptr, nullptr);
    // scsi_dev is still nullptr at this time, so the setter touches conf alone.
    object_property_set_int(obj, "bootindex", -1, nullptr);
}

void usb_msd_class_bot_initfn(ObjectClass *klass, const void *)
{
    USBDeviceClass *uc = USB_DEVICE_CLASS(klass);
    uc->realize = usb_msd_bot_realize;
    // Lets the user attach a hot-plugged usb-bot once its SCSI devices are added, as realize
    // turned auto_attach off.
    uc->attached_settable = true;
}

void usb_msd_register_types(void)
{
    // Comes before the types are registered, so that the classes do not hand out an empty
    // descriptor set.
    build_desc(msd_desc);
    static const TypeInfo types[] = {
        {.name = TYPE_USB_STORAGE_DEV,
         .parent = TYPE_USB_DEVICE,
         .instance_size = sizeof(MSDState),
         .abstract = true,
         .class_init = usb_msd_class_initfn_common},
        {.name = TYPE_USB_STORAGE,
         .parent = TYPE_USB_STORAGE_DEV,
         .instance_init = usb_msd_instance_init,
         .class_init = usb_msd_class_storage_initfn},
        {.name = TYPE_USB_BOT, .parent = TYPE_USB_STORAGE_DEV, .class_init = usb_msd_class_bot_initfn},
    };
    for (const TypeInfo &t : types) {
        type_register_static(&t);
    }
}

} // namespace

type_init(usb_msd_register_types)
