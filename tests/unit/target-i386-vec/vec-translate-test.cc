// The vector forms' translation rules that the host comparison cannot see:
// which 16-byte accesses demand alignment, that MMX forms switch the x87
// unit to MMX mode and touch only their 8 bytes, and that forms beyond the
// xp-p4 model's features raise #UD.
#include "target-i386-fpu/x87-run.h"

#include <vector>

namespace
{

class VecTranslate : public X87RunTest
{
  protected:
    void SetUp() override
    {
        X87RunTest::SetUp();
        env->cr[4] |= CR4_OSFXSR_MASK;
        env->hflags |= HF_OSFXSR_MASK;
    }
};

// Legacy 16-byte operands must be aligned except for the unaligned moves;
// 8-byte and smaller operands never.  A 16-byte operand is one access.
TEST_F(VecTranslate, SixteenByteAccessesDemandAlignmentAsTheEncodingSays)
{
    struct Row {
        const char *what;
        std::vector<uint8_t> code;
        std::vector<unsigned> alignments;
    } rows[] = {
        {"MOVAPS load", {0x0f, 0x28, 0x00}, {16}},
        {"MOVAPS store", {0x0f, 0x29, 0x00}, {16}},
        {"MOVDQA load", {0x66, 0x0f, 0x6f, 0x00}, {16}},
        {"MOVNTDQ", {0x66, 0x0f, 0xe7, 0x00}, {16}},
        {"PADDB xmm, m128", {0x66, 0x0f, 0xfc, 0x00}, {16}},
        {"MOVUPS load", {0x0f, 0x10, 0x00}, {1}},
        {"MOVDQU store", {0xf3, 0x0f, 0x7f, 0x00}, {1}},
        {"MOVQ xmm, m64", {0xf3, 0x0f, 0x7e, 0x00}, {1}},
        {"PADDB mm, m64", {0x0f, 0xfc, 0x00}, {1}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(access_alignments(r.code), r.alignments);
    }
}

TEST_F(VecTranslate, MmxFormsEnterMmxModeAndWriteEightBytes)
{
    do_fninit(env);
    env->fpstt = 5;
    env->fpregs[1].d = make_floatx80(0x1234, 0);
    // PADDB mm1, mm1: TOP 0, every tag valid, the exponent word untouched.
    ASSERT_EQ(run_code({0x0f, 0xfc, 0xc9}), -1);
    EXPECT_EQ(env->fpstt, 0u);
    for (int i = 0; i < 8; i++) {
        EXPECT_EQ(env->fptags[i], 0) << i;
    }
    EXPECT_EQ(env->fpregs[1].d.high, 0x1234);
    // The SSE form of the same opcode leaves the x87 state alone.
    do_fninit(env);
    ASSERT_EQ(run_code({0x66, 0x0f, 0xfc, 0xc9}), -1);
    EXPECT_EQ(env->fptags[0], 1);
    // A legacy SSE write keeps bits 128-255 of the YMM register.
    env->xmm_regs[1].ZMM_Q(2) = 0x1122334455667788ULL;
    ASSERT_EQ(run_code({0x66, 0x0f, 0xef, 0xc9}), -1); // PXOR xmm1, xmm1
    EXPECT_EQ(env->xmm_regs[1].ZMM_Q(0), 0u);
    EXPECT_EQ(env->xmm_regs[1].ZMM_Q(2), 0x1122334455667788ULL);
}

// The xp-p4 model has SSE2 but neither SSE3, SSSE3, SSE4 nor AVX.
TEST_F(VecTranslate, FormsBeyondTheModelRaiseUd)
{
    const std::vector<uint8_t> codes[] = {
        {0xf2, 0x0f, 0xf0, 0x00},       // LDDQU (SSE3)
        {0x66, 0x0f, 0x38, 0x1c, 0xc1}, // PABSB (SSSE3)
        {0x66, 0x0f, 0x38, 0x40, 0xc1}, // PMULLD (SSE4.1)
        {0xc5, 0xf9, 0xfc, 0xc1},       // VPADDB (AVX)
        {0x0f, 0x0f, 0xc1, 0x0d},       // PI2FD (3DNow!)
    };
    for (const auto &c : codes) {
        SCOPED_TRACE(testing::Message()
                     << std::hex << int(c[0]) << " " << int(c[1]) << " " << int(c[2]));
        EXPECT_EQ(run_code(c), EXCP06_ILLOP);
    }
    // Without CR4.OSFXSR the SSE forms raise #UD as well; MMX forms do not.
    env->cr[4] &= ~CR4_OSFXSR_MASK;
    env->hflags &= ~HF_OSFXSR_MASK;
    EXPECT_EQ(run_code({0x66, 0x0f, 0xfc, 0xc1}), EXCP06_ILLOP);
    EXPECT_EQ(run_code({0x0f, 0xfc, 0xc1}), -1);
    // With CR0.TS an SSE form raises #NM.
    env->cr[4] |= CR4_OSFXSR_MASK;
    env->hflags |= HF_OSFXSR_MASK | HF_TS_MASK;
    EXPECT_EQ(run_code({0x66, 0x0f, 0xfc, 0xc1}), EXCP07_PREX);
}

// 66 0F 16 with a register operand moves quadword 1 of the source into
// quadword 1 of the destination and keeps quadword 0; the VEX form takes
// quadword 0 from its first source.
TEST_F(VecTranslate, MovhpdRegisterFormMovesTheHighQuadword)
{
    for (int i = 0; i < 3; i++) {
        env->xmm_regs[i].ZMM_Q(0) = 0x1010101010101010ULL * (i + 1);
        env->xmm_regs[i].ZMM_Q(1) = 0x0101010101010101ULL * (i + 1);
    }
    ASSERT_EQ(run_code({0x66, 0x0f, 0x16, 0xc1}), -1); // xmm0 <- xmm1
    EXPECT_EQ(env->xmm_regs[0].ZMM_Q(0), 0x1010101010101010ULL);
    EXPECT_EQ(env->xmm_regs[0].ZMM_Q(1), 0x0202020202020202ULL);
    env->features[FEAT_1_ECX] |= (1u << 26) | (1u << 28); // XSAVE, AVX
    env->cr[4] |= CR4_OSXSAVE_MASK;
    env->xcr0 = 7;
    cpu_sync_avx_hflag(env);
    // VEX.128 66 0F 16 xmm0, xmm2, xmm1: quadword 0 from xmm2, 1 from xmm1.
    ASSERT_EQ(run_code({0xc5, 0xe9, 0x16, 0xc1}), -1);
    EXPECT_EQ(env->xmm_regs[0].ZMM_Q(0), 0x3030303030303030ULL);
    EXPECT_EQ(env->xmm_regs[0].ZMM_Q(1), 0x0202020202020202ULL);
}

} // namespace
