// The "snapshot-access" driver: a read-only node over a child's snapshot
// operations.  Over a copy-before-write filter it shows the source as it
// was when the filter went in.
#include "util/osdep.h"

#include "block/copy-before-write.h"
#include "block/block.h"
#include "block/block-drivers.h"
#include "block/block-io.h"
#include "block/block-open.h"
#include "block/block_int-io.h"
#include "block/graph-lock.h"
#include "util/cutils.h"
#include "util/error.h"
#include "util/module.h"

namespace
{

int snapshot_access_open(BlockDriverState *bs, ZDict *options, int, Error **errp)
{
    bs->file = bdrv_open_child(nullptr, options, "file", bs, &child_of_bds,
                               (BdrvChildRole)(BDRV_CHILD_DATA | BDRV_CHILD_PRIMARY), false, errp);
    if (!bs->file) {
        return -EINVAL;
    }
    bdrv_graph_rdlock_main_loop();
    int64_t len = bdrv_getlength(bs->file->bs);
    bdrv_graph_rdunlock_main_loop();
    if (len < 0) {
        error_setg_errno(errp, (int)-len, "Cannot get the length of '%s'", bs->file->bs->node_name);
        return (int)len;
    }
    bs->total_sectors = len / BDRV_SECTOR_SIZE;
    return 0;
}

int64_t coroutine_fn snapshot_access_co_getlength(BlockDriverState *bs)
{
    return bdrv_co_getlength(bs->file->bs);
}

int coroutine_fn snapshot_access_co_preadv_part(BlockDriverState *bs, int64_t offset, int64_t bytes,
                                                ZUVOIOVector *qiov, size_t qiov_offset,
                                                BdrvRequestFlags flags)
{
    if (flags) {
        return -ENOTSUP;
    }
    return bdrv_co_preadv_snapshot(bs->file, offset, bytes, qiov, qiov_offset);
}

int coroutine_fn snapshot_access_co_block_status(BlockDriverState *bs, unsigned int mode,
                                                 int64_t offset, int64_t bytes, int64_t *pnum,
                                                 int64_t *map, BlockDriverState **file)
{
    return bdrv_co_snapshot_block_status(bs->file->bs, mode, offset, bytes, pnum, map, file);
}

int coroutine_fn snapshot_access_co_pdiscard(BlockDriverState *bs, int64_t offset, int64_t bytes)
{
    return bdrv_co_pdiscard_snapshot(bs->file->bs, offset, bytes);
}

int coroutine_fn snapshot_access_co_pwrite_zeroes(BlockDriverState *, int64_t, int64_t,
                                                  BdrvRequestFlags)
{
    return -ENOTSUP;
}

int coroutine_fn snapshot_access_co_pwritev_part(BlockDriverState *, int64_t, int64_t,
                                                 ZUVOIOVector *, size_t, BdrvRequestFlags)
{
    return -ENOTSUP;
}

void snapshot_access_refresh_filename(BlockDriverState *bs)
{
    pstrcpy(bs->exact_filename, sizeof(bs->exact_filename), bs->file->bs->filename);
}

void snapshot_access_child_perm(BlockDriverState *, BdrvChild *, BdrvChildRole, BlockReopenQueue *,
                                uint64_t, uint64_t, uint64_t *nperm, uint64_t *nshared)
{
    // The snapshot operations need no permission on the child.
    *nperm = 0;
    *nshared =
        BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE | BLK_PERM_WRITE_UNCHANGED | BLK_PERM_RESIZE;
}

} // namespace

BlockDriver bdrv_snapshot_access_drv = [] {
    BlockDriver d;
    d.format_name = "snapshot-access";
    d.bdrv_open = snapshot_access_open;
    d.bdrv_co_getlength = snapshot_access_co_getlength;
    d.bdrv_co_preadv_part = snapshot_access_co_preadv_part;
    d.bdrv_co_pwritev_part = snapshot_access_co_pwritev_part;
    d.bdrv_co_pwrite_zeroes = snapshot_access_co_pwrite_zeroes;
    d.bdrv_co_pdiscard = snapshot_access_co_pdiscard;
    d.bdrv_co_block_status = snapshot_access_co_block_status;
    d.bdrv_refresh_filename = snapshot_access_refresh_filename;
    d.bdrv_child_perm = snapshot_access_child_perm;
    return d;
}();

static void snapshot_access_init(void)
{
    bdrv_register(&bdrv_snapshot_access_drv);
}

block_init(snapshot_access_init);
