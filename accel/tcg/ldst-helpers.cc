// Guest loads and stores of 1 to 16 bytes: the helpers the slow paths of
// generated code call, the run-time forms with their plug-in reports, the
// code loads, and the workers per size that split page-crossing accesses
// and choose device, dropped-write or RAM access for each page.
#include "exec/mmu-helpers.h"

#include "accel/tcg/cpu-exec.h"
#include "accel/tcg/ldst-atomicity.h"
#include "accel/tcg/ldst-slow.h"
#include "accel/tcg/softmmu-internal.h"
#include "tcg/helper-info.h"
#include "trace/trace-accel_tcg.h"

// Unsigned, so that the right shift in do_st16_mmu fills with zeros whatever the top bit of the
// value is.
typedef unsigned __int128 u128;

// Turns the CPU's execution context into the PARALLEL argument: in a serial context the result is
// 0, so no atomicity is asked of the load_atom and store_atom calls. P has to be the host address,
// as the answer depends on its alignment.
int required_atomicity(CPUState *cpu, uintptr_t p, MemOp memop)
{
    return memop_required_atomicity(p, memop, !cpu_in_serial_context(cpu));
}

// A store-before-load order asks for a fence before every load.
static inline void load_fence(CPUState *cpu)
{
    // x86 hosts may let a load pass an earlier store to another address but keep the other load
    // and store orders, so only TCG_MO_ST_LD costs a fence. The workers call this before the
    // lookup and thus before any byte is read.
    if (cpu->cc->tcg_ops->guest_default_memory_order & TCG_MO_ST_LD) {
        asm volatile("mfence" : : : "memory");
    }
}

// Reverses the low SIZE bytes and clears the rest: 0x1122 with size 2 gives 0x2211. Sizes other
// than 1, 2 and 4 are taken as 8, so an odd part size must not be passed.
static inline uint64_t bswap_n(uint64_t v, int size)
{
    switch (size) {
    case 1:
        return v;
    case 2:
        return __builtin_bswap16((uint16_t)v);
    case 4:
        return __builtin_bswap32((uint32_t)v);
    default:
        return __builtin_bswap64(v);
    }
}

// Swapping the bytes inside the halves is not enough: the halves change places too, so the old
// high half becomes the new low one.
static inline Int128 bswap128(Int128 v)
{
    return int128_make128(__builtin_bswap64((uint64_t)int128_gethi(v)),
                          __builtin_bswap64(int128_getlo(v)));
}

// ---- Page parts of crossing accesses -------------------------------------------------------

static uint64_t do_ld_beN(CPUState *cpu, MMULookupPageData *p, uint64_t ret_be, int mmu_idx,
                          MMUAccessType type, MemOp memop, uintptr_t ra)
{
    // A device page is handled first in these workers; haddr is used only once TLBF_MMIO has been
    // ruled out.
    if (p->flags & TLBF_MMIO) {
        return do_ld_mmio_beN(cpu, p->full, ret_be, p->addr, p->size, mmu_idx, type, ra);
    }
    // Half of the whole access, not of this page's part: memop still describes the full size.
    int half = (int)memop_size(memop) / 2;
    switch (memop & MO_ATOM_MASK) {
    case MO_ATOM_WITHIN16_PAIR:
        // A part at least as long as one half contains a half that must not be torn. An 8-byte
        // access split 5 + 3 has half 4: the 5 bytes are read whole, the 3 bytes one by one.
        if (p->size >= half) {
            return do_ld_whole_be8(p->haddr, ret_be, p->size);
        }
        break;
    case MO_ATOM_IFALIGN_PAIR:
        // Only a split exactly in the middle leaves both halves aligned, the page boundary lying
        // between them. For a 16-byte access half is 8, but do_ld16_mmu handles the 8 + 8 split
        // itself, so its parts of 1 to 7 bytes end in the byte copy.
        if (p->size == half) {
            return do_ld_whole_be8(p->haddr, ret_be, p->size);
        }
        break;
    case MO_ATOM_SUBALIGN:
        return do_ld_parts_beN(p->haddr, ret_be, p->size);
    default:
        break;
    }
    return do_ld_bytes_beN(p->haddr, ret_be, p->size);
}

// A part of 9 to 15 bytes.
static Int128 do_ld16_beN(CPUState *cpu, MMULookupPageData *p, uint64_t ret_be, int mmu_idx,
                          MemOp memop, uintptr_t ra)
{
    int size = p->size;
    // Shorter parts belong to do_ld_beN. The bounds also keep size - 8 within 1 to 7, which the
    // split below relies on.
    assert(size > 8 && size < 16 && "do_ld16_beN");
    if (p->flags & TLBF_MMIO) {
        return do_ld16_mmio_beN(cpu, p->full, ret_be, p->addr, size, mmu_idx, ra);
    }
    const char *h = (const char *)p->haddr;
    uint64_t a, b;
    switch (memop & MO_ATOM_MASK) {
    case MO_ATOM_WITHIN16_PAIR:
        return do_ld_whole_be16(h, (Int128)ret_be, size);
    case MO_ATOM_SUBALIGN:
        // The last 8 bytes fill the low half on their own, and the leading size - 8 bytes are
        // shifted into what RET_BE already holds. With 5 bytes read from the first page this part
        // has 11: 3 join the 5 to fill the high half, 8 make the low half.
        a = do_ld_parts_beN(h, ret_be, size - 8);
        b = do_ld_parts_beN(h + size - 8, 0, 8);
        break;
    case MO_ATOM_NONE:
    case MO_ATOM_IFALIGN:
    case MO_ATOM_IFALIGN_PAIR:
    case MO_ATOM_WITHIN16:
        a = do_ld_bytes_beN(h, ret_be, size - 8);
        // memcpy allows any alignment; the swap turns the host-order word into the big-endian form
        // that the accumulator uses.
        memcpy(&b, h + size - 8, 8);
        b = __builtin_bswap64(b);
        break;
    default:
        assert(!"do_ld16_beN");
        __builtin_unreachable();
    }
    // The low half comes first in int128_make128, so the bytes from the lower addresses (a) end up
    // on top, as in a big-endian number.
    return int128_make128(b, a);
}

// The 1-byte access needs neither byte order nor atomicity, so no MemOp is passed. It also serves
// as one half of a page-crossing 2-byte load.
static uint8_t do_ld_1(CPUState *cpu, MMULookupPageData *p, int mmu_idx, MMUAccessType type,
                       uintptr_t ra)
{
    if (p->flags & TLBF_MMIO) {
        return (uint8_t)do_ld_mmio_beN(cpu, p->full, 0, p->addr, 1, mmu_idx, type, ra);
    }
    // volatile makes this one real load that the compiler may not repeat, merge or drop.
    return *(volatile uint8_t *)p->haddr;
}

// One page, 2 to 8 bytes, in the MemOp's byte order.
static uint64_t do_ld_n(CPUState *cpu, MMULookupPageData *p, int n, int mmu_idx, MMUAccessType type,
                        MemOp memop, uintptr_t ra)
{
    uint64_t v;
    if (p->flags & TLBF_MMIO) {
        v = do_ld_mmio_beN(cpu, p->full, 0, p->addr, n, mmu_idx, type, ra);
        // The device path delivers a big-endian value while the RAM path below delivers host
        // order, so the test on MO_BSWAP is the reverse of the one at the end.
        return (memop & MO_BSWAP) ? v : bswap_n(v, n);
    }
    int atom = required_atomicity(cpu, (uintptr_t)p->haddr, memop);
    switch (n) {
    case 2:
        v = load_atom_2(p->haddr, atom);
        break;
    case 4:
        v = load_atom_4(p->haddr, atom);
        break;
    default:
        v = load_atom_8(p->haddr, atom);
        break;
    }
    return (memop & MO_BSWAP) ? bswap_n(v, n) : v;
}

// Used for the 8 + 8 split of a 16-byte load. MEMOP must already carry MO_64, or the atomicity
// would be worked out for 16 bytes.
static uint64_t do_ld_8(CPUState *cpu, MMULookupPageData *p, int mmu_idx, MMUAccessType type,
                        MemOp memop, uintptr_t ra)
{
    return do_ld_n(cpu, p, 8, mmu_idx, type, memop, ra);
}

// Stores one page's part of a crossing access and returns the bytes left for the next page, moved
// down to bit 0. The choice by atomicity mirrors do_ld_beN, so loads and stores of the same MemOp
// tear at the same places.
static uint64_t do_st_leN(CPUState *cpu, MMULookupPageData *p, uint64_t val_le, int mmu_idx,
                          MemOp memop, uintptr_t ra)
{
    if (p->flags & TLBF_MMIO) {
        return do_st_mmio_leN(cpu, p->full, val_le, p->addr, p->size, mmu_idx, ra);
    }
    if (p->flags & TLBF_DISCARD_WRITE) {
        // The bytes are dropped but still have to be consumed, or the next page would receive this
        // page's bytes. Shifting a 64-bit value by 64 is undefined in C++, hence the separate case
        // for 8.
        return p->size >= 8 ? 0 : val_le >> (8 * p->size);
    }
    int half = (int)memop_size(memop) / 2;
    switch (memop & MO_ATOM_MASK) {
    case MO_ATOM_WITHIN16_PAIR:
        if (p->size >= half) {
            return store_whole_le8(p->haddr, p->size, val_le);
        }
        break;
    case MO_ATOM_IFALIGN_PAIR:
        if (p->size == half) {
            return store_whole_le8(p->haddr, p->size, val_le);
        }
        break;
    case MO_ATOM_SUBALIGN:
        return store_parts_leN(p->haddr, p->size, val_le);
    default:
        break;
    }
    return store_bytes_leN(p->haddr, p->size, val_le);
}

// The store counterpart of do_ld16_beN, for a part of 9 to 15 bytes. The return value holds what
// is left for a following page; when this is already the second part, the caller ignores it.
static uint64_t do_st16_leN(CPUState *cpu, MMULookupPageData *p, Int128 val_le, int mmu_idx,
                            MemOp memop, uintptr_t ra)
{
    int size = p->size;
    assert(size > 8 && size < 16 && "do_st16_leN");
    if (p->flags & TLBF_MMIO) {
        return do_st16_mmio_leN(cpu, p->full, val_le, p->addr, size, mmu_idx, ra);
    }
    uint64_t lo = int128_getlo(val_le), hi = (uint64_t)int128_gethi(val_le);
    if (p->flags & TLBF_DISCARD_WRITE) {
        // The low half and size - 8 bytes of the high half are used up. With size 11 that is hi >>
        // 24, leaving 5 bytes.
        return hi >> (8 * (size - 8));
    }
    char *h = (char *)p->haddr;
    switch (memop & MO_ATOM_MASK) {
    case MO_ATOM_WITHIN16_PAIR:
        return store_whole_le16(h, size, val_le);
    case MO_ATOM_SUBALIGN:
        // These 8 bytes use up the low half completely, so the result is not needed; only the
        // remainder of the high half is passed on.
        store_parts_leN(h, 8, lo);
        return store_parts_leN(h + 8, size - 8, hi);
    case MO_ATOM_NONE:
    case MO_ATOM_IFALIGN:
    case MO_ATOM_IFALIGN_PAIR:
    case MO_ATOM_WITHIN16:
        memcpy(h, &lo, 8);
        return store_bytes_leN(h + 8, size - 8, hi);
    default:
        assert(!"do_st16_leN");
        __builtin_unreachable();
    }
}

static void do_st_1(CPUState *cpu, MMULookupPageData *p, uint8_t val, int mmu_idx, uintptr_t ra)
{
    // Device pages are tested before dropped writes, so a page with both flags set still sees the
    // device write.
    if (p->flags & TLBF_MMIO) {
        do_st_mmio_leN(cpu, p->full, val, p->addr, 1, mmu_idx, ra);
    } else if (!(p->flags & TLBF_DISCARD_WRITE)) {
        *(volatile uint8_t *)p->haddr = val;
    }
}

// One page, 2 to 8 bytes of VAL in host order.
static void do_st_n(CPUState *cpu, MMULookupPageData *p, int n, uint64_t val, int mmu_idx,
                    MemOp memop, uintptr_t ra)
{
    if (p->flags & TLBF_MMIO) {
        // VAL is already swapped for the guest, so sending the lowest byte first puts the bytes at
        // the right addresses without looking at MO_BSWAP.
        do_st_mmio_leN(cpu, p->full, val, p->addr, n, mmu_idx, ra);
        return;
    }
    if (p->flags & TLBF_DISCARD_WRITE) {
        return;
    }
    // Worked out only for RAM, since it needs the host address. The result picks how the
    // store_atom functions split the value.
    int atom = required_atomicity(cpu, (uintptr_t)p->haddr, memop);
    switch (n) {
    case 2:
        store_atom_2(p->haddr, (uint16_t)val, atom);
        break;
    case 4:
        store_atom_4(p->haddr, (uint32_t)val, atom);
        break;
    default:
        store_atom_8(p->haddr, val, atom);
        break;
    }
}

// Used for the 8 + 8 split of a 16-byte store, with a MEMOP reduced to MO_64 as for do_ld_8.
static void do_st_8(CPUState *cpu, MMULookupPageData *p, uint64_t val, int mmu_idx, MemOp memop,
                    uintptr_t ra)
{
    do_st_n(cpu, p, 8, val, mmu_idx, memop, ra);
}

// ---- Workers per size ------------------------------------------------------------------------

static void check_size(MemOpIdx oi, MemOp size)
{
    assert((get_memop(oi) & MO_SIZE) == size && "the MemOp carries the entry point's size");
}

// One byte cannot cross a page, so the result of mmu_lookup is ignored and only page[0] is used.
static uint8_t do_ld1_mmu(CPUState *cpu, vaddr addr, MemOpIdx oi, uintptr_t ra, MMUAccessType type)
{
    MMULookupLocals l;
    check_size(oi, MO_8);
    load_fence(cpu);
    mmu_lookup(cpu, addr, oi, ra, type, &l);
    return do_ld_1(cpu, &l.page[0], l.mmu_idx, type, ra);
}

// Loads 2, 4 or 8 bytes. mmu_lookup returns true when the access crosses into a second page, and
// then both entries of l.page are filled. Byte order is taken from l.memop, as the lookup left it.
static uint64_t do_ldN_mmu(CPUState *cpu, vaddr addr, MemOpIdx oi, uintptr_t ra, MMUAccessType type,
                           int n)
{
    MMULookupLocals l;
    check_size(oi, size_memop(n));
    load_fence(cpu);
    if (!mmu_lookup(cpu, addr, oi, ra, type, &l)) {
        return do_ld_n(cpu, &l.page[0], n, l.mmu_idx, type, l.memop, ra);
    }
    // Two single bytes need no accumulator. With a = 0x11 from the first page and b = 0x22 from
    // the second, a big-endian guest gets 0x1122 and a little-endian one 0x2211.
    if (n == 2) {
        uint64_t a = do_ld_1(cpu, &l.page[0], l.mmu_idx, type, ra);
        uint64_t b = do_ld_1(cpu, &l.page[1], l.mmu_idx, type, ra);
        return (l.memop & MO_BSWAP) ? (a << 8) | b : (b << 8) | a;
    }
    // The first page's bytes must go in first, as the second call shifts them up. Bytes 11 22 33 |
    // 44 give 0x112233, then 0x11223344; without MO_BSWAP the final swap makes that 0x44332211.
    uint64_t ret = do_ld_beN(cpu, &l.page[0], 0, l.mmu_idx, type, l.memop, ra);
    ret = do_ld_beN(cpu, &l.page[1], ret, l.mmu_idx, type, l.memop, ra);
    return (l.memop & MO_BSWAP) ? ret : bswap_n(ret, n);
}

// Serves data loads only: the access type is fixed here, which is why do_ld16_beN takes none.
static Int128 do_ld16_mmu(CPUState *cpu, vaddr addr, MemOpIdx oi, uintptr_t ra)
{
    MMULookupLocals l;
    check_size(oi, MO_128);
    load_fence(cpu);
    MMUAccessType type = MMU_DATA_LOAD;
    if (!mmu_lookup(cpu, addr, oi, ra, type, &l)) {
        MMULookupPageData *p = &l.page[0];
        if (p->flags & TLBF_MMIO) {
            Int128 v = do_ld16_mmio_beN(cpu, p->full, 0, p->addr, 16, l.mmu_idx, ra);
            return (l.memop & MO_BSWAP) ? v : bswap128(v);
        }
        Int128 v = load_atom_16(p->haddr, required_atomicity(cpu, (uintptr_t)p->haddr, l.memop));
        return (l.memop & MO_BSWAP) ? bswap128(v) : v;
    }

    int first = l.page[0].size;
    Int128 ret;
    // An even split becomes two ordinary 8-byte loads. MO_BSWAP stays in mop8, so do_ld_n swaps
    // within the halves and only their order is left to choose: the first page's half is the high
    // one for a big-endian guest.
    if (first == 8) {
        MemOp mop8 = (l.memop & ~MO_SIZE) | MO_64;
        uint64_t a = do_ld_8(cpu, &l.page[0], l.mmu_idx, type, mop8, ra);
        uint64_t b = do_ld_8(cpu, &l.page[1], l.mmu_idx, type, mop8, ra);
        return (l.memop & MO_BSWAP) ? int128_make128(b, a) : int128_make128(a, b);
    }
    if (first > 8) {
        ret = do_ld16_beN(cpu, &l.page[0], 0, l.mmu_idx, l.memop, ra);
        int rest = l.page[1].size;
        uint64_t lo = int128_getlo(ret), hi = (uint64_t)int128_gethi(ret);
        // Makes room for REST more bytes by moving the top of lo into hi. This must come before lo
        // is overwritten, because do_ld_beN shifts those bytes out. With first = 10, rest is 6: hi
        // has 2 bytes and takes 6 from lo. As rest is 1 to 7, neither shift reaches 0 or 64.
        hi = (hi << (8 * rest)) | (lo >> (64 - 8 * rest));
        lo = do_ld_beN(cpu, &l.page[1], lo, l.mmu_idx, type, l.memop, ra);
        ret = int128_make128(lo, hi);
    } else {
        // Fewer than 8 bytes fit in one word, which do_ld16_beN then completes from the second
        // page into the high half.
        uint64_t a = do_ld_beN(cpu, &l.page[0], 0, l.mmu_idx, type, l.memop, ra);
        ret = do_ld16_beN(cpu, &l.page[1], a, l.mmu_idx, l.memop, ra);
    }
    return (l.memop & MO_BSWAP) ? ret : bswap128(ret);
}

static void do_st1_mmu(CPUState *cpu, vaddr addr, uint8_t val, MemOpIdx oi, uintptr_t ra)
{
    MMULookupLocals l;
    check_size(oi, MO_8);
    mmu_lookup(cpu, addr, oi, ra, MMU_DATA_STORE, &l);
    do_st_1(cpu, &l.page[0], val, l.mmu_idx, ra);
}

static void do_stN_mmu(CPUState *cpu, vaddr addr, uint64_t val, MemOpIdx oi, uintptr_t ra, int n)
{
    MMULookupLocals l;
    check_size(oi, size_memop(n));
    // The lookup covers both pages before the first byte is written, so a fault raised in it
    // leaves guest memory unchanged.
    bool cross = mmu_lookup(cpu, addr, oi, ra, MMU_DATA_STORE, &l);
    // After this swap the lowest byte of val belongs at the lowest address for either guest order,
    // and the store functions below need not know the order.
    if (l.memop & MO_BSWAP) {
        val = bswap_n(val, n);
    }
    if (!cross) {
        do_st_n(cpu, &l.page[0], n, val, l.mmu_idx, l.memop, ra);
        return;
    }
    if (n == 2) {
        do_st_1(cpu, &l.page[0], (uint8_t)val, l.mmu_idx, ra);
        do_st_1(cpu, &l.page[1], (uint8_t)(val >> 8), l.mmu_idx, ra);
        return;
    }
    // The first call returns the unwritten bytes moved down. With n = 4, val = 0x44332211 and 1
    // byte in the first page, 0x11 is written and 0x443322 goes to the second page.
    val = do_st_leN(cpu, &l.page[0], val, l.mmu_idx, l.memop, ra);
    do_st_leN(cpu, &l.page[1], val, l.mmu_idx, l.memop, ra);
}

// Same plan as do_ld16_mmu: look up, bring the value into memory order, then store within one page
// or split at the boundary by the size of the first part.
static void do_st16_mmu(CPUState *cpu, vaddr addr, Int128 val, MemOpIdx oi, uintptr_t ra)
{
    MMULookupLocals l;
    check_size(oi, MO_128);
    bool cross = mmu_lookup(cpu, addr, oi, ra, MMU_DATA_STORE, &l);
    if (l.memop & MO_BSWAP) {
        val = bswap128(val);
    }
    if (!cross) {
        MMULookupPageData *p = &l.page[0];
        if (p->flags & TLBF_MMIO) {
            do_st16_mmio_leN(cpu, p->full, val, p->addr, 16, l.mmu_idx, ra);
        } else if (!(p->flags & TLBF_DISCARD_WRITE)) {
            int atom = required_atomicity(cpu, (uintptr_t)p->haddr, l.memop);
            // A false result means nothing was written, so leaving the CPU loop here abandons no
            // half-done store. In a serial context atom is 0, so a store run there does not end up
            // here.
            if (!store_atom_16(p->haddr, val, atom)) {
                trace_store_atom16_fallback(l.memop, ra);
                cpu_loop_exit_atomic(cpu, ra);
            }
        }
        return;
    }

    int first = l.page[0].size;
    uint64_t lo = int128_getlo(val), hi = (uint64_t)int128_gethi(val);
    if (first == 8) {
        // val is already in memory order, so MO_BSWAP is cleared along with the old size; the low
        // half belongs to the first page.
        MemOp mop8 = (l.memop & ~(MO_SIZE | MO_BSWAP)) | MO_64;
        do_st_8(cpu, &l.page[0], lo, l.mmu_idx, mop8, ra);
        do_st_8(cpu, &l.page[1], hi, l.mmu_idx, mop8, ra);
    } else if (first > 8) {
        // With first = 11, the first page takes the low half and 3 bytes of the high one; the 5
        // bytes left come back in REST.
        uint64_t rest = do_st16_leN(cpu, &l.page[0], val, l.mmu_idx, l.memop, ra);
        do_st_leN(cpu, &l.page[1], rest, l.mmu_idx, l.memop, ra);
    } else {
        do_st_leN(cpu, &l.page[0], lo, l.mmu_idx, l.memop, ra);
        // do_st_leN returns only what is left of the low half, so the remainder is cut from the
        // full value instead. With first = 3 the shift is 24 bits and 13 bytes remain for
        // do_st16_leN.
        Int128 shifted = (Int128)((u128)val >> (8 * first));
        do_st16_leN(cpu, &l.page[1], shifted, l.mmu_idx, l.memop, ra);
    }
}

// ---- Entry points of generated code ------------------------------------------------------

uint64_t helper_ldub_mmu(void *env, uint64_t addr, MemOpIdx oi, uintptr_t ra)
{
    return do_ld1_mmu(env_cpu_any(env), addr, oi, ra, MMU_DATA_LOAD);
}
// The cast gives generated code a zero-extended register value; the signed forms below build on
// that.
uint64_t helper_lduw_mmu(void *env, uint64_t addr, MemOpIdx oi, uintptr_t ra)
{
    return (uint16_t)do_ldN_mmu(env_cpu_any(env), addr, oi, ra, MMU_DATA_LOAD, 2);
}
uint64_t helper_ldul_mmu(void *env, uint64_t addr, MemOpIdx oi, uintptr_t ra)
{
    return (uint32_t)do_ldN_mmu(env_cpu_any(env), addr, oi, ra, MMU_DATA_LOAD, 4);
}
uint64_t helper_ldq_mmu(void *env, uint64_t addr, MemOpIdx oi, uintptr_t ra)
{
    return do_ldN_mmu(env_cpu_any(env), addr, oi, ra, MMU_DATA_LOAD, 8);
}
// Sign extension is done here and not in the workers: a loaded 0x80 becomes 0xffffffffffffff80.
uint64_t helper_ldsb_mmu(void *env, uint64_t addr, MemOpIdx oi, uintptr_t ra)
{
    return (uint64_t)(int8_t)helper_ldub_mmu(env, addr, oi, ra);
}
uint64_t helper_ldsw_mmu(void *env, uint64_t addr, MemOpIdx oi, uintptr_t ra)
{
    return (uint64_t)(int16_t)helper_lduw_mmu(env, addr, oi, ra);
}
uint64_t helper_ldsl_mmu(void *env, uint64_t addr, MemOpIdx oi, uintptr_t ra)
{
    return (uint64_t)(int32_t)helper_ldul_mmu(env, addr, oi, ra);
}
Int128 helper_ld16_mmu(void *env, uint64_t addr, MemOpIdx oi, uintptr_t ra)
{
    return do_ld16_mmu(env_cpu_any(env), addr, oi, ra);
}
Int128 helper_ld_i128(void *env, uint64_t addr, MemOpIdx oi)
{
    // MMU_GETPC has to be taken in the function that generated code calls directly; one call
    // deeper it would yield an address in this code instead of the generated block.
    return helper_ld16_mmu(env, addr, oi, MMU_GETPC());
}

void helper_stb_mmu(void *env, uint64_t addr, uint32_t val, MemOpIdx oi, uintptr_t ra)
{
    do_st1_mmu(env_cpu_any(env), addr, (uint8_t)val, oi, ra);
}
void helper_stw_mmu(void *env, uint64_t addr, uint32_t val, MemOpIdx oi, uintptr_t ra)
{
    // Bits above the low 16 of the 32-bit argument are cut off before the worker sees the value.
    do_stN_mmu(env_cpu_any(env), addr, (uint16_t)val, oi, ra, 2);
}
void helper_stl_mmu(void *env, uint64_t addr, uint32_t val, MemOpIdx oi, uintptr_t ra)
{
    do_stN_mmu(env_cpu_any(env), addr, val, oi, ra, 4);
}
void helper_stq_mmu(void *env, uint64_t addr, uint64_t val, MemOpIdx oi, uintptr_t ra)
{
    do_stN_mmu(env_cpu_any(env), addr, val, oi, ra, 8);
}
void helper_st16_mmu(void *env, uint64_t addr, Int128 val, MemOpIdx oi, uintptr_t ra)
{
    do_st16_mmu(env_cpu_any(env), addr, val, oi, ra);
}
void helper_st_i128(void *env, uint64_t addr, Int128 val, MemOpIdx oi)
{
    helper_st16_mmu(env, addr, val, oi, MMU_GETPC());
}

// result Int128, env, 64-bit address, MemOpIdx; the store without a
// result and with the Int128 value before the MemOpIdx.
TCGHelperInfo helper_info_ld_i128 = {
    (void *)helper_ld_i128,
    "ld_i128",
    0,
    tcg_typemask(dh_typecode_i128, dh_typecode_ptr, dh_typecode_i64, dh_typecode_i32),
    TCG_CALL_NO_WG,
    0,
    0,
    0,
    {}};
// The type mask lists the result first and then the arguments in call order, so a change to the
// parameters of helper_st_i128 has to be repeated here.
TCGHelperInfo helper_info_st_i128 = {(void *)helper_st_i128,
                                     "st_i128",
                                     0,
                                     tcg_typemask(dh_typecode_void, dh_typecode_ptr,
                                                  dh_typecode_i64, dh_typecode_i128,
                                                  dh_typecode_i32),
                                     TCG_CALL_NO_WG,
                                     0,
                                     0,
                                     0,
                                     {}};

// ---- Entry points of run-time code -------------------------------------------------------

// A read-modify-write's load is reported as the read it is.
static inline void report(CPUState *cpu, vaddr addr, uint64_t lo, uint64_t hi, MemOpIdx oi, int rw)
{
    // The test comes first so that nothing is built when no memory callbacks are set. Callers pass
    // 1 for a load and 2 for a store.
    if (cpu_neg(cpu)->plugin_mem_cbs) {
        MemOpIdx plain = make_memop_idx(get_memop(oi) & ~MO_RMW, get_mmuidx(oi));
        zuvo_plugin_vcpu_mem_cb(cpu, addr, lo, hi, plain, rw);
    }
}

// Like the helper_ form, but reports the access. The report follows the load because it carries
// the loaded value, and an access that leaves by a guest fault is therefore not reported.
uint8_t cpu_ldb_mmu(void *env, vaddr addr, MemOpIdx oi, uintptr_t ra)
{
    CPUState *cpu = env_cpu_any(env);
    uint8_t v = do_ld1_mmu(cpu, addr, oi, ra, MMU_DATA_LOAD);
    report(cpu, addr, v, 0, oi, 1);
    return v;
}
uint16_t cpu_ldw_mmu(void *env, vaddr addr, MemOpIdx oi, uintptr_t ra)
{
    CPUState *cpu = env_cpu_any(env);
    uint16_t v = (uint16_t)do_ldN_mmu(cpu, addr, oi, ra, MMU_DATA_LOAD, 2);
    report(cpu, addr, v, 0, oi, 1);
    return v;
}
uint32_t cpu_ldl_mmu(void *env, vaddr addr, MemOpIdx oi, uintptr_t ra)
{
    CPUState *cpu = env_cpu_any(env);
    uint32_t v = (uint32_t)do_ldN_mmu(cpu, addr, oi, ra, MMU_DATA_LOAD, 4);
    report(cpu, addr, v, 0, oi, 1);
    return v;
}
uint64_t cpu_ldq_mmu(void *env, vaddr addr, MemOpIdx oi, uintptr_t ra)
{
    CPUState *cpu = env_cpu_any(env);
    uint64_t v = do_ldN_mmu(cpu, addr, oi, ra, MMU_DATA_LOAD, 8);
    report(cpu, addr, v, 0, oi, 1);
    return v;
}
// The two halves are reported separately, low one first; the smaller forms pass 0 as the high
// half.
Int128 cpu_ld16_mmu(void *env, vaddr addr, MemOpIdx oi, uintptr_t ra)
{
    CPUState *cpu = env_cpu_any(env);
    Int128 v = do_ld16_mmu(cpu, addr, oi, ra);
    report(cpu, addr, int128_getlo(v), (uint64_t)int128_gethi(v), oi, 1);
    return v;
}
// Stores are reported after they have been done, with the value as the caller gave it, before any
// byte swap.
void cpu_stb_mmu(void *env, vaddr addr, uint8_t val, MemOpIdx oi, uintptr_t ra)
{
    CPUState *cpu = env_cpu_any(env);
    do_st1_mmu(cpu, addr, val, oi, ra);
    report(cpu, addr, val, 0, oi, 2);
}
void cpu_stw_mmu(void *env, vaddr addr, uint16_t val, MemOpIdx oi, uintptr_t ra)
{
    CPUState *cpu = env_cpu_any(env);
    do_stN_mmu(cpu, addr, val, oi, ra, 2);
    report(cpu, addr, val, 0, oi, 2);
}
void cpu_stl_mmu(void *env, vaddr addr, uint32_t val, MemOpIdx oi, uintptr_t ra)
{
    CPUState *cpu = env_cpu_any(env);
    do_stN_mmu(cpu, addr, val, oi, ra, 4);
    report(cpu, addr, val, 0, oi, 2);
}
void cpu_stq_mmu(void *env, vaddr addr, uint64_t val, MemOpIdx oi, uintptr_t ra)
{
    CPUState *cpu = env_cpu_any(env);
    do_stN_mmu(cpu, addr, val, oi, ra, 8);
    report(cpu, addr, val, 0, oi, 2);
}
void cpu_st16_mmu(void *env, vaddr addr, Int128 val, MemOpIdx oi, uintptr_t ra)
{
    CPUState *cpu = env_cpu_any(env);
    do_st16_mmu(cpu, addr, val, oi, ra);
    report(cpu, addr, int128_getlo(val), (uint64_t)int128_gethi(val), oi, 2);
}

// ---- Code loads --------------------------------------------------------------------------

uint8_t cpu_ldb_code_mmu(void *env, vaddr addr, MemOpIdx oi, uintptr_t ra)
{
    // MMU_INST_FETCH makes the lookup treat this as a fetch instead of a data read. The code loads
    // share the workers, fence included, but send no report to plug-ins.
    return do_ld1_mmu(env_cpu_any(env), addr, oi, ra, MMU_INST_FETCH);
}
uint16_t cpu_ldw_code_mmu(void *env, vaddr addr, MemOpIdx oi, uintptr_t ra)
{
    return (uint16_t)do_ldN_mmu(env_cpu_any(env), addr, oi, ra, MMU_INST_FETCH, 2);
}
uint32_t cpu_ldl_code_mmu(void *env, vaddr addr, MemOpIdx oi, uintptr_t ra)
{
    return (uint32_t)do_ldN_mmu(env_cpu_any(env), addr, oi, ra, MMU_INST_FETCH, 4);
}
// The largest code load; there is no 16-byte form, since do_ld16_mmu looks up as a data load.
uint64_t cpu_ldq_code_mmu(void *env, vaddr addr, MemOpIdx oi, uintptr_t ra)
{
    return do_ldN_mmu(env_cpu_any(env), addr, oi, ra, MMU_INST_FETCH, 8);
}
