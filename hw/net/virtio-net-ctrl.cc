// The virtio network adapter's control queue (receive modes, address
// table, VLAN filter, announcements, queue pairs, guest offloads) and the
// receive-filter report with its change event.
#include "util/osdep.h"
#include "virtio-net-internal.h"
#include "trace/trace-hw_net.h"
#include "util/iov.h"
#include "zapi/zapi-events-net.h"

// Answers the guest's control-queue commands and reports the receive filter that results from
// them. virtio_net_handle_ctrl pops the requests, virtio_net_handle_ctrl_iov reads a class and a
// command byte from each and picks a handler, and the handler's result goes back to the guest as
// one status byte. The receive-mode, address and VLAN handlers change state in the shared
// VirtIONet and then call rxfilter_notify. That sends its event if notification is enabled and
// switches it off again; virtio_net_query_rxfilter, which copies the same state into a report,
// switches it back on.
static void rxfilter_notify(NetClientState *nc)
{
    VirtIONet *n = static_cast<VirtIONet *>(zuvo_get_nic_opaque(nc));
    if (nc->rxfilter_notify_enabled) {
        g_autofree char *path = object_get_canonical_path(OBJECT(n->zdev));
        zapi_event_send_nic_rx_filter_changed(n->netclient_name, path);
        // One event until the management side asks again.
        nc->rxfilter_notify_enabled = 0;
    }
}

// Returns a freshly allocated report that is not kept here, so it passes to the caller. Strings
// are duplicated, and later filter changes do not alter a report already taken.
RxFilterInfo *virtio_net_query_rxfilter(NetClientState *nc)
{
    VirtIONet *n = static_cast<VirtIONet *>(zuvo_get_nic_opaque(nc));
    VirtIODevice *vdev = VIRTIO_DEVICE(n);
    RxFilterInfo *info = g_new0(RxFilterInfo, 1);
    info->name = g_strdup(nc->name);
    info->promiscuous = n->promisc;
    // The refusing flag wins over the accept-all flag: with nouni and alluni both 1 the state is
    // NONE, with both 0 it is NORMAL.
    info->unicast = n->nouni ? RX_STATE_NONE : n->alluni ? RX_STATE_ALL : RX_STATE_NORMAL;
    info->multicast = n->nomulti ? RX_STATE_NONE : n->allmulti ? RX_STATE_ALL : RX_STATE_NORMAL;
    info->broadcast_allowed = !n->nobcast;
    info->multicast_overflow = n->mac_table.multi_overflow;
    info->unicast_overflow = n->mac_table.uni_overflow;
    info->main_mac = zuvo_mac_strdup_printf(n->mac);
    // Each list is built by prepending, so it reads last entry first.
    strList *uni = nullptr;
    // Addresses lie packed, six bytes each, with unicast in slots 0 to first_multi - 1 and
    // multicast from there to in_use - 1. With first_multi 2 and in_use 5, the multicast part is
    // slots 2 to 4 and starts at byte 12.
    for (uint32_t i = 0; i < n->mac_table.first_multi; i++) {
        strList *e = g_new0(strList, 1);
        e->value = zuvo_mac_strdup_printf(n->mac_table.macs + i * 6);
        e->next = uni;
        uni = e;
    }
    info->unicast_table = uni;
    strList *multi = nullptr;
    for (uint32_t i = n->mac_table.first_multi; i < n->mac_table.in_use; i++) {
        strList *e = g_new0(strList, 1);
        e->value = zuvo_mac_strdup_printf(n->mac_table.macs + i * 6);
        e->next = multi;
        multi = e;
    }
    info->multicast_table = multi;
    intList *vlans = nullptr;
    bool any = false;
    // The filter is a bitmap of 32 VLANs per word: VLAN 100 is bit 4 of word 3.
    for (int v = 0; v < MAX_VLAN; v++) {
        if (n->vlans[v >> 5] & (1u << (v & 0x1f))) {
            intList *e = g_new0(intList, 1);
            e->value = v;
            e->next = vlans;
            vlans = e;
            any = true;
        }
    }
    info->vlan_table = vlans;
    // Without the negotiated feature the state reads ALL, whatever the bitmap holds; with it, an
    // empty bitmap reads NONE.
    if (virtio_vdev_has_feature(vdev, VIRTIO_NET_F_CTRL_VLAN)) {
        info->vlan = any ? RX_STATE_NORMAL : RX_STATE_NONE;
    } else {
        info->vlan = RX_STATE_ALL;
    }
    // Re-arms rxfilter_notify, so the next filter change raises an event again.
    nc->rxfilter_notify_enabled = 1;
    return info;
}

// Reads exactly LEN bytes from the front of the vector and drops them; false when short.
static bool take(struct iovec **iov, unsigned *cnt, void *out, size_t len)
{
    // A short vector may leave OUT partly written, but nothing is dropped from it then.
    size_t s = iov_to_buf(*iov, *cnt, 0, out, len);
    if (s != len) {
        return false;
    }
    iov_discard_front(iov, cnt, len);
    return true;
}

// Sets one receive-mode flag from a one-byte payload. A missing byte or an unknown command is
// refused before any flag is touched.
static int virtio_net_handle_rx_mode(VirtIONet *n, uint8_t cmd, struct iovec *iov, unsigned cnt)
{
    uint8_t on;
    NetClientState *nc = zuvo_get_queue(n->nic);
    if (iov_to_buf(iov, cnt, 0, &on, 1) != 1) {
        return VIRTIO_NET_ERR;
    }
    // The switch only picks the flag, so normalising to 0 or 1 and sending the event are written
    // once for all six commands.
    uint8_t *field;
    switch (cmd) {
    case VIRTIO_NET_CTRL_RX_PROMISC:
        field = &n->promisc;
        break;
    case VIRTIO_NET_CTRL_RX_ALLMULTI:
        field = &n->allmulti;
        break;
    case VIRTIO_NET_CTRL_RX_ALLUNI:
        field = &n->alluni;
        break;
    case VIRTIO_NET_CTRL_RX_NOMULTI:
        field = &n->nomulti;
        break;
    case VIRTIO_NET_CTRL_RX_NOUNI:
        field = &n->nouni;
        break;
    case VIRTIO_NET_CTRL_RX_NOBCAST:
        field = &n->nobcast;
        break;
    default:
        return VIRTIO_NET_ERR;
    }
    *field = on ? 1 : 0;
    // Sent after the store, and also when the flag already had this value.
    rxfilter_notify(nc);
    return VIRTIO_NET_OK;
}

// Decodes a 32-bit count in the device's byte order: bytes 00 00 00 02 give 2 on a big-endian
// device. The cast on the top byte keeps its shift by 24 out of the sign bit of an int.
static uint32_t ldl(VirtIODevice *vdev, const uint8_t *raw)
{
    return virtio_access_is_big_endian(vdev)
               ? (uint32_t)raw[0] << 24 | raw[1] << 16 | raw[2] << 8 | raw[3]
               : (uint32_t)raw[3] << 24 | raw[2] << 16 | raw[1] << 8 | raw[0];
}

// Sets the main address or replaces the whole filter table. A table request holds two lists,
// unicast then multicast, each a 32-bit count followed by that many six-byte addresses.
static int virtio_net_handle_mac(VirtIONet *n, uint8_t cmd, struct iovec *iov, unsigned cnt)
{
    VirtIODevice *vdev = VIRTIO_DEVICE(n);
    NetClientState *nc = zuvo_get_queue(n->nic);
    if (cmd == VIRTIO_NET_CTRL_MAC_ADDR_SET) {
        // The size must match exactly, so surplus bytes are refused as well as missing ones,
        // before n->mac is written.
        if (iov_size(iov, cnt) != 6) {
            return VIRTIO_NET_ERR;
        }
        iov_to_buf(iov, cnt, 0, n->mac, 6);
        zuvo_format_nic_info_str(nc, n->mac);
        rxfilter_notify(nc);
        return VIRTIO_NET_OK;
    }
    if (cmd != VIRTIO_NET_CTRL_MAC_TABLE_SET) {
        return VIRTIO_NET_ERR;
    }
    // The new table is built in a scratch buffer, so an error in either list leaves the old one in
    // force. It starts zeroed because the final copy covers unused slots too.
    g_autofree uint8_t *macs = static_cast<uint8_t *>(g_malloc0(MAC_TABLE_ENTRIES * 6));
    uint32_t in_use = 0, first_multi, entries;
    uint8_t uni_overflow = 0, multi_overflow = 0;
    uint8_t raw[4];

    if (!take(&iov, &cnt, raw, 4)) {
        return VIRTIO_NET_ERR;
    }
    entries = ldl(vdev, raw);
    // The product is taken in 64 bits: a count of 715827883 times 6 would wrap to 2 in 32 bits and
    // pass the check.
    if ((uint64_t)entries * 6 > iov_size(iov, cnt)) {
        return VIRTIO_NET_ERR;
    }
    // More addresses than the table holds is not an error: none of the list is stored, the
    // overflow flag is set, and in_use stays 0, which leaves the full table to multicast.
    if (entries <= MAC_TABLE_ENTRIES) {
        if (iov_to_buf(iov, cnt, 0, macs, entries * 6) != entries * 6) {
            return VIRTIO_NET_ERR;
        }
        in_use += entries;
    } else {
        uni_overflow = 1;
    }
    // The list is skipped even when it was not stored, since the multicast count follows it.
    iov_discard_front(&iov, &cnt, (size_t)entries * 6);
    first_multi = in_use;

    if (!take(&iov, &cnt, raw, 4)) {
        return VIRTIO_NET_ERR;
    }
    entries = ldl(vdev, raw);
    // This is the last list, so it must end exactly where the request does.
    if ((uint64_t)entries * 6 != iov_size(iov, cnt)) {
        return VIRTIO_NET_ERR;
    }
    // Multicast gets the slots unicast left free. in_use is at most MAC_TABLE_ENTRIES here, so the
    // subtraction cannot wrap.
    if (entries <= MAC_TABLE_ENTRIES - in_use) {
        if (iov_to_buf(iov, cnt, 0, &macs[in_use * 6], entries * 6) != entries * 6) {
            return VIRTIO_NET_ERR;
        }
        in_use += entries;
    } else {
        multi_overflow = 1;
    }
    // Both lists have passed their checks by now; counts, flags and addresses are replaced
    // together before the event goes out.
    n->mac_table.in_use = in_use;
    n->mac_table.first_multi = first_multi;
    n->mac_table.uni_overflow = uni_overflow;
    n->mac_table.multi_overflow = multi_overflow;
    memcpy(n->mac_table.macs, macs, MAC_TABLE_ENTRIES * 6);
    rxfilter_notify(nc);
    return VIRTIO_NET_OK;
}

// Adds or removes one VLAN in the bitmap. Adding a present VLAN or removing an absent one changes
// nothing, yet still succeeds and notifies.
static int virtio_net_handle_vlan_table(VirtIONet *n, uint8_t cmd, struct iovec *iov, unsigned cnt)
{
    VirtIODevice *vdev = VIRTIO_DEVICE(n);
    uint8_t raw[2];
    if (iov_to_buf(iov, cnt, 0, raw, 2) != 2) {
        return VIRTIO_NET_ERR;
    }
    uint16_t vid = virtio_net_lduw(vdev, raw);
    // Checked before the id is used as an index; MAX_VLAN is also where the report's walk over the
    // bitmap ends.
    if (vid >= MAX_VLAN) {
        return VIRTIO_NET_ERR;
    }
    if (cmd == VIRTIO_NET_CTRL_VLAN_ADD) {
        n->vlans[vid >> 5] |= 1u << (vid & 0x1f);
    } else if (cmd == VIRTIO_NET_CTRL_VLAN_DEL) {
        n->vlans[vid >> 5] &= ~(1u << (vid & 0x1f));
    } else {
        return VIRTIO_NET_ERR;
    }
    rxfilter_notify(zuvo_get_queue(n->nic));
    return VIRTIO_NET_OK;
}

// Takes the guest's acknowledgement of an announcement. It is valid only while the status bit is
// set, so a repeated acknowledgement gets an error.
static int virtio_net_handle_announce(VirtIONet *n, uint8_t cmd)
{
    trace_virtio_net_handle_announce(n->announce_timer.round);
    if (cmd == VIRTIO_NET_CTRL_ANNOUNCE_ACK && (n->status & VIRTIO_NET_S_ANNOUNCE)) {
        n->status &= ~VIRTIO_NET_S_ANNOUNCE;
        // With rounds left on the timer, the acknowledgement moves it on to its next step.
        if (n->announce_timer.round) {
            zuvo_announce_timer_step(&n->announce_timer);
        }
        return VIRTIO_NET_OK;
    }
    return VIRTIO_NET_ERR;
}

// Handles hash, RSS and queue-pair commands. The hash command returns early and leaves the pair
// count alone; the other two end in the shared range check.
static int virtio_net_handle_mq(VirtIONet *n, uint8_t cmd, struct iovec *iov, unsigned cnt)
{
    VirtIODevice *vdev = VIRTIO_DEVICE(n);
    uint16_t queue_pairs = 0;
    // Done before the command is looked at, and so also for one that is refused further down.
    virtio_net_disable_rss(n);
    if (cmd == VIRTIO_NET_CTRL_MQ_HASH_CONFIG) {
        return virtio_net_handle_rss(n, iov, cnt, false) ? VIRTIO_NET_OK : VIRTIO_NET_ERR;
    }
    if (cmd == VIRTIO_NET_CTRL_MQ_RSS_CONFIG) {
        queue_pairs = virtio_net_handle_rss(n, iov, cnt, true);
    } else if (cmd == VIRTIO_NET_CTRL_MQ_VQ_PAIRS_SET &&
               virtio_vdev_has_feature(vdev, VIRTIO_NET_F_MQ)) {
        uint8_t raw[2];
        if (iov_to_buf(iov, cnt, 0, raw, 2) != 2) {
            return VIRTIO_NET_ERR;
        }
        queue_pairs = virtio_net_lduw(vdev, raw);
    }
    // queue_pairs is still 0 for an unknown command, a missing MQ feature or a failed RSS
    // configuration, so this check refuses those too. With a maximum of 4 pairs, 1 to 4 pass.
    if (queue_pairs < 1 || queue_pairs > n->max_queue_pairs || !n->multiqueue) {
        return VIRTIO_NET_ERR;
    }
    // The new count is stored first, as neither call below is passed the number.
    n->curr_queue_pairs = queue_pairs;
    virtio_net_set_status(vdev, vdev->status);
    virtio_net_set_queue_pairs(n);
    return VIRTIO_NET_OK;
}

// Takes a 64-bit mask of the offloads the guest wants. The mask replaces the current set as a
// whole, so a bit left out turns that offload off.
static int virtio_net_handle_offloads(VirtIONet *n, uint8_t cmd, struct iovec *iov, unsigned cnt)
{
    VirtIODevice *vdev = VIRTIO_DEVICE(n);
    uint8_t raw[8];
    if (!virtio_vdev_has_feature(vdev, VIRTIO_NET_F_CTRL_GUEST_OFFLOADS) ||
        iov_to_buf(iov, cnt, 0, raw, 8) != 8 || cmd != VIRTIO_NET_CTRL_GUEST_OFFLOADS_SET) {
        return VIRTIO_NET_ERR;
    }
    if (!n->has_vnet_hdr) {
        // The peer takes no offloads at all.
        return VIRTIO_NET_ERR;
    }
    uint64_t offloads = 0;
    for (int i = 0; i < 8; i++) {
        // The byte at index 1 is shifted by 8 on a little-endian device and by 48 on a big-endian
        // one.
        int shift = virtio_access_is_big_endian(vdev) ? 56 - 8 * i : 8 * i;
        offloads |= (uint64_t)raw[i] << shift;
    }
    // This bit asks for coalescing in the adapter itself and works only together with a TSO bit:
    // with TSO4 it enables the IPv4 side, alone it enables nothing.
    bool rsc = offloads & (1ull << VIRTIO_NET_F_RSC_EXT);
    n->rsc4_enabled = rsc && (offloads & (1ull << VIRTIO_NET_F_GUEST_TSO4));
    n->rsc6_enabled = rsc && (offloads & (1ull << VIRTIO_NET_F_GUEST_TSO6));
    // Already consumed by the two flags, so it is kept out of the support check and out of
    // curr_guest_offloads.
    offloads &= ~(1ull << VIRTIO_NET_F_RSC_EXT);
    if (offloads & ~virtio_net_supported_guest_offloads(n)) {
        return VIRTIO_NET_ERR;
    }
    n->curr_guest_offloads = offloads;
    virtio_net_apply_guest_offloads(n);
    return VIRTIO_NET_OK;
}

// Runs one request and returns the bytes written for the guest: 1 once a status is stored, 0 when
// the request lacks room for the headers.
static size_t virtio_net_handle_ctrl_iov(VirtIODevice *vdev, const struct iovec *in_sg,
                                         unsigned in_num, const struct iovec *out_sg,
                                         unsigned out_num)
{
    VirtIONet *n = VIRTIO_NET(vdev);
    uint8_t hdr[2];
    // The preset error is also the answer to an unknown command class.
    uint8_t status = VIRTIO_NET_ERR;
    // Both sizes are settled here, which is why the result of take below needs no test and the
    // final assertion holds.
    if (iov_size(in_sg, in_num) < sizeof(status) || iov_size(out_sg, out_num) < sizeof(hdr)) {
        virtio_error(vdev, "virtio-net ctrl missing headers");
        return 0;
    }
    // Discarding from the front alters the vector's entries, so the handlers work on a copy of the
    // element's list. iov moves along it, while iov2 keeps the start for freeing.
    g_autofree struct iovec *iov2 =
        static_cast<struct iovec *>(g_memdup2(out_sg, sizeof(struct iovec) * out_num));
    struct iovec *iov = iov2;
    unsigned cnt = out_num;
    take(&iov, &cnt, hdr, sizeof(hdr));
    switch (hdr[0]) {
    case VIRTIO_NET_CTRL_RX:
        status = (uint8_t)virtio_net_handle_rx_mode(n, hdr[1], iov, cnt);
        break;
    case VIRTIO_NET_CTRL_MAC:
        status = (uint8_t)virtio_net_handle_mac(n, hdr[1], iov, cnt);
        break;
    case VIRTIO_NET_CTRL_VLAN:
        status = (uint8_t)virtio_net_handle_vlan_table(n, hdr[1], iov, cnt);
        break;
    case VIRTIO_NET_CTRL_ANNOUNCE:
        status = (uint8_t)virtio_net_handle_announce(n, hdr[1]);
        break;
    case VIRTIO_NET_CTRL_MQ:
        status = (uint8_t)virtio_net_handle_mq(n, hdr[1], iov, cnt);
        break;
    case VIRTIO_NET_CTRL_GUEST_OFFLOADS:
        status = (uint8_t)virtio_net_handle_offloads(n, hdr[1], iov, cnt);
        break;
    default:
        break;
    }
    size_t s = iov_from_buf(in_sg, in_num, 0, &status, sizeof(status));
    assert(s == sizeof(status));
    return sizeof(status);
}

// Serves requests until the queue is empty. Each popped element is freed here, on the good path
// after its completion has been pushed.
void virtio_net_handle_ctrl(VirtIODevice *vdev, VirtQueue *vq)
{
    for (;;) {
        VirtQueueElement *elem =
            static_cast<VirtQueueElement *>(virtqueue_pop(vq, sizeof(VirtQueueElement)));
        if (!elem) {
            break;
        }
        size_t written = virtio_net_handle_ctrl_iov(vdev, elem->in_sg, elem->in_num, elem->out_sg,
                                                    elem->out_num);
        // Zero means the device was just put into its error state, so the element is detached
        // without a completion and the loop stops.
        if (written == 0) {
            virtqueue_detach_element(vq, elem, 0);
            virtqueue_element_free(elem);
            break;
        }
        virtqueue_push_notify(vq, elem, (unsigned)written);
        virtqueue_element_free(elem);
    }
}
