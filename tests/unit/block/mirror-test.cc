// The mirror job over host files: copies that converge under guest-like
// writes (raw and zcow2 targets, compared byte for byte with a model of
// what the guest wrote), the zero-length source, soft and forced
// cancellation before and after ready, the write-blocking copy (a guest
// write on the target before it completes; a write inside a dirty chunk
// and in a clean one), the copy-mode change table, the target error
// policies through blkdebug, and the argument refusals.
#include "block-job-file-test.h"
#include "block/block-create.h"
#include "block/dirty-bitmap.h"
#include "block/mirror.h"

#include <random>
#include <sys/stat.h>
#include <tuple>

namespace
{

class MirrorTest : public BlockJobFileTest
{
  protected:
    BlockBackend *blk = nullptr;        // the guest's backend on "src"
    BlockDriverState *target = nullptr; // "tgt", our reference
    std::vector<uint8_t> model;         // what the guest's disk holds
    std::string src_path, tgt_path;

    void TearDown() override
    {
        stop_jobs();
        if (target) {
            bdrv_unref(target);
        }
        DebugDriverTest::TearDown();
    }

    // A raw source of SIZE bytes with data in every other MiB (holes in
    // between), and its backend.
    void make_source(int64_t size, uint32_t seed = 1)
    {
        src_path = tmp("src.raw");
        model.assign((size_t)size, 0);
        std::mt19937 rng(seed);
        for (int64_t off = 0; off < size; off += 2 * MiB) {
            for (int64_t i = off; i < std::min(size, off + MiB); i++) {
                model[(size_t)i] = (uint8_t)rng();
            }
        }
        // Sparse: only the data is written.
        FILE *f = fopen(src_path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        for (int64_t off = 0; off < size; off += 2 * MiB) {
            size_t n = (size_t)std::min(size - off, MiB);
            ASSERT_EQ(fseek(f, (long)off, SEEK_SET), 0);
            ASSERT_EQ(fwrite(model.data() + off, 1, n, f), n);
        }
        fclose(f);
        ASSERT_EQ(truncate(src_path.c_str(), (off_t)size), 0);
        open_source();
    }
    // The guest's backend on the raw file SRC_PATH, "src".
    void open_source()
    {
        blk = open_blk({{"driver", "raw"},
                        {"file.driver", "file"},
                        {"file.filename", src_path},
                        {"node-name", "src"}});
    }

    // The target: FMT ("raw" or "zcow2") of SIZE bytes, maybe below a
    // blkdebug node with RULES (flat options).
    void make_target(const std::string &fmt, int64_t size, const Options &debug = {})
    {
        tgt_path = tmp("tgt." + fmt);
        Error *err = nullptr;
        bdrv_img_create(tgt_path.c_str(), fmt.c_str(), nullptr, nullptr, nullptr, (uint64_t)size, 0,
                        true, &err);
        ASSERT_EQ(take_error(err), "");
        Options o = {{"driver", fmt}, {"node-name", "tgt"}};
        if (debug.empty()) {
            o.push_back({"file.driver", "file"});
            o.push_back({"file.filename", tgt_path});
        } else {
            o.push_back({"file.driver", "blkdebug"});
            o.push_back({"file.image.driver", "file"});
            o.push_back({"file.image.filename", tgt_path});
            for (const auto &kv : debug) {
                o.push_back({"file." + kv.first, kv.second});
            }
        }
        std::string why;
        target = open_options(o, BDRV_OPEN_READ_WRITE, &why);
        ASSERT_NE(target, nullptr) << why;
    }

    std::string start(const char *sync = "full", MirrorCopyMode mode = MIRROR_COPY_MODE_BACKGROUND,
                      BlockdevOnError on_target = BLOCKDEV_ON_ERROR_REPORT, bool zero = false,
                      const char *job = "m", const char *tgt = "tgt")
    {
        Error *err = nullptr;
        MirrorSyncMode s = !strcmp(sync, "top")    ? MIRROR_SYNC_MODE_TOP
                           : !strcmp(sync, "none") ? MIRROR_SYNC_MODE_NONE
                                                   : MIRROR_SYNC_MODE_FULL;
        zmp_blockdev_mirror(job, "src", tgt, nullptr, s, false, 0, false, 0, false, 0, false,
                            BLOCKDEV_ON_ERROR_REPORT, true, on_target, nullptr, true, mode, false,
                            false, false, false, true, zero, &err);
        return take_error(err);
    }

    void guest_write(int64_t off, int64_t len, uint8_t seed)
    {
        std::vector<uint8_t> buf((size_t)len);
        for (int64_t i = 0; i < len; i++) {
            buf[(size_t)i] = (uint8_t)(seed + i * 13);
        }
        ASSERT_EQ(blk_pwrite(blk, off, len, buf.data(), 0), 0);
        std::copy(buf.begin(), buf.end(), model.begin() + off);
    }
    // What a read through a fresh node of the target image gives.
    std::vector<uint8_t> target_image_bytes(const std::string &fmt)
    {
        if (fmt == "raw") {
            std::string s = file_bytes(tgt_path, 0, model.size());
            return std::vector<uint8_t>(s.begin(), s.end());
        }
        // The image is locked by the guest's node: read the target node
        // itself through a backend of our own.
        BlockBackend *b = blk_new(zuvo_get_aio_context(), BLK_PERM_CONSISTENT_READ, BLK_PERM_ALL);
        EXPECT_EQ(blk_insert_bs(b, target, &error_abort), 0);
        std::vector<uint8_t> out(model.size());
        if (!out.empty()) {
            EXPECT_EQ(blk_pread(b, 0, (int64_t)out.size(), out.data(), 0), 0);
        }
        blk_unref(b);
        return out;
    }
    BlockDriverState *filter_node() { return blk_bs(blk); }
};

// ---- Convergence ----

class MirrorFormatTest
    : public MirrorTest,
      public testing::WithParamInterface<std::tuple<const char *, MirrorCopyMode>>
{
};

// Guest-like writes (random sizes, overlapping) while the copy runs and
// after it is ready; the target then holds exactly what the guest wrote.
TEST_P(MirrorFormatTest, RandomGuestWritesDuringTheCopyEndWithEqualBytes)
{
    const std::string fmt = std::get<0>(GetParam());
    const MirrorCopyMode mode = std::get<1>(GetParam());
    const int64_t size = 64 * MiB;
    make_source(size);
    make_target(fmt, size);
    ASSERT_EQ(start("full", mode), "");
    std::mt19937 rng(7);
    int writes = 0;
    while (!job_is_ready(&job()->job) || writes < 1000) {
        int64_t len = 512 * (1 + rng() % 256);
        // Half of them in the first 4 MiB, so that they overlap.
        int64_t span = rng() % 2 ? 4 * MiB : size;
        int64_t off = (int64_t)(rng() % (uint32_t)((span - len) / 512)) * 512;
        guest_write(off, len, (uint8_t)rng());
        writes++;
        aio_poll(zuvo_get_aio_context(), false);
        ASSERT_LT(writes, 200000) << "never ready";
    }
    EXPECT_TRUE(has_event("BLOCK_JOB_READY"));
    EXPECT_EQ(cmd(zmp_block_job_complete), "");
    poll_until([&] { return job() == nullptr; });
    EXPECT_TRUE(has_event("BLOCK_JOB_COMPLETED"));
    // The guest is on the target now; its writes land there.
    EXPECT_STREQ(bdrv_get_node_name(blk_bs(blk)), "tgt");
    guest_write(5 * MiB + 512, 4096, 99);
    blk_flush(blk);
    std::vector<uint8_t> bytes = target_image_bytes(fmt);
    ASSERT_EQ(bytes.size(), model.size());
    EXPECT_TRUE(bytes == model) << "the target differs from what the guest wrote";
}

INSTANTIATE_TEST_SUITE_P(Targets, MirrorFormatTest,
                         testing::Combine(testing::Values("raw", "zcow2"),
                                          testing::Values(MIRROR_COPY_MODE_BACKGROUND,
                                                          MIRROR_COPY_MODE_WRITE_BLOCKING)));

// The copy buffer is one pool of granularity-sized pieces that every copy
// borrows and gives back: with a pool of a few pieces, a source many times
// its size and a last chunk only partly inside the source, the target
// still ends byte for byte equal and the job completes (a piece lost or
// handed out twice would hang the job or mix up data).
class MirrorPoolTest : public MirrorTest,
                       public testing::WithParamInterface<std::tuple<uint32_t, int64_t>>
{
};

TEST_P(MirrorPoolTest, ASmallCopyBufferIsReusedUntilTheWholeSourceIsCopied)
{
    const uint32_t granularity = std::get<0>(GetParam());
    const int64_t buf_size = std::get<1>(GetParam());
    const int64_t size = 5 * MiB + 1536;
    make_source(size, granularity);
    guest_write(0, size, (uint8_t)(granularity >> 9));
    make_target("raw", size);
    Error *err = nullptr;
    zmp_blockdev_mirror("m", "src", "tgt", nullptr, MIRROR_SYNC_MODE_FULL, false, 0, true,
                        granularity, buf_size != 0, buf_size, false, BLOCKDEV_ON_ERROR_REPORT, true,
                        BLOCKDEV_ON_ERROR_REPORT, nullptr, true, MIRROR_COPY_MODE_BACKGROUND, false,
                        false, false, false, true, false, &err);
    ASSERT_EQ(take_error(err), "");
    poll_until([&] { return job_is_ready(&job()->job); }, 120000);
    EXPECT_EQ(cmd(zmp_block_job_complete), "");
    poll_until([&] { return job() == nullptr; }, 120000);
    EXPECT_STREQ(bdrv_get_node_name(blk_bs(blk)), "tgt");
    blk_flush(blk);
    EXPECT_TRUE(target_image_bytes("raw") == model) << "the target differs from the source";
}

INSTANTIATE_TEST_SUITE_P(Pools, MirrorPoolTest,
                         testing::Values(std::make_tuple(65536u, int64_t(4 * 65536)), // copies cut to the pool
                                         std::make_tuple(4096u, int64_t(3 * 4096)),  // three pieces
                                         std::make_tuple(65536u, int64_t(100000)),   // rounded up to two
                                         std::make_tuple(1048576u, int64_t(0))));    // the default 16 MiB

// A copy held on the target does not hold up the others: the job goes on
// with whichever operations finish until only the held one is left (a job
// waiting for the oldest one in flight stops a buffer's worth further),
// and the held one lands once released.
TEST_F(MirrorTest, ACopyHeldOnTheTargetDoesNotStopTheOthers)
{
    const int64_t size = 48 * MiB;
    make_source(size);
    guest_write(0, size, 5);
    make_target("raw", size, {{"config", "/dev/null"}});
    BlockDriverState *debug = target->file->bs;
    ASSERT_EQ(bdrv_debug_breakpoint(debug, "write_aio", "held"), 0);
    ASSERT_EQ(start(), "");
    poll_until([&] { return bdrv_debug_is_suspended(debug, "held"); }, 120000);
    poll_until([&] { return job()->job.progress.current >= (uint64_t)(size - MiB); }, 120000);
    EXPECT_TRUE(bdrv_debug_is_suspended(debug, "held"));
    EXPECT_FALSE(job_is_ready(&job()->job));
    EXPECT_EQ(bdrv_debug_resume(debug, "held"), 0);
    poll_until([&] { return job_is_ready(&job()->job); }, 120000);
    EXPECT_EQ(cmd(zmp_block_job_complete), "");
    poll_until([&] { return job() == nullptr; }, 120000);
    EXPECT_TRUE(target_image_bytes("raw") == model);
}

// Allocated bytes of a host file.
int64_t allocated(const std::string &path)
{
    struct stat st;
    EXPECT_EQ(stat(path.c_str(), &st), 0);
    return (int64_t)st.st_blocks * 512;
}

TEST_F(MirrorTest, AZeroTargetIsNeverWrittenWhereTheSourceIsUnallocated)
{
    // A zcow2 source with data in every other MiB: the rest is never
    // written to the target.
    for (const char *sync : {"full", "top"}) {
        SCOPED_TRACE(sync);
        std::string path = tmp("src.zcow2");
        Error *err = nullptr;
        bdrv_img_create(path.c_str(), "zcow2", nullptr, nullptr, nullptr, 16 * MiB, 0, true, &err);
        ASSERT_EQ(take_error(err), "");
        blk = open_blk({{"driver", "zcow2"},
                        {"file.driver", "file"},
                        {"file.filename", path},
                        {"node-name", "src"}});
        ASSERT_NE(blk, nullptr);
        model.assign(16 * MiB, 0);
        for (int64_t off = 0; off < 16 * MiB; off += 2 * MiB) {
            guest_write(off, MiB, (uint8_t)off);
        }
        make_target("raw", 16 * MiB);
        ASSERT_EQ(allocated(tgt_path), 0);
        ASSERT_EQ(start(sync, MIRROR_COPY_MODE_BACKGROUND, BLOCKDEV_ON_ERROR_REPORT, true), "");
        poll_until([&] { return job_is_ready(&job()->job); });
        EXPECT_EQ(cmd(zmp_block_job_complete), "");
        poll_until([&] { return job() == nullptr; });
        EXPECT_TRUE(target_image_bytes("raw") == model);
        EXPECT_GE(allocated(tgt_path), 8 * MiB);
        EXPECT_LE(allocated(tgt_path), 8 * MiB + 65536) << "unallocated areas were written";
        blk_unref(blk);
        blks_.pop_back();
        blk = nullptr;
        bdrv_unref(target);
        target = nullptr;
        unlink(tgt_path.c_str());
        unlink(path.c_str());
    }
}

// Bytes this process has read through system calls so far.
int64_t bytes_read_by_process()
{
    g_autofree char *io = nullptr;
    EXPECT_TRUE(g_file_get_contents("/proc/self/io", &io, nullptr, nullptr));
    const char *rchar = io ? strstr(io, "rchar: ") : nullptr;
    return rchar ? g_ascii_strtoll(rchar + 7, nullptr, 10) : -1;
}

// A raw source on a host file that is mostly hole: the copy reads only its
// data and leaves the holes of the (empty) target unwritten, for either
// sync mode that copies everything.
TEST_F(MirrorTest, HolesOfARawSourceFileAreNeitherReadNorWritten)
{
    const int64_t size = 256 * MiB;
    src_path = tmp("sparse-src.raw");
    model.assign((size_t)size, 0);
    std::mt19937 rng(3);
    for (int64_t i = 100 * MiB; i < 101 * MiB; i++) {
        model[(size_t)i] = (uint8_t)rng();
    }
    {
        FILE *f = fopen(src_path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(fseek(f, 100 * MiB, SEEK_SET), 0);
        ASSERT_EQ(fwrite(model.data() + 100 * MiB, 1, MiB, f), (size_t)MiB);
        fclose(f);
    }
    ASSERT_EQ(truncate(src_path.c_str(), (off_t)size), 0);
    open_source();
    ASSERT_NE(blk, nullptr);
    make_target("raw", size);
    ASSERT_EQ(allocated(tgt_path), 0);
    int64_t before = bytes_read_by_process();
    ASSERT_EQ(start("full"), "");
    poll_until([&] { return job_is_ready(&job()->job); });
    int64_t read = bytes_read_by_process() - before;
    EXPECT_LE(read, 8 * MiB) << "the source's holes were read";
    EXPECT_EQ(cmd(zmp_block_job_complete), "");
    poll_until([&] { return job() == nullptr; });
    EXPECT_GE(allocated(tgt_path), MiB);
    EXPECT_LE(allocated(tgt_path), MiB + 65536) << "the source's holes were written";
    EXPECT_TRUE(target_image_bytes("raw") == model);
    unlink(src_path.c_str());
}

TEST_F(MirrorTest, ActiveCommitGrowsAShorterBase)
{
    std::string base_path = tmp("base.raw");
    std::string top_path = tmp("top.zcow2");
    Error *err = nullptr;
    bdrv_img_create(base_path.c_str(), "raw", nullptr, nullptr, nullptr, 2 * MiB, 0, true, &err);
    ASSERT_EQ(take_error(err), "");
    bdrv_img_create(top_path.c_str(), "zcow2", base_path.c_str(), "raw", nullptr, 4 * MiB, 0, true,
                    &err);
    ASSERT_EQ(take_error(err), "");
    blk = open_blk({{"driver", "zcow2"},
                    {"file.driver", "file"},
                    {"file.filename", top_path},
                    {"node-name", "top"},
                    {"backing.driver", "raw"},
                    {"backing.node-name", "base"},
                    {"backing.file.driver", "file"},
                    {"backing.file.filename", base_path}});
    ASSERT_NE(blk, nullptr);
    model.assign(4 * MiB, 0);
    guest_write(0, 65536, 1);
    guest_write(3 * MiB, 65536, 2);
    BlockDriverState *top = blk_bs(blk);
    BlockDriverState *base = bdrv_find_node("base");
    ASSERT_NE(base, nullptr);
    BlockJob *j = commit_active_start("c", top, base, 0, 0, BLOCKDEV_ON_ERROR_REPORT, nullptr,
                                      nullptr, nullptr, false, &err);
    ASSERT_NE(j, nullptr) << take_error(err);
    EXPECT_EQ(job_type(&j->job), JOB_TYPE_COMMIT);
    poll_until([&] { return job_is_ready(&j->job); });
    // Active commit has no change operation.
    BlockJobChangeOptions opts = {};
    opts.id = const_cast<char *>("c");
    opts.type = JOB_TYPE_COMMIT;
    zmp_block_job_change(&opts, &err);
    EXPECT_EQ(take_error(err), "Job type does not support change");
    EXPECT_EQ(cmd(zmp_block_job_complete, "c"), "");
    poll_until([&] { return block_job_get("c") == nullptr; });
    EXPECT_STREQ(bdrv_get_node_name(blk_bs(blk)), "base");
    std::string b = file_bytes(base_path, 0, 4 * MiB);
    EXPECT_EQ(b.size(), (size_t)(4 * MiB));
    EXPECT_TRUE(std::equal(b.begin(), b.end(), model.begin(),
                           [](char x, uint8_t y) { return (uint8_t)x == y; }));
    struct stat st;
    ASSERT_EQ(stat(base_path.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 4 * MiB);
}

TEST_F(MirrorTest, AZeroLengthSourceIsReadyAtOnce)
{
    make_source(0);
    make_target("raw", 0);
    ASSERT_EQ(start(), "");
    poll_until([&] { return has_event("BLOCK_JOB_READY"); });
    BlockJobInfoList *list = zmp_query_block_jobs(&error_abort);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->value->type, JOB_TYPE_MIRROR);
    EXPECT_TRUE(list->value->ready);
    EXPECT_EQ(list->value->len, 0);
    zapi_free_BlockJobInfoList(list);
    EXPECT_EQ(cmd(zmp_block_job_complete), "");
    poll_until([&] { return job() == nullptr; });
    EXPECT_EQ(events(), (std::vector<std::string>{"BLOCK_JOB_READY", "BLOCK_JOB_COMPLETED"}));
}

// ---- Cancellation ----

TEST_F(MirrorTest, SoftAndForcedCancelBeforeAndAfterReady)
{
    struct Row {
        bool after_ready;
        bool force;
        const char *event;
        bool equal; // after ready: source and target equal at the end
    } rows[] = {
        {false, false, "BLOCK_JOB_CANCELLED", false},
        {false, true, "BLOCK_JOB_CANCELLED", false},
        {true, false, "BLOCK_JOB_COMPLETED", true},
        {true, true, "BLOCK_JOB_CANCELLED", true},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(std::string(r.after_ready ? "after" : "before") +
                     (r.force ? " forced" : " soft"));
        make_source(16 * MiB);
        make_target("raw", 16 * MiB);
        ASSERT_EQ(start(), "");
        if (r.after_ready) {
            poll_until([&] { return job_is_ready(&job()->job); });
        } else {
            // Parked at its first pause point, before it copies anything.
            EXPECT_EQ(cmd(zmp_block_job_pause), "");
        }
        events().clear();
        Error *err = nullptr;
        if (!r.after_ready) {
            // Resumed and cancelled before it runs again.
            Job *j = &job()->job;
            job_lock();
            job_user_resume_locked(j, &err);
            job_unlock();
        }
        zmp_block_job_cancel("m", true, r.force, &err);
        EXPECT_EQ(take_error(err), "");
        poll_until([&] { return job() == nullptr; });
        EXPECT_EQ(events(), std::vector<std::string>{r.event});
        // Never a switch-over.
        EXPECT_STREQ(bdrv_get_node_name(blk_bs(blk)), "src");
        if (r.after_ready) {
            EXPECT_TRUE(target_image_bytes("raw") == model);
        }
        blk_unref(blk);
        blks_.pop_back();
        bdrv_unref(target);
        target = nullptr;
        events().clear();
    }
}

// ---- Write-blocking ----

TEST_F(MirrorTest, AWriteBlockingGuestWriteIsOnTheTargetBeforeItCompletes)
{
    for (MirrorCopyMode mode : {MIRROR_COPY_MODE_WRITE_BLOCKING, MIRROR_COPY_MODE_BACKGROUND}) {
        SCOPED_TRACE(mode == MIRROR_COPY_MODE_BACKGROUND ? "background" : "write-blocking");
        make_source(4 * MiB);
        make_target("raw", 4 * MiB);
        ASSERT_EQ(start("full", mode), "");
        poll_until([&] { return job_is_ready(&job()->job); });
        // A paused job copies nothing in the background.
        EXPECT_EQ(cmd(zmp_block_job_pause), "");
        poll_until([&] { return job_is_paused(&job()->job); });
        guest_write(MiB + 4096, 8192, 5);
        std::string t = file_bytes(tgt_path, MiB + 4096, 8192);
        bool on_target = std::equal(t.begin(), t.end(), model.begin() + MiB + 4096,
                                    [](char a, uint8_t b) { return (uint8_t)a == b; });
        EXPECT_EQ(on_target, mode == MIRROR_COPY_MODE_WRITE_BLOCKING);
        BlockJobInfoList *list = zmp_query_block_jobs(&error_abort);
        ASSERT_NE(list, nullptr);
        EXPECT_EQ(list->value->u.mirror.actively_synced, mode == MIRROR_COPY_MODE_WRITE_BLOCKING);
        zapi_free_BlockJobInfoList(list);
        EXPECT_EQ(cmd(zmp_block_job_resume), "");
        EXPECT_EQ(cmd(zmp_block_job_complete), "");
        poll_until([&] { return job() == nullptr; });
        blk_unref(blk);
        blks_.pop_back();
        bdrv_unref(target);
        target = nullptr;
    }
}

TEST_F(MirrorTest, APartialWriteInADirtyChunkLeavesItToTheBackgroundCopy)
{
    make_source(4 * MiB);
    make_target("raw", 4 * MiB);
    ASSERT_EQ(start(), "");
    poll_until([&] { return job_is_ready(&job()->job); });
    EXPECT_EQ(cmd(zmp_block_job_pause), "");
    poll_until([&] { return job_is_paused(&job()->job); });
    BdrvDirtyBitmap *bm = bdrv_dirty_bitmap_first(filter_node());
    ASSERT_NE(bm, nullptr);
    ASSERT_EQ(bdrv_dirty_bitmap_granularity(bm), 65536u);
    const int64_t dirty = 3 * 65536, clean = 20 * 65536; // clean: in a hole
    // The chunk at DIRTY is dirty in background mode.
    guest_write(dirty + 1024, 512, 1);
    EXPECT_EQ(bdrv_get_dirty_count(bm), 65536);
    std::string before = file_bytes(tgt_path, dirty + 8192, 512);

    BlockJobChangeOptions opts = {};
    opts.id = const_cast<char *>("m");
    opts.type = JOB_TYPE_MIRROR;
    opts.u.mirror.copy_mode = MIRROR_COPY_MODE_WRITE_BLOCKING;
    Error *err = nullptr;
    zmp_block_job_change(&opts, &err);
    ASSERT_EQ(take_error(err), "");

    // Inside the dirty chunk: nothing written, the chunk stays dirty.
    guest_write(dirty + 8192, 512, 2);
    EXPECT_EQ(file_bytes(tgt_path, dirty + 8192, 512), before);
    EXPECT_TRUE(bdrv_dirty_bitmap_get(bm, dirty));
    // Inside a clean chunk: written through, the chunk stays clean.
    guest_write(clean + 512, 512, 3);
    std::string t = file_bytes(tgt_path, clean + 512, 512);
    EXPECT_TRUE(std::equal(t.begin(), t.end(), model.begin() + clean + 512,
                           [](char a, uint8_t b) { return (uint8_t)a == b; }));
    EXPECT_FALSE(bdrv_dirty_bitmap_get(bm, clean));
    EXPECT_EQ(bdrv_get_dirty_count(bm), 65536);

    EXPECT_EQ(cmd(zmp_block_job_resume), "");
    EXPECT_EQ(cmd(zmp_block_job_complete), "");
    poll_until([&] { return job() == nullptr; });
    EXPECT_TRUE(target_image_bytes("raw") == model);
}

TEST_F(MirrorTest, TheCopyModeChangeTable)
{
    make_source(MiB);
    make_target("raw", MiB);
    ASSERT_EQ(start(), "");
    struct Row {
        MirrorCopyMode mode;
        const char *error;
    } rows[] = {
        {MIRROR_COPY_MODE_BACKGROUND, ""},
        {MIRROR_COPY_MODE_WRITE_BLOCKING, ""},
        {MIRROR_COPY_MODE_WRITE_BLOCKING, ""},
        {MIRROR_COPY_MODE_BACKGROUND, "Change to copy mode 'background' is not implemented"},
    };
    for (const Row &r : rows) {
        BlockJobChangeOptions opts = {};
        opts.id = const_cast<char *>("m");
        opts.type = JOB_TYPE_MIRROR;
        opts.u.mirror.copy_mode = r.mode;
        Error *err = nullptr;
        zmp_block_job_change(&opts, &err);
        EXPECT_EQ(take_error(err), r.error);
    }
    Error *err = nullptr;
    BlockJobChangeOptions opts = {};
    opts.id = const_cast<char *>("nope");
    opts.type = JOB_TYPE_MIRROR;
    zmp_block_job_change(&opts, &err);
    EXPECT_EQ(take_error(err), "Block job 'nope' not found");
}

// ---- Target errors ----

TEST_F(MirrorTest, NoSpaceOnTheTargetPausesTheJobUntilResumed)
{
    make_source(4 * MiB);
    make_target("raw", 4 * MiB,
                {{"inject-error.0.event", "none"},
                 {"inject-error.0.iotype", "write"},
                 {"inject-error.0.errno", "28"},
                 {"inject-error.0.once", "on"}});
    ASSERT_EQ(start("full", MIRROR_COPY_MODE_BACKGROUND, BLOCKDEV_ON_ERROR_ENOSPC), "");
    poll_until([&] { return has_event("BLOCK_JOB_ERROR:stop"); });
    poll_until([&] { return job_is_paused(&job()->job); });
    BlockJobInfoList *list = zmp_query_block_jobs(&error_abort);
    ASSERT_NE(list, nullptr);
    EXPECT_TRUE(list->value->paused);
    EXPECT_EQ(list->value->io_status, BLOCK_DEVICE_IO_STATUS_NOSPACE);
    zapi_free_BlockJobInfoList(list);
    EXPECT_EQ(cmd(zmp_block_job_resume), "");
    poll_until([&] { return job_is_ready(&job()->job); });
    EXPECT_EQ(cmd(zmp_block_job_complete), "");
    poll_until([&] { return job() == nullptr; });
    EXPECT_TRUE(target_image_bytes("raw") == model);
}

TEST_F(MirrorTest, AReportedTargetErrorEndsTheJobAndLeavesTheGuestOnTheSource)
{
    make_source(4 * MiB);
    make_target("raw", 4 * MiB,
                {{"inject-error.0.event", "none"},
                 {"inject-error.0.iotype", "write"},
                 {"inject-error.0.errno", "5"}});
    ASSERT_EQ(start(), "");
    poll_until([&] { return job() == nullptr; });
    EXPECT_TRUE(has_event("BLOCK_JOB_ERROR:report"));
    EXPECT_TRUE(has_event(std::string("BLOCK_JOB_COMPLETED:") + strerror(EIO)));
    EXPECT_STREQ(bdrv_get_node_name(blk_bs(blk)), "src");
    guest_write(0, 4096, 1);
}

// ---- Refusals ----

TEST_F(MirrorTest, ArgumentRefusalsLeaveNoJobAndNoNode)
{
    make_source(MiB);
    make_target("raw", MiB);
    struct Row {
        const char *target;
        MirrorSyncMode sync;
        bool has_granularity;
        uint32_t granularity;
        bool has_buf_size;
        int64_t buf_size;
        const char *error;
    } rows[] = {
        {"tgt", MIRROR_SYNC_MODE_FULL, true, 65535, false, 0,
         "Parameter 'granularity' expects a power of 2"},
        {"tgt", MIRROR_SYNC_MODE_FULL, true, 256, false, 0,
         "Parameter 'granularity' expects a value in range [512B, 64MB]"},
        {"tgt", MIRROR_SYNC_MODE_FULL, true, 128 * 1024 * 1024, false, 0,
         "Parameter 'granularity' expects a value in range [512B, 64MB]"},
        {"tgt", MIRROR_SYNC_MODE_FULL, false, 0, true, -1, "Invalid parameter 'buf-size'"},
        {"src", MIRROR_SYNC_MODE_FULL, false, 0, false, 0, "Can't mirror node into itself"},
        {"tgt", MIRROR_SYNC_MODE_INCREMENTAL, false, 0, false, 0,
         "Sync mode 'incremental' not supported"},
        {"tgt", MIRROR_SYNC_MODE_BITMAP, false, 0, false, 0, "Sync mode 'bitmap' not supported"},
        {"nowhere", MIRROR_SYNC_MODE_FULL, false, 0, false, 0,
         "Cannot find device='nowhere' nor node-name='nowhere'"},
    };
    int nodes = 0;
    for (BlockDriverState *bs = bdrv_next_all_states(nullptr); bs; bs = bdrv_next_all_states(bs)) {
        nodes++;
    }
    for (const Row &r : rows) {
        Error *err = nullptr;
        zmp_blockdev_mirror("m", "src", r.target, nullptr, r.sync, false, 0, r.has_granularity,
                            r.granularity, r.has_buf_size, r.buf_size, false,
                            BLOCKDEV_ON_ERROR_REPORT, false, BLOCKDEV_ON_ERROR_REPORT, nullptr,
                            false, MIRROR_COPY_MODE_BACKGROUND, false, false, false, false, false,
                            false, &err);
        EXPECT_EQ(take_error(err), r.error);
        EXPECT_EQ(job_next(nullptr), nullptr) << r.error;
        int now = 0;
        for (BlockDriverState *bs = bdrv_next_all_states(nullptr); bs;
             bs = bdrv_next_all_states(bs)) {
            now++;
        }
        EXPECT_EQ(now, nodes) << r.error;
        EXPECT_STREQ(bdrv_get_node_name(blk_bs(blk)), "src") << r.error;
    }
}

TEST_F(MirrorTest, ATargetOfAnotherSizeFailsTheJob)
{
    make_source(MiB);
    make_target("raw", 2 * MiB);
    ASSERT_EQ(start(), "");
    poll_until([&] { return job() == nullptr; });
    EXPECT_EQ(events(), (std::vector<std::string>{
                            "BLOCK_JOB_COMPLETED:Source and target image have different sizes"}));
    EXPECT_STREQ(bdrv_get_node_name(blk_bs(blk)), "src");
}

} // namespace
