// Ethernet helpers and checksums.  Frames come from scapy (Debian's
// python3-scapy) with scapy's own decode of each; the helpers' offsets,
// flags and checksums must agree with it.  Crafted frames whose lengths
// point past their end must be left alone (the sanitizer tree checks the
// reads).
#include "util/osdep.h"
#include "net/checksum.h"
#include "net/eth.h"
#include "test-util.h"
#include "util/iov.h"

#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <sstream>

namespace
{

using Bytes = std::vector<uint8_t>;
using Fields = std::map<std::string, std::string>;

// A lone "-" gives an empty vector, which the scapy test reads as "no such value". Otherwise two
// digits make one byte and an odd last digit is dropped, so "0a1" gives the single byte 0x0a.
Bytes from_hex(const std::string &hex)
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

// Runs the generator script with the seed and count as arguments and turns each line of its output
// into one map of fields. A failed start is recorded but does not stop this function, because
// fatal ASSERT macros need a void function. The result is then empty, and the caller's check on
// the number of lines ends the test.
std::vector<Fields> scapy_lines(int seed, int count)
{
    std::string script = zuvo_test_source_path("tests/unit/net/eth-frames.py");
    std::string seed_s = std::to_string(seed), count_s = std::to_string(count);
    // The array borrows the character data of script, seed_s and count_s, so those strings must
    // stay alive and unchanged until the spawn returns. The closing nullptr marks its end.
    const char *argv[] = {"/usr/bin/python3", script.c_str(), seed_s.c_str(), count_s.c_str(),
                          nullptr};
    g_autofree char *out = nullptr;
    g_autofree char *err = nullptr;
    int status = 0;
    GError *gerr = nullptr;
    bool ok = g_spawn_sync(nullptr, const_cast<char **>(argv), nullptr, G_SPAWN_DEFAULT, nullptr,
                           nullptr, &out, &err, &status, &gerr);
    EXPECT_TRUE(ok) << (gerr ? gerr->message : "");
    // If the program never started, status keeps its initial 0 and this check passes, so that
    // failure is reported once, by the check above.
    EXPECT_TRUE(g_spawn_check_wait_status(status, nullptr))
        << "the frame generator needs python3-scapy: " << (err ? err : "");
    if (gerr) {
        g_error_free(gerr);
    }
    std::vector<Fields> lines;
    // out stays null when the spawn fails, and a string stream cannot be built from a null
    // pointer.
    std::istringstream in(out ? out : "");
    std::string line;
    while (std::getline(in, line)) {
        Fields f;
        std::istringstream words(line);
        std::string word;
        while (words >> word) {
            // A word splits at its first '=', so a value may itself contain one. A bare word is
            // stored under "line", and a second bare word in the same line would replace the
            // first.
            size_t eq = word.find('=');
            if (eq == std::string::npos) {
                f["line"] = word;
            } else {
                f[word.substr(0, eq)] = word.substr(eq + 1);
            }
        }
        lines.push_back(f);
    }
    return lines;
}

// Reads a decimal field, which may be negative. A missing key throws from at(), so a field the
// generator left out fails the test instead of passing as 0.
long num(const Fields &f, const char *key)
{
    return std::stol(f.at(key));
}

} // namespace

// Each "crc" line checks the two CRC helpers. Every other line is a frame that goes through the
// parser, the VLAN stripper and, where a corrected copy is given, the checksum filler.
TEST(EthScapyTest, ParsingStrippingAndChecksumsAgreeWithScapy)
{
    std::vector<Fields> lines = scapy_lines(20261228, 300);
    ASSERT_GE(lines.size(), 300u);
    int frames = 0, crcs = 0, fixed_count = 0;
    for (const Fields &f : lines) {
        if (f.count("line") && f.at("line") == "crc") {
            Bytes data = from_hex(f.at("data"));
            uint32_t want = (uint32_t)std::stoul(f.at("crc"), nullptr, 16);
            uint32_t le = net_crc32_le(data.data(), (int)data.size());
            // The helper returns the CRC register without the final inversion, hence the
            // complement. For "abc" the usual CRC-32 is 0x352441C2 and the helper gives
            // 0xCADBBE3D.
            EXPECT_EQ(le, ~want) << data.size();
            uint32_t be = net_crc32(data.data(), (int)data.size());
            uint32_t reversed = 0;
            // The big-endian variant must be the bit mirror of the little-endian one: bit 0 moves
            // to bit 31, bit 1 to bit 30, and so on.
            for (int bit = 0; bit < 32; bit++) {
                reversed |= ((le >> bit) & 1) << (31 - bit);
            }
            EXPECT_EQ(be, reversed) << data.size();
            crcs++;
            continue;
        }
        SCOPED_TRACE(f.at("kind") + " " + f.at("frame"));
        Bytes frame = from_hex(f.at("frame"));
        frames++;
        // Whole in the first element, and split at every tenth byte so that
        // headers straddle elements.
        for (size_t split = 0; split <= frame.size(); split += split ? 10 : frame.size()) {
            SCOPED_TRACE("split " + std::to_string(split));
            Bytes copy = frame;
            struct iovec iov[2] = {{copy.data(), split},
                                   {copy.data() + split, copy.size() - split}};
            int cnt = split == frame.size() ? 1 : 2;
            // Both flags start out true, so the parser has to clear the one that does not apply; a
            // flag it forgot to write would fail the checks below.
            bool ip4 = true, ip6 = true;
            size_t l3 = 0, l4 = 0, l5 = 0;
            eth_ip6_hdr_info ip6i;
            eth_ip4_hdr_info ip4i;
            eth_l4_hdr_info l4i;
            eth_get_protocols(cnt == 1 ? iov : iov, (size_t)cnt, 0, &ip4, &ip6, &l3, &l4, &l5,
                              &ip6i, &ip4i, &l4i);
            EXPECT_EQ(ip4, num(f, "ip4") != 0);
            EXPECT_EQ(ip6, num(f, "ip6") != 0);
            EXPECT_EQ((long)l3, num(f, "l3"));
            EXPECT_EQ((long)l4, num(f, "l4"));
            bool frag = num(f, "frag") != 0;
            // The fragment flag is taken from the structure that matches the IP version found,
            // since the other one does not describe this frame.
            EXPECT_EQ(ip4 ? ip4i.fragment : ip6i.fragment, frag);
            if (ip6) {
                EXPECT_EQ((long)ip6i.full_hdr_len, num(f, "full"));
                EXPECT_EQ(ip6i.l4proto, num(f, "l4proto"));
                // The fixed IPv6 header takes 40 bytes, so a longer full header length means
                // extension headers were walked.
                EXPECT_EQ(ip6i.has_ext_hdrs, num(f, "full") > 40);
                Bytes exdst = from_hex(f.at("exdst")), exsrc = from_hex(f.at("exsrc"));
                // Validity is asserted before the bytes are compared, so that the 16-byte
                // addresses are read only when the parser says it filled them in.
                ASSERT_EQ(ip6i.rss_ex_dst_valid, !exdst.empty());
                ASSERT_EQ(ip6i.rss_ex_src_valid, !exsrc.empty());
                if (!exdst.empty()) {
                    EXPECT_EQ(Bytes(ip6i.rss_ex_dst, ip6i.rss_ex_dst + 16), exdst);
                }
                if (!exsrc.empty()) {
                    EXPECT_EQ(Bytes(ip6i.rss_ex_src, ip6i.rss_ex_src + 16), exsrc);
                }
            } else {
                EXPECT_EQ(ip4i.ip4_hdr.ip_p, num(f, "l4proto"));
            }
            // A fragment must report no layer-4 protocol, even though its IP header still names
            // one. l5 and has_tcp_data are therefore compared only for whole packets.
            if (frag) {
                EXPECT_EQ(l4i.proto, ETH_L4_HDR_PROTO_INVALID);
            } else {
                // Any protocol number other than 6 is expected to parse as UDP, so the generator
                // may emit only TCP and UDP in unfragmented frames.
                EthL4HdrProto want =
                    num(f, "l4proto") == 6 ? ETH_L4_HDR_PROTO_TCP : ETH_L4_HDR_PROTO_UDP;
                EXPECT_EQ(l4i.proto, want);
                EXPECT_EQ((long)l5, num(f, "l5"));
                EXPECT_EQ(l4i.has_tcp_data, num(f, "tcpdata") != 0);
            }
            // VLAN tags.
            uint8_t new_hdr[22] = {};
            uint16_t payload_offset = 0, tci = 0;
            // The return value is the length of the rebuilt Ethernet header, or 0 when there is no
            // tag to strip. The generator marks such untagged frames with a negative tci.
            size_t kept = eth_strip_vlan(iov, cnt, 0, new_hdr, &payload_offset, &tci);
            if (num(f, "tci") < 0) {
                EXPECT_EQ(kept, 0u);
            } else {
                EXPECT_EQ(tci, num(f, "tci"));
                EXPECT_EQ(payload_offset, num(f, "payload"));
                // A payload at 22 means two tags (14 + 4 + 4): one is removed and the other stays,
                // leaving 18 bytes. With one tag the payload is at 18 and a plain 14-byte header
                // remains.
                EXPECT_EQ(kept, num(f, "payload") == 22 ? 18u : 14u);
                EXPECT_EQ(Bytes(new_hdr, new_hdr + 12), Bytes(frame.begin(), frame.begin() + 12));
                // The new header's type is what followed the removed tag.
                EXPECT_EQ(Bytes(new_hdr + 12, new_hdr + 14),
                          Bytes(frame.begin() + 16, frame.begin() + 18));
            }
        }
        // Checksums, for IPv4 frames.
        Bytes fixed = from_hex(f.at("fixed"));
        if (!fixed.empty()) {
            Bytes copy = frame;
            net_checksum_calculate(copy.data(), (int)copy.size(), CSUM_ALL);
            ASSERT_EQ(copy.size(), fixed.size());
            // Comparing byte by byte names the offset of the first difference, which tells which
            // checksum field is off.
            for (size_t i = 0; i < copy.size(); i++) {
                ASSERT_EQ(copy[i], fixed[i]) << "byte " << i;
            }
            fixed_count++;
        }
    }
    // Exact counts keep the test from passing on output that lacks one kind of line. Together they
    // account for 340 lines.
    EXPECT_EQ(frames, 300);
    EXPECT_EQ(crcs, 40);
    EXPECT_GT(fixed_count, 100);
}

TEST(EthTest, CrcOfAbc)
{
    const uint8_t abc[] = {'a', 'b', 'c'};
    EXPECT_EQ(net_crc32_le(abc, 3), 0xCADBBE3Du);
    EXPECT_EQ(net_crc32(abc, 3), 0xBC7DDB53u);
    // With no input the initial register value comes back unchanged.
    EXPECT_EQ(net_crc32_le(abc, 0), 0xFFFFFFFFu);
}

// Sums are kept as unfolded 32-bit totals, and only net_checksum_finish folds and inverts them.
// That lets partial sums be added together first.
TEST(EthTest, ChecksumArithmetic)
{
    // One fold is not enough here: 0x0001 + 0xFFFF gives 0x10000, which folds again to 0x0001, and
    // its complement is 0xFFFE.
    EXPECT_EQ(net_checksum_finish(0x0001FFFF), 0xFFFE);
    EXPECT_EQ(net_checksum_finish(0), 0xFFFF);
    EXPECT_EQ(net_checksum_finish(0xFFFFFFFF), 0x0000);
    const uint8_t odd[] = {0x12, 0x34, 0x56};
    // The last argument is the position of the first byte, of which the parity matters. At an even
    // position 0x12 is a high byte and the leftover 0x56 counts as 0x5600; at an odd one the roles
    // swap.
    EXPECT_EQ(net_checksum_add_cont(3, odd, 0), 0x1234u + 0x5600u);
    EXPECT_EQ(net_checksum_add_cont(3, odd, 1), 0x3412u + 0x0056u);
    // The lane sums agree with a byte-by-byte sum at every length and parity.
    Bytes big(5000);
    for (size_t i = 0; i < big.size(); i++) {
        // Values stay between 0xF9 and 0xFF so that carries are frequent. Even at 5000 bytes the
        // total is below 2500 * 0xFFFF, about 164 million, so the 32-bit reference sum cannot
        // overflow.
        big[i] = (uint8_t)(0xFF - (i * 31) % 7);
    }
    // The lengths sit on and next to 8 and 2048, where a summing loop working in blocks would have
    // to hand over to its tail.
    for (int len : {0, 1, 7, 8, 9, 2047, 2048, 2049, 4100, 5000}) {
        for (int seq = 0; seq < 2; seq++) {
            uint32_t want = 0;
            for (int i = 0; i < len; i++) {
                want += ((i + seq) & 1) ? big[(size_t)i] : (uint32_t)big[(size_t)i] << 8;
            }
            EXPECT_EQ(net_checksum_add_cont(len, big.data(), seq), want) << len << " " << seq;
        }
    }
    // Over a vector: the same total as one buffer, from any offset.
    struct iovec iov[3] = {{big.data(), 3}, {big.data() + 3, 10}, {big.data() + 13, 100}};
    // The offsets cover the start, a point inside the first element, its exact end, a point inside
    // the second, and a start that skips both.
    for (uint32_t off : {0u, 2u, 3u, 5u, 13u}) {
        uint32_t size = 113 - off;
        EXPECT_EQ(net_checksum_add_iov(iov, 3, off, size, 0),
                  net_checksum_add_cont((int)size, big.data() + off, 0))
            << off;
    }
    // An empty vector or a size of zero adds nothing, even when the other argument is not zero.
    EXPECT_EQ(net_checksum_add_iov(iov, 0, 0, 10, 0), 0u);
    EXPECT_EQ(net_checksum_add_iov(iov, 3, 0, 0, 0), 0u);
}

// A TCP/IPv4 frame of 14 + 20 + 20 + 8 bytes with every checksum zero.
static Bytes tcp4_frame(uint8_t ihl = 5)
{
    // ihl counts 32-bit words, as in the header itself. The default 5 gives 62 bytes and 6 gives
    // 66, with the four option bytes left zero.
    Bytes f(14 + ihl * 4 + 28, 0);
    f[12] = 0x08;
    uint8_t *ip = f.data() + 14;
    ip[0] = (uint8_t)(0x40 | ihl);
    // The total length covers the IP header, the TCP header and the payload, but not the 14
    // Ethernet bytes.
    eth_set_be16(ip + 2, (uint16_t)(ihl * 4 + 28));
    ip[8] = 64;
    ip[9] = IP_PROTO_TCP;
    const uint8_t addrs[8] = {10, 0, 2, 15, 192, 0, 2, 1};
    memcpy(ip + 12, addrs, 8);
    uint8_t *tcp = ip + ihl * 4;
    // The high nibble is the TCP header length in words: 5 * 4 = 20 bytes.
    tcp[12] = 0x50;
    for (int i = 0; i < 8; i++) {
        tcp[20 + i] = (uint8_t)(i * 17 + 3);
    }
    return f;
}

TEST(EthTest, ChecksumFillCases)
{
    // IP options: the TCP header is found behind them, and its sum covers
    // the total length minus the header.
    Bytes f = tcp4_frame(6);
    net_checksum_calculate(f.data(), (int)f.size(), CSUM_ALL);
    uint8_t *ip = f.data() + 14;
    // Summing data that includes its own correct checksum folds to 0xFFFF, so finishing it gives
    // 0. The TCP check below uses the same property.
    EXPECT_EQ(net_checksum_finish(net_checksum_add(24, ip)), 0);
    // 28 is the TCP header plus payload, the total length of 52 less the 24-byte IP header. The
    // addresses for the pseudo-header are still at offset 12, before the options.
    EXPECT_EQ(net_checksum_tcpudp(28, IP_PROTO_TCP, ip + 12, ip + 24), 0);

    // A fragment gets only its header checksum.
    f = tcp4_frame();
    // A fragment offset of 16 units, or 128 bytes, with no flag set: a last fragment, whose data
    // does not begin with a TCP header.
    eth_set_be16(f.data() + 14 + 6, 0x0010);
    net_checksum_calculate(f.data(), (int)f.size(), CSUM_ALL);
    EXPECT_NE(eth_be16(f.data() + 14 + 10), 0);
    // The TCP checksum field lies 16 bytes into the segment and must still be zero.
    EXPECT_EQ(eth_be16(f.data() + 14 + 20 + 16), 0);

    // Only the requested checksums.
    f = tcp4_frame();
    net_checksum_calculate(f.data(), (int)f.size(), CSUM_TCP);
    EXPECT_EQ(eth_be16(f.data() + 14 + 10), 0);
    EXPECT_NE(eth_be16(f.data() + 14 + 20 + 16), 0);
}

// Each case starts from a valid frame, applies its edit, then trims to keep bytes. The checksum
// code must check each length against the bytes it was given before reading or writing there.
TEST(EthTest, FramesThatPointPastThemselvesAreLeftAlone)
{
    struct Crafted {
        const char *what;
        std::function<void(Bytes &)> craft;
        size_t keep; // bytes of the frame kept (0: all)
    };
    // 0x4F declares a 60-byte IP header, which would end at byte 74 of the 62-byte frame.
    const Crafted cases[] = {
        {"13 bytes", [](Bytes &) {}, 13},
        {"19 bytes after the header", [](Bytes &) {}, 14 + 19},
        {"IP version 6", [](Bytes &b) { b[14] = 0x65; }, 0},
        {"IHL beyond the frame", [](Bytes &b) { b[14] = 0x4F; }, 0},
        {"IHL beyond the total length",
         [](Bytes &b) {
             // The header claims 24 bytes while the total length is 22, so the length left for
             // layer 4 would be negative.
             b[14] = 0x46;
             eth_set_be16(&b[16], 22);
         },
         0},
        {"total length beyond the frame", [](Bytes &b) { eth_set_be16(&b[16], 2000); }, 0},
        {"802.1Q tag, too short for IP",
         [](Bytes &b) {
             // With type 0x8100 the IP header starts at 18, and the 19 bytes kept after it are one
             // short of a minimal header.
             b[12] = 0x81;
             b[13] = 0x00;
         },
         14 + 4 + 19},
        {"QinQ tags, IHL past the end",
         [](Bytes &b) {
             // The eight inserted bytes move the IP header to 22 in a frame of 70 bytes, so a
             // 60-byte header would again run past the end.
             b.insert(b.begin() + 12, {0x88, 0xA8, 0, 1, 0x81, 0x00, 0, 2});
             b[22 + 0] = 0x4F;
         },
         0},
    };
    for (const Crafted &c : cases) {
        SCOPED_TRACE(c.what);
        Bytes f = tcp4_frame();
        c.craft(f);
        if (c.keep) {
            f.resize(c.keep);
        }
        // An exactly sized heap copy, so that any read past it is caught.
        std::unique_ptr<uint8_t[]> exact(new uint8_t[f.size()]);
        memcpy(exact.get(), f.data(), f.size());
        Bytes before = f;
        // This case is picked by its text, so the label in the table and the string here must
        // change together.
        if (std::string(c.what) != "total length beyond the frame") {
            net_checksum_calculate(exact.get(), (int)f.size(), CSUM_ALL);
            EXPECT_EQ(Bytes(exact.get(), exact.get() + f.size()), before);
        } else {
            // Only the header checksum fits; nothing past the frame is touched.
            net_checksum_calculate(exact.get(), (int)f.size(), CSUM_ALL);
            EXPECT_EQ(Bytes(exact.get() + 34, exact.get() + f.size()),
                      Bytes(before.begin() + 34, before.end()));
        }
    }
    // Every truncation of a tagged IPv6 frame with extension headers parses
    // within its bytes.
    Bytes v6(14 + 40 + 8 + 24 + 20, 0);
    v6[12] = 0x86;
    v6[13] = 0xDD;
    v6[14] = 0x60;
    v6[14 + 6] = IP6_HOP_BY_HOP;
    v6[54] = IP6_ROUTING;
    v6[54 + 1] = 0;
    v6[62] = IP_PROTO_TCP;
    // Extension header lengths count 8-byte units beyond the first, so 2 means (2 + 1) * 8 = 24
    // bytes, and the 0 above means 8.
    v6[62 + 1] = 2;
    // Routing type 2 with one segment left is the form that carries a single 16-byte address.
    v6[62 + 2] = 2;
    v6[62 + 3] = 1;
    for (size_t len = 0; len <= v6.size(); len++) {
        std::unique_ptr<uint8_t[]> exact(new uint8_t[len ? len : 1]);
        memcpy(exact.get(), v6.data(), len);
        struct iovec iov = {exact.get(), len};
        bool ip4, ip6;
        size_t l3, l4 = 0, l5 = 0;
        eth_ip6_hdr_info ip6i;
        eth_ip4_hdr_info ip4i;
        eth_l4_hdr_info l4i;
        eth_get_protocols(&iov, 1, 0, &ip4, &ip6, &l3, &l4, &l5, &ip6i, &ip4i, &l4i);
        // TCP may be reported only once its whole 20-byte header is present, at the full 106
        // bytes.
        EXPECT_EQ(l4i.proto == ETH_L4_HDR_PROTO_TCP, len >= v6.size()) << len;
        // No result is compared here; the call is made for its memory accesses on each truncated
        // length.
        net_checksum_calculate(exact.get(), (int)len, CSUM_ALL);
    }
}

// The in-place IPv4 read against the general parser, over every first IP
// byte, fragment field, protocol and truncation of untagged, tagged and
// IPv6 frames: where it answers, the parser must find the same layers; it
// declines only frames that are not plain untagged 20-byte-header IPv4.
TEST(EthTest, Ip4InPlaceAgreesWithTheParser)
{
    const uint16_t types[] = {ETH_P_IP, ETH_P_VLAN, ETH_P_IPV6};
    // In order: no flags, don't fragment, more fragments, the smallest offset and the largest
    // offset. The first two are whole packets and the other three are fragments.
    const uint16_t offs[] = {0, 0x4000, 0x2000, 0x0001, 0x1fff};
    const uint8_t protos[] = {IP_PROTO_TCP, IP_PROTO_UDP, IP_PROTO_SCTP, 1, 0, 255};
    unsigned answered = 0;
    for (uint16_t type : types) {
        for (unsigned vl = 0; vl < 256; vl++) {
            for (uint16_t off : offs) {
                for (uint8_t proto : protos) {
                    Bytes full(14 + 20 + 20);
                    for (size_t i = 0; i < full.size(); i++) {
                        // A varying pattern makes a read from a wrong offset likely to give a
                        // different value from the right one.
                        full[i] = (uint8_t)(i * 13 + 1);
                    }
                    eth_set_be16(&full[12], type);
                    full[14] = (uint8_t)vl;
                    eth_set_be16(&full[14 + 6], off);
                    full[14 + 9] = proto;
                    for (size_t len = 0; len <= full.size(); len++) {
                        // Exactly LEN bytes, so that a read past them shows.
                        std::unique_ptr<uint8_t[]> f(new uint8_t[len ? len : 1]);
                        memcpy(f.get(), full.data(), len);
                        const uint8_t *ip = nullptr, *l4h = nullptr;
                        EthL4HdrProto l4p = ETH_L4_HDR_PROTO_INVALID;
                        bool in_place = eth_get_ip4_in_place(f.get(), len, &ip, &l4h, &l4p);
                        SCOPED_TRACE(::testing::Message() << "type " << type << " byte " << vl
                                                          << " off " << off << " proto "
                                                          << (int)proto << " len " << len);
                        // 34 is 14 + 20, and 0x45 is version 4 with a 20-byte header. Fragments
                        // and other protocols are still answered, and l4p must then agree with the
                        // parser.
                        bool plain = len >= 34 && type == ETH_P_IP && vl == 0x45;
                        ASSERT_EQ(in_place, plain);
                        if (!in_place) {
                            continue;
                        }
                        answered++;
                        struct iovec iov = {f.get(), len};
                        bool ip4, ip6;
                        size_t l3 = 0, l4 = 0, l5 = 0;
                        eth_ip6_hdr_info ip6i;
                        eth_ip4_hdr_info ip4i;
                        eth_l4_hdr_info l4i;
                        eth_get_protocols(&iov, 1, 0, &ip4, &ip6, &l3, &l4, &l5, &ip6i, &ip4i,
                                          &l4i);
                        ASSERT_TRUE(ip4);
                        ASSERT_FALSE(ip6);
                        ASSERT_EQ(ip, f.get() + l3);
                        ASSERT_EQ(l4p, l4i.proto);
                        // The eight bytes at offset 12 are the source and destination addresses,
                        // which the parser copied and the in-place read leaves in the frame.
                        ASSERT_EQ(0, memcmp(ip + 12, &ip4i.ip4_hdr.ip_src, 8));
                        // The layer-4 pointer is checked only when a TCP or UDP header was
                        // identified. Its first four bytes are the two ports in either protocol.
                        if (l4p == ETH_L4_HDR_PROTO_TCP || l4p == ETH_L4_HDR_PROTO_UDP) {
                            ASSERT_EQ(l4h, f.get() + l4);
                            ASSERT_EQ(0, memcmp(l4h, &l4i.hdr, 4));
                        }
                    }
                }
            }
        }
    }
    // Five fragment fields, six protocols and the 21 lengths from 34 to 54 give 630 answers. The
    // count shows that the comparisons above really ran.
    EXPECT_EQ(answered, 5u * 6u * 21u);
}

TEST(EthTest, IPv6HopByHopAndFragment)
{
    Bytes v6(14 + 40 + 8 + 20, 0);
    v6[12] = 0x86;
    v6[13] = 0xDD;
    v6[14] = 0x60;
    eth_set_be16(&v6[14 + 4], 28);
    v6[14 + 6] = IP6_HOP_BY_HOP;
    v6[54] = IP_PROTO_TCP;
    v6[62 + 12] = 0x50;
    struct iovec iov = {v6.data(), v6.size()};
    eth_ip6_hdr_info info;
    ASSERT_TRUE(eth_parse_ipv6_hdr(&iov, 1, 14, &info));
    // 40 bytes of fixed header plus 8 of hop-by-hop options.
    EXPECT_EQ(info.full_hdr_len, 48u);
    EXPECT_EQ(info.l4proto, IP_PROTO_TCP);
    EXPECT_FALSE(info.fragment);

    v6[54] = IP6_FRAGMENT;
    Bytes frag = v6;
    // The inserted fragment header has offset 0 with the more-fragments bit set. Even such a first
    // fragment, which does hold the start of the TCP header, must be reported without a layer-4
    // protocol.
    frag.insert(frag.begin() + 62, {IP_PROTO_TCP, 0, 0, 1, 0, 0, 0, 7});
    struct iovec fiov = {frag.data(), frag.size()};
    bool ip4, ip6;
    size_t l3, l4, l5 = 12345;
    eth_ip4_hdr_info ip4i;
    eth_l4_hdr_info l4i;
    eth_get_protocols(&fiov, 1, 0, &ip4, &ip6, &l3, &l4, &l5, &info, &ip4i, &l4i);
    EXPECT_TRUE(ip6);
    EXPECT_TRUE(info.fragment);
    // The layer-4 offset still counts each header walked: 40 + 8 + 8 = 56 after the Ethernet
    // header.
    EXPECT_EQ(l4, 14u + 56u);
    EXPECT_EQ(l4i.proto, ETH_L4_HDR_PROTO_INVALID);
    EXPECT_EQ(l5, 12345u); // no layer-4 header read
}

TEST(EthTest, VlanHelpers)
{
    // Double 802.1Q: the inner tag stays in an 18-byte header.
    Bytes f = {1,    2,    3,    4,    5,    6,    7,    8,    9,    10,   11,  12,
               0x81, 0x00, 0x20, 0x05, 0x81, 0x00, 0x00, 0x07, 0x08, 0x00, 0x45};
    struct iovec iov = {f.data(), f.size()};
    uint8_t hdr[22] = {};
    uint16_t payload = 0, tci = 0;
    // The outer tag is removed and its value 0x2005 returned, while the inner one stays in the new
    // header, so the payload starts behind both at 22.
    EXPECT_EQ(eth_strip_vlan(&iov, 1, 0, hdr, &payload, &tci), 18u);
    EXPECT_EQ(payload, 22);
    EXPECT_EQ(tci, 0x2005);
    EXPECT_EQ(Bytes(hdr + 12, hdr + 18), Bytes({0x81, 0x00, 0x00, 0x07, 0x08, 0x00}));

    // The extended form: the inner tag of the pair, or the outer one.
    EXPECT_EQ(eth_strip_vlan_ex(&iov, 1, 0, 1, ETH_P_VLAN, ETH_P_VLAN, hdr, &payload, &tci), 18u);
    EXPECT_EQ(tci, 0x0007);
    EXPECT_EQ(payload, 22);
    EXPECT_EQ(eth_be16(hdr + 16), ETH_P_IP);
    // Stripping only the outer tag leaves the inner one in the payload, which therefore starts at
    // 18, with 0x8100 as the type of the 14-byte header.
    EXPECT_EQ(eth_strip_vlan_ex(&iov, 1, 0, 0, ETH_P_VLAN, 0, hdr, &payload, &tci), 14u);
    EXPECT_EQ(tci, 0x2005);
    EXPECT_EQ(payload, 18);
    EXPECT_EQ(eth_be16(hdr + 12), ETH_P_VLAN);
    // A wrong outer type, a wrong inner type and an index beyond the second tag are each refused
    // with 0.
    EXPECT_EQ(eth_strip_vlan_ex(&iov, 1, 0, 0, ETH_P_DVLAN, 0, hdr, &payload, &tci), 0u);
    EXPECT_EQ(eth_strip_vlan_ex(&iov, 1, 0, 1, ETH_P_VLAN, ETH_P_DVLAN, hdr, &payload, &tci), 0u);
    EXPECT_EQ(eth_strip_vlan_ex(&iov, 1, 0, 2, ETH_P_VLAN, ETH_P_VLAN, hdr, &payload, &tci), 0u);
    // A header with one tag needs 18 bytes, so 17 must be refused.
    struct iovec shorter = {f.data(), 17};
    EXPECT_EQ(eth_strip_vlan(&shorter, 1, 0, hdr, &payload, &tci), 0u);

    // Inserting a tag moves everything behind the addresses.
    uint8_t buf[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0x08, 0x00, 0xAA, 0xBB};
    size_t size = 16;
    // The frame grows by four bytes in place and size is updated, so the buffer needs that much
    // room behind the frame.
    eth_setup_vlan_headers(reinterpret_cast<struct eth_header *>(buf), &size, 0x1234, ETH_P_VLAN);
    EXPECT_EQ(size, 20u);
    EXPECT_EQ(Bytes(buf + 12, buf + 20), Bytes({0x81, 0x00, 0x12, 0x34, 0x08, 0x00, 0xAA, 0xBB}));

    // The type is read from the two bytes just before the given layer-3 offset, here 20 and 21.
    // Offset 40 lies beyond the 23-byte frame and gives the unknown type.
    EXPECT_EQ(eth_get_l3_proto(&iov, 1, 22), ETH_P_IP);
    EXPECT_EQ(eth_get_l3_proto(&iov, 1, 40), ETH_P_UNKNOWN);
}

TEST(EthTest, PaddingPseudoHeadersAndGsoTypes)
{
    uint8_t out[64];
    memset(out, 0xEE, sizeof(out));
    Bytes f(59, 0x42);
    // len goes in as the capacity of the output buffer and comes back as the padded length.
    size_t len = sizeof(out);
    EXPECT_TRUE(eth_pad_short_frame(out, &len, f.data(), f.size()));
    EXPECT_EQ(len, 60u);
    EXPECT_EQ(out[58], 0x42);
    EXPECT_EQ(out[59], 0);
    // Bytes past the 60-byte minimum must keep their fill value.
    EXPECT_EQ(out[60], 0xEE);
    Bytes sixty(60, 1);
    memset(out, 0xEE, sizeof(out));
    len = sizeof(out);
    // A frame already at the minimum is not copied: the result is false and both the buffer and
    // len stay as they were.
    EXPECT_FALSE(eth_pad_short_frame(out, &len, sixty.data(), sixty.size()));
    EXPECT_EQ(len, sizeof(out));
    EXPECT_EQ(out[0], 0xEE);

    // Pseudo-header sums, checked against the checksum of a full TCP frame.
    Bytes t = tcp4_frame();
    net_checksum_calculate(t.data(), (int)t.size(), CSUM_TCP);
    struct ip_header *iph = reinterpret_cast<struct ip_header *>(t.data() + 14);
    uint32_t cso = 0;
    // 28 is the segment length that goes into the pseudo-header. Through cso the helper also
    // reports how many bytes that header counts for, 12 here and 40 for IPv6.
    uint32_t sum = eth_calc_ip4_pseudo_hdr_csum(iph, 28, &cso);
    EXPECT_EQ(cso, 12u);
    EXPECT_EQ(net_checksum_finish(sum + net_checksum_add(28, t.data() + 34)), 0);
    struct ip6_header ip6h = {};
    for (int i = 0; i < 16; i++) {
        ip6h.ip6_src[i] = (uint8_t)i;
        ip6h.ip6_dst[i] = (uint8_t)(0xF0 | i);
    }
    // The IPv6 sum is compared unfolded, so it must equal the plain total of both addresses, the
    // length and the protocol number.
    uint32_t want6 = net_checksum_add(16, ip6h.ip6_src) + net_checksum_add(16, ip6h.ip6_dst) + 300 +
                     IP_PROTO_UDP;
    EXPECT_EQ(eth_calc_ip6_pseudo_hdr_csum(&ip6h, 300, IP_PROTO_UDP, &cso), want6);
    EXPECT_EQ(cso, 40u);

    // The earlier call filled in the TCP checksum alone, so the header sum verifies only after
    // this.
    eth_fix_ip4_checksum(iph, 20);
    EXPECT_EQ(net_raw_checksum(t.data() + 14, 20), 0);

    uint8_t v4[20] = {0x45, 0x03};
    // The 0x80 bit is added when both low bits of the second header byte are set, as in 0x03. With
    // 0x01 below, the plain TCP type 1 remains.
    EXPECT_EQ(eth_get_gso_type(ETH_P_IP, v4, IP_PROTO_TCP), 0x81);
    EXPECT_EQ(eth_get_gso_type(ETH_P_IP, v4, IP_PROTO_UDP), 0x83);
    v4[1] = 0x01;
    EXPECT_EQ(eth_get_gso_type(ETH_P_IP, v4, IP_PROTO_TCP), 1);
    uint8_t v6[40] = {0x60, 0xC0};
    EXPECT_EQ(eth_get_gso_type(ETH_P_IPV6, v6, IP_PROTO_TCP), 0x84);
    EXPECT_EQ(eth_get_gso_type(ETH_P_IPV6, v6, IP_PROTO_UDP), 0x80);
    // A type that is neither IPv4 nor IPv6 gives 0, whatever the protocol argument says.
    EXPECT_EQ(eth_get_gso_type(0x0806, v4, IP_PROTO_TCP), 0);
}
