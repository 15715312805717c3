// The D-Bus display against an in-process peer on a socket pair (no bus):
// the generated skeletons' property announcements, the not-implemented
// answer, the display object in peer-to-peer mode with its refusals, the
// console's input bounds and window hints, and the frames, damage and
// cursor a registered listener receives from a fake console.
#include <gtest/gtest.h>

#include <gio/gunixfdlist.h>
#include <fcntl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cmath>
#include <spawn.h>
#include <sys/wait.h>
#include <string>
#include <vector>

#include "dbus-listener-peer.h"
#include "fake-display.h"
#include "glib-pump.h"
#include "main-loop-util.h"
#include "test-devtypes.h"
#include "test-util.h"
#include "system/bzl.h"
#include "system/runstate.h"
#include "ui/dbus.h"
#include "ui/input.h"
#include "ui/ui-zmp-cmds.h"
#include "util/error.h"
#include "zom/object_interfaces.h"

namespace
{
// Handed as the opaque pointer to an asynchronous connect, so it has to stay in place until done
// is true; the tests keep it on the stack and run the main loop meanwhile. done is set on failure
// too, with conn null and err filled in.
struct AsyncConn {
    GDBusConnection *conn = nullptr;
    GError *err = nullptr;
    bool done = false;
};

// done is written last, after the result and the error, as it is the flag the waiting predicates
// poll.
void conn_ready(GObject *, GAsyncResult *res, gpointer opaque)
{
    auto *a = static_cast<AsyncConn *>(opaque);
    a->conn = g_dbus_connection_new_finish(res, &a->err);
    a->done = true;
}

// Starts a handshake on FD (taken over) as the authenticating side when
// SERVER, else as the client.
void start_connection(int fd, bool server, AsyncConn *out, bool delay = false)
{
    // The GSocket owns the descriptor from here on, and the stream made from it keeps its own
    // reference. That is why sock can be dropped right away, and why callers never close the
    // descriptor they passed in.
    GSocket *sock = g_socket_new_from_fd(fd, nullptr);
    g_autoptr(GSocketConnection) stream = g_socket_connection_factory_create_connection(sock);
    g_object_unref(sock);
    g_autofree char *guid = g_dbus_generate_guid();
    // The server side also demands that the peer runs as the same user. The client states nothing
    // about that, as the check is made by the authenticating end.
    auto flags =
        server ? GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_SERVER |
                                      G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_REQUIRE_SAME_USER)
               : G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT;
    // With this flag the connection authenticates but holds incoming messages back until
    // g_dbus_connection_start_message_processing(). Without it a call could arrive before an
    // object is exported and be answered with an error.
    if (delay) {
        flags = GDBusConnectionFlags(flags | G_DBUS_CONNECTION_FLAGS_DELAY_MESSAGE_PROCESSING);
    }
    // Only the authenticating server names a GUID; a client has to pass null. The call returns at
    // once and conn_ready fills OUT from the main loop.
    g_dbus_connection_new(G_IO_STREAM(stream), server ? guid : nullptr, flags, nullptr, nullptr,
                          conn_ready, out);
}

// A peer-to-peer pair: [0] serves, [1] is the client.
std::pair<GDBusConnection *, GDBusConnection *> connection_pair()
{
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    AsyncConn s, c;
    // Both handshakes are started before the loop runs, because each end waits for lines from the
    // other. Finishing one before starting the second would never complete.
    start_connection(sv[0], true, &s);
    start_connection(sv[1], false, &c);
    EXPECT_TRUE(zuvo_test_pump_until([&] { return s.done && c.done; }));
    EXPECT_TRUE(s.conn && c.conn);
    // The caller owns one reference to each end and has to drop both.
    return {s.conn, c.conn};
}

// Result of one method call. On success value holds a reference the caller has to release; on
// failure it stays null and error has the text.
struct Reply {
    GVariant *value = nullptr;
    std::string error; // the remote message, "" on success
    bool done = false;
};

void reply_ready(GObject *src, GAsyncResult *res, gpointer opaque)
{
    auto *r = static_cast<Reply *>(opaque);
    GError *err = nullptr;
    r->value =
        g_dbus_connection_call_with_unix_fd_list_finish(G_DBUS_CONNECTION(src), nullptr, res, &err);
    if (err) {
        // GDBus puts a prefix with the remote error's name before the text. Stripping it leaves
        // the bare message, so tests can compare it with what the display wrote.
        g_dbus_error_strip_remote_error(err);
        r->error = err->message;
        g_error_free(err);
    }
    r->done = true;
}

// Calls METHOD on the peer and runs the main loop until it answers.
Reply call(GDBusConnection *conn, const char *path, const char *iface, const char *method,
           GVariant *params, GUnixFDList *fds = nullptr)
{
    Reply r;
    // A peer-to-peer connection has no bus names, hence the null destination. A floating PARAMS is
    // consumed here, so a caller has to build a new one for each call. After 10000 ms GDBus ends
    // the call itself with a timeout error.
    g_dbus_connection_call_with_unix_fd_list(conn, nullptr, path, iface, method, params, nullptr,
                                             G_DBUS_CALL_FLAGS_NONE, 10000, fds, nullptr,
                                             reply_ready, &r);
    // r lives on this stack frame and reply_ready writes to it, so the function has to wait for
    // the answer before it returns.
    EXPECT_TRUE(zuvo_test_pump_until([&] { return r.done; })) << method;
    return r;
}

// PropertiesChanged as the client sees it: one entry per signal, the keys
// in their order.
struct ChangeLog {
    std::vector<std::string> signals;
    guint id = 0;
    GDBusConnection *conn = nullptr;

    explicit ChangeLog(GDBusConnection *c) : conn(G_DBUS_CONNECTION(g_object_ref(c)))
    {
        // The sender and path filters are null: there are no bus names here, and one log should
        // see signals from all objects exported on the connection, such as "/c" and "/a".
        id = g_dbus_connection_signal_subscribe(
            c, nullptr, "org.freedesktop.DBus.Properties", "PropertiesChanged", nullptr, nullptr,
            G_DBUS_SIGNAL_FLAGS_NONE,
            [](GDBusConnection *, const char *, const char *, const char *, const char *,
               GVariant *params, gpointer opaque) {
                auto *log = static_cast<ChangeLog *>(opaque);
                const char *iface;
                g_autoptr(GVariantIter) it = nullptr;
                // "&s" borrows the interface name from params, so it is valid only during this
                // callback and is copied into a string. The list of invalidated properties is
                // skipped.
                g_variant_get(params, "(&sa{sv}as)", &iface, &it, nullptr);
                std::string s = iface;
                const char *key;
                GVariant *v;
                // The key is borrowed, but the value comes back as a new reference on each round
                // and is released below.
                while (g_variant_iter_next(it, "{&sv}", &key, &v)) {
                    g_autofree char *text = g_variant_print(v, true);
                    s += std::string(" ") + key + "=" + text;
                    g_variant_unref(v);
                }
                log->signals.push_back(s);
            },
            this, nullptr);
    }
    // Unsubscribing comes before the reference is dropped, so no later signal is delivered to a
    // log that is gone.
    ~ChangeLog()
    {
        g_dbus_connection_signal_unsubscribe(conn, id);
        g_object_unref(conn);
    }
};

TEST(DBusInterfaces, PropertyAnnouncements)
{
    auto [srv, cli] = connection_pair();
    // A second pair, so that one skeleton can be exported on two connections and its signals
    // compared on both.
    auto [srv2, cli2] = connection_pair();
    ChangeLog log(cli), log2(cli2);
    ZuvoDBusDisplay1Console *con = zuvo_dbus_display1_console_skeleton_new();
    // Nothing is announced of what was set before the export.
    g_object_set(con, "width", 640u, "label", "before", nullptr);
    GDBusInterfaceSkeleton *sk = G_DBUS_INTERFACE_SKELETON(con);
    ASSERT_TRUE(g_dbus_interface_skeleton_export(sk, srv, "/c", nullptr));
    ASSERT_TRUE(g_dbus_interface_skeleton_export(sk, srv2, "/c", nullptr));
    // There is no event to wait for when the point is that nothing happens, so the loop just runs
    // for a while. The later checks for silence work the same way.
    zuvo_test_pump_for();
    EXPECT_TRUE(log.signals.empty());

    // One announcement of both, on both connections.
    g_object_set(con, "width", 1024u, "height", 768u, nullptr);
    ASSERT_TRUE(
        zuvo_test_pump_until([&] { return log.signals.size() == 1 && log2.signals.size() == 1; }));
    // The extra run after the first signal would catch a second one, for instance if width and
    // height were announced separately.
    zuvo_test_pump_for();
    // Width was set first, yet Height comes first in the signal, so the order of the keys does not
    // follow the order of the calls. The label set before the export is absent.
    EXPECT_EQ(log.signals, std::vector<std::string>{
                               "org.zuvo.Display1.Console Height=uint32 768 Width=uint32 1024"});
    EXPECT_EQ(log2.signals, log.signals);

    // A value that comes back before the loop runs is no change.
    g_object_set(con, "width", 800u, nullptr);
    g_object_set(con, "width", 1024u, nullptr);
    zuvo_test_pump_for();
    EXPECT_EQ(log.signals.size(), 1u);
    // Setting the same value again announces nothing either.
    g_object_set(con, "height", 768u, nullptr);
    zuvo_test_pump_for();
    EXPECT_EQ(log.signals.size(), 1u);

    // "NSamples" is constant: never announced, though readable.
    ZuvoDBusDisplay1Audio *audio = zuvo_dbus_display1_audio_skeleton_new();
    ASSERT_TRUE(
        g_dbus_interface_skeleton_export(G_DBUS_INTERFACE_SKELETON(audio), srv, "/a", nullptr));
    zuvo_dbus_display1_audio_set_nsamples(audio, 480);
    zuvo_test_pump_for();
    EXPECT_EQ(log.signals.size(), 1u);
    Reply r = call(cli, "/a", "org.freedesktop.DBus.Properties", "Get",
                   g_variant_new("(ss)", "org.zuvo.Display1.Audio", "NSamples"));
    ASSERT_TRUE(r.value);
    g_autofree char *text = g_variant_print(r.value, true);
    EXPECT_STREQ(text, "(<uint32 480>,)");
    g_variant_unref(r.value);
    const char *const ifaces[] = {"x", nullptr};
    zuvo_dbus_display1_audio_set_interfaces(audio, ifaces);
    // The total goes from 1 to 2 and the new entry names Interfaces alone, so the earlier NSamples
    // change was not merely waiting to be sent along with the next one.
    ASSERT_TRUE(zuvo_test_pump_until([&] { return log.signals.size() == 2; }));
    EXPECT_EQ(log.signals[1], "org.zuvo.Display1.Audio Interfaces=['x']");

    // Set on a read-only property is refused by the dispatch.
    r = call(cli, "/c", "org.freedesktop.DBus.Properties", "Set",
             g_variant_new("(ssv)", "org.zuvo.Display1.Console", "Width", g_variant_new_uint32(1)));
    // Only the presence of an error is checked, not its wording; the unchanged width below shows
    // that the value was not written.
    EXPECT_NE(r.error, "");
    EXPECT_EQ(zuvo_dbus_display1_console_get_width(con), 1024u);

    // The skeletons are taken off their connections before either is released, as an export ties
    // the two together.
    g_dbus_interface_skeleton_unexport(sk);
    g_dbus_interface_skeleton_unexport(G_DBUS_INTERFACE_SKELETON(audio));
    g_object_unref(con);
    g_object_unref(audio);
    for (GDBusConnection *c : {srv, cli, srv2, cli2}) {
        g_object_unref(c);
    }
}

TEST(DBusInterfaces, UnhandledMethodsNameMethodAndInterface)
{
    auto [srv, cli] = connection_pair();
    ZuvoDBusDisplay1UIInfo *ui = zuvo_dbus_display1_uiinfo_skeleton_new();
    ASSERT_TRUE(
        g_dbus_interface_skeleton_export(G_DBUS_INTERFACE_SKELETON(ui), srv, "/u", nullptr));
    Reply r = call(cli, "/u", "org.zuvo.Display1.UIInfo", "Get", nullptr);
    // No handler is connected to the skeleton, so this text is the generated default answer. It
    // names both the method and the interface.
    EXPECT_EQ(r.error, "Method Get is not implemented on interface org.zuvo.Display1.UIInfo");
    // Wrong argument types never reach a handler.
    r = call(cli, "/u", "org.zuvo.Display1.UIInfo", "Apply", g_variant_new("(u)", 1));
    EXPECT_NE(r.error.find("Type of message"), std::string::npos) << r.error;
    g_dbus_interface_skeleton_unexport(G_DBUS_INTERFACE_SKELETON(ui));
    g_object_unref(ui);
    g_object_unref(srv);
    g_object_unref(cli);
}

// ---- The display object over a peer-to-peer client ----

std::vector<std::string> keys;

// Logs a key as its code and a direction: "30v" for key 30 going down, "30^" for up. The log is a
// global because the handler is given no pointer to the test; SetUp() empties it.
void record_key(DeviceState *, ZuvoConsole *, ZuvoInputEvent *evt)
{
    if (evt->type == INPUT_EVENT_KIND_KEY) {
        keys.push_back(std::to_string(evt->key.key) + (evt->key.down ? "v" : "^"));
    }
}

const ZuvoInputHandler keyboard = {"kbd", INPUT_EVENT_MASK_KEY, record_key, nullptr};
// Its callback drops the events. What matters is that a handler which takes absolute positions
// exists, as this is what InputBounds uses to switch the console's mouse to absolute.
const ZuvoInputHandler tablet = {"tablet", INPUT_EVENT_MASK_ABS | INPUT_EVENT_MASK_BTN,
                                 [](DeviceState *, ZuvoConsole *, ZuvoInputEvent *) {}, nullptr};

// What the peer's listener object received.
struct ListenerPeer {
    ZuvoDBusDisplay1Listener *sk = nullptr;
    GDBusConnection *conn = nullptr;
    std::vector<std::string> calls;
    std::vector<uint8_t> last_data;
};

void peer_record(ListenerPeer *p, GDBusMethodInvocation *inv, std::string what, GVariant *data)
{
    if (data) {
        gsize n = 0;
        // The array is borrowed from the message and read as elements of one byte, so n is a byte
        // count. It is copied, as the test looks at it long after the message is gone.
        auto *bytes = static_cast<const uint8_t *>(g_variant_get_fixed_array(data, &n, 1));
        p->last_data.assign(bytes, bytes + n);
        what += " " + std::to_string(n) + "B";
    }
    p->calls.push_back(what);
    // The empty reply completes the call. The display waits for it before it sends on, so a
    // handler that skipped it would hold later frames back.
    g_dbus_method_invocation_return_value(inv, nullptr);
}

class DBusDisplayTest : public testing::Test
{
  protected:
    // Machine and run state come before the display, and the fake console gets its first surface
    // here: 64 by 48 pixels of 4 bytes, so 256 bytes a row. Sizes such as 12288B in the tests
    // derive from these numbers.
    void SetUp() override
    {
        zuvo_test_init_main_loop();
        test_devtypes_machine();
        runstate_init();
        runstate_set(RUN_STATE_RUNNING);
        fake_graphic_attach(&fg, nullptr, 0);
        fake_graphic_show_pattern(&fg, 64, 48, PIXMAN_x8r8g8b8, 64 * 4, false);
        keys.clear();
    }

    void TearDown() override
    {
        if (peer_conn) {
            g_object_unref(peer_conn);
        }
        // Only tests that called start_p2p() have a display. It has to go away here, because a
        // second instance is refused and the next test creates its own.
        if (dd) {
            object_unparent(OBJECT(dd));
        }
    }

    // The display in peer-to-peer mode with one client connected.
    void start_p2p()
    {
        Error *err = nullptr;
        // Has to run before the display is created below: at this point no peer-to-peer display
        // exists and a client is turned away. Descriptor 0 is merely a placeholder, as the call
        // fails.
        EXPECT_FALSE(zuvo_dbus_display.add_client(0, &err));
        EXPECT_STREQ(error_get_pretty(err), "p2p connections not accepted in bus mode");
        error_free(err);
        dd = DBUS_DISPLAY(object_new_with_props(TYPE_DBUS_DISPLAY, object_get_objects_root(),
                                                "dbus-display", &error_abort, "p2p", "yes",
                                                nullptr));
        int sv[2];
        // ASSERT leaves only this helper, not the test that called it, and is allowed here because
        // the function returns void.
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        // On success the display owns sv[0]; this side keeps only sv[1], which start_connection()
        // takes over.
        ASSERT_TRUE(zuvo_dbus_display.add_client(sv[0], &error_abort));
        AsyncConn c;
        start_connection(sv[1], false, &c);
        ASSERT_TRUE(zuvo_test_pump_until([&] { return c.done; }));
        ASSERT_TRUE(c.conn) << c.err->message;
        // The emulator's end finishes its handshake after ours: until then
        // its thread may still wait for our last line, with a descriptor of
        // its own open for the wait, which a count of descriptors would see.
        ASSERT_TRUE(zuvo_test_pump_until([&] { return !dd->add_client_cancellable; }));
        peer_conn = c.conn;
    }

    // Valid only while the console exists: ConsoleRemovalDropsItsListeners ends with an empty
    // array, after which index 0 must not be read.
    DBusDisplayConsole *console0() const
    {
        return static_cast<DBusDisplayConsole *>(g_ptr_array_index(dd->consoles, 0));
    }

    Reply con_call(const char *iface, const char *method, GVariant *params,
                   GUnixFDList *fds = nullptr)
    {
        return call(peer_conn, "/org/zuvo/Display1/Console_0", iface, method, params, fds);
    }

    // Registers a listener served by PEER over a new socket pair.
    Reply register_listener(ListenerPeer *peer)
    {
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        // The list takes over sv[0] and closes it when this function returns. The display works on
        // the duplicate that travels with the message.
        g_autoptr(GUnixFDList) fds = g_unix_fd_list_new_from_array(&sv[0], 1);
        AsyncConn c;
        // The listener object is served before the first message is read.
        start_connection(sv[1], false, &c, true);
        // The handshake on the other end has to be under way already, because RegisterListener is
        // answered only once the listener connection is set up or has failed. The "h" argument is
        // an index into the descriptor list, not a descriptor.
        Reply r =
            con_call("org.zuvo.Display1.Console", "RegisterListener", g_variant_new("(h)", 0), fds);
        EXPECT_TRUE(zuvo_test_pump_until([&] { return c.done; }));
        peer->conn = c.conn;
        peer->sk = zuvo_dbus_display1_listener_skeleton_new();
        // Swapped puts the peer first and the skeleton last, where the callbacks leave it out. The
        // plus sign turns each lambda into a plain function pointer, which G_CALLBACK can cast.
        // Returning true tells the skeleton that the call was handled; false would lead to the
        // not-implemented answer.
        g_signal_connect_swapped(
            peer->sk, "handle-scanout",
            G_CALLBACK(+[](ListenerPeer *p, GDBusMethodInvocation *inv, guint w, guint h,
                           guint stride, guint fmt, GVariant *data) {
                // The format is written out only if it is the expected one, so a frame in another
                // format fails the text comparison by lacking the suffix.
                peer_record(p, inv,
                            "Scanout " + std::to_string(w) + "x" + std::to_string(h) + " stride " +
                                std::to_string(stride) +
                                (fmt == PIXMAN_x8r8g8b8 ? " x8r8g8b8" : ""),
                            data);
                return true;
            }),
            peer);
        g_signal_connect_swapped(
            peer->sk, "handle-update",
            G_CALLBACK(+[](ListenerPeer *p, GDBusMethodInvocation *inv, gint x, gint y, gint w,
                           gint h, guint stride, guint, GVariant *data) {
                peer_record(p, inv,
                            "Update " + std::to_string(x) + "," + std::to_string(y) + " " +
                                std::to_string(w) + "x" + std::to_string(h) + " stride " +
                                std::to_string(stride),
                            data);
                return true;
            }),
            peer);
        g_signal_connect_swapped(peer->sk, "handle-cursor-define",
                                 G_CALLBACK(+[](ListenerPeer *p, GDBusMethodInvocation *inv, gint w,
                                                gint h, gint hx, gint hy, GVariant *data) {
                                     peer_record(p, inv,
                                                 "CursorDefine " + std::to_string(w) + "x" +
                                                     std::to_string(h) + " " + std::to_string(hx) +
                                                     "," + std::to_string(hy),
                                                 data);
                                     return true;
                                 }),
                                 peer);
        g_signal_connect_swapped(
            peer->sk, "handle-mouse-set",
            G_CALLBACK(+[](ListenerPeer *p, GDBusMethodInvocation *inv, gint x, gint y, gint on) {
                peer_record(p, inv,
                            "MouseSet " + std::to_string(x) + "," + std::to_string(y) + " " +
                                std::to_string(on),
                            nullptr);
                return true;
            }),
            peer);
        // Companions offered or not, frames come as plain pixels.
        static const char *const companions[] = {"org.zuvo.Display1.Listener.Win32.Map",
                                                 "org.zuvo.Display1.Listener.Win32.D3d11", nullptr};
        zuvo_dbus_display1_listener_set_interfaces(peer->sk, companions);
        // The object is exported first and only then are the held-back messages let through; in
        // the reverse order the first Scanout could find no object at the path.
        if (peer->conn) {
            EXPECT_TRUE(g_dbus_interface_skeleton_export(G_DBUS_INTERFACE_SKELETON(peer->sk),
                                                         peer->conn, "/org/zuvo/Display1/Listener",
                                                         nullptr));
            g_dbus_connection_start_message_processing(peer->conn);
        }
        return r;
    }

    // Registers a listener served by PEER on its own thread.
    Reply register_threaded(DBusListenerPeer *peer)
    {
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        g_autoptr(GUnixFDList) fds = g_unix_fd_list_new_from_array(&sv[0], 1);
        // The peer's thread has to be serving its end before the call is made, since this thread
        // then waits for an answer that depends on the handshake.
        peer->start(sv[1]);
        return con_call("org.zuvo.Display1.Console", "RegisterListener", g_variant_new("(h)", 0),
                        fds);
    }

    // Closing the connection is what the display sees as the viewer leaving. Errors are ignored,
    // because the display may have closed its end first.
    static void drop_peer(ListenerPeer *peer)
    {
        if (peer->conn) {
            g_dbus_interface_skeleton_unexport(G_DBUS_INTERFACE_SKELETON(peer->sk));
            g_dbus_connection_close_sync(peer->conn, nullptr, nullptr);
            g_object_unref(peer->conn);
        }
        g_object_unref(peer->sk);
    }

    FakeGraphic fg;
    DBusDisplay *dd = nullptr;
    GDBusConnection *peer_conn = nullptr;
};

TEST_F(DBusDisplayTest, PeerToPeerClientSeesTheMachine)
{
    start_p2p();
    Reply r = call(peer_conn, "/org/zuvo/Display1/VM", "org.freedesktop.DBus.Properties", "GetAll",
                   g_variant_new("(s)", "org.zuvo.Display1.VM"));
    ASSERT_TRUE(r.value) << r.error;
    g_autofree char *text = g_variant_print(r.value, true);
    // The whole property set is compared as text, so an added or renamed property shows up here.
    // Console ID 0 is the number in the path "/org/zuvo/Display1/Console_0" that con_call() uses.
    EXPECT_STREQ(text, "({'Name': <'ZUVO 11.1.90'>, 'UUID': "
                       "<'00000000-0000-0000-0000-000000000000'>, 'ConsoleIDs': <[uint32 0]>, "
                       "'Interfaces': <@as []>},)");
    g_variant_unref(r.value);

    // A second instance is refused at completion.
    Error *err = nullptr;
    // Passes &err rather than &error_abort, since the failure is wanted here and the latter would
    // end the process.
    Object *second = object_new_with_props(TYPE_DBUS_DISPLAY, object_get_objects_root(),
                                           "dbus-display2", &err, "p2p", "yes", nullptr);
    EXPECT_EQ(second, nullptr);
    EXPECT_STREQ(error_get_pretty(err), "There is already an instance of dbus-display");
    error_free(err);
    err = nullptr;

    // A descriptor that is no socket: refused, and still the caller's.
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    EXPECT_FALSE(zuvo_dbus_display.add_client(p[0], &err));
    EXPECT_NE(std::string(error_get_pretty(err)).find("Failed to setup D-Bus socket: "),
              std::string::npos);
    error_free(err);
    err = nullptr;
    // F_GETFD fails on a closed descriptor, so this shows that ownership passes to the display
    // only when add_client succeeds.
    EXPECT_NE(fcntl(p[0], F_GETFD), -1) << "the caller's descriptor was closed";
    close(p[0]);
    close(p[1]);

    // A newer client replaces the older one silently.
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    // The first client is still connected at this point; peer_conn keeps its reference until
    // TearDown(). The new connection has to answer for the VM object by itself.
    ASSERT_TRUE(zuvo_dbus_display.add_client(sv[0], &error_abort));
    AsyncConn c;
    start_connection(sv[1], false, &c);
    ASSERT_TRUE(zuvo_test_pump_until([&] { return c.done; }));
    ASSERT_TRUE(c.conn);
    r = call(c.conn, "/org/zuvo/Display1/VM", "org.freedesktop.DBus.Properties", "Get",
             g_variant_new("(ss)", "org.zuvo.Display1.VM", "Name"));
    EXPECT_TRUE(r.value) << r.error;
    g_variant_unref(r.value);
    g_object_unref(c.conn);
}

// Runs a Gio client on the peer end of a new add_client socket, under
// PREFIX (a command that changes the user, or none); its exit status.  It
// offers anonymous authentication too, which a server allowing it would
// take from anyone.
int client_process(const std::vector<const char *> &prefix)
{
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    EXPECT_TRUE(zuvo_dbus_display.add_client(sv[0], &error_abort));
    // The exit status carries the result: 0 when the handshake succeeds, 1 when it raises. A
    // failed import would also give 1, which is why the test first checks that Gio can be
    // imported.
    static const char code[] =
        "import sys\n"
        "from gi.repository import Gio\n"
        "s = Gio.Socket.new_from_fd(3)\n"
        "try:\n"
        "    Gio.DBusConnection.new_sync(s.connection_factory_create_connection(), None,\n"
        "        Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT |\n"
        "        Gio.DBusConnectionFlags.AUTHENTICATION_ALLOW_ANONYMOUS, None, None)\n"
        "except Exception as e:\n"
        "    sys.exit(1)\n";
    std::vector<const char *> argv = prefix;
    // With an empty prefix python3 becomes argv[0]; otherwise the prefix's command comes first and
    // runs python3 itself. Either way argv[0] is a full path, because posix_spawn does not search
    // PATH.
    for (const char *a : {"/usr/bin/python3", "-c", code}) {
        argv.push_back(a);
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The script expects its socket as descriptor 3. The duplicate is not close-on-exec, unlike
    // both original ends, so the child inherits the socket under that number alone.
    posix_spawn_file_actions_adddup2(&fa, sv[1], 3);
    pid_t pid;
    EXPECT_EQ(posix_spawn(&pid, argv[0], &fa, nullptr, const_cast<char **>(argv.data()), environ),
              0);
    posix_spawn_file_actions_destroy(&fa);
    // The child has its own copy. Were this one kept, the display would not see the connection end
    // when the child exits.
    close(sv[1]);
    int status = -1;
    // The child is polled without blocking, as the display finishes accepting the client on this
    // main loop; a blocking waitpid would stop it.
    if (!zuvo_test_pump_until([&] { return waitpid(pid, &status, WNOHANG) == pid; })) {
        zuvo_test_kill_child(pid);
        ADD_FAILURE() << "the client did not end";
        return -1;
    }
    // A child ended by a signal gives -1, which matches neither of the two expected results.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(DBusDisplayTest, PeersOfAnotherUserAreRefused)
{
    if (getuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0 ||
        system("/usr/bin/python3 -c 'from gi.repository import Gio' 2>/dev/null") != 0) {
        GTEST_SKIP() << "needs root, setpriv and python3-gi";
    }
    start_p2p();
    // Our own user is let in; the same client as user nobody is not.
    EXPECT_EQ(client_process({}), 0);
    // Only the second client is captured, so the message found below has to stem from the refused
    // one.
    testing::internal::CaptureStderr();
    EXPECT_EQ(client_process({"/usr/bin/setpriv", "--reuid", "nobody", "--regid", "nogroup",
                              "--clear-groups"}),
              1);
    // The child may exit before the display has reported the failure, so the loop runs on before
    // the output is read.
    zuvo_test_pump_for();
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Failed to accept D-Bus client: "),
              std::string::npos);
}

TEST_F(DBusDisplayTest, NotInUseWithoutTheDisplay)
{
    Error *err = nullptr;
    // The flag is global to the process and another test may have set it. It is forced off for
    // this call only and then put back.
    bool in_use = zuvo_dbus_display_in_use;
    zuvo_dbus_display_in_use = false;
    EXPECT_FALSE(zmp_add_client_dbus_display(0, false, false, false, false, &err));
    zuvo_dbus_display_in_use = in_use;
    EXPECT_EQ(error_get_class(err), ERROR_CLASS_DEVICE_NOT_ACTIVE);
    EXPECT_STREQ(error_get_pretty(err), "D-Bus display is not in use");
    error_free(err);
    err = nullptr;
}

TEST_F(DBusDisplayTest, InputBounds)
{
    // TearDown() knows nothing of the input handlers, so this test has to unregister the ones it
    // adds, or they would still be there for the next test.
    ZuvoInputHandlerState *kbd = zuvo_input_handler_register(nullptr, &keyboard);
    start_p2p();
    const double nan = std::nan("");
    // These cases run without an absolute pointer. They sit on both sides of each limit: button 9
    // passes and 10 fails, touch kind 3 passes and 4 fails, slot 9 passes and 10 fails.
    // G_MAXUINT64 as a slot has to be refused as well, and its message shows it as -1.
    struct Case {
        const char *iface, *method;
        // A function rather than a ready value, as each call consumes its floating variant. NaN
        // comes in as a parameter because a lambda that captures cannot become a plain function
        // pointer. NaN needs its own case: it compares false with every limit, so a test for "too
        // small or too large" would miss it.
        GVariant *(*args)(double nan);
        const char *error; // "" for success
    } relative[] = {
        {"Mouse", "Press", [](double) { return g_variant_new("(u)", 9u); }, ""},
        {"Mouse", "Release", [](double) { return g_variant_new("(u)", 9u); }, ""},
        {"Mouse", "Press", [](double) { return g_variant_new("(u)", 10u); },
         "Invalid mouse button"},
        {"Mouse", "Release", [](double) { return g_variant_new("(u)", 0xffffffffu); },
         "Invalid mouse button"},
        {"Mouse", "RelMotion", [](double) { return g_variant_new("(ii)", -3, 4); }, ""},
        {"Mouse", "SetAbsPosition", [](double) { return g_variant_new("(uu)", 0u, 0u); },
         "Mouse is not absolute"},
        {"MultiTouch", "SendEvent",
         [](double) { return g_variant_new("(utdd)", 4u, guint64(0), 1.0, 1.0); },
         "Invalid touch event kind"},
        {"MultiTouch", "SendEvent",
         [](double) { return g_variant_new("(utdd)", 0u, guint64(10), 1.0, 1.0); },
         "Unexpected touch slot number:  10 >= 10"},
        {"MultiTouch", "SendEvent",
         [](double) { return g_variant_new("(utdd)", 0u, G_MAXUINT64, 1.0, 1.0); },
         "Unexpected touch slot number: -1 >= 10"},
        {"MultiTouch", "SendEvent",
         [](double n) { return g_variant_new("(utdd)", 0u, guint64(1), n, 1.0); },
         "Invalid touch position"},
        {"MultiTouch", "SendEvent",
         [](double) { return g_variant_new("(utdd)", 1u, guint64(1), 1.0, 1e300); },
         "Invalid touch position"},
        {"MultiTouch", "SendEvent",
         [](double) { return g_variant_new("(utdd)", 3u, guint64(9), 5.0, 5.0); }, ""},
        {"Keyboard", "Press", [](double) { return g_variant_new("(u)", 300u); }, ""},
        {"Keyboard", "Release", [](double) { return g_variant_new("(u)", 300u); }, ""},
    };
    for (const Case &c : relative) {
        std::string iface = std::string("org.zuvo.Display1.") + c.iface;
        Reply r = con_call(iface.c_str(), c.method, c.args(nan));
        EXPECT_EQ(r.error, c.error) << c.iface << "." << c.method;
        if (r.value) {
            g_variant_unref(r.value);
        }
    }
    // Key number 300 is past the table: key code 0, never a key press.
    EXPECT_TRUE(keys.empty()) << keys.size();

    // With an absolute pointer: the console's 64x48 bounds.
    ZuvoInputHandlerState *abs = zuvo_input_handler_register(nullptr, &tablet);
    // The Mouse object's IsAbsolute property follows the handlers with a delay, so the test waits
    // for it before it sends positions.
    zuvo_input_handler_activate(abs);
    ASSERT_TRUE(zuvo_test_pump_until([&] {
        return zuvo_dbus_display1_mouse_get_is_absolute(ZUVO_DBUS_DISPLAY1_MOUSE(
            g_dbus_object_get_interface(G_DBUS_OBJECT(console0()), "org.zuvo.Display1.Mouse")));
    }));
    // On a 64 by 48 surface the last valid position is 63,47. 64 and 48 are the first refused ones
    // on their axes, and 0xffffffff would be -1 if it were read as signed.
    struct Pos {
        guint x, y;
        const char *error;
    } absolute[] = {{0, 0, ""},
                    {63, 47, ""},
                    {64, 0, "Invalid mouse position"},
                    {0, 48, "Invalid mouse position"},
                    {0xffffffff, 0, "Invalid mouse position"}};
    for (const Pos &p : absolute) {
        Reply r =
            con_call("org.zuvo.Display1.Mouse", "SetAbsPosition", g_variant_new("(uu)", p.x, p.y));
        EXPECT_EQ(r.error, p.error) << p.x << "," << p.y;
    }
    // The two modes exclude each other: SetAbsPosition was refused earlier in this test, and now
    // that the pointer is absolute relative motion is.
    Reply r = con_call("org.zuvo.Display1.Mouse", "RelMotion", g_variant_new("(ii)", 1, 1));
    EXPECT_EQ(r.error, "Mouse is not relative");
    zuvo_input_handler_unregister(abs);
    zuvo_input_handler_unregister(kbd);
}

TEST_F(DBusDisplayTest, WindowHints)
{
    start_p2p();
    // The values differ from field to field, so a hint stored in the wrong place shows in the
    // comparisons below.
    ZuvoUIInfo first = {.width_mm = 10,
                        .height_mm = 20,
                        .xoff = 3,
                        .yoff = 4,
                        .width = 100,
                        .height = 200,
                        .refresh_rate = 60000};
    zuvo_console_set_ui_info(fg.con, &first, false);
    // Returns a copy, so a value taken earlier does not change with the next call.
    auto hints = [&] { return *zuvo_console_get_ui_info(fg.con); };

    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&b, "{sv}", "width", g_variant_new_uint32(800));
    g_variant_builder_add(&b, "{sv}", "height", g_variant_new_uint32(600));
    g_variant_builder_add(&b, "{sv}", "unknown", g_variant_new_string("ignored"));
    // g_variant_new() ends the builder here, so it has to be initialised again before the next
    // dictionary.
    Reply r = con_call("org.zuvo.Display1.UIInfo", "Apply", g_variant_new("(a{sv})", &b));
    EXPECT_EQ(r.error, "");
    // Keys that are missing from the dictionary keep their old values, and an unknown key is no
    // error: only width and height differ from the first hints.
    ZuvoUIInfo want = first;
    want.width = 800;
    want.height = 600;
    ZuvoUIInfo now = hints();
    EXPECT_EQ(memcmp(&now, &want, sizeof(want)), 0);

    // A value of the wrong type changes nothing, even beside good ones.
    g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
    // A good entry placed before the bad one. width_mm has to remain 10 and not become 1, so the
    // types are checked before a value is applied.
    g_variant_builder_add(&b, "{sv}", "width_mm", g_variant_new_uint16(1));
    g_variant_builder_add(&b, "{sv}", "width", g_variant_new_int32(5));
    r = con_call("org.zuvo.Display1.UIInfo", "Apply", g_variant_new("(a{sv})", &b));
    EXPECT_EQ(r.error, "width must have D-Bus signature u");
    now = hints();
    EXPECT_EQ(memcmp(&now, &want, sizeof(want)), 0);

    r = con_call("org.zuvo.Display1.UIInfo", "Get", nullptr);
    ASSERT_TRUE(r.value) << r.error;
    g_autofree char *text = g_variant_print(r.value, true);
    // The types are part of the interface: 16-bit unsigned for the millimetres, signed for the
    // offsets, 32-bit unsigned for the rest. g_variant_print() leaves plain signed numbers without
    // a type name.
    EXPECT_STREQ(text, "({'width_mm': <uint16 10>, 'height_mm': <uint16 20>, 'xoff': <3>, "
                       "'yoff': <4>, 'width': <uint32 800>, 'height': <uint32 600>, "
                       "'refresh_rate': <uint32 60000>},)");
    g_variant_unref(r.value);

    // SetUIInfo: the largest 16-bit size arrives unsigned; no refresh rate.
    r = con_call("org.zuvo.Display1.Console", "SetUIInfo",
                 g_variant_new("(qqiiuu)", 65535, 7, -1, -2, 640u, 480u));
    EXPECT_EQ(r.error, "");
    // Unlike Apply, this call replaces all the hints. It has no argument for the refresh rate, so
    // the earlier 60000 becomes 0.
    ZuvoUIInfo set = {.width_mm = 65535,
                      .height_mm = 7,
                      .xoff = -1,
                      .yoff = -2,
                      .width = 640,
                      .height = 480,
                      .refresh_rate = 0};
    now = hints();
    EXPECT_EQ(memcmp(&now, &set, sizeof(set)), 0);
}

TEST_F(DBusDisplayTest, ListenerFramesDamageAndCursor)
{
    ZuvoInputHandlerState *kbd = zuvo_input_handler_register(nullptr, &keyboard);
    start_p2p();
    ListenerPeer peer;
    Reply r = register_listener(&peer);
    EXPECT_EQ(r.error, "");
    ASSERT_TRUE(peer.conn);
    // The replay: a full frame of the console's surface.
    ASSERT_TRUE(zuvo_test_pump_until([&] { return !peer.calls.empty(); }));
    // 64 pixels of 4 bytes make a stride of 256, and 48 such rows make 12288 bytes.
    EXPECT_EQ(peer.calls[0], "Scanout 64x48 stride 256 x8r8g8b8 12288B");
    DisplaySurface *ds = zuvo_console_surface(fg.con);
    EXPECT_EQ(memcmp(peer.last_data.data(), surface_data(ds), 64 * 48 * 4), 0);
    EXPECT_EQ(dbus_display_console_count_listeners(console0()), 1u);
    // Cleared so that the list compared below holds only what follows the switch of surfaces.
    peer.calls.clear();

    // After a switch the first update is a full frame whatever its size.
    fake_graphic_show_pattern(&fg, 32, 16, PIXMAN_x8r8g8b8, 32 * 4, false);
    ds = zuvo_console_surface(fg.con);
    // Each waits for the connection to take the one before: damage never
    // queues behind a frame still waiting.
    zuvo_console_update(fg.con, 10, 10, 1, 1);
    zuvo_test_pump_for();
    zuvo_console_update(fg.con, 10, 10, 2, 1);
    zuvo_test_pump_for();
    zuvo_console_update(fg.con, 0, 0, 32, 16);
    ZUVOCursor *cursor = cursor_alloc(2, 3);
    cursor->hot_x = 1;
    cursor->hot_y = 2;
    for (int i = 0; i < 6; i++) {
        // Six different pixel values, so a row or column sent in the wrong order would fail the
        // byte comparison.
        cursor->data[i] = 0x01020300u + uint32_t(i);
    }
    zuvo_console_set_cursor(fg.con, cursor);
    zuvo_test_pump_until([&] { return peer.calls.size() >= 4; });
    zuvo_test_pump_for();
    // One pixel of damage right after the switch comes as a full 32x16 frame of 128 * 16 = 2048
    // bytes. The 2x1 damage comes as an Update with tightly packed rows: 2 * 4 = 8 bytes. Damage
    // of the whole surface becomes a Scanout again.
    std::vector<std::string> want = {
        "Scanout 32x16 stride 128 x8r8g8b8 2048B", "Update 10,10 2x1 stride 8 8B",
        "Scanout 32x16 stride 128 x8r8g8b8 2048B", "CursorDefine 2x3 1,2 24B"};
    // The replay of the switch may bring the console's own full update.
    std::vector<std::string> got;
    for (const std::string &c : peer.calls) {
        // Pointer messages may turn up at different places in the sequence, so they are left out.
        // rfind with position 0 is a test for a prefix.
        if (c.rfind("MouseSet", 0) != 0) {
            got.push_back(c);
        }
    }
    EXPECT_EQ(got, want);
    // The cursor was the last message with data, so last_data holds its 2 * 3 pixels of 4 bytes.
    EXPECT_EQ(memcmp(peer.last_data.data(), cursor->data, 24), 0);
    cursor_unref(cursor);

    // A key held when the viewer leaves is let go.
    r = con_call("org.zuvo.Display1.Keyboard", "Press", g_variant_new("(u)", 0x1eu));
    EXPECT_EQ(r.error, "");
    std::string a = "30";
    // 0x1e is 30 in decimal, so one press is logged as "30v".
    EXPECT_EQ(keys, std::vector<std::string>{a + "v"});
    drop_peer(&peer);
    ASSERT_TRUE(zuvo_test_pump_until(
        [&] { return dbus_display_console_count_listeners(console0()) == 0; }));
    // The release was sent by no client call: the display adds "30^" itself, and it is there by
    // the time the listener count is 0.
    EXPECT_EQ(keys, (std::vector<std::string>{a + "v", a + "^"}));
    zuvo_input_handler_unregister(kbd);
}

TEST_F(DBusDisplayTest, ListenerSocketsAreChecked)
{
    start_p2p();
    // Counted after start_p2p(), which waits until the display's end has finished its handshake,
    // so the number is stable.
    int before = zuvo_test_open_descriptors();
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    int dgram[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, dgram), 0);
    // The pipe is no socket at all; the datagram pair is a socket, but of the wrong kind. Each
    // list takes over its descriptor and closes it at the end of the round.
    for (int fd : {p[0], dgram[0]}) {
        g_autoptr(GUnixFDList) fds = g_unix_fd_list_new_from_array(&fd, 1);
        Reply r =
            con_call("org.zuvo.Display1.Console", "RegisterListener", g_variant_new("(h)", 0), fds);
        EXPECT_EQ(r.error.rfind("Couldn't make a socket: ", 0), 0u) << r.error;
    }
    // An index past the descriptors sent.
    Reply r = con_call("org.zuvo.Display1.Console", "RegisterListener", g_variant_new("(h)", 3));
    EXPECT_EQ(r.error.rfind("Couldn't make a socket: ", 0), 0u) << r.error;
    zuvo_test_pump_for();
    EXPECT_EQ(dbus_display_console_count_listeners(console0()), 0u);
    // Only the far ends are left to close here, as the lists closed p[0] and dgram[0].
    close(p[1]);
    close(dgram[1]);
    // The emulator's copies are gone too.
    EXPECT_EQ(zuvo_test_open_descriptors(), before);
}

TEST_F(DBusDisplayTest, ListenerThatNeverAnswersTimesOut)
{
    start_p2p();
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    g_autoptr(GUnixFDList) fds = g_unix_fd_list_new_from_array(&sv[0], 1);
    gint64 start = g_get_monotonic_time();
    Reply r;
    // Sent directly rather than through con_call(), which would wait for the answer. The limit of
    // 20000 ms is above the helper's 10000, so that the display's own timeout ends the call and
    // its message arrives here.
    g_dbus_connection_call_with_unix_fd_list(
        peer_conn, nullptr, "/org/zuvo/Display1/Console_0", "org.zuvo.Display1.Console",
        "RegisterListener", g_variant_new("(h)", 0), nullptr, G_DBUS_CALL_FLAGS_NONE, 20000, fds,
        nullptr, reply_ready, &r);
    // The main loop keeps running meanwhile: other calls are answered.
    Reply other = con_call("org.zuvo.Display1.Mouse", "Press", g_variant_new("(u)", 1u));
    // Shows that the answer to Mouse.Press overtook the pending registration.
    EXPECT_FALSE(r.done);
    EXPECT_EQ(other.error, "");
    ASSERT_TRUE(zuvo_test_pump_until([&] { return r.done; }));
    // The lower bound proves that the display did wait for the silent peer and did not fail at
    // once. The clock was read before the call was sent.
    EXPECT_GE(g_get_monotonic_time() - start, 4 * G_USEC_PER_SEC);
    EXPECT_EQ(r.error.rfind("Failed to setup peer connection: ", 0), 0u) << r.error;
    EXPECT_EQ(dbus_display_console_count_listeners(console0()), 0u);
    // Kept open until now: closing it sooner would end the handshake by a hang-up and not by the
    // timeout.
    close(sv[1]);
}

TEST_F(DBusDisplayTest, ConsoleRemovalDropsItsListeners)
{
    start_p2p();
    ListenerPeer peer;
    EXPECT_EQ(register_listener(&peer).error, "");
    ASSERT_TRUE(zuvo_test_pump_until([&] { return !peer.calls.empty(); }));
    ASSERT_TRUE(zuvo_test_pump_until(
        [&] { return dbus_display_console_count_listeners(console0()) == 1; }));
    bool closed = false;
    // The handler writes to a local variable, so the connection has to be dropped before the test
    // returns; drop_peer() at the end does so.
    g_signal_connect(peer.conn, "closed",
                     G_CALLBACK(+[](GDBusConnection *, gboolean, GError *, bool *c) { *c = true; }),
                     &closed);
    zuvo_graphic_console_close(fg.con);
    // No main loop runs between the close and this check, so the console leaves the list within
    // the call itself. The listener's connection closes later, which is why that is waited for.
    EXPECT_EQ(dd->consoles->len, 0u);
    ASSERT_TRUE(zuvo_test_pump_until([&] { return closed; }));
    // Nothing reaches the gone listener; the console draws on.
    fake_graphic_show_pattern(&fg, 16, 16, PIXMAN_x8r8g8b8, 64, false);
    zuvo_console_update(fg.con, 0, 0, 16, 16);
    zuvo_test_pump_for();
    drop_peer(&peer);
}
// The surface's pixels as the peer must have them.
std::vector<uint8_t> surface_bytes(ZuvoConsole *con)
{
    DisplaySurface *ds = zuvo_console_surface(con);
    auto *p = static_cast<const uint8_t *>(surface_data(ds));
    return std::vector<uint8_t>(p, p + size_t(surface_stride(ds)) * surface_height(ds));
}

TEST_F(DBusDisplayTest, SharedMapCarriesOnlyRectangles)
{
    start_p2p();
    DBusListenerPeer peer(DBusListenerPeer::MAP);
    EXPECT_EQ(register_threaded(&peer).error, "");
    ASSERT_TRUE(zuvo_test_pump_until([&] { return peer.messages >= 2; }));
    // The peer runs on its own thread, so the test reads its log and frame through copies.
    std::vector<std::string> calls = peer.calls_copy();
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[0], "ScanoutMap 64x48 stride 256");
    EXPECT_EQ(calls[1], "UpdateMap 0,0 64x48");
    EXPECT_EQ(peer.frame_copy(), surface_bytes(fg.con));

    // Damage goes as its rectangle; the peer reads the pixels from the map.
    DisplaySurface *ds = zuvo_console_surface(fg.con);
    // Writes exactly the rectangle announced below, 3 by 2 pixels from 5,6. The index uses 64
    // pixels a row, so the first one is 6 * 64 + 5 = 389.
    for (int y = 6; y < 8; y++) {
        for (int x = 5; x < 8; x++) {
            static_cast<uint32_t *>(surface_data(ds))[y * 64 + x] = 0x00123456u + uint32_t(x);
        }
    }
    // Read before the update is sent; read after it, the count could already include the new
    // message and the wait would not end.
    int seen = peer.messages;
    zuvo_console_update(fg.con, 5, 6, 3, 2);
    ASSERT_TRUE(zuvo_test_pump_until([&] { return peer.messages > seen; }));
    EXPECT_EQ(peer.calls_copy().back(), "UpdateMap 5,6 3x2");
    EXPECT_EQ(peer.frame_copy(), surface_bytes(fg.con));

    // A new surface is a new map, whatever the first damage.
    fake_graphic_show_pattern(&fg, 32, 16, PIXMAN_x8r8g8b8, 32 * 4, false);
    zuvo_console_update(fg.con, 10, 10, 1, 1);
    // Waits for the new map and for its pixels together, as the peer may have announced one before
    // its frame matches the surface.
    ASSERT_TRUE(zuvo_test_pump_until([&] {
        std::vector<std::string> c = peer.calls_copy();
        return std::find(c.begin(), c.end(), "ScanoutMap 32x16 stride 128") != c.end() &&
               peer.frame_copy() == surface_bytes(fg.con);
    })) << testing::PrintToString(peer.calls_copy());
    for (const std::string &c : peer.calls_copy()) {
        // The prefixes are the complete list of what is allowed. "Scanout 64x48", as a frame sent
        // with its pixels is logged, does not begin with "ScanoutMap" and would fail.
        EXPECT_TRUE(c.rfind("ScanoutMap", 0) == 0 || c.rfind("UpdateMap", 0) == 0 ||
                    c.rfind("MouseSet", 0) == 0 || c.rfind("CursorDefine", 0) == 0)
            << "pixels over the bus: " << c;
    }
    EXPECT_FALSE(peer.failed);
}

TEST_F(DBusDisplayTest, SharedMapDamageJoinsWhileTheViewerIsSlow)
{
    start_p2p();
    DBusListenerPeer peer(DBusListenerPeer::MAP);
    EXPECT_EQ(register_threaded(&peer).error, "");
    ASSERT_TRUE(zuvo_test_pump_until([&] { return peer.messages >= 2; }));
    // The peer stops reading; far more damage comes than the socket holds.
    peer.hold = true;
    DisplaySurface *ds = zuvo_console_surface(fg.con);
    auto *px = static_cast<uint32_t *>(surface_data(ds));
    const int damages = 20000;
    for (int i = 0; i < damages; i++) {
        // Walks along the rows: i = 64 gives 0,1. After 64 * 48 = 3072 steps it starts again at
        // the top, so the 20000 updates overwrite pixels several times, and the peer has to end up
        // with the last values.
        int x = i % 64, y = (i / 64) % 48;
        px[y * 64 + x] = 0x00010203u * uint32_t(i);
        zuvo_console_update(fg.con, x, y, 1, 1);
    }
    int before = peer.messages;
    peer.hold = false;
    // What was held back goes as one rectangle at a refresh tick once the
    // queue drained (the main loop runs the console's refresh timer).
    ASSERT_TRUE(zuvo_test_pump_until([&] {
        // Takes the lock around one round of the emulator's own main loop, because the refresh
        // timer that sends the joined damage runs there. The true argument keeps the round from
        // blocking.
        bzl_lock();
        main_loop_wait(true);
        bzl_unlock();
        return peer.frame_copy() == surface_bytes(fg.con);
    }));
    // Whatever else was queued has arrived too.
    int seen;
    // Runs until a whole wait passes without a new message. Otherwise messages still on their way
    // would be missing from the count below.
    do {
        seen = peer.messages;
        zuvo_test_pump_for(200);
    } while (peer.messages != seen);
    // Takes off the ScanoutMap and the first UpdateMap, which came before the damage. The limit is
    // 20000 / 4 = 5000 messages, well below one for each damage.
    int sent = peer.messages - 2;
    EXPECT_LT(sent, damages / 4) << "every damage went out on its own";
    EXPECT_GE(before, 2);
    EXPECT_FALSE(peer.failed);
}

TEST_F(DBusDisplayTest, RefusedSharedMapFallsBackToPixelsForGood)
{
    start_p2p();
    DBusListenerPeer peer(DBusListenerPeer::MAP_REFUSED);
    EXPECT_EQ(register_threaded(&peer).error, "");
    ASSERT_TRUE(zuvo_test_pump_until([&] { return peer.messages >= 1; }));
    std::vector<std::string> calls = peer.calls_copy();
    ASSERT_GE(calls.size(), 2u);
    // The same first frame is offered as a map and, once that is refused, sent again as plain
    // pixels, so the viewer is not left without a picture.
    EXPECT_EQ(calls[0], "ScanoutMap refused");
    EXPECT_EQ(calls[1], "Scanout 64x48");
    EXPECT_EQ(peer.frame_copy(), surface_bytes(fg.con));
    // A new surface is the point where a map would be offered again, as
    // SharedMapCarriesOnlyRectangles shows.
    fake_graphic_show_pattern(&fg, 32, 16, PIXMAN_x8r8g8b8, 32 * 4, false);
    zuvo_console_update(fg.con, 0, 0, 32, 16);
    ASSERT_TRUE(zuvo_test_pump_until([&] { return peer.frame_copy() == surface_bytes(fg.con); }));
    calls = peer.calls_copy();
    // Still a single refusal after the second surface: the display remembers the answer for this
    // listener and does not ask again.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "ScanoutMap refused"), 1) << calls.back();
}
} // namespace
