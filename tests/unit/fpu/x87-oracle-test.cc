// floatx80 against the host x87 unit: the control word sets precision and
// rounding (fldcw), the status word gives the flags (fnstsw).  Arithmetic,
// square root, partial remainders with their quotient bits, frndint,
// fscale, integer stores, conversions and compares, on operands that include
// unnormals and the pseudo encodings.
#include "fpu-test.h"

#include <string.h>

#include <functional>
#include <vector>

namespace
{

// Runs 80-bit operations on the host x87 stack and on the library, then compares value bits, flags
// and, for the truncating remainder, the low quotient bits. Macros generate the host side: each
// loads a control word, pushes its operands from memory, executes one operation, saves result and
// status word, and leaves the stack empty with the default control word back in place. A static
// table joins each of these functions to its library call and tells the test how to build
// operands, how to compare and which flags to leave out. The test walks precisions, rounding modes
// and seeded operands, with a fresh library status for each case.
struct alignas(16) X80Mem {
    uint64_t low;
    // fldt and fstpt move ten bytes: the eight of low, then these two with the sign in bit 15 and
    // the exponent below it. The rest of the aligned block is padding.
    uint16_t high;
};

// Carries results of both sides. Anything narrower than 80 bits travels in low with high zero, so
// one comparison can serve stored floats, integers and relations.
struct X87Out {
    uint64_t low;
    uint16_t high;
    // Filled on the host side. Library functions leave it zero, because their flags come back
    // through float_status.
    int flags;
    // For the host this is the status word; the remainder macros instead put in the word read when
    // the last pass finished, whose condition bits hold the quotient. In the library's
    // floatx80_mod row it is the quotient itself.
    unsigned sw;
};

// Host control word for a rounding mode and an x87 precision.
uint16_t cw_for(int mode, FloatX80RoundPrec prec)
{
    // Indexed by the numeric value of prec, giving the hardware codes for 64-, 53- and 24-bit
    // significands. Code 1 is reserved, which is why the table skips it. A change in the enum's
    // numbering would need a change here.
    static const uint16_t pc[3] = {3, 2, 0};
    // The low bits mask the exceptions, so errors set status flags and do not trap. Rounding up at
    // 53 bits gives 0x007f | 0x0200 | 0x0800 = 0x0a7f; nearest at 64 bits gives 0x037f, the value
    // the macros restore.
    return (uint16_t)(0x007f | pc[prec] << 8 | mode << 10);
}

// b is pushed first, so a ends on top and b in st(1). The result is popped with fstpt before the
// status is read; an 80-bit store converts nothing and so adds no exception of its own. The final
// fstp drops b: without it each call would leave a register occupied and the stack would overflow
// after a few cases. Clearing flags first makes the saved ones belong to this call.
#define X87_BINOP(NAME, INSN)                                                                      \
    X87Out NAME(floatx80 a, floatx80 b, uint16_t cw)                                               \
    {                                                                                              \
        X80Mem ma = {a.low, a.high}, mb = {b.low, b.high}, r = {};                                 \
        uint16_t sw, dflt = 0x037f;                                                                \
        asm volatile("fnclex\n\tfldcw %[cw]\n\tfldt %[b]\n\tfldt %[a]\n\t" INSN                    \
                     "\n\tfstpt %[r]\n\tfnstsw %[sw]\n\tfstp %%st(0)\n\tfnclex\n\tfldcw %[d]"      \
                     : [r] "=m"(r), [sw] "=m"(sw)                                                  \
                     : [a] "m"(ma), [b] "m"(mb), [cw] "m"(cw), [d] "m"(dflt)                       \
                     : "st", "st(1)", "memory");                                                   \
        return {r.low, r.high, host_flags_to_soft(sw & 0x3f), sw};                                 \
    }
// With a on top, the subtraction is a - b and the division a / b. fsqrt and frndint touch a alone
// and leave b to be popped; fscale multiplies a by two to the power of b truncated to an integer.
X87_BINOP(x_add, "fadd %%st(1), %%st")
X87_BINOP(x_sub, "fsub %%st(1), %%st")
X87_BINOP(x_mul, "fmul %%st(1), %%st")
X87_BINOP(x_div, "fdiv %%st(1), %%st")
X87_BINOP(x_sqrt, "fsqrt")
X87_BINOP(x_rndint, "frndint")
X87_BINOP(x_scale, "fscale")

// Partial remainders, repeated until complete (C2 clear).
#define X87_PREM(NAME, INSN)                                                                       \
    X87Out NAME(floatx80 a, floatx80 b, uint16_t cw)                                               \
    {                                                                                              \
        X80Mem ma = {a.low, a.high}, mb = {b.low, b.high}, r = {};                                 \
        uint16_t sw, cc, dflt = 0x037f;                                                            \
        asm volatile("fnclex\n\tfldcw %[cw]\n\tfldt %[b]\n\tfldt %[a]\n"                           \
                     "1:\n\t" INSN "\n\tfnstsw %%ax\n\ttestw $0x400, %%ax\n\tjnz 1b\n\t"           \
                     "movw %%ax, %[cc]\n\tfstpt %[r]\n\tfnstsw %[sw]\n\tfstp %%st(0)\n\t"          \
                     "fnclex\n\tfldcw %[d]"                                                        \
                     : [r] "=m"(r), [sw] "=m"(sw), [cc] "=m"(cc)                                   \
                     : [a] "m"(ma), [b] "m"(mb), [cw] "m"(cw), [d] "m"(dflt)                       \
                     : "st", "st(1)", "ax", "cc", "memory");                                       \
        return {r.low, r.high, host_flags_to_soft(sw & 0x3f), cc};                                 \
    }
X87_PREM(x_prem, "fprem")
X87_PREM(x_prem1, "fprem1")

// One operand on the stack, stored through INSN to a memory integer or float.
#define X87_STORE(NAME, INSN, T)                                                                   \
    X87Out NAME(floatx80 a, floatx80, uint16_t cw)                                                 \
    {                                                                                              \
        X80Mem ma = {a.low, a.high};                                                               \
        T r = 0;                                                                                   \
        uint16_t sw, dflt = 0x037f;                                                                \
        asm volatile("fnclex\n\tfldcw %[cw]\n\tfldt %[a]\n\t" INSN " %[r]\n\tfnstsw %[sw]\n\t"     \
                     "fnclex\n\tfldcw %[d]"                                                        \
                     : [r] "=m"(r), [sw] "=m"(sw)                                                  \
                     : [a] "m"(ma), [cw] "m"(cw), [d] "m"(dflt)                                    \
                     : "st", "memory");                                                            \
        return {(uint64_t)r, 0, host_flags_to_soft(sw & 0x3f), sw};                                \
    }
X87_STORE(x_fist32, "fistpl", uint32_t)
X87_STORE(x_fist64, "fistpll", uint64_t)
X87_STORE(x_fistt32, "fisttpl", uint32_t)
X87_STORE(x_fistt64, "fisttpll", uint64_t)
X87_STORE(x_fst32, "fstps", uint32_t)
X87_STORE(x_fst64, "fstpl", uint64_t)

// A memory operand loaded through INSN, stored back as 80 bits.
#define X87_LOAD(NAME, INSN, T)                                                                    \
    X87Out NAME(floatx80 a, floatx80, uint16_t cw)                                                 \
    {                                                                                              \
        T v = (T)a.low;                                                                            \
        X80Mem r = {};                                                                             \
        uint16_t sw, dflt = 0x037f;                                                                \
        asm volatile("fnclex\n\tfldcw %[cw]\n\t" INSN " %[v]\n\tfstpt %[r]\n\tfnstsw %[sw]\n\t"    \
                     "fnclex\n\tfldcw %[d]"                                                        \
                     : [r] "=m"(r), [sw] "=m"(sw)                                                  \
                     : [v] "m"(v), [cw] "m"(cw), [d] "m"(dflt)                                     \
                     : "st", "memory");                                                            \
        return {r.low, r.high, host_flags_to_soft(sw & 0x3f), sw};                                 \
    }
X87_LOAD(x_fld32, "flds", uint32_t)
X87_LOAD(x_fld64, "fldl", uint64_t)
X87_LOAD(x_fild32, "fildl", uint32_t)
X87_LOAD(x_fild64, "fildll", uint64_t)

#define X87_CMP(NAME, INSN)                                                                        \
    X87Out NAME(floatx80 a, floatx80 b, uint16_t cw)                                               \
    {                                                                                              \
        X80Mem ma = {a.low, a.high}, mb = {b.low, b.high};                                         \
        uint16_t sw, dflt = 0x037f;                                                                \
        uint8_t zf, pf, cf;                                                                        \
        asm volatile("fnclex\n\tfldcw %[cw]\n\tfldt %[b]\n\tfldt %[a]\n\t" INSN                    \
                     " %%st(1), %%st\n\tsetz %[zf]\n\tsetp %[pf]\n\tsetc %[cf]\n\t"                \
                     "fnstsw %[sw]\n\tfstp %%st(0)\n\tfnclex\n\tfldcw %[d]"                        \
                     : [zf] "=r"(zf), [pf] "=r"(pf), [cf] "=r"(cf), [sw] "=m"(sw)                  \
                     : [a] "m"(ma), [b] "m"(mb), [cw] "m"(cw), [d] "m"(dflt)                       \
                     : "st", "st(1)", "cc", "memory");                                             \
        int rel = pf   ? float_relation_unordered                                                  \
                  : zf ? float_relation_equal                                                      \
                  : cf ? float_relation_less                                                       \
                       : float_relation_greater;                                                   \
        return {(uint64_t)(int64_t)rel, 0, host_flags_to_soft(sw & 0x3f), sw};                     \
    }
X87_CMP(x_comi, "fcomip")
X87_CMP(x_ucomi, "fucomip")

enum class Res { x80, bits, int32, int64, relation };

// One row of the table. The flags in the middle shape the operands and the loops, so a new
// operation usually needs a row and a host function but no change to the test body.
struct X87Case {
    // The test recognises floatx80_mod and floatx80_rem by these exact strings, so renaming either
    // row would switch off its special handling.
    const char *name;
    Res res;
    bool all_precisions; // else only the 64-bit precision (the host ignores it there)
    int source_bits;     // 0: floatx80 operands; 32/64: memory operand width
    // Has an effect just where source_bits is set: odd cases then use raw bit patterns in place of
    // float edge patterns.
    bool source_int;
    // Replaces b by a whole number in a range useful as an exponent, since arbitrary 80-bit values
    // would nearly always overflow or underflow the result.
    bool scale_operand;
    // Flags left out of the comparison, with the reason at the table row.
    int ignore;
    // Takes the finished control word, while the library function gets the same mode and precision
    // through its status.
    std::function<X87Out(floatx80, floatx80, uint16_t)> host;
    std::function<X87Out(floatx80, floatx80, float_status *)> soft;
};

// Wraps a library result. Flags and status word stay zero here; the caller reads the flags from
// the float_status it passed in.
X87Out x80_out(floatx80 r)
{
    return {r.low, r.high, 0, 0};
}
X87Out u64_out(uint64_t v)
{
    return {v, 0, 0, 0};
}

// Built on first use. As the row index enters the seed, moving rows changes the operands they are
// tested with.
const std::vector<X87Case> &x87_cases()
{
    static const std::vector<X87Case> cases = {
        {"floatx80_add", Res::x80, true, 0, false, false, 0, x_add,
         [](floatx80 a, floatx80 b, float_status *s) { return x80_out(floatx80_add(a, b, s)); }},
        {"floatx80_sub", Res::x80, true, 0, false, false, 0, x_sub,
         [](floatx80 a, floatx80 b, float_status *s) { return x80_out(floatx80_sub(a, b, s)); }},
        {"floatx80_mul", Res::x80, true, 0, false, false, 0, x_mul,
         [](floatx80 a, floatx80 b, float_status *s) { return x80_out(floatx80_mul(a, b, s)); }},
        {"floatx80_div", Res::x80, true, 0, false, false, 0, x_div,
         [](floatx80 a, floatx80 b, float_status *s) { return x80_out(floatx80_div(a, b, s)); }},
        {"floatx80_sqrt", Res::x80, true, 0, false, false, 0, x_sqrt,
         [](floatx80 a, floatx80, float_status *s) { return x80_out(floatx80_sqrt(a, s)); }},
        // frndint reports a denormal operand; rounding to an integral value
        // consumes none.
        {"floatx80_round_to_int", Res::x80, false, 0, false, false, float_flag_input_denormal_used,
         x_rndint,
         [](floatx80 a, floatx80, float_status *s) {
             return x80_out(floatx80_round_to_int(a, s));
         }},
        // fscale ignores the precision control.
        {"floatx80_scalbn", Res::x80, false, 0, false, true, 0, x_scale,
         [](floatx80 a, floatx80 b, float_status *s) {
             // The library takes an int exponent, so b is truncated first, as fscale does
             // internally. The test makes b from a whole number between -35000 and 34999, so this
             // conversion is exact and adds no flag to s.
             return x80_out(
                 floatx80_scalbn(a, (int)(int64_t)floatx80_to_int64_round_to_zero(b, s), s));
         }},
        {"floatx80_mod", Res::x80, false, 0, false, false, 0, x_prem,
         [](floatx80 a, floatx80 b, float_status *s) {
             uint64_t q;
             // The call has to finish before q is read, hence the separate statements. Its low
             // three bits are later checked against the condition bits that fprem leaves.
             X87Out o = x80_out(floatx80_modrem(a, b, true, &q, s));
             o.sw = (unsigned)q;
             return o;
         }},
        {"floatx80_rem", Res::x80, false, 0, false, false, 0, x_prem1,
         [](floatx80 a, floatx80 b, float_status *s) { return x80_out(floatx80_rem(a, b, s)); }},
        {"floatx80_to_int32", Res::int32, true, 0, false, false, 0, x_fist32,
         [](floatx80 a, floatx80, float_status *s) {
             // The unsigned cast matches the host's uint32_t store target, so -1 is 0xffffffff in
             // both and not sign-extended. The row runs at the three precisions although an
             // integer store depends on the rounding mode alone.
             return u64_out((uint32_t)floatx80_to_int32(a, s));
         }},
        {"floatx80_to_int64", Res::int64, true, 0, false, false, 0, x_fist64,
         [](floatx80 a, floatx80, float_status *s) {
             return u64_out((uint64_t)floatx80_to_int64(a, s));
         }},
        {"floatx80_to_int32_round_to_zero", Res::int32, true, 0, false, false, 0, x_fistt32,
         [](floatx80 a, floatx80, float_status *s) {
             // fisttp truncates whatever the control word says, so the result must not vary with
             // the mode set in s.
             return u64_out((uint32_t)floatx80_to_int32_round_to_zero(a, s));
         }},
        {"floatx80_to_int64_round_to_zero", Res::int64, true, 0, false, false, 0, x_fistt64,
         [](floatx80 a, floatx80, float_status *s) {
             return u64_out((uint64_t)floatx80_to_int64_round_to_zero(a, s));
         }},
        // Whether storing a denormal extended value reports it is the host's choice.
        {"floatx80_to_float32", Res::bits, true, 0, false, false, float_flag_input_denormal_used,
         x_fst32,
         [](floatx80 a, floatx80, float_status *s) { return u64_out(floatx80_to_float32(a, s)); }},
        {"floatx80_to_float64", Res::bits, true, 0, false, false, float_flag_input_denormal_used,
         x_fst64,
         [](floatx80 a, floatx80, float_status *s) { return u64_out(floatx80_to_float64(a, s)); }},
        {"float32_to_floatx80", Res::x80, false, 32, false, false, 0, x_fld32,
         [](floatx80 a, floatx80, float_status *s) {
             // For the load rows a is merely a carrier: low holds the bits of the memory operand
             // and high is zero.
             return x80_out(float32_to_floatx80((float32)a.low, s));
         }},
        {"float64_to_floatx80", Res::x80, false, 64, false, false, 0, x_fld64,
         [](floatx80 a, floatx80, float_status *s) {
             return x80_out(float64_to_floatx80(a.low, s));
         }},
        {"int32_to_floatx80", Res::x80, false, 32, true, false, 0, x_fild32,
         [](floatx80 a, floatx80, float_status *s) {
             return x80_out(int32_to_floatx80((int32_t)a.low, s));
         }},
        {"int64_to_floatx80", Res::x80, false, 64, true, false, 0, x_fild64,
         [](floatx80 a, floatx80, float_status *s) {
             // A 64-bit significand holds any int64_t exactly, so neither the mode nor the
             // precision can change the result.
             return x80_out(int64_to_floatx80((int64_t)a.low, s));
         }},
        {"floatx80_compare", Res::relation, true, 0, false, false, 0, x_comi,
         [](floatx80 a, floatx80 b, float_status *s) {
             // fcomip compares the top of the stack, a, with b and pops one operand; the macro
             // pops the other. The relation is widened through int64_t as on the host side.
             return u64_out((uint64_t)(int64_t)floatx80_compare(a, b, s));
         }},
        {"floatx80_compare_quiet", Res::relation, true, 0, false, false, 0, x_ucomi,
         [](floatx80 a, floatx80 b, float_status *s) {
             return u64_out((uint64_t)(int64_t)floatx80_compare_quiet(a, b, s));
         }},
    };
    return cases;
}

// Extended operands from an edge generator over 15-bit exponents, widened
// to 63 fraction bits; the integer bit follows the exponent except now and
// then, which yields unnormals, pseudo-denormals, pseudo-infinities and
// pseudo-NaNs.
floatx80 next_x80(EdgeGen &g15, EdgeGen &gmix)
{
    uint64_t v = g15.next(); // sign, 15-bit exponent, 48-bit fraction
    bool sign = v >> 63;
    uint16_t exp = (v >> 48) & 0x7fff;
    // The 48 generated bits move up to 15..62 and random bits fill the 15 below, making 63. With
    // exponent 0x3fff, fraction 0x800000000000 and zero fill, this is 1 << 62; adding the integer
    // bit gives 0xc000000000000000, the value 1.5.
    uint64_t frac = ((v & ((1ull << 48) - 1)) << 15) | (gmix.raw() & 0x7fff);
    if ((gmix.raw() & 3) == 0) {
        frac &= ~0x7fffull; // short significands: halfway cases
    }
    // In a regular encoding the integer bit is set exactly when the exponent is non-zero. The flip
    // below happens about once in 24 operands.
    bool j = exp != 0;
    if (gmix.raw() % 24 == 0) {
        j = !j;
    }
    return make_floatx80((uint16_t)(sign << 15 | exp), frac | (j ? 1ull << 63 : 0));
}

bool int_ok(Res res, floatx80 a, const X87Out &h, uint64_t soft)
{
    // An accepted conversion must match exactly. The caller has already removed ignored flags from
    // h, and no row ignores invalid, so this test still sees it.
    if (!(h.flags & float_flag_invalid)) {
        return h.low == soft;
    }
    // Marks encodings without a usable sign. With the top exponent, that is a non-zero fraction
    // (NaN) or a clear integer bit (pseudo-infinity); with another non-zero exponent, a clear
    // integer bit (unnormal). A true infinity has low equal to 1 << 63, so the shift gives zero
    // and it goes by its sign.
    bool nan_or_bad = (a.high & 0x7fff) == 0x7fff ? (a.low << 1) != 0 || !(a.low >> 63)
                                                  : ((a.high & 0x7fff) != 0 && !(a.low >> 63));
    bool neg = a.high >> 15;
    uint64_t min = res == Res::int32 ? 0x80000000u : 1ull << 63;
    uint64_t max = res == Res::int32 ? 0x7fffffffu : ~(1ull << 63);
    // The host stores the minimum for each invalid input. The library is expected to give the
    // minimum just for negative numbers and negative infinity, and the maximum otherwise, a
    // negative NaN or unnormal included.
    return soft == ((neg && !nan_or_bad) ? min : max);
}

class X87Oracle : public testing::TestWithParam<size_t>
{
};

TEST_P(X87Oracle, MatchesHostX87)
{
    const X87Case &c = x87_cases()[GetParam()];
    // The host functions put back 0x037f, not the control word they found, so the guard object
    // lives through the whole test.
    X87Guard guard;
#ifdef ZUVO_SANITIZE_ADDRESS
    const uint64_t count = fpu_case_count(10000);
#else
    // Applies to each pairing of precision and mode: twelve rounds for rows that cover the three
    // precisions, four for the others.
    const uint64_t count = fpu_case_count(100000);
#endif
    // The offset keeps these seed inputs apart from the small row indexes the SSE test passes to
    // fpu_seed.
    const uint64_t seed = fpu_seed(1000 + GetParam());
    int failures = 0;
    // The extended precision must stay first, because rows without all_precisions run index 0
    // alone.
    const FloatX80RoundPrec precs[3] = {floatx80_precision_x, floatx80_precision_d,
                                        floatx80_precision_s};
    // There is no failure check at this level; once five are recorded the mode loop below ends at
    // once for the remaining precisions.
    for (int pi = 0; pi < (c.all_precisions ? 3 : 1); pi++) {
        for (int mi = 0; mi < 4 && failures < 5; mi++) {
            // pi * 4 + mi runs from 0 to 11, so each precision and mode pairing has its own
            // operand stream.
            EdgeGen g15(15, 48, seed + pi * 4 + mi), gmix(8, 23, seed * 3 + pi * 4 + mi);
            // These seeds leave out pi, which costs nothing: the rows that read memory operands
            // run at one precision.
            EdgeGen g32(8, 23, seed + 17 + mi), g64(11, 52, seed + 29 + mi);
            uint16_t cw = cw_for(ieee_modes[mi], precs[pi]);
            for (uint64_t i = 0; i < count && failures < 5; i++) {
                floatx80 a = next_x80(g15, gmix), b = next_x80(g15, gmix);
                if (i & 1) {
                    // Odd cases keep b's sign and significand but take a's exponent with its low
                    // three bits disturbed, so that sums cancel and quotients stay small. From an
                    // exponent of 0x3fff, a draw of 0 keeps 0x3fff and a draw of 4 gives 0x3ffb.
                    // The integer bit is not adjusted, so it may disagree with the new exponent.
                    b = make_floatx80(
                        (uint16_t)(b.high ^ ((a.high ^ b.high) & 0x7fff) ^ (gmix.raw() % 5)),
                        b.low);
                }
                if (c.source_bits) {
                    // Must be a reference. A copy would advance instead of the real generator, and
                    // each case would then start from the same state.
                    EdgeGen &g = c.source_bits == 32 ? g32 : g64;
                    uint64_t v = (c.source_int && (i & 1)) ? g.raw() : g.next();
                    // Places the raw memory operand in low, cut to 32 bits where the instruction
                    // reads that many.
                    a = make_floatx80(0, c.source_bits == 32 ? (uint32_t)v : v);
                }
                if (c.scale_operand) {
                    // Ordinary cases scale by -100 to 99, which mostly keeps results in range.
                    // Each seventh case widens this to -35000 to 34999, enough to run past either
                    // end of the 15-bit exponent.
                    int n = (int)(gmix.raw() % 200) - 100;
                    if (i % 7 == 0) {
                        n = (int)(gmix.raw() % 70000) - 35000;
                    }
                    float_status tmp;
                    b = int32_to_floatx80(n, &tmp);
                }
                X87Out h = c.host(a, b, cw);
                // Built anew for each case, so the flags read below come from this operation
                // alone.
                float_status s = x87_status();
                s.float_rounding_mode = ieee_modes[mi];
                s.floatx80_rounding_precision = precs[pi];
                X87Out r = c.soft(a, b, &s);
                int ignore = c.ignore;
                bool partial =
                    strcmp(c.name, "floatx80_mod") == 0 || strcmp(c.name, "floatx80_rem") == 0;
                // The exponent test finds denormal results, and h.low excludes zero. An
                // intermediate remainder of this kind is read again by the next pass of the host
                // loop, which can set the denormal flag though neither original operand was
                // denormal.
                if (partial && (h.high & 0x7fff) == 0 && h.low) {
                    // The repeated partial remainder read its own denormal result.
                    ignore |= float_flag_input_denormal_used;
                }
                // Ignored flags are removed from both sides, here and on the next line. Masking
                // one side alone would turn them into mismatches.
                int got = s.float_exception_flags & host_flag_mask & ~ignore;
                h.flags &= ~ignore;
                bool ok;
                switch (c.res) {
                case Res::x80:
                    ok = r.low == h.low && r.high == h.high;
                    // fprem leaves the low quotient bits in C0, C3, C1.
                    if (strcmp(c.name, "floatx80_mod") == 0 && !(h.flags & float_flag_invalid) &&
                        (h.high & 0x7fff) != 0x7fff) {
                        // C0 (bit 8) is quotient bit 2, C3 (bit 14) bit 1 and C1 (bit 9) bit 0.
                        // For 17 mod 3 the quotient is 5, binary 101, so C0 and C1 are set and hq
                        // = 4 + 0 + 1 = 5. Invalid operations and infinite or NaN results are
                        // skipped above, as no quotient goes with them.
                        unsigned hq =
                            ((h.sw >> 8) & 1) << 2 | ((h.sw >> 14) & 1) << 1 | ((h.sw >> 9) & 1);
                        ok = ok && (r.sw & 7) == hq;
                    }
                    break;
                case Res::int32:
                case Res::int64:
                    ok = int_ok(c.res, a, h, r.low);
                    break;
                default:
                    // Stored floats and relations live wholly in low; high is zero on both sides.
                    ok = r.low == h.low;
                    break;
                }
                if (ok && got == h.flags) {
                    continue;
                }
                // Each case adds at most one, and the count is checked before the next, so a row
                // stops at five reports.
                failures++;
                // The seed shown is the row's base value, without the precision and mode offsets.
                // To rebuild the operands, add them from the printed precision index (0 extended,
                // 1 double, 2 single) and the position of the mode in ieee_modes.
                ADD_FAILURE() << c.name << " seed " << fpu_hex(seed) << " case " << i << " mode "
                              << mode_name(ieee_modes[mi]) << " precision " << pi << "\n  a "
                              << fpu_hex(a.high) << ":" << fpu_hex(a.low) << "  b "
                              << fpu_hex(b.high) << ":" << fpu_hex(b.low) << "\n  host "
                              << fpu_hex(h.high) << ":" << fpu_hex(h.low) << " flags "
                              << fpu_hex(h.flags) << " sw " << fpu_hex(h.sw) << "\n  soft "
                              << fpu_hex(r.high) << ":" << fpu_hex(r.low) << " flags "
                              << fpu_hex(got) << " q " << r.sw;
            }
        }
    }
}

// One test per table row, with the range taken from the table so that a new row is picked up
// without an edit here.
INSTANTIATE_TEST_SUITE_P(Ops, X87Oracle, testing::Range<size_t>(0, x87_cases().size()),
                         [](const testing::TestParamInfo<size_t> &info) {
                             std::string n = x87_cases()[info.param].name;
                             for (char &ch : n) {
                                 // Keeps the generated name to characters the test framework
                                 // accepts. The unsigned cast avoids passing isalnum a negative
                                 // value.
                                 if (!isalnum((unsigned char)ch)) {
                                     ch = '_';
                                 }
                             }
                             return n;
                         });

} // namespace
