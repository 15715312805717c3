// The received-packet parser: where a frame's layer-3, 4 and 5 headers
// start, copies of those headers, one VLAN tag stripped into a private
// header, the receive-side-scaling hash of the frame and its IPv4, TCP,
// UDP and SCTP checksums.  The data of the frame is never copied: the
// parser's vector points into the caller's buffers, which must outlive
// every use of the parser for that frame.
#pragma once

#include "net/eth.h"
#include "hw/virtio/virtio-net.h"

typedef enum {
    ETH_PKT_UCAST = 0xAABBCC00,
    ETH_PKT_BCAST,
    ETH_PKT_MCAST,
} eth_pkt_types_e;

typedef enum {
    NetPktRssIpV4,
    NetPktRssIpV4Tcp,
    NetPktRssIpV6Tcp,
    NetPktRssIpV6,
    NetPktRssIpV6Ex,
    NetPktRssIpV6TcpEx,
    NetPktRssIpV4Udp,
    NetPktRssIpV6Udp,
    NetPktRssIpV6UdpEx,
} NetRxPktRssType;

struct NetRxPkt {
    struct virtio_net_hdr virt_hdr = {};
    struct {
        struct eth_header eth;
        struct vlan_header vlan;
    } ehdr_buf = {};
    struct iovec *vec = nullptr;
    uint16_t vec_len_total = 0;
    uint16_t vec_len = 0;
    uint32_t tot_len = 0;
    uint16_t tci = 0;
    size_t ehdr_buf_len = 0;
    eth_pkt_types_e packet_type = ETH_PKT_UCAST;

    bool hasip4 = false;
    bool hasip6 = false;
    size_t l3hdr_off = 0;
    size_t l4hdr_off = 0;
    size_t l5hdr_off = 0;
    eth_ip6_hdr_info ip6hdr_info = {};
    eth_ip4_hdr_info ip4hdr_info = {};
    eth_l4_hdr_info l4hdr_info = {};
    // The hash tables of the key last hashed with, built on its first use.
    struct NetRxPktToeplitz *toeplitz = nullptr;
};
static_assert(sizeof(NetRxPkt::ehdr_buf) == 18);

void net_rx_pkt_init(struct NetRxPkt **pkt);
void net_rx_pkt_uninit(struct NetRxPkt *pkt);

void net_rx_pkt_attach_iovec(struct NetRxPkt *pkt, const struct iovec *iov, int iovcnt,
                             size_t iovoff, bool strip_vlan);
// Strips the tag at STRIP_VLAN_INDEX (0 the outer one, 1 the inner one)
// when its ether types are VET (and VET_EXT outside it).
void net_rx_pkt_attach_iovec_ex(struct NetRxPkt *pkt, const struct iovec *iov, int iovcnt,
                                size_t iovoff, int strip_vlan_index, uint16_t vet,
                                uint16_t vet_ext);
// Analyses the caller's frame in place; the vector is left alone.
void net_rx_pkt_set_protocols(struct NetRxPkt *pkt, const struct iovec *iov, size_t iovcnt,
                              size_t iovoff);
void net_rx_pkt_get_protocols(struct NetRxPkt *pkt, bool *hasip4, bool *hasip6,
                              EthL4HdrProto *l4hdr_proto);
size_t net_rx_pkt_get_l4_hdr_offset(struct NetRxPkt *pkt);
size_t net_rx_pkt_get_l5_hdr_offset(struct NetRxPkt *pkt);
eth_ip6_hdr_info *net_rx_pkt_get_ip6_info(struct NetRxPkt *pkt);
eth_ip4_hdr_info *net_rx_pkt_get_ip4_info(struct NetRxPkt *pkt);
size_t net_rx_pkt_get_total_len(struct NetRxPkt *pkt);
void net_rx_pkt_set_packet_type(struct NetRxPkt *pkt, eth_pkt_types_e type);
eth_pkt_types_e net_rx_pkt_get_packet_type(struct NetRxPkt *pkt);
struct virtio_net_hdr *net_rx_pkt_get_vhdr(struct NetRxPkt *pkt);
void net_rx_pkt_set_vhdr(struct NetRxPkt *pkt, struct virtio_net_hdr *vhdr);
void net_rx_pkt_set_vhdr_iovec(struct NetRxPkt *pkt, const struct iovec *iov, int iovcnt);
void net_rx_pkt_unset_vhdr(struct NetRxPkt *pkt);
bool net_rx_pkt_is_vlan_stripped(struct NetRxPkt *pkt);
uint16_t net_rx_pkt_get_vlan_tag(struct NetRxPkt *pkt);
uint16_t net_rx_pkt_get_ip_id(struct NetRxPkt *pkt);
bool net_rx_pkt_is_tcp_ack(struct NetRxPkt *pkt);
bool net_rx_pkt_has_tcp_data(struct NetRxPkt *pkt);
struct iovec *net_rx_pkt_get_iovec(struct NetRxPkt *pkt);
void net_rx_pkt_dump(struct NetRxPkt *pkt);

// The Toeplitz hash of the frame's fields for TYPE under the 40-byte KEY.
// TYPE must name protocols the frame carries.
uint32_t net_rx_pkt_calc_rss_hash(struct NetRxPkt *pkt, NetRxPktRssType type, uint8_t *key);

// The Toeplitz hash under KEY of LEN input bytes (a multiple of 4, at most
// 36) laid out as the RSS types lay them out.
uint32_t net_rx_pkt_toeplitz_hash(struct NetRxPkt *pkt, const uint8_t *input, size_t len,
                                  const uint8_t *key);
// The Toeplitz hash of LEN input bytes; the key must hold LEN + 4 bytes.
uint32_t net_toeplitz_hash(const uint8_t *input, size_t len, const uint8_t *key);

// False when the check does not apply to the frame; else *CSUM_VALID says.
bool net_rx_pkt_validate_l3_csum(struct NetRxPkt *pkt, bool *csum_valid);
bool net_rx_pkt_validate_l4_csum(struct NetRxPkt *pkt, bool *csum_valid);
// Recomputes the TCP or UDP checksum in the caller's buffers.
bool net_rx_pkt_fix_l4_csum(struct NetRxPkt *pkt);
