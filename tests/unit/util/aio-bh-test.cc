// Bottom halves, handlers and loop iterations of event-loop contexts.
#include "util/osdep.h"
#include "util/aio.h"
#include "util/atomic.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "util/thread.h"
#include "aio-watchdog.h"
#include "loop-sleep.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

// Sets up the main loop on the first request, so the tests work in any order or one at a time. The
// tests built on AioTest share the context returned here. Whatever a test hangs on it usually
// points into that test's stack frame, so it has to be taken off again before the test returns.
AioContext *main_ctx()
{
    if (!zuvo_get_aio_context()) {
        zuvo_init_main_loop(&error_abort);
    }
    return zuvo_get_aio_context();
}

// The drain in SetUp relies on a non-blocking aio_poll returning false once a pass makes no
// progress. Tests that compare run counts and return values depend on it, since work left pending
// on the shared context would count as progress in their first poll.
class AioTest : public testing::Test {
protected:
    void SetUp() override
    {
        ctx = main_ctx();
        // Start from an idle loop.
        while (aio_poll(ctx, false)) {
        }
    }
    AioContext *ctx = nullptr;
};

struct Counter {
    int runs = 0;
    // Has to be set before reschedule is made non-zero, because count_bh schedules through it.
    // One-shot users leave it null.
    ZUVOBH *bh = nullptr;
    int reschedule = 0;
};

// The remaining count drops before the bottom half schedules itself again, so reschedule = 1 gives
// two runs from one schedule: the first leaves 0 and reschedules, the second just counts.
void count_bh(void *opaque)
{
    Counter *c = static_cast<Counter *>(opaque);
    c->runs++;
    if (c->reschedule > 0) {
        c->reschedule--;
        zuvo_bh_schedule(c->bh);
    }
}

TEST_F(AioTest, ScheduledTwiceRunsOnceAndAgainWhenRescheduledFromItself)
{
    Counter c;
    c.bh = aio_bh_new(ctx, count_bh, &c);
    zuvo_bh_schedule(c.bh);
    zuvo_bh_schedule(c.bh);
    // Both schedules collapse into one pending run. The next poll returning 0 shows that no second
    // run was left queued.
    EXPECT_EQ(aio_bh_poll(ctx), 1);
    EXPECT_EQ(c.runs, 1);
    EXPECT_EQ(aio_bh_poll(ctx), 0);
    EXPECT_EQ(c.runs, 1);

    c.reschedule = 1;
    zuvo_bh_schedule(c.bh);
    // The run requested from inside the callback belongs to the next poll, not to this one: runs
    // goes from 1 to 2 here and reaches 3 in the poll after it.
    aio_bh_poll(ctx);
    EXPECT_EQ(c.runs, 2);
    aio_bh_poll(ctx);
    EXPECT_EQ(c.runs, 3);
    zuvo_bh_delete(c.bh);
    aio_bh_poll(ctx);
    EXPECT_EQ(c.runs, 3);
}

TEST_F(AioTest, CancelSkipsTheRunAndKeepsTheBottomHalfUsable)
{
    Counter c;
    c.bh = aio_bh_new(ctx, count_bh, &c);
    zuvo_bh_schedule(c.bh);
    zuvo_bh_cancel(c.bh);
    // -1 means no deadline at all: the cancelled bottom half no longer shortens a wait. This also
    // needs a context with no armed timer, so a timer left behind by another test would show up
    // here.
    EXPECT_EQ(aio_compute_timeout(ctx), -1);
    EXPECT_EQ(aio_bh_poll(ctx), 0);
    EXPECT_EQ(c.runs, 0);
    zuvo_bh_schedule(c.bh);
    aio_bh_poll(ctx);
    EXPECT_EQ(c.runs, 1);
    zuvo_bh_delete(c.bh);
    aio_bh_poll(ctx);
}

TEST_F(AioTest, DeletedScheduledBottomHalfNeverRuns)
{
    Counter c;
    c.bh = aio_bh_new(ctx, count_bh, &c);
    zuvo_bh_schedule(c.bh);
    // Deletion wins over the pending schedule: the poll reports no progress and the callback is
    // not called, although it was due.
    zuvo_bh_delete(c.bh);
    EXPECT_EQ(aio_bh_poll(ctx), 0);
    EXPECT_EQ(c.runs, 0);
}

TEST_F(AioTest, OneshotRunsOnce)
{
    Counter c;
    // No handle comes back, so there is nothing to delete. The second poll is there to catch a
    // repeated run.
    aio_bh_schedule_oneshot(ctx, count_bh, &c);
    aio_bh_poll(ctx);
    aio_bh_poll(ctx);
    EXPECT_EQ(c.runs, 1);
}

TEST_F(AioTest, IdleBottomHalvesWaitTenMillisecondsOthersNone)
{
    Counter idle, busy;
    idle.bh = aio_bh_new(ctx, count_bh, &idle);
    busy.bh = aio_bh_new(ctx, count_bh, &busy);
    zuvo_bh_schedule_idle(idle.bh);
    // The timeout is in nanoseconds, so 10000000 is 10 ms. Scheduling the ordinary bottom half as
    // well brings it down to 0, as the shortest wait decides.
    EXPECT_EQ(aio_compute_timeout(ctx), 10000000);
    zuvo_bh_schedule(busy.bh);
    EXPECT_EQ(aio_compute_timeout(ctx), 0);
    // Only the non-idle one counts as progress.
    EXPECT_EQ(aio_bh_poll(ctx), 1);
    zuvo_bh_schedule_idle(idle.bh);
    // The idle bottom half does run in this poll, as its count of 2 shows, yet the poll returns 0.
    // A return of 0 therefore does not mean that no callback ran.
    EXPECT_EQ(aio_bh_poll(ctx), 0);
    EXPECT_EQ(idle.runs, 2);
    zuvo_bh_delete(idle.bh);
    zuvo_bh_delete(busy.bh);
    aio_bh_poll(ctx);
}

// A callback that polls the loop again: the nested poll finishes the
// outer batch first, and nothing is skipped or run twice.
struct Nested {
    AioContext *ctx;
    std::vector<std::string> *log;
    std::string name;
    // Needed by nested_poll_bh, which schedules it without a check; null for the entries that just
    // log.
    ZUVOBH *late = nullptr;
};

void nested_log_bh(void *opaque)
{
    Nested *n = static_cast<Nested *>(opaque);
    n->log->push_back(n->name);
}

// Schedules late while the outer poll is still working through its batch, then polls from inside
// the callback. The begin and end entries bracket whatever the nested poll runs.
void nested_poll_bh(void *opaque)
{
    Nested *n = static_cast<Nested *>(opaque);
    n->log->push_back(n->name + "-begin");
    zuvo_bh_schedule(n->late);
    aio_bh_poll(n->ctx);
    n->log->push_back(n->name + "-end");
}

TEST_F(AioTest, NestedPollSkipsOrRepeatsNothing)
{
    std::vector<std::string> log;
    Nested a{ctx, &log, "a"}, b{ctx, &log, "b"}, late{ctx, &log, "late"};
    Nested poller{ctx, &log, "poller"};
    ZUVOBH *bha = aio_bh_new(ctx, nested_log_bh, &a);
    ZUVOBH *bhb = aio_bh_new(ctx, nested_log_bh, &b);
    poller.late = aio_bh_new(ctx, nested_log_bh, &late);
    ZUVOBH *bhp = aio_bh_new(ctx, nested_poll_bh, &poller);

    zuvo_bh_schedule(bha);
    zuvo_bh_schedule(bhb);
    zuvo_bh_schedule(bhp); // newest: runs first in the batch
    aio_bh_poll(ctx);
    // Picks up anything the nested poll might have left behind or queued twice; the log must not
    // grow here.
    aio_bh_poll(ctx);

    // The outer batch is poller, b, a. The poller logs its begin and schedules late; the nested
    // poll then runs b and a from the outer batch before late from its own. When the poller ends,
    // the outer poll has nothing left to run.
    EXPECT_EQ(log, (std::vector<std::string>{"poller-begin", "b", "a", "late", "poller-end"}));
    for (ZUVOBH *bh : {bha, bhb, poller.late, bhp}) {
        zuvo_bh_delete(bh);
    }
    aio_bh_poll(ctx);
}

void guard_bh(void *opaque)
{
    bool *seen = static_cast<bool *>(opaque);
    *seen = true;
}

TEST_F(AioTest, ReentrancyGuardIsEngagedOnlyDuringTheCallback)
{
    // The bottom half is given this object's address, so the guard has to stay in scope until the
    // bottom half is deleted.
    MemReentrancyGuard guard;
    bool ran = false;
    ZUVOBH *bh = aio_bh_new_guarded(ctx, guard_bh, &ran, &guard);
    zuvo_bh_schedule(bh);
    aio_bh_poll(ctx);
    EXPECT_TRUE(ran);
    EXPECT_FALSE(guard.engaged_in_io);
    zuvo_bh_delete(bh);
    aio_bh_poll(ctx);
}

void *schedule_from_thread(void *opaque)
{
    zuvo_bh_schedule(static_cast<ZUVOBH *>(opaque));
    return nullptr;
}

TEST_F(AioTest, BlockingPollWakesForBottomHalfFromAnotherThread)
{
    Counter c;
    c.bh = aio_bh_new(ctx, count_bh, &c);
    ZuvoThread t;
    zuvo_thread_create(&t, "scheduler", schedule_from_thread, c.bh, ZUVO_THREAD_JOINABLE);
    // The schedule may land before the first poll or during the wait, and a blocking poll may
    // return for another reason, hence the loop. Reading runs needs no atomic access, because
    // count_bh is called from aio_poll on this thread.
    while (!c.runs) {
        aio_poll(ctx, true);
    }
    zuvo_thread_join(&t);
    EXPECT_EQ(c.runs, 1);
    zuvo_bh_delete(c.bh);
    aio_poll(ctx, false);
}

// A notifier that wins the race against the waiter: it changes a flag the
// loop does not look at and calls aio_notify before the waiter announces
// itself, so no event is signalled; the waiter's next blocking poll must
// still return.
TEST_F(AioTest, BareNotifyBeforeTheWaitIsNotLost)
{
    // The polls below block, so a lost wake-up would otherwise show up as a hang; fired() turns it
    // into a failed check.
    LoopWatchdog dog(ctx);
    // A blocking poll accepts earlier notifications.
    Counter c;
    aio_bh_schedule_oneshot(ctx, count_bh, &c);
    aio_poll(ctx, true);
    ASSERT_EQ(c.runs, 1);

    // Nobody is waiting at this point and no work is queued, so this notification is what has to
    // let the next blocking poll return.
    aio_notify(ctx);
    aio_poll(ctx, true);
    EXPECT_FALSE(dog.fired());
}

// State of a lockstep between two threads. The notifier writes go and the loop writes seen, both
// through atomic accesses; ctx and rounds are set before the thread starts and not changed
// afterwards.
struct NotifyRace {
    AioContext *ctx = nullptr;
    int rounds = 0;
    int go = 0;   // round the notifier has released
    int seen = 0; // round the loop has seen
};

void *race_notifier(void *opaque)
{
    NotifyRace *r = static_cast<NotifyRace *>(opaque);
    for (int i = 1; i <= r->rounds; i++) {
        // Holds round i back until the loop has accepted round i - 1, so a missed wake-up is not
        // covered up by the next round's notification. Round 1 starts at once, since seen begins
        // at 0.
        while (zatomic_read(&r->seen) < i - 1) {
            __builtin_ia32_pause();
        }
        // go has to be stored before the notification. The other way round, the loop could wake,
        // still read the old round and block again with no further notification coming.
        zatomic_set(&r->go, i);
        aio_notify(r->ctx);
    }
    return nullptr;
}

TEST_F(AioTest, RacingBareNotifierAlwaysWakesTheLoop)
{
    LoopWatchdog dog(ctx);
    NotifyRace r;
    r.ctx = ctx;
    r.rounds = 5000;
    ZuvoThread t;
    zuvo_thread_create(&t, "notifier", race_notifier, &r, ZUVO_THREAD_JOINABLE);
    for (int i = 1; i <= r.rounds && !dog.fired(); i++) {
        // The notifier cannot get past round i before seen reaches i, so testing for inequality is
        // enough. The poll may begin before or after the notification, and both orders have to end
        // the wait.
        while (zatomic_read(&r.go) != i && !dog.fired()) {
            aio_poll(ctx, true);
        }
        zatomic_set(&r.seen, i);
    }
    // When the loop gives up early, the notifier may still be spinning on seen. Its largest wait
    // is for rounds - 1, so storing rounds lets it run through the remaining rounds and the join
    // below returns.
    if (dog.fired()) {
        zatomic_set(&r.seen, r.rounds);
    }
    zuvo_thread_join(&t);
    EXPECT_FALSE(dog.fired());
}

void timer_flag(void *opaque)
{
    *static_cast<bool *>(opaque) = true;
}

TEST_F(AioTest, NonBlockingPollReportsExpiredTimerOnly)
{
    EXPECT_FALSE(aio_poll(ctx, false));
    bool fired = false;
    ZUVOTimer ts;
    timer_init_full(&ts, &ctx->tlg, ZUVO_CLOCK_REALTIME, SCALE_NS, 0, timer_flag, &fired);
    // A deadline of 1 ns has long passed, so the timer is due in the very next poll. That poll
    // returns true although no handler or bottom half had work.
    timer_mod_ns(&ts, 1);
    EXPECT_TRUE(aio_poll(ctx, false));
    EXPECT_TRUE(fired);
}

TEST_F(AioTest, ThreadPoolParameters)
{
    // The cases mark out the accepted range: min not negative, max at least 1 and not below min,
    // and max no larger than 2147483647. The 64-bit fields let 2147483648 reach the function
    // without wrapping.
    struct {
        int64_t min, max;
        bool ok;
    } cases[] = {
        {0, 0, false}, {5, 5, true}, {0, 64, true}, {3, 2, false},
        {-1, 4, false}, {0, 2147483648LL, false}, {0, 2147483647LL, true},
    };
    for (auto &c : cases) {
        Error *err = nullptr;
        aio_context_set_thread_pool_params(ctx, c.min, c.max, &err);
        EXPECT_EQ(err == nullptr, c.ok) << c.min << "," << c.max;
        if (err) {
            EXPECT_STREQ(error_get_pretty(err), "bad thread-pool-min/thread-pool-max values");
            error_free(err);
        } else {
            EXPECT_EQ(ctx->thread_pool_min, c.min);
            EXPECT_EQ(ctx->thread_pool_max, c.max);
        }
    }
    // The last accepted case leaves a maximum of 2147483647 on the shared context; this puts 0 and
    // 64 in place for the tests that follow.
    aio_context_set_thread_pool_params(ctx, 0, 64, &error_abort);
}

TEST_F(AioTest, PollParametersRefuseOnlyNonZero)
{
    Error *err = nullptr;
    aio_context_set_poll_params(ctx, 0, 0, 0, 0, &err);
    EXPECT_EQ(err, nullptr);
    // err is passed in again without a reset, which works because the all-zero call before it left
    // it null.
    aio_context_set_poll_params(ctx, 1000, 0, 0, 0, &err);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_pretty(err), "AioContext polling is not implemented on Windows");
    error_free(err);
}

TEST(AioDeathTest, LeakedBottomHalfAbortsFinalize)
{
    // The statement runs in a child process, so the abort and the leaked context do not touch this
    // one. The bottom half is named explicitly so that the message can be matched.
    EXPECT_DEATH(
        {
            AioContext *c = aio_context_new(&error_abort);
            Counter cnt;
            ZUVOBH *bh = aio_bh_new_full(c, count_bh, &cnt, "leaky_bh", nullptr);
            zuvo_bh_schedule(bh);
            aio_context_unref(c);
        },
        "aio_ctx_finalize: BH 'leaky_bh' leaked, aborting");
}

TEST(AioContextLife, FinalizeFreesDeletedBottomHalvesAndThePool)
{
    // A context of its own rather than the shared one, because finalization is reached by dropping
    // the last reference.
    AioContext *c = aio_context_new(&error_abort);
    ASSERT_NE(c->bdrv_graph, nullptr);
    Counter cnt;
    ZUVOBH *bh = aio_bh_new(c, count_bh, &cnt);
    zuvo_bh_schedule(bh);
    // Deleted while still scheduled and without a poll in between, so finalization itself meets
    // the entry. It must release it without running it and must not take it for a leak, unlike the
    // undeleted one in the death test.
    zuvo_bh_delete(bh);
    // Requested just so that a pool exists when the context is finalized.
    aio_get_thread_pool(c);
    aio_context_unref(c);
    EXPECT_EQ(cnt.runs, 0);
}

// ---- handlers ----

struct NotifierProbe {
    AioContext *ctx = nullptr;
    // Embedded by value, since probe_of finds the probe from this member's address. A probe must
    // not be moved or copied elsewhere while its notifier is registered.
    EventNotifier e;
    int calls = 0;
    bool remove_self = false;
};

// Notifier callbacks receive the EventNotifier and no opaque pointer, so the probe is recovered by
// subtracting the member's offset from that address.
NotifierProbe *probe_of(EventNotifier *e)
{
    return container_of(e, NotifierProbe, e);
}

void probe_notify(EventNotifier *e)
{
    NotifierProbe *p = probe_of(e);
    // Clearing the signal makes one set count as one call; left set, it would make the handler due
    // again in the next poll.
    event_notifier_test_and_clear(e);
    p->calls++;
    if (p->remove_self) {
        aio_set_event_notifier(p->ctx, e, nullptr, nullptr, nullptr);
    }
}

// container_of depends on the offset of a member, which the language guarantees for
// standard-layout types. A change such as a virtual method then fails to compile here.
static_assert(std::is_standard_layout_v<NotifierProbe>);

TEST_F(AioTest, EventHandlerRunsWhenSignalled)
{
    NotifierProbe p;
    p.ctx = ctx;
    event_notifier_init(&p.e, false);
    aio_set_event_notifier(ctx, &p.e, probe_notify, nullptr, nullptr);

    EXPECT_FALSE(aio_poll(ctx, false));
    event_notifier_set(&p.e);
    EXPECT_TRUE(aio_poll(ctx, false));
    EXPECT_EQ(p.calls, 1);
    EXPECT_FALSE(aio_poll(ctx, false));

    // Null callbacks remove the handler. This comes before the cleanup, so the context is not left
    // watching a notifier that has been torn down; the signal in between shows that the removal
    // took effect.
    aio_set_event_notifier(ctx, &p.e, nullptr, nullptr, nullptr);
    event_notifier_set(&p.e);
    aio_poll(ctx, false);
    EXPECT_EQ(p.calls, 1);
    event_notifier_cleanup(&p.e);
}

// A blocking poll with a bottom half due serves it; a handle signalled by
// then is served by that poll or the next one.  A bottom half that
// reschedules itself on every run cannot keep a signalled handle waiting
// longer than that.
TEST_F(AioTest, DueBottomHalvesLeaveNoSignalledHandleBehindMoreThanOnePoll)
{
    NotifierProbe p;
    p.ctx = ctx;
    event_notifier_init(&p.e, false);
    aio_set_event_notifier(ctx, &p.e, probe_notify, nullptr, nullptr);
    Counter c;
    c.bh = aio_bh_new(ctx, count_bh, &c);

    for (int round = 0; round < 4; round++) {
        SCOPED_TRACE(round);
        // A round makes at most two polls, so 1000 cannot run out and the bottom half is due in
        // each of them.
        c.reschedule = 1000; // keeps itself due throughout
        zuvo_bh_schedule(c.bh);
        event_notifier_set(&p.e);
        int calls = p.calls, runs = c.runs;
        EXPECT_TRUE(aio_poll(ctx, true));
        // One run per poll, although the callback has already scheduled itself again: the new
        // request waits for the next poll.
        EXPECT_EQ(c.runs, runs + 1);
        // Either order is accepted: the handle may be served along with the bottom half or one
        // poll later. In both cases the round ends with exactly one more call.
        if (p.calls == calls) {
            EXPECT_TRUE(aio_poll(ctx, true));
            EXPECT_EQ(c.runs, runs + 2);
        }
        EXPECT_EQ(p.calls, calls + 1);
    }
    // Ends the chain, so the drain below finishes after the run already pending instead of working
    // through what is left of the 1000.
    c.reschedule = 0;
    while (aio_poll(ctx, false)) {
    }
    zuvo_bh_delete(c.bh);
    aio_poll(ctx, false);
    aio_set_event_notifier(ctx, &p.e, nullptr, nullptr, nullptr);
    event_notifier_cleanup(&p.e);
}

TEST_F(AioTest, HandlerRemovedInsideItsOwnCallback)
{
    NotifierProbe p, other;
    p.ctx = other.ctx = ctx;
    p.remove_self = true;
    event_notifier_init(&p.e, false);
    event_notifier_init(&other.e, false);
    aio_set_event_notifier(ctx, &p.e, probe_notify, nullptr, nullptr);
    aio_set_event_notifier(ctx, &other.e, probe_notify, nullptr, nullptr);

    event_notifier_set(&p.e);
    event_notifier_set(&other.e);
    // A single poll has to serve both handlers, so removing one in the middle of a dispatch must
    // not make the loop lose the other.
    aio_poll(ctx, false);
    EXPECT_EQ(p.calls, 1);
    EXPECT_EQ(other.calls, 1);

    // Removed: no callback of it runs afterwards.
    event_notifier_set(&p.e);
    aio_poll(ctx, false);
    EXPECT_EQ(p.calls, 1);

    aio_set_event_notifier(ctx, &other.e, nullptr, nullptr, nullptr);
    event_notifier_cleanup(&p.e);
    event_notifier_cleanup(&other.e);
}

// Separate counters for the two read handlers let a test tell which of them consumed the data.
struct SocketProbe {
    int fd = -1;
    int reads = 0;
    int writes = 0;
    int alt_reads = 0;
};

void sock_read(void *opaque)
{
    SocketProbe *s = static_cast<SocketProbe *>(opaque);
    char buf[16];
    // One read per call, and just a positive result counts, so end of file or an error leaves the
    // counter alone. With one byte sent at a time, reads equals the number of bytes served.
    if (read(s->fd, buf, sizeof(buf)) > 0) {
        s->reads++;
    }
}

void sock_read_alt(void *opaque)
{
    SocketProbe *s = static_cast<SocketProbe *>(opaque);
    char buf[16];
    if (read(s->fd, buf, sizeof(buf)) > 0) {
        s->alt_reads++;
    }
}

// Adds a connected socket pair: sv[0] is the end the loop watches, sv[1] the end the test writes
// to. The base SetUp has to run first, since it provides ctx.
class AioSocketTest : public AioTest {
protected:
    void SetUp() override
    {
        AioTest::SetUp();
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        probe.fd = sv[0];
    }
    void TearDown() override
    {
        // Done before the close, so the context does not keep watching a descriptor number the
        // system may hand out again. It also runs for tests that have already removed their
        // handler.
        aio_set_fd_handler(ctx, sv[0], nullptr, nullptr, nullptr, nullptr, nullptr);
        close(sv[0]);
        close(sv[1]);
    }
    void poke() { ASSERT_EQ(write(sv[1], "x", 1), 1); }
    int sv[2] = {-1, -1};
    SocketProbe probe;
};

TEST_F(AioSocketTest, ReadHandlerRunsOnData)
{
    aio_set_fd_handler(ctx, sv[0], sock_read, nullptr, nullptr, nullptr, &probe);
    EXPECT_FALSE(aio_poll(ctx, false));
    poke();
    while (!probe.reads) {
        aio_poll(ctx, true);
    }
    EXPECT_EQ(probe.reads, 1);
    EXPECT_FALSE(aio_poll(ctx, false));
}

TEST_F(AioSocketTest, SettingTwiceReplacesAndNullRemoves)
{
    aio_set_fd_handler(ctx, sv[0], sock_read, nullptr, nullptr, nullptr, &probe);
    // The same descriptor again with another callback: the byte sent next must go to
    // sock_read_alt, and reads stays 0.
    aio_set_fd_handler(ctx, sv[0], sock_read_alt, nullptr, nullptr, nullptr, &probe);
    poke();
    while (!probe.alt_reads) {
        aio_poll(ctx, true);
    }
    EXPECT_EQ(probe.reads, 0);

    aio_set_fd_handler(ctx, sv[0], nullptr, nullptr, nullptr, nullptr, nullptr);
    // This byte stays unread in the socket, so the descriptor is readable during the poll; the
    // handler being gone is what keeps the count at 1.
    poke();
    aio_poll(ctx, false);
    EXPECT_EQ(probe.alt_reads, 1);
}

void sock_write(void *opaque)
{
    static_cast<SocketProbe *>(opaque)->writes++;
}

TEST_F(AioSocketTest, WriteHandlerRunsWhileWritable)
{
    aio_set_fd_handler(ctx, sv[0], nullptr, sock_write, nullptr, nullptr, &probe);
    // A fresh socket has room to send, so it is writable without a poke. The handler does nothing
    // to end that state, hence a lower bound on the count rather than an exact one.
    EXPECT_TRUE(aio_poll(ctx, false));
    EXPECT_GE(probe.writes, 1);
}

// Carries the context next to the probe, because the read callback needs both to remove its own
// registration.
struct SelfRemovingSocket {
    AioContext *ctx = nullptr;
    SocketProbe probe;
};

void sock_read_remove_self(void *opaque)
{
    SelfRemovingSocket *s = static_cast<SelfRemovingSocket *>(opaque);
    sock_read(&s->probe);
    aio_set_fd_handler(s->ctx, s->probe.fd, nullptr, nullptr, nullptr, nullptr, nullptr);
}

void sock_write_after_removal(void *opaque)
{
    static_cast<SelfRemovingSocket *>(opaque)->probe.writes++;
}

// Readable and writable at once: the read handler removes the node, and its
// write handler, due in the same dispatch, no longer runs.
TEST_F(AioSocketTest, HandlerRemovedInItsReadCallbackRunsNoWriteCallback)
{
    SelfRemovingSocket s;
    s.ctx = ctx;
    s.probe.fd = sv[0];
    // Sent before the handlers are registered, so the socket is readable and writable by the first
    // poll and both callbacks are due together.
    poke();
    aio_set_fd_handler(ctx, sv[0], sock_read_remove_self, sock_write_after_removal, nullptr,
                       nullptr, &s);
    while (!s.probe.reads) {
        aio_poll(ctx, true);
    }
    EXPECT_EQ(s.probe.writes, 0);
    poke();
    aio_poll(ctx, false);
    EXPECT_EQ(s.probe.reads, 1);
    EXPECT_EQ(s.probe.writes, 0);
}

TEST_F(AioTest, NonSocketDescriptorIsRefused)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    testing::internal::CaptureStderr();
    // The call returns nothing that tells of the refusal, so the test captures standard error and
    // looks for the message with the descriptor's number.
    aio_set_fd_handler(ctx, fds[0], sock_read, nullptr, nullptr, nullptr, nullptr);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("fd=" + std::to_string(fds[0]) +
                       " is not a socket, AIO implementation is missing"),
              std::string::npos)
        << err;
    EXPECT_FALSE(aio_poll(ctx, false));
    close(fds[0]);
    close(fds[1]);
}

// A blocking poll sleeps until its work is due: it returns no earlier than
// the deadline and burns less than a tenth of the wait in CPU time.
constexpr int64_t kWaitNs = 200 * SCALE_MS;

TEST_F(AioTest, BlockingPollSleepsUntilItsTimer)
{
    bool fired = false;
    ZUVOTimer ts;
    timer_init_full(&ts, &ctx->tlg, ZUVO_CLOCK_REALTIME, SCALE_NS, 0, timer_flag, &fired);
    // Taken before the timer is armed, and the deadline is counted from its start, so the elapsed
    // time can be compared directly with kWaitNs.
    LoopStretch stretch;
    timer_mod_ns(&ts, stretch.start_ns + kWaitNs);
    // Arming the timer wakes the loop once (to read the new deadline); the
    // wait after that sleeps until the timer is due.
    int waits = 0;
    // The cap of three ends the loop if polls keep returning early, and the checks below then
    // fail. Two is the accepted number: one return for the new deadline and one for the timer.
    while (!fired && waits < 3) {
        aio_poll(ctx, true);
        waits++;
    }
    EXPECT_LE(waits, 2);
    EXPECT_GE(stretch.elapsed_ns(), kWaitNs);
    // A tenth of 200 ms allows 20 ms of CPU time; a loop that spun through the wait would use far
    // more.
    EXPECT_LT(stretch.cpu_ns(), kWaitNs / 10);
    EXPECT_TRUE(fired);
    // The timer lives on this stack frame, so it has to be off the context's list even when the
    // loop above ended without it firing.
    timer_del(&ts);
}

TEST_F(AioSocketTest, BlockingPollSleepsUntilASocketIsReadable)
{
    aio_set_fd_handler(ctx, sv[0], sock_read, nullptr, nullptr, nullptr, &probe);
    LoopStretch stretch;
    {
        LaterThread writer(int(kWaitNs / SCALE_MS), [this] { poke(); });
        while (!probe.reads) {
            aio_poll(ctx, true);
        }
    }
    EXPECT_GE(stretch.elapsed_ns(), kWaitNs);
    EXPECT_LT(stretch.cpu_ns(), kWaitNs / 10);
}

struct PendingSocket {
    int sv[2] = {-1, -1};
    int reads = 0;
};

void drain_socket(void *opaque)
{
    PendingSocket *p = static_cast<PendingSocket *>(opaque);
    char buf[16];
    // MSG_DONTWAIT makes the final recv on an empty socket return -1 instead of blocking the
    // loop's thread. Draining fully also matters for the sleep measured later, since a socket left
    // readable would keep waking the loop.
    while (recv(p->sv[0], buf, sizeof(buf), MSG_DONTWAIT) > 0) {
        p->reads++;
    }
}

// More sockets than one select set holds, each with data waiting: each is
// served within a few iterations, and then the loop sleeps.
TEST_F(AioTest, ManySocketsAreAllServedAndThenTheLoopSleeps)
{
    // 70 sockets take two windows of 64 and 300 take five. With one poll to spare, that allows 3
    // and 6 polls: (70 + 63) / 64 + 1 and (300 + 63) / 64 + 1 in integer division.
    for (int count : {70, 300}) {
        SCOPED_TRACE(count);
        // Sized once and not resized afterwards, because the address of each element is registered
        // as its handler's opaque pointer.
        std::vector<PendingSocket> sockets(count);
        for (PendingSocket &p : sockets) {
            ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, p.sv), 0);
            ASSERT_EQ(write(p.sv[1], "x", 1), 1);
            aio_set_fd_handler(ctx, p.sv[0], drain_socket, nullptr, nullptr, nullptr, &p);
        }
        // 64 sockets a window: every socket is reached within this many.
        const int enough = (count + 63) / 64 + 1;
        int unserved = count;
        for (int i = 0; i < enough && unserved; i++) {
            aio_poll(ctx, false);
            unserved = 0;
            for (const PendingSocket &p : sockets) {
                unserved += !p.reads;
            }
        }
        EXPECT_EQ(unserved, 0);

        bool fired = false;
        ZUVOTimer ts;
        timer_init_full(&ts, &ctx->tlg, ZUVO_CLOCK_REALTIME, SCALE_NS, 0, timer_flag, &fired);
        LoopStretch idle;
        // With the sockets drained, this timer is the one thing left to wait for. Less than 10 ms
        // of CPU time over the 300 ms shows that the watched but quiet sockets do not keep the
        // loop busy.
        timer_mod_ns(&ts, idle.start_ns + 300 * SCALE_MS);
        while (!fired) {
            aio_poll(ctx, true);
        }
        EXPECT_LT(idle.cpu_ns(), 10 * SCALE_MS);
        timer_del(&ts);

        for (PendingSocket &p : sockets) {
            EXPECT_EQ(p.reads, 1);
            aio_set_fd_handler(ctx, p.sv[0], nullptr, nullptr, nullptr, nullptr, nullptr);
            close(p.sv[0]);
            close(p.sv[1]);
        }
    }
}

// Every aio_poll asks for the I/O-handler context, on whatever thread runs
// it; threads that ask first at the same time must all get the one context.
void exit_after_racing_for_the_iohandler_context()
{
    constexpr int kThreads = 8;
    std::atomic<int> ready{0};
    AioContext *got[kThreads] = {};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; i++) {
        threads.emplace_back([&, i] {
            // A start barrier: each thread spins until all eight have arrived, so that their first
            // requests overlap as closely as possible.
            ready++;
            while (ready.load() < kThreads) {
            }
            // Each thread writes a slot of its own, and the slots are read after the joins, so the
            // array needs no lock.
            got[i] = iohandler_get_aio_context();
        });
    }
    for (std::thread &t : threads) {
        t.join();
    }
    int distinct = 0;
    for (int i = 0; i < kThreads; i++) {
        distinct += got[i] != got[0];
    }
    // Exits with 0 if all threads got the same context and a later request still returns it. _exit
    // ends the child at once, without running exit handlers or static destructors.
    _exit(distinct == 0 && got[0] == iohandler_get_aio_context() ? 0 : 1);
}

TEST(AioContextLife, IoHandlerContextIsCreatedOnceWhicheverThreadAsksFirst)
{
    // A fresh process each time: the context is created on the first request.
    for (int round = 0; round < 5; round++) {
        EXPECT_EXIT(exit_after_racing_for_the_iohandler_context(), testing::ExitedWithCode(0), "");
    }
}

} // namespace
