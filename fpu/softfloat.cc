// The software floating-point library: format descriptors, the named
// instances of the generic algorithms, and the per-format entry points of
// the IEEE formats (half, bfloat16, single, double, quadruple), the
// double-held-as-single operations and the narrow 8- and 4-bit formats.
// The host-FPU fast path of single and double precision is in fast-path.cc.
#include "fpu/softfloat.h"
#include "fpu/parts-impl.h"
#include "fpu/softfloat-internal.h"

// Each arithmetic operation unpacks its packed operands into class, sign, exponent and fraction,
// runs a generic algorithm on those parts and packs the result, which is where it is rounded to
// the target format. A format descriptor steers the field extraction and the rounding, so one
// template serves several formats. The caller's float_status goes along the whole path, supplying
// modes and collecting flags. Quadruple values take the same path with a two-word fraction.
// Silencing, squashing and the NaN tests work on the packed bits directly.
const FloatFmt float4_e2m1_params = {
    2, 1, 3, 3, 1, 62, float_expmax_normal, false, false, 0x3fffffffffffffffull};
// This format shares neither of the other two top-exponent kinds: float_expmax_e4m3 marks its top
// exponent as holding ordinary numbers too, with only the all-ones fraction left for NaN. The
// largest finite value is therefore 448 and there is no infinity.
const FloatFmt float8_e4m3_params = {
    4, 7, 12, 15, 3, 60, float_expmax_e4m3, false, false, 0x0fffffffffffffffull};
const FloatFmt float8_e5m2_params = {
    5, 15, 24, 31, 2, 61, float_expmax_ieee, false, false, 0x1fffffffffffffffull};
// The numbers in a row depend on each other. With 5 exponent bits the bias is 2^4 - 1 = 15, the
// third value is 3 * 2^3 = 24 and the top exponent is 31. With 10 fraction bits the shift is 63 -
// 10 = 53, and the last value is the mask of those 53 low bits. A change to either size has to be
// carried through the whole row.
const FloatFmt float16_params = {
    5, 15, 24, 31, 10, 53, float_expmax_ieee, false, false, 0x001fffffffffffffull};
// The layout and the numbers are those of float16_params. Only the top-exponent kind and the
// second flag differ, so exponent 31 holds ordinary numbers here and the bit pattern 0x7c00 reads
// as 65536 instead of infinity.
const FloatFmt float16_params_ahp = {
    5, 15, 24, 31, 10, 53, float_expmax_normal, false, true, 0x001fffffffffffffull};
const FloatFmt bfloat16_params = {
    8, 127, 192, 255, 7, 56, float_expmax_ieee, false, false, 0x00ffffffffffffffull};
const FloatFmt float32_params = {
    8, 127, 192, 255, 23, 40, float_expmax_ieee, false, false, 0x000000ffffffffffull};
const FloatFmt float64_params = {11,    1023,  1536,    2047, 52, 11, float_expmax_ieee,
                                 false, false, 0x7ffull};
// The fraction spans two 64-bit words, so the shift is counted from 127: 127 - 112 = 15, with a
// mask of 15 low bits.
const FloatFmt float128_params = {15,    16383, 24576,    32767, 112, 15, float_expmax_ieee,
                                  false, false, 0x7fffull};
// The three rows share one exponent range and differ in the fraction size they round to: 63, 52
// and 23 bits, in that index order. The shift is 0 in all three, while the masks of the last two
// match those of double and single.
const FloatFmt floatx80_params[3] = {
    {15, 16383, 24576, 32767, 63, 0, float_expmax_ieee, true, false, 0xffffffffffffffffull},
    {15, 16383, 24576, 32767, 52, 0, float_expmax_ieee, false, false, 0x7ffull},
    {15, 16383, 24576, 32767, 23, 0, float_expmax_ieee, false, false, 0x000000ffffffffffull},
};

const uint16_t rsqrt_tab[128] = {
    0xb451, 0xb2f0, 0xb196, 0xb044, 0xaef9, 0xadb6, 0xac79, 0xab43, 0xaa14, 0xa8eb, 0xa7c8, 0xa6aa,
    0xa592, 0xa480, 0xa373, 0xa26b, 0xa168, 0xa06a, 0x9f70, 0x9e7b, 0x9d8a, 0x9c9d, 0x9bb5, 0x9ad1,
    0x99f0, 0x9913, 0x983a, 0x9765, 0x9693, 0x95c4, 0x94f8, 0x9430, 0x936b, 0x92a9, 0x91ea, 0x912e,
    0x9075, 0x8fbe, 0x8f0a, 0x8e59, 0x8daa, 0x8cfe, 0x8c54, 0x8bac, 0x8b07, 0x8a64, 0x89c4, 0x8925,
    0x8889, 0x87ee, 0x8756, 0x86c0, 0x862b, 0x8599, 0x8508, 0x8479, 0x83ec, 0x8361, 0x82d8, 0x8250,
    0x81c9, 0x8145, 0x80c2, 0x8040, 0xff02, 0xfd0e, 0xfb25, 0xf947, 0xf773, 0xf5aa, 0xf3ea, 0xf234,
    0xf087, 0xeee3, 0xed47, 0xebb3, 0xea27, 0xe8a3, 0xe727, 0xe5b2, 0xe443, 0xe2dc, 0xe17a, 0xe020,
    0xdecb, 0xdd7d, 0xdc34, 0xdaf1, 0xd9b3, 0xd87b, 0xd748, 0xd61a, 0xd4f1, 0xd3cd, 0xd2ad, 0xd192,
    0xd07b, 0xcf69, 0xce5b, 0xcd51, 0xcc4a, 0xcb48, 0xca4a, 0xc94f, 0xc858, 0xc764, 0xc674, 0xc587,
    0xc49d, 0xc3b7, 0xc2d4, 0xc1f4, 0xc116, 0xc03c, 0xbf65, 0xbe90, 0xbdbe, 0xbcef, 0xbc23, 0xbb59,
    0xba91, 0xb9cc, 0xb90a, 0xb84a, 0xb78c, 0xb6d0, 0xb617, 0xb560,
};

// Adds a scale to an exponent and clamps the sum to plus or minus FLOAT_EXP_LIMIT. With exp one
// below the limit, a scale of 5 gives the limit itself, and further positive scales leave it
// there.
int exp_scalbn(int exp, int scale)
{
    // An exponent at the limit may already have been clamped, so its true size is lost. Scaling it
    // back down would turn an overflowed value into a plausible but wrong finite one, hence the
    // ban on moving away from either end.
    if (exp >= FLOAT_EXP_LIMIT) {
        assert(scale >= 0 && "exp_scalbn: no negative scale at the upper limit");
    }
    if (exp <= -FLOAT_EXP_LIMIT) {
        assert(scale <= 0 && "exp_scalbn: no positive scale at the lower limit");
    }
    // The sum is formed in 64 bits because both operands are plain ints and a large scale could
    // overflow an int, which is undefined, before the clamp was reached.
    int64_t r = (int64_t)exp + scale;
    if (r > FLOAT_EXP_LIMIT) {
        return FLOAT_EXP_LIMIT;
    }
    if (r < -FLOAT_EXP_LIMIT) {
        return -FLOAT_EXP_LIMIT;
    }
    return (int)r;
}

// --- Named instances of the generic algorithms ------------------------------

void parts64_canonicalize(FloatParts64 *p, float_status *s, const FloatFmt *fmt)
{
    parts_canonicalize(p, s, fmt);
}
void parts128_canonicalize(FloatParts128 *p, float_status *s, const FloatFmt *fmt)
{
    parts_canonicalize(p, s, fmt);
}
void parts64_uncanon_normal(FloatParts64 *p, float_status *s, const FloatFmt *fmt, bool saturate)
{
    parts_uncanon_normal(p, s, fmt, saturate);
}
// The two-word forms take no saturate argument and pass false. In this code only the 8-bit formats
// let the caller choose saturation.
void parts128_uncanon_normal(FloatParts128 *p, float_status *s, const FloatFmt *fmt)
{
    parts_uncanon_normal(p, s, fmt, false);
}
void parts64_uncanon(FloatParts64 *p, float_status *s, const FloatFmt *fmt, bool saturate)
{
    parts_uncanon(p, s, fmt, saturate);
}
void parts128_uncanon(FloatParts128 *p, float_status *s, const FloatFmt *fmt)
{
    parts_uncanon(p, s, fmt, false);
}
void parts64_silence_nan(FloatParts64 *p, float_status *s)
{
    parts_silence_nan(p, s);
}
void parts128_silence_nan(FloatParts128 *p, float_status *s)
{
    parts_silence_nan(p, s);
}
// The parts type has to be spelled out, since the status argument alone gives the compiler nothing
// to deduce it from.
FloatParts64 parts64_default_nan(float_status *s)
{
    return parts_default_nan<FloatParts64>(s);
}
FloatParts128 parts128_default_nan(float_status *s)
{
    return parts_default_nan<FloatParts128>(s);
}
FloatParts64 parts64_return_nan(FloatParts64 a, float_status *s)
{
    return parts_return_nan(a, s);
}
FloatParts128 parts128_return_nan(FloatParts128 a, float_status *s)
{
    return parts_return_nan(a, s);
}
FloatParts64 parts64_pick_nan(FloatParts64 a, FloatParts64 b, float_status *s)
{
    return parts_pick_nan(a, b, s);
}
FloatParts128 parts128_pick_nan(FloatParts128 a, FloatParts128 b, float_status *s)
{
    return parts_pick_nan(a, b, s);
}
FloatParts64 parts64_pick_nan_muladd(FloatParts64 a, FloatParts64 b, FloatParts64 c,
                                     float_status *s, int ab_mask, int abc_mask)
{
    return parts_pick_nan_muladd(a, b, c, s, ab_mask, abc_mask);
}
FloatParts128 parts128_pick_nan_muladd(FloatParts128 a, FloatParts128 b, FloatParts128 c,
                                       float_status *s, int ab_mask, int abc_mask)
{
    return parts_pick_nan_muladd(a, b, c, s, ab_mask, abc_mask);
}
FloatParts64 parts64_addsub(FloatParts64 a, FloatParts64 b, float_status *s, bool subtract)
{
    return parts_addsub(a, b, s, subtract);
}
FloatParts128 parts128_addsub(FloatParts128 a, FloatParts128 b, float_status *s, bool subtract)
{
    return parts_addsub(a, b, s, subtract);
}
void parts64_add_normal(FloatParts64 *a, const FloatParts64 *b)
{
    parts_add_normal(a, b);
}
void parts128_add_normal(FloatParts128 *a, const FloatParts128 *b)
{
    parts_add_normal(a, b);
}
bool parts64_sub_normal(FloatParts64 *a, const FloatParts64 *b)
{
    return parts_sub_normal(a, b);
}
bool parts128_sub_normal(FloatParts128 *a, const FloatParts128 *b)
{
    return parts_sub_normal(a, b);
}
FloatParts64 parts64_mul(FloatParts64 a, FloatParts64 b, float_status *s)
{
    return parts_mul(a, b, s);
}
FloatParts128 parts128_mul(FloatParts128 a, FloatParts128 b, float_status *s)
{
    return parts_mul(a, b, s);
}
FloatParts64 parts64_muladd(FloatParts64 a, FloatParts64 b, FloatParts64 c, int flags,
                            float_status *s)
{
    return parts_muladd(a, b, c, flags, s);
}
FloatParts128 parts128_muladd(FloatParts128 a, FloatParts128 b, FloatParts128 c, int flags,
                              float_status *s)
{
    return parts_muladd(a, b, c, flags, s);
}
FloatParts64 parts64_div(FloatParts64 a, FloatParts64 b, float_status *s)
{
    return parts_div(a, b, s);
}
FloatParts128 parts128_div(FloatParts128 a, FloatParts128 b, float_status *s)
{
    return parts_div(a, b, s);
}
void parts64_sqrt(FloatParts64 *a, float_status *s, const FloatFmt *fmt)
{
    parts_sqrt(a, s, fmt);
}
void parts128_sqrt(FloatParts128 *a, float_status *s, const FloatFmt *fmt)
{
    parts_sqrt(a, s, fmt);
}
void parts64_modrem(FloatParts64 *a, FloatParts64 b, uint64_t *quotient, float_status *s)
{
    parts_modrem(a, b, quotient, s);
}
void parts128_modrem(FloatParts128 *a, FloatParts128 b, uint64_t *quotient, float_status *s)
{
    parts_modrem(a, b, quotient, s);
}
bool parts64_round_to_int_normal(FloatParts64 *a, FloatRoundMode rmode, int scale, int frac_size)
{
    return parts_round_to_int_normal(a, rmode, scale, frac_size);
}
bool parts128_round_to_int_normal(FloatParts128 *a, FloatRoundMode rmode, int scale, int frac_size)
{
    return parts_round_to_int_normal(a, rmode, scale, frac_size);
}
void parts64_round_to_int(FloatParts64 *a, FloatRoundMode rmode, int scale, float_status *s,
                          const FloatFmt *fmt)
{
    parts_round_to_int(a, rmode, scale, s, fmt);
}
void parts128_round_to_int(FloatParts128 *a, FloatRoundMode rmode, int scale, float_status *s,
                           const FloatFmt *fmt)
{
    parts_round_to_int(a, rmode, scale, s, fmt);
}
int64_t parts64_float_to_sint(FloatParts64 *p, FloatRoundMode rmode, int scale, int64_t min,
                              int64_t max, float_status *s)
{
    return parts_float_to_sint(p, rmode, scale, min, max, s);
}
int64_t parts128_float_to_sint(FloatParts128 *p, FloatRoundMode rmode, int scale, int64_t min,
                               int64_t max, float_status *s)
{
    return parts_float_to_sint(p, rmode, scale, min, max, s);
}
uint64_t parts64_float_to_uint(FloatParts64 *p, FloatRoundMode rmode, int scale, uint64_t max,
                               float_status *s)
{
    return parts_float_to_uint(p, rmode, scale, max, s);
}
uint64_t parts128_float_to_uint(FloatParts128 *p, FloatRoundMode rmode, int scale, uint64_t max,
                                float_status *s)
{
    return parts_float_to_uint(p, rmode, scale, max, s);
}
int64_t parts64_float_to_sint_modulo(FloatParts64 *p, FloatRoundMode rmode, int bitsm1,
                                     float_status *s)
{
    return parts_float_to_sint_modulo(p, rmode, bitsm1, s);
}
void parts64_scalbn(FloatParts64 *a, int n, float_status *s)
{
    parts_scalbn(a, n, s);
}
void parts128_scalbn(FloatParts128 *a, int n, float_status *s)
{
    parts_scalbn(a, n, s);
}
FloatRelation parts64_compare(const FloatParts64 *a, const FloatParts64 *b, float_status *s,
                              bool is_quiet)
{
    return parts_compare(a, b, s, is_quiet);
}
FloatRelation parts128_compare(const FloatParts128 *a, const FloatParts128 *b, float_status *s,
                               bool is_quiet)
{
    return parts_compare(a, b, s, is_quiet);
}
// The result is a pointer rather than a copy, so it must be read while the parts it refers to are
// still alive. The callers below dereference it at once.
FloatParts64 *parts64_minmax(FloatParts64 *a, FloatParts64 *b, float_status *s, int flags)
{
    return parts_minmax(a, b, s, flags);
}
FloatParts128 *parts128_minmax(FloatParts128 *a, FloatParts128 *b, float_status *s, int flags)
{
    return parts_minmax(a, b, s, flags);
}
void parts64_log2(FloatParts64 *a, float_status *s, const FloatFmt *fmt)
{
    parts_log2(a, s, fmt);
}

// --- Raw fields, unpacking and packing ---------------------------------------

// Inlined into the quadruple operations; the named forms below are for
// the other files.
static inline __attribute__((always_inline)) FloatParts128 f128_unpack(float128 f, float_status *s)
{
    FloatParts128 p;
    // In the high word the sign is bit 63, the exponent bits 48 to 62 and the top of the fraction
    // bits 0 to 47. For 1.0 the word is 0x3fff000000000000, giving a raw exponent of 0x3fff and a
    // zero fraction.
    p.sign = f.high >> 63;
    p.exp = (int)((f.high >> 48) & 0x7fff);
    p.frac_hi = f.high & ((UINT64_C(1) << 48) - 1);
    p.frac_lo = f.low;
    // Up to here exp and the fraction are raw fields and cls is unset. This call classifies the
    // value, so nothing may look at cls before it.
    parts_canonicalize(&p, s, &float128_params);
    return p;
}

// Rounds the parts in place and then assembles the two words. Since p is overwritten with raw
// fields, it must not be used as a canonical value afterwards.
static inline __attribute__((always_inline)) float128 f128_pack(FloatParts128 *p, float_status *s)
{
    parts_uncanon(p, s, &float128_params, false);
    // The masks confine each field to its own bits. Without them a leading one above the fraction,
    // or a wide exponent, would run into the neighbouring field.
    return make_float128((uint64_t)p->sign << 63 | ((uint64_t)p->exp & 0x7fff) << 48 |
                             (p->frac_hi & ((UINT64_C(1) << 48) - 1)),
                         p->frac_lo);
}

FloatParts128 float128_unpack_canonical(float128 f, float_status *s)
{
    return f128_unpack(f, s);
}

// Unlike the 64-bit forms below, which hand pack64 a copy, this one passes the caller's parts on
// to be rewritten. A caller that still needs the unrounded value has to copy it first.
float128 float128_round_pack_canonical(FloatParts128 *p, float_status *s)
{
    return f128_pack(p, s);
}

// The value sits in the low four bits: fraction in bit 0, exponent in bits 1 and 2, sign in bit 3.
// For 0xd the fields are sign 1, exponent 2 and fraction 1, which with a bias of 1 means -3.0.
FloatParts64 float4_e2m1_unpack_canonical(float4_e2m1 f, float_status *s)
{
    return unpack64(f & 0xf, s, &float4_e2m1_params);
}
FloatParts64 float8_e4m3_unpack_canonical(float8_e4m3 f, float_status *s)
{
    return unpack64(f, s, &float8_e4m3_params);
}
FloatParts64 float8_e5m2_unpack_canonical(float8_e5m2 f, float_status *s)
{
    return unpack64(f, s, &float8_e5m2_params);
}
// The caller supplies the descriptor because a half-precision bit pattern does not tell whether
// exponent 31 is special: float16_params and float16_params_ahp read the same bits differently.
FloatParts64 float16a_unpack_canonical(float16 f, float_status *s, const FloatFmt *params)
{
    return unpack64(f, s, params);
}
FloatParts64 float16_unpack_canonical(float16 f, float_status *s)
{
    return unpack64(f, s, &float16_params);
}
FloatParts64 bfloat16_unpack_canonical(bfloat16 f, float_status *s)
{
    return unpack64(f, s, &bfloat16_params);
}
FloatParts64 float32_unpack_canonical(float32 f, float_status *s)
{
    return unpack64(f, s, &float32_params);
}
FloatParts64 float64_unpack_canonical(float64 f, float_status *s)
{
    return unpack64(f, s, &float64_params);
}
// The saturate choice is passed through to the rounding step, where it governs overflow. The parts
// are copied on the way, so the caller's value stays canonical and can be packed again.
float8_e4m3 float8_e4m3_round_pack_canonical(FloatParts64 *p, float_status *s, bool saturate)
{
    return (float8_e4m3)pack64(*p, s, &float8_e4m3_params, saturate);
}
float8_e5m2 float8_e5m2_round_pack_canonical(FloatParts64 *p, float_status *s, bool saturate)
{
    return (float8_e5m2)pack64(*p, s, &float8_e5m2_params, saturate);
}
float16 float16_round_pack_canonical(FloatParts64 *p, float_status *s)
{
    return (float16)pack64(*p, s, &float16_params, false);
}
bfloat16 bfloat16_round_pack_canonical(FloatParts64 *p, float_status *s)
{
    return (bfloat16)pack64(*p, s, &bfloat16_params, false);
}
float32 float32_round_pack_canonical(FloatParts64 *p, float_status *s)
{
    return (float32)pack64(*p, s, &float32_params, false);
}
float64 float64_round_pack_canonical(FloatParts64 *p, float_status *s)
{
    return pack64(*p, s, &float64_params, false);
}

// Rounds canonical parts to the range and precision of fmt and leaves them canonical, by packing
// to that format and unpacking again. Later steps then see just what a stored value would have
// given.
void parts64_round_to_fmt(FloatParts64 *p, float_status *s, const FloatFmt *fmt)
{
    // This pack uses the real status, so the rounding mode applies and the rounding flags reach
    // the caller.
    uint64_t raw = pack64(*p, s, fmt, false);
    *p = unpack_raw64(raw, fmt);
    // The second unpacking works on a copy of the status. A denormal result would otherwise be
    // treated as a denormal input, being flushed to zero or raising input flags for an operand the
    // guest never supplied.
    float_status quiet = *s;
    quiet.flush_inputs_to_zero = false;
    parts_canonicalize(p, &quiet, fmt);
}

// Narrows a two-word value to one word without rounding it, so that the later pack can round once
// and correctly.
FloatParts64 parts128_to_parts64(const FloatParts128 *p, float_status *s)
{
    FloatParts64 r;
    r.cls = p->cls;
    r.sign = p->sign;
    r.exp = p->exp;
    switch (p->cls) {
    case float_class_denormal:
        raise_d(s);
        [[fallthrough]];
    case float_class_normal:
        // Any bit lost from the low word is folded into bit 0 as a sticky bit. With frac_hi
        // 0x8000000000000000 and frac_lo 1 the result ends in 1. Without it, a value just above a
        // halfway point would look like an exact tie and could round the wrong way.
        r.frac = p->frac_hi | (p->frac_lo != 0);
        break;
    case float_class_qnan:
    case float_class_snan:
        // A NaN keeps the upper part of its payload and gets no sticky bit, as a payload is not a
        // quantity to be rounded. parts_return_nan then applies the status rules for a returned
        // NaN.
        r.frac = p->frac_hi;
        r = parts_return_nan(r, s);
        break;
    default:
        // Zero and infinity carry no fraction, so it is set to a definite value instead of being
        // left uninitialised.
        r.frac = 0;
        break;
    }
    return r;
}

// Widens a result already rounded to single into double encoding, without further rounding. On
// entry the parts must hold raw single fields, with an exponent biased by 127 and a 23-bit
// fraction, as parts_uncanon leaves them with float32_params.
float64 float64r32_pack_raw(const FloatParts64 *p)
{
    uint64_t exp, frac = 0;
    switch (p->cls) {
    case float_class_zero:
        exp = 0;
        break;
    case float_class_normal:
    case float_class_denormal:
        if (p->exp != 0) {
            // The constant 896 is the difference of the biases, 1023 - 127, and 29 the difference
            // of the fraction sizes, 52 - 23. Single 1.0 has exponent 127 and so becomes 1023.
            exp = (uint64_t)p->exp + 896;
            frac = p->frac << 29;
        } else {
            // A raw exponent of 0 means a value denormal in single, which is normal in double and
            // must be renormalised. The smallest, fraction 1, has 63 leading zeros, so exp is 937
            // - 63 = 874, and 874 - 1023 = -149 as expected. The fraction must be non-zero, since
            // a zero has no leading one to shift up; zeros have to arrive under their own class.
            int sh = clz_u64(p->frac);
            exp = 937 - sh;
            frac = (p->frac << sh) >> 11;
        }
        break;
    case float_class_inf:
        exp = 2047;
        break;
    case float_class_qnan:
    case float_class_snan:
        exp = 2047;
        // The same shift moves the top fraction bit from 22 to 51, so a quiet NaN in single is
        // still quiet in double.
        frac = p->frac << 29;
        break;
    default:
        assert(!"float64r32_pack_raw: class is valid");
        exp = 0;
    }
    // The renormalised fraction has its leading one at bit 52, where the exponent starts. The mask
    // drops it, as double leaves that bit implicit.
    return (uint64_t)p->sign << 63 | exp << 52 | (frac & ((UINT64_C(1) << 52) - 1));
}

// --- Operations on the formats with 64-bit parts -----------------------------

template <class T> static T op64_add(T a, T b, float_status *s, const FloatFmt *fmt, bool sub)
{
    // Operands are unpacked with the caller's status, so input flushing and input flags take
    // effect before the arithmetic. The other operations below begin the same way.
    FloatParts64 pa = unpack64(a, s, fmt), pb = unpack64(b, s, fmt);
    // Subtraction is a flag to the shared routine rather than an addition with the sign of b
    // flipped in advance, which would also alter the sign of a NaN operand.
    return (T)pack64(parts_addsub(pa, pb, s, sub), s, fmt, false);
}
template <class T> static T op64_mul(T a, T b, float_status *s, const FloatFmt *fmt)
{
    FloatParts64 pa = unpack64(a, s, fmt), pb = unpack64(b, s, fmt);
    return (T)pack64(parts_mul(pa, pb, s), s, fmt, false);
}
template <class T> static T op64_div(T a, T b, float_status *s, const FloatFmt *fmt)
{
    FloatParts64 pa = unpack64(a, s, fmt), pb = unpack64(b, s, fmt);
    return (T)pack64(parts_div(pa, pb, s), s, fmt, false);
}
template <class T> static T op64_rem(T a, T b, float_status *s, const FloatFmt *fmt)
{
    FloatParts64 pa = unpack64(a, s, fmt), pb = unpack64(b, s, fmt);
    // The remainder replaces pa. The null pointer means there is no place to store quotient bits.
    parts_modrem(&pa, pb, nullptr, s);
    return (T)pack64(pa, s, fmt, false);
}
template <class T> static T op64_sqrt(T a, float_status *s, const FloatFmt *fmt)
{
    FloatParts64 pa = unpack64(a, s, fmt);
    parts_sqrt(&pa, s, fmt);
    return (T)pack64(pa, s, fmt, false);
}
template <class T>
static T op64_muladd(T a, T b, T c, int scale, int flags, float_status *s, const FloatFmt *fmt)
{
    // All three operands are unpacked first and the product is not packed before the addition, so
    // the result is rounded once, as a fused operation requires.
    FloatParts64 pa = unpack64(a, s, fmt), pb = unpack64(b, s, fmt), pc = unpack64(c, s, fmt);
    FloatParts64 r = parts_muladd(pa, pb, pc, flags, s);
    // Scaling happens before packing, so the scaled value gets the single rounding and range
    // check. Scaling a packed result could round a second time when it became denormal. Zeros,
    // infinities and NaNs have no meaningful exponent to adjust and are skipped.
    if (scale && is_anynorm(r.cls)) {
        r.exp = exp_scalbn(r.exp, scale);
    }
    bool nan = is_nan(r.cls);
    uint64_t raw = pack64(r, s, fmt, false);
    // The sign is flipped after rounding, because directed modes depend on it. When rounding up, 1
    // plus a tiny amount goes to the next value above 1 and is then negated; negating first would
    // have rounded to -1. A NaN keeps its sign.
    if ((flags & float_muladd_negate_result) && !nan) {
        raw ^= UINT64_C(1) << (fmt->frac_size + fmt->exp_size);
    }
    return (T)raw;
}
template <class T> static T op64_scalbn(T a, int n, float_status *s, const FloatFmt *fmt)
{
    FloatParts64 pa = unpack64(a, s, fmt);
    // Only the exponent needs to move here. Overflow, or the loss of bits when the result becomes
    // denormal, is dealt with by the pack that follows.
    parts_scalbn(&pa, n, s);
    return (T)pack64(pa, s, fmt, false);
}
template <class T> static T op64_round_to_int(T a, float_status *s, const FloatFmt *fmt)
{
    FloatParts64 pa = unpack64(a, s, fmt);
    // The rounding mode comes from the status and the scale is 0. Under nearest-even, 2.5 becomes
    // 2 and 3.5 becomes 4.
    parts_round_to_int(&pa, s->float_rounding_mode, 0, s, fmt);
    return (T)pack64(pa, s, fmt, false);
}
template <class T>
static FloatRelation op64_compare(T a, T b, float_status *s, const FloatFmt *fmt, bool quiet)
{
    FloatParts64 pa = unpack64(a, s, fmt), pb = unpack64(b, s, fmt);
    return parts_compare(&pa, &pb, s, quiet);
}
template <class T> static T op64_minmax(T a, T b, float_status *s, int flags, const FloatFmt *fmt)
{
    FloatParts64 pa = unpack64(a, s, fmt), pb = unpack64(b, s, fmt);
    // The pointer returned by parts_minmax is read within this expression, while the local parts
    // still exist.
    return (T)pack64(*parts_minmax(&pa, &pb, s, flags), s, fmt, false);
}
template <class T> static T op64_default_nan(float_status *s, const FloatFmt *fmt)
{
    return (T)pack64(parts_default_nan<FloatParts64>(s), s, fmt, false);
}
// Quiets a NaN on its packed bits. The argument is not checked and must already be a NaN: under
// the first rule, single 1.0 (0x3f800000) would turn into 1.5 (0x3fc00000).
template <class T> static T op64_silence_nan(T a, float_status *s, const FloatFmt *fmt)
{
    int fs = fmt->frac_size;
    uint64_t msb = UINT64_C(1) << (fs - 1);
    switch (s->float_snan_rule) {
    // Here a clear top fraction bit means signalling, so setting it is enough and the rest of the
    // payload survives: single 0x7f800001 becomes 0x7fc00001.
    case float_snan_bit_is_zero:
        return (T)(a | msb);
    case float_snan_bit_is_one:
        // Here a set top bit means signalling and has to be cleared. The next bit is set so that
        // the fraction cannot become zero, which would encode infinity: half 0x7e00 gives 0x7d00,
        // not 0x7c00.
        return (T)((a & ~msb) | (msb >> 1));
    default:
        assert(!"silence_nan: no signalling NaN under this rule");
        return a;
    }
}
template <class T> static T op64_squash(T a, float_status *s, const FloatFmt *fmt)
{
    uint64_t frac_mask = (UINT64_C(1) << fmt->frac_size) - 1;
    uint64_t exp_mask = ((UINT64_C(1) << fmt->exp_size) - 1) << fmt->frac_size;
    // A zero exponent with a non-zero fraction is a denormal. The fraction test keeps true zeros
    // from raising the flag.
    if (s->flush_inputs_to_zero && (a & exp_mask) == 0 && (a & frac_mask) != 0) {
        float_raise(float_flag_input_denormal_flushed, s);
        // Only the sign bit survives, so a negative denormal becomes negative zero: single
        // 0x80000001 gives 0x80000000.
        return (T)(a & ~(frac_mask | exp_mask));
    }
    return a;
}
// Whether a packed value is a NaN of the asked kind under the status rule.
template <class T>
static bool op64_nan_kind(T a, const FloatFmt *fmt, const float_status *s, bool want_snan)
{
    uint64_t mag = a & ((UINT64_C(1) << (fmt->frac_size + fmt->exp_size)) - 1);
    uint64_t inf = ((UINT64_C(1) << fmt->exp_size) - 1) << fmt->frac_size;
    // With the sign removed, infinity is the largest pattern that is not a NaN, so one integer
    // comparison finds NaNs. For half, 0x7c00 is rejected and 0x7c01 passes. This holds only for
    // formats whose top exponent is reserved in the IEEE way.
    if (mag <= inf) {
        return false;
    }
    bool msb = (a >> (fmt->frac_size - 1)) & 1;
    // Which value of the top fraction bit means signalling depends on the status, so the same bits
    // can be quiet under one rule and signalling under the other.
    return snan_by_msb(msb, s) == want_snan;
}

// The operations every format with 64-bit parts has; float32 and float64
// get their software forms under soft_ names behind the host fast path.
#define DEFINE_OPS64(T, FMT, PUB)                                                                  \
    T PUB##_add(T a, T b, float_status *s)                                                         \
    {                                                                                              \
        return op64_add<T>(a, b, s, &FMT, false);                                                  \
    }                                                                                              \
    T PUB##_sub(T a, T b, float_status *s)                                                         \
    {                                                                                              \
        return op64_add<T>(a, b, s, &FMT, true);                                                   \
    }                                                                                              \
    T PUB##_mul(T a, T b, float_status *s)                                                         \
    {                                                                                              \
        return op64_mul<T>(a, b, s, &FMT);                                                         \
    }                                                                                              \
    T PUB##_div(T a, T b, float_status *s)                                                         \
    {                                                                                              \
        return op64_div<T>(a, b, s, &FMT);                                                         \
    }                                                                                              \
    T PUB##_sqrt(T a, float_status *s)                                                             \
    {                                                                                              \
        return op64_sqrt<T>(a, s, &FMT);                                                           \
    }                                                                                              \
    FloatRelation PUB##_do_compare(T a, T b, float_status *s, bool q)                              \
    {                                                                                              \
        return op64_compare<T>(a, b, s, &FMT, q);                                                  \
    }

// Function names are built by pasting onto T, so T must be the exact public type name.
// DEFINE_OPS64 takes a separate prefix instead, which lets single and double use different names
// there while sharing the plain ones here.
#define DEFINE_COMMON64(T, FMT)                                                                    \
    T T##_scalbn(T a, int n, float_status *s)                                                      \
    {                                                                                              \
        return op64_scalbn<T>(a, n, s, &FMT);                                                      \
    }                                                                                              \
    T T##_round_to_int(T a, float_status *s)                                                       \
    {                                                                                              \
        return op64_round_to_int<T>(a, s, &FMT);                                                   \
    }                                                                                              \
    T T##_minmax(T a, T b, float_status *s, int flags)                                             \
    {                                                                                              \
        return op64_minmax<T>(a, b, s, flags, &FMT);                                               \
    }                                                                                              \
    T T##_default_nan(float_status *s)                                                             \
    {                                                                                              \
        return op64_default_nan<T>(s, &FMT);                                                       \
    }                                                                                              \
    T T##_silence_nan(T a, float_status *s)                                                        \
    {                                                                                              \
        return op64_silence_nan<T>(a, s, &FMT);                                                    \
    }                                                                                              \
    T T##_squash_input_denormal(T a, float_status *s)                                              \
    {                                                                                              \
        return op64_squash<T>(a, s, &FMT);                                                         \
    }                                                                                              \
    bool T##_is_quiet_nan(T a, float_status *s)                                                    \
    {                                                                                              \
        return op64_nan_kind<T>(a, &FMT, s, false);                                                \
    }                                                                                              \
    bool T##_is_signaling_nan(T a, float_status *s)                                                \
    {                                                                                              \
        return op64_nan_kind<T>(a, &FMT, s, true);                                                 \
    }

// The prefixes soft_f32 and soft_f64 have to match the declarations made by
// SOFTFLOAT_DECLARE_SOFT. The half formats have no host path here and define their public names
// directly.
DEFINE_OPS64(float16, float16_params, float16)
DEFINE_OPS64(bfloat16, bfloat16_params, bfloat16)
DEFINE_OPS64(float32, float32_params, soft_f32)
DEFINE_OPS64(float64, float64_params, soft_f64)
DEFINE_COMMON64(float16, float16_params)
DEFINE_COMMON64(bfloat16, bfloat16_params)
DEFINE_COMMON64(float32, float32_params)
DEFINE_COMMON64(float64, float64_params)

FloatRelation float16_compare(float16 a, float16 b, float_status *s)
{
    // The last argument chooses between the signalling comparison, false, and the quiet one, true.
    // They differ in how a quiet NaN operand is reported.
    return float16_do_compare(a, b, s, false);
}
FloatRelation float16_compare_quiet(float16 a, float16 b, float_status *s)
{
    return float16_do_compare(a, b, s, true);
}
FloatRelation bfloat16_compare(bfloat16 a, bfloat16 b, float_status *s)
{
    return bfloat16_do_compare(a, b, s, false);
}
FloatRelation bfloat16_compare_quiet(bfloat16 a, bfloat16 b, float_status *s)
{
    return bfloat16_do_compare(a, b, s, true);
}

float16 float16_muladd_scalbn(float16 a, float16 b, float16 c, int scale, int flags,
                              float_status *s)
{
    return op64_muladd<float16>(a, b, c, scale, flags, s, &float16_params);
}
float16 float16_muladd(float16 a, float16 b, float16 c, int flags, float_status *s)
{
    // A scale of 0 skips the exponent adjustment, so this is the plain fused operation.
    return float16_muladd_scalbn(a, b, c, 0, flags, s);
}
bfloat16 bfloat16_muladd(bfloat16 a, bfloat16 b, bfloat16 c, int flags, float_status *s)
{
    return op64_muladd<bfloat16>(a, b, c, 0, flags, s, &bfloat16_params);
}
float32 float32_muladd_scalbn(float32 a, float32 b, float32 c, int scale, int flags,
                              float_status *s)
{
    return op64_muladd<float32>(a, b, c, scale, flags, s, &float32_params);
}
float64 float64_muladd_scalbn(float64 a, float64 b, float64 c, int scale, int flags,
                              float_status *s)
{
    return op64_muladd<float64>(a, b, c, scale, flags, s, &float64_params);
}
float32 float32_rem(float32 a, float32 b, float_status *s)
{
    return op64_rem<float32>(a, b, s, &float32_params);
}
float64 float64_rem(float64 a, float64 b, float_status *s)
{
    return op64_rem<float64>(a, b, s, &float64_params);
}

template <class T> static T op64_log2(T a, float_status *s, const FloatFmt *fmt)
{
    FloatParts64 p = unpack64(a, s, fmt);
    parts_log2(&p, s, fmt);
    return (T)pack64(p, s, fmt, false);
}
float32 float32_log2(float32 a, float_status *s)
{
    return op64_log2<float32>(a, s, &float32_params);
}
float64 float64_log2(float64 a, float_status *s)
{
    return op64_log2<float64>(a, s, &float64_params);
}

// Entry i holds 1/(i+1)! as a double, the Taylor coefficients of e^x after the constant term: 1,
// 1/2, 1/6, 1/24 and so on. The loop in float32_exp2 has the same fixed count of 15.
static const float64 float32_exp2_coefficients[15] = {
    0x3ff0000000000000ull, // 1
    0x3fe0000000000000ull, // 2
    0x3fc5555555555555ull, // 3
    0x3fa5555555555555ull, // 4
    0x3f81111111111111ull, // 5
    0x3f56c16c16c16c17ull, // 6
    0x3f2a01a01a01a01aull, // 7
    0x3efa01a01a01a01aull, // 8
    0x3ec71de3a556c734ull, // 9
    0x3e927e4fb7789f5cull, // 10
    0x3e5ae64567f544e4ull, // 11
    0x3e21eed8eff8d898ull, // 12
    0x3de6124613a86d09ull, // 13
    0x3da93974a8c07c9dull, // 14
    0x3d6ae7f3e733b81full, // 15
};

// Computes 2^x as e^(x * ln 2), summing the Taylor series on the 64-bit parts. For x = 1 the
// argument is about 0.6931 and the partial sums run 1, 1.6931, 1.9334, 1.9889 and on towards 2.
float32 float32_exp2(float32 a, float_status *s)
{
    FloatParts64 xp = float32_unpack_canonical(a, s);
    switch (xp.cls) {
    case float_class_zero:
        // Both zeros give exactly 1.0, returned before the inexact flag is raised.
        return 0x3f800000;
    case float_class_inf:
        // Minus infinity gives positive zero, and plus infinity is returned as it is.
        return xp.sign ? 0 : a;
    case float_class_qnan:
    case float_class_snan:
        // The assignment yields xp itself, an lvalue, so its address can be taken for the pack
        // function.
        return float32_round_pack_canonical(&(xp = parts_return_nan(xp, s)), s);
    default:
        break;
    }
    // The flag is raised up front for every remaining input, even one such as x = 1 whose true
    // result is exact.
    float_raise(float_flag_inexact, s);
    // The constants are unpacked with a copy of the status, so that handling them cannot leave
    // flags in the caller's. The arithmetic itself uses the real one.
    float_status plain = *s;
    FloatParts64 ln2 = unpack64(0x3fe62e42fefa39efull, &plain, &float64_params);
    xp = parts_mul(xp, ln2, s);
    FloatParts64 r = unpack64(0x3ff0000000000000ull, &plain, &float64_params);
    // xn holds the current power of x * ln 2, starting at the first, and r already holds the
    // constant term 1.
    FloatParts64 xn = xp;
    for (int i = 0; i < 15; i++) {
        FloatParts64 c = unpack64(float32_exp2_coefficients[i], &plain, &float64_params);
        // Each round adds c * xn to r in one fused step and only then raises the power. Swapping
        // the two lines would pair each coefficient with the next power.
        r = parts_muladd(c, xn, r, 0, s);
        xn = parts_mul(xn, xp, s);
    }
    // The sum is narrowed to single only here, so rounding to the final format happens once.
    return float32_round_pack_canonical(&r, s);
}

// --- Single-rounded double operations ----------------------------------------

static float64 r32_pack(FloatParts64 p, float_status *s)
{
    // Rounds straight from the wide parts to single range and precision. Going through double
    // first could round twice: 1 + 2^-24 + 2^-54 would lose its last term, become a tie and end as
    // 1, whereas rounded directly it gives 1 + 2^-23.
    parts_uncanon(&p, s, &float32_params, false);
    return float64r32_pack_raw(&p);
}

float64 float64r32_add(float64 a, float64 b, float_status *s)
{
    // The operands are unpacked as full doubles and are not narrowed first. Only the result is
    // limited to single.
    FloatParts64 pa = float64_unpack_canonical(a, s), pb = float64_unpack_canonical(b, s);
    return r32_pack(parts_addsub(pa, pb, s, false), s);
}
float64 float64r32_sub(float64 a, float64 b, float_status *s)
{
    FloatParts64 pa = float64_unpack_canonical(a, s), pb = float64_unpack_canonical(b, s);
    return r32_pack(parts_addsub(pa, pb, s, true), s);
}
float64 float64r32_mul(float64 a, float64 b, float_status *s)
{
    FloatParts64 pa = float64_unpack_canonical(a, s), pb = float64_unpack_canonical(b, s);
    return r32_pack(parts_mul(pa, pb, s), s);
}
float64 float64r32_div(float64 a, float64 b, float_status *s)
{
    FloatParts64 pa = float64_unpack_canonical(a, s), pb = float64_unpack_canonical(b, s);
    return r32_pack(parts_div(pa, pb, s), s);
}
float64 float64r32_muladd(float64 a, float64 b, float64 c, int flags, float_status *s)
{
    FloatParts64 pa = float64_unpack_canonical(a, s), pb = float64_unpack_canonical(b, s),
                 pc = float64_unpack_canonical(c, s);
    FloatParts64 r = parts_muladd(pa, pb, pc, flags, s);
    // Rounding is done here rather than in r32_pack because the negation has to come between it
    // and the packing.
    parts_uncanon(&r, s, &float32_params, false);
    // As in op64_muladd, negation follows rounding so that directed modes act on the unnegated
    // value. The sign is still a separate field here, so no bit of the packed word needs flipping.
    if ((flags & float_muladd_negate_result) && !is_nan(r.cls)) {
        r.sign = !r.sign;
    }
    return float64r32_pack_raw(&r);
}
float64 float64r32_sqrt(float64 a, float_status *s)
{
    FloatParts64 p = float64_unpack_canonical(a, s);
    // The root is taken with the double descriptor, matching the operand. The narrowing to single
    // is left to r32_pack.
    parts_sqrt(&p, s, &float64_params);
    return r32_pack(p, s);
}

// --- Quadruple precision ------------------------------------------------------

#define F128_BINOP(NAME, EXPR)                                                                     \
    float128 float128_##NAME(float128 a, float128 b, float_status *s)                              \
    {                                                                                              \
        FloatParts128 pa = f128_unpack(a, s), pb = f128_unpack(b, s);                              \
        FloatParts128 r = EXPR;                                                                    \
        return f128_pack(&r, s);                                                                   \
    }
// EXPR is pasted into the macro body and refers to its locals pa, pb and s by name. The remainder
// works in place, so its expression uses a comma to run the call and then yield pa; the outer
// parentheses keep it a single macro argument.
F128_BINOP(add, parts_addsub(pa, pb, s, false))
F128_BINOP(sub, parts_addsub(pa, pb, s, true))
F128_BINOP(mul, parts_mul(pa, pb, s))
F128_BINOP(div, parts_div(pa, pb, s))
F128_BINOP(rem, (parts_modrem(&pa, pb, nullptr, s), pa))

float128 float128_minmax(float128 a, float128 b, float_status *s, int flags)
{
    FloatParts128 pa = f128_unpack(a, s), pb = f128_unpack(b, s);
    // The chosen operand is copied out, since f128_pack rewrites the parts it is given.
    FloatParts128 r = *parts_minmax(&pa, &pb, s, flags);
    return f128_pack(&r, s);
}

float128 float128_muladd(float128 a, float128 b, float128 c, int flags, float_status *s)
{
    FloatParts128 pa = f128_unpack(a, s), pb = f128_unpack(b, s), pc = f128_unpack(c, s);
    FloatParts128 r = parts_muladd(pa, pb, pc, flags, s);
    // The class is tested before packing because f128_pack turns r into raw fields in place.
    bool nan = is_nan(r.cls);
    float128 res = f128_pack(&r, s);
    if ((flags & float_muladd_negate_result) && !nan) {
        // Bit 63 of the high word is the sign of the whole value. As in the narrower formats, it
        // is flipped after rounding and not for a NaN.
        res.high ^= UINT64_C(1) << 63;
    }
    return res;
}

float128 float128_sqrt(float128 a, float_status *s)
{
    FloatParts128 p = f128_unpack(a, s);
    parts_sqrt(&p, s, &float128_params);
    return f128_pack(&p, s);
}
float128 float128_scalbn(float128 a, int n, float_status *s)
{
    FloatParts128 p = f128_unpack(a, s);
    parts_scalbn(&p, n, s);
    return f128_pack(&p, s);
}
float128 float128_round_to_int(float128 a, float_status *s)
{
    FloatParts128 p = f128_unpack(a, s);
    parts_round_to_int(&p, s->float_rounding_mode, 0, s, &float128_params);
    return f128_pack(&p, s);
}
FloatRelation float128_do_compare(float128 a, float128 b, float_status *s, bool is_quiet)
{
    FloatParts128 pa = f128_unpack(a, s), pb = f128_unpack(b, s);
    return parts_compare(&pa, &pb, s, is_quiet);
}
FloatRelation float128_compare(float128 a, float128 b, float_status *s)
{
    return float128_do_compare(a, b, s, false);
}
FloatRelation float128_compare_quiet(float128 a, float128 b, float_status *s)
{
    return float128_do_compare(a, b, s, true);
}
float128 float128_default_nan(float_status *s)
{
    FloatParts128 p = parts_default_nan<FloatParts128>(s);
    return f128_pack(&p, s);
}
float128 float128_silence_nan(float128 a, float_status *s)
{
    // Bit 47 of the high word is the top bit of the 112-bit fraction. The low word holds only
    // payload and is left alone under both rules.
    uint64_t msb = UINT64_C(1) << 47;
    switch (s->float_snan_rule) {
    case float_snan_bit_is_zero:
        a.high |= msb;
        return a;
    case float_snan_bit_is_one:
        // Bit 46 is set as bit 47 is cleared, so a NaN whose only fraction bit was bit 47 does not
        // turn into infinity.
        a.high = (a.high & ~msb) | (msb >> 1);
        return a;
    default:
        assert(!"float128_silence_nan: no signalling NaN under this rule");
        return a;
    }
}
static bool float128_is_nan(float128 a)
{
    // Both words must be checked: with a high word of 0x7fff000000000000, a low word of 0 is
    // infinity and a low word of 1 is a NaN.
    return ((a.high >> 48) & 0x7fff) == 0x7fff && ((a.high & ((UINT64_C(1) << 48) - 1)) | a.low);
}
bool float128_is_quiet_nan(float128 a, float_status *s)
{
    // The NaN test comes first because the top fraction bit says nothing about ordinary numbers.
    // Without it, 1.0 could be reported as a quiet NaN.
    return float128_is_nan(a) && !snan_by_msb((a.high >> 47) & 1, s);
}
bool float128_is_signaling_nan(float128 a, float_status *s)
{
    return float128_is_nan(a) && snan_by_msb((a.high >> 47) & 1, s);
}
