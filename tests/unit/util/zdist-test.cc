// Value distributions: insertion, statistics and the text histogram.
#include "util/osdep.h"
#include "util/zdist.h"

#include <gtest/gtest.h>
#include <math.h>

#include <string>

namespace {

// Checks a value distribution by adding values with counts, then comparing its sorted entries, its
// statistics or its text histogram, where one character stands for one entry or bin. A bin count
// of 0 prints the entries as they are; a larger one first regroups them into bins of equal width.
// Expected histograms are spelled with the lowest, second and full block characters defined here,
// and a space for a zero count.
#define B1 "\u2581"
#define B2 "\u2582"
#define B8 "\u2588"

// Ties init and destroy to scope, so a test can hold several distributions and still release them
// when an ASSERT returns early. The printed strings belong to the caller: both helpers copy the
// text, then g_free it.
struct Dist {
    struct zdist d;
    Dist() { zdist_init(&d); }
    ~Dist() { zdist_destroy(&d); }
    std::string pr(size_t bins, uint32_t opt)
    {
        char *s = zdist_pr(&d, bins, opt);
        std::string r(s);
        g_free(s);
        return r;
    }
    std::string plain(size_t bins)
    {
        char *s = zdist_pr_plain(&d, bins);
        std::string r(s);
        g_free(s);
        return r;
    }
};

TEST(Zdist, AddKeepsSortedUniqueEntries)
{
    Dist t;
    const double xs[] = {5, 1, 3, 1, 9, 3, 3};
    for (double x : xs) {
        zdist_inc(&t.d, x);
    }
    ASSERT_EQ(zdist_unique_entries(&t.d), 4u);
    const double want_x[] = {1, 3, 5, 9};
    const uint32_t want_c[] = {2, 3, 1, 1};
    for (size_t i = 0; i < 4; i++) {
        EXPECT_EQ(t.d.entries[i].x, want_x[i]);
        EXPECT_EQ(t.d.entries[i].count, want_c[i]);
    }
    EXPECT_EQ(zdist_sample_count(&t.d), 7u);
    EXPECT_EQ(zdist_xmin(&t.d), 1);
    EXPECT_EQ(zdist_xmax(&t.d), 9);
    // The count is a signed delta. Taking 9 from one sample to none leaves its entry in place, so
    // the unique count covers stored values, not just those with samples.
    zdist_add(&t.d, 9, -1);
    EXPECT_EQ(t.d.entries[3].count, 0u);
    EXPECT_EQ(zdist_unique_entries(&t.d), 4u);
}

TEST(Zdist, EmptyDistribution)
{
    Dist t;
    EXPECT_TRUE(isnan(zdist_xmin(&t.d)));
    EXPECT_TRUE(isnan(zdist_xmax(&t.d)));
    EXPECT_TRUE(isnan(zdist_avg(&t.d)));
    EXPECT_EQ(zdist_sample_count(&t.d), 0u);
    EXPECT_EQ(t.pr(0, 0), "(empty)");
    EXPECT_EQ(t.pr(4, ZDIST_PR_LABELS | ZDIST_PR_BORDER), "(empty)");
    EXPECT_EQ(t.plain(0), "(empty)");
}

TEST(Zdist, Average)
{
    Dist t;
    zdist_add(&t.d, 1, 1);
    zdist_add(&t.d, 3, 1);
    EXPECT_DOUBLE_EQ(zdist_avg(&t.d), 2.0);

    Dist zero;
    zdist_add(&zero.d, 1, 0);
    zdist_add(&zero.d, 2, 0);
    EXPECT_TRUE(isnan(zdist_avg(&zero.d)));

    // More than eight entries goes through the pairwise split.
    Dist many;
    double sum = 0;
    // Value i/2 is added i+1 times: 703 samples summing to 8436, a mean of 12.
    for (int i = 0; i < 37; i++) {
        zdist_add(&many.d, i * 0.5, i + 1);
        sum += i * 0.5 * (i + 1);
    }
    EXPECT_NEAR(zdist_avg(&many.d), sum / zdist_sample_count(&many.d), 1e-12);
}

TEST(Zdist, HistogramScalesToBlocks)
{
    Dist t;
    zdist_add(&t.d, 1, 1);
    zdist_add(&t.d, 2, 0);
    zdist_add(&t.d, 3, 4);
    EXPECT_EQ(t.pr(0, 0), B2 " " B8);
    EXPECT_EQ(t.pr(0, ZDIST_PR_BORDER), "|" B2 " " B8 "|");

    Dist one;
    zdist_add(&one.d, 7, 3);
    EXPECT_EQ(one.plain(0), B8);
    Dist one_zero;
    zdist_add(&one_zero.d, 7, 0);
    EXPECT_EQ(one_zero.plain(0), " ");

    // Equal counts have no scale; they show as full blocks.
    Dist flat;
    zdist_add(&flat.d, 1, 2);
    zdist_add(&flat.d, 2, 2);
    EXPECT_EQ(flat.plain(0), B8 B8);
}

TEST(Zdist, RebinningIntoEqualWidthBins)
{
    Dist t;
    for (int i = 0; i <= 10; i++) {
        zdist_add(&t.d, i, 1);
    }
    struct zdist b;
    // The call fills b without a prior zdist_init, and b must be destroyed before it is reused
    // below.
    zdist_bin__internal(&b, &t.d, 5);
    // Bins [0,2) [2,4) [4,6) [6,8) [8,10]: the last takes three values.
    ASSERT_EQ(b.n, 5u);
    const uint32_t want[] = {2, 2, 2, 2, 3};
    for (size_t i = 0; i < 5; i++) {
        EXPECT_DOUBLE_EQ(b.entries[i].x, 2.0 * i);
        EXPECT_EQ(b.entries[i].count, want[i]);
    }
    zdist_destroy(&b);
    // Two prints as the lowest block and three as the full one: the scale runs from the smallest
    // count to the largest, not up from zero.
    EXPECT_EQ(t.plain(5), B1 B1 B1 B1 B8);

    // Empty bins exist as zero-count entries.
    Dist gap;
    // The width is 10/4 = 2.5, so 0 lands in the first bin and 10 in the last, which includes its
    // upper edge.
    zdist_add(&gap.d, 0, 1);
    zdist_add(&gap.d, 10, 1);
    zdist_bin__internal(&b, &gap.d, 4);
    ASSERT_EQ(b.n, 4u);
    EXPECT_EQ(b.entries[1].count, 0u);
    EXPECT_EQ(b.entries[2].count, 0u);
    zdist_destroy(&b);
    EXPECT_EQ(gap.plain(4), B8 "  " B8);
}

TEST(Zdist, Labels)
{
    Dist t;
    for (int i = 0; i <= 10; i++) {
        zdist_add(&t.d, i, 1);
    }
    // NOBINRANGE labels the ends with the smallest and largest value, so the right label is 10,
    // not the last bin's start, 8. With 100X that 10 becomes 1000%.
    struct Case {
        uint32_t opt;
        const char *want;
    } cases[] = {
        {ZDIST_PR_LABELS, "[0.0,2.0)" B1 B1 B1 B1 B8 "[8.0,10.0]"},
        {ZDIST_PR_LABELS | ZDIST_PR_BORDER, "[0.0,2.0)|" B1 B1 B1 B1 B8 "|[8.0,10.0]"},
        {ZDIST_PR_LABELS | ZDIST_PR_NODECIMAL, "[0,2)" B1 B1 B1 B1 B8 "[8,10]"},
        {ZDIST_PR_LABELS | ZDIST_PR_NOBINRANGE, "0.0" B1 B1 B1 B1 B8 "10.0"},
        {ZDIST_PR_LABELS | ZDIST_PR_NOBINRANGE | ZDIST_PR_PERCENT | ZDIST_PR_100X |
             ZDIST_PR_NODECIMAL,
         "0%" B1 B1 B1 B1 B8 "1000%"},
        {ZDIST_PR_LABELS | ZDIST_PR_PERCENT, "[0.0,2.0)%" B1 B1 B1 B1 B8 "[8.0,10.0]%"},
        // Without the labels bit the label options do nothing.
        {ZDIST_PR_NODECIMAL | ZDIST_PR_PERCENT, B1 B1 B1 B1 B8},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(t.pr(5, c.opt), c.want) << "opt " << c.opt;
    }
}

} // namespace
