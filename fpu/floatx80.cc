// x87 extended precision: unpacking with the encoding-validity rules chosen
// by the status behaviour bits (unnormals, pseudo-infinities, pseudo-NaNs,
// pseudo-denormals), packing at the 64-, 53- or 24-bit precision with the
// full exponent range, the stand-alone rounding routines used by the x87
// transcendental helpers, and the floatx80 arithmetic entry points.
#include "fpu/softfloat-internal.h"
#include "fpu/parts-impl.h"

// Arithmetic here unpacks its operands to 128-bit parts, computes on those and rounds once while
// packing. Unpacking can reject an encoding; it has then raised invalid, and the caller must drop
// the parts and return the default NaN, or unordered for a comparison. The stand-alone routines
// bypass the parts and round a sign, an exponent and a two-word significand whose second word
// holds the bits below the result. Rounding mode, behaviour bits and flags come from the
// float_status passed in. The precision comes from there too, except in the stand-alone routines,
// which take it as an argument.
static constexpr uint64_t x80_int_bit = UINT64_C(1) << 63;

static floatx80 pack_x80(bool sign, int exp, uint64_t sig)
{
    return make_floatx80((uint16_t)((sign ? 0x8000 : 0) | (exp & 0x7fff)), sig);
}

floatx80 floatx80_default_nan(float_status *s)
{
    FloatParts128 p = parts_default_nan<FloatParts128>(s);
    // The format stores its integer bit explicitly, so it has to be added to the fraction taken
    // from the parts.
    return pack_x80(p.sign, 0x7fff, p.frac_hi | x80_int_bit);
}

floatx80 floatx80_default_inf(bool sign, float_status *s)
{
    bool zero_j = s->floatx80_behaviour & floatx80_default_inf_int_bit_is_zero;
    return pack_x80(sign, 0x7fff, zero_j ? 0 : x80_int_bit);
}

floatx80 floatx80_silence_nan(floatx80 a, float_status *s)
{
    // Setting bit 62 quiets a NaN only under the rule that a clear bit means signaling; under the
    // opposite rule it would do the reverse, hence the assertion.
    assert(s->float_snan_rule == float_snan_bit_is_zero && "floatx80_silence_nan");
    a.low |= x80_int_bit | (UINT64_C(1) << 62);
    return a;
}

// The integer bit is ignored, so pseudo-NaNs count as NaNs. A significand with nothing but that
// bit set is an infinity.
static bool floatx80_is_nan(floatx80 a)
{
    return (a.high & 0x7fff) == 0x7fff && (a.low & ~x80_int_bit) != 0;
}
bool floatx80_is_quiet_nan(floatx80 a, float_status *s)
{
    return floatx80_is_nan(a) && !snan_by_msb((a.low >> 62) & 1, s);
}
bool floatx80_is_signaling_nan(floatx80 a, float_status *s)
{
    return floatx80_is_nan(a) && snan_by_msb((a.low >> 62) & 1, s);
}

// Returns false after raising invalid for an encoding the behaviour bits don't allow. The parts
// have been written by then but carry no usable class, so every caller must test the result.
bool floatx80_unpack_canonical(FloatParts128 *p, floatx80 f, float_status *s)
{
    assert(s->floatx80_rounding_precision != 3 && "floatx80_unpack_canonical");
    int e = f.high & 0x7fff;
    uint64_t sig = f.low;
    int beh = s->floatx80_behaviour;
    *p = FloatParts128{};
    p->sign = f.high >> 15;
    p->exp = e;
    p->frac_hi = sig;
    bool j = sig & x80_int_bit;
    if (e == 0x7fff) {
        // With the top exponent, a set integer bit is always accepted. With it clear, a zero
        // significand is a pseudo-infinity and any other a pseudo-NaN, each allowed by its own
        // behaviour bit.
        bool ok = j || ((sig == 0) ? (beh & floatx80_pseudo_inf_valid)
                                   : (beh & floatx80_pseudo_nan_valid));
        if (!ok) {
            float_raise(float_flag_invalid, s);
            return false;
        }
        // Removing the integer bit leaves the fraction alone, so zero now means infinity in both
        // encodings.
        p->frac_hi = sig & ~x80_int_bit;
        if (p->frac_hi == 0) {
            p->cls = float_class_inf;
        } else {
            p->cls = snan_by_msb((sig >> 62) & 1, s) ? float_class_snan : float_class_qnan;
        }
        return true;
    }
    // Exponent 0 is exempt: denormals have a clear integer bit by nature, and pseudo-denormals
    // have it set.
    if (!j && e != 0 && !(beh & floatx80_unnormal_valid)) {
        float_raise(float_flag_invalid, s);
        return false;
    }
    // Operands are read in the full-precision layout whatever the status says; the reduced
    // precisions apply to results.
    parts_canonicalize(p, s, &floatx80_params[floatx80_precision_x]);
    return true;
}

// Rounds to the status precision and encodes. Special classes return before rounding, so NaN
// payloads are not cut down to 53 or 24 bits.
floatx80 floatx80_round_pack_canonical(FloatParts128 *p, float_status *s)
{
    FloatX80RoundPrec prec = s->floatx80_rounding_precision;
    assert(prec <= floatx80_precision_s && "floatx80_round_pack_canonical");
    const FloatFmt *fmt = &floatx80_params[prec];
    switch (p->cls) {
    case float_class_zero:
        return pack_x80(p->sign, 0, 0);
    case float_class_inf:
        return floatx80_default_inf(p->sign, s);
    case float_class_qnan:
    case float_class_snan:
        return pack_x80(p->sign, 0x7fff, p->frac_hi | x80_int_bit);
    case float_class_normal:
    case float_class_denormal:
        break;
    default:
        assert(!"floatx80_round_pack_canonical");
    }
    int exp;
    uint64_t sig;
    FloatClass cls;
    if (prec == floatx80_precision_x) {
        parts_uncanon_normal(p, s, fmt, false);
        exp = p->exp;
        sig = p->frac_hi;
        cls = p->cls;
    } else {
        FloatParts64 q;
        q.cls = p->cls;
        q.sign = p->sign;
        q.exp = p->exp;
        // The low word is folded into bit 0 as a sticky bit, so the reduced rounding still sees
        // that something nonzero lay below. Bit 0 is beneath the last kept bit at both 53 and 24
        // bits, so the result itself isn't disturbed.
        q.frac = p->frac_hi | (p->frac_lo != 0);
        parts_uncanon_normal(&q, s, fmt, false);
        exp = q.exp;
        sig = q.frac;
        cls = q.cls;
    }
    // Rounding may have overflowed. The infinity is rebuilt by the helper so that its integer bit
    // follows the behaviour setting.
    if (cls == float_class_inf || exp == 0x7fff) {
        return floatx80_default_inf(p->sign, s);
    }
    if (cls == float_class_zero) {
        return pack_x80(p->sign, 0, 0);
    }
    return pack_x80(p->sign, exp, sig);
}

// --- Stand-alone rounding ---------------------------------------------------------

static bool rounds_to_max_finite(FloatRoundMode m, bool sign)
{
    return m == float_round_to_zero || (m == float_round_down && !sign) ||
           (m == float_round_up && sign);
}

static floatx80 x80_overflow(FloatRoundMode m, bool sign, uint64_t max_sig, float_status *s)
{
    float_raise(float_flag_overflow | float_flag_inexact, s);
    if (rounds_to_max_finite(m, sign)) {
        return pack_x80(sign, 0x7ffe, max_sig);
    }
    return floatx80_default_inf(sign, s);
}

// Rounds to 53 or 24 bits while keeping the 15-bit exponent. It adds an increment at the dropped
// bits and masks them off, with separate care near both ends of the exponent range.
static floatx80 round_pack_x80_reduced(FloatX80RoundPrec prec, bool sign, int32_t exp,
                                       uint64_t sig0, uint64_t sig1, float_status *s)
{
    FloatRoundMode m = s->float_rounding_mode;
    // The mask covers the dropped bits: 11 of them for 53-bit precision (64 - 53) and 40 for
    // 24-bit (64 - 24). The value half is the top one of these.
    uint64_t mask = prec == floatx80_precision_d ? 0x7ff : UINT64_C(0xffffffffff);
    uint64_t half = (mask >> 1) + 1;
    sig0 |= sig1 != 0;
    uint64_t inc = 0;
    // Adding half rounds to nearest, adding the full mask carries whenever a dropped bit is set,
    // and adding nothing truncates.
    if (m == float_round_nearest_even || m == float_round_ties_away) {
        inc = half;
    } else if ((m == float_round_down && sign) || (m == float_round_up && !sign)) {
        inc = mask;
    }
    uint64_t round_bits = sig0 & mask;
    bool ne = m == float_round_nearest_even;
    if (exp >= 0x7ffe || exp <= 0) {
        bool carry = sig0 + inc < sig0;
        if (exp > 0x7ffe || (exp == 0x7ffe && carry)) {
            return x80_overflow(m, sign, ~mask, s);
        }
        if (exp <= 0) {
            if (s->flush_to_zero) {
                float_raise(float_flag_output_denormal_flushed, s);
                return pack_x80(sign, 0, 0);
            }
            // Judged after rounding, a result is not tiny if its exponent is 0 and the increment
            // carries it up to the smallest normal.
            bool tiny = s->tininess_before_rounding || exp < 0 || !carry;
            // Exponent field 0 has the same scale as field 1, hence the shift by 1 - exp. Lost
            // bits are jammed into bit 0, and the round bits must be taken again from the shifted
            // value.
            sig0 = shr_jam(sig0, 1 - exp);
            round_bits = sig0 & mask;
            if (round_bits) {
                if (tiny) {
                    float_raise(float_flag_underflow, s);
                }
                float_raise(float_flag_inexact, s);
            }
            sig0 += inc;
            // Rounding can lift a denormal into the integer bit, which makes it the smallest
            // normal with exponent 1.
            exp = (sig0 & x80_int_bit) ? 1 : 0;
            if (ne && round_bits * 2 == mask + 1) {
                sig0 &= ~(mask + 1);
            }
            return pack_x80(sign, exp, sig0 & ~mask);
        }
    }
    if (round_bits) {
        float_raise(float_flag_inexact, s);
    }
    uint64_t r = sig0 + inc;
    // The sum wrapped past 2^64, so the significand becomes 1.0 in the next binade.
    if (r < sig0) {
        return pack_x80(sign, exp + 1, x80_int_bit);
    }
    // An exact tie was rounded up; clearing the last kept bit makes it even. At 53 bits,
    // 0x8000000000000400 plus 0x400 gives 0x8000000000000800, and clearing bit 11 returns
    // 0x8000000000000000.
    if (ne && round_bits == half) {
        r &= ~(mask + 1);
    }
    r &= ~mask;
    return pack_x80(sign, r == 0 ? 0 : exp, r);
}

// Treats sig1 as the fraction below the last place, so its top bit means half or more. An exact
// tie also answers true under nearest-even, and the callers then clear the low bit.
static bool x80_increment(FloatRoundMode m, bool sign, uint64_t sig1)
{
    switch (m) {
    case float_round_nearest_even:
    case float_round_ties_away:
        return sig1 >> 63;
    case float_round_down:
        return sign && sig1;
    case float_round_up:
        return !sign && sig1;
    default:
        return false;
    }
}

static floatx80 round_pack_x80_full(bool sign, int32_t exp, uint64_t sig0, uint64_t sig1,
                                    float_status *s)
{
    FloatRoundMode m = s->float_rounding_mode;
    bool ne = m == float_round_nearest_even;
    bool inc = x80_increment(m, sign, sig1);
    if (exp >= 0x7ffe || exp <= 0) {
        // At the top exponent only an all-ones significand can be carried into overflow.
        if (exp > 0x7ffe || (exp == 0x7ffe && sig0 == ~UINT64_C(0) && inc)) {
            return x80_overflow(m, sign, ~UINT64_C(0), s);
        }
        if (exp <= 0) {
            bool tiny = s->tininess_before_rounding || exp < 0 || !inc || sig0 != ~UINT64_C(0);
            // Both words shift as one 128-bit value, so bits leaving sig0 enter sig1 and still
            // count for rounding. The increment decided earlier is stale after this and is
            // computed again below.
            u128 v = shr_jam(((u128)sig0 << 64) | sig1, 1 - exp);
            sig0 = (uint64_t)(v >> 64);
            sig1 = (uint64_t)v;
            if (sig1) {
                if (tiny) {
                    float_raise(float_flag_underflow, s);
                }
                float_raise(float_flag_inexact, s);
            }
            exp = 0;
            if (x80_increment(m, sign, sig1)) {
                sig0++;
                if (ne && sig1 == x80_int_bit) {
                    sig0 &= ~UINT64_C(1);
                }
                exp = (sig0 & x80_int_bit) ? 1 : 0;
            }
            return pack_x80(sign, exp, sig0);
        }
    }
    if (sig1) {
        float_raise(float_flag_inexact, s);
    }
    if (inc) {
        sig0++;
        // The increment wrapped from all ones to zero, so the value is 1.0 at the next exponent.
        if (sig0 == 0) {
            return pack_x80(sign, exp + 1, x80_int_bit);
        }
        if (ne && sig1 == x80_int_bit) {
            sig0 &= ~UINT64_C(1);
        }
    } else if (sig0 == 0) {
        // A zero significand must carry exponent 0, or it would be an invalid encoding instead of
        // zero.
        exp = 0;
    }
    return pack_x80(sign, exp, sig0);
}

floatx80 roundAndPackFloatx80(FloatX80RoundPrec roundingPrecision, bool zSign, int32_t zExp,
                              uint64_t zSig0, uint64_t zSig1, float_status *status)
{
    // Checked first because both helpers would silently truncate under a mode they don't list.
    switch (status->float_rounding_mode) {
    case float_round_nearest_even:
    case float_round_down:
    case float_round_up:
    case float_round_to_zero:
    case float_round_ties_away:
        break;
    default:
        assert(!"roundAndPackFloatx80: rounding mode");
    }
    switch (roundingPrecision) {
    case floatx80_precision_x:
        return round_pack_x80_full(zSign, zExp, zSig0, zSig1, status);
    case floatx80_precision_d:
    case floatx80_precision_s:
        return round_pack_x80_reduced(roundingPrecision, zSign, zExp, zSig0, zSig1, status);
    default:
        assert(!"roundAndPackFloatx80: precision");
    }
    return floatx80{};
}

floatx80 normalizeRoundAndPackFloatx80(FloatX80RoundPrec roundingPrecision, bool zSign,
                                       int32_t zExp, uint64_t zSig0, uint64_t zSig1,
                                       float_status *status)
{
    // An empty high word is filled from the low one, at a cost of 64 in the exponent.
    if (zSig0 == 0) {
        zSig0 = zSig1;
        zSig1 = 0;
        zExp -= 64;
    }
    int sh = clz_u64(zSig0);
    // A count of 64 means both words are zero, and a zero count needs no shift. Each is kept away
    // from the shift by 64 - sh or sh, as shifting by 64 is undefined.
    if (sh == 64) {
        zSig1 = 0;
    } else if (sh) {
        zSig0 = (zSig0 << sh) | (zSig1 >> (64 - sh));
        zSig1 <<= sh;
    }
    zExp -= sh;
    return roundAndPackFloatx80(roundingPrecision, zSign, zExp, zSig0, zSig1, status);
}

// Moves the leading one to bit 63 and returns the matching exponent, counted from 1 because
// denormals share that scale: aSig = 1 shifts by 63 and gives -62. The input must be nonzero, or
// the shift count would reach 64.
void normalizeFloatx80Subnormal(uint64_t aSig, int32_t *zExpPtr, uint64_t *zSigPtr)
{
    int sh = clz_u64(aSig);
    *zSigPtr = aSig << sh;
    *zExpPtr = 1 - sh;
}

floatx80 propagateFloatx80NaN(floatx80 a, floatx80 b, float_status *status)
{
    FloatParts128 pa, pb;
    if (!floatx80_unpack_canonical(&pa, a, status) || !floatx80_unpack_canonical(&pb, b, status)) {
        return floatx80_default_nan(status);
    }
    FloatParts128 r = parts_pick_nan(pa, pb, status);
    return floatx80_round_pack_canonical(&r, status);
}

floatx80 floatx80_round(floatx80 a, float_status *status)
{
    FloatParts128 p;
    if (!floatx80_unpack_canonical(&p, a, status)) {
        return floatx80_default_nan(status);
    }
    // Unpacking keeps full precision, so the rounding to the status precision happens in this one
    // call.
    return floatx80_round_pack_canonical(&p, status);
}

// --- Arithmetic -------------------------------------------------------------------

static bool unpack2(FloatParts128 *pa, FloatParts128 *pb, floatx80 a, floatx80 b, float_status *s)
{
    // If the first operand is rejected, the second is not unpacked and pb stays unset.
    return floatx80_unpack_canonical(pa, a, s) && floatx80_unpack_canonical(pb, b, s);
}

// EXPR names pa, pb and s, which are the locals and the parameter of the generated function, so
// these names can't change on their own.
#define X80_BINOP(NAME, EXPR)                                                                      \
    floatx80 floatx80_##NAME(floatx80 a, floatx80 b, float_status *s)                              \
    {                                                                                              \
        FloatParts128 pa, pb;                                                                      \
        if (!unpack2(&pa, &pb, a, b, s)) {                                                         \
            return floatx80_default_nan(s);                                                        \
        }                                                                                          \
        FloatParts128 r = EXPR;                                                                    \
        return floatx80_round_pack_canonical(&r, s);                                               \
    }
X80_BINOP(add, parts_addsub(pa, pb, s, false))
X80_BINOP(sub, parts_addsub(pa, pb, s, true))
X80_BINOP(mul, parts_mul(pa, pb, s))
X80_BINOP(div, parts_div(pa, pb, s))

floatx80 floatx80_sqrt(floatx80 a, float_status *s)
{
    FloatParts128 p;
    if (!floatx80_unpack_canonical(&p, a, s)) {
        return floatx80_default_nan(s);
    }
    parts_sqrt(&p, s, &floatx80_params[s->floatx80_rounding_precision]);
    return floatx80_round_pack_canonical(&p, s);
}

// The quotient is cleared first so that it is defined even on the early return. A null pointer is
// what tells parts_modrem to compute the other kind of remainder, so with mod false the caller's
// quotient stays 0.
floatx80 floatx80_modrem(floatx80 a, floatx80 b, bool mod, uint64_t *quotient, float_status *s)
{
    *quotient = 0;
    FloatParts128 pa, pb;
    if (!unpack2(&pa, &pb, a, b, s)) {
        return floatx80_default_nan(s);
    }
    parts_modrem(&pa, pb, mod ? quotient : nullptr, s);
    return floatx80_round_pack_canonical(&pa, s);
}

floatx80 floatx80_mod(floatx80 a, floatx80 b, float_status *s)
{
    uint64_t q;
    return floatx80_modrem(a, b, true, &q, s);
}

floatx80 floatx80_rem(floatx80 a, floatx80 b, float_status *s)
{
    uint64_t q;
    return floatx80_modrem(a, b, false, &q, s);
}

floatx80 floatx80_scalbn(floatx80 a, int n, float_status *s)
{
    FloatParts128 p;
    if (!floatx80_unpack_canonical(&p, a, s)) {
        return floatx80_default_nan(s);
    }
    parts_scalbn(&p, n, s);
    return floatx80_round_pack_canonical(&p, s);
}

floatx80 floatx80_round_to_int(floatx80 a, float_status *s)
{
    FloatParts128 p;
    if (!floatx80_unpack_canonical(&p, a, s)) {
        return floatx80_default_nan(s);
    }
    parts_round_to_int(&p, s->float_rounding_mode, 0, s,
                       &floatx80_params[s->floatx80_rounding_precision]);
    return floatx80_round_pack_canonical(&p, s);
}

FloatRelation floatx80_do_compare(floatx80 a, floatx80 b, float_status *s, bool is_quiet)
{
    FloatParts128 pa, pb;
    if (!unpack2(&pa, &pb, a, b, s)) {
        // A rejected encoding compares as unordered and has raised invalid while being unpacked,
        // even when is_quiet is set.
        return float_relation_unordered;
    }
    return parts_compare(&pa, &pb, s, is_quiet);
}
FloatRelation floatx80_compare(floatx80 a, floatx80 b, float_status *s)
{
    return floatx80_do_compare(a, b, s, false);
}
FloatRelation floatx80_compare_quiet(floatx80 a, floatx80 b, float_status *s)
{
    return floatx80_do_compare(a, b, s, true);
}
