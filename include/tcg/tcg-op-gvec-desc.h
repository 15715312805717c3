// The 32-bit descriptor of a generic vector operation, built at translation
// time and read by the out-of-line helpers: bits 0-7 the maximum size in
// 8-byte units minus one, bits 8-9 the operation size (0 = 8, 1 = 16,
// 3 = 32 bytes, 2 = the maximum size), bits 10-31 a signed data field.
#pragma once

#include <cstdint>

#define SIMD_MAXSZ_SHIFT 0
#define SIMD_MAXSZ_BITS 8
#define SIMD_OPRSZ_SHIFT (SIMD_MAXSZ_SHIFT + SIMD_MAXSZ_BITS)
#define SIMD_OPRSZ_BITS 2
#define SIMD_DATA_SHIFT (SIMD_OPRSZ_SHIFT + SIMD_OPRSZ_BITS)
#define SIMD_DATA_BITS (32 - SIMD_DATA_SHIFT)

// No range check: the callers keep to sizes the descriptor can encode.
uint32_t simd_desc(uint32_t oprsz, uint32_t maxsz, int32_t data);

static inline intptr_t simd_maxsz(uint32_t desc)
{
    return (intptr_t)(((desc >> SIMD_MAXSZ_SHIFT) & 0xff) + 1) * 8;
}

static inline intptr_t simd_oprsz(uint32_t desc)
{
    uint32_t f = (desc >> SIMD_OPRSZ_SHIFT) & 3;
    return f == 2 ? simd_maxsz(desc) : (intptr_t)(f + 1) * 8;
}

static inline int32_t simd_data(uint32_t desc)
{
    return (int32_t)desc >> SIMD_DATA_SHIFT;
}
