// The host-processor probe: feature bits from synthetic CPUID words, the
// x86-64-v3 minimum, and the requirement line with exit status 1.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include "util/cpuinfo.h"

#include <string>

namespace {

// A v3 Intel host with AVX-512 and the OS saving all vector state.
CpuidWords v3_host()
{
    CpuidWords w;
    w.max_leaf = 0xd;
    w.vendor_ecx = 0x6c65746e; // "ntel"
    w.l1_ecx = (1u << 1) | (1u << 9) | (1u << 12) | (1u << 22) | (1u << 23) | (1u << 25) |
               (1u << 27) | (1u << 28) | (1u << 29);
    w.l1_edx = 1u << 26;
    w.l7_ebx = (1u << 3) | (1u << 5) | (1u << 8) | (1u << 16) | (1u << 17) | (1u << 30) |
               (1u << 31);
    w.l7_ecx = (1u << 6) | (1u << 8);
    w.max_ext_leaf = 0x80000008;
    w.ext1_ecx = 1u << 5;
    w.xcr0 = 0xe7;
    return w;
}

constexpr unsigned kAvx512 = CPUINFO_AVX512F | CPUINFO_AVX512VL | CPUINFO_AVX512BW |
                             CPUINFO_AVX512DQ | CPUINFO_AVX512VBMI2;

TEST(CpuInfo, FullHostBits)
{
    CpuidWords w = v3_host();
    unsigned bits = cpuinfo_from_words(&w, false);
    EXPECT_EQ(bits, CPUINFO_OSXSAVE | CPUINFO_MOVBE | CPUINFO_LZCNT | CPUINFO_POPCNT |
                        CPUINFO_BMI1 | CPUINFO_BMI2 | CPUINFO_SSE2 | CPUINFO_AVX1 |
                        CPUINFO_AVX2 | kAvx512 | CPUINFO_ATOMIC_VMOVDQA | CPUINFO_AES |
                        CPUINFO_PCLMUL | CPUINFO_GFNI);
    EXPECT_TRUE(cpuinfo_meets_minimum(&w, bits));
    // The no-AVX-512 override clears exactly bits 11 to 15.
    EXPECT_EQ(cpuinfo_from_words(&w, true), bits & ~kAvx512);
}

TEST(CpuInfo, ShaUnitFromLeafSeven)
{
    CpuidWords w = v3_host();
    EXPECT_FALSE(cpuinfo_from_words(&w, false) & CPUINFO_SHA);
    w.l7_ebx |= 1u << 29;
    unsigned bits = cpuinfo_from_words(&w, false);
    EXPECT_TRUE(bits & CPUINFO_SHA);
    EXPECT_EQ(cpuinfo_from_words(&w, true), bits & ~kAvx512);
}

TEST(CpuInfo, VendorDecidesAtomicVectorAccess)
{
    CpuidWords w = v3_host();
    w.vendor_ecx = 0x444d4163; // "cAMD"
    unsigned bits = cpuinfo_from_words(&w, false);
    EXPECT_TRUE(bits & CPUINFO_ATOMIC_VMOVDQA);
    EXPECT_TRUE(bits & CPUINFO_ATOMIC_VMOVDQU);
    w.vendor_ecx = 0x736c7561; // "auls" (CentaurHauls)
    bits = cpuinfo_from_words(&w, false);
    EXPECT_FALSE(bits & (CPUINFO_ATOMIC_VMOVDQA | CPUINFO_ATOMIC_VMOVDQU));
}

TEST(CpuInfo, AvxStateNeedsTheOperatingSystem)
{
    CpuidWords w = v3_host();
    w.xcr0 = 0x7; // no AVX-512 state
    unsigned bits = cpuinfo_from_words(&w, false);
    EXPECT_EQ(bits & kAvx512, 0u);
    EXPECT_TRUE(bits & CPUINFO_AVX2);
    w.xcr0 = 0x3; // no YMM state: AVX disabled by the OS
    bits = cpuinfo_from_words(&w, false);
    EXPECT_EQ(bits & (CPUINFO_AVX1 | CPUINFO_AVX2 | CPUINFO_GFNI), 0u);
    EXPECT_FALSE(cpuinfo_meets_minimum(&w, bits));
}

TEST(CpuInfo, EachMissingFeatureFailsTheMinimum)
{
    struct {
        const char *what;
        unsigned CpuidWords::*word;
        unsigned bit;
    } cases[] = {
        {"MOVBE", &CpuidWords::l1_ecx, 22}, {"POPCNT", &CpuidWords::l1_ecx, 23},
        {"FMA", &CpuidWords::l1_ecx, 12},   {"F16C", &CpuidWords::l1_ecx, 29},
        {"AVX", &CpuidWords::l1_ecx, 28},   {"OSXSAVE", &CpuidWords::l1_ecx, 27},
        {"LZCNT", &CpuidWords::ext1_ecx, 5}, {"BMI1", &CpuidWords::l7_ebx, 3},
        {"BMI2", &CpuidWords::l7_ebx, 8},   {"AVX2", &CpuidWords::l7_ebx, 5},
    };
    for (auto c : cases) {
        CpuidWords w = v3_host();
        w.*c.word &= ~(1u << c.bit);
        EXPECT_FALSE(cpuinfo_meets_minimum(&w, cpuinfo_from_words(&w, false))) << c.what;
    }
    CpuidWords w = v3_host();
    w.max_leaf = 0;
    EXPECT_FALSE(cpuinfo_meets_minimum(&w, cpuinfo_from_words(&w, false)));
}

TEST(CpuInfoDeathTest, RequirementLineAndStatus)
{
    EXPECT_EXIT(cpuinfo_fail_minimum(), ::testing::ExitedWithCode(1),
                "^zuvo: this build requires an x86-64-v3 host CPU \\(AVX2, BMI1/2, FMA, F16C, "
                "LZCNT, MOVBE\\)\\.\n$");
}

// The probe itself ends a host below the minimum with the line and status
// 1, and passes a v3 host with bit 0 added.
TEST(CpuInfoDeathTest, ProbeEndsAnOldHost)
{
    const char *line = "^zuvo: this build requires an x86-64-v3 host CPU \\(AVX2, BMI1/2, FMA, "
                       "F16C, LZCNT, MOVBE\\)\\.\n$";
    CpuidWords w = v3_host();
    EXPECT_EQ(cpuinfo_check(&w, false), cpuinfo_from_words(&w, false) | CPUINFO_ALWAYS);
    w.l1_ecx &= ~(1u << 22); // no MOVBE
    EXPECT_EXIT(cpuinfo_check(&w, false), ::testing::ExitedWithCode(1), line);
    w = v3_host();
    w.xcr0 = 0x3; // AVX disabled by the operating system
    EXPECT_EXIT(cpuinfo_check(&w, false), ::testing::ExitedWithCode(1), line);
}

// The start-up probe of a fresh process reads the override: only bits 11
// to 15 go, whatever this host has.
TEST(CpuInfoDeathTest, NoAvx512OverrideAtStartUp)
{
    const char *expected = getenv("ZUVO_TEST_EXPECTED_CPUINFO");
    if (expected) {
        return; // the re-executed child of the death test below
    }
    std::string want = std::to_string(cpuinfo & ~kAvx512);
    setenv("ZUVO_TEST_EXPECTED_CPUINFO", want.c_str(), 1);
    setenv("XPZUVO_NO_AVX512", "", 1);
    EXPECT_EXIT(_exit(std::to_string(cpuinfo) == getenv("ZUVO_TEST_EXPECTED_CPUINFO") ? 0 : 1),
                ::testing::ExitedWithCode(0), "");
    unsetenv("XPZUVO_NO_AVX512");
    unsetenv("ZUVO_TEST_EXPECTED_CPUINFO");
}

TEST(CpuInfo, ProbedAtStartUp)
{
    // The constructor already ran: the cached value is returned.
    ASSERT_NE(cpuinfo, 0u);
    EXPECT_TRUE(cpuinfo & CPUINFO_ALWAYS);
    EXPECT_EQ(cpuinfo_init(), cpuinfo);
    EXPECT_TRUE(cpuinfo & CPUINFO_AVX2);
}

} // namespace
