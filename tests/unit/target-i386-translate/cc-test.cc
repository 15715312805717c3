// Lazy condition codes: for every kind, size and condition the prepared
// comparison, run in the IR interpreter, agrees with the flag the run-time
// helper computes from the same values; and the common tests compile to
// one comparison without a helper call.
#include <gtest/gtest.h>

#include <memory>
#include <random>

#include "target/i386/tcg/cc-helper.h"
#include "tcg-interp/interp.h"
#include "translate-fixture.h"

namespace
{

constexpr uint32_t CC_BITS = CC_C | CC_P | CC_A | CC_Z | CC_S | CC_O;

// Values a kind can hold, with random upper bits where only the low bits
// of the size matter.
struct CCValues {
    uint32_t dst, src, src2, srcT;
};

CCValues random_values(CCOp op, std::mt19937 &rng)
{
    CCValues v{(uint32_t)rng(), (uint32_t)rng(), (uint32_t)rng() & 1, 0};
    // Small values and edges are where the flags differ most.
    switch (rng() % 4) {
    case 0:
        v.dst &= 0x1ff;
        v.src &= 0x1ff;
        break;
    case 1:
        v.dst = (uint32_t)(int32_t)(int8_t)v.dst;
        break;
    case 2:
        // A zero result (equal operands of a SUB) in the low bits.
        v.dst &= ~0xffu;
        break;
    default:
        break;
    }
    if (op == CC_OP_EFLAGS) {
        v.src &= CC_BITS;
    } else if (op == CC_OP_ADCX || op == CC_OP_ADOX || op == CC_OP_ADCOX) {
        v.src &= CC_BITS;
        v.dst &= 1;
    } else if ((op >= CC_OP_INCB && op <= CC_OP_DECQ)) {
        v.src &= 1;
    } else if (op == CC_OP_SBB_SELF) {
        v.dst = (rng() & 1) ? 0xffffffffu : 0;
    }
    // The minuend of a SUB agrees with the result and subtrahend in the
    // low bits; its upper bits are whatever the register held.
    v.srcT = v.dst + v.src;
    if (op >= CC_OP_SUBB && op <= CC_OP_SUBL && op != CC_OP_SUBL) {
        uint32_t mask = op == CC_OP_SUBB ? 0xff : 0xffff;
        v.srcT = (v.srcT & mask) | ((uint32_t)rng() & ~mask);
    }
    return v;
}

bool expected(int b, uint32_t flags)
{
    bool cf = flags & CC_C, pf = flags & CC_P, zf = flags & CC_Z, sf = flags & CC_S,
         of = flags & CC_O;
    bool r;
    switch ((b >> 1) & 7) {
    case 0:
        r = of;
        break;
    case 1:
        r = cf;
        break;
    case 2:
        r = zf;
        break;
    case 3:
        r = cf || zf;
        break;
    case 4:
        r = sf;
        break;
    case 5:
        r = pf;
        break;
    case 6:
        r = sf != of;
        break;
    default:
        r = (sf != of) || zf;
        break;
    }
    return r != (b & 1);
}

std::vector<CCOp> kinds()
{
    std::vector<CCOp> k = {CC_OP_EFLAGS, CC_OP_ADCX,   CC_OP_ADOX,
                           CC_OP_ADCOX,  CC_OP_POPCNT, CC_OP_SBB_SELF};
    for (int base : {CC_OP_MULB, CC_OP_ADDB, CC_OP_ADCB, CC_OP_SUBB, CC_OP_SBBB, CC_OP_LOGICB,
                     CC_OP_INCB, CC_OP_DECB, CC_OP_SHLB, CC_OP_SARB, CC_OP_BMILGB, CC_OP_BLSIB}) {
        for (int size = 0; size < 3; size++) {
            k.push_back((CCOp)(base + size));
        }
    }
    return k;
}

// Runs condition B prepared at translation time for kind TR_OP (CC_OP_DYNAMIC
// leaves the kind to env) on values V of the run-time kind RT_OP.  With
// SEEN_OP, env holds that kind while the block is translated (the kind the
// translator expects to find at run time), else the translator sees no env.
bool run_condition(CCOp tr_op, CCOp rt_op, const CCValues &v, int b, bool neg, CPUX86State *env,
                   CCOp seen_op = CC_OP_DYNAMIC)
{
    x86_test_start_block();
    DecodeFixture f;
    f.s.cc_op = tr_op;
    f.s.cc_op_dirty = false;
    if (seen_op != CC_OP_DYNAMIC) {
        f.s.env = env;
        env->cc_op = seen_op;
        f.s.likely_cc_op = x86_entry_likely_cc_op(env);
    }
    env->cc_dst = v.dst;
    env->cc_src = v.src;
    env->cc_src2 = v.src2;
    env->regs[1] = v.srcT;
    if (tr_op >= CC_OP_SUBB && tr_op <= CC_OP_SUBQ) {
        f.s.cc_srcT = tcg_temp_new_i32();
        tcg_gen_mov_i32(f.s.cc_srcT, cpu_regs[1]);
    }
    TCGv r = tcg_temp_new_i32();
    if (neg) {
        gen_neg_setcc(&f.s, b, r);
    } else {
        gen_setcc(&f.s, b, r);
    }
    env->cc_op = rt_op;
    tcg_gen_mov_i32(cpu_regs[0], r);
    tcg_gen_exit_tb(0);
    env->regs[0] = 0x5a5a5a5a;
    tcg_interp_run(tcg_ctx, env);
    uint32_t want = neg ? 0xffffffffu : 1;
    EXPECT_TRUE(env->regs[0] == 0 || env->regs[0] == want) << std::hex << env->regs[0];
    return env->regs[0] != 0;
}

TEST(LazyFlags, PreparedConditionsAgreeWithTheFlagHelper)
{
    unsigned seed = testing::UnitTest::GetInstance()->random_seed();
    std::mt19937 rng(seed);
    auto env = std::make_unique<CPUX86State>();
    const std::vector<CCOp> all = kinds();
    int rounds = getenv("ZUVO_CC_ROUNDS") ? atoi(getenv("ZUVO_CC_ROUNDS")) : 12;
    for (CCOp op : all) {
        for (int b = 0; b < 16; b++) {
            for (int i = 0; i < rounds; i++) {
                CCValues v = random_values(op, rng);
                uint32_t flags = target_i386_helper_cc_compute_all(v.dst, v.src, v.src2, op);
                bool want = expected(b, flags);
                bool neg = i & 1;
                ASSERT_EQ(want, run_condition(op, op, v, b, neg, env.get()))
                    << "seed " << seed << " kind " << op << " cond " << b << std::hex << " dst "
                    << v.dst << " src " << v.src << " src2 " << v.src2 << " srcT " << v.srcT;
                // The same values with the kind known only at run time: as
                // expected at translation, as another kind, and unseen.
                ASSERT_EQ(want, run_condition(CC_OP_DYNAMIC, op, v, b, !neg, env.get(), op))
                    << "seed " << seed << " dynamic kind " << op << " cond " << b;
                CCOp other = all[(i * 7 + b) % all.size()];
                ASSERT_EQ(want, run_condition(CC_OP_DYNAMIC, op, v, b, neg, env.get(), other))
                    << "seed " << seed << " dynamic kind " << op << " expected " << other
                    << " cond " << b;
                ASSERT_EQ(want, run_condition(CC_OP_DYNAMIC, op, v, b, !neg, env.get()))
                    << "seed " << seed << " dynamic kind " << op << " unseen, cond " << b;
            }
        }
    }
}

// Preparing condition B after kind OP: how many helper calls, and which.
struct ShapeCase {
    const char *what;
    CCOp op;
    int b;
    int calls;
    const TCGHelperInfo *helper;
};

TEST(LazyFlags, CommonTestsNeedNoHelper)
{
    const ShapeCase cases[] = {
        {"CMP; JB", CC_OP_SUBB, 2, 0, nullptr},
        {"CMP; JL", CC_OP_SUBL, 12, 0, nullptr},
        {"CMP; JLE", CC_OP_SUBL, 14, 0, nullptr},
        {"TEST; JZ", CC_OP_LOGICL, 4, 0, nullptr},
        {"TEST; JS", CC_OP_LOGICB, 8, 0, nullptr},
        {"ADD; JC", CC_OP_ADDL, 2, 0, nullptr},
        {"INC; JC", CC_OP_INCL, 2, 0, nullptr},
        {"SHL; JC", CC_OP_SHLW, 2, 0, nullptr},
        {"SBB self; JC", CC_OP_SBB_SELF, 2, 0, nullptr},
        {"POPCNT; JZ", CC_OP_POPCNT, 4, 0, nullptr},
        {"CMP; JP", CC_OP_SUBL, 10, 1, &target_i386_helper_info_cc_compute_all},
        {"TEST; JP", CC_OP_LOGICL, 10, 1, &target_i386_helper_info_cc_compute_all},
        {"ADC; JC", CC_OP_ADCL, 2, 0, nullptr},
        {"SBB; JC", CC_OP_SBBB, 2, 0, nullptr},
        {"unknown; JC", CC_OP_DYNAMIC, 2, 1, &target_i386_helper_info_cc_compute_c},
        {"ADD; JO", CC_OP_ADDL, 0, 1, &target_i386_helper_info_cc_compute_all},
        {"unknown; JZ", CC_OP_DYNAMIC, 4, 1, &target_i386_helper_info_cc_compute_nz},
    };
    for (const ShapeCase &c : cases) {
        x86_test_start_block();
        DecodeFixture f;
        f.s.cc_op = c.op;
        f.s.cc_srcT = tcg_temp_new_i32();
        gen_setcc(&f.s, c.b, tcg_temp_new_i32());
        EXPECT_EQ(c.calls, count_calls_any()) << c.what;
        if (c.helper) {
            EXPECT_EQ(1, count_calls(c.helper)) << c.what;
        }
    }
}

// SETcc of condition B in a fresh block whose kind only env knows, env
// holding SEEN while the block is translated; the translation-time kind
// afterwards.
CCOp setcc_after_env_kind(CPUX86State *env, CCOp seen, int b)
{
    x86_test_start_block();
    DecodeFixture f;
    f.s.env = env;
    env->cc_op = seen;
    f.s.likely_cc_op = x86_entry_likely_cc_op(env);
    f.s.cc_op = CC_OP_DYNAMIC;
    gen_setcc(&f.s, b, tcg_temp_new_i32());
    return f.s.cc_op;
}

// A block entered with a kind only env knows tests for the kind env holds
// while it is translated and computes that kind's carry (JC) or zero test
// (JZ) inline; any other kind still reaches the helper.
TEST(LazyFlags, TheFlagsOfTheKindEnvHoldsAreInline)
{
    struct Row {
        int jcc;
        const TCGHelperInfo *helper;
        bool inline_for_popcnt;
    };
    const Row rows[] = {
        {2, &target_i386_helper_info_cc_compute_c, false}, // JC
        {4, &target_i386_helper_info_cc_compute_nz, true}, // JZ
    };
    auto env = std::make_unique<CPUX86State>();
    for (const Row &row : rows) {
        for (CCOp seen : {CC_OP_SUBL, CC_OP_LOGICB, CC_OP_POPCNT, CC_OP_EFLAGS}) {
            EXPECT_EQ(CC_OP_DYNAMIC, setcc_after_env_kind(env.get(), seen, row.jcc))
                << row.jcc << " " << seen;
            EXPECT_EQ(1, count_calls(row.helper)) << row.jcc << " " << seen;
            std::string ops = tcg_test_dump_ops();
            char test[32];
            snprintf(test, sizeof(test), "cc_op,$0x%x,ne", seen);
            bool inline_kind = seen != CC_OP_POPCNT || row.inline_for_popcnt;
            EXPECT_EQ(inline_kind, ops.find(test) != std::string::npos)
                << row.jcc << " " << seen << "\n"
                << ops;
        }
    }
    // A kind env cannot hold at a block start is no likely kind.
    env->cc_op = CC_OP_DYNAMIC;
    EXPECT_EQ(CC_OP_DYNAMIC, x86_entry_likely_cc_op(env.get()));
    env->cc_op = (CCOp)59; // a value no kind has
    EXPECT_EQ(CC_OP_DYNAMIC, x86_entry_likely_cc_op(env.get()));
}

// The zero test inline for the likely kind is the kind's own value, masked
// where the size or the flag asks for it, not a compare turned into 0 or 1:
// JZ at a block start is common.
TEST(LazyFlags, TheLikelyZeroTestReadsTheValueItself)
{
    auto env = std::make_unique<CPUX86State>();
    for (CCOp seen : {CC_OP_SUBL, CC_OP_LOGICB, CC_OP_ADDW, CC_OP_EFLAGS, CC_OP_POPCNT}) {
        setcc_after_env_kind(env.get(), seen, 4);
        std::string ops = tcg_test_dump_ops();
        // One setcond: the consumer's own, after the two ways join.
        size_t first = ops.find("setcond");
        ASSERT_NE(std::string::npos, first) << seen << "\n" << ops;
        EXPECT_EQ(std::string::npos, ops.find("setcond", first + 1)) << seen << "\n" << ops;
        EXPECT_GT(first, ops.rfind("set_label")) << seen << "\n" << ops;
    }
}

// Which conditions of a likely kind are computed inline behind the test of
// env's kind, leaving the translation-time kind dynamic: the carry of the
// kinds whose carry takes a few operations, the sign of the common kinds,
// and O, BE, L and LE of EFLAGS and of the compare and test kinds.  The
// others compute the flags (or the carry through the helper) for any kind.
TEST(LazyFlags, TheLikelyKindsInlineRowsTestEnvsKind)
{
    struct Row {
        const char *what;
        CCOp seen;
        int b;
        bool inline_row;
    } rows[] = {
        {"SHL; JC", CC_OP_SHLW, 2, true},       {"SAR; JC", CC_OP_SARL, 2, true},
        {"INC; JC", CC_OP_INCB, 2, true},       {"ADC; JC", CC_OP_ADCL, 2, true},
        {"ADCX; JC", CC_OP_ADCX, 2, true},      {"TZCNT; JC", CC_OP_BMILGL, 2, false},
        {"ADD; JS", CC_OP_ADDL, 8, true},       {"BLSI; JS", CC_OP_BLSIW, 8, true},
        {"POPCNT; JS", CC_OP_POPCNT, 8, false}, {"TEST; JO", CC_OP_LOGICL, 0, true},
        {"CMP; JO", CC_OP_SUBL, 0, false},      {"CMP; JBE", CC_OP_SUBW, 6, true},
        {"TEST; JL", CC_OP_LOGICB, 12, true},   {"POPF; JL", CC_OP_EFLAGS, 12, true},
        {"ADD; JL", CC_OP_ADDL, 12, false},     {"CMP; JLE", CC_OP_SUBB, 14, true},
        {"CMP; JP", CC_OP_SUBL, 10, false},
    };
    auto env = std::make_unique<CPUX86State>();
    for (const Row &row : rows) {
        CCOp after = setcc_after_env_kind(env.get(), row.seen, row.b);
        std::string ops = tcg_test_dump_ops();
        char test[32];
        snprintf(test, sizeof(test), "cc_op,$0x%x,ne", row.seen);
        size_t tests = 0;
        for (size_t at = ops.find(test); at != std::string::npos; at = ops.find(test, at + 1)) {
            tests++;
        }
        // Once: the other way knows the kind is another one.
        EXPECT_EQ(row.inline_row ? 1u : 0u, tests) << row.what << "\n" << ops;
        if (row.inline_row) {
            EXPECT_EQ(CC_OP_DYNAMIC, after) << row.what;
        }
    }
}

// BT after a kind known only at run time: with a likely kind that keeps its
// result in cc_dst, that kind's right shift or ADCX, chosen at run time;
// with no likely kind, or EFLAGS, ADCX known at translation.
TEST(LazyFlags, BitTestAfterARunTimeKindLeavesAdcxOrTheLikelyShift)
{
    struct Row {
        CCOp likely;
        int cc_op, cc_op_likely;
    };
    const Row rows[] = {
        {CC_OP_DYNAMIC, CC_OP_ADCX, -1},
        {CC_OP_EFLAGS, CC_OP_ADCX, -1},
        {CC_OP_SUBL, CC_OP_DYNAMIC, CC_OP_SARL},
        {CC_OP_LOGICB, CC_OP_DYNAMIC, CC_OP_SARB},
    };
    for (const Row &row : rows) {
        x86_test_start_block();
        DecodeFixture f;
        f.s.env = nullptr;
        X86DecodedInsn d;
        ASSERT_EQ(X86_DECODE_OK, f.decode({0x0f, 0xa3, 0xc8}, &d)); // BT EAX, ECX
        f.s.T0 = tcg_temp_new_i32();
        f.s.T1 = tcg_temp_new_i32();
        f.s.cc_op = CC_OP_DYNAMIC;
        f.s.likely_cc_op = row.likely;
        d.e.gen(&f.s, &d);
        EXPECT_EQ(row.cc_op, d.cc_op) << row.likely;
        EXPECT_EQ(row.cc_op_likely, d.cc_op_likely) << row.likely;
    }
}

TEST(LazyFlags, AConditionTestedTwiceAfterAdcComputesTheFlagsOnce)
{
    x86_test_start_block();
    DecodeFixture f;
    f.s.cc_op = CC_OP_ADCL;
    f.s.cc_op_dirty = true;
    gen_setcc(&f.s, 0, tcg_temp_new_i32()); // JO
    EXPECT_EQ(CC_OP_EFLAGS, f.s.cc_op);
    gen_setcc(&f.s, 4, tcg_temp_new_i32()); // JZ
    gen_setcc(&f.s, 2, tcg_temp_new_i32()); // JC
    EXPECT_EQ(1, count_calls_any());
    EXPECT_EQ(1, count_calls(&target_i386_helper_info_cc_compute_all));
}

TEST(LazyFlags, LiveValuesOfEveryKind)
{
    EXPECT_EQ(2, cc_op_live(CC_OP_EFLAGS));
    EXPECT_EQ(11, cc_op_live(CC_OP_SUBW));
    EXPECT_EQ(7, cc_op_live(CC_OP_ADCB));
    EXPECT_EQ(1, cc_op_live(CC_OP_POPCNT));
    EXPECT_EQ(1, cc_op_live(CC_OP_SBB_SELF));
    EXPECT_EQ(7, cc_op_live(CC_OP_DYNAMIC));
    EXPECT_EQ(MO_16, cc_op_size(CC_OP_SBB_SELF));
    EXPECT_EQ(MO_32, cc_op_size(CC_OP_POPCNT));
}

TEST(LazyFlagsDeathTest, KindsNeverProducedAreInternalErrors)
{
    EXPECT_DEATH(cc_op_live((CCOp)59), "never produced");
    EXPECT_DEATH(cc_op_live((CCOp)63), "unknown condition-code kind");
}

TEST(LazyFlags, SwitchingKindsDiscardsWhatGoesDead)
{
    x86_test_start_block();
    DecodeFixture f;
    f.s.cc_op = CC_OP_SUBL;
    f.s.cc_srcT = tcg_temp_new_i32();
    set_cc_op(&f.s, CC_OP_LOGICL, true);
    EXPECT_EQ(nullptr, f.s.cc_srcT);
    EXPECT_TRUE(f.s.cc_op_dirty);
    std::string ops = tcg_test_dump_ops();
    EXPECT_NE(std::string::npos, ops.find("discard cc_src")) << ops;
    EXPECT_EQ(std::string::npos, ops.find("discard cc_dst")) << ops;
}

} // namespace
