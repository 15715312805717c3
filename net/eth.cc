// Ethernet frame helpers over vectors: protocol parsing behind VLAN tags
// and IPv6 extension headers, VLAN tag removal and insertion, pseudo-header
// sums, short-frame padding and the two CRC-32 forms.  A header that lies
// wholly in the first vector element is read from there; only one that
// straddles elements is gathered.  Every read is bounded by the vector.
#include "util/osdep.h"
#include "net/eth.h"
#include "net/checksum.h"
#include "util/iov.h"
#include "util/log.h"

#include <array>

// Copies LEN bytes at OFF of the vector into DST; false when the vector is
// shorter.
// Inlined, so that each caller's copy of a header has a constant size.
static ZUVO_ALWAYS_INLINE bool eth_read(const struct iovec *iov, int iovcnt, size_t off, void *dst,
                                        size_t len)
{
    if (iovcnt > 0 && off <= iov[0].iov_len && len <= iov[0].iov_len - off) {
        memcpy(dst, static_cast<const uint8_t *>(iov[0].iov_base) + off, len);
        return true;
    }
    size_t total = iov_size(iov, (unsigned)iovcnt);
    if (off > total || len > total - off) {
        return false;
    }
    return iov_to_buf(iov, (unsigned)iovcnt, off, dst, len) == len;
}

// Copies LEN bytes at OFF into COPY, and answers where to read them from:
// the frame itself when they lie in its first piece (reading a copy just
// written stalls on the store), else COPY; nullptr when they are not all
// there.
static ZUVO_ALWAYS_INLINE const uint8_t *eth_read_view(const struct iovec *iov, int iovcnt,
                                                       size_t off, void *copy, size_t len)
{
    if (!eth_read(iov, iovcnt, off, copy, len)) {
        return nullptr;
    }
    if (off <= iov[0].iov_len && len <= iov[0].iov_len - off) {
        return static_cast<const uint8_t *>(iov[0].iov_base) + off;
    }
    return static_cast<const uint8_t *>(copy);
}

uint16_t eth_get_l3_proto(const struct iovec *l2hdr_iov, int iovcnt, size_t l2hdr_len)
{
    uint8_t proto[2];
    if (l2hdr_len < 2 || !eth_read(l2hdr_iov, iovcnt, l2hdr_len - 2, proto, 2)) {
        return ETH_P_UNKNOWN;
    }
    return eth_be16(proto);
}

static bool eth_is_ip6_extension_header_type(uint8_t hdr_type)
{
    switch (hdr_type) {
    case IP6_HOP_BY_HOP:
    case IP6_ROUTING:
    case IP6_FRAGMENT:
    case IP6_AUTHENTICATION:
    case IP6_DESTINATON:
    case IP6_MOBILITY:
        return true;
    default:
        return false;
    }
}

// A type-2 routing header with one segment left names the final destination.
static void eth_parse_ipv6_routing(const struct iovec *pkt, int pkt_frags, size_t ext_hdr_offset,
                                   const struct ip6_ext_hdr *ext_hdr, eth_ip6_hdr_info *info)
{
    if (ext_hdr->ip6r_len != 2) {
        return;
    }
    struct ip6_ext_hdr_routing rt;
    if (iov_size(pkt, (unsigned)pkt_frags) < ext_hdr_offset + 24 ||
        !eth_read(pkt, pkt_frags, ext_hdr_offset, &rt, sizeof(rt))) {
        return;
    }
    if (rt.rtype == 2 && rt.segleft == 1 &&
        eth_read(pkt, pkt_frags, ext_hdr_offset + sizeof(rt), info->rss_ex_dst, 16)) {
        info->rss_ex_dst_valid = true;
    }
}

// Scans the options of a destination-options header for a home address.
static void eth_parse_ipv6_dstopts(const struct iovec *pkt, int pkt_frags, size_t ext_hdr_offset,
                                   const struct ip6_ext_hdr *ext_hdr, eth_ip6_hdr_info *info)
{
    size_t opt_offset = ext_hdr_offset + 2;
    size_t bytes_left = (size_t)ext_hdr->ip6r_len * 8 + 6;
    while (bytes_left > sizeof(struct ip6_option_hdr)) {
        struct ip6_option_hdr opthdr;
        if (!eth_read(pkt, pkt_frags, opt_offset, &opthdr, sizeof(opthdr))) {
            return;
        }
        size_t optlen = opthdr.type == IP6_OPT_PAD1 ? 1 : (size_t)opthdr.len + sizeof(opthdr);
        if (optlen > bytes_left) {
            return;
        }
        if (opthdr.type == IP6_OPT_HOME) {
            if (eth_read(pkt, pkt_frags, opt_offset + sizeof(opthdr), info->rss_ex_src, 16)) {
                info->rss_ex_src_valid = true;
            }
            return;
        }
        opt_offset += optlen;
        bytes_left -= optlen;
    }
}

bool eth_parse_ipv6_hdr(const struct iovec *pkt, int pkt_frags, size_t ip6hdr_off,
                        eth_ip6_hdr_info *info)
{
    info->rss_ex_dst_valid = false;
    info->rss_ex_src_valid = false;
    info->fragment = false;

    size_t input_size = iov_size(pkt, (unsigned)pkt_frags);
    if (input_size < ip6hdr_off ||
        !eth_read(pkt, pkt_frags, ip6hdr_off, &info->ip6_hdr, sizeof(info->ip6_hdr))) {
        return false;
    }
    info->full_hdr_len = sizeof(struct ip6_header);
    uint8_t curr_ext_hdr_type = info->ip6_hdr.ip6_nxt;
    if (!eth_is_ip6_extension_header_type(curr_ext_hdr_type)) {
        info->l4proto = curr_ext_hdr_type;
        info->has_ext_hdrs = false;
        return true;
    }
    info->has_ext_hdrs = true;
    do {
        size_t ext_hdr_offset = ip6hdr_off + info->full_hdr_len;
        struct ip6_ext_hdr ext_hdr;
        if (input_size < ext_hdr_offset ||
            !eth_read(pkt, pkt_frags, ext_hdr_offset, &ext_hdr, sizeof(ext_hdr))) {
            return false;
        }
        switch (curr_ext_hdr_type) {
        case IP6_ROUTING:
            eth_parse_ipv6_routing(pkt, pkt_frags, ext_hdr_offset, &ext_hdr, info);
            break;
        case IP6_DESTINATON:
            eth_parse_ipv6_dstopts(pkt, pkt_frags, ext_hdr_offset, &ext_hdr, info);
            break;
        case IP6_FRAGMENT:
            info->fragment = true;
            break;
        default:
            break;
        }
        info->full_hdr_len += ((size_t)ext_hdr.ip6r_len + 1) * 8;
        curr_ext_hdr_type = ext_hdr.ip6r_nxt;
    } while (eth_is_ip6_extension_header_type(curr_ext_hdr_type));
    info->l4proto = curr_ext_hdr_type;
    return true;
}

void eth_get_protocols(const struct iovec *iov, size_t iovcnt, size_t iovoff, bool *hasip4,
                       bool *hasip6, size_t *l3hdr_off, size_t *l4hdr_off, size_t *l5hdr_off,
                       eth_ip6_hdr_info *ip6hdr_info, eth_ip4_hdr_info *ip4hdr_info,
                       eth_l4_hdr_info *l4hdr_info)
{
    int cnt = (int)iovcnt;
    *hasip4 = *hasip6 = false;
    l4hdr_info->proto = ETH_L4_HDR_PROTO_INVALID;

    uint8_t l2[18];
    size_t size = iov_size(iov, (unsigned)cnt);
    const uint8_t *l2v = iovoff <= size ? eth_read_view(iov, cnt, iovoff, l2, sizeof(l2)) : nullptr;
    if (l2v) {
        *l3hdr_off = iovoff + eth_get_l2_hdr_length(l2v);
    } else {
        size_t copied =
            iovoff <= size ? iov_to_buf(iov, (unsigned)cnt, iovoff, l2, sizeof(l2)) : 0;
        *l3hdr_off = iovoff + copied;
    }

    uint16_t proto = eth_get_l3_proto(iov, cnt, *l3hdr_off);
    uint8_t l4proto;
    bool fragment;
    int l4_payload_len;
    if (proto == ETH_P_IP) {
        struct ip_header *iphdr = &ip4hdr_info->ip4_hdr;
        const uint8_t *ip = eth_read_view(iov, cnt, *l3hdr_off, iphdr, sizeof(*iphdr));
        if (!ip || (ip[offsetof(struct ip_header, ip_ver_len)] >> 4) != IP_HEADER_VERSION_4) {
            return;
        }
        *hasip4 = true;
        ip4hdr_info->fragment =
            (eth_be16(ip + offsetof(struct ip_header, ip_off)) & (IP_MF | IP_OFFMASK)) != 0;
        *l4hdr_off = *l3hdr_off + IP_HDR_GET_LEN(ip);
        l4proto = ip[offsetof(struct ip_header, ip_p)];
        fragment = ip4hdr_info->fragment;
        l4_payload_len = eth_be16(ip + offsetof(struct ip_header, ip_len)) - IP_HDR_GET_LEN(ip);
    } else if (proto == ETH_P_IPV6) {
        if (!eth_parse_ipv6_hdr(iov, cnt, *l3hdr_off, ip6hdr_info)) {
            return;
        }
        *hasip6 = true;
        *l4hdr_off = *l3hdr_off + ip6hdr_info->full_hdr_len;
        l4proto = ip6hdr_info->l4proto;
        fragment = ip6hdr_info->fragment;
        l4_payload_len = eth_be16(&ip6hdr_info->ip6_hdr.ip6_plen) -
                         (int)(ip6hdr_info->full_hdr_len - sizeof(struct ip6_header));
    } else {
        return;
    }
    if (fragment) {
        return;
    }
    switch (l4proto) {
    case IP_PROTO_UDP:
        if (size < *l4hdr_off ||
            !eth_read(iov, cnt, *l4hdr_off, &l4hdr_info->hdr.udp, sizeof(struct udp_header))) {
            return;
        }
        l4hdr_info->proto = ETH_L4_HDR_PROTO_UDP;
        *l5hdr_off = *l4hdr_off + sizeof(struct udp_header);
        break;
    case IP_PROTO_SCTP:
        l4hdr_info->proto = ETH_L4_HDR_PROTO_SCTP;
        break;
    case IP_PROTO_TCP: {
        const uint8_t *tcp =
            size < *l4hdr_off ? nullptr
                              : eth_read_view(iov, cnt, *l4hdr_off, &l4hdr_info->hdr.tcp,
                                              sizeof(struct tcp_header));
        if (!tcp) {
            return;
        }
        l4hdr_info->proto = ETH_L4_HDR_PROTO_TCP;
        int tcp_hdr_len =
            (eth_be16(tcp + offsetof(struct tcp_header, th_offset_flags)) >> 12) * 4;
        *l5hdr_off = *l4hdr_off + (size_t)tcp_hdr_len;
        l4hdr_info->has_tcp_data = tcp_hdr_len < l4_payload_len;
        break;
    }
    default:
        break;
    }
}

size_t eth_strip_vlan(const struct iovec *iov, int iovcnt, size_t iovoff, void *new_ehdr_buf,
                      uint16_t *payload_offset, uint16_t *tci)
{
    uint8_t *new_ehdr = static_cast<uint8_t *>(new_ehdr_buf);
    if (!eth_read(iov, iovcnt, iovoff, new_ehdr, ETH_HLEN)) {
        return 0;
    }
    uint16_t proto = eth_be16(new_ehdr + 12);
    if (proto != ETH_P_VLAN && proto != ETH_P_DVLAN) {
        return 0;
    }
    struct vlan_header vlan_hdr;
    if (!eth_read(iov, iovcnt, iovoff + ETH_HLEN, &vlan_hdr, sizeof(vlan_hdr))) {
        return 0;
    }
    memcpy(new_ehdr + 12, &vlan_hdr.h_proto, 2);
    *tci = eth_be16(&vlan_hdr.h_tci);
    *payload_offset = (uint16_t)(iovoff + ETH_HLEN + sizeof(vlan_hdr));
    if (eth_be16(&vlan_hdr.h_proto) != ETH_P_VLAN) {
        return ETH_HLEN;
    }
    // A second tag stays, in the new header.
    if (!eth_read(iov, iovcnt, *payload_offset, new_ehdr + ETH_HLEN, sizeof(vlan_hdr))) {
        return 0;
    }
    *payload_offset += sizeof(vlan_hdr);
    return ETH_HLEN + sizeof(vlan_hdr);
}

size_t eth_strip_vlan_ex(const struct iovec *iov, int iovcnt, size_t iovoff, int index,
                         uint16_t vet, uint16_t vet_ext, void *new_ehdr_buf,
                         uint16_t *payload_offset, uint16_t *tci)
{
    uint8_t *new_ehdr = static_cast<uint8_t *>(new_ehdr_buf);
    size_t new_ehdr_size;
    if (index == 0) {
        new_ehdr_size = ETH_HLEN;
        if (!eth_read(iov, iovcnt, iovoff, new_ehdr, new_ehdr_size) ||
            eth_be16(new_ehdr + 12) != vet) {
            return 0;
        }
    } else if (index == 1) {
        new_ehdr_size = ETH_HLEN + sizeof(struct vlan_header);
        if (!eth_read(iov, iovcnt, iovoff, new_ehdr, new_ehdr_size) ||
            eth_be16(new_ehdr + 12) != vet_ext || eth_be16(new_ehdr + 16) != vet) {
            return 0;
        }
    } else {
        return 0;
    }
    struct vlan_header vlan_hdr;
    if (!eth_read(iov, iovcnt, iovoff + new_ehdr_size, &vlan_hdr, sizeof(vlan_hdr))) {
        return 0;
    }
    memcpy(new_ehdr + new_ehdr_size - 2, &vlan_hdr.h_proto, 2);
    *tci = eth_be16(&vlan_hdr.h_tci);
    *payload_offset = (uint16_t)(iovoff + new_ehdr_size + sizeof(vlan_hdr));
    return new_ehdr_size;
}

void eth_setup_vlan_headers(struct eth_header *ehdr, size_t *ehdr_size, uint16_t vlan_tag,
                            uint16_t vlan_ethtype)
{
    uint8_t *b = reinterpret_cast<uint8_t *>(ehdr);
    assert(*ehdr_size >= ETH_HLEN);
    uint8_t former[2] = {b[12], b[13]};
    memmove(b + ETH_HLEN + 4, b + ETH_HLEN, *ehdr_size - ETH_HLEN);
    eth_set_be16(b + 12, vlan_ethtype);
    eth_set_be16(b + 14, vlan_tag);
    b[16] = former[0];
    b[17] = former[1];
    *ehdr_size += 4;
}

uint8_t eth_get_gso_type(uint16_t l3_proto, uint8_t *l3_hdr, uint8_t l4proto)
{
    uint8_t ecn_state = 0;
    if (l3_proto == ETH_P_IP) {
        struct ip_header *iphdr = reinterpret_cast<struct ip_header *>(l3_hdr);
        if (IP_HEADER_VERSION(iphdr) == IP_HEADER_VERSION_4) {
            if ((iphdr->ip_tos & 0x03) == 0x03) {
                ecn_state = VIRTIO_NET_HDR_GSO_ECN;
            }
            if (l4proto == IP_PROTO_TCP) {
                return VIRTIO_NET_HDR_GSO_TCPV4 | ecn_state;
            }
            if (l4proto == IP_PROTO_UDP) {
                return VIRTIO_NET_HDR_GSO_UDP | ecn_state;
            }
        }
    } else if (l3_proto == ETH_P_IPV6) {
        if ((l3_hdr[1] & 0xC0) == 0xC0) {
            ecn_state = VIRTIO_NET_HDR_GSO_ECN;
        }
        if (l4proto == IP_PROTO_TCP) {
            return VIRTIO_NET_HDR_GSO_TCPV6 | ecn_state;
        }
    }
    zuvo_log_mask(LOG_UNIMP, "%s: probably not GSO frame, unknown L3 protocol: 0x%04x\n", __func__,
                  l3_proto);
    return ecn_state;
}

void eth_fix_ip4_checksum(void *l3hdr, size_t l3hdr_len)
{
    struct ip_header *iphdr = static_cast<struct ip_header *>(l3hdr);
    iphdr->ip_sum = 0;
    eth_set_be16(&iphdr->ip_sum, net_raw_checksum(static_cast<uint8_t *>(l3hdr), (int)l3hdr_len));
}

uint32_t eth_calc_ip4_pseudo_hdr_csum(struct ip_header *iphdr, uint16_t csl, uint32_t *cso)
{
    struct ip_pseudo_header ipph;
    ipph.ip_src = iphdr->ip_src;
    ipph.ip_dst = iphdr->ip_dst;
    ipph.zeros = 0;
    ipph.ip_proto = iphdr->ip_p;
    eth_set_be16(&ipph.ip_payload, csl);
    *cso = sizeof(ipph);
    return net_checksum_add(sizeof(ipph), reinterpret_cast<uint8_t *>(&ipph));
}

uint32_t eth_calc_ip6_pseudo_hdr_csum(struct ip6_header *iphdr, uint16_t csl, uint8_t l4_proto,
                                      uint32_t *cso)
{
    struct ip6_pseudo_header ipph;
    memcpy(ipph.ip6_src, iphdr->ip6_src, 16);
    memcpy(ipph.ip6_dst, iphdr->ip6_dst, 16);
    uint8_t len[4] = {0, 0, (uint8_t)(csl >> 8), (uint8_t)csl};
    memcpy(&ipph.len, len, 4);
    memset(ipph.zero, 0, sizeof(ipph.zero));
    ipph.next_hdr = l4_proto;
    *cso = sizeof(ipph);
    return net_checksum_add(sizeof(ipph), reinterpret_cast<uint8_t *>(&ipph));
}

bool eth_pad_short_frame(uint8_t *padded_pkt, size_t *padded_buflen, const void *pkt,
                         size_t pkt_size)
{
    assert(padded_buflen && *padded_buflen >= ETH_ZLEN);
    if (pkt_size >= ETH_ZLEN) {
        return false;
    }
    memcpy(padded_pkt, pkt, pkt_size);
    memset(padded_pkt + pkt_size, 0, ETH_ZLEN - pkt_size);
    *padded_buflen = ETH_ZLEN;
    return true;
}

// ---- CRC-32 --------------------------------------------------------------------------

// Both forms feed each byte least significant bit first; the non-reflected
// register then sees the bit-reversed byte, most significant bit first.
static constexpr uint32_t POLYNOMIAL_BE = 0x04C11DB7;
static constexpr uint32_t POLYNOMIAL_LE = 0xEDB88320;

static constexpr std::array<uint32_t, 256> crc32_be_table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t crc = i << 24;
        for (int bit = 0; bit < 8; bit++) {
            crc = (crc & 0x80000000U) ? (crc << 1) ^ POLYNOMIAL_BE : crc << 1;
        }
        t[i] = crc;
    }
    return t;
}();

static constexpr std::array<uint32_t, 256> crc32_le_table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t crc = i;
        for (int bit = 0; bit < 8; bit++) {
            crc = (crc & 1) ? (crc >> 1) ^ POLYNOMIAL_LE : crc >> 1;
        }
        t[i] = crc;
    }
    return t;
}();

static constexpr uint8_t reverse_byte(uint8_t b)
{
    b = (uint8_t)((b & 0xF0) >> 4 | (b & 0x0F) << 4);
    b = (uint8_t)((b & 0xCC) >> 2 | (b & 0x33) << 2);
    return (uint8_t)((b & 0xAA) >> 1 | (b & 0x55) << 1);
}

uint32_t net_crc32(const uint8_t *p, int len)
{
    uint32_t crc = 0xFFFFFFFF;
    for (int i = 0; i < len; i++) {
        crc = (crc << 8) ^ crc32_be_table[(crc >> 24) ^ reverse_byte(p[i])];
    }
    return crc;
}

uint32_t net_crc32_le(const uint8_t *p, int len)
{
    uint32_t crc = 0xFFFFFFFF;
    for (int i = 0; i < len; i++) {
        crc = (crc >> 8) ^ crc32_le_table[(crc ^ p[i]) & 0xFF];
    }
    return crc;
}
