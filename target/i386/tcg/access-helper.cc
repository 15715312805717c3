// Probed block access (see the header).  Elements within a part that has a
// host address are plain host loads and stores; the rest go through the
// helpers' linear accesses, whose pages the probe has already checked.
#include "util/osdep.h"
#include "target/i386/tcg/access-helper.h"
#include "target/i386/tcg/linear-seam.h"
#include "target/i386/tcg/mmu-helper.h"

#include <cstring>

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

namespace
{

// The host address of LEN bytes at ADDR, or null for the slow path.
uint8_t *access_ptr(const X86Access *ac, vaddr addr, unsigned len)
{
    vaddr offset = addr - ac->vaddr;
    assert(addr >= ac->vaddr && offset + len <= ac->size);
    if (ac->haddr1 && offset + len <= ac->size1) {
        return static_cast<uint8_t *>(ac->haddr1) + offset;
    }
    if (ac->haddr1 && offset >= ac->size1 && ac->haddr2) {
        return static_cast<uint8_t *>(ac->haddr2) + (offset - ac->size1);
    }
    return nullptr;
}

template <typename T> T host_load(const uint8_t *p)
{
    T v;
    memcpy(&v, p, sizeof(T));
    return v;
}

template <typename T> void host_store(uint8_t *p, T v)
{
    memcpy(p, &v, sizeof(T));
}

} // namespace

namespace
{

// One element: through host memory where the block has it, else through
// the linear accesses (LOAD and STORE of the element's width).
template <typename T> T access_load(X86Access *ac, vaddr addr)
{
    if (uint8_t *p = access_ptr(ac, addr, sizeof(T))) {
        return host_load<T>(p);
    }
    target_ulong a = target_ulong(addr);
    switch (sizeof(T)) {
    case 1:
        return T(x86_linear_ldub(ac->env, a, ac->mmu_idx, ac->ra));
    case 2:
        return T(x86_linear_lduw(ac->env, a, ac->mmu_idx, ac->ra));
    case 4:
        return T(x86_linear_ldl(ac->env, a, ac->mmu_idx, ac->ra));
    default:
        return T(x86_linear_ldq(ac->env, a, ac->mmu_idx, ac->ra));
    }
}

template <typename T> void access_store(X86Access *ac, vaddr addr, T val)
{
    if (uint8_t *p = access_ptr(ac, addr, sizeof(T))) {
        host_store(p, val);
        return;
    }
    target_ulong a = target_ulong(addr);
    switch (sizeof(T)) {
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
        x86_linear_stq(ac->env, a, uint64_t(val), ac->mmu_idx, ac->ra);
        break;
    }
}

} // namespace

uint8_t access_ldb(X86Access *ac, vaddr addr)
{
    return access_load<uint8_t>(ac, addr);
}

uint16_t access_ldw(X86Access *ac, vaddr addr)
{
    return access_load<uint16_t>(ac, addr);
}

uint32_t access_ldl(X86Access *ac, vaddr addr)
{
    return access_load<uint32_t>(ac, addr);
}

uint64_t access_ldq(X86Access *ac, vaddr addr)
{
    return access_load<uint64_t>(ac, addr);
}

void access_stb(X86Access *ac, vaddr addr, uint8_t val)
{
    access_store(ac, addr, val);
}

void access_stw(X86Access *ac, vaddr addr, uint16_t val)
{
    access_store(ac, addr, val);
}

void access_stl(X86Access *ac, vaddr addr, uint32_t val)
{
    access_store(ac, addr, val);
}

void access_stq(X86Access *ac, vaddr addr, uint64_t val)
{
    access_store(ac, addr, val);
}
