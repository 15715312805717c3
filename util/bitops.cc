// Bit searches over arrays of 32-bit words.
#include "util/osdep.h"
#include "util/bitops.h"

namespace {

// The search for set bits (ZERO false) or clear bits (ZERO true, on the
// complement of each word).  Only the set-bit search skips empty stretches
// four words at a time.
template <bool Zero>
uint32_t find_next(const uint32_t *addr, uint32_t size, uint32_t offset)
{
    auto word = [](uint32_t w) { return Zero ? ~w : w; };
    if (offset >= size) {
        return size;
    }
    const uint32_t *p = addr + BIT_WORD(offset);
    uint32_t result = offset & ~(uint32_t)(BITMAP_WORD_BITS - 1);
    size -= result;
    offset %= BITMAP_WORD_BITS;
    uint32_t tmp;
    if (offset) {
        tmp = word(*p++) & (~UINT32_C(0) << offset);
        if (size < BITMAP_WORD_BITS) {
            goto found_first;
        }
        if (tmp) {
            goto found_middle;
        }
        size -= BITMAP_WORD_BITS;
        result += BITMAP_WORD_BITS;
    }
    if (!Zero) {
        while (size >= 4 * BITMAP_WORD_BITS) {
            tmp = *p;
            if (tmp) {
                goto found_middle;
            }
            if (p[1] | p[2] | p[3]) {
                break;
            }
            p += 4;
            result += 4 * BITMAP_WORD_BITS;
            size -= 4 * BITMAP_WORD_BITS;
        }
    }
    while (size >= BITMAP_WORD_BITS) {
        tmp = word(*p++);
        if (tmp) {
            goto found_middle;
        }
        result += BITMAP_WORD_BITS;
        size -= BITMAP_WORD_BITS;
    }
    if (!size) {
        return result;
    }
    tmp = word(*p);
found_first:
    tmp &= ~UINT32_C(0) >> (BITMAP_WORD_BITS - size);
    if (!tmp) {
        return result + size;
    }
found_middle:
    return result + ctz32(tmp);
}

}  // namespace

uint32_t find_next_bit(const uint32_t *addr, uint32_t size, uint32_t offset)
{
    return find_next<false>(addr, size, offset);
}

uint32_t find_next_zero_bit(const uint32_t *addr, uint32_t size, uint32_t offset)
{
    return find_next<true>(addr, size, offset);
}

uint32_t find_last_bit(const uint32_t *addr, uint32_t size)
{
    uint32_t words = BITS_TO_WORDS(size);
    if (!words) {
        return size;
    }
    uint32_t tmp = addr[words - 1];
    if (size % BITMAP_WORD_BITS) {
        tmp &= ~UINT32_C(0) >> (BITMAP_WORD_BITS - size % BITMAP_WORD_BITS);
    }
    for (;;) {
        if (tmp) {
            return (words - 1) * BITMAP_WORD_BITS + (BITMAP_WORD_BITS - 1 - clz32(tmp));
        }
        if (--words == 0) {
            return size;
        }
        tmp = addr[words - 1];
    }
}
