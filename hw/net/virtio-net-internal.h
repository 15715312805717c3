// Pieces the virtio network adapter's files share.
#pragma once

#include "hw/virtio/virtio-net.h"
#include "replay/replay.h"

// Fields of the configuration space and the control queue, in the driver's byte order.
uint16_t virtio_net_lduw(VirtIODevice *vdev, const void *p);
void virtio_net_stw(VirtIODevice *vdev, void *p, uint16_t v);

int virtio_net_set_status(VirtIODevice *vdev, uint8_t status);
void virtio_net_set_queue_pairs(VirtIONet *n);
void virtio_net_apply_guest_offloads(VirtIONet *n);

// Receive path.
void virtio_net_handle_rx(VirtIODevice *vdev, VirtQueue *vq);

// Transmit path.
void virtio_net_handle_tx_bh(VirtIODevice *vdev, VirtQueue *vq);
void virtio_net_handle_tx_timer(VirtIODevice *vdev, VirtQueue *vq);
void virtio_net_tx_bh(void *opaque);
void virtio_net_tx_timer(void *opaque);

// Control queue and the receive-filter report.
void virtio_net_handle_ctrl(VirtIODevice *vdev, VirtQueue *vq);
RxFilterInfo *virtio_net_query_rxfilter(NetClientState *nc);
