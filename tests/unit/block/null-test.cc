// The null drivers: size, file-name rule, latency in both the coroutine
// and the callback form, what reads hand back and what block status
// claims, and the node's file name.
#include "debug-drivers-test.h"

#include <memory>

namespace
{

class NullTest : public DebugDriverTest, public testing::WithParamInterface<const char *>
{
};

TEST_P(NullTest, DefaultLengthIsOneGibAndFileNameIsTheOnlyPlainName)
{
    std::string drv = GetParam();
    BlockBackend *blk = open_blk({{"driver", drv}});
    ASSERT_NE(blk, nullptr);
    EXPECT_EQ(blk_getlength(blk), INT64_C(1) << 30);
    BlockDriverState *bs = blk_bs(blk);
    bdrv_refresh_filename(bs);
    EXPECT_EQ(std::string(bs->exact_filename), drv + "://");
    EXPECT_EQ(std::string(bs->filename), drv + "://");

    // The latency does not change what a reader sees: still a plain name.
    blk = open_blk({{"driver", drv}, {"latency-ns", "5"}});
    bdrv_refresh_filename(blk_bs(blk));
    EXPECT_EQ(std::string(blk_bs(blk)->exact_filename), drv + "://");

    // A size does: the options describe the node.
    blk = open_blk({{"driver", drv}, {"size", "64M"}});
    ASSERT_NE(blk, nullptr);
    EXPECT_EQ(blk_getlength(blk), INT64_C(64) << 20);
    bdrv_refresh_filename(blk_bs(blk));
    EXPECT_STREQ(blk_bs(blk)->exact_filename, "");
    EXPECT_EQ(std::string(blk_bs(blk)->filename).rfind("json:", 0), 0u);

    blk = open_blk({{"driver", drv}, {"read-zeroes", "on"}});
    bdrv_refresh_filename(blk_bs(blk));
    EXPECT_STREQ(blk_bs(blk)->exact_filename, "");
}

TEST_P(NullTest, OpenRefusals)
{
    std::string drv = GetParam();
    std::string why;
    const int rw = BDRV_OPEN_READ_WRITE;
    std::string bad = drv + "://x";
    EXPECT_EQ(open_blk({{"driver", drv}}, &why, rw, bad.c_str()), nullptr);
    EXPECT_EQ(why, "The only allowed filename for this driver is '" + drv + "://'");
    EXPECT_EQ(open_blk({}, &why, rw, bad.c_str()), nullptr);
    EXPECT_EQ(why, "The only allowed filename for this driver is '" + drv + "://'");
    std::string good = drv + "://";
    EXPECT_NE(open_blk({}, &why, rw, good.c_str()), nullptr) << why;

    EXPECT_EQ(open_blk({{"driver", drv}, {"latency-ns", "-1"}}, &why), nullptr);
    EXPECT_EQ(why, "latency-ns is invalid");
    EXPECT_EQ(open_blk({{"driver", drv}, {"size", "x"}}, &why), nullptr);
    EXPECT_NE(why, "");
}

// Reads never hand back what was in the buffer before; only with
// "read-zeroes" does block status promise zeroes.
TEST_P(NullTest, ReadsReturnZeroesAndStatusFollowsReadZeroes)
{
    std::string drv = GetParam();
    for (const char *rz : {"off", "on"}) {
        SCOPED_TRACE(rz);
        BlockBackend *blk = open_blk({{"driver", drv}, {"read-zeroes", rz}});
        std::vector<uint8_t> buf(65536, 0xa5);
        ASSERT_EQ(blk_pread(blk, 4096, (int64_t)buf.size(), buf.data(), (BdrvRequestFlags)0), 0);
        EXPECT_EQ(std::count(buf.begin(), buf.end(), 0), (long)buf.size());
        // Written data is dropped.
        std::vector<uint8_t> ones(4096, 1);
        ASSERT_EQ(blk_pwrite(blk, 0, 4096, ones.data(), (BdrvRequestFlags)0), 0);
        ASSERT_EQ(blk_pread(blk, 0, 4096, ones.data(), (BdrvRequestFlags)0), 0);
        EXPECT_EQ(std::count(ones.begin(), ones.end(), 0), 4096);
        EXPECT_EQ(blk_flush(blk), 0);

        int64_t pnum = 0, map = -1;
        BlockDriverState *file = nullptr;
        int ret = bdrv_block_status(blk_bs(blk), 8192, 1 << 20, &pnum, &map, &file);
        EXPECT_EQ(pnum, 1 << 20);
        EXPECT_EQ(map, 8192);
        EXPECT_EQ(file, blk_bs(blk));
        EXPECT_TRUE(ret & BDRV_STATUS_OFFSET_VALID);
        EXPECT_EQ(!!(ret & BDRV_STATUS_ZERO), !strcmp(rz, "on"));
        EXPECT_EQ(bdrv_get_allocated_file_size(blk_bs(blk)), 0);
    }
}

// Each of 100 reads and writes in flight at once completes after the
// latency, and all of them together well within the bound: the waits
// overlap.  (The block layer skips flushes of a node never written, so
// the flush is timed on the driver itself.)
TEST_P(NullTest, LatencyDelaysEveryRequestInBothForms)
{
    std::string drv = GetParam();
    BlockBackend *blk = open_blk({{"driver", drv}, {"latency-ns", "1000000"}});
    std::vector<std::unique_ptr<AioReq>> reqs;
    int64_t start = zuvo_clock_get_ns(ZUVO_CLOCK_REALTIME);
    for (int i = 0; i < 100; i++) {
        reqs.push_back(std::make_unique<AioReq>(4096, 0x5a));
        if (i % 2) {
            reqs.back()->write(blk, i * 4096);
        } else {
            reqs.back()->read(blk, i * 4096);
        }
    }
    poll_until(
        [&] { return std::all_of(reqs.begin(), reqs.end(), [](auto &r) { return r->done; }); });
    int64_t total = zuvo_clock_get_ns(ZUVO_CLOCK_REALTIME) - start;
    for (auto &r : reqs) {
        EXPECT_EQ(r->ret, 0);
        EXPECT_GE(r->completed_ns - r->submitted_ns, 1000000);
    }
    EXPECT_LT(total, INT64_C(2000000000));

    BlockDriverState *bs = blk_bs(blk);
    int64_t t0 = zuvo_clock_get_ns(ZUVO_CLOCK_REALTIME);
    if (bs->drv->bdrv_aio_flush) {
        Done d;
        ASSERT_NE(bs->drv->bdrv_aio_flush(bs, done_cb, &d), nullptr);
        EXPECT_FALSE(d.done);
        EXPECT_EQ(wait(d), 0);
    } else {
        // A write makes the next flush reach the driver.
        ASSERT_EQ(blk_pwrite(blk, 0, 512, reqs[0]->buf.data(), (BdrvRequestFlags)0), 0);
        t0 = zuvo_clock_get_ns(ZUVO_CLOCK_REALTIME);
        EXPECT_EQ(blk_flush(blk), 0);
    }
    EXPECT_GE(zuvo_clock_get_ns(ZUVO_CLOCK_REALTIME) - t0, 1000000);
}

INSTANTIATE_TEST_SUITE_P(Drivers, NullTest, testing::Values("null-co", "null-aio"));

} // namespace
