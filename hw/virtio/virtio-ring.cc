// The device side of the split ring: taking requests (pop), returning them
// (fill, flush, push, in-order bookkeeping), putting them back, counting
// available bytes, notification suppression and the interrupt decision.
//
// The rings are written by the guest and re-read at every kick: every head
// index, chain link, table length and buffer address is checked before it
// is used, and a bad one breaks the device through virtio_error.  A chain
// visits at most the ring size (or the indirect table's entries), and an
// element holds at most 1024 mapped pieces.
#include "util/osdep.h"
#include "hw/virtio/virtio.h"
#include "virtio-internal.h"
#include "util/error-report.h"
#include "util/log.h"
#include "trace/trace-hw_virtio.h"

#include <malloc.h>

namespace
{

void vring_used_write(VirtQueue *vq, const VRingUsedElem *uelem, int i)
{
    VRingMemoryRegionCaches *caches = vring_get_region_caches(vq);
    if (!caches) {
        return;
    }
    VRingUsedElem v = {virtio_ring_swap32(vq->vdev, uelem->id),
                       virtio_ring_swap32(vq->vdev, uelem->len)};
    hwaddr pa = 4 + sizeof(VRingUsedElem) * (hwaddr)i;
    address_space_write_cached(&caches->used, pa, &v, sizeof(v));
    address_space_cache_invalidate(&caches->used, pa, sizeof(v));
}

void vring_used_idx_set(VirtQueue *vq, uint16_t val)
{
    VRingMemoryRegionCaches *caches = vring_get_region_caches(vq);
    if (caches) {
        virtio_cache_stw(vq->vdev, &caches->used, 2, val);
    }
    vq->used_idx = val;
}

void vring_used_flags_update(VirtQueue *vq, uint16_t mask, bool set)
{
    VRingMemoryRegionCaches *caches = vring_get_region_caches(vq);
    if (!caches) {
        return;
    }
    uint16_t flags = virtio_cache_lduw(vq->vdev, &caches->used, 0);
    virtio_cache_stw(vq->vdev, &caches->used, 0, set ? flags | mask : flags & ~mask);
}

void vring_set_avail_event(VirtQueue *vq, VRingMemoryRegionCaches *caches, uint16_t val)
{
    if (caches) {
        virtio_cache_stw(vq->vdev, &caches->used, 4 + sizeof(VRingUsedElem) * vq->vring.num, val);
    }
}

} // namespace

bool vring_need_event(uint16_t event_idx, uint16_t new_idx, uint16_t old)
{
    return (uint16_t)(new_idx - event_idx - 1) < (uint16_t)(new_idx - old);
}

// Maps LEN bytes at ADDR into CACHE; 0 for a range that wraps the address
// space (the cache is then left unused).
int64_t virtio_cache_map(VirtIODevice *vdev, MemoryRegionCache *cache, hwaddr addr, hwaddr len,
                         bool is_write)
{
    if (addr + len < addr) {
        return 0;
    }
    return address_space_cache_init(cache, vdev->dma_as, addr, len, is_write);
}

namespace
{

// Reads descriptor I of CACHE.  Every caller has bounded I by then: below
// the ring size on a descriptor cache checked against it, or below the
// entry count of an indirect table mapped whole.
inline __attribute__((always_inline)) void vring_split_desc_read(VirtIODevice *vdev,
                                                                 VRingDesc *desc,
                                                                 MemoryRegionCache *cache,
                                                                 unsigned int i)
{
    hwaddr off = (hwaddr)i * sizeof(VRingDesc);
    if (likely(cache->ptr)) {
        memcpy(desc, cache->ptr + off, sizeof(VRingDesc));
    } else {
        address_space_read_cached_slow(cache, off, desc, sizeof(VRingDesc));
    }
    if (virtio_access_is_big_endian(vdev)) {
        desc->addr = __builtin_bswap64(desc->addr);
        desc->len = __builtin_bswap32(desc->len);
        desc->flags = __builtin_bswap16(desc->flags);
        desc->next = __builtin_bswap16(desc->next);
    }
}

// The available ring as one pop, count or drop reads it: the caches read
// once, and when the ring lies in RAM, covers the index and every entry
// and is read in the host's byte order, its host bytes (bounds checked
// here once rather than at every read).  Without caches every field
// reads 0, as through vring_avail_idx.
struct VRingAvailView {
    VRingMemoryRegionCaches *caches;
    const uint8_t *ram = nullptr;

    explicit VRingAvailView(VirtQueue *vq) : caches(vring_get_region_caches(vq))
    {
        if (likely(caches && caches->avail.ptr &&
                   caches->avail.len >= 4 + 2 * (hwaddr)vq->vring.num &&
                   !virtio_access_is_big_endian(vq->vdev))) {
            ram = caches->avail.ptr;
        }
    }
    uint16_t load(VirtQueue *vq, hwaddr off) const
    {
        if (likely(ram)) {
            uint16_t v;
            memcpy(&v, ram + off, sizeof(v));
            return v;
        }
        return caches ? virtio_cache_lduw(vq->vdev, &caches->avail, off) : 0;
    }
};

// Heads the driver has published past IDX, or -EINVAL when it moved its
// index by more than the ring holds.
inline __attribute__((always_inline)) int
virtqueue_num_heads(VirtQueue *vq, const VRingAvailView &avail, unsigned int idx)
{
    uint16_t avail_idx;
    if ((uint16_t)idx == vq->shadow_avail_idx) {
        avail_idx = vq->shadow_avail_idx = avail.load(vq, 2);
        // Descriptor reads come after the index read.
        std::atomic_thread_fence(std::memory_order_acquire);
    } else {
        avail_idx = vq->shadow_avail_idx;
    }
    uint16_t num_heads = avail_idx - (uint16_t)idx;
    if (num_heads > vq->vring.num) {
        virtio_error(vq->vdev, "Guest moved used index from %u to %u", idx & 0xffff,
                     vq->shadow_avail_idx);
        return -EINVAL;
    }
    return num_heads;
}

inline __attribute__((always_inline)) bool
virtqueue_get_head(VirtQueue *vq, const VRingAvailView &avail, unsigned int idx, unsigned int *head)
{
    *head = avail.load(vq, 4 + 2 * (hwaddr)vring_slot(idx, vq->vring.num));
    if (*head >= vq->vring.num) {
        virtio_error(vq->vdev, "Guest says index %u is available", *head);
        return false;
    }
    return true;
}

inline __attribute__((always_inline)) int virtqueue_split_read_next_desc(VirtIODevice *vdev, VRingDesc *desc, MemoryRegionCache *cache,
                                   unsigned int max, unsigned int *next)
{
    if (!(desc->flags & VRING_DESC_F_NEXT)) {
        return VIRTQUEUE_READ_DESC_DONE;
    }
    *next = desc->next;
    if (*next >= max) {
        virtio_error(vdev, "Desc next is %u", *next);
        return VIRTQUEUE_READ_DESC_ERROR;
    }
    vring_split_desc_read(vdev, desc, cache, *next);
    return VIRTQUEUE_READ_DESC_MORE;
}

} // namespace

namespace
{
// The length from ADDR to the end of the 64-bit address space, as far as a
// cache length can say it.
hwaddr virtio_len_to_top(hwaddr addr)
{
    return addr ? (hwaddr)0 - addr : ~(hwaddr)0;
}

// Translates the guest RAM around PA into the buffer window: from the start
// of the memory section holding PA, so that buffers below PA are inside it
// too, as far as the RAM goes on contiguously.  The window is writable; a
// range that is not RAM leaves it without a host pointer.
void virtqueue_buf_window_fill(VirtIODevice *vdev, VRingMemoryRegionCaches *caches, hwaddr pa)
{
    MemoryRegionCache *w = &caches->buf;
    address_space_cache_destroy(w);
    *w = MemoryRegionCache{};
    caches->buf_base = pa;
    if (address_space_cache_init(w, vdev->dma_as, pa, virtio_len_to_top(pa), true) <= 0 ||
        !w->ptr) {
        return;
    }
    hwaddr start = w->mrs.offset_within_address_space;
    if (start < pa) {
        address_space_cache_destroy(w);
        *w = MemoryRegionCache{};
        caches->buf_base = start;
        address_space_cache_init(w, vdev->dma_as, start, virtio_len_to_top(start), true);
    }
}

// Maps as much of [PA, PA + *PLEN) as is contiguous, exactly as
// address_space_map does (the region reference included), through the
// buffer window when the whole range is inside it.
void *virtqueue_buf_map(VirtIODevice *vdev, VRingMemoryRegionCaches *caches, hwaddr pa,
                        hwaddr *plen, bool is_write)
{
    if (caches && (virtqueue_buf_window_covers(vdev, caches, pa, *plen) ||
                   (virtqueue_buf_window_fill(vdev, caches, pa),
                    virtqueue_buf_window_covers(vdev, caches, pa, *plen)))) {
        memory_region_ref(caches->buf.mrs.mr);
        return caches->buf.ptr + (pa - caches->buf_base);
    }
    return address_space_map(vdev->dma_as, pa, plen, is_write, MEMTXATTRS_UNSPECIFIED);
}

// Releases a piece as address_space_unmap does, but for the reference of a
// piece inside the window W (null for none): that piece is marked written
// and counted in *IN_WINDOW, for the caller to drop all such references
// at once.  The window holds its own reference on its region, so a host
// pointer inside it belongs to that region whichever way the piece was
// mapped.  Inline: a push releases every piece through here.
inline __attribute__((always_inline)) void
virtqueue_buf_unmap(VirtIODevice *vdev, MemoryRegionCache *w, void *buffer, hwaddr len,
                    bool is_write, hwaddr access_len, unsigned int *in_window)
{
    auto *p = static_cast<uint8_t *>(buffer);
    if (w && p >= w->ptr && p < w->ptr + w->len) {
        if (is_write) {
            address_space_cache_invalidate(w, p - w->ptr, access_len);
        }
        ++*in_window;
        return;
    }
    address_space_unmap(vdev->dma_as, buffer, len, is_write, access_len);
}
} // namespace

bool virtqueue_map_desc_slow(VirtIODevice *vdev, VRingMemoryRegionCaches *caches,
                             unsigned int *p_num_sg, hwaddr *addr, struct iovec *iov,
                             unsigned int max_num_sg, bool is_write, hwaddr pa, size_t sz)
{
    unsigned num_sg = *p_num_sg;
    bool ok = false;
    assert(num_sg <= max_num_sg);
    if (!sz) {
        virtio_error(vdev, "virtio: zero sized buffers are not allowed");
        goto out;
    }
    while (sz) {
        hwaddr len = sz;
        if (num_sg == max_num_sg) {
            virtio_error(vdev, "virtio: too many write descriptors in indirect table");
            goto out;
        }
        iov[num_sg].iov_base =
            pa + len < pa ? nullptr : virtqueue_buf_map(vdev, caches, pa, &len, is_write);
        if (iov[num_sg].iov_base && !len) {
            address_space_unmap(vdev->dma_as, iov[num_sg].iov_base, 0, is_write, 0);
            iov[num_sg].iov_base = nullptr;
        }
        if (!iov[num_sg].iov_base) {
            virtio_error(vdev, "virtio: bogus descriptor or out of resources");
            goto out;
        }
        iov[num_sg].iov_len = len;
        addr[num_sg] = pa;
        sz -= len;
        pa += len;
        num_sg++;
    }
    ok = true;
out:
    *p_num_sg = num_sg;
    return ok;
}

// Releases pieces mapped for a request that is given up: the writable
// ones count as written with nothing.
void virtqueue_undo_map_desc(VirtIODevice *vdev, unsigned int out_num, unsigned int in_num,
                             struct iovec *iov)
{
    for (unsigned int i = 0; i < out_num + in_num; i++) {
        bool is_write = i >= out_num;
        address_space_unmap(vdev->dma_as, iov[i].iov_base, iov[i].iov_len, is_write,
                            is_write ? 0 : iov[i].iov_len);
    }
}

namespace
{
// Releases ELEM's pieces, LEN bytes counted as written into the writable
// ones, inside the caller's RCU section, which read CACHES.
inline __attribute__((always_inline)) void
virtqueue_unmap_sg_locked(VirtQueue *vq, VRingMemoryRegionCaches *caches,
                          const VirtQueueElement *elem, unsigned int len)
{
    VirtIODevice *vdev = vq->vdev;
    MemoryRegionCache *w = caches && caches->buf.ptr ? &caches->buf : nullptr;
    unsigned int offset = 0, in_window = 0;
    for (unsigned int i = 0; i < elem->in_num; i++) {
        size_t size = MIN(len - offset, elem->in_sg[i].iov_len);
        virtqueue_buf_unmap(vdev, w, elem->in_sg[i].iov_base, elem->in_sg[i].iov_len, true, size,
                            &in_window);
        offset += size;
    }
    for (unsigned int i = 0; i < elem->out_num; i++) {
        virtqueue_buf_unmap(vdev, w, elem->out_sg[i].iov_base, elem->out_sg[i].iov_len, false,
                            elem->out_sg[i].iov_len, &in_window);
    }
    // One subtraction for the window's pieces: the window's own reference
    // stays, so this drop never takes the owner to zero, and dropping them
    // after the other pieces changes nothing anyone can see.
    if (in_window) {
        memory_region_unref_n(w->mrs.mr, in_window);
    }
}
} // namespace

void virtqueue_unmap_sg(VirtQueue *vq, const VirtQueueElement *elem, unsigned int len)
{
    RCU_READ_LOCK_GUARD();
    virtqueue_unmap_sg_locked(vq, vring_get_region_caches(vq), elem, len);
}

bool virtqueue_map_indirect(VirtIODevice *vdev, MemoryRegionCache *indirect, uint64_t addr,
                            uint32_t len)
{
    if (virtio_cache_map(vdev, indirect, addr, len, false) < len) {
        virtio_error(vdev, "Cannot map indirect buffer");
        return false;
    }
    return true;
}

bool virtqueue_pop_indirect(VirtIODevice *vdev, MemoryRegionCache *indirect, uint64_t addr,
                            uint32_t len)
{
    if (!len || (len % sizeof(VRingDesc))) {
        virtio_error(vdev, "Invalid size for indirect buffer table");
        return false;
    }
    if (!virtio_vdev_has_feature(vdev, VIRTIO_RING_F_INDIRECT_DESC)) {
        zuvo_log_mask(LOG_GUEST_ERROR, "Device %s: indirect_desc was not negotiated!\n",
                      vdev->name);
    }
    return virtqueue_map_indirect(vdev, indirect, addr, len);
}

VRingMemoryRegionCaches *virtqueue_pop_caches_failed(VirtQueue *vq,
                                                     const VRingMemoryRegionCaches *caches)
{
    if (!caches) {
        virtio_error(vq->vdev, "Region caches not initialized");
        return nullptr;
    }
    virtqueue_desc_ring_mapped(vq, caches);
    return nullptr;
}

bool virtqueue_desc_ring_mapped(VirtQueue *vq, const VRingMemoryRegionCaches *caches)
{
    // Both layouts use 16-byte descriptors.
    if (caches->desc.len < vq->vring.num * sizeof(VRingDesc)) {
        virtio_error(vq->vdev, "Cannot map descriptor ring");
        return false;
    }
    return true;
}

namespace
{
// Maps the chain whose first descriptor DESC (at I) was read from
// DESC_CACHE, of at most MAX entries, into ADDR/IOV (readable pieces first,
// writable after them); false after a message.
inline __attribute__((always_inline)) bool virtqueue_split_walk_chain(VirtQueue *vq, VRingMemoryRegionCaches *caches,
                                MemoryRegionCache *desc_cache, VRingDesc *desc, unsigned int max,
                                unsigned int i, hwaddr *addr, struct iovec *iov,
                                unsigned int *out_num, unsigned int *in_num)
{
    VirtIODevice *vdev = vq->vdev;
    unsigned int entries = 0, window_refs = 0;
    int rc;
    do {
        if (!virtqueue_pop_map(vdev, caches, addr, iov, out_num, in_num, desc->addr, desc->len,
                               desc->flags & VRING_DESC_F_WRITE, &entries, max, &window_refs)) {
            rc = VIRTQUEUE_READ_DESC_ERROR;
            break;
        }
        rc = virtqueue_split_read_next_desc(vdev, desc, desc_cache, max, &i);
    } while (rc == VIRTQUEUE_READ_DESC_MORE);
    // Every piece holds its reference before any is given up.
    virtqueue_take_window_refs(caches, &window_refs);
    return rc != VIRTQUEUE_READ_DESC_ERROR;
}

// Maps the direct chain whose first descriptor is DESC through the short
// walk (VirtQueueShortWalk) into the pieces of PIECES, on a ring in RAM;
// false with nothing mapped for the general walk to start the chain over.
inline __attribute__((always_inline)) bool
virtqueue_split_walk_short(VirtQueue *vq, VRingMemoryRegionCaches *caches, VRingDesc desc,
                           const VirtQueueShortElement &pieces, unsigned int *out_num,
                           unsigned int *in_num)
{
    VirtQueueShortWalk walk;
    unsigned int num = vq->vring.num;
    // The ring is in RAM, covers all NUM descriptors (the caller checked)
    // and, once the walk starts, is in the host's byte order: each next
    // descriptor is read straight from it.
    const uint8_t *ring = caches->desc.ptr;
    auto next = [&](VRingDesc &d) {
        if (d.next >= num) {
            return false;
        }
        memcpy(&d, ring + (size_t)d.next * sizeof(VRingDesc), sizeof(VRingDesc));
        return true;
    };
    if (!ring || !walk.start(vq, caches, pieces.cap) ||
        !walk.add_chain(pieces.addr, pieces.iov, desc, next)) {
        return false;
    }
    walk.finish(out_num, in_num);
    return true;
}

// Walks the chain at HEAD whose first descriptor DESC the caller read,
// through its indirect table if it has one (the table's cache lives only
// as long as the walk), and builds its element of SZ bytes; null after a
// message, with whatever was mapped released.  Out of line: its piece
// arrays span the most an element holds, and the pop's common case goes
// without them.
__attribute__((noinline)) VirtQueueElement *virtqueue_split_walk(VirtQueue *vq,
                                                                 VRingMemoryRegionCaches *caches,
                                                                 unsigned int head, VRingDesc desc,
                                                                 size_t sz)
{
    VirtIODevice *vdev = vq->vdev;
    hwaddr addr[VIRTQUEUE_MAX_PIECES];
    struct iovec iov[VIRTQUEUE_MAX_PIECES];
    unsigned int out_num = 0, in_num = 0;
    bool ok;
    if (!(desc.flags & VRING_DESC_F_INDIRECT)) {
        ok = virtqueue_split_walk_chain(vq, caches, &caches->desc, &desc, vq->vring.num, head, addr,
                                        iov, &out_num, &in_num);
    } else {
        MemoryRegionCache indirect = {};
        ok = virtqueue_pop_indirect(vdev, &indirect, desc.addr, desc.len);
        if (ok) {
            unsigned int max = desc.len / sizeof(VRingDesc);
            vring_split_desc_read(vdev, &desc, &indirect, 0);
            ok = virtqueue_split_walk_chain(vq, caches, &indirect, &desc, max, 0, addr, iov,
                                            &out_num, &in_num);
        }
        address_space_cache_destroy(&indirect);
    }
    if (!ok) {
        virtqueue_undo_map_desc(vdev, out_num, in_num, iov);
        return nullptr;
    }
    return virtqueue_build_element(sz, addr, iov, out_num, in_num);
}

// Out of line, as the packed pop is: virtqueue_pop is then a test and a
// jump, and saves no registers for the layout it does not walk.
__attribute__((noinline)) void *virtqueue_split_pop(VirtQueue *vq, size_t sz)
{
    VirtIODevice *vdev = vq->vdev;
    if (virtio_device_disabled(vdev)) {
        return nullptr;
    }
    RCU_READ_LOCK_GUARD();
    if (!vq->vring.avail) {
        return nullptr;
    }
    // One read of the caches serves the whole pop: caches read inside this
    // section stay valid until it ends.
    VRingAvailView avail(vq);
    if (virtqueue_num_heads(vq, avail, vq->last_avail_idx) <= 0) {
        return nullptr;
    }
    if (vq->inuse >= vq->vring.num) {
        virtio_error(vdev, "Virtqueue size exceeded");
        return nullptr;
    }
    unsigned int head;
    if (!virtqueue_get_head(vq, avail, vq->last_avail_idx++, &head)) {
        return nullptr;
    }
    if (virtio_vdev_has_feature(vdev, VIRTIO_RING_F_EVENT_IDX) && vq->notification) {
        vring_set_avail_event(vq, avail.caches, vq->last_avail_idx);
    }
    VRingMemoryRegionCaches *caches = virtqueue_pop_caches(vq, avail.caches);
    if (!caches) {
        return nullptr;
    }
    VRingDesc desc;
    vring_split_desc_read(vdev, &desc, &caches->desc, head);
    VirtQueueElement *elem = nullptr;
    if (likely(!(desc.flags & VRING_DESC_F_INDIRECT))) {
        VirtQueueShortElement pieces(sz);
        unsigned int out_num, in_num;
        if (likely(virtqueue_split_walk_short(vq, caches, desc, pieces, &out_num, &in_num))) {
            elem = pieces.finish(sz, out_num, in_num);
        } else {
            pieces.discard();
        }
    }
    if (unlikely(!elem)) {
        elem = virtqueue_split_walk(vq, caches, head, desc, sz);
        if (!elem) {
            return nullptr;
        }
    }
    elem->index = head;
    elem->ndescs = 1;
    if (virtio_vdev_has_feature(vdev, VIRTIO_F_IN_ORDER)) {
        unsigned int idx = (uint16_t)(vq->last_avail_idx - 1) % vq->vring.num;
        vq->used_elems[idx].index = elem->index;
        vq->used_elems[idx].len = elem->len;
        vq->used_elems[idx].ndescs = elem->ndescs;
    }
    vq->inuse++;
    trace_virtqueue_pop(vq, elem, elem->in_num, elem->out_num);
    return elem;
}

} // namespace

void virtqueue_ordered_fill(VirtQueue *vq, const VirtQueueElement *elem, unsigned int len)
{
    unsigned int num = vq->vring.num;
    unsigned int i = vq->used_idx % num, steps = 0;
    // A wrapped difference counts as the whole ring.
    unsigned int max_steps = MIN(num, (uint32_t)vq->last_avail_idx - (uint32_t)vq->used_idx);

    while (steps < max_steps) {
        VirtQueueElement *e = &vq->used_elems[i];
        if (e->index == elem->index) {
            e->len = len;
            e->in_order_filled = true;
            return;
        }
        if (e->ndescs == 0 || e->ndescs > num) {
            zuvo_log_mask(LOG_GUEST_ERROR, "%s: %s invalid ndescs %u at position %u\n",
                          "virtqueue_ordered_fill", vq->vdev->name, e->ndescs, i);
            return;
        }
        i += e->ndescs;
        steps += e->ndescs;
        if (i >= num) {
            i -= num;
        }
    }
    zuvo_log_mask(LOG_GUEST_ERROR, "%s: %s cannot fill buffer id %u\n", "virtqueue_ordered_fill",
                  vq->vdev->name, elem->index);
}

namespace
{
void virtqueue_split_fill(VirtQueue *vq, const VirtQueueElement *elem, unsigned int len,
                          unsigned int idx)
{
    if (unlikely(!vq->vring.used)) {
        return;
    }
    VRingUsedElem uelem = {elem->index, len};
    vring_used_write(vq, &uelem, (int)((idx + vq->used_idx) % vq->vring.num));
}

// After the used index moved from OLD to NEW_IDX: a signalled index the
// move passed over can no longer decide the next notification.
static inline void virtqueue_used_moved(VirtQueue *vq, uint16_t old, uint16_t new_idx)
{
    if (unlikely((int16_t)(new_idx - vq->signalled_used) < (uint16_t)(new_idx - old))) {
        vq->signalled_used_valid = false;
    }
}

// Fills the used entry at used_idx and publishes it, as virtqueue_split_fill
// and virtqueue_publish_used_idx do for one element, on the CACHES of the
// caller's RCU section.
inline __attribute__((always_inline)) void virtqueue_split_push_one(VirtQueue *vq,
                                                                    VRingMemoryRegionCaches *caches,
                                                                    const VirtQueueElement *elem,
                                                                    unsigned int len)
{
    VirtIODevice *vdev = vq->vdev;
    uint16_t old = vq->used_idx;
    uint16_t new_idx = old + 1;
    hwaddr pa = 4 + sizeof(VRingUsedElem) * (hwaddr)vring_slot(old, vq->vring.num);
    if (caches) {
        // The entry as one 64-bit value, id in its low half as in memory on
        // this little-endian host: built in a register, it is stored in one
        // piece rather than read back from two halves.
        static_assert(offsetof(VRingUsedElem, id) == 0 && offsetof(VRingUsedElem, len) == 4);
        static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__);
        uint64_t v =
            (uint64_t)virtio_ring_swap32(vdev, len) << 32 | virtio_ring_swap32(vdev, elem->index);
        address_space_write_cached(&caches->used, pa, &v, sizeof(v));
    }
    // The entry is visible before the index that covers it.
    std::atomic_thread_fence(std::memory_order_release);
    trace_virtqueue_flush(vq, 1);
    if (caches) {
        uint16_t idx = virtio_ring_swap16(vdev, new_idx);
        address_space_write_cached(&caches->used, 2, &idx, sizeof(idx));
        virtio_cache_invalidate_pair(&caches->used, 2, sizeof(idx), pa, sizeof(VRingUsedElem));
    }
    vq->used_idx = new_idx;
    vq->inuse--;
    virtqueue_used_moved(vq, old, new_idx);
}

void virtqueue_publish_used_idx(VirtQueue *vq, unsigned int count)
{
    // The entries are visible before the index that covers them.
    std::atomic_thread_fence(std::memory_order_release);
    trace_virtqueue_flush(vq, count);
    uint16_t old = vq->used_idx;
    uint16_t new_idx = old + count;
    vring_used_idx_set(vq, new_idx);
    vq->inuse -= count;
    virtqueue_used_moved(vq, old, new_idx);
}

void virtqueue_ordered_flush(VirtQueue *vq)
{
    unsigned int num = vq->vring.num;
    unsigned int i = vq->used_idx % num, ndescs = 0;
    bool packed = virtio_ring_packed(vq);
    if (!(packed ? vq->vring.desc : vq->vring.used) || !vq->used_elems[i].in_order_filled) {
        return;
    }
    // Each pass clears one flag, so the walk ends within the ring.
    while (vq->used_elems[i].in_order_filled && vq->used_elems[i].ndescs) {
        VirtQueueElement *e = &vq->used_elems[i];
        if (!packed) {
            VRingUsedElem uelem = {e->index, e->len};
            vring_used_write(vq, &uelem, (int)i);
        } else if (i != vq->used_idx) {
            virtqueue_packed_fill_desc(vq, e, ndescs, false);
        }
        e->in_order_filled = false;
        ndescs += e->ndescs;
        i += e->ndescs;
        if (i >= num) {
            i -= num;
        }
    }
    if (packed) {
        // The first descriptor last: the driver then sees the whole batch.
        virtqueue_packed_fill_desc(vq, &vq->used_elems[vq->used_idx], 0, true);
        virtqueue_packed_advance_used(vq, ndescs);
        return;
    }
    virtqueue_publish_used_idx(vq, ndescs);
}

unsigned int virtqueue_split_drop_all(VirtQueue *vq)
{
    unsigned int dropped = 0;
    VirtQueueElement elem = {};
    VirtIODevice *vdev = vq->vdev;
    bool event_idx = virtio_vdev_has_feature(vdev, VIRTIO_RING_F_EVENT_IDX);

    while (!virtio_queue_empty(vq) && vq->inuse < vq->vring.num) {
        RCU_READ_LOCK_GUARD();
        VRingAvailView avail(vq);
        // Nothing is mapped: the head completes at once with no bytes.
        if (!virtqueue_get_head(vq, avail, vq->last_avail_idx, &elem.index)) {
            break;
        }
        vq->inuse++;
        vq->last_avail_idx++;
        if (event_idx && vq->notification) {
            vring_set_avail_event(vq, avail.caches, vq->last_avail_idx);
        }
        virtqueue_push(vq, &elem, 0);
        dropped++;
    }
    return dropped;
}

inline __attribute__((always_inline)) bool virtio_split_should_notify(VirtIODevice *vdev,
                                                                      VirtQueue *vq)
{
    // The used entries and index are visible before the driver's fields are read.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (virtio_vdev_has_feature(vdev, VIRTIO_F_NOTIFY_ON_EMPTY) && !vq->inuse &&
        virtio_queue_empty(vq)) {
        return true;
    }
    if (!virtio_vdev_has_feature(vdev, VIRTIO_RING_F_EVENT_IDX)) {
        return !(vring_avail_flags(vq) & VRING_AVAIL_F_NO_INTERRUPT);
    }
    bool v = vq->signalled_used_valid;
    vq->signalled_used_valid = true;
    uint16_t old = vq->signalled_used;
    uint16_t new_idx = vq->signalled_used = vq->used_idx;
    return !v || vring_need_event(vring_get_used_event(vq), new_idx, old);
}

bool virtqueue_map_iovec(VirtIODevice *vdev, struct iovec *sg, hwaddr *addr, unsigned int num_sg,
                         bool is_write)
{
    unsigned int i;
    for (i = 0; i < num_sg; i++) {
        hwaddr len = sg[i].iov_len;
        sg[i].iov_base =
            address_space_map(vdev->dma_as, addr[i], &len, is_write, MEMTXATTRS_UNSPECIFIED);
        if (!sg[i].iov_base) {
            error_report("virtio: error trying to map MMIO memory");
            break;
        }
        if (len != sg[i].iov_len) {
            error_report("virtio: unexpected memory split");
            address_space_unmap(vdev->dma_as, sg[i].iov_base, len, is_write, 0);
            sg[i].iov_base = nullptr;
            break;
        }
    }
    if (i == num_sg) {
        return true;
    }
    for (unsigned int j = 0; j < i; j++) {
        address_space_unmap(vdev->dma_as, sg[j].iov_base, sg[j].iov_len, is_write, 0);
        sg[j].iov_base = nullptr;
    }
    return false;
}
} // namespace

void *virtqueue_alloc_element(size_t sz, unsigned out_num, unsigned in_num)
{
    return virtqueue_alloc_element_inline(sz, out_num, in_num);
}

constinit thread_local VirtQueueElementCache virtqueue_element_cache;

namespace
{
// The notifier that gives a thread's kept blocks back to the heap when the
// thread exits; the cache keeps nothing afterwards (whatever runs later on
// the thread may still free elements).
constinit thread_local Notifier virtqueue_element_cache_exit;

void virtqueue_element_cache_drain(Notifier *, void *)
{
    VirtQueueElementCache &c = virtqueue_element_cache;
    c.closed = true;
    while (c.count) {
        void *block = c.blocks[--c.count];
        ASAN_UNPOISON_MEMORY_REGION(block, malloc_usable_size(block));
        g_free(block);
    }
}

void virtqueue_element_cache_register_drain(void)
{
    virtqueue_element_cache_exit.notify = virtqueue_element_cache_drain;
    zuvo_thread_atexit_add(&virtqueue_element_cache_exit);
    virtqueue_element_cache.drain_registered = true;
}
} // namespace

void virtqueue_element_free(void *elem)
{
    if (!elem) {
        return;
    }
    VirtQueueElementCache &c = virtqueue_element_cache;
    if (c.count < VIRTQUEUE_ELEMENT_CACHE_MAX && !c.closed) {
        size_t size = malloc_usable_size(elem);
        if (size >= VIRTQUEUE_ELEMENT_BLOCK && size < 2 * VIRTQUEUE_ELEMENT_BLOCK) {
            if (unlikely(!c.drain_registered)) {
                virtqueue_element_cache_register_drain();
            }
            ASAN_POISON_MEMORY_REGION(elem, size);
            c.blocks[c.count++] = elem;
            return;
        }
    }
    g_free(elem);
}

void *virtqueue_pop(VirtQueue *vq, size_t sz)
{
    return virtio_ring_packed(vq) ? virtqueue_packed_pop(vq, sz) : virtqueue_split_pop(vq, sz);
}

void virtqueue_fill(VirtQueue *vq, const VirtQueueElement *elem, unsigned int len, unsigned int idx)
{
    trace_virtqueue_fill(vq, elem, len, idx);
    virtqueue_unmap_sg(vq, elem, len);
    if (virtio_device_disabled(vq->vdev)) {
        return;
    }
    if (virtio_vdev_has_feature(vq->vdev, VIRTIO_F_IN_ORDER)) {
        virtqueue_ordered_fill(vq, elem, len);
    } else if (virtio_ring_packed(vq)) {
        virtqueue_packed_fill(vq, elem, len, idx);
    } else {
        virtqueue_split_fill(vq, elem, len, idx);
    }
}

void virtqueue_flush(VirtQueue *vq, unsigned int count)
{
    if (virtio_device_disabled(vq->vdev)) {
        vq->inuse -= count;
        return;
    }
    if (virtio_vdev_has_feature(vq->vdev, VIRTIO_F_IN_ORDER)) {
        virtqueue_ordered_flush(vq);
    } else if (virtio_ring_packed(vq)) {
        virtqueue_packed_flush(vq, count);
    } else if (likely(vq->vring.used)) {
        virtqueue_publish_used_idx(vq, count);
    }
}

namespace
{
// virtqueue_push inside the caller's RCU section.
inline __attribute__((always_inline)) void
virtqueue_push_locked(VirtQueue *vq, const VirtQueueElement *elem, unsigned int len)
{
    VirtIODevice *vdev = vq->vdev;
    if (virtio_device_disabled(vdev) || virtio_vdev_has_feature(vdev, VIRTIO_F_IN_ORDER)) {
        virtqueue_fill(vq, elem, len, 0);
        virtqueue_flush(vq, 1);
        return;
    }
    // virtqueue_fill and virtqueue_flush of one element, written by one
    // function per layout (on a split ring with the used entry and the
    // index marked written together).
    trace_virtqueue_fill(vq, elem, len, 0);
    // One read of the caches serves the release of the pieces and the
    // completion: caches read inside this section stay valid until it ends.
    VRingMemoryRegionCaches *caches = vring_get_region_caches(vq);
    virtqueue_unmap_sg_locked(vq, caches, elem, len);
    if (virtio_ring_packed(vq)) {
        virtqueue_packed_push_one(vq, caches, elem, len);
    } else if (likely(vq->vring.used)) {
        virtqueue_split_push_one(vq, caches, elem, len);
    }
}
} // namespace

void virtqueue_push(VirtQueue *vq, const VirtQueueElement *elem, unsigned int len)
{
    RCU_READ_LOCK_GUARD();
    virtqueue_push_locked(vq, elem, len);
}

void virtqueue_detach_element(VirtQueue *vq, const VirtQueueElement *elem, unsigned int len)
{
    vq->inuse -= elem->ndescs;
    virtqueue_unmap_sg(vq, elem, len);
}

void virtqueue_unpop(VirtQueue *vq, const VirtQueueElement *elem, unsigned int len)
{
    if (virtio_ring_packed(vq)) {
        virtqueue_packed_rewind(vq, elem->ndescs);
    } else {
        vq->last_avail_idx -= elem->ndescs;
    }
    virtqueue_detach_element(vq, elem, len);
}

bool virtqueue_rewind(VirtQueue *vq, unsigned int num)
{
    if (num > vq->inuse) {
        return false;
    }
    if (virtio_ring_packed(vq)) {
        virtqueue_packed_rewind(vq, num);
    } else {
        vq->last_avail_idx -= num;
    }
    vq->inuse -= num;
    return true;
}

unsigned int virtqueue_drop_all(VirtQueue *vq)
{
    if (virtio_device_disabled(vq->vdev)) {
        return 0;
    }
    return virtio_ring_packed(vq) ? virtqueue_packed_drop_all(vq) : virtqueue_split_drop_all(vq);
}

int virtqueue_get_avail_bytes(VirtQueue *vq, unsigned int *in_bytes, unsigned int *out_bytes,
                              unsigned max_in_bytes, unsigned max_out_bytes)
{
    VirtIODevice *vdev = vq->vdev;
    unsigned int total_bufs = 0;
    VirtQueueAvailTotals totals;
    totals.max_in = max_in_bytes;
    totals.max_out = max_out_bytes;
    unsigned int idx = vq->last_avail_idx;
    int rc = 0, ret = -1;
    MemoryRegionCache indirect = {};

    RCU_READ_LOCK_GUARD();
    VRingMemoryRegionCaches *caches = vring_get_region_caches(vq);
    if (!vq->vring.desc || !caches) {
        goto out;
    }
    if (caches->desc.len < vq->vring.num * sizeof(VRingDesc)) {
        virtio_error(vdev, "Cannot map descriptor ring");
        goto out;
    }
    if (virtio_ring_packed(vq)) {
        return virtqueue_packed_get_avail_bytes(vq, caches, in_bytes, out_bytes, max_in_bytes,
                                                max_out_bytes);
    }
    ret = vq->shadow_avail_idx;
    while ((rc = virtqueue_num_heads(vq, VRingAvailView(vq), idx)) > 0) {
        MemoryRegionCache *desc_cache = &caches->desc;
        unsigned int max = vq->vring.num, num_bufs = total_bufs, i;
        VRingDesc desc;

        if (!virtqueue_get_head(vq, VRingAvailView(vq), idx++, &i)) {
            goto err;
        }
        vring_split_desc_read(vdev, &desc, desc_cache, i);
        if (desc.flags & VRING_DESC_F_INDIRECT) {
            if (!virtqueue_avail_indirect_ok(vdev, desc.len, num_bufs, max)) {
                goto err;
            }
            desc_cache = &indirect;
            if (!virtqueue_map_indirect(vdev, &indirect, desc.addr, desc.len)) {
                goto err;
            }
            max = desc.len / sizeof(VRingDesc);
            num_bufs = i = 0;
            vring_split_desc_read(vdev, &desc, desc_cache, i);
        }
        do {
            int counted = totals.add(vdev, &num_bufs, max, desc.flags, desc.len);
            if (counted < 0) {
                goto err;
            }
            if (counted) {
                goto done;
            }
            rc = virtqueue_split_read_next_desc(vdev, &desc, desc_cache, max, &i);
        } while (rc == VIRTQUEUE_READ_DESC_MORE);
        if (rc == VIRTQUEUE_READ_DESC_ERROR) {
            goto err;
        }
        if (desc_cache == &indirect) {
            address_space_cache_destroy(&indirect);
            indirect = {};
            total_bufs++;
        } else {
            total_bufs = num_bufs;
        }
    }
    if (rc < 0) {
        goto err;
    }
done:
    ret = vq->shadow_avail_idx;
    goto out;
err:
    totals.in = totals.out = 0;
    ret = vq->shadow_avail_idx;
out:
    address_space_cache_destroy(&indirect);
    if (in_bytes) {
        *in_bytes = totals.in;
    }
    if (out_bytes) {
        *out_bytes = totals.out;
    }
    return ret;
}

bool virtqueue_avail_bytes(VirtQueue *vq, unsigned int in_bytes, unsigned int out_bytes)
{
    unsigned int in_total, out_total;
    virtqueue_get_avail_bytes(vq, &in_total, &out_total, in_bytes, out_bytes);
    return in_bytes <= in_total && out_bytes <= out_total;
}

int virtio_queue_empty(VirtQueue *vq)
{
    if (virtio_device_disabled(vq->vdev)) {
        return 1;
    }
    if (virtio_ring_packed(vq)) {
        RCU_READ_LOCK_GUARD();
        return virtio_queue_packed_empty(vq);
    }
    if (!vq->vring.avail) {
        return 1;
    }
    if (vq->shadow_avail_idx != vq->last_avail_idx) {
        return 0;
    }
    RCU_READ_LOCK_GUARD();
    return vring_avail_idx(vq) == vq->last_avail_idx;
}

void virtio_queue_set_notification(VirtQueue *vq, int enable)
{
    vq->notification = enable;
    if (!vq->vring.desc) {
        return;
    }
    if (virtio_ring_packed(vq)) {
        virtio_queue_packed_set_notification(vq, enable);
        return;
    }
    RCU_READ_LOCK_GUARD();
    if (virtio_vdev_has_feature(vq->vdev, VIRTIO_RING_F_EVENT_IDX)) {
        uint16_t avail = vring_avail_idx(vq);
        if (enable) {
            vring_set_avail_event(vq, vring_get_region_caches(vq), avail);
        }
    } else {
        vring_used_flags_update(vq, VRING_USED_F_NO_NOTIFY, !enable);
    }
    if (enable) {
        // The caller's next look at the index sees what the driver added meanwhile.
        std::atomic_thread_fence(std::memory_order_seq_cst);
    }
}

int virtio_queue_get_notification(VirtQueue *vq)
{
    return vq->notification;
}

bool virtio_queue_enable_notification_and_check(VirtQueue *vq, int opaque)
{
    virtio_queue_set_notification(vq, 1);
    if (opaque < 0 || virtio_device_disabled(vq->vdev)) {
        return false;
    }
    if (virtio_ring_packed(vq)) {
        return virtio_queue_packed_poll(vq, (unsigned)opaque);
    }
    if (!vq->vring.avail) {
        return false;
    }
    RCU_READ_LOCK_GUARD();
    return vring_avail_idx(vq) != (uint16_t)opaque;
}

namespace
{
// Whether VQ's guest is to be interrupted now, inside the caller's RCU section.
inline __attribute__((always_inline)) bool virtio_should_notify_locked(VirtIODevice *vdev,
                                                                       VirtQueue *vq)
{
    return virtio_ring_packed(vq) ? virtio_packed_should_notify(vdev, vq)
                                  : virtio_split_should_notify(vdev, vq);
}

// The interrupt virtio_notify decided on, after its RCU section.
inline __attribute__((always_inline)) void virtio_notify_decided(VirtIODevice *vdev, VirtQueue *vq,
                                                                 bool notify)
{
    if (!notify) {
        return;
    }
    trace_virtio_notify(vdev, vq);
    virtio_irq_inline(vq);
}
} // namespace

void virtio_notify(VirtIODevice *vdev, VirtQueue *vq)
{
    bool notify;
    {
        RCU_READ_LOCK_GUARD();
        notify = virtio_should_notify_locked(vdev, vq);
    }
    virtio_notify_decided(vdev, vq, notify);
}

void virtqueue_push_notify(VirtQueue *vq, const VirtQueueElement *elem, unsigned int len)
{
    VirtIODevice *vdev = vq->vdev;
    bool notify;
    {
        // One RCU section for both: the push's writes, its barriers and the
        // decision's reads stay in the order the two calls make them.
        RCU_READ_LOCK_GUARD();
        virtqueue_push_locked(vq, elem, len);
        notify = virtio_should_notify_locked(vdev, vq);
    }
    virtio_notify_decided(vdev, vq, notify);
}

bool virtqueue_map(VirtIODevice *vdev, VirtQueueElement *elem)
{
    if (!virtqueue_map_iovec(vdev, elem->in_sg, elem->in_addr, elem->in_num, true)) {
        return false;
    }
    if (!virtqueue_map_iovec(vdev, elem->out_sg, elem->out_addr, elem->out_num, false)) {
        for (unsigned int i = 0; i < elem->in_num; i++) {
            address_space_unmap(vdev->dma_as, elem->in_sg[i].iov_base, elem->in_sg[i].iov_len, true,
                                0);
            elem->in_sg[i].iov_base = nullptr;
        }
        return false;
    }
    return true;
}
