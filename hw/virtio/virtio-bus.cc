// "virtio-bus": the plug protocol, the configuration-space accessors used
// by the transport's register handlers (bounded in 64 bits, so an offset
// near the top of the 32-bit range cannot wrap into the buffer), the
// host-notifier start/stop/grab/release machine and the distribution of a
// device's queues over I/O threads.
#include "util/osdep.h"
#include "hw/virtio/virtio-bus.h"
#include "system/address-spaces.h"
#include "exec/cpu-common.h"
#include "backends/iothread.h"
#include "util/error.h"
#include "util/error-report.h"
#include "util/module.h"
#include "util/bitmap.h"
#include "zapi/zapi-types-virtio.h"

// Sits between a virtio device and the transport that carries it, routing calls through hooks in
// the bus class or the device class and finding the transport as the bus's parent. Plugging
// settles the feature bits first and the DMA address space after them. The fields
// ioeventfd_started and ioeventfd_grabbed together say who runs the queue notifiers, so start,
// stop, grab and release form one state machine. Config accesses share the vdev->config buffer,
// which the device refreshes before a read and is handed after a write. An I/O-thread mapping is
// validated whole before it is applied, and its cleanup drops the references that applying took.
void virtio_bus_device_plugged(VirtIODevice *vdev, Error **errp)
{
    DeviceState *zdev = DEVICE(vdev);
    BusState *qbus = zdev_get_parent_bus(zdev);
    VirtioBusClass *klass = VIRTIO_BUS_GET_CLASS(qbus);
    VirtioDeviceClass *vdc = VIRTIO_DEVICE_GET_CLASS(vdev);
    // Sampled before the device's feature callback runs, because that callback may drop the bit;
    // the later sample is compared with this one.
    bool has_iommu = virtio_host_has_feature(vdev, VIRTIO_F_IOMMU_PLATFORM);
    Error *local_err = nullptr;

    // Runs ahead of the feature callback, so whatever the transport changes in the host features
    // here is still seen by the device.
    if (klass->pre_plugged) {
        klass->pre_plugged(qbus->parent, &local_err);
        if (local_err) {
            error_propagate(errp, local_err);
            return;
        }
    }
    // The extended callback edits the feature array in place. The plain one takes and returns a
    // single value, so the array's second word is cleared to leave no stale bits there.
    if (vdc->get_features_ex) {
        vdc->get_features_ex(vdev, vdev->host_features_ex, &local_err);
    } else {
        assert(vdc->get_features != nullptr);
        vdev->host_features = vdc->get_features(vdev, vdev->host_features, &local_err);
        vdev->host_features_ex[1] = 0;
    }
    if (local_err) {
        error_propagate(errp, local_err);
        return;
    }
    // Comes after the feature callback, so the transport sees the set the device agreed to.
    if (klass->device_plugged) {
        klass->device_plugged(qbus->parent, &local_err);
        if (local_err) {
            error_propagate(errp, local_err);
            return;
        }
    }
    // The default, kept when the IOMMU feature was not requested or the transport has no
    // get_dma_as hook.
    vdev->dma_as = &address_space_memory;
    if (has_iommu) {
        // False here means that the device's callback removed a bit that was set on entry. It has
        // to be read before the next line puts the bit back.
        bool vdev_has_iommu = virtio_host_has_feature(vdev, VIRTIO_F_IOMMU_PLATFORM);
        virtio_features_set(vdev->host_features_ex, VIRTIO_F_IOMMU_PLATFORM);
        if (klass->get_dma_as) {
            vdev->dma_as = klass->get_dma_as(qbus->parent);
            // A device that dropped the bit is accepted only if the transport's address space is
            // plain system memory, where no translation is needed. With any other space plugging
            // fails.
            if (!vdev_has_iommu && vdev->dma_as != &address_space_memory) {
                error_setg(errp, "iommu_platform=true is not supported by the device");
                return;
            }
        }
    }
}

void virtio_bus_device_unplugged(VirtIODevice *vdev)
{
    BusState *qbus = zdev_get_parent_bus(DEVICE(vdev));
    VirtioBusClass *klass = VIRTIO_BUS_GET_CLASS(qbus);
    if (klass->device_unplugged) {
        klass->device_unplugged(qbus->parent);
    }
}

// Notifiers are stopped before the device is reset, so that they are not left running over queues
// being cleared. If they are grabbed at that moment, stopping just clears the started flag, and
// the later release then restarts nothing. The bus may have no device.
void virtio_bus_reset(VirtioBusState *bus)
{
    VirtIODevice *vdev = virtio_bus_get_device(bus);
    if (bus->ioeventfd_started) {
        virtio_bus_stop_ioeventfd(bus);
    }
    if (vdev) {
        virtio_reset(vdev);
    }
}

// For callers that require a plugged device: an empty bus trips the assertion instead of handing
// back null.
static VirtIODevice *virtio_bus_plugged_device(VirtioBusState *bus)
{
    VirtIODevice *vdev = virtio_bus_get_device(bus);
    assert(vdev != nullptr);
    return vdev;
}

uint16_t virtio_bus_get_vdev_id(VirtioBusState *bus)
{
    return virtio_bus_plugged_device(bus)->device_id;
}

size_t virtio_bus_get_vdev_config_len(VirtioBusState *bus)
{
    return virtio_bus_plugged_device(bus)->config_len;
}

// A device class without the hook reports no bad features, that is 0.
uint64_t virtio_bus_get_vdev_bad_features(VirtioBusState *bus)
{
    VirtIODevice *vdev = virtio_bus_plugged_device(bus);
    VirtioDeviceClass *k = VIRTIO_DEVICE_GET_CLASS(vdev);
    return k->bad_features ? k->bad_features(vdev) : 0;
}

// Without a get_config hook the caller's buffer is left as it was.
void virtio_bus_get_vdev_config(VirtioBusState *bus, uint8_t *config)
{
    VirtIODevice *vdev = virtio_bus_plugged_device(bus);
    VirtioDeviceClass *k = VIRTIO_DEVICE_GET_CLASS(vdev);
    if (k->get_config) {
        k->get_config(vdev, config);
    }
}

void virtio_bus_set_vdev_config(VirtioBusState *bus, uint8_t *config)
{
    VirtIODevice *vdev = virtio_bus_plugged_device(bus);
    VirtioDeviceClass *k = VIRTIO_DEVICE_GET_CLASS(vdev);
    if (k->set_config) {
        k->set_config(vdev, config);
    }
}

// ---- Host notifiers -----------------------------------------------------------------------

static DeviceState *virtio_bus_transport(VirtioBusState *bus)
{
    return BUS(bus)->parent;
}

bool virtio_bus_ioeventfd_enabled(VirtioBusState *bus)
{
    // The transport must both implement assignment and report it as enabled; a missing hook counts
    // as disabled.
    VirtioBusClass *k = VIRTIO_BUS_GET_CLASS(bus);
    return k->ioeventfd_assign && k->ioeventfd_enabled &&
           k->ioeventfd_enabled(virtio_bus_transport(bus));
}

// Returns 0 when started or already running, -ENOSYS when the transport does not offer ioeventfd,
// or the device's negative error.
int virtio_bus_start_ioeventfd(VirtioBusState *bus)
{
    if (!virtio_bus_ioeventfd_enabled(bus)) {
        return -ENOSYS;
    }
    if (bus->ioeventfd_started) {
        return 0;
    }
    // While someone holds a grab the device hook is skipped and only the flag below is set; the
    // last release then does the real start.
    if (!bus->ioeventfd_grabbed) {
        VirtIODevice *vdev = virtio_bus_get_device(bus);
        VirtioDeviceClass *vdc = VIRTIO_DEVICE_GET_CLASS(vdev);
        int r = vdc->start_ioeventfd(vdev);
        if (r < 0) {
            error_report("%s: failed. Fallback to userspace (slower).",
                         "virtio_bus_start_ioeventfd");
            return r;
        }
    }
    // Set only after the device hook succeeded, so a failed start leaves the state stopped and can
    // be retried.
    bus->ioeventfd_started = true;
    return 0;
}

void virtio_bus_stop_ioeventfd(VirtioBusState *bus)
{
    if (!bus->ioeventfd_started) {
        return;
    }
    // Under a grab the device's own notifiers are already stopped, so clearing the flag is enough;
    // it cancels the restart at the last release.
    if (!bus->ioeventfd_grabbed) {
        VirtIODevice *vdev = virtio_bus_get_device(bus);
        VIRTIO_DEVICE_GET_CLASS(vdev)->stop_ioeventfd(vdev);
    }
    bus->ioeventfd_started = false;
}

// Grabs nest. Starting from a running bus, two grabs stop the device once and leave the count at
// 2; the first release lowers it to 1 and the second to 0, which restarts the device.
int virtio_bus_grab_ioeventfd(VirtioBusState *bus)
{
    VirtioBusClass *k = VIRTIO_BUS_GET_CLASS(bus);
    if (!k->ioeventfd_assign) {
        return -ENOSYS;
    }
    // Must come before the count is raised: the stop function skips the device hook once the count
    // is nonzero.
    if (bus->ioeventfd_grabbed == 0 && bus->ioeventfd_started) {
        virtio_bus_stop_ioeventfd(bus);
        // The last release starts it again.
        bus->ioeventfd_started = true;
    }
    bus->ioeventfd_grabbed++;
    return 0;
}

void virtio_bus_release_ioeventfd(VirtioBusState *bus)
{
    assert(bus->ioeventfd_grabbed != 0);
    // The count drops first, so that the start below sees no grab and calls the device hook.
    if (--bus->ioeventfd_grabbed == 0 && bus->ioeventfd_started) {
        // The flag only recorded a wanted restart. Left set, it would make the start function
        // return early without starting anything.
        bus->ioeventfd_started = false;
        (void)virtio_bus_start_ioeventfd(bus);
    }
}

// Sets up or detaches the notifier of queue N. Detaching does not close the notifier;
// virtio_bus_cleanup_host_notifier does that as a separate step.
int virtio_bus_set_host_notifier(VirtioBusState *bus, int n, bool assign)
{
    VirtIODevice *vdev = virtio_bus_get_device(bus);
    VirtioBusClass *k = VIRTIO_BUS_GET_CLASS(bus);
    DeviceState *proxy = virtio_bus_transport(bus);
    VirtQueue *vq = virtio_get_queue(vdev, n);
    EventNotifier *notifier = virtio_queue_get_host_notifier(vq);

    if (!k->ioeventfd_assign) {
        return -ENOSYS;
    }
    if (assign) {
        // The initial value 1 makes the notifier signalled from the start, so a handler attached
        // later runs once and notices buffers queued before it was attached.
        int r = event_notifier_init(notifier, 1);
        if (r < 0) {
            error_report("%s: unable to init event notifier: %s (%d)",
                         "virtio_bus_set_host_notifier", strerror(-r), r);
            return r;
        }
        r = k->ioeventfd_assign(proxy, notifier, n, true);
        if (r < 0) {
            error_report("%s: unable to assign ioeventfd: %d", "virtio_bus_set_host_notifier", r);
            // The notifier was already initialised, so it is released here; the queue's enabled
            // state stays unchanged on this path.
            virtio_bus_cleanup_host_notifier(bus, n);
            return r;
        }
    } else {
        k->ioeventfd_assign(proxy, notifier, n, false);
    }
    virtio_queue_set_host_notifier_enabled(vq, assign);
    return 0;
}

// Call it after the notifier has been detached from the transport; a kick arriving between the
// read and the cleanup would be lost.
void virtio_bus_cleanup_host_notifier(VirtioBusState *bus, int n)
{
    VirtIODevice *vdev = virtio_bus_get_device(bus);
    VirtQueue *vq = virtio_get_queue(vdev, n);
    EventNotifier *notifier = virtio_queue_get_host_notifier(vq);
    // A kick still pending is handled before the notifier goes.
    virtio_queue_host_notifier_read(notifier);
    event_notifier_cleanup(notifier);
}

bool virtio_bus_device_iommu_enabled(VirtIODevice *vdev)
{
    BusState *qbus = zdev_get_parent_bus(DEVICE(vdev));
    VirtioBusClass *klass = VIRTIO_BUS_GET_CLASS(qbus);
    // A transport without the hook counts as having no IOMMU enabled.
    return klass->iommu_enabled ? klass->iommu_enabled(qbus->parent) : false;
}

// ---- Configuration accessors ------------------------------------------------------------

static bool virtio_config_in_range(VirtIODevice *vdev, uint32_t addr, unsigned width)
{
    // With a config_len of 60, a 4-byte access at 56 ends at 60 and passes, while one at 57 fails.
    // At 0xFFFFFFFE a 32-bit sum would be 2 and pass; the 64-bit sum is 0x100000002 and is
    // refused.
    return (uint64_t)addr + width <= vdev->config_len;
}

static bool virtio_config_read_prepare(VirtIODevice *vdev, uint32_t addr, unsigned width)
{
    // Checked before the hook, so an access out of range does not call into the device at all.
    if (!virtio_config_in_range(vdev, addr, width)) {
        return false;
    }
    VirtioDeviceClass *k = VIRTIO_DEVICE_GET_CLASS(vdev);
    if (k->get_config) {
        k->get_config(vdev, static_cast<uint8_t *>(vdev->config));
    }
    return true;
}

static void virtio_config_write_finish(VirtIODevice *vdev)
{
    // The device gets the whole buffer, not the offset or width of the write.
    VirtioDeviceClass *k = VIRTIO_DEVICE_GET_CLASS(vdev);
    if (k->set_config) {
        k->set_config(vdev, static_cast<uint8_t *>(vdev->config));
    }
}

// Reads WIDTH bytes at ADDR in the given order; all ones out of range.
static uint32_t virtio_config_read(VirtIODevice *vdev, uint32_t addr, unsigned width, bool big)
{
    if (!virtio_config_read_prepare(vdev, addr, width)) {
        // All 32 bits are set whatever the width, so a failed one-byte read gives 0xFFFFFFFF, not
        // 0xFF.
        return UINT32_MAX;
    }
    const uint8_t *p = static_cast<uint8_t *>(vdev->config) + addr;
    uint32_t v = 0;
    for (unsigned i = 0; i < width; i++) {
        // For the bytes 0x12 0x34 and width 2, big order shifts them by 8 and 0, giving 0x1234;
        // little order shifts by 0 and 8, giving 0x3412.
        unsigned shift = big ? 8 * (width - 1 - i) : 8 * i;
        v |= (uint32_t)p[i] << shift;
    }
    return v;
}

static void virtio_config_write(VirtIODevice *vdev, uint32_t addr, uint32_t data, unsigned width,
                                bool big)
{
    // A write out of range is dropped silently, and set_config is not called.
    if (!virtio_config_in_range(vdev, addr, width)) {
        return;
    }
    uint8_t *p = static_cast<uint8_t *>(vdev->config) + addr;
    for (unsigned i = 0; i < width; i++) {
        unsigned shift = big ? 8 * (width - 1 - i) : 8 * i;
        // The cast keeps the low byte, so bits of DATA above WIDTH bytes are ignored.
        p[i] = (uint8_t)(data >> shift);
    }
    virtio_config_write_finish(vdev);
}

uint32_t virtio_config_readb(VirtIODevice *vdev, uint32_t addr)
{
    return virtio_config_read(vdev, addr, 1, false);
}
// This family uses the target's byte order for 2- and 4-byte accesses; for single bytes the order
// makes no difference.
uint32_t virtio_config_readw(VirtIODevice *vdev, uint32_t addr)
{
    return virtio_config_read(vdev, addr, 2, target_big_endian());
}
uint32_t virtio_config_readl(VirtIODevice *vdev, uint32_t addr)
{
    return virtio_config_read(vdev, addr, 4, target_big_endian());
}
void virtio_config_writeb(VirtIODevice *vdev, uint32_t addr, uint32_t data)
{
    virtio_config_write(vdev, addr, data, 1, false);
}
void virtio_config_writew(VirtIODevice *vdev, uint32_t addr, uint32_t data)
{
    virtio_config_write(vdev, addr, data, 2, target_big_endian());
}
void virtio_config_writel(VirtIODevice *vdev, uint32_t addr, uint32_t data)
{
    virtio_config_write(vdev, addr, data, 4, target_big_endian());
}
// The modern family is little-endian on every target, unlike the accessors above.
uint32_t virtio_config_modern_readb(VirtIODevice *vdev, uint32_t addr)
{
    return virtio_config_read(vdev, addr, 1, false);
}
uint32_t virtio_config_modern_readw(VirtIODevice *vdev, uint32_t addr)
{
    return virtio_config_read(vdev, addr, 2, false);
}
uint32_t virtio_config_modern_readl(VirtIODevice *vdev, uint32_t addr)
{
    return virtio_config_read(vdev, addr, 4, false);
}
void virtio_config_modern_writeb(VirtIODevice *vdev, uint32_t addr, uint32_t data)
{
    virtio_config_write(vdev, addr, data, 1, false);
}
void virtio_config_modern_writew(VirtIODevice *vdev, uint32_t addr, uint32_t data)
{
    virtio_config_write(vdev, addr, data, 2, false);
}
void virtio_config_modern_writel(VirtIODevice *vdev, uint32_t addr, uint32_t data)
{
    virtio_config_write(vdev, addr, data, 4, false);
}

// ---- I/O-thread mapping -----------------------------------------------------------------

static bool iothread_vq_mapping_validate(IOThreadVirtQueueMappingList *list, uint16_t num_queues,
                                         Error **errp)
{
    // One bit per queue, set once an item claims it. The bitmap and the name table are both freed
    // automatically on each return.
    g_autofree uint32_t *vqs = bitmap_new(num_queues);
    g_autoptr(GHashTable) iothreads = g_hash_table_new(g_str_hash, g_str_equal);

    for (IOThreadVirtQueueMappingList *node = list; node; node = node->next) {
        const char *name = node->value->iothread;
        if (!iothread_by_id(name)) {
            error_setg(errp, "IOThread \"%s\" object does not exist", name);
            return false;
        }
        // Names are compared by content, and adding returns false for one already present. The
        // table borrows the strings from LIST.
        if (!g_hash_table_add(iothreads, (gpointer)name)) {
            error_setg(errp, "duplicate IOThread name \"%s\" in iothread-vq-mapping", name);
            return false;
        }
        // Each item is compared with the head; the double negation reduces the two pointers to
        // present or absent.
        if (node != list && !!node->value->vqs != !!list->value->vqs) {
            error_setg(errp, "either all items in iothread-vq-mapping must have vqs or none of "
                             "them must have it");
            return false;
        }
        for (uint16List *vq = node->value->vqs; vq; vq = vq->next) {
            // Has to precede the bitmap access below, which has room for num_queues bits only.
            if (vq->value >= num_queues) {
                error_setg(errp,
                           "vq index %u for IOThread \"%s\" must be less than num_queues %u "
                           "in iothread-vq-mapping",
                           vq->value, name, num_queues);
                return false;
            }
            if (test_and_set_bit(vq->value, vqs)) {
                error_setg(errp,
                           "cannot assign vq %u to IOThread \"%s\" because it is already "
                           "assigned",
                           vq->value, name);
                return false;
            }
        }
    }
    // Looking at the head suffices, as the loop has shown all items alike; this needs a list of at
    // least one item. With 4 queues and the lists 0,1 and 3, bit 2 is clear and the mapping is
    // refused. Without explicit lists, dealing in turn covers every queue.
    if (list->value->vqs) {
        for (uint16_t i = 0; i < num_queues; i++) {
            if (!test_bit(i, vqs)) {
                error_setg(errp, "missing vq %u IOThread assignment in iothread-vq-mapping", i);
                return false;
            }
        }
    }
    return true;
}

// Fills one context per queue, so VQ_AIO_CONTEXT needs room for NUM_QUEUES entries. If validation
// fails, neither the array nor any reference count has been touched.
bool iothread_vq_mapping_apply(IOThreadVirtQueueMappingList *list, AioContext **vq_aio_context,
                               uint16_t num_queues, Error **errp)
{
    if (!iothread_vq_mapping_validate(list, num_queues, errp)) {
        return false;
    }
    // The number of items is the stride for dealing out queues, so it must be known before the
    // second pass.
    size_t num_iothreads = 0;
    for (IOThreadVirtQueueMappingList *node = list; node; node = node->next) {
        num_iothreads++;
    }
    size_t cur_iothread = 0;
    for (IOThreadVirtQueueMappingList *node = list; node; node = node->next, cur_iothread++) {
        IOThread *iothread = iothread_by_id(node->value->iothread);
        AioContext *ctx = iothread_get_aio_context(iothread);
        // One reference per item, even for an item that ends up with no queue;
        // iothread_vq_mapping_cleanup gives it back.
        object_ref(OBJECT(iothread));
        if (node->value->vqs) {
            for (uint16List *vq = node->value->vqs; vq; vq = vq->next) {
                assert(vq->value < num_queues);
                vq_aio_context[vq->value] = ctx;
            }
        } else {
            // Dealt out in turn: item i serves queues i, i + k, ...
            for (size_t i = cur_iothread; i < num_queues; i += num_iothreads) {
                // With 2 items and 5 queues, item 0 gets queues 0, 2 and 4 and item 1 gets 1 and
                // 3. An item whose index is not below num_queues gets none.
                vq_aio_context[i] = ctx;
            }
        }
    }
    return true;
}

// Counterpart of a successful iothread_vq_mapping_apply: call it once with the same list, since
// the threads are looked up again by name. The context array is not cleared here.
void iothread_vq_mapping_cleanup(IOThreadVirtQueueMappingList *list)
{
    for (IOThreadVirtQueueMappingList *node = list; node; node = node->next) {
        IOThread *iothread = iothread_by_id(node->value->iothread);
        object_unref(OBJECT(iothread));
    }
}

// ---- Type -----------------------------------------------------------------------------

static char *virtio_bus_get_dev_path(DeviceState *dev)
{
    BusState *bus = zdev_get_parent_bus(dev);
    // The bus adds no component of its own; a device's path is that of the transport holding the
    // bus.
    return zdev_get_dev_path(bus->parent);
}

static char *virtio_bus_get_fw_dev_path(DeviceState *)
{
    return nullptr;
}

static void virtio_bus_class_init(ObjectClass *klass, const void *)
{
    BusClass *bus_class = BUS_CLASS(klass);
    bus_class->get_dev_path = virtio_bus_get_dev_path;
    bus_class->get_fw_dev_path = virtio_bus_get_fw_dev_path;
}

// Abstract, so only buses derived from it can be created. The class size makes room for the
// transport hooks that those types fill in.
static const TypeInfo virtio_bus_info = {
    .name = TYPE_VIRTIO_BUS,
    .parent = TYPE_BUS,
    .instance_size = sizeof(VirtioBusState),
    .abstract = true,
    .class_size = sizeof(VirtioBusClass),
    .class_init = virtio_bus_class_init,
};

static void virtio_register_types(void)
{
    type_register_static(&virtio_bus_info);
}

type_init(virtio_register_types)
