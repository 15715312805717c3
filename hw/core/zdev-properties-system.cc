// System property kinds: back-end references (drive, chardev, netdev, audiodev),
// MAC and PCI addresses, UUIDs, reserved regions, block sizes, the shared
// enumerations and schema lists.
//
// A reserved region whose end lies below its start is refused: it is no
// range at all, and users of the bounds would compute a wrapped size.
#include "util/osdep.h"
#include "hw/core/zdev-properties-system.h"
#include "audio/audio.h"
#include "block/block-backend-lookup.h"
#include "chardev/char-fe.h"
#include "net/net.h"
#include "zapi/visitor.h"
#include "zapi/zapi-builtin-types.h"
#include "zapi/zapi-types-block-core.h"
#include "zapi/zapi-types-machine.h"
#include "zapi/zapi-types-machine-common.h"
#include "zapi/zapi-types-migration.h"
#include "zapi/zapi-types-misc-arm.h"
#include "zapi/zapi-types-virtio.h"
#include "zapi/zapi-visit-virtio.h"
#include "util/cutils.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "util/throttle.h"

// Turns property text into device fields and back for kinds that need more than a plain number.
// Each PropertyInfo table names a getter and a setter that find their field through field_ptr(),
// using the Property passed as opaque, and exchange values through a visitor. Setters for back
// ends look up an object by name and attach or store it, and some kinds add a release hook that
// undoes this. The zdev_prop_set_ helpers go the other way round: they turn an object or address
// into its name and set the property, so that the same setter and its checks run.
template <typename T> static T *field_ptr(Object *obj, void *opaque)
{
    return static_cast<T *>(object_field_prop_ptr(obj, static_cast<const Property *>(opaque)));
}

// An already set back-end field may be overridden only where the kind
// allows it and no global property names this device type and property.
static bool check_prop_still_unset(Object *obj, const char *name, const void *old_val,
                                   const char *new_val, bool allow_override, Error **errp)
{
    // A field still empty can take any value, whatever allow_override says.
    if (!old_val) {
        return true;
    }
    // A global for this property makes the two sources conflict, even for a kind that allows
    // overrides, and the message then names the global as the other party.
    const GlobalProperty *prop = zdev_find_global_prop(obj, name);
    if (allow_override && !prop) {
        return true;
    }
    if (prop) {
        error_setg(errp, "-global %s.%s=... conflicts with %s=%s", prop->driver, prop->property,
                   name, new_val);
    } else {
        error_setg(errp, "%s=%s conflicts, and override is not implemented", name, new_val);
    }
    return false;
}

// ---- Drives --------------------------------------------------------------------------

static void do_parse_drive(Object *obj, Visitor *v, const char *name, void *opaque, bool iothread,
                           Error **errp)
{
    DeviceState *dev = DEVICE(obj);
    BlockBackend **ptr = field_ptr<BlockBackend *>(obj, opaque);
    g_autofree char *str = nullptr;

    // The visitor allocates str, and g_autofree releases it on each of the many return paths
    // below.
    if (!visit_type_str(v, name, &str, errp)) {
        return;
    }
    // Drives allow an override, so a filled field gets past this check unless a global property
    // claims it.
    if (!check_prop_still_unset(obj, name, *ptr, str, true, errp)) {
        return;
    }
    if (*ptr) {
        // Override: only a node that lives in the backend's I/O context.
        BlockDriverState *bs = bdrv_lookup_bs(nullptr, str, errp);
        if (!bs) {
            return;
        }
        // The backend stays attached and keeps its I/O context during an override, so a node
        // living in another context is refused and not moved.
        if (bdrv_get_aio_context(bs) != blk_get_aio_context(*ptr)) {
            error_setg(errp, "Different aio context is not supported for new node");
            return;
        }
        // Swaps only the node below the existing backend; the field and the device's attachment
        // stay as they are.
        blk_replace_bs(*ptr, bs, errp);
        return;
    }
    // Placed after the override branch, so an empty name leaves an unset drive unset and isn't an
    // error.
    if (!*str) {
        return;
    }

    // The name is tried as a backend first and as a node second. Only a node needs a new backend
    // built around it.
    BlockBackend *blk = blk_by_name(str);
    bool created = false;
    if (!blk) {
        // Passes no error pointer, because a name that matches nothing gets its own message
        // further down.
        BlockDriverState *bs = bdrv_lookup_bs(nullptr, str, nullptr);
        if (bs) {
            // A device that handles I/O threads can work in the node's current context; for the
            // others the backend is placed in the main loop's context.
            AioContext *ctx = iothread ? bdrv_get_aio_context(bs) : zuvo_get_aio_context();
            blk = blk_new(ctx, 0, BLK_PERM_ALL);
            // Remembers that this function owns a reference to blk, which it must drop on failure
            // as well as after a successful attach. A backend found by name carries no such
            // reference.
            created = true;
            if (blk_insert_bs(blk, bs, errp) < 0) {
                blk_unref(blk);
                return;
            }
        }
    }
    if (!blk) {
        error_setg(errp, "Property '%s.%s' can't find value '%s'", object_get_typename(obj), name,
                   str);
        return;
    }
    // Attaching fails if the backend already has a device, which keeps two devices from sharing
    // one drive.
    if (blk_attach_dev(blk, dev) < 0) {
        DriveInfo *dinfo = blk_legacy_dinfo(blk);
        // A drive of any type but IF_NONE may have been claimed by the board's automatic wiring,
        // so the message gives that hint.
        if (dinfo && dinfo->type != IF_NONE) {
            error_setg(errp,
                       "Drive '%s' is already in use because it has been automatically "
                       "connected to another device (did you need 'if=none' in the drive "
                       "options?)",
                       str);
        } else {
            error_setg(errp, "Drive '%s' is already in use by another device", str);
        }
        if (created) {
            blk_unref(blk);
        }
        return;
    }
    if (created) {
        // The attachment holds the backend now.
        blk_unref(blk);
    }
    *ptr = blk;
}

static void set_drive(Object *obj, Visitor *v, const char *name, void *opaque, Error **errp)
{
    do_parse_drive(obj, v, name, opaque, false, errp);
}

static void set_drive_iothread(Object *obj, Visitor *v, const char *name, void *opaque,
                               Error **errp)
{
    do_parse_drive(obj, v, name, opaque, true, errp);
}

// Gives the name under which do_parse_drive() can find the drive again: the backend's own name if
// it has one, else the node name. A backend built around a node has no name of its own, so the
// second case is the usual one there.
static const char *drive_name(BlockBackend *blk)
{
    if (!blk) {
        return "";
    }
    const char *value = blk_name(blk);
    if (*value) {
        return value;
    }
    BlockDriverState *bs = blk_bs(blk);
    return bs ? bdrv_get_node_name(bs) : "";
}

static void get_drive(Object *obj, Visitor *v, const char *name, void *opaque, Error **errp)
{
    char *p = g_strdup(drive_name(*field_ptr<BlockBackend *>(obj, opaque)));
    visit_type_str(v, name, &p, errp);
    g_free(p);
}

static void release_drive(Object *obj, const char *, void *opaque)
{
    BlockBackend **ptr = field_ptr<BlockBackend *>(obj, opaque);
    if (*ptr) {
        // Runs while the backend is still attached, before the detach below gives it up. The field
        // is cleared last, so a second release does nothing.
        blockdev_auto_del(*ptr);
        blk_detach_dev(*ptr, DEVICE(obj));
        *ptr = nullptr;
    }
}

const PropertyInfo zdev_prop_drive = {
    .type = "str",
    .description = "Node name or ID of a block device to use as a backend",
    .zapi_type = &str_type_info,
    .realized_set_allowed = true,
    .get = get_drive,
    .set = set_drive,
    .release = release_drive,
};

// Differs from zdev_prop_drive only in its setter, which lets a new backend start in the node's
// own I/O context. It suits devices that can run outside the main loop.
const PropertyInfo zdev_prop_drive_iothread = {
    .type = "str",
    .description = "Node name or ID of a block device to use as a backend",
    .zapi_type = &str_type_info,
    .realized_set_allowed = true,
    .get = get_drive,
    .set = set_drive_iothread,
    .release = release_drive,
};

bool zdev_prop_set_drive_err(DeviceState *dev, const char *name, BlockBackend *value, Error **errp)
{
    // Goes through the name and not the pointer, so the setter's conflict and in-use checks apply
    // to board code too.
    return object_property_set_str(OBJECT(dev), name, drive_name(value), errp);
}

void zdev_prop_set_drive(DeviceState *dev, const char *name, BlockBackend *value)
{
    // For callers that can't handle a failure: any error aborts the program.
    zdev_prop_set_drive_err(dev, name, value, &error_abort);
}

// ---- Character devices ---------------------------------------------------------------

static void get_chr(Object *obj, Visitor *v, const char *name, void *opaque, Error **errp)
{
    CharFrontend *be = field_ptr<CharFrontend>(obj, opaque);
    // A front end may have no device, and a device may have no label; both cases are covered
    // before the copy.
    char *p = g_strdup(be->chr && be->chr->label ? be->chr->label : "");
    visit_type_str(v, name, &p, errp);
    g_free(p);
}

static void set_chr(Object *obj, Visitor *v, const char *name, void *opaque, Error **errp)
{
    CharFrontend *be = field_ptr<CharFrontend>(obj, opaque);
    g_autofree char *str = nullptr;

    if (!visit_type_str(v, name, &str, errp)) {
        return;
    }
    // Only an owner that follows a change of back end may be given another
    // one; the others would keep writing to the old device.
    bool can_change = DEVICE(obj)->realized && be->chr_be_change;
    if (!check_prop_still_unset(obj, name, be->chr, str, can_change, errp)) {
        return;
    }
    if (!*str) {
        return;
    }
    Chardev *s = zuvo_chr_find(str);
    if (!s) {
        error_setg(errp, "Property '%s.%s' can't find value '%s'", object_get_typename(obj), name,
                   str);
        return;
    }
    // Setting the same device again is a no-op, so the handlers aren't disturbed and the owner
    // isn't notified.
    if (be->chr == s) {
        return;
    }
    // First assignment: there are no handlers to carry over, so attaching is all that's needed.
    if (!be->chr) {
        (void)zuvo_chr_fe_init(be, s, errp);
        return;
    }
    // A realized owner moves to the new device with its handlers.
    if (s->fe) {
        error_setg(errp, "chardev '%s' is already in use", s->label);
        return;
    }
    // The handlers are copied out first because the front end structure is torn down and set up
    // again before they are written back.
    IOCanReadHandler *can_read = be->chr_can_read;
    IOReadHandler *read = be->chr_read;
    IOEventHandler *event = be->chr_event;
    BackendChangeHandler *change = be->chr_be_change;
    void *owner = be->opaque;
    zuvo_chr_fe_deinit(be, false);
    if (!zuvo_chr_fe_init(be, s, errp)) {
        return;
    }
    be->chr_can_read = can_read;
    be->chr_read = read;
    be->chr_event = event;
    be->chr_be_change = change;
    be->opaque = owner;
    // Called last, when the new device and all handlers are in place, so the owner can use the
    // front end from inside its callback.
    change(owner);
}

static void release_chr(Object *obj, const char *, void *opaque)
{
    zuvo_chr_fe_deinit(field_ptr<CharFrontend>(obj, opaque), false);
}

const PropertyInfo zdev_prop_chr = {
    .type = "str",
    .description = "ID of a chardev to use as a backend",
    .zapi_type = &str_type_info,
    .realized_set_allowed = true,
    .get = get_chr,
    .set = set_chr,
    .release = release_chr,
};

void zdev_prop_set_chr(DeviceState *dev, const char *name, Chardev *value)
{
    // The property carries only the label, so a device without one could not be found again by
    // set_chr().
    assert(!value || value->label);
    object_property_set_str(OBJECT(dev), name, value ? value->label : "", &error_abort);
}

// ---- Network back ends ---------------------------------------------------------------

static void get_netdev(Object *obj, Visitor *v, const char *name, void *opaque, Error **errp)
{
    NICPeers *peers = field_ptr<NICPeers>(obj, opaque);
    // All queues of a back end share its name, so the first entry stands for the whole set.
    char *p = g_strdup(peers->ncs[0] ? peers->ncs[0]->name : "");
    visit_type_str(v, name, &p, errp);
    g_free(p);
}

static void set_netdev(Object *obj, Visitor *v, const char *name, void *opaque, Error **errp)
{
    NICPeers *peers = field_ptr<NICPeers>(obj, opaque);
    NetClientState **ncs = peers->ncs;
    NetClientState *found[MAX_QUEUE_NUM];
    g_autofree char *str = nullptr;

    if (!visit_type_str(v, name, &str, errp)) {
        return;
    }
    // One name can match several clients, one per queue. NIC clients are left out, as the search
    // is for back ends.
    int queues = zuvo_find_net_clients_except(str, found, NET_CLIENT_DRIVER_NIC, MAX_QUEUE_NUM);
    if (queues == 0) {
        error_set_from_zdev_prop_error(errp, -ENOENT, obj, name, str);
        return;
    }
    // The count may exceed the array's size, so this check must come before the loop, which would
    // otherwise index past the end of found.
    if (queues > MAX_QUEUE_NUM) {
        error_setg(errp, "queues of backend '%s'(%d) exceeds ZUVO limitation(%d)", str, queues,
                   MAX_QUEUE_NUM);
        return;
    }
    for (int i = 0; i < queues; i++) {
        // A client that already has a peer is in use by another device.
        if (found[i]->peer) {
            error_set_from_zdev_prop_error(errp, -EEXIST, obj, name, str);
            return;
        }
        // Overrides are never allowed for network back ends, so a slot that is already filled
        // makes the call fail with a conflict.
        if (!check_prop_still_unset(obj, name, ncs[i], str, false, errp)) {
            return;
        }
        // Optional hook by which a back end can refuse the device type; it sets the error itself.
        if (found[i]->info->check_peer_type &&
            !found[i]->info->check_peer_type(found[i], object_get_class(obj), errp)) {
            return;
        }
        ncs[i] = found[i];
        // Numbers the clients in the order found, so a back end with three queues gets indexes 0,
        // 1 and 2.
        ncs[i]->queue_index = i;
    }
    peers->queues = queues;
}

const PropertyInfo zdev_prop_netdev = {
    .type = "str",
    .description = "ID of a netdev to use as a backend",
    .zapi_type = &str_type_info,
    .get = get_netdev,
    .set = set_netdev,
};

void zdev_prop_set_netdev(DeviceState *dev, const char *name, NetClientState *value)
{
    // As with character devices, the name is all that travels through the property, so it must
    // exist.
    assert(!value || value->name);
    object_property_set_str(OBJECT(dev), name, value ? value->name : "", &error_abort);
}

// ---- Audio back ends -----------------------------------------------------------------

static void get_audiodev(Object *obj, Visitor *v, const char *name, void *opaque, Error **errp)
{
    char *p = g_strdup(audio_be_get_id(*field_ptr<AudioBackend *>(obj, opaque)));
    visit_type_str(v, name, &p, errp);
    g_free(p);
}

static void set_audiodev(Object *obj, Visitor *v, const char *name, void *opaque, Error **errp)
{
    g_autofree char *str = nullptr;
    if (!visit_type_str(v, name, &str, errp)) {
        return;
    }
    // Reports an unknown name through errp itself; the field is then left as it was.
    AudioBackend *be = audio_be_by_name(str, errp);
    if (be) {
        *field_ptr<AudioBackend *>(obj, opaque) = be;
    }
}

const PropertyInfo zdev_prop_audiodev = {
    .type = "str",
    .description = "ID of an audiodev to use as a backend",
    .zapi_type = &str_type_info,
    .get = get_audiodev,
    .set = set_audiodev,
};

// ---- MAC addresses -------------------------------------------------------------------

static void get_mac(Object *obj, Visitor *v, const char *name, void *opaque, Error **errp)
{
    const uint8_t *a = field_ptr<MACAddr>(obj, opaque)->a;
    // Twelve digits, five colons and the terminator make 18 bytes.
    char buffer[2 * 6 + 5 + 1];
    char *p = buffer;
    snprintf(buffer, sizeof(buffer), "%02x:%02x:%02x:%02x:%02x:%02x", a[0], a[1], a[2], a[3], a[4],
             a[5]);
    visit_type_str(v, name, &p, errp);
}

static void set_mac(Object *obj, Visitor *v, const char *name, void *opaque, Error **errp)
{
    MACAddr *mac = field_ptr<MACAddr>(obj, opaque);
    g_autofree char *str = nullptr;

    if (!visit_type_str(v, name, &str, errp)) {
        return;
    }
    int pos = 0;
    // Each byte takes three characters, two digits and a separator, so the bytes start at
    // positions 0, 3, 6, 9, 12 and 15.
    for (int i = 0; i < 6; i++, pos += 3) {
        // The terminator isn't a hex digit, so a string that is too short fails here before
        // anything beyond its end is read.
        if (!g_ascii_isxdigit(str[pos]) || !g_ascii_isxdigit(str[pos + 1])) {
            goto inval;
        }
        // The sixth byte must end the string at position 17, which rejects trailing text. The
        // earlier bytes accept a colon or a dash, even mixed.
        if (i == 5) {
            if (str[pos + 2] != '\0') {
                goto inval;
            }
        } else if (str[pos + 2] != ':' && str[pos + 2] != '-') {
            goto inval;
        }
        mac->a[i] =
            (uint8_t)(g_ascii_xdigit_value(str[pos]) * 16 + g_ascii_xdigit_value(str[pos + 1]));
    }
    return;
inval:
    error_set_from_zdev_prop_error(errp, -EINVAL, obj, name, str);
}

const PropertyInfo zdev_prop_macaddr = {
    .type = "str",
    .description = "Ethernet 6-byte MAC Address, example: 52:54:00:12:34:56",
    .zapi_type = &str_type_info,
    .get = get_mac,
    .set = set_mac,
};

void zdev_prop_set_macaddr(DeviceState *dev, const char *name, const uint8_t *value)
{
    char str[2 * 6 + 5 + 1];
    snprintf(str, sizeof(str), "%02x:%02x:%02x:%02x:%02x:%02x", value[0], value[1], value[2],
             value[3], value[4], value[5]);
    object_property_set_str(OBJECT(dev), name, str, &error_abort);
}

// Copies the settings of a NIC description to a device. The device must have a "mac" property, and
// a "netdev" one if a back end is given.
void zdev_set_nic_properties(DeviceState *dev, NICInfo *nd)
{
    zdev_prop_set_macaddr(dev, "mac", nd->macaddr.a);
    if (nd->netdev) {
        zdev_prop_set_netdev(dev, "netdev", nd->netdev);
    }
    // A vector count of -1 means that none was chosen. The property lookup skips device types that
    // have no such setting and would otherwise fail.
    if (nd->nvectors != -1 && object_property_find(OBJECT(dev), "vectors")) {
        zdev_prop_set_uint32(dev, "vectors", nd->nvectors);
    }
    // Marks the description as used by a device.
    nd->instantiated = true;
}

// ---- PCI slot and function -----------------------------------------------------------

// Hexadecimal digits at *P, at most MAX; advances P.
static bool parse_hex_field(const char **p, unsigned long max, unsigned long *out)
{
    char *end;
    // Needed because strtoul() alone would accept leading blanks and a sign; this way "-1" is
    // refused and can't wrap to a huge number.
    if (!g_ascii_isxdigit(**p)) {
        return false;
    }
    // strtoul() reports overflow only through errno, which must be cleared beforehand for the test
    // below to mean anything.
    errno = 0;
    unsigned long v = strtoul(*p, &end, 16);
    if (errno || v > max) {
        return false;
    }
    *p = end;
    *out = v;
    return true;
}

// Takes either text, slot with an optional function in hex, or a plain integer. Both forms end up
// as one number holding the slot above three function bits: "06.0" gives 6 << 3 | 0 = 48, and
// "1f.7" gives 31 << 3 | 7 = 255.
static void set_pci_devfn(Object *obj, Visitor *v, const char *name, void *opaque, Error **errp)
{
    int32_t *ptr = field_ptr<int32_t>(obj, opaque);
    g_autofree char *str = nullptr;
    Error *local_err = nullptr;

    // Tries the text form with a private error, so that its failure can be dropped and the integer
    // form tried on the same input.
    if (!visit_type_str(v, name, &str, &local_err)) {
        error_free(local_err);
        local_err = nullptr;
        int32_t value;
        if (!visit_type_int32(v, name, &value, &local_err)) {
            error_free(local_err);
            error_setg(errp, "Invalid parameter type for '%s', expected int or str",
                       name ? name : "null");
            return;
        }
        // -1 stands for no address chosen, and 0 to 255 covers 32 slots of 8 functions.
        if (value < -1 || value > 255) {
            error_setg(errp, "Parameter '%s' expects %s", name ? name : "null",
                       "a value between -1 and 255");
            return;
        }
        *ptr = value;
        return;
    }

    const char *p = str;
    // The function defaults to 0, so "06" and "06.0" mean the same.
    unsigned long slot, func = 0;
    if (!parse_hex_field(&p, 31, &slot)) {
        goto invalid;
    }
    if (*p == '.') {
        p++;
        if (!parse_hex_field(&p, 7, &func)) {
            goto invalid;
        }
    }
    // Anything left after the last field makes the whole value invalid.
    if (*p) {
        goto invalid;
    }
    *ptr = (int32_t)(slot << 3 | func);
    return;
invalid:
    error_set_from_zdev_prop_error(errp, -EINVAL, obj, name, str);
}

static int print_pci_devfn(Object *obj, const Property *prop, char *dest, size_t len)
{
    int32_t *ptr = static_cast<int32_t *>(object_field_prop_ptr(obj, prop));
    if (*ptr == -1) {
        return snprintf(dest, len, "<unset>");
    }
    // The reverse of the setter's packing: 48 prints as 06.0. The -1 case is handled above because
    // shifting it would give a meaningless slot.
    return snprintf(dest, len, "%02x.%x", *ptr >> 3, *ptr & 7);
}

const PropertyInfo zdev_prop_pci_devfn = {
    .type = "str",
    .description = "Slot and optional function number, example: 06.0 or 06",
    .zapi_type = &int32_type_info,
    .print = print_pci_devfn,
    .set_default_value = zdev_propinfo_set_default_value_int,
    .get = zdev_propinfo_get_int32,
    .set = set_pci_devfn,
};

// ---- Host PCI addresses --------------------------------------------------------------

static void get_pci_host_devaddr(Object *obj, Visitor *v, const char *name, void *opaque,
                                 Error **errp)
{
    PCIHostDeviceAddress *addr = field_ptr<PCIHostDeviceAddress>(obj, opaque);
    char buffer[] = "ffff:ff:ff.f";
    char *p = buffer;
    // All-ones fields mean "unset" and print as the template itself.
    if (~addr->domain || ~addr->bus || ~addr->slot || ~addr->function) {
        int rc = snprintf(buffer, sizeof(buffer), "%04x:%02x:%02x.%0d", addr->domain, addr->bus,
                          addr->slot, addr->function);
        // The template has 12 characters and the fields must fill exactly that. It holds while the
        // domain fits in four hex digits and the function in one, the limits that the setter
        // enforces.
        assert(rc == (int)sizeof(buffer) - 1);
    }
    visit_type_str(v, name, &p, errp);
}

static void set_pci_host_devaddr(Object *obj, Visitor *v, const char *name, void *opaque,
                                 Error **errp)
{
    PCIHostDeviceAddress *addr = field_ptr<PCIHostDeviceAddress>(obj, opaque);
    g_autofree char *str = nullptr;
    unsigned long dom = 0, bus, slot, func;

    if (!visit_type_str(v, name, &str, errp)) {
        return;
    }
    // [domain:]bus:slot.function
    const char *p = str;
    unsigned long f[3];
    int n = 0;
    // Collects up to three fields separated by colons and leaves p at the first character after
    // the last one. For "04:10.0" it stops at the dot with n = 2, f[0] = 4 and f[1] = 0x10;
    // "0000:04:10.0" gives n = 3.
    while (n < 3 && parse_hex_field(&p, 0xffff, &f[n])) {
        n++;
        if (*p != ':' || n == 3) {
            break;
        }
        p++;
    }
    // How many fields were found decides what the first one means: the domain with three, the bus
    // with two, where the domain stays 0.
    if (n == 3) {
        dom = f[0], bus = f[1], slot = f[2];
    } else if (n == 2 && *p != ':') {
        bus = f[0], slot = f[1];
    } else {
        goto inval;
    }
    // The loop let every field go up to 0xffff, which only fits a domain, so bus and slot get
    // their tighter limits here. The increment moves p on to the function digit.
    if (bus > 0xff || slot > 0x1f || *p++ != '.') {
        goto inval;
    }
    // The function is a single decimal digit from 0 to 7 that must end the string. Testing for a
    // digit first keeps the subtraction from going below zero.
    if (!g_ascii_isdigit(*p) || p[1] != '\0' || (func = (unsigned long)(*p - '0')) > 7) {
        goto inval;
    }
    // Stored only after all fields have passed, so an invalid string leaves the old address whole.
    addr->domain = (unsigned)dom;
    addr->bus = (unsigned)bus;
    addr->slot = (unsigned)slot;
    addr->function = (unsigned)func;
    return;
inval:
    error_set_from_zdev_prop_error(errp, -EINVAL, obj, name, str);
}

const PropertyInfo zdev_prop_pci_host_devaddr = {
    .type = "str",
    .description = "Address (bus:device.function) of the host device, example: 04:10.0",
    .zapi_type = &str_type_info,
    .get = get_pci_host_devaddr,
    .set = set_pci_host_devaddr,
};

// ---- UUIDs ---------------------------------------------------------------------------

static void get_uuid(Object *obj, Visitor *v, const char *name, void *opaque, Error **errp)
{
    char buffer[UUID_STR_LEN];
    char *p = buffer;
    zuvo_uuid_unparse(field_ptr<ZuvoUUID>(obj, opaque), buffer);
    visit_type_str(v, name, &p, errp);
}

static void set_uuid(Object *obj, Visitor *v, const char *name, void *opaque, Error **errp)
{
    ZuvoUUID *uuid = field_ptr<ZuvoUUID>(obj, opaque);
    g_autofree char *str = nullptr;
    if (!visit_type_str(v, name, &str, errp)) {
        return;
    }
    // Draws a new UUID each time the word is set, so two devices left at the default get different
    // values.
    if (!strcmp(str, "auto")) {
        zuvo_uuid_generate(uuid);
    } else if (zuvo_uuid_parse(str, uuid) < 0) {
        error_set_from_zdev_prop_error(errp, -EINVAL, obj, name, str);
    }
}

// The default is the word and not a fixed UUID, so generation happens in set_uuid() when the
// default is applied to a device.
static void set_default_uuid_auto(ObjectProperty *op, const Property *)
{
    object_property_set_default_str(op, "auto");
}

const PropertyInfo zdev_prop_uuid = {
    .type = "str",
    .description = "UUID (aka GUID) or \"auto\" for random value (default)",
    .zapi_type = &str_type_info,
    .set_default_value = set_default_uuid_auto,
    .get = get_uuid,
    .set = set_uuid,
};

// ---- Reserved regions ----------------------------------------------------------------

static void get_reserved_region(Object *obj, Visitor *v, const char *name, void *opaque,
                                Error **errp)
{
    ReservedRegion *rr = field_ptr<ReservedRegion>(obj, opaque);
    // Two 64-bit numbers with prefix take 18 characters each, the type at most 10, and two colons
    // and the terminator bring it to 49, so the text fits.
    char buffer[64];
    char *p = buffer;
    snprintf(buffer, sizeof(buffer), "0x%" PRIx64 ":0x%" PRIx64 ":%u", rr->range.lob, rr->range.upb,
             rr->type);
    visit_type_str(v, name, &p, errp);
}

static void set_reserved_region(Object *obj, Visitor *v, const char *name, void *opaque,
                                Error **errp)
{
    ReservedRegion *rr = field_ptr<ReservedRegion>(obj, opaque);
    g_autofree char *str = nullptr;
    const char *endptr;
    uint64_t lob, upb;

    if (!visit_type_str(v, name, &str, errp)) {
        return;
    }
    // Parses the three fields from left to right, with endptr moving along the string. The example
    // 0xFEE00000:0xFEEFFFFF:0 gives the two bounds in hex and the type 0 in decimal.
    if (zuvo_strtou64(str, &endptr, 16, &lob) < 0) {
        error_setg(errp, "start address of '%s' must be a hexadecimal integer", name);
        return;
    }
    if (*endptr != ':') {
        goto separator_error;
    }
    if (zuvo_strtou64(endptr + 1, &endptr, 16, &upb) < 0) {
        error_setg(errp, "end address of '%s' must be a hexadecimal integer", name);
        return;
    }
    if (*endptr != ':') {
        goto separator_error;
    }
    // Equal bounds pass, so a region may start and end at the same address.
    if (upb < lob) {
        error_setg(errp, "end address of '%s' lies below its start address", name);
        return;
    }
    rr->range.lob = lob;
    rr->range.upb = upb;
    // The unsigned parser would wrap a negative number.
    if (!g_ascii_isdigit(endptr[1]) || zuvo_strtoui(endptr + 1, &endptr, 10, &rr->type) < 0 ||
        *endptr) {
        error_setg(errp, "type of '%s' must be a non-negative decimal integer", name);
    }
    return;
separator_error:
    error_setg(errp, "reserved region fields must be separated with ':'");
}

const PropertyInfo zdev_prop_reserved_region = {
    .type = "str",
    .description = "Reserved Region, example: 0xFEE00000:0xFEEFFFFF:0",
    .zapi_type = &str_type_info,
    .get = get_reserved_region,
    .set = set_reserved_region,
};

// ---- Block sizes ---------------------------------------------------------------------

static void get_blocksize(Object *obj, Visitor *v, const char *name, void *opaque, Error **errp)
{
    // The field has 32 bits while the size visitor works on 64, so the value is widened into a
    // local variable first.
    uint64_t value = *field_ptr<uint32_t>(obj, opaque);
    visit_type_size(v, name, &value, errp);
}

static void set_blocksize(Object *obj, Visitor *v, const char *name, void *opaque, Error **errp)
{
    uint64_t value;
    if (!visit_type_size(v, name, &value, errp)) {
        return;
    }
    // Sizes beyond the signed range are refused as too large, like any above 2 MiB.
    if (!check_block_size(name, value > INT64_MAX ? INT64_MAX : (int64_t)value, errp)) {
        return;
    }
    *field_ptr<uint32_t>(obj, opaque) = (uint32_t)value;
}

const PropertyInfo zdev_prop_blocksize = {
    .type = "size",
    .description = "A power of two between 512 B and 2 MiB",
    .zapi_type = &size_type_info,
    .set_default_value = zdev_propinfo_set_default_value_uint,
    .get = get_blocksize,
    .set = set_blocksize,
};

// ---- Enumerations --------------------------------------------------------------------

const PropertyInfo zdev_prop_off_auto_pcibar = {
    .type = "OffAutoPCIBAR",
    .description = "off/auto/bar0/bar1/bar2/bar3/bar4/bar5",
    .zapi_type = &OffAutoPCIBAR_type_info,
    .set_default_value = zdev_propinfo_set_default_value_enum,
    .get = zdev_propinfo_get_enum,
    .set = zdev_propinfo_set_enum,
};

const PropertyInfo zdev_prop_endian_mode = {
    .type = "EndianMode",
    .description = "Endian mode, big/little/unspecified",
    .zapi_type = &EndianMode_type_info,
    .set_default_value = zdev_propinfo_set_default_value_enum,
    .get = zdev_propinfo_get_enum,
    .set = zdev_propinfo_set_enum,
};

const PropertyInfo zdev_prop_losttickpolicy = {
    .type = "LostTickPolicy",
    .description = "Policy for handling lost ticks (discard/delay/slew)",
    .zapi_type = &LostTickPolicy_type_info,
    .set_default_value = zdev_propinfo_set_default_value_enum,
    .get = zdev_propinfo_get_enum,
    .set = zdev_propinfo_set_enum,
};

const PropertyInfo zdev_prop_blockdev_on_error = {
    .type = "BlockdevOnError",
    .description = "Error handling policy (report/ignore/enospc/stop/auto)",
    .zapi_type = &BlockdevOnError_type_info,
    .set_default_value = zdev_propinfo_set_default_value_enum,
    .get = zdev_propinfo_get_enum,
    .set = zdev_propinfo_set_enum,
};

const PropertyInfo zdev_prop_bios_chs_trans = {
    .type = "BiosAtaTranslation",
    .description = "Logical CHS translation algorithm  (auto/none/lba/large/rechs)",
    .zapi_type = &BiosAtaTranslation_type_info,
    .set_default_value = zdev_propinfo_set_default_value_enum,
    .get = zdev_propinfo_get_enum,
    .set = zdev_propinfo_set_enum,
};

const PropertyInfo zdev_prop_cpus390entitlement = {
    .type = "S390CpuEntitlement",
    .description = "auto/low/medium/high (default medium)",
    .zapi_type = &S390CpuEntitlement_type_info,
    .set_default_value = zdev_propinfo_set_default_value_enum,
    .get = zdev_propinfo_get_enum,
    .set = zdev_propinfo_set_enum,
};

// Kinds of other boards' devices and of the migration object: plain
// enumerations of their schema types.
#define ENUM_KIND(kind, type_name, help)                                                           \
    const PropertyInfo kind = {                                                                    \
        .type = #type_name,                                                                        \
        .description = help,                                                                       \
        .zapi_type = &type_name##_type_info,                                                       \
        .set_default_value = zdev_propinfo_set_default_value_enum,                                 \
        .get = zdev_propinfo_get_enum,                                                             \
        .set = zdev_propinfo_set_enum,                                                             \
    }

ENUM_KIND(zdev_prop_granule_mode, GranuleMode, "Granule page size (4k/8k/16k/64k/host)");
ENUM_KIND(zdev_prop_ssidsize_mode, SsidSizeMode, "ssidsize mode: auto, 0-20");
ENUM_KIND(zdev_prop_oas_mode, OasMode, "oas mode: auto, 32, 36, 40, 42, 44, 48, 52, 56");
ENUM_KIND(zdev_prop_vmapple_virtio_blk_variant, VMAppleVirtioBlkVariant, "unspecified/root/aux");
ENUM_KIND(zdev_prop_multifd_compression, MultiFDCompression,
          "multifd compression method (none/zlib/zstd/qpl/uadk/qatzip)");
ENUM_KIND(zdev_prop_mig_mode, MigMode, "Migration mode (normal/cpr-reboot)");
ENUM_KIND(zdev_prop_zero_page_detection, ZeroPageDetection,
          "Zero page detection (none/legacy/multifd)");

#undef ENUM_KIND

// The link registers hold speed codes and lane counts; the names are the
// enumeration's.  A stored value outside the table is a programming error.
static constexpr int link_speed_codes[] = {1, 2, 3, 4, 5, 6};
static constexpr int link_width_lanes[] = {1, 2, 4, 8, 12, 16, 32};

// Turns the stored register value into its index for the visitor. For widths, 8 lanes are found at
// index 3 and go out under the fourth name. The table is a template argument, so one body serves
// both kinds.
template <const int *Table, size_t N>
static void get_link_enum(Object *obj, Visitor *v, const char *name, void *opaque, Error **errp)
{
    const Property *prop = static_cast<const Property *>(opaque);
    int stored = *field_ptr<int>(obj, opaque);
    int index = -1;
    for (size_t i = 0; i < N; i++) {
        if (Table[i] == stored) {
            index = (int)i;
        }
    }
    assert(index >= 0);
    visit_type_enum(v, name, &index, prop->info->zapi_type->lookup, errp);
}

template <const int *Table, size_t N>
static void set_link_enum(Object *obj, Visitor *v, const char *name, void *opaque, Error **errp)
{
    const Property *prop = static_cast<const Property *>(opaque);
    int index;
    if (!visit_type_enum(v, name, &index, prop->info->zapi_type->lookup, errp)) {
        return;
    }
    // The visitor only yields indexes from the lookup table, and the static assertions below tie
    // that table's length to N.
    assert(index >= 0 && (size_t)index < N);
    *field_ptr<int>(obj, opaque) = Table[index];
}

// The default is declared as a register value, such as 8 lanes, but the property system wants a
// name, so it is looked up by index. A default that isn't in the table sets nothing.
template <const int *Table, size_t N>
static void set_default_link_enum(ObjectProperty *op, const Property *prop)
{
    for (size_t i = 0; i < N; i++) {
        if (Table[i] == prop->defval.i) {
            object_property_set_default_str(
                op, zapi_enum_lookup(prop->info->zapi_type->lookup, (int)i));
        }
    }
}

#define LINK_ENUM_KIND(kind_, T, desc_, table_)                                                    \
    const PropertyInfo kind_ = {                                                                   \
        .type = #T,                                                                                \
        .description = desc_,                                                                      \
        .zapi_type = &T##_type_info,                                                               \
        .set_default_value = set_default_link_enum<table_, ARRAY_SIZE(table_)>,                    \
        .get = get_link_enum<table_, ARRAY_SIZE(table_)>,                                          \
        .set = set_link_enum<table_, ARRAY_SIZE(table_)>,                                          \
    }

// Adding a value to either schema enumeration without extending the table stops the build here,
// before a lookup can run past the table's end.
static_assert(ARRAY_SIZE(link_speed_codes) == PCIE_LINK_SPEED__MAX);
static_assert(ARRAY_SIZE(link_width_lanes) == PCIE_LINK_WIDTH__MAX);
LINK_ENUM_KIND(zdev_prop_pcie_link_speed, PCIELinkSpeed, "2_5/5/8/16/32/64", link_speed_codes);
LINK_ENUM_KIND(zdev_prop_pcie_link_width, PCIELinkWidth, "1/2/4/8/12/16/32", link_width_lanes);

// ---- Schema lists --------------------------------------------------------------------

template <typename L, bool (*Visit)(Visitor *, const char *, L **, Error **)>
static void get_schema_list(Object *obj, Visitor *v, const char *name, void *opaque, Error **errp)
{
    L **ptr = field_ptr<L *>(obj, opaque);
    // Hands the device's own list to the visitor without a copy, so the device keeps ownership.
    Visit(v, name, ptr, errp);
}

template <typename L, bool (*Visit)(Visitor *, const char *, L **, Error **), void (*Free)(L *)>
static void set_schema_list(Object *obj, Visitor *v, const char *name, void *opaque, Error **errp)
{
    L **ptr = field_ptr<L *>(obj, opaque);
    // Parsed into a local list first: if the visit fails, the old list is still in the field and
    // still valid.
    L *list = nullptr;
    if (!Visit(v, name, &list, errp)) {
        return;
    }
    // The device owns its list, so the old one must be freed before the new one takes its place.
    // On first use the field is expected to be null.
    Free(*ptr);
    *ptr = list;
}

template <typename L, void (*Free)(L *)>
static void release_schema_list(Object *obj, const char *, void *opaque)
{
    L **ptr = field_ptr<L *>(obj, opaque);
    // Frees the list along with the device's property and clears the field, so no stale pointer
    // remains.
    Free(*ptr);
    *ptr = nullptr;
}

// Derives the visitor and the free function from the schema type's name, so both always belong to
// the same list type.
#define SCHEMA_LIST_KIND(kind_, T, desc_)                                                          \
    const PropertyInfo kind_ = {                                                                   \
        .type = #T,                                                                                \
        .description = desc_,                                                                      \
        .zapi_type = &T##_type_info,                                                               \
        .get = get_schema_list<T, visit_type_##T>,                                                 \
        .set = set_schema_list<T, visit_type_##T, zapi_free_##T>,                                  \
        .release = release_schema_list<T, zapi_free_##T>,                                          \
    }

SCHEMA_LIST_KIND(zdev_prop_iothread_vq_mapping_list, IOThreadVirtQueueMappingList,
                 "IOThread virtqueue mapping list [{\"iothread\":\"<id>\", "
                 "\"vqs\":[1,2,3,...]},...]");
SCHEMA_LIST_KIND(zdev_prop_virtio_gpu_output_list, VirtIOGPUOutputList,
                 "VirtIO GPU output list [{\"name\":\"<name>\"},...]");

// ---- Load parameters -----------------------------------------------------------------

bool zdev_prop_sanitize_s390x_loadparm(uint8_t *loadparm, const char *str, Error **errp)
{
    // The caller must supply at least 8 bytes. Only as many bytes as the string has are written,
    // with neither padding nor terminator, so the caller prepares the rest.
    size_t len = strlen(str);
    if (len > 8) {
        error_setg(errp, "'loadparm' can only contain up to 8 characters");
        return false;
    }
    for (size_t i = 0; i < len; i++) {
        // Folded to upper case before the test and the store, so "a.1" is stored as "A.1" and an
        // error message also shows the folded character.
        uint8_t c = (uint8_t)g_ascii_toupper(str[i]);
        if (g_ascii_isalpha(c) || g_ascii_isdigit(c) || c == '.' || c == ' ') {
            loadparm[i] = c;
        } else {
            error_setg(errp, "invalid character in 'loadparm': '%c' (ASCII 0x%02x)", c, c);
            return false;
        }
    }
    return true;
}

const PropertyInfo zdev_prop_fdc_drive_type = {
    .type = "FloppyDriveType",
    .description = "Floppy drive type (144/288/120/none/auto)",
    .zapi_type = &FloppyDriveType_type_info,
    .set_default_value = zdev_propinfo_set_default_value_enum,
    .get = zdev_propinfo_get_enum,
    .set = zdev_propinfo_set_enum,
};
