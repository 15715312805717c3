// Guest-linear accesses through the page walk (see the header).
#include "util/osdep.h"
#include "util/rcu.h"
#include "system/memory.h"
#include "system/memory-access.h"
#include "target/i386/cpu-arch.h"
#include "target/i386/tcg/linear-seam.h"
#include "target/i386/tcg/system/page-walk.h"

namespace
{

// Performs guest loads and stores of 1 to 8 bytes by translating the address to physical ranges
// and copying through the CPU's address space. Each range is held as one Piece, and an access
// yields two when it crosses a page. The sized functions at the end are thin wrappers over load
// and store, while the probe translates a range and hands out a host pointer for plain RAM.
// Translation faults are raised inside translate, so code after it sees only successful results.
struct Piece {
    hwaddr paddr;
    MemTxAttrs attrs;
    int len;
};

Piece translate(CPUX86State *env, target_ulong addr, int len, MMUAccessType access, int mmu_idx,
                uintptr_t ra)
{
    X86TLBFill fill;
    TranslateFault err;
    if (!x86_tlb_fill_entry(env, addr, access, mmu_idx, &fill, &err, ra)) {
        x86_raise_translate_fault(env, &err, ra);
    }
    // Puts the offset within the page back onto the frame address, since the walk resolves whole
    // pages.
    hwaddr offset = addr & ~TARGET_PAGE_MASK;
    return {fill.phys_addr | offset, fill.attrs, len};
}

// Secure accesses use address space 1 and all others space 0, so the attributes found by the walk
// decide which memory is seen.
AddressSpace *space(CPUX86State *env, MemTxAttrs attrs)
{
    return cpu_get_address_space(env_cpu(env), attrs.secure ? 1 : 0);
}

// The one or two physical pieces of LEN bytes at ADDR, all translated.
int pieces(CPUX86State *env, target_ulong addr, int len, MMUAccessType access, int mmu_idx,
           uintptr_t ra, Piece out[2])
{
    // Bytes left in the page. With 4 KiB pages, 4 bytes at 0x1ffe leave 2 here, so the access
    // splits into 2 and 2.
    int first = int(TARGET_PAGE_SIZE - (addr & ~TARGET_PAGE_MASK));
    if (first >= len) {
        out[0] = translate(env, addr, len, access, mmu_idx, ra);
        return 1;
    }
    out[0] = translate(env, addr, first, access, mmu_idx, ra);
    // The address wraps as a 32-bit value, so an access running past 0xffffffff continues at 0. A
    // fault here happens before the caller has copied anything, so a store cannot be left half
    // done.
    out[1] = translate(env, addr + uint32_t(first), len - first, access, mmu_idx, ra);
    return 2;
}

uint64_t load(CPUX86State *env, target_ulong addr, int len, int mmu_idx, uintptr_t ra)
{
    Piece p[2];
    int n = pieces(env, addr, len, MMU_DATA_LOAD, mmu_idx, ra, p);
    // Zeroed so that a load shorter than 8 bytes comes out zero-extended.
    uint8_t buf[8] = {};
    int done = 0;
    for (int i = 0; i < n; ++i) {
        address_space_read(space(env, p[i].attrs), p[i].paddr, p[i].attrs, buf + done,
                           hwaddr(p[i].len));
        done += p[i].len;
    }
    uint64_t v;
    // The bytes are taken in host order, which yields the guest's little-endian value on a
    // little-endian host. store relies on the same thing to find the low LEN bytes of VAL at the
    // front of its buffer.
    memcpy(&v, buf, 8);
    return v;
}

void store(CPUX86State *env, target_ulong addr, uint64_t val, int len, int mmu_idx, uintptr_t ra)
{
    Piece p[2];
    int n = pieces(env, addr, len, MMU_DATA_STORE, mmu_idx, ra, p);
    uint8_t buf[8];
    memcpy(buf, &val, 8);
    int done = 0;
    for (int i = 0; i < n; ++i) {
        address_space_write(space(env, p[i].attrs), p[i].paddr, p[i].attrs, buf + done,
                            hwaddr(p[i].len));
        done += p[i].len;
    }
}

} // namespace

uint32_t x86_linear_ldub(CPUX86State *env, target_ulong addr, int mmu_idx, uintptr_t ra)
{
    return uint32_t(load(env, addr, 1, mmu_idx, ra));
}

uint32_t x86_linear_lduw(CPUX86State *env, target_ulong addr, int mmu_idx, uintptr_t ra)
{
    return uint32_t(load(env, addr, 2, mmu_idx, ra));
}

uint32_t x86_linear_ldl(CPUX86State *env, target_ulong addr, int mmu_idx, uintptr_t ra)
{
    return uint32_t(load(env, addr, 4, mmu_idx, ra));
}

uint64_t x86_linear_ldq(CPUX86State *env, target_ulong addr, int mmu_idx, uintptr_t ra)
{
    return load(env, addr, 8, mmu_idx, ra);
}

void x86_linear_stb(CPUX86State *env, target_ulong addr, uint32_t val, int mmu_idx, uintptr_t ra)
{
    store(env, addr, val, 1, mmu_idx, ra);
}

void x86_linear_stw(CPUX86State *env, target_ulong addr, uint32_t val, int mmu_idx, uintptr_t ra)
{
    store(env, addr, val, 2, mmu_idx, ra);
}

void x86_linear_stl(CPUX86State *env, target_ulong addr, uint32_t val, int mmu_idx, uintptr_t ra)
{
    store(env, addr, val, 4, mmu_idx, ra);
}

void x86_linear_stq(CPUX86State *env, target_ulong addr, uint64_t val, int mmu_idx, uintptr_t ra)
{
    store(env, addr, val, 8, mmu_idx, ra);
}

void *x86_linear_probe(CPUX86State *env, target_ulong addr, int size, MMUAccessType access,
                       int mmu_idx, uintptr_t ra)
{
    assert(size > 0 && (addr & ~TARGET_PAGE_MASK) + uint32_t(size) <= TARGET_PAGE_SIZE);
    Piece p = translate(env, addr, size, access, mmu_idx, ra);
    // The flat view and the region found in it are protected by RCU, so the lock is held while
    // they are examined.
    RCU_READ_LOCK_GUARD();
    hwaddr xlat, len = hwaddr(size);
    bool is_write = access == MMU_DATA_STORE;
    MemoryRegion *mr = flatview_translate(address_space_to_flatview(space(env, p.attrs)), p.paddr,
                                          &xlat, &len, is_write, p.attrs);
    // A direct pointer is given only for ordinary RAM that covers the whole range and, for a
    // store, is writable. Device memory must go through the access functions so its handlers run.
    if (!mr || !memory_region_is_ram(mr) || memory_region_is_ram_device(mr) ||
        (is_write && mr->readonly) || len < hwaddr(size)) {
        return nullptr;
    }
    if (is_write) {
        // The caller will write through the raw pointer, where nothing tracks the change, so the
        // range is marked dirty in advance.
        memory_region_set_dirty(mr, xlat, hwaddr(size));
    }
    return static_cast<uint8_t *>(memory_region_get_ram_ptr(mr)) + xlat;
}
