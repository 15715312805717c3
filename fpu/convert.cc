// Conversions: between the floating formats (with the saturation rules of
// the 8-bit formats and the alternative half format) and between the
// floating formats and signed or unsigned integers of 8 to 128 bits.
#include "fpu/softfloat-internal.h"
#include "fpu/parts-impl.h"

// --- Between floating formats ------------------------------------------------------

// The class step of the common conversion: NaNs by the one-operand rule, a
// consumed denormal recorded.
template <class P> static P float_to_float(P p, float_status *s)
{
    // NaNs leave here, so a denormal is the only other class that needs an action; zeros, normals
    // and infinities pass through unchanged.
    if (is_nan(p.cls)) {
        return parts_return_nan(p, s);
    }
    if (p.cls == float_class_denormal) {
        raise_d(s);
    }
    return p;
}

// Converts raw bits in three steps: unpack64 gives canonical parts, float_to_float settles NaNs
// and denormals, and pack64 rounds once into the target. The bits travel in a uint64_t whatever
// the width of the format, so callers cast the result down. The final false turns saturation off;
// conversions that offer it go through to_e4m3 and to_e5m2 instead.
static uint64_t convert64(uint64_t a, const FloatFmt *from, const FloatFmt *to, float_status *s)
{
    FloatParts64 p = float_to_float(unpack64(a, s, from), s);
    return pack64(p, s, to, false);
}

// Infinity and NaN have no place in the alternative half format.
static FloatParts64 parts_float_to_ahp(FloatParts64 p, float_status *s)
{
    switch (p.cls) {
    case float_class_denormal:
        raise_d(s);
        break;
    // The sign is left alone, so minus infinity stays negative. Exponent 31 with a full fraction
    // lies far above the largest exponent the format can hold, 16 (field 31 less bias 15), so
    // packing meets an out-of-range number and not an infinity it has no encoding for.
    case float_class_inf:
        float_raise(float_flag_invalid, s);
        p.cls = float_class_normal;
        p.exp = 31;
        p.frac = ~UINT64_C(0);
        break;
    // A signaling NaN raises its own flag and then falls through, so it gets the plain invalid
    // flag as well. Either kind of NaN ends as a zero that keeps the sign of the NaN.
    case float_class_snan:
        float_raise(float_flag_invalid_snan, s);
        [[fallthrough]];
    case float_class_qnan:
        float_raise(float_flag_invalid, s);
        p.cls = float_class_zero;
        p.frac = 0;
        break;
    default:
        break;
    }
    return p;
}

// With saturation an infinity becomes a finite value sure to overflow, so
// the packing delivers the largest finite value with overflow and inexact.
static FloatParts64 parts_float_to_e5m2(FloatParts64 p, bool saturate, float_status *s)
{
    // The substitute is 1.75 x 2^30, from the three top fraction bits, while the largest finite
    // value of the format is 1.75 x 2^15 = 57344. The sign stays as unpacked. Without saturation
    // the infinity takes the common path and reaches pack64 as an infinity.
    if (p.cls == float_class_inf && saturate) {
        p.cls = float_class_normal;
        p.exp = 30;
        p.frac = UINT64_C(0xe000000000000000);
        return p;
    }
    return float_to_float(p, s);
}

float8_e4m3 float4_e2m1_to_float8_e4m3(float4_e2m1 a, float_status *s)
{
    // The value occupies the low four bits, and the mask keeps stray upper bits of the container
    // out of the unpacking. The conversion is exact: even the smallest nonzero input, 0x1 or 0.5,
    // a denormal in the source format, is a normal number in the target.
    return (float8_e4m3)convert64(a & 0xf, &float4_e2m1_params, &float8_e4m3_params, s);
}
bfloat16 float8_e4m3_to_bfloat16(float8_e4m3 a, float_status *s)
{
    return (bfloat16)convert64(a, &float8_e4m3_params, &bfloat16_params, s);
}
bfloat16 float8_e5m2_to_bfloat16(float8_e5m2 a, float_status *s)
{
    return (bfloat16)convert64(a, &float8_e5m2_params, &bfloat16_params, s);
}
float32 float16_to_float32(float16 a, bool ieee, float_status *s)
{
    // The flag selects how the source bits are read, not how the result is written. With ieee set,
    // 0x7c00 is infinity; in the alternative format the same bits are the ordinary number 2^16 =
    // 65536.
    return (float32)convert64(a, ieee ? &float16_params : &float16_params_ahp, &float32_params, s);
}
float64 float16_to_float64(float16 a, bool ieee, float_status *s)
{
    return convert64(a, ieee ? &float16_params : &float16_params_ahp, &float64_params, s);
}

// Narrows to either half format. The alternative one can't share convert64, because its class step
// must remove infinities and NaNs before pack64 sees them, where float_to_float would let them
// through.
static float16 to_float16(uint64_t a, const FloatFmt *from, bool ieee, float_status *s)
{
    if (ieee) {
        return (float16)convert64(a, from, &float16_params, s);
    }
    FloatParts64 p = parts_float_to_ahp(unpack64(a, s, from), s);
    return (float16)pack64(p, s, &float16_params_ahp, false);
}
float16 float32_to_float16(float32 a, bool ieee, float_status *s)
{
    return to_float16(a, &float32_params, ieee, s);
}
float16 float64_to_float16(float64 a, bool ieee, float_status *s)
{
    return to_float16(a, &float64_params, ieee, s);
}

// Unlike to_e5m2, this leaves an infinity as it is after unpacking, so pack64 receives it together
// with the saturate flag and settles the result there.
static float8_e4m3 to_e4m3(uint64_t a, const FloatFmt *from, bool saturate, float_status *s)
{
    FloatParts64 p = float_to_float(unpack64(a, s, from), s);
    return (float8_e4m3)pack64(p, s, &float8_e4m3_params, saturate);
}
static float8_e5m2 to_e5m2(uint64_t a, const FloatFmt *from, bool saturate, float_status *s)
{
    // The saturate flag is needed twice: here to replace an infinity before rounding, and in
    // pack64 for finite values that turn out too large.
    FloatParts64 p = parts_float_to_e5m2(unpack64(a, s, from), saturate, s);
    return (float8_e5m2)pack64(p, s, &float8_e5m2_params, saturate);
}
float8_e4m3 float32_to_float8_e4m3(float32 a, bool saturate, float_status *s)
{
    return to_e4m3(a, &float32_params, saturate, s);
}
float8_e5m2 float32_to_float8_e5m2(float32 a, bool saturate, float_status *s)
{
    return to_e5m2(a, &float32_params, saturate, s);
}
float8_e4m3 bfloat16_to_float8_e4m3(bfloat16 a, bool saturate, float_status *s)
{
    return to_e4m3(a, &bfloat16_params, saturate, s);
}
float8_e5m2 bfloat16_to_float8_e5m2(bfloat16 a, bool saturate, float_status *s)
{
    return to_e5m2(a, &bfloat16_params, saturate, s);
}

// Software form of a widening that is exact for finite values. The host-assisted
// float32_to_float64 deals with normals and zeros itself and calls this for denormals, infinities
// and NaNs.
float64 soft_float32_to_float64(float32 a, float_status *s)
{
    return convert64(a, &float32_params, &float64_params, s);
}
float32 float64_to_float32(float64 a, float_status *s)
{
    return (float32)convert64(a, &float64_params, &float32_params, s);
}
float32 bfloat16_to_float32(bfloat16 a, float_status *s)
{
    return (float32)convert64(a, &bfloat16_params, &float32_params, s);
}
float64 bfloat16_to_float64(bfloat16 a, float_status *s)
{
    return convert64(a, &bfloat16_params, &float64_params, s);
}
bfloat16 float32_to_bfloat16(float32 a, float_status *s)
{
    return (bfloat16)convert64(a, &float32_params, &bfloat16_params, s);
}
bfloat16 float64_to_bfloat16(float64 a, float_status *s)
{
    return (bfloat16)convert64(a, &float64_params, &bfloat16_params, s);
}

// The step from 128-bit to 64-bit parts takes the status itself, so no float_to_float call appears
// here. Rounding to the 24 bits of the target is left to pack64.
float32 float128_to_float32(float128 a, float_status *s)
{
    FloatParts128 p = float128_unpack_canonical(a, s);
    return (float32)pack64(parts128_to_parts64(&p, s), s, &float32_params, false);
}
float64 float128_to_float64(float128 a, float_status *s)
{
    FloatParts128 p = float128_unpack_canonical(a, s);
    return pack64(parts128_to_parts64(&p, s), s, &float64_params, false);
}

// Moves 64-bit parts into 128-bit parts without loss. The leading bit stays at the top of the high
// word, so the exponent carries over unchanged; the low word is not assigned and keeps the value
// its type starts with. The class step runs on the wide parts, so callers must not apply
// float_to_float a second time.
static FloatParts128 widen_parts(FloatParts64 p, float_status *s)
{
    FloatParts128 r;
    r.cls = p.cls;
    r.sign = p.sign;
    r.exp = p.exp;
    r.frac_hi = p.frac;
    return float_to_float(r, s);
}
float128 float32_to_float128(float32 a, float_status *s)
{
    FloatParts128 p = widen_parts(float32_unpack_canonical(a, s), s);
    return float128_round_pack_canonical(&p, s);
}
float128 float64_to_float128(float64 a, float_status *s)
{
    FloatParts128 p = widen_parts(float64_unpack_canonical(a, s), s);
    return float128_round_pack_canonical(&p, s);
}
floatx80 float32_to_floatx80(float32 a, float_status *s)
{
    FloatParts128 p = widen_parts(float32_unpack_canonical(a, s), s);
    return floatx80_round_pack_canonical(&p, s);
}
floatx80 float64_to_floatx80(float64 a, float_status *s)
{
    // The result can still be rounded: packing uses the x87 precision held in the status, and at
    // 24 bits a 53-bit double loses its low bits.
    FloatParts128 p = widen_parts(float64_unpack_canonical(a, s), s);
    return floatx80_round_pack_canonical(&p, s);
}

// Shared by the two narrowing conversions from x87. When the unpacker returns false it has already
// raised invalid, and its parts must not be used, so the default NaN takes their place and is
// packed like any other value.
static uint64_t floatx80_to_64(floatx80 a, const FloatFmt *to, float_status *s)
{
    FloatParts128 p;
    FloatParts64 q;
    if (floatx80_unpack_canonical(&p, a, s)) {
        q = parts128_to_parts64(&p, s);
    } else {
        q = parts_default_nan<FloatParts64>(s);
    }
    return pack64(q, s, to, false);
}
float32 floatx80_to_float32(floatx80 a, float_status *s)
{
    return (float32)floatx80_to_64(a, &float32_params, s);
}
float64 floatx80_to_float64(floatx80 a, float_status *s)
{
    return floatx80_to_64(a, &float64_params, s);
}
float128 floatx80_to_float128(floatx80 a, float_status *s)
{
    FloatParts128 p;
    // The check has to come before float_to_float, since rejected parts carry no usable class.
    if (!floatx80_unpack_canonical(&p, a, s)) {
        return float128_default_nan(s);
    }
    p = float_to_float(p, s);
    return float128_round_pack_canonical(&p, s);
}
floatx80 float128_to_floatx80(float128 a, float_status *s)
{
    FloatParts128 p = float_to_float(float128_unpack_canonical(a, s), s);
    return floatx80_round_pack_canonical(&p, s);
}

// --- Floating formats to integers ---------------------------------------------------

static FloatParts64 float16_unpack_for_int(float16 a, float_status *s)
{
    // This and the next five functions give the unpackers one naming scheme, which DEFINE_F2I
    // needs to build the call by token pasting. Half-precision input is read in the IEEE layout
    // here, with no choice of the alternative format.
    return float16a_unpack_canonical(a, s, &float16_params);
}
static FloatParts64 bfloat16_unpack_for_int(bfloat16 a, float_status *s)
{
    return bfloat16_unpack_canonical(a, s);
}
static FloatParts64 float32_unpack_for_int(float32 a, float_status *s)
{
    return float32_unpack_canonical(a, s);
}
static FloatParts64 float64_unpack_for_int(float64 a, float_status *s)
{
    return float64_unpack_canonical(a, s);
}
static FloatParts128 float128_unpack_for_int(float128 a, float_status *s)
{
    return float128_unpack_canonical(a, s);
}
// A rejected x87 encoding converts as the default NaN, read as quiet.
static FloatParts128 floatx80_unpack_for_int(floatx80 a, float_status *s)
{
    FloatParts128 p;
    if (!floatx80_unpack_canonical(&p, a, s)) {
        p = parts_default_nan<FloatParts128>(s);
    }
    return p;
}

// Generates the conversions from format F to integer N. One core unpacks, scales and rounds; the
// public forms differ only in the rounding mode and scale they hand to it. FORMS is pasted into
// two macro names that decide whether the scalbn form and the round-to-zero form exist for this
// pair. MIN is used for signed targets only, because the unsigned helper takes just an upper
// limit. The auto lets the same body hold 64-bit or 128-bit parts.
#define DEFINE_F2I(F, N, T, MIN, MAX, SIGNED, FORMS)                                               \
    static T F##_to_##N##_core(F a, FloatRoundMode rmode, int scale, float_status *s)              \
    {                                                                                              \
        auto p = F##_unpack_for_int(a, s);                                                         \
        if constexpr (SIGNED) {                                                                    \
            return (T)parts_float_to_sint(&p, rmode, scale, (int64_t)(MIN), (int64_t)(MAX), s);    \
        } else {                                                                                   \
            return (T)parts_float_to_uint(&p, rmode, scale, (uint64_t)(MAX), s);                   \
        }                                                                                          \
    }                                                                                              \
    T F##_to_##N(F a, float_status *s)                                                             \
    {                                                                                              \
        return F##_to_##N##_core(a, s->float_rounding_mode, 0, s);                                 \
    }                                                                                              \
    SOFTFLOAT_IF_S_##FORMS(                                                                        \
        T F##_to_##N##_scalbn(F a, FloatRoundMode rmode, int scale, float_status *s) {             \
            return F##_to_##N##_core(a, rmode, scale, s);                                          \
        }) SOFTFLOAT_IF_R_##FORMS(T F##_to_##N##_round_to_zero(F a, float_status *s) {             \
        return F##_to_##N##_core(a, float_round_to_zero, 0, s);                                    \
    })
SOFTFLOAT_F2I_LIST(DEFINE_F2I)

int32_t float64_to_int32_modulo(float64 a, FloatRoundMode rmode, float_status *s)
{
    FloatParts64 p = float64_unpack_canonical(a, s);
    // The 31 is one less than the width of the result, as 63 is in the 64-bit form below. The cast
    // then keeps the low 32 bits.
    return (int32_t)parts_float_to_sint_modulo(&p, rmode, 31, s);
}
int64_t float64_to_int64_modulo(float64 a, FloatRoundMode rmode, float_status *s)
{
    FloatParts64 p = float64_unpack_canonical(a, s);
    return parts_float_to_sint_modulo(&p, rmode, 63, s);
}

// Converts to a signed or unsigned 128-bit integer, both returned in an Int128. Flags are gathered
// in a local and raised at the exits: an out-of-range value must report invalid without also
// reporting the inexact that rounding found.
static Int128 float128_to_i128(float128 a, FloatRoundMode rmode, bool is_signed, float_status *s)
{
    FloatParts128 p = float128_unpack_canonical(a, s);
    const u128 umax = ~u128(0);
    // The minimum is built as -smax - 1 because +2^127 doesn't fit in a signed 128-bit integer and
    // negating it would overflow.
    const Int128 smax = (Int128)(umax >> 1), smin = -smax - 1;
    int flags = 0;
    switch (p.cls) {
    case float_class_zero:
        return 0;
    case float_class_snan:
        flags = float_flag_invalid_snan;
        [[fallthrough]];
    case float_class_qnan:
        float_raise(float_flag_invalid | flags, s);
        // A NaN gives all bits set whatever its sign, which is the largest unsigned value, or -1
        // when the caller reads the result as signed.
        return (Int128)umax;
    case float_class_inf:
        float_raise(float_flag_invalid | float_flag_invalid_cvti, s);
        // Infinities saturate by sign: to the signed limits, or to 0 and the largest value when
        // unsigned.
        if (is_signed) {
            return p.sign ? smin : smax;
        }
        return p.sign ? 0 : (Int128)umax;
    case float_class_normal:
    case float_class_denormal:
        break;
    default:
        assert(!"float128_to_int128: class is valid");
    }
    // Rounding comes before the range checks, so they judge the integer that would be returned.
    // Inexact is only noted here, not yet raised.
    if (parts_round_to_int_normal(&p, rmode, 0, 126)) {
        flags = float_flag_inexact;
    }
    // A fraction that rounds away stops here. This must precede the sign test for unsigned
    // results: -0.25 rounded to nearest becomes 0 with inexact, not an invalid conversion.
    if (p.cls == float_class_zero) {
        float_raise(flags, s);
        return 0;
    }
    // The integer is held with its leading bit at bit 127 and exponent e, so shifting right by 127
    // - e restores it. For 5, e is 2 and m is 5 << 125, and the shift by 125 gives 5 back.
    u128 m = frac_of(p);
    int e = p.exp;
    if (is_signed) {
        // With e at most 126 the magnitude is below 2^127, so it fits the signed type and can be
        // negated without overflow.
        if (e <= 126) {
            u128 v = m >> (127 - e);
            float_raise(flags, s);
            return p.sign ? -(Int128)v : (Int128)v;
        }
        // The one signed value with exponent 127 is -2^127 itself, whose significand has just its
        // top bit set. Anything larger in magnitude saturates below.
        if (e == 127 && p.sign && m == (u128(1) << 127)) {
            float_raise(flags, s);
            return smin;
        }
        float_raise(float_flag_invalid | float_flag_invalid_cvti, s);
        return p.sign ? smin : smax;
    }
    // Zero has already returned, so a set sign here means a negative integer, which has no
    // unsigned form and yields 0 with invalid.
    if (p.sign) {
        float_raise(float_flag_invalid | float_flag_invalid_cvti, s);
        return 0;
    }
    // At exponent 128 or more the value is at least 2^128. Returning now also keeps the shift
    // count below from turning negative.
    if (e > 127) {
        float_raise(float_flag_invalid | float_flag_invalid_cvti, s);
        return (Int128)umax;
    }
    float_raise(flags, s);
    return (Int128)(m >> (127 - e));
}
Int128 float128_to_int128(float128 a, float_status *s)
{
    return float128_to_i128(a, s->float_rounding_mode, true, s);
}
Int128 float128_to_int128_round_to_zero(float128 a, float_status *s)
{
    return float128_to_i128(a, float_round_to_zero, true, s);
}
Int128 float128_to_uint128(float128 a, float_status *s)
{
    // Results of 2^127 and above come back with the top bit of the Int128 set, so the caller has
    // to reinterpret them as unsigned.
    return float128_to_i128(a, s->float_rounding_mode, false, s);
}
Int128 float128_to_uint128_round_to_zero(float128 a, float_status *s)
{
    return float128_to_i128(a, float_round_to_zero, false, s);
}

// --- Integers to floating formats ----------------------------------------------------

static FloatParts64 int_parts(uint64_t mag, bool neg, int scale)
{
    FloatParts64 p;
    if (mag == 0) {
        p.cls = float_class_zero;
        return p;
    }
    int sh = clz_u64(mag);
    // The clamp keeps the exponent sum below from overflowing an int. A scale of 65536 either way
    // is still far outside the range of the formats used here, so clamping doesn't change whether
    // the result overflows or underflows.
    scale = scale < -0x10000 ? -0x10000 : scale > 0x10000 ? 0x10000 : scale;
    p.cls = float_class_normal;
    p.sign = neg;
    p.exp = 63 - sh + scale;
    p.frac = mag << sh;
    return p;
}

static uint64_t i2f(int64_t v, int scale, const FloatFmt *fmt, float_status *s)
{
    // Negating after the cast is defined for the most negative input too: INT64_MIN gives the
    // magnitude 2^63, where -v would overflow.
    uint64_t mag = v < 0 ? -(uint64_t)v : (uint64_t)v;
    return pack64(int_parts(mag, v < 0, scale), s, fmt, false);
}
static uint64_t u2f(uint64_t v, int scale, const FloatFmt *fmt, float_status *s)
{
    return pack64(int_parts(v, false, scale), s, fmt, false);
}

// These helpers share the pattern F_from_s64 and F_from_u64 so that DEFINE_I2F can paste their
// names. The two 16-bit formats go straight to software; single and double try the host first.
static float16 float16_from_s64(int64_t v, int scale, float_status *s)
{
    return (float16)i2f(v, scale, &float16_params, s);
}
static float16 float16_from_u64(uint64_t v, int scale, float_status *s)
{
    return (float16)u2f(v, scale, &float16_params, s);
}
static bfloat16 bfloat16_from_s64(int64_t v, int scale, float_status *s)
{
    return (bfloat16)i2f(v, scale, &bfloat16_params, s);
}
static bfloat16 bfloat16_from_u64(uint64_t v, int scale, float_status *s)
{
    return (bfloat16)u2f(v, scale, &bfloat16_params, s);
}
static float32 float32_from_s64(int64_t v, int scale, float_status *s)
{
    // The gate demands a zero scale, nearest-even rounding and an inexact flag that is already
    // set, so the host conversion needs to report nothing. Any other state takes the software
    // path.
    if (hard_int_to_float_ok(scale, s)) {
        return hard_int64_to_float32(v);
    }
    return (float32)i2f(v, scale, &float32_params, s);
}
static float32 float32_from_u64(uint64_t v, int scale, float_status *s)
{
    if (hard_int_to_float_ok(scale, s)) {
        return hard_uint64_to_float32(v);
    }
    return (float32)u2f(v, scale, &float32_params, s);
}
static float64 float64_from_s64(int64_t v, int scale, float_status *s)
{
    if (hard_int_to_float_ok(scale, s)) {
        return hard_int64_to_float64(v);
    }
    return i2f(v, scale, &float64_params, s);
}
static float64 float64_from_u64(uint64_t v, int scale, float_status *s)
{
    if (hard_int_to_float_ok(scale, s)) {
        return hard_uint64_to_float64(v);
    }
    return u2f(v, scale, &float64_params, s);
}

// Generates the conversions from integer type T to format F. The core widens to 64 bits according
// to SIGNED: a negative int8_t has to be sign-extended, while an unsigned value must not pick up a
// sign. SCALED decides through a pasted macro name whether the scalbn form is emitted.
#define DEFINE_I2F(N, T, SIGNED, F, SCALED)                                                        \
    static F N##_to_##F##_core(T a, int scale, float_status *s)                                    \
    {                                                                                              \
        if constexpr (SIGNED) {                                                                    \
            return F##_from_s64((int64_t)a, scale, s);                                             \
        } else {                                                                                   \
            return F##_from_u64((uint64_t)a, scale, s);                                            \
        }                                                                                          \
    }                                                                                              \
    F N##_to_##F(T a, float_status *s)                                                             \
    {                                                                                              \
        return N##_to_##F##_core(a, 0, s);                                                         \
    }                                                                                              \
    SOFTFLOAT_IF_##SCALED(F N##_to_##F##_scalbn(T a, int scale, float_status *s) {                 \
        return N##_to_##F##_core(a, scale, s);                                                     \
    })
SOFTFLOAT_I2F_LIST(DEFINE_I2F)

static FloatParts128 int_parts128(u128 mag, bool neg)
{
    FloatParts128 p;
    if (mag == 0) {
        p.cls = float_class_zero;
        return p;
    }
    int sh = clz_u128(mag);
    p.cls = float_class_normal;
    p.sign = neg;
    p.exp = 127 - sh;
    set_frac(p, mag << sh);
    return p;
}
// A float128 significand has 113 bits, so 64-bit integers convert exactly, while wider 128-bit
// magnitudes may be rounded when packed.
static float128 i128_to_f128(u128 mag, bool neg, float_status *s)
{
    FloatParts128 p = int_parts128(mag, neg);
    return float128_round_pack_canonical(&p, s);
}
// Each 64-bit integer fits the 64-bit x87 significand, yet the result may still be rounded if the
// status asks for 53-bit or 24-bit precision.
static floatx80 i64_to_x80(int64_t v, float_status *s)
{
    uint64_t mag = v < 0 ? -(uint64_t)v : (uint64_t)v;
    FloatParts128 p = int_parts128((u128)mag, v < 0);
    return floatx80_round_pack_canonical(&p, s);
}

float128 int32_to_float128(int32_t a, float_status *s)
{
    return int64_to_float128(a, s);
}
float128 int64_to_float128(int64_t a, float_status *s)
{
    // The negation happens in 64 bits and the result is then zero-extended, so INT64_MIN arrives
    // as the magnitude 2^63 and the sign travels separately.
    return i128_to_f128(a < 0 ? -(uint64_t)a : (uint64_t)a, a < 0, s);
}
float128 uint64_to_float128(uint64_t a, float_status *s)
{
    return i128_to_f128(a, false, s);
}
float128 int128_to_float128(Int128 a, float_status *s)
{
    // The same unsigned negation, done in 128 bits, covers -2^127, which has no positive Int128
    // counterpart.
    return i128_to_f128(a < 0 ? -(u128)a : (u128)a, a < 0, s);
}
float128 uint128_to_float128(Int128 a, float_status *s)
{
    return i128_to_f128((u128)a, false, s);
}
floatx80 int32_to_floatx80(int32_t a, float_status *s)
{
    return i64_to_x80(a, s);
}
floatx80 int64_to_floatx80(int64_t a, float_status *s)
{
    return i64_to_x80(a, s);
}
