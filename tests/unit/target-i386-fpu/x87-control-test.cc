// Status and control words, the softfloat views and the flag protocol.
#include "fp-guard.h"

#include <gtest/gtest.h>

namespace
{

// TOP lives in fpstt, apart from the flags in fpus, and FNSTSW joins the two on each read by
// placing TOP in bits 11-13. With fpstt 5 and only PE set, the word is 5 << 11 = 0x2800 plus 0x20,
// so 0x2820.
TEST(X87Status, FnstswCombinesTopAndFlags)
{
    auto env = fpu_test_env();
    EXPECT_EQ(target_i386_helper_fnstsw(env.get()), 0u) << "after FNINIT";
    // TOP counts modulo 8, so stepping down from 0 gives 7, which reads back as 7 << 11 = 0x3800.
    target_i386_helper_fdecstp(env.get());
    EXPECT_EQ(target_i386_helper_fnstsw(env.get()), 0x3800u) << "TOP 7 after FDECSTP from 0";

    env->fpstt = 5;
    env->fpus = 0x0020;
    EXPECT_EQ(target_i386_helper_fnstsw(env.get()), 0x2820u);

    // Stray TOP bits in fpus never reach the result.
    env->fpus = 0x3800 | 0x0020;
    // If the stray bits were merely ORed in, this would read 0x3820.
    EXPECT_EQ(target_i386_helper_fnstsw(env.get()), 0x2820u);
}

TEST(X87Status, FclexKeepsTopAndConditionCodes)
{
    auto env = fpu_test_env();
    env->fpstt = 7;
    // TOP is taken out of fpus because fpstt already carries it. What stays is 0x80A1: B, ES, PE
    // and IE, which FNCLEX must clear while TOP 7 survives.
    env->fpus = 0xB8A1 & ~0x3800;
    ASSERT_EQ(target_i386_helper_fnstsw(env.get()), 0xB8A1u);
    // The epoch is a global counter that other tests also advance, so only its change across the
    // call means anything.
    uint32_t epoch = x86_hx87_epoch;
    target_i386_helper_fclex(env.get());
    EXPECT_EQ(target_i386_helper_fnstsw(env.get()), 0x3800u);
    EXPECT_EQ(x86_hx87_epoch, epoch + 1) << "bindings dropped";

    // This sets C0-C3, the whole low byte and B, 0xC7FF in all. Clearing the low byte and bit 15
    // must leave exactly 0x4700.
    env->fpus = 0x4700 | 0x00FF | 0x8000;
    target_i386_helper_fclex(env.get());
    EXPECT_EQ(env->fpus, 0x4700) << "C0-C3 kept";
}

TEST(X87Status, FninitResetsEverythingButRegistersAndOpcode)
{
    auto env = fpu_test_env();
    // Each field gets a value that differs from its reset state, so a field the reset skips shows
    // up below.
    env->fpus = 0x80FF;
    env->fpstt = 3;
    env->fpcs = 1;
    env->fpds = 2;
    env->fpip = 3;
    env->fpdp = 4;
    env->fpop = 0x123;
    env->fpuc = 0x0C00;
    // This carries control word 0x0C00 into fp_status, giving round to zero and single precision.
    // Without it the fp_status checks below would pass even if FNINIT never refreshed the
    // softfloat view.
    update_fp_status(env.get());
    env->fpregs[2].d = fx(0x3FFF, 1ULL << 63);
    // A tag of 0 means valid and 1 means empty. FNINIT must mark all eight registers empty yet
    // leave their contents, as the check on fpregs[2] shows.
    for (auto &t : env->fptags) {
        t = 0;
    }
    uint32_t epoch = x86_hx87_epoch;
    target_i386_helper_fninit(env.get());
    EXPECT_EQ(env->fpus, 0);
    EXPECT_EQ(env->fpstt, 0u);
    EXPECT_EQ(env->fpcs | env->fpds, 0);
    EXPECT_EQ(env->fpip | env->fpdp, 0u);
    EXPECT_EQ(env->fpuc, 0x037F);
    EXPECT_EQ(env->fp_status.float_rounding_mode, float_round_nearest_even);
    EXPECT_EQ(env->fp_status.floatx80_rounding_precision, floatx80_precision_x);
    for (auto t : env->fptags) {
        EXPECT_EQ(t, 1);
    }
    EXPECT_EQ(env->fpop, 0x123);
    EXPECT_EQ(env->fpregs[2].d.high, 0x3FFF);
    EXPECT_EQ(x86_hx87_epoch, epoch + 1);
}

TEST(X87Status, StackHelpers)
{
    auto env = fpu_test_env();
    env->fpus = 0x4700 | 0x21;
    target_i386_helper_fpush(env.get());
    EXPECT_EQ(env->fpstt, 7u);
    EXPECT_EQ(env->fptags[7], 0);
    EXPECT_EQ(env->fpus, 0x4721) << "push leaves the condition codes";
    target_i386_helper_fpop(env.get());
    EXPECT_EQ(env->fpstt, 0u);
    EXPECT_EQ(env->fptags[7], 1);
    // TOP is 0 here and that register is already empty. The pop still advances TOP, and the later
    // 0x21 in fpus shows that it recorded no stack fault.
    target_i386_helper_fpop(env.get());
    EXPECT_EQ(env->fptags[0], 1) << "popping an empty register is not checked";
    EXPECT_EQ(env->fpstt, 1u);

    target_i386_helper_fincstp(env.get());
    EXPECT_EQ(env->fpstt, 2u);
    EXPECT_EQ(env->fpus, 0x21) << "C3-C0 cleared";
    // The condition codes are set again so that FDECSTP has something to clear. TOP will move from
    // 2 to 1, so physical register 1 is marked valid to show that its tag survives.
    env->fpus = 0x4700;
    env->fptags[1] = 0;
    target_i386_helper_fdecstp(env.get());
    EXPECT_EQ(env->fpstt, 1u);
    EXPECT_EQ(env->fpus, 0);
    EXPECT_EQ(env->fptags[1], 0) << "tags unchanged";

    // Register numbers are relative to TOP: (6 + 2) & 7 = 0.
    env->fpstt = 6;
    env->fptags[0] = 0;
    target_i386_helper_ffree_STN(env.get(), 2);
    EXPECT_EQ(env->fptags[0], 1) << "ST(2) wraps to physical 0";
}

TEST(X87Status, ControlWordSelectsRoundingAndPrecision)
{
    // Rounding control is bits 10-11 and precision control bits 8-9. For example, 0x0C7F has RC 3
    // and PC 0, so it truncates to single precision, while 0x077F has RC 1 and PC 3, so it rounds
    // down at full precision.
    struct {
        uint16_t fcw;
        FloatRoundMode mode;
        FloatX80RoundPrec prec;
    } cases[] = {
        {0x037F, float_round_nearest_even, floatx80_precision_x},
        {0x0C7F, float_round_to_zero, floatx80_precision_s},
        {0x007F, float_round_nearest_even, floatx80_precision_s},
        {0x017F, float_round_nearest_even, floatx80_precision_x}, // reserved PC
        {0x027F, float_round_nearest_even, floatx80_precision_d},
        {0x077F, float_round_down, floatx80_precision_x},
        {0x0B7F, float_round_up, floatx80_precision_x},
        {0xF240, float_round_nearest_even, floatx80_precision_d}, // other bits inert
    };
    // One environment serves all rows, so each load must fully replace the previous mode. Going
    // from 0x0C7F to 0x007F, for instance, has to bring back round to nearest.
    auto env = fpu_test_env();
    for (auto &c : cases) {
        // The helper's argument is wider than the control word; the junk in the upper half must be
        // dropped.
        target_i386_helper_fldcw(env.get(), 0xABCD0000u | c.fcw);
        EXPECT_EQ(env->fpuc, c.fcw) << std::hex << c.fcw;
        EXPECT_EQ(target_i386_helper_fnstcw(env.get()), c.fcw);
        EXPECT_EQ(env->fp_status.float_rounding_mode, c.mode) << std::hex << c.fcw;
        EXPECT_EQ(env->fp_status.floatx80_rounding_precision, c.prec) << std::hex << c.fcw;
    }
}

TEST(X87Status, FldcwUnmaskingRecordedFlagSetsNoEs)
{
    auto env = fpu_test_env();
    env->fpus = FPUS_PE;
    // 0x035F is 0x037F with the PM bit, 0x20, cleared, so the PE flag already recorded is now
    // unmasked.
    target_i386_helper_fldcw(env.get(), 0x035F);
    EXPECT_EQ(env->fpus, FPUS_PE);
    // The next merge that records anything tests against the new masks.
    int old = save_exception_flags(env.get());
    // No softfloat flag is raised between the save and this merge. The PE already held in fpus is
    // what meets the clear mask and brings in SE and B.
    merge_exception_flags(env.get(), old);
    EXPECT_EQ(env->fpus, FPUS_PE | FPUS_SE | FPUS_B);
}

TEST(X87Status, MergeMapsEachSoftfloatFlag)
{
    struct {
        int sf;
        uint16_t fsw;
    } cases[] = {
        {float_flag_invalid, FPUS_IE},
        {float_flag_input_denormal_used, FPUS_DE},
        {float_flag_divbyzero, FPUS_ZE},
        {float_flag_overflow, FPUS_OE},
        {float_flag_underflow, FPUS_UE},
        {float_flag_inexact, FPUS_PE},
        {float_flag_output_denormal_flushed, 0},
        {float_flag_input_denormal_flushed, 0},
        {float_flag_invalid_snan | float_flag_invalid_cvti | float_flag_invalid_isi, 0},
        {float_flag_overflow | float_flag_inexact, FPUS_OE | FPUS_PE},
    };
    for (auto &c : cases) {
        // 0x037F masks all six exceptions and 0x0340 unmasks them all, so each mapping is tried
        // with and without the summary bits.
        for (uint16_t fcw : {uint16_t(0x037F), uint16_t(0x0340)}) {
            // Flags in fpus are sticky, so each combination starts from a fresh environment.
            auto env = fpu_test_env();
            env->fpuc = fcw;
            // An older flag is planted before the save. If the merge mapped it too, the rows
            // without a zero divide would gain a stray ZE.
            set_float_exception_flags(float_flag_divbyzero, &env->fp_status);
            int old = save_exception_flags(env.get());
            EXPECT_EQ(get_float_exception_flags(&env->fp_status), 0);
            set_float_exception_flags(c.sf, &env->fp_status);
            merge_exception_flags(env.get(), old);
            uint16_t want = c.fsw;
            // Rows that map to no status flag stay 0 even when unmasked, since nothing is pending.
            if (fcw == 0x0340 && want) {
                want |= FPUS_SE | FPUS_B;
            }
            EXPECT_EQ(env->fpus, want) << std::hex << c.sf << " fcw " << fcw;
            EXPECT_EQ(get_float_exception_flags(&env->fp_status), c.sf | float_flag_divbyzero)
                << "old flags kept in fp_status, only new ones mapped";
        }
    }
}

TEST(X87Status, MergeInexactAgainstPrecisionMask)
{
    auto env = fpu_test_env();
    env->fpuc = 0x035F; // PM clear
    int old = save_exception_flags(env.get());
    // One third has no finite binary form, so the division must round and raises inexact;
    // converting 1 and 3 is exact.
    floatx80 third = floatx80_div(int32_to_floatx80(1, &env->fp_status),
                                  int32_to_floatx80(3, &env->fp_status), &env->fp_status);
    (void)third;
    merge_exception_flags(env.get(), old);
    EXPECT_EQ(env->fpus, FPUS_PE | FPUS_SE | FPUS_B);

    auto masked = fpu_test_env();
    old = save_exception_flags(masked.get());
    floatx80_div(int32_to_floatx80(1, &masked->fp_status), int32_to_floatx80(3, &masked->fp_status),
                 &masked->fp_status);
    merge_exception_flags(masked.get(), old);
    EXPECT_EQ(masked->fpus, FPUS_PE);
}

TEST(X87Status, SetFpusSplitsTopAndDerivesBusy)
{
    auto env = fpu_test_env();
    uint32_t epoch = x86_hx87_epoch;
    // 0x3881 holds TOP 7, ES and IE with B clear. B must come out set because it follows ES, not
    // the bit passed in.
    cpu_set_fpus(env.get(), 0x3881 & 0x7FFF);
    EXPECT_EQ(env->fpstt, 7u);
    EXPECT_EQ(env->fpus, 0x0081 | FPUS_B);
    EXPECT_EQ(x86_hx87_epoch, epoch + 1);
    cpu_set_fpus(env.get(), 0x8001);
    EXPECT_EQ(env->fpus, 0x0001) << "B without ES is dropped";
}

TEST(FpStatuses, FixedRules)
{
    auto env = fpu_test_env();
    for (float_status *s : {&env->fp_status, &env->mmx_status, &env->sse_status}) {
        EXPECT_EQ(s->default_nan_pattern, 0xC0);
        EXPECT_FALSE(s->ftz_before_rounding);
        EXPECT_EQ(s->float_2nan_prop_rule, float_2nan_prop_x87);
        EXPECT_EQ(s->floatx80_behaviour, 0) << "pseudo values are invalid encodings";
    }
    EXPECT_EQ(env->sse_status.float_3nan_prop_rule, float_3nan_prop_abc);
    EXPECT_EQ(env->sse_status.float_infzeronan_rule,
              float_infzeronan_dnan_never | float_infzeronan_suppress_invalid);
    // x87 has no fused multiply-add, so no rule for three NaN operands applies.
    EXPECT_EQ(env->fp_status.float_3nan_prop_rule, float_3nan_prop_none);

    // The default NaN the x87 paths produce is the real indefinite.
    floatx80 n = floatx80_default_nan(&env->fp_status);
    EXPECT_EQ(n.high, 0xFFFF);
    EXPECT_EQ(n.low, 0xC000000000000000ULL);
}

TEST(FpStatuses, MxcsrToSoftfloatAndBack)
{
    // MXCSR keeps the flags in bits 0-5, DAZ in bit 6, the masks in bits 7-12, rounding in bits
    // 13-14 and FZ in bit 15. So 0x9FC0 is the default 0x1F80 plus FZ 0x8000 and DAZ 0x40.
    struct {
        uint32_t mxcsr;
        FloatRoundMode mode;
        int flags;
        bool daz, fz;
    } cases[] = {
        {0x1F80, float_round_nearest_even, 0, false, false},
        {0x3F80, float_round_down, 0, false, false},
        {0x5F80, float_round_up, 0, false, false},
        {0x7F80, float_round_to_zero, 0, false, false},
        {0x9FC0, float_round_nearest_even, 0, true, true},
        {0x1F81, float_round_nearest_even, float_flag_invalid, false, false},
        {0x1F82, float_round_nearest_even, float_flag_input_denormal_used, false, false},
        {0x1F84, float_round_nearest_even, float_flag_divbyzero, false, false},
        {0x1F88, float_round_nearest_even, float_flag_overflow, false, false},
        {0x1F90, float_round_nearest_even, float_flag_underflow, false, false},
        {0x1FA0, float_round_nearest_even, float_flag_inexact, false, false},
    };
    for (auto &c : cases) {
        auto env = fpu_test_env();
        env->mxcsr = c.mxcsr;
        update_mxcsr_status(env.get());
        EXPECT_EQ(env->sse_status.float_rounding_mode, c.mode) << std::hex << c.mxcsr;
        EXPECT_EQ(get_float_exception_flags(&env->sse_status), c.flags) << std::hex << c.mxcsr;
        EXPECT_EQ(env->sse_status.flush_inputs_to_zero, c.daz);
        EXPECT_EQ(env->sse_status.flush_to_zero, c.fz);
        // mxcsr still holds the row's value here, so the comparison shows that folding the
        // softfloat flags back in neither adds nor loses a bit.
        update_mxcsr_from_sse_status(env.get());
        EXPECT_EQ(env->mxcsr, c.mxcsr) << "round trip";
    }

    auto env = fpu_test_env();
    // One softfloat flag becomes two MXCSR bits, UE 0x10 and PE 0x20.
    set_float_exception_flags(float_flag_output_denormal_flushed, &env->sse_status);
    update_mxcsr_from_sse_status(env.get());
    EXPECT_EQ(env->mxcsr, 0x1F80u | 0x30) << "flushed output reports UE and PE";
    // This replaces the softfloat flags, leaving only invalid. UE and PE survive in mxcsr because
    // the update ORs into it, which gives 0x1FB1.
    set_float_exception_flags(float_flag_invalid, &env->sse_status);
    update_mxcsr_from_sse_status(env.get());
    EXPECT_EQ(env->mxcsr, 0x1F80u | 0x31) << "bits accumulate";
    EXPECT_EQ(get_float_exception_flags(&env->sse_status), float_flag_invalid)
        << "softfloat flags not cleared";
}

} // namespace
