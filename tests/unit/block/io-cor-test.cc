// Copy-on-read over a test-cow overlay with a backing file: whole
// clusters copied up once, inactive nodes, prefetches, failed allocation
// queries and the bounce-buffer limit.
#include "io-test.h"

namespace
{

using Calls = std::vector<TestIoCall>;

// Stacks a test-cow node over an empty file and a base full of pattern data, so the content of a
// buffer or of file.data tells where it came from. Each test calls build() first, reads through
// child, and then compares the calls logged by cow and base with the clusters that should have
// been copied. The nodes work on the TestIo and TestCow members, which therefore have to stay in
// place while the nodes exist.
class IoCopyOnRead : public IoTest
{
  protected:
    void build(int64_t len, int64_t cluster)
    {
        base.name = "base";
        base.data = pattern(len, 5);
        file.name = "top-file";
        file.data.resize(len);
        cow.name = "top";
        cow.length = len;
        cow.cluster_size = cluster;
        top = test_cow_node_new(&cow, test_io_node_new(&file), test_io_node_new(&base));
        root.name = "dev";
        child = test_root_attach(&root, top, BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE,
                                 BLK_PERM_ALL, &error_abort);
        bdrv_enable_copy_on_read(top);
    }

    // The size of buf is the length of the request, so callers size it first. Its old content
    // shows whether the read filled it.
    int read_top(int64_t offset, std::vector<uint8_t> &buf, int flags = 0)
    {
        int ret = 0;
        run_co([&] { ret = bdrv_co_pread(child, offset, buf.size(), buf.data(), flags); });
        return ret;
    }

    TestIo base, file;
    TestCow cow;
    BlockDriverState *top = nullptr;
};

TEST_F(IoCopyOnRead, ACopiedClusterIsWrittenOnceAndReadFromTheOverlayAfter)
{
    build(1 * MiB, 65536);
    std::vector<uint8_t> buf(512);
    // Offset 70000 lies in cluster 1, which spans 65536 to 131071, so a read of 512 bytes causes a
    // write of 65536 bytes at 65536.
    ASSERT_EQ(read_top(70000, buf), 0);
    EXPECT_TRUE(std::equal(buf.begin(), buf.end(), base.data.begin() + 70000));
    EXPECT_EQ(cow.only({"write", "zero"}),
              (Calls{{"write", 65536, 65536, BDRV_REQ_WRITE_UNCHANGED}}));
    // The whole cluster is in the overlay's file now.
    EXPECT_TRUE(std::equal(file.data.begin() + 65536, file.data.begin() + 131072,
                           base.data.begin() + 65536));
    EXPECT_EQ(cow.clusters[1], TestCow::DATA);

    // Both logs are emptied so that the checks below speak of the second read alone; an untouched
    // base proves that the overlay served it.
    cow.calls.clear();
    base.calls.clear();
    ASSERT_EQ(read_top(65536, buf), 0);
    EXPECT_TRUE(cow.only({"write", "zero"}).empty());
    EXPECT_TRUE(base.calls.empty());

    // A prefetch of the allocated range does nothing.
    cow.calls.clear();
    // Starting from -1 makes sure that the 0 comes from the request, which has no buffer to show
    // for it.
    int ret = -1;
    run_co([&] {
        ret =
            bdrv_co_preadv(child, 65536, 65536, nullptr, BDRV_REQ_COPY_ON_READ | BDRV_REQ_PREFETCH);
    });
    EXPECT_EQ(ret, 0);
    EXPECT_EQ(cow.only({"read", "write"}), Calls{});

    // A prefetch of an unallocated one copies it without returning data.
    run_co([&] {
        ret = bdrv_co_preadv(child, 196608, 65536, nullptr,
                             BDRV_REQ_COPY_ON_READ | BDRV_REQ_PREFETCH);
    });
    EXPECT_EQ(ret, 0);
    EXPECT_EQ(cow.only({"write"}), (Calls{{"write", 196608, 65536, BDRV_REQ_WRITE_UNCHANGED}}));
}

TEST_F(IoCopyOnRead, ZeroClustersAreCopiedAsZeroWrites)
{
    build(1 * MiB, 65536);
    // Cluster 2 of the base, 131072 to 196607, becomes all zeroes. The buffer starts as 0xEE, so
    // zeroes in it must have come from the read.
    std::fill(base.data.begin() + 131072, base.data.begin() + 196608, 0);
    std::vector<uint8_t> buf(4096, 0xEE);
    ASSERT_EQ(read_top(131072, buf), 0);
    EXPECT_EQ(buf, std::vector<uint8_t>(4096, 0));
    // The format takes no flags with its zero writes.
    EXPECT_EQ(cow.only({"write", "zero"}), (Calls{{"zero", 131072, 65536, 0}}));
    EXPECT_EQ(cow.clusters[2], TestCow::ZERO);
}

TEST_F(IoCopyOnRead, AnInactiveNodeReadsDirectly)
{
    build(1 * MiB, 65536);
    top->open_flags |= BDRV_OPEN_INACTIVE;
    std::vector<uint8_t> buf(100000);
    // The read covers bytes 1000 to 100999, parts of clusters 0 and 1, yet neither is copied up:
    // an inactive image must not be written.
    ASSERT_EQ(read_top(1000, buf), 0);
    EXPECT_TRUE(std::equal(buf.begin(), buf.end(), base.data.begin() + 1000));
    EXPECT_TRUE(cow.only({"write", "zero"}).empty());
    top->open_flags &= ~BDRV_OPEN_INACTIVE;
}

// A failed query counts as "not allocated": the cluster is copied and the read still succeeds
// instead of returning the error.
TEST_F(IoCopyOnRead, AFailedAllocationQueryCopies)
{
    build(1 * MiB, 65536);
    // The first query (of the whole read) answers; the copy's own fails.
    cow.status_fail_after = 1;
    std::vector<uint8_t> buf(512);
    ASSERT_EQ(read_top(0, buf), 0);
    EXPECT_TRUE(std::equal(buf.begin(), buf.end(), base.data.begin()));
    EXPECT_EQ(cow.only({"write"}), (Calls{{"write", 0, 65536, BDRV_REQ_WRITE_UNCHANGED}}));
}

TEST_F(IoCopyOnRead, TheBounceBufferStaysBelowSixteenMebibytes)
{
    build(64 * MiB, 1 * MiB);
    std::vector<uint8_t> buf(64 * MiB);
    // One read of 64 MiB becomes four copies. A piece may be exactly 16 MiB, which is also a whole
    // number of the 1 MiB clusters.
    ASSERT_EQ(read_top(0, buf), 0);
    EXPECT_EQ(cow.only({"write"}),
              (Calls{{"write", 0, 16 * MiB, BDRV_REQ_WRITE_UNCHANGED},
                     {"write", 16 * MiB, 16 * MiB, BDRV_REQ_WRITE_UNCHANGED},
                     {"write", 32 * MiB, 16 * MiB, BDRV_REQ_WRITE_UNCHANGED},
                     {"write", 48 * MiB, 16 * MiB, BDRV_REQ_WRITE_UNCHANGED}}));
    for (const TestIoCall &c : cow.only({"read"})) {
        EXPECT_LE(c.bytes, 16 * MiB) << c;
    }
    // Both the caller's buffer and the overlay's file must equal the base, so no gap or overlap
    // between the pieces goes unnoticed.
    EXPECT_EQ(buf, base.data);
    EXPECT_EQ(file.data, base.data);
}

} // namespace
