// Shared types of the software floating-point library: the status record with
// its control settings and sticky exception flags, the rule enumerations, the
// storage value types, the format descriptors and the unpacked parts.
#pragma once

#include <stdint.h>
#include <stdbool.h>
#include <type_traits>

typedef uint8_t float4_e2m1;
typedef uint8_t float8_e4m3;
typedef uint8_t float8_e5m2;
typedef uint16_t float16;
typedef uint16_t bfloat16;
typedef uint32_t float32;
typedef uint64_t float64;

typedef struct floatx80 {
    uint64_t low = 0;
    uint16_t high = 0;
} floatx80;

typedef struct float128 {
    uint64_t low = 0;
    uint64_t high = 0;
} float128;

static inline floatx80 make_floatx80(uint16_t exp, uint64_t mant)
{
    floatx80 f;
    f.low = mant;
    f.high = exp;
    return f;
}

static inline float128 make_float128(uint64_t high, uint64_t low)
{
    float128 f;
    f.low = low;
    f.high = high;
    return f;
}

typedef uint16_t FloatExceptionFlags;
enum : FloatExceptionFlags {
    float_flag_invalid = 1,
    float_flag_divbyzero = 2,
    float_flag_overflow = 4,
    float_flag_underflow = 8,
    float_flag_inexact = 16,
    float_flag_input_denormal_flushed = 32,
    float_flag_output_denormal_flushed = 64,
    float_flag_invalid_isi = 128,
    float_flag_invalid_imz = 256,
    float_flag_invalid_idi = 512,
    float_flag_invalid_zdz = 1024,
    float_flag_invalid_sqrt = 2048,
    float_flag_invalid_cvti = 4096,
    float_flag_invalid_snan = 8192,
    float_flag_input_denormal_used = 16384,
};

typedef enum FloatRoundMode : uint8_t {
    float_round_nearest_even = 0,
    float_round_down = 1,
    float_round_up = 2,
    float_round_to_zero = 3,
    float_round_ties_away = 4,
    float_round_to_odd = 5,
    float_round_to_odd_inf = 6,
    float_round_nearest_even_max = 7,
} FloatRoundMode;

typedef enum FloatX80RoundPrec : uint8_t {
    floatx80_precision_x = 0,
    floatx80_precision_d = 1,
    floatx80_precision_s = 2,
} FloatX80RoundPrec;

typedef enum FloatSNaNRule : uint8_t {
    float_snan_bit_is_zero = 0,
    float_snan_bit_is_one = 1,
    float_snan_never = 2,
} FloatSNaNRule;

typedef enum Float2NaNPropRule : uint8_t {
    float_2nan_prop_none = 0,
    float_2nan_prop_s_ab = 1,
    float_2nan_prop_s_ba = 2,
    float_2nan_prop_ab = 3,
    float_2nan_prop_ba = 4,
    float_2nan_prop_x87 = 5,
} Float2NaNPropRule;

enum {
    R_3NAN_1ST_SHIFT = 0,
    R_3NAN_1ST_LENGTH = 2,
    R_3NAN_1ST_MASK = 3,
    R_3NAN_2ND_SHIFT = 2,
    R_3NAN_3RD_SHIFT = 4,
    R_3NAN_SNAN_MASK = 64,
};

typedef enum Float3NaNPropRule : uint8_t {
    float_3nan_prop_none = 0,
    float_3nan_prop_abc = 36,
    float_3nan_prop_acb = 24,
    float_3nan_prop_bac = 33,
    float_3nan_prop_bca = 9,
    float_3nan_prop_cab = 18,
    float_3nan_prop_cba = 6,
    float_3nan_prop_s_abc = 100,
    float_3nan_prop_s_acb = 88,
    float_3nan_prop_s_bac = 97,
    float_3nan_prop_s_bca = 73,
    float_3nan_prop_s_cab = 82,
    float_3nan_prop_s_cba = 70,
} Float3NaNPropRule;

typedef enum FloatInfZeroNaNRule : uint8_t {
    float_infzeronan_none = 0,
    float_infzeronan_dnan_never = 1,
    float_infzeronan_dnan_always = 2,
    float_infzeronan_dnan_if_qnan = 3,
    float_infzeronan_suppress_invalid = 4,
} FloatInfZeroNaNRule;

typedef enum FloatX80Behaviour : uint8_t {
    floatx80_default_inf_int_bit_is_zero = 1,
    floatx80_pseudo_inf_valid = 2,
    floatx80_pseudo_nan_valid = 4,
    floatx80_unnormal_valid = 8,
    floatx80_pseudo_denormal_valid = 16,
} FloatX80Behaviour;

typedef struct float_status {
    FloatExceptionFlags float_exception_flags : 16 = 0;
    FloatRoundMode float_rounding_mode : 3 = float_round_nearest_even;
    FloatX80RoundPrec floatx80_rounding_precision : 2 = floatx80_precision_x;
    bool flush_to_zero : 1 = false;
    bool flush_inputs_to_zero : 1 = false;
    bool default_nan_mode : 1 = false;
    bool rebias_overflow : 1 = false;
    bool rebias_underflow : 1 = false;
    bool tininess_before_rounding : 1 = false;
    bool ftz_before_rounding : 1 = false;
    FloatSNaNRule float_snan_rule : 2 = float_snan_bit_is_zero;
    bool e4m3_nan_is_snan : 1 = false;
    Float2NaNPropRule float_2nan_prop_rule : 3 = float_2nan_prop_none;
    Float3NaNPropRule float_3nan_prop_rule : 7 = float_3nan_prop_none;
    FloatInfZeroNaNRule float_infzeronan_rule : 3 = float_infzeronan_none;
    uint8_t floatx80_behaviour : 5 = 0;
    uint8_t default_nan_pattern : 8 = 0;
} float_status;

typedef enum FloatRelation {
    float_relation_less = -1,
    float_relation_equal = 0,
    float_relation_greater = 1,
    float_relation_unordered = 2,
} FloatRelation;

enum {
    float_muladd_negate_c = 1,
    float_muladd_negate_product = 2,
    float_muladd_negate_result = 4,
    float_muladd_suppress_add_product_zero = 8,
};

enum {
    float_minmax_ismin = 1,
    float_minmax_isnum = 2,
    float_minmax_ismag = 4,
    float_minmax_isnumber = 8,
};

typedef enum FloatFmtExpMaxKind {
    float_expmax_ieee = 0,
    float_expmax_normal = 1,
    float_expmax_e4m3 = 2,
} FloatFmtExpMaxKind;

typedef struct FloatFmt {
    int exp_size = 0;
    int exp_bias = 0;
    int exp_re_bias = 0;
    int exp_max = 0;
    int frac_size = 0;
    int frac_shift = 0;
    FloatFmtExpMaxKind exp_max_kind = float_expmax_ieee;
    bool has_explicit_bit = false;
    bool overflow_raises_invalid = false;
    uint64_t round_mask = 0;
} FloatFmt;

typedef enum FloatClass : uint8_t {
    float_class_unclassified = 0,
    float_class_zero = 1,
    float_class_normal = 2,
    float_class_denormal = 3,
    float_class_inf = 4,
    float_class_qnan = 5,
    float_class_snan = 6,
} FloatClass;

enum {
    float_cmask_zero = 1 << float_class_zero,
    float_cmask_normal = 1 << float_class_normal,
    float_cmask_denormal = 1 << float_class_denormal,
    float_cmask_inf = 1 << float_class_inf,
    float_cmask_qnan = 1 << float_class_qnan,
    float_cmask_snan = 1 << float_class_snan,
    float_cmask_infzero = float_cmask_zero | float_cmask_inf,
    float_cmask_anynan = float_cmask_qnan | float_cmask_snan,
    float_cmask_anynorm = float_cmask_normal | float_cmask_denormal,
};

static inline int float_cmask(FloatClass c)
{
    return 1 << c;
}

typedef struct FloatParts64 {
    FloatClass cls = float_class_unclassified;
    bool sign = false;
    int32_t exp = 0;
    // One word that generic code addresses as the whole fraction, its top
    // or its bottom word alike.
    union {
        uint64_t frac = 0;
        uint64_t frac_hi;
        uint64_t frac_lo;
    };
} FloatParts64;

typedef struct FloatParts128 {
    FloatClass cls = float_class_unclassified;
    bool sign = false;
    int32_t exp = 0;
    uint64_t frac_hi = 0;
    uint64_t frac_lo = 0;
} FloatParts128;

typedef struct FloatParts256 {
    FloatClass cls = float_class_unclassified;
    bool sign = false;
    int32_t exp = 0;
    uint64_t frac_hi = 0;
    uint64_t frac_hm = 0;
    uint64_t frac_lm = 0;
    uint64_t frac_lo = 0;
} FloatParts256;

static_assert(sizeof(floatx80) == 16);
static_assert(sizeof(float128) == 16);
