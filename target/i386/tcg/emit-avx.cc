// The AVX, AVX2, F16C and FMA forms that are more than one element
// operation, and the SSE4.1 element inserts and extracts: fused
// multiply-adds, half-precision conversions, VZEROUPPER and VZEROALL, the
// broadcasts, the 128-bit lane inserts and extracts, INSERTPS, the masked
// stores and the gathers.  Operands are the places x86_vec_ofs names: a
// register, or the scratch register the driver loaded a memory operand into.
#include <cassert>

#include "target/i386/tcg/emit-internal.h"
#include "target/i386/tcg/emit-vec.h"
#include "target/i386/tcg/emit.h"
#include "target/i386/tcg/helper-gen.h"
#include "tcg/tcg-op-gvec.h"

namespace
{

TCGv_ptr op_ptr(const X86DecodedInsn *d, int opn)
{
    return x86_env_ptr(x86_vec_ofs(d, opn));
}

// The immediate byte, zero-extended.
TCGv_i32 imm8(const X86DecodedInsn *d)
{
    return tcg_constant_i32(int32_t(d->immediate & 0xff));
}

// 16 bytes from SOFS to DOFS in the CPU state.
void copy16(int dofs, int sofs)
{
    if (dofs != sofs) {
        tcg_gen_gvec_mov(MO_64, dofs, sofs, 16, 16);
    }
}

// ---- Fused multiply-add -------------------------------------------------------------

// The slots a, b, c of a * b + c by operand order: 132, 213, 231.
enum FmaOrder { F132, F213, F231 };

constexpr int fma_slots[3][3] = {
    {0, 2, 1}, // 132: dest * op3 + op2
    {1, 0, 2}, // 213: op2 * dest + op3
    {1, 2, 0}, // 231: op2 * op3 + dest
};

// FLAGS: 1 negates the addend, 2 the product.  A packed form flips FLAGS
// by FLIP after every element (the alternating forms pass 1).
void gen_fma_packed(DisasContext *s, X86DecodedInsn *d, FmaOrder order, int flags, int flip)
{
    const int *k = fma_slots[order];
    SSEFunc_0_eppppii f = s->vex_w ? (s->vex_l ? gen_helper_fma4pd_ymm : gen_helper_fma4pd_xmm)
                                   : (s->vex_l ? gen_helper_fma4ps_ymm : gen_helper_fma4ps_xmm);
    f(tcg_env, op_ptr(d, 0), op_ptr(d, k[0]), op_ptr(d, k[1]), op_ptr(d, k[2]),
      tcg_constant_i32(flags), tcg_constant_i32(flip));
}

// Element 0 only; the rest of the destination keeps its value.
void gen_fma_scalar(DisasContext *s, X86DecodedInsn *d, FmaOrder order, int flags)
{
    const int *k = fma_slots[order];
    SSEFunc_0_eppppi f = s->vex_w ? gen_helper_fma4sd : gen_helper_fma4ss;
    f(tcg_env, op_ptr(d, 0), op_ptr(d, k[0]), op_ptr(d, k[1]), op_ptr(d, k[2]),
      tcg_constant_i32(flags));
}

// ---- Element inserts and extracts ----------------------------------------------------

// Operand 0 = operand 1 with the low SIZE bytes of T1 in element IMM
// (masked to the element count of 16 bytes).
void gen_insert(DisasContext *s, X86DecodedInsn *d, MemOp size)
{
    int bytes = 1 << size;
    int index = int(d->immediate) & (16 / bytes - 1);
    int dofs = x86_vec_ofs(d, 0);
    copy16(dofs, x86_vec_ofs(d, 1));
    int ofs = dofs + index * bytes;
    switch (size) {
    case MO_8:
        tcg_gen_st8_i32(s->T1, tcg_env, ofs);
        break;
    case MO_32:
        assert(d->op[2].ot == MO_32 && "a 32-bit source on this guest");
        tcg_gen_st_i32(s->T1, tcg_env, ofs);
        break;
    default:
        assert(!"an insert of bytes or doublewords");
    }
}

// T0 = element IMM of operand 1, zero-extended; the driver stores it.
void gen_extract(DisasContext *s, X86DecodedInsn *d, MemOp size)
{
    int bytes = 1 << size;
    int index = int(d->immediate) & (16 / bytes - 1);
    int ofs = x86_vec_ofs(d, 1) + index * bytes;
    if (size == MO_8) {
        tcg_gen_ld8u_i32(s->T0, tcg_env, ofs);
    } else {
        assert(size == MO_32 && d->op[0].ot == MO_32 && "a 32-bit destination on this guest");
        tcg_gen_ld_i32(s->T0, tcg_env, ofs);
    }
}

// INSERTPS: VALUE into doubleword (IMM >> 4) & 3 of operand 1's copy,
// then the doublewords of the zero mask (IMM bits 0-3) cleared.
void gen_vinsertps(DisasContext *s, X86DecodedInsn *d, TCGv_i32 value)
{
    assert(!s->vex_l && "INSERTPS is a 128-bit form");
    int dest = int(d->immediate >> 4) & 3;
    int zmask = int(d->immediate) & 15;
    int new_mask = zmask | (1 << dest);
    int dofs = x86_vec_ofs(d, 0);
    if (new_mask == 15) {
        tcg_gen_gvec_dup_imm(MO_64, dofs, 16, 16, 0);
        if (zmask != 15) {
            tcg_gen_st_i32(value, tcg_env, dofs + 4 * dest);
        }
        return;
    }
    copy16(dofs, x86_vec_ofs(d, 1));
    if (!(zmask & (1 << dest))) {
        tcg_gen_st_i32(value, tcg_env, dofs + 4 * dest);
    }
    for (int i = 0; i < 4; i++) {
        if (zmask & (1 << i)) {
            tcg_gen_st_i32(tcg_constant_i32(0), tcg_env, dofs + 4 * i);
        }
    }
}

// ---- Broadcasts ------------------------------------------------------------------

// The low element of operand 2 over the vector length.
void gen_broadcast(DisasContext *s, X86DecodedInsn *d, unsigned vece)
{
    int len = x86_vec_len(s, d);
    tcg_gen_gvec_dup_mem(vece, x86_vec_ofs(d, 0), x86_vec_ofs(d, 2), len, len);
}

// ---- Masked stores and gathers ----------------------------------------------------

typedef void (*GenMaskStore)(TCGv_ptr env, TCGv_ptr mask, TCGv_ptr data, TCGv_i32 addr);

// The data (operand 1) under the mask (operand 2) at A0, element by
// element; unselected elements are not accessed.
void gen_mask_store(DisasContext *s, X86DecodedInsn *d, const GenMaskStore *fns)
{
    fns[s->vex_l](tcg_env, op_ptr(d, 2), op_ptr(d, 1), s->A0);
}

const GenMaskStore mask_store_d[2] = {gen_helper_vpmaskmovd_st_xmm, gen_helper_vpmaskmovd_st_ymm};
const GenMaskStore mask_store_q[2] = {gen_helper_vpmaskmovq_st_xmm, gen_helper_vpmaskmovq_st_ymm};

// Indexed by [VEX.W][VEX.L]: with 32-bit indices DD/DQ, with 64-bit ones
// QD/QQ.
const SSEFunc_0_eppptit gather_d[2][2] = {
    {gen_helper_vpgatherdd_xmm, gen_helper_vpgatherdd_ymm},
    {gen_helper_vpgatherdq_xmm, gen_helper_vpgatherdq_ymm},
};
const SSEFunc_0_eppptit gather_q[2][2] = {
    {gen_helper_vpgatherqd_xmm, gen_helper_vpgatherqd_ymm},
    {gen_helper_vpgatherqq_xmm, gen_helper_vpgatherqq_ymm},
};

// A0 holds base and displacement with the segment base; the helper adds
// each selected index element shifted by the scale, loads it through the
// guest's MMU and clears its mask element, so a fault leaves the mask
// naming the elements still to load.
void gen_gather(DisasContext *s, X86DecodedInsn *d, const SSEFunc_0_eppptit (&fns)[2][2])
{
    int index = d->mem.index;
    assert(index >= 0 && index < 16 && "a vector index register");
    uint32_t amask = uint32_t(~0ULL >> (64 - (8 << s->aflag)));
    fns[s->vex_w][s->vex_l](tcg_env, op_ptr(d, 0), op_ptr(d, 1), x86_env_ptr(x86_xmm_ofs(index)),
                            s->A0, tcg_constant_i32(d->mem.scale),
                            tcg_constant_i32(int32_t(amask)));
    if (!s->vex_l) {
        // The driver clears the destination's upper half, not the mask's.
        tcg_gen_gvec_dup_imm(MO_64, x86_vec_ofs(d, 1) + 16, 16, 16, 0);
    }
}

} // namespace

#define FMA_PACKED(name, order, flags, flip)                                                       \
    void gen_##name(DisasContext *s, X86DecodedInsn *d)                                            \
    {                                                                                              \
        gen_fma_packed(s, d, order, flags, flip);                                                  \
    }
#define FMA_SCALAR(name, order, flags)                                                             \
    void gen_##name(DisasContext *s, X86DecodedInsn *d)                                            \
    {                                                                                              \
        gen_fma_scalar(s, d, order, flags);                                                        \
    }
// Per order: the alternating forms, then FMADD, FMSUB, FNMADD, FNMSUB.
#define FMA_ORDER(n)                                                                               \
    FMA_PACKED(VFMADDSUB##n##Px, F##n, 1, 1)                                                       \
    FMA_PACKED(VFMSUBADD##n##Px, F##n, 0, 1)                                                       \
    FMA_PACKED(VFMADD##n##Px, F##n, 0, 0)                                                          \
    FMA_SCALAR(VFMADD##n##Sx, F##n, 0)                                                             \
    FMA_PACKED(VFMSUB##n##Px, F##n, 1, 0)                                                          \
    FMA_SCALAR(VFMSUB##n##Sx, F##n, 1)                                                             \
    FMA_PACKED(VFNMADD##n##Px, F##n, 2, 0)                                                         \
    FMA_SCALAR(VFNMADD##n##Sx, F##n, 2)                                                            \
    FMA_PACKED(VFNMSUB##n##Px, F##n, 3, 0)                                                         \
    FMA_SCALAR(VFNMSUB##n##Sx, F##n, 3)
FMA_ORDER(132)
FMA_ORDER(213)
FMA_ORDER(231)
#undef FMA_ORDER
#undef FMA_SCALAR
#undef FMA_PACKED

// ---- Half precision --------------------------------------------------------------

void gen_VCVTPH2PS(DisasContext *s, X86DecodedInsn *d)
{
    (s->vex_l ? gen_helper_cvtph2ps_ymm : gen_helper_cvtph2ps_xmm)(tcg_env, op_ptr(d, 0),
                                                                   op_ptr(d, 2));
}

// To memory the result goes through the scratch register: 8 or 16 bytes.
void gen_VCVTPS2PH(DisasContext *s, X86DecodedInsn *d)
{
    (s->vex_l ? gen_helper_cvtps2ph_ymm : gen_helper_cvtps2ph_xmm)(tcg_env, op_ptr(d, 0),
                                                                   op_ptr(d, 1), imm8(d));
    if (d->op[0].has_ea) {
        gen_store_sse(s, d, x86_vec_ofs(d, 0));
    }
}

// ---- Upper halves ------------------------------------------------------------------

void gen_VZEROUPPER(DisasContext *, X86DecodedInsn *)
{
    for (int n = 0; n < 8; n++) {
        tcg_gen_gvec_dup_imm(MO_64, x86_xmm_ofs(n) + 16, 16, 16, 0);
    }
}

void gen_VZEROALL(DisasContext *, X86DecodedInsn *)
{
    uint32_t size = 8 * sizeof(ZMMReg);
    tcg_gen_gvec_dup_imm(MO_8, x86_xmm_ofs(0), size, size, 0);
}

// ---- Broadcasts ------------------------------------------------------------------

// An emitter that is one call of a shared routine.
#define EMIT_AS(name, call)                                                                        \
    void gen_##name(DisasContext *s, X86DecodedInsn *d)                                            \
    {                                                                                              \
        call;                                                                                      \
    }
EMIT_AS(VPBROADCASTB, gen_broadcast(s, d, MO_8))
EMIT_AS(VPBROADCASTW, gen_broadcast(s, d, MO_16))
EMIT_AS(VPBROADCASTD, gen_broadcast(s, d, MO_32))
EMIT_AS(VPBROADCASTQ, gen_broadcast(s, d, MO_64))
EMIT_AS(VBROADCASTx128, gen_broadcast(s, d, MO_128))

// ---- 128-bit lanes ------------------------------------------------------------------

// Operand 2 into lane IMM & 1 first, then the other lane from operand 1:
// an operand 2 that is the destination's own low lane is read before that
// lane is written.
void gen_VINSERTx128(DisasContext *, X86DecodedInsn *d)
{
    int h = int(d->immediate & 1);
    int dofs = x86_vec_ofs(d, 0);
    copy16(dofs + 16 * h, x86_vec_ofs(d, 2));
    copy16(dofs + 16 * (1 - h), x86_vec_ofs(d, 1) + 16 * (1 - h));
}

// Lane IMM & 1 of operand 1: to a register (whose upper half the driver
// clears), or to memory as 16 bytes without an alignment demand.
void gen_VEXTRACTx128(DisasContext *s, X86DecodedInsn *d)
{
    int src = x86_vec_ofs(d, 1) + 16 * int(d->immediate & 1);
    if (d->op[0].has_ea) {
        gen_store_sse(s, d, src);
    } else {
        copy16(x86_vec_ofs(d, 0), src);
    }
}

// ---- Inserts and extracts ------------------------------------------------------------

EMIT_AS(PINSRB, gen_insert(s, d, MO_8))
EMIT_AS(PINSR, gen_insert(s, d, MO_32))
EMIT_AS(PEXTRB, gen_extract(s, d, MO_8))
EMIT_AS(PEXTR, gen_extract(s, d, MO_32))
EMIT_AS(VEXTRACTPS, gen_extract(s, d, MO_32))

void gen_VINSERTPS_r(DisasContext *s, X86DecodedInsn *d)
{
    TCGv_i32 v = tcg_temp_new_i32();
    tcg_gen_ld_i32(v, tcg_env, x86_vec_ofs(d, 2) + 4 * (int(d->immediate >> 6) & 3));
    gen_vinsertps(s, d, v);
}

void gen_VINSERTPS_m(DisasContext *s, X86DecodedInsn *d)
{
    TCGv_i32 v = tcg_temp_new_i32();
    gen_op_ld_v(s, MO_32, v, s->A0);
    gen_vinsertps(s, d, v);
}

// ---- Masked stores and gathers -----------------------------------------------------

EMIT_AS(VMASKMOVPS_st, gen_mask_store(s, d, mask_store_d))
EMIT_AS(VMASKMOVPD_st, gen_mask_store(s, d, mask_store_q))
// VEX.W chooses quadwords.
EMIT_AS(VPMASKMOV_st, gen_mask_store(s, d, s->vex_w ? mask_store_q : mask_store_d))
EMIT_AS(VPGATHERD, gen_gather(s, d, gather_d))
EMIT_AS(VPGATHERQ, gen_gather(s, d, gather_q))
#undef EMIT_AS
