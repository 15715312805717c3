// Probed block access (see the header).  Elements within a part that has a
// host address are plain host loads and stores (inline in the header); the
// rest go through the helpers' linear accesses, whose pages the probe has
// already checked.
#include "util/osdep.h"
#include "target/i386/tcg/access-helper.h"
#include "target/i386/tcg/linear-seam.h"
#include "target/i386/tcg/mmu-helper.h"

void access_prepare_mmu(X86Access *ret, CPUX86State *env, vaddr vaddr, unsigned size,
                        MMUAccessType type, int mmu_idx, uintptr_t ra)
{
    assert(size > 0 && size <= TARGET_PAGE_SIZE);
    target_ulong va = target_ulong(vaddr);
    unsigned to_page_end = TARGET_PAGE_SIZE - (va & ~TARGET_PAGE_MASK);
    unsigned size1 = MIN(size, to_page_end);

    // Both pages are probed before anything is recorded or written.
    void *haddr1 = x86_linear_probe(env, va, int(size1), type, mmu_idx, ra);
    void *haddr2 = nullptr;
    if (size1 < size) {
        haddr2 = x86_linear_probe(env, va + size1, int(size - size1), type, mmu_idx, ra);
        if (haddr1 && haddr2 == static_cast<uint8_t *>(haddr1) + size1) {
            size1 = size;
            haddr2 = nullptr;
        }
    }
    *ret = X86Access{};
    ret->vaddr = va;
    ret->haddr1 = haddr1;
    ret->haddr2 = haddr2;
    ret->size = uint16_t(size);
    ret->size1 = uint16_t(size1);
    ret->mmu_idx = mmu_idx;
    ret->env = env;
    ret->ra = ra;
}

void access_prepare(X86Access *ret, CPUX86State *env, vaddr vaddr, unsigned size,
                    MMUAccessType type, uintptr_t ra)
{
    access_prepare_mmu(ret, env, vaddr, size, type, x86_cpu_mmu_index(env), ra);
}

uint64_t access_load_slow(X86Access *ac, vaddr addr, unsigned len)
{
    target_ulong a = target_ulong(addr);
    switch (len) {
    case 1:
        return x86_linear_ldub(ac->env, a, ac->mmu_idx, ac->ra);
    case 2:
        return x86_linear_lduw(ac->env, a, ac->mmu_idx, ac->ra);
    case 4:
        return x86_linear_ldl(ac->env, a, ac->mmu_idx, ac->ra);
    default:
        return x86_linear_ldq(ac->env, a, ac->mmu_idx, ac->ra);
    }
}

void access_store_slow(X86Access *ac, vaddr addr, uint64_t val, unsigned len)
{
    target_ulong a = target_ulong(addr);
    switch (len) {
    case 1:
        x86_linear_stb(ac->env, a, uint32_t(val), ac->mmu_idx, ac->ra);
        break;
    case 2:
        x86_linear_stw(ac->env, a, uint32_t(val), ac->mmu_idx, ac->ra);
        break;
    case 4:
        x86_linear_stl(ac->env, a, uint32_t(val), ac->mmu_idx, ac->ra);
        break;
    default:
        x86_linear_stq(ac->env, a, val, ac->mmu_idx, ac->ra);
        break;
    }
}
