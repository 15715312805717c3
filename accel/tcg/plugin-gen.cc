// Plug-in instrumentation of translated code.  While an instrumented block
// is translated, placeholder ops mark the block start, each instruction's
// start and end, the block exits and every guest memory access; once the
// plug-ins' translation callbacks have registered what they want on the
// block, each placeholder is replaced by those callbacks (calls, inline
// counter updates, the memory-callback pointer for helpers) and removed.
// A placeholder nobody asked for leaves nothing behind.
#include "util/osdep.h"
#include "exec/plugin-gen.h"
#include "exec/plugin-insn.h"
#include "exec/translator.h"
#include "accel/tcg/cpu-neg.h"
#include "hw/core/cpu.h"
#include "plugins/plugin-core.h"
#include "tcg/helper-info.h"
#include "tcg/tcg-op.h"
#include "util/log.h"

static struct zuvo_plugin_tb *plugin_tb(void)
{
    return static_cast<struct zuvo_plugin_tb *>(tcg_ctx->plugin_tb);
}

static void dyn_cb_array_reset(GArray **arr)
{
    if (*arr) {
        g_array_set_size(*arr, 0);
    }
}

bool plugin_gen_tb_start(CPUState *cpu, const DisasContextBase *db)
{
    // A vCPU made while the code generator was not the accelerator has no
    // plug-in state: no plug-in knows it.
    const CPUPluginState *ps = cpu->plugin_state;
    if (!ps || !(ps->event_mask & ((uintptr_t)1 << ZUVO_PLUGIN_EV_VCPU_TB_TRANS))) {
        return false;
    }
    tcg_ctx->plugin_db = const_cast<DisasContextBase *>(db);
    tcg_ctx->plugin_insn = nullptr;
    struct zuvo_plugin_tb *ptb = plugin_tb();
    if (ptb) {
        dyn_cb_array_reset(&ptb->cbs);
        ptb->n = 0;
        ptb->mem_helper = false;
    } else {
        ptb = new (g_new0(struct zuvo_plugin_tb, 1)) zuvo_plugin_tb;
        ptb->insns = g_ptr_array_new();
        tcg_ctx->plugin_tb = ptb;
    }
    tcg_gen_plugin_cb(PLUGIN_GEN_FROM_TB);
    return true;
}

void plugin_gen_insn_start(CPUState *, const DisasContextBase *db)
{
    struct zuvo_plugin_tb *ptb = plugin_tb();
    size_t n = db->num_insns;
    assert(n >= 1 && "n >= 1");
    ptb->n = n;
    struct zuvo_plugin_insn *insn;
    if (n <= ptb->insns->len) {
        insn = static_cast<struct zuvo_plugin_insn *>(g_ptr_array_index(ptb->insns, n - 1));
    } else {
        assert(n - 1 == ptb->insns->len && "n - 1 == ptb->insns->len");
        insn = new (g_new0(struct zuvo_plugin_insn, 1)) zuvo_plugin_insn;
        g_ptr_array_add(ptb->insns, insn);
    }
    tcg_ctx->plugin_insn = insn;
    insn->calls_helpers = false;
    insn->mem_helper = false;
    dyn_cb_array_reset(&insn->insn_cbs);
    dyn_cb_array_reset(&insn->mem_cbs);
    insn->vaddr = db->pc_next;
    tcg_gen_plugin_cb(PLUGIN_GEN_FROM_INSN);
}

void plugin_gen_insn_end(void)
{
    const auto *db = static_cast<const DisasContextBase *>(tcg_ctx->plugin_db);
    struct zuvo_plugin_insn *insn = tcg_ctx->plugin_insn;
    insn->len = db->fake_insn ? (uint8_t)db->record_len : (uint8_t)(db->pc_next - insn->vaddr);
    tcg_gen_plugin_cb(PLUGIN_GEN_AFTER_INSN);
}

// ---- Emission of the callbacks ------------------------------------------------------------

static intptr_t cpu_index_ofs(CPUState *cpu)
{
    return reinterpret_cast<char *>(&cpu->cpu_index) - static_cast<char *>(cpu_env(cpu));
}

// The vCPU index: a constant unless vCPUs share translated code.
static TCGv_i32 gen_cpu_index(CPUState *cpu)
{
    if (!(tb_cflags(tcg_ctx->gen_tb) & CF_MULTI_THREADED)) {
        return tcg_constant_i32(cpu->cpu_index);
    }
    TCGv_i32 idx = tcg_temp_ebb_new_i32();
    tcg_gen_ld_i32(idx, tcg_env, cpu_index_ofs(cpu));
    return idx;
}

// The address of ENTRY in the running vCPU's element; the array's
// address is compiled in.
static TCGv_ptr gen_plugin_u64_ptr(CPUState *cpu, zuvo_plugin_u64 entry)
{
    GArray *arr = entry.score->data;
    uintptr_t base = (uintptr_t)arr->data + entry.offset;
    uint32_t size = g_array_get_element_size(arr);
    TCGv_ptr ptr = tcg_temp_ebb_new_ptr();
    if (!(tb_cflags(tcg_ctx->gen_tb) & CF_MULTI_THREADED)) {
        tcg_gen_movi_ptr(ptr, base + (uintptr_t)(uint32_t)cpu->cpu_index * size);
        return ptr;
    }
    TCGv_i32 idx = gen_cpu_index(cpu);
    tcg_gen_muli_i32(idx, idx, size);
    tcg_gen_ext_i32_ptr(ptr, idx);
    tcg_temp_free_i32(idx);
    tcg_gen_addi_ptr(ptr, ptr, base);
    return ptr;
}

static TCGCond plugin_cond_to_tcgcond(enum zuvo_plugin_cond cond)
{
    switch (cond) {
    case ZUVO_PLUGIN_COND_EQ:
        return TCG_COND_EQ;
    case ZUVO_PLUGIN_COND_NE:
        return TCG_COND_NE;
    case ZUVO_PLUGIN_COND_LT:
        return TCG_COND_LTU;
    case ZUVO_PLUGIN_COND_LE:
        return TCG_COND_LEU;
    case ZUVO_PLUGIN_COND_GT:
        return TCG_COND_GTU;
    case ZUVO_PLUGIN_COND_GE:
        return TCG_COND_GEU;
    default:
        fprintf(stderr, "plugin_cond_to_tcgcond: condition %d\n", (int)cond);
        abort();
    }
}

static void gen_set_cb_flags(int level)
{
    tcg_gen_st_i32(tcg_constant_i32(level), tcg_env, NEG_OFS(plugin_cb_flags));
}

// Publishes the level of INFO around the call the caller emits in CALL.
template <typename Call> static void gen_published_call(TCGHelperInfo *info, Call call)
{
    gen_set_cb_flags(tcg_call_to_zuvo_plugin_cb_flags(info->flags));
    call();
    gen_set_cb_flags(0);
}

// A call of F with (vCPU index, USERP) at the level of INFO.
static void gen_udata_call(CPUState *cpu, void *f, TCGHelperInfo *info, void *userp)
{
    TCGv_i32 idx = gen_cpu_index(cpu);
    gen_published_call(info, [&] {
        tcg_gen_call2(f, info, nullptr, tcgv_i32_temp(idx),
                      tcgv_ptr_temp(tcg_constant_ptr_int((intptr_t)userp)));
    });
    tcg_temp_free_i32(idx);
}

static void gen_cond_cb(CPUState *cpu, struct zuvo_plugin_conditional_cb *cb)
{
    TCGv_ptr ptr = gen_plugin_u64_ptr(cpu, cb->entry);
    TCGv_i64 val = tcg_temp_ebb_new_i64();
    TCGLabel *skip = gen_new_label();
    tcg_gen_ld_i64(val, ptr, 0);
    tcg_gen_brcondi_i64(tcg_invert_cond(plugin_cond_to_tcgcond(cb->cond)), val, cb->imm, skip);
    tcg_temp_free_i64(val);
    tcg_temp_free_ptr(ptr);
    gen_udata_call(cpu, cb->f.generic, cb->info, cb->userp);
    gen_set_label(skip);
}

static void gen_inline_op(CPUState *cpu, enum plugin_dyn_cb_type type,
                          struct zuvo_plugin_inline_cb *cb)
{
    TCGv_ptr ptr = gen_plugin_u64_ptr(cpu, cb->entry);
    if (type == PLUGIN_CB_INLINE_STORE_U64) {
        tcg_gen_st_i64(tcg_constant_i64(cb->imm), ptr, 0);
    } else {
        TCGv_i64 val = tcg_temp_ebb_new_i64();
        tcg_gen_ld_i64(val, ptr, 0);
        tcg_gen_addi_i64(val, val, cb->imm);
        tcg_gen_st_i64(val, ptr, 0);
        tcg_temp_free_i64(val);
    }
    tcg_temp_free_ptr(ptr);
}

static void inject_cb(CPUState *cpu, struct zuvo_plugin_dyn_cb *cb)
{
    switch (cb->type) {
    case PLUGIN_CB_REGULAR:
        gen_udata_call(cpu, cb->regular.f.generic, cb->regular.info, cb->regular.userp);
        break;
    case PLUGIN_CB_COND:
        gen_cond_cb(cpu, &cb->cond);
        break;
    case PLUGIN_CB_INLINE_ADD_U64:
    case PLUGIN_CB_INLINE_STORE_U64:
        gen_inline_op(cpu, cb->type, &cb->inline_insn);
        break;
    default:
        fprintf(stderr, "inject_cb: callback type %d\n", (int)cb->type);
        abort();
    }
}

static void inject_mem_cb(CPUState *cpu, struct zuvo_plugin_dyn_cb *cb, enum zuvo_plugin_mem_rw rw,
                          zuvo_plugin_meminfo_t info, TCGv_i64 addr)
{
    switch (cb->type) {
    case PLUGIN_CB_MEM_REGULAR:
        if (rw & cb->regular.rw) {
            TCGv_i32 idx = gen_cpu_index(cpu);
            gen_published_call(cb->regular.info, [&] {
                tcg_gen_call4(cb->regular.f.generic, cb->regular.info, nullptr, tcgv_i32_temp(idx),
                              tcgv_i32_temp(tcg_constant_i32(info)), tcgv_i64_temp(addr),
                              tcgv_ptr_temp(tcg_constant_ptr_int((intptr_t)cb->regular.userp)));
            });
            tcg_temp_free_i32(idx);
        }
        break;
    case PLUGIN_CB_INLINE_ADD_U64:
    case PLUGIN_CB_INLINE_STORE_U64:
        if (rw & cb->inline_insn.rw) {
            inject_cb(cpu, cb);
        }
        break;
    default:
        fprintf(stderr, "inject_mem_cb: callback type %d\n", (int)cb->type);
        abort();
    }
}

static void gen_store_mem_cbs(void *arr)
{
    tcg_gen_st_ptr(tcg_constant_ptr_int((intptr_t)arr), tcg_env, NEG_OFS(plugin_mem_cbs));
}

static void dyn_cb_each(GArray *arr, void (*fn)(CPUState *, struct zuvo_plugin_dyn_cb *),
                        CPUState *cpu)
{
    for (guint i = 0; arr && i < arr->len; i++) {
        fn(cpu, &g_array_index(arr, struct zuvo_plugin_dyn_cb, i));
    }
}

// The start of an instruction: the memory-callback pointer for its
// helpers (only when it calls any and has memory callbacks), then its own
// callbacks.
static void inject_insn_start(CPUState *cpu, struct zuvo_plugin_tb *ptb,
                              struct zuvo_plugin_insn *insn)
{
    if (insn->calls_helpers) {
        if (insn->mem_cbs && insn->mem_cbs->len) {
            insn->mem_helper = true;
            ptb->mem_helper = true;
            GArray *arr = g_array_sized_new(FALSE, FALSE, sizeof(struct zuvo_plugin_dyn_cb),
                                            insn->mem_cbs->len);
            g_array_append_vals(arr, insn->mem_cbs->data, insn->mem_cbs->len);
            zuvo_plugin_add_dyn_cb_arr(arr);
            gen_store_mem_cbs(arr);
        } else {
            insn->mem_helper = false;
        }
    }
    dyn_cb_each(insn->insn_cbs, inject_cb, cpu);
}

static void inject_placeholder(CPUState *cpu, struct zuvo_plugin_tb *ptb, TCGOp *op, int insn_idx)
{
    struct zuvo_plugin_insn *insn = nullptr;
    if (insn_idx >= 0) {
        insn = static_cast<struct zuvo_plugin_insn *>(g_ptr_array_index(ptb->insns, insn_idx));
    }
    switch ((enum plugin_gen_from)op->args[0]) {
    case PLUGIN_GEN_AFTER_TB:
        if (ptb->mem_helper) {
            gen_store_mem_cbs(nullptr);
        }
        break;
    case PLUGIN_GEN_AFTER_INSN:
        assert(insn != ((void *)0) && "insn != ((void *)0)");
        if (insn->mem_helper) {
            gen_store_mem_cbs(nullptr);
        }
        break;
    case PLUGIN_GEN_FROM_TB:
        assert(insn == ((void *)0) && "insn == ((void *)0)");
        dyn_cb_each(ptb->cbs, inject_cb, cpu);
        break;
    case PLUGIN_GEN_FROM_INSN:
        assert(insn != ((void *)0) && "insn != ((void *)0)");
        inject_insn_start(cpu, ptb, insn);
        break;
    default:
        fprintf(stderr, "plugin_gen_inject: placeholder kind %d\n", (int)op->args[0]);
        abort();
    }
}

static bool is_plugin_value_store(const TCGOp *op)
{
    if (op->opc != INDEX_op_st || arg_temp(op->args[1]) != tcgv_ptr_temp(tcg_env)) {
        return false;
    }
    intptr_t ofs = op->args[2];
    return ofs == NEG_OFS(plugin_mem_value_low) || ofs == NEG_OFS(plugin_mem_value_high);
}

static bool op_reads(const TCGOp *op, const TCGTemp *t)
{
    int nb_oargs, nb_iargs;
    tcg_op_counts(op, &nb_oargs, &nb_iargs);
    for (int i = nb_oargs; i < nb_oargs + nb_iargs; i++) {
        if (arg_temp(op->args[i]) == t) {
            return true;
        }
    }
    return false;
}

static bool is_access(const TCGOp *op)
{
    switch (op->opc) {
    case INDEX_op_zuvo_ld:
    case INDEX_op_zuvo_st:
    case INDEX_op_zuvo_ld2:
    case INDEX_op_zuvo_st2:
    case INDEX_op_call:
        return true;
    default:
        return false;
    }
}

// A memory access that no callback watches: the value stores and the
// address copy made for the placeholder PH go with it, so that the block
// keeps only the ops it has without plug-ins.
static void remove_unwatched_access_ops(TCGContext *s, TCGOp *ph)
{
    TCGOp *p, *prev;
    for (p = ZTAILQ_PREV(ph, link); p && !is_access(p); p = prev) {
        prev = ZTAILQ_PREV(p, link);
        if (is_plugin_value_store(p)) {
            tcg_op_remove(s, p);
        }
    }
    // The address copy, when nothing but the placeholder reads it.
    TCGTemp *addr = arg_temp(ph->args[0]);
    if (addr->kind != TEMP_EBB) {
        return;
    }
    for (p = ZTAILQ_PREV(ph, link); p && p->opc != INDEX_op_insn_start; p = ZTAILQ_PREV(p, link)) {
        int nb_oargs, nb_iargs;
        tcg_op_counts(p, &nb_oargs, &nb_iargs);
        if (p->opc != INDEX_op_call && nb_oargs == 1 && arg_temp(p->args[0]) == addr) {
            if (p->opc == INDEX_op_mov || p->opc == INDEX_op_extu_i32_i64) {
                tcg_op_remove(s, p);
            }
            return;
        }
        if (op_reads(p, addr)) {
            return;
        }
    }
}

static void inject_mem_placeholder(CPUState *cpu, struct zuvo_plugin_tb *ptb, TCGOp *op,
                                   int insn_idx)
{
    zuvo_plugin_meminfo_t info = op->args[1];
    enum zuvo_plugin_mem_rw rw = (info & (1u << 17)) ? ZUVO_PLUGIN_MEM_W : ZUVO_PLUGIN_MEM_R;
    assert(insn_idx >= 0 && "insn_idx >= 0");
    auto *insn = static_cast<struct zuvo_plugin_insn *>(g_ptr_array_index(ptb->insns, insn_idx));
    TCGv_i64 addr = temp_tcgv_i64(arg_temp(op->args[0]));
    TCGOp *before = ZTAILQ_PREV(op, link);
    for (guint i = 0; insn->mem_cbs && i < insn->mem_cbs->len; i++) {
        inject_mem_cb(cpu, &g_array_index(insn->mem_cbs, struct zuvo_plugin_dyn_cb, i), rw, info,
                      addr);
    }
    if (ZTAILQ_PREV(op, link) == before) {
        remove_unwatched_access_ops(tcg_ctx, op);
    }
}

static void plugin_gen_inject(CPUState *cpu, struct zuvo_plugin_tb *ptb)
{
    TCGContext *s = tcg_ctx;
    // Temps freed during translation may still be live in the op stream:
    // none of them may be handed out again for the callbacks' code.
    for (auto &set : s->free_temps) {
        tcg_tempset_clear(&set);
    }
    int insn_idx = -1;
    TCGOp *op, *next;
    ZTAILQ_FOREACH_SAFE(op, &s->ops, link, next)
    {
        if (op->opc == INDEX_op_insn_start) {
            insn_idx++;
            continue;
        }
        if (op->opc != INDEX_op_plugin_cb && op->opc != INDEX_op_plugin_mem_cb) {
            continue;
        }
        // What each placeholder gets goes in its place.
        s->emit_before_op = op;
        if (op->opc == INDEX_op_plugin_cb) {
            inject_placeholder(cpu, ptb, op, insn_idx);
        } else {
            inject_mem_placeholder(cpu, ptb, op, insn_idx);
        }
        s->emit_before_op = nullptr;
        tcg_op_remove(s, op);
    }
}

static void log_ops_before_injection(const DisasContextBase *db)
{
    if (!zuvo_loglevel_mask(LOG_TB_OP_PLUGIN) || !zuvo_log_in_addr_range(db->pc_first)) {
        return;
    }
    FILE *f = zuvo_log_trylock();
    if (!f) {
        return;
    }
    fprintf(f, "OP before plugin injection:\n");
    tcg_dump_ops(tcg_ctx, f, false);
    fprintf(f, "\n");
    zuvo_log_unlock(f);
}

void plugin_gen_tb_end(CPUState *cpu, size_t num_insns)
{
    struct zuvo_plugin_tb *ptb = plugin_tb();
    assert(num_insns <= ptb->n && "num_insns <= ptb->n");
    // The translator may have given back its last instruction.
    ptb->n = num_insns;
    zuvo_plugin_tb_trans_cb(cpu, ptb);
    log_ops_before_injection(static_cast<const DisasContextBase *>(tcg_ctx->plugin_db));
    // The calls emitted now are the callbacks', not the instruction's: they
    // must not mark the last instruction as one that calls helpers.
    tcg_ctx->plugin_insn = nullptr;
    plugin_gen_inject(cpu, ptb);
    tcg_ctx->plugin_db = nullptr;
}
