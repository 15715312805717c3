// VirtIO shared memory regions and the mappings placed in them.
#include "util/osdep.h"
#include "hw/virtio/virtio-shmem.h"
#include "util/error.h"
#include "util/error-report.h"
#include "util/module.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

VirtioSharedMemory *virtio_new_shmem_region(VirtIODevice *vdev, uint8_t shmid, uint64_t size)
{
    auto *shmem = g_new0(VirtioSharedMemory, 1);
    g_autofree char *name = g_strdup_printf("virtio-shmem-%d", shmid);
    shmem->shmid = shmid;
    memory_region_init(&shmem->mr, OBJECT(vdev), name, size);
    ZTAILQ_INIT(&shmem->mmaps);
    VirtioSharedMemory *last = ZLIST_FIRST(&vdev->shmem_list);
    while (last && ZLIST_NEXT(last, entry)) {
        last = ZLIST_NEXT(last, entry);
    }
    if (last) {
        ZLIST_INSERT_AFTER(last, shmem, entry);
    } else {
        ZLIST_INSERT_HEAD(&vdev->shmem_list, shmem, entry);
    }
    return shmem;
}

VirtioSharedMemory *virtio_find_shmem_region(VirtIODevice *vdev, uint8_t shmid)
{
    VirtioSharedMemory *shmem;
    ZLIST_FOREACH(shmem, &vdev->shmem_list, entry)
    {
        if (shmem->shmid == shmid) {
            return shmem;
        }
    }
    return nullptr;
}

VirtioSharedMemoryMapping *virtio_shared_memory_mapping_new(uint8_t shmid, int fd,
                                                            uint64_t fd_offset, uint64_t shm_offset,
                                                            uint64_t len, bool allow_write)
{
    if (!len) {
        error_report("Shared memory mapping size cannot be zero");
        return nullptr;
    }
    int own = dup(fd);
    if (own < 0) {
        error_report("Failed to duplicate fd: %s", strerror(errno));
        return nullptr;
    }
    auto *mapping = VIRTIO_SHARED_MEMORY_MAPPING(object_new(TYPE_VIRTIO_SHARED_MEMORY_MAPPING));
    mapping->shmid = shmid;
    mapping->offset = shm_offset;
    mapping->len = len;
    g_autofree char *name =
        g_strdup_printf("virtio-shmem-%d-%llx", shmid, (unsigned long long)shm_offset);
    auto *mr = g_new0(MemoryRegion, 1);
    Error *err = nullptr;
    if (!memory_region_init_ram_from_fd(mr, OBJECT(mapping), name, len, RAM_SHARED, own, fd_offset,
                                        &err)) {
        error_report_err(err);
        g_free(mr);
        close(own);
        object_unref(OBJECT(mapping));
        return nullptr;
    }
    mr->readonly = !allow_write;
    mapping->mr = mr;
    return mapping;
}

int virtio_add_shmem_map(VirtioSharedMemory *shmem, VirtioSharedMemoryMapping *mapping)
{
    if (!mapping) {
        error_report("VirtioSharedMemoryMapping cannot be NULL");
        return -1;
    }
    if (!mapping->mr) {
        error_report("VirtioSharedMemoryMapping has no MemoryRegion");
        return -1;
    }
    uint64_t size = memory_region_size(&shmem->mr);
    if (mapping->offset > size || mapping->len > size - mapping->offset) {
        error_report("Memory exceeds the shared memory boundaries");
        return -1;
    }
    memory_region_add_subregion(&shmem->mr, mapping->offset, mapping->mr);
    ZTAILQ_INSERT_TAIL(&shmem->mmaps, mapping, link);
    return 0;
}

VirtioSharedMemoryMapping *virtio_find_shmem_map(VirtioSharedMemory *shmem, hwaddr offset,
                                                 uint64_t size)
{
    VirtioSharedMemoryMapping *mapping;
    ZTAILQ_FOREACH(mapping, &shmem->mmaps, link)
    {
        if (mapping->offset == offset && mapping->len == size) {
            return mapping;
        }
    }
    return nullptr;
}

static void virtio_remove_shmem_map(VirtioSharedMemory *shmem, VirtioSharedMemoryMapping *mapping)
{
    // At finalisation the container may have let its subregions go first.
    if (mapping->mr->container == &shmem->mr) {
        memory_region_del_subregion(&shmem->mr, mapping->mr);
    }
    ZTAILQ_REMOVE(&shmem->mmaps, mapping, link);
    object_unref(OBJECT(mapping));
}

void virtio_del_shmem_map(VirtioSharedMemory *shmem, hwaddr offset, uint64_t size)
{
    VirtioSharedMemoryMapping *mapping = virtio_find_shmem_map(shmem, offset, size);
    if (mapping) {
        virtio_remove_shmem_map(shmem, mapping);
    }
}

void virtio_shmem_clear(VirtIODevice *vdev, bool free)
{
    VirtioSharedMemory *shmem, *next;
    ZLIST_FOREACH_SAFE(shmem, &vdev->shmem_list, entry, next)
    {
        // Every mapping goes, whatever length it was placed with.
        while (VirtioSharedMemoryMapping *m = ZTAILQ_FIRST(&shmem->mmaps)) {
            virtio_remove_shmem_map(shmem, m);
        }
        if (free) {
            object_unparent(OBJECT(&shmem->mr));
            ZLIST_REMOVE(shmem, entry);
            g_free(shmem);
        }
    }
}

static void virtio_shmem_mapping_finalize(Object *obj)
{
    VirtioSharedMemoryMapping *mapping = VIRTIO_SHARED_MEMORY_MAPPING(obj);
    if (mapping->mr) {
        object_unparent(OBJECT(mapping->mr));
        g_free(mapping->mr);
    }
}

static const TypeInfo virtio_shmem_mapping_info = {
    .name = TYPE_VIRTIO_SHARED_MEMORY_MAPPING,
    .parent = TYPE_OBJECT,
    .instance_size = sizeof(VirtioSharedMemoryMapping),
    .instance_finalize = virtio_shmem_mapping_finalize,
};

static void virtio_shmem_register_types(void)
{
    type_register_static(&virtio_shmem_mapping_info);
}

type_init(virtio_shmem_register_types)
