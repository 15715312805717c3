// Network clients and NICs: creation and naming, the client list, the send
// paths through the filter chains into the peer's queue, delivery to one
// receiver, flushing and purging, default MAC addresses, deletion, the
// run-state handler and the capability wrappers.  Everything runs with the
// big lock held.
//
// Deliberate behaviour: a link that is down, or a missing peer, swallows
// frames and reports them sent; a receiver whose receive answers 0 gets
// nothing more delivered directly until it flushes.  Empty frames are
// dropped where they enter: delivered, one would answer 0 from most
// receivers and leave them receive-disabled for good when they never flush.
#include "util/osdep.h"
#include "net/net.h"
#include "net/eth.h"
#include "net/filter.h"
#include "net/hub.h"
#include "net/queue.h"
#include "system/runstate.h"
#include "util/error.h"
#include "util/iov.h"
#include "util/main-loop.h"
#include "zom/object.h"

#include <vector>

NetClientStateList net_clients = ZTAILQ_HEAD_INITIALIZER(net_clients);

// Use counts of the last byte of default MAC addresses 52:54:00:12:34:xx.
static int mac_table[256];

static constexpr uint8_t MAC_DEFAULT_PREFIX[5] = {0x52, 0x54, 0x00, 0x12, 0x34};
static constexpr int MAC_FIRST_FREE = 0x56;
static constexpr int MAC_LAST_FREE = 0xFE;

// ---- Creation --------------------------------------------------------------------------

static void zuvo_net_client_destructor(NetClientState *nc)
{
    g_free(nc);
}

static int net_model_count(const char *model)
{
    int count = 0;
    NetClientState *nc;
    ZTAILQ_FOREACH(nc, &net_clients, next)
    {
        if (strcmp(nc->model, model) == 0) {
            count++;
        }
    }
    return count;
}

static void zuvo_net_client_setup(NetClientState *nc, const NetClientInfo *info,
                                  NetClientState *peer, const char *model, const char *name,
                                  NetClientDestructor *destructor, bool is_datapath)
{
    nc->info = info;
    nc->model = g_strdup(model);
    nc->name = name ? g_strdup(name) : g_strdup_printf("%s.%d", model, net_model_count(model));
    if (peer) {
        assert(!peer->peer);
        nc->peer = peer;
        peer->peer = nc;
    }
    ZTAILQ_INSERT_TAIL(&net_clients, nc, next);
    nc->incoming_queue = zuvo_new_net_queue(zuvo_deliver_packet_iov, nc);
    ZTAILQ_INIT(&nc->filters);
    nc->destructor = destructor;
    nc->is_datapath = is_datapath;
}

static NetClientState *new_client(const NetClientInfo *info, NetClientState *peer,
                                  const char *model, const char *name, bool is_datapath)
{
    assert(info->size >= sizeof(NetClientState));
    NetClientState *nc = static_cast<NetClientState *>(g_malloc0(info->size));
    zuvo_net_client_setup(nc, info, peer, model, name, zuvo_net_client_destructor, is_datapath);
    return nc;
}

NetClientState *zuvo_new_net_client(const NetClientInfo *info, NetClientState *peer,
                                    const char *model, const char *name)
{
    return new_client(info, peer, model, name, true);
}

NetClientState *zuvo_new_net_control_client(const NetClientInfo *info, NetClientState *peer,
                                            const char *model, const char *name)
{
    return new_client(info, peer, model, name, false);
}

static int nic_queue_count(const NICConf *conf)
{
    return MAX(conf->peers.queues, 1);
}

NICState *zuvo_new_nic(const NetClientInfo *info, NICConf *conf, const char *model,
                       const char *name, MemReentrancyGuard *reentrancy_guard, void *opaque)
{
    assert(info->type == NET_CLIENT_DRIVER_NIC);
    assert(info->size >= sizeof(NICState));
    int queues = nic_queue_count(conf);
    NICState *nic =
        static_cast<NICState *>(g_malloc0(info->size + sizeof(NetClientState) * queues));
    nic->ncs = reinterpret_cast<NetClientState *>(reinterpret_cast<char *>(nic) + info->size);
    nic->conf = conf;
    nic->reentrancy_guard = reentrancy_guard;
    nic->opaque = opaque;
    for (int i = 0; i < queues; i++) {
        zuvo_net_client_setup(&nic->ncs[i], info, conf->peers.ncs[i], model, name, nullptr, true);
        nic->ncs[i].queue_index = (unsigned)i;
    }
    return nic;
}

// ---- Lookup ----------------------------------------------------------------------------

NetClientState *zuvo_get_queue(NICState *nic)
{
    return nic->ncs;
}

NetClientState *zuvo_get_subqueue(NICState *nic, int queue_index)
{
    return nic->ncs + queue_index;
}

NICState *zuvo_get_nic(NetClientState *nc)
{
    NetClientState *nc0 = nc - nc->queue_index;
    return reinterpret_cast<NICState *>(reinterpret_cast<char *>(nc0) - nc->info->size);
}

void *zuvo_get_nic_opaque(NetClientState *nc)
{
    return zuvo_get_nic(nc)->opaque;
}

NetClientState *zuvo_get_peer(NetClientState *nc, int queue_index)
{
    assert(nc != nullptr);
    return nc[queue_index].peer;
}

NetClientState *zuvo_find_netdev(const char *id)
{
    NetClientState *nc;
    ZTAILQ_FOREACH(nc, &net_clients, next)
    {
        if (nc->info->type != NET_CLIENT_DRIVER_NIC && strcmp(nc->name, id) == 0) {
            return nc;
        }
    }
    return nullptr;
}

int zuvo_find_net_clients_except(const char *id, NetClientState **ncs, NetClientDriver type,
                                 int max)
{
    int ret = 0;
    NetClientState *nc;
    ZTAILQ_FOREACH(nc, &net_clients, next)
    {
        if (nc->info->type == type) {
            continue;
        }
        if (!id || strcmp(nc->name, id) == 0) {
            if (ret < max) {
                ncs[ret] = nc;
            }
            ret++;
        }
    }
    return ret;
}

void zuvo_foreach_nic(zuvo_nic_foreach func, void *opaque)
{
    NetClientState *nc;
    ZTAILQ_FOREACH(nc, &net_clients, next)
    {
        if (nc->info->type == NET_CLIENT_DRIVER_NIC && nc->queue_index == 0) {
            func(zuvo_get_nic(nc), opaque);
        }
    }
}

// ---- Information strings and addresses -------------------------------------------------

void zuvo_set_info_str(NetClientState *nc, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(nc->info_str, sizeof(nc->info_str), fmt, ap);
    va_end(ap);
}

void zuvo_format_nic_info_str(NetClientState *nc, uint8_t macaddr[6])
{
    zuvo_set_info_str(nc, "model=%s,macaddr=%02x:%02x:%02x:%02x:%02x:%02x", nc->model, macaddr[0],
                      macaddr[1], macaddr[2], macaddr[3], macaddr[4], macaddr[5]);
}

char *zuvo_mac_strdup_printf(const uint8_t *macaddr)
{
    return g_strdup_printf("%.2x:%.2x:%.2x:%.2x:%.2x:%.2x", macaddr[0], macaddr[1], macaddr[2],
                           macaddr[3], macaddr[4], macaddr[5]);
}

static bool mac_has_default_prefix(const MACAddr *macaddr)
{
    return memcmp(macaddr->a, MAC_DEFAULT_PREFIX, sizeof(MAC_DEFAULT_PREFIX)) == 0;
}

static bool mac_in_table(int last)
{
    return last >= MAC_FIRST_FREE && last <= MAC_LAST_FREE;
}

static int zuvo_macaddr_get_free(void)
{
    for (int index = MAC_FIRST_FREE; index <= MAC_LAST_FREE; index++) {
        if (mac_table[index] == 0) {
            return index;
        }
    }
    return 0xFF;
}

static void zuvo_macaddr_set_used(const MACAddr *macaddr)
{
    if (mac_has_default_prefix(macaddr) && mac_in_table(macaddr->a[5])) {
        mac_table[macaddr->a[5]]++;
    }
}

static void zuvo_macaddr_set_free(const MACAddr *macaddr)
{
    if (mac_has_default_prefix(macaddr) && mac_in_table(macaddr->a[5]) &&
        mac_table[macaddr->a[5]] > 0) {
        mac_table[macaddr->a[5]]--;
    }
}

void zuvo_macaddr_default_if_unset(MACAddr *macaddr)
{
    static const MACAddr zero = {};
    if (memcmp(macaddr, &zero, sizeof(zero)) != 0) {
        zuvo_macaddr_set_used(macaddr);
        return;
    }
    memcpy(macaddr->a, MAC_DEFAULT_PREFIX, sizeof(MAC_DEFAULT_PREFIX));
    macaddr->a[5] = (uint8_t)zuvo_macaddr_get_free();
    zuvo_macaddr_set_used(macaddr);
}

// ---- Sending ---------------------------------------------------------------------------

// The sender's filters head to tail (transmit), then the peer's tail to
// head (receive); the first that takes the packet ends the walk.
static ssize_t filter_walk(NetClientState *sender, unsigned flags, const struct iovec *iov,
                           int iovcnt, NetPacketSent *sent_cb)
{
    NetFilterState *nf;
    ZTAILQ_FOREACH(nf, &sender->filters, next)
    {
        ssize_t ret = zuvo_netfilter_receive(nf, NET_FILTER_DIRECTION_TX, sender, flags, iov,
                                             iovcnt, sent_cb);
        if (ret) {
            return ret;
        }
    }
    if (ZTAILQ_EMPTY(&sender->peer->filters)) {
        return 0; // most peers have none: no walk back from the list's tail
    }
    ZTAILQ_FOREACH_REVERSE(nf, &sender->peer->filters, next)
    {
        ssize_t ret = zuvo_netfilter_receive(nf, NET_FILTER_DIRECTION_RX, sender, flags, iov,
                                             iovcnt, sent_cb);
        if (ret) {
            return ret;
        }
    }
    return 0;
}

static ssize_t send_packet_flags(NetClientState *sender, unsigned flags, const uint8_t *buf,
                                 int size, NetPacketSent *sent_cb)
{
    if (size <= 0) {
        return 0; // an empty frame carries nothing and must not disable a receiver
    }
    if (sender->link_down || !sender->peer) {
        return size;
    }
    struct iovec iov = {.iov_base = const_cast<uint8_t *>(buf), .iov_len = (size_t)size};
    ssize_t ret = filter_walk(sender, flags, &iov, 1, sent_cb);
    if (ret) {
        return ret;
    }
    return zuvo_net_queue_send(sender->peer->incoming_queue, sender, flags, buf, (size_t)size,
                               sent_cb);
}

ssize_t zuvo_send_packet(NetClientState *nc, const uint8_t *buf, int size)
{
    return send_packet_flags(nc, NET_PACKET_FLAG_NONE, buf, size, nullptr);
}

ssize_t zuvo_send_packet_async(NetClientState *sender, const uint8_t *buf, int size,
                               NetPacketSent *sent_cb)
{
    return send_packet_flags(sender, NET_PACKET_FLAG_NONE, buf, size, sent_cb);
}

ssize_t zuvo_send_packet_raw(NetClientState *nc, const uint8_t *buf, int size)
{
    return send_packet_flags(nc, NET_PACKET_FLAG_RAW, buf, size, nullptr);
}

ssize_t zuvo_sendv_packet_async(NetClientState *sender, const struct iovec *iov, int iovcnt,
                                NetPacketSent *sent_cb)
{
    size_t size = iov_size(iov, (unsigned)iovcnt);
    if (size == 0) {
        return 0;
    }
    if (size > NET_BUFSIZE || sender->link_down || !sender->peer) {
        return (ssize_t)size;
    }
    ssize_t ret = filter_walk(sender, NET_PACKET_FLAG_NONE, iov, iovcnt, sent_cb);
    if (ret) {
        return ret;
    }
    return zuvo_net_queue_send_iov(sender->peer->incoming_queue, sender, NET_PACKET_FLAG_NONE, iov,
                                   iovcnt, sent_cb);
}

ssize_t zuvo_sendv_packet(NetClientState *nc, const struct iovec *iov, int iovcnt)
{
    return zuvo_sendv_packet_async(nc, iov, iovcnt, nullptr);
}

// A frame of SIZE bytes shorter than the Ethernet minimum is gathered into
// MIN_PKT and zero-filled to 60 bytes for a receiver without do_not_pad, as
// every Ethernet delivers it: *IOV and *IOVCNT then describe the copy.
// False when the frame goes as it is.
static bool net_pad_short_frame_iov(const NetClientState *nc, size_t size,
                                    uint8_t (&min_pkt)[ETH_ZLEN], struct iovec *padded,
                                    const struct iovec **iov, int *iovcnt)
{
    if (nc->do_not_pad || size >= ETH_ZLEN) {
        return false;
    }
    iov_to_buf(*iov, (unsigned)*iovcnt, 0, min_pkt, size);
    memset(min_pkt + size, 0, ETH_ZLEN - size);
    *padded = {.iov_base = min_pkt, .iov_len = ETH_ZLEN};
    *iov = padded;
    *iovcnt = 1;
    return true;
}

ssize_t zuvo_receive_packet(NetClientState *nc, const uint8_t *buf, int size)
{
    if (!zuvo_can_receive_packet(nc)) {
        return 0;
    }
    uint8_t min_pkt[ETH_ZLEN];
    size_t min_pktsz = sizeof(min_pkt);
    if (!nc->do_not_pad && size >= 0 && eth_pad_short_frame(min_pkt, &min_pktsz, buf, size)) {
        buf = min_pkt;
        size = (int)min_pktsz;
    }
    return zuvo_net_queue_receive(nc->incoming_queue, buf, (size_t)size);
}

bool zuvo_can_send_packet(NetClientState *sender)
{
    if (!runstate_is_running()) {
        return false;
    }
    if (!sender || !sender->peer) {
        return true;
    }
    if (sender->peer->receive_disabled) {
        return false;
    }
    if (sender->peer->info->can_receive && !sender->peer->info->can_receive(sender->peer)) {
        return false;
    }
    return true;
}

bool zuvo_can_receive_packet(NetClientState *nc)
{
    if (nc->receive_disabled) {
        return false;
    }
    if (nc->info->can_receive && !nc->info->can_receive(nc)) {
        return false;
    }
    return true;
}

// ---- Delivery --------------------------------------------------------------------------

// A receiver with only the flat operation gets one element as it is and
// several gathered into one temporary copy.
static ssize_t nc_sendv_compat(NetClientState *nc, const struct iovec *iov, int iovcnt)
{
    if (iovcnt == 1) {
        return nc->info->receive(nc, static_cast<const uint8_t *>(iov[0].iov_base), iov[0].iov_len);
    }
    size_t size = iov_size(iov, (unsigned)iovcnt);
    if (size > NET_BUFSIZE) {
        return -1;
    }
    g_autofree uint8_t *buf = static_cast<uint8_t *>(g_malloc(size ? size : 1));
    size_t offset = iov_to_buf(iov, (unsigned)iovcnt, 0, buf, size);
    return nc->info->receive(nc, buf, offset);
}

// Room for the largest virtio-net header a receiver may expect.
static constexpr int VNET_HDR_MAX = 64;
static constexpr int IOV_ON_STACK = 16;

static ssize_t deliver_with_header(NetClientState *nc, const struct iovec *iov, int iovcnt)
{
    assert(nc->vnet_hdr_len > 0 && nc->vnet_hdr_len <= VNET_HDR_MAX);
    uint8_t vnet_hdr[VNET_HDR_MAX] = {};
    struct iovec on_stack[IOV_ON_STACK];
    std::vector<struct iovec> on_heap;
    struct iovec *iov_copy = on_stack;
    if (iovcnt + 1 > IOV_ON_STACK) {
        on_heap.resize((size_t)iovcnt + 1);
        iov_copy = on_heap.data();
    }
    iov_copy[0] = {.iov_base = vnet_hdr, .iov_len = (size_t)nc->vnet_hdr_len};
    memcpy(&iov_copy[1], iov, sizeof(*iov) * (size_t)iovcnt);
    if (nc->info->receive_iov) {
        return nc->info->receive_iov(nc, iov_copy, iovcnt + 1);
    }
    return nc_sendv_compat(nc, iov_copy, iovcnt + 1);
}

ssize_t zuvo_deliver_packet_iov(NetClientState *sender, unsigned flags, const struct iovec *iov,
                                int iovcnt, void *opaque)
{
    (void)sender;
    NetClientState *nc = static_cast<NetClientState *>(opaque);
    if (nc->link_down) {
        return (ssize_t)iov_size(iov, (unsigned)iovcnt);
    }
    if (nc->receive_disabled) {
        return 0;
    }
    MemReentrancyGuard *owned_reentrancy_guard = nullptr;
    if (nc->info->type == NET_CLIENT_DRIVER_NIC) {
        MemReentrancyGuard *guard = zuvo_get_nic(nc)->reentrancy_guard;
        if (!guard->engaged_in_io) {
            owned_reentrancy_guard = guard;
            guard->engaged_in_io = true;
        }
    }
    // Whatever the back end, a NIC never sees a runt: short frames reach it
    // padded to the Ethernet minimum.
    uint8_t min_pkt[ETH_ZLEN];
    struct iovec padded;
    size_t sent_size = 0;
    bool pad = nc->info->type == NET_CLIENT_DRIVER_NIC;
    if (pad) {
        sent_size = iov_size(iov, (unsigned)iovcnt);
        pad = net_pad_short_frame_iov(nc, sent_size, min_pkt, &padded, &iov, &iovcnt);
    }
    ssize_t ret;
    if ((flags & NET_PACKET_FLAG_RAW) && nc->vnet_hdr_len) {
        ret = deliver_with_header(nc, iov, iovcnt);
    } else if (nc->info->receive_iov) {
        ret = nc->info->receive_iov(nc, iov, iovcnt);
    } else {
        ret = nc_sendv_compat(nc, iov, iovcnt);
    }
    if (owned_reentrancy_guard) {
        owned_reentrancy_guard->engaged_in_io = false;
    }
    if (pad && ret == ETH_ZLEN) {
        // The sender's packet was taken whole.
        ret = (ssize_t)sent_size;
    }
    if (ret == 0) {
        nc->receive_disabled = 1;
    }
    return ret;
}

// ---- Flushing and purging --------------------------------------------------------------

void zuvo_purge_queued_packets(NetClientState *nc)
{
    if (!nc->peer) {
        return;
    }
    zuvo_net_queue_purge(nc->peer->incoming_queue, nc);
}

void zuvo_flush_or_purge_queued_packets(NetClientState *nc, bool purge)
{
    nc->receive_disabled = 0;
    if (nc->peer && nc->peer->info->type == NET_CLIENT_DRIVER_HUBPORT) {
        if (net_hub_flush(nc->peer)) {
            zuvo_notify_event();
        }
    }
    if (zuvo_net_queue_flush(nc->incoming_queue)) {
        zuvo_notify_event();
    } else if (purge) {
        zuvo_net_queue_purge(nc->incoming_queue, nc->peer);
    }
}

void zuvo_flush_queued_packets(NetClientState *nc)
{
    zuvo_flush_or_purge_queued_packets(nc, false);
}

void net_vm_change_state_handler(void *, bool running, RunState)
{
    NetClientState *nc, *tmp;
    ZTAILQ_FOREACH_SAFE(nc, &net_clients, next, tmp)
    {
        if (running) {
            // Deliver what this client sent while the machine was stopped.
            if (nc->peer && zuvo_can_send_packet(nc)) {
                zuvo_flush_or_purge_queued_packets(nc->peer, false);
            }
        } else {
            // Nothing may change guest state while the machine is stopped.
            zuvo_flush_or_purge_queued_packets(nc, true);
        }
    }
}

// ---- Deletion --------------------------------------------------------------------------

static void zuvo_free_net_client(NetClientState *nc)
{
    if (nc->incoming_queue) {
        zuvo_del_net_queue(nc->incoming_queue);
    }
    if (nc->peer) {
        // The packets this client left in its peer's queue, or that a filter
        // of its peer holds, would later call back into a client that no
        // longer exists.
        zuvo_net_queue_forget_sender(nc->peer->incoming_queue, nc);
        zuvo_netfilter_forget_sender(nc->peer, nc);
        nc->peer->peer = nullptr;
    }
    g_free(nc->name);
    g_free(nc->model);
    if (nc->destructor) {
        nc->destructor(nc);
    }
}

static void zuvo_cleanup_net_client(NetClientState *nc)
{
    ZTAILQ_REMOVE(&net_clients, nc, next);
    if (nc->info->cleanup) {
        nc->info->cleanup(nc);
    }
}

void zuvo_del_net_client(NetClientState *nc)
{
    assert(nc->info->type != NET_CLIENT_DRIVER_NIC);
    NetClientState *ncs[MAX_QUEUE_NUM];
    int queues = zuvo_find_net_clients_except(nc->name, ncs, NET_CLIENT_DRIVER_NIC, MAX_QUEUE_NUM);
    assert(queues != 0);
    queues = MIN(queues, MAX_QUEUE_NUM);

    NetFilterState *nf, *next;
    ZTAILQ_FOREACH_SAFE(nf, &nc->filters, next, next)
    {
        object_unparent(OBJECT(nf));
    }

    // A NIC's back end lives on, unlinked and with the link down, until
    // the NIC itself goes.
    if (nc->peer && nc->peer->info->type == NET_CLIENT_DRIVER_NIC) {
        NICState *nic = zuvo_get_nic(nc->peer);
        if (nic->peer_deleted) {
            return;
        }
        nic->peer_deleted = true;
        for (int i = 0; i < queues; i++) {
            if (ncs[i]->peer) {
                ncs[i]->peer->link_down = 1;
            }
        }
        for (int i = 0; i < queues; i++) {
            ZTAILQ_REMOVE(&net_clients, ncs[i], next);
        }
        if (nc->peer->info->link_status_changed) {
            nc->peer->info->link_status_changed(nc->peer);
        }
        return;
    }
    for (int i = 0; i < queues; i++) {
        zuvo_cleanup_net_client(ncs[i]);
        zuvo_free_net_client(ncs[i]);
    }
}

void zuvo_del_nic(NICState *nic)
{
    int queues = nic_queue_count(nic->conf);
    zuvo_macaddr_set_free(&nic->conf->macaddr);
    for (int i = 0; i < queues; i++) {
        NetClientState *nc = zuvo_get_subqueue(nic, i);
        if (nic->peer_deleted) {
            if (nc->peer) {
                if (nc->peer->info->cleanup) {
                    nc->peer->info->cleanup(nc->peer);
                }
                zuvo_free_net_client(nc->peer);
            }
        } else if (nc->peer) {
            zuvo_net_queue_purge(nc->incoming_queue, nc->peer);
        }
    }
    for (int i = queues - 1; i >= 0; i--) {
        NetClientState *nc = zuvo_get_subqueue(nic, i);
        zuvo_cleanup_net_client(nc);
        zuvo_free_net_client(nc);
    }
    g_free(nic);
}

// ---- Capability wrappers ---------------------------------------------------------------

bool zuvo_has_ufo(NetClientState *nc)
{
    return nc && nc->info->has_ufo && nc->info->has_ufo(nc);
}

bool zuvo_has_uso(NetClientState *nc)
{
    return nc && nc->info->has_uso && nc->info->has_uso(nc);
}

bool zuvo_has_tunnel(NetClientState *nc)
{
    return nc && nc->info->has_tunnel && nc->info->has_tunnel(nc);
}

bool zuvo_has_vnet_hdr(NetClientState *nc)
{
    return nc && nc->info->has_vnet_hdr && nc->info->has_vnet_hdr(nc);
}

bool zuvo_has_vnet_hdr_len(NetClientState *nc, int len)
{
    return nc && nc->info->has_vnet_hdr_len && nc->info->has_vnet_hdr_len(nc, len);
}

void zuvo_set_offload(NetClientState *nc, const NetOffloads *ol)
{
    if (nc && nc->info->set_offload) {
        nc->info->set_offload(nc, ol);
    }
}

bool zuvo_get_vnet_hash_supported_types(NetClientState *nc, uint32_t *types)
{
    return nc && nc->info->get_vnet_hash_supported_types &&
           nc->info->get_vnet_hash_supported_types(nc, types);
}

int zuvo_get_vnet_hdr_len(NetClientState *nc)
{
    return nc ? nc->vnet_hdr_len : 0;
}

void zuvo_set_vnet_hdr_len(NetClientState *nc, int len)
{
    assert(len == 10 || len == 12 || len == 20 || len == 24);
    if (!nc || !nc->info->set_vnet_hdr_len) {
        return;
    }
    nc->vnet_hdr_len = len;
    nc->info->set_vnet_hdr_len(nc, len);
}

int zuvo_set_vnet_le(NetClientState *, bool)
{
    return 0; // the host is little-endian
}

int zuvo_set_vnet_be(NetClientState *nc, bool is_be)
{
    if (!nc || !nc->info->set_vnet_be) {
        return -ENOSYS;
    }
    return nc->info->set_vnet_be(nc, is_be);
}

int zuvo_get_mtu(NetClientState *nc)
{
    if (!nc || !nc->info->get_mtu) {
        return -1;
    }
    return nc->info->get_mtu(nc);
}

// ---- Filters ---------------------------------------------------------------------------

void colo_notify_filters_event(int event, Error **errp)
{
    NetClientState *nc;
    ZTAILQ_FOREACH(nc, &net_clients, next)
    {
        NetFilterState *nf;
        ZTAILQ_FOREACH(nf, &nc->filters, next)
        {
            NetFilterClass *nfc = NETFILTER_GET_CLASS(OBJECT(nf));
            if (!nfc->handle_event) {
                continue;
            }
            Error *local_err = nullptr;
            nfc->handle_event(nf, event, &local_err);
            if (local_err) {
                error_propagate(errp, local_err);
                return;
            }
        }
    }
}

// ---- Query records ---------------------------------------------------------------------

static NetFilterInfo *net_filter_info(NetFilterState *nf)
{
    NetFilterInfo *info = g_new0(NetFilterInfo, 1);
    info->name = g_strdup(object_get_canonical_path_component(OBJECT(nf)));
    info->type = g_strdup(object_get_typename(OBJECT(nf)));
    GString *props = g_string_new("");
    ObjectPropertyIterator iter;
    object_property_iter_init(&iter, OBJECT(nf));
    while (ObjectProperty *prop = object_property_iter_next(&iter)) {
        if (strcmp(prop->name, "type") == 0) {
            continue;
        }
        g_autofree char *value = object_property_print(OBJECT(nf), prop->name, false, nullptr);
        g_string_append_printf(props, "%s%s=%s", props->len ? "," : "", prop->name,
                               value ? value : "");
    }
    info->info = g_string_free(props, false);
    return info;
}

NetworkClientInfo *net_client_info_no_peer(NetClientState *nc)
{
    NetworkClientInfo *info = g_new0(NetworkClientInfo, 1);
    info->name = g_strdup(nc->name);
    info->queue_index = nc->queue_index;
    info->type = nc->info->type;
    info->info_str = g_strdup(nc->info_str);
    NetFilterInfoList **tail = &info->filters;
    NetFilterState *nf;
    ZTAILQ_FOREACH(nf, &nc->filters, next)
    {
        NetFilterInfoList *entry = g_new0(NetFilterInfoList, 1);
        entry->value = net_filter_info(nf);
        *tail = entry;
        tail = &entry->next;
    }
    return info;
}

NetworkClientInfo *net_client_info(NetClientState *nc)
{
    NetworkClientInfo *info = net_client_info_no_peer(nc);
    if (nc->peer) {
        info->peer = net_client_info_no_peer(nc->peer);
    }
    return info;
}
