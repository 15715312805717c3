// Node permissions: conflicts between parents found in either order, the
// names of permission bits, default child permissions by role, read-only
// nodes now and after a reopen, the alignment rule for writers without
// resize, the driver's check, commit and abort, and loosening edges.
#include "block-test.h"
#include "util/transactions.h"

namespace
{

using Log = std::vector<std::string>;

class BdrvPerm : public BlockTest
{
};

TEST_F(BdrvPerm, PermissionNamesAndSchemaValues)
{
    struct Row {
        uint64_t perm;
        const char *names;
    } rows[] = {
        {0x6, "write, write unchanged"},
        {0, ""},
        {0xf, "consistent read, write, write unchanged, resize"},
        {0x9, "consistent read, resize"},
    };
    for (const Row &r : rows) {
        g_autofree char *names = bdrv_perm_names(r.perm);
        EXPECT_STREQ(names, r.names) << r.perm;
    }
    EXPECT_EQ(bdrv_zapi_perm_to_blk_perm(BLOCK_PERMISSION_CONSISTENT_READ), 1u);
    EXPECT_EQ(bdrv_zapi_perm_to_blk_perm(BLOCK_PERMISSION_WRITE), 2u);
    EXPECT_EQ(bdrv_zapi_perm_to_blk_perm(BLOCK_PERMISSION_WRITE_UNCHANGED), 4u);
    EXPECT_EQ(bdrv_zapi_perm_to_blk_perm(BLOCK_PERMISSION_RESIZE), 8u);
}

TEST_F(BdrvPerm, ConflictIsFoundWhicheverParentCameFirst)
{
    struct Row {
        bool writer_first;
    } rows[] = {{true}, {false}};
    for (const Row &r : rows) {
        BlockDriverState *bs = test_node_new(&bdrv_test_leaf, "shared-node");
        TestRootParent writer{.name = "writer"};
        TestRootParent reader{.name = "reader"};
        TestRootParent *first = r.writer_first ? &writer : &reader;
        TestRootParent *second = r.writer_first ? &reader : &writer;
        auto perm_of = [&](TestRootParent *p) {
            return p == &writer ? BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE
                                : BLK_PERM_CONSISTENT_READ;
        };
        auto shared_of = [&](TestRootParent *p) {
            return p == &writer ? BLK_PERM_ALL : BLK_PERM_CONSISTENT_READ;
        };

        Error *err = nullptr;
        bdrv_ref(bs);
        ASSERT_NE(test_root_attach(first, bs, perm_of(first), shared_of(first), &err), nullptr)
            << take_error(err);
        bdrv_ref(bs);
        EXPECT_EQ(test_root_attach(second, bs, perm_of(second), shared_of(second), &err), nullptr);
        EXPECT_EQ(take_error(err),
                  "Permission conflict on node 'shared-node': permissions 'write' are both "
                  "required by test parent 'writer' (uses node 'shared-node' as 'root' child) "
                  "and unshared by test parent 'reader' (uses node 'shared-node' as 'root' "
                  "child).")
            << "writer first: " << r.writer_first;
        run_pending();
        // The failed attach left no edge and consumed its reference.
        EXPECT_EQ(bs->refcnt, 2);
        EXPECT_EQ(bs->parents.lh_first, first->child);
        EXPECT_EQ(ZLIST_NEXT(first->child, next_parent), nullptr);

        test_root_detach(first);
        bdrv_unref(bs);
    }
}

TEST_F(BdrvPerm, DefaultPermissionsOfABackingChild)
{
    BlockDriverState *fmt = test_node_new(&bdrv_test_recfmt, "overlay");
    struct Row {
        uint64_t parent_shared;
        int flags;
        uint64_t shared;
    } rows[] = {
        {BLK_PERM_ALL, BDRV_OPEN_READ_WRITE, 0xf},
        {BLK_PERM_CONSISTENT_READ, BDRV_OPEN_READ_WRITE, 0x5},
        {BLK_PERM_WRITE, BDRV_OPEN_READ_WRITE, 0xf},
        {BLK_PERM_CONSISTENT_READ, BDRV_OPEN_READ_WRITE | BDRV_OPEN_INACTIVE, 0xf},
    };
    for (const Row &r : rows) {
        fmt->open_flags = r.flags;
        uint64_t nperm, nshared;
        bdrv_default_perms(fmt, nullptr, BDRV_CHILD_COW, nullptr, BLK_PERM_ALL, r.parent_shared,
                           &nperm, &nshared);
        EXPECT_EQ(nperm, (uint64_t)BLK_PERM_CONSISTENT_READ) << r.parent_shared;
        EXPECT_EQ(nshared, r.shared) << r.parent_shared << " flags " << r.flags;
    }
    bdrv_unref(fmt);
}

TEST_F(BdrvPerm, DefaultPermissionsOfStorageAndFilteredChildren)
{
    BlockDriverState *fmt = test_node_new(&bdrv_test_recfmt, "fmt");
    struct Row {
        BdrvChildRole role;
        int flags;
        uint64_t parent_perm;
        uint64_t perm;
        uint64_t shared;
    } rows[] = {
        // Metadata and data of a writable node: written and resized,
        // sharing only reads.
        {BDRV_CHILD_IMAGE, BDRV_OPEN_READ_WRITE, 0, 0xb, 0x5},
        {BDRV_CHILD_DATA | BDRV_CHILD_METADATA, BDRV_OPEN_READ_WRITE, 0, 0xb, 0x5},
        // Of a read-only node: read only.
        {BDRV_CHILD_IMAGE, 0, 0, 0x1, 0x5},
        // Metadata only: never resized by data; no read without I/O.
        {BDRV_CHILD_METADATA, BDRV_OPEN_READ_WRITE | BDRV_OPEN_NO_IO, 0, 0xa, 0x5},
        // Data only: an unchanged write is a write, a write may resize.
        {BDRV_CHILD_DATA, 0, BLK_PERM_WRITE_UNCHANGED, 0xe, 0x7},
        // An inactive node lets others write and resize.
        {BDRV_CHILD_IMAGE, BDRV_OPEN_INACTIVE, 0, 0x1, 0xf},
        // A filter passes its parents' masks on.
        {BDRV_CHILD_FILTERED | BDRV_CHILD_PRIMARY, BDRV_OPEN_READ_WRITE, 0x3, 0x3, 0xf},
    };
    for (const Row &r : rows) {
        fmt->open_flags = r.flags;
        uint64_t nperm, nshared;
        bdrv_default_perms(fmt, nullptr, r.role, nullptr, r.parent_perm, BLK_PERM_ALL, &nperm,
                           &nshared);
        EXPECT_EQ(nperm, r.perm) << "role " << r.role << " flags " << r.flags;
        EXPECT_EQ(nshared, r.shared) << "role " << r.role << " flags " << r.flags;
    }
    bdrv_unref(fmt);
}

TEST_F(BdrvPerm, ForceShareMakesTheChildEdgeShareEverything)
{
    BlockDriverState *fmt = test_node_new(&bdrv_test_recfmt, "fmt");
    BlockDriverState *leaf = test_node_new(&bdrv_test_leaf, "leaf");
    leaf->force_share = true;
    Error *err = nullptr;
    BdrvChild *c = test_attach(fmt, leaf, "file", BDRV_CHILD_IMAGE, &err);
    ASSERT_NE(c, nullptr) << take_error(err);
    EXPECT_EQ(c->perm, 0xbu);
    EXPECT_EQ(c->shared_perm, (uint64_t)BLK_PERM_ALL);
    bdrv_unref(fmt);
    bdrv_unref(leaf);
}

TEST_F(BdrvPerm, ReadOnlyNodeNowAndAfterAReopen)
{
    BlockDriverState *fmt = test_node_new(&bdrv_test_recfmt, "fmt");
    TestRootParent dev{.name = "dev"};
    Error *err = nullptr;
    bdrv_ref(fmt);
    ASSERT_NE(
        test_root_attach(&dev, fmt, BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE, BLK_PERM_ALL, &err),
        nullptr)
        << take_error(err);

    BlockReopenQueue queue = ZTAILQ_HEAD_INITIALIZER(queue);
    BlockReopenQueueEntry entry;
    entry.state.bs = fmt;
    entry.state.flags = fmt->open_flags & ~BDRV_OPEN_READ_WRITE;
    ZTAILQ_INSERT_TAIL(&queue, &entry, entry);
    GSList *list = g_slist_prepend(nullptr, fmt);
    Transaction *tran = tran_new();
    int ret = bdrv_list_refresh_perms(list, &queue, tran, &err);
    tran_finalize(tran, ret);
    g_slist_free(list);
    EXPECT_EQ(ret, -EPERM);
    EXPECT_EQ(take_error(err), "Read-only block node 'fmt' cannot support read-write users");

    fmt->open_flags &= ~BDRV_OPEN_READ_WRITE;
    EXPECT_EQ(bdrv_refresh_perms(fmt, nullptr, &err), -EPERM);
    EXPECT_EQ(take_error(err), "Block node is read-only");

    fmt->open_flags |= BDRV_OPEN_READ_WRITE;
    test_root_detach(&dev);
    bdrv_unref(fmt);
}

TEST_F(BdrvPerm, WriteWithoutResizeNeedsAnAlignedLength)
{
    // 1000 bytes are two sectors: 1024 bytes, not a multiple of 4096.
    struct Row {
        uint32_t align;
        uint64_t perm;
        int ret;
    } rows[] = {
        {4096, BLK_PERM_WRITE, -EPERM},
        {4096, BLK_PERM_WRITE_UNCHANGED, -EPERM},
        {4096, BLK_PERM_WRITE | BLK_PERM_RESIZE, 0},
        {4096, BLK_PERM_CONSISTENT_READ, 0},
        {512, BLK_PERM_WRITE, 0},
    };
    for (const Row &r : rows) {
        BlockDriverState *bs =
            test_node_new(&bdrv_test_leaf, "odd", BDRV_OPEN_READ_WRITE, 0, r.align);
        bs->total_sectors = DIV_ROUND_UP(1000, 512);
        TestRootParent dev{.name = "dev"};
        Error *err = nullptr;
        BdrvChild *c = test_root_attach(&dev, bs, r.perm, BLK_PERM_ALL, &err);
        std::string msg = take_error(err);
        if (r.ret) {
            EXPECT_EQ(c, nullptr) << r.perm;
            EXPECT_EQ(msg, "Cannot get 'write' permission without 'resize': Image size is not a "
                           "multiple of request alignment");
        } else {
            EXPECT_NE(c, nullptr) << r.perm << " at " << r.align << ": " << msg;
        }
        test_root_detach(&dev);
        run_pending();
    }
}

TEST_F(BdrvPerm, DriverChecksThenCommitsOrForgetsTheNewSet)
{
    BlockDriverState *fmt = test_node_new(&bdrv_test_recfmt, "fmt");
    BlockDriverState *leaf = test_node_new(&bdrv_test_leaf, "leaf");
    Error *err = nullptr;
    BdrvChild *c = test_attach(fmt, leaf, "file", BDRV_CHILD_IMAGE, &err);
    ASSERT_NE(c, nullptr) << take_error(err);
    take_log();

    TestRootParent dev{.name = "dev"};
    bdrv_ref(fmt);
    ASSERT_NE(test_root_attach(&dev, fmt, BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE,
                               BLK_PERM_CONSISTENT_READ, &err),
              nullptr)
        << take_error(err);
    Log log = take_log();
    // Parents are checked before their children; commits come newest
    // first, so the children's before their parents'.
    Log checks_and_sets;
    for (const std::string &e : log) {
        if (e.rfind("check_perm", 0) == 0 || e.rfind("set_perm", 0) == 0) {
            checks_and_sets.push_back(e);
        }
    }
    EXPECT_EQ(checks_and_sets, (Log{"check_perm:fmt:0x3/0x1", "check_perm:leaf:0xb/0x1",
                                    "set_perm:leaf:0xb/0x1", "set_perm:fmt:0x3/0x1"}));

    // A refused check aborts every node's update and restores the masks.
    test_node_state(leaf)->refuse_check_perm = -EBUSY;
    uint64_t old_perm = c->perm, old_shared = c->shared_perm;
    EXPECT_EQ(bdrv_child_try_set_perm(dev.child, BLK_PERM_ALL, BLK_PERM_CONSISTENT_READ, &err),
              -EBUSY);
    EXPECT_EQ(take_error(err), "Test driver refuses permissions on 'leaf'");
    Log aborted = take_log();
    EXPECT_EQ(std::count(aborted.begin(), aborted.end(), std::string("abort_perm:fmt")), 1);
    EXPECT_EQ(std::count(aborted.begin(), aborted.end(), std::string("set_perm:fmt:0xf/0x1")), 0);
    EXPECT_EQ(dev.child->perm, (uint64_t)(BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE));
    EXPECT_EQ(c->perm, old_perm);
    EXPECT_EQ(c->shared_perm, old_shared);

    // Only loosening: the same refusal is not reported, the masks stay.
    EXPECT_EQ(bdrv_child_try_set_perm(dev.child, BLK_PERM_CONSISTENT_READ, BLK_PERM_ALL, &err), 0);
    EXPECT_EQ(err, nullptr);
    EXPECT_EQ(dev.child->perm, (uint64_t)(BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE));

    test_node_state(leaf)->refuse_check_perm = 0;
    EXPECT_EQ(bdrv_child_try_set_perm(dev.child, BLK_PERM_CONSISTENT_READ, BLK_PERM_ALL, &err), 0);
    EXPECT_EQ(dev.child->perm, (uint64_t)BLK_PERM_CONSISTENT_READ);
    EXPECT_EQ(test_node_state(fmt)->set_perm, (uint64_t)BLK_PERM_CONSISTENT_READ);

    test_root_detach(&dev);
    bdrv_unref(fmt);
    bdrv_unref(leaf);
}

TEST_F(BdrvPerm, TopologicalListPutsEveryNodeBeforeThoseBelowIt)
{
    // top -> mid -> base, and top -> base directly.
    // Read-only: a writer of BASE through "file" would unshare resize.
    BlockDriverState *top = test_node_new(&bdrv_test_recfmt, "top", 0);
    BlockDriverState *mid = test_node_new(&bdrv_test_recfmt, "mid", 0);
    BlockDriverState *base = test_node_new(&bdrv_test_leaf, "base");
    Error *err = nullptr;
    ASSERT_NE(test_attach(mid, base, "file", BDRV_CHILD_IMAGE, &err), nullptr) << take_error(err);
    ASSERT_NE(test_attach(top, base, "extra", BDRV_CHILD_DATA, &err), nullptr) << take_error(err);
    ASSERT_NE(test_attach(top, mid, "file", BDRV_CHILD_IMAGE, &err), nullptr) << take_error(err);

    GSList *list = bdrv_topological_dfs(nullptr, nullptr, top);
    std::vector<std::string> names;
    for (GSList *l = list; l; l = l->next) {
        names.push_back(static_cast<BlockDriverState *>(l->data)->node_name);
    }
    g_slist_free(list);
    EXPECT_EQ(names, (std::vector<std::string>{"top", "mid", "base"}));

    bdrv_unref(top);
    bdrv_unref(mid);
    bdrv_unref(base);
}

} // namespace
