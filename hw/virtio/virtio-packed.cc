// The device side of the packed ring: descriptors offered and returned in
// one ring with wrap counters, the availability test, pop, batched
// completion (the first descriptor of a batch written last), drop-all,
// available bytes, event suppression and the interrupt decision.
//
// Ordering is what makes the ring work: the first descriptor of a request
// is read flags-first with a read fence before its other fields, and a
// batch is published by writing its first used descriptor's flags last,
// after a write fence.  A chain is bounded by the ring size (or the
// indirect table's entries); drop-all counts chains under the same bound.
#include "util/osdep.h"
#include "hw/virtio/virtio.h"
#include "virtio-internal.h"
#include "util/log.h"
#include "trace/trace-hw_virtio.h"

namespace
{
// The address, length and id of the descriptor at P in RAM, in the
// same order and widths as the field-by-field read below; BIG: the
// device's rings are big-endian.
inline __attribute__((always_inline)) void vring_packed_desc_fields_ram(VRingPackedDesc *desc,
                                                                        const uint8_t *p, bool big)
{
    memcpy(&desc->addr, p + offsetof(VRingPackedDesc, addr), 8);
    memcpy(&desc->len, p + offsetof(VRingPackedDesc, len), 4);
    memcpy(&desc->id, p + offsetof(VRingPackedDesc, id), 2);
    if (big) {
        desc->addr = __builtin_bswap64(desc->addr);
        desc->len = __builtin_bswap32(desc->len);
        desc->id = __builtin_bswap16(desc->id);
    }
}

// Reads the address, length and id of descriptor I, whose flags the
// caller has read (and fenced, for a strict read).  Inline: every
// descriptor of a pop comes through here.
inline __attribute__((always_inline)) void
vring_packed_desc_read_fields(VirtIODevice *vdev, VRingPackedDesc *desc, MemoryRegionCache *cache,
                              unsigned int i, bool bounded = false)
{
    if (const uint8_t *p = vring_packed_desc_ram(cache, i, bounded)) {
        // In RAM: the bounds checked once for the whole descriptor.
        vring_packed_desc_fields_ram(desc, p, virtio_access_is_big_endian(vdev));
        return;
    }
    // Field by field, each as wide as the driver wrote it: a wider read
    // spanning several fresh stores would wait for them to drain.
    hwaddr off = (hwaddr)i * sizeof(VRingPackedDesc);
    uint64_t addr;
    uint32_t len;
    address_space_read_cached(cache, off + offsetof(VRingPackedDesc, addr), &addr, 8);
    address_space_read_cached(cache, off + offsetof(VRingPackedDesc, len), &len, 4);
    desc->addr = virtio_ring_swap64(vdev, addr);
    desc->len = virtio_ring_swap32(vdev, len);
    desc->id = virtio_cache_lduw(vdev, cache, off + offsetof(VRingPackedDesc, id));
}

// The flags of descriptor I: in RAM read straight into a register (the
// general read's buffer would put every availability test's flags through
// memory), elsewhere through the cache.
inline __attribute__((always_inline)) uint16_t vring_packed_desc_flags(VirtIODevice *vdev,
                                                                       MemoryRegionCache *cache,
                                                                       unsigned int i,
                                                                       bool bounded = false)
{
    if (const uint8_t *p = vring_packed_desc_ram(cache, i, bounded)) {
        uint16_t v;
        memcpy(&v, p + offsetof(VRingPackedDesc, flags), sizeof(v));
        return virtio_ring_swap16(vdev, v);
    }
    return virtio_cache_lduw(vdev, cache,
                             (hwaddr)i * sizeof(VRingPackedDesc) + offsetof(VRingPackedDesc, flags));
}

inline __attribute__((always_inline)) void vring_packed_desc_read(VirtIODevice *vdev,
                                                                  VRingPackedDesc *desc,
                                                                  MemoryRegionCache *cache,
                                                                  unsigned int i, bool strict,
                                                                  bool bounded = false)
{
    desc->flags = vring_packed_desc_flags(vdev, cache, i, bounded);
    if (strict) {
        // The other fields are read after the flags that made them valid.
        std::atomic_thread_fence(std::memory_order_acquire);
    }
    vring_packed_desc_read_fields(vdev, desc, cache, i, bounded);
}



// The next descriptor of a chain: inside a table the table's next entry
// until its end; in the ring the next position (wrapping) while NEXT is set.
inline __attribute__((always_inline)) int
virtqueue_packed_read_next_desc(VirtQueue *vq, VRingPackedDesc *desc, MemoryRegionCache *cache,
                                unsigned int max, unsigned int *next, bool indirect,
                                bool bounded = false)
{
    if (!indirect && !(desc->flags & VRING_DESC_F_NEXT)) {
        return VIRTQUEUE_READ_DESC_DONE;
    }
    ++*next;
    if (*next == max) {
        if (indirect) {
            return VIRTQUEUE_READ_DESC_DONE;
        }
        *next -= vq->vring.num;
    }
    vring_packed_desc_read(vq->vdev, desc, cache, *next, false, bounded);
    return VIRTQUEUE_READ_DESC_MORE;
}

// Maps the chain whose first descriptor DESC (at I) was read from
// DESC_CACHE (an indirect table when INDIRECT), of at most MAX entries; in
// the ring, *ID becomes the last descriptor's id.  Counts the descriptors.
// BOUNDED: every index below MAX lies inside DESC_CACHE.
inline __attribute__((always_inline)) bool
virtqueue_packed_walk_chain(VirtQueue *vq, VRingMemoryRegionCaches *caches,
                            MemoryRegionCache *desc_cache, bool indirect, bool bounded,
                            VRingPackedDesc *desc, unsigned int max, unsigned int i, hwaddr *addr,
                            struct iovec *iov, unsigned int *out_num, unsigned int *in_num,
                            uint16_t *id, unsigned int *entries)
{
    VirtIODevice *vdev = vq->vdev;
    unsigned int window_refs = 0;
    bool ok = true;
    int rc;
    do {
        if (!virtqueue_pop_map(vdev, caches, addr, iov, out_num, in_num, desc->addr, desc->len,
                               desc->flags & VRING_DESC_F_WRITE, entries, max, &window_refs)) {
            ok = false;
            break;
        }
        if (!indirect && !(desc->flags & VRING_DESC_F_NEXT)) {
            *id = desc->id;
        }
        rc = virtqueue_packed_read_next_desc(vq, desc, desc_cache, max, &i, indirect, bounded);
    } while (rc == VIRTQUEUE_READ_DESC_MORE);
    // Every piece holds its reference before any is given up.
    virtqueue_take_window_refs(caches, &window_refs);
    return ok;
}

// Maps the direct chain whose first descriptor DESC is at I (inside the
// ring) through the short walk (VirtQueueShortWalk) into the pieces of
// PIECES, on a ring in RAM at RING; false with nothing mapped for the general walk
// to start the chain over.
inline __attribute__((always_inline)) bool
virtqueue_packed_walk_short(VirtQueue *vq, VRingMemoryRegionCaches *caches, const uint8_t *ring,
                            VRingPackedDesc desc, unsigned int i,
                            const VirtQueueShortElement &pieces, unsigned int *out_num,
                            unsigned int *in_num, uint16_t *id, unsigned int *ndescs)
{
    hwaddr *addr = pieces.addr;
    struct iovec *iov = pieces.iov;
    // The loop of VirtQueueShortWalk::add_chain written out: through that
    // template this walk compiles to some twenty instructions more.
    VirtQueueShortWalk walk;
    // RING, the descriptor cache's RAM, covers all NUM descriptors and is
    // in the host's byte order (the caller checked): each next descriptor
    // is read straight from it, without asking again (the walk's stores
    // might alias what the asking reads).
    if (!walk.start_window(vq, caches, pieces.cap)) {
        return false;
    }
    unsigned int num = vq->vring.num;
    for (;;) {
        if (!walk.add(addr, iov, desc.addr, desc.len, desc.flags)) {
            return false;
        }
        if (!(desc.flags & VRING_DESC_F_NEXT)) {
            break;
        }
        if (walk.n == walk.max) {
            return false;
        }
        if (++i == num) {
            i = 0;
        }
        // The flags first, then the other fields, as any descriptor read.
        const uint8_t *p = ring + (size_t)i * sizeof(VRingPackedDesc);
        memcpy(&desc.flags, p + offsetof(VRingPackedDesc, flags), 2);
        vring_packed_desc_fields_ram(&desc, p, false);
    }
    walk.finish(out_num, in_num);
    *id = desc.id;
    *ndescs = walk.n;
    return true;
}

// Walks the request at last_avail_idx whose first descriptor DESC the
// caller read, through its indirect table if it has one (the table's cache
// lives only as long as the walk), and builds its element of SZ bytes with
// its id and ring descriptor count.  Null after a message, with whatever
// was mapped released.  Out of line: its piece arrays span the most an
// element holds, and the pop's common case goes without them.
__attribute__((noinline)) VirtQueueElement *virtqueue_packed_walk(VirtQueue *vq,
                                                                  VRingMemoryRegionCaches *caches,
                                                                  VRingPackedDesc desc, size_t sz)
{
    VirtIODevice *vdev = vq->vdev;
    unsigned int i = vq->last_avail_idx, entries = 0, ndescs;
    // The caller checked the descriptor cache against the ring size, so a
    // walk from inside the ring stays inside the cache.
    bool bounded = i < vq->vring.num;
    hwaddr addr[VIRTQUEUE_MAX_PIECES];
    struct iovec iov[VIRTQUEUE_MAX_PIECES];
    unsigned int out_num = 0, in_num = 0;
    uint16_t id = desc.id;
    bool ok;
    if (!(desc.flags & VRING_DESC_F_INDIRECT)) {
        ok = virtqueue_packed_walk_chain(vq, caches, &caches->desc, false, bounded, &desc,
                                         vq->vring.num, i, addr, iov, &out_num, &in_num, &id,
                                         &entries);
        ndescs = entries;
    } else {
        MemoryRegionCache indirect = {};
        ok = virtqueue_pop_indirect(vdev, &indirect, desc.addr, desc.len);
        if (ok) {
            unsigned int max = desc.len / sizeof(VRingPackedDesc);
            // The table is mapped whole and holds MAX descriptors.
            vring_packed_desc_read(vdev, &desc, &indirect, 0, false, true);
            ok = virtqueue_packed_walk_chain(vq, caches, &indirect, true, true, &desc, max, 0, addr,
                                             iov, &out_num, &in_num, &id, &entries);
        }
        address_space_cache_destroy(&indirect);
        ndescs = 1;
    }
    if (!ok) {
        virtqueue_undo_map_desc(vdev, out_num, in_num, iov);
        return nullptr;
    }
    VirtQueueElement *elem = virtqueue_build_element(sz, addr, iov, out_num, in_num);
    elem->index = id;
    elem->ndescs = ndescs;
    return elem;
}

} // namespace

int virtio_queue_packed_empty(VirtQueue *vq)
{
    VRingMemoryRegionCaches *caches = vq->vring.desc ? vring_get_region_caches(vq) : nullptr;
    if (!caches) {
        return 1;
    }
    uint16_t flags = vring_packed_desc_flags(vq->vdev, &caches->desc, vq->last_avail_idx);
    return !is_desc_avail(flags, vq->last_avail_wrap_counter);
}

namespace
{
// The pop of the request at last_avail_idx when the ring is not one the
// pop reads straight from RAM (see virtqueue_packed_pop): every descriptor
// read checked against the descriptor cache, in the ring's byte order.
// Null when nothing is available, or after a message.  Out of line: the
// common pop never comes here.
__attribute__((noinline)) VirtQueueElement *
virtqueue_packed_pop_general(VirtQueue *vq, VRingMemoryRegionCaches *caches, size_t sz)
{
    VirtIODevice *vdev = vq->vdev;
    unsigned int i = vq->last_avail_idx;
    uint16_t flags = vring_packed_desc_flags(vdev, &caches->desc, i);
    if (!is_desc_avail(flags, vq->last_avail_wrap_counter)) {
        return nullptr;
    }
    if (vq->inuse >= vq->vring.num) {
        virtio_error(vdev, "Virtqueue size exceeded");
        return nullptr;
    }
    if (!virtqueue_desc_ring_mapped_inline(vq, caches)) {
        return nullptr;
    }
    // The strict read of the first descriptor: its flags (read by the
    // availability test), the fence, then its other fields.
    VRingPackedDesc desc;
    desc.flags = flags;
    std::atomic_thread_fence(std::memory_order_acquire);
    vring_packed_desc_read_fields(vdev, &desc, &caches->desc, i, i < vq->vring.num);
    return virtqueue_packed_walk(vq, caches, desc, sz);
}
// The end of a pop of ELEM, with its ID and its ring descriptor count
// NDESCS: the ring position moves past the request.
inline __attribute__((always_inline)) VirtQueueElement *
virtqueue_packed_pop_done(VirtQueue *vq, VirtQueueElement *elem, unsigned int id,
                          unsigned int ndescs)
{
    if (virtio_vdev_has_feature(vq->vdev, VIRTIO_F_IN_ORDER)) {
        vq->used_elems[vq->last_avail_idx].index = id;
        vq->used_elems[vq->last_avail_idx].ndescs = ndescs;
    }
    vq->last_avail_idx += ndescs;
    vq->inuse += ndescs;
    if (vq->last_avail_idx >= vq->vring.num) {
        vq->last_avail_idx -= vq->vring.num;
        vq->last_avail_wrap_counter ^= 1;
    }
    vq->shadow_avail_idx = vq->last_avail_idx;
    vq->shadow_avail_wrap_counter = vq->last_avail_wrap_counter;
    trace_virtqueue_pop(vq, elem, elem->in_num, elem->out_num);
    return elem;
}
} // namespace

void *virtqueue_packed_pop(VirtQueue *vq, size_t sz)
{
    VirtIODevice *vdev = vq->vdev;
    if (virtio_device_disabled(vdev)) {
        return nullptr;
    }
    RCU_READ_LOCK_GUARD();
    // One read of the caches serves the whole pop: caches read inside this
    // section stay valid until it ends.
    VRingMemoryRegionCaches *caches = vq->vring.desc ? vring_get_region_caches(vq) : nullptr;
    if (!caches) {
        return nullptr;
    }
    unsigned int i = vq->last_avail_idx, num = vq->vring.num;
    const uint8_t *ring = caches->desc.ptr;
    VirtQueueElement *elem;
    if (likely(ring && i < num && caches->desc.len >= num * sizeof(VRingPackedDesc) &&
               !virtio_access_is_big_endian(vdev))) {
        // The ring is in RAM, covers all NUM descriptors and is in the
        // host's byte order: its descriptors are read straight from it,
        // the first one strictly (its flags, the fence, its other fields).
        const uint8_t *p = ring + (size_t)i * sizeof(VRingPackedDesc);
        VRingPackedDesc desc;
        memcpy(&desc.flags, p + offsetof(VRingPackedDesc, flags), 2);
        if (!is_desc_avail(desc.flags, vq->last_avail_wrap_counter)) {
            return nullptr;
        }
        if (vq->inuse >= num) {
            virtio_error(vdev, "Virtqueue size exceeded");
            return nullptr;
        }
        std::atomic_thread_fence(std::memory_order_acquire);
        vring_packed_desc_fields_ram(&desc, p, false);
        if (likely(!(desc.flags & VRING_DESC_F_INDIRECT))) {
            VirtQueueShortElement pieces(sz);
            unsigned int out_num, in_num, ndescs;
            uint16_t id;
            if (likely(virtqueue_packed_walk_short(vq, caches, ring, desc, i, pieces, &out_num,
                                                   &in_num, &id, &ndescs))) {
                elem = pieces.finish(sz, out_num, in_num);
                elem->index = id;
                elem->ndescs = ndescs;
                // The element's id and count as the walk left them.
                return virtqueue_packed_pop_done(vq, elem, id, ndescs);
            }
            pieces.discard();
        }
        elem = virtqueue_packed_walk(vq, caches, desc, sz);
    } else {
        elem = virtqueue_packed_pop_general(vq, caches, sz);
    }
    if (!elem) {
        return nullptr;
    }
    return virtqueue_packed_pop_done(vq, elem, elem->index, elem->ndescs);
}

void virtqueue_packed_fill_desc(VirtQueue *vq, const VirtQueueElement *elem, unsigned int idx,
                                bool strict)
{
    virtqueue_packed_fill_desc_inline(vq, vring_get_region_caches(vq), elem->index, elem->len, idx,
                                      strict);
}

void virtqueue_packed_fill(VirtQueue *vq, const VirtQueueElement *elem, unsigned int len,
                           unsigned int idx)
{
    // The ring is written at flush, the batch's first descriptor last.
    vq->used_elems[idx].index = elem->index;
    vq->used_elems[idx].len = len;
    vq->used_elems[idx].ndescs = elem->ndescs;
}

void virtqueue_packed_flush(VirtQueue *vq, unsigned int count)
{
    if (unlikely(!vq->vring.desc) || !count) {
        return;
    }
    unsigned int ndescs = vq->used_elems[0].ndescs;
    for (unsigned int i = 1; i < count; i++) {
        virtqueue_packed_fill_desc(vq, &vq->used_elems[i], ndescs, false);
        ndescs += vq->used_elems[i].ndescs;
    }
    virtqueue_packed_fill_desc(vq, &vq->used_elems[0], 0, true);
    virtqueue_packed_advance_used(vq, ndescs);
}

void virtqueue_packed_rewind(VirtQueue *vq, unsigned int num)
{
    if (vq->last_avail_idx < num) {
        vq->last_avail_idx = vq->vring.num + vq->last_avail_idx - num;
        vq->last_avail_wrap_counter ^= 1;
    } else {
        vq->last_avail_idx -= num;
    }
}

unsigned int virtqueue_packed_drop_all(VirtQueue *vq)
{
    VirtIODevice *vdev = vq->vdev;
    unsigned int dropped = 0;
    RCU_READ_LOCK_GUARD();
    VRingMemoryRegionCaches *caches = vring_get_region_caches(vq);
    if (!caches) {
        return 0;
    }
    virtio_queue_set_notification(vq, 0);
    while (vq->inuse < vq->vring.num) {
        VRingPackedDesc desc;
        unsigned int idx = vq->last_avail_idx;
        vring_packed_desc_read(vdev, &desc, &caches->desc, idx, true);
        if (!is_desc_avail(desc.flags, vq->last_avail_wrap_counter)) {
            break;
        }
        VirtQueueElement elem = {};
        elem.index = desc.id;
        elem.ndescs = 1;
        while (virtqueue_packed_read_next_desc(vq, &desc, &caches->desc, vq->vring.num, &idx,
                                               false) == VIRTQUEUE_READ_DESC_MORE) {
            // A ring of linked descriptors would never end.
            if (++elem.ndescs > vq->vring.num) {
                virtio_error(vdev, "Looped descriptor");
                return dropped;
            }
        }
        vq->inuse += elem.ndescs;
        virtqueue_fill(vq, &elem, 0, 0);
        virtqueue_flush(vq, 1);
        vq->last_avail_idx += elem.ndescs;
        if (vq->last_avail_idx >= vq->vring.num) {
            vq->last_avail_idx -= vq->vring.num;
            vq->last_avail_wrap_counter ^= 1;
        }
        dropped++;
    }
    return dropped;
}

int virtqueue_packed_get_avail_bytes(VirtQueue *vq, VRingMemoryRegionCaches *caches,
                                     unsigned int *in_bytes, unsigned int *out_bytes,
                                     unsigned max_in_bytes, unsigned max_out_bytes)
{
    VirtIODevice *vdev = vq->vdev;
    unsigned int idx = vq->last_avail_idx, total_bufs = 0;
    VirtQueueAvailTotals totals;
    totals.max_in = max_in_bytes;
    totals.max_out = max_out_bytes;
    bool wrap_counter = vq->last_avail_wrap_counter;
    MemoryRegionCache indirect = {};

    for (;;) {
        MemoryRegionCache *desc_cache = &caches->desc;
        unsigned int num_bufs = total_bufs, i = idx, max = vq->vring.num;
        VRingPackedDesc desc;
        int rc;

        vring_packed_desc_read(vdev, &desc, desc_cache, idx, true);
        if (!is_desc_avail(desc.flags, wrap_counter)) {
            // Where a kick is wanted next.
            vq->shadow_avail_idx = idx;
            vq->shadow_avail_wrap_counter = wrap_counter;
            break;
        }
        if (desc.flags & VRING_DESC_F_INDIRECT) {
            if (!virtqueue_avail_indirect_ok(vdev, desc.len, num_bufs, max) ||
                !virtqueue_map_indirect(vdev, &indirect, desc.addr, desc.len)) {
                goto err;
            }
            desc_cache = &indirect;
            max = desc.len / sizeof(VRingPackedDesc);
            num_bufs = i = 0;
            vring_packed_desc_read(vdev, &desc, desc_cache, i, false);
        }
        do {
            int counted = totals.add(vdev, &num_bufs, max, desc.flags, desc.len);
            if (counted < 0) {
                goto err;
            }
            if (counted) {
                goto done;
            }
            rc = virtqueue_packed_read_next_desc(vq, &desc, desc_cache, max, &i,
                                                 desc_cache == &indirect);
        } while (rc == VIRTQUEUE_READ_DESC_MORE);
        if (desc_cache == &indirect) {
            address_space_cache_destroy(&indirect);
            indirect = {};
            total_bufs++;
            idx++;
        } else {
            idx += num_bufs - total_bufs;
            total_bufs = num_bufs;
        }
        if (idx >= vq->vring.num) {
            idx -= vq->vring.num;
            wrap_counter ^= 1;
        }
    }
    goto done;
err:
    totals.in = totals.out = 0;
done:
    address_space_cache_destroy(&indirect);
    if (in_bytes) {
        *in_bytes = totals.in;
    }
    if (out_bytes) {
        *out_bytes = totals.out;
    }
    return vq->shadow_avail_idx;
}

void virtio_queue_packed_set_notification(VirtQueue *vq, int enable)
{
    RCU_READ_LOCK_GUARD();
    VRingMemoryRegionCaches *caches = vring_get_region_caches(vq);
    if (!caches) {
        return;
    }
    VirtIODevice *vdev = vq->vdev;
    hwaddr flags_off = offsetof(VRingPackedDescEvent, flags);
    if (!enable) {
        virtio_cache_stw(vdev, &caches->used, flags_off, VRING_PACKED_EVENT_FLAG_DISABLE);
        return;
    }
    if (virtio_vdev_has_feature(vdev, VIRTIO_RING_F_EVENT_IDX)) {
        uint16_t off_wrap = vq->shadow_avail_idx | (uint16_t)(vq->shadow_avail_wrap_counter << 15);
        virtio_cache_stw(vdev, &caches->used, offsetof(VRingPackedDescEvent, off_wrap), off_wrap);
        // The offset is in place before the driver reads the mode.
        std::atomic_thread_fence(std::memory_order_release);
        virtio_cache_stw(vdev, &caches->used, flags_off, VRING_PACKED_EVENT_FLAG_DESC);
    } else {
        virtio_cache_stw(vdev, &caches->used, flags_off, VRING_PACKED_EVENT_FLAG_ENABLE);
    }
    std::atomic_thread_fence(std::memory_order_seq_cst);
}

bool virtio_queue_packed_poll(VirtQueue *vq, unsigned int idx)
{
    RCU_READ_LOCK_GUARD();
    VRingMemoryRegionCaches *caches = vring_get_region_caches(vq);
    if (!vq->vring.desc || !caches || idx >= vq->vring.num) {
        return false;
    }
    VRingPackedDesc desc;
    vring_packed_desc_read(vq->vdev, &desc, &caches->desc, idx, true);
    return is_desc_avail(desc.flags, vq->shadow_avail_wrap_counter);
}

