// The recording virtio test device and its PCI family.
#include "util/osdep.h"
#include "test-virtio.h"
#include "hw/core/zdev-properties.h"
#include "util/error.h"
#include "util/iov.h"
#include "util/module.h"
#include "util/aio.h"

#include <thread>

namespace
{
VirtIOTestDevice *test_dev(VirtIODevice *vdev)
{
    return VIRTIO_TEST_DEVICE(vdev);
}

// Copies each request's readable bytes into its writable buffers.
void virtio_test_handle_echo(VirtIODevice *vdev, VirtQueue *vq)
{
    VirtIOTestDevice *s = test_dev(vdev);
    s->handler_runs++;
    if (zuvo_in_iothread()) {
        s->served_in_iothread = true;
    } else {
        s->served_off_iothread = true;
    }
    VirtQueueElement *elem;
    while ((elem = static_cast<VirtQueueElement *>(virtqueue_pop(vq, sizeof(*elem))))) {
        size_t out = iov_size(elem->out_sg, elem->out_num);
        g_autofree uint8_t *buf = static_cast<uint8_t *>(g_malloc0(out ? out : 1));
        iov_to_buf(elem->out_sg, elem->out_num, 0, buf, out);
        size_t written = iov_from_buf(elem->in_sg, elem->in_num, 0, buf, out);
        virtqueue_push(vq, elem, (unsigned)written);
        virtqueue_element_free(elem);
        s->requests++;
    }
    virtio_notify(vdev, vq);
    s->handler_done++;
}

void virtio_test_get_config(VirtIODevice *vdev, uint8_t *config)
{
    VirtIOTestDevice *s = test_dev(vdev);
    s->get_config_calls++;
    // The first byte shows how often the driver read the space.
    if (vdev->config_len) {
        config[0] = (uint8_t)s->get_config_calls;
    }
}

void virtio_test_set_config(VirtIODevice *vdev, const uint8_t *)
{
    test_dev(vdev)->set_config_calls++;
}

uint64_t virtio_test_get_features(VirtIODevice *vdev, uint64_t requested, Error **)
{
    return requested | test_dev(vdev)->features_extra;
}

void virtio_test_get_features_ex(VirtIODevice *vdev, uint64_t *features, Error **)
{
    VirtIOTestDevice *s = test_dev(vdev);
    features[0] |= s->features_extra;
    features[1] |= s->features_hi;
}

void virtio_test_set_features_ex(VirtIODevice *vdev, const uint64_t *features)
{
    VirtIOTestDevice *s = test_dev(vdev);
    s->set_features_calls++;
    s->told_features[0] = features[0];
    s->told_features[1] = features[1];
}

} // namespace

// The hooks a test may install in the class in place of the 128-bit ones.
void virtio_test_set_features(VirtIODevice *vdev, uint64_t val)
{
    VirtIOTestDevice *s = test_dev(vdev);
    s->set_features_calls++;
    s->told_features[0] = val;
    s->told_features[1] = 0;
}

void virtio_test_guest_notifier_mask(VirtIODevice *vdev, int n, bool mask)
{
    test_dev(vdev)->masked[n < 0 ? VIRTIO_QUEUE_MAX : n] = mask;
}

namespace
{
uint64_t virtio_test_bad_features(VirtIODevice *)
{
    return VIRTIO_TEST_BAD_FEATURES;
}

int virtio_test_validate_features(VirtIODevice *vdev)
{
    return test_dev(vdev)->validate_result;
}

int virtio_test_set_status(VirtIODevice *vdev, uint8_t status)
{
    VirtIOTestDevice *s = test_dev(vdev);
    if (s->status_seen) {
        s->status_seen->push_back(status);
    }
    return s->set_status_result;
}

void virtio_test_reset(VirtIODevice *vdev)
{
    test_dev(vdev)->reset_calls++;
}

void virtio_test_queue_reset(VirtIODevice *vdev, uint32_t index)
{
    if (test_dev(vdev)->queue_reset) {
        test_dev(vdev)->queue_reset->push_back((int)index);
    }
}

void virtio_test_queue_enable(VirtIODevice *vdev, uint32_t index)
{
    if (test_dev(vdev)->queue_enabled) {
        test_dev(vdev)->queue_enabled->push_back((int)index);
    }
}

// ---- I/O-thread mode: the queues' host notifiers served in the I/O thread ----

struct AttachData {
    VirtIODevice *vdev;
    int nvqs;
    AioContext *ctx;
};

void virtio_test_attach_bh(void *opaque)
{
    auto *d = static_cast<AttachData *>(opaque);
    for (int i = 0; i < d->nvqs; i++) {
        virtio_queue_aio_attach_host_notifier(virtio_get_queue(d->vdev, i), d->ctx);
    }
}

void virtio_test_detach_bh(void *opaque)
{
    auto *d = static_cast<AttachData *>(opaque);
    for (int i = 0; i < d->nvqs; i++) {
        virtio_queue_aio_detach_host_notifier(virtio_get_queue(d->vdev, i), d->ctx);
    }
}

int virtio_test_start_ioeventfd(VirtIODevice *vdev)
{
    VirtIOTestDevice *s = test_dev(vdev);
    if (!s->iothread) {
        return virtio_device_start_ioeventfd_impl(vdev);
    }
    BusState *qbus = zdev_get_parent_bus(DEVICE(vdev));
    VirtioBusClass *k = VIRTIO_BUS_GET_CLASS(qbus);
    int nvqs = (int)s->num_queues;
    int r = k->set_guest_notifiers(qbus->parent, nvqs, true);
    if (r < 0) {
        return r;
    }
    memory_region_transaction_begin();
    for (int i = 0; i < nvqs; i++) {
        r = virtio_bus_set_host_notifier(VIRTIO_BUS(qbus), i, true);
        assert(r == 0);
    }
    memory_region_transaction_commit();
    AioContext *ctx = iothread_get_aio_context(s->iothread);
    AttachData d = {vdev, nvqs, ctx};
    aio_wait_bh_oneshot(ctx, virtio_test_attach_bh, &d);
    s->dataplane_started = true;
    return 0;
}

void virtio_test_stop_ioeventfd(VirtIODevice *vdev)
{
    VirtIOTestDevice *s = test_dev(vdev);
    if (!s->iothread) {
        virtio_device_stop_ioeventfd_impl(vdev);
        return;
    }
    if (!s->dataplane_started) {
        return;
    }
    BusState *qbus = zdev_get_parent_bus(DEVICE(vdev));
    VirtioBusClass *k = VIRTIO_BUS_GET_CLASS(qbus);
    int nvqs = (int)s->num_queues;
    AioContext *ctx = iothread_get_aio_context(s->iothread);
    AttachData d = {vdev, nvqs, ctx};
    aio_wait_bh_oneshot(ctx, virtio_test_detach_bh, &d);
    // The event-loop pass that ran the detach still waits on the handles it
    // collected before; a bottom half scheduled now runs only in a later
    // pass, after which the notifiers may be destroyed.
    std::atomic<bool> passed = false;
    aio_bh_schedule_oneshot(
        ctx, [](void *o) { static_cast<std::atomic<bool> *>(o)->store(true); }, &passed);
    while (!passed.load()) {
        std::this_thread::yield();
    }
    memory_region_transaction_begin();
    for (int i = 0; i < nvqs; i++) {
        virtio_bus_set_host_notifier(VIRTIO_BUS(qbus), i, false);
    }
    memory_region_transaction_commit();
    for (int i = 0; i < nvqs; i++) {
        virtio_bus_cleanup_host_notifier(VIRTIO_BUS(qbus), i);
    }
    k->set_guest_notifiers(qbus->parent, nvqs, false);
    s->dataplane_started = false;
}

void virtio_test_device_realize(DeviceState *dev, Error **errp)
{
    VirtIODevice *vdev = VIRTIO_DEVICE(dev);
    VirtIOTestDevice *s = VIRTIO_TEST_DEVICE(dev);
    if (s->iothread_id) {
        s->iothread = iothread_by_id(s->iothread_id);
        if (!s->iothread) {
            error_setg(errp, "no iothread '%s'", s->iothread_id);
            return;
        }
    }
    if (s->num_queues == 0 || s->num_queues > VIRTIO_QUEUE_MAX) {
        error_setg(errp, "num-queues must be 1 to 1024");
        return;
    }
    virtio_init(vdev, VIRTIO_ID_TEST, s->config_size);
    for (uint32_t i = 0; i < s->num_queues; i++) {
        virtio_add_queue(vdev, (int)s->queue_size, virtio_test_handle_echo);
    }
}

void virtio_test_device_unrealize(DeviceState *dev)
{
    VirtIODevice *vdev = VIRTIO_DEVICE(dev);
    VirtIOTestDevice *s = VIRTIO_TEST_DEVICE(dev);
    for (uint32_t i = 0; i < s->num_queues; i++) {
        virtio_del_queue(vdev, (int)i);
    }
    virtio_cleanup(vdev);
}

const Property virtio_test_properties[] = {
    DEFINE_PROP_UINT32("config-size", VirtIOTestDevice, config_size, 16),
    DEFINE_PROP_UINT32("num-queues", VirtIOTestDevice, num_queues, 1),
    DEFINE_PROP_UINT32("queue-size", VirtIOTestDevice, queue_size, 256),
    DEFINE_PROP_UINT64("x-features-hi", VirtIOTestDevice, features_hi, 0),
    DEFINE_PROP_UINT64("x-features-extra", VirtIOTestDevice, features_extra, 0),
    DEFINE_PROP_STRING("iothread", VirtIOTestDevice, iothread_id),
};

void virtio_test_device_class_init(ObjectClass *klass, const void *)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    VirtioDeviceClass *vdc = VIRTIO_DEVICE_CLASS(klass);
    device_class_set_props(dc, virtio_test_properties);
    vdc->realize = virtio_test_device_realize;
    vdc->unrealize = virtio_test_device_unrealize;
    vdc->get_features = virtio_test_get_features;
    vdc->get_features_ex = virtio_test_get_features_ex;
    vdc->set_features_ex = virtio_test_set_features_ex;
    vdc->bad_features = virtio_test_bad_features;
    vdc->validate_features = virtio_test_validate_features;
    vdc->get_config = virtio_test_get_config;
    vdc->set_config = virtio_test_set_config;
    vdc->set_status = virtio_test_set_status;
    vdc->reset = virtio_test_reset;
    vdc->queue_reset = virtio_test_queue_reset;
    vdc->queue_enable = virtio_test_queue_enable;
    vdc->start_ioeventfd = virtio_test_start_ioeventfd;
    vdc->stop_ioeventfd = virtio_test_stop_ioeventfd;
}

void virtio_test_pci_realize(VirtIOPCIProxy *vpci_dev, Error **errp)
{
    auto *dev = reinterpret_cast<VirtIOTestPCI *>(vpci_dev);
    if (vpci_dev->nvectors == UINT32_MAX) {
        vpci_dev->nvectors = dev->vdev.num_queues + 1;
    }
    if (!zdev_realize(DEVICE(&dev->vdev), BUS(&vpci_dev->bus), errp)) {
        return;
    }
}

const Property virtio_test_pci_properties[] = {
    DEFINE_PROP_BIT("ioeventfd", VirtIOPCIProxy, flags, VIRTIO_PCI_FLAG_USE_IOEVENTFD_BIT, true),
    DEFINE_PROP_UINT32("vectors", VirtIOPCIProxy, nvectors, UINT32_MAX),
};

void virtio_test_pci_class_init(ObjectClass *klass, const void *)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    VirtioPCIClass *k = VIRTIO_PCI_CLASS(klass);
    PCIDeviceClass *pcidev_k = PCI_DEVICE_CLASS(klass);
    k->realize = virtio_test_pci_realize;
    device_class_set_props(dc, virtio_test_pci_properties);
    pcidev_k->device_id = virtio_pci_get_trans_devid(VIRTIO_ID_TEST);
    pcidev_k->class_id = virtio_pci_get_class_id(VIRTIO_ID_TEST);
}

void virtio_test_pci_instance_init(Object *obj)
{
    auto *dev = reinterpret_cast<VirtIOTestPCI *>(obj);
    virtio_instance_init_common(obj, &dev->vdev, sizeof(dev->vdev), TYPE_VIRTIO_TEST_DEVICE);
}

const VirtioPCIDeviceTypeInfo virtio_test_pci_info = {
    .base_name = TYPE_VIRTIO_TEST_PCI_BASE,
    .generic_name = TYPE_VIRTIO_TEST_PCI,
    .transitional_name = TYPE_VIRTIO_TEST_PCI_TRANSITIONAL,
    .non_transitional_name = TYPE_VIRTIO_TEST_PCI_NON_TRANSITIONAL,
    .instance_size = sizeof(VirtIOTestPCI),
    .instance_init = virtio_test_pci_instance_init,
    .class_init = virtio_test_pci_class_init,
};

const VirtioPCIDeviceTypeInfo virtio_test_nobase_pci_info = {
    .generic_name = TYPE_VIRTIO_TEST_PCI_NOBASE,
    .instance_size = sizeof(VirtIOTestPCI),
    .instance_init = virtio_test_pci_instance_init,
    .class_init = virtio_test_pci_class_init,
};

const TypeInfo virtio_test_device_types[] = {
    {
        .name = TYPE_VIRTIO_TEST_DEVICE,
        .parent = TYPE_VIRTIO_DEVICE,
        .instance_size = sizeof(VirtIOTestDevice),
        .class_init = virtio_test_device_class_init,
    },
};
} // namespace

void virtio_test_register_types(void)
{
    static bool done = false;
    if (done) {
        return;
    }
    done = true;
    for (const TypeInfo &t : virtio_test_device_types) {
        type_register_static(&t);
    }
    virtio_pci_types_register(&virtio_test_pci_info);
    virtio_pci_types_register(&virtio_test_nobase_pci_info);
}
