// VirtIO shared memory regions: windows of device memory, each a container
// named by a small id, into which a device maps pieces of host memory that
// a descriptor names.  RAM backed by a descriptor is not available on this
// host, so no mapping can be made and the lists stay empty in practice;
// reset and finalisation walk them all the same.
#pragma once

#include "hw/virtio/virtio.h"
#include "system/memory.h"
#include "zom/object.h"

#define TYPE_VIRTIO_SHARED_MEMORY_MAPPING "virtio-shared-memory-mapping"

typedef struct VirtioSharedMemoryMapping {
    Object parent_obj;
    uint8_t shmid;
    hwaddr offset;
    uint64_t len;
    MemoryRegion *mr; // the mapped RAM, a child of the mapping
    ZTAILQ_ENTRY(VirtioSharedMemoryMapping) link;
} VirtioSharedMemoryMapping;

DECLARE_INSTANCE_CHECKER(VirtioSharedMemoryMapping, VIRTIO_SHARED_MEMORY_MAPPING,
                         TYPE_VIRTIO_SHARED_MEMORY_MAPPING)

struct VirtioSharedMemory {
    uint8_t shmid;
    MemoryRegion mr; // container "virtio-shmem-<id>", owned by the device
    ZTAILQ_HEAD(, VirtioSharedMemoryMapping) mmaps;
    ZLIST_ENTRY(VirtioSharedMemory) entry;
};

VirtioSharedMemory *virtio_new_shmem_region(VirtIODevice *vdev, uint8_t shmid, uint64_t size);
VirtioSharedMemory *virtio_find_shmem_region(VirtIODevice *vdev, uint8_t shmid);
// A mapping of LEN bytes of FD from FD_OFFSET, to be placed at SHM_OFFSET
// of region SHMID; null, the reason reported, when it cannot be made.
VirtioSharedMemoryMapping *virtio_shared_memory_mapping_new(uint8_t shmid, int fd,
                                                            uint64_t fd_offset, uint64_t shm_offset,
                                                            uint64_t len, bool allow_write);
// Places MAPPING in SHMEM, which takes over the caller's reference; -1,
// the reason reported, when it does not fit.
int virtio_add_shmem_map(VirtioSharedMemory *shmem, VirtioSharedMemoryMapping *mapping);
// The mapping at exactly OFFSET with exactly SIZE bytes, or null.
VirtioSharedMemoryMapping *virtio_find_shmem_map(VirtioSharedMemory *shmem, hwaddr offset,
                                                 uint64_t size);
void virtio_del_shmem_map(VirtioSharedMemory *shmem, hwaddr offset, uint64_t size);
// Removes every mapping of every region of VDEV (on reset); with FREE, the
// regions too (on finalisation).
void virtio_shmem_clear(VirtIODevice *vdev, bool free);
