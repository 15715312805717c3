// The few 32-bit IR operations the translator needs beyond the code
// generator's basic emitters: comparisons that set a value, conditional
// moves, bit-field extraction and insertion, extension by a MemOp size.
#pragma once

#include "exec/memop.h"
#include "tcg/tcg-op.h"

static inline void x86_gen_setcond(TCGCond cond, TCGv_i32 ret, TCGv_i32 a, TCGv_i32 b)
{
    tcg_gen_op4(INDEX_op_setcond, TCG_TYPE_I32, tcgv_i32_arg(ret), tcgv_i32_arg(a), tcgv_i32_arg(b),
                cond);
}

static inline void x86_gen_negsetcond(TCGCond cond, TCGv_i32 ret, TCGv_i32 a, TCGv_i32 b)
{
    tcg_gen_op4(INDEX_op_negsetcond, TCG_TYPE_I32, tcgv_i32_arg(ret), tcgv_i32_arg(a),
                tcgv_i32_arg(b), cond);
}

static inline void x86_gen_movcond(TCGCond cond, TCGv_i32 ret, TCGv_i32 c1, TCGv_i32 c2,
                                   TCGv_i32 v1, TCGv_i32 v2)
{
    tcg_gen_op6(INDEX_op_movcond, TCG_TYPE_I32, tcgv_i32_arg(ret), tcgv_i32_arg(c1),
                tcgv_i32_arg(c2), tcgv_i32_arg(v1), tcgv_i32_arg(v2), cond);
}

// Bit fields: the op emission layer picks the shapes the host encodes and
// the optimizer lowers the other deposits to shifts and masks.
static inline void x86_gen_extract(TCGv_i32 ret, TCGv_i32 arg, unsigned ofs, unsigned len)
{
    tcg_gen_extract_i32(ret, arg, ofs, len);
}

static inline void x86_gen_sextract(TCGv_i32 ret, TCGv_i32 arg, unsigned ofs, unsigned len)
{
    tcg_gen_sextract_i32(ret, arg, ofs, len);
}

static inline void x86_gen_deposit(TCGv_i32 ret, TCGv_i32 base, TCGv_i32 field, unsigned ofs,
                                   unsigned len)
{
    tcg_gen_deposit_i32(ret, base, field, ofs, len);
}

// Zero- or sign-extension from the size of OT (8, 16 or 32 bits).
static inline void x86_gen_ext(TCGv_i32 ret, TCGv_i32 arg, MemOp ot)
{
    tcg_gen_ext_i32(ret, arg, ot);
}

static inline void x86_gen_op2(TCGOpcode opc, TCGv_i32 ret, TCGv_i32 a)
{
    tcg_gen_op2(opc, TCG_TYPE_I32, tcgv_i32_arg(ret), tcgv_i32_arg(a));
}

static inline void x86_gen_op3(TCGOpcode opc, TCGv_i32 ret, TCGv_i32 a, TCGv_i32 b)
{
    tcg_gen_op3(opc, TCG_TYPE_I32, tcgv_i32_arg(ret), tcgv_i32_arg(a), tcgv_i32_arg(b));
}

// LO:HI = A * B, unsigned or signed, 64 bits.
static inline void x86_gen_mul2(bool sign, TCGv_i32 lo, TCGv_i32 hi, TCGv_i32 a, TCGv_i32 b)
{
    tcg_gen_op4(sign ? INDEX_op_muls2 : INDEX_op_mulu2, TCG_TYPE_I32, tcgv_i32_arg(lo),
                tcgv_i32_arg(hi), tcgv_i32_arg(a), tcgv_i32_arg(b));
}

static inline void x86_gen_bswap32(TCGv_i32 ret, TCGv_i32 a)
{
    tcg_gen_op3(INDEX_op_bswap32, TCG_TYPE_I32, tcgv_i32_arg(ret), tcgv_i32_arg(a), 0);
}

// Count of trailing / leading zeros, or FOR_ZERO when A is 0.
static inline void x86_gen_ctz(TCGv_i32 ret, TCGv_i32 a, TCGv_i32 for_zero)
{
    x86_gen_op3(INDEX_op_ctz, ret, a, for_zero);
}

static inline void x86_gen_clz(TCGv_i32 ret, TCGv_i32 a, TCGv_i32 for_zero)
{
    x86_gen_op3(INDEX_op_clz, ret, a, for_zero);
}

static inline void x86_gen_brcond(TCGCond cond, TCGv_i32 a, TCGv_i32 b, TCGLabel *l)
{
    tcg_gen_brcond_i32(cond, a, b, l);
}
