// Bulk repeats of STOS and MOVS.  Before its repeat loop, a REP STOS or REP
// MOVS with 32-bit addresses runs the iterations it can on guest RAM that
// the software TLB maps straight to host memory, page by page, and leaves
// the rest to the translated loop: the first page that is not plain RAM
// (device memory, a page with translated code or watchpoints, one not yet
// mapped or that would fault), a backward direction, and always the last
// iteration of the current pass, so that faults, RF and the passes of
// 65536 iterations stay the loop's.  Nothing here faults.
#include <algorithm>
#include <cstring>

#include "accel/tcg/cpu-ops.h"
#include "exec/cpu-common.h"
#include "exec/mmu-helpers.h"
#include "target/i386/tcg/helper-proto.h"

namespace
{

// The iterations of the pass ECX starts that the bulk may run: all but the
// pass's last one.  A pass ends when the low 16 bits of the count reach 0.
uint32_t bulk_budget(uint32_t ecx)
{
    if (!ecx) {
        return 0;
    }
    uint32_t low = ecx & 0xffff;
    return (low ? low : 0x10000) - 1;
}

uint32_t linear(const CPUX86State *env, int seg, uint32_t ofs)
{
    return seg < 0 ? ofs : uint32_t(env->segs[seg].base + ofs);
}

// Whole elements of SIZE bytes from ADDR to the end of its page.
uint32_t room_in_page(uint32_t addr, unsigned size)
{
    return (TARGET_PAGE_SIZE - (addr & (TARGET_PAGE_SIZE - 1))) / size;
}

// Host memory of the page of ADDR for ACCESS, or null when the page may not
// be used directly (or this CPU reaches guest memory without a software TLB).
uint8_t *direct(CPUX86State *env, uint32_t addr, MMUAccessType access, int mmu_idx)
{
    if (!env_cpu(env)->tlb_initialized) {
        return nullptr;
    }
    return static_cast<uint8_t *>(tlb_vaddr_to_host(env, addr, access, mmu_idx));
}

} // namespace

void target_i386_helper_rep_stos_bulk(CPUX86State *env, uint32_t ot, int32_t es, int32_t mmu_idx)
{
    if (env->df != 1) {
        return;
    }
    unsigned size = 1u << ot;
    uint32_t value = env->regs[R_EAX];
    for (uint32_t n = bulk_budget(env->regs[R_ECX]); n;) {
        uint32_t dst = linear(env, es, env->regs[R_EDI]);
        uint32_t k = std::min(n, room_in_page(dst, size));
        uint8_t *p = k ? direct(env, dst, MMU_DATA_STORE, mmu_idx) : nullptr;
        if (!p) {
            return;
        }
        if (size == 1) {
            memset(p, int(value & 0xff), k);
        } else {
            for (uint32_t i = 0; i < k; i++) {
                memcpy(p + i * size, &value, size);
            }
        }
        env->regs[R_EDI] += k * size;
        env->regs[R_ECX] -= k;
        n -= k;
    }
}

void target_i386_helper_rep_movs_bulk(CPUX86State *env, uint32_t ot, int32_t src_seg, int32_t es,
                                      int32_t mmu_idx)
{
    if (env->df != 1) {
        return;
    }
    unsigned size = 1u << ot;
    for (uint32_t n = bulk_budget(env->regs[R_ECX]); n;) {
        uint32_t src = linear(env, src_seg, env->regs[R_ESI]);
        uint32_t dst = linear(env, es, env->regs[R_EDI]);
        uint32_t k = std::min({n, room_in_page(src, size), room_in_page(dst, size)});
        uint8_t *from = k ? direct(env, src, MMU_DATA_LOAD, mmu_idx) : nullptr;
        uint8_t *to = from ? direct(env, dst, MMU_DATA_STORE, mmu_idx) : nullptr;
        if (!to) {
            return;
        }
        size_t bytes = size_t(k) * size;
        if (to > from && to < from + bytes) {
            // Element by element upwards: a destination just above the
            // source repeats what was copied first.
            for (uint32_t i = 0; i < k; i++) {
                uint32_t v;
                memcpy(&v, from + i * size, size);
                memcpy(to + i * size, &v, size);
            }
        } else {
            memmove(to, from, bytes);
        }
        env->regs[R_ESI] += k * size;
        env->regs[R_EDI] += k * size;
        env->regs[R_ECX] -= k;
        n -= k;
    }
}
