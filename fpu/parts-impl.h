// The format-independent algorithms on unpacked values, written once as
// templates over the parts width: FloatParts64 (one fraction word, double
// width 128 bits) and FloatParts128 (two words, double width 256 bits).  The
// algorithms leave results exact or with a jam bit; only uncanon_normal rounds.
#pragma once

#include "fpu/softfloat-parts.h"
#include "fpu/wide-int.h"

#include <assert.h>

// The code here works on values split into class, sign, exponent and fraction: parts_canonicalize
// unpacks them, an arithmetic routine combines them, and parts_uncanon rounds and prepares them
// for packing. Canonicalising turns a biased exponent and right-aligned fraction into an unbiased
// exponent and a fraction whose top bit is the integer bit. Finite non-zero operands must keep
// that top bit set in between, because carry detection, comparison and division rely on it. The
// two-operand and fused routines pick their case from an OR of class masks. Modes, NaN rules and
// accumulated flags travel in the shared float_status, so the order of the tests decides which
// flags are raised.
#define FPU_INLINE __attribute__((always_inline))

// Maps a parts type to what the algorithms need from it: F, an integer holding the whole fraction,
// W, the double-width type for products and dividends, and N, the bits in F. top() gives the most
// significant 64 bits, which is enough for the conversions to 64-bit integers.
template <class P> struct PartsTraits;

template <> struct PartsTraits<FloatParts64> {
    using F = uint64_t;
    using W = u128;
    static constexpr int N = 64;
    static F get(const FloatParts64 &p) { return p.frac; }
    static void set(FloatParts64 &p, F f) { p.frac = f; }
    static uint64_t top(const FloatParts64 &p) { return p.frac; }
};

template <> struct PartsTraits<FloatParts128> {
    using F = u128;
    using W = U256;
    static constexpr int N = 128;
    static F get(const FloatParts128 &p) { return ((u128)p.frac_hi << 64) | p.frac_lo; }
    static void set(FloatParts128 &p, F f)
    {
        p.frac_hi = (uint64_t)(f >> 64);
        p.frac_lo = (uint64_t)f;
    }
    static uint64_t top(const FloatParts128 &p) { return p.frac_hi; }
};

template <class P> using FracOf = typename PartsTraits<P>::F;

template <class P> static inline FracOf<P> frac_of(const P &p)
{
    return PartsTraits<P>::get(p);
}
template <class P> static inline void set_frac(P &p, FracOf<P> f)
{
    PartsTraits<P>::set(p, f);
}
// The integer bit of a normalised fraction, so a value is frac / 2^(N-1) * 2^exp. With N = 64, a
// fraction of 0xc000000000000000 and exp 1 stand for 1.5 * 2 = 3.
template <class P> static constexpr FracOf<P> frac_top_bit()
{
    return FracOf<P>(1) << (PartsTraits<P>::N - 1);
}

// Relies on the NaN classes being the last enumerators of FloatClass; a class added after them
// would be taken for a NaN.
static inline bool is_nan(FloatClass c)
{
    return c >= float_class_qnan;
}
static inline bool is_snan(FloatClass c)
{
    return c == float_class_snan;
}
static inline bool is_qnan(FloatClass c)
{
    return c == float_class_qnan;
}
static inline bool is_anynorm(FloatClass c)
{
    return c == float_class_normal || c == float_class_denormal;
}

// Called where a denormal operand takes part in the result. An operation that returns a NaN
// because of a NaN operand does not report the denormal beside it.
static inline void raise_d(float_status *s)
{
    float_raise(float_flag_input_denormal_used, s);
}

// --- NaN rules ----------------------------------------------------------

// Whether a NaN with this fraction msb is signalling, under the status rule.
static inline bool snan_by_msb(bool msb, const float_status *s)
{
    switch (s->float_snan_rule) {
    case float_snan_bit_is_zero:
        return !msb;
    case float_snan_bit_is_one:
        return msb;
    case float_snan_never:
        return false;
    }
    assert(!"float_snan_rule is valid");
    return false;
}

// Works on the top 64 fraction bits of a canonical NaN, where bit 63 is the integer bit position
// and bit 62 is the msb of the stored fraction, the one that separates quiet from signalling.
static inline uint64_t parts_silence_nan_frac(uint64_t top, const float_status *s)
{
    switch (s->float_snan_rule) {
    case float_snan_bit_is_zero:
        return top | (UINT64_C(1) << 62);
    case float_snan_bit_is_one:
        // Clearing the msb alone could leave a zero fraction, which would read back as infinity,
        // so the next bit down is set as well.
        return (top & ~(UINT64_C(1) << 62)) | (UINT64_C(1) << 61);
    default:
        assert(!"parts_silence_nan_frac: no signalling NaN under this rule");
        return top;
    }
}

// Changes only the top word of the fraction, so the rest of the payload survives, and moves the
// class to quiet to match.
template <class P> static inline void parts_silence_nan(P *p, const float_status *s)
{
    constexpr int N = PartsTraits<P>::N;
    FracOf<P> f = frac_of(*p);
    uint64_t top = parts_silence_nan_frac((uint64_t)(f >> (N - 64)), s);
    if constexpr (N == 64) {
        f = top;
    } else {
        // The cast to uint64_t keeps the low word of the old fraction under the new top word.
        f = ((u128)top << 64) | (uint64_t)f;
    }
    set_frac(*p, f);
    p->cls = float_class_qnan;
}

// Expands the 8-bit pattern: bit 7 is the sign, bits 6 to 0 land in fraction bits 62 to 56 of the
// top word, and bit 0 is repeated through everything below. Pattern 0x40 gives a positive NaN with
// only bit 62 set; 0x7f gives all fraction bits from 62 down set.
template <class P> static inline P parts_default_nan(const float_status *s)
{
    uint8_t pat = s->default_nan_pattern;
    assert(pat != 0 && "dnan_pattern != 0");
    P p;
    p.cls = float_class_qnan;
    p.sign = pat >> 7;
    // A placeholder outside any format's range; parts_uncanon replaces it with the format's
    // exp_max.
    p.exp = INT32_MAX;
    uint64_t top = (uint64_t)(pat & 0x7f) << 56;
    bool fill = pat & 1;
    if (fill) {
        top |= (UINT64_C(1) << 56) - 1;
    }
    if constexpr (PartsTraits<P>::N == 64) {
        p.frac = top;
    } else {
        p.frac_hi = top;
        p.frac_lo = fill ? ~UINT64_C(0) : 0;
    }
    return p;
}

// NaN result for an operation with one operand. A signalling NaN raises invalid even when the
// default NaN then replaces it; a quiet NaN passes through without a flag.
template <class P> static inline P parts_return_nan(P a, float_status *s)
{
    switch (a.cls) {
    case float_class_snan:
        float_raise(float_flag_invalid | float_flag_invalid_snan, s);
        if (s->default_nan_mode) {
            return parts_default_nan<P>(s);
        }
        parts_silence_nan(&a, s);
        return a;
    case float_class_qnan:
        if (s->default_nan_mode) {
            return parts_default_nan<P>(s);
        }
        return a;
    default:
        assert(!"parts_return_nan: operand is a NaN");
        return a;
    }
}

// NaN result for two operands of which at least one is a NaN. The flag is raised before the
// default NaN shortcut, so that mode changes the value returned but not the exceptions.
template <class P> static inline P parts_pick_nan(P a, P b, float_status *s)
{
    bool have_snan = is_snan(a.cls) || is_snan(b.cls);
    if (have_snan) {
        float_raise(float_flag_invalid | float_flag_invalid_snan, s);
    }
    if (s->default_nan_mode) {
        return parts_default_nan<P>(s);
    }
    bool pick_b = false;
    switch (s->float_2nan_prop_rule) {
    // The rules with an s prefer a signalling NaN over a quiet one and use the operand order to
    // break ties; the plain ab and ba rules look at the order alone.
    case float_2nan_prop_s_ab:
        if (have_snan) {
            pick_b = !is_snan(a.cls);
        } else {
            pick_b = !is_nan(a.cls);
        }
        break;
    case float_2nan_prop_s_ba:
        if (have_snan) {
            pick_b = is_snan(b.cls);
        } else {
            pick_b = is_nan(b.cls);
        }
        break;
    case float_2nan_prop_ab:
        pick_b = !is_nan(a.cls);
        break;
    case float_2nan_prop_ba:
        pick_b = is_nan(b.cls);
        break;
    // With two NaNs of the same class the larger fraction wins; with one quiet and one signalling
    // the quiet one wins.
    case float_2nan_prop_x87:
        if (!is_nan(a.cls)) {
            pick_b = true;
        } else if (!is_nan(b.cls)) {
            pick_b = false;
        } else if (a.cls == b.cls) {
            FracOf<P> fa = frac_of(a), fb = frac_of(b);
            if (fa != fb) {
                pick_b = fb > fa;
            } else {
                // Equal fractions leave the sign to decide: a is kept only when it is positive and
                // b negative, otherwise b is taken.
                pick_b = !(!a.sign && b.sign);
            }
        } else {
            pick_b = is_qnan(b.cls);
        }
        break;
    default:
        assert(!"float_2nan_prop_rule is set");
    }
    P r = pick_b ? b : a;
    // The chosen operand may still be signalling, and a result must be quiet.
    if (is_snan(r.cls)) {
        parts_silence_nan(&r, s);
    }
    return r;
}

// NaN result for a * b + c. The caller guarantees a NaN among the three and passes the class masks
// it has already built, ab_mask for the factors and abc_mask for all operands.
template <class P>
static inline P parts_pick_nan_muladd(P a, P b, P c, float_status *s, int ab_mask, int abc_mask)
{
    bool have_snan = abc_mask & float_cmask_snan;
    if (have_snan) {
        float_raise(float_flag_invalid | float_flag_invalid_snan, s);
    }
    // The factors are exactly an infinity and a zero, so the NaN must be c. The product is invalid
    // in its own right, and float_infzeronan_rule decides both whether that is reported and
    // whether c or the default NaN is returned.
    if (ab_mask == float_cmask_infzero) {
        int rule = s->float_infzeronan_rule;
        if (!(rule & float_infzeronan_suppress_invalid)) {
            float_raise(float_flag_invalid | float_flag_invalid_imz, s);
        }
        if (s->default_nan_mode) {
            return parts_default_nan<P>(s);
        }
        // The low two bits hold the choice of result; the suppress flag tested above is a separate
        // bit of the same value.
        switch (rule & 3) {
        case float_infzeronan_dnan_always:
            return parts_default_nan<P>(s);
        case float_infzeronan_dnan_if_qnan:
            if (is_qnan(c.cls)) {
                return parts_default_nan<P>(s);
            }
            break;
        case float_infzeronan_dnan_never:
            break;
        default:
            assert(!"float_infzeronan_rule is set");
        }
        if (is_snan(c.cls)) {
            parts_silence_nan(&c, s);
        }
        return c;
    }
    if (s->default_nan_mode) {
        return parts_default_nan<P>(s);
    }
    // The rule packs operand indices (0 for a, 1 for b, 2 for c) into two-bit fields, first
    // preference lowest. Fields holding 2, 0, 1 from the bottom mean try c, then a, then b.
    int rule = s->float_3nan_prop_rule;
    assert(rule != float_3nan_prop_none && "float_3nan_prop_rule is set");
    const P *ops[3] = {&a, &b, &c};
    // When the rule prefers signalling NaNs and one is present, the scan passes over quiet NaNs
    // even if they come earlier in the order.
    bool want_snan = have_snan && (rule & R_3NAN_SNAN_MASK);
    const P *taken = nullptr;
    for (int i = 0; i < 3 && !taken; i++) {
        int idx = (rule >> (2 * i)) & R_3NAN_1ST_MASK;
        assert(idx < 3);
        FloatClass cl = ops[idx]->cls;
        if (want_snan ? is_snan(cl) : is_nan(cl)) {
            taken = ops[idx];
        }
    }
    assert(taken);
    P r = *taken;
    if (is_snan(r.cls)) {
        parts_silence_nan(&r, s);
    }
    return r;
}

// --- Canonicalisation and rounding ----------------------------------------

template <class P>
static inline FPU_INLINE void parts_canonicalize(P *p, float_status *s, const FloatFmt *fmt)
{
    using F = FracOf<P>;
    // On entry exp is the raw biased field and the fraction is right-aligned. On return a finite
    // non-zero value has its integer bit at N-1 and an unbiased exponent, and a NaN has its
    // fraction msb at N-2.
    constexpr int N = PartsTraits<P>::N;
    F f = frac_of(*p);
    // In this mode an explicit-bit format gives exponent field 0 its own scale, half that of field
    // 1, instead of sharing it. parts_uncanon_normal has the matching adjustment, and the two must
    // stay in step.
    bool pdv = fmt->has_explicit_bit && (s->floatx80_behaviour & floatx80_pseudo_denormal_valid);
    if (p->exp == 0) {
        if (f == 0) {
            p->cls = float_class_zero;
        } else if (s->flush_inputs_to_zero) {
            float_raise(float_flag_input_denormal_flushed, s);
            p->cls = float_class_zero;
            // The fraction is cleared along with the class because parts_minmax compares the
            // fractions of zeros too.
            set_frac(*p, 0);
        } else {
            int sh = frac_clz(f);
            p->cls = float_class_denormal;
            // Shifting the leading one up to the integer bit costs sh, and the + 1 reflects that
            // field 0 shares the scale of field 1. With a 23-bit fraction, shift 40 and bias 127,
            // the smallest denormal f = 1 has sh = 63 and gets 40 - 127 - 63 + 1 = -149.
            p->exp = fmt->frac_shift - fmt->exp_bias - sh + (pdv ? 0 : 1);
            set_frac(*p, f << sh);
        }
        return;
    }
    if (p->exp == fmt->exp_max) {
        if (fmt->exp_max_kind == float_expmax_ieee) {
            if (f == 0) {
                p->cls = float_class_inf;
            } else {
                f <<= fmt->frac_shift;
                set_frac(*p, f);
                bool msb = (f >> (N - 2)) & 1;
                p->cls = snan_by_msb(msb, s) ? float_class_snan : float_class_qnan;
            }
            return;
        }
        // This kind of format has no infinity and a single NaN fraction, 7. Other fractions at
        // exp_max fall through and are treated as ordinary normals, as is the whole top exponent
        // in a float_expmax_normal format.
        if (fmt->exp_max_kind == float_expmax_e4m3 && f == 7) {
            set_frac(*p, f << fmt->frac_shift);
            p->cls = s->e4m3_nan_is_snan ? float_class_snan : float_class_qnan;
            return;
        }
    }
    p->cls = float_class_normal;
    p->exp -= fmt->exp_bias;
    set_frac(*p, (f << fmt->frac_shift) | frac_top_bit<P>());
}

// The increment for the rounding mode at a rounding point given by mask,
// and whether an overflow in that mode delivers the largest finite value.
template <class F>
static inline F round_increment(FloatRoundMode mode, bool sign, F frac, F mask, bool *sat)
{
    // lsb is the lowest bit that survives rounding and half is the tie point. For mask 7 they are
    // 8 and 4.
    F lsb = mask + 1, half = (mask >> 1) + 1;
    *sat = false;
    switch (mode) {
    case float_round_nearest_even_max:
        *sat = true;
        [[fallthrough]];
    case float_round_nearest_even:
        // Adding half and then masking rounds to nearest; the one exception is a tie whose kept
        // bit is already even. With mask 7, 4 gets 0 and stays at 0, while 12 gets 4 and becomes
        // 16.
        return ((frac & lsb) == 0 && (frac & mask) == half) ? 0 : half;
    case float_round_ties_away:
        return half;
    case float_round_to_zero:
        *sat = true;
        return 0;
    case float_round_down:
        *sat = !sign;
        // A directed mode moves away from zero on one sign only. Adding mask carries into the lsb
        // exactly when some discarded bit is set.
        return sign ? mask : 0;
    case float_round_up:
        *sat = sign;
        return sign ? 0 : mask;
    case float_round_to_odd:
        *sat = true;
        // If the kept lsb is already 1 truncation leaves it odd; if it is 0, adding mask turns any
        // non-zero remainder into a 1 there without carrying further.
        return (frac & lsb) ? 0 : mask;
    case float_round_to_odd_inf:
        return (frac & lsb) ? 0 : mask;
    }
    assert(!"rounding mode is valid");
    return 0;
}

// Rounds a finite non-zero value to the format and leaves exp as the biased field and the fraction
// right-aligned. The class may change to zero, infinity or NaN. Flags are gathered locally because
// several paths replace them rather than add to them, then raised once at the end.
template <class P>
static inline FPU_INLINE void parts_uncanon_normal(P *p, float_status *s, const FloatFmt *fmt,
                                                   bool saturate)
{
    using F = FracOf<P>;
    constexpr F top = frac_top_bit<P>();
    const F mask = (F)fmt->round_mask;
    const int exp_max = fmt->exp_max;
    FloatRoundMode mode = s->float_rounding_mode;
    F frac = frac_of(*p);
    bool sat;
    F inc = round_increment<F>(mode, p->sign, frac, mask, &sat);
    sat |= saturate;
    int e = p->exp + fmt->exp_bias;
    int flags = 0;
    bool pdv = fmt->has_explicit_bit && (s->floatx80_behaviour & floatx80_pseudo_denormal_valid);

    // Rounds at the normal precision. A sum smaller than frac means the addition wrapped past the
    // top, so the significand became 2.0: the lost bit is put back after a one-bit shift and the
    // exponent goes up by one.
    auto round_here = [&](F incr) {
        if (frac & mask) {
            flags |= float_flag_inexact;
            F r = frac + incr;
            if (r < frac) {
                r = (r >> 1) | top;
                e++;
            }
            frac = r & ~mask;
        }
    };

    // A positive biased exponent is in the normal range or above it. Overflow is tested after
    // rounding because the carry can push e from exp_max - 1 to exp_max.
    if (e > 0) {
        round_here(inc);
        if (e >= exp_max) {
            switch (fmt->exp_max_kind) {
            case float_expmax_ieee:
                // Trapped overflow keeps the rounded fraction and delivers a wrapped exponent, so
                // inexact stays set only if rounding lost something.
                if (s->rebias_overflow) {
                    flags |= float_flag_overflow;
                    e -= fmt->exp_re_bias;
                } else {
                    flags = float_flag_overflow | float_flag_inexact;
                    if (sat) {
                        e = exp_max - 1;
                        // All kept bits set at exponent exp_max - 1 is the largest finite value.
                        frac = ~mask;
                    } else {
                        p->cls = float_class_inf;
                        e = exp_max;
                        frac = 0;
                    }
                }
                break;
            case float_expmax_normal:
                // The top exponent encodes ordinary numbers here, so only values beyond it
                // overflow, and they become the largest number in every rounding mode since no
                // infinity exists.
                if (e > exp_max) {
                    e = exp_max;
                    frac = ~mask;
                    flags = fmt->overflow_raises_invalid ? float_flag_invalid
                                                         : float_flag_overflow | float_flag_inexact;
                }
                break;
            // At exp_max the bits 1.110 (0xe in the top nibble, stored fraction 6) are the largest
            // finite value; anything greater would collide with the NaN encoding 1.111. With bias
            // 7 and exp_max 15 the limit is 1.75 * 2^8 = 448.
            case float_expmax_e4m3:
                if (e > exp_max || (e == exp_max && (uint64_t)(frac >> (PartsTraits<P>::N - 64)) >
                                                        UINT64_C(0xe000000000000000))) {
                    flags = float_flag_overflow | float_flag_inexact;
                    if (sat) {
                        e = exp_max;
                        frac = (F)UINT64_C(0xe000000000000000) << (PartsTraits<P>::N - 64);
                    } else {
                        p->cls = float_class_qnan;
                        p->exp = exp_max;
                        // The fraction is written in its final right-aligned form, so this path
                        // returns before the common shift below, which would destroy it.
                        set_frac(*p, 7);
                        float_raise(flags, s);
                        return;
                    }
                }
                break;
            }
        }
    } else if (s->rebias_underflow) {
        e += fmt->exp_re_bias;
        round_here(inc);
        flags |= float_flag_underflow;
    } else if (s->flush_to_zero && s->ftz_before_rounding) {
        flags = float_flag_output_denormal_flushed;
        p->cls = float_class_zero;
        e = 0;
        frac = 0;
    } else {
        // With tininess detected after rounding, e == 0 is the doubtful case: the value is not
        // tiny if rounding at normal precision, with an unbounded exponent, would carry up to the
        // smallest normal. A sum that does not wrap means no such carry.
        bool tiny = s->tininess_before_rounding || e < 0;
        if (!tiny) {
            tiny = (F)(frac + inc) >= frac;
        }
        // Moves the significand to the fixed scale of the denormals. At e = 0 it shifts by 1,
        // which clears the integer bit; bits pushed out are kept as a jam bit so the rounding
        // still sees them.
        int shift = pdv ? -e : 1 - e;
        frac = shr_jam(frac, shift);
        bool carried = false;
        if (frac & mask) {
            switch (mode) {
            case float_round_nearest_even:
            case float_round_nearest_even_max:
            case float_round_to_odd:
            case float_round_to_odd_inf:
                // These modes look at the lsb or test for a tie, and the shift has changed both,
                // so the earlier increment is stale. The remaining modes depend on the sign at
                // most and can keep theirs.
                inc = round_increment<F>(mode, p->sign, frac, mask, &sat);
                break;
            default:
                break;
            }
            flags |= float_flag_inexact;
            F r = frac + inc;
            if (r < frac) {
                // Only reachable unshifted (pseudo-denormals): the smallest normal.
                r = (r >> 1) | top;
                carried = true;
            }
            frac = r & ~mask;
        }
        // Rounding up can fill the integer bit, and the result is then the smallest normal with
        // exponent field 1. In the pseudo-denormal mode a set integer bit with field 0 is a valid
        // encoding, so only a real carry moves the field.
        e = carried ? 1 : (!pdv && (frac & top)) ? 1 : 0;
        bool inexact = flags & float_flag_inexact;
        if (!tiny) {
            flags = inexact ? float_flag_inexact : 0;
        } else if (s->flush_to_zero) {
            flags = float_flag_output_denormal_flushed | (inexact ? float_flag_inexact : 0);
            p->cls = float_class_zero;
            e = 0;
            frac = 0;
        } else {
            // An exact denormal raises nothing; underflow is reported only together with inexact.
            flags = inexact ? float_flag_underflow | float_flag_inexact : 0;
            if (frac == 0) {
                p->cls = float_class_zero;
            }
        }
    }
    p->exp = e;
    // For a normal result the integer bit is still present after the shift, just above the stored
    // fraction bits.
    set_frac(*p, frac >> fmt->frac_shift);
    float_raise(flags, s);
}

// Final step of an operation: finite values go through rounding, while zeros, infinities and NaNs
// get their exponent and fraction written here. Routines may therefore return zeros and infinities
// with only class and sign filled in.
template <class P>
static inline FPU_INLINE void parts_uncanon(P *p, float_status *s, const FloatFmt *fmt,
                                            bool saturate)
{
    switch (p->cls) {
    case float_class_normal:
    case float_class_denormal:
        parts_uncanon_normal(p, s, fmt, saturate);
        return;
    case float_class_zero:
        p->exp = 0;
        set_frac(*p, 0);
        return;
    case float_class_inf:
        switch (fmt->exp_max_kind) {
        case float_expmax_ieee:
            p->exp = fmt->exp_max;
            set_frac(*p, 0);
            return;
        case float_expmax_e4m3:
            p->exp = fmt->exp_max;
            // Without an infinity encoding, the value becomes the largest finite number (fraction
            // 6) when saturating and the NaN (fraction 7) otherwise.
            if (saturate) {
                set_frac(*p, 6);
            } else {
                p->cls = float_class_qnan;
                set_frac(*p, 7);
            }
            return;
        default:
            break;
        }
        assert(!"parts_uncanon: infinity in a format without one");
        return;
    case float_class_qnan:
    case float_class_snan:
        p->exp = fmt->exp_max;
        switch (fmt->exp_max_kind) {
        case float_expmax_ieee:
            // The payload bits that do not fit the format are dropped without rounding or flags.
            set_frac(*p, frac_of(*p) >> fmt->frac_shift);
            return;
        case float_expmax_e4m3:
            set_frac(*p, 7);
            return;
        default:
            break;
        }
        assert(!"parts_uncanon: NaN in a format without one");
        return;
    default:
        break;
    }
    assert(!"parts_uncanon: class is valid");
}

// --- Arithmetic -----------------------------------------------------------

template <class P> static inline void parts_add_normal(P *a, const P *b)
{
    using F = FracOf<P>;
    F fa = frac_of(*a), fb = frac_of(*b);
    if (a->exp > b->exp) {
        fb = shr_jam(fb, a->exp - b->exp);
    } else if (a->exp < b->exp) {
        fa = shr_jam(fa, b->exp - a->exp);
        a->exp = b->exp;
    }
    F r = fa + fb;
    // The sum wrapped, so the true significand is 2 or more. Halving it with a jam keeps the bit
    // that drops out: 1.5 + 1.5 = 3 becomes 1.5 with the exponent one higher.
    if (r < fa) {
        r = shr_jam(r, 1) | frac_top_bit<P>();
        a->exp++;
    }
    a->cls = float_class_normal;
    set_frac(*a, r);
}

// Subtracts the magnitude of b from that of a, flipping the sign of a when b is larger. Returns
// false when the two cancel exactly, leaving the sign of the zero to the caller, since it depends
// on the rounding mode.
template <class P> static inline bool parts_sub_normal(P *a, const P *b)
{
    using F = FracOf<P>;
    F fa = frac_of(*a), fb = frac_of(*b), r;
    if (a->exp > b->exp) {
        r = fa - shr_jam(fb, a->exp - b->exp);
    } else if (a->exp == b->exp) {
        r = fa - fb;
        if (fa < fb) {
            r = -r;
            a->sign = !a->sign;
        }
    } else {
        a->sign = !a->sign;
        r = fb - shr_jam(fa, b->exp - a->exp);
        a->exp = b->exp;
    }
    if (r == 0) {
        a->cls = float_class_zero;
        set_frac(*a, 0);
        return false;
    }
    // Cancellation can clear leading bits; the shift restores the integer bit and the exponent
    // drops by the same amount. 1.5 - 1.25 = 0.25 needs a shift of 2.
    int sh = frac_clz(r);
    a->exp -= sh;
    a->cls = float_class_normal;
    set_frac(*a, r << sh);
    return true;
}

template <class P> static inline P parts_addsub(P a, P b, float_status *s, bool subtract)
{
    int ab_mask = float_cmask(a.cls) | float_cmask(b.cls);
    if (ab_mask & float_cmask_anynan) {
        return parts_pick_nan(a, b, s);
    }
    if (ab_mask & float_cmask_denormal) {
        raise_d(s);
    }
    // The sign is flipped only after the NaN test, so subtraction leaves the sign of a propagated
    // NaN b alone. From here on subtraction is addition.
    b.sign ^= subtract;
    bool rd = s->float_rounding_mode == float_round_down;
    if (a.sign == b.sign) {
        if (a.cls == float_class_inf) {
            return a;
        }
        if (b.cls == float_class_inf) {
            return b;
        }
        if (is_anynorm(a.cls) && is_anynorm(b.cls)) {
            parts_add_normal(&a, &b);
            return a;
        }
    } else {
        if (a.cls == float_class_inf && b.cls == float_class_inf) {
            float_raise(float_flag_invalid | float_flag_invalid_isi, s);
            return parts_default_nan<P>(s);
        }
        if (a.cls == float_class_inf) {
            return a;
        }
        if (b.cls == float_class_inf) {
            return b;
        }
        if (is_anynorm(a.cls) && is_anynorm(b.cls)) {
            if (!parts_sub_normal(&a, &b)) {
                // An exact cancellation gives +0, or -0 when rounding down.
                a.sign = rd;
            }
            return a;
        }
        if (a.cls == float_class_zero && b.cls == float_class_zero) {
            a.sign = rd;
            return a;
        }
    }
    // At least one operand is zero here and no infinity is left, so the other operand is the exact
    // result. For two zeros of equal sign either one will do.
    if (a.cls == float_class_zero) {
        return b;
    }
    return a;
}

template <class P> static inline P parts_mul(P a, P b, float_status *s)
{
    using T = PartsTraits<P>;
    int ab_mask = float_cmask(a.cls) | float_cmask(b.cls);
    bool sign = a.sign ^ b.sign;
    // True when both operands are finite and non-zero, the common case, tested first.
    if (!(ab_mask & ~float_cmask_anynorm)) {
        if (ab_mask & float_cmask_denormal) {
            raise_d(s);
        }
        auto w = wmul(frac_of(a), frac_of(b));
        a.exp += b.exp;
        // Two significands in [1, 2) multiply to [1, 4). A set top bit means at least 2 and raises
        // the exponent; otherwise one left shift normalises. 1.5 * 1.5 = 2.25 takes the first
        // path, 1.25 * 1.25 = 1.5625 the second.
        if (whi(w) >> (T::N - 1)) {
            a.exp++;
        } else {
            w = wshl(w, 1);
        }
        set_frac(a, wtrunc_jam(w));
        a.cls = float_class_normal;
        a.sign = sign;
        return a;
    }
    // Equality, not a bit test: exactly one infinity and one zero, with no NaN involved.
    if (ab_mask == float_cmask_infzero) {
        float_raise(float_flag_invalid | float_flag_invalid_imz, s);
        return parts_default_nan<P>(s);
    }
    if (ab_mask & float_cmask_anynan) {
        return parts_pick_nan(a, b, s);
    }
    if (ab_mask & float_cmask_denormal) {
        raise_d(s);
    }
    // What remains has an infinity or a zero but not both, and that operand supplies the class of
    // the result.
    P r = (ab_mask & float_cmask_inf) ? (a.cls == float_class_inf ? a : b)
                                      : (a.cls == float_class_zero ? a : b);
    r.sign = sign;
    return r;
}

// Computes a * b + c with a single rounding: the product is kept exact in double width, and c is
// widened to match before the two are added. The negate flags act on local copies of the signs, so
// a propagated NaN keeps its own sign.
template <class P> static inline P parts_muladd(P a, P b, P c, int flags, float_status *s)
{
    using T = PartsTraits<P>;
    using W = typename T::W;
    int ab_mask = float_cmask(a.cls) | float_cmask(b.cls);
    int abc_mask = ab_mask | float_cmask(c.cls);
    bool p_sign = a.sign ^ b.sign ^ !!(flags & float_muladd_negate_product);
    bool c_sign = c.sign ^ !!(flags & float_muladd_negate_c);
    bool rd = s->float_rounding_mode == float_round_down;

    // The factors must be finite and non-zero, while c may also be zero; other combinations need
    // no wide arithmetic.
    if (!(ab_mask & ~float_cmask_anynorm) &&
        !(float_cmask(c.cls) & ~(float_cmask_anynorm | float_cmask_zero))) {
        if (abc_mask & float_cmask_denormal) {
            raise_d(s);
        }
        W prod = wmul(frac_of(a), frac_of(b));
        int pexp = a.exp + b.exp;
        if (whi(prod) >> (T::N - 1)) {
            pexp++;
        } else {
            prod = wshl(prod, 1);
        }
        P r;
        r.cls = float_class_normal;
        // Nothing to add, so the product is the answer with its own sign, whatever the sign of c.
        if (c.cls == float_class_zero) {
            r.sign = p_sign;
            r.exp = pexp;
            set_frac(r, wtrunc_jam(prod));
            return r;
        }
        // The fraction of c goes in the high half, so that its integer bit lines up with that of
        // the normalised product.
        W cw = wmake(frac_of(c), 0);
        if (p_sign == c_sign) {
            int e = pexp;
            if (pexp > c.exp) {
                cw = wshr_jam(cw, pexp - c.exp);
            } else if (c.exp > pexp) {
                prod = wshr_jam(prod, c.exp - pexp);
                e = c.exp;
            }
            bool carry;
            W sum = wadd(prod, cw, &carry);
            if (carry) {
                // The carry is the bit above the wide word; after the shift it is put back at the
                // top.
                sum = wor_top(wshr_jam(sum, 1));
                e++;
            }
            r.sign = p_sign;
            r.exp = e;
            set_frac(r, wtrunc_jam(sum));
            return r;
        }
        // Opposite signs: the larger magnitude is the minuend and gives its sign. With unequal
        // exponents the normalised operand with the higher exponent is the larger, so a comparison
        // is needed only when they match.
        W diff;
        int e;
        if (pexp > c.exp) {
            diff = wsub(prod, wshr_jam(cw, pexp - c.exp));
            r.sign = p_sign;
            e = pexp;
        } else if (c.exp > pexp) {
            diff = wsub(cw, wshr_jam(prod, c.exp - pexp));
            r.sign = c_sign;
            e = c.exp;
        } else {
            e = pexp;
            if (wlt(prod, cw)) {
                diff = wsub(cw, prod);
                r.sign = c_sign;
            } else {
                diff = wsub(prod, cw);
                r.sign = p_sign;
            }
        }
        if (!wnz(diff)) {
            r.cls = float_class_zero;
            r.sign = rd;
            set_frac(r, 0);
            return r;
        }
        int sh = wclz(diff);
        // Normalising before wtrunc_jam matters: after heavy cancellation the significant bits sit
        // in the low half, and truncating first would lose them.
        diff = wshl(diff, sh);
        r.exp = e - sh;
        set_frac(r, wtrunc_jam(diff));
        return r;
    }
    // Tested ahead of infinity times zero, because with a NaN c that case follows its own rule
    // inside parts_pick_nan_muladd.
    if (abc_mask & float_cmask_anynan) {
        return parts_pick_nan_muladd(a, b, c, s, ab_mask, abc_mask);
    }
    if (ab_mask == float_cmask_infzero) {
        float_raise(float_flag_invalid | float_flag_invalid_imz, s);
        return parts_default_nan<P>(s);
    }
    if (ab_mask & float_cmask_inf) {
        if (c.cls == float_class_inf && c_sign != p_sign) {
            float_raise(float_flag_invalid | float_flag_invalid_isi, s);
            return parts_default_nan<P>(s);
        }
        if (abc_mask & float_cmask_denormal) {
            raise_d(s);
        }
        // exp and the fraction are left unset; parts_uncanon supplies them for an infinity.
        P r;
        r.cls = float_class_inf;
        r.sign = p_sign;
        return r;
    }
    if (abc_mask & float_cmask_denormal) {
        raise_d(s);
    }
    // The product is zero whenever c is, as a zero c with non-zero factors was handled above. Two
    // zeros of opposite sign sum to +0, or -0 when rounding down, unless the caller's flag asks
    // for the sign of c to be kept.
    if (c.cls == float_class_zero && c_sign != p_sign &&
        !(flags & float_muladd_suppress_add_product_zero)) {
        c.sign = rd;
        return c;
    }
    // Either c is infinite or the product is zero, so c passes through with its adjusted sign.
    c.sign = c_sign;
    return c;
}

template <class P> static inline P parts_div(P a, P b, float_status *s)
{
    using T = PartsTraits<P>;
    using F = FracOf<P>;
    int ab_mask = float_cmask(a.cls) | float_cmask(b.cls);
    bool sign = a.sign ^ b.sign;
    if (!(ab_mask & ~float_cmask_anynorm)) {
        if (ab_mask & float_cmask_denormal) {
            raise_d(s);
        }
        F fa = frac_of(a), fb = frac_of(b), q;
        int exp = a.exp - b.exp;
        F n_hi, n_lo;
        // The dividend is scaled so that the quotient fills exactly N bits. Both branches keep
        // n_hi below fb, which the wide division needs for its quotient to fit in one word. For fa
        // < fb the ratio lies in (1/2, 1), so a full N-bit scale is used and the exponent drops by
        // one; otherwise the scale is N - 1 bits.
        if (fa < fb) {
            n_hi = fa;
            n_lo = 0;
            exp--;
        } else {
            n_hi = fa >> 1;
            n_lo = fa << (T::N - 1);
        }
        bool rem_nz;
        if constexpr (T::N == 64) {
            uint64_t r;
            q = div128by64(wmake(n_hi, n_lo), fb, &r);
            rem_nz = r != 0;
        } else {
            u128 r;
            q = div256by128(wmake(n_hi, n_lo), fb, &r);
            rem_nz = r != 0;
        }
        // A non-zero remainder is folded into bit 0, so rounding can tell an inexact quotient from
        // an exact one or a tie.
        set_frac(a, q | rem_nz);
        a.exp = exp;
        a.sign = sign;
        return a;
    }
    if (ab_mask == float_cmask_zero) {
        float_raise(float_flag_invalid | float_flag_invalid_zdz, s);
        return parts_default_nan<P>(s);
    }
    if (ab_mask == float_cmask_inf) {
        float_raise(float_flag_invalid | float_flag_invalid_idi, s);
        return parts_default_nan<P>(s);
    }
    if (ab_mask & float_cmask_anynan) {
        return parts_pick_nan(a, b, s);
    }
    // Division by zero does not report a denormal dividend; the other remaining cases do report a
    // denormal operand.
    if ((ab_mask & float_cmask_denormal) && b.cls != float_class_zero) {
        raise_d(s);
    }
    P r;
    r.sign = sign;
    if (a.cls == float_class_inf) {
        r.cls = float_class_inf;
    } else if (a.cls == float_class_zero || b.cls == float_class_inf) {
        r.cls = float_class_zero;
    } else {
        // Only a finite non-zero dividend over zero gets here. Infinity over zero took the first
        // branch and is exact, raising no flag.
        float_raise(float_flag_divbyzero, s);
        r.cls = float_class_inf;
    }
    return r;
}

// Reciprocal square-root seeds: entry i is round(2^17 / (sqrt(lo) + sqrt(hi)))
// over the significand interval [lo, hi) it covers ([2, 4) for i < 64,
// [1, 2) from 64), about 2^16 / sqrt(m).
extern const uint16_t rsqrt_tab[128];

// floor(sqrt(x)) for x in [2^126, 2^128), with its remainder: a table seed,
// two 32-bit Newton steps on the reciprocal, a root estimate, one Heron
// step in 64-bit arithmetic, then an exact correction.
static inline uint64_t isqrt128(u128 x, u128 *rem)
{
    uint64_t m = (uint64_t)(x >> 96); // the radicand in [1, 4) scaled by 2^30
    // The top bit of m picks the half of the table, and the six bits below the leading one pick
    // the entry. m = 2^30 (a radicand of 1) gives index 64, and m = 2^31 (2) gives index 0.
    int idx = (m >= (UINT64_C(1) << 31) ? 0 : 64) +
              (int)((m >> (m >= (UINT64_C(1) << 31) ? 25 : 24)) & 63);
    uint64_t r = (uint64_t)rsqrt_tab[idx] << 16; // 1/sqrt(m) scaled by 2^32
    // Each pass computes r * (3 - m * r^2) / 2 in fixed point; u is the factor (3 - m * r^2) / 2
    // scaled by 2^32. The relative error is roughly squared each time.
    for (int i = 0; i < 2; i++) {
        uint64_t r2 = (uint64_t)(((u128)r * r) >> 32);
        uint64_t mr2 = (uint64_t)(((u128)m * r2) >> 30);
        uint64_t u = (UINT64_C(3) << 31) - (mr2 >> 1);
        r = (uint64_t)(((u128)r * u) >> 32);
    }
    uint64_t sroot = (uint64_t)(((u128)m * r) >> 30); // sqrt(m) scaled by 2^32
    u128 est = (u128)sroot << 31;
    // The true root lies in [2^63, 2^64), so the estimate is clamped to that range, which also
    // keeps the divisor in the next step away from zero.
    if (est < (u128(1) << 63)) {
        est = u128(1) << 63;
    }
    if (est >= (u128(1) << 64)) {
        est = ~UINT64_C(0);
    }
    u128 heron = (est + x / est) >> 1;
    uint64_t s = heron >= (u128(1) << 64) ? ~UINT64_C(0) : (uint64_t)heron;
    // The loops make the result exact however the estimate was rounded; its accuracy only
    // determines how often they run.
    while ((u128)s * s > x) {
        s--;
    }
    // The first test is needed because s + 1 is computed in 64 bits: at the maximum it would wrap
    // to 0, whose square is never above x, and the loop would not end.
    while (s != ~UINT64_C(0) && (u128)(s + 1) * (s + 1) <= x) {
        s++;
    }
    *rem = x - (u128)s * s;
    return s;
}

static inline bool u256_le(const U256 &a, const U256 &b)
{
    return !wlt(b, a);
}

// floor(sqrt(x)) for a 256-bit x in [2^254, 2^256), from the 64-bit root of
// its top half widened by one Newton step, then corrected exactly.
static inline u128 isqrt256(const U256 &x, bool *inexact)
{
    u128 rem_hi;
    uint64_t r_hi = isqrt128(x.hi, &rem_hi);
    // The root of the top half, moved up 64 bits, is a lower bound for the full root, so x - r0 *
    // r0 below cannot go negative.
    u128 r0 = (u128)r_hi << 64;
    U256 rem = wsub(x, wmul(r0, r0));
    // delta = rem / (2 * r0) = (rem >> 65) / r_hi
    U256 shifted = wmake(rem.hi >> 65, (rem.lo >> 65) | (rem.hi << 63));
    u128 delta = shifted.lo / r_hi;
    // The quotient is taken from the low half alone, so a non-zero high half saturates instead of
    // being dropped.
    if (shifted.hi) {
        delta = ~u128(0);
    }
    u128 r = r0 + delta;
    if (r < r0) {
        r = ~u128(0);
    }
    // The Newton step can land slightly above the root, since it ignores the square of delta. As
    // in isqrt128, stepping down and then up gives the exact floor, with a guard against wrapping
    // r + 1.
    while (wlt(x, wmul(r, r))) {
        r--;
    }
    while (r != ~u128(0) && u256_le(wmul(r + 1, r + 1), x)) {
        r++;
    }
    *inexact = wnz(wsub(x, wmul(r, r)));
    return r;
}

template <class P> static inline void parts_sqrt_normal(P *a)
{
    // The exponent must be even to be halved, so an odd one lends a factor of 2 to the
    // significand. The arithmetic shift at the end rounds down to match: exp -3 becomes -2, with
    // the root taken of twice the significand.
    bool odd = a->exp & 1;
    if constexpr (PartsTraits<P>::N == 64) {
        // Puts x in [2^126, 2^128), the range isqrt128 requires, so the root comes out with its
        // top bit set and needs no normalising. For 4.0 the exponent is 2, x is 2^126 and the root
        // 2^63, giving 1.0 with exponent 1.
        u128 x = (u128)a->frac << (odd ? 64 : 63);
        u128 rem;
        uint64_t r = isqrt128(x, &rem);
        a->frac = r | (rem != 0);
    } else {
        u128 f = frac_of(*a);
        U256 x = odd ? wmake(f, 0) : wmake(f >> 1, f << 127);
        bool inexact;
        u128 r = isqrt256(x, &inexact);
        set_frac(*a, r | inexact);
    }
    a->cls = float_class_normal;
    a->exp >>= 1;
}

// The root is floor(sqrt) of the significand scaled to the full word width
// with the remainder folded into bit 0: a marker below every format's
// precision that tells the rounding on which side the true root lies.
template <class P> static inline void parts_sqrt(P *a, float_status *s, const FloatFmt *fmt)
{
    (void)fmt;
    switch (a->cls) {
    case float_class_qnan:
    case float_class_snan:
        *a = parts_return_nan(*a, s);
        return;
    // The square root of -0 is -0, so a zero is returned whatever its sign; negative infinity and
    // negative numbers leave the switch for the invalid result.
    case float_class_zero:
        return;
    case float_class_inf:
        if (!a->sign) {
            return;
        }
        break;
    case float_class_normal:
    case float_class_denormal:
        if (!a->sign) {
            if (a->cls == float_class_denormal) {
                raise_d(s);
            }
            parts_sqrt_normal(a);
            return;
        }
        break;
    default:
        assert(!"parts_sqrt: class is valid");
    }
    float_raise(float_flag_invalid | float_flag_invalid_sqrt, s);
    *a = parts_default_nan<P>(s);
}

// (r * 2^c) divided by d, r < d, c up to the word width: quotient and remainder.
static inline uint64_t mod_chunk(uint64_t *r, int c, uint64_t d)
{
    uint64_t rem;
    uint64_t q = div128by64(c >= 128 ? 0 : ((u128)*r << c), d, &rem);
    *r = rem;
    return q;
}
static inline u128 mod_chunk(u128 *r, int c, u128 d)
{
    U256 n = wshl(wmake(0, *r), c);
    u128 rem;
    u128 q = div256by128(n, d, &rem);
    *r = rem;
    return q;
}

// Serves two operations. With mod_quot set the quotient is truncated and its low 64 bits are
// stored there; with a null mod_quot the quotient is rounded to nearest, ties to even, so the
// remainder can change sign. The result is exact in both.
template <class P> static inline void parts_modrem(P *a, P b, uint64_t *mod_quot, float_status *s)
{
    using T = PartsTraits<P>;
    using F = FracOf<P>;
    int ab_mask = float_cmask(a->cls) | float_cmask(b.cls);
    if (mod_quot) {
        *mod_quot = 0;
    }
    if (!(ab_mask & ~float_cmask_anynorm)) {
        if (ab_mask & float_cmask_denormal) {
            raise_d(s);
        }
    } else if (ab_mask & float_cmask_anynan) {
        *a = parts_pick_nan(*a, b, s);
        return;
    } else if (a->cls == float_class_inf || b.cls == float_class_zero) {
        float_raise(float_flag_invalid, s);
        *a = parts_default_nan<P>(s);
        return;
    } else {
        if (ab_mask & float_cmask_denormal) {
            raise_d(s);
        }
        // The dividend is zero or the divisor infinite, so a is already its own remainder.
        return;
    }
    F A = frac_of(*a), B = frac_of(b);
    int k = a->exp - b.exp;
    // An exponent at least two lower means |a| < |b| / 2, so the quotient is 0 in both operations
    // and a is the result.
    if (k < -1) {
        return;
    }
    int eb = b.exp;
    F R;
    int rexp;
    if (k == -1) {
        // At k == -1, |a| exceeds |b| / 2 exactly when A > B. Equality is a tie and goes to the
        // even quotient 0.
        if (mod_quot || A <= B) {
            return;
        }
        // |a| in (|b|/2, |b|): the nearest quotient is 1.
        R = B - (A - B);
        a->sign = !a->sign;
        rexp = eb - 1;
    } else {
        uint64_t q = 0;
        R = A;
        // Establishes R < B, which mod_chunk needs; one subtraction is enough because both have
        // their top bit set.
        if (R >= B) {
            R -= B;
            q = 1;
        }
        // Long division in chunks of up to N bits, so a huge exponent gap takes few steps. Only
        // the low 64 bits of the quotient are kept; older bits are shifted out, and a chunk of 64
        // or more replaces them altogether.
        while (k > 0) {
            int c = k < T::N ? k : T::N;
            F qc = mod_chunk(&R, c, B);
            q = (c >= 64 ? 0 : q << c) | (uint64_t)qc;
            k -= c;
        }
        if (mod_quot) {
            *mod_quot = q;
        } else {
            // Picks the nearer multiple, the odd quotient deciding a tie. For 5 and 3 the loop
            // leaves q = 1 and R worth 2; B - R is worth 1, which is less, so the result is -1.
            // With mod_quot set the result would be 2.
            F t = B - R;
            if (t < R || (t == R && (q & 1))) {
                R = t;
                a->sign = !a->sign;
            }
        }
        rexp = eb;
    }
    if (R == 0) {
        // The sign is left alone, so a zero remainder has the sign of the dividend.
        a->cls = float_class_zero;
        set_frac(*a, 0);
        return;
    }
    int sh = frac_clz(R);
    a->cls = float_class_normal;
    a->exp = rexp - sh;
    set_frac(*a, R << sh);
}

// --- Integers, scaling, comparison, min/max, log2 ---------------------------

template <class P>
static inline bool parts_round_to_int_normal(P *a, FloatRoundMode rmode, int scale, int frac_size)
{
    using T = PartsTraits<P>;
    using F = FracOf<P>;
    constexpr F top = frac_top_bit<P>();
    // The scaling takes effect even when the function then returns false; the return value says
    // whether rounding changed the value.
    a->exp = exp_scalbn(a->exp, scale);
    F f = frac_of(*a);
    // The magnitude is below 1, so the answer is 0 or 1 and is always inexact. Nearest-even needs
    // more than one half for a 1: exponent -1 with a fraction other than exactly 1.0, since 0.5
    // itself ties to 0.
    if (a->exp < 0) {
        bool one;
        switch (rmode) {
        case float_round_nearest_even:
        case float_round_nearest_even_max:
            one = a->exp == -1 && f != top;
            break;
        case float_round_ties_away:
            one = a->exp == -1;
            break;
        case float_round_to_zero:
            one = false;
            break;
        case float_round_up:
            one = !a->sign;
            break;
        case float_round_down:
            one = a->sign;
            break;
        case float_round_to_odd:
        case float_round_to_odd_inf:
            one = true;
            break;
        default:
            assert(!"rounding mode is valid");
            one = false;
        }
        if (one) {
            a->exp = 0;
            set_frac(*a, top);
        } else {
            a->cls = float_class_zero;
            set_frac(*a, 0);
        }
        return true;
    }
    // Bit position of the integer's units. With N = 64 and exponent 1 it is bit 62, leaving one
    // integer bit below the leading one. The limit of frac_size stops the position from dropping
    // below the format's last bit.
    int pos = T::N - 1 - (a->exp < frac_size ? a->exp : frac_size);
    F lsb = F(1) << pos;
    F rnd_mask = lsb - 1;
    if (!(f & rnd_mask)) {
        return false;
    }
    F half = lsb >> 1;
    F inc;
    switch (rmode) {
    case float_round_nearest_even:
    case float_round_nearest_even_max:
        // For 2.5 the masked bits equal half, so the increment is 0 and the result 2. For 3.5 the
        // units bit is also set, so half is added and the carry out of the word gives 4.
        inc = ((f & (rnd_mask | lsb)) != half) ? half : 0;
        break;
    case float_round_ties_away:
        inc = half;
        break;
    case float_round_to_zero:
        inc = 0;
        break;
    case float_round_up:
        inc = a->sign ? 0 : rnd_mask;
        break;
    case float_round_down:
        inc = a->sign ? rnd_mask : 0;
        break;
    case float_round_to_odd:
    case float_round_to_odd_inf:
        inc = (f & lsb) ? 0 : rnd_mask;
        break;
    default:
        assert(!"rounding mode is valid");
        inc = 0;
    }
    F r = f + inc;
    // The fraction wrapped to the next power of two.
    if (r < f) {
        r = (r >> 1) | top;
        a->exp++;
    }
    set_frac(*a, r & ~rnd_mask);
    return true;
}

template <class P>
static inline void parts_round_to_int(P *a, FloatRoundMode rmode, int scale, float_status *s,
                                      const FloatFmt *fmt)
{
    switch (a->cls) {
    case float_class_qnan:
    case float_class_snan:
        *a = parts_return_nan(*a, s);
        return;
    case float_class_zero:
    case float_class_inf:
        return;
    case float_class_normal:
    case float_class_denormal:
        if (parts_round_to_int_normal(a, rmode, scale, fmt->frac_size)) {
            float_raise(float_flag_inexact, s);
        }
        return;
    default:
        assert(!"parts_round_to_int: class is valid");
    }
}

// NaN operands of the integer conversions: invalid, with the detail flag
// for a signalling NaN.
template <class P> static inline void raise_int_nan(const P *p, float_status *s)
{
    float_raise(float_flag_invalid | (is_snan(p->cls) ? float_flag_invalid_snan : 0), s);
}

// Rounds a finite non-zero operand to an integral value for the integer
// conversions; the inexact flag it would raise.
template <class P> static inline int round_for_int(P *p, FloatRoundMode rmode, int scale)
{
    assert(is_anynorm(p->cls) && "integer conversion: class is valid");
    // N - 2 in place of a format's fraction size lets nearly the whole word count as integer bits,
    // while leaving at least one bit below the units for the rounding.
    return parts_round_to_int_normal(p, rmode, scale, PartsTraits<P>::N - 2) ? float_flag_inexact
                                                                             : 0;
}

// Converts with saturation to [min, max]. Inexact is held back in flags and raised only when the
// rounded value is in range, so an out-of-range input reports invalid without inexact. A NaN gives
// max.
template <class P>
static inline int64_t parts_float_to_sint(P *p, FloatRoundMode rmode, int scale, int64_t min,
                                          int64_t max, float_status *s)
{
    using T = PartsTraits<P>;
    if (is_nan(p->cls)) {
        raise_int_nan(p, s);
        return max;
    }
    if (p->cls == float_class_inf) {
        float_raise(float_flag_invalid | float_flag_invalid_cvti, s);
        return p->sign ? min : max;
    }
    if (p->cls == float_class_zero) {
        return 0;
    }
    int flags = round_for_int(p, rmode, scale);
    // A fraction that rounded to zero has no usable exponent for the shift below, so it returns
    // here.
    if (p->cls == float_class_zero) {
        float_raise(flags, s);
        return 0;
    }
    if (p->exp < 64) {
        // The exponent is 0 to 63 here, so the shift lines up the units bit: 5.0 has exponent 2
        // and 0xa000000000000000 >> 61 = 5.
        uint64_t r = T::top(*p) >> (63 - p->exp);
        if (!p->sign && r <= (uint64_t)max) {
            float_raise(flags, s);
            return (int64_t)r;
        }
        // Compares magnitudes in unsigned arithmetic, so that the one extra negative value is
        // accepted: for min = -128 the limit is 128, and for the 64-bit minimum it is 2^63 with no
        // signed overflow.
        if (p->sign && r <= -(uint64_t)min) {
            float_raise(flags, s);
            return (int64_t)-r;
        }
    }
    float_raise(float_flag_invalid | float_flag_invalid_cvti, s);
    return p->sign ? min : max;
}

template <class P>
static inline uint64_t parts_float_to_uint(P *p, FloatRoundMode rmode, int scale, uint64_t max,
                                           float_status *s)
{
    using T = PartsTraits<P>;
    if (is_nan(p->cls)) {
        raise_int_nan(p, s);
        return max;
    }
    if (p->cls == float_class_inf) {
        float_raise(float_flag_invalid | float_flag_invalid_cvti, s);
        return p->sign ? 0 : max;
    }
    if (p->cls == float_class_zero) {
        return 0;
    }
    int flags = round_for_int(p, rmode, scale);
    if (p->cls == float_class_zero) {
        float_raise(flags, s);
        return 0;
    }
    // The sign is tested after rounding. -0.25 rounded to nearest is a valid 0 with inexact, while
    // -1 is invalid.
    if (p->sign) {
        float_raise(float_flag_invalid | float_flag_invalid_cvti, s);
        return 0;
    }
    if (p->exp < 64) {
        uint64_t r = T::top(*p) >> (63 - p->exp);
        if (r <= max) {
            float_raise(flags, s);
            return r;
        }
    }
    float_raise(float_flag_invalid | float_flag_invalid_cvti, s);
    return max;
}

template <class P> static inline void parts_scalbn(P *a, int n, float_status *s)
{
    switch (a->cls) {
    case float_class_qnan:
    case float_class_snan:
        *a = parts_return_nan(*a, s);
        return;
    case float_class_zero:
    case float_class_inf:
        return;
    case float_class_denormal:
        raise_d(s);
        [[fallthrough]];
    case float_class_normal:
        // Only the exponent moves; range limits of the format are applied later by parts_uncanon.
        a->exp = exp_scalbn(a->exp, n);
        return;
    default:
        assert(!"parts_scalbn: class is valid");
    }
}

// A signalling NaN raises invalid in both variants; a quiet NaN does so only when is_quiet is
// false.
template <class P>
static inline FloatRelation parts_compare(const P *a, const P *b, float_status *s, bool is_quiet)
{
    int ab_mask = float_cmask(a->cls) | float_cmask(b->cls);
    if (ab_mask & float_cmask_anynan) {
        if (ab_mask & float_cmask_snan) {
            float_raise(float_flag_invalid | float_flag_invalid_snan, s);
        } else if (!is_quiet) {
            float_raise(float_flag_invalid, s);
        }
        return float_relation_unordered;
    }
    if (ab_mask & float_cmask_denormal) {
        raise_d(s);
    }
    if (!(ab_mask & ~float_cmask_anynorm)) {
        if (a->sign != b->sign) {
            return a->sign ? float_relation_less : float_relation_greater;
        }
        int c = 0;
        // Normalised fractions allow the magnitudes to be ordered by exponent first and fraction
        // second. Negative operands reverse the order.
        if (a->exp != b->exp) {
            c = a->exp < b->exp ? -1 : 1;
        } else if (frac_of(*a) != frac_of(*b)) {
            c = frac_of(*a) < frac_of(*b) ? -1 : 1;
        }
        if (a->sign) {
            c = -c;
        }
        // The cast relies on less, equal and greater having the values -1, 0 and 1.
        return (FloatRelation)c;
    }
    if (ab_mask & float_cmask_zero) {
        // Zeros compare equal whatever their signs; against a non-zero operand the other operand's
        // sign decides.
        if (ab_mask == float_cmask_zero) {
            return float_relation_equal;
        }
        if (a->cls == float_class_zero) {
            return b->sign ? float_relation_greater : float_relation_less;
        }
        return a->sign ? float_relation_less : float_relation_greater;
    }
    if (ab_mask == float_cmask_inf) {
        if (a->sign == b->sign) {
            return float_relation_equal;
        }
        return a->sign ? float_relation_less : float_relation_greater;
    }
    if (b->cls == float_class_inf) {
        return b->sign ? float_relation_greater : float_relation_less;
    }
    return a->sign ? float_relation_less : float_relation_greater;
}

// Returns a pointer to the chosen operand, or to a after overwriting it with a NaN result, so the
// caller must use the returned pointer.
template <class P> static inline P *parts_minmax(P *a, P *b, float_status *s, int flags)
{
    int ab_mask = float_cmask(a->cls) | float_cmask(b->cls);
    if (ab_mask & float_cmask_anynan) {
        // Both flags let a number win over a quiet NaN. Only float_minmax_isnumber also lets it
        // win over a signalling one, with invalid raised; two NaNs, or a signalling one under
        // float_minmax_isnum, go to parts_pick_nan.
        if (flags & (float_minmax_isnum | float_minmax_isnumber)) {
            if (ab_mask & float_cmask_snan) {
                if ((flags & float_minmax_isnumber) && !(is_nan(a->cls) && is_nan(b->cls))) {
                    float_raise(float_flag_invalid, s);
                    return is_nan(a->cls) ? b : a;
                }
            } else if (!(is_nan(a->cls) && is_nan(b->cls))) {
                if (ab_mask & float_cmask_denormal) {
                    raise_d(s);
                }
                return is_nan(a->cls) ? b : a;
            }
        }
        *a = parts_pick_nan(*a, *b, s);
        return a;
    }
    if (ab_mask & float_cmask_denormal) {
        raise_d(s);
    }
    // Gives zeros and infinities a pseudo-exponent below and above the finite ones, so that one
    // comparison orders all magnitudes.
    auto key = [](const P *p) {
        return p->cls == float_class_zero ? -32768 : p->cls == float_class_inf ? 32767 : p->exp;
    };
    int ka = key(a), kb = key(b);
    int cmp = ka != kb                     ? (ka < kb ? -1 : 1)
              : frac_of(*a) != frac_of(*b) ? (frac_of(*a) < frac_of(*b) ? -1 : 1)
                                           : 0;
    bool ismin = flags & float_minmax_ismin;
    // Magnitude decides alone when it differs; equal magnitudes fall through to the signed
    // comparison.
    if ((flags & float_minmax_ismag) && cmp != 0) {
        return (cmp > 0) != ismin ? a : b;
    }
    if (a->sign != b->sign) {
        // The positive operand is the maximum.
        return (!a->sign) != ismin ? a : b;
    }
    if (a->sign) {
        cmp = -cmp;
    }
    if (cmp == 0) {
        return a;
    }
    // cmp > 0 means a is the larger, and ismin inverts the choice. The same expression serves the
    // magnitude case above.
    return (cmp > 0) != ismin ? a : b;
}

// Converts to a signed integer of bitsm1 + 1 bits, but returns the wrapped 64-bit value along with
// invalid when it does not fit, instead of saturating. NaN and infinity give 0.
template <class P>
static inline int64_t parts_float_to_sint_modulo(P *p, FloatRoundMode rmode, int bitsm1,
                                                 float_status *s)
{
    if (is_nan(p->cls)) {
        raise_int_nan(p, s);
        return 0;
    }
    if (p->cls == float_class_inf) {
        float_raise(float_flag_invalid | float_flag_invalid_cvti, s);
        return 0;
    }
    if (p->cls == float_class_zero) {
        return 0;
    }
    int flags = round_for_int(p, rmode, 0);
    if (p->cls == float_class_zero) {
        float_raise(flags, s);
        return 0;
    }
    int e = p->exp;
    uint64_t f = PartsTraits<P>::top(*p);
    uint64_t r;
    if (e <= 63) {
        uint64_t m = f >> (63 - e);
        r = p->sign ? -m : m;
        // In range means below 2^bitsm1 in magnitude, or exactly -2^bitsm1. For bitsm1 = 31 that
        // second case is exponent 31, negative, with only the integer bit set.
        if (e < bitsm1 || (e == bitsm1 && p->sign && f == (UINT64_C(1) << 63))) {
            float_raise(flags, s);
            return (int64_t)r;
        }
    } else if (e <= 126) {
        uint64_t m = f << (e - 63);
        r = p->sign ? -m : m;
    } else {
        r = 0;
    }
    float_raise(float_flag_invalid | float_flag_invalid_cvti, s);
    return (int64_t)r;
}

// log2 by repeated squaring of the significand: each square at or above 2
// yields a 1 digit.  Unrounded; the caller rounds.
static inline void parts_log2(FloatParts64 *a, float_status *s, const FloatFmt *fmt)
{
    // Zero gives negative infinity with divide-by-zero. Any other negative operand, infinity
    // included, is invalid.
    switch (a->cls) {
    case float_class_zero:
        float_raise(float_flag_divbyzero, s);
        a->cls = float_class_inf;
        a->sign = true;
        return;
    case float_class_qnan:
    case float_class_snan:
        *a = parts_return_nan(*a, s);
        return;
    case float_class_inf:
        if (!a->sign) {
            return;
        }
        break;
    case float_class_normal:
    case float_class_denormal:
        if (!a->sign) {
            break;
        }
        float_raise(float_flag_invalid, s);
        *a = parts_default_nan<FloatParts64>(s);
        return;
    default:
        assert(!"parts_log2: class is valid");
    }
    if (a->cls == float_class_inf) {
        float_raise(float_flag_invalid, s);
        *a = parts_default_nan<FloatParts64>(s);
        return;
    }
    if (a->cls == float_class_denormal) {
        raise_d(s);
    }
    int e = a->exp;
    // Digits to generate, two beyond the fraction size. For values just below 1 the exponent is -1
    // and the result is -1 plus a fraction near 1, so leading digits cancel and more are needed.
    // The cap of 62 keeps the digits clear of bit 0, which holds the sticky mark.
    int n = fmt->frac_size + 2;
    if (e == -1) {
        n = 2 * fmt->frac_size + 2 < 62 ? 2 * fmt->frac_size + 2 : 62;
    }
    const u128 one = u128(1) << 127;
    u128 x = (u128)a->frac << 64;
    uint64_t r = 0;
    // With exponent 0 the logarithm is a pure fraction, and its leading zeros are skipped without
    // counting, so that results near zero keep full precision.
    bool started = e != 0;
    int count = 0, weight_exp = -1;
    for (int i = 0; !(started && count >= n); i++) {
        // A significand of exactly 1 has only zero digits left, so the expansion is finite and
        // exact.
        if (x == one) {
            break;
        }
        // The high half of the square holds x^2 / 2 at the scale of x. A set top bit means x^2 >=
        // 2: the digit is 1 and the halved value is the next x; otherwise it is doubled back. From
        // 1.5 the squares run 2.25, 1.27, 1.60, 2.57, giving digits 1, 0, 0, 1, or 0.5625 towards
        // log2(1.5) = 0.585.
        u128 t = wmul(x, x).hi;
        bool digit = t >> 127;
        x = digit ? t : t << 1;
        if (!started) {
            if (digit) {
                started = true;
                r = UINT64_C(1) << 63;
                count = 1;
                // The first 1 digit sits at bit 63 of r, so r is already normalised and this is
                // its exponent.
                weight_exp = -1 - i;
            }
            continue;
        }
        if (digit) {
            r |= UINT64_C(1) << (63 - count);
        }
        count++;
    }
    // More digits would follow, so bit 0 is set as a sticky mark for the later rounding.
    if (x != one) {
        r |= 1;
    }
    if (e == 0) {
        // No digits and exponent 0 means the operand was exactly 1, whose logarithm is +0.
        if (r == 0) {
            a->cls = float_class_zero;
            a->sign = false;
            a->frac = 0;
            return;
        }
        a->cls = float_class_normal;
        a->sign = false;
        a->exp = weight_exp;
        a->frac = r;
        return;
    }
    // The magnitude of the integer part, normalised as a parts value. Its sign is left for the
    // end.
    uint64_t mag = e < 0 ? -(uint64_t)(int64_t)e : (uint64_t)e;
    FloatParts64 ip;
    ip.cls = float_class_normal;
    int sh = clz_u64(mag);
    ip.exp = 63 - sh;
    ip.frac = mag << sh;
    if (r != 0) {
        FloatParts64 fp;
        fp.cls = float_class_normal;
        int fs = clz_u64(r);
        // r is a binary fraction with its point above bit 63, so its top bit weighs 1/2 and each
        // leading zero lowers the exponent by one.
        fp.exp = -1 - fs;
        fp.frac = r << fs;
        if (e > 0) {
            parts_add_normal(&ip, &fp);
        } else {
            // For a negative exponent the magnitude is |e| minus the fraction: 0.75 = 1.5 * 2^-1
            // gives 1 - 0.585 = 0.415, negated below. The fraction is below 1 and |e| at least 1,
            // so the difference cannot reach zero or flip the sign, and the return value can be
            // ignored.
            parts_sub_normal(&ip, &fp);
        }
    }
    ip.sign = e < 0;
    *a = ip;
}
