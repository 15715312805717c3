// Synchronisation profiler: the entry points it swaps, the waits it charges
// to each call site under real contention, the report's sort orders and
// layout, coalescing and reset.
#include "util/osdep.h"
#include "util/zsp.h"
#include "util/rcu.h"
#include "util/thread.h"
#include "util/timer.h"
#include "system/bzl.h"

#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace
{

struct Row {
    std::string line;
    std::string type;
    std::string obj;
    std::string site;
    double secs = 0;
    unsigned long long count = 0;
    double avg_us = 0;
};

struct Report {
    int width = 0; // of the call-site column
    std::vector<Row> rows;
    int foreign = 0; // rows of the library's own locks, left out of rows

    const Row *find(const std::string &site) const
    {
        for (const Row &r : rows) {
            if (r.site == site) {
                return &r;
            }
        }
        return nullptr;
    }
    int index(const std::string &site) const
    {
        for (size_t i = 0; i < rows.size(); i++) {
            if (rows[i].site == site) {
                return (int)i;
            }
        }
        return -1;
    }
};

std::string header_for(int width)
{
    return "Type               Object  Call site" + std::string(width - 9, ' ') +
           "  Wait Time (s)         Count  Average (us)";
}

// Runs a report and checks its frame: the header for the widest call site,
// a rule of width + 70 dashes above and below the rows, and every row
// exactly as its own fields print in the report's format.
Report run_report(size_t max, ZSPSortBy sort_by, bool coalesce)
{
    testing::internal::CaptureStdout();
    zsp_report(max, sort_by, coalesce);
    std::string out = testing::internal::GetCapturedStdout();

    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string l; std::getline(in, l);) {
        lines.push_back(l);
    }
    EXPECT_EQ(out.back(), '\n');
    Report rep;
    if (lines.size() < 3) {
        ADD_FAILURE() << "short report:\n" << out;
        return rep;
    }
    const std::string &head = lines[0];
    size_t cs = head.find("Call site");
    size_t wt = head.find("  Wait Time (s)");
    rep.width = (int)(wt - cs);
    EXPECT_GE(rep.width, 9);
    EXPECT_EQ(head, header_for(rep.width));
    const std::string rule(rep.width + 70, '-');
    EXPECT_EQ(lines[1], rule);
    EXPECT_EQ(lines.back(), rule);

    for (size_t i = 2; i + 1 < lines.size(); i++) {
        Row r;
        r.line = lines[i];
        EXPECT_EQ(r.line.size(), rule.size()) << r.line;
        r.type = r.line.substr(0, 9);
        r.type.erase(r.type.find_last_not_of(' ') + 1);
        r.obj = r.line.substr(11, 14);
        r.site = r.line.substr(27, rep.width);
        r.site.erase(r.site.find_last_not_of(' ') + 1);
        EXPECT_EQ(
            sscanf(r.line.c_str() + 27 + rep.width, "%lf %llu %lf", &r.secs, &r.count, &r.avg_us),
            3)
            << r.line;
        g_autofree char *again = g_strdup_printf(
            "%-9s  %14s  %s%*s  %13.5f  %12llu  %12.2f", r.type.c_str(), r.obj.c_str(),
            r.site.c_str(), rep.width - (int)r.site.size(), "", r.secs, r.count, r.avg_us);
        EXPECT_EQ(r.line, again);
        // The library's own locks show up when a resized table's old map
        // is reclaimed on "call_rcu" (tests repeated in one process).
        if (r.site.starts_with("util/")) {
            rep.foreign++;
        } else {
            rep.rows.push_back(r);
        }
    }
    return rep;
}

std::string ptr_column(const void *p)
{
    g_autofree char *s = g_strdup_printf("%14p", p);
    return s;
}

int64_t now_ns()
{
    return zuvo_clock_get_ns(ZUVO_CLOCK_REALTIME);
}

// The call site of this file as the report names it.
std::string here(int line)
{
    return "tests/unit/util/zsp-test.cc:" + std::to_string(line);
}

constexpr int kSiteLine = __LINE__ + 3;
void lock_at_site(ZuvoMutex *m)
{
    zuvo_mutex_lock(m);
    zuvo_mutex_unlock(m);
}

// Runs lock_at_site on another thread while this one holds M, and lets it go
// only once the other thread is asleep inside the lock.  The wait charged to
// the site therefore covers at least the returned span [t1, t2].
int64_t contend_at_site(ZuvoMutex *m, int64_t *outer)
{
    zuvo_mutex_lock_impl(m, __FILE__, __LINE__);
    std::thread t([&] {
        int64_t a = now_ns();
        lock_at_site(m);
        *outer = now_ns() - a;
    });
    // State 2: held with a waiter, which reads its clock before it sleeps.
    while (zatomic_read(&m->lock.state) != 2) {
        g_usleep(100);
    }
    int64_t t1 = now_ns();
    g_usleep(2000);
    int64_t t2 = now_ns();
    zuvo_mutex_unlock_impl(m, __FILE__, __LINE__);
    t.join();
    return t2 - t1;
}

class ZspTest : public testing::Test
{
  protected:
    void SetUp() override
    {
        zsp_disable();
        zsp_reset();
        // A freed snapshot's callback takes the BZL on "call_rcu"; let it be
        // done before anything is measured.
        drain_call_rcu();
        zuvo_mutex_init(&m1);
        zuvo_mutex_init(&m2);
    }
    void TearDown() override
    {
        zsp_disable();
        zuvo_mutex_destroy(&m1);
        zuvo_mutex_destroy(&m2);
    }
    ZuvoMutex m1, m2;
};

TEST_F(ZspTest, EntryPointsSwappedAndRestored)
{
    auto plain = [] {
        return zuvo_mutex_lock_func == &zuvo_mutex_lock_impl &&
               zuvo_mutex_trylock_func == &zuvo_mutex_trylock_impl &&
               bzl_mutex_lock_func == &zuvo_mutex_lock_impl &&
               zuvo_rec_mutex_lock_func == &zuvo_rec_mutex_lock_impl &&
               zuvo_rec_mutex_trylock_func == &zuvo_rec_mutex_trylock_impl &&
               zuvo_cond_wait_func == &zuvo_cond_wait_impl &&
               zuvo_cond_timedwait_func == &zuvo_cond_timedwait_impl;
    };
    ASSERT_TRUE(plain());
    EXPECT_FALSE(zsp_is_enabled());

    zsp_enable();
    EXPECT_TRUE(zsp_is_enabled());
    EXPECT_NE(zuvo_mutex_lock_func, &zuvo_mutex_lock_impl);
    EXPECT_NE(zuvo_mutex_trylock_func, &zuvo_mutex_trylock_impl);
    EXPECT_NE(zuvo_rec_mutex_lock_func, &zuvo_rec_mutex_lock_impl);
    EXPECT_NE(zuvo_rec_mutex_trylock_func, &zuvo_rec_mutex_trylock_impl);
    EXPECT_NE(zuvo_cond_wait_func, &zuvo_cond_wait_impl);
    EXPECT_NE(zuvo_cond_timedwait_func, &zuvo_cond_timedwait_impl);
    // The BZL has a wrapper of its own, so its waits are told apart.
    EXPECT_NE(bzl_mutex_lock_func, &zuvo_mutex_lock_impl);
    EXPECT_NE(bzl_mutex_lock_func, zuvo_mutex_lock_func);
    lock_at_site(&m1);

    zsp_disable();
    EXPECT_TRUE(plain());
    EXPECT_FALSE(zsp_is_enabled());
    // Plain locks go unseen, and switching off keeps what was measured.
    lock_at_site(&m1);
    Report rep = run_report(10, ZSP_SORT_BY_TOTAL_WAIT_TIME, true);
    ASSERT_EQ(rep.rows.size(), 1u);
    EXPECT_EQ(rep.rows[0].site, here(kSiteLine));
    EXPECT_EQ(rep.rows[0].count, 1u);
}

TEST_F(ZspTest, EmptyReportIsHeaderAndRules)
{
    zsp_enable();
    Report rep = run_report(10, ZSP_SORT_BY_TOTAL_WAIT_TIME, true);
    EXPECT_TRUE(rep.rows.empty());
    if (!rep.foreign) {
        EXPECT_EQ(rep.width, 9);
    }
}

// Every kind of entry point, at call sites of its own; failed tries add
// their time but no count.
TEST_F(ZspTest, EachEntryPointChargesItsKind)
{
    ASSERT_FALSE(bzl_locked());
    ZuvoRecMutex rm;
    ZuvoCond cond;
    zuvo_rec_mutex_init(&rm);
    zuvo_cond_init(&cond);
    const char *f = "../kinds.cc";
    zsp_enable();

    zuvo_mutex_lock__(&m1, f, 1);
    EXPECT_NE(zuvo_mutex_trylock__(&m1, f, 2), 0); // held by this very thread
    zuvo_mutex_unlock(&m1);
    EXPECT_EQ(zuvo_mutex_trylock__(&m1, f, 3), 0);
    // May wake spuriously; a time-out slept its millisecond.
    bool woken = zuvo_cond_timedwait__(&cond, &m1, 1, f, 4);
    zuvo_mutex_unlock(&m1);

    zuvo_rec_mutex_lock__(&rm, f, 5);
    EXPECT_EQ(zuvo_rec_mutex_trylock__(&rm, f, 6), 0); // nested
    std::thread([&] { EXPECT_NE(zuvo_rec_mutex_trylock__(&rm, f, 7), 0); }).join();
    zuvo_rec_mutex_unlock(&rm);
    zuvo_rec_mutex_unlock(&rm);

    bzl_lock_impl(f, 8);
    bzl_unlock();
    zsp_disable();

    struct Expect {
        int line;
        const char *type;
        const void *obj;
        unsigned long long count;
    } const table[] = {
        {1, "mutex", &m1, 1},     {2, "mutex", &m1, 0},      {3, "mutex", &m1, 1},
        {4, "condvar", &cond, 1}, {5, "rec_mutex", &rm, 1},  {6, "rec_mutex", &rm, 1},
        {7, "rec_mutex", &rm, 0}, {8, "BZL mutex", &bzl, 1},
    };
    Report rep = run_report(100, ZSP_SORT_BY_TOTAL_WAIT_TIME, false);
    EXPECT_EQ(rep.rows.size(), std::size(table));
    for (const Expect &x : table) {
        SCOPED_TRACE(x.line);
        const Row *r = rep.find("kinds.cc:" + std::to_string(x.line));
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->type, x.type);
        EXPECT_EQ(r->obj, ptr_column(x.obj));
        EXPECT_EQ(r->count, x.count);
        if (x.count == 0) {
            EXPECT_EQ(r->avg_us, 0);
        }
    }
    if (!woken) {
        EXPECT_GE(rep.find("kinds.cc:4")->secs, 0.001);
    }
    zuvo_rec_mutex_destroy(&rm);
    zuvo_cond_destroy(&cond);
}

// One site, two threads, one of them kept waiting: one row with both
// acquisitions and at least the span the waiter provably slept.
TEST_F(ZspTest, ContendedWaitChargedToCallSite)
{
    zsp_enable();
    int64_t outer_waiter = 0, outer_free = 0;
    int64_t span = contend_at_site(&m1, &outer_waiter);
    int64_t a = now_ns();
    lock_at_site(&m1);
    outer_free = now_ns() - a;
    zsp_disable();

    Report rep = run_report(10, ZSP_SORT_BY_TOTAL_WAIT_TIME, false);
    ASSERT_EQ(rep.rows.size(), 1u);
    const Row &r = rep.rows[0];
    EXPECT_EQ(r.site, here(kSiteLine));
    EXPECT_EQ(r.type, "mutex");
    EXPECT_EQ(r.obj, ptr_column(&m1));
    EXPECT_EQ(r.count, 2u);
    // Printed to 10 us.
    EXPECT_GE(r.secs * 1e9 + 5e3, (double)span);
    EXPECT_LE(r.secs * 1e9 - 5e3, (double)(outer_waiter + outer_free));
    EXPECT_NEAR(r.avg_us, r.secs * 1e6 / 2, 3.0);
}

constexpr int kCondLine = __LINE__ + 11;
TEST_F(ZspTest, ConditionWaitMeasured)
{
    ZuvoCond cond;
    zuvo_cond_init(&cond);
    bool waiting = false, go = false;
    zsp_enable();
    std::thread t([&] {
        zuvo_mutex_lock(&m1);
        waiting = true;
        while (!go) {
            zuvo_cond_wait(&cond, &m1);
        }
        zuvo_mutex_unlock(&m1);
    });
    // Holding the mutex while the waiter has announced itself means it is
    // inside the wait: it cannot leave it before this thread lets go.
    for (;;) {
        zuvo_mutex_lock_impl(&m1, __FILE__, __LINE__);
        if (waiting) {
            break;
        }
        zuvo_mutex_unlock_impl(&m1, __FILE__, __LINE__);
        g_usleep(100);
    }
    int64_t t1 = now_ns();
    g_usleep(2000);
    int64_t t2 = now_ns();
    go = true;
    zuvo_cond_signal(&cond);
    zuvo_mutex_unlock_impl(&m1, __FILE__, __LINE__);
    t.join();
    zsp_disable();

    Report rep = run_report(10, ZSP_SORT_BY_TOTAL_WAIT_TIME, false);
    const Row *r = rep.find(here(kCondLine));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->type, "condvar");
    EXPECT_EQ(r->obj, ptr_column(&cond));
    EXPECT_GE(r->count, 1u);
    EXPECT_GE(r->secs * 1e9 + 5e3, (double)(t2 - t1));
    zuvo_cond_destroy(&cond);
}

// Two mutexes at one line: one row counting both objects when coalesced,
// a row per object otherwise.
TEST_F(ZspTest, CoalescingMergesObjectsOfOneSite)
{
    zsp_enable();
    for (int i = 0; i < 3; i++) {
        lock_at_site(&m1);
    }
    lock_at_site(&m2);
    zsp_disable();

    Report merged = run_report(10, ZSP_SORT_BY_TOTAL_WAIT_TIME, true);
    ASSERT_EQ(merged.rows.size(), 1u);
    EXPECT_EQ(merged.rows[0].obj, "[           2]");
    EXPECT_EQ(merged.rows[0].count, 4u);

    Report apart = run_report(10, ZSP_SORT_BY_TOTAL_WAIT_TIME, false);
    ASSERT_EQ(apart.rows.size(), 2u);
    for (const Row &r : apart.rows) {
        EXPECT_EQ(r.site, here(kSiteLine));
        EXPECT_EQ(r.count, r.obj == ptr_column(&m1) ? 3u : 1u);
    }
    EXPECT_NE(apart.rows[0].obj, apart.rows[1].obj);
}

// Q: one wait of at least 2 ms.  R: many free acquisitions, repeated until
// their total passes Q's, so that R leads by total and Q by average.
constexpr int kManyLine = __LINE__ + 4;
void lock_many(ZuvoMutex *m, int n)
{
    for (int i = 0; i < n; i++) {
        zuvo_mutex_lock(m);
        zuvo_mutex_unlock(m);
    }
}

TEST_F(ZspTest, SortOrders)
{
    zsp_enable();
    int64_t outer;
    contend_at_site(&m1, &outer);
    const std::string q = here(kSiteLine), r = here(kManyLine);
    Report by_total;
    // Reports print through a locked monitor lookup: keep them unmeasured.
    for (int batch = 0; batch < 1000; batch++) {
        zsp_enable();
        lock_many(&m2, 20000);
        zsp_disable();
        by_total = run_report(10, ZSP_SORT_BY_TOTAL_WAIT_TIME, false);
        if (by_total.index(r) == 0) {
            break;
        }
    }
    by_total = run_report(10, ZSP_SORT_BY_TOTAL_WAIT_TIME, false);
    ASSERT_EQ(by_total.rows.size(), 2u);
    EXPECT_EQ(by_total.index(r), 0);
    EXPECT_EQ(by_total.index(q), 1);
    EXPECT_GE(by_total.rows[0].secs, by_total.rows[1].secs);

    Report by_avg = run_report(10, ZSP_SORT_BY_AVG_WAIT_TIME, false);
    ASSERT_EQ(by_avg.rows.size(), 2u);
    EXPECT_EQ(by_avg.index(q), 0);
    EXPECT_EQ(by_avg.index(r), 1);
    EXPECT_GE(by_avg.rows[0].avg_us, 2000.0);
    EXPECT_GE(by_avg.rows[0].avg_us, by_avg.rows[1].avg_us);

    // At most MAX rows, the first ones of the order.
    Report one = run_report(1, ZSP_SORT_BY_AVG_WAIT_TIME, false);
    ASSERT_EQ(one.rows.size(), 1u);
    EXPECT_EQ(one.rows[0].site, q);
    EXPECT_TRUE(run_report(0, ZSP_SORT_BY_TOTAL_WAIT_TIME, false).rows.empty());
}

TEST_F(ZspTest, UnknownSortOrderIsFatal)
{
    zsp_enable();
    lock_at_site(&m1);
    lock_at_site(&m2);
    zsp_disable();
    // The undefined-behaviour sanitizer stops at the invalid enum load first.
    EXPECT_DEATH(zsp_report(10, (ZSPSortBy)2, false),
                 "code should not be reached|not a valid value for type 'ZSPSortBy'");
}

// The call-site column: the build prefix stripped (unless the name is
// shorter than it), padded to the widest, header and rules following it.
TEST_F(ZspTest, ReportLayout)
{
    zsp_enable();
    zuvo_mutex_lock__(&m1, "../a.cc", 5);
    zuvo_mutex_unlock(&m1);
    zuvo_mutex_lock__(&m1, "xy", 7);
    zuvo_mutex_unlock(&m1);
    zsp_disable();

    Report narrow = run_report(10, ZSP_SORT_BY_TOTAL_WAIT_TIME, false);
    if (!narrow.foreign) {
        EXPECT_EQ(narrow.width, 9);
    }
    ASSERT_EQ(narrow.rows.size(), 2u);
    EXPECT_NE(narrow.find("a.cc:5"), nullptr);
    EXPECT_NE(narrow.find("xy:7"), nullptr);

    zsp_enable();
    zuvo_mutex_lock__(&m2, "../some/long/dir/name.cc", 123);
    zuvo_mutex_unlock(&m2);
    zsp_disable();
    Report wide = run_report(10, ZSP_SORT_BY_TOTAL_WAIT_TIME, false);
    EXPECT_EQ(wide.width, (int)strlen("some/long/dir/name.cc:123"));
    ASSERT_EQ(wide.rows.size(), 3u);
    const Row *r = wide.find("a.cc:5");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->line.substr(0, 27), "mutex      " + ptr_column(&m1) + "  ");
    EXPECT_EQ(r->line.substr(27, wide.width + 2),
              "a.cc:5" + std::string(wide.width - 6, ' ') + "  ");
}

// A reset is the new zero: what came before is gone, what came after counts,
// and a second reset replaces the first.
TEST_F(ZspTest, ResetStartsFromZero)
{
    zsp_enable();
    for (int i = 0; i < 3; i++) {
        lock_at_site(&m1);
    }
    std::thread([&] { lock_at_site(&m1); }).join();
    // Measured alone: the replaced snapshot is freed on "call_rcu", which
    // takes locks of its own, and reports print through a locked monitor
    // lookup.
    zsp_disable();
    zsp_reset();
    drain_call_rcu();
    Report empty = run_report(10, ZSP_SORT_BY_TOTAL_WAIT_TIME, true);
    EXPECT_TRUE(empty.rows.empty());

    zsp_enable();
    lock_at_site(&m1);
    std::thread([&] { lock_at_site(&m1); }).join();
    zsp_disable();
    Report two = run_report(10, ZSP_SORT_BY_TOTAL_WAIT_TIME, true);
    ASSERT_EQ(two.rows.size(), 1u);
    EXPECT_EQ(two.rows[0].count, 2u);

    zsp_reset();
    drain_call_rcu();
    zsp_enable();
    lock_at_site(&m1);
    zsp_disable();
    Report one = run_report(10, ZSP_SORT_BY_TOTAL_WAIT_TIME, true);
    ASSERT_EQ(one.rows.size(), 1u);
    EXPECT_EQ(one.rows[0].count, 1u);
}

} // namespace
