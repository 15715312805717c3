// Hierarchical bitmap, checked against a plain per-chunk reference: set and
// reset with the summary invariant, iteration and searches from every
// start, merging, truncation and serialization.
#include "util/osdep.h"
#include "util/hbitmap.h"
#include "util/error.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

// Checks every summary bit against the word below it, and the sentinel.
void check_summaries(const HBitmap *hb)
{
    // The top level is one word. Its bit 31 holds the sentinel and not a summary, so the loop
    // below leaves that bit out.
    ASSERT_EQ(hb->sizes[0], 1u);
    ASSERT_TRUE(hb->levels[0][0] & HBITMAP_SENTINEL);
    for (int i = 0; i < HBITMAP_LEVELS - 1; i++) {
        for (uint64_t j = 0; j < hb->sizes[i]; j++) {
            for (int k = 0; k < 32; k++) {
                if (i == 0 && k == 31) {
                    continue;
                }
                // Bit k of word j summarises word 32 * j + k one level down: bit 5 of word 2
                // stands for word 69. A child index past the lower level's size must have a clear
                // bit, since a search would otherwise descend outside the array.
                uint64_t child = j * 32 + k;
                bool want = child < hb->sizes[i + 1] && hb->levels[i + 1][child] != 0;
                bool have = (hb->levels[i][j] >> k) & 1;
                ASSERT_EQ(have, want) << "level " << i << " word " << j << " bit " << k;
            }
        }
    }
}

// A bitmap beside a plain vector of chunk flags.
struct Pair {
    // Owned by the Pair and freed in its destructor. Tests may change it directly, but ref then no
    // longer matches and check_all() must not be used.
    HBitmap *hb;
    uint64_t items;
    int gran;
    std::vector<bool> ref;

    Pair(uint64_t items_, int gran_) : items(items_), gran(gran_)
    {
        hb = hbitmap_alloc(items, gran);
        // hb->size counts chunks, not items, so the reference can be sized only after the bitmap
        // has been allocated.
        ref.assign(hb->size, false);
    }
    ~Pair() { hbitmap_free(hb); }
    uint64_t chunk() const { return UINT64_C(1) << gran; }

    void set(uint64_t start, uint64_t count)
    {
        hbitmap_set(hb, start, count);
        // Walking item by item marks every chunk the range touches. With granularity 3, set(6, 4)
        // covers items 6 to 9 and so marks chunks 0 and 1 whole.
        for (uint64_t i = start; i < start + count; i++) {
            ref[i >> gran] = true;
        }
    }
    // The range must start on a chunk boundary and end on one or at the bitmap's end, because
    // hbitmap_reset() asserts this.
    void reset(uint64_t start, uint64_t count)
    {
        hbitmap_reset(hb, start, count);
        for (uint64_t i = start; i < start + count; i++) {
            ref[i >> gran] = false;
        }
    }
    bool ref_item(uint64_t item) const { return ref[item >> gran]; }

    // Iteration, searches and status from every start (items sampled
    // within chunks so that the first, a middle and the last item show).
    void check_all()
    {
        check_summaries(hb);
        uint64_t set_bits = 0;
        for (bool b : ref) {
            set_bits += b;
        }
        // The count is in items but made of whole chunks, a partial last one included: 4099 items
        // at granularity 9 are 9 chunks, and when full they count as 9 * 512 = 4608.
        ASSERT_EQ(hbitmap_count(hb), set_bits << gran);
        ASSERT_EQ(hbitmap_empty(hb), set_bits == 0);

        // Next set and next clear chunk at or after each chunk.
        std::vector<uint64_t> next_set(hb->size + 1, hb->size), next_clear(hb->size + 1, hb->size);
        // Filled from the back, so each entry can reuse its right neighbour; the extra last slot
        // holds hb->size, meaning none. For flags 1 0 1, next_set is 0 2 2 3 and next_clear is 1 1
        // 3 3. The test c-- > 0 lets the unsigned index reach 0 without wrapping.
        for (uint64_t c = hb->size; c-- > 0;) {
            next_set[c] = ref[c] ? c : next_set[c + 1];
            next_clear[c] = ref[c] ? next_clear[c + 1] : c;
        }

        // A full iteration from 0, and the first few steps from every chunk.
        for (uint64_t c = 0; c < hb->size; c++) {
            HBitmapIter hbi;
            hbitmap_iter_init(&hbi, hb, c << gran);
            uint64_t want = c;
            // From chunk 0 the walk goes on until the iterator ends. Later starts stop after three
            // steps, which keeps the work in proportion to the number of chunks.
            for (int steps = 0; c == 0 || steps < 3; steps++) {
                want = next_set[want];
                int64_t got = hbitmap_iter_next(&hbi);
                if (want == hb->size) {
                    ASSERT_EQ(got, -1) << "from chunk " << c;
                    break;
                }
                ASSERT_EQ(got, (int64_t)(want << gran)) << "from chunk " << c;
                want++;
            }
        }

        for (uint64_t c = 0; c < hb->size; c++) {
            // With granularity 0 the three offsets are all 0; they differ from granularity 2 up.
            // In a partial last chunk some of them pass the last item and are skipped below.
            uint64_t offs[] = {0, chunk() / 2, chunk() - 1};
            for (uint64_t off : offs) {
                uint64_t start = (c << gran) + off;
                if (start >= items) {
                    continue;
                }
                ASSERT_EQ(hbitmap_get(hb, start), ref_item(start));
                auto item_of = [&](uint64_t chunk_idx) -> int64_t {
                    if (chunk_idx >= hb->size) {
                        return -1;
                    }
                    // A search that starts inside a matching chunk answers with its own start, not
                    // the chunk's first item. With granularity 3 and start 12 in a dirty chunk 1,
                    // the answer is 12 and not 8.
                    return MAX((int64_t)(chunk_idx << gran), (int64_t)start);
                };
                int64_t want_dirty = item_of(next_set[c]);
                int64_t want_zero = item_of(next_clear[c]);
                ASSERT_EQ(hbitmap_next_dirty(hb, start, items), want_dirty) << start;
                ASSERT_EQ(hbitmap_next_zero(hb, start, items), want_zero) << start;
                // A window of one chunk's worth.
                int64_t w = chunk();
                // Near the end, start + w passes the last item, so this also checks that the
                // search clips its window.
                int64_t nd = hbitmap_next_dirty(hb, start, w);
                ASSERT_EQ(nd, want_dirty >= 0 && want_dirty < (int64_t)(start + w) ? want_dirty : -1);

                int64_t pnum;
                uint64_t count = items - start;
                bool dirty = hbitmap_status(hb, start, count, &pnum);
                ASSERT_EQ(dirty, ref_item(start));
                // The run reported by hbitmap_status() ends at the first item of the opposite
                // state. If there is none, it fills the whole window of count items.
                int64_t other = dirty ? want_zero : want_dirty;
                ASSERT_EQ(pnum, other < 0 ? (int64_t)count : other - (int64_t)start);
            }
        }
    }
};

struct Geometry {
    uint64_t items;
    int gran;
};

// Names and prints the cases by their geometry: the default printer would
// dump the record's bytes, padding included, so the test names registered
// with ctest would vary from build to build.
std::string geometry_name(const ::testing::TestParamInfo<Geometry> &info)
{
    // GoogleTest wants unique names of letters, digits and underscores here; {5000, 3} gives
    // "5000items_gran3".
    return std::to_string(info.param.items) + "items_gran" + std::to_string(info.param.gran);
}

// GoogleTest finds this overload by the argument's type, so it has to stay in the same namespace
// as Geometry.
void PrintTo(const Geometry &g, std::ostream *os)
{
    *os << g.items << " items, granularity " << g.gran;
}

class HBitmapRandom : public ::testing::TestWithParam<Geometry> {};

TEST_P(HBitmapRandom, AgreesWithPlainBitmap)
{
    Geometry g = GetParam();
    Pair p(g.items, g.gran);
    // The seed depends on the geometry alone, so a failing step can be repeated.
    std::mt19937_64 rng(g.items * 31 + g.gran);
    for (int step = 0; step < 40; step++) {
        uint64_t start = rng() % g.items;
        // Every third step may reach as far as the bitmap's end; the others stay within 70 items,
        // so that range edges often fall in the same or neighbouring words. As start is below
        // g.items, the length is at least 1.
        uint64_t maxlen = (step % 3 == 0) ? g.items - start : MIN(g.items - start, (uint64_t)70);
        uint64_t count = 1 + rng() % maxlen;
        if (rng() % 3) {
            p.set(start, count);
        } else {
            // Reset ranges are chunk-aligned, or end at the bitmap's end.
            start &= ~(p.chunk() - 1);
            count = (rng() % 2) ? g.items - start : ROUND_UP(count, p.chunk());
            // Rounding up can pass a partial last chunk. With 4099 items at granularity 9, start
            // 4098 becomes 4096 and a count of 1 becomes 512, which is cut to the 3 items left.
            if (start + count > g.items) {
                count = g.items - start;
            }
            p.reset(start, count);
        }
        // A failed ASSERT inside check_all() returns from that helper alone. The wrapper stops the
        // test as well and adds the step number.
        ASSERT_NO_FATAL_FAILURE(p.check_all()) << "step " << step;
    }
    p.reset(0, g.items);
    ASSERT_NO_FATAL_FAILURE(p.check_all());
    EXPECT_EQ(p.hb->levels[0][0], HBITMAP_SENTINEL);
}

// The sizes sit around the places where a level gains a word: 31, 32 and 33 around one word, 1031
// just past 32 * 32, and 33000 just past 32 * 32 * 32. 4099 at granularity 9 leaves a partial last
// chunk.
INSTANTIATE_TEST_SUITE_P(Geometries, HBitmapRandom,
                         ::testing::Values(Geometry{1, 0}, Geometry{31, 0}, Geometry{32, 0},
                                           Geometry{33, 0}, Geometry{1000, 0},
                                           Geometry{1024 + 7, 0}, Geometry{33000, 0},
                                           Geometry{5000, 3}, Geometry{4099, 9},
                                           Geometry{70000, 1}),
                         geometry_name);

TEST(HBitmap, EmptyBitmapOfSizeZero)
{
    HBitmap *hb = hbitmap_alloc(0, 0);
    EXPECT_EQ(hb->size, 0u);
    for (int i = 0; i < HBITMAP_LEVELS; i++) {
        // Even with no chunks, every level keeps one word, so the top word and its sentinel exist.
        EXPECT_EQ(hb->sizes[i], 1u);
    }
    EXPECT_EQ(hb->levels[0][0], HBITMAP_SENTINEL);
    EXPECT_EQ(hbitmap_next_dirty(hb, 0, 10), -1);
    EXPECT_EQ(hbitmap_next_zero(hb, 0, 10), -1);
    EXPECT_TRUE(hbitmap_empty(hb));
    hbitmap_free(hb);
}

TEST(HBitmap, ChunksOfAGranularity)
{
    HBitmap *hb = hbitmap_alloc(100000, 9);
    // Item 1000 lies in chunk 1000 >> 9 = 1, so setting it dirties items 512 to 1023, and the
    // count becomes 512.
    hbitmap_set(hb, 1000, 1);
    EXPECT_TRUE(hbitmap_get(hb, 600));
    EXPECT_TRUE(hbitmap_get(hb, 512));
    EXPECT_FALSE(hbitmap_get(hb, 511));
    EXPECT_FALSE(hbitmap_get(hb, 1024));
    EXPECT_EQ(hbitmap_count(hb), 512u);
    EXPECT_EQ(hbitmap_next_dirty(hb, 700, 1000), 700);
    EXPECT_EQ(hbitmap_next_dirty(hb, 0, 1000), 512);
    // The window's end is exclusive: items 0 to 511 are searched, and the dirty chunk starts at
    // 512.
    EXPECT_EQ(hbitmap_next_dirty(hb, 0, 512), -1);
    EXPECT_EQ(hbitmap_next_zero(hb, 600, 1000), 1024);
    EXPECT_EQ(hbitmap_granularity(hb), 9);

    int64_t ds, dc;
    ASSERT_TRUE(hbitmap_next_dirty_area(hb, 0, 100000, INT64_MAX, &ds, &dc));
    EXPECT_EQ(ds, 512);
    EXPECT_EQ(dc, 512);
    // The dirty area from 700 runs to 1023, which is 324 items; the limit of 100 cuts the reported
    // length.
    ASSERT_TRUE(hbitmap_next_dirty_area(hb, 700, 100000, 100, &ds, &dc));
    EXPECT_EQ(ds, 700);
    EXPECT_EQ(dc, 100);
    EXPECT_FALSE(hbitmap_next_dirty_area(hb, 1024, 100000, 100, &ds, &dc));
    hbitmap_free(hb);
}

TEST(HBitmap, SummaryBitsFollowTheWordsBelow)
{
    HBitmap *hb = hbitmap_alloc(1 << 20, 0);
    hbitmap_set(hb, 0, 32);
    EXPECT_EQ(hb->levels[6][0], 0xffffffffu);
    EXPECT_EQ(hb->levels[5][0], 1u);
    // One cleared bit leaves 31 others in the word, so its summary bit must stay. The two resets
    // after this take those 31, and the zero must then spread up through every level to the top
    // word, where the sentinel alone remains.
    hbitmap_reset(hb, 5, 1);
    EXPECT_EQ(hb->levels[5][0], 1u);
    hbitmap_reset(hb, 0, 5);
    hbitmap_reset(hb, 6, 26);
    EXPECT_EQ(hb->levels[6][0], 0u);
    for (int i = 1; i < HBITMAP_LEVELS; i++) {
        EXPECT_EQ(hb->levels[i][0], 0u) << i;
    }
    EXPECT_EQ(hb->levels[0][0], HBITMAP_SENTINEL);
    EXPECT_EQ(hb->count, 0u);

    // A range over many words: the ends keep their bits and their summaries.
    hbitmap_set(hb, 10, 100000);
    hbitmap_reset(hb, 40, 99000);
    check_summaries(hb);
    // Items 10 to 39 and 99040 to 100009 survive, which is 30 + 970 = 1000.
    EXPECT_EQ(hb->count, 100000u - 99000u);
    hbitmap_free(hb);
}

TEST(HBitmap, NextZeroAndStatus)
{
    HBitmap *hb = hbitmap_alloc(1000, 2);
    // Item 37 lies inside chunk 36..39; the search returns the start itself, not 36.
    EXPECT_EQ(hbitmap_next_zero(hb, 37, 500), 37);
    hbitmap_set(hb, 0, 1000);
    EXPECT_EQ(hbitmap_next_zero(hb, 0, 1000), -1);
    EXPECT_EQ(hbitmap_next_zero(hb, 999, 1), -1);

    // Dirty at the start, clean from the fourth chunk on.
    hbitmap_reset(hb, 12, 988);
    int64_t pnum;
    EXPECT_TRUE(hbitmap_status(hb, 0, 100, &pnum));
    EXPECT_EQ(pnum, 12);
    // The run is measured from the queried item, not from its chunk: 12 - 5 = 7.
    EXPECT_TRUE(hbitmap_status(hb, 5, 100, &pnum));
    EXPECT_EQ(pnum, 7);
    EXPECT_FALSE(hbitmap_status(hb, 12, 100, &pnum));
    // No dirty item follows within the window, so the run is capped at the requested 100, although
    // the clean area goes on.
    EXPECT_EQ(pnum, 100);
    // Item 50 dirties its chunk, 48..51, so the clean run from 12 now ends before 48.
    hbitmap_set(hb, 50, 1);
    EXPECT_FALSE(hbitmap_status(hb, 12, 100, &pnum));
    EXPECT_EQ(pnum, 48 - 12);
    hbitmap_free(hb);
}

TEST(HBitmapDeathTest, PreconditionsAbort)
{
    EXPECT_DEATH(
        {
            HBitmap *hb = hbitmap_alloc(4096, 9);
            hbitmap_reset(hb, 100, 512);
        },
        "IS_POW2_ALIGNED\\(start");
    // The start is aligned but the count is not, and 512 + 100 is not the bitmap's end, the one
    // place where an odd length is allowed.
    EXPECT_DEATH(
        {
            HBitmap *hb = hbitmap_alloc(4096, 9);
            hbitmap_reset(hb, 512, 100);
        },
        "orig_size");
    // The last item would be 4099, beyond the final valid 4095.
    EXPECT_DEATH(
        {
            HBitmap *hb = hbitmap_alloc(4096, 0);
            hbitmap_set(hb, 4000, 100);
        },
        "last < hb->size");
    // An empty bitmap has no valid start position, so even 0 is refused, although the searches
    // accept it and return -1.
    EXPECT_DEATH(
        {
            HBitmap *hb = hbitmap_alloc(0, 0);
            HBitmapIter hbi;
            hbitmap_iter_init(&hbi, hb, 0);
        },
        "pos < hb->size");
    EXPECT_DEATH(hbitmap_alloc(UINT64_C(1) << 35, 0), "HBITMAP_LOG_MAX_SIZE");
    EXPECT_DEATH(hbitmap_alloc(10, 64), "granularity");
}

TEST(HBitmap, ResetUpToTheEndNeedNotBeAligned)
{
    HBitmap *hb = hbitmap_alloc(1000, 9);  // last chunk holds items 512..999
    hbitmap_set(hb, 0, 1000);
    // 512 + 488 is exactly the bitmap's length, so the uneven count is allowed and the partial
    // last chunk is cleared whole.
    hbitmap_reset(hb, 512, 488);
    EXPECT_EQ(hbitmap_count(hb), 512u);
    EXPECT_FALSE(hbitmap_get(hb, 999));
    hbitmap_free(hb);
}

TEST(HBitmap, Truncate)
{
    // Truncating the bitmap behind the Pair leaves its reference flags out of step, so this test
    // checks summaries and counts instead of calling check_all().
    Pair p(5000, 2);
    p.set(0, 5000);
    hbitmap_truncate(p.hb, 1001);  // 251 chunks remain
    EXPECT_EQ(p.hb->size, 251u);
    EXPECT_EQ(p.hb->count, 251u);
    check_summaries(p.hb);
    // Growing back must not revive bits cut off before: 251 chunks of 4 items end at 1004, and
    // everything from there on is clean.
    hbitmap_truncate(p.hb, 5000);
    EXPECT_EQ(p.hb->count, 251u);
    EXPECT_EQ(hbitmap_next_dirty(p.hb, 1004, 4000), -1);
    EXPECT_EQ(hbitmap_next_zero(p.hb, 0, 5000), 1004);
    check_summaries(p.hb);

    // Growth across several levels and back.
    hbitmap_truncate(p.hb, 1 << 22);
    EXPECT_EQ(p.hb->sizes[6], (1u << 20) / 32);
    // Dirties the very last chunk, so that the shrink below has to clear a bit far beyond the new
    // end along with its summaries. The 25 chunks left are still dirty from the first set.
    hbitmap_set(p.hb, (1 << 22) - 4, 4);
    check_summaries(p.hb);
    hbitmap_truncate(p.hb, 100);
    EXPECT_EQ(p.hb->count, 25u);
    EXPECT_EQ(p.hb->sizes[6], 1u);
    check_summaries(p.hb);
    // Same chunk count: only orig_size changes.
    hbitmap_truncate(p.hb, 99);
    EXPECT_EQ(p.hb->orig_size, 99u);
    EXPECT_EQ(p.hb->size, 25u);
}

TEST(HBitmap, MergeOfEqualGranularity)
{
    Pair a(3000, 1), b(3000, 1);
    a.set(0, 10);
    a.set(2000, 3);
    b.set(5, 100);
    b.set(2999, 1);
    HBitmap *r = hbitmap_alloc(3000, 1);
    hbitmap_merge(a.hb, b.hb, r);
    check_summaries(r);
    for (uint64_t i = 0; i < 3000; i++) {
        ASSERT_EQ(hbitmap_get(r, i), a.ref_item(i) || b.ref_item(i)) << i;
    }
    // The count field is in chunks. A and B together cover chunks 0 to 52, then 1000 and 1001 from
    // A and 1499 from B.
    EXPECT_EQ(r->count, 53u + 2 + 1);

    // Into A itself, then with an empty B (nothing happens).
    hbitmap_merge(a.hb, b.hb, a.hb);
    // The result may be one of the inputs; the union must come out as it did in the separate
    // bitmap.
    EXPECT_EQ(a.hb->count, r->count);
    HBitmap *empty = hbitmap_alloc(3000, 1);
    hbitmap_merge(a.hb, empty, a.hb);
    EXPECT_EQ(a.hb->count, r->count);
    // Two empty inputs clear the result.
    hbitmap_merge(empty, empty, r);
    EXPECT_TRUE(hbitmap_empty(r));
    hbitmap_free(empty);
    hbitmap_free(r);
}

TEST(HBitmap, MergeAcrossGranularities)
{
    HBitmap *a = hbitmap_alloc(10000, 0);
    HBitmap *b = hbitmap_alloc(10000, 6);
    hbitmap_set(a, 10, 1);
    hbitmap_set(a, 5000, 70);
    hbitmap_set(b, 9000, 1);  // chunk 8960..9023
    HBitmap *r = hbitmap_alloc(10000, 4);
    hbitmap_set(r, 100, 1);  // cleared: the result is neither input
    hbitmap_merge(a, b, r);
    for (uint64_t i = 0; i < 10000; i++) {
        // A's dirty items rounded out to R's 16-item chunks.
        bool a_in_chunk = false;
        // The loop visits the 16 items of i's result chunk: item 10 in A makes items 0 to 15 dirty
        // in R. As 10000 is a multiple of 16, i | 15 stays within the bitmap. B's 64-item chunk
        // covers four of R's exactly and needs no rounding.
        for (uint64_t j = i & ~UINT64_C(15); j <= (i | 15); j++) {
            a_in_chunk |= hbitmap_get(a, j);
        }
        bool want = a_in_chunk || hbitmap_get(b, i);
        ASSERT_EQ(hbitmap_get(r, i), want) << i;
    }
    check_summaries(r);
    hbitmap_free(a);
    hbitmap_free(b);
    hbitmap_free(r);
}

TEST(HBitmap, SerializationGeometry)
{
    HBitmap *hb = hbitmap_alloc(100, 0);
    EXPECT_TRUE(hbitmap_is_serializable(hb));
    EXPECT_EQ(hbitmap_serialization_align(hb), 64u);
    // 100 bits take four 32-bit words, hence 16 bytes; the 36 bits from item 64 take two words,
    // hence 8.
    EXPECT_EQ(hbitmap_serialization_size(hb, 0, 100), 16u);
    EXPECT_EQ(hbitmap_serialization_size(hb, 64, 36), 8u);
    EXPECT_EQ(hbitmap_serialization_size(hb, 0, 0), 0u);
    hbitmap_free(hb);

    // The alignment is 64 chunks. At granularity 57 that is 2^63 items, which fits in 64 bits; at
    // 58 it would be 2^64 and does not, so the bitmap cannot be serialized.
    hb = hbitmap_alloc(UINT64_C(1) << 40, 57);
    EXPECT_TRUE(hbitmap_is_serializable(hb));
    hbitmap_free(hb);
    hb = hbitmap_alloc(UINT64_C(1) << 40, 58);
    EXPECT_FALSE(hbitmap_is_serializable(hb));
    hbitmap_free(hb);

    EXPECT_DEATH(
        {
            HBitmap *h = hbitmap_alloc(100, 0);
            hbitmap_serialization_size(h, 32, 32);
        },
        "gran - 1");
    // 100 is no multiple of 64 and does not reach the end at 1000. The same count was accepted
    // above, where it was the bitmap's whole length.
    EXPECT_DEATH(
        {
            HBitmap *h = hbitmap_alloc(1000, 0);
            hbitmap_serialization_size(h, 0, 100);
        },
        "count & \\(gran - 1\\)");
}

TEST(HBitmap, SerializationRoundTripInAlignedParts)
{
    const uint64_t items = 100000;
    for (int gran : {0, 3}) {
        Pair src(items, gran);
        std::mt19937 rng(gran + 7);
        for (int i = 0; i < 60; i++) {
            src.set(rng() % items, 1 + rng() % 900);
        }
        uint64_t align = hbitmap_serialization_align(src.hb);
        // Parts must start on the alignment; the last one is shorter and may end unevenly because
        // it reaches the bitmap's end.
        uint64_t part = align * 5;
        std::vector<uint8_t> stream;
        for (uint64_t s = 0; s < items; s += part) {
            uint64_t n = MIN(part, items - s);
            size_t len = hbitmap_serialization_size(src.hb, s, n);
            size_t old = stream.size();
            stream.resize(old + len);
            hbitmap_serialize_part(src.hb, stream.data() + old, s, n);
        }
        // The stream is the little-endian bit string of the chunks.
        ASSERT_EQ(stream.size(), src.hb->sizes[6] * 4);
        for (uint64_t c = 0; c < src.hb->size; c++) {
            // Chunk c is bit c % 8, lowest first, of byte c / 8: chunk 10 is bit 2 of byte 1.
            ASSERT_EQ((stream[c / 8] >> (c % 8)) & 1, (int)src.ref[c]) << c;
        }

        HBitmap *dst = hbitmap_alloc(items, gran);
        size_t off = 0;
        for (uint64_t s = 0; s < items; s += part) {
            uint64_t n = MIN(part, items - s);
            // Passing false leaves the summaries and the count for later. They can be relied on
            // only after hbitmap_deserialize_finish(), which runs once when the last part is in.
            hbitmap_deserialize_part(dst, stream.data() + off, s, n, false);
            off += hbitmap_serialization_size(dst, s, n);
        }
        hbitmap_deserialize_finish(dst);
        check_summaries(dst);
        EXPECT_EQ(dst->count, src.hb->count);
        for (uint64_t c = 0; c < dst->size; c++) {
            ASSERT_EQ(hbitmap_get(dst, c << gran), (bool)src.ref[c]);
        }

        char *h1 = hbitmap_sha256(src.hb, &error_abort);
        char *h2 = hbitmap_sha256(dst, &error_abort);
        EXPECT_STREQ(h1, h2);
        g_free(h1);
        g_free(h2);
        hbitmap_free(dst);
    }
}

TEST(HBitmap, DeserializeFillsAndClipsAtTheEnd)
{
    HBitmap *hb = hbitmap_alloc(100, 0);
    hbitmap_deserialize_ones(hb, 0, 100, true);
    EXPECT_EQ(hb->count, 100u);
    // The words' bits past item 99 stay clear.
    EXPECT_EQ(hb->levels[6][3], 0xfu);
    check_summaries(hb);
    hbitmap_deserialize_zeroes(hb, 64, 36, true);
    EXPECT_EQ(hb->count, 64u);
    EXPECT_EQ(hbitmap_next_zero(hb, 0, 100), 64);
    // Growing to 128 brings bits 100 to 127 of the last word into range. Had the fill with ones
    // left them set, they would show up as dirty here.
    hbitmap_truncate(hb, 128);
    EXPECT_EQ(hbitmap_next_dirty(hb, 64, 64), -1);

    // A crafted stream with bits past the end.
    uint8_t buf[16];
    memset(buf, 0xff, sizeof(buf));
    HBitmap *h2 = hbitmap_alloc(100, 0);
    hbitmap_deserialize_part(h2, buf, 0, 100, true);
    EXPECT_EQ(h2->count, 100u);
    HBitmapIter hbi;
    hbitmap_iter_init(&hbi, h2, 99);
    EXPECT_EQ(hbitmap_iter_next(&hbi), 99);
    EXPECT_EQ(hbitmap_iter_next(&hbi), -1);

    // The same stream read straight into the words is clipped alike.
    HBitmap *h3 = hbitmap_alloc(100, 0);
    uint8_t *words = hbitmap_serialized_words(h3);
    ASSERT_NE(words, nullptr);
    memset(words, 0xff, hbitmap_serialization_size(h3, 0, 100));
    // Source and destination are the same memory here, so loading must cope with a stream that
    // already lies in the bitmap's own words.
    hbitmap_deserialize_part(h3, words, 0, 100, true);
    EXPECT_EQ(h3->count, 100u);
    EXPECT_EQ(h3->levels[6][3], 0xfu);
    check_summaries(h3);
    hbitmap_free(hb);
    hbitmap_free(h2);
    hbitmap_free(h3);
}

// Loading whole streams over a bitmap that was full: the summaries and the
// count come only from the new words, at sizes around whole summary words
// and groups of them, with zero and non-zero words mixed at every position.
TEST(HBitmap, DeserializeFinishRebuildsSummariesAndCount)
{
    for (uint64_t words : {1, 2, 31, 32, 33, 63, 1023, 1024, 1025, 32 * 1024 + 7, 40000}) {
        for (unsigned tail_bits : {0u, 5u}) {
            // With a tail of 5 the last word has 5 valid bits: one word gives 32 - 27 = 5 items. A
            // tail of 0 means the last word is full.
            uint64_t items = words * 32 - (tail_bits ? 32 - tail_bits : 0);
            HBitmap *hb = hbitmap_alloc(items, 0);
            // Sets every summary bit beforehand, so one that the load fails to clear over a zero
            // word is caught by check_summaries().
            hbitmap_set(hb, 0, items);
            std::mt19937 rng((uint32_t)(words * 64 + tail_bits));
            std::vector<uint8_t> stream(words * 4);
            for (uint64_t w = 0; w < words; w++) {
                // Runs of zero words of every length up to 40, then a word
                // with a single bit or random bits.
                uint32_t v = rng() % 3 == 0 ? 0 : rng() % 2 ? UINT32_C(1) << (rng() % 32) : rng();
                if (rng() % 16 == 0) {
                    // One draw: MIN evaluates its arguments more than once.
                    uint64_t drawn = rng() % 41;
                    uint64_t run = MIN(words - w, drawn);
                    // The loop's own w++ adds the last step: from w = 4 a run of 3 moves to 6 and
                    // then to 7, leaving words 4, 5 and 6 at the zero they were created with.
                    w += run ? run - 1 : 0;
                    continue;
                }
                memcpy(stream.data() + w * 4, &v, 4);
            }
            uint64_t want = 0;
            for (uint64_t c = 0; c < items; c++) {
                // Stops at items, so stream bits past a short last word are not expected in the
                // count.
                want += (stream[c / 8] >> (c % 8)) & 1;
            }
            hbitmap_deserialize_part(hb, stream.data(), 0, items, true);
            SCOPED_TRACE(testing::Message() << words << " words, tail " << tail_bits);
            check_summaries(hb);
            EXPECT_EQ(hb->count, want);
            HBitmapIter hbi;
            hbitmap_iter_init(&hbi, hb, 0);
            uint64_t seen = 0;
            for (int64_t off; (off = hbitmap_iter_next(&hbi)) >= 0; seen++) {
                ASSERT_LT((uint64_t)off, items);
                ASSERT_TRUE((stream[off / 8] >> (off % 8)) & 1) << off;
            }
            // The loop shows that each returned item is set in the stream; the equal totals then
            // show that none was left out.
            EXPECT_EQ(seen, want);
            hbitmap_free(hb);
        }
    }
}

// The count of one finish over a stream of runs of full words (the widest
// sums the vectorised count holds), zero words and random words, with a
// short end, over a bitmap whose summaries were stale: against the bits.
TEST(HBitmap, DeserializeFinishCountsRunsOfFullWords)
{
    for (int gran : {0, 3}) {
        for (uint64_t words : {32, 33, 1024 + 5, 40000}) {
            // The last word keeps three unused bits, which runs of full words may set in the
            // stream and the count must ignore.
            uint64_t items = (words * 32 - 3) << gran;
            std::mt19937 rng((uint32_t)(words + gran));
            std::vector<uint8_t> stream(words * 4);
            // The outer loop has no step of its own: the inner one moves w to the end of the run,
            // which is at least one word long, so the loop ends.
            for (uint64_t w = 0; w < words;) {
                uint64_t len = 1 + rng() % 80;
                uint64_t run = MIN(words - w, len);
                unsigned kind = rng() % 4;
                for (uint64_t e = w + run; w < e; w++) {
                    uint32_t v = kind == 0 ? 0 : kind == 1 ? UINT32_MAX : rng();
                    memcpy(stream.data() + w * 4, &v, 4);
                }
            }
            HBitmap *hb = hbitmap_alloc(items, gran);
            hbitmap_set(hb, 0, items);
            hbitmap_deserialize_part(hb, stream.data(), 0, items, true);
            SCOPED_TRACE(testing::Message() << "granularity " << gran << ", " << words << " words");
            check_summaries(hb);
            uint64_t want = 0;
            for (uint64_t c = 0; c < hb->size; c++) {
                want += (stream[c / 8] >> (c % 8)) & 1;
            }
            EXPECT_EQ(hb->count, want);
            hbitmap_free(hb);
        }
    }
}

TEST(HBitmap, Sha256OfTheBottomWords)
{
    // 64 items at granularity 0 fill two words exactly, so 8 bytes are hashed.
    HBitmap *hb = hbitmap_alloc(64, 0);
    char *d = hbitmap_sha256(hb, &error_abort);
    EXPECT_STREQ(d, "af5570f5a1810b7af78caf4bc70a660f0df51e42baf91d4de5b2328de0e83dfc");
    g_free(d);
    hbitmap_set(hb, 0, 1);
    hbitmap_set(hb, 31, 1);
    d = hbitmap_sha256(hb, &error_abort);
    // Bytes 01 00 00 80 00 00 00 00.
    EXPECT_STREQ(d, "9ab9cf2005390cbc82129a95b89cd1e8c720c52a1cf4968173502ed7611b1449");
    g_free(d);
    hbitmap_free(hb);
}

TEST(HBitmap, IteratorSeesLaterClearsButNotLoadedSets)
{
    HBitmap *hb = hbitmap_alloc(1 << 16, 0);
    hbitmap_set(hb, 3, 1);
    hbitmap_set(hb, 10, 1);
    hbitmap_set(hb, 40000, 1);
    HBitmapIter hbi;
    hbitmap_iter_init(&hbi, hb, 0);
    EXPECT_EQ(hbitmap_iter_next(&hbi), 3);
    hbitmap_reset(hb, 10, 1);
    hbitmap_set(hb, 20, 1);  // in the word already loaded
    // Items 3, 10 and 20 share the word loaded by the first step. Item 10 is passed over because
    // it has since been cleared, and 20 because it was not in the word when loaded. Code that sets
    // bits during a walk cannot count on meeting them.
    EXPECT_EQ(hbitmap_iter_next(&hbi), 40000);
    EXPECT_EQ(hbitmap_iter_next(&hbi), -1);
    EXPECT_EQ(hbitmap_iter_next(&hbi), -1);
    hbitmap_free(hb);
}

TEST(HBitmap, LargestBottomSizeWithCoarseChunks)
{
    // 2^34 chunks would need 2 GiB; 2^40 items in 2^16-item chunks is the
    // same geometry one level shorter, enough to reach level 0's low bits.
    HBitmap *hb = hbitmap_alloc(UINT64_C(1) << 40, 16);
    EXPECT_EQ(hb->size, UINT64_C(1) << 24);
    hbitmap_set(hb, (UINT64_C(1) << 40) - 1, 1);
    // 2^20 items are 16 chunks of 2^16. With the last chunk, set just above, the iterator has 17
    // chunks to return.
    hbitmap_set(hb, UINT64_C(1) << 30, 1 << 20);
    EXPECT_EQ(hbitmap_count(hb), (UINT64_C(1) << 20) + (1 << 16));
    HBitmapIter hbi;
    hbitmap_iter_init(&hbi, hb, 0);
    int n = 0;
    int64_t last = -1;
    for (int64_t off; (off = hbitmap_iter_next(&hbi)) >= 0;) {
        last = off;
        n++;
    }
    EXPECT_EQ(n, 17);
    // The iterator gives a chunk's first item, so the last result is 2^16 below the end and not
    // the item that was set.
    EXPECT_EQ(last, (int64_t)((UINT64_C(1) << 40) - (1 << 16)));
    hbitmap_free(hb);
}

} // namespace
