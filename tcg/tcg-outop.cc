// Op dispatch through the back end's descriptor records: the shape of the
// emitter follows from which inputs the allocator left as constants.
#include "tcg/tcg-outop.h"

#define OUTOP_ASSERT(X) tcg_assert_in(X, "tcg/tcg-outop")

TCGConstraintSetIndex tcg_outop_constraint(TCGOpcode op, TCGType type, unsigned flags)
{
    const TCGOutOp *o = all_outop[op];
    if (!o) {
        return C_NotImplemented;
    }
    if (o->static_constraint == C_Dynamic) {
        return o->dynamic_constraint(type, flags);
    }
    return o->static_constraint;
}

template <typename T> static const T *outop(TCGOpcode op)
{
    const TCGOutOp *o = all_outop[op];
    OUTOP_ASSERT(o != nullptr);
    return reinterpret_cast<const T *>(o);
}

static TCGReg R(TCGArg a)
{
    return (TCGReg)a;
}

static void out_binary(TCGContext *s, TCGOpcode op, TCGType type, const TCGArg *a, const int *c)
{
    const TCGOutOpBinary *o = outop<TCGOutOpBinary>(op);
    if (c[2]) {
        o->out_rri(s, type, R(a[0]), R(a[1]), a[2]);
    } else {
        o->out_rrr(s, type, R(a[0]), R(a[1]), R(a[2]));
    }
}

static void out_carry(TCGContext *s, TCGOpcode op, TCGType type, const TCGArg *a, const int *c)
{
    const TCGOutOpAddSubCarry *o = outop<TCGOutOpAddSubCarry>(op);
    if (c[1] && c[2]) {
        o->out_rii(s, type, R(a[0]), a[1], a[2]);
    } else if (c[1]) {
        o->out_rir(s, type, R(a[0]), a[1], R(a[2]));
    } else if (c[2]) {
        o->out_rri(s, type, R(a[0]), R(a[1]), a[2]);
    } else {
        o->out_rrr(s, type, R(a[0]), R(a[1]), R(a[2]));
    }
}

void tcg_out_op_through_record(TCGContext *s, TCGOpcode op, TCGType type, const TCGArg *a,
                               const int *c)
{
    switch (op) {
    case INDEX_op_add:
    case INDEX_op_and:
    case INDEX_op_andc:
    case INDEX_op_clz:
    case INDEX_op_ctz:
    case INDEX_op_divs:
    case INDEX_op_divu:
    case INDEX_op_eqv:
    case INDEX_op_mul:
    case INDEX_op_mulsh:
    case INDEX_op_muluh:
    case INDEX_op_nand:
    case INDEX_op_nor:
    case INDEX_op_or:
    case INDEX_op_orc:
    case INDEX_op_rems:
    case INDEX_op_remu:
    case INDEX_op_rotl:
    case INDEX_op_rotr:
    case INDEX_op_sar:
    case INDEX_op_shl:
    case INDEX_op_shr:
    case INDEX_op_xor:
    case INDEX_op_addco:
    case INDEX_op_addcio:
    case INDEX_op_smax:
    case INDEX_op_smin:
    case INDEX_op_umax:
    case INDEX_op_umin:
        out_binary(s, op, type, a, c);
        break;
    case INDEX_op_addc1o:
        tcg_out_set_carry(s);
        out_binary(s, op, type, a, c);
        break;
    case INDEX_op_sub: {
        const TCGOutOpSubtract *o = outop<TCGOutOpSubtract>(op);
        if (c[1]) {
            o->out_rir(s, type, R(a[0]), a[1], R(a[2]));
        } else {
            o->out_rrr(s, type, R(a[0]), R(a[1]), R(a[2]));
        }
        break;
    }
    case INDEX_op_subb1o:
        tcg_out_set_borrow(s);
        out_carry(s, op, type, a, c);
        break;
    case INDEX_op_addci:
    case INDEX_op_subbi:
    case INDEX_op_subbio:
    case INDEX_op_subbo:
        out_carry(s, op, type, a, c);
        break;
    case INDEX_op_bswap64:
    case INDEX_op_ext_i32_i64:
    case INDEX_op_extu_i32_i64:
    case INDEX_op_extrl_i64_i32:
    case INDEX_op_extrh_i64_i32:
    case INDEX_op_ctpop:
    case INDEX_op_neg:
    case INDEX_op_not:
    case INDEX_op_revbit8:
    case INDEX_op_revbit64:
        outop<TCGOutOpUnary>(op)->out_rr(s, type, R(a[0]), R(a[1]));
        break;
    case INDEX_op_bswap16:
    case INDEX_op_bswap32:
    case INDEX_op_revbit32:
        outop<TCGOutOpBswap>(op)->out_rr(s, type, R(a[0]), R(a[1]), a[2]);
        break;
    case INDEX_op_deposit: {
        const TCGOutOpDeposit *o = outop<TCGOutOpDeposit>(op);
        if (c[1]) {
            OUTOP_ASSERT(o->out_rzr != nullptr && a[1] == 0);
            o->out_rzr(s, type, R(a[0]), R(a[2]), a[3], a[4]);
        } else if (c[2]) {
            o->out_rri(s, type, R(a[0]), R(a[1]), a[2], a[3], a[4]);
        } else {
            o->out_rrr(s, type, R(a[0]), R(a[1]), R(a[2]), a[3], a[4]);
        }
        break;
    }
    case INDEX_op_divs2:
    case INDEX_op_divu2:
        outop<TCGOutOpDivRem>(op)->out_rr01r(s, type, R(a[0]), R(a[1]), R(a[4]));
        break;
    case INDEX_op_extract:
    case INDEX_op_sextract:
        outop<TCGOutOpExtract>(op)->out_rr(s, type, R(a[0]), R(a[1]), a[2], a[3]);
        break;
    case INDEX_op_extract2:
        outop<TCGOutOpExtract2>(op)->out_rrr(s, type, R(a[0]), R(a[1]), R(a[2]), a[3]);
        break;
    case INDEX_op_ld8u:
    case INDEX_op_ld8s:
    case INDEX_op_ld16u:
    case INDEX_op_ld16s:
    case INDEX_op_ld32u:
    case INDEX_op_ld32s:
    case INDEX_op_ld:
        outop<TCGOutOpLoad>(op)->out(s, type, R(a[0]), R(a[1]), (intptr_t)a[2]);
        break;
    case INDEX_op_muls2:
    case INDEX_op_mulu2:
        outop<TCGOutOpMul2>(op)->out_rrrr(s, type, R(a[0]), R(a[1]), R(a[2]), R(a[3]));
        break;
    case INDEX_op_st8:
    case INDEX_op_st16:
    case INDEX_op_st32:
    case INDEX_op_st: {
        const TCGOutOpStore *o = outop<TCGOutOpStore>(op);
        TCGType t = op == INDEX_op_st32 ? TCG_TYPE_I32 : type;
        if (c[0]) {
            o->out_i(s, t, a[0], R(a[1]), (intptr_t)a[2]);
        } else {
            o->out_r(s, t, R(a[0]), R(a[1]), (intptr_t)a[2]);
        }
        break;
    }
    case INDEX_op_lea:
        outop<TCGOutOpLea>(op)->out(s, type, R(a[0]), a[1], c[1], R(a[2]), a[3], (intptr_t)a[4]);
        break;
    case INDEX_op_zuvo_ld:
    case INDEX_op_zuvo_st:
        outop<TCGOutOpZuvoLdSt>(op)->out(s, type, R(a[0]), R(a[1]), a[2]);
        break;
    case INDEX_op_zuvo_ld2:
    case INDEX_op_zuvo_st2:
        outop<TCGOutOpZuvoLdSt2>(op)->out(s, type, R(a[0]), R(a[1]), R(a[2]), a[3]);
        break;
    case INDEX_op_zuvo_atomic:
        outop<TCGOutOpZuvoAtomic>(op)->out(s, type, R(a[0]), R(a[1]), R(a[2]), R(a[3]), a[4],
                                           (TCGAtomicKind)a[5]);
        break;
    case INDEX_op_brcond: {
        const TCGOutOpBrcond *o = outop<TCGOutOpBrcond>(op);
        TCGLabel *l = arg_label(a[3]);
        if (c[1]) {
            o->out_ri(s, type, (TCGCond)a[2], R(a[0]), a[1], l);
        } else {
            o->out_rr(s, type, (TCGCond)a[2], R(a[0]), R(a[1]), l);
        }
        break;
    }
    case INDEX_op_setcond:
    case INDEX_op_negsetcond: {
        const TCGOutOpSetcond *o = outop<TCGOutOpSetcond>(op);
        if (c[2]) {
            o->out_rri(s, type, (TCGCond)a[3], R(a[0]), R(a[1]), a[2]);
        } else {
            o->out_rrr(s, type, (TCGCond)a[3], R(a[0]), R(a[1]), R(a[2]));
        }
        break;
    }
    case INDEX_op_movcond:
        outop<TCGOutOpMovcond>(op)->out(s, type, (TCGCond)a[5], R(a[0]), R(a[1]), a[2], c[2], a[3],
                                        c[3], a[4], c[4]);
        break;
    case INDEX_op_goto_ptr:
        tcg_out_goto_ptr(s, R(a[0]));
        break;
    default:
        OUTOP_ASSERT(!"an op with a descriptor record");
    }
}
