// The MMX and SSE/SSE2 integer forms and the vector moves: the operands'
// places in the CPU state (a register, or the scratch register a memory
// operand is loaded into), their memory loads and stores with the
// alignment rule of the legacy encodings, the one-to-one element
// operations as host vector operations, the forms that are one host
// instruction of the same name (interleaves, packs, shuffles, shifts by a
// register, multiplies, averages, sums of differences, the SSSE3 integer
// forms) with their helpers where the host cannot run them, and the moves,
// inserts, extracts and sign masks.
#include <cassert>
#include <cstddef>
#include <utility>

#include "target/i386/hx87.h"
#include "target/i386/tcg/emit-internal.h"
#include "target/i386/tcg/emit-vec.h"
#include "target/i386/tcg/emit.h"
#include "target/i386/tcg/helper-gen.h"
#include "target/i386/tcg/ops.h"
#include "tcg/tcg-op-ldst.h"

namespace
{

// ---- Operands --------------------------------------------------------------------

bool mmx_length(const DisasContext *s, const X86DecodedInsn *d)
{
    return d->e.special == X86_SPECIAL_MMX && !(s->prefix & (PFX_DATA | PFX_REPZ | PFX_REPNZ));
}

// The vector length in bytes: 8 for MMX forms, 32 with VEX.L, else 16.
int vec_len(const DisasContext *s, const X86DecodedInsn *d)
{
    return mmx_length(s, d) ? 8 : s->vex_l ? 32 : 16;
}

int scratch_offset(const X86DecodedOp *op)
{
    return op->unit == X86_OP_MMX ? int(offsetof(CPUX86State, mmx_t0))
                                  : int(offsetof(CPUX86State, xmm_t0));
}

// Where operand OPN lives for the emitter.
int vofs(const X86DecodedInsn *d, int opn)
{
    const X86DecodedOp *op = &d->op[opn];
    return op->has_ea ? scratch_offset(op) : x86_vec_reg_ofs(op);
}

// Whether a 16- or 32-byte access of this entry must be aligned.
bool needs_alignment(const DisasContext *s, const X86DecodedInsn *d)
{
    uint8_t cls = d->e.vex_class;
    if (cls == 1) {
        return true;
    }
    return (cls == 2 || cls == 4) && !(s->prefix & PFX_VEX) &&
           d->e.vex_special != X86_VEX_SSEUnaligned;
}

TCGTemp *a0_temp(DisasContext *s)
{
    return tcgv_i32_temp(s->A0);
}

// 8 * N bytes between guest memory at A0 and the CPU state at OFS, as
// 64-bit accesses (each atomic when aligned); the first carries the
// alignment demand of the whole access.
void gen_ldst_quads(DisasContext *s, int ofs, int quads, MemOp align, bool store)
{
    for (int i = 0; i < quads; i++) {
        TCGv_i32 addr = s->A0;
        if (i) {
            addr = tcg_temp_new_i32();
            tcg_gen_addi_i32(addr, s->A0, 8 * i);
        }
        MemOp mop = MemOp(MO_LEUQ | (i == 0 ? align : 0));
        TCGv_i64 v = tcg_temp_new_i64();
        if (store) {
            tcg_gen_ld_i64(v, tcg_env, ofs + 8 * i);
            tcg_gen_zuvo_st_chk_i64(v, tcgv_i32_temp(addr), s->mem_index, mop, TCG_TYPE_I32);
        } else {
            tcg_gen_zuvo_ld_chk_i64(v, tcgv_i32_temp(addr), s->mem_index, mop, TCG_TYPE_I32);
            tcg_gen_st_i64(v, tcg_env, ofs + 8 * i);
        }
    }
}

// 16 bytes between guest memory at A0 and the CPU state at OFS as one host
// access, each 8-byte half atomic when aligned as on the CPU: halves stored
// to the state and read back as one vector (or the reverse) would miss the
// host's store forwarding on every operand.
void gen_ldst_octo(DisasContext *s, int ofs, MemOp align, bool store)
{
    MemOp mop = MemOp(MO_LE | MO_128 | MO_ATOM_IFALIGN_PAIR | align);
    TCGv_vec v = tcg_temp_new_vec(TCG_TYPE_V128);
    if (store) {
        tcg_gen_op3(INDEX_op_ld_vec, TCG_TYPE_V128, tcgv_vec_arg(v), tcgv_ptr_arg(tcg_env), ofs);
        tcg_gen_zuvo_st_chk_v128(v, a0_temp(s), s->mem_index, mop, TCG_TYPE_I32);
    } else {
        tcg_gen_zuvo_ld_chk_v128(v, a0_temp(s), s->mem_index, mop, TCG_TYPE_I32);
        tcg_gen_op3(INDEX_op_st_vec, TCG_TYPE_V128, tcgv_vec_arg(v), tcgv_ptr_arg(tcg_env), ofs);
    }
}

MemOp wide_alignment(DisasContext *s, X86DecodedInsn *d, MemOp ot)
{
    if (!needs_alignment(s, d)) {
        return MO_UNALN;
    }
    return ot == MO_256 ? MO_ALIGN_32 : MO_ALIGN_16;
}

void gen_load_mem(DisasContext *s, X86DecodedInsn *d, X86DecodedOp *op)
{
    int ofs = scratch_offset(op);
    switch (op->ot) {
    case MO_8:
    case MO_16:
    case MO_32: {
        TCGv_i32 v = tcg_temp_new_i32();
        gen_op_ld_v(s, op->ot, v, s->A0);
        if (op->ot == MO_8) {
            tcg_gen_st8_i32(v, tcg_env, ofs);
        } else if (op->ot == MO_16) {
            tcg_gen_st16_i32(v, tcg_env, ofs);
        } else {
            tcg_gen_st_i32(v, tcg_env, ofs);
        }
        break;
    }
    case MO_64:
        gen_ldst_quads(s, ofs, 1, MO_UNALN, false);
        break;
    case MO_128:
        gen_ldst_octo(s, ofs, wide_alignment(s, d, op->ot), false);
        break;
    case MO_256:
        gen_ldst_quads(s, ofs, 4, wide_alignment(s, d, op->ot), false);
        break;
    default:
        assert(!"vector memory operand of 1 to 32 bytes");
    }
}

// ---- Host vectors on the CPU state -------------------------------------------------------

TCGType vtype(int len)
{
    return len == 8 ? TCG_TYPE_V64 : len == 16 ? TCG_TYPE_V128 : TCG_TYPE_V256;
}

TCGv_vec ld_vec(int len, int ofs)
{
    TCGv_vec v = tcg_temp_new_vec(vtype(len));
    tcg_gen_op3(INDEX_op_ld_vec, vtype(len), tcgv_vec_arg(v), tcgv_ptr_arg(tcg_env), ofs);
    return v;
}

void st_vec(int len, TCGv_vec v, int ofs)
{
    tcg_gen_op3(INDEX_op_st_vec, vtype(len), tcgv_vec_arg(v), tcgv_ptr_arg(tcg_env), ofs);
}

void gen_vec_zero(int len, int ofs)
{
    st_vec(len, tcg_constant_vec(vtype(len), MO_64, 0), ofs);
}

void gen_vec_mov(int len, int dofs, int sofs)
{
    if (dofs != sofs) {
        st_vec(len, ld_vec(len, sofs), dofs);
    }
}

TCGv_ptr env_ptr(int ofs)
{
    TCGv_ptr p = tcg_temp_new_ptr();
    tcg_gen_addi_ptr(p, tcg_env, ofs);
    return p;
}

// D = A op B over the vector length, one host vector operation.
// On the cache: sources first, the destination last, then marked dirty.
void gen_cached(DisasContext *s, X86DecodedInsn *d, TCGOpcode opc, unsigned vece, int nsrc,
                TCGArg extra)
{
    TCGv_vec a = xmm_cache_get(s, d->op[1].n);
    TCGv_vec b = nsrc > 1 ? xmm_cache_get(s, d->op[2].n) : nullptr;
    TCGv_vec r = xmm_cache_get(s, d->op[0].n);
    if (opc == INDEX_op_cmp_vec || opc == INDEX_op_x86_shufps_vec ||
        opc == INDEX_op_x86_intop_vec) {
        vec_gen_4(opc, TCG_TYPE_V128, vece, tcgv_vec_arg(r), tcgv_vec_arg(a), tcgv_vec_arg(b),
                  extra);
    } else if (nsrc > 1) {
        vec_gen_3(opc, TCG_TYPE_V128, vece, tcgv_vec_arg(r), tcgv_vec_arg(a), tcgv_vec_arg(b));
    } else {
        vec_gen_3(opc, TCG_TYPE_V128, vece, tcgv_vec_arg(r), tcgv_vec_arg(a), extra);
    }
    xmm_cache_mark_dirty(d->op[0].n, s);
}

void gen_binary(DisasContext *s, X86DecodedInsn *d, TCGOpcode opc, unsigned vece, bool swap = false)
{
    if (s->xmm_cache_insn) {
        assert(!swap && "PANDN never runs on the cache");
        gen_cached(s, d, opc, vece, 2, 0);
        return;
    }
    int len = vec_len(s, d);
    TCGv_vec a = ld_vec(len, vofs(d, 1)), b = ld_vec(len, vofs(d, 2));
    TCGv_vec r = tcg_temp_new_vec(vtype(len));
    if (swap) {
        std::swap(a, b);
    }
    vec_gen_3(opc, vtype(len), vece, tcgv_vec_arg(r), tcgv_vec_arg(a), tcgv_vec_arg(b));
    st_vec(len, r, vofs(d, 0));
}

void gen_compare(DisasContext *s, X86DecodedInsn *d, TCGCond cond, unsigned vece)
{
    if (s->xmm_cache_insn) {
        gen_cached(s, d, INDEX_op_cmp_vec, vece, 2, cond);
        return;
    }
    int len = vec_len(s, d);
    TCGv_vec a = ld_vec(len, vofs(d, 1)), b = ld_vec(len, vofs(d, 2));
    TCGv_vec r = tcg_temp_new_vec(vtype(len));
    vec_gen_4(INDEX_op_cmp_vec, vtype(len), vece, tcgv_vec_arg(r), tcgv_vec_arg(a), tcgv_vec_arg(b),
              cond);
    st_vec(len, r, vofs(d, 0));
}

// Shifts by the immediate: a logical count at or above the width gives 0,
// an arithmetic one acts as width - 1.
void gen_shift_imm(DisasContext *s, X86DecodedInsn *d, TCGOpcode opc, unsigned vece)
{
    int len = vec_len(s, d);
    uint32_t count = uint32_t(d->immediate);
    uint32_t bits = 8u << vece;
    if (s->xmm_cache_insn) {
        // PSRLD by an immediate: past the width the register becomes 0.
        if (count >= bits) {
            TCGv_vec r = xmm_cache_get(s, d->op[0].n);
            tcg_gen_op2(INDEX_op_mov_vec, TCG_TYPE_V128, tcgv_vec_arg(r),
                        tcgv_vec_arg(tcg_constant_vec(TCG_TYPE_V128, MO_64, 0)));
            xmm_cache_mark_dirty(d->op[0].n, s);
        } else {
            gen_cached(s, d, opc, vece, 1, count);
        }
        return;
    }
    if (count >= bits) {
        if (opc != INDEX_op_sari_vec) {
            gen_vec_zero(len, vofs(d, 0));
            return;
        }
        count = bits - 1;
    }
    TCGv_vec a = ld_vec(len, vofs(d, 1)), r = tcg_temp_new_vec(vtype(len));
    vec_gen_3(opc, vtype(len), vece, tcgv_vec_arg(r), tcgv_vec_arg(a), count);
    st_vec(len, r, vofs(d, 0));
}

void gen_unary(DisasContext *s, X86DecodedInsn *d, TCGOpcode opc, unsigned vece)
{
    int len = vec_len(s, d);
    TCGv_vec a = ld_vec(len, vofs(d, 2)), r = tcg_temp_new_vec(vtype(len));
    tcg_gen_op2(opc, vtype(len), tcgv_vec_arg(r), tcgv_vec_arg(a));
    TCGOP_VECE(tcg_last_op()) = vece;
    st_vec(len, r, vofs(d, 0));
}

// ---- Helper-based forms --------------------------------------------------------------------

typedef void (*GenVec3)(TCGv_ptr, TCGv_ptr, TCGv_ptr, TCGv_ptr);

struct Vec3Helpers {
    GenVec3 mmx, xmm, ymm;
};

void gen_helper3(DisasContext *s, X86DecodedInsn *d, const Vec3Helpers &h)
{
    int len = vec_len(s, d);
    GenVec3 f = len == 8 ? h.mmx : len == 16 ? h.xmm : h.ymm;
    assert(f && "a helper for the vector length");
    f(tcg_env, env_ptr(vofs(d, 0)), env_ptr(vofs(d, 1)), env_ptr(vofs(d, 2)));
}

// The host's instruction INSN (the x86_intop_vec constant) on A and B.
TCGv_vec gen_intop_vec(int len, unsigned insn, TCGv_vec a, TCGv_vec b)
{
    TCGv_vec r = tcg_temp_new_vec(vtype(len));
    vec_gen_4(INDEX_op_x86_intop_vec, vtype(len), 0, tcgv_vec_arg(r), tcgv_vec_arg(a),
              tcgv_vec_arg(b), insn);
    return r;
}

// Whether a form of LEN bytes can run as x86_intop_vec: 256 bits need AVX2.
bool intop_len(int len)
{
    return len != 32 || tcg_op_supported(INDEX_op_x86_intop_vec, TCG_TYPE_V256, 0);
}

// PALIGNR's x86_intop_vec constant with its byte count.
constexpr unsigned kPalignr = 0x20f;
unsigned palignr_insn(unsigned count)
{
    return kPalignr | (count & 0xff) << 16;
}

// An MMX operand's 8 bytes as the low half of a 128-bit temporary (the
// high half 0), and the low 8 bytes of one stored to an MMX register: for
// the MMX forms built from 128-bit instructions on both sources side by
// side.
TCGv_vec ld_mmx_as_v128(int ofs)
{
    TCGv_vec v = tcg_temp_new_vec(TCG_TYPE_V128);
    tcg_gen_op3(INDEX_op_ld_vec, TCG_TYPE_V64, tcgv_vec_arg(v), tcgv_ptr_arg(tcg_env), ofs);
    return v;
}

void st_low64(TCGv_vec v, int ofs)
{
    tcg_gen_op3(INDEX_op_st_vec, TCG_TYPE_V64, tcgv_vec_arg(v), tcgv_ptr_arg(tcg_env), ofs);
}

// LO's low quadword, then HI's.
TCGv_vec gen_quads(TCGv_vec lo, TCGv_vec hi)
{
    TCGv_vec r = tcg_temp_new_vec(TCG_TYPE_V128);
    vec_gen_3(INDEX_op_x86_punpckl_vec, TCG_TYPE_V128, MO_64, tcgv_vec_arg(r), tcgv_vec_arg(lo),
              tcgv_vec_arg(hi));
    return r;
}

// The MMX forms whose low 8 result bytes the 128-bit instruction takes
// from its sources' high halves: PSHUFB with each index cut to the low 8
// bytes (bit 7 kept), and the horizontal adds and subtracts on the two
// sources side by side in one register (the 8 bytes are then its low 8).
void gen_mmx_widened(X86DecodedInsn *d, unsigned insn)
{
    if (insn == 0x100) {
        TCGv_vec idx = ld_vec(8, vofs(d, 2)), m = tcg_temp_new_vec(TCG_TYPE_V64);
        vec_gen_3(INDEX_op_and_vec, TCG_TYPE_V64, MO_64, tcgv_vec_arg(m), tcgv_vec_arg(idx),
                  tcgv_vec_arg(tcg_constant_vec(TCG_TYPE_V64, MO_8, 0x87)));
        st_vec(8, gen_intop_vec(8, insn, ld_vec(8, vofs(d, 1)), m), vofs(d, 0));
        return;
    }
    TCGv_vec x = gen_quads(ld_mmx_as_v128(vofs(d, 1)), ld_mmx_as_v128(vofs(d, 2)));
    st_low64(gen_intop_vec(16, insn, x, x), vofs(d, 0));
}

// The forms that are one host instruction of the same name: the host runs
// it on the operands in place of the helper (the MMX byte shuffle and
// horizontal forms as above).  The 256-bit forms on a host without AVX2
// and every form with the host paths off keep the helper.
void gen_intop(DisasContext *s, X86DecodedInsn *d, unsigned insn, bool mmx_ok, const Vec3Helpers &h)
{
    if (s->xmm_cache_insn) {
        gen_cached(s, d, INDEX_op_x86_intop_vec, 0, 2, insn);
        return;
    }
    int len = vec_len(s, d);
    if (hx87_off || !intop_len(len)) {
        gen_helper3(s, d, h);
        return;
    }
    if (len == 8 && !mmx_ok) {
        gen_mmx_widened(d, insn);
        return;
    }
    st_vec(len, gen_intop_vec(len, insn, ld_vec(len, vofs(d, 1)), ld_vec(len, vofs(d, 2))),
           vofs(d, 0));
}

// ---- Element moves ------------------------------------------------------------------------

void ld_elem(TCGv_i64 v, int ofs)
{
    tcg_gen_ld_i64(v, tcg_env, ofs);
}

void gen_ld_a0_i64(DisasContext *s, TCGv_i64 v)
{
    tcg_gen_zuvo_ld_chk_i64(v, a0_temp(s), s->mem_index, MO_LEUQ, TCG_TYPE_I32);
}

void gen_st_a0_i64(DisasContext *s, TCGv_i64 v)
{
    tcg_gen_zuvo_st_chk_i64(v, a0_temp(s), s->mem_index, MO_LEUQ, TCG_TYPE_I32);
}

} // namespace

void gen_x86_vec_op(DisasContext *s, X86DecodedInsn *d, TCGOpcode opc, unsigned vece, int nsrc,
                    TCGArg imm)
{
    if (s->xmm_cache_insn) {
        gen_cached(s, d, opc, vece, nsrc, imm);
        return;
    }
    TCGv_vec a = ld_vec(16, vofs(d, 1)), r = tcg_temp_new_vec(TCG_TYPE_V128);
    if (nsrc == 1) {
        vec_gen_3(opc, TCG_TYPE_V128, vece, tcgv_vec_arg(r), tcgv_vec_arg(a), imm);
    } else if (opc == INDEX_op_x86_shufps_vec) {
        TCGv_vec b = ld_vec(16, vofs(d, 2));
        vec_gen_4(opc, TCG_TYPE_V128, vece, tcgv_vec_arg(r), tcgv_vec_arg(a), tcgv_vec_arg(b), imm);
    } else {
        TCGv_vec b = ld_vec(16, vofs(d, 2));
        vec_gen_3(opc, TCG_TYPE_V128, vece, tcgv_vec_arg(r), tcgv_vec_arg(a), tcgv_vec_arg(b));
    }
    st_vec(16, r, vofs(d, 0));
}

int x86_vec_reg_ofs(const X86DecodedOp *op)
{
    if (op->unit == X86_OP_MMX) {
        assert(op->n >= 0 && op->n < 8 && "MMX register 0-7");
        return x86_mmx_ofs(op->n);
    }
    assert(op->n >= 0 && op->n < 16 && "XMM register 0-15");
    return x86_xmm_ofs(op->n);
}

int x86_vec_len(const DisasContext *s, const X86DecodedInsn *d)
{
    return vec_len(s, d);
}

int x86_vec_ofs(const X86DecodedInsn *d, int opn)
{
    return vofs(d, opn);
}

TCGv_ptr x86_env_ptr(int ofs)
{
    return env_ptr(ofs);
}

// ---- The driver's operand load and write-back ------------------------------------------------

void gen_load_vector_operand(DisasContext *s, X86DecodedInsn *d, int opn)
{
    X86DecodedOp *op = &d->op[opn];
    op->offset = vofs(d, opn);
    if (op->has_ea) {
        gen_load_mem(s, d, op);
    }
}

void gen_writeback_vector_operand(DisasContext *s, X86DecodedInsn *d, int opn)
{
    X86DecodedOp *op = &d->op[opn];
    if (op->unit == X86_OP_SSE && !op->has_ea && (s->prefix & PFX_VEX) && op->ot <= MO_128) {
        // A VEX.128 write clears bits 128-255 of the YMM register.
        st_vec(16, tcg_constant_vec(TCG_TYPE_V128, MO_64, 0), x86_vec_reg_ofs(op) + 16);
    }
}

void gen_store_sse(DisasContext *s, X86DecodedInsn *d, int src_ofs)
{
    X86DecodedOp *op = &d->op[0];
    int len = vec_len(s, d);
    if (!op->has_ea) {
        gen_vec_mov(len, x86_vec_reg_ofs(op), src_ofs);
        return;
    }
    switch (op->ot) {
    case MO_64:
        gen_ldst_quads(s, src_ofs, 1, MO_UNALN, true);
        break;
    case MO_128:
        gen_ldst_octo(s, src_ofs, wide_alignment(s, d, op->ot), true);
        break;
    case MO_256:
        gen_ldst_quads(s, src_ofs, 4, wide_alignment(s, d, op->ot), true);
        break;
    default:
        assert(!"vector store of 8, 16 or 32 bytes");
    }
}

// ---- One-to-one element operations -------------------------------------------------------

// An emitter whose whole body is one call.
#define EMITTER(name, call)                                                                        \
    void gen_##name(DisasContext *s, X86DecodedInsn *d)                                            \
    {                                                                                              \
        call;                                                                                      \
    }

EMITTER(PADDB, gen_binary(s, d, INDEX_op_add_vec, MO_8))
EMITTER(PADDW, gen_binary(s, d, INDEX_op_add_vec, MO_16))
EMITTER(PADDD, gen_binary(s, d, INDEX_op_add_vec, MO_32))
EMITTER(PADDQ, gen_binary(s, d, INDEX_op_add_vec, MO_64))
EMITTER(PSUBB, gen_binary(s, d, INDEX_op_sub_vec, MO_8))
EMITTER(PSUBW, gen_binary(s, d, INDEX_op_sub_vec, MO_16))
EMITTER(PSUBD, gen_binary(s, d, INDEX_op_sub_vec, MO_32))
EMITTER(PSUBQ, gen_binary(s, d, INDEX_op_sub_vec, MO_64))
EMITTER(PADDSB, gen_binary(s, d, INDEX_op_ssadd_vec, MO_8))
EMITTER(PADDSW, gen_binary(s, d, INDEX_op_ssadd_vec, MO_16))
EMITTER(PSUBSB, gen_binary(s, d, INDEX_op_sssub_vec, MO_8))
EMITTER(PSUBSW, gen_binary(s, d, INDEX_op_sssub_vec, MO_16))
EMITTER(PADDUSB, gen_binary(s, d, INDEX_op_usadd_vec, MO_8))
EMITTER(PADDUSW, gen_binary(s, d, INDEX_op_usadd_vec, MO_16))
EMITTER(PSUBUSB, gen_binary(s, d, INDEX_op_ussub_vec, MO_8))
EMITTER(PSUBUSW, gen_binary(s, d, INDEX_op_ussub_vec, MO_16))
EMITTER(PMULLW, gen_binary(s, d, INDEX_op_mul_vec, MO_16))
EMITTER(PMULLD, gen_binary(s, d, INDEX_op_mul_vec, MO_32))
EMITTER(PMINUB, gen_binary(s, d, INDEX_op_umin_vec, MO_8))
EMITTER(PMAXUB, gen_binary(s, d, INDEX_op_umax_vec, MO_8))
EMITTER(PMINSW, gen_binary(s, d, INDEX_op_smin_vec, MO_16))
EMITTER(PMAXSW, gen_binary(s, d, INDEX_op_smax_vec, MO_16))
EMITTER(PMINSB, gen_binary(s, d, INDEX_op_smin_vec, MO_8))
EMITTER(PMINSD, gen_binary(s, d, INDEX_op_smin_vec, MO_32))
EMITTER(PMINUW, gen_binary(s, d, INDEX_op_umin_vec, MO_16))
EMITTER(PMINUD, gen_binary(s, d, INDEX_op_umin_vec, MO_32))
EMITTER(PMAXSB, gen_binary(s, d, INDEX_op_smax_vec, MO_8))
EMITTER(PMAXSD, gen_binary(s, d, INDEX_op_smax_vec, MO_32))
EMITTER(PMAXUW, gen_binary(s, d, INDEX_op_umax_vec, MO_16))
EMITTER(PMAXUD, gen_binary(s, d, INDEX_op_umax_vec, MO_32))
EMITTER(PAND, gen_binary(s, d, INDEX_op_and_vec, MO_64))
EMITTER(POR, gen_binary(s, d, INDEX_op_or_vec, MO_64))
EMITTER(PXOR, gen_binary(s, d, INDEX_op_xor_vec, MO_64))

// destination = (NOT destination) AND source.
void gen_PANDN(DisasContext *s, X86DecodedInsn *d)
{
    gen_binary(s, d, INDEX_op_andc_vec, MO_64, true);
}

EMITTER(PCMPEQB, gen_compare(s, d, TCG_COND_EQ, MO_8))
EMITTER(PCMPEQW, gen_compare(s, d, TCG_COND_EQ, MO_16))
EMITTER(PCMPEQD, gen_compare(s, d, TCG_COND_EQ, MO_32))
EMITTER(PCMPEQQ, gen_compare(s, d, TCG_COND_EQ, MO_64))
EMITTER(PCMPGTB, gen_compare(s, d, TCG_COND_GT, MO_8))
EMITTER(PCMPGTW, gen_compare(s, d, TCG_COND_GT, MO_16))
EMITTER(PCMPGTD, gen_compare(s, d, TCG_COND_GT, MO_32))
EMITTER(PCMPGTQ, gen_compare(s, d, TCG_COND_GT, MO_64))

EMITTER(PSLLW_i, gen_shift_imm(s, d, INDEX_op_shli_vec, MO_16))
EMITTER(PSLLD_i, gen_shift_imm(s, d, INDEX_op_shli_vec, MO_32))
EMITTER(PSLLQ_i, gen_shift_imm(s, d, INDEX_op_shli_vec, MO_64))
EMITTER(PSRLW_i, gen_shift_imm(s, d, INDEX_op_shri_vec, MO_16))
EMITTER(PSRLD_i, gen_shift_imm(s, d, INDEX_op_shri_vec, MO_32))
EMITTER(PSRLQ_i, gen_shift_imm(s, d, INDEX_op_shri_vec, MO_64))
EMITTER(PSRAW_i, gen_shift_imm(s, d, INDEX_op_sari_vec, MO_16))
EMITTER(PSRAD_i, gen_shift_imm(s, d, INDEX_op_sari_vec, MO_32))

EMITTER(PABSB, gen_unary(s, d, INDEX_op_abs_vec, MO_8))
EMITTER(PABSW, gen_unary(s, d, INDEX_op_abs_vec, MO_16))
EMITTER(PABSD, gen_unary(s, d, INDEX_op_abs_vec, MO_32))

// ---- Helper-based forms ------------------------------------------------------------------

#define HELPER2(name, helper)                                                                      \
    void gen_##name(DisasContext *s, X86DecodedInsn *d)                                            \
    {                                                                                              \
        gen_helper3(s, d, {nullptr, gen_helper_##helper##_xmm, gen_helper_##helper##_ymm});        \
    }
#define INTOP3(name, helper, insn, mmx_ok)                                                         \
    void gen_##name(DisasContext *s, X86DecodedInsn *d)                                            \
    {                                                                                              \
        gen_intop(                                                                                 \
            s, d, insn, mmx_ok,                                                                    \
            {gen_helper_##helper##_mmx, gen_helper_##helper##_xmm, gen_helper_##helper##_ymm});    \
    }
#define INTOP2(name, helper, insn)                                                                 \
    void gen_##name(DisasContext *s, X86DecodedInsn *d)                                            \
    {                                                                                              \
        gen_intop(s, d, insn, false,                                                               \
                  {nullptr, gen_helper_##helper##_xmm, gen_helper_##helper##_ymm});                \
    }
// The MMX interleaves and packs: the low halves' interleave is the low 8
// bytes of the 128-bit one; the high halves' is its high 8 bytes, moved
// down; a pack is the 128-bit pack of both sources side by side.
static void gen_mmx_interleave(DisasContext *s, X86DecodedInsn *d, TCGOpcode opc, unsigned vece)
{
    if (opc == INDEX_op_x86_punpckl_vec) {
        gen_binary(s, d, opc, vece);
        return;
    }
    TCGv_vec a = ld_mmx_as_v128(vofs(d, 1)), b = ld_mmx_as_v128(vofs(d, 2));
    TCGv_vec r = tcg_temp_new_vec(TCG_TYPE_V128);
    if (opc == INDEX_op_x86_punpckh_vec) {
        vec_gen_3(INDEX_op_x86_punpckl_vec, TCG_TYPE_V128, vece, tcgv_vec_arg(r), tcgv_vec_arg(a),
                  tcgv_vec_arg(b));
        r = gen_intop_vec(16, palignr_insn(8), tcg_constant_vec(TCG_TYPE_V128, MO_64, 0), r);
    } else {
        TCGv_vec x = gen_quads(a, b);
        vec_gen_3(opc, TCG_TYPE_V128, vece, tcgv_vec_arg(r), tcgv_vec_arg(x), tcgv_vec_arg(x));
    }
    st_low64(r, vofs(d, 0));
}

// The MMX forms (above) and the VEX forms (lane by lane, the 256-bit ones
// where the host has them) of the unpacks and packs; false where the
// helper must run.
static bool gen_interleave_inline(DisasContext *s, X86DecodedInsn *d, TCGOpcode opc, unsigned vece)
{
    int len = vec_len(s, d);
    if (hx87_off) {
        return false;
    }
    if (len == 8) {
        gen_mmx_interleave(s, d, opc, vece);
        return true;
    }
    if ((s->prefix & (PFX_VEX | PFX_EVEX)) != PFX_VEX ||
        (len == 32 && !tcg_op_supported(opc, TCG_TYPE_V256, 0))) {
        return false;
    }
    gen_binary(s, d, opc, vece);
    return true;
}

// The unpacks and packs: one host instruction for the legacy 66 forms, on
// the cache or on 128-bit temporaries, and for the MMX and VEX forms
// (above).
#define INTERLEAVE(name, helper, mmx, opc, vece)                                                   \
    void gen_##name(DisasContext *s, X86DecodedInsn *d)                                            \
    {                                                                                              \
        if (s->xmm_cache_insn || (s->prefix & (PFX_DATA | PFX_VEX | PFX_EVEX)) == PFX_DATA) {      \
            gen_x86_vec_op(s, d, opc, vece, 2, 0);                                                 \
            return;                                                                                \
        }                                                                                          \
        if (gen_interleave_inline(s, d, opc, vece)) {                                              \
            return;                                                                                \
        }                                                                                          \
        gen_helper3(s, d, {mmx, gen_helper_##helper##_xmm, gen_helper_##helper##_ymm});            \
    }
INTERLEAVE(PUNPCKLBW, punpcklbw, gen_helper_punpcklbw_mmx, INDEX_op_x86_punpckl_vec, MO_8)
INTERLEAVE(PUNPCKLWD, punpcklwd, gen_helper_punpcklwd_mmx, INDEX_op_x86_punpckl_vec, MO_16)
INTERLEAVE(PUNPCKLDQ, punpckldq, gen_helper_punpckldq_mmx, INDEX_op_x86_punpckl_vec, MO_32)
INTERLEAVE(PUNPCKLQDQ, punpcklqdq, nullptr, INDEX_op_x86_punpckl_vec, MO_64)
INTERLEAVE(PUNPCKHBW, punpckhbw, gen_helper_punpckhbw_mmx, INDEX_op_x86_punpckh_vec, MO_8)
INTERLEAVE(PUNPCKHWD, punpckhwd, gen_helper_punpckhwd_mmx, INDEX_op_x86_punpckh_vec, MO_16)
INTERLEAVE(PUNPCKHDQ, punpckhdq, gen_helper_punpckhdq_mmx, INDEX_op_x86_punpckh_vec, MO_32)
INTERLEAVE(PUNPCKHQDQ, punpckhqdq, nullptr, INDEX_op_x86_punpckh_vec, MO_64)
INTERLEAVE(PACKSSWB, packsswb, gen_helper_packsswb_mmx, INDEX_op_x86_packss_vec, MO_8)
INTERLEAVE(PACKSSDW, packssdw, gen_helper_packssdw_mmx, INDEX_op_x86_packss_vec, MO_16)
INTERLEAVE(PACKUSWB, packuswb, gen_helper_packuswb_mmx, INDEX_op_x86_packus_vec, MO_8)
#undef INTERLEAVE
INTOP3(PAVGB, pavgb, 0xe0, true)
INTOP3(PAVGW, pavgw, 0xe3, true)
INTOP3(PMULHW, pmulhw, 0xe5, true)
INTOP3(PMULHUW, pmulhuw, 0xe4, true)
INTOP3(PMADDWD, pmaddwd, 0xf5, true)
INTOP3(PMULUDQ, pmuludq, 0xf4, true)
INTOP3(PSADBW, psadbw, 0xf6, true)
INTOP3(PSLLW_r, psllw, 0xf1, true)
INTOP3(PSLLD_r, pslld, 0xf2, true)
INTOP3(PSLLQ_r, psllq, 0xf3, true)
INTOP3(PSRLW_r, psrlw, 0xd1, true)
INTOP3(PSRLD_r, psrld, 0xd2, true)
INTOP3(PSRLQ_r, psrlq, 0xd3, true)
INTOP3(PSRAW_r, psraw, 0xe1, true)
INTOP3(PSRAD_r, psrad, 0xe2, true)

// The byte shifts take their count as a vector: the immediate in xmm_t0.
static TCGv_ptr make_imm8u_xmm_vec(uint8_t imm, int len)
{
    int ofs = int(offsetof(CPUX86State, xmm_t0));
    gen_vec_zero(len, ofs);
    tcg_gen_st_i32(tcg_constant_i32(imm), tcg_env, ofs);
    return env_ptr(ofs);
}

typedef void (*GenVecShuffle)(TCGv_ptr, TCGv_ptr, TCGv_i32);

static void gen_byte_shift(DisasContext *s, X86DecodedInsn *d, GenVec3 xmm, GenVec3 ymm)
{
    int len = vec_len(s, d);
    TCGv_ptr imm = make_imm8u_xmm_vec(uint8_t(d->immediate), len);
    (len == 16 ? xmm : ymm)(tcg_env, env_ptr(vofs(d, 0)), env_ptr(vofs(d, 1)), imm);
}

static void gen_shuffle(DisasContext *s, X86DecodedInsn *d, GenVecShuffle xmm, GenVecShuffle ymm)
{
    (vec_len(s, d) == 16 ? xmm : ymm)(env_ptr(vofs(d, 0)), env_ptr(vofs(d, 1)),
                                      tcg_constant_i32(int32_t(d->immediate & 0xff)));
}

// The byte shifts as PALIGNR with a zero register (in each 128-bit lane): shifted in
// from below for the left shift, from above for the right; from 16 bytes
// on the register is 0.
static void gen_byte_shift_inline(X86DecodedInsn *d, int len, bool left)
{
    unsigned count = unsigned(d->immediate & 0xff);
    if (count >= 16) {
        gen_vec_zero(len, vofs(d, 0));
        return;
    }
    TCGv_vec x = ld_vec(len, vofs(d, 1)), zero = tcg_constant_vec(vtype(len), MO_64, 0);
    TCGv_vec r = left ? gen_intop_vec(len, palignr_insn(16 - count), x, zero)
                      : gen_intop_vec(len, palignr_insn(count), zero, x);
    st_vec(len, r, vofs(d, 0));
}

void gen_PSLLDQ_i(DisasContext *s, X86DecodedInsn *d)
{
    if (!hx87_off && intop_len(vec_len(s, d))) {
        gen_byte_shift_inline(d, vec_len(s, d), true);
        return;
    }
    gen_byte_shift(s, d, gen_helper_pslldq_xmm, gen_helper_pslldq_ymm);
}

void gen_PSRLDQ_i(DisasContext *s, X86DecodedInsn *d)
{
    if (!hx87_off && intop_len(vec_len(s, d))) {
        gen_byte_shift_inline(d, vec_len(s, d), false);
        return;
    }
    gen_byte_shift(s, d, gen_helper_psrldq_xmm, gen_helper_psrldq_ymm);
}

// The 128-bit forms as one host shuffle (the driver clears the upper half
// of a VEX.128 destination); the 256-bit forms call helpers.
static void gen_pshuf(DisasContext *s, X86DecodedInsn *d, TCGOpcode opc, GenVecShuffle ymm)
{
    if (s->vex_l) {
        gen_shuffle(s, d, nullptr, ymm);
        return;
    }
    gen_x86_vec_op(s, d, opc, MO_8, 1, uint8_t(d->immediate));
}

void gen_PSHUFD(DisasContext *s, X86DecodedInsn *d)
{
    gen_pshuf(s, d, INDEX_op_x86_pshufd_vec, gen_helper_pshufd_ymm);
}

void gen_PSHUFHW(DisasContext *s, X86DecodedInsn *d)
{
    gen_pshuf(s, d, INDEX_op_x86_pshufhw_vec, gen_helper_pshufhw_ymm);
}

void gen_PSHUFLW(DisasContext *s, X86DecodedInsn *d)
{
    gen_pshuf(s, d, INDEX_op_x86_pshuflw_vec, gen_helper_pshuflw_ymm);
}

// PSHUFLW's low quadword is PSHUFW.
void gen_PSHUFW(DisasContext *, X86DecodedInsn *d)
{
    if (!hx87_off) {
        TCGv_vec a = ld_vec(8, vofs(d, 1)), r = tcg_temp_new_vec(TCG_TYPE_V64);
        vec_gen_3(INDEX_op_x86_pshuflw_vec, TCG_TYPE_V64, MO_8, tcgv_vec_arg(r), tcgv_vec_arg(a),
                  uint8_t(d->immediate));
        st_vec(8, r, vofs(d, 0));
        return;
    }
    gen_helper_pshufw_mmx(env_ptr(vofs(d, 0)), env_ptr(vofs(d, 1)),
                          tcg_constant_i32(int32_t(d->immediate & 0xff)));
}

// ---- Moves ---------------------------------------------------------------------------------

void gen_MOVDQ(DisasContext *s, X86DecodedInsn *d)
{
    if (s->xmm_cache_insn) {
        int dst = d->op[0].n, src = d->op[2].n;
        if (dst != src) {
            TCGv_vec v = xmm_cache_get(s, src);
            tcg_gen_op2(INDEX_op_mov_vec, TCG_TYPE_V128, tcgv_vec_arg(xmm_cache_def(s, dst)),
                        tcgv_vec_arg(v));
            xmm_cache_mark_dirty(dst, s);
        }
        return;
    }
    gen_store_sse(s, d, vofs(d, 2));
}

void gen_MOVD_to(DisasContext *s, X86DecodedInsn *d)
{
    int ofs = vofs(d, 0);
    gen_vec_zero(vec_len(s, d), ofs);
    tcg_gen_st_i32(s->T1, tcg_env, ofs);
}

void gen_MOVD_from(DisasContext *s, X86DecodedInsn *d)
{
    assert(d->op[2].ot == MO_32 && "MOVD of 32 bits on this guest");
    tcg_gen_ld_i32(s->T0, tcg_env, vofs(d, 2));
}

// The low quadword of operand 2 into operand 0: 8 bytes to memory, else the
// register cleared over LEN first.
static void gen_movq(DisasContext *s, X86DecodedInsn *d, int len)
{
    TCGv_i64 v = tcg_temp_new_i64();
    ld_elem(v, vofs(d, 2));
    if (d->op[0].has_ea) {
        gen_st_a0_i64(s, v);
        return;
    }
    int ofs = vofs(d, 0);
    if (len > 8) {
        gen_vec_zero(len, ofs);
    }
    tcg_gen_st_i64(v, tcg_env, ofs);
}

void gen_MOVQ(DisasContext *s, X86DecodedInsn *d)
{
    gen_movq(s, d, vec_len(s, d));
}

// MOVQ2DQ clears the upper XMM quadword; MOVDQ2Q writes the 8 MMX bytes.
void gen_MOVq_dq(DisasContext *s, X86DecodedInsn *d)
{
    gen_helper_enter_mmx(tcg_env);
    gen_movq(s, d, d->op[0].unit == X86_OP_MMX ? 8 : 16);
}

void gen_VMOVSS(DisasContext *s, X86DecodedInsn *d)
{
    TCGv_i32 v = tcg_temp_new_i32();
    tcg_gen_ld_i32(v, tcg_env, vofs(d, 2));
    gen_vec_mov(vec_len(s, d), vofs(d, 0), vofs(d, 1));
    tcg_gen_st_i32(v, tcg_env, vofs(d, 0));
}

void gen_VMOVSS_ld(DisasContext *s, X86DecodedInsn *d)
{
    TCGv_i32 v = tcg_temp_new_i32();
    gen_op_ld_v(s, MO_32, v, s->A0);
    gen_vec_zero(16, vofs(d, 0));
    tcg_gen_st_i32(v, tcg_env, vofs(d, 0));
}

void gen_VMOVSS_st(DisasContext *s, X86DecodedInsn *d)
{
    TCGv_i32 v = tcg_temp_new_i32();
    tcg_gen_ld_i32(v, tcg_env, vofs(d, 2));
    gen_op_st_v(s, MO_32, v, s->A0);
}

void gen_VMOVSD_ld(DisasContext *s, X86DecodedInsn *d)
{
    TCGv_i64 v = tcg_temp_new_i64();
    gen_ld_a0_i64(s, v);
    int ofs = vofs(d, 0);
    tcg_gen_st_i64(tcg_constant_i64(0), tcg_env, ofs + 8);
    tcg_gen_st_i64(v, tcg_env, ofs);
}

void gen_VMOVLPx(DisasContext *s, X86DecodedInsn *d)
{
    TCGv_i64 v = tcg_temp_new_i64();
    ld_elem(v, vofs(d, 2));
    if (d->op[0].has_ea) {
        gen_st_a0_i64(s, v);
        return;
    }
    gen_vec_mov(vec_len(s, d), vofs(d, 0), vofs(d, 1));
    tcg_gen_st_i64(v, tcg_env, vofs(d, 0));
}

void gen_VMOVLPx_ld(DisasContext *s, X86DecodedInsn *d)
{
    TCGv_i64 v = tcg_temp_new_i64();
    gen_ld_a0_i64(s, v);
    gen_vec_mov(vec_len(s, d), vofs(d, 0), vofs(d, 1));
    tcg_gen_st_i64(v, tcg_env, vofs(d, 0));
}

void gen_VMOVLPx_st(DisasContext *s, X86DecodedInsn *d)
{
    TCGv_i64 v = tcg_temp_new_i64();
    ld_elem(v, vofs(d, 2));
    gen_st_a0_i64(s, v);
}

void gen_VMOVHPx_ld(DisasContext *s, X86DecodedInsn *d)
{
    TCGv_i64 v = tcg_temp_new_i64();
    gen_ld_a0_i64(s, v);
    int dofs = vofs(d, 0), sofs = vofs(d, 1);
    if (dofs != sofs) {
        TCGv_i64 lo = tcg_temp_new_i64();
        ld_elem(lo, sofs);
        tcg_gen_st_i64(lo, tcg_env, dofs);
    }
    tcg_gen_st_i64(v, tcg_env, dofs + 8);
}

void gen_VMOVHPx_st(DisasContext *s, X86DecodedInsn *d)
{
    TCGv_i64 v = tcg_temp_new_i64();
    ld_elem(v, vofs(d, 2) + 8);
    gen_st_a0_i64(s, v);
}

// The register form of 66 0F 16: quadword 1 from operand 2 and quadword 0
// from operand 1, each copied only where it names another register.
void gen_VMOVHPx(DisasContext *, X86DecodedInsn *d)
{
    int dofs = vofs(d, 0), lofs = vofs(d, 1), hofs = vofs(d, 2);
    TCGv_i64 v = tcg_temp_new_i64();
    if (hofs != dofs) {
        ld_elem(v, hofs + 8);
        tcg_gen_st_i64(v, tcg_env, dofs + 8);
    }
    if (lofs != dofs) {
        ld_elem(v, lofs);
        tcg_gen_st_i64(v, tcg_env, dofs);
    }
}

// Quadword 0 of the destination from QSRC of operand 2 and quadword 1 from
// quadword 1 of operand 1 (MOVHLPS), or the reverse pairing (MOVLHPS).
static void gen_move_halves(X86DecodedInsn *d, bool high_to_low)
{
    TCGv_i64 from2 = tcg_temp_new_i64(), keep1 = tcg_temp_new_i64();
    int dofs = vofs(d, 0);
    if (high_to_low) {
        ld_elem(from2, vofs(d, 2) + 8);
        ld_elem(keep1, vofs(d, 1) + 8);
        tcg_gen_st_i64(from2, tcg_env, dofs);
        tcg_gen_st_i64(keep1, tcg_env, dofs + 8);
    } else {
        ld_elem(from2, vofs(d, 2));
        ld_elem(keep1, vofs(d, 1));
        tcg_gen_st_i64(keep1, tcg_env, dofs);
        tcg_gen_st_i64(from2, tcg_env, dofs + 8);
    }
}

void gen_VMOVHLPS(DisasContext *, X86DecodedInsn *d)
{
    gen_move_halves(d, true);
}

void gen_VMOVLHPS(DisasContext *, X86DecodedInsn *d)
{
    gen_move_halves(d, false);
}

void gen_PINSRW(DisasContext *s, X86DecodedInsn *d)
{
    int len = vec_len(s, d);
    int words = len == 8 ? 4 : 8;
    gen_vec_mov(len, vofs(d, 0), vofs(d, 1));
    tcg_gen_st16_i32(s->T1, tcg_env, vofs(d, 0) + 2 * int(d->immediate & (words - 1)));
}

void gen_PEXTRW(DisasContext *s, X86DecodedInsn *d)
{
    int len = vec_len(s, d);
    int words = len == 8 ? 4 : 8;
    int src = d->op[1].unit == X86_OP_SKIP ? 2 : 1;
    tcg_gen_ld16u_i32(s->T0, tcg_env, vofs(d, src) + 2 * int(d->immediate & (words - 1)));
}

// ---- Sign masks and masked stores -------------------------------------------------------------

// The sign bits of the 8 bytes of V gathered into bits 0-7: each byte's
// bit 7 moved to bit 0 of its byte, then one multiply sums them in the top
// byte.
static void gen_byte_signs(TCGv_i64 v)
{
    tcg_gen_shri_i64(v, v, 7);
    tcg_gen_andi_i64(v, v, 0x0101010101010101LL);
    tcg_gen_muli_i64(v, v, 0x0102040810204080LL);
    tcg_gen_shri_i64(v, v, 56);
}

void gen_PMOVMSKB(DisasContext *s, X86DecodedInsn *d)
{
    int len = vec_len(s, d);
    int ofs = vofs(d, 2);
    TCGv_i64 mask = tcg_temp_new_i64();
    tcg_gen_movi_i64(mask, 0);
    for (int q = len / 8 - 1; q >= 0; q--) {
        TCGv_i64 v = tcg_temp_new_i64();
        ld_elem(v, ofs + 8 * q);
        gen_byte_signs(v);
        tcg_gen_shli_i64(mask, mask, 8);
        tcg_gen_or_i64(mask, mask, v);
    }
    tcg_gen_extrl_i64_i32(s->T0, mask);
}

void gen_MOVMSK(DisasContext *s, X86DecodedInsn *d)
{
    bool pd = s->prefix & PFX_DATA;
    bool ymm = vec_len(s, d) == 32;
    TCGv_ptr src = env_ptr(vofs(d, 2));
    if (pd) {
        (ymm ? gen_helper_movmskpd_ymm : gen_helper_movmskpd_xmm)(s->T0, tcg_env, src);
    } else {
        (ymm ? gen_helper_movmskps_ymm : gen_helper_movmskps_xmm)(s->T0, tcg_env, src);
    }
}

// MASKMOVQ, MASKMOVDQU: the bytes of operand 1 under the mask of operand 2
// at DS:EDI (or the override segment).
void gen_MASKMOV(DisasContext *s, X86DecodedInsn *d)
{
    TCGv_i32 a0 = tcg_temp_new_i32();
    TCGv edi = tcg_temp_new_i32();
    x86_gen_ext(edi, cpu_regs[R_EDI], s->aflag);
    gen_lea_v_seg_dest(s, s->aflag, a0, edi, R_DS, s->override);
    if (vec_len(s, d) == 8) {
        gen_helper_maskmov_mmx(tcg_env, env_ptr(vofs(d, 1)), env_ptr(vofs(d, 2)), a0);
    } else {
        gen_helper_maskmov_xmm(tcg_env, env_ptr(vofs(d, 1)), env_ptr(vofs(d, 2)), a0);
    }
}

// ---- SSE3, SSSE3 and SSE4.1 helper forms ------------------------------------------------

INTOP3(PSHUFB, pshufb, 0x100, false)
INTOP3(PHADDW, phaddw, 0x101, false)
INTOP3(PHADDD, phaddd, 0x102, false)
INTOP3(PHADDSW, phaddsw, 0x103, false)
INTOP3(PHSUBW, phsubw, 0x105, false)
INTOP3(PHSUBD, phsubd, 0x106, false)
INTOP3(PHSUBSW, phsubsw, 0x107, false)
INTOP3(PMADDUBSW, pmaddubsw, 0x104, true)
INTOP3(PMULHRSW, pmulhrsw, 0x10b, true)
INTOP3(PSIGNB, psignb, 0x108, true)
INTOP3(PSIGNW, psignw, 0x109, true)
INTOP3(PSIGND, psignd, 0x10a, true)
INTOP2(PMULDQ, pmuldq, 0x128)
// One host pack, legacy and VEX.
void gen_VPACKUSDW(DisasContext *s, X86DecodedInsn *d)
{
    if (!hx87_off && (s->prefix & (PFX_DATA | PFX_VEX | PFX_EVEX)) == PFX_DATA) {
        gen_x86_vec_op(s, d, INDEX_op_x86_packus_vec, MO_16, 2, 0);
        return;
    }
    if (gen_interleave_inline(s, d, INDEX_op_x86_packus_vec, MO_16)) {
        return;
    }
    gen_helper3(s, d, {nullptr, gen_helper_packusdw_xmm, gen_helper_packusdw_ymm});
}

typedef void (*GenVec3Imm)(TCGv_ptr, TCGv_ptr, TCGv_ptr, TCGv_ptr, TCGv_i32);
typedef void (*GenVec2Imm)(TCGv_ptr, TCGv_ptr, TCGv_ptr, TCGv_i32);
typedef void (*GenVec1)(TCGv_ptr, TCGv_ptr, TCGv_ptr);

// (env, operand 0, operand 1, operand 2, immediate byte) by vector length.
static void gen_helper3_imm(DisasContext *s, X86DecodedInsn *d, GenVec3Imm mmx, GenVec3Imm xmm,
                            GenVec3Imm ymm)
{
    int len = vec_len(s, d);
    GenVec3Imm f = len == 8 ? mmx : len == 16 ? xmm : ymm;
    assert(f && "a helper for the vector length");
    f(tcg_env, env_ptr(vofs(d, 0)), env_ptr(vofs(d, 1)), env_ptr(vofs(d, 2)),
      tcg_constant_i32(int32_t(d->immediate & 0xff)));
}

// (env, operand 0, operand 2): one source, no second operand.
static void gen_helper_unary(DisasContext *s, X86DecodedInsn *d, GenVec1 xmm, GenVec1 ymm)
{
    GenVec1 f = vec_len(s, d) == 16 ? xmm : ymm;
    assert(f && "a helper for the vector length");
    f(tcg_env, env_ptr(vofs(d, 0)), env_ptr(vofs(d, 2)));
}

void gen_PALIGNR(DisasContext *s, X86DecodedInsn *d)
{
    if (s->xmm_cache_insn) {
        gen_cached(s, d, INDEX_op_x86_intop_vec, 0, 2, palignr_insn(unsigned(d->immediate)));
        return;
    }
    int len = vec_len(s, d);
    if (!hx87_off && len != 8 && intop_len(len)) {
        st_vec(len,
               gen_intop_vec(len, palignr_insn(unsigned(d->immediate)), ld_vec(len, vofs(d, 1)),
                             ld_vec(len, vofs(d, 2))),
               vofs(d, 0));
        return;
    }
    // MMX: the 16 bytes of operand 1 above operand 2, shifted down.
    if (!hx87_off && len == 8) {
        TCGv_vec x = gen_quads(ld_mmx_as_v128(vofs(d, 2)), ld_mmx_as_v128(vofs(d, 1)));
        st_low64(gen_intop_vec(16, palignr_insn(unsigned(d->immediate)),
                               tcg_constant_vec(TCG_TYPE_V128, MO_64, 0), x),
                 vofs(d, 0));
        return;
    }
    gen_helper3_imm(s, d, gen_helper_palignr_mmx, gen_helper_palignr_xmm, gen_helper_palignr_ymm);
}
void gen_VPBLENDW(DisasContext *s, X86DecodedInsn *d)
{
    gen_helper3_imm(s, d, nullptr, gen_helper_pblendw_xmm, gen_helper_pblendw_ymm);
}
void gen_VBLENDPS(DisasContext *s, X86DecodedInsn *d)
{
    gen_helper3_imm(s, d, nullptr, gen_helper_blendps_xmm, gen_helper_blendps_ymm);
}
void gen_VBLENDPD(DisasContext *s, X86DecodedInsn *d)
{
    gen_helper3_imm(s, d, nullptr, gen_helper_blendpd_xmm, gen_helper_blendpd_ymm);
}
void gen_VMPSADBW(DisasContext *s, X86DecodedInsn *d)
{
    gen_helper3_imm(s, d, nullptr, gen_helper_mpsadbw_xmm, gen_helper_mpsadbw_ymm);
}
void gen_VDPPS(DisasContext *s, X86DecodedInsn *d)
{
    gen_helper3_imm(s, d, nullptr, gen_helper_dpps_xmm, gen_helper_dpps_ymm);
}
// DPPD and PHMINPOSUW exist in 128 bits only: VEX.L = 1 is invalid.
void gen_VDPPD(DisasContext *s, X86DecodedInsn *d)
{
    if (s->vex_l) {
        gen_illegal_opcode(s);
        return;
    }
    gen_helper3_imm(s, d, nullptr, gen_helper_dppd_xmm, nullptr);
}
void gen_VROUNDSS(DisasContext *s, X86DecodedInsn *d)
{
    gen_helper3_imm(s, d, nullptr, gen_helper_roundss_xmm, gen_helper_roundss_xmm);
}
void gen_VROUNDSD(DisasContext *s, X86DecodedInsn *d)
{
    gen_helper3_imm(s, d, nullptr, gen_helper_roundsd_xmm, gen_helper_roundsd_xmm);
}

// ROUNDPS/PD: operand 1 is the source, the immediate the mode.
static void gen_round_packed(DisasContext *s, X86DecodedInsn *d, GenVec2Imm xmm, GenVec2Imm ymm)
{
    (vec_len(s, d) == 16 ? xmm : ymm)(tcg_env, env_ptr(vofs(d, 0)), env_ptr(vofs(d, 1)),
                                      tcg_constant_i32(int32_t(d->immediate & 0xff)));
}
void gen_VROUNDPS(DisasContext *s, X86DecodedInsn *d)
{
    gen_round_packed(s, d, gen_helper_roundps_xmm, gen_helper_roundps_ymm);
}
void gen_VROUNDPD(DisasContext *s, X86DecodedInsn *d)
{
    gen_round_packed(s, d, gen_helper_roundpd_xmm, gen_helper_roundpd_ymm);
}

#define UNARY(name, helper)                                                                        \
    void gen_##name(DisasContext *s, X86DecodedInsn *d)                                            \
    {                                                                                              \
        gen_helper_unary(s, d, gen_helper_##helper##_xmm, gen_helper_##helper##_ymm);              \
    }
UNARY(VPMOVSXBW, pmovsxbw)
UNARY(VPMOVSXBD, pmovsxbd)
UNARY(VPMOVSXBQ, pmovsxbq)
UNARY(VPMOVSXWD, pmovsxwd)
UNARY(VPMOVSXWQ, pmovsxwq)
UNARY(VPMOVSXDQ, pmovsxdq)
UNARY(VPMOVZXBW, pmovzxbw)
UNARY(VPMOVZXBD, pmovzxbd)
UNARY(VPMOVZXBQ, pmovzxbq)
UNARY(VPMOVZXWD, pmovzxwd)
UNARY(VPMOVZXWQ, pmovzxwq)
UNARY(VPMOVZXDQ, pmovzxdq)
UNARY(VMOVSLDUP, pmovsldup)
UNARY(VMOVSHDUP, pmovshdup)
UNARY(VMOVDDUP, pmovdldup)
#undef UNARY

void gen_VPHMINPOSUW(DisasContext *s, X86DecodedInsn *d)
{
    if (s->vex_l) {
        gen_illegal_opcode(s);
        return;
    }
    gen_helper_unary(s, d, gen_helper_phminposuw_xmm, nullptr);
}

// PTEST and VTESTPS/PD: operands 1 and 2, the flags known afterwards.
static void gen_vec_test(DisasContext *s, X86DecodedInsn *d, GenVec1 xmm, GenVec1 ymm)
{
    gen_update_cc_op(s);
    (vec_len(s, d) == 16 ? xmm : ymm)(tcg_env, env_ptr(vofs(d, 1)), env_ptr(vofs(d, 2)));
    set_cc_op(s, CC_OP_EFLAGS, false);
}
void gen_VPTEST(DisasContext *s, X86DecodedInsn *d)
{
    gen_vec_test(s, d, gen_helper_ptest_xmm, gen_helper_ptest_ymm);
}
void gen_VTESTPS(DisasContext *s, X86DecodedInsn *d)
{
    gen_vec_test(s, d, gen_helper_vtestps_xmm, gen_helper_vtestps_ymm);
}
void gen_VTESTPD(DisasContext *s, X86DecodedInsn *d)
{
    gen_vec_test(s, d, gen_helper_vtestpd_xmm, gen_helper_vtestpd_ymm);
}

// The variable blends: the mask is XMM0 in the legacy forms and the
// register in bits 4-7 of the immediate in the VEX forms (bit 7 is not
// decoded in 32-bit code).  The legacy opcodes have no VEX encoding.
typedef void (*GenVec4)(TCGv_ptr, TCGv_ptr, TCGv_ptr, TCGv_ptr, TCGv_ptr);
static void gen_blendv(DisasContext *s, X86DecodedInsn *d, GenVec4 xmm, GenVec4 ymm, bool vex)
{
    if (!vex && (s->prefix & PFX_VEX)) {
        gen_illegal_opcode(s);
        return;
    }
    int mask = vex ? int((d->immediate >> 4) & 7) : 0;
    int mofs = x86_xmm_ofs(mask);
    (vec_len(s, d) == 16 ? xmm : ymm)(tcg_env, env_ptr(vofs(d, 0)), env_ptr(vofs(d, 1)),
                                      env_ptr(vofs(d, 2)), env_ptr(mofs));
}
void gen_PBLENDVB(DisasContext *s, X86DecodedInsn *d)
{
    gen_blendv(s, d, gen_helper_pblendvb_xmm, gen_helper_pblendvb_ymm, false);
}
void gen_BLENDVPS(DisasContext *s, X86DecodedInsn *d)
{
    gen_blendv(s, d, gen_helper_blendvps_xmm, gen_helper_blendvps_ymm, false);
}
void gen_BLENDVPD(DisasContext *s, X86DecodedInsn *d)
{
    gen_blendv(s, d, gen_helper_blendvpd_xmm, gen_helper_blendvpd_ymm, false);
}
void gen_VPBLENDVB(DisasContext *s, X86DecodedInsn *d)
{
    gen_blendv(s, d, gen_helper_pblendvb_xmm, gen_helper_pblendvb_ymm, true);
}
void gen_VBLENDVPS(DisasContext *s, X86DecodedInsn *d)
{
    gen_blendv(s, d, gen_helper_blendvps_xmm, gen_helper_blendvps_ymm, true);
}
void gen_VBLENDVPD(DisasContext *s, X86DecodedInsn *d)
{
    gen_blendv(s, d, gen_helper_blendvpd_xmm, gen_helper_blendvpd_ymm, true);
}

// ---- AVX and AVX2 permutes, variable shifts and masked loads ----------------------------

HELPER2(VPERMILPS, vpermilps)
HELPER2(VPERMILPD, vpermilpd)
EMITTER(VPERMILPS_i, gen_shuffle(s, d, gen_helper_vpermilps_imm_xmm, gen_helper_vpermilps_imm_ymm))
EMITTER(VPERMILPD_i, gen_shuffle(s, d, gen_helper_vpermilpd_imm_xmm, gen_helper_vpermilpd_imm_ymm))
EMITTER(VPERMQ, gen_shuffle(s, d, nullptr, gen_helper_vpermq_ymm))
// Operand 1 (VEX.vvvv) holds the indices, operand 2 the table.
void gen_VPERMD(DisasContext *, X86DecodedInsn *d)
{
    gen_helper_vpermd_ymm(env_ptr(vofs(d, 0)), env_ptr(vofs(d, 1)), env_ptr(vofs(d, 2)));
}
void gen_VPERM2x128(DisasContext *, X86DecodedInsn *d)
{
    gen_helper_vpermdq_ymm(env_ptr(vofs(d, 0)), env_ptr(vofs(d, 1)), env_ptr(vofs(d, 2)),
                           tcg_constant_i32(int32_t(d->immediate & 0xff)));
}

// VEX.W chooses doublewords or quadwords.
static void gen_by_vex_w(DisasContext *s, X86DecodedInsn *d, const Vec3Helpers &dw,
                         const Vec3Helpers &qw)
{
    gen_helper3(s, d, s->vex_w ? qw : dw);
}
void gen_VPSLLV(DisasContext *s, X86DecodedInsn *d)
{
    gen_by_vex_w(s, d, {nullptr, gen_helper_vpsllvd_xmm, gen_helper_vpsllvd_ymm},
                 {nullptr, gen_helper_vpsllvq_xmm, gen_helper_vpsllvq_ymm});
}
void gen_VPSRLV(DisasContext *s, X86DecodedInsn *d)
{
    gen_by_vex_w(s, d, {nullptr, gen_helper_vpsrlvd_xmm, gen_helper_vpsrlvd_ymm},
                 {nullptr, gen_helper_vpsrlvq_xmm, gen_helper_vpsrlvq_ymm});
}
HELPER2(VPSRAV, vpsravd)
// The masked loads: operand 1 the mask, operand 2 the memory operand the
// driver has read.
void gen_VPMASKMOV(DisasContext *s, X86DecodedInsn *d)
{
    gen_by_vex_w(s, d, {nullptr, gen_helper_vpmaskmovd_xmm, gen_helper_vpmaskmovd_ymm},
                 {nullptr, gen_helper_vpmaskmovq_xmm, gen_helper_vpmaskmovq_ymm});
}
HELPER2(VMASKMOVPS, vpmaskmovd)
HELPER2(VMASKMOVPD, vpmaskmovq)

#undef HELPER2
#undef INTOP3
#undef INTOP2
