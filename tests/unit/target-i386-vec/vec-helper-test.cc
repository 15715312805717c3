// The vector helpers' own rules: a destination that is one of the sources
// gives the result it gives when apart; no byte beyond the instance's width
// is touched; the exact reciprocals stay within the architectural error of
// the host's; the compare predicates' signalling rule; the clearing rules
// of the conversions.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <immintrin.h>
#include <random>

#include "target-i386-fpu/fp-guard.h"
#include "target/i386/tcg/helper-proto.h"

namespace
{

ZMMReg random_reg(std::mt19937 &rng)
{
    ZMMReg r;
    for (auto &q : r._q_ZMMReg) {
        q = (uint64_t(rng()) << 32) | rng();
    }
    return r;
}

typedef void (*Xmm3)(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *);
typedef void (*Mmx3)(CPUX86State *, MMXReg *, MMXReg *, MMXReg *);

struct Named {
    const char *name;
    Xmm3 xmm;
    // Null for a ROW_X entry; the loop tests it before the 8-byte checks.
    Mmx3 mmx;
};

#define ROW(n)                                                                                     \
    {                                                                                              \
#n, target_i386_helper_##n##_xmm, target_i386_helper_##n##_mmx                             \
    }
#define ROW_X(n)                                                                                   \
    {                                                                                              \
#n, target_i386_helper_##n##_xmm, nullptr                                                  \
    }
const Named helpers[] = {
    ROW(punpcklbw), ROW(punpcklwd),    ROW(punpckldq),    ROW_X(punpcklqdq), ROW(punpckhbw),
    ROW(punpckhwd), ROW(punpckhdq),    ROW_X(punpckhqdq), ROW(packsswb),     ROW(packssdw),
    ROW(packuswb),  ROW(pavgb),        ROW(pavgw),        ROW(pmulhw),       ROW(pmulhuw),
    ROW(pmaddwd),   ROW(pmuludq),      ROW(psadbw),       ROW(psllw),        ROW(pslld),
    ROW(psllq),     ROW(psrlw),        ROW(psrld),        ROW(psrlq),        ROW(psraw),
    ROW(psrad),     ROW_X(addps),      ROW_X(subpd),      ROW_X(minps),      ROW_X(maxpd),
    ROW_X(cmpltps), ROW_X(cmpunordpd), ROW_X(haddps),     ROW_X(addsubpd),
};
#undef ROW
#undef ROW_X

TEST(VecHelpers, AliasingAndWidthRules)
{
    HostFpGuard guard;
    auto env = fpu_test_env();
    std::mt19937 rng(7);
    for (const Named &h : helpers) {
        SCOPED_TRACE(h.name);
        for (int round = 0; round < 20; round++) {
            ZMMReg v = random_reg(rng), s = random_reg(rng), d = random_reg(rng);
            // Shift counts in a useful range half the time.
            if (round & 1) {
                // Shifts take their count from the low quadword, and a random one is nearly always
                // far past the element width, giving only zeros or sign bits. Masked to 0 to 63 it
                // is in range for PSLLQ each time and for PSLLW, which needs less than 16, about
                // one time in four.
                s.ZMM_Q(0) &= 0x3f;
            }
            ZMMReg apart = d;
            // The sources go in as copies, so v and s stay intact for the aliased runs below.
            ZMMReg va = v, sa = s;
            h.xmm(env.get(), &apart, &va, &sa);
            EXPECT_EQ(memcmp(apart._b_ZMMReg + 16, d._b_ZMMReg + 16, 48), 0) << "beyond 16 bytes";
            ZMMReg dv = v, dvs = s;
            // A helper that stored each byte as it went would fail here: PUNPCKLBW puts s byte 0
            // in result byte 1, which would destroy v byte 1 before it is read for result byte 2.
            // Only 16 bytes are compared, as what lies above them now comes from v or s and not
            // from d.
            h.xmm(env.get(), &dv, &dv, &dvs);
            EXPECT_EQ(memcmp(&dv, &apart, 16), 0) << "d = v";
            ZMMReg ds = s, dsv = v;
            h.xmm(env.get(), &ds, &dsv, &ds);
            EXPECT_EQ(memcmp(&ds, &apart, 16), 0) << "d = s";
            if (!h.mmx) {
                continue;
            }
            // MMX: 8 bytes, and the neighbouring bytes of an x87 slot stay.
            alignas(16) uint8_t slots[3][16];
            memcpy(slots[0], &d, 16);
            memcpy(slots[1], &v, 16);
            memcpy(slots[2], &s, 16);
            uint8_t before[16];
            memcpy(before, slots[0], 16);
            auto mmx = [&](int i) { return reinterpret_cast<MMXReg *>(slots[i]); };
            h.mmx(env.get(), mmx(0), mmx(1), mmx(2));
            EXPECT_EQ(memcmp(slots[0] + 8, before + 8, 8), 0);
            // Copied after the call above: result is the answer with separate operands, and slot 1
            // supplies v for the aliased run.
            MMXReg alias = *mmx(1), result = *mmx(0);
            h.mmx(env.get(), &alias, &alias, mmx(2));
            EXPECT_EQ(memcmp(&alias, &result, 8), 0) << "MMX d = v";
        }
    }
}

// RCPPS and RSQRTPS are exact here; the host's approximations must lie
// within the architectural relative error 1.5 * 2^-12 of them.
TEST(VecHelpers, ExactReciprocalsAgainstTheHost)
{
    HostFpGuard guard;
    auto env = fpu_test_env();
    std::mt19937 rng(11);
    for (int i = 0; i < 2000; i++) {
        float x[4];
        for (float &f : x) {
            // Values run from 2^-100 to just under 2^100, so x and its reciprocal are normal
            // floats, clear of overflow and denormals. The remainder is made int before 100 is
            // subtracted, since unsigned arithmetic would wrap below zero.
            f = std::ldexp(1.0f + float(rng() % 100000) / 100000.0f, int(rng() % 200) - 100);
        }
        ZMMReg s{}, r{}, q{};
        memcpy(&s, x, 16);
        target_i386_helper_rcpps_xmm(env.get(), &r, &s);
        target_i386_helper_rsqrtps_xmm(env.get(), &q, &s);
        float host_r[4], host_q[4], ours_r[4], ours_q[4];
        _mm_storeu_ps(host_r, _mm_rcp_ps(_mm_loadu_ps(x)));
        _mm_storeu_ps(host_q, _mm_rsqrt_ps(_mm_loadu_ps(x)));
        memcpy(ours_r, &r, 16);
        memcpy(ours_q, &q, 16);
        for (int k = 0; k < 4; k++) {
            // The reciprocal has to equal the rounded float quotient exactly, while the host's
            // estimate only has to be close. For x = 2 ours is 0.5 and the host may be off by
            // about 0.000183, which is 0.5 * 1.5 / 4096.
            EXPECT_EQ(ours_r[k], 1.0f / x[k]);
            EXPECT_LE(std::fabs(host_r[k] - ours_r[k]),
                      1.5f * std::ldexp(1.0f, -12) * std::fabs(ours_r[k]))
                << x[k];
            EXPECT_LE(std::fabs(host_q[k] - ours_q[k]),
                      1.5f * std::ldexp(1.0f, -12) * std::fabs(ours_q[k]))
                << x[k];
        }
    }
    // Flags accumulate, so one check after the loop covers all 2000 rounds: neither instruction
    // may report anything, inexact results included.
    EXPECT_EQ(get_float_exception_flags(&env->sse_status), 0);
}

TEST(VecHelpers, ComparePredicatesAndConversionEdges)
{
    HostFpGuard guard;
    auto env = fpu_test_env();
    ZMMReg qnan{}, one{}, snan{}, d{};
    for (int i = 0; i < 4; i++) {
        qnan.ZMM_L(i) = 0x7fc00000;
        one.ZMM_L(i) = 0x3f800000;
        // A NaN with the top fraction bit clear is signalling; the low bit keeps the fraction
        // nonzero, without which this would be infinity.
        snan.ZMM_L(i) = 0x7f800001;
    }
    // The first operand is 1.0 in each row and b is the second. Plain less-than raises invalid for
    // a quiet NaN while its Q twin doesn't. A signalling NaN raises it even where the result is
    // fixed to true, so a constant predicate still has to look at its operands.
    struct Row {
        const char *what;
        Xmm3 f;
        ZMMReg *b;
        uint32_t want;
        bool invalid;
    } rows[] = {
        {"CMPLTPS with a quiet NaN", target_i386_helper_cmpltps_xmm, &qnan, 0, true},
        {"CMPLTQPS with a quiet NaN", target_i386_helper_cmpltqps_xmm, &qnan, 0, false},
        {"CMPNEQPS with a quiet NaN", target_i386_helper_cmpneqps_xmm, &qnan, ~0u, false},
        {"CMPTRUEPS with a signalling NaN", target_i386_helper_cmptrueps_xmm, &snan, ~0u, true},
        {"CMPFALSESPS with a quiet NaN", target_i386_helper_cmpfalsesps_xmm, &qnan, 0, true},
        {"CMPORDPS of numbers", target_i386_helper_cmpordps_xmm, &one, ~0u, false},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        // Flags are sticky: without this, the row after CMPLTPS would still see its invalid flag.
        set_float_exception_flags(0, &env->sse_status);
        r.f(env.get(), &d, &one, r.b);
        EXPECT_EQ(d.ZMM_L(0), r.want);
        EXPECT_EQ(d.ZMM_L(3), r.want);
        EXPECT_EQ(bool(get_float_exception_flags(&env->sse_status) & float_flag_invalid),
                  r.invalid);
    }

    // CVTPS2DQ of 3e9 and of NaN: the indefinite with invalid; 2.5 to 2.
    ZMMReg s{};
    s.ZMM_L(0) = 0x4f32d05e; // 3.0e9
    s.ZMM_L(1) = 0x7fc00000;
    s.ZMM_L(2) = 0x40200000; // 2.5
    s.ZMM_L(3) = 0xbff33333; // -1.9
    set_float_exception_flags(0, &env->sse_status);
    target_i386_helper_cvtps2dq_xmm(env.get(), &d, &s);
    EXPECT_EQ(d.ZMM_L(0), 0x80000000u);
    EXPECT_EQ(d.ZMM_L(1), 0x80000000u);
    // The tie 2.5 goes to the even 2, and -1.9 below goes to -2 where truncation would give -1, so
    // the two elements tell rounding to nearest from truncating.
    EXPECT_EQ(d.ZMM_L(2), 2u);
    EXPECT_EQ(d.ZMM_L(3), uint32_t(-2));
    EXPECT_TRUE(get_float_exception_flags(&env->sse_status) & float_flag_invalid);
    // Reads element 0 alone, again 3.0e9, which is above 2147483647 and so comes back as the same
    // 0x80000000 pattern.
    EXPECT_EQ(target_i386_helper_cvttss2si(env.get(), &s), INT32_MIN);

    // CVTPD2PS clears bytes 8-15; CVTPI2PS leaves them.
    ZMMReg dst;
    // A fill that isn't zero shows the difference between cleared and untouched bytes. It is
    // repeated before CVTPI2PS because the first conversion clears the very bytes the second must
    // leave.
    memset(&dst, 0xab, sizeof(dst));
    ZMMReg two{};
    two.ZMM_Q(0) = 0x4000000000000000ULL;
    two.ZMM_Q(1) = 0x3ff0000000000000ULL;
    target_i386_helper_cvtpd2ps_xmm(env.get(), &dst, &two);
    EXPECT_EQ(dst.ZMM_L(0), 0x40000000u);
    EXPECT_EQ(dst.ZMM_L(1), 0x3f800000u);
    EXPECT_EQ(dst.ZMM_Q(1), 0u);
    memset(&dst, 0xab, sizeof(dst));
    ZMMReg ints{};
    ints.ZMM_L(0) = 3;
    ints.ZMM_L(1) = uint32_t(-1);
    target_i386_helper_cvtpi2ps(env.get(), &dst, &ints);
    EXPECT_EQ(dst.ZMM_L(0), 0x40400000u);
    EXPECT_EQ(dst.ZMM_L(1), 0xbf800000u);
    EXPECT_EQ(dst.ZMM_Q(1), 0xababababababababULL);
}

} // namespace
