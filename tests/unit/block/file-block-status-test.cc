// Block status of the "file" driver on sparse host files, made by the
// host's own tools (truncate, dd, fallocate's hole punching) on the test
// directory's file system and on a tmpfs: holes are zeroes and data is
// data with the ends the host file system keeps, buffered and unbuffered;
// the answers through a raw node above it; a file changed from outside
// and the node's own discards as the next query sees them.
#include "file-harness.h"

#include "block/block-backend-global-state.h"
#include "block/block-backend-io.h"
#include "block/raw-format.h"
#include "util/buffer.h"

#include <tuple>

namespace
{

constexpr int64_t KiB_ = 1024;
constexpr int64_t MiB_ = 1024 * KiB_;
constexpr int64_t tail = 1000;
constexpr int64_t file_size = 8 * MiB_ + tail;
// The node counts whole sectors: the tail's last one reads as zeroes past
// the file's end.
constexpr int64_t node_size = 8 * MiB_ + 1024;

struct Extent {
    int64_t offset, bytes;
    bool data;
};
// The file the fixture makes: data written over [1M, 1M+192K) with a hole
// punched into its middle 64K, the fourth MiB written, and a short tail
// that ends the file inside a block.
const std::vector<Extent> layout = {
    {0, 1 * MiB_, false},
    {1 * MiB_, 64 * KiB_, true},
    {1 * MiB_ + 64 * KiB_, 64 * KiB_, false},
    {1 * MiB_ + 128 * KiB_, 64 * KiB_, true},
    {1 * MiB_ + 192 * KiB_, 4 * MiB_ - (1 * MiB_ + 192 * KiB_), false},
    {4 * MiB_, 1 * MiB_, true},
    {5 * MiB_, 3 * MiB_, false},
    {8 * MiB_, node_size - 8 * MiB_, true},
};

class FileBlockStatus : public FileNodeTest, public testing::WithParamInterface<const char *>
{
  protected:
    void register_drivers() override
    {
        FileNodeTest::register_drivers();
        bdrv_register(&bdrv_raw);
    }
    void SetUp() override
    {
        FileNodeTest::SetUp();
        std::string dir = *GetParam() ? GetParam() : zuvo_test_tmpdir();
        if (access(dir.c_str(), W_OK) != 0) {
            GTEST_SKIP() << dir << " is not writable";
        }
        g_autofree char *tmpl = g_strdup((dir + "/zuvo-status-XXXXXX").c_str());
        int fd = mkstemp(tmpl);
        ASSERT_GE(fd, 0);
        close(fd);
        path_ = tmpl;
        const std::string f = "'" + path_ + "'";
        sh("truncate -s " + std::to_string(file_size) + " " + f);
        dd(64 * KiB_, 16, 3);
        sh("fallocate -p -o " + std::to_string(1 * MiB_ + 64 * KiB_) + " -l " +
           std::to_string(64 * KiB_) + " " + f);
        dd(MiB_, 4, 1);
        sh("dd if=/dev/urandom of=" + f + " bs=" + std::to_string(tail) + " count=1 seek=" +
           std::to_string(8 * MiB_) + " oflag=seek_bytes conv=notrunc status=none");
        ASSERT_EQ(std::stoll(sh("stat -c %s " + f)), file_size);
    }
    void TearDown() override
    {
        if (!path_.empty()) {
            unlink(path_.c_str());
        }
        FileNodeTest::TearDown();
    }
    // COUNT blocks of BS bytes of random data at block SEEK.
    void dd(int64_t bs, int64_t seek, int64_t count)
    {
        sh("dd if=/dev/urandom of='" + path_ + "' bs=" + std::to_string(bs) + " seek=" +
           std::to_string(seek) + " count=" + std::to_string(count) + " conv=notrunc status=none");
    }

    // The runs block status gives from OFFSET to the end of BS, each as
    // long as the answers say; a run that is neither data nor zero, a
    // failure or a run past the end fails the test.
    static std::vector<Extent> walk(BlockDriverState *bs, int64_t offset = 0)
    {
        std::vector<Extent> runs;
        int64_t len = bdrv_getlength(bs);
        while (offset < len) {
            int64_t pnum = 0;
            int ret = bdrv_block_status(bs, offset, len - offset, &pnum, nullptr, nullptr);
            EXPECT_GE(ret, 0) << "at " << offset;
            EXPECT_GT(pnum, 0) << "at " << offset;
            if (ret < 0 || pnum <= 0) {
                break;
            }
            bool data = ret & BDRV_STATUS_DATA;
            EXPECT_NE(data, (bool)(ret & BDRV_STATUS_ZERO)) << "at " << offset;
            EXPECT_EQ((bool)(ret & BDRV_STATUS_EOF), offset + pnum == len) << "at " << offset;
            if (!runs.empty() && runs.back().data == data) {
                runs.back().bytes += pnum;
            } else {
                runs.push_back({offset, pnum, data});
            }
            offset += pnum;
        }
        return runs;
    }
    static std::string show(const std::vector<Extent> &runs)
    {
        std::string s;
        for (const Extent &r : runs) {
            s += (r.data ? "data " : "zero ") + std::to_string(r.offset) + "+" +
                 std::to_string(r.bytes) + "\n";
        }
        return s;
    }
    // Whether every byte of [OFFSET, OFFSET + BYTES) reads as zero.
    static bool reads_zero(BlockDriverState *bs, int64_t offset, int64_t bytes)
    {
        int64_t start = ROUND_DOWN(offset, 4096);
        int64_t len = ROUND_UP(offset + bytes, 4096) - start;
        Buf whole((size_t)len, 0xee);
        EXPECT_EQ(rw_buf(bs, false, start, whole.p, (size_t)len), 0);
        return buffer_is_zero(whole.p + (offset - start), (size_t)bytes);
    }

    std::string path_;
};

// The whole file, walked query by query, is the layout the host tools
// made, on both request paths, buffered and unbuffered (where the request
// alignment may be a block); every zero run reads as zeroes.
TEST_P(FileBlockStatus, TheWalkFindsTheHolesTheHostToolsMade)
{
    for (const char *aio : {"threads", "native"}) {
        for (int flags : {0, (int)BDRV_OPEN_NO_CACHE}) {
            SCOPED_TRACE(std::string(aio) + (flags ? ", unbuffered" : ", buffered"));
            std::string why;
            BlockDriverState *bs = open_node("file", path_, flags, {{"aio", aio}}, &why);
            if (!bs && flags) {
                continue; // a file system without unbuffered I/O
            }
            ASSERT_NE(bs, nullptr) << why;
            std::vector<Extent> runs = walk(bs);
            EXPECT_EQ(show(runs), show(layout));
            for (const Extent &r : runs) {
                if (!r.data) {
                    EXPECT_TRUE(reads_zero(bs, r.offset, r.bytes)) << "zero run at " << r.offset;
                }
            }
            bdrv_unref(bs);
        }
    }
}

// Queries that start inside a run or ask for less than it: the answer is
// the run's kind up to the nearer of the run's end and the request's.
TEST_P(FileBlockStatus, QueriesInsideRunsAndShortRequests)
{
    BlockDriverState *bs = open_node("file", path_, 0);
    ASSERT_NE(bs, nullptr);
    const std::tuple<int64_t, int64_t, int, int64_t> rows[] = {
        // offset, bytes, status (data or zero), expected length
        {512 * KiB_, file_size, BDRV_STATUS_ZERO, 512 * KiB_},
        {1 * MiB_ + 512, file_size, BDRV_STATUS_DATA, 64 * KiB_ - 512},
        {1 * MiB_ + 96 * KiB_, 4 * KiB_, BDRV_STATUS_ZERO, 4 * KiB_},
        {4 * MiB_, 16 * KiB_, BDRV_STATUS_DATA, 16 * KiB_},
        {5 * MiB_ - 512, file_size, BDRV_STATUS_DATA, 512},
        {6 * MiB_, 2 * MiB_, BDRV_STATUS_ZERO, 2 * MiB_},
        {8 * MiB_ + 512, file_size, BDRV_STATUS_DATA, node_size - 8 * MiB_ - 512},
    };
    for (const auto &[offset, bytes, status, expected] : rows) {
        SCOPED_TRACE("at " + std::to_string(offset));
        int64_t pnum = 0, map = -1;
        BlockDriverState *file = nullptr;
        int ret = bdrv_block_status(bs, offset, bytes, &pnum, &map, &file);
        ASSERT_GE(ret, 0);
        EXPECT_EQ(ret & (BDRV_STATUS_DATA | BDRV_STATUS_ZERO), status);
        EXPECT_TRUE(ret & BDRV_STATUS_OFFSET_VALID);
        EXPECT_EQ(pnum, expected);
        EXPECT_EQ(map, offset);
        EXPECT_EQ(file, bs);
    }
    // Past the end: nothing.
    int64_t pnum = 1;
    EXPECT_EQ(bdrv_block_status(bs, node_size, 4096, &pnum, nullptr, nullptr), BDRV_STATUS_EOF);
    EXPECT_EQ(pnum, 0);
    // The node owns every byte of its file, holes included.
    EXPECT_EQ(bdrv_is_allocated(bs, 0, node_size, &pnum), 1);
    EXPECT_EQ(pnum, node_size);
    bdrv_unref(bs);
}

// Through a raw node: holes are zero and allocated (nothing below shows
// through), data maps onto the file node at the same offset.
TEST_P(FileBlockStatus, ARawNodeAboveAnswersWithTheFile)
{
    BlockDriverState *raw =
        open_options({{"driver", "raw"}, {"file.driver", "file"}, {"file.filename", path_}}, 0);
    ASSERT_NE(raw, nullptr);
    EXPECT_EQ(show(walk(raw)), show(layout));
    for (const Extent &r : layout) {
        int64_t pnum = 0, map = -1;
        BlockDriverState *file = nullptr;
        int ret = bdrv_block_status_above(raw, nullptr, r.offset, r.bytes, &pnum, &map, &file);
        EXPECT_EQ(ret & ~BDRV_STATUS_EOF, (r.data ? BDRV_STATUS_DATA : BDRV_STATUS_ZERO) |
                                              BDRV_STATUS_ALLOCATED | BDRV_STATUS_OFFSET_VALID)
            << "at " << r.offset;
        EXPECT_EQ(pnum, r.bytes);
        EXPECT_EQ(map, r.offset);
        EXPECT_EQ(file, raw->file->bs);
    }
    bdrv_unref(raw);
}

// The file changes under an open node: data written into a hole from
// outside, the file cut short from outside, and a discard through the
// node over data the previous query called data.
TEST_P(FileBlockStatus, ChangesFromOutsideAndTheNodesOwnDiscards)
{
    BlockDriverState *bs = open_node("file", path_, BDRV_OPEN_READ_WRITE | BDRV_OPEN_UNMAP);
    ASSERT_NE(bs, nullptr);
    BlockBackend *blk =
        blk_new_with_bs(bs, BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE, BLK_PERM_ALL, &error_abort);
    bdrv_unref(bs);
    EXPECT_EQ(show(walk(bs)), show(layout));

    // A hole filled from outside is data at the next query.
    dd(64 * KiB_, 4, 1); // [256K, 320K)
    std::vector<Extent> filled = layout;
    filled.erase(filled.begin());
    filled.insert(filled.begin(), {{0, 256 * KiB_, false},
                                   {256 * KiB_, 64 * KiB_, true},
                                   {320 * KiB_, 1 * MiB_ - 320 * KiB_, false}});
    EXPECT_EQ(show(walk(bs)), show(filled));

    // Data the last walk reported, then discarded through the node: a hole.
    ASSERT_EQ(blk_pdiscard(blk, 4 * MiB_, 128 * KiB_, (BdrvRequestFlags)0), 0);
    int64_t pnum = 0;
    EXPECT_EQ(bdrv_block_status(bs, 4 * MiB_, MiB_, &pnum, nullptr, nullptr) &
                  (BDRV_STATUS_DATA | BDRV_STATUS_ZERO),
              BDRV_STATUS_ZERO);
    EXPECT_EQ(pnum, 128 * KiB_);
    EXPECT_TRUE(reads_zero(bs, 4 * MiB_, 128 * KiB_));

    // Cut short from outside: the node keeps its length, and what the cut
    // took away reads (and is reported) as zeroes.
    sh("truncate -s " + std::to_string(1 * MiB_ + 32 * KiB_) + " '" + path_ + "'");
    EXPECT_EQ(show(walk(bs, 1 * MiB_ + 32 * KiB_)),
              show({{1 * MiB_ + 32 * KiB_, node_size - (1 * MiB_ + 32 * KiB_), false}}));
    EXPECT_TRUE(reads_zero(bs, 4 * MiB_, MiB_));
    blk_unref(blk);
}

// Two nodes over one file, named differently: what one of them discards,
// zeroes with unmapping or cuts away and grows again, the other reports
// as a hole at its next query, though it had just called it data.
TEST_P(FileBlockStatus, ChangesThroughAnotherNodeOverTheSameFile)
{
    // Both in this process: the image lock would keep the second out.
    BlockDriverState *a = open_node("file", path_, 0, {{"locking", "off"}});
    ASSERT_NE(a, nullptr);
    size_t slash = path_.rfind('/');
    std::string other_name = path_.substr(0, slash) + "/./" + path_.substr(slash + 1);
    BlockDriverState *b =
        open_node("file", other_name, BDRV_OPEN_READ_WRITE | BDRV_OPEN_UNMAP, {{"locking", "off"}});
    ASSERT_NE(b, nullptr);
    BlockBackend *blk = blk_new_with_bs(
        b, BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE | BLK_PERM_RESIZE, BLK_PERM_ALL, &error_abort);
    bdrv_unref(b);
    auto status_of_a = [&](int64_t offset, int64_t *pnum) {
        return bdrv_block_status(a, offset, node_size - offset, pnum, nullptr, nullptr) &
               (BDRV_STATUS_DATA | BDRV_STATUS_ZERO);
    };
    int64_t pnum = 0;
    EXPECT_EQ(status_of_a(4 * MiB_, &pnum), BDRV_STATUS_DATA);
    EXPECT_EQ(pnum, 1 * MiB_);

    ASSERT_EQ(blk_pdiscard(blk, 4 * MiB_, 128 * KiB_, (BdrvRequestFlags)0), 0);
    EXPECT_EQ(status_of_a(4 * MiB_, &pnum), BDRV_STATUS_ZERO);
    EXPECT_EQ(pnum, 128 * KiB_);
    EXPECT_TRUE(reads_zero(a, 4 * MiB_, 128 * KiB_));

    EXPECT_EQ(status_of_a(4 * MiB_ + 256 * KiB_, &pnum), BDRV_STATUS_DATA);
    ASSERT_EQ(blk_pwrite_zeroes(blk, 4 * MiB_ + 256 * KiB_, 128 * KiB_, BDRV_REQ_MAY_UNMAP), 0);
    EXPECT_EQ(status_of_a(4 * MiB_ + 256 * KiB_, &pnum), BDRV_STATUS_ZERO);
    EXPECT_EQ(pnum, 128 * KiB_);

    EXPECT_EQ(status_of_a(4 * MiB_ + 512 * KiB_, &pnum), BDRV_STATUS_DATA);
    ASSERT_EQ(blk_truncate(blk, 4 * MiB_ + 512 * KiB_, true, PREALLOC_MODE_OFF, (BdrvRequestFlags)0,
                           &error_abort),
              0);
    ASSERT_EQ(
        blk_truncate(blk, file_size, true, PREALLOC_MODE_OFF, (BdrvRequestFlags)0, &error_abort),
        0);
    EXPECT_EQ(status_of_a(4 * MiB_ + 512 * KiB_, &pnum), BDRV_STATUS_ZERO);
    EXPECT_TRUE(reads_zero(a, 4 * MiB_ + 512 * KiB_, 512 * KiB_));
    blk_unref(blk);
    bdrv_unref(a);
}

INSTANTIATE_TEST_SUITE_P(FileSystems, FileBlockStatus, testing::Values("", "/dev/shm"),
                         [](const testing::TestParamInfo<const char *> &info) {
                             return *info.param ? "Tmpfs" : "TestDirectory";
                         });

} // namespace
