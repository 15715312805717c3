// F2XM1, FYL2X, FYL2XP1 and FPATAN: within 1 ulp of MPFR over a spread of
// arguments, exact where the x87 result is exact, and the special operands
// of each as a table.
#include "fp-guard.h"
#include "target/i386/fpu-arith.h"
#include "target/i386/fpu-f2xm1-table.h"
#include "target/i386/fpu-trans.h"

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

// Arguments that exercise each reduction: both sides of every F2XM1 table
// point, the smallest magnitudes of each path, denormals, FYL2X near 1 and
// across the exponent range, FPATAN near each arctan table point and with
// either operand far larger; every rounding mode.
TEST(X87Transcendental, WithinOneUlpOfMpfrAtTheReductionEdges)
{
    HostFpGuard guard;
    std::mt19937_64 rng(7);
    mpfr_t a, b, r, t;
    mpfr_inits2(256, a, b, r, t, (mpfr_ptr) nullptr);
    struct Case {
        int which; // 0 F2XM1, 1 FYL2X, 2 FYL2XP1, 3 FPATAN
        floatx80 x, y;
    };
    std::vector<Case> cases;
    // V moved by K units in its last place within its binade.
    auto nudge = [](floatx80 v, int64_t k) {
        uint64_t m = v.low + uint64_t(k);
        EXPECT_TRUE(m >> 63) << "nudged out of the binade";
        v.low = m;
        return v;
    };
    const floatx80 one = fx(0x3FFF, 1ULL << 63), three = fx(0x4000, 0xC000000000000000ULL);
    for (int n = 1; n < 64; n++) {
        if (n == 32) {
            continue;
        }
        for (int64_t k : {-3, -1, 1, 2, 1000}) {
            floatx80 t = f2xm1_table[n].t;
            if (((t.low + uint64_t(k)) >> 63) == 1) {
                cases.push_back({0, nudge(t, k), one});
            }
        }
    }
    for (uint16_t e : {0x3FB0, 0x3FAF, 0x3FB1, 0x3F00, 0x0001}) {
        cases.push_back({0, fx(e, 0x8000000000000001ULL), one});
        cases.push_back({0, fx(uint16_t(e | 0x8000), 0xFFFFFFFFFFFFFFFFULL), one});
        cases.push_back({2, fx(e, 0xC000000000000001ULL), three});
    }
    cases.push_back({0, fx(0x0000, 0x0000000000012345ULL), one}); // a denormal
    cases.push_back({2, fx(0x8000, 0x4000000000000000ULL), three});
    for (int64_t k : {1, 2, 77}) {
        cases.push_back({1, nudge(one, k), three});                   // just above 1
        cases.push_back({1, nudge(fx(0x3FFE, ~0ULL), 1 - k), three}); // just below 1
        for (int64_t side : {-1, 1}) {                                // around sqrt(2)
            cases.push_back({1, nudge(fx(0x3FFF, 0xB504F333F9DE6484ULL), side * k), three});
        }
    }
    cases.push_back({1, fx(0x0000, 0x0000000000000003ULL), fx(0x3FFF, 0xC90FDAA22168C235ULL)});
    cases.push_back({1, fx(0x7FFE, 0xFFFFFFFFFFFFFFFFULL), fx(0x0001, 0x8000000000000000ULL)});
    for (int n = 1; n <= 8; n++) {
        floatx80 eighth = fx(uint16_t(0x3FFF - 3 + 63 - __builtin_clzll(uint64_t(n)) - 0),
                             uint64_t(n) << __builtin_clzll(uint64_t(n)));
        for (int64_t k : {-1, 0, 1, 5}) {
            if (k < 0 && eighth.low == 1ULL << 63) {
                continue; // below a power of two the next value is in the binade below
            }
            cases.push_back({3, one, nudge(eighth, k)});
            cases.push_back({3, nudge(eighth, k), fx(0xBFFF, 1ULL << 63)});
        }
    }
    cases.push_back({3, fx(0x3FFF + 79, 1ULL << 63), fx(0xBFFF, 0xFFFFFFFFFFFFFFFFULL)});
    cases.push_back({3, fx(0xBFFF + 79, 1ULL << 63), fx(0x3FFF, 0x8000000000000001ULL)});
    cases.push_back({3, fx(0x3FFF, 0x8000000000000001ULL), fx(0x3FFF + 79, 1ULL << 63)});
    cases.push_back({3, fx(0x0000, 5), fx(0x0000, 7)}); // two denormals
    for (int i = 0; i < 400; i++) {
        int which = i % 4;
        uint64_t m = rng() | (1ULL << 63);
        floatx80 y =
            fx(uint16_t(0x3FFF + int(rng() % 40) - 20 + ((rng() & 1) << 15)), rng() | (1ULL << 63));
        floatx80 x;
        if (which == 0) {
            x = fx(uint16_t((0x3FFE - int(rng() % 90)) | ((rng() & 1) << 15)), m);
        } else if (which == 2) {
            x = fx(uint16_t((0x3FFC - int(rng() % 90)) | ((rng() & 1) << 15)), m);
        } else if (which == 1) {
            x = fx(uint16_t(1 + rng() % 0x7FFD), m);
        } else {
            x = fx(uint16_t((0x3FFF + int(rng() % 160) - 80) | ((rng() & 1) << 15)), m);
        }
        cases.push_back({which, x, y});
    }
    void (*helpers[4])(CPUX86State *) = {target_i386_helper_f2xm1, target_i386_helper_fyl2x,
                                         target_i386_helper_fyl2xp1, target_i386_helper_fpatan};
    for (uint16_t rc : {0x000, 0x400, 0x800, 0xC00}) {
        for (const Case &c : cases) {
            set_mpfr(a, c.x);
            set_mpfr(b, c.y);
            // expm1 and log1p keep the tiny arguments' digits.
            switch (c.which) {
            case 0:
                mpfr_const_log2(t, MPFR_RNDN);
                mpfr_mul(t, t, a, MPFR_RNDN);
                mpfr_expm1(r, t, MPFR_RNDN);
                break;
            case 1:
                mpfr_log2(r, a, MPFR_RNDN);
                mpfr_mul(r, r, b, MPFR_RNDN);
                break;
            case 2:
                mpfr_log1p(r, a, MPFR_RNDN);
                mpfr_const_log2(t, MPFR_RNDN);
                mpfr_div(r, r, t, MPFR_RNDN);
                mpfr_mul(r, r, b, MPFR_RNDN);
                break;
            default:
                mpfr_atan2(r, b, a, MPFR_RNDN);
                break;
            }
            // PC single must not apply: the result keeps all 64 bits.
            auto [res, sw] = run(helpers[c.which], c.x, c.y, uint16_t(0x007F | rc));
            EXPECT_LE(ulps(res, r), 1.0) << "helper " << c.which << " rc " << rc << std::hex
                                         << " x " << c.x.high << ":" << c.x.low << " y " << c.y.high
                                         << ":" << c.y.low << " got " << res.high << ":" << res.low;
            EXPECT_TRUE(sw & 0x20) << "PE, helper " << c.which;
        }
    }
    mpfr_clears(a, b, r, t, (mpfr_ptr) nullptr);
}

// Exact cases of the reductions: F2XM1 of a table point gives its 2^t - 1
// and inexact alone; FYL2X of a power of two is exact; FPATAN's division
// path records inexact even for an exact quotient.
TEST(X87Transcendental, ExactCases)
{
    HostFpGuard guard;
    for (int n : {1, 17, 31, 33, 48, 63}) {
        SCOPED_TRACE(n);
        auto [res, sw] = run(target_i386_helper_f2xm1, f2xm1_table[n].t, fx(0, 0));
        EXPECT_EQ(res.high, f2xm1_table[n].exp2m1.high);
        EXPECT_EQ(res.low, f2xm1_table[n].exp2m1.low);
        EXPECT_EQ(sw & 0x3F, 0x20);
    }
    struct {
        floatx80 x, y, want;
        uint16_t flags;
    } exact[] = {
        {fx(0x4002, 1ULL << 63), fx(0x3FFF, 1ULL << 63), fx(0x4000, 0xC000000000000000ULL), 0},
        {fx(0x3FFC, 1ULL << 63), fx(0xC000, 0xA000000000000000ULL),
         fx(0x4001, 0xF000000000000000ULL), 0}, // log2(1/8) * -2.5 = 7.5
        {fx(0x0000, 1), fx(0x3FFF, 1ULL << 63), fx(0xC00D, 0x807A000000000000ULL), 0}, // 2^-16445
    };
    for (auto &c : exact) {
        auto [res, sw] = run(target_i386_helper_fyl2x, c.x, c.y);
        EXPECT_EQ(res.high, c.want.high) << std::hex << c.x.high;
        EXPECT_EQ(res.low, c.want.low) << std::hex << c.x.high;
        EXPECT_EQ(sw & 0x3F, c.flags) << std::hex << c.x.high;
    }
    // ST0 = 1, ST1 = 2^-100: the quotient 2^-100 is exact, arctan is not.
    auto [q, sw] =
        run(target_i386_helper_fpatan, fx(0x3FFF, 1ULL << 63), fx(0x3FFF - 100, 1ULL << 63),
            0x0F7F); // round toward zero
    EXPECT_EQ(q.high, 0x3FFF - 101);
    EXPECT_EQ(q.low, ~0ULL);
    EXPECT_EQ(sw & 0x3F, 0x20);
    // F2XM1 of 2^-100 is 2^-100 ln 2, rounded.
    auto [e, sw2] = run(target_i386_helper_f2xm1, fx(0x3FFF - 100, 1ULL << 63), fx(0, 0));
    EXPECT_EQ(e.high, 0x3FFF - 101);
    EXPECT_EQ(e.low, 0xB17217F7D1CF79ACULL);
    EXPECT_EQ(sw2 & 0x3F, 0x20);
}

// Every row of f2xm1_table by its rule: t an extended value within 2^16
// units in its last place (and 2^-48) of (n - 32) / 32, no candidate in that
// window with 2^t closer to an extended value, 2^t and 2^t - 1 stored
// rounded to nearest.  The search steps 2^t's fraction in units of its last
// place as P + kQ + k^2 R, modulo 1 in 128-bit fixed point.
TEST(X87Transcendental, F2xm1TableFollowsItsRule)
{
    mpfr_t t0, u, p, q, c, tmp, whole, got;
    mpfr_inits2(320, t0, u, p, q, c, tmp, whole, got, (mpfr_ptr) nullptr);
    auto frac128 = [&](mpfr_t x) {
        // frac(x) * 2^128 as an unsigned 128-bit number (x may be negative).
        mpfr_floor(tmp, x);
        mpfr_sub(tmp, x, tmp, MPFR_RNDN);
        mpfr_mul_2ui(tmp, tmp, 64, MPFR_RNDN);
        mpfr_floor(whole, tmp);
        uint64_t hi = mpfr_get_uj(whole, MPFR_RNDZ);
        mpfr_sub(tmp, tmp, whole, MPFR_RNDN);
        mpfr_mul_2ui(tmp, tmp, 64, MPFR_RNDN);
        uint64_t lo = mpfr_get_uj(tmp, MPFR_RNDZ);
        return (unsigned __int128)hi << 64 | lo;
    };
    auto dist = [](unsigned __int128 f) { return f >> 127 ? -f : f; };
    for (int n = 0; n <= 64; n++) {
        SCOPED_TRACE(n);
        const F2xm1Row &row = f2xm1_table[n];
        mpfr_t tv, want;
        mpfr_inits2(320, tv, want, (mpfr_ptr) nullptr);
        set_mpfr(tv, row.t);
        mpfr_set_si(t0, n - 32, MPFR_RNDN);
        mpfr_div_ui(t0, t0, 32, MPFR_RNDN);
        mpfr_sub(tmp, tv, t0, MPFR_RNDN);
        mpfr_abs(tmp, tmp, MPFR_RNDN);
        EXPECT_LE(mpfr_cmp_ui_2exp(tmp, 1, -48), 0);
        // The stored values are 2^t and 2^t - 1 rounded to nearest.
        mpfr_exp2(want, tv, MPFR_RNDN);
        EXPECT_LE(ulps(row.exp2, want), 0.5);
        mpfr_sub_ui(want, want, 1, MPFR_RNDN);
        if (n != 32) {
            EXPECT_LE(ulps(row.exp2m1, want), 0.5);
        } else {
            EXPECT_EQ(row.exp2m1.high | row.exp2m1.low, 0u);
        }
        if (n % 32 == 0) {
            EXPECT_EQ(mpfr_cmp(tv, t0), 0) << "rows 0, 32 and 64 are exact";
            mpfr_clears(tv, want, (mpfr_ptr) nullptr);
            continue;
        }
        // Both directions from t0; toward zero from a power of two the
        // spacing halves.
        long ut0 = mpfr_get_exp(t0); // t0 = m * 2^ut0, 0.5 <= |m| < 1
        mpfr_abs(tmp, t0, MPFR_RNDN);
        bool t0_pow2 = mpfr_cmp_ui_2exp(tmp, 1, ut0 - 1) == 0;
        unsigned __int128 best = ~(unsigned __int128)0;
        int best_side = 0;
        long best_k = 0;
        for (int side = 0; side < 2; side++) {
            int dir = (side == 0) == (n > 32) ? 1 : -1;          // side 0: away from zero
            long ue = ut0 - 64 - (side == 1 && t0_pow2 ? 1 : 0); // log2 of the step
            mpfr_exp2(p, t0, MPFR_RNDN);
            long pe = mpfr_get_exp(p) - 64; // ulp of 2^t0 (the winner stays in this binade)
            mpfr_set_ui_2exp(u, 1, ue, MPFR_RNDN);
            mpfr_const_log2(c, MPFR_RNDN);
            mpfr_mul(c, c, u, MPFR_RNDN);
            if (dir < 0) {
                mpfr_neg(c, c, MPFR_RNDN);
            }
            mpfr_div_2si(q, p, pe, MPFR_RNDN);
            unsigned __int128 v = frac128(q);
            mpfr_mul(q, p, c, MPFR_RNDN);
            mpfr_div_2si(q, q, pe, MPFR_RNDN);
            unsigned __int128 d1 = frac128(q);
            mpfr_mul(q, p, c, MPFR_RNDN);
            mpfr_mul(q, q, c, MPFR_RNDN);
            mpfr_div_2ui(q, q, 1, MPFR_RNDN);
            mpfr_div_2si(q, q, pe, MPFR_RNDN);
            unsigned __int128 d2 = frac128(q);
            unsigned __int128 step = d1 + d2, curve = 2 * d2;
            for (long k = 0; k <= 65536; k++) {
                unsigned __int128 dk = dist(v);
                if (dk < best) {
                    best = dk;
                    best_side = dir;
                    best_k = k;
                    mpfr_set_ui_2exp(u, 1, ue, MPFR_RNDN);
                    mpfr_mul_si(got, u, dir * k, MPFR_RNDN);
                    mpfr_add(got, got, t0, MPFR_RNDN);
                }
                v += step;
                step += curve;
            }
        }
        EXPECT_EQ(mpfr_cmp(got, tv), 0) << "best at " << best_side * best_k << " units";
        mpfr_clears(tv, want, (mpfr_ptr) nullptr);
    }
    mpfr_clears(t0, u, p, q, c, tmp, whole, got, (mpfr_ptr) nullptr);
}

// high + low of each arctan row is arctan(n / 8) to about 128 bits.
TEST(X87Transcendental, FpatanTableRows)
{
    mpfr_t want, h, l;
    mpfr_inits2(256, want, h, l, (mpfr_ptr) nullptr);
    for (int n = 1; n <= 8; n++) {
        mpfr_set_ui(want, n, MPFR_RNDN);
        mpfr_div_ui(want, want, 8, MPFR_RNDN);
        mpfr_atan(want, want, MPFR_RNDN);
        set_mpfr(h, fpatan_table[n].high);
        set_mpfr(l, fpatan_table[n].low);
        mpfr_add(h, h, l, MPFR_RNDN);
        mpfr_sub(h, h, want, MPFR_RNDN);
        mpfr_abs(h, h, MPFR_RNDN);
        EXPECT_LE(mpfr_cmp_ui_2exp(h, 1, -125), 0) << n;
    }
    mpfr_clears(want, h, l, (mpfr_ptr) nullptr);
}

TEST(X87Transcendental, WideArithmetic)
{
    struct {
        uint64_t a0, a1;
        int count;
        uint64_t z0, z1;
    } shifts[] = {
        {0x8000000000000001ULL, 0x0000000000000003ULL, 0, 0x8000000000000001ULL, 3},
        {0x8000000000000001ULL, 0x0000000000000003ULL, 1, 0x4000000000000000ULL,
         0x8000000000000001ULL},
        {0x8000000000000001ULL, 0x0000000000000002ULL, 63, 1, 0x0000000000000003ULL},
        {0x8000000000000001ULL, 0x0000000000000000ULL, 64, 0, 0x8000000000000001ULL},
        {0x8000000000000000ULL, 0x0000000000000001ULL, 64, 0, 0x8000000000000001ULL},
        {0x8000000000000001ULL, 0x0000000000000000ULL, 65, 0, 0x4000000000000001ULL},
        {0x8000000000000000ULL, 0x0000000000000000ULL, 127, 0, 1},
        {0x4000000000000000ULL, 0x0000000000000000ULL, 127, 0, 1},
        {0x0000000000000000ULL, 0x0000000000000001ULL, 128, 0, 1},
        {0x0000000000000000ULL, 0x0000000000000000ULL, 200, 0, 0},
    };
    for (auto &c : shifts) {
        uint64_t z0, z1;
        shift128RightJamming(c.a0, c.a1, c.count, &z0, &z1);
        EXPECT_EQ(z0, c.z0) << c.count;
        EXPECT_EQ(z1, c.z1) << c.count;
    }
    // The estimate is never below the quotient and at most 2 above it.
    std::mt19937_64 rng(3);
    EXPECT_EQ(estimateDiv128To64(0x8000000000000000ULL, 0, 0x8000000000000000ULL), ~0ULL);
    for (int i = 0; i < 20000; i++) {
        uint64_t b = rng() | (1ULL << 63);
        uint64_t a0 = rng() % b, a1 = rng();
        if (i % 4 == 0) {
            a0 = b - 1; // the largest dividend
        }
        if (i % 4 == 1) {
            b = (1ULL << 63) | (rng() & 0xFFFFFFFFULL); // low word of b dominates
        }
        a0 %= b;
        unsigned __int128 a = (unsigned __int128)a0 << 64 | a1;
        uint64_t exact = uint64_t(a / b);
        uint64_t est = estimateDiv128To64(a0, a1, b);
        ASSERT_GE(est, exact) << i;
        ASSERT_LE(est - exact, 2u) << i;
    }
}

} // namespace
