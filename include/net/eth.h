// Ethernet, VLAN, IPv4, IPv6, TCP and UDP header layouts and the helpers
// that NIC models and filters share: protocol parsing over a frame held in
// a vector, VLAN tag removal and insertion, pseudo-header sums, padding of
// short frames and the CRC-32 of multicast hash filters.  Header fields are
// in network byte order.
#pragma once

#include "util/osdep.h"

#include <sys/uio.h>

#define ETH_ALEN 6
#define ETH_HLEN 14
#define ETH_ZLEN 60

#define ETH_P_IP 0x0800
#define ETH_P_RARP 0x8035
#define ETH_P_VLAN 0x8100
#define ETH_P_DVLAN 0x88A8
#define ETH_P_IPV6 0x86DD
#define ETH_P_UNKNOWN 0xFFFF

#define IP_PROTO_TCP 6
#define IP_PROTO_UDP 17
#define IP_PROTO_SCTP 132

#define IP_HEADER_VERSION_4 4
#define IP_MF 0x2000
#define IP_OFFMASK 0x1FFF

#define IP6_HOP_BY_HOP 0
#define IP6_ROUTING 43
#define IP6_FRAGMENT 44
#define IP6_AUTHENTICATION 51
#define IP6_DESTINATON 60
#define IP6_MOBILITY 135

#define IP6_OPT_PAD1 0x00
#define IP6_OPT_HOME 0xC9

#define VIRTIO_NET_HDR_GSO_NONE 0
#define VIRTIO_NET_HDR_GSO_TCPV4 1
#define VIRTIO_NET_HDR_GSO_UDP 3
#define VIRTIO_NET_HDR_GSO_TCPV6 4
#define VIRTIO_NET_HDR_GSO_ECN 0x80

struct eth_header {
    uint8_t h_dest[ETH_ALEN];
    uint8_t h_source[ETH_ALEN];
    uint16_t h_proto;
} __attribute__((packed));

struct vlan_header {
    uint16_t h_tci;
    uint16_t h_proto;
} __attribute__((packed));

struct ip_header {
    uint8_t ip_ver_len;
    uint8_t ip_tos;
    uint16_t ip_len;
    uint16_t ip_id;
    uint16_t ip_off;
    uint8_t ip_ttl;
    uint8_t ip_p;
    uint16_t ip_sum;
    uint32_t ip_src;
    uint32_t ip_dst;
} __attribute__((packed));

struct ip6_header {
    uint32_t ip6_flow; // version, traffic class, flow label
    uint16_t ip6_plen;
    uint8_t ip6_nxt;
    uint8_t ip6_hlim;
    uint8_t ip6_src[16];
    uint8_t ip6_dst[16];
} __attribute__((packed));

struct tcp_header {
    uint16_t th_sport;
    uint16_t th_dport;
    uint32_t th_seq;
    uint32_t th_ack;
    uint16_t th_offset_flags;
    uint16_t th_win;
    uint16_t th_sum;
    uint16_t th_urp;
} __attribute__((packed));

struct udp_header {
    uint16_t uh_sport;
    uint16_t uh_dport;
    uint16_t uh_ulen;
    uint16_t uh_sum;
} __attribute__((packed));

struct ip_pseudo_header {
    uint32_t ip_src;
    uint32_t ip_dst;
    uint8_t zeros;
    uint8_t ip_proto;
    uint16_t ip_payload;
} __attribute__((packed));

struct ip6_pseudo_header {
    uint8_t ip6_src[16];
    uint8_t ip6_dst[16];
    uint32_t len;
    uint8_t zero[3];
    uint8_t next_hdr;
} __attribute__((packed));

struct ip6_ext_hdr {
    uint8_t ip6r_nxt;
    uint8_t ip6r_len;
} __attribute__((packed));

struct ip6_ext_hdr_routing {
    uint8_t nxt;
    uint8_t len;
    uint8_t rtype;
    uint8_t segleft;
    uint8_t rsvd[4];
} __attribute__((packed));

struct ip6_option_hdr {
    uint8_t type;
    uint8_t len;
} __attribute__((packed));

static_assert(sizeof(eth_header) == 14);
static_assert(sizeof(vlan_header) == 4);
static_assert(sizeof(ip_header) == 20);
static_assert(sizeof(ip6_header) == 40);
static_assert(sizeof(tcp_header) == 20);
static_assert(sizeof(udp_header) == 8);
static_assert(sizeof(ip_pseudo_header) == 12);
static_assert(sizeof(ip6_pseudo_header) == 40);
static_assert(sizeof(ip6_ext_hdr_routing) == 8);

typedef struct eth_ip6_hdr_info_st {
    uint8_t l4proto = 0;
    size_t full_hdr_len = 0;
    struct ip6_header ip6_hdr = {};
    bool has_ext_hdrs = false;
    bool rss_ex_src_valid = false;
    uint8_t rss_ex_src[16] = {};
    bool rss_ex_dst_valid = false;
    uint8_t rss_ex_dst[16] = {};
    bool fragment = false;
} eth_ip6_hdr_info;

typedef struct eth_ip4_hdr_info_st {
    struct ip_header ip4_hdr = {};
    bool fragment = false;
} eth_ip4_hdr_info;

typedef enum EthL4HdrProto {
    ETH_L4_HDR_PROTO_INVALID = 0,
    ETH_L4_HDR_PROTO_TCP = 1,
    ETH_L4_HDR_PROTO_UDP = 2,
    ETH_L4_HDR_PROTO_SCTP = 3,
} EthL4HdrProto;

typedef struct eth_l4_hdr_info_st {
    union {
        struct tcp_header tcp;
        struct udp_header udp;
    } hdr = {};
    EthL4HdrProto proto = ETH_L4_HDR_PROTO_INVALID;
    bool has_tcp_data = false;
} eth_l4_hdr_info;

// Header fields are big-endian; these read and write them in place.
static inline uint16_t eth_be16(const void *p)
{
    const uint8_t *b = static_cast<const uint8_t *>(p);
    return (uint16_t)(b[0] << 8 | b[1]);
}
static inline uint32_t eth_be32(const void *p)
{
    const uint8_t *b = static_cast<const uint8_t *>(p);
    return (uint32_t)b[0] << 24 | (uint32_t)b[1] << 16 | (uint32_t)b[2] << 8 | b[3];
}
static inline void eth_set_be16(void *p, uint16_t v)
{
    uint8_t *b = static_cast<uint8_t *>(p);
    b[0] = (uint8_t)(v >> 8);
    b[1] = (uint8_t)v;
}

#define IP_HDR_GET_LEN(p) ((*reinterpret_cast<const uint8_t *>(p) & 0x0F) << 2)
#define IP_HEADER_VERSION(ip) ((ip)->ip_ver_len >> 4)

// The layer-2 header length of a frame whose first 18 bytes are at P.
static inline size_t eth_get_l2_hdr_length(const void *p)
{
    const uint8_t *b = static_cast<const uint8_t *>(p);
    switch (eth_be16(b + 12)) {
    case ETH_P_VLAN:
        return ETH_HLEN + 4;
    case ETH_P_DVLAN:
        return eth_be16(b + 16) == ETH_P_VLAN ? ETH_HLEN + 8 : ETH_HLEN + 4;
    default:
        return ETH_HLEN;
    }
}

// The common frame read in place: an untagged IPv4 frame with a 20-byte
// header, held whole at FRAME (SIZE bytes from its Ethernet header).  For
// such a frame, the IP header (IP) and what eth_get_protocols finds after
// it: the TCP or UDP header (L4, its whole fixed part present) and its
// protocol (SCTP with no header read), or ETH_L4_HDR_PROTO_INVALID for a
// fragment, a short or another header.  False for every other frame, which
// the general parser takes.
static inline bool eth_get_ip4_in_place(const uint8_t *frame, size_t size, const uint8_t **ip,
                                        const uint8_t **l4, EthL4HdrProto *l4proto)
{
    if (size < ETH_HLEN + 20 || eth_be16(frame + 12) != ETH_P_IP || frame[ETH_HLEN] != 0x45) {
        return false;
    }
    const uint8_t *h = frame + ETH_HLEN;
    *ip = h;
    *l4 = h + 20;
    *l4proto = ETH_L4_HDR_PROTO_INVALID;
    if (eth_be16(h + 6) & (IP_MF | IP_OFFMASK)) {
        return true;
    }
    if (h[9] == IP_PROTO_TCP && size >= ETH_HLEN + 20 + 20) {
        *l4proto = ETH_L4_HDR_PROTO_TCP;
    } else if (h[9] == IP_PROTO_UDP && size >= ETH_HLEN + 20 + 8) {
        *l4proto = ETH_L4_HDR_PROTO_UDP;
    } else if (h[9] == IP_PROTO_SCTP) {
        *l4proto = ETH_L4_HDR_PROTO_SCTP;
    }
    return true;
}

void eth_get_protocols(const struct iovec *iov, size_t iovcnt, size_t iovoff, bool *hasip4,
                       bool *hasip6, size_t *l3hdr_off, size_t *l4hdr_off, size_t *l5hdr_off,
                       eth_ip6_hdr_info *ip6hdr_info, eth_ip4_hdr_info *ip4hdr_info,
                       eth_l4_hdr_info *l4hdr_info);
bool eth_parse_ipv6_hdr(const struct iovec *pkt, int pkt_frags, size_t ip6hdr_off,
                        eth_ip6_hdr_info *info);
uint16_t eth_get_l3_proto(const struct iovec *l2hdr_iov, int iovcnt, size_t l2hdr_len);
size_t eth_strip_vlan(const struct iovec *iov, int iovcnt, size_t iovoff, void *new_ehdr_buf,
                      uint16_t *payload_offset, uint16_t *tci);
size_t eth_strip_vlan_ex(const struct iovec *iov, int iovcnt, size_t iovoff, int index,
                         uint16_t vet, uint16_t vet_ext, void *new_ehdr_buf,
                         uint16_t *payload_offset, uint16_t *tci);
void eth_setup_vlan_headers(struct eth_header *ehdr, size_t *ehdr_size, uint16_t vlan_tag,
                            uint16_t vlan_ethtype);
uint8_t eth_get_gso_type(uint16_t l3_proto, uint8_t *l3_hdr, uint8_t l4proto);
void eth_fix_ip4_checksum(void *l3hdr, size_t l3hdr_len);
uint32_t eth_calc_ip4_pseudo_hdr_csum(struct ip_header *iphdr, uint16_t csl, uint32_t *cso);
uint32_t eth_calc_ip6_pseudo_hdr_csum(struct ip6_header *iphdr, uint16_t csl, uint8_t l4_proto,
                                      uint32_t *cso);
// Copies a frame shorter than 60 bytes into PADDED_PKT (at least 60 bytes),
// zero-filled to 60; false (and nothing written) for longer frames.
bool eth_pad_short_frame(uint8_t *padded_pkt, size_t *padded_buflen, const void *pkt,
                         size_t pkt_size);

uint32_t net_crc32(const uint8_t *p, int len);
uint32_t net_crc32_le(const uint8_t *p, int len);
