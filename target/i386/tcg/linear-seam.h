// Guest-linear accesses of the helpers: little-endian loads and stores of
// 1 to 8 bytes through the software MMU with an explicit MMU index.  A miss
// fills the TLB through the page walk; a fault is raised as at the
// instruction of RA; watchpoints on the bytes stop the access as for
// translated code.  An access crossing a page translates both pages before
// touching either.
#pragma once

#include "target/i386/cpu.h"
#include "accel/tcg/cpu-exec.h"
#include "accel/tcg/cpu-ops.h"
#include "exec/mmu-helpers.h"

static inline uint32_t x86_linear_ldub(CPUX86State *env, target_ulong addr, int mmu_idx,
                                       uintptr_t ra)
{
    return cpu_ldb_mmu(env, addr, make_memop_idx(MO_UB, unsigned(mmu_idx)), ra);
}

static inline uint32_t x86_linear_lduw(CPUX86State *env, target_ulong addr, int mmu_idx,
                                       uintptr_t ra)
{
    return cpu_ldw_mmu(env, addr, make_memop_idx(MO_LEUW, unsigned(mmu_idx)), ra);
}

static inline uint32_t x86_linear_ldl(CPUX86State *env, target_ulong addr, int mmu_idx,
                                      uintptr_t ra)
{
    return cpu_ldl_mmu(env, addr, make_memop_idx(MO_LEUL, unsigned(mmu_idx)), ra);
}

static inline uint64_t x86_linear_ldq(CPUX86State *env, target_ulong addr, int mmu_idx,
                                      uintptr_t ra)
{
    return cpu_ldq_mmu(env, addr, make_memop_idx(MO_LEUQ, unsigned(mmu_idx)), ra);
}

static inline void x86_linear_stb(CPUX86State *env, target_ulong addr, uint32_t val, int mmu_idx,
                                  uintptr_t ra)
{
    cpu_stb_mmu(env, addr, uint8_t(val), make_memop_idx(MO_UB, unsigned(mmu_idx)), ra);
}

static inline void x86_linear_stw(CPUX86State *env, target_ulong addr, uint32_t val, int mmu_idx,
                                  uintptr_t ra)
{
    cpu_stw_mmu(env, addr, uint16_t(val), make_memop_idx(MO_LEUW, unsigned(mmu_idx)), ra);
}

static inline void x86_linear_stl(CPUX86State *env, target_ulong addr, uint32_t val, int mmu_idx,
                                  uintptr_t ra)
{
    cpu_stl_mmu(env, addr, val, make_memop_idx(MO_LEUL, unsigned(mmu_idx)), ra);
}

static inline void x86_linear_stq(CPUX86State *env, target_ulong addr, uint64_t val, int mmu_idx,
                                  uintptr_t ra)
{
    cpu_stq_mmu(env, addr, val, make_memop_idx(MO_LEUQ, unsigned(mmu_idx)), ra);
}

// Checks ACCESS to [ADDR, ADDR + SIZE), which lies within one page, raising
// its fault and stopping at a watchpoint on it; returns the host address of
// the range when the page is RAM that may be used directly, else null (use
// the accesses above).
static inline void *x86_linear_probe(CPUX86State *env, target_ulong addr, int size,
                                     MMUAccessType access, int mmu_idx, uintptr_t ra)
{
    assert(size > 0 && (addr & ~TARGET_PAGE_MASK) + uint32_t(size) <= TARGET_PAGE_SIZE);
    return probe_access(env, addr, size, access, mmu_idx, ra);
}
