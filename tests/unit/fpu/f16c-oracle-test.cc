// binary16 against the host F16C unit: conversions both ways under each
// MXCSR rounding mode, and half add, sub, mul, div and sqrt against the
// binary32 operation followed by vcvtps2ph (double rounding cannot change
// these results, as 24 >= 2 * 11 + 2).
#include "fpu-test.h"

#include <functional>
#include <vector>

namespace
{

// What the host unit produced: v is the encoding, zero-extended so that one type serves half and
// single results, and flags is already in the library's bit values, not in MXCSR layout.
struct HostOut {
    uint64_t v;
    int flags;
};

// The mode number is shifted straight into the MXCSR rounding field at bit 13, so this works only
// for modes whose library value equals the hardware encoding 0 to 3. Mode 3 gives 0x1f80 | 0x6000
// = 0x7f80: round to zero, exceptions masked, sticky flags clear.
unsigned csr_for(int mode)
{
    return 0x1f80u | ((unsigned)mode << 13);
}

HostOut h_f32_to_f16(uint32_t a, int mode)
{
    unsigned csr = csr_for(mode), dflt = 0x1f80, out;
    __m128 x = _mm_castsi128_ps(_mm_cvtsi32_si128((int)a));
    __m128i r;
    // Loading MXCSR, converting and storing it back sit in one asm statement, so no other
    // floating-point instruction can run in the tested mode or add to the sticky flags. The
    // immediate 4 makes vcvtps2ph round as MXCSR says instead of by its own mode field. Four lanes
    // are converted; the upper three are zero and raise nothing.
    asm volatile("ldmxcsr %[c]\n\tvcvtps2ph $4, %[x], %[r]\n\tstmxcsr %[o]\n\tldmxcsr %[d]"
                 : [r] "=x"(r), [o] "=m"(out)
                 : [x] "x"(x), [c] "m"(csr), [d] "m"(dflt));
    return {(uint16_t)_mm_cvtsi128_si32(r), host_flags_to_soft(out & 0x3f)};
}

// Widening is exact, so no mode is passed and the default MXCSR serves. A signalling NaN comes out
// quiet with invalid raised, which h_half_op() has to carry along.
HostOut h_f16_to_f32(uint16_t a)
{
    unsigned dflt = 0x1f80, out;
    __m128i x = _mm_cvtsi32_si128(a);
    __m128 r;
    asm volatile("ldmxcsr %[d]\n\tvcvtph2ps %[x], %[r]\n\tstmxcsr %[o]\n\tldmxcsr %[d]"
                 : [r] "=x"(r), [o] "=m"(out)
                 : [x] "x"(x), [d] "m"(dflt));
    return {(uint32_t)_mm_cvtsi128_si32(_mm_castps_si128(r)), host_flags_to_soft(out & 0x3f)};
}

// The binary32 operation in the given mode, then the narrowing: flags of
// both steps together.
HostOut h_half_op(int op, uint16_t a, uint16_t b, int mode)
{
    HostOut wa = h_f16_to_f32(a), wb = h_f16_to_f32(b);
    unsigned csr = csr_for(mode), dflt = 0x1f80, out;
    __m128 x = _mm_castsi128_ps(_mm_cvtsi32_si128((int)wa.v));
    __m128 y = _mm_castsi128_ps(_mm_cvtsi32_si128((int)wb.v));
    switch (op) {
    case 0:
        asm volatile("ldmxcsr %[c]\n\taddss %[y], %[x]\n\tstmxcsr %[o]\n\tldmxcsr %[d]"
                     : [x] "+x"(x), [o] "=m"(out)
                     : [y] "x"(y), [c] "m"(csr), [d] "m"(dflt));
        break;
    case 1:
        asm volatile("ldmxcsr %[c]\n\tsubss %[y], %[x]\n\tstmxcsr %[o]\n\tldmxcsr %[d]"
                     : [x] "+x"(x), [o] "=m"(out)
                     : [y] "x"(y), [c] "m"(csr), [d] "m"(dflt));
        break;
    case 2:
        asm volatile("ldmxcsr %[c]\n\tmulss %[y], %[x]\n\tstmxcsr %[o]\n\tldmxcsr %[d]"
                     : [x] "+x"(x), [o] "=m"(out)
                     : [y] "x"(y), [c] "m"(csr), [d] "m"(dflt));
        break;
    case 3:
        asm volatile("ldmxcsr %[c]\n\tdivss %[y], %[x]\n\tstmxcsr %[o]\n\tldmxcsr %[d]"
                     : [x] "+x"(x), [o] "=m"(out)
                     : [y] "x"(y), [c] "m"(csr), [d] "m"(dflt));
        break;
    // Op 4, the square root, reads x alone; y was still widened, but its flags are dropped below.
    default:
        asm volatile("ldmxcsr %[c]\n\tsqrtss %[x], %[x]\n\tstmxcsr %[o]\n\tldmxcsr %[d]"
                     : [x] "+x"(x), [o] "=m"(out)
                     : [c] "m"(csr), [d] "m"(dflt));
        break;
    }
    // Half overflow first shows up in this step: 65504 + 65504 = 131008 is an exact single, and
    // narrowing it to nearest gives 0x7c00 with overflow and inexact.
    HostOut n = h_f32_to_f16((uint32_t)_mm_cvtsi128_si32(_mm_castps_si128(x)), mode);
    int b_flags = op == 4 ? 0 : wb.flags; // the square root has no second operand
    // The operand flags are merged because the widening has already quieted a signalling NaN, so
    // the single operation alone would no longer report invalid.
    return {n.v, wa.flags | b_flags | host_flags_to_soft(out & 0x3f) | n.flags};
}

// Denormal halves are normal singles, so the host path never reports
// them; the denormal-used flag is compared by the other oracles.
constexpr int half_op_mask = host_flag_mask & ~float_flag_input_denormal_used;

TEST(F16cOracle, SingleToHalfInEveryMode)
{
    MxcsrGuard guard;
    const uint64_t count = fpu_case_count(100000);
    const uint64_t seed = fpu_seed(4000);
    int failures = 0;
    for (int mi = 0; mi < 4; mi++) {
        EdgeGen g(8, 23, seed + mi);
        // The failure count is shared by the modes: five mismatches in one of them end the rest as
        // well.
        for (uint64_t i = 0; i < count && failures < 5; i++) {
            uint32_t a = (uint32_t)g.next();
            // An evenly spread 8-bit exponent would mostly overflow or vanish as a half. Odd cases
            // therefore keep sign and fraction but get an exponent field from 101 to 144, which
            // covers results that round to zero, subnormals, normals and overflow.
            if (i & 1) {
                // Concentrate on the half range: exponents 2^-26 .. 2^17.
                a = (a & 0x807fffff) | (uint32_t)(127 - 26 + (g.raw() % 44)) << 23;
            }
            HostOut h = h_f32_to_f16(a, ieee_modes[mi]);
            float_status s = sse_status();
            s.float_rounding_mode = ieee_modes[mi];
            float16 r = float32_to_float16(a, true, &s);
            // The denormal-used flag stays in this comparison, since vcvtps2ph does report a
            // denormal single.
            int got = s.float_exception_flags & host_flag_mask;
            if (r == h.v && got == h.flags) {
                continue;
            }
            failures++;
            ADD_FAILURE() << "seed " << fpu_hex(seed + mi) << " case " << i << " mode "
                          << mode_name(ieee_modes[mi]) << " a " << fpu_hex(a) << "\n  host "
                          << fpu_hex(h.v) << " flags " << fpu_hex(h.flags) << "\n  soft "
                          << fpu_hex(r) << " flags " << fpu_hex(got);
        }
    }
}

// vcvtph2ps does not report a denormal half as DE; the library records the
// consumed denormal as every widening conversion does, so DE is left out.
TEST(F16cOracle, HalfToSingleExhaustive)
{
    MxcsrGuard guard;
    for (uint32_t a = 0; a < 0x10000; a++) {
        HostOut h = h_f16_to_f32((uint16_t)a);
        float_status s = sse_status();
        float32 r = float16_to_float32((float16)a, true, &s);
        int got = s.float_exception_flags & half_op_mask;
        // Comparing the hexadecimal strings makes a mismatch print readable bit patterns; the
        // first one ends the test.
        ASSERT_EQ(fpu_hex(r), fpu_hex(h.v)) << fpu_hex(a);
        ASSERT_EQ(fpu_hex(got), fpu_hex(h.flags)) << fpu_hex(a);
    }
}

TEST(F16cOracle, HalfArithmeticThroughSingle)
{
    MxcsrGuard guard;
    const uint64_t count = fpu_case_count(40000);
    const uint64_t seed = fpu_seed(4100);
    static const char *const names[] = {"float16_add", "float16_sub", "float16_mul", "float16_div",
                                        "float16_sqrt"};
    int failures = 0;
    for (int op = 0; op < 5; op++) {
        for (int mi = 0; mi < 4; mi++) {
            // The offset op * 4 + mi runs from 0 to 19, giving a separate operand stream to each
            // pair of operation and mode.
            EdgeGen g(5, 10, seed + op * 4 + mi);
            for (uint64_t i = 0; i < count && failures < 5; i++) {
                // The cast matters for b: related() may step outside 16 bits, as when a is 0 and 2
                // is subtracted, which leaves 0xfffe here.
                uint16_t a = (uint16_t)g.next(), b = (uint16_t)g.related(a);
                HostOut h = h_half_op(op, a, b, ieee_modes[mi]);
                float_status s = sse_status();
                s.float_rounding_mode = ieee_modes[mi];
                float16 r = op == 0   ? float16_add(a, b, &s)
                            : op == 1 ? float16_sub(a, b, &s)
                            : op == 2 ? float16_mul(a, b, &s)
                            : op == 3 ? float16_div(a, b, &s)
                                      : float16_sqrt(a, &s);
                int got = s.float_exception_flags & half_op_mask;
                int want = h.flags & half_op_mask;
                if (r == h.v && got == want) {
                    continue;
                }
                failures++;
                ADD_FAILURE() << names[op] << " seed " << fpu_hex(seed + op * 4 + mi) << " case "
                              << i << " mode " << mode_name(ieee_modes[mi]) << " a " << fpu_hex(a)
                              << " b " << fpu_hex(b) << "\n  host " << fpu_hex(h.v) << " flags "
                              << fpu_hex(want) << "\n  soft " << fpu_hex(r) << " flags "
                              << fpu_hex(got);
            }
        }
    }
}

} // namespace
