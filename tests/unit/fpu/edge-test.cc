// Edge tables: each row is one operation on bit patterns under a status,
// with the exact result and the exact set of flags (detail flags included).
#include "fpu-test.h"

#include <functional>
#include <vector>

namespace
{

using StatusTweak = std::function<void(float_status *)>;

// One table entry for run_rows: tweak prepares the status, op performs the operation, and want and
// want_flags are compared for equality afterwards. An extra flag fails a row just as a missing one
// does.
struct EdgeRow {
    const char *what;
    // May be null, meaning the plain base_status. run_rows tests it first, because calling an
    // empty std::function throws.
    StatusTweak tweak;
    // Narrower results are widened to 64 bits. A signed int32 must go through uint32_t first,
    // otherwise -2^31 would arrive as 0xffffffff80000000 instead of 0x80000000.
    std::function<uint64_t(float_status *)> op;
    uint64_t want;
    // The whole flag word after op, including flags that tweak set beforehand, since operations
    // add flags and do not clear old ones.
    int want_flags;
};

// Common starting point of the tests. Fields not assigned here keep the initial values of
// float_status, and rows with a null tweak depend on those, for instance on no exception flag
// being set.
float_status base_status()
{
    float_status s;
    // With this rule a NaN whose top fraction bit is clear is signalling, so 0x7f800001 signals
    // and 0x7fc00000 is quiet.
    s.float_snan_rule = float_snan_bit_is_zero;
    s.float_2nan_prop_rule = float_2nan_prop_ab;
    s.float_3nan_prop_rule = float_3nan_prop_abc;
    // For inf * 0 + c with a quiet NaN c, the result is the default NaN rather than c. A
    // signalling c is silenced and returned instead.
    s.float_infzeronan_rule = float_infzeronan_dnan_if_qnan;
    // Bit 7 is the sign and the lower seven bits are the top of the fraction, so 0x40 gives the
    // float32 0x7fc00000. Zero is not a usable pattern: float32_default_nan asserts on it.
    s.default_nan_pattern = 0x40;
    return s;
}

void run_rows(const std::vector<EdgeRow> &rows)
{
    for (const EdgeRow &r : rows) {
        // A fresh status for each row keeps rounding modes and accumulated flags from leaking into
        // the next row, so rows can be reordered or removed freely.
        float_status s = base_status();
        if (r.tweak) {
            r.tweak(&s);
        }
        // Must run before the flags are read below, since op is what raises them.
        uint64_t got = r.op(&s);
        // Both sides go through fpu_hex so that they are compared in the same form. EXPECT rather
        // than ASSERT lets the remaining rows run after a failure, and r.what identifies the
        // failing row.
        EXPECT_EQ(fpu_hex(got), fpu_hex(r.want)) << r.what;
        EXPECT_EQ(fpu_hex(s.float_exception_flags), fpu_hex(r.want_flags)) << r.what;
    }
}

StatusTweak mode(FloatRoundMode m)
{
    // m is captured by value because the returned function runs later, from run_rows, when the
    // parameter no longer exists.
    return [m](float_status *s) { s->float_rounding_mode = m; };
}

constexpr int I = float_flag_invalid, Z = float_flag_divbyzero, O = float_flag_overflow,
              U = float_flag_underflow, X = float_flag_inexact,
              IDF = float_flag_input_denormal_flushed, ODF = float_flag_output_denormal_flushed,
              ISI = float_flag_invalid_isi, IMZ = float_flag_invalid_imz,
              IDI = float_flag_invalid_idi, ZDZ = float_flag_invalid_zdz,
              SQ = float_flag_invalid_sqrt, CVTI = float_flag_invalid_cvti,
              SN = float_flag_invalid_snan, D = float_flag_input_denormal_used;

// Rounds an unpacked float32 value given as sign, unbiased exponent and a
// 64-bit fraction with the integer bit at bit 63.
uint64_t round32(float_status *s, bool sign, int exp, uint64_t frac)
{
    // Filling the parts by hand reaches values that no float32 operand can hold, such as 1.fffffff
    // * 2^127. The value is frac / 2^63 * 2^exp, so exp 0 with frac 1 << 63 is 1.0. The class
    // stays normal even for exponents below -126, and packing has to produce the denormal.
    FloatParts64 p;
    p.cls = float_class_normal;
    p.sign = sign;
    p.exp = exp;
    p.frac = frac;
    return float32_round_pack_canonical(&p, s);
}

TEST(FpuEdge, StatusAndDefaultNaN)
{
    // The lowest pattern bit is repeated through the rest of the fraction: 0x7f gives 0x7fffffff
    // for float32, while 0x40 and 0xc0 leave the lower bits zero and differ only in the sign. The
    // 1 + 1 row starts with U | Z set and expects both to survive an exact operation.
    run_rows({
        {"default NaN 0x40", nullptr, [](float_status *s) { return float32_default_nan(s); },
         0x7fc00000, 0},
        {"default NaN 0xc0", [](float_status *s) { s->default_nan_pattern = 0xc0; },
         [](float_status *s) { return float32_default_nan(s); }, 0xffc00000, 0},
        {"default NaN 0x7f", [](float_status *s) { s->default_nan_pattern = 0x7f; },
         [](float_status *s) { return float32_default_nan(s); }, 0x7fffffff, 0},
        {"double default NaN 0xc0", [](float_status *s) { s->default_nan_pattern = 0xc0; },
         [](float_status *s) { return float64_default_nan(s); }, 0xfff8000000000000ull, 0},
        {"half default NaN 0x7f", [](float_status *s) { s->default_nan_pattern = 0x7f; },
         [](float_status *s) { return (uint64_t)float16_default_nan(s); }, 0x7fff, 0},
        {"bfloat16 default NaN", nullptr,
         [](float_status *s) { return (uint64_t)bfloat16_default_nan(s); }, 0x7fc0, 0},
        {"quad default NaN high word", [](float_status *s) { s->default_nan_pattern = 0x7f; },
         [](float_status *s) { return float128_default_nan(s).high; }, 0x7fffffffffffffffull, 0},
        {"exact result keeps earlier flags",
         [](float_status *s) { s->float_exception_flags = U | Z; },
         [](float_status *s) { return float32_add(0x3f800000, 0x3f800000, s); }, 0x40000000, U | Z},
        {"x87 default NaN", [](float_status *s) { s->default_nan_pattern = 0xc0; },
         [](float_status *s) { return floatx80_default_nan(s).low; }, 0xc000000000000000ull, 0},
    });
    // A row carries only 64 bits, so the sign and exponent half of the x87 default NaN is checked
    // apart from the table. 0xffff is the sign from 0xc0 above an exponent of all ones.
    float_status s = base_status();
    s.default_nan_pattern = 0xc0;
    EXPECT_EQ(floatx80_default_nan(&s).high, 0xffff);
}

TEST(FpuEdge, DescriptorsDifferOnlyWhereTheFormatsDo)
{
    // Copies, so that b can be altered below without touching the shared descriptors.
    FloatFmt a = float16_params, b = float16_params_ahp;
    EXPECT_NE(a.exp_max_kind, b.exp_max_kind);
    EXPECT_NE(a.overflow_raises_invalid, b.overflow_raises_invalid);
    // Once the two known differences are copied over, the byte comparison covers all remaining
    // fields. A field added later that differs between the two formats makes it fail.
    b.exp_max_kind = a.exp_max_kind;
    b.overflow_raises_invalid = a.overflow_raises_invalid;
    EXPECT_EQ(0, memcmp(&a, &b, sizeof(a)));
    // exp_bias, exp_re_bias and exp_max follow from exp_size in every descriptor.
    const FloatFmt *all[] = {&float4_e2m1_params, &float8_e4m3_params, &float8_e5m2_params,
                             &float16_params,     &bfloat16_params,    &float32_params,
                             &float64_params,     &float128_params,    &floatx80_params[0],
                             &floatx80_params[1], &floatx80_params[2]};
    for (const FloatFmt *f : all) {
        // For an 8-bit exponent these three lines give a bias of 127, a rebias amount of 192 and a
        // maximum of 255. The shift by exp_size - 2 needs an exponent of at least two bits.
        EXPECT_EQ(f->exp_bias, (1 << (f->exp_size - 1)) - 1);
        EXPECT_EQ(f->exp_re_bias, 3 << (f->exp_size - 2));
        EXPECT_EQ(f->exp_max, (1 << f->exp_size) - 1);
    }
}

TEST(FpuEdge, NaNRules)
{
    float_status s = base_status();
    EXPECT_TRUE(float32_is_signaling_nan(0x7f800001, &s));
    EXPECT_TRUE(float32_is_quiet_nan(0x7fc00000, &s));
    // Infinity has an exponent of all ones but a zero fraction, so it must be neither quiet nor
    // signalling.
    EXPECT_FALSE(float32_is_quiet_nan(0x7f800000, &s));
    EXPECT_FALSE(float32_is_signaling_nan(0x7f800000, &s));
    // The meaning of the top fraction bit is now reversed: the two patterns tested above swap
    // roles.
    s.float_snan_rule = float_snan_bit_is_one;
    EXPECT_FALSE(float32_is_signaling_nan(0x7f800001, &s));
    EXPECT_TRUE(float32_is_quiet_nan(0x7f800001, &s));
    EXPECT_TRUE(float32_is_signaling_nan(0x7fc00000, &s));
    // With no signalling NaNs at all, every NaN must be reported as quiet, whatever its top
    // fraction bit.
    s.float_snan_rule = float_snan_never;
    EXPECT_FALSE(float32_is_signaling_nan(0x7f800001, &s));
    EXPECT_TRUE(float32_is_quiet_nan(0x7f800001, &s));
    // Back to the bit-is-zero rule for the other formats. Without it the signalling checks below
    // would fail.
    s = base_status();
    // x87 stores its integer bit explicitly at bit 63. That bit alone with the top exponent is
    // infinity, not a NaN. In the next line bit 62 makes the value a quiet NaN even though the
    // integer bit is clear.
    EXPECT_FALSE(floatx80_is_quiet_nan(make_floatx80(0x7fff, 0x8000000000000000ull), &s));
    EXPECT_TRUE(floatx80_is_quiet_nan(make_floatx80(0x7fff, 0x4000000000000000ull), &s));
    // In 0x7c01 the exponent is all ones and the top fraction bit is clear, so it signals. The
    // sign plays no part, as the negative bfloat16 0xffc0 shows.
    EXPECT_TRUE(float16_is_signaling_nan(0x7c01, &s));
    EXPECT_TRUE(bfloat16_is_quiet_nan(0xffc0, &s));
    EXPECT_TRUE(float64_is_signaling_nan(0x7ff0000000000001ull, &s));
    EXPECT_TRUE(float128_is_quiet_nan(make_float128(0x7fff800000000000ull, 0), &s));

    auto x87 = [](float_status *s) { s->float_2nan_prop_rule = float_2nan_prop_x87; };
    // The x87 rule ranks kind before size: 0x7f800005 with 0xffc00001 gives the quiet operand,
    // although its fraction is smaller. The s_ rules look for a signalling operand first, whereas
    // ab and ba go by position. Silencing under bit-is-zero sets bit 22, turning 0x7f800005 into
    // 0x7fc00005. Under bit-is-one it clears bit 22 and sets bit 21, because clearing alone would
    // turn 0x7fc00000 into infinity.
    run_rows({
        {"x87: equal fractions, opposite signs give the positive", x87,
         [](float_status *s) { return float32_add(0xffc00001, 0x7fc00001, s); }, 0x7fc00001, 0},
        {"x87: larger fraction wins", x87,
         [](float_status *s) { return float32_add(0x7fc00001, 0xffc00002, s); }, 0xffc00002, 0},
        {"x87: signalling and quiet give the quiet unchanged", x87,
         [](float_status *s) { return float32_add(0x7f800005, 0xffc00001, s); }, 0xffc00001,
         I | SN},
        {"x87: two signalling, the larger silenced", x87,
         [](float_status *s) { return float32_mul(0x7f800005, 0x7f800003, s); }, 0x7fc00005,
         I | SN},
        {"ab: quiet a and signalling b give a", nullptr,
         [](float_status *s) { return float32_add(0x7fc00007, 0x7f800001, s); }, 0x7fc00007,
         I | SN},
        {"ba: b wins", [](float_status *s) { s->float_2nan_prop_rule = float_2nan_prop_ba; },
         [](float_status *s) { return float32_add(0x7fc00007, 0x7fc00001, s); }, 0x7fc00001, 0},
        {"s_ab: signalling b before quiet a",
         [](float_status *s) { s->float_2nan_prop_rule = float_2nan_prop_s_ab; },
         [](float_status *s) { return float32_add(0x7fc00007, 0x7f800001, s); }, 0x7fc00001,
         I | SN},
        {"s_ba: signalling a before quiet b",
         [](float_status *s) { s->float_2nan_prop_rule = float_2nan_prop_s_ba; },
         [](float_status *s) { return float32_add(0x7f800002, 0x7fc00001, s); }, 0x7fc00002,
         I | SN},
        {"default-NaN mode still raises for signalling",
         [](float_status *s) { s->default_nan_mode = true; },
         [](float_status *s) { return float32_add(0x7f800001, 0x3f800000, s); }, 0x7fc00000,
         I | SN},
        {"silencing under bit_is_one",
         [](float_status *s) { s->float_snan_rule = float_snan_bit_is_one; },
         [](float_status *s) { return float32_add(0x7fc00000, 0x3f800000, s); }, 0x7fa00000,
         I | SN},
        {"muladd inf*0+qNaN, dnan_if_qnan", nullptr,
         [](float_status *s) { return float32_muladd(0x7f800000, 0, 0x7fc00003, 0, s); },
         0x7fc00000, I | IMZ},
        {"muladd inf*0+qNaN, suppressed",
         [](float_status *s) {
             s->float_infzeronan_rule = (FloatInfZeroNaNRule)(float_infzeronan_dnan_if_qnan |
                                                              float_infzeronan_suppress_invalid);
         },
         [](float_status *s) { return float32_muladd(0x7f800000, 0, 0x7fc00003, 0, s); },
         0x7fc00000, 0},
        {"muladd inf*0+sNaN, dnan_if_qnan silences c", nullptr,
         [](float_status *s) { return float32_muladd(0, 0xff800000, 0x7f800003, 0, s); },
         0x7fc00003, I | SN | IMZ},
        {"muladd 3-NaN rule cba",
         [](float_status *s) { s->float_3nan_prop_rule = float_3nan_prop_cba; },
         [](float_status *s) { return float32_muladd(0x7fc00001, 0x7fc00002, 0x7fc00003, 0, s); },
         0x7fc00003, 0},
        {"muladd 3-NaN rule s_abc prefers the signalling",
         [](float_status *s) { s->float_3nan_prop_rule = float_3nan_prop_s_abc; },
         [](float_status *s) { return float32_muladd(0x7fc00001, 0x3f800000, 0x7f800003, 0, s); },
         0x7fc00003, I | SN},
        {"muladd 3-NaN rule abc ignores signalling-ness", nullptr,
         [](float_status *s) { return float32_muladd(0x7fc00001, 0x3f800000, 0x7f800003, 0, s); },
         0x7fc00001, I | SN},
        {"float32_silence_nan bit_is_zero", nullptr,
         [](float_status *s) { return float32_silence_nan(0x7f800001, s); }, 0x7fc00001, 0},
        {"float32_silence_nan bit_is_one",
         [](float_status *s) { s->float_snan_rule = float_snan_bit_is_one; },
         [](float_status *s) { return float32_silence_nan(0x7fc00001, s); }, 0x7fa00001, 0},
    });
}

// Overflow is judged on the value rounded to 24 bits as if the exponent were unlimited. Truncating
// 1.fffffff * 2^127 stays finite and gives X only, while 2^128 exceeds the range in each mode and
// gives O | X. The mode then chooses between infinity and the largest finite value. Under round
// down, positive values stop at 0x7f7fffff and negative ones go to 0xff800000.
TEST(FpuEdge, RoundingAndPacking)
{
    // Has 29 leading ones, five more than float32 can keep, so rounding to nearest carries up to
    // the next power of two. At exponent 127 that reaches 2^128 and overflows.
    const uint64_t ovf = 0xfffffff800000000ull; // 1.fffffff
    // The same bits at exponent -127 lie just below the least normal value 2^-126 and round up to
    // it. Detecting tininess after rounding therefore sees a normal value and gives X only, while
    // detecting it before rounding adds U.
    const uint64_t near_min = 0xfffffff800000000ull;
    // Rebiasing moves the exponent by 192 instead of giving infinity or a denormal: 130 + 127 -
    // 192 = 65 and -130 + 127 + 192 = 189 are the biased exponents. Being exact, these raise O or
    // U without X. In the denormal rows 3 << 62 is 1.5 units of 2^-149, a tie that goes to the
    // even encoding 2.
    run_rows({
        {"overflow to infinity", nullptr, [&](float_status *s) { return round32(s, 0, 127, ovf); },
         0x7f800000, O | X},
        // Truncation keeps 0x1.fffffep+127: no overflow (the host agrees).
        {"largest finite, to zero", mode(float_round_to_zero),
         [&](float_status *s) { return round32(s, 0, 127, ovf); }, 0x7f7fffff, X},
        {"overflow, to zero", mode(float_round_to_zero),
         [&](float_status *s) { return round32(s, 0, 128, 1ull << 63); }, 0x7f7fffff, O | X},
        {"overflow, down, positive", mode(float_round_down),
         [&](float_status *s) { return round32(s, 0, 128, 1ull << 63); }, 0x7f7fffff, O | X},
        {"overflow, down, negative", mode(float_round_down),
         [&](float_status *s) { return round32(s, 1, 127, ovf); }, 0xff800000, O | X},
        {"overflow, nearest-even-max", mode(float_round_nearest_even_max),
         [&](float_status *s) { return round32(s, 0, 127, ovf); }, 0x7f7fffff, O | X},
        {"overflow, to-odd", mode(float_round_to_odd),
         [&](float_status *s) { return round32(s, 0, 128, 1ull << 63); }, 0x7f7fffff, O | X},
        {"overflow, to-odd-inf", mode(float_round_to_odd_inf),
         [&](float_status *s) { return round32(s, 0, 128, 1ull << 63); }, 0x7f800000, O | X},
        {"rebias overflow, exact", [](float_status *s) { s->rebias_overflow = true; },
         [&](float_status *s) { return round32(s, 0, 130, 1ull << 63); },
         (uint64_t)(130 + 127 - 192) << 23, O},
        {"rebias underflow, exact", [](float_status *s) { s->rebias_underflow = true; },
         [&](float_status *s) { return round32(s, 0, -130, 1ull << 63); },
         (uint64_t)(-130 + 127 + 192) << 23, U},
        {"tininess after rounding", nullptr,
         [&](float_status *s) { return round32(s, 0, -127, near_min); }, 0x00800000, X},
        {"tininess before rounding", [](float_status *s) { s->tininess_before_rounding = true; },
         [&](float_status *s) { return round32(s, 0, -127, near_min); }, 0x00800000, U | X},
        {"exact denormal raises nothing", nullptr,
         [&](float_status *s) { return round32(s, 0, -149, 1ull << 63); }, 1, 0},
        {"inexact denormal", nullptr,
         [&](float_status *s) { return round32(s, 0, -149, 3ull << 62); }, 2, U | X},
        {"flush to zero after rounding", [](float_status *s) { s->flush_to_zero = true; },
         [&](float_status *s) { return round32(s, 1, -149, 3ull << 62); }, 0x80000000, ODF | X},
        {"flush to zero before rounding",
         [](float_status *s) {
             // Both fields are needed here. With flush_to_zero alone the value is rounded first,
             // and the inexact flag from that step remains beside ODF.
             s->flush_to_zero = true;
             // The value is now dropped before any rounding takes place, so X must be absent and
             // ODF stands alone.
             s->ftz_before_rounding = true;
         },
         [&](float_status *s) { return round32(s, 0, -149, 3ull << 62); }, 0, ODF},
        {"input flush", [](float_status *s) { s->flush_inputs_to_zero = true; },
         [](float_status *s) { return float32_mul(0x80000001, 0x3f800000, s); }, 0x80000000, IDF},
        {"denormal operand used", nullptr,
         [](float_status *s) { return float32_mul(0x80000001, 0x3f800000, s); }, 0x80000001, D},
        {"ties away", mode(float_round_ties_away),
         [&](float_status *s) { return round32(s, 0, 0, 0x8000008000000000ull); }, 0x3f800001, X},
        {"to odd", mode(float_round_to_odd),
         [&](float_status *s) { return round32(s, 0, 0, 0x8000000000000001ull); }, 0x3f800001, X},
        {"ahp overflow raises invalid only", nullptr,
         [](float_status *s) { return (uint64_t)float32_to_float16(0x48435000, false, s); }, 0x7fff,
         I},
        {"e4m3 overflow to NaN", nullptr,
         [](float_status *s) { return (uint64_t)float32_to_float8_e4m3(0x43eb0000, false, s); },
         0x7f, O | X},
        {"e4m3 overflow saturates", nullptr,
         [](float_status *s) { return (uint64_t)float32_to_float8_e4m3(0x43eb0000, true, s); },
         0x7e, O | X},
        {"x87 53-bit: 1 + 2^-60 rounds to 1",
         [](float_status *s) { s->floatx80_rounding_precision = floatx80_precision_d; },
         [](float_status *s) {
             // 2^-60 is bit 3 of the significand of 1.0. At 53 bits the lowest kept bit is bit 11,
             // so the addend vanishes and leaves only the inexact flag.
             return floatx80_add(make_floatx80(0x3fff, 1ull << 63),
                                 make_floatx80(0x3fff - 60, 1ull << 63), s)
                 .low;
         },
         1ull << 63, X},
        {"x87 64-bit: 1 + 2^-60 is exact", nullptr,
         [](float_status *s) {
             // The same sum at full precision keeps bit 3, which is the 8 in the expected
             // significand, and nothing is lost.
             return floatx80_add(make_floatx80(0x3fff, 1ull << 63),
                                 make_floatx80(0x3fff - 60, 1ull << 63), s)
                 .low;
         },
         (1ull << 63) | 8, 0},
    });
    // Raw parts hold the stored exponent and a right-aligned fraction, so this is the least single
    // denormal, 2^-149. A double can hold it as a normal number, and packing must normalise it:
    // -149 + 1023 = 874, or 0x36a.
    FloatParts64 p;
    p.cls = float_class_denormal;
    p.exp = 0;
    p.frac = 1;
    EXPECT_EQ(fpu_hex(float64r32_pack_raw(&p)), fpu_hex(0x36a0000000000000ull));
    // The plain sum would exceed the int32_t range. The result is limited to 2^28 - 1 instead.
    EXPECT_EQ(exp_scalbn(2147483392, 4096), 268435455);
    // The lower limit mirrors the upper one: the sum is only 5 past -268435455 and is pulled back
    // to it.
    EXPECT_EQ(exp_scalbn(-5, -268435455), -268435455);
}

TEST(FpuEdge, Arithmetic)
{
    // The lambdas below capture these by reference, which works because run_rows finishes before
    // the test returns.
    const uint64_t one = 0x3f800000, two = 0x40000000, inf = 0x7f800000, ninf = 0xff800000;
    // An exact zero sum of opposite signs is +0, except when rounding down, where it is -0.
    // Dividing a denormal by zero raises Z without D, so the operand does not count as used. The
    // remainder takes the nearest quotient with ties to even: 5 / 2 = 2.5 goes to 2 and leaves 1,
    // 7 / 2 = 3.5 goes to 4 and leaves -1, and 6 / 4 = 1.5 goes to 2 and leaves -2.
    run_rows({
        {"+0 + -0", nullptr, [](float_status *s) { return float32_add(0, 0x80000000, s); }, 0, 0},
        {"+0 + -0 round down", mode(float_round_down),
         [](float_status *s) { return float32_add(0, 0x80000000, s); }, 0x80000000, 0},
        {"x - x", nullptr, [&](float_status *s) { return float32_sub(one, one, s); }, 0, 0},
        {"x - x round down", mode(float_round_down),
         [&](float_status *s) { return float32_sub(one, one, s); }, 0x80000000, 0},
        {"inf - inf", nullptr, [&](float_status *s) { return float32_add(inf, ninf, s); },
         0x7fc00000, I | ISI},
        {"inf * 0", nullptr, [&](float_status *s) { return float32_mul(inf, 0, s); }, 0x7fc00000,
         I | IMZ},
        {"0 * NaN", nullptr, [&](float_status *s) { return float32_mul(0, 0x7fc00001, s); },
         0x7fc00001, 0},
        {"0 / 0", nullptr, [&](float_status *s) { return float32_div(0, 0, s); }, 0x7fc00000,
         I | ZDZ},
        {"inf / inf", nullptr, [&](float_status *s) { return float32_div(inf, ninf, s); },
         0x7fc00000, I | IDI},
        {"1 / 0", nullptr, [&](float_status *s) { return float32_div(one, 0x80000000, s); },
         0xff800000, Z},
        {"denormal / 0 raises no D", nullptr, [&](float_status *s) { return float32_div(1, 0, s); },
         inf, Z},
        {"fma +0*5 + -0", nullptr,
         [](float_status *s) { return float32_muladd(0, 0x40a00000, 0x80000000, 0, s); }, 0, 0},
        {"fma +0*5 + -0 round down", mode(float_round_down),
         [](float_status *s) { return float32_muladd(0, 0x40a00000, 0x80000000, 0, s); },
         0x80000000, 0},
        {"fma +0*5 + -0 suppressed", nullptr,
         [](float_status *s) {
             // Normally the +0 product and the -0 addend sum to +0, as in the rows above. With the
             // flag the zero product is left out, so the addend keeps its sign.
             return float32_muladd(0, 0x40a00000, 0x80000000,
                                   float_muladd_suppress_add_product_zero, s);
         },
         0x80000000, 0},
        {"fma inf*2 - inf", nullptr,
         [&](float_status *s) { return float32_muladd(inf, two, ninf, 0, s); }, 0x7fc00000,
         I | ISI},
        {"fma keeps the exact product", nullptr,
         [](float_status *s) {
             // The operands are 1 + 2^-52 and 1 - 2^-52, whose exact product is 1 - 2^-104.
             // Subtracting 1 leaves -2^-104, exponent 1023 - 104 = 0x397. Rounding the product
             // first would give 1 and a result of zero.
             return float64_muladd(0x3ff0000000000001ull, 0x3feffffffffffffeull,
                                   0xbff0000000000000ull, 0, s);
         },
         0xb970000000000000ull, 0},
        {"sqrt(-0)", nullptr, [](float_status *s) { return float32_sqrt(0x80000000, s); },
         0x80000000, 0},
        {"sqrt(-1)", nullptr, [](float_status *s) { return float32_sqrt(0xbf800000, s); },
         0x7fc00000, I | SQ},
        {"sqrt(4)", nullptr, [](float_status *s) { return float32_sqrt(0x40800000, s); }, two, 0},
        {"sqrt(2)", nullptr, [&](float_status *s) { return float32_sqrt(two, s); }, 0x3fb504f3, X},
        {"sqrt(2) down", mode(float_round_down),
         [&](float_status *s) { return float32_sqrt(two, s); }, 0x3fb504f3, X},
        {"sqrt(2) up", mode(float_round_up), [&](float_status *s) { return float32_sqrt(two, s); },
         0x3fb504f4, X},
        {"rem 5 by 2", nullptr,
         [](float_status *s) { return float32_rem(0x40a00000, 0x40000000, s); }, one, 0},
        {"rem 7 by 2", nullptr,
         [](float_status *s) { return float32_rem(0x40e00000, 0x40000000, s); }, 0xbf800000, 0},
        {"rem 6 by 4", nullptr,
         [](float_status *s) { return float32_rem(0x40c00000, 0x40800000, s); }, 0xc0000000, 0},
        {"rem x by inf", nullptr, [&](float_status *s) { return float32_rem(0x40e00000, inf, s); },
         0x40e00000, 0},
        {"rem inf by x", nullptr, [&](float_status *s) { return float32_rem(inf, two, s); },
         0x7fc00000, I},
        {"float64r32_add rounds to single", nullptr,
         [](float_status *s) {
             // 1 + 2^-30 is exact in a double but needs more than the 24 bits of a single, so it
             // rounds to 1 and raises X although the result is in double format.
             return float64r32_add(0x3ff0000000000000ull, 0x3e10000000000000ull, s);
         },
         0x3ff0000000000000ull, X},
        {"float64r32_mul overflows as single", nullptr,
         [](float_status *s) {
             // 2^127 * 2 = 2^128 fits easily in a double. The range applied is that of a single,
             // and the infinity is returned in double encoding.
             return float64r32_mul(0x47e0000000000000ull, 0x4000000000000000ull, s);
         },
         0x7ff0000000000000ull, O | X},
        {"muladd_scalbn rounds once after scaling", nullptr,
         [](float_status *s) { return float32_muladd_scalbn(0x3fc00000, one, 0, -1, 0, s); },
         0x3f400000, 0},
        {"negate_result after rounding down", mode(float_round_down),
         [](float_status *s) {
             // The square of 1 + 2^-23 is 1 + 2^-22 + 2^-46, which rounds down to 0x3f800002, and
             // then the sign flips. Negating before rounding down would give 0xbf800003.
             return float32_muladd(0x3f800001, 0x3f800001, 0, float_muladd_negate_result, s);
         },
         0xbf800002, X},
        {"float16_sqrt(-1)", nullptr,
         [](float_status *s) { return (uint64_t)float16_sqrt(0xbc00, s); }, 0x7e00, I | SQ},
        {"float32_log2(-0)", nullptr, [](float_status *s) { return float32_log2(0x80000000, s); },
         ninf, Z},
        {"float32_log2(-0.5)", nullptr, [](float_status *s) { return float32_log2(0xbf000000, s); },
         0x7fc00000, I},
        {"float32_log2(8)", nullptr, [](float_status *s) { return float32_log2(0x41000000, s); },
         0x40400000, 0},
        {"float32_log2(1)", nullptr, [&](float_status *s) { return float32_log2(one, s); }, 0, 0},
    });
}

// Calls floatx80_modrem with both settings of its third argument on 7 and 2, where truncating and
// rounding the quotient to nearest give different remainders.
TEST(FpuEdge, RemainderWithQuotient)
{
    float_status s = base_status();
    // A start value that neither call should leave behind, so a quotient that was not written
    // would be noticed.
    uint64_t q = 99;
    // Exponent 0x4001 is 2 above the bias and the significand 0xe0... is 1.75, giving 1.75 * 4 =
    // 7.
    floatx80 seven = make_floatx80(0x4001, 0xe000000000000000ull);
    floatx80 two = make_floatx80(0x4000, 0x8000000000000000ull);
    // With true the quotient is truncated: 7 = 3 * 2 + 1, so the remainder is 1 and q is 3.
    floatx80 r = floatx80_modrem(seven, two, true, &q, &s);
    EXPECT_EQ(r.high, 0x3fff);
    EXPECT_EQ(r.low, 0x8000000000000000ull);
    EXPECT_EQ(q, 3u);
    // With false the quotient 3.5 goes to the even 4 and the remainder becomes -1. q is expected
    // to be 0, so the 3 of the first call must be overwritten and the 4 is not reported.
    r = floatx80_modrem(seven, two, false, &q, &s);
    EXPECT_EQ(r.high, 0xbfff);
    EXPECT_EQ(q, 0u);
    // The status is shared by both calls and flags accumulate, so this shows that neither
    // remainder raised anything.
    EXPECT_EQ(s.float_exception_flags, 0);
}

TEST(FpuEdge, IntegersCompareMinMax)
{
    run_rows({
        {"round 2.5 nearest", nullptr,
         [](float_status *s) { return float32_round_to_int(0x40200000, s); }, 0x40000000, X},
        {"round 2.5 ties away", mode(float_round_ties_away),
         [](float_status *s) { return float32_round_to_int(0x40200000, s); }, 0x40400000, X},
        {"round 0.5 nearest", nullptr,
         [](float_status *s) { return float32_round_to_int(0x3f000000, s); }, 0, X},
        {"round 0.5 ties away", mode(float_round_ties_away),
         [](float_status *s) { return float32_round_to_int(0x3f000000, s); }, 0x3f800000, X},
        {"round -0.3 down", mode(float_round_down),
         [](float_status *s) { return float32_round_to_int(0xbe99999a, s); }, 0xbf800000, X},
        {"round -0.3 up", mode(float_round_up),
         [](float_status *s) { return float32_round_to_int(0xbe99999a, s); }, 0x80000000, X},
        {"round 1e30", nullptr, [](float_status *s) { return float32_round_to_int(0x7149f2ca, s); },
         0x7149f2ca, 0},
        {"round sNaN", nullptr,
         [](float_status *s) { return float64_round_to_int(0x7ff0000000000001ull, s); },
         0x7ff8000000000001ull, I | SN},
        {"to int32 of 2^31", nullptr,
         [](float_status *s) { return (uint64_t)(uint32_t)float32_to_int32(0x4f000000, s); },
         0x7fffffff, I | CVTI},
        {"to int32 of -2^31", nullptr,
         [](float_status *s) { return (uint64_t)(uint32_t)float32_to_int32(0xcf000000, s); },
         0x80000000, 0},
        {"to int32 of -inf", nullptr,
         [](float_status *s) { return (uint64_t)(uint32_t)float32_to_int32(0xff800000, s); },
         0x80000000, I | CVTI},
        {"to int32 of NaN", nullptr,
         [](float_status *s) { return (uint64_t)(uint32_t)float32_to_int32(0x7fc00000, s); },
         0x7fffffff, I},
        {"to uint32 of -0.25", nullptr,
         [](float_status *s) { return (uint64_t)float32_to_uint32(0xbe800000, s); }, 0, X},
        {"to uint32 of -1", nullptr,
         [](float_status *s) { return (uint64_t)float32_to_uint32(0xbf800000, s); }, 0, I | CVTI},
        {"to uint32 rtz of -0.4", nullptr,
         [](float_status *s) { return (uint64_t)float32_to_uint32_round_to_zero(0xbecccccd, s); },
         0, X},
        {"float64 to int32 rtz of -2.9", mode(float_round_up),
         [](float_status *s) {
             // The result is -2, truncated from -2.9. The casts make it 0xfffffffe in 64 bits, and
             // the expected value is converted through uint32_t to match.
             return (uint64_t)(uint32_t)float64_to_int32_round_to_zero(0xc007333333333333ull, s);
         },
         (uint32_t)-2, X},
        {"modulo 3e9", nullptr,
         [](float_status *s) {
             // 3e9 is 0xb2d05e00, which does not fit in an int32. The modulo form keeps the low 32
             // bits instead of saturating, but still reports the failed conversion.
             return (uint64_t)(uint32_t)float64_to_int32_modulo(0x41e65a0bc0000000ull,
                                                                float_round_nearest_even, s);
         },
         0xb2d05e00, I | CVTI},
        {"modulo 2^32 + 5", nullptr,
         [](float_status *s) {
             // The operand is 2^32 + 5, so discarding everything above bit 31 leaves 5.
             return (uint64_t)(uint32_t)float64_to_int32_modulo(0x41f0000000500000ull,
                                                                float_round_to_zero, s);
         },
         5, I | CVTI},
        {"modulo -2^31", nullptr,
         [](float_status *s) {
             // -2^31 is the lowest int32 and therefore in range, so the same bit pattern comes
             // back without flags.
             return (uint64_t)(uint32_t)float64_to_int32_modulo(0xc1e0000000000000ull,
                                                                float_round_to_zero, s);
         },
         0x80000000, 0},
        {"int32 16777217 nearest", nullptr,
         [](float_status *s) { return (uint64_t)int32_to_float32(16777217, s); }, 0x4b800000, X},
        {"int32 16777217 up", mode(float_round_up),
         [](float_status *s) { return (uint64_t)int32_to_float32(16777217, s); }, 0x4b800001, X},
        {"uint64 max to float32", nullptr,
         [](float_status *s) { return (uint64_t)uint64_to_float32(~0ull, s); }, 0x5f800000, X},
        {"int64 min to float64", nullptr,
         [](float_status *s) { return int64_to_float64(INT64_MIN, s); }, 0xc3e0000000000000ull, 0},
        {"int32 65520 to half overflows", nullptr,
         [](float_status *s) { return (uint64_t)int32_to_float16(65520, s); }, 0x7c00, O | X},
        {"scalbn 100000 behaves as 65536", nullptr,
         [](float_status *s) { return (uint64_t)int32_to_float64_scalbn(1, 100000, s); },
         0x7ff0000000000000ull, O | X},
        {"float128 to int128 of -2^127", nullptr,
         [](float_status *s) {
             // The shift selects the upper half, where the only set bit of -2^127 lies. The lower
             // half is zero and would tell nothing.
             return (uint64_t)(float128_to_int128(make_float128(0xc07e000000000000ull, 0), s) >>
                               64);
         },
         0x8000000000000000ull, 0},
        {"float128 to int128 of sNaN", nullptr,
         [](float_status *s) {
             // Only the low half is returned here, and it is all ones for the largest int128. As
             // with the 32-bit NaN row, CVTI is not expected.
             return (uint64_t)float128_to_int128(make_float128(0x7fff000000000000ull, 1), s);
         },
         ~0ull, I | SN},
        {"compare qNaN, 1", nullptr,
         [](float_status *s) { return (uint64_t)float32_compare(0x7fc00000, 0x3f800000, s); }, 2,
         I},
        {"compare_quiet qNaN, 1", nullptr,
         [](float_status *s) { return (uint64_t)float32_compare_quiet(0x7fc00000, 0x3f800000, s); },
         2, 0},
        {"compare_quiet sNaN, 1", nullptr,
         [](float_status *s) { return (uint64_t)float32_compare_quiet(0x7f800001, 0x3f800000, s); },
         2, I | SN},
        {"compare -0, +0", nullptr,
         [](float_status *s) { return (uint64_t)float64_compare(0x8000000000000000ull, 0, s); }, 0,
         0},
        {"compare -inf, -max", nullptr,
         [](float_status *s) {
             // Less-than is returned as -1. Going through int64_t extends the sign, so it matches
             // the expected (uint64_t)-1.
             return (uint64_t)(int64_t)float64_compare(0xfff0000000000000ull, 0xffefffffffffffffull,
                                                       s);
         },
         (uint64_t)-1, 0},
        {"minNum qNaN, 3", nullptr,
         [](float_status *s) {
             // With isnum a quiet NaN loses to a number and raises nothing.
             return float32_minmax(0x7fc00000, 0x40400000, s,
                                   float_minmax_ismin | float_minmax_isnum);
         },
         0x40400000, 0},
        {"minNum sNaN, 3", nullptr,
         [](float_status *s) {
             // A signalling operand is not ignored by isnum: the silenced NaN is the result rather
             // than 3.
             return float32_minmax(0x7f800001, 0x40400000, s,
                                   float_minmax_ismin | float_minmax_isnum);
         },
         0x7fc00001, I | SN},
        {"minimumNumber sNaN, 3", nullptr,
         [](float_status *s) {
             return float32_minmax(0x7f800001, 0x40400000, s,
                                   float_minmax_ismin | float_minmax_isnumber);
         },
         0x40400000, I},
        {"max -0, +0", nullptr,
         [](float_status *s) { return float64_minmax(0x8000000000000000ull, 0, s, 0); }, 0, 0},
        {"max +0, -0", nullptr,
         [](float_status *s) { return float64_minmax(0, 0x8000000000000000ull, s, 0); }, 0, 0},
        {"min +0, -0", nullptr,
         [](float_status *s) {
             // Zeros are ordered by sign in min and max, with -0 below +0, although the compare
             // row treats them as equal. The two max rows above show that operand order does not
             // matter.
             return float64_minmax(0, 0x8000000000000000ull, s, float_minmax_ismin);
         },
         0x8000000000000000ull, 0},
        {"maxmag -3, 2", nullptr,
         [](float_status *s) {
             // Without ismin the larger operand is chosen, and ismag compares magnitudes, so -3
             // beats 2 and keeps its sign.
             return float32_minmax(0xc0400000, 0x40000000, s, float_minmax_ismag);
         },
         0xc0400000, 0},
        {"scalbn 1 by 2^31-1", nullptr,
         [](float_status *s) { return float32_scalbn(0x3f800000, INT32_MAX, s); }, 0x7f800000,
         O | X},
        {"scalbn 1 by -200", nullptr,
         [](float_status *s) { return float32_scalbn(0x3f800000, -200, s); }, 0, U | X},
        {"scalbn qNaN", nullptr, [](float_status *s) { return float32_scalbn(0x7fc00001, 5, s); },
         0x7fc00001, 0},
        {"exp2(1)", nullptr, [](float_status *s) { return float32_exp2(0x3f800000, s); },
         0x40000000, X},
        {"exp2(-inf)", nullptr, [](float_status *s) { return float32_exp2(0xff800000, s); }, 0, 0},
        {"squash a denormal", [](float_status *s) { s->flush_inputs_to_zero = true; },
         [](float_status *s) { return float32_squash_input_denormal(0x80000001, s); }, 0x80000000,
         IDF},
        {"squash leaves a denormal without flush", nullptr,
         [](float_status *s) { return float64_squash_input_denormal(1, s); }, 1, 0},
        {"float64r32_div to a single denormal", nullptr,
         [](float_status *s) {
             // 2^-126 / 2 = 2^-127 is a denormal in single precision but is represented exactly,
             // so no underflow is raised.
             return float64r32_div(0x3810000000000000ull, 0x4000000000000000ull, s);
         },
         0x3800000000000000ull, 0},
        {"float64r32_div inexact below the single range", nullptr,
         [](float_status *s) {
             // One third of 2^-126 is about 2796202.67 units of 2^-149. It is rounded to 2796203
             // units and then encoded as a normal double, so precision is lost at the single
             // denormal step.
             return float64r32_div(0x3810000000000000ull, 0x4008000000000000ull, s);
         },
         0x37f5555580000000ull, U | X},
        {"float64r32_sqrt rounds as single", nullptr,
         [](float_status *s) { return float64r32_sqrt(0x4000000000000000ull, s); },
         0x3ff6a09e60000000ull, X},
        {"x87 propagate: larger significand", nullptr,
         [](float_status *s) {
             // Here op changes the rule itself instead of using tweak, which has the same effect
             // because the status belongs to this row alone.
             s->float_2nan_prop_rule = float_2nan_prop_x87;
             // The fractions differ only in their lowest bits, 1 against 2, and the larger one
             // wins although it is the second operand and negative.
             return propagateFloatx80NaN(make_floatx80(0x7fff, 0xc000000000000001ull),
                                         make_floatx80(0xffff, 0xc000000000000002ull), s)
                 .low;
         },
         0xc000000000000002ull, 0},
        {"x87 silence", nullptr,
         [](float_status *s) {
             // Silencing sets bit 62, just below the explicit integer bit, and keeps the rest of
             // the payload.
             return floatx80_silence_nan(make_floatx80(0x7fff, 0x8000000000000001ull), s).low;
         },
         0xc000000000000001ull, 0},
        {"exp2(-0)", nullptr, [](float_status *s) { return float32_exp2(0x80000000, s); },
         0x3f800000, 0},
    });
}

TEST(FpuEdge, FloatConversions)
{
    float_status s = base_status();
    // Indexed by the 4-bit input code. The second eight entries repeat the first eight with the
    // sign bit 0x80 added.
    static const uint8_t e2m1_to_e4m3[16] = {0x00, 0x30, 0x38, 0x3c, 0x40, 0x44, 0x48, 0x4c,
                                             0x80, 0xb0, 0xb8, 0xbc, 0xc0, 0xc4, 0xc8, 0xcc};
    // Sixteen codes are few enough to test the conversion exhaustively.
    for (int i = 0; i < 16; i++) {
        // Flags are sticky. Without this reset the D raised for code 1 would still be present for
        // code 2.
        s.float_exception_flags = 0;
        EXPECT_EQ(float4_e2m1_to_float8_e4m3(i, &s), e2m1_to_e4m3[i]) << i;
        // Only the denormal 0.5 is recorded as a consumed denormal.
        EXPECT_EQ(s.float_exception_flags, (i & 7) == 1 ? D : 0) << i;
    }
    // The largest finite e4m3 value is 448 (0x7e), and the next step, 480, would land on 0x7f, the
    // NaN. So 464 is a tie that goes to the even 0x7e, while 470 rounds to nearest as an overflow.
    // The ahp half format uses its top exponent for ordinary numbers, so 70000 becomes 0x7c46
    // (70016), and 200000 and infinity give 0x7fff with I. A NaN becomes a zero with its sign
    // kept, 0x8000 here.
    run_rows({
        {"e2m1 denormal flushed", [](float_status *s) { s->flush_inputs_to_zero = true; },
         [](float_status *s) { return (uint64_t)float4_e2m1_to_float8_e4m3(0x9, s); }, 0x80, IDF},
        {"e4m3 448", nullptr,
         [](float_status *s) { return (uint64_t)float32_to_float8_e4m3(0x43e00000, false, s); },
         0x7e, 0},
        {"e4m3 464 tie to even", nullptr,
         [](float_status *s) { return (uint64_t)float32_to_float8_e4m3(0x43e80000, false, s); },
         0x7e, X},
        {"e4m3 470 to zero", mode(float_round_to_zero),
         [](float_status *s) { return (uint64_t)float32_to_float8_e4m3(0x43eb0000, false, s); },
         0x7e, X},
        {"e4m3 +inf", nullptr,
         [](float_status *s) { return (uint64_t)float32_to_float8_e4m3(0x7f800000, false, s); },
         0x7f, 0},
        {"e4m3 +inf saturated", nullptr,
         [](float_status *s) { return (uint64_t)float32_to_float8_e4m3(0x7f800000, true, s); },
         0x7e, 0},
        {"e4m3 NaN to bfloat16", nullptr,
         [](float_status *s) { return (uint64_t)float8_e4m3_to_bfloat16(0x7f, s); }, 0x7ff0, 0},
        {"e4m3 signalling NaN to bfloat16", [](float_status *s) { s->e4m3_nan_is_snan = true; },
         [](float_status *s) { return (uint64_t)float8_e4m3_to_bfloat16(0x7f, s); }, 0x7ff0,
         I | SN},
        {"e5m2 +inf", nullptr,
         [](float_status *s) { return (uint64_t)float32_to_float8_e5m2(0x7f800000, false, s); },
         0x7c, 0},
        {"e5m2 +inf saturated", nullptr,
         [](float_status *s) { return (uint64_t)float32_to_float8_e5m2(0x7f800000, true, s); },
         0x7b, O | X},
        {"ahp +inf", nullptr,
         [](float_status *s) { return (uint64_t)float32_to_float16(0x7f800000, false, s); }, 0x7fff,
         I},
        {"ahp NaN", nullptr,
         [](float_status *s) { return (uint64_t)float32_to_float16(0xffc00000, false, s); }, 0x8000,
         I},
        {"ahp 70000", nullptr,
         [](float_status *s) { return (uint64_t)float32_to_float16(0x4788b800, false, s); }, 0x7c46,
         X},
        {"ahp 200000", nullptr,
         [](float_status *s) { return (uint64_t)float32_to_float16(0x48435000, false, s); }, 0x7fff,
         I},
        {"ahp 0x7c00 widens to 65536", nullptr,
         [](float_status *s) { return (uint64_t)float16_to_float32(0x7c00, false, s); }, 0x47800000,
         0},
        {"float128 low bits still inexact", nullptr,
         [](float_status *s) {
             // The operand is 1 + 2^-112, whose only extra bit is in the low word. Narrowing must
             // carry that bit into the inexact decision even though the result is exactly 1.
             return float128_to_float64(make_float128(0x3fff000000000000ull, 1), s);
         },
         0x3ff0000000000000ull, X},
        {"0.1 to x87 at 24 bits",
         [](float_status *s) { s->floatx80_rounding_precision = floatx80_precision_s; },
         [](float_status *s) { return float64_to_floatx80(0x3fb999999999999aull, s).low; },
         0xcccccd0000000000ull, X},
        {"0.1 to x87 at 64 bits", nullptr,
         [](float_status *s) { return float64_to_floatx80(0x3fb999999999999aull, s).low; },
         0xccccccccccccd000ull, 0},
        {"pseudo-infinity to float32 is the default NaN", nullptr,
         [](float_status *s) { return (uint64_t)floatx80_to_float32(make_floatx80(0x7fff, 0), s); },
         0x7fc00000, I},
    });
}

TEST(FpuEdge, X87Routines)
{
    // Builds the tweak for a rounding precision, as mode does for rounding modes. Its argument is
    // captured by value for the same reason.
    auto prec = [](FloatX80RoundPrec p) {
        return [p](float_status *s) { s->floatx80_rounding_precision = p; };
    };
    run_rows({
        {"pseudo-infinity rejected", nullptr,
         [](float_status *s) {
             return floatx80_add(make_floatx80(0x7fff, 0), make_floatx80(0x3fff, 1ull << 63), s)
                 .low;
         },
         0xc000000000000000ull, I},
        {"pseudo-infinity accepted",
         [](float_status *s) { s->floatx80_behaviour = floatx80_pseudo_inf_valid; },
         [](float_status *s) {
             // The behaviour flag makes the same operand count as infinity, so inf + 1 gives a
             // significand with just the integer bit and raises nothing.
             return floatx80_add(make_floatx80(0x7fff, 0), make_floatx80(0x3fff, 1ull << 63), s)
                 .low;
         },
         0x8000000000000000ull, 0},
        {"unnormal rejected", nullptr,
         [](float_status *s) {
             // A nonzero exponent with the integer bit clear is an unnormal, which is rejected
             // like the pseudo-infinity above.
             return floatx80_add(make_floatx80(0x3fff, 0x4000000000000000ull),
                                 make_floatx80(0x3fff, 1ull << 63), s)
                 .low;
         },
         0xc000000000000000ull, I},
        {"infinity with a clear integer bit",
         [](float_status *s) { s->floatx80_behaviour = floatx80_default_inf_int_bit_is_zero; },
         [](float_status *s) {
             // 1 / 0 produces infinity, and this behaviour flag makes its significand 0 instead of
             // 1 << 63. Only the low part is returned, because that is where the two forms differ.
             return floatx80_div(make_floatx80(0x3fff, 1ull << 63), make_floatx80(0, 0), s).low;
         },
         0, Z},
        {"53-bit tie to even", prec(floatx80_precision_d),
         [](float_status *s) {
             // At 53 bits the lowest kept bit is 0x800, so 0x400 is exactly half. The kept part is
             // even and the tie goes down.
             return roundAndPackFloatx80(floatx80_precision_d, 0, 0x3fff, 0x8000000000000400ull, 0,
                                         s)
                 .low;
         },
         0x8000000000000000ull, X},
        {"53-bit tie up", prec(floatx80_precision_d),
         [](float_status *s) {
             // 0xc00 is the kept bit 0x800 plus a half. The kept part is odd, so the tie goes up
             // and carries to 0x1000.
             return roundAndPackFloatx80(floatx80_precision_d, 0, 0x3fff, 0x8000000000000c00ull, 0,
                                         s)
                 .low;
         },
         0x8000000000001000ull, X},
        {"64-bit overflow to zero gives max", mode(float_round_to_zero),
         [](float_status *s) {
             // Exponent 0x7fff is one above the largest finite one. Rounding to zero must stop at
             // 0x7ffe with a significand of all ones.
             floatx80 r = roundAndPackFloatx80(floatx80_precision_x, 0, 0x7fff, 1ull << 63, 0, s);
             // A row returns one word, so the 16 high bits are folded into the low part by XOR.
             // The expected value is built with the same expression, and the two must stay in
             // step.
             return (uint64_t)r.high << 48 ^ r.low;
         },
         (0x7ffeull << 48) ^ ~0ull, O | X},
        {"64-bit overflow nearest gives inf", nullptr,
         [](float_status *s) {
             floatx80 r = roundAndPackFloatx80(floatx80_precision_x, 0, 0x7fff, 1ull << 63, 0, s);
             return (uint64_t)r.high << 48 ^ r.low;
         },
         (0x7fffull << 48) ^ (1ull << 63), O | X},
        {"64-bit tiny after rounding", nullptr,
         [](float_status *s) {
             // All ones with an extra word above one half rounds up and carries into the least
             // normal number, exponent 1. Tininess is judged after rounding, so only X is raised.
             floatx80 r =
                 roundAndPackFloatx80(floatx80_precision_x, 0, 0, ~0ull, 0xc000000000000000ull, s);
             return (uint64_t)r.high << 48 ^ r.low;
         },
         (1ull << 48) ^ (1ull << 63), X},
        {"24-bit flush", [](float_status *s) { s->flush_to_zero = true; },
         [](float_status *s) {
             // Exponent -3 is below the normal range, so at this precision the value is flushed.
             // The high word 0x8000 is a zero that keeps the negative sign.
             return roundAndPackFloatx80(floatx80_precision_s, 1, -3, 1ull << 63, 0, s).high;
         },
         0x8000, ODF},
        {"64-bit does not flush", [](float_status *s) { s->flush_to_zero = true; },
         [](float_status *s) {
             // The same magnitude with flush_to_zero still set becomes a denormal at full
             // precision. It is shifted right by 1 - (-3) = 4 places, from bit 63 to bit 59, and
             // nothing is lost.
             return roundAndPackFloatx80(floatx80_precision_x, 0, -3, 1ull << 63, 0, s).low;
         },
         1ull << 59, 0},
        {"normalise shifts by 127", nullptr,
         [](float_status *s) {
             // The significand is the 128-bit pair (0, 1), with a single bit at the very bottom.
             // Normalising moves it up 127 places and lowers the exponent by 127, which gives 1.0.
             floatx80 r =
                 normalizeRoundAndPackFloatx80(floatx80_precision_x, 0, 0x3fff + 127, 0, 1, s);
             return (uint64_t)r.high << 48 ^ r.low;
         },
         (0x3fffull << 48) ^ (1ull << 63), 0},
        {"floatx80_round keeps a signalling NaN", nullptr,
         [](float_status *s) {
             // The integer bit is set and bit 62 is clear, so this NaN signals. It is expected
             // back unchanged and without I, unlike in arithmetic.
             return floatx80_round(make_floatx80(0x7fff, 0xa000000000000000ull), s).low;
         },
         0xa000000000000000ull, 0},
        {"round_to_int 2^60+1 at 64 bits", nullptr,
         [](float_status *s) {
             // 2^60 puts bit 3 of the significand at the value 1, so the operand is already an
             // integer and passes through exactly.
             return floatx80_round_to_int(make_floatx80(0x3fff + 60, (1ull << 63) | 8), s).low;
         },
         (1ull << 63) | 8, 0},
        {"round_to_int 2^60+1 at 53 bits", prec(floatx80_precision_d),
         [](float_status *s) {
             // Rounding to an integer also applies the selected precision. At 53 bits the step
             // near 2^60 is 256, so the final 1 is lost and X is raised.
             return floatx80_round_to_int(make_floatx80(0x3fff + 60, (1ull << 63) | 8), s).low;
         },
         1ull << 63, X},
        {"24-bit multiply keeps the exponent range", prec(floatx80_precision_s),
         [](float_status *s) {
             // 2^200 squared is 2^400, far beyond the range of a single. The precision setting
             // narrows only the significand, so the wide x87 exponent is kept and no overflow
             // occurs.
             return floatx80_mul(make_floatx80(0x3fff + 200, 1ull << 63),
                                 make_floatx80(0x3fff + 200, 1ull << 63), s)
                 .high;
         },
         0x3fff + 400, 0},
    });
    int32_t e;
    uint64_t sig;
    // The single bit must move up 63 places to reach the integer position, and the exponent drops
    // accordingly from 1 to 1 - 63 = -62.
    normalizeFloatx80Subnormal(1, &e, &sig);
    EXPECT_EQ(e, -62);
    EXPECT_EQ(sig, 1ull << 63);
}

TEST(FpuEdge, FastPathKeepsTheSoftwareResult)
{
    const int inexact = X;
    // Inexact is set beforehand, so the expected flags below contain it even for exact results.
    // Any other flag an operation should raise must still appear beside it.
    auto sticky = [](float_status *s) { s->float_exception_flags = X; };
    // Covers results where a shortcut through host arithmetic could lose something: signs of zero,
    // overflow, and 2^-126, the lowest normal result, which must not raise U. Dividing 3 by the
    // least denormal must report both the overflow and the denormal operand.
    run_rows({
        {"1 + 2 without inexact", nullptr,
         [](float_status *s) { return float32_add(0x3f800000, 0x40000000, s); }, 0x40400000, 0},
        {"1 + -1 is +0", sticky,
         [](float_status *s) { return float32_add(0x3f800000, 0xbf800000, s); }, 0, inexact},
        {"-0 + -0", sticky, [](float_status *s) { return float32_add(0x80000000, 0x80000000, s); },
         0x80000000, inexact},
        {"3 * 0", sticky, [](float_status *s) { return float32_mul(0x40400000, 0, s); }, 0,
         inexact},
        {"max * 2 overflows", sticky,
         [](float_status *s) { return float32_mul(0x7f7fffff, 0x40000000, s); }, 0x7f800000,
         inexact | O},
        {"product exactly 2^-126", sticky,
         [](float_status *s) { return float32_mul(0x00800000, 0x3f800000, s); }, 0x00800000,
         inexact},
        {"3 / denormal", sticky, [](float_status *s) { return float32_div(0x40400000, 1, s); },
         0x7f800000, inexact | O | D},
        {"denormal + 1 flushed",
         [](float_status *s) {
             // sticky sets only the flags, so the row that also flushes inputs repeats the
             // assignment here. The denormal becomes 0, the sum is 1, and IDF is added to the flag
             // already present.
             s->float_exception_flags = X;
             s->flush_inputs_to_zero = true;
         },
         [](float_status *s) { return float32_add(1, 0x3f800000, s); }, 0x3f800000, inexact | IDF},
        {"sqrt(-0)", sticky, [](float_status *s) { return float32_sqrt(0x80000000, s); },
         0x80000000, inexact},
        {"muladd 0*5 + -0 negated", sticky,
         [](float_status *s) {
             // The sum of +0 and -0 is +0, and the negation is applied to that result, giving -0.
             // Negating the operands individually would not show this order.
             return float32_muladd(0, 0x40a00000, 0x80000000, float_muladd_negate_result, s);
         },
         0x80000000, inexact},
        {"float64 muladd between 2^-1022 and 2^-126", sticky,
         [](float_status *s) {
             // 2^-126 * 2^-1 = 2^-127 is below the normal range of a single but an ordinary
             // double, so limits meant for float32 must not be applied to it.
             return float64_muladd(0x3810000000000000ull, 0x3fe0000000000000ull, 0, 0, s);
         },
         0x3800000000000000ull, inexact},
        {"float32_to_float64 of -0", nullptr,
         [](float_status *s) { return float32_to_float64(0x80000000, s); }, 0x8000000000000000ull,
         0},
        // With rebias_overflow the software path rebiases; the host path
        // must not answer with its infinity instead.
        {"rebias overflow is never the host's infinity",
         [](float_status *s) {
             // X is preset as in sticky, so that the row runs under the same condition as its
             // neighbours.
             s->float_exception_flags = X;
             // The product has exponent 128, and 128 + 127 - 192 = 63 is the biased exponent
             // expected, with the fraction 0x7fffff intact.
             s->rebias_overflow = true;
         },
         [](float_status *s) { return float32_mul(0x7f7fffff, 0x40000000, s); },
         (uint64_t)(128 + 127 - 192) << 23 | 0x7fffff, inexact | O},
    });
}

} // namespace

namespace
{

// Caller errors of the CPU model stop the program with a named assertion.
TEST(FpuEdgeDeathTest, CallerErrorsAreFatal)
{
    // EXPECT_DEATH runs its statement in a child process, so this status stays usable afterwards.
    // The second argument is a pattern matched against the error output, so renaming an asserted
    // expression or function can make these checks fail.
    float_status s = base_status();
    s.default_nan_pattern = 0;
    EXPECT_DEATH(float32_default_nan(&s), "dnan_pattern != 0");
    // Each case starts again from a valid status, so that only the one setting under test can
    // cause the stop.
    s = base_status();
    s.float_2nan_prop_rule = float_2nan_prop_none;
    // One NaN operand is enough for the propagation rule to be consulted, and the other is simply
    // zero.
    EXPECT_DEATH(float32_add(0x7fc00000, 0, &s), "float_2nan_prop_rule");
    s = base_status();
    // The cast forces a value that the enum type would not accept from a plain integer. The
    // failure is expected when the operands are unpacked, before any adding.
    s.floatx80_rounding_precision = (FloatX80RoundPrec)3;
    EXPECT_DEATH(
        floatx80_add(make_floatx80(0x3fff, 1ull << 63), make_floatx80(0x3fff, 1ull << 63), &s),
        "floatx80_unpack_canonical");
    s = base_status();
    // If no NaN signals, there is no bit that could turn one into a quiet NaN, so silencing has no
    // meaning and must stop instead of returning its input.
    s.float_snan_rule = float_snan_never;
    EXPECT_DEATH(float32_silence_nan(0x7f800001, &s), "silence_nan");
}

} // namespace
