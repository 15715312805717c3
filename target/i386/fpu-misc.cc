// x87 FSIN, FCOS, FSINCOS and FPTAN (the host C library's double-precision
// functions, so their last bits are the library's), FSCALE, FXTRACT, the
// partial remainders FPREM and FPREM1, and FRNDINT.
#include "util/osdep.h"
#include "target/i386/fpu-misc.h"

#include <cmath>
#include <cstring>

namespace
{

// Operands are read from the x87 stack through fx_st, and results go back to ST0. The
// trigonometric helpers share fx_trig, which works in double and puts the old softfloat flags
// back, while the others run between save_exception_flags and merge_exception_flags so that what
// they raise is merged. Instructions with two results write the first to ST0, push, and then write
// the second to the new ST0, so that order must be kept.
constexpr floatx80 fx_one = {0x8000000000000000ULL, 0x3FFF};

// The exponent of A with a denormal's counted from its leading zeros.
int fx_exponent(floatx80 a)
{
    int e = a.high & 0x7FFF;
    // Zero keeps exponent 0 and must not reach the count, which is undefined for 0. A denormal
    // with a.low = 1 has 63 leading zeros and gives 1 - 63 = -62.
    if (e == 0 && a.low) {
        e = 1 - __builtin_clzll(a.low);
    }
    return e;
}

// The trigonometric helpers: no flags are recorded, an argument beyond
// 2^63 only sets C2.
template <typename F> void fx_trig(CPUX86State *env, F compute)
{
    // Narrowing ST0 to double can raise flags such as inexact, so both exits restore this copy.
    int old = get_float_exception_flags(&env->fp_status);
    float64 bits = floatx80_to_float64(fx_st(env, 0), &env->fp_status);
    double d;
    memcpy(&d, &bits, sizeof(d));
    // Exactly 2^63 in magnitude is still accepted, and a NaN fails both comparisons and goes on to
    // compute. On the early return ST0 is unchanged and compute never runs, so FSINCOS and FPTAN
    // do not push.
    if (d > 9223372036854775808.0 || d < -9223372036854775808.0) {
        env->fpus |= FPUS_C2;
        set_float_exception_flags(old, &env->fp_status);
        return;
    }
    compute(d);
    env->fpus &= ~FPUS_C2;
    set_float_exception_flags(old, &env->fp_status);
}

floatx80 double_to_floatx80(CPUX86State *env, double d)
{
    float64 bits;
    memcpy(&bits, &d, sizeof(d));
    return float64_to_floatx80(bits, &env->fp_status);
}

// With mod true the quotient is truncated (FPREM), with mod false it is rounded to nearest
// (FPREM1).
void fprem_common(CPUX86State *env, bool mod)
{
    int old = save_exception_flags(env);
    floatx80 a = fx_st(env, 0), b = fx_st(env, 1);
    // Cleared up front, so a path that sets no bits reports a complete reduction with zero
    // quotient bits.
    env->fpus &= ~(FPUS_C0 | FPUS_C1 | FPUS_C2 | FPUS_C3);
    // Softfloat decides the result and flags for special operands; q is discarded here.
    if (fx_is_zero(a) || fx_is_zero(b) || (a.high & 0x7FFF) == 0x7FFF ||
        (b.high & 0x7FFF) == 0x7FFF || fx_invalid_encoding(a) || fx_invalid_encoding(b)) {
        uint64_t q = 0;
        fx_st(env, 0) = floatx80_modrem(a, b, mod, &q, &env->fp_status);
        merge_exception_flags(env, old);
        return;
    }
    int d = fx_exponent(a) - fx_exponent(b);
    if (d < 64) {
        // The softfloat remainder reports the truncated quotient only; the
        // round-to-nearest one is that plus 1 where rounding chose the
        // other remainder.
        uint64_t q = 0;
        floatx80 r = floatx80_modrem(a, b, true, &q, &env->fp_status);
        if (!mod) {
            uint64_t unused;
            floatx80 nearest = floatx80_modrem(a, b, false, &unused, &env->fp_status);
            // For 5 and 3 the truncated pair is q = 1, r = 2, while the nearest remainder is -1.
            // They differ, so q becomes 2 and C3 alone is set below.
            q += nearest.low != r.low || nearest.high != r.high;
            r = nearest;
        }
        fx_st(env, 0) = r;
        env->fpus |= ((q & 4) ? FPUS_C0 : 0) | ((q & 2) ? FPUS_C3 : 0) | ((q & 1) ? FPUS_C1 : 0);
    } else {
        // A partial remainder: the exponent drops by 32 to 63 per step, so
        // a guest's loop ends with the right low quotient bits.
        int n = 32 + (d % 32);
        floatx80 t = floatx80_scalbn(b, d - n, &env->fp_status);
        fx_st(env, 0) = floatx80_mod(a, t, &env->fp_status);
        env->fpus |= FPUS_C2;
    }
    merge_exception_flags(env, old);
}

} // namespace

void target_i386_helper_fsin(CPUX86State *env)
{
    fx_trig(env, [&](double d) { fx_st(env, 0) = double_to_floatx80(env, sin(d)); });
}

void target_i386_helper_fcos(CPUX86State *env)
{
    fx_trig(env, [&](double d) { fx_st(env, 0) = double_to_floatx80(env, cos(d)); });
}

void target_i386_helper_fsincos(CPUX86State *env)
{
    fx_trig(env, [&](double d) {
        floatx80 s = double_to_floatx80(env, sin(d));
        floatx80 c = double_to_floatx80(env, cos(d));
        // The sine must be stored before the push, because afterwards index 0 names the new top,
        // which takes the cosine.
        fx_st(env, 0) = s;
        target_i386_helper_fpush(env);
        fx_st(env, 0) = c;
    });
}

void target_i386_helper_fptan(CPUX86State *env)
{
    fx_trig(env, [&](double d) {
        fx_st(env, 0) = double_to_floatx80(env, tan(d));
        target_i386_helper_fpush(env);
        fx_st(env, 0) = fx_one;
    });
}

void target_i386_helper_fscale(CPUX86State *env)
{
    int old = save_exception_flags(env);
    float_status *s = &env->fp_status;
    floatx80 a = fx_st(env, 0), b = fx_st(env, 1);
    if (fx_invalid_encoding(a) || fx_invalid_encoding(b)) {
        float_raise(float_flag_invalid, s);
        fx_st(env, 0) = floatx80_default_nan(s);
    } else if (fx_is_nan(b)) {
        if (floatx80_is_signaling_nan(a, s)) {
            float_raise(float_flag_invalid, s);
        }
        fx_st(env, 0) = b;
        if (floatx80_is_signaling_nan(b, s)) {
            float_raise(float_flag_invalid, s);
            fx_st(env, 0) = floatx80_silence_nan(b, s);
        }
    } else if (fx_is_inf(b) && !fx_is_nan(a)) {
        // Infinity scaled by minus infinity and zero scaled by plus infinity have no defined
        // value. Otherwise the result is a zero or an infinity with ST0's sign: -3 scaled by minus
        // infinity gives -0.
        bool a_special = fx_sign(b) ? fx_is_inf(a) : fx_is_zero(a);
        if (a_special) {
            float_raise(float_flag_invalid, s);
            fx_st(env, 0) = floatx80_default_nan(s);
        } else if (fx_sign(b)) {
            fx_st(env, 0) = make_floatx80(a.high & 0x8000, 0);
        } else {
            fx_st(env, 0) = floatx80_default_inf(fx_sign(a), s);
        }
    } else {
        // The scale is truncated, so 2.7 scales by 2. The conversion's own inexact or out-of-range
        // flag is not part of the result and is dropped.
        int flags = get_float_exception_flags(s);
        int n = floatx80_to_int32_round_to_zero(b, s);
        set_float_exception_flags(flags, s);
        // Scaling must not round the significand to the guest's precision control, so extended
        // precision is forced for this one call and then put back.
        FloatX80RoundPrec prec = s->floatx80_rounding_precision;
        set_floatx80_rounding_precision(floatx80_precision_x, s);
        fx_st(env, 0) = floatx80_scalbn(a, n, s);
        set_floatx80_rounding_precision(prec, s);
    }
    merge_exception_flags(env, old);
}

void target_i386_helper_fxtract(CPUX86State *env)
{
    int old = save_exception_flags(env);
    float_status *s = &env->fp_status;
    floatx80 a = fx_st(env, 0);
    floatx80 exp, sig;
    if (fx_is_zero(a)) {
        // -1 / +0: minus infinity with divide-by-zero.
        exp = floatx80_div(make_floatx80(0xBFFF, 0x8000000000000000ULL), make_floatx80(0, 0), s);
        sig = a;
    } else if (fx_invalid_encoding(a)) {
        float_raise(float_flag_invalid, s);
        exp = sig = floatx80_default_nan(s);
    } else if (fx_is_nan(a)) {
        if (floatx80_is_signaling_nan(a, s)) {
            float_raise(float_flag_invalid, s);
            a = floatx80_silence_nan(a, s);
        }
        exp = sig = a;
    } else if (fx_is_inf(a)) {
        exp = make_floatx80(0x7FFF, 0x8000000000000000ULL);
        sig = a;
    } else {
        // For -12, which is -1.5 * 2^3, e is 3 and the significand result is -1.5.
        int e = (a.high & 0x7FFF) - 16383;
        uint64_t m = a.low;
        // Zero was handled above, so m is non-zero here. The smallest denormal, m = 1, shifts by
        // 63 and gives e = 1 - 16383 - 63 = -16445.
        if ((a.high & 0x7FFF) == 0) {
            int shift = __builtin_clzll(m);
            m <<= shift;
            e = 1 - 16383 - shift;
            float_raise(float_flag_input_denormal_used, s);
        }
        exp = int32_to_floatx80(e, s);
        sig = make_floatx80(uint16_t((a.high & 0x8000) | 0x3FFF), m);
    }
    // The exponent replaces the operand and the significand ends up on top of it.
    fx_st(env, 0) = exp;
    target_i386_helper_fpush(env);
    fx_st(env, 0) = sig;
    merge_exception_flags(env, old);
}

void target_i386_helper_fprem(CPUX86State *env)
{
    fprem_common(env, true);
}

void target_i386_helper_fprem1(CPUX86State *env)
{
    fprem_common(env, false);
}

void target_i386_helper_frndint(CPUX86State *env)
{
    int old = save_exception_flags(env);
    // Rounds in the mode that fp_status currently holds.
    fx_st(env, 0) = floatx80_round_to_int(fx_st(env, 0), &env->fp_status);
    merge_exception_flags(env, old);
}
