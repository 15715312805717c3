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

namespace {

struct RangeWalk {
    bool any;        // some step reported set bits
    bool last_part;  // the range ended inside a word
};

// The one walk of the range operations.  PARTIAL (word, mask) handles the
// first word when the range reaches beyond it, and the last partial word;
// WHOLE (word) every word inside the range.  Both return whether they saw
// set bits.
template <typename Partial, typename Whole>
RangeWalk bitmap_walk_range(uint32_t *map, int32_t start, int32_t nr, Partial partial,
                            Whole whole)
{
    assert(start >= 0 && nr >= 0);
    const uint32_t size = (uint32_t)start + (uint32_t)nr;
    uint32_t *p = map + BIT_WORD(start);
    int32_t bits = BITMAP_WORD_BITS - start % BITMAP_WORD_BITS;
    uint32_t mask = BITMAP_FIRST_WORD_MASK(start);
    RangeWalk r = {false, false};

    if (nr - bits > 0) {
        r.any |= partial(p++, mask);
        nr -= bits;
        bits = BITMAP_WORD_BITS;
        mask = ~UINT32_C(0);
    }
    // A range that starts inside its only word has no whole words.
    if (bits == BITMAP_WORD_BITS) {
        for (; nr >= BITMAP_WORD_BITS; nr -= BITMAP_WORD_BITS) {
            r.any |= whole(p++);
        }
    }
    if (nr) {
        r.any |= partial(p, mask & BITMAP_LAST_WORD_MASK(size));
        r.last_part = true;
    }
    return r;
}

// Clears MASK in *P with a compare-and-swap loop; returns the old bits.
uint32_t atomic_clear_mask(uint32_t *p, uint32_t mask)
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

}  // namespace

void bitmap_set(uint32_t *map, int32_t start, int32_t nr)
{
    bitmap_walk_range(
        map, start, nr, [](uint32_t *p, uint32_t mask) { return *p |= mask, false; },
        [](uint32_t *p) { return *p = ~UINT32_C(0), false; });
}

void bitmap_set_atomic(uint32_t *map, int32_t start, int32_t nr)
{
    // Partial words may be shared with concurrent updaters; whole words
    // belong to this range alone and take plain stores.
    RangeWalk r = bitmap_walk_range(
        map, start, nr, [](uint32_t *p, uint32_t mask) { return zatomic_or(p, mask), false; },
        [](uint32_t *p) { return *p = ~UINT32_C(0), false; });
    if (!r.last_part) {
        // The plain stores must be visible by the time we return.
        smp_mb();
    }
}

void bitmap_clear(uint32_t *map, int32_t start, int32_t nr)
{
    bitmap_walk_range(
        map, start, nr, [](uint32_t *p, uint32_t mask) { return *p &= ~mask, false; },
        [](uint32_t *p) { return *p = 0, false; });
}

bool bitmap_test_and_clear(uint32_t *map, int32_t start, int32_t nr)
{
    return bitmap_walk_range(
               map, start, nr,
               [](uint32_t *p, uint32_t mask) {
                   bool dirty = (*p & mask) != 0;
                   *p &= ~mask;
                   return dirty;
               },
               // Written only when non-zero, so that clearing a clean region
               // does not dirty cache lines.
               [](uint32_t *p) {
                   if (!*p) {
                       return false;
                   }
                   *p = 0;
                   return true;
               })
        .any;
}

bool bitmap_test_and_clear_atomic(uint32_t *map, int32_t start, int32_t nr)
{
    RangeWalk r = bitmap_walk_range(
        map, start, nr,
        [](uint32_t *p, uint32_t mask) { return atomic_clear_mask(p, mask) != 0; },
        [](uint32_t *p) { return zatomic_read(p) && zatomic_xchg(p, 0u) != 0; });
    if (!r.last_part) {
        smp_mb();
    }
    return r.any;
}

bool bitmap_range_has_atomic(const uint32_t *map, int32_t start, int32_t nr, bool set)
{
    const uint32_t flip = set ? 0 : ~UINT32_C(0);
    auto word = [flip](const uint32_t *p) { return zatomic_read(p) ^ flip; };
    return bitmap_walk_range(
               const_cast<uint32_t *>(map), start, nr,
               [&](uint32_t *p, uint32_t mask) { return (word(p) & mask) != 0; },
               [&](uint32_t *p) { return word(p) != 0; })
        .any;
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
