// The unpacked-value layer of the software floating-point library: the
// format descriptors, flag raising, the status getters and setters, and the
// generic algorithms on 64-bit and 128-bit parts that the per-format entry
// points (and the guest's x87 transcendental helpers) are built from.
#pragma once

#include "fpu/softfloat-types.h"

static inline void float_raise(int flags, float_status *s)
{
    s->float_exception_flags |= (FloatExceptionFlags)flags;
}

static inline FloatRoundMode get_float_rounding_mode(const float_status *s)
{
    return s->float_rounding_mode;
}
static inline FloatX80RoundPrec get_floatx80_rounding_precision(const float_status *s)
{
    return s->floatx80_rounding_precision;
}
static inline bool get_flush_to_zero(const float_status *s)
{
    return s->flush_to_zero;
}
static inline bool get_flush_inputs_to_zero(const float_status *s)
{
    return s->flush_inputs_to_zero;
}
static inline bool get_default_nan_mode(const float_status *s)
{
    return s->default_nan_mode;
}
static inline bool get_float_rebias_overflow(const float_status *s)
{
    return s->rebias_overflow;
}
static inline bool get_float_rebias_underflow(const float_status *s)
{
    return s->rebias_underflow;
}
static inline bool get_tininess_before_rounding(const float_status *s)
{
    return s->tininess_before_rounding;
}
static inline bool get_ftz_before_rounding(const float_status *s)
{
    return s->ftz_before_rounding;
}
static inline FloatSNaNRule get_snan_rule(const float_status *s)
{
    return s->float_snan_rule;
}
static inline bool get_float_e4m3_nan_is_snan(const float_status *s)
{
    return s->e4m3_nan_is_snan;
}
static inline Float2NaNPropRule get_float_2nan_prop_rule(const float_status *s)
{
    return s->float_2nan_prop_rule;
}
static inline Float3NaNPropRule get_float_3nan_prop_rule(const float_status *s)
{
    return s->float_3nan_prop_rule;
}
static inline FloatInfZeroNaNRule get_float_infzeronan_rule(const float_status *s)
{
    return s->float_infzeronan_rule;
}
static inline int get_floatx80_behaviour(const float_status *s)
{
    return s->floatx80_behaviour;
}
static inline uint8_t get_float_default_nan_pattern(const float_status *s)
{
    return s->default_nan_pattern;
}
static inline int get_float_exception_flags(const float_status *s)
{
    return s->float_exception_flags;
}

static inline void set_float_rounding_mode(FloatRoundMode v, float_status *s)
{
    s->float_rounding_mode = v;
}
static inline void set_floatx80_rounding_precision(FloatX80RoundPrec v, float_status *s)
{
    s->floatx80_rounding_precision = v;
}
static inline void set_flush_to_zero(bool v, float_status *s)
{
    s->flush_to_zero = v;
}
static inline void set_flush_inputs_to_zero(bool v, float_status *s)
{
    s->flush_inputs_to_zero = v;
}
static inline void set_default_nan_mode(bool v, float_status *s)
{
    s->default_nan_mode = v;
}
static inline void set_float_rebias_overflow(bool v, float_status *s)
{
    s->rebias_overflow = v;
}
static inline void set_float_rebias_underflow(bool v, float_status *s)
{
    s->rebias_underflow = v;
}
static inline void set_float_tininess_before_rounding(bool v, float_status *s)
{
    s->tininess_before_rounding = v;
}
static inline void set_float_ftz_before_rounding(bool v, float_status *s)
{
    s->ftz_before_rounding = v;
}
static inline void set_snan_rule(FloatSNaNRule v, float_status *s)
{
    s->float_snan_rule = v;
}
static inline void set_float_e4m3_nan_is_snan(bool v, float_status *s)
{
    s->e4m3_nan_is_snan = v;
}
static inline void set_float_2nan_prop_rule(Float2NaNPropRule v, float_status *s)
{
    s->float_2nan_prop_rule = v;
}
static inline void set_float_3nan_prop_rule(Float3NaNPropRule v, float_status *s)
{
    s->float_3nan_prop_rule = v;
}
static inline void set_float_infzeronan_rule(FloatInfZeroNaNRule v, float_status *s)
{
    s->float_infzeronan_rule = v;
}
static inline void set_floatx80_behaviour(int v, float_status *s)
{
    s->floatx80_behaviour = (uint8_t)v;
}
static inline void set_float_default_nan_pattern(uint8_t v, float_status *s)
{
    s->default_nan_pattern = v;
}
static inline void set_float_exception_flags(int v, float_status *s)
{
    s->float_exception_flags = (FloatExceptionFlags)v;
}

extern const FloatFmt float4_e2m1_params;
extern const FloatFmt float8_e4m3_params;
extern const FloatFmt float8_e5m2_params;
extern const FloatFmt float16_params;
extern const FloatFmt float16_params_ahp;
extern const FloatFmt bfloat16_params;
extern const FloatFmt float32_params;
extern const FloatFmt float64_params;
extern const FloatFmt float128_params;
extern const FloatFmt floatx80_params[3];

// Scaled exponents stay within this magnitude.
enum { FLOAT_EXP_LIMIT = 0x0fffffff };

int exp_scalbn(int exp, int scale);

void parts64_canonicalize(FloatParts64 *p, float_status *s, const FloatFmt *fmt);
void parts128_canonicalize(FloatParts128 *p, float_status *s, const FloatFmt *fmt);
void parts64_uncanon_normal(FloatParts64 *p, float_status *s, const FloatFmt *fmt, bool saturate);
void parts128_uncanon_normal(FloatParts128 *p, float_status *s, const FloatFmt *fmt);
void parts64_uncanon(FloatParts64 *p, float_status *s, const FloatFmt *fmt, bool saturate);
void parts128_uncanon(FloatParts128 *p, float_status *s, const FloatFmt *fmt);
FloatParts64 float16a_unpack_canonical(float16 f, float_status *s, const FloatFmt *params);
FloatParts64 parts128_to_parts64(const FloatParts128 *p, float_status *s);
float64 float64r32_pack_raw(const FloatParts64 *p);

void parts64_silence_nan(FloatParts64 *p, float_status *s);
void parts128_silence_nan(FloatParts128 *p, float_status *s);
FloatParts64 parts64_default_nan(float_status *s);
FloatParts128 parts128_default_nan(float_status *s);
FloatParts64 parts64_return_nan(FloatParts64 a, float_status *s);
FloatParts128 parts128_return_nan(FloatParts128 a, float_status *s);
FloatParts64 parts64_pick_nan(FloatParts64 a, FloatParts64 b, float_status *s);
FloatParts128 parts128_pick_nan(FloatParts128 a, FloatParts128 b, float_status *s);
FloatParts64 parts64_pick_nan_muladd(FloatParts64 a, FloatParts64 b, FloatParts64 c,
                                     float_status *s, int ab_mask, int abc_mask);
FloatParts128 parts128_pick_nan_muladd(FloatParts128 a, FloatParts128 b, FloatParts128 c,
                                       float_status *s, int ab_mask, int abc_mask);

FloatParts64 parts64_addsub(FloatParts64 a, FloatParts64 b, float_status *s, bool subtract);
FloatParts128 parts128_addsub(FloatParts128 a, FloatParts128 b, float_status *s, bool subtract);
void parts64_add_normal(FloatParts64 *a, const FloatParts64 *b);
void parts128_add_normal(FloatParts128 *a, const FloatParts128 *b);
bool parts64_sub_normal(FloatParts64 *a, const FloatParts64 *b);
bool parts128_sub_normal(FloatParts128 *a, const FloatParts128 *b);
FloatParts64 parts64_mul(FloatParts64 a, FloatParts64 b, float_status *s);
FloatParts128 parts128_mul(FloatParts128 a, FloatParts128 b, float_status *s);
FloatParts64 parts64_muladd(FloatParts64 a, FloatParts64 b, FloatParts64 c, int flags,
                            float_status *s);
FloatParts128 parts128_muladd(FloatParts128 a, FloatParts128 b, FloatParts128 c, int flags,
                              float_status *s);
FloatParts64 parts64_div(FloatParts64 a, FloatParts64 b, float_status *s);
FloatParts128 parts128_div(FloatParts128 a, FloatParts128 b, float_status *s);
void parts64_sqrt(FloatParts64 *a, float_status *s, const FloatFmt *fmt);
void parts128_sqrt(FloatParts128 *a, float_status *s, const FloatFmt *fmt);
void parts64_modrem(FloatParts64 *a, FloatParts64 b, uint64_t *quotient, float_status *s);
void parts128_modrem(FloatParts128 *a, FloatParts128 b, uint64_t *quotient, float_status *s);

bool parts64_round_to_int_normal(FloatParts64 *a, FloatRoundMode rmode, int scale, int frac_size);
bool parts128_round_to_int_normal(FloatParts128 *a, FloatRoundMode rmode, int scale, int frac_size);
void parts64_round_to_int(FloatParts64 *a, FloatRoundMode rmode, int scale, float_status *s,
                          const FloatFmt *fmt);
void parts128_round_to_int(FloatParts128 *a, FloatRoundMode rmode, int scale, float_status *s,
                           const FloatFmt *fmt);
int64_t parts64_float_to_sint(FloatParts64 *p, FloatRoundMode rmode, int scale, int64_t min,
                              int64_t max, float_status *s);
int64_t parts128_float_to_sint(FloatParts128 *p, FloatRoundMode rmode, int scale, int64_t min,
                               int64_t max, float_status *s);
uint64_t parts64_float_to_uint(FloatParts64 *p, FloatRoundMode rmode, int scale, uint64_t max,
                               float_status *s);
uint64_t parts128_float_to_uint(FloatParts128 *p, FloatRoundMode rmode, int scale, uint64_t max,
                                float_status *s);
int64_t parts64_float_to_sint_modulo(FloatParts64 *p, FloatRoundMode rmode, int bitsm1,
                                     float_status *s);
void parts64_scalbn(FloatParts64 *a, int n, float_status *s);
void parts128_scalbn(FloatParts128 *a, int n, float_status *s);
FloatRelation parts64_compare(const FloatParts64 *a, const FloatParts64 *b, float_status *s,
                              bool is_quiet);
FloatRelation parts128_compare(const FloatParts128 *a, const FloatParts128 *b, float_status *s,
                               bool is_quiet);
FloatParts64 *parts64_minmax(FloatParts64 *a, FloatParts64 *b, float_status *s, int flags);
FloatParts128 *parts128_minmax(FloatParts128 *a, FloatParts128 *b, float_status *s, int flags);
void parts64_log2(FloatParts64 *a, float_status *s, const FloatFmt *fmt);
