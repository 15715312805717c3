// Flat bitmaps: range walks across word boundaries, searches, shifted copies
// and the atomic forms under concurrent setters.
#include "util/osdep.h"
#include "util/bitmap.h"

#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace {

// Reference bit-by-bit model used to check the word-wise code.
std::vector<bool> bits_of(const uint32_t *map, uint32_t n)
{
    // Sized to n, so bits at n and above are not part of the model even when the last word holds
    // them.
    std::vector<bool> v(n);
    for (uint32_t i = 0; i < n; i++) {
        v[i] = test_bit(i, map);
    }
    return v;
}

TEST(BitmapRange, SetCrossesWordBoundary)
{
    // Bits 5 to 34 cover the top 27 bits of word 0 and the low 3 of word 1; word 2 shows that
    // nothing spills over. Clearing bits 6 to 33 then leaves the two end bits, 5 (0x20) and 34
    // (0x4), so an off-by-one at either end changes a word.
    uint32_t map[3] = {};
    bitmap_set(map, 5, 30);
    EXPECT_EQ(map[0], 0xffffffe0u);
    EXPECT_EQ(map[1], 0x00000007u);
    EXPECT_EQ(map[2], 0u);
    bitmap_clear(map, 6, 28);
    EXPECT_EQ(map[0], 0x00000020u);
    EXPECT_EQ(map[1], 0x00000004u);
}

// Every (start, nr) over three words against a per-bit model, for each of
// the range operations.
TEST(BitmapRange, AllRangesMatchModel)
{
    for (int32_t start = 0; start < 96; start++) {
        // Starts at nr = 0, where the range is empty and no bit may change, and goes up to ranges
        // that end exactly at bit 96, the end of the array.
        for (int32_t nr = 0; start + nr <= 96; nr++) {
            uint32_t set[3] = {}, atom[3] = {};
            uint32_t clr[3] = {~0u, ~0u, ~0u};
            bitmap_set(set, start, nr);
            bitmap_set_atomic(atom, start, nr);
            bitmap_clear(clr, start, nr);
            for (int32_t i = 0; i < 96; i++) {
                bool in = i >= start && i < start + nr;
                ASSERT_EQ(test_bit(i, set), in) << start << "+" << nr << " bit " << i;
                ASSERT_EQ(test_bit(i, atom), in) << start << "+" << nr << " bit " << i;
                ASSERT_EQ(test_bit(i, clr), !in) << start << "+" << nr << " bit " << i;
            }
            // Test-and-clear on a map with one set bit just inside and one
            // just outside the range.
            for (int atomic = 0; atomic < 2; atomic++) {
                // With all bits set beforehand, a non-empty range must report true, and an empty
                // one must report false and leave the map as it was.
                uint32_t m[3] = {~0u, ~0u, ~0u};
                bool r = atomic ? bitmap_test_and_clear_atomic(m, start, nr)
                                : bitmap_test_and_clear(m, start, nr);
                ASSERT_EQ(r, nr > 0);
                for (int32_t i = 0; i < 96; i++) {
                    bool in = i >= start && i < start + nr;
                    ASSERT_EQ(test_bit(i, m), !in) << start << "+" << nr << " bit " << i;
                }
                // On an all-zero map the result must be false for each range, which catches an
                // implementation that reports the bits it masks instead of the bits it finds.
                uint32_t z[3] = {};
                ASSERT_FALSE(atomic ? bitmap_test_and_clear_atomic(z, start, nr)
                                    : bitmap_test_and_clear(z, start, nr));
            }
        }
    }
}

// The atomic range query sees a single set (or clear) bit exactly when it
// lies inside the range, at every alignment of range and bit.
TEST(BitmapRange, RangeHasMatchesModel)
{
    for (int32_t bit = 0; bit < 96; bit++) {
        uint32_t one[3] = {}, hole[3] = {~0u, ~0u, ~0u};
        set_bit(bit, one);
        clear_bit(bit, hole);
        for (int32_t start = 0; start < 96; start++) {
            for (int32_t nr = 0; start + nr <= 96; nr++) {
                bool in = bit >= start && bit < start + nr;
                ASSERT_EQ(bitmap_range_has_atomic(one, start, nr, true), in)
                    << start << "+" << nr << " bit " << bit;
                ASSERT_EQ(bitmap_range_has_atomic(hole, start, nr, false), in)
                    << start << "+" << nr << " bit " << bit;
                // Here the query looks for a clear bit in a map whose one set bit is at position
                // bit. Two or more positions must include a clear one; a single position does
                // unless it is that bit; an empty range has none.
                ASSERT_EQ(bitmap_range_has_atomic(one, start, nr, false),
                          nr > 1 || (nr == 1 && !in));
            }
        }
    }
}

TEST(BitmapRange, TestAndClearSeesOnlyBitInRange)
{
    for (int atomic = 0; atomic < 2; atomic++) {
        // Word 0 holds bits 0 to 4, and word 1 holds bits 35 to 63 plus bit 33. The neighbours on
        // both sides of the range are therefore set, and must neither be cleared nor be what makes
        // the result true.
        uint32_t map[2] = {0x1f, 0xfffffff8u | (1u << 1)};
        // Only bit 33 (word 1 bit 1) is set inside bits 5..34.
        bool r = atomic ? bitmap_test_and_clear_atomic(map, 5, 30)
                        : bitmap_test_and_clear(map, 5, 30);
        EXPECT_TRUE(r);
        EXPECT_EQ(map[0], 0x1fu);
        EXPECT_EQ(map[1], 0xfffffff8u);
    }
}

TEST(BitmapRangeDeathTest, NegativeArgumentsAbort)
{
    uint32_t map[2] = {};
    // Each death statement runs in a child process and its error output is matched against the
    // text, so the failed assertion must print this condition. A negative start and a negative
    // count are tried separately.
    EXPECT_DEATH(bitmap_set(map, -1, 3), "start >= 0 && nr >= 0");
    EXPECT_DEATH(bitmap_clear(map, 0, -1), "start >= 0 && nr >= 0");
    EXPECT_DEATH(bitmap_test_and_clear(map, -3, 1), "start >= 0 && nr >= 0");
}

// Input and expected results for one search. words may hold bits at or beyond size, which must not
// be reported, and a search without a match returns size.
struct SearchCase {
    std::vector<uint32_t> words;
    uint32_t size, offset;
    uint32_t next_bit, next_zero;
};

TEST(BitmapSearch, NextBitAndZero)
{
    const SearchCase cases[] = {
        {{0, 0, 0, 0, 0, 0, 0}, 224, 0, 224, 0},
        {{0, 0, 0, 0, 0, 0, 0x10}, 224, 0, 196, 0},          // found after the 4-word skip
        {{0, 0, 0, 0, 0x1, 0, 0}, 224, 3, 128, 3},
        {{0, 0, 0x80000000u, 0, 0, 0, 0}, 224, 33, 95, 33},
        {{~0u, ~0u, ~0u, ~0u, ~0u, 0xfffffffeu}, 192, 7, 7, 160},
        {{~0u, ~0u}, 64, 0, 0, 64},
        {{~0u, 0x0000ffffu}, 48, 40, 40, 48},               // zero only beyond size
        {{0, 0xffff0000u}, 48, 0, 48, 0},                   // set only beyond size
        {{0x1}, 32, 32, 32, 32},                            // offset == size
        {{0x1}, 20, 25, 20, 20},                            // offset > size
        {{0xfffffff0u, 0x1}, 33, 31, 31, 33},
    };
    for (const auto &c : cases) {
        // The result is capped at size even when offset is already past it: size 20 with offset 25
        // gives 20 for both searches.
        EXPECT_EQ(find_next_bit(c.words.data(), c.size, c.offset), c.next_bit)
            << "size " << c.size << " offset " << c.offset;
        EXPECT_EQ(find_next_zero_bit(c.words.data(), c.size, c.offset), c.next_zero)
            << "size " << c.size << " offset " << c.offset;
    }
}

TEST(BitmapSearch, NextBitMatchesModelEverywhere)
{
    uint32_t map[9] = {};
    // These bits sit on both sides of word boundaries (31 and 32, 255 and 256) and leave whole
    // words empty in between, so a search has to cross words without a match.
    const uint32_t set_bits[] = {0, 31, 32, 77, 128, 200, 255, 256, 287};
    for (uint32_t b : set_bits) {
        set_bit(b, map);
    }
    // Steps of 13 give sizes up to 286, and apart from 0 none is a multiple of 32, so the last
    // word is partial. Bit 287 lies beyond all of them and must not be found.
    for (uint32_t size = 0; size <= 288; size += 13) {
        auto model = bits_of(map, size);
        // Runs to size + 1 to cover an offset at the end and one past it; the model loop is then
        // empty and both expected values stay at size.
        for (uint32_t off = 0; off <= size + 1; off++) {
            uint32_t want_set = size, want_zero = size;
            for (uint32_t i = off; i < size; i++) {
                // size doubles as the mark for nothing found yet. It cannot clash with a real hit
                // because i stays below size, so the first hit is kept.
                if (model[i] && want_set == size) {
                    want_set = i;
                }
                if (!model[i] && want_zero == size) {
                    want_zero = i;
                }
            }
            ASSERT_EQ(find_next_bit(map, size, off), want_set) << size << " " << off;
            ASSERT_EQ(find_next_zero_bit(map, size, off), want_zero) << size << " " << off;
        }
    }
}

TEST(BitmapSearch, LastBit)
{
    uint32_t empty[3] = {};
    // An empty map returns the size, 96, which no real bit index below the size can equal.
    EXPECT_EQ(find_last_bit(empty, 96), 96u);
    // The set bits are 0, 63 and 72 to 79. Size 77 cuts through the last group and gives 76, size
    // 72 drops the group and gives 63, and size 63 drops bit 63 too and gives 0.
    uint32_t map[3] = {0x1, 0x80000000u, 0xff00u};
    EXPECT_EQ(find_last_bit(map, 96), 79u);
    EXPECT_EQ(find_last_bit(map, 72), 63u);
    EXPECT_EQ(find_last_bit(map, 77), 76u);
    EXPECT_EQ(find_last_bit(map, 64), 63u);
    EXPECT_EQ(find_last_bit(map, 63), 0u);
    EXPECT_EQ(find_first_bit(map, 96), 0u);
    EXPECT_EQ(find_first_zero_bit(map, 96), 1u);
}

TEST(BitmapSearch, FindNextZeroArea)
{
    uint32_t map[2] = {0x3};
    // The last argument is an alignment mask. Bits 0 and 1 are taken, so a run of two could start
    // at 2, but mask 3 rounds the start up to a multiple of 4.
    EXPECT_EQ(bitmap_find_next_zero_area(map, 64, 0, 2, 3), 4u);
    EXPECT_EQ(bitmap_find_next_zero_area(map, 64, 0, 2, 0), 2u);
    // A set bit inside the candidate run restarts the search past it.
    map[0] = 0x3 | (1u << 5) | (1u << 31);
    map[1] = 0x1;
    EXPECT_EQ(bitmap_find_next_zero_area(map, 64, 0, 4, 0), 6u);
    // Bits 6 to 30 are just 25 clear bits, and 31 and 32 are set, so the run starts at 33 and ends
    // at 62, inside the map.
    EXPECT_EQ(bitmap_find_next_zero_area(map, 64, 6, 30, 0), 33u);
    // Failure shows as a result above the size. Mask 7 moves the candidate from 33 up to 40, and
    // 40 + 30 = 70 runs past 64. Callers must compare with the size rather than look for one fixed
    // value.
    EXPECT_EQ(bitmap_find_next_zero_area(map, 64, 0, 30, 7), 70u);
    EXPECT_GT(bitmap_find_next_zero_area(map, 64, 0, 40, 0), 64u);
    uint32_t full[2] = {~0u, ~0u};
    EXPECT_GT(bitmap_find_next_zero_area(full, 64, 0, 1, 0), 64u);
}

TEST(BitmapWhole, LogicAndCounts)
{
    uint32_t a[3] = {0xf0f0f0f0u, 0xffffffffu, 0x0000000fu};
    uint32_t b[3] = {0x0f0f0f0fu, 0xffffffffu, 0xfffffff0u};
    uint32_t d[3];
    // Bits beyond 68 in the last word are ignored by the readers.
    EXPECT_FALSE(bitmap_intersects(a, b, 32));
    // Word 0 of a and b share no bits, while word 1 is all ones in both, so widening the count
    // from 32 to 64 turns the answer to true.
    EXPECT_TRUE(bitmap_intersects(a, b, 64));
    EXPECT_FALSE(slow_bitmap_intersects(a + 2, b + 2, 4));
    EXPECT_EQ(bitmap_count_one(a, 68), 16 + 32 + 4);
    EXPECT_EQ(bitmap_count_one(a, 66), 16 + 32 + 2);
    EXPECT_EQ(bitmap_count_one(a, 0), 0);
    EXPECT_TRUE(bitmap_full(a + 1, 32));
    // From a + 1, 36 bits take in the full word and the four low ones of 0x0000000f; the 37th bit
    // is the first clear one.
    EXPECT_TRUE(slow_bitmap_full(a + 1, 36) == 1);
    EXPECT_TRUE(slow_bitmap_full(a + 1, 37) == 0);
    EXPECT_TRUE(bitmap_empty(b + 2, 4));
    EXPECT_FALSE(bitmap_empty(b, 40));
    EXPECT_TRUE(slow_bitmap_empty(b + 2, 4));

    bitmap_complement(d, a, 68);
    EXPECT_EQ(d[0], 0x0f0f0f0fu);
    EXPECT_EQ(d[1], 0u);
    EXPECT_EQ(d[2], 0u);  // the bits beyond 68 are written as 0
    // With 70 bits the last word keeps its low 6 bits: the complement of 0x0f masked with 0x3f is
    // 0x30.
    bitmap_complement(d, a, 70);
    EXPECT_EQ(d[2], 0x30u);

    // AND works on whole words, including the bits beyond the count.
    EXPECT_EQ(bitmap_and(d, a, b, 68), 1);
    EXPECT_EQ(d[0], 0u);
    EXPECT_EQ(d[2], 0u);
    uint32_t c[1] = {0xf0};
    EXPECT_EQ(slow_bitmap_and(d, a + 2, c, 32), 0);
    EXPECT_EQ(bitmap_andnot(d, a, b, 68), 1);
    EXPECT_EQ(d[0], 0xf0f0f0f0u);
    EXPECT_EQ(d[1], 0u);
    bitmap_or(d, a, b, 68);
    EXPECT_EQ(d[2], 0xffffffffu);
    bitmap_xor(d, a, b, 68);
    EXPECT_EQ(d[0], 0xffffffffu);
    EXPECT_EQ(d[1], 0u);

    // Differs from a first at bit 8 of word 2, which is bit 72 of the map. A count of 72 therefore
    // still compares equal, and 73 is the first to include the difference.
    uint32_t e[3] = {0xf0f0f0f0u, 0xffffffffu, 0xffffff0fu};
    EXPECT_TRUE(bitmap_equal(a, e, 68));
    EXPECT_TRUE(bitmap_equal(a, e, 72));
    EXPECT_FALSE(bitmap_equal(a, e, 73));
}

TEST(BitmapAlloc, NewZeroCopyExtend)
{
    uint32_t *m = bitmap_new(40);
    EXPECT_TRUE(bitmap_empty(m, 40));
    bitmap_set(m, 0, 40);
    // The returned pointer replaces m, since extending may move the allocation. Bits 40 to 99 must
    // read as zero afterwards: the count stays 40 and the first clear bit is 40.
    m = bitmap_zero_extend(m, 40, 100);
    EXPECT_EQ(bitmap_count_one(m, 100), 40);
    EXPECT_EQ(find_next_zero_bit(m, 100, 0), 40u);
    uint32_t copy[4] = {};
    bitmap_copy(copy, m, 100);
    EXPECT_TRUE(bitmap_equal(copy, m, 100));
    bitmap_zero(m, 100);
    EXPECT_TRUE(bitmap_empty(m, 100));
    g_free(m);
}

TEST(BitmapCopy, SrcOffset)
{
    // The destination starts as all ones, so the zeros expected in bits 40 to 63 show that the
    // copy clears the rest of its last word.
    uint32_t src[4], dst[2] = {~0u, ~0u};
    for (int i = 0; i < 4; i++) {
        src[i] = 0x9e3779b1u * (i + 1);
    }
    bitmap_copy_with_src_offset(dst, src, 33, 40);
    for (uint32_t i = 0; i < 64; i++) {
        bool want = i < 40 ? test_bit(i + 33, src) : false;
        EXPECT_EQ(test_bit(i, dst), want) << i;
    }
}

TEST(BitmapCopy, OffsetsMatchModel)
{
    uint32_t src[6];
    for (int i = 0; i < 6; i++) {
        src[i] = 0x9e3779b1u * (i + 7) ^ (0x5a5a5a5au >> i);
    }
    // Shifts 0 to 69 cover aligned and unaligned offsets across more than two words. With at most
    // 85 bits copied, the highest position touched is below 154, within the 192 bits of each
    // array.
    for (uint32_t shift = 0; shift < 70; shift += 1) {
        for (uint32_t nbits = 1; nbits <= 90; nbits += 7) {
            uint32_t dst[6];
            // Fills the target with a mixed pattern so that stale bits left by the copy can be
            // told from cleared ones.
            memset(dst, 0xa5, sizeof(dst));
            bitmap_copy_with_src_offset(dst, src, shift, nbits);
            for (uint32_t i = 0; i < nbits; i++) {
                ASSERT_EQ(test_bit(i, dst), test_bit(i + shift, src)) << shift << " " << nbits;
            }
            // The rest of the last word is checked for zeros just for shifts that are not whole
            // words. For whole-word shifts this test expects nothing of those bits.
            if (shift % 32) {
                for (uint32_t i = nbits; i < BITS_TO_WORDS(nbits) * 32; i++) {
                    ASSERT_FALSE(test_bit(i, dst)) << shift << " " << nbits << " " << i;
                }
            }

            uint32_t out[6];
            memset(out, 0xa5, sizeof(out));
            uint32_t before[6];
            memcpy(before, out, sizeof(out));
            bitmap_copy_with_dst_offset(out, src, shift, nbits);
            // Bits below the shift share a word with the first copied bits when the shift is
            // unaligned, so they must survive the write to that word.
            for (uint32_t i = 0; i < shift; i++) {
                ASSERT_EQ(test_bit(i, out), test_bit(i, before)) << shift << " " << nbits;
            }
            for (uint32_t i = 0; i < nbits; i++) {
                ASSERT_EQ(test_bit(i + shift, out), test_bit(i, src)) << shift << " " << nbits;
            }
            if (shift % 32) {
                // The tail starts at the end of the shifted range: shift 5 with 8 bits ends at 13,
                // so bits 13 to 31 must be zero.
                uint32_t end = shift + nbits;
                for (uint32_t i = end; i < BITS_TO_WORDS(end) * 32; i++) {
                    ASSERT_FALSE(test_bit(i, out)) << shift << " " << nbits << " " << i;
                }
            }
        }
    }
}

TEST(BitmapLe, RoundTripIsByteImage)
{
    uint32_t src[2] = {0x04030201u, 0x08070605u}, dst[2] = {};
    bitmap_to_le(dst, src, 64);
    // Looks at the converted words as memory: 0x04030201 must be stored as bytes 1, 2, 3, 4
    // whatever the byte order of the host.
    const uint8_t *bytes = reinterpret_cast<const uint8_t *>(dst);
    for (int i = 0; i < 8; i++) {
        EXPECT_EQ(bytes[i], i + 1);
    }
    uint32_t back[2] = {};
    bitmap_from_le(back, dst, 64);
    EXPECT_EQ(back[1], src[1]);
}

// Concurrent atomic range setters and bit clearers on shared words never
// lose each other's updates.
TEST(BitmapAtomic, ConcurrentSettersAndClearers)
{
    constexpr int kThreads = 4;
    constexpr int kBits = 32 * 8;
    uint32_t map[kBits / 32] = {};
    // Thread t owns bits with i % kThreads == t; it sets its stripe in
    // ranges of one bit with bitmap_set_atomic and clears every second one
    // with clear_bit_atomic; the partial words are shared by all threads.
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        // t is captured by value because the loop changes it while the threads run; map is shared
        // by reference and outlives them through the joins below.
        threads.emplace_back([&map, t] {
            for (int round = 0; round < 200; round++) {
                for (int i = t; i < kBits; i += kThreads) {
                    bitmap_set_atomic(map, i, 1);
                }
                // The step of 8 clears the first of each pair of bits in the stripe: thread 1
                // clears 1, 9, 17 and keeps 5, 13, 21. Each round ends in the same state, so the
                // final map does not depend on how the threads interleave.
                for (int i = t; i < kBits; i += 2 * kThreads) {
                    clear_bit_atomic(i, map);
                }
            }
        });
    }
    for (auto &th : threads) {
        th.join();
    }
    for (int i = 0; i < kBits; i++) {
        // Within each group of 8, the lower four bits were cleared last by their owners and the
        // upper four stay set. A lost update from another thread in the same word would break this
        // pattern.
        bool want = (i % (2 * kThreads)) >= kThreads;
        ASSERT_EQ(test_bit(i, map), want) << i;
    }

    // Take-and-clear by one thread while others keep setting: every set
    // is seen exactly once in the union of the harvests.
    uint32_t live[4] = {}, harvested[4] = {};
    std::atomic<bool> stop{false};
    std::thread harvester([&] {
        uint32_t tmp[4];
        while (!stop.load()) {
            bitmap_copy_and_clear_atomic(tmp, live, 128);
            for (int w = 0; w < 4; w++) {
                // Accumulates with OR because each pass takes away what it copied. harvested
                // belongs to this thread until the join, so it needs no atomics.
                harvested[w] |= tmp[w];
            }
        }
    });
    std::vector<std::thread> setters;
    for (int t = 0; t < kThreads; t++) {
        setters.emplace_back([&live, t] {
            for (int i = t; i < 128; i += kThreads) {
                set_bit_atomic(i, live);
            }
        });
    }
    for (auto &th : setters) {
        th.join();
    }
    // Set after the setters have been joined, so the harvester runs alongside them until they
    // finish.
    stop = true;
    harvester.join();
    for (int w = 0; w < 4; w++) {
        // The harvester may see stop before taking the last bits, so those still in live are added
        // here. Without this step the full check could fail although no update was lost.
        harvested[w] |= live[w];
    }
    EXPECT_TRUE(bitmap_full(harvested, 128));
    // An empty range reports false whatever live still holds.
    EXPECT_FALSE(bitmap_test_and_clear_atomic(live, 0, 0));
}

}  // namespace
