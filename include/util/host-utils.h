// Small integer helpers on the host's native operations: leading and
// trailing bit counts, population counts, bit reversal, power-of-two
// rounding and wide multiplies.  Every count of a zero input is the width.
#pragma once

#include <stdint.h>
#include <stdbool.h>

static inline int clz32(uint32_t val)
{
    return val ? __builtin_clz(val) : 32;
}

static inline int clo32(uint32_t val)
{
    return clz32(~val);
}

static inline int clz64(uint64_t val)
{
    return val ? __builtin_clzll(val) : 64;
}

static inline int clo64(uint64_t val)
{
    return clz64(~val);
}

static inline int ctz32(uint32_t val)
{
    return val ? __builtin_ctz(val) : 32;
}

static inline int cto32(uint32_t val)
{
    return ctz32(~val);
}

static inline int ctz64(uint64_t val)
{
    return val ? __builtin_ctzll(val) : 64;
}

static inline int cto64(uint64_t val)
{
    return ctz64(~val);
}

// Redundant sign bits: leading bits equal to the sign, not counting it.
static inline int clrsb32(uint32_t val)
{
    return __builtin_clrsb((int32_t)val);
}

static inline int clrsb64(uint64_t val)
{
    return __builtin_clrsbll((int64_t)val);
}

static inline int ctpop8(uint8_t val)
{
    return __builtin_popcount(val);
}

static inline int ctpop16(uint16_t val)
{
    return __builtin_popcount(val);
}

static inline int ctpop32(uint32_t val)
{
    return __builtin_popcount(val);
}

static inline int ctpop64(uint64_t val)
{
    return __builtin_popcountll(val);
}

static inline uint8_t revbit8(uint8_t x)
{
    x = (uint8_t)(((x & 0xf0) >> 4) | ((x & 0x0f) << 4));
    x = (uint8_t)(((x & 0xcc) >> 2) | ((x & 0x33) << 2));
    x = (uint8_t)(((x & 0xaa) >> 1) | ((x & 0x55) << 1));
    return x;
}

static inline uint16_t revbit16(uint16_t x)
{
    x = __builtin_bswap16(x);
    x = (uint16_t)(((x & 0xf0f0) >> 4) | ((x & 0x0f0f) << 4));
    x = (uint16_t)(((x & 0xcccc) >> 2) | ((x & 0x3333) << 2));
    x = (uint16_t)(((x & 0xaaaa) >> 1) | ((x & 0x5555) << 1));
    return x;
}

static inline uint32_t revbit32(uint32_t x)
{
    x = __builtin_bswap32(x);
    x = ((x & 0xf0f0f0f0u) >> 4) | ((x & 0x0f0f0f0fu) << 4);
    x = ((x & 0xccccccccu) >> 2) | ((x & 0x33333333u) << 2);
    x = ((x & 0xaaaaaaaau) >> 1) | ((x & 0x55555555u) << 1);
    return x;
}

static inline uint64_t revbit64(uint64_t x)
{
    x = __builtin_bswap64(x);
    x = ((x & 0xf0f0f0f0f0f0f0f0ull) >> 4) | ((x & 0x0f0f0f0f0f0f0f0full) << 4);
    x = ((x & 0xccccccccccccccccull) >> 2) | ((x & 0x3333333333333333ull) << 2);
    x = ((x & 0xaaaaaaaaaaaaaaaaull) >> 1) | ((x & 0x5555555555555555ull) << 1);
    return x;
}

// True for 1, 2, 4, ...; false for 0.
static inline bool is_power_of_2(uint64_t value)
{
    return value && !(value & (value - 1));
}

// Largest power of two not above VALUE; 0 for 0.
static inline uint64_t pow2floor(uint64_t value)
{
    return value ? UINT64_C(1) << (63 - clz64(value)) : 0;
}

// Smallest power of two not below VALUE; 1 for 0, and 0 when the result
// does not fit 64 bits.
static inline uint64_t pow2ceil(uint64_t value)
{
    if (value <= 1) {
        return 1;
    }
    int n = clz64(value - 1);
    return n ? UINT64_C(1) << (64 - n) : 0;
}

// Base-2 logarithm of the largest power of two not above VALUE (VALUE > 0).
static inline int log2_floor64(uint64_t value)
{
    return 63 - clz64(value);
}

// 128-bit products split into halves.
static inline void mulu64(uint64_t *plow, uint64_t *phigh, uint64_t a, uint64_t b)
{
    unsigned __int128 r = (unsigned __int128)a * b;
    *plow = (uint64_t)r;
    *phigh = (uint64_t)(r >> 64);
}

static inline void muls64(uint64_t *plow, uint64_t *phigh, int64_t a, int64_t b)
{
    __int128 r = (__int128)a * b;
    *plow = (uint64_t)r;
    *phigh = (uint64_t)((unsigned __int128)r >> 64);
}

// (a * b) / c with a 128-bit intermediate; c must not be 0, and a quotient
// that does not fit 64 bits is cut to its low half.
static inline uint64_t muldiv64(uint64_t a, uint32_t b, uint32_t c)
{
    return (uint64_t)(((unsigned __int128)a * b) / c);
}
