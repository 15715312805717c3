// Host-FPU fast path of the single and double operations: the host's SSE
// result is returned only where it is bit-identical to the software result
// and every flag the software would raise is already sticky (inexact) or is
// raised here; everything else falls through to the software forms.
//
// The gate also requires rebias_overflow clear: with it set the software
// rebiases an overflowing result while the host would return infinity, so
// the result would depend on which path ran.
//
// Host operations go through intrinsics so the compiler neither folds nor
// contracts them; they rely on the thread's default MXCSR (nearest-even, no
// flush, exceptions masked).
#include "fpu/softfloat-internal.h"

#include <immintrin.h>

namespace
{

// Unordered-aware: a NaN operand gives unordered, +0 equals -0.
template <class V> static inline int host_cmp(V x, V y)
{
    if (__builtin_isgreater(x, y)) {
        return float_relation_greater;
    }
    if (__builtin_isless(x, y)) {
        return float_relation_less;
    }
    if (__builtin_isunordered(x, y)) {
        return float_relation_unordered;
    }
    return float_relation_equal;
}

// Describes single precision to the templates below, which work on raw bit patterns. The in and
// out helpers move those bits to and from an SSE register without converting the value, and the
// arithmetic uses the scalar instructions, so only the lowest lane matters. F64 must offer the
// same names, since the templates use either one.
struct F32 {
    using T = float32;
    static constexpr T sign_bit = 0x80000000u;
    static constexpr T exp_mask = 0x7f800000u;
    static constexpr T frac_mask = 0x007fffffu;
    static constexpr T min_normal = 0x00800000u;
    static constexpr T fma_threshold = 0x00800000u; // 2^-126
    static __m128 in(T a) { return _mm_castsi128_ps(_mm_cvtsi32_si128((int)a)); }
    static T out(__m128 r) { return (T)_mm_cvtsi128_si32(_mm_castps_si128(r)); }
    static T add(T a, T b) { return out(_mm_add_ss(in(a), in(b))); }
    static T sub(T a, T b) { return out(_mm_sub_ss(in(a), in(b))); }
    static T mul(T a, T b) { return out(_mm_mul_ss(in(a), in(b))); }
    static T div(T a, T b) { return out(_mm_div_ss(in(a), in(b))); }
    static T sqrt(T a) { return out(_mm_sqrt_ss(in(a))); }
    static T fma(T a, T b, T c) { return out(_mm_fmadd_ss(in(a), in(b), in(c))); }
    static int cmp(T a, T b) { return host_cmp(_mm_cvtss_f32(in(a)), _mm_cvtss_f32(in(b))); }
};

struct F64 {
    using T = float64;
    static constexpr T sign_bit = 0x8000000000000000ull;
    static constexpr T exp_mask = 0x7ff0000000000000ull;
    static constexpr T frac_mask = 0x000fffffffffffffull;
    static constexpr T min_normal = 0x0010000000000000ull;
    // This lies far above the smallest normal double, 2^-1022. Fused results in between merely
    // take the software path.
    static constexpr T fma_threshold = 0x3810000000000000ull; // 2^-126
    static __m128d in(T a) { return _mm_castsi128_pd(_mm_cvtsi64_si128((long long)a)); }
    static T out(__m128d r) { return (T)_mm_cvtsi128_si64(_mm_castpd_si128(r)); }
    static T add(T a, T b) { return out(_mm_add_sd(in(a), in(b))); }
    static T sub(T a, T b) { return out(_mm_sub_sd(in(a), in(b))); }
    static T mul(T a, T b) { return out(_mm_mul_sd(in(a), in(b))); }
    static T div(T a, T b) { return out(_mm_div_sd(in(a), in(b))); }
    // The first operand only fills the upper lane, which out discards; the root is taken of the
    // second.
    static T sqrt(T a) { return out(_mm_sqrt_sd(in(a), in(a))); }
    static T fma(T a, T b, T c) { return out(_mm_fmadd_sd(in(a), in(b), in(c))); }
    static int cmp(T a, T b) { return host_cmp(_mm_cvtsd_f64(in(a)), _mm_cvtsd_f64(in(b))); }
};

template <class H> static inline bool is_zero(typename H::T a)
{
    return (a & ~H::sign_bit) == 0;
}
template <class H> static inline bool is_denormal(typename H::T a)
{
    return (a & H::exp_mask) == 0 && (a & H::frac_mask) != 0;
}
template <class H> static inline bool is_normal(typename H::T a)
{
    typename H::T e = a & H::exp_mask;
    return e != 0 && e != H::exp_mask;
}
// Zero or normal: the operands that need no denormal, infinity or NaN handling, so the host can be
// given them directly.
template <class H> static inline bool is_zon(typename H::T a)
{
    return is_zero<H>(a) || is_normal<H>(a);
}
template <class H> static inline bool is_inf(typename H::T a)
{
    return (a & ~H::sign_bit) == H::exp_mask;
}
template <class H> static inline typename H::T abs_bits(typename H::T a)
{
    return a & ~H::sign_bit;
}

// The host path never looks at whether a result was exact, so it may run only when inexact is
// already recorded. After the flags are cleared, operations go to software until one of them
// raises inexact again.
static inline bool can_use_fpu(const float_status *s)
{
    return (s->float_exception_flags & float_flag_inexact) &&
           s->float_rounding_mode == float_round_nearest_even && !s->rebias_overflow;
}

// Replaces a denormal by a zero of the same sign, so single 0x80000001 becomes 0x80000000, and
// records the flush.
template <class H> static inline void input_flush(typename H::T *a, float_status *s)
{
    if (is_denormal<H>(*a)) {
        *a &= H::sign_bit;
        float_raise(float_flag_input_denormal_flushed, s);
    }
}

template <class H>
static inline void input_flush2(typename H::T *a, typename H::T *b, float_status *s)
{
    if (s->flush_inputs_to_zero) {
        input_flush<H>(a, s);
        input_flush<H>(b, s);
    }
}

enum class Op2 { add, sub, mul, div };

// Runs one two-operand operation on the host if the status, the operands and finally the result
// all permit it, and otherwise calls soft. OP is a template constant, so the switch is settled for
// each instantiation.
template <class H, Op2 OP>
static inline typename H::T gen2(typename H::T a, typename H::T b, float_status *s,
                                 typename H::T (*soft)(typename H::T, typename H::T,
                                                       float_status *))
{
    using T = typename H::T;
    if (!can_use_fpu(s)) {
        return soft(a, b, s);
    }
    // Flushing precedes the operand test, so a flushed denormal counts as a zero and can stay on
    // the host path. A later fallback hands soft the flushed values, with the flag already raised.
    input_flush2<H>(&a, &b, s);
    // The divisor must be normal: a zero divisor goes to software, which has to deal with the
    // division by zero.
    bool pre = OP == Op2::div ? is_zon<H>(a) && is_normal<H>(b) : is_zon<H>(a) && is_zon<H>(b);
    if (!pre) {
        return soft(a, b, s);
    }
    T r;
    switch (OP) {
    case Op2::add:
        r = H::add(a, b);
        break;
    case Op2::sub:
        r = H::sub(a, b);
        break;
    case Op2::mul:
        r = H::mul(a, b);
        break;
    default:
        r = H::div(a, b);
        break;
    }
    // Both operands are finite and the divisor isn't zero, so an infinity can only come from
    // overflow. Inexact is already set and needs no raising.
    if (is_inf<H>(r)) {
        float_raise(float_flag_overflow, s);
        return r;
    }
    // The comparison is strict because a result equal to the smallest normal may have been rounded
    // up to it, and software must then decide about underflow.
    if (abs_bits<H>(r) > H::min_normal) {
        return r;
    }
    // A zero result is accepted only where the operands show it is exact, as in 0 + 0 or 0 / 5.
    // Others, such as 5 - 5 or 0 * 5, are recomputed in software, since a zero could also come
    // from underflow.
    bool exact_zero_ok = OP == Op2::div ? is_zero<H>(a) : is_zero<H>(a) && is_zero<H>(b);
    return exact_zero_ok ? r : soft(a, b, s);
}

template <class H>
static inline typename H::T gen_muladd(
    typename H::T a, typename H::T b, typename H::T c, int flags, float_status *s,
    typename H::T (*soft)(typename H::T, typename H::T, typename H::T, int, int, float_status *))
{
    using T = typename H::T;
    // Suppressing the addition of a zero product has no host equivalent here, so that flag always
    // selects software. The 0 passed to soft is the scale.
    if (!can_use_fpu(s) || (flags & float_muladd_suppress_add_product_zero)) {
        return soft(a, b, c, 0, flags, s);
    }
    if (s->flush_inputs_to_zero) {
        input_flush<H>(&a, s);
        input_flush<H>(&b, s);
        input_flush<H>(&c, s);
    }
    if (!is_zon<H>(a) || !is_zon<H>(b) || !is_zon<H>(c)) {
        return soft(a, b, c, 0, flags, s);
    }
    // Negations are sign-bit flips made on copies. The operands a, b and c stay as they were, so a
    // fallback can pass them on with flags and each negation is still applied once.
    T cc = (flags & float_muladd_negate_c) ? c ^ H::sign_bit : c;
    T neg_res = (flags & float_muladd_negate_result) ? H::sign_bit : 0;
    // With a zero factor the product is an exact signed zero, and adding it to a zero or normal cc
    // is exact too. The addition also settles the sign when both are zero: +0 plus -0 gives +0.
    if (is_zero<H>(a) || is_zero<H>(b)) {
        T zero =
            ((a ^ b) & H::sign_bit) ^ ((flags & float_muladd_negate_product) ? H::sign_bit : 0);
        return H::add(cc, zero) ^ neg_res;
    }
    // Flipping the sign of one factor negates the whole product before the single rounding.
    T aa = (flags & float_muladd_negate_product) ? a ^ H::sign_bit : a;
    T r = H::fma(aa, b, cc);
    if (is_inf<H>(r)) {
        float_raise(float_flag_overflow, s);
        return r ^ neg_res;
    }
    // Small results, including an exact zero left by cancellation, are recomputed in software,
    // which can tell underflow from an exact value.
    if (abs_bits<H>(r) <= H::fma_threshold) {
        return soft(a, b, c, 0, flags, s);
    }
    return r ^ neg_res;
}

template <class H>
static inline typename H::T gen_sqrt(typename H::T a, float_status *s,
                                     typename H::T (*soft)(typename H::T, float_status *))
{
    if (!can_use_fpu(s)) {
        return soft(a, s);
    }
    if (s->flush_inputs_to_zero) {
        input_flush<H>(&a, s);
    }
    // Any set sign goes to software, including that of -0, along with denormals, infinities and
    // NaNs.
    if (!is_zon<H>(a) || (a & H::sign_bit)) {
        return soft(a, s);
    }
    // The result needs no range check, because a root roughly halves the exponent: the smallest
    // normal single, 2^-126, gives 2^-63.
    return H::sqrt(a);
}

template <class H>
static inline FloatRelation
hs_compare(typename H::T a, typename H::T b, float_status *s, bool is_quiet,
           FloatRelation (*soft)(typename H::T, typename H::T, float_status *, bool))
{
    // No can_use_fpu test is made, since a comparison neither rounds nor raises inexact. Denormals
    // go to software because they may have to be flushed or flagged.
    if (is_denormal<H>(a) || is_denormal<H>(b)) {
        return soft(a, b, s, is_quiet);
    }
    int r = H::cmp(a, b);
    // Software repeats an unordered comparison, as the flags depend on the kind of NaN and on
    // is_quiet.
    if (r == float_relation_unordered) {
        return soft(a, b, s, is_quiet);
    }
    return (FloatRelation)r;
}

} // namespace

// NAME is pasted into the public name and the software name and also picks the Op2 member, so all
// three must be spelled alike.
#define FAST2(T, H, SOFT, NAME)                                                                    \
    T T##_##NAME(T a, T b, float_status *s)                                                        \
    {                                                                                              \
        return gen2<H, Op2::NAME>(a, b, s, SOFT##_##NAME);                                         \
    }
FAST2(float32, F32, soft_f32, add)
FAST2(float32, F32, soft_f32, sub)
FAST2(float32, F32, soft_f32, mul)
FAST2(float32, F32, soft_f32, div)
FAST2(float64, F64, soft_f64, add)
FAST2(float64, F64, soft_f64, sub)
FAST2(float64, F64, soft_f64, mul)
FAST2(float64, F64, soft_f64, div)

float32 float32_muladd(float32 a, float32 b, float32 c, int flags, float_status *s)
{
    return gen_muladd<F32>(a, b, c, flags, s, float32_muladd_scalbn);
}
float64 float64_muladd(float64 a, float64 b, float64 c, int flags, float_status *s)
{
    return gen_muladd<F64>(a, b, c, flags, s, float64_muladd_scalbn);
}
float32 float32_sqrt(float32 a, float_status *s)
{
    return gen_sqrt<F32>(a, s, soft_f32_sqrt);
}
float64 float64_sqrt(float64 a, float_status *s)
{
    return gen_sqrt<F64>(a, s, soft_f64_sqrt);
}

FloatRelation float32_do_compare(float32 a, float32 b, float_status *s, bool is_quiet)
{
    return soft_f32_do_compare(a, b, s, is_quiet);
}
FloatRelation float64_do_compare(float64 a, float64 b, float_status *s, bool is_quiet)
{
    return soft_f64_do_compare(a, b, s, is_quiet);
}
FloatRelation float32_compare(float32 a, float32 b, float_status *s)
{
    return hs_compare<F32>(a, b, s, false, soft_f32_do_compare);
}
FloatRelation float32_compare_quiet(float32 a, float32 b, float_status *s)
{
    return hs_compare<F32>(a, b, s, true, soft_f32_do_compare);
}
FloatRelation float64_compare(float64 a, float64 b, float_status *s)
{
    return hs_compare<F64>(a, b, s, false, soft_f64_do_compare);
}
FloatRelation float64_compare_quiet(float64 a, float64 b, float_status *s)
{
    return hs_compare<F64>(a, b, s, true, soft_f64_do_compare);
}

float64 float32_to_float64(float32 a, float_status *s)
{
    // Widening a normal single is exact, so this needs no gate on rounding mode or flags.
    if (is_normal<F32>(a)) {
        return F64::out(_mm_cvtss_sd(_mm_setzero_pd(), F32::in(a)));
    }
    if (is_zero<F32>(a)) {
        // The cast binds before the shift, so the sign moves from bit 31 to bit 63 in a 64-bit
        // value; a 32-bit shift by 32 would be undefined.
        return (float64)(a & F32::sign_bit) << 32;
    }
    return soft_float32_to_float64(a, s);
}

bool hard_int_to_float_ok(int scale, const float_status *s)
{
    return scale == 0 && can_use_fpu(s);
}

// Callers have to pass hard_int_to_float_ok first. The magnitude is at most 2^63, so no overflow
// check is needed.
float32 hard_int64_to_float32(int64_t a)
{
    return F32::out(_mm_cvtsi64_ss(_mm_setzero_ps(), a));
}
float64 hard_int64_to_float64(int64_t a)
{
    return F64::out(_mm_cvtsi64_sd(_mm_setzero_pd(), a));
}

// Halving keeps the lost bit as a sticky bit, so the conversion still
// rounds once and correctly; doubling is exact.
float32 hard_uint64_to_float32(uint64_t a)
{
    if ((int64_t)a >= 0) {
        return hard_int64_to_float32((int64_t)a);
    }
    // For 2^63 + 2^39 + 1, just above a tie, the halved value is 2^62 + 2^38 + 1 with the sticky
    // bit. It rounds up to 2^62 + 2^39 and doubles to 2^63 + 2^40; without the sticky bit it would
    // tie and fall to 2^63.
    float32 h = hard_int64_to_float32((int64_t)((a >> 1) | (a & 1)));
    return F32::add(h, h);
}
float64 hard_uint64_to_float64(uint64_t a)
{
    if ((int64_t)a >= 0) {
        return hard_int64_to_float64((int64_t)a);
    }
    float64 h = hard_int64_to_float64((int64_t)((a >> 1) | (a & 1)));
    return F64::add(h, h);
}
