// Public interface of the software floating-point library: per-format
// arithmetic, rounding to integral values, comparisons, minimum/maximum,
// scaling, NaN helpers, the x87 extended routines and every conversion.
// Every function is a pure function of raw bit patterns and the caller's
// status record, passed last, into which it only ORs exception flags.
#pragma once

#include "fpu/softfloat-parts.h"
#include "exec/int128.h"

// --- Per-format arithmetic ---------------------------------------------------

#define SOFTFLOAT_ARITH_FORMATS(X)                                                                 \
    X(float16)                                                                                     \
    X(bfloat16)                                                                                    \
    X(float32)                                                                                     \
    X(float64)                                                                                     \
    X(float128)

#define SOFTFLOAT_DECLARE_ARITH(T)                                                                 \
    T T##_add(T a, T b, float_status *s);                                                          \
    T T##_sub(T a, T b, float_status *s);                                                          \
    T T##_mul(T a, T b, float_status *s);                                                          \
    T T##_div(T a, T b, float_status *s);                                                          \
    T T##_muladd(T a, T b, T c, int flags, float_status *s);                                       \
    T T##_sqrt(T a, float_status *s);                                                              \
    T T##_scalbn(T a, int n, float_status *s);                                                     \
    T T##_round_to_int(T a, float_status *s);                                                      \
    FloatRelation T##_compare(T a, T b, float_status *s);                                          \
    FloatRelation T##_compare_quiet(T a, T b, float_status *s);                                    \
    FloatRelation T##_do_compare(T a, T b, float_status *s, bool is_quiet);                        \
    T T##_minmax(T a, T b, float_status *s, int flags);                                            \
    T T##_default_nan(float_status *s);                                                            \
    T T##_silence_nan(T a, float_status *s);                                                       \
    bool T##_is_quiet_nan(T a, float_status *s);                                                   \
    bool T##_is_signaling_nan(T a, float_status *s);
SOFTFLOAT_ARITH_FORMATS(SOFTFLOAT_DECLARE_ARITH)

float16 float16_muladd_scalbn(float16 a, float16 b, float16 c, int scale, int flags,
                              float_status *s);
float32 float32_muladd_scalbn(float32 a, float32 b, float32 c, int scale, int flags,
                              float_status *s);
float64 float64_muladd_scalbn(float64 a, float64 b, float64 c, int scale, int flags,
                              float_status *s);
float32 float32_rem(float32 a, float32 b, float_status *s);
float64 float64_rem(float64 a, float64 b, float_status *s);
float128 float128_rem(float128 a, float128 b, float_status *s);
float32 float32_log2(float32 a, float_status *s);
float64 float64_log2(float64 a, float_status *s);
float32 float32_exp2(float32 a, float_status *s);

float16 float16_squash_input_denormal(float16 a, float_status *s);
bfloat16 bfloat16_squash_input_denormal(bfloat16 a, float_status *s);
float32 float32_squash_input_denormal(float32 a, float_status *s);
float64 float64_squash_input_denormal(float64 a, float_status *s);

// Double values whose results are rounded as single precision.
float64 float64r32_add(float64 a, float64 b, float_status *s);
float64 float64r32_sub(float64 a, float64 b, float_status *s);
float64 float64r32_mul(float64 a, float64 b, float_status *s);
float64 float64r32_div(float64 a, float64 b, float_status *s);
float64 float64r32_muladd(float64 a, float64 b, float64 c, int flags, float_status *s);
float64 float64r32_sqrt(float64 a, float_status *s);

// --- x87 extended precision --------------------------------------------------

bool floatx80_unpack_canonical(FloatParts128 *p, floatx80 f, float_status *s);
floatx80 floatx80_round_pack_canonical(FloatParts128 *p, float_status *s);
floatx80 roundAndPackFloatx80(FloatX80RoundPrec roundingPrecision, bool zSign, int32_t zExp,
                              uint64_t zSig0, uint64_t zSig1, float_status *status);
floatx80 normalizeRoundAndPackFloatx80(FloatX80RoundPrec roundingPrecision, bool zSign,
                                       int32_t zExp, uint64_t zSig0, uint64_t zSig1,
                                       float_status *status);
void normalizeFloatx80Subnormal(uint64_t aSig, int32_t *zExpPtr, uint64_t *zSigPtr);
floatx80 propagateFloatx80NaN(floatx80 a, floatx80 b, float_status *status);
floatx80 floatx80_round(floatx80 a, float_status *status);

floatx80 floatx80_add(floatx80 a, floatx80 b, float_status *s);
floatx80 floatx80_sub(floatx80 a, floatx80 b, float_status *s);
floatx80 floatx80_mul(floatx80 a, floatx80 b, float_status *s);
floatx80 floatx80_div(floatx80 a, floatx80 b, float_status *s);
floatx80 floatx80_sqrt(floatx80 a, float_status *s);
floatx80 floatx80_modrem(floatx80 a, floatx80 b, bool mod, uint64_t *quotient, float_status *s);
floatx80 floatx80_mod(floatx80 a, floatx80 b, float_status *s);
floatx80 floatx80_rem(floatx80 a, floatx80 b, float_status *s);
floatx80 floatx80_scalbn(floatx80 a, int n, float_status *s);
floatx80 floatx80_round_to_int(floatx80 a, float_status *s);
FloatRelation floatx80_compare(floatx80 a, floatx80 b, float_status *s);
FloatRelation floatx80_compare_quiet(floatx80 a, floatx80 b, float_status *s);
FloatRelation floatx80_do_compare(floatx80 a, floatx80 b, float_status *s, bool is_quiet);
floatx80 floatx80_default_nan(float_status *s);
floatx80 floatx80_default_inf(bool sign, float_status *s);
floatx80 floatx80_silence_nan(floatx80 a, float_status *s);
bool floatx80_is_quiet_nan(floatx80 a, float_status *s);
bool floatx80_is_signaling_nan(floatx80 a, float_status *s);

// --- Conversions between floating formats ------------------------------------

float8_e4m3 float4_e2m1_to_float8_e4m3(float4_e2m1 a, float_status *s);
bfloat16 float8_e4m3_to_bfloat16(float8_e4m3 a, float_status *s);
bfloat16 float8_e5m2_to_bfloat16(float8_e5m2 a, float_status *s);
float32 float16_to_float32(float16 a, bool ieee, float_status *s);
float64 float16_to_float64(float16 a, bool ieee, float_status *s);
float16 float32_to_float16(float32 a, bool ieee, float_status *s);
float16 float64_to_float16(float64 a, bool ieee, float_status *s);
float8_e4m3 float32_to_float8_e4m3(float32 a, bool saturate, float_status *s);
float8_e5m2 float32_to_float8_e5m2(float32 a, bool saturate, float_status *s);
float8_e4m3 bfloat16_to_float8_e4m3(bfloat16 a, bool saturate, float_status *s);
float8_e5m2 bfloat16_to_float8_e5m2(bfloat16 a, bool saturate, float_status *s);
float64 float32_to_float64(float32 a, float_status *s);
float32 float64_to_float32(float64 a, float_status *s);
float32 bfloat16_to_float32(bfloat16 a, float_status *s);
float64 bfloat16_to_float64(bfloat16 a, float_status *s);
bfloat16 float32_to_bfloat16(float32 a, float_status *s);
bfloat16 float64_to_bfloat16(float64 a, float_status *s);
float32 float128_to_float32(float128 a, float_status *s);
float64 float128_to_float64(float128 a, float_status *s);
float128 float32_to_float128(float32 a, float_status *s);
float128 float64_to_float128(float64 a, float_status *s);
float32 floatx80_to_float32(floatx80 a, float_status *s);
float64 floatx80_to_float64(floatx80 a, float_status *s);
float128 floatx80_to_float128(floatx80 a, float_status *s);
floatx80 float32_to_floatx80(float32 a, float_status *s);
floatx80 float64_to_floatx80(float64 a, float_status *s);
floatx80 float128_to_floatx80(float128 a, float_status *s);

// Unpacking and packing of the formats with 64-bit parts.
FloatParts64 float4_e2m1_unpack_canonical(float4_e2m1 f, float_status *s);
FloatParts64 float8_e4m3_unpack_canonical(float8_e4m3 f, float_status *s);
FloatParts64 float8_e5m2_unpack_canonical(float8_e5m2 f, float_status *s);
FloatParts64 float16_unpack_canonical(float16 f, float_status *s);
FloatParts64 bfloat16_unpack_canonical(bfloat16 f, float_status *s);
FloatParts64 float32_unpack_canonical(float32 f, float_status *s);
FloatParts64 float64_unpack_canonical(float64 f, float_status *s);
FloatParts128 float128_unpack_canonical(float128 f, float_status *s);
float8_e4m3 float8_e4m3_round_pack_canonical(FloatParts64 *p, float_status *s, bool saturate);
float8_e5m2 float8_e5m2_round_pack_canonical(FloatParts64 *p, float_status *s, bool saturate);
float16 float16_round_pack_canonical(FloatParts64 *p, float_status *s);
bfloat16 bfloat16_round_pack_canonical(FloatParts64 *p, float_status *s);
float32 float32_round_pack_canonical(FloatParts64 *p, float_status *s);
float64 float64_round_pack_canonical(FloatParts64 *p, float_status *s);
float128 float128_round_pack_canonical(FloatParts128 *p, float_status *s);
void parts64_round_to_fmt(FloatParts64 *p, float_status *s, const FloatFmt *fmt);

// --- Conversions between floating formats and integers -----------------------
//
// X(format, target name, C type, minimum, maximum, signed) for every float to
// integer conversion of up to 64 bits; R marks the ones with a round-to-zero
// form and S the ones with a scaled form.

#define SOFTFLOAT_F2I_LIST(X)                                                                      \
    X(float16, int8, int8_t, INT8_MIN, INT8_MAX, 1, S)                                             \
    X(float16, int16, int16_t, INT16_MIN, INT16_MAX, 1, RS)                                        \
    X(float16, int32, int32_t, INT32_MIN, INT32_MAX, 1, RS)                                        \
    X(float16, int64, int64_t, INT64_MIN, INT64_MAX, 1, RS)                                        \
    X(float16, uint8, uint8_t, 0, UINT8_MAX, 0, S)                                                 \
    X(float16, uint16, uint16_t, 0, UINT16_MAX, 0, RS)                                             \
    X(float16, uint32, uint32_t, 0, UINT32_MAX, 0, RS)                                             \
    X(float16, uint64, uint64_t, 0, UINT64_MAX, 0, RS)                                             \
    X(bfloat16, int8, int8_t, INT8_MIN, INT8_MAX, 1, RS)                                           \
    X(bfloat16, int16, int16_t, INT16_MIN, INT16_MAX, 1, RS)                                       \
    X(bfloat16, int32, int32_t, INT32_MIN, INT32_MAX, 1, RS)                                       \
    X(bfloat16, int64, int64_t, INT64_MIN, INT64_MAX, 1, RS)                                       \
    X(bfloat16, uint8, uint8_t, 0, UINT8_MAX, 0, RS)                                               \
    X(bfloat16, uint16, uint16_t, 0, UINT16_MAX, 0, RS)                                            \
    X(bfloat16, uint32, uint32_t, 0, UINT32_MAX, 0, RS)                                            \
    X(bfloat16, uint64, uint64_t, 0, UINT64_MAX, 0, RS)                                            \
    X(float32, int16, int16_t, INT16_MIN, INT16_MAX, 1, RS)                                        \
    X(float32, int32, int32_t, INT32_MIN, INT32_MAX, 1, RS)                                        \
    X(float32, int64, int64_t, INT64_MIN, INT64_MAX, 1, RS)                                        \
    X(float32, uint16, uint16_t, 0, UINT16_MAX, 0, RS)                                             \
    X(float32, uint32, uint32_t, 0, UINT32_MAX, 0, RS)                                             \
    X(float32, uint64, uint64_t, 0, UINT64_MAX, 0, RS)                                             \
    X(float64, int16, int16_t, INT16_MIN, INT16_MAX, 1, RS)                                        \
    X(float64, int32, int32_t, INT32_MIN, INT32_MAX, 1, RS)                                        \
    X(float64, int64, int64_t, INT64_MIN, INT64_MAX, 1, RS)                                        \
    X(float64, uint16, uint16_t, 0, UINT16_MAX, 0, RS)                                             \
    X(float64, uint32, uint32_t, 0, UINT32_MAX, 0, RS)                                             \
    X(float64, uint64, uint64_t, 0, UINT64_MAX, 0, RS)                                             \
    X(float128, int32, int32_t, INT32_MIN, INT32_MAX, 1, R)                                        \
    X(float128, int64, int64_t, INT64_MIN, INT64_MAX, 1, R)                                        \
    X(float128, uint32, uint32_t, 0, UINT32_MAX, 0, R)                                             \
    X(float128, uint64, uint64_t, 0, UINT64_MAX, 0, R)                                             \
    X(floatx80, int32, int32_t, INT32_MIN, INT32_MAX, 1, R)                                        \
    X(floatx80, int64, int64_t, INT64_MIN, INT64_MAX, 1, R)

// Expand the arguments only for the rows whose forms column names them.
#define SOFTFLOAT_IF_S_S(...) __VA_ARGS__
#define SOFTFLOAT_IF_S_R(...)
#define SOFTFLOAT_IF_S_RS(...) __VA_ARGS__
#define SOFTFLOAT_IF_R_S(...)
#define SOFTFLOAT_IF_R_R(...) __VA_ARGS__
#define SOFTFLOAT_IF_R_RS(...) __VA_ARGS__
#define SOFTFLOAT_IF_0(...)
#define SOFTFLOAT_IF_1(...) __VA_ARGS__

#define SOFTFLOAT_DECLARE_F2I(F, N, T, MIN, MAX, SIGNED, FORMS)                                    \
    T F##_to_##N(F a, float_status *s);                                                            \
    SOFTFLOAT_IF_S_##FORMS(                                                                        \
        T F##_to_##N##_scalbn(F a, FloatRoundMode rmode, int scale, float_status *s);)             \
        SOFTFLOAT_IF_R_##FORMS(T F##_to_##N##_round_to_zero(F a, float_status *s);)
SOFTFLOAT_F2I_LIST(SOFTFLOAT_DECLARE_F2I)

Int128 float128_to_int128(float128 a, float_status *s);
Int128 float128_to_int128_round_to_zero(float128 a, float_status *s);
Int128 float128_to_uint128(float128 a, float_status *s);
Int128 float128_to_uint128_round_to_zero(float128 a, float_status *s);
int32_t float64_to_int32_modulo(float64 a, FloatRoundMode rmode, float_status *s);
int64_t float64_to_int64_modulo(float64 a, FloatRoundMode rmode, float_status *s);

// X(source name, C type, signed, target format, scaled form)
#define SOFTFLOAT_I2F_LIST(X)                                                                      \
    X(int8, int8_t, 1, float16, 0)                                                                 \
    X(int16, int16_t, 1, float16, 1)                                                               \
    X(int32, int32_t, 1, float16, 1)                                                               \
    X(int64, int64_t, 1, float16, 1)                                                               \
    X(uint8, uint8_t, 0, float16, 0)                                                               \
    X(uint16, uint16_t, 0, float16, 1)                                                             \
    X(uint32, uint32_t, 0, float16, 1)                                                             \
    X(uint64, uint64_t, 0, float16, 1)                                                             \
    X(int8, int8_t, 1, bfloat16, 1)                                                                \
    X(int16, int16_t, 1, bfloat16, 1)                                                              \
    X(int32, int32_t, 1, bfloat16, 1)                                                              \
    X(int64, int64_t, 1, bfloat16, 1)                                                              \
    X(uint8, uint8_t, 0, bfloat16, 1)                                                              \
    X(uint16, uint16_t, 0, bfloat16, 1)                                                            \
    X(uint32, uint32_t, 0, bfloat16, 1)                                                            \
    X(uint64, uint64_t, 0, bfloat16, 1)                                                            \
    X(int16, int16_t, 1, float32, 1)                                                               \
    X(int32, int32_t, 1, float32, 1)                                                               \
    X(int64, int64_t, 1, float32, 1)                                                               \
    X(uint16, uint16_t, 0, float32, 1)                                                             \
    X(uint32, uint32_t, 0, float32, 1)                                                             \
    X(uint64, uint64_t, 0, float32, 1)                                                             \
    X(int16, int16_t, 1, float64, 1)                                                               \
    X(int32, int32_t, 1, float64, 1)                                                               \
    X(int64, int64_t, 1, float64, 1)                                                               \
    X(uint16, uint16_t, 0, float64, 1)                                                             \
    X(uint32, uint32_t, 0, float64, 1)                                                             \
    X(uint64, uint64_t, 0, float64, 1)

#define SOFTFLOAT_DECLARE_I2F(N, T, SIGNED, F, SCALED)                                             \
    F N##_to_##F(T a, float_status *s);                                                            \
    SOFTFLOAT_IF_##SCALED(F N##_to_##F##_scalbn(T a, int scale, float_status *s);)
SOFTFLOAT_I2F_LIST(SOFTFLOAT_DECLARE_I2F)

float128 int32_to_float128(int32_t a, float_status *s);
float128 int64_to_float128(int64_t a, float_status *s);
float128 uint64_to_float128(uint64_t a, float_status *s);
float128 int128_to_float128(Int128 a, float_status *s);
float128 uint128_to_float128(Int128 a, float_status *s);
floatx80 int32_to_floatx80(int32_t a, float_status *s);
floatx80 int64_to_floatx80(int64_t a, float_status *s);
