// Socket addresses: the textual syntax, printing, and listen/connect/accept
// for inet and unix addresses with a real peer (a thread, or python3).
#include "util/osdep.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <thread>

#include "util/atomic.h"
#include "util/error.h"
#include "util/option.h"
#include "util/sockets.h"
#include "zapi/visitor.h"
#include "zapi/zapi-visit-sockets.h"
#include "zapi/zobject-input-visitor.h"
#include "zobject/json-parser.h"
#include "zobject/zobject.h"
#include "test-util.h"

namespace {

// Checks the way from address text to SocketAddress and back, then uses such addresses for real
// sockets: a listener on port 0 or on a path, its actual address read back with
// socket_local_address, and a client on a thread or in a python3 process that sends bytes to it.
// Error paths are pinned by their messages. ErrorText owns the Error that a call stores through
// &e.err and frees it at scope end; a test that goes on to another expected failure takes a fresh
// one, so the text it reads belongs to that call.
struct ErrorText {
    Error *err = nullptr;
    ~ErrorText() { error_free(err); }
    std::string text() const { return err ? error_get_pretty(err) : ""; }
};

// The returned std::string is built from u before g_autofree releases it. socket_uri therefore has
// to return a string for whatever type it meets, not null.
std::string uri(SocketAddress *a)
{
    g_autofree char *u = socket_uri(a);
    return u;
}

TEST(SocketParse, Table)
{
    // Accepted rows give the printed form, which adds "tcp:" where it was left out and drops the
    // brackets of an IPv6 host, so "[::1]:4444" becomes "tcp:::1:4444". The refused numbers sit at
    // the edges: 65536 is one past the highest port, 4294967296 is 2^32, one past what 32 bits
    // hold, and 18446744073709551615 still fits 64 bits but not 32.
    struct Case {
        const char *text;
        const char *uri; // null: refused with ERROR
        const char *error;
    } cases[] = {
        {"tcp:localhost:4444", "tcp:localhost:4444", nullptr},
        {"localhost:4444", "tcp:localhost:4444", nullptr},
        {":4444", "tcp::4444", nullptr},
        {"[::1]:4444,ipv6=on", "tcp:::1:4444", nullptr},
        {"addr=[::1]:4444,ipv6=on", "tcp:::1:4444", nullptr},
        {"localhost:http", "tcp:localhost:http", nullptr},
        {"unix:/tmp/x.sock", "unix:/tmp/x.sock", nullptr},
        {"fd:monitor-fd", "fd:monitor-fd", nullptr},
        {"[::1]", nullptr, "error parsing IPv6 address '[::1]'"},
        {"[]:80", nullptr, "error parsing IPv6 address '[]:80'"},
        {"[::1]:", nullptr, "error parsing IPv6 address '[::1]:'"},
        {"localhost", nullptr, "error parsing address 'localhost'"},
        {"localhost:", nullptr, "error parsing address 'localhost:'"},
        {"unix:", nullptr, "invalid Unix socket address"},
        {"fd:", nullptr, "invalid file descriptor address"},
        {"vsock:3:1234", nullptr, "socket family AF_VSOCK unsupported"},
        {"localhost:4444,to=70000", nullptr, "Port range end '70000' is above 65535"},
        {"localhost:4444,to=65536", nullptr, "Port range end '65536' is above 65535"},
        {"localhost:4444,keep-alive-count=4294967296", nullptr,
         "Value '4294967296' is too large for parameter 'keep-alive-count'"},
        {"localhost:4444,keep-alive-idle=4294967296", nullptr,
         "Value '4294967296' is too large for parameter 'keep-alive-idle'"},
        {"localhost:4444,keep-alive-interval=18446744073709551615", nullptr,
         "Value '18446744073709551615' is too large for parameter 'keep-alive-interval'"},
    };
    for (const Case &c : cases) {
        ErrorText e;
        SocketAddress *a = socket_parse(c.text, &e.err);
        if (c.uri) {
            ASSERT_NE(a, nullptr) << c.text << ": " << e.text();
            EXPECT_EQ(uri(a), c.uri) << c.text;
            zapi_free_SocketAddress(a);
        } else {
            EXPECT_EQ(a, nullptr) << c.text;
            EXPECT_EQ(e.text(), c.error) << c.text;
        }
    }
}

TEST(SocketParse, InetOptions)
{
    InetSocketAddress a = {};
    ErrorText e;
    ASSERT_EQ(inet_parse(&a, "[::1]:4444,ipv6=on,to=4450,numeric=on,keep-alive=on,"
                             "keep-alive-count=3,keep-alive-idle=30,keep-alive-interval=5",
                         &e.err),
              0)
        << e.text();
    EXPECT_STREQ(a.host, "::1");
    EXPECT_STREQ(a.port, "4444");
    // The has_ flags tell an option that was left out from one set to off: ipv4 was not given, so
    // has_ipv4 stays false.
    EXPECT_TRUE(a.has_ipv6 && a.ipv6);
    EXPECT_FALSE(a.has_ipv4);
    EXPECT_TRUE(a.has_to);
    EXPECT_EQ(a.to, 4450);
    EXPECT_TRUE(a.has_numeric && a.numeric);
    EXPECT_TRUE(a.has_keep_alive && a.keep_alive);
    EXPECT_EQ(a.keep_alive_count, 3u);
    EXPECT_EQ(a.keep_alive_idle, 30u);
    EXPECT_EQ(a.keep_alive_interval, 5u);
    // host and port belong to the caller. They go before the second inet_parse, which fills the
    // same struct and would lose the old pointers.
    g_free(a.host);
    g_free(a.port);
    // The highest values still accepted: port 65535, and 4294967295 = 2^32 - 1, one below the
    // value the table refuses. An end equal to the port is a range of one.
    ASSERT_EQ(inet_parse(&a, "host:65535,to=65535,keep-alive-idle=4294967295", &e.err), 0);
    EXPECT_EQ(a.to, 65535);
    EXPECT_TRUE(a.has_keep_alive_idle);
    EXPECT_EQ(a.keep_alive_idle, 4294967295u);
    g_free(a.host);
    g_free(a.port);
    EXPECT_EQ(inet_parse(&a, ",ipv4=on", &e.err), -1);
    EXPECT_EQ(e.text(), "error parsing address ''");
}

// Connects and resolutions parse addresses on worker threads: two threads
// parsing at once must each get exactly their own result, and neither may
// touch the process-wide option group (the main thread watches it).
TEST(SocketParse, TwoThreadsParseAtOnce)
{
    constexpr int kParses = 100000;
    auto parse_many = [](const char *host, int base, int *failures, bool *done) {
        for (int i = 0; i < kParses; i++) {
            // Ports run from base to base + 999 and the end is base + 1000: with base 10000, i =
            // 1234 gives port 10234 and end 11000. The other thread stays within 20000 to 21000
            // and has another host, so a value that leaked across would fail the comparison below.
            std::string port = std::to_string(base + i % 1000);
            std::string text = std::string(host) + ":" + port + ",to=" +
                               std::to_string(base + 1000) + ",keep-alive-idle=" + port;
            InetSocketAddress a = {};
            Error *err = nullptr;
            // The && chain stops at a failed parse, so the fields are compared after a success. A
            // failure just counts, and the counter belongs to this thread until the join.
            bool ok = inet_parse(&a, text.c_str(), &err) == 0 && g_str_equal(a.host, host) &&
                      port == a.port && a.has_to && a.to == base + 1000 &&
                      a.keep_alive_idle == uint32_t(base + i % 1000);
            *failures += !ok;
            error_free(err);
            g_free(a.host);
            g_free(a.port);
        }
        zatomic_set(done, true);
    };
    int failures[2] = {};
    bool done[2] = {};
    std::thread first(parse_many, "first.example", 10000, &failures[0], &done[0]);
    std::thread second(parse_many, "second.example", 20000, &failures[1], &done[1]);
    long sets_seen = 0;
    while (!zatomic_read(&done[0]) || !zatomic_read(&done[1])) {
        // Samples the list head while the workers run. A parse that put its options into the
        // shared group, even briefly, could be seen here though the group is empty again at the
        // end.
        sets_seen += zatomic_read(&inet_opts.head.tqh_first) != nullptr;
    }
    first.join();
    second.join();
    EXPECT_EQ(failures[0], 0);
    EXPECT_EQ(failures[1], 0);
    EXPECT_EQ(sets_seen, 0);
    EXPECT_EQ(inet_opts.head.tqh_first, nullptr);
    EXPECT_EQ(inet_opts.head.tqh_circ.tql_prev, &inet_opts.head.tqh_circ);
}

TEST(SocketParse, FamilyFromFlags)
{
    // Switching one family off leaves the other: {-1, 0} gives IPv4, {0, -1} gives IPv6. With both
    // on, an empty host gives IPv6, while a named host gives AF_UNSPEC and leaves the choice to
    // name resolution. Both off is the one combination refused.
    struct {
        int ipv4, ipv6; // -1 not given
        const char *host;
        int family; // -1: error
    } cases[] = {
        {-1, -1, "", AF_UNSPEC}, {-1, 0, "", AF_INET},  {-1, 1, "", AF_INET6},
        {0, -1, "", AF_INET6},   {0, 0, "", -1},        {0, 1, "", AF_INET6},
        {1, -1, "", AF_INET},    {1, 0, "", AF_INET},   {1, 1, "", AF_INET6},
        {1, 1, "localhost", AF_UNSPEC},
    };
    for (auto c : cases) {
        InetSocketAddress a = {};
        a.host = const_cast<char *>(c.host);
        a.has_ipv4 = c.ipv4 >= 0;
        a.ipv4 = c.ipv4 == 1;
        a.has_ipv6 = c.ipv6 >= 0;
        a.ipv6 = c.ipv6 == 1;
        ErrorText e;
        int f = inet_ai_family_from_address(&a, &e.err);
        if (c.family < 0) {
            EXPECT_EQ(e.text(), "Cannot disable IPv4 and IPv6 at same time");
        } else {
            EXPECT_EQ(f, c.family) << c.ipv4 << " " << c.ipv6 << " " << c.host;
            EXPECT_EQ(e.err, nullptr);
        }
    }
    EXPECT_EQ(inet_netfamily(AF_INET), NETWORK_ADDRESS_FAMILY_IPV4);
    EXPECT_EQ(inet_netfamily(AF_INET6), NETWORK_ADDRESS_FAMILY_IPV6);
    EXPECT_EQ(inet_netfamily(AF_UNIX), NETWORK_ADDRESS_FAMILY_UNIX);
    EXPECT_EQ(inet_netfamily(12345), NETWORK_ADDRESS_FAMILY_UNKNOWN);
}

TEST(SocketUri, EveryType)
{
    SocketAddress a = {};
    a.type = SOCKET_ADDRESS_TYPE_INET;
    a.u.inet.host = const_cast<char *>("::1");
    a.u.inet.port = const_cast<char *>("80");
    EXPECT_EQ(uri(&a), "tcp:::1:80");
    a.type = SOCKET_ADDRESS_TYPE_VSOCK;
    a.u.vsock.cid = const_cast<char *>("3");
    a.u.vsock.port = const_cast<char *>("1234");
    EXPECT_EQ(uri(&a), "vsock:3:1234");
    // Not a real type, yet a string must come back, since uri() can't build one from null.
    a.type = SOCKET_ADDRESS_TYPE__MAX;
    EXPECT_EQ(uri(&a), "unknown address type");
}

// Exchanges a line both ways over a listener with a client thread.
void exchange_over(int listener, SocketAddress *connect_to)
{
    // Written by the peer thread and read here after the join, which orders the two.
    int client = -1;
    // The client needs a thread of its own because zuvo_accept below blocks until a connection
    // arrives.
    std::thread peer([&] {
        ErrorText e;
        client = socket_connect(connect_to, &e.err);
        ASSERT_GE(client, 0) << e.text();
        EXPECT_EQ(zuvo_send_full(client, "ping", 4), 4);
    });
    int server = zuvo_accept(listener, nullptr, nullptr);
    peer.join();
    ASSERT_GE(server, 0);
    EXPECT_TRUE(fcntl(server, F_GETFD) & FD_CLOEXEC);
    EXPECT_TRUE(fcntl(client, F_GETFD) & FD_CLOEXEC);
    char buf[4];
    // MSG_WAITALL keeps recv waiting for 4 bytes, as a stream may deliver them in pieces. buf has
    // no terminator, hence the explicit length when it becomes a string.
    ASSERT_EQ(recv(server, buf, 4, MSG_WAITALL), 4);
    EXPECT_EQ(std::string(buf, 4), "ping");
    ASSERT_EQ(zuvo_send_full(server, "pong", 4), 4);
    ASSERT_EQ(recv(client, buf, 4, MSG_WAITALL), 4);
    EXPECT_EQ(std::string(buf, 4), "pong");
    close(server);
    close(client);
}

TEST(SocketInet, ListenConnectAcceptOnLoopback)
{
    ErrorText e;
    // Port 0 lets the kernel pick a free port, so the test can't collide with a port in use. The
    // address to connect to then has to come from socket_local_address.
    g_autoptr(SocketAddress) la = socket_parse("127.0.0.1:0", &e.err);
    int l = socket_listen(la, 1, &e.err);
    ASSERT_GE(l, 0) << e.text();
    g_autoptr(SocketAddress) local = socket_local_address(l, &e.err);
    ASSERT_NE(local, nullptr);
    ASSERT_EQ(local->type, SOCKET_ADDRESS_TYPE_INET);
    EXPECT_STREQ(local->u.inet.host, "127.0.0.1");
    EXPECT_TRUE(local->u.inet.has_ipv4 && local->u.inet.ipv4);
    EXPECT_STRNE(local->u.inet.port, "0");
    exchange_over(l, local);
    close(l);
}

TEST(SocketInet, PythonPeerConnects)
{
    ErrorText e;
    g_autoptr(SocketAddress) la = socket_parse("127.0.0.1:0,keep-alive=on", &e.err);
    int l = socket_listen(la, 1, &e.err);
    ASSERT_GE(l, 0) << e.text();
    int on = 0;
    socklen_t len = sizeof(on);
    getsockopt(l, SOL_SOCKET, SO_KEEPALIVE, &on, &len);
    EXPECT_TRUE(on);
    g_autoptr(SocketAddress) local = socket_local_address(l, &e.err);
    std::string cmd = std::string("python3 -c 'import socket; s = socket.create_connection((\"127.0.0.1\", ") +
                      local->u.inet.port + ")); s.sendall(b\"from python\"); s.close()'";
    std::thread peer([&] { EXPECT_EQ(system(cmd.c_str()), 0); });
    int s = zuvo_accept(l, nullptr, nullptr);
    ASSERT_GE(s, 0);
    char buf[32];
    // buf is larger than the 11 bytes sent, so MSG_WAITALL ends when the peer closes, not when the
    // buffer is full. A longer message would therefore show up in the comparison.
    ssize_t n = recv(s, buf, sizeof(buf), MSG_WAITALL);
    peer.join();
    EXPECT_EQ(std::string(buf, size_t(MAX(n, 0))), "from python");
    close(s);
    close(l);
}

TEST(SocketInet, ConnectFailures)
{
    ErrorText e;
    // A port nobody listens on: bind one, note it, close it.
    g_autoptr(SocketAddress) la = socket_parse("127.0.0.1:0", &e.err);
    int l = socket_listen(la, 1, &e.err);
    g_autoptr(SocketAddress) local = socket_local_address(l, &e.err);
    close(l);
    EXPECT_EQ(socket_connect(local, &e.err), -1);
    EXPECT_TRUE(g_str_has_prefix(e.text().c_str(),
                                 (std::string("Failed to connect to '127.0.0.1:") +
                                  local->u.inet.port + "': ").c_str()))
        << e.text();
    ErrorText e2;
    InetSocketAddress noport = {};
    noport.host = const_cast<char *>("localhost");
    EXPECT_EQ(inet_connect_saddr(&noport, &e2.err), -1);
    EXPECT_EQ(e2.text(), "host and/or port not specified");
    ErrorText e3;
    // The top-level domain .invalid is reserved and doesn't resolve, so the failure comes from the
    // resolver.
    EXPECT_EQ(inet_connect("no-such-host.invalid:80", &e3.err), -1);
    EXPECT_TRUE(g_str_has_prefix(e3.text().c_str(), "address resolution failed for no-such-host.invalid:80: "))
        << e3.text();
}

// Three consecutive ports starting at a free one, the first TAKEN of them
// held by listeners of our own.
struct PortRun {
    int first = 0;
    std::vector<int> held;
    ~PortRun()
    {
        for (int fd : held) {
            close(fd);
        }
    }
};

// Returns a listening loopback socket, or -1 when the port can't be had; the descriptor is closed
// on that path. Port 0 asks the kernel for a free one.
int listen_on(int port)
{
    int s = zuvo_socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port));
    if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0 || listen(s, 1) != 0) {
        close(s);
        return -1;
    }
    return s;
}

// Lets the kernel choose the first port, then tries the ones after it. Ports with an index below
// taken stay held and the rest are closed again at once, which shows them to be free. With taken
// 2, count 3 and first 40000, ports 40000 and 40001 are held and 40002 is free. A port in use
// spoils the run and a new attempt starts, up to 50.
bool take_run(PortRun *run, int taken, int count)
{
    for (int attempt = 0; attempt < 50; attempt++) {
        for (int fd : run->held) {
            close(fd);
        }
        run->held.clear();
        int s = listen_on(0);
        struct sockaddr_in a = {};
        socklen_t len = sizeof(a);
        getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
        run->first = ntohs(a.sin_port);
        // Keeps first + i within 16 bits, as listen_on cuts the port to uint16_t. With count 3 the
        // highest first port accepted is 65532. s isn't in held yet, so it is closed here.
        if (run->first + count > 65535) {
            close(s);
            continue;
        }
        run->held.push_back(s);
        bool ok = true;
        for (int i = 1; i < count && ok; i++) {
            int t = listen_on(run->first + i);
            ok = t >= 0;
            if (ok && i < taken) {
                run->held.push_back(t);
            } else if (ok) {
                close(t); // free, as wanted
            }
        }
        if (ok) {
            return true;
        }
    }
    return false;
}

TEST(SocketInet, PortRangeSkipsTakenPorts)
{
    PortRun run;
    ASSERT_TRUE(take_run(&run, 2, 3));
    std::string text = "127.0.0.1:" + std::to_string(run.first) + ",to=" + std::to_string(run.first + 2);
    ErrorText e;
    g_autoptr(SocketAddress) la = socket_parse(text.c_str(), &e.err);
    int l = socket_listen(la, 1, &e.err);
    ASSERT_GE(l, 0) << e.text();
    g_autoptr(SocketAddress) local = socket_local_address(l, &e.err);
    EXPECT_EQ(atoi(local->u.inet.port), run.first + 2);
    close(l);
}

TEST(SocketInet, AllPortsOfTheRangeTaken)
{
    PortRun run;
    ASSERT_TRUE(take_run(&run, 3, 3));
    std::string text = "127.0.0.1:" + std::to_string(run.first) + ",to=" + std::to_string(run.first + 2);
    ErrorText e;
    g_autoptr(SocketAddress) la = socket_parse(text.c_str(), &e.err);
    EXPECT_EQ(socket_listen(la, 1, &e.err), -1);
    EXPECT_TRUE(g_str_has_prefix(e.text().c_str(), "Failed to find an available port")) << e.text();
}

// A range whose end lies below its first port is refused the same way
// whether the address came as text or as a structured address (as a JSON
// client sends it).
TEST(SocketInet, PortRangeEndBelowTheFirstPort)
{
    const char *want = "Port range end '4443' is below the first port '4444'";
    ErrorText e;
    g_autoptr(SocketAddress) text = socket_parse("127.0.0.1:4444,to=4443", &e.err);
    // Parsing accepts the reversed range; the refusal comes from socket_listen, where both forms
    // of the address meet.
    ASSERT_NE(text, nullptr) << e.text();
    EXPECT_EQ(socket_listen(text, 1, &e.err), -1);
    EXPECT_EQ(e.text(), want);

    ErrorText e2;
    ZObject *json = zobject_from_json(
        R"({"type": "inet", "host": "127.0.0.1", "port": "4444", "to": 4443})", &error_abort);
    Visitor *v = zobject_input_visitor_new(json);
    SocketAddress *structured = nullptr;
    ASSERT_TRUE(visit_type_SocketAddress(v, nullptr, &structured, &error_abort));
    // structured is used after the visitor and the JSON object are gone, so it has to stand on its
    // own.
    visit_free(v);
    zobject_unref(json);
    EXPECT_EQ(socket_listen(structured, 1, &e2.err), -1);
    EXPECT_EQ(e2.text(), want);
    zapi_free_SocketAddress(structured);
}

class SocketUnix : public ::testing::Test {
protected:
    std::string path(const char *name) { return zuvo_test_tmpdir() + "/" + name; }
};

TEST_F(SocketUnix, ListenConnectAcceptAndCleanup)
{
    std::string p = path("s.sock");
    ErrorText e;
    int l = unix_listen(p.c_str(), &e.err);
    ASSERT_GE(l, 0) << e.text();
    g_autoptr(SocketAddress) local = socket_local_address(l, &e.err);
    ASSERT_EQ(local->type, SOCKET_ADDRESS_TYPE_UNIX);
    EXPECT_EQ(std::string(local->u.z_unix.path), p);
    std::string u = "unix:" + p;
    g_autoptr(SocketAddress) ca = socket_parse(u.c_str(), &e.err);
    exchange_over(l, ca);
    // Gets the descriptor and not the path, so it has to run before close(l). It removes the
    // socket file; close alone leaves it, as the next test relies on.
    socket_listen_cleanup(l, &e.err);
    EXPECT_EQ(e.err, nullptr);
    EXPECT_FALSE(g_file_test(p.c_str(), G_FILE_TEST_EXISTS));
    close(l);
    EXPECT_EQ(unix_connect(p.c_str(), &e.err), -1);
    EXPECT_TRUE(g_str_has_prefix(e.text().c_str(), ("Failed to connect to '" + p + "': ").c_str()));
}

TEST_F(SocketUnix, StaleSocketIsReplacedButOtherFilesAreKept)
{
    std::string p = path("s.sock");
    ErrorText e;
    int l = unix_listen(p.c_str(), &e.err);
    ASSERT_GE(l, 0);
    close(l); // leaves the socket file behind
    l = unix_listen(p.c_str(), &e.err);
    ASSERT_GE(l, 0) << e.text();
    close(l);

    std::string f = path("precious");
    ASSERT_TRUE(g_file_set_contents(f.c_str(), "data", -1, nullptr));
    // An ordinary file at the path must make the bind fail, and its contents must survive: the
    // replacement above is for leftover sockets.
    EXPECT_EQ(unix_listen(f.c_str(), &e.err), -1);
    EXPECT_TRUE(g_str_has_prefix(e.text().c_str(), ("Failed to bind socket to " + f + ": ").c_str()))
        << e.text();
    g_autofree char *contents = nullptr;
    ASSERT_TRUE(g_file_get_contents(f.c_str(), &contents, nullptr, nullptr));
    EXPECT_STREQ(contents, "data");
}

TEST_F(SocketUnix, PathLengthLimit)
{
    // Relative names keep the length exact whatever the temporary directory.
    std::string p108(108, 'a'), p109(109, 'b');
    ErrorText e;
    // On Linux sun_path holds 108 bytes, so 108 characters fill it with no room for a terminator
    // and still have to work for both listen and connect. 109 is refused with a message instead of
    // being cut short.
    int l = unix_listen(p108.c_str(), &e.err);
    ASSERT_GE(l, 0) << e.text();
    int c = unix_connect(p108.c_str(), &e.err);
    EXPECT_GE(c, 0) << e.text();
    close(c);
    close(l);
    EXPECT_EQ(unix_listen(p109.c_str(), &e.err), -1);
    EXPECT_EQ(e.text(), "UNIX socket path '" + p109 + "' is too long");
    ErrorText e2;
    EXPECT_EQ(unix_connect(p109.c_str(), &e2.err), -1);
    EXPECT_EQ(e2.text(), "UNIX socket path '" + p109 + "' is too long");
    ErrorText e3;
    UnixSocketAddress none = {};
    SocketAddress a = {};
    a.type = SOCKET_ADDRESS_TYPE_UNIX;
    // A null path is refused by connect. An empty one means something to listen, as the next test
    // shows.
    a.u.z_unix = none;
    EXPECT_EQ(socket_connect(&a, &e3.err), -1);
    EXPECT_EQ(e3.text(), "unix connect: no path specified");
}

TEST_F(SocketUnix, EmptyPathListensInAFreshPrivateDirectory)
{
    SocketAddress a = {};
    a.type = SOCKET_ADDRESS_TYPE_UNIX;
    a.u.z_unix.path = const_cast<char *>("");
    ErrorText e;
    int l = socket_listen(&a, 1, &e.err);
    ASSERT_GE(l, 0) << e.text();
    g_autoptr(SocketAddress) local = socket_local_address(l, &e.err);
    std::string p = local->u.z_unix.path;
    g_autofree char *dir = g_path_get_dirname(p.c_str());
    g_autofree char *dirbase = g_path_get_basename(dir);
    EXPECT_TRUE(g_str_has_prefix(dirbase, "zuvo-socket-")) << p;
    EXPECT_EQ(std::string(g_get_tmp_dir()) + "/" + dirbase, std::string(dir));
    struct stat st;
    ASSERT_EQ(stat(dir, &st), 0);
    // Masks the group and other permission bits: 0700 & 077 is 0, while 0755 would leave 055.
    EXPECT_EQ(st.st_mode & 077, 0u); // private to this user
    g_autoptr(SocketAddress) ca = socket_parse(("unix:" + p).c_str(), &e.err);
    exchange_over(l, ca);
    socket_listen_cleanup(l, &e.err);
    EXPECT_EQ(e.err, nullptr);
    close(l);
    // The socket and its private directory are both gone.
    EXPECT_FALSE(g_file_test(dir, G_FILE_TEST_EXISTS));
    rmdir(dir);
}

TEST(SocketFd, DescriptorNumbers)
{
    int s = zuvo_socket(AF_INET, SOCK_STREAM, 0);
    std::string num = std::to_string(s);
    ErrorText e;
    EXPECT_EQ(socket_get_fd(num.c_str(), &e.err), s);
    SocketAddress a = {};
    a.type = SOCKET_ADDRESS_TYPE_FD;
    a.u.fd.str = g_strdup(num.c_str());
    EXPECT_EQ(socket_address_parse_named_fd(&a, &e.err), 0);
    EXPECT_EQ(std::string(a.u.fd.str), num);
    g_free(a.u.fd.str);
    close(s);

    int f = open("plain", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    std::string fnum = std::to_string(f);
    // A descriptor that isn't a socket is closed by the failing call, so the caller must not use
    // or close f afterwards.
    EXPECT_EQ(socket_get_fd(fnum.c_str(), &e.err), -1);
    EXPECT_EQ(e.text(), "File descriptor '" + fnum + "' is not a socket");
    EXPECT_EQ(fcntl(f, F_GETFD), -1); // it was closed
    ErrorText e2;
    EXPECT_EQ(socket_get_fd("twelve", &e2.err), -1);
    EXPECT_TRUE(g_str_has_prefix(e2.text().c_str(), "Unable to parse FD number twelve"));
}

TEST(SocketFd, ListenOnAnFdSocket)
{
    int s = zuvo_socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in in = {};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr *>(&in), sizeof(in)), 0);
    SocketAddress a = {};
    a.type = SOCKET_ADDRESS_TYPE_FD;
    a.u.fd.str = g_strdup(std::to_string(s).c_str());
    ErrorText e;
    // The same descriptor comes back, not a duplicate, so one close at the end covers both. s was
    // bound but not listening; SO_ACCEPTCONN below shows that the call changed that.
    EXPECT_EQ(socket_listen(&a, 2, &e.err), s);
    int on = 0;
    socklen_t len = sizeof(on);
    getsockopt(s, SOL_SOCKET, SO_ACCEPTCONN, &on, &len);
    EXPECT_TRUE(on);
    g_free(a.u.fd.str);
    close(s);
}

TEST(SocketDgram, RemoteNeedsAPortAndOnlyInet)
{
    ErrorText e;
    SocketAddress r = {};
    r.type = SOCKET_ADDRESS_TYPE_INET;
    r.u.inet.host = const_cast<char *>("no-such-host.invalid");
    // The host can't be resolved either, so the message about the port shows that the port is
    // checked before any lookup.
    EXPECT_EQ(socket_dgram(&r, nullptr, &e.err), -1);
    EXPECT_EQ(e.text(), "remote port not specified");
    ErrorText e2;
    r.type = SOCKET_ADDRESS_TYPE_UNIX;
    EXPECT_EQ(socket_dgram(&r, nullptr, &e2.err), -1);
    EXPECT_EQ(e2.text(), "socket type unsupported for datagram");
}

TEST(SocketDgram, LoopbackPair)
{
    ErrorText e;
    int rx = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in in = {};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(rx, reinterpret_cast<sockaddr *>(&in), sizeof(in)), 0);
    g_autoptr(SocketAddress) remote = socket_local_address(rx, &e.err);
    g_autoptr(SocketAddress) local = socket_parse("127.0.0.1:0", &e.err);
    // The port rx got from the kernel is the remote, and port 0 lets tx have one of its own. The
    // returned socket is already connected, which is why plain send without an address works.
    int tx = socket_dgram(remote, local, &e.err);
    ASSERT_GE(tx, 0) << e.text();
    ASSERT_EQ(send(tx, "dg", 2, 0), 2);
    char buf[4];
    EXPECT_EQ(recv(rx, buf, sizeof(buf), 0), 2);
    close(tx);
    close(rx);
}

TEST(SocketAddressFlatten, DeepCopies)
{
    EXPECT_EQ(socket_address_flatten(nullptr), nullptr);
    // In the legacy form the inet fields hang behind a data pointer; in the flat form they sit in
    // the struct itself.
    SocketAddressLegacy *leg = g_new0(SocketAddressLegacy, 1);
    leg->type = SOCKET_ADDRESS_TYPE_INET;
    leg->u.inet.data = g_new0(InetSocketAddress, 1);
    leg->u.inet.data->host = g_strdup("h");
    leg->u.inet.data->port = g_strdup("1");
    leg->u.inet.data->has_to = true;
    leg->u.inet.data->to = 9;
    SocketAddress *flat = socket_address_flatten(leg);
    EXPECT_NE(flat->u.inet.host, leg->u.inet.data->host);
    // The source is freed before flat is read, so a string or struct still shared with it would be
    // used after its release.
    zapi_free_SocketAddressLegacy(leg);
    EXPECT_EQ(uri(flat), "tcp:h:1");
    EXPECT_TRUE(flat->u.inet.has_to);
    EXPECT_EQ(flat->u.inet.to, 9);
    zapi_free_SocketAddress(flat);
}

} // namespace
