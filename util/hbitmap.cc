// Hierarchical bitmap.  Seven levels of 32-bit words: level 6 is the bitmap
// proper, and bit k of word j on level i < 6 says whether word 32 * j + k of
// level i + 1 is non-zero.  Level 0 is a single word whose bit 31 is a
// sentinel that real summary bits never reach (2^34 bits fill only its low 16
// bits), so an iterator climbing to it knows it has run out of bits.
//
// Deserialized words never keep bits beyond the bitmap's end: a crafted or
// all-ones stream must not make items past the size look dirty.
#include "util/osdep.h"
#include "util/hbitmap.h"
#include "util/error.h"
#include "crypto/hash.h"
#include "util/host-utils.h"
#include "trace/trace-util.h"

#include <bit>
#include <new>

#ifdef __AVX2__
#include <immintrin.h>
#endif

// Tracks dirty chunks of an item range, one bottom bit for 2^granularity items, with summary
// levels that let searches leap over clean stretches. Setting and clearing first adjust count from
// the old bits, then change the bottom words and carry the change upward. The iterator climbs to a
// level with bits left and descends to the next dirty word; counting and the search for dirty
// items build on it. Loading writes bottom words only, so hbitmap_deserialize_finish must rebuild
// the summaries and count before they are relied on.
#define HB_WORD_BITS 32
#define HB_BOTTOM (HBITMAP_LEVELS - 1)

// Rounds up, so 33 bits need 2 words; 0 bits give 0, which callers that need a word raise to 1.
static inline uint64_t hb_words(uint64_t bits)
{
    return (bits + HB_WORD_BITS - 1) >> BITS_PER_LEVEL;
}

// Bits START % 32 .. LAST % 32 of one word.
static inline uint32_t hb_mask(uint64_t start, uint64_t last)
{
    // For bits 3 to 5 this is 64 - 8 = 56, binary 111000. When the last bit is 31, 2 << 31 wraps
    // to 0 and the subtraction leaves every bit from start upward.
    return (UINT32_C(2) << (last & (HB_WORD_BITS - 1))) - (UINT32_C(1) << (start & (HB_WORD_BITS - 1)));
}

// ---- Iteration ----

// Climbs from level 5 until unvisited bits remain in a live word, then
// descends along the lowest of them to the next non-zero bottom word.
// Returns that word's unvisited bits, 0 at the end.
static uint32_t hbitmap_iter_skip_words(HBitmapIter *hbi)
{
    size_t pos = hbi->pos;
    const HBitmap *hb = hbi->hb;
    unsigned i = HB_BOTTOM;
    uint32_t cur;

    do {
        i--;
        pos >>= BITS_PER_LEVEL;
        // The saved bits are masked with the live word, so subtrees cleared since the iterator
        // read it are skipped. The loop ends at level 0 at the latest, where the sentinel keeps
        // cur non-zero.
        cur = hbi->cur[i] & hb->levels[i][pos];
    } while (cur == 0);

    // The sentinel alone means no real summary bit is left. hbi->pos is not moved in that case.
    if (i == 0 && cur == HBITMAP_SENTINEL) {
        return 0;
    }
    for (; i < HB_BOTTOM; i++) {
        // From bottom word 0 with only bit 70 set, level 5 word 0 holds bit 2, so pos becomes 2,
        // and bottom word 2 then yields bit 6: 2 * 32 + 6 = 70.
        pos = (pos << BITS_PER_LEVEL) + ctz32(cur);
        // The branch being entered is struck off, so the next climb resumes with its right-hand
        // neighbours.
        hbi->cur[i] = cur & (cur - 1);
        cur = hb->levels[i + 1][pos];
        // A summary bit over an empty word breaks the invariant.
        assert(cur);
    }

    hbi->pos = pos;
    trace_hbitmap_iter_skip_words(hb, hbi, (long long)pos, (unsigned long)cur);
    return cur;
}

void hbitmap_iter_init(HBitmapIter *hbi, const HBitmap *hb, uint64_t first)
{
    uint64_t pos = first >> hb->granularity;
    // first must lie inside the bitmap, so an empty bitmap cannot be iterated at all.
    assert(pos < hb->size);

    hbi->hb = hb;
    hbi->pos = pos >> BITS_PER_LEVEL;
    hbi->granularity = hb->granularity;

    // For position 70, the bottom level keeps bits 6 and up of word 2, and level 5 keeps bits 3
    // and up of word 0. The sentinel survives, as the bit on level 0 is at most 15.
    for (unsigned i = HBITMAP_LEVELS; i-- > 0;) {
        unsigned bit = pos & (HB_WORD_BITS - 1);
        pos >>= BITS_PER_LEVEL;
        // Drop the bits before the position...
        hbi->cur[i] = hb->levels[i][pos] & ~((UINT32_C(1) << bit) - 1);
        // ...and on summary levels the position's own subtree, which the
        // level below covers.
        if (i != HB_BOTTOM) {
            hbi->cur[i] &= ~(UINT32_C(1) << bit);
        }
    }
}

int64_t hbitmap_iter_next(HBitmapIter *hbi)
{
    // Masking with the live word keeps items that were cleared during the iteration from being
    // returned.
    uint32_t cur = hbi->cur[HB_BOTTOM] & hbi->hb->levels[HB_BOTTOM][hbi->pos];
    if (cur == 0) {
        cur = hbitmap_iter_skip_words(hbi);
        if (cur == 0) {
            return -1;
        }
    }
    hbi->cur[HB_BOTTOM] = cur & (cur - 1);
    uint64_t item = ((uint64_t)hbi->pos << BITS_PER_LEVEL) + ctz32(cur);
    // This is the first item of the chunk, which can lie before the item the iteration began at:
    // with granularity 2 and a start of 5, chunk 1 is reported as 4.
    return (int64_t)(item << hbi->granularity);
}

// The next non-zero bottom word (its unvisited bits in *P_CUR), or
// (size_t)-1 at the end.
static size_t hbitmap_iter_next_word(HBitmapIter *hbi, uint32_t *p_cur)
{
    uint32_t cur = hbi->cur[HB_BOTTOM];
    if (cur == 0) {
        cur = hbitmap_iter_skip_words(hbi);
        if (cur == 0) {
            *p_cur = 0;
            return (size_t)-1;
        }
    }
    // The whole word is handed out at once, so the next call has to climb.
    hbi->cur[HB_BOTTOM] = 0;
    *p_cur = cur;
    return hbi->pos;
}

// Set bottom bits in FIRST .. LAST.
static uint64_t hb_count_between(const HBitmap *hb, uint64_t first, uint64_t last)
{
    HBitmapIter hbi;
    uint64_t count = 0;
    uint64_t end = last + 1;
    size_t end_pos = end >> BITS_PER_LEVEL;
    uint32_t cur;
    size_t pos;

    // The iterator takes items, not bits, hence the shift back up.
    hbitmap_iter_init(&hbi, hb, first << hb->granularity);
    for (;;) {
        pos = hbitmap_iter_next_word(&hbi, &cur);
        // For bits 10 to 69, end is 70 and end_pos 2: words 0 and 1 are counted whole, and word 2
        // only through the mask 0x3f. The end marker (size_t)-1 also stops the loop here and adds
        // nothing below.
        if (pos >= end_pos) {
            break;
        }
        count += ctpop32(cur);
    }
    if (pos == end_pos) {
        // Only the bits below END in the word that holds it.
        unsigned bit = end & (HB_WORD_BITS - 1);
        // When the range ends on a word boundary, bit is 0 and the mask drops the whole word.
        cur &= (UINT32_C(1) << bit) - 1;
        count += ctpop32(cur);
    }
    return count;
}

// ---- Setting and clearing ----

// True when the word changed.
static inline bool hb_set_elem(uint32_t *elem, uint64_t start, uint64_t last)
{
    assert((last >> BITS_PER_LEVEL) == (start >> BITS_PER_LEVEL));
    assert(start <= last);
    uint32_t old = *elem;
    *elem |= hb_mask(start, last);
    return old != *elem;
}

// Setting bits 10 to 69 fills bits 10 to 31 of word 0, all of word 1 and bits 0 to 5 of word 2,
// then sets bits 0 to 2 on the level above.
static void hb_set_between(HBitmap *hb, int level, uint64_t start, uint64_t last)
{
    size_t pos = start >> BITS_PER_LEVEL;
    size_t lastpos = last >> BITS_PER_LEVEL;
    uint32_t *words = hb->levels[level];
    bool changed = false;

    if (pos < lastpos) {
        changed |= hb_set_elem(&words[pos], start, start | (HB_WORD_BITS - 1));
        for (size_t i = pos + 1; i < lastpos; i++) {
            // Only a word that was zero can lack its summary bit; filling up one that already had
            // bits needs nothing above.
            changed |= words[i] == 0;
            words[i] = ~UINT32_C(0);
        }
        changed |= hb_set_elem(&words[lastpos], last & ~(uint64_t)(HB_WORD_BITS - 1), last);
    } else {
        changed |= hb_set_elem(&words[pos], start, last);
    }

    // Each word from pos to lastpos now holds a bit, so the level above can take the range whole.
    // Without a change those summary bits are already set and the climb stops.
    if (level > 0 && changed) {
        hb_set_between(hb, level - 1, pos, lastpos);
    }
}

void hbitmap_set(HBitmap *hb, uint64_t start, uint64_t count)
{
    if (count == 0) {
        return;
    }
    // A partly covered chunk is set whole: with granularity 2, items 5 and 6 mark chunk 1, which
    // is items 4 to 7.
    uint64_t first = start >> hb->granularity;
    uint64_t last = (start + count - 1) >> hb->granularity;

    trace_hbitmap_set(hb, start, count, first, last);
    assert(last < hb->size);

    uint64_t n = last - first + 1;
    // Must come before the bits are set, as it counts those of the range that were dirty already;
    // only the others add to count.
    hb->count += n - hb_count_between(hb, first, last);
    hb_set_between(hb, HB_BOTTOM, first, last);
}

// True when the word was non-zero and is zero now.
static inline bool hb_reset_elem(uint32_t *elem, uint64_t start, uint64_t last)
{
    assert((last >> BITS_PER_LEVEL) == (start >> BITS_PER_LEVEL));
    assert(start <= last);
    uint32_t old = *elem;
    *elem &= ~hb_mask(start, last);
    return old != 0 && *elem == 0;
}

static void hb_reset_between(HBitmap *hb, int level, uint64_t start, uint64_t last)
{
    size_t pos = start >> BITS_PER_LEVEL;
    size_t lastpos = last >> BITS_PER_LEVEL;
    uint32_t *words = hb->levels[level];
    bool changed = false;

    if (pos < lastpos) {
        // A summary bit may only go when its word became zero: words at the
        // ends that keep bits leave the range of the level above.
        size_t upper_first = pos;
        size_t upper_last = lastpos;
        // A word that was zero beforehand also returns false and leaves the range, which is fine
        // because its summary bit is clear already.
        if (hb_reset_elem(&words[pos], start, start | (HB_WORD_BITS - 1))) {
            changed = true;
        } else {
            upper_first++;
        }
        for (size_t i = pos + 1; i < lastpos; i++) {
            changed |= words[i] != 0;
            words[i] = 0;
        }
        if (hb_reset_elem(&words[lastpos], last & ~(uint64_t)(HB_WORD_BITS - 1), last)) {
            changed = true;
        } else {
            // Cannot wrap, since lastpos is greater than pos in this branch.
            upper_last--;
        }
        // When clearing bits 10 to 69 with word 0 keeping a bit below 10 and word 2 becoming zero,
        // the level above clears only bits 1 and 2.
        pos = upper_first;
        lastpos = upper_last;
    } else {
        changed = hb_reset_elem(&words[pos], start, last);
    }

    if (level > 0 && changed && pos <= lastpos) {
        hb_reset_between(hb, level - 1, pos, lastpos);
    }
}

void hbitmap_reset(HBitmap *hb, uint64_t start, uint64_t count)
{
    if (count == 0) {
        return;
    }
    uint64_t gran = UINT64_C(1) << hb->granularity;
    // Unlike setting, clearing may not round outward, since that would lose dirty items next to
    // the range. Only the bitmap's end may cut a chunk short: with 10 items and granularity 2,
    // clearing items 8 and 9 is allowed.
    assert(IS_POW2_ALIGNED(start, gran));
    assert(IS_POW2_ALIGNED(count, gran) || start + count == hb->orig_size);

    uint64_t first = start >> hb->granularity;
    uint64_t last = (start + count - 1) >> hb->granularity;

    trace_hbitmap_reset(hb, start, count, first, last);
    assert(last < hb->size);

    // Counted while the bits are still there; after the clearing the result would be 0.
    hb->count -= hb_count_between(hb, first, last);
    hb_reset_between(hb, HB_BOTTOM, first, last);
}

void hbitmap_reset_all(HBitmap *hb)
{
    for (unsigned i = 0; i < HBITMAP_LEVELS; i++) {
        memset(hb->levels[i], 0, hb->sizes[i] * sizeof(uint32_t));
    }
    // The memset wiped the sentinel too, and without it an iterator would not stop at level 0.
    hb->levels[0][0] = HBITMAP_SENTINEL;
    hb->count = 0;
}

bool hbitmap_get(const HBitmap *hb, uint64_t item)
{
    uint64_t bit = item >> hb->granularity;
    assert(bit < hb->size);
    return (hb->levels[HB_BOTTOM][bit >> BITS_PER_LEVEL] >> (bit & (HB_WORD_BITS - 1))) & 1;
}

uint64_t hbitmap_count(const HBitmap *hb)
{
    // Counts whole chunks, so the result can exceed the size: 10 items with granularity 2 and
    // everything dirty give 3 << 2 = 12.
    return hb->count << hb->granularity;
}

bool hbitmap_empty(const HBitmap *hb)
{
    return hb->count == 0;
}

int hbitmap_granularity(const HBitmap *hb)
{
    return hb->granularity;
}

// ---- Searches ----

int64_t hbitmap_next_dirty(const HBitmap *hb, int64_t start, int64_t count)
{
    assert(start >= 0 && count >= 0);
    if ((uint64_t)start >= hb->orig_size || count == 0) {
        return -1;
    }
    // Comparing count with the remaining room first means start + count is computed only when it
    // cannot overflow.
    int64_t end = (uint64_t)count > hb->orig_size - start ? (int64_t)hb->orig_size : start + count;

    HBitmapIter hbi;
    hbitmap_iter_init(&hbi, hb, start);
    int64_t first_dirty = hbitmap_iter_next(&hbi);
    if (first_dirty < 0 || first_dirty >= end) {
        return -1;
    }
    // The chunk found may begin before start when start lies inside it; the answer must not go
    // backwards.
    return MAX(start, first_dirty);
}

int64_t hbitmap_next_zero(const HBitmap *hb, int64_t start, int64_t count)
{
    assert(start >= 0 && count >= 0);
    if ((uint64_t)start >= hb->orig_size || count == 0) {
        return -1;
    }

    uint64_t start_bit = (uint64_t)start >> hb->granularity;
    // end_bit is exclusive, and a chunk that the range only touches is included.
    uint64_t end_bit = (uint64_t)count > hb->orig_size - start
                           ? hb->size
                           : (((uint64_t)start + count - 1) >> hb->granularity) + 1;
    uint64_t words = hb_words(end_bit);
    size_t pos = start_bit >> BITS_PER_LEVEL;
    const uint32_t *bottom = hb->levels[HB_BOTTOM];

    // Bits before START's chunk do not count as zero.
    uint32_t cur = bottom[pos] | ((UINT32_C(1) << (start_bit & (HB_WORD_BITS - 1))) - 1);
    // With granularity 0, start 5, word 0 all ones and word 1 equal to 7, the scan moves to word 1
    // and ctz32(~7) = 3 gives item 35.
    if (cur == ~UINT32_C(0)) {
        do {
            pos++;
        } while (pos < words && bottom[pos] == ~UINT32_C(0));
        if (pos >= words) {
            return -1;
        }
        cur = bottom[pos];
    }

    uint64_t res = ((uint64_t)pos << BITS_PER_LEVEL) + ctz32(~cur);
    // The last word can show a zero past the range, or past the bitmap's end where bits are kept
    // clear; neither counts.
    if (res >= end_bit) {
        return -1;
    }
    res <<= hb->granularity;
    if (res < (uint64_t)start) {
        // Only inside START's own chunk.
        assert((((uint64_t)start - res) >> hb->granularity) == 0);
        return start;
    }
    return (int64_t)res;
}

bool hbitmap_next_dirty_area(const HBitmap *hb, int64_t start, int64_t end,
                             int64_t max_dirty_count, int64_t *dirty_start, int64_t *dirty_count)
{
    assert(start >= 0 && end >= 0 && max_dirty_count > 0);

    // After this both bounds fit the bitmap and their difference cannot overflow.
    end = MIN((uint64_t)end, hb->orig_size);
    if (start >= end) {
        return false;
    }
    start = hbitmap_next_dirty(hb, start, end - start);
    if (start < 0) {
        return false;
    }
    // With items 5 to 9 dirty, a start of 0 and a limit of 3, the search for a clean item covers 5
    // to 7, finds none, and the area is start 5, count 3. When nothing is dirty the outputs are
    // left untouched.
    end = start + MIN(end - start, max_dirty_count);
    int64_t next_zero = hbitmap_next_zero(hb, start, end - start);
    if (next_zero >= 0) {
        end = next_zero;
    }
    *dirty_start = start;
    *dirty_count = end - start;
    return true;
}

bool hbitmap_status(const HBitmap *hb, int64_t start, int64_t count, int64_t *pnum)
{
    assert(start >= 0 && count > 0 && (uint64_t)(start + count) <= hb->orig_size);

    // The result says whether start itself is dirty, and *pnum how many items from there share
    // that state, at most count.
    int64_t next_dirty = hbitmap_next_dirty(hb, start, count);
    if (next_dirty == -1) {
        *pnum = count;
        return false;
    }
    if (next_dirty > start) {
        *pnum = next_dirty - start;
        return false;
    }
    assert(next_dirty == start);

    int64_t next_zero = hbitmap_next_zero(hb, start, count);
    *pnum = next_zero == -1 ? count : next_zero - start;
    return true;
}

// ---- Allocation and size ----

static HBitmap *hbitmap_alloc_levels(uint64_t size, int granularity, bool clear_bottom)
{
    // This bound keeps the rounding below from overflowing even with granularity 63.
    assert(size <= INT64_MAX);
    assert(granularity >= 0 && granularity < 64);

    // Constructed in GLib memory, which is why hbitmap_free ends in g_free and not in delete.
    HBitmap *hb = new (g_malloc(sizeof(HBitmap))) HBitmap();
    hb->orig_size = size;
    // Rounded up so that a partial last chunk gets a bit: 10 items with granularity 2 need 3.
    size = (size + (UINT64_C(1) << granularity) - 1) >> granularity;
    assert(size <= (UINT64_C(1) << HBITMAP_LOG_MAX_SIZE));
    hb->size = size;
    hb->granularity = granularity;

    for (unsigned i = HBITMAP_LEVELS; i-- > 0;) {
        // At least one word per level, so even an empty bitmap has a place for its sentinel.
        size = MAX(hb_words(size), (uint64_t)1);
        hb->sizes[i] = size;
        // A bitmap about to be loaded skips zeroing its bottom level. Its summaries still start as
        // zero, and an empty bitmap is zeroed throughout because no load can write to it.
        if (i == HB_BOTTOM && !clear_bottom && hb->size) {
            hb->levels[i] = g_new(uint32_t, size);
#if defined(ZUVO_SANITIZE_ADDRESS) || defined(ZUVO_SANITIZE_THREAD)
            // Sanitizer builds make a word the loader leaves out show.
            memset(hb->levels[i], 0xa5, size * sizeof(uint32_t));
#endif
        } else {
            hb->levels[i] = g_new0(uint32_t, size);
        }
    }
    assert(size == 1);
    hb->levels[0][0] |= HBITMAP_SENTINEL;
    return hb;
}

HBitmap *hbitmap_alloc(uint64_t size, int granularity)
{
    return hbitmap_alloc_levels(size, granularity, true);
}

// Each bottom word has to be deserialized and the load finished before the bitmap is read, as the
// words start out uninitialised.
HBitmap *hbitmap_alloc_for_load(uint64_t size, int granularity)
{
    return hbitmap_alloc_levels(size, granularity, false);
}

void hbitmap_free(HBitmap *hb)
{
    assert(!hb->meta);
    for (unsigned i = 0; i < HBITMAP_LEVELS; i++) {
        g_free(hb->levels[i]);
    }
    g_free(hb);
}

void hbitmap_truncate(HBitmap *hb, uint64_t size)
{
    assert(size <= INT64_MAX);
    uint64_t num_elements = (size + (UINT64_C(1) << hb->granularity) - 1) >> hb->granularity;
    assert(num_elements <= (UINT64_C(1) << HBITMAP_LOG_MAX_SIZE));

    uint64_t old_bits = hb->size;
    hb->orig_size = size;
    // The new end falls in the same number of chunks, such as 10 and 12 items with granularity 2,
    // so only orig_size changes.
    if (num_elements == old_bits) {
        return;
    }

    bool shrink = num_elements < old_bits;
    if (shrink) {
        // Clear the chunks past the new end first so that count stays exact.
        uint64_t start = num_elements << hb->granularity;
        uint64_t fix_count = (old_bits << hb->granularity) - start;
        assert(fix_count);
        // hb->size must still be the old one here, because the reset asserts that its range lies
        // within it. Both arguments are whole chunks, so the alignment checks hold as well.
        hbitmap_reset(hb, start, fix_count);
    }

    hb->size = num_elements;
    uint64_t words = num_elements;
    for (unsigned i = HBITMAP_LEVELS; i-- > 0;) {
        words = MAX(hb_words(words), (uint64_t)1);
        // Each level's size follows from the one below, so once one stays the same, those above do
        // too. Level 0 always has one word, and its sentinel is not touched.
        if (hb->sizes[i] == words) {
            break;
        }
        uint64_t old = hb->sizes[i];
        hb->sizes[i] = words;
        hb->levels[i] = g_renew(uint32_t, hb->levels[i], words);
        if (!shrink) {
            // g_renew leaves the added words uninitialised. Growth inside the old last word needs
            // no clearing, since bits past the end are kept zero.
            memset(&hb->levels[i][old], 0, (words - old) * sizeof(uint32_t));
        }
    }
}

// ---- Merging ----

static void hbitmap_sparse_merge(HBitmap *dst, const HBitmap *src)
{
    int64_t offset = 0;
    int64_t count;
    // offset is both the start passed in and the start of the area found. Working in items instead
    // of bits lets the two bitmaps differ in granularity; hbitmap_set rounds out to the chunks of
    // dst.
    while (hbitmap_next_dirty_area(src, offset, src->orig_size, INT64_MAX, &offset, &count)) {
        hbitmap_set(dst, offset, count);
        offset += count;
    }
}

void hbitmap_merge(const HBitmap *a, const HBitmap *b, HBitmap *result)
{
    assert(a->orig_size == result->orig_size);
    assert(b->orig_size == result->orig_size);

    // result is already the union when it is one input and the other is empty.
    if ((hbitmap_empty(b) && result == a) || (hbitmap_empty(a) && result == b)) {
        return;
    }
    if (hbitmap_empty(a) && hbitmap_empty(b)) {
        hbitmap_reset_all(result);
        return;
    }

    if (a->granularity != b->granularity) {
        // result may only be cleared when it is neither input, or the merge would wipe what it is
        // about to read.
        if (a != result && b != result) {
            hbitmap_reset_all(result);
        }
        if (a != result) {
            hbitmap_sparse_merge(result, a);
        }
        if (b != result) {
            hbitmap_sparse_merge(result, b);
        }
        return;
    }

    // Equal granularity: OR every level, summaries included.
    assert(a->size == b->size);
    assert(result->size == a->size);
    // The summary of two ORed words is the OR of their summaries, so no rebuild is needed, and the
    // sentinel carries over from the inputs.
    for (unsigned i = 0; i < HBITMAP_LEVELS; i++) {
        for (uint64_t j = 0; j < a->sizes[i]; j++) {
            result->levels[i][j] = a->levels[i][j] | b->levels[i][j];
        }
    }
    // Bits set in both inputs would be counted twice by adding their counts, so the union is
    // counted afresh.
    result->count = hb_count_between(result, 0, result->size - 1);
}

// ---- Serialization ----

bool hbitmap_is_serializable(const HBitmap *hb)
{
    // 64 bottom bits per alignment unit must fit the 64-bit item offsets.
    return hb->granularity < 58;
}

uint64_t hbitmap_serialization_align(const HBitmap *hb)
{
    assert(hbitmap_is_serializable(hb));
    // 64 bits are two bottom words or 8 bytes; with granularity 2 a unit covers 256 items.
    return UINT64_C(64) << hb->granularity;
}

// The bottom-level words holding the chunk START, COUNT.
static void serialization_chunk(const HBitmap *hb, uint64_t start, uint64_t count,
                                uint32_t **first_el, uint64_t *el_count)
{
    // count must not be 0 here, or last would fall before start; the callers return early for it.
    uint64_t last = start + count - 1;
    uint64_t gran = hbitmap_serialization_align(hb);

    assert((start & (gran - 1)) == 0);
    assert((last >> hb->granularity) < hb->size);
    // Only the chunk that reaches the last bit may have an unaligned count. With 70 items and
    // granularity 0, start 64 and count 6 give the single word 2.
    if ((last >> hb->granularity) != hb->size - 1) {
        assert((count & (gran - 1)) == 0);
    }

    uint64_t first_word = (start >> hb->granularity) >> BITS_PER_LEVEL;
    uint64_t last_word = (last >> hb->granularity) >> BITS_PER_LEVEL;
    *first_el = &hb->levels[HB_BOTTOM][first_word];
    *el_count = last_word - first_word + 1;
}

uint64_t hbitmap_serialization_size(const HBitmap *hb, uint64_t start, uint64_t count)
{
    if (count == 0) {
        return 0;
    }
    uint32_t *cur;
    uint64_t el_count;
    serialization_chunk(hb, start, count, &cur, &el_count);
    return el_count * sizeof(uint32_t);
}

void hbitmap_serialize_part(const HBitmap *hb, uint8_t *buf, uint64_t start, uint64_t count)
{
    if (count == 0) {
        return;
    }
    uint32_t *cur;
    uint64_t el_count;
    serialization_chunk(hb, start, count, &cur, &el_count);
    // The serialized form is little-endian 32-bit words; buf needs the room that
    // hbitmap_serialization_size reports for the same range.
    if constexpr (std::endian::native == std::endian::little) {
        memcpy(buf, cur, el_count * sizeof(uint32_t));
    } else {
        for (uint64_t i = 0; i < el_count; i++) {
            uint32_t le = GUINT32_TO_LE(cur[i]);
            memcpy(buf + i * sizeof(le), &le, sizeof(le));
        }
    }
}

// Clears the bits past the bitmap's end that a deserialized last word holds.
static void hbitmap_clip_last_word(HBitmap *hb, const uint32_t *first, uint64_t el_count)
{
    uint64_t last_word = hb->sizes[HB_BOTTOM] - 1;
    const uint32_t *bottom = hb->levels[HB_BOTTOM];
    // Only a chunk that includes the final bottom word can hold bits past the end.
    if (first + el_count - 1 != bottom + last_word) {
        return;
    }
    // With 70 bits the tail is 6 and the mask 0x3f; a tail of 0 means the last word is fully used.
    unsigned tail = hb->size & (HB_WORD_BITS - 1);
    if (tail) {
        hb->levels[HB_BOTTOM][last_word] &= (UINT32_C(1) << tail) - 1;
    }
}

void hbitmap_deserialize_part(HBitmap *hb, uint8_t *buf, uint64_t start, uint64_t count,
                              bool finish)
{
    if (count == 0) {
        return;
    }
    uint32_t *cur;
    uint64_t el_count;
    serialization_chunk(hb, start, count, &cur, &el_count);
    if constexpr (std::endian::native == std::endian::little) {
        // The data may have been read straight into the words given out by
        // hbitmap_serialized_words; then there is nothing to copy, but the clipping below is still
        // needed.
        if (buf != reinterpret_cast<uint8_t *>(cur)) {
            memcpy(cur, buf, el_count * sizeof(uint32_t));
        }
    } else {
        for (uint64_t i = 0; i < el_count; i++) {
            uint32_t le;
            memcpy(&le, buf + i * sizeof(le), sizeof(le));
            cur[i] = GUINT32_FROM_LE(le);
        }
    }
    hbitmap_clip_last_word(hb, cur, el_count);
    // Until the last part is finished, the summaries and count do not match the words just
    // written.
    if (finish) {
        hbitmap_deserialize_finish(hb);
    }
}

// Null on a big-endian host, where the stored words differ from the serialized ones; the caller
// then has to use a buffer of its own.
uint8_t *hbitmap_serialized_words(HBitmap *hb)
{
    if constexpr (std::endian::native == std::endian::little) {
        return reinterpret_cast<uint8_t *>(hb->levels[HB_BOTTOM]);
    }
    return nullptr;
}

static void hbitmap_deserialize_fill(HBitmap *hb, uint64_t start, uint64_t count, int byte,
                                     bool finish)
{
    if (count == 0) {
        return;
    }
    uint32_t *first;
    uint64_t el_count;
    serialization_chunk(hb, start, count, &first, &el_count);
    memset(first, byte, el_count * sizeof(uint32_t));
    // Matters for the fill with ones: at 70 bits, the last word is cut from all ones to 0x3f.
    hbitmap_clip_last_word(hb, first, el_count);
    if (finish) {
        hbitmap_deserialize_finish(hb);
    }
}

void hbitmap_deserialize_zeroes(HBitmap *hb, uint64_t start, uint64_t count, bool finish)
{
    hbitmap_deserialize_fill(hb, start, count, 0, finish);
}

void hbitmap_deserialize_ones(HBitmap *hb, uint64_t start, uint64_t count, bool finish)
{
    hbitmap_deserialize_fill(hb, start, count, 0xff, finish);
}

// One summary word: bit k set when W[k] is non-zero, for 32 words.
static inline uint32_t hb_summary_word(const uint32_t *w)
{
#ifdef __AVX2__
    const __m256i zero = _mm256_setzero_si256();
    uint32_t zeros = 0;
    for (unsigned k = 0; k < HB_WORD_BITS; k += 8) {
        __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(w + k));
        __m256 eq = _mm256_castsi256_ps(_mm256_cmpeq_epi32(v, zero));
        // The comparison turns each zero word into a lane of ones, and movemask takes one bit from
        // each of the 8 lanes. The collected bits mark zero words, hence the inversion on return.
        zeros |= (uint32_t)_mm256_movemask_ps(eq) << k;
    }
    return ~zeros;
#else
    uint32_t bits = 0;
    for (unsigned k = 0; k < HB_WORD_BITS; k++) {
        bits |= (uint32_t)(w[k] != 0) << k;
    }
    return bits;
#endif
}

// Set bits of N words, 64 at a time.
static uint64_t hb_popcount_words(const uint32_t *w, uint64_t n)
{
    uint64_t count = 0;
    uint64_t i = 0;
    for (; i + 2 <= n; i += 2) {
        uint64_t pair;
        // Copied because w is only aligned for 32 bits; which half comes first makes no difference
        // to the count.
        memcpy(&pair, w + i, sizeof(pair));
        count += ctpop64(pair);
    }
    if (i < n) {
        count += ctpop32(w[i]);
    }
    return count;
}

#ifdef __AVX2__
// hb_summary_word for the 32 words at W, their set bits added to the four
// 64-bit lanes of *ACC in the same pass (nibbles counted by table lookup).
static inline uint32_t hb_summary_count_word(const uint32_t *w, __m256i *acc)
{
    const __m256i zero = _mm256_setzero_si256();
    const __m256i nibble_bits =
        _mm256_broadcastsi128_si256(_mm_setr_epi8(0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4));
    const __m256i low = _mm256_set1_epi8(0x0f);
    uint32_t zeros = 0;
    __m256i bytes = zero; // at most 4 * 8 per byte
#pragma GCC unroll 4
    for (unsigned k = 0; k < HB_WORD_BITS; k += 8) {
        __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(w + k));
        __m256 eq = _mm256_castsi256_ps(_mm256_cmpeq_epi32(v, zero));
        zeros |= (uint32_t)_mm256_movemask_ps(eq) << k;
        __m256i lo = _mm256_and_si256(v, low);
        // The shift works on 16-bit lanes and drags in bits of the neighbouring byte, which the
        // mask removes.
        __m256i hi = _mm256_and_si256(_mm256_srli_epi16(v, 4), low);
        bytes = _mm256_add_epi8(bytes, _mm256_add_epi8(_mm256_shuffle_epi8(nibble_bits, lo),
                                                       _mm256_shuffle_epi8(nibble_bits, hi)));
    }
    *acc = _mm256_add_epi64(*acc, _mm256_sad_epu8(bytes, zero));
    return ~zeros;
}
#endif

// Bit k of UPPER[j] is set when LOWER[32 * j + k] is non-zero; words of
// UPPER past the ones LOWER reaches become zero.  Returns the set bits of
// LOWER when COUNT is true (0 otherwise), counted in the same pass.
static uint64_t hb_build_summary(uint32_t *upper, uint64_t upper_words, const uint32_t *lower,
                                 uint64_t lower_words, bool count)
{
    // With 70 lower words, 2 upper words summarise 32 each, and the third covers the remaining 6.
    uint64_t full = lower_words >> BITS_PER_LEVEL;
    uint64_t bits_set = 0;
    uint64_t j = 0;
#ifdef __AVX2__
    if (count) {
        __m256i acc = _mm256_setzero_si256();
        for (; j < full; j++) {
            upper[j] = hb_summary_count_word(lower + (j << BITS_PER_LEVEL), &acc);
        }
        alignas(32) uint64_t lanes[4];
        _mm256_store_si256(reinterpret_cast<__m256i *>(lanes), acc);
        bits_set = lanes[0] + lanes[1] + lanes[2] + lanes[3];
    }
#endif
    // After the counting AVX2 loop j already equals full, and this loop does nothing.
    for (; j < full; j++) {
        const uint32_t *w = lower + (j << BITS_PER_LEVEL);
        upper[j] = hb_summary_word(w);
        if (count) {
            bits_set += hb_popcount_words(w, HB_WORD_BITS);
        }
    }
    uint64_t next = full;
    unsigned tail = lower_words & (HB_WORD_BITS - 1);
    // A partial group is read word by word, since a 32-word read would run past the end of lower.
    if (tail) {
        const uint32_t *w = lower + (full << BITS_PER_LEVEL);
        uint32_t bits = 0;
        for (unsigned k = 0; k < tail; k++) {
            bits |= (uint32_t)(w[k] != 0) << k;
        }
        upper[next++] = bits;
        if (count) {
            bits_set += hb_popcount_words(w, tail);
        }
    }
    if (next < upper_words) {
        memset(upper + next, 0, (upper_words - next) * sizeof(uint32_t));
    }
    return bits_set;
}

void hbitmap_deserialize_finish(HBitmap *hb)
{
    // Rebuild the summaries bottom-up from the words below them.  Deserialized
    // words keep no bits past the end, so the bottom level's population is
    // the count.
    for (unsigned lev = HB_BOTTOM; lev > 0; lev--) {
        uint64_t n = hb_build_summary(hb->levels[lev - 1], hb->sizes[lev - 1], hb->levels[lev],
                                      hb->sizes[lev], lev == HB_BOTTOM);
        if (lev == HB_BOTTOM) {
            hb->count = n;
        }
    }
    // hb_build_summary overwrites the word on level 0, so the sentinel has to be put back last.
    hb->levels[0][0] |= HBITMAP_SENTINEL;
}

char *hbitmap_sha256(const HBitmap *bitmap, Error **errp)
{
    // The digest covers the bottom words as they lie in memory, not the size or granularity, so
    // bitmaps that differ only in granularity can give the same result. On failure errp has been
    // passed on and null is returned.
    size_t size = bitmap->sizes[HB_BOTTOM] * sizeof(uint32_t);
    const char *data = reinterpret_cast<const char *>(bitmap->levels[HB_BOTTOM]);
    char *digest = nullptr;
    if (zcrypto_hash_digest(ZCRYPTO_HASH_ALGO_SHA256, data, size, &digest, errp) < 0) {
        return nullptr;
    }
    return digest;
}
