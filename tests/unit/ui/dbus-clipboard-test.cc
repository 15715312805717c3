// The D-Bus clipboard against an in-process viewer on a socket pair (the
// display in peer-to-peer mode) and a guest-side participant of the
// clipboard broker: the serial rule of "Grab", text both ways through
// "Request", the time-out and re-request, the viewer's bad answers, each
// pending call answered once, and who may call at all.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <memory>
#include <string>
#include <vector>

#include "glib-pump.h"
#include "main-loop-util.h"
#include "test-devtypes.h"
#include "system/runstate.h"
#include "ui/dbus.h"
#include "ui/ui-zmp-cmds.h"
#include "util/error.h"
#include "zom/object_interfaces.h"

namespace
{
constexpr const char *PATH = "/org/zuvo/Display1/Clipboard";
constexpr const char *IFACE = "org.zuvo.Display1.Clipboard";
constexpr const char *TEXT = "text/plain;charset=utf-8";

struct Reply {
    std::string error; // the remote message, "" on success
    std::string mime;
    std::string data;
    int answers = 0;
};

void reply_ready(GObject *src, GAsyncResult *res, gpointer opaque)
{
    auto *r = static_cast<Reply *>(opaque);
    GError *err = nullptr;
    g_autoptr(GVariant) v = g_dbus_connection_call_finish(G_DBUS_CONNECTION(src), res, &err);
    if (err) {
        g_dbus_error_strip_remote_error(err);
        r->error = err->message;
        g_error_free(err);
    } else if (g_variant_is_of_type(v, G_VARIANT_TYPE("(say)"))) {
        const char *mime;
        g_autoptr(GVariant) data = nullptr;
        g_variant_get(v, "(&s@ay)", &mime, &data);
        r->mime = mime;
        gsize n;
        auto *p = static_cast<const char *>(g_variant_get_fixed_array(data, &n, 1));
        r->data.assign(p ? p : "", n);
    }
    r->answers++;
}

// The entries of LOG joined by "; ", and LOG emptied.
std::string take_all(std::vector<std::string> &log)
{
    std::string s;
    for (const std::string &e : log) {
        s += s.empty() ? e : "; " + e;
    }
    log.clear();
    return s;
}

GVariant *text_answer(const char *mime, const std::string &text)
{
    return g_variant_new(
        "(s@ay)", mime,
        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, text.data(), text.size(), 1));
}

// The viewer's side: its own clipboard object, which logs what the
// emulator calls and answers "Request" with whatever body it is given, or
// holds it unanswered.
struct Viewer {
    GDBusConnection *conn = nullptr;
    guint reg_id = 0;
    std::vector<std::string> calls;
    GVariant *answer = nullptr; // owned; null: hold the request
    std::vector<GDBusMethodInvocation *> held;

    static void method_call(GDBusConnection *conn, const char *, const char *, const char *,
                            const char *method, GVariant *params, GDBusMethodInvocation *inv,
                            gpointer opaque)
    {
        auto *v = static_cast<Viewer *>(opaque);
        std::string what = method;
        if (what == "Grab") {
            guint32 sel, serial;
            g_autofree const char **mimes = nullptr;
            g_variant_get(params, "(uu^a&s)", &sel, &serial, &mimes);
            what += " " + std::to_string(sel) + " " + std::to_string(serial);
            for (const char **m = mimes; *m; m++) {
                what += std::string(" ") + *m;
            }
        } else if (what == "Release" || what == "Request") {
            guint32 sel;
            g_variant_get_child(params, 0, "u", &sel);
            what += " " + std::to_string(sel);
        }
        v->calls.push_back(what);
        if (std::string(method) != "Request") {
            g_dbus_method_invocation_return_value(inv, nullptr);
            return;
        }
        if (!v->answer) {
            v->held.push_back(inv);
            return;
        }
        // Sent as it is, whatever its signature.
        g_autoptr(GDBusMessage) reply =
            g_dbus_message_new_method_reply(g_dbus_method_invocation_get_message(inv));
        g_dbus_message_set_body(reply, v->answer);
        g_dbus_connection_send_message(conn, reply, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr,
                                       nullptr);
        g_object_unref(inv);
        g_clear_pointer(&v->answer, g_variant_unref);
    }

    void answer_with(GVariant *body) { answer = g_variant_ref_sink(body); }

    std::string take() { return take_all(calls); }

    ~Viewer()
    {
        for (GDBusMethodInvocation *inv : held) {
            g_object_unref(inv);
        }
        g_clear_pointer(&answer, g_variant_unref);
        if (conn) {
            g_dbus_connection_unregister_object(conn, reg_id);
            g_dbus_connection_close_sync(conn, nullptr, nullptr);
            g_object_unref(conn);
        }
    }
};

// A guest-side participant of the broker: logs the offers it is told of and
// the data it is asked for.
struct GuestPeer {
    ZuvoClipboardPeer peer = {};
    std::vector<std::string> seen;
    std::vector<ZuvoClipboardInfo *> asked;
    ZuvoClipboardInfo *last = nullptr; // one reference

    static void notify(Notifier *n, void *data)
    {
        auto *g = container_of(container_of(n, ZuvoClipboardPeer, notifier), GuestPeer, peer);
        auto *note = static_cast<ZuvoClipboardNotify *>(data);
        if (note->type != ZUVO_CLIPBOARD_UPDATE_INFO) {
            return;
        }
        ZuvoClipboardInfo *info = note->info;
        const ZuvoClipboardContent &t = info->types[ZUVO_CLIPBOARD_TYPE_TEXT];
        std::string s =
            std::to_string(info->selection) + " " + (info->owner ? info->owner->name : "none");
        if (info->has_serial) {
            s += " #" + std::to_string(info->serial);
        }
        if (t.data) {
            s += " '" + std::string(static_cast<const char *>(t.data), t.size) + "'";
        } else if (t.available) {
            s += " text";
        }
        g->seen.push_back(s);
        zuvo_clipboard_info_unref(g->last);
        g->last = zuvo_clipboard_info_ref(info);
    }

    static void request(ZuvoClipboardInfo *info, ZuvoClipboardType)
    {
        auto *g = container_of(info->owner, GuestPeer, peer);
        g->asked.push_back(info);
    }

    // Offers text on SELECTION with SERIAL, its data to be asked for.
    ZuvoClipboardInfo *offer(int selection, uint32_t serial)
    {
        ZuvoClipboardInfo *info = zuvo_clipboard_info_new(&peer, ZuvoClipboardSelection(selection));
        info->types[ZUVO_CLIPBOARD_TYPE_TEXT].available = true;
        info->has_serial = true;
        info->serial = serial;
        zuvo_clipboard_update(info);
        zuvo_clipboard_info_unref(info);
        return info;
    }

    void answer(ZuvoClipboardInfo *info, const std::string &text)
    {
        zuvo_clipboard_set_data(&peer, info, ZUVO_CLIPBOARD_TYPE_TEXT, uint32_t(text.size()),
                                text.data(), true);
    }

    std::string take() { return take_all(seen); }
};

class DBusClipboardTest : public testing::Test
{
  protected:
    void SetUp() override
    {
        zuvo_test_init_main_loop();
        test_devtypes_machine();
        runstate_init();
        runstate_set(RUN_STATE_RUNNING);
        guest.peer.name = "guest";
        guest.peer.guest = true;
        guest.peer.notifier.notify = GuestPeer::notify;
        guest.peer.request = GuestPeer::request;
        zuvo_clipboard_peer_register(&guest.peer);
        dd = DBUS_DISPLAY(object_new_with_props(TYPE_DBUS_DISPLAY, object_get_objects_root(),
                                                "dbus-display", &error_abort, "p2p", "yes",
                                                nullptr));
    }

    void TearDown() override
    {
        if (dd) {
            object_unparent(OBJECT(dd));
        }
        for (Viewer *v : viewers) {
            delete v;
        }
        zuvo_clipboard_peer_unregister(&guest.peer);
        zuvo_clipboard_info_unref(guest.last);
    }

    // A viewer connected to the display, superseding the one before.
    Viewer *connect()
    {
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        EXPECT_TRUE(zuvo_dbus_display.add_client(sv[0], &error_abort));
        GSocket *sock = g_socket_new_from_fd(sv[1], nullptr);
        g_autoptr(GSocketConnection) stream = g_socket_connection_factory_create_connection(sock);
        g_object_unref(sock);
        auto *v = new Viewer;
        viewers.push_back(v);
        bool done = false;
        struct Pending {
            Viewer *v;
            bool *done;
        } p{v, &done};
        g_dbus_connection_new(
            G_IO_STREAM(stream), nullptr, G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT, nullptr,
            nullptr,
            [](GObject *, GAsyncResult *res, gpointer opaque) {
                auto *p = static_cast<Pending *>(opaque);
                p->v->conn = g_dbus_connection_new_finish(res, nullptr);
                *p->done = true;
            },
            &p);
        EXPECT_TRUE(zuvo_test_pump_until([&] { return done; }));
        EXPECT_TRUE(v->conn);
        static const GDBusInterfaceVTable vtable = {Viewer::method_call, nullptr, nullptr, {}};
        v->reg_id = g_dbus_connection_register_object(v->conn, PATH,
                                                      zuvo_dbus_display1_clipboard_interface_info(),
                                                      &vtable, v, nullptr, nullptr);
        EXPECT_NE(v->reg_id, 0u);
        // The display serves the newest connection once its handshake is done.
        zuvo_test_pump_for();
        return v;
    }

    // Calls METHOD on the emulator's clipboard from V; with WAIT, runs the
    // main loop until it is answered.
    Reply *call(Viewer *v, const char *method, GVariant *params, bool wait = true)
    {
        auto *r = new Reply;
        replies.emplace_back(r);
        g_dbus_connection_call(v->conn, nullptr, PATH, IFACE, method, params, nullptr,
                               G_DBUS_CALL_FLAGS_NONE, 30000, nullptr, reply_ready, r);
        if (wait) {
            EXPECT_TRUE(zuvo_test_pump_until([&] { return r->answers > 0; })) << method;
        }
        return r;
    }

    std::string grab(Viewer *v, uint32_t sel, uint32_t serial, std::vector<const char *> mimes)
    {
        mimes.push_back(nullptr);
        return call(v, "Grab", g_variant_new("(uu^as)", sel, serial, mimes.data()))->error;
    }

    Reply *request(Viewer *v, uint32_t sel, const char *mime = TEXT, bool wait = true)
    {
        const char *mimes[] = {mime, nullptr};
        return call(v, "Request", g_variant_new("(u^as)", sel, mimes), wait);
    }

    // A registered viewer, its callback for the serial reset seen.
    Viewer *registered()
    {
        Viewer *v = connect();
        EXPECT_EQ(call(v, "Register", nullptr)->error, "");
        EXPECT_TRUE(zuvo_test_pump_until([&] { return !v->calls.empty(); }));
        EXPECT_EQ(v->take(), "Register");
        return v;
    }

    DBusDisplay *dd = nullptr;
    GuestPeer guest;
    std::vector<Viewer *> viewers;
    std::vector<std::unique_ptr<Reply>> replies;
};

TEST_F(DBusClipboardTest, GrabFollowsTheSerialRule)
{
    Viewer *v = registered();
    // Each grab is answered with success; the broker's offer afterwards.
    struct Row {
        uint32_t sel, serial;
        std::vector<const char *> mimes;
        const char *error;
        const char *guest_sees; // "" when the offer is kept
    };
    std::vector<const char *> many;
    for (int i = 0; i < 1000; i++) {
        many.push_back(i < 999 ? "text/html" : TEXT);
    }
    std::string huge(10 * 1024 * 1024, 'a');
    const Row rows[] = {
        {0, 7, {TEXT}, "", "0 dbus #7 text"},
        {0, 5, {TEXT}, "", ""},                            // older: nothing changes
        {0, 7, {"text/html", TEXT}, "", "0 dbus #7 text"}, // the same again: accepted
        {1, 3, {"image/png"}, "", "1 dbus #3"},            // no text offered
        {1, 3, many, "", "1 dbus #3 text"},
        {1, 4, {huge.c_str(), TEXT}, "", "1 dbus #4 text"}, // a 10 MB name
        {2, 0xffffffffu, {TEXT}, "", "2 dbus #4294967295 text"},
        {2, 0, {TEXT}, "", ""}, // no wrap-around
        {3, 9, {TEXT}, "Invalid clipboard selection: 3", ""},
        {0xffffffffu, 9, {TEXT}, "Invalid clipboard selection: -1", ""},
    };
    for (const Row &row : rows) {
        guest.seen.clear();
        EXPECT_EQ(grab(v, row.sel, row.serial, row.mimes), row.error)
            << row.sel << " #" << row.serial;
        EXPECT_EQ(guest.take(), row.guest_sees) << row.sel << " #" << row.serial;
    }
    EXPECT_EQ(zuvo_clipboard_info(ZUVO_CLIPBOARD_SELECTION_CLIPBOARD)->serial, 7u);
    // Its own grabs are never grabbed back to it.
    zuvo_test_pump_for();
    EXPECT_EQ(v->take(), "");

    // A guest-side offer reaches the viewer as its grab.
    guest.offer(0, 8);
    ASSERT_TRUE(zuvo_test_pump_until([&] { return !v->calls.empty(); }));
    EXPECT_EQ(v->take(), "Grab 0 8 text/plain;charset=utf-8");

    // A serial reset reaches the viewer as a new Register.
    zuvo_clipboard_reset_serial();
    ASSERT_TRUE(zuvo_test_pump_until([&] { return !v->calls.empty(); }));
    EXPECT_EQ(v->take(), "Register");
}

TEST_F(DBusClipboardTest, TextGoesBothWays)
{
    Viewer *v = registered();

    // The guest's text to the viewer: offered, asked for, delivered.
    ZuvoClipboardInfo *offer = guest.offer(0, 1);
    ASSERT_TRUE(zuvo_test_pump_until([&] { return !v->calls.empty(); }));
    EXPECT_EQ(v->take(), "Grab 0 1 text/plain;charset=utf-8");
    EXPECT_EQ(request(v, 0, "text/html")->error, "Unhandled MIME types requested");
    EXPECT_EQ(request(v, 1)->error, "Empty clipboard");
    EXPECT_EQ(request(v, 3)->error, "Invalid clipboard selection: 3");
    Reply *r = request(v, 0, TEXT, false);
    ASSERT_TRUE(zuvo_test_pump_until([&] { return guest.asked.size() == 1; }));
    EXPECT_EQ(guest.asked[0], offer);
    EXPECT_EQ(r->answers, 0);
    guest.answer(offer, "from the guest");
    ASSERT_TRUE(zuvo_test_pump_until([&] { return r->answers > 0; }));
    EXPECT_EQ(r->error, "");
    EXPECT_EQ(r->mime, TEXT);
    EXPECT_EQ(r->data, "from the guest");
    // The data is held now: served at once, the owner not asked again.
    r = request(v, 0);
    EXPECT_EQ(r->data, "from the guest");
    EXPECT_EQ(guest.asked.size(), 1u);
    // Delivering the data was no new grab.
    zuvo_test_pump_for();
    EXPECT_EQ(v->take(), "");
    zuvo_clipboard_peer_release(&guest.peer, ZUVO_CLIPBOARD_SELECTION_CLIPBOARD);
    ASSERT_TRUE(zuvo_test_pump_until([&] { return !v->calls.empty(); }));
    EXPECT_EQ(v->take(), "Release 0");

    // The viewer's text to the guest side.
    guest.take();
    EXPECT_EQ(grab(v, 0, 2, {TEXT}), "");
    EXPECT_EQ(guest.take(), "0 dbus #2 text");
    EXPECT_EQ(request(v, 0)->error, "Empty clipboard"); // its own offer
    v->answer_with(text_answer(TEXT, "from the viewer"));
    zuvo_clipboard_request(guest.last, ZUVO_CLIPBOARD_TYPE_TEXT);
    ASSERT_TRUE(zuvo_test_pump_until([&] { return !guest.seen.empty(); }));
    EXPECT_EQ(v->take(), "Request 0");
    EXPECT_EQ(guest.take(), "0 dbus #2 'from the viewer'");

    // Release of a selection it does not own changes nothing; of its own
    // selection, publishes an empty offer.
    EXPECT_EQ(call(v, "Release", g_variant_new("(u)", 1u))->error, "");
    EXPECT_EQ(guest.take(), "");
    EXPECT_EQ(call(v, "Release", g_variant_new("(u)", 3u))->error,
              "Invalid clipboard selection: 3");
    EXPECT_EQ(call(v, "Release", g_variant_new("(u)", 0u))->error, "");
    EXPECT_EQ(guest.take(), "0 none");
}

TEST_F(DBusClipboardTest, RequestTimesOutAndIsAcceptedAgain)
{
    Viewer *v = registered();
    ZuvoClipboardInfo *offer = guest.offer(0, 1);
    Reply *first = request(v, 0, TEXT, false);
    ASSERT_TRUE(zuvo_test_pump_until([&] { return guest.asked.size() == 1; }));
    EXPECT_EQ(request(v, 0)->error, "Pending request");
    // Another selection is not held up by it.
    EXPECT_EQ(request(v, 1)->error, "Empty clipboard");
    gint64 start = g_get_monotonic_time();
    ASSERT_TRUE(zuvo_test_pump_until([&] { return first->answers > 0; }, 10));
    gint64 waited_ms = (g_get_monotonic_time() - start) / 1000;
    EXPECT_EQ(first->error, "Cancelled clipboard request");
    EXPECT_GE(waited_ms, 3000);
    // A new request is taken; the owner, already asked, is not asked
    // again, and its late answer completes the new one.
    Reply *second = request(v, 0, TEXT, false);
    zuvo_test_pump_for();
    EXPECT_EQ(second->answers, 0);
    guest.answer(offer, "late");
    ASSERT_TRUE(zuvo_test_pump_until([&] { return second->answers > 0; }));
    EXPECT_EQ(second->data, "late");
    zuvo_test_pump_for();
    EXPECT_EQ(first->answers, 1);
    EXPECT_EQ(second->answers, 1);
}

TEST_F(DBusClipboardTest, ViewersBadAnswersLeaveTheOfferEmpty)
{
    Viewer *v = registered();
    std::string big(64 * 1024 * 1024 + 1, 'x');
    struct Row {
        const char *what;
        GVariant *answer; // null: never answered
        const char *guest_sees;
    };
    const Row rows[] = {
        {"good", text_answer(TEXT, "fine"), "'fine'"},
        {"another MIME type", text_answer("text/html", "<b>"), ""},
        {"the wrong signature", g_variant_new("(s)", TEXT), ""},
        {"no body", g_variant_new("()"), ""},
        {"over 64 MiB", text_answer(TEXT, big), ""},
        {"empty", text_answer(TEXT, ""), ""},
        {"never", nullptr, ""},
    };
    uint32_t serial = 10;
    for (const Row &row : rows) {
        EXPECT_EQ(grab(v, 0, serial, {TEXT}), "") << row.what;
        std::string offered = "0 dbus #" + std::to_string(serial);
        EXPECT_EQ(guest.take(), offered + " text") << row.what;
        if (row.answer) {
            v->answer_with(row.answer);
        }
        zuvo_clipboard_request(guest.last, ZUVO_CLIPBOARD_TYPE_TEXT);
        // Answered within the 5 s bound, whatever the viewer does.
        ASSERT_TRUE(zuvo_test_pump_until([&] { return !guest.seen.empty(); }, 8)) << row.what;
        std::string expect = offered + (*row.guest_sees ? " " : "") + row.guest_sees;
        EXPECT_EQ(guest.take(), expect) << row.what;
        EXPECT_EQ(v->take(), "Request 0") << row.what;
        serial++;
    }

    // An answer for an offer replaced meanwhile does not bring it back.
    EXPECT_EQ(grab(v, 0, serial, {TEXT}), "");
    ZuvoClipboardInfo *old = zuvo_clipboard_info_ref(guest.last);
    zuvo_clipboard_request(old, ZUVO_CLIPBOARD_TYPE_TEXT);
    ASSERT_TRUE(zuvo_test_pump_until([&] { return v->held.size() == 2; }));
    EXPECT_EQ(grab(v, 0, serial + 1, {TEXT}), "");
    ZuvoClipboardInfo *newer = zuvo_clipboard_info(ZUVO_CLIPBOARD_SELECTION_CLIPBOARD);
    ASSERT_NE(newer, old);
    guest.take();
    GDBusMethodInvocation *inv = v->held.back();
    v->held.pop_back();
    g_dbus_method_invocation_return_value(inv, text_answer(TEXT, "stale"));
    zuvo_test_pump_for();
    zuvo_test_pump_for();
    EXPECT_EQ(zuvo_clipboard_info(ZUVO_CLIPBOARD_SELECTION_CLIPBOARD), newer);
    EXPECT_EQ(guest.take(), "");
    const ZuvoClipboardContent &t = old->types[ZUVO_CLIPBOARD_TYPE_TEXT];
    EXPECT_EQ(std::string(static_cast<const char *>(t.data), t.size), "stale");
    zuvo_clipboard_info_unref(old);
}

TEST_F(DBusClipboardTest, PendingCallsAreAnsweredOnceWhenThePeerOrDisplayGoes)
{
    Viewer *v = registered();
    guest.offer(0, 1);
    guest.offer(1, 1);
    // The viewer's requests to us, and ours to it.
    Reply *r0 = request(v, 0, TEXT, false);
    Reply *r1 = request(v, 1, TEXT, false);
    ASSERT_TRUE(zuvo_test_pump_until([&] { return guest.asked.size() == 2; }));
    EXPECT_EQ(grab(v, 2, 1, {TEXT}), "");
    guest.take();
    zuvo_clipboard_request(guest.last, ZUVO_CLIPBOARD_TYPE_TEXT);
    ASSERT_TRUE(zuvo_test_pump_until([&] { return v->held.size() == 1; }));

    v->take();
    EXPECT_EQ(call(v, "Unregister", nullptr)->error, "");
    ASSERT_TRUE(zuvo_test_pump_until([&] { return r0->answers && r1->answers; }));
    EXPECT_EQ(r0->error, "Cancelled clipboard request");
    EXPECT_EQ(r1->error, "Cancelled clipboard request");
    // Our request is answered empty at once, not after its time-out.
    EXPECT_EQ(guest.take(), "2 dbus #1");
    // The viewer's late answer finds no one.
    GDBusMethodInvocation *inv = v->held.back();
    v->held.pop_back();
    g_dbus_method_invocation_return_value(inv, text_answer(TEXT, "too late"));
    EXPECT_EQ(grab(v, 0, 9, {TEXT}), "Unregistered caller");
    // Nothing more reaches the viewer, and the time-outs are gone.
    guest.offer(0, 2);
    gint64 until = g_get_monotonic_time() + 6 * G_USEC_PER_SEC;
    zuvo_test_pump_until([&] { return g_get_monotonic_time() > until; }, 7);
    EXPECT_EQ(v->take(), "");
    EXPECT_EQ(r0->answers, 1);
    EXPECT_EQ(r1->answers, 1);

    // Registered again; the display goes with a request pending.
    EXPECT_EQ(call(v, "Register", nullptr)->error, "");
    Reply *r2 = request(v, 0, TEXT, false);
    ASSERT_TRUE(zuvo_test_pump_until([&] { return guest.asked.size() == 3; }));
    object_unparent(OBJECT(dd));
    dd = nullptr;
    ASSERT_TRUE(zuvo_test_pump_until([&] { return r2->answers > 0; }));
    // The peer-to-peer connection goes with the display, perhaps before
    // the answer is out: either way it is answered once (and under ASan,
    // neither leaked nor answered twice).
    EXPECT_TRUE(r2->error == "Cancelled clipboard request" ||
                r2->error == "The connection is closed")
        << r2->error;
    zuvo_test_pump_for();
    EXPECT_EQ(r2->answers, 1);
}

TEST_F(DBusClipboardTest, OnlyTheRegisteredPeerIsHeard)
{
    Viewer *v = connect();
    for (const char *method : {"Unregister", "Release", "Grab", "Request"}) {
        GVariant *params = nullptr;
        const char *none[] = {nullptr};
        if (std::string(method) == "Release") {
            params = g_variant_new("(u)", 0u);
        } else if (std::string(method) == "Grab") {
            params = g_variant_new("(uu^as)", 0u, 1u, none);
        } else if (std::string(method) == "Request") {
            params = g_variant_new("(u^as)", 0u, none);
        }
        EXPECT_EQ(call(v, method, params)->error, "Unregistered caller") << method;
    }
    EXPECT_EQ(call(v, "Register", nullptr)->error, "");
    EXPECT_EQ(call(v, "Register", nullptr)->error, "Clipboard peer already registered!");
    EXPECT_EQ(grab(v, 0, 1, {TEXT}), "");

    // A newer viewer supersedes it: the old one is let go, the new one
    // registers.  The old one's grab stays in the broker.
    Viewer *next = connect();
    EXPECT_EQ(dd->clipboard_proxy, nullptr);
    EXPECT_EQ(call(next, "Register", nullptr)->error, "");
    EXPECT_EQ(zuvo_clipboard_info(ZUVO_CLIPBOARD_SELECTION_CLIPBOARD)->serial, 0u); // reset
    // The old connection no longer reaches the clipboard at all.
    EXPECT_NE(grab(v, 0, 5, {TEXT}), "");
    EXPECT_EQ(grab(next, 0, 5, {TEXT}), "");

    // The viewer that closes its connection is let go too.
    g_dbus_connection_close_sync(next->conn, nullptr, nullptr);
    ASSERT_TRUE(zuvo_test_pump_until([&] { return dd->clipboard_proxy == nullptr; }));
}

TEST_F(DBusClipboardTest, SerialResetWaitsForTheMachineToRun)
{
    runstate_set(RUN_STATE_PAUSED);
    Viewer *v = connect();
    EXPECT_EQ(call(v, "Register", nullptr)->error, "");
    zuvo_test_pump_for();
    EXPECT_EQ(v->take(), "");
    runstate_set(RUN_STATE_RUNNING);
    vm_state_notify(true, RUN_STATE_RUNNING);
    ASSERT_TRUE(zuvo_test_pump_until([&] { return !v->calls.empty(); }));
    // First the reset, then the offers the broker holds, if any.
    EXPECT_EQ(v->calls.front(), "Register");
}
} // namespace
