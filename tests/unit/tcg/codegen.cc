// Whole blocks through liveness, register allocation and the back end, run
// on the host CPU against a fake CPU state.
#include <gtest/gtest.h>

#include "tcg-test.h"
#include "tcg/tcg-op.h"

static TCGArg R(int i)
{
    return tcgv_i64_arg(tcg_test_r[i]);
}
static TCGArg E(int i)
{
    return tcgv_i32_arg(tcg_test_e[i]);
}
static TCGArg C64(int64_t v)
{
    return tcgv_i64_arg(tcg_constant_i64(v));
}

TEST(TcgCodegen, GlobalsArithmeticAndExit)
{
    tcg_test_start_block();
    tcg_gen_insn_start(0, 0, 0);
    tcg_gen_op3(INDEX_op_add, TCG_TYPE_I64, R(2), R(0), R(1));
    tcg_gen_op3(INDEX_op_sub, TCG_TYPE_I64, R(3), R(0), C64(5));
    tcg_gen_op3(INDEX_op_add, TCG_TYPE_I32, E(0), E(1), E(2));
    tcg_gen_exit_tb(77);
    FakeCPU cpu = {};
    cpu.regs[0] = 40;
    cpu.regs[1] = 2;
    cpu.regs[17] = 0xffffffff;
    cpu.regs[18] = 2;
    EXPECT_EQ(tcg_test_run(&cpu), 77u);
    EXPECT_EQ(cpu.regs[2], 42u);
    EXPECT_EQ(cpu.regs[3], 35u);
    EXPECT_EQ((uint32_t)cpu.regs[16], 1u);
}
