// The optimizer's rules on small op lists, shown as the dump after the pass.
#include <gtest/gtest.h>

#include "tcg-test.h"
#include "tcg/optimize.h"
#include "tcg/tcg-op.h"

// Small op lists are built in the current context, passed through the optimizer and compared as
// dumped text, so a changed operand order, temporary or op count fails a case. Two tables hold the
// cases as captureless builder functions, and a block has to be started before each builder runs.
// The second table is used twice: once for its text, and once to execute every runnable case.
// There the interpreter runs the ops as built, then host code is generated from the same list, and
// return values and CPU states must agree.
static std::string dump_after_optimize(void)
{
    tcg_optimize(tcg_ctx);
    return tcg_test_dump_ops();
}

// One op list and its exact dump. The builder is a plain function pointer, so the lambdas cannot
// capture and work on the shared context.
struct OptCase {
    const char *what;
    void (*build)(void);
    const char *want;
};

TEST(TcgOptimize, FoldingRules)
{
    // Cases that cannot be computed get fixed results: 9 / 0 folds to 9 and 9 % 0 to 0. INT_MIN /
    // -1 is not folded because the quotient, 2^31 for I32, does not fit the type, while INT_MIN %
    // -1 has the plain answer 0. I32 results wrap at 32 bits: 0x7fffffff + 1 is shown as
    // 0x80000000. Subtracting 5 becomes adding 0xfffffffffffffffb, its two's complement.
    const OptCase cases[] = {
        {"constant add folds",
         [] { tcg_gen_op3(INDEX_op_add, TCG_TYPE_I64, R(0), C64(2), C64(3)); },
         " mov_i64 r0,$0x5\n"},
        {"I32 results are truncated",
         [] { tcg_gen_op3(INDEX_op_add, TCG_TYPE_I32, E(0), C32(0x7fffffff), C32(1)); },
         " mov_i32 e0,$0x80000000\n"},
        {"sub of a constant becomes add of its negation",
         [] { tcg_gen_op3(INDEX_op_sub, TCG_TYPE_I64, R(0), R(1), C64(5)); },
         " add_i64 r0,r1,$0xfffffffffffffffb\n"},
        {"sub from zero becomes neg",
         [] { tcg_gen_op3(INDEX_op_sub, TCG_TYPE_I64, R(0), C64(0), R(1)); }, " neg_i64 r0,r1\n"},
        {"xor of copies is zero", [] { tcg_gen_op3(INDEX_op_xor, TCG_TYPE_I64, R(0), R(1), R(1)); },
         " mov_i64 r0,$0x0\n"},
        {"a constant first operand moves second",
         [] { tcg_gen_op3(INDEX_op_and, TCG_TYPE_I64, R(0), C64(12), R(1)); },
         " and_i64 r0,r1,$0xc\n"},
        {"signed INT_MIN / -1 is left alone",
         [] { tcg_gen_op3(INDEX_op_divs, TCG_TYPE_I32, E(0), C32(INT32_MIN), C32(-1)); },
         " divs_i32 e0,$0x80000000,$0xffffffff\n"},
        {"64-bit INT_MIN / -1 is left alone",
         [] { tcg_gen_op3(INDEX_op_divs, TCG_TYPE_I64, R(0), C64(INT64_MIN), C64(-1)); },
         " divs_i64 r0,$0x8000000000000000,$0xffffffffffffffff\n"},
        {"INT_MIN % -1 is 0",
         [] { tcg_gen_op3(INDEX_op_rems, TCG_TYPE_I64, R(0), C64(INT64_MIN), C64(-1)); },
         " mov_i64 r0,$0x0\n"},
        {"division by zero folds to the dividend",
         [] { tcg_gen_op3(INDEX_op_divu, TCG_TYPE_I64, R(0), C64(9), C64(0)); },
         " mov_i64 r0,$0x9\n"},
        {"remainder by zero folds to 0",
         [] { tcg_gen_op3(INDEX_op_remu, TCG_TYPE_I64, R(0), C64(9), C64(0)); },
         " mov_i64 r0,$0x0\n"},
        {"clz of zero moves the value-if-zero",
         [] { tcg_gen_op3(INDEX_op_clz, TCG_TYPE_I64, R(0), C64(0), R(1)); }, " mov_i64 r0,r1\n"},
        {"setcond LTU against 0 is false",
         [] { tcg_gen_op4(INDEX_op_setcond, TCG_TYPE_I64, R(0), R(1), C64(0), TCG_COND_LTU); },
         " mov_i64 r0,$0x0\n"},
        {"setcond GEU against 0 is true",
         [] { tcg_gen_op4(INDEX_op_setcond, TCG_TYPE_I64, R(0), R(1), C64(0), TCG_COND_GEU); },
         " mov_i64 r0,$0x1\n"},
        {"known masks make an and a copy",
         [] {
             // A byte load can set bits 0 to 7 only, so the and with 0xff removes nothing and its
             // result is a copy.
             tcg_gen_op3(INDEX_op_ld8u, TCG_TYPE_I64, R(0), tcgv_ptr_arg(tcg_env), 300);
             tcg_gen_op3(INDEX_op_and, TCG_TYPE_I64, R(1), R(0), C64(0xff));
         },
         " ld8u_i64 r0,env,$0x12c\n mov_i64 r1,r0\n"},
        {"brcond TSTNE inside the known bits becomes NE 0",
         [] {
             // The mask covers each bit the loaded byte can have, so "some masked bit is set"
             // means the same as "not zero".
             TCGLabel *l = gen_new_label();
             tcg_gen_op3(INDEX_op_ld8u, TCG_TYPE_I64, R(0), tcgv_ptr_arg(tcg_env), 300);
             tcg_gen_brcond(TCG_TYPE_I64, TCG_COND_TSTNE, tcgv_i64_temp(tcg_test_r[0]),
                            tcgv_i64_temp(tcg_constant_i64(0xff)), l);
             gen_set_label(l);
         },
         " ld8u_i64 r0,env,$0x12c\n brcond_i64 r0,$0x0,ne,$L0\n set_label $L0\n"},
        {"a load of a just-loaded env slot becomes a move",
         [] {
             // Nothing is stored between the loads, so r0 still holds what offset 264 (0x108)
             // contains.
             tcg_gen_op3(INDEX_op_ld, TCG_TYPE_I64, R(0), tcgv_ptr_arg(tcg_env), 264);
             tcg_gen_op3(INDEX_op_ld, TCG_TYPE_I64, R(1), tcgv_ptr_arg(tcg_env), 264);
         },
         " ld_i64 r0,env,$0x108\n mov_i64 r1,r0\n"},
        {"a store through another base forgets the copies",
         [] {
             tcg_gen_op3(INDEX_op_ld, TCG_TYPE_I64, R(0), tcgv_ptr_arg(tcg_env), 264);
             // r3 may point into the CPU state, so after this store the slot's content is no
             // longer known and the second load must remain.
             tcg_gen_op3(INDEX_op_st, TCG_TYPE_I64, R(2), R(3), 0);
             tcg_gen_op3(INDEX_op_ld, TCG_TYPE_I64, R(1), tcgv_ptr_arg(tcg_env), 264);
         },
         " ld_i64 r0,env,$0x108\n st_i64 r2,r3,$0x0\n ld_i64 r1,env,$0x108\n"},
        {"two barriers merge",
         [] {
             // The add between the barriers does not touch memory, so the second barrier can join
             // the first. The result carries the orders of both, rr and wr, and the stronger seq.
             tcg_gen_mb(TCG_MO_LD_LD);
             tcg_gen_op3(INDEX_op_add, TCG_TYPE_I64, R(0), R(1), R(2));
             tcg_gen_mb((TCGBar)(TCG_MO_ST_LD | TCG_BAR_SC));
         },
         " mb seq:rr+wr\n add_i64 r0,r1,r2\n"},
        {"a move to a copy is removed",
         [] {
             tcg_gen_op2(INDEX_op_mov, TCG_TYPE_I64, R(0), R(1));
             // r0 is already known to be a copy of r1 here, so repeating the move has no effect.
             tcg_gen_op2(INDEX_op_mov, TCG_TYPE_I64, R(0), R(1));
         },
         " mov_i64 r0,r1\n"},
        {"and with 0xff becomes an extract; with 0x7f it stays",
         [] {
             // 0xff is a whole byte and becomes an extract of 8 bits at offset 0; the 7-bit mask
             // 0x7f is kept as an and.
             tcg_gen_op3(INDEX_op_and, TCG_TYPE_I64, R(0), R(1), C64(0xff));
             tcg_gen_op3(INDEX_op_and, TCG_TYPE_I64, R(2), R(1), C64(0x7f));
         },
         " extract_i64 r0,r1,$0x0,$0x8\n and_i64 r2,r1,$0x7f\n"},
        {"setcond TSTNE of one bit is a shift and an and",
         [] { tcg_gen_op4(INDEX_op_setcond, TCG_TYPE_I32, E(0), E(1), C32(0x10), TCG_COND_TSTNE); },
         " shr_i32 e0,e1,$0x4\n and_i32 e0,e0,$0x1\n"},
        {"negsetcond TSTEQ of bit 0 is an and and an add of -1",
         [] { tcg_gen_op4(INDEX_op_negsetcond, TCG_TYPE_I64, R(0), R(1), C64(1), TCG_COND_TSTEQ); },
         " and_i64 r0,r1,$0x1\n add_i64 r0,r0,$0xffffffffffffffff\n"},
        {"setcond EQ 0 of a value known to be 0 or 1 is an xor with 1",
         [] {
             // A setcond result is 0 or 1, so comparing it with 0 just flips it: 0 ^ 1 = 1 and 1 ^
             // 1 = 0.
             tcg_gen_op4(INDEX_op_setcond, TCG_TYPE_I64, R(1), R(2), R(3), TCG_COND_LT);
             tcg_gen_op4(INDEX_op_setcond, TCG_TYPE_I64, R(0), R(1), C64(0), TCG_COND_EQ);
         },
         " setcond_i64 r1,r2,r3,lt\n xor_i64 r0,r1,$0x1\n"},
        {"an addco of 0 makes the following addci two adds",
         [] {
             // Adding 0 cannot carry, so the carry into the addci is known to be 0 and both ops
             // become plain adds. The add of 0 itself stays in the list.
             tcg_gen_op3(INDEX_op_addco, TCG_TYPE_I64, R(0), R(1), C64(0));
             tcg_gen_op3(INDEX_op_addci, TCG_TYPE_I64, R(2), R(3), R(4));
         },
         " add_i64 r0,r1,$0x0\n add_i64 r2,r3,r4\n"},
        {"xor with -1 becomes not",
         [] { tcg_gen_op3(INDEX_op_xor, TCG_TYPE_I32, E(0), E(1), C32(-1)); }, " not_i32 e0,e1\n"},
        {"andc of a constant becomes and of its complement",
         [] { tcg_gen_op3(INDEX_op_andc, TCG_TYPE_I64, R(0), R(1), C64(0xf0)); },
         " and_i64 r0,r1,$0xffffffffffffff0f\n"},
        {"division by 1 is a move",
         [] { tcg_gen_op3(INDEX_op_divu, TCG_TYPE_I64, R(0), R(1), C64(1)); }, " mov_i64 r0,r1\n"},
        {"smin with the most negative value is that value",
         [] { tcg_gen_op3(INDEX_op_smin, TCG_TYPE_I32, E(0), E(1), C32(INT32_MIN)); },
         " mov_i32 e0,$0x80000000\n"},
        {"extu of a byte load keeps its known bits",
         [] {
             // The known zero bits have to survive the change of type: the byte is below 0x100, so
             // a mask of 0x1ff still covers it.
             tcg_gen_op3(INDEX_op_ld8u, TCG_TYPE_I32, E(0), tcgv_ptr_arg(tcg_env), 300);
             tcg_gen_op2(INDEX_op_extu_i32_i64, TCG_TYPE_I64, R(0), E(0));
             tcg_gen_op3(INDEX_op_and, TCG_TYPE_I64, R(1), R(0), C64(0x1ff));
         },
         " ld8u_i32 e0,env,$0x12c\n extu_i32_i64 r0,e0\n mov_i64 r1,r0\n"},
        {"movcond of 0 and 1 is an inverted setcond",
         [] {
             // The result is 0 when r1 < r2 and 1 otherwise, which is the setcond of the opposite
             // condition, ge.
             tcg_gen_op6(INDEX_op_movcond, TCG_TYPE_I64, R(0), R(1), R(2), C64(0), C64(1),
                         TCG_COND_LT);
         },
         " setcond_i64 r0,r1,r2,ge\n"},
        {"known bits follow a constant shift",
         [] {
             // The possible bits move with the shift, from 0xff to 0xff00, which is exactly the
             // later mask.
             tcg_gen_op3(INDEX_op_ld8u, TCG_TYPE_I64, R(0), tcgv_ptr_arg(tcg_env), 300);
             tcg_gen_op3(INDEX_op_shl, TCG_TYPE_I64, R(1), R(0), C64(8));
             tcg_gen_op3(INDEX_op_and, TCG_TYPE_I64, R(2), R(1), C64(0xff00));
         },
         " ld8u_i64 r0,env,$0x12c\n shl_i64 r1,r0,$0x8\n mov_i64 r2,r1\n"},
        {"lea folds a constant base into the displacement",
         [] { tcg_gen_op5(INDEX_op_lea, TCG_TYPE_I64, R(0), C64(0x1000), R(1), 2, 8); },
         " lea_i64 r0,$0x0,r1,$0x2,$0x1008\n"},
    };
    for (const OptCase &c : cases) {
        // The op list belongs to the shared context, so each case needs a fresh block or it would
        // dump its predecessors' ops too.
        tcg_test_start_block();
        c.build();
        EXPECT_EQ(dump_after_optimize(), c.want) << c.what;
    }
}

// ---- The rewriting rules: the op list after the pass, and the block run on
// the host against the interpreter on the op list before the pass -----------

#include <random>

#include "tcg-interp/interp.h"
#include "util/cpuinfo.h"

static TCGArg ENV(void)
{
    return tcgv_ptr_arg(tcg_env);
}
// I64 values with known bits: a byte or a signed byte of the CPU state.
static void ld8u(int r)
{
    // Register r loads from offset 8 * (r + 1), so r0 reads 0x8 and r7 reads 0x40. Different
    // registers use different slots, which keeps one load from being turned into a copy of
    // another.
    tcg_gen_op3(INDEX_op_ld8u, TCG_TYPE_I64, R(r), ENV(), 8 * (r + 1));
}
static void ld8s(int r)
{
    // Bits 7 to 63 of the result are equal, which is the fact the sign-copy cases depend on.
    tcg_gen_op3(INDEX_op_ld8s, TCG_TYPE_I64, R(r), ENV(), 8 * (r + 1));
}
// Branches over a single move to r15. The move makes the branch visible in the final state: r15 is
// set to 1 only when the branch is not taken.
static void branch_to_end(TCGCond c, int r, uint64_t v)
{
    TCGLabel *l = gen_new_label();
    tcg_gen_brcond(TCG_TYPE_I64, c, tcgv_i64_temp(tcg_test_r[r]),
                   tcgv_i64_temp(tcg_constant_i64(v)), l);
    tcg_gen_op2(INDEX_op_mov, TCG_TYPE_I64, R(15), C64(1));
    gen_set_label(l);
}
// A test of one bit that is not a sign copy stays a test (of that bit).
static void test_bit(int r, uint64_t bit)
{
    // The test is expanded to a shift and an and, so the dump shows the tested bit as the shift
    // count: 0x4000 gives 0xe.
    tcg_gen_op4(INDEX_op_setcond, TCG_TYPE_I64, R(14), R(r), C64(bit), TCG_COND_TSTNE);
}
static bool host_has_avx512vl(void)
{
    // Both features are required, hence the comparison with the full mask rather than a test for
    // nonzero.
    return (cpuinfo & (CPUINFO_AVX512F | CPUINFO_AVX512VL)) == (CPUINFO_AVX512F | CPUINFO_AVX512VL);
}
// N vector temporaries loaded from the CPU state, made first in a block so
// that the dump names them tmp0 upwards.
static void vld(TCGArg *v, int n)
{
    // Creation and loading are separate loops so that the temporaries are allocated one after
    // another before any load is emitted.
    for (int i = 0; i < n; i++) {
        v[i] = temp_arg(tcg_temp_new_internal(TCG_TYPE_V128, TEMP_EBB));
    }
    for (int i = 0; i < n; i++) {
        // Sources start at offset 256 (0x100), 16 bytes apart.
        tcg_gen_op3(INDEX_op_ld_vec, TCG_TYPE_V128, v[i], ENV(), 256 + 16 * i);
    }
}
static void vst(TCGArg v, int i)
{
    // Results start 64 bytes after the sources, at 0x140, which leaves room for four source
    // vectors. Storing a result puts it in the CPU state, where it can be compared after the block
    // has run.
    tcg_gen_op3(INDEX_op_st_vec, TCG_TYPE_V128, v, ENV(), 256 + 64 + 16 * i);
}
static TCGArg VC(int64_t v)
{
    return temp_arg(tcg_constant_internal(TCG_TYPE_V128, v));
}

struct RuleCase {
    const char *what;
    void (*build)(void);
    // Null where the expected text depends on the host's features: the text test skips such a
    // case, but it is still executed.
    const char *want; // the op list after the pass
    // False where an op the back end lacks (nand, nor) remains.
    bool runs = true;
};

// Shared by the text test and the execution test. Inverted logic moves the complement into the
// constant: r1 | ~0xf0 is an or with 0xffffffffffffff0f. Double-width products are folded into two
// moves: unsigned (2^64 - 1) * 3 is 3 * 2^64 - 3, so the high half is 2 and the low half
// 0xfffffffffffffffd. Signed -2 * 3 is -6, whose high half is all ones.
static const RuleCase rule_cases[] = {
    {"orc of a constant becomes or of its complement",
     [] { tcg_gen_op3(INDEX_op_orc, TCG_TYPE_I64, R(0), R(1), C64(0xf0)); },
     " or_i64 r0,r1,$0xffffffffffffff0f\n"},
    {"orc of copies is all ones", [] { tcg_gen_op3(INDEX_op_orc, TCG_TYPE_I64, R(0), R(1), R(1)); },
     " mov_i64 r0,$0xffffffffffffffff\n"},
    {"orc from zero is not", [] { tcg_gen_op3(INDEX_op_orc, TCG_TYPE_I32, E(0), C32(0), E(1)); },
     " not_i32 e0,e1\n"},
    {"eqv of a constant becomes xor of its complement",
     [] { tcg_gen_op3(INDEX_op_eqv, TCG_TYPE_I32, E(0), E(1), C32(0xff)); },
     " xor_i32 e0,e1,$0xffffff00\n"},
    {"eqv with all ones is a copy",
     [] { tcg_gen_op3(INDEX_op_eqv, TCG_TYPE_I64, R(0), R(1), C64(-1)); }, " mov_i64 r0,r1\n"},
    {"nand with all ones is not",
     [] { tcg_gen_op3(INDEX_op_nand, TCG_TYPE_I64, R(0), R(1), C64(-1)); }, " not_i64 r0,r1\n"},
    {"nor with zero is not", [] { tcg_gen_op3(INDEX_op_nor, TCG_TYPE_I64, R(0), C64(0), R(1)); },
     " not_i64 r0,r1\n"},
    {"nand and nor keep the known bits",
     [] {
         // Both inputs have bits 8 to 63 clear, so nor and nand have those bits set for certain.
         ld8u(1);
         ld8u(2);
         tcg_gen_op3(INDEX_op_nor, TCG_TYPE_I64, R(0), R(1), R(2));
         // The mask drops the unknown low byte and keeps the bits known to be ones, leaving a
         // constant.
         tcg_gen_op3(INDEX_op_and, TCG_TYPE_I64, R(3), R(0), C64(~0xffll));
         tcg_gen_op3(INDEX_op_nand, TCG_TYPE_I64, R(4), R(1), R(2));
         // The or sets bits that are already ones, so it is a copy of r4.
         tcg_gen_op3(INDEX_op_or, TCG_TYPE_I64, R(5), R(4), C64(~0xffll));
     },
     " ld8u_i64 r1,env,$0x10\n ld8u_i64 r2,env,$0x18\n nor_i64 r0,r1,r2\n"
     " mov_i64 r3,$0xffffffffffffff00\n nand_i64 r4,r1,r2\n mov_i64 r5,r4\n",
     false},
    {"andc from all ones is not",
     [] { tcg_gen_op3(INDEX_op_andc, TCG_TYPE_I64, R(0), C64(-1), R(1)); }, " not_i64 r0,r1\n"},
    {"a product of constants is two moves",
     [] { tcg_gen_op4(INDEX_op_mulu2, TCG_TYPE_I64, R(0), R(1), C64(-1), C64(3)); },
     " mov_i64 r1,$0x2\n mov_i64 r0,$0xfffffffffffffffd\n"},
    {"a signed 32-bit product of constants",
     [] { tcg_gen_op4(INDEX_op_muls2, TCG_TYPE_I32, E(0), E(1), C32(-2), C32(3)); },
     " mov_i32 e1,$0xffffffff\n mov_i32 e0,$0xfffffffa\n"},
    {"a product with zero is zero in both halves",
     [] { tcg_gen_op4(INDEX_op_mulu2, TCG_TYPE_I64, R(0), R(1), R(2), C64(0)); },
     " mov_i64 r1,$0x0\n mov_i64 r0,$0x0\n"},
    {"a signed product with one: the high half is the sign",
     [] { tcg_gen_op4(INDEX_op_muls2, TCG_TYPE_I64, R(0), R(1), C64(1), R(2)); },
     " mov_i64 r0,r2\n sar_i64 r1,r0,$0x3f\n"},
    {"an unsigned product with one: the high half is zero",
     [] { tcg_gen_op4(INDEX_op_mulu2, TCG_TYPE_I32, E(0), E(1), E(2), C32(1)); },
     " mov_i32 e0,e2\n mov_i32 e1,$0x0\n"},
    {"a variable right shift of a zero-extended value keeps its zero top",
     [] {
         // Whatever the count, bits 8 to 63 stay zero and so equal the sign bit. A test of bit 8
         // can therefore be asked as "less than zero".
         ld8u(0);
         tcg_gen_op3(INDEX_op_shr, TCG_TYPE_I64, R(1), R(0), R(2));
         branch_to_end(TCG_COND_TSTNE, 1, 0x100);
     },
     " ld8u_i64 r0,env,$0x8\n shr_i64 r1,r0,r2\n brcond_i64 r1,$0x0,lt,$L0\n"
     " mov_i64 r15,$0x1\n set_label $L0\n"},
    {"a variable right shift of a sign-extended value loses the sign copies",
     [] {
         // The logical shift brings zeros in from the top, so the upper bits need not be equal any
         // more: -128 >> 1 has bit 8 set and bit 63 clear. The bit test must not turn into a sign
         // test.
         ld8s(0);
         tcg_gen_op3(INDEX_op_shr, TCG_TYPE_I64, R(1), R(0), R(2));
         branch_to_end(TCG_COND_TSTNE, 1, 0x100);
     },
     " ld8s_i64 r0,env,$0x8\n shr_i64 r1,r0,r2\n brcond_i64 r1,$0x100,tstne,$L0\n"
     " mov_i64 r15,$0x1\n set_label $L0\n"},
    {"a zero-extending byte swap moves the known bits",
     [] {
         // The unknown byte moves from bits 0-7 to 8-15: 0xab becomes 0xab00. Masking with 0xff00
         // then changes nothing.
         ld8u(0);
         tcg_gen_op3(INDEX_op_bswap16, TCG_TYPE_I64, R(1), R(0), TCG_BSWAP_IZ | TCG_BSWAP_OZ);
         tcg_gen_op3(INDEX_op_and, TCG_TYPE_I64, R(2), R(1), C64(0xff00));
     },
     " ld8u_i64 r0,env,$0x8\n bswap16_i64 r1,r0,iz,oz\n mov_i64 r2,r1\n"},
    {"a byte swap without output flags promises nothing above the width",
     [] {
         // With neither OZ nor OS given, bits from 16 up are unknown, so the and that clears bit
         // 16 has to stay.
         ld8u(0);
         tcg_gen_op3(INDEX_op_bswap16, TCG_TYPE_I64, R(1), R(0), TCG_BSWAP_IZ);
         tcg_gen_op3(INDEX_op_and, TCG_TYPE_I64, R(2), R(1), C64(~0x10000ll));
     },
     " ld8u_i64 r0,env,$0x8\n bswap16_i64 r1,r0,iz\n and_i64 r2,r1,$0xfffffffffffeffff\n"},
    {"a sign-extending byte swap: copies of bit 15 and no more",
     [] {
         // Sign extension makes bits 15 to 63 equal. Bit 14 is not one of them and keeps its own
         // test, while the test of 0x8000 becomes a sign test.
         ld8u(0);
         tcg_gen_op3(INDEX_op_bswap16, TCG_TYPE_I64, R(1), R(0), TCG_BSWAP_IZ | TCG_BSWAP_OS);
         test_bit(1, 0x4000);
         branch_to_end(TCG_COND_TSTNE, 1, 0x8000);
     },
     " ld8u_i64 r0,env,$0x8\n bswap16_i64 r1,r0,iz,os\n shr_i64 r14,r1,$0xe\n"
     " and_i64 r14,r14,$0x1\n brcond_i64 r1,$0x0,lt,$L0\n mov_i64 r15,$0x1\n set_label $L0\n"},
    {"a sign extract of a sign-extended field is a copy",
     [] {
         // The first extract makes bits 7 to 63 equal, so extending again from bit 15 gives the
         // same value.
         tcg_gen_op4(INDEX_op_sextract, TCG_TYPE_I64, R(1), R(0), 0, 8);
         tcg_gen_op4(INDEX_op_sextract, TCG_TYPE_I64, R(2), R(1), 0, 16);
     },
     " sextract_i64 r1,r0,$0x0,$0x8\n mov_i64 r2,r1\n"},
    {"a sign extract: copies of the field's top bit and no more",
     [] {
         // The field lands in bits 0 to 7 and its top bit, 7, is copied upwards. Testing 0x80 is
         // therefore a sign test; testing 0x40, just below it, is not.
         tcg_gen_op4(INDEX_op_sextract, TCG_TYPE_I64, R(1), R(0), 8, 8);
         test_bit(1, 0x40);
         branch_to_end(TCG_COND_TSTNE, 1, 0x80);
     },
     " sextract_i64 r1,r0,$0x8,$0x8\n shr_i64 r14,r1,$0x6\n and_i64 r14,r14,$0x1\n"
     " brcond_i64 r1,$0x0,lt,$L0\n mov_i64 r15,$0x1\n set_label $L0\n"},
    {"a deposit of constants is a constant",
     [] { tcg_gen_op5(INDEX_op_deposit, TCG_TYPE_I64, R(0), C64(0x1234), C64(0xab), 4, 8); },
     " mov_i64 r0,$0x1ab4\n"},
    {"a deposit of a field known to be zero is an and",
     [] {
         // The shift leaves the low 8 bits of r2 zero, and those are the ones deposited, so the op
         // just clears the field in r1.
         tcg_gen_op3(INDEX_op_shl, TCG_TYPE_I64, R(2), R(3), C64(8));
         tcg_gen_op5(INDEX_op_deposit, TCG_TYPE_I64, R(0), R(1), R(2), 0, 8);
     },
     " shl_i64 r2,r3,$0x8\n and_i64 r0,r1,$0xffffffffffffff00\n"},
    {"a deposit of a field known to be ones is an or",
     [] {
         // Only the low 8 bits of r2 are used and they are all ones; its unknown upper bits do not
         // matter.
         tcg_gen_op3(INDEX_op_or, TCG_TYPE_I64, R(2), R(3), C64(0xff));
         tcg_gen_op5(INDEX_op_deposit, TCG_TYPE_I64, R(0), R(1), R(2), 0, 8);
     },
     " or_i64 r2,r3,$0xff\n or_i64 r0,r1,$0xff\n"},
    {"a deposit of a constant clears the field and sets its bits",
     [] { tcg_gen_op5(INDEX_op_deposit, TCG_TYPE_I64, R(0), R(1), C64(5), 8, 4); },
     " and_i64 r0,r1,$0xfffffffffffff0ff\n or_i64 r0,r0,$0x500\n"},
    {"a deposit into zero at offset 0 is an and",
     [] { tcg_gen_op5(INDEX_op_deposit, TCG_TYPE_I64, R(0), C64(0), R(1), 0, 12); },
     " and_i64 r0,r1,$0xfff\n"},
    {"a deposit of a narrow value into zero is a shift",
     [] {
         // The loaded byte has nothing above bit 7, so it needs no masking before it is shifted
         // into place. The 16-bit, 12-bit and 40-bit cases that follow have unknown upper bits and
         // must remove them first. For the 40-bit field at offset 8, shifting up by 24 (0x18)
         // drops the upper 24 bits, and shifting down by 16 (0x10) leaves the field at bit 8.
         ld8u(1);
         tcg_gen_op5(INDEX_op_deposit, TCG_TYPE_I64, R(0), C64(0), R(1), 8, 8);
     },
     " ld8u_i64 r1,env,$0x10\n shl_i64 r0,r1,$0x8\n"},
    {"a 16-bit deposit into zero: extract, then shift",
     [] { tcg_gen_op5(INDEX_op_deposit, TCG_TYPE_I64, R(0), C64(0), R(1), 4, 16); },
     " extract_i64 r0,r1,$0x0,$0x10\n shl_i64 r0,r0,$0x4\n"},
    {"a 12-bit deposit into zero: and with the encodable mask, then shift",
     [] { tcg_gen_op5(INDEX_op_deposit, TCG_TYPE_I32, E(0), C32(0), E(1), 4, 12); },
     " and_i32 e0,e1,$0xfff\n shl_i32 e0,e0,$0x4\n"},
    {"a 40-bit deposit into zero: shifted up, then down",
     [] { tcg_gen_op5(INDEX_op_deposit, TCG_TYPE_I64, R(0), C64(0), R(1), 8, 40); },
     " shl_i64 r0,r1,$0x18\n shr_i64 r0,r0,$0x10\n"},
    {"a byte deposit at offset 0 stays for the back end",
     [] { tcg_gen_op5(INDEX_op_deposit, TCG_TYPE_I64, R(0), R(1), R(2), 0, 8); },
     " deposit_i64 r0,r1,r2,$0x0,$0x8\n"},
    {"a field reaching the top is a double-word shift",
     [] { tcg_gen_op5(INDEX_op_deposit, TCG_TYPE_I64, R(0), R(1), R(2), 48, 16); },
     " shl_i64 r0,r1,$0x10\n extract2_i64 r0,r0,r2,$0x10\n"},
    {"a low field is a double-word shift and a rotate",
     [] { tcg_gen_op5(INDEX_op_deposit, TCG_TYPE_I32, E(0), E(1), E(2), 0, 24); },
     " extract2_i32 e0,e1,e2,$0x18\n rotl_i32 e0,e0,$0x18\n"},
    {"a deposit over the whole width is a copy of the field",
     [] { tcg_gen_op5(INDEX_op_deposit, TCG_TYPE_I32, E(0), E(1), E(2), 0, 32); },
     " mov_i32 e0,e2\n"},
    {"a deposit keeps the sign copies above the field only",
     [] {
         // r1 has bits 7 to 63 equal, but the deposit replaces bits 0 to 7 with bits of r2. Bit 7
         // is then independent and keeps its test, while bit 8 is still a copy of the sign.
         ld8s(1);
         tcg_gen_op5(INDEX_op_deposit, TCG_TYPE_I64, R(0), R(1), R(2), 0, 8);
         test_bit(0, 0x80);
         branch_to_end(TCG_COND_TSTNE, 0, 0x100);
     },
     " ld8s_i64 r1,env,$0x10\n deposit_i64 r0,r1,r2,$0x0,$0x8\n shr_i64 r14,r0,$0x7\n"
     " and_i64 r14,r14,$0x1\n brcond_i64 r0,$0x0,lt,$L0\n mov_i64 r15,$0x1\n set_label $L0\n"},
    {"extract2 of a high part with nothing in it is a right shift",
     [] { tcg_gen_op4(INDEX_op_extract2, TCG_TYPE_I64, R(0), R(1), C64(0), 8); },
     " shr_i64 r0,r1,$0x8\n"},
    {"extract2 of a low part with nothing left in it is a left shift",
     [] {
         // Shifting the pair right by 8 drops the whole byte in r1, so what remains is the low 8
         // bits of r2 at the top: a left shift by 64 - 8 = 56 (0x38).
         ld8u(1);
         tcg_gen_op4(INDEX_op_extract2, TCG_TYPE_I64, R(0), R(1), R(2), 8);
     },
     " ld8u_i64 r1,env,$0x10\n shl_i64 r0,r2,$0x38\n"},
    {"lea of a constant base cancelling the displacement is a copy",
     [] { tcg_gen_op5(INDEX_op_lea, TCG_TYPE_I64, R(0), C64(8), R(1), 0, -8); },
     " mov_i64 r0,r1\n"},
    {"lea of a constant base without scale is an add",
     [] { tcg_gen_op5(INDEX_op_lea, TCG_TYPE_I64, R(0), C64(0x10), R(1), 0, 4); },
     " add_i64 r0,r1,$0x14\n"},
    {"lea of a scaled index alone is a shift",
     [] { tcg_gen_op5(INDEX_op_lea, TCG_TYPE_I64, R(0), C64(0), R(1), 3, 0); },
     " shl_i64 r0,r1,$0x3\n"},
    {"lea whose base and displacement do not fit 32 bits keeps the base",
     [] { tcg_gen_op5(INDEX_op_lea, TCG_TYPE_I64, R(0), C64(0x100000000ll), R(1), 2, 8); },
     " lea_i64 r0,$0x100000008,r1,$0x2,$0x0\n"},
    {"lea of a constant index is an add",
     [] { tcg_gen_op5(INDEX_op_lea, TCG_TYPE_I64, R(0), R(1), C64(4), 2, 0); },
     " add_i64 r0,r1,$0x10\n"},
    {"lea of a constant index cancelling the displacement is a copy",
     [] { tcg_gen_op5(INDEX_op_lea, TCG_TYPE_I32, E(0), E(1), C32(2), 2, -8); },
     " mov_i32 e0,e1\n"},
    {"an unknown carry leaves the chain",
     [] {
         // Adding 1 carries only if r1 is all ones, which is not known here, so both ops must keep
         // using the carry.
         tcg_gen_op3(INDEX_op_addco, TCG_TYPE_I64, R(0), R(1), C64(1));
         tcg_gen_op3(INDEX_op_addci, TCG_TYPE_I64, R(2), R(3), R(4));
     },
     " addco_i64 r0,r1,$0x1\n addci_i64 r2,r3,r4\n"},
    {"a known carry of 1 into addci: two adds",
     [] {
         // All ones plus 1 wraps to 0 and carries, a simple way to obtain a known carry of 1; the
         // cases below start the same way. The first op no longer has to produce the carry and
         // becomes an add.
         tcg_gen_op3(INDEX_op_addco, TCG_TYPE_I64, R(0), C64(-1), C64(1));
         tcg_gen_op3(INDEX_op_addci, TCG_TYPE_I64, R(2), R(3), R(4));
     },
     " add_i64 r0,$0xffffffffffffffff,$0x1\n add_i64 r2,r3,r4\n add_i64 r2,r2,$0x1\n"},
    {"a known carry of 1 into addci of a constant: the constant is incremented",
     [] {
         // The carry is folded into the constant, 5 + 1 = 6, so a single add is enough.
         tcg_gen_op3(INDEX_op_addco, TCG_TYPE_I64, R(0), C64(-1), C64(1));
         tcg_gen_op3(INDEX_op_addci, TCG_TYPE_I64, R(2), R(3), C64(5));
     },
     " add_i64 r0,$0xffffffffffffffff,$0x1\n add_i64 r2,r3,$0x6\n"},
    {"a known carry of 1 into addcio of a constant: addco of the next constant",
     [] {
         tcg_gen_op3(INDEX_op_addco, TCG_TYPE_I32, E(0), C32(-1), C32(1));
         // The carry out is still needed by the next op. Since 5 + 1 does not wrap, adding 6
         // without a carry in gives the same sum and the same carry out.
         tcg_gen_op3(INDEX_op_addcio, TCG_TYPE_I32, E(2), E(3), C32(5));
         tcg_gen_op3(INDEX_op_addci, TCG_TYPE_I32, E(4), E(5), E(6));
     },
     " add_i32 e0,$0xffffffff,$0x1\n addco_i32 e2,e3,$0x6\n addci_i32 e4,e5,e6\n"},
    {"a known carry of 1 into addcio of registers: addc1o",
     [] {
         // There is no constant to absorb the carry, and the carry out is needed, so the op
         // becomes the variant with a fixed carry in of 1.
         tcg_gen_op3(INDEX_op_addco, TCG_TYPE_I64, R(0), C64(-1), C64(1));
         tcg_gen_op3(INDEX_op_addcio, TCG_TYPE_I64, R(2), R(3), R(4));
         tcg_gen_op3(INDEX_op_addci, TCG_TYPE_I64, R(5), R(6), R(7));
     },
     " add_i64 r0,$0xffffffffffffffff,$0x1\n addc1o_i64 r2,r3,r4\n addci_i64 r5,r6,r7\n"},
    {"addc1o with the maximum always carries; squashed, it adds the wrapped constant",
     [] {
         // r3 + (2^64 - 1) + 1 is r3 + 2^64: the value is r3 and the carry out is 1 for any r3.
         // The chain ends here, and the last addci becomes two adds.
         tcg_gen_op3(INDEX_op_addco, TCG_TYPE_I64, R(0), C64(-1), C64(1));
         tcg_gen_op3(INDEX_op_addcio, TCG_TYPE_I64, R(2), R(3), C64(-1));
         tcg_gen_op3(INDEX_op_addci, TCG_TYPE_I64, R(4), R(5), R(6));
     },
     " add_i64 r0,$0xffffffffffffffff,$0x1\n add_i64 r2,r3,$0x0\n add_i64 r4,r5,r6\n"
     " add_i64 r4,r4,$0x1\n"},
    {"a squashed addc1o of registers adds one after it",
     [] {
         tcg_gen_op3(INDEX_op_addco, TCG_TYPE_I64, R(0), C64(-1), C64(1));
         // Two bytes and a carry in sum to at most 255 + 255 + 1 = 511, so there is no carry out.
         // The addcio can then be split into two adds, and the addci after it needs no extra 1.
         ld8u(3);
         ld8u(4);
         tcg_gen_op3(INDEX_op_addcio, TCG_TYPE_I64, R(2), R(3), R(4));
         tcg_gen_op3(INDEX_op_addci, TCG_TYPE_I64, R(5), R(6), R(7));
     },
     " add_i64 r0,$0xffffffffffffffff,$0x1\n ld8u_i64 r3,env,$0x20\n ld8u_i64 r4,env,$0x28\n"
     " add_i64 r2,r3,r4\n add_i64 r2,r2,$0x1\n add_i64 r5,r6,r7\n"},
    {"a known borrow of 1 into subbi of a constant: add of its complement",
     [] {
         // 0 - 1 always borrows, the counterpart of the known carry above. r3 - 5 - 1 is r3 - 6,
         // written as an add of 0xfffffffffffffffa.
         tcg_gen_op3(INDEX_op_subbo, TCG_TYPE_I64, R(0), C64(0), C64(1));
         tcg_gen_op3(INDEX_op_subbi, TCG_TYPE_I64, R(2), R(3), C64(5));
     },
     " sub_i64 r0,$0x0,$0x1\n add_i64 r2,r3,$0xfffffffffffffffa\n"},
    {"a known borrow of 1 into subbi of registers: sub, then add -1",
     [] {
         // No constant can take the borrow, so it is applied afterwards as an add of -1.
         tcg_gen_op3(INDEX_op_subbo, TCG_TYPE_I64, R(0), C64(0), C64(1));
         tcg_gen_op3(INDEX_op_subbi, TCG_TYPE_I64, R(2), R(3), R(4));
     },
     " sub_i64 r0,$0x0,$0x1\n sub_i64 r2,r3,r4\n add_i64 r2,r2,$0xffffffffffffffff\n"},
    {"a known borrow of 1 into subbio of a constant: subbo of the next constant",
     [] {
         tcg_gen_op3(INDEX_op_subbo, TCG_TYPE_I64, R(0), C64(0), C64(1));
         // The subtrahend takes the borrow, 5 + 1 = 6; the op remains a subbo because the next one
         // reads its borrow.
         tcg_gen_op3(INDEX_op_subbio, TCG_TYPE_I64, R(2), R(3), C64(5));
         tcg_gen_op3(INDEX_op_subbi, TCG_TYPE_I64, R(4), R(5), R(6));
     },
     " sub_i64 r0,$0x0,$0x1\n subbo_i64 r2,r3,$0x6\n subbi_i64 r4,r5,r6\n"},
    {"a known borrow of 1 from a constant minuend: subbo of the constant less one",
     [] {
         tcg_gen_op3(INDEX_op_subbo, TCG_TYPE_I64, R(0), C64(0), C64(1));
         // With the constant on the left the borrow lowers it instead: 7 - r3 - 1 = 6 - r3. The
         // borrow out is unchanged, as 7 < r3 + 1 holds exactly when 6 < r3.
         tcg_gen_op3(INDEX_op_subbio, TCG_TYPE_I64, R(2), C64(7), R(3));
         tcg_gen_op3(INDEX_op_subbi, TCG_TYPE_I64, R(4), R(5), R(6));
     },
     " sub_i64 r0,$0x0,$0x1\n subbo_i64 r2,$0x6,r3\n subbi_i64 r4,r5,r6\n"},
    {"subb1o of the maximum always borrows; squashed, it is an add of zero",
     [] {
         // Subtracting 2^64 - 1 and a borrow takes away 2^64 in total: the value stays r3 and the
         // borrow out is 1. The final subbi thus has a known borrow.
         tcg_gen_op3(INDEX_op_subbo, TCG_TYPE_I64, R(0), C64(0), C64(1));
         tcg_gen_op3(INDEX_op_subbio, TCG_TYPE_I64, R(2), R(3), C64(-1));
         tcg_gen_op3(INDEX_op_subbi, TCG_TYPE_I64, R(4), R(5), R(6));
     },
     " sub_i64 r0,$0x0,$0x1\n add_i64 r2,r3,$0x0\n sub_i64 r4,r5,r6\n"
     " add_i64 r4,r4,$0xffffffffffffffff\n"},
    {"addco of bytes never carries",
     [] {
         // The sum is at most 255 + 255 = 510, so the carry out is known to be 0 and the chain
         // disappears.
         ld8u(1);
         ld8u(2);
         tcg_gen_op3(INDEX_op_addco, TCG_TYPE_I64, R(0), R(1), R(2));
         tcg_gen_op3(INDEX_op_addci, TCG_TYPE_I64, R(3), R(4), R(5));
     },
     " ld8u_i64 r1,env,$0x10\n ld8u_i64 r2,env,$0x18\n add_i64 r0,r1,r2\n add_i64 r3,r4,r5\n"},
    {"addcio of bytes never carries even with a carry in",
     [] {
         ld8u(6);
         ld8u(7);
         // This addco has unknown operands, so the next op's carry in is unknown. That op must
         // still read it and becomes an addci, but its sum is at most 511, so its own carry out is
         // 0 and the last op is a plain add.
         tcg_gen_op3(INDEX_op_addco, TCG_TYPE_I64, R(0), R(1), R(2));
         tcg_gen_op3(INDEX_op_addcio, TCG_TYPE_I64, R(3), R(6), R(7));
         tcg_gen_op3(INDEX_op_addci, TCG_TYPE_I64, R(4), R(5), R(8));
     },
     " ld8u_i64 r6,env,$0x38\n ld8u_i64 r7,env,$0x40\n addco_i64 r0,r1,r2\n"
     " addci_i64 r3,r6,r7\n add_i64 r4,r5,r8\n"},
    {"addcio whose known bits fill the width may carry with a carry in",
     [] {
         // The operands occupy separate halves, so their sum is at most 0xffffffff and fits. A
         // carry in of 1 would wrap that maximum, so the carry out is not known and each op of the
         // chain must stay.
         tcg_gen_op4(INDEX_op_extract, TCG_TYPE_I32, E(6), E(1), 0, 16);
         tcg_gen_op4(INDEX_op_extract, TCG_TYPE_I32, E(7), E(2), 0, 16);
         tcg_gen_op3(INDEX_op_shl, TCG_TYPE_I32, E(7), E(7), C32(16));
         tcg_gen_op3(INDEX_op_addco, TCG_TYPE_I32, E(0), E(3), E(4));
         tcg_gen_op3(INDEX_op_addcio, TCG_TYPE_I32, E(5), E(6), E(7));
         tcg_gen_op3(INDEX_op_addci, TCG_TYPE_I32, E(8), E(9), E(10));
     },
     " extract_i32 e6,e1,$0x0,$0x10\n extract_i32 e7,e2,$0x0,$0x10\n shl_i32 e7,e7,$0x10\n"
     " addco_i32 e0,e3,e4\n addcio_i32 e5,e6,e7\n addci_i32 e8,e9,e10\n"},
    {"add_vec of zero is a copy; sub_vec of copies is zero",
     [] {
         // After the first op v[1] is a copy of v[0], which makes the subtraction one of equal
         // values. The stores are rewritten to use tmp0 and the zero constant directly.
         TCGArg v[3];
         vld(v, 3);
         vec_gen_3(INDEX_op_add_vec, TCG_TYPE_V128, MO_32, v[1], VC(0), v[0]);
         vec_gen_3(INDEX_op_sub_vec, TCG_TYPE_V128, MO_32, v[2], v[1], v[0]);
         vst(v[1], 0);
         vst(v[2], 1);
     },
     "ld_vec v128,e8,tmp0,env,$0x100\nld_vec v128,e8,tmp1,env,$0x110\n"
     "ld_vec v128,e8,tmp2,env,$0x120\nmov_vec v128,e32,tmp1,tmp0\nmov_vec v128,e32,tmp2,v128$0x0\n"
     "st_vec v128,e8,tmp0,env,$0x140\nst_vec v128,e8,v128$0x0,env,$0x150\n"},
    {"vector logic of constants folds",
     [] {
         TCGArg v[1];
         vld(v, 1);
         // 0x0f0f & 0xff is 0x0f, and the store takes the constant in place of the temporary.
         vec_gen_3(INDEX_op_and_vec, TCG_TYPE_V128, MO_8, v[0], VC(0x0f0f), VC(0xff));
         vst(v[0], 0);
     },
     "ld_vec v128,e8,tmp0,env,$0x100\nmov_vec v128,e8,tmp0,v128$0xf\n"
     "st_vec v128,e8,v128$0xf,env,$0x140\n"},
    {"bitsel of all ones and zero is its mask; of two copies a copy",
     [] {
         TCGArg v[3];
         vld(v, 3);
         // bitsel takes bits of the second input where the mask is one and of the third where it
         // is zero. All ones and zero therefore reproduce the mask, and two equal inputs make the
         // mask irrelevant.
         vec_gen_4(INDEX_op_bitsel_vec, TCG_TYPE_V128, MO_8, v[2], v[0], VC(-1), VC(0));
         vst(v[2], 0);
         vec_gen_4(INDEX_op_bitsel_vec, TCG_TYPE_V128, MO_8, v[2], v[0], v[1], v[1]);
         vst(v[2], 1);
     },
     "ld_vec v128,e8,tmp0,env,$0x100\nld_vec v128,e8,tmp1,env,$0x110\n"
     "ld_vec v128,e8,tmp2,env,$0x120\nmov_vec v128,e8,tmp2,tmp0\nst_vec v128,e8,tmp0,env,$0x140\n"
     "mov_vec v128,e8,tmp2,tmp1\nst_vec v128,e8,tmp1,env,$0x150\n"},
    {"bitsel with a constant select side is one logic op",
     [] {
         TCGArg v[3];
         vld(v, 3);
         // With m the mask, the three selects reduce to m | b, then b & ~m, then m & b, where b is
         // the input that is not constant.
         vec_gen_4(INDEX_op_bitsel_vec, TCG_TYPE_V128, MO_8, v[2], v[0], VC(-1), v[1]);
         vst(v[2], 0);
         vec_gen_4(INDEX_op_bitsel_vec, TCG_TYPE_V128, MO_8, v[2], v[0], VC(0), v[1]);
         vst(v[2], 1);
         vec_gen_4(INDEX_op_bitsel_vec, TCG_TYPE_V128, MO_8, v[2], v[0], v[1], VC(0));
         vst(v[2], 2);
     },
     "ld_vec v128,e8,tmp0,env,$0x100\nld_vec v128,e8,tmp1,env,$0x110\n"
     "ld_vec v128,e8,tmp2,env,$0x120\nor_vec v128,e8,tmp2,tmp0,tmp1\nst_vec "
     "v128,e8,tmp2,env,$0x140\n"
     "andc_vec v128,e8,tmp2,tmp1,tmp0\nst_vec v128,e8,tmp2,env,$0x150\n"
     "and_vec v128,e8,tmp2,tmp0,tmp1\nst_vec v128,e8,tmp2,env,$0x160\n"},
    {"bitsel of zero and all ones inverts the mask",
     [] {
         TCGArg v[2];
         vld(v, 2);
         // Zero where the mask is one and ones where it is zero is the mask inverted. The op used
         // for that depends on the host, so the text is checked in a test of its own.
         vec_gen_4(INDEX_op_bitsel_vec, TCG_TYPE_V128, MO_8, v[1], v[0], VC(0), VC(-1));
         vst(v[1], 0);
     },
     nullptr},
    {"a vector compare takes its constant second",
     [] {
         TCGArg v[2];
         vld(v, 2);
         // 5 > x is the same as x < 5: swapping the operands mirrors the condition to lt, it does
         // not negate it.
         vec_gen_4(INDEX_op_cmp_vec, TCG_TYPE_V128, MO_32, v[1], VC(5), v[0], TCG_COND_GT);
         vst(v[1], 0);
     },
     "ld_vec v128,e8,tmp0,env,$0x100\nld_vec v128,e8,tmp1,env,$0x110\n"
     "cmp_vec v128,e32,tmp1,tmp0,v128$0x5,lt\nst_vec v128,e8,tmp1,env,$0x140\n"},
    {"a vector select between copies is a copy",
     [] {
         TCGArg v[3];
         vld(v, 3);
         // Both selected values are v[0], so the outcome of the comparison does not matter.
         vec_gen_6(INDEX_op_cmpsel_vec, TCG_TYPE_V128, MO_32, v[2], v[0], v[1], v[0], v[0],
                   TCG_COND_LT);
         vst(v[2], 0);
     },
     "ld_vec v128,e8,tmp0,env,$0x100\nld_vec v128,e8,tmp1,env,$0x110\n"
     "ld_vec v128,e8,tmp2,env,$0x120\nmov_vec v128,e32,tmp2,tmp0\nst_vec "
     "v128,e8,tmp0,env,$0x140\n"},
};

// The dump with the vector temporaries as the tests name them.
TEST(TcgOptimize, RewritingRules)
{
    for (const RuleCase &c : rule_cases) {
        // The case without fixed text is checked by the next test instead.
        if (!c.want) {
            continue;
        }
        tcg_test_start_block();
        c.build();
        EXPECT_EQ(dump_after_optimize(), c.want) << c.what;
    }
}

// Without AVX-512 the host has no vector not: an xor with all ones.
TEST(TcgOptimize, BitselInvertingItsMaskUsesWhatTheHostHas)
{
    // The feature bits must be filled in before host_has_avx512vl reads them.
    cpuinfo_init();
    tcg_test_start_block();
    TCGArg v[2];
    vld(v, 2);
    vec_gen_4(INDEX_op_bitsel_vec, TCG_TYPE_V128, MO_8, v[1], v[0], VC(0), VC(-1));
    vst(v[1], 0);
    std::string inv = host_has_avx512vl() ? "not_vec v128,e8,tmp1,tmp0\n"
                                          : "xor_vec v128,e8,tmp1,tmp0,v128$0xffffffffffffffff\n";
    EXPECT_EQ(dump_after_optimize(),
              "ld_vec v128,e8,tmp0,env,$0x100\nld_vec v128,e8,tmp1,env,$0x110\n" + inv +
                  "st_vec v128,e8,tmp1,env,$0x140\n");
}

// Each rule's block on seeded CPU states: the host code generated after the
// pass against the interpreter on the ops as built.
TEST(TcgOptimize, RewrittenBlocksComputeWhatWasBuilt)
{
    cpuinfo_init();
    for (const RuleCase &c : rule_cases) {
        // A case with runs false fails the loop condition at once and is never executed.
        for (int seed = 1; c.runs && seed <= 40; seed++) {
            tcg_test_start_block();
            // Execution needs a complete block, so the case is wrapped in an instruction start and
            // an exit with 7; the text test leaves these out to keep its dumps short.
            tcg_gen_insn_start(0x1000, 0, 0);
            c.build();
            tcg_gen_exit_tb(7);
            // The seed alone determines the state, so the seed printed with a failure is enough to
            // reproduce it.
            std::mt19937_64 rng(seed);
            FakeCPU start = {};
            for (auto &x : start.regs) {
                // Small values now and then: zeros, ones and edges reach the
                // rules' corner cases.
                uint64_t v = rng();
                // Seeds divisible by 4 give values from 0 to 255, seeds with remainder 1 give 0 or
                // all ones, and the other half of the seeds use full 64-bit values.
                x = seed % 4 == 0 ? v & 0xff : seed % 4 == 1 ? (uint64_t) - (int64_t)(v & 1) : v;
            }
            for (auto &x : start.scratch) {
                x = rng();
            }
            // Both runs write to the CPU state, so each gets its own copy of the same start.
            FakeCPU ref = start, host = start;
            // The interpreter has to run before tcg_test_gen, which optimizes this same op list;
            // afterwards it would execute the rewritten ops and the comparison would prove nothing
            // about the rules.
            uintptr_t want = tcg_interp_run(tcg_ctx, fake_env(&ref));
            TranslationBlock *tb;
            // A failure must end the test here, since the next line runs the code through tb.
            ASSERT_GE(tcg_test_gen(&tb), 0) << c.what;
            uintptr_t got = tcg_zuvo_tb_exec(fake_env(&host), tb->tc.ptr);
            EXPECT_EQ(got, want) << c.what;
            // The dump in the message is taken after generation, so it shows the rewritten ops
            // rather than those the builder made.
            EXPECT_EQ(memcmp(ref.regs, host.regs, sizeof(ref.regs)), 0)
                << c.what << " seed " << seed << "\n"
                << tcg_test_dump_ops();
            EXPECT_EQ(memcmp(ref.scratch, host.scratch, sizeof(ref.scratch)), 0)
                << c.what << " seed " << seed;
        }
    }
}
