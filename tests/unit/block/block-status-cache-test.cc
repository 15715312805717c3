// The data-region cache read without locks from an I/O thread while the
// main loop replaces and invalidates it.
#include "io-test.h"
#include "backends/iothread.h"

#include <atomic>

namespace
{

class BlockStatusCache : public IoTest
{
};

struct Reader {
    BlockDriverState *bs;
    std::atomic<bool> stop{false};
    std::atomic<bool> done{false};
    std::atomic<long> hits{0};
    std::atomic<long> bad{0};
};

void coroutine_fn reader_entry(void *opaque)
{
    Reader *r = static_cast<Reader *>(opaque);
    while (!r->stop.load()) {
        int64_t pnum = 0;
        if (bdrv_bsc_is_data(r->bs, 4096, &pnum)) {
            r->hits++;
            // Every region filled starts at 0 and ends on a 4 KiB step.
            if (pnum <= 0 || pnum % 4096 || pnum > 16 * 4096) {
                r->bad++;
            }
        }
        aio_co_schedule(zuvo_get_current_aio_context(), zuvo_coroutine_self());
        zuvo_coroutine_yield();
    }
    r->done.store(true);
    aio_wait_kick();
}

TEST_F(BlockStatusCache, ReadersInAnIOThreadWhileTheMainLoopFillsAndInvalidates)
{
    io.data.resize(1 * MiB);
    make();
    IOThread *t = iothread_create("bsc-readers", &error_abort);
    Reader r;
    r.bs = bs;
    aio_co_schedule(iothread_get_aio_context(t), zuvo_coroutine_create(reader_entry, &r));

    for (int i = 0; i < 3000; i++) {
        int64_t len = 4096 * (2 + i % 15);
        run_co([&] { bdrv_bsc_fill(bs, 0, len); });
        if (i % 3 == 0) {
            bdrv_bsc_invalidate_range(bs, len - 1, 1);
            int64_t pnum;
            EXPECT_FALSE(bdrv_bsc_is_data(bs, 0, &pnum));
        }
        // Outside the region it never answers.
        int64_t pnum;
        EXPECT_FALSE(bdrv_bsc_is_data(bs, len, &pnum));
    }
    r.stop.store(true);
    AIO_WAIT_WHILE(zuvo_get_aio_context(), !r.done.load());
    iothread_destroy(t);
    EXPECT_EQ(r.bad.load(), 0);
}

} // namespace
