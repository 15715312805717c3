// x87 F2XM1, FYL2X, FYL2XP1 and FPATAN to nearly the full 64-bit precision:
// a table-driven argument reduction, a short polynomial in extended
// arithmetic at round-to-nearest, the leading terms carried exactly in
// 128-bit fixed point, and one final rounding in the guest's rounding mode
// at extended precision whatever the precision control.  Every such result
// is inexact.  The special operands follow the x87.
#include "util/osdep.h"
#include "fpu/wide-int.h"
#include "target/i386/fpu-helper.h"
#include "target/i386/fpu-trans.h"
#include "target/i386/fpu-f2xm1-table.h"
#include "target/i386/tcg/helper-proto.h"

#include <utility>

const FpatanRow fpatan_table[9] = {
    {{0, 0}, {0, 0}},
    {{0xFEADD4D5617B6E33ULL, 0x3FFB}, {0xDDA19D8305DDC420ULL, 0xBFB9}},
    {{0xFADBAFC96406EB15ULL, 0x3FFC}, {0xDB8F3DEBEF442FCCULL, 0x3FBB}},
    {{0xB7B0CA0F26F78474ULL, 0x3FFD}, {0xEAB9BDBA460376FAULL, 0xBFBC}},
    {{0xED63382B0DDA7B45ULL, 0x3FFD}, {0xDFC88BD978751A06ULL, 0x3FBC}},
    {{0x8F005D5EF7F59F9BULL, 0x3FFE}, {0xB906BC2CCB886E90ULL, 0x3FBD}},
    {{0xA4BC7D1934F70924ULL, 0x3FFE}, {0xCD43F9522BED64F8ULL, 0x3FBB}},
    {{0xB8053E2BC2319E74ULL, 0x3FFE}, {0xD3496AB7BD6EEF0CULL, 0xBFBC}},
    {{0xC90FDAA22168C235ULL, 0x3FFE}, {0xECE675D1FC8F8CBCULL, 0xBFBC}},
};

void shift128RightJamming(uint64_t a0, uint64_t a1, int count, uint64_t *z0, uint64_t *z1)
{
    u128 r = shr_jam(wmake(a0, a1), count);
    *z0 = whi(r);
    *z1 = wlo(r);
}

uint64_t estimateDiv128To64(uint64_t a0, uint64_t a1, uint64_t b)
{
    if (b <= a0) {
        return ~0ULL;
    }
    uint64_t b0 = b >> 32;
    uint64_t z = (b0 << 32 <= a0) ? 0xFFFFFFFF00000000ULL : (a0 / b0) << 32;
    // The first partial quotient is at most two units too large, so the
    // remainder stays well inside a signed 128-bit word.
    __int128 rem = __int128(wmake(a0, a1) - u128(b) * z);
    while (rem < 0) {
        z -= 0x100000000ULL;
        rem += __int128(u128(b) << 32);
    }
    uint64_t r = uint64_t(u128(rem) >> 32);
    z |= (b0 << 32 <= r) ? 0xFFFFFFFFULL : r / b0;
    return z;
}

namespace
{

// A value sig * 2^(exp - 16383 - 127): a 128-bit significand whose bit 127
// is the integer bit when normalised, with the extended bias.
struct Wide {
    bool sign = false;
    int32_t exp = 0;
    u128 sig = 0;
};

Wide normalised(Wide w)
{
    if (w.sig) {
        int sh = clz_u128(w.sig);
        w.sig <<= sh;
        w.exp -= sh;
    }
    return w;
}

// A finite extended value with denormals normalised (exponent 1 - shift).
Wide wide(floatx80 a)
{
    Wide w;
    w.sign = fx_sign(a);
    int32_t e = a.high & 0x7FFF;
    w.exp = e ? e : 1;
    w.sig = wmake(a.low, 0);
    return normalised(w);
}

constexpr Wide wide(uint16_t se, uint64_t hi, uint64_t lo)
{
    return Wide{bool(se >> 15), se & 0x7FFF, (u128(hi) << 64) | lo};
}

// A + B, B aligned to A's exponent (or A to B's) by a jamming shift.
Wide add(Wide a, Wide b)
{
    if (!a.sig) {
        return b;
    }
    if (!b.sig) {
        return a;
    }
    if (a.exp < b.exp || (a.exp == b.exp && a.sig < b.sig)) {
        std::swap(a, b);
    }
    b.sig = shr_jam(b.sig, a.exp - b.exp);
    Wide r = a;
    if (a.sign == b.sign) {
        bool carry;
        r.sig = wadd(a.sig, b.sig, &carry);
        if (carry) {
            r.sig = shr_jam(r.sig, 1) | (u128(1) << 127);
            r.exp++;
        }
        return r;
    }
    r.sig = a.sig - b.sig;
    return normalised(r);
}

Wide neg(Wide a)
{
    a.sign = !a.sign;
    return a;
}

// A * B: the top 128 bits of the 256-bit product.
Wide mul(Wide a, Wide b)
{
    U256 p = wmul(a.sig, b.sig);
    Wide r{a.sign != b.sign, a.exp + b.exp - 0x3FFE, wtrunc_jam(p)};
    return normalised(r);
}

// A / B to 128 bits for normalised A and B: the high word estimated and
// corrected downward while the 192-bit remainder is negative, the low word
// one estimate more.
Wide div(Wide a, Wide b)
{
    Wide r{a.sign != b.sign, a.exp - b.exp + 0x3FFE, 0};
    uint64_t b0 = whi(b.sig);
    if (b0 <= whi(a.sig)) {
        a.sig = shr_jam(a.sig, 1);
        r.exp++;
    }
    uint64_t q0 = estimateDiv128To64(whi(a.sig), wlo(a.sig), b0);
    // remainder = a * 2^64 - b * q0, in 256 bits.
    U256 num = wmake(a.sig >> 64, a.sig << 64);
    u128 lo_part = u128(wlo(b.sig)) * q0, hi_part = u128(b0) * q0;
    bool carry;
    u128 prod_lo = wadd(lo_part, hi_part << 64, &carry);
    U256 prod = wmake((hi_part >> 64) + carry, prod_lo);
    U256 rem = wsub(num, prod);
    while (rem.hi >> 127) {
        q0--;
        rem = wadd(rem, wmake(0, b.sig), &carry);
    }
    uint64_t q1 = estimateDiv128To64(whi(rem.lo), wlo(rem.lo), b0);
    r.sig = wmake(q0, q1);
    return normalised(r);
}

// W rounded to nearest as an extended value (for the polynomial parts).
floatx80 to_x80(Wide w, float_status *s)
{
    if (!w.sig) {
        return make_floatx80(uint16_t(w.sign << 15), 0);
    }
    return normalizeRoundAndPackFloatx80(floatx80_precision_x, w.sign, w.exp, whi(w.sig),
                                         wlo(w.sig), s);
}

// The final rounding: inexact by construction, extended precision, the
// rounding mode of fp_status.
floatx80 round_result(CPUX86State *env, Wide w)
{
    return normalizeRoundAndPackFloatx80(floatx80_precision_x, w.sign, w.exp, whi(w.sig),
                                         wlo(w.sig) | 1, &env->fp_status);
}

floatx80 fx80(uint16_t se, uint64_t sig)
{
    return make_floatx80(se, sig);
}

// Horner's rule from the highest coefficient down: ((c[n] x + c[n-1]) x
// + ...) x + c[0].
floatx80 horner(const floatx80 *c, int n, floatx80 x, float_status *s)
{
    floatx80 acc = c[n];
    for (int i = n - 1; i >= 0; i--) {
        acc = floatx80_add(floatx80_mul(acc, x, s), c[i], s);
    }
    return acc;
}

// Round to nearest at extended precision while the polynomial parts run;
// the guest's mode and precision come back with restore().
struct PolyMode {
    CPUX86State *env;
    FloatRoundMode mode;
    FloatX80RoundPrec prec;
    explicit PolyMode(CPUX86State *e)
        : env(e), mode(FloatRoundMode(get_float_rounding_mode(&e->fp_status))),
          prec(e->fp_status.floatx80_rounding_precision)
    {
        set_float_rounding_mode(float_round_nearest_even, &env->fp_status);
        set_floatx80_rounding_precision(floatx80_precision_x, &env->fp_status);
    }
    void restore_mode() { set_float_rounding_mode(mode, &env->fp_status); }
    void restore_precision() { set_floatx80_rounding_precision(prec, &env->fp_status); }
};

// ln 2, log2 e, pi and the multiples of pi the results need.
constexpr Wide kLn2 = wide(0x3FFE, 0xB17217F7D1CF79ABULL, 0xC9E3B39803F2F6AFULL);
constexpr Wide kLog2e = wide(0x3FFF, 0xB8AA3B295C17F0BBULL, 0xBE87FED0691D3E89ULL);
constexpr Wide kPi = wide(0x4000, 0xC90FDAA22168C234ULL, 0xC4C6628B80DC1CD1ULL);
constexpr Wide kPi2 = wide(0x3FFF, 0xC90FDAA22168C234ULL, 0xC4C6628B80DC1CD1ULL);
constexpr Wide kPi4 = wide(0x3FFE, 0xC90FDAA22168C234ULL, 0xC4C6628B80DC1CD1ULL);
constexpr Wide k3Pi4 = wide(0x4000, 0x96CBE3F9990E91A7ULL, 0x9394C9E8A0A5159DULL);
constexpr Wide kOne = wide(0x3FFF, 0x8000000000000000ULL, 0);
constexpr uint64_t kSqrt2Sig = 0xB504F333F9DE6484ULL;

// (2^y - 1) / y; c0 is split into high and low.
const floatx80 kF2xm1Coeff[] = {
    fx80(0xBFBC, 0xD87EDABF495B3762ULL), // c0 low part
    fx80(0x3FFC, 0xF5FDEFFC162C7543ULL), fx80(0x3FFA, 0xE35846B82505FCC7ULL),
    fx80(0x3FF8, 0x9D955B7DD273B899ULL), fx80(0x3FF5, 0xAEC3FF3C4EF4AC0CULL),
    fx80(0x3FF2, 0xA184897C3A7F0DE9ULL), fx80(0x3FEE, 0xFFE634D0EC30D504ULL),
    fx80(0x3FEB, 0xB160111D2DB515E4ULL),
};
constexpr Wide kF2xm1C0 = wide(0x3FFE, 0xB17217F7D1CF79ACULL, 0);

// log2((1 + t) / (1 - t)) / t in t^2.
const floatx80 kFyl2xCoeff[] = {
    fx80(0xBFBF, 0x834972FE2D7BAB1BULL), // c0 low part
    fx80(0x3FFE, 0xF6384EE1D01FEBB8ULL), fx80(0x3FFE, 0x93BB62877CDFA2E3ULL),
    fx80(0x3FFD, 0xD30BB153D808F269ULL), fx80(0x3FFD, 0xA42589EAF451499EULL),
    fx80(0x3FFD, 0x864D42C0F8F17517ULL), fx80(0x3FFC, 0xE3476578ADF26272ULL),
    fx80(0x3FFC, 0xC506C5F874E6D80FULL), fx80(0x3FFC, 0xAC5CF50CC57D6372ULL),
    fx80(0x3FFC, 0xB1ED0066D971A103ULL),
};
constexpr Wide kFyl2xC0 = wide(0x4000, 0xB8AA3B295C17F0BCULL, 0);

// arctan(z) / z in z^2; c0 = 1 is added in 128 bits.
const floatx80 kFpatanCoeff[] = {
    fx80(0x0000, 0), // no low part: the sum starts at the z^2 term
    fx80(0xBFFD, 0xAAAAAAAAAAAAAA43ULL),
    fx80(0x3FFC, 0xCCCCCCCCCCBFE4F8ULL),
    fx80(0xBFFC, 0x92492491FBAB2E66ULL),
    fx80(0x3FFB, 0xE38E372881EA1E0BULL),
    fx80(0xBFFB, 0xBA2C0104BBDD0615ULL),
    fx80(0x3FFB, 0x9BAF7EBF898B42EFULL),
};

Wide from_int(int32_t k)
{
    uint32_t m = k < 0 ? 0U - uint32_t(k) : uint32_t(k);
    int shift = __builtin_clz(m) + 32;
    return Wide{k < 0, 0x403E - shift, wmake(uint64_t(m) << shift, 0)};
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

// 2^x - 1 for 2^-79 <= |x| < 1: x = t + y with t from the table, then
// 2^t - 1 + 2^t (2^y - 1).
floatx80 f2xm1_reduced(CPUX86State *env, floatx80 x)
{
    float_status *s = &env->fp_status;
    PolyMode poly(env);
    int n = 32 + floatx80_to_int32(floatx80_scalbn(x, 5, s), s);
    const F2xm1Row &row = f2xm1_table[n];
    floatx80 y = floatx80_sub(x, row.t, s);
    floatx80 r;
    if (fx_is_zero(y)) {
        set_float_exception_flags(float_flag_inexact, s);
        r = row.exp2m1;
    } else {
        floatx80 acc = horner(kF2xm1Coeff, 7, y, s);
        Wide e = mul(add(kF2xm1C0, wide(acc)), wide(y)); // 2^y - 1
        if (n != 32) {
            e = add(wide(row.exp2m1), mul(e, wide(row.exp2)));
        }
        poly.restore_mode();
        r = round_result(env, e);
    }
    poly.restore_mode();
    poly.restore_precision();
    return r;
}

// 2^x - 1 below 2^-79: x ln 2.
floatx80 f2xm1_tiny(CPUX86State *env, floatx80 x)
{
    return round_result(env, mul(wide(x), kLn2));
}

// Y * log2(X) for finite positive X other than 1 and finite non-zero Y.
floatx80 fyl2x_finite(CPUX86State *env, floatx80 x, floatx80 y)
{
    float_status *s = &env->fp_status;
    PolyMode poly(env);
    Wide wx = wide(x);
    int k = wx.exp - 0x3FFF + (whi(wx.sig) > kSqrt2Sig ? 1 : 0);
    floatx80 scaled = make_floatx80(uint16_t(wx.exp - k), whi(wx.sig));
    floatx80 m = floatx80_sub(scaled, make_floatx80(0x3FFF, 1ULL << 63), s);
    floatx80 r;
    if (fx_is_zero(m)) {
        poly.restore_mode();
        r = floatx80_mul(int32_to_floatx80(k, s), y, s);
    } else {
        Wide l;
        uint64_t sig0, sig1;
        helper_fyl2x_common(env, &l.exp, &sig0, &sig1, m);
        l.sign = fx_sign(m);
        l.sig = wmake(sig0, sig1);
        if (k) {
            l = add(from_int(k), l);
        }
        Wide p = mul(l, wide(y));
        poly.restore_mode();
        r = round_result(env, p);
    }
    poly.restore_precision();
    return r;
}

floatx80 fyl2x(CPUX86State *env, floatx80 x, floatx80 y)
{
    float_status *s = &env->fp_status;
    if (fx_sign(x) && !fx_is_zero(x)) {
        return default_nan(env);
    }
    if (fx_is_inf(y)) {
        FloatRelation r = floatx80_compare(x, make_floatx80(0x3FFF, 1ULL << 63), s);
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
    if (x.high == 0x3FFF && x.low == 1ULL << 63) {
        return make_floatx80(y.high & 0x8000, 0);
    }
    return fyl2x_finite(env, x, y);
}

floatx80 fyl2xp1(CPUX86State *env, floatx80 x, floatx80 y)
{
    float_status *s = &env->fp_status;
    int e = x.high & 0x7FFF;
    uint64_t limit = fx_sign(x) ? 0x95F619980C4336F7ULL : 0xD413CCCFE7799211ULL;
    if (e > 0x3FFD || (e == 0x3FFD && x.low > limit)) {
        return default_nan(env);
    }
    if (fx_is_zero(x) || fx_is_zero(y) || (y.high & 0x7FFF) == 0x7FFF) {
        return floatx80_mul(x, y, s);
    }
    if (e < 0x3FB0) {
        return round_result(env, mul(mul(wide(x), kLog2e), wide(y)));
    }
    PolyMode poly(env);
    Wide l;
    uint64_t sig0, sig1;
    helper_fyl2x_common(env, &l.exp, &sig0, &sig1, x);
    l.sign = fx_sign(x);
    l.sig = wmake(sig0, sig1);
    Wide p = mul(l, wide(y));
    poly.restore_mode();
    floatx80 r = round_result(env, p);
    poly.restore_precision();
    return r;
}

// arctan(X) for 0 < X <= 1 given to 128 bits: X = t + y with t = n / 8,
// arctan(X) = arctan(t) + arctan(y / (1 + t X)).
Wide atan_reduced(CPUX86State *env, Wide x)
{
    float_status *s = &env->fp_status;
    floatx80 x8 = floatx80_scalbn(to_x80(x, s), 3, s);
    int n = floatx80_to_int32(x8, s);
    Wide t = n ? Wide{false, int32_t(0x403B - (__builtin_clz(uint32_t(n)) + 32)),
                      wmake(uint64_t(n) << (__builtin_clz(uint32_t(n)) + 32), 0)}
               : Wide{};
    Wide y = add(x, neg(t));
    Wide z = n ? div(y, add(kOne, mul(t, x))) : y;
    if (!z.sig) {
        z = Wide{};
    }
    floatx80 z2 = to_x80(mul(z, z), s);
    floatx80 acc = horner(kFpatanCoeff, 6, z2, s);
    Wide a = mul(add(kOne, wide(acc)), z);
    if (n) {
        const FpatanRow &row = fpatan_table[n];
        a = add(add(wide(row.high), wide(row.low)), a);
    }
    return a;
}

floatx80 fpatan(CPUX86State *env, floatx80 x, floatx80 y)
{
    float_status *s = &env->fp_status;
    int ex = x.high & 0x7FFF, ey = y.high & 0x7FFF;
    bool x_neg = fx_sign(x);
    if (fx_is_zero(y) && !x_neg) {
        return y;
    }
    if (!x_neg && ((fx_is_inf(x) && ey != 0x7FFF) || ex - ey >= 80)) {
        float_status q = env->fp_status;
        set_floatx80_rounding_precision(floatx80_precision_x, &q);
        set_float_exception_flags(0, &q);
        floatx80 r = floatx80_div(y, x, &q);
        int raised = get_float_exception_flags(&q);
        if (!fx_is_zero(r) && !(raised & float_flag_inexact)) {
            // arctan lies just below the exact quotient in magnitude.
            int32_t re = r.high & 0x7FFF;
            set_float_exception_flags(raised, &q);
            r = normalizeRoundAndPackFloatx80(floatx80_precision_x, fx_sign(r), re ? re : 1,
                                              r.low - 1, ~0ULL, &q);
            raised = get_float_exception_flags(&q);
        }
        float_raise(raised, s);
        return r;
    }
    Wide r;
    if (fx_is_zero(y)) {
        r = kPi;
    } else if (fx_is_inf(y)) {
        r = fx_is_inf(x) ? (x_neg ? k3Pi4 : kPi4) : kPi2;
    } else if (fx_is_zero(x) || ey - ex >= 80) {
        r = kPi2;
    } else if (fx_is_inf(x) || ex - ey >= 80) {
        r = kPi;
    } else {
        PolyMode poly(env);
        Wide ax = wide(x), ay = wide(y);
        ax.sign = ay.sign = false;
        bool x_larger = ax.exp > ay.exp || (ax.exp == ay.exp && ax.sig >= ay.sig);
        Wide a = atan_reduced(env, x_larger ? div(ay, ax) : div(ax, ay));
        if (x_larger) {
            r = x_neg ? add(kPi, neg(a)) : a;
        } else {
            r = x_neg ? add(kPi2, a) : add(kPi2, neg(a));
        }
        poly.restore_mode();
        poly.restore_precision();
    }
    r.sign = fx_sign(y);
    return round_result(env, r);
}

} // namespace

void helper_fyl2x_common(CPUX86State *env, int32_t *exp, uint64_t *sig0, uint64_t *sig1,
                         floatx80 arg)
{
    float_status *s = &env->fp_status;
    Wide a = wide(arg);
    a.sign = false;
    // d = 2 + arg.
    Wide d;
    if (fx_sign(arg)) {
        d = Wide{false, 0x3FFF, u128(0) - shr_jam(a.sig, 0x3FFF - a.exp)};
    } else {
        d = Wide{false, 0x4000, shr_jam(a.sig, 0x4000 - a.exp) | (u128(1) << 127)};
    }
    Wide t = div(a, normalised(d)); // arg / (2 + arg), so 1 + arg = (1 + t) / (1 - t)
    floatx80 t2 = to_x80(mul(t, t), s);
    floatx80 acc = horner(kFyl2xCoeff, 9, t2, s);
    Wide l = mul(add(kFyl2xC0, wide(acc)), t);
    *exp = l.exp;
    *sig0 = whi(l.sig);
    *sig1 = wlo(l.sig);
}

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
    } else if (e > 0x3FFF || (e == 0x3FFF && x.low != 1ULL << 63)) {
        fx_st(env, 0) = default_nan(env);
    } else if (e == 0x3FFF) {
        // +1 stays, -1 gives exactly -0.5.
        if (fx_sign(x)) {
            fx_st(env, 0) = make_floatx80(0xBFFE, 1ULL << 63);
        }
    } else if (e < 0x3FB0) {
        if (!fx_is_zero(x)) {
            fx_st(env, 0) = f2xm1_tiny(env, x);
        }
    } else {
        fx_st(env, 0) = f2xm1_reduced(env, x);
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
    floatx80 x = fx_st(env, 0), y = fx_st(env, 1);
    if (!two_operand_specials(env, x, &y)) {
        y = fyl2xp1(env, x, y);
    }
    finish_pop(env, y, old);
}

void target_i386_helper_fpatan(CPUX86State *env)
{
    int old = save_exception_flags(env);
    floatx80 x = fx_st(env, 0), y = fx_st(env, 1);
    if (!two_operand_specials(env, x, &y)) {
        y = fpatan(env, x, y);
    }
    finish_pop(env, y, old);
}
