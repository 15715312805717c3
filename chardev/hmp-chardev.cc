// Character devices on the human monitor: listing, adding, replacing and
// removing devices, sending a break, reading and writing ring buffers, and
// completion of device kinds and labels.
#include "util/osdep.h"

#include "chardev/char.h"
#include "monitor/hmp.h"
#include "util/config-file.h"
#include "util/error.h"
#include "util/option.h"
#include "zapi/zapi-commands-char.h"
#include "zapi/zapi-types-char.h"
#include "zapi/zapi-visit-char.h"
#include "zobject/zdict.h"
#include "zom/object.h"

// Handlers take the monitor's parsed arguments from a ZDict, call the character device layer, and
// print the result or hand the Error to hmp_handle_error. Lists and buffers returned by that layer
// belong to the caller here and are freed once printed or searched. Adding and changing a device
// both parse option text into a ZuvoOpts, use it, then delete it. The completion functions feed
// candidates to the readline state instead of printing.
void hmp_info_chardev(MonitorHMP *mon, const ZDict *)
{
    ChardevInfoList *char_info = zmp_query_chardev(nullptr);
    for (ChardevInfoList *info = char_info; info; info = info->next) {
        monitor_hmp_printf(mon, "%s: filename=%s\n", info->value->label, info->value->filename);
    }
    zapi_free_ChardevInfoList(char_info);
}

void hmp_ringbuf_write(MonitorHMP *mon, const ZDict *zdict)
{
    Error *err = nullptr;
    zmp_ringbuf_write(zdict_get_str(zdict, "device"), zdict_get_str(zdict, "data"), false,
                      DATA_FORMAT_UTF8, &err);
    hmp_handle_error(mon, err);
}

void hmp_ringbuf_read(MonitorHMP *mon, const ZDict *zdict)
{
    Error *err = nullptr;
    char *data = zmp_ringbuf_read(zdict_get_str(zdict, "device"), zdict_get_int(zdict, "size"),
                                  false, DATA_FORMAT_UTF8, &err);
    // On failure there is no data to print or free, so this return must come before the loop
    // dereferences the pointer.
    if (hmp_handle_error(mon, err)) {
        return;
    }
    // Printing ends at the first zero byte, because the data is handled as a C string.
    for (size_t i = 0; data[i]; i++) {
        // Without the unsigned type, bytes from 0x80 up could turn negative, pass the < 0x20 test
        // and be escaped; this way UTF-8 sequences go through unchanged.
        unsigned char ch = static_cast<unsigned char>(data[i]);
        if (ch == '\\') {
            monitor_hmp_printf(mon, "\\\\");
        } else if ((ch < 0x20 && ch != '\n' && ch != '\t') || ch == 0x7F) {
            monitor_hmp_printf(mon, "\\u%04X", ch);
        } else {
            monitor_hmp_printf(mon, "%c", ch);
        }
    }
    monitor_hmp_printf(mon, "\n");
    g_free(data);
}

void hmp_chardev_add(MonitorHMP *mon, const ZDict *zdict)
{
    Error *err = nullptr;
    ZuvoOpts *opts =
        zuvo_opts_parse_noisily(zuvo_find_opts("chardev"), zdict_get_str(zdict, "args"), true);
    if (!opts) {
        error_setg(&err, "Parsing chardev args failed");
    } else {
        zuvo_chr_new_from_opts(opts, nullptr, &err);
        // The options are needed only while the device is being created, so they are deleted
        // whether or not that succeeded.
        zuvo_opts_del(opts);
    }
    hmp_handle_error(mon, err);
}

// Replaces the backend of the device named by "id". The new settings come from "args", which may
// not carry an id of its own, since the target is already fixed.
void hmp_chardev_change(MonitorHMP *mon, const ZDict *zdict)
{
    const char *id = zdict_get_str(zdict, "id");
    Error *err = nullptr;
    ChardevBackend *backend = nullptr;
    ChardevReturn *ret = nullptr;

    ZuvoOpts *opts =
        zuvo_opts_parse_noisily(zuvo_find_opts("chardev"), zdict_get_str(zdict, "args"), true);
    if (!opts) {
        error_setg(&err, "Parsing chardev args failed");
    } else if (zuvo_opts_id(opts)) {
        error_setg(&err, "Unexpected 'id' parameter");
    } else {
        backend = zuvo_chr_parse_opts(opts, &err);
        if (backend) {
            ret = zmp_chardev_change(id, backend, &err);
        }
    }
    // All paths meet here. After a parse failure or a rejected id both pointers are still null, so
    // the free functions are relied on to accept null.
    zapi_free_ChardevReturn(ret);
    zapi_free_ChardevBackend(backend);
    if (opts) {
        zuvo_opts_del(opts);
    }
    hmp_handle_error(mon, err);
}

void hmp_chardev_remove(MonitorHMP *mon, const ZDict *zdict)
{
    Error *err = nullptr;
    zmp_chardev_remove(zdict_get_str(zdict, "id"), &err);
    hmp_handle_error(mon, err);
}

void hmp_chardev_send_break(MonitorHMP *mon, const ZDict *zdict)
{
    Error *err = nullptr;
    zmp_chardev_send_break(zdict_get_str(zdict, "id"), &err);
    hmp_handle_error(mon, err);
}

void chardev_add_completion(ReadLineState *rs, int nb_args, const char *str)
{
    if (nb_args != 2) {
        return;
    }
    // The index is the length of the text typed so far, which readline needs to work out what part
    // of a candidate is still to be inserted.
    readline_set_completion_index(rs, int(strlen(str)));
    ChardevBackendInfoList *start = zmp_query_chardev_backends(nullptr);
    for (ChardevBackendInfoList *info = start; info; info = info->next) {
        readline_add_completion_of(rs, str, info->value->name);
    }
    zapi_free_ChardevBackendInfoList(start);
}

namespace
{

// Offers device labels as completions for str. With ringbuf_only set, a label is kept only if its
// device can be found and is a ring buffer; otherwise every listed label is offered, even if the
// lookup gives null.
void add_labels(ReadLineState *rs, const char *str, bool ringbuf_only)
{
    readline_set_completion_index(rs, int(strlen(str)));
    ChardevInfoList *start = zmp_query_chardev(nullptr);
    for (ChardevInfoList *info = start; info; info = info->next) {
        const char *label = info->value->label;
        Chardev *chr = zuvo_chr_find(label);
        // The null test comes first so that the type check never runs on a missing device.
        if (ringbuf_only && !(chr && object_dynamic_cast(OBJECT(chr), TYPE_CHARDEV_RINGBUF))) {
            continue;
        }
        readline_add_completion_of(rs, str, label);
    }
    zapi_free_ChardevInfoList(start);
}

} // namespace

void chardev_remove_completion(ReadLineState *rs, int nb_args, const char *str)
{
    if (nb_args == 2) {
        add_labels(rs, str, false);
    }
}

void ringbuf_write_completion(ReadLineState *rs, int nb_args, const char *str)
{
    if (nb_args == 2) {
        add_labels(rs, str, true);
    }
}
