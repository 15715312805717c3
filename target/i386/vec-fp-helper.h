// The host-SSE path of ADD, SUB, MUL, DIV and SQRT PS/PD/SS/SD: when it
// may run (sse_fast_ready), the exponent bands in which an element can
// raise nothing but inexact, and the software forms every other call takes.
#pragma once

#include "util/osdep.h"
#include "target/i386/cpu.h"
#include "target/i386/hx87.h"

// Calls that computed on the host unit, this thread; for tests and
// benchmarks.
inline thread_local uint64_t sse_fast_count;

// The host computes exactly what the software would: all exceptions masked,
// round to nearest, and inexact already recorded (the only flag the banded
// operands can raise).  FZ, DAZ and the other flags do not matter there.
static inline bool sse_fast_ready(const CPUX86State *env)
{
    return !hx87_off && (env->mxcsr & 0x7F80) == 0x1F80 &&
           (env->sse_status.float_exception_flags & float_flag_inexact);
}

// An element passes when it is a zero of either sign or its biased exponent
// lies in [LO, LO + WIDTH].
template <uint32_t LO, uint32_t WIDTH> static inline bool sse_f32_band(uint32_t x)
{
    return ((x >> 23) & 0xFF) - LO <= WIDTH || (x << 1) == 0;
}

template <uint64_t LO, uint64_t WIDTH> static inline bool sse_f64_band(uint64_t x)
{
    return ((x >> 52) & 0x7FF) - LO <= WIDTH || (x << 1) == 0;
}

static inline bool sse_f32_safe_add(uint32_t x)
{
    return sse_f32_band<0x19, 228>(x);
}
static inline bool sse_f64_safe_add(uint64_t x)
{
    return sse_f64_band<0x36, 1990>(x);
}
static inline bool sse_f32_safe_mul(uint32_t x)
{
    return sse_f32_band<0x41, 124>(x);
}
static inline bool sse_f64_safe_mul(uint64_t x)
{
    return sse_f64_band<0x202, 1019>(x);
}

// A quotient of two elements of the multiply band stays inside the normal
// range; a zero divisor would raise divide-by-zero (or invalid for 0 / 0).
static inline bool sse_f32_safe_divisor(uint32_t x)
{
    return sse_f32_safe_mul(x) && (x << 1) != 0;
}
static inline bool sse_f64_safe_divisor(uint64_t x)
{
    return sse_f64_safe_mul(x) && (x << 1) != 0;
}

// Square roots: zeros of either sign, and positive normals (a denormal
// would raise the denormal flag, a negative invalid).
static inline bool sse_f32_safe_sqrt(uint32_t x)
{
    return (x >> 31 == 0 && sse_f32_band<1, 253>(x)) || (x << 1) == 0;
}
static inline bool sse_f64_safe_sqrt(uint64_t x)
{
    return (x >> 63 == 0 && sse_f64_band<1, 2045>(x)) || (x << 1) == 0;
}

// The software forms: element by element on sse_status.
#define SSE_SLOW_DECLARE(op)                                                                       \
    void sse_slow_##op##ps_xmm(CPUX86State *env, ZMMReg *d, ZMMReg *v, ZMMReg *s);                 \
    void sse_slow_##op##ps_ymm(CPUX86State *env, ZMMReg *d, ZMMReg *v, ZMMReg *s);                 \
    void sse_slow_##op##pd_xmm(CPUX86State *env, ZMMReg *d, ZMMReg *v, ZMMReg *s);                 \
    void sse_slow_##op##pd_ymm(CPUX86State *env, ZMMReg *d, ZMMReg *v, ZMMReg *s);                 \
    void sse_slow_##op##ss(CPUX86State *env, ZMMReg *d, ZMMReg *v, ZMMReg *s);                     \
    void sse_slow_##op##sd(CPUX86State *env, ZMMReg *d, ZMMReg *v, ZMMReg *s);
SSE_SLOW_DECLARE(add)
SSE_SLOW_DECLARE(sub)
SSE_SLOW_DECLARE(mul)
SSE_SLOW_DECLARE(div)
#undef SSE_SLOW_DECLARE
void sse_slow_sqrtps_xmm(CPUX86State *env, ZMMReg *d, ZMMReg *s);
void sse_slow_sqrtps_ymm(CPUX86State *env, ZMMReg *d, ZMMReg *s);
void sse_slow_sqrtpd_xmm(CPUX86State *env, ZMMReg *d, ZMMReg *s);
void sse_slow_sqrtpd_ymm(CPUX86State *env, ZMMReg *d, ZMMReg *s);
void sse_slow_sqrtss(CPUX86State *env, ZMMReg *d, ZMMReg *v, ZMMReg *s);
void sse_slow_sqrtsd(CPUX86State *env, ZMMReg *d, ZMMReg *v, ZMMReg *s);
