// Out-of-line flat-bitmap operations: whole-bitmap logic, range set/clear
// (plain and atomic), area search and shifted copies.
#include "util/osdep.h"
#include "util/bitmap.h"
#include "util/atomic.h"

int slow_bitmap_empty(const uint32_t *bitmap, int32_t bits)
{
    int32_t k, lim = bits / BITMAP_WORD_BITS;
    for (k = 0; k < lim; k++) {
        if (bitmap[k]) {
            return 0;
        }
    }
    if (bits % BITMAP_WORD_BITS && (bitmap[k] & BITMAP_LAST_WORD_MASK(bits))) {
        return 0;
    }
    return 1;
}

int slow_bitmap_full(const uint32_t *bitmap, int32_t bits)
{
    int32_t k, lim = bits / BITMAP_WORD_BITS;
    for (k = 0; k < lim; k++) {
        if (~bitmap[k]) {
            return 0;
        }
    }
    if (bits % BITMAP_WORD_BITS && (~bitmap[k] & BITMAP_LAST_WORD_MASK(bits))) {
        return 0;
    }
    return 1;
}

int slow_bitmap_equal(const uint32_t *bitmap1, const uint32_t *bitmap2, int32_t bits)
{
    int32_t k, lim = bits / BITMAP_WORD_BITS;
    for (k = 0; k < lim; k++) {
        if (bitmap1[k] != bitmap2[k]) {
            return 0;
        }
    }
    if (bits % BITMAP_WORD_BITS &&
        ((bitmap1[k] ^ bitmap2[k]) & BITMAP_LAST_WORD_MASK(bits))) {
        return 0;
    }
    return 1;
}

int slow_bitmap_intersects(const uint32_t *bitmap1, const uint32_t *bitmap2, int32_t bits)
{
    int32_t k, lim = bits / BITMAP_WORD_BITS;
    for (k = 0; k < lim; k++) {
        if (bitmap1[k] & bitmap2[k]) {
            return 1;
        }
    }
    if (bits % BITMAP_WORD_BITS &&
        ((bitmap1[k] & bitmap2[k]) & BITMAP_LAST_WORD_MASK(bits))) {
        return 1;
    }
    return 0;
}

int32_t slow_bitmap_count_one(const uint32_t *bitmap, int32_t nbits)
{
    int32_t k, lim = nbits / BITMAP_WORD_BITS, result = 0;
    for (k = 0; k < lim; k++) {
        result += ctpop32(bitmap[k]);
    }
    if (nbits % BITMAP_WORD_BITS) {
        result += ctpop32(bitmap[k] & BITMAP_LAST_WORD_MASK(nbits));
    }
    return result;
}

void slow_bitmap_complement(uint32_t *dst, const uint32_t *src, int32_t bits)
{
    int32_t k, lim = bits / BITMAP_WORD_BITS;
    for (k = 0; k < lim; k++) {
        dst[k] = ~src[k];
    }
    if (bits % BITMAP_WORD_BITS) {
        dst[k] = ~src[k] & BITMAP_LAST_WORD_MASK(bits);
    }
}

int slow_bitmap_and(uint32_t *dst, const uint32_t *bitmap1, const uint32_t *bitmap2,
                    int32_t bits)
{
    int32_t nr = BITS_TO_WORDS(bits);
    uint32_t result = 0;
    for (int32_t k = 0; k < nr; k++) {
        result |= (dst[k] = bitmap1[k] & bitmap2[k]);
    }
    return result != 0;
}

int slow_bitmap_andnot(uint32_t *dst, const uint32_t *bitmap1, const uint32_t *bitmap2,
                       int32_t bits)
{
    int32_t nr = BITS_TO_WORDS(bits);
    uint32_t result = 0;
    for (int32_t k = 0; k < nr; k++) {
        result |= (dst[k] = bitmap1[k] & ~bitmap2[k]);
    }
    return result != 0;
}

void slow_bitmap_or(uint32_t *dst, const uint32_t *bitmap1, const uint32_t *bitmap2,
                    int32_t bits)
{
    int32_t nr = BITS_TO_WORDS(bits);
    for (int32_t k = 0; k < nr; k++) {
        dst[k] = bitmap1[k] | bitmap2[k];
    }
}

void slow_bitmap_xor(uint32_t *dst, const uint32_t *bitmap1, const uint32_t *bitmap2,
                     int32_t bits)
{
    int32_t nr = BITS_TO_WORDS(bits);
    for (int32_t k = 0; k < nr; k++) {
        dst[k] = bitmap1[k] ^ bitmap2[k];
    }
}

void bitmap_set(uint32_t *map, int32_t start, int32_t nr)
{
    assert(start >= 0 && nr >= 0);
    if (!nr) {
        return;
    }
    const uint32_t size = (uint32_t)start + (uint32_t)nr;
    uint32_t *p = map + BIT_WORD(start);
    int32_t bits_to_set = BITMAP_WORD_BITS - start % BITMAP_WORD_BITS;
    uint32_t mask = BITMAP_FIRST_WORD_MASK(start);
    while (nr - bits_to_set >= 0) {
        *p++ |= mask;
        nr -= bits_to_set;
        bits_to_set = BITMAP_WORD_BITS;
        mask = ~UINT32_C(0);
    }
    if (nr) {
        *p |= mask & BITMAP_LAST_WORD_MASK(size);
    }
}

void bitmap_set_atomic(uint32_t *map, int32_t start, int32_t nr)
{
    assert(start >= 0 && nr >= 0);
    if (!nr) {
        return;
    }
    const uint32_t size = (uint32_t)start + (uint32_t)nr;
    uint32_t *p = map + BIT_WORD(start);
    int32_t bits_to_set = BITMAP_WORD_BITS - start % BITMAP_WORD_BITS;
    uint32_t mask = BITMAP_FIRST_WORD_MASK(start);

    // The first word may be shared with concurrent updaters.
    if (nr - bits_to_set > 0) {
        zatomic_or(p, mask);
        p++;
        nr -= bits_to_set;
        bits_to_set = BITMAP_WORD_BITS;
        mask = ~UINT32_C(0);
    }
    // Whole words belong to this range alone: plain stores.  A range that
    // starts inside its only word never gets here.
    if (bits_to_set == BITMAP_WORD_BITS) {
        while (nr >= BITMAP_WORD_BITS) {
            *p++ = ~UINT32_C(0);
            nr -= BITMAP_WORD_BITS;
        }
    }
    if (nr) {
        mask &= BITMAP_LAST_WORD_MASK(size);
        zatomic_or(p, mask);
    } else {
        // The plain stores must be visible by the time we return.
        smp_mb();
    }
}

void bitmap_clear(uint32_t *map, int32_t start, int32_t nr)
{
    assert(start >= 0 && nr >= 0);
    if (!nr) {
        return;
    }
    const uint32_t size = (uint32_t)start + (uint32_t)nr;
    uint32_t *p = map + BIT_WORD(start);
    int32_t bits_to_clear = BITMAP_WORD_BITS - start % BITMAP_WORD_BITS;
    uint32_t mask = BITMAP_FIRST_WORD_MASK(start);
    while (nr - bits_to_clear >= 0) {
        *p++ &= ~mask;
        nr -= bits_to_clear;
        bits_to_clear = BITMAP_WORD_BITS;
        mask = ~UINT32_C(0);
    }
    if (nr) {
        *p &= ~(mask & BITMAP_LAST_WORD_MASK(size));
    }
}

bool bitmap_test_and_clear(uint32_t *map, int32_t start, int32_t nr)
{
    assert(start >= 0 && nr >= 0);
    if (!nr) {
        return false;
    }
    const uint32_t size = (uint32_t)start + (uint32_t)nr;
    uint32_t *p = map + BIT_WORD(start);
    int32_t bits_to_clear = BITMAP_WORD_BITS - start % BITMAP_WORD_BITS;
    uint32_t mask = BITMAP_FIRST_WORD_MASK(start);
    bool dirty = false;

    // The first word, when the range reaches beyond it.
    if (nr - bits_to_clear > 0) {
        if (*p & mask) {
            dirty = true;
        }
        *p &= ~mask;
        p++;
        nr -= bits_to_clear;
        bits_to_clear = BITMAP_WORD_BITS;
        mask = ~UINT32_C(0);
    }
    // Whole words: written only when non-zero, so clean regions stay clean
    // in the cache.
    if (bits_to_clear == BITMAP_WORD_BITS) {
        while (nr >= BITMAP_WORD_BITS) {
            if (*p) {
                dirty = true;
                *p = 0;
            }
            p++;
            nr -= BITMAP_WORD_BITS;
        }
    }
    if (nr) {
        mask &= BITMAP_LAST_WORD_MASK(size);
        if (*p & mask) {
            dirty = true;
        }
        *p &= ~mask;
    }
    return dirty;
}

// Clears MASK in *P with a compare-and-swap loop; returns the old bits.
static uint32_t atomic_clear_mask(uint32_t *p, uint32_t mask)
{
    uint32_t old = zatomic_read(p);
    for (;;) {
        uint32_t seen = zatomic_cmpxchg(p, old, old & ~mask);
        if (seen == old) {
            return old & mask;
        }
        old = seen;
    }
}

bool bitmap_test_and_clear_atomic(uint32_t *map, int32_t start, int32_t nr)
{
    assert(start >= 0 && nr >= 0);
    if (!nr) {
        smp_mb();
        return false;
    }
    const uint32_t size = (uint32_t)start + (uint32_t)nr;
    uint32_t *p = map + BIT_WORD(start);
    int32_t bits_to_clear = BITMAP_WORD_BITS - start % BITMAP_WORD_BITS;
    uint32_t mask = BITMAP_FIRST_WORD_MASK(start);
    uint32_t dirty = 0;

    if (nr - bits_to_clear > 0) {
        dirty |= atomic_clear_mask(p, mask);
        p++;
        nr -= bits_to_clear;
        bits_to_clear = BITMAP_WORD_BITS;
        mask = ~UINT32_C(0);
    }
    if (bits_to_clear == BITMAP_WORD_BITS) {
        while (nr >= BITMAP_WORD_BITS) {
            if (zatomic_read(p)) {
                dirty |= zatomic_xchg(p, 0);
            }
            p++;
            nr -= BITMAP_WORD_BITS;
        }
    }
    if (nr) {
        mask &= BITMAP_LAST_WORD_MASK(size);
        dirty |= atomic_clear_mask(p, mask);
    } else {
        smp_mb();
    }
    return dirty != 0;
}

void bitmap_copy_and_clear_atomic(uint32_t *dst, uint32_t *src, int32_t nr)
{
    if (nr <= 0) {
        return;
    }
    int32_t words = BITS_TO_WORDS(nr);
    for (int32_t k = 0; k < words; k++) {
        dst[k] = zatomic_xchg(&src[k], 0);
    }
}

uint32_t bitmap_find_next_zero_area(const uint32_t *map, uint32_t size, uint32_t start,
                                    uint32_t nr, uint32_t align_mask)
{
    for (;;) {
        uint32_t index = find_next_zero_bit(map, size, start);
        index = (index + align_mask) & ~align_mask;
        uint64_t end = (uint64_t)index + nr;
        if (end > size) {
            // Any value above SIZE reports failure; keep it from wrapping
            // back below SIZE.
            return end > UINT32_MAX ? UINT32_MAX : (uint32_t)end;
        }
        uint32_t i = find_next_bit(map, (uint32_t)end, index);
        if (i < end) {
            start = i + 1;
            continue;
        }
        return index;
    }
}

void bitmap_to_le(uint32_t *dst, const uint32_t *src, int32_t nbits)
{
    // Little-endian host with 32-bit words: the word image is the byte form.
    if (nbits > 0) {
        memcpy(dst, src, BITS_TO_WORDS(nbits) * sizeof(uint32_t));
    }
}

void bitmap_from_le(uint32_t *dst, const uint32_t *src, int32_t nbits)
{
    bitmap_to_le(dst, src, nbits);
}

void bitmap_copy_with_src_offset(uint32_t *dst, const uint32_t *src, uint32_t shift,
                                 uint32_t nbits)
{
    assert(dst != src);
    src += BIT_WORD(shift);
    shift %= BITMAP_WORD_BITS;
    if (!shift) {
        bitmap_copy(dst, src, nbits);
        return;
    }
    const uint32_t s = shift, up = BITMAP_WORD_BITS - shift;
    while (nbits >= BITMAP_WORD_BITS) {
        *dst++ = (src[0] >> s) | (src[1] << up);
        src++;
        nbits -= BITMAP_WORD_BITS;
    }
    if (nbits > up) {
        // The tail needs bits from two source words.
        *dst = (src[0] >> s) | ((src[1] & BITMAP_LAST_WORD_MASK(nbits - up)) << up);
    } else if (nbits) {
        *dst = (src[0] >> s) & BITMAP_LAST_WORD_MASK(nbits);
    }
}

void bitmap_copy_with_dst_offset(uint32_t *dst, const uint32_t *src, uint32_t shift,
                                 uint32_t nbits)
{
    assert(dst != src);
    dst += BIT_WORD(shift);
    shift %= BITMAP_WORD_BITS;
    if (!shift) {
        bitmap_copy(dst, src, nbits);
        return;
    }
    if (!nbits) {
        return;
    }
    const uint32_t s = shift, down = BITMAP_WORD_BITS - shift;

    // The first word keeps its bits below SHIFT; every later word written
    // is overwritten, not merged.
    *dst &= BITMAP_LAST_WORD_MASK(s);
    while (nbits >= BITMAP_WORD_BITS) {
        *dst |= *src << s;
        dst[1] = *src >> down;
        dst++;
        src++;
        nbits -= BITMAP_WORD_BITS;
    }
    if (nbits) {
        uint32_t tail = *src & BITMAP_LAST_WORD_MASK(nbits);
        *dst |= tail << s;
        if (nbits > down) {
            dst[1] = tail >> down;
        }
    }
}
