// The virtio device core: "virtio-device", its status handshake and
// 128-bit feature negotiation, interrupts and errors, and the transport
// side of the queue slots (sizes, ring addresses, legacy layout and the
// region caches through which every ring access goes).
//
// Quirks kept on purpose: a rejected FEATURES_OK write leaves the status
// byte as it was, yet a failing status hook still stores it; accepting an
// unoffered feature stores the offered subset before returning -1; the
// legacy used ring is rounded up by remainder, so any alignment works.
#include "util/osdep.h"
#include "hw/virtio/virtio.h"
#include "hw/virtio/virtio-bus.h"
#include "virtio-internal.h"
#include "hw/virtio/virtio-shmem.h"
#include "hw/core/zdev-properties.h"
#include "hw/core/hotplug.h"
#include "hw/core/cpu.h"
#include "exec/cpu-common.h"
#include "system/runstate.h"
#include "system/address-spaces.h"
#include "util/error.h"
#include "util/error-report.h"
#include "util/log.h"
#include "util/module.h"
#include "util/coroutine.h"
#include "util/defer-call.h"
#include "util/main-loop.h"
#include "backends/iothread.h"
#include "trace/trace-hw_virtio.h"

// ---- Names ------------------------------------------------------------------------------

static constexpr const char *virtio_device_names[] = {
    nullptr,
    "virtio-net",
    "virtio-blk",
    "virtio-serial",
    "virtio-rng",
    "virtio-balloon",
    "virtio-iomem",
    "virtio-rpmsg",
    "virtio-scsi",
    "virtio-9p",
    "virtio-mac-wlan",
    "virtio-rproc-serial",
    "virtio-caif",
    "virtio-mem-balloon",
    nullptr,
    nullptr,
    "virtio-gpu",
    "virtio-clk",
    "virtio-input",
    "vhost-vsock",
    "virtio-crypto",
    "virtio-signal",
    "virtio-pstore",
    "virtio-iommu",
    "virtio-mem",
    "virtio-sound",
    "virtio-user-fs",
    "virtio-pmem",
    "virtio-rpmb",
    "virtio-mac-hwsim",
    "virtio-vid-encoder",
    "virtio-vid-decoder",
    "virtio-scmi",
    "virtio-nitro-sec-mod",
    "vhost-user-i2c",
    "virtio-watchdog",
    "virtio-can",
    "virtio-dmabuf",
    "virtio-param-serv",
    "virtio-audio-pol",
    "virtio-bluetooth",
    "virtio-gpio",
    nullptr,
    nullptr,
    nullptr,
    "virtio-spi",
    nullptr,
    nullptr,
    "virtio-media",
};
// The table is indexed by virtio device id, so gaps in the numbering are held by nullptr entries:
// "virtio-gpu" sits at 16 only because 14 and 15 are filled. The fixed count of 49 catches an
// entry added or dropped by accident, which would shift each later name onto the wrong id.
static_assert(ARRAY_SIZE(virtio_device_names) == 49);

// Gives null both for an id past the table and for a gap inside it, so callers have one case to
// test: 48 yields "virtio-media", while 47 and 49 yield null.
const char *virtio_id_to_name(uint16_t device_id)
{
    return device_id < ARRAY_SIZE(virtio_device_names) ? virtio_device_names[device_id] : nullptr;
}

// ---- Byte order -------------------------------------------------------------------------

static uint8_t virtio_default_endian(void)
{
    return target_big_endian() ? VIRTIO_DEVICE_ENDIAN_BIG : VIRTIO_DEVICE_ENDIAN_LITTLE;
}

// Takes the byte order of the vCPU that is running right now. Outside a vCPU thread current_cpu is
// null and the target's default order stands in.
static uint8_t virtio_current_cpu_endian(void)
{
    if (!current_cpu) {
        return virtio_default_endian();
    }
    return cpu_internal_is_big_endian(current_cpu) ? VIRTIO_DEVICE_ENDIAN_BIG
                                                   : VIRTIO_DEVICE_ENDIAN_LITTLE;
}

// ---- Bus helpers ------------------------------------------------------------------------

static BusState *virtio_vdev_bus(VirtIODevice *vdev)
{
    return zdev_get_parent_bus(DEVICE(vdev));
}

// Null while the device sits on no bus; callers must test the result before they reach for a hook.
static VirtioBusClass *virtio_vdev_bus_class(VirtIODevice *vdev)
{
    BusState *qbus = virtio_vdev_bus(vdev);
    return qbus ? VIRTIO_BUS_GET_CLASS(qbus) : nullptr;
}

// Two sources of truth: with use_started the tracked flag decides and the status argument is
// ignored, otherwise the DRIVER_OK bit of the status passed in does. Callers may pass a status
// that is not stored yet.
bool virtio_device_started(VirtIODevice *vdev, uint8_t status)
{
    if (vdev->use_started) {
        return vdev->started;
    }
    return status & VIRTIO_CONFIG_S_DRIVER_OK;
}

// Adds the run state to the test above, so a paused machine keeps the backend stopped even though
// the driver has set DRIVER_OK.
bool virtio_device_should_start(VirtIODevice *vdev, uint8_t status)
{
    return vdev->vm_running && virtio_device_started(vdev, status);
}

// ---- Region caches ------------------------------------------------------------------------

static void virtio_free_region_cache(VRingMemoryRegionCaches *caches)
{
    // Runs as an RCU callback, once no reader can still hold the pointer. The caches come from
    // g_new0, so areas that were not mapped are still zeroed when they get here.
    address_space_cache_destroy(&caches->desc);
    address_space_cache_destroy(&caches->avail);
    address_space_cache_destroy(&caches->used);
    address_space_cache_destroy(&caches->buf);
    g_free(caches);
}

static void virtio_virtqueue_reset_region_cache(VirtQueue *vq)
{
    VRingMemoryRegionCaches *caches = zatomic_read(&vq->vring.caches);
    // The null pointer is published first and the old caches are handed to call_rcu afterwards.
    // Readers inside an RCU section may go on using the old mapping until they leave it; freeing
    // at once would pull it from under them.
    zatomic_rcu_set(&vq->vring.caches, (VRingMemoryRegionCaches *)nullptr);
    if (caches) {
        call_rcu(caches, virtio_free_region_cache, rcu);
    }
}

// Maps SIZE bytes at ADDR; false when less than all of it could be mapped,
// including a range that wraps the 64-bit address space.
static bool virtio_map_ring_area(VirtIODevice *vdev, MemoryRegionCache *cache, hwaddr addr,
                                 hwaddr size, bool is_write)
{
    if (addr + size < addr) {
        return false;
    }
    return address_space_cache_init(cache, vdev->dma_as, addr, size, is_write) >= (int64_t)size;
}

// The format must hold exactly one %s, which receives the device's readable name. Going through
// virtio_error also marks the device broken.
static void virtio_ring_map_error(VirtIODevice *vdev, const char *fmt)
{
    g_autofree char *name = zdev_get_human_name(DEVICE(vdev));
    virtio_error(vdev, fmt, name);
}

// Builds a complete new set of mappings from the current addresses, size and negotiated features,
// then swaps it in with one pointer store, so a reader sees either the old set or the new one and
// no mixture. Must be called again whenever one of those inputs changes. If an area cannot be
// mapped, the queue is left with no caches at all.
void virtio_init_region_cache(VirtIODevice *vdev, int n)
{
    VirtQueue *vq = &vdev->vq[n];
    VRingMemoryRegionCaches *old = vq->vring.caches;
    bool packed = virtio_vdev_has_feature(vdev, VIRTIO_F_RING_PACKED);

    // A descriptor address of zero means the ring is not set up, so the old mapping is dropped and
    // no error is raised.
    if (!vq->vring.desc) {
        virtio_virtqueue_reset_region_cache(vq);
        return;
    }
    auto *fresh = g_new0(VRingMemoryRegionCaches, 1);
    // The last argument asks for write access. Split descriptors are only read by the device, but
    // packed ones are also written back.
    if (!virtio_map_ring_area(vdev, &fresh->desc, vq->vring.desc,
                              virtio_queue_get_desc_size(vdev, n), packed)) {
        // A mapping that came out too short still has to be released, and so does each area mapped
        // before it in the failing branches below.
        address_space_cache_destroy(&fresh->desc);
        virtio_ring_map_error(vdev, "Failed to map descriptor ring for device %s: invalid guest "
                                    "physical address or corrupted queue setup");
        goto err;
    }
    if (!virtio_map_ring_area(vdev, &fresh->used, vq->vring.used,
                              virtio_queue_get_used_size(vdev, n), true)) {
        address_space_cache_destroy(&fresh->used);
        address_space_cache_destroy(&fresh->desc);
        virtio_ring_map_error(vdev, "Failed to map used ring for device %s: possible guest "
                                    "misconfiguration or insufficient memory");
        goto err;
    }
    if (!virtio_map_ring_area(vdev, &fresh->avail, vq->vring.avail,
                              virtio_queue_get_avail_size(vdev, n), false)) {
        address_space_cache_destroy(&fresh->avail);
        address_space_cache_destroy(&fresh->used);
        address_space_cache_destroy(&fresh->desc);
        virtio_ring_map_error(vdev, "Failed to map avalaible ring for device %s: possible queue "
                                    "misconfiguration or overlapping memory region");
        goto err;
    }
    zatomic_rcu_set(&vq->vring.caches, fresh);
    // The old set is retired only after the new one is visible, so new readers cannot pick up a
    // pointer that is already queued for freeing.
    if (old) {
        call_rcu(old, virtio_free_region_cache, rcu);
    }
    return;

err:
    // The previous mapping is dropped too, since it no longer matches the addresses held in the
    // queue. The fresh set was not published, so it can be freed directly without waiting for
    // readers.
    virtio_virtqueue_reset_region_cache(vq);
    g_free(fresh);
}

// Called when a memory map update is complete. Guest addresses may now resolve to other host
// memory, so the rings are mapped anew from the same addresses. The walk ends at the first slot
// whose size is zero.
static void virtio_memory_listener_commit(MemoryListener *listener)
{
    VirtIODevice *vdev = container_of(listener, VirtIODevice, listener);
    for (int i = 0; i < VIRTIO_QUEUE_MAX; i++) {
        if (vdev->vq[i].vring.num == 0) {
            break;
        }
        virtio_init_region_cache(vdev, i);
    }
}

// ---- Queue configuration ------------------------------------------------------------------

void virtio_queue_set_num(VirtIODevice *vdev, int n, int num)
{
    VirtQueue *vq = &vdev->vq[n];
    // Never between unused and used, never above the ring limit.
    if (!!num != !!vq->vring.num || (unsigned)num > VIRTIO_QUEUE_MAX) {
        return;
    }
    // num_default is also the length used_elems gets in virtio_add_queue, so this bound keeps that
    // array large enough for the chosen ring size.
    if ((unsigned)num > vq->vring.num_default) {
        virtio_error(vdev, "virtio: queue %d size %d exceeds max size %u", n, num,
                     vq->vring.num_default);
        return;
    }
    vq->vring.num = num;
}

int virtio_queue_get_num(VirtIODevice *vdev, int n)
{
    return vdev->vq[n].vring.num;
}

int virtio_queue_get_max_num(VirtIODevice *vdev, int n)
{
    return vdev->vq[n].vring.num_default;
}

// Takes three independent addresses, as opposed to virtio_queue_set_addr, which derives two of
// them from the first. Unused slots are left alone.
void virtio_queue_set_rings(VirtIODevice *vdev, int n, hwaddr desc, hwaddr avail, hwaddr used)
{
    if (!vdev->vq[n].vring.num) {
        return;
    }
    vdev->vq[n].vring.desc = desc;
    vdev->vq[n].vring.avail = avail;
    vdev->vq[n].vring.used = used;
    virtio_init_region_cache(vdev, n);
}

// Derives the legacy layout, one contiguous block, from the descriptor address. With 256 entries
// of 16 bytes at 0x10000 and an alignment of 4096, the avail ring starts at 0x11000 and ends at
// 0x11000 + 4 + 512 = 0x11204, and the used ring is rounded up to 0x12000.
void virtio_queue_update_rings(VirtIODevice *vdev, int n)
{
    VRing *vring = &vdev->vq[n].vring;
    // A zero alignment would divide by zero below, and without a size or a base address there is
    // nothing to lay out.
    if (!vring->num || !vring->desc || !vring->align) {
        return;
    }
    vring->avail = vring->desc + vring->num * sizeof(VRingDesc);
    hwaddr avail_end = vring->avail + 4 + 2 * (hwaddr)vring->num;
    vring->used = (avail_end + vring->align - 1) / vring->align * vring->align;
    virtio_init_region_cache(vdev, n);
}

void virtio_queue_set_addr(VirtIODevice *vdev, int n, hwaddr addr)
{
    if (!vdev->vq[n].vring.num) {
        return;
    }
    vdev->vq[n].vring.desc = addr;
    virtio_queue_update_rings(vdev, n);
}

hwaddr virtio_queue_get_addr(VirtIODevice *vdev, int n)
{
    return vdev->vq[n].vring.desc;
}

// Alignment only matters to the legacy layout, so the call is refused once VERSION_1 has been
// negotiated. The transport must declare variable alignment, or the assertion stops the program.
// An alignment of zero is ignored; any other value moves the used ring at once.
void virtio_queue_set_align(VirtIODevice *vdev, int n, int align)
{
    if (virtio_vdev_has_feature(vdev, VIRTIO_F_VERSION_1)) {
        error_report("tried to modify queue alignment for virtio-1 device");
        return;
    }
    VirtioBusClass *k = virtio_vdev_bus_class(vdev);
    assert(k && k->has_variable_vring_alignment);
    if (align) {
        vdev->vq[n].vring.align = align;
        virtio_queue_update_rings(vdev, n);
    }
}

hwaddr virtio_queue_get_desc_addr(VirtIODevice *vdev, int n)
{
    return vdev->vq[n].vring.desc;
}
hwaddr virtio_queue_get_avail_addr(VirtIODevice *vdev, int n)
{
    return vdev->vq[n].vring.avail;
}
hwaddr virtio_queue_get_used_addr(VirtIODevice *vdev, int n)
{
    return vdev->vq[n].vring.used;
}

hwaddr virtio_queue_get_desc_size(VirtIODevice *vdev, int n)
{
    return sizeof(VRingDesc) * (hwaddr)vdev->vq[n].vring.num;
}

// A split ring has 4 bytes of flags and index, 2 bytes per entry and, with EVENT_IDX, 2 more at
// the end: 256 entries take 4 + 512 + 2 = 518 bytes. For a packed ring this area is just a 4-byte
// event structure, whatever the queue size. The result depends on negotiated features, which is
// why virtio_set_features_ex maps the rings again.
hwaddr virtio_queue_get_avail_size(VirtIODevice *vdev, int n)
{
    if (virtio_vdev_has_feature(vdev, VIRTIO_F_RING_PACKED)) {
        return 4;
    }
    int event = virtio_vdev_has_feature(vdev, VIRTIO_RING_F_EVENT_IDX) ? 2 : 0;
    return 4 + 2 * (hwaddr)vdev->vq[n].vring.num + event;
}

// Same shape as the avail size but with 8-byte elements, so 256 entries with EVENT_IDX take 4 +
// 2048 + 2 = 2054 bytes.
hwaddr virtio_queue_get_used_size(VirtIODevice *vdev, int n)
{
    if (virtio_vdev_has_feature(vdev, VIRTIO_F_RING_PACKED)) {
        return 4;
    }
    int event = virtio_vdev_has_feature(vdev, VIRTIO_RING_F_EVENT_IDX) ? 2 : 0;
    return 4 + sizeof(VRingUsedElem) * (hwaddr)vdev->vq[n].vring.num + event;
}

bool virtio_queue_ready(VirtQueue *vq)
{
    return vq->vring.avail != 0;
}

bool virtio_queue_enabled_legacy(VirtIODevice *vdev, int n)
{
    return virtio_queue_get_desc_addr(vdev, n) != 0;
}

// The transport's own hook has the last word where it exists, since a transport may track enabling
// separately from the addresses. Otherwise a nonzero descriptor address counts as enabled.
bool virtio_queue_enabled(VirtIODevice *vdev, int n)
{
    BusState *qbus = virtio_vdev_bus(vdev);
    VirtioBusClass *k = qbus ? VIRTIO_BUS_GET_CLASS(qbus) : nullptr;
    if (k && k->queue_enabled) {
        return k->queue_enabled(qbus->parent, n);
    }
    return virtio_queue_enabled_legacy(vdev, n);
}

// Returns one slot to its state before the driver set it up, without calling the device's hook.
// Handler, alignment and used_elems survive, as they belong to the queue's creation and not to the
// driver.
void __virtio_queue_reset(VirtIODevice *vdev, uint32_t i)
{
    VirtQueue *vq = &vdev->vq[i];
    vq->vring.desc = 0;
    vq->vring.avail = 0;
    vq->vring.used = 0;
    vq->last_avail_idx = 0;
    vq->shadow_avail_idx = 0;
    vq->used_idx = 0;
    // Packed rings start with wrap counters of 1 on both sides; starting at false would make the
    // device misread which descriptors are available.
    vq->last_avail_wrap_counter = true;
    vq->shadow_avail_wrap_counter = true;
    vq->used_wrap_counter = true;
    // Goes through the setter, not a plain store, so that the queue is also unlinked from its
    // vector's list.
    virtio_queue_set_vector(vdev, i, VIRTIO_NO_VECTOR);
    vq->signalled_used = 0;
    vq->signalled_used_valid = false;
    vq->notification = true;
    // Undoes any smaller size chosen by the driver. An unused slot has a default of zero and
    // therefore stays unused.
    vq->vring.num = vq->vring.num_default;
    vq->inuse = 0;
    virtio_virtqueue_reset_region_cache(vq);
}

// For a packed ring, both positions and their wrap counters are folded into 32 bits: avail index
// in bits 0 to 14, its wrap in 15, used index in 16 to 30, its wrap in 31. Avail 5 with wrap 1 and
// used 3 with wrap 0 give 0x00038005. A split ring returns the plain index.
unsigned int virtio_queue_get_last_avail_idx(VirtIODevice *vdev, int n)
{
    VirtQueue *vq = &vdev->vq[n];
    if (virtio_vdev_has_feature(vdev, VIRTIO_F_RING_PACKED)) {
        return (unsigned)(vq->last_avail_idx & 0x7fff) |
               ((unsigned)vq->last_avail_wrap_counter << 15) |
               ((unsigned)(vq->used_idx & 0x7fff) << 16) | ((unsigned)vq->used_wrap_counter << 31);
    }
    return vq->last_avail_idx;
}

// Inverse of the getter: 0x00038005 yields avail 5 with wrap 1, then after the shift used 3 with
// wrap 0. The shadow copy is set along with the real index so that no stale shadow claims entries
// beyond it. In the split case used_idx is left untouched.
void virtio_queue_set_last_avail_idx(VirtIODevice *vdev, int n, unsigned int idx)
{
    VirtQueue *vq = &vdev->vq[n];
    if (virtio_vdev_has_feature(vdev, VIRTIO_F_RING_PACKED)) {
        vq->last_avail_idx = vq->shadow_avail_idx = idx & 0x7fff;
        vq->last_avail_wrap_counter = vq->shadow_avail_wrap_counter = !!(idx & 0x8000);
        idx >>= 16;
        vq->used_idx = idx & 0x7fff;
        vq->used_wrap_counter = !!(idx & 0x8000);
        return;
    }
    vq->last_avail_idx = idx;
    vq->shadow_avail_idx = idx;
}

// Resumes from the used index found in guest memory, which treats everything taken but not yet
// completed as not taken. A packed ring has no such index in memory, so nothing is done for it,
// nor for a queue without a ring.
void virtio_queue_restore_last_avail_idx(VirtIODevice *vdev, int n)
{
    if (virtio_vdev_has_feature(vdev, VIRTIO_F_RING_PACKED) || !vdev->vq[n].vring.desc) {
        return;
    }
    // The index is read through the region caches, which may be retired at any time; the guard
    // keeps them alive for the read.
    RCU_READ_LOCK_GUARD();
    vdev->vq[n].last_avail_idx = vring_used_idx(&vdev->vq[n]);
    vdev->vq[n].shadow_avail_idx = vdev->vq[n].last_avail_idx;
}

void virtio_queue_update_used_idx(VirtIODevice *vdev, int n)
{
    if (virtio_vdev_has_feature(vdev, VIRTIO_F_RING_PACKED) || !vdev->vq[n].vring.desc) {
        return;
    }
    RCU_READ_LOCK_GUARD();
    vdev->vq[n].used_idx = vring_used_idx(&vdev->vq[n]);
}

void virtio_queue_invalidate_signalled_used(VirtIODevice *vdev, int n)
{
    vdev->vq[n].signalled_used_valid = false;
}

// The packed form carries the wrap counter in bit 15, so 0x8005 means index 5 with wrap 1. A split
// ring uses all 16 bits as the index.
void virtio_queue_set_shadow_avail_idx(VirtQueue *vq, uint16_t shadow_avail_idx)
{
    if (!vq->vring.desc) {
        return;
    }
    if (virtio_vdev_has_feature(vq->vdev, VIRTIO_F_RING_PACKED)) {
        vq->shadow_avail_wrap_counter = (shadow_avail_idx >> 15) & 1;
        vq->shadow_avail_idx = shadow_avail_idx & 0x7fff;
    } else {
        vq->shadow_avail_idx = shadow_avail_idx;
    }
}

// ---- Queue slots ------------------------------------------------------------------------

VirtQueue *virtio_add_queue(VirtIODevice *vdev, int queue_size, VirtIOHandleOutput handle_output)
{
    int i;
    for (i = 0; i < VIRTIO_QUEUE_MAX; i++) {
        if (vdev->vq[i].vring.num == 0) {
            break;
        }
    }
    if (i == VIRTIO_QUEUE_MAX || queue_size > VIRTIO_QUEUE_MAX) {
        abort();
    }
    BusState *qbus = virtio_vdev_bus(vdev);
    if (qbus && qbus->parent &&
        object_property_find(OBJECT(qbus->parent), "x-override-queue-size")) {
        int64_t override =
            object_property_get_int(OBJECT(qbus->parent), "x-override-queue-size", &error_abort);
        // An override of zero means that none was requested, and the device's own size stands.
        if (override) {
            queue_size = (int) override;
        }
    }
    VirtQueue *vq = &vdev->vq[i];
    vq->vring.num = queue_size;
    vq->vring.num_default = queue_size;
    vq->vring.align = VIRTIO_PCI_VRING_ALIGN;
    vq->handle_output = handle_output;
    vq->used_elems = g_new0(VirtQueueElement, queue_size);
    return vq;
}

void virtio_delete_queue(VirtQueue *vq)
{
    // A size of zero is what marks the slot free for virtio_add_queue. Clearing the default as
    // well keeps a later reset from bringing the queue back.
    vq->vring.num = 0;
    vq->vring.num_default = 0;
    vq->handle_output = nullptr;
    g_free(vq->used_elems);
    vq->used_elems = nullptr;
    virtio_virtqueue_reset_region_cache(vq);
}

void virtio_del_queue(VirtIODevice *vdev, int n)
{
    if (n < 0 || n >= VIRTIO_QUEUE_MAX) {
        abort();
    }
    virtio_delete_queue(&vdev->vq[n]);
}

int virtio_get_num_queues(VirtIODevice *vdev)
{
    int i;
    for (i = 0; i < VIRTIO_QUEUE_MAX; i++) {
        if (!virtio_queue_get_num(vdev, i)) {
            break;
        }
    }
    return i;
}

uint16_t virtio_queue_vector(VirtIODevice *vdev, int n)
{
    return n < VIRTIO_QUEUE_MAX ? vdev->vq[n].vector : VIRTIO_NO_VECTOR;
}

// Each queue with a vector is linked into that vector's list, so the transport can find the queues
// sharing it. The queue must leave its old list before the field changes, because it has a single
// list node and linking it twice would corrupt both lists. Without vector_queues only the number
// is kept.
void virtio_queue_set_vector(VirtIODevice *vdev, int n, uint16_t vector)
{
    if (n < 0 || n >= VIRTIO_QUEUE_MAX) {
        return;
    }
    VirtQueue *vq = &vdev->vq[n];
    if (vdev->vector_queues && vq->vector != VIRTIO_NO_VECTOR) {
        ZLIST_REMOVE(vq, node);
    }
    vq->vector = vector;
    if (vdev->vector_queues && vector != VIRTIO_NO_VECTOR) {
        assert(vector < vdev->nvectors);
        ZLIST_INSERT_HEAD(&vdev->vector_queues[vector], vq, node);
    }
}

VirtQueue *virtio_vector_first_queue(VirtIODevice *vdev, uint16_t vector)
{
    if (!vdev->vector_queues || vector >= vdev->nvectors) {
        return nullptr;
    }
    return ZLIST_FIRST(&vdev->vector_queues[vector]);
}

VirtQueue *virtio_vector_next_queue(VirtQueue *vq)
{
    return ZLIST_NEXT(vq, node);
}

VirtQueue *virtio_get_queue(VirtIODevice *vdev, int n)
{
    return vdev->vq + n;
}

int virtio_get_queue_index(VirtQueue *vq)
{
    return vq->queue_index;
}

// Sizes the config space by the furthest field that an offered feature needs. With a minimum of 24
// and offered features ending at 32 and 28, the result is 32. The table ends at an entry whose
// flags are zero, and a null table simply gives the minimum.
size_t virtio_get_config_size(const VirtIOConfigSizeParams *params, uint64_t host_features)
{
    size_t config_size = params->min_size;
    for (const VirtIOFeature *f = params->feature_sizes; f && f->flags; f++) {
        if (host_features & f->flags) {
            config_size = MAX(f->end, config_size);
        }
    }
    assert(config_size <= params->max_size);
    return config_size;
}

void virtio_device_set_child_bus_name(VirtIODevice *vdev, const char *bus_name)
{
    // The name is copied, so the caller keeps its own string; a second call replaces the first
    // copy.
    g_free(vdev->bus_name);
    vdev->bus_name = g_strdup(bus_name);
}

// ---- Interrupts ---------------------------------------------------------------------------

void virtio_notify_vector(VirtIODevice *vdev, uint16_t vector)
{
    virtio_notify_vector_inline(vdev, vector);
}

void virtio_update_irq(VirtIODevice *vdev)
{
    virtio_notify_vector(vdev, VIRTIO_NO_VECTOR);
}

static void virtio_notify_irqfd_deferred_fn(void *opaque)
{
    auto *vq = static_cast<VirtQueue *>(opaque);
    // A null queue in the twin callback below tells a config change apart from a queue interrupt
    // in the same trace event.
    trace_virtio_notify_irqfd_deferred_fn(vq->vdev, vq);
    event_notifier_set(&vq->guest_notifier);
}

static void virtio_config_notify_irqfd_deferred_fn(void *opaque)
{
    auto *vdev = static_cast<VirtIODevice *>(opaque);
    trace_virtio_notify_irqfd_deferred_fn(vdev, nullptr);
    event_notifier_set(&vdev->config_notifier);
}

void virtio_irq_defer(VirtQueue *vq)
{
    // Only the pointer is handed over, so the queue must still exist when the deferred callback
    // runs.
    defer_call(virtio_notify_irqfd_deferred_fn, vq);
}

void virtio_irq(VirtQueue *vq)
{
    virtio_irq_inline(vq);
}

// Dropped until the driver has set DRIVER_OK, as it is not ready for interrupts before then.
void virtio_notify_config(VirtIODevice *vdev)
{
    if (!(vdev->status & VIRTIO_CONFIG_S_DRIVER_OK)) {
        return;
    }
    // The interrupt status and the generation are updated before any signal goes out, so a guest
    // that reacts at once finds both in place. The generation lets a driver notice that the config
    // changed while it was reading it in pieces.
    virtio_set_isr(vdev, VIRTIO_ISR_QUEUE | VIRTIO_ISR_CONFIG);
    vdev->generation++;
    // In an I/O thread the signal goes out through the config notifier, deferred; elsewhere the
    // transport is notified directly.
    if (zuvo_in_iothread()) {
        defer_call(virtio_config_notify_irqfd_deferred_fn, vdev);
        return;
    }
    virtio_notify_vector(vdev, vdev->config_vector);
}

// Every caller reports what the guest's rings or requests said: a guest
// error, logged only when guest errors are, and once per breakage (until
// the reset that mends it), so that a guest posting bad descriptors in a
// loop cannot flood the log.  A broken device stays broken.
void virtio_error(VirtIODevice *vdev, const char *fmt, ...)
{
    if (vdev->broken) {
        return;
    }
    if (zuvo_loglevel_mask(LOG_GUEST_ERROR)) {
        va_list ap;
        va_start(ap, fmt);
        g_autofree char *msg = g_strdup_vprintf(fmt, ap);
        va_end(ap);
        zuvo_log("%s\n", msg);
    }
    // Only a VERSION_1 driver knows the NEEDS_RESET bit. The status is set before the notification
    // so that the driver finds the reason when it looks; a legacy driver is told nothing.
    if (virtio_vdev_has_feature(vdev, VIRTIO_F_VERSION_1)) {
        vdev->status |= VIRTIO_CONFIG_S_NEEDS_RESET;
        virtio_notify_config(vdev);
    }
    vdev->broken = true;
}

// ---- Status and features ------------------------------------------------------------------

static int virtio_validate_features(VirtIODevice *vdev)
{
    VirtioDeviceClass *k = VIRTIO_DEVICE_GET_CLASS(vdev);
    // When platform DMA translation is offered, the driver must accept it, or the addresses it
    // posts would mean something else to the device.
    if (virtio_host_has_feature(vdev, VIRTIO_F_IOMMU_PLATFORM) &&
        !virtio_vdev_has_feature(vdev, VIRTIO_F_IOMMU_PLATFORM)) {
        return -EFAULT;
    }
    return k->validate_features ? k->validate_features(vdev) : 0;
}

// Validation runs only on the change of FEATURES_OK from clear to set: going from 0x03 to 0x0b
// checks the features, going on from 0x0b to 0x0f does not. That second step instead flips
// DRIVER_OK and with it the started flag.
int virtio_set_status(VirtIODevice *vdev, uint8_t val)
{
    VirtioDeviceClass *k = VIRTIO_DEVICE_GET_CLASS(vdev);
    trace_virtio_set_status(vdev, val);

    if (virtio_vdev_has_feature(vdev, VIRTIO_F_VERSION_1) &&
        !(vdev->status & VIRTIO_CONFIG_S_FEATURES_OK) && (val & VIRTIO_CONFIG_S_FEATURES_OK)) {
        int ret = virtio_validate_features(vdev);
        if (ret) {
            return ret;
        }
    }
    // Done before the hook, so during the hook started already reflects the new value while status
    // still holds the old one. A driver that starts properly no longer needs the start on its
    // first kick.
    if ((vdev->status & VIRTIO_CONFIG_S_DRIVER_OK) != (val & VIRTIO_CONFIG_S_DRIVER_OK)) {
        if (val & VIRTIO_CONFIG_S_DRIVER_OK) {
            vdev->start_on_kick = false;
        }
        if (vdev->use_started) {
            vdev->started = val & VIRTIO_CONFIG_S_DRIVER_OK;
        }
    }
    int ret = 0;
    if (k->set_status) {
        ret = k->set_status(vdev, val);
        if (ret) {
            zuvo_log("set %s status to %d failed, old status: %d\n", vdev->name, val, vdev->status);
        }
    }
    vdev->status = val;
    return ret;
}

// Narrows the request to what is offered, word by word: with 0b0110 offered, a request of 0b1010
// is accepted as 0b0010 and reported as bad. It does not look at FEATURES_OK, which lets
// virtio_reset clear the features through it.
int virtio_set_features_nocheck(VirtIODevice *vdev, const uint64_t *val)
{
    VirtioDeviceClass *k = VIRTIO_DEVICE_GET_CLASS(vdev);
    uint64_t accepted[VIRTIO_FEATURES_NU64S];
    bool bad = false;
    for (int i = 0; i < VIRTIO_FEATURES_NU64S; i++) {
        accepted[i] = val[i] & vdev->host_features_ex[i];
        bad |= (val[i] & ~vdev->host_features_ex[i]) != 0;
    }
    if (k->set_features_ex) {
        k->set_features_ex(vdev, accepted);
    } else if (k->set_features) {
        // A 64-bit hook cannot take features above bit 63.
        bad |= accepted[1] != 0;
        k->set_features(vdev, accepted[0]);
    }
    // Stored after the hook, which therefore gets the new set as its argument while the old one is
    // still in guest_features_ex.
    memcpy(vdev->guest_features_ex, accepted, sizeof(accepted));
    return bad ? -1 : 0;
}

// Lives on the waiting coroutine's stack. That is sound because the coroutine stays suspended
// until the callback has written ret and wakes it, after which the callback no longer touches it.
typedef struct VirtioSetFeaturesNocheckData {
    Coroutine *co = nullptr;
    VirtIODevice *vdev = nullptr;
    uint64_t features[VIRTIO_FEATURES_NU64S] = {};
    int ret = 0;
} VirtioSetFeaturesNocheckData;

static void virtio_set_features_nocheck_bh(void *opaque)
{
    auto *data = static_cast<VirtioSetFeaturesNocheckData *>(opaque);
    data->ret = virtio_set_features_nocheck(data->vdev, data->features);
    aio_co_wake(data->co);
}

// Feature hooks run outside coroutine context: a plain caller goes straight through, while a
// coroutine hands the work to a one-shot bottom half and yields. The bottom half is queued in the
// caller's own context, so it cannot run before the yield.
int virtio_set_features_nocheck_maybe_co(VirtIODevice *vdev, const uint64_t *features)
{
    if (!zuvo_in_coroutine()) {
        return virtio_set_features_nocheck(vdev, features);
    }
    VirtioSetFeaturesNocheckData data;
    data.co = zuvo_coroutine_self();
    data.vdev = vdev;
    memcpy(data.features, features, sizeof(data.features));
    aio_bh_schedule_oneshot_full(zuvo_get_current_aio_context(), virtio_set_features_nocheck_bh,
                                 &data, "virtio_set_features_nocheck_bh");
    zuvo_coroutine_yield();
    return data.ret;
}

// The guest's way to set features. They are frozen once FEATURES_OK is set, which gives -EINVAL;
// an unoffered bit gives -1 with the accepted subset already in force.
int virtio_set_features_ex(VirtIODevice *vdev, const uint64_t *features)
{
    if (vdev->status & VIRTIO_CONFIG_S_FEATURES_OK) {
        return -EINVAL;
    }
    if (virtio_features_has(features, VIRTIO_F_BAD_FEATURE)) {
        zuvo_log_mask(LOG_GUEST_ERROR,
                      "%s: guest driver for %s has enabled UNUSED(30) feature bit!\n",
                      "virtio_set_features_ex", vdev->name);
    }
    // The result is held back and not returned at once, because the accepted subset counts even on
    // failure and the mappings below must match it.
    int ret = virtio_set_features_nocheck(vdev, features);
    // The ring areas grow by the event fields; a packed ring's descriptors
    // are written back, so their mapping must be writable.
    if (virtio_vdev_has_feature(vdev, VIRTIO_RING_F_EVENT_IDX) ||
        virtio_vdev_has_feature(vdev, VIRTIO_F_RING_PACKED)) {
        for (int i = 0; i < VIRTIO_QUEUE_MAX; i++) {
            if (vdev->vq[i].vring.num != 0) {
                virtio_init_region_cache(vdev, i);
            }
        }
    }
    if (ret) {
        return -1;
    }
    // A legacy driver may kick a queue before it sets DRIVER_OK, so the first kick is allowed to
    // start the device.
    if (!virtio_device_started(vdev, vdev->status) &&
        !virtio_vdev_has_feature(vdev, VIRTIO_F_VERSION_1)) {
        vdev->start_on_kick = true;
    }
    return 0;
}

int virtio_set_features(VirtIODevice *vdev, uint64_t val)
{
    // The zero upper word means that features from bit 64 upwards are given up, not left as they
    // were.
    uint64_t features[VIRTIO_FEATURES_NU64S] = {val, 0};
    return virtio_set_features_ex(vdev, features);
}

// The device hooks run first, while features and ring state are still those of the old session,
// and the core state is wiped afterwards. Moving the wipe up would leave the hooks nothing to wind
// down with.
void virtio_reset(void *opaque)
{
    auto *vdev = static_cast<VirtIODevice *>(opaque);
    VirtioDeviceClass *k = VIRTIO_DEVICE_GET_CLASS(vdev);

    (void)virtio_set_status(vdev, 0);
    // A legacy guest may have switched byte order since start-up, so the order is sampled from the
    // CPU that performs the reset.
    vdev->device_endian = virtio_current_cpu_endian();
    if (k->reset) {
        k->reset(vdev);
    }
    vdev->broken = false;
    vdev->started = false;
    vdev->start_on_kick = false;
    const uint64_t none[VIRTIO_FEATURES_NU64S] = {};
    // Passing an empty set through the normal path, not clearing the array directly, lets the
    // device's feature hook see the change too.
    virtio_set_features_nocheck(vdev, none);
    vdev->status = 0;
    vdev->queue_sel = 0;
    vdev->disabled = false;
    zatomic_set(&vdev->isr, (uint8_t)0);
    vdev->config_vector = VIRTIO_NO_VECTOR;
    virtio_notify_vector(vdev, vdev->config_vector);
    for (uint32_t i = 0; i < VIRTIO_QUEUE_MAX; i++) {
        __virtio_queue_reset(vdev, i);
    }
    virtio_shmem_clear(vdev, false);
}

// Resets a single queue while the rest of the device keeps running. The hook comes first so that
// it can still use the ring's addresses and indices.
void virtio_queue_reset(VirtIODevice *vdev, uint32_t queue_index)
{
    VirtioDeviceClass *k = VIRTIO_DEVICE_GET_CLASS(vdev);
    if (k->queue_reset) {
        k->queue_reset(vdev, queue_index);
    }
    __virtio_queue_reset(vdev, queue_index);
}

void virtio_queue_enable(VirtIODevice *vdev, uint32_t queue_index)
{
    VirtioDeviceClass *k = VIRTIO_DEVICE_GET_CLASS(vdev);
    if (k->queue_enable) {
        k->queue_enable(vdev, queue_index);
    }
}

// The numbers are device ids as in the name table, so 1 is net and 8 is scsi. An id that is not
// listed has no legacy form, which makes false the right default for newly added devices.
bool virtio_legacy_allowed(VirtIODevice *vdev)
{
    switch (vdev->device_id) {
    case 1:
    case 2:
    case 3:
    case 4:
    case 5:
    case 7:
    case 8:
    case 9:
    case 11:
    case 12:
        return true;
    default:
        return false;
    }
}

bool virtio_legacy_check_disabled(VirtIODevice *vdev)
{
    return vdev->disable_legacy_check;
}

// ---- Life -------------------------------------------------------------------------------

static void virtio_vmstate_change(void *opaque, bool running, RunState)
{
    auto *vdev = static_cast<VirtIODevice *>(opaque);
    BusState *qbus = virtio_vdev_bus(vdev);
    VirtioBusClass *k = qbus ? VIRTIO_BUS_GET_CLASS(qbus) : nullptr;
    bool backend_run = running && virtio_device_started(vdev, vdev->status);
    // Must be set before virtio_set_status, because the status hook may ask
    // virtio_device_should_start. Writing back the unchanged status serves only to run that hook.
    vdev->vm_running = running;

    if (backend_run) {
        (void)virtio_set_status(vdev, vdev->status);
    }
    if (k && k->vmstate_change) {
        k->vmstate_change(qbus->parent, backend_run);
    }
    if (!backend_run) {
        (void)virtio_set_status(vdev, vdev->status);
    }
}

// Must run before queues are added, as it allocates the slots. The number of vectors is asked of
// the parent bus, so a device without a bus gets none, and vector_queues is then not allocated
// here. An id without a name trips the assertion.
void virtio_init(VirtIODevice *vdev, uint16_t device_id, size_t config_size)
{
    BusState *qbus = virtio_vdev_bus(vdev);
    VirtioBusClass *k = qbus ? VIRTIO_BUS_GET_CLASS(qbus) : nullptr;
    int nvectors = k && k->query_nvectors ? k->query_nvectors(qbus->parent) : 0;

    assert(device_id < ARRAY_SIZE(virtio_device_names) && virtio_device_names[device_id]);
    vdev->nvectors = nvectors;
    if (nvectors) {
        vdev->vector_queues = g_new0(VirtQueueList, nvectors);
    }
    vdev->vhost_started = false;
    vdev->started = false;
    vdev->start_on_kick = false;
    vdev->device_id = device_id;
    vdev->status = 0;
    zatomic_set(&vdev->isr, (uint8_t)0);
    vdev->queue_sel = 0;
    vdev->config_vector = VIRTIO_NO_VECTOR;
    vdev->vq = g_new0(VirtQueue, VIRTIO_QUEUE_MAX);
    vdev->vm_running = runstate_is_running();
    vdev->broken = false;
    // Slots are zeroed by the allocation, so size zero marks them all unused; only fields whose
    // idle value is not zero, and the links back to the device, need setting.
    for (int i = 0; i < VIRTIO_QUEUE_MAX; i++) {
        vdev->vq[i].vector = VIRTIO_NO_VECTOR;
        vdev->vq[i].vdev = vdev;
        vdev->vq[i].queue_index = i;
        vdev->vq[i].host_notifier_enabled = false;
        vdev->vq[i].notification = true;
        vdev->vq[i].last_avail_wrap_counter = true;
        vdev->vq[i].shadow_avail_wrap_counter = true;
        vdev->vq[i].used_wrap_counter = true;
    }
    vdev->name = virtio_device_names[device_id];
    vdev->config_len = config_size;
    vdev->config = config_size ? g_malloc0(config_size) : nullptr;
    vdev->vmstate =
        zdev_add_vm_change_state_handler(DEVICE(vdev), virtio_vmstate_change, nullptr, vdev);
    vdev->device_endian = virtio_default_endian();
    vdev->use_guest_notifier_mask = true;
}

// Removes the run-state handler, which would otherwise be called with a dead device. Clearing the
// pointer makes a second call harmless. Queues and config are freed later, in the finalizer.
void virtio_cleanup(VirtIODevice *vdev)
{
    if (vdev->vmstate) {
        zuvo_del_vm_change_state_handler(vdev->vmstate);
        vdev->vmstate = nullptr;
    }
}

// Realizes the concrete device first, then plugs it into the transport. If the device's own step
// fails there is nothing to undo here; if plugging fails, its unrealize is called.
static void virtio_device_realize(DeviceState *dev, Error **errp)
{
    VirtIODevice *vdev = VIRTIO_DEVICE(dev);
    VirtioDeviceClass *vdc = VIRTIO_DEVICE_GET_CLASS(dev);
    // A local error is needed because errp may be null, and failure has to be detected in any
    // case.
    Error *err = nullptr;

    // A device states its snapshot layout one way only.
    assert(!vdc->vmsd || !vdc->load);
    if (vdc->realize) {
        vdc->realize(dev, &err);
        if (err) {
            error_propagate(errp, err);
            return;
        }
    }
    BusState *qbus = virtio_vdev_bus(vdev);
    VirtioBusClass *k = VIRTIO_BUS_GET_CLASS(qbus);
    // An ioeventfd only signals that a write happened and loses the value written, yet with
    // NOTIFICATION_DATA that value carries the queue position.
    if (virtio_host_has_feature(vdev, VIRTIO_F_NOTIFICATION_DATA) && k->ioeventfd_enabled &&
        k->ioeventfd_enabled(qbus->parent)) {
        error_setg(&err, "notification_data=on without ioeventfd=off is not supported");
    } else {
        virtio_bus_device_plugged(vdev, &err);
    }
    if (err) {
        error_propagate(errp, err);
        if (vdc->unrealize) {
            vdc->unrealize(dev);
        }
        return;
    }
    // Registered as the last step, so none of the failure paths above has a listener to take back.
    vdev->listener.commit = virtio_memory_listener_commit;
    vdev->listener.name = "virtio";
    memory_listener_register(&vdev->listener, vdev->dma_as);
}

static void virtio_device_unrealize(DeviceState *dev)
{
    VirtIODevice *vdev = VIRTIO_DEVICE(dev);
    VirtioDeviceClass *vdc = VIRTIO_DEVICE_GET_CLASS(dev);
    // The listener goes first, so that no memory map commit can touch the queues while the device
    // tears them down. The rest undoes realize in reverse.
    memory_listener_unregister(&vdev->listener);
    virtio_bus_device_unplugged(vdev);
    if (vdc->unrealize) {
        vdc->unrealize(dev);
    }
    g_free(vdev->bus_name);
    vdev->bus_name = nullptr;
}

static void virtio_device_instance_finalize(Object *obj)
{
    VirtIODevice *vdev = VIRTIO_DEVICE(obj);
    virtio_shmem_clear(vdev, true);
    // An object may be finalized without virtio_init having run, in which case there are no slots.
    if (vdev->vq) {
        for (int i = 0; i < VIRTIO_QUEUE_MAX && vdev->vq[i].vring.num; i++) {
            // The deferred free is handed the caches themselves and not the slot, so the slot
            // array can be released right away.
            virtio_virtqueue_reset_region_cache(&vdev->vq[i]);
            g_free(vdev->vq[i].used_elems);
        }
    }
    g_free(vdev->vq);
    g_free(vdev->config);
    g_free(vdev->vector_queues);
}

// Builds the device inside storage that the proxy provides, so data must have room for vdev_size
// bytes. The aliases come second because the properties exist only once the child is initialized;
// they let a user set them on the proxy.
void virtio_instance_init_common(Object *proxy_obj, void *data, size_t vdev_size,
                                 const char *vdev_name)
{
    DeviceState *vdev = static_cast<DeviceState *>(data);
    object_initialize_child_with_props(proxy_obj, "virtio-backend", vdev, vdev_size, vdev_name,
                                       &error_abort, nullptr);
    zdev_alias_all_properties(vdev, proxy_obj);
}

// Each bit property switches one offered feature, and the final value is its default: packed rings
// and in-order use must be asked for, while event_idx is on unless turned off.
static const Property virtio_properties[] = {
    DEFINE_PROP_BIT64("indirect_desc", VirtIODevice, host_features, VIRTIO_RING_F_INDIRECT_DESC,
                      true),
    DEFINE_PROP_BIT64("event_idx", VirtIODevice, host_features, VIRTIO_RING_F_EVENT_IDX, true),
    DEFINE_PROP_BIT64("notify_on_empty", VirtIODevice, host_features, VIRTIO_F_NOTIFY_ON_EMPTY,
                      true),
    DEFINE_PROP_BIT64("any_layout", VirtIODevice, host_features, VIRTIO_F_ANY_LAYOUT, true),
    DEFINE_PROP_BIT64("iommu_platform", VirtIODevice, host_features, VIRTIO_F_IOMMU_PLATFORM,
                      false),
    DEFINE_PROP_BIT64("packed", VirtIODevice, host_features, VIRTIO_F_RING_PACKED, false),
    DEFINE_PROP_BIT64("queue_reset", VirtIODevice, host_features, VIRTIO_F_RING_RESET, true),
    DEFINE_PROP_BIT64("in_order", VirtIODevice, host_features, VIRTIO_F_IN_ORDER, false),
    DEFINE_PROP_BOOL("use-started", VirtIODevice, use_started, true),
    DEFINE_PROP_BOOL("use-disabled-flag", VirtIODevice, use_disabled_flag, true),
    DEFINE_PROP_BOOL("x-disable-legacy-check", VirtIODevice, disable_legacy_check, false),
};

static void virtio_device_class_init(ObjectClass *klass, const void *)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    VirtioDeviceClass *vdc = VIRTIO_DEVICE_CLASS(klass);
    dc->realize = virtio_device_realize;
    dc->unrealize = virtio_device_unrealize;
    dc->bus_type = TYPE_VIRTIO_BUS;
    device_class_set_props(dc, virtio_properties);
    vdc->start_ioeventfd = virtio_device_start_ioeventfd_impl;
    vdc->stop_ioeventfd = virtio_device_stop_ioeventfd_impl;
    // Or-ed in, so bits already present in the class are kept.
    vdc->legacy_features |= (1ull << VIRTIO_F_NOTIFY_ON_EMPTY) | (1ull << VIRTIO_F_ANY_LAYOUT) |
                            (1ull << VIRTIO_F_BAD_FEATURE);
}

// Abstract: only concrete device types derived from it can be created. They inherit its class
// setup, which runs before their own and can thus be overridden.
static const TypeInfo virtio_device_info = {
    .name = TYPE_VIRTIO_DEVICE,
    .parent = TYPE_DEVICE,
    .instance_size = sizeof(VirtIODevice),
    .instance_finalize = virtio_device_instance_finalize,
    .abstract = true,
    .class_size = sizeof(VirtioDeviceClass),
    .class_init = virtio_device_class_init,
};

static void virtio_register_types(void)
{
    type_register_static(&virtio_device_info);
}

type_init(virtio_register_types)
