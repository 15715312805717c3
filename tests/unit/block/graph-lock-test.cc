// The block graph lock: reader counts per context, readers parked behind a
// writer, readers that move between contexts or outlive theirs, the drain
// of the writer's two variants, bottom halves at unlock, and a stress of
// I/O-thread readers against a main-loop writer.
#include "block-test.h"
#include "backends/iothread.h"
#include "util/coroutine.h"
#include "util/thread.h"

#include <atomic>

namespace
{

uint32_t main_reader_count()
{
    return zuvo_get_aio_context()->bdrv_graph->reader_count;
}

class BdrvGraphLock : public BlockTest
{
};

struct ReaderState {
    bool locked = false;
    bool finished = false;
    uint32_t count_while_held = 0;
    AioContext *other = nullptr;
};

// Takes the read lock, notes the count, yields while holding it, then
// releases it when entered again.
void coroutine_fn hold_read_lock(void *opaque)
{
    ReaderState *s = static_cast<ReaderState *>(opaque);
    bdrv_graph_co_rdlock();
    s->locked = true;
    s->count_while_held = main_reader_count();
    zuvo_coroutine_yield();
    bdrv_graph_co_rdunlock();
    s->finished = true;
}

TEST_F(BdrvGraphLock, ReadLockWithoutWriterCountsInItsContext)
{
    uint32_t before = main_reader_count();
    ReaderState s;
    Coroutine *co = zuvo_coroutine_create(hold_read_lock, &s);
    zuvo_coroutine_enter(co);
    ASSERT_TRUE(s.locked);
    EXPECT_EQ(s.count_while_held, before + 1);
    EXPECT_EQ(main_reader_count(), before + 1);
    zuvo_coroutine_enter(co);
    EXPECT_TRUE(s.finished);
    EXPECT_EQ(main_reader_count(), before);
}

TEST_F(BdrvGraphLock, ReaderArrivingUnderTheWriterSleepsUntilTheUnlock)
{
    uint32_t before = main_reader_count();
    bdrv_graph_wrlock();
    EXPECT_TRUE(bdrv_graph_has_writer());

    ReaderState s;
    Coroutine *co = zuvo_coroutine_create(hold_read_lock, &s);
    zuvo_coroutine_enter(co);
    EXPECT_FALSE(s.locked);
    // A parked reader is not counted: a writer would wait for it forever.
    EXPECT_EQ(main_reader_count(), before);
    run_pending();
    EXPECT_FALSE(s.locked);

    bdrv_graph_wrunlock();
    run_pending();
    ASSERT_TRUE(s.locked);
    EXPECT_EQ(s.count_while_held, before + 1);
    zuvo_coroutine_enter(co);
    EXPECT_TRUE(s.finished);
    EXPECT_EQ(main_reader_count(), before);
}

void coroutine_fn read_lock_across_contexts(void *opaque)
{
    ReaderState *s = static_cast<ReaderState *>(opaque);
    AioContext *home = zuvo_get_aio_context();
    bdrv_graph_co_rdlock();
    aio_co_reschedule_self(s->other);
    bdrv_graph_co_rdunlock();
    aio_co_reschedule_self(home);
    s->finished = true;
}

TEST_F(BdrvGraphLock, ReleaseInAnotherContextWrapsBothCountersAndTheSumIsZero)
{
    IOThread *io = iothread_create("graph-lock-cross", &error_abort);
    AioContext *io_ctx = iothread_get_aio_context(io);
    uint32_t main_before = main_reader_count();
    uint32_t io_before = io_ctx->bdrv_graph->reader_count;

    ReaderState s;
    s.other = io_ctx;
    Coroutine *co = zuvo_coroutine_create(read_lock_across_contexts, &s);
    zuvo_coroutine_enter(co);
    while (!s.finished) {
        aio_poll(zuvo_get_aio_context(), true);
    }

    EXPECT_EQ(main_reader_count(), main_before + 1);
    EXPECT_EQ(io_ctx->bdrv_graph->reader_count, io_before - 1);
    EXPECT_EQ(io_ctx->bdrv_graph->reader_count + main_reader_count(), io_before + main_before);
    // The writer counts the sum, which is back where it was.
    bdrv_graph_wrlock();
    bdrv_graph_wrunlock();

    iothread_destroy(io);
}

struct OrphanState {
    ZuvoEvent locked;
    int polls = 0;
    Coroutine *releaser = nullptr;
    bool released = false;
};

void coroutine_fn take_and_keep_read_lock(void *opaque)
{
    OrphanState *s = static_cast<OrphanState *>(opaque);
    bdrv_graph_co_rdlock();
    zuvo_event_set(&s->locked);
}

// Stands for the orphaned reader leaving: a release counted in the main
// context brings the sum back to zero.
void coroutine_fn release_one_reader(void *opaque)
{
    OrphanState *s = static_cast<OrphanState *>(opaque);
    bdrv_graph_co_rdunlock();
    s->released = true;
}

void count_writer_polls(void *opaque)
{
    OrphanState *s = static_cast<OrphanState *>(opaque);
    if (++s->polls < 5) {
        aio_bh_schedule_oneshot(zuvo_get_aio_context(), count_writer_polls, s);
        return;
    }
    zuvo_coroutine_enter(s->releaser);
}

TEST_F(BdrvGraphLock, ReadersOfADestroyedContextKeepTheWriterWaiting)
{
    IOThread *io = iothread_create("graph-lock-orphan", &error_abort);
    uint32_t orphans_before = bdrv_graph_orphaned_reader_count();

    OrphanState s;
    zuvo_event_init(&s.locked, false);
    aio_co_schedule(iothread_get_aio_context(io),
                    zuvo_coroutine_create(take_and_keep_read_lock, &s));
    zuvo_event_wait(&s.locked);
    zuvo_event_destroy(&s.locked);
    iothread_destroy(io);
    EXPECT_EQ(bdrv_graph_orphaned_reader_count(), orphans_before + 1);

    s.releaser = zuvo_coroutine_create(release_one_reader, &s);
    aio_bh_schedule_oneshot(zuvo_get_aio_context(), count_writer_polls, &s);
    bdrv_graph_wrlock();
    // The writer went on polling until the sum came back to zero.
    EXPECT_TRUE(s.released);
    EXPECT_EQ(s.polls, 5);
    bdrv_graph_wrunlock();
}

TEST_F(BdrvGraphLock, DrainedVariantDrainsUntilTheUnlockPlainOneOnlyWhileTaking)
{
    BlockDriverState *bs = test_node_new(&bdrv_test_leaf, "gl-node");

    bdrv_graph_wrlock_drained();
    EXPECT_EQ(bdrv_graph_wrlock_quiesced_counter(), 1);
    EXPECT_EQ(bs->quiesce_counter, 1);
    bdrv_graph_wrunlock();
    EXPECT_EQ(bdrv_graph_wrlock_quiesced_counter(), 0);
    EXPECT_EQ(bs->quiesce_counter, 0);

    take_log();
    bdrv_graph_wrlock();
    // The plain variant ended its own drain before it returned.
    EXPECT_EQ(bs->quiesce_counter, 0);
    EXPECT_EQ(take_log(), (std::vector<std::string>{"drain_begin:gl-node", "drain_end:gl-node"}));
    bdrv_graph_wrunlock();
    EXPECT_EQ(bs->quiesce_counter, 0);

    bdrv_unref(bs);
}

void set_flag(void *opaque)
{
    *static_cast<bool *>(opaque) = true;
}

TEST_F(BdrvGraphLock, BottomHalfScheduledUnderTheWriteLockHasRunAtUnlock)
{
    bool ran = false;
    bdrv_graph_wrlock();
    aio_bh_schedule_oneshot(zuvo_get_aio_context(), set_flag, &ran);
    EXPECT_FALSE(ran);
    bdrv_graph_wrunlock();
    EXPECT_TRUE(ran);
    EXPECT_FALSE(bdrv_graph_has_writer());
}

using BdrvGraphLockDeathTest = BdrvGraphLock;

TEST_F(BdrvGraphLockDeathTest, NestedWriteLockAndWriteLockFromACoroutineAbort)
{
    EXPECT_DEATH(
        {
            bdrv_graph_wrlock();
            bdrv_graph_wrlock();
        },
        "has_writer");
    EXPECT_DEATH(
        {
            Coroutine *co = zuvo_coroutine_create([](void *) { bdrv_graph_wrlock(); }, nullptr);
            zuvo_coroutine_enter(co);
        },
        "zuvo_in_coroutine");
}

// ---- Stress ----

struct StressShared {
    std::atomic<bool> in_write{false};
    std::atomic<bool> stop{false};
    std::atomic<long> violations{0};
    std::atomic<long> read_sections{0};
};

struct StressReader {
    StressShared *shared = nullptr;
    ZuvoEvent done;
};

void coroutine_fn stress_reader(void *opaque)
{
    StressReader *r = static_cast<StressReader *>(opaque);
    AioContext *ctx = zuvo_get_current_aio_context();
    while (!r->shared->stop.load()) {
        bdrv_graph_co_rdlock();
        if (r->shared->in_write.load()) {
            r->shared->violations++;
        }
        r->shared->read_sections++;
        bdrv_graph_co_rdunlock();
        // Lets the thread's loop run, and the writer find no reader.
        aio_co_schedule(ctx, zuvo_coroutine_self());
        zuvo_coroutine_yield();
    }
    zuvo_event_set(&r->done);
}

class BdrvGraphLockStress : public BdrvGraphLock
{
};

TEST_F(BdrvGraphLockStress, ReadersInFourIOThreadsNeverSeeTheWriteSection)
{
    constexpr int threads = 4;
    StressShared shared;
    IOThread *io[threads];
    StressReader readers[threads];
    for (int i = 0; i < threads; i++) {
        g_autofree char *id = g_strdup_printf("graph-lock-stress%d", i);
        io[i] = iothread_create(id, &error_abort);
        readers[i].shared = &shared;
        zuvo_event_init(&readers[i].done, false);
        aio_co_schedule(iothread_get_aio_context(io[i]),
                        zuvo_coroutine_create(stress_reader, &readers[i]));
    }

    for (int i = 0; i < 1000; i++) {
        bdrv_graph_wrlock();
        shared.in_write.store(true);
        shared.in_write.store(false);
        bdrv_graph_wrunlock();
    }
    long sections = shared.read_sections.load();
    shared.stop.store(true);
    for (int i = 0; i < threads; i++) {
        zuvo_event_wait(&readers[i].done);
        zuvo_event_destroy(&readers[i].done);
        iothread_destroy(io[i]);
    }

    EXPECT_EQ(shared.violations.load(), 0);
    EXPECT_GT(sections, 0);
}

} // namespace
