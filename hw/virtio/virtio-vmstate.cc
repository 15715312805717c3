// A virtio device's common state in the device-state stream: the "virtio"
// field kind (the fixed items, the transport's pieces, the device's own
// state and the common subsections), its restoration with every index and
// count checked against the device, and the in-flight request record.
//
// A snapshot is an untrusted file: the queue count, sizes, indexes and
// features are checked before they are used, and a packed ring's restored
// positions must lie inside the ring.  A split ring whose saved index does
// not match guest memory only breaks the device, so that a guest's bug
// does not stop the load.
#include "util/osdep.h"
#include "hw/virtio/virtio.h"
#include "hw/virtio/virtio-bus.h"
#include "virtio-internal.h"
#include "migration/vmstate.h"
#include "migration/zuvo-file.h"
#include "util/error.h"
#include "util/error-report.h"

namespace
{
BusState *virtio_vdev_bus(VirtIODevice *vdev)
{
    return zdev_get_parent_bus(DEVICE(vdev));
}

VirtioBusClass *virtio_vdev_bus_class(VirtIODevice *vdev)
{
    return VIRTIO_BUS_GET_CLASS(virtio_vdev_bus(vdev));
}

// ---- Subsection conditions ---------------------------------------------------------------

bool virtio_device_endian_needed(void *opaque)
{
    auto *vdev = static_cast<VirtIODevice *>(opaque);
    assert(vdev->device_endian != VIRTIO_DEVICE_ENDIAN_UNKNOWN);
    if (!virtio_vdev_has_feature(vdev, VIRTIO_F_VERSION_1)) {
        uint8_t native =
            target_big_endian() ? VIRTIO_DEVICE_ENDIAN_BIG : VIRTIO_DEVICE_ENDIAN_LITTLE;
        return vdev->device_endian != native;
    }
    return vdev->device_endian != VIRTIO_DEVICE_ENDIAN_LITTLE;
}

bool virtio_128bit_features_needed(void *opaque)
{
    return static_cast<VirtIODevice *>(opaque)->host_features_ex[1] != 0;
}

bool virtio_64bit_features_needed(void *opaque)
{
    return (static_cast<VirtIODevice *>(opaque)->host_features >> 32) != 0;
}

bool virtio_virtqueue_needed(void *opaque)
{
    return virtio_host_has_feature(static_cast<VirtIODevice *>(opaque), VIRTIO_F_VERSION_1);
}

bool virtio_ringsize_needed(void *)
{
    return false;
}

bool virtio_broken_needed(void *opaque)
{
    return static_cast<VirtIODevice *>(opaque)->broken;
}

bool virtio_extra_state_needed(void *opaque)
{
    auto *vdev = static_cast<VirtIODevice *>(opaque);
    VirtioBusClass *k = virtio_vdev_bus_class(vdev);
    return k->has_extra_state && k->has_extra_state(virtio_vdev_bus(vdev)->parent);
}

bool virtio_started_needed(void *opaque)
{
    return static_cast<VirtIODevice *>(opaque)->started;
}

bool virtio_packed_virtqueue_needed(void *opaque)
{
    return virtio_host_has_feature(static_cast<VirtIODevice *>(opaque), VIRTIO_F_RING_PACKED);
}

bool virtio_disabled_needed(void *opaque)
{
    return static_cast<VirtIODevice *>(opaque)->disabled;
}

// ---- Descriptions ------------------------------------------------------------------------

#define VIRTIO_SUBSECTION(var_, name_, needed_, ...)                                               \
    const VMStateDescription var_ = {                                                              \
        .name = (name_),                                                                           \
        .version_id = 1,                                                                           \
        .minimum_version_id = 1,                                                                   \
        .needed = (needed_),                                                                       \
        .fields = (const VMStateField[]){__VA_ARGS__, VMSTATE_END_OF_LIST()},                      \
    }

// Every queue slot of the device's array, each described by VMSD_.
#define VIRTIO_QUEUES_FIELD(vmsd_)                                                                 \
    VMStateField                                                                                   \
    {                                                                                              \
        .name = "vq", .offset = offsetof(VirtIODevice, vq), .size = sizeof(VirtQueue),             \
        .num = VIRTIO_QUEUE_MAX, .flags = VMS_STRUCT | VMS_ARRAY | VMS_POINTER, .vmsd = &(vmsd_),  \
    }

const VMStateDescription vmstate_virtqueue = {
    .name = "virtqueue_state",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields =
        (const VMStateField[]){
            VMStateField{.name = "vring.avail",
                         .offset = offsetof(VirtQueue, vring) + offsetof(VRing, avail),
                         .size = sizeof(uint64_t),
                         .info = &vmstate_info_uint64,
                         .flags = VMS_SINGLE},
            VMStateField{.name = "vring.used",
                         .offset = offsetof(VirtQueue, vring) + offsetof(VRing, used),
                         .size = sizeof(uint64_t),
                         .info = &vmstate_info_uint64,
                         .flags = VMS_SINGLE},
            VMSTATE_END_OF_LIST(),
        },
};

const VMStateDescription vmstate_packed_virtqueue = {
    .name = "packed_virtqueue_state",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields =
        (const VMStateField[]){
            VMSTATE_UINT16(last_avail_idx, VirtQueue),
            VMSTATE_BOOL(last_avail_wrap_counter, VirtQueue),
            VMSTATE_UINT16(used_idx, VirtQueue),
            VMSTATE_BOOL(used_wrap_counter, VirtQueue),
            VMSTATE_UINT32(inuse, VirtQueue),
            VMSTATE_END_OF_LIST(),
        },
};

int get_extra_state(ZUVOFile *f, void *pv, size_t, const VMStateField *)
{
    auto *vdev = static_cast<VirtIODevice *>(pv);
    VirtioBusClass *k = virtio_vdev_bus_class(vdev);
    if (!k->load_extra_state) {
        return -1;
    }
    return k->load_extra_state(virtio_vdev_bus(vdev)->parent, f);
}

int put_extra_state(ZUVOFile *f, void *pv, size_t, const VMStateField *, JSONWriter *)
{
    auto *vdev = static_cast<VirtIODevice *>(pv);
    VirtioBusClass *k = virtio_vdev_bus_class(vdev);
    k->save_extra_state(virtio_vdev_bus(vdev)->parent, f);
    return 0;
}

const VMStateInfo vmstate_info_virtqueue_extra_state = {
    .name = "virtqueue_extra_state",
    .get = get_extra_state,
    .put = put_extra_state,
};

VIRTIO_SUBSECTION(vmstate_virtio_device_endian, "virtio/device_endian", virtio_device_endian_needed,
                  VMSTATE_UINT8(device_endian, VirtIODevice));
VIRTIO_SUBSECTION(vmstate_virtio_128bit_features, "virtio/128bit_features",
                  virtio_128bit_features_needed,
                  VMStateField{.name = "guest_features_ex[1]",
                               .offset = offsetof(VirtIODevice, guest_features_ex) + 8,
                               .size = sizeof(uint64_t),
                               .info = &vmstate_info_uint64,
                               .flags = VMS_SINGLE});
VIRTIO_SUBSECTION(vmstate_virtio_64bit_features, "virtio/64bit_features",
                  virtio_64bit_features_needed, VMSTATE_UINT64(guest_features, VirtIODevice));
VIRTIO_SUBSECTION(vmstate_virtio_virtqueues, "virtio/virtqueues", virtio_virtqueue_needed,
                  VIRTIO_QUEUES_FIELD(vmstate_virtqueue));
// Written by no one; a stream holding it loads, its bytes ignored.
VIRTIO_SUBSECTION(vmstate_virtio_ringsize, "virtio/ringsize", virtio_ringsize_needed,
                  VMSTATE_UNUSED(4 * VIRTIO_QUEUE_MAX));
VIRTIO_SUBSECTION(vmstate_virtio_broken, "virtio/broken", virtio_broken_needed,
                  VMSTATE_BOOL(broken, VirtIODevice));
VIRTIO_SUBSECTION(vmstate_virtio_extra_state, "virtio/extra_state", virtio_extra_state_needed,
                  VMStateField{.name = "extra_state",
                               .info = &vmstate_info_virtqueue_extra_state,
                               .flags = VMS_SINGLE});
VIRTIO_SUBSECTION(vmstate_virtio_started, "virtio/started", virtio_started_needed,
                  VMSTATE_BOOL(started, VirtIODevice));
VIRTIO_SUBSECTION(vmstate_virtio_packed_virtqueues, "virtio/packed_virtqueues",
                  virtio_packed_virtqueue_needed, VIRTIO_QUEUES_FIELD(vmstate_packed_virtqueue));
VIRTIO_SUBSECTION(vmstate_virtio_disabled, "virtio/disabled", virtio_disabled_needed,
                  VMSTATE_BOOL(disabled, VirtIODevice));

const VMStateDescription vmstate_virtio = {
    .name = "virtio",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = (const VMStateField[]){VMSTATE_END_OF_LIST()},
    .subsections =
        (const VMStateDescription *const[]){
            &vmstate_virtio_device_endian,
            &vmstate_virtio_128bit_features,
            &vmstate_virtio_64bit_features,
            &vmstate_virtio_virtqueues,
            &vmstate_virtio_ringsize,
            &vmstate_virtio_broken,
            &vmstate_virtio_extra_state,
            &vmstate_virtio_started,
            &vmstate_virtio_packed_virtqueues,
            &vmstate_virtio_disabled,
            nullptr,
        },
};

int virtio_device_put(ZUVOFile *f, void *opaque, size_t, const VMStateField *, JSONWriter *)
{
    auto *vdev = static_cast<VirtIODevice *>(opaque);
    return virtio_save(vdev, f);
}

int virtio_device_get(ZUVOFile *f, void *opaque, size_t, const VMStateField *)
{
    auto *vdev = static_cast<VirtIODevice *>(opaque);
    DeviceClass *dc = DEVICE_CLASS(VIRTIO_DEVICE_GET_CLASS(vdev));
    return virtio_load(vdev, f, dc->vmsd ? dc->vmsd->version_id : 1);
}

// ---- Loading steps -------------------------------------------------------------------------

// Reads the stored configuration: what fits, the rest skipped byte by byte.
int virtio_load_config_space(VirtIODevice *vdev, ZUVOFile *f)
{
    uint32_t stored = zuvo_get_be32(f);
    uint32_t fits = MIN(stored, (uint32_t)vdev->config_len);
    if (fits) {
        zuvo_get_buffer(f, static_cast<uint8_t *>(vdev->config), fits);
    }
    for (uint32_t i = fits; i < stored; i++) {
        zuvo_get_byte(f);
        if (zuvo_file_get_error(f)) {
            return -1;
        }
    }
    return 0;
}

int virtio_load_queues(VirtIODevice *vdev, ZUVOFile *f, uint32_t num)
{
    VirtioBusClass *k = virtio_vdev_bus_class(vdev);
    DeviceState *transport = virtio_vdev_bus(vdev)->parent;
    for (uint32_t i = 0; i < num; i++) {
        VirtQueue *vq = &vdev->vq[i];
        uint32_t size = zuvo_get_be32(f);
        if (size > vq->vring.num_default) {
            error_report("VQ %d vring.num %u exceeds allocated max %u", i, size,
                         vq->vring.num_default);
            return -1;
        }
        if (k->has_variable_vring_alignment) {
            vq->vring.align = zuvo_get_be32(f);
        }
        vq->vring.desc = zuvo_get_be64(f);
        vq->last_avail_idx = (uint16_t)zuvo_get_be16(f);
        vq->signalled_used_valid = false;
        vq->notification = true;
        // Rings without a size would be mapped as nothing and indexed modulo 0.
        if (vq->vring.desc && !size) {
            error_report("VQ %d address 0x%" PRIx64 " without a ring size", i, vq->vring.desc);
            return -1;
        }
        if (!vq->vring.desc && vq->last_avail_idx) {
            error_report("VQ %d address 0x0 inconsistent with Host index 0x%x", i,
                         vq->last_avail_idx);
            return -1;
        }
        // A queue the device has never has no size (a driver cannot set
        // one): taken, it would end the queue count there.
        if (!size && vq->vring.num_default) {
            error_report("VQ %d vring.num 0 for a queue of %u entries", i, vq->vring.num_default);
            return -1;
        }
        vq->vring.num = size;
        if (k->load_queue) {
            int ret = k->load_queue(transport, (int)i, f);
            if (ret) {
                return ret;
            }
        }
    }
    return 0;
}

int virtio_load_descriptions(VirtIODevice *vdev, ZUVOFile *f, int version_id)
{
    VirtioDeviceClass *vdc = VIRTIO_DEVICE_GET_CLASS(vdev);
    if (vdc->load) {
        int ret = vdc->load(vdev, f, version_id);
        if (ret) {
            return ret;
        }
    }
    Error *err = nullptr;
    if (vdc->vmsd) {
        int ret = vmstate_load_state(f, vdc->vmsd, vdev, version_id, &err);
        if (ret) {
            error_report_err(err);
            return ret;
        }
    }
    int ret = vmstate_load_state(f, &vmstate_virtio, vdev, 1, &err);
    if (ret) {
        error_report_err(err);
    }
    return ret;
}

// Restored packed positions must lie inside their rings.
int virtio_check_packed_queues(VirtIODevice *vdev, uint32_t num)
{
    if (!virtio_host_has_feature(vdev, VIRTIO_F_RING_PACKED)) {
        return 0;
    }
    for (uint32_t i = 0; i < num; i++) {
        VirtQueue *vq = &vdev->vq[i];
        if (vq->last_avail_idx >= vq->vring.num || vq->used_idx >= vq->vring.num ||
            vq->inuse > vq->vring.num) {
            error_report("VQ %d size 0x%x: packed last_avail_idx 0x%x used_idx 0x%x inuse 0x%x "
                         "out of range",
                         i, vq->vring.num, vq->last_avail_idx, vq->used_idx, vq->inuse);
            return -EINVAL;
        }
    }
    return 0;
}

// Step 14: the rings of the loaded queues, and what guest memory says of them.
int virtio_load_rings(VirtIODevice *vdev, uint32_t num)
{
    RCU_READ_LOCK_GUARD();
    for (uint32_t i = 0; i < num; i++) {
        VirtQueue *vq = &vdev->vq[i];
        if (!vq->vring.desc) {
            // No rings: no mapping left from before the load either.
            virtio_init_region_cache(vdev, (int)i);
            continue;
        }
        if (virtio_vdev_has_feature(vdev, VIRTIO_F_VERSION_1)) {
            virtio_init_region_cache(vdev, (int)i);
        } else {
            virtio_queue_update_rings(vdev, (int)i);
        }
        if (virtio_vdev_has_feature(vdev, VIRTIO_F_RING_PACKED)) {
            vq->shadow_avail_idx = vq->last_avail_idx;
            vq->shadow_avail_wrap_counter = vq->last_avail_wrap_counter;
            continue;
        }
        uint16_t guest_idx = vring_avail_idx(vq);
        uint16_t delta = guest_idx - vq->last_avail_idx;
        if (delta > vq->vring.num) {
            virtio_error(vdev,
                         "VQ %d size 0x%x Guest index 0x%x inconsistent with Host index 0x%x: "
                         "delta 0x%x",
                         i, vq->vring.num, guest_idx, vq->last_avail_idx, delta);
            vq->used_idx = 0;
            vq->shadow_avail_idx = 0;
            vq->inuse = 0;
            continue;
        }
        vq->used_idx = vring_used_idx(vq);
        vq->shadow_avail_idx = guest_idx;
        vq->inuse = (uint16_t)(vq->last_avail_idx - vq->used_idx);
        if (vq->inuse > vq->vring.num) {
            error_report("VQ %d size 0x%x < last_avail_idx 0x%x - used_idx 0x%x", i, vq->vring.num,
                         vq->last_avail_idx, vq->used_idx);
            return -1;
        }
    }
    return 0;
}

void put_le32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; i++) {
        p[i] = (uint8_t)(v >> (8 * i));
    }
}
void put_le64(uint8_t *p, uint64_t v)
{
    for (int i = 0; i < 8; i++) {
        p[i] = (uint8_t)(v >> (8 * i));
    }
}
uint32_t get_le32(const uint8_t *p)
{
    uint32_t v = 0;
    for (int i = 0; i < 4; i++) {
        v |= (uint32_t)p[i] << (8 * i);
    }
    return v;
}
uint64_t get_le64(const uint8_t *p)
{
    uint64_t v = 0;
    for (int i = 0; i < 8; i++) {
        v |= (uint64_t)p[i] << (8 * i);
    }
    return v;
}
} // namespace

const VMStateInfo virtio_vmstate_info = {
    .name = "virtio",
    .get = virtio_device_get,
    .put = virtio_device_put,
};

int virtio_save(VirtIODevice *vdev, ZUVOFile *f)
{
    BusState *qbus = virtio_vdev_bus(vdev);
    VirtioBusClass *k = VIRTIO_BUS_GET_CLASS(qbus);
    VirtioDeviceClass *vdc = VIRTIO_DEVICE_GET_CLASS(vdev);

    if (k->save_config) {
        k->save_config(qbus->parent, f);
    }
    zuvo_put_8s(f, &vdev->status);
    zuvo_put_8s(f, &vdev->isr);
    zuvo_put_be16(f, vdev->queue_sel);
    zuvo_put_be32(f, (uint32_t)vdev->guest_features);
    zuvo_put_be32(f, (uint32_t)vdev->config_len);
    if (vdev->config_len) {
        zuvo_put_buffer(f, static_cast<uint8_t *>(vdev->config), vdev->config_len);
    }
    int num = virtio_get_num_queues(vdev);
    zuvo_put_be32(f, (uint32_t)num);
    for (int i = 0; i < num; i++) {
        zuvo_put_be32(f, vdev->vq[i].vring.num);
        if (k->has_variable_vring_alignment) {
            zuvo_put_be32(f, vdev->vq[i].vring.align);
        }
        zuvo_put_be64(f, vdev->vq[i].vring.desc);
        zuvo_put_be16(f, vdev->vq[i].last_avail_idx);
        if (k->save_queue) {
            k->save_queue(qbus->parent, i, f);
        }
    }
    if (vdc->save) {
        vdc->save(vdev, f);
    }
    Error *err = nullptr;
    if (vdc->vmsd) {
        int ret = vmstate_save_state(f, vdc->vmsd, vdev, nullptr, &err);
        if (ret) {
            error_report_err(err);
            return ret;
        }
    }
    int ret = vmstate_save_state(f, &vmstate_virtio, vdev, nullptr, &err);
    if (ret) {
        error_report_err(err);
    }
    return ret;
}

static int virtio_load_record(VirtIODevice *vdev, ZUVOFile *f, int version_id)
{
    BusState *qbus = virtio_vdev_bus(vdev);
    VirtioBusClass *k = VIRTIO_BUS_GET_CLASS(qbus);
    VirtioDeviceClass *vdc = VIRTIO_DEVICE_GET_CLASS(vdev);
    int ret;

    vdev->device_endian = VIRTIO_DEVICE_ENDIAN_UNKNOWN;
    if (k->load_config && (ret = k->load_config(qbus->parent, f))) {
        return ret;
    }
    zuvo_get_8s(f, &vdev->status);
    zuvo_get_8s(f, &vdev->isr);
    vdev->queue_sel = (uint16_t)zuvo_get_be16(f);
    if (vdev->queue_sel >= VIRTIO_QUEUE_MAX) {
        return -1;
    }
    vdev->guest_features_ex[0] = zuvo_get_be32(f);
    vdev->guest_features_ex[1] = 0;
    if (virtio_load_config_space(vdev, f)) {
        return -1;
    }
    uint32_t num = zuvo_get_be32(f);
    if (num > VIRTIO_QUEUE_MAX) {
        error_report("Invalid number of virtqueues: 0x%x", num);
        return -1;
    }
    if (vdc->pre_load_queues && (ret = vdc->pre_load_queues(vdev, num))) {
        return ret;
    }
    if ((ret = virtio_load_queues(vdev, f, num))) {
        return ret;
    }
    virtio_notify_vector(vdev, VIRTIO_NO_VECTOR);
    if ((ret = virtio_load_descriptions(vdev, f, version_id))) {
        return ret;
    }
    if (vdev->device_endian == VIRTIO_DEVICE_ENDIAN_UNKNOWN) {
        vdev->device_endian =
            target_big_endian() ? VIRTIO_DEVICE_ENDIAN_BIG : VIRTIO_DEVICE_ENDIAN_LITTLE;
    }
    uint64_t requested[VIRTIO_FEATURES_NU64S];
    memcpy(requested, vdev->guest_features_ex, sizeof(requested));
    if (virtio_set_features_nocheck_maybe_co(vdev, requested) < 0) {
        error_report("Features 0x%016llx%016llx unsupported. Allowed features: "
                     "0x%016llx%016llx",
                     (unsigned long long)requested[1], (unsigned long long)requested[0],
                     (unsigned long long)vdev->host_features_ex[1],
                     (unsigned long long)vdev->host_features_ex[0]);
        return -1;
    }
    if (!virtio_device_started(vdev, vdev->status) &&
        !virtio_vdev_has_feature(vdev, VIRTIO_F_VERSION_1)) {
        vdev->start_on_kick = true;
    }
    if ((ret = virtio_check_packed_queues(vdev, num)) || (ret = virtio_load_rings(vdev, num))) {
        return ret;
    }
    return vdc->post_load ? vdc->post_load(vdev) : 0;
}

int virtio_load(VirtIODevice *vdev, ZUVOFile *f, int version_id)
{
    // The descriptions read inside the record are part of it, and the
    // device is no state to save while half loaded: whoever loads the
    // record (the device's section) keeps and puts back the whole.
    bool kept = zuvo_file_load_kept(f);
    zuvo_file_set_load_kept(f, true);
    int ret = virtio_load_record(vdev, f, version_id);
    zuvo_file_set_load_kept(f, kept);
    return ret;
}

void zuvo_put_virtqueue_element(VirtIODevice *vdev, ZUVOFile *f, VirtQueueElement *elem)
{
    g_autofree uint8_t *rec = static_cast<uint8_t *>(g_malloc0(sizeof(VirtQueueElementOld)));
    put_le32(rec + offsetof(VirtQueueElementOld, index), elem->index);
    put_le32(rec + offsetof(VirtQueueElementOld, out_num), elem->out_num);
    put_le32(rec + offsetof(VirtQueueElementOld, in_num), elem->in_num);
    for (unsigned i = 0; i < elem->in_num && i < VIRTIO_QUEUE_MAX; i++) {
        put_le64(rec + offsetof(VirtQueueElementOld, in_addr) + 8 * i, elem->in_addr[i]);
        put_le64(rec + offsetof(VirtQueueElementOld, in_sg) + 16 * i + 8, elem->in_sg[i].iov_len);
    }
    for (unsigned i = 0; i < elem->out_num && i < VIRTIO_QUEUE_MAX; i++) {
        put_le64(rec + offsetof(VirtQueueElementOld, out_addr) + 8 * i, elem->out_addr[i]);
        put_le64(rec + offsetof(VirtQueueElementOld, out_sg) + 16 * i + 8, elem->out_sg[i].iov_len);
    }
    if (virtio_host_has_feature(vdev, VIRTIO_F_RING_PACKED)) {
        zuvo_put_be32(f, elem->ndescs);
    }
    zuvo_put_buffer(f, rec, sizeof(VirtQueueElementOld));
}

void *zuvo_get_virtqueue_element(VirtIODevice *vdev, ZUVOFile *f, size_t sz)
{
    uint32_t ndescs = 1;
    if (virtio_host_has_feature(vdev, VIRTIO_F_RING_PACKED)) {
        ndescs = zuvo_get_be32(f);
        // A request occupies at least one and at most a whole ring.
        if (ndescs == 0 || ndescs > VIRTIO_QUEUE_MAX) {
            error_report("virtio: in-flight element with %u descriptors", ndescs);
            return nullptr;
        }
    }
    g_autofree uint8_t *rec = static_cast<uint8_t *>(g_malloc0(sizeof(VirtQueueElementOld)));
    if (zuvo_get_buffer(f, rec, sizeof(VirtQueueElementOld)) != sizeof(VirtQueueElementOld)) {
        return nullptr;
    }
    uint32_t in_num = get_le32(rec + offsetof(VirtQueueElementOld, in_num));
    uint32_t out_num = get_le32(rec + offsetof(VirtQueueElementOld, out_num));
    if (in_num > VIRTIO_QUEUE_MAX || out_num > VIRTIO_QUEUE_MAX) {
        return nullptr;
    }
    auto *elem = static_cast<VirtQueueElement *>(virtqueue_alloc_element(sz, out_num, in_num));
    elem->index = get_le32(rec + offsetof(VirtQueueElementOld, index));
    elem->ndescs = ndescs;
    for (uint32_t i = 0; i < in_num; i++) {
        elem->in_addr[i] = get_le64(rec + offsetof(VirtQueueElementOld, in_addr) + 8 * i);
        elem->in_sg[i].iov_len = get_le64(rec + offsetof(VirtQueueElementOld, in_sg) + 16 * i + 8);
    }
    for (uint32_t i = 0; i < out_num; i++) {
        elem->out_addr[i] = get_le64(rec + offsetof(VirtQueueElementOld, out_addr) + 8 * i);
        elem->out_sg[i].iov_len =
            get_le64(rec + offsetof(VirtQueueElementOld, out_sg) + 16 * i + 8);
    }
    if (!virtqueue_map(vdev, elem)) {
        virtqueue_element_free(elem);
        return nullptr;
    }
    return elem;
}
