// Probed block access: a block of up to one page of guest memory is checked
// for its access type as a whole before any element is read or written, so
// an instruction that stores a block never faults halfway through it.
#pragma once

#include "target/i386/cpu.h"
#include "accel/tcg/cpu-exec.h"
#include "accel/tcg/cpu-ops.h"

#include <cstring>

typedef struct X86Access {
    target_ulong vaddr = 0;
    // Host addresses of the part in the first page and, when the block
    // crosses into a page that is not contiguous in host memory, of the
    // second part; null where accesses take the slow path.
    void *haddr1 = nullptr;
    void *haddr2 = nullptr;
    uint16_t size = 0;
    uint16_t size1 = 0;
    int mmu_idx = 0;
    CPUX86State *env = nullptr;
    uintptr_t ra = 0;
} X86Access;

// Probes [VADDR, VADDR + SIZE) for TYPE through MMU_IDX, raising its fault.
void access_prepare_mmu(X86Access *ret, CPUX86State *env, vaddr vaddr, unsigned size,
                        MMUAccessType type, int mmu_idx, uintptr_t ra);
// The same with the index of ordinary accesses at the current privilege.
void access_prepare(X86Access *ret, CPUX86State *env, vaddr vaddr, unsigned size,
                    MMUAccessType type, uintptr_t ra);

// Elements without a host address: software-MMU accesses of LEN bytes.
uint64_t access_load_slow(X86Access *ac, vaddr addr, unsigned len);
void access_store_slow(X86Access *ac, vaddr addr, uint64_t val, unsigned len);

// The host address of the LEN bytes at ADDR, or null for the slow path.
// Inline: a block in RAM then costs plain host loads and stores.
static inline uint8_t *access_ptr(const X86Access *ac, vaddr addr, unsigned len)
{
    // An address below the block wraps to a huge offset: one comparison
    // checks both ends.
    vaddr offset = addr - ac->vaddr;
    assert(offset + len <= ac->size && "access_ptr: element outside the block");
    if (ac->haddr1 && offset + len <= ac->size1) {
        return static_cast<uint8_t *>(ac->haddr1) + offset;
    }
    if (ac->haddr1 && offset >= ac->size1 && ac->haddr2) {
        return static_cast<uint8_t *>(ac->haddr2) + (offset - ac->size1);
    }
    return nullptr;
}

template <typename T> static inline T access_load(X86Access *ac, vaddr addr)
{
    if (const uint8_t *p = access_ptr(ac, addr, sizeof(T))) {
        T v;
        memcpy(&v, p, sizeof(T));
        return v;
    }
    return T(access_load_slow(ac, addr, sizeof(T)));
}

template <typename T> static inline void access_store(X86Access *ac, vaddr addr, T val)
{
    if (uint8_t *p = access_ptr(ac, addr, sizeof(T))) {
        memcpy(p, &val, sizeof(T));
        return;
    }
    access_store_slow(ac, addr, uint64_t(val), sizeof(T));
}

static inline uint8_t access_ldb(X86Access *ac, vaddr addr)
{
    return access_load<uint8_t>(ac, addr);
}

static inline uint16_t access_ldw(X86Access *ac, vaddr addr)
{
    return access_load<uint16_t>(ac, addr);
}

static inline uint32_t access_ldl(X86Access *ac, vaddr addr)
{
    return access_load<uint32_t>(ac, addr);
}

static inline uint64_t access_ldq(X86Access *ac, vaddr addr)
{
    return access_load<uint64_t>(ac, addr);
}

static inline void access_stb(X86Access *ac, vaddr addr, uint8_t val)
{
    access_store(ac, addr, val);
}

static inline void access_stw(X86Access *ac, vaddr addr, uint16_t val)
{
    access_store(ac, addr, val);
}

static inline void access_stl(X86Access *ac, vaddr addr, uint32_t val)
{
    access_store(ac, addr, val);
}

static inline void access_stq(X86Access *ac, vaddr addr, uint64_t val)
{
    access_store(ac, addr, val);
}
