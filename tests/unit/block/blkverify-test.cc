// The two filters that watch other drivers: blkverify, which stops the
// process at the first difference between an image and its raw copy, and
// blkreplay, which completes every request through a bottom half handed to
// the record/replay layer.
#include "debug-drivers-test.h"

#include "accel/tcg/icount.h"
#include "block/block-names.h"
#include "block/snapshot.h"
#include "replay/replay-internal.h"
#include "system/cpu-timers.h"
#include "system/vl-internal.h"
#include "util/config-file.h"
#include "util/cutils.h"
#include "util/option.h"
#include "zcow2-image-builder.h"

namespace
{

class BlkverifyTest : public DebugDriverTest
{
  protected:
    // blkverify with the raw copy RAW and the test image TEST (both raw
    // files), or TEST_OPTIONS for the test child when given.
    BlockBackend *open_pair(const std::string &raw, const std::string &test,
                            const Options &test_options = {})
    {
        Options o = {{"driver", "blkverify"}, {"raw.driver", "file"}, {"raw.filename", raw}};
        if (test_options.empty()) {
            o.push_back({"test.driver", "raw"});
            o.push_back({"test.file.driver", "file"});
            o.push_back({"test.file.filename", test});
        }
        for (const auto &kv : test_options) {
            o.push_back({"test." + kv.first, kv.second});
        }
        std::string why;
        BlockBackend *blk = open_blk(o, &why);
        EXPECT_NE(blk, nullptr) << why;
        return blk;
    }
};

TEST_F(BlkverifyTest, IdenticalChildrenPassAndWritesReachBoth)
{
    std::string pattern(65536, '\0');
    for (size_t i = 0; i < pattern.size(); i++) {
        pattern[i] = (char)(i * 7);
    }
    std::string raw = host_file("raw", pattern), test = host_file("test", pattern);
    BlockBackend *blk = open_pair(raw, test);
    ASSERT_NE(blk, nullptr);
    EXPECT_EQ(blk_getlength(blk), 65536);
    EXPECT_EQ(io(blk, "read -q 0 65536").err, "");
    EXPECT_EQ(io(blk, "write -q -P 0x3c 4096 8192").err, "");
    EXPECT_EQ(io(blk, "read -q -P 0x3c 4096 8192").err, "");
    EXPECT_EQ(io(blk, "flush").err, "");
    EXPECT_EQ(file_bytes(raw, 4096, 8192), std::string(8192, '\x3c'));
    EXPECT_EQ(file_bytes(test, 4096, 8192), std::string(8192, '\x3c'));
    EXPECT_EQ(file_bytes(test, 0, 4096), pattern.substr(0, 4096));

    bdrv_refresh_filename(blk_bs(blk));
    EXPECT_EQ(std::string(blk_bs(blk)->exact_filename), "blkverify:" + raw + ":" + test);
    Error *err = nullptr;
    EXPECT_EQ(bdrv_dirname(blk_bs(blk), &err), nullptr);
    EXPECT_EQ(take_error(err), "Cannot generate a base directory for blkverify nodes");
}

TEST_F(BlkverifyTest, FileNameForms)
{
    std::string raw = zero_file("raw", 65536), test = zero_file("test", 65536);
    std::string why;
    EXPECT_EQ(open_blk({{"driver", "blkverify"}}, &why, BDRV_OPEN_READ_WRITE, "blkverify:x"),
              nullptr);
    EXPECT_EQ(why, "blkverify requires raw copy and original image path");
    std::string name = "blkverify:" + raw + ":" + test;
    BlockBackend *blk =
        open_blk({{"driver", "blkverify"}}, &why, BDRV_OPEN_READ_WRITE, name.c_str());
    ASSERT_NE(blk, nullptr) << why;
    EXPECT_EQ(io(blk, "read -q 0 4096").err, "");
}

// The stop comes from inside a request's coroutine, so a leak checker
// that cannot see the test's stack may add its report after the message.
using BlkverifyDeathTest = BlkverifyTest;

TEST_F(BlkverifyDeathTest, ContentsMismatchStopsWithTheOffset)
{
    std::string bytes(16384, '\x42');
    std::string raw = host_file("raw", bytes);
    bytes[4100] = '\x43';
    std::string test = host_file("test", bytes);
    EXPECT_EXIT(
        {
            BlockBackend *blk = open_pair(raw, test);
            io(blk, "read -q 4096 4096");
        },
        testing::ExitedWithCode(1),
        "^blkverify: read offset=4096 bytes=4096 contents mismatch at offset 4100\n");
}

TEST_F(BlkverifyDeathTest, OneFailingChildStopsWithTheResults)
{
    std::string raw = zero_file("raw", 65536), test = zero_file("test", 65536);
    std::string cfg =
        host_file("rules.conf", "[inject-error]\nevent = \"none\"\niotype = \"write\"\n");
    Options test_opts = {{"driver", "blkdebug"},
                         {"config", cfg},
                         {"image.driver", "file"},
                         {"image.filename", test}};
    EXPECT_EXIT(
        {
            BlockBackend *blk = open_pair(raw, test, test_opts);
            // Reads agree; the write fails on the test child only.
            io(blk, "read -q 0 4096");
            io(blk, "write -q 0 4096");
        },
        testing::ExitedWithCode(1),
        "^blkverify: write offset=0 bytes=4096 return value mismatch -5 != 0\n");
}

// ---- blkreplay ----

using BlkreplayTest = DebugDriverTest;

struct CoRead {
    BlockBackend *blk;
    bool done = false;
    int ret = 1;
};

void co_read_entry(void *opaque)
{
    CoRead *r = static_cast<CoRead *>(opaque);
    uint8_t buf[512];
    r->ret = blk_co_pread(r->blk, 0, sizeof(buf), buf, (BdrvRequestFlags)0);
    r->done = true;
}

TEST_F(BlkreplayTest, EveryRequestCompletesFromABottomHalf)
{
    EXPECT_EQ(blkreplay_next_id(), 0u);
    EXPECT_EQ(blkreplay_next_id(), 0u);
    for (const char *drv : {"null-co", "blkreplay"}) {
        SCOPED_TRACE(drv);
        Options o = {{"driver", drv}};
        if (!strcmp(drv, "blkreplay")) {
            o = {{"driver", "blkreplay"}, {"image.driver", "null-co"}};
        }
        BlockBackend *blk = open_blk(o);
        CoRead r = {blk};
        zuvo_coroutine_enter(zuvo_coroutine_create(co_read_entry, &r));
        // null-co alone answers without yielding; the filter yields until
        // its completion bottom half runs in the main loop.
        EXPECT_EQ(r.done, !strcmp(drv, "null-co"));
        EXPECT_TRUE(aio_poll(zuvo_get_aio_context(), false) || r.done);
        EXPECT_TRUE(r.done);
        EXPECT_EQ(r.ret, 0);
    }
    BlockBackend *blk = open_blk({{"driver", "blkreplay"}, {"image.driver", "null-co"}});
    for (const char *line :
         {"write -q 0 4096", "write -q -z 4096 4096", "read -q 0 8192", "flush"}) {
        EXPECT_EQ(io(blk, line).err, "") << line;
    }
    EXPECT_EQ(blk_pdiscard(blk, 0, 4096, (BdrvRequestFlags)0), 0);
    EXPECT_EQ(blk_getlength(blk), INT64_C(1) << 30);
}

TEST_F(BlkreplayTest, SnapshotGotoReachesTheImageBelow)
{
    Zcow2ImageSpec spec;
    spec.size = 1 << 20;
    std::vector<uint8_t> img = zcow2_build_image(spec);
    std::string path = host_file("img.zcow2", std::string(img.begin(), img.end()));
    BlockBackend *blk = open_blk({{"driver", "blkreplay"},
                                  {"image.driver", "zcow2"},
                                  {"image.file.driver", "file"},
                                  {"image.file.filename", path}});
    ASSERT_NE(blk, nullptr);
    ASSERT_EQ(io(blk, "write -q -P 0x0a 0 65536").err, "");
    BlockDriverState *zcow2 = blk_bs(blk)->file->bs;
    ZUVOSnapshotInfo sn = {};
    pstrcpy(sn.id_str, sizeof(sn.id_str), "1");
    pstrcpy(sn.name, sizeof(sn.name), "before");
    ASSERT_EQ(bdrv_snapshot_create(zcow2, &sn), 0);
    ASSERT_EQ(io(blk, "write -q -P 0x0b 0 65536").err, "");
    ASSERT_EQ(io(blk, "read -q -P 0x0b 0 65536").err, "");

    Error *err = nullptr;
    EXPECT_EQ(bdrv_snapshot_goto(blk_bs(blk), "before", &err), 0) << take_error(err);
    EXPECT_EQ(io(blk, "read -q -P 0x0a 0 65536").err, "");
}

// Record/replay with its log at PATH in MODE ("record" or "replay"),
// its asynchronous events on, at instruction count 0.
void start_replay(const std::string &mode, const std::string &path)
{
    static bool once = [] {
        zuvo_register_option_groups();
        return true;
    }();
    (void)once;
    Error *err = nullptr;
    std::string params = "rr=" + mode + ",rrfile=" + path;
    ZuvoOpts *opts = zuvo_opts_parse(zuvo_find_opts("icount"), params.c_str(), false, &err);
    ASSERT_TRUE(opts) << error_get_pretty(err);
    timers_state.zuvo_icount = 0;
    use_icount = ICOUNT_PRECISE;
    replay_configure(opts);
    zuvo_opts_del(opts);
    replay_start();
}

void stop_replay()
{
    replay_finish();
    use_icount = ICOUNT_DISABLED;
    timers_state.zuvo_icount = 0;
}

std::string read_all(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// A read of a host file finishes on the host's I/O thread, at a moment the
// host picks.  Through the filter its completion waits for the log: the
// recording logs it where the engine processed it, and a replay hands it
// to the guest there, however early the host read ended.
TEST_F(BlkreplayTest, FileReadCompletesWhereTheLogHasIt)
{
    std::string data(4096, '\0');
    for (size_t i = 0; i < data.size(); i++) {
        data[i] = char(i * 7 + 1);
    }
    std::string image = host_file("cd.img", data);
    std::string log = zuvo_test_tmpdir() + "/blk.rr";
    const Options o = {{"driver", "blkreplay"},
                       {"image.driver", "raw"},
                       {"image.file.driver", "file"},
                       {"image.file.filename", image}};
    struct Read {
        BlockBackend *blk;
        uint8_t buf[512] = {};
        bool done = false;
        int ret = 1;
    };
    auto read_entry = [](void *opaque) {
        Read *r = static_cast<Read *>(opaque);
        r->ret = blk_co_pread(r->blk, 1024, sizeof(r->buf), r->buf, (BdrvRequestFlags)0);
        r->done = true;
    };
    // Polls the main loop until the host read has ended and its completion
    // waits in the record/replay queue.
    auto wait_for_queue = [](Read &r) {
        for (int i = 0; i < 10000 && !replay_has_events() && !r.done; i++) {
            aio_poll(zuvo_get_aio_context(), true);
        }
    };

    start_replay("record", log);
    uint64_t id = replay_state.block_request_id;
    Read rec = {open_blk(o)};
    zuvo_coroutine_enter(zuvo_coroutine_create(read_entry, &rec));
    wait_for_queue(rec);
    EXPECT_TRUE(replay_has_events());
    EXPECT_FALSE(rec.done);
    timers_state.zuvo_icount = 9;
    replay_async_events();
    EXPECT_TRUE(rec.done);
    EXPECT_EQ(rec.ret, 0);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(rec.buf), 512), data.substr(1024, 512));
    stop_replay();
    ASSERT_EQ(blks_.back(), rec.blk);
    blks_.pop_back();
    blk_unref(rec.blk);
    // Nine instructions, then the block event with the request's id.
    std::string expect = {
        '\x00', 0, 0, 0, 9, char(unsigned(EVENT_ASYNC) + unsigned(REPLAY_ASYNC_EVENT_BLOCK))};
    for (int shift = 56; shift >= 0; shift -= 8) {
        expect += char(uint8_t(id >> shift));
    }
    std::string logged = read_all(log);
    ASSERT_GE(logged.size(), size_t(12));
    EXPECT_EQ(logged.substr(12, expect.size()), expect);

    // The replay's host read ends at once; the guest sees it only once the
    // nine instructions have run.
    start_replay("replay", log);
    replay_state.block_request_id = id;
    Read rep = {open_blk(o)};
    zuvo_coroutine_enter(zuvo_coroutine_create(read_entry, &rep));
    wait_for_queue(rep);
    EXPECT_TRUE(replay_has_events());
    replay_async_events();
    EXPECT_FALSE(rep.done);
    timers_state.zuvo_icount = 8;
    replay_account_executed_instructions();
    replay_async_events();
    EXPECT_FALSE(rep.done);
    timers_state.zuvo_icount = 9;
    replay_account_executed_instructions();
    replay_async_events();
    EXPECT_TRUE(rep.done);
    EXPECT_EQ(rep.ret, 0);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(rep.buf), 512), data.substr(1024, 512));
    stop_replay();
}

TEST(BlkreplayIds, CountOnlyWhileEventsAreOn)
{
    replay_events_set_enabled_for_test(true);
    uint64_t a = blkreplay_next_id();
    uint64_t b = blkreplay_next_id();
    replay_events_set_enabled_for_test(false);
    EXPECT_EQ(b, a + 1);
    EXPECT_EQ(blkreplay_next_id(), 0u);
}

} // namespace
