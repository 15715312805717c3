// Ranges: comparison at the ends of the 64-bit space, the merging sorted
// list and its inverse.
#include "util/osdep.h"
#include "util/range.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace {

using Bounds = std::vector<std::pair<uint64_t, uint64_t>>;

// Allocates on the heap because the list tests release their elements with g_free. Both bounds are
// inclusive, and an empty pair such as 1, 0 would trip the assertion in range_set_bounds.
Range *new_range(uint64_t lob, uint64_t upb)
{
    Range *r = g_new0(Range, 1);
    range_set_bounds(r, lob, upb);
    return r;
}

// Goes through range_list_insert, so touching or overlapping pairs would merge here already. The
// tables below keep a gap between input pairs, so the list starts out exactly as written.
GList *make_list(const Bounds &b)
{
    GList *list = nullptr;
    for (auto [lob, upb] : b) {
        list = range_list_insert(list, new_range(lob, upb));
    }
    return list;
}

// Keeps the list order, so a comparison with the result also checks the sorting. A null list gives
// an empty vector.
Bounds bounds_of(GList *list)
{
    Bounds out;
    for (GList *l = list; l; l = l->next) {
        Range *r = static_cast<Range *>(l->data);
        out.emplace_back(range_lob(r), range_upb(r));
    }
    return out;
}

TEST(RangeTest, InlineOperations)
{
    Range empty = {.lob = 1, .upb = 0};
    // Here upb + 1 wraps to 0 and equals lob, so a test for emptiness by that equation alone would
    // take the whole space for an empty range.
    Range whole = {.lob = 0, .upb = UINT64_MAX};
    EXPECT_TRUE(range_is_empty(&empty));
    EXPECT_FALSE(range_is_empty(&whole));
    EXPECT_TRUE(range_contains(&whole, UINT64_MAX));
    EXPECT_FALSE(range_contains(&empty, 0));

    Range r = empty;
    Range b = {.lob = 10, .upb = 20};
    range_extend(&r, &b);  // empty becomes extend_by
    EXPECT_EQ(range_lob(&r), 10u);
    range_extend(&r, &empty);  // empty extend_by changes nothing
    EXPECT_EQ(range_upb(&r), 20u);
    Range c = {.lob = 30, .upb = 40};
    // The result is one span, so the gap 21-29 between the two ranges becomes part of it.
    range_extend(&r, &c);
    EXPECT_EQ(range_lob(&r), 10u);
    EXPECT_EQ(range_upb(&r), 40u);

    // Neither valid form: 5 is above 1, and it is not 1 + 1 either. The patterns below match the
    // assertion text, so rewording a condition or renaming its parameter fails them.
    Range bad = {.lob = 5, .upb = 1};
    EXPECT_DEATH(range_is_empty(&bad), "range->lob <= range->upb \\|\\| range->lob == range->upb \\+ 1");
    EXPECT_DEATH(range_lob(&empty), "!range_is_empty\\(range\\)");
    EXPECT_DEATH(range_set_bounds(&r, 1, 0), "!range_is_empty\\(range\\)");
}

TEST(RangeTest, CompareWithoutOverflow)
{
    struct Case {
        uint64_t alob, aupb, blob, bupb;
        int want;
    };
    // Zero means that the ranges overlap or touch and could merge. In the fifth case UINT64_MAX +
    // 1 would wrap to 0 and make the two ends of the space look adjacent.
    const Case cases[] = {
        {0, 4, 5, 9, 0},    // touching
        {0, 4, 6, 9, -1},   // gap below
        {6, 9, 0, 4, 1},    // gap above
        {0, 10, 5, 6, 0},   // overlap
        {UINT64_MAX, UINT64_MAX, 0, 0, 1},
        {0, 0, UINT64_MAX, UINT64_MAX, -1},
        {0, UINT64_MAX, 0, UINT64_MAX, 0},
        {1, UINT64_MAX - 1, 0, 0, 0},
    };
    for (const Case &c : cases) {
        Range a = {.lob = c.alob, .upb = c.aupb}, b = {.lob = c.blob, .upb = c.bupb};
        EXPECT_EQ(range_compare(&a, &b), c.want) << c.alob << "-" << c.aupb << " vs " << c.blob;
    }
    Range empty = {.lob = 1, .upb = 0}, a = {.lob = 0, .upb = 1};
    EXPECT_DEATH(range_compare(&a, &empty), "!range_is_empty\\(a\\) && !range_is_empty\\(b\\)");
}

TEST(RangeTest, ListInsertMerges)
{
    struct Case {
        Bounds start;
        std::pair<uint64_t, uint64_t> add;
        Bounds want;
    };
    // Adding 3-12 bridges three ranges into 0-20. Adding 21-29 touches both neighbours and joins
    // them, while 22-25 leaves 21 and 26-29 uncovered and stays separate.
    const Case cases[] = {
        {{{0, 4}}, {5, 9}, {{0, 9}}},
        {{{0, 4}}, {6, 9}, {{0, 4}, {6, 9}}},
        {{{0, 4}, {6, 9}, {11, 20}}, {3, 12}, {{0, 20}}},
        {{{10, 20}}, {0, 5}, {{0, 5}, {10, 20}}},
        {{{10, 20}, {30, 40}}, {22, 25}, {{10, 20}, {22, 25}, {30, 40}}},
        {{{10, 20}, {30, 40}}, {21, 29}, {{10, 40}}},
        {{{0, 0}}, {UINT64_MAX, UINT64_MAX}, {{0, 0}, {UINT64_MAX, UINT64_MAX}}},
        {{{5, 6}}, {0, UINT64_MAX}, {{0, UINT64_MAX}}},
    };
    for (const Case &c : cases) {
        GList *list = make_list(c.start);
        list = range_list_insert(list, new_range(c.add.first, c.add.second));
        EXPECT_EQ(bounds_of(list), c.want) << "adding " << c.add.first << "-" << c.add.second;
        g_list_free_full(list, g_free);
    }
    Range *empty = g_new0(Range, 1);
    *empty = Range{.lob = 1, .upb = 0};
    // The death test runs the call in a child process, so this process still owns the range and
    // frees it below.
    EXPECT_DEATH(range_list_insert(nullptr, empty), "!range_is_empty\\(data\\)");
    g_free(empty);
}

TEST(RangeTest, Inverse)
{
    struct Case {
        Bounds in;
        uint64_t low, high;
        Bounds want;
    };
    const Case cases[] = {
        {{{10, 19}, {30, 39}}, 0, 49, {{0, 9}, {20, 29}, {40, 49}}},
        {{}, 5, 7, {{5, 7}}},
        {{{0, 3}}, 5, 7, {{5, 7}}},
        {{{10, 19}, {30, 39}}, 15, 35, {{20, 29}}},
        {{{0, 49}}, 0, 49, {}},
        {{{10, 19}, {30, 39}}, 0, 25, {{0, 9}, {20, 25}}},
        // a middle range passing high ends the walk without an empty piece
        {{{10, 30}, {40, 50}}, 0, 25, {{0, 9}}},
    };
    for (const Case &c : cases) {
        GList *in = make_list(c.in);
        // Must start as null, and stays so when the input covers the whole window, as 0-49 does.
        // The two lists share no elements, since each is freed in full.
        GList *out = nullptr;
        range_inverse_array(in, &out, c.low, c.high);
        EXPECT_EQ(bounds_of(out), c.want) << c.low << ".." << c.high;
        g_list_free_full(in, g_free);
        g_list_free_full(out, g_free);
    }
}

} // namespace
