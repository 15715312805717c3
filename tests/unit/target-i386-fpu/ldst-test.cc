// x87 integer stores, register moves, sign changes and FXAM.
#include "fp-guard.h"
#include "target/i386/fpu-arith.h"
#include "target/i386/fpu-ldst.h"

#include <gtest/gtest.h>

namespace
{

// Runs the x87 load, store, move and constant helpers on a fresh CPU state and compares register
// bits, status flags, tags and the stack top with written-out expectations. The fixture's pushes
// put either raw 80-bit patterns or widened doubles in ST0; a test then calls one or more helpers
// and reads the state back through fx_st, which counts from the current top. Status flags
// accumulate in the shared env, so table tests build a new one for each row. The constants are
// instead compared with what the host's own x87 loads under the same control word.
struct Ldst : ::testing::Test {
    std::unique_ptr<CPUX86State> env = fpu_test_env();
    // The push comes first because fx_st is relative to the top: writing before it would change
    // the old ST0. The value is stored as raw bits, so signalling NaNs and unnormal patterns
    // arrive unaltered and without flags.
    void push(floatx80 v)
    {
        target_i386_helper_fpush(env.get());
        fx_st(env.get(), 0) = v;
    }
    // The load helper pushes by itself, so no fpush is needed here; one call on a new env moves
    // the top from 0 to 7, which IntegerStores relies on.
    void push_double(double d)
    {
        uint64_t raw;
        memcpy(&raw, &d, 8);
        target_i386_helper_fldl_ST0(env.get(), raw);
    }
};

// Values that do not fit after rounding give the indefinite integer with IE alone, without PE. The
// control word picks the rounding: for 2.5, 0x037F (nearest even) gives 2 and 0x0B7F (up) gives 3,
// while 0x077F (down) takes -2.5 to -3. The truncating forms give -1 for -1.9 under all three.
TEST_F(Ldst, IntegerStores)
{
    struct {
        double v;
        uint16_t fcw;
        int which; // 16, 32, 64 bits; negative: truncating
        int64_t want;
        uint16_t flags;
    } cases[] = {
        {40000.0, 0x037F, 16, -32768, FPUS_IE},
        {-32768.0, 0x037F, 16, -32768, 0},
        {32767.5, 0x037F, 16, -32768, FPUS_IE}, // rounds to 32768
        {1.5, 0x037F, 16, 2, FPUS_PE},
        {2.5, 0x037F, 32, 2, FPUS_PE},
        {2.5, 0x0B7F, 32, 3, FPUS_PE},
        {-2.5, 0x077F, 32, -3, FPUS_PE},
        {3e9, 0x037F, 32, INT32_MIN, FPUS_IE},
        {-2147483648.0, 0x037F, 32, INT32_MIN, 0},
        {1e19, 0x037F, 64, INT64_MIN, FPUS_IE},
        {-9.2233720368547758e18, 0x037F, 64, INT64_MIN, 0},
        {123456789012.75, 0x037F, 64, 123456789013, FPUS_PE},
        {-1.9, 0x037F, -16, -1, FPUS_PE},
        {-1.9, 0x0B7F, -32, -1, FPUS_PE},
        {-1.9, 0x077F, -64, -1, FPUS_PE},
        {40000.7, 0x037F, -16, -32768, FPUS_IE},
    };
    for (auto &c : cases) {
        // A new env for each row, since the exception flags are sticky and a previous row's IE or
        // PE would otherwise show up in this row's comparison.
        env = fpu_test_env();
        target_i386_helper_fldcw(env.get(), c.fcw);
        push_double(c.v);
        int64_t got = 0;
        switch (c.which) {
        case 16:
            // The cast sign-extends the low 16 bits, so that the 16-bit indefinite 0x8000 compares
            // equal to -32768 whatever the upper bits of the helper's result hold.
            got = int16_t(target_i386_helper_fist_ST0(env.get()));
            break;
        case 32:
            got = target_i386_helper_fistl_ST0(env.get());
            break;
        case 64:
            got = target_i386_helper_fistll_ST0(env.get());
            break;
        case -16:
            got = int16_t(target_i386_helper_fistt_ST0(env.get()));
            break;
        case -32:
            got = target_i386_helper_fisttl_ST0(env.get());
            break;
        case -64:
            got = target_i386_helper_fisttll_ST0(env.get());
            break;
        }
        EXPECT_EQ(got, c.want) << c.v << " " << c.which;
        // 0x3F keeps the six exception flags and leaves the condition bits, C1 among them, out of
        // the comparison.
        EXPECT_EQ(env->fpus & 0x3F, c.flags) << c.v << " " << c.which;
        EXPECT_EQ(env->fpstt, 7u) << "stores do not pop";
    }
    // A NaN stores the indefinite with IE.
    env = fpu_test_env();
    push(fx(0x7FFF, 0xC000000000000000ULL));
    EXPECT_EQ(target_i386_helper_fistl_ST0(env.get()), INT32_MIN);
    EXPECT_EQ(int16_t(target_i386_helper_fist_ST0(env.get())), -32768);
    EXPECT_EQ(env->fpus & 0x3F, FPUS_IE);
}

TEST_F(Ldst, IntegerLoadsAreExact)
{
    target_i386_helper_fldcw(env.get(), 0x007F); // single precision
    // INT64_MAX has 63 significant bits, so it normalises to 0xFFFFFFFFFFFFFFFE with exponent
    // 16383 + 62 = 0x403D. Rounding to the 24 bits of single precision would carry it to 2^63 and
    // exponent 0x403E.
    target_i386_helper_fildll_ST0(env.get(), INT64_MAX);
    EXPECT_EQ(fx_st(env.get(), 0).high, 0x403D);
    EXPECT_EQ(fx_st(env.get(), 0).low, 0xFFFFFFFFFFFFFFFEULL);
    EXPECT_EQ(env->fpus, 0);
    // The load must leave the precision chosen by the control word in force for later arithmetic.
    EXPECT_EQ(env->fp_status.floatx80_rounding_precision, floatx80_precision_s);
    target_i386_helper_fildl_ST0(env.get(), INT32_MIN);
    EXPECT_EQ(fx_st(env.get(), 0).high, 0xC01E);
    EXPECT_EQ(fx_st(env.get(), 0).low, 0x8000000000000000ULL);
}

TEST_F(Ldst, Fxam)
{
    struct {
        floatx80 v;
        bool empty;
        // The class is in C3 (0x4000), C2 (0x0400) and C0 (0x0100), and the sign in C1 (0x0200).
        // Negative infinity is thus 0x0400 + 0x0100 + 0x0200 = 0x0700. Empty wins over the
        // contents, but C1 still shows the sign of what the register holds.
        uint16_t want;
    } cases[] = {
        {fx(0x0000, 0), false, 0x4000},
        {fx(0x8000, 0), false, 0x4200},
        {fx(0x3FFF, 1ULL << 63), false, 0x0400},
        {fx(0xBFFF, 1ULL << 63), false, 0x0600},
        {fx(0x0000, 1), false, 0x4400},
        {fx(0x0000, 1ULL << 63), false, 0x4400},
        {fx(0x3FFF, 1ULL << 62), false, 0x0000}, // unnormal
        {fx(0x7FFF, 1ULL << 63), false, 0x0500},
        {fx(0xFFFF, 1ULL << 63), false, 0x0700},
        {fx(0x7FFF, 0xC000000000000000ULL), false, 0x0100},
        {fx(0x7FFF, 0x8000000000000001ULL), false, 0x0100},
        {fx(0x7FFF, 0x4000000000000000ULL), false, 0x0000}, // pseudo-NaN
        {fx(0x7FFF, 0), false, 0x0000},                     // pseudo-infinity
        {fx(0x3FFF, 1ULL << 63), true, 0x4100},
        {fx(0x8000, 0), true, 0x4300},
    };
    for (auto &c : cases) {
        env = fpu_test_env();
        push(c.v);
        // Tags are indexed by physical register, not by stack position, and 1 means empty. This
        // has to follow the push, which takes the register into use.
        env->fptags[env->fpstt] = c.empty;
        // All four condition bits start set, so a bit that the helper fails to clear shows, and PE
        // starts set to prove that the exception flags are left alone.
        env->fpus = 0x4700 | FPUS_PE;
        target_i386_helper_fxam_ST0(env.get());
        EXPECT_EQ(env->fpus, c.want | FPUS_PE) << std::hex << c.v.high << ":" << c.v.low;
    }
}

TEST_F(Ldst, MovesExchangeAndSigns)
{
    push(fx(0x4000, 1ULL << 63));
    push(fx(0x7FFF, 0x8000000000000001ULL)); // sNaN: copied raw
    // The mask wraps the register number around the eight-register stack. Marking ST1 empty lets
    // the check below see that the exchange puts both registers in use.
    env->fptags[(env->fpstt + 1) & 7] = 1;
    env->fpus = FPUS_C1 | FPUS_C3;
    target_i386_helper_fxchg_ST0_STN(env.get(), 1);
    EXPECT_EQ(fx_st(env.get(), 0).high, 0x4000);
    EXPECT_EQ(fx_st(env.get(), 1).low, 0x8000000000000001ULL);
    EXPECT_EQ(env->fptags[env->fpstt], 0);
    EXPECT_EQ(env->fptags[(env->fpstt + 1) & 7], 0) << "both in use";
    EXPECT_EQ(env->fpus, FPUS_C3) << "C1 cleared";

    target_i386_helper_fchs_ST0(env.get());
    EXPECT_EQ(fx_st(env.get(), 0).high, 0xC000);
    target_i386_helper_fabs_ST0(env.get());
    EXPECT_EQ(fx_st(env.get(), 0).high, 0x4000);

    target_i386_helper_fmov_FT0_STN(env.get(), 1);
    EXPECT_EQ(env->ft0.low, 0x8000000000000001ULL);
    target_i386_helper_fmov_ST0_FT0(env.get());
    EXPECT_EQ(fx_st(env.get(), 0).low, 0x8000000000000001ULL);
    // ST0 and FT0 have both held the signalling NaN by now; an arithmetic or converting copy would
    // have raised IE and set its quiet bit.
    EXPECT_EQ(env->fpus & 0x3F, 0) << "no classification, no flags";

    env->fptags[(env->fpstt + 3) & 7] = 1;
    target_i386_helper_fmov_STN_ST0(env.get(), 3);
    EXPECT_EQ(env->fptags[(env->fpstt + 3) & 7], 0);
    // The source is marked empty and holds an arbitrary unnormal pattern: the move copies the bits
    // anyway and does not change the source's tag.
    fx_st(env.get(), 2) = fx(0x1234, 5);
    env->fptags[(env->fpstt + 2) & 7] = 1;
    target_i386_helper_fmov_ST0_STN(env.get(), 2);
    EXPECT_EQ(fx_st(env.get(), 0).high, 0x1234);
    EXPECT_EQ(env->fptags[(env->fpstt + 2) & 7], 1) << "tags unchanged";
}

} // namespace

namespace
{

// The constants against the host's own constant loads under every
// rounding control (and a precision control that must not matter).
TEST(X87Constants, MatchTheHost)
{
    // The loop below loads the host's x87 control word over and over and no statement in the test
    // puts the old one back, so the guard has to live for the whole body.
    HostFpGuard guard;
    struct {
        const char *name;
        void (*helper)(CPUX86State *);
        // Captureless lambdas convert to this plain function pointer. Each runs the load when
        // called, so it obeys the control word then in force, and its FSTP pops the value again to
        // keep the host stack balanced.
        floatx80 (*host)();
    } cases[] = {
#define HOST_CONST(insn)                                                                           \
    []() {                                                                                         \
        floatx80 r;                                                                                \
        asm volatile(insn "\n\tfstpt %0" : "=m"(r));                                               \
        return r;                                                                                  \
    }
        {"fld1", target_i386_helper_fld1_ST0, HOST_CONST("fld1")},
        {"fldl2t", target_i386_helper_fldl2t_ST0, HOST_CONST("fldl2t")},
        {"fldl2e", target_i386_helper_fldl2e_ST0, HOST_CONST("fldl2e")},
        {"fldpi", target_i386_helper_fldpi_ST0, HOST_CONST("fldpi")},
        {"fldlg2", target_i386_helper_fldlg2_ST0, HOST_CONST("fldlg2")},
        {"fldln2", target_i386_helper_fldln2_ST0, HOST_CONST("fldln2")},
        {"fldz", target_i386_helper_fldz_ST0, HOST_CONST("fldz")},
#undef HOST_CONST
    };
    // The first four words step through the rounding controls at extended precision; 0x007F asks
    // for single precision and 0x0A7F for double precision with rounding up. Rounding control can
    // change the last bit of constants such as pi, hence the exact comparison of both words.
    for (uint16_t fcw : {0x037F, 0x077F, 0x0B7F, 0x0F7F, 0x007F, 0x0A7F}) {
        uint16_t host_cw = fcw;
        asm volatile("fldcw %0" : : "m"(host_cw));
        for (auto &c : cases) {
            auto env = fpu_test_env();
            target_i386_helper_fldcw(env.get(), fcw);
            // The constant helpers only write ST0, so the test makes room for the value itself.
            target_i386_helper_fpush(env.get());
            c.helper(env.get());
            floatx80 want = c.host();
            EXPECT_EQ(fx_st(env.get(), 0).high, want.high) << c.name << " fcw " << std::hex << fcw;
            EXPECT_EQ(fx_st(env.get(), 0).low, want.low) << c.name << " fcw " << std::hex << fcw;
            EXPECT_EQ(env->fpus, 0) << c.name;
        }
    }
    auto env = fpu_test_env();
    // FT0 starts nonzero in both fields, so the zero found afterwards must come from the helper.
    env->ft0 = fx(0x3FFF, 1);
    target_i386_helper_fldz_FT0(env.get());
    EXPECT_EQ(env->ft0.high | env->ft0.low, 0u);
}

} // namespace
