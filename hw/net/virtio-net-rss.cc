// The virtio network adapter's receive-side scaling: the RSS and hash
// configuration commands, how a configuration takes effect, and the queue
// and hash report of each received frame.  No back end of this system can
// run a steering program, so every enabled configuration is carried out
// here in software, frame by frame.  The parser refuses an indirection
// entry outside the queue pairs (the saved-state loader refuses such a
// table too, so accepting it would make the device impossible to migrate).
#include "util/osdep.h"
#include "virtio-net-internal.h"
#include "net/eth.h"
#include "net/net-rx-pkt.h"
#include "trace/trace-hw_net.h"
#include "util/error-report.h"
#include "util/iov.h"

static uint32_t virtio_net_ldl(VirtIODevice *vdev, const uint8_t *p)
{
    uint32_t first = virtio_net_lduw(vdev, p), second = virtio_net_lduw(vdev, p + 2);
    return virtio_access_is_big_endian(vdev) ? first << 16 | second : second << 16 | first;
}

void virtio_net_commit_rss_config(VirtIONet *n)
{
    VirtioNetRssData *rss = &n->rss_data;
    if (rss->peer_hash_available) {
        return;
    }
    if (rss->enabled) {
        rss->enabled_software_rss = rss->populate_hash;
        if (!rss->populate_hash) {
            // The landed steering-program service never loads a program.
            warn_report("Can't load eBPF RSS - fallback to software RSS");
            rss->enabled_software_rss = true;
        }
        trace_virtio_net_rss_enable(n, rss->runtime_hash_types, rss->indirections_len,
                                    VIRTIO_NET_RSS_MAX_KEY_SIZE);
    } else {
        trace_virtio_net_rss_disable(n);
    }
}

void virtio_net_disable_rss(VirtIONet *n)
{
    if (n->rss_data.enabled) {
        n->rss_data.enabled = false;
        virtio_net_commit_rss_config(n);
    }
}

static uint16_t rss_error(VirtIONet *n, const char *msg, uint32_t value)
{
    trace_virtio_net_rss_error(n, msg, value);
    virtio_net_disable_rss(n);
    return 0;
}

uint16_t virtio_net_handle_rss(VirtIONet *n, struct iovec *iov, unsigned cnt, bool do_rss)
{
    VirtIODevice *vdev = VIRTIO_DEVICE(n);
    VirtioNetRssData *rss = &n->rss_data;
    if (do_rss && !virtio_vdev_has_feature(vdev, VIRTIO_NET_F_RSS)) {
        return rss_error(n, "RSS is not negotiated", 0);
    }
    if (!do_rss && !virtio_vdev_has_feature(vdev, VIRTIO_NET_F_HASH_REPORT)) {
        return rss_error(n, "Hash report is not negotiated", 0);
    }
    // hash_types, indirection_table_mask, unclassified_queue
    uint8_t fixed[8];
    size_t s = iov_to_buf(iov, cnt, 0, fixed, sizeof(fixed));
    if (s != sizeof(fixed)) {
        return rss_error(n, "Short command buffer", (uint32_t)s);
    }
    rss->runtime_hash_types = virtio_net_ldl(vdev, fixed);
    uint16_t len;
    if (do_rss) {
        uint16_t mask = virtio_net_lduw(vdev, fixed + 4);
        if (mask == 0xFFFF) {
            rss->indirections_len = 0;
            return rss_error(n, "Invalid indirection table length", 0);
        }
        len = (uint16_t)(mask + 1);
        rss->indirections_len = len;
        if ((len & (len - 1)) || len > VIRTIO_NET_RSS_MAX_TABLE_LEN) {
            return rss_error(n, "Invalid indirection table length", len);
        }
        rss->default_queue = virtio_net_lduw(vdev, fixed + 6);
    } else {
        len = 1;
        rss->indirections_len = 1;
        rss->default_queue = 0;
    }
    if (rss->default_queue >= n->max_queue_pairs) {
        return rss_error(n, "Invalid default queue", rss->default_queue);
    }
    size_t table_bytes = (size_t)len * 2;
    g_free(rss->indirections_table);
    rss->indirections_table = static_cast<uint16_t *>(g_try_malloc(table_bytes));
    if (!rss->indirections_table) {
        return rss_error(n, "Can't allocate indirections table", len);
    }
    s = iov_to_buf(iov, cnt, sizeof(fixed), rss->indirections_table, table_bytes);
    if (s != table_bytes) {
        return rss_error(n, "Short indirection table buffer", (uint32_t)s);
    }
    for (unsigned i = 0; i < len; i++) {
        uint16_t q = virtio_net_lduw(vdev, &rss->indirections_table[i]);
        rss->indirections_table[i] = q;
        if (do_rss && q >= n->max_queue_pairs) {
            return rss_error(n, "Invalid indirection table entry", q);
        }
    }
    if (!do_rss) {
        // The hash configuration's reserved word in the entry's place.
        rss->indirections_table[0] = 0;
    }
    // max_tx_vq, hash_key_length
    uint8_t tail[3];
    size_t off = sizeof(fixed) + table_bytes;
    s = iov_to_buf(iov, cnt, off, tail, sizeof(tail));
    if (s != sizeof(tail)) {
        return rss_error(n, "Can't get queue_pairs", (uint32_t)s);
    }
    uint16_t queue_pairs = do_rss ? virtio_net_lduw(vdev, tail) : n->curr_queue_pairs;
    if (queue_pairs == 0 || queue_pairs > n->max_queue_pairs) {
        return rss_error(n, "Invalid number of queue_pairs", queue_pairs);
    }
    uint8_t key_len = tail[2];
    if (key_len > VIRTIO_NET_RSS_MAX_KEY_SIZE) {
        return rss_error(n, "Invalid key size", key_len);
    }
    if (!key_len) {
        if (rss->runtime_hash_types) {
            return rss_error(n, "No key provided", 0);
        }
        if (rss->enabled) {
            rss->enabled = false;
            if (!rss->peer_hash_available) {
                trace_virtio_net_rss_disable(n);
            }
        }
        return queue_pairs;
    }
    // A shorter key keeps the tail of the previous one.
    s = iov_to_buf(iov, cnt, off + sizeof(tail), rss->key, key_len);
    if (s != key_len) {
        return rss_error(n, "Can get key buffer", (uint32_t)s);
    }
    rss->enabled = true;
    virtio_net_commit_rss_config(n);
    return queue_pairs;
}

// The hash type for the protocols the parser found, in the order of
// preference of the configured types; -1 for none.
static int virtio_net_rss_hash_type(uint32_t types, bool isip4, bool isip6, EthL4HdrProto l4)
{
    bool tcp = l4 == ETH_L4_HDR_PROTO_TCP, udp = l4 == ETH_L4_HDR_PROTO_UDP;
    if (isip4) {
        if (tcp && (types & VIRTIO_NET_RSS_HASH_TYPE_TCPv4)) {
            return NetPktRssIpV4Tcp;
        }
        if (udp && (types & VIRTIO_NET_RSS_HASH_TYPE_UDPv4)) {
            return NetPktRssIpV4Udp;
        }
        return (types & VIRTIO_NET_RSS_HASH_TYPE_IPv4) ? NetPktRssIpV4 : -1;
    }
    if (isip6) {
        if (tcp && (types & VIRTIO_NET_RSS_HASH_TYPE_TCP_EX)) {
            return NetPktRssIpV6TcpEx;
        }
        if (tcp && (types & VIRTIO_NET_RSS_HASH_TYPE_TCPv6)) {
            return NetPktRssIpV6Tcp;
        }
        if (udp && (types & VIRTIO_NET_RSS_HASH_TYPE_UDP_EX)) {
            return NetPktRssIpV6UdpEx;
        }
        if (udp && (types & VIRTIO_NET_RSS_HASH_TYPE_UDPv6)) {
            return NetPktRssIpV6Udp;
        }
        if (types & VIRTIO_NET_RSS_HASH_TYPE_IP_EX) {
            return NetPktRssIpV6Ex;
        }
        return (types & VIRTIO_NET_RSS_HASH_TYPE_IPv6) ? NetPktRssIpV6 : -1;
    }
    return -1;
}

// The report value for each parser hash type, in the parser's order.
static constexpr uint16_t rss_reports[] = {
    VIRTIO_NET_HASH_REPORT_IPv4,  VIRTIO_NET_HASH_REPORT_TCPv4,   VIRTIO_NET_HASH_REPORT_TCPv6,
    VIRTIO_NET_HASH_REPORT_IPv6,  VIRTIO_NET_HASH_REPORT_IPv6_EX, VIRTIO_NET_HASH_REPORT_TCPv6_EX,
    VIRTIO_NET_HASH_REPORT_UDPv4, VIRTIO_NET_HASH_REPORT_UDPv6,   VIRTIO_NET_HASH_REPORT_UDPv6_EX,
};
static_assert(ARRAY_SIZE(rss_reports) == NetPktRssIpV6UdpEx + 1);

int virtio_net_process_rss(VirtIONet *n, NetClientState *nc, const uint8_t *buf, size_t size,
                           VirtioNetHashInfo *info)
{
    VirtioNetRssData *rss = &n->rss_data;
    bool isip4, isip6;
    EthL4HdrProto l4;
    // A plain IPv4 frame is read where it lies; any other goes through the
    // packet parser, whose state serves the hash below.
    const uint8_t *ip = nullptr, *l4hdr = nullptr;
    size_t hdr = n->host_hdr_len;
    bool in_place = size >= hdr && eth_get_ip4_in_place(buf + hdr, size - hdr, &ip, &l4hdr, &l4);
    if (in_place) {
        isip4 = true;
        isip6 = false;
    } else {
        struct iovec iov = {.iov_base = const_cast<uint8_t *>(buf), .iov_len = size};
        net_rx_pkt_set_protocols(n->rx_pkt, &iov, 1, hdr);
        net_rx_pkt_get_protocols(n->rx_pkt, &isip4, &isip6, &l4);
    }
    int type = virtio_net_rss_hash_type(rss->runtime_hash_types, isip4, isip6, l4);
    if (type < 0) {
        info->value = 0;
        info->report = VIRTIO_NET_HASH_REPORT_NONE;
        return rss->redirect ? rss->default_queue : -1;
    }
    uint32_t hash;
    if (in_place) {
        // Source and destination address, then both ports: the parser's
        // input for these types.
        uint8_t input[12];
        memcpy(input, ip + offsetof(struct ip_header, ip_src), 8);
        memcpy(input + 8, l4hdr, 4);
        hash = net_rx_pkt_toeplitz_hash(n->rx_pkt, input, type == NetPktRssIpV4 ? 8 : 12,
                                        rss->key);
    } else {
        hash = net_rx_pkt_calc_rss_hash(n->rx_pkt, (NetRxPktRssType)type, rss->key);
    }
    info->value = hash;
    info->report = rss_reports[type];
    if (!rss->redirect || !rss->indirections_len || !rss->indirections_table) {
        return -1;
    }
    int queue = rss->indirections_table[hash & (rss->indirections_len - 1u)];
    return (unsigned)queue == nc->queue_index ? -1 : queue;
}
