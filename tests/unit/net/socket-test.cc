// The "socket" and "dgram" back ends against plain host sockets in this
// process: one TCP client at a time, a connect in progress, records that
// leave in pieces to a slow reader, a send error in the middle of a record,
// unicast datagrams from the remote and from anyone else, empty datagrams,
// unix datagram sockets, passed descriptors, multicast inside a private
// network namespace, and the option refusals.
#include "net-test-util.h"

#include "compat/tap-netns.h"
#include "net/net-config.h"
#include "net/record.h"
#include "system/bzl.h"
#include "util/error-report.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "util/module.h"
#include "zapi/zapi-visit-net.h"
#include "zapi/zobject-input-visitor.h"
#include "zapi/visitor.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>

namespace
{

// A port on 127.0.0.1 that was free a moment ago.
int free_port(int type = SOCK_STREAM)
{
    // Binding to port 0 makes the kernel pick an unused port, and getsockname() reads it back. The
    // socket is closed before the number is used, so nothing reserves the port. TYPE has to match
    // the later socket's, because TCP and UDP ports are counted apart.
    int fd = socket(AF_INET, type, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

struct sockaddr_in loopback(int port, const char *host = "127.0.0.1")
{
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, host, &a.sin_addr);
    a.sin_port = htons(port);
    return a;
}

// The kernel completes the connection as soon as it is in the listener's queue, so this returns
// before the back end has accepted anything and needs no turn of the main loop.
int tcp_connect(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a = loopback(port);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0) << strerror(errno);
    return fd;
}

// For a connecting socket this is the port the kernel chose, the one by which the listening back
// end names its client in the information string.
int local_port(int fd)
{
    struct sockaddr_in a = {};
    socklen_t len = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    return ntohs(a.sin_port);
}

// Binding fixes the source address of what the socket sends, which is how a back end tells its
// remote from a stranger. Port 0 takes any free port.
int udp_bound(int port, const char *host = "127.0.0.1")
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in a = loopback(port, host);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0) << strerror(errno);
    return fd;
}

// The stream form of a frame: a four-byte length, then the frame's bytes. The length counts the
// frame without the header, so an 80-byte frame makes 84 bytes. read_records() takes the same
// layout apart.
Bytes record_of(const Bytes &frame)
{
    Bytes r(4);
    net_record_header(r.data(), uint32_t(frame.size()));
    r.insert(r.end(), frame.begin(), frame.end());
    return r;
}

// One send() has to take everything, which suits the small records used here. The ASSERT leaves
// this helper alone on failure; the calling test is marked failed but goes on.
void send_all(int fd, const Bytes &b)
{
    ASSERT_EQ(send(fd, b.data(), b.size(), 0), ssize_t(b.size()));
}

// True also at the end of a stream or after a hang-up, so a recv() that follows may return 0. With
// MS 0 it looks without waiting, which lets callers empty a blocking socket and stop before recv()
// would block.
bool readable(int fd, int ms)
{
    struct pollfd p = {.fd = fd, .events = POLLIN, .revents = 0};
    return poll(&p, 1, ms) == 1;
}

// Each test plays both sides on one thread: the guest through a TestNic and the host peers through
// plain sockets. Waiting for a frame to reach the NIC therefore means turning the main loop with
// loop_until() or read_records(), not blocking. The big lock is held from the end of SetUp() to
// the end of TearDown().
class SocketBackendTest : public NetTest
{
  protected:
    void SetUp() override
    {
        NetTest::SetUp();
        // The send-error tests make the back end write to a socket that is shut down for writing.
        // With the default action, SIGPIPE could end the whole test program there instead of the
        // write failing with an error.
        signal(SIGPIPE, SIG_IGN);          // as the program does at start-up
        module_call_init(MODULE_INIT_ZOM); // the channel types
        bzl_lock();
    }
    void TearDown() override
    {
        // The base class takes its part down while the big lock is still held, in the reverse
        // order of SetUp(). A test that closes a kept descriptor itself must also erase it from
        // fds, or the number would be closed a second time here, perhaps after it was given out
        // again.
        for (int fd : fds) {
            close(fd);
        }
        NetTest::TearDown();
        bzl_unlock();
    }
    // Creates a back end from its "-netdev" text; the error text or "".
    std::string add(const std::string &opts, std::string *hint = nullptr)
    {
        // Three steps share ERR: the text becomes a visitor, the visitor fills a Netdev, and the
        // Netdev makes the back end. The first failure skips the rest, and the clean-up below runs
        // on every path. "type" is the key implied for the first word, so "socket,id=e" reads as
        // "type=socket,id=e".
        Error *err = nullptr;
        Visitor *v = zobject_input_visitor_new_str(opts.c_str(), "type", &err);
        Netdev *nd = nullptr;
        if (v && visit_type_Netdev(v, nullptr, &nd, &err)) {
            net_client_init1(nd, true, &err);
        }
        zapi_free_Netdev(nd);
        visit_free(v);
        std::string s;
        if (err) {
            s = error_get_pretty(err);
        }
        // Either branch disposes of ERR, so the message has to be copied into S first. A caller
        // that wants the hint gets it from the text the error report prints to standard error.
        if (hint) {
            // What follows the message when it is reported: its hint.
            testing::internal::CaptureStderr();
            if (err) {
                error_report_err(err);
            }
            std::string all = testing::internal::GetCapturedStderr();
            // The message ends at the first newline and the remainder, with its own newline, is
            // the hint: "message\nhint\n" gives "hint\n". Without a newline, or with nothing
            // reported, the hint is "".
            size_t nl = all.find('\n');
            *hint = nl == std::string::npos ? "" : all.substr(nl + 1);
        } else {
            error_free(err);
        }
        return s;
    }
    // A back end and a NIC joined to it.
    TestNic *joined(const std::string &opts, const char *id)
    {
        EXPECT_EQ(add(opts), "");
        NetClientState *nc = zuvo_find_netdev(id);
        EXPECT_TRUE(nc);
        return nic((std::string(id) + "-nic").c_str(), nc);
    }
    template <typename P> bool loop_until(P pred, int ms = 3000)
    {
        // MS sets the number of rounds, 3000 giving at most 600 with a sleep of 5 ms in each, so
        // the real time can be longer. PRED is called again after it was first true, up to three
        // times in all for one success, and so has to bear repeated calls. Below 5 ms there are no
        // rounds, just the final check.
        for (int i = 0; i < ms / 5 && !pred(); i++) {
            main_loop_wait(true);
            if (!pred()) {
                g_usleep(5000);
            }
        }
        return pred();
    }
    void spin(int rounds = 20)
    {
        // Used mostly before checking that something did not happen: 20 rounds give the back end
        // at least 20 ms to deliver a frame it should have dropped. It proves nothing beyond that
        // time.
        for (int i = 0; i < rounds; i++) {
            main_loop_wait(true);
            g_usleep(1000);
        }
    }
    int keep(int fd)
    {
        fds.push_back(fd);
        return fd;
    }
    // ID has to name an existing back end, because the result of the lookup is used directly.
    static std::string info(const char *id) { return zuvo_find_netdev(id)->info_str; }
    static void guest_send(TestNic *n, const Bytes &f)
    {
        // The outcome is not looked at: depending on the back end's state the frame is sent, kept
        // or dropped, and the tests judge by what arrives at the other end.
        zuvo_send_packet(n->nc(), f.data(), int(f.size()));
    }
    // Reads COUNT records from FD while the main loop runs.
    std::vector<Bytes> read_records(int fd, size_t count)
    {
        // OUT and PENDING live outside the predicate because loop_until() calls it many times, and
        // a record may be spread over several calls.
        std::vector<Bytes> out;
        Bytes pending;
        loop_until(
            [&] {
                uint8_t buf[8192];
                // Takes all that is there without blocking, so that the main loop soon gets its
                // next turn and the back end can write more into the room just made.
                while (readable(fd, 0)) {
                    ssize_t n = recv(fd, buf, sizeof(buf), 0);
                    // The end of the stream or an error ends the wait early. The result may then
                    // hold fewer than COUNT records, which is why callers check its size first.
                    if (n <= 0) {
                        return true;
                    }
                    pending.insert(pending.end(), buf, buf + n);
                }
                while (pending.size() >= 4) {
                    uint32_t len = uint32_t(pending[0]) << 24 | uint32_t(pending[1]) << 16 |
                                   uint32_t(pending[2]) << 8 | pending[3];
                    // The length is big-endian: 00 00 05 ea is 1514, so the record is complete at
                    // 1518 bytes. A shorter rest stays in PENDING for the next call. Complete
                    // records beyond COUNT are returned as well.
                    if (pending.size() < 4 + len) {
                        break;
                    }
                    out.emplace_back(pending.begin() + 4, pending.begin() + 4 + len);
                    pending.erase(pending.begin(), pending.begin() + 4 + len);
                }
                return out.size() >= count;
            },
            10000);
        return out;
    }
    // The descriptors the test still owns. One that a back end has accepted, such as sv[0] of a
    // socket pair, is not put here, since the back end has taken it over.
    std::vector<int> fds;
};

} // namespace

TEST_F(SocketBackendTest, OptionRefusals)
{
    // A null ERROR stands for the one message that contains the long path and is put together in
    // the loop. HINT is compared exactly, so "" demands that no hint follows.
    struct Case {
        const char *opts;
        const char *error;
        const char *hint;
    };
    // "/tmp/" is 5 bytes and 103 more make 108, the size of sun_path on Linux, which leaves no
    // room for the final zero. The path of 5 + 102 = 107 bytes further down is the longest that
    // fits.
    std::string long_path = "/tmp/" + std::string(103, 'p'); // 108 bytes
    // A named string, because the table keeps just the pointer from c_str() and the text has to
    // outlive the loop over it.
    std::string lp = "dgram,id=e,local.type=unix,local.path=" + long_path +
                     ",remote.type=unix,remote.path=/tmp/zuvo-short";
    const Case cases[] = {
        {"socket,id=e", "exactly one of listen=, connect=, mcast= or udp= is required", ""},
        {"socket,id=e,listen=127.0.0.1:1,connect=127.0.0.1:2",
         "exactly one of listen=, connect=, mcast= or udp= is required", ""},
        {"socket,id=e,listen=127.0.0.1:0,localaddr=127.0.0.1",
         "localaddr= is only valid with mcast= or udp=", ""},
        {"socket,id=e,udp=127.0.0.1:1", "localaddr= is mandatory with udp=", ""},
        {"socket,id=e,mcast=192.168.0.1:1234",
         "specified mcastaddr 192.168.0.1 (0xc0a80001) does not contain a multicast address", ""},
        {"socket,id=e,mcast=230.0.0.1:1234,localaddr=eth0",
         "localaddr 'eth0' is not a valid IPv4 address", ""},
        {"dgram,id=e,remote.type=inet,remote.host=127.0.0.1,remote.port=1",
         "dgram requires local= parameter", ""},
        {"dgram,id=e,local.type=inet,local.host=127.0.0.1,local.port=0",
         "type=inet or type=unix requires remote parameter", ""},
        {"dgram,id=e,local.type=fd,local.str=3,remote.type=unix,remote.path=/tmp/x",
         "don't set remote with local.fd", ""},
        {"dgram,id=e,local.type=unix,local.path=/tmp/x,remote.type=inet,remote.host=127.0.0.1,"
         "remote.port=1",
         "remote and local types must be the same", ""},
        {"dgram,id=e,local.type=vsock,local.cid=1,local.port=1,remote.type=vsock,remote.cid=2,"
         "remote.port=1",
         "only support inet or fd type for local", ""},
        {lp.c_str(), nullptr, "Path must be less than 108 bytes\n"},
        {"stream,id=e,server=on,reconnect-ms=1000,addr.type=inet,addr.host=127.0.0.1,"
         "addr.port=0",
         "'reconnect-ms' option is incompatible with socket in server mode", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.opts);
        std::string hint;
        std::string err = add(c.opts, &hint);
        if (c.error) {
            EXPECT_EQ(err, c.error);
        } else {
            EXPECT_EQ(err, "UNIX socket path '" + long_path + "' is too long");
        }
        EXPECT_EQ(hint, c.hint);
        // A refusal must leave no half-made back end under its id. The rows all use the id "e", so
        // a leftover would also disturb the rows after it.
        EXPECT_FALSE(zuvo_find_netdev("e"));
    }
    // Passed descriptors of the wrong kind; they stay open.
    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    keep(pipefd[0]);
    keep(pipefd[1]);
    int seq = keep(socket(AF_UNIX, SOCK_SEQPACKET, 0));
    // The two are refused at different points: the pipe is no socket, so asking for its type
    // fails, while the SOCK_SEQPACKET socket has a type, 5 on Linux, that is not one of the two
    // accepted.
    EXPECT_EQ(add("socket,id=e,fd=" + std::to_string(pipefd[0])),
              "can't get socket option SO_TYPE");
    EXPECT_EQ(add("socket,id=e,fd=" + std::to_string(seq)),
              "socket type=5 for fd=" + std::to_string(seq) +
                  " must be either SOCK_DGRAM or SOCK_STREAM");
    // F_GETFD gives -1 for a closed descriptor, so this shows that a refused descriptor still
    // belongs to the caller. Had the back end closed it, TearDown() would close the number again.
    EXPECT_NE(fcntl(pipefd[0], F_GETFD), -1);
    EXPECT_NE(fcntl(seq, F_GETFD), -1);
    EXPECT_FALSE(zuvo_find_netdev("e"));

    // 107 bytes fit.
    std::string fits = "/tmp/" + std::string(102, 'q');
    // Nothing creates the remote path here: a datagram back end can be made before its peer
    // exists.
    EXPECT_EQ(add("dgram,id=ok,local.type=unix,local.path=" + fits +
                  ",remote.type=unix,remote.path=/tmp/zuvo-short"),
              "");
    // Binding a unix socket creates a file that outlasts the socket, so the test removes it.
    unlink(fits.c_str());
}

TEST_F(SocketBackendTest, ListenServesOneClientAtATime)
{
    int port = free_port();
    TestNic *n = joined("socket,id=l0,listen=127.0.0.1:" + std::to_string(port), "l0");
    NetClientState *be = zuvo_find_netdev("l0");
    EXPECT_EQ(info("l0"), "");
    EXPECT_TRUE(be->link_down);
    guest_send(n, frame_of(60, 1)); // dropped: nobody is connected

    int a = keep(tcp_connect(port));
    ASSERT_TRUE(loop_until([&] { return !be->link_down; }));
    EXPECT_EQ(info("l0"), "socket: connection from 127.0.0.1:" + std::to_string(local_port(a)));

    // The second client connects (the kernel's queue) but is not served.
    int b = keep(tcp_connect(port));
    // The kernel accepts this record on behalf of the listener and holds it while the second
    // client waits. It is the frame that reaches the NIC once the first client has gone.
    send_all(b, record_of(frame_of(70, 2)));
    spin();
    EXPECT_TRUE(n->rec.frames.empty());
    send_all(a, record_of(frame_of(80, 3)));
    ASSERT_TRUE(loop_until([&] { return n->rec.frames.size() == 1; }));
    EXPECT_EQ(n->rec.frames[0], frame_of(80, 3));
    guest_send(n, frame_of(90, 4));
    std::vector<Bytes> got = read_records(a, 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], frame_of(90, 4));

    // The first leaves: the link goes down, then the second is taken.
    close(a);
    std::erase(fds, a);
    // The link's short time down is not observed separately. The arrival of the 70-byte frame
    // shows that the back end noticed the first client leaving, accepted the second and read what
    // had been waiting.
    ASSERT_TRUE(loop_until([&] { return n->rec.frames.size() == 2; }));
    EXPECT_EQ(n->rec.frames[1], frame_of(70, 2));
    EXPECT_FALSE(be->link_down);
    EXPECT_EQ(info("l0"), "socket: connection from 127.0.0.1:" + std::to_string(local_port(b)));
}

TEST_F(SocketBackendTest, ConnectInProgressThenConnected)
{
    int lfd = keep(socket(AF_INET, SOCK_STREAM, 0));
    struct sockaddr_in a = loopback(0);
    ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
    ASSERT_EQ(listen(lfd, 1), 0);
    int port = local_port(lfd);
    TestNic *n = joined("socket,id=c0,connect=127.0.0.1:" + std::to_string(port), "c0");
    // The text names the target at once, before the main loop has run to see the connection
    // complete.
    EXPECT_EQ(info("c0"), "socket: connect to 127.0.0.1:" + std::to_string(port));
    // A frame sent before the connection is known to be up is kept, not lost.
    guest_send(n, frame_of(100, 5));
    // A blocking accept() is fine without the main loop: the back end has already started
    // connecting, and the kernel finishes the handshake with the listening socket by itself.
    int peer = keep(accept(lfd, nullptr, nullptr));
    ASSERT_GE(peer, 0);
    guest_send(n, frame_of(101, 6));
    std::vector<Bytes> got = read_records(peer, 2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], frame_of(100, 5));
    EXPECT_EQ(got[1], frame_of(101, 6));
    send_all(peer, record_of(frame_of(102, 7)));
    ASSERT_TRUE(loop_until([&] { return n->rec.frames.size() == 1; }));
    EXPECT_EQ(n->rec.frames[0], frame_of(102, 7));
    // The peer goes: the client stays down and does not reconnect.
    close(peer);
    std::erase(fds, peer);
    ASSERT_TRUE(loop_until([&] { return zuvo_find_netdev("c0")->link_down; }));
    EXPECT_EQ(info("c0"), "");
    spin();
    // A listening socket is readable when a connection waits in its queue, so this would catch a
    // new attempt made during the rounds of spin().
    EXPECT_FALSE(readable(lfd, 0));
}

TEST_F(SocketBackendTest, SlowReaderGetsWholeRecordsInOrder)
{
    int lfd = keep(socket(AF_INET, SOCK_STREAM, 0));
    int small = 4096;
    // Set on the listener before the connection exists, because the accepted socket inherits the
    // size and the TCP window is agreed from it during the handshake.
    setsockopt(lfd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    struct sockaddr_in a = loopback(0);
    ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
    ASSERT_EQ(listen(lfd, 1), 0);
    TestNic *n = joined("socket,id=c1,connect=127.0.0.1:" + std::to_string(local_port(lfd)), "c1");
    int peer = keep(accept(lfd, nullptr, nullptr));
    ASSERT_TRUE(loop_until([&] { return !zuvo_find_netdev("c1")->link_down; }));
    spin();
    // Far more than the socket buffers hold, while the peer reads nothing.
    std::vector<Bytes> sent;
    for (int i = 0; i < 60; i++) {
        Bytes f = frame_of(i % 3 == 0 ? 65000 : 1514, uint8_t(i));
        sent.push_back(f);
        guest_send(n, f);
    }
    // Reading and the main loop now take turns, so the back end has to resume each record where
    // its last write stopped. One byte lost or repeated would shift the headers after it and spoil
    // the later records.
    std::vector<Bytes> got = read_records(peer, sent.size());
    ASSERT_EQ(got.size(), sent.size());
    for (size_t i = 0; i < sent.size(); i++) {
        EXPECT_EQ(got[i], sent[i]) << i;
    }
}

TEST_F(SocketBackendTest, SendErrorInsideARecordEndsTheConnection)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    int small = 4096;
    setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
    setsockopt(sv[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    keep(sv[1]);
    TestNic *n = joined("socket,id=f0,fd=" + std::to_string(sv[0]), "f0");
    NetClientState *be = zuvo_find_netdev("f0");
    EXPECT_EQ(info("f0"), "socket: fd=" + std::to_string(sv[0]));
    // A frame larger than the buffers goes out in part only.
    guest_send(n, frame_of(60000, 1));
    spin();
    // A write that takes just part of a record is no error, so the link has to stay up while the
    // rest waits for room.
    ASSERT_FALSE(be->link_down);
    // The back end's own end can write no more; once there is room the rest
    // of the record fails to go.
    ASSERT_EQ(shutdown(sv[0], SHUT_WR), 0);
    uint8_t buf[65536];
    // Emptying the peer's buffer makes the other end writable again, which brings the back end
    // back to the unsent rest. The recv() result is checked too, because a stream that was shut
    // down stays readable at its end and would keep this loop going.
    while (readable(sv[1], 0) && recv(sv[1], buf, sizeof(buf), 0) > 0) {
    }
    ASSERT_TRUE(loop_until([&] { return be->link_down; }));
    EXPECT_EQ(info("f0"), "");
    // The descriptor is closed: the peer sees the end of the stream.
    ASSERT_TRUE(readable(sv[1], 1000));
    EXPECT_EQ(recv(sv[1], buf, sizeof(buf), 0), 0);
}

TEST_F(SocketBackendTest, StreamSendErrorInsideARecordEndsTheConnection)
{
    // The same for the stream back end, on a passed connected socket.
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    int small = 4096;
    setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
    setsockopt(sv[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    keep(sv[1]);
    TestNic *n = joined("stream,id=sf,addr.type=fd,addr.str=" + std::to_string(sv[0]), "sf");
    NetClientState *be = zuvo_find_netdev("sf");
    // The link is not taken to be up straight after creation here, so the test waits before the
    // guest sends.
    ASSERT_TRUE(loop_until([&] { return !be->link_down; }));
    // One complete record goes through first, which shows that the connection works before a
    // record of 60004 bytes is cut off in the middle.
    guest_send(n, frame_of(1000, 1));
    std::vector<Bytes> got = read_records(sv[1], 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], frame_of(1000, 1));
    guest_send(n, frame_of(60000, 2));
    spin();
    ASSERT_FALSE(be->link_down);
    ASSERT_EQ(shutdown(sv[0], SHUT_WR), 0);
    uint8_t buf[65536];
    while (readable(sv[1], 0) && recv(sv[1], buf, sizeof(buf), 0) > 0) {
    }
    ASSERT_TRUE(loop_until([&] { return be->link_down; }));
    ASSERT_TRUE(readable(sv[1], 1000));
    EXPECT_EQ(recv(sv[1], buf, sizeof(buf), 0), 0) << "the socket is closed";
}

TEST_F(SocketBackendTest, UdpTakesOnlyTheRemote)
{
    // The back end's own port is chosen beforehand because the test has to address datagrams to
    // it.
    int lport = free_port(SOCK_DGRAM), rport = free_port(SOCK_DGRAM);
    int remote = keep(udp_bound(rport));
    TestNic *n = joined("socket,id=u0,udp=127.0.0.1:" + std::to_string(rport) +
                            ",localaddr=127.0.0.1:" + std::to_string(lport),
                        "u0");
    EXPECT_EQ(info("u0"), "socket: udp=127.0.0.1:" + std::to_string(rport));
    EXPECT_STREQ(zuvo_find_netdev("u0")->model, "socket");
    guest_send(n, frame_of(300, 1));
    ASSERT_TRUE(readable(remote, 2000));
    uint8_t buf[2048];
    // Exactly 300 bytes: a datagram carries one bare frame, without the length header of the
    // stream form.
    ASSERT_EQ(recv(remote, buf, sizeof(buf), 0), 300);
    EXPECT_EQ(Bytes(buf, buf + 300), frame_of(300, 1));

    struct sockaddr_in to = loopback(lport);
    auto from_remote = [&](const Bytes &f) {
        sendto(remote, f.data(), f.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof(to));
    };
    int stranger = keep(udp_bound(0));
    Bytes evil = frame_of(64, 9);
    sendto(stranger, evil.data(), evil.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof(to));
    from_remote({}); // an empty datagram is no reason to stop reading
    from_remote(frame_of(65, 2));
    // The stranger's and the empty datagram were sent first to the same socket, so by the time the
    // 65-byte frame arrives they have been read. The rounds of spin() after it would show a late
    // extra frame.
    ASSERT_TRUE(loop_until([&] { return !n->rec.frames.empty(); }));
    spin();
    ASSERT_EQ(n->rec.frames.size(), 1u) << "the stranger's datagram is dropped";
    EXPECT_EQ(n->rec.frames[0], frame_of(65, 2));
}

TEST_F(SocketBackendTest, DgramInetUnixAndDescriptors)
{
    // inet: the information string, frames both ways, strangers dropped.
    int lport = free_port(SOCK_DGRAM), rport = free_port(SOCK_DGRAM);
    int remote = keep(udp_bound(rport, "127.0.0.2"));
    std::string opts =
        "dgram,id=d0,local.type=inet,local.host=127.0.0.1,local.port=" + std::to_string(lport) +
        ",remote.type=inet,remote.host=127.0.0.2,remote.port=" + std::to_string(rport);
    TestNic *n = joined(opts, "d0");
    EXPECT_EQ(info("d0"),
              "udp=127.0.0.1:" + std::to_string(lport) + "/127.0.0.2:" + std::to_string(rport));
    EXPECT_STREQ(zuvo_find_netdev("d0")->model, "dgram");
    guest_send(n, frame_of(200, 3));
    ASSERT_TRUE(readable(remote, 2000));
    uint8_t buf[2048];
    EXPECT_EQ(recv(remote, buf, sizeof(buf), 0), 200);
    struct sockaddr_in to = loopback(lport);
    int stranger = keep(udp_bound(0));
    Bytes f = frame_of(66, 4);
    sendto(stranger, f.data(), f.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof(to));
    // Length 0 still sends a real, empty datagram. A reader that took the 0 from recv() for the
    // end of a stream would miss the frame sent next.
    sendto(remote, f.data(), 0, 0, reinterpret_cast<sockaddr *>(&to), sizeof(to));
    sendto(remote, f.data(), f.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof(to));
    ASSERT_TRUE(loop_until([&] { return !n->rec.frames.empty(); }));
    spin();
    // The stranger sent the same bytes as the remote, so it is the count, not the contents, that
    // shows its datagram was dropped.
    ASSERT_EQ(n->rec.frames.size(), 1u);
    EXPECT_EQ(n->rec.frames[0], f);

    // unix: two back ends on each other's paths.
    std::string dir = testing::TempDir();
    std::string pa = dir + "/dga", pb = dir + "/dgb";
    // This back end is made while PB does not exist yet; the path has to be there only when the
    // first frame is sent, after both are up.
    TestNic *na = joined("dgram,id=da,local.type=unix,local.path=" + pa +
                             ",remote.type=unix,remote.path=" + pb,
                         "da");
    TestNic *nb = joined("dgram,id=db,local.type=unix,local.path=" + pb +
                             ",remote.type=unix,remote.path=" + pa,
                         "db");
    EXPECT_EQ(info("da"), "udp=" + pa + ":" + pb);
    guest_send(na, frame_of(1514, 5));
    guest_send(nb, frame_of(42, 6));
    ASSERT_TRUE(loop_until([&] { return !na->rec.frames.empty() && !nb->rec.frames.empty(); }));
    EXPECT_EQ(nb->rec.frames[0], frame_of(1514, 5));
    // A frame under the Ethernet minimum reaches the NIC padded.
    EXPECT_EQ(na->rec.frames[0], padded_to_60(frame_of(42, 6)));
    // Another unix socket writing to the path is not the remote.
    int ux = keep(socket(AF_UNIX, SOCK_DGRAM, 0));
    // This socket is never bound, so its datagrams carry no sender path that could equal PB.
    struct sockaddr_un ua = {};
    ua.sun_family = AF_UNIX;
    strcpy(ua.sun_path, pa.c_str());
    sendto(ux, f.data(), f.size(), 0, reinterpret_cast<sockaddr *>(&ua), sizeof(ua));
    spin();
    EXPECT_EQ(na->rec.frames.size(), 1u);

    // A passed datagram descriptor, connected to its peer.
    int sv[2];
    // The two ends of the pair are already connected to each other, which is why the options name
    // no remote.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, sv), 0);
    keep(sv[1]);
    TestNic *nf = joined("dgram,id=dfd,local.type=fd,local.str=" + std::to_string(sv[0]), "dfd");
    EXPECT_EQ(info("dfd"), "fd=" + std::to_string(sv[0]) + " unix");
    guest_send(nf, frame_of(77, 7));
    ASSERT_TRUE(readable(sv[1], 2000));
    EXPECT_EQ(recv(sv[1], buf, sizeof(buf), 0), 77);
    send(sv[1], f.data(), f.size(), 0);
    ASSERT_TRUE(loop_until([&] { return !nf->rec.frames.empty(); }));

    // The same with the "socket" kind: a datagram descriptor.
    int sw[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, sw), 0);
    keep(sw[1]);
    TestNic *ns = joined("socket,id=sfd,fd=" + std::to_string(sw[0]), "sfd");
    EXPECT_EQ(info("sfd"), "socket: fd=" + std::to_string(sw[0]) + " unix");
    guest_send(ns, frame_of(78, 8));
    ASSERT_TRUE(readable(sw[1], 2000));
    EXPECT_EQ(recv(sw[1], buf, sizeof(buf), 0), 78);
}

TEST_F(SocketBackendTest, MulticastInANamespace)
{
    TAP_NETNS_REQUIRED();
    // The loopback interface does not have multicast enabled by default on Linux, and the route
    // below sends the group addresses to it. Both changes are meant for the private namespace and
    // not for the host.
    ASSERT_EQ(tap_netns::sh("ip link set lo multicast on"), 0);
    tap_netns::sh("ip route add 224.0.0.0/4 dev lo");
    TestNic *a = joined("socket,id=m0,mcast=230.0.0.1:1234", "m0");
    // The two kinds of back end share one group and port, so the exchange also shows that they put
    // frames on the wire in the same form.
    TestNic *b =
        joined("dgram,id=m1,remote.type=inet,remote.host=230.0.0.1,remote.port=1234", "m1");
    EXPECT_EQ(info("m0"), "socket: mcast=230.0.0.1:1234");
    EXPECT_EQ(info("m1"), "mcast=230.0.0.1:1234");
    guest_send(a, frame_of(500, 1));
    ASSERT_TRUE(loop_until([&] { return !b->rec.frames.empty(); }));
    EXPECT_EQ(b->rec.frames[0], frame_of(500, 1));
    guest_send(b, frame_of(501, 2));
    // The whole list is searched because a multicast sender may get its own datagrams back, so A
    // can already hold its 500-byte frame.
    ASSERT_TRUE(loop_until([&] {
        return std::find(a->rec.frames.begin(), a->rec.frames.end(), frame_of(501, 2)) !=
               a->rec.frames.end();
    }));

    // A passed descriptor becomes a member of the remote's group.
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    // The descriptor is neither bound nor a member of any group; the group and port come from the
    // remote options alone. It is not kept in fds, as the back end takes it over.
    TestNic *c = joined("dgram,id=m2,local.type=fd,local.str=" + std::to_string(fd) +
                            ",remote.type=inet,remote.host=230.0.0.1,remote.port=1234",
                        "m2");
    EXPECT_EQ(info("m2"), "fd=" + std::to_string(fd) + " (cloned mcast=230.0.0.1:1234)");
    guest_send(a, frame_of(502, 3));
    ASSERT_TRUE(loop_until([&] { return !c->rec.frames.empty(); }));
    EXPECT_EQ(c->rec.frames.back(), frame_of(502, 3));
}
