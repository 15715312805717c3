// The D-Bus character devices against an in-process peer on a socket pair:
// export before and after the display, the object paths of ids that are
// not path elements, Register with its refusals and Owner, SendBreak, and
// the virtual consoles that "vc" devices become under the D-Bus display.
#include <gtest/gtest.h>

#include <gio/gunixfdlist.h>
#include <sys/socket.h>

#include <algorithm>
#include <string>
#include <vector>

#include "chardev/char-fe.h"
#include "glib-pump.h"
#include "main-loop-util.h"
#include "test-devtypes.h"
#include "test-util.h"
#include "ui/console-vc.h"
#include "ui/dbus.h"
#include "ui/ui-zmp-cmds.h"
#include "util/error.h"
#include "util/option.h"
#include "zom/object_interfaces.h"

namespace
{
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
        g_dbus_error_strip_remote_error(err);
        r->error = err->message;
        g_error_free(err);
    }
    r->done = true;
}

struct Owner {
    CharFrontend fe;
    std::string got;
    std::vector<int> events;
};

class DBusChardevTest : public testing::Test
{
  protected:
    void SetUp() override
    {
        zuvo_test_init_main_loop();
        test_devtypes_machine();
        in_use = zuvo_dbus_display_in_use;
    }

    void TearDown() override
    {
        for (Chardev *chr : made) {
            object_unparent(OBJECT(chr));
        }
        zuvo_opts_reset(&zuvo_chardev_opts);
        if (peer) {
            g_dbus_connection_close_sync(peer, nullptr, nullptr);
            g_object_unref(peer);
        }
        if (dd) {
            object_unparent(OBJECT(dd));
        }
        zuvo_dbus_display_in_use = in_use;
    }

    Chardev *chardev(const char *opts, Error **errp = &error_abort)
    {
        ZuvoOpts *o = zuvo_opts_parse(&zuvo_chardev_opts, opts, true, errp);
        if (!o) {
            return nullptr;
        }
        Chardev *chr = zuvo_chr_new_from_opts(o, nullptr, errp);
        zuvo_opts_del(o);
        if (chr) {
            made.push_back(chr);
        }
        return chr;
    }

    // The display in peer-to-peer mode with one client connected.
    void start_p2p()
    {
        dd = DBUS_DISPLAY(object_new_with_props(TYPE_DBUS_DISPLAY, object_get_objects_root(),
                                                "dbus-display", &error_abort, "p2p", "yes",
                                                nullptr));
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        ASSERT_TRUE(zuvo_dbus_display.add_client(sv[0], &error_abort));
        GSocket *sock = g_socket_new_from_fd(sv[1], nullptr);
        g_autoptr(GSocketConnection) stream = g_socket_connection_factory_create_connection(sock);
        g_object_unref(sock);
        struct Pending {
            GDBusConnection *conn = nullptr;
            bool done = false;
        } c;
        g_dbus_connection_new(
            G_IO_STREAM(stream), nullptr, G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT, nullptr,
            nullptr,
            [](GObject *, GAsyncResult *res, gpointer opaque) {
                auto *c = static_cast<Pending *>(opaque);
                c->conn = g_dbus_connection_new_finish(res, nullptr);
                c->done = true;
            },
            &c);
        ASSERT_TRUE(zuvo_test_pump_until([&] { return c.done; }));
        ASSERT_TRUE(c.conn);
        // The emulator's end finishes its handshake after ours: until then
        // its thread may still wait for our last line, with a descriptor of
        // its own open for the wait, which a count of descriptors would see.
        ASSERT_TRUE(zuvo_test_pump_until([&] { return !dd->add_client_cancellable; }));
        peer = c.conn;
    }

    Reply call(const char *path, const char *iface, const char *method, GVariant *params,
               GUnixFDList *fds = nullptr)
    {
        Reply r;
        g_dbus_connection_call_with_unix_fd_list(peer, nullptr, path, iface, method, params,
                                                 nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, fds,
                                                 nullptr, reply_ready, &r);
        EXPECT_TRUE(zuvo_test_pump_until([&] { return r.done; })) << method;
        return r;
    }

    Reply register_fd(const char *path, int fd)
    {
        g_autoptr(GUnixFDList) fds = g_unix_fd_list_new_from_array(&fd, 1);
        return call(path, "org.zuvo.Display1.Chardev", "Register", g_variant_new("(h)", 0), fds);
    }

    // A property as the peer reads it, printed.
    std::string prop(const char *path, const char *iface, const char *name)
    {
        Reply r = call(path, "org.freedesktop.DBus.Properties", "Get",
                       g_variant_new("(ss)", iface, name));
        if (!r.value) {
            return "error: " + r.error;
        }
        g_autoptr(GVariant) v = nullptr;
        g_variant_get(r.value, "(v)", &v);
        g_variant_unref(r.value);
        g_autofree char *s = g_variant_print(v, false);
        return s;
    }

    // The object paths the display's manager serves.
    std::vector<std::string> paths()
    {
        std::vector<std::string> out;
        GList *objects = g_dbus_object_manager_get_objects(G_DBUS_OBJECT_MANAGER(dd->server));
        for (GList *l = objects; l; l = l->next) {
            out.push_back(g_dbus_object_get_object_path(G_DBUS_OBJECT(l->data)));
        }
        g_list_free_full(objects, g_object_unref);
        return out;
    }

    bool exported(const std::string &path)
    {
        auto all = paths();
        return std::find(all.begin(), all.end(), path) != all.end();
    }

    bool in_use = false;
    DBusDisplay *dd = nullptr;
    GDBusConnection *peer = nullptr;
    std::vector<Chardev *> made;
};

TEST_F(DBusChardevTest, ExportedBeforeAndAfterTheDisplayUnderValidPaths)
{
    // Made before the display, then after it; an id with '-' and '.' and
    // one that is already a path element.
    chardev("dbus,id=c0,name=org.example.c0");
    chardev("dbus,id=my-dev.1,name=x");
    start_p2p();
    chardev("dbus,id=compat_monitor7,name=y");
    EXPECT_TRUE(exported("/org/zuvo/Display1/Chardev_c0"));
    EXPECT_TRUE(exported("/org/zuvo/Display1/Chardev_my_2ddev_2e1"));
    EXPECT_TRUE(exported("/org/zuvo/Display1/Chardev_compat_monitor7"));
    const char *c0 = "/org/zuvo/Display1/Chardev_c0";
    EXPECT_EQ(prop(c0, "org.zuvo.Display1.Chardev", "Name"), "'org.example.c0'");
    EXPECT_EQ(prop(c0, "org.zuvo.Display1.Chardev", "Interfaces"), "[]");
    EXPECT_EQ(prop(c0, "org.zuvo.Display1.Chardev", "Owner"), "''");

    // The escaped form of another id as an id of its own: the first keeps
    // its object.
    Chardev *late = chardev("dbus,id=my_2ddev_2e1,name=z");
    EXPECT_EQ(prop("/org/zuvo/Display1/Chardev_my_2ddev_2e1", "org.zuvo.Display1.Chardev", "Name"),
              "'x'");
    // A device that goes takes its object with it.
    object_unparent(OBJECT(late));
    made.pop_back();
    object_unparent(OBJECT(made[0]));
    made.erase(made.begin());
    EXPECT_FALSE(exported(c0));
    EXPECT_TRUE(exported("/org/zuvo/Display1/Chardev_my_2ddev_2e1"));
}

TEST_F(DBusChardevTest, OptionsAreChecked)
{
    Error *err = nullptr;
    EXPECT_EQ(chardev("dbus,id=c1", &err), nullptr);
    EXPECT_STREQ(error_get_pretty(err), "chardev: dbus: no name given");
    error_free(err);
    err = nullptr;
    EXPECT_EQ(chardev("dbus,id=c1,name=n,encoding=utf8", &err), nullptr);
    EXPECT_STREQ(error_get_pretty(err), "chardev 'c1' does not support encoding option");
    error_free(err);
}

TEST_F(DBusChardevTest, RegisterHandsTheSocketToTheDevice)
{
    start_p2p();
    Chardev *chr = chardev("dbus,id=c0,name=n");
    Owner o;
    ASSERT_TRUE(zuvo_chr_fe_init(&o.fe, chr, &error_abort));
    zuvo_chr_fe_set_handlers(
        &o.fe, [](void *) { return 4096; },
        [](void *opaque, const uint8_t *buf, int size) {
            static_cast<Owner *>(opaque)->got.append(reinterpret_cast<const char *>(buf), size);
        },
        [](void *opaque, ZUVOChrEvent event) {
            static_cast<Owner *>(opaque)->events.push_back(int(event));
        },
        nullptr, &o, nullptr, true);
    const char *path = "/org/zuvo/Display1/Chardev_c0";
    EXPECT_EQ(prop(path, "org.zuvo.Display1.Chardev", "FEOpened"), "true");

    // Without a client a break still reaches the front end.
    EXPECT_EQ(call(path, "org.zuvo.Display1.Chardev", "SendBreak", nullptr).error, "");
    ASSERT_FALSE(o.events.empty());
    EXPECT_EQ(o.events.back(), int(CHR_EVENT_BREAK));

    int before = zuvo_test_open_descriptors();
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    EXPECT_EQ(register_fd(path, sv[0]).error, "");
    close(sv[0]);
    EXPECT_EQ(prop(path, "org.zuvo.Display1.Chardev", "Owner"), "''"); // no bus: no unique name
    zuvo_test_pump_for();
    EXPECT_EQ(o.events.back(), int(CHR_EVENT_OPENED));
    // Both ways through the socket.
    ASSERT_EQ(write(sv[1], "hi", 2), 2);
    ASSERT_TRUE(zuvo_test_pump_until([&] { return o.got == "hi"; })) << o.got;
    zuvo_chr_fe_write_all(&o.fe, reinterpret_cast<const uint8_t *>("ok"), 2);
    char buf[8] = {};
    ASSERT_EQ(read(sv[1], buf, sizeof(buf)), 2);
    EXPECT_STREQ(buf, "ok");

    // A second client, a pipe, a datagram socket and a missing descriptor
    // are refused, and the emulator keeps none of them.
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    int dgram[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, dgram), 0);
    int second[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, second), 0);
    for (int fd : {second[0], p[0], dgram[0]}) {
        EXPECT_EQ(register_fd(path, fd).error, "Couldn't register FD!");
    }
    EXPECT_EQ(call(path, "org.zuvo.Display1.Chardev", "Register", g_variant_new("(h)", 3)).error,
              "Couldn't register FD!");
    for (int fd : {p[0], p[1], dgram[0], dgram[1], second[0], second[1]}) {
        close(fd);
    }
    // Ours, sv[1], and the device's end of the connected client.
    EXPECT_EQ(zuvo_test_open_descriptors(), before + 2);

    // The client leaves: the device is free for the next one.
    close(sv[1]);
    ASSERT_TRUE(zuvo_test_pump_until([&] { return o.events.back() == int(CHR_EVENT_CLOSED); }));
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    EXPECT_EQ(register_fd(path, sv[0]).error, "");
    close(sv[0]);
    close(sv[1]);
    zuvo_test_pump_for();
    zuvo_chr_fe_deinit(&o.fe, false);
}

TEST_F(DBusChardevTest, VirtualConsolesBecomeDBusDevices)
{
    // Without the D-Bus display a vc is a text console.
    Chardev *text = chardev("vc,id=plain");
    EXPECT_NE(object_dynamic_cast(OBJECT(text), TYPE_CHARDEV_VC), nullptr);

    zuvo_dbus_display_in_use = true;
    start_p2p();
    struct Row {
        const char *opts;
        const char *path;
        const char *name;
        const char *encoding;
    };
    static const Row rows[] = {
        {"vc,id=serial0", "Chardev_serial0", "'org.zuvo.console.serial.0'", "'utf8'"},
        {"vc,id=serial3,encoding=cp437", "Chardev_serial3", "'org.zuvo.console.serial.0'",
         "'cp437'"},
        {"vc,id=compat_monitor0", "Chardev_compat_monitor0", "'org.zuvo.monitor.hmp.0'", "'utf8'"},
        {"vc,id=vc7", "Chardev_vc7", "''", "'utf8'"},
        {"vc,id=serial1,name=chosen", "Chardev_serial1", "'chosen'", "'utf8'"},
    };
    for (const Row &row : rows) {
        Chardev *chr = chardev(row.opts);
        EXPECT_EQ(object_dynamic_cast(OBJECT(chr), TYPE_CHARDEV_VC), nullptr) << row.opts;
        EXPECT_NE(object_dynamic_cast(OBJECT(chr), TYPE_CHARDEV_DBUS_VC), nullptr) << row.opts;
        std::string path = std::string("/org/zuvo/Display1/") + row.path;
        EXPECT_EQ(prop(path.c_str(), "org.zuvo.Display1.Chardev", "Name"), row.name) << row.opts;
        EXPECT_EQ(prop(path.c_str(), "org.zuvo.Display1.Chardev.VCEncoding", "Encoding"),
                  row.encoding)
            << row.opts;
        EXPECT_EQ(prop(path.c_str(), "org.zuvo.Display1.Chardev", "Interfaces"),
                  "['org.zuvo.Display1.Chardev.VCEncoding']")
            << row.opts;
    }
    Error *err = nullptr;
    EXPECT_EQ(chardev("vc,id=bad,encoding=ebcdic", &err), nullptr);
    EXPECT_STREQ(error_get_pretty(err), "invalid parameter value: ebcdic");
    error_free(err);
    // No text console was made for any of them.
    int text_consoles = 0;
    for (unsigned int i = 0;; i++) {
        ZuvoConsole *con = zuvo_console_lookup_by_index(i);
        if (!con) {
            break;
        }
        text_consoles += object_dynamic_cast(OBJECT(con), TYPE_ZUVO_TEXT_CONSOLE) != nullptr;
    }
    EXPECT_EQ(text_consoles, 1); // the one made before
}
} // namespace

namespace
{
TEST_F(DBusChardevTest, RegisterAfterTheDeviceIsGoneKeepsNoDescriptor)
{
    start_p2p();
    const char *path = "/org/zuvo/Display1/Chardev_gone";
    int before = zuvo_test_open_descriptors();
    // Removed once the call is on its way, and removed before it is sent.
    for (bool in_flight : {true, false}) {
        Chardev *chr = chardev("dbus,id=gone,name=n");
        made.pop_back();
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        Reply r;
        if (in_flight) {
            g_autoptr(GUnixFDList) fds = g_unix_fd_list_new_from_array(&sv[0], 1);
            g_dbus_connection_call_with_unix_fd_list(
                peer, nullptr, path, "org.zuvo.Display1.Chardev", "Register",
                g_variant_new("(h)", 0), nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, fds, nullptr,
                reply_ready, &r);
            object_unparent(OBJECT(chr));
            ASSERT_TRUE(zuvo_test_pump_until([&] { return r.done; }));
        } else {
            object_unparent(OBJECT(chr));
            r = register_fd(path, sv[0]);
        }
        if (r.value) {
            g_variant_unref(r.value);
        }
        EXPECT_NE(r.error, "") << in_flight;
        close(sv[1]);
        zuvo_test_pump_for();
        EXPECT_EQ(zuvo_test_open_descriptors(), before) << in_flight;
    }
}
} // namespace
