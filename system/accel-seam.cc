// The execution engine as the memory API sees it until the engine exists:
// guest code is always translated, no hardware accelerator is present, the
// x86 guest is little-endian with 4 KiB pages, and with no translated code
// and no vCPU yet, invalidation and TLB re-arming have nothing to act on.
#include "util/osdep.h"
#include "exec/cpu-common.h"

bool tcg_allowed = true;
bool kvm_allowed = false;
TargetPageBits target_page = { .bits = TARGET_PAGE_BITS, .mask = TARGET_PAGE_MASK };

void finalize_target_page_bits(void)
{
    target_page.bits = TARGET_PAGE_BITS;
    target_page.mask = TARGET_PAGE_MASK;
}

bool target_big_endian(void)
{
    return false;
}

void tb_invalidate_phys_range(CPUState *, ram_addr_t, ram_addr_t)
{
    // No translation block exists before the translator does.
}

void tlb_reset_dirty(CPUState *, uintptr_t, uintptr_t)
{
    // No software TLB exists before the execution engine does.
}
