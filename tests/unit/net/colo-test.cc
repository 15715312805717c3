// COLO packet parsing and connection tracking: the early parser's
// acceptance table, malformed and truncated frames (seeded), the keys of
// both directions, the hash against a Python port of lookup3, and the
// table's limit.
#include "colo-frames.h"

#include "net/colo.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <random>
#include <sstream>
#include <stdio.h>

using namespace colo_frames;

namespace
{

// The packet comes back whether or not the parser took the frame, so the caller destroys it in
// both cases. RC is 0 for an accepted frame and 1 for a refused one.
Packet *parse(const Bytes &f, uint32_t vnet, int *rc)
{
    Packet *pkt = packet_new(f.data(), (int)f.size(), vnet);
    *rc = parse_packet_early(pkt);
    return pkt;
}

// An IPv4 packet of protocol 51 whose port word sits at bytes 4 to 7 of the layer-4 part. Seven
// bytes therefore cut it and eight are just enough. The bytes count up from 0x10, so a whole port
// word reads 14 15 16 17.
Bytes ah_frame(size_t l4_bytes)
{
    Ip ip;
    ip.proto = 51;
    Bytes l4;
    for (size_t i = 0; i < l4_bytes; i++) {
        l4.push_back(uint8_t(0x10 + i));
    }
    return eth(0x0800, ipv4(ip, l4));
}

} // namespace

TEST(ColoParse, EarlyParserAcceptsIPv4AndRejectsTheRest)
{
    Ip ip;
    Tcp t;
    Bytes tcp = tcp_frame(ip, t);
    Bytes ip4_in_8021ad = eth(0x0800, ipv4(ip, tcp_segment(ip, t)), 0, {0x88A8});
    Bytes ip4_in_qinq = eth(0x0800, ipv4(ip, tcp_segment(ip, t)), 0, {0x88A8, 0x8100});
    Bytes vlan = eth(0x0800, ipv4(ip, tcp_segment(ip, t)), 0, {0x8100});
    Bytes ipv6 = eth(0x86DD, Bytes(60, 0x60));
    Bytes arp = eth(0x0806, Bytes(28, 1));
    Bytes ihl_past = tcp;
    ihl_past[14] = 0x4f; // 60 bytes of header in a 40-byte packet
    Bytes ihl_short = tcp;
    ihl_short[14] = 0x44; // below the fixed header
    // Three of the four port bytes. The IPv4 total length still says 40 in both cuts, so the
    // outcome depends on the bytes really present and not on that field.
    Bytes cut_port_word(tcp.begin(), tcp.begin() + TCP_AT + 3);
    Bytes port_word_only(tcp.begin(), tcp.begin() + TCP_AT + 4);
    // The two tags take bytes 12 to 19 and the inner type bytes 20 and 21, so 21 bytes leave half
    // of the type.
    Bytes qinq_cut(ip4_in_qinq.begin(), ip4_in_qinq.begin() + 21);
    struct Case {
        const char *name;
        Bytes frame;
        uint32_t vnet;
        bool accepted;
        size_t network_at; // from the frame start, virtio-net header included
    } cases[] = {
        {"plain TCP", tcp, 0, true, 14},
        {"vnet header of 20", tcp_frame(ip, t, 20), 20, true, 34},
        {"vnet header of 21", tcp_frame(ip, t, 21), 21, false, 0},
        {"0x8100 tag", vlan, 0, false, 0},
        {"0x88A8 alone", ip4_in_8021ad, 0, true, 18},
        {"0x88A8 then 0x8100", ip4_in_qinq, 0, true, 22},
        {"0x88A8 0x8100 cut in the inner type", qinq_cut, 0, false, 0},
        {"IPv6", ipv6, 0, false, 0},
        {"ARP", arp, 0, false, 0},
        {"IHL past the frame", ihl_past, 0, false, 0},
        {"IHL below 5", ihl_short, 0, false, 0},
        {"port word cut", cut_port_word, 0, false, 0},
        {"port word only", port_word_only, 0, true, 14},
        {"AH port word cut", ah_frame(7), 0, false, 0},
        {"AH port word whole", ah_frame(8), 0, true, 14},
        {"shorter than a tagged header", Bytes(tcp.begin(), tcp.begin() + 17), 0, false, 0},
        {"vnet header longer than the frame", tcp, 200, false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        int rc;
        Packet *pkt = parse(c.frame, c.vnet, &rc);
        EXPECT_EQ(rc, c.accepted ? 0 : 1);
        // The header pointers are looked at only when the parser has accepted the frame; after a
        // wrong refusal the check above has already reported the row.
        if (c.accepted && !rc) {
            EXPECT_EQ((size_t)(pkt->network_header - pkt->data), c.network_at);
            // No accepted row carries IPv4 options, so the layer-4 header is always 20 bytes
            // further on.
            EXPECT_EQ(pkt->transport_header, pkt->network_header + 20);
            EXPECT_EQ(pkt->tcp_seq, 0u); // left to the users
        }
        packet_destroy(pkt, nullptr);
    }
}

// Every cut and a seeded set of mutations of well-formed frames: the parser
// and the key stay inside the frame (the copy is exactly the frame's size,
// so the sanitizer sees any read past it), and what it accepts has a whole
// IPv4 header and port word.
TEST(ColoParse, MalformedAndTruncatedFramesStayInside)
{
    Ip ip;
    Tcp t;
    t.payload = bytes_of("payload");
    std::vector<Bytes> seeds = {
        tcp_frame(ip, t),
        tcp_frame(ip, t, 12),
        udp_frame(ip, 53, 5353, bytes_of("q"), 0, {0x88A8, 0x8100}),
        ah_frame(12),
    };
    // A fixed seed makes each run produce the same frames, so a failure can be repeated.
    std::mt19937 rng(171);
    int accepted = 0, total = 0;
    for (const Bytes &seed : seeds) {
        // The second seed is the one built with a 12-byte virtio-net header; the parser has to be
        // told the same length to find its Ethernet header.
        uint32_t vnet = seed == seeds[1] ? 12 : 0;
        // The bound is inclusive: the last cut is the whole frame, which guarantees some accepted
        // input.
        for (size_t cut = 0; cut <= seed.size(); cut++) {
            // Round 0 changes nothing, so each plain prefix is tried as it is. Round N overwrites
            // up to N bytes, fewer when the same position is drawn twice.
            for (int round = 0; round < 8; round++) {
                Bytes f(seed.begin(), seed.begin() + cut);
                // The empty frame of cut 0 must skip this loop, or the modulo below would divide
                // by zero.
                for (int m = 0; m < round && !f.empty(); m++) {
                    f[rng() % f.size()] = uint8_t(rng());
                }
                // The last round also draws a virtio-net length from 0 to 23 that need not fit the
                // frame, and may be longer than all of it.
                uint32_t v = round == 7 ? rng() % 24 : vnet;
                int rc;
                Packet *pkt = parse(f, v, &rc);
                total++;
                if (!rc) {
                    accepted++;
                    int hlen = packet_ip_hlen(pkt);
                    ASSERT_GE(hlen, 20);
                    ASSERT_LE(pkt->transport_header - pkt->data, (ptrdiff_t)f.size());
                    ConnectionKey k;
                    // Odd rounds build the key reversed, so both orders of reading the port word
                    // run on damaged frames. The key's value is not checked here, only that
                    // reading it stays in bounds.
                    fill_connection_key(pkt, &k, round & 1);
                }
                packet_destroy(pkt, nullptr);
            }
        }
    }
    // Both outcomes have to occur. A parser that refused everything would never reach the checks
    // inside the loop, and one that accepted everything would have missed the cuts.
    EXPECT_GT(accepted, 0);
    EXPECT_LT(accepted, total);
}

TEST(ColoKey, BothDirectionsOfAConnectionShareOneKey)
{
    struct Case {
        const char *name;
        uint8_t proto;
        size_t port_at; // of the port word in the layer-4 header; -1 none
        // Rows with false still get port bytes written at offset 0; the key has to ignore them and
        // hold zero ports.
        bool ports;
    } cases[] = {
        {"TCP", 6, 0, true},        {"UDP", 17, 0, true},  {"DCCP", 33, 0, true},
        {"ESP", 50, 0, true},       {"AH", 51, 4, true},   {"SCTP", 132, 0, true},
        {"UDP-Lite", 136, 0, true}, {"ICMP", 1, 0, false}, {"GRE", 47, 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Ip x2y;
        x2y.proto = c.proto;
        Ip y2x = x2y;
        std::swap(y2x.src, y2x.dst);
        Bytes l4a(16, 0), l4b(16, 0);
        // A = 1234, B = 80 one way; swapped the other way.
        l4a[c.port_at] = 0x04, l4a[c.port_at + 1] = 0xd2, l4a[c.port_at + 3] = 80;
        // The same two ports in the opposite order, as the answering side sends them: 00 50 04 d2
        // against 04 d2 00 50.
        l4b[c.port_at + 1] = 80, l4b[c.port_at + 2] = 0x04, l4b[c.port_at + 3] = 0xd2;
        int rc;
        Packet *a = parse(eth(0x0800, ipv4(x2y, l4a)), 0, &rc);
        ASSERT_EQ(rc, 0);
        Packet *b = parse(eth(0x0800, ipv4(y2x, l4b)), 0, &rc);
        ASSERT_EQ(rc, 0);
        ConnectionKey ka, kb, ka_rev;
        // Packet A is read forward and B reversed, which must give one key. A read in reverse must
        // differ from A read forward; since the addresses differ, this holds for ICMP and GRE too,
        // where both ports are zero.
        fill_connection_key(a, &ka, false);
        fill_connection_key(b, &kb, true);
        fill_connection_key(a, &ka_rev, true);
        EXPECT_TRUE(connection_key_equal(&ka, &kb));
        EXPECT_EQ(connection_key_hash(&ka), connection_key_hash(&kb));
        EXPECT_FALSE(connection_key_equal(&ka, &ka_rev));
        EXPECT_EQ(ka.ip_proto, c.proto);
        // The key keeps addresses in network order as they stand in the packet, while its ports
        // are compared as host-order numbers below.
        EXPECT_EQ(ka.src, htonl(x2y.src));
        EXPECT_EQ(ka.dst, htonl(x2y.dst));
        // Without reverse the second port field is the source port.
        EXPECT_EQ(ka.src_port, c.ports ? 80 : 0);
        EXPECT_EQ(ka.dst_port, c.ports ? 1234 : 0);
        packet_destroy(a, nullptr);
        packet_destroy(b, nullptr);
    }
}

// lookup3's mix and final on three words, written again in Python.
static const char *const lookup3_py = R"PY(
import sys
M = 0xffffffff
def rot(x, k): return ((x << k) | (x >> (32 - k))) & M
def h(src, dst, sport, dport, proto):
    a = b = c = (0xdeadbeef + 13) & M
    a = (a + src) & M; b = (b + dst) & M; c = (c + (sport | (dport << 16))) & M
    a = (a - c) & M; a ^= rot(c, 4);  c = (c + b) & M
    b = (b - a) & M; b ^= rot(a, 6);  a = (a + c) & M
    c = (c - b) & M; c ^= rot(b, 8);  b = (b + a) & M
    a = (a - c) & M; a ^= rot(c, 16); c = (c + b) & M
    b = (b - a) & M; b ^= rot(a, 19); a = (a + c) & M
    c = (c - b) & M; c ^= rot(b, 4);  b = (b + a) & M
    a = (a + proto) & M
    c ^= b; c = (c - rot(b, 14)) & M
    a ^= c; a = (a - rot(c, 11)) & M
    b ^= a; b = (b - rot(a, 25)) & M
    c ^= b; c = (c - rot(b, 16)) & M
    a ^= c; a = (a - rot(c, 4)) & M
    b ^= a; b = (b - rot(a, 14)) & M
    c ^= b; c = (c - rot(b, 24)) & M
    return c
for line in sys.stdin:
    print(h(*map(int, line.split())))
)PY";

TEST(ColoKey, HashIsLookup3OnThreeWords)
{
    std::string script = testing::TempDir() + "/lookup3.py";
    FILE *f = fopen(script.c_str(), "w");
    ASSERT_TRUE(f);
    fputs(lookup3_py, f);
    // Closing flushes the buffered text; the interpreter started further down would otherwise find
    // an incomplete script. The input file is closed before popen for the same reason.
    fclose(f);
    std::mt19937 rng(3);
    // The two extremes come first, all fields zero and all fields at their maximum, then 200
    // random keys: 202 lines in and 202 hashes out.
    std::vector<ConnectionKey> keys = {{0, 0, 0, 0, 0},
                                       {0xffffffff, 0xffffffff, 0xffff, 0xffff, 255}};
    for (int i = 0; i < 200; i++) {
        keys.push_back(
            {(uint32_t)rng(), (uint32_t)rng(), (uint16_t)rng(), (uint16_t)rng(), (uint8_t)rng()});
    }
    std::string in = testing::TempDir() + "/lookup3.in";
    f = fopen(in.c_str(), "w");
    for (const ConnectionKey &k : keys) {
        // Field order matters: the script passes the five numbers to h() as src, dst, sport,
        // dport, proto.
        fprintf(f, "%u %u %u %u %u\n", k.src, k.dst, k.src_port, k.dst_port, k.ip_proto);
    }
    fclose(f);
    FILE *p = popen(("/usr/bin/python3 " + script + " < " + in).c_str(), "r");
    ASSERT_TRUE(p);
    for (const ConnectionKey &k : keys) {
        unsigned long want;
        // Results come back in the order of KEYS. An assertion, because if Python is missing or
        // stops early WANT is never set.
        ASSERT_EQ(fscanf(p, "%lu", &want), 1);
        EXPECT_EQ(connection_key_hash(&k), (uint32_t)want);
    }
    // Zero means that the script also ended normally after its last line.
    EXPECT_EQ(pclose(p), 0);
}

TEST(ColoTable, TheConnectionAfterTheLimitStartsAnEmptyTable)
{
    GHashTable *table = connection_table_new(false);
    GQueue conn_list = G_QUEUE_INIT;
    Ip ip;
    Tcp t;
    Bytes frame = tcp_frame(ip, t);
    // The inclusive bound makes one connection more than HASHTABLE_MAX_SIZE, and the table still
    // holds them all. The overflow shows only when a further new key arrives.
    for (uint32_t i = 0; i <= HASHTABLE_MAX_SIZE; i++) {
        ConnectionKey k = {i, 1, 2, 3, 6};
        Connection *c = connection_get(table, &k, &conn_list);
        // connection_get does not put the connection on the list; its caller does. The list is
        // passed in so that it can be emptied together with the table.
        g_queue_push_tail(&conn_list, c);
        // Queued packets go with their connection.
        packet_queue_push_tail(&c->primary_list, packet_new(frame.data(), (int)frame.size(), 0));
    }
    EXPECT_EQ(g_hash_table_size(table), (guint)HASHTABLE_MAX_SIZE + 1);
    // Source 7 was added in the loop, so this lookup neither grows the table nor triggers the
    // reset, although the table is already past its limit.
    ConnectionKey again = {7, 1, 2, 3, 6};
    Connection *known = connection_get(table, &again, &conn_list);
    EXPECT_EQ(g_hash_table_size(table), (guint)HASHTABLE_MAX_SIZE + 1);
    EXPECT_TRUE(connection_has_tracked(table, &again));
    EXPECT_EQ(g_queue_get_length(&conn_list), (guint)HASHTABLE_MAX_SIZE + 1);
    (void)known;

    // A key not seen before: table and list are emptied first, then this connection becomes the
    // only entry. It is not on the list, because nothing has pushed it there.
    ConnectionKey last = {0xffffff, 1, 2, 3, 17};
    Connection *c = connection_get(table, &last, &conn_list);
    EXPECT_EQ(g_hash_table_size(table), 1u);
    EXPECT_TRUE(g_queue_is_empty(&conn_list));
    EXPECT_TRUE(connection_has_tracked(table, &last));
    EXPECT_FALSE(connection_has_tracked(table, &again));
    EXPECT_EQ(c->ip_proto, 17);
    EXPECT_TRUE(g_queue_is_empty(&c->primary_list));
    // Destroying this table does not free the connection still in it, so C is destroyed separately
    // afterwards.
    g_hash_table_destroy(table);
    connection_destroy(c);
}
