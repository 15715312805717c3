// Pieces shared by the files of the floating-point library only: raw field
// extraction and packing of the formats with 64-bit parts, and the software
// forms of the single and double operations behind the host fast path.
#pragma once

#include "fpu/softfloat.h"
#include "fpu/parts-impl.h"

// Inlined so that each format's constant descriptor folds into the field
// extraction and the rounding.
static inline FPU_INLINE FloatParts64 unpack_raw64(uint64_t raw, const FloatFmt *fmt)
{
    FloatParts64 p;
    int fs = fmt->frac_size, es = fmt->exp_size;
    p.sign = (raw >> (fs + es)) & 1;
    p.exp = (int)((raw >> fs) & ((UINT64_C(1) << es) - 1));
    p.frac = raw & ((UINT64_C(1) << fs) - 1);
    return p;
}

static inline FPU_INLINE uint64_t pack_raw64(const FloatParts64 *p, const FloatFmt *fmt)
{
    int fs = fmt->frac_size, es = fmt->exp_size;
    uint64_t r = (uint64_t)p->sign << (fs + es);
    r |= ((uint64_t)p->exp & ((UINT64_C(1) << es) - 1)) << fs;
    r |= p->frac & ((UINT64_C(1) << fs) - 1);
    return r;
}

static inline FPU_INLINE FloatParts64 unpack64(uint64_t raw, float_status *s, const FloatFmt *fmt)
{
    FloatParts64 p = unpack_raw64(raw, fmt);
    parts_canonicalize(&p, s, fmt);
    return p;
}

static inline FPU_INLINE uint64_t pack64(FloatParts64 p, float_status *s, const FloatFmt *fmt,
                                         bool saturate)
{
    parts_uncanon(&p, s, fmt, saturate);
    return pack_raw64(&p, fmt);
}

#define SOFTFLOAT_DECLARE_SOFT(T, PUB)                                                             \
    T PUB##_add(T a, T b, float_status *s);                                                        \
    T PUB##_sub(T a, T b, float_status *s);                                                        \
    T PUB##_mul(T a, T b, float_status *s);                                                        \
    T PUB##_div(T a, T b, float_status *s);                                                        \
    T PUB##_sqrt(T a, float_status *s);                                                            \
    FloatRelation PUB##_do_compare(T a, T b, float_status *s, bool is_quiet);
SOFTFLOAT_DECLARE_SOFT(float32, soft_f32)
SOFTFLOAT_DECLARE_SOFT(float64, soft_f64)

float64 soft_float32_to_float64(float32 a, float_status *s);

// Host conversions of the integer-to-float fast path, valid only when
// hard_int_to_float_ok says so.
bool hard_int_to_float_ok(int scale, const float_status *s);
float32 hard_int64_to_float32(int64_t a);
float64 hard_int64_to_float64(int64_t a);
float32 hard_uint64_to_float32(uint64_t a);
float64 hard_uint64_to_float64(uint64_t a);
