// The node operations beside data: discard pieces, truncation with its
// messages, offloaded copies, a synchronous write, whole-image zeroing,
// buffer registration with its rollback, the VM-state area, ioctls and
// zones.
#include "io-test.h"

namespace
{

using Calls = std::vector<TestIoCall>;

// Runs node operations against the scripted driver behind io and compares its call log with the
// exact calls expected. A test chooses hooks, data and faults in io first, then make() builds the
// node and child, and the operation runs through run_co() or a plain wrapper. Tests with a table
// reset io for each row and call drop() before the next reset, since the node works on that
// object. Where a driver or parent object is local to a test, it is detached before the frame
// ends.
class IoOps : public IoTest
{
  protected:
    // The result starts as 1, which is neither success nor an error code, so a request that never
    // ran cannot pass for either.
    int discard(int64_t offset, int64_t bytes)
    {
        int ret = 1;
        run_co([&] { ret = bdrv_co_pdiscard(child, offset, bytes); });
        return ret;
    }
};

// The node is opened without BDRV_OPEN_UNMAP. The discard then reports success, since it is only a
// hint, but neither the driver nor the write generation sees it, even though the hook is there.
TEST_F(IoOps, DiscardWithoutUnmapTouchesNothing)
{
    io.data = pattern(1 * MiB, 1);
    io.discard_hook = true;
    make();
    EXPECT_EQ(discard(0, 65536), 0);
    EXPECT_TRUE(io.calls.empty());
    EXPECT_EQ(io.data, pattern(1 * MiB, 1));
    EXPECT_EQ(bs->write_gen, 0u);
}

TEST_F(IoOps, DiscardPieces)
{
    struct Row {
        const char *what;
        uint32_t reject_unaligned;
        int64_t offset, bytes;
        Calls calls;
    };
    // With an alignment of 65536, the range from 512 to 1049088 splits at 65536 and at 1048576: a
    // head of 65024 bytes, a middle of 15 whole clusters and a tail of 512. The second row expects
    // the same calls, as refused pieces were still offered to the driver. A range within one
    // cluster stays in one piece.
    const Row rows[] = {
        {"head, middle, tail",
         0,
         512,
         1 * MiB,
         {{"discard", 512, 65024}, {"discard", 65536, 983040}, {"discard", 1048576, 512}}},
        // Refused unaligned pieces are skipped without an error.
        {"edges refused",
         65536,
         512,
         1 * MiB,
         {{"discard", 512, 65024}, {"discard", 65536, 983040}, {"discard", 1048576, 512}}},
        {"inside one cluster", 0, 1024, 2048, {{"discard", 1024, 2048}}},
    };
    for (const Row &r : rows) {
        io = TestIo();
        io.data = pattern(2 * MiB, 1);
        io.discard_hook = true;
        io.discard_reject_unaligned = r.reject_unaligned;
        make(BDRV_OPEN_READ_WRITE | BDRV_OPEN_UNMAP);
        // Set on the built node, as the field belongs to bs and not to the TestIo.
        bs->bl.pdiscard_alignment = 65536;
        EXPECT_EQ(discard(r.offset, r.bytes), 0) << r.what;
        EXPECT_EQ(io.calls, r.calls) << r.what;
        // Marked as written, never resized.
        EXPECT_EQ(bs->write_gen, 1u);
        EXPECT_EQ(bs->total_sectors, 4096);
        drop();
    }

    // Another error ends the discard with it.
    io = TestIo();
    io.data.resize(1 * MiB);
    io.discard_hook = true;
    io.faults.push_back({"discard", -1, -EIO, 1});
    make(BDRV_OPEN_READ_WRITE | BDRV_OPEN_UNMAP);
    EXPECT_EQ(discard(0, 65536), -EIO);
}

TEST_F(IoOps, TruncateMessagesInTheirOrder)
{
    io.data.resize(64 * KiB);
    make();
    struct Row {
        int64_t size;
        bool read_only;
        bool no_medium;
        int ret;
        const char *message;
    };
    // Rows two and three are also read-only, so their messages prove that the size is checked
    // before the access. The last row breaks none of the earlier rules and fails only because the
    // driver has no truncate hook.
    const Row rows[] = {
        {4096, false, true, -ENOMEDIUM, "No medium inserted"},
        {-1, true, false, -EINVAL, "Image size cannot be negative"},
        {BDRV_MAX_LENGTH + 512, true, false, -EIO,
         "offset(9223372035781034496) exceeds maximum(9223372035781033984)"},
        {4096, true, false, -EACCES, "Image is read-only"},
        {4096, false, false, -ENOTSUP, "Image format driver does not support resize"},
    };
    for (const Row &r : rows) {
        // Kept so that the driver can be put back after each row; the next row and the teardown
        // need it.
        BlockDriver *drv = bs->drv;
        if (r.no_medium) {
            bs->drv = nullptr;
        }
        if (r.read_only) {
            bs->open_flags &= ~BDRV_OPEN_READ_WRITE;
        }
        Error *err = nullptr;
        int ret = 0;
        run_co([&] { ret = bdrv_co_truncate(child, r.size, false, PREALLOC_MODE_OFF, 0, &err); });
        EXPECT_EQ(ret, r.ret) << r.message;
        EXPECT_EQ(take_error(err), r.message);
        bs->drv = drv;
        bs->open_flags |= BDRV_OPEN_READ_WRITE;
    }
}

TEST_F(IoOps, TruncateGrowsShrinksAndTellsTheParents)
{
    io.data.resize(64 * KiB);
    io.truncate_hook = true;
    make();
    Error *err = nullptr;
    EXPECT_EQ(bdrv_truncate(child, 128 * KiB, false, PREALLOC_MODE_OFF, 0, &err), 0);
    EXPECT_EQ(take_error(err), "");
    EXPECT_EQ(io.calls, (Calls{{"truncate", 128 * KiB, 0}}));
    // The sector count follows the new size, 128 KiB / 512 = 256, and each successful truncation
    // tells the parent once, whether it grows or shrinks the node.
    EXPECT_EQ(bs->total_sectors, 256);
    EXPECT_EQ(root.resizes, 1);
    EXPECT_EQ(bdrv_truncate(child, 16 * KiB, false, PREALLOC_MODE_OFF, 0, &err), 0);
    EXPECT_EQ(bs->total_sectors, 32);
    EXPECT_EQ(root.resizes, 2);
    // Flags the driver does not take.
    EXPECT_EQ(bdrv_truncate(child, 32 * KiB, false, PREALLOC_MODE_OFF, BDRV_REQ_ZERO_WRITE, &err),
              -ENOTSUP);
    EXPECT_EQ(take_error(err), "Block driver does not support requested flags");
}

// The overlay ends at 128 KiB and the backing file at 256 KiB. Growing the overlay to 512 KiB
// would let the backing data between those two offsets show through, so the driver is asked to
// zero the new area.
TEST_F(IoOps, GrowingPastALongerBackingFileAsksForZeroes)
{
    TestIo file, base;
    file.data.resize(128 * KiB);
    base.name = "base";
    base.data.resize(256 * KiB);
    TestCow cow;
    cow.length = 128 * KiB;
    BlockDriverState *top =
        test_cow_node_new(&cow, test_io_node_new(&file), test_io_node_new(&base));
    root.name = "dev";
    child =
        test_root_attach(&root, top, BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE | BLK_PERM_RESIZE,
                         BLK_PERM_ALL, &error_abort);
    Error *err = nullptr;
    EXPECT_EQ(bdrv_truncate(child, 512 * KiB, false, PREALLOC_MODE_OFF, 0, &err), 0);
    EXPECT_EQ(take_error(err), "");
    EXPECT_EQ(cow.only({"truncate"}), (Calls{{"truncate", 512 * KiB, 0, BDRV_REQ_ZERO_WRITE}}));
    // Shrinking asks for nothing.
    EXPECT_EQ(bdrv_truncate(child, 64 * KiB, false, PREALLOC_MODE_OFF, 0, &err), 0);
    EXPECT_EQ(cow.only({"truncate"}).back(), (TestIoCall{"truncate", 64 * KiB, 0, 0}));
    // The drivers live in this frame.
    drop();
}

TEST_F(IoOps, AFilterTruncatesItsChild)
{
    io.data.resize(64 * KiB);
    io.truncate_hook = true;
    BlockDriverState *leaf = test_io_node_new(&io);
    BlockDriverState *filter =
        test_node_new(&bdrv_test_recfilter, "filter", BDRV_OPEN_READ_WRITE, 64 * KiB);
    test_attach(filter, leaf, "file", BDRV_CHILD_FILTERED | BDRV_CHILD_PRIMARY, &error_abort);
    // The child link holds its own reference, so the leaf stays valid for the checks below.
    bdrv_unref(leaf);
    // The filter was created without a child, so its limits are computed again now that the leaf
    // is below it.
    bdrv_refresh_limits(filter, nullptr, &error_abort);
    root.name = "dev";
    child =
        test_root_attach(&root, filter, BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE | BLK_PERM_RESIZE,
                         BLK_PERM_ALL, &error_abort);
    Error *err = nullptr;
    EXPECT_EQ(bdrv_truncate(child, 192 * KiB, false, PREALLOC_MODE_OFF, 0, &err), 0);
    EXPECT_EQ(take_error(err), "");
    EXPECT_EQ(io.calls, (Calls{{"truncate", 192 * KiB, 0}}));
    EXPECT_EQ(leaf->total_sectors, 384);
}

TEST_F(IoOps, CopyRange)
{
    TestIo src;
    src.name = "src";
    src.data = pattern(64 * KiB, 3);
    src.copy_range_hooks = true;
    io.data.resize(64 * KiB);
    io.copy_range_hooks = true;
    make();
    BlockDriverState *sbs = test_io_node_new(&src);
    TestRootParent src_root;
    src_root.name = "src";
    BdrvChild *sc =
        test_root_attach(&src_root, sbs, BLK_PERM_CONSISTENT_READ, BLK_PERM_ALL, &error_abort);
    int ret = 1;
    // Bytes 4096 to 20479 of the source go to 8192 to 24575 of the destination. Each side logs one
    // call with its own offset, and no data passes through a buffer of the test.
    run_co([&] { ret = bdrv_co_copy_range(sc, 4096, child, 8192, 16384, 0, 0); });
    EXPECT_EQ(ret, 0);
    EXPECT_EQ(src.calls, (Calls{{"copy_from", 4096, 16384}}));
    EXPECT_EQ(io.calls, (Calls{{"copy_to", 8192, 16384}}));
    EXPECT_TRUE(
        std::equal(io.data.begin() + 8192, io.data.begin() + 24576, src.data.begin() + 4096));
    EXPECT_EQ(bs->write_gen, 1u);

    // A zero write in the write flags zeroes the destination.
    io.calls.clear();
    // The flag turns the copy into a plain zero write: the destination logs no copy_to call.
    run_co([&] { ret = bdrv_co_copy_range(sc, 0, child, 8192, 4096, 0, BDRV_REQ_ZERO_WRITE); });
    EXPECT_EQ(ret, 0);
    EXPECT_EQ(io.calls, (Calls{{"zero", 8192, 4096, 0}}));

    // Without offload, or encrypted: the caller falls back.
    src.drv.bdrv_co_copy_range_from = nullptr;
    run_co([&] { ret = bdrv_co_copy_range(sc, 0, child, 0, 4096, 0, 0); });
    EXPECT_EQ(ret, -ENOTSUP);
    // The hook is put back so that the next -ENOTSUP can only be due to the encryption.
    src.drv.bdrv_co_copy_range_from = io.drv.bdrv_co_copy_range_from;
    bs->encrypted = true;
    run_co([&] { ret = bdrv_co_copy_range(sc, 0, child, 0, 4096, 0, 0); });
    EXPECT_EQ(ret, -ENOTSUP);
    bs->encrypted = false;
    EXPECT_DEATH(run_co([&] { bdrv_co_copy_range(sc, 0, child, 0, 4096, BDRV_REQ_NO_WAIT, 0); }),
                 "BDRV_REQ_NO_WAIT");
    // src and src_root live in this frame, so the parent has to let go of the node before they are
    // destroyed.
    test_root_detach(&src_root);
}

TEST_F(IoOps, WriteSyncAndWholeImageZeroing)
{
    io.data = pattern(1 * MiB, 7);
    io.status_hook = true;
    // The first 256 KiB are reported as zero, and the line below makes the data agree with that.
    io.extents = {{0, 256 * KiB, BDRV_STATUS_ZERO | BDRV_STATUS_OFFSET_VALID}};
    std::fill(io.data.begin(), io.data.begin() + 256 * KiB, 0);
    make();
    std::vector<uint8_t> d = pattern(1024, 1);
    EXPECT_EQ(bdrv_pwrite_sync(child, 300 * KiB, d.size(), d.data(), 0), 0);
    // The flush follows the write within the same call, so the data is stable by the time the
    // function returns.
    EXPECT_EQ(io.calls, (Calls{{"write", 300 * KiB, 1024}, {"flush_disk"}}));

    io.calls.clear();
    EXPECT_EQ(bdrv_make_zero(child, 0), 0);
    // The range already known as zero is left alone.
    EXPECT_EQ(io.only({"zero", "write"}), (Calls{{"zero", 256 * KiB, 768 * KiB}}));
    EXPECT_EQ(io.data, std::vector<uint8_t>(1 * MiB, 0));
}

TEST_F(IoOps, RegistrationIsAllOrNothing)
{
    BlockDriverState *fmt = test_node_new(&bdrv_test_recfmt, "fmt");
    TestIo a, b, c;
    a.name = "a";
    b.name = "b";
    c.name = "c";
    for (TestIo *t : {&a, &b, &c}) {
        t->data.resize(4096);
        t->register_hooks = true;
    }
    b.refuse_register = true;
    // Children are listed newest first: a, then b, then c.
    for (TestIo *t : {&c, &b, &a}) {
        BlockDriverState *n = test_io_node_new(t);
        test_attach(fmt, n, t->name.c_str(), BDRV_CHILD_DATA, &error_abort);
        bdrv_unref(n);
    }
    static uint8_t host[8192];
    Error *err = nullptr;
    EXPECT_FALSE(bdrv_register_buf(fmt, host, sizeof(host), &err));
    EXPECT_EQ(take_error(err), "test-io node 'b' refuses the buffer");
    // a accepted the buffer and has to give it back when b refuses. b gets no unregister call, as
    // it never held the buffer, and c is not asked at all.
    EXPECT_EQ(a.calls, (Calls{{"register", 0, 8192}, {"unregister", 0, 8192}}));
    EXPECT_EQ(b.calls, (Calls{{"register", 0, 8192}}));
    EXPECT_TRUE(c.calls.empty());

    // With nobody refusing, the same call reaches c as well, and unregistering mirrors it on each
    // child.
    b.refuse_register = false;
    a.calls.clear();
    EXPECT_TRUE(bdrv_register_buf(fmt, host, sizeof(host), &error_abort));
    bdrv_unregister_buf(fmt, host, sizeof(host));
    EXPECT_EQ(a.calls, (Calls{{"register", 0, 8192}, {"unregister", 0, 8192}}));
    EXPECT_EQ(c.calls, (Calls{{"register", 0, 8192}, {"unregister", 0, 8192}}));
    bdrv_unref(fmt);
}

TEST_F(IoOps, VmStateIsServedByThePrimaryChild)
{
    BlockDriverState *fmt = test_node_new(&bdrv_test_recfmt, "fmt");
    io.data.resize(4096);
    io.vmstate_hooks = true;
    BlockDriverState *leaf = test_io_node_new(&io);
    test_attach(fmt, leaf, "file", BDRV_CHILD_IMAGE, &error_abort);
    bdrv_unref(leaf);
    std::vector<uint8_t> state = pattern(300, 4), back(300);
    // The format node has no hooks of its own, so position 10 and the length pass unchanged to its
    // child. Success is the number of bytes, not 0.
    EXPECT_EQ(bdrv_save_vmstate(fmt, state.data(), 10, state.size()), 300);
    EXPECT_EQ(bdrv_load_vmstate(fmt, back.data(), 10, back.size()), 300);
    EXPECT_EQ(back, state);
    EXPECT_EQ(io.calls, (Calls{{"save_vmstate", 10, 300}, {"load_vmstate", 10, 300}}));
    // Without any hook below.
    io.drv.bdrv_co_save_vmstate = nullptr;
    EXPECT_EQ(bdrv_save_vmstate(fmt, state.data(), 10, state.size()), -ENOTSUP);
    bdrv_unref(fmt);
}

TEST_F(IoOps, IoctlsAndZones)
{
    struct Row {
        bool co, aio;
        int ret;
        Calls calls;
    };
    // When the driver has both hooks, the coroutine one is used and the callback one is left
    // alone; with neither, the request fails without a driver call.
    const Row rows[] = {
        {true, true, 0, {{"ioctl", 42, 0}}},
        {false, true, 0, {{"aio_ioctl", 42, 0}}},
        {false, false, -ENOTSUP, {}},
    };
    for (const Row &r : rows) {
        io = TestIo();
        io.data.resize(4096);
        io.ioctl_hook = r.co;
        io.aio_ioctl_hook = r.aio;
        make();
        int ret = 1;
        run_co([&] { ret = bdrv_co_ioctl(bs, 42, nullptr); });
        EXPECT_EQ(ret, r.ret);
        EXPECT_EQ(io.calls, r.calls);
        drop();
    }

    io = TestIo();
    io.data.resize(256 * KiB);
    io.zone_hooks = true;
    make();
    std::vector<uint8_t> d(1024);
    struct Append {
        size_t bytes;
        int ret;
    };
    // 1000 is not a whole number of 512-byte sectors. 131072 is, and is refused for its size. Only
    // the middle request may reach the driver, as the log after the loop shows.
    for (Append a : {Append{1000, -EINVAL}, Append{1024, 0}, Append{131072, -EINVAL}}) {
        d.resize(a.bytes);
        ZUVOIOVector ziov;
        zuvo_iovec_init_buf(&ziov, d.data(), d.size());
        int64_t offset = 65536;
        int ret = 1;
        run_co([&] { ret = bdrv_co_zone_append(bs, &offset, &ziov, 0); });
        EXPECT_EQ(ret, a.ret) << a.bytes;
    }
    EXPECT_EQ(io.calls, (Calls{{"zone_append", 65536, 1024}}));
    int ret = 1;
    run_co([&] { ret = bdrv_co_zone_mgmt(bs, BLK_ZO_RESET, 0, 65536); });
    EXPECT_EQ(ret, 0);
    // The hooks are still in place; the zone model of the node alone now decides that the request
    // is not supported.
    bs->bl.zoned = BLK_Z_NONE;
    run_co([&] { ret = bdrv_co_zone_mgmt(bs, BLK_ZO_RESET, 0, 65536); });
    EXPECT_EQ(ret, -ENOTSUP);

    // The last zone ends at the end of the node.
    bs->total_sectors = (65536 + 4096) / 512;
    // Room for the header and two write pointers, one for each zone: a whole one of 65536 bytes
    // and a last one of 4096.
    bs->wps = static_cast<BlockZoneWps *>(g_malloc0(sizeof(BlockZoneWps) + 2 * sizeof(uint64_t)));
    bs->wps->wp[0] = 65535;
    bs->wps->wp[1] = 65536 + 4096;
    // Zone 0 lacks one byte, 65535 against 65536. Zone 1 is full at 69632, where the node ends,
    // although a whole zone would reach 131072.
    EXPECT_FALSE(bdrv_zone_is_full(bs, 0));
    EXPECT_TRUE(bdrv_zone_is_full(bs, 1));
    // The index is a plain division, 70000 / 65536 = 1.
    EXPECT_EQ(bdrv_zone_index(bs, 70000), 1u);
    // The top bit of a write pointer marks a conventional zone, so it is not part of the position.
    bs->wps->wp[1] |= 1ULL << 63;
    EXPECT_TRUE(bdrv_zone_is_conv(bs, 1));
    // The array was allocated here, and clearing the pointer keeps the teardown of the node away
    // from freed memory.
    g_free(bs->wps);
    bs->wps = nullptr;
}

TEST_F(IoOps, SnapshotAccessNeedsTheDriversOperations)
{
    io.data.resize(4096);
    make();
    int ret = 1;
    int64_t pnum;
    run_co([&] {
        ret = bdrv_co_pdiscard_snapshot(bs, 0, 4096);
        EXPECT_EQ(ret, -ENOTSUP);
        ret =
            bdrv_co_snapshot_block_status(bs, BDRV_QUERY_PRECISE, 0, 4096, &pnum, nullptr, nullptr);
        EXPECT_EQ(ret, -ENOTSUP);
        // A null vector is enough here, since the missing driver operation is noticed before any
        // data would move.
        ret = bdrv_co_preadv_snapshot(child, 0, 4096, nullptr, 0);
        EXPECT_EQ(ret, -ENOTSUP);
    });
    BlockDriver *drv = bs->drv;
    // Without a driver the answer changes to -ENOMEDIUM, so the medium is checked before the
    // operation. The pointer is put back afterwards for the teardown.
    bs->drv = nullptr;
    run_co([&] { ret = bdrv_co_pdiscard_snapshot(bs, 0, 4096); });
    EXPECT_EQ(ret, -ENOMEDIUM);
    bs->drv = drv;
}

} // namespace
