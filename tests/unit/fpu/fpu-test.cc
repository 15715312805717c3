// Status presets of the host units and small shared helpers of the tests.
#include "fpu-test.h"

#include <stdio.h>
#include <string.h>

namespace
{

// Returns the bits of a * b + c. In this operand order the 231 form multiplies x by y and adds
// into z, so c is the operand that gets overwritten.
uint32_t host_fma_nan(uint32_t a, uint32_t b, uint32_t c)
{
    __m128 x = _mm_castsi128_ps(_mm_cvtsi32_si128((int)a));
    __m128 y = _mm_castsi128_ps(_mm_cvtsi32_si128((int)b));
    __m128 z = _mm_castsi128_ps(_mm_cvtsi32_si128((int)c));
    asm volatile("vfmadd231ss %[y], %[x], %[z]" : [z] "+x"(z) : [x] "x"(x), [y] "x"(y));
    return (uint32_t)_mm_cvtsi128_si32(_mm_castps_si128(z));
}

// The order in which the host's fused multiply-add picks among NaN
// operands, and what it does for infinity x 0 + NaN, read from the unit.
void probe_host_fma(Float3NaNPropRule *order, FloatInfZeroNaNRule *infzero)
{
    MxcsrGuard guard;
    const uint32_t nan[3] = {0x7fc00001, 0x7fc00002, 0x7fc00003}, one = 0x3f800000;
    uint32_t ops[3] = {nan[0], nan[1], nan[2]};
    // The three quiet NaNs differ by 1 in payload, so subtracting the first turns the result into
    // the index of the chosen operand: 0x7fc00002 gives 1.
    int first = (int)(host_fma_nan(ops[0], ops[1], ops[2]) - nan[0]);
    // With the winner replaced by 1.0, the second run shows the next preference; the indices sum
    // to 3, which gives the last.
    ops[first] = one;
    int second = (int)(host_fma_nan(ops[0], ops[1], ops[2]) - nan[0]);
    int third = 3 - first - second;
    *order = (Float3NaNPropRule)(first | second << R_3NAN_2ND_SHIFT | third << R_3NAN_3RD_SHIFT);
    const uint32_t qc = nan[2];
    // The sticky flags are cleared so that bit 0, read after the operation, tells whether infinity
    // x 0 + NaN itself raised invalid.
    _mm_setcsr(0x1f80);
    uint32_t r = host_fma_nan(0x7f800000, 0, qc);
    bool invalid = _mm_getcsr() & 1;
    int rule = r == qc ? float_infzeronan_dnan_never : float_infzeronan_dnan_always;
    if (!invalid) {
        rule |= float_infzeronan_suppress_invalid;
    }
    *infzero = (FloatInfZeroNaNRule)rule;
}

} // namespace

// The first call probes the host and later calls reuse the result. Callers get a fresh status by
// value and set their own rounding mode in it.
float_status sse_status()
{
    static Float3NaNPropRule order;
    static FloatInfZeroNaNRule infzero;
    static bool probed = false;
    if (!probed) {
        probe_host_fma(&order, &infzero);
        probed = true;
    }
    float_status s;
    s.float_snan_rule = float_snan_bit_is_zero;
    s.float_2nan_prop_rule = float_2nan_prop_ab;
    s.float_3nan_prop_rule = order;
    s.float_infzeronan_rule = infzero;
    s.default_nan_pattern = 0xc0;
    return s;
}

// These rules are constants; unlike sse_status(), nothing is read from the host.
float_status x87_status()
{
    float_status s;
    s.float_snan_rule = float_snan_bit_is_zero;
    s.float_2nan_prop_rule = float_2nan_prop_x87;
    s.float_3nan_prop_rule = float_3nan_prop_abc;
    s.float_infzeronan_rule = float_infzeronan_dnan_never;
    s.default_nan_pattern = 0xc0;
    return s;
}

std::string fpu_hex(uint64_t v)
{
    char buf[32];
    snprintf(buf, sizeof(buf), "0x%llx", (unsigned long long)v);
    return buf;
}
