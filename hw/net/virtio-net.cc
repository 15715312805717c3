// The virtio network adapter: properties, configuration space, feature
// offer and acceptance, queue pairs, status and link handling, realize,
// reset and unrealize, and the fixed accelerator stubs.
#include "util/osdep.h"
#include "virtio-net-internal.h"
#include "hw/core/zdev-properties-system.h"
#include "net/net-rx-pkt.h"
#include "migration/misc.h"
#include "migration/vmstate.h"
#include "system/bootdevice.h"
#include "system/runstate.h"
#include "util/bitops.h"
#include "util/error.h"
#include "util/error-report.h"
#include "util/module.h"
#include "util/log.h"

// ---- Accelerator stubs -----------------------------------------------------------------

struct vhost_net *get_vhost_net(NetClientState *)
{
    return nullptr;
}
int vhost_net_start(VirtIODevice *, NetClientState *, int, int)
{
    return -ENOSYS;
}
int vhost_net_get_max_queues(struct vhost_net *)
{
    return 1;
}
int vhost_net_notify_migration_done(struct vhost_net *, char *)
{
    return -1;
}

// ---- Byte order of configuration and control fields ------------------------------------

uint16_t virtio_net_lduw(VirtIODevice *vdev, const void *p)
{
    const uint8_t *b = static_cast<const uint8_t *>(p);
    return virtio_access_is_big_endian(vdev) ? (uint16_t)(b[0] << 8 | b[1])
                                             : (uint16_t)(b[1] << 8 | b[0]);
}

void virtio_net_stw(VirtIODevice *vdev, void *p, uint16_t v)
{
    uint8_t *b = static_cast<uint8_t *>(p);
    if (virtio_access_is_big_endian(vdev)) {
        b[0] = (uint8_t)(v >> 8);
        b[1] = (uint8_t)v;
    } else {
        b[0] = (uint8_t)v;
        b[1] = (uint8_t)(v >> 8);
    }
}

static void virtio_net_stl(VirtIODevice *vdev, void *p, uint32_t v)
{
    uint8_t *b = static_cast<uint8_t *>(p);
    for (int i = 0; i < 4; i++) {
        int shift = virtio_access_is_big_endian(vdev) ? 24 - 8 * i : 8 * i;
        b[i] = (uint8_t)(v >> shift);
    }
}

// ---- Configuration space ---------------------------------------------------------------

static const VirtIOFeature feature_sizes[] = {
    {.flags = 1ull << VIRTIO_NET_F_MAC, .end = 6},
    {.flags = 1ull << VIRTIO_NET_F_STATUS, .end = 8},
    {.flags = 1ull << VIRTIO_NET_F_MQ, .end = 10},
    {.flags = 1ull << VIRTIO_NET_F_MTU, .end = 12},
    {.flags = 1ull << VIRTIO_NET_F_SPEED_DUPLEX, .end = 17},
    {.flags = (1ull << VIRTIO_NET_F_RSS) | (1ull << VIRTIO_NET_F_HASH_REPORT), .end = 24},
    {},
};

static const VirtIOConfigSizeParams cfg_size_params = {
    .min_size = 6,
    .max_size = 24,
    .feature_sizes = feature_sizes,
};

static void virtio_net_get_config(VirtIODevice *vdev, uint8_t *config)
{
    VirtIONet *n = VIRTIO_NET(vdev);
    uint8_t cfg[24] = {};
    memcpy(cfg, n->mac, 6);
    virtio_net_stw(vdev, cfg + 6, n->status);
    virtio_net_stw(vdev, cfg + 8, n->max_queue_pairs);
    virtio_net_stw(vdev, cfg + 10, n->net_conf.mtu);
    virtio_net_stl(vdev, cfg + 12, (uint32_t)n->net_conf.speed);
    cfg[16] = n->net_conf.duplex;
    cfg[17] = VIRTIO_NET_RSS_MAX_KEY_SIZE;
    virtio_net_stw(vdev, cfg + 18,
                   virtio_host_has_feature(vdev, VIRTIO_NET_F_RSS) ? VIRTIO_NET_RSS_MAX_TABLE_LEN
                                                                   : 1);
    virtio_net_stl(vdev, cfg + 20, n->rss_data.supported_hash_types);
    memcpy(config, cfg, n->config_size);
}

static void virtio_net_set_config(VirtIODevice *vdev, const uint8_t *config)
{
    VirtIONet *n = VIRTIO_NET(vdev);
    uint8_t cfg[24] = {};
    memcpy(cfg, config, n->config_size);
    // Only a legacy driver without the control command sets the address here.
    if (!virtio_vdev_has_feature(vdev, VIRTIO_NET_F_CTRL_MAC_ADDR) &&
        !virtio_vdev_has_feature(vdev, VIRTIO_F_VERSION_1) && memcmp(cfg, n->mac, 6)) {
        memcpy(n->mac, cfg, 6);
        zuvo_format_nic_info_str(zuvo_get_queue(n->nic), n->mac);
    }
}

// ---- Queue pairs ---------------------------------------------------------------------

static bool virtio_net_tx_mode_timer(const VirtIONet *n)
{
    return n->net_conf.tx && !strcmp(n->net_conf.tx, "timer");
}

static void virtio_net_add_queue(VirtIONet *n, int index)
{
    VirtIODevice *vdev = VIRTIO_DEVICE(n);
    VirtIONetQueue *q = &n->vqs[index];
    q->rx_vq = virtio_add_queue(vdev, n->net_conf.rx_queue_size, virtio_net_handle_rx);
    if (virtio_net_tx_mode_timer(n)) {
        q->tx_vq = virtio_add_queue(vdev, n->net_conf.tx_queue_size, virtio_net_handle_tx_timer);
        q->tx_timer = timer_new_ns(ZUVO_CLOCK_VIRTUAL, virtio_net_tx_timer, q);
    } else {
        q->tx_vq = virtio_add_queue(vdev, n->net_conf.tx_queue_size, virtio_net_handle_tx_bh);
        q->tx_bh =
            virtio_bh_new_guarded_full(DEVICE(vdev), virtio_net_tx_bh, q, "virtio_net_tx_bh");
    }
    q->tx_waiting = 0;
    q->n = n;
}

static void virtio_net_del_queue(VirtIONet *n, int index)
{
    VirtIODevice *vdev = VIRTIO_DEVICE(n);
    VirtIONetQueue *q = &n->vqs[index];
    NetClientState *nc = zuvo_get_subqueue(n->nic, index);
    zuvo_purge_queued_packets(nc);
    virtio_del_queue(vdev, index * 2);
    if (q->tx_timer) {
        timer_free(q->tx_timer);
        q->tx_timer = nullptr;
    } else if (q->tx_bh) {
        zuvo_bh_delete(q->tx_bh);
        q->tx_bh = nullptr;
    }
    q->tx_waiting = 0;
    virtio_del_queue(vdev, index * 2 + 1);
}

void virtio_net_change_num_queues(VirtIONet *n, int new_num_queues)
{
    VirtIODevice *vdev = VIRTIO_DEVICE(n);
    int old_num_queues = virtio_get_num_queues(vdev);
    assert(old_num_queues >= 3 && old_num_queues % 2 == 1);
    if (old_num_queues == new_num_queues) {
        return;
    }
    // The control queue stays last: remove it, change the pairs, add it back.
    virtio_del_queue(vdev, old_num_queues - 1);
    for (int i = new_num_queues - 1; i < old_num_queues - 1; i += 2) {
        virtio_net_del_queue(n, i / 2);
    }
    for (int i = old_num_queues - 1; i < new_num_queues - 1; i += 2) {
        virtio_net_add_queue(n, i / 2);
    }
    n->ctrl_vq = virtio_add_queue(vdev, VIRTIO_NET_CTRL_QUEUE_SIZE, virtio_net_handle_ctrl);
}

static int virtio_net_pre_load_queues(VirtIODevice *vdev, uint32_t n)
{
    VirtIONet *net = VIRTIO_NET(vdev);
    // Pairs and the control queue: a count from the stream that is no such
    // layout, or more than the device has, would leave the queues unusable.
    if (n < 3 || n % 2 == 0 || n > (uint32_t)net->max_queue_pairs * 2 + 1) {
        error_report("virtio-net: saved image has invalid number of queues: %u", n);
        return -EINVAL;
    }
    virtio_net_change_num_queues(net, (int)n);
    return 0;
}

void virtio_net_set_queue_pairs(VirtIONet *n)
{
    if (n->nic->peer_deleted) {
        return;
    }
    // Only a multi-queue TAP peer has queues to switch; none exists here.
}

// ---- Status and link -------------------------------------------------------------------

static bool virtio_net_started(VirtIONet *n, uint8_t status)
{
    VirtIODevice *vdev = VIRTIO_DEVICE(n);
    return (status & VIRTIO_CONFIG_S_DRIVER_OK) && (n->status & VIRTIO_NET_S_LINK_UP) &&
           vdev->vm_running;
}

static void virtio_net_vnet_endian_status(VirtIONet *n, uint8_t status)
{
    int queue_pairs = n->multiqueue ? n->max_queue_pairs : 1;
    VirtIODevice *vdev = VIRTIO_DEVICE(n);
    bool be = virtio_access_is_big_endian(vdev);
    if (virtio_net_started(n, status)) {
        bool failed = false;
        int i;
        for (i = 0; i < queue_pairs; i++) {
            NetClientState *peer = zuvo_get_subqueue(n->nic, i)->peer;
            if ((be ? zuvo_set_vnet_be(peer, true) : zuvo_set_vnet_le(peer, true)) < 0) {
                failed = true;
                break;
            }
        }
        if (failed) {
            while (--i >= 0) {
                NetClientState *peer = zuvo_get_subqueue(n->nic, i)->peer;
                be ? zuvo_set_vnet_be(peer, false) : zuvo_set_vnet_le(peer, false);
            }
        }
        n->needs_vnet_hdr_swap = n->has_vnet_hdr && failed;
    } else if (virtio_net_started(n, vdev->status)) {
        for (int i = 0; i < queue_pairs; i++) {
            NetClientState *peer = zuvo_get_subqueue(n->nic, i)->peer;
            be ? zuvo_set_vnet_be(peer, false) : zuvo_set_vnet_le(peer, false);
        }
    }
}

static void virtio_net_drop_tx_queue_data(VirtIODevice *vdev, VirtQueue *vq)
{
    if (virtqueue_drop_all(vq)) {
        virtio_notify(vdev, vq);
    }
}

int virtio_net_set_status(VirtIODevice *vdev, uint8_t status)
{
    VirtIONet *n = VIRTIO_NET(vdev);
    virtio_net_vnet_endian_status(n, status);
    for (int i = 0; i < n->max_queue_pairs; i++) {
        NetClientState *ncs = zuvo_get_subqueue(n->nic, i);
        VirtIONetQueue *q = &n->vqs[i];
        uint8_t queue_status = status;
        if ((!n->multiqueue && i != 0) || i >= n->curr_queue_pairs) {
            queue_status = 0;
        }
        bool queue_started = virtio_net_started(n, queue_status);
        if (queue_started) {
            zuvo_flush_queued_packets(ncs);
        }
        if (!q->tx_waiting) {
            continue;
        }
        if (queue_started) {
            if (q->tx_timer) {
                timer_mod(q->tx_timer, zuvo_clock_get_ns(ZUVO_CLOCK_VIRTUAL) + n->tx_timeout);
            } else {
                replay_bh_schedule_event(q->tx_bh);
            }
        } else {
            if (q->tx_timer) {
                timer_del(q->tx_timer);
            } else {
                zuvo_bh_cancel(q->tx_bh);
            }
            if ((n->status & VIRTIO_NET_S_LINK_UP) == 0 &&
                (queue_status & VIRTIO_CONFIG_S_DRIVER_OK) && vdev->vm_running) {
                // The link went down: the guest gets its buffers back unsent.
                q->tx_waiting = 0;
                virtio_queue_set_notification(q->tx_vq, 1);
                virtio_net_drop_tx_queue_data(vdev, q->tx_vq);
            }
        }
    }
    return 0;
}

static void virtio_net_set_link_status(NetClientState *nc)
{
    VirtIONet *n = static_cast<VirtIONet *>(zuvo_get_nic_opaque(nc));
    VirtIODevice *vdev = VIRTIO_DEVICE(n);
    uint16_t old_status = n->status;
    if (nc->link_down) {
        n->status &= ~VIRTIO_NET_S_LINK_UP;
    } else {
        n->status |= VIRTIO_NET_S_LINK_UP;
    }
    if (n->status != old_status) {
        virtio_notify_config(vdev);
    }
    virtio_net_set_status(vdev, vdev->status);
}

// ---- Feature offer and acceptance -------------------------------------------------------

void virtio_net_get_features(VirtIODevice *vdev, uint64_t *features, Error **)
{
    VirtIONet *n = VIRTIO_NET(vdev);
    NetClientState *nc = zuvo_get_queue(n->nic);
    features[0] |= n->host_features_ex[0];
    features[1] |= n->host_features_ex[1];
    virtio_features_set(features, VIRTIO_NET_F_MAC);
    if (n->peers_wait_incoming) {
        return;
    }
    constexpr uint64_t tunnel_bits = 0xfull << 1; // features 65 to 68 in word 1
    if (!n->has_vnet_hdr) {
        features[1] &= ~tunnel_bits;
        features[0] &= 0xfc3fffffffffc47cull;
        features[0] &= ~((1ull << VIRTIO_NET_F_GUEST_UFO) | (1ull << VIRTIO_NET_F_HOST_UFO));
    } else {
        n->has_ufo = zuvo_has_ufo(nc->peer);
        if (!n->has_ufo) {
            features[0] &= ~((1ull << VIRTIO_NET_F_GUEST_UFO) | (1ull << VIRTIO_NET_F_HOST_UFO));
        }
    }
    if (!n->has_vnet_hdr || !zuvo_has_uso(nc->peer)) {
        features[0] &= ~((1ull << VIRTIO_NET_F_GUEST_USO4) | (1ull << VIRTIO_NET_F_GUEST_USO6) |
                         (1ull << VIRTIO_NET_F_HOST_USO));
    }
    if (!n->has_vnet_hdr || !zuvo_has_tunnel(nc->peer)) {
        features[1] &= ~tunnel_bits;
    }
    if (n->rss_data.supported_hash_types & ~VIRTIO_NET_RSS_SUPPORTED_HASHES) {
        features[0] &= ~((1ull << VIRTIO_NET_F_HASH_REPORT) | (1ull << VIRTIO_NET_F_RSS));
    }
    // A steering program would be loaded for RSS here; no back end of this
    // system offers the hook, so there is nothing to load and RSS runs in
    // software.
}

static uint64_t virtio_net_bad_features(VirtIODevice *)
{
    return (1ull << VIRTIO_NET_F_MAC) | (1ull << VIRTIO_NET_F_CSUM) |
           (1ull << VIRTIO_NET_F_HOST_TSO4) | (1ull << VIRTIO_NET_F_HOST_TSO6) |
           (1ull << VIRTIO_NET_F_HOST_ECN);
}

static uint64_t virtio_net_guest_offloads_by_features(const uint64_t *features)
{
    constexpr uint64_t mask = 0xc0c00000000782ull;
    uint64_t v = features[0] & ~(0xfull << 46);
    v |= ((features[1] >> 1) & 0xf) << 46;
    return v & mask;
}

uint64_t virtio_net_supported_guest_offloads(const VirtIONet *n)
{
    return virtio_net_guest_offloads_by_features(VIRTIO_DEVICE(n)->guest_features_ex);
}

void virtio_net_apply_guest_offloads(VirtIONet *n)
{
    uint64_t o = n->curr_guest_offloads;
    NetOffloads ol = {
        .csum = !!(o & (1ull << VIRTIO_NET_F_GUEST_CSUM)),
        .tso4 = !!(o & (1ull << VIRTIO_NET_F_GUEST_TSO4)),
        .tso6 = !!(o & (1ull << VIRTIO_NET_F_GUEST_TSO6)),
        .ecn = !!(o & (1ull << VIRTIO_NET_F_GUEST_ECN)),
        .ufo = !!(o & (1ull << VIRTIO_NET_F_GUEST_UFO)),
        .uso4 = !!(o & (1ull << VIRTIO_NET_F_GUEST_USO4)),
        .uso6 = !!(o & (1ull << VIRTIO_NET_F_GUEST_USO6)),
        .tnl = !!(o & (1ull << 46)),
        .tnl_csum = !!(o & (1ull << 47)),
    };
    zuvo_set_offload(zuvo_get_queue(n->nic)->peer, &ol);
}

void virtio_net_set_mrg_rx_bufs(VirtIONet *n, int mergeable, int version_1, int hash_report,
                                int tunnel)
{
    n->mergeable_rx_bufs = mergeable;
    if (version_1) {
        n->guest_hdr_len = tunnel ? 24 : hash_report ? 20 : 12;
        n->rss_data.populate_hash = !!hash_report;
    } else {
        n->guest_hdr_len = mergeable ? 12 : 10;
        n->rss_data.populate_hash = false;
    }
    for (int i = 0; i < n->max_queue_pairs; i++) {
        NetClientState *nc = zuvo_get_subqueue(n->nic, i);
        if (n->has_vnet_hdr && zuvo_has_vnet_hdr_len(nc->peer, (int)n->guest_hdr_len)) {
            zuvo_set_vnet_hdr_len(nc->peer, (int)n->guest_hdr_len);
            n->host_hdr_len = n->guest_hdr_len;
        }
    }
}

static void virtio_net_set_features(VirtIODevice *vdev, const uint64_t *in_features)
{
    VirtIONet *n = VIRTIO_NET(vdev);
    uint64_t features[VIRTIO_FEATURES_NU64S] = {in_features[0], in_features[1]};
    if (!virtio_features_has(vdev->backend_features_ex, VIRTIO_NET_F_MTU)) {
        features[0] &= ~(1ull << VIRTIO_NET_F_MTU);
    }
    n->multiqueue = virtio_features_has(features, VIRTIO_NET_F_MQ) ||
                    virtio_features_has(features, VIRTIO_NET_F_RSS);
    virtio_net_change_num_queues(n, n->multiqueue ? n->max_queue_pairs * 2 + 1 : 3);
    if (!n->peers_wait_incoming) {
        virtio_net_set_queue_pairs(n);
    }
    virtio_net_set_mrg_rx_bufs(n, virtio_features_has(features, VIRTIO_NET_F_MRG_RXBUF),
                               virtio_features_has(features, VIRTIO_F_VERSION_1),
                               virtio_features_has(features, VIRTIO_NET_F_HASH_REPORT),
                               virtio_features_has(features, VIRTIO_NET_F_GUEST_UDP_TUNNEL_GSO) ||
                                   virtio_features_has(features, VIRTIO_NET_F_HOST_UDP_TUNNEL_GSO));
    bool rsc = virtio_features_has(features, VIRTIO_NET_F_RSC_EXT);
    n->rsc4_enabled = rsc && virtio_features_has(features, VIRTIO_NET_F_GUEST_TSO4);
    n->rsc6_enabled = rsc && virtio_features_has(features, VIRTIO_NET_F_GUEST_TSO6);
    n->rss_data.redirect = virtio_features_has(features, VIRTIO_NET_F_RSS);
    if (n->has_vnet_hdr) {
        n->curr_guest_offloads = virtio_net_guest_offloads_by_features(features);
        virtio_net_apply_guest_offloads(n);
    }
    if (n->failover && virtio_features_has(features, VIRTIO_NET_F_STANDBY)) {
        virtio_net_failover_standby(n);
    }
    bool vlan_was = virtio_vdev_has_feature(vdev, VIRTIO_NET_F_CTRL_VLAN);
    bool vlan_now = virtio_features_has(features, VIRTIO_NET_F_CTRL_VLAN);
    if (vlan_was != vlan_now) {
        // A driver that filters VLANs starts with none; without it all pass.
        memset(n->vlans, vlan_now ? 0 : 0xff, MAX_VLAN >> 3);
    }
}

// ---- Reset, queue reset and enable -----------------------------------------------------

static void virtio_net_reset(VirtIODevice *vdev)
{
    VirtIONet *n = VIRTIO_NET(vdev);
    n->promisc = 1;
    n->allmulti = n->alluni = n->nomulti = n->nouni = n->nobcast = 0;
    n->curr_queue_pairs = 1;
    if (n->announce_timer.tm) {
        timer_del(n->announce_timer.tm);
    }
    n->announce_timer.round = 0;
    n->status &= ~VIRTIO_NET_S_ANNOUNCE;
    n->mac_table.in_use = 0;
    n->mac_table.first_multi = 0;
    n->mac_table.multi_overflow = 0;
    n->mac_table.uni_overflow = 0;
    memset(n->mac_table.macs, 0, MAC_TABLE_ENTRIES * 6);
    memcpy(n->mac, n->nic_conf.macaddr.a, 6);
    zuvo_format_nic_info_str(zuvo_get_queue(n->nic), n->mac);
    for (int i = 0; i < n->max_queue_pairs; i++) {
        NetClientState *nc = zuvo_get_subqueue(n->nic, i);
        if (nc->peer) {
            zuvo_flush_or_purge_queued_packets(nc->peer, true);
            assert(!n->vqs[i].async_tx.elem);
        }
    }
    if (n->rss_data.enabled) {
        n->rss_data.enabled = false;
        n->rss_data.enabled_software_rss = false;
    }
}

static void virtio_net_queue_reset(VirtIODevice *vdev, uint32_t queue_index)
{
    VirtIONet *n = VIRTIO_NET(vdev);
    if (queue_index >= (uint32_t)n->max_queue_pairs * 2) {
        return;
    }
    NetClientState *nc = zuvo_get_subqueue(n->nic, (int)(queue_index / 2));
    if (nc->peer) {
        zuvo_flush_or_purge_queued_packets(nc->peer, true);
        assert(!n->vqs[queue_index / 2].async_tx.elem);
    }
}

static void virtio_net_queue_enable(VirtIODevice *, uint32_t)
{
    // Only an accelerator would restart its ring here.
}

// ---- Realize and unrealize --------------------------------------------------------------

static NetClientInfo net_virtio_info = {
    .type = NET_CLIENT_DRIVER_NIC,
    .size = sizeof(NICState),
    .receive = virtio_net_receive,
    .can_receive = virtio_net_can_receive,
    .link_status_changed = virtio_net_set_link_status,
    .query_rx_filter = virtio_net_query_rxfilter,
    .announce = virtio_net_announce,
};

static bool is_power_of_2(unsigned v)
{
    return v && !(v & (v - 1));
}

static void virtio_net_device_realize(DeviceState *dev, Error **errp)
{
    VirtIODevice *vdev = VIRTIO_DEVICE(dev);
    VirtIONet *n = VIRTIO_NET(dev);
    if (n->net_conf.mtu) {
        virtio_features_set(n->host_features_ex, VIRTIO_NET_F_MTU);
    }
    if (n->net_conf.mtu_from_tap) {
        int mtu = zuvo_get_mtu(n->nic_conf.peers.ncs[0]);
        if (mtu > 0) {
            n->net_conf.mtu = (uint16_t)mtu;
            virtio_features_set(n->host_features_ex, VIRTIO_NET_F_MTU);
        }
    }
    if (n->net_conf.duplex_str) {
        if (!strcmp(n->net_conf.duplex_str, "half")) {
            n->net_conf.duplex = 0;
        } else if (!strcmp(n->net_conf.duplex_str, "full")) {
            n->net_conf.duplex = 1;
        } else {
            error_setg(errp, "'duplex' must be 'half' or 'full'");
            return;
        }
        virtio_features_set(n->host_features_ex, VIRTIO_NET_F_SPEED_DUPLEX);
    } else {
        n->net_conf.duplex = 0xff;
    }
    if (n->net_conf.speed < -1) {
        error_setg(errp, "'speed' must be between 0 and INT_MAX");
        return;
    }
    if (n->net_conf.speed >= 0) {
        virtio_features_set(n->host_features_ex, VIRTIO_NET_F_SPEED_DUPLEX);
    }
    n->config_size = virtio_get_config_size(&cfg_size_params,
                                            n->host_features_ex[0] | (1ull << VIRTIO_NET_F_MAC));
    virtio_init(vdev, VIRTIO_ID_NET, n->config_size);

    unsigned rxq = n->net_conf.rx_queue_size;
    if (rxq < VIRTIO_NET_RX_QUEUE_MIN_SIZE || rxq > VIRTIO_NET_QUEUE_MAX_SIZE ||
        !is_power_of_2(rxq)) {
        error_setg(errp, "Invalid rx_queue_size (= %u), must be a power of 2 between %d and %d.",
                   rxq, VIRTIO_NET_RX_QUEUE_MIN_SIZE, VIRTIO_NET_QUEUE_MAX_SIZE);
        virtio_cleanup(vdev);
        return;
    }
    // No accelerator reports a larger transmit ring, so the peer's limit is 256.
    unsigned txq = n->net_conf.tx_queue_size;
    unsigned tx_max = VIRTIO_NET_TX_QUEUE_DEFAULT_SIZE;
    if (txq < VIRTIO_NET_TX_QUEUE_MIN_SIZE || txq > tx_max || !is_power_of_2(txq)) {
        error_setg(errp, "Invalid tx_queue_size (= %u), must be a power of 2 between %d and %d",
                   txq, VIRTIO_NET_TX_QUEUE_MIN_SIZE, tx_max);
        virtio_cleanup(vdev);
        return;
    }
    n->max_ncs = (uint16_t)MAX(n->nic_conf.peers.queues, 1);
    int datapath = 0;
    for (int i = 0; i < n->nic_conf.peers.queues; i++) {
        if (n->nic_conf.peers.ncs[i] && n->nic_conf.peers.ncs[i]->is_datapath) {
            datapath++;
        }
    }
    datapath = MAX(datapath, 1);
    if (datapath * 2 + 1 > VIRTIO_QUEUE_MAX) {
        error_setg(errp,
                   "Invalid number of queue pairs (= %u), must be a positive integer less than "
                   "%d.",
                   (unsigned)datapath, (VIRTIO_QUEUE_MAX - 1) / 2);
        virtio_cleanup(vdev);
        return;
    }
    n->max_queue_pairs = (uint16_t)datapath;
    n->vqs = g_new0(VirtIONetQueue, n->max_queue_pairs);
    n->curr_queue_pairs = 1;
    n->tx_timeout = n->net_conf.txtimer;
    if (n->net_conf.tx && strcmp(n->net_conf.tx, "timer") && strcmp(n->net_conf.tx, "bh")) {
        warn_report("virtio-net: Unknown option tx=%s, valid options: \"timer\" \"bh\"",
                    n->net_conf.tx);
        error_printf("Defaulting to \"bh\"");
    }
    n->net_conf.tx_queue_size = (uint16_t)MIN(tx_max, txq);
    virtio_net_add_queue(n, 0);
    n->ctrl_vq = virtio_add_queue(vdev, VIRTIO_NET_CTRL_QUEUE_SIZE, virtio_net_handle_ctrl);

    zuvo_macaddr_default_if_unset(&n->nic_conf.macaddr);
    memcpy(n->mac, n->nic_conf.macaddr.a, 6);
    n->status = VIRTIO_NET_S_LINK_UP;
    zuvo_announce_timer_reset(&n->announce_timer, migrate_announce_params(), ZUVO_CLOCK_VIRTUAL,
                              virtio_net_announce_timer, n);
    n->announce_timer.round = 0;

    if (n->netclient_type) {
        n->nic = zuvo_new_nic(&net_virtio_info, &n->nic_conf, n->netclient_type, n->netclient_name,
                              &dev->mem_reentrancy_guard, n);
    } else {
        n->nic = zuvo_new_nic(&net_virtio_info, &n->nic_conf, object_get_typename(OBJECT(dev)),
                              dev->id, &dev->mem_reentrancy_guard, n);
    }
    for (int i = 0; i < n->max_queue_pairs; i++) {
        zuvo_get_subqueue(n->nic, i)->do_not_pad = true;
    }
    // No back end of this system waits for an incoming migration.
    n->peers_wait_incoming = false;

    NetClientState *nc = zuvo_get_queue(n->nic);
    if (nc->peer) {
        n->has_vnet_hdr = zuvo_has_vnet_hdr(nc->peer);
    }
    n->host_hdr_len = n->has_vnet_hdr ? sizeof(virtio_net_hdr) : 0;
    zuvo_format_nic_info_str(nc, n->nic_conf.macaddr.a);
    n->vqs[0].tx_waiting = 0;
    n->tx_burst = n->net_conf.txburst;
    virtio_net_set_mrg_rx_bufs(n, 0, 0, 0, 0);
    n->promisc = 1;
    n->mac_table.macs = static_cast<uint8_t *>(g_malloc0(MAC_TABLE_ENTRIES * 6));
    n->vlans = static_cast<uint32_t *>(g_malloc(MAX_VLAN >> 3));
    memset(n->vlans, 0xff, MAX_VLAN >> 3);
    nc->rxfilter_notify_enabled = 1;
    n->zdev = dev;
    ZTAILQ_INIT(&n->rsc_chains);
    net_rx_pkt_init(&n->rx_pkt);

    if (zuvo_get_vnet_hash_supported_types(nc->peer, &n->rss_data.peer_hash_types)) {
        n->rss_data.peer_hash_available = true;
        n->rss_data.supported_hash_types =
            (uint32_t)(n->rss_data.specified_hash_types.on_bits |
                       (n->rss_data.specified_hash_types.auto_bits & n->rss_data.peer_hash_types));
    } else {
        n->rss_data.supported_hash_types = (uint32_t)(n->rss_data.specified_hash_types.on_bits |
                                                      n->rss_data.specified_hash_types.auto_bits);
    }
    if (n->failover) {
        virtio_net_failover_realize(n);
    }
}

static void virtio_net_device_unrealize(DeviceState *dev)
{
    VirtIODevice *vdev = VIRTIO_DEVICE(dev);
    VirtIONet *n = VIRTIO_NET(dev);
    virtio_net_set_status(vdev, 0);
    virtio_net_failover_unrealize(n);
    g_free(n->netclient_name);
    n->netclient_name = nullptr;
    g_free(n->netclient_type);
    n->netclient_type = nullptr;
    g_free(n->mac_table.macs);
    n->mac_table.macs = nullptr;
    g_free(n->vlans);
    n->vlans = nullptr;
    int max_queue_pairs = n->multiqueue ? n->max_queue_pairs : 1;
    for (int i = 0; i < max_queue_pairs; i++) {
        virtio_net_del_queue(n, i);
    }
    virtio_del_queue(vdev, max_queue_pairs * 2);
    zuvo_announce_timer_del(&n->announce_timer, false);
    g_free(n->vqs);
    n->vqs = nullptr;
    zuvo_del_nic(n->nic);
    n->nic = nullptr;
    virtio_net_rsc_cleanup(n);
    g_free(n->rss_data.indirections_table);
    n->rss_data.indirections_table = nullptr;
    net_rx_pkt_uninit(n->rx_pkt);
    n->rx_pkt = nullptr;
    virtio_cleanup(vdev);
}

void virtio_net_set_netclient_name(VirtIONet *n, const char *name, const char *type)
{
    assert(type != nullptr);
    g_free(n->netclient_name);
    g_free(n->netclient_type);
    n->netclient_name = g_strdup(name);
    n->netclient_type = g_strdup(type);
}

static void virtio_net_instance_init(Object *obj)
{
    VirtIONet *n = VIRTIO_NET(obj);
    n->config_size = 24;
    device_add_bootindex_property(obj, &n->nic_conf.bootindex, "bootindex", "/ethernet-phy@0",
                                  DEVICE(n));
}

#define NET_FEATURE(_name, _bit, _def)                                                             \
    DEFINE_PROP_BIT64(_name, VirtIONet, host_features_ex[(_bit) / 64], (_bit) % 64, _def)

static const Property virtio_net_properties[] = {
    NET_FEATURE("csum", VIRTIO_NET_F_CSUM, true),
    NET_FEATURE("guest_csum", VIRTIO_NET_F_GUEST_CSUM, true),
    NET_FEATURE("gso", VIRTIO_NET_F_GSO, true),
    NET_FEATURE("guest_tso4", VIRTIO_NET_F_GUEST_TSO4, true),
    NET_FEATURE("guest_tso6", VIRTIO_NET_F_GUEST_TSO6, true),
    NET_FEATURE("guest_ecn", VIRTIO_NET_F_GUEST_ECN, true),
    NET_FEATURE("guest_ufo", VIRTIO_NET_F_GUEST_UFO, true),
    NET_FEATURE("guest_announce", VIRTIO_NET_F_GUEST_ANNOUNCE, true),
    NET_FEATURE("host_tso4", VIRTIO_NET_F_HOST_TSO4, true),
    NET_FEATURE("host_tso6", VIRTIO_NET_F_HOST_TSO6, true),
    NET_FEATURE("host_ecn", VIRTIO_NET_F_HOST_ECN, true),
    NET_FEATURE("host_ufo", VIRTIO_NET_F_HOST_UFO, true),
    NET_FEATURE("mrg_rxbuf", VIRTIO_NET_F_MRG_RXBUF, true),
    NET_FEATURE("status", VIRTIO_NET_F_STATUS, true),
    NET_FEATURE("ctrl_vq", VIRTIO_NET_F_CTRL_VQ, true),
    NET_FEATURE("ctrl_rx", VIRTIO_NET_F_CTRL_RX, true),
    NET_FEATURE("ctrl_vlan", VIRTIO_NET_F_CTRL_VLAN, true),
    NET_FEATURE("ctrl_rx_extra", VIRTIO_NET_F_CTRL_RX_EXTRA, true),
    NET_FEATURE("ctrl_mac_addr", VIRTIO_NET_F_CTRL_MAC_ADDR, true),
    NET_FEATURE("ctrl_guest_offloads", VIRTIO_NET_F_CTRL_GUEST_OFFLOADS, true),
    NET_FEATURE("mq", VIRTIO_NET_F_MQ, false),
    NET_FEATURE("rss", VIRTIO_NET_F_RSS, false),
    NET_FEATURE("hash", VIRTIO_NET_F_HASH_REPORT, false),
    DEFINE_PROP_ARRAY("ebpf-rss-fds", VirtIONet, nr_ebpf_rss_fds, ebpf_rss_fds, zdev_prop_string,
                      char *),
    NET_FEATURE("guest_rsc_ext", VIRTIO_NET_F_RSC_EXT, false),
    DEFINE_PROP_UINT32("rsc_interval", VirtIONet, rsc_timeout, VIRTIO_NET_RSC_DEFAULT_INTERVAL),
    DEFINE_PROP_MACADDR("mac", VirtIONet, nic_conf.macaddr),
    DEFINE_PROP_NETDEV("netdev", VirtIONet, nic_conf.peers),
    DEFINE_PROP_UINT32("x-txtimer", VirtIONet, net_conf.txtimer, VIRTIO_NET_TX_TIMEOUT_NS),
    DEFINE_PROP_INT32("x-txburst", VirtIONet, net_conf.txburst, VIRTIO_NET_TX_BURST),
    DEFINE_PROP_STRING("tx", VirtIONet, net_conf.tx),
    DEFINE_PROP_UINT16("rx_queue_size", VirtIONet, net_conf.rx_queue_size,
                       VIRTIO_NET_RX_QUEUE_DEFAULT_SIZE),
    DEFINE_PROP_UINT16("tx_queue_size", VirtIONet, net_conf.tx_queue_size,
                       VIRTIO_NET_TX_QUEUE_DEFAULT_SIZE),
    DEFINE_PROP_UINT16("host_mtu", VirtIONet, net_conf.mtu, 0),
    DEFINE_PROP_BOOL("mtu-from-tap", VirtIONet, net_conf.mtu_from_tap, false),
    DEFINE_PROP_INT32("speed", VirtIONet, net_conf.speed, -1),
    DEFINE_PROP_STRING("duplex", VirtIONet, net_conf.duplex_str),
    DEFINE_PROP_BOOL("failover", VirtIONet, failover, false),
    NET_FEATURE("guest_uso4", VIRTIO_NET_F_GUEST_USO4, true),
    NET_FEATURE("guest_uso6", VIRTIO_NET_F_GUEST_USO6, true),
    NET_FEATURE("host_uso", VIRTIO_NET_F_HOST_USO, true),
    DEFINE_PROP_ON_OFF_AUTO_BIT64("hash-ipv4", VirtIONet, rss_data.specified_hash_types, 0,
                                  ON_OFF_AUTO_AUTO),
    DEFINE_PROP_ON_OFF_AUTO_BIT64("hash-tcp4", VirtIONet, rss_data.specified_hash_types, 1,
                                  ON_OFF_AUTO_AUTO),
    DEFINE_PROP_ON_OFF_AUTO_BIT64("hash-udp4", VirtIONet, rss_data.specified_hash_types, 2,
                                  ON_OFF_AUTO_AUTO),
    DEFINE_PROP_ON_OFF_AUTO_BIT64("hash-ipv6", VirtIONet, rss_data.specified_hash_types, 3,
                                  ON_OFF_AUTO_AUTO),
    DEFINE_PROP_ON_OFF_AUTO_BIT64("hash-tcp6", VirtIONet, rss_data.specified_hash_types, 4,
                                  ON_OFF_AUTO_AUTO),
    DEFINE_PROP_ON_OFF_AUTO_BIT64("hash-udp6", VirtIONet, rss_data.specified_hash_types, 5,
                                  ON_OFF_AUTO_AUTO),
    DEFINE_PROP_ON_OFF_AUTO_BIT64("hash-ipv6ex", VirtIONet, rss_data.specified_hash_types, 6,
                                  ON_OFF_AUTO_AUTO),
    DEFINE_PROP_ON_OFF_AUTO_BIT64("hash-tcp6ex", VirtIONet, rss_data.specified_hash_types, 7,
                                  ON_OFF_AUTO_AUTO),
    DEFINE_PROP_ON_OFF_AUTO_BIT64("hash-udp6ex", VirtIONet, rss_data.specified_hash_types, 8,
                                  ON_OFF_AUTO_AUTO),
    NET_FEATURE("host_tunnel", VIRTIO_NET_F_HOST_UDP_TUNNEL_GSO, true),
    NET_FEATURE("host_tunnel_csum", VIRTIO_NET_F_HOST_UDP_TUNNEL_GSO_CSUM, true),
    NET_FEATURE("guest_tunnel", VIRTIO_NET_F_GUEST_UDP_TUNNEL_GSO, true),
    NET_FEATURE("guest_tunnel_csum", VIRTIO_NET_F_GUEST_UDP_TUNNEL_GSO_CSUM, true),
};

static void virtio_net_class_init(ObjectClass *klass, const void *)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    VirtioDeviceClass *vdc = VIRTIO_DEVICE_CLASS(klass);
    device_class_set_props(dc, virtio_net_properties);
    dc->vmsd = &vmstate_virtio_net;
    set_bit(DEVICE_CATEGORY_NETWORK, dc->categories);
    vdc->realize = virtio_net_device_realize;
    vdc->unrealize = virtio_net_device_unrealize;
    vdc->get_features_ex = virtio_net_get_features;
    vdc->set_features_ex = virtio_net_set_features;
    vdc->bad_features = virtio_net_bad_features;
    vdc->get_config = virtio_net_get_config;
    vdc->set_config = virtio_net_set_config;
    vdc->reset = virtio_net_reset;
    vdc->set_status = virtio_net_set_status;
    vdc->queue_reset = virtio_net_queue_reset;
    vdc->queue_enable = virtio_net_queue_enable;
    vdc->legacy_features |= 1ull << VIRTIO_NET_F_GSO;
    vdc->pre_load_queues = virtio_net_pre_load_queues;
    vdc->vmsd = &vmstate_virtio_net_device;
    vdc->post_load = virtio_net_post_load_virtio;
    virtio_net_failover_class_init(vdc);
}

static const TypeInfo virtio_net_info = {
    .name = TYPE_VIRTIO_NET,
    .parent = TYPE_VIRTIO_DEVICE,
    .instance_size = sizeof(VirtIONet),
    .instance_init = virtio_net_instance_init,
    .class_init = virtio_net_class_init,
};

static void virtio_net_register_types(void)
{
    type_register_static(&virtio_net_info);
}

type_init(virtio_net_register_types)
