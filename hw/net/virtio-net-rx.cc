// The virtio network adapter's receive path: software steering, room
// checks, the receive filter, the packet header with its hash report and
// mergeable buffers.
#include "util/osdep.h"
#include "virtio-net-internal.h"
#include "util/iov.h"
#include "util/rcu.h"

// Steering and the room checks both start from a subqueue. The opaque pointer leads from it back
// to the adapter, and nc->queue_index then picks the pair.
static VirtIONet *nic_of(NetClientState *nc)
{
    return static_cast<VirtIONet *>(zuvo_get_nic_opaque(nc));
}

// Runs when the guest has added receive buffers. Frames that virtio_net_receive_rcu turned away
// with 0 for lack of room get another try here.
void virtio_net_handle_rx(VirtIODevice *vdev, VirtQueue *vq)
{
    VirtIONet *n = VIRTIO_NET(vdev);
    // Each pair owns two consecutive virtqueues, so queue 4 belongs to pair 2.
    int queue_index = virtio_get_queue_index(vq) / 2;
    zuvo_flush_queued_packets(zuvo_get_subqueue(n->nic, queue_index));
}

// Called again inside the receive path after steering, because the pair chosen there may differ
// from the one the frame arrived on.
bool virtio_net_can_receive(NetClientState *nc)
{
    VirtIONet *n = nic_of(nc);
    VirtIODevice *vdev = VIRTIO_DEVICE(n);
    // This test precedes the indexing of vqs below. With curr_queue_pairs at 2, pairs 0 and 1 pass
    // and pair 2 is refused.
    if (!vdev->vm_running || nc->queue_index >= n->curr_queue_pairs) {
        return false;
    }
    VirtIONetQueue *q = &n->vqs[nc->queue_index];
    return virtio_queue_ready(q->rx_vq) && (vdev->status & VIRTIO_CONFIG_S_DRIVER_OK);
}

// 1 when the queue has room for BUFSIZE bytes, 0 when not.
static int virtio_net_has_buffers(VirtIONetQueue *q, int bufsize)
{
    // Without mergeable buffers a non-empty ring is enough, and a buffer that proves too small is
    // dealt with after the pop. With them the loop always enters, because the bytes of several
    // elements have to be added up.
    while (virtio_queue_empty(q->rx_vq) || q->n->mergeable_rx_bufs) {
        unsigned in_bytes = 0;
        // The answer also names the ring position the check saw.
        int opaque = virtqueue_get_avail_bytes(q->rx_vq, &in_bytes, nullptr, (unsigned)bufsize, 0);
        if (in_bytes >= (unsigned)bufsize) {
            break;
        }
        // Notifications on, then look once more for buffers added meanwhile.
        if (!virtio_queue_enable_notification_and_check(q->rx_vq, opaque)) {
            // Notifications stay on here, so the guest's next buffers lead to
            // virtio_net_handle_rx.
            return 0;
        }
    }
    // There is room, so the guest need not notify the device about further buffers for now.
    virtio_queue_set_notification(q->rx_vq, 0);
    return 1;
}

static const uint8_t vlan_tpid[] = {0x81, 0x00};
static const uint8_t bcast[] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

// 1 to accept the frame (after the peer's header), 0 to drop it.
static int receive_filter(VirtIONet *n, const uint8_t *buf, size_t size)
{
    if (n->promisc) {
        return 1;
    }
    // The caller has already checked size against host_hdr_len, so the subtraction cannot wrap.
    buf += n->host_hdr_len;
    size -= n->host_hdr_len;
    if (size < 14) {
        return 0;
    }
    if (!memcmp(&buf[12], vlan_tpid, 2)) {
        if (size < 16) {
            return 0;
        }
        // The VLAN id is the low 12 bits of the tag. Tag bytes 0x20 0x64 give 0x064, that is 100,
        // which is bit 4 of word 3 in the bitmap. Untagged frames skip this test.
        unsigned vid = ((unsigned)buf[14] << 8 | buf[15]) & 0xfff;
        if (!(n->vlans[vid >> 5] & (1u << (vid & 0x1f)))) {
            return 0;
        }
    }
    // The lowest bit of the first address byte marks a group address. Broadcast carries it too, so
    // it is split off first and depends on nobcast alone.
    if (buf[0] & 1) {
        if (!memcmp(buf, bcast, 6)) {
            return !n->nobcast;
        }
        if (n->nomulti) {
            return 0;
        }
        if (n->allmulti || n->mac_table.multi_overflow) {
            return 1;
        }
        // The table holds unicast addresses below first_multi and multicast ones from there up to
        // in_use.
        for (uint32_t i = n->mac_table.first_multi; i < n->mac_table.in_use; i++) {
            if (!memcmp(buf, &n->mac_table.macs[i * 6], 6)) {
                return 1;
            }
        }
        return 0;
    }
    // Tested first, so nouni also refuses frames sent to the adapter's own address.
    if (n->nouni) {
        return 0;
    }
    if (n->alluni || n->mac_table.uni_overflow) {
        return 1;
    }
    if (!memcmp(buf, n->mac, 6)) {
        return 1;
    }
    for (uint32_t i = 0; i < n->mac_table.first_multi; i++) {
        if (!memcmp(buf, &n->mac_table.macs[i * 6], 6)) {
            return 1;
        }
    }
    return 0;
}

static void receive_header(VirtIONet *n, const struct iovec *iov, int iov_cnt, const uint8_t *buf)
{
    if (n->has_vnet_hdr) {
        // No back end of this system exchanges headers; the peer's header
        // is passed on as it came.
        iov_from_buf(iov, (unsigned)iov_cnt, 0, buf, sizeof(virtio_net_hdr));
    } else {
        // An all-zero header asks the guest for no checksum or segmentation work. It does not
        // cover num_buffers, which is written once the count is known.
        virtio_net_hdr hdr = {};
        iov_from_buf(iov, (unsigned)iov_cnt, 0, &hdr, sizeof(hdr));
    }
}

// Returns size when the frame is finished with, delivered or dropped, 0 when the ring has no room,
// and -1 when the queue cannot receive or an element cannot be used. The caller holds the RCU read
// lock.
static ssize_t virtio_net_receive_rcu(NetClientState *nc, const uint8_t *buf, size_t size)
{
    VirtIONet *n = nic_of(nc);
    VirtIODevice *vdev = VIRTIO_DEVICE(n);
    VirtQueueElement *elems[VIRTIO_NET_QUEUE_MAX_SIZE];
    size_t lens[VIRTIO_NET_QUEUE_MAX_SIZE];
    struct iovec mhdr_sg[VIRTIO_QUEUE_MAX];
    unsigned mhdr_cnt = 0;
    size_t offset = 0, guest_offset;
    size_t i, j;
    ssize_t err;
    VirtioNetHashInfo hash = {};

    if (n->rss_data.enabled && n->rss_data.enabled_software_rss && n->curr_queue_pairs) {
        int index = virtio_net_process_rss(n, nc, buf, size, &hash);
        if (index >= 0) {
            // Table entries are checked against max_queue_pairs, not the current count, hence the
            // modulo: entry 5 with 4 active pairs goes to pair 1. A negative index keeps the
            // arriving queue, though the hash is still filled in.
            nc = zuvo_get_subqueue(n->nic, index % n->curr_queue_pairs);
        }
    }
    if (!virtio_net_can_receive(nc)) {
        return -1;
    }
    VirtIONetQueue *q = &n->vqs[nc->queue_index];
    if (size < n->host_hdr_len) {
        // A frame shorter than the peer's own header cannot come from it.
        return (ssize_t)size;
    }
    // The guest's header replaces the peer's. A 1514-byte frame with no peer header and a 12-byte
    // guest header needs 1526 bytes.
    if (!virtio_net_has_buffers(q, (int)(size + n->guest_hdr_len - n->host_hdr_len))) {
        return 0;
    }
    if (!receive_filter(n, buf, size)) {
        return (ssize_t)size;
    }
    if (size == 0) {
        // Never reached: the network core drops empty frames before delivery.
        virtqueue_flush(q->rx_vq, 0);
        virtio_notify(vdev, q->rx_vq);
        return 0;
    }

    offset = i = 0;
    while (offset < size) {
        VirtQueueElement *elem;
        size_t len, total = 0;
        elem = static_cast<VirtQueueElement *>(virtqueue_pop(q->rx_vq, sizeof(VirtQueueElement)));
        if (!elem) {
            // An empty ring at the first element just ends the attempt. Later on it contradicts
            // the room check, so it is a device error.
            if (i) {
                virtio_error(vdev,
                             "virtio-net unexpected empty queue: i %zd mergeable %d offset %zd, "
                             "size %zd, guest hdr len %zd, host hdr len %zd guest features "
                             "0x%016llx%016llx",
                             i, n->mergeable_rx_bufs, offset, size, n->guest_hdr_len,
                             n->host_hdr_len, (unsigned long long)vdev->guest_features_ex[1],
                             (unsigned long long)vdev->guest_features_ex[0]);
            }
            err = -1;
            goto err;
        }
        if (elem->in_num < 1) {
            virtio_error(vdev, "virtio-net receive queue contains no in buffers");
            // This element is not in elems yet, so the cleanup at the end would miss it.
            virtqueue_detach_element(q->rx_vq, elem, 0);
            virtqueue_element_free(elem);
            err = -1;
            goto err;
        }
        const struct iovec *sg = elem->in_sg;
        if (i == 0) {
            assert(offset == 0);
            // The place of num_buffers is remembered now, because the number of elements is known
            // only after the loop.
            if (n->mergeable_rx_bufs) {
                // num_buffers follows the 10-byte header.
                mhdr_cnt = iov_copy(mhdr_sg, ARRAY_SIZE(mhdr_sg), sg, elem->in_num,
                                    sizeof(virtio_net_hdr), sizeof(uint16_t));
            }
            receive_header(n, sg, (int)elem->in_num, buf);
            if (n->rss_data.populate_hash) {
                // hash_value and hash_report after num_buffers
                uint8_t fields[6];
                memcpy(fields, &hash.value, 4);
                memcpy(fields + 4, &hash.report, 2);
                iov_from_buf(sg, elem->in_num, 12, fields, sizeof(fields));
            }
            offset = n->host_hdr_len;
            total += n->guest_hdr_len;
            guest_offset = n->guest_hdr_len;
        } else {
            guest_offset = 0;
        }
        // Copy as much of the frame as fits into this element.
        len = iov_from_buf_full(sg, elem->in_num, guest_offset, buf + offset, size - offset);
        // With 3000 bytes, no peer header, a 12-byte guest header and 1536-byte elements, the
        // first element takes 1524 bytes of frame and the second 1476, so the lengths are 1536 and
        // 1476.
        total += len;
        offset += len;
        if (!n->mergeable_rx_bufs && offset < size) {
            // Too small a buffer: the guest keeps it and the frame is dropped.
            virtqueue_unpop(q->rx_vq, elem, (unsigned)total);
            virtqueue_element_free(elem);
            err = (ssize_t)size;
            goto err;
        }
        elems[i] = elem;
        lens[i] = total;
        i++;
        // Stops before the next pass would write past the end of elems and lens.
        if (offset < size && i == VIRTIO_NET_QUEUE_MAX_SIZE) {
            virtio_error(vdev, "virtio-net unexpected long buffer chain");
            err = (ssize_t)size;
            goto err;
        }
    }

    if (mhdr_cnt) {
        uint8_t nb[2];
        virtio_net_stw(vdev, nb, (uint16_t)i);
        iov_from_buf(mhdr_sg, mhdr_cnt, 0, nb, sizeof(nb));
    }
    // Filling only records the used elements. The single flush afterwards publishes all of them
    // together, so the guest never sees part of a merged frame.
    for (j = 0; j < i; j++) {
        virtqueue_fill(q->rx_vq, elems[j], (unsigned)lens[j], (unsigned)j);
        virtqueue_element_free(elems[j]);
    }
    virtqueue_flush(q->rx_vq, (unsigned)i);
    virtio_notify(vdev, q->rx_vq);
    return (ssize_t)size;

err:
    // Nothing has been filled when control gets here, so the elements are released without being
    // reported to the guest as used.
    for (j = 0; j < i; j++) {
        virtqueue_detach_element(q->rx_vq, elems[j], (unsigned)lens[j]);
        virtqueue_element_free(elems[j]);
    }
    return err;
}

ssize_t virtio_net_do_receive(NetClientState *nc, const uint8_t *buf, size_t size)
{
    // Held until the function returns, which covers every access to guest memory in the receive
    // path.
    RCU_READ_LOCK_GUARD();
    return virtio_net_receive_rcu(nc, buf, size);
}
