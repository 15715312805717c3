// Management commands for character devices: listing devices and kinds,
// creating, replacing in place and removing devices, a break, a window size,
// and the ring-buffer reads and writes; and the hand-over of a client
// descriptor to a device.  Every failure leaves the devices as they were.
#include "util/osdep.h"

#include "chardev/char-fe.h"
#include "chardev/char-mux.h"
#include "chardev/char-ringbuf.h"
#include "chardev/char-zmp.h"
#include "chardev/char.h"
#include "util/base64.h"
#include "util/error.h"
#include "zapi/util.h"
#include "zapi/zapi-commands-char.h"
#include "zapi/zapi-visit-char.h"

#include <string_view>

namespace
{

constexpr const char *kMuxType = "chardev-mux";
constexpr const char *kHubType = "chardev-hub";

bool chardev_is_mux_or_hub(Chardev *chr)
{
    return object_dynamic_cast(OBJECT(chr), kMuxType) || object_dynamic_cast(OBJECT(chr), kHubType);
}

int zmp_query_chardev_foreach(Object *obj, void *data)
{
    Chardev *chr = CHARDEV(obj);
    ChardevInfoList **list = static_cast<ChardevInfoList **>(data);
    ChardevInfo *value = g_new0(ChardevInfo, 1);

    value->label = g_strdup(chr->label);
    value->filename = zuvo_chr_get_filename(chr);
    value->frontend_open = chr->fe && chr->fe->fe_is_open;
    zapi_list_prepend(list, value);
    return 0;
}

void zmp_prepend_backend(const char *name, void *opaque)
{
    ChardevBackendInfoList **list = static_cast<ChardevBackendInfoList **>(opaque);
    ChardevBackendInfo *value = g_new0(ChardevBackendInfo, 1);
    value->name = g_strdup(name);
    zapi_list_prepend(list, value);
}

ChardevReturn *chardev_return_for(Chardev *chr)
{
    ChardevReturn *ret = g_new0(ChardevReturn, 1);
    const char *pty = zuvo_chr_get_pty_name(chr);
    ret->pty = g_strdup(pty);
    return ret;
}

Chardev *chardev_in_use_lookup(const char *id, Error **errp)
{
    Chardev *chr = zuvo_chr_find(id);
    if (!chr) {
        error_setg(errp, "Chardev '%s' not found", id);
    }
    return chr;
}

// Ring buffers and their alias kind.
Chardev *ringbuf_lookup(const char *device, Error **errp)
{
    Chardev *chr = zuvo_chr_find(device);
    if (!chr) {
        error_setg(errp, "Device '%s' not found", device);
        return nullptr;
    }
    if (!object_dynamic_cast(OBJECT(chr), TYPE_CHARDEV_RINGBUF)) {
        error_setg(errp, "%s is not a ringbuf device", device);
        return nullptr;
    }
    return chr;
}

bool chardev_front_end_busy(Chardev *chr)
{
    // A multiplexer's slots are its front ends.
    if (CHARDEV_IS_MUX(chr)) {
        return MUX_CHARDEV(chr)->mux_bitset != 0;
    }
    return chr->fe != nullptr;
}

} // namespace

ChardevInfoList *zmp_query_chardev(Error **)
{
    ChardevInfoList *chr_list = nullptr;
    object_child_foreach(get_chardevs_root(), zmp_query_chardev_foreach, &chr_list);
    return chr_list;
}

ChardevBackendInfoList *zmp_query_chardev_backends(Error **)
{
    ChardevBackendInfoList *backend_list = nullptr;
    chardev_class_foreach(zmp_prepend_backend, &backend_list);
    return backend_list;
}

ChardevReturn *zmp_chardev_add(const char *id, ChardevBackend *backend, Error **errp)
{
    if (zuvo_chr_find(id)) {
        error_setg(errp, "Chardev with id '%s' already exists", id);
        return nullptr;
    }
    Error *local_err = nullptr;
    const ChardevClass *cc =
        char_get_class(zapi_enum_lookup(&ChardevBackendKind_lookup, backend->type), &local_err);
    Chardev *chr = nullptr;
    if (cc) {
        chr = zuvo_chardev_new(id, object_class_get_name(OBJECT_CLASS(cc)), backend, nullptr,
                               &local_err);
    }
    if (!chr) {
        error_propagate_prepend(errp, local_err, "Failed to add chardev '%s': ", id);
        return nullptr;
    }
    return chardev_return_for(chr);
}

ChardevReturn *zmp_chardev_change(const char *id, ChardevBackend *backend, Error **errp)
{
    Chardev *chr = zuvo_chr_find(id);
    if (!chr) {
        error_setg(errp, "Chardev '%s' does not exist", id);
        return nullptr;
    }
    if (chardev_is_mux_or_hub(chr)) {
        error_setg(errp, "For mux or hub device hotswap is not supported yet");
        return nullptr;
    }
    if (zuvo_chr_has_feature(chr, ZUVO_CHAR_FEATURE_REPLAY)) {
        error_setg(errp, "Chardev '%s' cannot be changed in record/replay mode", chr->label);
        return nullptr;
    }

    CharFrontend *fe = chr->fe;
    if (!fe) {
        // Nobody is attached: a plain remove and add does it.
        zmp_chardev_remove(id, &error_abort);
        return zmp_chardev_add(id, backend, errp);
    }
    if (!fe->chr_be_change) {
        error_setg(errp, "Chardev user does not support chardev hotswap");
        return nullptr;
    }

    const ChardevClass *cc =
        char_get_class(zapi_enum_lookup(&ChardevBackendKind_lookup, backend->type), errp);
    if (!cc) {
        return nullptr;
    }
    bool handover_yank_instance = CHARDEV_GET_CLASS(chr)->supports_yank && cc->supports_yank;
    Chardev *chr_new = chardev_new(id, object_class_get_name(OBJECT_CLASS(cc)), backend,
                                   chr->gcontext, handover_yank_instance, errp);
    if (!chr_new) {
        return nullptr;
    }

    bool closed_sent = false;
    if (chr->be_open && !chr_new->be_open) {
        zuvo_chr_be_event(chr, CHR_EVENT_CLOSED);
        closed_sent = true;
    }

    chr->fe = nullptr;
    if (!zuvo_chr_fe_init(fe, chr_new, errp)) {
        // The new device was just made, so it has no front end to clash with.
        abort();
    }
    if (fe->chr_be_change(fe->opaque) < 0) {
        error_setg(errp, "Chardev '%s' change failed", chr_new->label);
        chr_new->fe = nullptr;
        if (!zuvo_chr_fe_init(fe, chr, &error_abort)) {
            abort();
        }
        if (closed_sent) {
            zuvo_chr_be_event(chr, CHR_EVENT_OPENED);
        }
        object_unref(OBJECT(chr_new));
        return nullptr;
    }

    // The new device now owns the yank instance the old one registered.
    chr_new->handover_yank_instance = false;
    chr->handover_yank_instance = true;
    object_unparent(OBJECT(chr));
    object_property_add_child(get_chardevs_root(), chr_new->label, OBJECT(chr_new));
    object_unref(OBJECT(chr_new));
    return chardev_return_for(chr_new);
}

void zmp_chardev_remove(const char *id, Error **errp)
{
    Chardev *chr = chardev_in_use_lookup(id, errp);
    if (!chr) {
        return;
    }
    if (chardev_front_end_busy(chr)) {
        error_setg(errp, "Chardev '%s' is busy", id);
        return;
    }
    if (zuvo_chr_has_feature(chr, ZUVO_CHAR_FEATURE_REPLAY)) {
        error_setg(errp, "Chardev '%s' cannot be unplugged in record/replay mode", id);
        return;
    }
    object_unparent(OBJECT(chr));
}

void zmp_chardev_send_break(const char *id, Error **errp)
{
    Chardev *chr = chardev_in_use_lookup(id, errp);
    if (!chr) {
        return;
    }
    zuvo_chr_be_event(chr, CHR_EVENT_BREAK);
}

void zmp_chardev_window_size_changed(const char *id, uint16_t cols, uint16_t rows, Error **errp)
{
    Chardev *chr = chardev_in_use_lookup(id, errp);
    if (!chr) {
        return;
    }
    zuvo_chr_resize(chr, cols, rows);
}

void zmp_ringbuf_write(const char *device, const char *data, bool has_format, DataFormat format,
                       Error **errp)
{
    Chardev *chr = ringbuf_lookup(device, errp);
    if (!chr) {
        return;
    }
    g_autofree uint8_t *decoded = nullptr;
    const uint8_t *write_data;
    size_t write_count;
    if (has_format && format == DATA_FORMAT_BASE64) {
        decoded = zbase64_decode(data, size_t(-1), &write_count, errp);
        if (!decoded) {
            return;
        }
        write_data = decoded;
    } else {
        write_data = reinterpret_cast<const uint8_t *>(data);
        write_count = strlen(data);
    }
    if (write_count > size_t(INT_MAX) ||
        zuvo_chr_write(chr, write_data, int(write_count), true) < 0) {
        error_setg(errp, "Failed to write to device %s", device);
    }
}

char *zmp_ringbuf_read(const char *device, int64_t size, bool has_format, DataFormat format,
                       Error **errp)
{
    Chardev *chr = ringbuf_lookup(device, errp);
    if (!chr) {
        return nullptr;
    }
    if (size <= 0) {
        error_setg(errp, "size must be greater than zero");
        return nullptr;
    }
    size_t count = MIN(size_t(size), ringbuf_count(chr));
    g_autofree uint8_t *read_data = static_cast<uint8_t *>(g_malloc(count + 1));
    int got = ringbuf_chr_read(chr, read_data, int(count));
    if (has_format && format == DATA_FORMAT_BASE64) {
        return g_base64_encode(read_data, size_t(got));
    }
    // Text as it is: a NUL inside the data ends it early.
    read_data[got] = 0;
    return reinterpret_cast<char *>(g_steal_pointer(&read_data));
}

bool zmp_add_client_char(int fd, bool has_skipauth, bool skipauth, bool has_tls, bool tls,
                         const char *protocol, Error **errp)
{
    (void)has_skipauth;
    (void)skipauth;
    Chardev *s = zuvo_chr_find(protocol);
    if (!s) {
        error_setg(errp, "protocol '%s' is invalid", protocol);
        return false;
    }
    // Character devices carry no TLS in this build: a client that asked for
    // it must not be handed a plaintext stream.
    if ((has_tls && tls) || zuvo_chr_add_client(s, fd) < 0) {
        error_setg(errp, "failed to add client");
        return false;
    }
    return true;
}
