// The virtio device core: the abstract "virtio-device" with its status,
// 128-bit feature sets, configuration space, interrupt status and 1024
// queue slots; the queue slots' ring configuration and mappings; the split
// ring's device-side operations; queue notifiers and guarded bottom halves.
#pragma once

#include "util/osdep.h"
#include "util/queue.h"
#include "util/rcu.h"
#include "util/event-notifier.h"
#include "hw/core/zdev.h"
#include "system/memory.h"
#include "system/memory-access.h"

#include <sys/uio.h>

typedef struct VirtIODevice VirtIODevice;
typedef struct VirtQueue VirtQueue;
typedef struct VirtioSharedMemory VirtioSharedMemory;
typedef struct VirtioBusState VirtioBusState;
typedef struct ZUVOFile ZUVOFile;
typedef struct VMStateInfo VMStateInfo;
typedef struct VMChangeStateEntry VMChangeStateEntry;
typedef struct AioContext AioContext;
typedef struct ZUVOBH ZUVOBH;
typedef void ZEMUBHFunc(void *opaque);

#define TYPE_VIRTIO_DEVICE "virtio-device"
#define TYPE_VIRTIO_BUS "virtio-bus"

#define VIRTIO_QUEUE_MAX 1024
#define VIRTIO_NO_VECTOR 0xffff
#define VIRTIO_PCI_VRING_ALIGN 4096

// Status bits.
#define VIRTIO_CONFIG_S_ACKNOWLEDGE 1
#define VIRTIO_CONFIG_S_DRIVER 2
#define VIRTIO_CONFIG_S_DRIVER_OK 4
#define VIRTIO_CONFIG_S_FEATURES_OK 8
#define VIRTIO_CONFIG_S_NEEDS_RESET 0x40
#define VIRTIO_CONFIG_S_FAILED 0x80

// Feature bits.
#define VIRTIO_F_NOTIFY_ON_EMPTY 24
#define VIRTIO_F_ANY_LAYOUT 27
#define VIRTIO_RING_F_INDIRECT_DESC 28
#define VIRTIO_RING_F_EVENT_IDX 29
#define VIRTIO_F_BAD_FEATURE 30
#define VIRTIO_F_VERSION_1 32
#define VIRTIO_F_IOMMU_PLATFORM 33
#define VIRTIO_F_RING_PACKED 34
#define VIRTIO_F_IN_ORDER 35
#define VIRTIO_F_SR_IOV 37
#define VIRTIO_F_NOTIFICATION_DATA 38
#define VIRTIO_F_RING_RESET 40

// Descriptor flags and ring flags.
#define VRING_DESC_F_NEXT 1
#define VRING_DESC_F_WRITE 2
#define VRING_DESC_F_INDIRECT 4
#define VRING_USED_F_NO_NOTIFY 1
#define VRING_AVAIL_F_NO_INTERRUPT 1

#define VIRTIO_ISR_QUEUE 0x01
#define VIRTIO_ISR_CONFIG 0x02

// Words of a 128-bit feature set.
#define VIRTIO_FEATURES_NU64S 2

enum virtio_device_endian {
    VIRTIO_DEVICE_ENDIAN_UNKNOWN = 0,
    VIRTIO_DEVICE_ENDIAN_LITTLE = 1,
    VIRTIO_DEVICE_ENDIAN_BIG = 2,
};

static inline bool virtio_features_has(const uint64_t *features, unsigned bit)
{
    return (features[bit / 64] >> (bit % 64)) & 1;
}
static inline void virtio_features_set(uint64_t *features, unsigned bit)
{
    features[bit / 64] |= 1ull << (bit % 64);
}

// The guest-visible split ring.
typedef struct VRingDesc {
    uint64_t addr;
    uint32_t len;
    uint16_t flags;
    uint16_t next;
} VRingDesc;
static_assert(sizeof(VRingDesc) == 16);

typedef struct VRingUsedElem {
    uint32_t id;
    uint32_t len;
} VRingUsedElem;
static_assert(sizeof(VRingUsedElem) == 8);

// The three ring areas of a slot, mapped once and replaced under RCU.
// With them goes the buffer window: guest RAM around the request buffers,
// translated at the first pop that needs it by the thread that owns the
// queue, so that most pieces are mapped and released without a lookup.
// It lives and dies with the set, which every memory-map change replaces.
typedef struct VRingMemoryRegionCaches {
    struct rcu_head rcu = {};
    MemoryRegionCache desc = {};
    MemoryRegionCache avail = {};
    MemoryRegionCache used = {};
    MemoryRegionCache buf = {};
    hwaddr buf_base = 0;
} VRingMemoryRegionCaches;

typedef struct VRing {
    unsigned int num = 0;
    unsigned int num_default = 0;
    unsigned int align = 0;
    hwaddr desc = 0;
    hwaddr avail = 0;
    hwaddr used = 0;
    VRingMemoryRegionCaches *caches = nullptr;
} VRing;

// One popped request.  A device embeds it first in its own request record.
typedef struct VirtQueueElement {
    unsigned int index = 0;
    unsigned int len = 0;
    unsigned int ndescs = 0;
    unsigned int out_num = 0;
    unsigned int in_num = 0;
    bool in_order_filled = false;
    hwaddr *in_addr = nullptr;
    hwaddr *out_addr = nullptr;
    struct iovec *in_sg = nullptr;
    struct iovec *out_sg = nullptr;
} VirtQueueElement;

typedef void (*VirtIOHandleOutput)(VirtIODevice *vdev, VirtQueue *vq);

struct VirtQueue {
    VRing vring = {};
    VirtQueueElement *used_elems = nullptr;
    uint16_t last_avail_idx = 0;
    bool last_avail_wrap_counter = true;
    uint16_t shadow_avail_idx = 0;
    bool shadow_avail_wrap_counter = true;
    uint16_t used_idx = 0;
    bool used_wrap_counter = true;
    uint16_t signalled_used = 0;
    bool signalled_used_valid = false;
    bool notification = true;
    uint16_t queue_index = 0;
    unsigned int inuse = 0;
    uint16_t vector = VIRTIO_NO_VECTOR;
    VirtIOHandleOutput handle_output = nullptr;
    VirtIODevice *vdev = nullptr;
    EventNotifier guest_notifier = {};
    EventNotifier host_notifier = {};
    bool host_notifier_enabled = false;
    // The context whose loop reads the host notifier (null: none of
    // virtio_queue_aio_attach_host_notifier's).
    AioContext *host_notifier_ctx = nullptr;
    ZLIST_ENTRY(VirtQueue) node = {};
};

typedef ZLIST_HEAD(, VirtQueue) VirtQueueList;

struct VirtIODevice {
    DeviceState parent_obj = {};
    const char *name = nullptr;
    uint8_t status = 0;
    uint8_t isr = 0;
    uint16_t queue_sel = 0;
    union {
        uint64_t host_features_ex[VIRTIO_FEATURES_NU64S] = {};
        uint64_t host_features;
    };
    union {
        uint64_t guest_features_ex[VIRTIO_FEATURES_NU64S] = {};
        uint64_t guest_features;
    };
    union {
        uint64_t backend_features_ex[VIRTIO_FEATURES_NU64S] = {};
        uint64_t backend_features;
    };
    size_t config_len = 0;
    void *config = nullptr;
    uint16_t config_vector = VIRTIO_NO_VECTOR;
    uint32_t generation = 0;
    int nvectors = 0;
    VirtQueue *vq = nullptr;
    MemoryListener listener = {};
    uint16_t device_id = 0;
    bool vm_running = false;
    bool broken = false;
    bool use_disabled_flag = true;
    bool disabled = false;
    bool use_started = true;
    bool started = false;
    bool start_on_kick = false;
    bool disable_legacy_check = false;
    bool vhost_started = false;
    VMChangeStateEntry *vmstate = nullptr;
    char *bus_name = nullptr;
    uint8_t device_endian = VIRTIO_DEVICE_ENDIAN_UNKNOWN;
    bool use_guest_notifier_mask = false;
    AddressSpace *dma_as = nullptr;
    VirtQueueList *vector_queues = nullptr;
    ZTAILQ_ENTRY(VirtIODevice) next = {};
    EventNotifier config_notifier = {};
    bool device_iotlb_enabled = false;
    // Shared memory regions, in the order they were made.
    ZLIST_HEAD(, VirtioSharedMemory) shmem_list = {};
};

typedef struct VirtioDeviceClass {
    DeviceClass parent = {};
    void (*realize)(DeviceState *dev, Error **errp) = nullptr;
    void (*unrealize)(DeviceState *dev) = nullptr;
    void (*get_features_ex)(VirtIODevice *vdev, uint64_t *features, Error **errp) = nullptr;
    void (*set_features_ex)(VirtIODevice *vdev, const uint64_t *features) = nullptr;
    uint64_t (*get_features)(VirtIODevice *vdev, uint64_t requested_features,
                             Error **errp) = nullptr;
    uint64_t (*bad_features)(VirtIODevice *vdev) = nullptr;
    void (*set_features)(VirtIODevice *vdev, uint64_t val) = nullptr;
    int (*validate_features)(VirtIODevice *vdev) = nullptr;
    void (*get_config)(VirtIODevice *vdev, uint8_t *config) = nullptr;
    void (*set_config)(VirtIODevice *vdev, const uint8_t *config) = nullptr;
    void (*reset)(VirtIODevice *vdev) = nullptr;
    int (*set_status)(VirtIODevice *vdev, uint8_t val) = nullptr;
    void (*queue_reset)(VirtIODevice *vdev, uint32_t queue_index) = nullptr;
    void (*queue_enable)(VirtIODevice *vdev, uint32_t queue_index) = nullptr;
    uint64_t legacy_features = 0;
    bool (*guest_notifier_pending)(VirtIODevice *vdev, int n) = nullptr;
    void (*guest_notifier_mask)(VirtIODevice *vdev, int n, bool mask) = nullptr;
    int (*start_ioeventfd)(VirtIODevice *vdev) = nullptr;
    void (*stop_ioeventfd)(VirtIODevice *vdev) = nullptr;
    int (*pre_load_queues)(VirtIODevice *vdev, uint32_t n) = nullptr;
    void (*save)(VirtIODevice *vdev, ZUVOFile *f) = nullptr;
    int (*load)(VirtIODevice *vdev, ZUVOFile *f, int version_id) = nullptr;
    int (*post_load)(VirtIODevice *vdev) = nullptr;
    const VMStateDescription *vmsd = nullptr;
    bool (*primary_unplug_pending)(void *opaque) = nullptr;
    void *(*get_vhost)(VirtIODevice *vdev) = nullptr;
    void (*toggle_device_iotlb)(VirtIODevice *vdev) = nullptr;
} VirtioDeviceClass;

DECLARE_OBJ_CHECKERS(VirtIODevice, VirtioDeviceClass, VIRTIO_DEVICE, TYPE_VIRTIO_DEVICE)

// Configuration-size tables: rows end with flags 0.
typedef struct VirtIOFeature {
    uint64_t flags = 0;
    size_t end = 0;
} VirtIOFeature;

typedef struct VirtIOConfigSizeParams {
    size_t min_size = 0;
    size_t max_size = 0;
    const VirtIOFeature *feature_sizes = nullptr;
} VirtIOConfigSizeParams;

static inline bool virtio_vdev_has_feature(const VirtIODevice *vdev, unsigned fbit)
{
    return virtio_features_has(vdev->guest_features_ex, fbit);
}
static inline bool virtio_host_has_feature(const VirtIODevice *vdev, unsigned fbit)
{
    return virtio_features_has(vdev->host_features_ex, fbit);
}

// ---- Set-up and teardown ------------------------------------------------------------------

void virtio_init(VirtIODevice *vdev, uint16_t device_id, size_t config_size);
void virtio_cleanup(VirtIODevice *vdev);
void virtio_instance_init_common(Object *proxy_obj, void *data, size_t vdev_size,
                                 const char *vdev_name);
VirtQueue *virtio_add_queue(VirtIODevice *vdev, int queue_size, VirtIOHandleOutput handle_output);
void virtio_del_queue(VirtIODevice *vdev, int n);
void virtio_delete_queue(VirtQueue *vq);
size_t virtio_get_config_size(const VirtIOConfigSizeParams *params, uint64_t host_features);
void virtio_device_set_child_bus_name(VirtIODevice *vdev, const char *bus_name);
// The name of a VirtIO device id, or null when it has none.
const char *virtio_id_to_name(uint16_t device_id);

// ---- Driver-facing state --------------------------------------------------------------

[[nodiscard]] int virtio_set_status(VirtIODevice *vdev, uint8_t val);
int virtio_set_features(VirtIODevice *vdev, uint64_t val);
int virtio_set_features_ex(VirtIODevice *vdev, const uint64_t *features);
// Applies FEATURES without the status check; -1 when some were refused.
int virtio_set_features_nocheck(VirtIODevice *vdev, const uint64_t *features);
// The same from a coroutine: runs in a one-shot bottom half while it waits.
int virtio_set_features_nocheck_maybe_co(VirtIODevice *vdev, const uint64_t *features);
void virtio_reset(void *opaque);
void virtio_queue_reset(VirtIODevice *vdev, uint32_t queue_index);
void virtio_queue_enable(VirtIODevice *vdev, uint32_t queue_index);
bool virtio_legacy_allowed(VirtIODevice *vdev);
bool virtio_legacy_check_disabled(VirtIODevice *vdev);
int virtio_get_num_queues(VirtIODevice *vdev);
uint16_t virtio_queue_vector(VirtIODevice *vdev, int n);
void virtio_queue_set_vector(VirtIODevice *vdev, int n, uint16_t vector);
VirtQueue *virtio_vector_first_queue(VirtIODevice *vdev, uint16_t vector);
VirtQueue *virtio_vector_next_queue(VirtQueue *vq);
VirtQueue *virtio_get_queue(VirtIODevice *vdev, int n);
int virtio_get_queue_index(VirtQueue *vq);
bool virtio_device_started(VirtIODevice *vdev, uint8_t status);
bool virtio_device_should_start(VirtIODevice *vdev, uint8_t status);

// ---- Interrupts and errors -------------------------------------------------------------

void virtio_notify_vector(VirtIODevice *vdev, uint16_t vector);
void virtio_update_irq(VirtIODevice *vdev);
void virtio_irq(VirtQueue *vq);
void virtio_notify_config(VirtIODevice *vdev);
void virtio_error(VirtIODevice *vdev, const char *fmt, ...) G_GNUC_PRINTF_CHECK(2, 3);

// ---- Queue configuration and mappings --------------------------------------------------

void virtio_queue_set_num(VirtIODevice *vdev, int n, int num);
int virtio_queue_get_num(VirtIODevice *vdev, int n);
int virtio_queue_get_max_num(VirtIODevice *vdev, int n);
void virtio_queue_set_rings(VirtIODevice *vdev, int n, hwaddr desc, hwaddr avail, hwaddr used);
void virtio_queue_set_addr(VirtIODevice *vdev, int n, hwaddr addr);
hwaddr virtio_queue_get_addr(VirtIODevice *vdev, int n);
void virtio_queue_update_rings(VirtIODevice *vdev, int n);
void virtio_queue_set_align(VirtIODevice *vdev, int n, int align);
hwaddr virtio_queue_get_desc_addr(VirtIODevice *vdev, int n);
hwaddr virtio_queue_get_avail_addr(VirtIODevice *vdev, int n);
hwaddr virtio_queue_get_used_addr(VirtIODevice *vdev, int n);
hwaddr virtio_queue_get_desc_size(VirtIODevice *vdev, int n);
hwaddr virtio_queue_get_avail_size(VirtIODevice *vdev, int n);
hwaddr virtio_queue_get_used_size(VirtIODevice *vdev, int n);
bool virtio_queue_ready(VirtQueue *vq);
bool virtio_queue_enabled_legacy(VirtIODevice *vdev, int n);
bool virtio_queue_enabled(VirtIODevice *vdev, int n);
void virtio_init_region_cache(VirtIODevice *vdev, int n);
unsigned int virtio_queue_get_last_avail_idx(VirtIODevice *vdev, int n);
void virtio_queue_set_last_avail_idx(VirtIODevice *vdev, int n, unsigned int idx);
void virtio_queue_restore_last_avail_idx(VirtIODevice *vdev, int n);
void virtio_queue_update_used_idx(VirtIODevice *vdev, int n);
void virtio_queue_invalidate_signalled_used(VirtIODevice *vdev, int n);
void virtio_queue_set_shadow_avail_idx(VirtQueue *vq, uint16_t shadow_avail_idx);
// Resets one slot to its default size with no rings (part of the resets).
void __virtio_queue_reset(VirtIODevice *vdev, uint32_t i);

// ---- The split ring, device side --------------------------------------------------------

void *virtqueue_pop(VirtQueue *vq, size_t sz);
void virtqueue_fill(VirtQueue *vq, const VirtQueueElement *elem, unsigned int len,
                    unsigned int idx);
void virtqueue_flush(VirtQueue *vq, unsigned int count);
void virtqueue_push(VirtQueue *vq, const VirtQueueElement *elem, unsigned int len);
void virtqueue_detach_element(VirtQueue *vq, const VirtQueueElement *elem, unsigned int len);
void virtqueue_unpop(VirtQueue *vq, const VirtQueueElement *elem, unsigned int len);
bool virtqueue_rewind(VirtQueue *vq, unsigned int num);
unsigned int virtqueue_drop_all(VirtQueue *vq);
int virtqueue_get_avail_bytes(VirtQueue *vq, unsigned int *in_bytes, unsigned int *out_bytes,
                              unsigned max_in_bytes, unsigned max_out_bytes);
bool virtqueue_avail_bytes(VirtQueue *vq, unsigned int in_bytes, unsigned int out_bytes);
int virtio_queue_empty(VirtQueue *vq);
void virtio_queue_set_notification(VirtQueue *vq, int enable);
int virtio_queue_get_notification(VirtQueue *vq);
bool virtio_queue_enable_notification_and_check(VirtQueue *vq, int opaque);
void virtio_notify(VirtIODevice *vdev, VirtQueue *vq);
// virtqueue_push of ELEM, then virtio_notify of VQ's own device: the same
// ring writes, barriers and interrupt in the same order, at the cost of one.
void virtqueue_push_notify(VirtQueue *vq, const VirtQueueElement *elem, unsigned int len);
[[nodiscard]] bool virtqueue_map(VirtIODevice *vdev, VirtQueueElement *elem);
// One allocation for the caller's record of SZ bytes and the piece arrays.
void *virtqueue_alloc_element(size_t sz, unsigned out_num, unsigned in_num);
// Frees an element (null is ignored).  Any block g_free takes may be passed,
// and g_free may free any element: this one keeps a few blocks of the common
// size for the calling thread's next pops.
void virtqueue_element_free(void *elem);

// ---- Notifiers ------------------------------------------------------------------------

void virtio_queue_notify(VirtIODevice *vdev, int n);
void virtio_queue_host_notifier_read(EventNotifier *n);
EventNotifier *virtio_queue_get_host_notifier(VirtQueue *vq);
void virtio_queue_set_host_notifier_enabled(VirtQueue *vq, bool enabled);
int virtio_queue_set_host_notifier_mr(VirtIODevice *vdev, int n, MemoryRegion *mr, bool assign);
void virtio_queue_aio_attach_host_notifier(VirtQueue *vq, AioContext *ctx);
void virtio_queue_aio_attach_host_notifier_no_poll(VirtQueue *vq, AioContext *ctx);
void virtio_queue_aio_detach_host_notifier(VirtQueue *vq, AioContext *ctx);
int virtio_set_guest_notifier(VirtIODevice *vdev, int n, bool assign, bool with_irqfd);
EventNotifier *virtio_queue_get_guest_notifier(VirtQueue *vq);
EventNotifier *virtio_config_get_guest_notifier(VirtIODevice *vdev);
void virtio_queue_guest_notifier_read(EventNotifier *n);
void virtio_config_guest_notifier_read(EventNotifier *n);
int virtio_device_start_ioeventfd_impl(VirtIODevice *vdev);
void virtio_device_stop_ioeventfd_impl(VirtIODevice *vdev);
int virtio_device_start_ioeventfd(VirtIODevice *vdev);
int virtio_device_grab_ioeventfd(VirtIODevice *vdev);
void virtio_device_release_ioeventfd(VirtIODevice *vdev);
bool virtio_device_ioeventfd_enabled(VirtIODevice *vdev);

ZUVOBH *virtio_bh_new_guarded_full(DeviceState *dev, ZEMUBHFunc *cb, void *opaque,
                                   const char *name);
ZUVOBH *virtio_bh_io_new_guarded_full(DeviceState *dev, ZEMUBHFunc *cb, void *opaque,
                                      const char *name);
#define virtio_bh_new_guarded(dev, cb, opaque)                                                     \
    virtio_bh_new_guarded_full((dev), (cb), (opaque), (stringify(cb)))
#define virtio_bh_io_new_guarded(dev, cb, opaque)                                                  \
    virtio_bh_io_new_guarded_full((dev), (cb), (opaque), (stringify(cb)))

// ---- Byte order of ring and configuration fields -----------------------------------------

// Inline: every ring field read or written asks.
static inline bool virtio_access_is_big_endian(VirtIODevice *vdev)
{
    if (virtio_vdev_has_feature(vdev, VIRTIO_F_VERSION_1)) {
        return false;
    }
    assert(vdev->device_endian != VIRTIO_DEVICE_ENDIAN_UNKNOWN);
    return vdev->device_endian == VIRTIO_DEVICE_ENDIAN_BIG;
}

// ---- Device state in snapshots -------------------------------------------------------------

// The field kind "virtio" of a device's own state description: the common
// state, the transport's pieces and the common subsections.
extern const VMStateInfo virtio_vmstate_info;
int virtio_save(VirtIODevice *vdev, ZUVOFile *f);
int virtio_load(VirtIODevice *vdev, ZUVOFile *f, int version_id);

// The stored record of a request in flight: a fixed little-endian image with
// the host pointers written as 0.
typedef struct VirtQueueElementOld {
    uint32_t index;
    uint32_t out_num;
    uint32_t in_num;
    uint32_t zero;
    uint64_t in_addr[VIRTIO_QUEUE_MAX];
    uint64_t out_addr[VIRTIO_QUEUE_MAX];
    struct {
        uint64_t base;
        uint64_t len;
    } in_sg[VIRTIO_QUEUE_MAX], out_sg[VIRTIO_QUEUE_MAX];
} VirtQueueElementOld;
static_assert(sizeof(VirtQueueElementOld) == 49168);
static_assert(offsetof(VirtQueueElementOld, in_addr) == 16);
static_assert(offsetof(VirtQueueElementOld, out_addr) == 8208);
static_assert(offsetof(VirtQueueElementOld, in_sg) == 16400);
static_assert(offsetof(VirtQueueElementOld, out_sg) == 32784);

void zuvo_put_virtqueue_element(VirtIODevice *vdev, ZUVOFile *f, VirtQueueElement *elem);
// The element of SZ bytes read back and mapped, or null for a corrupt record
// or pieces that cannot be mapped.
void *zuvo_get_virtqueue_element(VirtIODevice *vdev, ZUVOFile *f, size_t sz);
