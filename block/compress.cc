// The "compress" filter: every write through it becomes a compressed write
// of its "file" child, and requests are aligned to the child's cluster
// size so that the format below only ever gets whole clusters to compress.
#include "util/osdep.h"
#include "block/data-filters.h"
#include "block/block.h"
#include "block/block-drivers.h"
#include "block/block-io.h"
#include "block/block-open.h"
#include "block/block_int-io.h"
#include "util/error.h"
#include "util/module.h"

namespace
{

// The child has to be opened before anything else, as both the driver test and the supported flags
// depend on it.
int compress_open(BlockDriverState *bs, ZDict *options, int, Error **errp)
{
    int ret = bdrv_open_file_child(nullptr, options, "file", bs, errp);
    if (ret < 0) {
        return ret;
    }
    BlockDriver *child_drv = bs->file->bs->drv;
    // One of the two compressed-write callbacks is enough; a child with neither is refused at open
    // instead of failing at the first write.
    if (!child_drv || (!child_drv->bdrv_co_pwritev_compressed &&
                       !child_drv->bdrv_co_pwritev_compressed_part)) {
        error_setg(errp, "Compression is not supported for underlying format: %s",
                   bdrv_get_format_name(bs->file->bs) ?: "(no format)");
        return -ENOTSUP;
    }
    bdrv_filter_pass_supported_flags(bs);
    return 0;
}

// If there is no child yet, the query fails or the cluster size is 0, the alignment keeps the
// value it had.
void compress_refresh_limits(BlockDriverState *bs, Error **)
{
    if (!bs->file) {
        return;
    }
    BlockDriverInfo bdi = {};
    int ret = bdrv_get_info(bs->file->bs, &bdi);
    if (ret < 0 || bdi.cluster_size == 0) {
        return;
    }
    // With 64 KiB clusters, a 4 KiB write at offset 4096 is widened by the block layer to the
    // whole cluster from 0 to 65536, with the rest read first.
    bs->bl.request_alignment = (uint32_t)bdi.cluster_size;
}

int64_t coroutine_fn compress_co_getlength(BlockDriverState *bs)
{
    return bdrv_co_getlength(bs->file->bs);
}

int coroutine_fn compress_co_preadv_part(BlockDriverState *bs, int64_t offset, int64_t bytes,
                                         ZUVOIOVector *qiov, size_t qiov_offset,
                                         BdrvRequestFlags flags)
{
    // Reads need no special flag, because the format below decompresses its own clusters.
    return bdrv_co_preadv_part(bs->file, offset, bytes, qiov, qiov_offset, flags);
}

int coroutine_fn compress_co_pwritev_part(BlockDriverState *bs, int64_t offset, int64_t bytes,
                                          ZUVOIOVector *qiov, size_t qiov_offset,
                                          BdrvRequestFlags flags)
{
    // The caller's flags are kept and the compressed flag is added. The cast is needed because |
    // on the enum yields an integer.
    return bdrv_co_pwritev_part(bs->file, offset, bytes, qiov, qiov_offset,
                                (BdrvRequestFlags)(flags | BDRV_REQ_WRITE_COMPRESSED));
}

int coroutine_fn compress_co_pwrite_zeroes(BlockDriverState *bs, int64_t offset, int64_t bytes,
                                           BdrvRequestFlags flags)
{
    // Passed on without the compressed flag: the child gets a plain zero request, with no data to
    // compress.
    return bdrv_co_pwrite_zeroes(bs->file, offset, bytes, flags);
}

int coroutine_fn compress_co_pdiscard(BlockDriverState *bs, int64_t offset, int64_t bytes)
{
    return bdrv_co_pdiscard(bs->file, offset, bytes);
}

void coroutine_fn compress_co_eject(BlockDriverState *bs, bool eject_flag)
{
    bdrv_co_eject(bs->file->bs, eject_flag);
}

void coroutine_fn compress_co_lock_medium(BlockDriverState *bs, bool locked)
{
    bdrv_co_lock_medium(bs->file->bs, locked);
}

void bdrv_compress_init(void)
{
    bdrv_register(&bdrv_compress);
}

} // namespace

BlockDriver bdrv_compress = [] {
    BlockDriver d;
    d.format_name = "compress";
    // The filter keeps no state of its own; the callbacks work from the "file" child alone.
    d.instance_size = 0;
    d.is_filter = true;
    d.bdrv_open = compress_open;
    d.bdrv_child_perm = bdrv_default_perms;
    d.bdrv_refresh_limits = compress_refresh_limits;
    d.bdrv_co_getlength = compress_co_getlength;
    d.bdrv_co_preadv_part = compress_co_preadv_part;
    d.bdrv_co_pwritev_part = compress_co_pwritev_part;
    d.bdrv_co_pwrite_zeroes = compress_co_pwrite_zeroes;
    d.bdrv_co_pdiscard = compress_co_pdiscard;
    d.bdrv_co_eject = compress_co_eject;
    d.bdrv_co_lock_medium = compress_co_lock_medium;
    return d;
}();

block_init(bdrv_compress_init);
