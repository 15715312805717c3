// The display commands of the human monitor: screen dumps, keys, the mouse,
// and the remote-display commands, which only report that there is none.
#include "ui/ui-zmp-cmds.h"

#include "monitor/hmp.h"
#include "ui/input.h"
#include "util/cutils.h"
#include "util/error.h"
#include "zapi/util.h"
#include "zapi/zapi-commands-ui.h"
#include "zapi/zapi-visit-ui.h"
#include "zobject/zdict.h"

namespace
{
// The button mask last sent by hmp_mouse_button, kept between commands so that the next one can be
// compared with it. It starts with no button down.
uint32_t mouse_button_state;
} // namespace

void coroutine_fn hmp_screendump(MonitorHMP *mon, const ZDict *zdict)
{
    const char *filename = zdict_get_str(zdict, "filename");
    const char *device = zdict_get_try_str(zdict, "device");
    int64_t head = zdict_get_try_int(zdict, "head", 0);
    const char *input_format = zdict_get_try_str(zdict, "format");
    Error *err = nullptr;
    // A missing format falls back to PPM, while an unknown name sets err and the dump is skipped.
    ImageFormat format =
        ImageFormat(zapi_enum_parse(&ImageFormat_lookup, input_format, IMAGE_FORMAT_PPM, &err));
    if (!err) {
        // The flag passed before head depends on device, not on head: a head given without a
        // device is passed with that flag false.
        zmp_screendump(filename, device, device != nullptr, head, input_format != nullptr, format,
                       &err);
    }
    hmp_handle_error(mon, err);
}

// Splits a string such as "ctrl-alt-delete" at the dashes into a list of keys. The whole list is
// built before anything is sent, so one bad name means that no key is sent.
void hmp_sendkey(MonitorHMP *mon, const ZDict *zdict)
{
    const char *keys = zdict_get_str(zdict, "keys");
    bool has_hold_time = zdict_haskey(zdict, "hold-time");
    int64_t hold_time = zdict_get_try_int(zdict, "hold-time", -1);
    // tail points at the link to fill next, so keys are appended in typed order without walking
    // the list.
    KeyValueList *head = nullptr, **tail = &head;

    // The loop ends after the piece that has no dash behind it, so even an empty string is looked
    // at once. A trailing dash leaves an empty last piece, which no non-empty key name matches.
    for (const char *p = keys;;) {
        const char *sep = strchr(p, '-');
        size_t n = sep ? size_t(sep - p) : strlen(p);
        KeyValue *v = g_new0(KeyValue, 1);
        const char *end = nullptr;
        int64_t number;
        if (n == 1 && p[0] == '<') {
            v->type = KEY_VALUE_KIND_ZCODE;
            v->u.zcode.data = Z_KEY_CODE_LESS;
        } else if (n > 2 && !strncmp(p, "0x", 2) && zuvo_strtoi64(p, &end, 0, &number) == 0 &&
                   end == p + n) {
            // The number must fill the whole piece: "0x1c" qualifies, but "0x1g" stops early and
            // is looked up as a name instead. The length test keeps out a bare "0x".
            v->type = KEY_VALUE_KIND_NUMBER;
            v->u.number.data = number;
        } else {
            int idx = -1;
            for (int i = 0; i < Z_KEY_CODE__MAX; i++) {
                const char *name = ZKeyCode_lookup.array[i];
                // The piece is not null-terminated, so a match needs equal first n characters and
                // the name ending there. "a" agrees with the start of "alt", but name[1] is 'l',
                // so it is not taken for it.
                if (!strncmp(p, name, n) && name[n] == '\0') {
                    idx = i;
                    break;
                }
            }
            if (idx < 0) {
                monitor_hmp_printf(mon, "invalid parameter: %.*s\n", int(n), p);
                // v is not linked into the list yet, so freeing the list alone would leak it.
                g_free(v);
                zapi_free_KeyValueList(head);
                return;
            }
            v->type = KEY_VALUE_KIND_ZCODE;
            v->u.zcode.data = ZKeyCode(idx);
        }
        KeyValueList *entry = g_new0(KeyValueList, 1);
        entry->value = v;
        *tail = entry;
        tail = &entry->next;
        if (!sep) {
            break;
        }
        p = sep + 1;
    }
    Error *err = nullptr;
    zmp_send_key(head, has_hold_time, hold_time, &err);
    // The list still belongs to this function after the send, and is freed whether or not that
    // failed.
    zapi_free_KeyValueList(head);
    hmp_handle_error(mon, err);
}

void sendkey_completion(ReadLineState *rs, int nb_args, const char *str)
{
    if (nb_args != 2) {
        return;
    }
    // Only the text after the last dash is completed: for "ctrl-al" the prefix is "al" and the
    // completion index is 2, leaving the earlier keys alone.
    const char *sep = strrchr(str, '-');
    const char *prefix = sep ? sep + 1 : str;
    readline_set_completion_index(rs, int(strlen(prefix)));
    for (int i = 0; i < Z_KEY_CODE__MAX; i++) {
        readline_add_completion_of(rs, prefix, ZKeyCode_lookup.array[i]);
    }
}

void hmp_mouse_move(MonitorHMP *, const ZDict *zdict)
{
    const char *dx_str = zdict_get_str(zdict, "dx_str");
    const char *dy_str = zdict_get_str(zdict, "dy_str");
    const char *dz_str = zdict_get_try_str(zdict, "dz_str");
    // Base 0 accepts decimal, 0x hexadecimal and leading-zero octal, with a sign; text that is not
    // a number gives 0.
    int dx = int(strtol(dx_str, nullptr, 0));
    int dy = int(strtol(dy_str, nullptr, 0));
    zuvo_input_queue_rel(nullptr, INPUT_AXIS_X, dx);
    zuvo_input_queue_rel(nullptr, INPUT_AXIS_Y, dy);
    if (dz_str) {
        long dz = strtol(dz_str, nullptr, 0);
        if (dz != 0) {
            // Only the sign of dz counts, so 5 and 1 both give a single wheel click.
            InputButton button = dz > 0 ? INPUT_BUTTON_WHEEL_UP : INPUT_BUTTON_WHEEL_DOWN;
            zuvo_input_queue_btn(nullptr, button, true);
            // This sync sends the motion together with the wheel press; the release goes out with
            // the final sync, so the two arrive as separate steps.
            zuvo_input_event_sync();
            zuvo_input_queue_btn(nullptr, button, false);
        }
    }
    zuvo_input_event_sync();
}

void hmp_mouse_button(MonitorHMP *, const ZDict *zdict)
{
    // Buttons not listed have a zero mask, so no bit of button_state stands for them. A state of 5
    // means left and middle held.
    static const uint32_t bmap[INPUT_BUTTON__MAX] = {
        [INPUT_BUTTON_LEFT] = 0x01,
        [INPUT_BUTTON_MIDDLE] = 0x04,
        [INPUT_BUTTON_RIGHT] = 0x02,
    };
    uint32_t button_state = uint32_t(zdict_get_int(zdict, "button_state"));
    // The command gives the full set of held buttons, not a change, so repeating the same value
    // produces no events.
    if (mouse_button_state == button_state) {
        return;
    }
    zuvo_input_update_buttons(nullptr, bmap, mouse_button_state, button_state);
    zuvo_input_event_sync();
    // Stored only after the update, which needs the old mask to compare: going from 1 to 4
    // releases left and presses middle.
    mouse_button_state = button_state;
}

void hmp_mouse_set(MonitorHMP *mon, const ZDict *zdict)
{
    Error *err = nullptr;
    zuvo_mouse_set(int(zdict_get_int(zdict, "index")), &err);
    hmp_handle_error(mon, err);
}

void hmp_info_mice(MonitorHMP *mon, const ZDict *)
{
    MouseInfoList *mice = zmp_query_mice(nullptr);
    if (!mice) {
        monitor_hmp_printf(mon, "No mouse devices connected\n");
        return;
    }
    // A separate cursor walks the list because mice must still point at its head when it is freed.
    for (MouseInfoList *m = mice; m; m = m->next) {
        monitor_hmp_printf(mon, "%c Mouse #%lld: %s%s\n", m->value->current ? '*' : ' ',
                           static_cast<long long>(m->value->index), m->value->name,
                           m->value->absolute ? " (absolute)" : "");
    }
    zapi_free_MouseInfoList(mice);
}

void hmp_client_migrate_info(MonitorHMP *mon, const ZDict *zdict)
{
    Error *err = nullptr;
    // Each port goes with a flag saying whether it was given; the -1 only fills the slot when it
    // was not.
    zmp_client_migrate_info(zdict_get_str(zdict, "protocol"), zdict_get_str(zdict, "hostname"),
                            zdict_haskey(zdict, "port"), zdict_get_try_int(zdict, "port", -1),
                            zdict_haskey(zdict, "tls-port"),
                            zdict_get_try_int(zdict, "tls-port", -1),
                            zdict_get_try_str(zdict, "cert-subject"), &err);
    hmp_handle_error(mon, err);
}

void hmp_set_password(MonitorHMP *mon, const ZDict *zdict)
{
    const char *connected = zdict_get_try_str(zdict, "connected");
    Error *err = nullptr;
    SetPasswordOptions opts = {};
    // opts borrows its strings from zdict, so they are not freed here and are valid only as long
    // as zdict is. The cast only drops const to fit the field type.
    opts.password = const_cast<char *>(zdict_get_str(zdict, "password"));
    opts.has_connected = connected != nullptr;
    opts.protocol = DisplayProtocol(zapi_enum_parse(
        &DisplayProtocol_lookup, zdict_get_str(zdict, "protocol"), DISPLAY_PROTOCOL_VNC, &err));
    // Each step runs only while err is unset, so an earlier error is neither overwritten nor
    // followed by a password change. Without "connected" the action is KEEP.
    if (!err) {
        opts.connected = SetPasswordAction(
            zapi_enum_parse(&SetPasswordAction_lookup, connected, SET_PASSWORD_ACTION_KEEP, &err));
    }
    if (!err) {
        // display sits in a union member that belongs to VNC, so it is filled only for that
        // protocol.
        if (opts.protocol == DISPLAY_PROTOCOL_VNC) {
            opts.u.vnc.display = const_cast<char *>(zdict_get_try_str(zdict, "display"));
        }
        zmp_set_password(&opts, &err);
    }
    hmp_handle_error(mon, err);
}

void hmp_expire_password(MonitorHMP *mon, const ZDict *zdict)
{
    Error *err = nullptr;
    ExpirePasswordOptions opts = {};
    opts.time = const_cast<char *>(zdict_get_str(zdict, "time"));
    opts.protocol = DisplayProtocol(zapi_enum_parse(
        &DisplayProtocol_lookup, zdict_get_str(zdict, "protocol"), DISPLAY_PROTOCOL_VNC, &err));
    // An unknown protocol name leaves err set, so no expiry is changed and the error is reported
    // below.
    if (!err) {
        if (opts.protocol == DISPLAY_PROTOCOL_VNC) {
            opts.u.vnc.display = const_cast<char *>(zdict_get_try_str(zdict, "display"));
        }
        zmp_expire_password(&opts, &err);
    }
    hmp_handle_error(mon, err);
}
