// Block status of one node and down backing chains: the end of the image,
// protocol nodes without a status operation, filters, the cache of a
// protocol node's data region, unallocated ranges, short backing files,
// the depth of the allocating layer and whole-image zero tests.
#include "io-test.h"

namespace
{

using Calls = std::vector<TestIoCall>;

class BlockStatus : public IoTest
{
  protected:
    struct Answer {
        int ret;
        int64_t pnum;
        int64_t map;
        BlockDriverState *file;
    };

    Answer status(BlockDriverState *node, int64_t offset, int64_t bytes)
    {
        Answer a = {};
        run_co(
            [&] { a.ret = bdrv_co_block_status(node, offset, bytes, &a.pnum, &a.map, &a.file); });
        return a;
    }

    Answer above(BlockDriverState *node, BlockDriverState *base, int64_t offset, int64_t bytes,
                 int *depth = nullptr)
    {
        Answer a = {};
        run_co([&] {
            a.ret = bdrv_co_common_block_status_above(node, base, false, BDRV_QUERY_PRECISE, offset,
                                                      bytes, &a.pnum, &a.map, &a.file, depth);
        });
        return a;
    }
};

constexpr int DATA = BDRV_STATUS_DATA;
constexpr int ZERO = BDRV_STATUS_ZERO;
constexpr int VALID = BDRV_STATUS_OFFSET_VALID;
constexpr int ALLOC = BDRV_STATUS_ALLOCATED;
constexpr int EOF_ = BDRV_STATUS_EOF;

TEST_F(BlockStatus, ProtocolNodeWithoutStatusOperation)
{
    io.data.resize(1 * MiB);
    make();
    struct Row {
        int64_t offset, bytes;
        int ret;
        int64_t pnum;
    };
    const Row rows[] = {
        {0, 4096, DATA | ALLOC | VALID, 4096},
        {4096, 2 * MiB, DATA | ALLOC | VALID | EOF_, MiB - 4096},
        {MiB - 512, 512, DATA | ALLOC | VALID | EOF_, 512},
        {MiB, 512, EOF_, 0},
        {2 * MiB, 512, EOF_, 0},
        {100, 0, 0, 0},
    };
    for (const Row &r : rows) {
        Answer a = status(bs, r.offset, r.bytes);
        EXPECT_EQ(a.ret, r.ret) << r.offset << "+" << r.bytes;
        EXPECT_EQ(a.pnum, r.pnum) << r.offset << "+" << r.bytes;
        if (r.ret & VALID) {
            EXPECT_EQ(a.map, r.offset);
            EXPECT_EQ(a.file, bs);
        } else {
            EXPECT_EQ(a.file, nullptr);
        }
    }
}

TEST_F(BlockStatus, FilterForwardsAtTheSameOffset)
{
    io.data.resize(1 * MiB);
    io.status_hook = true;
    io.extents = {{65536, 65536, ZERO}};
    BlockDriverState *leaf = test_io_node_new(&io);
    BlockDriverState *filter = test_node_new(&bdrv_test_recfilter, "filter");
    test_attach(filter, leaf, "file", BDRV_CHILD_FILTERED | BDRV_CHILD_PRIMARY, &error_abort);
    bdrv_unref(leaf);
    bdrv_refresh_limits(filter, nullptr, &error_abort);

    Answer a = status(filter, 70000, 10000);
    EXPECT_EQ(a.ret, ZERO | ALLOC);
    EXPECT_EQ(a.pnum, 10000);
    a = status(filter, 4096, 8192);
    EXPECT_EQ(a.ret, DATA | VALID | ALLOC);
    EXPECT_EQ(a.map, 4096);
    EXPECT_EQ(a.file, leaf);
    EXPECT_EQ(io.only({"status"}), (Calls{{"status", 69632, 10752, BDRV_QUERY_PRECISE},
                                          {"status", 4096, 8192, BDRV_QUERY_PRECISE}}));
    bdrv_unref(filter);
}

TEST_F(BlockStatus, CacheAnswersInsideADataRegionUntilAZeroWriteOrDiscard)
{
    io.data.resize(1 * MiB);
    io.status_hook = true;
    io.discard_hook = true;
    make(BDRV_OPEN_READ_WRITE | BDRV_OPEN_UNMAP);

    auto queries = [&] { return io.only({"status"}).size(); };
    Answer a = status(bs, 0, 4096);
    EXPECT_EQ(a.ret, DATA | VALID | ALLOC);
    a = status(bs, 8192, 4096);
    EXPECT_EQ(a.ret, DATA | VALID | ALLOC);
    EXPECT_EQ(a.map, 8192);
    EXPECT_EQ(a.file, bs);
    EXPECT_EQ(queries(), 1u);

    // A data write keeps it.
    ASSERT_EQ(write(4096, pattern(4096, 1)), 0);
    status(bs, 16384, 512);
    EXPECT_EQ(queries(), 1u);

    // A zero write inside forgets it.
    ASSERT_EQ(zero(32768, 4096), 0);
    status(bs, 16384, 512);
    EXPECT_EQ(queries(), 2u);
    status(bs, 20480, 512);
    EXPECT_EQ(queries(), 2u);

    // So does a discard.
    int ret = 1;
    run_co([&] { ret = bdrv_co_pdiscard(child, 65536, 4096); });
    ASSERT_EQ(ret, 0);
    status(bs, 0, 512);
    EXPECT_EQ(queries(), 3u);
}

// A query that answers while a zero write is under way, and a region cut
// away and grown again: the next query after the change asks the driver,
// which knows the new state.
TEST_F(BlockStatus, TheCacheForgetsWhatAChangeUnderWayOrATruncationTookAway)
{
    io.data.resize(1 * MiB);
    io.status_hook = true;
    io.truncate_hook = true;
    io.yield_calls = true;
    make(BDRV_OPEN_READ_WRITE | BDRV_OPEN_UNMAP);

    struct Zeroing {
        BdrvChild *child;
        bool done = false;
        int ret = 1;
    } z{child};
    Coroutine *co = zuvo_coroutine_create(
        [](void *opaque) {
            auto *z = static_cast<Zeroing *>(opaque);
            z->ret = bdrv_co_pwrite_zeroes(z->child, 65536, 4096, BDRV_REQ_MAY_UNMAP);
            z->done = true;
        },
        &z);
    zuvo_coroutine_enter(co);
    ASSERT_FALSE(z.done) << "the zero write did not wait in the driver";
    // The storage still holds the data: that is the answer.
    Answer a = status(bs, 65536, 4096);
    EXPECT_EQ(a.ret, DATA | VALID | ALLOC);
    while (!z.done) {
        aio_poll(zuvo_get_aio_context(), true);
    }
    ASSERT_EQ(z.ret, 0);
    io.extents = {{65536, 4096, ZERO}};
    a = status(bs, 65536, 4096);
    EXPECT_EQ(a.ret & (DATA | ZERO), ZERO);
    EXPECT_EQ(io.only({"status"}).size(), 2u);

    io.extents.clear();
    a = status(bs, 0, 4096);
    EXPECT_EQ(a.ret, DATA | VALID | ALLOC);
    int ret = 1;
    run_co([&] { ret = bdrv_co_truncate(child, 512 * KiB, true, PREALLOC_MODE_OFF, 0, nullptr); });
    ASSERT_EQ(ret, 0);
    run_co([&] { ret = bdrv_co_truncate(child, 1 * MiB, true, PREALLOC_MODE_OFF, 0, nullptr); });
    ASSERT_EQ(ret, 0);
    io.extents = {{512 * KiB, 512 * KiB, ZERO}};
    a = status(bs, 768 * KiB, 4096);
    EXPECT_EQ(a.ret & (DATA | ZERO), ZERO);
}

TEST_F(BlockStatus, OnlyPlainPreciseDataAnswersFillTheCache)
{
    io.data.resize(1 * MiB);
    io.status_hook = true;
    io.extents = {{0, 65536, ZERO}};
    make();
    status(bs, 0, 4096);
    status(bs, 0, 4096);
    // A zero answer is not cached.
    EXPECT_EQ(io.only({"status"}).size(), 2u);
    // An allocation-only query is not either.
    int64_t pnum = 0;
    run_co([&] {
        bdrv_co_common_block_status_above(bs, nullptr, false, BDRV_QUERY_ALLOCATED, 65536, 4096,
                                          &pnum, nullptr, nullptr, nullptr);
        bdrv_co_common_block_status_above(bs, nullptr, false, BDRV_QUERY_ALLOCATED, 65536, 4096,
                                          &pnum, nullptr, nullptr, nullptr);
    });
    EXPECT_EQ(io.only({"status"}).size(), 4u);
}

// A chain of test-cow layers over in-memory files.
struct Chain {
    TestIo files[3];
    TestCow layers[2];
    TestIo base;
    BlockDriverState *top = nullptr;
    BlockDriverState *mid = nullptr;
    BlockDriverState *bottom = nullptr;

    Chain(int64_t top_len, int64_t mid_len, int64_t base_len)
    {
        base.name = "base";
        base.data = pattern(base_len, 9);
        bottom = test_io_node_new(&base);
        files[0].name = "mid-file";
        files[0].data.resize(mid_len);
        layers[0].name = "mid";
        layers[0].length = mid_len;
        bdrv_ref(bottom);
        mid = test_cow_node_new(&layers[0], test_io_node_new(&files[0]), bottom);
        files[1].name = "top-file";
        files[1].data.resize(top_len);
        layers[1].name = "top";
        layers[1].length = top_len;
        bdrv_ref(mid);
        top = test_cow_node_new(&layers[1], test_io_node_new(&files[1]), mid);
    }

    ~Chain()
    {
        bdrv_unref(top);
        bdrv_unref(mid);
        bdrv_unref(bottom);
    }
};

TEST_F(BlockStatus, ChainsAndShortBackingFiles)
{
    Chain c(512 * KiB, 256 * KiB, 128 * KiB);
    c.layers[0].clusters[1] = TestCow::DATA; // mid [64K, 128K)
    c.layers[1].clusters[2] = TestCow::ZERO; // top [128K, 192K)

    // The node alone.
    Answer a = status(c.top, 0, 65536);
    EXPECT_EQ(a.ret, 0);
    EXPECT_EQ(a.pnum, 65536);
    a = status(c.top, 131072, 65536);
    EXPECT_EQ(a.ret, ZERO | ALLOC);
    // Unallocated beyond the end of the backing file reads as zero.
    a = status(c.top, 300 * KiB, 4096);
    EXPECT_EQ(a.ret, ZERO);

    // Down the chain.
    int depth = 0;
    a = above(c.top, nullptr, 65536, 65536, &depth);
    EXPECT_EQ(a.ret, DATA | VALID | ALLOC);
    EXPECT_EQ(depth, 2);
    EXPECT_EQ(a.file, c.mid->file->bs);
    a = above(c.top, nullptr, 0, 4096, &depth);
    EXPECT_EQ(a.ret, DATA | VALID | ALLOC);
    EXPECT_EQ(depth, 3);
    EXPECT_EQ(a.file, c.bottom);
    // Past the end of the middle layer: zero and allocated there.
    a = above(c.top, nullptr, 384 * KiB, 4096, &depth);
    EXPECT_EQ(a.ret, ZERO | ALLOC);
    EXPECT_EQ(a.file, c.mid);
    EXPECT_EQ(depth, 2);

    int ret = -1;
    int64_t pnum = 0;
    run_co([&] { ret = bdrv_co_is_allocated_above(c.top, nullptr, false, 65536, 65536, &pnum); });
    EXPECT_EQ(ret, 2);
    EXPECT_EQ(pnum, 65536);
    run_co([&] { ret = bdrv_co_is_allocated_above(c.top, c.mid, false, 65536, 65536, &pnum); });
    EXPECT_EQ(ret, 0);
    run_co([&] { ret = bdrv_co_is_allocated_above(c.top, c.mid, true, 65536, 65536, &pnum); });
    EXPECT_EQ(ret, 2);
    run_co([&] { ret = bdrv_co_is_allocated(c.top, 65536, 65536, &pnum); });
    EXPECT_EQ(ret, 0);
    run_co([&] { ret = bdrv_co_is_allocated(c.mid, 65536, 65536, nullptr); });
    EXPECT_EQ(ret, 1);
}

TEST_F(BlockStatus, UnallocatedWithoutBackingReadsAsZero)
{
    TestIo file;
    file.data.resize(256 * KiB);
    TestCow cow;
    cow.length = 256 * KiB;
    BlockDriverState *top = test_cow_node_new(&cow, test_io_node_new(&file), nullptr);
    Answer a = status(top, 0, 256 * KiB);
    EXPECT_EQ(a.ret, ZERO | EOF_);
    EXPECT_EQ(a.pnum, 256 * KiB);
    bdrv_unref(top);
}

TEST_F(BlockStatus, WholeImageZeroTest)
{
    struct Row {
        int64_t head;
        uint8_t head_byte;
        int expect;
        bool reads;
    };
    const Row rows[] = {
        {64 * KiB, 0, 1, true},
        {64 * KiB, 1, 0, true},
        {256 * KiB, 0, 0, false},
        {0, 0, 1, false},
    };
    for (const Row &r : rows) {
        io = TestIo();
        io.data.assign(1 * MiB, 0);
        std::fill(io.data.begin(), io.data.begin() + r.head, r.head_byte);
        io.status_hook = true;
        io.extents = {{r.head, 1 * MiB - r.head, ZERO | VALID}};
        if (r.head) {
            io.extents.push_back({0, r.head, DATA | VALID});
        }
        make();
        int ret = -1;
        run_co([&] { ret = bdrv_co_is_all_zeroes(bs); });
        EXPECT_EQ(ret, r.expect) << r.head;
        EXPECT_EQ(!io.only({"read"}).empty(), r.reads) << r.head;
        drop();
    }
}

TEST_F(BlockStatus, SynchronousWrappers)
{
    io.data.resize(64 * KiB);
    make();
    int64_t pnum = 0, map = 0;
    BlockDriverState *file = nullptr;
    EXPECT_EQ(bdrv_block_status(bs, 512, 512, &pnum, &map, &file), DATA | VALID | ALLOC);
    EXPECT_EQ(pnum, 512);
    EXPECT_EQ(map, 512);
    EXPECT_EQ(bdrv_is_allocated(bs, 0, 4096, &pnum), 1);
    EXPECT_EQ(bdrv_is_allocated_above(bs, nullptr, false, 0, 4096, &pnum), 1);
}

} // namespace
