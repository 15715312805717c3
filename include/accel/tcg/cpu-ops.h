// The hooks a guest CPU model gives the execution engine.  translate_code,
// get_tb_cpu_state, mmu_index, cpu_exec_interrupt, cpu_exec_reset,
// pointer_wrap and initialize are required (checked at the first realize);
// a model whose blocks are PC-relative must also give synchronize_from_tb,
// since such a block has no pc to restore.  Every other hook may be null.
#pragma once

#include "util/osdep.h"
#include "exec/memattrs.h"
#include "exec/vaddr.h"
#include "exec/hwaddr.h"
#include "exec/translation-block.h"
#include "exec/memop.h"
#include "tcg/tcg.h"

typedef struct CPUState CPUState;
typedef struct CPUTLBEntryFull CPUTLBEntryFull;
typedef struct CPUWatchpoint CPUWatchpoint;

// Kind of a guest memory access.
typedef enum MMUAccessType {
    MMU_DATA_LOAD = 0,
    MMU_DATA_STORE = 1,
    MMU_INST_FETCH = 2,
} MMUAccessType;

typedef struct TCGCPUOps {
    bool mttcg_supported = false;
    // A store into the executing block restarts its instruction.
    bool precise_smc = false;
    TCGBar guest_default_memory_order = (TCGBar)0;
    void (*initialize)(void) = nullptr;
    // Fills the op list through translator_loop; sets tb->size and icount.
    void (*translate_code)(CPUState *cpu, TranslationBlock *tb, int *max_insns, vaddr pc,
                           void *host_pc) = nullptr;
    TCGTBCPUState (*get_tb_cpu_state)(CPUState *cpu) = nullptr;
    void (*synchronize_from_tb)(CPUState *cpu, const TranslationBlock *tb) = nullptr;
    void (*restore_state_to_opc)(CPUState *cpu, const TranslationBlock *tb,
                                 const uint64_t *data) = nullptr;
    void (*cpu_exec_enter)(CPUState *cpu) = nullptr;
    void (*cpu_exec_exit)(CPUState *cpu) = nullptr;
    void (*debug_excp_handler)(CPUState *cpu) = nullptr;
    int (*mmu_index)(CPUState *cpu, bool ifetch) = nullptr;
    void (*poll_during_halt)(CPUState *cpu) = nullptr;
    void (*leaving_halt)(CPUState *cpu) = nullptr;
    void (*do_interrupt)(CPUState *cpu) = nullptr;
    bool (*cpu_exec_interrupt)(CPUState *cpu, int interrupt_request) = nullptr;
    void (*cpu_exec_reset)(CPUState *cpu) = nullptr;
    bool (*tlb_fill_align)(CPUState *cpu, CPUTLBEntryFull *out, vaddr addr,
                           MMUAccessType access_type, int mmu_idx, MemOp memop, int size,
                           bool probe, uintptr_t ra) = nullptr;
    bool (*tlb_fill)(CPUState *cpu, vaddr address, int size, MMUAccessType access_type, int mmu_idx,
                     bool probe, uintptr_t retaddr) = nullptr;
    vaddr (*pointer_wrap)(CPUState *cpu, int mmu_idx, vaddr result, vaddr base) = nullptr;
    void (*do_transaction_failed)(CPUState *cpu, hwaddr physaddr, vaddr addr, unsigned size,
                                  MMUAccessType access_type, int mmu_idx, MemTxAttrs attrs,
                                  MemTxResult response, uintptr_t retaddr) = nullptr;
    // Does not return.
    void (*do_unaligned_access)(CPUState *cpu, vaddr addr, MMUAccessType access_type, int mmu_idx,
                                uintptr_t retaddr) = nullptr;
    vaddr (*adjust_watchpoint_address)(CPUState *cpu, vaddr addr, int len) = nullptr;
    bool (*debug_check_watchpoint)(CPUState *cpu, CPUWatchpoint *wp) = nullptr;
    bool (*debug_check_breakpoint)(CPUState *cpu) = nullptr;
    bool (*io_recompile_replay_branch)(CPUState *cpu, const TranslationBlock *tb) = nullptr;
    bool (*need_replay_interrupt)(int interrupt_request) = nullptr;
} TCGCPUOps;

// Checks the required hooks of OPS (the assertion names a missing one).
// PC_RELATIVE: the model translates PC-relative blocks.
void tcg_cpu_ops_check(const TCGCPUOps *ops, bool pc_relative);
