// Backends as the block layer itself uses them: made with the permissions
// they need and share, holding one root edge, released with their last
// reference.
#include "util/osdep.h"
#include "block/block-backend.h"
#include "block/block.h"
#include "system/bzl.h"
#include "util/error.h"

struct BlockBackend {
    AioContext *ctx = nullptr;
    uint64_t perm = 0;
    uint64_t shared_perm = 0;
    int refcnt = 0;
    BdrvChild *root = nullptr;
};

static char *blk_root_get_parent_desc(BdrvChild *)
{
    return g_strdup("a block device");
}

static const char *blk_root_get_name(BdrvChild *)
{
    return "";
}

static AioContext *blk_root_get_parent_aio_context(BdrvChild *c)
{
    return static_cast<BlockBackend *>(c->opaque)->ctx;
}

static const BdrvChildClass child_root = {
    .get_parent_desc = blk_root_get_parent_desc,
    .get_name = blk_root_get_name,
    .get_parent_aio_context = blk_root_get_parent_aio_context,
};

BlockBackend *blk_new(AioContext *ctx, uint64_t perm, uint64_t shared_perm)
{
    assert(zuvo_in_main_thread());
    BlockBackend *blk = g_new0(BlockBackend, 1);
    blk->ctx = ctx;
    blk->perm = perm;
    blk->shared_perm = shared_perm;
    blk->refcnt = 1;
    return blk;
}

int blk_insert_bs(BlockBackend *blk, BlockDriverState *bs, Error **errp)
{
    assert(zuvo_in_main_thread());
    assert(!blk->root);
    bdrv_ref(bs);
    bdrv_graph_wrlock_drained();
    blk->root =
        bdrv_root_attach_child(bs, "root", &child_root, BDRV_CHILD_FILTERED | BDRV_CHILD_PRIMARY,
                               blk->perm, blk->shared_perm, blk, errp);
    bdrv_graph_wrunlock();
    return blk->root ? 0 : -EPERM;
}

BlockDriverState *blk_bs(BlockBackend *blk)
{
    return blk->root ? blk->root->bs : nullptr;
}

void blk_unref(BlockBackend *blk)
{
    assert(zuvo_in_main_thread());
    if (!blk) {
        return;
    }
    assert(blk->refcnt > 0);
    if (--blk->refcnt) {
        return;
    }
    if (blk->root) {
        bdrv_graph_wrlock_drained();
        bdrv_root_unref_child(blk->root);
        bdrv_graph_wrunlock();
        blk->root = nullptr;
    }
    g_free(blk);
}

int blk_pread(BlockBackend *blk, int64_t offset, int64_t bytes, void *buf, int flags)
{
    if (!blk->root) {
        return -ENOMEDIUM;
    }
    return bdrv_pread(blk->root, offset, bytes, buf, flags);
}
