// Seeded random IR blocks compiled through the whole pipeline and run on
// the host, compared with the reference interpreter on the IR before code
// generation and on the IR the allocator consumed: a mismatch of the first
// pair with the second names the optimizer or liveness, a mismatch of the
// host run with the consumed IR names the allocator or the back end.
// ZUVO_TCG_ORACLE_BLOCKS raises the number of blocks (default 2000).
#include <gtest/gtest.h>

#include <random>

#include "tcg-interp/interp.h"
#include "tcg-test.h"
#include "tcg/tcg-op.h"
#include "util/cpuinfo.h"

// Helpers the blocks call: plain functions of their arguments, and one
// that reads and writes the CPU state behind the globals.
static uint64_t h_mix2(uint64_t a, uint64_t b)
{
    // The xor is applied after the multiply, so b never takes part in the product, and the two
    // arguments are not interchangeable. The product wraps modulo 2^64.
    return a * 0x9e3779b97f4a7c15ull ^ (b >> 3);
}
// The arguments alternate between 32 and 64 bits, so a call has to place mixed widths in the right
// order. With a = 2, b = 1 << 17 and c = 3 the result is 14 + 1 - 3 = 12.
static uint32_t h_mix3(uint32_t a, uint64_t b, uint32_t c)
{
    return a * 7 + (uint32_t)(b >> 17) - c;
}
// Seven integer arguments are one more than the x86-64 System V convention passes in registers, so
// there the last one goes on the stack. The weights all differ, so two arguments that change
// places nearly always change the sum.
static uint64_t h_seven(uint64_t a, uint64_t b, uint64_t c, uint64_t d, uint64_t e, uint64_t f,
                        uint64_t g)
{
    return a + 3 * b + 5 * c + 7 * d + 11 * e + 13 * f + 17 * g;
}
// Reads four words of the state and changes a fifth through the pointer. Values of globals held in
// host registers must therefore be in memory before the call and be read again after it.
static uint64_t h_env(void *env)
{
    uint64_t *r = (uint64_t *)env;
    r[5] += r[0] ^ r[1];
    return r[2] + r[3];
}

enum { I32C = dh_typecode_i32, I64C = dh_typecode_i64, PC = dh_typecode_ptr };
// The type mask lists the return type first and then the arguments, and must agree with the C
// signature. The flags promise that the helper touches no globals and has no side effects, so a
// call whose result is unused may be removed.
static TCGHelperInfo info_mix2 = {.func = (void *)h_mix2,
                                  .name = "mix2",
                                  .init = 0,
                                  .typemask = tcg_typemask(I64C, I64C, I64C),
                                  .flags = TCG_CALL_NO_RWG | TCG_CALL_NO_SE,
                                  .nr_in = 0,
                                  .nr_out = 0,
                                  .out_kind = 0,
                                  .in = {}};
// NO_WG rules out only writes to globals. The helper may still read them as far as the compiler
// knows, so they have to be stored before the call but may stay in registers across it.
static TCGHelperInfo info_mix3 = {.func = (void *)h_mix3,
                                  .name = "mix3",
                                  .init = 0,
                                  .typemask = tcg_typemask(I32C, I32C, I64C, I32C),
                                  .flags = TCG_CALL_NO_WG,
                                  .nr_in = 0,
                                  .nr_out = 0,
                                  .out_kind = 0,
                                  .in = {}};
// Without NO_SE the call has to stay even when nothing reads its result.
static TCGHelperInfo info_seven = {.func = (void *)h_seven,
                                   .name = "seven",
                                   .init = 0,
                                   .typemask =
                                       tcg_typemask(I64C, I64C, I64C, I64C, I64C, I64C, I64C, I64C),
                                   .flags = TCG_CALL_NO_RWG,
                                   .nr_in = 0,
                                   .nr_out = 0,
                                   .out_kind = 0,
                                   .in = {}};
// No flags can be set here: h_env both reads and writes the state behind the globals, so a promise
// about either would be false and stale values could be used around the call.
static TCGHelperInfo info_env = {.func = (void *)h_env,
                                 .name = "env",
                                 .init = 0,
                                 .typemask = tcg_typemask(I64C, PC),
                                 .flags = 0,
                                 .nr_in = 0,
                                 .nr_out = 0,
                                 .out_kind = 0,
                                 .in = {}};

namespace
{

// Emits one random block into the current TCG context. block() fills the three pools with
// initialized temporaries, calls one_op() repeatedly, places the labels still open and copies
// results into the CPU state. The drawing methods take a remainder by the pool size, so the pools
// must not be empty before one_op() runs. Use one object per block, since the pools hold
// temporaries of that block.
struct BlockGen {
    // The single source of choices for the block. Many argument lists draw from it more than once,
    // and C++ does not fix the order of those draws, so one seed can give different blocks under
    // different compilers.
    std::mt19937_64 rng;
    std::vector<TCGTemp *> t64, t32, vecs;
    // Labels that a branch already targets but that have no place in the op stream yet. It is used
    // as a stack.
    std::vector<TCGLabel *> open_labels;

    explicit BlockGen(uint64_t seed) : rng(seed) {}

    // Gives 0 to n - 1; n must not be zero.
    uint64_t r(uint64_t n) { return rng() % n; }
    // True in pct of 100 cases: coin(70) holds for the draws 0 to 69.
    bool coin(int pct) { return (int)r(100) < pct; }

    // Favours values at the edges of 8, 16, 32 and 64 bits, where sign extension, carries and
    // immediate encodings change. The other 40 percent are full 64-bit random values.
    int64_t interesting()
    {
        static const int64_t vals[] = {
            0,     1,      2,         7,         8,          0x7f,         0x80,         0xff,
            0x100, 0x7fff, 0x8000,    0xffff,    0x7fffffff, 0x80000000ll, 0xffffffffll, -1,
            -2,    -128,   1ll << 40, INT64_MIN, INT64_MAX};
        return coin(60) ? vals[r(ARRAY_SIZE(vals))] : (int64_t)rng();
    }

    TCGTemp *pool(TCGType t) { return t == TCG_TYPE_I32 ? t32[r(t32.size())] : t64[r(t64.size())]; }

    // An input: a temporary, a global or a constant.
    TCGTemp *in(TCGType t)
    {
        // Draws 0 to 5 take a temporary, 6 and 7 a global, 8 and 9 a constant. Globals come only
        // from the first eight entries of each table; block() writes its final results to entries
        // 8 to 13, so random ops neither read nor overwrite those.
        int k = r(10);
        if (k < 6) {
            return pool(t);
        }
        if (k < 8) {
            return t == TCG_TYPE_I32 ? tcgv_i32_temp(tcg_test_e[r(8)])
                                     : tcgv_i64_temp(tcg_test_r[r(8)]);
        }
        return tcg_constant_internal(t, interesting());
    }
    // Like in() but never returns a constant temporary, for operand places that should hold a
    // register. The optimizer may still find out that the value is constant, because temporaries
    // are sometimes loaded with constants.
    TCGTemp *reg_in(TCGType t)
    {
        return coin(80) ? pool(t)
                        : (t == TCG_TYPE_I32 ? tcgv_i32_temp(tcg_test_e[r(8)])
                                             : tcgv_i64_temp(tcg_test_r[r(8)]));
    }
    // A register value with known bits: zero- or sign-extended from a
    // byte or a half-word.
    TCGTemp *narrow(TCGType t)
    {
        // The chosen temporary loses its old value, and the extract is emitted at once, ahead of
        // the op that will use the result. For a source of 0x1280 and length 8, extract gives 0x80
        // and sextract gives 0x80 with all higher bits set.
        TCGTemp *v = pool(t);
        unsigned len = coin(50) ? 8 : 16;
        tcg_gen_op4(coin(70) ? INDEX_op_extract : INDEX_op_sextract, t, a(v), a(reg_in(t)), 0, len);
        return v;
    }
    // An output: a temporary, sometimes a global.
    TCGTemp *outp(TCGType t)
    {
        if (coin(20)) {
            return t == TCG_TYPE_I32 ? tcgv_i32_temp(tcg_test_e[r(8)])
                                     : tcgv_i64_temp(tcg_test_r[r(8)]);
        }
        return pool(t);
    }
    TCGArg a(TCGTemp *ts) { return temp_arg(ts); }
    TCGType type() { return coin(50) ? TCG_TYPE_I32 : TCG_TYPE_I64; }
    TCGCond cond()
    {
        // The last two conditions compare a & b with zero instead of comparing a with b.
        static const TCGCond c[] = {TCG_COND_EQ,  TCG_COND_NE,  TCG_COND_LT,    TCG_COND_GE,
                                    TCG_COND_GT,  TCG_COND_LE,  TCG_COND_LTU,   TCG_COND_GEU,
                                    TCG_COND_GTU, TCG_COND_LEU, TCG_COND_TSTEQ, TCG_COND_TSTNE};
        return c[r(ARRAY_SIZE(c))];
    }
    // A shift count below the width: a constant, or a register masked.
    TCGTemp *count(TCGType t)
    {
        int W = t == TCG_TYPE_I32 ? 32 : 64;
        if (coin(50)) {
            // Zero is a possible count; the width itself is not, since a shift by the width or
            // more has no defined result in TCG.
            return tcg_constant_internal(t, r(W));
        }
        TCGTemp *c = pool(t);
        TCGTemp *m = pool(t);
        // The width is a power of two, so width - 1 is a mask for the valid counts: for 32 bits,
        // 0x47 & 31 gives 7. This overwrites a pool temporary and comes before the shift that
        // reads it.
        tcg_gen_op3(INDEX_op_and, t, a(m), a(reg_in(t)), a(tcg_constant_internal(t, W - 1)));
        (void)c;
        return m;
    }

    // Emits one random operation, sometimes with ops before it that prepare its operands. Cases
    // that need a special input, such as a masked count or a positive divisor, build it first so
    // that the result is defined and both interpreter runs and the host can be compared.
    void one_op()
    {
        TCGType t = type();
        int W = t == TCG_TYPE_I32 ? 32 : 64;
        // Draws 29 to 31 have no case of their own and end in the default, a plain move.
        switch (r(32)) {
        case 0:
        case 1: {
            static const TCGOpcode bin[] = {INDEX_op_add, INDEX_op_sub, INDEX_op_and, INDEX_op_or,
                                            INDEX_op_xor, INDEX_op_mul, INDEX_op_andc};
            TCGOpcode o = bin[r(ARRAY_SIZE(bin))];
            // Sub and andc do not commute, so a constant first operand could not simply be moved
            // to second place; they get reg_in() there. The other ops in the table commute and may
            // start with a constant.
            tcg_gen_op3(o, t, a(outp(t)),
                        a(o == INDEX_op_sub || o == INDEX_op_andc ? reg_in(t) : in(t)), a(in(t)));
            break;
        }
        case 2:
            tcg_gen_op2(coin(50) ? INDEX_op_neg : INDEX_op_not, t, a(outp(t)), a(reg_in(t)));
            break;
        case 3: {
            static const TCGOpcode sh[] = {INDEX_op_shl, INDEX_op_shr, INDEX_op_sar, INDEX_op_rotl,
                                           INDEX_op_rotr};
            TCGTemp *c = count(t);
            tcg_gen_op3(sh[r(5)], t, a(outp(t)), a(reg_in(t)), a(c));
            break;
        }
        case 4: {
            TCGOpcode o = coin(50) ? INDEX_op_clz : INDEX_op_ctz;
            // The last operand is the result for a zero input. Half the time it is the width, so a
            // 32-bit clz of 0 gives 32; otherwise it is whatever a register holds.
            TCGTemp *z = coin(50) ? tcg_constant_internal(t, W) : reg_in(t);
            tcg_gen_op3(o, t, a(outp(t)), a(reg_in(t)), a(z));
            break;
        }
        case 5:
            tcg_gen_op2(INDEX_op_ctpop, t, a(outp(t)), a(reg_in(t)));
            break;
        case 6:
        case 7: {
            TCGCond c = cond();
            TCGOpcode o = coin(50) ? INDEX_op_setcond : INDEX_op_negsetcond;
            // For a true condition setcond yields 1 and negsetcond yields -1; both yield 0
            // otherwise.
            tcg_gen_op4(o, t, a(outp(t)), a(reg_in(t)), a(in(t)), c);
            break;
        }
        case 8:
            // Constant values now and then: 1/0 and -1/0 pairs become setconds.
            tcg_gen_op6(INDEX_op_movcond, t, a(outp(t)), a(reg_in(t)), a(in(t)),
                        a(coin(30) ? tcg_constant_internal(t, r(2) ? 1 : -1) : reg_in(t)),
                        a(coin(30) ? tcg_constant_internal(t, 0) : reg_in(t)), cond());
            break;
        case 9: {
            // Pairs of offset and length. The 32-bit type draws from the first three or takes {4,
            // 28}, which ends exactly at bit 32; the last two pairs are only extracted without
            // sign.
            static const int shapes[][2] = {{0, 8}, {0, 16}, {8, 8}, {0, 32}, {4, 28}, {16, 16}};
            int k = r(t == TCG_TYPE_I32 ? 3 : 6);
            if (t == TCG_TYPE_I32 && coin(30)) {
                k = 4;
            }
            bool sign = coin(50) && (k < 4);
            if (sign && t == TCG_TYPE_I32 && k == 3) {
                sign = false;
            }
            tcg_gen_op4(sign ? INDEX_op_sextract : INDEX_op_extract, t, a(outp(t)), a(reg_in(t)),
                        shapes[k][0], shapes[k][1]);
            break;
        }
        case 10: {
            TCGTemp *o = pool(t);
            // The target is also the first input, so only the low 8 or 16 bits change: putting
            // 0xff into the low byte of 0x1234 gives 0x12ff.
            tcg_gen_op5(INDEX_op_deposit, t, a(o), a(o), a(in(t)), 0, coin(50) ? 8 : 16);
            break;
        }
        case 11:
            // Takes one register's width out of the pair second:first, starting at the given bit.
            // The position runs from 1 to W - 1. In 32 bits, first 0x80000000, second 1 and
            // position 4 give 0x18000000.
            tcg_gen_op4(INDEX_op_extract2, t, a(outp(t)), a(reg_in(t)), a(reg_in(t)), 1 + r(W - 1));
            break;
        case 12: {
            int k = r(3);
            if (k == 0) {
                // IZ promises a zero-extended input.
                TCGTemp *z = pool(t);
                tcg_gen_op4(INDEX_op_extract, t, a(z), a(reg_in(t)), 0, 16);
                // Either choice fixes the bits above the swapped half-word, which would otherwise
                // be undefined and not comparable. An input of 0x12f0 becomes 0xf012 with OZ, and
                // the same with all higher bits set with OS.
                unsigned f = coin(50) ? (TCG_BSWAP_IZ | TCG_BSWAP_OZ) : TCG_BSWAP_OS;
                tcg_gen_op3(INDEX_op_bswap16, t, a(outp(t)), a(z), f);
            } else if (k == 1) {
                // No IZ flag is given, because the upper half of a 64-bit source may hold anything
                // here.
                unsigned f = coin(50) ? TCG_BSWAP_OZ : TCG_BSWAP_OS;
                tcg_gen_op3(INDEX_op_bswap32, t, a(outp(t)), a(reg_in(t)), f);
            } else {
                tcg_gen_op3(INDEX_op_bswap64, TCG_TYPE_I64, a(outp(TCG_TYPE_I64)),
                            a(reg_in(TCG_TYPE_I64)), 0);
            }
            break;
        }
        case 13: {
            TCGTemp *lo = pool(t), *hi = pool(t);
            // The two outputs need different temporaries, or one half would overwrite the other.
            // The loop ends because block() puts at least three temporaries in each pool.
            while (hi == lo) {
                hi = pool(t);
            }
            // The low half is written to lo and the high half to hi. For 32-bit 0xffffffff times
            // itself both forms give lo = 1, but hi is 0xfffffffe unsigned and 0 signed.
            tcg_gen_op4(coin(50) ? INDEX_op_mulu2 : INDEX_op_muls2, t, a(lo), a(hi), a(reg_in(t)),
                        a(reg_in(t)));
            break;
        }
        case 14: {
            // Division that cannot trap: a zero or sign high word and a
            // positive, non-zero divisor.
            TCGTemp *lo = pool(t), *hi = pool(t), *d = pool(t);
            while (hi == lo) {
                hi = pool(t);
            }
            // A third distinct temporary is needed, since writing lo or hi below would destroy the
            // divisor. Three is also the smallest pool size, so this loop can still end.
            while (d == lo || d == hi) {
                d = pool(t);
            }
            // Clearing the sign bit and then setting bit 0 gives a divisor from 1 to the signed
            // maximum. A register value of 0x80000000 becomes 0 here and 1 after the or.
            tcg_gen_op3(INDEX_op_and, t, a(d), a(reg_in(t)),
                        a(tcg_constant_internal(t, t == TCG_TYPE_I32 ? 0x7fffffff : INT64_MAX)));
            tcg_gen_op3(INDEX_op_or, t, a(d), a(d), a(tcg_constant_internal(t, 1)));
            tcg_gen_op2(INDEX_op_mov, t, a(lo), a(reg_in(t)));
            bool sgn = coin(50);
            if (sgn) {
                // Copying the sign of lo through hi makes the pair equal to lo sign-extended, so
                // the quotient fits one register. The overflowing case, the minimum divided by -1,
                // cannot occur because the divisor is positive.
                tcg_gen_op3(INDEX_op_sar, t, a(hi), a(lo), a(tcg_constant_internal(t, W - 1)));
            } else {
                tcg_gen_op2(INDEX_op_mov, t, a(hi), a(tcg_constant_internal(t, 0)));
            }
            // The quotient replaces lo and the remainder replaces hi, so both outputs share
            // temporaries with inputs.
            tcg_gen_op5(sgn ? INDEX_op_divs2 : INDEX_op_divu2, t, a(lo), a(hi), a(lo), a(hi), a(d));
            break;
        }
        case 15: {
            // A carry chain: out, then through, then in.
            bool add = coin(50);
            // The carry passes between these ops outside the temporaries, so they must follow one
            // another. The operands come from in(), reg_in() and outp(), which emit no ops;
            // narrow() or count() would put an op in between. In 32 bits, 0xffffffff + 1 gives 0
            // with carry 1, and a following 0 + 0 with carry in gives 1.
            tcg_gen_op3(add ? INDEX_op_addco : INDEX_op_subbo, t, a(outp(t)),
                        a(coin(20) ? in(t) : reg_in(t)), a(in(t)));
            if (coin(50)) {
                tcg_gen_op3(add ? INDEX_op_addcio : INDEX_op_subbio, t, a(outp(t)),
                            a(coin(30) ? in(t) : reg_in(t)), a(in(t)));
            }
            // Each chain ends with an op that consumes the carry and produces none, so no carry is
            // left open for later ops.
            if (add && coin(30)) {
                tcg_gen_op3(INDEX_op_addci, t, a(outp(t)), a(reg_in(t)), a(in(t)));
            } else {
                tcg_gen_op3(add ? INDEX_op_addci : INDEX_op_subbi, t, a(outp(t)), a(reg_in(t)),
                            a(reg_in(t)));
            }
            break;
        }
        case 16: {
            // Host loads and stores of the CPU state.
            static const TCGOpcode lds[] = {INDEX_op_ld8u,  INDEX_op_ld8s,  INDEX_op_ld16u,
                                            INDEX_op_ld16s, INDEX_op_ld32u, INDEX_op_ld32s,
                                            INDEX_op_ld};
            static const TCGOpcode sts[] = {INDEX_op_st8, INDEX_op_st16, INDEX_op_st32,
                                            INDEX_op_st};
            // The scratch area after the globals' registers.
            intptr_t ofs = 256 + 8 * r(24) + r(4);
            // The offset lies between 256, just after 32 registers of 8 bytes, and 443. The r(4)
            // part often makes it unaligned, so an 8-byte access can span two scratch words; the
            // last byte reached is 450.
            if (coin(50)) {
                // The 32-bit type draws from the first five loads, and ld32u becomes the plain ld
                // because it already fills the register.
                TCGOpcode o = lds[r(t == TCG_TYPE_I32 ? 5 : 7)];
                if (t == TCG_TYPE_I32 && o == INDEX_op_ld32u) {
                    o = INDEX_op_ld;
                }
                tcg_gen_op3(o, t, a(pool(t)), tcgv_ptr_arg(tcg_env), ofs);
            } else {
                TCGOpcode o = sts[r(t == TCG_TYPE_I32 ? 2 : 4)];
                if (t == TCG_TYPE_I32 && coin(30)) {
                    o = INDEX_op_st;
                }
                tcg_gen_op3(o, t, a(in(t)), tcgv_ptr_arg(tcg_env), ofs);
            }
            break;
        }
        case 17: {
            TCGTemp *base = coin(30) ? tcg_constant_internal(t, 0) : coin(20) ? in(t) : reg_in(t);
            TCGTemp *index = coin(20) ? in(t) : reg_in(t);
            // The displacement is cut to 32 bits: 1ll << 40 becomes 0 and 0xffffffff becomes -1.
            tcg_gen_op5(INDEX_op_lea, t, a(outp(t)), a(base), a(index), r(4),
                        coin(20) ? 0 : (int32_t)interesting());
            break;
        }
        case 18: {
            // Conversions between the sizes.
            switch (r(4)) {
            case 0:
                tcg_gen_op2(INDEX_op_ext_i32_i64, TCG_TYPE_I64, a(outp(TCG_TYPE_I64)),
                            a(reg_in(TCG_TYPE_I32)));
                break;
            case 1:
                tcg_gen_op2(INDEX_op_extu_i32_i64, TCG_TYPE_I64, a(outp(TCG_TYPE_I64)),
                            a(reg_in(TCG_TYPE_I32)));
                break;
            case 2:
                tcg_gen_op2(INDEX_op_extrl_i64_i32, TCG_TYPE_I32, a(outp(TCG_TYPE_I32)),
                            a(reg_in(TCG_TYPE_I64)));
                break;
            // Takes bits 32 to 63: 0x1122334455667788 gives 0x11223344 here and 0x55667788 with
            // extrl.
            default:
                tcg_gen_op2(INDEX_op_extrh_i64_i32, TCG_TYPE_I32, a(outp(TCG_TYPE_I32)),
                            a(reg_in(TCG_TYPE_I64)));
                break;
            }
            break;
        }
        case 19: {
            // Helper calls.
            switch (r(4)) {
            case 0:
                tcg_gen_call2((void *)h_mix2, &info_mix2, outp(TCG_TYPE_I64), in(TCG_TYPE_I64),
                              in(TCG_TYPE_I64));
                break;
            case 1:
                tcg_gen_call3((void *)h_mix3, &info_mix3, outp(TCG_TYPE_I32), in(TCG_TYPE_I32),
                              in(TCG_TYPE_I64), in(TCG_TYPE_I32));
                break;
            case 2:
                tcg_gen_call7((void *)h_seven, &info_seven, outp(TCG_TYPE_I64), in(TCG_TYPE_I64),
                              in(TCG_TYPE_I64), in(TCG_TYPE_I64), in(TCG_TYPE_I64),
                              in(TCG_TYPE_I64), in(TCG_TYPE_I64), in(TCG_TYPE_I64));
                break;
            default:
                // The only helper given the CPU state. Its result may itself go to a global, which
                // is then written after the helper has finished with the state.
                tcg_gen_call1((void *)h_env, &info_env, outp(TCG_TYPE_I64), tcgv_ptr_temp(tcg_env));
                break;
            }
            break;
        }
        case 20:
        case 21: {
            // A forward branch over the next few ops.
            TCGLabel *l = gen_new_label();
            // The label is placed later, by case 22 or at the end of block(), so branches only go
            // forward and the block always ends. Skipped ops do no harm to later reads, as each
            // pool temporary was written before the first branch.
            tcg_gen_brcond(t, cond(), reg_in(t), in(t), l);
            open_labels.push_back(l);
            break;
        }
        case 22:
            if (!open_labels.empty()) {
                // The newest label is placed first, so the skipped ranges nest.
                gen_set_label(open_labels.back());
                open_labels.pop_back();
            }
            break;
        case 23:
        case 24:
            vector_op();
            break;
        case 25: {
            // A field of any shape: the shapes the back end lacks are
            // rewritten by the optimizer.
            unsigned ofs = r(W), len = 1 + r(W - ofs);
            // The field never passes the top bit: with W = 32 and an offset of 30 the length is 1
            // or 2. A zero base leaves just the shifted field.
            TCGTemp *x = coin(25) ? tcg_constant_internal(t, 0) : in(t);
            tcg_gen_op5(INDEX_op_deposit, t, a(outp(t)), a(x), a(coin(30) ? in(t) : narrow(t)), ofs,
                        len);
            break;
        }
        case 26:
            // Both narrow() calls emit their extracts before this op. If they pick the same
            // temporary, the later extract wins and both operands read its value.
            tcg_gen_op4(INDEX_op_extract2, t, a(outp(t)), a(coin(40) ? narrow(t) : reg_in(t)),
                        a(coin(40) ? narrow(t) : reg_in(t)), 1 + r(W - 1));
            break;
        case 27: {
            // Only with a constant second input: the back end has neither,
            // the optimizer turns them into or and xor.
            TCGOpcode o = coin(50) ? INDEX_op_orc : INDEX_op_eqv;
            // With constant c, orc equals an or with ~c, and eqv equals an xor with ~c.
            tcg_gen_op3(o, t, a(outp(t)), a(in(t)), a(tcg_constant_internal(t, interesting())));
            break;
        }
        case 28: {
            // Products with constant factors.
            TCGTemp *lo = pool(t), *hi = pool(t);
            while (hi == lo) {
                hi = pool(t);
            }
            // The factors 0, 1 and 2 have simple products: 0 clears both halves, 1 leaves the
            // value in lo with a zero or sign high word, and 2 moves the top bit into hi.
            TCGTemp *y = coin(50) ? tcg_constant_internal(t, r(3)) : in(t);
            tcg_gen_op4(coin(50) ? INDEX_op_mulu2 : INDEX_op_muls2, t, a(lo), a(hi), a(in(t)),
                        a(y));
            break;
        }
        default: {
            TCGTemp *o = outp(t);
            tcg_gen_op2(INDEX_op_mov, t, a(o), a(in(t)));
            break;
        }
        }
    }

    // Emits one 128-bit op on the three block-wide vectors; output and inputs may be the same one.
    // Element size codes 0 to 3 mean 8, 16, 32 and 64 bits, and several cases narrow that range.
    void vector_op()
    {
        TCGType vt = TCG_TYPE_V128;
        unsigned vece = r(4);
        TCGTemp *x = vecs[r(vecs.size())], *y = vecs[r(vecs.size())], *o = vecs[r(vecs.size())];
        switch (r(8)) {
        case 0: {
            static const TCGOpcode ops[] = {INDEX_op_add_vec, INDEX_op_sub_vec, INDEX_op_and_vec,
                                            INDEX_op_or_vec,  INDEX_op_xor_vec, INDEX_op_andc_vec};
            vec_gen_3(ops[r(6)], vt, vece, a(o), a(coin(15) ? vconst(vt) : x),
                      a(coin(30) ? vconst(vt) : y));
            break;
        }
        case 6: {
            // The selects the optimizer turns into logic ops the host has.
            TCGTemp *b = y, *c = vconst(vt);
            // The op computes (b & x) | (c & ~x). With b all ones this is x | y, with b zero it is
            // y & ~x, and with c zero it is x & y.
            switch (r(4)) {
            case 0:
                b = tcg_constant_internal(vt, -1);
                c = y;
                break;
            case 1:
                b = tcg_constant_internal(vt, 0);
                c = y;
                break;
            case 2:
                c = tcg_constant_internal(vt, 0);
                break;
            default:
                // With equal choices the mask no longer matters and the result is y.
                c = b;
                break;
            }
            vec_gen_4(INDEX_op_bitsel_vec, vt, vece, a(o), a(x), a(b), a(c));
            break;
        }
        case 7: {
            // A constant first operand is moved second, the condition swapped.
            static const TCGCond c[] = {TCG_COND_EQ, TCG_COND_LT, TCG_COND_GT, TCG_COND_LTU,
                                        TCG_COND_GEU};
            // Size 3 is lowered to 2, so the unsigned conditions in this table never meet 64-bit
            // elements.
            unsigned e = MIN(vece, (unsigned)MO_32);
            vec_gen_4(INDEX_op_cmp_vec, vt, e, a(o), a(vconst(vt)), a(y), c[r(5)]);
            break;
        }
        case 1: {
            static const TCGOpcode ops[] = {INDEX_op_smin_vec, INDEX_op_umin_vec, INDEX_op_smax_vec,
                                            INDEX_op_umax_vec};
            vec_gen_3(ops[r(4)], vt, MIN(vece, (unsigned)MO_32), a(o), a(x), a(y));
            break;
        }
        case 2: {
            static const TCGCond c[] = {TCG_COND_EQ,  TCG_COND_NE, TCG_COND_LT,  TCG_COND_GE,
                                        TCG_COND_GT,  TCG_COND_LE, TCG_COND_LTU, TCG_COND_GEU,
                                        TCG_COND_GTU, TCG_COND_LEU};
            // For 64-bit elements only the first six conditions are drawn, which leaves out the
            // unsigned ones; the order of the table matters.
            TCGCond cc = c[r(vece == MO_64 ? 6 : 10)];
            vec_gen_4(INDEX_op_cmp_vec, vt, vece, a(o), a(x), a(y), cc);
            break;
        }
        case 3: {
            unsigned e = 1 + r(3);
            static const TCGOpcode ops[] = {INDEX_op_shli_vec, INDEX_op_shri_vec,
                                            INDEX_op_sari_vec};
            // The arithmetic right shift must stay last in the table, because 64-bit elements draw
            // only from the first two.
            TCGOpcode op = ops[r(e == MO_64 ? 2 : 3)];
            // The count stays below the element width: for e = 1 it runs from 0 to 15.
            vec_gen_3(op, vt, e, a(o), a(x), r(8 << e));
            break;
        }
        case 4:
            vec_gen_3(INDEX_op_mul_vec, vt, 1 + r(2), a(o), a(x), a(y));
            break;
        default: {
            // A 32-bit source fills elements of at most 32 bits.
            TCGType st = coin(50) && vece <= MO_32 ? TCG_TYPE_I32 : TCG_TYPE_I64;
            vec_gen_2_dup(vt, vece, o, reg_in(st));
            break;
        }
        }
    }

    // Repeats one element over the vector: size 0 with 0x80 gives 0x80 in each byte. The size is
    // drawn apart from that of the op using it, so lanes of a wider op still hold equal values,
    // while those of a narrower op may differ.
    TCGTemp *vconst(TCGType vt)
    {
        return tcg_constant_internal(vt, dup_const(r(4), interesting()));
    }

    void vec_gen_2_dup(TCGType vt, unsigned vece, TCGTemp *o, TCGTemp *src)
    {
        TCGOp *op = tcg_gen_op2(INDEX_op_dup_vec, vt, a(o), a(src));
        // The element size is set on the finished op, since tcg_gen_op2() takes only the type and
        // the operands.
        TCGOP_VECE(op) = vece;
    }

    // Builds the whole block. The order matters: temporaries are written before random ops read
    // them, open labels are placed before the results are copied out, and the exit comes last.
    // nops counts calls of one_op(), not emitted ops.
    void block(int nops)
    {
        tcg_gen_insn_start(0x1000, 0, 0);
        // Three to six of each; case 14 of one_op() needs three different ones.
        int n64 = 3 + r(4), n32 = 3 + r(4);
        for (int i = 0; i < n64; i++) {
            TCGTemp *ts = tcgv_i64_temp(tcg_temp_new_i64());
            t64.push_back(ts);
            // An unwritten temporary would have no defined value, and the runs could differ
            // without an error in the compiler.
            tcg_gen_op2(INDEX_op_mov, TCG_TYPE_I64, a(ts),
                        coin(70) ? tcgv_i64_arg(tcg_test_r[r(8)])
                                 : a(tcg_constant_internal(TCG_TYPE_I64, interesting())));
        }
        for (int i = 0; i < n32; i++) {
            TCGTemp *ts = tcgv_i32_temp(tcg_temp_new_i32());
            t32.push_back(ts);
            tcg_gen_op2(INDEX_op_mov, TCG_TYPE_I32, a(ts),
                        coin(70) ? tcgv_i32_arg(tcg_test_e[r(8)])
                                 : a(tcg_constant_internal(TCG_TYPE_I32, interesting())));
        }
        // Vectors from the CPU state's second half.
        for (int i = 0; i < 3; i++) {
            // Block-wide: the vectors live across the labels.
            TCGTemp *v = tcg_temp_new_internal(TCG_TYPE_V128, TEMP_TB);
            vecs.push_back(v);
            tcg_gen_op3(INDEX_op_ld_vec, TCG_TYPE_V128, a(v), tcgv_ptr_arg(tcg_env), 256 + 16 * i);
        }
        for (int i = 0; i < nops; i++) {
            one_op();
        }
        // A branch needs its target placed. Labels left open come after the random ops, so a taken
        // branch still reaches the copies below.
        while (!open_labels.empty()) {
            gen_set_label(open_labels.back());
            open_labels.pop_back();
        }
        // Make the temporaries observable.
        for (int i = 0; i < 6; i++) {
            // The sources are drawn at random and may repeat, so a block shows only some of its
            // temporaries. These registers lie outside the range the random ops use.
            tcg_gen_op2(INDEX_op_mov, TCG_TYPE_I64, tcgv_i64_arg(tcg_test_r[8 + i]),
                        a(pool(TCG_TYPE_I64)));
        }
        for (int i = 0; i < 6; i++) {
            tcg_gen_op2(INDEX_op_mov, TCG_TYPE_I32, tcgv_i32_arg(tcg_test_e[8 + i]),
                        a(pool(TCG_TYPE_I32)));
        }
        // Together with the next store this fills offsets 384 to 399 and 416 to 431, replacing
        // what random stores left there.
        tcg_gen_op3(INDEX_op_st_vec, TCG_TYPE_V128, a(vecs[0]), tcgv_ptr_arg(tcg_env), 256 + 128);
        tcg_gen_op3(INDEX_op_st_vec, TCG_TYPE_V128, a(vecs[1]), tcgv_ptr_arg(tcg_env), 256 + 160);
        // The exit value, 1 to 1000, is returned by each run and compared too.
        tcg_gen_exit_tb(1 + r(1000));
    }
};

} // namespace

static void fill(FakeCPU *c, std::mt19937_64 &rng)
{
    for (auto &x : c->regs) {
        x = rng();
    }
    for (auto &x : c->scratch) {
        x = rng();
    }
    // Some small values: interesting for compares and shifts.
    for (int i = 0; i < 32; i += 3) {
        // Applies to registers 0, 3, 6 and so on up to 30, leaving 0 to 255 in each.
        c->regs[i] &= 0xff;
    }
}

// An empty string means equal. Scratch memory is reported only as a whole, registers one by one
// with both values.
static std::string regs_diff(const FakeCPU &a, const FakeCPU &b)
{
    std::string d;
    if (memcmp(a.scratch, b.scratch, sizeof(a.scratch))) {
        d += " scratch differs";
    }
    for (int i = 0; i < 32; i++) {
        if (a.regs[i] != b.regs[i]) {
            char buf[96];
            snprintf(buf, sizeof(buf), " regs[%d] %016llx != %016llx", i,
                     (unsigned long long)a.regs[i], (unsigned long long)b.regs[i]);
            d += buf;
        }
    }
    return d;
}

// Runs each block three ways from the same starting state: interpreted as built, interpreted after
// code generation, and executed on the host. The first failing seed ends the test.
TEST(TcgOracle, RandomBlocksMatchTheInterpreter)
{
    int blocks = 2000;
    if (const char *e = getenv("ZUVO_TCG_ORACLE_BLOCKS")) {
        // Replaces the default, so it can also lower the number: 50 runs seeds 1 to 50.
        blocks = atoi(e);
    }
    cpuinfo_init();
    for (int seed = 1; seed <= blocks; seed++) {
        tcg_test_start_block();
        BlockGen g(seed);
        // Between 10 and 59 random operations; seed 50 gives 10.
        g.block(10 + seed % 50);
        // Kept now because tcg_test_gen() changes the op list, and a failure message needs both
        // forms.
        std::string before = tcg_test_dump_ops();

        // The data has its own generator, so it does not depend on how many draws the block took.
        std::mt19937_64 data(seed * 7919);
        FakeCPU start = {};
        fill(&start, data);
        // Each run writes to its state, so each needs its own copy.
        FakeCPU ref = start, host = start, after = start;
        // Must run before tcg_test_gen(), while the context still holds the ops as they were
        // generated.
        uintptr_t want = tcg_interp_run(tcg_ctx, fake_env(&ref));

        TranslationBlock *tb;
        int rc = tcg_test_gen(&tb);
        ASSERT_GE(rc, 0) << "seed " << seed;
        // The same call as before, but the context now holds the ops the allocator consumed.
        uintptr_t got_ir = tcg_interp_run(tcg_ctx, fake_env(&after));
        uintptr_t got = tcg_zuvo_tb_exec(fake_env(&host), tb->tc.ptr);

        // Checked first, so that the next check can take the consumed IR as correct. If both hold,
        // the host also agrees with the block as built.
        ASSERT_TRUE(want == got_ir && regs_diff(ref, after).empty())
            << "seed " << seed
            << ": the optimizer or liveness changed the meaning:" << regs_diff(ref, after) << "\n"
            << before << "\nafter:\n"
            << tcg_test_dump_ops();
        ASSERT_TRUE(got == got_ir && regs_diff(after, host).empty())
            << "seed " << seed << ": the allocator or back end: exit " << got << " want " << got_ir
            << regs_diff(after, host) << "\n"
            << tcg_test_dump_ops();
    }
}
