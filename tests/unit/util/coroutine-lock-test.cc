// Coroutines: wake-up order, sleeps, CoMutex hand-off across threads, the
// reader-writer lock's queueing and running with a time limit.
#include "util/osdep.h"
#include "util/aio.h"
#include "util/atomic.h"
#include "util/coroutine.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "util/notify.h"
#include "util/thread.h"
#include "compat/win32/win32.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

// Drives coroutines by hand and checks what ran, and in which order, through logs and flags in
// structs passed as the opaque argument. Those structs mostly live on the test's stack, so a test
// must see its coroutines finish before it returns. The main loop's context is set up on first
// use, and later calls return the same one. Steps that need no timer complete inside the enter or
// wake call, while sleeps and time limits advance only when the test polls the context. The mutex
// test instead gives each of its threads a context of its own.
AioContext *main_ctx()
{
    if (!zuvo_get_aio_context()) {
        zuvo_init_main_loop(&error_abort);
    }
    return zuvo_get_aio_context();
}

typedef std::vector<std::string> Log;

struct Pair {
    Log *log;
    // Filled in by the test once the coroutine to wake or enter has been created.
    Coroutine *other = nullptr;
};

void co_waker(void *opaque)
{
    Pair *p = static_cast<Pair *>(opaque);
    p->log->push_back("waker-begin");
    // Called inside a coroutine, this only queues the other one. It runs once this coroutine
    // yields, so "waker-yield" is logged before "sleeper-woken".
    aio_co_wake(p->other);
    p->log->push_back("waker-yield");
    zuvo_coroutine_yield();
    p->log->push_back("waker-end");
}

void co_sleeper(void *opaque)
{
    Pair *p = static_cast<Pair *>(opaque);
    p->log->push_back("sleeper-yield");
    zuvo_coroutine_yield();
    p->log->push_back("sleeper-woken");
}

TEST(Coroutine, WokenCoroutineRunsBeforeControlReturnsToTheEnterer)
{
    main_ctx();
    Log log;
    Pair s{&log}, w{&log};
    Coroutine *sleeper = zuvo_coroutine_create(co_sleeper, &s);
    Coroutine *waker = zuvo_coroutine_create(co_waker, &w);
    w.other = sleeper;

    zuvo_coroutine_enter(sleeper);
    zuvo_coroutine_enter(waker);
    log.push_back("main");
    EXPECT_EQ(log, (Log{"sleeper-yield", "waker-begin", "waker-yield", "sleeper-woken", "main"}));
    EXPECT_FALSE(zuvo_in_coroutine());
    // The waker is still suspended at its yield. Entering it again lets it run to its end.
    zuvo_coroutine_enter(waker);
    EXPECT_EQ(log.back(), "waker-end");
}

void co_enter_child(void *opaque)
{
    Pair *p = static_cast<Pair *>(opaque);
    // The child is queued in the same way. The parent never yields, so the child runs when the
    // parent ends, yet still before the outer enter returns.
    aio_co_enter(zuvo_get_current_aio_context(), p->other);
    p->log->push_back("parent-after-enter");
}

void co_child(void *opaque)
{
    static_cast<Pair *>(opaque)->log->push_back("child");
}

TEST(Coroutine, AioCoEnterFromCoroutineRunsAfterCallerYields)
{
    main_ctx();
    Log log;
    Pair c{&log}, parent{&log};
    parent.other = zuvo_coroutine_create(co_child, &c);
    zuvo_coroutine_enter(zuvo_coroutine_create(co_enter_child, &parent));
    EXPECT_EQ(log, (Log{"parent-after-enter", "child"}));
}

struct SleepState {
    ZuvoCoSleep w;
    bool done = false;
};

void co_sleep_entry(void *opaque)
{
    SleepState *s = static_cast<SleepState *>(opaque);
    zuvo_co_sleep(&s->w);
    s->done = true;
}

TEST(Coroutine, WakeBeforeSleepReturnsAtOnce)
{
    main_ctx();
    SleepState s;
    // The early wake is remembered in s.w, so the sleep returns without yielding and done is set
    // with no polling. The sleep also uses up the mark, leaving to_wake null.
    zuvo_co_sleep_wake(&s.w);
    zuvo_coroutine_enter(zuvo_coroutine_create(co_sleep_entry, &s));
    EXPECT_TRUE(s.done);
    EXPECT_EQ(s.w.to_wake, nullptr);
}

TEST(Coroutine, WakeAfterSleepResumes)
{
    main_ctx();
    SleepState s;
    zuvo_coroutine_enter(zuvo_coroutine_create(co_sleep_entry, &s));
    EXPECT_FALSE(s.done);
    // Outside a coroutine the wake enters the sleeper directly, so done can be checked on the next
    // line.
    zuvo_co_sleep_wake(&s.w);
    EXPECT_TRUE(s.done);
}

void co_timed_sleep(void *opaque)
{
    zuvo_co_sleep_ns(ZUVO_CLOCK_REALTIME, 1000000);
    *static_cast<bool *>(opaque) = true;
}

TEST(Coroutine, TimedSleepEndsThroughTheContextTimer)
{
    AioContext *ctx = main_ctx();
    bool done = false;
    zuvo_coroutine_enter(zuvo_coroutine_create(co_timed_sleep, &done));
    // The timer fires only from within aio_poll, and a blocking poll waits for it without
    // spinning. A plain bool is enough because the coroutine runs on this thread.
    while (!done) {
        aio_poll(ctx, true);
    }
}

// ---- CoMutex across threads ----

struct MutexStress {
    CoMutex mutex;
    long counter = 0; // guarded by mutex
    // Set before the threads start and only read after that, so it needs no lock.
    int per_coroutine = 0;
    int running = 0;  // per thread, touched on that thread only
};

struct Worker {
    MutexStress *s;
    // Filled in by the worker thread itself before it enters its first coroutine.
    AioContext *ctx = nullptr;
    int running = 0;
};

void co_mutex_loop(void *opaque)
{
    Worker *w = static_cast<Worker *>(opaque);
    for (int i = 0; i < w->s->per_coroutine; i++) {
        zuvo_co_mutex_lock(&w->s->mutex);
        // Reading and writing back are separate steps on purpose. If two holders overlapped, both
        // could read 5 and both write 6, and the final count would come out short.
        long v = w->s->counter;
        if (i % 3 == 0) {
            // Hold the lock across a trip through the loop.
            aio_co_schedule(w->ctx, zuvo_coroutine_self());
            // Scheduling comes first because it only queues the coroutine; without it nothing
            // would resume this yield. The other coroutines of this thread run meanwhile and queue
            // up on the mutex.
            zuvo_coroutine_yield();
        }
        w->s->counter = v + 1;
        zuvo_co_mutex_unlock(&w->s->mutex);
    }
    // Reached only after the last unlock, so mutex_thread stops polling when its four coroutines
    // no longer need the loop.
    w->running--;
}

void *mutex_thread(void *opaque)
{
    Worker *w = static_cast<Worker *>(opaque);
    w->ctx = aio_context_new(&error_abort);
    // Must come before the first enter, so that the coroutines belong to this context and a wake
    // from another thread's unlock brings them back to this loop.
    zuvo_set_current_aio_context(w->ctx);
    w->running = 4;
    for (int i = 0; i < 4; i++) {
        zuvo_coroutine_enter(zuvo_coroutine_create(co_mutex_loop, w));
    }
    while (w->running) {
        aio_poll(w->ctx, true);
    }
    return nullptr;
}

TEST(CoMutexStress, HandOffAcrossThreadsNeverLosesTheLock)
{
    MutexStress s;
    zuvo_co_mutex_init(&s.mutex);
    s.per_coroutine = 3000;
    Worker w1{&s}, w2{&s}, w3{&s};
    ZuvoThread t1, t2, t3;
    zuvo_thread_create(&t1, "co1", mutex_thread, &w1, ZUVO_THREAD_JOINABLE);
    zuvo_thread_create(&t2, "co2", mutex_thread, &w2, ZUVO_THREAD_JOINABLE);
    zuvo_thread_create(&t3, "co3", mutex_thread, &w3, ZUVO_THREAD_JOINABLE);
    zuvo_thread_join(&t1);
    zuvo_thread_join(&t2);
    zuvo_thread_join(&t3);
    // 3 threads with 4 coroutines of 3000 rounds make 36000. The joins above order the workers'
    // writes before these plain reads.
    EXPECT_EQ(s.counter, 3L * 4 * s.per_coroutine);
    EXPECT_EQ(s.mutex.locked, 0u);
}

// A thread that used coroutines ends with its own fiber record freed: the
// leader's clean-up runs among the thread's exit notifiers.  A notifier
// registered before the first coroutine use runs after that clean-up.
struct FiberAtExit {
    Notifier notifier;
    // Both flags start at the value that fails the test, so a notifier or thread body that never
    // ran is noticed.
    bool converted = false;
    bool still_fiber = true;
};

void fiber_at_exit_notify(Notifier *n, void *)
{
    // The notifier is embedded in the struct, so its address leads back to the flags without a
    // separate argument.
    FiberAtExit *f = container_of(n, FiberAtExit, notifier);
    f->still_fiber = GetCurrentFiber() != nullptr;
}

void co_nothing(void *) {}

void *fiber_at_exit_thread(void *opaque)
{
    FiberAtExit *f = static_cast<FiberAtExit *>(opaque);
    f->notifier.notify = fiber_at_exit_notify;
    zuvo_thread_atexit_add(&f->notifier);
    // The first coroutine use turns the thread into a fiber. It stays one after the empty
    // coroutine has ended, which the next line records.
    zuvo_coroutine_enter(zuvo_coroutine_create(co_nothing, nullptr));
    f->converted = GetCurrentFiber() != nullptr;
    return nullptr;
}

TEST(Coroutine, ThreadEndFreesItsOwnFiber)
{
    main_ctx();
    FiberAtExit zuvo_started;
    ZuvoThread t;
    zuvo_thread_create(&t, "fiber-exit", fiber_at_exit_thread, &zuvo_started, ZUVO_THREAD_JOINABLE);
    // The notifiers write into a struct on this stack while the thread ends, so the join must come
    // before both the checks and the return.
    zuvo_thread_join(&t);
    EXPECT_TRUE(zuvo_started.converted);
    EXPECT_FALSE(zuvo_started.still_fiber);

    // A thread the program did not start itself.
    FiberAtExit foreign;
    std::thread([&] { fiber_at_exit_thread(&foreign); }).join();
    EXPECT_TRUE(foreign.converted);
    EXPECT_FALSE(foreign.still_fiber);
}

// ---- CoRwlock ----

struct RwUser {
    CoRwlock *lock;
    Log *log;
    std::string name;
    bool write;
    bool release = false;
    bool acquired = false;
    Coroutine *co = nullptr;
};

void co_rw_user(void *opaque)
{
    RwUser *u = static_cast<RwUser *>(opaque);
    if (u->write) {
        zuvo_co_rwlock_wrlock(u->lock);
    } else {
        zuvo_co_rwlock_rdlock(u->lock);
    }
    u->acquired = true;
    u->log->push_back(u->name);
    // The flag, not the wake-up, decides when to let go of the lock, so an extra entry just yields
    // again.
    while (!u->release) {
        zuvo_coroutine_yield();
    }
    zuvo_co_rwlock_unlock(u->lock);
}

// The unlock happens inside the user's coroutine, and waiters it wakes run before this call
// returns. Tests can therefore check the next owner right after it.
void release(RwUser *u)
{
    u->release = true;
    zuvo_coroutine_enter(u->co);
}

TEST(CoRwlock, ReaderQueuesBehindAWaitingWriter)
{
    main_ctx();
    CoRwlock lock;
    zuvo_co_rwlock_init(&lock);
    Log log;
    RwUser r1{&lock, &log, "r1", false}, w{&lock, &log, "w", true}, r2{&lock, &log, "r2", false};
    // The order of entry is the order of arrival at the lock. Each enter returns when its user
    // either holds the lock and yields or is queued.
    for (RwUser *u : {&r1, &w, &r2}) {
        u->co = zuvo_coroutine_create(co_rw_user, u);
        zuvo_coroutine_enter(u->co);
    }
    // r2 would fit beside r1, but the writer came first.
    EXPECT_TRUE(r1.acquired);
    EXPECT_FALSE(w.acquired);
    EXPECT_FALSE(r2.acquired);

    release(&r1);
    EXPECT_TRUE(w.acquired);
    EXPECT_FALSE(r2.acquired);
    release(&w);
    EXPECT_TRUE(r2.acquired);
    release(&r2);
    EXPECT_EQ(log, (Log{"r1", "w", "r2"}));
    // An owner count of 0 means free, and -1 marks a writer, as co_upgrade checks.
    EXPECT_EQ(lock.owners, 0);
}

struct Upgrade {
    CoRwlock lock;
    bool upgraded = false;
};

void co_upgrade(void *opaque)
{
    Upgrade *u = static_cast<Upgrade *>(opaque);
    zuvo_co_rwlock_rdlock(&u->lock);
    // As the only reader it has nobody to wait for. The downgrade turns it back into a reader, so
    // the single unlock that follows releases everything.
    zuvo_co_rwlock_upgrade(&u->lock);
    u->upgraded = u->lock.owners == -1;
    zuvo_co_rwlock_downgrade(&u->lock);
    zuvo_co_rwlock_unlock(&u->lock);
}

TEST(CoRwlock, OnlyReaderUpgradesWithoutYielding)
{
    main_ctx();
    Upgrade u;
    zuvo_co_rwlock_init(&u.lock);
    zuvo_coroutine_enter(zuvo_coroutine_create(co_upgrade, &u));
    // Nothing is polled after the enter, so a coroutine that had yielded on the way would leave
    // the flag false.
    EXPECT_TRUE(u.upgraded);
    EXPECT_EQ(u.lock.owners, 0);
}

// ---- time limits ----

struct TimeoutWork {
    int64_t sleep_ns = 0;
    bool finished = false;
    bool cleaned = false;
    // Starts at 1, which no case expects, so a result that was never stored is noticed.
    int result = 1;
    uint64_t timeout_ns = 0;
    bool caller_done = false;
};

void co_work(void *opaque)
{
    TimeoutWork *w = static_cast<TimeoutWork *>(opaque);
    if (w->sleep_ns) {
        zuvo_co_sleep_ns(ZUVO_CLOCK_REALTIME, w->sleep_ns);
    }
    w->finished = true;
}

void work_clean(void *opaque)
{
    static_cast<TimeoutWork *>(opaque)->cleaned = true;
}

void co_timeout_caller(void *opaque)
{
    TimeoutWork *w = static_cast<TimeoutWork *>(opaque);
    // The entry and the clean-up both receive w. After a timeout this call returns while co_work
    // is still asleep, so w must outlive the caller coroutine.
    w->result = zuvo_co_timeout(co_work, w, w->timeout_ns, work_clean);
    w->caller_done = true;
}

TEST(CoTimeout, FinishesInTimeOrTimesOutAndCleansUpLater)
{
    AioContext *ctx = main_ctx();
    struct {
        int64_t sleep_ns;
        uint64_t timeout_ns;
        int result;
        bool cleaned;
    } cases[] = {
        {0, 0, 0, false},                      // no limit: run directly
        {0, 10 * NANOSECONDS_PER_SECOND, 0, false}, // finishes before the limit
        {200 * 1000000, 1000000, -ETIMEDOUT, true}, // slow: times out
    };
    for (auto &c : cases) {
        TimeoutWork w;
        w.sleep_ns = c.sleep_ns;
        w.timeout_ns = c.timeout_ns;
        zuvo_coroutine_enter(zuvo_coroutine_create(co_timeout_caller, &w));
        // The caller finishes first in the slow case: its limit is 1 ms against a sleep of 200 ms.
        while (!w.caller_done) {
            aio_poll(ctx, true);
        }
        EXPECT_EQ(w.result, c.result);
        // The timed-out entry keeps running and is cleaned up at its end.
        while (!w.finished) {
            // This also keeps w alive, as leaving the loop body earlier would destroy it under the
            // sleeping entry.
            aio_poll(ctx, true);
        }
        // The clean-up is expected only after a timeout; in the other cases the caller got the
        // result and still owns the data.
        EXPECT_EQ(w.cleaned, c.cleaned);
    }
}

// ---- shared resource ----

struct ShresUser {
    SharedResource *s;
    uint64_t n;
    bool got = false;
};

void co_shres_get(void *opaque)
{
    ShresUser *u = static_cast<ShresUser *>(opaque);
    // Returns once n units are granted and yields until then, so got tells a waiting user from a
    // served one.
    co_get_from_shres(u->s, u->n);
    u->got = true;
}

void co_shres_put(void *opaque)
{
    ShresUser *u = static_cast<ShresUser *>(opaque);
    co_put_to_shres(u->s, u->n);
}

TEST(SharedResource, WaitersGetWhatIsReturned)
{
    main_ctx();
    SharedResource *s = shres_create(4);
    ShresUser zero{s, 0}, three{s, 3}, two{s, 2};
    // Asking for 0 succeeds and takes nothing. The request for 3 leaves 1 of the 4 units, so the
    // request for 2 has to wait.
    zuvo_coroutine_enter(zuvo_coroutine_create(co_shres_get, &zero));
    zuvo_coroutine_enter(zuvo_coroutine_create(co_shres_get, &three));
    zuvo_coroutine_enter(zuvo_coroutine_create(co_shres_get, &two));
    EXPECT_TRUE(zero.got);
    EXPECT_TRUE(three.got);
    EXPECT_FALSE(two.got);
    ShresUser put3{s, 3}, put2{s, 2};
    // With 3 returned, 4 are available and the waiter takes its 2 before this enter returns.
    zuvo_coroutine_enter(zuvo_coroutine_create(co_shres_put, &put3));
    EXPECT_TRUE(two.got);
    // Brings back the last 2 units, so the full amount is in place when the resource is destroyed.
    zuvo_coroutine_enter(zuvo_coroutine_create(co_shres_put, &put2));
    shres_destroy(s);
}

void shres_overdraw()
{
    main_ctx();
    SharedResource *s = shres_create(2);
    // 3 units out of a total of 2 could never be granted, so the request asserts instead of
    // waiting.
    ShresUser u{s, 3};
    zuvo_coroutine_enter(zuvo_coroutine_create(co_shres_get, &u));
}

TEST(CoroutineDeathTest, Misuse)
{
    // The test body is not inside a coroutine, so there is no enterer to return to.
    EXPECT_DEATH(zuvo_coroutine_yield(), "Co-routine is yielding to no one");
    EXPECT_DEATH(shres_overdraw(), "n <= s->total");
}

} // namespace
