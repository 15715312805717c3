// The SSE/SSE2 (and SSE3, AVX) floating-point forms: the helper chosen by
// the mandatory prefix (none PS, 66 PD, F3 SS, F2 SD) and VEX.L, the 32
// compare predicates, COMIS/UCOMIS leaving EFLAGS known, the conversions
// between integers and the two formats (with the MMX transition of the
// forms that name an MMX register), and the single and double shuffles
// and interleaves.
#include <cassert>
#include <cstddef>

#include "target/i386/hx87.h"
#include "target/i386/tcg/emit-internal.h"
#include "target/i386/tcg/emit-vec.h"
#include "target/i386/tcg/emit.h"
#include "target/i386/tcg/helper-gen.h"
#include "target/i386/tcg/helper-proto.h"
#include "tcg/tcg-op-vec.h"
#include "tcg/x86-fpop.h"

namespace
{

typedef void (*GenVec3)(TCGv_ptr, TCGv_ptr, TCGv_ptr, TCGv_ptr);
typedef void (*GenVec2)(TCGv_ptr, TCGv_ptr, TCGv_ptr);

// 0 none (PS), 1 66 (PD), 2 F3 (SS), 3 F2 (SD).
int prefix_form(const DisasContext *s)
{
    return (s->prefix & PFX_REPZ)    ? 2
           : (s->prefix & PFX_REPNZ) ? 3
           : (s->prefix & PFX_DATA)  ? 1
                                     : 0;
}

int op_offset(const X86DecodedInsn *d, int opn)
{
    return d->op[opn].offset;
}

TCGv_ptr ptr_to(int ofs)
{
    TCGv_ptr p = tcg_temp_new_ptr();
    tcg_gen_addi_ptr(p, tcg_env, ofs);
    return p;
}

TCGv_ptr op_ptr(const X86DecodedInsn *d, int opn)
{
    return ptr_to(op_offset(d, opn));
}

// The offset of operand 0, which the driver does not load.
int dest_offset(const X86DecodedInsn *d)
{
    const X86DecodedOp *op = &d->op[0];
    assert(!op->has_ea && op->unit != X86_OP_SKIP && "a register destination");
    return x86_vec_reg_ofs(op);
}

// Packed forms in 16 and 32 bytes, then the two scalar forms.
struct FpHelpers {
    GenVec3 ps_xmm, ps_ymm, pd_xmm, pd_ymm, ss, sd;
};

// ---- ADD, SUB, MUL, DIV, SQRT, MIN, MAX, CMP, the conversions between
// the registers, COMIS and UCOMIS as x86_fpop_vec ------------------------------

typedef void (*RawFpHelper)(void *, void *, void *, void *);

// The sticky flags are float_status's first field, a 16-bit word at its
// start (checked by the tests).
// The fields after the helper (CMP's predicate; COMIS's flags) follow it.
#define FP_DESC(code, form, helper, ...)                                                           \
    TCGX86FpOp                                                                                     \
    {                                                                                              \
        code, form, int32_t(offsetof(CPUX86State, mxcsr)),                                         \
            int32_t(offsetof(CPUX86State, sse_status)), 4,                                         \
            reinterpret_cast<RawFpHelper>(reinterpret_cast<void (*)()>(                            \
                target_i386_helper_##helper)) __VA_OPT__(, ) __VA_ARGS__                           \
    }
#define FP_OP(code, form, helper) FP_DESC(code, form, helper)
#define FP_OPS(code, op)                                                                           \
    {                                                                                              \
        FP_OP(code, 0, op##ps_xmm), FP_OP(code, 1, op##pd_xmm), FP_OP(code, 2, op##ss),            \
            FP_OP(code, 3, op##sd)                                                                 \
    }
static_assert(float_flag_inexact == 1 << 4, "inexact is bit 4 of the flags word");
const TCGX86FpOp fp_add_ops[4] = FP_OPS(0x58, add);
const TCGX86FpOp fp_sub_ops[4] = FP_OPS(0x5c, sub);
const TCGX86FpOp fp_mul_ops[4] = FP_OPS(0x59, mul);
const TCGX86FpOp fp_div_ops[4] = FP_OPS(0x5e, div);
const TCGX86FpOp fp_sqrt_ops[4] = {FP_OP(0x51, 0, sqrtps_xmm), FP_OP(0x51, 1, sqrtpd_xmm),
                                   FP_OP(0x51, 2, sqrtss), FP_OP(0x51, 3, sqrtsd)};
const TCGX86FpOp fp_min_ops[4] = FP_OPS(0x5d, min);
const TCGX86FpOp fp_max_ops[4] = FP_OPS(0x5f, max);
#define FP_CMP(form, helper, pred) FP_DESC(0xc2, form, helper, pred)
#define FP_CMP_ROW(p, pred)                                                                        \
    {                                                                                              \
        FP_CMP(0, p##ps_xmm, pred), FP_CMP(1, p##pd_xmm, pred), FP_CMP(2, p##ss, pred),            \
            FP_CMP(3, p##sd, pred)                                                                 \
    }
// By predicate, the order of the immediate.
const TCGX86FpOp fp_cmp_ops[32][4] = {
    FP_CMP_ROW(cmpeq, 0),      FP_CMP_ROW(cmplt, 1),      FP_CMP_ROW(cmple, 2),
    FP_CMP_ROW(cmpunord, 3),   FP_CMP_ROW(cmpneq, 4),     FP_CMP_ROW(cmpnlt, 5),
    FP_CMP_ROW(cmpnle, 6),     FP_CMP_ROW(cmpord, 7),     FP_CMP_ROW(cmpequ, 8),
    FP_CMP_ROW(cmpnge, 9),     FP_CMP_ROW(cmpngt, 10),    FP_CMP_ROW(cmpfalse, 11),
    FP_CMP_ROW(cmpnequ, 12),   FP_CMP_ROW(cmpge, 13),     FP_CMP_ROW(cmpgt, 14),
    FP_CMP_ROW(cmptrue, 15),   FP_CMP_ROW(cmpeqs, 16),    FP_CMP_ROW(cmpltq, 17),
    FP_CMP_ROW(cmpleq, 18),    FP_CMP_ROW(cmpunords, 19), FP_CMP_ROW(cmpneqq, 20),
    FP_CMP_ROW(cmpnltq, 21),   FP_CMP_ROW(cmpnleq, 22),   FP_CMP_ROW(cmpords, 23),
    FP_CMP_ROW(cmpequs, 24),   FP_CMP_ROW(cmpngeq, 25),   FP_CMP_ROW(cmpngtq, 26),
    FP_CMP_ROW(cmpfalses, 27), FP_CMP_ROW(cmpnequs, 28),  FP_CMP_ROW(cmpgeq, 29),
    FP_CMP_ROW(cmpgtq, 30),    FP_CMP_ROW(cmptrues, 31),
};
#undef FP_CMP_ROW
#undef FP_CMP
#undef FP_OPS
// The conversions between the 128-bit registers, by their host opcode and
// mandatory prefix.
const TCGX86FpOp fp_cvtps2pd = FP_OP(0x5a, 0, cvtps2pd_xmm);
const TCGX86FpOp fp_cvtpd2ps = FP_OP(0x5a, 1, cvtpd2ps_xmm);
const TCGX86FpOp fp_cvtss2sd = FP_OP(0x5a, 2, cvtss2sd);
const TCGX86FpOp fp_cvtsd2ss = FP_OP(0x5a, 3, cvtsd2ss);
const TCGX86FpOp fp_cvtdq2ps = FP_OP(0x5b, 0, cvtdq2ps_xmm);
const TCGX86FpOp fp_cvtps2dq = FP_OP(0x5b, 1, cvtps2dq_xmm);
const TCGX86FpOp fp_cvttps2dq = FP_OP(0x5b, 2, cvttps2dq_xmm);
const TCGX86FpOp fp_cvttpd2dq = FP_OP(0xe6, 1, cvttpd2dq_xmm);
const TCGX86FpOp fp_cvtdq2pd = FP_OP(0xe6, 2, cvtdq2pd_xmm);
const TCGX86FpOp fp_cvtpd2dq = FP_OP(0xe6, 3, cvtpd2dq_xmm);
#undef FP_OP
#define FP_COMIS(code, form, helper)                                                               \
    FP_DESC(code, form, helper, 0, int32_t(offsetof(CPUX86State, cc_src)))
static_assert(sizeof(CPUX86State::cc_src) == 4, "the flags are a 32-bit word");
// SS, SD.
const TCGX86FpOp fp_comis_ops[2] = {FP_COMIS(0x2f, 0, comiss), FP_COMIS(0x2f, 1, comisd)};
const TCGX86FpOp fp_ucomis_ops[2] = {FP_COMIS(0x2e, 0, ucomiss), FP_COMIS(0x2e, 1, ucomisd)};
#undef FP_COMIS
#undef FP_DESC

TCGv_vec ld_v128(int ofs)
{
    TCGv_vec v = tcg_temp_new_vec(TCG_TYPE_V128);
    tcg_gen_op3(INDEX_op_ld_vec, TCG_TYPE_V128, tcgv_vec_arg(v), tcgv_ptr_arg(tcg_env), ofs);
    return v;
}

// The op's second output: element 0 of R with X86_FP_LANE0 in FIELD.
TCGv_i32 gen_fpop_vec(const TCGX86FpOp *op, TCGv_vec r, TCGv_vec v, TCGv_vec src,
                      unsigned field = X86_FP_WATCH_OWN)
{
    TCGv_i32 scratch = tcg_temp_new_i32();
    TCGOp *o =
        tcg_gen_op5(INDEX_op_x86_fpop_vec, TCG_TYPE_V128, tcgv_vec_arg(r), tcgv_i32_arg(scratch),
                    tcgv_vec_arg(v), tcgv_vec_arg(src), TCGArg(uintptr_t(op)));
    TCGOP_VECE(o) = field;
    return scratch;
}

// The ops whose inexact flag a run's shared watch can take: ADD, SUB, MUL,
// DIV, SQRT (the conversions end a run).
bool fp_watched(const TCGX86FpOp *op)
{
    switch (op->opcode) {
    case 0x51:
    case 0x58:
    case 0x59:
    case 0x5c:
    case 0x5e:
        return true;
    default:
        return false;
    }
}

// The end of a run's shared watch: no operation on its vectors.
const TCGX86FpOp fp_watch_end = {
    0, 0,      int32_t(offsetof(CPUX86State, mxcsr)), int32_t(offsetof(CPUX86State, sse_status)),
    4, nullptr};

// The 128-bit forms with the host paths on: on the XMM cache's registers
// in a run, else on the operands in the CPU state.
bool gen_fpop_form(DisasContext *s, X86DecodedInsn *d, const TCGX86FpOp *op)
{
    if (hx87_off || s->vex_l || !tcg_op_supported(INDEX_op_x86_fpop_vec, TCG_TYPE_V128, 0)) {
        return false;
    }
    int vop = x86_fpop_one_source(op) ? 2 : 1;
    if (s->xmm_cache_insn) {
        assert(vop == 1 && "the cache takes two-source forms");
        TCGv_vec v = xmm_cache_get(s, d->op[1].n);
        TCGv_vec src = xmm_cache_get(s, d->op[2].n);
        // In the faster shape the run's ops share one inexact watch.
        X86FpWatch watch = X86_FP_WATCH_OWN;
        if (fp_watched(op) && !tcg_reference_shape) {
            watch = s->xmm_cache_watch ? X86_FP_WATCH_RUN : X86_FP_WATCH_RUN_FIRST;
            s->xmm_cache_watch = true;
        }
        gen_fpop_vec(op, xmm_cache_get(s, d->op[0].n), v, src, watch);
        xmm_cache_mark_dirty(d->op[0].n, s);
        return true;
    }
    TCGv_vec r = tcg_temp_new_vec(TCG_TYPE_V128);
    TCGv_vec src = ld_v128(op_offset(d, 2));
    gen_fpop_vec(op, r, vop == 2 ? src : ld_v128(op_offset(d, 1)), src);
    tcg_gen_op3(INDEX_op_st_vec, TCG_TYPE_V128, tcgv_vec_arg(r), tcgv_ptr_arg(tcg_env),
                dest_offset(d));
    return true;
}

// The form of OPS the mandatory prefix chooses.
bool gen_fpop(DisasContext *s, X86DecodedInsn *d, const TCGX86FpOp *ops)
{
    return ops && gen_fpop_form(s, d, &ops[prefix_form(s)]);
}

void gen_fp3(DisasContext *s, X86DecodedInsn *d, const FpHelpers &h,
             const TCGX86FpOp *ops = nullptr)
{
    if (gen_fpop(s, d, ops)) {
        return;
    }
    GenVec3 f = nullptr;
    switch (prefix_form(s)) {
    case 0:
        f = s->vex_l ? h.ps_ymm : h.ps_xmm;
        break;
    case 1:
        f = s->vex_l ? h.pd_ymm : h.pd_xmm;
        break;
    case 2:
        f = h.ss;
        break;
    default:
        f = h.sd;
        break;
    }
    assert(f && "a helper for the form");
    f(tcg_env, ptr_to(dest_offset(d)), op_ptr(d, 1), op_ptr(d, 2));
}

#define FP_HELPERS(op)                                                                             \
    FpHelpers                                                                                      \
    {                                                                                              \
        gen_helper_##op##ps_xmm, gen_helper_##op##ps_ymm, gen_helper_##op##pd_xmm,                 \
            gen_helper_##op##pd_ymm, gen_helper_##op##ss, gen_helper_##op##sd                      \
    }

// The one-source forms: packed d = op(s), scalar d = v with element 0 op(s).
void gen_fp_unary(DisasContext *s, X86DecodedInsn *d, GenVec2 ps_xmm, GenVec2 ps_ymm,
                  GenVec2 pd_xmm, GenVec2 pd_ymm, GenVec3 ss, GenVec3 sd)
{
    TCGv_ptr dst = ptr_to(dest_offset(d));
    switch (prefix_form(s)) {
    case 0:
        (s->vex_l ? ps_ymm : ps_xmm)(tcg_env, dst, op_ptr(d, 2));
        break;
    case 1:
        assert(pd_xmm && "a double form");
        (s->vex_l ? pd_ymm : pd_xmm)(tcg_env, dst, op_ptr(d, 2));
        break;
    case 2:
        ss(tcg_env, dst, op_ptr(d, 1), op_ptr(d, 2));
        break;
    default:
        assert(sd && "a double form");
        sd(tcg_env, dst, op_ptr(d, 1), op_ptr(d, 2));
        break;
    }
}

void gen_vec_copy16(int dofs, int sofs)
{
    if (dofs == sofs) {
        return;
    }
    TCGv_i64 t = tcg_temp_new_i64();
    for (int i = 0; i < 16; i += 8) {
        tcg_gen_ld_i64(t, tcg_env, sofs + i);
        tcg_gen_st_i64(t, tcg_env, dofs + i);
    }
}

void gen_conv2(DisasContext *s, X86DecodedInsn *d, GenVec2 xmm, GenVec2 ymm, const TCGX86FpOp *op)
{
    if (gen_fpop_form(s, d, op)) {
        return;
    }
    (s->vex_l ? ymm : xmm)(tcg_env, ptr_to(dest_offset(d)), op_ptr(d, 2));
}

} // namespace

void x86_gen_fp_watch_end(TCGv_vec any)
{
    gen_fpop_vec(&fp_watch_end, tcg_temp_new_vec(TCG_TYPE_V128), any, any);
}

// The two-source arithmetic: one helper per form.
#define FP_EMITTER(name, op, ...)                                                                  \
    void gen_##name(DisasContext *s, X86DecodedInsn *d)                                            \
    {                                                                                              \
        gen_fp3(s, d, FP_HELPERS(op) __VA_OPT__(, ) __VA_ARGS__);                                  \
    }
FP_EMITTER(VADD, add, fp_add_ops)
FP_EMITTER(VSUB, sub, fp_sub_ops)
FP_EMITTER(VMUL, mul, fp_mul_ops)
FP_EMITTER(VDIV, div, fp_div_ops)
FP_EMITTER(VMIN, min, fp_min_ops)
FP_EMITTER(VMAX, max, fp_max_ops)
#undef FP_EMITTER

void gen_VSQRT(DisasContext *s, X86DecodedInsn *d)
{
    if (gen_fpop(s, d, fp_sqrt_ops)) {
        return;
    }
    gen_fp_unary(s, d, gen_helper_sqrtps_xmm, gen_helper_sqrtps_ymm, gen_helper_sqrtpd_xmm,
                 gen_helper_sqrtpd_ymm, gen_helper_sqrtss, gen_helper_sqrtsd);
}

void gen_VRCP(DisasContext *s, X86DecodedInsn *d)
{
    gen_fp_unary(s, d, gen_helper_rcpps_xmm, gen_helper_rcpps_ymm, nullptr, nullptr,
                 gen_helper_rcpss, nullptr);
}

void gen_VRSQRT(DisasContext *s, X86DecodedInsn *d)
{
    gen_fp_unary(s, d, gen_helper_rsqrtps_xmm, gen_helper_rsqrtps_ymm, nullptr, nullptr,
                 gen_helper_rsqrtss, nullptr);
}

// F2 single, 66 double (SSE3).
static void gen_pd_or_ps(DisasContext *s, X86DecodedInsn *d, GenVec3 ps_xmm, GenVec3 ps_ymm,
                         GenVec3 pd_xmm, GenVec3 pd_ymm)
{
    bool pd = s->prefix & PFX_DATA;
    GenVec3 f = pd ? (s->vex_l ? pd_ymm : pd_xmm) : (s->vex_l ? ps_ymm : ps_xmm);
    f(tcg_env, ptr_to(dest_offset(d)), op_ptr(d, 1), op_ptr(d, 2));
}

void gen_VHADD(DisasContext *s, X86DecodedInsn *d)
{
    gen_pd_or_ps(s, d, gen_helper_haddps_xmm, gen_helper_haddps_ymm, gen_helper_haddpd_xmm,
                 gen_helper_haddpd_ymm);
}

void gen_VHSUB(DisasContext *s, X86DecodedInsn *d)
{
    gen_pd_or_ps(s, d, gen_helper_hsubps_xmm, gen_helper_hsubps_ymm, gen_helper_hsubpd_xmm,
                 gen_helper_hsubpd_ymm);
}

void gen_VADDSUB(DisasContext *s, X86DecodedInsn *d)
{
    gen_pd_or_ps(s, d, gen_helper_addsubps_xmm, gen_helper_addsubps_ymm, gen_helper_addsubpd_xmm,
                 gen_helper_addsubpd_ymm);
}

// The legacy encodings take predicates 0-7, VEX ones 0-31.
void gen_VCMP(DisasContext *s, X86DecodedInsn *d)
{
    int pred = int(d->immediate & ((s->prefix & PFX_VEX) ? 31 : 7));
    if (gen_fpop(s, d, fp_cmp_ops[pred])) {
        return;
    }
    int column = prefix_form(s); // ps, pd, ss, sd; then ps, pd of 32 bytes
    if (s->vex_l && column < 2) {
        column += 4;
    }
    gen_helper_cmp_funcs[pred][column](tcg_env, ptr_to(dest_offset(d)), op_ptr(d, 1), op_ptr(d, 2));
}

// With the host paths on, the flags come back as the op's second output
// (on the XMM cache's registers in a run): nothing in the CPU state
// changes but MXCSR's flags and, on the slow path, cc_src.
static void gen_comis(DisasContext *s, X86DecodedInsn *d, GenVec2 ss, GenVec2 sd,
                      const TCGX86FpOp *ops)
{
    if (!hx87_off && tcg_op_supported(INDEX_op_x86_fpop_vec, TCG_TYPE_V128, 0)) {
        const TCGX86FpOp *op = &ops[(s->prefix & PFX_DATA) ? 1 : 0];
        TCGv_vec v, src;
        if (s->xmm_cache_insn) {
            v = xmm_cache_get(s, d->op[1].n);
            src = xmm_cache_get(s, d->op[2].n);
        } else {
            v = ld_v128(op_offset(d, 1));
            src = ld_v128(op_offset(d, 2));
        }
        TCGv_i32 flags = tcg_temp_new_i32();
        TCGOp *o = tcg_gen_op5(INDEX_op_x86_fpop_vec, TCG_TYPE_V128,
                               tcgv_vec_arg(tcg_temp_new_vec(TCG_TYPE_V128)), tcgv_i32_arg(flags),
                               tcgv_vec_arg(v), tcgv_vec_arg(src), TCGArg(uintptr_t(op)));
        TCGOP_VECE(o) = 0;
        set_cc_op(s, CC_OP_EFLAGS, true);
        tcg_gen_mov_i32(cpu_cc_src, flags);
        return;
    }
    gen_update_cc_op(s);
    ((s->prefix & PFX_DATA) ? sd : ss)(tcg_env, op_ptr(d, 1), op_ptr(d, 2));
    set_cc_op(s, CC_OP_EFLAGS, false);
}

void gen_VCOMI(DisasContext *s, X86DecodedInsn *d)
{
    gen_comis(s, d, gen_helper_comiss, gen_helper_comisd, fp_comis_ops);
}

void gen_VUCOMI(DisasContext *s, X86DecodedInsn *d)
{
    gen_comis(s, d, gen_helper_ucomiss, gen_helper_ucomisd, fp_ucomis_ops);
}

// ---- Conversions ---------------------------------------------------------------------------

void gen_VCVTPS2PD(DisasContext *s, X86DecodedInsn *d)
{
    gen_conv2(s, d, gen_helper_cvtps2pd_xmm, gen_helper_cvtps2pd_ymm, &fp_cvtps2pd);
}

void gen_VCVTPD2PS(DisasContext *s, X86DecodedInsn *d)
{
    gen_conv2(s, d, gen_helper_cvtpd2ps_xmm, gen_helper_cvtpd2ps_ymm, &fp_cvtpd2ps);
}

void gen_VCVTDQ2PS(DisasContext *s, X86DecodedInsn *d)
{
    gen_conv2(s, d, gen_helper_cvtdq2ps_xmm, gen_helper_cvtdq2ps_ymm, &fp_cvtdq2ps);
}

void gen_VCVTPS2DQ(DisasContext *s, X86DecodedInsn *d)
{
    gen_conv2(s, d, gen_helper_cvtps2dq_xmm, gen_helper_cvtps2dq_ymm, &fp_cvtps2dq);
}

void gen_VCVTTPS2DQ(DisasContext *s, X86DecodedInsn *d)
{
    gen_conv2(s, d, gen_helper_cvttps2dq_xmm, gen_helper_cvttps2dq_ymm, &fp_cvttps2dq);
}

void gen_VCVTDQ2PD(DisasContext *s, X86DecodedInsn *d)
{
    gen_conv2(s, d, gen_helper_cvtdq2pd_xmm, gen_helper_cvtdq2pd_ymm, &fp_cvtdq2pd);
}

void gen_VCVTPD2DQ(DisasContext *s, X86DecodedInsn *d)
{
    gen_conv2(s, d, gen_helper_cvtpd2dq_xmm, gen_helper_cvtpd2dq_ymm, &fp_cvtpd2dq);
}

void gen_VCVTTPD2DQ(DisasContext *s, X86DecodedInsn *d)
{
    gen_conv2(s, d, gen_helper_cvttpd2dq_xmm, gen_helper_cvttpd2dq_ymm, &fp_cvttpd2dq);
}

void gen_VCVTSS2SD(DisasContext *s, X86DecodedInsn *d)
{
    if (gen_fpop_form(s, d, &fp_cvtss2sd)) {
        return;
    }
    gen_helper_cvtss2sd(tcg_env, ptr_to(dest_offset(d)), op_ptr(d, 1), op_ptr(d, 2));
}

void gen_VCVTSD2SS(DisasContext *s, X86DecodedInsn *d)
{
    if (gen_fpop_form(s, d, &fp_cvtsd2ss)) {
        return;
    }
    gen_helper_cvtsd2ss(tcg_env, ptr_to(dest_offset(d)), op_ptr(d, 1), op_ptr(d, 2));
}

// The conversions with a general or MMX register run the 128-bit
// conversion of the same rounding on a vector whose every lane the host
// path checks and the helper converts is one of the instruction's own
// elements (broadcast), so the band check, the slow path and the flags are
// exactly the instruction's; the result is the vector's low lanes.
static bool fpop_cvt_on()
{
    return !hx87_off && tcg_op_supported(INDEX_op_x86_fpop_vec, TCG_TYPE_V128, 0);
}

// Element 0 of R; the scratch MMX slot is free once the operands are read.
static void gen_cvt_low32(TCGv_i32 dst, TCGv_vec r)
{
    int ofs = int(offsetof(CPUX86State, mmx_t0));
    tcg_gen_stl_vec(r, tcg_env, ofs, TCG_TYPE_V64);
    tcg_gen_ld_i32(dst, tcg_env, ofs);
}

// OP on SRC; with LANE0, element 0 of the result into it too: in the
// faster shape the op's second output (a register move on the host),
// else through the scratch slot.
static TCGv_vec gen_cvt_vec(const TCGX86FpOp *op, TCGv_vec src, TCGv_i32 lane0 = nullptr)
{
    TCGv_vec r = tcg_temp_new_vec(TCG_TYPE_V128);
    bool direct = lane0 && !tcg_reference_shape;
    TCGv_i32 out = gen_fpop_vec(op, r, src, src, direct ? X86_FP_LANE0 : X86_FP_WATCH_OWN);
    if (direct) {
        tcg_gen_mov_i32(lane0, out);
    } else if (lane0) {
        gen_cvt_low32(lane0, r);
    }
    return r;
}

// OP on the element of VECE at OFS, broadcast.
static TCGv_vec gen_cvt_bcast(const TCGX86FpOp *op, int ofs, unsigned vece,
                              TCGv_i32 lane0 = nullptr)
{
    TCGv_vec src = tcg_temp_new_vec(TCG_TYPE_V128);
    tcg_gen_dup_mem_vec(vece, src, tcg_env, ofs);
    return gen_cvt_vec(op, src, lane0);
}

// The switch to MMX mode the helper makes (the stack top 0, every tag
// valid), inline with the conversions that run inline.
static void gen_enter_mmx()
{
    if (!fpop_cvt_on()) {
        gen_helper_enter_mmx(tcg_env);
        return;
    }
    static_assert(sizeof(CPUX86State::fpstt) == 4 && sizeof(CPUX86State::fptags) == 8,
                  "the stack top a word, the tags eight bytes");
    tcg_gen_st_i32(tcg_constant_i32(0), tcg_env, int(offsetof(CPUX86State, fpstt)));
    tcg_gen_st_i64(tcg_constant_i64(0), tcg_env, int(offsetof(CPUX86State, fptags)));
}

// The integer in T1 into element 0 of operand 1's copy.
void gen_VCVTSI2Sx(DisasContext *s, X86DecodedInsn *d)
{
    int dofs = dest_offset(d);
    bool sd = s->prefix & PFX_REPNZ;
    if (fpop_cvt_on()) {
        TCGv_vec src = tcg_temp_new_vec(TCG_TYPE_V128);
        tcg_gen_dup_i32_vec(MO_32, src, s->T1);
        TCGv_i32 t = sd ? nullptr : tcg_temp_new_i32();
        TCGv_vec r = gen_cvt_vec(sd ? &fp_cvtdq2pd : &fp_cvtdq2ps, src, t);
        gen_vec_copy16(dofs, op_offset(d, 1));
        if (sd) {
            tcg_gen_stl_vec(r, tcg_env, dofs, TCG_TYPE_V64);
        } else {
            tcg_gen_st_i32(t, tcg_env, dofs);
        }
        return;
    }
    gen_vec_copy16(dofs, op_offset(d, 1));
    if (sd) {
        gen_helper_cvtsi2sd(tcg_env, ptr_to(dofs), s->T1);
    } else {
        gen_helper_cvtsi2ss(tcg_env, ptr_to(dofs), s->T1);
    }
}

// The scalar to T0: the packed conversion of the same rounding.
static bool gen_cvt_to_gpr(DisasContext *s, X86DecodedInsn *d, const TCGX86FpOp *ss,
                           const TCGX86FpOp *sd)
{
    if (!fpop_cvt_on()) {
        return false;
    }
    bool dbl = s->prefix & PFX_REPNZ;
    gen_cvt_bcast(dbl ? sd : ss, op_offset(d, 2), dbl ? MO_64 : MO_32, s->T0);
    return true;
}

void gen_VCVTSx2SI(DisasContext *s, X86DecodedInsn *d)
{
    if (gen_cvt_to_gpr(s, d, &fp_cvtps2dq, &fp_cvtpd2dq)) {
        return;
    }
    ((s->prefix & PFX_REPNZ) ? gen_helper_cvtsd2si : gen_helper_cvtss2si)(s->T0, tcg_env,
                                                                          op_ptr(d, 2));
}

void gen_VCVTTSx2SI(DisasContext *s, X86DecodedInsn *d)
{
    if (gen_cvt_to_gpr(s, d, &fp_cvttps2dq, &fp_cvttpd2dq)) {
        return;
    }
    ((s->prefix & PFX_REPNZ) ? gen_helper_cvttsd2si : gen_helper_cvttss2si)(s->T0, tcg_env,
                                                                            op_ptr(d, 2));
}

// An MMX register operand switches the x87 unit to MMX mode.
void gen_CVTPI2Px(DisasContext *s, X86DecodedInsn *d)
{
    if (!d->op[2].has_ea) {
        gen_enter_mmx();
    }
    bool pd = s->prefix & PFX_DATA;
    if (fpop_cvt_on()) {
        // The two doublewords in every half: PS keeps the upper half of
        // the destination, PD converts the low two lanes.
        TCGv_vec r = gen_cvt_bcast(pd ? &fp_cvtdq2pd : &fp_cvtdq2ps, op_offset(d, 2), MO_64);
        tcg_gen_stl_vec(r, tcg_env, dest_offset(d), pd ? TCG_TYPE_V128 : TCG_TYPE_V64);
        return;
    }
    (pd ? gen_helper_cvtpi2pd : gen_helper_cvtpi2ps)(tcg_env, ptr_to(dest_offset(d)), op_ptr(d, 2));
}

// To an MMX register: PS from the low two singles (broadcast), PD from the
// whole source; the destination is the result's low 8 bytes.
static bool gen_cvt_to_mmx(DisasContext *s, X86DecodedInsn *d, const TCGX86FpOp *ps,
                           const TCGX86FpOp *pd)
{
    if (!fpop_cvt_on()) {
        return false;
    }
    TCGv_vec r = (s->prefix & PFX_DATA) ? gen_cvt_vec(pd, ld_v128(op_offset(d, 2)))
                                        : gen_cvt_bcast(ps, op_offset(d, 2), MO_64);
    tcg_gen_stl_vec(r, tcg_env, dest_offset(d), TCG_TYPE_V64);
    return true;
}

void gen_CVTPx2PI(DisasContext *s, X86DecodedInsn *d)
{
    gen_enter_mmx();
    if (gen_cvt_to_mmx(s, d, &fp_cvtps2dq, &fp_cvtpd2dq)) {
        return;
    }
    ((s->prefix & PFX_DATA) ? gen_helper_cvtpd2pi
                            : gen_helper_cvtps2pi)(tcg_env, ptr_to(dest_offset(d)), op_ptr(d, 2));
}

void gen_CVTTPx2PI(DisasContext *s, X86DecodedInsn *d)
{
    gen_enter_mmx();
    if (gen_cvt_to_mmx(s, d, &fp_cvttps2dq, &fp_cvttpd2dq)) {
        return;
    }
    ((s->prefix & PFX_DATA) ? gen_helper_cvttpd2pi
                            : gen_helper_cvttps2pi)(tcg_env, ptr_to(dest_offset(d)), op_ptr(d, 2));
}

// ---- Shuffles and interleaves of single and double elements -------------------------------------

void gen_VSHUF(DisasContext *s, X86DecodedInsn *d)
{
    // Legacy SHUFPS: one host shuffle.
    if (!(s->prefix & (PFX_DATA | PFX_VEX | PFX_EVEX))) {
        gen_x86_vec_op(s, d, INDEX_op_x86_shufps_vec, MO_32, 2, uint8_t(d->immediate));
        return;
    }
    bool pd = s->prefix & PFX_DATA;
    TCGv_i32 imm = tcg_constant_i32(int32_t(d->immediate & 0xff));
    auto f = pd ? (s->vex_l ? gen_helper_shufpd_ymm : gen_helper_shufpd_xmm)
                : (s->vex_l ? gen_helper_shufps_ymm : gen_helper_shufps_xmm);
    f(ptr_to(dest_offset(d)), op_ptr(d, 1), op_ptr(d, 2), imm);
}

static void gen_unpck(DisasContext *s, X86DecodedInsn *d, GenVec3 ps_xmm, GenVec3 ps_ymm,
                      GenVec3 pd_xmm, GenVec3 pd_ymm)
{
    gen_pd_or_ps(s, d, ps_xmm, ps_ymm, pd_xmm, pd_ymm);
}

void gen_VUNPCKLPx(DisasContext *s, X86DecodedInsn *d)
{
    gen_unpck(s, d, gen_helper_punpckldq_xmm, gen_helper_punpckldq_ymm, gen_helper_punpcklqdq_xmm,
              gen_helper_punpcklqdq_ymm);
}

void gen_VUNPCKHPx(DisasContext *s, X86DecodedInsn *d)
{
    gen_unpck(s, d, gen_helper_punpckhdq_xmm, gen_helper_punpckhdq_ymm, gen_helper_punpckhqdq_xmm,
              gen_helper_punpckhqdq_ymm);
}
