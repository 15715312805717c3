// The x87 instructions (D8-DF) and the FPU/SSE state instructions of group
// 15 and 0F 0E/77: FXSAVE, FXRSTOR, XSAVE, XSAVEOPT, XRSTOR, LDMXCSR,
// STMXCSR and EMMS.  Stack moves, register copies, the two simple
// constants, sign changes and the single and double loads and stores that
// convert exactly run inline on the CPU state; everything else calls its
// helper.  The inline paths do not test the tags for stack faults, as the
// helpers' own moves do not.
#include <cassert>
#include <cstddef>

#include "target/i386/tcg/emit-internal.h"
#include "target/i386/tcg/emit.h"
#include "target/i386/tcg/helper-gen.h"
#include "target/i386/tcg/ops.h"
#include "tcg/tcg-op-ldst.h"

// CMOV in CPUID leaf 1 EDX: also gates FCMOVcc and FCOMI/FUCOMI.
#define X87_CPUID_CMOV (1U << 15)

// gen_fpreg_ptr turns a register number into a byte offset with a shift by 4, and the loads and
// stores take the sign and exponent word at byte 8. Either layout change would make the inline
// code address the wrong bytes.
static_assert(sizeof(FPReg) == 16 && offsetof(floatx80, high) == 8);

namespace
{

// Kept out of the pointers gen_fpreg_ptr returns: they hold only env + 16 * n, so a load or store
// through one has to add FPREGS itself.
constexpr intptr_t FPREGS = offsetof(CPUX86State, fpregs);

// ---- The register stack ----------------------------------------------------------

TCGv_i32 load_fpstt()
{
    // Emits a fresh load at each call, because the top of stack is known only at run time and the
    // stack moves and helpers change it between uses.
    TCGv_i32 t = tcg_temp_new_i32();
    tcg_gen_ld_i32(t, tcg_env, offsetof(CPUX86State, fpstt));
    return t;
}

// The host address of physical register (fpstt + I) & 7.
TCGv_ptr gen_fpreg_ptr(int i)
{
    // With fpstt 6 and I = 3 the sum 9 wraps to register 1, giving env + 16. The address stays
    // tied to that physical register, so one taken before a push or pop names a different ST
    // afterwards.
    TCGv_i32 n = load_fpstt();
    if (i) {
        tcg_gen_addi_i32(n, n, i);
    }
    tcg_gen_andi_i32(n, n, 7);
    tcg_gen_shli_i32(n, n, 4);
    TCGv_ptr p = tcg_temp_new_ptr();
    tcg_gen_ext_i32_ptr(p, n);
    tcg_gen_add_ptr(p, p, tcg_env);
    return p;
}

// The tag byte of ST(I): 1 empty, 0 valid.
void gen_set_tag(int i, int empty)
{
    // Tags are one byte per physical register, so the wrapped number is added to env unscaled,
    // unlike in gen_fpreg_ptr.
    TCGv_i32 n = load_fpstt();
    if (i) {
        tcg_gen_addi_i32(n, n, i);
    }
    tcg_gen_andi_i32(n, n, 7);
    TCGv_ptr p = tcg_temp_new_ptr();
    tcg_gen_ext_i32_ptr(p, n);
    tcg_gen_add_ptr(p, p, tcg_env);
    tcg_gen_st8_i32(tcg_constant_i32(empty), p, offsetof(CPUX86State, fptags));
}

// Moves the top down, 0 wrapping to 7, and marks the new ST0 valid. The new fpstt must be stored
// before gen_set_tag, which reloads it. The register's old contents stay until the caller writes
// ST0.
void gen_fpush()
{
    TCGv_i32 n = load_fpstt();
    tcg_gen_subi_i32(n, n, 1);
    tcg_gen_andi_i32(n, n, 7);
    tcg_gen_st_i32(n, tcg_env, offsetof(CPUX86State, fpstt));
    gen_set_tag(0, 0);
}

// The reverse order of gen_fpush: the tag is set empty while fpstt still names the register being
// popped, and only then does the top move up, 7 wrapping to 0.
void gen_fpop()
{
    gen_set_tag(0, 1);
    TCGv_i32 n = load_fpstt();
    tcg_gen_addi_i32(n, n, 1);
    tcg_gen_andi_i32(n, n, 7);
    tcg_gen_st_i32(n, tcg_env, offsetof(CPUX86State, fpstt));
}

// An 80-bit value in two temporaries: sig is the 64-bit significand with its explicit integer bit
// at 63, and exp holds the sign in bit 15 above the 15-bit exponent biased by 16383.
struct X87Value {
    TCGv_i64 sig;
    TCGv_i32 exp;
};

// Copies ST(I) into new temporaries, so the value survives later stores to the register and later
// stack moves.
X87Value gen_ld_st(int i)
{
    TCGv_ptr p = gen_fpreg_ptr(i);
    X87Value v{tcg_temp_new_i64(), tcg_temp_new_i32()};
    tcg_gen_ld_i64(v.sig, p, FPREGS);
    tcg_gen_ld16u_i32(v.exp, p, FPREGS + 8);
    return v;
}

// Writes the ten value bytes and leaves the tag alone; a caller that fills a possibly empty
// register must also call gen_set_tag or have pushed first.
void gen_st_st(int i, X87Value v)
{
    TCGv_ptr p = gen_fpreg_ptr(i);
    tcg_gen_st_i64(v.sig, p, FPREGS);
    tcg_gen_st16_i32(v.exp, p, FPREGS + 8);
}

// Copying ST0 to itself emits nothing. The tag of ST0 is not changed here: FLD ST(i) relies on
// gen_fpush for it.
void gen_fmov_ST0_STN(int i)
{
    if (i) {
        gen_st_st(0, gen_ld_st(i));
    }
}

// Overwrites the current ST0, so the caller pushes first. EXP includes the sign bit.
void gen_fld_const_ST0(uint64_t sig, uint16_t exp)
{
    X87Value v{tcg_temp_new_i64(), tcg_temp_new_i32()};
    tcg_gen_movi_i64(v.sig, (int64_t)sig);
    tcg_gen_movi_i32(v.exp, exp);
    gen_st_st(0, v);
}

// ---- Guest memory ------------------------------------------------------------------

void gen_ld64(DisasContext *s, TCGv_i64 v)
{
    // Eight little-endian bytes at A0, which is passed as a 32-bit address.
    tcg_gen_zuvo_ld_chk_i64(v, tcgv_i32_temp(s->A0), s->mem_index, MO_LEUQ, TCG_TYPE_I32);
}

void gen_st64(DisasContext *s, TCGv_i64 v)
{
    tcg_gen_zuvo_st_chk_i64(v, tcgv_i32_temp(s->A0), s->mem_index, MO_LEUQ, TCG_TYPE_I32);
}

// ---- Inline single and double conversions -------------------------------------------

// FLD m32fp: normals and zeros inline, the rest through the helper.
void gen_flds(TCGv_i32 v)
{
    // Subtracting 1 lets one unsigned compare pick the normals: exponents 1-254 become 0-253,
    // while 0 wraps to 0xFFFFFFFF and 255 becomes 254, and both fail the test.
    TCGLabel *normal = gen_new_label(), *write = gen_new_label(), *zero = gen_new_label(),
             *done = gen_new_label();
    X87Value r{tcg_temp_new_i64(), tcg_temp_new_i32()};
    TCGv_i32 e = tcg_temp_new_i32();
    x86_gen_extract(e, v, 23, 8);
    tcg_gen_subi_i32(e, e, 1);
    tcg_gen_brcondi_i32(TCG_COND_LTU, e, 254, normal);
    TCGv_i32 t = tcg_temp_new_i32();
    tcg_gen_andi_i32(t, v, 0x7fffffff);
    // The sign is masked off so that +0 and -0 both match. Denormals, infinities and NaNs fall
    // into the helper, whose path jumps over gen_fpush below, so the helper has to do the push
    // itself.
    tcg_gen_brcondi_i32(TCG_COND_EQ, t, 0, zero);
    gen_helper_flds_ST0(tcg_env, v);
    tcg_gen_br(done);

    gen_set_label(zero);
    // Only bit 31 can be set here, so the shift leaves 0 or 0x8000: the sign with a zero exponent.
    tcg_gen_shri_i32(r.exp, v, 16);
    tcg_gen_movi_i64(r.sig, 0);
    tcg_gen_br(write);

    gen_set_label(normal);
    // exponent + 16383 - 127, the sign moved to bit 15.
    tcg_gen_addi_i32(r.exp, e, 16256 + 1);
    // For -1.5, 0xBFC00000, the exponent field 127 gives e = 126 and 126 + 16257 = 0x3FFF; with
    // the sign, exp becomes 0xBFFF. The fraction 0x400000 shifted by 40 is bit 62, and the integer
    // bit makes sig 0xC000000000000000.
    tcg_gen_shri_i32(t, v, 31);
    tcg_gen_shli_i32(t, t, 15);
    tcg_gen_or_i32(r.exp, r.exp, t);
    TCGv_i32 frac = tcg_temp_new_i32();
    tcg_gen_andi_i32(frac, v, 0x7fffff);
    tcg_gen_extu_i32_i64(r.sig, frac);
    // The 23 fraction bits land in bits 40-62, just under the integer bit, which a single only
    // implies and the 80-bit format stores.
    tcg_gen_shli_i64(r.sig, r.sig, 40);
    tcg_gen_ori_i64(r.sig, r.sig, INT64_MIN);

    gen_set_label(write);
    // The zero and normal paths meet here with the result complete in R. The push must precede
    // gen_st_st, which resolves ST0 through the new top.
    gen_fpush();
    gen_st_st(0, r);
    gen_set_label(done);
}

// FLD m64fp.
void gen_fldl(TCGv_i64 v)
{
    // Follows gen_flds with the double's wider fields: exponents 1-2046 pass the unsigned test,
    // zeros are built inline, and the rest goes to a helper that does its own push.
    TCGLabel *normal = gen_new_label(), *write = gen_new_label(), *zero = gen_new_label(),
             *done = gen_new_label();
    X87Value r{tcg_temp_new_i64(), tcg_temp_new_i32()};
    TCGv_i64 e64 = tcg_temp_new_i64();
    tcg_gen_shri_i64(e64, v, 52);
    tcg_gen_andi_i64(e64, e64, 0x7ff);
    TCGv_i32 e = tcg_temp_new_i32();
    tcg_gen_extrl_i64_i32(e, e64);
    tcg_gen_subi_i32(e, e, 1);
    tcg_gen_brcondi_i32(TCG_COND_LTU, e, 2046, normal);
    TCGv_i64 t = tcg_temp_new_i64();
    tcg_gen_andi_i64(t, v, INT64_MAX);
    tcg_gen_brcondi_i64(TCG_COND_EQ, t, 0, zero);
    gen_helper_fldl_ST0(tcg_env, v);
    tcg_gen_br(done);

    gen_set_label(zero);
    // Bit 63, the only one that can be set, moves to bit 15.
    tcg_gen_shri_i64(t, v, 48);
    tcg_gen_extrl_i64_i32(r.exp, t);
    tcg_gen_movi_i64(r.sig, 0);
    tcg_gen_br(write);

    gen_set_label(normal);
    // exponent + 16383 - 1023, the sign moved to bit 15.
    tcg_gen_addi_i32(r.exp, e, 15360 + 1);
    tcg_gen_shri_i64(t, v, 63);
    TCGv_i32 sign = tcg_temp_new_i32();
    tcg_gen_extrl_i64_i32(sign, t);
    tcg_gen_shli_i32(sign, sign, 15);
    tcg_gen_or_i32(r.exp, r.exp, sign);
    // The 52 fraction bits move to bits 11-62, and the sign and upper exponent bits are shifted
    // out. The lowest exponent bit lands on bit 63, where the OR hides it: it is 1 for 1.0 but 0
    // for 2.0, so the OR cannot be dropped.
    tcg_gen_shli_i64(r.sig, v, 11);
    tcg_gen_ori_i64(r.sig, r.sig, INT64_MIN);

    gen_set_label(write);
    gen_fpush();
    gen_st_st(0, r);
    gen_set_label(done);
}

// The exact-conversion test shared by FST m32 and m64: ST0 is a normal
// whose exponent fits (e - LOW below SPAN) with no significand bits under
// MASK, else a signed zero; anything else goes to the helper.  Branches to
// NORMAL or ZERO with ST0 in ST and its exponent in E, or falls through.
void gen_fst_classify(X87Value st, TCGv_i32 e, int low, int span, uint64_t mask, TCGLabel *normal,
                      TCGLabel *zero)
{
    // Only conversions that need no rounding stay inline, so the rounding mode and the exception
    // flags don't matter there. For m32, LOW 16257 and SPAN 254 accept exponents 16257-16510,
    // which become 1-254 in a single.
    TCGLabel *not_normal = gen_new_label();
    tcg_gen_andi_i32(e, st.exp, 0x7fff);
    TCGv_i32 rel = tcg_temp_new_i32();
    tcg_gen_subi_i32(rel, e, low);
    // The compare is unsigned, so an exponent below LOW wraps to a large number and is rejected
    // together with those above the range.
    tcg_gen_brcondi_i32(TCG_COND_GEU, rel, span, not_normal);
    TCGv_i64 m = tcg_temp_new_i64();
    tcg_gen_andi_i64(m, st.sig, (int64_t)mask);
    // MASK includes bit 63, so equality with INT64_MIN demands both a set integer bit and clear
    // low bits. 1.0 passes; one third has low bits set and goes to the helper.
    tcg_gen_brcondi_i64(TCG_COND_EQ, m, INT64_MIN, normal);
    TCGLabel *slow = gen_new_label();
    tcg_gen_br(slow);
    gen_set_label(not_normal);
    TCGLabel *not_zero = gen_new_label();
    // A zero exponent alone is not enough: with a nonzero significand the value is a denormal or
    // pseudo-denormal and takes the helper.
    tcg_gen_brcondi_i32(TCG_COND_NE, e, 0, not_zero);
    tcg_gen_brcondi_i64(TCG_COND_EQ, st.sig, 0, zero);
    gen_set_label(not_zero);
    // Both rejecting paths end here, so the caller must emit its helper call directly after this
    // function.
    gen_set_label(slow);
}

// FST m32fp: the value in T.
void gen_fsts(TCGv_i32 t)
{
    // Leaves the stack as it is: the caller stores T first and pops afterwards. The three paths
    // each put the finished single in T and meet at DONE.
    TCGLabel *normal = gen_new_label(), *zero = gen_new_label(), *done = gen_new_label();
    X87Value st = gen_ld_st(0);
    TCGv_i32 e = tcg_temp_new_i32();
    gen_fst_classify(st, e, 16257, 254, 0x800000FFFFFFFFFFULL, normal, zero);
    gen_helper_fsts_ST0(t, tcg_env);
    tcg_gen_br(done);

    gen_set_label(zero);
    // For a zero, exp is 0 or 0x8000, so the shift gives 0 or 0x80000000.
    tcg_gen_shli_i32(t, st.exp, 16);
    tcg_gen_br(done);

    gen_set_label(normal);
    TCGv_i64 f = tcg_temp_new_i64();
    // Brings the 24 leading significand bits down; the mask then drops the integer bit, which a
    // single does not store.
    tcg_gen_shri_i64(f, st.sig, 40);
    tcg_gen_extrl_i64_i32(t, f);
    tcg_gen_andi_i32(t, t, 0x7fffff);
    TCGv_i32 x = tcg_temp_new_i32();
    // Rebias by 16383 - 127. For 1.0 this is 16383 - 16256 = 127, which shifted by 23 gives
    // 0x3F800000.
    tcg_gen_subi_i32(x, e, 16256);
    tcg_gen_shli_i32(x, x, 23);
    tcg_gen_or_i32(t, t, x);
    tcg_gen_andi_i32(x, st.exp, 0x8000);
    tcg_gen_shli_i32(x, x, 16);
    tcg_gen_or_i32(t, t, x);
    gen_set_label(done);
}

// FST m64fp: the value in T.
void gen_fstl(TCGv_i64 t)
{
    // The m64 counterpart of gen_fsts: LOW 15361 and SPAN 2046 map to double exponents 1-2046, and
    // the 11 significand bits a double cannot hold must be zero.
    TCGLabel *normal = gen_new_label(), *zero = gen_new_label(), *done = gen_new_label();
    X87Value st = gen_ld_st(0);
    TCGv_i32 e = tcg_temp_new_i32();
    gen_fst_classify(st, e, 15361, 2046, 0x80000000000007FFULL, normal, zero);
    gen_helper_fstl_ST0(t, tcg_env);
    tcg_gen_br(done);

    gen_set_label(zero);
    tcg_gen_extu_i32_i64(t, st.exp);
    tcg_gen_shli_i64(t, t, 48);
    tcg_gen_br(done);

    gen_set_label(normal);
    // The integer bit moves to bit 52, where the exponent goes, so it has to be masked away before
    // the exponent is ORed in.
    tcg_gen_shri_i64(t, st.sig, 11);
    tcg_gen_andi_i64(t, t, 0xFFFFFFFFFFFFFLL);
    TCGv_i32 x = tcg_temp_new_i32();
    // Rebias by 16383 - 1023: 1.0 gives 16383 - 15360 = 1023, so T becomes 0x3FF0000000000000.
    tcg_gen_subi_i32(x, e, 15360);
    TCGv_i64 x64 = tcg_temp_new_i64();
    tcg_gen_extu_i32_i64(x64, x);
    tcg_gen_shli_i64(x64, x64, 52);
    tcg_gen_or_i64(t, t, x64);
    tcg_gen_andi_i32(x, st.exp, 0x8000);
    tcg_gen_extu_i32_i64(x64, x);
    tcg_gen_shli_i64(x64, x64, 48);
    tcg_gen_or_i64(t, t, x64);
    gen_set_label(done);
}

// ---- Helper tables by ModRM reg ---------------------------------------------------------

typedef void (*GenEnv)(TCGv_ptr);
// The i32 is the raw single in arith_m32fp but a stack index in the register-form tables; the
// compiler cannot tell the two uses apart.
typedef void (*GenEnvI32)(TCGv_ptr, TCGv_i32);
typedef void (*GenEnvI64)(TCGv_ptr, TCGv_i64);

// ST0 op FT0 for reg 0-7; reg 3 (FCOMP) pops afterwards.
constexpr GenEnv arith_ST0_FT0[8] = {
    gen_helper_fadd_ST0_FT0, gen_helper_fmul_ST0_FT0,  gen_helper_fcom_ST0_FT0,
    gen_helper_fcom_ST0_FT0, gen_helper_fsub_ST0_FT0,  gen_helper_fsubr_ST0_FT0,
    gen_helper_fdiv_ST0_FT0, gen_helper_fdivr_ST0_FT0,
};

// Entry 3 must pop by itself: gen_x87_mem emits no gen_fpop for this table, unlike for
// arith_ST0_FT0. The same holds for arith_m64fp.
constexpr GenEnvI32 arith_m32fp[8] = {
    gen_helper_fadds_ST0, gen_helper_fmuls_ST0,  gen_helper_fcoms_ST0, gen_helper_fcomps_ST0,
    gen_helper_fsubs_ST0, gen_helper_fsubrs_ST0, gen_helper_fdivs_ST0, gen_helper_fdivrs_ST0,
};

constexpr GenEnvI64 arith_m64fp[8] = {
    gen_helper_faddl_ST0, gen_helper_fmull_ST0,  gen_helper_fcoml_ST0, gen_helper_fcompl_ST0,
    gen_helper_fsubl_ST0, gen_helper_fsubrl_ST0, gen_helper_fdivl_ST0, gen_helper_fdivrl_ST0,
};

// D8 register forms.
constexpr GenEnvI32 arith_ST0_STN[8] = {
    gen_helper_fadd_ST0_STN,  gen_helper_fmul_ST0_STN,  gen_helper_fcom_ST0_STN,
    gen_helper_fcomp_ST0_STN, gen_helper_fsub_ST0_STN,  gen_helper_fsubr_ST0_STN,
    gen_helper_fdiv_ST0_STN,  gen_helper_fdivr_ST0_STN,
};

// DC register forms.
constexpr GenEnvI32 arith_STN_ST0[8] = {
    gen_helper_fadd_STN_ST0,  gen_helper_fmul_STN_ST0,  gen_helper_fcom_ST0_STN,
    gen_helper_fcomp_ST0_STN, gen_helper_fsubr_STN_ST0, gen_helper_fsub_STN_ST0,
    gen_helper_fdivr_STN_ST0, gen_helper_fdiv_STN_ST0,
};

// DE register forms but reg 2 and 3.
constexpr GenEnvI32 arith_p_STN_ST0[8] = {
    gen_helper_faddp_STN_ST0,
    gen_helper_fmulp_STN_ST0,
    nullptr,
    nullptr,
    gen_helper_fsubrp_STN_ST0,
    gen_helper_fsubp_STN_ST0,
    gen_helper_fdivrp_STN_ST0,
    gen_helper_fdivp_STN_ST0,
};

constexpr GenEnv group_D9_F0[8] = {
    gen_helper_f2xm1,   gen_helper_fyl2x,  gen_helper_fptan,   gen_helper_fpatan,
    gen_helper_fxtract, gen_helper_fprem1, gen_helper_fdecstp, gen_helper_fincstp,
};

constexpr GenEnv group_D9_F8[8] = {
    gen_helper_fprem,   gen_helper_fyl2xp1, gen_helper_fsqrt, gen_helper_fsincos,
    gen_helper_frndint, gen_helper_fscale,  gen_helper_fsin,  gen_helper_fcos,
};

// FLDL2T .. FLDLN2 (D9 E9-ED); FLD1 and FLDZ are inline.
constexpr GenEnv const_helpers[7] = {
    nullptr,
    gen_helper_fldl2t_ST0,
    gen_helper_fldl2e_ST0,
    gen_helper_fldpi_ST0,
    gen_helper_fldlg2_ST0,
    gen_helper_fldln2_ST0,
    nullptr,
};

// Jcc numbers of FCMOVB, FCMOVE, FCMOVBE, FCMOVU (DA); DB negates them.
constexpr int fcmov_cc[4] = {2, 4, 6, 10};

// ---- Memory forms --------------------------------------------------------------------------

enum class X87Done { Pointers, Early, Raised };

// The operand-size flag for the environment and state helpers, whose memory image differs between
// 16-bit and 32-bit operand size.
TCGv_i32 data32(DisasContext *s)
{
    return tcg_constant_i32(s->dflag == MO_32 ? 1 : 0);
}

// OP is the low three opcode bits times 8 plus the ModRM reg field, so DB /5 is 0x1D. A0 already
// holds the linear address. Pointers asks the caller to record the instruction and data pointers,
// Early means the form must not touch them, and Raised means an exception was emitted.
X87Done gen_x87_mem(DisasContext *s, int op)
{
    TCGv_i32 t = s->T0;
    int reg = op & 7;

    switch (op) {
    case 0x00 ... 0x07:
        gen_op_ld_v(s, MO_32, t, s->A0);
        arith_m32fp[reg](tcg_env, t);
        break;
    case 0x08:
        gen_op_ld_v(s, MO_32, t, s->A0);
        gen_flds(t);
        break;
    case 0x0A:
    case 0x0B:
        // The store comes before the pop, so a page fault on the store leaves ST0 in place and the
        // instruction can be restarted. The other popping stores keep this order.
        gen_fsts(t);
        gen_op_st_v(s, MO_32, t, s->A0);
        if (op == 0x0B) {
            gen_fpop();
        }
        break;
    case 0x0C:
        // FLDENV loads the instruction and data pointers from memory, so recording this
        // instruction's own afterwards would destroy them; hence Early.
        gen_helper_fldenv(tcg_env, s->A0, data32(s));
        return X87Done::Early;
    case 0x0D:
        gen_op_ld_v(s, MO_16, t, s->A0);
        gen_helper_fldcw(tcg_env, t);
        return X87Done::Early;
    case 0x0E:
        gen_helper_fstenv(tcg_env, s->A0, data32(s));
        return X87Done::Early;
    case 0x0F:
        gen_helper_fnstcw(t, tcg_env);
        gen_op_st_v(s, MO_16, t, s->A0);
        return X87Done::Early;
    case 0x10 ... 0x17:
    case 0x30 ... 0x37:
        // DA has 32-bit and DE 16-bit integers. MO_SW sign-extends, so 0xFFFF becomes -1 and both
        // widths share one conversion into FT0.
        gen_op_ld_v(s, op < 0x30 ? MO_32 : MO_SW, t, s->A0);
        gen_helper_fildl_FT0(tcg_env, t);
        arith_ST0_FT0[reg](tcg_env);
        if (reg == 3) {
            gen_fpop();
        }
        break;
    case 0x18:
    case 0x38:
        gen_op_ld_v(s, op == 0x18 ? MO_32 : MO_SW, t, s->A0);
        gen_helper_fildl_ST0(tcg_env, t);
        break;
    case 0x19:
    case 0x1A:
    case 0x1B:
        // /1 truncates whatever the rounding mode, while /2 and /3 use the current mode. Of the
        // three only /2 keeps ST0.
        if (op == 0x19) {
            gen_helper_fisttl_ST0(t, tcg_env);
        } else {
            gen_helper_fistl_ST0(t, tcg_env);
        }
        gen_op_st_v(s, MO_32, t, s->A0);
        if (op != 0x1A) {
            gen_fpop();
        }
        break;
    case 0x39:
    case 0x3A:
    case 0x3B:
        // The 16-bit forms need helpers of their own: 40000 fits in 32 bits but is out of range
        // for a 16-bit integer store.
        if (op == 0x39) {
            gen_helper_fistt_ST0(t, tcg_env);
        } else {
            gen_helper_fist_ST0(t, tcg_env);
        }
        gen_op_st_v(s, MO_16, t, s->A0);
        if (op != 0x3A) {
            gen_fpop();
        }
        break;
    case 0x1D:
        // The 80-bit forms pass the address, and the helper does the memory access. No push is
        // emitted for the load, while the store is followed by an inline pop.
        gen_helper_fldt_ST0(tcg_env, s->A0);
        break;
    case 0x1F:
        gen_helper_fstt_ST0(tcg_env, s->A0);
        gen_fpop();
        break;
    case 0x20 ... 0x27: {
        TCGv_i64 v = tcg_temp_new_i64();
        gen_ld64(s, v);
        arith_m64fp[reg](tcg_env, v);
        break;
    }
    case 0x28: {
        TCGv_i64 v = tcg_temp_new_i64();
        gen_ld64(s, v);
        gen_fldl(v);
        break;
    }
    case 0x29:
    case 0x3F: {
        TCGv_i64 v = tcg_temp_new_i64();
        if (op == 0x29) {
            gen_helper_fisttll_ST0(v, tcg_env);
        } else {
            gen_helper_fistll_ST0(v, tcg_env);
        }
        gen_st64(s, v);
        gen_fpop();
        break;
    }
    case 0x2A:
    case 0x2B: {
        TCGv_i64 v = tcg_temp_new_i64();
        gen_fstl(v);
        gen_st64(s, v);
        if (op == 0x2B) {
            gen_fpop();
        }
        break;
    }
    case 0x2C:
        // FRSTOR replaces the whole FPU state, pointers included, and FNSAVE reinitializes it
        // after saving, so neither may be followed by a pointer update.
        gen_helper_frstor(tcg_env, s->A0, data32(s));
        return X87Done::Early;
    case 0x2E:
        gen_helper_fsave(tcg_env, s->A0, data32(s));
        return X87Done::Early;
    case 0x2F:
        gen_helper_fnstsw(t, tcg_env);
        gen_op_st_v(s, MO_16, t, s->A0);
        return X87Done::Early;
    case 0x3C:
        gen_helper_fbld_ST0(tcg_env, s->A0);
        break;
    case 0x3D: {
        TCGv_i64 v = tcg_temp_new_i64();
        gen_ld64(s, v);
        gen_helper_fildll_ST0(tcg_env, v);
        break;
    }
    case 0x3E:
        gen_helper_fbst_ST0(tcg_env, s->A0);
        gen_fpop();
        break;
    default: // D9 /1, DB /4, DB /6, DD /5
        gen_illegal_opcode(s);
        return X87Done::Raised;
    }
    return X87Done::Pointers;
}

// ---- Register forms -----------------------------------------------------------------------

void gen_fxch(int i)
{
    // Both values are read before either is written, or the first store would overwrite the second
    // operand. With I = 0 only the tag and status updates remain.
    if (i) {
        X87Value a = gen_ld_st(0), b = gen_ld_st(i);
        gen_st_st(0, b);
        gen_st_st(i, a);
        gen_set_tag(i, 0);
    }
    gen_set_tag(0, 0);
    TCGv_i32 fpus = tcg_temp_new_i32();
    tcg_gen_ld16u_i32(fpus, tcg_env, offsetof(CPUX86State, fpus));
    // Clears C1, bit 9 of the status word, and leaves the other condition bits.
    tcg_gen_andi_i32(fpus, fpus, ~0x200);
    tcg_gen_st16_i32(fpus, tcg_env, offsetof(CPUX86State, fpus));
}

// FCOMI, FUCOMI and their popping forms leave EFLAGS known.
void gen_fcomi(DisasContext *s, GenEnvI32 helper, int i, bool pop)
{
    // The pending lazy flags state is written out before the call, since a helper sees only the
    // CPU state. Afterwards set_cc_op tells the translator that the flags are now held as plain
    // EFLAGS.
    gen_update_cc_op(s);
    helper(tcg_env, tcg_constant_i32(i));
    if (pop) {
        gen_fpop();
    }
    set_cc_op(s, CC_OP_EFLAGS, false);
}

void gen_fcmov(DisasContext *s, int op, int i)
{
    // For DB /1, op 0x19, entry 1 is 4 (equal), and the XOR makes it 5 (not equal). The branch
    // below tests cc ^ 1, equal again, because it jumps over the move.
    int cc = fcmov_cc[op & 3] ^ (op >= 0x18 ? 1 : 0);
    TCGLabel *skip = gen_new_label();
    CCPrepare p = gen_prepare_cc(s, cc ^ 1, nullptr);
    x86_gen_brcond(p.cond, p.reg, p.reg2, skip);
    gen_fmov_ST0_STN(i);
    gen_set_label(skip);
}

// Uses the numbering and return values of gen_x87_mem, with RM as the stack index or, in some
// groups, as a further opcode field.
X87Done gen_x87_reg(DisasContext *s, int op, int rm)
{
    TCGv_i32 i = tcg_constant_i32(rm);
    bool cmov = s->cpuid_features & X87_CPUID_CMOV;

    switch (op) {
    case 0x00 ... 0x07:
        arith_ST0_STN[op & 7](tcg_env, i);
        break;
    case 0x08:
        gen_fpush();
        // The push renumbers the stack, so the old ST(rm) is now ST(rm + 1). For rm 7 this wraps
        // to 0: the new top is the old ST(7) itself and nothing is copied.
        gen_fmov_ST0_STN((rm + 1) & 7);
        break;
    case 0x09:
    case 0x29:
    case 0x39:
        gen_fxch(rm);
        break;
    case 0x0A:
        if (rm != 0) {
            gen_illegal_opcode(s);
            return X87Done::Raised;
        }
        // FNOP still reports pending x87 exceptions through the fwait helper. That call can raise
        // one, so the preparation and state sync come first.
        translator_io_start(&s->base);
        gen_sync(s);
        gen_helper_fwait(tcg_env);
        return X87Done::Early;
    case 0x0B:
    case 0x2A:
    case 0x2B:
    case 0x3A:
    case 0x3B:
        // With rm 0 there is nothing to copy, and FSTP ST(0) is just a pop. The pop must come last
        // because rm counts from the old top; after FSTP ST(1) the copied value is the new ST0.
        if (rm) {
            gen_st_st(rm, gen_ld_st(0));
        }
        gen_set_tag(rm, 0);
        if (op != 0x2A) {
            gen_fpop();
        }
        break;
    case 0x0C:
        switch (rm) {
        case 0:
        case 1: {
            // FCHS and FABS change only the sign bit in the upper word, so they work on NaNs and
            // infinities too, with no conversion or arithmetic.
            TCGv_ptr p = gen_fpreg_ptr(0);
            TCGv_i32 h = tcg_temp_new_i32();
            tcg_gen_ld16u_i32(h, p, FPREGS + 8);
            if (rm == 0) {
                tcg_gen_xori_i32(h, h, 0x8000);
            } else {
                tcg_gen_andi_i32(h, h, 0x7fff);
            }
            tcg_gen_st16_i32(h, p, FPREGS + 8);
            break;
        }
        case 4:
            gen_helper_fldz_FT0(tcg_env);
            gen_helper_fcom_ST0_FT0(tcg_env);
            break;
        case 5:
            gen_helper_fxam_ST0(tcg_env);
            break;
        default:
            gen_illegal_opcode(s);
            return X87Done::Raised;
        }
        break;
    case 0x0D:
        if (rm == 7) {
            gen_illegal_opcode(s);
            return X87Done::Raised;
        }
        // The push is shared by the seven constants, so the entries of const_helpers only have to
        // fill the new ST0.
        gen_fpush();
        if (rm == 0) {
            // 1.0 is the integer bit alone with the bias 16383 as its exponent.
            gen_fld_const_ST0(0x8000000000000000ULL, 0x3FFF);
        } else if (rm == 6) {
            gen_fld_const_ST0(0, 0);
        } else {
            const_helpers[rm](tcg_env);
        }
        break;
    case 0x0E:
        // Forms of this group that push or pop, such as FPTAN and FYL2X, leave it to their helper;
        // no stack move is emitted here.
        group_D9_F0[rm](tcg_env);
        break;
    case 0x0F:
        group_D9_F8[rm](tcg_env);
        break;
    case 0x10 ... 0x13:
    case 0x18 ... 0x1B:
        if (!cmov) {
            gen_illegal_opcode(s);
            return X87Done::Raised;
        }
        gen_fcmov(s, op, rm);
        break;
    case 0x15:
        if (rm != 1) {
            gen_illegal_opcode(s);
            return X87Done::Raised;
        }
        gen_helper_fucom_ST0_STN(tcg_env, tcg_constant_i32(1));
        gen_fpop();
        gen_fpop();
        break;
    case 0x1C:
        switch (rm) {
        case 0: // FENI, FDISI and FSETPM do nothing on this FPU.
        case 1:
        case 4:
            break;
        // FNCLEX and FNINIT are control instructions: they return Early so that the recorded
        // pointers are not replaced by their own address.
        case 2:
            gen_helper_fclex(tcg_env);
            return X87Done::Early;
        case 3:
            gen_helper_fninit(tcg_env);
            return X87Done::Early;
        default:
            gen_illegal_opcode(s);
            return X87Done::Raised;
        }
        break;
    case 0x1D:
    case 0x3D:
    case 0x1E:
    case 0x3E:
        if (!cmov) {
            gen_illegal_opcode(s);
            return X87Done::Raised;
        }
        // The low four bits tell FUCOMI (0xD) from FCOMI (0xE) under both DB and DF; only the DF
        // forms, from 0x30 up, pop.
        gen_fcomi(s, (op & 0xF) == 0xD ? gen_helper_fucomi_ST0_STN : gen_helper_fcomi_ST0_STN, rm,
                  op >= 0x30);
        break;
    case 0x20 ... 0x27:
        // These write their result to ST(i), except reg 2 and 3, whose table entries compare ST0
        // with ST(i) as the D8 forms do.
        arith_STN_ST0[op & 7](tcg_env, i);
        break;
    case 0x28:
    case 0x38:
        gen_helper_ffree_STN(tcg_env, i);
        if (op == 0x38) {
            gen_fpop();
        }
        break;
    case 0x2C:
    case 0x2D:
        gen_helper_fucom_ST0_STN(tcg_env, i);
        if (op == 0x2D) {
            gen_fpop();
        }
        break;
    case 0x30:
    case 0x31:
    case 0x34 ... 0x37:
        // The helpers of this table include the pop, so adding gen_fpop here would pop twice. Its
        // null entries 2 and 3 are never reached, since 0x32 and 0x33 have cases of their own.
        arith_p_STN_ST0[op & 7](tcg_env, i);
        break;
    case 0x32:
        gen_helper_fcom_ST0_STN(tcg_env, i);
        gen_fpop();
        break;
    case 0x33:
        if (rm != 1) {
            gen_illegal_opcode(s);
            return X87Done::Raised;
        }
        gen_helper_fcompp_ST0_ST1(tcg_env);
        break;
    case 0x3C:
        if (rm != 0) {
            gen_illegal_opcode(s);
            return X87Done::Raised;
        }
        gen_helper_fnstsw(s->T0, tcg_env);
        // The 16-bit move writes AX and keeps the upper half of EAX.
        gen_op_mov_reg_v(s, MO_16, R_EAX, s->T0);
        break;
    default: // 0x14, 0x16, 0x17, 0x1F, 0x2E, 0x2F, 0x3F
        gen_illegal_opcode(s);
        return X87Done::Raised;
    }
    return X87Done::Pointers;
}

void gen_st16_seg_selector(int seg, intptr_t field)
{
    TCGv_i32 sel = tcg_temp_new_i32();
    tcg_gen_ld_i32(sel, tcg_env,
                   offsetof(CPUX86State, segs) + seg * sizeof(SegmentCache) +
                       offsetof(SegmentCache, selector));
    tcg_gen_st16_i32(sel, tcg_env, field);
}

void gen_st_u64(TCGv_i32 v, intptr_t field)
{
    TCGv_i64 t = tcg_temp_new_i64();
    // The saved offsets are 64-bit fields, so the 32-bit value is zero-extended to leave no stale
    // upper half.
    tcg_gen_extu_i32_i64(t, v);
    tcg_gen_st_i64(t, tcg_env, field);
}

// With CR0.TS or CR0.EM every x87 form and FXSAVE/FXRSTOR raise #NM.
bool fpu_unavailable(DisasContext *s)
{
    // The flags are known at translation time, so the test itself emits no code. On true the
    // exception, vector 7, is already emitted and the caller must return at once.
    if (s->flags & (HF_EM_MASK | HF_TS_MASK)) {
        gen_exception(s, 7);
        return true;
    }
    return false;
}

} // namespace

void gen_x87(DisasContext *s, X86DecodedInsn *decode)
{
    if (fpu_unavailable(s)) {
        return;
    }
    int modrm = s->modrm;
    // D9 C9 gives (1 << 3) | 1 = 9, the FXCH case, with rm 1 selecting ST(1).
    int op = ((decode->b & 7) << 3) | ((modrm >> 3) & 7);
    bool mem = (modrm >> 6) != 3;
    TCGv_i32 offset = nullptr;
    int seg = s->override >= 0 ? s->override : decode->mem.def_seg;

    X87Done done;
    if (mem) {
        // The offset within the segment is kept for the data pointer.
        TCGv ea = gen_lea_modrm_1(s, &decode->mem, false);
        offset = tcg_temp_new_i32();
        // The offset is cut to the address size before the segment base is added. It has its own
        // temporary because A0 receives the linear address and T0 is scratch for gen_x87_mem.
        x86_gen_ext(offset, ea, s->aflag);
        gen_lea_v_seg_dest(s, s->aflag, s->A0, offset, decode->mem.def_seg, s->override);
        done = gen_x87_mem(s, op);
    } else {
        done = gen_x87_reg(s, op, modrm & 7);
    }
    if (done != X87Done::Pointers) {
        return;
    }
    // Register forms have no memory operand and keep the data pointer of an earlier instruction;
    // the code pointer is recorded for both kinds. This comes after the operation, so a faulting
    // access leaves the old pointers.
    if (mem) {
        gen_st16_seg_selector(seg, offsetof(CPUX86State, fpds));
        gen_st_u64(offset, offsetof(CPUX86State, fpdp));
    }
    gen_st16_seg_selector(R_CS, offsetof(CPUX86State, fpcs));
    gen_st_u64(eip_cur_tl(s), offsetof(CPUX86State, fpip));
}

// ---- FXSAVE, XSAVE, MXCSR and EMMS ---------------------------------------------------------

void gen_FXSAVE(DisasContext *s, X86DecodedInsn *)
{
    if (fpu_unavailable(s)) {
        return;
    }
    gen_helper_fxsave(tcg_env, s->A0);
}

void gen_FXRSTOR(DisasContext *s, X86DecodedInsn *)
{
    if (fpu_unavailable(s)) {
        return;
    }
    gen_helper_fxrstor(tcg_env, s->A0);
}

static TCGv_i64 edx_eax()
{
    TCGv_i64 m = tcg_temp_new_i64();
    // EAX is the low half and EDX the high half of the component mask that selects the state to
    // save or restore.
    tcg_gen_concat_i32_i64(m, cpu_regs[R_EAX], cpu_regs[R_EDX]);
    return m;
}

void gen_XSAVE(DisasContext *s, X86DecodedInsn *)
{
    gen_helper_xsave(tcg_env, s->A0, edx_eax());
}

// XSAVEOPT saves as XSAVE does: writing a component in its initial state
// is always allowed.
void gen_XSAVEOPT(DisasContext *s, X86DecodedInsn *)
{
    gen_helper_xsave(tcg_env, s->A0, edx_eax());
}

// Leaf 7 EBX bit 14.
#define X87_CPUID_7_0_EBX_MPX (1U << 14)

void gen_XRSTOR(DisasContext *s, X86DecodedInsn *)
{
    gen_helper_xrstor(tcg_env, s->A0, edx_eax());
    // The bound registers' hidden flags may have changed.
    if (s->cpuid_7_0_ebx_features & X87_CPUID_7_0_EBX_MPX) {
        // Those flags influence how later instructions are translated, so the block ends here and
        // what follows is translated under the new state.
        s->base.is_jmp = DISAS_TARGET_0;
    }
}

void gen_LDMXCSR(DisasContext *s, X86DecodedInsn *)
{
    gen_helper_ldmxcsr(tcg_env, s->T0);
}

void gen_STMXCSR(DisasContext *s, X86DecodedInsn *)
{
    // Must run before the load: it brings the mxcsr field up to date with the exception flags
    // gathered since it was last written. The result is left in T0.
    gen_helper_update_mxcsr(tcg_env);
    tcg_gen_ld_i32(s->T0, tcg_env, offsetof(CPUX86State, mxcsr));
}

void gen_EMMS(DisasContext *, X86DecodedInsn *)
{
    gen_helper_emms(tcg_env);
}
