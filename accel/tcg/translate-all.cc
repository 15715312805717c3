// Block generation: a record in the code buffer, the guest translator's op
// list turned into host code, the unwind data behind it, publication in
// the region tree and the hash table, with the restarts for a full region
// (-1), a block too big for one generation (-2) and a second page locked
// out of order (-3).  The unwind data lets a host return address inside a
// block restore the guest state of its instruction.
#include "util/osdep.h"
#include "accel/tcg/internal.h"
#include "accel/tcg/icount.h"
#include "disas/disas.h"
#include "tcg/region.h"
#include "util/atomic.h"
#include "util/log.h"
#include "trace/trace-accel_tcg.h"

#define CODE_GEN_ALIGN 16
// A return address points just past the call.
#define GETPC_ADJ 2

static bool tcg_exec_inited;

void tcg_exec_init(size_t tb_size, int splitwx, unsigned max_threads)
{
    assert(!tcg_exec_inited);
    page_init();
    tb_htable_init();
    tcg_init(tb_size, splitwx, max_threads);
    tcg_prologue_init();
    tcg_exec_inited = true;
}

bool tcg_exec_initialized(void)
{
    return tcg_exec_inited;
}

// ---- Unwind data -------------------------------------------------------------

static uint8_t *encode_sleb128(uint8_t *p, int64_t val)
{
    bool more;
    do {
        uint8_t byte = val & 0x7f;
        val >>= 7;
        more = !((val == 0 && (byte & 0x40) == 0) || (val == -1 && (byte & 0x40) != 0));
        if (more) {
            byte |= 0x80;
        }
        *p++ = byte;
    } while (more);
    return p;
}

static int64_t decode_sleb128(const uint8_t **pp)
{
    const uint8_t *p = *pp;
    int64_t val = 0;
    int shift = 0;
    uint8_t byte;
    do {
        byte = *p++;
        val |= (int64_t)(byte & 0x7f) << shift;
        shift += 7;
    } while (byte & 0x80);
    if (shift < 64 && (byte & 0x40)) {
        val |= -(int64_t)1 << shift;
    }
    *pp = p;
    return val;
}

// Writes the unwind groups at BLOCK; their size, or -1 past the high-water mark.
static int encode_search(TranslationBlock *tb, uint8_t *block)
{
    uint8_t *highwater = (uint8_t *)tcg_ctx->code_gen_highwater;
    uint8_t *p = block;
    for (int i = 0, n = tb->icount; i < n; i++) {
        for (int j = 0; j < TCG_INSN_START_WORDS; j++) {
            uint64_t prev;
            if (i == 0) {
                prev = (j == 0 && !(tb->cflags & CF_PC_RELATIVE)) ? tb->pc : 0;
            } else {
                prev = tcg_ctx->gen_insn_data[(i - 1) * TCG_INSN_START_WORDS + j];
            }
            p = encode_sleb128(p, tcg_ctx->gen_insn_data[i * TCG_INSN_START_WORDS + j] - prev);
        }
        uint16_t prev_end = i == 0 ? 0 : tcg_ctx->gen_insn_end_off[i - 1];
        p = encode_sleb128(p, tcg_ctx->gen_insn_end_off[i] - prev_end);
        // One group that starts below the mark is assumed to fit.
        if (p > highwater) {
            return -1;
        }
    }
    return p - block;
}

int cpu_unwind_data_from_tb(const TranslationBlock *tb, uintptr_t host_pc, uint64_t *data)
{
    uintptr_t iter_pc = (uintptr_t)tb->tc.ptr;
    const uint8_t *p = (const uint8_t *)tb->tc.ptr + tb->tc.size;
    uintptr_t target = host_pc - GETPC_ADJ;
    if (target < iter_pc) {
        return -1;
    }
    data[0] = (tb->cflags & CF_PC_RELATIVE) ? 0 : tb->pc;
    data[1] = 0;
    data[2] = 0;
    for (int i = 0, n = tb->icount; i < n; i++) {
        for (int j = 0; j < TCG_INSN_START_WORDS; j++) {
            data[j] += decode_sleb128(&p);
        }
        iter_pc += decode_sleb128(&p);
        if (target < iter_pc) {
            return n - i;
        }
    }
    return -1;
}

void cpu_restore_state_from_tb(CPUState *cpu, const TranslationBlock *tb, uintptr_t host_pc)
{
    uint64_t data[TCG_INSN_START_WORDS];
    int insns_left = cpu_unwind_data_from_tb(tb, host_pc, data);
    if (insns_left < 0) {
        return;
    }
    if (tb_cflags(tb) & CF_ICOUNT) {
        assert(use_icount && "(use_icount)");
        // The instructions that did not complete are given back.
        cpu_neg(cpu)->icount_decr.u16.low += insns_left;
    }
    cpu->cc->tcg_ops->restore_state_to_opc(cpu, tb, data);
}

static TranslationBlock *tb_for_host_pc(uintptr_t host_pc)
{
    if (!in_code_gen_buffer((const void *)(host_pc - tcg_splitwx_diff))) {
        return nullptr;
    }
    return tcg_tb_lookup(host_pc);
}

bool cpu_restore_state(CPUState *cpu, uintptr_t host_pc)
{
    TranslationBlock *tb = tb_for_host_pc(host_pc);
    if (!tb) {
        return false;
    }
    cpu_restore_state_from_tb(cpu, tb, host_pc);
    return true;
}

bool cpu_unwind_state_data(CPUState *, uintptr_t host_pc, uint64_t *data)
{
    TranslationBlock *tb = tb_for_host_pc(host_pc);
    return tb && cpu_unwind_data_from_tb(tb, host_pc, data) >= 0;
}

void cpu_io_recompile(CPUState *cpu, uintptr_t retaddr)
{
    TranslationBlock *tb = tcg_tb_lookup(retaddr);
    if (!tb) {
        fprintf(stderr, "cpu_io_recompile: could not find TB for pc=%p\n", (void *)retaddr);
        abort();
    }
    cpu_restore_state_from_tb(cpu, tb, retaddr);
    uint32_t n = 1;
    const TCGCPUOps *ops = cpu->cc->tcg_ops;
    if (ops->io_recompile_replay_branch && ops->io_recompile_replay_branch(cpu, tb)) {
        cpu_neg(cpu)->icount_decr.u16.low++;
        n = 2;
    }
    cpu->cflags_next_tb = cflags_io_recompile(tcg_cflags(cpu), n);
    if (zuvo_loglevel_mask(CPU_LOG_EXEC) && cpu->cc->get_pc) {
        vaddr pc = cpu->cc->get_pc(cpu);
        if (zuvo_log_in_addr_range(pc)) {
            zuvo_log_mask(CPU_LOG_EXEC, "cpu_io_recompile: rewound execution of TB to %016llx\n",
                          (unsigned long long)pc);
        }
    }
    cpu_loop_exit_noexc(cpu);
}

void tb_check_watchpoint(CPUState *cpu, uintptr_t retaddr)
{
    TranslationBlock *tb = tb_for_host_pc(retaddr);
    if (tb) {
        cpu_restore_state_from_tb(cpu, tb, retaddr);
        tb_phys_invalidate(tb, (tb_page_addr_t)-1);
        return;
    }
    // The access was not made by translated code: drop the block at pc.
    TCGTBCPUState s = cpu->cc->tcg_ops->get_tb_cpu_state(cpu);
    tb_page_addr_t addr = get_page_addr_code_hostp(cpu, s.pc, nullptr);
    if (addr != (tb_page_addr_t)-1) {
        tb_invalidate_phys_range(cpu, addr, addr);
    }
}

// ---- Generation --------------------------------------------------------------

// Translates and generates under the restart point: the code size or the
// negative restart code.
static int setjmp_gen_code(CPUState *cpu, TranslationBlock *tb, vaddr pc, void *host_pc,
                           int *max_insns)
{
    int ret = sigsetjmp(tcg_ctx->jmp_trans, 0);
    if (ret != 0) {
        return ret;
    }
    tcg_func_start(tcg_ctx);
    tcg_ctx->cpu = cpu;
    cpu->cc->tcg_ops->translate_code(cpu, tb, max_insns, pc, host_pc);
    assert(tb->size != 0 && "tb->size != 0");
    tcg_ctx->cpu = nullptr;
    *max_insns = tb->icount;
    return tcg_gen_code(tcg_ctx, tb, pc);
}

// PC is the block's virtual pc: the filter matches it even for a
// PC-relative block, whose first unwind word is only an offset.
static void log_out_asm(TranslationBlock *tb, vaddr pc, int code_size)
{
    if (!zuvo_loglevel_mask(CPU_LOG_TB_OUT_ASM) || !zuvo_log_in_addr_range(pc)) {
        return;
    }
    uint64_t first_pc = tcg_ctx->gen_insn_data[0];
    FILE *f = zuvo_log_trylock();
    if (!f) {
        return;
    }
    const uint8_t *code = (const uint8_t *)tb->tc.ptr;
    size_t data_size =
        tcg_ctx->data_gen_ptr ? (const uint8_t *)tcg_ctx->data_gen_ptr - code : (size_t)code_size;
    fprintf(f, "OUT: [size=%d]\n", code_size);
    fprintf(f, "  -- guest addr 0x%016llx + tb prologue\n", (unsigned long long)first_pc);
    size_t chunk_start = 0;
    for (int i = 0; i < tb->icount; i++) {
        size_t end = tcg_ctx->gen_insn_end_off[i];
        if (i > 0) {
            if (end <= chunk_start) {
                continue;
            }
            fprintf(f, "  -- guest addr 0x%016llx\n",
                    (unsigned long long)tcg_ctx->gen_insn_data[i * TCG_INSN_START_WORDS]);
        }
        disas(f, code + chunk_start, end - chunk_start);
        chunk_start = end;
    }
    if (chunk_start < data_size) {
        fprintf(f, "  -- tb slow paths + alignment\n");
        disas(f, code + chunk_start, data_size - chunk_start);
    }
    if (tcg_ctx->data_gen_ptr) {
        fprintf(f, "  data: [size=%d]\n", (int)(code_size - data_size));
        for (size_t i = data_size; i + 8 <= (size_t)code_size; i += 8) {
            uint64_t v;
            memcpy(&v, code + i, 8);
            fprintf(f, "0x%08llx:  .quad  0x%016llx\n", (unsigned long long)(uintptr_t)(code + i),
                    (unsigned long long)v);
        }
    }
    fprintf(f, "\n");
    zuvo_log_unlock(f);
}

// A full code buffer: the flush runs as safe work before the vCPU goes on.
[[noreturn]] static void tb_gen_code_buffer_full(CPUState *cpu, const char *reason)
{
    trace_tb_gen_code_buffer_overflow(reason);
    queue_tb_flush(cpu);
    cpu->exception_index = EXCP_INTERRUPTION;
    cpu_loop_exit(cpu);
}

uint64_t tb_gen_code_calls;

TranslationBlock *tb_gen_code(CPUState *cpu, TCGTBCPUState s)
{
    zatomic_inc(&tb_gen_code_calls);
    void *host_pc = nullptr;
    tb_page_addr_t phys_pc = get_page_addr_code_hostp(cpu, s.pc, &host_pc);
    if (phys_pc == (tb_page_addr_t)-1) {
        // Code not from RAM runs one instruction at a time.
        s.cflags = (s.cflags & ~CF_COUNT_MASK) | 1;
    }
    int max_insns = s.cflags & CF_COUNT_MASK;
    if (max_insns == 0) {
        max_insns = TCG_MAX_INSNS;
    }
    const TCGCPUOps *ops = cpu->cc->tcg_ops;

    for (;;) { // a new record after a full region
        TranslationBlock *tb = tcg_tb_alloc(tcg_ctx);
        if (!tb) {
            tb_gen_code_buffer_full(cpu, "tcg_tb_alloc");
        }
        uint8_t *gen_code_buf = (uint8_t *)tcg_ctx->code_gen_ptr;
        tb->tc.ptr = tcg_splitwx_to_rx(gen_code_buf);
        if (!(s.cflags & CF_PC_RELATIVE)) {
            tb->pc = s.pc;
        }
        tb->cs_base = s.cs_base;
        tb->flags = s.flags;
        tb->flags_free = tb->flags_unread = 0; // the translator's to set
        tb->cflags = s.cflags;
        tb->page_addr[0] = phys_pc;
        tb->page_addr[1] = (tb_page_addr_t)-1;
        if (phys_pc != (tb_page_addr_t)-1) {
            tb_lock_page0(phys_pc);
        }
        tcg_ctx->gen_tb = tb;
        tcg_ctx->addr_type = TCG_TYPE_I32;
        tcg_ctx->guest_mo = ops->guest_default_memory_order;

        int gen_code_size;
        for (;;) { // retranslate
            trace_translate_block(tb, s.pc, tb->tc.ptr);
            gen_code_size = setjmp_gen_code(cpu, tb, s.pc, host_pc, &max_insns);
            if (gen_code_size >= 0) {
                break;
            }
            if (gen_code_size == -1) {
                break;
            }
            if (gen_code_size == -2) {
                assert(max_insns > 1 && "max_insns > 1");
                max_insns /= 2;
                zuvo_log_mask(CPU_LOG_TB_OP | CPU_LOG_TB_OP_OPT,
                              "Restarting code generation with smaller translation block "
                              "(max %d insns)\n",
                              max_insns);
                if (tb->page_addr[1] != (tb_page_addr_t)-1) {
                    tb_unlock_page1(tb->page_addr[0], tb->page_addr[1]);
                    tb->page_addr[1] = (tb_page_addr_t)-1;
                }
                continue;
            }
            assert(gen_code_size == TB_GEN_RESTART_RELOCK);
            zuvo_log_mask(CPU_LOG_TB_OP | CPU_LOG_TB_OP_OPT,
                          "Restarting code generation with re-locked pages");
        }
        if (gen_code_size == -1) {
            trace_tb_gen_code_buffer_overflow("setjmp_gen_code");
            zuvo_log_mask(CPU_LOG_TB_OP | CPU_LOG_TB_OP_OPT,
                          "Restarting code generation for code_gen_buffer overflow\n");
            tb_unlock_pages(tb);
            tcg_ctx->gen_tb = nullptr;
            continue;
        }
        tcg_ctx->gen_tb = nullptr;

        int search_size = encode_search(tb, gen_code_buf + gen_code_size);
        if (search_size < 0) {
            trace_tb_gen_code_buffer_overflow("encode_search");
            tb_unlock_pages(tb);
            continue;
        }
        tb->tc.size = gen_code_size;
        log_out_asm(tb, s.pc, gen_code_size);

        zatomic_set(&tcg_ctx->code_gen_ptr,
                    (void *)ROUND_UP((uintptr_t)gen_code_buf + gen_code_size + search_size,
                                     CODE_GEN_ALIGN));

        tb->jmp_lock = ZuvoSpin{};
        tb->jmp_list_head = 0;
        tb->jmp_list_next[0] = tb->jmp_list_next[1] = 0;
        tb->jmp_dest[0] = tb->jmp_dest[1] = 0;
        for (int n = 0; n < 2; n++) {
            if (tb->jmp_reset_offset[n] != TB_JMP_OFFSET_INVALID) {
                tb_reset_jump(tb, n);
            }
        }
        tcg_tb_insert(tb);

        if (tb->page_addr[0] == (tb_page_addr_t)-1) {
            return tb; // never linked: run once from the loop
        }
        TranslationBlock *existing = tb_link_page(tb);
        if (existing != tb) {
            // Another thread published the same block first: drop ours.
            tcg_ctx->code_gen_ptr = (void *)tb;
            tcg_tb_remove(tb);
            return existing;
        }
        return tb;
    }
}
