// "chardev-socket" against real peers: kernel sockets of the test itself,
// socat, python3, python3-websockets and the telnet client.  Listening
// addresses, one client at a time, the filename texts, waiting, reconnection
// with its one error line, the telnet negotiation and filter, the WebSocket
// server, TLS (its credentials lookup, and its handshake step against a
// scripted session), yank, and the open's checks.
#include "socket-test-util.h"

#include "chardev/char-socket.h"
#include "crypto/tlssession-driver.h"
#include "io/channel-tls.h"
#include "io/channel-websock.h"
#include "test-util.h"
#include "util/yank.h"
#include "zapi/zapi-commands-yank.h"
#include "zom/object.h"
#include "zobject/zdict.h"

#include <deque>

namespace
{

// Devices made with create and sinks made with attach belong to the fixture and live until
// TearDown, so a test may stop at a failed assertion without cleaning up. Several devices in one
// test therefore need different ids.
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
        // Front ends are detached before their devices go away, so no device is destroyed with a
        // sink still attached. The false leaves the device itself to the loop below.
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
        // A failed create is recorded as a test failure and returned as null, so callers assert on
        // the result before using it. Only a device that exists is queued for removal; tests that
        // expect a refusal or remove the device themselves call chardev_test_create directly.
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
        // On the heap, so that the address known to the device stays the same until TearDown
        // detaches and deletes the sink.
        auto *sink = new TestSink;
        sink->room = room;
        sink->steady = steady;
        sink->attach(chr);
        sinks.push_back(sink);
        return sink;
    }

    static std::string filename(Chardev *chr)
    {
        // The returned text is copied into the std::string before g_autofree releases it.
        g_autofree char *f = zuvo_chr_get_filename(chr);
        return f;
    }

    // The port of the "addr" property.
    static int listen_port(Chardev *chr)
    {
        // The getter hands over a reference, and d merely points into addr, so the port is read
        // before the unref. An address without a port, such as a unix path, gives -1.
        ZObject *addr = object_property_get_zobject(OBJECT(chr), "addr", &error_abort);
        ZDict *d = zobject_to(ZDict, addr);
        int port = d && zdict_get_try_str(d, "port") ? atoi(zdict_get_try_str(d, "port")) : -1;
        zobject_unref(addr);
        return port;
    }

    // TLS credentials for ENDPOINT under /objects, as if created by the
    // user; the caller unparents them.
    static Object *add_tls_creds(const char *id, const char *endpoint)
    {
        // The child property takes its own reference, so after the unref below /objects holds the
        // only one. The pointer returned is therefore borrowed and good until the object is
        // unparented, and a count of 1 means that no device is using it.
        Object *obj = object_new("tls-creds-anon");
        object_property_set_str(obj, "endpoint", endpoint, &error_abort);
        object_property_add_child(object_get_objects_root(), id, obj);
        object_unref(obj);
        return obj;
    }

    // A client that sends HELLO is dropped before the device counts it
    // open, and the device goes back to waiting.
    static void expect_client_dropped(Chardev *chr, const TestSink &sink, const std::string &hello)
    {
        // The client must see end of file without having received a byte. The sink must have had
        // no event before the call either, since its whole event list is expected to be empty at
        // the end.
        int c = peer_tcp_connect("127.0.0.1", listen_port(chr));
        ASSERT_GE(c, 0);
        if (!hello.empty()) {
            peer_send(c, hello);
        }
        bool eof = false;
        EXPECT_EQ(peer_recv(c, 1, &eof), "");
        EXPECT_TRUE(eof);
        close(c);
        // The client may see the end of the connection before the device has finished its own
        // bookkeeping, so the state is waited for rather than read once.
        EXPECT_TRUE(pump_until(
            [&] { return SOCKET_CHARDEV(chr)->state == TCP_CHARDEV_STATE_DISCONNECTED; }));
        EXPECT_TRUE(sink.events.empty());
    }

    static void expect_wait_refused(Chardev *chr, const std::string &option)
    {
        // option is the word as the message spells it, which may differ from the option given to
        // the device: a device made with websocket=on is refused as "websock".
        Error *err = nullptr;
        EXPECT_EQ(zuvo_chr_wait_connected(chr, &err), -1);
        EXPECT_EQ(std::string(err ? error_get_pretty(err) : ""),
                  "'" + option + "' option is incompatible with waiting for connection completion");
        error_free(err);
    }

    std::vector<Chardev *> devices;
    std::vector<TestSink *> sinks;
};

// The message is compared in full, so a row fails if another check speaks up first.
struct ValidationRow {
    const char *options;
    const char *message;
};

TEST_F(SocketChardevTest, OpenChecksInOrder)
{
    // Something under /objects that is not TLS credentials, and credentials
    // for either end (placed there by hand: completing them needs a TLS
    // library).
    Object *other = object_new("container");
    // Like the credentials, this object is put into /objects by hand; it proves that finding an id
    // is not enough and that the object's type is checked too.
    object_property_add_child(object_get_objects_root(), "notcreds", other);
    object_unref(other);
    Object *cli = add_tls_creds("tlscli", "client");
    Object *srv = add_tls_creds("tlssrv", "server");

    // Some rows break two rules to pin the order. With path=/x and tls-creds=nope the lookup error
    // wins, although TLS over a unix path is refused as well, as the row with good server
    // credentials shows.
    const ValidationRow rows[] = {
        {"socket,id=v,path=/x,host=h,port=1",
         "None or one of 'path', 'fd' or 'host' option required."},
        {"socket,id=v,host=127.0.0.1", "chardev: socket: no port given"},
        {"socket,id=v,host=127.0.0.1,port=0,delay=on,nodelay=on",
         "'delay' and 'nodelay' are mutually exclusive"},
        {"socket,id=v,path=/x,tls-creds=nope", "No TLS credentials with id 'nope'"},
        {"socket,id=v,path=/x,tls-creds=notcreds",
         "Object with id 'notcreds' is not TLS credentials"},
        {"socket,id=v,host=127.0.0.1,port=0,server=on,wait=off,tls-creds=tlscli",
         "Expected TLS credentials for a server endpoint"},
        {"socket,id=v,host=127.0.0.1,port=1,tls-creds=tlssrv",
         "Expected TLS credentials for a client endpoint"},
        {"socket,id=v,fd=7,tls-creds=tlscli",
         "'tls_creds' option is incompatible with 'fd' address type as client"},
        {"socket,id=v,path=/x,server=on,wait=off,tls-creds=tlssrv",
         "'tls_creds' option is incompatible with 'unix' address type"},
        {"socket,id=v,fd=7,reconnect-ms=10",
         "'reconnect-ms' option is incompatible with 'fd' address type"},
        {"socket,id=v,path=/x,tls-authz=a", "'tls_authz' option requires 'tls_creds' option"},
        {"socket,id=v,host=127.0.0.1,port=0,server=on,wait=off,reconnect-ms=5",
         "'reconnect-ms' option is incompatible with socket in server listen mode"},
        {"socket,id=v,host=127.0.0.1,port=1,websocket=on", "Websocket client is not implemented"},
        {"socket,id=v,host=127.0.0.1,port=1,wait=off",
         "'wait' option is incompatible with socket in client connect mode"},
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
        // Nor a reference on credentials it looked up.
        EXPECT_EQ(cli->ref, 1u) << row.options;
        EXPECT_EQ(srv->ref, 1u) << row.options;
    }
    // The credentials are not known to TearDown, so they are removed here, once the rows have
    // shown that no device holds them.
    object_unparent(cli);
    object_unparent(srv);
    // After all the refusals the same id still works for a valid device.
    Chardev *ok = create("socket,id=v,host=127.0.0.1,port=0,server=on,wait=off");
    EXPECT_NE(ok, nullptr);
}

// left and right go around the host in the text of an open connection: empty for IPv4, brackets
// for IPv6. The disconnected text has no brackets for either family.
struct ListenRow {
    const char *host;
    int family;
    const char *left;
    const char *right;
};

TEST_F(SocketChardevTest, TcpServerServesOneClientAtATime)
{
    const ListenRow rows[] = {{"127.0.0.1", AF_INET, "", ""}, {"::1", AF_INET6, "[", "]"}};
    // Devices stay until TearDown, so each row gets an id of its own: srv0, then srv1.
    int n = 0;
    for (const auto &row : rows) {
        SCOPED_TRACE(row.host);
        std::string id = "srv" + std::to_string(n++);
        Chardev *chr =
            create("socket,id=" + id + ",host=" + row.host + ",port=0,server=on,wait=off");
        ASSERT_NE(chr, nullptr);
        SocketChardev *s = SOCKET_CHARDEV(chr);
        TestSink *sink = attach(chr);
        // A listening server without a client has nothing to report yet.
        EXPECT_TRUE(sink->events.empty());

        // Bound exactly where asked, on the port the system chose.
        ASSERT_EQ(zio_net_listener_nsioc(s->listener), 1u);
        // sockaddr_storage is large enough for both families; ss_family then decides how it is
        // read.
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
        // The device was given port 0, so the property must show the port really bound, which is
        // what the tests' clients connect to.
        EXPECT_EQ(listen_port(chr), port);
        // For IPv6 this gives "disconnected:tcp:::1:PORT,server=on", with the host as it was
        // typed.
        EXPECT_EQ(filename(chr), std::string("disconnected:tcp:") + row.host + ":" +
                                     std::to_string(port) + ",server=on");
        EXPECT_FALSE(object_property_get_bool(OBJECT(chr), "connected", &error_abort));

        int c1 = peer_tcp_connect(row.host, port);
        ASSERT_GE(c1, 0);
        ASSERT_TRUE(pump_until([&] { return has_event(*sink, CHR_EVENT_OPENED); }));
        EXPECT_TRUE(object_property_get_bool(OBJECT(chr), "connected", &error_abort));
        struct sockaddr_storage cs = {};
        // getsockname has overwritten len with the size of the previous address, so it is set
        // again.
        len = sizeof(cs);
        getsockname(c1, reinterpret_cast<struct sockaddr *>(&cs), &len);
        // The client's own port is what the device shows as the remote end, as in
        // "tcp:[::1]:P,server=on <-> [::1]:C" with P the listening port and C this one.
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
        // The length is 5, not sizeof(out), so the terminating NUL is not sent.
        EXPECT_EQ(zuvo_chr_write_all(chr, out, 5), 5);
        EXPECT_EQ(peer_recv(c1, 5), "world");

        // A second client is held in the backlog until the first leaves.
        int c2 = peer_tcp_connect(row.host, port);
        // The kernel completes the connection without an accept, so both the connect and the send
        // succeed while the device still ignores this client.
        ASSERT_GE(c2, 0);
        peer_send(c2, "second");
        // Nothing is supposed to happen, so there is no condition to wait for; the loop just runs
        // for 200 ms to give a wrong delivery its chance.
        pump_for(200);
        EXPECT_EQ(sink->input, "hello");
        close(c1);
        ASSERT_TRUE(pump_until([&] { return has_event(*sink, CHR_EVENT_CLOSED); }));
        // The sink's lists are never cleared, so the second opening is recognised by its count.
        // The input likewise grows to "hello" plus "second", 11 bytes.
        ASSERT_TRUE(pump_until([&] { return count_event(*sink, CHR_EVENT_OPENED) == 2; }));
        sink->poll_until(11);
        EXPECT_EQ(sink->input, "hellosecond");

        close(c2);
        ASSERT_TRUE(pump_until([&] { return count_event(*sink, CHR_EVENT_CLOSED) == 2; }));
        // Nobody connected: a write fails with EIO and raises nothing.
        size_t events = sink->events.size();
        // Cleared so that the EIO found below comes from this write.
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
    // A client without a reconnect interval has connected by the time create returns, so attaching
    // alone delivers the open event, with no turn of the loop in between.
    TestSink *csink = attach(cli);
    EXPECT_TRUE(has_event(*csink, CHR_EVENT_OPENED));
    // The server side accepts from the main loop, so here the loop has to run.
    ASSERT_TRUE(pump_until([&] { return has_event(*ssink, CHR_EVENT_OPENED); }));
    // Unix connections show no remote end, only the path.
    EXPECT_EQ(filename(srv), "unix:" + path + ",server=on");
    EXPECT_EQ(filename(cli), "unix:" + path);

    const uint8_t msg[] = "abc";
    EXPECT_EQ(zuvo_chr_write_all(cli, msg, 3), 3);
    ssink->poll_until(3);
    EXPECT_EQ(ssink->input, "abc");

    // A TCP client towards a listener of the test.
    int port = 0;
    int lfd = peer_tcp_listen(&port);
    ASSERT_GE(lfd, 0);
    Chardev *tcp = create("socket,id=tc,host=127.0.0.1,port=" + std::to_string(port));
    ASSERT_NE(tcp, nullptr);
    // The device connected during create, so the connection is already queued on the listener and
    // accept returns without help from the loop.
    int conn = accept(lfd, nullptr, nullptr);
    ASSERT_GE(conn, 0);
    struct sockaddr_in peer = {};
    socklen_t len = sizeof(peer);
    getpeername(conn, reinterpret_cast<struct sockaddr *>(&peer), &len);
    // On a client the left side is its own address, which the listener knows as the peer, and the
    // right side is the server.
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
    // On success the device takes over sv[0], which is why the closing loop at the end leaves that
    // descriptor out.
    EXPECT_EQ(zuvo_chr_add_client(none, sv[0]), 0);
    EXPECT_TRUE(has_event(*nsink, CHR_EVENT_OPENED));
    // Connected already: a second descriptor is refused and stays ours.
    int sv2[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv2), 0);
    EXPECT_EQ(zuvo_chr_add_client(none, sv2[0]), -1);
    // fcntl would return -1 for a closed descriptor, so getting the flag back proves that the
    // refusal neither closed nor changed it.
    EXPECT_EQ(fcntl(sv2[0], F_GETFD), FD_CLOEXEC);
    for (int fd : {sv[1], sv2[0], sv2[1]}) {
        close(fd);
    }
}

TEST_F(SocketChardevTest, WaitingServerBlocksUntilTheFirstClient)
{
    // The device waits for its client inside create, so the python3 client has to be running
    // before that and keeps retrying until the socket exists. It then holds its connection open
    // until its standard input ends.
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
    // Captured around create only, because the notice is printed while the open is waiting.
    testing::internal::CaptureStderr();
    // From the command line, a server waits unless told otherwise.
    Chardev *chr = create("socket,id=w,path=" + path + ",server=on");
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_NE(chr, nullptr);
    EXPECT_NE(err.find("ZUVO waiting for connection on: disconnected:unix:" + path + ",server=on"),
              std::string::npos)
        << err;
    // Already connected before any front end was attached and before the test turned the loop.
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
    // Nobody listens yet, but with a reconnect interval that does not fail the create: the device
    // keeps trying in the background.
    Chardev *chr = create("socket,id=rc,path=" + path + ",reconnect-ms=50");
    ASSERT_NE(chr, nullptr);
    TestSink *sink = attach(chr);
    // At 50 ms per interval this leaves time for about ten attempts.
    pump_for(500);
    std::string err = testing::internal::GetCapturedStderr();
    // Several attempts failed; one line says so.
    EXPECT_EQ(count_substr(err, "Unable to connect character device rc: "), 1) << err;

    TestPeer srv = TestPeer::spawn({"socat", "UNIX-LISTEN:" + path, "STDIO"});
    // The device must find the new server by itself; nothing but the passing of its timer leads to
    // the next attempt.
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
    // Makes sure that no socket file is left for the next attempts to find.
    unlink(path.c_str());
    ASSERT_TRUE(pump_until([&] { return has_event(*sink, CHR_EVENT_CLOSED); }));
    // Time for several more failures. The count of 1 shows that the connection in between allowed
    // one new report, and that the repeats after it stay quiet.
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
    // The timer exists only after the first attempt has failed, so its due time cannot be read
    // right after create.
    ASSERT_TRUE(pump_until([&] { return s->reconnect_timer != nullptr; }));
    testing::internal::GetCapturedStderr();
    // Both values are microseconds on the monotonic clock, so the difference is the time still to
    // run.
    gint64 due = g_source_get_ready_time(s->reconnect_timer) - g_get_monotonic_time();
    // The interval is expected to be held at 4294967295 ms. The 60000 ms taken off allow for the
    // time since the timer was set, and the factor 1000 turns milliseconds into microseconds. A
    // wrapped interval of 5 ms would leave at most 5000.
    EXPECT_GT(due, gint64(4294967295 - 60000) * 1000);
}

// greeting is what the server sends first, sent is what the client types including commands, and
// delivered is what may reach the front end. brk says whether a break event is expected.
struct TelnetRow {
    const char *mode;
    std::string greeting;
    std::string sent;
    std::string delivered;
    bool brk;
};

TEST_F(SocketChardevTest, TelnetNegotiatesAndFiltersCommands)
{
    // The lengths are given because the strings hold zero bytes. Literals are split where a letter
    // follows an escape, since \x01 followed by "ab" would be read as one longer number. In the
    // telnet row 13 bytes go in and 4 come out: 3 for DO ECHO, 3 for WILL BINARY and 2 for BREAK
    // vanish, and the doubled 0xff becomes one.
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
        // The greeting must be exact and come before anything else, as peer_recv starts with the
        // first byte on the connection.
        EXPECT_EQ(peer_recv(c, row.greeting.size()), row.greeting);
        ASSERT_TRUE(pump_until([&] { return has_event(*sink, CHR_EVENT_OPENED); }));
        // Only plain telnet has a prefix of its own; a tn3270 device is still shown as "tcp:".
        EXPECT_EQ(filename(chr).rfind(
                      std::string(row.mode == std::string("telnet") ? "telnet:" : "tcp:"), 0),
                  0u)
            << filename(chr);
        peer_send(c, row.sent);
        sink->poll_until(row.delivered.size());
        // poll_until stops at the expected size, so the loop runs a little longer to catch bytes
        // that should have been filtered out.
        pump_for(50);
        EXPECT_EQ(sink->input, row.delivered);
        // In the telnet row IAC BREAK becomes an event instead of data; the tn3270 row has no such
        // command and must raise none.
        EXPECT_EQ(has_event(*sink, CHR_EVENT_BREAK), row.brk);
        expect_wait_refused(chr, row.mode);
        close(c);
    }
}

TEST_F(SocketChardevTest, TelnetClientRepliesNeverReachTheFrontEnd)
{
    Chardev *chr = create("socket,id=tc,host=127.0.0.1,port=0,server=on,wait=off,telnet=on");
    ASSERT_NE(chr, nullptr);
    TestSink *sink = attach(chr);
    // A real telnet client answers the server's greeting by itself, which puts genuine negotiation
    // replies on the wire.
    TestPeer tel = TestPeer::spawn({"telnet", "127.0.0.1", std::to_string(listen_port(chr))});
    ASSERT_TRUE(pump_until([&] { return has_event(*sink, CHR_EVENT_OPENED); }));
    // Let the client answer the negotiation before typing.
    pump_for(300);
    ASSERT_EQ(write(tel.to, "hello\n", 6), 6);
    // Searches for the word instead of comparing the whole input, as the client may send its own
    // form of line end.
    ASSERT_TRUE(pump_until([&] { return sink->input.find("hello") != std::string::npos; }));
    pump_for(100);
    EXPECT_EQ(sink->input.find('\xff'), std::string::npos);
    // Position 0 means that nothing, not even a stray negotiation byte, came before the typed
    // text.
    EXPECT_EQ(sink->input.rfind("hello", 0), 0u) << sink->input;
    const uint8_t out[] = "banner\r\n";
    EXPECT_EQ(zuvo_chr_write_all(chr, out, 8), 8);
    std::string seen;
    // The client prints messages of its own and the banner may arrive in pieces, so output is
    // collected across calls. The poll has a timeout of 0 so that the predicate never blocks the
    // loop that drives the device.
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
    // The client would stay in its session, so it is ended by signal.
    tel.signal(SIGTERM);
    tel.reap();
}

TEST_F(SocketChardevTest, YankDropsTheConnection)
{
    Chardev *chr = create("socket,id=yk,host=127.0.0.1,port=0,server=on,wait=off");
    ASSERT_NE(chr, nullptr);
    TestSink *sink = attach(chr);
    int c = peer_tcp_connect("127.0.0.1", listen_port(chr));
    ASSERT_TRUE(pump_until([&] { return has_event(*sink, CHR_EVENT_OPENED); }));

    // A list of one entry built on the stack, naming the device by its id. The id field is not
    // const, hence the cast; it points at a literal that must not be written to.
    YankInstance inst = {};
    inst.type = YANK_INSTANCE_TYPE_CHARDEV;
    inst.u.chardev.id = const_cast<char *>("yk");
    YankInstanceList entry = {.next = nullptr, .value = &inst};
    zmp_yank(&entry, &error_abort);
    bool eof = false;
    // The client sees the end of the connection although neither it nor the front end closed
    // anything.
    peer_recv(c, 1, &eof);
    EXPECT_TRUE(eof);
    // The device notices the cut in its main loop and reports it like any other lost connection.
    ASSERT_TRUE(pump_until([&] { return has_event(*sink, CHR_EVENT_CLOSED); }));
    close(c);
    // Listening again for the next client.
    int c2 = peer_tcp_connect("127.0.0.1", listen_port(chr));
    // A second opening shows that the yank ended only the connection and left the listener
    // working.
    ASSERT_TRUE(pump_until([&] { return count_event(*sink, CHR_EVENT_OPENED) == 2; }));
    close(c2);
}

TEST_F(SocketChardevTest, OneByteFrontEndGetsEveryByteInOrder)
{
    Chardev *chr = create("socket,id=ob,host=127.0.0.1,port=0,server=on,wait=off");
    ASSERT_NE(chr, nullptr);
    // Steady room of 1: the front end can take a single byte at any time, so the 10000 bytes need
    // as many deliveries.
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
    // A larger chunk would mean that the device read more than the front end had offered to take.
    for (int size : sink->chunks) {
        ASSERT_EQ(size, 1);
    }

    // A front end that cannot take anything gets nothing, then all of it.
    sink->room = 0;
    peer_send(c, "later");
    // The bytes are in the socket by now, but with no room the device must leave them there.
    pump_for(100);
    EXPECT_EQ(sink->input.size(), data.size());
    sink->room = 2;
    // Tells the device that room has grown from 0. The five bytes then arrive in pieces of at most
    // two.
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

// ---- WebSocket ----------------------------------------------------------------------

const char kWsRequest[] = "GET / HTTP/1.1\r\n"
                          "Host: 127.0.0.1\r\n"
                          "Upgrade: websocket\r\n"
                          "Connection: Upgrade\r\n"
                          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                          "Sec-WebSocket-Version: 13\r\n"
                          "\r\n";

// Sends argv[2] (hex), prints "sent" and waits for a line on its input;
// then sends argv[3] (hex), shuts its sending side when argv[4] is "shut",
// prints the first line of the response ("eof" when none came) and leaves.
const char kPyRawHandshake[] = R"PY(
import socket, sys
s = socket.create_connection(('127.0.0.1', int(sys.argv[1])))
s.settimeout(30)
s.sendall(bytes.fromhex(sys.argv[2]))
print('sent', flush=True)
sys.stdin.readline()
s.sendall(bytes.fromhex(sys.argv[3]))
if sys.argv[4] == 'shut':
    s.shutdown(socket.SHUT_WR)
data = b''
while b'\r\n' not in data:
    chunk = s.recv(4096)
    if not chunk:
        break
    data += chunk
print(data.split(b'\r\n')[0].decode() if data else 'eof', flush=True)
s.close()
)PY";

std::string hex(const std::string &bytes)
{
    // Makes a request with its line ends into a plain argument, which the scripts turn back with
    // bytes.fromhex. The bytes are taken as unsigned char, so 0xff becomes "ff" and is not widened
    // as a negative number.
    std::string out;
    for (unsigned char c : bytes) {
        char b[3];
        snprintf(b, sizeof(b), "%02x", c);
        out += b;
    }
    return out;
}

// Bytes with every value, in a pattern both sides can compute.
std::string pattern(size_t n, unsigned mul, unsigned add)
{
    // The same formula as in the python3 client, cut to the low eight bits: pattern(n, 13, 5)
    // starts 5, 18, 31, and i = 20 gives 265, so 9. The multipliers used, 13 and 7, are odd, so
    // any 256 bytes in a row hold every value once.
    std::string out(n, '\0');
    for (size_t i = 0; i < n; i++) {
        out[i] = char((i * mul + add) & 0xff);
    }
    return out;
}

// The request needs at least two bytes, since run_ws_handshake_row holds back the last two. opens
// says whether the device should count a connection, which decides the events that are checked.
struct WsHandshakeRow {
    const char *what;
    std::string request;
    bool shut;          // the client stops sending after the request
    const char *status; // first line of the response
    bool opens;
};

// A raw client of a WebSocket server over ADDRESS_OPTIONS runs ROW: the
// device must not count the connection open before the handshake is
// through, and must wait for the next client after a refusal.
void run_ws_handshake_row(Chardev *chr, TestSink *sink, int port, const WsHandshakeRow &row)
{
    SCOPED_TRACE(row.what);
    SocketChardev *s = SOCKET_CHARDEV(chr);
    // The sink collects events over all rows, so each row compares with the counts at its start.
    int opened = count_event(*sink, CHR_EVENT_OPENED);
    int closed = count_event(*sink, CHR_EVENT_CLOSED);
    // For a complete request the two bytes held back are the line end of the blank line that
    // finishes the headers. Until they arrive the server cannot tell that the request is over, so
    // the handshake is sure to be pending.
    size_t cut = row.request.size() - 2;
    TestPeer py = TestPeer::spawn({"/usr/bin/python3", "-u", "-c", kPyRawHandshake,
                                   std::to_string(port), hex(row.request.substr(0, cut)),
                                   hex(row.request.substr(cut)), row.shut ? "shut" : "-"});
    ASSERT_EQ(peer_line(py.from), "sent");
    ASSERT_TRUE(pump_until([&] { return s->state == TCP_CHARDEV_STATE_CONNECTING; }));
    // Gives a connection that opens too early time to show itself before the state is checked
    // again.
    pump_for(100);
    EXPECT_EQ(s->state, TCP_CHARDEV_STATE_CONNECTING);
    EXPECT_EQ(count_event(*sink, CHR_EVENT_OPENED), opened);
    EXPECT_FALSE(object_property_get_bool(OBJECT(chr), "connected", &error_abort));

    // Lets the script out of its readline; it then sends the rest and, in the "shut" case, closes
    // its sending side.
    ASSERT_EQ(write(py.to, "go\n", 3), 3);
    EXPECT_EQ(peer_line(py.from), row.status);
    EXPECT_EQ(py.reap(), 0);
    if (row.opens) {
        // The script closes after reading the response, so an accepted connection is over soon
        // after. Waiting for the close event covers both, because the open has to come before it.
        EXPECT_TRUE(pump_until([&] { return count_event(*sink, CHR_EVENT_CLOSED) == closed + 1; }));
        EXPECT_EQ(count_event(*sink, CHR_EVENT_OPENED), opened + 1);
    } else {
        EXPECT_TRUE(pump_until([&] { return s->state == TCP_CHARDEV_STATE_DISCONNECTED; }));
        // A refused client must never have been visible to the front end, so late events are given
        // a moment to appear before the counts are compared.
        pump_for(50);
        EXPECT_EQ(count_event(*sink, CHR_EVENT_OPENED), opened);
        EXPECT_EQ(count_event(*sink, CHR_EVENT_CLOSED), closed);
    }
    // Either way the device ends up waiting again, which the next row depends on.
    EXPECT_EQ(s->state, TCP_CHARDEV_STATE_DISCONNECTED);
}

TEST_F(SocketChardevTest, WebsocketHandshakeComesBeforeTheOpenAndARefusalWaitsForTheNext)
{
    Chardev *chr = create("socket,id=wsh,host=127.0.0.1,port=0,server=on,wait=off,websocket=on");
    ASSERT_NE(chr, nullptr);
    TestSink *sink = attach(chr);
    int port = listen_port(chr);
    EXPECT_EQ(filename(chr),
              "disconnected:websocket:127.0.0.1:" + std::to_string(port) + ",server=on");

    std::string no_key = kWsRequest;
    // Cuts from the start of the key header to the start of the version header, which removes
    // exactly one line and leaves the rest valid.
    no_key.erase(no_key.find("Sec-WebSocket-Key"),
                 no_key.find("Sec-WebSocket-Version") - no_key.find("Sec-WebSocket-Key"));
    std::string other_path = kWsRequest;
    // Offset 4 is the single "/" after "GET ", so the request line becomes "GET /nope HTTP/1.1".
    other_path.replace(4, 1, "/nope");
    const WsHandshakeRow rows[] = {
        {"path", other_path, false, "HTTP/1.1 404 Not Found", false},
        {"no key", no_key, false, "HTTP/1.1 400 Bad Request", false},
        {"headers never end", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n", true, "eof", false},
        {"good, then the client leaves", kWsRequest, false, "HTTP/1.1 101 Switching Protocols",
         true},
        {"path again", other_path, false, "HTTP/1.1 404 Not Found", false},
    };
    // All rows use the same device, so a good handshake is tested after refusals and a refusal
    // after a good one.
    for (const auto &row : rows) {
        run_ws_handshake_row(chr, sink, port, row);
    }
    // No part of any request may leak through as data.
    EXPECT_EQ(sink->input, "");
    expect_wait_refused(chr, "websock");
}

TEST_F(SocketChardevTest, OnlyDevicesThatCanMoveTheirWatchesOfferAnotherContext)
{
    // A JSON monitor serves its device from its own thread when the device
    // offers that; a WebSocket's watches stay in the default main context,
    // and a multiplexer or hub has the watches of the devices below it.
    struct Row {
        const char *options;
        bool gcontext;
    } rows[] = {
        {"socket,id=gc-tcp,host=127.0.0.1,port=0,server=on,wait=off", true},
        {"socket,id=gc-ws,host=127.0.0.1,port=0,server=on,wait=off,websocket=on", false},
        {"socket,id=gc-tcp2,host=127.0.0.1,port=0,server=on,wait=off", true},
        {"socket,id=gc-mtcp,host=127.0.0.1,port=0,server=on,wait=off,mux=on", true},
        {"socket,id=gc-mws,host=127.0.0.1,port=0,server=on,wait=off,websocket=on,mux=on", false},
        {"null,id=gc-mnull,mux=on", false},
        {"hub,id=gc-hub,chardevs.0=gc-tcp,chardevs.1=gc-ws", false},
        {"hub,id=gc-hub2,chardevs.0=gc-tcp2", true},
    };
    // The order of the rows matters: a hub names devices that must exist already. gc-hub has a
    // WebSocket below it and so loses the feature, while gc-hub2 has only a plain TCP device and
    // keeps it. That one is a separate gc-tcp2, because gc-tcp is in the first hub.
    std::vector<Chardev *> made;
    for (const Row &r : rows) {
        Error *err = nullptr;
        Chardev *chr = chardev_test_create(r.options, &err);
        ASSERT_NE(chr, nullptr) << r.options << ": " << (err ? error_get_pretty(err) : "");
        EXPECT_EQ(zuvo_chr_has_feature(chr, ZUVO_CHAR_FEATURE_GCONTEXT), r.gcontext) << r.options;
        // Inserting at the front reverses the order, so the hubs are removed before the devices
        // they are built on. The fixture's create would remove them in the order of creation, so
        // it is not used here.
        made.insert(made.begin(), chr);
    }
    for (Chardev *chr : made) {
        object_unparent(OBJECT(chr));
    }
}

// Sends N_OUT pattern bytes in messages of 3000, expects N_IN bytes back
// and says whether they are the device's pattern, then closes.
const char kPyWsClient[] = R"PY(
import asyncio, sys, websockets
port, n_out, n_in = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
def pattern(n, mul, add):
    return bytes((i * mul + add) & 0xff for i in range(n))
async def main():
    async with websockets.connect('ws://127.0.0.1:%s/' % port, subprotocols=['binary'],
                                  max_size=None, compression=None, open_timeout=30,
                                  close_timeout=30) as ws:
        print('open', ws.subprotocol, flush=True)
        data = pattern(n_out, 13, 5)
        for at in range(0, n_out, 3000):
            await ws.send(data[at:at + 3000])
        got = b''
        while len(got) < n_in:
            got += await asyncio.wait_for(ws.recv(), 30)
        print('received', len(got), got == pattern(n_in, 7, 3), flush=True)
        await ws.close()
        print('close', ws.close_code, ws.close_reason, flush=True)
asyncio.run(main())
)PY";

TEST_F(SocketChardevTest, WebsocketsClientExchangesBytesUnchanged)
{
    Chardev *chr = create("socket,id=wsc,host=127.0.0.1,port=0,server=on,wait=off,websocket=on");
    ASSERT_NE(chr, nullptr);
    TestSink *sink = attach(chr);
    int port = listen_port(chr);
    // The script's arguments are from its own side, so kIn is passed as the number of bytes it
    // sends and kOut as the number it expects.
    constexpr size_t kIn = 10000, kOut = 20000; // the device's view
    TestPeer py =
        TestPeer::spawn({"/usr/bin/python3", "-u", "-c", kPyWsClient, std::to_string(port),
                         std::to_string(kIn), std::to_string(kOut)});
    // The client offers the subprotocol "binary" and must get it confirmed in the handshake.
    EXPECT_EQ(peer_line(py.from), "open binary");
    ASSERT_TRUE(pump_until([&] { return has_event(*sink, CHR_EVENT_OPENED); }));
    EXPECT_EQ(filename(chr).rfind(
                  "websocket:127.0.0.1:" + std::to_string(port) + ",server=on <-> 127.0.0.1:", 0),
              0u)
        << filename(chr);

    sink->poll_until(kIn);
    // The client sends four messages, three of 3000 bytes and one of 1000. The front end sees one
    // stream in which their boundaries leave no trace.
    EXPECT_EQ(sink->input, pattern(kIn, 13, 5));
    std::string out = pattern(kOut, 7, 3);
    EXPECT_EQ(zuvo_chr_write_all(chr, reinterpret_cast<const uint8_t *>(out.data()), int(kOut)),
              int(kOut));
    // The client joins what it receives until it has 20000 bytes, so the device may split its
    // output into messages as it likes. True is the script's own comparison with the pattern.
    EXPECT_EQ(peer_line(py.from), "received 20000 True");
    // The client's close ends the connection; its answer is the normal one.
    EXPECT_EQ(peer_line(py.from), "close 1000 peer requested close");
    EXPECT_EQ(py.reap(), 0);
    ASSERT_TRUE(pump_until([&] { return has_event(*sink, CHR_EVENT_CLOSED); }));
    EXPECT_EQ(count_event(*sink, CHR_EVENT_OPENED), 1);
    // The closing exchange is protocol, not data, so the input has not grown.
    EXPECT_EQ(sink->input.size(), kIn);
    // The remote end disappears from the text again and the listening address remains.
    EXPECT_EQ(filename(chr),
              "disconnected:websocket:127.0.0.1:" + std::to_string(port) + ",server=on");

    // Waiting for the next one.
    run_ws_handshake_row(chr, sink, port,
                         {"next", kWsRequest, false, "HTTP/1.1 101 Switching Protocols", true});
}

// Prints the first message the server sends (hex), then sends argv[2] (hex)
// and closes.
const char kPyWsGreeted[] = R"PY(
import asyncio, sys, websockets
async def main():
    async with websockets.connect('ws://127.0.0.1:%s/' % sys.argv[1], compression=None,
                                  open_timeout=30, close_timeout=30) as ws:
        print('greeting', (await asyncio.wait_for(ws.recv(), 30)).hex(), flush=True)
        await ws.send(bytes.fromhex(sys.argv[2]))
        await ws.close()
        print('close', ws.close_code, flush=True)
asyncio.run(main())
)PY";

TEST_F(SocketChardevTest, TelnetNegotiationRunsInsideTheWebsocket)
{
    Chardev *chr =
        create("socket,id=wst,host=127.0.0.1,port=0,server=on,wait=off,websocket=on,telnet=on");
    ASSERT_NE(chr, nullptr);
    TestSink *sink = attach(chr);
    // DO ECHO, then data with a doubled IAC.
    TestPeer py = TestPeer::spawn({"/usr/bin/python3", "-u", "-c", kPyWsGreeted,
                                   std::to_string(listen_port(chr)), "fffd016162ffff63"});
    // The same 12 bytes of greeting as for plain telnet, now carried in a WebSocket message
    // instead of raw on the connection.
    EXPECT_EQ(peer_line(py.from), "greeting fffb01fffb03fffb00fffd00");
    ASSERT_TRUE(pump_until([&] { return has_event(*sink, CHR_EVENT_OPENED); }));
    // With both options on, the telnet prefix is the one shown.
    EXPECT_EQ(filename(chr).rfind("telnet:127.0.0.1:", 0), 0u) << filename(chr);
    EXPECT_EQ(peer_line(py.from), "close 1000");
    EXPECT_EQ(py.reap(), 0);
    ASSERT_TRUE(pump_until([&] { return has_event(*sink, CHR_EVENT_CLOSED); }));
    // Of fffd01 6162 ffff 63 the command is dropped and the doubled 0xff is reduced to one,
    // leaving four bytes. The literal is split so that the c is not read as part of the escape.
    EXPECT_EQ(sink->input, "ab\xff"
                           "c");
}

// Keeps trying until the server at argv[1] listens, then sends "hi" in a
// binary message, waits for "ok" back and closes.
const char kPyWsUnix[] = R"PY(
import asyncio, sys, websockets
async def main():
    for i in range(2000):
        try:
            ws = await websockets.unix_connect(sys.argv[1], 'ws://localhost/', compression=None,
                                               open_timeout=30, close_timeout=30)
            break
        except OSError:
            await asyncio.sleep(0.01)
    await ws.send(b'hi')
    print('got', await asyncio.wait_for(ws.recv(), 30), flush=True)
    await ws.close()
    print('close', ws.close_code, flush=True)
asyncio.run(main())
)PY";

TEST_F(SocketChardevTest, WaitingWebsocketServerOpensAfterTheHandshake)
{
    std::string path = zuvo_test_tmpdir() + "/ws.sock";
    // Started before the device, because create blocks until a client has connected; the script
    // retries until the socket is there.
    TestPeer py = TestPeer::spawn({"/usr/bin/python3", "-u", "-c", kPyWsUnix, path});
    testing::internal::CaptureStderr();
    // The wait ends with the connection itself. The handshake needs the main loop, so create
    // returns with it still open.
    Chardev *chr = create("socket,id=wsw,path=" + path + ",server=on,websocket=on");
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_NE(chr, nullptr);
    EXPECT_NE(err.find("ZUVO waiting for connection on: disconnected:unix:" + path + ",server=on"),
              std::string::npos)
        << err;
    // The client is there, its handshake not yet answered.
    EXPECT_EQ(SOCKET_CHARDEV(chr)->state, TCP_CHARDEV_STATE_CONNECTING);
    TestSink *sink = attach(chr);
    // Attaching must not report an open that has not happened yet, unlike for a plain server that
    // has waited for its client.
    EXPECT_FALSE(has_event(*sink, CHR_EVENT_OPENED));
    // Turning the loop lets the device answer the handshake, and only that completes the open.
    ASSERT_TRUE(pump_until([&] { return has_event(*sink, CHR_EVENT_OPENED); }));
    sink->poll_until(2);
    EXPECT_EQ(sink->input, "hi");
    const uint8_t ok[] = "ok";
    EXPECT_EQ(zuvo_chr_write_all(chr, ok, 2), 2);
    EXPECT_EQ(peer_line(py.from), "got b'ok'");
    EXPECT_EQ(peer_line(py.from), "close 1000");
    EXPECT_EQ(py.reap(), 0);
    ASSERT_TRUE(pump_until([&] { return has_event(*sink, CHR_EVENT_CLOSED); }));
}

// ---- TLS ------------------------------------------------------------------------------

// A scripted TLS session whose records are the plaintext itself.  Its
// handshake returns the statuses of `steps` in turn; the step after one
// that waited for input (2) takes one byte, the peer's "hello", off the wire.
struct TlsScript {
    // Consumed from the front by scripted_handshake; an empty list stands for a handshake that
    // succeeds at once.
    std::deque<int> steps;
    bool deny = false; // refuse the peer's credentials
    // Counted by session_new, which also stores the names and the endpoint below. The endpoint
    // stays at -1 until a first session is made.
    int sessions = 0;
    std::string hostname, authzid;
    int endpoint = -1;
};
// Global because the driver's functions get no pointer to the test. SetUp resets it, so no script
// carries over.
TlsScript tls_script;

// hdr must stay first: session_new hands out its address, and scripted casts that address back to
// the whole object.
struct ScriptedSession {
    ZCryptoTLSSession hdr;
    ZCryptoTLSSessionWriteFunc write = nullptr;
    ZCryptoTLSSessionReadFunc read = nullptr;
    void *opaque = nullptr;
    bool waited = false;
};

// Valid only for sessions made by scripted_driver, as nothing checks the type.
ScriptedSession *scripted(ZCryptoTLSSession *s)
{
    return reinterpret_cast<ScriptedSession *>(s);
}

int scripted_handshake(ZCryptoTLSSession *sess, Error **errp)
{
    ScriptedSession *s = scripted(sess);
    // With steps {2, 0} the first call returns 2 and sets waited. The next call reads the peer's
    // byte, takes the 0 and reports the handshake as done.
    if (s->waited) {
        char hello;
        ssize_t got = s->read(&hello, 1, s->opaque, errp);
        if (got == ZCRYPTO_TLS_SESSION_ERR_BLOCK) {
            // Returns before a step is taken, so being called again without input does not use up
            // the script.
            return 2;
        }
        if (got != 1) {
            // End of file sets no error by itself, so one is made here; for a negative result errp
            // was already passed to the read callback.
            if (got == 0) {
                error_setg(errp, "scripted handshake: the peer left");
            }
            return -1;
        }
    }
    int status = 0;
    if (!tls_script.steps.empty()) {
        status = tls_script.steps.front();
        tls_script.steps.pop_front();
    }
    if (status < 0) {
        error_setg(errp, "scripted handshake failed");
    }
    // Only a status above 1 asks for input. 0 ends the handshake and a negative one fails it, so
    // neither makes a later call read a byte.
    s->waited = status > 1;
    return status;
}

// Writes and reads go unchanged to the callbacks of the channel below, so tests can send and
// compare plain bytes while the device runs its real TLS path.
const ZCryptoTLSSessionDriver scripted_driver = {
    .session_new = [](ZCryptoTLSCreds *, const char *hostname, const char *authzid,
                      ZCryptoTLSCredsEndpoint endpoint, Error **) -> ZCryptoTLSSession * {
        // Records what the device asked for. Absent names are stored as empty strings, so the
        // tests can compare them without a null check.
        tls_script.sessions++;
        tls_script.hostname = hostname ? hostname : "";
        tls_script.authzid = authzid ? authzid : "";
        tls_script.endpoint = endpoint;
        // The session belongs to the caller until session_free deletes it.
        return &(new ScriptedSession())->hdr;
    },
    .session_free = [](ZCryptoTLSSession *s) { delete scripted(s); },
    .check_credentials =
        [](ZCryptoTLSSession *, Error **errp) {
            // A separate step from the handshake, so a script can let the handshake succeed and
            // still have the peer refused.
            if (tls_script.deny) {
                error_setg(errp, "scripted credentials refused");
                return -1;
            }
            return 0;
        },
    .set_callbacks =
        [](ZCryptoTLSSession *sess, ZCryptoTLSSessionWriteFunc w, ZCryptoTLSSessionReadFunc r,
           void *opaque) {
            // handshake, read and write all depend on these pointers, so they must be set before
            // any of the three is called.
            scripted(sess)->write = w;
            scripted(sess)->read = r;
            scripted(sess)->opaque = opaque;
        },
    .write = [](ZCryptoTLSSession *sess, const char *buf, size_t len, Error **errp) -> ssize_t {
        return scripted(sess)->write(buf, len, scripted(sess)->opaque, errp);
    },
    .read = [](ZCryptoTLSSession *sess, char *buf, size_t len, Error **errp) -> ssize_t {
        return scripted(sess)->read(buf, len, scripted(sess)->opaque, errp);
    },
    .check_pending = [](ZCryptoTLSSession *) -> size_t { return 0; },
    .handshake = scripted_handshake,
    .bye = [](ZCryptoTLSSession *, Error **) { return 0; },
    .get_key_size = [](ZCryptoTLSSession *, Error **) { return 32; },
    .get_peer_name = [](ZCryptoTLSSession *) -> char * { return nullptr; },
    // Writes go straight through, so nothing is ever held back.
    .write_cork = [](ZCryptoTLSSession *) {},
    .write_uncork = [](ZCryptoTLSSession *, Error **) -> ssize_t { return 0; },
};

// Adds credentials for both ends to the socket fixture. No driver is installed here: tests that
// want a working handshake install scripted_driver themselves, and the others see a device without
// a TLS library.
class SocketTlsTest : public SocketChardevTest
{
  protected:
    void SetUp() override
    {
        // The base class goes first, as it initialises the types that the credentials are made
        // from.
        SocketChardevTest::SetUp();
        tls_script = {};
        srv_creds = add_tls_creds("tlssrv", "server");
        cli_creds = add_tls_creds("tlscli", "client");
    }
    void TearDown() override
    {
        // Devices must go first: they hold references on the credentials, and a live session is
        // still freed through the driver. Only then are the credentials removed and the driver
        // taken away.
        SocketChardevTest::TearDown();
        object_unparent(srv_creds);
        object_unparent(cli_creds);
        zcrypto_tls_session_set_driver(nullptr);
    }
    static std::string type_of(ZIOChannel *ioc) { return object_get_typename(OBJECT(ioc)); }

    Object *srv_creds = nullptr;
    Object *cli_creds = nullptr;
};

TEST_F(SocketTlsTest, WithoutATlsLibraryEachClientIsDroppedAndTheServerWaitsForTheNext)
{
    Chardev *chr = create("socket,id=nolib,host=127.0.0.1,port=0,server=on,wait=off,"
                          "tls-creds=tlssrv");
    ASSERT_NE(chr, nullptr);
    // The device holds the credentials it looked up.
    EXPECT_EQ(srv_creds->ref, 2u);
    TestSink *sink = attach(chr);
    // Two rounds, because the second succeeds only if the device went back to listening after
    // dropping the first client.
    for (int i = 0; i < 2; i++) {
        SCOPED_TRACE(i);
        expect_client_dropped(chr, *sink, "");
    }
    expect_wait_refused(chr, "tls-creds");
}

TEST_F(SocketTlsTest, WithoutATlsLibraryAClientConnectsAndDropsAtOnce)
{
    int port = 0;
    int lfd = peer_tcp_listen(&port);
    ASSERT_GE(lfd, 0);
    // The connect itself succeeds, so the open does; the TLS step then
    // drops the connection.
    Chardev *chr = create("socket,id=nolibc,host=127.0.0.1,port=" + std::to_string(port) +
                          ",tls-creds=tlscli");
    ASSERT_NE(chr, nullptr);
    EXPECT_EQ(SOCKET_CHARDEV(chr)->state, TCP_CHARDEV_STATE_DISCONNECTED);
    // The kernel had completed the connection before the device dropped it, so it is still there
    // to accept, followed by its end.
    int conn = accept(lfd, nullptr, nullptr);
    ASSERT_GE(conn, 0);
    bool eof = false;
    EXPECT_EQ(peer_recv(conn, 1, &eof), "");
    EXPECT_TRUE(eof);
    TestSink *sink = attach(chr);
    const uint8_t out[] = "x";
    errno = 0;
    // The device exists but has no connection, so a write fails just as on a server without a
    // client.
    EXPECT_EQ(zuvo_chr_write(chr, out, 1, false), -1);
    EXPECT_EQ(errno, EIO);
    // The connection was never counted as open, so there is neither an open nor a close to report,
    // even to a sink attached later.
    EXPECT_TRUE(sink->events.empty());
    close(conn);
    close(lfd);
}

TEST_F(SocketTlsTest, ServerOpensOnlyOnceTheHandshakeIsThrough)
{
    zcrypto_tls_session_set_driver(&scripted_driver);
    // One step that waits for the client's byte, then success, which leaves a pause in which the
    // device can be examined.
    tls_script.steps = {2, 0};
    Chardev *chr = create("socket,id=ts,host=127.0.0.1,port=0,server=on,wait=off,"
                          "tls-creds=tlssrv,tls-authz=authz0");
    ASSERT_NE(chr, nullptr);
    SocketChardev *s = SOCKET_CHARDEV(chr);
    TestSink *sink = attach(chr);
    int c = peer_tcp_connect("127.0.0.1", listen_port(chr));
    ASSERT_GE(c, 0);
    // The session is made as soon as the connection is accepted, before the client has sent
    // anything.
    ASSERT_TRUE(pump_until([&] { return tls_script.sessions == 1; }));
    EXPECT_EQ(tls_script.endpoint, ZCRYPTO_TLS_CREDS_ENDPOINT_SERVER);
    EXPECT_EQ(tls_script.authzid, "authz0");
    // A server has no host name to verify, so none is passed on; the name from tls-authz is.
    EXPECT_EQ(tls_script.hostname, "");
    ASSERT_NE(s->ioc, nullptr);
    // The TLS channel has already replaced the plain socket as the device's channel while its
    // handshake is still running.
    EXPECT_EQ(type_of(s->ioc), TYPE_ZIO_CHANNEL_TLS);
    EXPECT_STREQ(s->ioc->name, "chardev-tls-server-ts");
    pump_for(100);
    EXPECT_EQ(s->state, TCP_CHARDEV_STATE_CONNECTING);
    // The client is connected and the session exists, but the front end must not know of it yet.
    EXPECT_TRUE(sink->events.empty());

    peer_send(c, "H"); // the hello the handshake waits for
    ASSERT_TRUE(pump_until([&] { return has_event(*sink, CHR_EVENT_OPENED); }));
    // The explicit length of 6 keeps the trailing zero byte, which would otherwise end the string.
    std::string in("data\xff\x00", 6);
    peer_send(c, in);
    sink->poll_until(in.size());
    EXPECT_EQ(sink->input, in);
    const uint8_t out[] = "back";
    EXPECT_EQ(zuvo_chr_write_all(chr, out, 4), 4);
    EXPECT_EQ(peer_recv(c, 4), "back");
    close(c);
    ASSERT_TRUE(pump_until([&] { return has_event(*sink, CHR_EVENT_CLOSED); }));
}

// deny matters only once the steps have led to success, as in the last row, where the handshake
// itself returns 0.
struct TlsFailRow {
    const char *what;
    std::deque<int> steps;
    bool deny;
};

TEST_F(SocketTlsTest, FailedHandshakeDropsTheClientWithoutEvents)
{
    zcrypto_tls_session_set_driver(&scripted_driver);
    Chardev *chr = create("socket,id=tf,host=127.0.0.1,port=0,server=on,wait=off,"
                          "tls-creds=tlssrv");
    ASSERT_NE(chr, nullptr);
    TestSink *sink = attach(chr);
    const TlsFailRow rows[] = {
        {"handshake fails at once", {-1}, false},
        {"handshake fails after the hello", {2, -1}, false},
        {"peer's credentials refused", {0}, true},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        // Set before the client connects, since the session starts to consume the script as soon
        // as the connection is accepted.
        tls_script.steps = row.steps;
        tls_script.deny = row.deny;
        // The same sink serves all rows and its event list must still be empty after each, so no
        // failed client may have been reported.
        expect_client_dropped(chr, *sink, "H");
    }
    // The next client with a good handshake gets through.
    tls_script.steps = {0};
    tls_script.deny = false;
    int c = peer_tcp_connect("127.0.0.1", listen_port(chr));
    ASSERT_TRUE(pump_until([&] { return has_event(*sink, CHR_EVENT_OPENED); }));
    close(c);
}

TEST_F(SocketTlsTest, ClientNamesTheServerItConnectsTo)
{
    zcrypto_tls_session_set_driver(&scripted_driver);
    int port = 0;
    int lfd = peer_tcp_listen(&port);
    ASSERT_GE(lfd, 0);
    Chardev *chr =
        create("socket,id=tcl,host=127.0.0.1,port=" + std::to_string(port) + ",tls-creds=tlscli");
    ASSERT_NE(chr, nullptr);
    // For a client both the connect and the TLS step run inside create. The script is empty, so
    // the handshake succeeds in its first call and the open event is ready when the sink attaches.
    EXPECT_EQ(tls_script.sessions, 1);
    EXPECT_EQ(tls_script.endpoint, ZCRYPTO_TLS_CREDS_ENDPOINT_CLIENT);
    // The host from the options is handed to the session as the name to check the server against.
    EXPECT_EQ(tls_script.hostname, "127.0.0.1");
    EXPECT_EQ(tls_script.authzid, "");
    EXPECT_STREQ(SOCKET_CHARDEV(chr)->ioc->name, "chardev-tls-client-tcl");
    TestSink *sink = attach(chr);
    EXPECT_TRUE(has_event(*sink, CHR_EVENT_OPENED));
    // Accepting this late is fine, because the kernel finished the connection while it was queued
    // on the listener.
    int conn = accept(lfd, nullptr, nullptr);
    ASSERT_GE(conn, 0);
    const uint8_t out[] = "hi";
    EXPECT_EQ(zuvo_chr_write_all(chr, out, 2), 2);
    EXPECT_EQ(peer_recv(conn, 2), "hi");
    close(conn);
    close(lfd);
}

TEST_F(SocketTlsTest, WebsocketRunsInsideTls)
{
    zcrypto_tls_session_set_driver(&scripted_driver);
    Chardev *chr = create("socket,id=tw,host=127.0.0.1,port=0,server=on,wait=off,"
                          "websocket=on,tls-creds=tlssrv");
    ASSERT_NE(chr, nullptr);
    TestSink *sink = attach(chr);
    SocketChardev *s = SOCKET_CHARDEV(chr);
    int port = listen_port(chr);
    // The whole request goes out in the first part and the second is empty, so the device can open
    // before the script is told to go on. The response waits in the socket until the script reads
    // it.
    TestPeer py = TestPeer::spawn({"/usr/bin/python3", "-u", "-c", kPyRawHandshake,
                                   std::to_string(port), hex(kWsRequest), "", "-"});
    ASSERT_EQ(peer_line(py.from), "sent");
    ASSERT_TRUE(pump_until([&] { return has_event(*sink, CHR_EVENT_OPENED); }));
    EXPECT_EQ(tls_script.sessions, 1);
    // The layers are checked from the outside in: the device's channel is the WebSocket, its
    // master is the TLS channel, and the master of that is the plain socket. Data to the client is
    // framed first and encrypted after.
    ASSERT_EQ(type_of(s->ioc), TYPE_ZIO_CHANNEL_WEBSOCK);
    EXPECT_STREQ(s->ioc->name, "chardev-websocket-server-tw");
    EXPECT_EQ(type_of(ZIO_CHANNEL_WEBSOCK(s->ioc)->master), TYPE_ZIO_CHANNEL_TLS);
    EXPECT_EQ(ZIO_CHANNEL(s->sioc), ZIO_CHANNEL_TLS(ZIO_CHANNEL_WEBSOCK(s->ioc)->master)->master);
    ASSERT_EQ(write(py.to, "go\n", 3), 3);
    EXPECT_EQ(peer_line(py.from), "HTTP/1.1 101 Switching Protocols");
    EXPECT_EQ(py.reap(), 0);
    ASSERT_TRUE(pump_until([&] { return has_event(*sink, CHR_EVENT_CLOSED); }));
}

// options is appended to the common part. first must leave the handshake unfinished and rest would
// complete it, so a leftover watch would have something to react to.
struct HandshakeGoneRow {
    const char *options;
    std::string first, rest; // what the client sends before and after
};

TEST_F(SocketTlsTest, DeviceRemovedDuringAHandshakeClosesTheClient)
{
    zcrypto_tls_session_set_driver(&scripted_driver);
    std::string request = kWsRequest;
    const HandshakeGoneRow rows[] = {
        {"websocket=on", request.substr(0, 20), request.substr(20)},
        {"tls-creds=tlssrv", "", "H"},
        {"tls-creds=tlssrv,websocket=on", request.substr(0, 20), request.substr(20)},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.options);
        // A fresh script per row, because the row without TLS uses no step and an earlier row
        // leaves one behind.
        tls_script = {};
        tls_script.steps = {2, 0};
        Error *err = nullptr;
        // Not the fixture's create, since the device is removed inside the loop and TearDown must
        // not remove it again.
        Chardev *chr = chardev_test_create(
            std::string("socket,id=gone,host=127.0.0.1,port=0,server=on,wait=off,") + row.options,
            &err);
        ASSERT_NE(chr, nullptr) << error_get_pretty(err);
        SocketChardev *s = SOCKET_CHARDEV(chr);
        int c = peer_tcp_connect("127.0.0.1", listen_port(chr));
        ASSERT_GE(c, 0);
        if (!row.first.empty()) {
            peer_send(c, row.first);
        }
        ASSERT_TRUE(pump_until([&] { return s->state == TCP_CHARDEV_STATE_CONNECTING; }));
        pump_for(50);
        // The removal is only of interest in the middle of a handshake, so the row stops here if
        // the handshake has ended by itself.
        ASSERT_EQ(s->state, TCP_CHARDEV_STATE_CONNECTING);
        // s points into the device and must not be used from here on.
        object_unparent(OBJECT(chr));
        // Nothing of the device may run once it is gone.
        send(c, row.rest.data(), row.rest.size(), MSG_NOSIGNAL);
        bool eof = false;
        // The client gets no answer, just the end of the connection, so the removal closed the
        // socket although the handshake still had a watch on it.
        EXPECT_EQ(peer_recv(c, 1, &eof), "");
        EXPECT_TRUE(eof);
        // Turns the loop once more so that a source which outlived the device would fire here,
        // within this row.
        pump_for(50);
        close(c);
    }
}

} // namespace
