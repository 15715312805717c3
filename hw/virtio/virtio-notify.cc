// How kicks reach a queue's handler (directly, or through the queue's host
// notifier on the main loop or in an I/O thread), how interrupts travel
// through guest notifiers, starting and stopping host notifiers, and the
// bottom halves guarded against re-entering their transport's registers.
#include "util/osdep.h"
#include "hw/virtio/virtio.h"
#include "hw/virtio/virtio-bus.h"
#include "util/main-loop.h"
#include "util/aio.h"
#include "util/thread-pool.h"
#include "trace/trace-hw_virtio.h"

static void virtio_set_started_by_kick(VirtIODevice *vdev)
{
    vdev->start_on_kick = false;
    if (vdev->use_started) {
        vdev->started = true;
    }
}

// A legacy driver's first kick starts the device.
static void virtio_queue_call_handler(VirtIODevice *vdev, VirtQueue *vq)
{
    vq->handle_output(vdev, vq);
    if (unlikely(vdev->start_on_kick)) {
        virtio_set_started_by_kick(vdev);
    }
}

static void virtio_queue_run_handler(VirtIODevice *vdev, VirtQueue *vq)
{
    if (unlikely(vdev->broken)) {
        return;
    }
    trace_virtio_queue_notify(vdev, (int)(vq - vdev->vq), vq);
    virtio_queue_call_handler(vdev, vq);
}

static void virtio_queue_notify_vq(VirtQueue *vq)
{
    if (vq->vring.desc && vq->handle_output) {
        virtio_queue_run_handler(vq->vdev, vq);
    }
}

// A kick by a vCPU's device access for a queue that the main loop serves:
// through the host notifier, the loop's thread would wake, wait for the BZL
// the vCPU holds, and serve the queue while the guest idles for the
// interrupt.  The access holds the BZL the loop's handler runs under, so
// it serves the queue itself, as a device without host notifiers does; the
// reads done on the spot then complete when the access ends, and the guest
// only sees its interrupt come sooner.  Under record/replay or instruction
// counting no such access is open, so kicks keep the loop's path there.
static bool virtio_queue_kick_served_here(VirtQueue *vq)
{
    return vq->host_notifier_ctx == zuvo_get_aio_context() && thread_pool_device_access_is_open();
}

void virtio_queue_notify(VirtIODevice *vdev, int n)
{
    VirtQueue *vq = &vdev->vq[n];
    if (unlikely(!vq->vring.desc || vdev->broken)) {
        return;
    }
    trace_virtio_queue_notify(vdev, (int)(vq - vdev->vq), vq);
    if (vq->host_notifier_enabled) {
        if (virtio_queue_kick_served_here(vq)) {
            if (vq->handle_output) {
                virtio_queue_call_handler(vdev, vq);
            }
        } else {
            event_notifier_set(&vq->host_notifier);
        }
    } else if (vq->handle_output) {
        virtio_queue_call_handler(vdev, vq);
    }
}

void virtio_queue_host_notifier_read(EventNotifier *n)
{
    VirtQueue *vq = container_of(n, VirtQueue, host_notifier);
    if (event_notifier_test_and_clear(n)) {
        virtio_queue_notify_vq(vq);
    }
}

EventNotifier *virtio_queue_get_host_notifier(VirtQueue *vq)
{
    return &vq->host_notifier;
}

void virtio_queue_set_host_notifier_enabled(VirtQueue *vq, bool enabled)
{
    vq->host_notifier_enabled = enabled;
}

int virtio_queue_set_host_notifier_mr(VirtIODevice *vdev, int n, MemoryRegion *mr, bool assign)
{
    BusState *qbus = zdev_get_parent_bus(DEVICE(vdev));
    VirtioBusClass *k = VIRTIO_BUS_GET_CLASS(qbus);
    if (k->set_host_notifier_mr) {
        return k->set_host_notifier_mr(qbus->parent, n, mr, assign);
    }
    return -1;
}

// Busy-polling handlers: registered, but event-loop contexts here never poll.
static bool virtio_queue_host_notifier_aio_poll(void *opaque)
{
    auto *n = static_cast<EventNotifier *>(opaque);
    VirtQueue *vq = container_of(n, VirtQueue, host_notifier);
    return vq->vring.desc && !virtio_queue_empty(vq);
}

static void virtio_queue_host_notifier_aio_poll_ready(EventNotifier *n)
{
    virtio_queue_notify_vq(container_of(n, VirtQueue, host_notifier));
}

static void virtio_queue_host_notifier_aio_poll_begin(EventNotifier *n)
{
    virtio_queue_set_notification(container_of(n, VirtQueue, host_notifier), 0);
}

static void virtio_queue_host_notifier_aio_poll_end(EventNotifier *n)
{
    virtio_queue_set_notification(container_of(n, VirtQueue, host_notifier), 1);
}

void virtio_queue_aio_attach_host_notifier(VirtQueue *vq, AioContext *ctx)
{
    if (!virtio_queue_get_notification(vq)) {
        virtio_queue_set_notification(vq, 1);
    }
    aio_set_event_notifier(ctx, &vq->host_notifier, virtio_queue_host_notifier_read,
                           virtio_queue_host_notifier_aio_poll,
                           virtio_queue_host_notifier_aio_poll_ready);
    aio_set_event_notifier_poll(ctx, &vq->host_notifier, virtio_queue_host_notifier_aio_poll_begin,
                                virtio_queue_host_notifier_aio_poll_end);
    vq->host_notifier_ctx = ctx;
    // Requests queued while the queue was detached.
    event_notifier_set(&vq->host_notifier);
}

void virtio_queue_aio_attach_host_notifier_no_poll(VirtQueue *vq, AioContext *ctx)
{
    if (!virtio_queue_get_notification(vq)) {
        virtio_queue_set_notification(vq, 1);
    }
    aio_set_event_notifier(ctx, &vq->host_notifier, virtio_queue_host_notifier_read, nullptr,
                           nullptr);
    vq->host_notifier_ctx = ctx;
    event_notifier_set(&vq->host_notifier);
}

void virtio_queue_aio_detach_host_notifier(VirtQueue *vq, AioContext *ctx)
{
    aio_set_event_notifier(ctx, &vq->host_notifier, nullptr, nullptr, nullptr);
    if (vq->host_notifier_ctx == ctx) {
        vq->host_notifier_ctx = nullptr;
    }
}

void virtio_queue_guest_notifier_read(EventNotifier *n)
{
    VirtQueue *vq = container_of(n, VirtQueue, guest_notifier);
    if (event_notifier_test_and_clear(n)) {
        virtio_irq(vq);
    }
}

void virtio_config_guest_notifier_read(EventNotifier *n)
{
    VirtIODevice *vdev = container_of(n, VirtIODevice, config_notifier);
    if (event_notifier_test_and_clear(n)) {
        virtio_notify_config(vdev);
    }
}

int virtio_set_guest_notifier(VirtIODevice *vdev, int n, bool assign, bool with_irqfd)
{
    EventNotifier *notifier;
    EventNotifierHandler *read_fn;
    if (n == -1) {
        notifier = &vdev->config_notifier;
        read_fn = virtio_config_guest_notifier_read;
    } else {
        notifier = &vdev->vq[n].guest_notifier;
        read_fn = virtio_queue_guest_notifier_read;
    }
    if (assign) {
        int r = event_notifier_init(notifier, 0);
        if (r < 0) {
            return r;
        }
        event_notifier_set_handler(notifier, with_irqfd ? nullptr : read_fn);
        return 0;
    }
    event_notifier_set_handler(notifier, nullptr);
    // A notification that is still pending is delivered once.
    read_fn(notifier);
    event_notifier_cleanup(notifier);
    return 0;
}

EventNotifier *virtio_queue_get_guest_notifier(VirtQueue *vq)
{
    return &vq->guest_notifier;
}

EventNotifier *virtio_config_get_guest_notifier(VirtIODevice *vdev)
{
    return &vdev->config_notifier;
}

static VirtioBusState *virtio_vdev_virtio_bus(VirtIODevice *vdev)
{
    return VIRTIO_BUS(zdev_get_parent_bus(DEVICE(vdev)));
}

int virtio_device_start_ioeventfd_impl(VirtIODevice *vdev)
{
    VirtioBusState *qbus = virtio_vdev_virtio_bus(vdev);
    int n, r = 0;

    memory_region_transaction_begin();
    for (n = 0; n < VIRTIO_QUEUE_MAX; n++) {
        VirtQueue *vq = &vdev->vq[n];
        if (!virtio_queue_get_num(vdev, n)) {
            continue;
        }
        r = virtio_bus_set_host_notifier(qbus, n, true);
        if (r < 0) {
            break;
        }
        event_notifier_set_handler(&vq->host_notifier, virtio_queue_host_notifier_read);
    }
    if (r < 0) {
        int failed = n;
        while (--n >= 0) {
            if (!virtio_queue_get_num(vdev, n)) {
                continue;
            }
            event_notifier_set_handler(&vdev->vq[n].host_notifier, nullptr);
            int undo = virtio_bus_set_host_notifier(qbus, n, false);
            assert(undo >= 0);
        }
        memory_region_transaction_commit();
        while (--failed >= 0) {
            if (virtio_queue_get_num(vdev, failed)) {
                virtio_bus_cleanup_host_notifier(qbus, failed);
            }
        }
        return r;
    }
    // Requests already in the rings start being processed.
    for (n = 0; n < VIRTIO_QUEUE_MAX; n++) {
        if (virtio_queue_get_num(vdev, n)) {
            event_notifier_set(&vdev->vq[n].host_notifier);
        }
    }
    memory_region_transaction_commit();
    return 0;
}

void virtio_device_stop_ioeventfd_impl(VirtIODevice *vdev)
{
    VirtioBusState *qbus = virtio_vdev_virtio_bus(vdev);
    memory_region_transaction_begin();
    for (int n = 0; n < VIRTIO_QUEUE_MAX; n++) {
        if (!virtio_queue_get_num(vdev, n)) {
            continue;
        }
        event_notifier_set_handler(&vdev->vq[n].host_notifier, nullptr);
        int r = virtio_bus_set_host_notifier(qbus, n, false);
        assert(r >= 0);
    }
    memory_region_transaction_commit();
    for (int n = 0; n < VIRTIO_QUEUE_MAX; n++) {
        if (virtio_queue_get_num(vdev, n)) {
            virtio_bus_cleanup_host_notifier(qbus, n);
        }
    }
}

int virtio_device_start_ioeventfd(VirtIODevice *vdev)
{
    return virtio_bus_start_ioeventfd(virtio_vdev_virtio_bus(vdev));
}

int virtio_device_grab_ioeventfd(VirtIODevice *vdev)
{
    return virtio_bus_grab_ioeventfd(virtio_vdev_virtio_bus(vdev));
}

void virtio_device_release_ioeventfd(VirtIODevice *vdev)
{
    virtio_bus_release_ioeventfd(virtio_vdev_virtio_bus(vdev));
}

bool virtio_device_ioeventfd_enabled(VirtIODevice *vdev)
{
    return virtio_bus_ioeventfd_enabled(virtio_vdev_virtio_bus(vdev));
}

static MemReentrancyGuard *virtio_transport_guard(DeviceState *dev)
{
    DeviceState *transport = zdev_get_parent_bus(dev)->parent;
    return &transport->mem_reentrancy_guard;
}

ZUVOBH *virtio_bh_new_guarded_full(DeviceState *dev, ZEMUBHFunc *cb, void *opaque, const char *name)
{
    return zuvo_bh_new_full(cb, opaque, name, virtio_transport_guard(dev));
}

ZUVOBH *virtio_bh_io_new_guarded_full(DeviceState *dev, ZEMUBHFunc *cb, void *opaque,
                                      const char *name)
{
    return aio_bh_new_full(iohandler_get_aio_context(), cb, opaque, name,
                           virtio_transport_guard(dev));
}
