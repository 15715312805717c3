// The execution loop: finds or translates the block for the vCPU's state,
// chains it to the block before it, runs it and acts on how it left;
// delivers guest exceptions and interrupts between blocks under the BZL;
// the long-jump exits of helpers; the exclusive atomic step; the per-vCPU
// compile flags and the vCPU's engine set-up at realize.
#include "util/osdep.h"
#include "accel/tcg/internal.h"
#include "accel/tcg/icount.h"
#include "hw/core/boards.h"
#include "accel/tcg/cpu-work.h"
#include "exec/tb-jmp-cache.h"
#include "replay/replay.h"
#include "system/bzl.h"
#include "system/cpus.h"
#include "system/memory-access.h"
#include "tcg/region.h"
#include "util/atomic.h"
#include "util/error.h"
#include "util/log.h"
#include "util/perf-stat.h"
#include "util/rcu.h"
#include "trace/trace-accel_tcg.h"

bool one_insn_per_tb;

static const char *const excp_names[] = {
    "async interruption", "hlt instruction", "debug", "halted", "yield", "emulate atomic",
};

const char *excp_name(int excp)
{
    unsigned i = (unsigned)(excp - EXCP_INTERRUPTION);
    return i < ARRAY_SIZE(excp_names) ? excp_names[i] : "unknown";
}

// ---- Ways out of the loop -------------------------------------------------------

static thread_local int loop_depth;

void cpu_loop_enter(void)
{
    loop_depth++;
}

void cpu_loop_leave(void)
{
    assert(loop_depth > 0);
    loop_depth--;
}

bool cpu_loop_active(void)
{
    return loop_depth > 0;
}

void cpu_loop_exit(CPUState *cpu)
{
    if (!loop_depth) {
        fprintf(stderr, "cpu_loop_exit: cpu %d left a helper outside an execution loop\n",
                cpu ? cpu->cpu_index : -1);
        abort();
    }
    CPUNegativeOffsetState *neg = cpu_neg(cpu);
    neg->can_do_io = true;
    neg->plugin_mem_cbs = nullptr;
    siglongjmp(cpu->jmp_env, 1);
}

void cpu_loop_exit_noexc(CPUState *cpu)
{
    cpu->exception_index = -1;
    cpu_loop_exit(cpu);
}

void cpu_loop_exit_restore(CPUState *cpu, uintptr_t pc)
{
    if (pc) {
        cpu_restore_state(cpu, pc);
    }
    cpu_loop_exit(cpu);
}

void cpu_loop_exit_atomic(CPUState *cpu, uintptr_t pc)
{
    assert(!cpu_in_serial_context(cpu) && "!cpu_in_serial_context(cpu)");
    cpu->exception_index = EXCP_EMULATE_ATOMIC;
    zuvo_log_mask(CPU_LOG_INT, "raise exception: 0x%x (internal: %s)\n", EXCP_EMULATE_ATOMIC,
                  excp_name(EXCP_EMULATE_ATOMIC));
    cpu_loop_exit_restore(cpu, pc);
}

bool cpu_loop_run(CPUState *cpu, void (*body)(void *opaque), void *opaque)
{
    sigjmp_buf saved;
    memcpy(saved, cpu->jmp_env, sizeof(saved));
    volatile bool left = false;
    cpu_loop_enter();
    if (sigsetjmp(cpu->jmp_env, 0) == 0) {
        body(opaque);
    } else {
        left = true;
    }
    cpu_loop_leave();
    memcpy(cpu->jmp_env, saved, sizeof(saved));
    return left;
}

void tcg_kick_vcpu_thread(CPUState *cpu)
{
    zatomic_set(&cpu->exit_request, true);
    zatomic_set(&cpu_neg(cpu)->icount_decr.u16.high, (uint16_t)0xffff);
}

bool cpu_in_exclusive_context(const CPUState *cpu)
{
    return cpu->exclusive_context_count > 0;
}

bool cpu_in_serial_context(CPUState *cpu)
{
    return !tcg_cflags_has(cpu, CF_MULTI_THREADED) || cpu_in_exclusive_context(cpu);
}

// ---- Compile flags -----------------------------------------------------------------

bool tcg_cflags_has(CPUState *cpu, uint32_t flags)
{
    return (tcg_cflags(cpu) & flags) != 0;
}

void tcg_cflags_set(CPUState *cpu, uint32_t flags)
{
    assert(!(flags & CF_MODE_MASK) && "!(flags & CF_MODE_MASK)");
    if (flags & CF_PC_RELATIVE) {
        // A PC-relative block keeps no pc: only the model can reload it.
        assert(cpu->cc->tcg_ops && cpu->cc->tcg_ops->synchronize_from_tb && "synchronize_from_tb");
    }
    CPUNegativeOffsetState *neg = cpu_neg(cpu);
    zatomic_set(&neg->tcg_cflags, neg->tcg_cflags | flags);
}

uint32_t tcg_cflags_for_modes(CPUState *cpu, uint32_t old)
{
    if (cpu->singlestep_flags & SSTEP_ENABLE) {
        return cflags_single_step(old);
    }
    if (one_insn_per_tb) {
        return cflags_one_insn_per_tb(old);
    }
    return cflags_normal(old, zuvo_loglevel_mask(CPU_LOG_TB_NOCHAIN));
}

static void tcg_update_cflags_work(CPUState *cpu, run_on_cpu_data)
{
    CPUNegativeOffsetState *neg = cpu_neg(cpu);
    // Entries of blocks with the old flags no longer match the new ones.
    zatomic_set(&neg->tcg_cflags, tcg_cflags_for_modes(cpu, neg->tcg_cflags));
}

void tcg_update_all_cflags(void)
{
    assert(bzl_locked());
    CPUState *cpu;
    CPU_FOREACH(cpu)
    {
        async_run_on_cpu(cpu, tcg_update_cflags_work, RUN_ON_CPU_NULL);
    }
}

// ---- Realize -----------------------------------------------------------------------

void tcg_cpu_ops_check(const TCGCPUOps *ops, bool pc_relative)
{
    assert(ops && "tcg_ops");
    assert(ops->initialize && "initialize");
    assert(ops->translate_code && "translate_code");
    assert(ops->get_tb_cpu_state && "get_tb_cpu_state");
    assert(ops->mmu_index && "mmu_index");
    assert(ops->cpu_exec_interrupt && "cpu_exec_interrupt");
    assert(ops->cpu_exec_reset && "cpu_exec_reset");
    assert(ops->pointer_wrap && "pointer_wrap");
    if (pc_relative) {
        assert(ops->synchronize_from_tb && "synchronize_from_tb");
    }
}

bool tcg_exec_realizefn(CPUState *cpu, Error **)
{
    static const TCGCPUOps *initialized_ops;
    const TCGCPUOps *ops = cpu->cc->tcg_ops;
    if (initialized_ops != ops) {
        tcg_cpu_ops_check(ops, false);
        ops->initialize();
        initialized_ops = ops;
    }
    cpu->cflags_next_tb = UINT32_MAX;
    CPUNegativeOffsetState *neg = cpu_neg(cpu);
    neg->tcg_cflags = tcg_cflags_for_modes(cpu, neg->tcg_cflags);
    CPUJumpCache *jc = static_cast<CPUJumpCache *>(g_aligned_alloc0(1, sizeof(CPUJumpCache), 64));
    jc->gen = 1;
    jc->nonglobal_gen = 1;
    cpu->tb_jmp_cache = jc;
    neg->tb_jmp_cache_sets = jc->sets;
    tcg_sync_jmp_cache_fast(cpu);
    return true;
}

static void tb_jmp_cache_free_rcu(struct rcu_head *head)
{
    g_aligned_free(container_of(head, CPUJumpCache, rcu));
}

void tcg_exec_unrealizefn(CPUState *cpu)
{
    CPUNegativeOffsetState *neg = cpu_neg(cpu);
    CPUJumpCache *jc = cpu->tb_jmp_cache;
    zatomic_set(&neg->tb_jmp_cache_fast_gen, 0u);
    zatomic_set(&neg->tb_jmp_cache_sets, (CPUJumpCacheSet *)nullptr);
    cpu->tb_jmp_cache = nullptr;
    if (jc) {
        call_rcu1(&jc->rcu, tb_jmp_cache_free_rcu);
    }
}

// ---- Breakpoints and the log ----------------------------------------------------------

bool check_for_breakpoints(CPUState *cpu, vaddr pc, uint32_t *cflags)
{
    if (cpu->singlestep_flags & SSTEP_ENABLE) {
        return false;
    }
    bool match_page = false;
    CPUBreakpoint *bp;
    ZTAILQ_FOREACH(bp, &cpu->breakpoints, entry)
    {
        if (pc == bp->pc) {
            bool match_bp = false;
            if (bp->flags & BP_GDB) {
                match_bp = true;
            } else if (bp->flags & BP_CPU) {
                const TCGCPUOps *ops = cpu->cc->tcg_ops;
                assert(ops->debug_check_breakpoint && "debug_check_breakpoint");
                match_bp = ops->debug_check_breakpoint(cpu);
            }
            if (match_bp) {
                cpu->exception_index = EXCP_DEBUG_EVENT;
                return true;
            }
        } else if (((pc ^ bp->pc) & TARGET_PAGE_MASK) == 0) {
            match_page = true;
        } else if (!tcg_reference_shape &&
                   (bp->pc & TARGET_PAGE_MASK) == (pc & TARGET_PAGE_MASK) + TARGET_PAGE_SIZE) {
            // The faster shape's blocks may go on into the next page.
            match_page = true;
        }
    }
    if (match_page) {
        *cflags = cflags_breakpoint_page(*cflags);
    }
    return false;
}

bool tb_exec_logging(void)
{
    return zuvo_loglevel_mask(CPU_LOG_EXEC | CPU_LOG_TB_CPU);
}

void log_cpu_exec(vaddr pc, CPUState *cpu, const TranslationBlock *tb)
{
    if (!zuvo_log_in_addr_range(pc)) {
        return;
    }
    zuvo_log_mask(CPU_LOG_EXEC, "Trace %d: %p [%08llx/%016llx/%08x/%08x] %s\n", cpu->cpu_index,
                  tb->tc.ptr, (unsigned long long)tb->cs_base, (unsigned long long)pc, tb->flags,
                  tb->cflags, "");
    if (zuvo_loglevel_mask(CPU_LOG_TB_CPU) && cpu->cc->dump_state) {
        FILE *f = zuvo_log_trylock();
        if (f) {
            int flags = 0x40000; // the condition-code state
            if (zuvo_loglevel_mask(CPU_LOG_TB_FPU)) {
                flags |= CPU_DUMP_FPU;
            }
            if (zuvo_loglevel_mask(CPU_LOG_TB_VPU)) {
                flags |= 0x80000;
            }
            cpu->cc->dump_state(cpu, f, flags);
            zuvo_log_unlock(f);
        }
    }
}

// ---- One block ------------------------------------------------------------------

static const TranslationBlock *cpu_tb_exec(CPUState *cpu, TranslationBlock *itb, vaddr pc,
                                           int *tb_exit)
{
    if (tb_exec_logging()) {
        log_cpu_exec((itb->cflags & CF_PC_RELATIVE) && cpu->cc->get_pc ? cpu->cc->get_pc(cpu) : pc,
                     cpu, itb);
    }
    uintptr_t ret = tcg_zuvo_tb_exec(cpu_env(cpu), itb->tc.ptr);
    CPUNegativeOffsetState *neg = cpu_neg(cpu);
    neg->can_do_io = true;
    neg->plugin_mem_cbs = nullptr;

    const TranslationBlock *last_tb =
        ret > TB_EXIT_MASK
            ? (const TranslationBlock *)((ret & ~(uintptr_t)TB_EXIT_MASK) - tcg_splitwx_diff)
            : nullptr;
    *tb_exit = ret & TB_EXIT_MASK;
    trace_exec_tb_exit((void *)last_tb, *tb_exit);

    if (last_tb && *tb_exit > TB_EXIT_SLOT1) {
        // The block did not run: reload the pc it stands for.
        const TCGCPUOps *ops = cpu->cc->tcg_ops;
        if (ops->synchronize_from_tb) {
            ops->synchronize_from_tb(cpu, last_tb);
        } else {
            assert(!(last_tb->cflags & CF_PC_RELATIVE) && "synchronize_from_tb");
            assert(cpu->cc->set_pc && "set_pc");
            cpu->cc->set_pc(cpu, last_tb->pc);
        }
        if (zuvo_loglevel_mask(CPU_LOG_EXEC)) {
            vaddr lpc = cpu->cc->get_pc ? cpu->cc->get_pc(cpu) : last_tb->pc;
            if (zuvo_log_in_addr_range(lpc)) {
                zuvo_log_mask(CPU_LOG_EXEC,
                              "Stopped execution of TB chain before %p [%016llx] %s\n",
                              last_tb->tc.ptr, (unsigned long long)lpc, "");
            }
        }
    }

    if ((cpu->singlestep_flags & SSTEP_ENABLE) && cpu->exception_index == -1 &&
        *tb_exit <= TB_EXIT_SLOT1) {
        cpu->exception_index = EXCP_DEBUG_EVENT;
        cpu_loop_exit(cpu);
    }
    return last_tb;
}

// Whether a chain from a block free in a bit into one whose instructions
// read it may stand: on a machine that only ever has one vCPU, the change
// of the bit resets it (queue_tb_unchain_keyed) before the vCPU takes a
// chained slot again: the change ends its block, and the safe work runs at
// the exit check of the next block's entry.  With more vCPUs another one
// may run the free block under the other value while the chain stands.
static bool tb_chains_reset_at_key_change(void)
{
    return current_machine && current_machine->smp.max_cpus == 1;
}

// Whether TB's slot may enter TB_NEXT past its exit-request check.  Only
// from a block that allows it (x86_chains_past_check: not in the reference
// shape, under instruction counting, record and replay, single steps or an
// I/O instruction's block) to a later block of its own guest page, by
// physical address.  Every cycle of chained blocks then has an edge to a
// block at or before its source, which enters through the check: a stop
// or interrupt request waits at most for one run forward through a page's
// blocks, as it would for one long block, and the guest sees each
// interrupt at a block boundary as before.
bool tb_chain_enters_past_check(const TranslationBlock *tb, const TranslationBlock *tb_next)
{
    tb_page_addr_t from = tb->page_addr[0], to = tb_next->page_addr[0];
    return tb->chains_past_check && tb_next->past_check_offset && from != (tb_page_addr_t)-1 &&
           to != (tb_page_addr_t)-1 && to > from && ((to ^ from) & TARGET_PAGE_MASK) == 0;
}

// Chains slot N of TB to TB_NEXT, unless TB_NEXT is invalid or the slot is
// taken or being unlinked.
static void tb_add_jump(TranslationBlock *tb, int n, TranslationBlock *tb_next)
{
    assert(n == 0 || n == 1);
    if (tb->jmp_insn_offset[n] == TB_JMP_OFFSET_INVALID) {
        return; // the block left through a plain exit, not a slot
    }
    if ((tb->flags_free & ~tb_next->flags_unread) && !tb_chains_reset_at_key_change()) {
        // TB runs under both values of a bit TB_NEXT's instructions read.
        return;
    }
    uintptr_t target = (uintptr_t)tb_next->tc.ptr;
    if (n == tb->loop_jump) {
        // A loop's back edge keeps its globals in host registers without
        // storing them: it may only enter its own block, past the loads at
        // its start.  Any other block (a new translation of the same code,
        // other flags) is reached through the slot's exit, which stores.
        if (tb_next != tb) {
            return;
        }
        target += tb->loop_head_offset;
    } else if (tb_chain_enters_past_check(tb, tb_next)) {
        target += tb_next->past_check_offset;
    }
    zuvo_spin_lock(&tb_next->jmp_lock);
    if (tb_cflags(tb_next) & CF_INVALID) {
        zuvo_spin_unlock(&tb_next->jmp_lock);
        return;
    }
    if (zatomic_cmpxchg(&tb->jmp_dest[n], (uintptr_t)0, (uintptr_t)tb_next) != 0) {
        zuvo_spin_unlock(&tb_next->jmp_lock);
        return;
    }
    tb_set_jmp_target(tb, n, target);
    tb->jmp_list_next[n] = tb_next->jmp_list_head;
    tb_next->jmp_list_head = (uintptr_t)tb | n;
    zuvo_spin_unlock(&tb_next->jmp_lock);
    zuvo_log_mask(CPU_LOG_EXEC, "Linking TBs %p index %d -> %p\n", tb->tc.ptr, n, tb_next->tc.ptr);
}

// ---- Exceptions and interrupts --------------------------------------------------

static void cpu_check_refused_replay_interrupt(CPUState *cpu, int interrupt_request);

static bool cpu_handle_halt(CPUState *cpu)
{
    if (!cpu->halted) {
        return false;
    }
    const TCGCPUOps *ops = cpu->cc->tcg_ops;
    if (ops->poll_during_halt) {
        ops->poll_during_halt(cpu);
    }
    if (!cpu_has_work(cpu)) {
        // The vCPU goes idle: a replay whose log delivers an interrupt next
        // that this halted CPU refuses (interrupts off) would wait for good.
        if (replay_mode == REPLAY_MODE_PLAY) {
            bzl_lock();
            cpu_check_refused_replay_interrupt(cpu, cpu->interrupt_request);
            bzl_unlock();
        }
        return true;
    }
    if (ops->leaving_halt) {
        ops->leaving_halt(cpu);
    }
    cpu->halted = false;
    return false;
}

static void cpu_handle_debug_exception(CPUState *cpu)
{
    if (!cpu->watchpoint_hit) {
        CPUWatchpoint *wp;
        ZTAILQ_FOREACH(wp, &cpu->watchpoints, entry)
        {
            wp->flags &= ~BP_WATCHPOINT_HIT;
        }
    }
    const TCGCPUOps *ops = cpu->cc->tcg_ops;
    if (ops->debug_excp_handler) {
        ops->debug_excp_handler(cpu);
    }
}

// A yield (PAUSE) has no one to make room for when the vCPU has its host
// thread to itself and nothing asked it to stop: no exit request (every
// kick, stop, exclusive section and queued work sets one), no queued work,
// no instruction budget, no single-stepping.  The next turn of this loop is
// then the same as one through the thread's loop, without leaving the RCU
// read section and taking the BZL for nothing; pending interrupts are
// looked at as usual.
static bool cpu_yield_needs_thread_loop(CPUState *cpu)
{
    if (use_icount || (cpu->singlestep_flags & SSTEP_ENABLE) || zatomic_read(&cpu->exit_request) ||
        !cpu_work_list_empty(cpu)) {
        return true;
    }
    CPUState *other;
    CPU_FOREACH(other)
    {
        if (other != cpu && other->thread == cpu->thread) {
            return true; // round robin: the next vCPU gets its turn
        }
    }
    return false;
}

static bool cpu_handle_exception(CPUState *cpu, int *ret)
{
    if (cpu->exception_index < 0) {
        if (replay_has_exception() && cpu_neg(cpu)->icount_decr.u16.low + cpu->icount_extra == 0) {
            // The budget ends where the log has an exception: run just the
            // instruction that raises it.
            cpu->cflags_next_tb = cflags_replay_exception(tcg_cflags(cpu));
        }
        return false;
    }
    if (cpu->exception_index == EXCP_INTERRUPTION && !cpu_yield_needs_thread_loop(cpu)) {
        cpu->exception_index = -1;
        return false;
    }
    if (cpu->exception_index >= EXCP_INTERRUPTION) {
        *ret = cpu->exception_index;
        if (*ret == EXCP_DEBUG_EVENT) {
            cpu_handle_debug_exception(cpu);
        }
        cpu->exception_index = -1;
        return true;
    }
    if (!replay_exception()) {
        // A replay delivers the exception where the log has it; until then
        // the main loop gets its turn, unless an interrupt comes first.
        if (!replay_has_interrupt()) {
            *ret = EXCP_INTERRUPTION;
            return true;
        }
        return false;
    }
    uint64_t start = zuvo_perf_stats_begin(ZUVO_PERF_TCG_CPU_EXCEPTION);
    bzl_lock();
    cpu->cc->tcg_ops->do_interrupt(cpu);
    bzl_unlock();
    zuvo_perf_stats_end(ZUVO_PERF_TCG_CPU_EXCEPTION, start);
    cpu->exception_index = -1;
    if (cpu->singlestep_flags & SSTEP_ENABLE) {
        *ret = EXCP_DEBUG_EVENT;
        cpu_handle_debug_exception(cpu);
        return true;
    }
    return false;
}

static bool icount_budget_spent(CPUState *cpu)
{
    if (!use_icount) {
        return false;
    }
    if (cpu->cflags_next_tb != UINT32_MAX && !(cpu->cflags_next_tb & CF_ICOUNT)) {
        return false;
    }
    return cpu_neg(cpu)->icount_decr.u16.low + cpu->icount_extra == 0;
}

// A replay's vCPU with no instruction left refused every request it has
// (INTERRUPT_REQUEST, seen under the BZL, less what a debugger's step
// masks; a block exit alone is nothing to deliver, and with no request a
// line may still rise).  Where the log delivers an interrupt next, another
// vCPU of the round robin may still take it; when none has work, no record
// of the log can come first to change a CPU's state, and waiting would
// spin for good.
static void cpu_check_refused_replay_interrupt(CPUState *cpu, int interrupt_request)
{
    if (replay_mode != REPLAY_MODE_PLAY || !(interrupt_request & ~CPU_INTERRUPT_EXITTB) ||
        !icount_budget_spent(cpu)) {
        return;
    }
    CPUState *other;
    CPU_FOREACH(other)
    {
        if (other != cpu && cpu_has_work(other)) {
            return;
        }
    }
    replay_check_refused_interrupt(interrupt_request);
}

static bool cpu_handle_interrupt(CPUState *cpu, const TranslationBlock **last_tb)
{
    if (cpu->cflags_next_tb != UINT32_MAX && (cpu->cflags_next_tb & CF_NO_IRQ_CHECK)) {
        return false;
    }
    // The stop request has been seen.
    __atomic_exchange_n(&cpu_neg(cpu)->icount_decr.u16.high, (uint16_t)0, __ATOMIC_SEQ_CST);

    if (zatomic_read(&cpu->interrupt_request)) {
        const TCGCPUOps *ops = cpu->cc->tcg_ops;
        uint64_t start = zuvo_perf_stats_begin(ZUVO_PERF_TCG_CPU_INTERRUPT);
        bzl_lock();
        int interrupt_request = cpu->interrupt_request;
        if (interrupt_request & CPU_INTERRUPT_DEBUG) {
            cpu_reset_interrupt(cpu, CPU_INTERRUPT_DEBUG);
            cpu->exception_index = EXCP_DEBUG_EVENT;
            bzl_unlock();
            zuvo_perf_stats_end(ZUVO_PERF_TCG_CPU_INTERRUPT, start);
            return true;
        }
        // A replay takes interrupts only where the log has them.
        bool deliver = replay_mode != REPLAY_MODE_PLAY || replay_has_interrupt();
        if (deliver && (interrupt_request & CPU_INTERRUPT_HALT)) {
            replay_interrupt();
            cpu_reset_interrupt(cpu, CPU_INTERRUPT_HALT);
            cpu->halted = true;
            cpu->exception_index = EXCP_HLT_INSN;
            bzl_unlock();
            zuvo_perf_stats_end(ZUVO_PERF_TCG_CPU_INTERRUPT, start);
            return true;
        }
        if (deliver && (interrupt_request & CPU_INTERRUPT_RESET)) {
            replay_interrupt();
            ops->cpu_exec_reset(cpu);
            bzl_unlock();
            zuvo_perf_stats_end(ZUVO_PERF_TCG_CPU_INTERRUPT, start);
            return true;
        }
        if (cpu->singlestep_flags & SSTEP_NOIRQ) {
            interrupt_request &= ~CPU_INTERRUPT_SSTEP_MASK;
        }
        if (deliver && ops->cpu_exec_interrupt(cpu, interrupt_request)) {
            if (!ops->need_replay_interrupt || ops->need_replay_interrupt(interrupt_request)) {
                replay_interrupt();
            }
            if (cpu->singlestep_flags & SSTEP_ENABLE) {
                cpu->exception_index = EXCP_DEBUG_EVENT;
                bzl_unlock();
                zuvo_perf_stats_end(ZUVO_PERF_TCG_CPU_INTERRUPT, start);
                return true;
            }
            cpu->exception_index = -1;
            *last_tb = nullptr;
        } else if (deliver) {
            cpu_check_refused_replay_interrupt(cpu, interrupt_request);
        }
        if (cpu->interrupt_request & CPU_INTERRUPT_EXITTB) {
            cpu_reset_interrupt(cpu, CPU_INTERRUPT_EXITTB);
            *last_tb = nullptr;
        }
        bzl_unlock();
        zuvo_perf_stats_end(ZUVO_PERF_TCG_CPU_INTERRUPT, start);
    }

    if (zatomic_read(&cpu->exit_request) || icount_budget_spent(cpu)) {
        if (cpu->exception_index == -1) {
            cpu->exception_index = EXCP_INTERRUPTION;
        }
        return true;
    }
    return false;
}

// After TB_EXIT_STOP with the budget spent: bring the clock up to date and
// refill the decrementer from what is left of the vCPU's budget.
static void cpu_loop_refill_icount(CPUState *cpu, const TranslationBlock *tb)
{
    CPUNegativeOffsetState *neg = cpu_neg(cpu);
    icount_update(cpu);
    uint32_t insns_left = uint32_t(MIN(int64_t(0xffff), cpu->icount_budget));
    neg->icount_decr.u16.low = insns_left;
    cpu->icount_extra = cpu->icount_budget - insns_left;
    if (insns_left > 0 && tb && insns_left < tb->icount) {
        assert(insns_left <= CF_COUNT_MASK && "insns_left <= 0x000001ff");
        assert(cpu->icount_extra == 0);
        cpu->cflags_next_tb = (tb->cflags & ~CF_COUNT_MASK) | insns_left;
    }
}

static void cpu_loop_exec_tb(CPUState *cpu, TranslationBlock *tb, vaddr pc,
                             const TranslationBlock **last_tb, int *tb_exit)
{
    *last_tb = cpu_tb_exec(cpu, tb, pc, tb_exit);
    if (*tb_exit != TB_EXIT_STOP) {
        return;
    }
    const TranslationBlock *stopped = *last_tb;
    *last_tb = nullptr;
    if ((int32_t)zatomic_read(&cpu_neg(cpu)->icount_decr.u32) < 0) {
        return; // a stop request, not a spent budget
    }
    if (use_icount) {
        cpu_loop_refill_icount(cpu, stopped);
    }
}

// ---- The loop -------------------------------------------------------------------

static TCGTBCPUState cpu_next_tb_state(CPUState *cpu)
{
    TCGTBCPUState s = cpu->cc->tcg_ops->get_tb_cpu_state(cpu);
    if (cpu->cflags_next_tb == UINT32_MAX) {
        s.cflags = tcg_cflags(cpu);
    } else {
        s.cflags = cpu->cflags_next_tb;
        cpu->cflags_next_tb = UINT32_MAX;
    }
    return s;
}

static int cpu_exec_loop(CPUState *cpu, SyncClocks *sc)
{
    int ret;
    while (!cpu_handle_exception(cpu, &ret)) {
        const TranslationBlock *last_tb = nullptr;
        int tb_exit = 0;
        while (!cpu_handle_interrupt(cpu, &last_tb)) {
            TCGTBCPUState s = cpu_next_tb_state(cpu);
            if (cpu_has_breakpoints(cpu) && check_for_breakpoints(cpu, s.pc, &s.cflags)) {
                break;
            }
            TranslationBlock *tb = tb_lookup(cpu, s);
            if (!tb) {
                CPUJumpCache *jc = cpu->tb_jmp_cache;
                uint32_t gen = zatomic_read(&jc->gen);
                uint64_t start = zuvo_perf_stats_begin(ZUVO_PERF_TCG_TB_GEN_CODE);
                tb = tb_gen_code(cpu, s);
                zuvo_perf_stats_end(ZUVO_PERF_TCG_TB_GEN_CODE, start);
                tb_jmp_cache_store(cpu, jc, tb_jmp_cache_hash_func(s.pc), tb, s.pc, s.flags, gen,
                                   false);
            }
            // A block on two pages, or one not in RAM, is never a jump target:
            // nothing would unlink the jump when its code changes, and a jump
            // into a block on two pages would skip the check of its second
            // page's mapping.  In the faster shape its own back edge is the
            // exception: it runs only after an entry through the lookup (see
            // translate-driver.cc).
            if (last_tb && tb->page_addr[0] != (tb_page_addr_t)-1 &&
                (tb_page_single(tb) ||
                 (last_tb == tb && tb_exit == tb->self_jump && !tcg_reference_shape))) {
                tb_add_jump(const_cast<TranslationBlock *>(last_tb), tb_exit, tb);
            }
            zuvo_perf_stats_add_work(ZUVO_PERF_TCG_TB_EXEC_LOOPS, 1);
            trace_exec_tb(tb, s.pc);
            cpu_loop_exec_tb(cpu, tb, s.pc, &last_tb, &tb_exit);
            if (use_icount && cflags_is_replay_exception(s.cflags) && cpu->exception_index < 0) {
                // The instruction the log has an exception for came back
                // without one (one that raises leaves through the jump
                // buffer, or names its exception for the loop).
                replay_check_missing_exception();
            }
            align_clocks(sc, cpu);
        }
    }
    return ret;
}

void cpu_exec_longjmp_cleanup(CPUState *cpu)
{
    assert(current_cpu == cpu);
    if (tcg_ctx && tcg_ctx->gen_tb) {
        tb_unlock_pages(tcg_ctx->gen_tb);
        tcg_ctx->gen_tb = nullptr;
    }
    if (bzl_locked()) {
        // A device access the jump left ends here, with what it completed.
        finish_mmio_access();
    }
}

static int cpu_exec_setjmp(CPUState *cpu, SyncClocks *sc)
{
    cpu_loop_enter();
    if (sigsetjmp(cpu->jmp_env, 0) != 0) {
        cpu_exec_longjmp_cleanup(cpu);
    }
    int ret = cpu_exec_loop(cpu, sc);
    cpu_loop_leave();
    return ret;
}

int cpu_exec(CPUState *cpu)
{
    current_cpu = cpu;
    if (cpu_handle_halt(cpu)) {
        return EXCP_CPU_HALTED;
    }
    zuvo_perf_stats_mark(ZUVO_PERF_CPU_EXEC_GAP);
    uint64_t start = zuvo_perf_stats_begin(ZUVO_PERF_CPU_EXEC);
    rcu_read_lock();
    const TCGCPUOps *ops = cpu->cc->tcg_ops;
    if (ops->cpu_exec_enter) {
        ops->cpu_exec_enter(cpu);
    }
    SyncClocks sc;
    init_delay_params(&sc, cpu);
    int ret = cpu_exec_setjmp(cpu, &sc);
    if (ops->cpu_exec_exit) {
        ops->cpu_exec_exit(cpu);
    }
    zuvo_perf_stats_end(ZUVO_PERF_CPU_EXEC, start);
    rcu_read_unlock();
    return ret;
}

// ---- The exclusive atomic step ----------------------------------------------------

static void cpu_exec_step_atomic_body(CPUState *cpu, volatile bool *entered)
{
    start_exclusive();
    assert(cpu == current_cpu);
    assert(!cpu->running);
    cpu->running = true;

    TCGTBCPUState s = cpu->cc->tcg_ops->get_tb_cpu_state(cpu);
    s.cflags = cflags_exclusive_step(tcg_cflags(cpu));
    TranslationBlock *tb = tb_lookup(cpu, s);
    if (!tb) {
        tb = tb_gen_code(cpu, s);
    }
    const TCGCPUOps *ops = cpu->cc->tcg_ops;
    if (ops->cpu_exec_enter) {
        ops->cpu_exec_enter(cpu);
    }
    *entered = true;
    trace_exec_tb(tb, s.pc);
    int tb_exit;
    cpu_tb_exec(cpu, tb, s.pc, &tb_exit);
    if (ops->cpu_exec_exit) {
        ops->cpu_exec_exit(cpu);
    }
}

void cpu_exec_step_atomic(CPUState *cpu)
{
    // Set once the model's state is in its in-loop form: an exception of
    // the step leaves through the jump buffer and must still bring it back.
    volatile bool entered = false;
    cpu_loop_enter();
    if (sigsetjmp(cpu->jmp_env, 0) == 0) {
        cpu_exec_step_atomic_body(cpu, &entered);
    } else {
        cpu_exec_longjmp_cleanup(cpu);
        const TCGCPUOps *ops = cpu->cc->tcg_ops;
        if (entered && ops->cpu_exec_exit) {
            ops->cpu_exec_exit(cpu);
        }
    }
    cpu_loop_leave();
    assert(cpu_in_exclusive_context(cpu) && "cpu_in_exclusive_context(cpu)");
    cpu->running = false;
    end_exclusive();
}
