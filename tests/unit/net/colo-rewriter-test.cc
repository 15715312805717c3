// "filter-rewriter" on a back end with a NIC: the offset learnt in the
// handshake and applied both ways with valid checksums (checked by scapy),
// UDP and cut TCP headers passing untouched, checkpoints, failover, and the
// passive and active close.
#include "colo-frames.h"
#include "net-test-util.h"
#include "../chardev/chardev-setup.h"

#include "migration/colo.h"
#include "net/filter.h"
#include "system/bzl.h"
#include "util/error.h"
#include "zom/object_interfaces.h"
#include "test-util.h"

#include <stdio.h>

using namespace colo_frames;

namespace
{

class RewriterTest : public NetTest
{
  protected:
    void SetUp() override
    {
        NetTest::SetUp();
        chardev_test_register(); // the object types
        bzl_lock();
        be = new_backend(&rb, "be");
        n = nic("n", be);
        Error *err = nullptr;
        user_creatable_add_from_str("filter-rewriter,id=rw,netdev=be", &err);
        ASSERT_FALSE(err) << error_get_pretty(err);
    }
    void TearDown() override
    {
        user_creatable_del("rw", &error_abort);
        NetTest::TearDown();
        bzl_unlock();
    }
    // Client to guest: offered by the back end, seen by the NIC.
    ssize_t from_client(const Tcp &t) { return send(be, tcp_frame(client, t)); }
    // Guest to client: offered by the NIC, seen by the back end.
    ssize_t from_guest(const Tcp &t) { return send(n->nc(), tcp_frame(guest, t)); }
    ssize_t send(NetClientState *from, const Bytes &f)
    {
        return zuvo_send_packet(from, f.data(), (int)f.size());
    }
    const Bytes &at_guest() { return n->rec.frames.back(); }
    const Bytes &at_client() { return rb.frames.back(); }
    // Whether the connection is still followed: after failover, a packet of
    // a connection that is not is no longer taken by the filter.
    bool tracked(const Tcp &probe)
    {
        colo_notify_filters_event(COLO_EVENT_CHECKPOINT, &error_abort);
        colo_notify_filters_event(COLO_EVENT_FAILOVER, &error_abort);
        return from_client(probe) == 1;
    }
    void handshake()
    {
        ASSERT_EQ(from_client({1234, 80, 700, 0, SYN, {}}), 1);
        ASSERT_EQ(from_guest({80, 1234, 5000, 701, SYN | ACK, {}}), 1);
        ASSERT_EQ(from_client({1234, 80, 701, 1001, ACK, {}}), 1);
    }
    Recorder rb;
    NetClientState *be = nullptr;
    TestNic *n = nullptr;
    Ip client = {0x0a000001, 0x0a000002, 1, 64, 6, {}};
    Ip guest = {0x0a000002, 0x0a000001, 1, 64, 6, {}};
};

// Asks scapy whether each frame's IPv4 and TCP checksums are right.
std::string scapy_checksums(const std::vector<Bytes> &frames)
{
    std::string in = testing::TempDir() + "/rewritten.hex";
    FILE *f = fopen(in.c_str(), "w");
    for (const Bytes &b : frames) {
        for (uint8_t c : b) {
            fprintf(f, "%02x", c);
        }
        fputc('\n', f);
    }
    fclose(f);
    std::string cmd =
        "/usr/bin/python3 -c '\n"
        "import sys\n"
        "from scapy.all import Ether, IP, TCP\n"
        "for line in open(sys.argv[1]):\n"
        "    p = Ether(bytes.fromhex(line.strip()))\n"
        "    t = p[TCP].chksum\n"
        "    del p[TCP].chksum\n"
        "    q = Ether(bytes(p))\n"
        "    print(\"ok\" if q[TCP].chksum == t else \"bad\", p[TCP].seq, p[TCP].ack)\n"
        "' " +
        in + " 2>&1";
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    char buf[256];
    while (p && fgets(buf, sizeof(buf), p)) {
        out += buf;
    }
    if (p) {
        pclose(p);
    }
    return out;
}

} // namespace

TEST_F(RewriterTest, HandshakeOffsetRewritesBothWaysWithValidChecksums)
{
    handshake();
    // 5000 - (1001 - 1): the client's ACK already carries the guest's numbers.
    EXPECT_EQ(get32(at_guest(), TCP_AT + 8), 5001u);
    ASSERT_EQ(from_client({1234, 80, 701, 1001, ACK | PSH, bytes_of("GET /")}), 1);
    Bytes client_data = at_guest();
    EXPECT_EQ(get32(client_data, TCP_AT + 8), 5001u);
    EXPECT_EQ(get32(client_data, TCP_AT + 4), 701u); // sequence untouched
    ASSERT_EQ(from_guest({80, 1234, 5001, 706, ACK | PSH, bytes_of("200 OK")}), 1);
    Bytes guest_data = at_client();
    EXPECT_EQ(get32(guest_data, TCP_AT + 4), 1001u);
    EXPECT_EQ(get32(guest_data, TCP_AT + 8), 706u);
    EXPECT_EQ(scapy_checksums({client_data, guest_data}), "ok 701 5001\nok 1001 706\n");
}

TEST_F(RewriterTest, UdpAndCutTcpHeadersPassUntouched)
{
    handshake();
    Bytes udp = udp_frame(client, 53, 1234, bytes_of("dns"));
    size_t before = n->rec.frames.size();
    EXPECT_EQ(send(be, udp), (ssize_t)udp.size()); // passed, not taken
    ASSERT_EQ(n->rec.frames.size(), before + 1);
    // (Short frames reach the NIC padded to the Ethernet minimum.)
    EXPECT_EQ(at_guest(), padded_to_60(udp));
    // The connection's own ACK, cut inside its TCP header, or with a data
    // offset past the frame: never read or rewritten there.
    Bytes whole = tcp_frame(client, {1234, 80, 701, 1001, ACK, {}});
    Bytes cut(whole.begin(), whole.begin() + TCP_AT + 12);
    Bytes long_doff = whole;
    long_doff[TCP_AT + 12] = 0xf0;
    for (const Bytes &f : {cut, long_doff}) {
        EXPECT_EQ(send(be, f), (ssize_t)f.size());
        EXPECT_EQ(at_guest(), padded_to_60(f));
    }
}

TEST_F(RewriterTest, CheckpointStopsRewritesAndFailoverFollowsOnlyKnownConnections)
{
    handshake();
    colo_notify_filters_event(COLO_EVENT_CHECKPOINT, &error_abort);
    ASSERT_EQ(from_client({1234, 80, 701, 1001, ACK, bytes_of("x")}), 1);
    EXPECT_EQ(get32(at_guest(), TCP_AT + 8), 1001u);
    ASSERT_EQ(from_guest({80, 1234, 1001, 702, ACK, bytes_of("y")}), 1);
    EXPECT_EQ(get32(at_client(), TCP_AT + 4), 1001u);

    colo_notify_filters_event(COLO_EVENT_FAILOVER, &error_abort);
    // Still on at failover (its own event handler), and still following
    // the known connection; a new one passes untouched.
    g_autofree char *status = object_property_get_str(
        object_resolve_path_component(object_get_objects_root(), "rw"), "status", &error_abort);
    EXPECT_STREQ(status, "on");
    EXPECT_EQ(from_client({1234, 80, 702, 1002, ACK, {}}), 1);
    Bytes fresh = tcp_frame(client, {4321, 80, 1, 0, SYN, {}});
    EXPECT_EQ(send(be, fresh), (ssize_t)fresh.size());
}

TEST_F(RewriterTest, FailoverWaitsWhileAnOffsetIsSet)
{
    handshake();
    colo_notify_filters_event(COLO_EVENT_FAILOVER, &error_abort);
    // Offset 4000 set: no failover mode, new connections are still taken.
    EXPECT_EQ(from_client({4321, 80, 1, 0, SYN, {}}), 1);
    ASSERT_EQ(from_client({1234, 80, 701, 1001, ACK, {}}), 1);
    EXPECT_EQ(get32(at_guest(), TCP_AT + 8), 5001u);
}

TEST_F(RewriterTest, PassiveCloseForgetsTheConnection)
{
    handshake();
    // Client FIN; the guest's FIN+ACK (at 5001 in its numbers, 1001 in the
    // primary's); the client acknowledges 1002.
    ASSERT_EQ(from_client({1234, 80, 701, 1001, FIN | ACK, {}}), 1);
    ASSERT_EQ(from_guest({80, 1234, 5001, 702, FIN | ACK, {}}), 1);
    EXPECT_EQ(get32(at_client(), TCP_AT + 4), 1001u);
    ASSERT_EQ(from_client({1234, 80, 702, 1002, ACK, {}}), 1);
    EXPECT_EQ(get32(at_guest(), TCP_AT + 8), 5002u);
    EXPECT_FALSE(tracked({1234, 80, 702, 1002, ACK, {}}));
}

TEST_F(RewriterTest, ActiveCloseForgetsTheConnection)
{
    // The guest opens this one: no offset.
    ASSERT_EQ(from_guest({80, 1234, 300, 0, SYN, {}}), 1);
    ASSERT_EQ(from_client({1234, 80, 900, 301, SYN | ACK, {}}), 1);
    ASSERT_EQ(from_guest({80, 1234, 301, 901, FIN, {}}), 1);
    ASSERT_EQ(from_client({1234, 80, 901, 302, FIN | ACK, {}}), 1);
    EXPECT_FALSE(tracked({1234, 80, 902, 302, ACK, {}}));
}

TEST_F(RewriterTest, AnOpenConnectionStaysTracked)
{
    handshake();
    ASSERT_EQ(from_client({1234, 80, 701, 1001, FIN | ACK, {}}), 1);
    EXPECT_TRUE(tracked({1234, 80, 702, 1002, ACK, {}}));
}
