// "chardev-socket" against real peers: kernel sockets of the test itself,
// socat, python3 and the telnet client.  Listening addresses, one client at
// a time, the filename texts, waiting, reconnection with its one error line,
// the telnet negotiation and filter, yank, and the open's checks.
#include "socket-test-util.h"

#include "chardev/char-socket.h"
#include "test-util.h"
#include "util/yank.h"
#include "zapi/zapi-commands-yank.h"
#include "zom/object.h"
#include "zobject/zdict.h"

namespace
{

class SocketChardevTest : public testing::Test
{
  protected:
    void SetUp() override
    {
        chardev_test_init();
        bzl_lock();
    }
    void TearDown() override
    {
        for (auto *sink : sinks) {
            zuvo_chr_fe_deinit(&sink->fe, false);
            delete sink;
        }
        for (Chardev *chr : devices) {
            object_unparent(OBJECT(chr));
        }
        zuvo_opts_reset(&zuvo_chardev_opts);
        bzl_unlock();
    }

    Chardev *create(const std::string &text)
    {
        Error *err = nullptr;
        Chardev *chr = chardev_test_create(text, &err);
        EXPECT_EQ(err, nullptr) << text << ": " << (err ? error_get_pretty(err) : "");
        if (err) {
            error_free(err);
        }
        if (chr) {
            devices.push_back(chr);
        }
        return chr;
    }

    TestSink *attach(Chardev *chr, int room = 4096, bool steady = true)
    {
        auto *sink = new TestSink;
        sink->room = room;
        sink->steady = steady;
        sink->attach(chr);
        sinks.push_back(sink);
        return sink;
    }

    static std::string filename(Chardev *chr)
    {
        g_autofree char *f = zuvo_chr_get_filename(chr);
        return f;
    }

    // The port of the "addr" property.
    static int listen_port(Chardev *chr)
    {
        ZObject *addr = object_property_get_zobject(OBJECT(chr), "addr", &error_abort);
        ZDict *d = zobject_to(ZDict, addr);
        int port = d && zdict_get_try_str(d, "port") ? atoi(zdict_get_try_str(d, "port")) : -1;
        zobject_unref(addr);
        return port;
    }

    std::vector<Chardev *> devices;
    std::vector<TestSink *> sinks;
};

struct ValidationRow {
    const char *options;
    const char *message;
};

TEST_F(SocketChardevTest, OpenChecksInOrder)
{
    // Something under /objects that is not TLS credentials.
    Object *other = object_new("container");
    object_property_add_child(object_get_objects_root(), "notcreds", other);
    object_unref(other);

    const ValidationRow rows[] = {
        {"socket,id=v,path=/x,host=h,port=1",
         "None or one of 'path', 'fd' or 'host' option required."},
        {"socket,id=v,host=127.0.0.1", "chardev: socket: no port given"},
        {"socket,id=v,host=127.0.0.1,port=0,delay=on,nodelay=on",
         "'delay' and 'nodelay' are mutually exclusive"},
        {"socket,id=v,path=/x,tls-creds=nope", "No TLS credentials with id 'nope'"},
        {"socket,id=v,path=/x,tls-creds=notcreds",
         "Object with id 'notcreds' is not TLS credentials"},
        {"socket,id=v,fd=7,reconnect-ms=10",
         "'reconnect-ms' option is incompatible with 'fd' address type"},
        {"socket,id=v,path=/x,tls-authz=a", "'tls_authz' option requires 'tls_creds' option"},
        {"socket,id=v,host=127.0.0.1,port=0,server=on,wait=off,reconnect-ms=5",
         "'reconnect-ms' option is incompatible with socket in server listen mode"},
        {"socket,id=v,host=127.0.0.1,port=1,websocket=on", "Websocket client is not implemented"},
        {"socket,id=v,host=127.0.0.1,port=1,wait=off",
         "'wait' option is incompatible with socket in client connect mode"},
        {"socket,id=v,host=127.0.0.1,port=0,server=on,wait=off,websocket=on",
         "chardev 'v': the WebSocket server is not available in this build"},
    };
    for (const auto &row : rows) {
        Error *err = nullptr;
        Chardev *chr = chardev_test_create(row.options, &err);
        EXPECT_EQ(chr, nullptr) << row.options;
        ASSERT_NE(err, nullptr) << row.options;
        EXPECT_STREQ(error_get_pretty(err), row.message) << row.options;
        error_free(err);
        // A refused open leaves no yank instance behind: the id is free again.
        EXPECT_EQ(zuvo_chr_find("v"), nullptr);
    }
    Chardev *ok = create("socket,id=v,host=127.0.0.1,port=0,server=on,wait=off");
    EXPECT_NE(ok, nullptr);
}

struct ListenRow {
    const char *host;
    int family;
    const char *left;
    const char *right;
};

TEST_F(SocketChardevTest, TcpServerServesOneClientAtATime)
{
    const ListenRow rows[] = {{"127.0.0.1", AF_INET, "", ""}, {"::1", AF_INET6, "[", "]"}};
    int n = 0;
    for (const auto &row : rows) {
        SCOPED_TRACE(row.host);
        std::string id = "srv" + std::to_string(n++);
        Chardev *chr =
            create("socket,id=" + id + ",host=" + row.host + ",port=0,server=on,wait=off");
        ASSERT_NE(chr, nullptr);
        SocketChardev *s = SOCKET_CHARDEV(chr);
        TestSink *sink = attach(chr);
        EXPECT_TRUE(sink->events.empty());

        // Bound exactly where asked, on the port the system chose.
        ASSERT_EQ(zio_net_listener_nsioc(s->listener), 1u);
        struct sockaddr_storage ss = {};
        socklen_t len = sizeof(ss);
        ASSERT_EQ(getsockname(zio_net_listener_sioc(s->listener, 0)->fd,
                              reinterpret_cast<struct sockaddr *>(&ss), &len),
                  0);
        EXPECT_EQ(ss.ss_family, row.family);
        char host[64];
        int port;
        if (row.family == AF_INET) {
            auto *a = reinterpret_cast<struct sockaddr_in *>(&ss);
            inet_ntop(AF_INET, &a->sin_addr, host, sizeof(host));
            port = ntohs(a->sin_port);
        } else {
            auto *a = reinterpret_cast<struct sockaddr_in6 *>(&ss);
            inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof(host));
            port = ntohs(a->sin6_port);
        }
        EXPECT_STREQ(host, row.host);
        ASSERT_NE(port, 0);
        EXPECT_EQ(listen_port(chr), port);
        EXPECT_EQ(filename(chr), std::string("disconnected:tcp:") + row.host + ":" +
                                     std::to_string(port) + ",server=on");
        EXPECT_FALSE(object_property_get_bool(OBJECT(chr), "connected", &error_abort));

        int c1 = peer_tcp_connect(row.host, port);
        ASSERT_GE(c1, 0);
        ASSERT_TRUE(pump_until([&] { return has_event(*sink, CHR_EVENT_OPENED); }));
        EXPECT_TRUE(object_property_get_bool(OBJECT(chr), "connected", &error_abort));
        struct sockaddr_storage cs = {};
        len = sizeof(cs);
        getsockname(c1, reinterpret_cast<struct sockaddr *>(&cs), &len);
        int cport = row.family == AF_INET
                        ? ntohs(reinterpret_cast<struct sockaddr_in *>(&cs)->sin_port)
                        : ntohs(reinterpret_cast<struct sockaddr_in6 *>(&cs)->sin6_port);
        EXPECT_EQ(filename(chr), std::string("tcp:") + row.left + row.host + row.right + ":" +
                                     std::to_string(port) + ",server=on <-> " + row.left +
                                     row.host + row.right + ":" + std::to_string(cport));

        peer_send(c1, "hello");
        sink->poll_until(5);
        EXPECT_EQ(sink->input, "hello");
        const uint8_t out[] = "world";
        EXPECT_EQ(zuvo_chr_write_all(chr, out, 5), 5);
        EXPECT_EQ(peer_recv(c1, 5), "world");

        // A second client is held in the backlog until the first leaves.
        int c2 = peer_tcp_connect(row.host, port);
        ASSERT_GE(c2, 0);
        peer_send(c2, "second");
        pump_for(200);
        EXPECT_EQ(sink->input, "hello");
        close(c1);
        ASSERT_TRUE(pump_until([&] { return has_event(*sink, CHR_EVENT_CLOSED); }));
        ASSERT_TRUE(pump_until([&] { return count_event(*sink, CHR_EVENT_OPENED) == 2; }));
        sink->poll_until(11);
        EXPECT_EQ(sink->input, "hellosecond");

        close(c2);
        ASSERT_TRUE(pump_until([&] { return count_event(*sink, CHR_EVENT_CLOSED) == 2; }));
        // Nobody connected: a write fails with EIO and raises nothing.
        size_t events = sink->events.size();
        errno = 0;
        EXPECT_EQ(zuvo_chr_write(chr, out, 5, false), -1);
        EXPECT_EQ(errno, EIO);
        EXPECT_EQ(sink->events.size(), events);
    }
}

TEST_F(SocketChardevTest, UnixAndClientFilenames)
{
    std::string path = zuvo_test_tmpdir() + "/srv.sock";
    Chardev *srv = create("socket,id=us,path=" + path + ",server=on,wait=off");
    ASSERT_NE(srv, nullptr);
    TestSink *ssink = attach(srv);
    EXPECT_EQ(filename(srv), "disconnected:unix:" + path + ",server=on");

    // A client device connecting to that server.
    Chardev *cli = create("socket,id=uc,path=" + path);
    ASSERT_NE(cli, nullptr);
    TestSink *csink = attach(cli);
    EXPECT_TRUE(has_event(*csink, CHR_EVENT_OPENED));
    ASSERT_TRUE(pump_until([&] { return has_event(*ssink, CHR_EVENT_OPENED); }));
    EXPECT_EQ(filename(srv), "unix:" + path + ",server=on");
    EXPECT_EQ(filename(cli), "unix:" + path);

    const uint8_t msg[] = "abc";
    EXPECT_EQ(zuvo_chr_write_all(cli, msg, 3), 3);
    ssink->poll_until(3);
    EXPECT_EQ(ssink->input, "abc");

    // A TCP client towards a listener of the test.
    int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(lfd, reinterpret_cast<struct sockaddr *>(&a), sizeof(a)), 0);
    ASSERT_EQ(listen(lfd, 1), 0);
    socklen_t len = sizeof(a);
    getsockname(lfd, reinterpret_cast<struct sockaddr *>(&a), &len);
    int port = ntohs(a.sin_port);
    Chardev *tcp = create("socket,id=tc,host=127.0.0.1,port=" + std::to_string(port));
    ASSERT_NE(tcp, nullptr);
    int conn = accept(lfd, nullptr, nullptr);
    ASSERT_GE(conn, 0);
    struct sockaddr_in peer = {};
    len = sizeof(peer);
    getpeername(conn, reinterpret_cast<struct sockaddr *>(&peer), &len);
    EXPECT_EQ(filename(tcp), "tcp:127.0.0.1:" + std::to_string(ntohs(peer.sin_port)) +
                                 " <-> 127.0.0.1:" + std::to_string(port));
    close(conn);
    close(lfd);

    // A device without any address only takes clients handed to it.
    Chardev *none = create("socket,id=nf,server=on,wait=off");
    ASSERT_NE(none, nullptr);
    EXPECT_EQ(filename(none), "disconnected:fd:,server=on");
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    TestSink *nsink = attach(none);
    EXPECT_EQ(zuvo_chr_add_client(none, sv[0]), 0);
    EXPECT_TRUE(has_event(*nsink, CHR_EVENT_OPENED));
    // Connected already: a second descriptor is refused and stays ours.
    int sv2[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv2), 0);
    EXPECT_EQ(zuvo_chr_add_client(none, sv2[0]), -1);
    EXPECT_EQ(fcntl(sv2[0], F_GETFD), FD_CLOEXEC);
    for (int fd : {sv[1], sv2[0], sv2[1]}) {
        close(fd);
    }
}

TEST_F(SocketChardevTest, WaitingServerBlocksUntilTheFirstClient)
{
    std::string path = zuvo_test_tmpdir() + "/wait.sock";
    // python3 keeps trying until the server listens, then sends one line.
    TestPeer py = TestPeer::spawn({"python3", "-c",
                                   "import socket,sys,time\n"
                                   "for i in range(2000):\n"
                                   "    s=socket.socket(socket.AF_UNIX)\n"
                                   "    try:\n"
                                   "        s.connect(sys.argv[1]); break\n"
                                   "    except OSError:\n"
                                   "        s.close(); time.sleep(0.01)\n"
                                   "s.sendall(b'hi'); sys.stdin.read()\n",
                                   path});
    testing::internal::CaptureStderr();
    // From the command line, a server waits unless told otherwise.
    Chardev *chr = create("socket,id=w,path=" + path + ",server=on");
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_NE(chr, nullptr);
    EXPECT_NE(err.find("ZUVO waiting for connection on: disconnected:unix:" + path + ",server=on"),
              std::string::npos)
        << err;
    EXPECT_TRUE(object_property_get_bool(OBJECT(chr), "connected", &error_abort));
    TestSink *sink = attach(chr);
    // The open happened before anybody listened; the owner still sees it.
    EXPECT_TRUE(has_event(*sink, CHR_EVENT_OPENED));
    sink->poll_until(2);
    EXPECT_EQ(sink->input, "hi");
    EXPECT_EQ(py.reap(), 0);
}

TEST_F(SocketChardevTest, ReconnectReportsOnceAndComesBack)
{
    std::string path = zuvo_test_tmpdir() + "/rc.sock";
    testing::internal::CaptureStderr();
    Chardev *chr = create("socket,id=rc,path=" + path + ",reconnect-ms=50");
    ASSERT_NE(chr, nullptr);
    TestSink *sink = attach(chr);
    pump_for(500);
    std::string err = testing::internal::GetCapturedStderr();
    // Several attempts failed; one line says so.
    EXPECT_EQ(count_substr(err, "Unable to connect character device rc: "), 1) << err;

    TestPeer srv = TestPeer::spawn({"socat", "UNIX-LISTEN:" + path, "STDIO"});
    ASSERT_TRUE(pump_until([&] { return has_event(*sink, CHR_EVENT_OPENED); }));
    const uint8_t ping[] = "ping";
    EXPECT_EQ(zuvo_chr_write_all(chr, ping, 4), 4);
    char buf[4];
    ASSERT_EQ(read(srv.from, buf, 4), 4);
    EXPECT_EQ(std::string(buf, 4), "ping");
    ASSERT_EQ(write(srv.to, "pong", 4), 4);
    sink->poll_until(4);
    EXPECT_EQ(sink->input, "pong");

    // The server goes away: the loss is seen and the next failure reported.
    testing::internal::CaptureStderr();
    srv.reap();
    unlink(path.c_str());
    ASSERT_TRUE(pump_until([&] { return has_event(*sink, CHR_EVENT_CLOSED); }));
    pump_for(400);
    err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(count_substr(err, "Unable to connect character device rc: "), 1) << err;
}

TEST_F(SocketChardevTest, LongReconnectIntervalIsClampedNotWrapped)
{
    std::string path = zuvo_test_tmpdir() + "/none.sock";
    testing::internal::CaptureStderr();
    // 2^32 + 5 milliseconds: wrapped to 32 bits it would be 5.
    Chardev *chr = create("socket,id=lr,path=" + path + ",reconnect-ms=4294967301");
    ASSERT_NE(chr, nullptr);
    SocketChardev *s = SOCKET_CHARDEV(chr);
    ASSERT_TRUE(pump_until([&] { return s->reconnect_timer != nullptr; }));
    testing::internal::GetCapturedStderr();
    gint64 due = g_source_get_ready_time(s->reconnect_timer) - g_get_monotonic_time();
    EXPECT_GT(due, gint64(4294967295 - 60000) * 1000);
}

struct TelnetRow {
    const char *mode;
    std::string greeting;
    std::string sent;
    std::string delivered;
    bool brk;
};

TEST_F(SocketChardevTest, TelnetNegotiatesAndFiltersCommands)
{
    const TelnetRow rows[] = {
        {"telnet", std::string("\xff\xfb\x01\xff\xfb\x03\xff\xfb\x00\xff\xfd\x00", 12),
         // DO ECHO, data, IAC IAC, WILL BINARY, IAC BREAK, data.
         std::string("\xff\xfd\x01"
                     "ab\xff\xff\xff\xfb\x00\xff\xf3"
                     "c",
                     13),
         std::string("ab\xff"
                     "c",
                     4),
         true},
        {"tn3270",
         std::string("\xff\xfd\x19\xff\xfb\x19\xff\xfd\x00\xff\xfb\x00\xff\xfd\x18\xff\xfa\x18"
                     "\x01\xff\xf0",
                     21),
         // EOR stays as two bytes, NOP goes, SB/SE stay.
         std::string("x\xff\xefy\xff\xf1z\xff\xfa\xff\xf0", 11),
         std::string("x\xff\xefyz\xff\xfa\xff\xf0", 9), false},
    };
    int n = 0;
    for (const auto &row : rows) {
        SCOPED_TRACE(row.mode);
        std::string id = "tel" + std::to_string(n++);
        Chardev *chr = create("socket,id=" + id + ",host=127.0.0.1,port=0,server=on,wait=off," +
                              row.mode + "=on");
        ASSERT_NE(chr, nullptr);
        TestSink *sink = attach(chr);
        int c = peer_tcp_connect("127.0.0.1", listen_port(chr));
        ASSERT_GE(c, 0);
        EXPECT_EQ(peer_recv(c, row.greeting.size()), row.greeting);
        ASSERT_TRUE(pump_until([&] { return has_event(*sink, CHR_EVENT_OPENED); }));
        EXPECT_EQ(filename(chr).rfind(
                      std::string(row.mode == std::string("telnet") ? "telnet:" : "tcp:"), 0),
                  0u)
            << filename(chr);
        peer_send(c, row.sent);
        sink->poll_until(row.delivered.size());
        pump_for(50);
        EXPECT_EQ(sink->input, row.delivered);
        EXPECT_EQ(has_event(*sink, CHR_EVENT_BREAK), row.brk);
        Error *err = nullptr;
        EXPECT_EQ(zuvo_chr_wait_connected(chr, &err), -1);
        ASSERT_NE(err, nullptr);
        EXPECT_EQ(std::string(error_get_pretty(err)),
                  std::string("'") + row.mode +
                      "' option is incompatible with waiting for connection completion");
        error_free(err);
        close(c);
    }
}

TEST_F(SocketChardevTest, TelnetClientRepliesNeverReachTheFrontEnd)
{
    Chardev *chr = create("socket,id=tc,host=127.0.0.1,port=0,server=on,wait=off,telnet=on");
    ASSERT_NE(chr, nullptr);
    TestSink *sink = attach(chr);
    TestPeer tel = TestPeer::spawn({"telnet", "127.0.0.1", std::to_string(listen_port(chr))});
    ASSERT_TRUE(pump_until([&] { return has_event(*sink, CHR_EVENT_OPENED); }));
    // Let the client answer the negotiation before typing.
    pump_for(300);
    ASSERT_EQ(write(tel.to, "hello\n", 6), 6);
    ASSERT_TRUE(pump_until([&] { return sink->input.find("hello") != std::string::npos; }));
    pump_for(100);
    EXPECT_EQ(sink->input.find('\xff'), std::string::npos);
    EXPECT_EQ(sink->input.rfind("hello", 0), 0u) << sink->input;
    const uint8_t out[] = "banner\r\n";
    EXPECT_EQ(zuvo_chr_write_all(chr, out, 8), 8);
    std::string seen;
    ASSERT_TRUE(pump_until([&] {
        char buf[256];
        struct pollfd p = {.fd = tel.from, .events = POLLIN, .revents = 0};
        if (poll(&p, 1, 0) > 0) {
            ssize_t got = read(tel.from, buf, sizeof(buf));
            if (got > 0) {
                seen.append(buf, size_t(got));
            }
        }
        return seen.find("banner") != std::string::npos;
    }));
    kill(tel.pid, SIGTERM);
    tel.reap();
}

TEST_F(SocketChardevTest, YankDropsTheConnection)
{
    Chardev *chr = create("socket,id=yk,host=127.0.0.1,port=0,server=on,wait=off");
    ASSERT_NE(chr, nullptr);
    TestSink *sink = attach(chr);
    int c = peer_tcp_connect("127.0.0.1", listen_port(chr));
    ASSERT_TRUE(pump_until([&] { return has_event(*sink, CHR_EVENT_OPENED); }));

    YankInstance inst = {};
    inst.type = YANK_INSTANCE_TYPE_CHARDEV;
    inst.u.chardev.id = const_cast<char *>("yk");
    YankInstanceList entry = {.next = nullptr, .value = &inst};
    zmp_yank(&entry, &error_abort);
    bool eof = false;
    peer_recv(c, 1, &eof);
    EXPECT_TRUE(eof);
    ASSERT_TRUE(pump_until([&] { return has_event(*sink, CHR_EVENT_CLOSED); }));
    close(c);
    // Listening again for the next client.
    int c2 = peer_tcp_connect("127.0.0.1", listen_port(chr));
    ASSERT_TRUE(pump_until([&] { return count_event(*sink, CHR_EVENT_OPENED) == 2; }));
    close(c2);
}

TEST_F(SocketChardevTest, OneByteFrontEndGetsEveryByteInOrder)
{
    Chardev *chr = create("socket,id=ob,host=127.0.0.1,port=0,server=on,wait=off");
    ASSERT_NE(chr, nullptr);
    TestSink *sink = attach(chr, 1, true);
    int c = peer_tcp_connect("127.0.0.1", listen_port(chr));
    ASSERT_TRUE(pump_until([&] { return has_event(*sink, CHR_EVENT_OPENED); }));
    std::string data;
    for (int i = 0; i < 10000; i++) {
        data.push_back(char('a' + i % 26));
    }
    peer_send(c, data);
    sink->poll_until(data.size());
    EXPECT_EQ(sink->input, data);
    for (int size : sink->chunks) {
        ASSERT_EQ(size, 1);
    }

    // A front end that cannot take anything gets nothing, then all of it.
    sink->room = 0;
    peer_send(c, "later");
    pump_for(100);
    EXPECT_EQ(sink->input.size(), data.size());
    sink->room = 2;
    zuvo_chr_fe_accept_input(&sink->fe);
    sink->poll_until(data.size() + 5);
    EXPECT_EQ(sink->input, data + "later");

    // No byte reaches a front end that removed its handlers.
    zuvo_chr_fe_set_handlers(&sink->fe, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, true);
    peer_send(c, "gone");
    pump_for(100);
    EXPECT_EQ(sink->input, data + "later");
    close(c);
}

} // namespace
