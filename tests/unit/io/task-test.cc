// Asynchronous tasks: the first error wins, the callback runs in the thread
// of the completion context (the default one for a null context), a waiter
// completes the task itself exactly once while the idle source never runs,
// the order in which the task's data are freed, and many tasks at once.
#include "io-test.h"

#include <atomic>
#include <mutex>
#include <thread>

#include "io/channel-null.h"
#include "io/task.h"
#include "util/atomic.h"

namespace {

class TaskTest : public IoTest
{
  protected:
    void SetUp() override
    {
        IoTest::SetUp();
        source = OBJECT(zio_channel_null_new());
    }
    void TearDown() override
    {
        object_unref(source);
        IoTest::TearDown();
    }
    Object *source = nullptr;
};

struct Record {
    std::mutex lock;
    std::vector<std::string> events;
    std::atomic<GThread *> callback_thread{nullptr};
    std::atomic<GThread *> worker_thread{nullptr};
    std::string error;
    std::atomic<int> callbacks{0};
    void add(const std::string &e)
    {
        std::lock_guard<std::mutex> g(lock);
        events.push_back(e);
    }
};

void record_callback(ZIOTask *task, gpointer opaque)
{
    auto *r = static_cast<Record *>(opaque);
    Error *err = nullptr;
    r->callback_thread = g_thread_self();
    r->callbacks++;
    if (zio_task_propagate_error(task, &err)) {
        r->error = take_error(&err);
    }
    // Taken: a second look finds nothing.
    EXPECT_FALSE(zio_task_propagate_error(task, &err));
    r->add("callback");
}

void record_opaque_free(gpointer opaque)
{
    static_cast<Record *>(opaque)->add("task opaque freed");
}

void record_worker_free(gpointer opaque)
{
    static_cast<Record *>(opaque)->add("worker data freed");
}

void failing_worker(ZIOTask *task, gpointer opaque)
{
    auto *r = static_cast<Record *>(opaque);
    r->worker_thread = g_thread_self();
    Error *first = nullptr, *second = nullptr;
    error_setg(&first, "first failure");
    error_setg(&second, "second failure");
    zio_task_set_error(task, first);
    zio_task_set_error(task, second);
    r->add("worker");
}

void plain_worker(ZIOTask *, gpointer opaque)
{
    auto *r = static_cast<Record *>(opaque);
    r->worker_thread = g_thread_self();
    r->add("worker");
}

TEST_F(TaskTest, FirstErrorWinsAndFreeingFollowsTheCallback)
{
    Record r;
    ZIOTask *task = zio_task_new(source, record_callback, &r, record_opaque_free);
    EXPECT_EQ(zio_task_get_source(task), source);
    zio_task_run_in_thread(task, failing_worker, &r, record_worker_free, nullptr);
    EXPECT_TRUE(run_until([&] { return r.callbacks == 1; }));

    EXPECT_EQ(r.error, "first failure");
    // Null context: the default one, run here by the main loop.
    EXPECT_EQ(r.callback_thread, g_thread_self());
    EXPECT_NE(r.worker_thread, g_thread_self());
    const std::vector<std::string> order = {"worker", "callback", "worker data freed",
                                            "task opaque freed"};
    EXPECT_EQ(r.events, order);
}

TEST_F(TaskTest, CallbackRunsInTheThreadOfTheGivenContext)
{
    Record r;
    GMainContext *ctx = g_main_context_new();
    std::atomic<bool> stop{false};
    std::atomic<GThread *> runner_thread{nullptr};
    std::thread runner([&] {
        runner_thread = g_thread_self();
        while (!stop) {
            g_main_context_iteration(ctx, FALSE);
            g_usleep(1000);
        }
    });
    ZIOTask *task = zio_task_new(source, record_callback, &r, nullptr);
    zio_task_run_in_thread(task, plain_worker, &r, nullptr, ctx);
    int64_t deadline = g_get_monotonic_time() + kIoTestDeadlineUs;
    while (r.callbacks == 0 && g_get_monotonic_time() < deadline) {
        g_usleep(1000);
    }
    stop = true;
    runner.join();
    g_main_context_unref(ctx);
    ASSERT_EQ(r.callbacks, 1);
    EXPECT_EQ(r.callback_thread, runner_thread);
    EXPECT_NE(r.callback_thread, r.worker_thread);
}

TEST_F(TaskTest, WaitThreadCompletesOnceAndTheIdleSourceNeverFires)
{
    Record r;
    GMainContext *ctx = g_main_context_new();
    ZIOTask *task = zio_task_new(source, record_callback, &r, record_opaque_free);
    zio_task_run_in_thread(task, plain_worker, &r, record_worker_free, ctx);
    zio_task_wait_thread(task);

    EXPECT_EQ(r.callbacks, 1);
    EXPECT_EQ(r.callback_thread, g_thread_self());
    // The queued completion was removed from its context.
    EXPECT_FALSE(g_main_context_pending(ctx));
    while (g_main_context_iteration(ctx, FALSE)) {
    }
    EXPECT_EQ(r.callbacks, 1);
    const std::vector<std::string> order = {"worker", "callback", "worker data freed",
                                            "task opaque freed"};
    EXPECT_EQ(r.events, order);
    g_main_context_unref(ctx);
}

TEST_F(TaskTest, ResultPointerIsFreedWithTheTaskAndSourceReferenceReleased)
{
    Record r;
    uint32_t ref_before = source->ref;
    ZIOTask *task = zio_task_new(source, record_callback, &r, nullptr);
    EXPECT_EQ(source->ref, ref_before + 1);
    zio_task_set_result_pointer(task, &r, record_worker_free);
    EXPECT_EQ(zio_task_get_result_pointer(task), &r);
    zio_task_complete(task);
    zio_task_free(task);
    zio_task_free(nullptr);
    EXPECT_EQ(source->ref, ref_before);
    const std::vector<std::string> order = {"callback", "worker data freed"};
    EXPECT_EQ(r.events, order);
}

// Many workers finishing at once all hand their completion back, each once.
TEST_F(TaskTest, ThousandConcurrentTasksEachCompleteOnce)
{
    constexpr int kTasks = 1000;
    std::atomic<int> worked{0};
    int completed = 0;
    struct Ctx {
        std::atomic<int> *worked;
        int *completed;
    } c{&worked, &completed};
    for (int i = 0; i < kTasks; i++) {
        ZIOTask *task = zio_task_new(
            source, [](ZIOTask *, gpointer o) { (*static_cast<Ctx *>(o)->completed)++; }, &c,
            nullptr);
        zio_task_run_in_thread(
            task, [](ZIOTask *, gpointer o) { (*static_cast<Ctx *>(o)->worked)++; }, &c, nullptr,
            nullptr);
    }
    EXPECT_TRUE(run_until([&] { return completed == kTasks; }));
    EXPECT_EQ(worked.load(), kTasks);
    for (int i = 0; i < 10; i++) {
        main_loop_wait(true);
    }
    EXPECT_EQ(completed, kTasks);
}

} // namespace
