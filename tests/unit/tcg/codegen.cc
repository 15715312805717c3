// Whole blocks through liveness, register allocation and the back end, run
// on the host CPU against a fake CPU state.
#include <gtest/gtest.h>

#include "tcg-test.h"
#include "exec/translator.h"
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

static uint32_t plus_one(uint32_t a)
{
    return a + 1;
}

// A host frame's key word comes from the register the block computed it
// in: where the block has just stored eip, a load of env's copy would wait
// on that store.  The word may be in a register after the block's own
// arithmetic, in RAX (a helper's result), where the op's scratch register
// lives otherwise, or in env only.  The call's frame gets the word plus the
// call's addend (a 32-bit LEA, which wraps as eip does), the return
// compares the word itself, and the scratch register is never the word's.
TEST(TcgHostFrames, TheKeyWordIsTakenFromWhereverItIs)
{
    static TCGHelperInfo info = {};
    info.func = (void *)plus_one;
    info.name = "plus_one";
    info.typemask = tcg_typemask(dh_typecode_i32, dh_typecode_i32);
    enum class From { Sum, HelperResult, Env };
    struct Case {
        From from;
        bool call;
    };
    const Case cases[] = {
        {From::Sum, true},  {From::HelperResult, true},  {From::Env, true},
        {From::Sum, false}, {From::HelperResult, false}, {From::Env, false},
    };
    const std::string slot = "m32[rbp+0x98]"; // e3's word in env
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "from " << (int)c.from << (c.call ? ", call" : ", return"));
        tcg_test_start_block();
        tcg_gen_insn_start(0, 0, 0);
        if (c.from == From::Sum) {
            tcg_gen_op3(INDEX_op_add, TCG_TYPE_I32, E(3), E(3), C32(0x10));
        } else if (c.from == From::HelperResult) {
            TCGTemp *in = tcgv_i32_temp(tcg_test_e[1]);
            TCGTemp *out = tcgv_i32_temp(tcg_temp_new_i32());
            tcg_gen_callN((void *)plus_one, &info, out, &in);
            tcg_gen_op2(INDEX_op_mov, TCG_TYPE_I32, E(3), temp_arg(out));
        }
        TCGLabel *cont = gen_new_label();
        if (c.call) {
            tcg_gen_frame_call(tcg_test_e[3], 0xfffffff0u, 0x4002b3, cont);
        } else {
            tcg_gen_frame_ret(tcg_test_e[3], 0x4002b3);
        }
        tcg_gen_exit_tb(0);
        if (c.call) {
            gen_set_label(cont);
            tcg_gen_exit_tb(1);
        }
        TranslationBlock *tb;
        int rc = tcg_test_gen(&tb);
        ASSERT_GT(rc, 0);
        auto d = tcg_test_decode((const uint8_t *)tb->tc.ptr, rc);

        // Where the word is, as the block's own code left it.
        std::string key;
        int slot_loads = 0;
        size_t frame = d.size();
        for (size_t i = 0; i < d.size(); i++) {
            const std::string &x = d[i];
            if (x.rfind("mov ", 0) == 0 && x.size() > slot.size() &&
                x.compare(x.size() - slot.size(), slot.size(), slot) == 0) {
                slot_loads++;
                if (c.from == From::Env) {
                    key = x.substr(4, x.find(',') - 4);
                }
            }
            if (c.from == From::Sum && x.rfind("add ", 0) == 0 &&
                x.find(",0x10") != std::string::npos) {
                key = x.substr(4, x.find(',') - 4);
            }
            if (frame == d.size() && (x.find("[rsp+0xac00]") != std::string::npos ||
                                      x.rfind("cmp rsp,m64[rbp-", 0) == 0)) {
                frame = i;
            }
        }
        if (c.from == From::HelperResult) {
            key = "eax";
        }
        ASSERT_FALSE(key.empty()) << testing::PrintToString(d);
        ASSERT_LT(frame, d.size()) << testing::PrintToString(d);
        // The word is loaded from env only where nothing else holds it.
        EXPECT_EQ(slot_loads, c.from == From::Sum || c.from == From::Env ? 1 : 0)
            << testing::PrintToString(d);
        const std::string key64 = key == "eax"    ? "rax"
                                  : key[0] == 'e' ? "r" + key.substr(1)
                                                  : key.substr(0, key.size() - 1);
        if (c.call) {
            // lea scratch, [rsp + depth]: the depth check, before the key.
            std::string scratch = d[frame].substr(4, d[frame].find(',') - 4);
            EXPECT_NE(scratch, key64) << testing::PrintToString(d);
            const std::string want =
                "lea " + std::string(scratch == "rax" ? "eax" : "ecx") + ",m64[" + key64 + "-0x10]";
            EXPECT_EQ(d[frame + 3], want) << testing::PrintToString(d);
            EXPECT_EQ(d[frame + 5], "mov m32[rsp]," + want.substr(4, 3));
        } else {
            EXPECT_EQ(d[frame + 2], "cmp m32[rsp+0x298]," + key) << testing::PrintToString(d);
        }
    }
}
