// ADD, SUB, MUL, DIV and SQRT PS/PD/SS/SD against their software forms over an edge
// table crossed with MXCSR values and the prior inexact flag: the bytes of
// the destination (beyond the width too), the flags of sse_status, and
// whether the host unit computed, which must be exactly where the gate and
// the exponent bands allow.  The bands are restated here by magnitude, not
// by exponent field, so a wrong constant in either form shows.
#include "fp-guard.h"
#include "target/i386/vec-fp-helper.h"
#include "target/i386/tcg/helper-proto.h"

#include <gtest/gtest.h>

#include <immintrin.h>

#include <cmath>
#include <cstring>
#include <iterator>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace
{

// Runs each SSE helper over edge and random operands, compares it with a software computation of
// the same operation, and predicts from the operands whether the host unit should have done the
// work. A pair of values is placed in one element, run() loads MXCSR into a CPU state, calls the
// helper and notes result, flags and whether sse_fast_count moved. The software side is a
// dedicated slow function or the same helper with the global hx87_off set. Some tests also check
// the software result against real host instructions run under the same MXCSR. Predictions and
// flags depend on the sticky inexact flag, so it is set afresh before every run.
typedef void (*Xmm3)(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *);

// The order matters: check_pairs uses op >= CMP for the operations that never round and op >= MIN
// for the two that can return an operand unchanged. A new rounding operation belongs before CMP.
enum Op { ADD, SUB, MUL, DIV, SQRT, HADD, HSUB, ADDSUB, RCP, RSQRT, CMP, MIN, MAX };

// The packed square roots take one source: the second.
typedef void (*Xmm2)(CPUX86State *, ZMMReg *, ZMMReg *);
// Gives a two-operand helper the three-operand signature by dropping the first source, so that one
// runner can call every form.
template <Xmm2 F> void second_only(CPUX86State *env, ZMMReg *d, ZMMReg *, ZMMReg *s)
{
    F(env, d, s);
}

struct Form {
    const char *name;
    // A null slow means that there is no separate software function; the helper itself is then run
    // with hx87_off set.
    Xmm3 helper, slow;
    bool dbl;
    int lanes; // elements computed; 1 for the scalar forms
    // Scalar forms have 16 here although they compute one element, since the rest of the low 16
    // bytes of the destination is written from the first source.
    int width; // bytes the helper may write
    Op op;
    int pred = 0; // CMP: the predicate's immediate
};

// Builds six rows from one stem by token pasting: packed single and double in both widths, then
// the two scalars. The stem must exist both as a helper and as a sse_slow_ function.
#define FORMS(o, OP)                                                                               \
    {#o "ps_xmm", target_i386_helper_##o##ps_xmm, sse_slow_##o##ps_xmm, false, 4, 16, OP},         \
        {#o "ps_ymm", target_i386_helper_##o##ps_ymm, sse_slow_##o##ps_ymm, false, 8, 32, OP},     \
        {#o "pd_xmm", target_i386_helper_##o##pd_xmm, sse_slow_##o##pd_xmm, true, 2, 16, OP},      \
        {#o "pd_ymm", target_i386_helper_##o##pd_ymm, sse_slow_##o##pd_ymm, true, 4, 32, OP},      \
        {#o "ss", target_i386_helper_##o##ss, sse_slow_##o##ss, false, 1, 16, OP},                 \
    {                                                                                              \
#o "sd", target_i386_helper_##o##sd, sse_slow_##o##sd, true, 1, 16, OP                     \
    }

// lanes is the element count of the 128-bit form; the 256-bit row doubles it. Both the helper and
// the slow form go through second_only.
#define SQRT_PACKED(o, dbl, lanes)                                                                 \
    {#o "_xmm",                                                                                    \
     second_only<target_i386_helper_##o##_xmm>,                                                    \
     second_only<sse_slow_##o##_xmm>,                                                              \
     dbl,                                                                                          \
     lanes,                                                                                        \
     16,                                                                                           \
     SQRT},                                                                                        \
    {                                                                                              \
#o "_ymm", second_only < target_i386_helper_##o##_ymm>, second_only < sse_slow_##o##_ymm>, \
            dbl, lanes * 2, 32, SQRT                                                               \
    }

// The SSE3 forms, packed only, with no software form of their own.
#define PACKED4(o, OP)                                                                             \
    {#o "ps_xmm", target_i386_helper_##o##ps_xmm, nullptr, false, 4, 16, OP},                      \
        {#o "ps_ymm", target_i386_helper_##o##ps_ymm, nullptr, false, 8, 32, OP},                  \
        {#o "pd_xmm", target_i386_helper_##o##pd_xmm, nullptr, true, 2, 16, OP},                   \
    {                                                                                              \
#o "pd_ymm", target_i386_helper_##o##pd_ymm, nullptr, true, 4, 32, OP                      \
    }

// The scalar square roots are written out by hand because they take three registers, the upper
// elements coming from the first source, and so need no adapter.
const Form kForms[] = {FORMS(add, ADD),
                       FORMS(sub, SUB),
                       FORMS(mul, MUL),
                       FORMS(div, DIV),
                       SQRT_PACKED(sqrtps, false, 4),
                       SQRT_PACKED(sqrtpd, true, 2),
                       {"sqrtss", target_i386_helper_sqrtss, sse_slow_sqrtss, false, 1, 16, SQRT},
                       {"sqrtsd", target_i386_helper_sqrtsd, sse_slow_sqrtsd, true, 1, 16, SQRT},
                       PACKED4(hadd, HADD),
                       PACKED4(hsub, HSUB),
                       PACKED4(addsub, ADDSUB)};
#undef FORMS
#undef SQRT_PACKED
#undef PACKED4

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

// The double counterpart of the table above, with pairs on either side of each limit. Exponent
// field 54 is 2^-969, the first value inside the add band, and 2045 is 2^1022, the first beyond
// it.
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
    // The lower limit is included and the upper one is not. NaNs fail both comparisons and
    // infinity fails the upper one, so neither needs a test of its own; zero is below every lower
    // limit and has to be let in by the flag.
    return zero || (mag >= std::ldexp(1.0, lo) && mag < std::ldexp(1.0, hi));
}

// A zero divisor, a negative or denormal square root operand, and any
// NaN or infinity stay in software; the first source of a square root does
// not matter.
template <typename T>
bool passes(T x, Op op, bool second, int mul_lo, int mul_hi, int add_lo, int add_hi, int min_exp)
{
    // Widening a float to double is exact, denormals included, so the limits can be compared as
    // doubles for both formats.
    double f = double(x);
    double mag = std::fabs(f);
    switch (op) {
    case ADD:
    case SUB:
    case HADD:
    case HSUB:
    case ADDSUB:
        return in_band(mag, f == 0, add_lo, add_hi);
    case MUL:
        return in_band(mag, f == 0, mul_lo, mul_hi);
    case DIV:
        // A zero dividend is let in, but for the divisor the flag is false and magnitude 0 then
        // falls below the lower limit.
        return in_band(mag, f == 0 && !second, mul_lo, mul_hi);
    case SQRT:
        // min_exp is the exponent of the smallest normal number. Minus zero passes as f == 0,
        // while other negative values, denormals, infinity and NaNs do not.
        return !second || f == 0 || (f > 0 && mag >= std::ldexp(1.0, min_exp) && !std::isinf(f));
    case RCP: // no denormal operand (DAZ), no result FZ would flush
        return !second || (!std::isnan(f) &&
                           (f == 0 || std::isinf(f) ||
                            (mag >= std::ldexp(1.0, min_exp) && mag < std::ldexp(1.0, -min_exp))));
    case RSQRT:
        // Only denormals are kept out. Unlike the reciprocal above, NaNs pass, and so do negative
        // operands, because the test is on the magnitude.
        return !second || std::isnan(f) || f == 0 || mag >= std::ldexp(1.0, min_exp);
    case CMP:
    case MIN:
    case MAX:
        // Compares and MIN/MAX cannot overflow or round, so there is no upper limit and infinities
        // pass too.
        return !std::isnan(f) && (f == 0 || mag >= std::ldexp(1.0, min_exp));
    }
    return false;
}

bool f32_passes(uint32_t x, Op op, bool second)
{
    float f;
    memcpy(&f, &x, 4);
    // With both factors in 2^-62 to 2^63 a product lies between 2^-124 and 2^126 and a quotient
    // between 2^-125 and 2^125, so neither overflows nor becomes denormal. For sums, values from
    // 2^-102 up are multiples of 2^-125, so a nonzero difference stays normal, and two values
    // under 2^127 cannot add up to an overflow.
    return passes(f, op, second, -62, 63, -102, 127, -126);
}

bool f64_passes(uint64_t x, Op op, bool second)
{
    double f;
    memcpy(&f, &x, 8);
    // The same reasoning for double: a product is at least 2^-1018 and below 2^1022, and values
    // from 2^-969 up are multiples of 2^-1021, above the smallest normal 2^-1022.
    return passes(f, op, second, -509, 511, -969, 1022, -1022);
}

// MXCSR values: the default, its flags, FZ and DAZ, each other rounding
// mode, each mask cleared in turn.
const uint32_t kMxcsr[] = {0x1F80, 0x1F81, 0x9FC0, 0x3F80, 0x5F80, 0x7F80,
                           0x1F00, 0x1E80, 0x1D80, 0x1B80, 0x1780, 0x0F80};

// The destination is kept at full register size so that bytes which the helper should not touch
// are compared as well.
struct Observed {
    ZMMReg d;
    int flags;
    bool host;
};

// Which source, if any, shares its register with the destination, as in the two-operand SSE
// encodings. A helper that writes an element before it has read all its inputs goes wrong only in
// the shared cases.
enum Alias { APART, D_IS_V, D_IS_S };

Observed run(CPUX86State *env, const Form &f, Xmm3 fn, uint32_t mxcsr, bool pe, const ZMMReg &v,
             const ZMMReg &s, Alias alias)
{
    // 0x20 is the sticky inexact flag. It goes into the register value before the update call,
    // which carries MXCSR over into the sse_status used by the arithmetic.
    env->mxcsr = mxcsr | (pe ? 0x20 : 0);
    update_mxcsr_status(env);
    ZMMReg regs[3];
    memset(&regs[0], 0xA5, sizeof(ZMMReg)); // bytes beyond the width must survive
    regs[1] = v;
    regs[2] = s;
    ZMMReg *d = &regs[0];
    if (alias == D_IS_V) {
        d = &regs[1];
        // Fills the part beyond the width with the same pattern as the separate destination has,
        // so that the results of all three arrangements can be compared byte for byte with one
        // software result. The bytes the helper reads as operands stay as they are.
        memset(d->_b_ZMMReg + f.width, 0xA5, sizeof(ZMMReg) - size_t(f.width));
    } else if (alias == D_IS_S) {
        d = &regs[2];
        memset(d->_b_ZMMReg + f.width, 0xA5, sizeof(ZMMReg) - size_t(f.width));
    }
    // The counter is global and only grows when the host path is taken, so any change across the
    // call means that the host computed at least part of the result.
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
    // Scalar forms still get a full 16-byte register, two doubles or four floats, so that the
    // elements above the first hold something.
    int n = f.lanes == 1 ? (f.dbl ? 2 : 4) : f.lanes;
    for (int i = 0; i < n; i++) {
        bool scalar_upper = f.lanes == 1 && i > 0;
        if (f.dbl) {
            // For packed forms the fillers are 1.5 and 1/3, ordinary values that raise nothing but
            // inexact. For scalar forms the upper elements are infinity here and a signalling NaN
            // in the second source: a helper that computed on them would raise invalid.
            v->ZMM_Q(i) = scalar_upper ? 0x7FF0000000000000ULL : 0x3FF8000000000000ULL;
            s->ZMM_Q(i) = scalar_upper ? 0x7FF0000000000001ULL : 0x3FD5555555555555ULL;
        } else {
            v->ZMM_L(i) = scalar_upper ? (i == 1 ? 0x7FC00000 : 0xFF800000) : 0x3FC00000;
            s->ZMM_L(i) = scalar_upper ? 0x00000001 : 0x3EAAAAAB;
        }
    }
    if (f.dbl) {
        // Written after the fill so that it replaces the filler in element k. Scalar forms are
        // called with k = 0.
        v->ZMM_Q(k) = a;
        s->ZMM_Q(k) = b;
    } else {
        v->ZMM_L(k) = uint32_t(a);
        s->ZMM_L(k) = uint32_t(b);
    }
}

// The host unit under an MXCSR: the destination's WIDTH bytes and MXCSR
// afterwards.  The 256-bit forms are two 128-bit halves.
struct HostResult {
    ZMMReg d;
    uint32_t mxcsr;
};

// The host's compare of predicate P (0-31), selected at run time.
template <typename V, int P = 0> V host_cmp(int pred, bool scalar, V a, V b)
{
    // The host intrinsic needs its predicate as a compile-time constant, so the template counts P
    // up until it equals the run-time value. The bound ends the instantiation at 32.
    if constexpr (P < 32) {
        if (pred != P) {
            return host_cmp<V, P + 1>(pred, scalar, a, b);
        }
        // The element size tells the float vector from the double one, and if constexpr discards
        // the branch whose intrinsics would not accept the type.
        if constexpr (sizeof(a[0]) == 4) {
            return scalar ? _mm_cmp_ss(a, b, P) : _mm_cmp_ps(a, b, P);
        } else {
            return scalar ? _mm_cmp_sd(a, b, P) : _mm_cmp_pd(a, b, P);
        }
    }
    return a;
}

template <typename V> V host_op(Op op, bool scalar, V a, V b, int pred)
{
    if (op == CMP) {
        // Compares branch off first as the only operation that needs the predicate; the switches
        // below have no case for them.
        return host_cmp<V>(pred, scalar, a, b);
    }
    if constexpr (sizeof(a[0]) == 4) {
        if (scalar) {
            switch (op) {
            case ADD:
                return _mm_add_ss(a, b);
            case SUB:
                return _mm_sub_ss(a, b);
            case MUL:
                return _mm_mul_ss(a, b);
            case DIV:
                return _mm_div_ss(a, b);
            case SQRT:
                // SQRTSS of b alone would keep the upper elements of b. The move puts the root
                // into a, which matches the three-operand helper. The double intrinsic further
                // down takes both operands and does this by itself.
                return _mm_move_ss(a, _mm_sqrt_ss(b));
            case MIN:
                return _mm_min_ss(a, b);
            case MAX:
                return _mm_max_ss(a, b);
            default:
                break;
            }
        }
        switch (op) {
        case ADD:
            return _mm_add_ps(a, b);
        case SUB:
            return _mm_sub_ps(a, b);
        case MUL:
            return _mm_mul_ps(a, b);
        case DIV:
            return _mm_div_ps(a, b);
        case SQRT:
            return _mm_sqrt_ps(b);
        case HADD:
            return _mm_hadd_ps(a, b);
        case HSUB:
            return _mm_hsub_ps(a, b);
        case ADDSUB:
            return _mm_addsub_ps(a, b);
        case MIN:
            return _mm_min_ps(a, b);
        case MAX:
            return _mm_max_ps(a, b);
        default:
            break;
        }
    } else {
        if (scalar) {
            switch (op) {
            case ADD:
                return _mm_add_sd(a, b);
            case SUB:
                return _mm_sub_sd(a, b);
            case MUL:
                return _mm_mul_sd(a, b);
            case DIV:
                return _mm_div_sd(a, b);
            case SQRT:
                return _mm_sqrt_sd(a, b);
            case MIN:
                return _mm_min_sd(a, b);
            case MAX:
                return _mm_max_sd(a, b);
            default:
                break;
            }
        }
        switch (op) {
        case ADD:
            return _mm_add_pd(a, b);
        case SUB:
            return _mm_sub_pd(a, b);
        case MUL:
            return _mm_mul_pd(a, b);
        case DIV:
            return _mm_div_pd(a, b);
        case SQRT:
            return _mm_sqrt_pd(b);
        case HADD:
            return _mm_hadd_pd(a, b);
        case HSUB:
            return _mm_hsub_pd(a, b);
        case ADDSUB:
            return _mm_addsub_pd(a, b);
        case MIN:
            return _mm_min_pd(a, b);
        case MAX:
            return _mm_max_pd(a, b);
        default:
            break;
        }
    }
    // Reached only by operations without a host counterpart here, the reciprocals; their test
    // leaves the host check off, so the value is not used.
    return a;
}

HostResult host_run(const Form &f, uint32_t mxcsr, const ZMMReg &v, const ZMMReg &s)
{
    HostResult r;
    // Bytes beyond the width stay zero and differ from the helper's 0xA5 filling, so callers must
    // compare only the low width bytes.
    memset(&r.d, 0, sizeof(r.d));
    // The guest's MXCSR is in force on the real CPU between the two _mm_setcsr calls, so no other
    // floating-point work belongs there. The caller has to mask every exception in it, or an edge
    // operand would trap in the test process.
    uint32_t saved = _mm_getcsr();
    _mm_setcsr(mxcsr);
    // A 256-bit form runs as two 128-bit steps under one MXCSR, so the flags of both halves
    // accumulate. This gives the right pairing for the horizontal forms as well, since these work
    // within each 128-bit half.
    for (int h = 0; h < f.width / 16; h++) {
        if (f.dbl) {
            __m128d a = _mm_loadu_pd(reinterpret_cast<const double *>(v._b_ZMMReg + 16 * h));
            __m128d b = _mm_loadu_pd(reinterpret_cast<const double *>(s._b_ZMMReg + 16 * h));
            __m128d x = host_op(f.op, f.lanes == 1, a, b, f.pred);
            // The empty asm claims to read and change x, so the compiler has to compute it at this
            // point and can neither fold the operation nor drop it. Its flags are then in MXCSR
            // when that is read below.
            asm volatile("" : "+x"(x));
            _mm_storeu_pd(reinterpret_cast<double *>(r.d._b_ZMMReg + 16 * h), x);
        } else {
            __m128 a = _mm_loadu_ps(reinterpret_cast<const float *>(v._b_ZMMReg + 16 * h));
            __m128 b = _mm_loadu_ps(reinterpret_cast<const float *>(s._b_ZMMReg + 16 * h));
            __m128 x = host_op(f.op, f.lanes == 1, a, b, f.pred);
            asm volatile("" : "+x"(x));
            _mm_storeu_ps(reinterpret_cast<float *>(r.d._b_ZMMReg + 16 * h), x);
        }
    }
    // Must be read before the saved value goes back, as that would overwrite the flags just
    // raised.
    r.mxcsr = _mm_getcsr();
    _mm_setcsr(saved);
    return r;
}

// Of two NaN operands the software keeps the x87 choice (the larger
// fraction), where the host unit takes the first; under DAZ the host's MIN
// and MAX return a denormal operand as the zero it read, the software its
// bits.  Those cases are the software's own, compared with the helper only.
bool denormal(const Form &f, uint64_t x)
{
    // The shift drops the sign and moves the exponent field to the top. Below 2^24 (2^53 for
    // double) that field is zero, and a nonzero rest makes it a denormal: 0x807FFFFF becomes
    // 0x00FFFFFE, which counts, while 0x00800000 becomes 0x01000000, which does not.
    return f.dbl ? (x << 1) != 0 && (x << 1) < (1ULL << 53)
                 : uint32_t(x << 1) != 0 && uint32_t(x << 1) < (1u << 24);
}

bool both_nans(const Form &f, uint64_t a, uint64_t b)
{
    // With the sign shifted out, infinity is exactly the all-ones exponent, so anything larger is
    // a NaN.
    auto nan = [&](uint64_t x) {
        return f.dbl ? (x << 1) > (0x7FFULL << 53) : uint32_t(x << 1) > (0xFFu << 24);
    };
    // The horizontal forms are missing because they combine neighbours within one source: a and b
    // sit in different sources and never meet in one operation. The square roots read a single
    // source.
    return (f.op == ADD || f.op == SUB || f.op == MUL || f.op == DIV || f.op == ADDSUB) && nan(a) &&
           nan(b);
}

struct SseFastVsSlow : ::testing::Test {
    HostFpGuard guard;
    // Turns on the comparison of the software result with the host unit. It is off by default, as
    // for the edge-table test and the reciprocals.
    bool check_host = false;
    // The two sides have separate states, so that flags raised by one cannot reach the other.
    std::unique_ptr<CPUX86State> fast_env = fpu_test_env();
    std::unique_ptr<CPUX86State> slow_env = fpu_test_env();

    // The software form, or for the forms without one the helper with the
    // host paths switched off.
    Observed software(const Form &f, uint32_t mxcsr, bool pe, const ZMMReg &v, const ZMMReg &s)
    {
        // The software result is taken with a separate destination and serves as the reference for
        // all three sharing arrangements of the helper.
        if (f.slow) {
            return run(slow_env.get(), f, f.slow, mxcsr, pe, v, s, APART);
        }
        // hx87_off is global and may already be on for the whole run, so the earlier value is
        // restored and not simply cleared. The restore must come before the helper's own run,
        // which would otherwise avoid the host too.
        bool off = hx87_off;
        hx87_off = true;
        Observed o = run(slow_env.get(), f, f.helper, mxcsr, pe, v, s, APART);
        hx87_off = off;
        return o;
    }

    // Checks one form on every pair, for each MXCSR with the inexact flag clear and set. The
    // assertions here are fatal and return from this function only, so every caller has to look at
    // HasFatalFailure afterwards.
    void check_pairs(const Form &f, const std::vector<std::pair<uint64_t, uint64_t>> &pairs)
    {
        int pos = 0;
        for (uint32_t mxcsr : kMxcsr) {
            if (f.op >= CMP && mxcsr != 0x1F80 && mxcsr != 0x9FC0 && mxcsr != 0x1F00) {
                continue; // no rounding: the default, FZ with DAZ, and unmasked
            }
            for (bool pe : {false, true}) {
                for (auto [a, b] : pairs) {
                    {
                        // The element rotates from one check to the next, so with four lanes
                        // successive pairs land in elements 0, 1, 2, 3 and 0 again. This spreads
                        // the pairs over the register without running each one in every element.
                        int k = f.lanes == 1 ? 0 : pos++ % f.lanes;
                        ZMMReg v, s;
                        operands(f, a, b, k, &v, &s);
                        // Both operands have to qualify for the host to be expected; the fillers
                        // always do, so the pair under test decides alone.
                        bool bands = f.dbl ? f64_passes(a, f.op, false) && f64_passes(b, f.op, true)
                                           : f32_passes(uint32_t(a), f.op, false) &&
                                                 f32_passes(uint32_t(b), f.op, true);
                        // 0x7F80 covers the six exception masks and the rounding control, so
                        // rounding must be to nearest with everything masked; FZ and DAZ do not
                        // matter, and 0x9FC0 still passes. The inexact flag must already be set:
                        // in-band operands can raise nothing else, so the host result then needs
                        // no flag recorded. Compares, MIN and MAX have no such condition.
                        bool gate = f.op >= CMP || ((mxcsr & 0x7F80) == 0x1F80 && pe);
                        if (f.op == RCP || f.op == RSQRT) {
                            // 0x6000 is the rounding control: the reciprocals need round to
                            // nearest, but neither the masks nor the sticky flag.
                            gate = (mxcsr & 0x6000) == 0; // flags are dropped
                            // Elements are taken one by one, and the
                            // other elements always pass.
                            bands = bands || f.lanes > 1;
                        }
                        // With the host paths switched off globally the helper is still compared,
                        // but the counter is expected to stay put.
                        bool want_host = !hx87_off && gate && bands;
                        Observed slow = software(f, mxcsr, pe, v, s);
                        // Guards the reference itself: if the software side used the host, the
                        // comparison would prove nothing.
                        ASSERT_FALSE(slow.host) << f.name;
                        // Leaves out the operand pairs for which software and host differ by
                        // design. 0x40 is DAZ, which matters only for MIN and MAX of a denormal.
                        if (check_host && !both_nans(f, a, b) &&
                            !(f.op >= MIN && (mxcsr & 0x40) &&
                              (denormal(f, a) || denormal(f, b)))) {
                            // Folds the flags of the software run into its mxcsr, so that it can
                            // be compared with the host register below.
                            target_i386_helper_update_mxcsr(slow_env.get());
                            // The host masks every exception: an unmasked one is
                            // the translator's to raise, after the helper.
                            HostResult h = host_run(f, mxcsr | 0x1F80 | (pe ? 0x20 : 0), v, s);
                            // The hex string runs from the highest byte to the lowest at two
                            // digits per byte. Starting at 128 - 2 * width leaves the low bytes:
                            // for 16 bytes the last 32 digits.
                            ASSERT_EQ(zmm_hex(h.d).substr(size_t(128 - 2 * f.width)),
                                      zmm_hex(slow.d).substr(size_t(128 - 2 * f.width)))
                                << f.name << " " << std::hex << a << ", " << b << " mxcsr " << mxcsr
                                << (pe ? " PE" : "");
                            // The mask bits are taken out of both sides, since the host ran with
                            // all of them set whatever the guest value was. Flags, rounding, FZ
                            // and DAZ must still agree.
                            ASSERT_EQ(h.mxcsr & ~0x1F80u, slow_env->mxcsr & ~0x1F80u)
                                << f.name << " " << std::hex << a << ", " << b << " mxcsr " << mxcsr
                                << (pe ? " PE" : "");
                        }
                        for (Alias alias : {APART, D_IS_V, D_IS_S}) {
                            Observed fast =
                                run(fast_env.get(), f, f.helper, mxcsr, pe, v, s, alias);
                            // A plain comparison comes first, so that the hex strings and the
                            // message are only built on a mismatch; this loop runs for every
                            // combination. The three assertions below then tell which part
                            // differed.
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

// Random elements, biased to the band edges, the format's ends and the
// special values.
template <typename T> T random_element(std::mt19937_64 &rng)
{
    // T is the raw bit type, uint32_t for single and uint64_t for double, and its size selects the
    // field widths and the edge list.
    constexpr bool dbl = sizeof(T) == 8;
    constexpr int mant = dbl ? 52 : 23, emax = dbl ? 0x7FF : 0xFF;
    // The bands' ends, and 2^29 .. 2^31 for the conversions to integers.
    static const int edges32[] = {0,    1,    0x18, 0x19, 0x1A, 0x40, 0x41, 0x42, 0x7F, 0x9C,
                                  0x9D, 0x9E, 0xBD, 0xBE, 0xBF, 0xFC, 0xFD, 0xFE, 0xFF};
    // Also has the fields around the float range for narrowing: 0x381 is 2^-126, the smallest
    // normal float, and 0x47E is 2^127, the first magnitude that the conversion leaves to
    // software.
    static const int edges64[] = {0,     1,     0x35,  0x36,  0x37,  0x201, 0x202, 0x203,
                                  0x380, 0x381, 0x3FF, 0x41C, 0x41D, 0x41E, 0x47D, 0x47E,
                                  0x5FD, 0x5FE, 0x5FF, 0x7FB, 0x7FC, 0x7FD, 0x7FE, 0x7FF};
    uint64_t r = rng();
    uint64_t e;
    // One value in four takes its exponent from the edge list. The others draw it evenly from the
    // whole field, with 0 for zeros and denormals and all ones for infinities and NaNs included.
    if (r % 4 == 0) {
        e = dbl ? edges64[(r >> 2) % (sizeof(edges64) / sizeof(int))]
                : edges32[(r >> 2) % (sizeof(edges32) / sizeof(int))];
    } else {
        e = (r >> 2) % (emax + 1);
    }
    uint64_t m = rng() & ((1ULL << mant) - 1);
    if (r % 7 == 0) {
        m = 0; // exact powers of two, zeros and infinities
    }
    uint64_t sign = (r >> 20) & 1;
    // Assembles sign, exponent and fraction directly as bits, so no host arithmetic can round the
    // value or quiet a NaN.
    return T((sign << (dbl ? 63 : 31)) | (e << mant) | m);
}

// Raw operand bits; for single precision they occupy the low 32 bits.
typedef std::vector<std::pair<uint64_t, uint64_t>> Pairs;

// Every pair of the edge table of the format, then N random pairs.
Pairs edge_and_random_pairs(bool dbl, bool edges, int n, std::mt19937_64 &rng)
{
    // The edge part is the full cross product, order included, because division, subtraction and
    // the NaN rules are not symmetric.
    Pairs pairs;
    if (edges && dbl) {
        for (uint64_t a : kF64) {
            for (uint64_t b : kF64) {
                pairs.push_back({a, b});
            }
        }
    } else if (edges) {
        for (uint32_t a : kF32) {
            for (uint32_t b : kF32) {
                pairs.push_back({a, b});
            }
        }
    }
    for (int i = 0; i < n; i++) {
        if (dbl) {
            pairs.push_back({random_element<uint64_t>(rng), random_element<uint64_t>(rng)});
        } else {
            pairs.push_back({random_element<uint32_t>(rng), random_element<uint32_t>(rng)});
        }
    }
    return pairs;
}

TEST_F(SseFastVsSlow, EveryFormOverTheEdgeTable)
{
    // No random pairs are asked for here, so the generator is passed along but never drawn from.
    std::mt19937_64 rng(0);
    for (const Form &f : kForms) {
        check_pairs(f, edge_and_random_pairs(f.dbl, true, 0, rng));
        // A fatal assertion in check_pairs ends only that call. Without this check the loop would
        // go on with the next form and repeat the failure many times.
        if (HasFatalFailure()) {
            return;
        }
    }
}

// Random operands through every form, every MXCSR of the table: the
// helper against its software form, and the software form against the host
// unit run under the same MXCSR (result and all of MXCSR).
TEST_F(SseFastVsSlow, EveryFormOnRandomOperandsAgainstTheHost)
{
    check_host = true;
    // A fixed seed gives the same operands on every run, so a reported failure can be reproduced.
    // One generator runs on through all forms, so each form gets different pairs.
    std::mt19937_64 rng(239);
    for (const Form &f : kForms) {
        check_pairs(f, edge_and_random_pairs(f.dbl, false, 1500, rng));
        if (HasFatalFailure()) {
            return;
        }
    }
}

// The compares (every predicate), MIN and MAX: the host unit on operands
// that are neither NaNs nor denormals, under any MXCSR.
#define CMP6(pred, imm)                                                                            \
    {"cmp" #pred "ps_xmm", target_i386_helper_cmp##pred##ps_xmm, nullptr, false, 4, 16, CMP, imm}, \
        {"cmp" #pred "ps_ymm",                                                                     \
         target_i386_helper_cmp##pred##ps_ymm,                                                     \
         nullptr,                                                                                  \
         false,                                                                                    \
         8,                                                                                        \
         32,                                                                                       \
         CMP,                                                                                      \
         imm},                                                                                     \
        {"cmp" #pred "pd_xmm",                                                                     \
         target_i386_helper_cmp##pred##pd_xmm,                                                     \
         nullptr,                                                                                  \
         true,                                                                                     \
         2,                                                                                        \
         16,                                                                                       \
         CMP,                                                                                      \
         imm},                                                                                     \
        {"cmp" #pred "pd_ymm",                                                                     \
         target_i386_helper_cmp##pred##pd_ymm,                                                     \
         nullptr,                                                                                  \
         true,                                                                                     \
         4,                                                                                        \
         32,                                                                                       \
         CMP,                                                                                      \
         imm},                                                                                     \
        {"cmp" #pred "ss", target_i386_helper_cmp##pred##ss, nullptr, false, 1, 16, CMP, imm},     \
    {                                                                                              \
        "cmp" #pred "sd", target_i386_helper_cmp##pred##sd, nullptr, true, 1, 16, CMP, imm         \
    }
// Same six shapes as the arithmetic rows, but with a null slow: the software side is the helper
// itself with the host paths off.
#define MINMAX6(o, OP)                                                                             \
    {#o "ps_xmm", target_i386_helper_##o##ps_xmm, nullptr, false, 4, 16, OP},                      \
        {#o "ps_ymm", target_i386_helper_##o##ps_ymm, nullptr, false, 8, 32, OP},                  \
        {#o "pd_xmm", target_i386_helper_##o##pd_xmm, nullptr, true, 2, 16, OP},                   \
        {#o "pd_ymm", target_i386_helper_##o##pd_ymm, nullptr, true, 4, 32, OP},                   \
        {#o "ss", target_i386_helper_##o##ss, nullptr, false, 1, 16, OP},                          \
    {                                                                                              \
#o "sd", target_i386_helper_##o##sd, nullptr, true, 1, 16, OP                              \
    }

// Each number is the predicate's immediate, and it is what host_cmp compiles in. It has to match
// the helper named beside it, or the comparison with the host fails for a correct helper.
const Form kPlainForms[] = {
    CMP6(eq, 0),    CMP6(lt, 1),     CMP6(le, 2),       CMP6(unord, 3),   CMP6(neq, 4),
    CMP6(nlt, 5),   CMP6(nle, 6),    CMP6(ord, 7),      CMP6(equ, 8),     CMP6(nge, 9),
    CMP6(ngt, 10),  CMP6(false, 11), CMP6(nequ, 12),    CMP6(ge, 13),     CMP6(gt, 14),
    CMP6(true, 15), CMP6(eqs, 16),   CMP6(ltq, 17),     CMP6(leq, 18),    CMP6(unords, 19),
    CMP6(neqq, 20), CMP6(nltq, 21),  CMP6(nleq, 22),    CMP6(ords, 23),   CMP6(equs, 24),
    CMP6(ngeq, 25), CMP6(ngtq, 26),  CMP6(falses, 27),  CMP6(nequs, 28),  CMP6(geq, 29),
    CMP6(gtq, 30),  CMP6(trues, 31), MINMAX6(min, MIN), MINMAX6(max, MAX)};
#undef CMP6
#undef MINMAX6

TEST_F(SseFastVsSlow, ComparesMinMaxOverEdgesAndRandomOperandsAgainstTheHost)
{
    check_host = true;
    std::mt19937_64 rng(240);
    for (const Form &f : kPlainForms) {
        check_pairs(f, edge_and_random_pairs(f.dbl, true, 200, rng));
        if (HasFatalFailure()) {
            return;
        }
    }
}

// COMISS/UCOMISS/COMISD/UCOMISD: ZF, PF and CF and the flags against the
// software (the host paths off) and the host instruction.
TEST_F(SseFastVsSlow, ComisOverEdgesAndRandomOperandsAgainstTheHost)
{
    typedef void (*Comis)(CPUX86State *, ZMMReg *, ZMMReg *);
    struct ComisForm {
        const char *name;
        Comis fn;
        // quiet picks the host instruction: the UCOMIS forms raise invalid for signalling NaNs
        // only, the COMIS forms for quiet ones too.
        bool dbl, quiet;
    };
    const ComisForm forms[] = {{"comiss", target_i386_helper_comiss, false, false},
                               {"ucomiss", target_i386_helper_ucomiss, false, true},
                               {"comisd", target_i386_helper_comisd, true, false},
                               {"ucomisd", target_i386_helper_ucomisd, true, true}};
    std::mt19937_64 rng(241);
    Pairs p32 = edge_and_random_pairs(false, true, 2000, rng);
    Pairs p64 = edge_and_random_pairs(true, true, 2000, rng);
    struct Seen {
        uint32_t eflags, mxcsr;
        bool host;
    };
    // The operands come by value, so each call works on its own copies. MXCSR is loaded before the
    // call, and the flags are folded back after it so that they can be compared as part of mxcsr.
    auto call = [](CPUX86State *env, const ComisForm &f, uint32_t mxcsr, ZMMReg a, ZMMReg b) {
        env->mxcsr = mxcsr;
        update_mxcsr_status(env);
        uint64_t before = sse_fast_count;
        f.fn(env, &a, &b);
        bool host = sse_fast_count != before;
        target_i386_helper_update_mxcsr(env);
        return Seen{uint32_t(env->cc_src) & (CC_Z | CC_P | CC_C), env->mxcsr, host};
    };
    for (const ComisForm &f : forms) {
        // The default, FZ with DAZ, and the default with the inexact flag already set. All three
        // mask every exception, so the host instruction can run under them directly without
        // trapping.
        for (uint32_t mxcsr : {0x1F80u, 0x9FC0u, 0x1FA0u}) {
            for (auto [x, y] : f.dbl ? p64 : p32) {
                ZMMReg a = {}, b = {};
                a.ZMM_Q(0) = x;
                b.ZMM_Q(0) = y;
                double fx, fy;
                if (f.dbl) {
                    memcpy(&fx, &x, 8);
                    memcpy(&fy, &y, 8);
                } else {
                    float gx, gy;
                    uint32_t x32 = uint32_t(x), y32 = uint32_t(y);
                    memcpy(&gx, &x32, 4);
                    memcpy(&gy, &y32, 4);
                    fx = gx;
                    fy = gy;
                }
                double lo = f.dbl ? std::ldexp(1.0, -1022) : std::ldexp(1.0, -126);
                // A compare never rounds, so there is no condition on MXCSR: the host is expected
                // for everything but NaNs and denormals, whose flags the software has to work out.
                auto plain = [&](double v) {
                    return !std::isnan(v) && (v == 0 || std::fabs(v) >= lo);
                };
                bool want_host = !hx87_off && plain(fx) && plain(fy);
                bool off = hx87_off;
                // The software run comes first with the host paths off; the old setting is back
                // before the second run, so that one may use the host.
                hx87_off = true;
                Seen slow = call(slow_env.get(), f, mxcsr, a, b);
                hx87_off = off;
                Seen fast = call(fast_env.get(), f, mxcsr, a, b);
                uint32_t csr = mxcsr, zf, pf, cf;
                uint32_t saved = _mm_getcsr();
                _mm_setcsr(csr);
                __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i *>(&a));
                __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i *>(&b));
                if (f.dbl && f.quiet) {
                    // In this operand order the last register is the first operand, so a is
                    // compared with b. SETcc leaves the flags alone, which allows three in a row,
                    // but it writes just one byte, so only bit 0 of each variable is used below.
                    asm volatile("ucomisd %3, %4\n setz %b0\n setp %b1\n setc %b2"
                                 : "=q"(zf), "=q"(pf), "=q"(cf)
                                 : "x"(vb), "x"(va)
                                 : "cc");
                } else if (f.dbl) {
                    asm volatile("comisd %3, %4\n setz %b0\n setp %b1\n setc %b2"
                                 : "=q"(zf), "=q"(pf), "=q"(cf)
                                 : "x"(vb), "x"(va)
                                 : "cc");
                } else if (f.quiet) {
                    asm volatile("ucomiss %3, %4\n setz %b0\n setp %b1\n setc %b2"
                                 : "=q"(zf), "=q"(pf), "=q"(cf)
                                 : "x"(vb), "x"(va)
                                 : "cc");
                } else {
                    asm volatile("comiss %3, %4\n setz %b0\n setp %b1\n setc %b2"
                                 : "=q"(zf), "=q"(pf), "=q"(cf)
                                 : "x"(vb), "x"(va)
                                 : "cc");
                }
                // Read straight after the compare and before the saved value is restored, to catch
                // the flags it raised.
                uint32_t host_mxcsr = _mm_getcsr();
                _mm_setcsr(saved);
                uint32_t host_eflags =
                    ((zf & 1) ? CC_Z : 0) | ((pf & 1) ? CC_P : 0) | ((cf & 1) ? CC_C : 0);
                std::string what = std::string(f.name) + " " + std::to_string(x) + ", " +
                                   std::to_string(y) + " mxcsr " + std::to_string(mxcsr);
                ASSERT_EQ(fast.eflags, slow.eflags) << what;
                ASSERT_EQ(fast.mxcsr, slow.mxcsr) << what;
                ASSERT_EQ(fast.host, want_host) << what;
                ASSERT_FALSE(slow.host) << what;
                // Together with the equality of fast and slow above, this ties the helper's host
                // path to the real instruction as well.
                ASSERT_EQ(slow.eflags, host_eflags) << what;
                ASSERT_EQ(slow.mxcsr, host_mxcsr) << what;
            }
        }
    }
}

// The conversions: each form with every source element set to one value
// (edge tables and random values), against the software (the host paths
// off) over the whole register and the flags, with the host used exactly
// where the gates allow, and each converted element against the host
// instruction under the same MXCSR.
enum Kind { F32, F64, I32 };

// One conversion. The call wrapper hides the different helper signatures, n is the number of
// elements converted, and trunc marks the forms that ignore the rounding control.
struct ConvForm {
    const char *name;
    void (*call)(CPUX86State *, ZMMReg *d, ZMMReg *v, ZMMReg *s);
    Kind from, to;
    int n;
    bool trunc;
};

#define CONV2(h)                                                                                   \
    [](CPUX86State *e, ZMMReg *d, ZMMReg *, ZMMReg *s) { target_i386_helper_##h(e, d, s); }
#define CONV3(h)                                                                                   \
    [](CPUX86State *e, ZMMReg *d, ZMMReg *v, ZMMReg *s) { target_i386_helper_##h(e, d, v, s); }
// The scalar integer forms take their source as a plain value, here from element 0 of the source
// register.
#define FROM_INT(h)                                                                                \
    [](CPUX86State *e, ZMMReg *d, ZMMReg *, ZMMReg *s) {                                           \
        target_i386_helper_##h(e, d, s->ZMM_L(0));                                                 \
    }
// The result comes back as a return value and is stored into element 0. The rest of the
// destination keeps its filling, so the full-register comparison works for these forms too.
#define TO_INT(h)                                                                                  \
    [](CPUX86State *e, ZMMReg *d, ZMMReg *, ZMMReg *s) {                                           \
        d->ZMM_L(0) = uint32_t(target_i386_helper_##h(e, s));                                      \
    }

const ConvForm kConvForms[] = {
    {"cvtps2pd_xmm", CONV2(cvtps2pd_xmm), F32, F64, 2, false},
    {"cvtps2pd_ymm", CONV2(cvtps2pd_ymm), F32, F64, 4, false},
    {"cvtss2sd", CONV3(cvtss2sd), F32, F64, 1, false},
    {"cvtpd2ps_xmm", CONV2(cvtpd2ps_xmm), F64, F32, 2, false},
    {"cvtpd2ps_ymm", CONV2(cvtpd2ps_ymm), F64, F32, 4, false},
    {"cvtsd2ss", CONV3(cvtsd2ss), F64, F32, 1, false},
    {"cvtdq2ps_xmm", CONV2(cvtdq2ps_xmm), I32, F32, 4, false},
    {"cvtdq2ps_ymm", CONV2(cvtdq2ps_ymm), I32, F32, 8, false},
    {"cvtpi2ps", CONV2(cvtpi2ps), I32, F32, 2, false},
    {"cvtsi2ss", FROM_INT(cvtsi2ss), I32, F32, 1, false},
    {"cvtdq2pd_xmm", CONV2(cvtdq2pd_xmm), I32, F64, 2, false},
    {"cvtdq2pd_ymm", CONV2(cvtdq2pd_ymm), I32, F64, 4, false},
    {"cvtpi2pd", CONV2(cvtpi2pd), I32, F64, 2, false},
    {"cvtsi2sd", FROM_INT(cvtsi2sd), I32, F64, 1, false},
    {"cvtps2dq_xmm", CONV2(cvtps2dq_xmm), F32, I32, 4, false},
    {"cvtps2dq_ymm", CONV2(cvtps2dq_ymm), F32, I32, 8, false},
    {"cvttps2dq_xmm", CONV2(cvttps2dq_xmm), F32, I32, 4, true},
    {"cvttps2dq_ymm", CONV2(cvttps2dq_ymm), F32, I32, 8, true},
    {"cvtpd2dq_xmm", CONV2(cvtpd2dq_xmm), F64, I32, 2, false},
    {"cvtpd2dq_ymm", CONV2(cvtpd2dq_ymm), F64, I32, 4, false},
    {"cvttpd2dq_xmm", CONV2(cvttpd2dq_xmm), F64, I32, 2, true},
    {"cvttpd2dq_ymm", CONV2(cvttpd2dq_ymm), F64, I32, 4, true},
    {"cvtps2pi", CONV2(cvtps2pi), F32, I32, 2, false},
    {"cvttps2pi", CONV2(cvttps2pi), F32, I32, 2, true},
    {"cvtpd2pi", CONV2(cvtpd2pi), F64, I32, 2, false},
    {"cvttpd2pi", CONV2(cvttpd2pi), F64, I32, 2, true},
    {"cvtss2si", TO_INT(cvtss2si), F32, I32, 1, false},
    {"cvttss2si", TO_INT(cvttss2si), F32, I32, 1, true},
    {"cvtsd2si", TO_INT(cvtsd2si), F64, I32, 1, false},
    {"cvttsd2si", TO_INT(cvttsd2si), F64, I32, 1, true},
};
#undef CONV2
#undef CONV3
#undef FROM_INT
#undef TO_INT

// Every float and every 32-bit integer fits a double exactly, so the limits can be applied in one
// type for all three kinds.
double as_double(Kind k, uint64_t x)
{
    if (k == F64) {
        double d;
        memcpy(&d, &x, 8);
        return d;
    }
    if (k == I32) {
        return double(int32_t(uint32_t(x)));
    }
    float f;
    uint32_t x32 = uint32_t(x);
    memcpy(&f, &x32, 4);
    return f;
}

// Where the host may convert, restated by magnitude.
bool conv_wants_host(const ConvForm &f, uint64_t x, uint32_t mxcsr, bool pe)
{
    double v = as_double(f.from, x), mag = std::fabs(v);
    bool nearest_masked_pe = (mxcsr & 0x7F80) == 0x1F80 && pe;
    // NaNs and denormals are the inputs that raise flags of their own, invalid or denormal. The
    // limit depends on the source format: 2^-1022 for double and 2^-126 for single.
    bool normal_or_zero =
        !std::isnan(v) && (v == 0 || mag >= std::ldexp(1.0, f.from == F64 ? -1022 : -126));
    if (hx87_off) {
        return false;
    }
    if (f.from == I32) {
        // A double holds any 32-bit integer exactly. A float does so up to 2^24 = 16777216;
        // 16777217 needs 25 bits and may be inexact, so beyond the limit the usual rounding
        // conditions apply.
        return f.to == F64 || mag <= 16777216 || nearest_masked_pe;
    }
    if (f.to == F64) {
        // Widening is exact, so neither the rounding mode nor the sticky flag matters.
        return normal_or_zero;
    }
    if (f.to == F32) {
        // Stopping at 2^127 keeps rounding up from overflowing the float, and starting at 2^-126
        // keeps the result normal. Infinities and NaNs fail these comparisons.
        return nearest_masked_pe &&
               (v == 0 || (mag >= std::ldexp(1.0, -126) && mag < std::ldexp(1.0, 127)));
    }
    // The truncating forms need the masks and the sticky inexact flag, but not the rounding
    // control, hence 0x1F80 and not 0x7F80.
    bool gate = f.trunc ? (mxcsr & 0x1F80) == 0x1F80 && pe : nearest_masked_pe;
    // Below 2^30 the rounded value fits an int32 in any rounding mode, so invalid cannot occur.
    return gate && normal_or_zero && mag < std::ldexp(1.0, 30);
}

// The host instruction on one element under MXCSR (every exception
// masked): the result bits and MXCSR afterwards.
std::pair<uint64_t, uint32_t> host_convert(const ConvForm &f, uint64_t x, uint32_t mxcsr)
{
    uint32_t saved = _mm_getcsr();
    _mm_setcsr(mxcsr);
    // Puts the raw bits into the low element without a floating-point conversion, so a signalling
    // NaN stays one.
    __m128i in = _mm_cvtsi64_si128(int64_t(x));
    uint64_t r = 0;
    if (f.from == F32 && f.to == F64) {
        __m128d o = _mm_cvtss_sd(_mm_setzero_pd(), _mm_castsi128_ps(in));
        // Makes the compiler produce the result here, while the tested MXCSR is still loaded.
        asm volatile("" : "+x"(o));
        r = uint64_t(_mm_cvtsi128_si64(_mm_castpd_si128(o)));
    } else if (f.from == F64 && f.to == F32) {
        __m128 o = _mm_cvtsd_ss(_mm_setzero_ps(), _mm_castsi128_pd(in));
        asm volatile("" : "+x"(o));
        r = uint32_t(_mm_cvtsi128_si32(_mm_castps_si128(o)));
    } else if (f.from == I32 && f.to == F32) {
        __m128 o = _mm_cvtsi32_ss(_mm_setzero_ps(), int(uint32_t(x)));
        asm volatile("" : "+x"(o));
        r = uint32_t(_mm_cvtsi128_si32(_mm_castps_si128(o)));
    } else if (f.from == I32) {
        __m128d o = _mm_cvtsi32_sd(_mm_setzero_pd(), int(uint32_t(x)));
        asm volatile("" : "+x"(o));
        r = uint64_t(_mm_cvtsi128_si64(_mm_castpd_si128(o)));
    } else if (f.from == F32) {
        __m128 a = _mm_castsi128_ps(in);
        asm volatile("" : "+x"(a));
        // The cast to uint32_t zero-extends, so that the indefinite 0x80000000 compares equal to
        // the unsigned element read from the register.
        r = uint32_t(f.trunc ? _mm_cvttss_si32(a) : _mm_cvtss_si32(a));
    } else {
        __m128d a = _mm_castsi128_pd(in);
        asm volatile("" : "+x"(a));
        r = uint32_t(f.trunc ? _mm_cvttsd_si32(a) : _mm_cvtsd_si32(a));
    }
    uint32_t after = _mm_getcsr();
    _mm_setcsr(saved);
    return {r, after};
}

TEST_F(SseFastVsSlow, ConversionsOverEdgesAndRandomValuesAgainstTheHost)
{
    std::mt19937_64 rng(242);
    std::vector<uint64_t> f32s(std::begin(kF32), std::end(kF32)),
        f64s(std::begin(kF64), std::end(kF64));
    // The values surround the limit of exact conversion to float: plus and minus 2^24 and one step
    // beyond each. The smallest and largest integers follow.
    std::vector<uint64_t> i32s = {0,          1,          0xFFFFFFFF, 0x01000000, 0x01000001,
                                  0xFF000000, 0xFEFFFFFF, 0x80000000, 0x7FFFFFFF, 0x00BC614E};
    for (int i = 0; i < 400; i++) {
        f32s.push_back(random_element<uint32_t>(rng));
        f64s.push_back(random_element<uint64_t>(rng));
        // The random shift leaves between 32 and 1 low bits, so small magnitudes turn up as often
        // as large ones. Even spacing over the range would hardly ever give a value below 2^24.
        uint32_t mag = uint32_t(rng() >> (32 + rng() % 32));
        i32s.push_back((rng() & 1) ? mag : 0u - mag);
    }
    for (const ConvForm &f : kConvForms) {
        const std::vector<uint64_t> &values = f.from == F32 ? f32s : f.from == F64 ? f64s : i32s;
        for (uint32_t mxcsr : kMxcsr) {
            for (bool pe : {false, true}) {
                for (uint64_t x : values) {
                    ZMMReg v, src;
                    // The first source has a pattern of its own, different from the destination's
                    // 0xA5, so the upper elements that the scalar forms copy from it can be told
                    // from untouched ones.
                    memset(&v, 0x5A, sizeof(v));
                    memset(&src, 0, sizeof(src));
                    for (int i = 0; i < f.n; i++) {
                        if (f.from == F64) {
                            src.ZMM_Q(i) = x;
                        } else {
                            // All n elements get the same value, which lets one host conversion
                            // stand for the whole vector.
                            src.ZMM_L(i) = uint32_t(x);
                        }
                    }
                    std::string what = std::string(f.name) + " " + std::to_string(x) + " mxcsr " +
                                       std::to_string(mxcsr) + (pe ? " PE" : "");
                    // Performs one complete run on copies of the operands: set the switch, load
                    // MXCSR, fill the destination, call, restore the switch and fold the flags
                    // into mxcsr.
                    auto go = [&](CPUX86State *env, bool off) {
                        bool was = hx87_off;
                        hx87_off = off;
                        env->mxcsr = mxcsr | (pe ? 0x20 : 0);
                        update_mxcsr_status(env);
                        ZMMReg d, vv = v, ss = src;
                        memset(&d, 0xA5, sizeof(d));
                        uint64_t before = sse_fast_count;
                        f.call(env, &d, &vv, &ss);
                        bool host = sse_fast_count != before;
                        hx87_off = was;
                        target_i386_helper_update_mxcsr(env);
                        return std::make_tuple(d, env->mxcsr, host);
                    };
                    // The software run goes first because its final mxcsr is needed for the
                    // prediction of the other one. That one takes the current hx87_off, so a
                    // globally disabled host stays disabled.
                    auto [sd, smx, shost] = go(slow_env.get(), true);
                    auto [fd, fmx, fhost] = go(fast_env.get(), hx87_off);
                    ASSERT_FALSE(shost) << what;
                    ASSERT_EQ(zmm_hex(fd), zmm_hex(sd)) << what;
                    ASSERT_EQ(fmx, smx) << what;
                    // Elements after the first see the inexact it raised.
                    bool want = conv_wants_host(f, x, mxcsr, pe) ||
                                (f.n > 1 && conv_wants_host(f, x, mxcsr, smx & 0x20));
                    ASSERT_EQ(fhost, want) << what;
                    // The masks are forced on because an unmasked exception would trap in the test
                    // process; they are removed again from the MXCSR comparison below.
                    auto [hr, hmx] = host_convert(f, x, mxcsr | 0x1F80 | (pe ? 0x20 : 0));
                    uint64_t got = f.to == F64 ? sd.ZMM_Q(0) : sd.ZMM_L(0);
                    ASSERT_EQ(got, hr) << what;
                    ASSERT_EQ(smx & ~0x1F80u, hmx & ~0x1F80u) << what;
                    for (int i = 1; i < f.n; i++) {
                        // Equal sources must give equal results, so this extends the host check of
                        // element 0 to all the others.
                        ASSERT_EQ(f.to == F64 ? sd.ZMM_Q(i) : sd.ZMM_L(i), got) << what;
                    }
                }
            }
        }
    }
}

// The exact reciprocals: the host's division and root at round to nearest
// on everything but denormals (and, for the reciprocal, operands above
// 2^126), whatever the masks, flags, FZ and DAZ; against the software
// only, as the host's own RCPPS and RSQRTPS are approximations.
const Form kReciprocalForms[] = {
    {"rcpps_xmm", second_only<target_i386_helper_rcpps_xmm>, nullptr, false, 4, 16, RCP},
    {"rcpps_ymm", second_only<target_i386_helper_rcpps_ymm>, nullptr, false, 8, 32, RCP},
    {"rsqrtps_xmm", second_only<target_i386_helper_rsqrtps_xmm>, nullptr, false, 4, 16, RSQRT},
    {"rsqrtps_ymm", second_only<target_i386_helper_rsqrtps_ymm>, nullptr, false, 8, 32, RSQRT},
    {"rcpss", target_i386_helper_rcpss, nullptr, false, 1, 16, RCP},
    {"rsqrtss", target_i386_helper_rsqrtss, nullptr, false, 1, 16, RSQRT},
};

TEST_F(SseFastVsSlow, ReciprocalsOverEdgesAndRandomOperands)
{
    std::mt19937_64 rng(244);
    for (const Form &f : kReciprocalForms) {
        // The host comparison stays off, so a null slow and the helper with host paths off provide
        // the only reference. Each row is run over all the MXCSR values, since these operations
        // sort before CMP.
        check_pairs(f, edge_and_random_pairs(false, true, 1000, rng));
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
        // The product of these two has more bits than a float holds, so every element is inexact
        // and the flag must come up on the first call.
        v.ZMM_L(i) = 0x3EAAAAAB; // 1/3
        s.ZMM_L(i) = 0x3DCCCCCD; // 0.1
    }
    uint64_t before = sse_fast_count;
    target_i386_helper_mulps_xmm(env.get(), &d1, &v, &s);
    // PE was clear, so the first multiplication must not count as a host run; it is the one that
    // records the inexact flag in sse_status.
    EXPECT_EQ(sse_fast_count, before);
    EXPECT_TRUE(get_float_exception_flags(&env->sse_status) & float_flag_inexact);
    target_i386_helper_mulps_xmm(env.get(), &d2, &v, &s);
    // The flag is now set, so the same call may use the host. The counter goes up by one for the
    // call, not by one for each of its four elements, and stays put when the host paths are off.
    EXPECT_EQ(sse_fast_count, before + (hx87_off ? 0 : 1));
    EXPECT_EQ(memcmp(&d1, &d2, 16), 0);
    target_i386_helper_update_mxcsr(env.get());
    // 0x1FA0 is the default 0x1F80 with 0x20 added: inexact is the only flag that the two calls
    // left.
    EXPECT_EQ(env->mxcsr, 0x1FA0u);

    // LDMXCSR clearing PE closes the gate again.
    target_i386_helper_ldmxcsr(env.get(), 0x1F80);
    target_i386_helper_mulps_xmm(env.get(), &d2, &v, &s);
    // Same count as after the second call, so the third one ran in software again: the load had
    // cleared the flag in sse_status as well as in mxcsr.
    EXPECT_EQ(sse_fast_count, before + (hx87_off ? 0 : 1));
}

} // namespace

// The back end's host path reads the sticky flags as the 16-bit word at
// the start of the status: each flag lands in that word's bit of its value.
TEST(SseFlagsWord, EachFlagIsItsBitOfTheStatusFirstWord)
{
    for (int bit = 0; bit < 16; bit++) {
        float_status st{};
        // This and the next line give other fields nonzero values, so that a field sharing the
        // first word with the flags would show up in the comparison.
        st.float_rounding_mode = float_round_to_zero;
        st.flush_to_zero = true;
        set_float_exception_flags(1 << bit, &st);
        uint16_t w;
        // Copies the first two bytes of the structure whatever member is there. For bit 5 the word
        // must be exactly 0x20; moving the flags member, or putting another one before it, breaks
        // this.
        memcpy(&w, &st, 2);
        EXPECT_EQ(w, 1u << bit);
    }
}
