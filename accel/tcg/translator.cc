// The translator loop: runs a guest translator's callbacks in their fixed
// order within the block limits, emits the prologue and epilogue that
// check the stop request and count instructions, and places the can_do_io
// stores; the code reads of the guest translator, straight from the host
// page where possible, finding and locking the second page of a block, and
// recording the bytes the slow path read.
#include "util/osdep.h"
#include "exec/translator.h"
#include "exec/plugin-gen.h"
#include "disas/disas.h"
#include "hw/loader.h"
#include "accel/tcg/internal.h"
#include "tcg/region.h"
#include "tcg/tcg-op.h"
#include "util/log.h"
#include "replay/replay.h"

// ---- Prologue and epilogue --------------------------------------------------------

// The subtraction whose constant becomes the instruction count, or null.
static TCGOp *gen_tb_start(uint32_t cflags)
{
    bool icount = cflags & CF_ICOUNT;
    bool irq_check = !(cflags & CF_NO_IRQ_CHECK);
    tcg_ctx->exitreq_label = nullptr;
    if (!icount && !irq_check) {
        return nullptr;
    }
    if (!icount) {
        // The stop request's half word is all ones: the whole word is negative.
        TCGv_i32 word = tcg_temp_new_i32();
        tcg_gen_ld_i32(word, tcg_env, NEG_ICOUNT_DECR_OFS);
        tcg_ctx->exitreq_label = gen_new_label();
        tcg_gen_brcondi_i32(TCG_COND_LT, word, 0, tcg_ctx->exitreq_label);
        return nullptr;
    }
    // The budget's half word alone: the block before stored it, and a load
    // no wider than that store takes the value straight from it (a word
    // load over a half-word store waits until the store has reached the
    // cache, on every block).  The stop request's half is loaded apart.
    TCGv_i32 count = tcg_temp_new_i32();
    tcg_gen_ld16u_i32(count, tcg_env, NEG_ICOUNT_DECR_OFS);
    // Patched to the block's instruction count at its end.
    TCGOp *icount_op = tcg_gen_op3(INDEX_op_sub, TCG_TYPE_I32, tcgv_i32_arg(count),
                                   tcgv_i32_arg(count), tcgv_i32_arg(tcg_constant_i32(0)));
    if (irq_check) {
        // Two branches: folding the halves into one signed test (an OR of
        // the sign-extended stop half and the count) ran the counting
        // guest at about half the speed of this form on an AMD EPYC host.
        TCGv_i32 stop = tcg_temp_new_i32();
        tcg_gen_ld16u_i32(stop, tcg_env, NEG_ICOUNT_DECR_OFS + 2);
        tcg_ctx->exitreq_label = gen_new_label();
        tcg_gen_brcondi_i32(TCG_COND_NE, stop, 0, tcg_ctx->exitreq_label);
        tcg_gen_brcondi_i32(TCG_COND_LT, count, 0, tcg_ctx->exitreq_label);
    }
    tcg_gen_st16_i32(count, tcg_env, NEG_ICOUNT_DECR_OFS);
    return icount_op;
}

static void gen_tb_end(const TranslationBlock *tb, TCGOp *icount_op, int num_insns)
{
    if (icount_op) {
        icount_op->args[2] = tcgv_i32_arg(tcg_constant_i32(num_insns));
    }
    if (tcg_ctx->exitreq_label) {
        gen_set_label(tcg_ctx->exitreq_label);
        tcg_gen_exit_tb(tb, TB_EXIT_STOP);
    }
}

static void gen_can_do_io_before(TCGOp *op, bool value)
{
    tcg_ctx->emit_before_op = op;
    // The whole word: the flag and the padding after it (see cpu-neg.h).
    tcg_gen_st_i32(tcg_constant_i32(value), tcg_env, NEG_CAN_DO_IO_OFS);
    tcg_ctx->emit_before_op = nullptr;
}

static void log_in_asm(CPUState *cpu, const DisasContextBase *db, const TranslatorOps *ops)
{
    if (!zuvo_loglevel_mask(CPU_LOG_TB_IN_ASM) || !zuvo_log_in_addr_range(db->pc_first)) {
        return;
    }
    FILE *f = zuvo_log_trylock();
    if (!f) {
        return;
    }
    fprintf(f, "----------------\n");
    if (!ops->disas_log || !ops->disas_log(db, cpu, f)) {
        fprintf(f, "IN: %s\n", lookup_symbol(db->pc_first));
        target_disas(f, cpu, db);
    }
    fprintf(f, "\n");
    zuvo_log_unlock(f);
}

void translator_loop(CPUState *cpu, TranslationBlock *tb, int *max_insns, vaddr pc, void *host_pc,
                     const TranslatorOps *ops, DisasContextBase *db, TCGType addr_type)
{
    uint32_t cflags = tb_cflags(tb);
    tcg_ctx->addr_type = addr_type;
    db->tb = tb;
    db->pc_first = pc;
    db->pc_next = pc;
    db->pc_second_page = (vaddr)-1;
    db->is_jmp = DISAS_NEXT;
    db->num_insns = 0;
    db->max_insns = *max_insns;
    db->insn_start = nullptr;
    db->fake_insn = false;
    db->io_seen = false;
    db->host_addr[0] = host_pc;
    db->host_addr[1] = nullptr;
    db->record_start = 0;
    db->record_len = 0;
    db->code_mmuidx = cpu->cc->tcg_ops->mmu_index(cpu, true);

    ops->init_disas_context(db, cpu);
    TCGOp *icount_op = gen_tb_start(cflags);
    ops->tb_start(db, cpu);
    db->plugin_enabled = plugin_gen_tb_start(cpu, db);

    TCGOp *first_insn_start = nullptr;
    for (;;) {
        *max_insns = ++db->num_insns;
        ops->insn_start(db, cpu);
        db->insn_start = tcg_last_op();
        if (!first_insn_start) {
            first_insn_start = db->insn_start;
        }
        if (db->plugin_enabled) {
            plugin_gen_insn_start(cpu, db);
            ops->translate_insn(db, cpu);
            plugin_gen_insn_end();
        } else {
            ops->translate_insn(db, cpu);
        }
        if (db->is_jmp != DISAS_NEXT) {
            break;
        }
        if (tcg_ctx->nb_ops >= TRANSLATOR_MAX_OPS || db->num_insns >= db->max_insns) {
            db->is_jmp = DISAS_TOO_MANY;
            break;
        }
    }
    ops->tb_stop(db, cpu);
    gen_tb_end(tb, icount_op, db->num_insns);

    // Only the last instruction may do I/O without being restarted.  The
    // faster shape leaves the flag to code generation, which clears it
    // only around the helpers and access slow paths of the earlier
    // instructions, the only code that can read it.
    if (tcg_reference_shape) {
        if (db->num_insns > 1) {
            gen_can_do_io_before(first_insn_start, false);
        }
        gen_can_do_io_before(db->insn_start, true);
    } else {
        tcg_ctx->can_do_io_at_codegen = true;
    }

    tb->size = db->pc_next - db->pc_first;
    tb->icount = db->num_insns;
    if (db->plugin_enabled) {
        plugin_gen_tb_end(cpu, db->num_insns);
    }
    log_in_asm(cpu, db, ops);
}

bool translator_is_same_page(const DisasContextBase *db, vaddr addr)
{
    return ((addr ^ db->pc_first) & TARGET_PAGE_MASK) == 0;
}

bool translator_faster_shape(const DisasContextBase *db, uint32_t off)
{
    return !tcg_reference_shape && !db->plugin_enabled && replay_mode == REPLAY_MODE_NONE &&
           !(tb_cflags(db->tb) & off);
}

bool translator_forward_join_ok(const DisasContextBase *db, vaddr dest, vaddr next, int reach)
{
    // Under instruction counting the budget is the block's instruction
    // count, taken whole at entry: a block whose passes run a varying
    // number of its instructions would count wrongly.  Record and replay
    // count the same way; a plugin's per-instruction callbacks and the
    // single-step and breakpoint-page blocks (one instruction each) keep
    // the reference's one exit per jump.
    if (!translator_faster_shape(db, CF_ICOUNT | CF_NO_CHAIN | CF_STEP | CF_IO_ONLY)) {
        return false;
    }
    if (db->num_insns + 1 >= db->max_insns) {
        return false;
    }
    if (dest < next || dest - next > (vaddr)reach) {
        return false;
    }
    return translator_is_same_page(db, dest);
}

bool translator_side_exit_ok(const DisasContextBase *db)
{
    // Instruction counting takes the block's whole count at entry, and
    // record and replay count the same way: a pass that leaves early would
    // count wrongly.  A plugin's callbacks, single steps and the one-
    // instruction blocks of a breakpoint page keep one exit per jump, and
    // without chaining a pass is one trip through the block anyway.
    if (!translator_faster_shape(db, CF_ICOUNT | CF_NO_CHAIN | CF_STEP | CF_IO_ONLY |
                                         CF_BREAKPOINT_PAGE)) {
        return false;
    }
    // The block's last instruction ends it whatever it is.
    return db->num_insns + 1 < db->max_insns;
}

bool translator_may_span_page(DisasContextBase *db, CPUState *cpu, const uint8_t **host)
{
    if (!translator_faster_shape(db, CF_ICOUNT | CF_NO_CHAIN | CF_STEP | CF_IO_ONLY |
                                         CF_BREAKPOINT_PAGE)) {
        return false;
    }
    if (db->tb->page_addr[0] == (tb_page_addr_t)-1 || db->fake_insn) {
        return false;
    }
    vaddr next = (db->pc_first & TARGET_PAGE_MASK) + TARGET_PAGE_SIZE;
    if ((uint32_t)next == 0) {
        return false; // the linear address space wraps there
    }
    if (db->host_addr[1]) {
        // The first instruction crossed into it: locked already.
        *host = (const uint8_t *)db->host_addr[1];
        return true;
    }
    CPUBreakpoint *bp;
    ZTAILQ_FOREACH(bp, &cpu->breakpoints, entry)
    {
        if ((bp->pc & TARGET_PAGE_MASK) == next) {
            return false;
        }
    }
    void *p = nullptr;
    if (tb_code_page_probe(cpu, next, &p) == (tb_page_addr_t)-1) {
        return false;
    }
    *host = (const uint8_t *)p;
    return true;
}

void translator_drop_unread_page(DisasContextBase *db)
{
    TranslationBlock *tb = db->tb;
    if (db->host_addr[1] || tb->page_addr[0] == (tb_page_addr_t)-1 ||
        tb->page_addr[1] == (tb_page_addr_t)-1) {
        return;
    }
    tb_unlock_page1(tb->page_addr[0], tb->page_addr[1]);
    tb->page_addr[1] = (tb_page_addr_t)-1;
}

bool translator_use_goto_tb(DisasContextBase *db, vaddr dest)
{
    tcg_ctx->self_loop_pending = false;
    if (tb_cflags(db->tb) & CF_NO_CHAIN) {
        return false;
    }
    if (!translator_is_same_page(db, dest)) {
        return false;
    }
    // The goto_tb that follows may chain back to this block's start: code
    // generation can then keep the loop's globals in host registers.
    tcg_ctx->self_loop_pending = dest == db->pc_first;
    return true;
}

bool translator_use_host_frames(const DisasContextBase *db)
{
    // Counted blocks may open and return through frames: a frame's call or
    // return only goes from one block's exit to another block's entry (the
    // callee's, or the continuation's goto_tb or lookup), and every entry
    // takes its block's count and checks the budget there, so a pass is
    // charged as in the reference.  A block limited to the budget's rest
    // (CF_COUNT_MASK) keeps the reference's exits.
    return translator_faster_shape(db, CF_NO_CHAIN | CF_NO_LOOKUP_JUMP | CF_STEP | CF_IO_ONLY |
                                           CF_BREAKPOINT_PAGE | CF_EXCLUSIVE_STEP | CF_COUNT_MASK);
}

bool translator_use_jump_ic(const DisasContextBase *db)
{
    return translator_use_host_frames(db);
}

bool translator_io_start(DisasContextBase *db)
{
    db->io_seen = true;
    if (db->is_jmp == DISAS_NEXT) {
        db->is_jmp = DISAS_TOO_MANY;
    }
    return true;
}

// ---- Code reads ------------------------------------------------------------------

static void copy_code(void *dest, const uint8_t *src, size_t len)
{
    // One load of the width when aligned, so a concurrent store of the
    // same width is seen whole.
    uintptr_t a = (uintptr_t)src;
    if (len == 2 && !(a & 1)) {
        uint16_t v = __atomic_load_n((const uint16_t *)src, __ATOMIC_RELAXED);
        memcpy(dest, &v, 2);
    } else if (len == 4 && !(a & 3)) {
        uint32_t v = __atomic_load_n((const uint32_t *)src, __ATOMIC_RELAXED);
        memcpy(dest, &v, 4);
    } else if (len == 8 && !(a & 7)) {
        uint64_t v = __atomic_load_n((const uint64_t *)src, __ATOMIC_RELAXED);
        memcpy(dest, &v, 8);
    } else {
        memcpy(dest, src, len);
    }
}

// Reads LEN code bytes at PC from host memory; false when that is not
// possible (code not in RAM).
static bool translator_ld(CPUState *cpu, DisasContextBase *db, uint8_t *dest, vaddr pc, size_t len)
{
    TranslationBlock *tb = db->tb;
    vaddr last = pc + len - 1;
    if (tb->page_addr[0] == (tb_page_addr_t)-1) {
        return false;
    }
    if (((db->pc_first ^ last) & TARGET_PAGE_MASK) == 0) {
        copy_code(dest, (const uint8_t *)db->host_addr[0] + (pc - db->pc_first), len);
        return true;
    }
    if (((db->pc_first ^ pc) & TARGET_PAGE_MASK) == 0) {
        // The part on the first page first, the rest from the next page.
        size_t len0 = -(pc | TARGET_PAGE_MASK);
        memcpy(dest, (const uint8_t *)db->host_addr[0] + (pc - db->pc_first), len0);
        pc += len0;
        dest += len0;
        len -= len0;
    }
    if (db->pc_second_page == (vaddr)-1) {
        db->pc_second_page = pc & TARGET_PAGE_MASK;
    } else {
        assert((pc & TARGET_PAGE_MASK) == db->pc_second_page &&
               "(pc & ((int)target_page.mask)) == db->pc_second_page");
    }
    assert((last & TARGET_PAGE_MASK) == db->pc_second_page &&
           "(last & ((int)target_page.mask)) == db->pc_second_page");
    if (!db->host_addr[1]) {
        void *host = nullptr;
        tb_page_addr_t page = get_page_addr_code_hostp(cpu, db->pc_second_page, &host);
        if (page == (tb_page_addr_t)-1) {
            // The next page is not RAM: this instruction ends a block that
            // is run once and never linked.
            tb_unlock_pages(tb);
            tb->page_addr[0] = (tb_page_addr_t)-1;
            db->max_insns = db->num_insns;
            return false;
        }
        if (page != tb->page_addr[1]) {
            if (tb->page_addr[1] != (tb_page_addr_t)-1) {
                tb_unlock_page1(tb->page_addr[0], tb->page_addr[1]);
            }
            tb->page_addr[1] = page;
            tb_lock_page1(tb->page_addr[0], page);
        }
        db->host_addr[1] = host;
    }
    copy_code(dest, (const uint8_t *)db->host_addr[1] + (pc - db->pc_second_page), len);
    return true;
}

static void record_save(DisasContextBase *db, vaddr pc, const void *from, int size)
{
    int offset;
    if (translator_is_same_page(db, pc)) {
        if (pc < db->pc_first) {
            return;
        }
        offset = pc - db->pc_first;
    } else {
        if (db->pc_second_page == (vaddr)-1 && db->tb->page_addr[0] == (tb_page_addr_t)-1) {
            // Read through the slow path from the start: no page was locked.
            db->pc_second_page = pc & TARGET_PAGE_MASK;
        }
        assert(db->pc_second_page != (vaddr)-1 && "db->pc_second_page != -1");
        assert((pc & TARGET_PAGE_MASK) == db->pc_second_page &&
               "(pc & ((int)target_page.mask)) == db->pc_second_page");
        offset = (TARGET_PAGE_SIZE - (db->pc_first & ~TARGET_PAGE_MASK)) +
                 (int)(pc - db->pc_second_page);
    }
    if (db->record_len == 0) {
        assert(size <= (int)sizeof(db->record) && "end <= sizeof(db->record)");
        db->record_start = offset;
        db->record_len = size;
        memcpy(db->record, from, size);
        return;
    }
    assert(offset >= db->record_start && "offset >= db->record_start");
    assert(offset <= db->record_start + db->record_len &&
           "offset <= db->record_start + db->record_len");
    int end = offset - db->record_start + size;
    assert(end <= (int)sizeof(db->record) && "end <= sizeof(db->record)");
    memcpy(db->record + (offset - db->record_start), from, size);
    db->record_len = MAX(db->record_len, end);
}

// Reads LEN bytes in host order: from host memory, or through the code
// loads (recorded).
static void translator_read(void *env, DisasContextBase *db, vaddr pc, uint8_t *out, size_t len)
{
    CPUState *cpu = env_cpu_any(env);
    if (translator_ld(cpu, db, out, pc, len)) {
        return;
    }
    for (size_t i = 0; i < len; i++) {
        out[i] = cpu_ldub_code(cpu, pc + i);
    }
    record_save(db, pc, out, len);
}

uint8_t translator_ldub(void *env, DisasContextBase *db, vaddr pc)
{
    uint8_t v;
    translator_read(env, db, pc, &v, 1);
    return v;
}

uint16_t translator_lduw_end(void *env, DisasContextBase *db, vaddr pc, MemOp endian)
{
    uint16_t v;
    translator_read(env, db, pc, (uint8_t *)&v, 2);
    return (endian & MO_BSWAP) ? __builtin_bswap16(v) : v;
}

uint32_t translator_ldl_end(void *env, DisasContextBase *db, vaddr pc, MemOp endian)
{
    uint32_t v;
    translator_read(env, db, pc, (uint8_t *)&v, 4);
    return (endian & MO_BSWAP) ? __builtin_bswap32(v) : v;
}

uint64_t translator_ldq_end(void *env, DisasContextBase *db, vaddr pc, MemOp endian)
{
    uint64_t v;
    translator_read(env, db, pc, (uint8_t *)&v, 8);
    return (endian & MO_BSWAP) ? __builtin_bswap64(v) : v;
}

void translator_fake_ld(DisasContextBase *db, const void *data, size_t len)
{
    db->fake_insn = true;
    record_save(db, db->pc_first, data, len);
}

size_t translator_st_len(const DisasContextBase *db)
{
    return db->fake_insn ? db->record_len : db->tb->size;
}

bool translator_st(const DisasContextBase *db, void *dest, vaddr addr, size_t len)
{
    if (addr < db->pc_first) {
        return false;
    }
    size_t offset = addr - db->pc_first;
    if (offset + len > translator_st_len(db)) {
        return false;
    }
    uint8_t *out = static_cast<uint8_t *>(dest);
    size_t page0_left = TARGET_PAGE_SIZE - (db->pc_first & ~TARGET_PAGE_MASK);
    if (!db->fake_insn) {
        bool ok = true;
        for (size_t i = 0; i < len && ok; i++) {
            size_t o = offset + i;
            if (o < page0_left && db->host_addr[0] && db->tb->page_addr[0] != (tb_page_addr_t)-1) {
                out[i] = ((const uint8_t *)db->host_addr[0])[o];
            } else if (o >= page0_left && db->host_addr[1]) {
                out[i] = ((const uint8_t *)db->host_addr[1])[o - page0_left];
            } else {
                ok = false;
            }
        }
        if (ok) {
            return true;
        }
    }
    // Anything else must lie completely inside the record.
    if (db->record_len && (int)offset >= db->record_start &&
        (int)(offset + len) <= db->record_start + db->record_len) {
        memcpy(out, db->record + (offset - db->record_start), len);
        return true;
    }
    return false;
}
