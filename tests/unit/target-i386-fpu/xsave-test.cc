// XSAVE, XSAVEOPT and XRSTOR on a CPU with XSAVE enabled: alignment and
// header checks before anything changes, the components by the request
// and XSTATE_BV, MXCSR's own rule, and the FSTENV/FLDENV edge cases of
// the environment images.
#include "raises.h"
#include "x87-run.h"
#include "target/i386/fpu-env.h"

namespace
{

constexpr uint32_t kArea = X87_DATA; // 64-byte aligned

class XsaveTest : public X87RunTest
{
  protected:
    void SetUp() override
    {
        X87RunTest::SetUp();
        env->cr[4] |= CR4_OSXSAVE_MASK | CR4_OSFXSR_MASK;
        env->xcr0 = XSTATE_FP_MASK | XSTATE_SSE_MASK | XSTATE_YMM_MASK;
        do_fninit(env);
    }
    int raise(const std::function<void()> &fn) { return helper_raises(env, fn); }
    template <typename T> void put(uint32_t ofs, T v) { write_data(ofs, &v, sizeof(v)); }
};

TEST_F(XsaveTest, AlignmentAndHeaderChecks)
{
    EXPECT_EQ(raise([&] { target_i386_helper_xsave(env, kArea + 0x20, 3); }), EXCP0D_GPF);
    EXPECT_EQ(raise([&] { target_i386_helper_fxsave(env, kArea + 8); }), EXCP0D_GPF);
    EXPECT_EQ(data_at<uint64_t>(0x20), 0u);
    // XCOMP_BV non-zero (the compacted form), the reserved header word, a
    // XSTATE_BV bit outside XCR0: #GP with nothing loaded.
    env->fpuc = 0x1234;
    put<uint64_t>(520, 0x8000000000000003ULL);
    EXPECT_EQ(raise([&] { target_i386_helper_xrstor(env, kArea, 3); }), EXCP0D_GPF);
    put<uint64_t>(520, 0);
    put<uint64_t>(528, 1);
    EXPECT_EQ(raise([&] { target_i386_helper_xrstor(env, kArea, 3); }), EXCP0D_GPF);
    put<uint64_t>(528, 0);
    put<uint64_t>(512, 1u << 9);
    EXPECT_EQ(raise([&] { target_i386_helper_xrstor(env, kArea, 3); }), EXCP0D_GPF);
    EXPECT_EQ(env->fpuc, 0x1234);
    // Without CR4.OSXSAVE: #UD.
    env->cr[4] &= ~CR4_OSXSAVE_MASK;
    EXPECT_EQ(raise([&] { target_i386_helper_xsave(env, kArea, 3); }), EXCP06_ILLOP);
}

TEST_F(XsaveTest, XsaveoptWritesMxcsrAndKeepsOtherXstateBits)
{
    put<uint64_t>(512, 0xf0);
    env->mxcsr = 0x1f80 | 0x6000;
    env->xmm_regs[2].ZMM_Q(1) = 0x0123456789abcdefULL;
    ASSERT_EQ(raise([&] { target_i386_helper_xsaveopt(env, kArea, 3); }), -1);
    EXPECT_EQ(data_at<uint32_t>(24), 0x7f80u);
    EXPECT_EQ(data_at<uint32_t>(28), 0xffffu);
    EXPECT_EQ(data_at<uint64_t>(160 + 32 + 8), 0x0123456789abcdefULL);
    EXPECT_EQ(data_at<uint64_t>(512), 0xf3u);
}

TEST_F(XsaveTest, XrstorOfAbsentComponents)
{
    // XSTATE_BV without SSE while the request has it: MXCSR still loads,
    // XMM0-7 become zero; x87 absent: the initial state.
    put<uint32_t>(24, 0x1f80 | 0x2000);
    put<uint64_t>(512, 0);
    for (ZMMReg &r : env->xmm_regs) {
        r.ZMM_Q(0) = r.ZMM_Q(1) = ~0ULL;
    }
    env->fpuc = 0x0c7f;
    env->fpstt = 3;
    ASSERT_EQ(raise([&] { target_i386_helper_xrstor(env, kArea, 3); }), -1);
    EXPECT_EQ(env->mxcsr, 0x3f80u);
    EXPECT_EQ(env->sse_status.float_rounding_mode, float_round_down);
    for (const ZMMReg &r : env->xmm_regs) {
        EXPECT_EQ(r.ZMM_Q(0) | r.ZMM_Q(1), 0u);
    }
    EXPECT_EQ(env->fpuc, 0x037f);
    EXPECT_EQ(env->fpstt, 0u);
    // A round trip of x87, SSE and the YMM upper halves.
    env->xmm_regs[5].ZMM_Q(3) = 0x55;
    env->xmm_regs[6].ZMM_Q(0) = 0x66;
    target_i386_helper_fpush(env);
    env->fpregs[env->fpstt].d = make_floatx80(0x4000, 0xc000000000000000ULL);
    ASSERT_EQ(raise([&] { target_i386_helper_xsave(env, kArea, 7); }), -1);
    EXPECT_EQ(data_at<uint64_t>(512), 7u);
    CPUX86State saved_regs = *env;
    do_fninit(env);
    env->xmm_regs[5].ZMM_Q(3) = 0;
    env->xmm_regs[6].ZMM_Q(0) = 0;
    ASSERT_EQ(raise([&] { target_i386_helper_xrstor(env, kArea, 7); }), -1);
    EXPECT_EQ(env->xmm_regs[5].ZMM_Q(3), 0x55u);
    EXPECT_EQ(env->xmm_regs[6].ZMM_Q(0), 0x66u);
    EXPECT_EQ(env->fpstt, saved_regs.fpstt);
    EXPECT_EQ(env->fpregs[env->fpstt].d.high, 0x4000);
}

TEST_F(XsaveTest, EnvironmentImageEdgeCases)
{
    // FNSTENV right after FNINIT: 0x37F, 0, 0xFFFF and four zero words.
    ASSERT_EQ(raise([&] { target_i386_helper_fstenv(env, kArea, 1); }), -1);
    const uint32_t want[7] = {0x37f, 0, 0xffff, 0, 0, 0, 0};
    for (int i = 0; i < 7; i++) {
        EXPECT_EQ(data_at<uint32_t>(4 * i), want[i]) << i;
    }
    // Tags: +0 is 1, a denormal or infinity 2, 1.0 0, empty 3.
    env->fptags[0] = env->fptags[1] = env->fptags[2] = env->fptags[3] = 0;
    env->fpregs[0].d = make_floatx80(0, 0);
    env->fpregs[1].d = make_floatx80(0, 1);
    env->fpregs[2].d = make_floatx80(0x7fff, 0x8000000000000000ULL);
    env->fpregs[3].d = make_floatx80(0x3fff, 0x8000000000000000ULL);
    EXPECT_EQ(fpu_tag_word(env), 0xff29);
    // FLDENV: tag word 0 marks all in use; status 0x0080 gives B set.
    put<uint32_t>(0x40, 0x37f);
    put<uint32_t>(0x44, 0x0080);
    put<uint32_t>(0x48, 0);
    ASSERT_EQ(raise([&] { target_i386_helper_fldenv(env, kArea + 0x40, 1); }), -1);
    EXPECT_EQ(env->fpus, 0x8080);
    EXPECT_EQ(env->fpstt, 0u);
    for (int i = 0; i < 8; i++) {
        EXPECT_EQ(env->fptags[i], 0) << i;
    }
    // 16-bit FLDENV with tag word 0xFFFF: all empty.
    put<uint16_t>(0x80, 0x37f);
    put<uint16_t>(0x82, 0);
    put<uint16_t>(0x84, 0xffff);
    ASSERT_EQ(raise([&] { target_i386_helper_fldenv(env, kArea + 0x80, 0); }), -1);
    for (int i = 0; i < 8; i++) {
        EXPECT_EQ(env->fptags[i], 1) << i;
    }
}

TEST_F(XsaveTest, FbstAndFbldEdgeCases)
{
    // FBST of -0.25 under round to nearest: nine zero bytes and 0x80.
    target_i386_helper_fpush(env);
    env->fpregs[env->fpstt].d = make_floatx80(0xbffd, 0x8000000000000000ULL);
    ASSERT_EQ(raise([&] { target_i386_helper_fbst_ST0(env, kArea); }), -1);
    for (int i = 0; i < 9; i++) {
        EXPECT_EQ(data_at<uint8_t>(i), 0) << i;
    }
    EXPECT_EQ(data_at<uint8_t>(9), 0x80);
    // FBST of 10^18: the indefinite and IE.
    env->fpregs[env->fpstt].d = int64_to_floatx80(1000000000000000000LL, &env->fp_status);
    ASSERT_EQ(raise([&] { target_i386_helper_fbst_ST0(env, kArea + 0x10); }), -1);
    EXPECT_EQ(data_at<uint64_t>(0x10), 0xc000000000000000ULL);
    EXPECT_EQ(data_at<uint16_t>(0x18), 0xffff);
    EXPECT_TRUE(env->fpus & FPUS_IE);
    // FBLD of 21 43 .. 80: -4321.
    put<uint64_t>(0x20, 0x4321);
    put<uint16_t>(0x28, 0x8000);
    ASSERT_EQ(raise([&] { target_i386_helper_fbld_ST0(env, kArea + 0x20); }), -1);
    floatx80 want = int64_to_floatx80(-4321, &env->fp_status);
    EXPECT_EQ(env->fpregs[env->fpstt].d.high, want.high);
    EXPECT_EQ(env->fpregs[env->fpstt].d.low, want.low);
}

} // namespace
