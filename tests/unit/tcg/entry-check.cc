// Where a block's code may be entered past its exit-request check: the
// offset the code generator publishes must end exactly that check (the
// load of the request word, its test and the branch to the block's exit)
// and nothing else, and must stay 0 wherever the code does not start with
// the check alone, since a chained entry there would skip other work.
#include "tcg-test.h"

#include "accel/tcg/cpu-neg.h"
#include "exec/translation-block.h"
#include "tcg/tcg-op.h"

namespace
{

enum class Start {
    Check,          // the check alone, as a block starts
    StoreFirst,     // a store to env ahead of the load
    OpBetween,      // code between the load and its branch
    OtherWord,      // the branch tests another value
    OtherCondition, // the branch is taken on another condition
    OtherLabel,     // the branch goes elsewhere than the block's exit
    OtherOffset,    // the load reads another word of env
    CountingForm,   // the check of a block under instruction counting
    NoCheck,        // a block without the check
};

struct Case {
    Start start;
    bool enterable;
};

const Case cases[] = {
    {Start::Check, true},        {Start::StoreFirst, false},     {Start::OpBetween, false},
    {Start::OtherWord, false},   {Start::OtherCondition, false}, {Start::OtherLabel, false},
    {Start::OtherOffset, false}, {Start::CountingForm, false},   {Start::NoCheck, false},
};

// Emits the block's start for START, the way gen_tb_start does for the
// check itself; the label the check branches to, or null.
TCGLabel *emit_start(Start start)
{
    if (start == Start::NoCheck) {
        return nullptr;
    }
    TCGLabel *exit = gen_new_label();
    tcg_ctx->exitreq_label = exit;
    if (start == Start::CountingForm) {
        TCGv_i32 count = tcg_temp_new_i32();
        tcg_gen_ld16u_i32(count, tcg_env, NEG_ICOUNT_DECR_OFS);
        tcg_gen_subi_i32(count, count, 3);
        TCGv_i32 stop = tcg_temp_new_i32();
        tcg_gen_ld16u_i32(stop, tcg_env, NEG_ICOUNT_DECR_OFS + 2);
        tcg_gen_brcondi_i32(TCG_COND_NE, stop, 0, exit);
        tcg_gen_brcondi_i32(TCG_COND_LT, count, 0, exit);
        tcg_gen_st16_i32(count, tcg_env, NEG_ICOUNT_DECR_OFS);
        return exit;
    }
    if (start == Start::StoreFirst) {
        tcg_gen_st_i32(tcg_constant_i32(7), tcg_env, 8 * 40);
    }
    TCGv_i32 word = tcg_temp_new_i32();
    tcg_gen_ld_i32(word, tcg_env,
                   start == Start::OtherOffset ? NEG_ICOUNT_DECR_OFS + 4 : NEG_ICOUNT_DECR_OFS);
    TCGv_i32 tested = word;
    if (start == Start::OpBetween) {
        tcg_gen_st_i32(word, tcg_env, 8 * 40);
    }
    if (start == Start::OtherWord) {
        tested = tcg_temp_new_i32();
        tcg_gen_ld_i32(tested, tcg_env, 8 * 40);
    }
    TCGLabel *target = start == Start::OtherLabel ? gen_new_label() : exit;
    tcg_gen_brcondi_i32(start == Start::OtherCondition ? TCG_COND_GE : TCG_COND_LT, tested, 0,
                        target);
    if (start == Start::OtherLabel) {
        tcg_gen_exit_tb(2);
        gen_set_label(target);
    }
    return exit;
}

// The block's first instruction after the check is the body's add to e3.
TEST(TcgEntryCheck, TheOffsetPastTheCheckEndsTheCheckAloneOrIsZero)
{
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "start " << (int)c.start);
        tcg_test_start_block();
        TCGLabel *exit = emit_start(c.start);
        tcg_gen_insn_start(0, 0, 0);
        tcg_gen_op3(INDEX_op_add, TCG_TYPE_I32, E(3), E(3), C32(0x1234));
        tcg_gen_exit_tb(0);
        if (exit) {
            gen_set_label(exit);
            tcg_gen_exit_tb(1);
        }
        TranslationBlock *tb;
        int rc = tcg_test_gen(&tb);
        tcg_ctx->exitreq_label = nullptr;
        ASSERT_GT(rc, 0);
        const uint8_t *code = (const uint8_t *)tb->tc.ptr;
        if (!c.enterable) {
            EXPECT_EQ(0, tb->past_check_offset);
            continue;
        }
        ASSERT_GT(tb->past_check_offset, 0);
        ASSERT_LT(tb->past_check_offset, rc);
        auto check = tcg_test_decode(code, tb->past_check_offset);
        ASSERT_EQ(3u, check.size()) << testing::PrintToString(check);
        // The request word's load, its sign test, and the branch out.
        EXPECT_EQ(0u, check[0].rfind("mov ", 0)) << check[0];
        EXPECT_NE(std::string::npos, check[0].find(",m32[rbp-0x24]")) << check[0];
        std::string reg = check[0].substr(4, check[0].find(',') - 4);
        EXPECT_EQ("test " + reg + "," + reg, check[1]);
        EXPECT_EQ(0u, check[2].rfind("jl ", 0)) << check[2];
        // What follows is the body, not a stray piece of the check.
        auto rest = tcg_test_decode(code + tb->past_check_offset, rc - tb->past_check_offset);
        ASSERT_FALSE(rest.empty());
        bool body_next = false;
        for (const std::string &x : rest) {
            if (x.find("0x1234") != std::string::npos) {
                body_next = true;
                break;
            }
            // Loads of e3's word may come first; nothing of the check does.
            EXPECT_EQ(std::string::npos, x.find("rbp-0x24")) << x;
        }
        EXPECT_TRUE(body_next) << testing::PrintToString(rest);
    }
}

} // namespace
