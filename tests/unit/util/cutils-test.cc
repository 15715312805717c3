// Strict number and size parsers, unit prefixes, bounded string helpers,
// time conversion and path relocation.
#include "util/osdep.h"
#include "util/cutils.h"

#include <gtest/gtest.h>
#include <math.h>
#include <string>

#include <glib/gstdio.h>

#include "tests/unit/comma-locale.h"
#include "tests/unit/test-util.h"

namespace {

// Feeds fixed inputs to the number parsers and text helpers and compares return code, stored
// result and stopping point. The parser rows spell out a shared contract: a value is stored even
// on failure, and text left after a valid number is an error when the caller passes no end pointer
// to receive it. Integer rows run through one template, and size rows select one of three parsers
// by kind. The debug-level and path tests change the environment and the disk, and remove what
// they added before they end.
constexpr int64_t kNoEnd = -1;  // the parser was called without an end pointer

// One row: text, base, whether an end pointer is passed, and the expected
// return, value and end offset (ignored without an end pointer).
struct IntCase {
    const char *text;
    int base;
    bool with_end;
    int ret;
    int64_t value;
    int64_t end;
};

// Calls fn once for each row and checks the stored value even when an error is expected. That
// makes the result on failure part of the contract: "12abc" without an end pointer returns -EINVAL
// but still stores 12. T has to match the type fn writes through its last argument.
template <typename T, typename Fn>
void run_int_cases(const char *fn_name, Fn fn, std::initializer_list<IntCase> cases)
{
    for (const auto &c : cases) {
        // Points into an unrelated string, so a parser that forgets to set the end pointer on a
        // failure path does not pass by accident.
        const char *end = "sentinel";
        // A nonzero fill makes the rows that expect 0 fail if the parser leaves the value
        // untouched.
        T value = (T)0x5a5a5a5a;
        int ret = fn(c.text, c.with_end ? &end : nullptr, c.base, &value);
        // A std::string cannot be built from a null pointer, so the null-text rows are labelled
        // "(null)".
        SCOPED_TRACE(std::string(fn_name) + "(\"" + (c.text ? c.text : "(null)") + "\", " +
                     std::to_string(c.base) + (c.with_end ? ", end)" : ")"));
        EXPECT_EQ(ret, c.ret);
        // Widening keeps an unsigned 32-bit result positive, so a wrapped "-1" is compared as
        // 4294967295 and not as -1.
        EXPECT_EQ((int64_t)value, c.value);
        if (c.with_end) {
            // Reached when an end pointer was passed. Here kNoEnd demands that the parser set it
            // to null, because a null text has no position to point at.
            if (c.end == kNoEnd) {
                EXPECT_EQ(end, nullptr);
            } else {
                EXPECT_EQ(end - c.text, c.end);
            }
        }
    }
}

// Out-of-range input stores the nearest limit, and its end still lies past all the digits: 11
// characters for "-2147483649". For "0x" without digits just the "0" is taken, so end is 1, and
// without an end pointer the leftover "x" turns the call into -EINVAL.
TEST(CutilsStrto, Int32)
{
    run_int_cases<int>("zuvo_strtoi", zuvo_strtoi,
                       {
                           {"2147483647", 10, false, 0, INT32_MAX, 0},
                           {"2147483648", 10, false, -ERANGE, INT32_MAX, 0},
                           {"-2147483648", 10, false, 0, INT32_MIN, 0},
                           {"-2147483649", 10, true, -ERANGE, INT32_MIN, 11},
                           {"99999999999999999999", 10, false, -ERANGE, INT32_MAX, 0},
                           {"12abc", 10, false, -EINVAL, 12, 0},
                           {"12abc", 10, true, 0, 12, 2},
                           {"  -0x1f", 0, false, 0, -31, 0},
                           {"017", 0, false, 0, 15, 0},
                           {"0x", 16, true, 0, 0, 1},
                           {"0x", 16, false, -EINVAL, 0, 0},
                           {"0X", 0, true, 0, 0, 1},
                           {"", 10, true, -EINVAL, 0, 0},
                           {"  ", 10, true, -EINVAL, 0, 0},
                           {"-", 10, false, -EINVAL, 0, 0},
                           {"z", 36, false, 0, 35, 0},
                           {nullptr, 10, true, -EINVAL, 0, kNoEnd},
                       });
    // The host's long is 32 bits: strtol behaves the same way.
    run_int_cases<int32_t>("zuvo_strtol", zuvo_strtol,
                           {
                               {"2147483648", 10, false, -ERANGE, INT32_MAX, 0},
                               {"-2147483649", 10, false, -ERANGE, INT32_MIN, 0},
                               {"7fffffff", 16, false, 0, INT32_MAX, 0},
                               {"12abc", 10, true, 0, 12, 2},
                           });
}

// A minus sign is accepted and the value wraps modulo 2^32: "-4294967295" gives 4294967296 -
// 4294967295 = 1. Once the magnitude passes 0xffffffff the result is -ERANGE with 0xffffffff
// stored, whatever the sign.
TEST(CutilsStrto, Unsigned32)
{
    for (auto fn : {zuvo_strtoul}) {
        run_int_cases<uint32_t>("zuvo_strtoul", fn,
                                {
                                    {"4294967295", 10, false, 0, 0xffffffff, 0},
                                    {"4294967296", 10, false, -ERANGE, 0xffffffff, 0},
                                    {"-1", 10, false, 0, 0xffffffff, 0},
                                    {"-4294967295", 10, false, 0, 1, 0},
                                    {"-4294967296", 10, false, -ERANGE, 0xffffffff, 0},
                                    {"-18446744073709551615", 10, false, -ERANGE, 0xffffffff, 0},
                                    {"99999999999999999999", 10, false, -ERANGE, 0xffffffff, 0},
                                    {"12abc", 10, false, -EINVAL, 12, 0},
                                });
    }
    run_int_cases<unsigned int>("zuvo_strtoui", zuvo_strtoui,
                                {
                                    {"-1", 10, false, 0, 0xffffffff, 0},
                                    {"-4294967296", 10, false, -ERANGE, 0xffffffff, 0},
                                    {"0xffffffff", 0, false, 0, 0xffffffff, 0},
                                    {"12abc", 10, true, 0, 12, 2},
                                    {"0x", 16, true, 0, 0, 1},
                                    {"", 10, false, -EINVAL, 0, 0},
                                    {nullptr, 0, false, -EINVAL, 0, 0},
                                });
}

// The signed parser uses the shared runner. The unsigned one needs its own row type, because
// IntCase holds an int64_t, which cannot represent UINT64_MAX.
TEST(CutilsStrto, SixtyFourBit)
{
    run_int_cases<int64_t>("zuvo_strtoi64", zuvo_strtoi64,
                           {
                               {"9223372036854775807", 10, false, 0, INT64_MAX, 0},
                               {"9223372036854775808", 10, false, -ERANGE, INT64_MAX, 0},
                               {"-9223372036854775809", 10, false, -ERANGE, INT64_MIN, 0},
                               {"12abc", 10, false, -EINVAL, 12, 0},
                               {"0x", 16, true, 0, 0, 1},
                           });
    struct U64Case {
        const char *text;
        int ret;
        uint64_t value;
    } const ucases[] = {
        {"18446744073709551615", 0, UINT64_MAX},
        {"18446744073709551616", -ERANGE, UINT64_MAX},
        {"-1", 0, UINT64_MAX},  // wraps, as the C library does
        {"0x8000000000000000", 0, 0x8000000000000000ull},
        {"12abc", -EINVAL, 12},
    };
    for (const auto &c : ucases) {
        uint64_t v = 7;
        // Base 0 lets the prefix choose the base, which the hexadecimal row relies on.
        EXPECT_EQ(zuvo_strtou64(c.text, nullptr, 0, &v), c.ret) << c.text;
        EXPECT_EQ(v, c.value) << c.text;
    }
}

// The bases 1 and 37 lie just outside the accepted values, while 0 passes the asserted condition.
// The pattern is matched against the assertion's message, so rewording the condition in the parser
// breaks this test.
TEST(CutilsStrtoDeathTest, BadBaseAsserts)
{
    int v;
    EXPECT_DEATH(zuvo_strtoi("1", nullptr, 1, &v), "base <= 36 && base != 1");
    EXPECT_DEATH(zuvo_strtoi("1", nullptr, 37, &v), "base <= 36 && base != 1");
}

// '.' stays the decimal separator under a comma locale, and a comma is not
// taken for one: sizes like "1.5k" from the command line read the same.
TEST(CutilsStrto, DoublesIgnoreTheLocaleDecimalSeparator)
{
    CommaLocale comma;
    // Under a locale with a decimal point the checks below would prove nothing, so the test stops
    // here when the comma locale is not active.
    ASSERT_TRUE(comma.active());
    double d = 0;
    const char *end;
    EXPECT_EQ(zuvo_strtod("1.5x", &end, &d), 0);
    EXPECT_EQ(d, 1.5);
    EXPECT_STREQ(end, "x");
    // Parsing ends at the comma and still succeeds, because the end pointer takes over the
    // remaining ",5".
    EXPECT_EQ(zuvo_strtod("2,5", &end, &d), 0);
    EXPECT_EQ(d, 2.0);
    EXPECT_STREQ(end, ",5");
    EXPECT_EQ(zuvo_strtod_finite("-0.25", nullptr, &d), 0);
    EXPECT_EQ(d, -0.25);
    uint64_t size = 0;
    EXPECT_EQ(zuvo_strtosz("1.5k", nullptr, &size), 0);
    // 1.5 * 1024 = 1536; had parsing stopped at the point, the value could not come out as this.
    EXPECT_EQ(size, 1536u);
}

// The plain parser accepts infinity, while the finite one rejects both "inf" and "nan". Overflow
// ("1e999") and underflow ("1e-999") are both reported as -ERANGE.
TEST(CutilsStrto, Doubles)
{
    double d = 1;
    const char *end;
    EXPECT_EQ(zuvo_strtod("1.5x", &end, &d), 0);
    EXPECT_EQ(d, 1.5);
    EXPECT_STREQ(end, "x");
    EXPECT_EQ(zuvo_strtod("1.5x", nullptr, &d), -EINVAL);
    EXPECT_EQ(zuvo_strtod("1e999", nullptr, &d), -ERANGE);
    EXPECT_EQ(zuvo_strtod("1e-999", nullptr, &d), -ERANGE);
    EXPECT_EQ(zuvo_strtod("inf", nullptr, &d), 0);
    EXPECT_TRUE(isinf(d));
    EXPECT_EQ(zuvo_strtod("", &end, &d), -EINVAL);

    // Kept in a variable so that end can be compared with the start of the same string: a rejected
    // "inf" counts as nothing consumed and stores 0.
    const char *text = "inf";
    d = 5;
    EXPECT_EQ(zuvo_strtod_finite(text, &end, &d), -EINVAL);
    EXPECT_EQ(d, 0.0);
    EXPECT_EQ(end, text);
    EXPECT_EQ(zuvo_strtod_finite("nan", nullptr, &d), -EINVAL);
    EXPECT_EQ(zuvo_strtod_finite("-2.25", nullptr, &d), 0);
    EXPECT_EQ(d, -2.25);
    EXPECT_EQ(zuvo_strtod_finite("1e-999", nullptr, &d), -ERANGE);
    EXPECT_EQ(zuvo_strtod_finite("2.5 ", nullptr, &d), -EINVAL);

    // A null text is -EINVAL with result 0, with or without an end pointer.
    for (const char **endp : {&end, static_cast<const char **>(nullptr)}) {
        // Setting d again before each call shows that the 0 was written by that call and not left
        // over from the one before.
        d = 5;
        EXPECT_EQ(zuvo_strtod(nullptr, endp, &d), -EINVAL);
        EXPECT_EQ(d, 0.0);
        d = 5;
        EXPECT_EQ(zuvo_strtod_finite(nullptr, endp, &d), -EINVAL);
        EXPECT_EQ(d, 0.0);
    }
}

// Unlike zuvo_strtou64, which wraps "-1", parse_uint answers the rows with a minus sign with
// -ERANGE and 0, even "-0". The end pointer still moves past the number, to 3 for " -5". Overflow
// is also -ERANGE but stores UINT64_MAX, so the stored value tells the two cases apart.
TEST(CutilsParseUint, Cases)
{
    struct {
        const char *text;
        bool with_end;
        int ret;
        uint64_t value;
        int end;
    } const cases[] = {
        {" -5", false, -ERANGE, 0, 0},
        {" -5", true, -ERANGE, 0, 3},
        {"-0", false, -ERANGE, 0, 0},
        {"42", false, 0, 42, 0},
        {"42 ", false, -EINVAL, 42, 0},
        {"42 ", true, 0, 42, 2},
        {"", true, -EINVAL, 0, 0},
        {"x", false, -EINVAL, 0, 0},
        {"18446744073709551616", true, -ERANGE, UINT64_MAX, 20},
    };
    for (const auto &c : cases) {
        const char *end = nullptr;
        // No row expects 99, so an unwritten result shows up as a mismatch.
        uint64_t v = 99;
        EXPECT_EQ(parse_uint(c.text, c.with_end ? &end : nullptr, 0, &v), c.ret) << c.text;
        EXPECT_EQ(v, c.value) << c.text;
        if (c.with_end) {
            EXPECT_EQ(end - c.text, c.end) << c.text;
        }
    }
    uint64_t v = 1;
    EXPECT_EQ(parse_uint(nullptr, nullptr, 0, &v), -EINVAL);
    EXPECT_EQ(v, 0u);
    // This form has no end pointer, so the whole text must be a number: "0x10" is 16 under base 0,
    // but the "k" in "10k" is an error.
    EXPECT_EQ(parse_uint_full("0x10", 0, &v), 0);
    EXPECT_EQ(v, 16u);
    EXPECT_EQ(parse_uint_full("10k", 0, &v), -EINVAL);
}

// Selects the parser for a row. SZ reads a bare number as bytes and scales suffixes by 1024.
// SZ_MIB reads a bare number as MiB, so "2" is 2097152, but an explicit suffix wins and "1b" is 1.
// SZ_METRIC scales suffixes by 1000.
enum SzKind { SZ, SZ_MIB, SZ_METRIC };

// The failing rows store 0, unlike the integer parsers, which keep a partial or clamped value.
// Where end is checked, -EINVAL leaves it at the start of the text and -ERANGE moves it past what
// was read.
struct SizeCase {
    SzKind kind;
    const char *text;
    bool with_end;
    int ret;
    uint64_t value;
    int end;
};

// Several rows settle ambiguous spellings. In "1e3" the "e" is the exa suffix and not an exponent,
// giving 2^60 with "3" left over. In "0x1b" the "b" is a hex digit, giving 27, and hex numbers
// take neither a suffix nor a fraction. "16E" is 16 * 2^60 = 2^64, one more than a uint64_t can
// hold. A fraction of a bare byte count, "1.5", is refused, while "1.5M" is 1.5 * 1048576 =
// 1572864.
TEST(CutilsStrtosz, EdgeCases)
{
    const SizeCase cases[] = {
        {SZ, "0", false, 0, 0, 0},
        {SZ, "1k", false, 0, 1024, 0},
        {SZ, "1K", false, 0, 1024, 0},
        {SZ, "12345", false, 0, 12345, 0},
        {SZ, "1b", false, 0, 1, 0},
        {SZ, "1.5M", false, 0, 1572864, 0},
        {SZ, "1.k", false, 0, 1024, 0},
        {SZ, ".5k", false, 0, 512, 0},
        {SZ, "0.5e", false, 0, 1ull << 59, 0},
        {SZ, "1.5", false, -EINVAL, 0, 0},
        {SZ, "1.5", true, -EINVAL, 0, 0},
        {SZ, "0x1000", false, 0, 4096, 0},
        {SZ, "0x1b", false, 0, 27, 0},
        {SZ, "0x10M", true, -EINVAL, 0, 0},
        {SZ, "0x1.8k", false, -EINVAL, 0, 0},
        {SZ, "16E", true, -ERANGE, 0, 3},
        {SZ, "15.9999E", false, 0, 0xffff972474538f00ull, 0},
        {SZ, "18446744073709551615", false, 0, UINT64_MAX, 0},
        {SZ, "18446744073709551616", true, -ERANGE, 0, 20},
        {SZ, "1e3", true, 0, 1ull << 60, 2},
        {SZ, "1e3", false, -EINVAL, 0, 0},
        {SZ, "1E", false, 0, 1ull << 60, 0},
        {SZ, "1g", false, 0, 1ull << 30, 0},
        {SZ, "1T", false, 0, 1ull << 40, 0},
        {SZ, "1P", false, 0, 1ull << 50, 0},
        {SZ, "1kx", true, 0, 1024, 2},
        {SZ, "1kx", false, -EINVAL, 0, 0},
        {SZ, "1 k", false, -EINVAL, 0, 0},
        {SZ, "-1", true, -ERANGE, 0, 2},
        {SZ, "-0", false, -ERANGE, 0, 0},
        {SZ, "-.5k", true, -ERANGE, 0, 3},
        {SZ, "-.5", false, -ERANGE, 0, 0},
        {SZ, "inf", true, -EINVAL, 0, 0},
        {SZ, "nan", false, -EINVAL, 0, 0},
        {SZ, "", true, -EINVAL, 0, 0},
        {SZ, "k", true, -EINVAL, 0, 0},
        {SZ, "010", false, 0, 10, 0},  // no octal
        {SZ, "1.0000000000000000001k", false, 0, 1024, 0},
        {SZ, "0.00000000000000000001k", false, 0, 0, 0},
        {SZ, "1.9999999999999999999999k", false, 0, 2048, 0},
        {SZ, "0.9999999999999999999999k", false, 0, 1024, 0},  // rounds to exactly 1.0
        {SZ, "1.5.k", true, -EINVAL, 0, 0},
        {SZ_MIB, "2", false, 0, 2097152, 0},
        {SZ_MIB, "1.5", false, 0, 1572864, 0},
        {SZ_MIB, "1b", false, 0, 1, 0},
        {SZ_MIB, "1k", false, 0, 1024, 0},
        {SZ_METRIC, "1k", false, 0, 1000, 0},
        {SZ_METRIC, "1.5M", false, 0, 1500000, 0},
        {SZ_METRIC, "12", false, 0, 12, 0},
        {SZ_METRIC, "18446744073709551615E", false, -ERANGE, 0, 0},
    };
    for (const auto &c : cases) {
        const char *end = nullptr;
        uint64_t v = 0x5a5a;
        int ret;
        const char **endp = c.with_end ? &end : nullptr;
        switch (c.kind) {
        case SZ:
            ret = zuvo_strtosz(c.text, endp, &v);
            break;
        case SZ_MIB:
            ret = zuvo_strtosz_MiB(c.text, endp, &v);
            break;
        // Handles SZ_METRIC; using default means ret is assigned on every path through the switch.
        default:
            ret = zuvo_strtosz_metric(c.text, endp, &v);
            break;
        }
        SCOPED_TRACE(std::string("\"") + c.text + "\" kind " + std::to_string(c.kind) +
                     (c.with_end ? " with end" : ""));
        EXPECT_EQ(ret, c.ret);
        EXPECT_EQ(v, c.value);
        if (c.with_end) {
            EXPECT_EQ(end - c.text, c.end);
        }
    }
    uint64_t v = 1;
    const char *end = "x";
    EXPECT_EQ(zuvo_strtosz(nullptr, &end, &v), -EINVAL);
    EXPECT_EQ(v, 0u);

    // A fraction too small for a double still counts as more than nothing.
    std::string tiny = "0." + std::string(400, '0') + "1k";
    // The number is 1e-401, far below the smallest positive double of about 4.9e-324. With a unit
    // it is valid and rounds down to 0 bytes.
    EXPECT_EQ(zuvo_strtosz(tiny.c_str(), nullptr, &v), 0);
    EXPECT_EQ(v, 0u);
    tiny = "0." + std::string(400, '0') + "1";
    EXPECT_EQ(zuvo_strtosz(tiny.c_str(), nullptr, &v), -EINVAL);  // needs a unit
}

// Every rejected text yields -1, the same as the text "-1" itself, so a caller cannot tell the
// reasons apart. "2147483648" is INT_MAX + 1 and must not wrap to a negative descriptor.
TEST(CutilsMisc, ParseFdAndDebugEnv)
{
    EXPECT_EQ(zuvo_parse_fd("17"), 17);
    EXPECT_EQ(zuvo_parse_fd("0"), 0);
    EXPECT_EQ(zuvo_parse_fd("-1"), -1);
    EXPECT_EQ(zuvo_parse_fd("3x"), -1);
    EXPECT_EQ(zuvo_parse_fd(""), -1);
    EXPECT_EQ(zuvo_parse_fd("99999999999999999999"), -1);
    EXPECT_EQ(zuvo_parse_fd("2147483648"), -1);

    const char *name = "ZUVO_TEST_DEBUG_LEVEL";
    // Clears a value inherited from the environment so that the fallback, the last argument, is
    // what comes back. The middle argument is the highest level accepted.
    g_unsetenv(name);
    EXPECT_EQ(parse_debug_env(name, 3, 1), 1);
    g_setenv(name, "2", TRUE);
    EXPECT_EQ(parse_debug_env(name, 3, 1), 2);
    g_setenv(name, "abc", TRUE);
    EXPECT_EQ(parse_debug_env(name, 3, 1), 1);
    // Capture starts after the "abc" case, so the output holds just the two out-of-range calls.
    // The search below is satisfied if either of them printed the warning.
    testing::internal::CaptureStderr();
    g_setenv(name, "4", TRUE);
    EXPECT_EQ(parse_debug_env(name, 3, 1), 1);
    g_setenv(name, "99999999999999999999", TRUE);
    // The fallback changes to 0 here, which shows that the result follows the argument and is not
    // a fixed 1.
    EXPECT_EQ(parse_debug_env(name, 3, 0), 0);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("warning: ZUVO_TEST_DEBUG_LEVEL not in [0, 3]"), std::string::npos) << err;
    g_unsetenv(name);
}

// Each byte carries seven bits, lowest first, and its top bit says that another byte follows. So
// 0x80 becomes 0x80 0x01, and 0x3fff, fourteen set bits, is the largest value that fits two bytes.
TEST(CutilsMisc, Uleb128)
{
    const struct {
        uint32_t n;
        int len;
        uint8_t b0, b1;
    } rows[] = {{0, 1, 0, 0}, {0x7f, 1, 0x7f, 0}, {0x80, 2, 0x80, 0x01}, {0x3fff, 2, 0xff, 0x7f}};
    for (const auto &r : rows) {
        // The 0xee fill reveals a one-byte encoding that also writes the second byte.
        uint8_t buf[2] = {0xee, 0xee};
        EXPECT_EQ(uleb128_encode_small(buf, r.n), r.len);
        EXPECT_EQ(buf[0], r.b0);
        if (r.len == 2) {
            EXPECT_EQ(buf[1], r.b1);
        } else {
            EXPECT_EQ(buf[1], 0xee);
        }
        uint32_t back = 0;
        EXPECT_EQ(uleb128_decode_small(buf, &back), r.len);
        EXPECT_EQ(back, r.n);
    }
    // The second byte still has its top bit set, so the value would need a third byte; the small
    // decoder returns -1 instead of reading on.
    const uint8_t three[] = {0x80, 0x80, 0x01};
    uint32_t n;
    EXPECT_EQ(uleb128_decode_small(three, &n), -1);
}

// Each call breaks one half of an asserted condition. 0x4000 is one past the two-byte limit, 1 is
// not a multiple of three, and 21 and 70 are proper multiples that lie one step beyond the last
// prefixes, at 18 and 60. The parentheses are escaped because the pattern is a regular expression.
TEST(CutilsMiscDeathTest, Asserts)
{
    uint8_t buf[2];
    EXPECT_DEATH(uleb128_encode_small(buf, 0x4000), "n <= 0x3fff");
    EXPECT_DEATH(si_prefix(1), "idx % 3 == 0 && idx / 3 < ARRAY_SIZE\\(prefixes\\)");
    EXPECT_DEATH(si_prefix(21), "idx % 3 == 0 && idx / 3 < ARRAY_SIZE\\(prefixes\\)");
    EXPECT_DEATH(iec_binary_prefix(70), "exp2 % 10 == 0 && exp2 / 10 < ARRAY_SIZE\\(prefixes\\)");
}

// Sizes move to the next unit at 1000 and not at 1024, though they are still divided by 1024: 1000
// / 1024 prints as 0.977 KiB, and 1023 MiB as 0.999 GiB. Three significant digits round UINT64_MAX
// up to 16 EiB. Frequencies divide by 1000.
TEST(CutilsPrefixes, SizeAndFrequencyText)
{
    EXPECT_STREQ(si_prefix(-18), "a");
    EXPECT_STREQ(si_prefix(-3), "m");
    EXPECT_STREQ(si_prefix(0), "");
    EXPECT_STREQ(si_prefix(18), "E");
    EXPECT_STREQ(iec_binary_prefix(0), "");
    EXPECT_STREQ(iec_binary_prefix(60), "Ei");

    const struct {
        uint64_t v;
        const char *text;
    } sizes[] = {
        {0, "0 B"},
        {999, "999 B"},
        {1000, "0.977 KiB"},
        {1024, "1 KiB"},
        {1536, "1.5 KiB"},
        {1023ull << 20, "0.999 GiB"},
        {UINT64_MAX, "16 EiB"},
    };
    for (const auto &s : sizes) {
        // The caller owns the returned string; g_autofree releases it at the end of each pass.
        g_autofree char *t = size_to_str(s.v);
        EXPECT_STREQ(t, s.text) << s.v;
    }
    const struct {
        uint64_t v;
        const char *text;
    } freqs[] = {{0, "0 Hz"}, {999, "999 Hz"}, {1000, "1 KHz"}, {2400000000ull, "2.4 GHz"}};
    for (const auto &f : freqs) {
        g_autofree char *t = freq_to_str(f.v);
        EXPECT_STREQ(t, f.text) << f.v;
    }
}

TEST(CutilsStrings, BoundedCopies)
{
    char buf[8];
    memset(buf, 'z', sizeof(buf));
    // Pads up to the given size and adds no terminator, so the buffer is compared by length and
    // its last two bytes must still be "z".
    strpadcpy(buf, 6, "abc", ' ');
    EXPECT_EQ(std::string(buf, 8), "abc   zz");
    // Just two bytes are written: the "c" from the previous call stays, which shows that a source
    // that is too long is cut without a terminator.
    strpadcpy(buf, 2, "xyz", ' ');
    EXPECT_EQ(std::string(buf, 8), "xyc   zz");

    memset(buf, 'z', sizeof(buf));
    // The size includes the terminator, so 4 leaves room for three characters.
    pstrcpy(buf, 4, "abcdef");
    EXPECT_STREQ(buf, "abc");
    // With size 0 there is no room even for a terminator, and the buffer must stay as it was.
    pstrcpy(buf, 0, "q");
    EXPECT_STREQ(buf, "abc");
    // The size is that of the whole buffer and not the space left: five characters plus the
    // terminator fill it, so the next append changes nothing.
    EXPECT_EQ(pstrcat(buf, 6, "xyz"), buf);
    EXPECT_STREQ(buf, "abcxy");
    pstrcat(buf, 6, "more");
    EXPECT_STREQ(buf, "abcxy");
}

TEST(CutilsStrings, PrefixSplitAndCompare)
{
    const char *rest = nullptr;
    EXPECT_TRUE(strstart("file:foo", "file:", &rest));
    EXPECT_STREQ(rest, "foo");
    EXPECT_FALSE(strstart("File:foo", "file:", &rest));
    EXPECT_TRUE(stristart("File:foo", "FILE:", &rest));
    EXPECT_STREQ(rest, "foo");
    EXPECT_TRUE(strstart("abc", "", nullptr));
    EXPECT_FALSE(strstart("ab", "abc", nullptr));

    char text[] = "a,b;;c";
    char *input = text;
    // The two adjacent semicolons produce an empty piece instead of being merged. After the last
    // piece input becomes null, and a further call returns null, which is what ends a loop over
    // the pieces.
    EXPECT_STREQ(zuvo_strsep(&input, ",;"), "a");
    EXPECT_STREQ(zuvo_strsep(&input, ",;"), "b");
    EXPECT_STREQ(zuvo_strsep(&input, ",;"), "");
    EXPECT_STREQ(zuvo_strsep(&input, ",;"), "c");
    EXPECT_EQ(input, nullptr);
    EXPECT_EQ(zuvo_strsep(&input, ","), nullptr);

    const char *s = "hello";
    EXPECT_EQ(zuvo_strchrnul(s, 'l'), s + 2);
    // A missing character yields the terminator's position, offset 5, and not null.
    EXPECT_EQ(zuvo_strchrnul(s, 'q'), s + 5);

    const char *names[] = {"b", nullptr, "a"};
    // The comparison takes pointers to the array elements, the form a sort callback receives, and
    // orders a null string before the others.
    EXPECT_LT(zuvo_pstrcmp0(&names[1], &names[0]), 0);
    EXPECT_GT(zuvo_pstrcmp0(&names[0], &names[2]), 0);
    EXPECT_EQ(zuvo_pstrcmp0(&names[1], &names[1]), 0);
    EXPECT_STREQ(str_array_elem_or_null(names, 3, 2), "a");
    // Index 3 equals the element count, so the result is null and the array is not read past its
    // end.
    EXPECT_EQ(str_array_elem_or_null(names, 3, 3), nullptr);
}

// The rows cover a leap day in 2000, the missing one in 2100, and 2147483648, one past the 32-bit
// signed range. The last second of 1969 gives -1, so here -1 is a valid time and not an error
// mark.
TEST(CutilsTime, MktimegmMatchesKnownDates)
{
    const struct {
        int y, mon, d, h, mi, s;
        int64_t t;
    } rows[] = {
        {1970, 1, 1, 0, 0, 0, 0},
        {2000, 2, 29, 12, 0, 0, 951825600},
        {2000, 3, 1, 0, 0, 0, 951868800},
        {2038, 1, 19, 3, 14, 8, 2147483648ll},
        {1969, 12, 31, 23, 59, 59, -1},
        {2100, 3, 1, 0, 0, 0, 4107542400ll},
    };
    for (const auto &r : rows) {
        struct tm tm = {};
        // struct tm counts years from 1900 and months from 0, while the rows use calendar numbers.
        tm.tm_year = r.y - 1900;
        tm.tm_mon = r.mon - 1;
        tm.tm_mday = r.d;
        tm.tm_hour = r.h;
        tm.tm_min = r.mi;
        tm.tm_sec = r.s;
        EXPECT_EQ((int64_t)mktimegm(&tm), r.t) << r.y << "-" << r.mon << "-" << r.d;
    }
}

// The executable's directory and the relocation of configured paths; one
// test because the bundle directory lives beside the test binary.
TEST(CutilsPaths, ExecDirAndRelocation)
{
    // Has to run before the directory is read. The argument is no real path, yet the result must
    // be the test binary's own directory.
    zuvo_init_exec_dir("ignored");
    std::string exec = zuvo_get_exec_dir();
    ASSERT_FALSE(exec.empty());
    EXPECT_EQ(exec, zuvo_test_build_path("tests"));
    zuvo_init_exec_dir("again");  // once only
    EXPECT_EQ(exec, zuvo_get_exec_dir());

    // Build settings: prefix /usr/local, binary directory /usr/local/bin.
    const struct {
        const char *dir, *rel;
    } rows[] = {
        {"/usr/local/share/zuvo", "/../share/zuvo"},
        {"/usr/local/bin", ""},
        {"/usr/local/bin/helpers", "/helpers"},
        {"/usr/local", "/.."},
        {"/usr/local/./share//zuvo", "/../share//zuvo"},
        {"\\usr\\local", nullptr},
        {"/usr/localx/share", nullptr},
        {"/opt/zuvo", nullptr},
        {"relative/dir", nullptr},
    };
    std::string bundle = exec + "/zuvo-bundle";
    // Clears a bundle directory left by an interrupted run, since its presence would change every
    // result in the loop below. Failure is ignored because the directory is normally absent.
    g_rmdir(bundle.c_str());
    for (const auto &r : rows) {
        g_autofree char *p = get_relocated_path(r.dir);
        // The executable's directory stands in for /usr/local/bin, so /usr/local/share/zuvo
        // becomes "/../share/zuvo" after it. A null rel means the path comes back unchanged, as
        // for /usr/localx, which shares leading letters with the prefix but not a whole component.
        std::string want = r.rel ? exec + r.rel : r.dir;
        EXPECT_EQ(std::string(p), want) << r.dir;
    }

    // Once this directory exists, both paths are placed below it in full, even the relative one,
    // which gains a slash. It is removed right after the two calls so that later runs start
    // without it.
    ASSERT_EQ(g_mkdir(bundle.c_str(), 0755), 0);
    g_autofree char *a = get_relocated_path("/usr/local/share/zuvo");
    g_autofree char *b = get_relocated_path("relative");
    g_rmdir(bundle.c_str());
    EXPECT_EQ(std::string(a), bundle + "/usr/local/share/zuvo");
    EXPECT_EQ(std::string(b), bundle + "/relative");
}

}  // namespace
