// The D-Bus display export: the "dbus-display" object, one object per
// console, and the display listeners that push frames to a viewer over its
// own peer-to-peer connection.  Everything runs on the main loop thread;
// only the listeners' message filter runs on GIO's worker thread.
#pragma once

#include "util/osdep.h"

#include <gio/gio.h>

#include "dbus-display1.h"
#include "ui/clipboard.h"
#include "ui/console.h"
#include "ui/kbd-state.h"
#include "util/notify.h"
#include "zom/object.h"

#define TYPE_DBUS_DISPLAY "dbus-display"
typedef struct DBusDisplay DBusDisplay;
DECLARE_INSTANCE_CHECKER(DBusDisplay, DBUS_DISPLAY, TYPE_DBUS_DISPLAY)

typedef struct DBusDisplayConsole DBusDisplayConsole;
typedef struct DBusDisplayListener DBusDisplayListener;

// A registered clipboard peer's "Request" waiting for the owner's data.
typedef struct DBusClipboardRequest {
    GDBusMethodInvocation *invocation; // the pending call (ours to answer), or null
    ZuvoClipboardType type;
    guint timeout_id; // 0 when none
} DBusClipboardRequest;

struct DBusDisplay {
    Object parent;
    DisplayGLMode gl_mode = DISPLAY_GL_MODE_OFF;
    bool p2p = false;
    char *dbus_addr = nullptr;
    char *audiodev = nullptr;
    DisplayGLCtx glctx = {};
    GDBusConnection *bus = nullptr;
    GDBusObjectManagerServer *server = nullptr;
    ZuvoDBusDisplay1VM *iface = nullptr;
    GPtrArray *consoles = nullptr;
    GCancellable *add_client_cancellable = nullptr;
    Notifier console_notifier = {};
    // The bus's NameLost subscription for "org.zuvo"; 0 when none.
    guint name_lost_id = 0;
    bool name_lost_reported = false;
    // The clipboard export (ui/dbus-clipboard.cc): our entry in the
    // clipboard broker, the exported interface, the registered peer's own
    // clipboard (null while none is registered) with the handlers that
    // notice its end, the peer's pending requests per selection, and our
    // requests to the peer still in flight.
    ZuvoClipboardPeer clipboard_peer = {};
    ZuvoDBusDisplay1Clipboard *clipboard = nullptr;
    ZuvoDBusDisplay1Clipboard *clipboard_proxy = nullptr;
    gulong clipboard_owner_id = 0;
    gulong clipboard_closed_id = 0;
    DBusClipboardRequest clipboard_request[ZUVO_CLIPBOARD_SELECTION__COUNT] = {};
    GList *clipboard_peer_calls = nullptr;
};

typedef enum {
    DBUS_DISPLAY_ERROR_FAILED = 0,
    DBUS_DISPLAY_ERROR_INVALID = 1,
    DBUS_DISPLAY_ERROR_UNSUPPORTED = 2,
    DBUS_DISPLAY_N_ERRORS = 3,
} DBusDisplayError;

#define DBUS_DISPLAY_ERROR (dbus_display_error_quark())
GQuark dbus_display_error_quark(void);

// How long a peer may take over its connection handshake and over
// answering the listener proxy's property load.
#define DBUS_DISPLAY_HANDSHAKE_TIMEOUT_MS 5000

// The flags of every peer-to-peer connection we accept: the peer
// authenticates, and only a process of our own user is let in.
#define DBUS_DISPLAY_PEER_FLAGS                                                                    \
    GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_SERVER |                           \
                         G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_REQUIRE_SAME_USER |                \
                         G_DBUS_CONNECTION_FLAGS_DELAY_MESSAGE_PROCESSING)

// Turns FD into a GIO stream socket, taking it over in every case (closed
// on failure).  Fails unless it is a stream socket.
GSocket *dbus_display_stream_socket(int fd, GError **err);

// Peer-to-peer handshakes on a socket, bounded by the handshake time-out.
// CALLBACK receives the connection, or null with the error, exactly once.
typedef void DBusDisplayPeerReady(GDBusConnection *conn, GError *err, gpointer opaque);
void dbus_display_peer_connect(GSocket *socket, GCancellable *cancellable,
                               DBusDisplayPeerReady *callback, gpointer opaque);

DBusDisplayConsole *dbus_display_console_new(DBusDisplay *display, ZuvoConsole *con);
int dbus_display_console_get_index(DBusDisplayConsole *ddc);
ZuvoConsole *dbus_display_console_get_zuvo_console(DBusDisplayConsole *ddc);
// Lets every registered listener go: unregistered from the console, its
// filter removed and its connection closed.  Run before the console object
// is dropped, so that nothing outlives the console.
void dbus_display_console_drop_listeners(DBusDisplayConsole *ddc);
guint dbus_display_console_count_listeners(DBusDisplayConsole *ddc);
// Whether the console object has let its listeners go for good.
bool dbus_display_console_gone(DBusDisplayConsole *ddc);

// Takes over CONN (also on failure); creates the listener proxy
// asynchronously and calls READY with the new listener or null.
typedef void DBusDisplayListenerReady(DBusDisplayListener *listener, gpointer opaque);
void dbus_display_listener_new(const char *bus_name, GDBusConnection *conn,
                               DBusDisplayConsole *console, DBusDisplayListenerReady *ready,
                               gpointer opaque);
const char *dbus_display_listener_get_bus_name(DBusDisplayListener *ddl);
DBusDisplayConsole *dbus_display_listener_get_console(DBusDisplayListener *ddl);
GDBusConnection *dbus_display_listener_get_connection(DBusDisplayListener *ddl);
// Unregisters from the console, removes the filter and closes the
// connection; the object itself stays until its last reference goes.
void dbus_display_listener_detach(DBusDisplayListener *ddl);

// The completed display, or null.  Its notifiers hear of it with the
// display as data once it is complete, and with null as it goes, so that
// objects created before or after it (the "dbus" character devices) are
// exported on it either way.
DBusDisplay *dbus_display_get_current(void);
void dbus_display_notifier_add(Notifier *notifier);
void dbus_display_notifier_remove(Notifier *notifier);

// Whether the caller of INVOCATION may use the machine's private objects:
// on a peer connection the handshake admitted only our own user; on a bus
// the caller's Unix user must be ours too.  Answers a refused invocation
// itself.
bool dbus_display_check_caller(GDBusMethodInvocation *invocation);

// The clipboard object "/org/zuvo/Display1/Clipboard", made with the
// display and gone with it.
void dbus_clipboard_init(DBusDisplay *dd);
void dbus_clipboard_fini(DBusDisplay *dd);
// The display now serves CONN: a peer registered on another connection (a
// superseded peer-to-peer viewer) is let go.
void dbus_clipboard_connection_replaced(DBusDisplay *dd, GDBusConnection *conn);

GType dbus_display_console_get_type(void);
GType dbus_display_listener_get_type(void);
