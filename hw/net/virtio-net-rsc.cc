// The virtio network adapter's receive-segment coalescing: consecutive TCP
// segments of one flow from the peer are merged into one large segment in
// a buffer sized for a maximal IP datagram, and handed to the receive path
// with a header that says how many segments it holds.  It needs a peer that
// exchanges VirtIO headers; every landed back end gets the one-time
// warning and direct delivery.  Beyond the usual checks, a TCP header
// shorter than 20 bytes also bypasses coalescing: its payload length would
// otherwise be taken from bytes of the TCP header.
#include "util/osdep.h"
#include "virtio-net-internal.h"
#include "net/eth.h"
#include "util/error-report.h"

namespace
{
constexpr size_t kEthHlen = ETH_HLEN;
constexpr size_t kIp4Hlen = sizeof(struct ip_header);
constexpr size_t kIp6Hlen = sizeof(struct ip6_header);
constexpr size_t kTcpHlen = sizeof(struct tcp_header);
constexpr unsigned kMaxTcpPayload = 65535;
// 65535 - 20 = 65515. It is compared with the IPv4 total length, which counts the IP header; the
// IPv6 length field does not, so the next limit is not reduced.
constexpr uint16_t kMaxIp4Payload = kMaxTcpPayload - kIp4Hlen;
constexpr uint16_t kMaxIp6Payload = kMaxTcpPayload;
// Header, Ethernet, the larger IP header and a maximal payload.
constexpr size_t kSegBufExtra = kEthHlen + kIp6Hlen + kMaxTcpPayload;
constexpr uint8_t kHdrFRscInfo = 4;
constexpr uint16_t kTcpSyn = 0x02;
constexpr uint16_t kTcpCtrlFinal = 0x25; // FIN, RST, URG
constexpr uint16_t kIpDf = 0x4000;

// What to do with a packet: Candidate may be merged, Final sends the flow's cached segment out
// ahead of it, Bypass delivers it and leaves the cache alone, and Coalesced means the cached
// segment has absorbed it.
enum class RscState { Candidate, Final, Bypass, Coalesced };

// Offsets of a TCP header's fields.
constexpr size_t kTcpSeq = 4, kTcpAck = 8, kTcpOffFlags = 12, kTcpWin = 14;

} // namespace

static VirtIONet *nic_of(NetClientState *nc)
{
    return static_cast<VirtIONet *>(zuvo_get_nic_opaque(nc));
}

static void virtio_net_rsc_purge(void *opaque);

// Finds the chain for an EtherType or creates it on first use, so there is at most one per
// protocol. virtio_net_receive passes only IPv4 and IPv6, so the else branch below means IPv6.
static VirtioNetRscChain *virtio_net_rsc_lookup_chain(VirtIONet *n, uint16_t proto)
{
    VirtioNetRscChain *chain;
    ZTAILQ_FOREACH(chain, &n->rsc_chains, next)
    {
        if (chain->proto == proto) {
            return chain;
        }
    }
    chain = new VirtioNetRscChain();
    chain->n = n;
    chain->proto = proto;
    if (proto == ETH_P_IP) {
        chain->max_payload = kMaxIp4Payload;
        chain->gso_type = VIRTIO_NET_HDR_GSO_TCPV4;
    } else {
        chain->max_payload = kMaxIp6Payload;
        chain->gso_type = VIRTIO_NET_HDR_GSO_TCPV6;
    }
    chain->drain = virtio_net_do_receive;
    // Created idle; virtio_net_rsc_do_coalesce arms it when a first segment is cached. The
    // callback gets the chain itself, so the timer must be freed before the chain.
    chain->drain_timer = timer_new_ns(ZUVO_CLOCK_VIRTUAL, virtio_net_rsc_purge, chain);
    ZTAILQ_INIT(&chain->buffers);
    ZTAILQ_INSERT_TAIL(&n->rsc_chains, chain, next);
    return chain;
}

// Points UNIT into the IPv4 datagram at IP (header length 20).
static void virtio_net_rsc_extract_unit4(VirtioNetRscUnit *unit, uint8_t *ip)
{
    unit->ip = ip;
    unit->ip_plen = reinterpret_cast<uint16_t *>(ip + offsetof(struct ip_header, ip_len));
    unit->tcp = ip + kIp4Hlen;
    // The top four bits count 32-bit words: 0x5010 gives 5, hence 20 bytes.
    unit->tcp_hdrlen = (uint16_t)((eth_be16(unit->tcp + kTcpOffFlags) >> 12) * 4);
    // A total length of 1500 with a 20-byte TCP header leaves 1460. A length too small for the
    // headers would wrap, so the caller checks it before the unit is used for merging.
    unit->payload = (uint16_t)(eth_be16(unit->ip_plen) - kIp4Hlen - unit->tcp_hdrlen);
}

// IPv6 counterpart of the function above. The length field excludes the fixed header, so only the
// TCP header is subtracted: 1480 gives 1460.
static void virtio_net_rsc_extract_unit6(VirtioNetRscUnit *unit, uint8_t *ip)
{
    unit->ip = ip;
    unit->ip_plen = reinterpret_cast<uint16_t *>(ip + offsetof(struct ip6_header, ip6_plen));
    unit->tcp = ip + kIp6Hlen;
    unit->tcp_hdrlen = (uint16_t)((eth_be16(unit->tcp + kTcpOffFlags) >> 12) * 4);
    unit->payload = (uint16_t)(eth_be16(unit->ip_plen) - unit->tcp_hdrlen);
}

// Segments with buffers sized for a maximal datagram: the one drained last
// serves the next, so a flow neither allocates nor clears one per drain.
static VirtioNetRscSeg *virtio_net_rsc_seg_get(VirtioNetRscChain *chain, size_t len)
{
    // Taking the spare empties its slot, so one segment cannot be handed out twice.
    VirtioNetRscSeg *seg = chain->spare;
    chain->spare = nullptr;
    if (!seg) {
        seg = new VirtioNetRscSeg();
    }
    // True for a new segment, and for a spare whose size no longer fits because the guest header
    // length changed. The buffer is not cleared; virtio_net_rsc_cache_buf overwrites the part it
    // uses.
    if (seg->buf_len != len) {
        g_free(seg->buf);
        seg->buf = static_cast<uint8_t *>(g_malloc(len));
        seg->buf_len = len;
    }
    return seg;
}

static void virtio_net_rsc_seg_free(VirtioNetRscSeg *seg)
{
    g_free(seg->buf);
    delete seg;
}

// Keeps one segment per chain for reuse and frees any further one. The caller must have unlinked
// it and must not touch it afterwards.
static void virtio_net_rsc_seg_put(VirtioNetRscChain *chain, VirtioNetRscSeg *seg)
{
    if (chain->spare) {
        virtio_net_rsc_seg_free(seg);
    } else {
        chain->spare = seg;
    }
}

// Delivers a cached segment and takes it off the chain whatever the result; 0 is passed on so
// callers can count the failure.
static ssize_t virtio_net_rsc_drain_seg(VirtioNetRscChain *chain, VirtioNetRscSeg *seg)
{
    virtio_net_hdr *h = reinterpret_cast<virtio_net_hdr *>(seg->buf);
    // The header was copied from the segment's first packet, so flags and type are reset before
    // the guest sees them.
    h->flags = 0;
    h->gso_type = VIRTIO_NET_HDR_GSO_NONE;
    if (seg->is_coalesced) {
        // The segment and duplicate-ACK counts take the checksum fields.
        h->flags = kHdrFRscInfo;
        h->gso_type = chain->gso_type;
        memcpy(seg->buf + offsetof(virtio_net_hdr, csum_start), &seg->packets, 2);
        memcpy(seg->buf + offsetof(virtio_net_hdr, csum_offset), &seg->dup_ack, 2);
    }
    // Delivery comes before the segment is released, since the put below may free the buffer.
    ssize_t ret = chain->drain(seg->nc, seg->buf, seg->size);
    ZTAILQ_REMOVE(&chain->buffers, seg, next);
    virtio_net_rsc_seg_put(chain, seg);
    return ret;
}

// Timer callback that flushes the chain, so a cached segment does not wait for more traffic
// indefinitely. The safe loop form is needed because draining unlinks the current segment.
static void virtio_net_rsc_purge(void *opaque)
{
    VirtioNetRscChain *chain = static_cast<VirtioNetRscChain *>(opaque);
    VirtioNetRscSeg *seg, *rn;
    ZTAILQ_FOREACH_SAFE(seg, &chain->buffers, next, rn)
    {
        if (virtio_net_rsc_drain_seg(chain, seg) == 0) {
            chain->stat.purge_failed++;
        }
    }
    chain->stat.timer++;
    if (!ZTAILQ_EMPTY(&chain->buffers)) {
        timer_mod(chain->drain_timer,
                  zuvo_clock_get_ns(ZUVO_CLOCK_VIRTUAL) + chain->n->rsc_timeout);
    }
}

// Frees chains, segments, spares and timers at teardown. Segments still cached are dropped, not
// delivered.
void virtio_net_rsc_cleanup(VirtIONet *n)
{
    VirtioNetRscChain *chain, *rn_chain;
    ZTAILQ_FOREACH_SAFE(chain, &n->rsc_chains, next, rn_chain)
    {
        VirtioNetRscSeg *seg, *rn_seg;
        ZTAILQ_FOREACH_SAFE(seg, &chain->buffers, next, rn_seg)
        {
            ZTAILQ_REMOVE(&chain->buffers, seg, next);
            virtio_net_rsc_seg_free(seg);
        }
        if (chain->spare) {
            virtio_net_rsc_seg_free(chain->spare);
        }
        timer_free(chain->drain_timer);
        ZTAILQ_REMOVE(&n->rsc_chains, chain, next);
        delete chain;
    }
}

// Caches the packet, whose UNIT was taken from it, as a new segment.
static void virtio_net_rsc_cache_buf(VirtioNetRscChain *chain, NetClientState *nc,
                                     const uint8_t *buf, size_t size, const VirtioNetRscUnit *unit)
{
    VirtIONet *n = chain->n;
    size_t hdr_len = n->guest_hdr_len;
    VirtioNetRscSeg *seg = virtio_net_rsc_seg_get(chain, hdr_len + kSegBufExtra);
    // Only the IP datagram: Ethernet padding stays behind.
    const uint8_t *ip = buf + hdr_len + kEthHlen;
    // The length comes from the IP header: a 60-byte frame carrying a 40-byte IPv4 datagram is
    // cached as 54 bytes plus the virtio header. The next payload is appended at seg->size, so
    // padding kept here would end up inside the TCP stream.
    size_t len =
        chain->proto == ETH_P_IP
            ? hdr_len + kEthHlen + eth_be16(ip + offsetof(struct ip_header, ip_len))
            : hdr_len + kEthHlen + kIp6Hlen + eth_be16(ip + offsetof(struct ip6_header, ip6_plen));
    // Holds because both receive functions have checked the IP length against the packet.
    assert(len <= size && len <= seg->buf_len);
    memcpy(seg->buf, buf, len);
    seg->size = len;
    seg->packets = 1;
    seg->dup_ack = 0;
    seg->is_coalesced = false;
    seg->nc = nc;
    ZTAILQ_INSERT_TAIL(&chain->buffers, seg, next);
    chain->stat.cache++;
    // The same unit, pointing into the copy (the lengths read from the
    // packet, not from the bytes just written).
    uint8_t *seg_ip = seg->buf + hdr_len + kEthHlen;
    const uint8_t *unit_ip = static_cast<const uint8_t *>(unit->ip);
    // The unit's pointers still refer to the caller's packet, which does not outlive the call, so
    // they are moved to the same offsets in the copy.
    seg->unit = *unit;
    seg->unit.ip = seg_ip;
    seg->unit.ip_plen = reinterpret_cast<uint16_t *>(
        seg_ip + (reinterpret_cast<const uint8_t *>(unit->ip_plen) - unit_ip));
    seg->unit.tcp = seg_ip + (unit->tcp - unit_ip);
}

// Merges the packet's unit N into the cached segment SEG.
static ZUVO_ALWAYS_INLINE RscState virtio_net_rsc_coalesce_data(VirtioNetRscChain *chain,
                                                                VirtioNetRscSeg *seg,
                                                                VirtioNetRscUnit *n_unit)
{
    VirtioNetRscUnit *o_unit = &seg->unit;
    // Sequence numbers are compared by unsigned difference, which survives wraparound: from
    // 0xFFFFFF00 to 0x00000100 is 512. A packet behind the cached one, say 900 after 1000, gives a
    // huge difference and is Final.
    uint32_t nseq = eth_be32(n_unit->tcp + kTcpSeq);
    uint32_t oseq = eth_be32(o_unit->tcp + kTcpSeq);
    if (nseq - oseq > kMaxTcpPayload) {
        chain->stat.data_out_of_win++;
        return RscState::Final;
    }
    if (nseq == oseq) {
        // A pure ACK does not advance the sequence number, so the first data after it has the same
        // one. It falls through to the merge and becomes the segment's first payload.
        if (!o_unit->payload && n_unit->payload) {
            chain->stat.data_after_pure_ack++;
        } else {
            uint32_t nack = eth_be32(n_unit->tcp + kTcpAck);
            uint32_t oack = eth_be32(o_unit->tcp + kTcpAck);
            // An acknowledgement older than the cached one wraps to a large difference and ends up
            // here as well.
            if (nack - oack >= kMaxTcpPayload) {
                chain->stat.ack_out_of_win++;
                return RscState::Final;
            }
            // A newer acknowledgement is not folded in: the cached segment goes out first, then
            // this packet.
            if (nack != oack) {
                chain->stat.pure_ack++;
                return RscState::Final;
            }
            // Same sequence and acknowledgement but a new window: the window is copied into the
            // cached header and the packet itself is not delivered. The packet count stays as it
            // was.
            if (memcmp(n_unit->tcp + kTcpWin, o_unit->tcp + kTcpWin, 2)) {
                memcpy(o_unit->tcp + kTcpWin, n_unit->tcp + kTcpWin, 2);
                chain->stat.win_update++;
                return RscState::Coalesced;
            }
            // An identical repeat is a duplicate ACK. TCP senders count these for loss recovery,
            // so it is passed on instead of absorbed.
            chain->stat.dup_ack++;
            return RscState::Final;
        }
    } else if (nseq - oseq != o_unit->payload) {
        chain->stat.data_out_of_order++;
        return RscState::Final;
    }
    uint16_t o_ip_len = eth_be16(o_unit->ip_plen);
    // Compared as unsigned, so the sum cannot wrap at 16 bits. With IPv4 segments of 1460 bytes,
    // 44 make a total length of 64280; the next would make 65740, above 65515, and is Final.
    if ((unsigned)o_ip_len + n_unit->payload > chain->max_payload) {
        chain->stat.over_size++;
        return RscState::Final;
    }
    // The stored payload length and the IP header's length grow together; the next in-order test
    // relies on the first, the next size test on the second.
    o_unit->payload = (uint16_t)(o_unit->payload + n_unit->payload);
    eth_set_be16(o_unit->ip_plen, (uint16_t)(o_ip_len + n_unit->payload));
    // The newest segment's flags, acknowledgement and window stand for all.
    memcpy(o_unit->tcp + kTcpOffFlags, n_unit->tcp + kTcpOffFlags, 2);
    memcpy(o_unit->tcp + kTcpAck, n_unit->tcp + kTcpAck, 4);
    memcpy(o_unit->tcp + kTcpWin, n_unit->tcp + kTcpWin, 2);
    assert(seg->size + n_unit->payload <= chain->n->guest_hdr_len + kSegBufExtra);
    // Only TCP payload is appended, directly behind the data already there, which keeps the merged
    // segment one contiguous datagram.
    memcpy(seg->buf + seg->size, n_unit->tcp + n_unit->tcp_hdrlen, n_unit->payload);
    seg->size += n_unit->payload;
    seg->packets++;
    chain->stat.coalesced++;
    return RscState::Coalesced;
}

// Compares source and destination address in one go, 8 bytes for IPv4 and 32 for IPv6, then both
// ports. The two directions of a connection therefore count as different flows.
static ZUVO_ALWAYS_INLINE bool virtio_net_rsc_same_flow(VirtioNetRscChain *chain,
                                                        VirtioNetRscUnit *a, VirtioNetRscUnit *b)
{
    const uint8_t *ia = static_cast<const uint8_t *>(a->ip);
    const uint8_t *ib = static_cast<const uint8_t *>(b->ip);
    bool ip_same = chain->proto == ETH_P_IP
                       ? !memcmp(ia + offsetof(struct ip_header, ip_src),
                                 ib + offsetof(struct ip_header, ip_src), 8)
                       : !memcmp(ia + offsetof(struct ip6_header, ip6_src),
                                 ib + offsetof(struct ip6_header, ip6_src), 32);
    return ip_same && !memcmp(a->tcp, b->tcp, 4);
}

// Merges the packet into its flow's cached segment or caches it as a new one. Returning SIZE tells
// the peer the packet was taken, even though the guest may see it only later.
static ZUVO_ALWAYS_INLINE ssize_t virtio_net_rsc_do_coalesce(VirtioNetRscChain *chain,
                                                             NetClientState *nc, const uint8_t *buf,
                                                             size_t size, VirtioNetRscUnit *unit)
{
    VirtIONet *n = chain->n;
    if (ZTAILQ_EMPTY(&chain->buffers)) {
        chain->stat.empty_cache++;
        virtio_net_rsc_cache_buf(chain, nc, buf, size, unit);
        // Armed only when the cache goes from empty to filled, so later packets do not push the
        // flush back.
        timer_mod(chain->drain_timer, zuvo_clock_get_ns(ZUVO_CLOCK_VIRTUAL) + n->rsc_timeout);
        return (ssize_t)size;
    }
    VirtioNetRscSeg *seg;
    ZTAILQ_FOREACH(seg, &chain->buffers, next)
    {
        if (!virtio_net_rsc_same_flow(chain, &seg->unit, unit)) {
            chain->stat.no_match++;
            continue;
        }
        // Final: the cached segment has to reach the guest before this packet, or the flow would
        // be reordered.
        if (virtio_net_rsc_coalesce_data(chain, seg, unit) == RscState::Final) {
            // If the cached segment could not be delivered, 0 is returned and this packet is not
            // tried.
            if (virtio_net_rsc_drain_seg(chain, seg) == 0) {
                chain->stat.final_failed++;
                return 0;
            }
            return virtio_net_do_receive(nc, buf, size);
        }
        // Makes the drain write the coalescing header; a segment that absorbed nothing goes out as
        // a plain packet.
        seg->is_coalesced = true;
        return (ssize_t)size;
    }
    chain->stat.no_match_cache++;
    virtio_net_rsc_cache_buf(chain, nc, buf, size, unit);
    return (ssize_t)size;
}

// Delivers the flow's cached segment (if any), then the packet.
static ssize_t virtio_net_rsc_drain_flow(VirtioNetRscChain *chain, NetClientState *nc,
                                         const uint8_t *buf, size_t size, size_t ip_start,
                                         size_t ip_size, size_t tcp_port)
{
    VirtioNetRscSeg *seg;
    ZTAILQ_FOREACH(seg, &chain->buffers, next)
    {
        // The cached copy has the same layout as the packet, so the same offsets serve both
        // buffers.
        if (memcmp(buf + ip_start, seg->buf + ip_start, ip_size) ||
            memcmp(buf + tcp_port, seg->buf + tcp_port, 4)) {
            continue;
        }
        if (virtio_net_rsc_drain_seg(chain, seg) == 0) {
            chain->stat.drain_failed++;
        }
        // The loop must stop here: the segment was unlinked and possibly freed, so its next
        // pointer may not be followed.
        break;
    }
    return virtio_net_do_receive(nc, buf, size);
}

// Sorts a segment by its flags and header length. SYN is tested first, so a SYN with FIN or RST
// set is still Bypass.
static ZUVO_ALWAYS_INLINE RscState virtio_net_rsc_tcp_ctrl_check(VirtioNetRscChain *chain,
                                                                 const uint8_t *tcp)
{
    uint16_t off_flags = eth_be16(tcp + kTcpOffFlags);
    unsigned tcp_hdr = (off_flags >> 12) * 4;
    if (off_flags & kTcpSyn) {
        chain->stat.tcp_syn++;
        return RscState::Bypass;
    }
    if (off_flags & kTcpCtrlFinal) {
        chain->stat.tcp_ctrl_drain++;
        return RscState::Final;
    }
    // Options cannot be merged, so such a segment ends the cached one: 0x8010 means 32 bytes and
    // is Final. Exactly 20 bytes remain for Candidate.
    if (tcp_hdr > kTcpHlen) {
        chain->stat.tcp_all_opt++;
        return RscState::Final;
    }
    if (tcp_hdr < kTcpHlen) {
        chain->stat.tcp_option++;
        return RscState::Bypass;
    }
    return RscState::Candidate;
}

// A TCP segment that passed the IP checks: delivered, ending its flow (the
// flow's addresses and ports at the given offsets) or offered for merging.
// The steps of an in-order segment's way are inlined into the receive
// function of each protocol: a call per step cost as much as its checks.
static ZUVO_ALWAYS_INLINE ssize_t virtio_net_rsc_tcp_receive(VirtioNetRscChain *chain,
                                                             NetClientState *nc, const uint8_t *buf,
                                                             size_t size, VirtioNetRscUnit *unit,
                                                             size_t ip_start, size_t ip_size,
                                                             size_t tcp_port)
{
    switch (virtio_net_rsc_tcp_ctrl_check(chain, unit->tcp)) {
    case RscState::Final:
        return virtio_net_rsc_drain_flow(chain, nc, buf, size, ip_start, ip_size, tcp_port);
    case RscState::Candidate:
        return virtio_net_rsc_do_coalesce(chain, nc, buf, size, unit);
    default:
        return virtio_net_do_receive(nc, buf, size);
    }
}

// Checks an IPv4 packet and either offers it to the TCP step or delivers it directly. A packet
// that fails a check leaves any cached segment of its flow in place.
static ssize_t virtio_net_rsc_receive4(VirtioNetRscChain *chain, NetClientState *nc,
                                       const uint8_t *buf, size_t size)
{
    VirtIONet *n = chain->n;
    size_t h = n->guest_hdr_len;
    // Covers the fixed Ethernet, IPv4 and TCP headers, so the fields read below lie inside the
    // packet.
    if (size < h + kEthHlen + kIp4Hlen + kTcpHlen) {
        chain->stat.bypass_not_tcp++;
        return virtio_net_do_receive(nc, buf, size);
    }
    // The unit points into the caller's packet, which is only read.
    uint8_t *ip = const_cast<uint8_t *>(buf) + h + kEthHlen;
    // The low half of the first byte is the header length in words; 5 means 20 bytes, which the
    // fixed offsets here depend on.
    if ((ip[0] >> 4) != IP_HEADER_VERSION_4 || (ip[0] & 0xF) != 5) {
        chain->stat.ip_option++;
        return virtio_net_do_receive(nc, buf, size);
    }
    VirtioNetRscUnit unit;
    virtio_net_rsc_extract_unit4(&unit, ip);
    const struct ip_header *iph = reinterpret_cast<const struct ip_header *>(ip);
    uint16_t ip_len = eth_be16(&iph->ip_len);
    if (iph->ip_p != IP_PROTO_TCP) {
        chain->stat.bypass_not_tcp++;
    } else if (!(eth_be16(&iph->ip_off) & kIpDf)) {
        chain->stat.ip_frag++;
    } else if (iph->ip_tos & 0x03) {
        chain->stat.ip_ecn++;
    } else if (ip_len < kIp4Hlen + kTcpHlen || ip_len > size - h - kEthHlen) {
        chain->stat.ip_hacked++;
    } else {
        return virtio_net_rsc_tcp_receive(chain, nc, buf, size, &unit,
                                          h + kEthHlen + offsetof(struct ip_header, ip_src), 8,
                                          h + kEthHlen + kIp4Hlen);
    }
    return virtio_net_do_receive(nc, buf, size);
}

// IPv6 counterpart of the function above. Only a TCP header directly behind the fixed IPv6 header
// qualifies, so a packet with extension headers is delivered unmerged.
static ssize_t virtio_net_rsc_receive6(VirtioNetRscChain *chain, NetClientState *nc,
                                       const uint8_t *buf, size_t size)
{
    VirtIONet *n = chain->n;
    size_t h = n->guest_hdr_len;
    if (size < h + kEthHlen + kIp6Hlen + kTcpHlen) {
        return virtio_net_do_receive(nc, buf, size);
    }
    uint8_t *ip = const_cast<uint8_t *>(buf) + h + kEthHlen;
    VirtioNetRscUnit unit;
    virtio_net_rsc_extract_unit6(&unit, ip);
    const struct ip6_header *ip6 = reinterpret_cast<const struct ip6_header *>(ip);
    uint16_t plen = eth_be16(&ip6->ip6_plen);
    if ((ip[0] >> 4) != 6) {
        return virtio_net_do_receive(nc, buf, size);
    }
    if (ip6->ip6_nxt != IP_PROTO_TCP) {
        chain->stat.bypass_not_tcp++;
    } else if (plen < kTcpHlen || plen > size - h - kEthHlen - kIp6Hlen) {
        chain->stat.ip_hacked++;
    } else if (ip[1] > 0x3F) {
        chain->stat.ip_ecn++;
    } else {
        return virtio_net_rsc_tcp_receive(chain, nc, buf, size, &unit,
                                          h + kEthHlen + offsetof(struct ip6_header, ip6_src), 32,
                                          h + kEthHlen + kIp6Hlen);
    }
    return virtio_net_do_receive(nc, buf, size);
}

// Entry of the receive path. Packets that coalescing cannot handle go straight to
// virtio_net_do_receive, with their contents unchanged.
ssize_t virtio_net_receive(NetClientState *nc, const uint8_t *buf, size_t size)
{
    VirtIONet *n = nic_of(nc);
    if (!n->rsc4_enabled && !n->rsc6_enabled) {
        return virtio_net_do_receive(nc, buf, size);
    }
    // A cached segment keeps the layout it arrived in and is delivered from that buffer, so both
    // sides must use the same header length.
    if (n->host_hdr_len != n->guest_hdr_len) {
        warn_report_once("virtio-net: host_hdr_len %zu != guest_hdr_len %zu, skipping RSC",
                         n->host_hdr_len, n->guest_hdr_len);
        return virtio_net_do_receive(nc, buf, size);
    }
    size_t h = n->guest_hdr_len;
    if (size < h + kEthHlen) {
        return virtio_net_do_receive(nc, buf, size);
    }
    // The EtherType sits 12 bytes into the frame. A VLAN-tagged frame has 0x8100 there and is
    // therefore not coalesced.
    uint16_t proto = eth_be16(buf + h + 12);
    if (proto != ETH_P_IP && proto != ETH_P_IPV6) {
        return virtio_net_do_receive(nc, buf, size);
    }
    VirtioNetRscChain *chain = virtio_net_rsc_lookup_chain(n, proto);
    chain->stat.received++;
    // Each protocol has its own switch; with only one on, packets of the other are counted on
    // their chain and delivered directly.
    if (proto == ETH_P_IP && n->rsc4_enabled) {
        return virtio_net_rsc_receive4(chain, nc, buf, size);
    }
    if (proto == ETH_P_IPV6 && n->rsc6_enabled) {
        return virtio_net_rsc_receive6(chain, nc, buf, size);
    }
    return virtio_net_do_receive(nc, buf, size);
}
