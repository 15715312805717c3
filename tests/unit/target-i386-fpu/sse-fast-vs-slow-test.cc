// ADD, SUB and MUL PS/PD/SS/SD against their software forms over an edge
// table crossed with MXCSR values and the prior inexact flag: the bytes of
// the destination (beyond the width too), the flags of sse_status, and
// whether the host unit computed, which must be exactly where the gate and
// the exponent bands allow.  The bands are restated here by magnitude, not
// by exponent field, so a wrong constant in either form shows.
#include "fp-guard.h"
#include "target/i386/vec-fp-helper.h"
#include "target/i386/tcg/helper-proto.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

namespace
{

typedef void (*Xmm3)(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *);

enum Op { ADD, SUB, MUL };

struct Form {
    const char *name;
    Xmm3 helper, slow;
    bool dbl;
    int lanes; // elements computed; 1 for the scalar forms
    int width; // bytes the helper may write
    Op op;
};

#define FORMS(o, OP)                                                                               \
    {#o "ps_xmm", target_i386_helper_##o##ps_xmm, sse_slow_##o##ps_xmm, false, 4, 16, OP},         \
        {#o "ps_ymm", target_i386_helper_##o##ps_ymm, sse_slow_##o##ps_ymm, false, 8, 32, OP},     \
        {#o "pd_xmm", target_i386_helper_##o##pd_xmm, sse_slow_##o##pd_xmm, true, 2, 16, OP},      \
        {#o "pd_ymm", target_i386_helper_##o##pd_ymm, sse_slow_##o##pd_ymm, true, 4, 32, OP},      \
        {#o "ss", target_i386_helper_##o##ss, sse_slow_##o##ss, false, 1, 16, OP},                 \
    {                                                                                              \
#o "sd", target_i386_helper_##o##sd, sse_slow_##o##sd, true, 1, 16, OP                     \
    }

const Form kForms[] = {FORMS(add, ADD), FORMS(sub, SUB), FORMS(mul, MUL)};
#undef FORMS

// Signed zeros, band edges and one step outside, the format's extremes,
// denormals, infinities, NaNs, exact and inexact values.
const uint32_t kF32[] = {
    0x00000000, 0x80000000, 0x3F800000, 0xBFC00000, 0x3EAAAAAB, 0x3DCCCCCD, // 0, 1, -1.5, 1/3, .1
    0x0C000000, 0x0C7FFFFF, 0x8C800000, 0x0C800001, // add band: exponent 24 (out), 25 (in)
    0x7E800000, 0xFEFFFFFF, 0x7F000000,             // exponent 253 (in), 254 (out)
    0x20000000, 0xA07FFFFF, 0x20800000,             // mul band: exponent 64 (out), 65 (in)
    0x5E800000, 0xDEFFFFFF, 0x5F000000,             // exponent 189 (in), 190 (out)
    0x00800000, 0x7F7FFFFF, 0x00000001, 0x807FFFFF, // min and max normal, denormals
    0x7F800000, 0xFF800000, 0x7FC00000, 0x7F800001, 0xFFC00001,
};

const uint64_t kF64[] = {
    0,
    1ULL << 63,
    0x3FF0000000000000ULL,
    0xBFF8000000000000ULL,
    0x3FD5555555555555ULL,
    0x3FB999999999999AULL,
    0x0350000000000000ULL,
    0x036FFFFFFFFFFFFFULL,
    0x8360000000000000ULL, // exponent 53, 54
    0x7FC0000000000000ULL,
    0xFFCFFFFFFFFFFFFFULL,
    0x7FD0000000000000ULL, // 2044, 2045
    0x2010000000000000ULL,
    0xA01FFFFFFFFFFFFFULL,
    0x2020000000000000ULL, // 513, 514
    0x5FD0000000000000ULL,
    0xDFDFFFFFFFFFFFFFULL,
    0x5FE0000000000000ULL, // 1533, 1534
    0x0010000000000000ULL,
    0x7FEFFFFFFFFFFFFFULL,
    0x0000000000000001ULL,
    0x800FFFFFFFFFFFFFULL,
    0x7FF0000000000000ULL,
    0xFFF0000000000000ULL,
    0x7FF8000000000000ULL,
    0x7FF0000000000001ULL,
};

// The bands as magnitudes: zeros, or 2^lo <= |x| < 2^hi.
bool in_band(double mag, bool zero, int lo, int hi)
{
    return zero || (mag >= std::ldexp(1.0, lo) && mag < std::ldexp(1.0, hi));
}

bool f32_passes(uint32_t x, Op op)
{
    float f;
    memcpy(&f, &x, 4);
    return op == MUL ? in_band(std::fabs(f), f == 0, -62, 63)
                     : in_band(std::fabs(f), f == 0, -102, 127);
}

bool f64_passes(uint64_t x, Op op)
{
    double f;
    memcpy(&f, &x, 8);
    return op == MUL ? in_band(std::fabs(f), f == 0, -509, 511)
                     : in_band(std::fabs(f), f == 0, -969, 1022);
}

// MXCSR values: the default, its flags, FZ and DAZ, each other rounding
// mode, each mask cleared in turn.
const uint32_t kMxcsr[] = {0x1F80, 0x1F81, 0x9FC0, 0x3F80, 0x5F80, 0x7F80,
                           0x1F00, 0x1E80, 0x1D80, 0x1B80, 0x1780, 0x0F80};

struct Observed {
    ZMMReg d;
    int flags;
    bool host;
};

enum Alias { APART, D_IS_V, D_IS_S };

Observed run(CPUX86State *env, const Form &f, Xmm3 fn, uint32_t mxcsr, bool pe, const ZMMReg &v,
             const ZMMReg &s, Alias alias)
{
    env->mxcsr = mxcsr | (pe ? 0x20 : 0);
    update_mxcsr_status(env);
    ZMMReg regs[3];
    memset(&regs[0], 0xA5, sizeof(ZMMReg)); // bytes beyond the width must survive
    regs[1] = v;
    regs[2] = s;
    ZMMReg *d = &regs[0];
    if (alias == D_IS_V) {
        d = &regs[1];
        memset(d->_b_ZMMReg + f.width, 0xA5, sizeof(ZMMReg) - size_t(f.width));
    } else if (alias == D_IS_S) {
        d = &regs[2];
        memset(d->_b_ZMMReg + f.width, 0xA5, sizeof(ZMMReg) - size_t(f.width));
    }
    uint64_t before = sse_fast_count;
    fn(env, d, &regs[1], &regs[2]);
    return {*d, get_float_exception_flags(&env->sse_status), sse_fast_count != before};
}

// V and S with A and B in element K; the other elements hold values inside
// every band, or, for the scalar forms, infinities and NaNs that must not
// matter.
void operands(const Form &f, uint64_t a, uint64_t b, int k, ZMMReg *v, ZMMReg *s)
{
    memset(v, 0, sizeof(*v));
    memset(s, 0, sizeof(*s));
    int n = f.lanes == 1 ? (f.dbl ? 2 : 4) : f.lanes;
    for (int i = 0; i < n; i++) {
        bool scalar_upper = f.lanes == 1 && i > 0;
        if (f.dbl) {
            v->ZMM_Q(i) = scalar_upper ? 0x7FF0000000000000ULL : 0x3FF8000000000000ULL;
            s->ZMM_Q(i) = scalar_upper ? 0x7FF0000000000001ULL : 0x3FD5555555555555ULL;
        } else {
            v->ZMM_L(i) = scalar_upper ? (i == 1 ? 0x7FC00000 : 0xFF800000) : 0x3FC00000;
            s->ZMM_L(i) = scalar_upper ? 0x00000001 : 0x3EAAAAAB;
        }
    }
    if (f.dbl) {
        v->ZMM_Q(k) = a;
        s->ZMM_Q(k) = b;
    } else {
        v->ZMM_L(k) = uint32_t(a);
        s->ZMM_L(k) = uint32_t(b);
    }
}

struct SseFastVsSlow : ::testing::Test {
    HostFpGuard guard;
    std::unique_ptr<CPUX86State> fast_env = fpu_test_env();
    std::unique_ptr<CPUX86State> slow_env = fpu_test_env();

    template <typename T, size_t N> void check(const Form &f, const T (&table)[N])
    {
        int pos = 0;
        for (uint32_t mxcsr : kMxcsr) {
            for (bool pe : {false, true}) {
                for (T a : table) {
                    for (T b : table) {
                        int k = f.lanes == 1 ? 0 : pos++ % f.lanes;
                        ZMMReg v, s;
                        operands(f, a, b, k, &v, &s);
                        bool bands =
                            f.dbl ? f64_passes(a, f.op) && f64_passes(b, f.op)
                                  : f32_passes(uint32_t(a), f.op) && f32_passes(uint32_t(b), f.op);
                        bool want_host = !hx87_off && (mxcsr & 0x7F80) == 0x1F80 && pe && bands;
                        Observed slow = run(slow_env.get(), f, f.slow, mxcsr, pe, v, s, APART);
                        ASSERT_FALSE(slow.host) << f.name;
                        for (Alias alias : {APART, D_IS_V, D_IS_S}) {
                            Observed fast =
                                run(fast_env.get(), f, f.helper, mxcsr, pe, v, s, alias);
                            if (memcmp(&fast.d, &slow.d, sizeof(ZMMReg)) == 0 &&
                                fast.flags == slow.flags && fast.host == want_host) {
                                continue;
                            }
                            char what[160];
                            snprintf(what, sizeof(what),
                                     "%s %llx, %llx in element %d mxcsr %x%s alias %d", f.name,
                                     (unsigned long long)a, (unsigned long long)b, k, mxcsr,
                                     pe ? " PE" : "", int(alias));
                            ASSERT_EQ(zmm_hex(fast.d), zmm_hex(slow.d)) << what;
                            ASSERT_EQ(fast.flags, slow.flags) << what;
                            ASSERT_EQ(fast.host, want_host) << what;
                        }
                    }
                }
            }
        }
    }
};

TEST_F(SseFastVsSlow, EveryFormOverTheEdgeTable)
{
    for (const Form &f : kForms) {
        if (f.dbl) {
            check(f, kF64);
        } else {
            check(f, kF32);
        }
        if (HasFatalFailure()) {
            return;
        }
    }
}

// The first inexact result after PE was cleared is computed in software and
// records inexact; the same operation again may use the host.
TEST_F(SseFastVsSlow, FirstInexactRunsInSoftware)
{
    auto env = fpu_test_env();
    env->mxcsr = 0x1F80;
    update_mxcsr_status(env.get());
    ZMMReg v = {}, s = {}, d1, d2;
    for (int i = 0; i < 4; i++) {
        v.ZMM_L(i) = 0x3EAAAAAB; // 1/3
        s.ZMM_L(i) = 0x3DCCCCCD; // 0.1
    }
    uint64_t before = sse_fast_count;
    target_i386_helper_mulps_xmm(env.get(), &d1, &v, &s);
    EXPECT_EQ(sse_fast_count, before);
    EXPECT_TRUE(get_float_exception_flags(&env->sse_status) & float_flag_inexact);
    target_i386_helper_mulps_xmm(env.get(), &d2, &v, &s);
    EXPECT_EQ(sse_fast_count, before + (hx87_off ? 0 : 1));
    EXPECT_EQ(memcmp(&d1, &d2, 16), 0);
    target_i386_helper_update_mxcsr(env.get());
    EXPECT_EQ(env->mxcsr, 0x1FA0u);

    // LDMXCSR clearing PE closes the gate again.
    target_i386_helper_ldmxcsr(env.get(), 0x1F80);
    target_i386_helper_mulps_xmm(env.get(), &d2, &v, &s);
    EXPECT_EQ(sse_fast_count, before + (hx87_off ? 0 : 1));
}

} // namespace
