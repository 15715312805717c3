// "chardev-dbus": a socket character device in server mode without an
// address of its own.  Its D-Bus object, "/org/zuvo/Display1/Chardev_<id>",
// takes a peer's socket through "Register" and hands it to the socket
// device as its one client.  An id of letters, digits and "_" is used as it
// is ("compat_monitor0"); any other id, which would not be a valid path
// element, is escaped whole (g_dbus_escape_object_path: letters and digits
// stay, every other byte becomes "_" and two hex digits), so "serial-0" is
// "Chardev_serial_2d0".  A path already taken is not exported twice.
// Devices are exported whenever a display is there, whichever came first.
//
// "chardev-dbus-vc" is what a "vc" device is made of under "-display dbus"
// (ui/console-vc.cc picks it): a D-Bus device whose name, unless given,
// follows its id ("compat_monitor*" is "org.zuvo.monitor.hmp.0", "serial*"
// is "org.zuvo.console.serial.0", anything else ""), and which announces
// its text encoding through "org.zuvo.Display1.Chardev.VCEncoding".
#include "util/osdep.h"

#include "chardev/char-socket.h"
#include "ui/console-vc.h"
#include "ui/dbus.h"
#include "zapi/util.h"
#include "zom/object_interfaces.h"
#include "util/error-report.h"
#include "util/error.h"
#include "util/module.h"
#include "zapi/zapi-visit-char.h"

// Puts a socket character device on the D-Bus display and lets a peer supply its connection.
// Parsing fills a backend, and both open functions end in dbus_chr_setup, which builds the D-Bus
// object, subscribes to display changes and exports at once if a display exists. From then on
// Register and Send Break calls come in through the interface skeleton, while device events and
// frontend changes go out as its properties. The display pointer in DBusChardev records whether
// this device is exported, and every export and unexport relies on it. The virtual console type
// adds a default name and an encoding interface, and inherits the rest.
#define TYPE_CHARDEV_DBUS "chardev-dbus"

// The interface and object are created in dbus_chr_setup and dropped in the finalizer. A device
// that never opened has neither, hence the null checks in the hooks.
struct DBusChardev {
    SocketChardev parent;
    ZuvoDBusDisplay1Chardev *iface = nullptr;
    GDBusObjectSkeleton *object = nullptr;
    DBusDisplay *display = nullptr; // the display it is exported on, or null
    Notifier display_notifier = {};
};
typedef struct DBusChardev DBusChardev;
DECLARE_INSTANCE_CHECKER(DBusChardev, DBUS_CHARDEV, TYPE_CHARDEV_DBUS)

struct DBusVCChardev {
    // Stays first, so that one object pointer serves as this type, as DBusChardev and as
    // SocketChardev.
    DBusChardev parent;
    ChardevVCEncoding encoding = CHARDEV_VC_ENCODING_UTF8;
    // This type's own reference; the object skeleton takes another when the interface is added.
    ZuvoDBusDisplay1ChardevVCEncoding *iface_vc_encoding = nullptr;
};
typedef struct DBusVCChardev DBusVCChardev;
DECLARE_INSTANCE_CHECKER(DBusVCChardev, DBUS_VC_CHARDEV, TYPE_CHARDEV_DBUS_VC)

namespace
{
// The socket class's event handler, saved by char_dbus_class_init before it is overridden, so that
// dbus_chr_be_event can pass events on.
void (*socket_be_event)(Chardev *s, ZUVOChrEvent event);

void dbus_chr_parse(ZuvoOpts *opts, ChardevBackend *backend, Error **errp)
{
    const char *name = zuvo_opt_get(opts, "name");
    if (!name) {
        error_setg(errp, "chardev: dbus: no name given");
        return;
    }
    ChardevDBus *dbus = g_new0(ChardevDBus, 1);
    // Set only once a name was found: dbus_vc_parse reads the type to learn whether this function
    // succeeded.
    backend->type = CHARDEV_BACKEND_KIND_DBUS;
    backend->u.dbus.data = dbus;
    zuvo_chr_parse_common(opts, zuvo_chr_common(dbus));
    dbus->name = g_strdup(name);
}

void dbus_chr_unexport(DBusChardev *dc)
{
    if (!dc->display) {
        return;
    }
    // A display without a server has nothing to withdraw from; forgetting it is enough.
    if (dc->display->server) {
        g_dbus_object_manager_server_unexport(
            dc->display->server, g_dbus_object_get_object_path(G_DBUS_OBJECT(dc->object)));
    }
    dc->display = nullptr;
}

void dbus_chr_export(DBusChardev *dc, DBusDisplay *dd)
{
    // Makes repeated notices for the same display harmless, and covers null to null.
    if (dc->display == dd) {
        return;
    }
    dbus_chr_unexport(dc);
    if (dd && dd->server) {
        const char *path = g_dbus_object_get_object_path(G_DBUS_OBJECT(dc->object));
        g_autoptr(GDBusObject) taken =
            g_dbus_object_manager_get_object(G_DBUS_OBJECT_MANAGER(dd->server), path);
        // Returns with display still null. Unexporting goes by path, so claiming the display here
        // would later remove the other device's object. A later display notice tries again.
        if (taken) {
            warn_report("chardev '%s': the D-Bus object %s is taken by another device",
                        CHARDEV(dc)->label, path);
            return;
        }
        g_dbus_object_manager_server_export(dd->server, dc->object);
        dc->display = dd;
    }
}

void dbus_chr_display_notify(Notifier *notifier, void *data)
{
    DBusChardev *dc = container_of(notifier, DBusChardev, display_notifier);
    // A null display ends in a plain unexport.
    dbus_chr_export(dc, static_cast<DBusDisplay *>(data));
}

gboolean dbus_chr_register(ZuvoDBusDisplay1Chardev *, GDBusMethodInvocation *invocation,
                           GUnixFDList *fd_list, GVariant *arg_listener, gpointer opaque)
{
    auto *dc = static_cast<DBusChardev *>(opaque);
    if (!dbus_display_check_caller(invocation)) {
        // The handlers return true even on failure: it tells the skeleton that the call was dealt
        // with, so it sends no "unknown method" error of its own.
        return true;
    }
    g_autoptr(GError) err = nullptr;
    int fd = -1;
    if (fd_list) {
        // Yields a duplicate that belongs to this function; the list keeps its own descriptor.
        // Without a list, or with a bad handle, fd stays negative and the call fails below.
        fd = g_unix_fd_list_get(fd_list, g_variant_get_handle(arg_listener), &err);
    }
    // Only a connected stream socket makes a client of the device.
    int type = 0;
    socklen_t len = sizeof(type);
    // The order matters: the device is offered the descriptor only after it proved to be a stream
    // socket. A pipe already fails in getsockopt, a datagram socket at the type check.
    if (fd < 0 || getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) < 0 || type != SOCK_STREAM ||
        zuvo_chr_add_client(CHARDEV(dc), fd) < 0) {
        // Reached only while the descriptor is still ours; after a successful zuvo_chr_add_client
        // it belongs to the device and must not be closed here.
        if (fd >= 0) {
            close(fd);
        }
        g_dbus_method_invocation_return_error(invocation, DBUS_DISPLAY_ERROR,
                                              DBUS_DISPLAY_ERROR_FAILED, "Couldn't register FD!");
        return true;
    }
    const char *sender = g_dbus_method_invocation_get_sender(invocation);
    // There is no sender name on a direct connection without a bus, so the owner is then left
    // empty. dbus_chr_be_event empties it again when the client goes.
    g_object_set(dc->iface, "owner", sender ? sender : "", nullptr);
    zuvo_dbus_display1_chardev_complete_register(dc->iface, invocation, nullptr);
    return true;
}

gboolean dbus_chr_send_break(ZuvoDBusDisplay1Chardev *, GDBusMethodInvocation *invocation,
                             gpointer opaque)
{
    auto *dc = static_cast<DBusChardev *>(opaque);
    if (!dbus_display_check_caller(invocation)) {
        return true;
    }
    // A break is no byte in the socket's stream, so it comes as a call of its own and is raised
    // here as an event.
    zuvo_chr_be_event(CHARDEV(dc), CHR_EVENT_BREAK);
    zuvo_dbus_display1_chardev_complete_send_break(dc->iface, invocation);
    return true;
}

char *dbus_chr_object_path(const char *id)
{
    // An empty id is not plain, and escaping turns it into "_". Escaping also covers underscores:
    // "a_b-c" becomes "a_5fb_2dc". Two ids can still meet, as "serial-0" and "serial_2d0" do,
    // which is one case the taken check in dbus_chr_export catches.
    bool plain = *id != 0;
    for (const char *p = id; *p; p++) {
        plain = plain && (g_ascii_isalnum(*p) || *p == '_');
    }
    g_autofree char *element = plain ? g_strdup(id) : g_dbus_escape_object_path(id);
    return g_strdup_printf("/org/zuvo/Display1/Chardev_%s", element);
}

// Makes the device's object with NAME and, when given, the encoding
// interface, and exports it on the display if there is one.
void dbus_chr_setup(Chardev *chr, const char *name, GDBusInterfaceSkeleton *extra)
{
    DBusChardev *dc = DBUS_CHARDEV(chr);
    // Set before the export below, from which point a peer can bring a client.
    SOCKET_CHARDEV(chr)->is_listen = true;

    g_autofree char *path = dbus_chr_object_path(chr->label);
    dc->iface = zuvo_dbus_display1_chardev_skeleton_new();
    // A null-terminated list: without an extra interface its first entry is already the
    // terminator, and the property is empty.
    const char *interfaces[] = {extra ? g_dbus_interface_skeleton_get_info(extra)->name : nullptr,
                                nullptr};
    g_object_set(dc->iface, "name", name, "owner", "", "interfaces", interfaces, nullptr);
    // The handlers get dc without holding a reference to it, so dbus_chr_finalize has to
    // disconnect them.
    g_object_connect(dc->iface, "signal::handle-register", dbus_chr_register, dc,
                     "signal::handle-send-break", dbus_chr_send_break, dc, nullptr);
    dc->object = g_dbus_object_skeleton_new(path);
    g_dbus_object_skeleton_add_interface(dc->object, G_DBUS_INTERFACE_SKELETON(dc->iface));
    if (extra) {
        g_dbus_object_skeleton_add_interface(dc->object, extra);
    }

    // Also serves as the sign that the notifier was added: the finalizer removes it only if this
    // is set.
    dc->display_notifier.notify = dbus_chr_display_notify;
    dbus_display_notifier_add(&dc->display_notifier);
    // The notifier tells of later changes; a display that is already there has to be fetched. With
    // none, the device still opens and waits.
    dbus_chr_export(dc, dbus_display_get_current());
}

bool dbus_chr_open(Chardev *chr, ChardevBackend *backend, Error **errp)
{
    ChardevDBus *opts = backend->u.dbus.data;
    if (opts->has_encoding) {
        error_setg(errp, "chardev '%s' does not support encoding option", chr->label);
        return false;
    }
    // The socket device's own open is not called: there is no address to listen on, and clients
    // come only through dbus_chr_register.
    dbus_chr_setup(chr, opts->name, nullptr);
    return true;
}

void dbus_chr_be_event(Chardev *chr, ZUVOChrEvent event)
{
    DBusChardev *dc = DBUS_CHARDEV(chr);
    if (event == CHR_EVENT_CLOSED && dc->iface) {
        g_object_set(dc->iface, "owner", "", nullptr);
    }
    // Passed on in every case; the socket device's handling must not depend on the D-Bus side.
    socket_be_event(chr, event);
}

void dbus_chr_set_fe_open(Chardev *chr, int fe_open)
{
    DBusChardev *dc = DBUS_CHARDEV(chr);
    if (dc->iface) {
        g_object_set(dc->iface, "feopened", gboolean(fe_open != 0), nullptr);
    }
}

void dbus_chr_set_echo(Chardev *chr, bool echo)
{
    DBusChardev *dc = DBUS_CHARDEV(chr);
    if (dc->iface) {
        // Only publishes the setting; acting on it is left to the peer.
        g_object_set(dc->iface, "echo", gboolean(echo), nullptr);
    }
}

void dbus_chr_finalize(Object *obj)
{
    DBusChardev *dc = DBUS_CHARDEV(obj);
    // The notifier goes first, so no display change can export a dying device. The unexport comes
    // next, as it needs the path of dc->object, and the references are dropped last. A device
    // whose open failed skips what it never set up.
    if (dc->display_notifier.notify) {
        dbus_display_notifier_remove(&dc->display_notifier);
    }
    dbus_chr_unexport(dc);
    if (dc->iface) {
        // A call arriving late finds nobody.
        g_signal_handlers_disconnect_by_data(dc->iface, dc);
    }
    g_clear_object(&dc->object);
    g_clear_object(&dc->iface);
}

void char_dbus_class_init(ObjectClass *oc, const void *)
{
    ChardevClass *cc = CHARDEV_CLASS(oc);
    // Must be read before chr_be_event is replaced below; afterwards it would name
    // dbus_chr_be_event, which would then call itself without end.
    socket_be_event = cc->chr_be_event;
    cc->chr_parse = dbus_chr_parse;
    cc->chr_open = dbus_chr_open;
    cc->chr_be_event = dbus_chr_be_event;
    cc->chr_set_fe_open = dbus_chr_set_fe_open;
    cc->chr_set_echo = dbus_chr_set_echo;
}

// ---- The virtual console ----

const char *dbus_vc_default_name(const char *id)
{
    // Only the prefix counts, so "serial0" and "serial12" get the same name. A null id, from
    // options without one, gets the empty name.
    if (id && g_str_has_prefix(id, "compat_monitor")) {
        return "org.zuvo.monitor.hmp.0";
    }
    if (id && g_str_has_prefix(id, "serial")) {
        return "org.zuvo.console.serial.0";
    }
    return "";
}

void dbus_vc_parse(ZuvoOpts *opts, ChardevBackend *backend, Error **errp)
{
    // The default is written into the options themselves, where dbus_chr_parse then finds it as if
    // it had been given.
    if (!zuvo_opt_get(opts, "name") &&
        !zuvo_opt_set(opts, "name", dbus_vc_default_name(zuvo_opts_id(opts)), errp)) {
        return;
    }
    dbus_chr_parse(opts, backend, errp);
    // The parser returns nothing, so the type is the test of success; without it u.dbus.data would
    // not be ours to use below.
    if (backend->type != CHARDEV_BACKEND_KIND_DBUS) {
        return;
    }
    const char *encoding = zuvo_opt_get(opts, "encoding");
    if (encoding) {
        // -1 is no valid encoding, so it marks an unknown word; the error is then in errp and
        // has_encoding stays false.
        int value = zapi_enum_parse(&ChardevVCEncoding_lookup, encoding, -1, errp);
        if (value < 0) {
            return;
        }
        backend->u.dbus.data->has_encoding = true;
        backend->u.dbus.data->encoding = ChardevVCEncoding(value);
    }
}

bool dbus_vc_open(Chardev *chr, ChardevBackend *backend, Error **)
{
    DBusVCChardev *vc = DBUS_VC_CHARDEV(chr);
    const char *name;
    bool has_encoding;
    ChardevVCEncoding encoding;
    // The backend is a union, so only the member that matches its type may be read.
    if (backend->type == CHARDEV_BACKEND_KIND_VC) {
        // Made as a "vc" by a management command, not from options.
        name = dbus_vc_default_name(chr->label);
        has_encoding = backend->u.vc.data->has_encoding;
        encoding = backend->u.vc.data->encoding;
    } else {
        name = backend->u.dbus.data->name;
        has_encoding = backend->u.dbus.data->has_encoding;
        encoding = backend->u.dbus.data->encoding;
    }
    // Without an explicit choice the field keeps what dbus_vc_init or the "encoding" property put
    // there.
    if (has_encoding) {
        vc->encoding = encoding;
    }
    vc->iface_vc_encoding = zuvo_dbus_display1_chardev_vcencoding_skeleton_new();
    zuvo_dbus_display1_chardev_vcencoding_set_encoding(
        vc->iface_vc_encoding, zapi_enum_lookup(&ChardevVCEncoding_lookup, vc->encoding));
    // Comes last because it may export at once, and peers should find the encoding already filled
    // in.
    dbus_chr_setup(chr, name, G_DBUS_INTERFACE_SKELETON(vc->iface_vc_encoding));
    return true;
}

int dbus_vc_get_encoding(Object *obj, Error **)
{
    return DBUS_VC_CHARDEV(obj)->encoding;
}

void dbus_vc_set_encoding(Object *obj, int value, Error **)
{
    // Changes only the field. dbus_vc_open copies it to the D-Bus interface, so the property has
    // to be set before the device opens.
    DBUS_VC_CHARDEV(obj)->encoding = ChardevVCEncoding(value);
}

void dbus_vc_init(Object *obj)
{
    // Runs before the post-init hook that applies compat properties, so these can override the
    // default; an encoding in the backend overrides both at open.
    DBUS_VC_CHARDEV(obj)->encoding = CHARDEV_VC_ENCODING_UTF8;
}

void dbus_vc_finalize(Object *obj)
{
    // Runs before the parent's finalizer, while the object may still be exported; its own
    // reference keeps the interface alive until dbus_chr_finalize drops the object.
    g_clear_object(&DBUS_VC_CHARDEV(obj)->iface_vc_encoding);
}

void char_dbus_vc_class_init(ObjectClass *oc, const void *)
{
    // Event, frontend and echo hooks are inherited. socket_be_event must not be saved again here,
    // as this class already carries dbus_chr_be_event.
    ChardevClass *cc = CHARDEV_CLASS(oc);
    // Reached only as the implementation of "vc".
    cc->internal = true;
    cc->supports_encoding_opts = true;
    cc->chr_parse = dbus_vc_parse;
    cc->chr_open = dbus_vc_open;
    object_class_property_add_enum(oc, "encoding", "ChardevVCEncoding",
                                   &ChardevVCEncoding_type_info, dbus_vc_get_encoding,
                                   dbus_vc_set_encoding);
}

const TypeInfo char_dbus_type_info = {
    .name = TYPE_CHARDEV_DBUS,
    .parent = TYPE_CHARDEV_SOCKET,
    .instance_size = sizeof(DBusChardev),
    .instance_finalize = dbus_chr_finalize,
    .class_init = char_dbus_class_init,
};

// The size covers the whole derived struct, parent included. Only this type's own additions need a
// finalizer here, since the parent's runs as well.
const TypeInfo char_dbus_vc_type_info = {
    .name = TYPE_CHARDEV_DBUS_VC,
    .parent = TYPE_CHARDEV_DBUS,
    .instance_size = sizeof(DBusVCChardev),
    .instance_init = dbus_vc_init,
    .instance_post_init = object_apply_compat_props,
    .instance_finalize = dbus_vc_finalize,
    .class_init = char_dbus_vc_class_init,
};

void register_types(void)
{
    type_register_static(&char_dbus_type_info);
    type_register_static(&char_dbus_vc_type_info);
}
} // namespace

type_init(register_types);
