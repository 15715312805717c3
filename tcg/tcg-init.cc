// Code generator set-up: the initial context with "env", the processed
// constraint sets, the allocation orders, per-thread contexts, and the
// questions which ops the back end implements.
#include "tcg/tcg.h"

#include "tcg/tcg-internal.h"
#include "tcg/x86_64/tcg-target.h"
#include "disas/disas.h"
#include "tcg/region.h"
#include "tcg/tcg-pool.h"
#include "util/cpuinfo.h"
#include "util/log.h"

#include <mutex>
#include <vector>

TCGContext **tcg_ctxs;
unsigned int tcg_cur_ctxs;
unsigned int tcg_max_ctxs;

TCGRegSet tcg_target_available_regs[TCG_TYPE_COUNT];
TCGRegSet tcg_target_call_clobber_regs;
TCGReg tcg_target_reg_alloc_order[21] = {
    TCG_REG_RBP, TCG_REG_RBX,  TCG_REG_R12,  TCG_REG_R13,  TCG_REG_R14,  TCG_REG_R15,  TCG_REG_R10,
    TCG_REG_R11, TCG_REG_R9,   TCG_REG_R8,   TCG_REG_RCX,  TCG_REG_RDX,  TCG_REG_RSI,  TCG_REG_RDI,
    TCG_REG_RAX, TCG_REG_XMM0, TCG_REG_XMM1, TCG_REG_XMM2, TCG_REG_XMM3, TCG_REG_XMM4, TCG_REG_XMM5,
};
TCGReg indirect_reg_alloc_order[21];

TCGArgConstraint all_cts[TCG_NB_CONSTRAINT_SETS][TCG_MAX_OP_ARGS];
const TCGArgConstraint empty_cts[TCG_MAX_OP_ARGS] = {};

void tcg_target_init(TCGContext *s)
{
    tcg_target_available_regs[TCG_TYPE_I32] = 0x0000ffffu;
    tcg_target_available_regs[TCG_TYPE_I64] = 0x0000ffffu;
    tcg_target_available_regs[TCG_TYPE_I128] = 0;
    tcg_target_available_regs[TCG_TYPE_V64] = 0xffff0000u;
    tcg_target_available_regs[TCG_TYPE_V128] = 0xffff0000u;
    tcg_target_available_regs[TCG_TYPE_V256] = 0xffff0000u;
    tcg_target_call_clobber_regs = TCG_TARGET_CALL_CLOBBER_REGS;
    s->reserved_regs = TCG_TARGET_RESERVED_REGS;
}

// ---- Constraint processing ---------------------------------------------

static int get_constraint_priority(const TCGArgConstraint *args_ct, int k)
{
    const TCGArgConstraint *arg_ct = &args_ct[k];
    int n;

    if (arg_ct->oalias) {
        return INT_MAX;
    }
    n = __builtin_popcount(arg_ct->regs);
    if (n == 1) {
        return INT_MAX;
    }
    switch (arg_ct->pair) {
    case 0:
        return -n;
    case 1:
    case 3:
        return 2 * (k + 1);
    case 2:
        return 2 * (arg_ct->pair_index + 1) - 1;
    }
    tcg_unreachable("pair 0..3");
}

static void sort_constraints(TCGArgConstraint *a, int start, int n)
{
    int p[TCG_MAX_OP_ARGS];
    for (int i = 0; i < n; i++) {
        a[start + i].sort_index = start + i;
    }
    if (n <= 1) {
        return;
    }
    for (int i = 0; i < n; i++) {
        p[i] = get_constraint_priority(a, start + i);
    }
    for (int i = 0; i < n - 1; i++) {
        for (int j = i + 1; j < n; j++) {
            int p1 = p[a[start + i].sort_index - start];
            int p2 = p[a[start + j].sort_index - start];
            if (p1 < p2) {
                unsigned tmp = a[start + i].sort_index;
                a[start + i].sort_index = a[start + j].sort_index;
                a[start + j].sort_index = tmp;
            }
        }
    }
}

static void process_constraint_set(const TCGConstraintSet *tdefs, TCGArgConstraint *args_ct)
{
    int nb_oargs = tdefs->nb_oargs;
    int nb_iargs = tdefs->nb_iargs;
    int nb_args = nb_oargs + nb_iargs;
    bool saw_alias_pair = false;

    for (int i = 0; i < nb_args; i++) {
        const char *ct_str = tdefs->args_ct_str[i];
        bool input_p = i >= nb_oargs;
        int o;

        switch (*ct_str) {
        case '0' ... '9':
            o = *ct_str - '0';
            tcg_debug_assert(input_p);
            tcg_debug_assert(o < nb_oargs);
            tcg_debug_assert(args_ct[o].regs != 0);
            tcg_debug_assert(!args_ct[o].oalias);
            args_ct[i] = args_ct[o];
            args_ct[o].oalias = 1;
            args_ct[o].alias_index = i;
            args_ct[i].ialias = 1;
            args_ct[i].alias_index = o;
            if (args_ct[i].pair) {
                saw_alias_pair = true;
            }
            tcg_debug_assert(ct_str[1] == '\0');
            continue;

        case '&':
            tcg_debug_assert(!input_p);
            args_ct[i].newreg = true;
            ct_str++;
            break;

        case 'p':
        case 'm':
            tcg_debug_assert(i > (input_p ? nb_oargs : 0));
            tcg_debug_assert(ct_str[1] == '\0');
            o = i - 1;
            args_ct[i] = (TCGArgConstraint){};
            if (*ct_str == 'p') {
                args_ct[i].regs = args_ct[o].regs << 1;
                args_ct[i].pair = 2;
                args_ct[o].pair = 1;
            } else {
                args_ct[i].regs = args_ct[o].regs >> 1;
                args_ct[i].pair = 1;
                args_ct[o].pair = 2;
            }
            args_ct[i].newreg = args_ct[o].newreg;
            args_ct[i].pair_index = o;
            args_ct[o].pair_index = i;
            continue;
        }

        do {
            switch (*ct_str) {
            case 'i':
                args_ct[i].ct |= TCG_CT_CONST;
                break;
            case 'z':
                args_ct[i].ct |= TCG_CT_REG_ZERO;
                break;
            default: {
                TCGRegSet regs = args_ct[i].regs;
                unsigned ct = args_ct[i].ct;
                if (!tcg_target_con_letter(*ct_str, &regs, &ct)) {
                    tcg_unreachable("known constraint letter");
                }
                args_ct[i].regs = regs;
                args_ct[i].ct = ct;
                break;
            }
            }
        } while (*++ct_str != '\0');
    }

    // Aliases of paired outputs would need their pair links adjusted; no
    // constraint set of this back end has one.
    tcg_debug_assert(!saw_alias_pair);

    sort_constraints(args_ct, 0, nb_oargs);
    sort_constraints(args_ct, nb_oargs, nb_iargs);
}

void process_constraint_sets(void)
{
    for (int c = 0; c < TCG_NB_CONSTRAINT_SETS; c++) {
        memset(all_cts[c], 0, sizeof(all_cts[c]));
        process_constraint_set(&constraint_sets[c], all_cts[c]);
    }
}

const TCGArgConstraint *opcode_args_ct(TCGOpcode op, TCGType type, unsigned flags)
{
    if (tcg_op_defs[op].flags & TCG_OPF_NOT_PRESENT) {
        return empty_cts;
    }
    TCGConstraintSetIndex c = tcg_target_op_constraint(op, type, flags);
    tcg_debug_assert(c >= 0 && c < TCG_NB_CONSTRAINT_SETS);
    return all_cts[c];
}

// ---- Op support --------------------------------------------------------

bool tcg_op_supported(TCGOpcode op, TCGType type, unsigned flags)
{
    bool has_type = tcg_type_is_one_piece(type);

    switch (op) {
    case INDEX_op_discard:
    case INDEX_op_set_label:
    case INDEX_op_call:
    case INDEX_op_br:
    case INDEX_op_mb:
    case INDEX_op_insn_start:
    case INDEX_op_exit_tb:
    case INDEX_op_goto_tb:
    case INDEX_op_goto_ptr:
    case INDEX_op_x86_frame_call:
    case INDEX_op_x86_frame_ret:
    case INDEX_op_ld32u:
    case INDEX_op_ld32s:
    case INDEX_op_st32:
    case INDEX_op_ext_i32_i64:
    case INDEX_op_extu_i32_i64:
    case INDEX_op_extrl_i64_i32:
    case INDEX_op_extrh_i64_i32:
        return true;

    case INDEX_op_brcond:
    case INDEX_op_mov:
    case INDEX_op_add:
    case INDEX_op_and:
    case INDEX_op_or:
    case INDEX_op_xor:
    case INDEX_op_deposit:
    case INDEX_op_extract:
    case INDEX_op_sextract:
    case INDEX_op_ld8u:
    case INDEX_op_ld8s:
    case INDEX_op_ld16u:
    case INDEX_op_ld16s:
    case INDEX_op_ld:
    case INDEX_op_st8:
    case INDEX_op_st16:
    case INDEX_op_st:
    case INDEX_op_movcond:
    case INDEX_op_setcond:
    case INDEX_op_negsetcond:
    case INDEX_op_zuvo_ld:
    case INDEX_op_zuvo_st:
    case INDEX_op_mov_vec:
    case INDEX_op_dup_vec:
    case INDEX_op_ld_vec:
    case INDEX_op_st_vec:
    case INDEX_op_dupm_vec:
    case INDEX_op_add_vec:
    case INDEX_op_sub_vec:
    case INDEX_op_mul_vec:
    case INDEX_op_abs_vec:
    case INDEX_op_ssadd_vec:
    case INDEX_op_usadd_vec:
    case INDEX_op_sssub_vec:
    case INDEX_op_ussub_vec:
    case INDEX_op_smin_vec:
    case INDEX_op_umin_vec:
    case INDEX_op_smax_vec:
    case INDEX_op_umax_vec:
    case INDEX_op_and_vec:
    case INDEX_op_or_vec:
    case INDEX_op_xor_vec:
    case INDEX_op_andc_vec:
    case INDEX_op_shli_vec:
    case INDEX_op_shri_vec:
    case INDEX_op_sari_vec:
    case INDEX_op_shls_vec:
    case INDEX_op_shrs_vec:
    case INDEX_op_sars_vec:
    case INDEX_op_shlv_vec:
    case INDEX_op_shrv_vec:
    case INDEX_op_sarv_vec:
    case INDEX_op_cmp_vec:
    case INDEX_op_cmpsel_vec:
        return has_type;

    case INDEX_op_zuvo_ld_vec:
    case INDEX_op_zuvo_st_vec:
        return has_type && type == TCG_TYPE_V128;

    case INDEX_op_neg_vec:
    case INDEX_op_rotls_vec:
        return false;

    case INDEX_op_zuvo_ld2:
    case INDEX_op_zuvo_st2:
    case INDEX_op_zuvo_atomic:
        return tcg_target_op_constraint(op, type, flags) >= 0;

    case INDEX_op_last_generic:
        tcg_unreachable("op below last_generic");

    default:
        if (op > INDEX_op_last_generic) {
            // The back end's own x86 ops; those on optional host units
            // answer by the host's CPUID.
            return tcg_target_op_constraint(op, type, flags) >= 0;
        }
        return has_type && tcg_target_op_constraint(op, type, flags) >= 0;
    }
}

bool tcg_op_deposit_valid(TCGType type, unsigned ofs, unsigned len)
{
    (void)type;
    return ofs == 0 && (len == 8 || len == 16);
}

bool tcg_op_imm_match(TCGOpcode op, TCGType type, int64_t val)
{
    const TCGArgConstraint *ct = &opcode_args_ct(op, type, 0)[2];
    if (ct->ct & TCG_CT_CONST) {
        return true;
    }
    return tcg_target_const_match(val, ct->ct, type, TCG_COND_NEVER, 0);
}

// ---- Context initialisation ----------------------------------------------

void tcg_call_layout_init(void);

// Contexts of threads that have ended, for the next thread to take: a vCPU
// unplugged and plugged again many times would otherwise use up the
// contexts, which are as many as the machine can have vCPUs at once.
static std::mutex ctxs_lock;
static std::vector<TCGContext *> free_ctxs;

void tcg_context_init(unsigned max_threads)
{
    TCGContext *s = &tcg_init_ctx;

    // A plain reset: the context holds no object that needs destroying.
    memset((void *)s, 0, sizeof(*s));
    s->labels_tail = &s->labels;
    ZTAILQ_INIT(&s->ops);
    ZTAILQ_INIT(&s->free_ops);

    tcg_call_layout_init();
    tcg_target_init(s);
    process_constraint_sets();

    int n;
    for (n = 0; n < (int)ARRAY_SIZE(tcg_target_reg_alloc_order); n++) {
        if (tcg_regset_test_reg(tcg_target_call_clobber_regs, tcg_target_reg_alloc_order[n])) {
            break;
        }
    }
    for (int i = 0; i < n; i++) {
        indirect_reg_alloc_order[i] = tcg_target_reg_alloc_order[n - 1 - i];
    }
    for (int i = n; i < (int)ARRAY_SIZE(tcg_target_reg_alloc_order); i++) {
        indirect_reg_alloc_order[i] = tcg_target_reg_alloc_order[i];
    }

    tcg_max_ctxs = max_threads;
    g_free(tcg_ctxs);
    tcg_ctxs = g_new0(TCGContext *, max_threads);
    tcg_cur_ctxs = 0;
    {
        std::lock_guard<std::mutex> hold(ctxs_lock);
        free_ctxs.clear();
    }
    tcg_ctx = s;

    TCGTemp *ts = tcg_global_reg_new_internal(s, TCG_TYPE_PTR, TCG_AREG0, "env");
    tcg_env = temp_tcgv_ptr(ts);
}

void tcg_init(size_t tb_size, int splitwx, unsigned max_threads)
{
    tcg_context_init(max_threads);
    tcg_region_init(tb_size, splitwx, max_threads);
}

void tcg_register_thread(void)
{
    {
        std::lock_guard<std::mutex> hold(ctxs_lock);
        if (!free_ctxs.empty()) {
            // Between two translations a context holds nothing of the
            // thread that used it but its code region, which stays its own.
            tcg_ctx = free_ctxs.back();
            free_ctxs.pop_back();
            return;
        }
    }
    TCGContext *s = g_new(TCGContext, 1);
    memcpy((void *)s, (void *)&tcg_init_ctx, sizeof(*s));

    // Globals based on another global must see this context's base.
    for (int i = 0; i < tcg_init_ctx.nb_globals; i++) {
        if (tcg_init_ctx.temps[i].mem_base) {
            ptrdiff_t b = tcg_init_ctx.temps[i].mem_base - tcg_init_ctx.temps;
            tcg_debug_assert(b >= 0 && b < tcg_init_ctx.nb_globals);
            s->temps[i].mem_base = &s->temps[b];
        }
    }
    // The constant tables of the initial context are not shared.
    memset(s->const_table, 0, sizeof(s->const_table));
    s->pool_first = s->pool_current = s->pool_first_large = nullptr;
    s->pool_cur = s->pool_end = 0;
    s->labels = nullptr;
    s->labels_tail = &s->labels;
    ZTAILQ_INIT(&s->ops);
    ZTAILQ_INIT(&s->free_ops);

    unsigned n = __atomic_fetch_add(&tcg_cur_ctxs, 1, __ATOMIC_SEQ_CST);
    if (n >= tcg_max_ctxs) {
        // More threads at once than the machine has vCPUs: a fault here,
        // and a write past the table if let through.
        fprintf(stderr, "code generator: more than %u threads translate at once\n",
                tcg_max_ctxs);
        abort();
    }
    __atomic_store_n(&tcg_ctxs[n], s, __ATOMIC_RELEASE);
    if (n > 0) {
        tcg_region_thread_initial_alloc(s);
    }
    tcg_ctx = s;
}

void tcg_unregister_thread(void)
{
    TCGContext *s = tcg_ctx;
    if (!s || s == &tcg_init_ctx) {
        return;
    }
    tcg_ctx = nullptr;
    std::lock_guard<std::mutex> hold(ctxs_lock);
    free_ctxs.push_back(s);
}

// ---- Prologue -------------------------------------------------------------

void tcg_target_zuvo_prologue(TCGContext *s);

void tcg_prologue_init(void)
{
    TCGContext *s = tcg_ctx;

    s->code_ptr = s->code_buf = (tcg_insn_unit *)s->code_gen_ptr;
    s->data_gen_ptr = nullptr;
    s->pool_labels = nullptr;
    tcg_target_zuvo_prologue(s);

    // The prologue's constants follow it.
    int result = tcg_out_pool_finalize(s);
    tcg_debug_assert(result == 0);

    if (zuvo_loglevel_mask(CPU_LOG_TB_OUT_ASM)) {
        FILE *logfile = zuvo_log_trylock();
        if (logfile) {
            size_t code_size = s->code_ptr - s->code_buf;
            fprintf(logfile, "PROLOGUE: [size=%zu]\n", code_size);
            if (s->data_gen_ptr) {
                size_t data_size = (tcg_insn_unit *)s->data_gen_ptr - s->code_buf;
                disas(logfile, s->code_buf, data_size);
                for (size_t i = data_size; i < code_size; i += 8) {
                    uint64_t v;
                    memcpy(&v, s->code_buf + i, 8);
                    fprintf(logfile, "0x%08llx:  .quad  0x%016llx\n",
                            (unsigned long long)(uintptr_t)(s->code_buf + i),
                            (unsigned long long)v);
                }
            } else {
                disas(logfile, s->code_buf, code_size);
            }
            fprintf(logfile, "\n");
            zuvo_log_unlock(logfile);
        }
    }
    tcg_region_prologue_set(s);
}
