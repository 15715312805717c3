// "chardev-udp" against kernel datagram sockets and socat: the default
// remote host, the bound local port, delivery of one datagram in the front
// end's pieces, and input that keeps flowing after an empty datagram and
// after an ICMP refusal.
#include "socket-test-util.h"

namespace
{

class UdpChardevTest : public testing::Test
{
  protected:
    void SetUp() override
    {
        chardev_test_init();
        bzl_lock();
    }
    void TearDown() override
    {
        if (sink.fe.chr) {
            zuvo_chr_fe_deinit(&sink.fe, false);
        }
        if (chr) {
            object_unparent(OBJECT(chr));
        }
        for (int fd : fds) {
            close(fd);
        }
        zuvo_opts_reset(&zuvo_chardev_opts);
        bzl_unlock();
    }

    // A datagram socket of the test bound to 127.0.0.1:PORT (0: any).
    int peer(int port = 0)
    {
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(uint16_t(port));
        EXPECT_EQ(bind(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof(a)), 0);
        fds.push_back(fd);
        return fd;
    }
    static int port_of(int fd)
    {
        struct sockaddr_in a = {};
        socklen_t len = sizeof(a);
        getsockname(fd, reinterpret_cast<struct sockaddr *>(&a), &len);
        return ntohs(a.sin_port);
    }
    static void send_to(int fd, int port, const std::string &data)
    {
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(uint16_t(port));
        ASSERT_EQ(sendto(fd, data.data(), data.size(), 0, reinterpret_cast<struct sockaddr *>(&a),
                         sizeof(a)),
                  ssize_t(data.size()));
    }
    void open(const std::string &options)
    {
        Error *err = nullptr;
        chr = chardev_test_create("udp,id=u," + options, &err);
        ASSERT_EQ(err, nullptr) << error_get_pretty(err);
        ASSERT_NE(chr, nullptr);
    }

    Chardev *chr = nullptr;
    TestSink sink;
    std::vector<int> fds;
};

TEST_F(UdpChardevTest, ParseErrors)
{
    for (const char *opts : {"udp,id=x", "udp,id=x,port=", "udp,id=x,host=127.0.0.1"}) {
        Error *err = nullptr;
        EXPECT_EQ(chardev_test_create(opts, &err), nullptr) << opts;
        ASSERT_NE(err, nullptr) << opts;
        EXPECT_STREQ(error_get_pretty(err), "chardev: udp: remote port not specified");
        error_free(err);
    }
}

TEST_F(UdpChardevTest, SendsToLocalhostFromTheAskedPort)
{
    int remote = peer();
    int local_port = free_port(SOCK_DGRAM);
    open("port=" + std::to_string(port_of(remote)) + ",localport=" + std::to_string(local_port));
    sink.room = 64;
    sink.steady = true;
    sink.attach(chr);
    EXPECT_TRUE(has_event(sink, CHR_EVENT_OPENED));

    const uint8_t msg[] = "datagram";
    EXPECT_EQ(zuvo_chr_write_all(chr, msg, 8), 8);
    char buf[64];
    struct sockaddr_in from = {};
    socklen_t len = sizeof(from);
    struct pollfd p = {.fd = remote, .events = POLLIN, .revents = 0};
    ASSERT_EQ(poll(&p, 1, 10000), 1);
    ssize_t n =
        recvfrom(remote, buf, sizeof(buf), 0, reinterpret_cast<struct sockaddr *>(&from), &len);
    EXPECT_EQ(std::string(buf, size_t(n)), "datagram");
    EXPECT_EQ(ntohs(from.sin_port), local_port);
}

TEST_F(UdpChardevTest, SocatReceiverHearsTheDevice)
{
    int port = free_port(SOCK_DGRAM);
    TestPeer rx = TestPeer::spawn({"socat", "-u", "UDP-RECV:" + std::to_string(port), "STDOUT"});
    // No host and no local side: localhost, from any port.
    open("port=" + std::to_string(port));
    std::string seen;
    const uint8_t msg[] = "hello";
    // socat may still be starting: repeat until one datagram got through.
    ASSERT_TRUE(pump_until([&] {
        zuvo_chr_write(chr, msg, 5, false);
        struct pollfd p = {.fd = rx.from, .events = POLLIN, .revents = 0};
        if (poll(&p, 1, 20) > 0) {
            char buf[64];
            ssize_t n = read(rx.from, buf, sizeof(buf));
            if (n > 0) {
                seen.append(buf, size_t(n));
            }
        }
        return seen.size() >= 5;
    }));
    EXPECT_EQ(seen.substr(0, 5), "hello");
    rx.signal(SIGTERM);
    rx.reap();
}

TEST_F(UdpChardevTest, SocatSenderReachesTheFrontEnd)
{
    int remote = peer();
    int local_port = free_port(SOCK_DGRAM);
    open("host=127.0.0.1,port=" + std::to_string(port_of(remote)) +
         ",localaddr=127.0.0.1,localport=" + std::to_string(local_port));
    sink.room = 4096;
    sink.steady = true;
    sink.attach(chr);
    // The device only hears its remote: socat sends from that port.
    int remote_port = port_of(remote);
    close(remote);
    fds.clear();
    TestPeer tx =
        TestPeer::spawn({"socat", "-u", "STDIN",
                         "UDP-SENDTO:127.0.0.1:" + std::to_string(local_port) +
                             ",bind=127.0.0.1:" + std::to_string(remote_port) + ",reuseaddr"});
    ASSERT_EQ(write(tx.to, "from socat", 10), 10);
    sink.poll_until(10);
    EXPECT_EQ(sink.input, "from socat");
    tx.reap();
}

TEST_F(UdpChardevTest, BigDatagramInFrontEndPiecesThenTheNext)
{
    int remote = peer();
    int local_port = free_port(SOCK_DGRAM);
    open("port=" + std::to_string(port_of(remote)) + ",localport=" + std::to_string(local_port));
    sink.room = 16;
    sink.steady = true;
    sink.attach(chr);

    std::string big(3000, '\0');
    for (size_t i = 0; i < big.size(); i++) {
        big[i] = char('A' + i % 23);
    }
    send_to(remote, local_port, big);
    send_to(remote, local_port, "next");
    sink.poll_until(3004);
    EXPECT_EQ(sink.input, big + "next");
    int total = 0;
    for (int c : sink.chunks) {
        EXPECT_LE(c, 16);
        total += c;
    }
    EXPECT_EQ(total, 3004);
    // The second datagram starts a piece of its own.
    ASSERT_GE(sink.chunks.size(), 2u);
    EXPECT_EQ(sink.chunks.back(), 4);
}

TEST_F(UdpChardevTest, InputSurvivesEmptyDatagramsAndRefusals)
{
    int remote = peer();
    int remote_port = port_of(remote);
    int local_port = free_port(SOCK_DGRAM);
    open("port=" + std::to_string(remote_port) + ",localport=" + std::to_string(local_port));
    sink.room = 4096;
    sink.steady = true;
    sink.attach(chr);

    send_to(remote, local_port, "");
    send_to(remote, local_port, "one");
    sink.poll_until(3);
    EXPECT_EQ(sink.input, "one");

    // Nobody at the remote port: the send comes back as an ICMP refusal,
    // which the next receive reports.
    close(remote);
    fds.clear();
    const uint8_t ping[] = "ping";
    zuvo_chr_write(chr, ping, 4, false);
    pump_for(100);
    zuvo_chr_write(chr, ping, 4, false);
    pump_for(100);

    remote = peer(remote_port);
    send_to(remote, local_port, "two");
    sink.poll_until(6);
    EXPECT_EQ(sink.input, "onetwo");
}

} // namespace
