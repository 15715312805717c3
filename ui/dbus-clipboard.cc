// The D-Bus clipboard: "/org/zuvo/Display1/Clipboard" joins one viewer's
// clipboard to the clipboard broker as the peer "dbus".  The viewer calls
// "Register" and serves the same interface at the same path on its side;
// from then on each side tells the other of its grabs and releases, and
// data moves on demand through "Request", only as "text/plain;charset=utf-8".
//
// Both directions of "Request" are bounded by the same 5 s: a viewer's
// request the owner has not answered in time is answered "Cancelled
// clipboard request"; our request to the viewer is asynchronous, and the
// offer is answered empty when the viewer fails, times out or goes away.
// Only a process of the emulator's own user may register; the peer is the
// caller on its connection, and leaves by "Unregister", by leaving the bus,
// by closing its connection, or when a newer peer-to-peer viewer takes over.
#include "util/osdep.h"

#include "trace/trace-ui.h"
#include "ui/dbus.h"
#include "util/error-report.h"

namespace
{
constexpr const char *CLIPBOARD_PATH = "/org/zuvo/Display1/Clipboard";
constexpr const char *CLIPBOARD_IFACE = "org.zuvo.Display1.Clipboard";
constexpr const char *MIME_TEXT = "text/plain;charset=utf-8";
constexpr guint REQUEST_TIMEOUT_S = 5;
// The most text a viewer may hand us in one answer.
constexpr gsize MAX_DATA = 64 * 1024 * 1024;

// Our "Request" to the peer, in flight.  display is null once the peer is
// gone (the offer has been answered empty then); the reply callback frees it.
struct DBusClipboardPeerCall {
    DBusDisplay *display = nullptr;
    ZuvoClipboardInfo *info = nullptr; // one reference
    GCancellable *cancellable = nullptr;
};

DBusDisplay *display_of(ZuvoClipboardPeer *peer)
{
    return container_of(peer, DBusDisplay, clipboard_peer);
}

void fail(GDBusMethodInvocation *invocation, const char *fmt, ...) G_GNUC_PRINTF(2, 3);
void fail(GDBusMethodInvocation *invocation, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    g_autofree char *msg = g_strdup_vprintf(fmt, ap);
    va_end(ap);
    g_dbus_method_invocation_return_error_literal(invocation, DBUS_DISPLAY_ERROR,
                                                  DBUS_DISPLAY_ERROR_FAILED, msg);
}

bool has_text(const char *const *mimes)
{
    return mimes && g_strv_contains(mimes, MIME_TEXT);
}

const char *proxy_name(ZuvoDBusDisplay1Clipboard *proxy)
{
    const char *name = g_dbus_proxy_get_name(G_DBUS_PROXY(proxy));
    return name ? name : "";
}

// Hands the offer's text to INVOCATION; the reply keeps the offer alive
// until it is sent.
void complete_request(DBusDisplay *dd, GDBusMethodInvocation *invocation, ZuvoClipboardInfo *info)
{
    const ZuvoClipboardContent &text = info->types[ZUVO_CLIPBOARD_TYPE_TEXT];
    zuvo_clipboard_info_ref(info);
    GVariant *data = g_variant_new_from_data(
        G_VARIANT_TYPE_BYTESTRING, text.data, text.size, true,
        [](gpointer p) { zuvo_clipboard_info_unref(static_cast<ZuvoClipboardInfo *>(p)); }, info);
    zuvo_dbus_display1_clipboard_complete_request(dd->clipboard, invocation, MIME_TEXT, data);
}

void request_clear_timeout(DBusClipboardRequest *req)
{
    if (req->timeout_id) {
        g_source_remove(req->timeout_id);
        req->timeout_id = 0;
    }
}

void request_cancelled(DBusClipboardRequest *req)
{
    if (!req->invocation) {
        return;
    }
    fail(req->invocation, "Cancelled clipboard request");
    req->invocation = nullptr;
    request_clear_timeout(req);
}

gboolean request_timeout(gpointer opaque)
{
    auto *req = static_cast<DBusClipboardRequest *>(opaque);
    req->timeout_id = 0;
    request_cancelled(req);
    return G_SOURCE_REMOVE;
}

// Stores what the peer answered for INFO (empty on failure) and tells the
// broker, unless a newer offer has replaced INFO meanwhile: publishing a
// stale offer would bring it back.
void deliver(DBusDisplay *dd, ZuvoClipboardInfo *info, const void *data, gsize size)
{
    bool current = zuvo_clipboard_info(ZuvoClipboardSelection(info->selection)) == info;
    zuvo_clipboard_set_data(&dd->clipboard_peer, info, ZUVO_CLIPBOARD_TYPE_TEXT, uint32_t(size),
                            data, current);
}

void peer_call_free(DBusClipboardPeerCall *call)
{
    zuvo_clipboard_info_unref(call->info);
    g_object_unref(call->cancellable);
    delete call;
}

void peer_request_ready(GObject *src, GAsyncResult *res, gpointer opaque)
{
    auto *call = static_cast<DBusClipboardPeerCall *>(opaque);
    g_autoptr(GError) err = nullptr;
    g_autoptr(GVariant) reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(src), res, &err);
    DBusDisplay *dd = call->display;
    if (!dd) {
        peer_call_free(call);
        return;
    }
    dd->clipboard_peer_calls = g_list_remove(dd->clipboard_peer_calls, call);
    const char *mime = nullptr;
    g_autoptr(GVariant) data = nullptr;
    if (!reply) {
        error_report("Failed to request clipboard: %s", err->message);
    } else {
        g_variant_get(reply, "(&s@ay)", &mime, &data);
        if (g_strcmp0(mime, MIME_TEXT) != 0) {
            error_report("Unsupported returned MIME: %s", mime);
            g_clear_pointer(&data, g_variant_unref);
        } else if (g_variant_get_size(data) > MAX_DATA) {
            warn_report("dbus: clipboard: the peer's %zu bytes of text are over the %zu-byte "
                        "limit: dropped",
                        g_variant_get_size(data), MAX_DATA);
            g_clear_pointer(&data, g_variant_unref);
        }
    }
    if (data) {
        deliver(dd, call->info, g_variant_get_data(data), g_variant_get_size(data));
    } else {
        deliver(dd, call->info, nullptr, 0);
    }
    peer_call_free(call);
}

// The broker asks us for the text of an offer the peer made.
void dbus_clipboard_zuvo_request(ZuvoClipboardInfo *info, ZuvoClipboardType type)
{
    DBusDisplay *dd = display_of(info->owner);
    trace_dbus_clipboard_zuvo_request(type);
    if (type != ZUVO_CLIPBOARD_TYPE_TEXT) {
        return;
    }
    if (!dd->clipboard_proxy) {
        // No one left to ask: the asker gets an empty answer at once.
        deliver(dd, info, nullptr, 0);
        return;
    }
    auto *call = new DBusClipboardPeerCall{
        .display = dd, .info = zuvo_clipboard_info_ref(info), .cancellable = g_cancellable_new()};
    dd->clipboard_peer_calls = g_list_prepend(dd->clipboard_peer_calls, call);
    const char *mimes[] = {MIME_TEXT, nullptr};
    GDBusProxy *proxy = G_DBUS_PROXY(dd->clipboard_proxy);
    g_dbus_connection_call(g_dbus_proxy_get_connection(proxy), g_dbus_proxy_get_name(proxy),
                           CLIPBOARD_PATH, CLIPBOARD_IFACE, "Request",
                           g_variant_new("(u^as)", uint32_t(info->selection), mimes),
                           G_VARIANT_TYPE("(say)"), G_DBUS_CALL_FLAGS_NO_AUTO_START,
                           REQUEST_TIMEOUT_S * 1000, call->cancellable, peer_request_ready, call);
}

void dbus_clipboard_update_info(DBusDisplay *dd, ZuvoClipboardInfo *info)
{
    ZuvoClipboardSelection sel = ZuvoClipboardSelection(info->selection);
    if (!info->owner) {
        if (dd->clipboard_proxy) {
            zuvo_dbus_display1_clipboard_call_release(dd->clipboard_proxy, sel, nullptr, nullptr,
                                                      nullptr);
        }
        return;
    }
    if (info->owner == &dd->clipboard_peer || !info->has_serial) {
        return;
    }
    DBusClipboardRequest *req = &dd->clipboard_request[sel];
    if (req->invocation && info->types[req->type].data) {
        complete_request(dd, req->invocation, info);
        req->invocation = nullptr;
        request_clear_timeout(req);
        return;
    }
    if (info->types[ZUVO_CLIPBOARD_TYPE_TEXT].available && dd->clipboard_proxy) {
        const char *mimes[] = {MIME_TEXT, nullptr};
        zuvo_dbus_display1_clipboard_call_grab(dd->clipboard_proxy, sel, info->serial, mimes,
                                               nullptr, nullptr, nullptr);
    }
}

void dbus_clipboard_notify(Notifier *notifier, void *data)
{
    DBusDisplay *dd = display_of(container_of(notifier, ZuvoClipboardPeer, notifier));
    auto *notify = static_cast<ZuvoClipboardNotify *>(data);
    switch (notify->type) {
    case ZUVO_CLIPBOARD_UPDATE_INFO:
        dbus_clipboard_update_info(dd, notify->info);
        break;
    case ZUVO_CLIPBOARD_RESET_SERIAL:
        // The peer's cue to reset its own serials.
        if (dd->clipboard_proxy) {
            zuvo_dbus_display1_clipboard_call_register(dd->clipboard_proxy, nullptr, nullptr,
                                                       nullptr);
        }
        break;
    case ZUVO_CLIPBOARD_PEER_UPDATE:
        break;
    }
}

// Lets the registered peer go: its pending requests are cancelled, our
// requests to it answered empty.  What it grabbed stays in the broker.
void dbus_clipboard_unregister_proxy(DBusDisplay *dd)
{
    for (DBusClipboardRequest &req : dd->clipboard_request) {
        request_cancelled(&req);
    }
    GList *calls = dd->clipboard_peer_calls;
    dd->clipboard_peer_calls = nullptr;
    for (GList *l = calls; l; l = l->next) {
        auto *call = static_cast<DBusClipboardPeerCall *>(l->data);
        call->display = nullptr;
        g_cancellable_cancel(call->cancellable);
        deliver(dd, call->info, nullptr, 0);
    }
    g_list_free(calls);
    if (!dd->clipboard_proxy) {
        return;
    }
    GDBusProxy *proxy = G_DBUS_PROXY(dd->clipboard_proxy);
    g_signal_handler_disconnect(proxy, dd->clipboard_owner_id);
    g_signal_handler_disconnect(g_dbus_proxy_get_connection(proxy), dd->clipboard_closed_id);
    dd->clipboard_owner_id = dd->clipboard_closed_id = 0;
    trace_dbus_clipboard_unregister(proxy_name(dd->clipboard_proxy));
    g_clear_object(&dd->clipboard_proxy);
}

void peer_name_owner_changed(GObject *, GParamSpec *, gpointer opaque)
{
    dbus_clipboard_unregister_proxy(static_cast<DBusDisplay *>(opaque));
}

void peer_connection_closed(GDBusConnection *, gboolean, GError *, gpointer opaque)
{
    dbus_clipboard_unregister_proxy(static_cast<DBusDisplay *>(opaque));
}

// Whether INVOCATION comes from the registered peer: the same connection
// and the same unique name (none on a peer-to-peer connection).
bool dbus_clipboard_check_caller(DBusDisplay *dd, GDBusMethodInvocation *invocation)
{
    ZuvoDBusDisplay1Clipboard *proxy = dd->clipboard_proxy;
    if (!proxy ||
        g_dbus_proxy_get_connection(G_DBUS_PROXY(proxy)) !=
            g_dbus_method_invocation_get_connection(invocation) ||
        g_strcmp0(g_dbus_proxy_get_name(G_DBUS_PROXY(proxy)),
                  g_dbus_method_invocation_get_sender(invocation)) != 0) {
        fail(invocation, "Unregistered caller");
        return false;
    }
    return true;
}

bool check_selection(GDBusMethodInvocation *invocation, uint32_t selection)
{
    if (selection >= ZUVO_CLIPBOARD_SELECTION__COUNT) {
        fail(invocation, "Invalid clipboard selection: %d", int(selection));
        return false;
    }
    return true;
}

gboolean dbus_clipboard_register(ZuvoDBusDisplay1Clipboard *, GDBusMethodInvocation *invocation,
                                 gpointer opaque)
{
    auto *dd = static_cast<DBusDisplay *>(opaque);
    if (!dbus_display_check_caller(invocation)) {
        return true;
    }
    if (dd->clipboard_proxy) {
        fail(invocation, "Clipboard peer already registered!");
        return true;
    }
    GDBusConnection *conn = g_dbus_method_invocation_get_connection(invocation);
    g_autoptr(GError) err = nullptr;
    // Nothing is read from the peer while it waits for our answer: a peer
    // that serves its object only once Register returns would otherwise
    // hold the main loop.
    dd->clipboard_proxy = zuvo_dbus_display1_clipboard_proxy_new_sync(
        conn,
        GDBusProxyFlags(G_DBUS_PROXY_FLAGS_DO_NOT_AUTO_START |
                        G_DBUS_PROXY_FLAGS_DO_NOT_LOAD_PROPERTIES |
                        G_DBUS_PROXY_FLAGS_DO_NOT_CONNECT_SIGNALS),
        g_dbus_method_invocation_get_sender(invocation), CLIPBOARD_PATH, nullptr, &err);
    if (!dd->clipboard_proxy) {
        fail(invocation, "Failed to setup proxy: %s", err->message);
        return true;
    }
    trace_dbus_clipboard_register(proxy_name(dd->clipboard_proxy));
    dd->clipboard_owner_id = g_signal_connect(dd->clipboard_proxy, "notify::g-name-owner",
                                              G_CALLBACK(peer_name_owner_changed), dd);
    dd->clipboard_closed_id =
        g_signal_connect(conn, "closed", G_CALLBACK(peer_connection_closed), dd);
    zuvo_clipboard_reset_serial();
    zuvo_dbus_display1_clipboard_complete_register(dd->clipboard, invocation);
    return true;
}

gboolean dbus_clipboard_unregister(ZuvoDBusDisplay1Clipboard *, GDBusMethodInvocation *invocation,
                                   gpointer opaque)
{
    auto *dd = static_cast<DBusDisplay *>(opaque);
    if (!dbus_clipboard_check_caller(dd, invocation)) {
        return true;
    }
    dbus_clipboard_unregister_proxy(dd);
    zuvo_dbus_display1_clipboard_complete_unregister(dd->clipboard, invocation);
    return true;
}

gboolean dbus_clipboard_grab(ZuvoDBusDisplay1Clipboard *, GDBusMethodInvocation *invocation,
                             guint selection, guint serial, const char *const *mimes,
                             gpointer opaque)
{
    auto *dd = static_cast<DBusDisplay *>(opaque);
    if (!dbus_clipboard_check_caller(dd, invocation)) {
        return true;
    }
    trace_dbus_clipboard_grab(int(selection), serial);
    if (!check_selection(invocation, selection)) {
        return true;
    }
    ZuvoClipboardInfo *info =
        zuvo_clipboard_info_new(&dd->clipboard_peer, ZuvoClipboardSelection(selection));
    info->types[ZUVO_CLIPBOARD_TYPE_TEXT].available = has_text(mimes);
    info->serial = serial;
    info->has_serial = true;
    if (zuvo_clipboard_check_serial(info, true)) {
        zuvo_clipboard_update(info);
    } else {
        trace_dbus_clipboard_grab_failed();
    }
    zuvo_clipboard_info_unref(info);
    zuvo_dbus_display1_clipboard_complete_grab(dd->clipboard, invocation);
    return true;
}

gboolean dbus_clipboard_release(ZuvoDBusDisplay1Clipboard *, GDBusMethodInvocation *invocation,
                                guint selection, gpointer opaque)
{
    auto *dd = static_cast<DBusDisplay *>(opaque);
    if (!dbus_clipboard_check_caller(dd, invocation) || !check_selection(invocation, selection)) {
        return true;
    }
    zuvo_clipboard_peer_release(&dd->clipboard_peer, ZuvoClipboardSelection(selection));
    zuvo_dbus_display1_clipboard_complete_release(dd->clipboard, invocation);
    return true;
}

gboolean dbus_clipboard_request(ZuvoDBusDisplay1Clipboard *, GDBusMethodInvocation *invocation,
                                guint selection, const char *const *mimes, gpointer opaque)
{
    auto *dd = static_cast<DBusDisplay *>(opaque);
    if (!dbus_clipboard_check_caller(dd, invocation) || !check_selection(invocation, selection)) {
        return true;
    }
    DBusClipboardRequest *req = &dd->clipboard_request[selection];
    if (req->invocation) {
        fail(invocation, "Pending request");
        return true;
    }
    ZuvoClipboardInfo *info = zuvo_clipboard_info(ZuvoClipboardSelection(selection));
    if (!info || !info->owner || info->owner == &dd->clipboard_peer) {
        fail(invocation, "Empty clipboard");
        return true;
    }
    if (!has_text(mimes) || !info->types[ZUVO_CLIPBOARD_TYPE_TEXT].available) {
        fail(invocation, "Unhandled MIME types requested");
        return true;
    }
    if (info->types[ZUVO_CLIPBOARD_TYPE_TEXT].data) {
        complete_request(dd, invocation, info);
        return true;
    }
    // Pending before the owner is asked: an owner that answers at once
    // completes it through the broker's update.
    req->invocation = invocation;
    req->type = ZUVO_CLIPBOARD_TYPE_TEXT;
    req->timeout_id = g_timeout_add_seconds(REQUEST_TIMEOUT_S, request_timeout, req);
    zuvo_clipboard_request(info, ZUVO_CLIPBOARD_TYPE_TEXT);
    return true;
}
} // namespace

void dbus_clipboard_init(DBusDisplay *dd)
{
    g_autoptr(GDBusObjectSkeleton) obj = g_dbus_object_skeleton_new(CLIPBOARD_PATH);
    dd->clipboard = zuvo_dbus_display1_clipboard_skeleton_new();
    g_signal_connect(dd->clipboard, "handle-register", G_CALLBACK(dbus_clipboard_register), dd);
    g_signal_connect(dd->clipboard, "handle-unregister", G_CALLBACK(dbus_clipboard_unregister), dd);
    g_signal_connect(dd->clipboard, "handle-grab", G_CALLBACK(dbus_clipboard_grab), dd);
    g_signal_connect(dd->clipboard, "handle-release", G_CALLBACK(dbus_clipboard_release), dd);
    g_signal_connect(dd->clipboard, "handle-request", G_CALLBACK(dbus_clipboard_request), dd);
    g_dbus_object_skeleton_add_interface(obj, G_DBUS_INTERFACE_SKELETON(dd->clipboard));
    g_dbus_object_manager_server_export(dd->server, obj);

    dd->clipboard_peer.name = "dbus";
    dd->clipboard_peer.notifier.notify = dbus_clipboard_notify;
    dd->clipboard_peer.request = dbus_clipboard_zuvo_request;
    zuvo_clipboard_peer_register(&dd->clipboard_peer);
}

void dbus_clipboard_fini(DBusDisplay *dd)
{
    if (!dd->clipboard) {
        return;
    }
    dbus_clipboard_unregister_proxy(dd);
    zuvo_clipboard_peer_unregister(&dd->clipboard_peer);
    // A call arriving late finds nobody.
    g_signal_handlers_disconnect_by_data(dd->clipboard, dd);
    g_clear_object(&dd->clipboard);
}

void dbus_clipboard_connection_replaced(DBusDisplay *dd, GDBusConnection *conn)
{
    if (dd->clipboard_proxy &&
        g_dbus_proxy_get_connection(G_DBUS_PROXY(dd->clipboard_proxy)) != conn) {
        dbus_clipboard_unregister_proxy(dd);
    }
}
