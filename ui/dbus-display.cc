// "-display dbus": the "dbus-display" object, which owns the object
// manager at "/org/zuvo/Display1", the machine object and the console
// objects, and the connection they are served on: the session bus, a bus
// given by address, or one peer-to-peer client at a time handed in through
// "add_client".  Peer connections authenticate their peer and admit only a
// process of our own user; on a bus, the bus's policy decides.
#include "util/osdep.h"

#include "audio/audio.h"
#include "system/system.h"
#include "ui/dbus.h"
#include "ui/ui-zmp-cmds.h"
#include "util/error-report.h"
#include "util/error.h"
#include "util/module.h"
#include "util/uuid.h"
#include "zapi/util.h"
#include "zom/object_interfaces.h"

namespace
{
constexpr const char *DBUS_DISPLAY1_ROOT = "/org/zuvo/Display1";
constexpr const char *DBUS_DISPLAY_BUS_NAME = "org.zuvo";

// The display that accepts peer-to-peer clients; null in bus mode.
DBusDisplay *dbus_display;
// The completed display, in either mode, and those waiting for it.
DBusDisplay *dbus_display_current;
NotifierList dbus_display_notifiers = NOTIFIER_LIST_INITIALIZER(dbus_display_notifiers);

// ---- Sockets and peer handshakes ----

struct PeerHandshake {
    // Runs once, from peer_handshake_ready, whether the handshake succeeded, failed, timed out or
    // was cancelled.
    DBusDisplayPeerReady *callback = nullptr;
    gpointer opaque = nullptr;
    GCancellable *cancellable = nullptr; // ours; the caller's cancels it too
    gulong caller_cancel_id = 0;
    GCancellable *caller_cancellable = nullptr;
    // Drops to zero when the timer fires, which is how peer_handshake_ready later tells a timeout
    // from other failures.
    guint timeout_id = 0;
};

// Only cancels the handshake. The GIO call still completes through peer_handshake_ready, which
// reports the result and frees the PeerHandshake, so nothing is freed here.
gboolean peer_handshake_timeout(gpointer opaque)
{
    auto *hs = static_cast<PeerHandshake *>(opaque);
    // Returning G_SOURCE_REMOVE destroys this source, so the stored id must not stay behind:
    // peer_handshake_ready would try to remove it a second time.
    hs->timeout_id = 0;
    g_cancellable_cancel(hs->cancellable);
    return G_SOURCE_REMOVE;
}

void peer_handshake_caller_cancelled(GCancellable *, gpointer opaque)
{
    g_cancellable_cancel(static_cast<GCancellable *>(opaque));
}

// Ends every handshake: it works out why it ended, undoes the timer and the cancellation link, and
// passes the result on. The callback receives the reference to the connection, or null with an
// error; the error belongs to this function and is gone once the callback returns.
void peer_handshake_ready(GObject *, GAsyncResult *res, gpointer opaque)
{
    auto *hs = static_cast<PeerHandshake *>(opaque);
    g_autoptr(GError) err = nullptr;
    GDBusConnection *conn = g_dbus_connection_new_finish(res, &err);
    // Must be worked out before the cleanup below. If the timer fired, the id is 0 and the caller
    // has not cancelled, so this is true. If the caller cancelled first, the id is still set and
    // the error stays G_IO_ERROR_CANCELLED. If both happened, the caller's cancellation wins.
    bool timed_out = hs->timeout_id == 0 && !g_cancellable_is_cancelled(hs->caller_cancellable);
    if (hs->timeout_id) {
        g_source_remove(hs->timeout_id);
    }
    if (hs->caller_cancellable) {
        // The handler holds a bare pointer to our own cancellable, so it has to be disconnected
        // before that cancellable is released below.
        g_cancellable_disconnect(hs->caller_cancellable, hs->caller_cancel_id);
        g_object_unref(hs->caller_cancellable);
    }
    g_object_unref(hs->cancellable);
    if (!conn && timed_out) {
        // GIO reported our own cancel as "cancelled". That error is cleared first because GLib
        // does not allow setting an error over an existing one.
        g_clear_error(&err);
        g_set_error_literal(&err, G_IO_ERROR, G_IO_ERROR_TIMED_OUT,
                            "the peer did not finish its handshake in time");
    }
    hs->callback(conn, err, hs->opaque);
    delete hs;
}
} // namespace

// Takes over the descriptor and returns a new reference, or null with the error set. On success
// the descriptor lives as long as the socket.
GSocket *dbus_display_stream_socket(int fd, GError **err)
{
    // GIO closes the descriptor itself when it cannot make a socket of it.
    GSocket *socket = g_socket_new_from_fd(fd, err);
    if (!socket) {
        return nullptr;
    }
    // D-Bus runs over a byte stream, so a datagram socket is refused here rather than failing
    // obscurely during the handshake. Dropping the last reference also closes the descriptor.
    if (g_socket_get_socket_type(socket) != G_SOCKET_TYPE_STREAM) {
        g_set_error_literal(err, G_IO_ERROR, G_IO_ERROR_NOT_SUPPORTED, "not a stream socket");
        g_object_unref(socket);
        return nullptr;
    }
    return socket;
}

// Starts the handshake and returns at once; the outcome arrives in the callback. The caller may
// drop its references to the socket and the cancellable after the call, since the stream and the
// PeerHandshake hold their own.
void dbus_display_peer_connect(GSocket *socket, GCancellable *cancellable,
                               DBusDisplayPeerReady *callback, gpointer opaque)
{
    auto *hs = new PeerHandshake{.callback = callback, .opaque = opaque};
    // A separate cancellable lets the timeout stop the handshake without cancelling the caller's
    // object, which the caller may compare or use elsewhere.
    hs->cancellable = g_cancellable_new();
    if (cancellable) {
        hs->caller_cancellable = G_CANCELLABLE(g_object_ref(cancellable));
        // If the caller's cancellable is already cancelled, GLib runs the handler right here. Our
        // cancellable is then cancelled before the handshake starts, and the failure still arrives
        // through the callback.
        hs->caller_cancel_id = g_cancellable_connect(
            cancellable, G_CALLBACK(peer_handshake_caller_cancelled), hs->cancellable, nullptr);
    }
    hs->timeout_id = g_timeout_add(DBUS_DISPLAY_HANDSHAKE_TIMEOUT_MS, peer_handshake_timeout, hs);
    g_autofree char *guid = g_dbus_generate_guid();
    g_autoptr(GSocketConnection) stream = g_socket_connection_factory_create_connection(socket);
    g_dbus_connection_new(G_IO_STREAM(stream), guid, DBUS_DISPLAY_PEER_FLAGS, nullptr,
                          hs->cancellable, peer_handshake_ready, hs);
}

DBusDisplay *dbus_display_get_current(void)
{
    return dbus_display_current;
}

// The notifier is called with the display once it has completed, and with null when that display
// is finalized. A display completed earlier is found through dbus_display_get_current.
void dbus_display_notifier_add(Notifier *notifier)
{
    notifier_list_add(&dbus_display_notifiers, notifier);
}

void dbus_display_notifier_remove(Notifier *notifier)
{
    notifier_remove(notifier);
}

// On false the invocation has already been answered with an error and used up, so the caller must
// return without replying to it again.
bool dbus_display_check_caller(GDBusMethodInvocation *invocation)
{
    GDBusConnection *conn = g_dbus_method_invocation_get_connection(invocation);
    const char *sender = g_dbus_method_invocation_get_sender(invocation);
    if (!(g_dbus_connection_get_flags(conn) & G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION)) {
        // A peer connection: its handshake admitted only our own user.
        return true;
    }
    g_autoptr(GError) err = nullptr;
    // On a bus other users may be able to reach us, so the bus daemon is asked which user owns the
    // sender's connection. The call blocks the calling thread until the reply or the timeout.
    g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
        conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "GetConnectionUnixUser", g_variant_new("(s)", sender ? sender : ""),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, DBUS_DISPLAY_HANDSHAKE_TIMEOUT_MS, nullptr,
        &err);
    uint32_t uid = 0;
    if (reply) {
        g_variant_get(reply, "(u)", &uid);
    }
    // No reply counts as a refusal. The uid is still 0 in that case, which would match a process
    // running as root, so the missing reply has to be tested on its own.
    if (!reply || uid != uint32_t(getuid())) {
        g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_ACCESS_DENIED,
                                              "Only the machine's own user may do this");
        return false;
    }
    return true;
}

// GLib fills the static quark on the first call and registers the names then; later calls return
// the same value. Errors raised in this domain reach clients under the names in the table.
GQuark dbus_display_error_quark(void)
{
    static gsize quark;
    static const GDBusErrorEntry entries[] = {
        {DBUS_DISPLAY_ERROR_FAILED, "org.zuvo.Display1.Error.Failed"},
        {DBUS_DISPLAY_ERROR_INVALID, "org.zuvo.Display1.Error.Invalid"},
        {DBUS_DISPLAY_ERROR_UNSUPPORTED, "org.zuvo.Display1.Error.Unsupported"},
    };
    // Fails the build when an error code is added without a D-Bus name.
    static_assert(G_N_ELEMENTS(entries) == DBUS_DISPLAY_N_ERRORS);
    g_dbus_error_register_error_domain("dbus-display-error-quark", &quark, entries,
                                       G_N_ELEMENTS(entries));
    return GQuark(quark);
}

namespace
{
// ---- Consoles ----

DBusDisplayConsole *dbus_display_find_console(DBusDisplay *dd, ZuvoConsole *con, guint *index)
{
    for (guint i = 0; i < dd->consoles->len; i++) {
        auto *ddc = static_cast<DBusDisplayConsole *>(g_ptr_array_index(dd->consoles, i));
        if (dbus_display_console_get_zuvo_console(ddc) == con) {
            if (index) {
                *index = i;
            }
            return ddc;
        }
    }
    return nullptr;
}

void dbus_display_update_console_ids(DBusDisplay *dd)
{
    // The extra element keeps the buffer non-null when there are no consoles, as g_new0 returns
    // null for a count of zero. The variant copies the data, so the buffer can go at the end of
    // the function.
    g_autofree uint32_t *ids = g_new0(uint32_t, dd->consoles->len + 1);
    for (guint i = 0; i < dd->consoles->len; i++) {
        auto *ddc = static_cast<DBusDisplayConsole *>(g_ptr_array_index(dd->consoles, i));
        ids[i] = uint32_t(dbus_display_console_get_index(ddc));
    }
    GVariant *v =
        g_variant_new_fixed_array(G_VARIANT_TYPE_UINT32, ids, dd->consoles->len, sizeof(uint32_t));
    // The new variant is floating and the property takes it over, so it needs no unref here.
    g_object_set(dd->iface, "console-ids", v, nullptr);
}

void dbus_display_add_console(DBusDisplay *dd, ZuvoConsole *con)
{
    // Makes adding idempotent: a console already in the array is neither exported twice nor listed
    // twice in the ids.
    if (dbus_display_find_console(dd, con, nullptr)) {
        return;
    }
    DBusDisplayConsole *ddc = dbus_display_console_new(dd, con);
    // The array owns the reference from dbus_display_console_new and releases it through
    // dbus_console_free; the object manager takes its own on export.
    g_ptr_array_add(dd->consoles, ddc);
    g_dbus_object_manager_server_export(dd->server, G_DBUS_OBJECT_SKELETON(ddc));
    dbus_display_update_console_ids(dd);
}

void dbus_display_remove_console(DBusDisplay *dd, ZuvoConsole *con)
{
    guint index;
    DBusDisplayConsole *ddc = dbus_display_find_console(dd, con, &index);
    if (!ddc) {
        return;
    }
    // The console is going: no viewer may keep listening to it.
    dbus_display_console_drop_listeners(ddc);
    // Unexporting comes before the removal from the array, because the object path belongs to the
    // console object and the removal may free it.
    g_dbus_object_manager_server_unexport(dd->server,
                                          g_dbus_object_get_object_path(G_DBUS_OBJECT(ddc)));
    g_ptr_array_remove_index(dd->consoles, index);
    dbus_display_update_console_ids(dd);
}

// Keeps the exported consoles in step with the machine after completion. Event types other than
// added and removed are ignored.
void dbus_console_notify(Notifier *notifier, void *data)
{
    DBusDisplay *dd = container_of(notifier, DBusDisplay, console_notifier);
    auto *event = static_cast<ZuvoConsoleEvent *>(data);
    switch (event->type) {
    case ZUVO_CONSOLE_ADDED:
        dbus_display_add_console(dd, event->con);
        break;
    case ZUVO_CONSOLE_REMOVED:
        dbus_display_remove_console(dd, event->con);
        break;
    }
}

// The array's free function, run both for a single removed console and for those left when the
// display is finalized. Listeners are dropped explicitly because another reference could keep the
// object alive past the unref.
void dbus_console_free(gpointer p)
{
    auto *ddc = static_cast<DBusDisplayConsole *>(p);
    dbus_display_console_drop_listeners(ddc);
    g_object_unref(ddc);
}

// ---- The object ----

void dbus_display_init(Object *o)
{
    DBusDisplay *dd = DBUS_DISPLAY(o);
    dd->iface = zuvo_dbus_display1_vm_skeleton_new();
    dd->consoles = g_ptr_array_new_with_free_func(dbus_console_free);
    // The manager has no connection yet, so objects exported to it stay invisible until
    // dbus_display_complete or dbus_display_add_client_ready sets one.
    dd->server = g_dbus_object_manager_server_new(DBUS_DISPLAY1_ROOT);
    g_autoptr(GDBusObjectSkeleton) vm = g_dbus_object_skeleton_new("/org/zuvo/Display1/VM");
    g_dbus_object_skeleton_add_interface(vm, G_DBUS_INTERFACE_SKELETON(dd->iface));
    g_dbus_object_manager_server_export(dd->server, vm);
    dbus_clipboard_init(dd);
}

// Also runs for a display whose completion failed part way, so each step first checks whether its
// part was ever set up.
void dbus_display_finalize(Object *o)
{
    DBusDisplay *dd = DBUS_DISPLAY(o);
    if (dbus_display_current == dd) {
        // Cleared before the notification, so a listener that calls dbus_display_get_current from
        // its handler gets null rather than the dying display.
        dbus_display_current = nullptr;
        notifier_list_notify(&dbus_display_notifiers, nullptr);
    }
    // The notify field doubles as the mark that the notifier was registered. Unregistering
    // precedes the release of the console array, so no console event can reach a freed array.
    if (dd->console_notifier.notify) {
        zuvo_console_remove_notifier(&dd->console_notifier);
        dd->console_notifier.notify = nullptr;
    }
    if (dd->name_lost_id) {
        // The subscription passes a bare display pointer to dbus_display_name_lost, so it must end
        // here, while the bus reference is still held.
        g_dbus_connection_signal_unsubscribe(dd->bus, dd->name_lost_id);
    }
    dbus_clipboard_fini(dd);
    // The consoles' listeners go first, while the consoles still exist.
    g_clear_pointer(&dd->consoles, g_ptr_array_unref);
    g_clear_object(&dd->server);
    if (dd->add_client_cancellable) {
        g_cancellable_cancel(dd->add_client_cancellable);
    }
    g_clear_object(&dd->add_client_cancellable);
    g_clear_object(&dd->bus);
    g_clear_object(&dd->iface);
    g_free(dd->dbus_addr);
    g_free(dd->audiodev);
    if (dbus_display == dd) {
        dbus_display = nullptr;
    }
}

void dbus_display_name_lost(GDBusConnection *, const char *, const char *, const char *,
                            const char *, GVariant *params, gpointer opaque)
{
    auto *dd = static_cast<DBusDisplay *>(opaque);
    const char *name = nullptr;
    // The "&s" format borrows the string from the parameters, so it is valid only during this call
    // and is not freed.
    g_variant_get(params, "(&s)", &name);
    if (g_strcmp0(name, DBUS_DISPLAY_BUS_NAME) != 0 || dd->name_lost_reported) {
        return;
    }
    dd->name_lost_reported = true;
    error_report("dbus: lost the name %s on the bus", DBUS_DISPLAY_BUS_NAME);
}

// Requests the well-known name without queueing behind another owner: a
// process already owning it would show viewers its own screen and read
// their keystrokes.
bool dbus_display_own_name(DBusDisplay *dd, Error **errp)
{
    // Subscribed before the name is requested, so a loss right after the grant is not missed. If
    // the request fails, the subscription stays until finalize removes it.
    dd->name_lost_id = g_dbus_connection_signal_subscribe(
        dd->bus, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameLost",
        "/org/freedesktop/DBus", DBUS_DISPLAY_BUS_NAME, G_DBUS_SIGNAL_FLAGS_NONE,
        dbus_display_name_lost, dd, nullptr);
    g_autoptr(GError) err = nullptr;
    g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
        dd->bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName",
        g_variant_new("(su)", DBUS_DISPLAY_BUS_NAME, uint32_t(G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE)),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &err);
    if (!reply) {
        error_setg(errp, "dbus: failed to request the name %s: %s", DBUS_DISPLAY_BUS_NAME,
                   err->message);
        return false;
    }
    uint32_t result = 0;
    g_variant_get(reply, "(u)", &result);
    // 1: now the primary owner; 4: already it.
    if (result != 1 && result != 4) {
        // With queueing refused, the bus answers 3 when another connection holds the name, and
        // that ends up here.
        error_setg(errp, "dbus: the name %s is already owned", DBUS_DISPLAY_BUS_NAME);
        return false;
    }
    return true;
}

bool dbus_display_connect(DBusDisplay *dd, Error **errp)
{
    // There is no bus in this mode, so dd->bus stays null and dbus_display_complete skips the
    // connection and the name. Setting the global is what opens dbus_display_add_client.
    if (dd->p2p) {
        dbus_display = dd;
        return true;
    }
    g_autoptr(GError) err = nullptr;
    // A null or empty address selects the session bus. The message bus flag makes GDBus register
    // with the daemon, which owning a name requires, and dbus_display_check_caller tests the same
    // flag.
    if (dd->dbus_addr && *dd->dbus_addr) {
        dd->bus = g_dbus_connection_new_for_address_sync(
            dd->dbus_addr,
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &err);
    } else {
        dd->bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    }
    if (!dd->bus) {
        error_setg(errp, "failed to connect to DBus: %s", err->message);
        return false;
    }
    // Losing the bus must not take the machine with it.
    g_dbus_connection_set_exit_on_close(dd->bus, false);
    return true;
}

// A backend named by the user must exist and accept the object server, or completion fails. The
// default backend is used only if it can do so; otherwise the display comes up without audio and
// this still succeeds.
bool dbus_display_export_audio(DBusDisplay *dd, Error **errp)
{
    AudioBackend *be = audio_get_default_audio_be(nullptr);
    if (dd->audiodev && *dd->audiodev) {
        be = audio_be_by_name(dd->audiodev, errp);
        if (!be) {
            return false;
        }
        return audio_be_set_dbus_server(be, dd->server, dd->p2p, errp);
    }
    if (be && audio_be_can_set_dbus_server(be)) {
        return audio_be_set_dbus_server(be, dd->server, dd->p2p, errp);
    }
    return true;
}

void dbus_display_complete(UserCreatable *uc, Error **errp)
{
    DBusDisplay *dd = DBUS_DISPLAY(uc);
    g_autofree char *uuid = zuvo_uuid_unparse_strdup(&zuvo_uuid);
    // This object is itself of the type looked for, so a null result is taken to mean that a
    // second one makes the lookup ambiguous.
    if (!object_resolve_path_type("", TYPE_DBUS_DISPLAY, nullptr)) {
        error_setg(errp, "There is already an instance of %s", TYPE_DBUS_DISPLAY);
        return;
    }
    if (!dbus_display_connect(dd, errp) || !dbus_display_export_audio(dd, errp)) {
        return;
    }
    // Console indexes are taken to run from 0 without gaps: the first missing one ends the loop.
    for (unsigned int idx = 0;; idx++) {
        ZuvoConsole *con = zuvo_console_lookup_by_index(idx);
        if (!con) {
            break;
        }
        dbus_display_add_console(dd, con);
    }
    g_object_set(dd->iface, "name", zuvo_name ? zuvo_name : "ZUVO 11.1.90", "uuid", uuid, nullptr);
    dbus_display_update_console_ids(dd);
    dd->console_notifier.notify = dbus_console_notify;
    zuvo_console_add_notifier(&dd->console_notifier);
    if (dd->bus) {
        // The consoles are exported and the properties set before the connection is attached, and
        // the name is requested last. A client that sees the name appear therefore finds the
        // objects already in place.
        g_dbus_object_manager_server_set_connection(dd->server, dd->bus);
        if (!dbus_display_own_name(dd, errp)) {
            return;
        }
    }
    // Reached only when every step succeeded, so listeners never see a half-built display. A
    // peer-to-peer display counts as complete before it has a client.
    dbus_display_current = dd;
    notifier_list_notify(&dbus_display_notifiers, dd);
}

// ---- Peer-to-peer clients ----

struct DBusDisplayAddClientData {
    DBusDisplay *display = nullptr;      // one reference
    GCancellable *cancellable = nullptr; // one reference
};

void dbus_display_add_client_ready(GDBusConnection *conn, GError *err, gpointer opaque)
{
    auto *data = static_cast<DBusDisplayAddClientData *>(opaque);
    DBusDisplay *dd = data->display;
    // The cancellable serves as the identity of the request. If client B arrives while A is in its
    // handshake, the display holds B's cancellable when A finishes, so A is not current and must
    // leave B's alone. The reference in the data keeps the address from being reused meanwhile.
    bool current = dd->add_client_cancellable == data->cancellable;
    if (current) {
        g_clear_object(&dd->add_client_cancellable);
    }
    if (!conn) {
        // A cancelled handshake was replaced by a newer client and is not worth a message. A
        // timeout is still printed, since peer_handshake_ready turned it into a different error.
        if (!g_error_matches(err, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
            error_printf("Failed to accept D-Bus client: %s\n", err->message);
        }
    } else if (current && dd->server) {
        // The manager serves one connection, so this replaces the previous client. Messages are
        // processed only after the objects and the clipboard have moved over, so the client's
        // first calls find them.
        g_dbus_object_manager_server_set_connection(dd->server, conn);
        dbus_clipboard_connection_replaced(dd, conn);
        g_dbus_connection_start_message_processing(conn);
    }
    if (conn) {
        // A superseded client's connection goes at once.
        if (!current) {
            g_dbus_connection_close(conn, nullptr, nullptr, nullptr);
        }
        // This is the reference handed over by peer_handshake_ready; the object manager keeps its
        // own.
        g_object_unref(conn);
    }
    // May be the last reference and so finalize the display; it must not be touched after this.
    object_unref(OBJECT(dd));
    g_object_unref(data->cancellable);
    delete data;
}

// On success the descriptor has been taken over and closed, and a true result means only that the
// handshake has started. On failure it still belongs to the caller.
bool dbus_display_add_client(int csock, Error **errp)
{
    if (!dbus_display) {
        error_setg(errp, "p2p connections not accepted in bus mode");
        return false;
    }
    // Only the newest client counts. Cancelling makes a pending handshake end early, and clearing
    // the pointer makes its completion see itself as superseded.
    if (dbus_display->add_client_cancellable) {
        g_cancellable_cancel(dbus_display->add_client_cancellable);
        g_clear_object(&dbus_display->add_client_cancellable);
    }
    // The caller closes CSOCK when we fail, so GIO gets a copy of its own.
    int fd = dup(csock);
    if (fd < 0) {
        error_setg_errno(errp, errno, "Failed to setup D-Bus socket");
        return false;
    }
    g_autoptr(GError) err = nullptr;
    g_autoptr(GSocket) socket = dbus_display_stream_socket(fd, &err);
    if (!socket) {
        error_setg(errp, "Failed to setup D-Bus socket: %s", err->message);
        return false;
    }
    close(csock);
    dbus_display->add_client_cancellable = g_cancellable_new();
    // Both references are released in dbus_display_add_client_ready. The one on the display keeps
    // it alive if it is removed from the object tree during the handshake.
    auto *data = new DBusDisplayAddClientData{
        .display = DBUS_DISPLAY(object_ref(OBJECT(dbus_display))),
        .cancellable = G_CANCELLABLE(g_object_ref(dbus_display->add_client_cancellable)),
    };
    dbus_display_peer_connect(socket, data->cancellable, dbus_display_add_client_ready, data);
    return true;
}

// ---- Properties ----

bool get_dbus_p2p(Object *o, Error **)
{
    return DBUS_DISPLAY(o)->p2p;
}

// Read during completion, like the address and the audio device; changing it afterwards does not
// switch a running display to the other mode.
void set_dbus_p2p(Object *o, bool p2p, Error **)
{
    DBUS_DISPLAY(o)->p2p = p2p;
}

// Returns a copy that the caller frees, or null if no address was set.
char *get_dbus_addr(Object *o, Error **)
{
    return g_strdup(DBUS_DISPLAY(o)->dbus_addr);
}

void set_dbus_addr(Object *o, const char *str, Error **)
{
    DBusDisplay *dd = DBUS_DISPLAY(o);
    g_free(dd->dbus_addr);
    dd->dbus_addr = g_strdup(str);
}

char *get_audiodev(Object *o, Error **)
{
    return g_strdup(DBUS_DISPLAY(o)->audiodev);
}

void set_audiodev(Object *o, const char *str, Error **)
{
    DBusDisplay *dd = DBUS_DISPLAY(o);
    g_free(dd->audiodev);
    dd->audiodev = g_strdup(str);
}

int get_gl_mode(Object *o, Error **)
{
    return DBUS_DISPLAY(o)->gl_mode;
}

void set_gl_mode(Object *o, int val, Error **)
{
    DBUS_DISPLAY(o)->gl_mode = DisplayGLMode(val);
}

void dbus_display_class_init(ObjectClass *oc, const void *)
{
    USER_CREATABLE_CLASS(oc)->complete = dbus_display_complete;
    object_class_property_add_bool(oc, "p2p", get_dbus_p2p, set_dbus_p2p);
    object_class_property_add_str(oc, "addr", get_dbus_addr, set_dbus_addr);
    object_class_property_add_str(oc, "audiodev", get_audiodev, set_audiodev);
    object_class_property_add_enum(oc, "gl-mode", "DisplayGLMode", &DisplayGLMode_type_info,
                                   get_gl_mode, set_gl_mode);
}

// ---- The display type ----

void early_dbus_init(DisplayOptions *opts)
{
    // The GL option is read only when it was given. A mode other than off is reported but does not
    // stop startup.
    DisplayGLMode mode = opts->has_gl ? opts->gl : DISPLAY_GL_MODE_OFF;
    if (mode != DISPLAY_GL_MODE_OFF) {
        error_report("dbus: GL rendering is not supported");
    }
    zuvo_dbus_display_in_use = true;
}

void dbus_init(DisplayState *, DisplayOptions *opts)
{
    DisplayGLMode mode = opts->has_gl ? opts->gl : DISPLAY_GL_MODE_OFF;
    // dbus_display_connect would silently ignore the address in peer-to-peer mode, so the
    // combination is refused up front.
    if (opts->u.dbus.addr && opts->u.dbus.p2p) {
        error_report("dbus: can't accept both addr=X and p2p=yes options");
        exit(1);
    }
    // The object is placed under the objects root with a fixed name, by which dbus_cleanup finds
    // it again. Any failure is fatal through error_fatal.
    object_new_with_props(TYPE_DBUS_DISPLAY, object_get_objects_root(), "dbus-display",
                          &error_fatal, "addr", opts->u.dbus.addr ? opts->u.dbus.addr : "",
                          "audiodev", opts->u.dbus.audiodev ? opts->u.dbus.audiodev : "", "gl-mode",
                          zapi_enum_lookup(&DisplayGLMode_lookup, mode), "p2p",
                          opts->u.dbus.p2p ? "yes" : "no", nullptr);
}

void dbus_cleanup(void)
{
    Object *dd = object_resolve_path_component(object_get_objects_root(), "dbus-display");
    if (dd) {
        // Drops the tree's reference. A peer handshake still in progress holds another, and then
        // the display is finalized only when that handshake ends.
        object_unparent(dd);
    }
}

ZuvoDisplay zuvo_display_dbus = {
    .type = DISPLAY_TYPE_DBUS,
    .early_init = early_dbus_init,
    .init = dbus_init,
    .cleanup = dbus_cleanup,
    .vc = "vc",
};

void register_dbus(void)
{
    // The empty entry ends the list.
    static const InterfaceInfo interfaces[] = {{TYPE_USER_CREATABLE}, {}};
    static const TypeInfo dbus_display_info = {
        .name = TYPE_DBUS_DISPLAY,
        .parent = TYPE_OBJECT,
        .instance_size = sizeof(DBusDisplay),
        .instance_init = dbus_display_init,
        .instance_finalize = dbus_display_finalize,
        .class_init = dbus_display_class_init,
        .interfaces = interfaces,
    };
    // Installed whatever the mode turns out to be; without a peer-to-peer display,
    // dbus_display_add_client refuses with an error.
    zuvo_dbus_display.add_client = dbus_display_add_client;
    type_register_static(&dbus_display_info);
    zuvo_display_register(&zuvo_display_dbus);
}
} // namespace

type_init(register_dbus)
