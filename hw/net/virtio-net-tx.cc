// The virtio network adapter's transmit path: kicks in bottom-half and
// timer mode, the batched flush, the one element the peer may hold, and
// the header cut to what the peer takes.
#include "util/osdep.h"
#include "virtio-net-internal.h"
#include "util/host-utils.h"
#include "util/iov.h"

static VirtIONetQueue *queue_of(VirtIONet *n, VirtQueue *vq)
{
    return &n->vqs[virtio_get_queue_index(vq) / 2];
}

static void virtio_net_hdr_swap(VirtIODevice *vdev, virtio_net_hdr *hdr)
{
    if (!virtio_access_is_big_endian(vdev)) {
        return;
    }
    hdr->hdr_len = __builtin_bswap16(hdr->hdr_len);
    hdr->gso_size = __builtin_bswap16(hdr->gso_size);
    hdr->csum_start = __builtin_bswap16(hdr->csum_start);
    hdr->csum_offset = __builtin_bswap16(hdr->csum_offset);
}

static void virtio_net_tx_reschedule(VirtIONetQueue *q)
{
    if (q->tx_timer) {
        timer_mod(q->tx_timer, zuvo_clock_get_ns(ZUVO_CLOCK_VIRTUAL) + q->n->tx_timeout);
    } else {
        replay_bh_schedule_event(q->tx_bh);
    }
    q->tx_waiting = 1;
}

static void virtio_net_tx_complete(NetClientState *nc, ssize_t)
{
    VirtIONet *n = static_cast<VirtIONet *>(zuvo_get_nic_opaque(nc));
    VirtIONetQueue *q = &n->vqs[nc->queue_index];
    virtqueue_push_notify(q->tx_vq, q->async_tx.elem, 0);
    g_free(q->async_tx.elem);
    q->async_tx.elem = nullptr;
    virtio_queue_set_notification(q->tx_vq, 1);
    int32_t ret = virtio_net_flush_tx(q);
    if (ret >= n->tx_burst) {
        // More is waiting: keep notifications off and come back later.
        virtio_queue_set_notification(q->tx_vq, 0);
        virtio_net_tx_reschedule(q);
    }
}

int32_t virtio_net_flush_tx(VirtIONetQueue *q)
{
    VirtIONet *n = q->n;
    VirtIODevice *vdev = VIRTIO_DEVICE(n);
    int32_t num_packets = 0;
    int queue_index = virtio_get_queue_index(q->tx_vq) / 2;
    if (!(vdev->status & VIRTIO_CONFIG_S_DRIVER_OK)) {
        return num_packets;
    }
    if (q->async_tx.elem) {
        virtio_queue_set_notification(q->tx_vq, 0);
        return num_packets;
    }
    for (;;) {
        struct iovec sg2[VIRTIO_QUEUE_MAX + 1], sg[VIRTIO_QUEUE_MAX + 1];
        struct iovec *out_sg;
        unsigned out_num;
        virtio_net_hdr vhdr;
        VirtQueueElement *elem =
            static_cast<VirtQueueElement *>(virtqueue_pop(q->tx_vq, sizeof(VirtQueueElement)));
        if (!elem) {
            break;
        }
        out_num = elem->out_num;
        out_sg = elem->out_sg;
        if (out_num < 1) {
            virtio_error(vdev, "virtio-net header not in first element");
            goto detach;
        }
        if (n->needs_vnet_hdr_swap) {
            if (iov_to_buf(out_sg, out_num, 0, &vhdr, sizeof(vhdr)) < sizeof(vhdr)) {
                virtio_error(vdev, "virtio-net header incorrect");
                goto detach;
            }
            virtio_net_hdr_swap(vdev, &vhdr);
            sg2[0].iov_base = &vhdr;
            sg2[0].iov_len = sizeof(vhdr);
            out_num = iov_copy(&sg2[1], VIRTIO_QUEUE_MAX, out_sg, out_num, sizeof(vhdr), -1);
            if (out_num == VIRTIO_QUEUE_MAX) {
                goto drop;
            }
            out_num += 1;
            out_sg = sg2;
        }
        assert(n->host_hdr_len <= n->guest_hdr_len);
        if (n->host_hdr_len != n->guest_hdr_len) {
            if (iov_size(out_sg, out_num) < n->guest_hdr_len) {
                virtio_error(vdev, "virtio-net header is invalid");
                goto detach;
            }
            // Keep the part of the header the peer takes, then the frame.
            unsigned sg_num = iov_copy(sg, ARRAY_SIZE(sg), out_sg, out_num, 0, n->host_hdr_len);
            sg_num += iov_copy(sg + sg_num, ARRAY_SIZE(sg) - sg_num, out_sg, out_num,
                               n->guest_hdr_len, -1);
            out_num = sg_num;
            out_sg = sg;
            if (out_num < 1) {
                virtio_error(vdev, "virtio-net nothing to send");
                goto detach;
            }
        }
        {
            ssize_t ret = zuvo_sendv_packet_async(zuvo_get_subqueue(n->nic, queue_index), out_sg,
                                                  (int)out_num, virtio_net_tx_complete);
            if (ret == 0) {
                virtio_queue_set_notification(q->tx_vq, 0);
                q->async_tx.elem = elem;
                return -EBUSY;
            }
        }
    drop:
        virtqueue_push_notify(q->tx_vq, elem, 0);
        virtqueue_element_free(elem);
        if (++num_packets >= n->tx_burst) {
            break;
        }
        continue;
    detach:
        virtqueue_detach_element(q->tx_vq, elem, 0);
        virtqueue_element_free(elem);
        return -EINVAL;
    }
    return num_packets;
}

void virtio_net_handle_tx_timer(VirtIODevice *vdev, VirtQueue *vq)
{
    VirtIONet *n = VIRTIO_NET(vdev);
    VirtIONetQueue *q = queue_of(n, vq);
    if (!(n->status & VIRTIO_NET_S_LINK_UP)) {
        if (virtqueue_drop_all(vq)) {
            virtio_notify(vdev, vq);
        }
        return;
    }
    if (!vdev->vm_running) {
        q->tx_waiting = 1;
        return;
    }
    if (q->tx_waiting) {
        // Packets are already waiting: send them now.
        timer_del(q->tx_timer);
        virtio_net_tx_timer(q);
    } else {
        timer_mod(q->tx_timer, zuvo_clock_get_ns(ZUVO_CLOCK_VIRTUAL) + n->tx_timeout);
        q->tx_waiting = 1;
        virtio_queue_set_notification(vq, 0);
    }
}

void virtio_net_handle_tx_bh(VirtIODevice *vdev, VirtQueue *vq)
{
    VirtIONet *n = VIRTIO_NET(vdev);
    VirtIONetQueue *q = queue_of(n, vq);
    if (!(n->status & VIRTIO_NET_S_LINK_UP)) {
        if (virtqueue_drop_all(vq)) {
            virtio_notify(vdev, vq);
        }
        return;
    }
    if (q->tx_waiting) {
        return;
    }
    q->tx_waiting = 1;
    if (!vdev->vm_running) {
        // The flush runs when the machine resumes.
        return;
    }
    virtio_queue_set_notification(vq, 0);
    replay_bh_schedule_event(q->tx_bh);
}

// The deferred flush of both modes.
static void virtio_net_tx_run(VirtIONetQueue *q)
{
    VirtIONet *n = q->n;
    VirtIODevice *vdev = VIRTIO_DEVICE(n);
    if (!vdev->vm_running) {
        assert(q->tx_waiting);
        return;
    }
    q->tx_waiting = 0;
    if (!(vdev->status & VIRTIO_CONFIG_S_DRIVER_OK)) {
        return;
    }
    int32_t ret = virtio_net_flush_tx(q);
    if (ret == -EBUSY || ret == -EINVAL) {
        return;
    }
    if (ret >= n->tx_burst) {
        virtio_net_tx_reschedule(q);
        return;
    }
    // The queue looked empty: re-check once with notifications on to close the race.
    virtio_queue_set_notification(q->tx_vq, 1);
    ret = virtio_net_flush_tx(q);
    if (ret > 0) {
        virtio_queue_set_notification(q->tx_vq, 0);
        virtio_net_tx_reschedule(q);
    }
}

void virtio_net_tx_timer(void *opaque)
{
    virtio_net_tx_run(static_cast<VirtIONetQueue *>(opaque));
}

void virtio_net_tx_bh(void *opaque)
{
    virtio_net_tx_run(static_cast<VirtIONetQueue *>(opaque));
}
