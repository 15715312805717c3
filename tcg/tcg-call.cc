// Helper calls: the argument layout of a helper's type signature for the
// System V AMD64 convention, and the IR call op that carries it.
#include "tcg/helper-info.h"

#include "tcg/tcg-op.h"

#include <mutex>

const TCGReg tcg_target_call_iarg_regs[TCG_CALL_REG_SLOTS] = {
    TCG_REG_RDI, TCG_REG_RSI, TCG_REG_RDX, TCG_REG_RCX, TCG_REG_R8, TCG_REG_R9,
};
const TCGReg tcg_target_call_oarg_regs[2] = {TCG_REG_RAX, TCG_REG_RDX};

// Lays out every argument word: a scalar takes the next free argument
// register, else the next stack word; a 128-bit value takes two consecutive
// registers, else (even when one register is left, which a later scalar
// still gets) a 16-byte aligned pair of stack words.
void init_call_layout(TCGHelperInfo *info)
{
    unsigned typemask = info->typemask;
    unsigned reg_next = 0, stk_next = 0, n_in = 0;

    switch (typemask & 7) {
    case dh_typecode_void:
        info->nr_out = 0;
        break;
    case dh_typecode_i32:
    case dh_typecode_s32:
    case dh_typecode_i64:
    case dh_typecode_s64:
    case dh_typecode_ptr:
        info->nr_out = 1;
        info->out_kind = TCG_CALL_RET_NORMAL;
        break;
    case dh_typecode_i128:
        // RAX:RDX, two outputs.
        info->nr_out = 2;
        info->out_kind = TCG_CALL_RET_NORMAL;
        break;
    default:
        tcg_unreachable("valid return type code");
    }

    typemask >>= 3;
    for (unsigned arg_idx = 0; typemask; arg_idx++, typemask >>= 3) {
        unsigned code = typemask & 7;
        unsigned words;
        switch (code) {
        case dh_typecode_i32:
        case dh_typecode_s32:
        case dh_typecode_i64:
        case dh_typecode_s64:
        case dh_typecode_ptr:
            words = 1;
            break;
        case dh_typecode_i128:
            words = 2;
            break;
        default:
            tcg_unreachable("valid argument type code");
        }
        tcg_debug_assert(arg_idx < 16);
        tcg_debug_assert(n_in + words <= TCG_MAX_CALL_IN);

        unsigned slot;
        if (reg_next + words <= TCG_CALL_REG_SLOTS) {
            slot = reg_next;
            reg_next += words;
        } else {
            if (words == 2) {
                stk_next = ROUND_UP(stk_next, 2u);
            }
            slot = TCG_CALL_REG_SLOTS + stk_next;
            stk_next += words;
            // Every stack word must lie in the outgoing area of the frame.
            tcg_debug_assert(stk_next <= TCG_CALL_STK_SLOTS);
        }
        for (unsigned w = 0; w < words; w++) {
            info->in[n_in++] = (TCGCallArgumentLoc){
                .kind = TCG_CALL_ARG_NORMAL,
                .arg_slot = slot + w,
                .ref_slot = 0,
                .arg_idx = arg_idx,
                .tmp_subindex = w,
            };
        }
    }
    info->nr_in = n_in;
}

void tcg_gen_callN(void *func, TCGHelperInfo *info, TCGTemp *ret, TCGTemp **args)
{
    TCGContext *s = tcg_ctx;

    // The layout is computed once, by whichever translating thread meets the
    // helper first. The publishing store is ours (not the GLib once helper's,
    // whose release happens inside the library) so the acquire load above
    // pairs with it for every checker.
    if (!__atomic_load_n(&info->init, __ATOMIC_ACQUIRE)) {
        static std::mutex layout_lock;
        std::lock_guard<std::mutex> guard(layout_lock);
        if (!__atomic_load_n(&info->init, __ATOMIC_RELAXED)) {
            init_call_layout(info);
            __atomic_store_n(&info->init, 1, __ATOMIC_RELEASE);
        }
    }

    int n_extend = 0;
    TCGTemp *extend_free[TCG_MAX_CALL_IN];
    TCGOp *op = tcg_op_alloc(INDEX_op_call, info->nr_out + info->nr_in + 2);

    if (s->plugin_insn && !(info->flags & TCG_CALL_NO_SIDE_EFFECTS)) {
        s->plugin_insn->calls_helpers = true;
    }

    TCGOP_CALLO(op) = info->nr_out;
    int pi = 0;
    switch (info->nr_out) {
    case 0:
        break;
    case 1:
        op->args[pi++] = temp_arg(ret);
        break;
    case 2:
    case 4:
        tcg_debug_assert(ret != nullptr);
        tcg_debug_assert(ret->base_type == ret->type + __builtin_ctz(info->nr_out));
        tcg_debug_assert(ret->temp_subindex == 0);
        for (int i = 0; i < info->nr_out; i++) {
            op->args[pi++] = temp_arg(ret + i);
        }
        break;
    default:
        tcg_unreachable("call output count 0, 1, 2 or 4");
    }

    TCGOP_CALLI(op) = info->nr_in;
    for (int i = 0; i < info->nr_in; i++) {
        const TCGCallArgumentLoc *loc = &info->in[i];
        TCGTemp *ts = args[loc->arg_idx] + loc->tmp_subindex;

        switch (loc->kind) {
        case TCG_CALL_ARG_NORMAL:
        case TCG_CALL_ARG_BY_REF:
        case TCG_CALL_ARG_BY_REF_N:
            op->args[pi++] = temp_arg(ts);
            break;
        case TCG_CALL_ARG_EXTEND_U:
        case TCG_CALL_ARG_EXTEND_S: {
            TCGv_i64 temp = tcg_temp_ebb_new_i64();
            TCGv_i32 orig = temp_tcgv_i32(ts);
            if (loc->kind == TCG_CALL_ARG_EXTEND_S) {
                tcg_gen_ext_i32_i64(temp, orig);
            } else {
                tcg_gen_extu_i32_i64(temp, orig);
            }
            op->args[pi++] = tcgv_i64_arg(temp);
            extend_free[n_extend++] = tcgv_i64_temp(temp);
            break;
        }
        default:
            tcg_unreachable("known argument kind");
        }
    }
    op->args[pi++] = (uintptr_t)func;
    op->args[pi++] = (uintptr_t)info;
    tcg_debug_assert(pi == (int)op->nargs || pi <= (int)op->nargs);

    if (s->emit_before_op) {
        ZTAILQ_INSERT_BEFORE(s->emit_before_op, op, link);
    } else {
        ZTAILQ_INSERT_TAIL(&s->ops, op, link);
    }
    for (int i = 0; i < n_extend; i++) {
        tcg_temp_free_internal(extend_free[i]);
    }
}

void tcg_gen_call0(void *func, TCGHelperInfo *info, TCGTemp *ret)
{
    tcg_gen_callN(func, info, ret, nullptr);
}

void tcg_gen_call1(void *func, TCGHelperInfo *info, TCGTemp *ret, TCGTemp *t1)
{
    TCGTemp *a[] = {t1};
    tcg_gen_callN(func, info, ret, a);
}

void tcg_gen_call2(void *func, TCGHelperInfo *info, TCGTemp *ret, TCGTemp *t1, TCGTemp *t2)
{
    TCGTemp *a[] = {t1, t2};
    tcg_gen_callN(func, info, ret, a);
}

void tcg_gen_call3(void *func, TCGHelperInfo *info, TCGTemp *ret, TCGTemp *t1, TCGTemp *t2,
                   TCGTemp *t3)
{
    TCGTemp *a[] = {t1, t2, t3};
    tcg_gen_callN(func, info, ret, a);
}

void tcg_gen_call4(void *func, TCGHelperInfo *info, TCGTemp *ret, TCGTemp *t1, TCGTemp *t2,
                   TCGTemp *t3, TCGTemp *t4)
{
    TCGTemp *a[] = {t1, t2, t3, t4};
    tcg_gen_callN(func, info, ret, a);
}

void tcg_gen_call5(void *func, TCGHelperInfo *info, TCGTemp *ret, TCGTemp *t1, TCGTemp *t2,
                   TCGTemp *t3, TCGTemp *t4, TCGTemp *t5)
{
    TCGTemp *a[] = {t1, t2, t3, t4, t5};
    tcg_gen_callN(func, info, ret, a);
}

void tcg_gen_call6(void *func, TCGHelperInfo *info, TCGTemp *ret, TCGTemp *t1, TCGTemp *t2,
                   TCGTemp *t3, TCGTemp *t4, TCGTemp *t5, TCGTemp *t6)
{
    TCGTemp *a[] = {t1, t2, t3, t4, t5, t6};
    tcg_gen_callN(func, info, ret, a);
}

void tcg_gen_call7(void *func, TCGHelperInfo *info, TCGTemp *ret, TCGTemp *t1, TCGTemp *t2,
                   TCGTemp *t3, TCGTemp *t4, TCGTemp *t5, TCGTemp *t6, TCGTemp *t7)
{
    TCGTemp *a[] = {t1, t2, t3, t4, t5, t6, t7};
    tcg_gen_callN(func, info, ret, a);
}

// ---- Memory-access helpers ---------------------------------------------

// (env, address, [value,] memory-op index, return address); they do not
// write globals.
#define MMU_LD(N, ret)                                                                             \
    TCGHelperInfo N = {                                                                            \
        .func = nullptr,                                                                           \
        .name = #N,                                                                                \
        .init = 0,                                                                                 \
        .typemask =                                                                                \
            tcg_typemask(ret, dh_typecode_ptr, dh_typecode_i64, dh_typecode_i32, dh_typecode_ptr), \
        .flags = TCG_CALL_NO_WG,                                                                   \
        .nr_in = 0,                                                                                \
        .nr_out = 0,                                                                               \
        .out_kind = 0,                                                                             \
        .in = {},                                                                                  \
    }
#define MMU_ST(N, val)                                                                             \
    TCGHelperInfo N = {                                                                            \
        .func = nullptr,                                                                           \
        .name = #N,                                                                                \
        .init = 0,                                                                                 \
        .typemask = tcg_typemask(dh_typecode_void, dh_typecode_ptr, dh_typecode_i64, val,          \
                                 dh_typecode_i32, dh_typecode_ptr),                                \
        .flags = TCG_CALL_NO_WG,                                                                   \
        .nr_in = 0,                                                                                \
        .nr_out = 0,                                                                               \
        .out_kind = 0,                                                                             \
        .in = {},                                                                                  \
    }

MMU_LD(info_helper_ld32_mmu, dh_typecode_i64);
MMU_LD(info_helper_ld64_mmu, dh_typecode_i64);
MMU_LD(info_helper_ld128_mmu, dh_typecode_i128);
MMU_ST(info_helper_st32_mmu, dh_typecode_i32);
MMU_ST(info_helper_st64_mmu, dh_typecode_i64);
MMU_ST(info_helper_st128_mmu, dh_typecode_i128);

void tcg_call_layout_init(void)
{
    TCGHelperInfo *all[] = {&info_helper_ld32_mmu, &info_helper_ld64_mmu, &info_helper_ld128_mmu,
                            &info_helper_st32_mmu, &info_helper_st64_mmu, &info_helper_st128_mmu};
    for (TCGHelperInfo *info : all) {
        init_call_layout(info);
        info->init = 1;
    }
}
