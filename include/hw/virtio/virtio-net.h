// The virtio network adapter: "virtio-net-device" on the virtio device
// core, its receive and transmit paths, its control queue, and its PCI
// family "virtio-net-pci".
#pragma once

#include "hw/virtio/virtio.h"
#include "hw/virtio/virtio-pci.h"
#include "hw/core/zdev-properties.h"
#include "net/announce.h"
#include "net/net.h"
#include "util/notify.h"
#include "util/timer.h"

// Holds the state of a network card whose packets travel through pairs of receive and transmit
// virtqueues, with a separate queue for the guest's commands. VirtIONet points to an array of
// VirtIONetQueue, and each of those points back to the device, so a per-queue timer or bottom half
// can reach the shared state. Filters, offloads and RSS settings sit in VirtIONet itself and apply
// to the whole card. Received TCP segments may take a detour through a VirtioNetRscChain, which
// caches them and passes them on through its drain callback.
#define TYPE_VIRTIO_NET "virtio-net-device"
#define TYPE_VIRTIO_NET_PCI "virtio-net-pci"
#define TYPE_VIRTIO_NET_PCI_BASE "virtio-net-pci-base"
#define TYPE_VIRTIO_NET_PCI_TRANSITIONAL "virtio-net-pci-transitional"
#define TYPE_VIRTIO_NET_PCI_NON_TRANSITIONAL "virtio-net-pci-non-transitional"

#define VIRTIO_ID_NET 1

// Feature bits (word 1 holds 64 and up).
#define VIRTIO_NET_F_CSUM 0
#define VIRTIO_NET_F_GUEST_CSUM 1
#define VIRTIO_NET_F_CTRL_GUEST_OFFLOADS 2
#define VIRTIO_NET_F_MTU 3
#define VIRTIO_NET_F_MAC 5
#define VIRTIO_NET_F_GSO 6
#define VIRTIO_NET_F_GUEST_TSO4 7
#define VIRTIO_NET_F_GUEST_TSO6 8
#define VIRTIO_NET_F_GUEST_ECN 9
#define VIRTIO_NET_F_GUEST_UFO 10
#define VIRTIO_NET_F_HOST_TSO4 11
#define VIRTIO_NET_F_HOST_TSO6 12
#define VIRTIO_NET_F_HOST_ECN 13
#define VIRTIO_NET_F_HOST_UFO 14
#define VIRTIO_NET_F_MRG_RXBUF 15
#define VIRTIO_NET_F_STATUS 16
#define VIRTIO_NET_F_CTRL_VQ 17
#define VIRTIO_NET_F_CTRL_RX 18
#define VIRTIO_NET_F_CTRL_VLAN 19
#define VIRTIO_NET_F_CTRL_RX_EXTRA 20
#define VIRTIO_NET_F_GUEST_ANNOUNCE 21
#define VIRTIO_NET_F_MQ 22
#define VIRTIO_NET_F_CTRL_MAC_ADDR 23
// These are bit positions, not masks, and from here on they no longer fit 32 bits: a mask needs a
// 64-bit one, as in 1ULL << 54.
#define VIRTIO_NET_F_GUEST_USO4 54
#define VIRTIO_NET_F_GUEST_USO6 55
#define VIRTIO_NET_F_HOST_USO 56
#define VIRTIO_NET_F_HASH_REPORT 57
#define VIRTIO_NET_F_RSS 60
#define VIRTIO_NET_F_RSC_EXT 61
#define VIRTIO_NET_F_STANDBY 62
#define VIRTIO_NET_F_SPEED_DUPLEX 63
// Bit 65 is bit 1 of the second 64-bit word (65 - 64 = 1), so shifting a single uint64_t by this
// number would be undefined.
#define VIRTIO_NET_F_GUEST_UDP_TUNNEL_GSO 65
#define VIRTIO_NET_F_GUEST_UDP_TUNNEL_GSO_CSUM 66
#define VIRTIO_NET_F_HOST_UDP_TUNNEL_GSO 67
#define VIRTIO_NET_F_HOST_UDP_TUNNEL_GSO_CSUM 68

// Configuration status word.
#define VIRTIO_NET_S_LINK_UP 1
// Unlike the feature numbers, the status values are masks: link up with an announcement pending
// reads 1 | 2 = 3.
#define VIRTIO_NET_S_ANNOUNCE 2

// Control queue classes, commands and status.
#define VIRTIO_NET_OK 0
#define VIRTIO_NET_ERR 1
// Command numbers are unique only within their class: 0 means PROMISC in class RX but TABLE_SET in
// class MAC, so the class has to be examined first.
#define VIRTIO_NET_CTRL_RX 0
#define VIRTIO_NET_CTRL_RX_PROMISC 0
#define VIRTIO_NET_CTRL_RX_ALLMULTI 1
#define VIRTIO_NET_CTRL_RX_ALLUNI 2
#define VIRTIO_NET_CTRL_RX_NOMULTI 3
#define VIRTIO_NET_CTRL_RX_NOUNI 4
#define VIRTIO_NET_CTRL_RX_NOBCAST 5
#define VIRTIO_NET_CTRL_MAC 1
#define VIRTIO_NET_CTRL_MAC_TABLE_SET 0
#define VIRTIO_NET_CTRL_MAC_ADDR_SET 1
#define VIRTIO_NET_CTRL_VLAN 2
#define VIRTIO_NET_CTRL_VLAN_ADD 0
#define VIRTIO_NET_CTRL_VLAN_DEL 1
#define VIRTIO_NET_CTRL_ANNOUNCE 3
#define VIRTIO_NET_CTRL_ANNOUNCE_ACK 0
#define VIRTIO_NET_CTRL_MQ 4
#define VIRTIO_NET_CTRL_MQ_VQ_PAIRS_SET 0
#define VIRTIO_NET_CTRL_MQ_RSS_CONFIG 1
#define VIRTIO_NET_CTRL_MQ_HASH_CONFIG 2
#define VIRTIO_NET_CTRL_GUEST_OFFLOADS 5
#define VIRTIO_NET_CTRL_GUEST_OFFLOADS_SET 0

#define MAC_TABLE_ENTRIES 64
// The id in a VLAN tag has 12 bits, so valid ids run from 0 to 4095.
#define MAX_VLAN (1 << 12)
// The Toeplitz hash slides a 32-bit window of the key over its input. The longest input, two IPv6
// addresses and two ports, is 16 + 16 + 2 + 2 = 36 bytes, and 4 more for the window make 40.
#define VIRTIO_NET_RSS_MAX_KEY_SIZE 40
#define VIRTIO_NET_RSS_MAX_TABLE_LEN 128
// Covers the nine hash types below, bits 0 to 8 (2^9 - 1 = 0x1ff); a new type has to widen this
// mask too.
#define VIRTIO_NET_RSS_SUPPORTED_HASHES 0x1ff
// Hash types of the RSS configuration, and the reports in the guest's header.
#define VIRTIO_NET_RSS_HASH_TYPE_IPv4 (1u << 0)
#define VIRTIO_NET_RSS_HASH_TYPE_TCPv4 (1u << 1)
#define VIRTIO_NET_RSS_HASH_TYPE_UDPv4 (1u << 2)
#define VIRTIO_NET_RSS_HASH_TYPE_IPv6 (1u << 3)
#define VIRTIO_NET_RSS_HASH_TYPE_TCPv6 (1u << 4)
#define VIRTIO_NET_RSS_HASH_TYPE_UDPv6 (1u << 5)
#define VIRTIO_NET_RSS_HASH_TYPE_IP_EX (1u << 6)
#define VIRTIO_NET_RSS_HASH_TYPE_TCP_EX (1u << 7)
#define VIRTIO_NET_RSS_HASH_TYPE_UDP_EX (1u << 8)
// Reports are plain numbers, one per packet, not masks. Each is its type's bit position plus one:
// UDPv4 is bit 2, so its type is 4 but its report is 3.
#define VIRTIO_NET_HASH_REPORT_NONE 0
#define VIRTIO_NET_HASH_REPORT_IPv4 1
#define VIRTIO_NET_HASH_REPORT_TCPv4 2
#define VIRTIO_NET_HASH_REPORT_UDPv4 3
#define VIRTIO_NET_HASH_REPORT_IPv6 4
#define VIRTIO_NET_HASH_REPORT_TCPv6 5
#define VIRTIO_NET_HASH_REPORT_UDPv6 6
#define VIRTIO_NET_HASH_REPORT_IPv6_EX 7
#define VIRTIO_NET_HASH_REPORT_TCPv6_EX 8
#define VIRTIO_NET_HASH_REPORT_UDPv6_EX 9
#define VIRTIO_NET_CTRL_QUEUE_SIZE 64
#define VIRTIO_NET_RX_QUEUE_DEFAULT_SIZE 256
#define VIRTIO_NET_TX_QUEUE_DEFAULT_SIZE 256
// The minimum equals the default, so a configured size can only raise it, up to the maximum below.
#define VIRTIO_NET_RX_QUEUE_MIN_SIZE 256
#define VIRTIO_NET_TX_QUEUE_MIN_SIZE 256
#define VIRTIO_NET_QUEUE_MAX_SIZE VIRTIO_QUEUE_MAX
#define VIRTIO_NET_TX_BURST 256
// 150000 ns is 150 microseconds.
#define VIRTIO_NET_TX_TIMEOUT_NS 150000
#define VIRTIO_NET_RSC_DEFAULT_INTERVAL 300000

// The packet header at the start of the guest's buffers.
typedef struct virtio_net_hdr {
    uint8_t flags;
    uint8_t gso_type;
    uint16_t hdr_len;
    uint16_t gso_size;
    uint16_t csum_start;
    // Counted from csum_start, not from the packet's start. For TCP over IPv4 without options or a
    // VLAN tag, csum_start is 14 + 20 = 34 and csum_offset is 16, so the checksum lies at byte 50.
    uint16_t csum_offset;
} virtio_net_hdr;
// Two single bytes and four 16-bit fields make 2 + 4 * 2 = 10 without padding, so the struct can
// be laid over raw packet bytes.
static_assert(sizeof(virtio_net_hdr) == 10);
#define VIRTIO_NET_HDR_F_NEEDS_CSUM 1

typedef struct virtio_net_conf {
    uint32_t txtimer = 0;
    int32_t txburst = 0;
    char *tx = nullptr;
    // Zero lies below VIRTIO_NET_RX_QUEUE_MIN_SIZE, so a real size must be filled in before the
    // queues are created.
    uint16_t rx_queue_size = 0;
    uint16_t tx_queue_size = 0;
    uint16_t mtu = 0;
    bool mtu_from_tap = false;
    int32_t speed = 0;
    char *duplex_str = nullptr;
    uint8_t duplex = 0;
    char *primary_id_str = nullptr;
} virtio_net_conf;

typedef struct VirtIONet VirtIONet;
struct NetRxPkt;

// Coalescing of received TCP segments: one chain per IP protocol.
typedef struct VirtioNetRscStat {
    uint32_t received = 0;
    uint32_t coalesced = 0;
    uint32_t over_size = 0;
    uint32_t cache = 0;
    uint32_t empty_cache = 0;
    uint32_t no_match_cache = 0;
    uint32_t win_update = 0;
    uint32_t no_match = 0;
    uint32_t tcp_syn = 0;
    uint32_t tcp_ctrl_drain = 0;
    uint32_t dup_ack = 0;
    uint32_t dup_ack1 = 0;
    uint32_t dup_ack2 = 0;
    uint32_t pure_ack = 0;
    uint32_t ack_out_of_win = 0;
    uint32_t data_out_of_win = 0;
    uint32_t data_out_of_order = 0;
    uint32_t data_after_pure_ack = 0;
    uint32_t bypass_not_tcp = 0;
    uint32_t tcp_option = 0;
    uint32_t tcp_all_opt = 0;
    uint32_t ip_frag = 0;
    uint32_t ip_ecn = 0;
    uint32_t ip_hacked = 0;
    uint32_t ip_option = 0;
    uint32_t purge_failed = 0;
    uint32_t drain_failed = 0;
    uint32_t final_failed = 0;
    int64_t timer = 0;
} VirtioNetRscStat;

// Pointers into a cached segment's buffer.
typedef struct VirtioNetRscUnit {
    // These pointers own nothing and must be set again whenever the segment's buffer is replaced
    // or refilled.
    void *ip = nullptr;
    // Points at the length field inside the packet, so a merge can update it in place. The field
    // is in network byte order: a length of 1500 (0x05dc) reads as 0xdc05 on a little-endian host
    // unless converted.
    uint16_t *ip_plen = nullptr;
    uint8_t *tcp = nullptr;
    uint16_t tcp_hdrlen = 0;
    uint16_t payload = 0;
} VirtioNetRscUnit;

typedef struct VirtioNetRscSeg {
    ZTAILQ_ENTRY(VirtioNetRscSeg) next;
    uint8_t *buf = nullptr;
    size_t buf_len = 0;
    size_t size = 0;
    uint16_t packets = 0;
    uint16_t dup_ack = 0;
    bool is_coalesced = false;
    VirtioNetRscUnit unit = {};
    // Kept with the segment because drain needs the client as its first argument, and a timer that
    // fires later has no packet arrival to take it from.
    NetClientState *nc = nullptr;
} VirtioNetRscSeg;

typedef struct VirtioNetRscChain {
    ZTAILQ_ENTRY(VirtioNetRscChain) next;
    VirtIONet *n = nullptr;
    uint16_t proto = 0;
    uint8_t gso_type = 0;
    // Merging has to stop before a 16-bit length overflows: 44 payloads of 1460 bytes make 64240,
    // while a 45th would give 65700, past 65535.
    uint16_t max_payload = 0;
    // Bounds the wait of a cached segment; without it, one whose successor never arrives would
    // stay in buffers and not reach the guest.
    ZUVOTimer *drain_timer = nullptr;
    ZTAILQ_HEAD(, VirtioNetRscSeg) buffers;
    VirtioNetRscStat stat = {};
    // The last segment drained, its buffer kept, for the next one cached.
    struct VirtioNetRscSeg *spare = nullptr;
    // Where a drained segment goes: the device's receive path.
    ssize_t (*drain)(NetClientState *nc, const uint8_t *buf, size_t size) = nullptr;
} VirtioNetRscChain;

typedef struct VirtIONetQueue {
    VirtQueue *rx_vq = nullptr;
    VirtQueue *tx_vq = nullptr;
    ZUVOTimer *tx_timer = nullptr;
    ZUVOBH *tx_bh = nullptr;
    uint32_t tx_waiting = 0;
    struct {
        // Non-null while a packet handed to the peer has yet to complete; the element must stay
        // allocated until then, as its buffers are still in use.
        VirtQueueElement *elem = nullptr;
    } async_tx;
    VirtIONet *n = nullptr;
} VirtIONetQueue;

typedef struct VirtioNetRssData {
    bool enabled = false;
    bool enabled_software_rss = false;
    // Steering and hash reporting are separate features (60 and 57), so redirect and populate_hash
    // can be set independently.
    bool redirect = false;
    bool populate_hash = false;
    bool peer_hash_available = false;
    uint32_t runtime_hash_types = 0;
    uint32_t supported_hash_types = 0;
    uint32_t peer_hash_types = 0;
    OnOffAutoBit64 specified_hash_types = {};
    uint8_t key[VIRTIO_NET_RSS_MAX_KEY_SIZE] = {};
    uint16_t indirections_len = 0;
    // Null with a length of 0 until a table exists, so test before indexing. The length is a power
    // of two, which lets a mask pick the slot: with 128 entries, hash 0x12345 & 127 gives slot 69.
    uint16_t *indirections_table = nullptr;
    // Takes packets for which no hash is computed, such as ARP.
    uint16_t default_queue = 0;
} VirtioNetRssData;

struct VirtIONet {
    // Must stay the first member, since object casts treat a pointer to the device as a pointer to
    // its parent.
    VirtIODevice parent_obj = {};
    uint8_t mac[6] = {};
    uint16_t status = 0;
    VirtIONetQueue *vqs = nullptr;
    // Comes after the data queues: with multiqueue and 4 pairs, queues 0 to 7 carry packets and
    // the control queue is number 8.
    VirtQueue *ctrl_vq = nullptr;
    NICState *nic = nullptr;
    uint32_t tx_timeout = 0;
    int32_t tx_burst = 0;
    uint32_t has_vnet_hdr = 0;
    size_t host_hdr_len = 0;
    // Can differ from host_hdr_len: a guest using mergeable buffers has a 16-bit buffer count
    // after the basic header, 12 bytes instead of 10. When the lengths differ, a header cannot be
    // passed through unchanged.
    size_t guest_hdr_len = 0;
    uint64_t host_features_ex[VIRTIO_FEATURES_NU64S] = {};
    uint32_t rsc_timeout = 0;
    uint8_t rsc4_enabled = 0;
    uint8_t rsc6_enabled = 0;
    uint8_t has_ufo = 0;
    uint32_t mergeable_rx_bufs = 0;
    // The six flags from here to nobcast follow the order of the RX class commands 0 to 5.
    uint8_t promisc = 0;
    uint8_t allmulti = 0;
    uint8_t alluni = 0;
    uint8_t nomulti = 0;
    uint8_t nouni = 0;
    uint8_t nobcast = 0;
    uint8_t vhost_started = 0;
    struct {
        // One array holds both kinds of address, unicast first: with in_use 5 and first_multi 3,
        // entries 0 to 2 are unicast and 3 to 4 multicast.
        uint32_t in_use = 0;
        uint32_t first_multi = 0;
        uint8_t multi_overflow = 0;
        uint8_t uni_overflow = 0;
        uint8_t *macs = nullptr;
    } mac_table;
    uint32_t *vlans = nullptr;
    virtio_net_conf net_conf = {};
    NICConf nic_conf = {};
    DeviceState *zdev = nullptr;
    int multiqueue = 0;
    uint16_t max_queue_pairs = 0;
    // Chosen at run time by the guest's VQ_PAIRS_SET command, and must stay between 1 and
    // max_queue_pairs.
    uint16_t curr_queue_pairs = 0;
    uint16_t max_ncs = 0;
    size_t config_size = 0;
    char *netclient_name = nullptr;
    char *netclient_type = nullptr;
    uint64_t curr_guest_offloads = 0;
    uint64_t saved_guest_offloads = 0;
    AnnounceTimer announce_timer = {};
    bool needs_vnet_hdr_swap = false;
    bool failover = false;
    // Failover: the primary stays hidden until the driver takes STANDBY;
    // its options are kept to create it then.
    bool failover_primary_hidden = false;
    DeviceListener primary_listener = {};
    ZDict *primary_opts = nullptr;
    bool primary_opts_from_json = false;
    NotifierWithReturn migration_state = {};
    ZTAILQ_HEAD(, VirtioNetRscChain) rsc_chains;
    VirtioNetRssData rss_data = {};
    // While a state load runs: the indirection table the device had when it
    // began, kept for a failed load's restore (a table an earlier subsection
    // of the same load allocated is the load's own).
    bool rss_loading = false;
    uint16_t *rss_table_before_load = nullptr;
    struct NetRxPkt *rx_pkt = nullptr;
    uint32_t nr_ebpf_rss_fds = 0;
    char **ebpf_rss_fds = nullptr;
    bool peers_wait_incoming = false;
};

DECLARE_INSTANCE_CHECKER(VirtIONet, VIRTIO_NET, TYPE_VIRTIO_NET)

typedef struct VirtIONetPCI {
    // Proxy and device share one allocation, so neither outlives the other.
    VirtIOPCIProxy parent_obj = {};
    VirtIONet vdev = {};
} VirtIONetPCI;

// Names the device's network clients (called by a wrapper before realize).
void virtio_net_set_netclient_name(VirtIONet *n, const char *name, const char *type);

// Entry points of the paths, for the device's own tests and benchmarks.
bool virtio_net_can_receive(NetClientState *nc);
// Has the same signature as the chain's drain pointer. A drain target must deliver the segment
// rather than cache it again, or it would never reach the guest.
ssize_t virtio_net_receive(NetClientState *nc, const uint8_t *buf, size_t size);
int32_t virtio_net_flush_tx(VirtIONetQueue *q);
uint64_t virtio_net_supported_guest_offloads(const VirtIONet *n);
// The offer computed from the properties and the peer (128 bits).
void virtio_net_get_features(VirtIODevice *vdev, uint64_t *features, Error **errp);
void virtio_net_change_num_queues(VirtIONet *n, int new_num_queues);

// Accelerator stubs: no kernel network accelerator exists in this build.
struct vhost_net;
// The struct stays incomplete, so callers can hold and pass the pointer but not look inside.
struct vhost_net *get_vhost_net(NetClientState *nc);
int vhost_net_start(VirtIODevice *dev, NetClientState *ncs, int data_queue_pairs, int cvq);
int vhost_net_get_max_queues(struct vhost_net *net);
int vhost_net_notify_migration_done(struct vhost_net *net, char *mac_addr);
