// The op emitters the code generator itself and its tests use: each appends
// one op at the context's insertion point.  The op-emission layer of the
// translator builds on these.
#pragma once

#include "tcg/tcg.h"
#include "tcg/helper-info.h"

TCGOp *tcg_gen_op1(TCGOpcode opc, TCGType type, TCGArg a1);
TCGOp *tcg_gen_op2(TCGOpcode opc, TCGType type, TCGArg a1, TCGArg a2);
TCGOp *tcg_gen_op3(TCGOpcode opc, TCGType type, TCGArg a1, TCGArg a2, TCGArg a3);
TCGOp *tcg_gen_op4(TCGOpcode opc, TCGType type, TCGArg a1, TCGArg a2, TCGArg a3, TCGArg a4);
TCGOp *tcg_gen_op5(TCGOpcode opc, TCGType type, TCGArg a1, TCGArg a2, TCGArg a3, TCGArg a4,
                   TCGArg a5);
TCGOp *tcg_gen_op6(TCGOpcode opc, TCGType type, TCGArg a1, TCGArg a2, TCGArg a3, TCGArg a4,
                   TCGArg a5, TCGArg a6);
TCGOp *tcg_gen_op7(TCGOpcode opc, TCGType type, TCGArg a1, TCGArg a2, TCGArg a3, TCGArg a4,
                   TCGArg a5, TCGArg a6, TCGArg a7);

// Test hook: when set, the emitters ask it instead of tcg_op_supported
// whether the back end has an op, so that tests reach every fallback.
extern bool (*tcg_op_supported_hook)(TCGOpcode op, TCGType type, unsigned flags);

// Labels, control, barriers, plug-in placeholders, value discards.
void gen_set_label(TCGLabel *l);
void tcg_gen_br(TCGLabel *l);
void tcg_gen_insn_start(uint64_t a0, uint64_t a1, uint64_t a2);
void tcg_gen_exit_tb(uintptr_t val);
// Appends an mb every time: barriers are never merged or dropped here.
void tcg_gen_mb(TCGBar type);
enum plugin_gen_from {
    PLUGIN_GEN_FROM_TB = 0,
    PLUGIN_GEN_FROM_INSN = 1,
    PLUGIN_GEN_AFTER_INSN = 2,
    PLUGIN_GEN_AFTER_TB = 3,
};
void tcg_gen_plugin_cb(unsigned from);
void tcg_gen_plugin_mem_cb(TCGv_i64 addr, unsigned meminfo);

// Type-generic integer operations: the type, then the operands.
void tcg_gen_discard(TCGType type, TCGTemp *arg);
void tcg_gen_mov(TCGType type, TCGTemp *ret, TCGTemp *arg);
void tcg_gen_movi(TCGType type, TCGTemp *ret, int64_t c);
void tcg_gen_ld(TCGType type, TCGTemp *ret, TCGTemp *base, intptr_t ofs);
void tcg_gen_ld8u(TCGType type, TCGTemp *ret, TCGTemp *base, intptr_t ofs);
void tcg_gen_ld8s(TCGType type, TCGTemp *ret, TCGTemp *base, intptr_t ofs);
void tcg_gen_ld16u(TCGType type, TCGTemp *ret, TCGTemp *base, intptr_t ofs);
void tcg_gen_ld16s(TCGType type, TCGTemp *ret, TCGTemp *base, intptr_t ofs);
void tcg_gen_st(TCGType type, TCGTemp *arg, TCGTemp *base, intptr_t ofs);
void tcg_gen_st8(TCGType type, TCGTemp *arg, TCGTemp *base, intptr_t ofs);
void tcg_gen_st16(TCGType type, TCGTemp *arg, TCGTemp *base, intptr_t ofs);
void tcg_gen_neg(TCGType type, TCGTemp *ret, TCGTemp *arg);
void tcg_gen_not(TCGType type, TCGTemp *ret, TCGTemp *arg);
void tcg_gen_add(TCGType type, TCGTemp *ret, TCGTemp *a, TCGTemp *b);
void tcg_gen_sub(TCGType type, TCGTemp *ret, TCGTemp *a, TCGTemp *b);
void tcg_gen_and(TCGType type, TCGTemp *ret, TCGTemp *a, TCGTemp *b);
void tcg_gen_or(TCGType type, TCGTemp *ret, TCGTemp *a, TCGTemp *b);
void tcg_gen_xor(TCGType type, TCGTemp *ret, TCGTemp *a, TCGTemp *b);
void tcg_gen_mul(TCGType type, TCGTemp *ret, TCGTemp *a, TCGTemp *b);
void tcg_gen_shl(TCGType type, TCGTemp *ret, TCGTemp *a, TCGTemp *b);
void tcg_gen_shr(TCGType type, TCGTemp *ret, TCGTemp *a, TCGTemp *b);
void tcg_gen_sar(TCGType type, TCGTemp *ret, TCGTemp *a, TCGTemp *b);
void tcg_gen_andc(TCGType type, TCGTemp *ret, TCGTemp *a, TCGTemp *b);
void tcg_gen_orc(TCGType type, TCGTemp *ret, TCGTemp *a, TCGTemp *b);
void tcg_gen_nand(TCGType type, TCGTemp *ret, TCGTemp *a, TCGTemp *b);
void tcg_gen_nor(TCGType type, TCGTemp *ret, TCGTemp *a, TCGTemp *b);
void tcg_gen_eqv(TCGType type, TCGTemp *ret, TCGTemp *a, TCGTemp *b);
void tcg_gen_addi(TCGType type, TCGTemp *ret, TCGTemp *a, int64_t c);
void tcg_gen_subi(TCGType type, TCGTemp *ret, TCGTemp *a, int64_t c);
void tcg_gen_subfi(TCGType type, TCGTemp *ret, int64_t c, TCGTemp *a);
void tcg_gen_andi(TCGType type, TCGTemp *ret, TCGTemp *a, int64_t c);
void tcg_gen_ori(TCGType type, TCGTemp *ret, TCGTemp *a, int64_t c);
void tcg_gen_xori(TCGType type, TCGTemp *ret, TCGTemp *a, int64_t c);
void tcg_gen_shli(TCGType type, TCGTemp *ret, TCGTemp *a, int64_t c);
void tcg_gen_shri(TCGType type, TCGTemp *ret, TCGTemp *a, int64_t c);
void tcg_gen_sari(TCGType type, TCGTemp *ret, TCGTemp *a, int64_t c);
void tcg_gen_muli(TCGType type, TCGTemp *ret, TCGTemp *a, int64_t c);
// Conditional branches: ALWAYS is a br, NEVER nothing.
void tcg_gen_brcond(TCGType type, TCGCond cond, TCGTemp *a, TCGTemp *b, TCGLabel *l);
void tcg_gen_brcondi(TCGType type, TCGCond cond, TCGTemp *a, int64_t c, TCGLabel *l);

// Integer expansions: the back end's op where it has one, else a sequence
// of ops it has, a runtime helper as the last resort.
void tcg_gen_setcond(TCGType type, TCGCond cond, TCGTemp *ret, TCGTemp *a, TCGTemp *b);
void tcg_gen_setcondi(TCGType type, TCGCond cond, TCGTemp *ret, TCGTemp *a, int64_t c);
void tcg_gen_negsetcond(TCGType type, TCGCond cond, TCGTemp *ret, TCGTemp *a, TCGTemp *b);
void tcg_gen_negsetcondi(TCGType type, TCGCond cond, TCGTemp *ret, TCGTemp *a, int64_t c);
void tcg_gen_movcond(TCGType type, TCGCond cond, TCGTemp *ret, TCGTemp *c1, TCGTemp *c2,
                     TCGTemp *v1, TCGTemp *v2);
void tcg_gen_extract(TCGType type, TCGTemp *ret, TCGTemp *arg, unsigned ofs, unsigned len);
void tcg_gen_sextract(TCGType type, TCGTemp *ret, TCGTemp *arg, unsigned ofs, unsigned len);
void tcg_gen_ext8u(TCGType type, TCGTemp *ret, TCGTemp *arg);
void tcg_gen_ext16u(TCGType type, TCGTemp *ret, TCGTemp *arg);
void tcg_gen_ext8s(TCGType type, TCGTemp *ret, TCGTemp *arg);
void tcg_gen_ext16s(TCGType type, TCGTemp *ret, TCGTemp *arg);
void tcg_gen_ext(TCGType type, TCGTemp *ret, TCGTemp *arg, MemOp mop);
void tcg_gen_deposit(TCGType type, TCGTemp *ret, TCGTemp *base, TCGTemp *field, unsigned ofs,
                     unsigned len);
void tcg_gen_deposit_z(TCGType type, TCGTemp *ret, TCGTemp *arg, unsigned ofs, unsigned len);
void tcg_gen_extract2(TCGType type, TCGTemp *ret, TCGTemp *lo, TCGTemp *hi, unsigned ofs);
void tcg_gen_clz(TCGType type, TCGTemp *ret, TCGTemp *a, TCGTemp *zero);
void tcg_gen_clzi(TCGType type, TCGTemp *ret, TCGTemp *a, uint64_t zero);
void tcg_gen_ctz(TCGType type, TCGTemp *ret, TCGTemp *a, TCGTemp *zero);
void tcg_gen_ctzi(TCGType type, TCGTemp *ret, TCGTemp *a, uint64_t zero);
void tcg_gen_ctpop(TCGType type, TCGTemp *ret, TCGTemp *a);
void tcg_gen_clrsb(TCGType type, TCGTemp *ret, TCGTemp *a);
void tcg_gen_mulu2(TCGType type, TCGTemp *rl, TCGTemp *rh, TCGTemp *a, TCGTemp *b);
void tcg_gen_muls2(TCGType type, TCGTemp *rl, TCGTemp *rh, TCGTemp *a, TCGTemp *b);
void tcg_gen_add2(TCGType type, TCGTemp *rl, TCGTemp *rh, TCGTemp *al, TCGTemp *ah, TCGTemp *bl,
                  TCGTemp *bh);
void tcg_gen_sub2(TCGType type, TCGTemp *rl, TCGTemp *rh, TCGTemp *al, TCGTemp *ah, TCGTemp *bl,
                  TCGTemp *bh);
void tcg_gen_addcio(TCGType type, TCGTemp *r, TCGTemp *co, TCGTemp *a, TCGTemp *b, TCGTemp *ci);
void tcg_gen_div(TCGType type, TCGTemp *ret, TCGTemp *a, TCGTemp *b);
void tcg_gen_divu(TCGType type, TCGTemp *ret, TCGTemp *a, TCGTemp *b);
void tcg_gen_rem(TCGType type, TCGTemp *ret, TCGTemp *a, TCGTemp *b);
void tcg_gen_remu(TCGType type, TCGTemp *ret, TCGTemp *a, TCGTemp *b);
void tcg_gen_rotl(TCGType type, TCGTemp *ret, TCGTemp *a, TCGTemp *n);
void tcg_gen_rotr(TCGType type, TCGTemp *ret, TCGTemp *a, TCGTemp *n);
void tcg_gen_rotli(TCGType type, TCGTemp *ret, TCGTemp *arg, unsigned c);
void tcg_gen_rotri(TCGType type, TCGTemp *ret, TCGTemp *arg, unsigned c);
void tcg_gen_smin(TCGType type, TCGTemp *ret, TCGTemp *a, TCGTemp *b);
void tcg_gen_smax(TCGType type, TCGTemp *ret, TCGTemp *a, TCGTemp *b);
void tcg_gen_umin(TCGType type, TCGTemp *ret, TCGTemp *a, TCGTemp *b);
void tcg_gen_umax(TCGType type, TCGTemp *ret, TCGTemp *a, TCGTemp *b);
void tcg_gen_abs(TCGType type, TCGTemp *ret, TCGTemp *a);
void tcg_gen_ussub(TCGType type, TCGTemp *ret, TCGTemp *a, TCGTemp *b);
void tcg_gen_lea(TCGType type, TCGTemp *ret, TCGTemp *base, TCGTemp *index, unsigned sh,
                 int64_t imm);

// Byte and bit reversal, duplication, signed-by-unsigned products and
// multi-limb addition.
void tcg_gen_bitswap(TCGType type, TCGTemp *ret, TCGTemp *arg, uint64_t mask);
void tcg_gen_bswap16(TCGType type, TCGTemp *ret, TCGTemp *arg, unsigned flags);
void tcg_gen_revbit8(TCGType type, TCGTemp *ret, TCGTemp *arg);
void tcg_gen_dup(TCGType type, unsigned vece, TCGTemp *ret, TCGTemp *arg);
void tcg_gen_bswap32_i32(TCGv_i32 ret, TCGv_i32 arg);
void tcg_gen_hswap_i32(TCGv_i32 ret, TCGv_i32 arg);
void tcg_gen_revbit32_i32(TCGv_i32 ret, TCGv_i32 arg);
void tcg_gen_mulsu2_i32(TCGv_i32 rl, TCGv_i32 rh, TCGv_i32 a, TCGv_i32 b);
void tcg_gen_bswap32_i64(TCGv_i64 ret, TCGv_i64 arg, unsigned flags);
void tcg_gen_bswap64_i64(TCGv_i64 ret, TCGv_i64 arg);
void tcg_gen_hswap_i64(TCGv_i64 ret, TCGv_i64 arg);
void tcg_gen_wswap_i64(TCGv_i64 ret, TCGv_i64 arg);
void tcg_gen_revbit32_i64(TCGv_i64 ret, TCGv_i64 arg, unsigned flags);
void tcg_gen_revbit64_i64(TCGv_i64 ret, TCGv_i64 arg);
void tcg_gen_mulsu2_i64(TCGv_i64 rl, TCGv_i64 rh, TCGv_i64 a, TCGv_i64 b);
// N limbs (at least 3), limb 0 least significant.
void tcg_gen_addN_i64(unsigned n, TCGv_i64 *r, TCGv_i64 *a, TCGv_i64 *b);

// Their per-width forms.
#define TCG_EXP_WIDTH_FORMS(W, V, IMM, TYPE, T)                                                    \
    inline void tcg_gen_setcond_##W(TCGCond c, V r, V a, V b)                                      \
    {                                                                                              \
        tcg_gen_setcond(TYPE, c, T(r), T(a), T(b));                                                \
    }                                                                                              \
    inline void tcg_gen_setcondi_##W(TCGCond c, V r, V a, IMM i)                                   \
    {                                                                                              \
        tcg_gen_setcondi(TYPE, c, T(r), T(a), i);                                                  \
    }                                                                                              \
    inline void tcg_gen_negsetcond_##W(TCGCond c, V r, V a, V b)                                   \
    {                                                                                              \
        tcg_gen_negsetcond(TYPE, c, T(r), T(a), T(b));                                             \
    }                                                                                              \
    inline void tcg_gen_negsetcondi_##W(TCGCond c, V r, V a, IMM i)                                \
    {                                                                                              \
        tcg_gen_negsetcondi(TYPE, c, T(r), T(a), i);                                               \
    }                                                                                              \
    inline void tcg_gen_movcond_##W(TCGCond c, V r, V c1, V c2, V v1, V v2)                        \
    {                                                                                              \
        tcg_gen_movcond(TYPE, c, T(r), T(c1), T(c2), T(v1), T(v2));                                \
    }                                                                                              \
    inline void tcg_gen_extract_##W(V r, V a, unsigned o, unsigned n)                              \
    {                                                                                              \
        tcg_gen_extract(TYPE, T(r), T(a), o, n);                                                   \
    }                                                                                              \
    inline void tcg_gen_sextract_##W(V r, V a, unsigned o, unsigned n)                             \
    {                                                                                              \
        tcg_gen_sextract(TYPE, T(r), T(a), o, n);                                                  \
    }                                                                                              \
    inline void tcg_gen_ext8u_##W(V r, V a)                                                        \
    {                                                                                              \
        tcg_gen_ext8u(TYPE, T(r), T(a));                                                           \
    }                                                                                              \
    inline void tcg_gen_ext16u_##W(V r, V a)                                                       \
    {                                                                                              \
        tcg_gen_ext16u(TYPE, T(r), T(a));                                                          \
    }                                                                                              \
    inline void tcg_gen_ext8s_##W(V r, V a)                                                        \
    {                                                                                              \
        tcg_gen_ext8s(TYPE, T(r), T(a));                                                           \
    }                                                                                              \
    inline void tcg_gen_ext16s_##W(V r, V a)                                                       \
    {                                                                                              \
        tcg_gen_ext16s(TYPE, T(r), T(a));                                                          \
    }                                                                                              \
    inline void tcg_gen_ext_##W(V r, V a, MemOp m)                                                 \
    {                                                                                              \
        tcg_gen_ext(TYPE, T(r), T(a), m);                                                          \
    }                                                                                              \
    inline void tcg_gen_deposit_##W(V r, V a, V b, unsigned o, unsigned n)                         \
    {                                                                                              \
        tcg_gen_deposit(TYPE, T(r), T(a), T(b), o, n);                                             \
    }                                                                                              \
    inline void tcg_gen_deposit_z_##W(V r, V a, unsigned o, unsigned n)                            \
    {                                                                                              \
        tcg_gen_deposit_z(TYPE, T(r), T(a), o, n);                                                 \
    }                                                                                              \
    inline void tcg_gen_extract2_##W(V r, V lo, V hi, unsigned o)                                  \
    {                                                                                              \
        tcg_gen_extract2(TYPE, T(r), T(lo), T(hi), o);                                             \
    }                                                                                              \
    inline void tcg_gen_clz_##W(V r, V a, V z)                                                     \
    {                                                                                              \
        tcg_gen_clz(TYPE, T(r), T(a), T(z));                                                       \
    }                                                                                              \
    inline void tcg_gen_clzi_##W(V r, V a, uint32_t z)                                             \
    {                                                                                              \
        tcg_gen_clzi(TYPE, T(r), T(a), z);                                                         \
    }                                                                                              \
    inline void tcg_gen_ctz_##W(V r, V a, V z)                                                     \
    {                                                                                              \
        tcg_gen_ctz(TYPE, T(r), T(a), T(z));                                                       \
    }                                                                                              \
    inline void tcg_gen_ctzi_##W(V r, V a, uint32_t z)                                             \
    {                                                                                              \
        tcg_gen_ctzi(TYPE, T(r), T(a), z);                                                         \
    }                                                                                              \
    inline void tcg_gen_ctpop_##W(V r, V a)                                                        \
    {                                                                                              \
        tcg_gen_ctpop(TYPE, T(r), T(a));                                                           \
    }                                                                                              \
    inline void tcg_gen_clrsb_##W(V r, V a)                                                        \
    {                                                                                              \
        tcg_gen_clrsb(TYPE, T(r), T(a));                                                           \
    }                                                                                              \
    inline void tcg_gen_mulu2_##W(V rl, V rh, V a, V b)                                            \
    {                                                                                              \
        tcg_gen_mulu2(TYPE, T(rl), T(rh), T(a), T(b));                                             \
    }                                                                                              \
    inline void tcg_gen_muls2_##W(V rl, V rh, V a, V b)                                            \
    {                                                                                              \
        tcg_gen_muls2(TYPE, T(rl), T(rh), T(a), T(b));                                             \
    }                                                                                              \
    inline void tcg_gen_add2_##W(V rl, V rh, V al, V ah, V bl, V bh)                               \
    {                                                                                              \
        tcg_gen_add2(TYPE, T(rl), T(rh), T(al), T(ah), T(bl), T(bh));                              \
    }                                                                                              \
    inline void tcg_gen_sub2_##W(V rl, V rh, V al, V ah, V bl, V bh)                               \
    {                                                                                              \
        tcg_gen_sub2(TYPE, T(rl), T(rh), T(al), T(ah), T(bl), T(bh));                              \
    }                                                                                              \
    inline void tcg_gen_addcio_##W(V r, V co, V a, V b, V ci)                                      \
    {                                                                                              \
        tcg_gen_addcio(TYPE, T(r), T(co), T(a), T(b), T(ci));                                      \
    }                                                                                              \
    inline void tcg_gen_div_##W(V r, V a, V b)                                                     \
    {                                                                                              \
        tcg_gen_div(TYPE, T(r), T(a), T(b));                                                       \
    }                                                                                              \
    inline void tcg_gen_divu_##W(V r, V a, V b)                                                    \
    {                                                                                              \
        tcg_gen_divu(TYPE, T(r), T(a), T(b));                                                      \
    }                                                                                              \
    inline void tcg_gen_rem_##W(V r, V a, V b)                                                     \
    {                                                                                              \
        tcg_gen_rem(TYPE, T(r), T(a), T(b));                                                       \
    }                                                                                              \
    inline void tcg_gen_remu_##W(V r, V a, V b)                                                    \
    {                                                                                              \
        tcg_gen_remu(TYPE, T(r), T(a), T(b));                                                      \
    }                                                                                              \
    inline void tcg_gen_rotl_##W(V r, V a, V n)                                                    \
    {                                                                                              \
        tcg_gen_rotl(TYPE, T(r), T(a), T(n));                                                      \
    }                                                                                              \
    inline void tcg_gen_rotr_##W(V r, V a, V n)                                                    \
    {                                                                                              \
        tcg_gen_rotr(TYPE, T(r), T(a), T(n));                                                      \
    }                                                                                              \
    inline void tcg_gen_rotli_##W(V r, V a, unsigned c)                                            \
    {                                                                                              \
        tcg_gen_rotli(TYPE, T(r), T(a), c);                                                        \
    }                                                                                              \
    inline void tcg_gen_rotri_##W(V r, V a, unsigned c)                                            \
    {                                                                                              \
        tcg_gen_rotri(TYPE, T(r), T(a), c);                                                        \
    }                                                                                              \
    inline void tcg_gen_smin_##W(V r, V a, V b)                                                    \
    {                                                                                              \
        tcg_gen_smin(TYPE, T(r), T(a), T(b));                                                      \
    }                                                                                              \
    inline void tcg_gen_smax_##W(V r, V a, V b)                                                    \
    {                                                                                              \
        tcg_gen_smax(TYPE, T(r), T(a), T(b));                                                      \
    }                                                                                              \
    inline void tcg_gen_umin_##W(V r, V a, V b)                                                    \
    {                                                                                              \
        tcg_gen_umin(TYPE, T(r), T(a), T(b));                                                      \
    }                                                                                              \
    inline void tcg_gen_umax_##W(V r, V a, V b)                                                    \
    {                                                                                              \
        tcg_gen_umax(TYPE, T(r), T(a), T(b));                                                      \
    }                                                                                              \
    inline void tcg_gen_abs_##W(V r, V a)                                                          \
    {                                                                                              \
        tcg_gen_abs(TYPE, T(r), T(a));                                                             \
    }                                                                                              \
    inline void tcg_gen_ussub_##W(V r, V a, V b)                                                   \
    {                                                                                              \
        tcg_gen_ussub(TYPE, T(r), T(a), T(b));                                                     \
    }                                                                                              \
    inline void tcg_gen_bswap16_##W(V r, V a, unsigned f)                                          \
    {                                                                                              \
        tcg_gen_bswap16(TYPE, T(r), T(a), f);                                                      \
    }                                                                                              \
    inline void tcg_gen_revbit8_##W(V r, V a)                                                      \
    {                                                                                              \
        tcg_gen_revbit8(TYPE, T(r), T(a));                                                         \
    }                                                                                              \
    inline void tcg_gen_dup_##W(unsigned vece, V r, V a)                                           \
    {                                                                                              \
        tcg_gen_dup(TYPE, vece, T(r), T(a));                                                       \
    }                                                                                              \
    inline void tcg_gen_lea_##W(V r, V base, V index, unsigned sh, IMM imm)                        \
    {                                                                                              \
        tcg_gen_lea(TYPE, T(r), T(base), T(index), sh, imm);                                       \
    }

TCG_EXP_WIDTH_FORMS(i32, TCGv_i32, int32_t, TCG_TYPE_I32, tcgv_i32_temp)
TCG_EXP_WIDTH_FORMS(i64, TCGv_i64, int64_t, TCG_TYPE_I64, tcgv_i64_temp)

// The per-width forms, from one list: OP1 (ret, arg), OP2 (ret, a, b),
// OPI (ret, a, imm), plus the forms of their own shape.  IMM is the
// width's immediate type (int32_t or int64_t), sign-extended before any
// rule looks at it.
#define TCG_OP_WIDTH_LIST(W, V, IMM, OP1, OP2, OPI)                                                \
    OP1(W, V, mov)                                                                                 \
    OP1(W, V, neg)                                                                                 \
    OP1(W, V, not )                                                                                \
    OP2(W, V, add) OP2(W, V, sub) OP2(W, V, and) OP2(W, V, or) OP2(W, V, xor) OP2(W, V, mul)       \
        OP2(W, V, shl) OP2(W, V, shr) OP2(W, V, sar) OP2(W, V, andc) OP2(W, V, orc)                \
            OP2(W, V, nand) OP2(W, V, nor) OP2(W, V, eqv) OPI(W, V, IMM, addi)                     \
                OPI(W, V, IMM, subi) OPI(W, V, IMM, andi) OPI(W, V, IMM, ori) OPI(W, V, IMM, xori) \
                    OPI(W, V, IMM, shli) OPI(W, V, IMM, shri) OPI(W, V, IMM, sari)                 \
                        OPI(W, V, IMM, muli)

#define TCG_OP_DECL1(W, V, NAME) void tcg_gen_##NAME##_##W(V ret, V arg);
#define TCG_OP_DECL2(W, V, NAME) void tcg_gen_##NAME##_##W(V ret, V a, V b);
#define TCG_OP_DECLI(W, V, IMM, NAME) void tcg_gen_##NAME##_##W(V ret, V a, IMM c);
#define TCG_OP_DECL_OWN(W, V, IMM)                                                                 \
    void tcg_gen_discard_##W(V arg);                                                               \
    void tcg_gen_movi_##W(V ret, IMM c);                                                           \
    void tcg_gen_subfi_##W(V ret, IMM c, V arg);                                                   \
    void tcg_gen_ld_##W(V ret, TCGv_ptr base, intptr_t ofs);                                       \
    void tcg_gen_ld8u_##W(V ret, TCGv_ptr base, intptr_t ofs);                                     \
    void tcg_gen_ld8s_##W(V ret, TCGv_ptr base, intptr_t ofs);                                     \
    void tcg_gen_ld16u_##W(V ret, TCGv_ptr base, intptr_t ofs);                                    \
    void tcg_gen_ld16s_##W(V ret, TCGv_ptr base, intptr_t ofs);                                    \
    void tcg_gen_st_##W(V arg, TCGv_ptr base, intptr_t ofs);                                       \
    void tcg_gen_st8_##W(V arg, TCGv_ptr base, intptr_t ofs);                                      \
    void tcg_gen_st16_##W(V arg, TCGv_ptr base, intptr_t ofs);                                     \
    void tcg_gen_brcond_##W(TCGCond cond, V a, V b, TCGLabel *l);                                  \
    void tcg_gen_brcondi_##W(TCGCond cond, V a, IMM c, TCGLabel *l);

TCG_OP_WIDTH_LIST(i32, TCGv_i32, int32_t, TCG_OP_DECL1, TCG_OP_DECL2, TCG_OP_DECLI)
TCG_OP_WIDTH_LIST(i64, TCGv_i64, int64_t, TCG_OP_DECL1, TCG_OP_DECL2, TCG_OP_DECLI)
TCG_OP_DECL_OWN(i32, TCGv_i32, int32_t)
TCG_OP_DECL_OWN(i64, TCGv_i64, int64_t)

// Fixed-width operations and width conversions.
void tcg_gen_ld32u_i64(TCGv_i64 ret, TCGv_ptr base, intptr_t ofs);
void tcg_gen_ld32s_i64(TCGv_i64 ret, TCGv_ptr base, intptr_t ofs);
void tcg_gen_st32_i64(TCGv_i64 arg, TCGv_ptr base, intptr_t ofs);
void tcg_gen_extrl_i64_i32(TCGv_i32 ret, TCGv_i64 arg);
void tcg_gen_extrh_i64_i32(TCGv_i32 ret, TCGv_i64 arg);
void tcg_gen_ext_i32_i64(TCGv_i64 ret, TCGv_i32 arg);
void tcg_gen_extu_i32_i64(TCGv_i64 ret, TCGv_i32 arg);
void tcg_gen_extr_i64_i32(TCGv_i32 lo, TCGv_i32 hi, TCGv_i64 arg);
void tcg_gen_concat_i32_i64(TCGv_i64 dest, TCGv_i32 low, TCGv_i32 high);
void tcg_gen_extr32_i64(TCGv_i64 lo, TCGv_i64 hi, TCGv_i64 arg);
void tcg_gen_concat32_i64(TCGv_i64 ret, TCGv_i64 lo, TCGv_i64 hi);

// Host pointer width.
void tcg_gen_add_ptr(TCGv_ptr ret, TCGv_ptr a, TCGv_ptr b);
void tcg_gen_addi_ptr(TCGv_ptr ret, TCGv_ptr a, intptr_t c);
void tcg_gen_brcondi_ptr(TCGCond cond, TCGv_ptr a, intptr_t c, TCGLabel *l);
void tcg_gen_discard_ptr(TCGv_ptr arg);
void tcg_gen_ext_i32_ptr(TCGv_ptr ret, TCGv_i32 arg);
void tcg_gen_extu_ptr_i64(TCGv_i64 ret, TCGv_ptr arg);
void tcg_gen_trunc_i64_ptr(TCGv_ptr ret, TCGv_i64 arg);
void tcg_gen_mov_ptr(TCGv_ptr ret, TCGv_ptr arg);
void tcg_gen_movi_ptr(TCGv_ptr ret, intptr_t c);
void tcg_gen_ld_ptr(TCGv_ptr ret, TCGv_ptr base, intptr_t ofs);
void tcg_gen_st_ptr(TCGv_ptr arg, TCGv_ptr base, intptr_t ofs);
void tcg_gen_trunc_ptr_i32(TCGv_i32 ret, TCGv_ptr arg);

// 128-bit values: two consecutive 64-bit temporaries, the low half first.
TCGv_i64 tcg_i128_low(TCGv_i128 v);
TCGv_i64 tcg_i128_high(TCGv_i128 v);
void tcg_gen_mov_i128(TCGv_i128 ret, TCGv_i128 arg);
void tcg_gen_extr_i128_i64(TCGv_i64 lo, TCGv_i64 hi, TCGv_i128 arg);
void tcg_gen_concat_i64_i128(TCGv_i128 ret, TCGv_i64 lo, TCGv_i64 hi);
TCGv_i128 tcg_zero_i128(void);
void tcg_gen_ld_i128(TCGv_i128 ret, TCGv_ptr base, intptr_t ofs);
void tcg_gen_st_i128(TCGv_i128 arg, TCGv_ptr base, intptr_t ofs);

void vec_gen_3(TCGOpcode opc, TCGType type, unsigned vece, TCGArg r, TCGArg a, TCGArg b);
void vec_gen_4(TCGOpcode opc, TCGType type, unsigned vece, TCGArg r, TCGArg a, TCGArg b, TCGArg c);
void vec_gen_6(TCGOpcode opc, TCGType type, unsigned vece, TCGArg r, TCGArg a, TCGArg b, TCGArg c,
               TCGArg d, TCGArg e);

void tcg_gen_call0(void *func, TCGHelperInfo *info, TCGTemp *ret);
void tcg_gen_call1(void *func, TCGHelperInfo *info, TCGTemp *ret, TCGTemp *t1);
void tcg_gen_call2(void *func, TCGHelperInfo *info, TCGTemp *ret, TCGTemp *t1, TCGTemp *t2);
void tcg_gen_call3(void *func, TCGHelperInfo *info, TCGTemp *ret, TCGTemp *t1, TCGTemp *t2,
                   TCGTemp *t3);
void tcg_gen_call4(void *func, TCGHelperInfo *info, TCGTemp *ret, TCGTemp *t1, TCGTemp *t2,
                   TCGTemp *t3, TCGTemp *t4);
void tcg_gen_call5(void *func, TCGHelperInfo *info, TCGTemp *ret, TCGTemp *t1, TCGTemp *t2,
                   TCGTemp *t3, TCGTemp *t4, TCGTemp *t5);
void tcg_gen_call6(void *func, TCGHelperInfo *info, TCGTemp *ret, TCGTemp *t1, TCGTemp *t2,
                   TCGTemp *t3, TCGTemp *t4, TCGTemp *t5, TCGTemp *t6);
void tcg_gen_call7(void *func, TCGHelperInfo *info, TCGTemp *ret, TCGTemp *t1, TCGTemp *t2,
                   TCGTemp *t3, TCGTemp *t4, TCGTemp *t5, TCGTemp *t6, TCGTemp *t7);
