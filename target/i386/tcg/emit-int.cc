// Integer arithmetic and logic emitters: operand 1 in T0, operand 2 in T1,
// the result left in T0 for the write-back, the flag inputs and kind left
// in the decoded instruction.  With LOCK the emitter does the whole
// read-modify-write of the memory operand with one atomic operation.
#include <cassert>
#include <cstddef>

#include "target/i386/tcg/emit-internal.h"
#include "target/i386/tcg/emit.h"
#include "target/i386/tcg/helper-gen.h"
#include "target/i386/tcg/ops.h"
#include "target/i386/tcg/translate.h"
#include "tcg/tcg-op-ldst.h"

enum { JCC_B_COND = 2, JCC_Z_COND = 4 };

static bool locked(const DisasContext *s)
{
    return s->prefix & PFX_LOCK;
}

static MemOp mop(MemOp ot)
{
    return (MemOp)(ot | MO_LE);
}

#define A0_ARGS(s) tcgv_i32_temp((s)->A0)
#define ATOMIC(s, ot) (s)->mem_index, mop(ot), TCG_TYPE_I32

static TCGv compute_cf(DisasContext *s)
{
    TCGv c = tcg_temp_new_i32();
    gen_setcc(s, JCC_B_COND, c);
    return c;
}

// The carry in of ADC, SBB, INC and DEC.  Finding it may branch (a kind
// known only at run time); register and immediate operands are then read
// again into fresh temporaries after the branch, so that the values loaded
// before it die unused instead of being kept across it.
static TCGv carry_in(DisasContext *s, X86DecodedInsn *d)
{
    TCGOp *seen = tcg_last_op();
    TCGv c = compute_cf(s);
    if (!x86_label_placed_since(&seen)) {
        return c;
    }
    auto reload = [&](int opn, TCGv *v) {
        const X86DecodedOp &op = d->op[opn];
        if (!op.has_ea && (op.unit == X86_OP_INT || op.unit == X86_OP_IMM)) {
            *v = tcg_temp_new_i32();
            gen_load(s, d, opn, *v);
        }
    };
    if (!locked(s)) {
        reload(1, &s->T0);
    }
    reload(2, &s->T1);
    return c;
}

static bool same_int_regs(const X86DecodedOp &a, const X86DecodedOp &b)
{
    return a.unit == X86_OP_INT && b.unit == X86_OP_INT && !a.has_ea && !b.has_ea && a.n == b.n;
}

// ---- Carries kept in the host's carry flag ----------------------------------
//
// Faster shape only: a dword ADD or ADC (SUB, CMP or SBB) followed at once
// by a dword ADC (SBB) turns the first's host op into its carry-out form
// and the second takes the host's CF as its carry in, instead of finding
// the carry again from the flag words by a compare on the first's result,
// which lies on the chain's path.  An INC or DEC right after one of them
// reads the carry it keeps from the host's CF the same way.  What this
// relies on:
// - The host CF after the first op is the guest's CF after its
//   instruction: the op is that instruction's whole dword add or subtract
//   (with the carry in for ADC and SBB), the instruction is the one just
//   before (its start is prev_insn_start) and the last to set the flags
//   (cc_op is its kind).
// - After the op there are only moves, discards and the second's start
//   (host_carry_kept): their host code never changes the host flags
//   (register moves, loads and stores of globals; a constant 0 is loaded
//   with MOV, not XOR, while a carry is live), and none of them can fault,
//   branch, call or leave the block, so no exception, interrupt, debugger
//   stop or snapshot falls between the two ops.  An access between (a
//   memory operand) or a label (a join) ends the chain.
// - The flag words are written as before: each ADC or SBB that took the
//   host's carry finds its carry in as a value too, after its host op
//   (host_carry_op), so that what a fault, an interrupt, PUSHF, the
//   debugger or a snapshot reads is unchanged.  When the next instruction
//   goes on with the chain, that value's ops (which would change the host
//   flags) and its move into the flag words are removed: the next one
//   writes every flag word its kind keeps and discards the others, and
//   nothing between the two can read them.
// - Adds and subtracts are not mixed in one chain: the carry ops keep the
//   carry of their own kind.

static bool host_carry_chains(DisasContext *s, MemOp ot)
{
    return ot == MO_32 && !locked(s) && translator_faster_shape(&s->base, 0);
}

// The op just emitted is the dword add or subtract of this instruction.
static void note_carry_op(DisasContext *s, MemOp ot)
{
    if (host_carry_chains(s, ot)) {
        s->carry_op = tcg_last_op();
        s->carry_insn_start = s->base.insn_start;
        s->carry_value_ops[0] = s->carry_value_ops[1] = nullptr;
        s->carry_value = nullptr;
    }
}

static bool is_add_kind(CCOp op)
{
    return op == CC_OP_ADDL || op == CC_OP_ADCL;
}

static bool is_sub_kind(CCOp op)
{
    return op == CC_OP_SUBL || op == CC_OP_SBBL;
}

enum { CARRY_OF_ADD = 1, CARRY_OF_SUB = 2 };

// Whether the host's CF holds the guest's carry for the instruction about
// to be emitted, by the rules above, from a source of one of FAMILIES; if
// so, the source op becomes its carry-out form and its family is returned.
static int host_carry_kept(DisasContext *s, int families)
{
    int family = is_add_kind(s->cc_op) ? CARRY_OF_ADD : is_sub_kind(s->cc_op) ? CARRY_OF_SUB : 0;
    if (!translator_faster_shape(&s->base, 0) || locked(s) || !(family & families) ||
        !s->carry_op || s->carry_insn_start != s->prev_insn_start) {
        return 0;
    }
    TCGOp *drop[3];
    int nb_drop = 0;
    TCGOp *op = ZTAILQ_LAST(&tcg_ctx->ops);
    for (; op && op != s->carry_op; op = ZTAILQ_PREV(op, link)) {
        bool value_op = op == s->carry_value_ops[0] || op == s->carry_value_ops[1] ||
                        (op->opc == INDEX_op_mov && s->carry_value &&
                         op->args[1] == tcgv_i32_arg(s->carry_value));
        if (op == s->prev_insn_start || (value_op && nb_drop == 3)) {
            return 0;
        }
        if (value_op) {
            drop[nb_drop++] = op;
        } else if (op->opc != INDEX_op_mov && op->opc != INDEX_op_discard &&
                   op->opc != INDEX_op_insn_start) {
            return 0;
        }
    }
    if (!op || TCGOP_TYPE(op) != TCG_TYPE_I32) {
        return 0;
    }
    static const struct {
        TCGOpcode plain, carry_out;
    } forms[] = {{INDEX_op_add, INDEX_op_addco},
                 {INDEX_op_addci, INDEX_op_addcio},
                 {INDEX_op_sub, INDEX_op_subbo},
                 {INDEX_op_subbi, INDEX_op_subbio}};
    for (const auto &f : forms) {
        bool add_form = f.plain == INDEX_op_add || f.plain == INDEX_op_addci;
        if (op->opc == f.plain && add_form == (family == CARRY_OF_ADD)) {
            op->opc = f.carry_out;
            // Latest first: the previous instruction's end moves back past
            // each op removed.
            for (int i = 0; i < nb_drop; i++) {
                if (s->prev_insn_end == drop[i]) {
                    s->prev_insn_end = ZTAILQ_PREV(drop[i], link);
                }
                tcg_op_remove(tcg_ctx, drop[i]);
            }
            return family;
        }
    }
    return 0;
}

// INC and DEC keep the carry: right after a dword add or subtract its value
// is read from the host's CF (SBB of a register from itself, in the
// source's family), instead of a compare on the flag words.
static TCGv host_carry_value(DisasContext *s)
{
    int family = host_carry_kept(s, CARRY_OF_ADD | CARRY_OF_SUB);
    if (!family) {
        return nullptr;
    }
    TCGv c = tcg_temp_new_i32();
    TCGv zero = tcg_constant_i32(0);
    if (family == CARRY_OF_ADD) {
        tcg_gen_op3(INDEX_op_addci, TCG_TYPE_I32, tcgv_i32_arg(c), tcgv_i32_arg(zero),
                    tcgv_i32_arg(zero));
    } else {
        tcg_gen_op3(INDEX_op_subbi, TCG_TYPE_I32, tcgv_i32_arg(c), tcgv_i32_arg(zero),
                    tcgv_i32_arg(zero));
        tcg_gen_neg_i32(c, c);
    }
    return c;
}

// T0 = T0 + T1 + CF (ADD) or T0 - T1 - CF with the host's carry, the op
// noted as the next one's carry source; the guest carry in as a value for
// the flag words.  That value is the difference of the result and the
// operands (exact: it is 0 or 1 and the wrap cancels), off the chain's
// path and fewer ops than finding it from the kind before.
static TCGv host_carry_op(DisasContext *s, MemOp ot, bool add)
{
    TCGv old = tcg_temp_new_i32(), c = tcg_temp_new_i32();
    tcg_gen_mov_i32(old, s->T0);
    tcg_gen_op3(add ? INDEX_op_addci : INDEX_op_subbi, TCG_TYPE_I32, tcgv_i32_arg(s->T0),
                tcgv_i32_arg(s->T0), tcgv_i32_arg(s->T1));
    note_carry_op(s, ot);
    if (add) {
        tcg_gen_sub_i32(c, s->T0, old);
    } else {
        tcg_gen_sub_i32(c, old, s->T0);
    }
    s->carry_value_ops[0] = tcg_last_op();
    tcg_gen_sub_i32(c, c, s->T1);
    s->carry_value_ops[1] = tcg_last_op();
    s->carry_value = c;
    return c;
}

// ---- ALU ----------------------------------------------------------------------

void gen_ADD(DisasContext *s, X86DecodedInsn *d)
{
    MemOp ot = d->op[1].ot;
    if (locked(s)) {
        tcg_gen_atomic_add_fetch_chk_i32(s->T0, A0_ARGS(s), s->T1, ATOMIC(s, ot));
    } else {
        tcg_gen_add_i32(s->T0, s->T0, s->T1);
        note_carry_op(s, ot);
    }
    set_cc(d, cc_kind(CC_OP_ADDB, ot), s->T0, s->T1);
}

void gen_SUB(DisasContext *s, X86DecodedInsn *d)
{
    MemOp ot = d->op[1].ot;
    s->cc_srcT = tcg_temp_new_i32();
    if (locked(s)) {
        tcg_gen_neg_i32(s->T0, s->T1);
        tcg_gen_atomic_fetch_add_chk_i32(s->cc_srcT, A0_ARGS(s), s->T0, ATOMIC(s, ot));
        tcg_gen_sub_i32(s->T0, s->cc_srcT, s->T1);
    } else {
        tcg_gen_mov_i32(s->cc_srcT, s->T0);
        tcg_gen_sub_i32(s->T0, s->T0, s->T1);
        note_carry_op(s, ot);
    }
    set_cc(d, cc_kind(CC_OP_SUBB, ot), s->T0, s->T1);
}

void gen_CMP(DisasContext *s, X86DecodedInsn *d)
{
    gen_SUB(s, d);
}

typedef void (*AtomicFetch)(TCGv_i32, TCGTemp *, TCGv_i32, TCGArg, MemOp, TCGType);

static void gen_logic(DisasContext *s, X86DecodedInsn *d, void (*op)(TCGv_i32, TCGv_i32, TCGv_i32),
                      AtomicFetch atomic)
{
    MemOp ot = d->op[1].ot;
    if (locked(s)) {
        atomic(s->T0, A0_ARGS(s), s->T1, ATOMIC(s, ot));
    } else {
        op(s->T0, s->T0, s->T1);
    }
    set_cc(d, cc_kind(CC_OP_LOGICB, ot), s->T0);
}

void gen_AND(DisasContext *s, X86DecodedInsn *d)
{
    gen_logic(s, d, tcg_gen_and_i32, tcg_gen_atomic_and_fetch_chk_i32);
}

void gen_OR(DisasContext *s, X86DecodedInsn *d)
{
    gen_logic(s, d, tcg_gen_or_i32, tcg_gen_atomic_or_fetch_chk_i32);
}

void gen_XOR(DisasContext *s, X86DecodedInsn *d)
{
    if (same_int_regs(d->op[1], d->op[2])) {
        // Whatever the register held: ZF and PF set, the rest clear.
        tcg_gen_movi_i32(s->T0, 0);
        set_cc(d, CC_OP_EFLAGS, nullptr, tcg_constant_i32(CC_Z | CC_P));
        return;
    }
    gen_logic(s, d, tcg_gen_xor_i32, tcg_gen_atomic_xor_fetch_chk_i32);
}

void gen_TEST(DisasContext *s, X86DecodedInsn *d)
{
    gen_AND(s, d);
}

static bool imm_zero(const X86DecodedInsn *d)
{
    return d->e.op2 == X86_TYPE_I && d->immediate == 0;
}

void gen_ADC(DisasContext *s, X86DecodedInsn *d)
{
    MemOp ot = d->op[1].ot;
    if (host_carry_chains(s, ot) && host_carry_kept(s, CARRY_OF_ADD)) {
        if (imm_zero(d)) {
            // The carry added to the old value: its flags are those of an
            // ADD of the old value to the carry, which an ADD kind keeping
            // the old value as its second operand gives exactly (CF, OF
            // and AF of a sum do not depend on the order of its operands),
            // so the carry as a value is not needed.
            TCGv old = tcg_temp_new_i32();
            tcg_gen_mov_i32(old, s->T0);
            tcg_gen_op3(INDEX_op_addci, TCG_TYPE_I32, tcgv_i32_arg(s->T0), tcgv_i32_arg(s->T0),
                        tcgv_i32_arg(s->T1));
            note_carry_op(s, ot);
            set_cc(d, cc_kind(CC_OP_ADDB, ot), s->T0, old);
            return;
        }
        TCGv c = host_carry_op(s, ot, true);
        set_cc(d, cc_kind(CC_OP_ADCB, ot), s->T0, s->T1, c);
        return;
    }
    TCGv c = carry_in(s, d);
    if (imm_zero(d)) {
        tcg_gen_mov_i32(s->T1, c);
        gen_ADD(s, d);
        return;
    }
    if (locked(s)) {
        TCGv t = tcg_temp_new_i32();
        tcg_gen_add_i32(t, s->T1, c);
        tcg_gen_atomic_add_fetch_chk_i32(s->T0, A0_ARGS(s), t, ATOMIC(s, ot));
    } else {
        tcg_gen_add_i32(s->T0, s->T0, s->T1);
        tcg_gen_add_i32(s->T0, s->T0, c);
    }
    set_cc(d, cc_kind(CC_OP_ADCB, ot), s->T0, s->T1, c);
}

void gen_SBB(DisasContext *s, X86DecodedInsn *d)
{
    MemOp ot = d->op[1].ot;
    if (!d->op[0].has_ea && same_int_regs(d->op[0], d->op[2])) {
        // SBB r, r: 0 or all ones from CF alone.
        gen_neg_setcc(s, JCC_B_COND, s->T0);
        set_cc(d, CC_OP_SBB_SELF, s->T0);
        return;
    }
    if (host_carry_chains(s, ot) && host_carry_kept(s, CARRY_OF_SUB)) {
        TCGv minuend = nullptr;
        if (imm_zero(d)) {
            minuend = tcg_temp_new_i32();
            tcg_gen_mov_i32(minuend, s->T0);
        }
        TCGv c = host_carry_op(s, ot, false);
        if (minuend) {
            s->cc_srcT = minuend; // as SUB of the carry
            set_cc(d, cc_kind(CC_OP_SUBB, ot), s->T0, c);
        } else {
            set_cc(d, cc_kind(CC_OP_SBBB, ot), s->T0, s->T1, c);
        }
        return;
    }
    TCGv c = carry_in(s, d);
    if (imm_zero(d)) {
        tcg_gen_mov_i32(s->T1, c);
        gen_SUB(s, d);
        return;
    }
    if (locked(s)) {
        TCGv t = tcg_temp_new_i32();
        tcg_gen_add_i32(t, s->T1, c);
        tcg_gen_neg_i32(t, t);
        tcg_gen_atomic_add_fetch_chk_i32(s->T0, A0_ARGS(s), t, ATOMIC(s, ot));
    } else {
        tcg_gen_sub_i32(s->T0, s->T0, s->T1);
        tcg_gen_sub_i32(s->T0, s->T0, c);
    }
    set_cc(d, cc_kind(CC_OP_SBBB, ot), s->T0, s->T1, c);
}

static void gen_inc_dec(DisasContext *s, X86DecodedInsn *d, int delta, CCOp kind)
{
    MemOp ot = d->op[1].ot;
    TCGv c = host_carry_value(s);
    if (!c) {
        c = carry_in(s, d);
    }
    tcg_gen_movi_i32(s->T1, delta);
    if (locked(s)) {
        tcg_gen_atomic_add_fetch_chk_i32(s->T0, A0_ARGS(s), s->T1, ATOMIC(s, ot));
    } else {
        tcg_gen_add_i32(s->T0, s->T0, s->T1);
    }
    set_cc(d, cc_kind(kind, ot), s->T0, c);
}

void gen_INC(DisasContext *s, X86DecodedInsn *d)
{
    gen_inc_dec(s, d, 1, CC_OP_INCB);
}

void gen_DEC(DisasContext *s, X86DecodedInsn *d)
{
    gen_inc_dec(s, d, -1, CC_OP_DECB);
}

void gen_NEG(DisasContext *s, X86DecodedInsn *d)
{
    MemOp ot = d->op[1].ot;
    TCGv old = tcg_temp_new_i32();
    if (locked(s)) {
        // One atomic member (0 minus the operand): a compare-exchange loop
        // after a load would read a device's register twice.
        tcg_gen_atomic_fetch_rsub_chk_i32(old, A0_ARGS(s), tcg_constant_i32(0), ATOMIC(s, ot));
    } else {
        tcg_gen_mov_i32(old, s->T0);
    }
    tcg_gen_neg_i32(s->T0, old);
    s->cc_srcT = tcg_temp_new_i32();
    tcg_gen_movi_i32(s->cc_srcT, 0);
    set_cc(d, cc_kind(CC_OP_SUBB, ot), s->T0, old);
}

void gen_NOT(DisasContext *s, X86DecodedInsn *d)
{
    if (locked(s)) {
        tcg_gen_movi_i32(s->T1, -1);
        tcg_gen_atomic_xor_fetch_chk_i32(s->T0, A0_ARGS(s), s->T1, ATOMIC(s, d->op[1].ot));
    } else {
        tcg_gen_not_i32(s->T0, s->T0);
    }
}

// ---- Multiply and divide -----------------------------------------------------------

void gen_MUL(DisasContext *s, X86DecodedInsn *d)
{
    MemOp ot = d->op[1].ot;
    switch (ot) {
    case MO_8:
        x86_gen_ext(s->T1, s->T1, MO_8);
        tcg_gen_mul_i32(s->T0, s->T0, s->T1);
        gen_op_mov_reg_v(s, MO_16, R_EAX, s->T0);
        tcg_gen_andi_i32(s->T1, s->T0, 0xff00);
        set_cc(d, CC_OP_MULB, s->T0, s->T1);
        break;
    case MO_16:
        x86_gen_ext(s->T1, s->T1, MO_16);
        tcg_gen_mul_i32(s->T0, s->T0, s->T1);
        gen_op_mov_reg_v(s, MO_16, R_EAX, s->T0);
        tcg_gen_shri_i32(s->T1, s->T0, 16);
        gen_op_mov_reg_v(s, MO_16, R_EDX, s->T1);
        set_cc(d, CC_OP_MULW, s->T0, s->T1);
        break;
    default: {
        TCGv lo = tcg_temp_new_i32(), hi = tcg_temp_new_i32();
        x86_gen_mul2(false, lo, hi, s->T0, s->T1);
        tcg_gen_mov_i32(cpu_regs[R_EAX], lo);
        tcg_gen_mov_i32(cpu_regs[R_EDX], hi);
        set_cc(d, CC_OP_MULL, cpu_regs[R_EAX], cpu_regs[R_EDX]);
        break;
    }
    }
}

// cc_src = sign-extension of the low BITS of T0, minus T0: non-zero when
// the product does not fit.
static TCGv overflow_of(DisasContext *s, MemOp ot)
{
    TCGv t = tcg_temp_new_i32();
    x86_gen_ext(t, s->T0, (MemOp)(ot | MO_SIGN));
    tcg_gen_sub_i32(t, t, s->T0);
    return t;
}

static TCGv imul32(DisasContext *s, TCGv *hi_out)
{
    TCGv lo = tcg_temp_new_i32(), hi = tcg_temp_new_i32(), t = tcg_temp_new_i32();
    x86_gen_mul2(true, lo, hi, s->T0, s->T1);
    tcg_gen_mov_i32(s->T0, lo);
    tcg_gen_sari_i32(t, lo, 31);
    tcg_gen_sub_i32(t, t, hi);
    *hi_out = hi;
    return t;
}

void gen_IMUL(DisasContext *s, X86DecodedInsn *d)
{
    MemOp ot = d->op[1].ot;
    if (ot == MO_32) {
        TCGv hi;
        TCGv cc = imul32(s, &hi);
        tcg_gen_mov_i32(cpu_regs[R_EAX], s->T0);
        tcg_gen_mov_i32(cpu_regs[R_EDX], hi);
        set_cc(d, CC_OP_MULL, s->T0, cc);
        return;
    }
    x86_gen_ext(s->T1, s->T1, (MemOp)(ot | MO_SIGN));
    tcg_gen_mul_i32(s->T0, s->T0, s->T1);
    gen_op_mov_reg_v(s, MO_16, R_EAX, s->T0);
    if (ot == MO_16) {
        TCGv t = tcg_temp_new_i32();
        tcg_gen_shri_i32(t, s->T0, 16);
        gen_op_mov_reg_v(s, MO_16, R_EDX, t);
    }
    set_cc(d, cc_kind(CC_OP_MULB, ot), s->T0, overflow_of(s, ot));
}

void gen_IMUL3(DisasContext *s, X86DecodedInsn *d)
{
    MemOp ot = d->op[0].ot;
    if (ot == MO_32) {
        TCGv hi;
        TCGv cc = imul32(s, &hi);
        set_cc(d, CC_OP_MULL, s->T0, cc);
        return;
    }
    x86_gen_ext(s->T1, s->T1, MO_SW);
    tcg_gen_mul_i32(s->T0, s->T0, s->T1);
    set_cc(d, CC_OP_MULW, s->T0, overflow_of(s, MO_16));
}

void gen_DIV(DisasContext *s, X86DecodedInsn *d)
{
    switch (d->op[1].ot) {
    case MO_8:
        gen_helper_divb_AL(tcg_env, s->T0);
        break;
    case MO_16:
        gen_helper_divw_AX(tcg_env, s->T0);
        break;
    default:
        gen_helper_divl_EAX(tcg_env, s->T0);
        break;
    }
}

void gen_IDIV(DisasContext *s, X86DecodedInsn *d)
{
    switch (d->op[1].ot) {
    case MO_8:
        gen_helper_idivb_AL(tcg_env, s->T0);
        break;
    case MO_16:
        gen_helper_idivw_AX(tcg_env, s->T0);
        break;
    default:
        gen_helper_idivl_EAX(tcg_env, s->T0);
        break;
    }
}

// ---- Exchange and compare-and-exchange ------------------------------------------------

void gen_XCHG(DisasContext *s, X86DecodedInsn *d)
{
    if (locked(s)) {
        tcg_gen_atomic_xchg_chk_i32(s->T0, A0_ARGS(s), s->T1, ATOMIC(s, d->op[0].ot));
        gen_writeback(s, d, 2, s->T0);
        return;
    }
    gen_writeback(s, d, 2, s->T0);
    tcg_gen_mov_i32(s->T0, s->T1);
}

void gen_XADD(DisasContext *s, X86DecodedInsn *d)
{
    MemOp ot = d->op[1].ot;
    TCGv sum = tcg_temp_new_i32();
    bool same = same_int_regs(d->op[0], d->op[2]);
    if (locked(s)) {
        tcg_gen_atomic_fetch_add_chk_i32(s->T0, A0_ARGS(s), s->T1, ATOMIC(s, ot));
        tcg_gen_add_i32(sum, s->T0, s->T1);
    } else {
        tcg_gen_add_i32(sum, s->T0, s->T1);
        gen_writeback(s, d, 0, sum);
    }
    if (!same) {
        gen_writeback(s, d, 2, s->T0);
    }
    set_cc(d, cc_kind(CC_OP_ADDB, ot), sum, s->T1);
}

void gen_CMPXCHG(DisasContext *s, X86DecodedInsn *d)
{
    MemOp ot = d->op[2].ot;
    TCGv cmp = tcg_temp_new_i32(), old = tcg_temp_new_i32();
    x86_gen_ext(cmp, cpu_regs[R_EAX], ot);
    if (locked(s)) {
        tcg_gen_atomic_cmpxchg_chk_i32(old, A0_ARGS(s), cmp, s->T1, ATOMIC(s, ot));
    } else {
        x86_gen_ext(old, s->T0, ot);
        TCGv newv = tcg_temp_new_i32();
        if (d->op[0].has_ea) {
            // The memory is always written, with its own value on failure.
            x86_gen_movcond(TCG_COND_EQ, newv, old, cmp, s->T1, old);
            gen_op_st_v(s, ot, newv, s->A0);
        } else {
            // The register that holds the destination: EAX..EBX for AH..BH.
            TCGv reg = gen_op_deposit_reg_v(s, ot, d->op[0].n, newv, s->T1);
            x86_gen_movcond(TCG_COND_EQ, reg, old, cmp, newv, reg);
        }
        d->op[0].unit = X86_OP_SKIP;
    }
    TCGv acc = tcg_temp_new_i32();
    gen_op_deposit_reg_v(s, ot, R_EAX, acc, old);
    x86_gen_movcond(TCG_COND_NE, cpu_regs[R_EAX], old, cmp, acc, cpu_regs[R_EAX]);

    s->cc_srcT = cmp;
    TCGv diff = tcg_temp_new_i32();
    tcg_gen_sub_i32(diff, cmp, old);
    set_cc(d, cc_kind(CC_OP_SUBB, ot), diff, old);
}

void gen_CMPXCHG8B(DisasContext *s, X86DecodedInsn *)
{
    TCGv_i64 cmp = tcg_temp_new_i64(), newv = tcg_temp_new_i64(), old = tcg_temp_new_i64();
    tcg_gen_concat_i32_i64(cmp, cpu_regs[R_EAX], cpu_regs[R_EDX]);
    tcg_gen_concat_i32_i64(newv, cpu_regs[R_EBX], cpu_regs[R_ECX]);
    if (locked(s)) {
        tcg_gen_atomic_cmpxchg_chk_i64(old, A0_ARGS(s), cmp, newv, s->mem_index, MO_LEUQ,
                                       TCG_TYPE_I32);
    } else {
        tcg_gen_nonatomic_cmpxchg_chk_i64(old, A0_ARGS(s), cmp, newv, s->mem_index, MO_LEUQ,
                                          TCG_TYPE_I32);
    }
    TCGv_i64 eq64 = tcg_temp_new_i64();
    tcg_gen_op4(INDEX_op_setcond, TCG_TYPE_I64, tcgv_i64_arg(eq64), tcgv_i64_arg(old),
                tcgv_i64_arg(cmp), TCG_COND_EQ);
    tcg_gen_extr_i64_i32(cpu_regs[R_EAX], cpu_regs[R_EDX], old);

    gen_compute_eflags(s);
    TCGv eq = tcg_temp_new_i32();
    tcg_gen_extrl_i64_i32(eq, eq64);
    x86_gen_deposit(cpu_cc_src, cpu_cc_src, eq, 6, 1);
}

// ---- Byte order and conversions ----------------------------------------------------------

void gen_MOVBE(DisasContext *s, X86DecodedInsn *d)
{
    if (d->e.op0 == X86_TYPE_M) {
        gen_op_st_v(s, (MemOp)(d->op[0].ot | MO_BE), s->T0, s->A0);
    } else if (d->e.op1 == X86_TYPE_M) {
        gen_op_ld_v(s, (MemOp)(d->op[0].ot | MO_BE), s->T0, s->A0);
    } else {
        // BSWAP: all four bytes, also under the 66 prefix.
        x86_gen_bswap32(s->T0, s->T0);
        d->op[0].ot = MO_32;
    }
}

void gen_CBW(DisasContext *s, X86DecodedInsn *d)
{
    x86_gen_ext(s->T0, s->T0, d->op[0].ot == MO_16 ? MO_SB : MO_SW);
}

void gen_CWD(DisasContext *s, X86DecodedInsn *d)
{
    MemOp ot = d->op[0].ot;
    x86_gen_ext(s->T0, s->T0, (MemOp)(ot | MO_SIGN));
    tcg_gen_sari_i32(s->T0, s->T0, (8 << ot) - 1);
}

void gen_SALC(DisasContext *s, X86DecodedInsn *)
{
    gen_neg_setcc(s, JCC_B_COND, s->T0);
}

void gen_SETcc(DisasContext *s, X86DecodedInsn *d)
{
    gen_setcc(s, d->b & 15, s->T0);
}

void gen_CMOVcc(DisasContext *s, X86DecodedInsn *d)
{
    CCPrepare p = gen_prepare_cc(s, d->b & 15, nullptr);
    x86_gen_movcond(p.cond, s->T0, p.reg, p.reg2, s->T1, s->T0);
}

void gen_CRC32(DisasContext *s, X86DecodedInsn *d)
{
    gen_helper_crc32(s->T0, s->T0, s->T1, tcg_constant_i32(8 << d->op[2].ot));
}

void gen_LEA(DisasContext *s, X86DecodedInsn *d)
{
    TCGv ea = gen_lea_modrm_1(s, &d->mem, false);
    if (s->aflag == MO_16) {
        x86_gen_ext(s->T0, ea, MO_16);
    } else {
        tcg_gen_mov_i32(s->T0, ea);
    }
}

void gen_XLAT(DisasContext *s, X86DecodedInsn *)
{
    TCGv t = tcg_temp_new_i32();
    tcg_gen_add_i32(t, cpu_regs[R_EBX], s->T0);
    gen_lea_v_seg_dest(s, s->aflag, s->A0, t, R_DS, s->override);
    gen_op_ld_v(s, MO_8, s->T0, s->A0);
}

// ---- BCD and the flag register ----------------------------------------------------------

static void gen_bcd(DisasContext *s, void (*helper)(TCGv_ptr))
{
    gen_update_cc_op(s);
    helper(tcg_env);
    set_cc_op(s, CC_OP_EFLAGS, false);
}

void gen_AAA(DisasContext *s, X86DecodedInsn *)
{
    gen_bcd(s, gen_helper_aaa);
}

void gen_AAS(DisasContext *s, X86DecodedInsn *)
{
    gen_bcd(s, gen_helper_aas);
}

void gen_DAA(DisasContext *s, X86DecodedInsn *)
{
    gen_bcd(s, gen_helper_daa);
}

void gen_DAS(DisasContext *s, X86DecodedInsn *)
{
    gen_bcd(s, gen_helper_das);
}

void gen_AAM(DisasContext *s, X86DecodedInsn *d)
{
    int base = d->immediate & 0xff;
    if (base == 0) {
        gen_exception(s, 0);
        return;
    }
    gen_helper_aam(s->T0, s->T0, tcg_constant_i32(base));
    set_cc(d, CC_OP_LOGICB, s->T0);
}

void gen_AAD(DisasContext *s, X86DecodedInsn *d)
{
    gen_helper_aad(s->T0, s->T0, tcg_constant_i32(d->immediate & 0xff));
    set_cc(d, CC_OP_LOGICB, s->T0);
}

void gen_LAHF(DisasContext *s, X86DecodedInsn *)
{
    gen_compute_eflags(s);
    TCGv t = tcg_temp_new_i32();
    tcg_gen_ori_i32(t, cpu_cc_src, 2);
    gen_op_mov_reg_v(s, MO_8, 4, t); // AH
}

void gen_SAHF(DisasContext *s, X86DecodedInsn *d)
{
    gen_compute_eflags(s);
    TCGv of = tcg_temp_new_i32(), ah = tcg_temp_new_i32();
    tcg_gen_andi_i32(of, cpu_cc_src, CC_O);
    x86_gen_extract(ah, cpu_regs[R_EAX], 8, 8);
    tcg_gen_andi_i32(ah, ah, CC_S | CC_Z | CC_A | CC_P | CC_C);
    tcg_gen_or_i32(ah, ah, of);
    set_cc(d, CC_OP_EFLAGS, nullptr, ah);
}

static void gen_carry_op(DisasContext *s, void (*op)(TCGv_i32, TCGv_i32, int32_t))
{
    gen_compute_eflags(s);
    op(cpu_cc_src, cpu_cc_src, CC_C);
}

static void andnot_c(TCGv_i32 r, TCGv_i32 a, int32_t c)
{
    tcg_gen_andi_i32(r, a, ~c);
}

void gen_STC(DisasContext *s, X86DecodedInsn *)
{
    gen_carry_op(s, tcg_gen_ori_i32);
}

void gen_CLC(DisasContext *s, X86DecodedInsn *)
{
    gen_carry_op(s, andnot_c);
}

void gen_CMC(DisasContext *s, X86DecodedInsn *)
{
    gen_carry_op(s, tcg_gen_xori_i32);
}

void gen_STD(DisasContext *, X86DecodedInsn *)
{
    tcg_gen_st_i32(tcg_constant_i32(-1), tcg_env, offsetof(CPUX86State, df));
}

void gen_CLD(DisasContext *, X86DecodedInsn *)
{
    tcg_gen_st_i32(tcg_constant_i32(1), tcg_env, offsetof(CPUX86State, df));
}
