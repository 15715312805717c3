// Reopening nodes of the header-only format over the in-memory protocol:
// which children are queued, option precedence in the queue, the prepare
// refusals in their words, "backing" and "file" changes, and the abort
// that reaches only the prepared entries.
#include "block-test.h"
#include "block/block-chain.h"
#include "block/block-drivers.h"
#include "block/block-open.h"
#include "block/block-options.h"
#include "block/block-reopen.h"
#include "test-open-drivers.h"
#include "zobject/zdict.h"
#include "zobject/znum.h"

namespace
{

using Log = std::vector<std::string>;

// Drives the reopen machinery over images kept in memory, so that both the queue and the effects
// of a reopen can be inspected. Some tests stop after queueing and look at the entries; the others
// run the whole reopen and check the return code, the message, the node's state and the log that
// the test drivers write. Driver list, image map and refusal setting are global, so the fixture
// resets them around each test.
class BdrvReopen : public BlockTest
{
  protected:
    void SetUp() override
    {
        BlockTest::SetUp();
        // Saved before the list is emptied on the next line, so that TearDown can put it back.
        saved = bdrv_drivers;
        ZLIST_INIT(&bdrv_drivers);
        test_open_drivers_register();
        // A copy of the test format without the prepare hook, under its own name. Its probe is
        // cleared as well, so it can be chosen only by name and does not compete with the original
        // for the same images.
        noreopen = bdrv_testfmt;
        noreopen.format_name = "testfmt-noreopen";
        noreopen.bdrv_reopen_prepare = nullptr;
        noreopen.bdrv_probe = nullptr;
        bdrv_register(&noreopen);
        // Images or refusals left by an earlier test would otherwise be visible here.
        test_mem_files().clear();
        test_mem_refused_reopen().clear();
    }
    void TearDown() override
    {
        test_mem_files().clear();
        test_mem_refused_reopen().clear();
        bdrv_drivers = saved;
        BlockTest::TearDown();
    }

    static ZDict *opts(std::initializer_list<std::pair<const char *, const char *>> kv)
    {
        // All values go in as strings. The callers hand the new dictionary on to an open or queue
        // call and do not release it themselves.
        ZDict *d = zdict_new();
        for (auto &[k, v] : kv) {
            zdict_put_str(d, k, v);
        }
        return d;
    }

    // "top" of format FMT over the file IMG (with the backing its header
    // names), opened with FLAGS.
    static BlockDriverState *open_top(const char *img, int flags = BDRV_OPEN_READ_WRITE,
                                      const char *fmt = "testfmt")
    {
        Error *err = nullptr;
        BlockDriverState *bs = bdrv_open(nullptr, nullptr,
                                         opts({{"driver", fmt},
                                               {"node-name", "top"},
                                               {"file.driver", "file"},
                                               {"file.filename", img}}),
                                         flags, &err);
        // An ASSERT cannot be used in a function that returns a value, so a failure is only
        // recorded here and the callers check for null.
        EXPECT_NE(bs, nullptr) << take_error(err);
        return bs;
    }

    // The nodes of QUEUE in queue order.
    static std::vector<BlockDriverState *> queued(BlockReopenQueue *q)
    {
        std::vector<BlockDriverState *> v;
        BlockReopenQueueEntry *e;
        ZTAILQ_FOREACH(e, q, entry)
        {
            v.push_back(e->state.bs);
        }
        return v;
    }

    static BlockReopenQueueEntry *entry_of(BlockReopenQueue *q, BlockDriverState *bs)
    {
        BlockReopenQueueEntry *e;
        ZTAILQ_FOREACH(e, q, entry)
        {
            if (e->state.bs == bs) {
                return e;
            }
        }
        // Null means the node is not in the queue; callers assert on that before using the entry.
        return nullptr;
    }

    // Reopens BS with its current effective options but for the changes in EDIT,
    // keeping nothing old; the message (empty on success).
    static std::string reopen_with(BlockDriverState *bs, std::function<void(ZDict *)> edit,
                                   int *ret_out = nullptr)
    {
        // A clone, so the edit cannot alter the node's own dictionary, against which the new
        // values are compared.
        ZDict *o = zdict_clone_shallow(bs->options);
        // Children are options no longer once open: name the file node,
        // else it would be reopened with nothing kept.
        if (bs->file) {
            zdict_put_str(o, "file", bs->file->bs->node_name);
        }
        // Runs last, so a test can replace the "file" entry set above as well as any cloned
        // option.
        edit(o);
        Error *err = nullptr;
        // Passing false means that an option left out asks for its default value. That is why the
        // full set is cloned first, and how a test can drop a single option by deleting it.
        int ret = bdrv_reopen(bs, o, false, &err);
        if (ret_out) {
            *ret_out = ret;
        }
        // Holds each call to the error contract: a message is set exactly when the result is
        // negative.
        EXPECT_EQ(ret < 0, err != nullptr) << ret;
        return take_error(err);
    }

    BdrvDrivers saved = {};
    BlockDriver noreopen = {};
};

TEST_F(BdrvReopen, InheritedChildrenAreQueuedReferencedOnesAreNot)
{
    // The header names b.img and its format, so opening a.img also opens the backing node.
    test_mem_files()["a.img"] = testfmt_image("b.img", "testfmt");
    test_mem_files()["b.img"] = testfmt_image("");
    BlockDriverState *top = open_top("a.img");
    ASSERT_NE(top, nullptr);
    BlockDriverState *file = top->file->bs, *back = top->backing->bs;

    // A null queue asks for a new one, and null options with the old ones kept mean no change, so
    // this shows purely which nodes are taken in.
    BlockReopenQueue *q = bdrv_reopen_queue(nullptr, top, nullptr, true);
    // One section covers the whole queue, although four nodes are in it.
    EXPECT_EQ(bdrv_drain_all_sections(), 1u) << "the queue is drained";
    // The parent first, each child before its own children.
    EXPECT_EQ(queued(q), (std::vector<BlockDriverState *>{top, back, back->file->bs, file}));
    // Freeing a queue that was not run must also end the drain it began.
    bdrv_reopen_queue_free(q);
    EXPECT_EQ(bdrv_drain_all_sections(), 0u);
    bdrv_unref(top);

    // A file child named by reference was not made with its parent.
    Error *err = nullptr;
    BlockDriverState *f = bdrv_open(
        nullptr, nullptr, opts({{"driver", "file"}, {"filename", "b.img"}, {"node-name", "f"}}),
        BDRV_OPEN_READ_WRITE, &err);
    ASSERT_NE(f, nullptr) << take_error(err);
    // "file" is given as a node name here, not as "file.driver" and so on, so the child does not
    // inherit from top.
    top = bdrv_open(nullptr, nullptr, opts({{"driver", "testfmt"}, {"file", "f"}}),
                    BDRV_OPEN_READ_WRITE, &err);
    ASSERT_NE(top, nullptr) << take_error(err);
    q = bdrv_reopen_queue(nullptr, top, nullptr, true);
    EXPECT_EQ(queued(q), std::vector<BlockDriverState *>{top});
    bdrv_reopen_queue_free(q);
    bdrv_unref(top);
    // The test's own reference from opening f; dropping top released only the link.
    bdrv_unref(f);
}

TEST_F(BdrvReopen, QueueingTwiceMergesWithTheLaterValuesWinning)
{
    test_mem_files()["a.img"] = testfmt_image("");
    BlockDriverState *top = open_top("a.img");
    ASSERT_NE(top, nullptr);
    // Queueing already merges the options and computes the flags, so the entry can be checked
    // without running the reopen.
    BlockReopenQueue *q =
        bdrv_reopen_queue(nullptr, top, opts({{"read-only", "on"}, {"detect-zeroes", "on"}}), true);
    BlockReopenQueueEntry *e = entry_of(q, top);
    ASSERT_NE(e, nullptr);
    EXPECT_FALSE(e->state.flags & BDRV_OPEN_READ_WRITE);
    EXPECT_FALSE(e->state.backing_missing) << "only without old options";
    // The inherited file child goes with it, read-only too.
    BlockReopenQueueEntry *fe = entry_of(q, top->file->bs);
    ASSERT_NE(fe, nullptr);
    EXPECT_FALSE(fe->state.flags & BDRV_OPEN_READ_WRITE);

    // Passing the queue back in adds to it. Only "read-only" is given this time, so
    // "detect-zeroes" has to come from the first call.
    q = bdrv_reopen_queue(q, top, opts({{"read-only", "off"}}), true);
    EXPECT_EQ(queued(q).size(), 2u) << "no second entry";
    // The entry is updated in place, so the pointers e and fe taken earlier can still be used
    // below.
    EXPECT_EQ(e, entry_of(q, top));
    EXPECT_TRUE(e->state.flags & BDRV_OPEN_READ_WRITE);
    EXPECT_TRUE(e->state.flags & BDRV_OPEN_ALLOW_READ_WRITE);
    // The node is a format, so recomputing its flags must not turn it into a protocol.
    EXPECT_FALSE(e->state.flags & BDRV_OPEN_PROTOCOL);
    EXPECT_STREQ(zdict_get_try_str(e->state.explicit_options, "read-only"), "off");
    EXPECT_STREQ(zdict_get_try_str(e->state.explicit_options, "detect-zeroes"), "on");
    // The child was not named in the second call; its flags are worked out again from the
    // parent's.
    EXPECT_TRUE(fe->state.flags & BDRV_OPEN_READ_WRITE);
    bdrv_reopen_queue_free(q);

    // Without old options a missing backing is noted.
    q = bdrv_reopen_queue(nullptr, top, nullptr, false);
    EXPECT_TRUE(entry_of(q, top)->state.backing_missing);
    bdrv_reopen_queue_free(q);
    bdrv_unref(top);
}

TEST_F(BdrvReopen, ReadOnlyUnderAWriterFailsAndStaysWritable)
{
    test_mem_files()["a.img"] = testfmt_image("");
    BlockDriverState *top = open_top("a.img");
    ASSERT_NE(top, nullptr);
    TestRootParent dev{.name = "dev"};
    // The parent takes over one reference and drops it when detached; this extra one keeps the
    // node alive for the second half of the test.
    bdrv_ref(top);
    ASSERT_NE(test_root_attach(&dev, top, BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE, BLK_PERM_ALL,
                               &error_abort),
              nullptr);
    // Throws away what opening logged, so that only the reopen is compared below.
    take_log();

    Error *err = nullptr;
    // The drivers accept the change; it is the parent's write permission that rules it out, and
    // that is found only after both nodes were prepared.
    EXPECT_LT(bdrv_reopen_set_read_only(top, true, &err), 0);
    EXPECT_EQ(take_error(err), "Read-only block node 'top' cannot support read-write users");
    EXPECT_FALSE(bdrv_is_read_only(top));
    EXPECT_FALSE(bdrv_is_read_only(top->file->bs));
    // Both were prepared, so both are aborted; nothing was committed.
    Log log = only(take_log(), {"testfmt-reopen", "mem-reopen"});
    EXPECT_EQ(log, (Log{"testfmt-reopen:top:ro", "mem-reopen:a.img:ro",
                        "testfmt-reopen-abort:top", "mem-reopen-abort:a.img"}));

    test_root_detach(&dev);
    // The same request succeeds once the writer is gone, so the failed attempt left nothing behind
    // that blocks it.
    EXPECT_EQ(bdrv_reopen_set_read_only(top, true, &err), 0) << take_error(err);
    EXPECT_TRUE(bdrv_is_read_only(top));
    EXPECT_TRUE(bdrv_is_read_only(top->file->bs));
    // A successful reopen records the option as explicitly set on the node.
    EXPECT_TRUE(zdict_haskey(top->explicit_options, "read-only"));
    EXPECT_EQ(bdrv_reopen_set_read_only(top, false, &err), 0) << take_error(err);
    EXPECT_FALSE(bdrv_is_read_only(top));
    bdrv_unref(top);
}

TEST_F(BdrvReopen, AFailurePreparingTheSecondNodeAbortsOnlyTheFirst)
{
    test_mem_files()["a.img"] = testfmt_image("");
    BlockDriverState *top = open_top("a.img");
    ASSERT_NE(top, nullptr);
    // Makes the in-memory protocol refuse to reopen this file. It is the second in the queue,
    // after the format node.
    test_mem_refused_reopen() = "a.img";
    take_log();
    Error *err = nullptr;
    // The driver's own error code reaches the caller unchanged.
    EXPECT_EQ(bdrv_reopen_set_read_only(top, true, &err), -EIO);
    EXPECT_EQ(take_error(err), "Cannot reopen 'a.img'");
    // The protocol logs its attempt before refusing, but no abort follows for it: a node whose
    // prepare failed must clean up by itself.
    EXPECT_EQ(only(take_log(), {"testfmt-reopen", "mem-reopen"}),
              (Log{"testfmt-reopen:top:ro", "mem-reopen:a.img:ro", "testfmt-reopen-abort:top"}));
    EXPECT_FALSE(bdrv_is_read_only(top));
    // The drain has to end on the failure path too, or all nodes would stay paused.
    EXPECT_EQ(bdrv_drain_all_sections(), 0u);
    bdrv_unref(top);
}

TEST_F(BdrvReopen, BackingOption)
{
    test_mem_files()["a.img"] = testfmt_image("b.img", "testfmt");
    test_mem_files()["b.img"] = testfmt_image("");
    BlockDriverState *top = open_top("a.img");
    ASSERT_NE(top, nullptr);
    BlockDriverState *back = top->backing->bs;
    std::string back_name = back->node_name;
    // Leaving "backing" out without old options is refused.
    EXPECT_EQ(reopen_with(top, [](ZDict *) {}), "backing is missing for 'top'");
    EXPECT_EQ(top->backing->bs, back);

    // Its current node changes nothing.
    EXPECT_EQ(reopen_with(top, [&](ZDict *o) { zdict_put_str(o, "backing", back_name.c_str()); }),
              "");
    EXPECT_EQ(top->backing->bs, back);

    // A node above the reopened one would make a loop.
    BlockDriverState *over = test_node_new(&bdrv_test_recfmt, "over");
    // The link runs from over to top, so making over the backing of top would close the loop over,
    // top, over.
    ASSERT_NE(test_attach(over, top, "backing", BDRV_CHILD_COW, &error_abort), nullptr);
    int ret = 0;
    EXPECT_EQ(reopen_with(
                  top, [](ZDict *o) { zdict_put_str(o, "backing", "over"); }, &ret),
              "Making 'over' a backing child of 'top' would create a cycle");
    EXPECT_EQ(ret, -EINVAL);
    EXPECT_EQ(top->backing->bs, back);
    // The link to top has to go before over is released, so that the remaining steps see top
    // without this parent.
    test_unref_child(over, over->backing);
    bdrv_unref(over);

    // Null detaches it.
    bdrv_ref(back);
    EXPECT_EQ(reopen_with(top, [](ZDict *o) { zdict_put_null(o, "backing"); }), "");
    EXPECT_EQ(top->backing, nullptr);
    // The null is an instruction to detach and must not remain among the node's options.
    EXPECT_FALSE(zdict_haskey(top->options, "backing"));
    // Work left over from the detach may still hold a reference, so it is run before the count is
    // checked.
    run_pending();
    EXPECT_EQ(back->refcnt, 1) << "only the test holds the old backing node";

    // And a named node attaches it again.
    Error *err = nullptr;
    BlockDriverState *named = bdrv_open(
        nullptr, nullptr,
        opts({{"driver", "testfmt"}, {"node-name", "named"}, {"file.driver", "file"},
              {"file.filename", "b.img"}}),
        0, &err);
    ASSERT_NE(named, nullptr) << take_error(err);
    EXPECT_EQ(reopen_with(top, [](ZDict *o) { zdict_put_str(o, "backing", "named"); }), "");
    ASSERT_NE(top->backing, nullptr);
    EXPECT_EQ(top->backing->bs, named);
    // The lookup's own message is passed on for a name that matches nothing.
    EXPECT_EQ(reopen_with(top, [](ZDict *o) { zdict_put_str(o, "backing", "nowhere"); }),
              "Cannot find device='' nor node-name='nowhere'");
    // Drops only the test's reference; the link from top holds its own.
    bdrv_unref(named);
    bdrv_unref(back);
    bdrv_unref(top);
}

TEST_F(BdrvReopen, PrepareRefusals)
{
    test_mem_files()["a.img"] = testfmt_image("");
    BlockDriverState *top = open_top("a.img");
    ASSERT_NE(top, nullptr);
    int ret = 0;
    // Each row edits an otherwise unchanged option set and gives the message and code expected.
    // The rows share one node, so a refusal that changed anything would disturb those after it.
    const struct {
        const char *what;
        std::function<void(ZDict *)> edit;
        std::string msg;
        int ret;
    } rows[] = {
        {"dropped option", [](ZDict *o) { zdict_del(o, "driver"); },
         "Option 'driver' cannot be reset to its default value", -EINVAL},
        {"changed option", [](ZDict *o) { zdict_put_str(o, "node-name", "other"); },
         "Cannot change the option 'node-name'", -EINVAL},
        {"bad discard", [](ZDict *o) { zdict_put_str(o, "discard", "sometimes"); },
         "Invalid discard option", -EINVAL},
        {"bad generic option", [](ZDict *o) { zdict_put_str(o, "read-only", "perhaps"); },
         "Parameter 'read-only' expects 'on' or 'off'", -EINVAL},
        {"file named by itself", [](ZDict *o) { zdict_put_str(o, "file", "top"); },
         "Making 'top' a file child of 'top' would create a cycle", -EINVAL},
        {"bad detect-zeroes", [](ZDict *o) { zdict_put_str(o, "detect-zeroes", "maybe"); },
         "invalid parameter value: maybe", -EINVAL},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        // Without "backing" the refusal would be about that.
        EXPECT_EQ(reopen_with(
                      top,
                      [&](ZDict *o) {
                          zdict_put_null(o, "backing");
                          // Applied after "backing" is set to null, so a row can still override
                          // it.
                          r.edit(o);
                      },
                      &ret),
                  r.msg);
        EXPECT_EQ(ret, r.ret);
        // The name and the mode must be what they were before the refused reopen.
        EXPECT_STREQ(bdrv_get_node_name(top), "top");
        EXPECT_FALSE(bdrv_is_read_only(top));
    }

    // The current file child by name counts as unchanged; a value of
    // another type never equals.
    std::string file_name = top->file->bs->node_name;
    // The node was opened with "file.driver" and "file.filename", so the name is matched against
    // the child's node, not against a stored string.
    EXPECT_EQ(reopen_with(top,
                          [&](ZDict *o) {
                              zdict_put_null(o, "backing");
                              zdict_put_str(o, "file", file_name.c_str());
                          }),
              "");
    // Planted straight into the node's options as the integer 1. The reopen then offers the string
    // "1", which looks alike but has another type.
    zdict_put_int(top->options, "x-number", 1);
    EXPECT_EQ(reopen_with(top,
                          [&](ZDict *o) {
                              zdict_put_null(o, "backing");
                              zdict_put_str(o, "x-number", "1");
                          }),
              "Cannot change the option 'x-number'");
    // Removed again, as each later reopen clones these options and would carry it along.
    zdict_del(top->options, "x-number");

    // An implicit child stays.
    test_mem_files()["b.img"] = testfmt_image("");
    Error *err = nullptr;
    // A second protocol node, opened writable like top, to stand in as the new file child.
    BlockDriverState *other = bdrv_open(
        nullptr, nullptr, opts({{"driver", "file"}, {"filename", "b.img"}, {"node-name", "other"}}),
        BDRV_OPEN_READ_WRITE, &err);
    ASSERT_NE(other, nullptr) << take_error(err);
    // Marked by hand to reach the check. The mark is cleared below before the same request is
    // repeated, which then succeeds.
    top->file->bs->implicit = true;
    EXPECT_EQ(reopen_with(
                  top,
                  [&](ZDict *o) {
                      zdict_put_null(o, "backing");
                      zdict_put_str(o, "file", "other");
                  },
                  &ret),
              "Cannot replace implicit file child of top");
    // This refusal uses a different code from the option errors in the table, which give -EINVAL.
    EXPECT_EQ(ret, -EPERM);
    top->file->bs->implicit = false;
    // Else "file" may point elsewhere.
    EXPECT_EQ(reopen_with(top,
                          [&](ZDict *o) {
                              zdict_put_null(o, "backing");
                              zdict_put_str(o, "file", "other");
                          }),
              "");
    EXPECT_EQ(top->file->bs, other);
    // From here on only the link from top keeps the new file node alive.
    bdrv_unref(other);

    // Copy-on-read nodes stay writable.
    top->copy_on_read = 1;
    EXPECT_EQ(reopen_with(top,
                          [&](ZDict *o) {
                              zdict_put_null(o, "backing");
                              zdict_put_str(o, "read-only", "on");
                          }),
              "Can't set node 'top' to r/o with copy-on-read enabled");
    // Set by hand above, so it is cleared by hand before the node is closed.
    top->copy_on_read = 0;
    bdrv_unref(top);
}

TEST_F(BdrvReopen, DriverWithoutPrepareCannotReopen)
{
    test_mem_files()["a.img"] = testfmt_image("");
    // The driver is picked by name; it differs from the test format only in its name and the two
    // missing hooks.
    BlockDriverState *top = open_top("a.img", BDRV_OPEN_READ_WRITE, "testfmt-noreopen");
    ASSERT_NE(top, nullptr);
    Error *err = nullptr;
    EXPECT_EQ(bdrv_reopen_set_read_only(top, true, &err), -1);
    EXPECT_EQ(take_error(err),
              "Block format 'testfmt-noreopen' used by node 'top' does not support reopening "
              "files");
    // The refusal comes before anything is applied, so the node is still writable.
    EXPECT_FALSE(bdrv_is_read_only(top));
    bdrv_unref(top);
}

TEST_F(BdrvReopen, ANodeWithoutDriverIsRefused)
{
    test_mem_files()["a.img"] = testfmt_image("");
    BlockDriverState *top = open_top("a.img");
    ASSERT_NE(top, nullptr);
    // The queue is built while the driver is still there, so the refusal has to come from running
    // it, not from queueing.
    BlockReopenQueue *q = bdrv_reopen_queue(nullptr, top, nullptr, true);
    BlockDriver *drv = top->drv;
    top->drv = nullptr;
    Error *err = nullptr;
    // The queue is consumed even when the call fails, so the test must not free it.
    EXPECT_EQ(bdrv_reopen_multiple(q, &err), -ENOMEDIUM);
    EXPECT_EQ(take_error(err), "Block node 'top' has no driver left to reopen");
    // Put back before the unref, so that closing the node can go through its driver.
    top->drv = drv;
    bdrv_unref(top);
}

} // namespace
