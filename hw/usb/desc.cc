// USB descriptors: the byte forms of a model's constant tables, the
// standard control requests every model shares, configuration and
// interface selection, runtime strings, serial numbers and the Microsoft
// OS descriptors.
//
// Strings are emitted one byte per character with a zero high byte.  A
// string of more than 126 characters would wrap the descriptor's 8-bit
// length, so it is cut to 126 characters and its length byte stays right.
#include "util/osdep.h"
#include "hw/usb/usb.h"
#include "util/cutils.h"
#include "trace/trace-hw_usb.h"

#include <cwchar>
#include <vector>

namespace
{
// Flags of the builders: bit 0 selects the super-speed form.
constexpr int kFlagSuper = 1;
// Characters that fit the 8-bit length byte of a string descriptor.
constexpr size_t kMaxStringChars = 126;

// Stores the low byte first, the order USB uses on the wire, whatever the host's byte order or the
// alignment of d. The vendor id 0x0627 becomes 27 06.
void put16(uint8_t *d, uint16_t v)
{
    d[0] = (uint8_t)v;
    d[1] = (uint8_t)(v >> 8);
}

// Same low-byte-first order as put16; step i shifts by 8 * i bits, so byte 3 takes the top eight
// bits.
void put32(uint8_t *d, uint32_t v)
{
    for (int i = 0; i < 4; i++) {
        d[i] = (uint8_t)(v >> (8 * i));
    }
}

// A device running at high speed gets its full-speed description, and at any other speed the
// high-speed one. The result is null when the model has no such description;
// usb_desc_get_descriptor then refuses both the device qualifier and the other-speed
// configuration, which is how a host learns that there is no second speed.
const USBDescDevice *other_speed_device(USBDevice *dev, const USBDesc *desc)
{
    return dev->speed == USB_SPEED_HIGH ? desc->full : desc->high;
}

// One custom property section of an extended-properties descriptor: NAME
// and DATA as given (both already in their final encoding).
int msos_add_prop(uint8_t *dest, size_t avail, uint32_t type, const wchar_t *name,
                  const uint8_t *data, size_t datalen)
{
    // Name length in bytes, with the terminating zero counted, as the section stores it that way.
    // "Label" is 5 characters, so (5 + 1) * 2 = 12.
    size_t namelen = (wcslen(name) + 1) * 2;
    // The 14 fixed bytes are the total size (4), the type (4), the name length (2) and the data
    // length (4).
    size_t total = 14 + namelen + datalen;
    // A section that does not fit is dropped whole, never cut: nothing has been written yet, and
    // the 0 tells msos_ext_prop to leave its length and count alone.
    if (total > avail) {
        return 0;
    }
    put32(dest, (uint32_t)total);
    put32(dest + 4, type);
    put16(dest + 8, (uint16_t)namelen);
    uint8_t *n = dest + 10;
    // The bound is inclusive so that the terminating zero is written too. Each wchar_t yields one
    // 16-bit unit, whatever the width of wchar_t on the host.
    for (size_t i = 0; i <= wcslen(name); i++) {
        put16(n + i * 2, (uint16_t)name[i]);
    }
    put32(dest + 10 + namelen, (uint32_t)datalen);
    memcpy(dest + 14 + namelen, data, datalen);
    return (int)total;
}

// Fixed 40-byte reply: a 16-byte header followed by one 24-byte function section. It is written in
// full or, when len is too small, not at all.
int msos_ext_compat_id(const USBDesc *desc, uint8_t *dest, size_t len)
{
    constexpr size_t total = 40;
    if (len < total) {
        return 0;
    }
    // Clearing first matters: the reserved bytes are not set below, and a null CompatibleID is
    // reported as zero bytes.
    memset(dest, 0, total);
    put32(dest, total);
    put16(dest + 4, 0x0100);
    // Echoes the index the host asked for, 0x0004 in usb_desc_msos; msos_ext_prop writes 5 here
    // for the same reason.
    put16(dest + 6, 4);
    dest[8] = 1;
    dest[16] = 0;
    dest[17] = 1;
    if (desc->msos->CompatibleID) {
        // Seven characters and the terminating zero.
        strncpy(reinterpret_cast<char *>(dest + 18), desc->msos->CompatibleID, 7);
    }
    return (int)total;
}

// Leaves ten bytes for the header, appends the sections, and fills in the header last, when the
// total length and the section count are known. For a model with only SelectiveSuspendEnabled the
// name takes (23 + 1) * 2 = 48 bytes, the section 14 + 48 + 4 = 66, and the reply is 76 bytes long
// with a count of 1.
int msos_ext_prop(const USBDesc *desc, uint8_t *dest, size_t len)
{
    if (len < 10) {
        return 0;
    }
    size_t length = 10;
    uint16_t count = 0;
    if (desc->msos->Label) {
        const wchar_t *label = desc->msos->Label;
        size_t n = wcslen(label) + 1;
        // The label is widened into a temporary buffer because msos_add_prop copies its data
        // unchanged. n includes the terminating zero, so the vector is never empty, even for an
        // empty label.
        std::vector<uint8_t> data(n * 2);
        for (size_t i = 0; i < n; i++) {
            put16(&data[i * 2], (uint16_t)label[i]);
        }
        int r = msos_add_prop(dest + length, len - length, MSOS_REG_SZ, L"Label", data.data(),
                              data.size());
        // Length and count move together, and only for a section that was really written, so the
        // header always agrees with what follows it.
        if (r > 0) {
            length += (size_t)r;
            count++;
        }
    }
    if (desc->msos->SelectiveSuspendEnabled) {
        uint8_t one[4];
        put32(one, 1);
        int r = msos_add_prop(dest + length, len - length, MSOS_REG_DWORD_LE,
                              L"SelectiveSuspendEnabled", one, sizeof(one));
        if (r > 0) {
            length += (size_t)r;
            count++;
        }
    }
    put32(dest, (uint32_t)length);
    put16(dest + 4, 0x0100);
    put16(dest + 6, 5);
    put16(dest + 8, count);
    return (int)length;
}
} // namespace

// ---- Builders ----------------------------------------------------------------------------

int usb_desc_device(const USBDescID *id, const USBDescDevice *dev, bool msos, uint8_t *dest,
                    size_t len)
{
    // This builder and the ones below share a contract: they return the number of bytes written,
    // or -1 when len is too small. On -1 the contents of dest must not be used, as an outer
    // builder may already have written part of it.
    constexpr uint8_t bLength = 18;
    if (len < bLength) {
        return -1;
    }
    uint16_t bcdUSB = dev->bcdUSB;
    // Hosts read Microsoft OS descriptors only from USB 2.0 devices.
    if (msos && bcdUSB < 0x0200) {
        bcdUSB = 0x0200;
    }
    dest[0] = bLength;
    dest[1] = USB_DT_DEVICE;
    put16(dest + 2, bcdUSB);
    dest[4] = dev->bDeviceClass;
    dest[5] = dev->bDeviceSubClass;
    dest[6] = dev->bDeviceProtocol;
    dest[7] = dev->bMaxPacketSize0;
    put16(dest + 8, id->idVendor);
    put16(dest + 10, id->idProduct);
    put16(dest + 12, id->bcdDevice);
    dest[14] = id->iManufacturer;
    dest[15] = id->iProduct;
    dest[16] = id->iSerialNumber;
    dest[17] = dev->bNumConfigurations;
    return bLength;
}

// Describes the device as it would be at its other speed, so the caller passes the result of
// other_speed_device, not dev->device. It carries no ids or string indexes, hence no USBDescID
// parameter.
int usb_desc_device_qualifier(const USBDescDevice *dev, uint8_t *dest, size_t len)
{
    constexpr uint8_t bLength = 10;
    if (len < bLength) {
        return -1;
    }
    dest[0] = bLength;
    dest[1] = USB_DT_DEVICE_QUALIFIER;
    put16(dest + 2, dev->bcdUSB);
    dest[4] = dev->bDeviceClass;
    dest[5] = dev->bDeviceSubClass;
    dest[6] = dev->bDeviceProtocol;
    dest[7] = dev->bMaxPacketSize0;
    dest[8] = dev->bNumConfigurations;
    dest[9] = 0;
    return bLength;
}

// Writes the configuration header and then everything below it in one run, since a host reads the
// whole tree with a single request. Each nested builder gets the remaining space and returns its
// size, which moves the write position on. A configuration with one interface, one 9-byte class
// descriptor and one plain endpoint comes to 9 + 9 + 9 + 7 = 34 bytes.
int usb_desc_config(const USBDescConfig *conf, int flags, uint8_t *dest, size_t len)
{
    constexpr uint8_t bLength = 9;
    if (len < bLength) {
        return -1;
    }
    dest[0] = bLength;
    dest[1] = USB_DT_CONFIG;
    dest[4] = conf->bNumInterfaces;
    dest[5] = conf->bConfigurationValue;
    dest[6] = conf->iConfiguration;
    dest[7] = conf->bmAttributes;
    dest[8] = conf->bMaxPower;
    size_t wTotalLength = bLength;

    // Grouped interfaces come out before the ungrouped ones; usb_desc_set_interface searches in
    // the same order.
    for (int i = 0; i < conf->nif_groups; i++) {
        int rc = usb_desc_iface_group(&conf->if_groups[i], flags, dest + wTotalLength,
                                      len - wTotalLength);
        if (rc < 0) {
            return rc;
        }
        wTotalLength += (size_t)rc;
    }
    for (int i = 0; i < conf->nif; i++) {
        int rc = usb_desc_iface(&conf->ifs[i], flags, dest + wTotalLength, len - wTotalLength);
        if (rc < 0) {
            return rc;
        }
        wTotalLength += (size_t)rc;
    }
    // The total is known only after the nested parts are written, so bytes 2 and 3 are filled in
    // last.
    put16(dest + 2, (uint16_t)wTotalLength);
    return (int)wTotalLength;
}

int usb_desc_iface_group(const USBDescIfaceAssoc *iad, int flags, uint8_t *dest, size_t len)
{
    size_t pos = 0;
    // A count of zero means a group without an association descriptor; its interfaces are still
    // emitted.
    if (iad->bInterfaceCount) {
        constexpr uint8_t bLength = 8;
        if (len < bLength) {
            return -1;
        }
        dest[0] = bLength;
        dest[1] = USB_DT_INTERFACE_ASSOC;
        dest[2] = iad->bFirstInterface;
        dest[3] = iad->bInterfaceCount;
        dest[4] = iad->bFunctionClass;
        dest[5] = iad->bFunctionSubClass;
        dest[6] = iad->bFunctionProtocol;
        dest[7] = iad->iFunction;
        pos += bLength;
    }
    // nif counts table entries, and each alternate setting is an entry of its own. It can
    // therefore be larger than bInterfaceCount, which is simply copied from the table.
    for (int i = 0; i < iad->nif; i++) {
        int rc = usb_desc_iface(&iad->ifs[i], flags, dest + pos, len - pos);
        if (rc < 0) {
            return rc;
        }
        pos += (size_t)rc;
    }
    return (int)pos;
}

// Emits one alternate setting: the interface header, its class-specific descriptors, then its
// endpoints. The order carries meaning, because a host ties each descriptor to the interface or
// endpoint that precedes it.
int usb_desc_iface(const USBDescIface *iface, int flags, uint8_t *dest, size_t len)
{
    constexpr uint8_t bLength = 9;
    if (len < bLength) {
        return -1;
    }
    dest[0] = bLength;
    dest[1] = USB_DT_INTERFACE;
    dest[2] = iface->bInterfaceNumber;
    dest[3] = iface->bAlternateSetting;
    dest[4] = iface->bNumEndpoints;
    dest[5] = iface->bInterfaceClass;
    dest[6] = iface->bInterfaceSubClass;
    dest[7] = iface->bInterfaceProtocol;
    dest[8] = iface->iInterface;
    size_t pos = bLength;

    for (int i = 0; i < iface->ndesc; i++) {
        int rc = usb_desc_other(&iface->descs[i], dest + pos, len - pos);
        if (rc < 0) {
            return rc;
        }
        pos += (size_t)rc;
    }
    // bNumEndpoints is both the byte told to the host and the loop bound, so eps must hold at
    // least that many entries.
    for (int i = 0; i < iface->bNumEndpoints; i++) {
        int rc = usb_desc_endpoint(&iface->eps[i], flags, dest + pos, len - pos);
        if (rc < 0) {
            return rc;
        }
        pos += (size_t)rc;
    }
    return (int)pos;
}

// Emits up to three parts: the endpoint itself, its super-speed companion, and an extra
// class-specific descriptor. All three sizes are worked out first, so a single check covers them.
// An audio endpoint on a super-speed device without extra data takes 9 + 6 = 15 bytes.
int usb_desc_endpoint(const USBDescEndpoint *ep, int flags, uint8_t *dest, size_t len)
{
    uint8_t bLength = ep->is_audio ? 9 : 7;
    // The first byte of extra is that descriptor's own length, so no separate size is kept.
    uint8_t extralen = ep->extra ? ep->extra[0] : 0;
    uint8_t superlen = (flags & kFlagSuper) ? 6 : 0;
    if (len < (size_t)bLength + extralen + superlen) {
        return -1;
    }
    dest[0] = bLength;
    dest[1] = USB_DT_ENDPOINT;
    dest[2] = ep->bEndpointAddress;
    dest[3] = ep->bmAttributes;
    put16(dest + 4, ep->wMaxPacketSize);
    dest[6] = ep->bInterval;
    if (ep->is_audio) {
        dest[7] = ep->bRefresh;
        dest[8] = ep->bSynchAddress;
    }
    // The companion has to follow its endpoint directly, so extra is placed after it.
    if (superlen) {
        uint8_t *d = dest + bLength;
        d[0] = 6;
        d[1] = USB_DT_ENDPOINT_COMPANION;
        d[2] = ep->bMaxBurst;
        d[3] = ep->bmAttributes_super;
        put16(d + 4, ep->wBytesPerInterval);
    }
    if (ep->extra) {
        memcpy(dest + bLength + superlen, ep->extra, extralen);
    }
    return bLength + extralen + superlen;
}

int usb_desc_other(const USBDescOther *desc, uint8_t *dest, size_t len)
{
    // A table may leave length at 0 and let the descriptor's first byte give the size. An explicit
    // length is needed when data holds several descriptors in a row, as the first byte covers just
    // one of them.
    size_t bLength = desc->length ? desc->length : desc->data[0];
    if (len < bLength) {
        return -1;
    }
    memcpy(dest, desc->data, bLength);
    return (int)bLength;
}

// Emits the header and one capability per supported feature set, then goes back to fill in the
// total length and the capability count. A model with both high and super speed gives 5 + 7 + 10 =
// 22 bytes and 2 capabilities; one with neither gives the bare 5-byte header.
int usb_desc_bos(const USBDesc *desc, uint8_t *dest, size_t len)
{
    constexpr size_t kHeader = 5, kUsb2 = 7, kSuper = 10;
    if (len < kHeader) {
        return -1;
    }
    dest[0] = kHeader;
    dest[1] = USB_DT_BOS;
    size_t pos = kHeader;
    uint8_t caps = 0;
    if (desc->high) {
        if (len < pos + kUsb2) {
            return -1;
        }
        uint8_t *d = dest + pos;
        d[0] = kUsb2;
        d[1] = USB_DT_DEVICE_CAPABILITY;
        d[2] = USB_DEV_CAP_USB2_EXT;
        put32(d + 3, 0x00000002);
        pos += kUsb2;
        caps++;
    }
    if (desc->super) {
        if (len < pos + kSuper) {
            return -1;
        }
        uint8_t *d = dest + pos;
        d[0] = kSuper;
        d[1] = USB_DT_DEVICE_CAPABILITY;
        d[2] = USB_DEV_CAP_SUPERSPEED;
        d[3] = 0;
        uint16_t speeds = 0;
        d[6] = 0;
        // The speeds are tested from slowest to fastest, and d[6] keeps the first one found: 1 for
        // full, 2 for high, 3 for super. It thus names the lowest speed the model supports, while
        // the speeds mask collects them all.
        if (desc->full) {
            speeds |= 1 << USB_SPEED_FULL;
            d[6] = 1;
        }
        if (desc->high) {
            speeds |= 1 << USB_SPEED_HIGH;
            if (!d[6]) {
                d[6] = 2;
            }
        }
        speeds |= 1 << USB_SPEED_SUPER;
        if (!d[6]) {
            d[6] = 3;
        }
        put16(d + 4, speeds);
        d[7] = 10;
        put16(d + 8, 32);
        pos += kSuper;
        caps++;
    }
    put16(dest + 2, (uint16_t)pos);
    dest[4] = caps;
    return (int)pos;
}

// Looks up runtime strings first, so one set with usb_desc_set_string hides the table entry of the
// same index. Returns 0, not -1, for an index without a string, which usb_desc_get_descriptor
// passes on as success with no data.
int usb_desc_string(USBDevice *dev, int index, uint8_t *dest, size_t len)
{
    if (len < 4) {
        return -1;
    }
    if (index == 0) {
        // The language list: US English only.
        dest[0] = 4;
        dest[1] = USB_DT_STRING;
        dest[2] = 0x09;
        dest[3] = 0x04;
        return 4;
    }
    const char *str = usb_desc_get_string(dev, (uint8_t)index);
    if (str == nullptr) {
        const USBDesc *desc = usb_device_get_usb_desc(dev);
        str = desc->str ? desc->str[index & 0xff] : nullptr;
        if (str == nullptr) {
            return 0;
        }
    }
    size_t chars = strlen(str);
    if (chars > kMaxStringChars) {
        chars = kMaxStringChars;
    }
    // Two bytes per character plus the two-byte header. "42" gives (2 + 1) * 2 = 6, and the
    // longest string allowed gives (126 + 1) * 2 = 254.
    uint8_t bLength = (uint8_t)((chars + 1) * 2);
    dest[0] = bLength;
    dest[1] = USB_DT_STRING;
    size_t i = 2, j = 0;
    // Whole characters are written until the string or the space ends. The length byte keeps the
    // full size even if len stops the loop early, so the host can ask again with a larger buffer.
    while (i + 1 < bLength && i + 1 < len) {
        dest[i++] = (uint8_t)str[j++];
        dest[i++] = 0;
    }
    return (int)i;
}

// Builds the reply in a zeroed scratch buffer and copies out as much as the host asked for. The
// length inside the header stays the full one, so a host may read just the header first and then
// repeat the request. An unknown index succeeds with an empty reply.
int usb_desc_msos(const USBDesc *desc, USBPacket *p, int index, uint8_t *dest, size_t len)
{
    uint8_t *buf = static_cast<uint8_t *>(g_malloc0(4096));
    int length = 0;
    switch (index) {
    case 0x0004:
        length = msos_ext_compat_id(desc, buf, 4096);
        break;
    case 0x0005:
        length = msos_ext_prop(desc, buf, 4096);
        break;
    default:
        break;
    }
    if ((size_t)length > len) {
        length = (int)len;
    }
    memcpy(dest, buf, (size_t)length);
    g_free(buf);
    p->actual_length = length;
    return 0;
}

// ---- Device state ------------------------------------------------------------------------

void usb_desc_setdefaults(USBDevice *dev)
{
    const USBDesc *desc = usb_device_get_usb_desc(dev);
    assert(desc != nullptr);
    // dev->speed must be set before this runs. A speed the model does not describe leaves
    // dev->device null.
    switch (dev->speed) {
    case USB_SPEED_LOW:
    case USB_SPEED_FULL:
        dev->device = desc->full;
        break;
    case USB_SPEED_HIGH:
        dev->device = desc->high;
        break;
    case USB_SPEED_SUPER:
        dev->device = desc->super;
        break;
    default:
        break;
    }
    // The device descriptor does not change while this speed's is chosen.
    dev->device_desc_len = 0;
    // Keeps the finished device descriptor so that usb_desc_get_descriptor can copy it without
    // building it again. A length of 0 means nothing is stored and sends that function to the
    // builder.
    if (dev->device) {
        bool msos = (dev->flags & (1 << USB_DEV_FLAG_MSOS_DESC_IN_USE));
        int len = usb_desc_device(&desc->id, dev->device, msos, dev->device_desc,
                                  sizeof(dev->device_desc));
        dev->device_desc_len = len > 0 ? (uint8_t)len : 0;
    }
    // Back to the unconfigured state: no configuration, no interfaces, all alternate settings 0.
    // The ifaces pointers lead into the tables of the previous speed and must not outlive the
    // change of dev->device.
    dev->configuration = 0;
    dev->ninterfaces = 0;
    dev->config = nullptr;
    for (int i = 0; i < USB_MAX_INTERFACES; i++) {
        dev->altsetting[i] = 0;
        dev->ifaces[i] = nullptr;
    }
}

// Run once the model's descriptor set has been chosen. It starts at full speed and records in
// speedmask which speeds the tables describe.
void usb_desc_init(USBDevice *dev)
{
    const USBDesc *desc = usb_device_get_usb_desc(dev);
    assert(desc != nullptr);
    dev->speed = USB_SPEED_FULL;
    dev->speedmask = 0;
    if (desc->full) {
        dev->speedmask |= USB_SPEED_MASK_FULL;
    }
    if (desc->high) {
        dev->speedmask |= USB_SPEED_MASK_HIGH;
    }
    if (desc->super) {
        dev->speedmask |= USB_SPEED_MASK_SUPER;
    }
    // Two conditions apply: the model has Microsoft descriptors and the device's enable flag is
    // set. This must come before usb_desc_setdefaults, which reads the in-use flag when it stores
    // the device descriptor and may raise bcdUSB to 0x0200.
    if (desc->msos && (dev->flags & (1 << USB_DEV_FLAG_MSOS_DESC_ENABLE))) {
        dev->flags |= (1 << USB_DEV_FLAG_MSOS_DESC_IN_USE);
        // Windows probes string 0xee for this signature. Its last character is the vendor request
        // code to use afterwards, so it must stay the same as the 'Q' in usb_desc_handle_control.
        usb_desc_set_string(dev, 0xee, "MSFT100Q");
    }
    usb_desc_setdefaults(dev);
}

// The speed may differ from the full speed assumed in usb_desc_init, so the tables for the current
// speed are picked again and any earlier configuration is dropped.
void usb_desc_attach(USBDevice *dev)
{
    usb_desc_setdefaults(dev);
}

// Keeps one list entry per index: a second call for the same index replaces the text. The string
// is duplicated, so the caller keeps ownership of str and may free it at once, as
// usb_desc_create_serial does.
void usb_desc_set_string(USBDevice *dev, uint8_t index, const char *str)
{
    USBDescString *s;
    ZLIST_FOREACH(s, &dev->strings, next)
    {
        if (s->index == index) {
            break;
        }
    }
    if (s == nullptr) {
        s = g_new0(USBDescString, 1);
        s->index = index;
        ZLIST_INSERT_HEAD(&dev->strings, s, next);
    }
    // For a new entry str is null from g_new0, and g_free ignores null.
    g_free(s->str);
    s->str = g_strdup(str);
}

// The pointer returned belongs to the list and is valid until the string with that index is set
// again.
const char *usb_desc_get_string(USBDevice *dev, uint8_t index)
{
    USBDescString *s;
    ZLIST_FOREACH(s, &dev->strings, next)
    {
        if (s->index == index) {
            return s->str;
        }
    }
    return nullptr;
}

// Gives each device a serial that depends on where it is plugged in, so two devices of the same
// model can be told apart. With the table serial "89126" on port "1" the result is "89126-1", or
// "89126-PATH-1" when the controller has a device path PATH.
void usb_desc_create_serial(USBDevice *dev)
{
    const USBDesc *desc = usb_device_get_usb_desc(dev);
    int index = desc->id.iSerialNumber;
    if (dev->serial) {
        // The user's serial, whatever the tables say.
        usb_desc_set_string(dev, (uint8_t)index, dev->serial);
        return;
    }
    // Without a serial from the user the table must supply the prefix, so a model that calls this
    // needs a non-zero iSerialNumber and a string for it.
    assert(index != 0 && desc->str[index] != nullptr);
    DeviceState *hcd = dev->zdev.parent_bus->parent;
    g_autofree char *path = hcd ? zdev_get_dev_path(hcd) : nullptr;
    g_autofree char *serial =
        path ? g_strdup_printf("%s-%s-%s", desc->str[index], path, dev->port->path)
             : g_strdup_printf("%s-%s", desc->str[index], dev->port->path);
    usb_desc_set_string(dev, (uint8_t)index, serial);
}

// Selects alternate setting value of interface index in the current configuration. Fails with -1
// and changes nothing when the device is unconfigured or the tables have no such pair. Also called
// by usb_desc_set_config for each interface in turn.
int usb_desc_set_interface(USBDevice *dev, int index, int value)
{
    if (!dev->config) {
        return -1;
    }
    const USBDescIface *iface = nullptr;
    for (int g = 0; g < dev->config->nif_groups && !iface; g++) {
        const USBDescIfaceAssoc *grp = &dev->config->if_groups[g];
        for (int i = 0; i < grp->nif; i++) {
            if (grp->ifs[i].bInterfaceNumber == index && grp->ifs[i].bAlternateSetting == value) {
                iface = &grp->ifs[i];
                break;
            }
        }
    }
    for (int i = 0; i < dev->config->nif && !iface; i++) {
        if (dev->config->ifs[i].bInterfaceNumber == index &&
            dev->config->ifs[i].bAlternateSetting == value) {
            iface = &dev->config->ifs[i];
        }
    }
    // The interface number indexes the 16 slots: the tables never hold more.
    if (!iface || index < 0 || index >= USB_MAX_INTERFACES) {
        return -1;
    }
    int old = dev->altsetting[index];
    dev->altsetting[index] = value;
    dev->ifaces[index] = iface;

    // usb_ep_init works on the whole device, so the endpoints of every selected interface are set
    // up again, not just those of the one that changed.
    usb_ep_init(dev);
    for (int i = 0; i < dev->ninterfaces; i++) {
        const USBDescIface *ifc = dev->ifaces[i];
        // A slot can still be empty: usb_desc_set_config fills them one by one, and this loop
        // already runs for the first.
        if (ifc == nullptr) {
            continue;
        }
        for (int e = 0; e < ifc->bNumEndpoints; e++) {
            const USBDescEndpoint *d = &ifc->eps[e];
            // The address holds the direction in its top bit and the number in the low four. 0x81
            // gives an IN endpoint with number 1.
            int pid = (d->bEndpointAddress & USB_DIR_IN) ? USB_TOKEN_IN : USB_TOKEN_OUT;
            int ep = d->bEndpointAddress & 0x0f;
            // Endpoint 0 is the control endpoint and is not described by an interface.
            if (ep == 0) {
                continue;
            }
            usb_ep_set_type(dev, pid, ep, d->bmAttributes & 0x03);
            usb_ep_set_ifnum(dev, pid, ep, ifc->bInterfaceNumber);
            usb_ep_set_max_packet_size(dev, pid, ep, d->wMaxPacketSize);
            usb_ep_set_max_streams(dev, pid, ep, d->bmAttributes_super);
        }
    }
    // The model hears only of real changes; choosing the current setting again just sets up the
    // endpoints.
    if (old != value) {
        usb_device_set_interface(dev, index, old, value);
    }
    return 0;
}

namespace
{
int usb_desc_set_config(USBDevice *dev, int value)
{
    // Value 0 is the standard way to return a device to the unconfigured state; no table entry is
    // looked up for it.
    if (value == 0) {
        dev->configuration = 0;
        dev->ninterfaces = 0;
        dev->config = nullptr;
    } else {
        for (int i = 0; i < dev->device->bNumConfigurations; i++) {
            if (dev->device->confs[i].bConfigurationValue == value) {
                dev->configuration = value;
                dev->ninterfaces = dev->device->confs[i].bNumInterfaces;
                dev->config = &dev->device->confs[i];
                assert(dev->ninterfaces <= USB_MAX_INTERFACES);
            }
        }
    }
    // Each interface starts at alternate setting 0. The configuration has to be in place by now,
    // since usb_desc_set_interface searches dev->config.
    for (int i = 0; i < dev->ninterfaces; i++) {
        usb_desc_set_interface(dev, i, 0);
    }
    // Clears the slots above the new count, which may still point into a larger configuration
    // chosen before.
    for (int i = dev->ninterfaces; i < USB_MAX_INTERFACES; i++) {
        dev->altsetting[i] = 0;
        dev->ifaces[i] = nullptr;
    }
    return 0;
}
} // namespace

// value holds the type in its high byte and the index in its low byte: 0x0302 asks for string 2.
// Returns 0 when the request is answered, with the byte count in p->actual_length, and a negative
// value when it is refused.
int usb_desc_get_descriptor(USBDevice *dev, USBPacket *p, int value, uint8_t *dest, size_t len)
{
    if ((value >> 8) == USB_DT_DEVICE && dev->device_desc_len) {
        int ret = dev->device_desc_len;
        trace_usb_desc_device(dev->addr, (int)len, ret);
        if ((size_t)ret > len) {
            ret = (int)len;
        }
        memcpy(dest, dev->device_desc, (size_t)ret);
        p->actual_length = ret;
        return 0;
    }
    bool msos = (dev->flags & (1 << USB_DEV_FLAG_MSOS_DESC_IN_USE));
    const USBDesc *desc = usb_device_get_usb_desc(dev);
    const USBDescDevice *other_dev = other_speed_device(dev, desc);
    uint8_t type = (uint8_t)(value >> 8);
    uint8_t index = (uint8_t)(value & 0xff);
    int flags = 0;
    // The super-speed form follows the description in use, not the model as a whole, so the same
    // tables give no companion descriptors at lower speeds.
    if (dev->device->bcdUSB >= 0x0300) {
        flags |= kFlagSuper;
    }
    constexpr size_t kScratch = 8192;
    // Every builder writes what it returns; the rest is never read.
    uint8_t buf[kScratch];
    int ret = -1;

    switch (type) {
    case USB_DT_DEVICE:
        ret = usb_desc_device(&desc->id, dev->device, msos, buf, kScratch);
        trace_usb_desc_device(dev->addr, (int)len, ret);
        break;
    case USB_DT_CONFIG:
        if (index < dev->device->bNumConfigurations) {
            ret = usb_desc_config(dev->device->confs + index, flags, buf, kScratch);
        }
        trace_usb_desc_config(dev->addr, index, (int)len, ret);
        break;
    case USB_DT_STRING:
        ret = usb_desc_string(dev, index, buf, kScratch);
        trace_usb_desc_string(dev->addr, index, (int)len, ret);
        break;
    case USB_DT_DEVICE_QUALIFIER:
        if (other_dev != nullptr) {
            ret = usb_desc_device_qualifier(other_dev, buf, kScratch);
        }
        trace_usb_desc_device_qualifier(dev->addr, (int)len, ret);
        break;
    case USB_DT_OTHER_SPEED_CONFIG:
        if (other_dev != nullptr && index < other_dev->bNumConfigurations) {
            ret = usb_desc_config(other_dev->confs + index, flags, buf, kScratch);
            // usb_desc_config writes the plain configuration type. The two descriptors differ in
            // this one byte, so it is replaced afterwards.
            buf[1] = USB_DT_OTHER_SPEED_CONFIG;
        }
        trace_usb_desc_other_speed_config(dev->addr, index, (int)len, ret);
        break;
    case USB_DT_BOS:
        ret = usb_desc_bos(desc, buf, kScratch);
        trace_usb_desc_bos(dev->addr, (int)len, ret);
        break;
    case USB_DT_DEBUG:
        // No debug port: the host's probe stalls quietly.
        break;
    default:
        fprintf(stderr, "%s: %d unknown type %d (len %zd)\n", "usb_desc_get_descriptor", dev->addr,
                type, (ssize_t)len);
        break;
    }

    if (ret > 0) {
        // Sending less than the full descriptor is normal. A host often asks for the first 9 bytes
        // of a configuration, reads the total length there, say 34, and then asks again for all of
        // it.
        if ((size_t)ret > len) {
            ret = (int)len;
        }
        memcpy(dest, buf, (size_t)ret);
        p->actual_length = ret;
        ret = 0;
    }
    return ret;
}

// Answers the requests that work from the tables alone. A model calls it first and handles a
// request itself only when the result is negative. Replies go into data with their size in
// p->actual_length; ret starts at -1, so any branch that just breaks counts as not handled.
int usb_desc_handle_control(USBDevice *dev, USBPacket *p, int request, int value, int index,
                            int length, uint8_t *data)
{
    bool msos = (dev->flags & (1 << USB_DEV_FLAG_MSOS_DESC_IN_USE));
    const USBDesc *desc = usb_device_get_usb_desc(dev);
    int ret = -1;
    assert(desc != nullptr);

    switch (request) {
    case DeviceOutRequest | USB_REQ_SET_ADDRESS:
        dev->addr = (uint8_t)value;
        trace_usb_set_addr(dev->addr);
        ret = 0;
        break;
    case DeviceRequest | USB_REQ_GET_DESCRIPTOR:
        ret = usb_desc_get_descriptor(dev, p, value, data, (size_t)length);
        break;
    case DeviceRequest | USB_REQ_GET_CONFIGURATION:
        // Unconfigured reads as 0.
        data[0] = dev->config ? dev->config->bConfigurationValue : 0;
        p->actual_length = 1;
        ret = 0;
        break;
    case DeviceOutRequest | USB_REQ_SET_CONFIGURATION:
        ret = usb_desc_set_config(dev, value);
        trace_usb_set_config(dev->addr, value, ret);
        break;
    case DeviceRequest | USB_REQ_GET_STATUS: {
        // Status may be read before a configuration is set; the first configuration's attributes
        // are used then.
        const USBDescConfig *config = dev->config ? dev->config : &dev->device->confs[0];
        data[0] = 0;
        if (config->bmAttributes & USB_CFG_ATT_SELFPOWER) {
            data[0] |= 1 << USB_DEVICE_SELF_POWERED;
        }
        if (dev->remote_wakeup) {
            data[0] |= 1 << USB_DEVICE_REMOTE_WAKEUP;
        }
        data[1] = 0x00;
        p->actual_length = 2;
        ret = 0;
        break;
    }
    case DeviceOutRequest | USB_REQ_CLEAR_FEATURE:
        // Remote wakeup is the one device feature known here; any other value leaves ret at -1.
        if (value == USB_DEVICE_REMOTE_WAKEUP) {
            dev->remote_wakeup = 0;
            ret = 0;
        }
        trace_usb_clear_device_feature(dev->addr, value, ret);
        break;
    case DeviceOutRequest | USB_REQ_SET_FEATURE:
        if (value == USB_DEVICE_REMOTE_WAKEUP) {
            dev->remote_wakeup = 1;
            ret = 0;
        }
        trace_usb_set_device_feature(dev->addr, value, ret);
        break;
    case DeviceOutRequest | USB_REQ_SET_SEL:
    case DeviceOutRequest | USB_REQ_SET_ISOCH_DELAY:
        // Both requests exist only at super speed. They are accepted there without using their
        // data.
        if (dev->speed == USB_SPEED_SUPER) {
            ret = 0;
        }
        break;
    case InterfaceRequest | USB_REQ_GET_INTERFACE:
        // Keeps the index inside the interfaces of the current configuration. When unconfigured
        // ninterfaces is 0, so every index is refused.
        if (index < 0 || index >= dev->ninterfaces) {
            break;
        }
        data[0] = (uint8_t)dev->altsetting[index];
        p->actual_length = 1;
        ret = 0;
        break;
    case InterfaceOutRequest | USB_REQ_SET_INTERFACE:
        ret = usb_desc_set_interface(dev, index, value);
        trace_usb_set_interface(dev->addr, index, value, ret);
        break;
    // Answered only when usb_desc_init has put the Microsoft descriptors in use; otherwise the
    // model may still claim the request. Here index picks the descriptor, 0x0004 or 0x0005.
    case VendorDeviceRequest | 'Q':
    case VendorInterfaceRequest | 'Q':
        if (msos) {
            ret = usb_desc_msos(desc, p, index, data, (size_t)length);
            trace_usb_desc_msos(dev->addr, index, length, ret);
        }
        break;
    default:
        break;
    }
    return ret;
}
