// Single and double precision against the host SSE and FMA3 units under
// each MXCSR rounding mode, results and flags compared (the denormal-used
// flag against DE).  Every case runs twice: with the inexact flag clear (the
// software path) and already set (the host fast path where it applies).
#include "fpu-test.h"

#include <string.h>

#include <functional>
#include <vector>

namespace
{

// Checks library float operations bit for bit against the same operation done by a host SSE or FMA
// instruction. Macros and small wrappers around inline assembly run one instruction and return its
// raw result with the exception flags it raised; adapters then give them one common signature. A
// static table pairs each wrapper with the matching library call, and its row index is the test
// parameter. The parameterised test draws operands from a seeded generator, asks the host once,
// runs the library twice with differently preset flags, and compares value and flags under the
// rule the row names.
struct HostOut {
    uint64_t v;
    int flags;
};

// Builds the control word a wrapper loads just before its instruction. The mode number goes
// straight into the rounding field, so it must be numbered as the hardware does: 0 nearest, 1
// down, 2 up, 3 toward zero.
static inline unsigned csr_for(int mode)
{
    // 0x1f80 masks the six exceptions and leaves the sticky flag bits clear, so an invalid or
    // overflowing operand sets a flag rather than trapping. Mode 3 gives 0x1f80 | 0x6000 = 0x7f80.
    return 0x1f80u | ((unsigned)mode << 13);
}

// Runs INSN with operands in xmm registers under the given rounding mode,
// with MXCSR flags cleared first and the default restored afterwards.
#define HOST2(NAME, INSN, VT, CAST_IN, CAST_OUT)                                                   \
    HostOut NAME(uint64_t a, uint64_t b, int mode)                                                 \
    {                                                                                              \
        unsigned csr = csr_for(mode), dflt = 0x1f80, out;                                          \
        VT x = CAST_IN(a), y = CAST_IN(b);                                                         \
        asm volatile("ldmxcsr %[c]\n\t" INSN " %[y], %[x]\n\tstmxcsr %[o]\n\tldmxcsr %[d]"         \
                     : [x] "+x"(x), [o] "=m"(out)                                                  \
                     : [y] "x"(y), [c] "m"(csr), [d] "m"(dflt));                                   \
        return {CAST_OUT(x), host_flags_to_soft(out & 0x3f)};                                      \
    }
// The 231 forms accumulate into their destination: with AT&T operand order, z becomes x * y + z.
// The third argument is therefore the addend, and the result is read back from z, not x as in
// HOST2.
#define HOST3(NAME, INSN, VT, CAST_IN, CAST_OUT)                                                   \
    HostOut NAME(uint64_t a, uint64_t b, uint64_t c, int mode)                                     \
    {                                                                                              \
        unsigned csr = csr_for(mode), dflt = 0x1f80, out;                                          \
        VT x = CAST_IN(a), y = CAST_IN(b), z = CAST_IN(c);                                         \
        asm volatile("ldmxcsr %[c]\n\t" INSN " %[y], %[x], %[z]\n\tstmxcsr %[o]\n\tldmxcsr %[d]"   \
                     : [z] "+x"(z), [o] "=m"(out)                                                  \
                     : [x] "x"(x), [y] "x"(y), [c] "m"(csr), [d] "m"(dflt));                       \
        return {CAST_OUT(z), host_flags_to_soft(out & 0x3f)};                                      \
    }

// Moves the bits through an integer register move, so a signalling NaN arrives unchanged and no
// flag is raised on the way in. The upper half of the argument is dropped.
static inline __m128 in32(uint64_t a)
{
    return _mm_castsi128_ps(_mm_cvtsi32_si128((int)a));
}
// The cast to uint32_t stops sign extension. A result of -0.0 must come back as
// 0x0000000080000000, because the test compares whole 64-bit values.
static inline uint64_t out32(__m128 r)
{
    return (uint32_t)_mm_cvtsi128_si32(_mm_castps_si128(r));
}
// The 64-bit counterpart of in32, again a plain bit move that leaves NaN payloads alone.
static inline __m128d in64(uint64_t a)
{
    return _mm_castsi128_pd(_mm_cvtsi64_si128((long long)a));
}
static inline uint64_t out64(__m128d r)
{
    return (uint64_t)_mm_cvtsi128_si64(_mm_castpd_si128(r));
}

// In AT&T order the first register is the source, so each of these computes x = x op y, that is a
// - b and a / b. The square root and rounding forms read their input from y alone. Immediate 4
// makes roundss and roundsd take the mode from MXCSR and still report inexact. These two need
// SSE4.1 and the vfm forms need FMA3 on the machine that runs the tests.
HOST2(h_add32, "addss", __m128, in32, out32)
HOST2(h_sub32, "subss", __m128, in32, out32)
HOST2(h_mul32, "mulss", __m128, in32, out32)
HOST2(h_div32, "divss", __m128, in32, out32)
HOST2(h_sqrt32_2, "sqrtss", __m128, in32, out32)
HOST2(h_add64, "addsd", __m128d, in64, out64)
HOST2(h_sub64, "subsd", __m128d, in64, out64)
HOST2(h_mul64, "mulsd", __m128d, in64, out64)
HOST2(h_div64, "divsd", __m128d, in64, out64)
HOST2(h_sqrt64_2, "sqrtsd", __m128d, in64, out64)
HOST2(h_round32_2, "roundss $4,", __m128, in32, out32)
HOST2(h_round64_2, "roundsd $4,", __m128d, in64, out64)
HOST3(h_fmadd32, "vfmadd231ss", __m128, in32, out32)
HOST3(h_fmsub32, "vfmsub231ss", __m128, in32, out32)
HOST3(h_fnmadd32, "vfnmadd231ss", __m128, in32, out32)
HOST3(h_fnmsub32, "vfnmsub231ss", __m128, in32, out32)
HOST3(h_fmadd64, "vfmadd231sd", __m128d, in64, out64)
HOST3(h_fmsub64, "vfmsub231sd", __m128d, in64, out64)
HOST3(h_fnmadd64, "vfnmadd231sd", __m128d, in64, out64)
HOST3(h_fnmsub64, "vfnmsub231sd", __m128d, in64, out64)

HostOut h_cvt32to64(uint64_t a, int mode)
{
    unsigned csr = csr_for(mode), dflt = 0x1f80, out;
    __m128 x = in32(a);
    // The conversion writes just the low lane and keeps the rest of the register, which makes r an
    // input as well as an output. It needs a defined value beforehand.
    __m128d r = _mm_setzero_pd();
    asm volatile("ldmxcsr %[c]\n\tcvtss2sd %[x], %[r]\n\tstmxcsr %[o]\n\tldmxcsr %[d]"
                 : [r] "+x"(r), [o] "=m"(out)
                 : [x] "x"(x), [c] "m"(csr), [d] "m"(dflt));
    // The low six MXCSR bits are the sticky exception flags. They were loaded as zero, so what is
    // set here was raised by this one instruction.
    return {out64(r), host_flags_to_soft(out & 0x3f)};
}
// Narrowing depends on the mode, unlike widening. 1e300 becomes 0x7f800000 (infinity) under round
// to nearest but 0x7f7fffff (the largest finite value) toward zero.
HostOut h_cvt64to32(uint64_t a, int mode)
{
    unsigned csr = csr_for(mode), dflt = 0x1f80, out;
    __m128d x = in64(a);
    __m128 r = _mm_setzero_ps();
    asm volatile("ldmxcsr %[c]\n\tcvtsd2ss %[x], %[r]\n\tstmxcsr %[o]\n\tldmxcsr %[d]"
                 : [r] "+x"(r), [o] "=m"(out)
                 : [x] "x"(x), [c] "m"(csr), [d] "m"(dflt));
    return {out32(r), host_flags_to_soft(out & 0x3f)};
}

// Float to integer: INSN writes a general register.
#define HOST_F2I(NAME, INSN, VT, CAST_IN, RT)                                                      \
    HostOut NAME(uint64_t a, int mode)                                                             \
    {                                                                                              \
        unsigned csr = csr_for(mode), dflt = 0x1f80, out;                                          \
        VT x = CAST_IN(a);                                                                         \
        RT r;                                                                                      \
        asm volatile("ldmxcsr %[c]\n\t" INSN " %[x], %[r]\n\tstmxcsr %[o]\n\tldmxcsr %[d]"         \
                     : [r] "=r"(r), [o] "=m"(out)                                                  \
                     : [x] "x"(x), [c] "m"(csr), [d] "m"(dflt));                                   \
        return {(uint64_t)r, host_flags_to_soft(out & 0x3f)};                                      \
    }
// The type of r selects the operand size, since the mnemonics carry no suffix: a 32-bit register
// gives the 32-bit conversion, a 64-bit register the 64-bit one. Being unsigned, the 32-bit
// results are zero-extended into HostOut. The cvtt forms truncate whatever the loaded mode is.
HOST_F2I(h_f32_i32, "cvtss2si", __m128, in32, uint32_t)
HOST_F2I(h_f32_i64, "cvtss2si", __m128, in32, uint64_t)
HOST_F2I(h_f32_i32t, "cvttss2si", __m128, in32, uint32_t)
HOST_F2I(h_f32_i64t, "cvttss2si", __m128, in32, uint64_t)
HOST_F2I(h_f64_i32, "cvtsd2si", __m128d, in64, uint32_t)
HOST_F2I(h_f64_i64, "cvtsd2si", __m128d, in64, uint64_t)
HOST_F2I(h_f64_i32t, "cvttsd2si", __m128d, in64, uint32_t)
HOST_F2I(h_f64_i64t, "cvttsd2si", __m128d, in64, uint64_t)

#define HOST_I2F(NAME, INSN, VT, ZERO, CAST_OUT, IT)                                               \
    HostOut NAME(uint64_t a, int mode)                                                             \
    {                                                                                              \
        unsigned csr = csr_for(mode), dflt = 0x1f80, out;                                          \
        VT r = ZERO();                                                                             \
        IT v = (IT)a;                                                                              \
        asm volatile("ldmxcsr %[c]\n\t" INSN " %[v], %[r]\n\tstmxcsr %[o]\n\tldmxcsr %[d]"         \
                     : [r] "+x"(r), [o] "=m"(out)                                                  \
                     : [v] "r"(v), [c] "m"(csr), [d] "m"(dflt));                                   \
        return {CAST_OUT(r), host_flags_to_soft(out & 0x3f)};                                      \
    }
HOST_I2F(h_i32_f32, "cvtsi2ssl", __m128, _mm_setzero_ps, out32, int32_t)
HOST_I2F(h_i64_f32, "cvtsi2ssq", __m128, _mm_setzero_ps, out32, int64_t)
HOST_I2F(h_i32_f64, "cvtsi2sdl", __m128d, _mm_setzero_pd, out64, int32_t)
HOST_I2F(h_i64_f64, "cvtsi2sdq", __m128d, _mm_setzero_pd, out64, int64_t)

// comiss/ucomiss: ZF, PF, CF give the relation.
#define HOST_CMP(NAME, INSN, VT, CAST_IN)                                                          \
    HostOut NAME(uint64_t a, uint64_t b, int mode)                                                 \
    {                                                                                              \
        unsigned csr = csr_for(mode), dflt = 0x1f80, out;                                          \
        VT x = CAST_IN(a), y = CAST_IN(b);                                                         \
        uint8_t zf, pf, cf;                                                                        \
        asm volatile("ldmxcsr %[c]\n\t" INSN " %[y], %[x]\n\tsetz %[zf]\n\tsetp %[pf]\n\t"         \
                     "setc %[cf]\n\tstmxcsr %[o]\n\tldmxcsr %[d]"                                  \
                     : [zf] "=r"(zf), [pf] "=r"(pf), [cf] "=r"(cf), [o] "=m"(out)                  \
                     : [x] "x"(x), [y] "x"(y), [c] "m"(csr), [d] "m"(dflt)                         \
                     : "cc");                                                                      \
        int rel = pf   ? float_relation_unordered                                                  \
                  : zf ? float_relation_equal                                                      \
                  : cf ? float_relation_less                                                       \
                       : float_relation_greater;                                                   \
        return {(uint64_t)(int64_t)rel, host_flags_to_soft(out & 0x3f)};                           \
    }
HOST_CMP(h_comi32, "comiss", __m128, in32)
HOST_CMP(h_ucomi32, "ucomiss", __m128, in32)
HOST_CMP(h_comi64, "comisd", __m128d, in64)
HOST_CMP(h_ucomi64, "ucomisd", __m128d, in64)

HostOut h_sqrt32(uint64_t a, uint64_t, int m)
{
    // sqrtss takes its operand from the second register, so a is passed in both places. The
    // unnamed second parameter exists to fit the shape h2 expects.
    return h_sqrt32_2(a, a, m);
}
HostOut h_sqrt64(uint64_t a, uint64_t, int m)
{
    return h_sqrt64_2(a, a, m);
}
HostOut h_round32(uint64_t a, uint64_t, int m)
{
    // The same doubling as for the square root: roundss reads the second register, so passing the
    // generated b here would round the wrong operand.
    return h_round32_2(a, a, m);
}
HostOut h_round64(uint64_t a, uint64_t, int m)
{
    return h_round64_2(a, a, m);
}

using HostFn = std::function<HostOut(uint64_t, uint64_t, uint64_t, int)>;
using SoftFn = std::function<uint64_t(uint64_t, uint64_t, uint64_t, float_status *)>;

// x86 converts an invalid float to the "integer indefinite" (the minimum);
// the library saturates by sign.  Results are compared where valid, flags
// always.
enum class Cmp { bits, relation, int32, int64 };

// One row of the table. Host and library functions share the operand order a, b, c, and both must
// return results widened to 64 bits in the same way, or equal answers would compare as different.
struct OracleCase {
    // More than a label. A name starting with "int" switches the test to integer operands, and the
    // name also becomes the test's name, so rows must still differ once punctuation is turned into
    // underscores.
    const char *name;
    // Follows the source operand rather than the result: float32_to_float64 is 32 and
    // int64_to_float32 is 64.
    int width; // 32 or 64: operand generator
    // The test looks at this solely to see whether it is 3; b and the third operand are drawn for
    // unary rows too and then ignored.
    int arity;
    Cmp cmp;
    HostFn host;
    SoftFn soft;
};

// Adapts a one-operand wrapper to the common signature by dropping b and c. The function is
// captured by value, so the returned object stays valid inside the static table.
template <class F> HostFn h1(F f)
{
    return [f](uint64_t a, uint64_t, uint64_t, int m) { return f(a, m); };
}
template <class F> HostFn h2(F f)
{
    return [f](uint64_t a, uint64_t b, uint64_t, int m) { return f(a, b, m); };
}
template <class F> HostFn h3(F f)
{
    return [f](uint64_t a, uint64_t b, uint64_t c, int m) { return f(a, b, c, m); };
}

// Built on the first call and shared by the test and its instantiation. A row's index feeds the
// seed, so inserting a row in the middle shifts the seed input of the rows after it.
const std::vector<OracleCase> &oracle_cases()
{
    static const std::vector<OracleCase> cases = {
        {"float32_add", 32, 2, Cmp::bits, h2(h_add32),
         [](uint64_t a, uint64_t b, uint64_t, float_status *s) { return float32_add(a, b, s); }},
        {"float32_sub", 32, 2, Cmp::bits, h2(h_sub32),
         [](uint64_t a, uint64_t b, uint64_t, float_status *s) { return float32_sub(a, b, s); }},
        {"float32_mul", 32, 2, Cmp::bits, h2(h_mul32),
         [](uint64_t a, uint64_t b, uint64_t, float_status *s) { return float32_mul(a, b, s); }},
        {"float32_div", 32, 2, Cmp::bits, h2(h_div32),
         [](uint64_t a, uint64_t b, uint64_t, float_status *s) { return float32_div(a, b, s); }},
        {"float32_sqrt", 32, 1, Cmp::bits, h2(h_sqrt32),
         [](uint64_t a, uint64_t, uint64_t, float_status *s) { return float32_sqrt(a, s); }},
        {"float32_round_to_int", 32, 1, Cmp::bits, h2(h_round32),
         [](uint64_t a, uint64_t, uint64_t, float_status *s) {
             return float32_round_to_int(a, s);
         }},
        {"float32_muladd", 32, 3, Cmp::bits, h3(h_fmadd32),
         [](uint64_t a, uint64_t b, uint64_t c, float_status *s) {
             // The plain form is a * b + c rounded once, which is what vfmadd231 gives. A separate
             // multiply and add would round twice and differ in the last bit.
             return float32_muladd(a, b, c, 0, s);
         }},
        {"float32_muladd negate_c", 32, 3, Cmp::bits, h3(h_fmsub32),
         [](uint64_t a, uint64_t b, uint64_t c, float_status *s) {
             // Negating c gives a * b - c, the vfmsub form.
             return float32_muladd(a, b, c, float_muladd_negate_c, s);
         }},
        {"float32_muladd negate_product", 32, 3, Cmp::bits, h3(h_fnmadd32),
         [](uint64_t a, uint64_t b, uint64_t c, float_status *s) {
             // Negating the product gives -(a * b) + c, the vfnmadd form.
             return float32_muladd(a, b, c, float_muladd_negate_product, s);
         }},
        {"float32_muladd negate both", 32, 3, Cmp::bits, h3(h_fnmsub32),
         [](uint64_t a, uint64_t b, uint64_t c, float_status *s) {
             // The signs change before the sum is rounded, so this is not the negated result of
             // the plain form. With a = b = 1 and c = -1 under round to nearest, -(1) - (-1) is
             // +0, whereas negating 1 + (-1) would give -0.
             return float32_muladd(a, b, c, float_muladd_negate_product | float_muladd_negate_c, s);
         }},
        {"float32_compare", 32, 2, Cmp::relation, h2(h_comi32),
         [](uint64_t a, uint64_t b, uint64_t, float_status *s) {
             // The relation is widened through int64_t, as in HOST_CMP, so a negative code extends
             // identically on both sides. The host macro tests PF before ZF because an unordered
             // compare sets ZF, PF and CF together and would otherwise read as equal.
             return (uint64_t)(int64_t)float32_compare(a, b, s);
         }},
        {"float32_compare_quiet", 32, 2, Cmp::relation, h2(h_ucomi32),
         [](uint64_t a, uint64_t b, uint64_t, float_status *s) {
             // Paired with ucomiss, which raises invalid for a signalling NaN alone, while comiss
             // raises it for a quiet NaN too. Swapping the two wrappers would show up in the
             // flags, not in the relation.
             return (uint64_t)(int64_t)float32_compare_quiet(a, b, s);
         }},
        {"float32_to_float64", 32, 1, Cmp::bits, h1(h_cvt32to64),
         [](uint64_t a, uint64_t, uint64_t, float_status *s) { return float32_to_float64(a, s); }},
        {"float32_to_int32", 32, 1, Cmp::int32, h1(h_f32_i32),
         [](uint64_t a, uint64_t, uint64_t, float_status *s) {
             // Going through uint32_t matches the zero-extended host register: -1 is
             // 0x00000000ffffffff on both sides. A direct cast to 64 bits would fill the upper
             // half with ones.
             return (uint64_t)(uint32_t)float32_to_int32(a, s);
         }},
        {"float32_to_int64", 32, 1, Cmp::int64, h1(h_f32_i64),
         [](uint64_t a, uint64_t, uint64_t, float_status *s) {
             return (uint64_t)float32_to_int64(a, s);
         }},
        {"float32_to_int32_round_to_zero", 32, 1, Cmp::int32, h1(h_f32_i32t),
         [](uint64_t a, uint64_t, uint64_t, float_status *s) {
             // Still run under the four rounding modes, which checks that the mode is ignored: 1.9
             // must give 1 even when rounding up.
             return (uint64_t)(uint32_t)float32_to_int32_round_to_zero(a, s);
         }},
        {"float32_to_int64_round_to_zero", 32, 1, Cmp::int64, h1(h_f32_i64t),
         [](uint64_t a, uint64_t, uint64_t, float_status *s) {
             return (uint64_t)float32_to_int64_round_to_zero(a, s);
         }},
        {"int32_to_float32", 32, 1, Cmp::bits, h1(h_i32_f32),
         [](uint64_t a, uint64_t, uint64_t, float_status *s) {
             return (uint64_t)int32_to_float32((int32_t)a, s);
         }},
        {"int64_to_float32", 64, 1, Cmp::bits, h1(h_i64_f32),
         [](uint64_t a, uint64_t, uint64_t, float_status *s) {
             // The source has more bits than a float can hold, so the mode and the inexact flag
             // matter here, and the operand generator works at 64 bits.
             return (uint64_t)int64_to_float32((int64_t)a, s);
         }},
        {"float64_add", 64, 2, Cmp::bits, h2(h_add64),
         [](uint64_t a, uint64_t b, uint64_t, float_status *s) { return float64_add(a, b, s); }},
        {"float64_sub", 64, 2, Cmp::bits, h2(h_sub64),
         [](uint64_t a, uint64_t b, uint64_t, float_status *s) { return float64_sub(a, b, s); }},
        {"float64_mul", 64, 2, Cmp::bits, h2(h_mul64),
         [](uint64_t a, uint64_t b, uint64_t, float_status *s) { return float64_mul(a, b, s); }},
        {"float64_div", 64, 2, Cmp::bits, h2(h_div64),
         [](uint64_t a, uint64_t b, uint64_t, float_status *s) { return float64_div(a, b, s); }},
        {"float64_sqrt", 64, 1, Cmp::bits, h2(h_sqrt64),
         [](uint64_t a, uint64_t, uint64_t, float_status *s) { return float64_sqrt(a, s); }},
        {"float64_round_to_int", 64, 1, Cmp::bits, h2(h_round64),
         [](uint64_t a, uint64_t, uint64_t, float_status *s) {
             return float64_round_to_int(a, s);
         }},
        {"float64_muladd", 64, 3, Cmp::bits, h3(h_fmadd64),
         [](uint64_t a, uint64_t b, uint64_t c, float_status *s) {
             return float64_muladd(a, b, c, 0, s);
         }},
        {"float64_muladd negate_c", 64, 3, Cmp::bits, h3(h_fmsub64),
         [](uint64_t a, uint64_t b, uint64_t c, float_status *s) {
             return float64_muladd(a, b, c, float_muladd_negate_c, s);
         }},
        {"float64_muladd negate_product", 64, 3, Cmp::bits, h3(h_fnmadd64),
         [](uint64_t a, uint64_t b, uint64_t c, float_status *s) {
             return float64_muladd(a, b, c, float_muladd_negate_product, s);
         }},
        {"float64_muladd negate both", 64, 3, Cmp::bits, h3(h_fnmsub64),
         [](uint64_t a, uint64_t b, uint64_t c, float_status *s) {
             return float64_muladd(a, b, c, float_muladd_negate_product | float_muladd_negate_c, s);
         }},
        {"float64_compare", 64, 2, Cmp::relation, h2(h_comi64),
         [](uint64_t a, uint64_t b, uint64_t, float_status *s) {
             return (uint64_t)(int64_t)float64_compare(a, b, s);
         }},
        {"float64_compare_quiet", 64, 2, Cmp::relation, h2(h_ucomi64),
         [](uint64_t a, uint64_t b, uint64_t, float_status *s) {
             return (uint64_t)(int64_t)float64_compare_quiet(a, b, s);
         }},
        {"float64_to_float32", 64, 1, Cmp::bits, h1(h_cvt64to32),
         [](uint64_t a, uint64_t, uint64_t, float_status *s) { return float64_to_float32(a, s); }},
        {"float64_to_int32", 64, 1, Cmp::int32, h1(h_f64_i32),
         [](uint64_t a, uint64_t, uint64_t, float_status *s) {
             return (uint64_t)(uint32_t)float64_to_int32(a, s);
         }},
        {"float64_to_int64", 64, 1, Cmp::int64, h1(h_f64_i64),
         [](uint64_t a, uint64_t, uint64_t, float_status *s) {
             return (uint64_t)float64_to_int64(a, s);
         }},
        {"float64_to_int32_round_to_zero", 64, 1, Cmp::int32, h1(h_f64_i32t),
         [](uint64_t a, uint64_t, uint64_t, float_status *s) {
             return (uint64_t)(uint32_t)float64_to_int32_round_to_zero(a, s);
         }},
        {"float64_to_int64_round_to_zero", 64, 1, Cmp::int64, h1(h_f64_i64t),
         [](uint64_t a, uint64_t, uint64_t, float_status *s) {
             return (uint64_t)float64_to_int64_round_to_zero(a, s);
         }},
        {"int32_to_float64", 32, 1, Cmp::bits, h1(h_i32_f64),
         [](uint64_t a, uint64_t, uint64_t, float_status *s) {
             return int32_to_float64((int32_t)a, s);
         }},
        {"int64_to_float64", 64, 1, Cmp::bits, h1(h_i64_f64),
         [](uint64_t a, uint64_t, uint64_t, float_status *s) {
             // Integers above 2^53 may need rounding. 2^53 + 1 becomes 2^53 under round to nearest
             // and 2^53 + 2 when rounding up, inexact in both cases.
             return int64_to_float64((int64_t)a, s);
         }},
    };
    return cases;
}

// Where the host produced the integer indefinite for an invalid
// conversion, the library's saturated value is checked by the sign rule.
bool int_result_matches(const OracleCase &c, uint64_t a, const HostOut &h, uint64_t soft)
{
    // The host's flag, not the library's, decides which rule applies. A library that misses the
    // invalid flag is caught by the separate flag comparison in the test.
    bool invalid = h.flags & float_flag_invalid;
    if (!invalid) {
        return h.v == soft;
    }
    // Takes the sign from the top bit of the source format. This relies on a having no bits set
    // above its width, since a stray higher bit would also make the result true.
    bool neg = a >> (c.width - 1);
    // With the sign removed, a pattern above that of infinity is a NaN. Infinity itself
    // (0x7f800000) is not above it and goes by its sign, while 0x7fc00000 counts as NaN.
    bool nan = c.width == 32 ? (a & 0x7fffffff) > 0x7f800000
                             : (a & ~(UINT64_C(1) << 63)) > UINT64_C(0x7ff0000000000000);
    // Both limits are unsigned, so the 32-bit ones are zero-extended like the values they are
    // compared with.
    uint64_t min = c.cmp == Cmp::int32 ? 0x80000000u : UINT64_C(1) << 63;
    uint64_t max = c.cmp == Cmp::int32 ? 0x7fffffffu : ~(UINT64_C(1) << 63);
    // A NaN expects the maximum whatever its sign. For int32, the host returns 0x80000000 for both
    // 3e9 and -3e9; the library must return 0x7fffffff for the first and 0x80000000 for the
    // second.
    return soft == ((neg && !nan) ? min : max);
}

class SseOracle : public testing::TestWithParam<size_t>
{
};

TEST_P(SseOracle, MatchesHostInEveryMode)
{
    const OracleCase &c = oracle_cases()[GetParam()];
    // The host wrappers leave MXCSR at 0x1f80 rather than at the value they found, so this object
    // is held for the whole test body.
    MxcsrGuard guard;
#ifdef ZUVO_SANITIZE_ADDRESS
    const uint64_t count = fpu_case_count(20000);
#else
    // The count applies to each rounding mode, so a row that passes goes through four times as
    // many operand sets and eight times as many library calls.
    const uint64_t count = fpu_case_count(200000);
#endif
    const uint64_t seed = fpu_seed(GetParam());
    // Shared by the four modes, so one broken operation does not flood the log. The limit is
    // tested between cases, not between the two passes of a case, so six reports are possible:
    // four earlier ones plus two from one case.
    int failures = 0;
    // Matches int32_to_float32 but not float32_to_int32, whose source is a float.
    bool int_source = strncmp(c.name, "int", 3) == 0;
    for (int mi = 0; mi < 4 && failures < 5; mi++) {
        FloatRoundMode mode = ieee_modes[mi];
        // Exponent and fraction widths of the source format. Each mode gets a fresh generator with
        // its own seed, so the modes see different operands and a mode can be replayed without
        // running the earlier ones.
        EdgeGen gen(c.width == 32 ? 8 : 11, c.width == 32 ? 23 : 52, seed + mi);
        for (uint64_t i = 0; i < count && failures < 5; i++) {
            // Integer sources alternate between raw patterns and float edge patterns, the latter
            // read as plain integers.
            uint64_t a = int_source ? ((i & 1) ? gen.raw() : gen.next()) : gen.next();
            if (int_source && c.width == 32) {
                // Keeps the operand to the bits the conversion consumes, so that the value printed
                // on failure is the one that was converted.
                a = (uint32_t)a;
            }
            // The third operand is drawn even where it goes unused or is replaced below. Changing
            // the number or order of draws alters the later cases for the same seed.
            uint64_t b = gen.related(a), d = gen.next();
            if (c.arity == 3 && (i & 3) == 0) {
                d = gen.related(a); // cancellation between product and addend
            }
            // The host result does not depend on the library's earlier flags, so one run serves
            // both passes.
            HostOut h = c.host(a, b, d, mode);
            for (int preset = 0; preset < 2; preset++) {
                // A fresh status for each pass keeps flags raised by the first from leaking into
                // the second, as the library's flags accumulate.
                float_status s = sse_status();
                s.float_rounding_mode = mode;
                s.float_exception_flags = preset ? float_flag_inexact : 0;
                uint64_t r = c.soft(a, b, d, &s);
                // Flags are sticky, so a preset inexact must survive an exact operation. For 1 + 1
                // the host reports none; the second pass then expects inexact and nothing else.
                int want = h.flags | (preset ? float_flag_inexact : 0);
                int got = s.float_exception_flags & host_flag_mask;
                // Float results and relations must be identical bit for bit, NaN payloads and the
                // sign of zero included. Just the integer conversions have the looser rule for
                // invalid input.
                bool ok = c.cmp == Cmp::int32 || c.cmp == Cmp::int64
                              ? int_result_matches(c, a, h, r)
                              : r == h.v;
                if (ok && got == want) {
                    continue;
                }
                failures++;
                // A non-fatal failure, so the loop goes on to collect more examples. The seed
                // shown already includes the mode offset, and the host flags shown include the
                // preset inexact bit.
                ADD_FAILURE() << c.name << " seed " << fpu_hex(seed + mi) << " case " << i
                              << " mode " << mode_name(mode) << (preset ? " (inexact set)" : "")
                              << "\n  operands " << fpu_hex(a) << " " << fpu_hex(b) << " "
                              << fpu_hex(d) << "\n  host " << fpu_hex(h.v) << " flags "
                              << fpu_hex(want) << "\n  soft " << fpu_hex(r) << " flags "
                              << fpu_hex(got);
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Ops, SseOracle, testing::Range<size_t>(0, oracle_cases().size()),
                         [](const testing::TestParamInfo<size_t> &info) {
                             std::string n = oracle_cases()[info.param].name;
                             for (char &ch : n) {
                                 // Test names allow letters, digits and underscores, so
                                 // "float32_muladd negate_c" becomes float32_muladd_negate_c. The
                                 // cast is needed because isalnum is undefined for a negative char
                                 // value.
                                 if (!isalnum((unsigned char)ch)) {
                                     ch = '_';
                                 }
                             }
                             return n;
                         });

} // namespace
