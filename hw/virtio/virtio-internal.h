// Ring-field access shared by the device core and the ring code.  Every
// access goes through the slot's current region caches, inside the caller's
// RCU read section; offsets are derived from the slot size, which the
// caches were built for.
#pragma once

#include "hw/virtio/virtio.h"
#include "util/atomic.h"

#include <atomic>

static inline uint16_t virtio_ring_swap16(VirtIODevice *vdev, uint16_t v)
{
    return virtio_access_is_big_endian(vdev) ? __builtin_bswap16(v) : v;
}
static inline uint32_t virtio_ring_swap32(VirtIODevice *vdev, uint32_t v)
{
    return virtio_access_is_big_endian(vdev) ? __builtin_bswap32(v) : v;
}
static inline uint64_t virtio_ring_swap64(VirtIODevice *vdev, uint64_t v)
{
    return virtio_access_is_big_endian(vdev) ? __builtin_bswap64(v) : v;
}

static inline VRingMemoryRegionCaches *vring_get_region_caches(VirtQueue *vq)
{
    return zatomic_rcu_read(&vq->vring.caches);
}

static inline uint16_t virtio_cache_lduw(VirtIODevice *vdev, MemoryRegionCache *cache, hwaddr pa)
{
    uint16_t v = 0;
    address_space_read_cached(cache, pa, &v, 2);
    return virtio_ring_swap16(vdev, v);
}
static inline void virtio_cache_stw(VirtIODevice *vdev, MemoryRegionCache *cache, hwaddr pa,
                                    uint16_t v)
{
    v = virtio_ring_swap16(vdev, v);
    address_space_write_cached(cache, pa, &v, 2);
    address_space_cache_invalidate(cache, pa, 2);
}

// The available ring (driver area).
static inline uint16_t vring_avail_flags(VirtQueue *vq)
{
    VRingMemoryRegionCaches *caches = vring_get_region_caches(vq);
    return caches ? virtio_cache_lduw(vq->vdev, &caches->avail, 0) : 0;
}
static inline uint16_t vring_avail_idx(VirtQueue *vq)
{
    VRingMemoryRegionCaches *caches = vring_get_region_caches(vq);
    vq->shadow_avail_idx = caches ? virtio_cache_lduw(vq->vdev, &caches->avail, 2) : 0;
    return vq->shadow_avail_idx;
}
static inline uint16_t vring_avail_ring(VirtQueue *vq, int i)
{
    VRingMemoryRegionCaches *caches = vring_get_region_caches(vq);
    return caches ? virtio_cache_lduw(vq->vdev, &caches->avail, 4 + 2 * (hwaddr)i) : 0;
}
static inline uint16_t vring_get_used_event(VirtQueue *vq)
{
    return vring_avail_ring(vq, vq->vring.num);
}

// The used ring (device area).
static inline uint16_t vring_used_idx(VirtQueue *vq)
{
    VRingMemoryRegionCaches *caches = vring_get_region_caches(vq);
    return caches ? virtio_cache_lduw(vq->vdev, &caches->used, 2) : 0;
}
