// The execution engine's entry points: the execution loop and the ways out
// of it, the per-vCPU compile flags, block lookup and the jump cache, block
// generation and state restore, block maintenance, and the helpers that
// generated code calls to find its next block.
//
// Translated code, helpers and the software MMU leave the loop only through
// the cpu_loop_exit family, a siglongjmp back into cpu_exec: no object with
// a non-trivial destructor may live in a frame such a jump skips.
#pragma once

#include "util/osdep.h"
#include "exec/translation-block.h"
#include "exec/cpu-common.h"
#include "accel/tcg/cpu-ops.h"
#include "tcg/helper-info.h"
#include "accel/tcg/cpu-neg.h"
#include "hw/core/cpu.h"

typedef struct Error Error;
typedef struct CPUJumpCache CPUJumpCache;

// ---- Set-up --------------------------------------------------------------------

// One-time set-up of the engine: page tables, block hash table, code
// generator with its buffer (TB_SIZE bytes, 0 = default) and prologue.
void tcg_exec_init(size_t tb_size, int splitwx, unsigned max_threads);
bool tcg_exec_initialized(void);
// Per-vCPU set-up at realize: the first realize checks the class's hooks
// and calls their initialize; the jump cache is allocated and published.
bool tcg_exec_realizefn(CPUState *cpu, Error **errp);
void tcg_exec_unrealizefn(CPUState *cpu);

// ---- Execution loop --------------------------------------------------------------

// Runs the vCPU until it must leave; the EXCP_* code why.  Without the BZL.
int cpu_exec(CPUState *cpu);
// Runs the current instruction alone with every other vCPU stopped.
void cpu_exec_step_atomic(CPUState *cpu);

[[noreturn]] void cpu_loop_exit(CPUState *cpu);
[[noreturn]] void cpu_loop_exit_noexc(CPUState *cpu);
// Restores the state of the instruction at host address PC (0: none) first.
[[noreturn]] void cpu_loop_exit_restore(CPUState *cpu, uintptr_t pc);
[[noreturn]] void cpu_loop_exit_atomic(CPUState *cpu, uintptr_t pc);

// Runs BODY (OPAQUE) as translated code would run a helper: a
// cpu_loop_exit inside it comes back here.  True when it left that way.
// Nests; the vCPU's own loop target is kept.
bool cpu_loop_run(CPUState *cpu, void (*body)(void *opaque), void *opaque);
// True while this thread runs cpu_exec or cpu_loop_run.
bool cpu_loop_active(void);

// Makes the running block sequence stop at the next block start.
void tcg_kick_vcpu_thread(CPUState *cpu);

bool cpu_in_exclusive_context(const CPUState *cpu);
// Neither parallel mode nor inside an exclusive section of its own.
bool cpu_in_serial_context(CPUState *cpu);

// ---- Compile flags ---------------------------------------------------------------

static inline uint32_t tcg_cflags(CPUState *cpu)
{
    return __atomic_load_n(&cpu_neg(cpu)->tcg_cflags, __ATOMIC_RELAXED);
}
bool tcg_cflags_has(CPUState *cpu, uint32_t flags);
// ORs mode-independent bits in; any bit of 0xfff is refused.
void tcg_cflags_set(CPUState *cpu, uint32_t flags);
// The flags the vCPU's modes give (single step, one insn per block, "nochain").
uint32_t tcg_cflags_for_modes(CPUState *cpu, uint32_t old);
// Queues the recomputation on every vCPU (BZL held).
void tcg_update_all_cflags(void);
// The accelerator's "one-insn-per-tb" option.
extern bool one_insn_per_tb;

// ---- Lookup and the jump cache -----------------------------------------------------

// The block for KEY, or null when it must be translated.
TranslationBlock *tb_lookup(CPUState *cpu, TCGTBCPUState key);
// Enters TB as the block of the key PC, FLAGS (the lookup's, which differs
// from tb->flags in the block's free bits), TB's cs_base and compile flags.
void tb_jmp_cache_store(CPUState *cpu, CPUJumpCache *jc, uint32_t set, TranslationBlock *tb,
                        vaddr pc, uint32_t flags, uint32_t gen, bool is_global);
void tcg_flush_jmp_cache(CPUState *cpu);
// Drops the entries from non-global pages; on the vCPU's own thread.
void tcg_flush_jmp_cache_nonglobal(CPUState *cpu);
void tcg_sync_jmp_cache_fast(CPUState *cpu);
// Stores 0 as the published generation in every vCPU (log mask changed).
void tcg_jmp_cache_unpublish_all(void);
uint32_t tb_jmp_cache_hash_func(vaddr pc);
// The hash table's hash of a block (PC is ignored for PC-relative ones).
uint32_t tb_hash_func(tb_page_addr_t phys_pc, vaddr pc, uint64_t cs_base, uint32_t flags,
                      uint32_t cflags);

// ---- Generation and state restore ----------------------------------------------------

TranslationBlock *tb_gen_code(CPUState *cpu, TCGTBCPUState key);
bool cpu_restore_state(CPUState *cpu, uintptr_t host_pc);
bool cpu_unwind_state_data(CPUState *cpu, uintptr_t host_pc, uint64_t *data);
// Instructions from the restored one to the end of TB, or -1.
int cpu_unwind_data_from_tb(const TranslationBlock *tb, uintptr_t host_pc, uint64_t *data);
[[noreturn]] void cpu_io_recompile(CPUState *cpu, uintptr_t retaddr);
void tb_check_watchpoint(CPUState *cpu, uintptr_t retaddr);

// ---- Maintenance -------------------------------------------------------------------

void page_init(void);
void tb_htable_init(void);
void tb_invalidate_phys_range_fast(CPUState *cpu, ram_addr_t start, unsigned len,
                                   uintptr_t retaddr);
// Invalidates one block; PAGE_ADDR -1 takes the block's page locks here.
void tb_phys_invalidate(TranslationBlock *tb, tb_page_addr_t page_addr);
// Discards every block (exclusive section or stopped machine).
void tb_flush__exclusive_or_serial(void);
// Schedules that as safe work; several requests for one full buffer flush once.
void queue_tb_flush(CPUState *cpu);
// After a change of a bit some blocks leave out of their key: resets the
// chained slots from such blocks into blocks whose code keys on the bit
// (see TB_FLAGS_REUSE_MASK), as safe work on CPU.
void queue_tb_unchain_keyed(CPUState *cpu);
uint32_t tb_flush_count_get(void);
uint32_t tb_phys_invalidate_count_get(void);
// Number of blocks in the hash table.
size_t tb_htable_count(void);
// The JIT report ("info jit", x-query-jit, the accelerator's statistics
// hook): appended to BUF for ACCEL, or for the current accelerator.
typedef struct AccelState AccelState;
void tcg_get_stats(AccelState *accel, GString *buf);
void tcg_dump_stats(GString *buf);
// The hash table's shape; freed with zht_statistics_destroy.
struct zht_stats;
void tb_htable_statistics(struct zht_stats *stats);
void tb_set_jmp_target(TranslationBlock *tb, int n, uintptr_t addr);
void tb_reset_jump(TranslationBlock *tb, int n);

// ---- What generated code calls ----------------------------------------------------------

extern "C" {
const void *helper_lookup_tb_ptr(void *env);
const void *helper_lookup_tb_ptr_state(void *env, uint64_t pc, uint64_t cs_base, uint32_t flags);
const void *helper_lookup_tb_ptr_miss(void *env);
}
extern TCGHelperInfo helper_info_lookup_tb_ptr;
extern TCGHelperInfo helper_info_lookup_tb_ptr_state;
extern TCGHelperInfo helper_info_lookup_tb_ptr_miss;

// ---- Guest code fetch ----------------------------------------------------------------

// RAM address of the code at virtual ADDR (-1 when no RAM is behind it),
// with its host address in *HOSTP (may be null).
tb_page_addr_t get_page_addr_code_hostp(CPUState *cpu, vaddr addr, void **hostp);
// The same, telling whether the page is mapped global.
tb_page_addr_t get_page_addr_code_global(CPUState *cpu, vaddr addr, bool *is_global);
// Code loads that do not go through a host pointer.
uint8_t cpu_ldub_code(CPUState *cpu, vaddr addr);
// Stores into [ram_addr page] take the code-notification path while it
// holds translated code.
void tlb_protect_code(ram_addr_t ram_addr);
void tlb_unprotect_code(ram_addr_t ram_addr);

// ---- Test hooks ---------------------------------------------------------------------

// Counted calls of helper_lookup_tb_ptr_miss and of the full lookups, for
// tests that check the inline probe hits.
extern uint64_t tb_lookup_miss_helper_calls;
// Counted translations (tb_gen_code), for tests that check a block is
// found again rather than translated again.
extern uint64_t tb_gen_code_calls;
