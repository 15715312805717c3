// The software MMU's slow path until the software TLB exists: no guest
// page can be looked up, so reaching any of these is a broken invariant
// and ends the process with the entry point's name.
#include "exec/mmu-helpers.h"

#include "tcg/helper-info.h"

[[noreturn]] static void no_softmmu(const char *name)
{
    fprintf(stderr, "%s: the software MMU is not available\n", name);
    abort();
}

#define SEAM_LD(T, NAME)                                                                           \
    T NAME(void *, uint64_t, MemOpIdx, uintptr_t)                                                  \
    {                                                                                              \
        no_softmmu(__func__);                                                                      \
    }
#define SEAM_ST(T, NAME)                                                                           \
    void NAME(void *, uint64_t, T, MemOpIdx, uintptr_t)                                            \
    {                                                                                              \
        no_softmmu(__func__);                                                                      \
    }

SEAM_LD(uint64_t, helper_ldub_mmu)
SEAM_LD(uint64_t, helper_lduw_mmu)
SEAM_LD(uint64_t, helper_ldul_mmu)
SEAM_LD(uint64_t, helper_ldq_mmu)
SEAM_LD(uint64_t, helper_ldsb_mmu)
SEAM_LD(uint64_t, helper_ldsw_mmu)
SEAM_LD(uint64_t, helper_ldsl_mmu)
SEAM_LD(Int128, helper_ld16_mmu)
SEAM_ST(uint32_t, helper_stb_mmu)
SEAM_ST(uint32_t, helper_stw_mmu)
SEAM_ST(uint32_t, helper_stl_mmu)
SEAM_ST(uint64_t, helper_stq_mmu)
SEAM_ST(Int128, helper_st16_mmu)
SEAM_LD(uint8_t, cpu_ldb_mmu)
SEAM_LD(uint16_t, cpu_ldw_mmu)
SEAM_LD(uint32_t, cpu_ldl_mmu)
SEAM_LD(uint64_t, cpu_ldq_mmu)
SEAM_LD(Int128, cpu_ld16_mmu)
SEAM_ST(uint8_t, cpu_stb_mmu)
SEAM_ST(uint16_t, cpu_stw_mmu)
SEAM_ST(uint32_t, cpu_stl_mmu)
SEAM_ST(uint64_t, cpu_stq_mmu)
SEAM_ST(Int128, cpu_st16_mmu)
SEAM_LD(uint8_t, cpu_ldb_code_mmu)
SEAM_LD(uint16_t, cpu_ldw_code_mmu)
SEAM_LD(uint32_t, cpu_ldl_code_mmu)
SEAM_LD(uint64_t, cpu_ldq_code_mmu)

Int128 helper_ld_i128(void *, uint64_t, MemOpIdx)
{
    no_softmmu(__func__);
}

void helper_st_i128(void *, uint64_t, Int128, MemOpIdx)
{
    no_softmmu(__func__);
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

void *atomic_mmu_lookup(CPUState *, vaddr, MemOpIdx, int, uintptr_t)
{
    no_softmmu(__func__);
}

// No plug-in arms memory callbacks yet: the callers test plugin_mem_cbs,
// which stays null, so reaching this is a broken invariant.
void zuvo_plugin_vcpu_mem_cb(CPUState *, uint64_t, uint64_t, uint64_t, MemOpIdx, int)
{
    fprintf(stderr, "zuvo_plugin_vcpu_mem_cb: no plug-in memory callbacks exist\n");
    abort();
}
