// What the engine's own files share and nobody else uses: the block hash
// table, the page locks held during a translation, breakpoint checks and
// the execution log.
#pragma once

#include "accel/tcg/cpu-exec.h"
#include "exec/tb-jmp-cache.h"

#define CPU_INTERRUPT_EXITTB 0x0004
#define CPU_INTERRUPT_HALT 0x0020
#define CPU_INTERRUPT_DEBUG 0x0080
#define CPU_INTERRUPT_RESET 0x0400
// Bits not offered to the CPU while single-stepping without interrupts.
#define CPU_INTERRUPT_SSTEP_MASK 0x125a
#define SSTEP_ENABLE 0x1
#define SSTEP_NOIRQ 0x2

// The block for KEY in the global hash table; *IS_GLOBAL tells whether it
// may be kept across a non-global flush.
TranslationBlock *tb_htable_lookup(CPUState *cpu, const TCGTBCPUState &key, bool *is_global);

// The RAM page the code at ADDR comes from, read without a fault: -1 when
// the page is not mapped for a fetch (nothing raised), or not RAM, or
// mapped in pieces smaller than a page.  *HOST, if given, gets its host
// address.
tb_page_addr_t tb_code_page_probe(CPUState *cpu, vaddr addr, void **host);

// Page locks of a block being generated.
void tb_lock_page0(tb_page_addr_t paddr);
void tb_lock_page1(tb_page_addr_t paddr0, tb_page_addr_t paddr1);
void tb_unlock_page1(tb_page_addr_t paddr0, tb_page_addr_t paddr1);
void tb_unlock_pages(TranslationBlock *tb);
// Links TB into its pages and the hash table and unlocks the pages: TB,
// or the identical block already there.
TranslationBlock *tb_link_page(TranslationBlock *tb);
// Restart code of a translation whose second page had to be locked anew.
#define TB_GEN_RESTART_RELOCK (-3)

// The breakpoint check of the loop: true when one fires (exception set);
// a breakpoint elsewhere on the page changes *CFLAGS.
bool check_for_breakpoints(CPUState *cpu, vaddr pc, uint32_t *cflags);
static inline bool cpu_has_breakpoints(CPUState *cpu)
{
    return !ZTAILQ_EMPTY(&cpu->breakpoints);
}
// "exec" or "cpu" logging is on: the inline probe stays off.
bool tb_exec_logging(void);
// Whether a chain of TB's slot to TB_NEXT enters TB_NEXT past its
// exit-request check (tb_add_jump).
bool tb_chain_enters_past_check(const TranslationBlock *tb, const TranslationBlock *tb_next);
void log_cpu_exec(vaddr pc, CPUState *cpu, const TranslationBlock *tb);

// Restores the state of the instruction of TB at HOST_PC, if it has one.
void cpu_restore_state_from_tb(CPUState *cpu, const TranslationBlock *tb, uintptr_t host_pc);

// The loop's clean-up after a long jump back into it.
void cpu_exec_longjmp_cleanup(CPUState *cpu);

// Tracks how many execution loops this thread runs.
void cpu_loop_enter(void);
void cpu_loop_leave(void);
