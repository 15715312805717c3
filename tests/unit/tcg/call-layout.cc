// Helper-call layouts for the System V convention: which slot each
// argument word gets, the results, and the call op built from them.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <thread>

#include "tcg-abi-codes.h"
#include "tcg-test.h"
#include "tcg/helper-info.h"
#include "tcg/tcg-op.h"

// The entries of in follow the order of the arguments, not of the slots. Piece 0 is the low half
// of a 128-bit argument and piece 1 the high half; one-word arguments have piece 0 only.
struct LayoutCase {
    const char *what;
    uint32_t typemask;
    int nr_out;
    // (argument index, piece, slot) per entry.
    std::vector<std::array<int, 3>> in;
};

TEST(TcgCallLayout, SlotsOfEachSignature)
{
    // Slots 0 to 5 are RDI, RSI, RDX, RCX, R8 and R9, and from 6 on they are 8-byte stack words.
    // With five words already placed, a 128-bit argument takes slots 6 and 7 and a later word goes
    // back to slot 5. After seven words, slot 7 is left empty, so that the 128-bit argument starts
    // at slot 8, 16 bytes into the stack area.
    const LayoutCase cases[] = {
        {"void(void)", tcg_typemask(V), 0, {}},
        {"i32(i32)", tcg_typemask(I32, I32), 1, {{0, 0, 0}}},
        {"s64(s32,s64,ptr)", tcg_typemask(S64, S32, S64, P), 1, {{0, 0, 0}, {1, 0, 1}, {2, 0, 2}}},
        {"i128(void)", tcg_typemask(X), 2, {}},
        {"seven words: the seventh on the stack",
         tcg_typemask(V, I64, I64, I64, I64, I64, I64, I32),
         0,
         {{0, 0, 0}, {1, 0, 1}, {2, 0, 2}, {3, 0, 3}, {4, 0, 4}, {5, 0, 5}, {6, 0, 6}}},
        {"i128 after one word: RSI:RDX",
         tcg_typemask(I64, I32, X),
         1,
         {{0, 0, 0}, {1, 0, 1}, {1, 1, 2}}},
        {"i128 in RCX:R8",
         tcg_typemask(V, I64, I64, I64, X),
         0,
         {{0, 0, 0}, {1, 0, 1}, {2, 0, 2}, {3, 0, 3}, {3, 1, 4}}},
        {"i128 with one register left goes to the stack, R9 to the next word",
         tcg_typemask(I64, I64, I64, I64, I64, I64, X, I64),
         1,
         {{0, 0, 0}, {1, 0, 1}, {2, 0, 2}, {3, 0, 3}, {4, 0, 4}, {5, 0, 6}, {5, 1, 7}, {6, 0, 5}}},
        {"a stack i128 is 16-byte aligned",
         tcg_typemask(V, I64, I64, I64, I64, I64, I64, I64, X),
         0,
         {{0, 0, 0},
          {1, 0, 1},
          {2, 0, 2},
          {3, 0, 3},
          {4, 0, 4},
          {5, 0, 5},
          {6, 0, 6},
          {7, 0, 8},
          {7, 1, 9}}},
    };
    for (const LayoutCase &c : cases) {
        // A new descriptor for each case, since the layout is written into it.
        TCGHelperInfo info = {};
        info.typemask = c.typemask;
        init_call_layout(&info);
        // Counts result words, so an i128 result has 2 and void has 0.
        EXPECT_EQ(info.nr_out, c.nr_out) << c.what;
        EXPECT_EQ(info.out_kind, TCG_CALL_RET_NORMAL) << c.what;
        // Must stop the test on a mismatch, because the loop below indexes both lists with the
        // same counter.
        ASSERT_EQ(info.nr_in, c.in.size()) << c.what;
        for (size_t i = 0; i < c.in.size(); i++) {
            EXPECT_EQ(info.in[i].kind, TCG_CALL_ARG_NORMAL) << c.what << " entry " << i;
            EXPECT_EQ(info.in[i].arg_idx, (unsigned)c.in[i][0]) << c.what << " entry " << i;
            EXPECT_EQ(info.in[i].tmp_subindex, (unsigned)c.in[i][1]) << c.what << " entry " << i;
            EXPECT_EQ(info.in[i].arg_slot, (unsigned)c.in[i][2]) << c.what << " entry " << i;
        }
    }
}

TEST(TcgCallLayout, MemoryHelpersPassEnvAddressValueIndexAndReturnAddress)
{
    tcg_test_start_block();
    struct Case {
        const TCGHelperInfo *info;
        // One register per argument word. A store has the value between address and index, giving
        // five words; the 128-bit store needs two for its value, RDX and RCX, which moves the
        // index to R8 and the return address to R9.
        std::vector<TCGReg> regs;
        int nr_out;
    };
    const Case cases[] = {
        {&info_helper_ld32_mmu, {TCG_REG_RDI, TCG_REG_RSI, TCG_REG_RDX, TCG_REG_RCX}, 1},
        {&info_helper_ld64_mmu, {TCG_REG_RDI, TCG_REG_RSI, TCG_REG_RDX, TCG_REG_RCX}, 1},
        {&info_helper_ld128_mmu, {TCG_REG_RDI, TCG_REG_RSI, TCG_REG_RDX, TCG_REG_RCX}, 2},
        {&info_helper_st32_mmu,
         {TCG_REG_RDI, TCG_REG_RSI, TCG_REG_RDX, TCG_REG_RCX, TCG_REG_R8},
         0},
        {&info_helper_st64_mmu,
         {TCG_REG_RDI, TCG_REG_RSI, TCG_REG_RDX, TCG_REG_RCX, TCG_REG_R8},
         0},
        {&info_helper_st128_mmu,
         {TCG_REG_RDI, TCG_REG_RSI, TCG_REG_RDX, TCG_REG_RCX, TCG_REG_R8, TCG_REG_R9},
         0},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.info->flags, TCG_CALL_NO_WG) << c.info->name;
        EXPECT_EQ(c.info->nr_out, c.nr_out) << c.info->name;
        ASSERT_EQ(c.info->nr_in, c.regs.size()) << c.info->name;
        for (size_t i = 0; i < c.regs.size(); i++) {
            // The slot is used as an index into the register table next, so a stack slot has to
            // end the test here.
            ASSERT_TRUE(arg_slot_reg_p(c.info->in[i].arg_slot));
            EXPECT_EQ(tcg_target_call_iarg_regs[c.info->in[i].arg_slot], c.regs[i])
                << c.info->name << " entry " << i;
        }
    }
}

TEST(TcgCallLayout, CallOpCarriesOutputsInputsFunctionAndDescriptor)
{
    tcg_test_start_block();
    // Static because the op keeps the descriptor's address, as checked below.
    static TCGHelperInfo info0 = {};
    info0.typemask = tcg_typemask(V);
    info0.name = "nothing";
    // The address of abort is just a recognizable function pointer. The block is never run, so
    // abort is not called.
    tcg_gen_call0((void *)&abort, &info0, nullptr);
    TCGOp *op = tcg_last_op();
    EXPECT_EQ(TCGOP_CALLI(op), 0u);
    EXPECT_EQ(TCGOP_CALLO(op), 0u);
    // The op's arguments are ordered outputs, inputs, function, descriptor. With no outputs or
    // inputs the function comes first.
    EXPECT_EQ(op->args[0], (uintptr_t)&abort);
    EXPECT_EQ(op->args[1], (uintptr_t)&info0);
    // Making the call has laid out the descriptor as a side effect.
    EXPECT_EQ(info0.init, 1u);

    // A 128-bit result fills both halves of one 128-bit temporary, and a
    // 128-bit argument passes both of its pieces.
    static TCGHelperInfo info = {};
    info.typemask = tcg_typemask(X, P, X);
    TCGTemp *ret = tcgv_i128_temp(tcg_temp_new_i128());
    TCGTemp *arg = tcgv_i128_temp(tcg_temp_new_i128());
    tcg_gen_call2((void *)&abort, &info, ret, tcgv_ptr_temp(tcg_env), arg);
    op = tcg_last_op();
    // The result has two pieces, and the inputs are one pointer plus the two pieces of arg, three
    // in all. That puts the function at index 2 + 3 = 5 and the descriptor at 6.
    EXPECT_EQ(TCGOP_CALLO(op), 2u);
    EXPECT_EQ(TCGOP_CALLI(op), 3u);
    EXPECT_EQ(arg_temp(op->args[0]), ret);
    EXPECT_EQ(arg_temp(op->args[1]), ret + 1);
    EXPECT_EQ(arg_temp(op->args[2]), tcgv_ptr_temp(tcg_env));
    EXPECT_EQ(arg_temp(op->args[3]), arg);
    EXPECT_EQ(arg_temp(op->args[4]), arg + 1);
    EXPECT_EQ(op->args[5], (uintptr_t)&abort);
    EXPECT_EQ(op->args[6], (uintptr_t)&info);
}

TEST(TcgCallLayout, ConcurrentFirstCallsLayOutOnce)
{
    tcg_test_start_block();
    // Shared by all threads and not laid out beforehand, so the first calls compete to do it.
    static TCGHelperInfo info = {};
    info.typemask = tcg_typemask(I64, I64, I64, X);
    // Other threads race on the once-flag; each sees the finished layout.
    std::vector<std::thread> threads;
    std::atomic<int> bad{0};
    for (int i = 0; i < 4; i++) {
        threads.emplace_back([&] {
            // Each thread registers itself before it touches tcg_ctx, then starts an op list to
            // emit into.
            tcg_register_thread();
            tcg_func_start(tcg_ctx);
            TCGTemp *a = tcgv_i64_temp(tcg_temp_new_i64());
            TCGTemp *x = tcgv_i128_temp(tcg_temp_new_i128());
            TCGTemp *r = tcgv_i64_temp(tcg_temp_new_i64());
            tcg_gen_call3((void *)&abort, &info, r, a, a, x);
            // Two one-word arguments and the two pieces of x make four inputs. The descriptor and
            // the op built from it must agree on that in every thread.
            if (info.nr_in != 4 || TCGOP_CALLI(tcg_last_op()) != 4) {
                // The workers only count failures, through an atomic because several may do so at
                // once; the main thread asserts after the joins.
                bad++;
            }
        });
    }
    for (auto &t : threads) {
        t.join();
    }
    EXPECT_EQ(bad.load(), 0);
    // Entry 3 is the high piece of x, which follows its low piece in slot 2.
    EXPECT_EQ(info.in[3].arg_slot, 3u);
}

TEST(TcgCallLayoutDeath, MalformedSignaturesAreInternalErrors)
{
    // The descriptor can be used again after each check, because EXPECT_DEATH runs its statement
    // in a child process and changes made there do not reach this one.
    TCGHelperInfo info = {};
    info.typemask = tcg_typemask(1);
    EXPECT_DEATH(init_call_layout(&info), "valid return type code");
    // V is valid as a return type but not as an argument, here the second of three.
    info.typemask = tcg_typemask(V, I32, V, I32);
    EXPECT_DEATH(init_call_layout(&info), "valid argument type code");
    // Eight 128-bit arguments need 16 entries.
    info.typemask = tcg_typemask(V, X, X, X, X, X, X, X, X);
    // The nine codes still fit the mask at 27 bits, so it is the number of entries and not the
    // encoding that exceeds the limit.
    EXPECT_DEATH(init_call_layout(&info), "TCG_MAX_CALL_IN");
}
