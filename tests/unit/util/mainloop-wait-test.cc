// The main loop wakes for a socket, an event, a timer and a bottom half,
// runs wait objects and polling callbacks, and gives up the BZL meanwhile.
#include "util/osdep.h"
#include "util/aio.h"
#include "util/atomic.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "util/notify.h"
#include "util/thread.h"
#include "util/timer.h"
#include "system/bzl.h"
#include "compat/win32/win32.h"
#include "aio-watchdog.h"
#include "loop-sleep.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

class MainLoopTest : public testing::Test {
protected:
    void SetUp() override
    {
        if (!zuvo_get_aio_context()) {
            zuvo_init_main_loop(&error_abort);
        }
        bzl_lock();
        // Start from an idle loop.
        main_loop_wait(true);
        main_loop_wait(true);
    }
    void TearDown() override { bzl_unlock(); }
};

// Runs FN after a short delay on another thread, so the loop is asleep.
struct Later {
    void (*fn)(void *) = nullptr;
    void *arg = nullptr;
    ZuvoThread thread = {};
};

void *later_thread(void *opaque)
{
    Later *l = static_cast<Later *>(opaque);
    g_usleep(20000);
    l->fn(l->arg);
    return nullptr;
}

void start_later(Later *l, void (*fn)(void *), void *arg)
{
    l->fn = fn;
    l->arg = arg;
    zuvo_thread_create(&l->thread, "later", later_thread, l, ZUVO_THREAD_JOINABLE);
}


void schedule_bh(void *opaque)
{
    zuvo_bh_schedule(static_cast<ZUVOBH *>(opaque));
}

void bh_flag(void *opaque)
{
    *static_cast<bool *>(opaque) = true;
    // The loop's callbacks run with the BZL held.
    EXPECT_TRUE(bzl_locked());
}

// With nothing due but a timer far ahead, a non-blocking iteration comes
// back without waiting for it (a wait would end with the timer run).
TEST_F(MainLoopTest, NonBlockingIterationReturns)
{
    bool fired = false;
    ZUVOTimer *ts = timer_new_ms(ZUVO_CLOCK_REALTIME, bh_flag, &fired);
    timer_mod(ts, zuvo_clock_get_ms(ZUVO_CLOCK_REALTIME) + 5000);
    main_loop_wait(true);
    EXPECT_FALSE(fired);
    timer_free(ts);
}

TEST_F(MainLoopTest, WokenByBottomHalfFromAnotherThread)
{
    bool ran = false;
    ZUVOBH *bh = zuvo_bh_new(bh_flag, &ran);
    Later l;
    start_later(&l, schedule_bh, bh);
    while (!ran) {
        main_loop_wait(false);
    }
    zuvo_thread_join(&l.thread);
    zuvo_bh_delete(bh);
}

// A bare notification of the main context made while the loop was not
// waiting signals no event; the next iteration must still not sleep on it.
TEST_F(MainLoopTest, BareNotifyBeforeTheWaitIsNotLost)
{
    LoopWatchdog dog(zuvo_get_aio_context());
    aio_notify(zuvo_get_aio_context());
    main_loop_wait(false);
    EXPECT_FALSE(dog.fired());
}

void *take_bzl(void *opaque)
{
    bzl_lock();
    zatomic_set(static_cast<int *>(opaque), 1);
    zuvo_notify_event();
    bzl_unlock();
    return nullptr;
}

TEST_F(MainLoopTest, SleepingLoopReleasesTheBzl)
{
    int taken = 0;
    ZuvoThread t;
    zuvo_thread_create(&t, "bzl-taker", take_bzl, &taken, ZUVO_THREAD_JOINABLE);
    while (!zatomic_read(&taken)) {
        main_loop_wait(false);
    }
    zuvo_thread_join(&t);
}

TEST_F(MainLoopTest, WokenByTimer)
{
    bool fired = false;
    ZUVOTimer *ts = timer_new_ms(ZUVO_CLOCK_REALTIME, bh_flag, &fired);
    timer_mod(ts, zuvo_clock_get_ms(ZUVO_CLOCK_REALTIME) + 5);
    while (!fired) {
        main_loop_wait(false);
    }
    timer_free(ts);
}

// A main-loop timer armed on the loop's own thread after its wait sends no
// wake: the loop reads the deadline before it sleeps again.  Every other
// arming must wake a loop that sleeps already, or the timer is lost; the
// watchdog turns such a loss into a failure.
void arm_now(void *opaque)
{
    timer_mod_ns(static_cast<ZUVOTimer *>(opaque), zuvo_clock_get_ns(ZUVO_CLOCK_REALTIME));
}

TEST_F(MainLoopTest, TimerArmedOnAnotherThreadWakesTheSleepingLoop)
{
    LoopWatchdog dog(zuvo_get_aio_context());
    bool fired = false;
    ZUVOTimer *ts = timer_new_ns(ZUVO_CLOCK_REALTIME, bh_flag, &fired);
    Later l;
    start_later(&l, arm_now, ts);
    while (!fired) {
        main_loop_wait(false);
    }
    zuvo_thread_join(&l.thread);
    EXPECT_FALSE(dog.fired());
    timer_free(ts);
}

struct ArmFromPoll {
    ZUVOTimer *ts = nullptr;
    int calls = 0;
};

int arm_from_polling_cb(void *opaque)
{
    ArmFromPoll *a = static_cast<ArmFromPoll *>(opaque);
    if (a->calls++ == 0) {
        arm_now(a->ts);
    }
    return 0;
}

// Polling callbacks run after the loop read its deadline and before it
// sleeps: a timer armed there on the loop's own thread must still wake it.
TEST_F(MainLoopTest, TimerArmedBetweenTheDeadlineAndTheWaitWakesTheLoop)
{
    LoopWatchdog dog(zuvo_get_aio_context());
    bool fired = false;
    ArmFromPoll a;
    a.ts = timer_new_ns(ZUVO_CLOCK_REALTIME, bh_flag, &fired);
    zuvo_add_polling_cb(arm_from_polling_cb, &a);
    while (!fired) {
        main_loop_wait(false);
    }
    zuvo_del_polling_cb(arm_from_polling_cb, &a);
    EXPECT_FALSE(dog.fired());
    timer_free(a.ts);
}

struct LoopRunner {
    ZuvoThread thread = {};
    bool *fired = nullptr;
    bool started = false;
};

void *run_loop_until_fired(void *opaque)
{
    LoopRunner *r = static_cast<LoopRunner *>(opaque);
    bzl_lock();
    zatomic_set(&r->started, true);
    while (!*r->fired) {
        main_loop_wait(false);
    }
    bzl_unlock();
    return nullptr;
}

// The loop moves to another thread: the thread whose wait returned last
// (this one) no longer runs it, and a timer it arms must wake the new one.
TEST_F(MainLoopTest, TimerArmedByTheLoopsFormerThreadWakesItsNewThread)
{
    LoopWatchdog dog(zuvo_get_aio_context());
    main_loop_wait(true);
    bool fired = false;
    ZUVOTimer *ts = timer_new_ns(ZUVO_CLOCK_REALTIME, bh_flag, &fired);
    LoopRunner r;
    r.fired = &fired;
    bzl_unlock();
    zuvo_thread_create(&r.thread, "loop", run_loop_until_fired, &r, ZUVO_THREAD_JOINABLE);
    while (!zatomic_read(&r.started)) {
        g_usleep(1000);
    }
    // Only raises the chance that the new thread sleeps already.
    g_usleep(20000);
    arm_now(ts);
    zuvo_thread_join(&r.thread);
    bzl_lock();
    EXPECT_FALSE(dog.fired());
    timer_free(ts);
}

// After its wait, the loop's own thread arms without a wake (the main
// context has no notification to run) and the timer runs at the next
// iteration all the same; from another thread the wake is sent.
TEST_F(MainLoopTest, TimerArmedOnTheLoopsThreadAfterItsWaitSendsNoWake)
{
    AioContext *ctx = zuvo_get_aio_context();
    bool fired = false;
    ZUVOTimer *ts = timer_new_ns(ZUVO_CLOCK_REALTIME, bh_flag, &fired);
    main_loop_wait(true);
    arm_now(ts);
    EXPECT_FALSE(aio_poll(ctx, false));
    main_loop_wait(true);
    EXPECT_TRUE(fired);

    fired = false;
    std::thread([ts] { arm_now(ts); }).join();
    EXPECT_TRUE(aio_poll(ctx, false));
    main_loop_wait(true);
    EXPECT_TRUE(fired);
    timer_free(ts);
}

struct EventProbe {
    EventNotifier e;
    int calls = 0;
};
static_assert(std::is_standard_layout_v<EventProbe>);

void event_probe_cb(EventNotifier *e)
{
    event_notifier_test_and_clear(e);
    container_of(e, EventProbe, e)->calls++;
}

void set_event(void *opaque)
{
    event_notifier_set(static_cast<EventNotifier *>(opaque));
}

TEST_F(MainLoopTest, WokenByEventNotifier)
{
    EventProbe p;
    event_notifier_init(&p.e, false);
    event_notifier_set_handler(&p.e, event_probe_cb);
    Later l;
    start_later(&l, set_event, &p.e);
    while (!p.calls) {
        main_loop_wait(false);
    }
    zuvo_thread_join(&l.thread);
    event_notifier_set_handler(&p.e, nullptr);
    event_notifier_cleanup(&p.e);
}

struct SockProbe {
    int fd;
    int reads = 0;
};

void sock_probe_read(void *opaque)
{
    SockProbe *s = static_cast<SockProbe *>(opaque);
    char buf[8];
    if (read(s->fd, buf, sizeof(buf)) > 0) {
        s->reads++;
    }
}

void write_byte(void *opaque)
{
    EXPECT_EQ(write(*static_cast<int *>(opaque), "x", 1), 1);
}

// Runs the loop until a socket that another thread writes after DELAY_MS
// has been read by its handler.
void wait_for_socket_written_later(int delay_ms)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    SockProbe p{sv[0]};
    zuvo_set_fd_handler(sv[0], sock_probe_read, nullptr, &p);
    {
        LaterThread writer(delay_ms, [&sv] { write_byte(&sv[1]); });
        while (!p.reads) {
            main_loop_wait(false);
        }
    }
    zuvo_set_fd_handler(sv[0], nullptr, nullptr, nullptr);
    close(sv[0]);
    close(sv[1]);
}

TEST_F(MainLoopTest, WokenBySocket)
{
    wait_for_socket_written_later(20);
}

struct WaitProbe {
    HANDLE event;
    int calls = 0;
};

void wait_probe_cb(void *opaque)
{
    static_cast<WaitProbe *>(opaque)->calls++;
}

TEST_F(MainLoopTest, SignalledWaitObjectRunsOncePerIteration)
{
    WaitProbe p;
    p.event = CreateEvent(nullptr, TRUE, FALSE, nullptr);
    ASSERT_EQ(zuvo_add_wait_object(p.event, wait_probe_cb, &p), 0);
    EXPECT_EQ(zuvo_add_wait_object(p.event, wait_probe_cb, &p), -1);
    main_loop_wait(true);
    EXPECT_EQ(p.calls, 0);
    SetEvent(p.event);
    main_loop_wait(false);
    EXPECT_EQ(p.calls, 1);
    main_loop_wait(false);
    EXPECT_EQ(p.calls, 2);
    zuvo_del_wait_object(p.event, nullptr, nullptr);
    main_loop_wait(true);
    EXPECT_EQ(p.calls, 2);
    CloseHandle(p.event);
}

// The loop takes a wait object before its callback, as a Windows wait does:
// one callback per semaphore count and per signal of an automatic-reset
// event, then an idle loop.
TEST_F(MainLoopTest, WaitObjectTakenBeforeEachCallback)
{
    WaitProbe sem, ev;
    sem.event = CreateSemaphoreA(nullptr, 0, 32, nullptr);
    ev.event = CreateEvent(nullptr, FALSE, FALSE, nullptr);
    ASSERT_EQ(zuvo_add_wait_object(sem.event, wait_probe_cb, &sem), 0);
    ASSERT_EQ(zuvo_add_wait_object(ev.event, wait_probe_cb, &ev), 0);
    ASSERT_TRUE(ReleaseSemaphore(sem.event, 3, nullptr));
    SetEvent(ev.event);
    for (int i = 0; i < 10; i++) {
        main_loop_wait(true);
    }
    EXPECT_EQ(sem.calls, 3);
    EXPECT_EQ(ev.calls, 1);
    EXPECT_EQ(WaitForSingleObject(sem.event, 0), (DWORD)WAIT_TIMEOUT) << "no count left";
    EXPECT_EQ(WaitForSingleObject(ev.event, 0), (DWORD)WAIT_TIMEOUT) << "the signal was taken";
    zuvo_del_wait_object(sem.event, nullptr, nullptr);
    zuvo_del_wait_object(ev.event, nullptr, nullptr);
    CloseHandle(sem.event);
    CloseHandle(ev.event);
}

TEST_F(MainLoopTest, WaitObjectTableHoldsSixtyFour)
{
    HANDLE h[MAXIMUM_WAIT_OBJECTS + 1];
    for (int i = 0; i <= MAXIMUM_WAIT_OBJECTS; i++) {
        h[i] = CreateEvent(nullptr, TRUE, FALSE, nullptr);
    }
    for (int i = 0; i < MAXIMUM_WAIT_OBJECTS; i++) {
        EXPECT_EQ(zuvo_add_wait_object(h[i], wait_probe_cb, nullptr), 0);
    }
    EXPECT_EQ(zuvo_add_wait_object(h[MAXIMUM_WAIT_OBJECTS], wait_probe_cb, nullptr), -1);
    for (int i = 0; i <= MAXIMUM_WAIT_OBJECTS; i++) {
        zuvo_del_wait_object(h[i], nullptr, nullptr);
        CloseHandle(h[i]);
    }
}

int polls;
int polling_cb(void *opaque)
{
    polls++;
    return *static_cast<int *>(opaque);
}

TEST_F(MainLoopTest, PollingCallbackReportingWorkSkipsTheWait)
{
    int result = 1;
    polls = 0;
    zuvo_add_polling_cb(polling_cb, &result);
    main_loop_wait(false); // would sleep forever without the callback
    EXPECT_EQ(polls, 1);
    zuvo_del_polling_cb(polling_cb, &result);
    main_loop_wait(true);
    EXPECT_EQ(polls, 1);
}

struct PollNotifier {
    Notifier n;
    int fills = 0;
    int oks = 0;
};

void poll_notify(Notifier *n, void *data)
{
    PollNotifier *p = container_of(n, PollNotifier, n);
    MainLoopPoll *mlp = static_cast<MainLoopPoll *>(data);
    if (mlp->state == MAIN_LOOP_POLL_FILL) {
        p->fills++;
        mlp->timeout = MIN(mlp->timeout, 5u);
    } else if (mlp->state == MAIN_LOOP_POLL_OK) {
        p->oks++;
    }
}

TEST_F(MainLoopTest, PollNotifierLowersTheTimeout)
{
    PollNotifier p;
    p.n.notify = poll_notify;
    main_loop_poll_add_notifier(&p.n);
    main_loop_wait(false); // returns after at most 5 ms
    EXPECT_EQ(p.fills, 1);
    EXPECT_EQ(p.oks, 1);
    main_loop_poll_remove_notifier(&p.n);
}

// A blocking iteration sleeps until its work is due: it returns no earlier
// than the deadline and burns less than a tenth of the wait in CPU time.
constexpr int64_t kWaitNs = 200 * SCALE_MS;

TEST_F(MainLoopTest, BlockingWaitSleepsUntilItsTimer)
{
    bool fired = false;
    ZUVOTimer *ts = timer_new_ns(ZUVO_CLOCK_REALTIME, bh_flag, &fired);
    LoopStretch stretch;
    timer_mod_ns(ts, stretch.start_ns + kWaitNs);
    // Armed on the loop's thread after its wait, the timer needs no wake:
    // the next wait reads its deadline and sleeps until it is due (one
    // early return allowed).
    int waits = 0;
    while (!fired && waits < 3) {
        main_loop_wait(false);
        waits++;
    }
    EXPECT_LE(waits, 2);
    EXPECT_GE(stretch.elapsed_ns(), kWaitNs);
    EXPECT_LT(stretch.cpu_ns(), kWaitNs / 10);
    EXPECT_TRUE(fired);
    timer_free(ts);
}

TEST_F(MainLoopTest, BlockingWaitSleepsUntilASocketIsReadable)
{
    LoopStretch stretch;
    wait_for_socket_written_later(int(kWaitNs / SCALE_MS));
    EXPECT_GE(stretch.elapsed_ns(), kWaitNs);
    EXPECT_LT(stretch.cpu_ns(), kWaitNs / 10);
}

} // namespace
