// Op emission: the raw op builders, labels and branches, barriers, the
// integer operations with their immediate special cases and logical
// fallbacks, their per-width forms, and the fixed-width, pointer and
// 128-bit forms.
#include "tcg/tcg-op.h"

#include "accel/tcg/tcg-runtime.h"

#include <initializer_list>

// Turns requests for integer, branch, memory and 128-bit operations into ops of TCG's intermediate
// code. Apart from helper calls, each op passes through gen_op; the raw builders and the small gen
// helpers only arrange its operands. The type-generic functions take the width as an argument, and
// where an op is optional they ask have_op first and otherwise build the result from simpler ops,
// temporaries or a helper call. The per-width and pointer forms unwrap their handles and forward.
// Nothing is computed here: ops run in the order they are emitted, which matters wherever a result
// may share a temp with an input.
static TCGOp *gen_op(TCGOpcode opc, TCGType type, std::initializer_list<TCGArg> args)
{
    // The argument count is fixed when the op is created, so the list must hold exactly as many
    // entries as the loop stores. The op is returned because some callers still have to attach
    // something to it: branches register it with their label, and vec_gen sets the element size.
    TCGOp *op = tcg_emit_op(opc, args.size());
    TCGOP_TYPE(op) = type;
    int i = 0;
    for (TCGArg a : args) {
        op->args[i++] = a;
    }
    return op;
}

// Arguments are raw TCGArg words. Callers convert temps with temp_arg and labels with label_arg,
// while offsets, conditions, field positions and flags go in as plain numbers; nothing at this
// level checks which kind an op expects.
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

TCGOp *tcg_gen_op7(TCGOpcode opc, TCGType type, TCGArg a1, TCGArg a2, TCGArg a3, TCGArg a4,
                   TCGArg a5, TCGArg a6, TCGArg a7)
{
    return gen_op(opc, type, {a1, a2, a3, a4, a5, a6, a7});
}

// Null by default. When set, it replaces tcg_op_supported entirely for have_op, so it decides
// which expansions below are chosen. It does not reach the direct calls to tcg_op_deposit_valid
// and tcg_op_imm_match.
bool (*tcg_op_supported_hook)(TCGOpcode op, TCGType type, unsigned flags);

// Whether the back end has OP for TYPE, asked again at every call.
static bool have_op(TCGOpcode op, TCGType type)
{
    if (tcg_op_supported_hook) {
        return tcg_op_supported_hook(op, type, 0);
    }
    return tcg_op_supported(op, type, 0);
}

// For the 32-bit type the value is cut to its low 32 bits, so 0xffffffff and -1 give the same
// constant. The callers here only read the returned temp; none of them writes to it or frees it.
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

// v comes first both for loads, where it is the destination, and for stores, where it is the
// source. The signed offset is stored as an unsigned word, so a negative one wraps and must be
// cast back when it is read.
static void gen_mem(TCGOpcode opc, TCGType type, TCGTemp *v, TCGTemp *base, intptr_t ofs)
{
    tcg_gen_op3(opc, type, temp_arg(v), temp_arg(base), (TCGArg)ofs);
}

// ---- Labels, control, barriers ----------------------------------------

void gen_set_label(TCGLabel *l)
{
    // Marks the label as placed in the op stream. Branches may be emitted before or after this
    // point, since they refer to the label itself and register through add_label_use.
    l->present = true;
    tcg_gen_op1(INDEX_op_set_label, TCG_TYPE_I32, label_arg(l));
}

// The branch op is recorded with the label, so the label knows its users. A branch emitted without
// add_label_use would be missing from that record.
void tcg_gen_br(TCGLabel *l)
{
    add_label_use(l, tcg_gen_op1(INDEX_op_br, TCG_TYPE_I32, label_arg(l)));
}

// The two constant conditions never reach the back end: ALWAYS becomes a plain branch and NEVER
// emits nothing, which also leaves the label without a use from this call.
void tcg_gen_brcond(TCGType type, TCGCond cond, TCGTemp *a, TCGTemp *b, TCGLabel *l)
{
    if (cond == TCG_COND_ALWAYS) {
        tcg_gen_br(l);
    } else if (cond != TCG_COND_NEVER) {
        add_label_use(
            l, tcg_gen_op4(INDEX_op_brcond, type, temp_arg(a), temp_arg(b), cond, label_arg(l)));
    }
}

// Tests the constant conditions before calling const_of, so that no constant is requested for a
// comparison that will not be emitted.
void tcg_gen_brcondi(TCGType type, TCGCond cond, TCGTemp *a, int64_t c, TCGLabel *l)
{
    if (cond == TCG_COND_ALWAYS) {
        tcg_gen_br(l);
    } else if (cond != TCG_COND_NEVER) {
        tcg_gen_brcond(type, cond, a, const_of(type, c), l);
    }
}

// The three words are stored in the op as they stand. They are data attached to the op, not temps,
// so they must not go through temp_arg.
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

// addr is a temp that the op reads at run time, while meminfo is a number fixed at translation
// time.
void tcg_gen_plugin_mem_cb(TCGv_i64 addr, unsigned meminfo)
{
    tcg_gen_op2(INDEX_op_plugin_mem_cb, TCG_TYPE_I32, tcgv_i64_arg(addr), meminfo);
}

// ---- Type-generic integer operations ------------------------------------

void tcg_gen_discard(TCGType type, TCGTemp *arg)
{
    tcg_gen_op1(INDEX_op_discard, type, temp_arg(arg));
}

// A move of a temp onto itself emits nothing. The immediate forms rely on this: adding 0 in place,
// for example, costs no op.
void tcg_gen_mov(TCGType type, TCGTemp *ret, TCGTemp *arg)
{
    if (ret != arg) {
        gen1(INDEX_op_mov, type, ret, arg);
    }
}

// A constant load is a move from a constant temp, so there is no separate op for it.
void tcg_gen_movi(TCGType type, TCGTemp *ret, int64_t c)
{
    gen1(INDEX_op_mov, type, ret, const_of(type, c));
}

// Defines the type-generic loads and stores. NAME is the function suffix and OPC the op suffix;
// each function passes its operands straight to gen_mem with no support check and no fallback.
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

// The fallback flips each bit with an XOR against all ones. It uses gen2 directly rather than
// tcg_gen_xori; either way the result is the same, and neither path calls back into this function.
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
    // not(b) goes into a scratch temp and not into ret, because ret may be a, which the final op
    // still has to read.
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
    // No scratch temp is needed here: the first op has already read a and b when it writes ret,
    // and the inversion then works on ret alone. So ret may be either input.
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

// A result bit is 1 where the inputs agree: for the low four bits, 1100 and 1010 give 1001. The
// fallback gets there by inverting the XOR.
void tcg_gen_eqv(TCGType type, TCGTemp *ret, TCGTemp *a, TCGTemp *b)
{
    gen_not_of(INDEX_op_eqv, INDEX_op_xor, type, ret, a, b);
}

// ---- Immediate forms: C is judged as a signed 64-bit value -------------

void tcg_gen_addi(TCGType type, TCGTemp *ret, TCGTemp *a, int64_t c)
{
    // Only 0 has a shortcut. ret may be a, in which case adding 0 emits no op.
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

// Computes c - a, with the constant on the left. With c equal to 0 this is a negation, so no
// constant operand is needed.
void tcg_gen_subfi(TCGType type, TCGTemp *ret, int64_t c, TCGTemp *a)
{
    if (c == 0) {
        tcg_gen_neg(type, ret, a);
    } else {
        gen2(INDEX_op_sub, type, ret, const_of(type, c), a);
    }
}

// Masks that a cheaper form covers are picked off first: 0 gives a constant, -1 a move, and a run
// of low ones of a suitable length a zero-extending extract. What remains is an AND with a
// constant.
void tcg_gen_andi(TCGType type, TCGTemp *ret, TCGTemp *a, int64_t c)
{
    uint64_t u = (uint64_t)c;
    if (c == 0) {
        tcg_gen_movi(type, ret, 0);
        return;
    }
    // All ones is recognised as the 64-bit value -1. The 32-bit form widens its int32_t argument
    // with sign extension, so a 32-bit 0xffffffff also arrives here as -1.
    if (c == -1) {
        tcg_gen_mov(type, ret, a);
        return;
    }
    // u & (u + 1) is 0 only when the set bits form one run starting at bit 0. For 0xffff, u + 1 is
    // 0x10000, the AND is 0, and n becomes 64 - 48 = 16. For 0xff00 the AND is not 0 and the
    // general case is used.
    if ((u & (u + 1)) == 0) {
        unsigned n = 64 - __builtin_clzll(u); // u != 0 here
        // Length 32 counts only for the 64-bit type, because an extract must leave some bits to
        // clear. Other lengths, such as 12 from 0xfff, fall through to the AND.
        if (n == 8 || n == 16 || (n == 32 && type == TCG_TYPE_I64)) {
            tcg_gen_op4(INDEX_op_extract, type, temp_arg(ret), temp_arg(a), 0, n);
            return;
        }
    }
    gen2(INDEX_op_and, type, ret, a, const_of(type, c));
}

// OR with all ones does not depend on a, so it becomes a constant load, and OR with 0 becomes a
// move.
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
        // The inversion is used only when the back end has it. Otherwise -1 takes the general XOR
        // below, which is just what tcg_gen_not would emit.
        tcg_gen_mov(type, ret, a);
    } else if (c == -1 && have_op(INDEX_op_not, type)) {
        gen1(INDEX_op_not, type, ret, a);
    } else {
        gen2(INDEX_op_xor, type, ret, a, const_of(type, c));
    }
}

// Common body of the three immediate shifts. A count of 0 becomes a move; other counts are passed
// on unchecked, so the caller must keep them in the range 0 to the width minus 1.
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
        // A factor with a single set bit becomes a shift by that bit's position: 8 is a shift by
        // 3, and 1 is a shift by 0, which ends as a move. Zero also satisfies the test u & (u - 1)
        // == 0, so it has to be handled first, or the count of trailing zeros would be undefined.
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
// W is both the suffix of the generated function and the tail of the pasted names TYPE_W and
// tcgv_W_temp. V is the handle type for that width.
#define TCG_OP_DEF2(W, V, NAME)                                                                    \
    void tcg_gen_##NAME##_##W(V ret, V a, V b)                                                     \
    {                                                                                              \
        tcg_gen_##NAME(TYPE_##W, tcgv_##W##_temp(ret), tcgv_##W##_temp(a), tcgv_##W##_temp(b));    \
    }
// The cast to int64_t widens the immediate from its own type. With int32_t that is a sign
// extension, which the generic forms depend on when they compare c with -1.
#define TCG_OP_DEFI(W, V, IMM, NAME)                                                               \
    void tcg_gen_##NAME##_##W(V ret, V a, IMM c)                                                   \
    {                                                                                              \
        tcg_gen_##NAME(TYPE_##W, tcgv_##W##_temp(ret), tcgv_##W##_temp(a), (int64_t)c);            \
    }
// The base is a host pointer whatever the width of v, so only v is unwrapped by width.
#define TCG_OP_DEF_MEM(W, V, NAME)                                                                 \
    void tcg_gen_##NAME##_##W(V v, TCGv_ptr base, intptr_t ofs)                                    \
    {                                                                                              \
        tcg_gen_##NAME(TYPE_##W, tcgv_##W##_temp(v), tcgv_ptr_temp(base), ofs);                    \
    }
// Gathers the per-width forms whose signatures do not fit the three macros above: a single
// operand, a constant before the temp, a memory operand, or a label.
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

// These two names are lower case at the end because the macros build them by pasting the width
// suffix i32 or i64 onto TYPE_.
static constexpr TCGType TYPE_i32 = TCG_TYPE_I32;
static constexpr TCGType TYPE_i64 = TCG_TYPE_I64;

// The list macro is given the three definers and applies them for one width. A new operation of
// one of these shapes therefore needs a type-generic function with the matching name for the
// pasted call to resolve.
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

// Takes the low 32 bits of a 64-bit temp. The op is typed by its 32-bit result although its input
// is 64 bits wide, and the extensions below are typed by their 64-bit result in the same way.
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

// Both halves can be written in either order, because the 32-bit results and the 64-bit source are
// of different types.
void tcg_gen_extr_i64_i32(TCGv_i32 lo, TCGv_i32 hi, TCGv_i64 arg)
{
    tcg_gen_extrl_i64_i32(lo, arg);
    tcg_gen_extrh_i64_i32(hi, arg);
}

// Both halves are zero-extended, so the upper bits of dest and the lower bits of the shifted t are
// zero and the OR merges them without overlap: low 0x2 and high 0x1 give 0x100000002.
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
        // With lo equal to arg, masking into lo would destroy the high half before it is read. The
        // copy in t keeps the whole source for both steps.
        TCGv_i64 t = tcg_temp_ebb_new_i64();
        tcg_gen_mov_i64(t, arg);
        tcg_gen_andi_i64(lo, t, 0xffffffff);
        tcg_gen_shri_i64(hi, t, 32);
        tcg_temp_free_i64(t);
        return;
    }
    // Here lo is a different temp from arg, so arg is still whole for the shift. hi may be arg,
    // since it is written last.
    tcg_gen_andi_i64(lo, arg, 0xffffffff);
    tcg_gen_shri_i64(hi, arg, 32);
}

void tcg_gen_concat32_i64(TCGv_i64 ret, TCGv_i64 lo, TCGv_i64 hi)
{
    // The deposit keeps bits 0 to 31 of lo and puts the low 32 bits of hi above them, which makes
    // any upper bits of lo irrelevant.
    if (tcg_op_deposit_valid(TCG_TYPE_I64, 32, 32)) {
        tcg_gen_op5(INDEX_op_deposit, TCG_TYPE_I64, tcgv_i64_arg(ret), tcgv_i64_arg(lo),
                    tcgv_i64_arg(hi), 32, 32);
        return;
    }
    // The back end cannot place the high half: shift it there and OR it
    // onto the zero-extended low half.
    TCGv_i64 t = tcg_temp_ebb_new_i64();
    // hi is read into t before ret is written, so ret may be hi. The mask on the next line is
    // needed because the upper half of lo may hold other bits that the OR would let through.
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

// The pointer handle is used directly as a 64-bit operand, so this and the other conversions
// between pointers and integers here are written for 64-bit host pointers.
void tcg_gen_ext_i32_ptr(TCGv_ptr ret, TCGv_i32 arg)
{
    tcg_gen_op2(INDEX_op_ext_i32_i64, TCG_TYPE_I64, tcgv_ptr_arg(ret), tcgv_i32_arg(arg));
}

// A pointer already has the width of the result, so the conversion is a move, and it disappears
// when both handles name the same temp.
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
    // A 128-bit value occupies two neighbouring 64-bit temps, the low half first. The handle
    // returned is the half itself and not a copy, so a write through it changes v.
    return temp_tcgv_i64(tcgv_i128_temp(v));
}

TCGv_i64 tcg_i128_high(TCGv_i128 v)
{
    // The high half is the temp right after the low one. This holds only while the two are
    // allocated side by side.
    return temp_tcgv_i64(tcgv_i128_temp(v) + 1);
}

void tcg_gen_mov_i128(TCGv_i128 ret, TCGv_i128 arg)
{
    // Comparing the first temps is enough, since the second is always at the next position.
    if (tcgv_i128_temp(ret) != tcgv_i128_temp(arg)) {
        tcg_gen_mov_i64(tcg_i128_low(ret), tcg_i128_low(arg));
        tcg_gen_mov_i64(tcg_i128_high(ret), tcg_i128_high(arg));
    }
}

void tcg_gen_extr_i128_i64(TCGv_i64 lo, TCGv_i64 hi, TCGv_i128 arg)
{
    // The low half is moved first, so lo must not be the high half of arg; it would be overwritten
    // before the second move reads it.
    tcg_gen_mov_i64(lo, tcg_i128_low(arg));
    tcg_gen_mov_i64(hi, tcg_i128_high(arg));
}

void tcg_gen_concat_i64_i128(TCGv_i128 ret, TCGv_i64 lo, TCGv_i64 hi)
{
    // The low half of ret is written before hi is read, so hi must not be that low half.
    tcg_gen_mov_i64(tcg_i128_low(ret), lo);
    tcg_gen_mov_i64(tcg_i128_high(ret), hi);
}

// Returns a fresh temp that the caller may modify. The shared constant 0 is copied into both
// halves rather than handed out.
TCGv_i128 tcg_zero_i128(void)
{
    TCGv_i128 r = tcg_temp_new_i128();
    TCGv_i64 zero = tcg_constant_i64(0);
    tcg_gen_mov_i64(tcg_i128_low(r), zero);
    tcg_gen_mov_i64(tcg_i128_high(r), zero);
    return r;
}

// The low half is at the lower address, eight bytes before the high half, which is the
// little-endian layout. The store below uses the same order, so the two must change together. They
// are two separate 64-bit accesses.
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
    // The element size is kept in a field of the op rather than among its arguments, so it is set
    // after gen_op has filled in the rest.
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

// ---- Integer expansions: conditions, fields, counts, double-width and
// carry arithmetic, division, rotates, minimum and maximum, lea --------------

static unsigned width_of(TCGType type)
{
    return type == TCG_TYPE_I32 ? 32 : 64;
}

// Scratch temps here have the TEMP_EBB kind, which lives only within an extended basic block. The
// expansions in this part emit no label between taking such a temp and freeing it; one that did
// would need another kind.
static TCGTemp *new_temp(TCGType type)
{
    return tcg_temp_new_internal(type, TEMP_EBB);
}

static void free_temp(TCGTemp *t)
{
    tcg_temp_free_internal(t);
}

// The condition follows the operands as a plain number, the same order that brcond uses.
static void gen_cond(TCGOpcode opc, TCGType type, TCGCond cond, TCGTemp *r, TCGTemp *a, TCGTemp *b)
{
    tcg_gen_op4(opc, type, temp_arg(r), temp_arg(a), temp_arg(b), cond);
}

// Gives 1 or 0. The constant conditions become constant loads and do not read a or b.
void tcg_gen_setcond(TCGType type, TCGCond cond, TCGTemp *ret, TCGTemp *a, TCGTemp *b)
{
    if (cond == TCG_COND_ALWAYS) {
        tcg_gen_movi(type, ret, 1);
    } else if (cond == TCG_COND_NEVER) {
        tcg_gen_movi(type, ret, 0);
    } else {
        gen_cond(INDEX_op_setcond, type, cond, ret, a, b);
    }
}

void tcg_gen_setcondi(TCGType type, TCGCond cond, TCGTemp *ret, TCGTemp *a, int64_t c)
{
    tcg_gen_setcond(type, cond, ret, a, const_of(type, c));
}

// Like setcond, but true is -1, all bits set, so that the result can serve directly as a mask.
void tcg_gen_negsetcond(TCGType type, TCGCond cond, TCGTemp *ret, TCGTemp *a, TCGTemp *b)
{
    if (cond == TCG_COND_ALWAYS) {
        tcg_gen_movi(type, ret, -1);
    } else if (cond == TCG_COND_NEVER) {
        tcg_gen_movi(type, ret, 0);
    } else {
        gen_cond(INDEX_op_negsetcond, type, cond, ret, a, b);
    }
}

void tcg_gen_negsetcondi(TCGType type, TCGCond cond, TCGTemp *ret, TCGTemp *a, int64_t c)
{
    tcg_gen_negsetcond(type, cond, ret, a, const_of(type, c));
}

// Gives v1 when the condition holds between c1 and c2, else v2. A constant condition reduces this
// to one move, and ret may be any of the inputs because they are all read by the single op.
void tcg_gen_movcond(TCGType type, TCGCond cond, TCGTemp *ret, TCGTemp *c1, TCGTemp *c2,
                     TCGTemp *v1, TCGTemp *v2)
{
    if (cond == TCG_COND_ALWAYS) {
        tcg_gen_mov(type, ret, v1);
    } else if (cond == TCG_COND_NEVER) {
        tcg_gen_mov(type, ret, v2);
    } else {
        tcg_gen_op6(INDEX_op_movcond, type, temp_arg(ret), temp_arg(c1), temp_arg(c2), temp_arg(v1),
                    temp_arg(v2), cond);
    }
}

// The field shapes the x86-64 back end encodes as one extract or sextract.
static bool extract_encodable(TCGType type, unsigned ofs, unsigned len)
{
    if (ofs == 0 && (len == 8 || len == 16)) {
        return true;
    }
    if (ofs == 8 && len == 8) {
        return true;
    }
    // In the 64-bit case a field that ends at bit 32 is reachable because a 32-bit move or shift
    // clears the upper half: offset 5 with length 27 is a 32-bit right shift by 5.
    return type == TCG_TYPE_I64 && ofs + len == 32;
}

// Narrower than the unsigned list. For 64 bits only the fields at offset 0 with length 8, 16 or 32
// qualify, and the field at bits 8 to 15 qualifies only for the 32-bit type.
static bool sextract_encodable(TCGType type, unsigned ofs, unsigned len)
{
    if (ofs == 0 && (len == 8 || len == 16)) {
        return true;
    }
    if (type == TCG_TYPE_I64) {
        return ofs == 0 && len == 32;
    }
    return ofs == 8 && len == 8;
}

static void gen_field(TCGOpcode opc, TCGType type, TCGTemp *ret, TCGTemp *arg, unsigned ofs,
                      unsigned len)
{
    tcg_gen_op4(opc, type, temp_arg(ret), temp_arg(arg), ofs, len);
}

// Tries the shapes from cheapest to most general, one op first and then pairs. The field must have
// a length of at least 1 and must lie within the width. The two-op forms read arg only in their
// first step and then work in ret, so ret may be arg.
void tcg_gen_extract(TCGType type, TCGTemp *ret, TCGTemp *arg, unsigned ofs, unsigned len)
{
    unsigned W = width_of(type);
    // A field that reaches the top bit needs no mask, since the logical shift brings in zeros. The
    // whole register, with offset 0, ends here too and becomes a move.
    if (ofs + len == W) {
        tcg_gen_shri(type, ret, arg, ofs);
    } else if (extract_encodable(type, ofs, len)) {
        gen_field(INDEX_op_extract, type, ret, arg, ofs, len);
    } else if (extract_encodable(type, 0, ofs + len)) {
        // Cuts at the field's upper end, then drops the bits under it: offset 4 with length 4 is
        // an 8-bit extract followed by a shift by 4.
        gen_field(INDEX_op_extract, type, ret, arg, 0, ofs + len);
        tcg_gen_shri(type, ret, ret, ofs);
    } else if (extract_encodable(type, 0, len)) {
        tcg_gen_shri(type, ret, arg, ofs);
        gen_field(INDEX_op_extract, type, ret, ret, 0, len);
    } else if (tcg_op_imm_match(INDEX_op_and, type, (int64_t)((1ull << len) - 1))) {
        tcg_gen_shri(type, ret, arg, ofs);
        gen2(INDEX_op_and, type, ret, ret, const_of(type, (int64_t)((1ull << len) - 1)));
    } else {
        // Moves the field to the top, which pushes out the bits above it, and then back down. For
        // 32 bits, offset 3 and length 10, that is left by 19 and right by 22.
        tcg_gen_shli(type, ret, arg, W - len - ofs);
        gen2(INDEX_op_shr, type, ret, ret, const_of(type, W - len));
    }
}

// Follows the same plan as tcg_gen_extract, with an arithmetic shift wherever the last step has to
// copy the sign bit down. There is no mask form, because an AND cannot extend a sign.
void tcg_gen_sextract(TCGType type, TCGTemp *ret, TCGTemp *arg, unsigned ofs, unsigned len)
{
    unsigned W = width_of(type);
    if (ofs + len == W) {
        tcg_gen_sari(type, ret, arg, ofs);
    } else if (sextract_encodable(type, ofs, len)) {
        gen_field(INDEX_op_sextract, type, ret, arg, ofs, len);
    } else if (sextract_encodable(type, 0, ofs + len)) {
        gen_field(INDEX_op_sextract, type, ret, arg, 0, ofs + len);
        tcg_gen_sari(type, ret, ret, ofs);
    } else if (sextract_encodable(type, 0, len)) {
        // A logical shift is enough here, since the sextract that follows takes the sign from the
        // field's own top bit and replaces all bits above it.
        tcg_gen_shri(type, ret, arg, ofs);
        gen_field(INDEX_op_sextract, type, ret, ret, 0, len);
    } else {
        tcg_gen_shli(type, ret, arg, W - len - ofs);
        gen2(INDEX_op_sar, type, ret, ret, const_of(type, W - len));
    }
}

void tcg_gen_ext8u(TCGType type, TCGTemp *ret, TCGTemp *arg)
{
    tcg_gen_extract(type, ret, arg, 0, 8);
}
void tcg_gen_ext16u(TCGType type, TCGTemp *ret, TCGTemp *arg)
{
    tcg_gen_extract(type, ret, arg, 0, 16);
}
void tcg_gen_ext8s(TCGType type, TCGTemp *ret, TCGTemp *arg)
{
    tcg_gen_sextract(type, ret, arg, 0, 8);
}
void tcg_gen_ext16s(TCGType type, TCGTemp *ret, TCGTemp *arg)
{
    tcg_gen_sextract(type, ret, arg, 0, 16);
}

void tcg_gen_ext(TCGType type, TCGTemp *ret, TCGTemp *arg, MemOp mop)
{
    // The size bits hold the base-2 logarithm of the byte count, so 0, 1 and 2 give lengths of 8,
    // 16 and 32. A length that fills the type leaves nothing to extend and becomes a move, signed
    // or not.
    unsigned len = 8u << (mop & MO_SIZE);
    if (len >= width_of(type)) {
        tcg_gen_mov(type, ret, arg);
    } else if (mop & MO_SIGN) {
        tcg_gen_sextract(type, ret, arg, 0, len);
    } else {
        tcg_gen_extract(type, ret, arg, 0, len);
    }
}

void tcg_gen_deposit(TCGType type, TCGTemp *ret, TCGTemp *base, TCGTemp *field, unsigned ofs,
                     unsigned len)
{
    // A field as wide as the type replaces all of base, so base is not read. Other fields are
    // emitted as one deposit with no support check.
    if (len == width_of(type)) {
        tcg_gen_mov(type, ret, field);
        return;
    }
    tcg_gen_op5(INDEX_op_deposit, type, temp_arg(ret), temp_arg(base), temp_arg(field), ofs, len);
}

// Places the low len bits of arg at ofs with zeros elsewhere. At the top of the register a left
// shift drops the excess bits by itself, and at offset 0 it is a plain zero extension. In between,
// the field is deposited into a constant 0.
void tcg_gen_deposit_z(TCGType type, TCGTemp *ret, TCGTemp *arg, unsigned ofs, unsigned len)
{
    if (ofs + len == width_of(type)) {
        tcg_gen_shli(type, ret, arg, ofs);
    } else if (ofs == 0) {
        tcg_gen_extract(type, ret, arg, 0, len);
    } else {
        tcg_gen_op5(INDEX_op_deposit, type, temp_arg(ret), temp_arg(const_of(type, 0)),
                    temp_arg(arg), ofs, len);
    }
}

void tcg_gen_rotri(TCGType type, TCGTemp *ret, TCGTemp *arg, unsigned c);

// Takes one register's width of bits, starting at bit ofs, from the double-width value with hi
// above lo. For 32 bits, lo 0x11223344, hi 0xaabbccdd and ofs 8 give 0xdd112233. The offset may
// equal the width, which selects hi whole, and equal inputs make it a rotate.
void tcg_gen_extract2(TCGType type, TCGTemp *ret, TCGTemp *lo, TCGTemp *hi, unsigned ofs)
{
    if (ofs == 0) {
        tcg_gen_mov(type, ret, lo);
    } else if (ofs == width_of(type)) {
        tcg_gen_mov(type, ret, hi);
    } else if (lo == hi) {
        tcg_gen_rotri(type, ret, lo, ofs);
    } else {
        tcg_gen_op4(INDEX_op_extract2, type, temp_arg(ret), temp_arg(lo), temp_arg(hi), ofs);
    }
}

// ---- Counts ----

void tcg_gen_clz(TCGType type, TCGTemp *ret, TCGTemp *a, TCGTemp *zero)
{
    if (have_op(INDEX_op_clz, type)) {
        gen2(INDEX_op_clz, type, ret, a, zero);
        return;
    }
    // The 64-bit helper count is used when the type is already 64 bits or when a 64-bit op could
    // not help either. Only a 32-bit request with a 64-bit op continues below.
    if (type == TCG_TYPE_I64 || !have_op(INDEX_op_clz, TCG_TYPE_I64)) {
        TCGHelperInfo *h = type == TCG_TYPE_I64 ? &helper_info_clz_i64 : &helper_info_clz_i32;
        tcg_gen_call2(h->func, h, ret, a, zero);
        return;
    }
    // Through 64 bits: a zero source gives zero + 32 - 32.
    TCGTemp *t1 = new_temp(TCG_TYPE_I64), *t2 = new_temp(TCG_TYPE_I64);
    // Zero extension puts 32 extra zeros above the value, so the 64-bit count is 32 too high: for
    // 1 it is 63, and 63 - 32 gives 31. The replacement for a zero source is raised by 32
    // beforehand so that the same subtraction restores it.
    tcg_gen_op2(INDEX_op_extu_i32_i64, TCG_TYPE_I64, temp_arg(t1), temp_arg(a));
    tcg_gen_op2(INDEX_op_extu_i32_i64, TCG_TYPE_I64, temp_arg(t2), temp_arg(zero));
    tcg_gen_addi(TCG_TYPE_I64, t2, t2, 32);
    gen2(INDEX_op_clz, TCG_TYPE_I64, t1, t1, t2);
    tcg_gen_op2(INDEX_op_extrl_i64_i32, TCG_TYPE_I32, temp_arg(ret), temp_arg(t1));
    tcg_gen_subi(TCG_TYPE_I32, ret, ret, 32);
    free_temp(t1);
    free_temp(t2);
}

void tcg_gen_clzi(TCGType type, TCGTemp *ret, TCGTemp *a, uint64_t zero)
{
    tcg_gen_clz(type, ret, a, const_of(type, (int64_t)zero));
}

void tcg_gen_ctz(TCGType type, TCGTemp *ret, TCGTemp *a, TCGTemp *zero)
{
    unsigned W = width_of(type);
    if (have_op(INDEX_op_ctz, type)) {
        gen2(INDEX_op_ctz, type, ret, a, zero);
        return;
    }
    // Reached without a direct op. If neither of the two building blocks exists at this width, a
    // 32-bit request may still use the 64-bit ones; otherwise the helper is called.
    if (!have_op(INDEX_op_ctpop, type) && !have_op(INDEX_op_clz, type)) {
        if (type == TCG_TYPE_I64 ||
            !(have_op(INDEX_op_ctz, TCG_TYPE_I64) || have_op(INDEX_op_clz, TCG_TYPE_I64) ||
              have_op(INDEX_op_ctpop, TCG_TYPE_I64))) {
            TCGHelperInfo *h = type == TCG_TYPE_I64 ? &helper_info_ctz_i64 : &helper_info_ctz_i32;
            tcg_gen_call2(h->func, h, ret, a, zero);
            return;
        }
        // Through the 64-bit rule on the zero-extended values.
        TCGTemp *t1 = new_temp(TCG_TYPE_I64), *t2 = new_temp(TCG_TYPE_I64);
        tcg_gen_op2(INDEX_op_extu_i32_i64, TCG_TYPE_I64, temp_arg(t1), temp_arg(a));
        tcg_gen_op2(INDEX_op_extu_i32_i64, TCG_TYPE_I64, temp_arg(t2), temp_arg(zero));
        // The nested call is 64 bits wide and at least one of its ops exists, so it does not come
        // back through this branch. No adjustment is needed, because zeros added on top do not
        // change the count from the bottom.
        tcg_gen_ctz(TCG_TYPE_I64, t1, t1, t2);
        tcg_gen_op2(INDEX_op_extrl_i64_i32, TCG_TYPE_I32, temp_arg(ret), temp_arg(t1));
        free_temp(t1);
        free_temp(t2);
        return;
    }
    TCGTemp *t = new_temp(type);
    if (have_op(INDEX_op_ctpop, type)) {
        // The bits below the lowest set bit, counted.
        tcg_gen_addi(type, t, a, -1);
        tcg_gen_andc(type, t, t, a);
        // When the value wanted for a zero source is that same width, the count is already right
        // and the conditional move can be left out.
        if (zero->kind == TEMP_CONST && zero->val == (int64_t)W) {
            gen1(INDEX_op_ctpop, type, ret, t);
            free_temp(t);
            return;
        }
        gen1(INDEX_op_ctpop, type, t, t);
    } else {
        // The lowest set bit alone, then its position from the top.
        gen1(INDEX_op_neg, type, t, a);
        gen2(INDEX_op_and, type, t, t, a);
        tcg_gen_clzi(type, t, t, W);
        tcg_gen_xori(type, t, t, W - 1);
    }
    // Replaces the result for a zero source, where the bit arithmetic does not give the caller's
    // value. a and zero must still be intact here, which is why the work is done in t and not in
    // ret.
    tcg_gen_movcond(type, TCG_COND_EQ, ret, a, const_of(type, 0), zero, t);
    free_temp(t);
}

void tcg_gen_ctzi(TCGType type, TCGTemp *ret, TCGTemp *a, uint64_t zero)
{
    tcg_gen_ctz(type, ret, a, const_of(type, (int64_t)zero));
}

void tcg_gen_ctpop(TCGType type, TCGTemp *ret, TCGTemp *a)
{
    if (have_op(INDEX_op_ctpop, type)) {
        gen1(INDEX_op_ctpop, type, ret, a);
    } else if (type == TCG_TYPE_I32 && have_op(INDEX_op_ctpop, TCG_TYPE_I64)) {
        TCGTemp *t = new_temp(TCG_TYPE_I64);
        tcg_gen_op2(INDEX_op_extu_i32_i64, TCG_TYPE_I64, temp_arg(t), temp_arg(a));
        gen1(INDEX_op_ctpop, TCG_TYPE_I64, t, t);
        tcg_gen_op2(INDEX_op_extrl_i64_i32, TCG_TYPE_I32, temp_arg(ret), temp_arg(t));
        free_temp(t);
    } else {
        TCGHelperInfo *h = type == TCG_TYPE_I64 ? &helper_info_ctpop_i64 : &helper_info_ctpop_i32;
        tcg_gen_call1(h->func, h, ret, a);
    }
}

// Counts the bits below the sign bit that repeat it. XOR with the spread sign turns those copies
// into leading zeros, and 1 is taken off for the sign bit itself. In 32 bits, 0 and -1 both give
// 32 - 1 = 31, and 1 gives 31 - 1 = 30.
void tcg_gen_clrsb(TCGType type, TCGTemp *ret, TCGTemp *a)
{
    unsigned W = width_of(type);
    // Tests the 64-bit op even for a 32-bit request, because tcg_gen_clzi can run a 32-bit count
    // through it.
    if (!have_op(INDEX_op_clz, TCG_TYPE_I64)) {
        TCGHelperInfo *h = type == TCG_TYPE_I64 ? &helper_info_clrsb_i64 : &helper_info_clrsb_i32;
        tcg_gen_call1(h->func, h, ret, a);
        return;
    }
    TCGTemp *t = new_temp(type);
    tcg_gen_sari(type, t, a, W - 1);
    gen2(INDEX_op_xor, type, t, t, a);
    tcg_gen_clzi(type, t, t, W);
    tcg_gen_subi(type, ret, t, 1);
    free_temp(t);
}

// ---- Double-width and carry arithmetic ----

// low = a * b; high from HIGH_OP (an op, or with HELPER a call); the low half
// goes through a temporary so that it may be an input of the high half.
static void gen_mul_and_high(TCGType type, TCGTemp *rl, TCGTemp *rh, TCGTemp *a, TCGTemp *b,
                             TCGOpcode high_op, TCGHelperInfo *helper)
{
    TCGTemp *t = new_temp(type);
    gen2(INDEX_op_mul, type, t, a, b);
    // A helper takes precedence, and high_op is then not used. a and b must both survive until
    // this second multiplication, so the low half stays in t until the end.
    if (helper) {
        tcg_gen_call2(helper->func, helper, rh, a, b);
    } else {
        gen2(high_op, type, rh, a, b);
    }
    tcg_gen_mov(type, rl, t);
    free_temp(t);
}

// The 32-bit halves of the 64-bit product of the operands, each sign- or
// zero-extended.
static void gen_mul2_through_64_ext(bool sign_a, bool sign_b, TCGTemp *rl, TCGTemp *rh, TCGTemp *a,
                                    TCGTemp *b)
{
    TCGTemp *t0 = new_temp(TCG_TYPE_I64), *t1 = new_temp(TCG_TYPE_I64);
    // Each factor is widened by its own signedness, which lets the same code serve the mixed
    // product. Unsigned 0xffffffff times 2 is 0x1fffffffe, giving 0xfffffffe as the low half and 1
    // as the high half.
    tcg_gen_op2(sign_a ? INDEX_op_ext_i32_i64 : INDEX_op_extu_i32_i64, TCG_TYPE_I64, temp_arg(t0),
                temp_arg(a));
    tcg_gen_op2(sign_b ? INDEX_op_ext_i32_i64 : INDEX_op_extu_i32_i64, TCG_TYPE_I64, temp_arg(t1),
                temp_arg(b));
    gen2(INDEX_op_mul, TCG_TYPE_I64, t0, t0, t1);
    tcg_gen_op2(INDEX_op_extrl_i64_i32, TCG_TYPE_I32, temp_arg(rl), temp_arg(t0));
    tcg_gen_op2(INDEX_op_extrh_i64_i32, TCG_TYPE_I32, temp_arg(rh), temp_arg(t0));
    free_temp(t0);
    free_temp(t1);
}

static void gen_mul2_through_64(bool sign, TCGTemp *rl, TCGTemp *rh, TCGTemp *a, TCGTemp *b)
{
    gen_mul2_through_64_ext(sign, sign, rl, rh, a, b);
}

// Prefers one op for both halves, then a separate high-half op. Without either, 64 bits needs the
// helper for the high half, while 32 bits can take both halves from one 64-bit multiplication.
void tcg_gen_mulu2(TCGType type, TCGTemp *rl, TCGTemp *rh, TCGTemp *a, TCGTemp *b)
{
    if (have_op(INDEX_op_mulu2, type)) {
        tcg_gen_op4(INDEX_op_mulu2, type, temp_arg(rl), temp_arg(rh), temp_arg(a), temp_arg(b));
    } else if (have_op(INDEX_op_muluh, type)) {
        gen_mul_and_high(type, rl, rh, a, b, INDEX_op_muluh, nullptr);
    } else if (type == TCG_TYPE_I64) {
        gen_mul_and_high(type, rl, rh, a, b, INDEX_op_muluh, &helper_info_muluh_i64);
    } else {
        gen_mul2_through_64(false, rl, rh, a, b);
    }
}

void tcg_gen_muls2(TCGType type, TCGTemp *rl, TCGTemp *rh, TCGTemp *a, TCGTemp *b)
{
    if (have_op(INDEX_op_muls2, type)) {
        tcg_gen_op4(INDEX_op_muls2, type, temp_arg(rl), temp_arg(rh), temp_arg(a), temp_arg(b));
        return;
    }
    if (have_op(INDEX_op_mulsh, type)) {
        gen_mul_and_high(type, rl, rh, a, b, INDEX_op_mulsh, nullptr);
        return;
    }
    if (type == TCG_TYPE_I32) {
        gen_mul2_through_64(true, rl, rh, a, b);
        return;
    }
    // Only the 64-bit type gets this far, hence the literal shift counts of 63 below. This check
    // ensures that the unsigned product has an op, since otherwise the signed helper is the
    // shorter route.
    if (!have_op(INDEX_op_mulu2, type) && !have_op(INDEX_op_muluh, type)) {
        gen_mul_and_high(type, rl, rh, a, b, INDEX_op_mulsh, &helper_info_mulsh_i64);
        return;
    }
    // The unsigned product, corrected for the negative factors.
    TCGTemp *t0 = new_temp(type), *t1 = new_temp(type), *t2 = new_temp(type), *t3 = new_temp(type);
    // Read as unsigned, a negative a is too large by 2^64, which adds b to the high half, and
    // likewise for b. Each spread sign masks the other factor so that it is subtracted only when
    // needed. For a = -1 and b = 2 the unsigned high half is 1, and 1 - 2 gives -1.
    tcg_gen_mulu2(type, t0, t1, a, b);
    tcg_gen_sari(type, t2, a, 63);
    gen2(INDEX_op_and, type, t2, t2, b);
    tcg_gen_sari(type, t3, b, 63);
    gen2(INDEX_op_and, type, t3, t3, a);
    gen2(INDEX_op_sub, type, t1, t1, t2);
    gen2(INDEX_op_sub, type, rh, t1, t3);
    tcg_gen_mov(type, rl, t0);
    free_temp(t0);
    free_temp(t1);
    free_temp(t2);
    free_temp(t3);
}

// Double-width add (ADD) or subtract: a carry chain where the back end has
// one, else the carry or borrow as a compare.  The low half is built in a
// temporary, so it may be any input.
static void gen_addsub2(bool add, TCGType type, TCGTemp *rl, TCGTemp *rh, TCGTemp *al, TCGTemp *ah,
                        TCGTemp *bl, TCGTemp *bh)
{
    TCGOpcode plain = add ? INDEX_op_add : INDEX_op_sub;
    TCGTemp *t = new_temp(type);
    // Support for the op that consumes the carry stands for the whole chain, so the op that
    // produces it is not tested separately. The two ops must stay adjacent, since the carry passes
    // between them outside their operands.
    if (have_op(add ? INDEX_op_addci : INDEX_op_subbi, type)) {
        gen2(add ? INDEX_op_addco : INDEX_op_subbo, type, t, al, bl);
        gen2(add ? INDEX_op_addci : INDEX_op_subbi, type, rh, ah, bh);
    } else {
        TCGTemp *c = new_temp(type);
        // The carry is saved before the high half is written, because rh may be al or bl. For
        // addition, all ones plus 1 gives t = 0, which is below al, so c is 1. For subtraction, 0
        // - 1 has al below bl, so c is again 1.
        gen2(plain, type, t, al, bl);
        // A carry when the sum wrapped below al; a borrow when al < bl.
        tcg_gen_setcond(type, TCG_COND_LTU, c, add ? t : al, add ? al : bl);
        gen2(plain, type, rh, ah, bh);
        gen2(plain, type, rh, rh, c);
        free_temp(c);
    }
    // rl is written last, so it may be ah or bh, which the high half has just read.
    tcg_gen_mov(type, rl, t);
    free_temp(t);
}

void tcg_gen_add2(TCGType type, TCGTemp *rl, TCGTemp *rh, TCGTemp *al, TCGTemp *ah, TCGTemp *bl,
                  TCGTemp *bh)
{
    gen_addsub2(true, type, rl, rh, al, ah, bl, bh);
}

void tcg_gen_sub2(TCGType type, TCGTemp *rl, TCGTemp *rh, TCGTemp *al, TCGTemp *ah, TCGTemp *bl,
                  TCGTemp *bh)
{
    gen_addsub2(false, type, rl, rh, al, ah, bl, bh);
}

// Adds a, b and a carry-in, and returns the carry as a value in co. r is written before co, so the
// two must be different temps.
void tcg_gen_addcio(TCGType type, TCGTemp *r, TCGTemp *co, TCGTemp *a, TCGTemp *b, TCGTemp *ci)
{
    if (have_op(INDEX_op_addci, type)) {
        TCGTemp *t = new_temp(type), *z = const_of(type, 0);
        // The carry is set exactly when the carry-in is not 0.
        gen2(INDEX_op_addco, type, t, ci, const_of(type, -1));
        // Consumes the carry made above and produces a new one, and the following addition of two
        // zeros turns that into 0 or 1 in co. An op that touched the carry between these three
        // would break the result.
        gen2(INDEX_op_addcio, type, r, a, b);
        gen2(INDEX_op_addci, type, co, z, z);
        free_temp(t);
        return;
    }
    TCGTemp *t = new_temp(type), *c1 = new_temp(type);
    // The carry can come from a + b or from adding the carry-in, and at most one of the two wraps,
    // so an OR combines them. All ones plus 1 wraps in the first step; all ones plus 0 with a
    // carry-in of 1 wraps in the second. This path adds ci as it stands, so it has to be 0 or 1.
    gen2(INDEX_op_add, type, t, a, b);
    tcg_gen_setcond(type, TCG_COND_LTU, c1, t, a);
    gen2(INDEX_op_add, type, r, t, ci);
    tcg_gen_setcond(type, TCG_COND_LTU, t, r, t);
    gen2(INDEX_op_or, type, co, t, c1);
    free_temp(t);
    free_temp(c1);
}

// ---- Division and remainder ----

// Quotient or remainder (REM), signed or not: the single op, a remainder
// from the quotient, or the double-width divide of a sign- or zero-extended
// dividend.
static void gen_divrem(bool sign, bool rem, const char *name, TCGType type, TCGTemp *ret,
                       TCGTemp *a, TCGTemp *b)
{
    TCGOpcode div = sign ? INDEX_op_divs : INDEX_op_divu;
    TCGOpcode single = rem ? (sign ? INDEX_op_rems : INDEX_op_remu) : div;
    if (have_op(single, type)) {
        gen2(single, type, ret, a, b);
        return;
    }
    TCGTemp *t = new_temp(type);
    if (rem && have_op(div, type)) {
        // The remainder is a minus the quotient times b: for 17 and 5, the quotient is 3, the
        // product 15 and the result 2. The product is built in t, so ret may be a or b.
        gen2(div, type, t, a, b);
        gen2(INDEX_op_mul, type, t, t, b);
        gen2(INDEX_op_sub, type, ret, a, t);
    } else {
        TCGOpcode dbl = sign ? INDEX_op_divs2 : INDEX_op_divu2;
        // With no single op and no usable quotient op, the double-width divide is the last resort,
        // and there is no helper behind it. name only identifies the caller in the failure report.
        tcg_assert_in(have_op(dbl, type), name);
        // The dividend of this op is twice as wide as a. Its upper half is 0 for unsigned division
        // and copies of a's sign bit for signed division.
        TCGTemp *high = const_of(type, 0);
        if (sign) {
            tcg_gen_sari(type, t, a, width_of(type) - 1);
            high = t;
        }
        // The op yields quotient and remainder together, so the unwanted one goes to t. In the
        // signed case t is also the upper half of the dividend, which is fine as the op reads its
        // inputs before writing.
        TCGTemp *q = rem ? t : ret, *r = rem ? ret : t;
        tcg_gen_op5(dbl, type, temp_arg(q), temp_arg(r), temp_arg(a), temp_arg(high), temp_arg(b));
    }
    free_temp(t);
}

void tcg_gen_div(TCGType type, TCGTemp *ret, TCGTemp *a, TCGTemp *b)
{
    gen_divrem(true, false, "tcg_gen_div", type, ret, a, b);
}
void tcg_gen_divu(TCGType type, TCGTemp *ret, TCGTemp *a, TCGTemp *b)
{
    gen_divrem(false, false, "tcg_gen_divu", type, ret, a, b);
}
void tcg_gen_rem(TCGType type, TCGTemp *ret, TCGTemp *a, TCGTemp *b)
{
    gen_divrem(true, true, "tcg_gen_rem", type, ret, a, b);
}
void tcg_gen_remu(TCGType type, TCGTemp *ret, TCGTemp *a, TCGTemp *b)
{
    gen_divrem(false, true, "tcg_gen_remu", type, ret, a, b);
}

// ---- Rotates ----

static void gen_rot(TCGType type, bool left, TCGTemp *ret, TCGTemp *a, TCGTemp *n)
{
    TCGOpcode same = left ? INDEX_op_rotl : INDEX_op_rotr;
    TCGOpcode other = left ? INDEX_op_rotr : INDEX_op_rotl;
    if (have_op(same, type)) {
        gen2(same, type, ret, a, n);
        return;
    }
    TCGTemp *t1 = new_temp(type);
    // A rotate by n one way equals a rotate by -n the other way, so one negated count serves when
    // only the opposite rotate exists.
    gen1(INDEX_op_neg, type, t1, n);
    if (have_op(other, type)) {
        gen2(other, type, ret, a, t1);
    } else {
        TCGTemp *t0 = new_temp(type);
        gen2(left ? INDEX_op_shl : INDEX_op_shr, type, t0, a, n);
        gen2(left ? INDEX_op_shr : INDEX_op_shl, type, t1, a, t1);
        gen2(INDEX_op_or, type, ret, t0, t1);
        free_temp(t0);
    }
    free_temp(t1);
}

void tcg_gen_rotl(TCGType type, TCGTemp *ret, TCGTemp *a, TCGTemp *n)
{
    gen_rot(type, true, ret, a, n);
}

void tcg_gen_rotr(TCGType type, TCGTemp *ret, TCGTemp *a, TCGTemp *n)
{
    gen_rot(type, false, ret, a, n);
}

void tcg_gen_rotri(TCGType type, TCGTemp *ret, TCGTemp *arg, unsigned c)
{
    unsigned W = width_of(type);
    if (c == 0) {
        tcg_gen_mov(type, ret, arg);
    } else if (have_op(INDEX_op_rotr, type)) {
        gen2(INDEX_op_rotr, type, ret, arg, const_of(type, c));
    } else if (have_op(INDEX_op_rotl, type)) {
        // Right by c is left by W - c: in 32 bits, right by 8 becomes left by 24. c is between 1
        // and W - 1 here, which keeps the new count in range.
        gen2(INDEX_op_rotl, type, ret, arg, const_of(type, W - c));
    } else {
        // Emits the op directly. tcg_gen_extract2 turns equal inputs into a call to this function,
        // so going through it would recurse without end.
        tcg_gen_op4(INDEX_op_extract2, type, temp_arg(ret), temp_arg(arg), temp_arg(arg), c);
    }
}

void tcg_gen_rotli(TCGType type, TCGTemp *ret, TCGTemp *arg, unsigned c)
{
    if (c == 0) {
        tcg_gen_mov(type, ret, arg);
    } else if (have_op(INDEX_op_rotl, type)) {
        gen2(INDEX_op_rotl, type, ret, arg, const_of(type, c));
    } else {
        // c is not 0 at this point, so the count passed on is below the width.
        tcg_gen_rotri(type, ret, arg, width_of(type) - c);
    }
}

// ---- Minimum, maximum, absolute value, saturating subtraction ----

static void gen_minmax(TCGOpcode opc, TCGCond cond, TCGType type, TCGTemp *ret, TCGTemp *a,
                       TCGTemp *b)
{
    if (have_op(opc, type)) {
        gen2(opc, type, ret, a, b);
    } else {
        // Keeps a when the condition holds and b otherwise. On a tie it gives b, which has the
        // same value.
        tcg_gen_movcond(type, cond, ret, a, b, a, b);
    }
}

void tcg_gen_smin(TCGType type, TCGTemp *ret, TCGTemp *a, TCGTemp *b)
{
    gen_minmax(INDEX_op_smin, TCG_COND_LT, type, ret, a, b);
}
void tcg_gen_smax(TCGType type, TCGTemp *ret, TCGTemp *a, TCGTemp *b)
{
    gen_minmax(INDEX_op_smax, TCG_COND_GT, type, ret, a, b);
}
void tcg_gen_umin(TCGType type, TCGTemp *ret, TCGTemp *a, TCGTemp *b)
{
    gen_minmax(INDEX_op_umin, TCG_COND_LTU, type, ret, a, b);
}
void tcg_gen_umax(TCGType type, TCGTemp *ret, TCGTemp *a, TCGTemp *b)
{
    gen_minmax(INDEX_op_umax, TCG_COND_GTU, type, ret, a, b);
}

// Either the larger of a and -a, or the XOR and subtract form: for -5 the spread sign is -1, the
// XOR gives 4, and 4 - (-1) is 5. The most negative value has no positive counterpart and comes
// back unchanged in both forms.
void tcg_gen_abs(TCGType type, TCGTemp *ret, TCGTemp *a)
{
    TCGTemp *t = new_temp(type);
    if (have_op(INDEX_op_smax, type)) {
        gen1(INDEX_op_neg, type, t, a);
        gen2(INDEX_op_smax, type, ret, t, a);
    } else {
        tcg_gen_sari(type, t, a, width_of(type) - 1);
        gen2(INDEX_op_xor, type, ret, a, t);
        gen2(INDEX_op_sub, type, ret, ret, t);
    }
    free_temp(t);
}

// Unsigned a - b that stops at 0. The first form raises a to at least b before subtracting: 3 and
// 5 give 5 - 5 = 0. The second subtracts with wraparound and replaces the result by 0 when a is
// below b; t keeps ret free until a and b have been compared.
void tcg_gen_ussub(TCGType type, TCGTemp *ret, TCGTemp *a, TCGTemp *b)
{
    TCGTemp *t = new_temp(type);
    if (have_op(INDEX_op_umax, type)) {
        gen2(INDEX_op_umax, type, t, a, b);
        gen2(INDEX_op_sub, type, ret, t, b);
    } else {
        gen2(INDEX_op_sub, type, t, a, b);
        tcg_gen_movcond(type, TCG_COND_LTU, ret, a, b, const_of(type, 0), t);
    }
    free_temp(t);
}

// ---- lea ----

static void gen_lea_op(TCGType type, TCGTemp *ret, TCGTemp *base, TCGTemp *index, unsigned sh,
                       int64_t imm)
{
    tcg_gen_op5(INDEX_op_lea, type, temp_arg(ret), temp_arg(base), temp_arg(index), sh,
                (TCGArg)(intptr_t)imm);
}

// base + (index << sh) with no offset.
static void gen_lea_scaled(TCGType type, TCGTemp *ret, TCGTemp *base, TCGTemp *index, unsigned sh,
                           TCGTemp *t)
{
    // The lea op is given shifts of at most 3, and larger ones are done separately in t. t may be
    // the same temp as index, because the shift reads it before overwriting it.
    if (sh == 0) {
        gen2(INDEX_op_add, type, ret, base, index);
    } else if (sh <= 3) {
        gen_lea_op(type, ret, base, index, sh, 0);
    } else {
        tcg_gen_shli(type, t, index, sh);
        gen2(INDEX_op_add, type, ret, base, t);
    }
}

// Computes base + (index << sh) + imm. The offset is folded into one lea op when it fits in a
// signed 32-bit immediate; otherwise it is moved into the index or added at the end. base and
// index are read before ret receives its first value, so ret may be either.
void tcg_gen_lea(TCGType type, TCGTemp *ret, TCGTemp *base, TCGTemp *index, unsigned sh,
                 int64_t imm)
{
    if (type == TCG_TYPE_I32) {
        // Offsets for the 32-bit type are equivalent modulo 2^32, so the sign-extended form is
        // used. It always fits the immediate, and the two branches for large offsets therefore run
        // only for 64 bits.
        imm = (int32_t)imm;
    }
    TCGTemp *t = new_temp(type);
    if (imm == 0) {
        gen_lea_scaled(type, ret, base, index, sh, t);
    } else if (imm == (int32_t)imm) {
        if (sh > 3) {
            tcg_gen_shli(type, t, index, sh);
            index = t;
            sh = 0;
        }
        gen_lea_op(type, ret, base, index, sh, imm);
    } else if (sh == 0) {
        gen2(INDEX_op_add, type, ret, base, index);
        tcg_gen_addi(type, ret, ret, imm);
    } else {
        int64_t scaled = imm >> sh;
        // If the offset is a multiple of the scale, it can be added to the index before scaling.
        // For sh 2 and 0x100000000, scaled is 0x40000000 and shifts back exactly, so imm becomes 0
        // and the last addition is dropped. For 0x100000001 the round trip fails and the offset
        // stays.
        if ((int64_t)((uint64_t)scaled << sh) == imm) {
            tcg_gen_addi(type, t, index, scaled);
            index = t;
            imm = 0;
        }
        gen_lea_scaled(type, ret, base, index, sh, t);
        if (imm != 0) {
            tcg_gen_addi(type, ret, ret, imm);
        }
    }
    free_temp(t);
}

// ---- Byte and bit reversal ----

void tcg_gen_bitswap(TCGType type, TCGTemp *ret, TCGTemp *arg, uint64_t mask)
{
    // The length of the mask's lowest run of ones is the swap distance. For 0x00ff00ff it is 8:
    // 0x11223344 splits into 0x22004400 and 0x00110033, which join as 0x22114433. ret is written
    // last, so it may be arg.
    unsigned s = ~mask ? __builtin_ctzll(~mask) : 64;
    TCGTemp *t0 = new_temp(type), *t1 = new_temp(type);
    tcg_gen_andi(type, t0, arg, (int64_t)mask);
    tcg_gen_shri(type, t1, arg, s);
    tcg_gen_shli(type, t0, t0, s);
    tcg_gen_andi(type, t1, t1, (int64_t)mask);
    gen2(INDEX_op_or, type, ret, t0, t1);
    free_temp(t0);
    free_temp(t1);
}

void tcg_gen_bswap16(TCGType type, TCGTemp *ret, TCGTemp *arg, unsigned flags)
{
    if (have_op(INDEX_op_bswap16, type)) {
        tcg_gen_op3(INDEX_op_bswap16, type, temp_arg(ret), temp_arg(arg), flags);
        return;
    }
    unsigned W = width_of(type);
    TCGTemp *t0 = new_temp(type), *t1 = new_temp(type);
    // The flag says that arg has zeros above bit 15, so a plain shift leaves only the upper byte.
    // Without it the byte has to be cut out.
    if (flags & TCG_BSWAP_IZ) {
        tcg_gen_shri(type, t0, arg, 8);
    } else {
        tcg_gen_extract(type, t0, arg, 8, 8);
    }
    if (flags & TCG_BSWAP_OS) {
        // Lifts the low byte to the top and brings it back to bits 8 to 15 with its sign copied
        // above. In 32 bits, 0x80 becomes 0x80000000 and then 0xffff8000.
        tcg_gen_shli(type, t1, arg, W - 8);
        tcg_gen_sari(type, t1, t1, W - 16);
    } else if (flags & TCG_BSWAP_OZ) {
        tcg_gen_extract(type, t1, arg, 0, 8);
        tcg_gen_shli(type, t1, t1, 8);
    } else {
        // With neither output flag the bits above 15 are left as they fall, so a caller must not
        // rely on them.
        tcg_gen_shli(type, t1, arg, 8);
    }
    gen2(INDEX_op_or, type, ret, t0, t1);
    free_temp(t0);
    free_temp(t1);
}

void tcg_gen_bswap32_i32(TCGv_i32 ret, TCGv_i32 arg)
{
    TCGTemp *r = tcgv_i32_temp(ret), *a = tcgv_i32_temp(arg);
    if (have_op(INDEX_op_bswap32, TCG_TYPE_I32)) {
        tcg_gen_op3(INDEX_op_bswap32, TCG_TYPE_I32, temp_arg(r), temp_arg(a), 0);
        return;
    }
    // Swaps the bytes inside each half, then the halves: 0x11223344 becomes 0x22114433 and then
    // 0x44332211.
    tcg_gen_bitswap(TCG_TYPE_I32, r, a, 0x00ff00ff);
    tcg_gen_rotli(TCG_TYPE_I32, r, r, 16);
}

void tcg_gen_bswap32_i64(TCGv_i64 ret, TCGv_i64 arg, unsigned flags)
{
    TCGTemp *r = tcgv_i64_temp(ret), *a = tcgv_i64_temp(arg);
    if (have_op(INDEX_op_bswap32, TCG_TYPE_I64)) {
        tcg_gen_op3(INDEX_op_bswap32, TCG_TYPE_I64, temp_arg(r), temp_arg(a), flags);
        return;
    }
    TCGTemp *t0 = new_temp(TCG_TYPE_I64), *t1 = new_temp(TCG_TYPE_I64);
    // The mask covers only the low 32 bits, so whatever arg holds above them is dropped, and the
    // fallback needs no input flag.
    tcg_gen_bitswap(TCG_TYPE_I64, r, a, 0x00ff00ff);
    // Shifting left by 48 and back by 32 puts the low 16 bits at bits 16 to 31, and the kind of
    // the second shift decides between sign and zero extension. From 0x22114433, t0 is 0x2211 and
    // t1 is 0x44330000, which join as 0x44332211.
    tcg_gen_shli(TCG_TYPE_I64, t1, r, 48);
    tcg_gen_shri(TCG_TYPE_I64, t0, r, 16);
    if (flags & TCG_BSWAP_OS) {
        tcg_gen_sari(TCG_TYPE_I64, t1, t1, 32);
    } else {
        tcg_gen_shri(TCG_TYPE_I64, t1, t1, 32);
    }
    gen2(INDEX_op_or, TCG_TYPE_I64, r, t0, t1);
    free_temp(t0);
    free_temp(t1);
}

// Swaps of the halves: a rotate by half the width.
static void gen_rot_half(TCGType type, TCGTemp *ret, TCGTemp *arg)
{
    unsigned half = width_of(type) / 2;
    // Rotating by half the width gives the same result in both directions, so tcg_gen_rotri can
    // serve when there is no left rotate.
    if (have_op(INDEX_op_rotl, type)) {
        gen2(INDEX_op_rotl, type, ret, arg, const_of(type, half));
    } else {
        tcg_gen_rotri(type, ret, arg, half);
    }
}

void tcg_gen_bswap64_i64(TCGv_i64 ret, TCGv_i64 arg)
{
    TCGTemp *r = tcgv_i64_temp(ret), *a = tcgv_i64_temp(arg);
    if (have_op(INDEX_op_bswap64, TCG_TYPE_I64)) {
        tcg_gen_op3(INDEX_op_bswap64, TCG_TYPE_I64, temp_arg(r), temp_arg(a), 0);
        return;
    }
    // Doubles the unit at each step: bytes within 16 bits, 16-bit units within 32, then the two
    // 32-bit halves.
    tcg_gen_bitswap(TCG_TYPE_I64, r, a, 0x00ff00ff00ff00ffull);
    tcg_gen_bitswap(TCG_TYPE_I64, r, r, 0x0000ffff0000ffffull);
    tcg_gen_rotli(TCG_TYPE_I64, r, r, 32);
}

void tcg_gen_hswap_i32(TCGv_i32 ret, TCGv_i32 arg)
{
    gen_rot_half(TCG_TYPE_I32, tcgv_i32_temp(ret), tcgv_i32_temp(arg));
}

void tcg_gen_hswap_i64(TCGv_i64 ret, TCGv_i64 arg)
{
    TCGTemp *r = tcgv_i64_temp(ret);
    // Reverses the order of the four 16-bit units: neighbours swap first, then the 32-bit halves.
    // Units numbered 3 2 1 0 become 2 3 0 1 and then 0 1 2 3.
    tcg_gen_bitswap(TCG_TYPE_I64, r, tcgv_i64_temp(arg), 0x0000ffff0000ffffull);
    gen_rot_half(TCG_TYPE_I64, r, r);
}

void tcg_gen_wswap_i64(TCGv_i64 ret, TCGv_i64 arg)
{
    gen_rot_half(TCG_TYPE_I64, tcgv_i64_temp(ret), tcgv_i64_temp(arg));
}

// Bits reversed in every byte by three neighbour swaps.
static void gen_revbit8_swaps(TCGType type, TCGTemp *ret, TCGTemp *arg, uint64_t width_mask)
{
    // Swaps single bits, then pairs, then groups of four, each within a byte. width_mask limits
    // which part of the source takes part; for the 32-bit type the full mask works too, since
    // constants are cut to 32 bits.
    tcg_gen_bitswap(type, ret, arg, 0x5555555555555555ull & width_mask);
    tcg_gen_bitswap(type, ret, ret, 0x3333333333333333ull & width_mask);
    tcg_gen_bitswap(type, ret, ret, 0x0f0f0f0f0f0f0f0full & width_mask);
}

void tcg_gen_revbit8(TCGType type, TCGTemp *ret, TCGTemp *arg)
{
    if (have_op(INDEX_op_revbit8, type)) {
        gen1(INDEX_op_revbit8, type, ret, arg);
        return;
    }
    bool w64 = type == TCG_TYPE_I64;
    TCGOpcode rev = w64 ? INDEX_op_revbit64 : INDEX_op_revbit32;
    TCGOpcode swap = w64 ? INDEX_op_bswap64 : INDEX_op_bswap32;
    // A full bit reversal also reverses the bytes, so a byte swap afterwards puts them back in
    // place and leaves only the bits inside each byte reversed.
    if (have_op(rev, type) && have_op(swap, type)) {
        if (w64) {
            gen1(rev, type, ret, arg);
        } else {
            tcg_gen_op3(rev, type, temp_arg(ret), temp_arg(arg), 0);
        }
        tcg_gen_op3(swap, type, temp_arg(ret), temp_arg(ret), 0);
        return;
    }
    gen_revbit8_swaps(type, ret, arg, ~0ull);
}

void tcg_gen_revbit32_i32(TCGv_i32 ret, TCGv_i32 arg)
{
    if (have_op(INDEX_op_revbit32, TCG_TYPE_I32)) {
        tcg_gen_op3(INDEX_op_revbit32, TCG_TYPE_I32, tcgv_i32_arg(ret), tcgv_i32_arg(arg), 0);
        return;
    }
    // Reversing the bits within the bytes and then the byte order reverses the whole word:
    // 0x00000001 stays 0x00000001 after no step, becoming 0x00000080 first and 0x80000000 second.
    tcg_gen_revbit8(TCG_TYPE_I32, tcgv_i32_temp(ret), tcgv_i32_temp(arg));
    tcg_gen_bswap32_i32(ret, ret);
}

void tcg_gen_revbit32_i64(TCGv_i64 ret, TCGv_i64 arg, unsigned flags)
{
    TCGTemp *r = tcgv_i64_temp(ret), *a = tcgv_i64_temp(arg);
    if (have_op(INDEX_op_revbit32, TCG_TYPE_I64)) {
        tcg_gen_op3(INDEX_op_revbit32, TCG_TYPE_I64, temp_arg(r), temp_arg(a), flags);
        return;
    }
    if (have_op(INDEX_op_revbit64, TCG_TYPE_I64)) {
        // The full reversal sends the low 32 bits to the upper half, already in the wanted order.
        // The shift brings them down, discards what came from the source's upper half, and extends
        // as the flag asks.
        gen1(INDEX_op_revbit64, TCG_TYPE_I64, r, a);
        if (flags & TCG_BSWAP_OS) {
            tcg_gen_sari(TCG_TYPE_I64, r, r, 32);
        } else {
            tcg_gen_shri(TCG_TYPE_I64, r, r, 32);
        }
        return;
    }
    if (have_op(INDEX_op_revbit8, TCG_TYPE_I64)) {
        gen1(INDEX_op_revbit8, TCG_TYPE_I64, r, a);
    } else {
        // The 32-bit masks leave bits 32 and up zero.
        gen_revbit8_swaps(TCG_TYPE_I64, r, a, 0xffffffffull);
        // Tells the byte swap that its input is zero-extended. This holds only on the path with
        // the 32-bit masks; the op in the other branch works on all 64 bits and keeps whatever was
        // above.
        flags |= TCG_BSWAP_IZ;
    }
    tcg_gen_bswap32_i64(ret, ret, flags);
}

void tcg_gen_revbit64_i64(TCGv_i64 ret, TCGv_i64 arg)
{
    if (have_op(INDEX_op_revbit64, TCG_TYPE_I64)) {
        tcg_gen_op2(INDEX_op_revbit64, TCG_TYPE_I64, tcgv_i64_arg(ret), tcgv_i64_arg(arg));
        return;
    }
    tcg_gen_revbit8(TCG_TYPE_I64, tcgv_i64_temp(ret), tcgv_i64_temp(arg));
    tcg_gen_bswap64_i64(ret, ret);
}

// ---- Duplication, signed-by-unsigned products, multi-limb addition ----

void tcg_gen_dup(TCGType type, unsigned vece, TCGTemp *ret, TCGTemp *arg)
{
    // vece is the base-2 logarithm of the element size in bytes, so 0 means 8-bit elements. An
    // element at least as wide as the type is only moved, and one of half the width is deposited
    // over the upper half.
    unsigned W = width_of(type), ew = 8u << vece;
    if (ew >= W) {
        tcg_gen_mov(type, ret, arg);
    } else if (ew == W / 2) {
        tcg_gen_op5(INDEX_op_deposit, type, temp_arg(ret), temp_arg(arg), temp_arg(arg), W / 2,
                    W / 2);
    } else {
        static const uint64_t rep[] = {0x0101010101010101ull, 0x0001000100010001ull,
                                       0x0000000100000001ull};
        // Bits above the element are cleared first, because the multiplication would otherwise add
        // them into the neighbouring copies. With 0xab in 32 bits, 0xab times 0x01010101 is
        // 0xabababab.
        tcg_gen_extract(type, ret, arg, 0, ew);
        int64_t m = (int64_t)rep[vece];
        // For 32 bits the pattern is cut to its low half, so the immediate passed on is a proper
        // 32-bit value.
        tcg_gen_muli(type, ret, ret, type == TCG_TYPE_I32 ? (int32_t)m : m);
    }
}

// The first factor is signed and the second unsigned: -1 times 2 gives the 64-bit product -2, so
// the low half is 0xfffffffe and the high half 0xffffffff.
void tcg_gen_mulsu2_i32(TCGv_i32 rl, TCGv_i32 rh, TCGv_i32 a, TCGv_i32 b)
{
    gen_mul2_through_64_ext(true, false, tcgv_i32_temp(rl), tcgv_i32_temp(rh), tcgv_i32_temp(a),
                            tcgv_i32_temp(b));
}

void tcg_gen_mulsu2_i64(TCGv_i64 rl, TCGv_i64 rh, TCGv_i64 a, TCGv_i64 b)
{
    TCGType t = TCG_TYPE_I64;
    TCGTemp *t0 = new_temp(t), *t1 = new_temp(t), *t2 = new_temp(t);
    tcg_gen_mulu2(t, t0, t1, tcgv_i64_temp(a), tcgv_i64_temp(b));
    // Only a can be negative, so a single correction is made: b is subtracted from the unsigned
    // high half when a's sign bit is set. Both results stay in temporaries until a and b have been
    // read, so rl and rh may be either input.
    tcg_gen_sari(t, t2, tcgv_i64_temp(a), 63);
    gen2(INDEX_op_and, t, t2, t2, tcgv_i64_temp(b));
    gen2(INDEX_op_sub, t, tcgv_i64_temp(rh), t1, t2);
    tcg_gen_mov(t, tcgv_i64_temp(rl), t0);
    free_temp(t0);
    free_temp(t1);
    free_temp(t2);
}

// Adds two numbers of n 64-bit limbs, lowest limb first, and drops the carry out of the top one.
// r[i] is written before the higher limbs are read, so it may be a[i] or b[i] but must not be a
// higher limb of either input.
void tcg_gen_addN_i64(unsigned n, TCGv_i64 *r, TCGv_i64 *a, TCGv_i64 *b)
{
    TCGType ty = TCG_TYPE_I64;
    tcg_debug_assert(n >= 3);
    if (have_op(INDEX_op_addci, ty)) {
        // One unbroken carry chain.
        gen2(INDEX_op_addco, ty, tcgv_i64_temp(r[0]), tcgv_i64_temp(a[0]), tcgv_i64_temp(b[0]));
        for (unsigned i = 1; i < n - 1; i++) {
            gen2(INDEX_op_addcio, ty, tcgv_i64_temp(r[i]), tcgv_i64_temp(a[i]),
                 tcgv_i64_temp(b[i]));
        }
        gen2(INDEX_op_addci, ty, tcgv_i64_temp(r[n - 1]), tcgv_i64_temp(a[n - 1]),
             tcgv_i64_temp(b[n - 1]));
        return;
    }
    TCGTemp *t = new_temp(ty), *c = new_temp(ty);
    gen2(INDEX_op_add, ty, t, tcgv_i64_temp(a[0]), tcgv_i64_temp(b[0]));
    tcg_gen_setcond(ty, TCG_COND_LTU, c, t, tcgv_i64_temp(a[0]));
    tcg_gen_mov(ty, tcgv_i64_temp(r[0]), t);
    for (unsigned i = 1; i < n - 1; i++) {
        TCGTemp *ri = tcgv_i64_temp(r[i]);
        // Adding the carry first allows two simple wrap tests. With a[i] all ones and c = 1, t is
        // 0, which is below c, so the new carry is 1. The second test catches a wrap when b[i] is
        // added. Both cannot happen in one limb, so the OR gives 0 or 1.
        gen2(INDEX_op_add, ty, t, tcgv_i64_temp(a[i]), c);
        tcg_gen_setcond(ty, TCG_COND_LTU, c, t, c);
        gen2(INDEX_op_add, ty, ri, tcgv_i64_temp(b[i]), t);
        tcg_gen_setcond(ty, TCG_COND_LTU, t, ri, t);
        gen2(INDEX_op_or, ty, c, c, t);
    }
    TCGTemp *rl = tcgv_i64_temp(r[n - 1]);
    // The top limb needs no carry out, so it skips the comparisons. The sum is formed in t, and rl
    // is written only at the end.
    gen2(INDEX_op_add, ty, t, tcgv_i64_temp(a[n - 1]), tcgv_i64_temp(b[n - 1]));
    gen2(INDEX_op_add, ty, rl, t, c);
    free_temp(t);
    free_temp(c);
}
