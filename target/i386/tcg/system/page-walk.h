// The guest page-table walk behind the software TLB's fill: 32-bit paging
// with 4 KiB and 4 MiB pages (PSE-36), PAE with 4 KiB and 2 MiB pages and
// NX, CR0.WP, SMEP, SMAP and the A20 gate, and under SVM nested paging the
// nested tables behind every guest-physical address.
#pragma once

#include "target/i386/cpu.h"
#include "accel/tcg/cpu-exec.h"
#include "accel/tcg/cpu-ops.h"
#include "exec/memattrs.h"

// Bits of the paging-mode word.
#define PG_MODE_PAE (1 << 0)
#define PG_MODE_LMA (1 << 1)
#define PG_MODE_NXE (1 << 2)
#define PG_MODE_PSE (1 << 3)
#define PG_MODE_LA57 (1 << 4)
#define PG_MODE_WP (1 << 16)
#define PG_MODE_PKE (1 << 17)
#define PG_MODE_PKS (1 << 18)
#define PG_MODE_SMEP (1 << 19)
#define PG_MODE_PG (1 << 20)
#define PG_MODE_PGE (1 << 21)

// Page-table entry bits.
#define PG_RW_MASK (1 << 1)
#define PG_USER_MASK (1 << 2)
#define PG_ACCESSED_MASK (1 << 5)
#define PG_DIRTY_MASK (1 << 6)
#define PG_NX_MASK (1ULL << 63)
#define PG_ADDRESS_MASK 0x000ffffffffff000ULL

// Page-fault error-code bits.
#define PG_ERROR_P_MASK 0x01
#define PG_ERROR_W_MASK 0x02
#define PG_ERROR_U_MASK 0x04
#define PG_ERROR_RSVD_MASK 0x08
#define PG_ERROR_I_D_MASK 0x10

#define MSR_EFER_NXE (1 << 11)

typedef struct TranslateParams {
    uint32_t addr = 0;
    uint32_t cr3 = 0;
    int pg_mode = 0;
    int mmu_idx = 0;
    // Index through which page-table entries are read.
    int ptw_idx = MMU_PHYS_IDX;
    MMUAccessType access_type = MMU_DATA_LOAD;
} TranslateParams;

typedef struct TranslateResult {
    hwaddr paddr = 0;
    int prot = 0;
    int page_size = 0;
    bool global = false;
} TranslateResult;

typedef enum TranslateFaultStage2 {
    S2_NONE = 0,
    S2_GPA = 1,
    S2_GPT = 2,
} TranslateFaultStage2;

typedef struct TranslateFault {
    int exception_index = 0;
    int error_code = 0;
    uint32_t cr2 = 0;
    TranslateFaultStage2 stage2 = S2_NONE;
} TranslateFault;

int get_pg_mode(const CPUX86State *env);
// Walks the tables for IN; false with ERR filled when the access faults.
// Accessed and dirty bits are set on the way.
[[nodiscard]] bool mmu_translate(CPUX86State *env, const TranslateParams *in, TranslateResult *out,
                                 TranslateFault *err, uintptr_t ra);

// What a successful fill installs in the software TLB.
typedef struct X86TLBFill {
    vaddr page = 0;
    int mmu_idx = 0;
    hwaddr phys_addr = 0;
    MemTxAttrs attrs = {};
    int prot = 0;
    int lg_page_size = 0;
    bool global = false;
} X86TLBFill;

// The translation of ADDR for ACCESS_TYPE through MMU_IDX (walk parameters
// chosen from the CPU state); false with ERR filled on a fault.
[[nodiscard]] bool x86_tlb_fill_entry(CPUX86State *env, vaddr addr, MMUAccessType access_type,
                                      int mmu_idx, X86TLBFill *fill, TranslateFault *err,
                                      uintptr_t ra);
// Raises a failed walk: #PF with CR2, or the SVM exit that intercepts it.
[[noreturn]] void x86_raise_translate_fault(CPUX86State *env, const TranslateFault *err,
                                            uintptr_t ra);

// The engine's fill hook: installs the translation, or raises the fault
// (with PROBE, returns false and leaves the error code in env->error_code).
bool x86_cpu_tlb_fill(CPUState *cs, vaddr addr, int size, MMUAccessType access_type, int mmu_idx,
                      bool probe, uintptr_t retaddr);
