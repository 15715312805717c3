// F2XM1, FYL2X, FYL2XP1 and FPATAN: within 1 ulp of MPFR over a spread of
// arguments, exact where the x87 result is exact, and the special operands
// of each as a table.
#include "fp-guard.h"
#include "target/i386/fpu-arith.h"

#include <gtest/gtest.h>
#include <mpfr.h>

#include <functional>
#include <random>

namespace
{

void set_mpfr(mpfr_t m, floatx80 a)
{
    int e = a.high & 0x7fff;
    mpfr_set_ui_2exp(m, 0, 0, MPFR_RNDN);
    mpfr_set_uj_2exp(m, a.low, (e ? e : 1) - 16383 - 63, MPFR_RNDN);
    if (a.high & 0x8000) {
        mpfr_neg(m, m, MPFR_RNDN);
    }
}

// |ours - exact| in units of the last place of OURS.
double ulps(floatx80 ours, const mpfr_t exact)
{
    mpfr_t o, d;
    mpfr_inits2(256, o, d, (mpfr_ptr) nullptr);
    set_mpfr(o, ours);
    mpfr_sub(d, o, exact, MPFR_RNDN);
    mpfr_abs(d, d, MPFR_RNDN);
    int e = ours.high & 0x7fff;
    mpfr_mul_2si(d, d, -((e ? e : 1) - 16383 - 63), MPFR_RNDN);
    double r = mpfr_get_d(d, MPFR_RNDN);
    mpfr_clears(o, d, (mpfr_ptr) nullptr);
    return r;
}

floatx80 fx_of(double d)
{
    float_status s{};
    uint64_t b;
    memcpy(&b, &d, 8);
    return float64_to_floatx80(b, &s);
}

// Runs HELPER with ST0 = X (and ST1 = Y); the result ST0 and FNSTSW.
std::pair<floatx80, uint16_t> run(void (*helper)(CPUX86State *), floatx80 x, floatx80 y,
                                  uint16_t fcw = 0x037f)
{
    auto env = fpu_test_env();
    target_i386_helper_fldcw(env.get(), fcw);
    target_i386_helper_fpush(env.get());
    fx_st(env.get(), 0) = y;
    target_i386_helper_fpush(env.get());
    fx_st(env.get(), 0) = x;
    helper(env.get());
    x86_hx87_sync_sw(env.get());
    return {fx_st(env.get(), 0), uint16_t(target_i386_helper_fnstsw(env.get()))};
}

TEST(X87Transcendental, WithinOneUlpOfMpfr)
{
    HostFpGuard guard;
    std::mt19937_64 rng(99);
    mpfr_t a, b, r, t;
    mpfr_inits2(256, a, b, r, t, (mpfr_ptr) nullptr);
    for (int i = 0; i < 3000; i++) {
        int which = i % 4;
        floatx80 x, y = make_floatx80(uint16_t(0x3fff + int(rng() % 9) - 4),
                                      (rng() | 0x8000000000000000ULL));
        if (which == 0 || which == 2) {
            // |x| < 1 for F2XM1; within the FYL2XP1 range for the latter.
            int ex = which == 0 ? 0x3ffe - int(rng() % 40) : 0x3ffc - int(rng() % 40);
            x = make_floatx80(uint16_t(ex | ((rng() & 1) << 15)), rng() | 0x8000000000000000ULL);
        } else {
            x = make_floatx80(uint16_t(0x3fff + int(rng() % 200) - 100),
                              rng() | 0x8000000000000000ULL);
        }
        set_mpfr(a, x);
        set_mpfr(b, y);
        void (*helper)(CPUX86State *) = nullptr;
        switch (which) {
        case 0:
            helper = target_i386_helper_f2xm1;
            mpfr_exp2(r, a, MPFR_RNDN);
            mpfr_sub_ui(r, r, 1, MPFR_RNDN);
            break;
        case 1:
            helper = target_i386_helper_fyl2x;
            mpfr_log2(r, a, MPFR_RNDN);
            mpfr_mul(r, r, b, MPFR_RNDN);
            break;
        case 2:
            helper = target_i386_helper_fyl2xp1;
            mpfr_add_ui(t, a, 1, MPFR_RNDN);
            mpfr_log2(r, t, MPFR_RNDN);
            mpfr_mul(r, r, b, MPFR_RNDN);
            break;
        default:
            helper = target_i386_helper_fpatan;
            if (rng() & 1) {
                x.high ^= 0x8000;
                set_mpfr(a, x);
            }
            mpfr_atan2(r, b, a, MPFR_RNDN);
            break;
        }
        auto [res, sw] = run(helper, x, y);
        EXPECT_LE(ulps(res, r), 1.0) << "case " << i << " helper " << which << std::hex << " x "
                                     << x.high << ":" << x.low << " y " << y.high << ":" << y.low;
        EXPECT_TRUE(sw & 0x20) << "PE " << i;
    }
    mpfr_clears(a, b, r, t, (mpfr_ptr) nullptr);
}

struct Special {
    const char *what;
    void (*helper)(CPUX86State *);
    floatx80 x, y, want;
    uint16_t flags; // exception flags of FNSTSW
};

const floatx80 kNan = {0xC000000000000000ULL, 0xFFFF};
const floatx80 kNegInf = {0x8000000000000000ULL, 0xFFFF};
const floatx80 kInf = {0x8000000000000000ULL, 0x7FFF};

const Special specials[] = {
    {"F2XM1 of -1 is exactly -0.5", target_i386_helper_f2xm1, fx_of(-1), fx_of(0), fx_of(-0.5), 0},
    {"F2XM1 of 1 is 1", target_i386_helper_f2xm1, fx_of(1), fx_of(0), fx_of(1), 0},
    {"F2XM1 of 1.5 is invalid", target_i386_helper_f2xm1, fx_of(1.5), fx_of(0), kNan, 1},
    {"F2XM1 of -0 stays", target_i386_helper_f2xm1, {0, 0x8000}, fx_of(0), {0, 0x8000}, 0},
    {"FYL2X of 8 by 1 is exactly 3", target_i386_helper_fyl2x, fx_of(8), fx_of(1), fx_of(3), 0},
    {"FYL2X of 0 by 1 is -infinity", target_i386_helper_fyl2x, fx_of(0), fx_of(1), kNegInf, 4},
    {"FYL2X of -1 is invalid", target_i386_helper_fyl2x, fx_of(-1), fx_of(1), kNan, 1},
    {"FYL2X of 1 by -2 is -0", target_i386_helper_fyl2x, fx_of(1), fx_of(-2), {0, 0x8000}, 0},
    {"FYL2X of 0.5 by +infinity is -infinity", target_i386_helper_fyl2x, fx_of(0.5), kInf, kNegInf,
     0},
    {"FYL2XP1 of 0.5 is out of range", target_i386_helper_fyl2xp1, fx_of(0.5), fx_of(1), kNan, 1},
    {"FYL2XP1 of 0 by 3 is 0", target_i386_helper_fyl2xp1, fx_of(0), fx_of(3), fx_of(0), 0},
    {"FPATAN of +0 over -1 is pi",
     target_i386_helper_fpatan,
     fx_of(-1),
     fx_of(0),
     {0xC90FDAA22168C235ULL, 0x4000},
     0x20},
    {"FPATAN of -0 over +0 stays -0",
     target_i386_helper_fpatan,
     fx_of(0),
     {0, 0x8000},
     {0, 0x8000},
     0},
    {"FPATAN of +infinity over -infinity is 3pi/4",
     target_i386_helper_fpatan,
     kNegInf,
     kInf,
     {0x96CBE3F9990E91A8ULL, 0x4000},
     0x20},
    {"FPATAN of 1 over 1 is pi/4",
     target_i386_helper_fpatan,
     fx_of(1),
     fx_of(1),
     {0xC90FDAA22168C235ULL, 0x3FFE},
     0x20},
};

TEST(X87Transcendental, SpecialOperands)
{
    HostFpGuard guard;
    for (const Special &c : specials) {
        SCOPED_TRACE(c.what);
        auto [res, sw] = run(c.helper, c.x, c.y);
        EXPECT_EQ(res.high, c.want.high);
        EXPECT_EQ(res.low, c.want.low);
        EXPECT_EQ(sw & 0x3f, c.flags) << std::hex << sw;
    }
}

} // namespace
