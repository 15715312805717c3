// Named threads: creation, join results, detached threads, handles, names
// and exit notifiers.
#include "util/osdep.h"
#include "util/thread.h"
#include "util/notify.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

namespace {

void *return_arg(void *arg) { return arg; }

void *exit_early(void *arg)
{
    zuvo_thread_exit(arg);
}

TEST(Thread, JoinReturnsTheResult)
{
    int token;
    ZuvoThread t;
    zuvo_thread_create(&t, "returner", return_arg, &token, ZUVO_THREAD_JOINABLE);
    EXPECT_EQ(zuvo_thread_join(&t), &token);

    zuvo_thread_create(&t, "exiter", exit_early, &token, ZUVO_THREAD_JOINABLE);
    EXPECT_EQ(zuvo_thread_join(&t), &token);
}

std::atomic<int> ended_flag;
void *mark_ended(void *arg)
{
    ended_flag = 1;
    return arg;
}

TEST(Thread, JoinOfAThreadThatAlreadyEnded)
{
    ended_flag = 0;
    int token;
    ZuvoThread t;
    zuvo_thread_create(&t, nullptr, mark_ended, &token, ZUVO_THREAD_JOINABLE);
    while (!ended_flag) {
        std::this_thread::yield();
    }
    // Give it time to pass zuvo_thread_exit; join must work either way.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(zuvo_thread_join(&t), &token);
}

struct DetachedRun {
    ZuvoEvent done;
    Notifier exit_notifier;
    std::atomic<int> notified{0};
};

void detached_exit(Notifier *n, void *data)
{
    EXPECT_EQ(data, nullptr);
    DetachedRun *run = container_of(n, DetachedRun, exit_notifier);
    run->notified++;
    zuvo_event_set(&run->done);
}

void *detached_body(void *arg)
{
    auto *run = static_cast<DetachedRun *>(arg);
    run->exit_notifier.notify = detached_exit;
    zuvo_thread_atexit_add(&run->exit_notifier);
    return nullptr;
}

TEST(Thread, DetachedThreadsJoinAtOnceAndStillNotify)
{
    DetachedRun run;
    zuvo_event_init(&run.done, false);
    ZuvoThread t;
    zuvo_thread_create(&t, "detached", detached_body, &run, ZUVO_THREAD_DETACHED);
    EXPECT_EQ(zuvo_thread_join(&t), nullptr);
    EXPECT_EQ(zuvo_thread_get_handle(&t), nullptr);
    zuvo_event_wait(&run.done);
    EXPECT_EQ(run.notified.load(), 1);
    zuvo_event_destroy(&run.done);
}

struct ExitOrder {
    std::string order;
    Notifier a, b, c;
};
ExitOrder *exit_order;

void note_a(Notifier *, void *) { exit_order->order += "a"; }
void note_b(Notifier *, void *) { exit_order->order += "b"; }
void note_c(Notifier *, void *) { exit_order->order += "c"; }

void *register_notifiers(void *)
{
    exit_order->a.notify = note_a;
    exit_order->b.notify = note_b;
    exit_order->c.notify = note_c;
    zuvo_thread_atexit_add(&exit_order->a);
    zuvo_thread_atexit_add(&exit_order->b);
    zuvo_thread_atexit_add(&exit_order->c);
    zuvo_thread_atexit_remove(&exit_order->b);
    return nullptr;
}

TEST(Thread, ExitNotifiersRunNewestFirst)
{
    ExitOrder order;
    exit_order = &order;
    ZuvoThread t;
    zuvo_thread_create(&t, "notifier", register_notifiers, nullptr, ZUVO_THREAD_JOINABLE);
    zuvo_thread_join(&t);
    EXPECT_EQ(order.order, "ca");
}

void main_exit_note(Notifier *, void *) { fputs("main thread exit notified\n", stderr); }

TEST(ThreadDeathTest, ThreadsWithoutDataNotifyAtProcessExit)
{
    EXPECT_EXIT(
        {
            static Notifier n;
            n.notify = main_exit_note;
            zuvo_thread_atexit_add(&n);
            exit(0);
        },
        testing::ExitedWithCode(0), "main thread exit notified");
}

std::string name_copy;
void *get_name(void *)
{
    name_copy = zuvo_thread_get_name();
    return nullptr;
}

TEST(Thread, NamesAreUnnamedByDefaultAndCutAt63Bytes)
{
    ZuvoThread t;
    zuvo_thread_create(&t, nullptr, get_name, nullptr, ZUVO_THREAD_JOINABLE);
    zuvo_thread_join(&t);
    EXPECT_EQ(name_copy, "unnamed");

    zuvo_thread_create(&t, "worker", get_name, nullptr, ZUVO_THREAD_JOINABLE);
    zuvo_thread_join(&t);
    EXPECT_EQ(name_copy, "worker");

    std::string long_name(70, 'x');
    zuvo_thread_create(&t, long_name.c_str(), get_name, nullptr, ZUVO_THREAD_JOINABLE);
    zuvo_thread_join(&t);
    EXPECT_EQ(name_copy, std::string(63, 'x'));

    // Not inside a character: 31 two-byte characters fill 62 bytes.
    std::string wide;
    for (int i = 0; i < 40; i++) {
        wide += "\u00e9";
    }
    zuvo_thread_create(&t, wide.c_str(), get_name, nullptr, ZUVO_THREAD_JOINABLE);
    zuvo_thread_join(&t);
    EXPECT_EQ(name_copy, wide.substr(0, 62));

    std::thread([] { name_copy = zuvo_thread_get_name(); }).join();
    EXPECT_EQ(name_copy, "unnamed");
}

TEST(Thread, MainThreadIsNamedMain)
{
    // The test body runs on the process's first thread.
    EXPECT_STREQ(zuvo_thread_get_name(), "main");
}

struct HandleRun {
    ZuvoEvent go;
};

void *wait_go(void *arg)
{
    zuvo_event_wait(&static_cast<HandleRun *>(arg)->go);
    return nullptr;
}

TEST(Thread, HandleOfARunningThreadSignalsItsEnd)
{
    HandleRun run;
    zuvo_event_init(&run.go, false);
    ZuvoThread t;
    zuvo_thread_create(&t, "handle", wait_go, &run, ZUVO_THREAD_JOINABLE);
    HANDLE h = zuvo_thread_get_handle(&t);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_TIMEOUT);
    EXPECT_FALSE(zuvo_thread_is_self(&t));
    zuvo_event_set(&run.go);
    EXPECT_EQ(WaitForSingleObject(h, INFINITE), WAIT_OBJECT_0);
    CloseHandle(h);
    zuvo_thread_join(&t);
    zuvo_event_destroy(&run.go);
}

void *self_check(void *)
{
    ZuvoThread self;
    zuvo_thread_get_self(&self);
    return (void *)(uintptr_t)(zuvo_thread_is_self(&self) && self.data != nullptr);
}

TEST(Thread, SelfIdentifiesTheCallingThread)
{
    ZuvoThread t;
    zuvo_thread_create(&t, "self", self_check, nullptr, ZUVO_THREAD_JOINABLE);
    uint32_t tid = t.tid;
    EXPECT_EQ(zuvo_thread_join(&t), (void *)1);

    ZuvoThread self;
    zuvo_thread_get_self(&self);
    EXPECT_EQ(self.data, nullptr);  // not started by zuvo_thread_create
    EXPECT_TRUE(zuvo_thread_is_self(&self));
    EXPECT_NE(self.tid, tid);
}

TEST(Thread, AffinityIsNotSupported)
{
    ZuvoThread self;
    zuvo_thread_get_self(&self);
    unsigned long bits = 1, nbits = 1;
    unsigned long *out = nullptr;
    EXPECT_EQ(zuvo_thread_set_affinity(&self, &bits, 1), -ENOSYS);
    EXPECT_EQ(zuvo_thread_get_affinity(&self, &out, &nbits), -ENOSYS);
    EXPECT_EQ(out, nullptr);
}

} // namespace

namespace {

std::atomic<int> foreign_notified;
void foreign_exit(Notifier *, void *) { foreign_notified++; }

TEST(Thread, ForeignThreadsNotifyWhenTheyEnd)
{
    foreign_notified = 0;
    static Notifier n;
    n.notify = foreign_exit;
    std::thread([] { zuvo_thread_atexit_add(&n); }).join();
    EXPECT_EQ(foreign_notified.load(), 1);
}

} // namespace
