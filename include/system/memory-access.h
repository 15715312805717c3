// Guest memory access outside translated code: byte-buffer reads and writes
// through an address space, zero-copy mapping with a bounded bounce buffer,
// translation caches, typed loads and stores, the debugger path, and the
// creation of the system address spaces.
#pragma once

#include "util/osdep.h"
#include "util/aio.h"
#include "system/memory.h"
#include "system/address-spaces.h"
#include "system/ram_addr.h"

typedef struct CPUState CPUState;
#include "exec/vaddr.h"

// A translation of a guest range kept for repeated access.  A
// zero-initialised cache may be destroyed.
typedef struct MemoryRegionCache {
    uint8_t *ptr = nullptr;  // null: accesses take the slow path
    hwaddr xlat = 0;
    hwaddr len = 0;
    FlatView *fv = nullptr;
    MemoryRegionSection mrs = {};
    bool is_write = false;
} MemoryRegionCache;

#define MEMORY_REGION_CACHE_INVALID ((MemoryRegionCache){})

// ---- Byte buffers -----------------------------------------------------------------

MemTxResult address_space_read_full(AddressSpace *as, hwaddr addr, MemTxAttrs attrs, void *buf,
                                    hwaddr len);
static inline MemTxResult address_space_read(AddressSpace *as, hwaddr addr, MemTxAttrs attrs,
                                             void *buf, hwaddr len)
{
    return address_space_read_full(as, addr, attrs, buf, len);
}
MemTxResult address_space_write(AddressSpace *as, hwaddr addr, MemTxAttrs attrs,
                                const void *buf, hwaddr len);
MemTxResult address_space_rw(AddressSpace *as, hwaddr addr, MemTxAttrs attrs, void *buf,
                             hwaddr len, bool is_write);
MemTxResult address_space_set(AddressSpace *as, hwaddr addr, uint8_t c, hwaddr len,
                              MemTxAttrs attrs);
MemTxResult address_space_write_rom(AddressSpace *as, hwaddr addr, MemTxAttrs attrs,
                                    const void *buf, hwaddr len);
void physical_memory_read(hwaddr addr, void *buf, hwaddr len);
void physical_memory_write(hwaddr addr, const void *buf, hwaddr len);
MemTxResult flatview_read_continue(FlatView *fv, hwaddr addr, MemTxAttrs attrs, void *buf,
                                   hwaddr len, hwaddr mr_addr, hwaddr l, MemoryRegion *mr);

// ---- Checks ---------------------------------------------------------------------------

bool address_space_access_valid(AddressSpace *as, hwaddr addr, hwaddr len, bool is_write,
                                MemTxAttrs attrs);
bool address_space_is_io(AddressSpace *as, hwaddr addr);

// ---- Mapping -------------------------------------------------------------------------

void *address_space_map(AddressSpace *as, hwaddr addr, hwaddr *plen, bool is_write,
                        MemTxAttrs attrs);
void address_space_unmap(AddressSpace *as, void *buffer, hwaddr len, bool is_write,
                         hwaddr access_len);
// The region references of a run of pieces of RAM mapped by
// address_space_map_in_run and not yet taken: all of one region.
struct AddressSpaceMapRun {
    MemoryRegion *mr = nullptr;
    unsigned int n = 0;
};
// address_space_map for a caller that maps many pieces inside its own RCU
// section: a piece of RAM's region reference is counted in RUN and taken
// with the others of its region in one addition, when a piece of another
// region is mapped or at address_space_map_run_end, which the caller calls
// before its RCU section ends and before it unmaps any piece.  Until then
// the memory map the section reads holds the region.
void *address_space_map_in_run(AddressSpace *as, hwaddr addr, hwaddr *plen, bool is_write,
                               MemTxAttrs attrs, AddressSpaceMapRun *run);
void address_space_map_run_end(AddressSpaceMapRun *run);
// Unmaps the NIOV pieces of IOV, each wholly accessed, as
// address_space_unmap does each one; pieces of one region in a row drop
// their region references in one subtraction.
void address_space_unmap_pieces(AddressSpace *as, const struct iovec *iov, int niov, bool is_write);
void *physical_memory_map(hwaddr addr, hwaddr *plen, bool is_write);
void physical_memory_unmap(void *buffer, hwaddr len, bool is_write, hwaddr access_len);
void address_space_register_map_client(AddressSpace *as, ZUVOBH *bh);
void address_space_unregister_map_client(AddressSpace *as, ZUVOBH *bh);

// ---- Caches ----------------------------------------------------------------------------

int64_t address_space_cache_init(MemoryRegionCache *cache, AddressSpace *as, hwaddr addr,
                                 hwaddr len, bool is_write);
// Marks ACCESS_LEN bytes at ADDR of a writable cache written (nothing for
// a cache without a host pointer: its writes took the slow path, which
// marks them).  Inline: every ring store of a device ends here.
static inline __attribute__((always_inline)) void
address_space_cache_invalidate(MemoryRegionCache *cache, hwaddr addr, hwaddr access_len)
{
    assert(cache->is_write);
    if (likely(cache->ptr)) {
        invalidate_and_set_dirty(cache->mrs.mr, addr + cache->xlat, access_len);
    }
}
void address_space_cache_destroy(MemoryRegionCache *cache);
MemTxResult address_space_read_cached_slow(MemoryRegionCache *cache, hwaddr addr, void *buf,
                                           hwaddr len);
MemTxResult address_space_write_cached_slow(MemoryRegionCache *cache, hwaddr addr,
                                            const void *buf, hwaddr len);

static inline MemTxResult address_space_read_cached(MemoryRegionCache *cache, hwaddr addr,
                                                    void *buf, hwaddr len)
{
    assert(addr < cache->len && len <= cache->len - addr);
    if (likely(cache->ptr)) {
        memcpy(buf, cache->ptr + addr, len);
        return MEMTX_OK;
    }
    return address_space_read_cached_slow(cache, addr, buf, len);
}

static inline MemTxResult address_space_write_cached(MemoryRegionCache *cache, hwaddr addr,
                                                     const void *buf, hwaddr len)
{
    assert(addr < cache->len && len <= cache->len - addr);
    if (likely(cache->ptr)) {
        memcpy(cache->ptr + addr, buf, len);
        return MEMTX_OK;
    }
    return address_space_write_cached_slow(cache, addr, buf, len);
}

// ---- Typed loads and stores -------------------------------------------------------------

uint64_t address_space_ldm_internal(AddressSpace *as, hwaddr addr, MemOp op, MemTxAttrs attrs,
                                    MemTxResult *result);
void address_space_stm_internal(AddressSpace *as, hwaddr addr, uint64_t val, MemOp op,
                                MemTxAttrs attrs, MemTxResult *result);
uint64_t address_space_ldm_internal_cached_slow(MemoryRegionCache *cache, hwaddr addr,
                                                MemOp op, MemTxResult *result);
void address_space_stm_internal_cached_slow(MemoryRegionCache *cache, hwaddr addr,
                                            uint64_t val, MemOp op, MemTxResult *result);

// The twenty typed accessors, uncached and cached (slow path and inline).
#define ZUVO_MEMACC_LD(NAME, OP, TYPE)                                                       \
    static inline TYPE address_space_##NAME(AddressSpace *as, hwaddr addr, MemTxAttrs attrs, \
                                            MemTxResult *result)                             \
    {                                                                                        \
        return (TYPE)address_space_ldm_internal(as, addr, OP, attrs, result);                \
    }                                                                                        \
    static inline TYPE address_space_##NAME##_cached_slow(MemoryRegionCache *cache,          \
                                                          hwaddr addr, MemTxResult *result)  \
    {                                                                                        \
        return (TYPE)address_space_ldm_internal_cached_slow(cache, addr, OP, result);        \
    }
#define ZUVO_MEMACC_ST(NAME, OP, TYPE)                                                        \
    static inline void address_space_##NAME(AddressSpace *as, hwaddr addr, TYPE val,          \
                                            MemTxAttrs attrs, MemTxResult *result)            \
    {                                                                                         \
        address_space_stm_internal(as, addr, val, OP, attrs, result);                         \
    }                                                                                         \
    static inline void address_space_##NAME##_cached_slow(MemoryRegionCache *cache,           \
                                                          hwaddr addr, TYPE val,              \
                                                          MemTxResult *result)                \
    {                                                                                         \
        address_space_stm_internal_cached_slow(cache, addr, val, OP, result);                 \
    }

// Target order: little-endian for the x86 guest, asked at run time.
static inline MemOp memacc_target_order(MemOp size)
{
    return (MemOp)(size | (target_big_endian() ? MO_BE : MO_LE));
}

ZUVO_MEMACC_LD(ldub, MO_8, uint8_t)
ZUVO_MEMACC_LD(lduw, memacc_target_order(MO_16), uint16_t)
ZUVO_MEMACC_LD(ldl, memacc_target_order(MO_32), uint32_t)
ZUVO_MEMACC_LD(ldq, memacc_target_order(MO_64), uint64_t)
ZUVO_MEMACC_LD(lduw_le, MO_LEUW, uint16_t)
ZUVO_MEMACC_LD(ldl_le, MO_LEUL, uint32_t)
ZUVO_MEMACC_LD(ldq_le, MO_LEUQ, uint64_t)
ZUVO_MEMACC_LD(lduw_be, MO_BEUW, uint16_t)
ZUVO_MEMACC_LD(ldl_be, MO_BEUL, uint32_t)
ZUVO_MEMACC_LD(ldq_be, MO_BEUQ, uint64_t)
ZUVO_MEMACC_ST(stb, MO_8, uint8_t)
ZUVO_MEMACC_ST(stw, memacc_target_order(MO_16), uint16_t)
ZUVO_MEMACC_ST(stl, memacc_target_order(MO_32), uint32_t)
ZUVO_MEMACC_ST(stq, memacc_target_order(MO_64), uint64_t)
ZUVO_MEMACC_ST(stw_le, MO_LEUW, uint16_t)
ZUVO_MEMACC_ST(stl_le, MO_LEUL, uint32_t)
ZUVO_MEMACC_ST(stq_le, MO_LEUQ, uint64_t)
ZUVO_MEMACC_ST(stw_be, MO_BEUW, uint16_t)
ZUVO_MEMACC_ST(stl_be, MO_BEUL, uint32_t)
ZUVO_MEMACC_ST(stq_be, MO_BEUQ, uint64_t)
#undef ZUVO_MEMACC_LD
#undef ZUVO_MEMACC_ST

// Physical-memory shorthands on system memory with unspecified attributes.
static inline uint32_t ldl_le_phys(AddressSpace *as, hwaddr addr)
{
    return address_space_ldl_le(as, addr, MEMTXATTRS_UNSPECIFIED, nullptr);
}
static inline uint64_t ldq_le_phys(AddressSpace *as, hwaddr addr)
{
    return address_space_ldq_le(as, addr, MEMTXATTRS_UNSPECIFIED, nullptr);
}
static inline uint32_t lduw_le_phys(AddressSpace *as, hwaddr addr)
{
    return address_space_lduw_le(as, addr, MEMTXATTRS_UNSPECIFIED, nullptr);
}
static inline uint32_t ldub_phys(AddressSpace *as, hwaddr addr)
{
    return address_space_ldub(as, addr, MEMTXATTRS_UNSPECIFIED, nullptr);
}
static inline void stl_le_phys(AddressSpace *as, hwaddr addr, uint32_t val)
{
    address_space_stl_le(as, addr, val, MEMTXATTRS_UNSPECIFIED, nullptr);
}
static inline void stq_le_phys(AddressSpace *as, hwaddr addr, uint64_t val)
{
    address_space_stq_le(as, addr, val, MEMTXATTRS_UNSPECIFIED, nullptr);
}
static inline void stw_le_phys(AddressSpace *as, hwaddr addr, uint32_t val)
{
    address_space_stw_le(as, addr, (uint16_t)val, MEMTXATTRS_UNSPECIFIED, nullptr);
}
static inline void stb_phys(AddressSpace *as, hwaddr addr, uint32_t val)
{
    address_space_stb(as, addr, (uint8_t)val, MEMTXATTRS_UNSPECIFIED, nullptr);
}

// ---- Debugger -----------------------------------------------------------------------------

int cpu_memory_rw_debug(CPUState *cpu, vaddr addr, void *ptr, size_t len, bool is_write);

// ---- Start-up and helpers -------------------------------------------------------------------

void machine_memory_init(void);
void memory_region_flush_rom_device(MemoryRegion *mr, hwaddr addr, hwaddr size);
int memory_access_size(MemoryRegion *mr, unsigned l, hwaddr addr);
// Takes the BZL for a device access of MR unless it is held or MR needs
// none; true when the caller must end the access with finish_mmio_access.
[[nodiscard]] bool prepare_mmio_access(MemoryRegion *mr);
// For a path that took the BZL for a device access itself.
void begin_mmio_access(void);
// Ends the access: completes what it finished on the spot, releases the BZL.
void finish_mmio_access(void);
void zuvo_ram_move(void *dst, const void *src, size_t len);
void address_space_flush_icache_range(AddressSpace *as, hwaddr addr, hwaddr len);
