// Block transactions and the internal snapshot commands over zcow2 images
// on host files: all-or-nothing over the bitmap and snapshot actions, the
// refusals with their texts, the backup actions, and the image left clean
// (the independent image reader recounts it) after a rollback and after a
// delete.
#include "transaction-test.h"
#include "zcow2-file-test.h"

#include "block/block-chain.h"
#include "block/block-options.h"
#include "backends/iothread.h"
#include "block/blockjob.h"
#include "block/copy-before-write.h"
#include "block/copy-on-read.h"
#include "block/debug-drivers.h"
#include "block/dirty-bitmap.h"
#include "block/snapshot.h"
#include "zapi/zapi-commands-block-core.h"

namespace
{

class BlockdevTransaction : public Zcow2FileTest
{
  protected:
    void register_drivers() override
    {
        Zcow2FileTest::register_drivers();
        bdrv_register(&bdrv_cbw_filter);
        bdrv_register(&bdrv_copy_on_read);
        bdrv_register(&bdrv_blkdebug);
    }
    void SetUp() override
    {
        Zcow2FileTest::SetUp();
        path = tmp("disk.zcow2");
        ASSERT_EQ(create_flat(path, "size=4M"), "");
        blk = open_blk(path);
        ASSERT_NE(blk, nullptr);
        ASSERT_TRUE(monitor_add_blk(blk, "d0", &error_abort));
        bs = blk_bs(blk);
    }
    void TearDown() override
    {
        close();
        Zcow2FileTest::TearDown();
    }
    void close()
    {
        if (blk) {
            monitor_remove_blk(blk);
            blk_unref(blk);
            blk = nullptr;
        }
    }

    static std::string transaction(const char *actions, const char *properties = nullptr)
    {
        return run_transaction(actions, properties);
    }
    static std::string snapshot(const char *device, const char *name)
    {
        Error *err = nullptr;
        zmp_blockdev_snapshot_internal_sync(device, name, &err);
        return take_error(err);
    }
    std::vector<std::string> snapshot_names()
    {
        ZUVOSnapshotInfo *tab = nullptr;
        int n = bdrv_snapshot_list(bs, &tab);
        std::vector<std::string> names;
        for (int i = 0; i < n; i++) {
            names.push_back(tab[i].name);
        }
        g_free(tab);
        return names;
    }
    std::string recount()
    {
        EXPECT_EQ(blk_flush(blk), 0);
        return sh(zcow2img + "recount " + path + " && echo clean");
    }

    // A "blockdev-snapshot-sync" action of d0 onto FILE with the further
    // JSON members MORE.
    static std::string sync_action(const std::string &file, const std::string &more = "")
    {
        return R"({"type": "blockdev-snapshot-sync", "data": {"device": "d0", "snapshot-file": ")" +
               file + "\"" + more + "}}";
    }
    static std::string one(const std::string &action)
    {
        return transaction(("[" + action + "]").c_str());
    }
    void write(int64_t offset, uint8_t byte, int64_t len = 65536)
    {
        std::vector<uint8_t> data(len, byte);
        ASSERT_EQ(blk_pwrite(blk, offset, len, data.data(), (BdrvRequestFlags)0), 0);
    }
    // The first byte of each 64 KiB piece of the reader's flattened PATH,
    // for the first N pieces, as hex.
    std::string pieces(const std::string &img, int n = 3)
    {
        EXPECT_EQ(blk_flush(blk), 0);
        std::string flat = img + ".flat";
        sh(zcow2img + "flatten " + img + " " + flat);
        std::string bytes = sh("cat " + flat + " | od -An -tx1 -v -w65536 | cut -c2-3 | head -" +
                               std::to_string(n) + " | tr '\\n' ' '");
        unlink(flat.c_str());
        return bytes;
    }
    // The graph as it was before a refused or rolled-back snapshot: d0's
    // root is the base, writable, without backing and with no new parent.
    void expect_untouched(const std::string &why)
    {
        EXPECT_EQ(blk_bs(blk), bs) << why;
        EXPECT_FALSE(bdrv_is_read_only(bs)) << why;
        EXPECT_EQ(bdrv_cow_bs(bs), nullptr) << why;
        int parents = 0;
        BdrvChild *c;
        ZLIST_FOREACH(c, &bs->parents, next_parent)
        {
            parents++;
        }
        EXPECT_EQ(parents, 1) << why;
    }
    std::string sha(const std::string &file) { return sh("sha256sum < " + file); }

    std::string path;
    BlockBackend *blk = nullptr;
    BlockDriverState *bs = nullptr;
};

TEST_F(BlockdevTransaction, EmptyListSucceeds)
{
    EXPECT_EQ(transaction("[]"), "");
    EXPECT_EQ(transaction("[]", "{\"completion-mode\": \"grouped\"}"), "");
}

TEST_F(BlockdevTransaction, BitmapAddThenAbortLeavesNoBitmap)
{
    EXPECT_EQ(transaction(R"([{"type": "block-dirty-bitmap-add",
                               "data": {"node": "d0", "name": "b0"}},
                              {"type": "abort", "data": {}}])"),
              "Transaction aborted using Abort action");
    EXPECT_EQ(bdrv_find_dirty_bitmap(bs, "b0"), nullptr);
    EXPECT_EQ(transaction(R"([{"type": "block-dirty-bitmap-add",
                               "data": {"node": "d0", "name": "b0"}}])"),
              "");
    EXPECT_NE(bdrv_find_dirty_bitmap(bs, "b0"), nullptr);
}

TEST_F(BlockdevTransaction, GroupedAcceptsOnlyBackupActions)
{
    // Refused before any action is prepared: the bitmap of the first
    // action is never made.
    EXPECT_EQ(transaction(R"([{"type": "block-dirty-bitmap-add",
                               "data": {"node": "d0", "name": "b0"}},
                              {"type": "blockdev-snapshot-internal-sync",
                               "data": {"device": "d0", "name": "s1"}}])",
                          R"({"completion-mode": "grouped"})"),
              "Action 'block-dirty-bitmap-add' does not support transaction property "
              "completion-mode = grouped");
    EXPECT_EQ(transaction(R"([{"type": "blockdev-snapshot-internal-sync",
                               "data": {"device": "d0", "name": "s1"}}])",
                          R"({"completion-mode": "grouped"})"),
              "Action 'blockdev-snapshot-internal-sync' does not support transaction property "
              "completion-mode = grouped");
    EXPECT_EQ(bdrv_find_dirty_bitmap(bs, "b0"), nullptr);
    EXPECT_TRUE(snapshot_names().empty());
}

TEST_F(BlockdevTransaction, GroupedRefusesTheSnapshotActions)
{
    for (const char *action : {
             R"([{"type": "blockdev-snapshot-sync",
                  "data": {"device": "d0", "snapshot-file": "/nonexistent/o.zcow2"}}])",
             R"([{"type": "blockdev-snapshot", "data": {"node": "d0", "overlay": "o"}}])",
         }) {
        std::string grouped = transaction(action, R"({"completion-mode": "grouped"})");
        EXPECT_NE(grouped.find("does not support transaction property completion-mode"),
                  std::string::npos)
            << grouped;
    }
    EXPECT_EQ(blk_bs(blk), bs);
}

// The backup actions: a backup that commits runs to its end; one rolled
// back by a later failure leaves no job, no filter, and its created file.
TEST_F(BlockdevTransaction, BackupActionsCommitAndRollBack)
{
    std::vector<uint8_t> data(4 * MiB);
    for (size_t i = 0; i < data.size(); i++) {
        data[i] = (uint8_t)(i * 7 + (i >> 16));
    }
    ASSERT_EQ(blk_pwrite(blk, 0, (int64_t)data.size(), data.data(), (BdrvRequestFlags)0), 0);
    std::string raw = tmp("b.raw");
    std::string json = R"([{"type": "drive-backup", "data": {"device": "d0", "sync": "full",
                            "format": "raw", "job-id": "j", "target": ")" +
                       raw + "\"}}]";
    EXPECT_EQ(transaction(json.c_str()), "");
    for (int i = 0; i < 20000 && block_job_get("j"); i++) {
        aio_poll(zuvo_get_aio_context(), true);
    }
    ASSERT_EQ(block_job_get("j"), nullptr);
    std::string bytes = sh("cat " + raw);
    ASSERT_EQ(bytes.size(), data.size());
    EXPECT_TRUE(std::equal(data.begin(), data.end(), (const uint8_t *)bytes.data()));
    EXPECT_EQ(blk_bs(blk), bs) << "the filter stayed";

    // Rolled back: a bitmap added first is gone, the job never ran, the
    // new image stays on disk.
    std::string raw2 = tmp("b2.raw");
    json = R"([{"type": "block-dirty-bitmap-add", "data": {"node": "d0", "name": "b0"}},
               {"type": "drive-backup", "data": {"device": "d0", "sync": "full",
                "format": "raw", "job-id": "j", "target": ")" +
           raw2 + R"("}},
               {"type": "abort", "data": {}}])";
    EXPECT_EQ(transaction(json.c_str()), "Transaction aborted using Abort action");
    EXPECT_EQ(block_job_get("j"), nullptr);
    EXPECT_EQ(job_next(nullptr), nullptr);
    EXPECT_EQ(blk_bs(blk), bs);
    EXPECT_EQ(bdrv_find_dirty_bitmap(bs, "b0"), nullptr);
    EXPECT_EQ(sh("test -f " + raw2 + " && echo kept"), "kept");

    // Sync "none": the new image is backed by the source, so that it reads
    // as the disk; only what the guest overwrites is copied into it.
    std::string over = tmp("none.zcow2");
    json = R"([{"type": "drive-backup", "data": {"device": "d0", "sync": "none",
                "format": "zcow2", "job-id": "n", "target": ")" +
           over + "\"}}]";
    EXPECT_EQ(transaction(json.c_str()), "");
    ASSERT_NE(block_job_get("n"), nullptr);
    std::vector<uint8_t> newer(65536, 0x77);
    ASSERT_EQ(blk_pwrite(blk, 0, 65536, newer.data(), (BdrvRequestFlags)0), 0);
    Error *err = nullptr;
    zmp_block_job_cancel("n", false, false, &err);
    EXPECT_EQ(take_error(err), "");
    for (int i = 0; i < 20000 && block_job_get("n"); i++) {
        aio_poll(zuvo_get_aio_context(), true);
    }
    ASSERT_EQ(block_job_get("n"), nullptr);
    EXPECT_EQ(blk_flush(blk), 0);
    std::string flat = tmp("none.flat");
    sh(zcow2img + "flatten " + over + " " + flat);
    bytes = sh("cat " + flat);
    ASSERT_EQ(bytes.size(), data.size());
    EXPECT_TRUE(std::equal(data.begin(), data.end(), (const uint8_t *)bytes.data()))
        << "the image and its backing source do not read as the disk at the start";
    EXPECT_EQ(sh(zcow2img + "info " + over + " | grep -c backing"), "1") << "no backing file";

    // blockdev-backup to an added node, and the refusal of a node as its
    // own target, which rolls back a snapshot prepared before it.
    EXPECT_EQ(transaction(R"([{"type": "blockdev-snapshot-internal-sync",
                               "data": {"device": "d0", "name": "s1"}},
                              {"type": "blockdev-backup",
                               "data": {"device": "d0", "sync": "full", "target": "d0"}}])"),
              "Source and target cannot be the same");
    EXPECT_TRUE(snapshot_names().empty());
}

TEST_F(BlockdevTransaction, RollbackDeletesACreatedSnapshot)
{
    std::vector<uint8_t> data(65536, 0xa5);
    ASSERT_EQ(blk_pwrite(blk, 0, (int64_t)data.size(), data.data(), (BdrvRequestFlags)0), 0);
    EXPECT_EQ(transaction(R"([{"type": "blockdev-snapshot-internal-sync",
                               "data": {"device": "d0", "name": "s1"}},
                              {"type": "blockdev-snapshot-internal-sync",
                               "data": {"device": "d0", "name": "s2"}},
                              {"type": "abort", "data": {}}])"),
              "Transaction aborted using Abort action");
    EXPECT_TRUE(snapshot_names().empty());
    EXPECT_EQ(recount(), "clean");
    // The clusters are the active layer's alone again: a write lands in place.
    ASSERT_EQ(blk_pwrite(blk, 0, (int64_t)data.size(), data.data(), (BdrvRequestFlags)0), 0);
    EXPECT_EQ(sh(zcow2img + "recount --copied " + path + " && echo clean"), "clean");
}

TEST_F(BlockdevTransaction, InternalSnapshotRefusals)
{
    ASSERT_EQ(snapshot("d0", "s1"), "");
    struct Case {
        const char *device, *name, *error;
    } cases[] = {
        {"d0", "", "Name is empty"},
        {"d0", "s1", "Snapshot with name 's1' already exists on device 'd0'"},
        {"nope", "s2", "Cannot find device='nope' nor node-name='nope'"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(snapshot(c.device, c.name), c.error) << c.device << " " << c.name;
    }
    EXPECT_EQ(snapshot_names(), std::vector<std::string>{"s1"});

    // A name of 300 characters is kept as its first 255.
    std::string longname(300, 'n');
    ASSERT_EQ(snapshot("d0", longname.c_str()), "");
    EXPECT_EQ(snapshot_names().back(), longname.substr(0, 255));
}

TEST_F(BlockdevTransaction, NodesThatCannotTakeASnapshotRefuse)
{
    close();
    BlockDriverState *ro =
        open_options({{"driver", "zcow2"}, {"file.driver", "file"}, {"file.filename", path}}, 0);
    ASSERT_NE(ro, nullptr);
    BlockBackend *rblk = blk_new_with_bs(ro, BLK_PERM_CONSISTENT_READ, BLK_PERM_ALL, &error_abort);
    bdrv_unref(ro);
    ASSERT_TRUE(monitor_add_blk(rblk, "cd", &error_abort));
    EXPECT_EQ(snapshot("cd", "s1"), "Device 'cd' is read only");
    monitor_remove_blk(rblk);
    blk_unref(rblk);

    std::string raw = tmp("disk.raw");
    make_file(raw, 1 << 20);
    BlockDriverState *rs =
        open_options({{"driver", "raw"}, {"file.driver", "file"}, {"file.filename", raw}},
                     BDRV_OPEN_READ_WRITE);
    ASSERT_NE(rs, nullptr);
    rblk = blk_new_with_bs(rs, BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE, BLK_PERM_ALL,
                           &error_abort);
    bdrv_unref(rs);
    ASSERT_TRUE(monitor_add_blk(rblk, "r0", &error_abort));
    EXPECT_EQ(snapshot("r0", "s1"),
              "Block format 'raw' used by device 'r0' does not support internal snapshots");
    monitor_remove_blk(rblk);
    blk_unref(rblk);

    // An image with an external data file has no snapshot list: the lookup
    // for an existing name fails, and its error is the answer.
    std::string img = tmp("ext.zcow2"), data = tmp("ext.raw");
    ASSERT_EQ(create_flat(img, "size=1M,data_file=" + data), "");
    rblk = open_blk(img);
    ASSERT_NE(rblk, nullptr);
    ASSERT_TRUE(monitor_add_blk(rblk, "x0", &error_abort));
    EXPECT_EQ(snapshot("x0", "s1"),
              "Failed to get a snapshot list: Operation not supported");
    monitor_remove_blk(rblk);
    blk_unref(rblk);
}

TEST_F(BlockdevTransaction, DeleteInternalSnapshot)
{
    ASSERT_EQ(snapshot("d0", "s1"), "");
    ASSERT_EQ(snapshot("d0", "s2"), "");
    struct Case {
        const char *id, *name, *error;
    } cases[] = {
        {nullptr, nullptr, "Name or id must be provided"},
        {nullptr, "nope", "Snapshot with id 'null' and name 'nope' does not exist on device 'd0'"},
        {"7", nullptr, "Snapshot with id '7' and name 'null' does not exist on device 'd0'"},
        {"1", "s2", "Snapshot with id '1' and name 's2' does not exist on device 'd0'"},
    };
    for (const Case &c : cases) {
        Error *err = nullptr;
        EXPECT_EQ(zmp_blockdev_snapshot_delete_internal_sync("d0", c.id, c.name, &err), nullptr);
        EXPECT_EQ(take_error(err), c.error);
    }
    EXPECT_EQ(snapshot_names(), (std::vector<std::string>{"s1", "s2"}));

    Error *err = nullptr;
    SnapshotInfo *info = zmp_blockdev_snapshot_delete_internal_sync("d0", nullptr, "s1", &err);
    ASSERT_NE(info, nullptr) << take_error(err);
    EXPECT_STREQ(info->id, "1");
    EXPECT_STREQ(info->name, "s1");
    EXPECT_EQ(info->vm_state_size, 0);
    EXPECT_LT(info->vm_clock_nsec, 1000000000);
    EXPECT_FALSE(info->has_icount) << "no record/replay: the count is all ones, left out";
    EXPECT_GT(info->date_sec, 1600000000);
    zapi_free_SnapshotInfo(info);

    info = zmp_blockdev_snapshot_delete_internal_sync("d0", "2", nullptr, &err);
    ASSERT_NE(info, nullptr) << take_error(err);
    EXPECT_STREQ(info->name, "s2");
    zapi_free_SnapshotInfo(info);
    EXPECT_TRUE(snapshot_names().empty());
    EXPECT_EQ(recount(), "clean");
}

// Each bitmap action committed, and rolled back by a later "abort": the
// rollback gives the bitmap's state before the transaction.
TEST_F(BlockdevTransaction, BitmapActionsCommitAndRollBack)
{
    struct State {
        bool exists, enabled, busy;
        int64_t count;
        bool operator==(const State &) const = default;
    };
    auto state = [&](const char *name) {
        BdrvDirtyBitmap *b = bdrv_find_dirty_bitmap(bs, name);
        return b ? State{true, bdrv_dirty_bitmap_enabled(b), bdrv_dirty_bitmap_busy(b),
                         bdrv_get_dirty_count(b)}
                 : State{false, false, false, 0};
    };
    auto setup = [&] {
        for (const char *n : {"a", "b"}) {
            if (BdrvDirtyBitmap *b = bdrv_find_dirty_bitmap(bs, n)) {
                bdrv_release_dirty_bitmap(b);
            }
        }
        ASSERT_EQ(transaction(R"([{"type": "block-dirty-bitmap-add",
                                   "data": {"node": "d0", "name": "a", "granularity": 65536}},
                                  {"type": "block-dirty-bitmap-add",
                                   "data": {"node": "d0", "name": "b", "granularity": 65536,
                                            "disabled": true}}])"),
                  "");
        bdrv_set_dirty_bitmap(bdrv_find_dirty_bitmap(bs, "a"), 0, 65536);
        bdrv_set_dirty_bitmap(bdrv_find_dirty_bitmap(bs, "b"), 131072, 2 * 65536);
    };
    const State a0{true, true, false, 65536}, b0{true, false, false, 131072};
    struct Case {
        const char *kind, *data;
        const char *bitmap;
        State committed;
    } cases[] = {
        {"block-dirty-bitmap-remove", R"({"node": "d0", "name": "a"})", "a",
         {false, false, false, 0}},
        {"block-dirty-bitmap-clear", R"({"node": "d0", "name": "a"})", "a",
         {true, true, false, 0}},
        {"block-dirty-bitmap-enable", R"({"node": "d0", "name": "b"})", "b",
         {true, true, false, 131072}},
        {"block-dirty-bitmap-disable", R"({"node": "d0", "name": "a"})", "a",
         {true, false, false, 65536}},
        {"block-dirty-bitmap-merge", R"({"node": "d0", "target": "a", "bitmaps": ["b"]})", "a",
         {true, true, false, 3 * 65536}},
    };
    for (const Case &c : cases) {
        std::string action =
            std::string(R"({"type": ")") + c.kind + R"(", "data": )" + c.data + "}";
        setup();
        EXPECT_EQ(transaction(("[" + action + R"(, {"type": "abort", "data": {}}])").c_str()),
                  "Transaction aborted using Abort action")
            << c.kind;
        EXPECT_EQ(state("a"), a0) << c.kind;
        EXPECT_EQ(state("b"), b0) << c.kind;
        setup();
        EXPECT_EQ(transaction(("[" + action + "]").c_str()), "") << c.kind;
        EXPECT_EQ(state(c.bitmap), c.committed) << c.kind;
    }
}

// A switch refused because another user holds the bitmap leaves it as that
// user set it: the rollback does not turn recording off.
TEST_F(BlockdevTransaction, RefusedSwitchLeavesABusyBitmapRecording)
{
    ASSERT_EQ(transaction(R"([{"type": "block-dirty-bitmap-add",
                               "data": {"node": "d0", "name": "a"}}])"),
              "");
    BdrvDirtyBitmap *a = bdrv_find_dirty_bitmap(bs, "a");
    bdrv_dirty_bitmap_set_busy(a, true);
    for (const char *kind : {"block-dirty-bitmap-enable", "block-dirty-bitmap-disable"}) {
        std::string actions = std::string(R"([{"type": ")") + kind +
                              R"(", "data": {"node": "d0", "name": "a"}}])";
        EXPECT_EQ(transaction(actions.c_str()),
                  "Bitmap 'a' is currently in use by another operation and cannot be used")
            << kind;
        EXPECT_TRUE(bdrv_dirty_bitmap_enabled(a)) << kind;
    }
    bdrv_dirty_bitmap_set_busy(a, false);
}

// ---- External snapshots ----

// The sync form: the new image names the base and its format, the drive
// writes into the overlay, the base stays as it was and read-only.
TEST_F(BlockdevTransaction, SyncSnapshotPutsANewOverlayOnTop)
{
    write(0, 0xa5);
    std::string over = tmp("o.zcow2");
    ASSERT_EQ(one(sync_action(over, R"(, "snapshot-node-name": "ov")")), "");
    BlockDriverState *top = blk_bs(blk);
    ASSERT_NE(top, bs);
    EXPECT_STREQ(bdrv_get_node_name(top), "ov");
    EXPECT_EQ(bdrv_cow_bs(top), bs);
    EXPECT_TRUE(bdrv_is_read_only(bs)) << "the commit makes the base read-only";
    EXPECT_FALSE(bdrv_is_read_only(top));
    EXPECT_EQ(info(over, "d['backing'], d['backing_format'], d['size']"),
              path + " zcow2 4194304");

    std::string base_sum = sha(path);
    write(65536, 0x5a);
    write(0, 0x77, 4096);
    EXPECT_EQ(pieces(path), "a5 00 00 ") << "the base holds what was written before";
    EXPECT_EQ(sha(path), base_sum);
    EXPECT_EQ(pieces(over), "77 5a 00 ") << "the overlay reads the writes over the base";
    std::vector<uint8_t> back(8192);
    ASSERT_EQ(blk_pread(blk, 0, 8192, back.data(), (BdrvRequestFlags)0), 0);
    EXPECT_EQ(back[4095], 0x77);
    EXPECT_EQ(back[4096], 0xa5);
    EXPECT_TRUE(recount_clean(over));
}

// A later failure rolls both forms back: the overlay is unlinked, the base
// is the drive's node again and writable, the created file stays.
TEST_F(BlockdevTransaction, ExternalSnapshotsRollBack)
{
    std::string over = tmp("o.zcow2");
    std::string actions = R"([{"type": "block-dirty-bitmap-add",
                               "data": {"node": "d0", "name": "b0"}}, )" +
                          sync_action(over, R"(, "snapshot-node-name": "ov")") +
                          R"(, {"type": "abort", "data": {}}])";
    EXPECT_EQ(transaction(actions.c_str()), "Transaction aborted using Abort action");
    expect_untouched("sync form");
    EXPECT_EQ(bdrv_find_node("ov"), nullptr) << "no overlay node left";
    EXPECT_EQ(bdrv_find_dirty_bitmap(bs, "b0"), nullptr);
    EXPECT_EQ(sh("test -f " + over + " && echo kept"), "kept");
    write(0, 0x3c);
    EXPECT_EQ(pieces(path, 1), "3c ") << "the drive writes into the base again";

    // The plain form onto a node added without backing.
    std::string over2 = tmp("o2.zcow2");
    ASSERT_EQ(create_flat(over2, "size=4M"), "");
    BlockDriverState *o2 = open_options({{"driver", "zcow2"},
                                         {"file.driver", "file"},
                                         {"file.filename", over2},
                                         {"node-name", "o2"},
                                         {"backing", ""}},
                                        BDRV_OPEN_READ_WRITE);
    ASSERT_NE(o2, nullptr);
    std::string plain = R"([{"type": "blockdev-snapshot",
                             "data": {"node": ")" +
                        std::string(bdrv_get_node_name(bs)) +
                        R"(", "overlay": "o2"}}, {"type": "abort", "data": {}}])";
    EXPECT_EQ(transaction(plain.c_str()), "Transaction aborted using Abort action");
    expect_untouched("plain form");
    EXPECT_EQ(bdrv_cow_bs(o2), nullptr);
    EXPECT_TRUE(ZLIST_EMPTY(&o2->parents));

    // Committed, the plain form gives the same graph as the sync form.
    plain = plain.substr(0, plain.find(", {\"type\": \"abort\"")) + "]";
    ASSERT_EQ(transaction(plain.c_str()), "");
    EXPECT_EQ(blk_bs(blk), o2);
    EXPECT_EQ(bdrv_cow_bs(o2), bs);
    EXPECT_TRUE(bdrv_is_read_only(bs));
    write(0, 0x11);
    EXPECT_EQ(pieces(path, 1), "3c ");
    bdrv_unref(o2);
}

// A drive whose node runs in an I/O thread: after the rollback the base is
// back in that thread's context, after a commit the overlay runs there.
TEST_F(BlockdevTransaction, RolledBackBaseKeepsItsContext)
{
    IOThread *io = iothread_create("snap", &error_abort);
    AioContext *ctx = iothread_get_aio_context(io);
    ASSERT_EQ(blk_set_aio_context(blk, ctx, &error_abort), 0);
    ASSERT_EQ(bdrv_get_aio_context(bs), ctx);
    std::string over = tmp("o.zcow2");
    std::string actions = "[" + sync_action(over) + R"(, {"type": "abort", "data": {}}])";
    EXPECT_EQ(transaction(actions.c_str()), "Transaction aborted using Abort action");
    expect_untouched("in an I/O thread");
    EXPECT_EQ(bdrv_get_aio_context(bs), ctx);
    ASSERT_EQ(one(sync_action(over)), "");
    EXPECT_EQ(bdrv_get_aio_context(blk_bs(blk)), ctx);
    EXPECT_EQ(bdrv_get_aio_context(bs), ctx);
    ASSERT_EQ(blk_set_aio_context(blk, zuvo_get_aio_context(), &error_abort), 0);
    close();
    iothread_destroy(io);
}

// "existing" opens the given image as it is; a missing one fails cleanly.
TEST_F(BlockdevTransaction, ExistingModeOpensWithoutCreating)
{
    std::string over = tmp("o.zcow2");
    EXPECT_EQ(one(sync_action(over, R"(, "mode": "existing")")),
              "Could not open '" + over + "': The system cannot find the file specified.");
    expect_untouched("missing image");

    // 8 MiB and no backing file: a created overlay would be 4 MiB naming
    // the base.
    ASSERT_EQ(create_flat(over, "size=8M"), "");
    ASSERT_EQ(one(sync_action(over, R"(, "mode": "existing")")), "");
    EXPECT_EQ(bdrv_cow_bs(blk_bs(blk)), bs);
    EXPECT_EQ(blk_getlength(blk), 8 << 20);
    EXPECT_EQ(info(over, "d['backing'], d['size']"), "None 8388608");
}

// A base that is inactive (as after a migration) gets an inactive overlay.
TEST_F(BlockdevTransaction, AnInactiveBaseGetsAnInactiveOverlay)
{
    ASSERT_EQ(bdrv_inactivate_all(), 0);
    ASSERT_TRUE(bdrv_is_inactive(bs));
    std::string over = tmp("o.zcow2");
    ASSERT_EQ(one(sync_action(over)), "");
    BlockDriverState *top = blk_bs(blk);
    ASSERT_NE(top, bs);
    EXPECT_TRUE(bdrv_is_inactive(top));
    Error *err = nullptr;
    bdrv_activate_all(&err);
    EXPECT_EQ(take_error(err), "");
    EXPECT_FALSE(bdrv_is_inactive(top));
    write(0, 0x42);
    EXPECT_EQ(pieces(over, 1), "42 ");
}

// Refusals of either form, each with its text, leave the graph as it was.
TEST_F(BlockdevTransaction, ExternalSnapshotRefusals)
{
    std::string base_node = bdrv_get_node_name(bs);
    std::string over = tmp("o.zcow2");
    // Nodes to offer as overlays: one in use, a filter, one with backing
    // and one whose driver has no backing.
    std::string used = tmp("used.zcow2"), backed = tmp("backed.zcow2"), under = tmp("u.zcow2");
    std::string plain = tmp("p.raw"), plain2 = tmp("p2.raw");
    ASSERT_EQ(create_flat(used, "size=4M"), "");
    ASSERT_EQ(create_flat(under, "size=4M"), "");
    ASSERT_EQ(create_flat(backed, "size=4M,backing_file=" + under + ",backing_fmt=zcow2"), "");
    make_file(plain, 1 << 20);
    make_file(plain2, 1 << 20);
    BlockDriverState *u = open_options({{"driver", "zcow2"},
                                        {"file.driver", "file"},
                                        {"file.filename", used},
                                        {"node-name", "used"},
                                        {"backing", ""}},
                                       BDRV_OPEN_READ_WRITE);
    ASSERT_NE(u, nullptr);
    BlockBackend *user = blk_new_with_bs(u, BLK_PERM_CONSISTENT_READ, BLK_PERM_ALL, &error_abort);
    BlockDriverState *f = open_options(
        {{"driver", "copy-on-read"}, {"file.driver", "file"}, {"file.filename", plain},
         {"node-name", "filt"}},
        BDRV_OPEN_READ_WRITE);
    ASSERT_NE(f, nullptr);
    BlockDriverState *bk = open_options(
        {{"driver", "zcow2"}, {"file.driver", "file"}, {"file.filename", backed},
         {"backing.driver", "zcow2"}, {"backing.file.driver", "file"},
         {"backing.file.filename", under}, {"node-name", "backed"}},
        0);
    ASSERT_NE(bk, nullptr);
    BlockDriverState *pf = open_options(
        {{"driver", "file"}, {"filename", plain2}, {"node-name", "proto"}}, BDRV_OPEN_READ_WRITE);
    ASSERT_NE(pf, nullptr);

    auto snap = [&](const char *overlay) {
        return R"({"type": "blockdev-snapshot", "data": {"node": ")" + base_node +
               R"(", "overlay": ")" + overlay + "\"}}";
    };
    std::string sum = sha(path), used_sum = sha(used);
    struct Case {
        std::string action, error;
    } cases[] = {
        {R"({"type": "blockdev-snapshot-sync", "data": {"device": "nope", "snapshot-file": ")" +
             over + "\"}}",
         "Cannot find device='nope' nor node-name=''"},
        {R"({"type": "blockdev-snapshot-sync", "data": {"node-name": ")" + base_node +
             R"(", "snapshot-file": ")" + over + "\"}}",
         "New overlay node-name missing"},
        {sync_action(over, R"(, "snapshot-node-name": "d0")"),
         "New overlay node-name already in use"},
        {sync_action(over, R"(, "snapshot-node-name": "used")"),
         "New overlay node-name already in use"},
        {sync_action(over, R"(, "format": "raw")"),
         "Backing file not supported for file format 'raw'"},
        // The running base itself, and another image in use: nothing is
        // written to them.
        {sync_action(path),
         "Error: Trying to create an image with the same filename as the backing file"},
        {sync_action(used),
         "Could not create '" + used + "': the image is in use by another process"},
        {snap("nope"), "Cannot find device='nope' nor node-name='nope'"},
        {R"({"type": "blockdev-snapshot", "data": {"node": "nope", "overlay": "used"}})",
         "Cannot find device='nope' nor node-name='nope'"},
        {snap("used"), "The overlay is already in use"},
        {snap("filt"), "Filters cannot be used as overlays"},
        {snap("backed"), "The overlay already has a backing image"},
        {snap("proto"), "The overlay does not support backing images"},
    };
    for (const Case &c : cases) {
        std::string got = one(c.action);
        EXPECT_EQ(got.substr(0, c.error.size()), c.error) << c.action;
        expect_untouched(c.action);
        EXPECT_EQ(sha(path), sum) << c.action;
        EXPECT_EQ(sha(used), used_sum) << c.action;
    }
    EXPECT_NE(bdrv_cow_bs(bk), nullptr) << "the refused overlay keeps its own backing";
    EXPECT_NE(bdrv_cow_bs(bk), bs);
    EXPECT_TRUE(recount_clean(path));
    blk_unref(user);
    bdrv_unref(u);
    bdrv_unref(f);
    bdrv_unref(bk);
    bdrv_unref(pf);
}

// A base that cannot be flushed is refused before any image is made.
TEST_F(BlockdevTransaction, AnUnflushableBaseIsRefusedFirst)
{
    close();
    std::string raw = tmp("r.raw");
    make_file(raw, 4 << 20);
    BlockDriverState *fbs = open_options({{"driver", "raw"},
                                          {"file.driver", "blkdebug"},
                                          {"file.image.driver", "file"},
                                          {"file.image.filename", raw},
                                          {"file.inject-error.0.event", "none"},
                                          {"file.inject-error.0.iotype", "flush"}},
                                         BDRV_OPEN_READ_WRITE);
    ASSERT_NE(fbs, nullptr);
    blk = blk_new_with_bs(fbs, BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE, BLK_PERM_ALL,
                          &error_abort);
    bdrv_unref(fbs);
    bs = fbs;
    ASSERT_TRUE(monitor_add_blk(blk, "d0", &error_abort));
    write(0, 0x11); // unflushed data: the flush goes down to the file
    std::string over = tmp("o.zcow2");
    EXPECT_EQ(one(sync_action(over)), "Write to node 'd0' failed: Input/output error");
    expect_untouched("flush failed");
    EXPECT_EQ(sh("test -e " + over + " || echo none"), "none");
}

// A snapshot file name too long for a node is refused whole, never cut;
// one with control characters is used as given.
TEST_F(BlockdevTransaction, SnapshotFileNamesAreNeverCut)
{
    std::string dir = tmp(std::string(120, 'd'));
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    std::string over = dir + "/" + std::string(180, 'o') + ".zcow2";
    ASSERT_GT(over.size(), 300u);
    EXPECT_EQ(one(sync_action(over)), "File name too long: '" + over + "': File name too long");
    expect_untouched("a long name");
    unlink(over.c_str());
    rmdir(dir.c_str());

    std::string odd = tmp("o\x01\x1b[2J.zcow2");
    ASSERT_EQ(one(sync_action(tmp("o\\u0001\\u001b[2J.zcow2"))), "");
    EXPECT_EQ(std::string(blk_bs(blk)->filename), odd);
    EXPECT_EQ(info(odd, "d['backing'] == '" + path + "'"), "True");
}

} // namespace
