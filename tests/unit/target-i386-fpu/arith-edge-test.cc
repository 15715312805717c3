// The arithmetic and comparison helpers' own edge cases.
#include "fp-guard.h"
#include "target/i386/fpu-arith.h"

#include <gtest/gtest.h>

namespace
{

// Runs single x87 arithmetic, square root, store and compare helpers on hand-picked operands and
// checks exact result bits, status flags, TOP and tags. Each test starts from a fresh CPU state,
// places operands with push or by writing FT0, calls a helper and reads the stack back through st.
// To tell which path ran, a test calls x86_hx87_sync_sw first, so that hx87.sw_dirty is clear; it
// is set afterwards only if the host unit did the work. With hx87_off set no host use is expected,
// hence the comparisons with !hx87_off.
floatx80 x80(int v)
{
    float_status s;
    return int32_to_floatx80(v, &s);
}

struct ArithEdge : ::testing::Test {
    HostFpGuard guard;
    std::unique_ptr<CPUX86State> env = fpu_test_env();
    // fx_st only yields the slot at the current TOP, so fpush has to move TOP before the value is
    // written. The last value pushed is ST0.
    void push(floatx80 v)
    {
        target_i386_helper_fpush(env.get());
        fx_st(env.get(), 0) = v;
    }
    floatx80 st(int i) { return fx_st(env.get(), i); }
};

// Compares bits rather than values: +0 and -0 differ, and a NaN equals itself when sign and
// payload match.
bool same(floatx80 a, floatx80 b)
{
    return a.high == b.high && a.low == b.low;
}

TEST_F(ArithEdge, ReversedOperandOrder)
{
    // The reversed form takes ST0 from FT0, 3 - 1 = 2; the plain form then gives 1 - 3 = -2 with
    // ST0 set back to 1.
    push(x80(1));
    env->ft0 = x80(3);
    target_i386_helper_fsubr_ST0_FT0(env.get());
    EXPECT_TRUE(same(st(0), x80(2)));
    fx_st(env.get(), 0) = x80(1);
    target_i386_helper_fsub_ST0_FT0(env.get());
    EXPECT_TRUE(same(st(0), x80(-2)));

    // ST0 - ST1 computed into ST1, then popped into ST0.
    env = fpu_test_env();
    push(x80(3));
    push(x80(1));
    target_i386_helper_fsubrp_STN_ST0(env.get(), 1);
    // Two pushes take TOP from 0 to 7 and then 6, and the pop brings it back to 7, leaving slot 6
    // tagged empty.
    EXPECT_EQ(env->fpstt, 7u);
    EXPECT_TRUE(same(st(0), x80(-2)));
    EXPECT_EQ(env->fptags[6], 1);

    env = fpu_test_env();
    push(x80(3));
    push(x80(6));
    target_i386_helper_fdivr_ST0_STN(env.get(), 1); // ST1 / ST0
    EXPECT_TRUE(same(st(0), fx(0x3FFE, 1ULL << 63))) << "3/6 = 0.5";
    target_i386_helper_fdivrs_ST0(env.get(), 0x3F800000); // 1 / 0.5
    EXPECT_TRUE(same(st(0), x80(2)));
    target_i386_helper_fsubrl_ST0(env.get(), 0x4014000000000000ULL); // 5 - 2
    EXPECT_TRUE(same(st(0), x80(3)));
}

TEST_F(ArithEdge, DivisionByZeroIsSoftware)
{
    push(x80(1));
    env->ft0 = fx(0x0000, 0);
    x86_hx87_sync_sw(env.get());
    target_i386_helper_fdiv_ST0_FT0(env.get());
    EXPECT_FALSE(hx87.sw_dirty) << "software path";
    EXPECT_TRUE(same(st(0), fx(0x7FFF, 1ULL << 63)));
    EXPECT_EQ(env->fpus, FPUS_ZE);

    // 0 / normal is a host operation; 0 as the divisor of FDIVR is not.
    env = fpu_test_env();
    // ST0 is -0 and ST1 is 4, so -0 / 4 keeps the sign of the zero and raises nothing.
    push(x80(4));
    push(fx(0x8000, 0));
    target_i386_helper_fdiv_ST0_STN(env.get(), 1);
    EXPECT_EQ(hx87.sw_dirty, !hx87_off);
    EXPECT_TRUE(same(st(0), fx(0x8000, 0)));
    // Clears the dirty mark left by the host division; without this the next check could not tell
    // the paths apart.
    x86_hx87_sync_sw(env.get());
    target_i386_helper_fdivr_ST0_STN(env.get(), 1); // 4 / -0
    EXPECT_FALSE(hx87.sw_dirty);
    EXPECT_TRUE(same(st(0), fx(0xFFFF, 1ULL << 63)));
    EXPECT_EQ(env->fpus, FPUS_ZE);
}

TEST_F(ArithEdge, SqrtShortcutsAndNegatives)
{
    push(fx(0x0000, 0));
    // The preset condition bits must survive the square root of zero. The check masks out 0x3800,
    // the TOP field that FNSTSW merges in.
    env->fpus = FPUS_C3 | FPUS_C0;
    target_i386_helper_fsqrt(env.get());
    EXPECT_TRUE(same(st(0), fx(0, 0)));
    EXPECT_EQ(target_i386_helper_fnstsw(env.get()) & ~0x3800u, uint32_t(FPUS_C3 | FPUS_C0));

    fx_st(env.get(), 0) = x80(-1);
    target_i386_helper_fsqrt(env.get());
    EXPECT_TRUE(same(st(0), fx(0xFFFF, 0xC000000000000000ULL))) << "default NaN";
    EXPECT_EQ(env->fpus, FPUS_C2 | FPUS_IE) << "C3, C1, C0 cleared, C2 set";
}

TEST_F(ArithEdge, StoreShortcuts)
{
    push(fx(0x8000, 0));
    EXPECT_EQ(target_i386_helper_fsts_ST0(env.get()), 0x80000000u);
    EXPECT_EQ(target_i386_helper_fstl_ST0(env.get()), 1ULL << 63);
    // Exponent 0x407E is 127 above the bias 0x3FFF. The single result has biased exponent 254
    // (0xFE), the largest finite one, since 0xFF would mean infinity.
    fx_st(env.get(), 0) = fx(0x407E, 0xE1BC9BF040000000ULL); // 3.0e38, exponent 127: software
    x86_hx87_sync_sw(env.get());
    uint32_t r = target_i386_helper_fsts_ST0(env.get());
    EXPECT_FALSE(hx87.sw_dirty);
    EXPECT_EQ(r >> 23, 0xFEu) << "in range for single";
    fx_st(env.get(), 0) = fx(0x3FFF, 0xC000000000000000ULL);
    EXPECT_EQ(target_i386_helper_fsts_ST0(env.get()), 0x3FC00000u);
    EXPECT_EQ(hx87.sw_dirty, !hx87_off) << "1.5 goes to the host";
}

TEST_F(ArithEdge, StoreOfDenormalSignalsNoDenormalOperand)
{
    // The value is negative and far below the single and double ranges, so rounding down gives the
    // smallest negative denormal, not -0.
    push(fx(0x8000, 0x7FFFFFFFFFFFFFFFULL));
    target_i386_helper_fldcw(env.get(), 0x077F); // round down
    EXPECT_EQ(target_i386_helper_fsts_ST0(env.get()), 0x80000001u);
    EXPECT_EQ(env->fpus, FPUS_UE | FPUS_PE);
    env->fpus = 0;
    EXPECT_EQ(target_i386_helper_fstl_ST0(env.get()), 0x8000000000000001ULL);
    EXPECT_EQ(env->fpus, FPUS_UE | FPUS_PE);
    // An arithmetic operation on the same operand does report it.
    env->fpus = 0;
    target_i386_helper_fadd_ST0_FT0(env.get());
    EXPECT_EQ(env->fpus & FPUS_DE, FPUS_DE);
}

TEST_F(ArithEdge, CompareResults)
{
    // In c, 0x4000 is C3 (equal), 0x0100 is C0 (a below b) and 0x4500 is C3, C2 and C0
    // (unordered). The flags column holds the same outcomes as ZF 0x40, CF 0x01 and PF 0x04.
    struct {
        floatx80 a, b;
        uint16_t c;
        uint32_t flags;
    } cases[] = {
        {fx(0x0000, 0), fx(0x8000, 0), 0x4000, 0x40},
        {x80(1), x80(-2), 0x0000, 0x00},
        {x80(-1), x80(-2), 0x0000, 0x00},
        {x80(-2), x80(-1), 0x0100, 0x01},
        {x80(2), x80(2), 0x4000, 0x40},
        {x80(2), x80(3), 0x0100, 0x01},
        {fx(0x0000, 0), x80(-3), 0x0000, 0x00},
        {x80(-3), fx(0x8000, 0), 0x0100, 0x01},
        {fx(0x7FFF, 0xC000000000000000ULL), x80(1), 0x4500, 0x45},
    };
    for (auto &c : cases) {
        env = fpu_test_env();
        push(c.b);
        push(c.a);
        // C1 lies inside the 0x4700 mask, so the compare has to clear it to pass.
        env->fpus = FPUS_C1;
        target_i386_helper_fucom_ST0_STN(env.get(), 1);
        EXPECT_EQ(env->fpus & 0x4700, c.c) << std::hex << c.a.high << " " << c.b.high;
        env->eflags = 0xFFFFFFFF;
        target_i386_helper_fucomi_ST0_STN(env.get(), 1);
        EXPECT_EQ(env->cc_src, c.flags);
        EXPECT_EQ(env->cc_op, uint32_t(CC_OP_EFLAGS)) << "OF, SF and AF read as clear";
    }
}

TEST_F(ArithEdge, QuietAndSignallingCompareOfQnan)
{
    push(fx(0x7FFF, 0xC000000000000000ULL));
    target_i386_helper_fucom_ST0_FT0(env.get());
    EXPECT_EQ(env->fpus, 0x4500) << "no invalid for a quiet compare";
    target_i386_helper_fcom_ST0_FT0(env.get());
    EXPECT_EQ(env->fpus, 0x4500 | FPUS_IE);
    // Status is cleared before invalid is unmasked, so the IE, SE and B seen below come from the
    // new compare.
    env->fpus = 0;
    target_i386_helper_fldcw(env.get(), 0x037E);
    target_i386_helper_fcomi_ST0_FT0(env.get());
    EXPECT_EQ(env->fpus, FPUS_IE | FPUS_SE | FPUS_B);
    EXPECT_EQ(env->cc_src, 0x45u);
}

TEST_F(ArithEdge, MemoryCompareWithDenormalIsSoftware)
{
    push(x80(1));
    // The operand is the smallest single denormal.
    target_i386_helper_fcoms_ST0(env.get(), 0x00000001);
    EXPECT_EQ(env->fpus & 0x4700, 0) << "1 > denormal";
    EXPECT_EQ(env->fpus & 0x3F, FPUS_DE) << "the conversion reports the denormal";
    target_i386_helper_fcompl_ST0(env.get(), 0x3FF0000000000000ULL);
    EXPECT_EQ(env->fpus & 0x4700, 0x4000);
    EXPECT_EQ(env->fpstt, 0u) << "popped";
}

TEST_F(ArithEdge, FcomppPopsTwiceAcrossTheWrap)
{
    // With TOP at 7, ST1 is physical slot 0. The two pops go 7 to 0 to 1 and must tag both slots
    // empty.
    env->fpstt = 7;
    env->fptags[7] = env->fptags[0] = 0;
    fx_st(env.get(), 0) = x80(1);
    fx_st(env.get(), 1) = x80(1);
    target_i386_helper_fcompp_ST0_ST1(env.get());
    EXPECT_EQ(env->fpstt, 1u);
    EXPECT_EQ(env->fptags[7], 1);
    EXPECT_EQ(env->fptags[0], 1);
    EXPECT_EQ(env->fpus & 0x4700, 0x4000);
}

} // namespace
