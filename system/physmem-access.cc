// Guest memory access outside translated code: byte buffers split at
// section boundaries (RAM copied directly, I/O dispatched in sizes the
// region takes, under the BZL unless the region is lock-free), mapping with
// a bounded bounce buffer and its map clients, translation caches, typed
// loads and stores, the debugger path and the system address spaces.
#include "util/osdep.h"
#include "system/memory-access.h"
#include "system/ioport.h"
#include "hw/core/cpu.h"
#include "system/ramblock.h"
#include "system/ram_addr.h"
#include "system/bzl.h"
#include "system/memory-internal.h"
#include "util/atomic.h"
#include "util/host-utils.h"
#include <sys/uio.h>
#include "util/lockable.h"
#include "util/log.h"
#include "util/perf-stat.h"
#include "util/thread-pool.h"
#include "accel/tcg/icount.h"
#include "replay/replay.h"
#include "trace/trace-system.h"

MemoryRegion io_mem_unassigned;
AddressSpace address_space_memory;
AddressSpace address_space_io;

static MemoryRegion *system_memory;
static MemoryRegion *system_io;

MemoryRegion *get_system_memory(void)
{
    return system_memory;
}

MemoryRegion *get_system_io(void)
{
    return system_io;
}

// ---- Small helpers -------------------------------------------------------------------

static inline bool memory_region_supports_direct_access(MemoryRegion *mr)
{
    return memory_region_is_ram(mr) || memory_region_is_romd(mr);
}

static inline bool memory_access_is_direct(MemoryRegion *mr, bool is_write, MemTxAttrs attrs)
{
    if (!memory_region_supports_direct_access(mr)) {
        return false;
    }
    if (is_write) {
        // ROM is written only by the debugger; ROM devices take writes as I/O.
        return attrs.debug || (!mr->readonly && !mr->rom_device);
    }
    return true;
}

static inline uint64_t pow2floor64(uint64_t value)
{
    return value ? 1ULL << (63 - clz64(value)) : 0;
}

// The low SIZE bytes of a host-order value, as the buffer holds them.
// Each access width is one load or store of its own: a copy of a variable
// length into a wider zeroed value costs a library call and a load that
// the store before it cannot forward, on every port and register access.
template <typename T> static inline uint64_t ld_he(const void *ptr)
{
    T v;
    memcpy(&v, ptr, sizeof(v));
    return v;
}

template <typename T> static inline void st_he(void *ptr, uint64_t v)
{
    T t = (T)v;
    memcpy(ptr, &t, sizeof(t));
}

static inline uint64_t ldn_he_p(const void *ptr, unsigned size)
{
    switch (size) {
    case 1:
        return ld_he<uint8_t>(ptr);
    case 2:
        return ld_he<uint16_t>(ptr);
    case 4:
        return ld_he<uint32_t>(ptr);
    case 8:
        return ld_he<uint64_t>(ptr);
    default: {
        uint64_t v = 0;
        memcpy(&v, ptr, size);
        return v;
    }
    }
}

static inline void stn_he_p(void *ptr, unsigned size, uint64_t v)
{
    switch (size) {
    case 1:
        return st_he<uint8_t>(ptr, v);
    case 2:
        return st_he<uint16_t>(ptr, v);
    case 4:
        return st_he<uint32_t>(ptr, v);
    case 8:
        return st_he<uint64_t>(ptr, v);
    default:
        memcpy(ptr, &v, size);
    }
}

static inline uint64_t ldn_order_p(const void *ptr, MemOp op)
{
    unsigned size = memop_size(op);
    uint64_t v = ldn_he_p(ptr, size);
    if (op & MO_BSWAP) {
        v = __builtin_bswap64(v) >> (64 - 8 * size);
    }
    return v;
}

static inline void stn_order_p(void *ptr, MemOp op, uint64_t v)
{
    unsigned size = memop_size(op);
    if (op & MO_BSWAP) {
        v = __builtin_bswap64(v) >> (64 - 8 * size);
    }
    stn_he_p(ptr, size, v);
}

static inline uint32_t memtxattrs_word(MemTxAttrs attrs)
{
    uint32_t word;
    memcpy(&word, &attrs, sizeof(word));
    return word;
}

int memory_access_size(MemoryRegion *mr, unsigned l, hwaddr addr)
{
    unsigned access_size_max = memory_region_ops_valid_max(mr->ops);
    if (!mr->ops->impl.unaligned) {
        uint32_t addr32 = (uint32_t)addr;
        unsigned align_size_max = addr32 & -addr32;
        if (align_size_max != 0 && align_size_max < access_size_max) {
            access_size_max = align_size_max;
        }
    }
    if (l > access_size_max) {
        l = access_size_max;
    }
    return (int)pow2floor64(l);
}

bool prepare_mmio_access(MemoryRegion *mr)
{
    if (bzl_locked() || mr->lockless_io) {
        return false;
    }
    uint64_t start = zuvo_perf_stats_begin(ZUVO_PERF_TCG_MMIO_BZL_WAIT);
    bzl_lock();
    zuvo_perf_stats_end(ZUVO_PERF_TCG_MMIO_BZL_WAIT, start);
    begin_mmio_access();
    return true;
}

// Completing at the end of the access makes a request's interrupt come
// sooner than through the main loop, which only timing tells apart; under
// record/replay and instruction counting the completions keep the path the
// recorded or counted run took.
void begin_mmio_access(void)
{
    if (replay_mode == REPLAY_MODE_NONE && !use_icount) {
        thread_pool_device_access_begin();
    }
}

void finish_mmio_access(void)
{
    thread_pool_device_access_end();
    bzl_unlock();
}

void zuvo_ram_move(void *dst, const void *src, size_t len)
{
    const uintptr_t both = (uintptr_t)dst | (uintptr_t)src;
    switch (len) {
    case 0:
        return;
    case 1:
        *(uint8_t *)dst = *(const uint8_t *)src;
        return;
    case 2:
        if (!(both & 1)) {
            *(uint16_t *)dst = *(const uint16_t *)src;
            return;
        }
        break;
    case 4:
        if (!(both & 3)) {
            *(uint32_t *)dst = *(const uint32_t *)src;
            return;
        }
        break;
    case 8:
        if (!(both & 7)) {
            *(uint64_t *)dst = *(const uint64_t *)src;
            return;
        }
        break;
    default:
        break;
    }
    memmove(dst, src, len);
}

// Accesses with the `memory` attribute may only reach RAM.
static bool flatview_access_allowed(MemoryRegion *mr, MemTxAttrs attrs, hwaddr addr, hwaddr len)
{
    if (likely(!attrs.memory) || memory_region_is_ram(mr)) {
        return true;
    }
    zuvo_log_mask(LOG_INVALID_MEM,
                  "Invalid access to non-RAM device at addr 0x%llX, size %llu, region '%s'\n",
                  (unsigned long long)addr, (unsigned long long)len, memory_region_name(mr));
    return false;
}

// ---- Reads and writes of a view -------------------------------------------------------------

// One piece: RAM is copied, I/O is one dispatch of a size the region takes;
// *L becomes the piece's length.  A write never changes BUF.
static MemTxResult flatview_continue_step(MemTxAttrs attrs, uint8_t *buf, hwaddr mr_addr,
                                          hwaddr *l, MemoryRegion *mr, bool is_write)
{
    if (!flatview_access_allowed(mr, attrs, mr_addr, *l)) {
        return MEMTX_ACCESS_ERROR;
    }
    if (!memory_access_is_direct(mr, is_write, attrs)) {
        bool release_lock = prepare_mmio_access(mr);
        *l = memory_access_size(mr, (unsigned)MIN(*l, (hwaddr)UINT32_MAX), mr_addr);
        const MemOp op = size_memop((unsigned)*l);
        MemTxResult result;
        if (is_write) {
            result = memory_region_dispatch_write(mr, mr_addr, ldn_he_p(buf, (unsigned)*l), op,
                                                  attrs);
        } else {
            uint64_t val = 0;
            result = memory_region_dispatch_read(mr, mr_addr, &val, op, attrs);
            stn_he_p(buf, (unsigned)*l, val);
        }
        if (release_lock) {
            finish_mmio_access();
        }
        return result;
    }
    uint8_t *ram_ptr = static_cast<uint8_t *>(zuvo_ram_ptr_length(mr->ram_block, mr_addr, l));
    if (is_write) {
        zuvo_ram_move(ram_ptr, buf, *l);
        invalidate_and_set_dirty(mr, mr_addr, *l);
    } else {
        zuvo_ram_move(buf, ram_ptr, *l);
    }
    return MEMTX_OK;
}

// Piece after piece from a first translation; FV null keeps to MR without
// translating again (the cached slow path).
static MemTxResult flatview_continue(FlatView *fv, hwaddr addr, MemTxAttrs attrs, uint8_t *buf,
                                     hwaddr len, hwaddr mr_addr, hwaddr l, MemoryRegion *mr,
                                     bool is_write)
{
    MemTxResult result = MEMTX_OK;
    for (;;) {
        result |= flatview_continue_step(attrs, buf, mr_addr, &l, mr, is_write);
        len -= l;
        buf += l;
        addr += l;
        mr_addr += l;
        if (!len) {
            return result;
        }
        l = len;
        if (fv) {
            mr = flatview_translate(fv, addr, &mr_addr, &l, is_write, attrs);
        }
    }
}

MemTxResult flatview_read_continue(FlatView *fv, hwaddr addr, MemTxAttrs attrs, void *ptr,
                                   hwaddr len, hwaddr mr_addr, hwaddr l, MemoryRegion *mr)
{
    assert(fv);
    return flatview_continue(fv, addr, attrs, static_cast<uint8_t *>(ptr), len, mr_addr, l, mr,
                             false);
}

static MemTxResult flatview_rw(FlatView *fv, hwaddr addr, MemTxAttrs attrs, uint8_t *buf,
                               hwaddr len, bool is_write)
{
    hwaddr l = len;
    hwaddr mr_addr;
    MemoryRegion *mr = flatview_translate(fv, addr, &mr_addr, &l, is_write, attrs);
    if (!flatview_access_allowed(mr, attrs, mr_addr, l)) {
        return MEMTX_ACCESS_ERROR;
    }
    return flatview_continue(fv, addr, attrs, buf, len, mr_addr, l, mr, is_write);
}

MemTxResult flatview_read(FlatView *fv, hwaddr addr, MemTxAttrs attrs, void *buf, hwaddr len)
{
    return flatview_rw(fv, addr, attrs, static_cast<uint8_t *>(buf), len, false);
}

MemTxResult flatview_write(FlatView *fv, hwaddr addr, MemTxAttrs attrs, const void *buf,
                           hwaddr len)
{
    return flatview_rw(fv, addr, attrs, static_cast<uint8_t *>(const_cast<void *>(buf)), len,
                       true);
}

// ---- Address-space entry points ----------------------------------------------------------------

MemTxResult address_space_read_full(AddressSpace *as, hwaddr addr, MemTxAttrs attrs, void *buf,
                                    hwaddr len)
{
    if (len == 0) {
        return MEMTX_OK;
    }
    RCU_READ_LOCK_GUARD();
    return flatview_read(address_space_to_flatview(as), addr, attrs, buf, len);
}

MemTxResult address_space_write(AddressSpace *as, hwaddr addr, MemTxAttrs attrs,
                                const void *buf, hwaddr len)
{
    if (len == 0) {
        return MEMTX_OK;
    }
    RCU_READ_LOCK_GUARD();
    return flatview_write(address_space_to_flatview(as), addr, attrs, buf, len);
}

MemTxResult address_space_rw(AddressSpace *as, hwaddr addr, MemTxAttrs attrs, void *buf,
                             hwaddr len, bool is_write)
{
    if (is_write) {
        return address_space_write(as, addr, attrs, buf, len);
    }
    return address_space_read_full(as, addr, attrs, buf, len);
}

MemTxResult address_space_set(AddressSpace *as, hwaddr addr, uint8_t c, hwaddr len,
                              MemTxAttrs attrs)
{
    constexpr hwaddr FILLBUF_SIZE = 512;
    uint8_t fillbuf[FILLBUF_SIZE];
    MemTxResult error = MEMTX_OK;

    memset(fillbuf, c, FILLBUF_SIZE);
    while (len > 0) {
        hwaddr l = len < FILLBUF_SIZE ? len : FILLBUF_SIZE;
        error |= address_space_write(as, addr, attrs, fillbuf, l);
        len -= l;
        addr += l;
    }
    return error;
}

MemTxResult address_space_write_rom(AddressSpace *as, hwaddr addr, MemTxAttrs attrs,
                                    const void *ptr, hwaddr len)
{
    const uint8_t *buf = static_cast<const uint8_t *>(ptr);
    RCU_READ_LOCK_GUARD();
    FlatView *fv = address_space_to_flatview(as);
    while (len > 0) {
        hwaddr l = len;
        hwaddr addr1;
        MemoryRegion *mr = flatview_translate(fv, addr, &addr1, &l, true, attrs);
        if (!memory_region_supports_direct_access(mr)) {
            l = memory_access_size(mr, (unsigned)MIN(l, (hwaddr)UINT32_MAX), addr1);
        } else {
            uint8_t *ram_ptr = static_cast<uint8_t *>(zuvo_map_ram_ptr(mr->ram_block, addr1));
            memcpy(ram_ptr, buf, l);
            invalidate_and_set_dirty(mr, addr1, l);
        }
        len -= l;
        addr += l;
        buf += l;
    }
    return MEMTX_OK;
}

void physical_memory_read(hwaddr addr, void *buf, hwaddr len)
{
    address_space_read(&address_space_memory, addr, MEMTXATTRS_UNSPECIFIED, buf, len);
}

void physical_memory_write(hwaddr addr, const void *buf, hwaddr len)
{
    address_space_write(&address_space_memory, addr, MEMTXATTRS_UNSPECIFIED, buf, len);
}

void address_space_flush_icache_range(AddressSpace *, hwaddr, hwaddr)
{
    // The host keeps instruction and data caches coherent; translated code is
    // invalidated through the dirty-memory path instead.
}

// ---- Validity --------------------------------------------------------------------------

bool flatview_access_valid(FlatView *fv, hwaddr addr, hwaddr len, bool is_write,
                           MemTxAttrs attrs)
{
    while (len > 0) {
        hwaddr l = len;
        hwaddr xlat;
        MemoryRegion *mr = flatview_translate(fv, addr, &xlat, &l, is_write, attrs);
        if (!memory_access_is_direct(mr, is_write, attrs)) {
            l = memory_access_size(mr, (unsigned)MIN(l, (hwaddr)UINT32_MAX), addr);
            if (!memory_region_access_valid(mr, xlat, (unsigned)l, is_write, attrs)) {
                return false;
            }
        }
        len -= l;
        addr += l;
    }
    return true;
}

bool address_space_access_valid(AddressSpace *as, hwaddr addr, hwaddr len, bool is_write,
                                MemTxAttrs attrs)
{
    RCU_READ_LOCK_GUARD();
    return flatview_access_valid(address_space_to_flatview(as), addr, len, is_write, attrs);
}

bool address_space_is_io(AddressSpace *as, hwaddr addr)
{
    hwaddr xlat;
    hwaddr l = 1;
    RCU_READ_LOCK_GUARD();
    MemoryRegion *mr = flatview_translate(address_space_to_flatview(as), addr, &xlat, &l, false,
                                          MEMTXATTRS_UNSPECIFIED);
    return !memory_region_supports_direct_access(mr);
}

// ---- Mapping -----------------------------------------------------------------------------

#define BOUNCE_BUFFER_MAGIC 0xb4017ceb4ffe12edULL

typedef struct BounceBuffer {
    uint64_t magic;
    MemoryRegion *mr;
    hwaddr addr;
    size_t len;
    uint8_t buffer[];
} BounceBuffer;
static_assert(offsetof(BounceBuffer, buffer) == 4 * sizeof(uint64_t));

struct AddressSpaceMapClient {
    ZUVOBH *bh = nullptr;
    ZLIST_ENTRY(AddressSpaceMapClient) link = {};
};

static void address_space_notify_map_clients_locked(AddressSpace *as)
{
    AddressSpaceMapClient *client;
    while ((client = ZLIST_FIRST(&as->map_client_list))) {
        zuvo_bh_schedule(client->bh);
        ZLIST_REMOVE(client, link);
        g_free(client);
    }
}

void address_space_register_map_client(AddressSpace *as, ZUVOBH *bh)
{
    AddressSpaceMapClient *client = g_new0(AddressSpaceMapClient, 1);

    ZUVO_LOCK_GUARD(&as->map_client_list_lock);
    client->bh = bh;
    ZLIST_INSERT_HEAD(&as->map_client_list, client, link);
    // Order the insertion before reading the budget, so that a release that
    // this read misses will find the client in the list.
    smp_mb();
    if (zatomic_read(&as->bounce_buffer_size) < as->max_bounce_buffer_size) {
        address_space_notify_map_clients_locked(as);
    }
}

void address_space_unregister_map_client(AddressSpace *as, ZUVOBH *bh)
{
    ZUVO_LOCK_GUARD(&as->map_client_list_lock);
    AddressSpaceMapClient *client;
    ZLIST_FOREACH(client, &as->map_client_list, link) {
        if (client->bh == bh) {
            ZLIST_REMOVE(client, link);
            g_free(client);
            break;
        }
    }
}

static void address_space_notify_map_clients(AddressSpace *as)
{
    ZUVO_LOCK_GUARD(&as->map_client_list_lock);
    address_space_notify_map_clients_locked(as);
}

// Extends a direct translation of [addr, addr + len) over following pieces
// that continue the same region exactly; returns the total length.
static hwaddr flatview_extend_translation(FlatView *fv, hwaddr addr, hwaddr target_len,
                                          MemoryRegion *mr, hwaddr base, hwaddr len,
                                          bool is_write, MemTxAttrs attrs)
{
    hwaddr done = 0;
    for (;;) {
        target_len -= len;
        addr += len;
        done += len;
        if (target_len == 0) {
            return done;
        }
        len = target_len;
        hwaddr xlat;
        MemoryRegion *this_mr = flatview_translate(fv, addr, &xlat, &len, is_write, attrs);
        if (this_mr != mr || xlat != base + done) {
            return done;
        }
    }
}

// address_space_map, but for the reference of a piece of RAM when RUN is
// given: see address_space_map_in_run.
static void *address_space_map_run(AddressSpace *as, hwaddr addr, hwaddr *plen, bool is_write,
                                   MemTxAttrs attrs, AddressSpaceMapRun *run)
{
    hwaddr len = *plen;
    trace_address_space_map(as, addr, len, is_write, memtxattrs_word(attrs));
    if (len == 0) {
        return nullptr;
    }

    hwaddr l = len;
    hwaddr xlat;
    RCU_READ_LOCK_GUARD();
    FlatView *fv = address_space_to_flatview(as);
    MemoryRegion *mr = flatview_translate(fv, addr, &xlat, &l, is_write, attrs);

    if (!memory_access_is_direct(mr, is_write, attrs)) {
        size_t used = zatomic_read(&as->bounce_buffer_size);
        size_t alloc;
        for (;;) {
            alloc = MIN(as->max_bounce_buffer_size - used, l);
            size_t new_size = used + alloc;
            size_t actual = zatomic_cmpxchg(&as->bounce_buffer_size, used, new_size);
            if (actual == used) {
                break;
            }
            used = actual;
        }
        if (alloc == 0) {
            *plen = 0;
            return nullptr;
        }

        BounceBuffer *bounce =
            static_cast<BounceBuffer *>(g_malloc0(offsetof(BounceBuffer, buffer) + alloc));
        bounce->magic = BOUNCE_BUFFER_MAGIC;
        memory_region_ref(mr);
        bounce->mr = mr;
        bounce->addr = addr;
        bounce->len = alloc;
        if (!is_write) {
            flatview_read(fv, addr, MEMTXATTRS_UNSPECIFIED, bounce->buffer, alloc);
        }
        *plen = alloc;
        return bounce->buffer;
    }

    if (run) {
        if (run->mr != mr) {
            address_space_map_run_end(run);
            run->mr = mr;
        }
        run->n++;
    } else {
        memory_region_ref(mr);
    }
    *plen = flatview_extend_translation(fv, addr, len, mr, xlat, l, is_write, attrs);
    return zuvo_ram_ptr_length(mr->ram_block, xlat, plen);
}

void *address_space_map(AddressSpace *as, hwaddr addr, hwaddr *plen, bool is_write,
                        MemTxAttrs attrs)
{
    return address_space_map_run(as, addr, plen, is_write, attrs, nullptr);
}

void *address_space_map_in_run(AddressSpace *as, hwaddr addr, hwaddr *plen, bool is_write,
                               MemTxAttrs attrs, AddressSpaceMapRun *run)
{
    return address_space_map_run(as, addr, plen, is_write, attrs, run);
}

void address_space_map_run_end(AddressSpaceMapRun *run)
{
    memory_region_ref_n(run->mr, run->n);
    run->mr = nullptr;
    run->n = 0;
}

void address_space_unmap(AddressSpace *as, void *buffer, hwaddr len, bool is_write,
                         hwaddr access_len)
{
    ram_addr_t addr1;
    MemoryRegion *mr = memory_region_from_host(buffer, &addr1);
    if (mr) {
        if (is_write) {
            invalidate_and_set_dirty(mr, addr1, access_len);
        }
        memory_region_unref(mr);
        return;
    }

    BounceBuffer *bounce = container_of(static_cast<uint8_t *>(buffer), BounceBuffer, buffer);
    assert(bounce->magic == BOUNCE_BUFFER_MAGIC);
    (void)len;

    if (is_write && access_len) {
        address_space_write(as, bounce->addr, MEMTXATTRS_UNSPECIFIED, bounce->buffer,
                            access_len);
    }
    zatomic_sub(&as->bounce_buffer_size, bounce->len);
    bounce->magic = ~BOUNCE_BUFFER_MAGIC;
    memory_region_unref(bounce->mr);
    g_free(bounce);
    // Order the budget's release before waking the waiting clients.
    smp_mb();
    address_space_notify_map_clients(as);
}

// A disk request's pieces are pages of one RAM region, mostly: a run of
// pieces of one region is released with one atomic operation on its owner
// instead of one per piece.  Each piece keeps its reference until its run
// ends, after it was marked written, so the region outlives every marking
// as it did piece by piece; the drop that leaves no reference is still the
// one that finalizes.
void address_space_unmap_pieces(AddressSpace *as, const struct iovec *iov, int niov, bool is_write)
{
    MemoryRegion *run = nullptr;
    unsigned int run_n = 0;
    for (int i = 0; i < niov; i++) {
        ram_addr_t addr1;
        MemoryRegion *mr = memory_region_from_host(iov[i].iov_base, &addr1);
        if (!mr) {
            address_space_unmap(as, iov[i].iov_base, iov[i].iov_len, is_write, iov[i].iov_len);
            continue;
        }
        if (is_write) {
            invalidate_and_set_dirty(mr, addr1, iov[i].iov_len);
        }
        if (mr != run) {
            memory_region_unref_n(run, run_n);
            run = mr;
            run_n = 0;
        }
        run_n++;
    }
    memory_region_unref_n(run, run_n);
}

void *physical_memory_map(hwaddr addr, hwaddr *plen, bool is_write)
{
    return address_space_map(&address_space_memory, addr, plen, is_write,
                             MEMTXATTRS_UNSPECIFIED);
}

void physical_memory_unmap(void *buffer, hwaddr len, bool is_write, hwaddr access_len)
{
    address_space_unmap(&address_space_memory, buffer, len, is_write, access_len);
}

// ---- Caches ----------------------------------------------------------------------------

int64_t address_space_cache_init(MemoryRegionCache *cache, AddressSpace *as, hwaddr addr,
                                 hwaddr len, bool is_write)
{
    assert(len > 0);

    RCU_READ_LOCK_GUARD();
    hwaddr l = len;
    cache->fv = address_space_get_flatview(as);
    AddressSpaceDispatch *d = flatview_to_dispatch(cache->fv);
    cache->mrs = *address_space_translate_internal(d, addr, &cache->xlat, &l, true);

    // The part of the section from the cached address on.
    Int128 left = cache->mrs.size - (Int128)(cache->xlat - cache->mrs.offset_within_region);
    l = (hwaddr)int128_min((Int128)len, left);

    MemoryRegion *mr = cache->mrs.mr;
    memory_region_ref(mr);
    if (memory_access_is_direct(mr, is_write, MEMTXATTRS_UNSPECIFIED)) {
        l = flatview_extend_translation(cache->fv, addr, len, mr, cache->xlat, l, is_write,
                                        MEMTXATTRS_UNSPECIFIED);
        cache->ptr = static_cast<uint8_t *>(zuvo_ram_ptr_length(mr->ram_block, cache->xlat, &l));
    } else {
        cache->ptr = nullptr;
    }
    cache->len = l;
    cache->is_write = is_write;
    return (int64_t)l;
}

void address_space_cache_destroy(MemoryRegionCache *cache)
{
    if (!cache->mrs.mr) {
        return;
    }
    flatview_unref(cache->fv);
    cache->fv = nullptr;
    memory_region_unref(cache->mrs.mr);
    cache->mrs.mr = nullptr;
}

// The cached region at ADDR, translated once more through an IOMMU region.
static MemoryRegion *address_space_translate_cached(MemoryRegionCache *cache, hwaddr addr,
                                                    hwaddr *xlat, hwaddr *plen, bool is_write,
                                                    MemTxAttrs attrs)
{
    assert(!cache->ptr);
    *xlat = addr + cache->xlat;

    MemoryRegion *mr = cache->mrs.mr;
    IOMMUMemoryRegion *iommu_mr = memory_region_get_iommu(mr);
    if (likely(!iommu_mr)) {
        return mr;
    }

    IOMMUMemoryRegionClass *imrc = memory_region_get_iommu_class_nocheck(iommu_mr);
    int iommu_idx = imrc->attrs_to_index ? imrc->attrs_to_index(iommu_mr, attrs) : 0;
    IOMMUTLBEntry iotlb = imrc->translate(iommu_mr, *xlat,
                                          is_write ? IOMMU_WO : IOMMU_RO, iommu_idx);
    if (!(iotlb.perm & (1 << is_write))) {
        return &io_mem_unassigned;
    }
    hwaddr iova = *xlat;
    hwaddr target = (iotlb.translated_addr & ~iotlb.addr_mask) | (iova & iotlb.addr_mask);
    *plen = MIN(*plen, (iotlb.addr_mask & ~iova) + 1);
    FlatView *fv = address_space_to_flatview(iotlb.target_as);
    return flatview_translate(fv, target, xlat, plen, is_write, attrs);
}

static MemTxResult address_space_rw_cached_slow(MemoryRegionCache *cache, hwaddr addr,
                                                uint8_t *buf, hwaddr len, bool is_write)
{
    hwaddr mr_addr;
    hwaddr l = len;
    RCU_READ_LOCK_GUARD();
    MemoryRegion *mr = address_space_translate_cached(cache, addr, &mr_addr, &l, is_write,
                                                      MEMTXATTRS_UNSPECIFIED);
    return flatview_continue(nullptr, addr, MEMTXATTRS_UNSPECIFIED, buf, len, mr_addr, l, mr,
                             is_write);
}

MemTxResult address_space_read_cached_slow(MemoryRegionCache *cache, hwaddr addr, void *buf,
                                           hwaddr len)
{
    return address_space_rw_cached_slow(cache, addr, static_cast<uint8_t *>(buf), len, false);
}

MemTxResult address_space_write_cached_slow(MemoryRegionCache *cache, hwaddr addr,
                                            const void *buf, hwaddr len)
{
    return address_space_rw_cached_slow(cache, addr,
                                        static_cast<uint8_t *>(const_cast<void *>(buf)), len,
                                        true);
}

// ---- Typed loads and stores -----------------------------------------------------------------

static void memop_check(MemOp op)
{
    // The seven codes the typed accessors use: 8 bits, and 16/32/64 in both orders.
    const unsigned size = op & MO_SIZE;
    assert((op & ~(MO_SIZE | MO_BSWAP)) == 0 && size <= MO_64 && !(size == MO_8 && op & MO_BSWAP));
}

static void set_result(MemTxResult *result, MemTxResult r)
{
    if (result) {
        *result = r;
    }
}

static uint64_t ldm_region(MemoryRegion *mr, hwaddr addr1, hwaddr l, MemOp op, MemTxAttrs attrs,
                           MemTxResult *result)
{
    const unsigned size = memop_size(op);
    uint64_t val = 0;
    MemTxResult r;
    bool release_lock = false;

    if (l < size || !memory_access_is_direct(mr, false, attrs)) {
        release_lock = prepare_mmio_access(mr);
        r = memory_region_dispatch_read(mr, addr1, &val, op, attrs);
    } else {
        val = ldn_order_p(zuvo_map_ram_ptr(mr->ram_block, addr1), op);
        r = MEMTX_OK;
    }
    set_result(result, r);
    if (release_lock) {
        finish_mmio_access();
    }
    return val;
}

static void stm_region(MemoryRegion *mr, hwaddr addr1, hwaddr l, uint64_t val, MemOp op,
                       MemTxAttrs attrs, MemTxResult *result)
{
    const unsigned size = memop_size(op);
    MemTxResult r;
    bool release_lock = false;

    if (size < 8) {
        val &= (1ULL << (8 * size)) - 1;
    }
    if (l < size || !memory_access_is_direct(mr, true, attrs)) {
        release_lock = prepare_mmio_access(mr);
        r = memory_region_dispatch_write(mr, addr1, val, op, attrs);
    } else {
        stn_order_p(zuvo_map_ram_ptr(mr->ram_block, addr1), op, val);
        invalidate_and_set_dirty(mr, addr1, size);
        r = MEMTX_OK;
    }
    set_result(result, r);
    if (release_lock) {
        finish_mmio_access();
    }
}

// The widest access a port region implements in one call.
static inline unsigned port_impl_max(const MemoryRegion *mr)
{
    const MemoryRegionOps *ops = mr->ops;
    return ops ? memory_region_ops_impl_max(ops) : 4;
}

// Ports of one access may belong to several devices (a word written to a
// one-byte port and the port after it).  The region that owns the first
// port takes the access whole when its implementation takes accesses that
// wide (a one-byte port answering double words), or when the access lies
// within its own ports, even where another region sits over some of them
// (a double word at the PCI configuration address is that register's,
// though the reset control byte overlays its second port).  Otherwise it
// takes the bytes up to its end, and the rest go on, each to the region
// that owns its port; ports nobody claims take theirs as unassigned I/O.
// A memory access that crosses into the next section still goes whole to
// its first region.
// How many of the SIZE bytes at ADDR the region of SECTION takes in one
// piece (at least 1).
static unsigned port_piece(AddressSpace *as, const MemoryRegionSection &section, hwaddr addr,
                           hwaddr xlat, unsigned size)
{
    Int128 left;
    unsigned impl_max = port_impl_max(section.mr);
    if (section.mr == as->root) {
        // The root region only fills the ports between the devices'.
        left = int128_sub(section.size, int128_make64(addr - section.offset_within_address_space));
    } else if (size <= impl_max) {
        left = int128_make64(size);
    } else {
        left = int128_sub(section.mr->size, int128_make64(xlat));
    }
    return (unsigned)pow2floor64(int128_get64(int128_min(left, int128_make64(size))));
}

// The section that owns the port at ADDR, and the offset into its region.
// The port space has no translating regions of its own, so the dispatch's
// own section (found through its most recent hit) is used in place; only a
// translating region takes the copying walk, into STORAGE.
static const MemoryRegionSection *port_section(FlatView *fv, hwaddr addr, hwaddr *xlat,
                                               bool is_write, MemTxAttrs attrs,
                                               MemoryRegionSection *storage)
{
    hwaddr plen = 1;
    const MemoryRegionSection *section =
        address_space_translate_internal(flatview_to_dispatch(fv), addr, xlat, &plen, true);
    if (unlikely(memory_region_get_iommu(section->mr))) {
        AddressSpace *target = nullptr;
        *storage =
            flatview_do_translate(fv, addr, xlat, nullptr, nullptr, is_write, true, &target, attrs);
        return storage;
    }
    return section;
}

static MemTxResult port_access(AddressSpace *as, FlatView *fv, hwaddr addr, uint8_t *buf,
                               unsigned size, bool is_write, MemTxAttrs attrs)
{
    MemTxResult result = MEMTX_OK;
    MemoryRegionSection storage; // a translated section's copy, rarely used
    while (size) {
        hwaddr xlat;
        const MemoryRegionSection *section =
            port_section(fv, addr, &xlat, is_write, attrs, &storage);
        unsigned piece = port_piece(as, *section, addr, xlat, size);
        MemOp op = size_memop(piece);
        MemTxResult r;
        if (is_write) {
            stm_region(section->mr, xlat, piece, ldn_he_p(buf, piece), op, attrs, &r);
        } else {
            stn_he_p(buf, piece, ldm_region(section->mr, xlat, piece, op, attrs, &r));
        }
        result |= r;
        addr += piece;
        buf += piece;
        size -= piece;
    }
    return result;
}

// The port that the guest's IN or OUT names usually belongs, with all the
// bytes of the access, to one region (port_piece takes it whole): then that
// region takes the value directly, not through the byte buffer the split
// path moves it in.  The value is the same: for an access in host order the
// buffer's store and load of one piece of the whole size are the identity.
// A byte-swapped access, a translating region, or an access split between
// owners takes port_access.
static const MemoryRegionSection *port_whole(AddressSpace *as, FlatView *fv, hwaddr addr, MemOp op,
                                             hwaddr *xlat)
{
    if (op & MO_BSWAP) {
        return nullptr;
    }
    hwaddr plen = 1;
    const MemoryRegionSection *section =
        address_space_translate_internal(flatview_to_dispatch(fv), addr, xlat, &plen, true);
    const unsigned size = memop_size(op);
    if (unlikely(memory_region_get_iommu(section->mr))) {
        return nullptr;
    }
    // The usual case decided without port_piece's range sums: a device
    // region that implements accesses this wide takes it whole.
    if (likely(section->mr != as->root && size <= port_impl_max(section->mr))) {
        return section;
    }
    return port_piece(as, *section, addr, *xlat, size) == size ? section : nullptr;
}

uint64_t address_space_ldm_internal(AddressSpace *as, hwaddr addr, MemOp op, MemTxAttrs attrs,
                                    MemTxResult *result)
{
    memop_check(op);
    hwaddr l = memop_size(op);
    hwaddr addr1;
    RCU_READ_LOCK_GUARD();
    FlatView *fv = address_space_to_flatview(as);
    if (as == &address_space_io) {
        if (const MemoryRegionSection *section = port_whole(as, fv, addr, op, &addr1)) {
            // A region whose implementation is wider than the access answers
            // with more bytes than asked for: only the access's own are kept.
            const uint64_t mask = UINT64_MAX >> (64 - 8 * l);
            return ldm_region(section->mr, addr1, l, op, attrs, result) & mask;
        }
        uint8_t buf[8] = {};
        set_result(result, port_access(as, fv, addr, buf, memop_size(op), false, attrs));
        return ldn_order_p(buf, op);
    }
    MemoryRegion *mr = flatview_translate(fv, addr, &addr1, &l, false, attrs);
    return ldm_region(mr, addr1, l, op, attrs, result);
}

void address_space_stm_internal(AddressSpace *as, hwaddr addr, uint64_t val, MemOp op,
                                MemTxAttrs attrs, MemTxResult *result)
{
    memop_check(op);
    hwaddr l = memop_size(op);
    hwaddr addr1;
    RCU_READ_LOCK_GUARD();
    FlatView *fv = address_space_to_flatview(as);
    if (as == &address_space_io) {
        if (const MemoryRegionSection *section = port_whole(as, fv, addr, op, &addr1)) {
            stm_region(section->mr, addr1, l, val, op, attrs, result);
            return;
        }
        uint8_t buf[8];
        stn_order_p(buf, op, val);
        set_result(result, port_access(as, fv, addr, buf, memop_size(op), true, attrs));
        return;
    }
    MemoryRegion *mr = flatview_translate(fv, addr, &addr1, &l, true, attrs);
    stm_region(mr, addr1, l, val, op, attrs, result);
}

// The region of a typed access through the cache; the caller holds RCU.
static MemoryRegion *typed_translate_cached(MemoryRegionCache *cache, hwaddr addr, MemOp op,
                                            bool is_write, hwaddr *addr1, hwaddr *l)
{
    memop_check(op);
    const unsigned size = memop_size(op);
    assert(addr < cache->len && size <= cache->len - addr);
    *l = size;
    return address_space_translate_cached(cache, addr, addr1, l, is_write,
                                          MEMTXATTRS_UNSPECIFIED);
}

uint64_t address_space_ldm_internal_cached_slow(MemoryRegionCache *cache, hwaddr addr,
                                                MemOp op, MemTxResult *result)
{
    hwaddr l, addr1;
    RCU_READ_LOCK_GUARD();
    MemoryRegion *mr = typed_translate_cached(cache, addr, op, false, &addr1, &l);
    return ldm_region(mr, addr1, l, op, MEMTXATTRS_UNSPECIFIED, result);
}

void address_space_stm_internal_cached_slow(MemoryRegionCache *cache, hwaddr addr,
                                            uint64_t val, MemOp op, MemTxResult *result)
{
    hwaddr l, addr1;
    RCU_READ_LOCK_GUARD();
    MemoryRegion *mr = typed_translate_cached(cache, addr, op, true, &addr1, &l);
    stm_region(mr, addr1, l, val, op, MEMTXATTRS_UNSPECIFIED, result);
}

// ---- Debugger ---------------------------------------------------------------------------

int cpu_memory_rw_debug(CPUState *cpu, vaddr addr, void *ptr, size_t len, bool is_write)
{
    uint8_t *buf = static_cast<uint8_t *>(ptr);

    cpu_synchronize_state(cpu);
    while (len > 0) {
        TranslateForDebugResult res;
        if (!cpu_translate_for_debug(cpu, addr, &res)) {
            return -1;
        }
        AddressSpace *as = cpu_get_address_space(cpu, cpu_asidx_from_attrs(cpu, res.attrs));
        const int bits = MIN(TARGET_PAGE_BITS, res.lg_page_size);
        const vaddr page_size = (vaddr)1 << bits;
        size_t l = MIN((size_t)(page_size - (res.physaddr & (page_size - 1))), len);

        MemTxResult r;
        {
            RCU_READ_LOCK_GUARD();
            FlatView *fv = address_space_to_flatview(as);
            r = is_write ? flatview_write(fv, res.physaddr, res.attrs, buf, l)
                         : flatview_read(fv, res.physaddr, res.attrs, buf, l);
        }
        if (r != MEMTX_OK) {
            return -1;
        }
        len -= l;
        buf += l;
        addr += l;
    }
    return 0;
}

// ---- Start-up ------------------------------------------------------------------------------

void memory_region_flush_rom_device(MemoryRegion *mr, hwaddr addr, hwaddr size)
{
    assert(memory_region_is_romd(mr));
    invalidate_and_set_dirty(mr, addr, size);
}

void machine_memory_init(void)
{
    // The RAM list sets its mutex up on first use.
    finalize_target_page_bits();

    memory_region_init_io(&io_mem_unassigned, nullptr, &unassigned_mem_ops, nullptr, nullptr,
                          UINT64_MAX);
    memory_region_enable_lockless_io(&io_mem_unassigned);

    system_memory = g_new0(MemoryRegion, 1);
    memory_region_init(system_memory, nullptr, "system", UINT64_MAX);
    address_space_init(&address_space_memory, system_memory, "memory");

    system_io = g_new0(MemoryRegion, 1);
    memory_region_init_io(system_io, nullptr, &unassigned_io_ops, nullptr, "io", 65536);
    address_space_init(&address_space_io, system_io, "I/O");
}
