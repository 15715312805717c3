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

// Receive path; its entry behind coalescing.
void virtio_net_handle_rx(VirtIODevice *vdev, VirtQueue *vq);
ssize_t virtio_net_do_receive(NetClientState *nc, const uint8_t *buf, size_t size);

// Receive-side scaling: the configuration commands (the pair count to use,
// 0 on an error), making a configuration take effect, and the queue index
// for a frame (-1 to stay) with the hash and report for its header.
typedef struct VirtioNetHashInfo {
    uint32_t value = 0;
    uint16_t report = 0;
} VirtioNetHashInfo;
uint16_t virtio_net_handle_rss(VirtIONet *n, struct iovec *iov, unsigned cnt, bool do_rss);
void virtio_net_commit_rss_config(VirtIONet *n);
void virtio_net_disable_rss(VirtIONet *n);
int virtio_net_process_rss(VirtIONet *n, NetClientState *nc, const uint8_t *buf, size_t size,
                           VirtioNetHashInfo *info);

// Coalescing: freeing the chains at unrealize.
void virtio_net_rsc_cleanup(VirtIONet *n);

// Transmit path.
void virtio_net_handle_tx_bh(VirtIODevice *vdev, VirtQueue *vq);
void virtio_net_handle_tx_timer(VirtIODevice *vdev, VirtQueue *vq);
void virtio_net_tx_bh(void *opaque);
void virtio_net_tx_timer(void *opaque);

// Control queue and the receive-filter report.
void virtio_net_handle_ctrl(VirtIODevice *vdev, VirtQueue *vq);
RxFilterInfo *virtio_net_query_rxfilter(NetClientState *nc);
