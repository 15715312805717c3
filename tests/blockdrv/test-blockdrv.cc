// Test-only block drivers and the fake root parent.
#include "util/osdep.h"
#include "test-blockdrv.h"
#include "block/graph-lock.h"
#include "util/cutils.h"
#include "util/coroutine.h"
#include "util/error.h"
#include "util/transactions.h"

std::vector<std::string> &test_blockdrv_log()
{
    static std::vector<std::string> log;
    return log;
}

void test_blockdrv_record(const char *what, const char *name, const std::string &details)
{
    std::string entry = std::string(what) + ":" + name;
    if (!details.empty()) {
        entry += ":" + details;
    }
    test_blockdrv_log().push_back(entry);
}

static std::string perm_pair(uint64_t perm, uint64_t shared)
{
    char buf[32];
    snprintf(buf, sizeof(buf), "0x%" PRIx64 "/0x%" PRIx64, perm, shared);
    return buf;
}

TestDrvState *test_node_state(BlockDriverState *bs)
{
    return static_cast<TestDrvState *>(bs->opaque);
}

static int test_check_perm(BlockDriverState *bs, uint64_t perm, uint64_t shared, Error **errp)
{
    test_blockdrv_record("check_perm", bs->node_name, perm_pair(perm, shared));
    int refuse = test_node_state(bs)->refuse_check_perm;
    if (refuse) {
        error_setg(errp, "Test driver refuses permissions on '%s'", bs->node_name);
        return refuse;
    }
    return 0;
}

static void test_set_perm(BlockDriverState *bs, uint64_t perm, uint64_t shared)
{
    test_blockdrv_record("set_perm", bs->node_name, perm_pair(perm, shared));
    test_node_state(bs)->set_perm = perm;
    test_node_state(bs)->set_shared = shared;
}

static void test_abort_perm_update(BlockDriverState *bs)
{
    test_blockdrv_record("abort_perm", bs->node_name);
}

static void test_drain_begin(BlockDriverState *bs)
{
    test_blockdrv_record("drain_begin", bs->node_name);
}

static void test_drain_end(BlockDriverState *bs)
{
    test_blockdrv_record("drain_end", bs->node_name);
}

static void test_close(BlockDriverState *bs)
{
    test_blockdrv_record("close", bs->node_name);
}

static void test_add_child(BlockDriverState *parent, BlockDriverState *child, Error **errp)
{
    test_blockdrv_record("add_child", parent->node_name, child->node_name);
    bdrv_graph_wrlock_drained();
    bdrv_ref(child);
    bdrv_attach_child(parent, child, "extra", &child_of_bds, BDRV_CHILD_DATA, errp);
    bdrv_graph_wrunlock();
}

static void test_del_child(BlockDriverState *parent, BdrvChild *child, Error **)
{
    test_blockdrv_record("del_child", parent->node_name, child->name);
    bdrv_graph_wrlock_drained();
    bdrv_unref_child(parent, child);
    bdrv_graph_wrunlock();
}

static void test_detach_aio_context(BlockDriverState *bs)
{
    test_blockdrv_record("detach_ctx", bs->node_name);
}

static void test_attach_aio_context(BlockDriverState *bs, AioContext *)
{
    test_blockdrv_record("attach_ctx", bs->node_name);
}

static void test_co_invalidate_cache(BlockDriverState *bs, Error **errp)
{
    test_blockdrv_record("invalidate", bs->node_name);
    if (test_node_state(bs)->fail_invalidate) {
        error_setg(errp, "Test driver cannot re-read '%s'", bs->node_name);
    }
}

static int test_inactivate(BlockDriverState *bs)
{
    test_blockdrv_record("inactivate", bs->node_name);
    return test_node_state(bs)->inactivate_ret;
}

static int64_t test_co_getlength(BlockDriverState *bs)
{
    test_node_state(bs)->getlength_calls++;
    test_node_state(bs)->getlength_co = zuvo_coroutine_self();
    return test_node_state(bs)->length;
}

static int test_co_get_info(BlockDriverState *bs, BlockDriverInfo *bdi)
{
    bdi->cluster_size = test_node_state(bs)->cluster_size;
    return 0;
}

static int64_t test_co_get_allocated_file_size(BlockDriverState *bs)
{
    return test_node_state(bs)->allocated;
}

static void test_refresh_limits(BlockDriverState *bs, Error **)
{
    TestDrvState *st = test_node_state(bs);
    if (st->max_transfer) {
        bs->bl.max_transfer = st->max_transfer;
    }
    if (st->request_alignment) {
        bs->bl.request_alignment = st->request_alignment;
    }
}

static int test_co_change_backing_file(BlockDriverState *bs, const char *file, const char *fmt)
{
    test_blockdrv_record("change_backing", bs->node_name,
             std::string(file ? file : "(null)") + ":" + (fmt ? fmt : "(null)"));
    return 0;
}

// The hooks every test driver records through.
static BlockDriver recording_driver(const char *format_name)
{
    BlockDriver drv = {};
    drv.format_name = format_name;
    drv.instance_size = sizeof(TestDrvState);
    drv.bdrv_close = test_close;
    drv.bdrv_drain_begin = test_drain_begin;
    drv.bdrv_drain_end = test_drain_end;
    drv.bdrv_check_perm = test_check_perm;
    drv.bdrv_set_perm = test_set_perm;
    drv.bdrv_abort_perm_update = test_abort_perm_update;
    drv.bdrv_detach_aio_context = test_detach_aio_context;
    drv.bdrv_attach_aio_context = test_attach_aio_context;
    return drv;
}

static BlockDriver recording_format(void)
{
    BlockDriver drv = recording_driver("test-recfmt");
    drv.is_format = true;
    drv.supports_backing = true;
    drv.bdrv_child_perm = bdrv_default_perms;
    drv.bdrv_add_child = test_add_child;
    drv.bdrv_del_child = test_del_child;
    drv.bdrv_co_invalidate_cache = test_co_invalidate_cache;
    drv.bdrv_inactivate = test_inactivate;
    drv.bdrv_co_change_backing_file = test_co_change_backing_file;
    drv.bdrv_has_zero_init = [](BlockDriverState *bs) { return bdrv_has_zero_init_1(bs) != 0; };
    return drv;
}

static BlockDriver sized_driver(void)
{
    BlockDriver drv = recording_driver("test-sized");
    drv.protocol_name = "test-sized";
    drv.bdrv_co_getlength = test_co_getlength;
    drv.bdrv_co_get_info = test_co_get_info;
    drv.bdrv_co_get_allocated_file_size = test_co_get_allocated_file_size;
    drv.bdrv_refresh_limits = test_refresh_limits;
    return drv;
}

static BlockDriver recording_filter(const char *format_name, bool filtered_child_is_backing)
{
    BlockDriver drv = recording_driver(format_name);
    drv.is_filter = true;
    drv.filtered_child_is_backing = filtered_child_is_backing;
    drv.bdrv_child_perm = bdrv_default_perms;
    return drv;
}

BlockDriver bdrv_test_recfmt = recording_format();
BlockDriver bdrv_test_recfilter = recording_filter("test-recfilter", false);
BlockDriver bdrv_test_recfilter_backing = recording_filter("test-recfilter-backing", true);
BlockDriver bdrv_test_leaf = recording_driver("test-leaf");
BlockDriver bdrv_test_sized = sized_driver();

BlockDriverState *test_node_new(BlockDriver *drv, const char *name, int flags, int64_t length,
                                uint32_t align)
{
    BlockDriverState *bs = bdrv_new();
    bs->drv = drv;
    bs->opaque = g_malloc0(drv->instance_size);
    new (bs->opaque) TestDrvState();
    bs->open_flags = flags;
    bs->total_sectors = length / 512;
    bs->bl.request_alignment = align;
    pstrcpy(bs->node_name, sizeof(bs->node_name), name);
    ZTAILQ_INSERT_TAIL(&graph_bdrv_states, bs, node_list);
    return bs;
}

// ---- The fake root parent ----

static TestRootParent *root_of(BdrvChild *c)
{
    return static_cast<TestRootParent *>(c->opaque);
}

static char *test_root_get_parent_desc(BdrvChild *c)
{
    return g_strdup_printf("test parent '%s'", root_of(c)->name.c_str());
}

static const char *test_root_get_name(BdrvChild *c)
{
    return root_of(c)->name.c_str();
}

static void test_root_drained_begin(BdrvChild *c)
{
    test_blockdrv_record("parent_drained_begin", root_of(c)->name.c_str());
    root_of(c)->drained_begins++;
}

static void test_root_drained_end(BdrvChild *c)
{
    test_blockdrv_record("parent_drained_end", root_of(c)->name.c_str());
    root_of(c)->drained_ends++;
}

static bool test_root_drained_poll(BdrvChild *c)
{
    TestRootParent *root = root_of(c);
    if (root->busy_polls > 0) {
        root->busy_polls--;
        // Activity that ends on its own wakes the poller, as a request's
        // completion would.
        aio_wait_kick();
        return true;
    }
    return false;
}

static void test_root_resize(BdrvChild *c)
{
    root_of(c)->resizes++;
}

static AioContext *test_root_get_parent_aio_context(BdrvChild *c)
{
    AioContext *ctx = root_of(c)->ctx;
    return ctx ? ctx : zuvo_get_aio_context();
}

namespace
{

struct RootMove {
    TestRootParent *root = nullptr;
    AioContext *ctx = nullptr;
};

} // namespace

static void test_root_move_commit(void *opaque)
{
    RootMove *m = static_cast<RootMove *>(opaque);
    test_blockdrv_record("parent_moved", m->root->name.c_str());
    m->root->ctx = m->ctx;
}

static TransactionActionDrv test_root_move_drv = {
    .abort = nullptr,
    .commit = test_root_move_commit,
    .clean = g_free,
};

static bool test_root_change_aio_ctx(BdrvChild *c, AioContext *ctx, GHashTable *, Transaction *tran,
                                     Error **errp)
{
    TestRootParent *root = root_of(c);
    if (root->refuse_move) {
        error_setg(errp, "test parent '%s' stays where it is", root->name.c_str());
        return false;
    }
    RootMove *m = g_new(RootMove, 1);
    *m = {.root = root, .ctx = ctx};
    tran_add(tran, &test_root_move_drv, m);
    return true;
}

const BdrvChildClass test_root_class = {
    .get_parent_desc = test_root_get_parent_desc,
    .drained_begin = test_root_drained_begin,
    .drained_end = test_root_drained_end,
    .drained_poll = test_root_drained_poll,
    .resize = test_root_resize,
    .get_name = test_root_get_name,
    .get_parent_aio_context = test_root_get_parent_aio_context,
};

const BdrvChildClass test_root_movable_class = {
    .get_parent_desc = test_root_get_parent_desc,
    .drained_begin = test_root_drained_begin,
    .drained_end = test_root_drained_end,
    .drained_poll = test_root_drained_poll,
    .change_aio_ctx = test_root_change_aio_ctx,
    .resize = test_root_resize,
    .get_name = test_root_get_name,
    .get_parent_aio_context = test_root_get_parent_aio_context,
};

BdrvChild *test_root_attach(TestRootParent *root, BlockDriverState *bs, uint64_t perm,
                            uint64_t shared, Error **errp)
{
    bdrv_graph_wrlock_drained();
    root->child = bdrv_root_attach_child(
        bs, "root", root->movable ? &test_root_movable_class : &test_root_class, BDRV_CHILD_IMAGE,
        perm, shared, root, errp);
    bdrv_graph_wrunlock();
    return root->child;
}

void test_root_detach(TestRootParent *root)
{
    if (!root->child) {
        return;
    }
    bdrv_graph_wrlock_drained();
    bdrv_root_unref_child(root->child);
    bdrv_graph_wrunlock();
    root->child = nullptr;
}
