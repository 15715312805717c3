// The edge-value table and the control words every x87 path is checked
// over.
#pragma once

#include "fp-guard.h"

#include <vector>

namespace
{

// Supplies the operands and control words that the x87 path comparisons loop over. Each operand
// carries a hand-assigned class, which the tests use to predict whether the host unit may take the
// operation: ZERO and NORMAL can qualify, OTHER does not. Nothing derives the class from the bits,
// so a new entry must be given the right one.
enum Kind { ZERO, NORMAL, OTHER };

struct X80Case {
    floatx80 v;
    Kind kind;
    const char *name;
};

// The f32 and f64 edges sit on both sides of the exponent ranges that the store tests expect the
// host to handle. "f32 high edge" has exponent 0x407D, or 126: even rounded up it becomes 2^127,
// still finite in single.
const X80Case kX80[] = {
    {fx(0x0000, 0), ZERO, "+0"},
    {fx(0x8000, 0), ZERO, "-0"},
    {fx(0x3FFF, 1ULL << 63), NORMAL, "1"},
    {fx(0xBFFF, 1ULL << 63), NORMAL, "-1"},
    {fx(0x3FFF, 0xC000000000000000ULL), NORMAL, "1.5"},
    {fx(0x4000, 0xC000000000000000ULL), NORMAL, "3"},
    {fx(0x3FFD, 0xAAAAAAAAAAAAAAABULL), NORMAL, "1/3"},
    {fx(0xBFFF, 0xFFFFFFFFFFFFFFFFULL), NORMAL, "-(2-ulp)"},
    {fx(0x0001, 1ULL << 63), NORMAL, "min normal"},
    {fx(0x8001, 0xC000000000000001ULL), NORMAL, "-min normal*1.5+"},
    {fx(0x7FFE, ~0ULL), NORMAL, "max"},
    {fx(0xFFFE, 1ULL << 63), NORMAL, "-2^16383"},
    {fx(0x3F81, 0xFFFFFF0000000001ULL), NORMAL, "f32 low edge"},
    {fx(0x3F80, 1ULL << 63), NORMAL, "f32 low edge-1"},
    {fx(0x407D, 0xFFFFFFFFFFFFFFFFULL), NORMAL, "f32 high edge"},
    {fx(0x407E, 1ULL << 63), NORMAL, "f32 high edge+1"},
    {fx(0x3C01, 0x8000000000000C00ULL), NORMAL, "f64 low edge"},
    {fx(0x3C00, 0xFFFFFFFFFFFFFFFFULL), NORMAL, "f64 low edge-1"},
    {fx(0x43FD, 0xFFFFFFFFFFFFFC01ULL), NORMAL, "f64 high edge"},
    {fx(0xC3FE, 1ULL << 63), NORMAL, "f64 high edge+1"},
    {fx(0x0000, 1), OTHER, "denormal"},
    {fx(0x8000, 0x7FFFFFFFFFFFFFFFULL), OTHER, "-denormal"},
    {fx(0x0000, 1ULL << 63), OTHER, "pseudo-denormal"},
    {fx(0x3FFF, 1ULL << 62), OTHER, "unnormal"},
    {fx(0x7FFF, 1ULL << 63), OTHER, "+inf"},
    {fx(0xFFFF, 1ULL << 63), OTHER, "-inf"},
    {fx(0x7FFF, 0xC000000000000001ULL), OTHER, "qnan"},
    {fx(0xFFFF, 0x8000000000000001ULL), OTHER, "snan"},
    {fx(0x7FFF, 0), OTHER, "pseudo-inf"},
};

struct F32Case {
    uint32_t v;
    Kind kind;
};
// Entries are raw bit patterns without names, so failure messages show them in decimal: 0x3F800000
// appears as 1065353216.
const F32Case kF32[] = {
    {0x00000000, ZERO},   {0x80000000, ZERO},   {0x3F800000, NORMAL}, {0xBFC00000, NORMAL},
    {0x3EAAAAAB, NORMAL}, {0x00800000, NORMAL}, {0x7F7FFFFF, NORMAL}, {0xFF7FFFFF, NORMAL},
    {0x00000001, OTHER},  {0x807FFFFF, OTHER},  {0x7F800000, OTHER},  {0xFF800000, OTHER},
    {0x7FC00000, OTHER},  {0x7F800001, OTHER},
};

struct F64Case {
    uint64_t v;
    Kind kind;
};
const F64Case kF64[] = {
    {0, ZERO},
    {1ULL << 63, ZERO},
    {0x3FF0000000000000ULL, NORMAL},
    {0xBFF8000000000000ULL, NORMAL},
    {0x3FD5555555555555ULL, NORMAL},
    {0x0010000000000000ULL, NORMAL},
    {0x7FEFFFFFFFFFFFFFULL, NORMAL},
    {0x0000000000000001ULL, OTHER},
    {0x800FFFFFFFFFFFFFULL, OTHER},
    {0x7FF0000000000000ULL, OTHER},
    {0x7FF8000000000000ULL, OTHER},
    {0x7FF0000000000001ULL, OTHER},
};

// All masked x PC 00/10/11 x RC 0-3, one unmasked, the reserved PC 01.
std::vector<uint16_t> control_words()
{
    std::vector<uint16_t> v;
    for (uint16_t pc : {0x000, 0x200, 0x300}) {
        for (uint16_t rc = 0; rc < 4; rc++) {
            // Rounding control sits in bits 10-11: pc 0x200 with rc 1 gives 0x067F.
            v.push_back(0x7F | pc | uint16_t(rc << 10));
        }
    }
    // Bit 0 is clear, which unmasks the invalid exception.
    v.push_back(0x037E);
    // All exceptions stay masked here, so the precision field alone makes this word special.
    v.push_back(0x017F);
    return v;
}

} // namespace
