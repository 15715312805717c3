// The received-packet parser.  Header analysis and VLAN stripping are the
// network core's; this file keeps the results, builds the vector that
// describes the frame after stripping, and computes the RSS hash and the
// checksums.  Every read of the frame goes through the vector helpers,
// which stop at the bytes present: a frame that ends inside a header
// reports that layer absent and never makes a checksum read past its end.
#include "util/osdep.h"
#include "net/net-rx-pkt.h"
#include "net/checksum.h"
#include "util/crc32c.h"
#include "util/iov.h"
#include "trace/trace-hw_net.h"

// Keeps the parsed state of one received frame at a time. An attach call removes a VLAN tag where
// one applies, builds the packet's own vector over the frame and parses that vector; the getters,
// the RSS hash and the checksum calls then work from the saved headers, offsets and vector. The
// vector's entries point at the caller's buffers, so these must stay in place while the frame is
// in use, and a checksum fix writes into them. The lookup table for the RSS key outlives the frame
// and goes with the packet.
void net_rx_pkt_init(struct NetRxPkt **pkt)
{
    *pkt = new NetRxPkt();
}

// For each input position and byte value, what the byte adds to the hash
// under one key: the hash of a frame is then one lookup per input byte.
struct NetRxPktToeplitz {
    // The full key is kept so that a later call can tell whether the table still fits its key.
    uint8_t key[VIRTIO_NET_RSS_MAX_KEY_SIZE];
    uint32_t table[VIRTIO_NET_RSS_MAX_KEY_SIZE - 4][256];
};

// Frees the vector array, the hash table and the packet itself, but not the frame's buffers, which
// belong to the caller.
void net_rx_pkt_uninit(struct NetRxPkt *pkt)
{
    // A capacity of 0 means that no vector was ever allocated.
    if (pkt->vec_len_total != 0) {
        g_free(pkt->vec);
    }
    delete pkt->toeplitz;
    delete pkt;
}

// Fills in the saved layer flags, offsets and header copies that the rest of the packet's methods
// read. The vector may be the packet's own or one of the caller's.
static void net_rx_pkt_analyse(struct NetRxPkt *pkt, const struct iovec *iov, size_t iovcnt,
                               size_t iovoff)
{
    // The offsets of layers the frame lacks stay at 0.
    pkt->l4hdr_off = pkt->l5hdr_off = 0;
    eth_get_protocols(iov, iovcnt, iovoff, &pkt->hasip4, &pkt->hasip6, &pkt->l3hdr_off,
                      &pkt->l4hdr_off, &pkt->l5hdr_off, &pkt->ip6hdr_info, &pkt->ip4hdr_info,
                      &pkt->l4hdr_info);
    trace_net_rx_pkt_parsed(pkt->hasip4, pkt->hasip6, pkt->l4hdr_info.proto, pkt->l3hdr_off,
                            pkt->l4hdr_off, pkt->l5hdr_off);
}

// Makes room for ENTRIES elements. The array grows but never shrinks, so later frames reuse it;
// growing drops the old contents, so callers must fill the vector afterwards.
static void net_rx_pkt_ensure_vec(struct NetRxPkt *pkt, size_t entries)
{
    if (pkt->vec_len_total >= entries) {
        return;
    }
    // The capacity is stored in 16 bits, and a larger count would be cut short there.
    assert(entries <= UINT16_MAX);
    g_free(pkt->vec);
    pkt->vec = g_new(struct iovec, entries);
    pkt->vec_len_total = (uint16_t)entries;
}

// Builds the vector for the frame from PLOFF on, with the rebuilt Ethernet header in front if a
// tag was stripped, and then parses it. With 14 rebuilt bytes in place of the first 18 of a
// 64-byte frame, pllen is 46 and tot_len is 60.
static void net_rx_pkt_pull_data(struct NetRxPkt *pkt, const struct iovec *iov, int iovcnt,
                                 size_t ploff)
{
    size_t size = iov_size(iov, (unsigned)iovcnt);
    // An offset at or past the end gives an empty payload instead of wrapping below zero.
    size_t pllen = size > ploff ? size - ploff : 0;
    if (pkt->ehdr_buf_len) {
        // One entry more than the input has, for the rebuilt header in slot 0.
        net_rx_pkt_ensure_vec(pkt, (size_t)iovcnt + 1);
        // This entry points into the packet object itself, so the object must not be moved or
        // copied while its vector is in use.
        pkt->vec[0].iov_base = &pkt->ehdr_buf;
        pkt->vec[0].iov_len = pkt->ehdr_buf_len;
        pkt->tot_len = (uint32_t)(pllen + pkt->ehdr_buf_len);
        // The copy starts at slot 1 and may use only the capacity left after slot 0; the added 1
        // counts the header entry.
        pkt->vec_len = (uint16_t)(iov_copy(pkt->vec + 1, pkt->vec_len_total - 1, iov,
                                           (unsigned)iovcnt, ploff, pllen) +
                                  1);
    } else {
        net_rx_pkt_ensure_vec(pkt, (size_t)iovcnt);
        pkt->tot_len = (uint32_t)pllen;
        pkt->vec_len =
            (uint16_t)iov_copy(pkt->vec, pkt->vec_len_total, iov, (unsigned)iovcnt, ploff, pllen);
    }
    // Parsing runs on the finished vector, so the saved offsets count from the start of the
    // stripped frame, not from the caller's.
    net_rx_pkt_analyse(pkt, pkt->vec, pkt->vec_len, 0);
}

// Takes a new frame that starts IOVOFF bytes into the caller's vector and replaces the results of
// the previous one. The offset is kept in 16 bits, so it must be below 65536.
void net_rx_pkt_attach_iovec(struct NetRxPkt *pkt, const struct iovec *iov, int iovcnt,
                             size_t iovoff, bool strip_vlan)
{
    assert(pkt);
    uint16_t tci = 0;
    uint16_t ploff = (uint16_t)iovoff;
    // Cleared first, because a nonzero length left from the previous frame would count as a
    // stripped tag.
    pkt->ehdr_buf_len = 0;
    if (strip_vlan) {
        pkt->ehdr_buf_len = eth_strip_vlan(iov, iovcnt, iovoff, &pkt->ehdr_buf, &ploff, &tci);
    }
    // Nothing was stripped, so the payload starts where the caller said and the tag reads as 0,
    // whatever the strip call left in its outputs.
    if (!pkt->ehdr_buf_len) {
        ploff = (uint16_t)iovoff;
        tci = 0;
    }
    pkt->tci = tci;
    net_rx_pkt_pull_data(pkt, iov, iovcnt, ploff);
}

// Like net_rx_pkt_attach_iovec, but the caller chooses which tag to strip and which two EtherTypes
// count as VLAN tags. The strip call is always made, and its result of 0 means the frame is kept
// whole.
void net_rx_pkt_attach_iovec_ex(struct NetRxPkt *pkt, const struct iovec *iov, int iovcnt,
                                size_t iovoff, int strip_vlan_index, uint16_t vet, uint16_t vet_ext)
{
    assert(pkt);
    uint16_t tci = 0;
    uint16_t ploff = (uint16_t)iovoff;
    pkt->ehdr_buf_len = eth_strip_vlan_ex(iov, iovcnt, iovoff, strip_vlan_index, vet, vet_ext,
                                          &pkt->ehdr_buf, &ploff, &tci);
    if (!pkt->ehdr_buf_len) {
        ploff = (uint16_t)iovoff;
        tci = 0;
    }
    pkt->tci = tci;
    net_rx_pkt_pull_data(pkt, iov, iovcnt, ploff);
}

// Parses a frame without attaching it: the vector, total length and VLAN tag stay as they were.
// Checksum calls read the attached vector with the saved offsets, so they need an attach of the
// same frame.
void net_rx_pkt_set_protocols(struct NetRxPkt *pkt, const struct iovec *iov, size_t iovcnt,
                              size_t iovoff)
{
    assert(pkt);
    net_rx_pkt_analyse(pkt, iov, iovcnt, iovoff);
}

void net_rx_pkt_get_protocols(struct NetRxPkt *pkt, bool *hasip4, bool *hasip6,
                              EthL4HdrProto *l4hdr_proto)
{
    assert(pkt);
    *hasip4 = pkt->hasip4;
    *hasip6 = pkt->hasip6;
    *l4hdr_proto = pkt->l4hdr_info.proto;
}

// 0 means the parser set no offset, since analysis clears it beforehand.
size_t net_rx_pkt_get_l4_hdr_offset(struct NetRxPkt *pkt)
{
    assert(pkt);
    return pkt->l4hdr_off;
}

size_t net_rx_pkt_get_l5_hdr_offset(struct NetRxPkt *pkt)
{
    assert(pkt);
    return pkt->l5hdr_off;
}

// Points into the packet, so the next parse overwrites what the caller sees.
eth_ip6_hdr_info *net_rx_pkt_get_ip6_info(struct NetRxPkt *pkt)
{
    return &pkt->ip6hdr_info;
}

eth_ip4_hdr_info *net_rx_pkt_get_ip4_info(struct NetRxPkt *pkt)
{
    return &pkt->ip4hdr_info;
}

// Counts the frame as attached: with the rebuilt header and without a stripped tag.
size_t net_rx_pkt_get_total_len(struct NetRxPkt *pkt)
{
    assert(pkt);
    return pkt->tot_len;
}

// The type comes from the caller; parsing a frame neither sets nor clears it.
void net_rx_pkt_set_packet_type(struct NetRxPkt *pkt, eth_pkt_types_e type)
{
    assert(pkt);
    pkt->packet_type = type;
}

eth_pkt_types_e net_rx_pkt_get_packet_type(struct NetRxPkt *pkt)
{
    assert(pkt);
    return pkt->packet_type;
}

// Hands out the packet's own header, so writes through the pointer change the packet.
struct virtio_net_hdr *net_rx_pkt_get_vhdr(struct NetRxPkt *pkt)
{
    assert(pkt);
    return &pkt->virt_hdr;
}

void net_rx_pkt_set_vhdr(struct NetRxPkt *pkt, struct virtio_net_hdr *vhdr)
{
    assert(pkt);
    memcpy(&pkt->virt_hdr, vhdr, sizeof(pkt->virt_hdr));
}

// Copies from the start of the vector. If that holds fewer bytes than the header, the remaining
// fields keep their earlier values.
void net_rx_pkt_set_vhdr_iovec(struct NetRxPkt *pkt, const struct iovec *iov, int iovcnt)
{
    assert(pkt);
    iov_to_buf(iov, (unsigned)iovcnt, 0, &pkt->virt_hdr, sizeof(pkt->virt_hdr));
}

void net_rx_pkt_unset_vhdr(struct NetRxPkt *pkt)
{
    assert(pkt);
    memset(&pkt->virt_hdr, 0, sizeof(pkt->virt_hdr));
}

// The rebuilt header has a length only when a tag was taken out, so the length doubles as the
// flag.
bool net_rx_pkt_is_vlan_stripped(struct NetRxPkt *pkt)
{
    assert(pkt);
    return pkt->ehdr_buf_len != 0;
}

// 0 when nothing was stripped. A stripped tag may be 0 as well, so ask net_rx_pkt_is_vlan_stripped
// to tell the two apart.
uint16_t net_rx_pkt_get_vlan_tag(struct NetRxPkt *pkt)
{
    assert(pkt);
    return pkt->tci;
}

// The identification in host byte order, or 0 for a frame that is not IPv4. An IPv4 frame may also
// carry 0.
uint16_t net_rx_pkt_get_ip_id(struct NetRxPkt *pkt)
{
    assert(pkt);
    return pkt->hasip4 ? eth_be16(&pkt->ip4hdr_info.ip4_hdr.ip_id) : 0;
}

bool net_rx_pkt_is_tcp_ack(struct NetRxPkt *pkt)
{
    assert(pkt);
    // The 16-bit field holds the header length in its top four bits and the flags at the bottom,
    // with ACK at 0x10. A value of 0x5010 passes, while 0x5002, a plain SYN, does not.
    return pkt->l4hdr_info.proto == ETH_L4_HDR_PROTO_TCP &&
           (eth_be16(&pkt->l4hdr_info.hdr.tcp.th_offset_flags) & 0x10);
}

bool net_rx_pkt_has_tcp_data(struct NetRxPkt *pkt)
{
    assert(pkt);
    return pkt->l4hdr_info.proto == ETH_L4_HDR_PROTO_TCP && pkt->l4hdr_info.has_tcp_data;
}

// The array stays the packet's property, and a later attach may free it to make a larger one.
struct iovec *net_rx_pkt_get_iovec(struct NetRxPkt *pkt)
{
    assert(pkt);
    return pkt->vec;
}

void net_rx_pkt_dump(struct NetRxPkt *pkt)
{
    assert(pkt);
}

// ---- RSS hash --------------------------------------------------------------------------------

uint32_t net_toeplitz_hash(const uint8_t *input, size_t len, const uint8_t *key)
{
    // The window for bit J (from the top) of input byte I is bits J to
    // J + 31 of key bytes I to I + 4: one 40-bit slice of the key per byte.
    uint32_t result = 0;
    // The first four key bytes fill bits 39 to 8, and the loop adds the fifth at the bottom. KEY
    // must therefore have LEN + 4 bytes.
    uint64_t slice = (uint64_t)key[0] << 32 | (uint64_t)key[1] << 24 | (uint64_t)key[2] << 16 |
                     (uint64_t)key[3] << 8;
    for (size_t i = 0; i < len; i++) {
        slice |= key[i + 4];
        // Each turn clears the lowest set bit, so a byte costs as many turns as it has ones.
        for (unsigned bits = input[i]; bits; bits &= bits - 1) {
            unsigned j = 7 - (unsigned)__builtin_ctz(bits);
            result ^= (uint32_t)(slice >> (8 - j));
        }
        slice <<= 8;
    }
    return result;
}

// The key a table was built for against KEY, in words.
static bool toeplitz_key_equal(const uint8_t *a, const uint8_t *b)
{
    // The loop compares whole 8-byte words and would read past the end of a key of another length.
    static_assert(VIRTIO_NET_RSS_MAX_KEY_SIZE % 8 == 0);
    uint64_t diff = 0;
    for (size_t i = 0; i < VIRTIO_NET_RSS_MAX_KEY_SIZE; i += 8) {
        uint64_t x, y;
        // Copying instead of casting allows keys at any alignment. Both keys must have the full
        // maximum length.
        memcpy(&x, a + i, 8);
        memcpy(&y, b + i, 8);
        diff |= x ^ y;
    }
    return diff == 0;
}

// Fills the whole table for KEY, replacing whatever key it served before.
static void net_rx_pkt_build_toeplitz(NetRxPktToeplitz *t, const uint8_t *key)
{
    memcpy(t->key, key, sizeof(t->key));
    for (size_t i = 0; i < ARRAY_SIZE(t->table); i++) {
        uint64_t slice = (uint64_t)key[i] << 32 | (uint64_t)key[i + 1] << 24 |
                         (uint64_t)key[i + 2] << 16 | (uint64_t)key[i + 3] << 8 | key[i + 4];
        uint32_t *row = t->table[i];
        row[0] = 0;
        // A value's entry is that of the value without its lowest set bit,
        // plus the window of that bit.
        for (unsigned v = 1; v < 256; v++) {
            unsigned j = 7 - (unsigned)__builtin_ctz(v);
            // For v = 6 the entry is row[4] plus the window of bit 1, with j = 6 and a shift of 2.
            // Row[4] is already there, since v & (v - 1) is below v.
            row[v] = row[v & (v - 1)] ^ (uint32_t)(slice >> (8 - j));
        }
    }
}

// Gathers the hash input in network byte order as it lay in the headers. The longest input is two
// 16-byte addresses and 4 bytes of ports, exactly 36; add makes no bounds check, so new input
// kinds must fit this size.
struct RssInput {
    uint8_t bytes[36];
    size_t len = 0;
    void add(const void *p, size_t n)
    {
        trace_net_rx_pkt_rss_add_chunk(p, n, len);
        memcpy(bytes + len, p, n);
        len += n;
    }
};

// The caller's hash type must agree with the parsed protocol, otherwise the assertion stops the
// program.
static void rss_add_ports(RssInput *in, struct NetRxPkt *pkt, EthL4HdrProto proto)
{
    assert(pkt->l4hdr_info.proto == proto);
    // Source and destination port lead both headers.
    static_assert(offsetof(struct tcp_header, th_dport) == 2 &&
                  offsetof(struct udp_header, uh_dport) == 2);
    in->add(&pkt->l4hdr_info.hdr, 4);
}

static void rss_add_ip6(RssInput *in, struct NetRxPkt *pkt, bool extended)
{
    assert(pkt->hasip6);
    eth_ip6_hdr_info *info = &pkt->ip6hdr_info;
    // Each address falls back on its own: with only the source valid in the extension headers, the
    // hash uses that source and the destination of the fixed header.
    in->add(extended && info->rss_ex_src_valid ? info->rss_ex_src : info->ip6_hdr.ip6_src, 16);
    in->add(extended && info->rss_ex_dst_valid ? info->rss_ex_dst : info->ip6_hdr.ip6_dst, 16);
}

// Four lookups at a time, in independent chains.
static ZUVO_ALWAYS_INLINE uint32_t toeplitz_lookup(const uint32_t (*table)[256], const uint8_t *b,
                                                   size_t n)
{
    uint32_t h0 = 0, h1 = 0, h2 = 0, h3 = 0;
    // N must be a multiple of 4. XOR gives the same result in any order, so the four chains can be
    // joined at the end.
    for (size_t i = 0; i < n; i += 4) {
        h0 ^= table[i][b[i]];
        h1 ^= table[i + 1][b[i + 1]];
        h2 ^= table[i + 2][b[i + 2]];
        h3 ^= table[i + 3][b[i + 3]];
    }
    return h0 ^ h1 ^ h2 ^ h3;
}

// Both entry points' hash, inlined into each.
static ZUVO_ALWAYS_INLINE uint32_t toeplitz_hash(struct NetRxPkt *pkt, const uint8_t *input,
                                                 size_t len, const uint8_t *key)
{
    // The table is built on first use and again only when the key differs. Calls that alternate
    // between two keys on one packet rebuild it each time.
    if (!pkt->toeplitz) {
        pkt->toeplitz = new NetRxPktToeplitz;
        net_rx_pkt_build_toeplitz(pkt->toeplitz, key);
    } else if (!toeplitz_key_equal(pkt->toeplitz->key, key)) {
        net_rx_pkt_build_toeplitz(pkt->toeplitz, key);
    }
    // Inputs are 12, 36, 8 or 32 bytes; the two IPv4 lengths get loops of
    // a constant count.
    const uint32_t(*table)[256] = pkt->toeplitz->table;
    uint32_t hash;
    if (len == 12) {
        hash = toeplitz_lookup(table, input, 12);
    } else if (len == 8) {
        hash = toeplitz_lookup(table, input, 8);
    } else {
        hash = toeplitz_lookup(table, input, len);
    }
    trace_net_rx_pkt_rss_hash(len, hash);
    return hash;
}

// Gathers the header fields TYPE names and hashes them. TYPE must match what the last parse found,
// and KEY must have the maximum key length, as the whole key is compared and copied.
uint32_t net_rx_pkt_calc_rss_hash(struct NetRxPkt *pkt, NetRxPktRssType type, uint8_t *key)
{
    assert(pkt);
    RssInput in;
    switch (type) {
    case NetPktRssIpV4:
    case NetPktRssIpV4Tcp:
    case NetPktRssIpV4Udp:
        assert(pkt->hasip4);
        if (type == NetPktRssIpV4) {
            trace_net_rx_pkt_rss_ip4();
        } else if (type == NetPktRssIpV4Tcp) {
            trace_net_rx_pkt_rss_ip4_tcp();
        } else {
            trace_net_rx_pkt_rss_ip4_udp();
        }
        // Source and destination address lie next to each other in the IPv4 header, so 8 bytes
        // take both.
        in.add(&pkt->ip4hdr_info.ip4_hdr.ip_src, 8);
        if (type == NetPktRssIpV4Tcp) {
            rss_add_ports(&in, pkt, ETH_L4_HDR_PROTO_TCP);
        } else if (type == NetPktRssIpV4Udp) {
            rss_add_ports(&in, pkt, ETH_L4_HDR_PROTO_UDP);
        }
        break;
    case NetPktRssIpV6:
        trace_net_rx_pkt_rss_ip6();
        rss_add_ip6(&in, pkt, false);
        break;
    case NetPktRssIpV6Tcp:
        trace_net_rx_pkt_rss_ip6_tcp();
        rss_add_ip6(&in, pkt, false);
        rss_add_ports(&in, pkt, ETH_L4_HDR_PROTO_TCP);
        break;
    case NetPktRssIpV6Udp:
        trace_net_rx_pkt_rss_ip6_udp();
        rss_add_ip6(&in, pkt, false);
        rss_add_ports(&in, pkt, ETH_L4_HDR_PROTO_UDP);
        break;
    case NetPktRssIpV6Ex:
        trace_net_rx_pkt_rss_ip6_ex();
        rss_add_ip6(&in, pkt, true);
        break;
    case NetPktRssIpV6TcpEx:
        trace_net_rx_pkt_rss_ip6_ex_tcp();
        rss_add_ip6(&in, pkt, true);
        rss_add_ports(&in, pkt, ETH_L4_HDR_PROTO_TCP);
        break;
    case NetPktRssIpV6UdpEx:
        trace_net_rx_pkt_rss_ip6_ex_udp();
        rss_add_ip6(&in, pkt, true);
        rss_add_ports(&in, pkt, ETH_L4_HDR_PROTO_UDP);
        break;
    default:
        g_assert_not_reached();
    }
    return toeplitz_hash(pkt, in.bytes, in.len, key);
}

// Hashes input the caller has gathered itself. The packet only lends its table; no frame has to be
// attached.
uint32_t net_rx_pkt_toeplitz_hash(struct NetRxPkt *pkt, const uint8_t *input, size_t len,
                                  const uint8_t *key)
{
    // The lookup goes in steps of four, and the table has no row beyond the longest input. A
    // length of 0 hashes to 0.
    assert(len % 4 == 0 && len <= 36);
    return toeplitz_hash(pkt, input, len, key);
}

// ---- Checksums ---------------------------------------------------------------------------------

static_assert(std::is_standard_layout_v<tcp_header> && std::is_standard_layout_v<udp_header>);

// Sums the pseudo header and the layer 4 data, including whatever the checksum field holds at the
// moment. With the sender's checksum in place the result shows whether it is right; with the field
// zeroed it is the checksum to store.
static uint16_t net_rx_pkt_calc_l4_csum(struct NetRxPkt *pkt)
{
    uint32_t cso;
    uint32_t cntr;
    uint16_t csl;
    trace_net_rx_pkt_l4_csum_calc_entry();
    if (pkt->l4hdr_info.proto == ETH_L4_HDR_PROTO_UDP) {
        // UDP carries its own length; for TCP it has to be worked out from the IP header.
        csl = eth_be16(&pkt->l4hdr_info.hdr.udp.uh_ulen);
    } else if (pkt->hasip4) {
        struct ip_header *ip = &pkt->ip4hdr_info.ip4_hdr;
        // A total length of 1500 with a 20-byte header leaves 1480 bytes.
        csl = (uint16_t)(eth_be16(&ip->ip_len) - IP_HDR_GET_LEN(ip));
    } else {
        // The payload length counts extension headers too, so they are taken off again. With 1460
        // bytes of payload, layer 3 at 14 and layer 4 at 62, the 8 bytes of extension headers go
        // and 1452 remain.
        csl = (uint16_t)(eth_be16(&pkt->ip6hdr_info.ip6_hdr.ip6_plen) + pkt->l3hdr_off -
                         pkt->l4hdr_off + sizeof(struct ip6_header));
    }
    bool udp = pkt->l4hdr_info.proto == ETH_L4_HDR_PROTO_UDP;
    if (pkt->hasip4) {
        if (udp) {
            trace_net_rx_pkt_l4_csum_calc_ip4_udp();
        } else {
            trace_net_rx_pkt_l4_csum_calc_ip4_tcp();
        }
        cntr = eth_calc_ip4_pseudo_hdr_csum(&pkt->ip4hdr_info.ip4_hdr, csl, &cso);
    } else {
        if (udp) {
            trace_net_rx_pkt_l4_csum_calc_ip6_udp();
        } else {
            trace_net_rx_pkt_l4_csum_calc_ip6_tcp();
        }
        cntr = eth_calc_ip6_pseudo_hdr_csum(&pkt->ip6hdr_info.ip6_hdr, csl,
                                            pkt->ip6hdr_info.l4proto, &cso);
    }
    trace_net_rx_pkt_l4_csum_calc_ph_csum(cntr, csl);
    // The sum stops at the bytes present, whatever the length fields claim.
    cntr += net_checksum_add_iov(pkt->vec, pkt->vec_len, (uint32_t)pkt->l4hdr_off, csl, cso);
    // A result of 0 is returned as 0xFFFF, which is equal in ones' complement. In UDP a stored 0
    // would mean that there is no checksum.
    uint16_t csum = net_checksum_finish_nozero(cntr);
    trace_net_rx_pkt_l4_csum_calc_csum(pkt->l4hdr_off, csl, cntr, csum);
    return csum;
}

// Returns whether there was an IPv4 header to check; only then is csum_valid written.
bool net_rx_pkt_validate_l3_csum(struct NetRxPkt *pkt, bool *csum_valid)
{
    assert(pkt);
    trace_net_rx_pkt_l3_csum_validate_entry();
    if (!pkt->hasip4) {
        trace_net_rx_pkt_l3_csum_validate_not_ip4();
        return false;
    }
    // The header runs from layer 3 to layer 4, options included: offsets 14 and 34 give 20 bytes.
    // Without a layer 4 offset the length is 0, and the empty sum counts as invalid.
    size_t len = pkt->l4hdr_off > pkt->l3hdr_off ? pkt->l4hdr_off - pkt->l3hdr_off : 0;
    uint32_t cntr =
        net_checksum_add_iov(pkt->vec, pkt->vec_len, (uint32_t)pkt->l3hdr_off, (uint32_t)len, 0);
    uint16_t csum = net_checksum_finish(cntr);
    *csum_valid = csum == 0;
    trace_net_rx_pkt_l3_csum_validate_csum(pkt->l3hdr_off, len, cntr, csum, *csum_valid);
    return true;
}

// The SCTP CRC-32C over the chunk from the common header on, computed with
// the checksum field as zero; the field is put back as it was.
static bool net_rx_pkt_validate_sctp_sum(struct NetRxPkt *pkt)
{
    size_t off = pkt->l4hdr_off;
    uint8_t field[4];
    // The common header has 12 bytes, with the checksum at 8 to 11. A shorter frame fails here,
    // before anything is written to it.
    if (off > pkt->tot_len || pkt->tot_len - off < 12 ||
        iov_to_buf(pkt->vec, pkt->vec_len, off + 8, field, 4) != 4) {
        return false;
    }
    static const uint8_t zero[4] = {};
    // This writes to the frame's own buffers, so they must be writable, and nobody else should
    // read them until the field is restored below.
    iov_from_buf(pkt->vec, pkt->vec_len, off + 8, zero, 4);
    // Only the vector is duplicated, starting at the SCTP header. Its entries still point at the
    // frame, so the CRC sees the zeroed field.
    g_autofree struct iovec *chunk = g_new(struct iovec, pkt->vec_len ? pkt->vec_len : 1);
    unsigned cnt = iov_copy(chunk, pkt->vec_len, pkt->vec, pkt->vec_len, off, pkt->tot_len - off);
    uint32_t calculated = iov_crc32c(0xffffffff, chunk, cnt);
    iov_from_buf(pkt->vec, pkt->vec_len, off + 8, field, 4);
    // The stored CRC is read with its lowest byte first, unlike the other header fields here.
    uint32_t stored = (uint32_t)field[0] | (uint32_t)field[1] << 8 | (uint32_t)field[2] << 16 |
                      (uint32_t)field[3] << 24;
    return calculated == stored;
}

// A return of false means that nothing was checked and csum_valid is untouched; a wrong checksum
// returns true with csum_valid false.
bool net_rx_pkt_validate_l4_csum(struct NetRxPkt *pkt, bool *csum_valid)
{
    assert(pkt);
    trace_net_rx_pkt_l4_csum_validate_entry();
    // A fragment holds only part of the data its checksum covers.
    if (pkt->hasip4 && pkt->ip4hdr_info.fragment) {
        trace_net_rx_pkt_l4_csum_validate_ip4_fragment();
        return false;
    }
    switch (pkt->l4hdr_info.proto) {
    case ETH_L4_HDR_PROTO_UDP:
        // A UDP checksum of 0 says the sender computed none.
        if (pkt->l4hdr_info.hdr.udp.uh_sum == 0) {
            trace_net_rx_pkt_l4_csum_validate_udp_with_no_checksum();
            return false;
        }
        [[fallthrough]];
    // Summing data together with its correct checksum gives 0 after the complement, which
    // net_rx_pkt_calc_l4_csum reports as 0xFFFF.
    case ETH_L4_HDR_PROTO_TCP:
        *csum_valid = net_rx_pkt_calc_l4_csum(pkt) == 0xFFFF;
        break;
    case ETH_L4_HDR_PROTO_SCTP:
        *csum_valid = net_rx_pkt_validate_sctp_sum(pkt);
        break;
    default:
        trace_net_rx_pkt_l4_csum_validate_not_xxp();
        return false;
    }
    trace_net_rx_pkt_l4_csum_validate_csum(*csum_valid);
    return true;
}

// Computes the TCP or UDP checksum and stores it in the frame. On false the frame is unchanged;
// SCTP, fragments and UDP without a checksum end that way. The saved copy of the header keeps its
// old checksum even on success.
bool net_rx_pkt_fix_l4_csum(struct NetRxPkt *pkt)
{
    assert(pkt);
    trace_net_rx_pkt_l4_csum_fix_entry();
    size_t cso;
    switch (pkt->l4hdr_info.proto) {
    case ETH_L4_HDR_PROTO_TCP:
        cso = offsetof(struct tcp_header, th_sum);
        trace_net_rx_pkt_l4_csum_fix_tcp(cso);
        break;
    case ETH_L4_HDR_PROTO_UDP:
        if (pkt->l4hdr_info.hdr.udp.uh_sum == 0) {
            trace_net_rx_pkt_l4_csum_fix_udp_with_no_checksum();
            return false;
        }
        cso = offsetof(struct udp_header, uh_sum);
        trace_net_rx_pkt_l4_csum_fix_udp(cso);
        break;
    default:
        trace_net_rx_pkt_l4_csum_fix_not_xxp();
        return false;
    }
    if (pkt->hasip4 && pkt->ip4hdr_info.fragment) {
        trace_net_rx_pkt_l4_csum_fix_ip4_fragment();
        return false;
    }
    static const uint8_t zero[2] = {};
    // The old value must go first, because the calculation sums the field too. For TCP at offset
    // 34 the field is at 50.
    iov_from_buf(pkt->vec, pkt->vec_len, pkt->l4hdr_off + cso, zero, 2);
    uint16_t csum = net_rx_pkt_calc_l4_csum(pkt);
    uint8_t be[2];
    eth_set_be16(be, csum);
    iov_from_buf(pkt->vec, pkt->vec_len, pkt->l4hdr_off + cso, be, 2);
    trace_net_rx_pkt_l4_csum_fix_csum(pkt->l4hdr_off + cso, csum);
    return true;
}
