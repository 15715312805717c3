// A backend whose requests are submitted in an I/O thread's context while
// the main loop drains it over and over: every drain must return, no
// request may run inside a drained section, and every request completes
// exactly once.
#include "io-test.h"

#include "backends/iothread.h"
#include "block/block-backend-int.h"
#include "util/iov.h"

#include <atomic>

namespace
{

class BlkBackendThreads : public BlockTest
{
};

struct Submitter {
    BlockBackend *blk = nullptr;
    AioContext *ctx = nullptr;
    std::atomic<bool> stop{false};
    std::atomic<int> submitted{0};
    std::atomic<int> completed{0};
    std::atomic<int> failed{0};
    std::atomic<int> in_drain_runs{0};
    std::atomic<bool> idle{false};
    std::vector<uint8_t> buf = pattern(4096, 7);
    ZUVOIOVector qiov = {};
    unsigned n = 0;
};

void submit_one(Submitter *s);

void request_done(void *opaque, int ret)
{
    Submitter *s = static_cast<Submitter *>(opaque);
    if (ret < 0) {
        s->failed++;
    }
    s->completed++;
    if (s->stop) {
        s->idle = true;
        return;
    }
    submit_one(s);
}

void submit_one(Submitter *s)
{
    s->submitted++;
    int64_t offset = (s->n++ % 15) * 4096;
    if (s->n % 2) {
        blk_aio_pwritev(s->blk, offset, &s->qiov, 0, request_done, s);
    } else {
        blk_aio_preadv(s->blk, offset, &s->qiov, 0, request_done, s);
    }
}

void start_bh(void *opaque)
{
    submit_one(static_cast<Submitter *>(opaque));
}

TEST_F(BlkBackendThreads, RequestsFromAnIOThreadWhileTheMainLoopDrains)
{
    TestIo io;
    io.data.resize(65536);
    io.yield_calls = true;
    BlockDriverState *bs = test_io_node_new(&io);
    BlockBackend *blk = blk_new_with_bs(bs, BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE,
                                        BLK_PERM_ALL, &error_abort);
    bdrv_unref(bs);
    IOThread *t = iothread_create("blk-threads", &error_abort);
    AioContext *ctx = iothread_get_aio_context(t);
    ASSERT_EQ(blk_set_aio_context(blk, ctx, &error_abort), 0);
    EXPECT_EQ(blk_get_aio_context(blk), ctx);

    Submitter s;
    s.blk = blk;
    s.ctx = ctx;
    zuvo_iovec_init_buf(&s.qiov, s.buf.data(), s.buf.size());
    aio_bh_schedule_oneshot(ctx, start_bh, &s);

    for (int i = 0; i < 1000; i++) {
        bdrv_drained_begin(bs);
        // Quiesced: nothing of the backend is in flight, and nothing
        // starts until the end.
        EXPECT_EQ(zatomic_read(&blk->in_flight), 0u);
        int before = s.completed;
        if (i % 50 == 0) {
            g_usleep(200);
        }
        EXPECT_EQ(s.completed.load(), before) << "a request ran inside the section";
        bdrv_drained_end(bs);
        if (i % 100 == 0) {
            blk_drain(blk);
        }
        if (i % 10 == 0) {
            // Give the I/O thread a turn between sections: back-to-back
            // drains on a slow (sanitised) build could otherwise starve it,
            // and the test would prove nothing about requests in flight.
            int seen = s.completed;
            int64_t deadline = g_get_monotonic_time() + 10 * G_USEC_PER_SEC;
            while (s.completed.load() == seen && g_get_monotonic_time() < deadline) {
                g_usleep(100);
            }
            ASSERT_GT(s.completed.load(), seen) << "the I/O thread made no progress";
        }
    }
    s.stop = true;
    while (!s.idle) {
        aio_poll(zuvo_get_aio_context(), false);
    }
    blk_drain(blk);
    EXPECT_EQ(s.completed.load(), s.submitted.load());
    EXPECT_EQ(s.failed.load(), 0);
    EXPECT_GT(s.completed.load(), 100);

    ASSERT_EQ(blk_set_aio_context(blk, zuvo_get_aio_context(), &error_abort), 0);
    blk_unref(blk);
    iothread_destroy(t);
}

// Two members of one throttle group, each backend in its own I/O thread,
// submitting in their threads while the main loop drains them; the limit
// binds now and then, so turns pass between the threads.
TEST_F(BlkBackendThreads, GroupMembersInTwoIOThreads)
{
    struct Side {
        TestIo io;
        BlockBackend *blk = nullptr;
        IOThread *t = nullptr;
        Submitter s;
    } sides[2];
    for (int i = 0; i < 2; i++) {
        Side &d = sides[i];
        d.io.name = "tg" + std::to_string(i);
        d.io.data.resize(65536);
        BlockDriverState *bs = test_io_node_new(&d.io);
        d.blk = blk_new_with_bs(bs, BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE, BLK_PERM_ALL,
                                &error_abort);
        bdrv_unref(bs);
        blk_io_limits_enable(d.blk, "threads");
        d.t = iothread_create(("blk-tg" + std::to_string(i)).c_str(), &error_abort);
        ASSERT_EQ(blk_set_aio_context(d.blk, iothread_get_aio_context(d.t), &error_abort), 0);
    }
    ThrottleConfig cfg;
    throttle_config_init(&cfg);
    cfg.buckets[THROTTLE_OPS_TOTAL].avg = 20000;
    blk_set_io_limits(sides[0].blk, &cfg);

    for (Side &d : sides) {
        d.s.blk = d.blk;
        d.s.ctx = iothread_get_aio_context(d.t);
        zuvo_iovec_init_buf(&d.s.qiov, d.s.buf.data(), d.s.buf.size());
        aio_bh_schedule_oneshot(d.s.ctx, start_bh, &d.s);
    }
    for (int i = 0; i < 300; i++) {
        Side &d = sides[i % 2];
        blk_drain(d.blk);
        g_usleep(500);
    }
    for (Side &d : sides) {
        d.s.stop = true;
    }
    for (Side &d : sides) {
        while (!d.s.idle) {
            aio_poll(zuvo_get_aio_context(), false);
            g_usleep(100);
        }
        blk_drain(d.blk);
        EXPECT_EQ(d.s.completed.load(), d.s.submitted.load());
        EXPECT_EQ(d.s.failed.load(), 0);
        EXPECT_GT(d.s.completed.load(), 10);
    }
    for (Side &d : sides) {
        blk_io_limits_disable(d.blk);
        ASSERT_EQ(blk_set_aio_context(d.blk, zuvo_get_aio_context(), &error_abort), 0);
        blk_unref(d.blk);
        iothread_destroy(d.t);
    }
}

} // namespace
