// The least op emitters: generic op builders, the extensions the call
// emission needs, labels and branches, block markers and vector ops.
#include "tcg/tcg-op.h"

#include <initializer_list>

static TCGOp *gen_op(TCGOpcode opc, TCGType type, std::initializer_list<TCGArg> args)
{
    TCGOp *op = tcg_emit_op(opc, args.size());
    TCGOP_TYPE(op) = type;
    int i = 0;
    for (TCGArg a : args) {
        op->args[i++] = a;
    }
    return op;
}

TCGOp *tcg_gen_op1(TCGOpcode opc, TCGType type, TCGArg a1)
{
    return gen_op(opc, type, {a1});
}
TCGOp *tcg_gen_op2(TCGOpcode opc, TCGType type, TCGArg a1, TCGArg a2)
{
    return gen_op(opc, type, {a1, a2});
}
TCGOp *tcg_gen_op3(TCGOpcode opc, TCGType type, TCGArg a1, TCGArg a2, TCGArg a3)
{
    return gen_op(opc, type, {a1, a2, a3});
}
TCGOp *tcg_gen_op4(TCGOpcode opc, TCGType type, TCGArg a1, TCGArg a2, TCGArg a3, TCGArg a4)
{
    return gen_op(opc, type, {a1, a2, a3, a4});
}
TCGOp *tcg_gen_op5(TCGOpcode opc, TCGType type, TCGArg a1, TCGArg a2, TCGArg a3, TCGArg a4,
                   TCGArg a5)
{
    return gen_op(opc, type, {a1, a2, a3, a4, a5});
}
TCGOp *tcg_gen_op6(TCGOpcode opc, TCGType type, TCGArg a1, TCGArg a2, TCGArg a3, TCGArg a4,
                   TCGArg a5, TCGArg a6)
{
    return gen_op(opc, type, {a1, a2, a3, a4, a5, a6});
}

void tcg_gen_ext_i32_i64(TCGv_i64 ret, TCGv_i32 arg)
{
    tcg_gen_op2(INDEX_op_ext_i32_i64, TCG_TYPE_I64, tcgv_i64_arg(ret), tcgv_i32_arg(arg));
}

void tcg_gen_extu_i32_i64(TCGv_i64 ret, TCGv_i32 arg)
{
    tcg_gen_op2(INDEX_op_extu_i32_i64, TCG_TYPE_I64, tcgv_i64_arg(ret), tcgv_i32_arg(arg));
}

void tcg_gen_neg_i32(TCGv_i32 ret, TCGv_i32 arg)
{
    tcg_gen_op2(INDEX_op_neg, TCG_TYPE_I32, tcgv_i32_arg(ret), tcgv_i32_arg(arg));
}

void tcg_gen_andi_i32(TCGv_i32 ret, TCGv_i32 arg, int32_t c)
{
    tcg_gen_op3(INDEX_op_and, TCG_TYPE_I32, tcgv_i32_arg(ret), tcgv_i32_arg(arg),
                tcgv_i32_arg(tcg_constant_i32(c)));
}

void gen_set_label(TCGLabel *l)
{
    l->present = true;
    tcg_gen_op1(INDEX_op_set_label, TCG_TYPE_I32, label_arg(l));
}

void tcg_gen_br(TCGLabel *l)
{
    add_label_use(l, tcg_gen_op1(INDEX_op_br, TCG_TYPE_I32, label_arg(l)));
}

void tcg_gen_brcond(TCGType type, TCGCond cond, TCGTemp *a, TCGTemp *b, TCGLabel *l)
{
    if (cond == TCG_COND_ALWAYS) {
        tcg_gen_br(l);
    } else if (cond != TCG_COND_NEVER) {
        add_label_use(
            l, tcg_gen_op4(INDEX_op_brcond, type, temp_arg(a), temp_arg(b), cond, label_arg(l)));
    }
}

void tcg_gen_insn_start(uint64_t a0, uint64_t a1, uint64_t a2)
{
    tcg_gen_op3(INDEX_op_insn_start, TCG_TYPE_I64, a0, a1, a2);
}

void tcg_gen_exit_tb(uintptr_t val)
{
    tcg_gen_op1(INDEX_op_exit_tb, TCG_TYPE_I64, val);
}

void tcg_gen_mb(TCGBar type)
{
    tcg_gen_op1(INDEX_op_mb, TCG_TYPE_I32, type);
}

static void vec_gen(TCGOpcode opc, TCGType type, unsigned vece, std::initializer_list<TCGArg> args)
{
    TCGOp *op = gen_op(opc, type, args);
    TCGOP_VECE(op) = vece;
}

void vec_gen_3(TCGOpcode opc, TCGType type, unsigned vece, TCGArg r, TCGArg a, TCGArg b)
{
    vec_gen(opc, type, vece, {r, a, b});
}

void vec_gen_4(TCGOpcode opc, TCGType type, unsigned vece, TCGArg r, TCGArg a, TCGArg b, TCGArg c)
{
    vec_gen(opc, type, vece, {r, a, b, c});
}

void vec_gen_6(TCGOpcode opc, TCGType type, unsigned vece, TCGArg r, TCGArg a, TCGArg b, TCGArg c,
               TCGArg d, TCGArg e)
{
    vec_gen(opc, type, vece, {r, a, b, c, d, e});
}
