// The received-packet parser against frames built by scapy and hashes from
// an independent Toeplitz implementation (net-rx-pkt-frames.py, which
// writes net-rx-pkt-frames.txt): layer offsets, VLAN stripping into the
// private header, the RSS hash of every type, checksum validation and
// fixing, and every truncation of every frame.
#include "util/osdep.h"
#include "net/net-rx-pkt.h"
#include "util/iov.h"
#include "test-util.h"

#include <gtest/gtest.h>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace
{
using Bytes = std::vector<uint8_t>;
using Fields = std::map<std::string, std::string>;

// The verification key of the RSS definition.
const Bytes kRssKey = {0x6d, 0x5a, 0x56, 0xda, 0x25, 0x5b, 0x0e, 0xc2, 0x41, 0x67,
                       0x25, 0x3d, 0x43, 0xa3, 0x8f, 0xb0, 0xd0, 0xca, 0x2b, 0xcb,
                       0xae, 0x7b, 0x30, 0xb4, 0x77, 0xcb, 0x2d, 0xa3, 0x80, 0x30,
                       0xf2, 0x0c, 0x6a, 0x42, 0xb7, 0x3b, 0xbe, 0xac, 0x01, 0xfa};

// Turns pairs of hex digits into bytes, so "6d5a" gives 0x6d, 0x5a. The fixture writes "-" for an
// empty string. An unpaired last digit is dropped, and text that is not hex makes std::stoul
// throw.
Bytes unhex(const std::string &hex)
{
    Bytes b;
    if (hex == "-") {
        return b;
    }
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        b.push_back((uint8_t)std::stoul(hex.substr(i, 2), nullptr, 16));
    }
    return b;
}

// Reads the fixture file afresh on each call and keeps the lines whose first word is KIND, each as
// a map of its name=value words. If the file cannot be opened the test is marked failed, but an
// empty list is returned and a caller's loop simply does not run; the counts checked in some tests
// catch that as well.
std::vector<Fields> fixture(const std::string &kind)
{
    std::ifstream in(zuvo_test_source_path("tests/unit/hw_net/net-rx-pkt-frames.txt"));
    EXPECT_TRUE(in.good());
    std::vector<Fields> rows;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string word;
        words >> word;
        if (word != kind) {
            continue;
        }
        Fields f;
        while (words >> word) {
            // The split is at the first '=', so a value may itself contain one.
            size_t eq = word.find('=');
            f[word.substr(0, eq)] = word.substr(eq + 1);
        }
        rows.push_back(f);
    }
    return rows;
}

// Returns the first row of that name. A miss marks the test failed without stopping it: the caller
// gets an empty map, whose "frame" reads as an empty string and becomes an empty buffer.
Fields frame_named(const std::string &name)
{
    for (Fields &f : fixture("frame")) {
        if (f["name"] == name) {
            return f;
        }
    }
    ADD_FAILURE() << "no frame " << name;
    return {};
}

// Gives each test its own packet and two ways to fill it. parse() only runs the protocol analysis
// over a buffer, while attach() also builds the packet's own vector, so flatten() and the checksum
// calls are used after attach(). The attached vector points into the caller's buffer, which must
// therefore stay alive and must not be resized while the packet is in use.
class NetRxPktTest : public testing::Test
{
  protected:
    void SetUp() override { net_rx_pkt_init(&pkt); }
    void TearDown() override { net_rx_pkt_uninit(pkt); }
    // Analyses BUF in place, as one vector element.
    void parse(Bytes &buf, size_t off = 0)
    {
        iov = {buf.data(), buf.size()};
        net_rx_pkt_set_protocols(pkt, &iov, 1, off);
    }
    // Attaches BUF split in two elements at SPLIT (so that headers straddle).
    void attach(Bytes &buf, size_t split, bool strip)
    {
        // A frame shorter than SPLIT goes wholly into the first element and leaves the second
        // empty: 10 bytes split at 20 give lengths 10 and 0.
        split = std::min(split, buf.size());
        parts[0] = {buf.data(), split};
        parts[1] = {buf.data() + split, buf.size() - split};
        net_rx_pkt_attach_iovec(pkt, parts, 2, 0, strip);
    }
    // Copies the packet's vector into one buffer of tot_len bytes. The copied count is checked
    // too, so a vector holding less than tot_len claims is reported.
    Bytes flatten()
    {
        Bytes out(pkt->tot_len);
        EXPECT_EQ(iov_to_buf(pkt->vec, pkt->vec_len, 0, out.data(), out.size()), out.size());
        return out;
    }
    NetRxPkt *pkt = nullptr;
    struct iovec iov = {};
    struct iovec parts[2] = {};
};

TEST_F(NetRxPktTest, ProtocolsAndOffsetsOfEveryFrame)
{
    for (Fields &f : fixture("frame")) {
        Bytes buf = unhex(f["frame"]);
        // Once in place, once through the attach with the frame in two pieces.
        for (int way = 0; way < 2; way++) {
            if (way == 0) {
                parse(buf);
            } else {
                // In an untagged frame byte 20 lies inside the IP header, which starts at 14, so
                // the parser has to gather that header from both elements.
                attach(buf, 20, false);
                EXPECT_EQ(pkt->tot_len, buf.size()) << f["name"];
                EXPECT_EQ(flatten(), buf) << f["name"];
            }
            bool ip4, ip6;
            EthL4HdrProto l4;
            net_rx_pkt_get_protocols(pkt, &ip4, &ip6, &l4);
            SCOPED_TRACE(f["name"] + (way ? " attached" : " in place"));
            EXPECT_EQ(ip4, f["ip4"] == "1");
            EXPECT_EQ(ip6, f["ip6"] == "1");
            EXPECT_EQ((int)l4, std::stoi(f["l4"]));
            EXPECT_EQ(pkt->l3hdr_off, std::stoul(f["l3"]));
            EXPECT_EQ(net_rx_pkt_get_l4_hdr_offset(pkt), std::stoul(f["l4off"]));
            EXPECT_EQ(net_rx_pkt_get_l5_hdr_offset(pkt), std::stoul(f["l5"]));
        }
    }
    // The extended addresses of the mobile node's frame.
    Fields f = frame_named("ip6-ext-tcp");
    Bytes buf = unhex(f["frame"]);
    parse(buf);
    eth_ip6_hdr_info *info = net_rx_pkt_get_ip6_info(pkt);
    // 2001:db8::1234 and 2001:db8:99::77
    const uint8_t home[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x12, 0x34};
    const uint8_t dst[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0x99, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x77};
    // The flags are asserted first because the addresses mean something only when the parser has
    // marked them as found.
    ASSERT_TRUE(info->rss_ex_src_valid);
    ASSERT_TRUE(info->rss_ex_dst_valid);
    EXPECT_EQ(Bytes(info->rss_ex_src, info->rss_ex_src + 16), Bytes(home, home + 16));
    EXPECT_EQ(Bytes(info->rss_ex_dst, info->rss_ex_dst + 16), Bytes(dst, dst + 16));
}

TEST_F(NetRxPktTest, StrippingOneTagKeepsTheDataInTheCallersBuffer)
{
    Bytes buf = unhex(frame_named("vlan-ip4-tcp")["frame"]);
    attach(buf, 7, true);
    EXPECT_TRUE(net_rx_pkt_is_vlan_stripped(pkt));
    EXPECT_EQ(pkt->ehdr_buf_len, 14u);
    // Priority 5 sits in the top three bits and the VLAN ID in the low twelve, so the whole tag is
    // 0xa123.
    EXPECT_EQ(net_rx_pkt_get_vlan_tag(pkt), 5 << 13 | 0x123);
    EXPECT_EQ(net_rx_pkt_get_total_len(pkt), buf.size() - 4);
    struct iovec *v = net_rx_pkt_get_iovec(pkt);
    EXPECT_EQ(v[0].iov_base, static_cast<void *>(&pkt->ehdr_buf));
    EXPECT_EQ(v[0].iov_len, 14u);
    // The payload entries point into the caller's frame, past the tag.
    EXPECT_EQ(v[1].iov_base, static_cast<void *>(buf.data() + 18));
    // One entry is the private header, the other the rest of the frame. The caller's first element
    // holds 7 bytes, all within the 18 bytes of Ethernet header and tag, so nothing of it is left
    // to point at.
    EXPECT_EQ(pkt->vec_len, 2);
    // The frame after stripping is the untagged frame.
    Bytes untagged = unhex(frame_named("ip4-tcp")["frame"]);
    EXPECT_EQ(flatten(), untagged);
    EXPECT_EQ(pkt->l3hdr_off, 14u);
    // The IPv4 identification is 4 bytes into the IP header, hence offset 14 + 4.
    EXPECT_EQ(net_rx_pkt_get_ip_id(pkt), eth_be16(&untagged[18]));
    EXPECT_TRUE(net_rx_pkt_is_tcp_ack(pkt));
    EXPECT_TRUE(net_rx_pkt_has_tcp_data(pkt));
    // An untagged frame strips nothing and keeps no old tag.
    attach(untagged, 40, true);
    EXPECT_FALSE(net_rx_pkt_is_vlan_stripped(pkt));
    EXPECT_EQ(net_rx_pkt_get_vlan_tag(pkt), 0);
    EXPECT_EQ(net_rx_pkt_get_total_len(pkt), untagged.size());
    EXPECT_EQ(flatten(), untagged);
}

TEST_F(NetRxPktTest, IndexedStripTakesTheInnerOrOuterTag)
{
    Bytes buf = unhex(frame_named("qinq-ip4-tcp")["frame"]);
    Bytes untagged = unhex(frame_named("ip4-tcp")["frame"]);
    iov = {buf.data(), buf.size()};
    // The inner tag: the outer one stays in the private header.
    net_rx_pkt_attach_iovec_ex(pkt, &iov, 1, 0, 1, ETH_P_VLAN, ETH_P_DVLAN);
    // Index 1 picks the inner tag, so the private header is the 14 Ethernet bytes plus the 4 of
    // the outer tag that stays. Index 0 below picks the outer tag and leaves 14.
    EXPECT_EQ(pkt->ehdr_buf_len, 18u);
    EXPECT_EQ(net_rx_pkt_get_vlan_tag(pkt), 0x123);
    Bytes outer_only = flatten();
    ASSERT_EQ(outer_only.size(), buf.size() - 4);
    EXPECT_EQ(eth_be16(&outer_only[12]), ETH_P_DVLAN);
    EXPECT_EQ(eth_be16(&outer_only[14]) & 0xfff, 0x456);
    // With the inner tag gone, the type that followed it moves up behind the outer tag.
    EXPECT_EQ(eth_be16(&outer_only[16]), ETH_P_IP);
    EXPECT_EQ(pkt->l3hdr_off, 18u);
    // The outer tag.
    net_rx_pkt_attach_iovec_ex(pkt, &iov, 1, 0, 0, ETH_P_DVLAN, 0);
    EXPECT_EQ(pkt->ehdr_buf_len, 14u);
    EXPECT_EQ(net_rx_pkt_get_vlan_tag(pkt), 0x456);
    EXPECT_EQ(net_rx_pkt_get_total_len(pkt), buf.size() - 4);
    // Ether types that do not match strip nothing.
    net_rx_pkt_attach_iovec_ex(pkt, &iov, 1, 0, 0, ETH_P_VLAN, 0);
    EXPECT_FALSE(net_rx_pkt_is_vlan_stripped(pkt));
    EXPECT_EQ(flatten(), buf);
    (void)untagged;
}

// The parser's types with the protocols each needs.
struct TypeNeed {
    NetRxPktRssType type;
    // One of the two is set in each row; type_applies() looks at ip6 only when ip4 is false.
    bool ip4, ip6;
    // ETH_L4_HDR_PROTO_INVALID here means that no particular transport is required.
    EthL4HdrProto l4;
};
constexpr TypeNeed kTypes[] = {
    {NetPktRssIpV4, true, false, ETH_L4_HDR_PROTO_INVALID},
    {NetPktRssIpV4Tcp, true, false, ETH_L4_HDR_PROTO_TCP},
    {NetPktRssIpV6Tcp, false, true, ETH_L4_HDR_PROTO_TCP},
    {NetPktRssIpV6, false, true, ETH_L4_HDR_PROTO_INVALID},
    {NetPktRssIpV6Ex, false, true, ETH_L4_HDR_PROTO_INVALID},
    {NetPktRssIpV6TcpEx, false, true, ETH_L4_HDR_PROTO_TCP},
    {NetPktRssIpV4Udp, true, false, ETH_L4_HDR_PROTO_UDP},
    {NetPktRssIpV6Udp, false, true, ETH_L4_HDR_PROTO_UDP},
    {NetPktRssIpV6UdpEx, false, true, ETH_L4_HDR_PROTO_UDP},
};

// Tells whether a frame has the headers that a hash type covers. For a UDP over IPv4 frame the
// plain IPv4 type applies, since it asks for no transport, while the IPv4 TCP type does not.
bool type_applies(const TypeNeed &t, bool ip4, bool ip6, EthL4HdrProto l4)
{
    return (t.ip4 ? ip4 : ip6) && (t.l4 == ETH_L4_HDR_PROTO_INVALID || t.l4 == l4);
}

TEST_F(NetRxPktTest, RssHashOfEveryTypeMatchesTheReference)
{
    Bytes key = kRssKey;
    int checked = 0;
    for (Fields &f : fixture("frame")) {
        Bytes buf = unhex(f["frame"]);
        parse(buf);
        bool ip4, ip6;
        EthL4HdrProto l4;
        net_rx_pkt_get_protocols(pkt, &ip4, &ip6, &l4);
        for (const TypeNeed &t : kTypes) {
            // The fixture names each hash by the enum's number, "h" followed by the value, so
            // renumbering the enum means regenerating the fixture.
            std::string want = f["h" + std::to_string((int)t.type)];
            // The fixture and the parser agree on which types apply.
            ASSERT_EQ(want != "-", type_applies(t, ip4, ip6, l4)) << f["name"] << " " << t.type;
            if (want == "-") {
                continue;
            }
            EXPECT_EQ(net_rx_pkt_calc_rss_hash(pkt, t.type, key.data()),
                      (uint32_t)std::stoul(want, nullptr, 16))
                << f["name"] << " type " << t.type;
            checked++;
        }
    }
    // An exact count, so that an empty or shortened fixture cannot pass by checking nothing. It
    // has to be updated when frames or types are added.
    EXPECT_EQ(checked, 35);
    // The RSS definition's own IPv4 example, addresses only and with ports.
    Bytes buf = unhex(frame_named("ip4-tcp")["frame"]);
    parse(buf);
    EXPECT_EQ(net_rx_pkt_calc_rss_hash(pkt, NetPktRssIpV4, key.data()), 0x323e8fc2u);
    EXPECT_EQ(net_rx_pkt_calc_rss_hash(pkt, NetPktRssIpV4Tcp, key.data()), 0x51ccc178u);
    // And its IPv6 example.
    buf = unhex(frame_named("ip6-tcp")["frame"]);
    parse(buf);
    EXPECT_EQ(net_rx_pkt_calc_rss_hash(pkt, NetPktRssIpV6, key.data()), 0x2cc18cd5u);
    EXPECT_EQ(net_rx_pkt_calc_rss_hash(pkt, NetPktRssIpV6Tcp, key.data()), 0x40207d3du);
}

TEST_F(NetRxPktTest, ToeplitzOverRandomKeysAndLengths)
{
    int rows = 0;
    for (Fields &f : fixture("toeplitz")) {
        Bytes key = unhex(f["key"]), input = unhex(f["input"]);
        // The hash slides a 32-bit window along the key, one bit for each input bit, so the key
        // must be 4 bytes longer than the input: 36 bytes of input need 40 of key.
        ASSERT_EQ(key.size(), input.size() + 4);
        EXPECT_EQ(net_toeplitz_hash(input.data(), input.size(), key.data()),
                  (uint32_t)std::stoul(f["hash"], nullptr, 16))
            << f["input"];
        rows++;
    }
    EXPECT_EQ(rows, 300);
}

// The parser's per-key tables against the bitwise hash, the key changing
// between frames (each change rebuilds the tables).
TEST_F(NetRxPktTest, TheTablesFollowEachNewKey)
{
    Bytes frame = unhex(frame_named("ip6-tcp")["frame"]);
    // Parsed once only: the key is the one thing that changes between the hashes below.
    parse(frame);
    // Addresses from offset 22, then the ports at 54.
    Bytes input(frame.begin() + 22, frame.begin() + 58);
    int keys = 0;
    for (Fields &f : fixture("toeplitz")) {
        Bytes key = unhex(f["key"]);
        // The input is 32 bytes of addresses and 4 of ports, 36 in all, so only the 40-byte keys
        // fit it.
        if (key.size() != 40) {
            continue;
        }
        // Going back to kRssKey after each fixture key makes the key change from call to call, so
        // tables kept from the previous key would give a wrong hash.
        for (const Bytes &k : {key, kRssKey}) {
            EXPECT_EQ(
                net_rx_pkt_calc_rss_hash(pkt, NetPktRssIpV6Tcp, const_cast<uint8_t *>(k.data())),
                net_toeplitz_hash(input.data(), input.size(), k.data()));
        }
        keys++;
    }
    // Guards against the length filter skipping every row.
    EXPECT_GT(keys, 20);
}

TEST_F(NetRxPktTest, ChecksumVerdictsMatchScapy)
{
    for (Fields &f : fixture("frame")) {
        Bytes buf = unhex(f["frame"]);
        attach(buf, 30, false);
        SCOPED_TRACE(f["name"]);
        bool valid = false;
        // The return value says whether there was a checksum to check; the verdict itself goes
        // into valid. Frames without IPv4 must return false.
        bool l3 = net_rx_pkt_validate_l3_csum(pkt, &valid);
        EXPECT_EQ(l3, f["ip4"] == "1");
        if (f["l3ok"] != "-") {
            EXPECT_EQ(valid, f["l3ok"] == "1");
        }
        if (f["l4ok"] == "-") {
            continue;
        }
        // Starts as the opposite of the expected verdict, so a call that returns true without
        // storing a result fails the comparison below.
        valid = !(f["l4ok"] == "1");
        bool l4 = net_rx_pkt_validate_l4_csum(pkt, &valid);
        if (f["name"] == "ip4-udp-nosum") {
            // No checksum to check: refused, nothing said.
            EXPECT_FALSE(l4);
            continue;
        }
        EXPECT_TRUE(l4);
        EXPECT_EQ(valid, f["l4ok"] == "1");
    }
}

TEST_F(NetRxPktTest, FixingWritesTheChecksumOnlyWhereOneApplies)
{
    // The second member is the expected return value of the fix. Where it is false the frame must
    // also come through byte for byte unchanged.
    struct Case {
        const char *name;
        bool fixes;
    } cases[] = {
        {"ip4-tcp", true},       {"ip4-tcp-badsum", true}, {"ip4-udp", true},
        {"ip6-tcp", true},       {"ip6-udp", true},        {"ip4-udp-nosum", false},
        {"ip4-fragment", false}, {"ip4-sctp", false},      {"short", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Fields f = frame_named(c.name);
        // The copy is needed because the fix writes through the vector into buf itself.
        Bytes buf = unhex(f["frame"]), before = buf;
        attach(buf, 40, false);
        EXPECT_EQ(net_rx_pkt_fix_l4_csum(pkt), c.fixes);
        if (!c.fixes) {
            EXPECT_EQ(buf, before);
            continue;
        }
        bool valid = false;
        // The repaired field is judged by the validation that the previous tests compare with the
        // fixture, not by a value computed here.
        EXPECT_TRUE(net_rx_pkt_validate_l4_csum(pkt, &valid));
        EXPECT_TRUE(valid);
        if (f["l4ok"] == "1") {
            // A correct checksum is rewritten as it was.
            EXPECT_EQ(buf, before);
        } else {
            // 16 is the offset of the checksum within a TCP header, so everything up to the field
            // must be untouched. A UDP frame with a wrong sum could not use this check as it
            // stands, because its checksum is at offset 6.
            size_t l4off = std::stoul(f["l4off"]);
            EXPECT_EQ(Bytes(buf.begin(), buf.begin() + (long)l4off + 16),
                      Bytes(before.begin(), before.begin() + (long)l4off + 16));
        }
    }
}

TEST_F(NetRxPktTest, SctpValidationLeavesTheFieldAsItWas)
{
    for (const char *name : {"ip4-sctp", "ip4-sctp-badsum"}) {
        Bytes buf = unhex(frame_named(name)["frame"]), before = buf;
        // Split inside the chunk, so that the CRC runs over both elements.
        attach(buf, 50, false);
        bool valid = false;
        EXPECT_TRUE(net_rx_pkt_validate_l4_csum(pkt, &valid));
        EXPECT_EQ(valid, std::string(name) == "ip4-sctp") << name;
        // SCTP's CRC is defined with the checksum field taken as zero, so a validation that clears
        // the field in place has to put it back, whether the verdict is good or bad.
        EXPECT_EQ(buf, before) << name;
    }
}

// Each frame cut at every length, in one and in two elements: the parser
// reports only layers whose headers are present and every operation stays
// inside the bytes (AddressSanitizer sees the heap copy end at the cut).
TEST_F(NetRxPktTest, TruncatedFramesNeverReadPastTheirEnd)
{
    Bytes key = kRssKey;
    for (Fields &f : fixture("frame")) {
        Bytes whole = unhex(f["frame"]);
        // Runs from the empty frame up to and including the whole one.
        for (size_t len = 0; len <= whole.size(); len++) {
            for (bool strip : {false, true}) {
                Bytes cut(whole.begin(), whole.begin() + (long)len);
                // Keeps no spare capacity behind the last byte, where an overread could go
                // unnoticed.
                cut.shrink_to_fit();
                // The split moves with the length, so over the passes it falls at many places in
                // the headers. At length 1 the first element is empty.
                attach(cut, len / 2, strip);
                bool ip4, ip6;
                EthL4HdrProto l4;
                net_rx_pkt_get_protocols(pkt, &ip4, &ip6, &l4);
                size_t total = net_rx_pkt_get_total_len(pkt);
                // The limits are the smallest header sizes: 20 bytes for IPv4, 40 for IPv6, 20 for
                // TCP and 8 for UDP. Both the offsets and the total describe the packet after any
                // stripping.
                if (ip4) {
                    ASSERT_LE(pkt->l3hdr_off + 20, total) << f["name"] << " " << len;
                }
                if (ip6) {
                    ASSERT_LE(pkt->l3hdr_off + 40, total) << f["name"] << " " << len;
                }
                if (l4 == ETH_L4_HDR_PROTO_TCP) {
                    ASSERT_LE(pkt->l4hdr_off + 20, total) << f["name"] << " " << len;
                }
                if (l4 == ETH_L4_HDR_PROTO_UDP) {
                    ASSERT_LE(pkt->l4hdr_off + 8, total) << f["name"] << " " << len;
                }
                for (const TypeNeed &t : kTypes) {
                    if (type_applies(t, ip4, ip6, l4)) {
                        // The hash value is ignored, as are the checksum results below: these
                        // calls are made only for the memory they touch.
                        net_rx_pkt_calc_rss_hash(pkt, t.type, key.data());
                    }
                }
                bool valid;
                net_rx_pkt_validate_l3_csum(pkt, &valid);
                net_rx_pkt_validate_l4_csum(pkt, &valid);
                // May write into cut, which is rebuilt from whole for each pass, so no change
                // carries over to the next one.
                net_rx_pkt_fix_l4_csum(pkt);
            }
        }
    }
}

TEST_F(NetRxPktTest, HeaderAndTypeAccessors)
{
    virtio_net_hdr h = {.flags = 1,
                        .gso_type = 3,
                        .hdr_len = 54,
                        .gso_size = 1448,
                        .csum_start = 34,
                        .csum_offset = 16};
    net_rx_pkt_set_vhdr(pkt, &h);
    EXPECT_EQ(memcmp(net_rx_pkt_get_vhdr(pkt), &h, sizeof(h)), 0);
    // Cleared between the two ways of setting it, so that the comparison after the gathering
    // cannot pass on values left from the first.
    net_rx_pkt_unset_vhdr(pkt);
    EXPECT_EQ(net_rx_pkt_get_vhdr(pkt)->gso_size, 0);
    // Gathered from a vector split inside the header.
    struct iovec v[2] = {{&h, 3}, {reinterpret_cast<uint8_t *>(&h) + 3, sizeof(h) - 3}};
    // The cut after 3 bytes falls between the two bytes of hdr_len, which starts at offset 2.
    net_rx_pkt_set_vhdr_iovec(pkt, v, 2);
    EXPECT_EQ(memcmp(net_rx_pkt_get_vhdr(pkt), &h, sizeof(h)), 0);
    net_rx_pkt_set_packet_type(pkt, ETH_PKT_MCAST);
    EXPECT_EQ(net_rx_pkt_get_packet_type(pkt), ETH_PKT_MCAST);
    EXPECT_EQ((unsigned)ETH_PKT_BCAST, 0xaabbcc01u);
    // Without IPv4 the identification is 0; a UDP frame is no TCP ACK.
    Bytes buf = unhex(frame_named("ip6-udp")["frame"]);
    parse(buf);
    // IPv6 has no identification in its fixed header, so the accessor has to answer 0 instead of
    // reading bytes at the IPv4 position.
    EXPECT_EQ(net_rx_pkt_get_ip_id(pkt), 0);
    EXPECT_FALSE(net_rx_pkt_is_tcp_ack(pkt));
    EXPECT_FALSE(net_rx_pkt_has_tcp_data(pkt));
    // Nothing is compared; the dump only has to run through on a parsed packet.
    net_rx_pkt_dump(pkt);
}

} // namespace
