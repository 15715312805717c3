// The "user" back end on the real stack: a test NIC on one side and host
// programs (Python, socat) on real loopback sockets on the other.  DHCP,
// ARP and UDP frames are built and read by scapy; TCP runs through a
// scripted guest endpoint.  Also the socket selections, the main loop's
// select window with many connections, and the saved state section.
#include "slirp-test-util.h"
#include "migration/savevm.h"
#include "migration/stream-util.h"
#include "migration/zuvo-file.h"
#include "net/slirp.h"
#include "util/main-loop.h"
#include "zapi/zapi-commands-net.h"
#include "zobject/zlist.h"
#include "zobject/zstring.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>

namespace
{

std::string str(ZDict *d, const char *key)
{
    const char *v = zdict_get_try_str(d, key);
    return v ? v : "";
}

// Every frame the stack sent so far, read by scapy; the NIC's list is
// emptied.
std::vector<ZDict *> take_decoded(Scapy &scapy, TestNic *n)
{
    std::vector<ZDict *> out;
    for (const Bytes &f : n->rec.frames) {
        out.push_back(scapy.decode(f));
    }
    n->rec.frames.clear();
    return out;
}

void free_all(std::vector<ZDict *> &v)
{
    for (ZDict *d : v) {
        zobject_unref(d);
    }
    v.clear();
}

class SlirpFramesTest : public SlirpTest
{
};

TEST_F(SlirpFramesTest, DhcpOfferAndAck)
{
    Scapy scapy;
    TestNic *n = attach_nic(user("user,id=u0"));
    send(n, scapy.build("dhcp-discover 4660"));
    std::vector<ZDict *> got = take_decoded(scapy, n);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(str(got[0], "type"), "dhcp");
    EXPECT_EQ(str(got[0], "msg"), "offer");
    EXPECT_EQ(zdict_get_int(got[0], "xid"), 4660);
    EXPECT_EQ(str(got[0], "yiaddr"), "10.0.2.15");
    EXPECT_EQ(str(got[0], "router"), "10.0.2.2");
    EXPECT_EQ(str(got[0], "server_id"), "10.0.2.2");
    ZList *dns = zdict_get_zlist(got[0], "dns");
    ASSERT_NE(dns, nullptr);
    ASSERT_EQ(zlist_size(dns), 1u);
    EXPECT_STREQ(zstring_get_str(zobject_to(ZString, zlist_peek(dns))), "10.0.2.3");
    free_all(got);

    send(n, scapy.build("dhcp-request 4661 10.0.2.15 10.0.2.2"));
    got = take_decoded(scapy, n);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(str(got[0], "msg"), "ack");
    EXPECT_EQ(str(got[0], "yiaddr"), "10.0.2.15");
    free_all(got);
}

TEST_F(SlirpFramesTest, ArpForTheGatewayIsAnswered)
{
    Scapy scapy;
    TestNic *n = attach_nic(user("user,id=u0"));
    send(n, scapy.build("arp-request 10.0.2.15 10.0.2.2"));
    std::vector<ZDict *> got = take_decoded(scapy, n);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(str(got[0], "type"), "arp");
    EXPECT_EQ(zdict_get_int(got[0], "op"), 2);
    EXPECT_EQ(str(got[0], "psrc"), "10.0.2.2");
    EXPECT_EQ(str(got[0], "hwsrc"), "52:55:0a:00:02:02");
    EXPECT_EQ(str(got[0], "pdst"), "10.0.2.15");
    EXPECT_EQ(str(got[0], "hwdst"), "52:54:00:12:34:56");
    free_all(got);
    // Nobody answers for an address outside the stack's own.
    send(n, scapy.build("arp-request 10.0.2.15 10.0.2.77"));
    EXPECT_TRUE(n->rec.frames.empty());
}

constexpr const char *UDP_ECHO = R"(
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1], flush=True)
for _ in range(2):
    data, peer = s.recvfrom(2048)
    s.sendto(b"echo:" + data, peer)
    print(data.hex(), flush=True)
)";

TEST_F(SlirpFramesTest, UdpToTheGatewayReachesHostLoopbackAndBack)
{
    Scapy scapy;
    TestNic *n = attach_nic(user("user,id=u0"));
    auto peer = start_python(UDP_ECHO);
    std::string port = peer->read_line();
    ASSERT_FALSE(port.empty());
    send(n, scapy.build("udp 10.0.2.15 10.0.2.2 4000 " + port + " 68656c6c6f"));
    EXPECT_EQ(peer->read_line(), "68656c6c6f") << "the datagram reached the host socket";
    ASSERT_TRUE(pump([&] { return !n->rec.frames.empty(); }));
    ASSERT_EQ(n->rec.frames.size(), 1u);
    // 52 bytes as the stack made it, zero-padded to 60 for this NIC.
    Bytes padded = n->rec.frames[0];
    ASSERT_EQ(padded.size(), 60u);
    EXPECT_EQ(Bytes(padded.begin() + 52, padded.end()), Bytes(8, 0));
    std::vector<ZDict *> got = take_decoded(scapy, n);
    EXPECT_EQ(str(got[0], "type"), "udp");
    EXPECT_EQ(str(got[0], "src"), "10.0.2.2");
    EXPECT_EQ(str(got[0], "dst"), "10.0.2.15");
    EXPECT_EQ(zdict_get_int(got[0], "sport"), std::stoi(port));
    EXPECT_EQ(zdict_get_int(got[0], "dport"), 4000);
    EXPECT_EQ(str(got[0], "payload"), "6563686f3a68656c6c6f"); // "echo:hello"
    EXPECT_TRUE(zdict_get_bool(got[0], "chksum_ok"));
    free_all(got);

    // A NIC whose client pads for itself gets the frame unpadded.
    n->nc()->do_not_pad = true;
    send(n, scapy.build("udp 10.0.2.15 10.0.2.2 4000 " + port + " 68656c6c6f"));
    EXPECT_EQ(peer->read_line(), "68656c6c6f");
    ASSERT_TRUE(pump([&] { return !n->rec.frames.empty(); }));
    ASSERT_EQ(n->rec.frames.size(), 1u);
    EXPECT_EQ(n->rec.frames[0].size(), 52u);
    // The same datagram (the IP header's identification differs).
    EXPECT_EQ(Bytes(n->rec.frames[0].begin() + 34, n->rec.frames[0].end()),
              Bytes(padded.begin() + 34, padded.begin() + 52));
}

// Accepts one connection, reads N bytes while it sends N bytes of its own
// pattern, then prints the SHA-256 of what it read and closes.
constexpr const char *TCP_BULK = R"(
import hashlib, socket, sys, threading
n = int(sys.argv[1])
ls = socket.socket()
ls.bind(("127.0.0.1", 0))
ls.listen(1)
print(ls.getsockname()[1], flush=True)
c, _ = ls.accept()
out = bytes((i * 7 + i // 251) & 255 for i in range(n))
t = threading.Thread(target=c.sendall, args=(out,))
t.start()
got = bytearray()
while len(got) < n:
    b = c.recv(65536)
    if not b:
        break
    got += b
t.join()
print(hashlib.sha256(got).hexdigest(), flush=True)
c.shutdown(socket.SHUT_WR)
c.close()
)";

std::string sha256_hex(const Bytes &b)
{
    g_autofree char *s = g_compute_checksum_for_data(G_CHECKSUM_SHA256, b.data(), b.size());
    return s;
}

TEST_F(SlirpFramesTest, TcpCarriesAMebibyteEachWay)
{
    const size_t size = 1 << 20;
    TestNic *n = attach_nic(user("user,id=u0"));
    auto peer = start_python(TCP_BULK, {std::to_string(size)});
    std::string port = peer->read_line();
    ASSERT_FALSE(port.empty());
    GuestTcp *c = connect(n, "10.0.2.2", (uint16_t)std::stoi(port), 40000);
    c->tx = pattern(size, 13, 509);
    ASSERT_TRUE(pump(
        [&] {
            step_tcp(n);
            return c->rst || (c->acked() == size && c->fin_rcvd);
        },
        60));
    EXPECT_FALSE(c->rst);
    EXPECT_EQ(c->rx.size(), size);
    EXPECT_TRUE(c->rx == pattern(size, 7, 251)) << "the host's bytes arrived changed";
    EXPECT_EQ(peer->read_line(), sha256_hex(c->tx)) << "the guest's bytes arrived changed";
}

TEST_F(SlirpFramesTest, HostForwardingRuleConnectsToTheGuest)
{
    Scapy scapy;
    TestNic *n = attach_nic(user("user,id=u0,hostfwd=tcp:127.0.0.1:0-:22"));
    int port = hostfwd_port(n->nc()->peer);
    ASSERT_GT(port, 0);
    PipeChild socat({"/usr/bin/socat", "-", "TCP:127.0.0.1:" + std::to_string(port)});
    ASSERT_TRUE(socat.started());
    ASSERT_TRUE(pump([&] { return !n->rec.frames.empty(); }));
    std::vector<ZDict *> got = take_decoded(scapy, n);
    // The stack may ask for the guest's address first.
    ZDict *syn = nullptr;
    for (ZDict *d : got) {
        if (str(d, "type") == "tcp") {
            syn = d;
            break;
        }
        EXPECT_EQ(str(d, "type"), "arp");
    }
    ASSERT_NE(syn, nullptr);
    EXPECT_EQ(str(syn, "flags"), "S");
    EXPECT_EQ(str(syn, "dst"), "10.0.2.15");
    EXPECT_EQ(zdict_get_int(syn, "dport"), 22);
    EXPECT_EQ(str(syn, "src"), "10.0.2.2");
    free_all(got);
}

TEST_F(SlirpFramesTest, GuestForwardingToASocketDeviceCarriesBytesBothWays)
{
    std::string path = zuvo_test_tmpdir() + "/gfwd.sock";
    PipeChild socat({"/usr/bin/socat", "STDIO", "UNIX-LISTEN:" + path});
    ASSERT_TRUE(socat.started());
    struct stat st;
    for (int i = 0; i < 500 && stat(path.c_str(), &st) != 0; i++) {
        g_usleep(10000);
    }
    std::string opts = "user,id=u0,guestfwd=tcp:10.0.2.100:1234-unix:" + path;
    TestNic *n = attach_nic(user(opts.c_str()));
    GuestTcp *c = connect(n, "10.0.2.100", 1234, 40001);
    const std::string ping = "ping from the guest\n";
    c->tx.assign(ping.begin(), ping.end());
    ASSERT_TRUE(pump([&] {
        step_tcp(n);
        return c->rst || c->acked() == c->tx.size();
    }));
    EXPECT_EQ(socat.read_line(), "ping from the guest");
    socat.write("pong from the host\n");
    const std::string pong = "pong from the host\n";
    ASSERT_TRUE(pump([&] {
        step_tcp(n);
        return c->rst || c->rx.size() >= pong.size();
    }));
    EXPECT_EQ(std::string(c->rx.begin(), c->rx.end()), pong);
}

// Accepts COUNT connections; answers each line "K" with "K done" and keeps
// every connection open; prints "all" once each one was answered.
constexpr const char *TCP_MANY = R"(
import selectors, socket, sys
count = int(sys.argv[1])
ls = socket.socket()
ls.bind(("127.0.0.1", 0))
ls.listen(count)
print(ls.getsockname()[1], flush=True)
sel = selectors.DefaultSelector()
sel.register(ls, selectors.EVENT_READ)
answered, keep = 0, []
while answered < count:
    for key, _ in sel.select():
        if key.fileobj is ls:
            c, _ = ls.accept()
            keep.append(c)
            sel.register(c, selectors.EVENT_READ)
        else:
            data = key.fileobj.recv(100)
            sel.unregister(key.fileobj)
            key.fileobj.sendall(data.strip() + b" done\n")
            answered += 1
print("all", flush=True)
sys.stdin.read()
)";

TEST_F(SlirpFramesTest, HundredConnectionsCompleteAndIdleLoopSleeps)
{
    const int count = 100;
    TestNic *n = attach_nic(user("user,id=u0"));
    auto peer = start_python(TCP_MANY, {std::to_string(count)});
    std::string port = peer->read_line();
    ASSERT_FALSE(port.empty());
    std::vector<GuestTcp *> cs;
    for (int i = 0; i < count; i++) {
        GuestTcp *c = connect(n, "10.0.2.2", (uint16_t)std::stoi(port), (uint16_t)(41000 + i));
        std::string line = std::to_string(i) + "\n";
        c->tx.assign(line.begin(), line.end());
        cs.push_back(c);
    }
    auto answered = [&] {
        int done = 0;
        for (int i = 0; i < count; i++) {
            std::string want = std::to_string(i) + " done\n";
            done += std::string(cs[i]->rx.begin(), cs[i]->rx.end()) == want;
        }
        return done;
    };
    EXPECT_TRUE(pump(
        [&] {
            step_tcp(n);
            return answered() == count;
        },
        60))
        << answered() << " of " << count << " connections answered";
    EXPECT_EQ(peer->read_line(), "all");
    for (GuestTcp *c : cs) {
        EXPECT_FALSE(c->rst);
    }

    // Every connection open and idle: the main loop and the stack's thread
    // sleep in their waits instead of waking for sockets that are merely
    // writable.  A tick every 100 ms bounds the loop's waits; the process's
    // CPU time shows a thread that spins.
    pump(
        [&] {
            step_tcp(n);
            return false;
        },
        1);
    ZUVOTimer *tick = timer_new_ms(
        ZUVO_CLOCK_REALTIME, [](void *) {}, nullptr);
    int iterations = 0;
    struct rusage before, after;
    getrusage(RUSAGE_SELF, &before);
    int64_t end = g_get_monotonic_time() + G_USEC_PER_SEC;
    while (g_get_monotonic_time() < end) {
        timer_mod(tick, zuvo_clock_get_ms(ZUVO_CLOCK_REALTIME) + 100);
        main_loop_wait(false);
        step_tcp(n);
        iterations++;
    }
    getrusage(RUSAGE_SELF, &after);
    timer_free(tick);
    auto cpu_us = [](const struct rusage &r) {
        return (int64_t)(r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1000000 + r.ru_utime.tv_usec +
               r.ru_stime.tv_usec;
    };
    EXPECT_LT(iterations, 50) << "the main loop spins with idle connections";
    EXPECT_LT(cpu_us(after) - cpu_us(before), 300000) << "a thread spins with idle connections";
    peer->close_input();
}

// The saved bytes of the "slirp" section alone: the record of a device
// state stream written by the registry, without header and footer.
Bytes slirp_section_payload(const Bytes &stream)
{
    const std::string name = "slirp";
    auto it = std::search(stream.begin(), stream.end(), name.begin(), name.end());
    EXPECT_NE(it, stream.end());
    size_t start = (size_t)(it - stream.begin()) + name.size() + 8; // instance, version
    size_t end = stream.size() - 1;                                 // the end byte
    if (end >= 5 && stream[end - 5] == 0x7e) {
        end -= 5; // section footer
    }
    return Bytes(stream.begin() + (ptrdiff_t)start, stream.begin() + (ptrdiff_t)end);
}

int load_payload(SaveStateEntry *se, const Bytes &payload)
{
    ZUVOFile *f = zuvo_test_input(payload);
    zuvo_savevm_entry_set_load_ids(se, zuvo_savevm_entry_version_id(se),
                                   zuvo_savevm_entry_section_id(se));
    Error *err = nullptr;
    int ret = zuvo_savevm_entry_load(f, se, &err);
    error_free(err);
    zuvo_fclose(f);
    return ret;
}

TEST_F(SlirpFramesTest, StateSectionRoundTripTruncationAndBitFlips)
{
    NetClientState *backend = user("user,id=u0,guestfwd=tcp:10.0.2.100:1234-null");
    TestNic *n = attach_nic(backend);
    SaveStateEntry *se = zuvo_savevm_find_section("slirp", 0);
    ASSERT_NE(se, nullptr);
    EXPECT_EQ(zuvo_savevm_entry_version_id(se), 4);

    // A guest connection to the forwarded address is what the stack saves.
    GuestTcp *c = connect(n, "10.0.2.100", 1234, 40002);
    c->tx = Bytes(300, 0x5a);
    ASSERT_TRUE(pump([&] {
        step_tcp(n);
        return c->rst || c->acked() == c->tx.size();
    }));

    Bytes stream = zuvo_test_save_bytes(
        [](ZUVOFile *f) { EXPECT_EQ(zuvo_save_device_state(f, &error_abort), 0); });
    Bytes payload = slirp_section_payload(stream);
    ASSERT_GT(payload.size(), 40u) << "the connection is not in the saved state";
    EXPECT_EQ(load_payload(se, payload), 0);

    // Cut anywhere, the section does not load.
    for (size_t len = 0; len < payload.size(); len += (len < 128 ? 1 : 97)) {
        EXPECT_LT(load_payload(se, Bytes(payload.begin(), payload.begin() + (ptrdiff_t)len)), 0)
            << "cut at " << len << " of " << payload.size();
    }

    // Flipped bits load or fail, and the stack keeps running either way:
    // every bit of the socket's fields ahead of its buffers, and random
    // bits anywhere.
    std::mt19937 rng(102);
    int refused = 0;
    std::vector<size_t> bits;
    for (size_t bit = 0; bit < MIN(payload.size(), (size_t)96) * 8; bit++) {
        bits.push_back(bit);
    }
    for (int i = 0; i < 200; i++) {
        bits.push_back(rng() % (payload.size() * 8));
    }
    for (size_t i = 0; i < bits.size(); i++) {
        Bytes b = payload;
        b[bits[i] / 8] ^= (uint8_t)(1u << (bits[i] % 8));
        refused += load_payload(se, b) < 0;
        if (i % 16 == 0) {
            main_loop_wait(true);
            step_tcp(n);
        }
    }
    EXPECT_GT(refused, 0);
    drop_nic(n);
    zuvo_del_net_client(backend);
    EXPECT_EQ(zuvo_savevm_find_section("slirp", 0), nullptr);
}

} // namespace
