// Timed averages over simulated time: the virtual clock stands still, and
// moving both window expirations back by D is the clock moving forward by D.
#include "util/osdep.h"
#include "util/timed-average.h"

#include <gtest/gtest.h>

namespace {

constexpr uint64_t kPeriod = 3000000000ull;  // 3 s, stretched to 4 s

class TimedAverageTest : public ::testing::Test {
protected:
    TimedAverage ta;
    int64_t now = 0;
    void SetUp() override
    {
        now = zuvo_clock_get_ns(ZUVO_CLOCK_VIRTUAL);
        timed_average_init(&ta, ZUVO_CLOCK_VIRTUAL, kPeriod);
    }
    void advance(int64_t ns)
    {
        ta.windows[0].expiration -= ns;
        ta.windows[1].expiration -= ns;
    }
};

TEST_F(TimedAverageTest, Initialisation)
{
    EXPECT_EQ(ta.period, 4000000000ull);
    EXPECT_EQ(ta.windows[0].expiration, now + 2000000000);
    EXPECT_EQ(ta.windows[1].expiration, now + 4000000000);
    EXPECT_EQ(ta.windows[0].min, UINT64_MAX);
    EXPECT_EQ(timed_average_min(&ta), 0u);
    EXPECT_EQ(timed_average_max(&ta), 0u);
    EXPECT_EQ(timed_average_avg(&ta), 0u);
    uint64_t elapsed;
    EXPECT_EQ(timed_average_sum(&ta, &elapsed), 0u);
    EXPECT_EQ(elapsed, 2000000000u);
}

TEST_F(TimedAverageTest, MinMaxAverageSum)
{
    timed_average_account(&ta, 5);
    timed_average_account(&ta, 7);
    EXPECT_EQ(timed_average_min(&ta), 5u);
    EXPECT_EQ(timed_average_max(&ta), 7u);
    EXPECT_EQ(timed_average_avg(&ta), 6u);
    EXPECT_EQ(timed_average_sum(&ta, nullptr), 12u);
}

// The empty marker is the count, not the all-ones minimum.
TEST_F(TimedAverageTest, LargestValueIsAMinimumToo)
{
    timed_average_account(&ta, UINT64_MAX);
    EXPECT_EQ(timed_average_min(&ta), UINT64_MAX);
}

TEST_F(TimedAverageTest, ValuesSlideOut)
{
    timed_average_account(&ta, 100);
    // Past the first window's end: the second still holds the value.
    advance(2500000000);
    timed_average_account(&ta, 1);
    EXPECT_EQ(ta.current, 1u);
    EXPECT_EQ(timed_average_max(&ta), 100u);
    EXPECT_EQ(timed_average_min(&ta), 1u);
    uint64_t elapsed;
    EXPECT_EQ(timed_average_sum(&ta, &elapsed), 101u);
    EXPECT_EQ(elapsed, 2500000000u);
    // The reset window restarted at its old phase.
    EXPECT_EQ(ta.windows[0].expiration, now + 4000000000 - 500000000);

    // Past the second window's end: only the later value remains.
    advance(2000000000);
    EXPECT_EQ(ta.current, 1u);
    EXPECT_EQ(timed_average_sum(&ta, &elapsed), 1u);
    EXPECT_EQ(ta.current, 0u);
    EXPECT_EQ(elapsed, 2000000000u + 500000000u);
    EXPECT_EQ(timed_average_max(&ta), 1u);

    // Long idle: several periods later everything is gone, phase kept.
    advance(4 * 4000000000ll + 123);
    EXPECT_EQ(timed_average_sum(&ta, nullptr), 0u);
    EXPECT_EQ(timed_average_min(&ta), 0u);
}

TEST(TimedAverageDeathTest, ZeroPeriodAborts)
{
    EXPECT_DEATH(
        {
            TimedAverage ta;
            timed_average_init(&ta, ZUVO_CLOCK_VIRTUAL, 0);
            timed_average_account(&ta, 1);
        },
        "period != 0");
}

} // namespace
