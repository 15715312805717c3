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

// ---- ALU ----------------------------------------------------------------------

void gen_ADD(DisasContext *s, X86DecodedInsn *d)
{
    MemOp ot = d->op[1].ot;
    if (locked(s)) {
        tcg_gen_atomic_add_fetch_chk_i32(s->T0, A0_ARGS(s), s->T1, ATOMIC(s, ot));
    } else {
        tcg_gen_add_i32(s->T0, s->T0, s->T1);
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
    TCGv c = carry_in(s, d);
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
    if (locked(s) && !(tb_cflags(s->base.tb) & CF_MULTI_THREADED)) {
        // A serial block's locked read-modify-write is a plain load and
        // store, as the atomic operations' serial form is: the retry loop
        // below would read the operand twice, which a device's register
        // with read side effects can tell.
        TCGv neg = tcg_temp_new_i32();
        gen_op_ld_v(s, ot, old, s->A0);
        tcg_gen_neg_i32(neg, old);
        gen_op_st_v(s, ot, neg, s->A0);
    } else if (locked(s)) {
        TCGLabel *retry = gen_new_label();
        TCGv neg = tcg_temp_new_i32(), found = tcg_temp_new_i32();
        gen_set_label(retry);
        gen_op_ld_v(s, ot, old, s->A0);
        tcg_gen_neg_i32(neg, old);
        tcg_gen_atomic_cmpxchg_chk_i32(found, A0_ARGS(s), old, neg, ATOMIC(s, ot));
        x86_gen_brcond(TCG_COND_NE, found, old, retry);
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
