// The replication filter and its registry: the open's option messages,
// the walks over registered states, a secondary's start checks, its
// checkpoints and failover over zcow2 overlays of a raw secondary disk,
// and the primary's recorded write errors.
#include "block-job-file-test.h"
#include "io-test.h"

#include "block/block-create.h"
#include "block/block-io.h"
#include "block/copy-before-write.h"
#include "block/block-options.h"
#include "block/graph-lock.h"
#include "block/replication.h"

namespace
{

constexpr int64_t SIZE = 1 << 20;
constexpr int64_t CL = 65536;

class ReplicationTest : public BlockJobFileTest
{
  protected:
    void register_drivers() override
    {
        BlockJobFileTest::register_drivers();
        bdrv_register(&bdrv_cbw_filter);
        bdrv_register(&bdrv_replication);
    }
    void TearDown() override
    {
        // The top node must not go while the backup job blocks it.
        replication_stop_all(false, nullptr);
        for (auto it = blks_.rbegin(); it != blks_.rend(); ++it) {
            monitor_remove_blk(*it);
        }
        BlockJobFileTest::TearDown();
    }

    BlockBackend *guest = nullptr;   // "vd0" on the replication node
    BlockBackend *primary = nullptr; // the secondary disk's own backend
    std::string sec_path, hidden_path, active_path;

    // With SEC_RULES (a blkdebug rule file) the secondary disk's raw node
    // sits on a blkdebug node over the host file.
    void images(bool active_backing = true, const char *top_id = "vd0",
                const std::string &sec_rules = "")
    {
        sec_path = zero_file("sec.raw", SIZE);
        hidden_path = tmp("hidden.zcow2");
        active_path = tmp("active.zcow2");
        Error *err = nullptr;
        bdrv_img_create(hidden_path.c_str(), "zcow2", nullptr, nullptr, nullptr, SIZE, 0, true,
                        &err);
        ASSERT_EQ(take_error(err), "");
        bdrv_img_create(active_path.c_str(), "zcow2", nullptr, nullptr, nullptr, SIZE, 0, true,
                        &err);
        ASSERT_EQ(take_error(err), "");
        // The secondary disk written with pattern 1 before replication.
        std::vector<uint8_t> orig = ::pattern(SIZE, 1);
        host_file("sec.raw", std::string(orig.begin(), orig.end()));
        Options so = {{"driver", "raw"}, {"node-name", "sec"}};
        if (sec_rules.empty()) {
            so.insert(so.end(), {{"file.driver", "file"}, {"file.filename", sec_path}});
        } else {
            so.insert(so.end(), {{"file.driver", "blkdebug"},
                                 {"file.config", sec_rules},
                                 {"file.image.driver", "file"},
                                 {"file.image.filename", sec_path}});
        }
        primary = open_blk(so);
        ASSERT_NE(primary, nullptr);
        ASSERT_TRUE(monitor_add_blk(primary, "sec-blk", &error_abort));
        BlockDriverState *hidden = open_options({{"driver", "zcow2"},
                                                 {"node-name", "hidden"},
                                                 {"backing", "sec"},
                                                 {"file.driver", "file"},
                                                 {"file.filename", hidden_path}},
                                                0);
        ASSERT_NE(hidden, nullptr);
        Options o = {{"driver", "replication"},    {"node-name", "rep"},
                     {"mode", "secondary"},        {"top-id", top_id},
                     {"file.driver", "zcow2"},     {"file.node-name", "active"},
                     {"file.file.driver", "file"}, {"file.file.filename", active_path}};
        // Without "backing" the active disk opens the (absent) backing
        // file of its header.
        if (active_backing) {
            o.push_back({"file.backing", "hidden"});
        }
        std::string why;
        guest = open_blk(o, &why);
        bdrv_unref(hidden);
        ASSERT_NE(guest, nullptr) << why;
        ASSERT_TRUE(monitor_add_blk(guest, "vd0", &error_abort));
    }

    static BlockDriverState *rep() { return bdrv_find_node("rep"); }
    static std::string start(ReplicationMode mode = REPLICATION_MODE_SECONDARY)
    {
        Error *err = nullptr;
        replication_start_all(mode, &err);
        return take_error(err);
    }
    static std::string checkpoint()
    {
        Error *err = nullptr;
        replication_do_checkpoint_all(&err);
        return take_error(err);
    }
    static std::string stop(bool failover)
    {
        Error *err = nullptr;
        replication_stop_all(failover, &err);
        return take_error(err);
    }
    static std::string get_error()
    {
        Error *err = nullptr;
        replication_get_error_all(&err);
        return take_error(err);
    }
    // Whether node NAME itself holds data anywhere.
    static bool allocated(const char *name)
    {
        BlockDriverState *bs = bdrv_find_node(name);
        EXPECT_NE(bs, nullptr) << name;
        int64_t off = 0;
        while (off < SIZE) {
            int64_t n = 0;
            int ret = bdrv_is_allocated(bs, off, SIZE - off, &n);
            EXPECT_GE(ret, 0);
            if (ret > 0) {
                return true;
            }
            if (n <= 0) {
                break;
            }
            off += n;
        }
        return false;
    }
    static int write(BlockBackend *b, int64_t off, int64_t len, uint8_t seed)
    {
        std::vector<uint8_t> buf = ::pattern((size_t)len, seed);
        return blk_pwrite(b, off, len, buf.data(), (BdrvRequestFlags)0);
    }
    static std::vector<uint8_t> read(BlockBackend *b, int64_t off, int64_t len, int *ret = nullptr)
    {
        std::vector<uint8_t> buf((size_t)len, 0xee);
        int r = blk_pread(b, off, len, buf.data(), (BdrvRequestFlags)0);
        if (ret) {
            *ret = r;
        } else {
            EXPECT_EQ(r, 0);
        }
        return buf;
    }
    static std::vector<uint8_t> slice(const std::vector<uint8_t> &v, int64_t off, int64_t len)
    {
        return std::vector<uint8_t>(v.begin() + off, v.begin() + off + len);
    }
};

TEST_F(ReplicationTest, OpenOptionMessages)
{
    std::string file = zero_file("p.raw", SIZE);
    struct Row {
        Options extra;
        const char *message;
    } rows[] = {
        {{}, "Missing the option mode"},
        {{{"mode", "primary"}, {"top-id", "x"}}, "The primary side does not support option top-id"},
        {{{"mode", "secondary"}}, "Missing the option top-id"},
        {{{"mode", "tertiary"}}, "The option mode's value should be primary or secondary"},
    };
    for (const Row &r : rows) {
        Options o = {{"driver", "replication"}, {"file.driver", "file"}, {"file.filename", file}};
        o.insert(o.end(), r.extra.begin(), r.extra.end());
        std::string why;
        EXPECT_EQ(open_blk(o, &why), nullptr) << r.message;
        EXPECT_EQ(why, r.message);
    }
    // No failed open stayed registered: the walk reaches nothing.
    EXPECT_EQ(get_error(), "");
}

struct Recorder {
    std::vector<std::string> calls;
    std::string fail_at;
};
Recorder recorder;

void rec(ReplicationState *rs, const char *op, Error **errp)
{
    std::string who = std::string(op) + ":" + static_cast<const char *>(rs->opaque);
    recorder.calls.push_back(who);
    if (who == recorder.fail_at) {
        error_setg(errp, "failed %s", who.c_str());
    }
}

TEST_F(ReplicationTest, RegistryWalksNewestFirstAndStopsAtTheFirstError)
{
    ReplicationOps full = {
        .start = [](ReplicationState *rs, ReplicationMode, Error **e) { rec(rs, "start", e); },
        .stop = [](ReplicationState *rs, bool, Error **e) { rec(rs, "stop", e); },
        .checkpoint = [](ReplicationState *rs, Error **e) { rec(rs, "checkpoint", e); },
        .get_error = [](ReplicationState *rs, Error **e) { rec(rs, "get_error", e); },
    };
    ReplicationOps no_checkpoint = full;
    no_checkpoint.checkpoint = nullptr;
    ReplicationState *a = replication_new((void *)"a", &full);
    ReplicationState *b = replication_new((void *)"b", &no_checkpoint);
    ReplicationState *c = replication_new((void *)"c", &full);

    recorder = {};
    EXPECT_EQ(start(), "");
    EXPECT_EQ(recorder.calls, (std::vector<std::string>{"start:c", "start:b", "start:a"}));

    recorder = {{}, "checkpoint:a"};
    EXPECT_EQ(checkpoint(), "failed checkpoint:a");
    EXPECT_EQ(recorder.calls, (std::vector<std::string>{"checkpoint:c", "checkpoint:a"}));

    recorder = {{}, "stop:b"};
    EXPECT_EQ(stop(true), "failed stop:b");
    EXPECT_EQ(recorder.calls, (std::vector<std::string>{"stop:c", "stop:b"}));

    replication_remove(b);
    replication_remove(nullptr);
    recorder = {{}, "get_error:c"};
    EXPECT_EQ(get_error(), "failed get_error:c");
    EXPECT_EQ(recorder.calls, (std::vector<std::string>{"get_error:c"}));
    recorder = {};
    EXPECT_EQ(get_error(), "");
    EXPECT_EQ(recorder.calls, (std::vector<std::string>{"get_error:c", "get_error:a"}));
    replication_remove(c);
    replication_remove(a);
}

TEST_F(ReplicationTest, SecondaryStartWithoutBackingOnTheActiveDiskLeavesStageNone)
{
    images(false);
    EXPECT_EQ(start(), "Active disk doesn't have backing file");
    EXPECT_EQ(replication_stage(rep()), BLOCK_REPLICATION_NONE);
    EXPECT_EQ(get_error(), "Block replication is not running");
    EXPECT_EQ(stop(false), "Block replication is not running");
    // Nothing was blocked or attached: I/O is still refused in stage none.
    int ret = 0;
    read(guest, 0, 512, &ret);
    EXPECT_EQ(ret, -EIO);
}

TEST_F(ReplicationTest, AnUnknownTopNodeGivesTheDisksBack)
{
    images(true, "nosuch");
    EXPECT_TRUE(bdrv_is_read_only(bdrv_find_node("hidden")));
    EXPECT_EQ(start(), "No top_bs or it is invalid");
    EXPECT_EQ(replication_stage(rep()), BLOCK_REPLICATION_NONE);
    EXPECT_TRUE(bdrv_is_read_only(bdrv_find_node("hidden")));
    BdrvChild *c;
    int children = 0;
    ZLIST_FOREACH(c, &rep()->children, next)
    {
        children++;
    }
    EXPECT_EQ(children, 1);
}

TEST_F(ReplicationTest, WrongStageAndModeChangeNothing)
{
    images();
    EXPECT_EQ(start(REPLICATION_MODE_PRIMARY),
              "The parameter mode's value is invalid, needs 1, but got 0");
    EXPECT_EQ(replication_stage(rep()), BLOCK_REPLICATION_NONE);
    EXPECT_EQ(start(), "");
    EXPECT_EQ(replication_stage(rep()), BLOCK_REPLICATION_RUNNING);
    EXPECT_EQ(start(), "Block replication is running or done");
    EXPECT_EQ(replication_stage(rep()), BLOCK_REPLICATION_RUNNING);
    // The top node is in use by the internal backup job.
    Error *err = nullptr;
    EXPECT_TRUE(bdrv_op_is_blocked(bdrv_find_node("rep"), BLOCK_OP_TYPE_BACKUP_SOURCE, &err));
    EXPECT_EQ(take_error(err), "Node 'vd0' is busy: Block device is in use by internal backup job");
    EXPECT_EQ(stop(false), "");
    EXPECT_EQ(replication_stage(rep()), BLOCK_REPLICATION_DONE);
    EXPECT_FALSE(bdrv_op_is_blocked(bdrv_find_node("rep"), BLOCK_OP_TYPE_BACKUP_SOURCE, nullptr));
    // A clean stop is no I/O error.
    EXPECT_EQ(get_error(), "");
}

TEST_F(ReplicationTest, ACheckpointEmptiesBothOverlays)
{
    images();
    ASSERT_EQ(start(), "");
    EXPECT_FALSE(bdrv_is_read_only(bdrv_find_node("hidden")));
    std::vector<uint8_t> orig = ::pattern(SIZE, 1);
    // The secondary's own write lands in the active disk.
    ASSERT_EQ(write(guest, 0, CL, 7), 0);
    EXPECT_EQ(read(guest, 0, CL), ::pattern(CL, 7));
    // The primary's write: the old data is copied into the hidden disk
    // first, so the node still shows it below the active disk.
    ASSERT_EQ(write(primary, 4 * CL, CL, 9), 0);
    EXPECT_TRUE(allocated("active"));
    EXPECT_TRUE(allocated("hidden"));
    EXPECT_EQ(read(guest, 4 * CL, CL), slice(orig, 4 * CL, CL));

    ASSERT_EQ(checkpoint(), "");
    EXPECT_FALSE(allocated("active"));
    EXPECT_FALSE(allocated("hidden"));
    // The node shows the secondary disk again.
    std::vector<uint8_t> now = read(primary, 0, SIZE);
    EXPECT_EQ(read(guest, 0, SIZE), now);
    EXPECT_EQ(slice(now, 4 * CL, CL), ::pattern(CL, 9));
    EXPECT_EQ(get_error(), "");

    // The next checkpoint copies again: the job was told to.
    ASSERT_EQ(write(primary, 4 * CL, CL, 11), 0);
    EXPECT_TRUE(allocated("hidden"));
    EXPECT_EQ(read(guest, 4 * CL, CL), ::pattern(CL, 9));
}

TEST_F(ReplicationTest, FailoverCommitsTheActiveDiskIntoTheSecondaryDisk)
{
    images();
    ASSERT_EQ(start(), "");
    ASSERT_EQ(write(primary, 2 * CL, CL, 3), 0);
    ASSERT_EQ(checkpoint(), "");
    ASSERT_EQ(write(guest, 0, CL, 5), 0);
    ASSERT_EQ(write(guest, 8 * CL, 3 * 512, 6), 0);
    std::vector<uint8_t> model = read(guest, 0, SIZE);

    ASSERT_EQ(stop(true), "");
    poll_until([] { return replication_stage(rep()) != BLOCK_REPLICATION_FAILOVER; });
    ASSERT_EQ(replication_stage(rep()), BLOCK_REPLICATION_DONE);
    EXPECT_EQ(get_error(), "");
    EXPECT_EQ(file_bytes(sec_path, 0, SIZE), std::string(model.begin(), model.end()));
    EXPECT_EQ(read(guest, 0, SIZE), model);

    // A promoted secondary: the operations do nothing and say nothing.
    EXPECT_EQ(start(), "");
    EXPECT_EQ(checkpoint(), "");
    EXPECT_EQ(stop(false), "");
    EXPECT_EQ(replication_stage(rep()), BLOCK_REPLICATION_DONE);
    ASSERT_EQ(write(guest, 0, 512, 8), 0);
    EXPECT_EQ(read(guest, 0, 512), ::pattern(512, 8));
}

TEST_F(ReplicationTest, AFailedFailoverSplitsWritesByAllocation)
{
    // Writes to the secondary disk's first sector fail: the failover's
    // commit of the active disk's data there.
    std::string rules = host_file("sec.conf", "[inject-error]\nevent = \"none\"\n"
                                              "iotype = \"write\"\nsector = \"0\"\n");
    images(true, "vd0", rules);
    ASSERT_EQ(start(), "");
    ASSERT_EQ(write(guest, 0, CL, 5), 0);
    ASSERT_EQ(stop(true), "");
    poll_until([] { return replication_stage(rep()) != BLOCK_REPLICATION_FAILOVER; });
    ASSERT_EQ(replication_stage(rep()), BLOCK_REPLICATION_FAILOVER_FAILED);
    EXPECT_EQ(get_error(), "I/O error occurred");

    std::string before = file_bytes(sec_path, 0, SIZE);
    // [0, CL) is the active disk's: written there.  [CL - 512, CL + 1024)
    // straddles: its tail lands in the secondary disk.
    ASSERT_EQ(write(guest, CL - 512, 1536, 9), 0);
    std::vector<uint8_t> data = ::pattern(1536, 9);
    std::string after = file_bytes(sec_path, 0, SIZE);
    EXPECT_EQ(after.substr(0, CL), before.substr(0, CL));
    EXPECT_EQ(after.substr(CL, 1024), std::string(data.begin() + 512, data.end()));
    EXPECT_EQ(after.substr(CL + 1024), before.substr(CL + 1024));
    EXPECT_EQ(read(guest, CL - 512, 1536), data);
}

TEST_F(ReplicationTest, APrimaryWriteErrorSucceedsAndShowsInTheNextErrorQuery)
{
    std::string file = zero_file("p.raw", SIZE);
    std::string cfg =
        host_file("rules.conf", "[inject-error]\nevent = \"none\"\niotype = \"write\"\n");
    std::string why;
    BlockBackend *b = open_blk({{"driver", "replication"},
                                {"mode", "primary"},
                                {"file.driver", "blkdebug"},
                                {"file.config", cfg},
                                {"file.image.driver", "file"},
                                {"file.image.filename", file}},
                               &why);
    ASSERT_NE(b, nullptr) << why;
    // Stage none refuses the write.
    EXPECT_EQ(write(b, 0, 512, 1), -EIO);
    ASSERT_EQ(start(REPLICATION_MODE_PRIMARY), "");
    EXPECT_EQ(get_error(), "");
    EXPECT_EQ(write(b, 0, 512, 1), 0);
    EXPECT_EQ(get_error(), "I/O error occurred");
    // Reads on the primary are refused.
    int ret = 0;
    read(b, 0, 512, &ret);
    EXPECT_EQ(ret, -EIO);
    EXPECT_EQ(stop(false), "");
    EXPECT_EQ(get_error(), "");
}

} // namespace
