// The optimizer's rules on small op lists, shown as the dump after the pass.
#include <gtest/gtest.h>

#include "tcg-test.h"
#include "tcg/optimize.h"
#include "tcg/tcg-op.h"

static std::string dump_after_optimize(void)
{
    tcg_optimize(tcg_ctx);
    return tcg_test_dump_ops();
}

struct OptCase {
    const char *what;
    void (*build)(void);
    const char *want;
};

TEST(TcgOptimize, FoldingRules)
{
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
             tcg_gen_op3(INDEX_op_ld8u, TCG_TYPE_I64, R(0), tcgv_ptr_arg(tcg_env), 300);
             tcg_gen_op3(INDEX_op_and, TCG_TYPE_I64, R(1), R(0), C64(0xff));
         },
         " ld8u_i64 r0,env,$0x12c\n mov_i64 r1,r0\n"},
        {"brcond TSTNE inside the known bits becomes NE 0",
         [] {
             TCGLabel *l = gen_new_label();
             tcg_gen_op3(INDEX_op_ld8u, TCG_TYPE_I64, R(0), tcgv_ptr_arg(tcg_env), 300);
             tcg_gen_brcond(TCG_TYPE_I64, TCG_COND_TSTNE, tcgv_i64_temp(tcg_test_r[0]),
                            tcgv_i64_temp(tcg_constant_i64(0xff)), l);
             gen_set_label(l);
         },
         " ld8u_i64 r0,env,$0x12c\n brcond_i64 r0,$0x0,ne,$L0\n set_label $L0\n"},
        {"a load of a just-loaded env slot becomes a move",
         [] {
             tcg_gen_op3(INDEX_op_ld, TCG_TYPE_I64, R(0), tcgv_ptr_arg(tcg_env), 264);
             tcg_gen_op3(INDEX_op_ld, TCG_TYPE_I64, R(1), tcgv_ptr_arg(tcg_env), 264);
         },
         " ld_i64 r0,env,$0x108\n mov_i64 r1,r0\n"},
        {"a store through another base forgets the copies",
         [] {
             tcg_gen_op3(INDEX_op_ld, TCG_TYPE_I64, R(0), tcgv_ptr_arg(tcg_env), 264);
             tcg_gen_op3(INDEX_op_st, TCG_TYPE_I64, R(2), R(3), 0);
             tcg_gen_op3(INDEX_op_ld, TCG_TYPE_I64, R(1), tcgv_ptr_arg(tcg_env), 264);
         },
         " ld_i64 r0,env,$0x108\n st_i64 r2,r3,$0x0\n ld_i64 r1,env,$0x108\n"},
        {"two barriers merge",
         [] {
             tcg_gen_mb(TCG_MO_LD_LD);
             tcg_gen_op3(INDEX_op_add, TCG_TYPE_I64, R(0), R(1), R(2));
             tcg_gen_mb((TCGBar)(TCG_MO_ST_LD | TCG_BAR_SC));
         },
         " mb seq:rr+wr\n add_i64 r0,r1,r2\n"},
        {"a move to a copy is removed",
         [] {
             tcg_gen_op2(INDEX_op_mov, TCG_TYPE_I64, R(0), R(1));
             tcg_gen_op2(INDEX_op_mov, TCG_TYPE_I64, R(0), R(1));
         },
         " mov_i64 r0,r1\n"},
        {"and with 0xff becomes an extract; with 0x7f it stays",
         [] {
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
             tcg_gen_op4(INDEX_op_setcond, TCG_TYPE_I64, R(1), R(2), R(3), TCG_COND_LT);
             tcg_gen_op4(INDEX_op_setcond, TCG_TYPE_I64, R(0), R(1), C64(0), TCG_COND_EQ);
         },
         " setcond_i64 r1,r2,r3,lt\n xor_i64 r0,r1,$0x1\n"},
        {"an addco of 0 makes the following addci two adds",
         [] {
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
             tcg_gen_op3(INDEX_op_ld8u, TCG_TYPE_I32, E(0), tcgv_ptr_arg(tcg_env), 300);
             tcg_gen_op2(INDEX_op_extu_i32_i64, TCG_TYPE_I64, R(0), E(0));
             tcg_gen_op3(INDEX_op_and, TCG_TYPE_I64, R(1), R(0), C64(0x1ff));
         },
         " ld8u_i32 e0,env,$0x12c\n extu_i32_i64 r0,e0\n mov_i64 r1,r0\n"},
        {"movcond of 0 and 1 is an inverted setcond",
         [] {
             tcg_gen_op6(INDEX_op_movcond, TCG_TYPE_I64, R(0), R(1), R(2), C64(0), C64(1),
                         TCG_COND_LT);
         },
         " setcond_i64 r0,r1,r2,ge\n"},
        {"known bits follow a constant shift",
         [] {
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
        tcg_test_start_block();
        c.build();
        EXPECT_EQ(dump_after_optimize(), c.want) << c.what;
    }
}
