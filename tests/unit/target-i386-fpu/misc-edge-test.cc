// FSIN, FCOS, FSINCOS, FPTAN, FSCALE, FXTRACT, FPREM, FPREM1 and FRNDINT
// on their edge cases: one row per case, ST0/ST1 in, the stack and the
// status word out.
#include "fp-guard.h"
#include "target/i386/fpu-arith.h"
#include "target/i386/fpu-misc.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>

namespace
{

// Feeds single x87 helpers with chosen ST0 and ST1 values and compares the exact bits, the stack
// depth and the status word they leave. Each table row becomes one parameterised test, which
// pushes ST1 before ST0, calls the helper and then reads the results relative to the new top.
// Operands are mostly written as doubles and widened exactly, with a throwaway status so that the
// widening leaves no flags in the CPU state. A separate test repeats a partial FPREM until C2
// clears.
floatx80 from_double(double d)
{
    float_status s{};
    uint64_t bits;
    memcpy(&bits, &d, 8);
    return float64_to_floatx80(bits, &s);
}

// The aggregate takes the 64-bit significand first and the sign and exponent second, the reverse
// of the argument order of fx(). This is the negative quiet NaN that invalid operations deliver.
constexpr floatx80 kDefaultNan = {0xC000000000000000ULL, 0xFFFF};

struct MiscCase {
    const char *what;
    void (*helper)(CPUX86State *);
    floatx80 st0, st1;
    uint16_t fcw;
    // Both are counted from the top after the helper. When it pushes, want1 is the value that
    // replaced the old ST0: FXTRACT of 12 leaves 1.5 in ST0 and the exponent 3 in ST1.
    floatx80 want0, want1; // the new ST0 and ST1
    uint16_t flags;        // C0-C3 and the six exception flags of FNSTSW
    int depth_change;      // pushes minus pops
};

// FPREM and FPREM1 report the low three quotient bits as C0 (bit 2), C3 (bit 1) and C1 (bit 0). 7
// by 2 truncates to quotient 3, so C3 and C1; FPREM1 rounds 3.5 to the even 4, so C0 and remainder
// -1. FSCALE truncates its scale first, so 2.9 counts as 2 and 1 becomes 4. The smallest denormal
// is 2^-16445, which explains the exponent FXTRACT gives for it.
const MiscCase cases[] = {
    {"FSIN of 1e19 sets C2 and keeps ST0", target_i386_helper_fsin, from_double(1e19),
     from_double(0), 0x037f, from_double(1e19), from_double(0), FPUS_C2, 0},
    {"FSIN of +infinity sets C2",
     target_i386_helper_fsin,
     {0x8000000000000000ULL, 0x7fff},
     from_double(0),
     0x037f,
     {0x8000000000000000ULL, 0x7fff},
     from_double(0),
     FPUS_C2,
     0},
    {"FSIN of 0.5 is the double sine widened", target_i386_helper_fsin, from_double(0.5),
     from_double(0), 0x037f, from_double(sin(0.5)), from_double(0), 0, 0},
    {"FCOS of 0 is 1", target_i386_helper_fcos, from_double(0), from_double(0), 0x037f,
     from_double(1), from_double(0), 0, 0},
    {"FPTAN of 0 pushes 1", target_i386_helper_fptan, from_double(0), from_double(5), 0x037f,
     from_double(1), from_double(0), 0, 1},
    {"FSINCOS of 0.5 pushes the cosine", target_i386_helper_fsincos, from_double(0.5),
     from_double(5), 0x037f, from_double(cos(0.5)), from_double(sin(0.5)), 0, 1},
    {"FSCALE of 1 by 2.9 is 4", target_i386_helper_fscale, from_double(1), from_double(2.9), 0x037f,
     from_double(4), from_double(2.9), 0, 0},
    {"FSCALE of 1 by -infinity is +0",
     target_i386_helper_fscale,
     from_double(1),
     {0x8000000000000000ULL, 0xffff},
     0x037f,
     {0, 0},
     {0x8000000000000000ULL, 0xffff},
     0,
     0},
    {"FSCALE of 0 by +infinity is invalid",
     target_i386_helper_fscale,
     from_double(0),
     {0x8000000000000000ULL, 0x7fff},
     0x037f,
     kDefaultNan,
     {0x8000000000000000ULL, 0x7fff},
     FPUS_IE,
     0},
    {"FSCALE ignores the precision control",
     target_i386_helper_fscale,
     {0xffffffffffffffffULL, 0x3fff},
     from_double(1),
     0x007f,
     {0xffffffffffffffffULL, 0x4000},
     from_double(1),
     0,
     0},
    {"FXTRACT of 12 is 3 and 1.5", target_i386_helper_fxtract, from_double(12), from_double(0),
     0x037f, from_double(1.5), from_double(3), 0, 1},
    {"FXTRACT of -0 is -infinity and -0 with ZE",
     target_i386_helper_fxtract,
     {0, 0x8000},
     from_double(0),
     0x037f,
     {0, 0x8000},
     {0x8000000000000000ULL, 0xffff},
     FPUS_ZE,
     1},
    {"FXTRACT of a denormal normalises it and records DE",
     target_i386_helper_fxtract,
     {1, 0},
     from_double(0),
     0x037f,
     {0x8000000000000000ULL, 0x3fff},
     from_double(-16445),
     FPUS_DE,
     1},
    {"FPREM of 7 by 2 is 1, quotient 3", target_i386_helper_fprem, from_double(7), from_double(2),
     0x037f, from_double(1), from_double(2), FPUS_C3 | FPUS_C1, 0},
    {"FPREM1 of 7 by 2 is -1, quotient 4", target_i386_helper_fprem1, from_double(7),
     from_double(2), 0x037f, from_double(-1), from_double(2), FPUS_C0, 0},
    {"FPREM1 of 3 by 4 is -1, quotient 1", target_i386_helper_fprem1, from_double(3),
     from_double(4), 0x037f, from_double(-1), from_double(4), FPUS_C1, 0},
    {"FPREM of 1 by 0 is invalid", target_i386_helper_fprem, from_double(1), from_double(0), 0x037f,
     kDefaultNan, from_double(0), FPUS_IE, 0},
    {"FRNDINT of 2.5, nearest", target_i386_helper_frndint, from_double(2.5), from_double(0),
     0x037f, from_double(2), from_double(0), FPUS_PE, 0},
    {"FRNDINT of 2.5, up", target_i386_helper_frndint, from_double(2.5), from_double(0), 0x0b7f,
     from_double(3), from_double(0), FPUS_PE, 0},
    {"FRNDINT of -2.5, toward zero", target_i386_helper_frndint, from_double(-2.5), from_double(0),
     0x0f7f, from_double(-2), from_double(0), FPUS_PE, 0},
};

class MiscEdge : public testing::TestWithParam<MiscCase>
{
};

TEST_P(MiscEdge, Case)
{
    HostFpGuard guard;
    const MiscCase &c = GetParam();
    auto env = fpu_test_env();
    target_i386_helper_fldcw(env.get(), c.fcw);
    // ST1 goes in first, because the second push moves it down from ST0 to ST1.
    target_i386_helper_fpush(env.get());
    fx_st(env.get(), 0) = c.st1;
    target_i386_helper_fpush(env.get());
    fx_st(env.get(), 0) = c.st0;
    // The top counts down on a push. Two pushes on a new env leave it at 6, so a helper that
    // pushes once leaves 5 and the difference is +1; no row reaches the wrap at 0.
    uint32_t top = env->fpstt;
    c.helper(env.get());
    // The sync stands between the helper and the first read of the status word; keep it ahead of
    // FNSTSW.
    x86_hx87_sync_sw(env.get());
    EXPECT_EQ(int(top) - int(env->fpstt), c.depth_change);
    EXPECT_EQ(fx_st(env.get(), 0).high, c.want0.high);
    EXPECT_EQ(fx_st(env.get(), 0).low, c.want0.low);
    EXPECT_EQ(fx_st(env.get(), 1).high, c.want1.high);
    EXPECT_EQ(fx_st(env.get(), 1).low, c.want1.low);
    // The mask keeps C0 to C3 (0x4700) and the six exception flags (0x3f). It drops the TOP field
    // that FNSTSW merges in, which is checked through the depth instead.
    EXPECT_EQ(target_i386_helper_fnstsw(env.get()) & 0x473f, c.flags)
        << std::hex << target_i386_helper_fnstsw(env.get());
}

INSTANTIATE_TEST_SUITE_P(X87, MiscEdge, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<MiscCase> &i) {
                             // Test names may hold only letters, digits and underscores, so the
                             // row's index is used and not its description.
                             return "case" + std::to_string(i.index);
                         });

// With exponents 100 apart FPREM is partial: C2 set and the difference
// reduced by at least 32; repeating it ends with the exact remainder.
TEST(MiscEdgePartial, FpremReducesByThirtyTwoToSixtyThree)
{
    HostFpGuard guard;
    auto env = fpu_test_env();
    floatx80 b = from_double(3);
    // Exponent field 0x4000 + 100 stands for 2^101, and 3 has field 0x4000, so the two exponents
    // differ by exactly 100.
    floatx80 a = {0x8000000000000000ULL, uint16_t(0x4000 + 100)};
    target_i386_helper_fpush(env.get());
    fx_st(env.get(), 0) = b;
    target_i386_helper_fpush(env.get());
    fx_st(env.get(), 0) = a;
    target_i386_helper_fprem(env.get());
    EXPECT_TRUE(env->fpus & FPUS_C2);
    // The sign bit is masked off both fields, so that only the exponents are subtracted.
    int d = (fx_st(env.get(), 0).high & 0x7fff) - (b.high & 0x7fff);
    EXPECT_LE(d, 100 - 32);
    int steps = 1;
    // A partial step takes at least 32 off the exponent difference, so 100 needs only a few
    // rounds. The limit of 10 turns a helper that never clears C2 into a failed check below and
    // not an endless loop.
    while ((env->fpus & FPUS_C2) && steps < 10) {
        target_i386_helper_fprem(env.get());
        steps++;
    }
    EXPECT_FALSE(env->fpus & FPUS_C2);
    // 2^101 mod 3 = 2 (2^odd = 2 mod 3).
    EXPECT_EQ(fx_st(env.get(), 0).high, from_double(2).high);
    EXPECT_EQ(fx_st(env.get(), 0).low, from_double(2).low);
}

} // namespace
