// Request lists, the coroutine task pool, the progress meter and the write
// threshold.
#include "io-test.h"
#include "backends/iothread.h"
#include "block/aio_task.h"
#include "block/progress_meter.h"
#include "block/reqlist.h"
#include "block/write-threshold.h"
#include "monitor/event-seam.h"
#include "zapi/zapi-commands-block-core.h"
#include "zobject/json-writer.h"
#include "zobject/zdict.h"

#include <atomic>
#include <thread>

namespace
{

class RequestHelpers : public BlockTest
{
};

// ---- Request lists ----

TEST_F(RequestHelpers, ConflictsFollowTheLastByteOfEachRange)
{
    struct Case {
        int64_t listed_offset, listed_bytes, offset, bytes;
        bool overlap;
    } cases[] = {
        {0, 10, 10, 10, false}, {10, 10, 0, 10, false}, {0, 10, 9, 1, true},
        {9, 1, 0, 10, true},    {0, 10, 0, 1, true},    {5, 1, 0, 5, false},
        {5, 1, 6, 100, false},  {5, 1, 5, 1, true},     {0, 100, 40, 10, true},
        {40, 10, 0, 100, true}, {0, INT64_MAX / 2, INT64_MAX / 2 - 1, 1, true},
    };
    for (const Case &c : cases) {
        BlockReqList list;
        ZLIST_INIT(&list);
        BlockReq req;
        reqlist_init_req(&list, &req, c.listed_offset, c.listed_bytes);
        EXPECT_EQ(reqlist_find_conflict(&list, c.offset, c.bytes) == &req, c.overlap)
            << "[" << c.listed_offset << ", +" << c.listed_bytes << ") against [" << c.offset
            << ", +" << c.bytes << ")";
    }
}

TEST_F(RequestHelpers, NewEntriesGoFirstAndTheFirstConflictInListOrderWins)
{
    BlockReqList list;
    ZLIST_INIT(&list);
    BlockReq a, b, c;
    reqlist_init_req(&list, &a, 0, 100);
    reqlist_init_req(&list, &b, 200, 100);
    reqlist_init_req(&list, &c, 50, 10);
    EXPECT_EQ(ZLIST_FIRST(&list), &c);
    EXPECT_EQ(reqlist_find_conflict(&list, 55, 1), &c);
    EXPECT_EQ(reqlist_find_conflict(&list, 0, 1000), &c);
    EXPECT_EQ(reqlist_find_conflict(&list, 250, 1), &b);
    EXPECT_EQ(reqlist_find_conflict(&list, 100, 100), nullptr);
    run_co([&] {
        reqlist_remove_req(&c);
        reqlist_remove_req(&b);
    });
    EXPECT_EQ(reqlist_find_conflict(&list, 0, 1000), &a);
}

struct Waiter {
    BlockReqList *list;
    CoMutex *lock;
    int64_t offset, bytes;
    bool all;
    bool waited = false;
    bool done = false;
};

void coroutine_fn waiter_entry(void *opaque)
{
    Waiter *w = static_cast<Waiter *>(opaque);
    if (w->lock) {
        zuvo_co_mutex_lock(w->lock);
    }
    if (w->all) {
        reqlist_wait_all(w->list, w->offset, w->bytes, w->lock);
    } else {
        w->waited = reqlist_wait_one(w->list, w->offset, w->bytes, w->lock);
    }
    if (w->lock) {
        zuvo_co_mutex_unlock(w->lock);
    }
    w->done = true;
}

TEST_F(RequestHelpers, WaitOneWithoutAConflictReturnsAtOnce)
{
    BlockReqList list;
    ZLIST_INIT(&list);
    BlockReq a;
    reqlist_init_req(&list, &a, 0, 10);
    Waiter w{&list, nullptr, 10, 10, false};
    zuvo_coroutine_enter(zuvo_coroutine_create(waiter_entry, &w));
    EXPECT_TRUE(w.done);
    EXPECT_FALSE(w.waited);
}

TEST_F(RequestHelpers, AShrinkWakesWaitersWhichProceedOnceTheRangesPart)
{
    BlockReqList list;
    ZLIST_INIT(&list);
    BlockReq a;
    reqlist_init_req(&list, &a, 0, 100);
    CoMutex lock;
    zuvo_co_mutex_init(&lock);

    Waiter far{&list, &lock, 50, 10, true};
    Waiter near{&list, &lock, 10, 10, true};
    zuvo_coroutine_enter(zuvo_coroutine_create(waiter_entry, &far));
    zuvo_coroutine_enter(zuvo_coroutine_create(waiter_entry, &near));
    run_pending();
    EXPECT_FALSE(far.done);
    EXPECT_FALSE(near.done);

    // The sleepers released the lock: it can be taken.
    bool took = false;
    run_co([&] {
        zuvo_co_mutex_lock(&lock);
        took = true;
        zuvo_co_mutex_unlock(&lock);
    });
    EXPECT_TRUE(took);

    // Keeping the length wakes no one; shortening past the far waiter lets
    // it go while the near one re-checks and sleeps again.
    run_co([&] { reqlist_shrink_req(&a, 100); });
    run_pending();
    EXPECT_FALSE(far.done);
    run_co([&] { reqlist_shrink_req(&a, 50); });
    run_pending();
    EXPECT_TRUE(far.done);
    EXPECT_FALSE(near.done);

    run_co([&] { reqlist_remove_req(&a); });
    run_pending();
    EXPECT_TRUE(near.done);
    EXPECT_TRUE(ZLIST_EMPTY(&list));
}

TEST_F(RequestHelpers, WaitOneReportsItWaitedEvenWhenTheConflictRemains)
{
    BlockReqList list;
    ZLIST_INIT(&list);
    BlockReq a;
    reqlist_init_req(&list, &a, 0, 100);
    Waiter w{&list, nullptr, 0, 10, false};
    zuvo_coroutine_enter(zuvo_coroutine_create(waiter_entry, &w));
    run_co([&] { reqlist_shrink_req(&a, 20); });
    run_pending();
    EXPECT_TRUE(w.done);
    EXPECT_TRUE(w.waited);
    run_co([&] { reqlist_remove_req(&a); });
}

// ---- Task pool ----

struct PoolTask {
    AioTask task;
    int result;
    bool *release;
    std::vector<int> *order;
    int id;
    bool *started;
};

int coroutine_fn pool_task_func(AioTask *t)
{
    PoolTask *p = reinterpret_cast<PoolTask *>(t);
    if (p->started) {
        *p->started = true;
    }
    while (p->release && !*p->release) {
        aio_co_schedule(zuvo_get_current_aio_context(), zuvo_coroutine_self());
        zuvo_coroutine_yield();
    }
    p->order->push_back(p->id);
    return p->result;
}

PoolTask *new_task(int id, int result, bool *release, std::vector<int> *order,
                   bool *started = nullptr)
{
    PoolTask *p = g_new0(PoolTask, 1);
    p->task.func = pool_task_func;
    p->result = result;
    p->release = release;
    p->order = order;
    p->id = id;
    p->started = started;
    return p;
}

struct Releaser {
    bool *release;
    bool *watched;
    bool watched_when_released = true;
};

// Spins a few rounds of the loop, then releases a task, noting whether the
// watched task had started by then.
void coroutine_fn releaser_entry(void *opaque)
{
    Releaser *r = static_cast<Releaser *>(opaque);
    for (int i = 0; i < 20; i++) {
        aio_co_schedule(zuvo_get_current_aio_context(), zuvo_coroutine_self());
        zuvo_coroutine_yield();
    }
    r->watched_when_released = *r->watched;
    *r->release = true;
}

TEST_F(RequestHelpers, AThirdTaskWaitsForASlotAndTheFirstFailureIsTheStatus)
{
    std::vector<int> order;
    bool release[2] = {false, false};
    bool started[3] = {};
    Releaser rel{&release[1], &started[2]};
    int status = 1;
    run_co([&] {
        AioTaskPool *pool = aio_task_pool_new(2);
        aio_task_pool_start_task(pool, &new_task(0, -EIO, &release[0], &order, &started[0])->task);
        // The task ran to its first yield before the start returned.
        EXPECT_TRUE(started[0]);
        aio_task_pool_start_task(pool,
                                 &new_task(1, -ENOSPC, &release[1], &order, &started[1])->task);
        EXPECT_TRUE(started[1]);
        aio_co_schedule(zuvo_get_current_aio_context(),
                        zuvo_coroutine_create(releaser_entry, &rel));
        aio_task_pool_start_task(pool, &new_task(2, 0, nullptr, &order, &started[2])->task);
        // The third one started only once the second had ended.
        EXPECT_FALSE(rel.watched_when_released);
        EXPECT_EQ(order, (std::vector<int>{1, 2}));
        EXPECT_EQ(aio_task_pool_status(pool), -ENOSPC);
        release[0] = true;
        aio_task_pool_wait_all(pool);
        status = aio_task_pool_status(pool);
        aio_task_pool_free(pool);
    });
    EXPECT_EQ(order, (std::vector<int>{1, 2, 0}));
    // Later failures and successes leave the first failure in place.
    EXPECT_EQ(status, -ENOSPC);
}

TEST_F(RequestHelpers, StatusOfNoPoolIsZeroAndWaitingOnAnIdlePoolReturns)
{
    EXPECT_EQ(aio_task_pool_status(nullptr), 0);
    std::vector<int> order;
    run_co([&] {
        AioTaskPool *pool = aio_task_pool_new(1);
        aio_task_pool_wait_all(pool);
        aio_task_pool_wait_slot(pool);
        // A task that never yields ends inside its start.
        aio_task_pool_start_task(pool, &new_task(7, 5, nullptr, &order)->task);
        EXPECT_EQ(order, (std::vector<int>{7}));
        // Positive results are not failures.
        EXPECT_EQ(aio_task_pool_status(pool), 0);
        aio_task_pool_free(pool);
    });
    aio_task_pool_free(nullptr);
}

// The pool's coroutines in an I/O thread's context.
struct IoThreadPoolRun {
    std::atomic<bool> done{false};
    int status = 1;
    std::vector<int> order;
};

void coroutine_fn iothread_pool_entry(void *opaque)
{
    IoThreadPoolRun *r = static_cast<IoThreadPoolRun *>(opaque);
    bool release = false;
    AioTaskPool *pool = aio_task_pool_new(3);
    for (int i = 0; i < 12; i++) {
        aio_task_pool_start_task(pool,
                                 &new_task(i, i == 5 ? -EINVAL : 0, &release, &r->order)->task);
        if (i == 2) {
            release = true;
        }
    }
    aio_task_pool_wait_all(pool);
    r->status = aio_task_pool_status(pool);
    aio_task_pool_free(pool);
    r->done.store(true);
    aio_wait_kick();
}

TEST_F(RequestHelpers, APoolRunsInAnIOThreadContext)
{
    IOThread *t = iothread_create("pool-tasks", &error_abort);
    IoThreadPoolRun r;
    aio_co_schedule(iothread_get_aio_context(t), zuvo_coroutine_create(iothread_pool_entry, &r));
    AIO_WAIT_WHILE(zuvo_get_aio_context(), !r.done.load());
    iothread_destroy(t);
    EXPECT_EQ(r.order.size(), 12u);
    EXPECT_EQ(r.status, -EINVAL);
}

// ---- Progress meter ----

TEST_F(RequestHelpers, ProgressMeterKeepsDoneAndTotal)
{
    ProgressMeter pm;
    progress_init(&pm);
    uint64_t cur = 1, total = 1;
    progress_get_snapshot(&pm, &cur, &total);
    EXPECT_EQ(cur, 0u);
    EXPECT_EQ(total, 0u);
    progress_set_remaining(&pm, 100);
    progress_work_done(&pm, 30);
    progress_get_snapshot(&pm, &cur, &total);
    EXPECT_EQ(cur, 30u);
    EXPECT_EQ(total, 100u);
    // The estimate is rebuilt from what is done.
    progress_set_remaining(&pm, 100);
    progress_increase_remaining(&pm, 5);
    progress_get_snapshot(&pm, &cur, &total);
    EXPECT_EQ(cur, 30u);
    EXPECT_EQ(total, 135u);

    // Updates from several threads are all counted.
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; i++) {
        threads.emplace_back([&] {
            for (int j = 0; j < 10000; j++) {
                progress_work_done(&pm, 1);
                progress_increase_remaining(&pm, 1);
            }
        });
    }
    for (auto &th : threads) {
        th.join();
    }
    progress_get_snapshot(&pm, &cur, &total);
    EXPECT_EQ(cur, 40030u);
    EXPECT_EQ(total, 40135u);
    progress_destroy(&pm);
}

// ---- Write threshold ----

std::vector<std::string> &threshold_events()
{
    static std::vector<std::string> events;
    return events;
}

void watch_threshold(ZAPIEvent, ZDict *zmp)
{
    if (strcmp(zdict_get_str(zmp, "event"), "BLOCK_WRITE_THRESHOLD")) {
        return;
    }
    GString *json = zobject_to_json(zdict_get(zmp, "data"));
    threshold_events().push_back(json->str);
    g_string_free(json, true);
}

class WriteThreshold : public IoTest
{
  protected:
    void SetUp() override
    {
        IoTest::SetUp();
        threshold_events().clear();
        zapi_event_set_watcher(watch_threshold);
        io.name = "n0";
        io.data.resize(4 * MiB);
        make();
    }
    void TearDown() override
    {
        zapi_event_set_watcher(nullptr);
        IoTest::TearDown();
    }
};

TEST_F(WriteThreshold, AWritePastTheThresholdSendsOneEventAndDisarmsIt)
{
    zmp_block_set_write_threshold("n0", 1048576, &error_abort);
    EXPECT_EQ(bdrv_write_threshold_get(bs), 1048576u);
    // Ending exactly at the threshold does not pass it.
    EXPECT_EQ(write(1048576 - 4096, pattern(4096, 1)), 0);
    EXPECT_TRUE(threshold_events().empty());
    EXPECT_EQ(write(1048576 - 1024, pattern(4096, 2)), 0);
    EXPECT_EQ(threshold_events(),
              (std::vector<std::string>{
                  R"({"node-name": "n0", "write-threshold": 1048576, "amount-exceeded": 3072})"}));
    EXPECT_EQ(bdrv_write_threshold_get(bs), 0u);
    EXPECT_EQ(write(1048576 - 1024, pattern(4096, 3)), 0);
    EXPECT_EQ(zero(2 * MiB, 4096), 0);
    EXPECT_EQ(threshold_events().size(), 1u);

    // Zero writes are write-like too; 0 disarms.
    zmp_block_set_write_threshold("n0", 2 * MiB, &error_abort);
    EXPECT_EQ(zero(2 * MiB, 512), 0);
    EXPECT_EQ(threshold_events().size(), 2u);
    zmp_block_set_write_threshold("n0", 2 * MiB, &error_abort);
    zmp_block_set_write_threshold("n0", 0, &error_abort);
    EXPECT_EQ(write(3 * MiB, pattern(4096, 4)), 0);
    EXPECT_EQ(threshold_events().size(), 2u);
}

TEST_F(WriteThreshold, ThresholdsAboveTwoToThe63AreUnsigned)
{
    const uint64_t big = (UINT64_C(1) << 63) + 1;
    zmp_block_set_write_threshold("n0", big, &error_abort);
    EXPECT_EQ(bdrv_write_threshold_get(bs), big);
    bdrv_write_threshold_check_write(bs, INT64_MAX, 4);
    ASSERT_EQ(threshold_events().size(), 1u);
    EXPECT_EQ(threshold_events()[0], R"({"node-name": "n0", "write-threshold": 9223372036854775809, )"
                                     R"("amount-exceeded": 2})");
}

TEST_F(WriteThreshold, AnUnknownNodeIsNotFound)
{
    Error *err = nullptr;
    zmp_block_set_write_threshold("nx", 4096, &err);
    EXPECT_EQ(take_error(err), "Device 'nx' not found");
    EXPECT_EQ(bdrv_write_threshold_get(bs), 0u);
}

struct ThresholdWriter {
    BlockDriverState *bs;
    std::atomic<bool> stop{false};
    std::atomic<bool> done{false};
    std::atomic<long> rounds{0};
};

void coroutine_fn threshold_writer_entry(void *opaque)
{
    ThresholdWriter *w = static_cast<ThresholdWriter *>(opaque);
    while (!w->stop.load()) {
        bdrv_write_threshold_check_write(w->bs, (w->rounds.load() % 64) * 4096, 4096);
        w->rounds++;
        aio_co_schedule(zuvo_get_current_aio_context(), zuvo_coroutine_self());
        zuvo_coroutine_yield();
    }
    w->done.store(true);
    aio_wait_kick();
}

TEST_F(WriteThreshold, SetFromTheMainLoopWhileAnIOThreadWrites)
{
    zapi_event_set_watcher(nullptr);
    IOThread *t = iothread_create("threshold-writer", &error_abort);
    ThresholdWriter w;
    w.bs = bs;
    aio_co_schedule(iothread_get_aio_context(t), zuvo_coroutine_create(threshold_writer_entry, &w));
    for (long i = 0; w.rounds.load() < 5000; i++) {
        // Far beyond every write most of the time, sometimes within reach.
        bdrv_write_threshold_set(bs, i % 100 ? UINT64_C(1) << 40 : 128 * 1024);
    }
    w.stop.store(true);
    AIO_WAIT_WHILE(zuvo_get_aio_context(), !w.done.load());
    iothread_destroy(t);
}

} // namespace
