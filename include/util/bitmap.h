// Flat bitmaps: arrays of 32-bit words, bit n in word n / 32 at bit n % 32,
// so the in-memory image is already the little-endian byte form.  Range
// operations take signed 32-bit starts and counts; searches and copies take
// unsigned 32-bit ones.  Nothing here locks; only the *_atomic operations
// may race with other updates of the same words.
#pragma once

#include <stdint.h>
#include <stdbool.h>
#include <string.h>
#include <glib.h>

#include "util/compiler.h"
#include "util/bitops.h"

#define BITMAP_FIRST_WORD_MASK(start) (~UINT32_C(0) << ((start) & (BITMAP_WORD_BITS - 1)))
#define BITMAP_LAST_WORD_MASK(nbits) (~UINT32_C(0) >> (-(nbits) & (BITMAP_WORD_BITS - 1)))

#define DECLARE_BITMAP(name, bits) uint32_t name[BITS_TO_WORDS(bits)]

int slow_bitmap_empty(const uint32_t *bitmap, int32_t bits);
int slow_bitmap_full(const uint32_t *bitmap, int32_t bits);
int slow_bitmap_equal(const uint32_t *bitmap1, const uint32_t *bitmap2, int32_t bits);
int slow_bitmap_intersects(const uint32_t *bitmap1, const uint32_t *bitmap2, int32_t bits);
int32_t slow_bitmap_count_one(const uint32_t *bitmap, int32_t nbits);
void slow_bitmap_complement(uint32_t *dst, const uint32_t *src, int32_t bits);
int slow_bitmap_and(uint32_t *dst, const uint32_t *bitmap1, const uint32_t *bitmap2,
                    int32_t bits);
int slow_bitmap_andnot(uint32_t *dst, const uint32_t *bitmap1, const uint32_t *bitmap2,
                       int32_t bits);
void slow_bitmap_or(uint32_t *dst, const uint32_t *bitmap1, const uint32_t *bitmap2,
                    int32_t bits);
void slow_bitmap_xor(uint32_t *dst, const uint32_t *bitmap1, const uint32_t *bitmap2,
                     int32_t bits);

// Ranges are bits START .. START + NR - 1; a negative START or NR aborts.
void bitmap_set(uint32_t *map, int32_t start, int32_t nr);
void bitmap_set_atomic(uint32_t *map, int32_t start, int32_t nr);
void bitmap_clear(uint32_t *map, int32_t start, int32_t nr);
// Clear the range; true when any bit of it was set.
bool bitmap_test_and_clear(uint32_t *map, int32_t start, int32_t nr);
bool bitmap_test_and_clear_atomic(uint32_t *map, int32_t start, int32_t nr);
// Whether the range holds a bit equal to SET, each word read atomically
// while other threads may change the map.
bool bitmap_range_has_atomic(const uint32_t *map, int32_t start, int32_t nr, bool set);
// Moves the words covering NR bits from SRC to DST, leaving SRC zero.
void bitmap_copy_and_clear_atomic(uint32_t *dst, uint32_t *src, int32_t nr);
// First run of NR clear bits at or after START, aligned to ALIGN_MASK + 1
// and ending at or below SIZE; a value above SIZE when there is none.
uint32_t bitmap_find_next_zero_area(const uint32_t *map, uint32_t size, uint32_t start,
                                    uint32_t nr, uint32_t align_mask);

void bitmap_to_le(uint32_t *dst, const uint32_t *src, int32_t nbits);
void bitmap_from_le(uint32_t *dst, const uint32_t *src, int32_t nbits);

// DST bits 0 .. NBITS-1 = SRC bits SHIFT .. SHIFT+NBITS-1.
void bitmap_copy_with_src_offset(uint32_t *dst, const uint32_t *src, uint32_t shift,
                                 uint32_t nbits);
// DST bits SHIFT .. SHIFT+NBITS-1 = SRC bits 0 .. NBITS-1.
void bitmap_copy_with_dst_offset(uint32_t *dst, const uint32_t *src, uint32_t shift,
                                 uint32_t nbits);

static inline bool small_nbits(int64_t nbits)
{
    return nbits > 0 && nbits <= BITMAP_WORD_BITS;
}

static inline uint32_t *bitmap_try_new(int64_t nbits)
{
    return g_try_new0(uint32_t, BITS_TO_WORDS(nbits));
}

static inline uint32_t *bitmap_new(int64_t nbits)
{
    return g_new0(uint32_t, BITS_TO_WORDS(nbits));
}

static inline void bitmap_zero(uint32_t *dst, int64_t nbits)
{
    if (small_nbits(nbits)) {
        *dst = 0;
    } else {
        memset(dst, 0, BITS_TO_WORDS(nbits) * sizeof(uint32_t));
    }
}

static inline void bitmap_copy(uint32_t *dst, const uint32_t *src, int64_t nbits)
{
    if (small_nbits(nbits)) {
        *dst = *src;
    } else {
        memcpy(dst, src, BITS_TO_WORDS(nbits) * sizeof(uint32_t));
    }
}

static inline int bitmap_and(uint32_t *dst, const uint32_t *src1, const uint32_t *src2,
                             int32_t nbits)
{
    if (small_nbits(nbits)) {
        return (*dst = *src1 & *src2) != 0;
    }
    return slow_bitmap_and(dst, src1, src2, nbits);
}

static inline void bitmap_or(uint32_t *dst, const uint32_t *src1, const uint32_t *src2,
                             int32_t nbits)
{
    if (small_nbits(nbits)) {
        *dst = *src1 | *src2;
    } else {
        slow_bitmap_or(dst, src1, src2, nbits);
    }
}

static inline void bitmap_xor(uint32_t *dst, const uint32_t *src1, const uint32_t *src2,
                              int32_t nbits)
{
    if (small_nbits(nbits)) {
        *dst = *src1 ^ *src2;
    } else {
        slow_bitmap_xor(dst, src1, src2, nbits);
    }
}

static inline int bitmap_andnot(uint32_t *dst, const uint32_t *src1, const uint32_t *src2,
                                int32_t nbits)
{
    if (small_nbits(nbits)) {
        return (*dst = *src1 & ~*src2) != 0;
    }
    return slow_bitmap_andnot(dst, src1, src2, nbits);
}

static inline void bitmap_complement(uint32_t *dst, const uint32_t *src, int32_t nbits)
{
    if (small_nbits(nbits)) {
        *dst = ~*src & BITMAP_LAST_WORD_MASK(nbits);
    } else {
        slow_bitmap_complement(dst, src, nbits);
    }
}

static inline int bitmap_equal(const uint32_t *src1, const uint32_t *src2, int32_t nbits)
{
    if (small_nbits(nbits)) {
        return !((*src1 ^ *src2) & BITMAP_LAST_WORD_MASK(nbits));
    }
    return slow_bitmap_equal(src1, src2, nbits);
}

static inline int bitmap_empty(const uint32_t *src, int32_t nbits)
{
    if (small_nbits(nbits)) {
        return !(*src & BITMAP_LAST_WORD_MASK(nbits));
    }
    return slow_bitmap_empty(src, nbits);
}

static inline int bitmap_full(const uint32_t *src, int32_t nbits)
{
    if (small_nbits(nbits)) {
        return !(~*src & BITMAP_LAST_WORD_MASK(nbits));
    }
    return slow_bitmap_full(src, nbits);
}

static inline int bitmap_intersects(const uint32_t *src1, const uint32_t *src2,
                                    int32_t nbits)
{
    if (small_nbits(nbits)) {
        return ((*src1 & *src2) & BITMAP_LAST_WORD_MASK(nbits)) != 0;
    }
    return slow_bitmap_intersects(src1, src2, nbits);
}

static inline int32_t bitmap_count_one(const uint32_t *bitmap, int32_t nbits)
{
    if (unlikely(!nbits)) {
        return 0;
    }
    if (small_nbits(nbits)) {
        return ctpop32(*bitmap & BITMAP_LAST_WORD_MASK(nbits));
    }
    return slow_bitmap_count_one(bitmap, nbits);
}

// Grows OLD_NBITS bits to NEW_NBITS, clearing the added bits.
static inline uint32_t *bitmap_zero_extend(uint32_t *old, int64_t old_nbits, int64_t new_nbits)
{
    int64_t new_len = BITS_TO_WORDS(new_nbits) * sizeof(uint32_t);
    uint32_t *nw = (uint32_t *)g_realloc(old, new_len);
    bitmap_clear(nw, (int32_t)old_nbits, (int32_t)(new_nbits - old_nbits));
    return nw;
}
