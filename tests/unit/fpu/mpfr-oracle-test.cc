// The formats the host has no unit for, against MPFR at the format's
// precision and exponent range (with subnormalisation) in each of the four
// directed and nearest modes: binary128 for every operation, half and
// bfloat16 arithmetic, and the conversions to the 8-bit formats and the
// alternative half format with their saturation rules.  binary128 add, sub,
// mul and div also against GCC's __float128 with fesetround.
#include "fpu-test.h"

#include <fenv.h>
#include <mpfr.h>
#include <string.h>

#include <functional>
#include <vector>

// Wide enough for a whole binary128 encoding, so one set of shifts and masks serves all formats
// here.
typedef unsigned __int128 u128;

namespace
{

// Encoding of a binary format for the oracle.
struct OFmt {
    // Field widths without the sign bit. For half, 5 and 10 give bias 15, precision 11 and an MPFR
    // exponent of 2 - 15 - 10 = -23, because MPFR writes the smallest subnormal 2^-24 as 0.5 *
    // 2^-23.
    int exp_size, frac_size;
    // Says what the top exponent field means: infinities and NaNs for the IEEE kind, ordinary
    // values except fraction 7 for e4m3, and ordinary values throughout for the normal kind.
    FloatFmtExpMaxKind kind;
    // When set, a result that is too large gives the largest finite value with invalid alone, not
    // overflow and inexact.
    bool overflow_invalid; // the alternative half format
    int bias() const { return (1 << (exp_size - 1)) - 1; }
    // Counts the implicit leading bit, so binary128 has 113 bits of precision.
    int prec() const { return frac_size + 1; }
    // MPFR exponent (value = m * 2^e, 0.5 <= m < 1) of the smallest subnormal.
    long mpfr_emin() const { return 2 - bias() - frac_size; }
};

const OFmt of_half = {5, 10, float_expmax_ieee, false};
// Same layout as of_half, but the top exponent holds numbers, so the largest value is 0x7fff =
// 131008. MatchesMpfr recognises this format by its address; a copy of it would miss the special
// case for infinities.
const OFmt of_ahp = {5, 10, float_expmax_normal, true};
const OFmt of_bf16 = {8, 7, float_expmax_ieee, false};
const OFmt of_e4m3 = {4, 3, float_expmax_e4m3, false};
const OFmt of_e5m2 = {5, 2, float_expmax_ieee, false};
const OFmt of_f32 = {8, 23, float_expmax_ieee, false};
const OFmt of_f64 = {11, 52, float_expmax_ieee, false};
const OFmt of_f128 = {15, 112, float_expmax_ieee, false};

// Must stay in the order of ieee_modes, because the same index mi selects the MPFR mode here and
// the library mode there.
const mpfr_rnd_t mpfr_modes[4] = {MPFR_RNDN, MPFR_RNDD, MPFR_RNDU, MPFR_RNDZ};

// Formats up to 128 bits as two words (hi holds the bits above 64).
struct Bits {
    // Narrow formats live in lo with hi equal to 0. This is not the memory order of a
    // little-endian __float128, which has the low word first.
    uint64_t hi, lo;
};

// Extracts width bits starting at bit shift, also across the word boundary; width may be at most
// 64 for the result to fit. For half 1.0, 0x3c00, field(b, 10, 5) gives 15.
uint64_t field(const Bits &b, int shift, int width)
{
    u128 v = ((u128)b.hi << 64) | b.lo;
    return (uint64_t)((v >> shift) & (((u128)1 << width) - 1));
}

bool is_nan_bits(const OFmt &f, const Bits &b)
{
    uint64_t e = field(b, f.frac_size, f.exp_size);
    u128 v = ((u128)b.hi << 64) | b.lo;
    u128 frac = v & (((u128)1 << f.frac_size) - 1);
    uint64_t emax = (1u << f.exp_size) - 1;
    if (f.kind == float_expmax_ieee) {
        return e == emax && frac != 0;
    }
    // Of the e4m3 codes with the top exponent, only fraction 7 is a NaN, that is 0x7f and 0xff;
    // the rest are ordinary numbers.
    if (f.kind == float_expmax_e4m3) {
        return e == emax && frac == 7;
    }
    // The normal kind has no NaN encoding at all.
    return false;
}

// Exact value of a non-NaN encoding.
void decode(mpfr_t x, const OFmt &f, const Bits &b)
{
    // x needs at least f.prec() bits of precision, or the steps below would round and the value
    // would no longer be exact. A NaN must be filtered out before: in an IEEE format it would come
    // back as an infinity.
    u128 v = ((u128)b.hi << 64) | b.lo;
    bool sign = (v >> (f.exp_size + f.frac_size)) & 1;
    long e = (long)field(b, f.frac_size, f.exp_size);
    u128 frac = v & (((u128)1 << f.frac_size) - 1);
    long emax = (1l << f.exp_size) - 1;
    if (f.kind == float_expmax_ieee && e == emax) {
        mpfr_set_inf(x, sign ? -1 : 1);
        return;
    }
    // A nonzero exponent field implies a leading 1 bit. Field 0 has none and shares the exponent
    // of field 1: half 0x0001 has sig 1 and exp2 = 1 - 15 - 10 = -24, and half 0x3c00 has sig 1024
    // and exp2 -10, which is 1.
    u128 sig = e ? frac | ((u128)1 << f.frac_size) : frac;
    long exp2 = (e ? e : 1) - f.bias() - f.frac_size;
    // The significand can exceed 64 bits, so it goes in as two words: the high one is set and
    // scaled by 2^64, then the low one is added.
    mpfr_set_ui(x, (unsigned long)(uint64_t)(sig >> 64), MPFR_RNDN);
    mpfr_mul_2ui(x, x, 64, MPFR_RNDN);
    mpfr_add_ui(x, x, (unsigned long)(uint64_t)sig, MPFR_RNDN);
    mpfr_mul_2si(x, x, exp2, MPFR_RNDN);
    if (sign) {
        mpfr_neg(x, x, MPFR_RNDN);
    }
    // A negative zero must stay distinct from a positive one, as the signs of quotients, products
    // and roots of zero depend on it and are compared bit for bit.
    if (sig == 0 && sign) {
        mpfr_set_zero(x, -1);
    }
}

Bits make_bits(u128 v)
{
    return {(uint64_t)(v >> 64), (uint64_t)v};
}

// Besides being the saturated result, this value is the limit against which round_to_format() and
// round_extended() detect overflow.
Bits largest_finite(const OFmt &f, bool sign)
{
    u128 s = (u128)sign << (f.exp_size + f.frac_size);
    u128 all_frac = ((u128)1 << f.frac_size) - 1;
    u128 emax = ((u128)1 << f.exp_size) - 1;
    switch (f.kind) {
    case float_expmax_ieee:
        // The top exponent is reserved, so the largest value sits one below it: 0x7bff for half.
        return make_bits(s | (emax - 1) << f.frac_size | all_frac);
    case float_expmax_e4m3:
        // The all-ones fraction is the NaN, so the largest number ends one code earlier: 0x7e,
        // which is 1.75 * 2^8 = 448.
        return make_bits(s | emax << f.frac_size | (all_frac - 1));
    default:
        return make_bits(s | emax << f.frac_size | all_frac);
    }
}

// Encodes a finite value already rounded to the format's grid.
Bits encode_finite(const OFmt &f, mpfr_t r)
{
    // Read with mpfr_signbit() rather than by comparing with 0, so that a negative zero keeps its
    // sign.
    bool sign = mpfr_signbit(r);
    u128 s = (u128)sign << (f.exp_size + f.frac_size);
    if (mpfr_zero_p(r)) {
        return make_bits(s);
    }
    long e2 = mpfr_get_exp(r) - 1; // r = 1.xxx * 2^e2
    long be = e2 + f.bias();
    // Chooses the power of two that turns r into its integer significand. Half 1.5 has e2 = 0, be
    // = 15 and shift 10, so m = 1536 and the result is 0x3e00. The subnormal 2^-24 has be = -9,
    // which switches to the fixed shift 14 + 10 = 24, so m = 1 and the exponent field becomes 0.
    long shift = be <= 0 ? f.bias() - 1 + f.frac_size : f.frac_size - e2;
    be = be <= 0 ? 0 : be;
    mpfr_t m, hi;
    mpfr_init2(m, 256);
    mpfr_init2(hi, 256);
    mpfr_abs(m, r, MPFR_RNDN);
    mpfr_mul_2si(m, m, shift, MPFR_RNDN); // the integer significand, exactly
    // mpfr_get_ui() delivers one word, so the significand is split: floor(m / 2^64) gives the high
    // word, and the remainder after subtracting it gives the low one.
    mpfr_div_2ui(hi, m, 64, MPFR_RNDN);
    mpfr_floor(hi, hi);
    uint64_t h = mpfr_get_ui(hi, MPFR_RNDN);
    mpfr_mul_2ui(hi, hi, 64, MPFR_RNDN);
    mpfr_sub(m, m, hi, MPFR_RNDN);
    uint64_t l = mpfr_get_ui(m, MPFR_RNDN);
    mpfr_clear(m);
    mpfr_clear(hi);
    u128 sig = ((u128)h << 64) | l;
    // Drops the leading 1 of a normal number, which the exponent field already implies; a
    // subnormal has no such bit to lose.
    sig &= ((u128)1 << f.frac_size) - 1;
    return make_bits(s | (u128)be << f.frac_size | sig);
}

// Rounding mode as the library sees it, for the saturation rules.
bool saturates(FloatRoundMode m, bool sign)
{
    // True where the mode rounds towards zero for this sign, so an overflow stops at the largest
    // finite value. Rounding down saturates a positive overflow but sends a negative one to minus
    // infinity.
    return m == float_round_to_zero || (m == float_round_down && !sign) ||
           (m == float_round_up && sign);
}

struct OracleResult {
    // Left at zero when nan is set, so check nan before comparing these.
    Bits bits;
    // In the library's bit values, ready to compare with float_exception_flags after masking.
    int flags;
    bool nan; // the result is a NaN (compared by class only)
};

// Rounds the exact result x (computed to 512 bits or exactly) to format f
// under mode m: tininess after rounding, the format's overflow rules.
OracleResult round_to_format(mpfr_t x, int exact_ternary, const OFmt &f, int mi, bool saturate)
{
    FloatRoundMode mode = ieee_modes[mi];
    mpfr_rnd_t rnd = mpfr_modes[mi];
    OracleResult out = {{0, 0}, 0, false};
    // The callers drop NaN operands, so a NaN here comes from an invalid operation such as
    // infinity minus infinity or the root of a negative number.
    if (mpfr_nan_p(x)) {
        out.nan = true;
        out.flags = float_flag_invalid;
        return out;
    }
    bool sign = mpfr_signbit(x);
    // An infinite x was not produced by rounding, so except for the saturating IEEE case no flag
    // is set here; mpfr_oracle() adds division by zero afterwards.
    if (mpfr_inf_p(x)) {
        if (f.kind == float_expmax_ieee && saturate) {
            // A saturating conversion turns infinity into an overflow.
            out.bits = largest_finite(f, sign);
            out.flags = float_flag_overflow | float_flag_inexact;
        } else if (f.kind == float_expmax_ieee) {
            uint64_t emax = (1u << f.exp_size) - 1;
            out.bits =
                make_bits((u128)sign << (f.exp_size + f.frac_size) | (u128)emax << f.frac_size);
        } else if (f.kind == float_expmax_e4m3) {
            // e4m3 has no infinity to return: the result is the largest number when saturating and
            // a NaN otherwise, both without a flag.
            if (saturate) {
                out.bits = largest_finite(f, sign);
            } else {
                out.nan = true;
            }
        }
        // For the normal kind none of the branches applies and the result is still zero;
        // MatchesMpfr replaces it for an infinite source.
        return out;
    }
    mpfr_t r1, r2, maxv;
    // r1 is rounded at the format's precision with MPFR's own wide exponent range and serves the
    // tininess test; r2 is rounded on the format's real grid and becomes the result.
    mpfr_init2(r1, f.prec());
    mpfr_init2(r2, f.prec());
    mpfr_init2(maxv, f.prec() + 2);
    int t1 = mpfr_set(r1, x, rnd);
    if (t1 == 0) {
        t1 = exact_ternary;
    }
    (void)t1;
    mpfr_t minnorm;
    mpfr_init2(minnorm, 8);
    mpfr_set_ui_2exp(minnorm, 1, 1 - f.bias(), MPFR_RNDN);
    // Tininess is judged after rounding with an unbounded exponent. In half, x = 2^-14 - 0.75 *
    // 2^-25 rounds to 2^-14 - 2^-25 at 11 bits and is tiny, although the coarser subnormal grid
    // rounds it up to the smallest normal 2^-14. The underflow flag therefore cannot be derived
    // from r2.
    bool tiny = !mpfr_zero_p(r1) && mpfr_cmpabs(r1, minnorm) < 0;
    mpfr_clear(minnorm);
    // Subnormal rounding: round at the fixed grid of the smallest subnormal.
    mpfr_exp_t old_emin = mpfr_get_emin();
    // mpfr_subnormalize() takes the subnormal range from the current emin. That is library state,
    // not part of r2, so it has to be put back below or later computations would run with this
    // format's range.
    mpfr_set_emin(f.mpfr_emin());
    int t2 = mpfr_set(r2, x, rnd);
    // If copying was exact but x had itself been rounded, the earlier ternary value is handed on.
    // It tells mpfr_subnormalize() on which side of x the true value lies, which prevents a double
    // rounding on a tie.
    if (t2 == 0 && exact_ternary != 0) {
        t2 = exact_ternary;
    }
    // The order is fixed: mpfr_check_range() first settles values outside the exponent range, then
    // mpfr_subnormalize() rounds to the reduced precision, using the ternary value of the step
    // before.
    t2 = mpfr_check_range(r2, t2, rnd);
    t2 = mpfr_subnormalize(r2, t2, rnd);
    mpfr_set_emin(old_emin);
    bool inexact = t2 != 0 || exact_ternary != 0;
    decode(maxv, f, largest_finite(f, false));
    // The upper exponent range was left wide, so overflow is seen after rounding. In half to
    // nearest, 65519 becomes 65504 and fits, while the tie 65520 goes to the even neighbour 65536
    // and overflows.
    if (mpfr_cmpabs(r2, maxv) > 0) {
        if (f.overflow_invalid) {
            out.bits = largest_finite(f, sign);
            out.flags = float_flag_invalid;
        } else {
            out.flags = float_flag_overflow | float_flag_inexact;
            bool sat = saturate || saturates(mode, sign) || f.kind == float_expmax_normal;
            if (sat) {
                out.bits = largest_finite(f, sign);
            } else if (f.kind == float_expmax_e4m3) {
                // Without an infinity, an overflow in e4m3 that does not saturate ends as a NaN,
                // but with overflow and inexact rather than invalid.
                out.nan = true;
            } else {
                uint64_t emax = (1u << f.exp_size) - 1;
                out.bits =
                    make_bits((u128)sign << (f.exp_size + f.frac_size) | (u128)emax << f.frac_size);
            }
        }
    } else {
        out.bits = encode_finite(f, r2);
        if (inexact) {
            // Underflow needs a result that is both tiny and inexact, so an exact subnormal raises
            // nothing.
            out.flags = float_flag_inexact | (tiny ? float_flag_underflow : 0);
        }
    }
    mpfr_clear(r1);
    mpfr_clear(r2);
    mpfr_clear(maxv);
    return out;
}

enum class Op { add, sub, mul, div, sqrt, fma, rem, rint, convert };

// Computes op exactly (or at 2^14 bits, far beyond every format's need and
// with the ternary kept), then rounds to the format.
OracleResult mpfr_oracle(Op op, const OFmt &in, const OFmt &out, const Bits *ops, int mi,
                         bool saturate)
{
    // Sums and fused products are computed exactly (wide enough for any
    // exponent gap); quotients and roots to 512 bits, which no midpoint of a
    // 113-bit grid can hide in, with the ternary kept for the final rounding.
    mpfr_t a, b, c, x;
    // 256 bits hold the operands of all formats exactly, the widest significand being 113 bits.
    mpfr_inits2(256, a, b, c, (mpfr_ptr)0);
    bool exact_op = op != Op::div && op != Op::sqrt;
    // Fused products set the width: a binary128 product may lie near 2^32768 while the addend
    // reaches down to 2^-16494, a span of some 49000 bits that still fits in 70000.
    mpfr_init2(x, exact_op ? 70000 : 512);
    // All three entries are decoded whatever op needs, so ops must point to three initialised
    // values. An operand that op ignores may hold any pattern, even a NaN.
    decode(a, in, ops[0]);
    decode(b, in, ops[1]);
    decode(c, in, ops[2]);
    // MPFR's flags are sticky, so they are cleared to make the division-by-zero test below speak
    // of this operation alone.
    mpfr_clear_flags();
    int t = 0;
    mpfr_rnd_t rnd = mpfr_modes[mi];
    switch (op) {
    case Op::add:
        t = mpfr_add(x, a, b, rnd);
        break;
    case Op::sub:
        t = mpfr_sub(x, a, b, rnd);
        break;
    case Op::mul:
        t = mpfr_mul(x, a, b, rnd);
        break;
    case Op::div:
        t = mpfr_div(x, a, b, rnd);
        break;
    case Op::sqrt:
        t = mpfr_sqrt(x, a, rnd);
        break;
    case Op::fma:
        t = mpfr_fma(x, a, b, c, rnd);
        break;
    case Op::rem:
        // The IEEE remainder, with the quotient rounded to the nearest integer; the result is
        // representable, so rnd has no effect on finite cases.
        t = mpfr_remainder(x, a, b, rnd);
        break;
    case Op::rint:
        t = mpfr_rint(x, a, rnd);
        break;
    case Op::convert:
        t = mpfr_set(x, a, rnd);
        break;
    }
    bool divby0 = mpfr_divby0_p();
    OracleResult r = round_to_format(x, t, out, mi, saturate);
    if (divby0) {
        r.flags |= float_flag_divbyzero;
    }
    if (op == Op::rint) {
        // Rounding to an integral value raises only inexact.
        r.flags &= float_flag_inexact | float_flag_invalid;
        // For rint the ternary value is nonzero when a was not an integer: 0.25 rounded to 0 is
        // inexact although 0 itself is encoded exactly.
        if (t != 0) {
            r.flags |= float_flag_inexact;
        }
    }
    mpfr_clears(a, b, c, x, (mpfr_ptr)0);
    return r;
}

struct MpfrCase {
    // Also the source of the test name, after other characters have been replaced by underscores.
    const char *name;
    Op op;
    // Number of operands that count when NaN cases are skipped; the rest are drawn all the same
    // and ignored.
    int arity;
    // Operand and result formats differ for conversions only. They are pointers because one of
    // them is tested by identity.
    const OFmt *in, *out;
    // Must agree with the saturation argument inside soft, or the oracle would apply the other
    // overflow rule.
    bool saturate;
    // Gets three operands regardless of arity, and a fresh status whose flags are checked
    // afterwards.
    std::function<Bits(const Bits *, float_status *)> soft;
};

// Places a result of up to 64 bits in the low word, as is_nan_bits() and decode() expect.
Bits b16(uint64_t v)
{
    return {0, v};
}
float128 q(const Bits &b)
{
    return make_float128(b.hi, b.lo);
}
Bits qb(float128 f)
{
    return {f.high, f.low};
}

const std::vector<MpfrCase> &mpfr_cases()
{
    static const std::vector<MpfrCase> cases = {
        {"float128_add", Op::add, 2, &of_f128, &of_f128, false,
         [](const Bits *o, float_status *s) { return qb(float128_add(q(o[0]), q(o[1]), s)); }},
        {"float128_sub", Op::sub, 2, &of_f128, &of_f128, false,
         [](const Bits *o, float_status *s) { return qb(float128_sub(q(o[0]), q(o[1]), s)); }},
        {"float128_mul", Op::mul, 2, &of_f128, &of_f128, false,
         [](const Bits *o, float_status *s) { return qb(float128_mul(q(o[0]), q(o[1]), s)); }},
        {"float128_div", Op::div, 2, &of_f128, &of_f128, false,
         [](const Bits *o, float_status *s) { return qb(float128_div(q(o[0]), q(o[1]), s)); }},
        {"float128_sqrt", Op::sqrt, 1, &of_f128, &of_f128, false,
         [](const Bits *o, float_status *s) { return qb(float128_sqrt(q(o[0]), s)); }},
        {"float128_muladd", Op::fma, 3, &of_f128, &of_f128, false,
         [](const Bits *o, float_status *s) {
             // The flags argument 0 asks for the plain a * b + c, which is what mpfr_fma()
             // computes.
             return qb(float128_muladd(q(o[0]), q(o[1]), q(o[2]), 0, s));
         }},
        {"float128_rem", Op::rem, 2, &of_f128, &of_f128, false,
         [](const Bits *o, float_status *s) { return qb(float128_rem(q(o[0]), q(o[1]), s)); }},
        {"float128_round_to_int", Op::rint, 1, &of_f128, &of_f128, false,
         [](const Bits *o, float_status *s) { return qb(float128_round_to_int(q(o[0]), s)); }},
        {"float128_to_float64", Op::convert, 1, &of_f128, &of_f64, false,
         [](const Bits *o, float_status *s) { return b16(float128_to_float64(q(o[0]), s)); }},
        {"float128_to_float32", Op::convert, 1, &of_f128, &of_f32, false,
         [](const Bits *o, float_status *s) { return b16(float128_to_float32(q(o[0]), s)); }},
        {"float64_to_float128", Op::convert, 1, &of_f64, &of_f128, false,
         [](const Bits *o, float_status *s) { return qb(float64_to_float128(o[0].lo, s)); }},
        {"float64_rem", Op::rem, 2, &of_f64, &of_f64, false,
         [](const Bits *o, float_status *s) { return b16(float64_rem(o[0].lo, o[1].lo, s)); }},
        {"float32_rem", Op::rem, 2, &of_f32, &of_f32, false,
         [](const Bits *o, float_status *s) {
             return b16(float32_rem((float32)o[0].lo, (float32)o[1].lo, s));
         }},
        {"float16_add", Op::add, 2, &of_half, &of_half, false,
         [](const Bits *o, float_status *s) { return b16(float16_add(o[0].lo, o[1].lo, s)); }},
        {"float16_mul", Op::mul, 2, &of_half, &of_half, false,
         [](const Bits *o, float_status *s) { return b16(float16_mul(o[0].lo, o[1].lo, s)); }},
        {"float16_div", Op::div, 2, &of_half, &of_half, false,
         [](const Bits *o, float_status *s) { return b16(float16_div(o[0].lo, o[1].lo, s)); }},
        {"float16_sqrt", Op::sqrt, 1, &of_half, &of_half, false,
         [](const Bits *o, float_status *s) { return b16(float16_sqrt(o[0].lo, s)); }},
        {"float16_muladd", Op::fma, 3, &of_half, &of_half, false,
         [](const Bits *o, float_status *s) {
             return b16(float16_muladd(o[0].lo, o[1].lo, o[2].lo, 0, s));
         }},
        {"bfloat16_add", Op::add, 2, &of_bf16, &of_bf16, false,
         [](const Bits *o, float_status *s) { return b16(bfloat16_add(o[0].lo, o[1].lo, s)); }},
        {"bfloat16_sub", Op::sub, 2, &of_bf16, &of_bf16, false,
         [](const Bits *o, float_status *s) { return b16(bfloat16_sub(o[0].lo, o[1].lo, s)); }},
        {"bfloat16_mul", Op::mul, 2, &of_bf16, &of_bf16, false,
         [](const Bits *o, float_status *s) { return b16(bfloat16_mul(o[0].lo, o[1].lo, s)); }},
        {"bfloat16_div", Op::div, 2, &of_bf16, &of_bf16, false,
         [](const Bits *o, float_status *s) { return b16(bfloat16_div(o[0].lo, o[1].lo, s)); }},
        {"bfloat16_sqrt", Op::sqrt, 1, &of_bf16, &of_bf16, false,
         [](const Bits *o, float_status *s) { return b16(bfloat16_sqrt(o[0].lo, s)); }},
        {"bfloat16_muladd", Op::fma, 3, &of_bf16, &of_bf16, false,
         [](const Bits *o, float_status *s) {
             return b16(bfloat16_muladd(o[0].lo, o[1].lo, o[2].lo, 0, s));
         }},
        {"float32_to_bfloat16", Op::convert, 1, &of_f32, &of_bf16, false,
         [](const Bits *o, float_status *s) { return b16(float32_to_bfloat16(o[0].lo, s)); }},
        {"float64_to_bfloat16", Op::convert, 1, &of_f64, &of_bf16, false,
         [](const Bits *o, float_status *s) { return b16(float64_to_bfloat16(o[0].lo, s)); }},
        {"float64_to_float16", Op::convert, 1, &of_f64, &of_half, false,
         [](const Bits *o, float_status *s) { return b16(float64_to_float16(o[0].lo, true, s)); }},
        {"float32_to_float16 alternative", Op::convert, 1, &of_f32, &of_ahp, false,
         [](const Bits *o, float_status *s) { return b16(float32_to_float16(o[0].lo, false, s)); }},
        {"float32_to_float8_e4m3", Op::convert, 1, &of_f32, &of_e4m3, false,
         [](const Bits *o, float_status *s) {
             // The second argument switches saturation and mirrors the saturate column of the row;
             // the same holds for the other 8-bit rows.
             return b16(float32_to_float8_e4m3(o[0].lo, false, s));
         }},
        {"float32_to_float8_e4m3 saturating", Op::convert, 1, &of_f32, &of_e4m3, true,
         [](const Bits *o, float_status *s) {
             return b16(float32_to_float8_e4m3(o[0].lo, true, s));
         }},
        {"float32_to_float8_e5m2", Op::convert, 1, &of_f32, &of_e5m2, false,
         [](const Bits *o, float_status *s) {
             return b16(float32_to_float8_e5m2(o[0].lo, false, s));
         }},
        {"float32_to_float8_e5m2 saturating", Op::convert, 1, &of_f32, &of_e5m2, true,
         [](const Bits *o, float_status *s) {
             return b16(float32_to_float8_e5m2(o[0].lo, true, s));
         }},
        {"bfloat16_to_float8_e4m3", Op::convert, 1, &of_bf16, &of_e4m3, false,
         [](const Bits *o, float_status *s) {
             return b16(bfloat16_to_float8_e4m3(o[0].lo, false, s));
         }},
        {"bfloat16_to_float8_e5m2 saturating", Op::convert, 1, &of_bf16, &of_e5m2, true,
         [](const Bits *o, float_status *s) {
             return b16(bfloat16_to_float8_e5m2(o[0].lo, true, s));
         }},
    };
    return cases;
}

Bits gen_operand(const OFmt &f, EdgeGen &g, EdgeGen &lo)
{
    // The second generator is left untouched for narrow formats, since one 64-bit draw already
    // covers the whole encoding.
    if (f.frac_size <= 52) {
        return {0, g.next()};
    }
    // binary128: the 15-bit exponent and top 48 fraction bits from the edge
    // generator, the low word from a second one so both halves see edges.
    uint64_t hi = g.next();
    uint64_t l = lo.next();
    // A quarter of the low words become 0 and a quarter all ones, so carries and sticky bits cross
    // the word boundary often; the rest are used as drawn. With the top word of an infinity, a
    // nonzero low word makes a NaN.
    switch (l % 4) {
    case 0:
        l = 0;
        break;
    case 1:
        l = ~0ull;
        break;
    default:
        break;
    }
    return {hi, l};
}

// Only IEEE formats have infinities here; in the others the top exponent holds numbers, so the
// answer is false.
bool is_inf_bits(const OFmt &f, const Bits &b)
{
    return f.kind == float_expmax_ieee && !is_nan_bits(f, b) &&
           field(b, f.frac_size, f.exp_size) == (1u << f.exp_size) - 1;
}

class MpfrOracle : public testing::TestWithParam<size_t>
{
};

TEST_P(MpfrOracle, MatchesMpfr)
{
    const MpfrCase &c = mpfr_cases()[GetParam()];
#ifdef ZUVO_SANITIZE_ADDRESS
    // The address sanitizer build runs a tenth of the cases by default; the multiplier from the
    // environment still applies.
    const uint64_t count = fpu_case_count(2000);
#else
    const uint64_t count = fpu_case_count(20000);
#endif
    const uint64_t seed = fpu_seed(2000 + GetParam());
    int failures = 0;
    // 128-bit operands are drawn as a 1/15/48 top word and a low word.
    bool wide = c.in->frac_size > 52;
    // For binary128 the generator sees a 64-bit format of 1 + 15 + 48 bits, exactly the top word
    // of the encoding.
    int es = wide ? 15 : c.in->exp_size, fs = wide ? 48 : c.in->frac_size;
    for (int mi = 0; mi < 4 && failures < 5; mi++) {
        EdgeGen g(es, fs, seed + mi), glo(11, 52, seed * 7 + mi);
        for (uint64_t i = 0; i < count && failures < 5; i++) {
            Bits o[3];
            // Three operands are drawn even for unary operations, as mpfr_oracle() decodes all of
            // them.
            for (int k = 0; k < 3; k++) {
                o[k] = gen_operand(*c.in, g, glo);
            }
            // Odd cases tie the second operand to the first. In the wide format the low words then
            // differ in at most two bits, so sums of near opposites cancel almost completely.
            if (i & 1) {
                o[1] = wide ? Bits{g.related(o[0].hi), o[0].lo ^ (glo.raw() & 3)}
                            : Bits{0, g.related(o[0].lo)};
            }
            bool any_nan = false;
            // Only operands the operation reads can disqualify a case; a NaN in an unused slot is
            // harmless.
            for (int k = 0; k < c.arity; k++) {
                any_nan |= is_nan_bits(*c.in, o[k]);
            }
            if (any_nan) {
                continue; // NaN propagation has its own tables
            }
            OracleResult want = mpfr_oracle(c.op, *c.in, *c.out, o, mi, c.saturate);
            float_status s = sse_status();
            s.float_rounding_mode = ieee_modes[mi];
            Bits got = c.soft(o, &s);
            int gf = s.float_exception_flags & (host_flag_mask & ~float_flag_input_denormal_used);
            // An infinity has no counterpart in the alternative half format, and round_to_format()
            // leaves that result open. The expected value is set here: the largest number with the
            // source's sign, and invalid.
            if (c.op == Op::convert && c.in->kind == float_expmax_ieee && c.out == &of_ahp &&
                is_inf_bits(*c.in, o[0])) {
                // Bit 31 is the sign because the one row that writes this format reads binary32; a
                // row with another source format would need another shift.
                want.bits = largest_finite(*c.out, o[0].lo >> 31);
                want.flags = float_flag_invalid;
            }
            bool ok;
            // NaN results are compared by class, as MPFR carries no payload. Other results must
            // match bit for bit, including the sign of a zero.
            if (want.nan) {
                ok = is_nan_bits(*c.out, got);
            } else {
                ok = got.hi == want.bits.hi && got.lo == want.bits.lo;
            }
            if (ok && gf == want.flags) {
                continue;
            }
            failures++;
            ADD_FAILURE() << c.name << " seed " << fpu_hex(seed + mi) << " case " << i << " mode "
                          << mode_name(ieee_modes[mi]) << "\n  operands " << fpu_hex(o[0].hi) << ":"
                          << fpu_hex(o[0].lo) << " " << fpu_hex(o[1].hi) << ":" << fpu_hex(o[1].lo)
                          << " " << fpu_hex(o[2].hi) << ":" << fpu_hex(o[2].lo) << "\n  mpfr "
                          << fpu_hex(want.bits.hi) << ":" << fpu_hex(want.bits.lo)
                          << (want.nan ? " (NaN)" : "") << " flags " << fpu_hex(want.flags)
                          << "\n  soft " << fpu_hex(got.hi) << ":" << fpu_hex(got.lo) << " flags "
                          << fpu_hex(gf);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Ops, MpfrOracle, testing::Range<size_t>(0, mpfr_cases().size()),
                         [](const testing::TestParamInfo<size_t> &info) {
                             std::string n = mpfr_cases()[info.param].name;
                             for (char &ch : n) {
                                 // Test names allow no spaces, so "float32_to_float16 alternative"
                                 // becomes "float32_to_float16_alternative". Two rows must not end
                                 // up with the same name after this.
                                 if (!isalnum((unsigned char)ch)) {
                                     ch = '_';
                                 }
                             }
                             return n;
                         });

// Every e4m3 and e5m2 encoding widens exactly to bfloat16.
TEST(MpfrOracleExhaustive, EightBitFormatsWidenExactly)
{
    for (int fmt = 0; fmt < 2; fmt++) {
        const OFmt &in = fmt ? of_e5m2 : of_e4m3;
        for (int v = 0; v < 256; v++) {
            // The unused operands are zeros because mpfr_oracle() decodes all three.
            Bits o[3] = {{0, (uint64_t)v}, {0, 0}, {0, 0}};
            float_status s = sse_status();
            bfloat16 r = fmt ? float8_e5m2_to_bfloat16(v, &s) : float8_e4m3_to_bfloat16(v, &s);
            if (is_nan_bits(in, o[0])) {
                EXPECT_TRUE(is_nan_bits(of_bf16, {0, r})) << fmt << " " << v;
                continue;
            }
            // Mode 0 stands for all modes, since an exact conversion gives the same result in
            // each.
            OracleResult want = mpfr_oracle(Op::convert, in, of_bf16, o, 0, false);
            EXPECT_EQ(fpu_hex(r), fpu_hex(want.bits.lo)) << fmt << " " << v;
            // An exact widening may raise nothing but the denormal-used flag, which is left out
            // because MPFR has no equivalent.
            EXPECT_EQ(s.float_exception_flags & ~float_flag_input_denormal_used, 0) << v;
        }
    }
}

// GCC's binary128 arithmetic honours fesetround and raises the flags.
TEST(Float128VsGcc, AddSubMulDivInEveryMode)
{
    // Same order as ieee_modes, so that mi means one mode on both sides.
    static const int fe_modes[4] = {FE_TONEAREST, FE_DOWNWARD, FE_UPWARD, FE_TOWARDZERO};
    MxcsrGuard mxcsr;
    // fesetround() and feclearexcept() act on the x87 unit as well as on MXCSR, so both guards are
    // needed to leave the process as it was.
    X87Guard x87;
    const uint64_t count = fpu_case_count(50000);
    const uint64_t seed = fpu_seed(3000);
    int failures = 0;
    for (int mi = 0; mi < 4; mi++) {
        EdgeGen g(15, 48, seed + mi), glo(11, 52, seed + 11 + mi);
        for (uint64_t i = 0; i < count && failures < 5; i++) {
            Bits a = gen_operand(of_f128, g, glo), b = gen_operand(of_f128, g, glo);
            if (is_nan_bits(of_f128, a) || is_nan_bits(of_f128, b)) {
                continue;
            }
            __float128 x, y;
            memcpy(&x, &a, 16);
            memcpy(&y, &b, 16);
            // Bits stores hi first; __float128 is little-endian (low word first).
            uint64_t wx[2] = {a.lo, a.hi}, wy[2] = {b.lo, b.hi};
            // The swapped word arrays put the low word first, as the type needs; copying a Bits
            // directly would exchange the halves.
            memcpy(&x, wx, 16);
            memcpy(&y, wy, 16);
            for (int op = 0; op < 4; op++) {
                feclearexcept(FE_ALL_EXCEPT);
                fesetround(fe_modes[mi]);
                // The volatile copies force the arithmetic to happen at run time, between setting
                // the mode and reading the flags. Without them the compiler could fold it or move
                // it out of that window.
                volatile __float128 vx = x, vy = y;
                __float128 r = op == 0 ? vx + vy : op == 1 ? vx - vy : op == 2 ? vx * vy : vx / vy;
                // The flags are read before anything else can touch them; then mode and flags go
                // back to their defaults, so the library call below does not run in a directed
                // host mode.
                int fe = fetestexcept(FE_ALL_EXCEPT);
                fesetround(FE_TONEAREST);
                feclearexcept(FE_ALL_EXCEPT);
                int want_flags = (fe & FE_INVALID ? float_flag_invalid : 0) |
                                 (fe & FE_DIVBYZERO ? float_flag_divbyzero : 0) |
                                 (fe & FE_OVERFLOW ? float_flag_overflow : 0) |
                                 (fe & FE_UNDERFLOW ? float_flag_underflow : 0) |
                                 (fe & FE_INEXACT ? float_flag_inexact : 0);
                uint64_t wr[2];
                // wr[0] receives the low word and wr[1] the high one, which is why the checks
                // below name them in reverse.
                memcpy(wr, &r, 16);
                float_status s = sse_status();
                s.float_rounding_mode = ieee_modes[mi];
                float128 qa = make_float128(a.hi, a.lo), qb2 = make_float128(b.hi, b.lo);
                float128 got = op == 0   ? float128_add(qa, qb2, &s)
                               : op == 1 ? float128_sub(qa, qb2, &s)
                               : op == 2 ? float128_mul(qa, qb2, &s)
                                         : float128_div(qa, qb2, &s);
                int gf =
                    s.float_exception_flags & (host_flag_mask & ~float_flag_input_denormal_used);
                // Operands are not NaN here, so a NaN comes from an invalid operation; its payload
                // and sign are not compared.
                bool nan = is_nan_bits(of_f128, {wr[1], wr[0]});
                bool ok = nan ? is_nan_bits(of_f128, {got.high, got.low})
                              : got.high == wr[1] && got.low == wr[0];
                if (ok && gf == want_flags) {
                    continue;
                }
                failures++;
                ADD_FAILURE() << "op " << op << " seed " << fpu_hex(seed + mi) << " case " << i
                              << " mode " << mode_name(ieee_modes[mi]) << "\n  a " << fpu_hex(a.hi)
                              << ":" << fpu_hex(a.lo) << " b " << fpu_hex(b.hi) << ":"
                              << fpu_hex(b.lo) << "\n  gcc " << fpu_hex(wr[1]) << ":"
                              << fpu_hex(wr[0]) << " flags " << fpu_hex(want_flags) << "\n  soft "
                              << fpu_hex(got.high) << ":" << fpu_hex(got.low) << " flags "
                              << fpu_hex(gf);
            }
        }
    }
}

} // namespace

namespace
{

// binary128 compares, scaling and integer conversions against MPFR.
TEST(Float128VsMpfr, CompareScaleAndIntegers)
{
    const uint64_t count = fpu_case_count(20000);
    const uint64_t seed = fpu_seed(3100);
    int failures = 0;
    mpfr_t a, b, x;
    mpfr_inits2(256, a, b, x, (mpfr_ptr)0);
    for (int mi = 0; mi < 4; mi++) {
        EdgeGen g(15, 48, seed + mi), glo(11, 52, seed + 5 + mi);
        for (uint64_t i = 0; i < count && failures < 5; i++) {
            Bits o[3] = {gen_operand(of_f128, g, glo), gen_operand(of_f128, g, glo), {0, 0}};
            if (i & 1) {
                // Related top words with low words that differ in at most one bit yield equal,
                // opposite and neighbouring values, the hard cases for a comparison.
                o[1] = {g.related(o[0].hi), o[0].lo ^ (glo.raw() & 1)};
            }
            if (is_nan_bits(of_f128, o[0]) || is_nan_bits(of_f128, o[1])) {
                continue;
            }
            decode(a, of_f128, o[0]);
            decode(b, of_f128, o[1]);
            // Comparison, scaling and conversion each get their own status, so sticky flags of one
            // cannot hide or spoil those of another.
            float_status s = sse_status();
            s.float_rounding_mode = ieee_modes[mi];
            // Compare: equal, less or greater; +0 and -0 are equal.
            int c = mpfr_cmp(a, b);
            // Three outcomes suffice: NaN operands were skipped above, so an unordered result
            // would be a mismatch.
            FloatRelation want = c < 0   ? float_relation_less
                                 : c > 0 ? float_relation_greater
                                         : float_relation_equal;
            FloatRelation got = float128_compare(q(o[0]), q(o[1]), &s);
            // Scaling by a small power of two, rounded once.
            int n = (int)(glo.raw() % 400) - 200;
            // Only the exponent changes, with n from -200 to 199, so x is exact and
            // round_to_format() gets ternary 0. The single rounding happens there.
            mpfr_mul_2si(x, a, n, MPFR_RNDN);
            OracleResult ws = round_to_format(x, 0, of_f128, mi, false);
            float_status ss = sse_status();
            ss.float_rounding_mode = ieee_modes[mi];
            Bits gs = qb(float128_scalbn(q(o[0]), n, &ss));
            int gsf = ss.float_exception_flags & (host_flag_mask & ~float_flag_input_denormal_used);
            // To int64 in the current mode: saturating, inexact when rounded.
            float_status si = sse_status();
            si.float_rounding_mode = ieee_modes[mi];
            int64_t gi = float128_to_int64(q(o[0]), &si);
            int gif = si.float_exception_flags & (float_flag_invalid | float_flag_inexact);
            // x is reused, which is fine once the scaling result has been taken from it. Rounding
            // to an integer comes before the range test, because a value just outside the range
            // may round into it.
            mpfr_rint(x, a, mpfr_modes[mi]);
            // The infinity test comes first and settles that case without asking for a range
            // check.
            bool fits = !mpfr_inf_p(x) && mpfr_fits_slong_p(x, MPFR_RNDN);
            int64_t wi =
                fits ? mpfr_get_si(x, MPFR_RNDN) : (mpfr_signbit(a) ? INT64_MIN : INT64_MAX);
            // A value out of range reports invalid alone, without inexact: 2^63 gives INT64_MAX
            // and invalid, while 2.5 gives an integer and inexact.
            int wif = !fits ? float_flag_invalid : (mpfr_cmp(x, a) != 0 ? float_flag_inexact : 0);
            bool ok = got == want && gs.hi == ws.bits.hi && gs.lo == ws.bits.lo &&
                      gsf == ws.flags && gi == wi && gif == wif;
            if (ok) {
                continue;
            }
            failures++;
            ADD_FAILURE() << "seed " << fpu_hex(seed + mi) << " case " << i << " mode "
                          << mode_name(ieee_modes[mi]) << " a " << fpu_hex(o[0].hi) << ":"
                          << fpu_hex(o[0].lo) << " b " << fpu_hex(o[1].hi) << ":"
                          << fpu_hex(o[1].lo) << " n " << n << "\n  compare " << got << " want "
                          << want << "\n  scalbn " << fpu_hex(gs.hi) << ":" << fpu_hex(gs.lo)
                          << " flags " << fpu_hex(gsf) << " want " << fpu_hex(ws.bits.hi) << ":"
                          << fpu_hex(ws.bits.lo) << " flags " << fpu_hex(ws.flags)
                          << "\n  to_int64 " << gi << " flags " << fpu_hex(gif) << " want " << wi
                          << " flags " << fpu_hex(wif);
        }
    }
    mpfr_clears(a, b, x, (mpfr_ptr)0);
}

} // namespace

namespace
{

// Counts representable values between two encodings. The key turns sign and magnitude into an
// ordinary signed integer, so both zeros map to 0 and the smallest values of either sign are 2
// apart. Bit 63 is taken as the sign, so binary32 patterns may be compared only while both are
// positive.
int64_t ulp_distance(uint64_t a, uint64_t b)
{
    auto key = [](uint64_t v) { return (v >> 63) ? -(int64_t)(v & ~(1ull << 63)) : (int64_t)v; };
    int64_t d = key(a) - key(b);
    return d < 0 ? -d : d;
}

// log2 and exp2 are series and digit recurrences, not correctly rounded
// operations: within one unit in the last place of MPFR's rounding.
TEST(TranscendentalsVsMpfr, Log2AndExp2WithinOneUlp)
{
    const uint64_t count = fpu_case_count(20000);
    std::mt19937_64 rng(fpu_seed(3200));
    mpfr_t a, x;
    mpfr_inits2(256, a, x, (mpfr_ptr)0);
    int failures = 0;
    for (uint64_t i = 0; i < count && failures < 5; i++) {
        // Clearing the sign keeps the argument in the domain of the logarithm; zero remains
        // possible and gives minus infinity.
        uint64_t v = rng() & ~(1ull << 63);
        // Skips infinity and NaN, whose exponent field is 0x7ff.
        if ((v >> 52) >= 0x7ff) {
            continue;
        }
        decode(a, of_f64, {0, v});
        mpfr_log2(x, a, MPFR_RNDN);
        // The 256-bit value is treated as exact. What was lost in computing it is far below the
        // one unit of tolerance.
        OracleResult want = round_to_format(x, 0, of_f64, 0, false);
        float_status s = sse_status();
        uint64_t got = float64_log2(v, &s);
        if (ulp_distance(got, want.bits.lo) <= 1) {
            continue;
        }
        failures++;
        ADD_FAILURE() << "log2 " << fpu_hex(v) << " got " << fpu_hex(got) << " want "
                      << fpu_hex(want.bits.lo);
    }
    for (uint64_t i = 0; i < count && failures < 5; i++) {
        // |a| <= 1, where the fifteen-term series is far more precise than single.
        uint32_t v = (uint32_t)(rng() % 0x3f800001) | (uint32_t)(rng() & 1) << 31;
        decode(a, of_f32, {0, v});
        mpfr_exp2(x, a, MPFR_RNDN);
        OracleResult want = round_to_format(x, 0, of_f32, 0, false);
        float_status s = sse_status();
        uint64_t got = float32_exp2(v, &s);
        // Powers of two are positive, so ulp_distance() is valid on these binary32 patterns. A
        // case also fails when the function did not record inexact.
        if (ulp_distance(got, want.bits.lo) <= 1 &&
            (s.float_exception_flags & float_flag_inexact)) {
            continue;
        }
        failures++;
        ADD_FAILURE() << "exp2 " << fpu_hex(v) << " got " << fpu_hex(got) << " want "
                      << fpu_hex(want.bits.lo);
    }
    mpfr_clears(a, x, (mpfr_ptr)0);
}

} // namespace

namespace
{

// The modes no host unit offers, rounded from MPFR's exact or round-toward-
// zero result on the format's grid: ties away from zero, nearest-even with
// saturation, and round to odd (saturating or to infinity).
OracleResult round_extended(mpfr_t x, int xt, const OFmt &f, FloatRoundMode mode)
{
    OracleResult out = {{0, 0}, 0, false};
    if (mpfr_nan_p(x)) {
        out.nan = true;
        out.flags = float_flag_invalid;
        return out;
    }
    bool sign = mpfr_signbit(x);
    uint64_t emax = (1u << f.exp_size) - 1;
    Bits inf = make_bits((u128)sign << (f.exp_size + f.frac_size) | (u128)emax << f.frac_size);
    // An infinity that comes straight from the operation is not an overflow, so it carries no flag
    // and is not saturated.
    if (mpfr_inf_p(x)) {
        out.bits = inf;
        return out;
    }
    // Truncation on the subnormal grid, then the candidate one step up.
    mpfr_t z, ax, mid, step;
    mpfr_inits2(70000, ax, mid, step, (mpfr_ptr)0);
    mpfr_init2(z, f.prec());
    // The work is done on the magnitude and the sign is added at the end, as all four modes treat
    // both signs alike.
    mpfr_abs(ax, x, MPFR_RNDN);
    mpfr_exp_t old_emin = mpfr_get_emin();
    mpfr_set_emin(f.mpfr_emin());
    // z becomes the largest grid value not above ax, found with the same sequence of range check
    // and subnormal rounding as in round_to_format(), emin restored afterwards. The modes then
    // differ only in whether to take the next step up.
    int tz = mpfr_set(z, ax, MPFR_RNDZ);
    tz = mpfr_check_range(z, tz, MPFR_RNDZ);
    tz = mpfr_subnormalize(z, tz, MPFR_RNDZ);
    mpfr_set_emin(old_emin);
    // Bits may have been lost twice: in cutting ax to the grid, or earlier when x itself was
    // computed, which xt reports.
    bool inexact = tz != 0 || xt != 0;
    // One unit in the last place at z: the subnormal spacing below the
    // normal range.
    long ulp_exp = mpfr_zero_p(z) ? (long)(f.mpfr_emin() - 1) : (long)mpfr_get_exp(z) - f.prec();
    // Spacing stops shrinking at the smallest subnormal. In binary32, z = 1.0 has exponent 1 - 24
    // = -23, while small values are held at -148 - 1 = -149.
    if (ulp_exp < (long)f.mpfr_emin() - 1) {
        ulp_exp = f.mpfr_emin() - 1;
    }
    mpfr_set_ui_2exp(step, 1, ulp_exp, MPFR_RNDN);
    mpfr_set(mid, z, MPFR_RNDN);
    mpfr_add(mid, mid, step, MPFR_RNDN);
    // Beyond the largest binade every one of these modes overflows.
    Bits maxb = largest_finite(f, sign);
    mpfr_t lim;
    mpfr_init2(lim, 64);
    // The first power of two past the format, 2^(255 - 127) = 2^128 for binary32. Values between
    // the largest number and this limit still go through the normal decision below.
    mpfr_set_ui_2exp(lim, 1, (long)emax - f.bias(), MPFR_RNDN);
    bool beyond = mpfr_cmp(ax, lim) >= 0;
    mpfr_clear(lim);
    Bits r = maxb;
    if (!beyond) {
        bool up;
        if (mode == float_round_ties_away || mode == float_round_nearest_even_max) {
            mpfr_t half;
            mpfr_init2(half, 70000);
            mpfr_set(half, z, MPFR_RNDN);
            // Halves step in place to get the midpoint above z, so step no longer holds a full
            // unit after this.
            mpfr_div_2ui(step, step, 1, MPFR_RNDN);
            mpfr_add(half, half, step, MPFR_RNDN);
            int c = mpfr_cmp(ax, half);
            // x was truncated towards zero, so a nonzero xt means the true magnitude is larger.
            // What looks like a tie is then above the midpoint and must round up.
            if (c == 0 && xt != 0) {
                c = 1; // the exact value lies beyond the truncated one
            }
            if (mode == float_round_ties_away) {
                up = c >= 0;
            } else {
                Bits zb = encode_finite(f, z);
                // On a true tie the last bit of the truncated encoding decides, which leaves an
                // even one alone.
                up = c > 0 || (c == 0 && (zb.lo & 1));
            }
            mpfr_clear(half);
        } else {
            Bits zb = encode_finite(f, z);
            // Round to odd steps up exactly when something was lost and the last bit is even:
            // 0x3f800000 becomes 0x3f800001, while 0x3f800001 stays. An exact value is left alone,
            // even or not.
            up = inexact && !(zb.lo & 1);
        }
        r = encode_finite(f, z);
        if (up) {
            // Adding 1 to the encoding moves to the next value and carries into the exponent when
            // needed: 0x3fffffff becomes 0x40000000, and the largest subnormal 0x007fffff becomes
            // the smallest normal 0x00800000.
            u128 v = ((u128)r.hi << 64 | r.lo) + 1;
            r = make_bits(v);
        }
        // The sign goes in after the step, so the step enlarges the magnitude for either sign.
        if (sign) {
            u128 v = ((u128)r.hi << 64 | r.lo) | (u128)1 << (f.exp_size + f.frac_size);
            r = make_bits(v);
        }
    }
    // A step up from the largest number yields the pattern of infinity, which compares greater:
    // 0x7f800000 against 0x7f7fffff. Both sides carry the same sign bit, so negative results
    // compare correctly too.
    bool over = beyond || ((u128)r.hi << 64 | r.lo) > ((u128)maxb.hi << 64 | maxb.lo);
    bool to_odd = mode == float_round_to_odd || mode == float_round_to_odd_inf;
    if (over) {
        out.flags = float_flag_overflow | float_flag_inexact;
        // Plain round to odd and nearest-even with saturation stop at the largest number; the
        // other two modes go to infinity. The flags are the same.
        bool sat = mode == float_round_to_odd || mode == float_round_nearest_even_max;
        out.bits = sat ? maxb : inf;
    } else {
        out.bits = r;
        if (inexact) {
            // Tininess after rounding with unbounded exponent: only a result
            // that rounds to the smallest normal from below escapes it.
            mpfr_t minnorm, r1;
            mpfr_init2(minnorm, 8);
            mpfr_init2(r1, f.prec() + 1);
            mpfr_set_ui_2exp(minnorm, 1, 1 - f.bias(), MPFR_RNDN);
            bool tiny = mpfr_cmp(ax, minnorm) < 0;
            // Round to odd never carries a smaller value up to the smallest normal, since the
            // value just below it already ends in a 1 bit. For those modes ax below the limit is
            // tiny without a further test.
            if (tiny && !to_odd) {
                // Rounded at full precision, does it reach the smallest normal?
                mpfr_t near_min;
                mpfr_init2(near_min, 70000);
                mpfr_set_ui_2exp(near_min, 1, 1 - f.bias(), MPFR_RNDN);
                // Half the spacing just below the smallest normal at full precision: in binary32
                // the limit is 2^-126, the spacing below it 2^-150 and this step 2^-151.
                mpfr_set_ui_2exp(step, 1, -f.bias() - f.prec(), MPFR_RNDN);
                mpfr_sub(near_min, near_min, step, MPFR_RNDN); // halfway below it
                int c = mpfr_cmp(ax, near_min);
                if (c == 0 && xt != 0) {
                    c = 1;
                }
                // Both nearest modes send a tie to the smallest normal, one because it is farther
                // from zero and the other because it is even. From the midpoint upwards the result
                // is therefore not tiny.
                tiny = !(c > 0 || (c == 0 && mode == float_round_ties_away) ||
                         (c == 0 && mode == float_round_nearest_even_max));
                mpfr_clear(near_min);
            }
            mpfr_clear(minnorm);
            mpfr_clear(r1);
            out.flags = float_flag_inexact | (tiny ? float_flag_underflow : 0);
        }
    }
    mpfr_clears(ax, mid, step, (mpfr_ptr)0);
    mpfr_clear(z);
    return out;
}

TEST(ExtendedModesVsMpfr, TiesAwayNearestMaxAndOdd)
{
    static const FloatRoundMode modes[4] = {float_round_ties_away, float_round_nearest_even_max,
                                            float_round_to_odd, float_round_to_odd_inf};
    static const char *const ops[5] = {"add", "mul", "div", "sqrt", "muladd"};
    const uint64_t count = fpu_case_count(4000);
    int failures = 0;
    for (int w = 0; w < 2; w++) {
        const OFmt &f = w ? of_f64 : of_f32;
        for (int mi = 0; mi < 4; mi++) {
            // The salt differs for each of the eight pairs of format and mode; the five operations
            // of a pair continue one stream.
            EdgeGen g(f.exp_size, f.frac_size, fpu_seed(3300 + w * 4 + mi));
            for (int op = 0; op < 5; op++) {
                for (uint64_t i = 0; i < count && failures < 5; i++) {
                    Bits o[3] = {{0, g.next()}, {0, 0}, {0, g.next()}};
                    // Filled in separately because it depends on the finished o[0]. The third
                    // operand has already been drawn by then, an order that matters when a case is
                    // replayed from its seed.
                    o[1] = {0, (i & 1) ? g.related(o[0].lo) : g.next()};
                    if (is_nan_bits(f, o[0]) || is_nan_bits(f, o[1]) || is_nan_bits(f, o[2])) {
                        continue;
                    }
                    mpfr_t a, b, c, x;
                    mpfr_inits2(256, a, b, c, (mpfr_ptr)0);
                    // Quotients and roots may have endless expansions and are cut at 512 bits;
                    // sums, products and fused results fit into 70000 bits exactly, so their
                    // ternary value is 0.
                    mpfr_init2(x, op == 2 || op == 3 ? 512 : 70000);
                    decode(a, f, o[0]);
                    decode(b, f, o[1]);
                    decode(c, f, o[2]);
                    mpfr_clear_flags();
                    // Rounding towards zero is a requirement of round_extended(), which reads a
                    // nonzero ternary value as a true magnitude above x. Another mode here would
                    // break its tie handling.
                    int t = op == 0   ? mpfr_add(x, a, b, MPFR_RNDZ)
                            : op == 1 ? mpfr_mul(x, a, b, MPFR_RNDZ)
                            : op == 2 ? mpfr_div(x, a, b, MPFR_RNDZ)
                            : op == 3 ? mpfr_sqrt(x, a, MPFR_RNDZ)
                                      : mpfr_fma(x, a, b, c, MPFR_RNDZ);
                    bool divby0 = mpfr_divby0_p();
                    OracleResult want = round_extended(x, t, f, modes[mi]);
                    // Taken from MPFR's own flag, because round_extended() sees just an infinity
                    // and cannot tell where it came from.
                    if (divby0) {
                        want.flags |= float_flag_divbyzero;
                    }
                    mpfr_clears(a, b, c, x, (mpfr_ptr)0);
                    if (mpfr_zero_p(x) || (op == 0 && want.bits.lo << 1 == 0)) {
                        // Signed zeros follow the nearest-mode sign rules,
                        // checked by the host oracles.
                        continue;
                    }
                    float_status s = sse_status();
                    s.float_rounding_mode = modes[mi];
                    uint64_t r;
                    if (w) {
                        r = op == 0   ? float64_add(o[0].lo, o[1].lo, &s)
                            : op == 1 ? float64_mul(o[0].lo, o[1].lo, &s)
                            : op == 2 ? float64_div(o[0].lo, o[1].lo, &s)
                            : op == 3 ? float64_sqrt(o[0].lo, &s)
                                      : float64_muladd(o[0].lo, o[1].lo, o[2].lo, 0, &s);
                    } else {
                        r = op == 0   ? float32_add(o[0].lo, o[1].lo, &s)
                            : op == 1 ? float32_mul(o[0].lo, o[1].lo, &s)
                            : op == 2 ? float32_div(o[0].lo, o[1].lo, &s)
                            : op == 3 ? float32_sqrt(o[0].lo, &s)
                                      : float32_muladd(o[0].lo, o[1].lo, o[2].lo, 0, &s);
                    }
                    int gf = s.float_exception_flags &
                             (host_flag_mask & ~float_flag_input_denormal_used);
                    // A NaN is matched by class, anything else by its exact bits; the flags must
                    // agree in both cases.
                    bool ok = want.nan ? is_nan_bits(f, {0, r}) : r == want.bits.lo;
                    if (ok && gf == want.flags) {
                        continue;
                    }
                    failures++;
                    ADD_FAILURE() << ops[op] << (w ? " double" : " single") << " mode "
                                  << mode_name(modes[mi]) << " case " << i << "\n  operands "
                                  << fpu_hex(o[0].lo) << " " << fpu_hex(o[1].lo) << " "
                                  << fpu_hex(o[2].lo) << "\n  mpfr " << fpu_hex(want.bits.lo)
                                  << " flags " << fpu_hex(want.flags) << "\n  soft " << fpu_hex(r)
                                  << " flags " << fpu_hex(gf);
                }
            }
        }
    }
}

} // namespace
