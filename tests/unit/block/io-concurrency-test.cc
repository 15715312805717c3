// Overlapping unaligned writes from many coroutines at once: with the
// driver yielding inside every call, a read-modify-write that were not
// serialised would write a neighbour's sector back with old data.  Run
// in the main loop and with the node in an I/O thread.
#include "io-test.h"
#include "backends/iothread.h"

#include <atomic>
#include <random>

namespace
{

constexpr int writers = 16;
constexpr int64_t area = 64 * KiB;

// The sector content writer W gives sector S.
std::vector<uint8_t> sector_of(int w, int64_t s)
{
    std::vector<uint8_t> v(512);
    for (int i = 0; i < 512; i++) {
        v[i] = (uint8_t)(w * 16 + (s & 15) + i * 0);
    }
    v[0] = (uint8_t)(w + 1);
    v[1] = (uint8_t)s;
    return v;
}

struct Write {
    IoTest *t;
    int w;
    int64_t offset;
    int64_t bytes;
    int ret = 1;
    std::atomic<int> *left;
};

void coroutine_fn write_entry(void *opaque)
{
    Write *wr = static_cast<Write *>(opaque);
    std::vector<uint8_t> buf;
    for (int64_t s = wr->offset / 512; s < (wr->offset + wr->bytes) / 512; s++) {
        std::vector<uint8_t> sec = sector_of(wr->w, s);
        buf.insert(buf.end(), sec.begin(), sec.end());
    }
    bdrv_graph_co_rdlock();
    wr->ret = bdrv_co_pwrite(wr->t->child, wr->offset, wr->bytes, buf.data(), 0);
    bdrv_graph_co_rdunlock();
    wr->left->fetch_sub(1);
    aio_wait_kick();
}

class IoConcurrency : public IoTest
{
  protected:
    // One round of WRITERS overlapping writes entered in CTX; checks that
    // each written sector holds exactly one of its writers' data and
    // every other sector its old data.
    void round(std::mt19937 &rng, AioContext *ctx)
    {
        std::vector<uint8_t> before = io.data;
        std::atomic<int> left{writers};
        Write w[writers];
        for (int i = 0; i < writers; i++) {
            // Sector-aligned, never aligned to the node's 4096.
            int64_t sectors = 1 + rng() % 12;
            int64_t first = rng() % (area / 512 - sectors);
            w[i] = {this, i, first * 512, sectors * 512, 1, &left};
        }
        for (int i = 0; i < writers; i++) {
            aio_co_schedule(ctx, zuvo_coroutine_create(write_entry, &w[i]));
        }
        AIO_WAIT_WHILE(zuvo_get_aio_context(), left.load() != 0);
        for (int i = 0; i < writers; i++) {
            ASSERT_EQ(w[i].ret, 0);
        }
        for (int64_t s = 0; s < area / 512; s++) {
            std::vector<uint8_t> got(io.data.begin() + s * 512, io.data.begin() + (s + 1) * 512);
            bool covered = false, matches = false;
            for (int i = 0; i < writers; i++) {
                if (s * 512 >= w[i].offset && s * 512 < w[i].offset + w[i].bytes) {
                    covered = true;
                    matches |= got == sector_of(i, s);
                }
            }
            if (covered) {
                ASSERT_TRUE(matches) << "sector " << s << " lost its writer's data";
            } else {
                ASSERT_TRUE(std::equal(got.begin(), got.end(), before.begin() + s * 512))
                    << "sector " << s << " changed without a writer";
            }
        }
    }
};

TEST_F(IoConcurrency, OverlappingUnalignedWritesLoseNoNeighbour)
{
    io.request_alignment = 4096;
    io.data = pattern(area, 1);
    make();
    io.yield_calls = true;
    std::mt19937 rng(7);
    for (int r = 0; r < 20; r++) {
        round(rng, zuvo_get_aio_context());
    }
    // The edges were read back and serialised: many reads happened.
    EXPECT_GT(io.only({"read"}).size(), 100u);
    EXPECT_EQ(io.violations, 0);
}

TEST_F(IoConcurrency, OverlappingWritesInAnIOThread)
{
    io.request_alignment = 4096;
    io.data = pattern(area, 2);
    root.movable = true;
    make();
    IOThread *iothread = iothread_create("io-concurrency", &error_abort);
    AioContext *ctx = iothread_get_aio_context(iothread);
    ASSERT_EQ(bdrv_try_change_aio_context(bs, ctx, nullptr, &error_abort), 0);
    io.yield_calls = true;
    std::mt19937 rng(8);
    for (int r = 0; r < 10; r++) {
        round(rng, ctx);
    }
    io.yield_calls = false;
    ASSERT_EQ(bdrv_try_change_aio_context(bs, zuvo_get_aio_context(), nullptr, &error_abort), 0);
    iothread_destroy(iothread);
}

} // namespace
