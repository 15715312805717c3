// Internal snapshot dispatch over real files with the "testfmt" format's
// snapshot table: the fallback through raw and the throttle filter, the
// close-and-reopen around a load below raw, the refusals of each
// operation, and the all-nodes operations with their node set.
#include "file-harness.h"

#include "block/block-backend-global-state.h"
#include "block/block-create.h"
#include "block/block-options.h"
#include "block/dirty-bitmap.h"
#include "block/raw-format.h"
#include "block/snapshot.h"
#include "block/throttle-groups.h"
#include "test-open-drivers.h"
#include "zapi/zapi-builtin-types.h"
#include "zom/object.h"
#include "zom/object_interfaces.h"
#include "util/cutils.h"

using Log = std::vector<std::string>;

namespace
{

// Fixture for the snapshot cases. A case either unrefs its node itself or hands it to attach(),
// and TearDown releases what blks_ and objs_ still hold. Calls that reach the format are checked
// through snapshot_log(), which shows the node that served each one.
class BdrvSnapshot : public FileNodeTest
{
  protected:
    void register_drivers() override
    {
        // The base set comes first, then the three drivers that the option lists below name. A
        // driver missing here would make the opens that name it fail.
        FileNodeTest::register_drivers();
        bdrv_register(&bdrv_raw);
        bdrv_register(&bdrv_testfmt);
        bdrv_register(&bdrv_throttle);
    }
    void SetUp() override
    {
        FileNodeTest::SetUp();
        // The snapshot table outlives the nodes, so it is emptied before and after each case.
        // Otherwise the ids that cases expect, such as "1" for the first snapshot, would depend on
        // what ran earlier.
        testfmt_snapshots_clear();
    }
    void TearDown() override
    {
        // Backends go before the objects, so a node below one of them is let go before a throttle
        // group it might use is removed.
        for (BlockBackend *blk : blks_) {
            blk_unref(blk);
        }
        for (Object *o : objs_) {
            object_unparent(o);
        }
        testfmt_snapshots_clear();
        FileNodeTest::TearDown();
    }

    // A new "testfmt" image of 64 KiB.
    static std::string image(const std::string &name)
    {
        std::string path = tmp(name);
        // A failure to create the image aborts through error_abort, so callers get a usable path
        // without checking. The size is the 65536 that the length checks of the cases expect.
        bdrv_img_create(path.c_str(), "testfmt", nullptr, nullptr, nullptr, 65536, 0, true,
                        &error_abort);
        return path;
    }

    // A "testfmt" node NAME on a new image, read-write unless READ_ONLY.
    static BlockDriverState *fmt_node(const std::string &name, bool read_only = false)
    {
        // The image file is named after the node, so two nodes in one case need different names.
        // The caller gets the reference: it must unref the node or pass it to attach().
        return open_options({{"driver", "testfmt"},
                             {"node-name", name},
                             {"file.driver", "file"},
                             {"file.filename", image(name + ".img")}},
                            read_only ? 0 : BDRV_OPEN_READ_WRITE);
    }

    // A backend on BS, which it takes over.
    BlockBackend *attach(BlockDriverState *bs)
    {
        // The backend asks only for consistent reads and shares every permission, so it also fits
        // a read-only node and does not get in the way of the snapshot calls.
        BlockBackend *blk = blk_new_with_bs(bs, BLK_PERM_CONSISTENT_READ, BLK_PERM_ALL, &error_abort);
        // The backend holds its own reference, so dropping the caller's leaves the node alive
        // until TearDown unrefs the backend.
        bdrv_unref(bs);
        blks_.push_back(blk);
        return blk;
    }

    static ZUVOSnapshotInfo record(const char *name)
    {
        ZUVOSnapshotInfo sn;
        // A name longer than the field is cut rather than overflowing it.
        pstrcpy(sn.name, sizeof(sn.name), name);
        return sn;
    }

    // The snapshot calls of "testfmt" since the last look.
    static Log snapshot_log()
    {
        Log out;
        // take_log() hands over everything logged so far and leaves the log empty, so entries of
        // other kinds are dropped here for good. Cases also call it bare, to discard the calls of
        // their setup.
        for (const std::string &e : take_log()) {
            // Searching backwards from position 0 can match only at the start, which makes this a
            // prefix test.
            if (e.rfind("testfmt-snapshot", 0) == 0) {
                out.push_back(e);
            }
        }
        return out;
    }

    // One reference per entry, dropped in TearDown.
    std::vector<BlockBackend *> blks_;
    std::vector<Object *> objs_;
};

TEST_F(BdrvSnapshot, RawOverFileCannotSnapshot)
{
    std::string path = tmp("plain.img");
    make_file(path, 65536);
    BlockDriverState *bs = open_options(
        {{"driver", "raw"}, {"file.driver", "file"}, {"file.filename", path}}, BDRV_OPEN_READ_WRITE);
    ASSERT_NE(bs, nullptr);
    BlockDriverState *file = bs->file->bs;
    // raw has no snapshot support of its own, so the operations fall through to its file child.
    // That child has none either, hence the 0 and the -ENOTSUP results that follow.
    EXPECT_EQ(bdrv_snapshot_fallback_child(bs), bs->file);
    EXPECT_EQ(bdrv_can_snapshot(bs), 0);
    ZUVOSnapshotInfo sn = record("s");
    EXPECT_EQ(bdrv_snapshot_create(bs, &sn), -ENOTSUP);
    ZUVOSnapshotInfo *list = nullptr;
    EXPECT_EQ(bdrv_snapshot_list(bs, &list), -ENOTSUP);

    // The load is tried below raw, which is closed and reopened around it.
    Error *err = nullptr;
    EXPECT_EQ(bdrv_snapshot_goto(bs, "s", &err), -ENOTSUP);
    EXPECT_EQ(take_error(err), "Block driver does not support snapshots");
    // The driver and the child being set again shows that raw was reopened although the load
    // failed. These are assertions because the next lines dereference them.
    ASSERT_NE(bs->drv, nullptr);
    ASSERT_NE(bs->file, nullptr);
    EXPECT_EQ(bs->file->bs, file);
    EXPECT_EQ(bdrv_getlength(bs), 65536);

    // The fallback node below must be drained too.
    bdrv_drain_all_begin();
    EXPECT_EQ(bdrv_snapshot_delete(bs, "1", nullptr, &err), -ENOTSUP);
    // Named by the last node asked.
    EXPECT_EQ(take_error(err), "Block format 'file' used by device '' does not support internal "
                               "snapshot deletion");
    // The arguments are checked before driver support: this node cannot delete at all, yet the
    // result is -EINVAL and not -ENOTSUP.
    EXPECT_EQ(bdrv_snapshot_delete(bs, nullptr, nullptr, &err), -EINVAL);
    EXPECT_EQ(take_error(err), "snapshot_id and name are both NULL");
    bdrv_drain_all_end();
    bdrv_unref(bs);
}

TEST_F(BdrvSnapshot, ThroughTheThrottleFilter)
{
    // The group has to exist before the filter is opened, since the filter refers to it by id.
    ASSERT_TRUE(user_creatable_add_from_str("throttle-group,id=tg0", &error_abort));
    objs_.push_back(object_resolve_path_component(object_get_objects_root(), "tg0"));
    BlockDriverState *bs = open_options({{"driver", "throttle"},
                                         {"throttle-group", "tg0"},
                                         {"file.driver", "testfmt"},
                                         {"file.node-name", "fmt"},
                                         {"file.file.driver", "file"},
                                         {"file.file.filename", image("t.img")}},
                                        BDRV_OPEN_READ_WRITE);
    ASSERT_NE(bs, nullptr);
    EXPECT_EQ(bdrv_can_snapshot(bs), 1);
    ZUVOSnapshotInfo sn = record("s1");
    // The size must come out unchanged twice: in the log entry of the format below the filter and
    // in the record found afterwards.
    sn.vm_state_size = 77;
    take_log();
    ASSERT_EQ(bdrv_snapshot_create(bs, &sn), 0);
    EXPECT_EQ(snapshot_log(), (Log{"testfmt-snapshot-create:fmt:s1:77"}));
    ZUVOSnapshotInfo found;
    ASSERT_EQ(bdrv_snapshot_find(bs, &found, "s1"), 0);
    EXPECT_STREQ(found.id_str, "1");
    EXPECT_EQ(found.vm_state_size, 77u);
    // Names are compared with case: "S1" does not find "s1".
    EXPECT_EQ(bdrv_snapshot_find(bs, &found, "S1"), -ENOENT);
    // The filter is closed here, before TearDown removes the group it uses.
    bdrv_unref(bs);
}

TEST_F(BdrvSnapshot, LoadBelowRawReopensOverTheSameNode)
{
    BlockDriverState *bs = open_options({{"driver", "raw"},
                                         {"node-name", "top"},
                                         {"file.driver", "testfmt"},
                                         {"file.node-name", "fmt"},
                                         {"file.file.driver", "file"},
                                         {"file.file.filename", image("r.img")}},
                                        BDRV_OPEN_READ_WRITE);
    ASSERT_NE(bs, nullptr);
    // Kept to compare with the child after the reopen. It is a plain pointer without a reference
    // of its own.
    BlockDriverState *fmt = bs->file->bs;
    ZUVOSnapshotInfo sn = record("s1");
    ASSERT_EQ(bdrv_snapshot_create(bs, &sn), 0);
    take_log();

    Error *err = nullptr;
    // The streamed take_error() runs only if the assertion fails, so a successful load never
    // touches the null error.
    ASSERT_EQ(bdrv_snapshot_goto(bs, "s1", &err), 0) << take_error(err);
    EXPECT_EQ(snapshot_log(), (Log{"testfmt-snapshot-goto:fmt:s1"}));
    ASSERT_NE(bs->drv, nullptr);
    ASSERT_NE(bs->file, nullptr);
    EXPECT_EQ(bs->file->bs, fmt);
    EXPECT_STREQ(bs->node_name, "top");
    EXPECT_EQ(bdrv_getlength(bs), 65536);
    // The same node serves the reopened raw: its options name it.
    EXPECT_EQ(zdict_get_try_str(bs->options, "file"), nullptr);

    // A failed load below still reopens raw, with the format's errno text.
    EXPECT_EQ(bdrv_snapshot_goto(bs, "nope", &err), -ENOENT);
    EXPECT_EQ(take_error(err), "Failed to load snapshot: No such file or directory");
    // raw must be usable again after the failure too, over the same child node as before.
    ASSERT_NE(bs->drv, nullptr);
    EXPECT_EQ(bs->file->bs, fmt);
    bdrv_unref(bs);
}

TEST_F(BdrvSnapshot, DirtyBitmapRefusesTheLoad)
{
    BlockDriverState *bs = fmt_node("fmt");
    ASSERT_NE(bs, nullptr);
    ZUVOSnapshotInfo sn = record("s1");
    ASSERT_EQ(bdrv_snapshot_create(bs, &sn), 0);
    // With a granularity of 65536, one bit covers the whole image. The bitmap stays clean: its
    // mere existence is enough to refuse the load.
    BdrvDirtyBitmap *bm = bdrv_create_dirty_bitmap(bs, 65536, "b", &error_abort);
    take_log();
    Error *err = nullptr;
    EXPECT_EQ(bdrv_snapshot_goto(bs, "s1", &err), -EBUSY);
    EXPECT_EQ(take_error(err), "Device has active dirty bitmaps");
    // The refusal comes before the format is asked, so nothing is logged.
    EXPECT_EQ(snapshot_log(), Log{});
    bdrv_release_dirty_bitmap(bm);
    // The same load passes once the bitmap is gone, which shows that nothing else stood in its
    // way.
    EXPECT_EQ(bdrv_snapshot_goto(bs, "s1", &err), 0);
    bdrv_unref(bs);
}

TEST_F(BdrvSnapshot, TemporaryLoadNeedsReadOnlyAndRetriesByName)
{
    BlockDriverState *rw = fmt_node("rw");
    ASSERT_NE(rw, nullptr);
    Error *err = nullptr;
    EXPECT_EQ(bdrv_snapshot_load_tmp(rw, "1", nullptr, &err), -EINVAL);
    EXPECT_EQ(take_error(err), "Device is not readonly");
    // This call is wrong in two ways, on a writable node and without id or name. The missing
    // arguments are reported first.
    EXPECT_EQ(bdrv_snapshot_load_tmp(rw, nullptr, nullptr, &err), -EINVAL);
    EXPECT_EQ(take_error(err), "snapshot_id and name are both NULL");
    ZUVOSnapshotInfo sn = record("base");
    ASSERT_EQ(bdrv_snapshot_create(rw, &sn), 0);
    // The name is copied out because the unref below can free the node that holds it.
    std::string file = rw->file->bs->filename;
    bdrv_unref(rw);

    // The same image read-only: the table is kept per file.
    BlockDriverState *ro = open_options(
        {{"driver", "testfmt"}, {"node-name", "ro"}, {"file.driver", "file"},
         {"file.filename", file}},
        0);
    ASSERT_NE(ro, nullptr);
    take_log();
    EXPECT_EQ(bdrv_snapshot_load_tmp_by_id_or_name(ro, "base", &err), 0) << take_error(err);
    // The string is tried as an id first and then as a name, with "-" standing for the argument
    // not given. "base" is no id, so two calls appear; "1" below matches as an id and needs only
    // one.
    EXPECT_EQ(snapshot_log(), (Log{"testfmt-snapshot-load-tmp:ro:base:-",
                                   "testfmt-snapshot-load-tmp:ro:-:base"}));
    EXPECT_EQ(bdrv_snapshot_load_tmp_by_id_or_name(ro, "1", &err), 0);
    EXPECT_EQ(snapshot_log(), (Log{"testfmt-snapshot-load-tmp:ro:1:-"}));
    EXPECT_EQ(bdrv_snapshot_load_tmp_by_id_or_name(ro, "gone", &err), -ENOENT);
    EXPECT_EQ(take_error(err), "No such snapshot");

    ZUVOSnapshotInfo found;
    Error *ferr = nullptr;
    EXPECT_TRUE(bdrv_snapshot_find_by_id_and_name(ro, "1", "base", &found, &ferr));
    EXPECT_TRUE(bdrv_snapshot_find_by_id_and_name(ro, nullptr, "base", &found, &ferr));
    // Both given values must match the same snapshot: the name fits but the id does not. A null
    // id, as in the line before, matches any. Not finding one returns false without setting an
    // error.
    EXPECT_FALSE(bdrv_snapshot_find_by_id_and_name(ro, "2", "base", &found, &ferr));
    EXPECT_EQ(ferr, nullptr);
    bdrv_unref(ro);

    // raw has no temporary load of its own and passes none down.
    std::string plain = tmp("plain.img");
    make_file(plain, 4096);
    BlockDriverState *raw =
        open_options({{"driver", "raw"}, {"file.driver", "file"}, {"file.filename", plain}}, 0);
    ASSERT_NE(raw, nullptr);
    // The node is opened read-only, so the call gets past the read-only check and reaches the one
    // for driver support.
    EXPECT_EQ(bdrv_snapshot_load_tmp(raw, "1", nullptr, &err), -ENOTSUP);
    EXPECT_EQ(take_error(err), "Block format 'raw' used by device '' does not support "
                               "temporarily loading internal snapshots");
    bdrv_unref(raw);
}

TEST_F(BdrvSnapshot, AllNodesOperations)
{
    // The order of creation matters: "a" comes first in the logs below and is the node picked for
    // the machine state when none is named.
    attach(fmt_node("a"));
    attach(fmt_node("c"));
    Error *err = nullptr;
    EXPECT_TRUE(bdrv_all_can_snapshot(false, nullptr, &err));

    // The machine state goes to one node only.
    BlockDriverState *vm = bdrv_all_find_vmstate_bs(nullptr, false, nullptr, &error_abort);
    ASSERT_NE(vm, nullptr);
    EXPECT_STREQ(bdrv_get_node_name(vm), "a");
    ZUVOSnapshotInfo sn = record("s");
    take_log();
    // Here "c" is named for the machine state instead, so it records 4096 while "a" records 0.
    ASSERT_EQ(bdrv_all_create_snapshot(&sn, bdrv_find_node("c"), 4096, false, nullptr, &err), 0);
    EXPECT_EQ(snapshot_log(),
              (Log{"testfmt-snapshot-create:a:s:0", "testfmt-snapshot-create:c:s:4096"}));
    EXPECT_EQ(bdrv_all_has_snapshot("s", false, nullptr, &err), 1);
    EXPECT_EQ(bdrv_all_goto_snapshot("s", false, nullptr, &err), 0);
    EXPECT_EQ(snapshot_log(), (Log{"testfmt-snapshot-goto:a:s", "testfmt-snapshot-goto:c:s"}));

    // A node without the snapshot is skipped by the deletion.
    BlockDriverState *c = bdrv_find_node("c");
    // Deletion needs the node drained. Draining this one is enough, as "testfmt" deletes by itself
    // without a fallback node.
    bdrv_drained_begin(c);
    ASSERT_EQ(bdrv_snapshot_delete(c, nullptr, "s", &error_abort), 0);
    bdrv_drained_end(c);
    // The answer is 1 only if every node in the set has the snapshot. "a" still has it and "c"
    // does not, so it is 0; errors give -1.
    EXPECT_EQ(bdrv_all_has_snapshot("s", false, nullptr, &err), 0);
    take_log();
    EXPECT_EQ(bdrv_all_delete_snapshot("s", false, nullptr, &err), 0);
    EXPECT_EQ(snapshot_log(), (Log{"testfmt-snapshot-delete:a:s"}));
    // The load now fails at "a", the first node, and the node's own message follows the prefix
    // that names it.
    EXPECT_EQ(bdrv_all_goto_snapshot("s", false, nullptr, &err), -1);
    EXPECT_EQ(take_error(err),
              "Could not load snapshot 's' on 'a': Failed to load snapshot: No such file or "
              "directory");

    // Lists: empty, unknown name, vmstate node by name.
    strList missing = {nullptr, const_cast<char *>("zz")};
    // True means that the given list is used, so a null list is an empty set. With false the list
    // is ignored and the default nodes are taken.
    EXPECT_FALSE(bdrv_all_can_snapshot(true, nullptr, &err));
    EXPECT_EQ(take_error(err), "At least one device is required for snapshot");
    EXPECT_EQ(bdrv_all_has_snapshot("s", true, &missing, &err), -1);
    EXPECT_EQ(take_error(err), "No block device node 'zz'");
    EXPECT_EQ(bdrv_all_find_vmstate_bs("c", false, nullptr, &error_abort), c);
    EXPECT_EQ(bdrv_all_find_vmstate_bs("zz", false, nullptr, &err), nullptr);
    EXPECT_EQ(take_error(err), "vmstate block device 'zz' does not exist");

    // A writable raw node over a file cannot take part.
    std::string plain = tmp("plain.img");
    make_file(plain, 4096);
    attach(open_options({{"driver", "raw"},
                         {"node-name", "p"},
                         {"file.driver", "file"},
                         {"file.filename", plain}},
                        BDRV_OPEN_READ_WRITE));
    EXPECT_FALSE(bdrv_all_can_snapshot(false, nullptr, &err));
    EXPECT_EQ(take_error(err), "Device 'p' is writable but does not support snapshots");
    // "p" exists, so the message differs from the one for the unknown "zz" above.
    EXPECT_EQ(bdrv_all_find_vmstate_bs("p", false, nullptr, &err), nullptr);
    EXPECT_EQ(take_error(err), "vmstate block device 'p' does not support snapshots");
    sn = record("t");
    // The nodes are handled in turn: "a" and "c" succeed, then "p" fails, and nothing is rolled
    // back.
    EXPECT_EQ(bdrv_all_create_snapshot(&sn, vm, 1, false, nullptr, &err), -1);
    EXPECT_EQ(take_error(err), "Could not create snapshot 't' on 'p'");
    // The nodes before it keep theirs.
    EXPECT_EQ(bdrv_snapshot_find(vm, &sn, "t"), 0);
}

TEST_F(BdrvSnapshot, NoWritableNodeForTheMachineState)
{
    attach(fmt_node("ro", true));
    Error *err = nullptr;
    // The only node is read-only and so cannot take the machine state, although its format
    // supports snapshots.
    EXPECT_EQ(bdrv_all_find_vmstate_bs(nullptr, false, nullptr, &err), nullptr);
    EXPECT_EQ(take_error(err), "no block device can store vmstate for snapshot");
    // Read-only nodes take no part, so there is nothing to refuse.
    EXPECT_TRUE(bdrv_all_can_snapshot(false, nullptr, &err));
}

TEST_F(BdrvSnapshot, NodeWithParentsTakesPartOnlyWhenListed)
{
    // A writable "testfmt" node below raw: it has a parent but no backend.
    attach(open_options({{"driver", "raw"},
                         {"node-name", "top"},
                         {"file.driver", "testfmt"},
                         {"file.node-name", "fmt"},
                         {"file.file.driver", "file"},
                         {"file.file.filename", image("p.img")}},
                        BDRV_OPEN_READ_WRITE));
    BlockDriverState *fmt = bdrv_find_node("fmt");
    ASSERT_NE(fmt, nullptr);
    // The node is writable, so being read-only cannot be the reason it is left out below.
    EXPECT_FALSE(bdrv_is_read_only(fmt));

    // Not listed: only through its parent, once.
    ZUVOSnapshotInfo sn = record("s");
    take_log();
    // "top" is in the default set and passes the call down to "fmt". Were "fmt" in the set as
    // well, the log would show two creations.
    ASSERT_EQ(bdrv_all_create_snapshot(&sn, nullptr, 0, false, nullptr, &error_abort), 0);
    EXPECT_EQ(snapshot_log(), (Log{"testfmt-snapshot-create:fmt:s:0"}));
    // Listed: itself.
    strList only = {nullptr, const_cast<char *>("fmt")};
    sn = record("u");
    // The list names only "fmt", so "top" stays out and there is again one entry. The size 9
    // arrives because "fmt" is also the node given for the machine state.
    ASSERT_EQ(bdrv_all_create_snapshot(&sn, fmt, 9, true, &only, &error_abort), 0);
    EXPECT_EQ(snapshot_log(), (Log{"testfmt-snapshot-create:fmt:u:9"}));
    EXPECT_EQ(bdrv_all_find_vmstate_bs("fmt", true, &only, &error_abort), fmt);
}

} // namespace
