// I/O throttling: wait computation, accounting, validation messages,
// schema conversion, timers, and the rates held over simulated time.
//
// Time is simulated on the virtual clock, which stands still while CPU
// ticks are off: moving the state's last-leak time back by D is the same,
// to the throttle, as the clock moving forward by D.
#include "util/osdep.h"
#include "util/throttle.h"
#include "util/aio.h"
#include "util/error.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Takes ownership of err: the text is copied out before error_free() releases it, so the caller
// must not touch err afterwards. A null err yields an empty string, which shows up as a plain
// mismatch against the expected message.
std::string take_error(Error *err)
{
    std::string s = err ? error_get_pretty(err) : "";
    error_free(err);
    return s;
}

TEST(Throttle, WaitWithoutBurstRate)
{
    // Zeroed rather than set up by a call, so the test controls each field; max stays 0, meaning
    // no burst rate.
    LeakyBucket b = {};
    b.avg = 100;
    b.burst_length = 1;
    b.level = 10;  // the tenth-of-a-second allowance
    EXPECT_EQ(throttle_compute_wait(&b), 0);
    b.level = 20;
    // Level 20 is 10 over the allowance of avg / 10 = 10, and 10 units at 100 per second take 0.1
    // s to leak.
    EXPECT_EQ(throttle_compute_wait(&b), 100000000);  // 100 ms
    // An avg of 0 means no limit: the level is still 20, yet there is no wait.
    b.avg = 0;
    EXPECT_EQ(throttle_compute_wait(&b), 0);
}

TEST(Throttle, WaitWithBurstRate)
{
    LeakyBucket b = {};
    b.avg = 100;
    b.max = 1000;
    b.burst_length = 60;
    // With a burst rate the bucket holds max * burst_length = 1000 * 60 = 60000 units. The level
    // sits exactly on that, and burst_level exactly on its own allowance of max / 10 = 100, so
    // neither causes a wait.
    b.level = 60000;
    b.burst_level = 100;
    EXPECT_EQ(throttle_compute_wait(&b), 0);
    b.burst_level = 150;  // the burst rate caps at 1000 per second
    // 50 units over the burst allowance, leaking at 1000 per second, take 50 ms.
    EXPECT_EQ(throttle_compute_wait(&b), 50 * 1000000);
    b.level = 60010;  // burst used up: back to the sustained rate
    // 10 units over the capacity leak at avg, 100 per second, hence 100 ms. burst_level is still
    // 150 and alone would give 50 ms, so a full main bucket has to decide the wait.
    EXPECT_EQ(throttle_compute_wait(&b), 10 * 10000000);
}

TEST(Throttle, LeakFloorsAtZero)
{
    LeakyBucket b = {};
    b.avg = 1000;
    b.max = 2000;
    b.burst_length = 2;
    b.level = 500;
    b.burst_level = 500;
    throttle_leak_bucket(&b, 250000000);  // 250 ms
    // The main level leaks at avg (1000 * 0.25 s = 250 of the 500), the burst level at max (2000 *
    // 0.25 s = 500, which empties it exactly).
    EXPECT_DOUBLE_EQ(b.level, 250);
    EXPECT_DOUBLE_EQ(b.burst_level, 0);
    // A full second would take 1000 from the remaining 250; the result must stop at 0, as a
    // negative level would be credit for later requests.
    throttle_leak_bucket(&b, 1000000000);
    EXPECT_DOUBLE_EQ(b.level, 0);

    // Without a burst length the burst level stays.
    LeakyBucket c = {};
    c.avg = 10;
    c.burst_length = 1;
    c.burst_level = 7;
    throttle_leak_bucket(&c, 1000000000);
    EXPECT_DOUBLE_EQ(c.burst_level, 7);
}

TEST(Throttle, AccountingChargesBytesAndOperations)
{
    ThrottleState ts;
    throttle_init(&ts);
    ts.cfg.op_size = 4096;
    // A burst length above 1 makes accounting charge burst_level too. OPS_TOTAL keeps its default
    // length, so its burst_level must remain 0 below.
    ts.cfg.buckets[THROTTLE_OPS_WRITE].burst_length = 2;
    throttle_account(&ts, THROTTLE_WRITE, 1 << 20);
    EXPECT_DOUBLE_EQ(ts.cfg.buckets[THROTTLE_BPS_TOTAL].level, 1048576);
    EXPECT_DOUBLE_EQ(ts.cfg.buckets[THROTTLE_BPS_WRITE].level, 1048576);
    EXPECT_DOUBLE_EQ(ts.cfg.buckets[THROTTLE_BPS_READ].level, 0);
    // 1048576 bytes / 4096 per operation = 256 operations. A write is charged to the total and the
    // write buckets of both units, even though no avg is set on them.
    EXPECT_DOUBLE_EQ(ts.cfg.buckets[THROTTLE_OPS_TOTAL].level, 256);
    EXPECT_DOUBLE_EQ(ts.cfg.buckets[THROTTLE_OPS_WRITE].level, 256);
    EXPECT_DOUBLE_EQ(ts.cfg.buckets[THROTTLE_OPS_WRITE].burst_level, 256);
    EXPECT_DOUBLE_EQ(ts.cfg.buckets[THROTTLE_OPS_TOTAL].burst_level, 0);

    // Small operations count as one.
    throttle_account(&ts, THROTTLE_READ, 512);
    // 512 / 4096 would be an eighth of an operation; the charge is raised to 1. The byte count is
    // not rounded.
    EXPECT_DOUBLE_EQ(ts.cfg.buckets[THROTTLE_OPS_READ].level, 1);
    EXPECT_DOUBLE_EQ(ts.cfg.buckets[THROTTLE_BPS_READ].level, 512);
}

TEST(Throttle, ConfigDefaults)
{
    ThrottleConfig cfg;
    throttle_config_init(&cfg);
    for (const LeakyBucket &b : cfg.buckets) {
        EXPECT_EQ(b.burst_length, 1u);
    }
    EXPECT_FALSE(throttle_enabled(&cfg));
    EXPECT_TRUE(throttle_is_valid(&cfg, &error_abort));
    // One nonzero avg in one bucket is enough for the whole config to count as enabled.
    cfg.buckets[THROTTLE_OPS_READ].avg = 1;
    EXPECT_TRUE(throttle_enabled(&cfg));
}

TEST(Throttle, Validation)
{
    // The setters are lambdas without captures, since they must convert to plain function
    // pointers. Each row starts from fresh defaults and the message is compared in full, so a row
    // that breaks two rules also fixes which one is reported.
    struct Case {
        const char *what;
        void (*set)(ThrottleConfig *c);
        const char *message;
    } cases[] = {
        {"bps total and read",
         [](ThrottleConfig *c) {
             c->buckets[THROTTLE_BPS_TOTAL].avg = 10;
             c->buckets[THROTTLE_BPS_READ].avg = 10;
         },
         "bps/iops/max total values and read/write values cannot be used at the same time"},
        {"iops max total and write",
         [](ThrottleConfig *c) {
             // These values have no avg either, so the rule that max needs avg is broken as well;
             // the conflict between total and write must be reported first.
             c->buckets[THROTTLE_OPS_TOTAL].max = 10;
             c->buckets[THROTTLE_OPS_WRITE].max = 10;
         },
         "bps/iops/max total values and read/write values cannot be used at the same time"},
        {"op size alone", [](ThrottleConfig *c) { c->op_size = 4096; },
         "iops size requires an iops value to be set"},
        {"rate too high",
         [](ThrottleConfig *c) { c->buckets[THROTTLE_BPS_READ].avg = THROTTLE_VALUE_MAX + 1; },
         "bps/iops/max values must be within [0, 1000000000000000]"},
        {"zero burst length", [](ThrottleConfig *c) { c->buckets[THROTTLE_OPS_READ].burst_length = 0; },
         "the burst length cannot be 0"},
        {"length without rate", [](ThrottleConfig *c) { c->buckets[THROTTLE_OPS_READ].burst_length = 2; },
         "burst length set without burst rate"},
        {"length too high",
         [](ThrottleConfig *c) {
             c->buckets[THROTTLE_BPS_TOTAL].avg = 1000;
             c->buckets[THROTTLE_BPS_TOTAL].max = 1000000;
             // 1000000 * 1000000001 is just over the limit of 10^15, while avg and max are each in
             // range, so only the product can fail.
             c->buckets[THROTTLE_BPS_TOTAL].burst_length = 1000000001;
         },
         "burst length too high for this burst rate"},
        {"max without avg", [](ThrottleConfig *c) { c->buckets[THROTTLE_BPS_WRITE].max = 10; },
         "bps_max/iops_max require corresponding bps/iops values"},
        {"max below avg",
         [](ThrottleConfig *c) {
             c->buckets[THROTTLE_BPS_TOTAL].avg = 100;
             c->buckets[THROTTLE_BPS_TOTAL].max = 50;
         },
         "bps_max/iops_max cannot be lower than bps/iops"},
    };
    for (const Case &c : cases) {
        ThrottleConfig cfg;
        throttle_config_init(&cfg);
        c.set(&cfg);
        Error *err = nullptr;
        EXPECT_FALSE(throttle_is_valid(&cfg, &err)) << c.what;
        EXPECT_EQ(take_error(err), c.message) << c.what;
    }

    ThrottleConfig ok;
    throttle_config_init(&ok);
    // Total and read/write limits conflict only within one unit: a read limit in bytes beside a
    // write limit in operations is fine. op_size is accepted because an operations limit is set.
    ok.buckets[THROTTLE_BPS_READ].avg = 100;
    ok.buckets[THROTTLE_BPS_READ].max = 1000;
    ok.buckets[THROTTLE_BPS_READ].burst_length = 60;
    ok.buckets[THROTTLE_OPS_WRITE].avg = 10;
    ok.op_size = 512;
    EXPECT_TRUE(throttle_is_valid(&ok, &error_abort));
}

TEST(Throttle, LimitsConversion)
{
    // Zeroed so that each has_ flag not set below is false; the values behind those flags must
    // then have no effect.
    ThrottleLimits lim = {};
    lim.has_bps_read = true;
    lim.bps_read = 100;
    lim.has_bps_read_max = true;
    lim.bps_read_max = 1000;
    lim.has_bps_read_max_length = true;
    lim.bps_read_max_length = 60;
    lim.has_iops_total = true;
    lim.iops_total = 50;
    lim.has_iops_size = true;
    lim.iops_size = 4096;

    ThrottleConfig cfg;
    throttle_config_init(&cfg);
    throttle_limits_to_config(&lim, &cfg, &error_abort);
    EXPECT_EQ(cfg.buckets[THROTTLE_BPS_READ].avg, 100u);
    EXPECT_EQ(cfg.buckets[THROTTLE_BPS_READ].max, 1000u);
    EXPECT_EQ(cfg.buckets[THROTTLE_BPS_READ].burst_length, 60u);
    EXPECT_EQ(cfg.buckets[THROTTLE_OPS_TOTAL].avg, 50u);
    // The limits give no length for iops-total. The result must be the default of 1 from
    // throttle_config_init(), not the 0 in the zeroed struct.
    EXPECT_EQ(cfg.buckets[THROTTLE_OPS_TOTAL].burst_length, 1u);
    EXPECT_EQ(cfg.op_size, 4096u);

    ThrottleLimits back = {};
    throttle_config_to_limits(&cfg, &back);
    // The way back is not a mirror of the input: fields that were never given come back flagged as
    // present, carrying the defaults (rate 0, length 1).
    EXPECT_TRUE(back.has_bps_write && back.has_iops_write_max_length && back.has_iops_size);
    EXPECT_EQ(back.bps_read, 100);
    EXPECT_EQ(back.bps_read_max, 1000);
    EXPECT_EQ(back.bps_read_max_length, 60);
    EXPECT_EQ(back.iops_total, 50);
    EXPECT_EQ(back.bps_write, 0);
    EXPECT_EQ(back.iops_write_max_length, 1);
    EXPECT_EQ(back.iops_size, 4096);

    // Burst lengths beyond 32 bits stop the conversion with their own name.
    struct Case {
        // Pointers to members let one loop set a different flag and length pair for each row.
        bool ThrottleLimits::*has;
        int64_t ThrottleLimits::*len;
        const char *message;
    } cases[] = {
        {&ThrottleLimits::has_bps_total_max_length, &ThrottleLimits::bps_total_max_length,
         "bps-total-max-length value must be in the range [0, 4294967295]"},
        {&ThrottleLimits::has_bps_write_max_length, &ThrottleLimits::bps_write_max_length,
         "bps-write-max-length value must be in the range [0, 4294967295]"},
        {&ThrottleLimits::has_iops_read_max_length, &ThrottleLimits::iops_read_max_length,
         "iops-read-max-length value must be in the range [0, 4294967295]"},
    };
    for (const Case &c : cases) {
        ThrottleLimits l = {};
        l.*c.has = true;
        // 2^32 is the first value past the range. No rate is set either, which validation would
        // complain about, so the range message shows that this test comes first.
        l.*c.len = INT64_C(4294967296);
        ThrottleConfig cf;
        throttle_config_init(&cf);
        Error *err = nullptr;
        throttle_limits_to_config(&l, &cf, &err);
        EXPECT_EQ(take_error(err), c.message);
    }

    // A negative length passes the range test and fails validation.
    ThrottleLimits neg = {};
    neg.has_iops_write = true;
    neg.iops_write = 10;
    neg.has_iops_write_max = true;
    neg.iops_write_max = 20;
    neg.has_iops_write_max_length = true;
    // Avg 10 and max 20 are valid, leaving the length as the only fault. A max of 20 permits
    // lengths up to 10^15 / 20 = 5 * 10^13, so the error requires -1 to arrive as a huge 64-bit
    // unsigned value; cut to 32 bits it would be 4294967295 and pass.
    neg.iops_write_max_length = -1;
    ThrottleConfig cf;
    throttle_config_init(&cf);
    Error *err = nullptr;
    throttle_limits_to_config(&neg, &cf, &err);
    EXPECT_EQ(take_error(err), "burst length too high for this burst rate");
}

TEST(Throttle, CheckBlockSize)
{
    // 0 is accepted although it is no power of 2; 512 and 2097152 are the inclusive ends of the
    // range.
    for (int64_t v : {INT64_C(0), INT64_C(512), INT64_C(4096), INT64_C(2097152)}) {
        EXPECT_TRUE(check_block_size("logical_block_size", v, &error_abort)) << v;
    }
    // In turn: a power of 2 that is too small, a value in range that is no power of 2, the next
    // power of 2 above the maximum, and a negative value.
    for (int64_t v : {INT64_C(256), INT64_C(1000), INT64_C(4194304), INT64_C(-512)}) {
        Error *err = nullptr;
        EXPECT_FALSE(check_block_size("logical_block_size", v, &err)) << v;
        EXPECT_EQ(take_error(err),
                  "parameter logical_block_size must be a power of 2 between 512 and 2097152");
    }
}

// Global because the fixture passes a null opaque pointer to the callbacks. They keep their counts
// between tests, so a test must reset the one it reads.
int read_fired, write_fired;
void read_cb(void *) { read_fired++; }
void write_cb(void *) { write_fired++; }

// A throttle on the standing virtual clock with timers in a private context.
class ThrottleClock : public ::testing::Test {
protected:
    AioContext *ctx = nullptr;
    ThrottleState ts;
    ThrottleTimers tt;
    // The clock reading from SetUp(). As the clock stands still, timer expiries can be compared
    // with it throughout a test.
    int64_t now = 0;

    void SetUp() override
    {
        ctx = aio_context_new(&error_abort);
        now = zuvo_clock_get_ns(ZUVO_CLOCK_VIRTUAL);
        throttle_init(&ts);
        throttle_timers_init(&tt, ctx, ZUVO_CLOCK_VIRTUAL, read_cb, write_cb, nullptr);
    }
    void TearDown() override
    {
        // The timers hang on the context's timer lists, so they go before the context is released.
        throttle_timers_destroy(&tt);
        aio_context_unref(ctx);
    }
    void configure(const ThrottleConfig &c)
    {
        // The config calls work on a copy, so the caller's config keeps its values.
        ThrottleConfig copy = c;
        // A failing ASSERT here leaves only this helper; the calling test carries on.
        ASSERT_TRUE(throttle_is_valid(&copy, &error_abort));
        throttle_config(&ts, ZUVO_CLOCK_VIRTUAL, &copy);
        ASSERT_EQ(zuvo_clock_get_ns(ZUVO_CLOCK_VIRTUAL), now) << "the virtual clock must stand";
    }
    // Simulated passage of time.
    void advance(int64_t ns) { ts.previous_leak -= ns; }

    struct Result {
        double seconds;
        uint64_t bytes;
        uint64_t ops;
    };

    // Issues SIZE-byte requests in DIR back to back for SECONDS of
    // simulated time; a throttled request waits until its timer would fire.
    Result run(ThrottleDirection dir, uint64_t size, double seconds)
    {
        Result r = {0, 0, 0};
        int64_t elapsed = 0;
        int64_t limit = (int64_t)(seconds * 1e9);
        // Simulated time passes only while a request is throttled, so DIR must have a limit or
        // this loop never ends. The last wait may overshoot the limit, which is why the result
        // reports the time actually elapsed. Levels stay in ts, so a further run continues where
        // this one stopped.
        while (elapsed < limit) {
            if (!throttle_schedule_timer(&ts, &tt, dir)) {
                throttle_account(&ts, dir, size);
                r.bytes += size;
                r.ops++;
                continue;
            }
            ZUVOTimer *t = tt.timers[dir];
            EXPECT_TRUE(timer_pending(t));
            // The expiry was computed from the standing clock, so its distance from now is the
            // full wait.
            int64_t wait = timer_expire_time_ns(t) - now;
            EXPECT_GT(wait, 0);
            advance(wait);
            elapsed += wait;
            // A timer left pending would keep its old expiry when the next request is throttled,
            // and the wait read from it would be wrong.
            timer_del(t);  // it fired
        }
        r.seconds = elapsed / 1e9;
        return r;
    }
};

TEST_F(ThrottleClock, TimersLiveInTheContext)
{
    ASSERT_TRUE(throttle_timers_are_initialized(&tt));
    for (ZUVOTimer *t : tt.timers) {
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->timer_list, ctx->tlg.tl[ZUVO_CLOCK_VIRTUAL]);
        EXPECT_EQ(t->scale, SCALE_NS);
    }
    EXPECT_EQ(tt.timers[THROTTLE_READ]->cb, read_cb);
    EXPECT_EQ(tt.timers[THROTTLE_WRITE]->cb, write_cb);

    throttle_timers_detach_aio_context(&tt);
    EXPECT_FALSE(throttle_timers_are_initialized(&tt));
    AioContext *other = aio_context_new(&error_abort);
    throttle_timers_attach_aio_context(&tt, other);
    EXPECT_EQ(tt.timers[THROTTLE_READ]->timer_list, other->tlg.tl[ZUVO_CLOCK_VIRTUAL]);
    // The timers must leave the second context before it is released, and return to ctx so that
    // TearDown() finds them in place.
    throttle_timers_detach_aio_context(&tt);
    aio_context_unref(other);
    throttle_timers_attach_aio_context(&tt, ctx);

    // Only the directions with a callback get a timer.
    ThrottleTimers one;
    throttle_timers_init(&one, ctx, ZUVO_CLOCK_VIRTUAL, nullptr, write_cb, nullptr);
    EXPECT_EQ(one.timers[THROTTLE_READ], nullptr);
    EXPECT_NE(one.timers[THROTTLE_WRITE], nullptr);
    throttle_timers_destroy(&one);
    EXPECT_FALSE(throttle_timers_are_initialized(&one));
}

TEST_F(ThrottleClock, ScheduleArmsTheTimerOnce)
{
    ThrottleConfig c;
    throttle_config_init(&c);
    c.buckets[THROTTLE_BPS_WRITE].avg = 1000;
    configure(c);

    EXPECT_FALSE(throttle_schedule_timer(&ts, &tt, THROTTLE_WRITE));
    throttle_account(&ts, THROTTLE_WRITE, 300);  // 200 over the allowance of 100
    EXPECT_TRUE(throttle_schedule_timer(&ts, &tt, THROTTLE_WRITE));
    ZUVOTimer *t = tt.timers[THROTTLE_WRITE];
    ASSERT_TRUE(timer_pending(t));
    // The 200 bytes over the allowance leak at 1000 per second, hence 200 ms.
    EXPECT_EQ(timer_expire_time_ns(t), now + 200000000);

    advance(50000000);  // 50 ms later the wait is shorter, but the timer stays
    EXPECT_TRUE(throttle_schedule_timer(&ts, &tt, THROTTLE_WRITE));
    EXPECT_EQ(timer_expire_time_ns(t), now + 200000000);
    // Reads are not limited.
    EXPECT_FALSE(throttle_schedule_timer(&ts, &tt, THROTTLE_READ));
    EXPECT_FALSE(timer_pending(tt.timers[THROTTLE_READ]));

    // 200 ms have now passed in all and 200 of the 300 bytes have leaked. The level is back at the
    // allowance, so the request may go although the timer is still armed.
    advance(150000000);
    EXPECT_FALSE(throttle_schedule_timer(&ts, &tt, THROTTLE_WRITE));
    timer_del(t);
}

TEST_F(ThrottleClock, FiredTimerRunsItsCallback)
{
    ThrottleConfig c;
    throttle_config_init(&c);
    c.buckets[THROTTLE_OPS_READ].avg = 10;
    configure(c);
    // With no op_size each request counts as one operation, whatever its size. Five of them
    // against an allowance of 10 / 10 = 1 force a wait.
    for (int i = 0; i < 5; i++) {
        throttle_account(&ts, THROTTLE_READ, 1);
    }
    ASSERT_TRUE(throttle_schedule_timer(&ts, &tt, THROTTLE_READ));
    // Due now: pretend its wait is over and let the context run it.
    ZUVOTimer *t = tt.timers[THROTTLE_READ];
    timer_mod(t, now);
    read_fired = 0;
    // Timers of a disabled clock do not run. Enabling the clock does not start the CPU ticks, so
    // its time still stands.
    zuvo_clock_enable(ZUVO_CLOCK_VIRTUAL, true);  // as while the guest runs
    timerlistgroup_run_timers(&ctx->tlg);
    zuvo_clock_enable(ZUVO_CLOCK_VIRTUAL, false);
    EXPECT_EQ(read_fired, 1);
    EXPECT_FALSE(timer_pending(t));
}

TEST_F(ThrottleClock, HoldsBytesPerSecond)
{
    ThrottleConfig c;
    throttle_config_init(&c);
    c.buckets[THROTTLE_BPS_TOTAL].avg = 1 << 20;  // 1 MiB/s
    configure(c);
    Result r = run(THROTTLE_WRITE, 4096, 20);
    // The allowance of about 104858 bytes against some 20971520 sent in 20 s adds 0.5 percent,
    // inside the 1 percent tolerance.
    double rate = r.bytes / r.seconds;
    // The first tenth of a second's allowance and one request come on top.
    EXPECT_NEAR(rate, 1 << 20, (1 << 20) * 0.01);
    // What was sent equals what leaked plus what is still in the bucket. The bucket does not run
    // dry during the run, so the rate cannot fall below the limit.
    EXPECT_GE(r.bytes, (uint64_t)(r.seconds * (1 << 20)));
}

TEST_F(ThrottleClock, HoldsOperationsPerSecond)
{
    ThrottleConfig c;
    throttle_config_init(&c);
    c.buckets[THROTTLE_OPS_READ].avg = 200;
    c.op_size = 8192;
    configure(c);
    // 32 KiB requests count as four operations each.
    Result r = run(THROTTLE_READ, 32768, 30);
    // r.ops counts requests, hence the factor 4. The allowance of 20 operations over 30 s lifts
    // the rate by about 0.7, within the tolerance of 2.
    EXPECT_NEAR(r.ops * 4 / r.seconds, 200, 2);
    // Writes are untouched by a read limit.
    EXPECT_FALSE(throttle_schedule_timer(&ts, &tt, THROTTLE_WRITE));
}

TEST_F(ThrottleClock, BurstThenSustainedRate)
{
    // 100 ops/s sustained, bursts of up to 1000 ops/s for 10 s.
    ThrottleConfig c;
    throttle_config_init(&c);
    c.buckets[THROTTLE_OPS_TOTAL].avg = 100;
    c.buckets[THROTTLE_OPS_TOTAL].max = 1000;
    c.buckets[THROTTLE_OPS_TOTAL].burst_length = 10;
    configure(c);

    // The burst: the bucket fills up to max * burst_length = 10000 ops while
    // leaking 100/s, at most at the burst rate.
    Result burst = run(THROTTLE_READ, 512, 5);
    // The burst rate, plus its own tenth-of-a-second allowance.
    EXPECT_NEAR(burst.ops, 1000 * 5 + 100, 5);

    // The first run left about 5100 - 500 = 4600 operations in the bucket. It gains a net 900 per
    // second, so it is full after some 6 s and the rest of this run goes at the sustained rate.
    Result more = run(THROTTLE_READ, 512, 60);
    // Overall: the burst allowance, then the sustained rate.
    double total_s = burst.seconds + more.seconds;
    double total_ops = burst.ops + more.ops;
    double want = 10000 + 100 * total_s;  // bucket size plus what leaked
    EXPECT_NEAR(total_ops, want, want * 0.01);

    // The bucket is already full, so no burst or allowance remains to lift this rate.
    Result tail = run(THROTTLE_READ, 512, 20);
    EXPECT_NEAR(tail.ops / tail.seconds, 100, 1.5);
}

TEST_F(ThrottleClock, ConfigEmptiesTheBuckets)
{
    ThrottleConfig c;
    throttle_config_init(&c);
    c.buckets[THROTTLE_BPS_TOTAL].avg = 10;
    configure(c);
    throttle_account(&ts, THROTTLE_READ, 1000);
    EXPECT_TRUE(throttle_schedule_timer(&ts, &tt, THROTTLE_READ));
    timer_del(tt.timers[THROTTLE_READ]);
    ThrottleConfig got;
    throttle_get_config(&ts, &got);
    // The config read back carries the current levels, not just the settings.
    EXPECT_DOUBLE_EQ(got.buckets[THROTTLE_BPS_TOTAL].level, 1000);
    // Handing those levels straight back must not restore them: configuring starts with empty
    // buckets and counts leakage from now.
    throttle_config(&ts, ZUVO_CLOCK_VIRTUAL, &got);
    EXPECT_DOUBLE_EQ(ts.cfg.buckets[THROTTLE_BPS_TOTAL].level, 0);
    EXPECT_EQ(ts.previous_leak, now);
    EXPECT_FALSE(throttle_schedule_timer(&ts, &tt, THROTTLE_READ));
}

// Each EXPECT_DEATH body runs in a child process, so its abort and the contexts it creates do not
// touch this one. The patterns are regular expressions matched against the child's error output,
// hence the escaped bars.
TEST(ThrottleDeathTest, BrokenInvariantsAbort)
{
    EXPECT_DEATH(
        {
            AioContext *ctx = aio_context_new(&error_abort);
            ThrottleTimers tt;
            throttle_timers_init(&tt, ctx, ZUVO_CLOCK_VIRTUAL, nullptr, nullptr, nullptr);
        },
        "read_timer_cb \\|\\| write_timer_cb");
    // Only reads have a callback, so there is no write timer. No limit is set and no wait would be
    // needed, yet asking for the write direction must still abort.
    EXPECT_DEATH(
        {
            AioContext *ctx = aio_context_new(&error_abort);
            ThrottleState ts;
            throttle_init(&ts);
            ThrottleTimers tt;
            throttle_timers_init(&tt, ctx, ZUVO_CLOCK_VIRTUAL, read_cb, nullptr, nullptr);
            throttle_schedule_timer(&ts, &tt, THROTTLE_WRITE);
        },
        "timer");
    EXPECT_DEATH(
        {
            ThrottleState ts;
            throttle_init(&ts);
            throttle_account(&ts, THROTTLE_MAX, 1);
        },
        "direction");
}

} // namespace
