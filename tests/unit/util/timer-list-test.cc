// Timer lists: expiry order, re-arming inside a run, negative expiries,
// deadlines, and disabling a clock while a run is in progress elsewhere.
#include "util/osdep.h"
#include "util/timer.h"
#include "util/thread.h"
#include "util/atomic.h"
#include "system/cpu-timers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

void no_notify(void *, ZUVOClockType) {}

class TimerListTest : public testing::Test {
protected:
    void SetUp() override { timerlistgroup_init(&tlg, no_notify, nullptr); }
    void TearDown() override { timerlistgroup_deinit(&tlg); }

    ZUVOTimerList *rt() { return tlg.tl[ZUVO_CLOCK_REALTIME]; }
    void init(ZUVOTimer *ts, ZUVOTimerCB *cb, void *opaque, ZUVOClockType type = ZUVO_CLOCK_REALTIME)
    {
        timer_init_full(ts, &tlg, type, SCALE_NS, 0, cb, opaque);
    }

    ZUVOTimerListGroup tlg;
};

struct Recorder {
    std::vector<std::string> *log;
    std::string name;
};

void record_cb(void *opaque)
{
    Recorder *r = static_cast<Recorder *>(opaque);
    r->log->push_back(r->name);
}

TEST_F(TimerListTest, SameExpiryRunsInArmingOrderAndEarlierFirst)
{
    std::vector<std::string> log;
    Recorder a{&log, "a"}, b{&log, "b"}, c{&log, "c"}, early{&log, "early"};
    ZUVOTimer ta, tb, tc, te;
    init(&ta, record_cb, &a);
    init(&tb, record_cb, &b);
    init(&tc, record_cb, &c);
    init(&te, record_cb, &early);

    timer_mod_ns(&ta, 1000);
    timer_mod_ns(&tb, 1000);
    timer_mod_ns(&tc, 1000);
    timer_mod_ns(&te, 10);
    EXPECT_TRUE(timerlist_run_timers(rt()));
    EXPECT_EQ(log, (std::vector<std::string>{"early", "a", "b", "c"}));
    EXPECT_FALSE(timer_pending(&ta));
    EXPECT_FALSE(timerlist_has_timers(rt()));
    EXPECT_FALSE(timerlist_run_timers(rt()));
}

TEST_F(TimerListTest, NegativeExpiryStoresZeroAndRunsNext)
{
    std::vector<std::string> log;
    Recorder a{&log, "a"};
    ZUVOTimer ta;
    init(&ta, record_cb, &a);

    timer_mod_ns(&ta, -5);
    EXPECT_TRUE(timer_pending(&ta));
    EXPECT_EQ(ta.expire_time, 0);
    EXPECT_EQ(timerlist_deadline_ns(rt()), 0);
    EXPECT_TRUE(timerlist_run_timers(rt()));
    EXPECT_EQ(log.size(), 1u);
}

struct Rearm {
    ZUVOTimer ts;
    int runs = 0;
    int limit = 0;
    int64_t rearm_at = 0;
};

void rearm_cb(void *opaque)
{
    Rearm *r = static_cast<Rearm *>(opaque);
    if (++r->runs < r->limit) {
        timer_mod_ns(&r->ts, r->rearm_at);
    }
}

TEST_F(TimerListTest, RearmedAtOrBeforeNowRunsInSamePass)
{
    Rearm r;
    r.limit = 3;
    r.rearm_at = 1; // long past on the real-time clock
    init(&r.ts, rearm_cb, &r);
    timer_mod_ns(&r.ts, 1);

    EXPECT_TRUE(timerlist_run_timers(rt()));
    EXPECT_EQ(r.runs, 3);
    EXPECT_FALSE(timer_pending(&r.ts));
}

TEST_F(TimerListTest, RearmedLaterWaitsForNextPass)
{
    Rearm r;
    r.limit = 2;
    r.rearm_at = zuvo_clock_get_ns(ZUVO_CLOCK_REALTIME) + 3600 * NANOSECONDS_PER_SECOND;
    init(&r.ts, rearm_cb, &r);
    timer_mod_ns(&r.ts, 1);

    EXPECT_TRUE(timerlist_run_timers(rt()));
    EXPECT_EQ(r.runs, 1);
    EXPECT_TRUE(timer_pending(&r.ts));
    EXPECT_GT(timerlist_deadline_ns(rt()), 0);
    timer_del(&r.ts);
    EXPECT_EQ(timerlist_deadline_ns(rt()), -1);
}

TEST_F(TimerListTest, AnticipateOnlyMovesEarlier)
{
    ZUVOTimer ts;
    init(&ts, record_cb, nullptr);
    timer_mod_ns(&ts, 5000);
    timer_mod_anticipate_ns(&ts, 9000);
    EXPECT_EQ(timer_expire_time_ns(&ts), 5000);
    timer_mod_anticipate_ns(&ts, 2000);
    EXPECT_EQ(timer_expire_time_ns(&ts), 2000);
    timer_del(&ts);
    EXPECT_EQ(timer_expire_time_ns(&ts), -1);
    timer_mod_anticipate_ns(&ts, 7000);
    EXPECT_EQ(timer_expire_time_ns(&ts), 7000);
    timer_del(&ts);
}

TEST_F(TimerListTest, ScaleAppliesToModAndExpired)
{
    ZUVOTimer ts;
    timer_init_full(&ts, &tlg, ZUVO_CLOCK_REALTIME, SCALE_MS, 0, record_cb, nullptr);
    timer_mod(&ts, 3);
    EXPECT_EQ(ts.expire_time, 3 * SCALE_MS);
    EXPECT_FALSE(timer_expired(&ts, 2));
    EXPECT_TRUE(timer_expired(&ts, 3));
    timer_del(&ts);
    timer_deinit(&ts);
}

int notified;
void count_notify(void *, ZUVOClockType) { notified++; }

TEST(TimerNotify, OnlyAnEarlierFirstExpiryNotifies)
{
    ZUVOTimerList *tl = timerlist_new(ZUVO_CLOCK_REALTIME, count_notify, nullptr);
    ZUVOTimerListGroup g = {};
    g.tl[ZUVO_CLOCK_REALTIME] = tl;
    ZUVOTimer a, b;
    timer_init_full(&a, &g, ZUVO_CLOCK_REALTIME, 1, 0, record_cb, nullptr);
    timer_init_full(&b, &g, ZUVO_CLOCK_REALTIME, 1, 0, record_cb, nullptr);

    notified = 0;
    timer_mod_ns(&a, 100000);
    EXPECT_EQ(notified, 1);
    timer_mod_ns(&b, 200000); // behind the head
    EXPECT_EQ(notified, 1);
    timer_mod_ns(&b, 50000); // new head
    EXPECT_EQ(notified, 2);
    // The first expiry moving later or staying: a consumer waiting for the
    // old one wakes early enough and reads the new one then.
    struct {
        ZUVOTimer *ts;
        int64_t at;
        int notified;
    } rows[] = {
        {&b, 60000, 2},  // the head moves later and stays the head
        {&b, 60000, 2},  // the same expiry again
        {&b, 150000, 2}, // the head moves behind a: a is first, later than before
        {&a, 120000, 2}, // a moves later, still first
        {&b, 119999, 3}, // earlier than the head
        {&b, -5, 4},     // earlier still (taken as 0)
        {&b, 0, 4},      // 0 again
        {&a, 0, 4},      // the same expiry as the head, behind it
    };
    for (auto &r : rows) {
        timer_mod_ns(r.ts, r.at);
        EXPECT_EQ(notified, r.notified) << (r.ts == &a ? "a" : "b") << " at " << r.at;
    }
    // With the list emptied, the next timer is the first again.
    timer_del(&a);
    timer_del(&b);
    timer_mod_ns(&a, 900000);
    EXPECT_EQ(notified, 5);
    timer_mod_anticipate_ns(&a, 950000); // no change
    timer_mod_anticipate_ns(&a, 800000);
    EXPECT_EQ(notified, 6);
    timer_del(&a);
    timerlist_free(tl);
}

// The conversion as the clock always did it: the unsigned tick count times
// 10^9 in 128 bits, divided by the 32-bit frequency, the low 64 bits kept.
int64_t ticks_to_ns_by_division(int64_t ticks, int64_t freq)
{
    unsigned __int128 ns = (unsigned __int128)(uint64_t)ticks * 1000000000u;
    return (int64_t)(ns / (uint32_t)freq);
}

TEST(TimerTickScale, EqualsTheDivisionAtEveryEdge)
{
    const int64_t freqs[] = {
        1, 2, 3, 7, 1000, 1024, 3579545, 10000000, 14318180, 24000000, 999999999, 1000000000,
        1000000007, 2400000000, 4294967295, INT64_C(4294967296) + 1000000000, // 10^9 in 32 bits
        INT64_C(4294967296) + 10000000,
    };
    std::vector<int64_t> ticks = {0, 1, 2, 999, 1000, 1001, INT32_MAX, INT64_C(1) << 32,
                                  (INT64_C(1) << 32) - 1, (INT64_C(1) << 32) + 1,
                                  INT64_C(1) << 53, INT64_C(18446744073), // 2^64 / 10^9
                                  INT64_C(18446744074), INT64_C(1) << 62, INT64_MAX, INT64_MAX - 1,
                                  -1, -2, INT64_MIN, INT64_MIN + 1, INT64_C(0x123456789abcdef)};
    for (int64_t f : freqs) {
        ZuvoTickScale s = zuvo_tick_scale(f);
        uint32_t f32 = (uint32_t)f;
        // The multiplication is taken exactly where the frequency divides 10^9.
        EXPECT_EQ(s.mult != 0, 1000000000 % f32 == 0) << f;
        std::vector<int64_t> all = ticks;
        // Multiples of the frequency and their neighbours, up to the
        // unsigned range (taken modulo 2^64).
        for (uint64_t k : {UINT64_C(1), UINT64_C(1000), UINT64_C(1) << 31, UINT64_MAX / f32}) {
            for (int64_t d : {-1, 0, 1}) {
                all.push_back((int64_t)(k * f32 + (uint64_t)d));
            }
        }
        for (int64_t t : all) {
            EXPECT_EQ(zuvo_ticks_to_ns(&s, t), ticks_to_ns_by_division(t, f))
                << "ticks " << t << " at " << f << " Hz";
        }
    }
}

TEST(TimerTimeout, NsToMs)
{
    struct {
        int64_t ns;
        int ms;
    } cases[] = {
        {-5, -1},
        {-1, -1},
        {0, 0},
        {1, 1},
        {1000000, 1},
        {1000001, 2},
        {INT64_C(2147483646) * 1000000 + 1, INT32_MAX},
        {INT64_C(2147483648) * 1000000, INT32_MAX},
        {INT64_MAX, INT32_MAX},
    };
    for (auto &c : cases) {
        EXPECT_EQ(zuvo_timeout_ns_to_ms(c.ns), c.ms) << c.ns;
    }
    EXPECT_EQ(zuvo_soonest_timeout(-1, 7), 7);
    EXPECT_EQ(zuvo_soonest_timeout(9, 7), 7);
    EXPECT_EQ(zuvo_soonest_timeout(-1, -1), -1);
}

TEST_F(TimerListTest, GroupDeadlineIsTheSmallestAndDisabledClocksHaveNone)
{
    ZUVOTimer a, v;
    init(&a, record_cb, nullptr);
    init(&v, record_cb, nullptr, ZUVO_CLOCK_VIRTUAL);
    EXPECT_EQ(timerlistgroup_deadline_ns(&tlg), -1);

    int64_t now = zuvo_clock_get_ns(ZUVO_CLOCK_REALTIME);
    timer_mod_ns(&a, now + 3600 * NANOSECONDS_PER_SECOND);
    timer_mod_ns(&v, 0);
    // The virtual clock starts disabled: its overdue timer gives no deadline.
    EXPECT_GT(timerlistgroup_deadline_ns(&tlg), 0);
    EXPECT_EQ(zuvo_clock_deadline_ns_all(ZUVO_CLOCK_VIRTUAL, ZUVO_TIMER_ATTR_ALL), -1);
    EXPECT_FALSE(timerlist_run_timers(tlg.tl[ZUVO_CLOCK_VIRTUAL]));

    zuvo_clock_enable(ZUVO_CLOCK_VIRTUAL, true);
    EXPECT_EQ(timerlistgroup_deadline_ns(&tlg), 0);
    EXPECT_EQ(zuvo_clock_deadline_ns_all(ZUVO_CLOCK_VIRTUAL, ZUVO_TIMER_ATTR_ALL), 0);
    timer_del(&a);
    timer_del(&v);
    zuvo_clock_enable(ZUVO_CLOCK_VIRTUAL, false);
}

TEST_F(TimerListTest, DeadlineAllSkipsTimersOutsideTheMask)
{
    ZUVOTimer ext;
    timer_init_full(&ext, &tlg, ZUVO_CLOCK_REALTIME, SCALE_NS, ZUVO_TIMER_ATTR_EXTERNAL,
                    record_cb, nullptr);
    timer_mod_ns(&ext, 1);
    EXPECT_EQ(zuvo_clock_deadline_ns_all(ZUVO_CLOCK_REALTIME, ZUVO_TIMER_ATTR_ALL), 0);
    EXPECT_EQ(zuvo_clock_deadline_ns_all(ZUVO_CLOCK_REALTIME, ~ZUVO_TIMER_ATTR_EXTERNAL), -1);
    timer_del(&ext);
}

// A run that finds its clock disabled must still mark itself finished, or
// the next disable of the clock waits forever.
TEST_F(TimerListTest, RunOnDisabledClockLeavesDisableUsable)
{
    ZUVOTimer v;
    init(&v, record_cb, nullptr, ZUVO_CLOCK_VIRTUAL);
    timer_mod_ns(&v, 0);
    EXPECT_FALSE(timerlist_run_timers(tlg.tl[ZUVO_CLOCK_VIRTUAL]));

    zuvo_clock_enable(ZUVO_CLOCK_VIRTUAL, true);
    zuvo_clock_enable(ZUVO_CLOCK_VIRTUAL, false); // returns
    timer_del(&v);
}

struct SlowCallback {
    ZuvoEvent started = {};
    ZuvoEvent release = {};
    bool finished = false;
    bool finished_when_disable_returned = false;
    ZUVOTimerList *tl = nullptr;
};

void slow_cb(void *opaque)
{
    SlowCallback *s = static_cast<SlowCallback *>(opaque);
    zuvo_event_set(&s->started);
    zuvo_event_wait(&s->release);
    zatomic_set(&s->finished, true);
}

void *run_list_thread(void *opaque)
{
    SlowCallback *s = static_cast<SlowCallback *>(opaque);
    timerlist_run_timers(s->tl);
    return nullptr;
}

void *disable_thread(void *opaque)
{
    SlowCallback *s = static_cast<SlowCallback *>(opaque);
    zuvo_clock_enable(ZUVO_CLOCK_VIRTUAL, false);
    s->finished_when_disable_returned = zatomic_read(&s->finished);
    return nullptr;
}

TEST_F(TimerListTest, DisablingClockWaitsForCallbackOnAnotherThread)
{
    SlowCallback s;
    zuvo_event_init(&s.started, false);
    zuvo_event_init(&s.release, false);
    s.tl = tlg.tl[ZUVO_CLOCK_VIRTUAL];

    zuvo_clock_enable(ZUVO_CLOCK_VIRTUAL, true);
    ZUVOTimer v;
    init(&v, slow_cb, &s, ZUVO_CLOCK_VIRTUAL);
    timer_mod_ns(&v, 0);

    ZuvoThread runner, disabler;
    zuvo_thread_create(&runner, "runner", run_list_thread, &s, ZUVO_THREAD_JOINABLE);
    zuvo_event_wait(&s.started);
    zuvo_thread_create(&disabler, "disabler", disable_thread, &s, ZUVO_THREAD_JOINABLE);
    // Give the disabler time to reach its wait; correctness does not
    // depend on it, only the chance of catching an early return.
    g_usleep(50000);
    zuvo_event_set(&s.release);
    zuvo_thread_join(&disabler);
    zuvo_thread_join(&runner);

    EXPECT_TRUE(s.finished_when_disable_returned);
    zuvo_event_destroy(&s.started);
    zuvo_event_destroy(&s.release);
}

size_t count_timerlists(ZUVOClockType type)
{
    size_t n = 0;
    ZUVOTimerList *tl;
    ZLIST_FOREACH(tl, &zuvo_clocks[type].timerlists, list) {
        n++;
    }
    return n;
}

struct ListChurn {
    int rounds = 0;
    int creators_left = 0;
};

void *churn_lists_thread(void *opaque)
{
    ListChurn *c = static_cast<ListChurn *>(opaque);
    for (int i = 0; i < c->rounds; i++) {
        ZUVOTimerListGroup g = {};
        timerlistgroup_init(&g, no_notify, nullptr);
        timerlistgroup_deinit(&g);
    }
    zatomic_dec(&c->creators_left);
    return nullptr;
}

void *toggle_clock_thread(void *opaque)
{
    ListChurn *c = static_cast<ListChurn *>(opaque);
    while (zatomic_read(&c->creators_left)) {
        zuvo_clock_enable(ZUVO_CLOCK_VIRTUAL, true);
        zuvo_clock_deadline_ns_all(ZUVO_CLOCK_VIRTUAL, ZUVO_TIMER_ATTR_ALL);
        zuvo_clock_deadline_ns_all(ZUVO_CLOCK_REALTIME, ZUVO_TIMER_ATTR_ALL);
        zuvo_clock_notify(ZUVO_CLOCK_REALTIME);
        zuvo_clock_enable(ZUVO_CLOCK_VIRTUAL, false);
    }
    return nullptr;
}

// Event-loop contexts come and go on any thread while others walk the
// clocks' lists of timer lists; the lists must stay whole.
TEST_F(TimerListTest, ListsCreatedAndFreedOnManyThreadsWhileClockIsToggled)
{
    constexpr int kCreators = 4;
    size_t before[ZUVO_CLOCK_MAX];
    for (int type = 0; type < ZUVO_CLOCK_MAX; type++) {
        before[type] = count_timerlists((ZUVOClockType)type);
    }

    // A timer armed on the fixture's lists gives the deadline walks work.
    ZUVOTimer far, vfar;
    init(&far, record_cb, nullptr);
    init(&vfar, record_cb, nullptr, ZUVO_CLOCK_VIRTUAL);
    timer_mod_ns(&far, INT64_MAX / 2);
    timer_mod_ns(&vfar, INT64_MAX / 2);

    ListChurn churn;
    churn.rounds = 3000;
    churn.creators_left = kCreators;
    ZuvoThread creators[kCreators], toggler;
    zuvo_thread_create(&toggler, "toggler", toggle_clock_thread, &churn, ZUVO_THREAD_JOINABLE);
    for (auto &t : creators) {
        zuvo_thread_create(&t, "churn", churn_lists_thread, &churn, ZUVO_THREAD_JOINABLE);
    }
    for (auto &t : creators) {
        zuvo_thread_join(&t);
    }
    zuvo_thread_join(&toggler);

    for (int type = 0; type < ZUVO_CLOCK_MAX; type++) {
        EXPECT_EQ(count_timerlists((ZUVOClockType)type), before[type]) << "clock " << type;
    }
    EXPECT_EQ(zuvo_clock_deadline_ns_all(ZUVO_CLOCK_VIRTUAL, ZUVO_TIMER_ATTR_ALL), -1);
    timer_del(&far);
    timer_del(&vfar);
}

struct LoopInCallback {
    SlowCallback slow;
    bool created_and_freed = false;
};

// The callback still running when the clock is disabled creates and frees
// an event loop's timer lists and asks for deadlines: the disabling thread
// must not hold anything these need while it waits.
void make_loop_cb(void *opaque)
{
    LoopInCallback *l = static_cast<LoopInCallback *>(opaque);
    zuvo_event_set(&l->slow.started);
    zuvo_event_wait(&l->slow.release);
    ZUVOTimerListGroup g = {};
    timerlistgroup_init(&g, no_notify, nullptr);
    zuvo_clock_deadline_ns_all(ZUVO_CLOCK_VIRTUAL, ZUVO_TIMER_ATTR_ALL);
    zuvo_clock_notify(ZUVO_CLOCK_VIRTUAL);
    timerlistgroup_deinit(&g);
    zatomic_set(&l->created_and_freed, true);
    zatomic_set(&l->slow.finished, true);
}

TEST_F(TimerListTest, CallbackMayCreateAndFreeListsWhileItsClockIsBeingDisabled)
{
    LoopInCallback l;
    zuvo_event_init(&l.slow.started, false);
    zuvo_event_init(&l.slow.release, false);
    l.slow.tl = tlg.tl[ZUVO_CLOCK_VIRTUAL];

    zuvo_clock_enable(ZUVO_CLOCK_VIRTUAL, true);
    ZUVOTimer v;
    init(&v, make_loop_cb, &l, ZUVO_CLOCK_VIRTUAL);
    timer_mod_ns(&v, 0);

    ZuvoThread runner, disabler;
    zuvo_thread_create(&runner, "runner", run_list_thread, &l.slow, ZUVO_THREAD_JOINABLE);
    zuvo_event_wait(&l.slow.started);
    zuvo_thread_create(&disabler, "disabler", disable_thread, &l.slow, ZUVO_THREAD_JOINABLE);
    // Only raises the chance that the disabler is waiting already.
    g_usleep(50000);
    zuvo_event_set(&l.slow.release);
    zuvo_thread_join(&disabler);
    zuvo_thread_join(&runner);

    EXPECT_TRUE(l.created_and_freed);
    EXPECT_TRUE(l.slow.finished_when_disable_returned);
    zuvo_event_destroy(&l.slow.started);
    zuvo_event_destroy(&l.slow.release);
}

// The deadline over all timers is read without a lock from a copy each
// thread keeps; every change of a list's first timer must reach it.  A
// script of changes on two groups' lists of the (frozen) virtual clock,
// after each of which the deadline must be the one a model of the armed
// timers gives.
enum class DeadlineOp { Mod, Anticipate, Del, Run };
struct DeadlineStep {
    DeadlineOp op;
    int timer;      // 0-2 on the fixture's group, 3-4 on a second one
    int64_t offset; // from now; INT64_MIN for "INT64_MAX itself"
    int64_t want;   // the deadline afterwards
};

class TimerDeadlineTest : public TimerListTest
{
};

TEST_F(TimerDeadlineTest, LockFreeReadFollowsEveryChangeOfAFirstTimer)
{
    constexpr int64_t kMax = INT64_MIN;
    const DeadlineStep steps[] = {
        {DeadlineOp::Mod, 0, 500, 500},        // first timer of an empty clock
        {DeadlineOp::Mod, 1, 700, 500},        // behind the first: no change
        {DeadlineOp::Mod, 3, 300, 300},        // another group's list comes first
        {DeadlineOp::Mod, 3, 900, 500},        // the same first timer moved later
        {DeadlineOp::Mod, 0, 600, 600},        // re-armed later, stays first
        {DeadlineOp::Anticipate, 1, 800, 600}, // anticipate later: left alone
        {DeadlineOp::Anticipate, 1, 100, 100}, // anticipate earlier: first now
        {DeadlineOp::Del, 2, 0, 100},          // deleting an unarmed timer
        {DeadlineOp::Del, 1, 0, 600},          // deleting the first
        {DeadlineOp::Mod, 4, -50, 0},          // overdue: deadline 0
        {DeadlineOp::Run, 4, 0, 600},          // the run pops it
        {DeadlineOp::Mod, 2, 600, 600},        // same expiry behind the first
        {DeadlineOp::Del, 0, 0, 600},          // first gone, one due at the same time
        {DeadlineOp::Del, 2, 0, 900},
        {DeadlineOp::Del, 3, 0, -1},      // no timer left
        {DeadlineOp::Mod, 4, kMax, kMax}, // a timer at the end of time still counts
        {DeadlineOp::Mod, 1, 10, 10},
        {DeadlineOp::Run, 1, 0, 10}, // nothing due: nothing changes
        {DeadlineOp::Del, 1, 0, kMax},
        {DeadlineOp::Del, 4, 0, -1},
    };

    ZUVOTimerListGroup g2 = {};
    timerlistgroup_init(&g2, no_notify, nullptr);
    zuvo_clock_enable(ZUVO_CLOCK_VIRTUAL, true);
    const int64_t now = zuvo_clock_get_ns(ZUVO_CLOCK_VIRTUAL);
    ZUVOTimer t[5];
    for (int i = 0; i < 5; i++) {
        timer_init_full(&t[i], i < 3 ? &tlg : &g2, ZUVO_CLOCK_VIRTUAL, SCALE_NS, 0, record_cb,
                        nullptr);
    }
    std::vector<std::string> unused;
    Recorder rec{&unused, "fired"};
    for (auto &ts : t) {
        ts.opaque = &rec;
    }

    EXPECT_EQ(zuvo_clock_deadline_ns_all(ZUVO_CLOCK_VIRTUAL, ZUVO_TIMER_ATTR_ALL), -1);
    int n = 0;
    for (const DeadlineStep &st : steps) {
        int64_t at = st.offset == kMax ? INT64_MAX : now + st.offset;
        switch (st.op) {
        case DeadlineOp::Mod:
            timer_mod_ns(&t[st.timer], at);
            break;
        case DeadlineOp::Anticipate:
            timer_mod_anticipate_ns(&t[st.timer], at);
            break;
        case DeadlineOp::Del:
            timer_del(&t[st.timer]);
            break;
        case DeadlineOp::Run:
            timerlist_run_timers(t[st.timer].timer_list);
            break;
        }
        int64_t want = st.want == kMax ? INT64_MAX - now : st.want;
        // Twice: once refreshing the copy, once from it.
        EXPECT_EQ(zuvo_clock_deadline_ns_all(ZUVO_CLOCK_VIRTUAL, ZUVO_TIMER_ATTR_ALL), want)
            << "step " << n;
        EXPECT_EQ(zuvo_clock_deadline_ns_all(ZUVO_CLOCK_VIRTUAL, ZUVO_TIMER_ATTR_ALL), want)
            << "step " << n << ", again";
        // The locked walk under a mask no timer here is outside of agrees.
        EXPECT_EQ(zuvo_clock_deadline_ns_all(ZUVO_CLOCK_VIRTUAL, ~ZUVO_TIMER_ATTR_EXTERNAL), want)
            << "step " << n << ", locked";
        n++;
    }
    EXPECT_EQ(unused.size(), 1u) << "only the overdue timer ran";
    zuvo_clock_enable(ZUVO_CLOCK_VIRTUAL, false);
    EXPECT_EQ(zuvo_clock_deadline_ns_all(ZUVO_CLOCK_VIRTUAL, ZUVO_TIMER_ATTR_ALL), -1);
    timerlistgroup_deinit(&g2);
}

struct DeadlineRace {
    ZUVOTimerListGroup *groups; // one per thread
    int64_t now;
    int64_t sentinel; // armed throughout: no deadline is ever later
    int rounds;
    int stale = 0; // reads that missed the reader's own earlier timer
    int late = 0;  // reads later than the sentinel
};

struct DeadlineThread {
    DeadlineRace *race;
    int index;
};

// Each thread arms a timer of its own ahead of the sentinel, by an amount
// only it uses, reads, and deletes it: the read must show that timer or an
// earlier one of another thread, never the sentinel alone.  Other timers of
// its list come and go behind the sentinel meanwhile.
void *deadline_race_thread(void *opaque)
{
    DeadlineThread *dt = static_cast<DeadlineThread *>(opaque);
    DeadlineRace *r = dt->race;
    ZUVOTimer own, behind;
    timer_init_full(&own, &r->groups[dt->index], ZUVO_CLOCK_VIRTUAL, SCALE_NS, 0, record_cb,
                    nullptr);
    timer_init_full(&behind, &r->groups[dt->index], ZUVO_CLOCK_VIRTUAL, SCALE_NS, 0, record_cb,
                    nullptr);
    int64_t lead = 1000 * (dt->index + 1);
    for (int i = 0; i < r->rounds; i++) {
        timer_mod_ns(&behind, r->sentinel + 1 + i % 7);
        timer_mod_ns(&own, r->sentinel - lead);
        int64_t d = zuvo_clock_deadline_ns_all(ZUVO_CLOCK_VIRTUAL, ZUVO_TIMER_ATTR_ALL);
        if (d > r->sentinel - lead - r->now) {
            zatomic_inc(&r->stale);
        }
        timer_del(&own);
        if (i % 3 == 0) {
            timer_del(&behind);
        }
        d = zuvo_clock_deadline_ns_all(ZUVO_CLOCK_VIRTUAL, ZUVO_TIMER_ATTR_ALL);
        if (d < 0 || d > r->sentinel - r->now) {
            zatomic_inc(&r->late);
        }
    }
    timer_del(&behind);
    return nullptr;
}

TEST_F(TimerDeadlineTest, ThreadsArmingAndReadingTogetherSeeTheirOwnTimers)
{
    constexpr int kThreads = 4;
    zuvo_clock_enable(ZUVO_CLOCK_VIRTUAL, true);
    ZUVOTimerListGroup groups[kThreads] = {};
    for (auto &g : groups) {
        timerlistgroup_init(&g, no_notify, nullptr);
    }
    DeadlineRace race;
    race.groups = groups;
    race.now = zuvo_clock_get_ns(ZUVO_CLOCK_VIRTUAL);
    race.sentinel = race.now + 1000000;
    race.rounds = 20000;
    ZUVOTimer sentinel;
    init(&sentinel, record_cb, nullptr, ZUVO_CLOCK_VIRTUAL);
    timer_mod_ns(&sentinel, race.sentinel);

    DeadlineThread dts[kThreads];
    ZuvoThread threads[kThreads];
    for (int i = 0; i < kThreads; i++) {
        dts[i] = {&race, i};
        zuvo_thread_create(&threads[i], "deadline", deadline_race_thread, &dts[i],
                           ZUVO_THREAD_JOINABLE);
    }
    for (auto &th : threads) {
        zuvo_thread_join(&th);
    }
    EXPECT_EQ(race.stale, 0);
    EXPECT_EQ(race.late, 0);
    EXPECT_EQ(zuvo_clock_deadline_ns_all(ZUVO_CLOCK_VIRTUAL, ZUVO_TIMER_ATTR_ALL),
              race.sentinel - race.now);
    timer_del(&sentinel);
    EXPECT_EQ(zuvo_clock_deadline_ns_all(ZUVO_CLOCK_VIRTUAL, ZUVO_TIMER_ATTR_ALL), -1);
    for (auto &g : groups) {
        timerlistgroup_deinit(&g);
    }
    zuvo_clock_enable(ZUVO_CLOCK_VIRTUAL, false);
}

TEST(TimerDeathTest, FreeingListWithTimersAsserts)
{
    EXPECT_DEATH(
        {
            ZUVOTimerList *tl = timerlist_new(ZUVO_CLOCK_REALTIME, no_notify, nullptr);
            ZUVOTimerListGroup g = {};
            g.tl[ZUVO_CLOCK_REALTIME] = tl;
            ZUVOTimer t;
            timer_init_full(&t, &g, ZUVO_CLOCK_REALTIME, 1, 0, record_cb, nullptr);
            timer_mod_ns(&t, 1);
            timerlist_free(tl);
        },
        "timerlist_has_timers");
}

TEST(VirtualClock, CountsOnlyWhileTicksAreEnabled)
{
    int64_t t0 = cpu_get_clock();
    EXPECT_EQ(cpu_get_clock(), t0);
    cpu_enable_ticks();
    g_usleep(1000);
    int64_t t1 = cpu_get_clock();
    EXPECT_GT(t1, t0);
    cpu_disable_ticks();
    int64_t t2 = cpu_get_clock();
    EXPECT_GE(t2, t1);
    EXPECT_EQ(cpu_get_clock(), t2);
    EXPECT_EQ(zuvo_clock_get_ns(ZUVO_CLOCK_VIRTUAL), t2);
}

} // namespace
