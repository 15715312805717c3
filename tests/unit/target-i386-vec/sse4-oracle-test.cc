// Translated SSE3, SSSE3 and SSE4.1 code against the host CPU, on a CPU
// whose CPUID adds SSE3, SSSE3, SSE4.1 and SSE4.2 to the xp-p4 set (the forms
// beyond xp-p4 are decoded only behind those bits): XMM0-7, the MMX
// registers, MXCSR, the data page, EAX and EFLAGS must agree.
#include "sse-cases.h"
#include "target-i386-fpu/x87-run.h"

#include <string>
#include <vector>

namespace
{

constexpr uint32_t kSse3 = 1u << 0, kSsse3 = 1u << 9, kSse41 = 1u << 19, kSse42 = 1u << 20;

const sse_cases::VecCase kCases[] = {
    {"SSSE3 shuffles, horizontal forms, multiplies and signs",
     "pshufb xmm0, xmm1\nphaddw xmm1, xmm2\nphaddsw xmm2, xmm3\nphsubd xmm3, xmm4\n"
     "phsubsw xmm4, xmm5\npmaddubsw xmm5, xmm6\npmulhrsw xmm6, xmm7\npsignb xmm7, xmm0\n"
     "psignw xmm0, xmm1\npsignd xmm1, xmm2\npalignr xmm2, xmm3, 5\npalignr xmm3, xmm4, 20\n"
     "phaddd xmm4, [D+0x40]\npshufb xmm5, [D+0x50]\nphsubw xmm6, xmm6\npabsb xmm7, xmm1"},
    {"SSSE3 MMX forms",
     "pshufb mm0, mm1\nphaddw mm1, mm2\nphsubsw mm2, mm3\npmaddubsw mm3, mm4\n"
     "pmulhrsw mm4, mm5\npsignb mm5, mm6\npalignr mm6, mm7, 3\npalignr mm7, [D+8], 9",
     true},
    {"SSE4.1 extensions, multiplies, blends and minimum",
     "pmovzxbw xmm0, xmm1\npmovsxwd xmm1, [D+0x20]\npmovzxdq xmm2, xmm3\npmovsxbq xmm3, xmm4\n"
     "pmuldq xmm4, xmm5\npblendw xmm5, xmm6, 0xa5\nblendps xmm6, xmm7, 5\nblendpd xmm7, xmm1, 2\n"
     "pblendvb xmm1, xmm2\nblendvps xmm2, xmm3\nblendvpd xmm3, xmm4\nphminposuw xmm4, xmm5\n"
     "mpsadbw xmm5, xmm6, 5\npackusdw xmm6, xmm7\nmpsadbw xmm7, [D+0x60], 2"},
    {"SSE4.1 rounding and SSE3 duplicating moves",
     "roundps xmm0, xmm1, 1\nroundpd xmm1, xmm2, 10\nroundss xmm2, xmm3, 9\n"
     "roundsd xmm3, [D+0x40], 4\nroundps xmm4, [D+0x50], 12\nmovsldup xmm5, xmm6\n"
     "movshdup xmm6, [D+0x60]\nmovddup xmm7, xmm0\nmovddup xmm1, [D+0x68]"},
    {"PTEST flags",
     "ptest xmm0, xmm1\nsetz [D+0x100]\nsetc [D+0x101]\npxor xmm2, xmm2\nptest xmm2, xmm3\n"
     "setz [D+0x102]\nsetc [D+0x103]\npcmpeqd xmm4, xmm4\nptest xmm4, xmm4\nsetz [D+0x104]\n"
     "setc [D+0x105]\nmovdqa xmm5, xmm6\npand xmm5, [D+0x70]\nptest xmm5, xmm6\nseta al"},
};

class Sse4Oracle : public X87OracleTest
{
};

// The same with AVX and AVX2: every YMM register loaded and stored whole,
// eight results per case into the free half of the data page.
const char *const kAvxLoad =
    "vmovdqu ymm0, [D]\nvmovdqu ymm1, [D+0x20]\nvmovdqu ymm2, [D+0x40]\nvmovdqu ymm3, [D+0x60]\n";
const char *const kAvxCases[][2] = {
    {"AVX in-lane permutes",
     "vpermilps ymm4, ymm0, ymm1\nvpermilpd ymm5, ymm1, ymm2\nvpermilps ymm6, ymm2, 0x1b\n"
     "vpermilpd xmm7, xmm3, 1\nvpermilpd ymm0, ymm0, 0x5\nvpermilps xmm1, xmm1, [D+0x80]\n"
     "vmovdqu [D+0x100], ymm4\nvmovdqu [D+0x120], ymm5\nvmovdqu [D+0x140], ymm6\n"
     "vmovdqu [D+0x160], ymm7\nvmovdqu [D+0x180], ymm0\nvmovdqu [D+0x1a0], ymm1"},
    {"AVX2 cross-lane permutes",
     "vpermq ymm4, ymm0, 0x4e\nvpermd ymm5, ymm1, ymm2\nvperm2i128 ymm6, ymm0, ymm1, 0x31\n"
     "vperm2f128 ymm7, ymm2, ymm3, 0x82\nvpermq ymm0, [D+0x80], 0x1b\n"
     "vperm2i128 ymm1, ymm3, ymm3, 0x88\n"
     "vmovdqu [D+0x100], ymm4\nvmovdqu [D+0x120], ymm5\nvmovdqu [D+0x140], ymm6\n"
     "vmovdqu [D+0x160], ymm7\nvmovdqu [D+0x180], ymm0\nvmovdqu [D+0x1a0], ymm1"},
    {"AVX2 variable shifts, masked loads, 256-bit SSSE3/SSE4.1 forms",
     "vpsrlvd ymm4, ymm0, ymm1\nvpsllvq ymm5, ymm1, ymm2\nvpsravd ymm6, ymm2, ymm3\n"
     "vpmaskmovd ymm7, ymm0, [D+0x80]\nvmaskmovpd xmm1, xmm3, [D+0x90]\nvpshufb ymm2, ymm3, ymm0\n"
     "vpmovzxbw ymm3, xmm1\nvpsllvd xmm0, xmm0, [D+0xa0]\n"
     "vmovdqu [D+0x100], ymm4\nvmovdqu [D+0x120], ymm5\nvmovdqu [D+0x140], ymm6\n"
     "vmovdqu [D+0x160], ymm7\nvmovdqu [D+0x180], ymm2\nvmovdqu [D+0x1a0], ymm3\n"
     "vmovdqu [D+0x1c0], ymm1\nvmovdqu [D+0x1e0], ymm0"},
};

TEST_F(Sse4Oracle, TranslatedAvx2PermutesShiftsAndMaskedLoadsMatchTheHostCpu)
{
    env->features[FEAT_1_ECX] |= kSse3 | kSsse3 | kSse41 | kSse42 | (1u << 28); // AVX
    env->features[FEAT_7_0_EBX] |= 1u << 5;                                     // AVX2
    env->cr[4] |= CR4_OSXSAVE_MASK;
    env->xcr0 = 7;
    cpu_sync_avx_hflag(env);
    std::vector<OracleCase> list;
    for (const auto &c : kAvxCases) {
        list.push_back(
            {c[0], std::string(sse_cases::prologue) + kAvxLoad + c[1], {}, 0x037f, false});
    }
    compare_with_host(list);
}

TEST_F(Sse4Oracle, TranslatedSsse3AndSse41CodeMatchesTheHostCpu)
{
    env->features[FEAT_1_ECX] |= kSse3 | kSsse3 | kSse41 | kSse42;
    std::vector<OracleCase> list;
    for (const sse_cases::VecCase &c : kCases) {
        std::string src =
            std::string(sse_cases::prologue) + (c.mmx ? sse_cases::mmx_prologue : "") + c.body;
        list.push_back({c.what, src, {}, 0x037f, c.mmx});
    }
    compare_with_host(list);
}

// The same code on the xp-p4 set raises #UD at the first such form.
TEST_F(Sse4Oracle, WithoutTheCpuidBitsTheFormsAreInvalid)
{
    env->cr[4] |= CR4_OSFXSR_MASK;
    env->hflags |= HF_OSFXSR_MASK;
    run->set_regs(flat_regs());
    EXPECT_EQ(run_code({0x66, 0x0f, 0x38, 0x00, 0xc1}), EXCP06_ILLOP); // pshufb xmm0, xmm1
    EXPECT_EQ(run_code({0x66, 0x0f, 0x38, 0x30, 0xc1}), EXCP06_ILLOP); // pmovzxbw xmm0, xmm1
}

// DPPD and PHMINPOSUW exist in 128 bits only: with VEX.L set they are
// invalid, not a 256-bit form.
TEST_F(Sse4Oracle, Vex256DppdAndPhminposuwAreInvalid)
{
    env->features[FEAT_1_ECX] |= kSse3 | kSsse3 | kSse41 | kSse42 | (1u << 28); // AVX
    env->cr[4] |= CR4_OSXSAVE_MASK | CR4_OSFXSR_MASK;
    env->hflags |= HF_OSFXSR_MASK;
    env->xcr0 = 7;
    cpu_sync_avx_hflag(env);
    run->set_regs(flat_regs());
    EXPECT_EQ(run_code({0xc4, 0xe3, 0x79, 0x41, 0xc1, 0x31}), -1); // vdppd xmm0, xmm0, xmm1, 0x31
    EXPECT_EQ(run_code({0xc4, 0xe3, 0x7d, 0x41, 0xc1, 0x31}), EXCP06_ILLOP); // the same, VEX.L = 1
    EXPECT_EQ(run_code({0xc4, 0xe2, 0x79, 0x41, 0xc1}), -1); // vphminposuw xmm0, xmm1
    EXPECT_EQ(run_code({0xc4, 0xe2, 0x7d, 0x41, 0xc1}), EXCP06_ILLOP);
}

} // namespace
