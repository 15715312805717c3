// Which software-TLB index a guest access uses, and the A20 rule of
// physical addresses.  An index is an even base plus one for a 32-bit
// context, which is the only context of this guest.
#pragma once

#include "target/i386/cpu.h"

// Index of an ordinary access made with privilege PL.
static inline int x86_mmu_index_pl(const CPUX86State *env, unsigned pl)
{
    int base;
    if (pl == 3) {
        base = MMU_USER64_IDX;
    } else if (!(env->hflags & HF_SMAP_MASK) || (env->eflags & AC_MASK)) {
        base = MMU_KNOSMAP64_IDX;
    } else {
        base = MMU_KSMAP64_IDX;
    }
    return (env->hflags & HF_CS64_MASK) ? base : base + 1;
}

static inline int x86_cpu_mmu_index(const CPUX86State *env)
{
    return x86_mmu_index_pl(env, env->hflags & HF_CPL_MASK);
}

// Index of an implicit supervisor access (descriptor tables, the TSS) made
// at privilege PL: SMAP is waived by AC only below CPL 3.
static inline int x86_mmu_index_kernel_pl(const CPUX86State *env, unsigned pl)
{
    int base;
    if (!(env->hflags & HF_SMAP_MASK) || (pl < 3 && (env->eflags & AC_MASK))) {
        base = MMU_KNOSMAP64_IDX;
    } else {
        base = MMU_KSMAP64_IDX;
    }
    return (env->hflags & HF_LMA_MASK) ? base : base + 1;
}

static inline int cpu_mmu_index_kernel(const CPUX86State *env)
{
    return x86_mmu_index_kernel_pl(env, env->hflags & HF_CPL_MASK);
}

static inline bool is_mmu_index_user(int mmu_idx)
{
    return (mmu_idx & ~1) == MMU_USER64_IDX;
}

static inline bool is_mmu_index_smap(int mmu_idx)
{
    return (mmu_idx & ~1) == MMU_KSMAP64_IDX;
}

static inline bool is_mmu_index_32(int mmu_idx)
{
    assert(mmu_idx < MMU_PHYS_IDX);
    return mmu_idx & 1;
}

// System-management mode sees every address; elsewhere the A20 gate applies.
static inline uint64_t x86_get_a20_mask(const CPUX86State *env)
{
    return (env->hflags & HF_SMM_MASK) ? ~uint64_t(0) : uint64_t(int64_t(env->a20_mask));
}
