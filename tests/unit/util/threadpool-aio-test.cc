// Worker pools: completion in the submitting context, one worker at a time
// under a maximum of 1, cancellation, coroutine submission, callbacks that
// wait for further requests, and the generic pool.
#include "util/osdep.h"
#include "util/aio.h"
#include "util/atomic.h"
#include "util/coroutine.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "util/thread-pool.h"
#include "util/thread.h"
#include "block/block.h"
#include "main-loop-util.h"

#include <gtest/gtest.h>

#include <string>

namespace {

AioContext *main_ctx()
{
    if (!zuvo_get_aio_context()) {
        zuvo_init_main_loop(&error_abort);
    }
    return zuvo_get_aio_context();
}

struct Job {
    ZuvoEvent *gate = nullptr; // when set, the job waits for it
    int value = 0;
    bool started = false;
    bool ran = false;
    std::string thread_name;
    int *active = nullptr;
    int *max_active = nullptr;
    // Completion.
    bool completed = false;
    int result = 1;
    bool completed_on_submitter = false;
    ZuvoThread submitter = {};
};

int job_func(void *opaque)
{
    Job *j = static_cast<Job *>(opaque);
    j->thread_name = zuvo_thread_get_name();
    zatomic_set(&j->started, true);
    if (j->active) {
        int now = zatomic_inc_fetch(j->active);
        int seen = zatomic_read(j->max_active);
        while (now > seen && zatomic_cmpxchg(j->max_active, seen, now) != seen) {
            seen = zatomic_read(j->max_active);
        }
    }
    if (j->gate) {
        zuvo_event_wait(j->gate);
    } else if (j->active) {
        g_usleep(2000);
    }
    if (j->active) {
        zatomic_dec(j->active);
    }
    zatomic_set(&j->ran, true);
    return j->value;
}

void job_done(void *opaque, int ret)
{
    Job *j = static_cast<Job *>(opaque);
    j->completed = true;
    j->result = ret;
    j->completed_on_submitter = zuvo_thread_is_self(&j->submitter);
}

class ThreadPoolTest : public testing::Test {
protected:
    void SetUp() override { ctx = main_ctx(); }
    void TearDown() override { aio_context_set_thread_pool_params(ctx, 0, 64, &error_abort); }
    BlockAIOCB *submit(Job *j)
    {
        zuvo_thread_get_self(&j->submitter);
        return thread_pool_submit_aio(job_func, j, job_done, j);
    }
    void wait_for(Job *j)
    {
        while (!j->completed) {
            aio_poll(ctx, true);
        }
    }
    AioContext *ctx = nullptr;
};

TEST_F(ThreadPoolTest, CompletesInTheSubmittingContext)
{
    Job j;
    j.value = 42;
    submit(&j);
    wait_for(&j);
    EXPECT_EQ(j.result, 42);
    EXPECT_EQ(j.thread_name, "worker");
    EXPECT_TRUE(j.completed_on_submitter);
}

TEST_F(ThreadPoolTest, MaximumOfOneRunsRequestsOneAfterAnother)
{
    aio_context_set_thread_pool_params(ctx, 0, 1, &error_abort);
    int active = 0, max_active = 0;
    Job a, b;
    a.active = b.active = &active;
    a.max_active = b.max_active = &max_active;
    submit(&a);
    submit(&b);
    wait_for(&a);
    wait_for(&b);
    EXPECT_EQ(max_active, 1);
}

TEST_F(ThreadPoolTest, CancellingAQueuedRequestCompletesItWithoutRunning)
{
    aio_context_set_thread_pool_params(ctx, 0, 1, &error_abort);
    ZuvoEvent gate;
    zuvo_event_init(&gate, false);
    Job running, queued;
    running.gate = &gate;
    running.value = 7;
    BlockAIOCB *acb_running = submit(&running);
    BlockAIOCB *acb_queued = submit(&queued);
    // The first worker is created from the loop.
    while (!zatomic_read(&running.started)) {
        aio_poll(ctx, false);
        g_usleep(1000);
    }

    bdrv_aio_cancel_async(acb_queued);
    wait_for(&queued);
    EXPECT_EQ(queued.result, -ECANCELED);
    EXPECT_FALSE(queued.ran);

    // A running request is not affected by cancellation.
    bdrv_aio_cancel_async(acb_running);
    zuvo_event_set(&gate);
    wait_for(&running);
    EXPECT_EQ(running.result, 7);
    zuvo_event_destroy(&gate);
}

void flag_bh(void *opaque)
{
    *static_cast<bool *>(opaque) = true;
}

// A request that blocks in its worker leaves the loop's thread free: bottom
// halves keep running until the request is let go and completes.
TEST_F(ThreadPoolTest, BlockedRequestLeavesTheLoopRunning)
{
    ZuvoEvent gate;
    zuvo_event_init(&gate, false);
    Job j;
    j.gate = &gate;
    j.value = 9;
    submit(&j);
    for (int i = 0; i < 3; i++) {
        bool ran = false;
        aio_bh_schedule_oneshot(ctx, flag_bh, &ran);
        while (!ran) {
            aio_poll(ctx, true);
        }
        EXPECT_FALSE(j.completed);
    }
    zuvo_event_set(&gate);
    wait_for(&j);
    EXPECT_EQ(j.result, 9);
    EXPECT_TRUE(j.completed_on_submitter);
    zuvo_event_destroy(&gate);
}

TEST_F(ThreadPoolTest, SynchronousCancelWaitsForCompletion)
{
    Job j;
    j.value = 3;
    BlockAIOCB *acb = submit(&j);
    bdrv_aio_cancel(acb);
    EXPECT_TRUE(j.completed);
    EXPECT_TRUE(j.result == 3 || j.result == -ECANCELED) << j.result;
}

// A request its caller finished itself completes like a worker's: not
// inside the call, from the pool's bottom half in the submitting context,
// with its own result; a cancel finds it done and changes nothing, and a
// synchronous cancel returns once it completed.
TEST_F(ThreadPoolTest, FinishedRequestCompletesFromTheBottomHalf)
{
    for (bool cancel : {false, true}) {
        SCOPED_TRACE(cancel ? "cancelled" : "plain");
        Job j;
        zuvo_thread_get_self(&j.submitter);
        BlockAIOCB *acb = thread_pool_complete_aio(-EIO, job_done, &j);
        ASSERT_NE(acb, nullptr);
        EXPECT_FALSE(j.completed);
        if (cancel) {
            bdrv_aio_cancel(acb);
            EXPECT_TRUE(j.completed);
        }
        wait_for(&j);
        EXPECT_EQ(j.result, -EIO);
        EXPECT_TRUE(j.completed_on_submitter);
        EXPECT_FALSE(j.ran);
    }
}

struct CoJob {
    Job job;
    int result = 0;
    bool done = false;
};

void co_submit(void *opaque)
{
    CoJob *c = static_cast<CoJob *>(opaque);
    c->result = thread_pool_submit_co(job_func, &c->job);
    c->done = true;
}

TEST_F(ThreadPoolTest, CoroutineSubmissionReturnsTheResult)
{
    CoJob c;
    c.job.value = 11;
    zuvo_coroutine_enter(zuvo_coroutine_create(co_submit, &c));
    while (!c.done) {
        aio_poll(ctx, true);
    }
    EXPECT_EQ(c.result, 11);
}

struct Chain {
    AioContext *ctx = nullptr;
    Job first, second;
};

void chain_first_done(void *opaque, int)
{
    Chain *c = static_cast<Chain *>(opaque);
    c->first.completed = true;
    // Submit again and wait for it from inside the completion.
    thread_pool_submit_aio(job_func, &c->second, job_done, &c->second);
    while (!c->second.completed) {
        aio_poll(c->ctx, true);
    }
}

TEST_F(ThreadPoolTest, CompletionCallbackMayWaitForAnotherRequest)
{
    Chain c;
    c.ctx = ctx;
    c.second.value = 5;
    thread_pool_submit_aio(job_func, &c.first, chain_first_done, &c);
    while (!c.first.completed) {
        aio_poll(ctx, true);
    }
    EXPECT_EQ(c.second.result, 5);
}

TEST_F(ThreadPoolTest, RaisingTheMinimumStartsWorkers)
{
    aio_context_set_thread_pool_params(ctx, 2, 4, &error_abort);
    Job j;
    submit(&j);
    wait_for(&j);
    EXPECT_TRUE(j.ran);
}

// Sleeping workers each get a wake-up for a burst that needs them all at
// once; requests queued while every worker is busy are still taken up.
TEST_F(ThreadPoolTest, BurstWakesEverySleepingWorkerAndQueuesBehindBusyOnes)
{
    constexpr int kWorkers = 3, kQueued = 20;
    aio_context_set_thread_pool_params(ctx, kWorkers, kWorkers, &error_abort);
    // Let the workers start and go to sleep on an empty list.
    Job warm;
    submit(&warm);
    wait_for(&warm);
    g_usleep(20000);

    ZuvoEvent gate;
    zuvo_event_init(&gate, false);
    Job held[kWorkers], queued[kQueued];
    for (Job &j : held) {
        j.gate = &gate;
        submit(&j);
    }
    // Each held request blocks its worker: all start only if every
    // sleeping worker was woken.
    int64_t deadline = g_get_monotonic_time() + 10 * G_USEC_PER_SEC;
    auto all_started = [&] {
        for (Job &j : held) {
            if (!zatomic_read(&j.started)) {
                return false;
            }
        }
        return true;
    };
    while (!all_started() && g_get_monotonic_time() < deadline) {
        g_usleep(100);
    }
    EXPECT_TRUE(all_started());
    for (int i = 0; i < kQueued; i++) {
        queued[i].value = i;
        submit(&queued[i]);
    }
    zuvo_event_set(&gate);
    for (Job &j : held) {
        wait_for(&j);
    }
    for (int i = 0; i < kQueued; i++) {
        wait_for(&queued[i]);
        EXPECT_EQ(queued[i].result, i);
    }
    zuvo_event_destroy(&gate);
}

// ---- completion at the end of a device access ----

// Polls CTX until *DONE or five seconds pass, so that a completion that was
// lost fails the test instead of hanging it.
bool poll_until(AioContext *ctx, const bool *done)
{
    int64_t deadline = g_get_monotonic_time() + 5 * G_USEC_PER_SEC;
    while (!*done && g_get_monotonic_time() < deadline) {
        aio_poll(ctx, false);
        g_usleep(100);
    }
    return *done;
}

// A request finished on the spot inside a device access neither completes
// inside the call nor wakes the loop's thread; it completes on this thread
// when the access ends, once, with its result.  Around the access, and
// after it, the same request takes the bottom half and wakes the loop.
TEST_F(ThreadPoolTest, FinishedInsideADeviceAccessCompletesWhenTheAccessEnds)
{
    struct Case {
        const char *what;
        bool in_access;
    } cases[] = {{"inside an access", true}, {"outside", false}, {"after an access", false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Job j;
        zuvo_thread_get_self(&j.submitter);
        ZuvoTestLoopAsleep loop(ctx);
        if (c.in_access) {
            thread_pool_device_access_begin();
        }
        ASSERT_NE(thread_pool_complete_aio(-EIO, job_done, &j), nullptr);
        EXPECT_FALSE(j.completed);
        EXPECT_EQ(loop.woken(), !c.in_access);
        if (c.in_access) {
            thread_pool_device_access_end();
            EXPECT_TRUE(j.completed);
            EXPECT_FALSE(loop.woken()) << "nothing left for the loop";
        } else {
            thread_pool_device_access_end(); // no access open: changes nothing
            EXPECT_FALSE(j.completed);
        }
        EXPECT_TRUE(poll_until(ctx, &j.completed));
        EXPECT_EQ(j.result, -EIO);
        EXPECT_TRUE(j.completed_on_submitter);
        j.completed = false;
        aio_poll(ctx, false);
        EXPECT_FALSE(j.completed) << "completed twice";
    }
}

// A poll inside the access (a handler draining its device) finds the
// request's bottom half and completes it there; the end finds nothing left.
TEST_F(ThreadPoolTest, PollInsideADeviceAccessCompletesTheFinishedRequest)
{
    Job j;
    thread_pool_device_access_begin();
    thread_pool_complete_aio(4, job_done, &j);
    EXPECT_TRUE(poll_until(ctx, &j.completed));
    j.completed = false;
    thread_pool_device_access_end();
    EXPECT_FALSE(j.completed) << "completed twice";
    EXPECT_EQ(j.result, 4);
}

// A worker's request that finishes while the access is open is completed
// with the access's own (from the end's walk or from the loop), never lost
// to the end's cancel of the bottom half the worker scheduled.
TEST_F(ThreadPoolTest, WorkerRequestFinishingDuringADeviceAccessIsNotLost)
{
    for (bool finished_before_end : {true, false}) {
        SCOPED_TRACE(finished_before_end ? "worker done before the end" : "worker done after");
        ZuvoEvent gate;
        zuvo_event_init(&gate, false);
        Job worker, spot;
        worker.value = 8;
        worker.gate = &gate;
        submit(&worker);
        while (!zatomic_read(&worker.started)) {
            aio_poll(ctx, false);
            g_usleep(100);
        }
        thread_pool_device_access_begin();
        thread_pool_complete_aio(2, job_done, &spot);
        if (finished_before_end) {
            zuvo_event_set(&gate);
            while (!zatomic_read(&worker.ran)) {
                g_usleep(100);
            }
            g_usleep(2000); // the worker marks it done and schedules
        }
        thread_pool_device_access_end();
        EXPECT_TRUE(spot.completed);
        zuvo_event_set(&gate);
        EXPECT_TRUE(poll_until(ctx, &worker.completed));
        EXPECT_EQ(worker.result, 8);
        zuvo_event_destroy(&gate);
    }
}

struct Chained {
    Job first, second;
    bool second_inside_first = false;
};

void chained_first_done(void *opaque, int ret)
{
    Chained *c = static_cast<Chained *>(opaque);
    job_done(&c->first, ret);
    thread_pool_complete_aio(6, job_done, &c->second);
    c->second_inside_first = c->second.completed;
}

// A callback run at the end of the access that finishes another request on
// the spot (the next piece of a transfer) hands it to the bottom half and
// wakes the loop for it: it completes later, not inside that callback.
TEST_F(ThreadPoolTest, RequestFinishedByACallbackAtTheAccessEndTakesTheBottomHalf)
{
    Chained c;
    ZuvoTestLoopAsleep loop(ctx);
    thread_pool_device_access_begin();
    thread_pool_complete_aio(1, chained_first_done, &c);
    EXPECT_FALSE(loop.woken());
    thread_pool_device_access_end();
    EXPECT_TRUE(loop.woken()) << "the second request needs the loop";
    EXPECT_TRUE(c.first.completed);
    EXPECT_FALSE(c.second_inside_first);
    EXPECT_TRUE(poll_until(ctx, &c.second.completed));
    EXPECT_EQ(c.second.result, 6);
}

// ---- generic pool ----

void generic_item(gpointer opaque, gpointer)
{
    zatomic_inc(static_cast<int *>(opaque));
}

void generic_destroy(gpointer opaque)
{
    zatomic_add(static_cast<int *>(opaque), 100);
}

TEST(GenericThreadPool, WaitReturnsOnceEveryItemRan)
{
    ThreadPool *pool = thread_pool_new();
    thread_pool_wait(pool); // nothing submitted
    int n = 0;
    for (int i = 0; i < 8; i++) {
        thread_pool_submit_immediate(pool, generic_item, &n, nullptr);
    }
    thread_pool_submit_immediate(pool, generic_item, &n, generic_destroy);
    thread_pool_wait(pool);
    EXPECT_EQ(n, 109);
    EXPECT_TRUE(thread_pool_set_max_threads(pool, 2));
    thread_pool_free(pool);
}

TEST(ThreadPoolDeathTest, FreeingWithOutstandingRequestAsserts)
{
    EXPECT_DEATH(
        {
            AioContext *ctx = main_ctx();
            Job j;
            ZuvoEvent gate;
            zuvo_event_init(&gate, false);
            j.gate = &gate;
            thread_pool_submit_aio(job_func, &j, nullptr, nullptr);
            thread_pool_free_aio(aio_get_thread_pool(ctx));
        },
        "pool->head");
}

} // namespace
