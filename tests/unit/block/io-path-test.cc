// Reads, writes, zero writes and flushes through a node as its driver sees
// them: splitting, the end of the image, zero-length requests, detect-
// zeroes, FUA, growth, the write generation, the driver interfaces, zero
// writes at driver level with their fall-back, and flush ordering.
#include "io-test.h"

#include <functional>

namespace
{

using Calls = std::vector<TestIoCall>;

// Sends requests through the edge child, or straight to bs for flushes, and checks what reaches
// the test driver through the log in io.calls. The usual order is to fill io, call make(), issue
// the request, then compare the log, the image bytes and the counters in bs. Tests that loop over
// rows reset io and call drop() between nodes. For overlapping requests, io.yield_calls parks a
// coroutine inside the driver while others start, and aio_poll() then runs until the done flags
// are set.
class IoPath : public IoTest
{
};

// The image ends at 12800, which rounds up to 16384 at an alignment of 4096, so the driver is
// asked for that much and no more. The 0xAA filling would show through if any byte between 12800
// and 32768 were left unset.
TEST_F(IoPath, ReadPastTheEndAsksOnlyUpToTheAlignedEndAndZeroFillsTheRest)
{
    io.request_alignment = 4096;
    io.data = pattern(12800, 5);
    make();
    std::vector<uint8_t> buf(32768, 0xAA);
    ASSERT_EQ(read(0, buf), 0);
    EXPECT_EQ(io.only({"read"}), (Calls{{"read", 0, 16384}}));
    std::vector<uint8_t> expect = io.data;
    expect.resize(32768, 0);
    EXPECT_EQ(buf, expect);
}

// 192 KiB at a limit of 64 KiB makes three calls, each continuing where the one before ended. The
// log has to match in order, not just in content.
TEST_F(IoPath, LongRequestsSplitInOrderAtTheTransferLimit)
{
    io.max_transfer = 64 * KiB;
    io.data = pattern(512 * KiB, 2);
    make();
    std::vector<uint8_t> buf(192 * KiB);
    ASSERT_EQ(read(0, buf), 0);
    EXPECT_EQ(io.calls,
              (Calls{{"read", 0, 65536}, {"read", 65536, 65536}, {"read", 131072, 65536}}));
    EXPECT_EQ(buf, std::vector<uint8_t>(io.data.begin(), io.data.begin() + 192 * KiB));

    io.calls.clear();
    std::vector<uint8_t> data = pattern(192 * KiB, 9);
    ASSERT_EQ(write(65536, data), 0);
    EXPECT_EQ(io.calls,
              (Calls{{"write", 65536, 65536}, {"write", 131072, 65536}, {"write", 196608, 65536}}));
    EXPECT_TRUE(std::equal(data.begin(), data.end(), io.data.begin() + 65536));
}

// Offset 10 is not a multiple of 4096, yet with no bytes there is no edge to read and no padding
// takes place. The write generation must stay 0, or a later flush would go to the disk for
// nothing.
TEST_F(IoPath, ZeroLengthRequests)
{
    io.request_alignment = 4096;
    io.data.resize(64 * KiB);
    make();
    std::vector<uint8_t> none;
    // Unaligned: nothing at all.
    EXPECT_EQ(read(10, none), 0);
    EXPECT_EQ(write(10, none), 0);
    EXPECT_EQ(zero(10, 0), 0);
    EXPECT_TRUE(io.calls.empty());
    EXPECT_EQ(bs->write_gen, 0u);
    // An aligned zero write writes nothing either.
    EXPECT_EQ(zero(4096, 0), 0);
    EXPECT_TRUE(io.calls.empty());
    // An aligned data write reaches the driver as a write of 0 bytes.
    EXPECT_EQ(write(4096, none), 0);
    EXPECT_EQ(io.calls, (Calls{{"write", 4096, 0}}));
    // The highest written offset does not move to 4096, because no byte was written there.
    EXPECT_EQ(bs->wr_highest_offset, 0u);
}

// An all-zero data write turns into a zero write only if the mode asks for it and the driver has
// the operation. The node is opened with BDRV_OPEN_UNMAP and the driver accepts the unmap flag
// wherever it has the hook, so among those rows the mode alone decides the logged call.
TEST_F(IoPath, DetectZeroes)
{
    struct Row {
        BlockdevDetectZeroesOptions mode;
        bool zero_hook;
        Calls calls;
    };
    const Row rows[] = {
        {BLOCKDEV_DETECT_ZEROES_OPTIONS_OFF, true, {{"write", 0, 8192}}},
        {BLOCKDEV_DETECT_ZEROES_OPTIONS_ON, true, {{"zero", 0, 8192}}},
        {BLOCKDEV_DETECT_ZEROES_OPTIONS_UNMAP, true, {{"zero", 0, 8192, BDRV_REQ_MAY_UNMAP}}},
        // Without a zero-write operation the data goes as it is.
        {BLOCKDEV_DETECT_ZEROES_OPTIONS_UNMAP, false, {{"write", 0, 8192}}},
    };
    for (const Row &r : rows) {
        io = TestIo();
        io.data = pattern(64 * KiB, 1);
        io.zero_hook = r.zero_hook;
        io.supported_zero_flags = r.zero_hook ? BDRV_REQ_MAY_UNMAP : 0;
        make(BDRV_OPEN_READ_WRITE | BDRV_OPEN_UNMAP);
        bs->detect_zeroes = r.mode;
        ASSERT_EQ(write(0, std::vector<uint8_t>(8192, 0)), 0);
        EXPECT_EQ(io.calls, r.calls) << r.mode;
        EXPECT_EQ(std::vector<uint8_t>(io.data.begin(), io.data.begin() + 8192),
                  std::vector<uint8_t>(8192, 0));
        // Data that is not all zero is written as data.
        io.calls.clear();
        ASSERT_EQ(write(0, pattern(512, 3)), 0);
        EXPECT_EQ(io.calls, (Calls{{"write", 0, 512}}));
        drop();
    }
}

// A driver with native support gets the flag on each piece of a split write. Without it, one flush
// follows the last piece: 12288 bytes at a limit of 4096 give three writes and a single flush. On
// a no-flush node neither form is used, even if the driver supports the flag.
TEST_F(IoPath, ForceUnitAccess)
{
    struct Row {
        const char *what;
        unsigned int native;
        int open_flags;
        uint32_t max_transfer;
        Calls calls;
    };
    const Row rows[] = {
        {"emulated", 0, 0, 0, {{"write", 0, 12288}, {"flush_disk", 0, 0}}},
        {"emulated, split",
         0,
         0,
         4096,
         {{"write", 0, 4096}, {"write", 4096, 4096}, {"write", 8192, 4096}, {"flush_disk", 0, 0}}},
        {"native, split",
         BDRV_REQ_FUA,
         0,
         4096,
         {{"write", 0, 4096, BDRV_REQ_FUA},
          {"write", 4096, 4096, BDRV_REQ_FUA},
          {"write", 8192, 4096, BDRV_REQ_FUA}}},
        {"no-flush node", BDRV_REQ_FUA, BDRV_OPEN_NO_FLUSH, 0, {{"write", 0, 12288}}},
        {"no-flush node, emulated", 0, BDRV_OPEN_NO_FLUSH, 0, {{"write", 0, 12288}}},
    };
    for (const Row &r : rows) {
        io = TestIo();
        io.data.resize(64 * KiB);
        io.supported_write_flags = r.native;
        io.max_transfer = r.max_transfer;
        make(BDRV_OPEN_READ_WRITE | r.open_flags);
        // The first write after the node was made: no earlier write left
        // anything unflushed, yet this one's data must reach the disk.
        ASSERT_EQ(write(0, pattern(12288, 4), BDRV_REQ_FUA), 0);
        EXPECT_EQ(io.calls, r.calls) << r.what;
        drop();
    }
}

// The image grows from 16 to 19 sectors. The second parent asks only for read permission, which
// shows that the resize callback does not depend on who wrote.
TEST_F(IoPath, GrowthCallsEveryParentsResize)
{
    io.data = pattern(8192, 1);
    make();
    TestRootParent second;
    second.name = "second";
    bdrv_ref(bs);
    ASSERT_NE(test_root_attach(&second, bs, BLK_PERM_CONSISTENT_READ, BLK_PERM_ALL, &error_abort),
              nullptr);
    // 1000 bytes at 8292, padded to whole sectors up to 9728.
    ASSERT_EQ(write(8192 + 100, pattern(1000, 2)), 0);
    EXPECT_EQ(bs->total_sectors, 19);
    EXPECT_EQ(root.resizes, 1);
    EXPECT_EQ(second.resizes, 1);
    EXPECT_EQ(bs->wr_highest_offset, 9728u);
    // A write inside the image does not resize.
    ASSERT_EQ(write(0, pattern(512, 2)), 0);
    EXPECT_EQ(root.resizes, 1);
    EXPECT_EQ(bs->wr_highest_offset, 9728u);
    // second lives on this stack frame, so its edge has to be gone before the test returns.
    test_root_detach(&second);
}

// A failed write may have changed part of the disk, so the generation goes up and the next flush
// is not skipped. The highest offset also moves, to 8192 + 4096 = 12288, whereas the size and the
// parents' resize callback depend on success.
TEST_F(IoPath, AFailedWriteStillCountsButDoesNotGrow)
{
    io.data = pattern(8192, 1);
    io.faults.push_back({"write", -1, -ENOSPC, 1});
    make();
    EXPECT_EQ(write(8192, pattern(4096, 2)), -ENOSPC);
    EXPECT_EQ(bs->write_gen, 1u);
    EXPECT_EQ(bs->total_sectors, 16);
    EXPECT_EQ(root.resizes, 0);
    EXPECT_EQ(bs->wr_highest_offset, 12288u);
}

// Each row gives the driver one kind of interface and sends the same two requests. The vector
// offset is what is at stake: 2048 bytes at vector offset 512 must land in big[512] to big[2559],
// whichever form the driver takes.
TEST_F(IoPath, DriverInterfacesInTheirPreferenceOrder)
{
    struct Row {
        TestIoIface iface;
        const char *read_op;
        const char *write_op;
    };
    const Row rows[] = {
        {TestIoIface::part, "read", "write"},
        {TestIoIface::vec, "read", "write"},
        {TestIoIface::aio, "aio_read", "aio_write"},
        {TestIoIface::sectors, "readv", "writev"},
    };
    for (const Row &r : rows) {
        io = TestIo();
        io.data = pattern(64 * KiB, 6);
        io.read_iface = io.write_iface = r.iface;
        make();
        // A part of a larger vector, at an offset in it: drivers without
        // the offset form get a slice of exactly the request.
        std::vector<uint8_t> big(8192, 0xCC);
        ZUVOIOVector ziov;
        zuvo_iovec_init_buf(&ziov, big.data(), big.size());
        int ret = -1;
        run_co([&] { ret = bdrv_co_preadv_part(child, 1024, 2048, &ziov, 512, 0); });
        ASSERT_EQ(ret, 0);
        EXPECT_EQ(io.calls, (Calls{{r.read_op, 1024, 2048}}));
        EXPECT_TRUE(std::equal(big.begin() + 512, big.begin() + 2560, io.data.begin() + 1024));
        // The bytes on both sides of the slice still hold the filling, so nothing was written
        // outside it.
        EXPECT_EQ(big[511], 0xCC);
        EXPECT_EQ(big[2560], 0xCC);

        io.calls.clear();
        std::vector<uint8_t> src = pattern(8192, 8);
        zuvo_iovec_init_buf(&ziov, src.data(), src.size());
        run_co([&] { ret = bdrv_co_pwritev_part(child, 4096, 1024, &ziov, 1536, 0); });
        ASSERT_EQ(ret, 0);
        EXPECT_EQ(io.calls, (Calls{{r.write_op, 4096, 1024}}));
        EXPECT_TRUE(std::equal(src.begin() + 1536, src.begin() + 2560, io.data.begin() + 4096));
        EXPECT_EQ(io.violations, 0);
        drop();
    }

    // An asynchronous driver that gives no handle fails the request.
    io = TestIo();
    io.data.resize(8192);
    io.read_iface = io.write_iface = TestIoIface::aio;
    // Without a handle there is nothing to wait for, so the request must end with an error and not
    // leave its coroutine asleep.
    io.aio_no_handle = true;
    make();
    std::vector<uint8_t> buf(512);
    EXPECT_EQ(read(0, buf), -EIO);
    EXPECT_EQ(write(0, buf), -EIO);
}

// Each refusal has to come before any driver call, which the empty log confirms, and has to
// release the request it counted, which in_flight confirms.
TEST_F(IoPath, RefusalsBeforeTheDriver)
{
    io.data.resize(64 * KiB);
    io.request_alignment = 4096;
    io.zero_hook = false;
    make();
    std::vector<uint8_t> buf(512);
    // An unaligned request that may not fall back.
    EXPECT_EQ(write(10, buf, BDRV_REQ_NO_FALLBACK), -ENOTSUP);
    // A zero write without a zero operation that may not fall back.
    EXPECT_EQ(zero(0, 8192, BDRV_REQ_NO_FALLBACK), -ENOTSUP);
    // Longer than a read may be.
    std::vector<uint8_t> none;
    int ret = 0;
    // A null vector is enough here, since the length check ends the request before any data is
    // needed.
    run_co([&] { ret = bdrv_co_preadv(child, 0, BDRV_REQUEST_MAX_BYTES + 4096, nullptr, 0); });
    EXPECT_EQ(ret, -EIO);
    EXPECT_TRUE(io.calls.empty());
    EXPECT_EQ(bs->in_flight, 0u);

    // Without a medium.
    BlockDriver *drv = bs->drv;
    // The pointer is taken away only for these two calls. It has to be back before the read-only
    // check, which would otherwise report the missing medium instead of -EPERM.
    bs->drv = nullptr;
    EXPECT_EQ(read(0, buf), -ENOMEDIUM);
    EXPECT_EQ(write(0, buf), -ENOMEDIUM);
    bs->drv = drv;

    // A read-only node.
    bs->open_flags &= ~BDRV_OPEN_READ_WRITE;
    EXPECT_EQ(write(0, std::vector<uint8_t>(4096, 1)), -EPERM);
    // Flushing a read-only node succeeds without asking the driver.
    EXPECT_EQ(flush(), 0);
    bs->open_flags |= BDRV_OPEN_READ_WRITE;
    EXPECT_TRUE(io.calls.empty());
}

// The range runs from 512 to 1049088 and is cut at multiples of 65536: a head of 65024 bytes up to
// 65536, a middle of 15 × 65536 = 983040, and a tail of 512. Each piece falls back to a data write
// on its own, right after its refusal, so a refused head does not keep the middle from being tried
// as zeroes.
TEST_F(IoPath, ZeroWritesAtDriverLevel)
{
    struct Row {
        const char *what;
        uint32_t reject_unaligned;
        bool enotsup;
        Calls calls;
    };
    const Row rows[] = {
        {"accepted",
         0,
         false,
         {{"zero", 512, 65024}, {"zero", 65536, 983040}, {"zero", 1048576, 512}}},
        {"edges refused",
         65536,
         false,
         {{"zero", 512, 65024},
          {"write", 512, 65024},
          {"zero", 65536, 983040},
          {"zero", 1048576, 512},
          {"write", 1048576, 512}}},
        {"all refused",
         0,
         true,
         {{"zero", 512, 65024},
          {"write", 512, 65024},
          {"zero", 65536, 983040},
          {"write", 65536, 983040},
          {"zero", 1048576, 512},
          {"write", 1048576, 512}}},
    };
    for (const Row &r : rows) {
        io = TestIo();
        io.data = pattern(2 * MiB, 3);
        io.pwrite_zeroes_alignment = 65536;
        io.zero_reject_unaligned = r.reject_unaligned;
        io.zero_enotsup = r.enotsup;
        make();
        ASSERT_EQ(zero(512, 1 * MiB), 0) << r.what;
        EXPECT_EQ(io.calls, r.calls) << r.what;
        std::vector<uint8_t> expect = pattern(2 * MiB, 3);
        std::fill(expect.begin() + 512, expect.begin() + 512 + MiB, 0);
        EXPECT_EQ(io.data, expect) << r.what;
        drop();
    }
}

// The range ends at 10100, so it covers only parts of the units at 0 and 8192. Both are read
// before the first write, and only the unit between them can go down as a zero write.
TEST_F(IoPath, UnalignedZeroWriteKeepsTheNeighbours)
{
    io.request_alignment = 4096;
    io.data = pattern(64 * KiB, 3);
    make();
    ASSERT_EQ(zero(100, 10000), 0);
    // Edges read back and written as data, the middle as zeroes.
    EXPECT_EQ(io.calls, (Calls{{"read", 0, 4096},
                               {"read", 8192, 4096},
                               {"write", 0, 4096},
                               {"zero", 4096, 4096},
                               {"write", 8192, 4096}}));
    std::vector<uint8_t> expect = pattern(64 * KiB, 3);
    std::fill(expect.begin() + 100, expect.begin() + 10100, 0);
    EXPECT_EQ(io.data, expect);
}

// Without the zero operation, zeroes are written from a buffer of at most 16 MiB, so 40 MiB take
// writes of 16, 16 and 8 MiB instead of one allocation of the full size.
TEST_F(IoPath, ZeroWriteFallbackBufferStaysBelowTheBounceLimit)
{
    io.data.resize(40 * MiB);
    io.zero_hook = false;
    make();
    ASSERT_EQ(zero(0, 40 * MiB), 0);
    Calls expect = {
        {"write", 0, 16 * MiB}, {"write", 16 * MiB, 16 * MiB}, {"write", 32 * MiB, 8 * MiB}};
    EXPECT_EQ(io.calls, expect);
}

// The range is cut into an edge of 65024 bytes, a middle of 458752 and an edge of 512. Both edges
// are refused and fall back to data writes, yet the flush must come once, after the last piece,
// and not once for each fallback.
TEST_F(IoPath, ZeroWriteFuaFlushesOnce)
{
    io.data.resize(1 * MiB);
    io.pwrite_zeroes_alignment = 65536;
    io.zero_reject_unaligned = 65536;
    make();
    ASSERT_EQ(zero(512, 512 * KiB, BDRV_REQ_FUA), 0);
    EXPECT_EQ(io.only({"flush_disk"}).size(), 1u);
    EXPECT_EQ(io.calls.back().op, "flush_disk");
}

// The second flush must wait for the first and then go to the disk itself, because its write
// arrived after the first flush had begun and is not covered by it. Merging the two would report
// data as stable that may not be.
TEST_F(IoPath, FlushesRunOneAtATimeAndSkipTheDiskWhenNothingChanged)
{
    io.data.resize(64 * KiB);
    make();
    ASSERT_EQ(write(0, pattern(512, 1)), 0);
    io.calls.clear();

    // A first flush waits inside the driver while a write and a second
    // flush arrive.
    io.yield_calls = true;
    int first = 1, second = 1;
    bool first_done = false, second_done = false;
    struct Co {
        IoPath *t;
        int *ret;
        bool *done;
        bool write_first;
    };
    // The lambda captures nothing, so it converts to the plain function pointer a coroutine takes;
    // its state travels through the opaque pointer. The Co objects are locals and must outlive
    // both coroutines, which the polling loop below ensures.
    auto body = [](void *opaque) {
        Co *c = static_cast<Co *>(opaque);
        bdrv_graph_co_rdlock();
        if (c->write_first) {
            std::vector<uint8_t> b = pattern(512, 2);
            bdrv_co_pwrite(c->t->child, 512, b.size(), b.data(), 0);
        }
        *c->ret = bdrv_co_flush(c->t->bs);
        bdrv_graph_co_rdunlock();
        *c->done = true;
        aio_wait_kick();
    };
    Co a = {this, &first, &first_done, false};
    Co b = {this, &second, &second_done, true};
    zuvo_coroutine_enter(zuvo_coroutine_create(body, &a));
    ASSERT_FALSE(first_done);
    // Only the call already parked stays asleep. The second coroutine's write passes through the
    // driver at once, and its flush then waits for the first.
    io.yield_calls = false;
    zuvo_coroutine_enter(zuvo_coroutine_create(body, &b));
    while (!first_done || !second_done) {
        aio_poll(zuvo_get_aio_context(), true);
    }
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, 0);
    EXPECT_EQ(io.max_active_flushes, 1);
    EXPECT_EQ(io.calls, (Calls{{"flush_disk", 0, 0}, {"write", 512, 512}, {"flush_disk", 0, 0}}));

    // Nothing written since: the disk is not asked again.
    io.calls.clear();
    EXPECT_EQ(flush(), 0);
    EXPECT_TRUE(io.calls.empty());
}

// A no-flush node still hands data to the operating system and leaves out only the disk step. A
// driver without flush hooks counts as success. The write before each flush matters, because a
// flush with nothing new to cover would make no call in any row.
TEST_F(IoPath, FlushHooksAndErrors)
{
    struct Row {
        TestIoFlush hooks;
        int open_flags;
        Calls calls;
    };
    const Row rows[] = {
        {TestIoFlush::to_os_and_disk, 0, {{"flush_os"}, {"flush_disk"}}},
        {TestIoFlush::to_os_and_disk, BDRV_OPEN_NO_FLUSH, {{"flush_os"}}},
        {TestIoFlush::all_layers, 0, {{"flush"}}},
        {TestIoFlush::aio, 0, {{"aio_flush"}}},
        {TestIoFlush::none, 0, {}},
    };
    for (const Row &r : rows) {
        io = TestIo();
        io.data.resize(8192);
        io.flush = r.hooks;
        make(BDRV_OPEN_READ_WRITE | r.open_flags);
        ASSERT_EQ(write(0, pattern(512, 1)), 0);
        io.calls.clear();
        EXPECT_EQ(flush(), 0);
        EXPECT_EQ(io.calls, r.calls);
        drop();
    }

    // A failed flush is tried again next time.
    io = TestIo();
    io.data.resize(8192);
    // The fault fires once. Although nothing is written between the two flushes, the second
    // reaches the disk, because a failed flush must not mark the data as flushed.
    io.faults.push_back({"flush_disk", -1, -EIO, 1});
    make();
    ASSERT_EQ(write(0, pattern(512, 1)), 0);
    EXPECT_EQ(flush(), -EIO);
    EXPECT_EQ(flush(), 0);
    EXPECT_EQ(io.only({"flush_disk"}).size(), 2u);
}

// Both children get a write first, otherwise their flushes would be skipped as having nothing to
// do. The child that fails is attached first, so the flush of the other one shows that the loop
// carries on, and the error must still be returned at the end.
TEST_F(IoPath, FlushReachesWritableChildrenAndKeepsTheFirstError)
{
    // A filter on a no-flush node still flushes the node below it, and
    // a child's error does not stop the flush of the next child.
    BlockDriverState *filter =
        test_node_new(&bdrv_test_recfmt, "top", BDRV_OPEN_READ_WRITE | BDRV_OPEN_NO_FLUSH);
    TestIo a, b;
    a.name = "a";
    b.name = "b";
    a.data.resize(8192);
    b.data.resize(8192);
    a.faults.push_back({"flush_disk", -1, -EIO, 1});
    BlockDriverState *abs = test_io_node_new(&a);
    BlockDriverState *bbs = test_io_node_new(&b);
    BdrvChild *ca = test_attach(filter, abs, "file", BDRV_CHILD_IMAGE, &error_abort);
    BdrvChild *cb = test_attach(filter, bbs, "extra", BDRV_CHILD_DATA, &error_abort);
    // The edges keep the two nodes alive from here on, so the references from their creation can
    // go.
    bdrv_unref(abs);
    bdrv_unref(bbs);
    root.name = "dev";
    child = test_root_attach(&root, filter, BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE, BLK_PERM_ALL,
                             &error_abort);
    ASSERT_NE(child, nullptr);
    ASSERT_TRUE(ca->perm & BLK_PERM_WRITE);
    ASSERT_TRUE(cb->perm & BLK_PERM_WRITE);
    int ret = 0;
    run_co([&] {
        std::vector<uint8_t> d = pattern(512, 1);
        bdrv_co_pwrite(ca, 0, 512, d.data(), 0);
        bdrv_co_pwrite(cb, 0, 512, d.data(), 0);
        ret = bdrv_co_flush(filter);
    });
    EXPECT_EQ(ret, -EIO);
    EXPECT_EQ(a.only({"flush_disk"}).size(), 1u);
    EXPECT_EQ(b.only({"flush_disk"}).size(), 1u);
    // The nodes use the local objects a and b, so the tree is taken down before those go out of
    // scope.
    test_root_detach(&root);
    child = nullptr;
}

// The first write is parked over bytes 0 to 4095 and the second covers 1024 to 1535. A serialising
// request would normally sleep until the overlap is gone; with BDRV_REQ_NO_WAIT it fails with
// -EBUSY and never reaches the driver.
TEST_F(IoPath, SerialisingWriteThatMayNotWait)
{
    io.data.resize(64 * KiB);
    make();
    io.yield_calls = true;
    bool done = false;
    int ret_first = 1;
    struct Co {
        IoPath *t;
        int *ret;
        bool *done;
    } a{this, &ret_first, &done};
    zuvo_coroutine_enter(zuvo_coroutine_create(
        [](void *opaque) {
            Co *c = static_cast<Co *>(opaque);
            bdrv_graph_co_rdlock();
            std::vector<uint8_t> d = pattern(4096, 1);
            *c->ret = bdrv_co_pwrite(c->t->child, 0, d.size(), d.data(), 0);
            bdrv_graph_co_rdunlock();
            *c->done = true;
            aio_wait_kick();
        },
        &a));
    ASSERT_FALSE(done);
    // The first write is inside the driver now.
    io.yield_calls = false;
    int ret = 0;
    run_co([&] {
        std::vector<uint8_t> d = pattern(512, 2);
        ret = bdrv_co_pwrite(child, 1024, d.size(), d.data(),
                             BDRV_REQ_SERIALISING | BDRV_REQ_NO_WAIT);
    });
    EXPECT_EQ(ret, -EBUSY);
    while (!done) {
        aio_poll(zuvo_get_aio_context(), true);
    }
    EXPECT_EQ(ret_first, 0);
    EXPECT_EQ(io.only({"write"}), (Calls{{"write", 0, 4096}}));
    // BDRV_REQ_NO_WAIT is valid only together with BDRV_REQ_SERIALISING; alone it trips an
    // assertion. The check runs in a child process, so this node is not affected.
    EXPECT_DEATH(run_co([&] {
                     std::vector<uint8_t> d(512);
                     bdrv_co_pwrite(child, 0, d.size(), d.data(), BDRV_REQ_NO_WAIT);
                 }),
                 "BDRV_REQ_SERIALISING");
}

// A coroutine running one request through the fixture's edge.
struct Task {
    IoPath *t = nullptr;
    std::function<int()> body;
    int ret = 1;
    bool done = false;

    // Returns when the body finishes or first goes to sleep, and done tells the two apart. The
    // initial 1 in ret is neither success nor a negative error code, so an unfinished request
    // cannot pass for a good one.
    void start()
    {
        zuvo_coroutine_enter(zuvo_coroutine_create(
            [](void *opaque) {
                Task *task = static_cast<Task *>(opaque);
                bdrv_graph_co_rdlock();
                task->ret = task->body();
                bdrv_graph_co_rdunlock();
                task->done = true;
                aio_wait_kick();
            },
            this));
    }
};

// The cluster size widens A from 4096 bytes to the range 0 to 65535. B at 32768 falls inside it
// and waits, although it shares no byte with A's data; C at 65536 starts just past the end and
// runs at once.
TEST_F(IoPath, ASerialisingRequestBlocksWhatOverlapsItsWidenedRange)
{
    io.data.resize(256 * KiB);
    io.cluster_size = 65536;
    make();
    std::vector<uint8_t> a_data = pattern(4096, 1), b_buf(4096);
    Task a, b, c;
    a.body = [&] { return bdrv_co_pwrite(child, 0, 4096, a_data.data(), BDRV_REQ_SERIALISING); };
    // Overlaps only the part the cluster size added.
    b.body = [&] { return bdrv_co_pread(child, 32768, 4096, b_buf.data(), 0); };
    // Beyond the widened range.
    c.body = [&] { return bdrv_co_pread(child, 65536, 4096, b_buf.data(), 0); };

    io.yield_calls = true;
    a.start();
    ASSERT_FALSE(a.done);
    io.yield_calls = false;
    // C goes first and is finished before B starts, which is why the two can share b_buf.
    c.start();
    EXPECT_TRUE(c.done);
    b.start();
    EXPECT_FALSE(b.done);
    EXPECT_EQ(bs->serialising_in_flight, 1u);
    while (!a.done || !b.done) {
        aio_poll(zuvo_get_aio_context(), true);
    }
    EXPECT_EQ(a.ret, 0);
    EXPECT_EQ(b.ret, 0);
    EXPECT_EQ(io.calls, (Calls{{"write", 0, 4096}, {"read", 65536, 4096}, {"read", 32768, 4096}}));
    EXPECT_EQ(bs->serialising_in_flight, 0u);
    EXPECT_TRUE(ZLIST_EMPTY(&bs->tracked_requests));
}

// B waits for A, and C overlaps only B. Waiting for a request that is itself asleep could build a
// chain that closes into a deadlock, so C passes B by. The log shows it: C's read comes between
// A's edge read and A's write, and B's write comes last.
TEST_F(IoPath, ARequestDoesNotWaitForOneThatWaitsItself)
{
    io.data.resize(256 * KiB);
    io.request_alignment = 4096;
    io.cluster_size = 65536;
    make();
    std::vector<uint8_t> d = pattern(4096, 1), buf(4096);
    Task a, b, c;
    // Padded, so serialising over [0, 4 KiB) while it reads its edges.
    a.body = [&] { return bdrv_co_pwrite(child, 10, 100, d.data(), 0); };
    // Registered beside A, then widened to [0, 64 KiB): waits for A.
    b.body = [&] { return bdrv_co_pwrite(child, 8192, 4096, d.data(), BDRV_REQ_SERIALISING); };
    // Meets only B's widened range; B waits, so C goes ahead.
    c.body = [&] { return bdrv_co_pread(child, 32768, 4096, buf.data(), 0); };

    io.yield_calls = true;
    a.start();
    ASSERT_FALSE(a.done);
    io.yield_calls = false;
    b.start();
    ASSERT_FALSE(b.done);
    // B counts as serialising even while it waits, so the number alone does not say who is
    // running.
    ASSERT_EQ(bs->serialising_in_flight, 2u);
    c.start();
    EXPECT_TRUE(c.done);
    while (!a.done || !b.done) {
        aio_poll(zuvo_get_aio_context(), true);
    }
    EXPECT_EQ(
        io.calls,
        (Calls{
            {"read", 0, 4096}, {"read", 32768, 4096}, {"write", 0, 4096}, {"write", 8192, 4096}}));
}

// The driver looks up the request it is serving from inside its own call and records the offset.
// It finds the tracked request, which after padding starts at 8192 and not at the caller's 8292.
TEST_F(IoPath, ADriverFindsItsOwnRequest)
{
    io.data.resize(64 * KiB);
    make();
    ASSERT_EQ(write(8192, pattern(4096, 1)), 0);
    EXPECT_EQ(io.self_request_offset, 8192);
    // Widened by padding, the request starts at the aligned offset.
    ASSERT_EQ(write(8192 + 100, pattern(100, 1)), 0);
    EXPECT_EQ(io.self_request_offset, 8192);
}

// These calls are made outside a coroutine and must not return before the request is complete. The
// range 100 to 1099 is unaligned at both ends, so padding is exercised on this route too. The
// closing flush reaches the disk because the writes before it were never flushed.
TEST_F(IoPath, SynchronousWrappers)
{
    io.data = pattern(64 * KiB, 1);
    make();
    std::vector<uint8_t> d = pattern(1000, 4), back(1000);
    EXPECT_EQ(bdrv_pwrite(child, 100, d.size(), d.data(), 0), 0);
    EXPECT_EQ(bdrv_pread(child, 100, back.size(), back.data(), 0), 0);
    EXPECT_EQ(back, d);
    EXPECT_EQ(bdrv_pwrite_zeroes(child, 100, 1000, 0), 0);
    EXPECT_EQ(bdrv_pread(child, 100, back.size(), back.data(), 0), 0);
    EXPECT_EQ(back, std::vector<uint8_t>(1000, 0));
    io.calls.clear();
    EXPECT_EQ(bdrv_flush(bs), 0);
    EXPECT_EQ(io.calls, (Calls{{"flush_disk"}}));
}

} // namespace
