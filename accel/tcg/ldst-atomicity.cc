// Guest RAM accesses of one page with the atomicity their MemOp asks for,
// built from host accesses that are atomic by construction (aligned loads
// and stores, 16-byte vector accesses where the host makes them atomic,
// compare-and-swap merges into the aligned word that holds the bytes),
// and the device pieces of the slow path.
#include "accel/tcg/ldst-atomicity.h"

#include "accel/tcg/atomic-core.h"
#include <immintrin.h>

#include "system/bzl.h"
#include "system/memory.h"
#include "system/memory-access.h"
#include "util/cpuinfo.h"
#include "util/perf-stat.h"

typedef unsigned __int128 u128;

// ---- Host primitives ---------------------------------------------------------------------

template <typename T> static inline T load_aligned(const void *p)
{
    return __atomic_load_n((const T *)p, __ATOMIC_RELAXED);
}

template <typename T> static inline void store_aligned(void *p, T v)
{
    __atomic_store_n((T *)p, v, __ATOMIC_RELAXED);
}

template <typename T> static inline T load_plain(const void *p)
{
    T v;
    memcpy(&v, p, sizeof(T));
    return v;
}

template <typename T> static inline void store_plain(void *p, T v)
{
    memcpy(p, &v, sizeof(T));
}

static inline bool have_atomic16(void)
{
    return cpuinfo & CPUINFO_ATOMIC_VMOVDQA;
}

static inline u128 vec_u128(__m128i v)
{
    return ((u128)(uint64_t)_mm_extract_epi64(v, 1) << 64) | (uint64_t)_mm_cvtsi128_si64(v);
}

// One 16-byte vector load (inline so that no instrumented access sees it).
static inline u128 vec_load16(const void *p, bool aligned)
{
    __m128i v;
    if (aligned) {
        asm volatile("vmovdqa %1, %0" : "=x"(v) : "m"(*(const __m128i *)p));
    } else {
        asm volatile("vmovdqu %1, %0" : "=x"(v) : "m"(*(const __m128i *)p));
    }
    return vec_u128(v);
}

static inline void vec_store16(void *p, u128 val)
{
    __m128i v = _mm_set_epi64x((int64_t)(val >> 64), (int64_t)val);
    asm volatile("vmovdqa %1, %0" : "=m"(*(__m128i *)p) : "x"(v));
}

static inline u128 cas16(void *p, u128 expect, u128 desired)
{
    return atomic_core::cas<u128>((u128 *)p, expect, desired);
}

Int128 atomic16_read(const void *pv)
{
    assert(((uintptr_t)pv & 15) == 0 && "atomic16_read");
    if (have_atomic16()) {
        return (Int128)vec_load16(pv, true);
    }
    return (Int128)cas16((void *)pv, 0, 0);
}

// Replaces the bits of MASK in the aligned word at P by those of BITS.
template <typename T> static void cas_merge(void *p, T mask, T bits)
{
    if constexpr (sizeof(T) == 16) {
        u128 old = ((u128)__atomic_load_n((uint64_t *)p + 1, __ATOMIC_RELAXED) << 64) |
                   __atomic_load_n((uint64_t *)p, __ATOMIC_RELAXED);
        for (;;) {
            u128 seen = cas16(p, old, (old & ~mask) | (bits & mask));
            if (seen == old) {
                return;
            }
            old = seen;
        }
    } else {
        T old = __atomic_load_n((T *)p, __ATOMIC_RELAXED);
        while (!__atomic_compare_exchange_n((T *)p, &old, (T)((old & ~mask) | (bits & mask)), true,
                                            __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
        }
    }
}

// Merges the SIZE bytes of VAL (host order) at P into the aligned T word
// that holds them.
template <typename T> static void merge_into(void *p, int size, u128 val)
{
    uintptr_t base = (uintptr_t)p & -(uintptr_t)sizeof(T);
    int sh = 8 * (int)((uintptr_t)p - base);
    T m = (T)((size == 16 ? ~(u128)0 : (((u128)1 << (8 * size)) - 1)) << sh);
    assert((uintptr_t)p + size <= base + sizeof(T) && "merge_into");
    cas_merge<T>((void *)base, m, (T)(val << sh));
}

// ---- Required atomicity ------------------------------------------------------------------

int memop_required_atomicity(uintptr_t p, MemOp memop, bool parallel)
{
    int size = memop & MO_SIZE;
    int half = size ? size - 1 : 0;
    int atom;

    switch (memop & MO_ATOM_MASK) {
    case MO_ATOM_IFALIGN:
        atom = (p & ((1u << size) - 1)) == 0 ? size : 0;
        break;
    case MO_ATOM_IFALIGN_PAIR:
        atom = (p & ((1u << half) - 1)) == 0 ? half : 0;
        break;
    case MO_ATOM_WITHIN16:
        atom = (p & 15) + (1u << size) <= 16 ? size : 0;
        break;
    case MO_ATOM_WITHIN16_PAIR:
        if ((p & 15) + (1u << size) <= 16) {
            atom = size;
        } else if ((p & 15) + (1u << half) == 16) {
            atom = half;
        } else {
            atom = -half;
        }
        break;
    case MO_ATOM_SUBALIGN:
        atom = MIN(size, (int)__builtin_ctz((uint32_t)p | (1u << 31)));
        break;
    case MO_ATOM_NONE:
        atom = 0;
        break;
    default:
        assert(!"required_atomicity: a valid atomicity field");
        __builtin_unreachable();
    }
    return parallel ? atom : 0;
}

// ---- Loads -----------------------------------------------------------------------------

// N bytes at offset O of a 16-byte window, the window read atomically.
static inline uint64_t extract_window(u128 w, int o, int n)
{
    u128 v = w >> (8 * o);
    return n == 8 ? (uint64_t)v : (uint64_t)v & ((1ull << (8 * n)) - 1);
}

// The vector window loads: more than 8 bytes left in the page (N = 2, 4)
// or any 8-byte access, when the host makes aligned vector loads atomic.
static bool window_load(const void *pv, int n, uint64_t *out)
{
    uintptr_t p = (uintptr_t)pv;
    if (!have_atomic16() || (n < 8 && (p | 0xfff) - p < 8)) {
        return false;
    }
    uintptr_t w = p & ~(uintptr_t)7;
    bool aligned = !(p & 8) && !(cpuinfo & CPUINFO_ATOMIC_VMOVDQU);
    *out = extract_window(vec_load16((const void *)w, aligned), (int)(p & 7), n);
    return true;
}

uint16_t load_atom_2(const void *pv, int atom)
{
    uintptr_t p = (uintptr_t)pv;
    uint64_t v;
    if (!(p & 1)) {
        return load_aligned<uint16_t>(pv);
    }
    if (window_load(pv, 2, &v)) {
        return (uint16_t)v;
    }
    switch (atom) {
    case 0:
        return load_plain<uint16_t>(pv);
    case 1:
        if ((p & 15) == 7) {
            return (uint16_t)extract_window((u128)atomic16_read((void *)(p & ~7)), 7, 2);
        }
        return (uint16_t)(load_aligned<uint64_t>((void *)(p & ~7)) >> (8 * (p & 7)));
    default:
        assert(!"load_atom_2");
        __builtin_unreachable();
    }
}

uint32_t load_atom_4(const void *pv, int atom)
{
    uintptr_t p = (uintptr_t)pv;
    uint64_t v;
    if (!(p & 3)) {
        return load_aligned<uint32_t>(pv);
    }
    if (window_load(pv, 4, &v)) {
        return (uint32_t)v;
    }
    switch (atom) {
    case 0:
    case 1:
    case -1: {
        uintptr_t a = p & ~3;
        int sh = 8 * (int)(p & 3);
        uint64_t lo = load_aligned<uint32_t>((void *)a),
                 hi = load_aligned<uint32_t>((void *)(a + 4));
        return (uint32_t)(((hi << 32) | lo) >> sh);
    }
    case 2:
        if (p & 4) {
            return (uint32_t)extract_window((u128)atomic16_read((void *)(p & ~7)), (int)(p & 7), 4);
        }
        return (uint32_t)(load_aligned<uint64_t>((void *)(p & ~7)) >> (8 * (p & 7)));
    default:
        assert(!"load_atom_4");
        __builtin_unreachable();
    }
}

uint64_t load_atom_8(const void *pv, int atom)
{
    uintptr_t p = (uintptr_t)pv;
    uint64_t v;
    if (!(p & 7)) {
        return load_aligned<uint64_t>(pv);
    }
    if (window_load(pv, 8, &v)) {
        return v;
    }
    if (atom == 3) {
        return extract_window((u128)atomic16_read((void *)(p & ~7)), (int)(p & 7), 8);
    }
    uintptr_t a = p & ~7;
    u128 w =
        ((u128)load_aligned<uint64_t>((void *)(a + 8)) << 64) | load_aligned<uint64_t>((void *)a);
    return (uint64_t)(w >> (8 * (p & 7)));
}

// Eight bytes at P from aligned pieces of 2^LG bytes (LG 1 or 2), each
// read atomically.
static uint64_t load_pieces8(uintptr_t p, int lg)
{
    uint64_t v = 0;
    for (int i = 0; i < 8; i += 1 << lg) {
        uint64_t piece = lg == 1 ? load_aligned<uint16_t>((void *)(p + i))
                                 : load_aligned<uint32_t>((void *)(p + i));
        v |= piece << (8 * i);
    }
    return v;
}

// Eight bytes at P (crossing an 8-byte boundary) from the two aligned words.
static uint64_t load_two_words8(uintptr_t p)
{
    uintptr_t a = p & ~7;
    u128 w =
        ((u128)load_aligned<uint64_t>((void *)(a + 8)) << 64) | load_aligned<uint64_t>((void *)a);
    return (uint64_t)(w >> (8 * (p & 7)));
}

Int128 load_atom_16(const void *pv, int atom)
{
    uintptr_t p = (uintptr_t)pv;
    if (!(p & 15) && have_atomic16()) {
        return (Int128)vec_load16(pv, true);
    }
    uint64_t lo, hi;
    switch (atom) {
    case 0:
    case 3:
        lo = load_plain<uint64_t>(pv);
        hi = load_plain<uint64_t>((const char *)pv + 8);
        break;
    case 1:
    case 2:
        lo = load_pieces8(p, atom);
        hi = load_pieces8(p + 8, atom);
        break;
    case -3:
        lo = load_two_words8(p);
        hi = load_two_words8(p + 8);
        break;
    case 4:
        return atomic16_read(pv);
    default:
        assert(!"load_atom_16");
        __builtin_unreachable();
    }
    return int128_make128(lo, hi);
}

// ---- Stores ----------------------------------------------------------------------------

static void store_bytes(void *pv, int size, uint64_t val)
{
    for (int i = 0; i < size; i++) {
        store_aligned<uint8_t>((char *)pv + i, (uint8_t)(val >> (8 * i)));
    }
}

void store_atom_2(void *pv, uint16_t val, int atom)
{
    uintptr_t p = (uintptr_t)pv;
    if (!(p & 1)) {
        store_aligned<uint16_t>(pv, val);
        return;
    }
    switch (atom) {
    case 0:
        store_plain<uint16_t>(pv, val);
        return;
    case 1:
        if ((p & 3) == 1) {
            merge_into<uint32_t>(pv, 2, val);
        } else if ((p & 7) == 3) {
            merge_into<uint64_t>(pv, 2, val);
        } else if ((p & 15) == 7) {
            merge_into<u128>(pv, 2, val);
        } else {
            assert(!"store_atom_2");
        }
        return;
    default:
        assert(!"store_atom_2");
    }
}

void store_atom_4(void *pv, uint32_t val, int atom)
{
    uintptr_t p = (uintptr_t)pv;
    if (!(p & 3)) {
        store_aligned<uint32_t>(pv, val);
        return;
    }
    switch (atom) {
    case 0:
        store_plain<uint32_t>(pv, val);
        return;
    case 1:
        store_aligned<uint16_t>(pv, (uint16_t)val);
        store_aligned<uint16_t>((char *)pv + 2, (uint16_t)(val >> 16));
        return;
    case 2:
        if (p & 4) {
            merge_into<u128>(pv, 4, val);
        } else {
            merge_into<uint64_t>(pv, 4, val);
        }
        return;
    case -1:
        if ((p & 3) == 1) {
            merge_into<uint32_t>(pv, 3, val);
            store_aligned<uint8_t>((char *)pv + 3, (uint8_t)(val >> 24));
        } else if ((p & 3) == 3) {
            store_aligned<uint8_t>(pv, (uint8_t)val);
            merge_into<uint32_t>((char *)pv + 1, 3, val >> 8);
        } else {
            assert(!"store_atom_4");
        }
        return;
    default:
        assert(!"store_atom_4");
    }
}

void store_atom_8(void *pv, uint64_t val, int atom)
{
    uintptr_t p = (uintptr_t)pv;
    int o = (int)(p & 7);
    if (!o) {
        store_aligned<uint64_t>(pv, val);
        return;
    }
    switch (atom) {
    case 0:
        store_plain<uint64_t>(pv, val);
        return;
    case 1:
        for (int i = 0; i < 8; i += 2) {
            store_aligned<uint16_t>((char *)pv + i, (uint16_t)(val >> (8 * i)));
        }
        return;
    case 2:
        store_aligned<uint32_t>(pv, (uint32_t)val);
        store_aligned<uint32_t>((char *)pv + 4, (uint32_t)(val >> 32));
        return;
    case 3:
        merge_into<u128>(pv, 8, val);
        return;
    case -2:
        if (o <= 3) {
            merge_into<uint64_t>(pv, 8 - o, val);
            store_bytes((char *)pv + 8 - o, o, val >> (8 * (8 - o)));
        } else if (o >= 5) {
            store_bytes(pv, 8 - o, val);
            merge_into<uint64_t>((char *)pv + 8 - o, o, val >> (8 * (8 - o)));
        } else {
            assert(!"store_atom_8");
        }
        return;
    default:
        assert(!"store_atom_8");
    }
}

bool store_atom_16(void *pv, Int128 val, int atom)
{
    uintptr_t p = (uintptr_t)pv;
    u128 v = (u128)val;
    if (!(p & 15)) {
        if (have_atomic16()) {
            vec_store16(pv, v);
        } else {
            cas_merge<u128>(pv, ~(u128)0, v);
        }
        return true;
    }
    switch (atom) {
    case 0:
        store_plain<u128>(pv, v);
        return true;
    case 1:
    case 2:
    case 3:
        for (int i = 0; i < 16; i += 1 << atom) {
            uint64_t piece = (uint64_t)(v >> (8 * i));
            if (atom == 1) {
                store_aligned<uint16_t>((char *)pv + i, (uint16_t)piece);
            } else if (atom == 2) {
                store_aligned<uint32_t>((char *)pv + i, (uint32_t)piece);
            } else {
                store_aligned<uint64_t>((char *)pv + i, piece);
            }
        }
        return true;
    case -3: {
        // The half inside one aligned 16-byte block is merged whole.
        int o = (int)(p & 15);
        if (o < 8) {
            merge_into<u128>(pv, 8, (uint64_t)v);
            store_bytes((char *)pv + 8, 8, (uint64_t)(v >> 64));
        } else {
            store_bytes(pv, 8, (uint64_t)v);
            merge_into<u128>((char *)pv + 8, 8, (uint64_t)(v >> 64));
        }
        return true;
    }
    case 4:
        return false;
    default:
        assert(!"store_atom_16");
        return false;
    }
}

// ---- Parts of page-crossing accesses -----------------------------------------------------

uint64_t do_ld_bytes_beN(const void *pv, uint64_t ret_be, int size)
{
    for (int i = 0; i < size; i++) {
        ret_be = (ret_be << 8) | load_aligned<uint8_t>((const char *)pv + i);
    }
    return ret_be;
}

uint64_t do_ld_parts_beN(const void *pv, uint64_t ret_be, int size)
{
    uintptr_t p = (uintptr_t)pv;
    while (size > 0) {
        int n;
        uint64_t x;
        switch ((size | p) & 7) {
        case 0:
        case 4:
            n = 4;
            x = __builtin_bswap32(load_aligned<uint32_t>((void *)p));
            break;
        case 2:
        case 6:
            n = 2;
            x = __builtin_bswap16(load_aligned<uint16_t>((void *)p));
            break;
        default:
            n = 1;
            x = load_aligned<uint8_t>((void *)p);
            break;
        }
        ret_be = (ret_be << (8 * n)) | x;
        p += n;
        size -= n;
    }
    return ret_be;
}

uint64_t do_ld_whole_be8(const void *pv, uint64_t ret_be, int size)
{
    uintptr_t p = (uintptr_t)pv;
    int o = (int)(p & 7);
    assert(o + size <= 8 && "do_ld_whole_be8");
    uint64_t x = __builtin_bswap64(load_aligned<uint64_t>((void *)(p & ~7)));
    x = (x << (8 * o)) >> (64 - 8 * size);
    return size == 8 ? x : (ret_be << (8 * size)) | x;
}

Int128 do_ld_whole_be16(const void *pv, Int128 ret_be, int size)
{
    uintptr_t p = (uintptr_t)pv;
    int o = (int)(p & 15);
    assert(o + size <= 16 && size > 8 && "do_ld_whole_be16");
    u128 x = (u128)atomic16_read((void *)(p & ~15));
    // Big-endian: byte 0 of the block most significant.
    x = ((u128)__builtin_bswap64((uint64_t)x) << 64) | __builtin_bswap64((uint64_t)(x >> 64));
    x = (x << (8 * o)) >> (128 - 8 * size);
    return (Int128)(size == 16 ? x : ((u128)ret_be << (8 * size)) | x);
}

uint64_t store_bytes_leN(void *pv, int size, uint64_t val_le)
{
    store_bytes(pv, size, val_le);
    return size >= 8 ? 0 : val_le >> (8 * size);
}

uint64_t store_parts_leN(void *pv, int size, uint64_t val_le)
{
    uintptr_t p = (uintptr_t)pv;
    while (size > 0) {
        int n;
        switch ((size | p) & 7) {
        case 0:
        case 4:
            n = 4;
            store_aligned<uint32_t>((void *)p, (uint32_t)val_le);
            break;
        case 2:
        case 6:
            n = 2;
            store_aligned<uint16_t>((void *)p, (uint16_t)val_le);
            break;
        default:
            n = 1;
            store_aligned<uint8_t>((void *)p, (uint8_t)val_le);
            break;
        }
        val_le = n >= 8 ? 0 : val_le >> (8 * n);
        p += n;
        size -= n;
    }
    return val_le;
}

uint64_t store_whole_le8(void *pv, int size, uint64_t val_le)
{
    merge_into<uint64_t>(pv, size, val_le);
    return size >= 8 ? 0 : val_le >> (8 * size);
}

uint64_t store_whole_le16(void *pv, int size, Int128 val_le)
{
    merge_into<u128>(pv, size, (u128)val_le);
    return size >= 16 ? 0 : (uint64_t)((u128)val_le >> (8 * size));
}

// ---- Device pieces -----------------------------------------------------------------------

bool cputlb_mmio_bzl_lock(const MemoryRegion *mr)
{
    if (bzl_locked() || mr->lockless_io) {
        return false;
    }
    uint64_t t0 = zuvo_perf_stats_begin(ZUVO_PERF_TCG_MMIO_BZL_WAIT);
    bzl_lock();
    zuvo_perf_stats_end(ZUVO_PERF_TCG_MMIO_BZL_WAIT, t0);
    begin_mmio_access();
    return true;
}

// The piece size code of the next device access: the largest power of two
// that divides both what is left and the address, at most 8 bytes.
static inline unsigned mmio_piece(uint64_t addr, int size)
{
    return (unsigned)__builtin_ctzll((uint64_t)size | addr | 8);
}

uint64_t int_ld_mmio_beN(MemoryRegion *mr, hwaddr offset, MemTxAttrs attrs, uint64_t ret_be,
                         uint64_t addr, int size, mmio_failed_fn failed, void *opaque)
{
    while (size > 0) {
        unsigned mop = mmio_piece(addr, size);
        unsigned n = 1u << mop;
        uint64_t val = 0;
        MemTxResult r = memory_region_dispatch_read(mr, offset, &val, (MemOp)mop | MO_BE, attrs);
        if (r != MEMTX_OK && failed) {
            failed(opaque, addr, n, r);
        }
        ret_be = n == 8 ? val : (ret_be << (8 * n)) | val;
        addr += n;
        offset += n;
        size -= (int)n;
    }
    return ret_be;
}

uint64_t int_st_mmio_leN(MemoryRegion *mr, hwaddr offset, MemTxAttrs attrs, uint64_t val_le,
                         uint64_t addr, int size, mmio_failed_fn failed, void *opaque)
{
    while (size > 0) {
        unsigned mop = mmio_piece(addr, size);
        unsigned n = 1u << mop;
        MemTxResult r = memory_region_dispatch_write(mr, offset, val_le, (MemOp)mop, attrs);
        if (r != MEMTX_OK && failed) {
            failed(opaque, addr, n, r);
        }
        val_le = n == 8 ? 0 : val_le >> (8 * n);
        addr += n;
        offset += n;
        size -= (int)n;
    }
    return val_le;
}
