// Guest memory through a PCI network adapter's bus-master address space:
// a failed access is a logged guest error (a read then yields zeros),
// never a fault of the adapter.
#pragma once

#include "util/osdep.h"
#include "hw/pci/pci.h"
#include "system/memory-access.h"
#include "util/log.h"

#include <cstring>

inline void nic_dma_read(PCIDevice *d, const char *who, uint64_t addr, void *buf, size_t len)
{
    if (address_space_read(pci_get_address_space(d), addr, MEMTXATTRS_UNSPECIFIED, buf, len) !=
        MEMTX_OK) {
        zuvo_log_mask(LOG_GUEST_ERROR, "%s: DMA read of %zu bytes at 0x%" PRIx64 " failed\n", who,
                      len, addr);
        memset(buf, 0, len);
    }
}

inline void nic_dma_write(PCIDevice *d, const char *who, uint64_t addr, const void *buf,
                          size_t len)
{
    if (address_space_write(pci_get_address_space(d), addr, MEMTXATTRS_UNSPECIFIED, buf, len) !=
        MEMTX_OK) {
        zuvo_log_mask(LOG_GUEST_ERROR, "%s: DMA write of %zu bytes at 0x%" PRIx64 " failed\n", who,
                      len, addr);
    }
}

// ---- A kept view of guest RAM ----

// The RAM an adapter's rings and buffers lie in, translated once and kept
// across frames: an access inside a view made from the address space's
// current map is a plain copy (writes marked dirty as any DMA write is);
// anything else (device memory, an access crossing a region's end, a map
// changed since) takes the address space path above. Two views, so rings
// below 4 GiB and buffers above it do not evict each other.
struct NicDmaView {
    MemoryRegionCache cache[2] = {};
    hwaddr base[2] = {};   // guest address of each cache's offset 0
    unsigned next = 0;     // the view a miss replaces
};

// Span a view is made for (clipped to the RAM region's end), and the
// alignment its start is rounded down to when that stays in one region.
constexpr hwaddr kNicDmaViewSpan = hwaddr(1) << 30;
constexpr hwaddr kNicDmaViewAlign = hwaddr(1) << 21;

inline void nic_dma_view_destroy(NicDmaView *v)
{
    for (MemoryRegionCache &c : v->cache) {
        address_space_cache_destroy(&c);
        c = MemoryRegionCache{};
    }
}

// A view made afresh for [ADDR, ADDR + LEN): the host bytes with the view
// they lie in, or null.
[[gnu::noinline]] inline uint8_t *nic_dma_view_fill(PCIDevice *d, NicDmaView *v, uint64_t addr,
                                                    size_t len, MemoryRegionCache **in,
                                                    hwaddr *off)
{
    if (!len || addr + len < addr) {
        return nullptr;
    }
    AddressSpace *as = pci_get_address_space(d);
    unsigned i = v->next;
    v->next ^= 1;
    MemoryRegionCache &c = v->cache[i];
    for (hwaddr start : {addr & ~(kNicDmaViewAlign - 1), hwaddr(addr)}) {
        address_space_cache_destroy(&c);
        c = MemoryRegionCache{};
        int64_t l = address_space_cache_init(&c, as, start, kNicDmaViewSpan, true);
        if (l > 0 && c.ptr && addr - start < hwaddr(l) && len <= hwaddr(l) - (addr - start)) {
            v->base[i] = start;
            *in = &c;
            *off = addr - start;
            return c.ptr + *off;
        }
    }
    address_space_cache_destroy(&c);
    c = MemoryRegionCache{};
    return nullptr;
}

// The host bytes of [ADDR, ADDR + LEN) with the view they lie in, or null.
// A hit is a few compares in the caller (every descriptor and buffer of
// every frame takes this path); a miss makes a view out of line.
inline uint8_t *nic_dma_view_find(PCIDevice *d, NicDmaView *v, uint64_t addr, size_t len,
                                  MemoryRegionCache **in, hwaddr *off)
{
    FlatView *cur = address_space_to_flatview(pci_get_address_space(d));
    for (unsigned i = 0; i < 2; i++) {
        MemoryRegionCache &c = v->cache[i];
        if (c.ptr && c.fv == cur && addr >= v->base[i] && addr - v->base[i] < c.len &&
            len <= c.len - (addr - v->base[i])) {
            *in = &c;
            *off = addr - v->base[i];
            return c.ptr + *off;
        }
    }
    return nic_dma_view_fill(d, v, addr, len, in, off);
}

inline void nic_dma_view_read(PCIDevice *d, NicDmaView *v, const char *who, uint64_t addr,
                              void *buf, size_t len)
{
    MemoryRegionCache *c;
    hwaddr off;
    if (uint8_t *p = nic_dma_view_find(d, v, addr, len, &c, &off)) {
        memcpy(buf, p, len);
        return;
    }
    nic_dma_read(d, who, addr, buf, len);
}

inline void nic_dma_view_write(PCIDevice *d, NicDmaView *v, const char *who, uint64_t addr,
                               const void *buf, size_t len)
{
    MemoryRegionCache *c;
    hwaddr off;
    if (uint8_t *p = nic_dma_view_find(d, v, addr, len, &c, &off)) {
        memcpy(p, buf, len);
        address_space_cache_invalidate(c, off, len);
        return;
    }
    nic_dma_write(d, who, addr, buf, len);
}
