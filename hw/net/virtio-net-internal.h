// Pieces the virtio network adapter's files share.
#pragma once

#include "hw/virtio/virtio-net.h"
#include "migration/vmstate.h"
#include "replay/replay.h"

// Fields of the configuration space and the control queue, in the driver's byte order.
uint16_t virtio_net_lduw(VirtIODevice *vdev, const void *p);
void virtio_net_stw(VirtIODevice *vdev, void *p, uint16_t v);

int virtio_net_set_status(VirtIODevice *vdev, uint8_t status);
void virtio_net_set_queue_pairs(VirtIONet *n);
void virtio_net_apply_guest_offloads(VirtIONet *n);
// Header lengths from the buffer layout and the negotiated bits.
void virtio_net_set_mrg_rx_bufs(VirtIONet *n, int mergeable, int version_1, int hash_report,
                                int tunnel);

// Saved state: the adapter's section and the device's own description,
// and the step after the device core's load.
extern const VMStateDescription vmstate_virtio_net;
extern const VMStateDescription vmstate_virtio_net_device;
int virtio_net_post_load_virtio(VirtIODevice *vdev);

// Failover: the hide hook and migration notifier are set up at realize
// ("failover=on"), STANDBY acknowledged brings the primary.
void virtio_net_failover_realize(VirtIONet *n);
void virtio_net_failover_unrealize(VirtIONet *n);
void virtio_net_failover_standby(VirtIONet *n);
void virtio_net_failover_class_init(VirtioDeviceClass *vdc);

// Announcements: the timer's callback, the guest's notification, and the
// network core's hook.
void virtio_net_announce_timer(void *opaque);
void virtio_net_announce_notify(VirtIONet *n);
void virtio_net_announce(NetClientState *nc);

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
