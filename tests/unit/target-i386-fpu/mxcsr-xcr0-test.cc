// MXCSR loads and stores, XGETBV/XSETBV and the MMX tag switch.
#include "fp-guard.h"
#include "target-i386/x86-cpu-fixture.h"
#include "target/i386/mxcsr-xcr0.h"

#include <gtest/gtest.h>

namespace
{

// Checks how the guest's MXCSR, XCR0 and MMX tag state change through their helpers, both for
// accepted and for rejected values. MXCSR lives in two places: the register field and the
// softfloat status that arithmetic uses, where a load sets up the second and an explicit update
// folds its flags back into the first. Rejected values raise a guest exception that ends the
// process here, so these cases are death tests matching the exception number in the message. The
// XCR0 tests need CR4.OSXSAVE set first, as both instructions are otherwise undefined.
TEST(Mxcsr, LdmxcsrRoundingReachesSseArithmeticAndStmxcsrAccumulates)
{
    auto env = fpu_test_env();
    // 0x6000 sets both rounding control bits, which means toward zero, on top of the default with
    // every exception masked.
    target_i386_helper_ldmxcsr(env.get(), 0x1F80 | 0x6000);
    EXPECT_EQ(env->mxcsr, 0x7F80u);
    // 1/3 in single precision: toward zero drops the last nearest-even bit.
    float32 q = float32_div(0x3F800000, 0x40400000, &env->sse_status);
    EXPECT_EQ(q, 0x3EAAAAAAu);
    // Division left its inexact flag in sse_status only; this call is what brings it into
    // env->mxcsr.
    target_i386_helper_update_mxcsr(env.get());
    EXPECT_EQ(env->mxcsr, 0x7F80u | 0x20) << "PE raised since the load is ORed in";

    target_i386_helper_ldmxcsr(env.get(), 0x1F80);
    // Rounded to nearest, 1/3 ends in AB and not AA, which shows that the second load also
    // replaced the rounding mode.
    q = float32_div(0x3F800000, 0x40400000, &env->sse_status);
    EXPECT_EQ(q, 0x3EAAAAABu);
    EXPECT_EQ(get_float_exception_flags(&env->sse_status), float_flag_inexact)
        << "the load replaced the softfloat flags";
    target_i386_helper_ldmxcsr(env.get(), 0xFFFF);
    EXPECT_EQ(env->mxcsr, 0xFFFFu) << "every implemented bit may be set";
}

TEST(MxcsrDeathTest, ReservedBitsAreGeneralProtection)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto env = fpu_test_env();
    // Bits 16 and up are reserved. The third value has an otherwise valid default in its low half,
    // so bit 17 alone must cause the fault.
    for (uint32_t v : {0x10000u, 0x80000000u, 0x1F80u | 0x20000u}) {
        EXPECT_DEATH(target_i386_helper_ldmxcsr(env.get(), v), "raise_exception_ra: exception 13")
            << std::hex << v;
    }
    EXPECT_EQ(env->mxcsr, 0x1F80u);
}

TEST(Mmx, EnterAndEmmsSwitchTheTags)
{
    auto env = fpu_test_env();
    // A nonzero top makes the reset to 0 by the MMX entry visible. Entry marks all eight registers
    // in use (0), while EMMS marks them empty (1).
    env->fpstt = 5;
    target_i386_helper_enter_mmx(env.get());
    EXPECT_EQ(env->fpstt, 0u);
    for (auto t : env->fptags) {
        EXPECT_EQ(t, 0);
    }
    env->fpstt = 3;
    target_i386_helper_emms(env.get());
    EXPECT_EQ(env->fpstt, 3u) << "EMMS keeps TOP";
    for (auto t : env->fptags) {
        EXPECT_EQ(t, 1);
    }
}

struct Xcr0 : ::testing::Test {
    // AVX is offered and MPX is not asked for, so bits 0 to 2 can be set but the bound components
    // cannot.
    X86CPUPtr cpu = x86_test_cpu("xp-p4", {{"xsave", "on"}, {"avx", "on"}, {"level", "13"}});
    CPUX86State *env = &cpu->env;
    void SetUp() override
    {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        // Without this bit XGETBV and XSETBV raise exception 6 before any argument is looked at.
        env->cr[4] |= CR4_OSXSAVE_MASK;
    }
};

TEST_F(Xcr0, SetbvValidityRule)
{
    struct {
        uint32_t ecx;
        uint64_t value;
        bool ok;
    } cases[] = {
        {0, 0x1, true},      {0, 0x3, true},
        {0, 0x7, true},      {0, 0x5, false},  // AVX without SSE
        {0, 0x9, false},                       // BNDREGS without BNDCSR
        {0, 0x2, false},                       // no x87
        {0, 0x0, false},     {0, 0x1B, false}, // bounds not offered by this CPU
        {0, 0x80003, false}, {0, 1ULL << 62 | 3, false},
        {1, 0x3, false},
    };
    for (auto &c : cases) {
        if (c.ok) {
            target_i386_helper_xsetbv(env, c.ecx, c.value);
            EXPECT_EQ(env->xcr0, c.value);
            EXPECT_EQ(target_i386_helper_xgetbv(env, 0), c.value);
        } else {
            env->xcr0 = 1;
            EXPECT_DEATH(target_i386_helper_xsetbv(env, c.ecx, c.value),
                         "raise_exception_ra: exception 13")
                << std::hex << c.value;
        }
    }
    // AVX in XCR0 is what the hidden AVX flag follows.
    target_i386_helper_xsetbv(env, 0, 0x7);
    EXPECT_NE(env->hflags & HF_AVX_EN_MASK, 0u);
    target_i386_helper_xsetbv(env, 0, 0x3);
    EXPECT_EQ(env->hflags & HF_AVX_EN_MASK, 0u);
}

TEST(Xcr0Bounds, BoundComponentsGoTogether)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    X86CPUPtr cpu = x86_test_cpu("xp-p4", {{"xsave", "on"}, {"mpx", "on"}, {"level", "13"}});
    CPUX86State *env = &cpu->env;
    env->cr[4] |= CR4_OSXSAVE_MASK;
    uint32_t eax, ebx, ecx, edx;
    // EAX of leaf 0xD, subleaf 0 lists the low XCR0 bits that the CPU supports. Checking 0x18
    // first makes sure that the failures below come from the pairing rule and not from a missing
    // feature.
    cpu_x86_cpuid(env, 0xD, 0, &eax, &ebx, &ecx, &edx);
    ASSERT_EQ(eax & 0x18, 0x18u) << "this CPU offers both bound components";
    target_i386_helper_xsetbv(env, 0, 0x1B);
    EXPECT_EQ(env->xcr0, 0x1Bu);
    EXPECT_DEATH(target_i386_helper_xsetbv(env, 0, 0x9), "raise_exception_ra: exception 13");
    // 0x13 has bit 4 without bit 3, the mirror of 0x9 above.
    EXPECT_DEATH(target_i386_helper_xsetbv(env, 0, 0x13), "raise_exception_ra: exception 13");
}

TEST_F(Xcr0, GetbvEcxOneNeedsTheFeature)
{
    // Bit 2 of this feature word announces XGETBV with ECX = 1. The test depends on it being clear
    // at first and then sets it by hand.
    ASSERT_EQ(env->features[FEAT_XSAVE] & (1U << 2), 0u);
    EXPECT_DEATH(target_i386_helper_xgetbv(env, 1), "raise_exception_ra: exception 13");
    EXPECT_DEATH(target_i386_helper_xgetbv(env, 2), "raise_exception_ra: exception 13");
    env->features[FEAT_XSAVE] |= 1U << 2;
    env->xcr0 = 0x1F;
    // 0x1F without bit 3 is 0x17: the result is XCR0 limited to the components in use.
    EXPECT_EQ(target_i386_helper_xgetbv(env, 1), 0x17u) << "bound registers not in use";
}

TEST_F(Xcr0, WithoutOsxsaveBothAreUndefined)
{
    env->cr[4] &= ~CR4_OSXSAVE_MASK;
    EXPECT_DEATH(target_i386_helper_xgetbv(env, 0), "raise_exception_ra: exception 6");
    EXPECT_DEATH(target_i386_helper_xsetbv(env, 0, 1), "raise_exception_ra: exception 6");
}

} // namespace
