// The integer forms the translator emits as the host instruction of the
// same name, through the IR interpreter, against the host CPU: every
// register pair and a memory form per destination of each, legacy SSE, MMX,
// VEX.128 and VEX.256, on random operands, with the host paths on and off (off, the
// helpers' own bodies run).
#include "intop-cases.h"
#include "target-i386-fpu/x87-run.h"
#include "target/i386/hx87.h"

namespace
{

constexpr uint32_t kSse3 = 1u << 0, kSsse3 = 1u << 9, kSse41 = 1u << 19, kSse42 = 1u << 20;

class IntopOracle : public X87OracleTest, public testing::WithParamInterface<bool>
{
  protected:
    void SetUp() override
    {
        X87OracleTest::SetUp();
        env->features[FEAT_1_ECX] |= kSse3 | kSsse3 | kSse41 | kSse42;
        hx87_off = !GetParam();
    }
    void TearDown() override
    {
        hx87_off = false;
        X87OracleTest::TearDown();
    }
};

TEST_P(IntopOracle, EveryLegacyFormMatchesTheHostCpu)
{
    compare_with_host(intop_cases::all_cases(intop_cases::kSse));
}

TEST_P(IntopOracle, EveryMmxFormMatchesTheHostCpu)
{
    compare_with_host(intop_cases::all_cases(intop_cases::kMmx));
}

TEST_P(IntopOracle, EveryVex128FormMatchesTheHostCpu)
{
    env->features[FEAT_1_ECX] |= 1u << 28; // AVX
    env->cr[4] |= CR4_OSXSAVE_MASK;
    env->xcr0 = 7;
    cpu_sync_avx_hflag(env);
    compare_with_host(intop_cases::all_cases(intop_cases::kVex));
}

TEST_P(IntopOracle, EveryVex256FormMatchesTheHostCpu)
{
    if (!__builtin_cpu_supports("avx2")) {
        GTEST_SKIP() << "the host CPU has no AVX2 to compare with";
    }
    env->features[FEAT_1_ECX] |= 1u << 28;  // AVX
    env->features[FEAT_7_0_EBX] |= 1u << 5; // AVX2
    env->cr[4] |= CR4_OSXSAVE_MASK;
    env->xcr0 = 7;
    cpu_sync_avx_hflag(env);
    compare_with_host(intop_cases::all_cases(intop_cases::kVex256));
}

INSTANTIATE_TEST_SUITE_P(HostPaths, IntopOracle, testing::Bool(),
                         [](const testing::TestParamInfo<bool> &i) {
                             return i.param ? "On" : "Off";
                         });

} // namespace
