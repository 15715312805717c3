// A display listener: one viewer's peer connection, on which the console's
// frames, damage, pointer and cursor go out as calls on the viewer's
// "/org/zuvo/Display1/Listener".  A viewer that offers the Unix.Map
// companion gets each surface once as a sealed memory file that we keep
// up to date, and then only the rectangles that changed; any other viewer
// gets the pixels in the calls.  The Win32 companions need another host's
// handles and are never taken.  A viewer that reads slowly must not make us
// queue frames without bound: a new full frame makes every older queued
// frame stale (the connection's filter drops it before it is written), and
// while one frame still waits in the queue, later damage is held back and
// sent as one full frame (or one rectangle of the map) once the queue has
// drained.
#include "util/osdep.h"

#include <algorithm>

#include <gio/gunixfdlist.h>

#include "compat/win32/sealed-memory.h"
#include "trace/trace-ui.h"
#include "ui/dbus.h"
#include "util/error-report.h"

struct DBusDisplayListener {
    GObject parent;
    char *bus_name;
    DBusDisplayConsole *console;
    GDBusConnection *conn;
    ZuvoDBusDisplay1Listener *proxy;
    DisplayChangeListener dcl;
    bool registered;
    DisplaySurface *ds;
    // How the peer receives the current surface.
    enum { SHARE_KIND_NONE, SHARE_KIND_MAPPED } ds_share;
    bool ds_scanout_pending;
    // The shared-map path may be tried (cleared for good once it failed).
    bool can_share_map;
    ZuvoDBusDisplay1ListenerUnixMap *map_proxy;
    // Our view of the current surface's map (map_size bytes), and damage
    // held back while an UpdateMap waits in the queue (map_w 0: none).
    uint8_t *map;
    size_t map_size;
    int map_x, map_y, map_w, map_h;
    // A frame was held back while the queue was full.
    bool frame_deferred;
    // The current surface is too large to send; said once.
    bool too_large_reported;
    guint dbus_filter;
    gulong closed_id;
    // Shared with the filter on GIO's worker thread.
    guint display_serial_to_discard;
    guint cursor_serial_to_discard;
    // Display messages handed to the connection that its worker has not
    // yet taken from the outgoing queue.
    gint display_queued;
};

struct DBusDisplayListenerClass {
    GObjectClass parent_class;
};

G_DEFINE_TYPE(DBusDisplayListener, dbus_display_listener, G_TYPE_OBJECT)

namespace
{
// The largest message a D-Bus peer accepts, less room for the header.
constexpr size_t DBUS_FRAME_MAX = (size_t(128) << 20) - 4096;

constexpr const char *display_messages[] = {"Scanout", "Update", "ScanoutMap", "UpdateMap",
                                            "Disable"};
constexpr const char *cursor_messages[] = {"CursorDefine"};

template <size_t N> bool member_in(const char *member, const char *const (&list)[N])
{
    for (const char *m : list) {
        if (g_strcmp0(member, m) == 0) {
            return true;
        }
    }
    return false;
}

GDBusMessage *dbus_filter(GDBusConnection *, GDBusMessage *message, gboolean incoming,
                          gpointer opaque)
{
    if (incoming) {
        return message;
    }
    auto *ddl = static_cast<DBusDisplayListener *>(opaque);
    guint32 serial = g_dbus_message_get_serial(message);
    const char *member = g_dbus_message_get_member(message);
    bool display = member_in(member, display_messages);
    if (display) {
        g_atomic_int_dec_and_test(&ddl->display_queued);
    }
    guint discard_display = guint(g_atomic_int_get(&ddl->display_serial_to_discard));
    if (display && serial <= discard_display) {
        trace_dbus_filter(serial, discard_display);
        g_object_unref(message);
        return nullptr;
    }
    guint discard_cursor = guint(g_atomic_int_get(&ddl->cursor_serial_to_discard));
    if (serial <= discard_cursor && member_in(member, cursor_messages)) {
        trace_dbus_filter(serial, discard_cursor);
        g_object_unref(message);
        return nullptr;
    }
    return message;
}

void mark_stale(DBusDisplayListener *ddl, guint *threshold)
{
    g_atomic_int_set(threshold, g_dbus_connection_get_last_serial(ddl->conn));
}

void image_unref(gpointer image)
{
    pixman_image_unref(static_cast<pixman_image_t *>(image));
}

void cursor_data_unref(gpointer c)
{
    cursor_unref(static_cast<ZUVOCursor *>(c));
}

// The bytes of IMAGE, kept alive until the message carrying them is gone.
GVariant *image_bytes(pixman_image_t *image, size_t size)
{
    return g_variant_new_from_data(G_VARIANT_TYPE("ay"), pixman_image_get_data(image), size, true,
                                   image_unref, pixman_image_ref(image));
}

void send_scanout(DBusDisplayListener *ddl)
{
    DisplaySurface *ds = ddl->ds;
    size_t size = size_t(surface_stride(ds)) * size_t(surface_height(ds));
    if (size > DBUS_FRAME_MAX) {
        if (!ddl->too_large_reported) {
            warn_report("dbus: a %dx%d frame is too large for one D-Bus message; not sent",
                        surface_width(ds), surface_height(ds));
            ddl->too_large_reported = true;
        }
        ddl->frame_deferred = false;
        return;
    }
    mark_stale(ddl, &ddl->display_serial_to_discard);
    g_atomic_int_inc(&ddl->display_queued);
    zuvo_dbus_display1_listener_call_scanout(
        ddl->proxy, surface_width(ds), surface_height(ds), surface_stride(ds), surface_format(ds),
        image_bytes(ds->image, size), nullptr, nullptr, nullptr);
    ddl->ds_scanout_pending = false;
    ddl->frame_deferred = false;
}

void send_update(DBusDisplayListener *ddl, int x, int y, int w, int h)
{
    DisplaySurface *ds = ddl->ds;
    int stride = w * surface_bytes_per_pixel(ds);
    pixman_image_t *img = pixman_image_create_bits(surface_format(ds), w, h, nullptr, stride);
    if (!img) {
        return;
    }
    pixman_image_composite(PIXMAN_OP_SRC, ds->image, nullptr, img, int16_t(x), int16_t(y), 0, 0, 0,
                           0, uint16_t(w), uint16_t(h));
    g_atomic_int_inc(&ddl->display_queued);
    zuvo_dbus_display1_listener_call_update(
        ddl->proxy, x, y, w, h, guint(stride), surface_format(ds),
        image_bytes(img, size_t(stride) * size_t(h)), nullptr, nullptr, nullptr);
    pixman_image_unref(img);
}

// "ScanoutMap" is the one call that waits for its reply, this long at most.
constexpr int SCANOUT_MAP_TIMEOUT_MS = 1000;

void map_release(DBusDisplayListener *ddl)
{
    zuvo_sealed_memory_unmap(ddl->map, ddl->map_size);
    ddl->map = nullptr;
    ddl->map_size = 0;
    ddl->map_w = 0;
    ddl->ds_share = DBusDisplayListener::SHARE_KIND_NONE;
}

// Hands the peer the current surface as a new sealed map, filled with the
// surface's pixels; false when the peer cannot have it.
bool send_scanout_map(DBusDisplayListener *ddl)
{
    DisplaySurface *ds = ddl->ds;
    size_t size = size_t(surface_stride(ds)) * size_t(surface_height(ds));
    int fd = -1;
    auto *view = static_cast<uint8_t *>(zuvo_sealed_memory_new(size, &fd));
    if (!view) {
        g_debug("Failed to create the shared map: %s", g_strerror(errno));
        return false;
    }
    memcpy(view, surface_data(ds), size);
    // The list takes the descriptor over.
    g_autoptr(GUnixFDList) fds = g_unix_fd_list_new_from_array(&fd, 1);
    mark_stale(ddl, &ddl->display_serial_to_discard);
    g_atomic_int_inc(&ddl->display_queued);
    g_autoptr(GError) err = nullptr;
    g_autoptr(GVariant) reply = g_dbus_proxy_call_with_unix_fd_list_sync(
        G_DBUS_PROXY(ddl->map_proxy), "ScanoutMap",
        g_variant_new("(huuuu)", 0, guint(surface_width(ds)), guint(surface_height(ds)),
                      guint(surface_stride(ds)), guint(surface_format(ds))),
        G_DBUS_CALL_FLAGS_NONE, SCANOUT_MAP_TIMEOUT_MS, fds, nullptr, nullptr, &err);
    if (!reply) {
        g_debug("Failed to call ScanoutMap: %s", err->message);
        zuvo_sealed_memory_unmap(view, size);
        return false;
    }
    ddl->map = view;
    ddl->map_size = size;
    ddl->ds_share = DBusDisplayListener::SHARE_KIND_MAPPED;
    ddl->ds_scanout_pending = false;
    return true;
}

// Brings the held-back rectangle of the map up to date and names it.
void flush_map(DBusDisplayListener *ddl)
{
    DisplaySurface *ds = ddl->ds;
    size_t stride = size_t(surface_stride(ds));
    size_t bpp = size_t(surface_bytes_per_pixel(ds));
    const auto *src = static_cast<const uint8_t *>(surface_data(ds));
    for (int row = ddl->map_y; row < ddl->map_y + ddl->map_h; row++) {
        size_t off = size_t(row) * stride + size_t(ddl->map_x) * bpp;
        memcpy(ddl->map + off, src + off, size_t(ddl->map_w) * bpp);
    }
    g_atomic_int_inc(&ddl->display_queued);
    zuvo_dbus_display1_listener_unix_map_call_update_map(
        ddl->map_proxy, ddl->map_x, ddl->map_y, ddl->map_w, ddl->map_h, nullptr, nullptr, nullptr);
    ddl->map_w = 0;
}

// Damage of a mapped surface: while an earlier frame message still waits
// in the queue, the rectangles join into one that goes once it drained.
void map_damage(DBusDisplayListener *ddl, int x, int y, int w, int h)
{
    if (ddl->map_w) {
        int x2 = std::max(ddl->map_x + ddl->map_w, x + w);
        int y2 = std::max(ddl->map_y + ddl->map_h, y + h);
        x = std::min(ddl->map_x, x);
        y = std::min(ddl->map_y, y);
        w = x2 - x;
        h = y2 - y;
    }
    ddl->map_x = x;
    ddl->map_y = y;
    ddl->map_w = w;
    ddl->map_h = h;
    if (g_atomic_int_get(&ddl->display_queued) == 0) {
        flush_map(ddl);
    }
}

void dbus_gfx_update(DisplayChangeListener *dcl, int x, int y, int w, int h)
{
    DBusDisplayListener *ddl = container_of(dcl, DBusDisplayListener, dcl);
    trace_dbus_update(x, y, w, h);
    DisplaySurface *ds = ddl->ds;
    if (!ds) {
        return;
    }
    int width = surface_width(ds), height = surface_height(ds);
    // Keep only the part of the rectangle on the surface.
    int x2 = int(std::min<int64_t>(int64_t(x) + std::max(w, 0), width));
    int y2 = int(std::min<int64_t>(int64_t(y) + std::max(h, 0), height));
    x = std::max(x, 0);
    y = std::max(y, 0);
    if (x >= x2 || y >= y2) {
        return;
    }
    w = x2 - x;
    h = y2 - y;
    if (ddl->ds_share == DBusDisplayListener::SHARE_KIND_MAPPED) {
        map_damage(ddl, x, y, w, h);
        return;
    }
    if (ddl->can_share_map) {
        if (send_scanout_map(ddl)) {
            map_damage(ddl, x, y, w, h);
            return;
        }
        ddl->can_share_map = false;
    }
    bool whole = x == 0 && y == 0 && w == width && h == height;
    gint queued = g_atomic_int_get(&ddl->display_queued);
    if (!ddl->ds_scanout_pending && !whole && queued == 0) {
        send_update(ddl, x, y, w, h);
        return;
    }
    // A full frame may supersede one queued frame, which the filter then
    // drops; beyond that the frame waits until the queue has drained.
    if (queued > 1 || (queued == 1 && !whole && !ddl->ds_scanout_pending)) {
        ddl->ds_scanout_pending = true;
        ddl->frame_deferred = true;
        return;
    }
    send_scanout(ddl);
}

void dbus_refresh(DisplayChangeListener *dcl)
{
    DBusDisplayListener *ddl = container_of(dcl, DBusDisplayListener, dcl);
    zuvo_console_hw_update(dcl->con);
    if (!ddl->ds || g_atomic_int_get(&ddl->display_queued) != 0) {
        return;
    }
    if (ddl->map_w) {
        flush_map(ddl);
    } else if (ddl->frame_deferred) {
        send_scanout(ddl);
    }
}

void dbus_gfx_switch(DisplayChangeListener *dcl, DisplaySurface *new_surface)
{
    DBusDisplayListener *ddl = container_of(dcl, DBusDisplayListener, dcl);
    map_release(ddl);
    ddl->ds = new_surface;
    ddl->ds_scanout_pending = true;
    ddl->too_large_reported = false;
}

void dbus_mouse_set(DisplayChangeListener *dcl, int x, int y, bool on)
{
    DBusDisplayListener *ddl = container_of(dcl, DBusDisplayListener, dcl);
    zuvo_dbus_display1_listener_call_mouse_set(ddl->proxy, x, y, on, nullptr, nullptr, nullptr);
}

void dbus_cursor_define(DisplayChangeListener *dcl, ZUVOCursor *c)
{
    DBusDisplayListener *ddl = container_of(dcl, DBusDisplayListener, dcl);
    mark_stale(ddl, &ddl->cursor_serial_to_discard);
    GVariant *data =
        g_variant_new_from_data(G_VARIANT_TYPE("ay"), c->data, size_t(c->width) * c->height * 4,
                                true, cursor_data_unref, cursor_ref(c));
    zuvo_dbus_display1_listener_call_cursor_define(ddl->proxy, c->width, c->height, c->hot_x,
                                                   c->hot_y, data, nullptr, nullptr, nullptr);
}

const DisplayChangeListenerOps dbus_dcl_ops = {
    .dpy_name = "dbus",
    .dpy_refresh = dbus_refresh,
    .dpy_gfx_update = dbus_gfx_update,
    .dpy_gfx_switch = dbus_gfx_switch,
    .dpy_mouse_set = dbus_mouse_set,
    .dpy_cursor_define = dbus_cursor_define,
};

void dbus_conn_closed(GDBusConnection *conn, gboolean, GError *, gpointer opaque)
{
    auto *ddl = static_cast<DBusDisplayListener *>(opaque);
    if (ddl->dbus_filter) {
        guint id = ddl->dbus_filter;
        ddl->dbus_filter = 0;
        g_dbus_connection_remove_filter(conn, id);
    }
}

struct ListenerCreation {
    DBusDisplayListener *ddl = nullptr;
    DBusDisplayListenerReady *ready = nullptr;
    gpointer opaque = nullptr;
    GCancellable *cancellable = nullptr;
    guint timeout_id = 0;
};

gboolean listener_creation_timeout(gpointer opaque)
{
    auto *lc = static_cast<ListenerCreation *>(opaque);
    lc->timeout_id = 0;
    g_cancellable_cancel(lc->cancellable);
    return G_SOURCE_REMOVE;
}

bool listener_check_interface(DBusDisplayListener *ddl, const char *name)
{
    const char *const *ifaces = zuvo_dbus_display1_listener_get_interfaces(ddl->proxy);
    if (!ifaces || !g_strv_contains(ifaces, name)) {
        g_debug("Display listener does not implement: `%s`", name);
        return false;
    }
    return true;
}

// The shared map needs a connection that carries file descriptors.
void listener_setup_map(DBusDisplayListener *ddl)
{
    if (!listener_check_interface(ddl, "org.zuvo.Display1.Listener.Unix.Map") ||
        !(g_dbus_connection_get_capabilities(ddl->conn) &
          G_DBUS_CAPABILITY_FLAGS_UNIX_FD_PASSING)) {
        return;
    }
    g_autoptr(GError) err = nullptr;
    ddl->map_proxy = zuvo_dbus_display1_listener_unix_map_proxy_new_sync(
        ddl->conn,
        GDBusProxyFlags(G_DBUS_PROXY_FLAGS_DO_NOT_AUTO_START |
                        G_DBUS_PROXY_FLAGS_DO_NOT_LOAD_PROPERTIES |
                        G_DBUS_PROXY_FLAGS_DO_NOT_CONNECT_SIGNALS),
        nullptr, "/org/zuvo/Display1/Listener", nullptr, &err);
    if (!ddl->map_proxy) {
        g_debug("Failed to setup unix map proxy: %s", err->message);
        return;
    }
    ddl->can_share_map = true;
}

void listener_proxy_ready(GObject *, GAsyncResult *res, gpointer opaque)
{
    auto *lc = static_cast<ListenerCreation *>(opaque);
    DBusDisplayListener *ddl = lc->ddl;
    g_autoptr(GError) err = nullptr;
    ddl->proxy = zuvo_dbus_display1_listener_proxy_new_finish(res, &err);
    if (lc->timeout_id) {
        g_source_remove(lc->timeout_id);
    }
    g_object_unref(lc->cancellable);
    DBusDisplayListener *result = nullptr;
    if (!ddl->proxy) {
        error_report("Failed to setup proxy: %s", err->message);
        g_dbus_connection_close(ddl->conn, nullptr, nullptr, nullptr);
        g_object_unref(ddl);
    } else if (g_dbus_connection_is_closed(ddl->conn)) {
        g_object_unref(ddl);
    } else {
        ddl->dbus_filter =
            g_dbus_connection_add_filter(ddl->conn, dbus_filter, g_object_ref(ddl), g_object_unref);
        ddl->closed_id = g_signal_connect(ddl->conn, "closed", G_CALLBACK(dbus_conn_closed), ddl);
        listener_setup_map(ddl);
        // Sections and textures of another host: offered or not, unused.
        listener_check_interface(ddl, "org.zuvo.Display1.Listener.Win32.Map");
        listener_check_interface(ddl, "org.zuvo.Display1.Listener.Win32.D3d11");
        trace_dbus_can_share_map(ddl->can_share_map);
        result = ddl;
    }
    if (result && dbus_display_console_gone(ddl->console)) {
        dbus_display_listener_detach(ddl);
        g_object_unref(ddl);
        result = nullptr;
    } else if (result) {
        // The console replays its surface, a full frame, its cursor and
        // pointer at once.
        ddl->registered = true;
        zuvo_console_register_listener(dbus_display_console_get_zuvo_console(ddl->console),
                                       &ddl->dcl, &dbus_dcl_ops);
    }
    lc->ready(result, lc->opaque);
    delete lc;
}
} // namespace

static void dbus_display_listener_init(DBusDisplayListener *) {}

void dbus_display_listener_detach(DBusDisplayListener *ddl)
{
    if (ddl->registered) {
        zuvo_console_unregister_listener(&ddl->dcl);
        ddl->registered = false;
    }
    if (!ddl->conn) {
        return;
    }
    if (ddl->closed_id) {
        g_signal_handler_disconnect(ddl->conn, ddl->closed_id);
        ddl->closed_id = 0;
    }
    if (ddl->dbus_filter) {
        guint id = ddl->dbus_filter;
        ddl->dbus_filter = 0;
        g_dbus_connection_remove_filter(ddl->conn, id);
    }
    if (!g_dbus_connection_is_closed(ddl->conn)) {
        g_dbus_connection_close(ddl->conn, nullptr, nullptr, nullptr);
    }
}

static void dbus_display_listener_dispose(GObject *obj)
{
    auto *ddl = reinterpret_cast<DBusDisplayListener *>(obj);
    dbus_display_listener_detach(ddl);
    g_clear_object(&ddl->conn);
    g_clear_pointer(&ddl->bus_name, g_free);
    g_clear_object(&ddl->proxy);
    g_clear_object(&ddl->map_proxy);
    map_release(ddl);
    G_OBJECT_CLASS(dbus_display_listener_parent_class)->dispose(obj);
}

static void dbus_display_listener_class_init(DBusDisplayListenerClass *klass)
{
    G_OBJECT_CLASS(klass)->dispose = dbus_display_listener_dispose;
}

void dbus_display_listener_new(const char *bus_name, GDBusConnection *conn,
                               DBusDisplayConsole *console, DBusDisplayListenerReady *ready,
                               gpointer opaque)
{
    auto *ddl =
        static_cast<DBusDisplayListener *>(g_object_new(dbus_display_listener_get_type(), nullptr));
    ddl->conn = conn;
    ddl->bus_name = g_strdup(bus_name);
    ddl->console = console;
    auto *lc = new ListenerCreation{.ddl = ddl, .ready = ready, .opaque = opaque};
    lc->cancellable = g_cancellable_new();
    lc->timeout_id =
        g_timeout_add(DBUS_DISPLAY_HANDSHAKE_TIMEOUT_MS, listener_creation_timeout, lc);
    zuvo_dbus_display1_listener_proxy_new(conn, G_DBUS_PROXY_FLAGS_DO_NOT_AUTO_START, nullptr,
                                          "/org/zuvo/Display1/Listener", lc->cancellable,
                                          listener_proxy_ready, lc);
}

const char *dbus_display_listener_get_bus_name(DBusDisplayListener *ddl)
{
    return ddl->bus_name ? ddl->bus_name : "p2p";
}

DBusDisplayConsole *dbus_display_listener_get_console(DBusDisplayListener *ddl)
{
    return ddl->console;
}

GDBusConnection *dbus_display_listener_get_connection(DBusDisplayListener *ddl)
{
    return ddl->conn;
}
