// Shortening backing chains over host files: a chain base <- mid <- top
// (zcow2 overlays over a raw or zcow2 base) with data, allocated zeroes and
// holes in each layer.  The commit job of the middle layer and the active
// commit are compared byte for byte with the flattened chain read before
// the job; the chain's backing links and image headers are checked
// afterwards.  Further rows: base growth, the zero-length top, the backing
// name with and without the protocol mask, the read-only base, the error
// policies through blkdebug, cancellation, the offline commit, the stream
// job with and without a base and with a bottom and its "ignore" and
// "stop" policies, and the argument tables of "block-commit" and
// "block-stream".
#include "block-job-file-test.h"
#include "block/block-chain.h"
#include "block/block-commit-all.h"
#include "block/block-create.h"
#include "block/block-options.h"
#include "block/commit.h"
#include "block/copy-on-read.h"

#include <algorithm>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

constexpr int64_t SIZE = 4 * MiB;

class ChainTest : public BlockJobFileTest
{
  protected:
    BlockBackend *blk = nullptr; // the guest's backend "vd0" on "top"
    std::string base_fmt = "raw";
    std::string base_path, mid_path, top_path;

    void register_drivers() override
    {
        BlockJobFileTest::register_drivers();
        bdrv_register(&bdrv_copy_on_read);
    }
    void TearDown() override
    {
        stop_jobs();
        if (blk) {
            monitor_remove_blk(blk);
        }
        DebugDriverTest::TearDown();
    }

    // Writes LEN bytes at OFF into the top image of the chain at PATH:
    // pattern SEED, or allocated zeroes for SEED 0.
    void write_layer(const std::string &path, const std::string &fmt, int64_t off, int64_t len,
                     uint8_t seed)
    {
        ZDict *d = zdict_new();
        zdict_put_str(d, "driver", fmt.c_str());
        zdict_put_str(d, "file.driver", "file");
        zdict_put_str(d, "file.filename", path.c_str());
        Error *err = nullptr;
        BlockBackend *b = blk_new_open(nullptr, nullptr, d, BDRV_OPEN_READ_WRITE, &err);
        ASSERT_NE(b, nullptr) << take_error(err);
        if (seed == 0) {
            ASSERT_EQ(blk_pwrite_zeroes(b, off, len, (BdrvRequestFlags)0), 0);
        } else {
            std::vector<uint8_t> buf((size_t)len);
            for (size_t i = 0; i < buf.size(); i++) {
                buf[i] = (uint8_t)(seed + i * 7 + i / 4096);
            }
            ASSERT_EQ(blk_pwrite(b, off, len, buf.data(), (BdrvRequestFlags)0), 0);
        }
        blk_unref(b);
    }

    // base (BASE_SIZE bytes) <- mid <- top (SIZE bytes each).  The base
    // holds data at [1M, 1.5M) and [3.5M, 4M) only; mid data at [0, 1M),
    // allocated zeroes at [1M, 1.5M) and data at [3M, 3M + 64K); top data
    // at [512K, 640K) and [2M, 2M + 64K).  [1.5M, 2M) and [2M + 64K, 3M)
    // are allocated nowhere.
    void make_images(int64_t base_size = SIZE, int64_t size = SIZE, bool data = true)
    {
        base_path = tmp("base." + base_fmt);
        mid_path = tmp("mid.zcow2");
        top_path = tmp("top.zcow2");
        Error *err = nullptr;
        bdrv_img_create(base_path.c_str(), base_fmt.c_str(), nullptr, nullptr, nullptr,
                        (uint64_t)base_size, 0, true, &err);
        ASSERT_EQ(take_error(err), "");
        bdrv_img_create(mid_path.c_str(), "zcow2", base_path.c_str(), base_fmt.c_str(), nullptr,
                        (uint64_t)size, 0, true, &err);
        ASSERT_EQ(take_error(err), "");
        bdrv_img_create(top_path.c_str(), "zcow2", mid_path.c_str(), "zcow2", nullptr,
                        (uint64_t)size, 0, true, &err);
        ASSERT_EQ(take_error(err), "");
        if (!data) {
            return;
        }
        write_layer(base_path, base_fmt, MiB, MiB / 2, 0x10);
        if (base_size >= SIZE) {
            write_layer(base_path, base_fmt, 3 * MiB + MiB / 2, MiB / 2, 0x11);
        }
        write_layer(mid_path, "zcow2", 0, MiB, 0x20);
        write_layer(mid_path, "zcow2", MiB, MiB / 2, 0);
        write_layer(mid_path, "zcow2", 3 * MiB, 64 * KiB, 0x30);
        write_layer(top_path, "zcow2", MiB / 2, 128 * KiB, 0x40);
        write_layer(top_path, "zcow2", 2 * MiB, 64 * KiB, 0x50);
    }

    // The chain opened under the backend "vd0", with BASE_DEBUG's rules on
    // a blkdebug node below the base (flat options, without prefix); with
    // BASE_IS_PROTOCOL the base node is the host file node itself; with
    // MID_DEBUG's and TOP_DEBUG's rules on blkdebug nodes below mid and top.
    void open_chain(const Options &base_debug = {}, bool base_is_protocol = false,
                    const Options &mid_debug = {}, const Options &top_debug = {})
    {
        // The host file PATH below a node, through a blkdebug node with
        // DEBUG's rules if there are any.
        auto file_below = [](Options &opts, const std::string &path, const Options &debug) {
            const std::string file = debug.empty() ? "file." : "file.image.";
            if (!debug.empty()) {
                opts.push_back({"file.driver", "blkdebug"});
            }
            opts.push_back({file + "driver", "file"});
            opts.push_back({file + "filename", path});
            for (const auto &kv : debug) {
                opts.push_back({"file." + kv.first, kv.second});
            }
        };
        Options o = {{"driver", "zcow2"}, {"node-name", "top"}, {"backing", "mid"}};
        file_below(o, top_path, top_debug);
        Options m = {{"driver", "zcow2"}, {"node-name", "mid"}, {"backing", "base"}};
        file_below(m, mid_path, mid_debug);
        // The base is opened on its own (read-only, as backing nodes are)
        // and named in the chain's options.
        Options b = {{"node-name", "base"}};
        if (base_is_protocol) {
            b.push_back({"driver", "file"});
            b.push_back({"filename", base_path});
        } else {
            b.push_back({"driver", base_fmt});
            file_below(b, base_path, base_debug);
        }
        auto open_node = [](const Options &opts) {
            ZDict *d = zdict_new();
            for (const auto &kv : opts) {
                zdict_put_str(d, kv.first.c_str(), kv.second.c_str());
            }
            return bdrv_open(nullptr, nullptr, d, 0, &error_abort);
        };
        BlockDriverState *base_bs = open_node(b);
        BlockDriverState *mid_bs = open_node(m);
        std::string why;
        blk = open_blk(o, &why);
        // The chain holds them now.
        bdrv_unref(mid_bs);
        bdrv_unref(base_bs);
        ASSERT_NE(blk, nullptr) << why;
        ASSERT_TRUE(monitor_add_blk(blk, "vd0", &error_abort));
    }

    // Drops the chain opened by open_chain (its files stay).
    void close_chain()
    {
        monitor_remove_blk(blk);
        blks_.erase(std::find(blks_.begin(), blks_.end(), blk));
        blk_unref(blk);
        blk = nullptr;
        run_pending();
    }

    static BlockDriverState *node(const char *name) { return bdrv_find_node(name); }
    // What node NAME shows (its whole length), read through a backend of
    // our own that takes nothing from the other users.
    static std::string node_bytes(const char *name)
    {
        BlockDriverState *bs = node(name);
        EXPECT_NE(bs, nullptr) << name;
        if (!bs) {
            return "";
        }
        BlockBackend *b = blk_new(zuvo_get_aio_context(), BLK_PERM_CONSISTENT_READ, BLK_PERM_ALL);
        EXPECT_EQ(blk_insert_bs(b, bs, &error_abort), 0);
        int64_t len = blk_getlength(b);
        std::string out((size_t)std::max<int64_t>(len, 0), '\0');
        if (len > 0) {
            EXPECT_EQ(blk_pread(b, 0, len, out.data(), (BdrvRequestFlags)0), 0);
        }
        blk_unref(b);
        return out;
    }
    std::string guest_bytes()
    {
        std::string out(SIZE, '\0');
        EXPECT_EQ(blk_pread(blk, 0, SIZE, out.data(), (BdrvRequestFlags)0), 0);
        return out;
    }
    // The node names of the chain below the guest's backend, filters
    // included.
    std::string chain()
    {
        std::string s;
        for (BlockDriverState *bs = blk_bs(blk); bs; bs = bdrv_filter_or_cow_bs(bs)) {
            s += std::string(s.empty() ? "" : ">") +
                 (bs->implicit ? std::string("(") + bs->drv->format_name + ")"
                               : bdrv_get_node_name(bs));
        }
        return s;
    }
    // Whether the raw base file has data anywhere in [OFF, OFF + LEN).
    bool base_file_has_data(off_t off, off_t len)
    {
        int fd = open(base_path.c_str(), O_RDONLY);
        EXPECT_GE(fd, 0);
        off_t d = lseek(fd, off, SEEK_DATA);
        close(fd);
        return d >= 0 && d < off + len;
    }

    std::string commit(const char *top = "mid", const char *base = nullptr,
                       const char *job_id = "c",
                       BlockdevOnError on_error = BLOCKDEV_ON_ERROR_REPORT, int64_t speed = 0,
                       const char *backing_file = nullptr, bool mask = false)
    {
        Error *err = nullptr;
        zmp_block_commit(job_id, "vd0", base, nullptr, top, nullptr, backing_file, mask, mask,
                         speed != 0, speed, true, on_error, nullptr, false, false, false, false,
                         &err);
        return take_error(err);
    }
    std::string stream(const char *base_node = nullptr, const char *bottom = nullptr,
                       BlockdevOnError on_error = BLOCKDEV_ON_ERROR_REPORT, int64_t speed = 0)
    {
        Error *err = nullptr;
        zmp_block_stream("s", "vd0", nullptr, base_node, nullptr, false, false, bottom, speed != 0,
                         speed, true, on_error, nullptr, false, false, false, false, &err);
        return take_error(err);
    }
    static void wait_gone(const char *id)
    {
        poll_until([&] { return block_job_get(id) == nullptr; });
    }
};

// ---- Commit of the middle layer ----

class CommitBaseFormatTest : public ChainTest, public testing::WithParamInterface<const char *>
{
};

// Committing mid into the base: the guest's view stays the same, the base
// holds mid over base (mid's zeroes written as zeroes), the areas mid does
// not allocate are never written, mid leaves the graph and top's header
// names the base.
TEST_P(CommitBaseFormatTest, TheMiddleLayerFoldsIntoTheBase)
{
    base_fmt = GetParam();
    make_images();
    open_chain();
    std::string guest = guest_bytes();
    std::string mid_view = node_bytes("mid");
    ASSERT_EQ(chain(), "top>mid>base");
    ASSERT_TRUE(bdrv_is_read_only(node("base")));

    ASSERT_EQ(commit(), "");
    wait_gone("c");
    EXPECT_EQ(events(), (std::vector<std::string>{"BLOCK_JOB_COMPLETED"}));

    EXPECT_EQ(chain(), "top>base");
    EXPECT_EQ(node("mid"), nullptr);
    EXPECT_EQ(guest_bytes(), guest);
    EXPECT_EQ(node_bytes("base"), mid_view);
    EXPECT_EQ(mid_view.substr(MiB, MiB / 2), std::string(MiB / 2, '\0'));
    EXPECT_STREQ(node("top")->backing_file, base_path.c_str());
    EXPECT_STREQ(node("top")->backing_format, base_fmt.c_str());
    // Read-only again.
    EXPECT_TRUE(bdrv_is_read_only(node("base")));
    if (base_fmt == "raw") {
        // Allocated nowhere above the base: never touched.
        EXPECT_FALSE(base_file_has_data(MiB + MiB / 2, MiB / 2));
        EXPECT_FALSE(base_file_has_data(2 * MiB, MiB));
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, CommitBaseFormatTest, testing::Values("raw", "zcow2"));

// A shorter base is grown to the top's length first; a longer one keeps
// its size.
TEST_F(ChainTest, AShorterBaseGrowsALongerOneKeepsItsSize)
{
    struct Row {
        int64_t base_size;
        int64_t after;
    } rows[] = {{2 * MiB, SIZE}, {6 * MiB, 6 * MiB}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.base_size);
        make_images(r.base_size);
        open_chain();
        std::string guest = guest_bytes();
        ASSERT_EQ(commit(), "");
        wait_gone("c");
        EXPECT_EQ(chain(), "top>base");
        EXPECT_EQ(guest_bytes(), guest);
        struct stat st;
        ASSERT_EQ(stat(base_path.c_str(), &st), 0);
        EXPECT_EQ(st.st_size, r.after);
        monitor_remove_blk(blk);
        blk_unref(blk);
        blks_.pop_back();
        blk = nullptr;
    }
}

// Zero-length images: the job ends at once and leaves the base alone.
TEST_F(ChainTest, AZeroLengthTopEndsAtOnce)
{
    make_images(0, 0, false);
    open_chain();
    struct stat before, after;
    ASSERT_EQ(stat(base_path.c_str(), &before), 0);
    ASSERT_EQ(commit(), "");
    wait_gone("c");
    EXPECT_EQ(events(), (std::vector<std::string>{"BLOCK_JOB_COMPLETED"}));
    EXPECT_EQ(chain(), "top>base");
    ASSERT_EQ(stat(base_path.c_str(), &after), 0);
    EXPECT_EQ(after.st_size, 0);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

// The name recorded in top's header: the base's file name, or the given
// one; the format of a base opened directly through the host file
// protocol is "file", or "raw" with the protocol mask.
TEST_F(ChainTest, TheRecordedBackingName)
{
    struct Row {
        const char *backing_file;
        bool mask;
        const char *format;
    } rows[] = {{nullptr, false, "file"}, {nullptr, true, "raw"}, {"elsewhere.raw", false, "file"}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.mask);
        make_images();
        // The base node is the protocol node itself.
        open_chain({}, true);
        ASSERT_STREQ(node("base")->drv->format_name, "file");
        ASSERT_EQ(commit("mid", nullptr, "c", BLOCKDEV_ON_ERROR_REPORT, 0, r.backing_file, r.mask),
                  "");
        wait_gone("c");
        EXPECT_STREQ(node("top")->backing_file,
                     r.backing_file ? r.backing_file : base_path.c_str());
        EXPECT_STREQ(node("top")->backing_format, r.format);
        monitor_remove_blk(blk);
        blk_unref(blk);
        blks_.pop_back();
        blk = nullptr;
    }
}

// A host file that cannot be opened for writing while the object lives:
// read-only by its mode, and immutable too for a superuser, whom the mode
// does not stop.
class UnwritableFile
{
  public:
    explicit UnwritableFile(const std::string &path) : path_(path)
    {
        mode_ok_ = chmod(path.c_str(), 0444) == 0;
        if (geteuid() == 0) {
            immutable_ = set_immutable(true);
        }
    }
    ~UnwritableFile()
    {
        if (immutable_) {
            set_immutable(false);
        }
        chmod(path_.c_str(), 0644);
    }
    bool holds() const
    {
        int fd = open(path_.c_str(), O_WRONLY);
        if (fd >= 0) {
            close(fd);
        }
        return mode_ok_ && fd < 0;
    }

  private:
    bool set_immutable(bool on)
    {
        int fd = open(path_.c_str(), O_RDONLY);
        if (fd < 0) {
            return false;
        }
        int flags = 0;
        bool ok = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        ok = ok && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        close(fd);
        return ok;
    }
    std::string path_;
    bool mode_ok_ = false;
    bool immutable_ = false;
};

// A base shorter than the top that cannot be written (nor so grown): the
// commit of the middle layer and the active commit are refused before
// anything is copied; no job remains, the chain and the base's read-only
// state stay and every image keeps its bytes.
TEST_F(ChainTest, ABaseThatCannotBeWrittenIsRefusedBeforeCopying)
{
    struct Row {
        const char *top;
        const char *job_id;
    } rows[] = {{"mid", "c"}, {nullptr, nullptr}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.top ? r.top : "active");
        make_images(2 * MiB);
        auto whole = [](const std::string &path) {
            struct stat st;
            EXPECT_EQ(stat(path.c_str(), &st), 0);
            return file_bytes(path, 0, (size_t)st.st_size);
        };
        const std::string base_before = whole(base_path), mid_before = whole(mid_path),
                          top_before = whole(top_path);
        {
            UnwritableFile guard(base_path);
            if (!guard.holds()) {
                GTEST_SKIP() << "cannot make a host file unwritable here";
            }
            open_chain();
            std::string guest = guest_bytes();
            EXPECT_EQ(commit(r.top, nullptr, r.job_id),
                      "Could not reopen '" + base_path + "': Access is denied.");
            EXPECT_EQ(job_next(nullptr), nullptr);
            EXPECT_EQ(chain(), "top>mid>base");
            EXPECT_TRUE(bdrv_is_read_only(node("base")));
            EXPECT_EQ(guest_bytes(), guest);
            monitor_remove_blk(blk);
            blk_unref(blk);
            blks_.pop_back();
            blk = nullptr;
        }
        EXPECT_EQ(whole(base_path), base_before);
        EXPECT_EQ(whole(mid_path), mid_before);
        EXPECT_EQ(whole(top_path), top_before);
    }
}

// ---- Error policies (a write error on the base) and cancellation ----

// "report" fails the job: the chain stays, the base is read-only again and
// the guest reads what it read before.
TEST_F(ChainTest, AReportedWriteErrorLeavesTheChain)
{
    make_images();
    open_chain({{"inject-error.0.event", "none"},
                {"inject-error.0.iotype", "write"},
                {"inject-error.0.errno", "5"}});
    std::string guest = guest_bytes();
    ASSERT_EQ(commit(), "");
    wait_gone("c");
    EXPECT_EQ(events(), (std::vector<std::string>{"BLOCK_JOB_ERROR:report",
                                                  "BLOCK_JOB_COMPLETED:Input/output error"}));
    EXPECT_EQ(chain(), "top>mid>base");
    EXPECT_TRUE(bdrv_is_read_only(node("base")));
    EXPECT_EQ(guest_bytes(), guest);
}

// "stop" pauses at the failing step and the user's resume tries the same
// area again, which now succeeds.
TEST_F(ChainTest, AStoppedJobRetriesTheSameAreaAfterResume)
{
    make_images();
    open_chain({{"inject-error.0.event", "none"},
                {"inject-error.0.iotype", "write"},
                {"inject-error.0.errno", "28"},
                {"inject-error.0.once", "on"}});
    std::string mid_view = node_bytes("mid");
    ASSERT_EQ(commit("mid", nullptr, "c", BLOCKDEV_ON_ERROR_STOP), "");
    poll_until([&] { return has_event("BLOCK_JOB_ERROR:stop"); });
    poll_until([&] { return job("c") && job("c")->job.user_paused; });
    EXPECT_EQ(cmd(zmp_block_job_resume, "c"), "");
    wait_gone("c");
    EXPECT_EQ(events(), (std::vector<std::string>{"BLOCK_JOB_ERROR:stop", "BLOCK_JOB_COMPLETED"}));
    EXPECT_EQ(chain(), "top>base");
    EXPECT_EQ(node_bytes("base"), mid_view);
}

// "ignore" over a persistent error retries the same area without end and
// without spinning; a cancellation ends it and leaves the chain.
TEST_F(ChainTest, AnIgnoredPersistentErrorRetriesUntilCancelled)
{
    make_images();
    open_chain({{"inject-error.0.event", "none"},
                {"inject-error.0.iotype", "write"},
                {"inject-error.0.errno", "5"}});
    std::string guest = guest_bytes();
    ASSERT_EQ(commit("mid", nullptr, "c", BLOCKDEV_ON_ERROR_IGNORE), "");
    run_for(500);
    size_t errors = (size_t)std::count(events().begin(), events().end(), "BLOCK_JOB_ERROR:ignore");
    EXPECT_GE(errors, 2u);
    EXPECT_LT(errors, 200u);
    ASSERT_NE(job("c"), nullptr);
    EXPECT_EQ(job("c")->job.progress.current, 0u);
    Error *err = nullptr;
    zmp_block_job_cancel("c", false, false, &err);
    EXPECT_EQ(take_error(err), "");
    wait_gone("c");
    EXPECT_EQ(events().back(), "BLOCK_JOB_CANCELLED");
    EXPECT_EQ(chain(), "top>mid>base");
    EXPECT_EQ(guest_bytes(), guest);
}

// A cancelled commit leaves the chain and the filter goes; the guest reads
// the same data.
TEST_F(ChainTest, ACancelledCommitLeavesTheChain)
{
    make_images();
    open_chain();
    std::string guest = guest_bytes();
    ASSERT_EQ(commit("mid", nullptr, "c", BLOCKDEV_ON_ERROR_REPORT, 512 * KiB), "");
    EXPECT_EQ(chain(), "top>(commit_top)>mid>base");
    run_for(50);
    Error *err = nullptr;
    zmp_block_job_cancel("c", false, false, &err);
    EXPECT_EQ(take_error(err), "");
    wait_gone("c");
    EXPECT_EQ(events(), (std::vector<std::string>{"BLOCK_JOB_CANCELLED"}));
    EXPECT_EQ(chain(), "top>mid>base");
    EXPECT_EQ(guest_bytes(), guest);
    EXPECT_TRUE(bdrv_is_read_only(node("base")));
}

// ---- Active commit through the command ----

// Without a top the active layer is committed: a mirror-like job named
// after the device that becomes ready and, completed, makes the base the
// guest's node.
TEST_F(ChainTest, ActiveCommitIsNamedAfterTheDevice)
{
    make_images();
    open_chain();
    std::string guest = guest_bytes();
    ASSERT_EQ(commit(nullptr, nullptr, nullptr), "");
    ASSERT_NE(job("vd0"), nullptr);
    EXPECT_EQ(job_type(&job("vd0")->job), JOB_TYPE_COMMIT);
    poll_until([&] { return job_is_ready(&job("vd0")->job); });
    EXPECT_EQ(cmd(zmp_block_job_complete, "vd0"), "");
    wait_gone("vd0");
    EXPECT_EQ(chain(), "base");
    EXPECT_EQ(guest_bytes(), guest);
    EXPECT_EQ(node_bytes("base"), guest);
}

// ---- Offline commit ----

TEST_F(ChainTest, OfflineCommit)
{
    // No backing node: refused, nothing changed.
    std::string lone = host_file("lone.raw", std::string(4096, 'x'));
    BlockBackend *b =
        open_blk({{"driver", "raw"}, {"file.driver", "file"}, {"file.filename", lone}});
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(bdrv_commit(blk_bs(b)), -ENOTSUP);
    EXPECT_EQ(file_bytes(lone, 0, 4096), std::string(4096, 'x'));

    // The base (mid) now holds top over mid, and top is emptied: nothing
    // of it is allocated any more and the guest reads the same through it.
    make_images();
    open_chain();
    std::string guest = guest_bytes();
    int64_t pnum = 0;
    ASSERT_EQ(bdrv_is_allocated(node("top"), 2 * MiB, 64 * KiB, &pnum), 1);
    EXPECT_EQ(bdrv_commit(node("top")), 0);
    EXPECT_EQ(chain(), "top>mid>base");
    EXPECT_EQ(guest_bytes(), guest);
    EXPECT_EQ(node_bytes("mid"), guest);
    const int64_t len = bdrv_getlength(node("top"));
    EXPECT_EQ(bdrv_is_allocated(node("top"), 0, len, &pnum), 0);
    EXPECT_EQ(pnum, len);
    EXPECT_TRUE(bdrv_is_read_only(node("mid")));
}

// A backing node whose flush fails: the error is the result and the top
// keeps its data (it would be emptied only after the copy below is
// stable).  A backing node itself cannot be the source of an offline
// commit.
TEST_F(ChainTest, OfflineCommitReportsAFailedBaseFlush)
{
    make_images();
    open_chain({}, false,
               {{"inject-error.0.event", "none"},
                {"inject-error.0.iotype", "flush"},
                {"inject-error.0.errno", "5"}});
    std::string guest = guest_bytes();
    EXPECT_EQ(bdrv_commit(node("mid")), -EBUSY);
    EXPECT_EQ(bdrv_commit(node("top")), -EIO);
    EXPECT_EQ(chain(), "top>mid>base");
    EXPECT_EQ(guest_bytes(), guest);
    int64_t pnum = 0;
    EXPECT_EQ(bdrv_is_allocated(node("top"), 2 * MiB, 64 * KiB, &pnum), 1);
}

// The offline commit stopped after each of its steps (an I/O error on the
// top's file where the step touches it): emptying the top fails at its
// first write, or the top's last flush fails.  Either way the error is the
// result, and the chain reopened from its files shows the guest the same
// bytes: the base's copy was stable before the top let go of anything.
TEST_F(ChainTest, OfflineCommitStoppedAfterEachStepLosesNothing)
{
    struct Row {
        const char *iotype;
        const char *step;
    } rows[] = {{"write", "emptying the top"}, {"flush", "flushing the top"}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.step);
        make_images();
        open_chain({}, false, {},
                   {{"inject-error.0.event", "none"},
                    {"inject-error.0.iotype", r.iotype},
                    {"inject-error.0.errno", "5"}});
        std::string guest = guest_bytes();
        EXPECT_EQ(bdrv_commit(node("top")), -EIO);
        close_chain();

        std::string why;
        blk = open_blk({{"driver", "zcow2"}, {"file.driver", "file"}, {"file.filename", top_path}},
                       &why);
        ASSERT_NE(blk, nullptr) << why;
        EXPECT_TRUE(guest_bytes() == guest) << "the reopened chain reads other bytes";
        blks_.pop_back();
        blk_unref(blk);
        blk = nullptr;
        run_pending();
    }
}

// ---- Stream ----

// Streaming into top: from the whole chain (no backing file afterwards),
// down to a base node, or down to a bottom node (the same result).
TEST_F(ChainTest, StreamWithAndWithoutABase)
{
    struct Row {
        const char *base_node;
        const char *bottom;
        const char *chain;
        bool named_base;
    } rows[] = {
        {nullptr, nullptr, "top", false},
        {"base", nullptr, "top>base", true},
        {nullptr, "mid", "top>base", true},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.chain);
        SCOPED_TRACE(r.bottom ? r.bottom : "-");
        events().clear();
        make_images();
        open_chain();
        std::string guest = guest_bytes();
        std::string base_view = node_bytes("base");
        ASSERT_EQ(stream(r.base_node, r.bottom, BLOCKDEV_ON_ERROR_REPORT, 1 * MiB), "");
        // The copy-on-read filter sits above top while the job runs.
        EXPECT_EQ(chain(), "(copy-on-read)>top>mid>base");
        wait_gone("s");
        EXPECT_EQ(events(), (std::vector<std::string>{"BLOCK_JOB_COMPLETED"}));
        EXPECT_EQ(chain(), r.chain);
        EXPECT_EQ(guest_bytes(), guest);
        EXPECT_EQ(node("mid"), nullptr);
        EXPECT_STREQ(node("top")->backing_file, r.named_base ? base_path.c_str() : "");
        int64_t pnum = 0;
        // Mid's data is top's own now; the base's only with no base.
        EXPECT_EQ(bdrv_is_allocated(node("top"), 0, 64 * KiB, &pnum), 1);
        EXPECT_EQ(bdrv_is_allocated(node("top"), 3 * MiB + MiB / 2, 64 * KiB, &pnum),
                  r.named_base ? 0 : 1);
        if (r.named_base) {
            EXPECT_EQ(node_bytes("base"), base_view);
        }
        monitor_remove_blk(blk);
        blk_unref(blk);
        blks_.pop_back();
        blk = nullptr;
    }
}

// "ignore" skips a failing area, streams the rest and still ends with the
// error, leaving the backing link as it was.
TEST_F(ChainTest, StreamIgnoringAReadErrorStillFails)
{
    make_images();
    // Reads of the base at 3.5M (only the base holds data there) fail.
    open_chain({{"inject-error.0.event", "none"},
                {"inject-error.0.iotype", "read"},
                {"inject-error.0.sector", std::to_string((3 * MiB + MiB / 2) / 512)},
                {"inject-error.0.errno", "5"}});
    ASSERT_EQ(stream(nullptr, nullptr, BLOCKDEV_ON_ERROR_IGNORE), "");
    wait_gone("s");
    EXPECT_TRUE(has_event("BLOCK_JOB_ERROR:ignore"));
    EXPECT_EQ(events().back(), "BLOCK_JOB_COMPLETED:Input/output error");
    EXPECT_EQ(chain(), "top>mid>base");
    EXPECT_STREQ(node("top")->backing_file, mid_path.c_str());
    int64_t pnum = 0;
    EXPECT_EQ(bdrv_is_allocated(node("top"), 0, 64 * KiB, &pnum), 1);
    EXPECT_EQ(bdrv_is_allocated(node("top"), 3 * MiB + MiB / 2, 64 * KiB, &pnum), 0);
}

// "stop" pauses at the failing area; after the user's resume the same area
// is read again and the stream completes.
TEST_F(ChainTest, AStoppedStreamReadsTheSameAreaAfterResume)
{
    make_images();
    open_chain({{"inject-error.0.event", "none"},
                {"inject-error.0.iotype", "read"},
                {"inject-error.0.sector", std::to_string((3 * MiB + MiB / 2) / 512)},
                {"inject-error.0.errno", "5"},
                {"inject-error.0.once", "on"}});
    ASSERT_EQ(stream(nullptr, nullptr, BLOCKDEV_ON_ERROR_STOP), "");
    poll_until([&] { return job("s") && job("s")->job.user_paused; });
    EXPECT_EQ(events(), (std::vector<std::string>{"BLOCK_JOB_ERROR:stop"}));
    EXPECT_EQ(cmd(zmp_block_job_resume, "s"), "");
    wait_gone("s");
    EXPECT_EQ(events(), (std::vector<std::string>{"BLOCK_JOB_ERROR:stop", "BLOCK_JOB_COMPLETED"}));
    EXPECT_EQ(chain(), "top");
    int64_t pnum = 0;
    EXPECT_EQ(bdrv_is_allocated(node("top"), 3 * MiB + MiB / 2, 64 * KiB, &pnum), 1);
    EXPECT_EQ(guest_bytes().substr(3 * MiB + MiB / 2),
              file_bytes(base_path, 3 * MiB + MiB / 2, MiB / 2));
}

// ---- The commands' argument tables ----

TEST_F(ChainTest, CommandRefusals)
{
    make_images();
    open_chain();
    BlockBackend *s = open_blk({{"driver", "null-co"}, {"node-name", "stranger"}});
    ASSERT_NE(s, nullptr);
    BlockBackend *f =
        open_blk({{"driver", "blkdebug"}, {"node-name", "flt"}, {"image.driver", "null-co"}});
    ASSERT_NE(f, nullptr);

    struct CommitRow {
        const char *device, *base_node, *base, *top_node, *top, *backing_file;
        const char *msg;
        ErrorClass cls;
    } commit_rows[] = {
        {"nope", nullptr, nullptr, nullptr, nullptr, nullptr, "Device 'nope' not found",
         ERROR_CLASS_DEVICE_NOT_FOUND},
        {"vd0", nullptr, nullptr, "mid", "mid.zcow2", nullptr,
         "'top-node' and 'top' are mutually exclusive", ERROR_CLASS_GENERIC_ERROR},
        {"vd0", nullptr, nullptr, nullptr, "nofile", nullptr, "Top image file nofile not found",
         ERROR_CLASS_GENERIC_ERROR},
        {"vd0", nullptr, nullptr, "stranger", nullptr, nullptr,
         "'stranger' is not in this backing file chain", ERROR_CLASS_GENERIC_ERROR},
        {"vd0", "base", "x", "mid", nullptr, nullptr,
         "'base-node' and 'base' are mutually exclusive", ERROR_CLASS_GENERIC_ERROR},
        {"vd0", "stranger", nullptr, "mid", nullptr, nullptr,
         "'stranger' is not in this backing file chain", ERROR_CLASS_GENERIC_ERROR},
        {"vd0", nullptr, "nofile", "mid", nullptr, nullptr,
         "Can't find 'nofile' in the backing chain", ERROR_CLASS_GENERIC_ERROR},
        // The bottom of a one-node chain is the node itself.
        {"vd0", nullptr, nullptr, "base", nullptr, nullptr, "cannot commit an image into itself",
         ERROR_CLASS_GENERIC_ERROR},
        {"vd0", "mid", nullptr, "mid", nullptr, nullptr, "cannot commit an image into itself",
         ERROR_CLASS_GENERIC_ERROR},
        {"vd0", nullptr, nullptr, nullptr, nullptr, "b.img",
         "'backing-file' specified, but 'top' is the active layer", ERROR_CLASS_GENERIC_ERROR},
    };
    for (const CommitRow &r : commit_rows) {
        SCOPED_TRACE(r.msg);
        Error *err = nullptr;
        zmp_block_commit("c", r.device, r.base_node, r.base, r.top_node, r.top, r.backing_file,
                         false, false, false, 0, false, BLOCKDEV_ON_ERROR_REPORT, nullptr, false,
                         false, false, false, &err);
        ASSERT_NE(err, nullptr);
        EXPECT_EQ(error_get_class(err), r.cls);
        EXPECT_EQ(take_error(err), r.msg);
        EXPECT_EQ(job_next(nullptr), nullptr);
        EXPECT_EQ(chain(), "top>mid>base");
    }

    struct StreamRow {
        const char *base, *base_node, *bottom, *backing_file;
        const char *msg;
    } stream_rows[] = {
        {"x", "base", nullptr, nullptr,
         "'base' and 'base-node' cannot be specified at the same time"},
        {"x", nullptr, "mid", nullptr, "'base' and 'bottom' cannot be specified at the same time"},
        {nullptr, "base", "mid", nullptr,
         "'bottom' and 'base-node' cannot be specified at the same time"},
        {"nofile", nullptr, nullptr, nullptr, "Can't find 'nofile' in the backing chain"},
        {nullptr, "top", nullptr, nullptr, "Node 'top' is not a backing image of 'vd0'"},
        {nullptr, "stranger", nullptr, nullptr, "Node 'stranger' is not a backing image of 'vd0'"},
        {nullptr, nullptr, "flt", nullptr,
         "Node 'flt' is a filter, use a non-filter node as 'bottom'"},
        {nullptr, nullptr, "stranger", nullptr,
         "Node 'stranger' is not in a chain starting from 'vd0'"},
        {nullptr, nullptr, nullptr, "b.img",
         "backing file specified, but streaming the entire chain"},
    };
    for (const StreamRow &r : stream_rows) {
        SCOPED_TRACE(r.msg);
        Error *err = nullptr;
        zmp_block_stream("s", "vd0", r.base, r.base_node, r.backing_file, false, false, r.bottom,
                         false, 0, false, BLOCKDEV_ON_ERROR_REPORT, nullptr, false, false, false,
                         false, &err);
        EXPECT_EQ(take_error(err), r.msg);
        EXPECT_EQ(job_next(nullptr), nullptr);
        EXPECT_EQ(chain(), "top>mid>base");
    }
}

} // namespace
