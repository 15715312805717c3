// The one-slot bus between a virtio transport and its device: the
// transport's operations, the plug protocol, the configuration accessors,
// the host-notifier state and the I/O-thread distribution of queues.
#pragma once

#include "hw/virtio/virtio.h"

// Joins a transport to the device plugged into it through a table of function pointers, so that
// device code can ask for interrupts, notifiers or state saving without knowing the transport's
// type. VirtioBusClass holds those hooks, which take the transport as a plain DeviceState;
// VirtioBusState adds only the ioeventfd state to the generic bus. No field here stores the
// device: virtio_bus_get_device reads it from the child list at each call. The prototypes take
// either the bus or the VirtIODevice itself, as the configuration accessors do.
typedef struct IOThreadVirtQueueMappingList IOThreadVirtQueueMappingList;

typedef struct VirtioBusState {
    BusState parent_obj = {};
    bool ioeventfd_started = false;
    // An int beside a bool: it can count several grabs at once, each to be paired with its own
    // release.
    int ioeventfd_grabbed = 0;
} VirtioBusState;

// Every hook starts out null, so code that calls an optional one must test the pointer first.
typedef struct VirtioBusClass {
    BusClass parent = {};
    void (*notify)(DeviceState *d, uint16_t vector) = nullptr;
    void (*save_config)(DeviceState *d, ZUVOFile *f) = nullptr;
    void (*save_queue)(DeviceState *d, int n, ZUVOFile *f) = nullptr;
    void (*save_extra_state)(DeviceState *d, ZUVOFile *f) = nullptr;
    // The load hooks return int where the save hooks return nothing: only loading can report a
    // failure through its result.
    int (*load_config)(DeviceState *d, ZUVOFile *f) = nullptr;
    int (*load_queue)(DeviceState *d, int n, ZUVOFile *f) = nullptr;
    int (*load_done)(DeviceState *d, ZUVOFile *f) = nullptr;
    int (*load_extra_state)(DeviceState *d, ZUVOFile *f) = nullptr;
    bool (*has_extra_state)(DeviceState *d) = nullptr;
    bool (*query_guest_notifiers)(DeviceState *d) = nullptr;
    int (*set_guest_notifiers)(DeviceState *d, int nvqs, bool assign) = nullptr;
    int (*set_host_notifier_mr)(DeviceState *d, int n, MemoryRegion *mr, bool assign) = nullptr;
    void (*vmstate_change)(DeviceState *d, bool running) = nullptr;
    void (*pre_plugged)(DeviceState *d, Error **errp) = nullptr;
    void (*device_plugged)(DeviceState *d, Error **errp) = nullptr;
    void (*device_unplugged)(DeviceState *d) = nullptr;
    int (*query_nvectors)(DeviceState *d) = nullptr;
    bool (*ioeventfd_enabled)(DeviceState *d) = nullptr;
    // One hook serves both directions: assign true attaches the notifier of queue n, false
    // detaches it.
    int (*ioeventfd_assign)(DeviceState *d, EventNotifier *notifier, int n, bool assign) = nullptr;
    bool (*queue_enabled)(DeviceState *d, int n) = nullptr;
    bool has_variable_vring_alignment = false;
    AddressSpace *(*get_dma_as)(DeviceState *d) = nullptr;
    bool (*iommu_enabled)(DeviceState *d) = nullptr;
} VirtioBusClass;

DECLARE_OBJ_CHECKERS(VirtioBusState, VirtioBusClass, VIRTIO_BUS, TYPE_VIRTIO_BUS)

void virtio_bus_device_plugged(VirtIODevice *vdev, Error **errp);
void virtio_bus_device_unplugged(VirtIODevice *vdev);
void virtio_bus_reset(VirtioBusState *bus);
// The device on the bus, or null.  Only a virtio device plugs into a
// virtio bus (its class names the bus type), so the child needs no checked
// cast; inline, as interrupts ask for it at every completion.
static inline VirtIODevice *virtio_bus_get_device(VirtioBusState *bus)
{
    // An empty bus gives a null kid, and both tests below pass that on; without them container_of
    // would subtract a member offset from null. Only the first child is looked at.
    BusChild *kid = ZTAILQ_FIRST(&bus->parent_obj.children);
    DeviceState *zdev = kid ? kid->child : nullptr;
    return zdev ? container_of(zdev, VirtIODevice, parent_obj) : nullptr;
}

uint16_t virtio_bus_get_vdev_id(VirtioBusState *bus);
size_t virtio_bus_get_vdev_config_len(VirtioBusState *bus);
uint64_t virtio_bus_get_vdev_bad_features(VirtioBusState *bus);
// No length goes with the buffer, so the caller has to size it beforehand, from
// virtio_bus_get_vdev_config_len.
void virtio_bus_get_vdev_config(VirtioBusState *bus, uint8_t *config);
void virtio_bus_set_vdev_config(VirtioBusState *bus, uint8_t *config);

int virtio_bus_start_ioeventfd(VirtioBusState *bus);
void virtio_bus_stop_ioeventfd(VirtioBusState *bus);
int virtio_bus_grab_ioeventfd(VirtioBusState *bus);
void virtio_bus_release_ioeventfd(VirtioBusState *bus);
bool virtio_bus_ioeventfd_enabled(VirtioBusState *bus);
int virtio_bus_set_host_notifier(VirtioBusState *bus, int n, bool assign);
void virtio_bus_cleanup_host_notifier(VirtioBusState *bus, int n);
bool virtio_bus_device_iommu_enabled(VirtIODevice *vdev);

uint32_t virtio_config_readb(VirtIODevice *vdev, uint32_t addr);
uint32_t virtio_config_readw(VirtIODevice *vdev, uint32_t addr);
uint32_t virtio_config_readl(VirtIODevice *vdev, uint32_t addr);
void virtio_config_writeb(VirtIODevice *vdev, uint32_t addr, uint32_t data);
void virtio_config_writew(VirtIODevice *vdev, uint32_t addr, uint32_t data);
void virtio_config_writel(VirtIODevice *vdev, uint32_t addr, uint32_t data);
// Virtio 1.0 fixes configuration fields as little-endian while legacy ones use the guest's byte
// order, so the two families are not interchangeable on a big-endian guest.
uint32_t virtio_config_modern_readb(VirtIODevice *vdev, uint32_t addr);
uint32_t virtio_config_modern_readw(VirtIODevice *vdev, uint32_t addr);
uint32_t virtio_config_modern_readl(VirtIODevice *vdev, uint32_t addr);
void virtio_config_modern_writeb(VirtIODevice *vdev, uint32_t addr, uint32_t data);
void virtio_config_modern_writew(VirtIODevice *vdev, uint32_t addr, uint32_t data);
void virtio_config_modern_writel(VirtIODevice *vdev, uint32_t addr, uint32_t data);

// A false result comes with errp; vq_aio_context needs room for num_queues entries.
[[nodiscard]] bool iothread_vq_mapping_apply(IOThreadVirtQueueMappingList *list,
                                             AioContext **vq_aio_context, uint16_t num_queues,
                                             Error **errp);
void iothread_vq_mapping_cleanup(IOThreadVirtQueueMappingList *list);
