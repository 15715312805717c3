// Bit operations on arrays of 32-bit words (bit n is bit n % 32 of word
// n / 32), the bit searches, and the bit-field and rotation helpers.
// Words are fixed at 32 bits so that page bitmaps keep their layout.
#pragma once

#include <stdint.h>
#include <stdbool.h>
#include <assert.h>

#include "util/atomic.h"
#include "util/host-utils.h"

#define BITS_PER_BYTE 8
#define BITMAP_WORD_BITS 32
#define BIT_WORD(nr) ((nr) / BITMAP_WORD_BITS)
#define BIT_MASK(nr) (UINT32_C(1) << ((nr) % BITMAP_WORD_BITS))
#define BITS_TO_WORDS(nr) (((nr) + BITMAP_WORD_BITS - 1) / BITMAP_WORD_BITS)

#define BIT_ULL(nr) (UINT64_C(1) << (nr))
// SHIFT..SHIFT+LENGTH-1 set (LENGTH 1..64).
#define MAKE_64BIT_MASK(shift, length) (((~UINT64_C(0)) >> (64 - (length))) << (shift))

static inline void set_bit(uint64_t nr, uint32_t *addr)
{
    addr[BIT_WORD(nr)] |= BIT_MASK(nr);
}

static inline void set_bit_atomic(uint64_t nr, uint32_t *addr)
{
    zatomic_or(&addr[BIT_WORD(nr)], BIT_MASK(nr));
}

static inline void clear_bit(uint64_t nr, uint32_t *addr)
{
    addr[BIT_WORD(nr)] &= ~BIT_MASK(nr);
}

static inline void clear_bit_atomic(uint64_t nr, uint32_t *addr)
{
    zatomic_and(&addr[BIT_WORD(nr)], ~BIT_MASK(nr));
}

static inline void change_bit(uint64_t nr, uint32_t *addr)
{
    addr[BIT_WORD(nr)] ^= BIT_MASK(nr);
}

// Returns whether the bit was set before.
static inline bool test_and_set_bit(uint64_t nr, uint32_t *addr)
{
    uint32_t mask = BIT_MASK(nr);
    uint32_t *p = addr + BIT_WORD(nr);
    uint32_t old = *p;
    *p = old | mask;
    return (old & mask) != 0;
}

static inline bool test_and_clear_bit(uint64_t nr, uint32_t *addr)
{
    uint32_t mask = BIT_MASK(nr);
    uint32_t *p = addr + BIT_WORD(nr);
    uint32_t old = *p;
    *p = old & ~mask;
    return (old & mask) != 0;
}

static inline bool test_bit(uint64_t nr, const uint32_t *addr)
{
    return (addr[BIT_WORD(nr)] >> (nr % BITMAP_WORD_BITS)) & 1;
}

// First set (or clear) bit at or after OFFSET and below SIZE; SIZE when
// there is none or OFFSET >= SIZE.
uint32_t find_next_bit(const uint32_t *addr, uint32_t size, uint32_t offset);
uint32_t find_next_zero_bit(const uint32_t *addr, uint32_t size, uint32_t offset);
// Highest set bit below SIZE; SIZE when none is set.
uint32_t find_last_bit(const uint32_t *addr, uint32_t size);

static inline uint32_t find_first_bit(const uint32_t *addr, uint32_t size)
{
    return find_next_bit(addr, size, 0);
}

static inline uint32_t find_first_zero_bit(const uint32_t *addr, uint32_t size)
{
    return find_next_zero_bit(addr, size, 0);
}

static inline uint32_t rol32(uint32_t word, unsigned int shift)
{
    return (word << (shift & 31)) | (word >> ((32 - shift) & 31));
}

static inline uint32_t ror32(uint32_t word, unsigned int shift)
{
    return (word >> (shift & 31)) | (word << ((32 - shift) & 31));
}

static inline uint64_t rol64(uint64_t word, unsigned int shift)
{
    return (word << (shift & 63)) | (word >> ((64 - shift) & 63));
}

static inline uint64_t ror64(uint64_t word, unsigned int shift)
{
    return (word >> (shift & 63)) | (word << ((64 - shift) & 63));
}

// Bit fields: LENGTH bits from bit START.
static inline uint32_t extract16(uint16_t value, int start, int length)
{
    assert(start >= 0 && length > 0 && length <= 16 - start);
    return (uint32_t)(value >> start) & (0xffffu >> (16 - length));
}

static inline uint32_t extract32(uint32_t value, int start, int length)
{
    assert(start >= 0 && length > 0 && length <= 32 - start);
    return (value >> start) & (~UINT32_C(0) >> (32 - length));
}

static inline uint64_t extract64(uint64_t value, int start, int length)
{
    assert(start >= 0 && length > 0 && length <= 64 - start);
    return (value >> start) & (~UINT64_C(0) >> (64 - length));
}

static inline int32_t sextract32(uint32_t value, int start, int length)
{
    assert(start >= 0 && length > 0 && length <= 32 - start);
    // The arithmetic right shift brings the field's top bit down as its sign.
    return ((int32_t)(value << (32 - length - start))) >> (32 - length);
}

static inline int64_t sextract64(uint64_t value, int start, int length)
{
    assert(start >= 0 && length > 0 && length <= 64 - start);
    return ((int64_t)(value << (64 - length - start))) >> (64 - length);
}

static inline uint32_t deposit32(uint32_t value, int start, int length, uint32_t fieldval)
{
    assert(start >= 0 && length > 0 && length <= 32 - start);
    uint32_t mask = (~UINT32_C(0) >> (32 - length)) << start;
    return (value & ~mask) | ((fieldval << start) & mask);
}

static inline uint64_t deposit64(uint64_t value, int start, int length, uint64_t fieldval)
{
    assert(start >= 0 && length > 0 && length <= 64 - start);
    uint64_t mask = (~UINT64_C(0) >> (64 - length)) << start;
    return (value & ~mask) | ((fieldval << start) & mask);
}
