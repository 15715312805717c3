// The host fast path against the software path: with inexact already set
// and nearest-even (the gate open), every result and flag equals what the
// same operation gives with inexact clear (the gate closed, software only),
// inexact aside.  Input flush on and off.
#include "fpu-test.h"

#include <functional>
#include <vector>

namespace
{

using Fn = std::function<uint64_t(uint64_t, uint64_t, uint64_t, float_status *)>;

// One operation wrapped to a common signature, so the same loop can drive unary, binary, fused and
// integer-source functions; a wrapper ignores the operands it has no use for.
struct FastCase {
    // Used unchanged as the test name, so it may hold only letters, digits and underscores.
    const char *name;
    // Selects the operand generator: 32 gives binary32 patterns, other values give binary64 ones.
    // The integer rows use 64 so that all bits of the source can be set.
    int width;
    // Makes odd cases draw integers of varied magnitude instead of floating-point patterns.
    bool int_source;
    Fn fn;
};

// The table is a local static because the suite registration below reads its size during static
// initialisation; building it on first use removes any dependence on initialisation order.
const std::vector<FastCase> &fast_cases()
{
    static const std::vector<FastCase> cases = {
        {"float32_add", 32, false,
         [](uint64_t a, uint64_t b, uint64_t, float_status *s) { return float32_add(a, b, s); }},
        {"float32_sub", 32, false,
         [](uint64_t a, uint64_t b, uint64_t, float_status *s) { return float32_sub(a, b, s); }},
        {"float32_mul", 32, false,
         [](uint64_t a, uint64_t b, uint64_t, float_status *s) { return float32_mul(a, b, s); }},
        {"float32_div", 32, false,
         [](uint64_t a, uint64_t b, uint64_t, float_status *s) { return float32_div(a, b, s); }},
        {"float32_sqrt", 32, false,
         [](uint64_t a, uint64_t, uint64_t, float_status *s) { return float32_sqrt(a, s); }},
        {"float32_muladd", 32, false,
         [](uint64_t a, uint64_t b, uint64_t c, float_status *s) {
             return float32_muladd(a, b, c, (int)(c >> 40) & 7, s);
         }},
        {"float32_compare", 32, false,
         [](uint64_t a, uint64_t b, uint64_t c, float_status *s) {
             // The lowest bit of the third operand picks the plain or the quiet comparison. Both
             // runs of a case get the same c, so they compare the same function.
             return (uint64_t)(c & 1 ? float32_compare(a, b, s) : float32_compare_quiet(a, b, s));
         }},
        {"float32_to_float64", 32, false,
         [](uint64_t a, uint64_t, uint64_t, float_status *s) { return float32_to_float64(a, s); }},
        {"float64_add", 64, false,
         [](uint64_t a, uint64_t b, uint64_t, float_status *s) { return float64_add(a, b, s); }},
        {"float64_sub", 64, false,
         [](uint64_t a, uint64_t b, uint64_t, float_status *s) { return float64_sub(a, b, s); }},
        {"float64_mul", 64, false,
         [](uint64_t a, uint64_t b, uint64_t, float_status *s) { return float64_mul(a, b, s); }},
        {"float64_div", 64, false,
         [](uint64_t a, uint64_t b, uint64_t, float_status *s) { return float64_div(a, b, s); }},
        {"float64_sqrt", 64, false,
         [](uint64_t a, uint64_t, uint64_t, float_status *s) { return float64_sqrt(a, s); }},
        {"float64_muladd", 64, false,
         [](uint64_t a, uint64_t b, uint64_t c, float_status *s) {
             // Three fraction bits of b become the flags argument, from 0 to 7, without another
             // draw from the generator: b with 0x500000 in its low bits gives 5.
             return float64_muladd(a, b, c, (int)(b >> 20) & 7, s);
         }},
        {"float64_compare", 64, false,
         [](uint64_t a, uint64_t b, uint64_t c, float_status *s) {
             return (uint64_t)(c & 1 ? float64_compare(a, b, s) : float64_compare_quiet(a, b, s));
         }},
        {"int_to_float32", 64, true,
         [](uint64_t a, uint64_t b, uint64_t, float_status *s) {
             // The remainder of b picks the source type, so one row covers seven conversions, and
             // the cast cuts a down to that type: a = 0x18000 with remainder 0 converts the int16
             // value -32768.
             switch (b % 7) {
             case 0:
                 return (uint64_t)int16_to_float32((int16_t)a, s);
             case 1:
                 return (uint64_t)int32_to_float32((int32_t)a, s);
             case 2:
                 return (uint64_t)int64_to_float32((int64_t)a, s);
             case 3:
                 return (uint64_t)uint16_to_float32((uint16_t)a, s);
             case 4:
                 return (uint64_t)uint32_to_float32((uint32_t)a, s);
             case 5:
                 return (uint64_t)uint64_to_float32(a, s);
             default:
                 // A scale of 0 leaves the value as it is, so this covers the scaling entry point
                 // with a plain conversion.
                 return (uint64_t)int64_to_float32_scalbn((int64_t)a, 0, s);
             }
         }},
        {"int_to_float64", 64, true,
         [](uint64_t a, uint64_t b, uint64_t, float_status *s) {
             switch (b % 7) {
             case 0:
                 return int16_to_float64((int16_t)a, s);
             case 1:
                 return int32_to_float64((int32_t)a, s);
             case 2:
                 return int64_to_float64((int64_t)a, s);
             case 3:
                 return uint16_to_float64((uint16_t)a, s);
             case 4:
                 return uint32_to_float64((uint32_t)a, s);
             case 5:
                 return uint64_to_float64(a, s);
             default:
                 return uint64_to_float64_scalbn(a, 0, s);
             }
         }},
    };
    return cases;
}

// The parameter is an index into fast_cases(), which keeps the std::function objects out of the
// test framework's parameter handling.
class FastPath : public testing::TestWithParam<size_t>
{
};

TEST_P(FastPath, EqualsTheSoftwarePath)
{
    const FastCase &c = fast_cases()[GetParam()];
    const uint64_t count = fpu_case_count(100000);
    // The index in the salt gives each row its own operand stream.
    const uint64_t seed = fpu_seed(5000 + GetParam());
    EdgeGen g(c.width == 32 ? 8 : 11, c.width == 32 ? 23 : 52, seed);
    int failures = 0;
    for (uint64_t i = 0; i < count && failures < 5; i++) {
        // Shifting a raw word by 0 to 63 bits spreads the integers over all magnitudes: a shift of
        // 60 leaves 0 to 15, which converts exactly, while a shift of 0 usually needs rounding.
        uint64_t a = c.int_source && (i & 1) ? g.raw() >> (g.raw() % 64) : g.next();
        uint64_t b = g.related(a), d = (i & 3) ? g.next() : g.related(a);
        // A period of 5 against the periods 2 and 4 of the operand choices lets input flushing
        // meet each kind of operand: i = 0, 5, 10 and 15 have i & 3 equal to 0, 1, 2 and 3.
        bool flush = (i % 5) == 0;
        float_status soft = sse_status(), fast = sse_status();
        soft.flush_inputs_to_zero = fast.flush_inputs_to_zero = flush;
        // This preset is the sole difference between the two statuses; anything else that differed
        // would make a mismatch meaningless.
        fast.float_exception_flags = float_flag_inexact;
        uint64_t rs = c.fn(a, b, d, &soft);
        uint64_t rf = c.fn(a, b, d, &fast);
        // The preset flag is sticky, so it is added to the expected side. For 1 + 2 the software
        // run raises nothing, and both sides then hold inexact alone.
        int want = soft.float_exception_flags | float_flag_inexact;
        // The flags are compared without a mask, since both sets come from the library and must
        // agree in its own extra bits too.
        if (rs == rf && want == fast.float_exception_flags) {
            continue;
        }
        failures++;
        ADD_FAILURE() << c.name << " seed " << fpu_hex(seed) << " case " << i
                      << (flush ? " (input flush)" : "") << "\n  operands " << fpu_hex(a) << " "
                      << fpu_hex(b) << " " << fpu_hex(d) << "\n  soft " << fpu_hex(rs) << " flags "
                      << fpu_hex(want) << "\n  fast " << fpu_hex(rf) << " flags "
                      << fpu_hex(fast.float_exception_flags);
    }
}

INSTANTIATE_TEST_SUITE_P(Ops, FastPath, testing::Range<size_t>(0, fast_cases().size()),
                         [](const testing::TestParamInfo<size_t> &info) {
                             return std::string(fast_cases()[info.param].name);
                         });

} // namespace
