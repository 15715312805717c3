// The x87 translation's own rules: which forms run without a helper call,
// the inline loads and stores against their helpers over an edge table,
// #NM and #UD at translation time, the FPU pointers, and the FPU/SSE
// state instructions of group 15.
#include "x87-run.h"
#include "target/i386/mxcsr-xcr0.h"
#include "target/i386/fpu-arith.h"
#include "target/i386/fpu-ldst.h"

#include <cmath>

namespace
{

class X87Translate : public X87RunTest
{
  protected:
    void reset_fpu(uint16_t fcw = 0x037f)
    {
        run->set_regs(flat_regs());
        do_fninit(env);
        target_i386_helper_fldcw(env, fcw);
    }
    // Translates CODE as one block and returns its number of helper calls.
    int helper_calls(const std::vector<uint8_t> &code)
    {
        translate_one(code);
        return count_calls_any();
    }
    floatx80 st(int i) { return env->fpregs[(env->fpstt + i) & 7].d; }
};

// The common forms emit no helper call at all.
TEST_F(X87Translate, CommonFormsRunInline)
{
    struct Row {
        const char *what;
        std::vector<uint8_t> code;
        bool inline_only;
    } rows[] = {
        {"FLD ST(3)", {0xd9, 0xc3}, true}, {"FXCH ST(2)", {0xd9, 0xca}, true},
        {"FST ST(1)", {0xdd, 0xd1}, true}, {"FSTP ST(1)", {0xdd, 0xd9}, true},
        {"FCHS", {0xd9, 0xe0}, true},      {"FABS", {0xd9, 0xe1}, true},
        {"FLD1", {0xd9, 0xe8}, true},      {"FLDZ", {0xd9, 0xee}, true},
        {"FLDPI", {0xd9, 0xeb}, false},    {"FADD ST(1)", {0xd8, 0xc1}, false},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(helper_calls(r.code) == 0, r.inline_only);
    }
    // The memory forms keep the helper only on their rare path: one call.
    EXPECT_EQ(helper_calls({0xd9, 0x05, 0, 0, 0, 0x20}), 1); // FLD m32
    EXPECT_EQ(helper_calls({0xdd, 0x1d, 0, 0, 0, 0x20}), 1); // FSTP m64
}

// Bit patterns at the edges of the inline paths: signed zeros, denormals,
// the smallest and largest normals, infinities, quiet and signalling NaNs,
// exact and inexact values.
const uint32_t edge_singles[] = {
    0x00000000, 0x80000000, 0x00000001, 0x807fffff, 0x00800000, 0x80800000,
    0x7f7fffff, 0xff7fffff, 0x7f800000, 0xff800000, 0x7fc00000, 0x7f800001,
    0xffc00001, 0x3f800000, 0x3eaaaaab, 0xbf000000, 0x4b800001,
};
const uint64_t edge_doubles[] = {
    0x0000000000000000ULL, 0x8000000000000000ULL, 0x0000000000000001ULL, 0x800fffffffffffffULL,
    0x0010000000000000ULL, 0x7fefffffffffffffULL, 0xffefffffffffffffULL, 0x7ff0000000000000ULL,
    0xfff0000000000000ULL, 0x7ff8000000000000ULL, 0x7ff0000000000001ULL, 0x3ff0000000000000ULL,
    0x3fd5555555555555ULL, 0xc000000000000000ULL,
};

// FLD m32/m64 inline gives the helper's register and status word.
TEST_F(X87Translate, InlineLoadsEqualTheHelpers)
{
    auto compare = [&](uint16_t fcw, uint64_t v, unsigned size, uint8_t opcode,
                       const std::function<void()> &helper) {
        SCOPED_TRACE(testing::Message()
                     << std::hex << "m" << 8 * size << " " << v << " fcw " << fcw);
        reset_fpu(fcw);
        write_data(0, &v, size);
        ASSERT_EQ(run_code({opcode, 0x05, 0, 0, 0, 0x20}), -1);
        x86_hx87_sync_sw(env);
        floatx80 ours = st(0);
        uint16_t sw = uint16_t(target_i386_helper_fnstsw(env));
        reset_fpu(fcw);
        helper();
        x86_hx87_sync_sw(env);
        EXPECT_EQ(ours.low, st(0).low);
        EXPECT_EQ(ours.high, st(0).high);
        EXPECT_EQ(sw, target_i386_helper_fnstsw(env));
    };
    for (uint16_t fcw : {0x037f, 0x007f, 0x0c7f, 0x0340}) {
        for (uint32_t v : edge_singles) {
            compare(fcw, v, 4, 0xd9, [&] { target_i386_helper_flds_ST0(env, v); });
        }
        for (uint64_t v : edge_doubles) {
            compare(fcw, v, 8, 0xdd, [&] { target_i386_helper_fldl_ST0(env, v); });
        }
    }
}

// FST m32/m64 inline gives the helper's value and status word, for
// extended values at and around the single and double ranges.
TEST_F(X87Translate, InlineStoresEqualTheHelpers)
{
    const floatx80 values[] = {
        {0, 0},
        {0, 0x8000},
        {0x8000000000000000ULL, 0x3fff},
        {0xaaaaaaaaaaaaaaabULL, 0x3ffd}, // 1/3: rounds
        {0x8000010000000000ULL, 0x3fff}, // exact in single
        {0x8000000000000800ULL, 0x3fff}, // exact in double only
        {0xffffff0000000000ULL, 0x407e}, // largest single
        {0xffffff8000000000ULL, 0x407e}, // just above: overflows in single
        {0x8000000000000000ULL, 0x3f81}, // smallest single normal
        {0x8000000000000000ULL, 0x3f80}, // single denormal
        {0xfffffffffffff800ULL, 0x43fe}, // largest double
        {0x8000000000000000ULL, 0x3c01}, // smallest double normal
        {0x8000000000000000ULL, 0x3c00}, // double denormal
        {0x8000000000000000ULL, 0x7fff}, // infinity
        {0xc000000000000000ULL, 0xffff}, // quiet NaN
        {0xa000000000000000ULL, 0x7fff}, // signalling NaN
        {0x0000000000000001ULL, 0x0000}, // extended denormal
        {0x4000000000000000ULL, 0x3fff}, // unnormal
        {0x8000000000000000ULL, 0xc3ff}, // far out of double range
    };
    for (uint16_t fcw : {0x037f, 0x0f7f, 0x077f, 0x0b7f, 0x0340}) {
        for (const floatx80 &x : values) {
            SCOPED_TRACE(testing::Message()
                         << std::hex << x.high << ":" << x.low << " fcw " << fcw);
            // FST m32 then FSTP m64 of the same value.
            reset_fpu(fcw);
            target_i386_helper_fpush(env);
            env->fpregs[env->fpstt].d = x;
            ASSERT_EQ(run_code({0xd9, 0x15, 0, 0, 0, 0x20}), -1);
            x86_hx87_sync_sw(env);
            uint16_t sw32 = uint16_t(target_i386_helper_fnstsw(env));
            uint32_t r32 = data_at<uint32_t>(0);
            ASSERT_EQ(run_code({0xdd, 0x1d, 8, 0, 0, 0x20}), -1);

            reset_fpu(fcw);
            target_i386_helper_fpush(env);
            env->fpregs[env->fpstt].d = x;
            EXPECT_EQ(r32, target_i386_helper_fsts_ST0(env));
            x86_hx87_sync_sw(env);
            EXPECT_EQ(sw32, target_i386_helper_fnstsw(env));
            reset_fpu(fcw);
            target_i386_helper_fpush(env);
            env->fpregs[env->fpstt].d = x;
            EXPECT_EQ(data_at<uint64_t>(8), target_i386_helper_fstl_ST0(env));
        }
    }
}

TEST_F(X87Translate, TheListedEdgeCases)
{
    // FLD dword 1.0 and -0.0.
    reset_fpu();
    uint32_t one = 0x3f800000, mzero = 0x80000000;
    write_data(0, &one, 4);
    write_data(4, &mzero, 4);
    ASSERT_EQ(run_code({0xd9, 0x05, 0, 0, 0, 0x20, 0xd9, 0x05, 4, 0, 0, 0x20}), -1);
    EXPECT_EQ(st(1).low, 0x8000000000000000ULL);
    EXPECT_EQ(st(1).high, 0x3fff);
    EXPECT_EQ(st(0).low, 0u);
    EXPECT_EQ(st(0).high, 0x8000);

    // FLD ST(7) loads the old ST(7): the same physical register.
    reset_fpu();
    env->fpregs[(env->fpstt + 7) & 7].d = make_floatx80(0x4000, 0xc000000000000000ULL);
    int phys7 = (env->fpstt + 7) & 7;
    ASSERT_EQ(run_code({0xd9, 0xc7}), -1);
    EXPECT_EQ(int(env->fpstt), phys7);
    EXPECT_EQ(st(0).high, 0x4000);
    EXPECT_EQ(env->fptags[phys7], 0);

    // FXCH ST(0) marks ST0 valid and clears C1 without moving data.
    reset_fpu();
    env->fpus |= 0x0200;
    env->fpregs[env->fpstt].d = make_floatx80(0x1234, 5);
    ASSERT_EQ(run_code({0xd9, 0xc8}), -1);
    EXPECT_EQ(env->fptags[env->fpstt], 0);
    EXPECT_EQ(env->fpus & 0x0200, 0);
    EXPECT_EQ(st(0).high, 0x1234);

    // FSTP ST(0) is a pop; FST ST(0) only marks ST0 valid.
    reset_fpu();
    ASSERT_EQ(run_code({0xdd, 0xd0}), -1);
    EXPECT_EQ(env->fpstt, 0u);
    EXPECT_EQ(env->fptags[0], 0);
    ASSERT_EQ(run_code({0xdd, 0xd8}), -1);
    EXPECT_EQ(env->fpstt, 1u);
    EXPECT_EQ(env->fptags[0], 1);

    // FNSTSW AX keeps the upper half of EAX; DB E4 (FSETPM) does nothing.
    reset_fpu();
    env->regs[R_EAX] = 0xdead0000;
    env->fpus = 0x4100;
    ASSERT_EQ(run_code({0xdb, 0xe4, 0xdf, 0xe0}), -1);
    EXPECT_EQ(env->regs[R_EAX], 0xdead4100u);
}

TEST_F(X87Translate, ReservedEncodingsRaiseUd)
{
    const std::vector<uint8_t> codes[] = {
        {0xd9, 0xd1},                // D9 D1: not FNOP
        {0xda, 0xe8},                // FUCOMPP with r/m 0
        {0xda, 0xea},                // FUCOMPP with r/m 2
        {0xde, 0xd8},                // FCOMPP with r/m 0
        {0xdf, 0xe1},                // FNSTSW with r/m 1
        {0xd9, 0xe2},                // D9 E2
        {0xd9, 0xef},                // D9 EF
        {0xdb, 0xe5},                // DB E5
        {0xd9, 0x0d, 0, 0, 0, 0x20}, // D9 /1 memory
        {0xdb, 0x25, 0, 0, 0, 0x20}, // DB /4 memory
        {0xdb, 0x35, 0, 0, 0, 0x20}, // DB /6 memory
        {0xdd, 0x2d, 0, 0, 0, 0x20}, // DD /5 memory
        {0xda, 0xe0},
        {0xdb, 0xf8},
        {0xdd, 0xf0},
        {0xdd, 0xf8},
        {0xdf, 0xf8},
    };
    for (const auto &c : codes) {
        SCOPED_TRACE(testing::Message() << std::hex << int(c[0]) << " " << int(c[1]));
        reset_fpu();
        EXPECT_EQ(run_code(c), EXCP06_ILLOP);
    }
}

TEST_F(X87Translate, EmOrTsRaisesNm)
{
    for (uint32_t mask : {uint32_t(HF_TS_MASK), uint32_t(HF_EM_MASK)}) {
        for (const std::vector<uint8_t> &c : std::vector<std::vector<uint8_t>>{
                 {0xdb, 0xe3},                      // FNINIT
                 {0xd9, 0xe8},                      // FLD1
                 {0xdf, 0xe0},                      // FNSTSW AX
                 {0x0f, 0xae, 0x05, 0, 0, 0, 0x20}, // FXSAVE
                 {0x0f, 0xae, 0x0d, 0, 0, 0, 0x20}, // FXRSTOR
             }) {
            reset_fpu();
            env->hflags |= mask;
            env->fpuc = 0x1234;
            EXPECT_EQ(run_code(c), EXCP07_PREX) << std::hex << int(c[1]);
            EXPECT_EQ(env->fpuc, 0x1234);
            env->hflags &= ~mask;
        }
    }
}

TEST_F(X87Translate, FpuPointers)
{
    // FADD m32 with an ES override records ES and the offset; FNSTCW and
    // FLDCW leave both pointers alone.
    reset_fpu();
    run->set_regs(flat_regs());
    env->regs[R_EBX] = X87_DATA + 0x10;
    ASSERT_EQ(run_code({0xd9, 0xe8, 0x26, 0xd8, 0x43, 0x04, 0xd9, 0x7b, 0x08, 0xd9, 0x6b, 0x08}),
              -1);
    EXPECT_EQ(env->fpdp, X87_DATA + 0x14);
    EXPECT_EQ(env->fpds, env->segs[R_ES].selector);
    EXPECT_EQ(env->fpcs, env->segs[R_CS].selector);
    EXPECT_EQ(env->fpip, GUEST_CODE + 2);
    // 16-bit addressing keeps the 16-bit offset.
    reset_fpu();
    env->regs[R_EBX] = 0xfff0;
    env->regs[R_ESI] = 0x20;
    run->code_base = GUEST_CODE;
    // FLD1; FLD1; FCOMP qword [bx+si] with an address-size prefix, from
    // a data segment based at 0x20000000 - 0x10 (offset 0x10 wraps).
    env->segs[R_DS].base = X87_DATA - 0x10;
    env->hflags |= HF_ADDSEG_MASK;
    ASSERT_EQ(run_code({0xd9, 0xe8, 0x67, 0xdc, 0x18}), -1);
    EXPECT_EQ(env->fpdp, 0x10u);
    EXPECT_EQ(env->fpip, GUEST_CODE + 2);
}

// FNINIT with a pending unmasked exception: FNOP (D9 D0) waits and
// raises #MF with CR0.NE.
TEST_F(X87Translate, FnopRaisesPendingExceptions)
{
    reset_fpu(0x037e); // IE unmasked
    env->cr[0] |= CR0_NE_MASK;
    ASSERT_EQ(run_code({0xd9, 0xee, 0xd9, 0xe8, 0xd8, 0xf1}), -1); // 0/1 fine
    uint32_t snan = 0x7f800001;
    write_data(0, &snan, 4);
    ASSERT_EQ(run_code({0xd9, 0x05, 0, 0, 0, 0x20}), -1);
    EXPECT_TRUE(env->fpus & FPUS_SE);
    EXPECT_EQ(run_code({0xd9, 0xd0}), EXCP10_COPR);
    // FNCLEX drops it: FNOP then passes.
    ASSERT_EQ(run_code({0xdb, 0xe2, 0xd9, 0xd0}), -1);
}

TEST_F(X87Translate, FxsaveAndFxrstor)
{
    // Misaligned: #GP(0) and nothing written.
    reset_fpu();
    env->cr[4] |= CR4_OSFXSR_MASK;
    EXPECT_EQ(run_code({0x0f, 0xae, 0x05, 8, 0, 0, 0x20}), EXCP0D_GPF);
    EXPECT_EQ(data_at<uint64_t>(8), 0u);

    // The abridged tag byte: 0 after EMMS, 0xFF after an MMX entry.
    reset_fpu();
    ASSERT_EQ(run_code({0x0f, 0x77, 0x0f, 0xae, 0x05, 0, 0, 0, 0x20}), -1);
    EXPECT_EQ(data_at<uint8_t>(4), 0);
    target_i386_helper_enter_mmx(env);
    ASSERT_EQ(run_code({0x0f, 0xae, 0x05, 0, 0, 0, 0x20}), -1);
    EXPECT_EQ(data_at<uint8_t>(4), 0xff);
    EXPECT_EQ(data_at<uint32_t>(24), env->mxcsr);
    EXPECT_EQ(data_at<uint32_t>(28), 0xffffu);

    // With CR4.OSFXSR clear only the x87 part is written.
    clear_data();
    reset_fpu();
    env->cr[4] &= ~CR4_OSFXSR_MASK;
    env->xmm_regs[0].ZMM_Q(0) = 0x1122334455667788ULL;
    ASSERT_EQ(run_code({0xd9, 0xe8, 0x0f, 0xae, 0x05, 0, 0, 0, 0x20}), -1);
    EXPECT_EQ(data_at<uint16_t>(0), 0x037f);
    EXPECT_EQ(data_at<uint64_t>(32), 0x8000000000000000ULL);
    EXPECT_EQ(data_at<uint32_t>(24), 0u);
    EXPECT_EQ(data_at<uint64_t>(160), 0u);

    // A round trip through FXRSTOR restores registers, tags, TOP and XMM.
    env->cr[4] |= CR4_OSFXSR_MASK;
    ASSERT_EQ(run_code({0xd9, 0xeb, 0x0f, 0xae, 0x05, 0, 0, 0, 0x20}), -1);
    CPUX86State saved = *env;
    env->xmm_regs[0].ZMM_Q(0) = 0;
    ASSERT_EQ(run_code({0xdb, 0xe3, 0x0f, 0xae, 0x0d, 0, 0, 0, 0x20}), -1);
    EXPECT_EQ(env->fpstt, saved.fpstt);
    EXPECT_EQ(memcmp(env->fptags, saved.fptags, 8), 0);
    EXPECT_EQ(st(0).low, 0xc90fdaa22168c235ULL);
    EXPECT_EQ(st(1).high, 0x3fff);
    EXPECT_EQ(env->xmm_regs[0].ZMM_Q(0), 0x1122334455667788ULL);
}

TEST_F(X87Translate, LdmxcsrAndStmxcsr)
{
    reset_fpu();
    env->cr[4] |= CR4_OSFXSR_MASK;
    env->hflags |= HF_OSFXSR_MASK;
    uint32_t rz = 0x1f80 | 0x6000;
    write_data(0, &rz, 4);
    ASSERT_EQ(run_code({0x0f, 0xae, 0x15, 0, 0, 0, 0x20, 0x0f, 0xae, 0x1d, 4, 0, 0, 0x20}), -1);
    EXPECT_EQ(env->mxcsr, rz);
    EXPECT_EQ(data_at<uint32_t>(4), rz);
    EXPECT_EQ(env->sse_status.float_rounding_mode, float_round_to_zero);
    // Flags raised in sse_status since show up in the stored value.
    set_float_exception_flags(float_flag_inexact, &env->sse_status);
    ASSERT_EQ(run_code({0x0f, 0xae, 0x1d, 8, 0, 0, 0x20}), -1);
    EXPECT_EQ(data_at<uint32_t>(8), rz | 0x20);
}

} // namespace
