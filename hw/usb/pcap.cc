// Traffic capture of a USB device ("pcap" property): a classic pcap file of
// link type 220 whose records start with the 64-byte Linux usbmon header,
// so that packet analysers read it.  Control transfers are recorded by
// request (setup and data together), other endpoints by packet; each
// transfer gives a submission and a completion record, flushed at once.
//
// The file is created readable by its owner only: a keyboard's capture
// holds everything typed into the guest.
#include "util/osdep.h"
#include "hw/usb/usb.h"
#include "util/error.h"
#include "util/iov.h"
#include "util/osdep-host.h"

#include <fcntl.h>

#include <sys/time.h>

namespace
{

constexpr uint32_t kPcapMagic = 0xA1B2C3D4;
constexpr uint32_t kSnapLength = 4160;
constexpr uint32_t kLinkTypeUsbmon = 220;
constexpr size_t kCtrlDataMax = 4096;
constexpr size_t kDataMax = 256;
constexpr uint32_t kUsbmonHeader = 64;

constexpr uint8_t kSubmit = 'S';
constexpr uint8_t kComplete = 'C';
constexpr uint8_t kNoSetup = '-';
constexpr uint8_t kDataFollows = '=';
constexpr uint8_t kInNoData = '<';
constexpr uint8_t kOutNoData = '>';

// The usbmon transfer types by endpoint type (control, isochronous, bulk,
// interrupt).
constexpr uint8_t usbmon_xfer_type[4] = {2, 0, 3, 1};

void put16(uint8_t *p, uint16_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

void put32(uint8_t *p, uint32_t v)
{
    put16(p, uint16_t(v));
    put16(p + 2, uint16_t(v >> 16));
}

void put64(uint8_t *p, uint64_t v)
{
    put32(p, uint32_t(v));
    put32(p + 4, uint32_t(v >> 32));
}

int32_t usbmon_status(int status)
{
    switch (status) {
    case USB_RET_SUCCESS:
        return 0;
    case USB_RET_NODEV:
        return -19;
    default:
        return -121;
    }
}

// What one record says besides its data.
struct Record {
    uint64_t id = 0;
    uint8_t type = 0;
    uint8_t xfer_type = 0;
    uint8_t epnum = 0;
    uint8_t devnum = 0;
    uint8_t flag_setup = kNoSetup;
    uint8_t flag_data = 0;
    int32_t status = 0;
    uint32_t length = 0;
    const uint8_t *setup = nullptr; // 8 bytes, or none
};

// Writes the record with DATA (LEN bytes) and flushes the file.
void write_record(FILE *f, const Record &r, const uint8_t *data, size_t len)
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    uint8_t h[16 + kUsbmonHeader] = {};
    uint32_t captured = kUsbmonHeader + uint32_t(len);
    put32(h, uint32_t(tv.tv_sec));
    put32(h + 4, uint32_t(tv.tv_usec));
    put32(h + 8, captured);
    put32(h + 12, r.length + kUsbmonHeader);
    uint8_t *m = h + 16;
    put64(m, r.id);
    m[8] = r.type;
    m[9] = r.xfer_type;
    m[10] = r.epnum;
    m[11] = r.devnum;
    put16(m + 12, 0);
    m[14] = r.flag_setup;
    m[15] = r.flag_data;
    put64(m + 16, uint64_t(int64_t(tv.tv_sec)));
    put32(m + 24, uint32_t(int32_t(tv.tv_usec)));
    put32(m + 28, uint32_t(r.status));
    put32(m + 32, r.length);
    put32(m + 36, captured);
    if (r.setup) {
        memcpy(m + 40, r.setup, 8);
    }
    fwrite(h, 1, sizeof(h), f);
    if (len) {
        fwrite(data, 1, len, f);
    }
    fflush(f);
}

} // namespace

bool usb_pcap_open(USBDevice *dev, Error **errp)
{
    int fd = zuvo_create(dev->pcap_filename, O_WRONLY | O_TRUNC, 0600, errp);
    if (fd < 0) {
        return false;
    }
    dev->pcap = fdopen(fd, "wb");
    if (!dev->pcap) {
        error_setg_errno(errp, errno, "Could not open '%s'", dev->pcap_filename);
        zuvo_close(fd);
        return false;
    }
    usb_pcap_init(dev->pcap);
    return true;
}

void usb_pcap_close(USBDevice *dev)
{
    if (dev->pcap) {
        fclose(dev->pcap);
        dev->pcap = nullptr;
    }
}

void usb_pcap_init(FILE *f)
{
    uint8_t h[24] = {};
    put32(h, kPcapMagic);
    put16(h + 4, 2);
    put16(h + 6, 4);
    put32(h + 16, kSnapLength);
    put32(h + 20, kLinkTypeUsbmon);
    fwrite(h, 1, sizeof(h), f);
    fflush(f);
}

// Only through usb_pcap_ctrl, which has checked for a capture file.
void usb_pcap_ctrl_record(USBPacket *p, bool setup)
{
    USBDevice *dev = p->ep->dev;
    bool in = dev->setup_buf[0] & USB_DIR_IN;
    Record r;
    r.xfer_type = usbmon_xfer_type[USB_ENDPOINT_XFER_CONTROL];
    r.devnum = dev->addr;
    r.epnum = in ? 0x80 : 0;
    size_t len = 0;
    if (setup) {
        r.type = kSubmit;
        r.flag_setup = 0;
        r.setup = dev->setup_buf;
        if (in) {
            r.flag_data = kInNoData;
        } else {
            r.flag_data = kDataFollows;
            r.length = uint32_t(dev->setup_len);
            len = MIN(size_t(dev->setup_len), kCtrlDataMax);
        }
    } else {
        r.type = kComplete;
        r.status = usbmon_status(p->status);
        if (in) {
            r.flag_data = kDataFollows;
            r.length = uint32_t(dev->setup_len);
            len = MIN(size_t(dev->setup_len), kCtrlDataMax);
        } else {
            r.flag_data = kOutNoData;
        }
    }
    write_record(dev->pcap, r, dev->data_buf, MIN(len, sizeof(dev->data_buf)));
}

// Only through usb_pcap_data, which has checked for a capture file and a
// data endpoint.
void usb_pcap_data_record(USBPacket *p, bool setup)
{
    USBDevice *dev = p->ep->dev;
    bool in = p->pid == USB_TOKEN_IN;
    Record r;
    r.id = p->id;
    r.xfer_type = usbmon_xfer_type[p->ep->type & 3];
    r.epnum = uint8_t(p->ep->nr | (in ? 0x80 : 0));
    r.devnum = dev->addr;
    r.length = uint32_t(p->iov.size);
    uint8_t data[kDataMax];
    size_t len = 0;
    if (setup) {
        r.type = kSubmit;
        if (in) {
            r.flag_data = kInNoData;
            r.length = 0;
        } else {
            r.flag_data = kDataFollows;
            len =
                iov_to_buf(p->iov.iov, (unsigned)p->iov.niov, 0, data, MIN(p->iov.size, kDataMax));
        }
    } else {
        r.type = kComplete;
        r.status = usbmon_status(p->status);
        if (in) {
            r.flag_data = kDataFollows;
            if (size_t(p->actual_length) < p->iov.size) {
                r.length = uint32_t(p->actual_length);
            }
            len = iov_to_buf(p->iov.iov, (unsigned)p->iov.niov, 0, data,
                             MIN(size_t(p->actual_length), kDataMax));
        } else {
            r.flag_data = kOutNoData;
            r.length = 0;
        }
    }
    write_record(dev->pcap, r, data, len);
}
