// Bit counts, power-of-two rounding, bit reversal, bit fields and rotations.
#include "util/osdep.h"
#include "util/bitops.h"
#include "util/host-utils.h"

#include <gtest/gtest.h>

namespace {

// Checks the host bit helpers against literal expected values, so a failure points at one helper
// and one input. Tables serve the cases where several helpers take the same input, and a failing
// row prints that input. The tests share no state and depend on no order. Bad field arguments are
// tried in death tests, because the failed assertion ends the process that makes the call.
TEST(HostUtils, CountsOfEdgeValues)
{
    struct {
        uint64_t v;
        int clz64_, ctz64_, ctpop64_;
    } const rows[] = {
        {0, 64, 64, 0},
        {1, 63, 0, 1},
        {0x8000000000000000ull, 0, 63, 1},
        {~0ull, 0, 0, 64},
        {0x00f0000000000100ull, 8, 8, 5},
    };
    // Zero is a defined input here: both zero counts give the full width, 64. In the last row the
    // top byte gives 8 leading zeros, bit 8 gives 8 trailing ones, and 4 + 1 bits are set.
    for (const auto &r : rows) {
        EXPECT_EQ(clz64(r.v), r.clz64_) << std::hex << r.v;
        EXPECT_EQ(ctz64(r.v), r.ctz64_) << std::hex << r.v;
        EXPECT_EQ(ctpop64(r.v), r.ctpop64_) << std::hex << r.v;
    }
    EXPECT_EQ(clz32(0), 32);
    EXPECT_EQ(ctz32(0), 32);
    EXPECT_EQ(clz32(1), 31);
    EXPECT_EQ(clo32(0xff000000u), 8);
    EXPECT_EQ(cto32(0x7u), 3);
    EXPECT_EQ(clo64(~0ull), 64);
    EXPECT_EQ(cto64(0), 0);
    EXPECT_EQ(ctpop8(0xff), 8);
    EXPECT_EQ(ctpop16(0x8001), 2);
    EXPECT_EQ(ctpop32(0xffffffffu), 32);
    // The sign bit itself is not counted, only its copies below it: 0 and all ones give 31, while
    // 0x40000000 gives 0 because bit 30 already differs.
    EXPECT_EQ(clrsb32(0), 31);
    EXPECT_EQ(clrsb32(0xffffffffu), 31);
    EXPECT_EQ(clrsb32(0x40000000u), 0);
    EXPECT_EQ(clrsb64(1), 62);
}

TEST(HostUtils, PowersOfTwo)
{
    struct {
        uint64_t v, floor, ceil;
        bool pow2;
    } const rows[] = {
        {0, 0, 1, false},
        {1, 1, 1, true},
        {2, 2, 2, true},
        {3, 2, 4, false},
        {4097, 4096, 8192, false},
        {0x8000000000000000ull, 0x8000000000000000ull, 0x8000000000000000ull, true},
        {0x8000000000000001ull, 0x8000000000000000ull, 0, false},
    };
    // For the last row the next power would be 2^64, which does not fit, so pow2ceil gives 0.
    for (const auto &r : rows) {
        EXPECT_EQ(pow2floor(r.v), r.floor) << r.v;
        EXPECT_EQ(pow2ceil(r.v), r.ceil) << r.v;
        EXPECT_EQ(is_power_of_2(r.v), r.pow2) << r.v;
    }
}

TEST(HostUtils, BitReversalAndWideMultiply)
{
    EXPECT_EQ(revbit8(0x01), 0x80);
    EXPECT_EQ(revbit8(0x35), 0xac);
    EXPECT_EQ(revbit16(0x0001), 0x8000);
    EXPECT_EQ(revbit32(0x00000001u), 0x80000000u);
    EXPECT_EQ(revbit32(0x12345678u), 0x1e6a2c48u);
    EXPECT_EQ(revbit64(0x1ull), 0x8000000000000000ull);
    uint64_t lo, hi;
    // (2^64 - 1)^2 is 2^128 - 2^65 + 1, so the low half is 1 and the high half 2^64 - 2.
    mulu64(&lo, &hi, ~0ull, ~0ull);
    EXPECT_EQ(lo, 1u);
    EXPECT_EQ(hi, ~0ull - 1);
    muls64(&lo, &hi, -1, 1);
    EXPECT_EQ(lo, ~0ull);
    EXPECT_EQ(hi, ~0ull);
    // The product needs more than 64 bits although the quotient fits.
    EXPECT_EQ(muldiv64(1ull << 61, 1000, 500), 1ull << 62);
    EXPECT_EQ(muldiv64(~0ull, 3, 3), ~0ull);
}

TEST(Bitops, SingleBits)
{
    uint32_t map[2] = {};
    // With 32-bit words, bit 33 is bit 1 of map[1], hence the value 2.
    set_bit(33, map);
    EXPECT_EQ(map[1], 2u);
    EXPECT_TRUE(test_bit(33, map));
    EXPECT_FALSE(test_and_set_bit(0, map));
    EXPECT_TRUE(test_and_set_bit(0, map));
    change_bit(0, map);
    EXPECT_FALSE(test_bit(0, map));
    set_bit_atomic(63, map);
    EXPECT_EQ(map[1], 0x80000002u);
    clear_bit_atomic(33, map);
    clear_bit(63, map);
    EXPECT_EQ(map[1], 0u);
}

TEST(Bitops, FieldsAndRotations)
{
    EXPECT_EQ(extract32(0xdeadbeefu, 8, 8), 0xbeu);
    EXPECT_EQ(extract32(0xdeadbeefu, 0, 32), 0xdeadbeefu);
    EXPECT_EQ(extract16(0xbeef, 12, 4), 0xbu);
    EXPECT_EQ(extract64(0x123456789abcdef0ull, 60, 4), 0x1u);
    EXPECT_EQ(sextract32(0x00000080u, 4, 4), -8);
    EXPECT_EQ(sextract32(0x00000070u, 4, 4), 7);
    EXPECT_EQ(sextract64(0x8000000000000000ull, 63, 1), -1);
    EXPECT_EQ(deposit32(0xffffffffu, 4, 8, 0), 0xfffff00fu);
    // Only the low 4 bits of 0xff fit the field; the rest must not spill over.
    EXPECT_EQ(deposit32(0, 28, 4, 0xff), 0xf0000000u);
    EXPECT_EQ(deposit64(0, 32, 32, 0x1234), 0x0000123400000000ull);
    EXPECT_EQ(rol32(0x80000001u, 1), 0x00000003u);
    EXPECT_EQ(ror32(0x80000001u, 1), 0xc0000000u);
    EXPECT_EQ(rol32(0x12345678u, 0), 0x12345678u);
    EXPECT_EQ(rol64(0x8000000000000000ull, 4), 0x8ull);
    EXPECT_EQ(ror64(0x1ull, 64), 0x1ull);
}

TEST(BitopsDeathTest, BadFieldAsserts)
{
    // Bits 30 to 32 would run one past the top of the word.
    EXPECT_DEATH(extract32(0, 30, 3), "start >= 0 && length > 0 && length <= 32 - start");
    EXPECT_DEATH(deposit64(0, 0, 0, 0), "start >= 0 && length > 0 && length <= 64 - start");
    EXPECT_DEATH(extract16(0, -1, 2), "start >= 0 && length > 0 && length <= 16 - start");
}

}  // namespace
