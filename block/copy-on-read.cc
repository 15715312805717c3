// The "copy-on-read" filter: reads through it become copy-on-read reads of
// its "file" child, so what they find in a backing file lands in the top
// image.  With "bottom" only data from the backing nodes down to that node
// is copied, and the chain down to it stays frozen while the filter lives.
#include "util/osdep.h"
#include "block/data-filters.h"
#include "block/block.h"
#include "block/block-chain.h"
#include "block/block-drivers.h"
#include "block/block-io.h"
#include "block/block-names.h"
#include "block/block-open.h"
#include "block/block_int-io.h"
#include "block/graph-lock.h"
#include "system/bzl.h"
#include "util/error.h"
#include "util/module.h"
#include "zobject/zdict.h"

namespace
{

typedef struct BDRVStateCOR {
    BlockDriverState *bottom_bs = nullptr;
    bool chain_frozen = false;
} BDRVStateCOR;

constexpr uint64_t cor_perm_passthrough = BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE | BLK_PERM_RESIZE;

int cor_open(BlockDriverState *bs, ZDict *options, int, Error **errp)
{
    BDRVStateCOR *state = static_cast<BDRVStateCOR *>(bs->opaque);
    // The option goes in every case: nobody else may read it.
    g_autofree char *bottom_node = g_strdup(zdict_get_try_str(options, "bottom"));
    zdict_del(options, "bottom");

    int ret = bdrv_open_file_child(nullptr, options, "file", bs, errp);
    if (ret < 0) {
        return ret;
    }
    bs->supported_read_flags = BDRV_REQ_PREFETCH;
    bdrv_filter_pass_supported_flags(bs);

    if (!bottom_node) {
        return 0;
    }
    BlockDriverState *bottom_bs = bdrv_find_node(bottom_node);
    if (!bottom_bs) {
        error_setg(errp, "Bottom node '%s' not found", bottom_node);
        return -EINVAL;
    }
    if (!bottom_bs->drv) {
        error_setg(errp, "Bottom node '%s' not opened", bottom_node);
        return -EINVAL;
    }
    if (bottom_bs->drv->is_filter) {
        error_setg(errp, "Bottom node '%s' is a filter", bottom_node);
        return -EINVAL;
    }
    ret = bdrv_freeze_backing_chain(bs, bottom_bs, errp);
    if (ret < 0) {
        return ret;
    }
    state->chain_frozen = true;
    bdrv_ref(bottom_bs);
    state->bottom_bs = bottom_bs;
    return 0;
}

void cor_child_perm(BlockDriverState *bs, BdrvChild *, BdrvChildRole, BlockReopenQueue *,
                    uint64_t perm, uint64_t shared, uint64_t *nperm, uint64_t *nshared)
{
    *nperm = perm & cor_perm_passthrough;
    *nshared = (shared & cor_perm_passthrough) | BLK_PERM_WRITE_UNCHANGED;
    // An inactive child cannot grant the write that copying needs.
    if (!(bs->open_flags & BDRV_OPEN_INACTIVE)) {
        *nperm |= BLK_PERM_WRITE_UNCHANGED;
    }
}

int64_t coroutine_fn cor_co_getlength(BlockDriverState *bs)
{
    return bdrv_co_getlength(bs->file->bs);
}

int coroutine_fn cor_co_preadv_part(BlockDriverState *bs, int64_t offset, int64_t bytes,
                                    ZUVOIOVector *qiov, size_t qiov_offset,
                                    BdrvRequestFlags flags)
{
    BDRVStateCOR *state = static_cast<BDRVStateCOR *>(bs->opaque);
    if (!state->bottom_bs) {
        return bdrv_co_preadv_part(bs->file, offset, bytes, qiov, qiov_offset,
                                   (BdrvRequestFlags)(flags | BDRV_REQ_COPY_ON_READ));
    }

    while (bytes) {
        int64_t n = 0;
        int local_flags = flags;
        int ret = bdrv_co_is_allocated(bs->file->bs, offset, bytes, &n);
        if (ret <= 0) {
            ret = bdrv_co_is_allocated_above(bdrv_backing_chain_next(bs->file->bs),
                                             state->bottom_bs, true, offset, n, &n);
            if (ret > 0 || ret < 0) {
                local_flags |= BDRV_REQ_COPY_ON_READ;
            }
            // The backing file ends here: nothing below it to copy, but
            // the caller still gets the top's view of the rest.
            if (n == 0) {
                if (flags & BDRV_REQ_PREFETCH) {
                    return 0;
                }
                return bdrv_co_preadv_part(bs->file, offset, bytes, qiov, qiov_offset, flags);
            }
        }
        // A prefetch that need not copy has nothing to do.
        if (!(local_flags & BDRV_REQ_PREFETCH) || (local_flags & BDRV_REQ_COPY_ON_READ)) {
            ret = bdrv_co_preadv_part(bs->file, offset, n, qiov, qiov_offset,
                                      (BdrvRequestFlags)local_flags);
            if (ret < 0) {
                return ret;
            }
        }
        offset += n;
        qiov_offset += (size_t)n;
        bytes -= n;
    }
    return 0;
}

int coroutine_fn cor_co_pwritev_part(BlockDriverState *bs, int64_t offset, int64_t bytes,
                                     ZUVOIOVector *qiov, size_t qiov_offset,
                                     BdrvRequestFlags flags)
{
    return bdrv_co_pwritev_part(bs->file, offset, bytes, qiov, qiov_offset, flags);
}

int coroutine_fn cor_co_pwrite_zeroes(BlockDriverState *bs, int64_t offset, int64_t bytes,
                                      BdrvRequestFlags flags)
{
    return bdrv_co_pwrite_zeroes(bs->file, offset, bytes, flags);
}

int coroutine_fn cor_co_pdiscard(BlockDriverState *bs, int64_t offset, int64_t bytes)
{
    return bdrv_co_pdiscard(bs->file, offset, bytes);
}

int coroutine_fn cor_co_pwritev_compressed(BlockDriverState *bs, int64_t offset, int64_t bytes,
                                           ZUVOIOVector *qiov)
{
    return bdrv_co_pwritev(bs->file, offset, bytes, qiov, BDRV_REQ_WRITE_COMPRESSED);
}

void coroutine_fn cor_co_eject(BlockDriverState *bs, bool eject_flag)
{
    bdrv_co_eject(bs->file->bs, eject_flag);
}

void coroutine_fn cor_co_lock_medium(BlockDriverState *bs, bool locked)
{
    bdrv_co_lock_medium(bs->file->bs, locked);
}

void cor_close(BlockDriverState *bs)
{
    BDRVStateCOR *s = static_cast<BDRVStateCOR *>(bs->opaque);
    if (s->chain_frozen) {
        bdrv_graph_rdlock_main_loop();
        s->chain_frozen = false;
        bdrv_unfreeze_backing_chain(bs, s->bottom_bs);
        bdrv_graph_rdunlock_main_loop();
    }
    if (s->bottom_bs) {
        bdrv_unref(s->bottom_bs);
        s->bottom_bs = nullptr;
    }
}

void bdrv_copy_on_read_init(void)
{
    bdrv_register(&bdrv_copy_on_read);
}

} // namespace

BlockDriver bdrv_copy_on_read = [] {
    BlockDriver d;
    d.format_name = "copy-on-read";
    d.instance_size = sizeof(BDRVStateCOR);
    d.is_filter = true;
    d.bdrv_open = cor_open;
    d.bdrv_close = cor_close;
    d.bdrv_child_perm = cor_child_perm;
    d.bdrv_co_getlength = cor_co_getlength;
    d.bdrv_co_preadv_part = cor_co_preadv_part;
    d.bdrv_co_pwritev_part = cor_co_pwritev_part;
    d.bdrv_co_pwrite_zeroes = cor_co_pwrite_zeroes;
    d.bdrv_co_pdiscard = cor_co_pdiscard;
    d.bdrv_co_pwritev_compressed = cor_co_pwritev_compressed;
    d.bdrv_co_eject = cor_co_eject;
    d.bdrv_co_lock_medium = cor_co_lock_medium;
    return d;
}();

void bdrv_cor_filter_drop(BlockDriverState *cor_filter_bs)
{
    assert(zuvo_in_main_thread());
    BDRVStateCOR *s = static_cast<BDRVStateCOR *>(cor_filter_bs->opaque);
    if (s->chain_frozen) {
        s->chain_frozen = false;
        bdrv_unfreeze_backing_chain(cor_filter_bs, s->bottom_bs);
    }
    // The parents move to the filter's child; there is no way back.
    int ret = bdrv_drop_filter(cor_filter_bs, &error_abort);
    assert(ret == 0);
    bdrv_unref(cor_filter_bs);
}

block_init(bdrv_copy_on_read_init);
