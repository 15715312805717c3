// Ring-field access shared by the device core and the ring code.  Every
// access goes through the slot's current region caches, inside the caller's
// RCU read section; offsets are derived from the slot size, which the
// caches were built for.
#pragma once

#include "hw/virtio/virtio.h"
#include "hw/virtio/virtio-bus.h"
#include "backends/iothread.h"
#include "util/atomic.h"
#include "trace/trace-hw_virtio.h"

#include <atomic>
#include <type_traits>

#include <sanitizer/asan_interface.h>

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

// Marks the bytes [LO, LO + LO_LEN) and [HI, HI + HI_LEN) of CACHE (LO
// below HI) written: in one call where one page holds both, which marks the
// same page (guest RAM blocks start on a page boundary).
static inline __attribute__((always_inline)) void
virtio_cache_invalidate_pair(MemoryRegionCache *cache, hwaddr lo, hwaddr lo_len, hwaddr hi,
                             hwaddr hi_len)
{
    if (((cache->xlat + lo) >> TARGET_PAGE_BITS) ==
        ((cache->xlat + hi + hi_len - 1) >> TARGET_PAGE_BITS)) {
        address_space_cache_invalidate(cache, lo, hi + hi_len - lo);
        return;
    }
    address_space_cache_invalidate(cache, lo, lo_len);
    address_space_cache_invalidate(cache, hi, hi_len);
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

// ---- Shared by the split and the packed ring ----------------------------------------------

#define VIRTQUEUE_MAX_PIECES VIRTIO_QUEUE_MAX

enum {
    VIRTQUEUE_READ_DESC_ERROR = -1,
    VIRTQUEUE_READ_DESC_DONE = 0,
    VIRTQUEUE_READ_DESC_MORE = 1,
};

// Whether the device takes no requests: disabled, or broken by a bad ring.
static inline bool virtio_device_disabled(VirtIODevice *vdev)
{
    return unlikely(vdev->disabled || vdev->broken);
}
bool vring_need_event(uint16_t event_idx, uint16_t new_idx, uint16_t old);
// IDX modulo the ring size NUM: a mask for a power of two (the size
// drivers give a split ring), a division for any other size.
static inline __attribute__((always_inline)) unsigned int vring_slot(unsigned int idx,
                                                                     unsigned int num)
{
    if (likely(num && !(num & (num - 1)))) {
        return idx & (num - 1);
    }
    return idx % num;
}
// Maps LEN bytes at ADDR into CACHE; 0 for a range that wraps the address
// space (the cache is then left unused).
int64_t virtio_cache_map(VirtIODevice *vdev, MemoryRegionCache *cache, hwaddr addr, hwaddr len,
                         bool is_write);
// Whether [PA, PA + LEN) lies inside the buffer window of CACHES, built
// on the device's current memory map.
static inline bool virtqueue_buf_window_covers(VirtIODevice *vdev,
                                               const VRingMemoryRegionCaches *caches, hwaddr pa,
                                               hwaddr len)
{
    const MemoryRegionCache *w = &caches->buf;
    hwaddr off = pa - caches->buf_base;
    return w->ptr && pa >= caches->buf_base && off < w->len && len <= w->len - off &&
           w->fv == address_space_to_flatview(vdev->dma_as);
}
// Takes the region references counted in *WINDOW_REFS for pieces mapped
// through the buffer window of CACHES.  A walk counts them rather than
// taking one per piece: the window holds its own reference on its region
// until the caches go (after the walk's RCU section), and the window
// changes only in the general loop, which the walk enters after taking
// what it counted so far; so every counted piece is of the window's
// current region, and none is released before its reference is taken.
static inline void virtqueue_take_window_refs(VRingMemoryRegionCaches *caches,
                                              unsigned int *window_refs)
{
    if (*window_refs) {
        memory_region_ref_n(caches->buf.mrs.mr, *window_refs);
        *window_refs = 0;
    }
}
// virtqueue_map_desc for every buffer (the window not covering it, a
// zero length, a full piece array).
bool virtqueue_map_desc_slow(VirtIODevice *vdev, VRingMemoryRegionCaches *caches,
                             unsigned int *p_num_sg, hwaddr *addr, struct iovec *iov,
                             unsigned int max_num_sg, bool is_write, hwaddr pa, size_t sz);
// Maps one buffer as pieces, through the buffer window of CACHES when
// given (the caller's RCU section keeps the set).  Inline, for the
// common case: a buffer wholly inside the window is one piece, mapped as
// the general loop would map it, but for its region reference, counted in
// *WINDOW_REFS for the walk to take (virtqueue_take_window_refs).
static inline bool virtqueue_map_desc(VirtIODevice *vdev, VRingMemoryRegionCaches *caches,
                                      unsigned int *p_num_sg, hwaddr *addr, struct iovec *iov,
                                      unsigned int max_num_sg, bool is_write, hwaddr pa, size_t sz,
                                      unsigned int *window_refs)
{
    unsigned num_sg = *p_num_sg;
    if (likely(sz && num_sg < max_num_sg && caches &&
               virtqueue_buf_window_covers(vdev, caches, pa, sz))) {
        ++*window_refs;
        iov[num_sg].iov_base = caches->buf.ptr + (pa - caches->buf_base);
        iov[num_sg].iov_len = sz;
        addr[num_sg] = pa;
        *p_num_sg = num_sg + 1;
        return true;
    }
    // The general loop may refill the window.
    if (caches) {
        virtqueue_take_window_refs(caches, window_refs);
    }
    // The count goes to the general loop through a copy, so that the
    // caller's counters never have their address taken and stay in
    // registers through the walk.
    bool ok =
        virtqueue_map_desc_slow(vdev, caches, &num_sg, addr, iov, max_num_sg, is_write, pa, sz);
    *p_num_sg = num_sg;
    return ok;
}
// Maps one descriptor's buffer: readable pieces first, writable ones after them.
static inline bool virtqueue_map_one_desc(VirtIODevice *vdev, VRingMemoryRegionCaches *caches,
                                          hwaddr *addr, struct iovec *iov, unsigned int *out_num,
                                          unsigned int *in_num, uint64_t desc_addr,
                                          uint32_t desc_len, bool is_write,
                                          unsigned int *window_refs)
{
    if (is_write) {
        return virtqueue_map_desc(vdev, caches, in_num, addr + *out_num, iov + *out_num,
                                  VIRTQUEUE_MAX_PIECES - *out_num, true, desc_addr, desc_len,
                                  window_refs);
    }
    if (*in_num) {
        virtio_error(vdev, "Incorrect order for descriptors");
        return false;
    }
    return virtqueue_map_desc(vdev, caches, out_num, addr, iov, VIRTQUEUE_MAX_PIECES, false,
                              desc_addr, desc_len, window_refs);
}
// The short walk of a direct chain of the common kind, on either ring
// layout: at most VIRTQUEUE_SHORT_CHAIN descriptors, readable ones first,
// every buffer non-empty and wholly inside the buffer window, on a ring
// read in the host's byte order.  The window is checked once against the
// device's current memory map (within the caller's RCU section the map it
// came from stays valid), and every piece is what the general walk would
// map.  On anything else the walk gives up with nothing mapped, and the
// general walk starts the chain over (and reports what is wrong with it).
constexpr unsigned int VIRTQUEUE_SHORT_CHAIN = 8;
struct VirtQueueShortWalk {
    // The window's fields are kept here: the pieces may be stored where
    // the compiler cannot tell them from the window.
    const MemoryRegionCache *w = nullptr;
    uint8_t *ptr = nullptr;
    hwaddr base = 0, len = 0;
    unsigned int max = 0, n = 0, out = 0;

    // Whether the walk may go through the window of CACHES, for at most
    // CAP pieces.
    bool start(VirtQueue *vq, VRingMemoryRegionCaches *caches,
               unsigned int cap = VIRTQUEUE_SHORT_CHAIN)
    {
        return !virtio_access_is_big_endian(vq->vdev) && start_window(vq, caches, cap);
    }
    // The same for a caller that knows the ring to be in the host's byte order.
    bool start_window(VirtQueue *vq, VRingMemoryRegionCaches *caches,
                      unsigned int cap = VIRTQUEUE_SHORT_CHAIN)
    {
        VirtIODevice *vdev = vq->vdev;
        w = &caches->buf;
        if (!w->ptr || w->fv != address_space_to_flatview(vdev->dma_as)) {
            return false;
        }
        ptr = w->ptr;
        base = caches->buf_base;
        len = w->len;
        max = MIN(vq->vring.num, cap);
        return true;
    }
    // Adds one descriptor's buffer as the next piece of ADDR/IOV.
    bool add(hwaddr *addr, struct iovec *iov, uint64_t pa, uint32_t size, uint16_t flags)
    {
        // Below the window the offset wraps to at least the window's length
        // (the window ends within the address space), and an empty buffer's
        // length minus one exceeds any room.
        hwaddr off = pa - base;
        if (off >= len || (hwaddr)size - 1 >= len - off) {
            return false;
        }
        if (!(flags & VRING_DESC_F_WRITE)) {
            if (out != n) {
                return false;
            }
            out++;
        }
        addr[n] = pa;
        iov[n].iov_base = ptr + off;
        iov[n].iov_len = size;
        n++;
        return true;
    }
    // Adds the chain from DESC; NEXT(desc) reads the chain's next
    // descriptor into DESC, or says false to give up.  DESC ends as the
    // chain's last descriptor.
    template <typename Desc, typename Next>
    bool add_chain(hwaddr *addr, struct iovec *iov, Desc &desc, Next next)
    {
        for (;;) {
            if (!add(addr, iov, desc.addr, desc.len, desc.flags)) {
                return false;
            }
            if (!(desc.flags & VRING_DESC_F_NEXT)) {
                return true;
            }
            // The limit is at most the ring size, whose overrun is a loop.
            if (n == max || !next(desc)) {
                return false;
            }
        }
    }
    // Each piece holds the region as address_space_map's would: one
    // reference on its owner per piece, none for a region without one.
    void finish(unsigned int *out_num, unsigned int *in_num) const
    {
        MemoryRegion *mr = w->mrs.mr;
        memory_region_ref_n(mr, n);
        *out_num = out;
        *in_num = n - out;
    }
};
void virtqueue_undo_map_desc(VirtIODevice *vdev, unsigned int out_num, unsigned int in_num,
                             struct iovec *iov);
void virtqueue_unmap_sg(VirtQueue *vq, const VirtQueueElement *elem, unsigned int len);
// Maps an indirect table of LEN bytes; false after "Cannot map indirect buffer".
bool virtqueue_map_indirect(VirtIODevice *vdev, MemoryRegionCache *indirect, uint64_t addr,
                            uint32_t len);
// The indirect table of a request being popped: its length checked, its use
// without negotiation logged, then mapped; false after a message.
bool virtqueue_pop_indirect(VirtIODevice *vdev, MemoryRegionCache *indirect, uint64_t addr,
                            uint32_t len);
// Maps one descriptor of a request and counts it against MAX.
static inline bool virtqueue_pop_map(VirtIODevice *vdev, VRingMemoryRegionCaches *caches,
                                     hwaddr *addr, struct iovec *iov, unsigned int *out_num,
                                     unsigned int *in_num, uint64_t desc_addr, uint32_t desc_len,
                                     bool is_write, unsigned int *entries, unsigned int max,
                                     unsigned int *window_refs)
{
    if (!virtqueue_map_one_desc(vdev, caches, addr, iov, out_num, in_num, desc_addr, desc_len,
                                is_write, window_refs)) {
        return false;
    }
    if (++*entries > max) {
        virtio_error(vdev, "Looped descriptor");
        return false;
    }
    return true;
}
// Logs why CACHES cannot serve a pop ("Region caches not initialized" or
// "Cannot map descriptor ring"); null.
VRingMemoryRegionCaches *virtqueue_pop_caches_failed(VirtQueue *vq,
                                                     const VRingMemoryRegionCaches *caches);
// The slot's CACHES, as read in the caller's RCU section, for a pop, or
// null after one of those messages.
static inline VRingMemoryRegionCaches *virtqueue_pop_caches(VirtQueue *vq,
                                                            VRingMemoryRegionCaches *caches)
{
    // Both layouts use 16-byte descriptors.
    if (likely(caches && caches->desc.len >= vq->vring.num * sizeof(VRingDesc))) {
        return caches;
    }
    return virtqueue_pop_caches_failed(vq, caches);
}
// Whether the descriptor cache covers the ring; false after "Cannot map
// descriptor ring".
bool virtqueue_desc_ring_mapped(VirtQueue *vq, const VRingMemoryRegionCaches *caches);
// The same, inline where the ring is mapped.
static inline __attribute__((always_inline)) bool
virtqueue_desc_ring_mapped_inline(VirtQueue *vq, const VRingMemoryRegionCaches *caches)
{
    // Both layouts use 16-byte descriptors.
    return likely(caches->desc.len >= vq->vring.num * sizeof(VRingDesc)) ||
           virtqueue_desc_ring_mapped(vq, caches);
}
// Element blocks recycled per thread.  An element of up to
// VIRTQUEUE_ELEMENT_BLOCK bytes gets a block of that size, and
// virtqueue_element_free keeps any block whose usable size is in
// [VIRTQUEUE_ELEMENT_BLOCK, 2 * VIRTQUEUE_ELEMENT_BLOCK) for the same
// thread's next element, whoever allocated it.  Every block is an ordinary
// heap block, so g_free stays right for every element.  Kept blocks are
// poisoned for the address sanitizer until they are handed out again, and
// drained when their thread exits.
constexpr size_t VIRTQUEUE_ELEMENT_BLOCK = 512;
constexpr unsigned VIRTQUEUE_ELEMENT_CACHE_MAX = 32;
struct VirtQueueElementCache {
    void *blocks[VIRTQUEUE_ELEMENT_CACHE_MAX] = {};
    unsigned count = 0;
    bool drain_registered = false;
    bool closed = false; // drained at thread exit: keeps nothing more
};
static_assert(std::is_trivially_destructible_v<VirtQueueElementCache>);
extern constinit thread_local VirtQueueElementCache virtqueue_element_cache;

// A block of SIZE bytes (or more) for an element.  The cache is named
// directly rather than through a pointer, as rcu.h does for its reader.
static inline __attribute__((always_inline)) void *virtqueue_element_block_get(size_t size)
{
    if (unlikely(size > VIRTQUEUE_ELEMENT_BLOCK)) {
        return g_malloc(size);
    }
    if (likely(virtqueue_element_cache.count)) {
        void *block = virtqueue_element_cache.blocks[--virtqueue_element_cache.count];
        ASAN_UNPOISON_MEMORY_REGION(block, VIRTQUEUE_ELEMENT_BLOCK);
        return block;
    }
    return g_malloc(VIRTQUEUE_ELEMENT_BLOCK);
}

// The element block: the caller's structure, then the four arrays.  Inline
// in the pop that fills it.
static inline __attribute__((always_inline)) VirtQueueElement *
virtqueue_alloc_element_inline(size_t sz, unsigned out_num, unsigned in_num)
{
    assert(sz >= sizeof(VirtQueueElement));
    size_t in_addr_ofs = ROUND_UP(sz, 8);
    size_t out_addr_ofs = in_addr_ofs + in_num * sizeof(hwaddr);
    size_t in_sg_ofs = out_addr_ofs + out_num * sizeof(hwaddr);
    size_t out_sg_ofs = in_sg_ofs + in_num * sizeof(struct iovec);
    // The caller's structure starts zeroed; the four arrays are filled by
    // whoever asked for them (a pop or a reload), so they are not.
    auto *block = static_cast<uint8_t *>(
        virtqueue_element_block_get(out_sg_ofs + out_num * sizeof(struct iovec)));
    if (sz == sizeof(VirtQueueElement)) {
        // A bare element (the most common caller): zeroed by a few stores.
        memset(block, 0, ROUND_UP(sizeof(VirtQueueElement), 8));
    } else {
        memset(block, 0, in_addr_ofs);
    }
    auto *elem = reinterpret_cast<VirtQueueElement *>(block);
    trace_virtqueue_alloc_element(elem, sz, in_num, out_num);
    elem->out_num = out_num;
    elem->in_num = in_num;
    elem->in_addr = reinterpret_cast<hwaddr *>(block + in_addr_ofs);
    elem->out_addr = reinterpret_cast<hwaddr *>(block + out_addr_ofs);
    elem->in_sg = reinterpret_cast<struct iovec *>(block + in_sg_ofs);
    elem->out_sg = reinterpret_cast<struct iovec *>(block + out_sg_ofs);
    return elem;
}

// An element holding the pieces ADDR/IOV, readable ones first.  Inline in
// the pops that fill it.
static inline __attribute__((always_inline)) VirtQueueElement *
virtqueue_build_element(size_t sz, const hwaddr *addr, const struct iovec *iov, unsigned int out_num,
                        unsigned int in_num)
{
    VirtQueueElement *elem = virtqueue_alloc_element_inline(sz, out_num, in_num);
    for (unsigned int i = 0; i < out_num; i++) {
        elem->out_addr[i] = addr[i];
        elem->out_sg[i] = iov[i];
    }
    for (unsigned int i = 0; i < in_num; i++) {
        elem->in_addr[i] = addr[out_num + i];
        elem->in_sg[i] = iov[out_num + i];
    }
    return elem;
}

// The block of an element of SZ bytes that the short walk maps into in
// place: the caller's structure, then the addresses of up to CAP pieces,
// then their iovecs.  Readable pieces come first, so the element's four
// arrays are slices of those two.  CAP is as many pieces as a kept block
// holds beside the structure (at most VIRTQUEUE_SHORT_CHAIN): a longer
// chain goes to the general walk, and the block then back to the cache.
struct VirtQueueShortElement {
    uint8_t *block;
    hwaddr *addr;
    struct iovec *iov;
    unsigned int cap;

    static constexpr size_t piece = sizeof(hwaddr) + sizeof(struct iovec);

    // The pieces a kept block holds beside a structure of OFS bytes.
    static unsigned int cap_beside(size_t ofs)
    {
        size_t room = ofs < VIRTQUEUE_ELEMENT_BLOCK ? (VIRTQUEUE_ELEMENT_BLOCK - ofs) / piece : 0;
        return room && room < VIRTQUEUE_SHORT_CHAIN ? (unsigned int)room : VIRTQUEUE_SHORT_CHAIN;
    }

    explicit VirtQueueShortElement(size_t sz)
    {
        assert(sz >= sizeof(VirtQueueElement));
        size_t ofs = ROUND_UP(sz, 8);
        cap = likely(ofs + VIRTQUEUE_SHORT_CHAIN * piece <= VIRTQUEUE_ELEMENT_BLOCK)
                  ? VIRTQUEUE_SHORT_CHAIN
                  : cap_beside(ofs);
        block = static_cast<uint8_t *>(virtqueue_element_block_get(ofs + cap * piece));
        addr = reinterpret_cast<hwaddr *>(block + ofs);
        iov = reinterpret_cast<struct iovec *>(block + ofs + cap * sizeof(hwaddr));
    }
    // The element of the OUT_NUM readable and IN_NUM writable pieces mapped.
    VirtQueueElement *finish(size_t sz, unsigned int out_num, unsigned int in_num) const
    {
        // The caller's structure starts zeroed, as every element's does:
        // the element by one assignment of every field (each stored once),
        // the rest of it by a clear.
        static_assert(sizeof(VirtQueueElement) % 8 == 0);
        if (sz != sizeof(VirtQueueElement)) {
            memset(block + sizeof(VirtQueueElement), 0, ROUND_UP(sz, 8) - sizeof(VirtQueueElement));
        }
        auto *elem = reinterpret_cast<VirtQueueElement *>(block);
        *elem = VirtQueueElement{.out_num = out_num,
                                 .in_num = in_num,
                                 .in_addr = addr + out_num,
                                 .out_addr = addr,
                                 .in_sg = iov + out_num,
                                 .out_sg = iov};
        trace_virtqueue_alloc_element(elem, sz, in_num, out_num);
        return elem;
    }
    // Gives the block back when the walk gave up.
    void discard() const { virtqueue_element_free(block); }
};

void virtqueue_ordered_fill(VirtQueue *vq, const VirtQueueElement *elem, unsigned int len);

// ---- Interrupts (virtio.cc) ---------------------------------------------------------------

static inline __attribute__((always_inline)) void virtio_set_isr(VirtIODevice *vdev, uint8_t value)
{
    uint8_t old = zatomic_read(&vdev->isr);
    // Only the first interrupt of a kind dirties the line.
    if ((old & value) != value) {
        zatomic_or(&vdev->isr, value);
    }
}

// virtio_notify_vector, inline for the completions of the ring code.
static inline __attribute__((always_inline)) void
virtio_notify_vector_inline(VirtIODevice *vdev, uint16_t vector)
{
    if (vdev->disabled || vdev->broken) {
        return;
    }
    // A virtio device sits on a virtio bus only (its class names the bus
    // type): every completion comes here, so no checked casts, and the
    // class is read from the object as object_get_class does.
    BusState *qbus = vdev->parent_obj.parent_bus;
    auto *k = qbus ? reinterpret_cast<VirtioBusClass *>(OBJECT(qbus)->class_) : nullptr;
    if (k && k->notify) {
        k->notify(qbus->parent, vector);
    }
}

// Signals VQ's guest notifier after the current deferred section.
void virtio_irq_defer(VirtQueue *vq);

// virtio_irq, inline for the completions of the ring code.
static inline __attribute__((always_inline)) void virtio_irq_inline(VirtQueue *vq)
{
    virtio_set_isr(vq->vdev, VIRTIO_ISR_QUEUE);
    if (zuvo_in_iothread()) {
        virtio_irq_defer(vq);
        return;
    }
    virtio_notify_vector_inline(vq->vdev, vq->vector);
}

static inline bool virtio_ring_packed(VirtQueue *vq)
{
    return virtio_vdev_has_feature(vq->vdev, VIRTIO_F_RING_PACKED);
}

// ---- The packed ring (virtio-packed.cc) --------------------------------------------------

// The ring's layout and the completion and interrupt decision of one
// element, inline where the split ring's are (virtio-ring.cc).
static constexpr uint16_t VRING_PACKED_DESC_F_AVAIL = 1 << 7;
static constexpr uint16_t VRING_PACKED_DESC_F_USED = 1 << 15;
static constexpr uint16_t VRING_PACKED_EVENT_FLAG_ENABLE = 0;
static constexpr uint16_t VRING_PACKED_EVENT_FLAG_DISABLE = 1;
static constexpr uint16_t VRING_PACKED_EVENT_FLAG_DESC = 2;
static constexpr uint16_t VRING_PACKED_EVENT_F_WRAP_CTR = 15;

typedef struct VRingPackedDesc {
    uint64_t addr;
    uint32_t len;
    uint16_t id;
    uint16_t flags;
} VRingPackedDesc;
static_assert(sizeof(VRingPackedDesc) == 16);

typedef struct VRingPackedDescEvent {
    uint16_t off_wrap;
    uint16_t flags;
} VRingPackedDescEvent;

static inline __attribute__((always_inline)) bool is_desc_avail(uint16_t flags, bool wrap_counter)
{
    bool avail = flags & VRING_PACKED_DESC_F_AVAIL;
    bool used = flags & VRING_PACKED_DESC_F_USED;
    return avail != used && avail == wrap_counter;
}

// Whether descriptor I lies wholly in CACHE's RAM: its host address, else
// null.  BOUNDED: the caller knows that CACHE holds descriptor I (a pop's
// walk, on a descriptor cache checked against the ring size, or on an
// indirect table mapped whole), so only the RAM test is left.
static inline uint8_t *vring_packed_desc_ram(MemoryRegionCache *cache, unsigned int i,
                                      bool bounded = false)
{
    hwaddr off = (hwaddr)i * sizeof(VRingPackedDesc);
    if (likely(cache->ptr && (bounded || (off < cache->len &&
                                          sizeof(VRingPackedDesc) <= cache->len - off)))) {
        return cache->ptr + off;
    }
    return nullptr;
}

static inline __attribute__((always_inline)) void vring_packed_desc_write(VirtIODevice *vdev,
                                                                   const VRingPackedDesc *desc,
                                                                   MemoryRegionCache *cache,
                                                                   unsigned int i, bool strict)
{
    hwaddr off = (hwaddr)i * sizeof(VRingPackedDesc);
    // Length and id together (they lie together before the flags); the
    // driver looks at neither before it sees the flags.
    static_assert(offsetof(VRingPackedDesc, id) == offsetof(VRingPackedDesc, len) + 4);
    uint32_t len = virtio_ring_swap32(vdev, desc->len);
    uint16_t id = virtio_ring_swap16(vdev, desc->id);
    hwaddr len_off = off + offsetof(VRingPackedDesc, len);
    hwaddr flags_off = off + offsetof(VRingPackedDesc, flags);
    uint16_t flags = virtio_ring_swap16(vdev, desc->flags);
    // In RAM the whole descriptor is checked once, and its fields are
    // stored straight from registers.
    uint8_t *d = vring_packed_desc_ram(cache, i);
    if (d) {
        memcpy(d + offsetof(VRingPackedDesc, len), &len, sizeof(len));
        memcpy(d + offsetof(VRingPackedDesc, id), &id, sizeof(id));
    } else {
        uint8_t raw[6];
        memcpy(raw, &len, 4);
        memcpy(raw + 4, &id, 2);
        address_space_write_cached(cache, len_off, raw, sizeof(raw));
    }
    uint8_t *p = d ? d + offsetof(VRingPackedDesc, flags) : nullptr;
    if (strict) {
        // The driver sees the whole descriptor once it sees its flags.
        std::atomic_thread_fence(std::memory_order_release);
    }
    if (strict && p && !((uintptr_t)p & 1)) {
        // In RAM the publishing store is itself a release store, so that a
        // checker of the language's memory model sees the order too; on
        // this host it is the same plain store.
        __atomic_store_n(reinterpret_cast<uint16_t *>(p), flags, __ATOMIC_RELEASE);
    } else if (p) {
        memcpy(p, &flags, sizeof(flags));
    } else {
        address_space_write_cached(cache, flags_off, &flags, sizeof(flags));
    }
    // The descriptor's written bytes, its last eight, are marked once all
    // are in place: one range, whichever pages it lies on.
    static_assert(offsetof(VRingPackedDesc, flags) == offsetof(VRingPackedDesc, len) + 6 &&
                  sizeof(VRingPackedDesc) == offsetof(VRingPackedDesc, len) + 8);
    address_space_cache_invalidate(cache, len_off, 8);
}

// The driver's event suppression fields, read flags first: in RAM the
// offset is read only when the mode asks for it (see off_wrap), elsewhere
// both fields are read here, in that order.
struct VRingPackedEventView {
    MemoryRegionCache *cache;
    bool ram;
    uint16_t flags, off_wrap_read;

    inline __attribute__((always_inline))
    VRingPackedEventView(VirtIODevice *vdev, MemoryRegionCache *c)
        : cache(c), ram(likely(c->ptr && c->len >= sizeof(VRingPackedDescEvent))), off_wrap_read(0)
    {
        if (ram) {
            // In RAM: the bounds checked once.
            memcpy(&flags, c->ptr + offsetof(VRingPackedDescEvent, flags), 2);
            std::atomic_thread_fence(std::memory_order_acquire);
            flags = virtio_ring_swap16(vdev, flags);
            return;
        }
        flags = virtio_cache_lduw(vdev, c, offsetof(VRingPackedDescEvent, flags));
        std::atomic_thread_fence(std::memory_order_acquire);
        off_wrap_read = virtio_cache_lduw(vdev, c, offsetof(VRingPackedDescEvent, off_wrap));
    }
    // The offset and wrap counter, read after the flags.
    inline __attribute__((always_inline)) uint16_t off_wrap(VirtIODevice *vdev) const
    {
        if (!ram) {
            return off_wrap_read;
        }
        uint16_t v;
        memcpy(&v, cache->ptr + offsetof(VRingPackedDescEvent, off_wrap), 2);
        return virtio_ring_swap16(vdev, v);
    }
};

// Writes a used descriptor for ID and LEN, IDX entries past used_idx, on
// the CACHES read in the caller's RCU section.
static inline __attribute__((always_inline)) void
virtqueue_packed_fill_desc_inline(VirtQueue *vq, VRingMemoryRegionCaches *caches, unsigned int id,
                                  unsigned int len, unsigned int idx, bool strict)
{
    if (!vq->vring.desc || !caches) {
        return;
    }
    unsigned int head = vq->used_idx + idx;
    bool wrap_counter = vq->used_wrap_counter;
    if (head >= vq->vring.num) {
        head -= vq->vring.num;
        wrap_counter ^= 1;
    }
    VRingPackedDesc desc = {};
    desc.id = (uint16_t)id;
    desc.len = len;
    desc.flags = wrap_counter ? (VRING_PACKED_DESC_F_AVAIL | VRING_PACKED_DESC_F_USED) : 0;
    vring_packed_desc_write(vq->vdev, &desc, &caches->desc, head, strict);
}

// Advances used_idx by NDESCS, across the ring end.
static inline __attribute__((always_inline)) void
virtqueue_packed_advance_used(VirtQueue *vq, unsigned int ndescs)
{
    vq->inuse -= ndescs;
    vq->used_idx += ndescs;
    if (vq->used_idx >= vq->vring.num) {
        vq->used_idx -= vq->vring.num;
        vq->used_wrap_counter ^= 1;
        vq->signalled_used_valid = false;
    }
}

// virtqueue_packed_fill of ELEM at 0 and virtqueue_packed_flush of 1, for
// a ring without IN_ORDER, on a device that is neither disabled nor broken:
// the batch is this one element, written at used_idx strictly, as a
// batch's first descriptor.  CACHES: as read in the caller's RCU section.
static inline __attribute__((always_inline)) void
virtqueue_packed_push_one(VirtQueue *vq, VRingMemoryRegionCaches *caches,
                          const VirtQueueElement *elem, unsigned int len)
{
    if (unlikely(!vq->vring.desc)) {
        return;
    }
    virtqueue_packed_fill_desc_inline(vq, caches, elem->index, len, 0, true);
    virtqueue_packed_advance_used(vq, elem->ndescs);
}

static inline __attribute__((always_inline)) bool
virtio_packed_should_notify(VirtIODevice *vdev, VirtQueue *vq)
{
    VRingMemoryRegionCaches *caches = vring_get_region_caches(vq);
    if (!caches) {
        return false;
    }
    // The used descriptors are visible before the driver's event fields
    // are read, as on the split ring: a driver that enables interrupts and
    // then finds nothing used must not be missed.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    VRingPackedEventView e(vdev, &caches->avail);
    uint16_t old = vq->signalled_used;
    uint16_t new_idx = vq->signalled_used = vq->used_idx;
    bool v = vq->signalled_used_valid;
    vq->signalled_used_valid = true;
    if (e.flags == VRING_PACKED_EVENT_FLAG_DISABLE) {
        return false;
    }
    if (e.flags == VRING_PACKED_EVENT_FLAG_ENABLE) {
        return true;
    }
    if (!v) {
        return true;
    }
    uint16_t off_wrap = e.off_wrap(vdev);
    int off = off_wrap & ~(1 << VRING_PACKED_EVENT_F_WRAP_CTR);
    if (vq->used_wrap_counter != (bool)(off_wrap >> VRING_PACKED_EVENT_F_WRAP_CTR)) {
        off -= (int)vq->vring.num;
    }
    return vring_need_event((uint16_t)off, new_idx, old);
}

void *virtqueue_packed_pop(VirtQueue *vq, size_t sz);
void virtqueue_packed_fill(VirtQueue *vq, const VirtQueueElement *elem, unsigned int len,
                           unsigned int idx);
void virtqueue_packed_flush(VirtQueue *vq, unsigned int count);
// Writes ELEM as the used descriptor IDX entries past used_idx.
void virtqueue_packed_fill_desc(VirtQueue *vq, const VirtQueueElement *elem, unsigned int idx,
                                bool strict);
void virtqueue_packed_rewind(VirtQueue *vq, unsigned int num);
unsigned int virtqueue_packed_drop_all(VirtQueue *vq);
int virtqueue_packed_get_avail_bytes(VirtQueue *vq, VRingMemoryRegionCaches *caches,
                                     unsigned int *in_bytes, unsigned int *out_bytes,
                                     unsigned max_in_bytes, unsigned max_out_bytes);
int virtio_queue_packed_empty(VirtQueue *vq);
void virtio_queue_packed_set_notification(VirtQueue *vq, int enable);
bool virtio_queue_packed_poll(VirtQueue *vq, unsigned int idx);

// Totals of an available-bytes walk.
struct VirtQueueAvailTotals {
    unsigned int in = 0, out = 0;
    unsigned max_in = 0, max_out = 0;

    // Counts one descriptor of a chain: -1 after "Looped descriptor", 1 once
    // both limits are reached, else 0.
    int add(VirtIODevice *vdev, unsigned int *num_bufs, unsigned int max, uint16_t flags,
            uint32_t len)
    {
        if (++*num_bufs > max) {
            virtio_error(vdev, "Looped descriptor");
            return -1;
        }
        if (flags & VRING_DESC_F_WRITE) {
            in += len;
        } else {
            out += len;
        }
        return in >= max_in && out >= max_out ? 1 : 0;
    }
};

// An indirect table met by an available-bytes walk: its length must hold
// whole descriptors and the walk must still have room; false after a message.
static inline bool virtqueue_avail_indirect_ok(VirtIODevice *vdev, uint32_t len,
                                               unsigned int num_bufs, unsigned int max)
{
    if (!len || (len % sizeof(VRingDesc))) {
        virtio_error(vdev, "Invalid size for indirect buffer table");
        return false;
    }
    if (num_bufs >= max) {
        virtio_error(vdev, "Looped descriptor");
        return false;
    }
    return true;
}
