// Op emission: the raw op builders, labels and branches, barriers, the
// integer operations with their immediate special cases and logical
// fallbacks, their per-width forms, and the fixed-width, pointer and
// 128-bit forms.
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

bool (*tcg_op_supported_hook)(TCGOpcode op, TCGType type, unsigned flags);

// Whether the back end has OP for TYPE, asked again at every call.
static bool have_op(TCGOpcode op, TCGType type)
{
    if (tcg_op_supported_hook) {
        return tcg_op_supported_hook(op, type, 0);
    }
    return tcg_op_supported(op, type, 0);
}

static TCGTemp *const_of(TCGType type, int64_t c)
{
    if (type == TCG_TYPE_I32) {
        return tcgv_i32_temp(tcg_constant_i32((int32_t)c));
    }
    return tcgv_i64_temp(tcg_constant_i64(c));
}

static void gen1(TCGOpcode opc, TCGType type, TCGTemp *r, TCGTemp *a)
{
    tcg_gen_op2(opc, type, temp_arg(r), temp_arg(a));
}

static void gen2(TCGOpcode opc, TCGType type, TCGTemp *r, TCGTemp *a, TCGTemp *b)
{
    tcg_gen_op3(opc, type, temp_arg(r), temp_arg(a), temp_arg(b));
}

static void gen_mem(TCGOpcode opc, TCGType type, TCGTemp *v, TCGTemp *base, intptr_t ofs)
{
    tcg_gen_op3(opc, type, temp_arg(v), temp_arg(base), (TCGArg)ofs);
}

// ---- Labels, control, barriers ----------------------------------------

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

void tcg_gen_brcondi(TCGType type, TCGCond cond, TCGTemp *a, int64_t c, TCGLabel *l)
{
    if (cond == TCG_COND_ALWAYS) {
        tcg_gen_br(l);
    } else if (cond != TCG_COND_NEVER) {
        tcg_gen_brcond(type, cond, a, const_of(type, c), l);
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

void tcg_gen_plugin_cb(unsigned from)
{
    tcg_gen_op1(INDEX_op_plugin_cb, TCG_TYPE_I32, from);
}

void tcg_gen_plugin_mem_cb(TCGv_i64 addr, unsigned meminfo)
{
    tcg_gen_op2(INDEX_op_plugin_mem_cb, TCG_TYPE_I32, tcgv_i64_arg(addr), meminfo);
}

// ---- Type-generic integer operations ------------------------------------

void tcg_gen_discard(TCGType type, TCGTemp *arg)
{
    tcg_gen_op1(INDEX_op_discard, type, temp_arg(arg));
}

void tcg_gen_mov(TCGType type, TCGTemp *ret, TCGTemp *arg)
{
    if (ret != arg) {
        gen1(INDEX_op_mov, type, ret, arg);
    }
}

void tcg_gen_movi(TCGType type, TCGTemp *ret, int64_t c)
{
    gen1(INDEX_op_mov, type, ret, const_of(type, c));
}

#define MEM_OP(NAME, OPC)                                                                          \
    void tcg_gen_##NAME(TCGType type, TCGTemp *v, TCGTemp *base, intptr_t ofs)                     \
    {                                                                                              \
        gen_mem(INDEX_op_##OPC, type, v, base, ofs);                                               \
    }
MEM_OP(ld, ld)
MEM_OP(ld8u, ld8u)
MEM_OP(ld8s, ld8s)
MEM_OP(ld16u, ld16u)
MEM_OP(ld16s, ld16s)
MEM_OP(st, st)
MEM_OP(st8, st8)
MEM_OP(st16, st16)
#undef MEM_OP

#define BIN_OP(NAME)                                                                               \
    void tcg_gen_##NAME(TCGType type, TCGTemp *ret, TCGTemp *a, TCGTemp *b)                        \
    {                                                                                              \
        gen2(INDEX_op_##NAME, type, ret, a, b);                                                    \
    }
BIN_OP(add)
BIN_OP(sub)
BIN_OP(and)
BIN_OP(or)
BIN_OP(xor)
BIN_OP(mul)
BIN_OP(shl)
BIN_OP(shr)
BIN_OP(sar)
#undef BIN_OP

void tcg_gen_neg(TCGType type, TCGTemp *ret, TCGTemp *arg)
{
    gen1(INDEX_op_neg, type, ret, arg);
}

void tcg_gen_not(TCGType type, TCGTemp *ret, TCGTemp *arg)
{
    if (have_op(INDEX_op_not, type)) {
        gen1(INDEX_op_not, type, ret, arg);
    } else {
        gen2(INDEX_op_xor, type, ret, arg, const_of(type, -1));
    }
}

// a OP NOT b through a temporary holding not(b).
static void gen_with_not_b(TCGOpcode opc, TCGOpcode fallback, TCGType type, TCGTemp *ret,
                           TCGTemp *a, TCGTemp *b)
{
    if (have_op(opc, type)) {
        gen2(opc, type, ret, a, b);
        return;
    }
    TCGTemp *t = tcg_temp_new_internal(type, TEMP_EBB);
    tcg_gen_not(type, t, b);
    gen2(fallback, type, ret, a, t);
    tcg_temp_free_internal(t);
}

// not(a OP b), computed in place in ret.
static void gen_not_of(TCGOpcode opc, TCGOpcode fallback, TCGType type, TCGTemp *ret, TCGTemp *a,
                       TCGTemp *b)
{
    if (have_op(opc, type)) {
        gen2(opc, type, ret, a, b);
        return;
    }
    gen2(fallback, type, ret, a, b);
    tcg_gen_not(type, ret, ret);
}

void tcg_gen_andc(TCGType type, TCGTemp *ret, TCGTemp *a, TCGTemp *b)
{
    gen_with_not_b(INDEX_op_andc, INDEX_op_and, type, ret, a, b);
}

void tcg_gen_orc(TCGType type, TCGTemp *ret, TCGTemp *a, TCGTemp *b)
{
    gen_with_not_b(INDEX_op_orc, INDEX_op_or, type, ret, a, b);
}

void tcg_gen_nand(TCGType type, TCGTemp *ret, TCGTemp *a, TCGTemp *b)
{
    gen_not_of(INDEX_op_nand, INDEX_op_and, type, ret, a, b);
}

void tcg_gen_nor(TCGType type, TCGTemp *ret, TCGTemp *a, TCGTemp *b)
{
    gen_not_of(INDEX_op_nor, INDEX_op_or, type, ret, a, b);
}

void tcg_gen_eqv(TCGType type, TCGTemp *ret, TCGTemp *a, TCGTemp *b)
{
    gen_not_of(INDEX_op_eqv, INDEX_op_xor, type, ret, a, b);
}

// ---- Immediate forms: C is judged as a signed 64-bit value -------------

void tcg_gen_addi(TCGType type, TCGTemp *ret, TCGTemp *a, int64_t c)
{
    if (c == 0) {
        tcg_gen_mov(type, ret, a);
    } else {
        gen2(INDEX_op_add, type, ret, a, const_of(type, c));
    }
}

void tcg_gen_subi(TCGType type, TCGTemp *ret, TCGTemp *a, int64_t c)
{
    // -c in two's complement, without the overflow of INT64_MIN.
    tcg_gen_addi(type, ret, a, (int64_t)(0 - (uint64_t)c));
}

void tcg_gen_subfi(TCGType type, TCGTemp *ret, int64_t c, TCGTemp *a)
{
    if (c == 0) {
        tcg_gen_neg(type, ret, a);
    } else {
        gen2(INDEX_op_sub, type, ret, const_of(type, c), a);
    }
}

void tcg_gen_andi(TCGType type, TCGTemp *ret, TCGTemp *a, int64_t c)
{
    uint64_t u = (uint64_t)c;
    if (c == 0) {
        tcg_gen_movi(type, ret, 0);
        return;
    }
    if (c == -1) {
        tcg_gen_mov(type, ret, a);
        return;
    }
    if ((u & (u + 1)) == 0) {
        unsigned n = 64 - __builtin_clzll(u); // u != 0 here
        if (n == 8 || n == 16 || (n == 32 && type == TCG_TYPE_I64)) {
            tcg_gen_op4(INDEX_op_extract, type, temp_arg(ret), temp_arg(a), 0, n);
            return;
        }
    }
    gen2(INDEX_op_and, type, ret, a, const_of(type, c));
}

void tcg_gen_ori(TCGType type, TCGTemp *ret, TCGTemp *a, int64_t c)
{
    if (c == 0) {
        tcg_gen_mov(type, ret, a);
    } else if (c == -1) {
        tcg_gen_movi(type, ret, -1);
    } else {
        gen2(INDEX_op_or, type, ret, a, const_of(type, c));
    }
}

void tcg_gen_xori(TCGType type, TCGTemp *ret, TCGTemp *a, int64_t c)
{
    if (c == 0) {
        tcg_gen_mov(type, ret, a);
    } else if (c == -1 && have_op(INDEX_op_not, type)) {
        gen1(INDEX_op_not, type, ret, a);
    } else {
        gen2(INDEX_op_xor, type, ret, a, const_of(type, c));
    }
}

static void gen_shifti(TCGOpcode opc, TCGType type, TCGTemp *ret, TCGTemp *a, int64_t c)
{
    if (c == 0) {
        tcg_gen_mov(type, ret, a);
    } else {
        gen2(opc, type, ret, a, const_of(type, c));
    }
}

void tcg_gen_shli(TCGType type, TCGTemp *ret, TCGTemp *a, int64_t c)
{
    gen_shifti(INDEX_op_shl, type, ret, a, c);
}

void tcg_gen_shri(TCGType type, TCGTemp *ret, TCGTemp *a, int64_t c)
{
    gen_shifti(INDEX_op_shr, type, ret, a, c);
}

void tcg_gen_sari(TCGType type, TCGTemp *ret, TCGTemp *a, int64_t c)
{
    gen_shifti(INDEX_op_sar, type, ret, a, c);
}

void tcg_gen_muli(TCGType type, TCGTemp *ret, TCGTemp *a, int64_t c)
{
    uint64_t u = (uint64_t)c;
    if (c == 0) {
        tcg_gen_movi(type, ret, 0);
    } else if ((u & (u - 1)) == 0) {
        tcg_gen_shli(type, ret, a, __builtin_ctzll(u)); // u != 0 here
    } else {
        gen2(INDEX_op_mul, type, ret, a, const_of(type, c));
    }
}

// ---- Per-width forms ------------------------------------------------------

#define TCG_OP_DEF1(W, V, NAME)                                                                    \
    void tcg_gen_##NAME##_##W(V ret, V arg)                                                        \
    {                                                                                              \
        tcg_gen_##NAME(TYPE_##W, tcgv_##W##_temp(ret), tcgv_##W##_temp(arg));                      \
    }
#define TCG_OP_DEF2(W, V, NAME)                                                                    \
    void tcg_gen_##NAME##_##W(V ret, V a, V b)                                                     \
    {                                                                                              \
        tcg_gen_##NAME(TYPE_##W, tcgv_##W##_temp(ret), tcgv_##W##_temp(a), tcgv_##W##_temp(b));    \
    }
#define TCG_OP_DEFI(W, V, IMM, NAME)                                                               \
    void tcg_gen_##NAME##_##W(V ret, V a, IMM c)                                                   \
    {                                                                                              \
        tcg_gen_##NAME(TYPE_##W, tcgv_##W##_temp(ret), tcgv_##W##_temp(a), (int64_t)c);            \
    }
#define TCG_OP_DEF_MEM(W, V, NAME)                                                                 \
    void tcg_gen_##NAME##_##W(V v, TCGv_ptr base, intptr_t ofs)                                    \
    {                                                                                              \
        tcg_gen_##NAME(TYPE_##W, tcgv_##W##_temp(v), tcgv_ptr_temp(base), ofs);                    \
    }
#define TCG_OP_DEF_OWN(W, V, IMM)                                                                  \
    void tcg_gen_discard_##W(V arg)                                                                \
    {                                                                                              \
        tcg_gen_discard(TYPE_##W, tcgv_##W##_temp(arg));                                           \
    }                                                                                              \
    void tcg_gen_movi_##W(V ret, IMM c)                                                            \
    {                                                                                              \
        tcg_gen_movi(TYPE_##W, tcgv_##W##_temp(ret), (int64_t)c);                                  \
    }                                                                                              \
    void tcg_gen_subfi_##W(V ret, IMM c, V arg)                                                    \
    {                                                                                              \
        tcg_gen_subfi(TYPE_##W, tcgv_##W##_temp(ret), (int64_t)c, tcgv_##W##_temp(arg));           \
    }                                                                                              \
    TCG_OP_DEF_MEM(W, V, ld)                                                                       \
    TCG_OP_DEF_MEM(W, V, ld8u)                                                                     \
    TCG_OP_DEF_MEM(W, V, ld8s)                                                                     \
    TCG_OP_DEF_MEM(W, V, ld16u)                                                                    \
    TCG_OP_DEF_MEM(W, V, ld16s)                                                                    \
    TCG_OP_DEF_MEM(W, V, st)                                                                       \
    TCG_OP_DEF_MEM(W, V, st8)                                                                      \
    TCG_OP_DEF_MEM(W, V, st16)                                                                     \
    void tcg_gen_brcond_##W(TCGCond cond, V a, V b, TCGLabel *l)                                   \
    {                                                                                              \
        tcg_gen_brcond(TYPE_##W, cond, tcgv_##W##_temp(a), tcgv_##W##_temp(b), l);                 \
    }                                                                                              \
    void tcg_gen_brcondi_##W(TCGCond cond, V a, IMM c, TCGLabel *l)                                \
    {                                                                                              \
        tcg_gen_brcondi(TYPE_##W, cond, tcgv_##W##_temp(a), (int64_t)c, l);                        \
    }

static constexpr TCGType TYPE_i32 = TCG_TYPE_I32;
static constexpr TCGType TYPE_i64 = TCG_TYPE_I64;

TCG_OP_WIDTH_LIST(i32, TCGv_i32, int32_t, TCG_OP_DEF1, TCG_OP_DEF2, TCG_OP_DEFI)
TCG_OP_WIDTH_LIST(i64, TCGv_i64, int64_t, TCG_OP_DEF1, TCG_OP_DEF2, TCG_OP_DEFI)
TCG_OP_DEF_OWN(i32, TCGv_i32, int32_t)
TCG_OP_DEF_OWN(i64, TCGv_i64, int64_t)

// ---- Fixed-width operations and width conversions ------------------------

void tcg_gen_ld32u_i64(TCGv_i64 ret, TCGv_ptr base, intptr_t ofs)
{
    gen_mem(INDEX_op_ld32u, TCG_TYPE_I64, tcgv_i64_temp(ret), tcgv_ptr_temp(base), ofs);
}

void tcg_gen_ld32s_i64(TCGv_i64 ret, TCGv_ptr base, intptr_t ofs)
{
    gen_mem(INDEX_op_ld32s, TCG_TYPE_I64, tcgv_i64_temp(ret), tcgv_ptr_temp(base), ofs);
}

void tcg_gen_st32_i64(TCGv_i64 arg, TCGv_ptr base, intptr_t ofs)
{
    gen_mem(INDEX_op_st32, TCG_TYPE_I64, tcgv_i64_temp(arg), tcgv_ptr_temp(base), ofs);
}

void tcg_gen_extrl_i64_i32(TCGv_i32 ret, TCGv_i64 arg)
{
    tcg_gen_op2(INDEX_op_extrl_i64_i32, TCG_TYPE_I32, tcgv_i32_arg(ret), tcgv_i64_arg(arg));
}

void tcg_gen_extrh_i64_i32(TCGv_i32 ret, TCGv_i64 arg)
{
    tcg_gen_op2(INDEX_op_extrh_i64_i32, TCG_TYPE_I32, tcgv_i32_arg(ret), tcgv_i64_arg(arg));
}

void tcg_gen_ext_i32_i64(TCGv_i64 ret, TCGv_i32 arg)
{
    tcg_gen_op2(INDEX_op_ext_i32_i64, TCG_TYPE_I64, tcgv_i64_arg(ret), tcgv_i32_arg(arg));
}

void tcg_gen_extu_i32_i64(TCGv_i64 ret, TCGv_i32 arg)
{
    tcg_gen_op2(INDEX_op_extu_i32_i64, TCG_TYPE_I64, tcgv_i64_arg(ret), tcgv_i32_arg(arg));
}

void tcg_gen_extr_i64_i32(TCGv_i32 lo, TCGv_i32 hi, TCGv_i64 arg)
{
    tcg_gen_extrl_i64_i32(lo, arg);
    tcg_gen_extrh_i64_i32(hi, arg);
}

void tcg_gen_concat_i32_i64(TCGv_i64 dest, TCGv_i32 low, TCGv_i32 high)
{
    TCGv_i64 t = tcg_temp_ebb_new_i64();
    tcg_gen_extu_i32_i64(t, high);
    tcg_gen_extu_i32_i64(dest, low);
    tcg_gen_shli_i64(t, t, 32);
    tcg_gen_or_i64(dest, dest, t);
    tcg_temp_free_i64(t);
}

void tcg_gen_extr32_i64(TCGv_i64 lo, TCGv_i64 hi, TCGv_i64 arg)
{
    // hi first: lo may be arg itself.
    if (tcgv_i64_temp(lo) == tcgv_i64_temp(arg)) {
        TCGv_i64 t = tcg_temp_ebb_new_i64();
        tcg_gen_mov_i64(t, arg);
        tcg_gen_andi_i64(lo, t, 0xffffffff);
        tcg_gen_shri_i64(hi, t, 32);
        tcg_temp_free_i64(t);
        return;
    }
    tcg_gen_andi_i64(lo, arg, 0xffffffff);
    tcg_gen_shri_i64(hi, arg, 32);
}

void tcg_gen_concat32_i64(TCGv_i64 ret, TCGv_i64 lo, TCGv_i64 hi)
{
    if (tcg_op_deposit_valid(TCG_TYPE_I64, 32, 32)) {
        tcg_gen_op5(INDEX_op_deposit, TCG_TYPE_I64, tcgv_i64_arg(ret), tcgv_i64_arg(lo),
                    tcgv_i64_arg(hi), 32, 32);
        return;
    }
    // The back end cannot place the high half: shift it there and OR it
    // onto the zero-extended low half.
    TCGv_i64 t = tcg_temp_ebb_new_i64();
    tcg_gen_shli_i64(t, hi, 32);
    tcg_gen_andi_i64(ret, lo, 0xffffffff);
    tcg_gen_or_i64(ret, ret, t);
    tcg_temp_free_i64(t);
}

// ---- Host pointer width -------------------------------------------------

static TCGTemp *pt(TCGv_ptr v)
{
    return tcgv_ptr_temp(v);
}

void tcg_gen_add_ptr(TCGv_ptr ret, TCGv_ptr a, TCGv_ptr b)
{
    tcg_gen_add(TCG_TYPE_PTR, pt(ret), pt(a), pt(b));
}

void tcg_gen_addi_ptr(TCGv_ptr ret, TCGv_ptr a, intptr_t c)
{
    tcg_gen_addi(TCG_TYPE_PTR, pt(ret), pt(a), c);
}

void tcg_gen_brcondi_ptr(TCGCond cond, TCGv_ptr a, intptr_t c, TCGLabel *l)
{
    tcg_gen_brcondi(TCG_TYPE_PTR, cond, pt(a), c, l);
}

void tcg_gen_discard_ptr(TCGv_ptr arg)
{
    tcg_gen_discard(TCG_TYPE_PTR, pt(arg));
}

void tcg_gen_ext_i32_ptr(TCGv_ptr ret, TCGv_i32 arg)
{
    tcg_gen_op2(INDEX_op_ext_i32_i64, TCG_TYPE_I64, tcgv_ptr_arg(ret), tcgv_i32_arg(arg));
}

void tcg_gen_extu_ptr_i64(TCGv_i64 ret, TCGv_ptr arg)
{
    tcg_gen_mov(TCG_TYPE_I64, tcgv_i64_temp(ret), pt(arg));
}

void tcg_gen_trunc_i64_ptr(TCGv_ptr ret, TCGv_i64 arg)
{
    tcg_gen_mov(TCG_TYPE_I64, pt(ret), tcgv_i64_temp(arg));
}

void tcg_gen_mov_ptr(TCGv_ptr ret, TCGv_ptr arg)
{
    tcg_gen_mov(TCG_TYPE_PTR, pt(ret), pt(arg));
}

void tcg_gen_movi_ptr(TCGv_ptr ret, intptr_t c)
{
    tcg_gen_movi(TCG_TYPE_PTR, pt(ret), c);
}

void tcg_gen_ld_ptr(TCGv_ptr ret, TCGv_ptr base, intptr_t ofs)
{
    tcg_gen_ld(TCG_TYPE_PTR, pt(ret), pt(base), ofs);
}

void tcg_gen_st_ptr(TCGv_ptr arg, TCGv_ptr base, intptr_t ofs)
{
    tcg_gen_st(TCG_TYPE_PTR, pt(arg), pt(base), ofs);
}

void tcg_gen_trunc_ptr_i32(TCGv_i32 ret, TCGv_ptr arg)
{
    tcg_gen_op2(INDEX_op_extrl_i64_i32, TCG_TYPE_I32, tcgv_i32_arg(ret), tcgv_ptr_arg(arg));
}

// ---- 128-bit values ---------------------------------------------------------

TCGv_i64 tcg_i128_low(TCGv_i128 v)
{
    return temp_tcgv_i64(tcgv_i128_temp(v));
}

TCGv_i64 tcg_i128_high(TCGv_i128 v)
{
    return temp_tcgv_i64(tcgv_i128_temp(v) + 1);
}

void tcg_gen_mov_i128(TCGv_i128 ret, TCGv_i128 arg)
{
    if (tcgv_i128_temp(ret) != tcgv_i128_temp(arg)) {
        tcg_gen_mov_i64(tcg_i128_low(ret), tcg_i128_low(arg));
        tcg_gen_mov_i64(tcg_i128_high(ret), tcg_i128_high(arg));
    }
}

void tcg_gen_extr_i128_i64(TCGv_i64 lo, TCGv_i64 hi, TCGv_i128 arg)
{
    tcg_gen_mov_i64(lo, tcg_i128_low(arg));
    tcg_gen_mov_i64(hi, tcg_i128_high(arg));
}

void tcg_gen_concat_i64_i128(TCGv_i128 ret, TCGv_i64 lo, TCGv_i64 hi)
{
    tcg_gen_mov_i64(tcg_i128_low(ret), lo);
    tcg_gen_mov_i64(tcg_i128_high(ret), hi);
}

TCGv_i128 tcg_zero_i128(void)
{
    TCGv_i128 r = tcg_temp_new_i128();
    TCGv_i64 zero = tcg_constant_i64(0);
    tcg_gen_mov_i64(tcg_i128_low(r), zero);
    tcg_gen_mov_i64(tcg_i128_high(r), zero);
    return r;
}

void tcg_gen_ld_i128(TCGv_i128 ret, TCGv_ptr base, intptr_t ofs)
{
    tcg_gen_ld_i64(tcg_i128_low(ret), base, ofs);
    tcg_gen_ld_i64(tcg_i128_high(ret), base, ofs + 8);
}

void tcg_gen_st_i128(TCGv_i128 arg, TCGv_ptr base, intptr_t ofs)
{
    tcg_gen_st_i64(tcg_i128_low(arg), base, ofs);
    tcg_gen_st_i64(tcg_i128_high(arg), base, ofs + 8);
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
