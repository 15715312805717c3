// IPv4 frames for the COLO tests, built field by field: Ethernet (with
// optional virtio-net header and 802.1ad/802.1Q tags), IPv4, and TCP, UDP
// or ICMP with correct checksums.
#pragma once

#include "util/osdep.h"

#include <string>
#include <vector>

namespace colo_frames
{

using Bytes = std::vector<uint8_t>;

// Bits of the TCP flags byte, or-ed together by the callers: SYN | ACK gives 0x12.
enum : uint8_t { FIN = 0x01, SYN = 0x02, RST = 0x04, PSH = 0x08, ACK = 0x10 };

// High byte first, which is network order whatever the host's own order: 0x0800 is appended as 08
// 00.
inline void put16(Bytes &b, uint16_t v)
{
    b.push_back(uint8_t(v >> 8));
    b.push_back(uint8_t(v));
}
inline void put32(Bytes &b, uint32_t v)
{
    put16(b, uint16_t(v >> 16));
    put16(b, uint16_t(v));
}
// Nothing checks the range here: AT + 1 must lie inside B.
inline uint16_t get16(const Bytes &b, size_t at)
{
    return uint16_t(b[at] << 8 | b[at + 1]);
}
inline uint32_t get32(const Bytes &b, size_t at)
{
    return uint32_t(get16(b, at)) << 16 | get16(b, at + 2);
}

// The ones' complement sum of BYTES folded, as the checksum field wants.
inline uint16_t csum(const Bytes &bytes, uint32_t sum = 0)
{
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
        sum += get16(bytes, i);
    }
    // An odd last byte counts as the high half of a word padded with zero: a trailing 0x61 adds
    // 0x6100.
    if (bytes.size() & 1) {
        sum += bytes.back() << 8;
    }
    // One fold can carry again, hence the loop: 0x1ffff gives 0x10000, and then 1.
    while (sum >> 16) {
        sum = (sum & 0xffff) + (sum >> 16);
    }
    return uint16_t(~sum);
}

struct Ip {
    // Addresses are kept as host-order numbers; put32 lays them out in network order.
    uint32_t src = 0x0a000001; // 10.0.0.1
    uint32_t dst = 0x0a000002;
    uint16_t id = 1;
    uint8_t ttl = 64;
    uint8_t proto = 6;
    Bytes options; // IHL grows with them
};

inline Bytes ipv4(const Ip &ip, const Bytes &l4)
{
    Bytes h;
    // Version 4 in the high nibble, the header length in 32-bit words in the low one: 0x45 without
    // options, 0x46 with 4 bytes of them. OPTIONS is not padded, so its size has to be a multiple
    // of 4.
    h.push_back(uint8_t(0x40 | (5 + ip.options.size() / 4)));
    h.push_back(0);
    put16(h, uint16_t(20 + ip.options.size() + l4.size()));
    put16(h, ip.id);
    put16(h, 0);
    h.push_back(ip.ttl);
    h.push_back(ip.proto);
    // The checksum field stays zero while the header is summed, and bytes 10 and 11 are filled
    // afterwards.
    put16(h, 0);
    put32(h, ip.src);
    put32(h, ip.dst);
    h.insert(h.end(), ip.options.begin(), ip.options.end());
    // Summed before the layer-4 bytes are appended, since the IPv4 checksum covers the header and
    // its options alone.
    uint16_t c = csum(h);
    h[10] = uint8_t(c >> 8);
    h[11] = uint8_t(c);
    h.insert(h.end(), l4.begin(), l4.end());
    return h;
}

// The layer-4 checksum over the pseudo header of IP and SEG.
inline uint16_t l4_csum(const Ip &ip, const Bytes &seg)
{
    // IP.proto has to be final by now, and the checksum field inside SEG still zero, because both
    // enter the sum.
    Bytes p;
    put32(p, ip.src);
    put32(p, ip.dst);
    put16(p, ip.proto);
    put16(p, uint16_t(seg.size()));
    uint32_t sum = 0;
    for (size_t i = 0; i < p.size(); i += 2) {
        sum += get16(p, i);
    }
    return csum(seg, sum);
}

struct Tcp {
    uint16_t sport = 1234, dport = 80;
    uint32_t seq = 0, ack = 0;
    uint8_t flags = ACK;
    Bytes payload;
};

inline Bytes tcp_segment(const Ip &ip, const Tcp &t)
{
    Bytes s;
    put16(s, t.sport);
    put16(s, t.dport);
    put32(s, t.seq);
    put32(s, t.ack);
    // Data offset of 5 words: 20 bytes of header without TCP options, so the payload starts at
    // byte 20.
    s.push_back(5 << 4);
    s.push_back(t.flags);
    put16(s, 65535);
    put16(s, 0);
    put16(s, 0);
    s.insert(s.end(), t.payload.begin(), t.payload.end());
    uint16_t c = l4_csum(ip, s);
    s[16] = uint8_t(c >> 8);
    s[17] = uint8_t(c);
    return s;
}

inline Bytes eth(uint16_t type, const Bytes &payload, size_t vnet = 0,
                 std::vector<uint16_t> tags = {})
{
    // The VNET bytes are filler in front of the Ethernet header. Each tag then adds 4 bytes before
    // TYPE, outermost first: with two tags and no filler the IPv4 header starts at 14 + 8 = 22.
    Bytes f(vnet, 0xee);
    for (int i = 0; i < 6; i++) {
        f.push_back(0x52);
    }
    for (int i = 0; i < 6; i++) {
        f.push_back(0x54);
    }
    for (uint16_t tpid : tags) {
        put16(f, tpid);
        put16(f, 5); // tag control
    }
    put16(f, type);
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
}

inline Bytes tcp_frame(Ip ip, const Tcp &t, size_t vnet = 0)
{
    // Set on the by-value copy before the segment is built, as the TCP checksum covers the
    // protocol number; the caller's Ip is unchanged.
    ip.proto = 6;
    return eth(0x0800, ipv4(ip, tcp_segment(ip, t)), vnet);
}

inline Bytes udp_frame(Ip ip, uint16_t sport, uint16_t dport, const Bytes &payload, size_t vnet = 0,
                       std::vector<uint16_t> tags = {})
{
    ip.proto = 17;
    Bytes u;
    put16(u, sport);
    put16(u, dport);
    put16(u, uint16_t(8 + payload.size()));
    put16(u, 0);
    u.insert(u.end(), payload.begin(), payload.end());
    uint16_t c = l4_csum(ip, u);
    u[6] = uint8_t(c >> 8);
    u[7] = uint8_t(c);
    return eth(0x0800, ipv4(ip, u), vnet, tags);
}

inline Bytes bytes_of(const std::string &s)
{
    return Bytes(s.begin(), s.end());
}

// The offset of the TCP header in a plain (untagged, no options) frame.
constexpr size_t TCP_AT = 14 + 20;

} // namespace colo_frames
