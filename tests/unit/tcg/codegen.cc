// Whole blocks through liveness, register allocation and the back end, run
// on the host CPU against a fake CPU state.
#include <gtest/gtest.h>

#include "tcg-test.h"
#include "tcg/tcg-op.h"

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

// The code of a block up to its exit jump, decoded.
static std::vector<std::string> block_code(TranslationBlock **ptb = nullptr)
{
    TranslationBlock *tb;
    int rc = tcg_test_gen(&tb);
    if (ptb) {
        *ptb = tb;
    }
    EXPECT_GT(rc, 0);
    auto d = tcg_test_decode((const uint8_t *)tb->tc.ptr, rc);
    for (size_t i = 0; i < d.size(); i++) {
        if (d[i].rfind("jmp", 0) == 0) {
            d.resize(i);
            break;
        }
    }
    return d;
}

TEST(TcgRegAlloc, ChoicesVisibleInTheCode)
{
    using V = std::vector<std::string>;
    // A dying input hands its register to the move's output: no move.
    tcg_test_start_block();
    tcg_gen_insn_start(0, 0, 0);
    TCGTemp *t = tcgv_i64_temp(tcg_temp_new_i64());
    tcg_gen_op2(INDEX_op_mov, TCG_TYPE_I64, temp_arg(t), R(0));
    tcg_gen_op2(INDEX_op_mov, TCG_TYPE_I64, R(1), temp_arg(t));
    tcg_gen_exit_tb(0);
    auto d = block_code();
    ASSERT_EQ(d.size(), 2u);
    EXPECT_EQ(d[0].substr(0, 4), "mov ");
    // RBP as a base always carries a displacement.
    EXPECT_NE(d[0].find(",m64[rbp+0x0]"), std::string::npos) << d[0];
    EXPECT_EQ(d[1].find("mov m64[rbp+0x8],"), 0u) << d[1];

    // A dying constant that must be stored: one immediate store.
    tcg_test_start_block();
    tcg_gen_insn_start(0, 0, 0);
    tcg_gen_op2(INDEX_op_mov, TCG_TYPE_I64, R(0), C64(-5));
    tcg_gen_op2(INDEX_op_mov, TCG_TYPE_I32, E(0), C32(0x89abcdef));
    tcg_gen_exit_tb(0);
    EXPECT_EQ(block_code(),
              (V{"mov m64[rbp+0x0],0xfffffffffffffffb", "mov m32[rbp+0x80],0x89abcdef"}));

    // Outside the signed 32-bit range: through a register.
    tcg_test_start_block();
    tcg_gen_insn_start(0, 0, 0);
    tcg_gen_op2(INDEX_op_mov, TCG_TYPE_I64, R(0), C64(0x123456789ll));
    tcg_gen_exit_tb(0);
    d = block_code();
    ASSERT_EQ(d.size(), 2u);
    EXPECT_NE(d[0].find(",0x123456789"), std::string::npos) << d[0];
    EXPECT_EQ(d[1].find("mov m64[rbp+0x0],"), 0u) << d[1];

    // The fixed env register is never handed to an op that overwrites
    // its input: it is copied first.
    tcg_test_start_block();
    tcg_gen_insn_start(0, 0, 0);
    tcg_gen_op2(INDEX_op_neg, TCG_TYPE_I64, R(2), tcgv_ptr_arg(tcg_env));
    tcg_gen_exit_tb(0);
    d = block_code();
    ASSERT_EQ(d.size(), 3u);
    EXPECT_EQ(d[0].find("mov "), 0u);
    EXPECT_NE(d[0].find(",rbp"), std::string::npos) << d[0];
    EXPECT_EQ(d[1].find("neg "), 0u) << d[1];

    // A constant input that the op overwrites goes straight into the op's
    // register: no register holds the constant to be copied from.
    tcg_test_start_block();
    tcg_gen_insn_start(0, 0, 0);
    tcg_gen_op6(INDEX_op_movcond, TCG_TYPE_I64, R(2), R(0), C64(0), R(1), C64(7), TCG_COND_EQ);
    tcg_gen_exit_tb(0);
    TranslationBlock *tb;
    d = block_code(&tb);
    for (const std::string &insn : d) {
        bool reg_to_reg = insn.rfind("mov ", 0) == 0 && insn.find('[') == std::string::npos &&
                          insn.find("0x") == std::string::npos;
        EXPECT_FALSE(reg_to_reg) << insn;
    }
    for (uint64_t cond : {0, 1}) {
        FakeCPU cpu = {};
        cpu.regs[0] = cond;
        cpu.regs[1] = 5;
        tcg_zuvo_tb_exec(fake_env(&cpu), tb->tc.ptr);
        EXPECT_EQ(cpu.regs[2], cond ? 7u : 5u);
    }
}

static uint64_t seven(uint64_t a, uint64_t b, uint64_t c, uint64_t d, uint64_t e, uint64_t f,
                      uint64_t g)
{
    return a + b + c + d + e + f + g;
}

TEST(TcgRegAlloc, StackArgumentsAreStoredBeforeTheRegisters)
{
    static TCGHelperInfo info = {};
    info.func = (void *)seven;
    info.name = "seven";
    info.typemask =
        tcg_typemask(dh_typecode_i64, dh_typecode_i64, dh_typecode_i64, dh_typecode_i64,
                     dh_typecode_i64, dh_typecode_i64, dh_typecode_i64, dh_typecode_i64);
    tcg_test_start_block();
    tcg_gen_insn_start(0, 0, 0);
    TCGTemp *a[7];
    for (int i = 0; i < 7; i++) {
        a[i] = tcgv_i64_temp(tcg_test_r[i]);
    }
    TCGTemp *out = tcgv_i64_temp(tcg_temp_new_i64());
    tcg_gen_callN((void *)seven, &info, out, a);
    tcg_gen_op2(INDEX_op_mov, TCG_TYPE_I64, R(8), temp_arg(out));
    tcg_gen_exit_tb(0);
    TranslationBlock *tb;
    auto d = block_code(&tb);
    size_t stk = d.size(), first_reg = d.size(), call = d.size();
    for (size_t i = 0; i < d.size(); i++) {
        if (d[i].find("mov m64[rsp],") == 0 && stk == d.size()) {
            stk = i;
        }
        if ((d[i].find("mov rdi,") == 0 || d[i].find("mov rsi,") == 0) && first_reg == d.size()) {
            first_reg = i;
        }
        if (d[i].find("call ") == 0) {
            call = i;
        }
    }
    EXPECT_LT(stk, first_reg);
    EXPECT_LT(first_reg, call);
    FakeCPU cpu = {};
    uint64_t want = 0;
    for (int i = 0; i < 7; i++) {
        cpu.regs[i] = 1ull << (8 * i);
        want += cpu.regs[i];
    }
    tcg_zuvo_tb_exec(fake_env(&cpu), tb->tc.ptr);
    EXPECT_EQ(cpu.regs[8], want);
}
