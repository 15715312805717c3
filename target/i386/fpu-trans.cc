// x87 F2XM1, FYL2X, FYL2XP1 and FPATAN: the special operands as the x87
// defines them, every other result computed in 113-bit quadruple precision
// and rounded once to the 64-bit significand in the guest's rounding mode
// (extended precision whatever the precision control), always inexact.
// FYL2X of an exact power of two is the exact product.
#include "util/osdep.h"
#include "target/i386/fpu-helper.h"
#include "target/i386/tcg/helper-proto.h"

#include <cstring>
#include <quadmath.h>

namespace
{

__float128 to_quad(floatx80 a)
{
    int e = a.high & 0x7FFF;
    __float128 m = __float128(a.low);
    __float128 v = ldexpq(m, (e ? e : 1) - 16383 - 63);
    return fx_sign(a) ? -v : v;
}

// Q rounded to extended precision in the guest's rounding mode; the
// rounding's overflow and underflow are recorded, inexact always.
floatx80 from_quad(CPUX86State *env, __float128 q)
{
    float_status s = env->fp_status;
    set_floatx80_rounding_precision(floatx80_precision_x, &s);
    set_float_exception_flags(0, &s);
    uint64_t w[2];
    static_assert(sizeof(w) == sizeof(q));
    memcpy(w, &q, sizeof(q));
    float128 bits = make_float128(w[1], w[0]);
    floatx80 r = float128_to_floatx80(bits, &s);
    float_raise(get_float_exception_flags(&s) | float_flag_inexact, &env->fp_status);
    return r;
}

floatx80 default_nan(CPUX86State *env)
{
    float_raise(float_flag_invalid, &env->fp_status);
    return floatx80_default_nan(&env->fp_status);
}

// The NaN and invalid-encoding steps shared by FYL2X, FYL2XP1 and FPATAN:
// true when they decided ST1.
bool two_operand_specials(CPUX86State *env, floatx80 st0, floatx80 *st1)
{
    float_status *s = &env->fp_status;
    if (floatx80_is_signaling_nan(st0, s)) {
        float_raise(float_flag_invalid, s);
        *st1 = floatx80_silence_nan(st0, s);
    } else if (floatx80_is_signaling_nan(*st1, s)) {
        float_raise(float_flag_invalid, s);
        *st1 = floatx80_silence_nan(*st1, s);
    } else if (fx_invalid_encoding(st0) || fx_invalid_encoding(*st1)) {
        *st1 = default_nan(env);
    } else if (fx_is_nan(st0)) {
        *st1 = st0;
    } else if (!fx_is_nan(*st1)) {
        return false;
    }
    return true;
}

void finish_pop(CPUX86State *env, floatx80 st1, int old)
{
    fx_st(env, 1) = st1;
    target_i386_helper_fpop(env);
    merge_exception_flags(env, old);
}

floatx80 fyl2x(CPUX86State *env, floatx80 x, floatx80 y)
{
    float_status *s = &env->fp_status;
    if (fx_sign(x) && !fx_is_zero(x)) {
        return default_nan(env);
    }
    if (fx_is_inf(y)) {
        FloatRelation r = floatx80_compare(x, make_floatx80(0x3FFF, 0x8000000000000000ULL), s);
        if (r == float_relation_equal) {
            return default_nan(env);
        }
        return r == float_relation_less ? make_floatx80(y.high ^ 0x8000, y.low) : y;
    }
    if (fx_is_inf(x)) {
        return fx_is_zero(y) ? default_nan(env) : floatx80_default_inf(fx_sign(y), s);
    }
    if (fx_is_zero(x)) {
        if (fx_is_zero(y)) {
            return default_nan(env);
        }
        float_raise(float_flag_divbyzero, s);
        return floatx80_default_inf(!fx_sign(y), s);
    }
    if (fx_is_zero(y)) {
        bool below_one = (x.high & 0x7FFF) < 0x3FFF;
        return below_one ? make_floatx80(y.high ^ 0x8000, y.low) : y;
    }
    // An exact power of two: the exact product k * y.
    int e = x.high & 0x7FFF;
    if (e && x.low == 0x8000000000000000ULL) {
        return floatx80_mul(int32_to_floatx80(e - 16383, s), y, s);
    }
    return from_quad(env, log2q(to_quad(x)) * to_quad(y));
}

} // namespace

void target_i386_helper_f2xm1(CPUX86State *env)
{
    int old = save_exception_flags(env);
    float_status *s = &env->fp_status;
    floatx80 x = fx_st(env, 0);
    int e = x.high & 0x7FFF;
    if (fx_invalid_encoding(x)) {
        fx_st(env, 0) = default_nan(env);
    } else if (fx_is_nan(x)) {
        if (floatx80_is_signaling_nan(x, s)) {
            float_raise(float_flag_invalid, s);
            fx_st(env, 0) = floatx80_silence_nan(x, s);
        }
    } else if (e > 0x3FFF || (e == 0x3FFF && x.low != 0x8000000000000000ULL)) {
        fx_st(env, 0) = default_nan(env);
    } else if (e == 0x3FFF) {
        // +1 stays, -1 gives exactly -0.5.
        if (fx_sign(x)) {
            fx_st(env, 0) = make_floatx80(0xBFFE, 0x8000000000000000ULL);
        }
    } else if (!fx_is_zero(x)) {
        fx_st(env, 0) = from_quad(env, expm1q(to_quad(x) * M_LN2q));
    }
    merge_exception_flags(env, old);
}

void target_i386_helper_fyl2x(CPUX86State *env)
{
    int old = save_exception_flags(env);
    floatx80 x = fx_st(env, 0), y = fx_st(env, 1);
    if (!two_operand_specials(env, x, &y)) {
        y = fyl2x(env, x, y);
    }
    finish_pop(env, y, old);
}

void target_i386_helper_fyl2xp1(CPUX86State *env)
{
    int old = save_exception_flags(env);
    float_status *s = &env->fp_status;
    floatx80 x = fx_st(env, 0), y = fx_st(env, 1);
    if (!two_operand_specials(env, x, &y)) {
        int e = x.high & 0x7FFF;
        uint64_t limit = fx_sign(x) ? 0x95F619980C4336F7ULL : 0xD413CCCFE7799211ULL;
        if (e > 0x3FFD || (e == 0x3FFD && x.low > limit)) {
            y = default_nan(env);
        } else if (fx_is_zero(x) || fx_is_zero(y) || (y.high & 0x7FFF) == 0x7FFF) {
            y = floatx80_mul(x, y, s);
        } else {
            y = from_quad(env, log1pq(to_quad(x)) / M_LN2q * to_quad(y));
        }
    }
    finish_pop(env, y, old);
}

void target_i386_helper_fpatan(CPUX86State *env)
{
    int old = save_exception_flags(env);
    floatx80 x = fx_st(env, 0), y = fx_st(env, 1);
    if (!two_operand_specials(env, x, &y)) {
        // A zero ST1 over a positive ST0 stays as it is; everything else,
        // infinities included, is the quadrant-correct arctangent.
        if (!(fx_is_zero(y) && !fx_sign(x))) {
            y = from_quad(env, atan2q(to_quad(y), to_quad(x)));
        }
    }
    finish_pop(env, y, old);
}
