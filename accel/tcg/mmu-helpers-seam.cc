// The software MMU's slow-path helpers until the software MMU exists: no
// translated guest code runs yet, so reaching one is a broken invariant and
// ends the process with the helper's name.
#include "exec/mmu-helpers.h"

[[noreturn]] static void no_softmmu(const char *name)
{
    fprintf(stderr, "%s: the software MMU is not available\n", name);
    abort();
}

uint64_t helper_ldub_mmu(void *, uint64_t, MemOpIdx, uintptr_t)
{
    no_softmmu(__func__);
}
uint64_t helper_lduw_mmu(void *, uint64_t, MemOpIdx, uintptr_t)
{
    no_softmmu(__func__);
}
uint64_t helper_ldul_mmu(void *, uint64_t, MemOpIdx, uintptr_t)
{
    no_softmmu(__func__);
}
uint64_t helper_ldq_mmu(void *, uint64_t, MemOpIdx, uintptr_t)
{
    no_softmmu(__func__);
}
Int128 helper_ld16_mmu(void *, uint64_t, MemOpIdx, uintptr_t)
{
    no_softmmu(__func__);
}
void helper_stb_mmu(void *, uint64_t, uint32_t, MemOpIdx, uintptr_t)
{
    no_softmmu(__func__);
}
void helper_stw_mmu(void *, uint64_t, uint32_t, MemOpIdx, uintptr_t)
{
    no_softmmu(__func__);
}
void helper_stl_mmu(void *, uint64_t, uint32_t, MemOpIdx, uintptr_t)
{
    no_softmmu(__func__);
}
void helper_stq_mmu(void *, uint64_t, uint64_t, MemOpIdx, uintptr_t)
{
    no_softmmu(__func__);
}
void helper_st16_mmu(void *, uint64_t, Int128, MemOpIdx, uintptr_t)
{
    no_softmmu(__func__);
}
