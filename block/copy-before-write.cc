// The "copy-before-write" filter: writes, zero writes and discards through
// it first copy the clusters they change from the source ("file") to the
// target through a block-copy state, then go down unchanged.  Its snapshot
// operations read each cluster from the target once copied, else from the
// source, holding back guest writes to source clusters being read.
#include "util/osdep.h"
#include "block/copy-before-write.h"

#include "block/bitmap-zmp.h"
#include "block/block.h"
#include "block/block-drivers.h"
#include "block/block-chain.h"
#include "block/block-io.h"
#include "block/block-names.h"
#include "block/block-open.h"
#include "block/block_int-io.h"
#include "block/data-filters.h"
#include "block/graph-lock.h"
#include "system/bzl.h"
#include "block/reqlist.h"
#include "util/cutils.h"
#include "util/error.h"
#include "util/module.h"
#include "util/option.h"
#include "zapi/util.h"
#include "zobject/zdict.h"

#include <climits>

namespace
{

struct BDRVCopyBeforeWriteState {
    BlockCopyState *bcs = nullptr;
    BdrvChild *target = nullptr;
    OnCbwError on_cbw_error = ON_CBW_ERROR_BREAK_GUEST_WRITE;
    uint64_t cbw_timeout_ns = 0;
    bool discard_source = false;
    CoMutex lock = {};
    BdrvDirtyBitmap *access_bitmap = nullptr;
    BdrvDirtyBitmap *done_bitmap = nullptr;
    BlockReqList frozen_read_reqs = {};
    int snapshot_error = 0;
};

BDRVCopyBeforeWriteState *cbw_state(BlockDriverState *bs)
{
    return static_cast<BDRVCopyBeforeWriteState *>(bs->opaque);
}

ZuvoOptsList cbw_runtime_opts = {
    .name = "copy-before-write",
    .implied_opt_name = nullptr,
    .merge_lists = false,
    .head = ZTAILQ_HEAD_INITIALIZER(cbw_runtime_opts.head),
    .desc =
        {
            {.name = "bitmap.node", .type = ZUVO_OPT_STRING, .help = "node of the bitmap"},
            {.name = "bitmap.name", .type = ZUVO_OPT_STRING, .help = "name of the bitmap"},
            {.name = "on-cbw-error", .type = ZUVO_OPT_STRING, .help = "what a failed copy breaks"},
            {.name = "cbw-timeout",
             .type = ZUVO_OPT_NUMBER,
             .help = "time limit of one copy, in seconds"},
            {.name = "min-cluster-size",
             .type = ZUVO_OPT_SIZE,
             .help = "smallest cluster of the copy"},
            {},
        },
};

void cbw_copy_done(void *opaque)
{
    bdrv_dec_in_flight(static_cast<BlockDriverState *>(opaque));
}

// Copies what [OFFSET, OFFSET + BYTES) is about to overwrite.
int coroutine_fn cbw_do_copy_before_write(BlockDriverState *bs, int64_t offset, int64_t bytes,
                                          BdrvRequestFlags flags)
{
    BDRVCopyBeforeWriteState *s = cbw_state(bs);
    if (flags & BDRV_REQ_WRITE_UNCHANGED) {
        return 0;
    }
    if (zatomic_read(&s->snapshot_error)) {
        return 0;
    }
    int64_t cluster_size = block_copy_cluster_size(s->bcs);
    int64_t off = ROUND_DOWN_ANY(offset, cluster_size);
    int64_t end = ROUND_UP_ANY(offset + bytes, cluster_size);

    // The count stays up until the copy ends, also after a time-out, so
    // that drains and the close wait for it.
    bdrv_inc_in_flight(bs);
    int ret = block_copy(s->bcs, off, end - off, true, s->cbw_timeout_ns, cbw_copy_done, bs);
    if (ret < 0 && s->on_cbw_error == ON_CBW_ERROR_BREAK_GUEST_WRITE) {
        return ret;
    }

    zuvo_co_mutex_lock(&s->lock);
    if (ret < 0) {
        assert(s->on_cbw_error == ON_CBW_ERROR_BREAK_SNAPSHOT);
        if (!s->snapshot_error) {
            s->snapshot_error = ret;
        }
    } else {
        bdrv_set_dirty_bitmap(s->done_bitmap, off, end - off);
    }
    reqlist_wait_all(&s->frozen_read_reqs, off, end - off, &s->lock);
    zuvo_co_mutex_unlock(&s->lock);
    return 0;
}

int coroutine_fn cbw_co_preadv(BlockDriverState *bs, int64_t offset, int64_t bytes,
                               ZUVOIOVector *qiov, BdrvRequestFlags flags)
{
    return bdrv_co_preadv(bs->file, offset, bytes, qiov, flags);
}

int coroutine_fn cbw_co_pwritev(BlockDriverState *bs, int64_t offset, int64_t bytes,
                                ZUVOIOVector *qiov, BdrvRequestFlags flags)
{
    int ret = cbw_do_copy_before_write(bs, offset, bytes, flags);
    if (ret < 0) {
        return ret;
    }
    return bdrv_co_pwritev(bs->file, offset, bytes, qiov, flags);
}

int coroutine_fn cbw_co_pwrite_zeroes(BlockDriverState *bs, int64_t offset, int64_t bytes,
                                      BdrvRequestFlags flags)
{
    int ret = cbw_do_copy_before_write(bs, offset, bytes, flags);
    if (ret < 0) {
        return ret;
    }
    return bdrv_co_pwrite_zeroes(bs->file, offset, bytes, flags);
}

int coroutine_fn cbw_co_pdiscard(BlockDriverState *bs, int64_t offset, int64_t bytes)
{
    int ret = cbw_do_copy_before_write(bs, offset, bytes, (BdrvRequestFlags)0);
    if (ret < 0) {
        return ret;
    }
    return bdrv_co_pdiscard(bs->file, offset, bytes);
}

int coroutine_fn cbw_co_flush(BlockDriverState *bs)
{
    if (!bs->file) {
        return 0;
    }
    return bdrv_co_flush(bs->file->bs);
}

int64_t coroutine_fn cbw_co_getlength(BlockDriverState *bs)
{
    return bdrv_co_getlength(bs->file->bs);
}

// The hold a snapshot reader has on source clusters; a dummy (offset and
// bytes -1) when it reads from the target.
BlockReq *coroutine_fn cbw_snapshot_read_lock(BlockDriverState *bs, int64_t offset, int64_t bytes,
                                              int64_t *pnum, BdrvChild **file)
{
    BDRVCopyBeforeWriteState *s = cbw_state(bs);
    int64_t cluster_size = block_copy_cluster_size(s->bcs);
    zuvo_co_mutex_lock(&s->lock);
    if (s->snapshot_error) {
        zuvo_co_mutex_unlock(&s->lock);
        return nullptr;
    }
    int64_t aligned_off = ROUND_DOWN_ANY(offset, cluster_size);
    int64_t aligned_end = ROUND_UP_ANY(offset + bytes, cluster_size);
    if (bdrv_dirty_bitmap_next_zero(s->access_bitmap, aligned_off, aligned_end - aligned_off) >=
        0) {
        zuvo_co_mutex_unlock(&s->lock);
        return nullptr;
    }

    auto *req = new BlockReq{};
    int64_t done_end = bdrv_dirty_bitmap_next_zero(s->done_bitmap, offset, bytes);
    if (done_end != offset) {
        // Copied already: read from the target, no hold needed.
        *pnum = (done_end < 0 ? offset + bytes : done_end) - offset;
        *file = s->target;
        req->offset = -1;
        req->bytes = -1;
    } else {
        int64_t next_done = bdrv_dirty_bitmap_next_dirty(s->done_bitmap, offset, bytes);
        *pnum = (next_done < 0 ? offset + bytes : next_done) - offset;
        *file = bs->file;
        reqlist_init_req(&s->frozen_read_reqs, req, offset, bytes);
    }
    zuvo_co_mutex_unlock(&s->lock);
    return req;
}

void coroutine_fn cbw_snapshot_read_unlock(BlockDriverState *bs, BlockReq *req)
{
    BDRVCopyBeforeWriteState *s = cbw_state(bs);
    if (req->offset == -1 && req->bytes == -1) {
        delete req;
        return;
    }
    zuvo_co_mutex_lock(&s->lock);
    reqlist_remove_req(req);
    zuvo_co_mutex_unlock(&s->lock);
    delete req;
}

int coroutine_fn cbw_co_preadv_snapshot(BlockDriverState *bs, int64_t offset, int64_t bytes,
                                        ZUVOIOVector *qiov, size_t qiov_offset)
{
    while (bytes) {
        int64_t cur_bytes = 0;
        BdrvChild *file = nullptr;
        BlockReq *req = cbw_snapshot_read_lock(bs, offset, bytes, &cur_bytes, &file);
        if (!req) {
            return -EACCES;
        }
        int ret =
            bdrv_co_preadv_part(file, offset, cur_bytes, qiov, qiov_offset, (BdrvRequestFlags)0);
        cbw_snapshot_read_unlock(bs, req);
        if (ret < 0) {
            return ret;
        }
        bytes -= cur_bytes;
        offset += cur_bytes;
        qiov_offset += (size_t)cur_bytes;
    }
    return 0;
}

int coroutine_fn cbw_co_snapshot_block_status(BlockDriverState *bs, unsigned int mode,
                                              int64_t offset, int64_t bytes, int64_t *pnum,
                                              int64_t *map, BlockDriverState **file)
{
    BDRVCopyBeforeWriteState *s = cbw_state(bs);
    BdrvChild *child = nullptr;
    int64_t cur_bytes = 0;
    BlockReq *req = cbw_snapshot_read_lock(bs, offset, bytes, &cur_bytes, &child);
    if (!req) {
        return -EACCES;
    }
    int ret = bdrv_co_block_status(child->bs, offset, cur_bytes, pnum, map, file);
    (void)mode;
    if (child == s->target) {
        // What was copied is data of the snapshot, whatever the target
        // says of its own allocation.
        ret |= BDRV_STATUS_ALLOCATED;
    }
    cbw_snapshot_read_unlock(bs, req);
    return ret;
}

int coroutine_fn cbw_co_pdiscard_snapshot(BlockDriverState *bs, int64_t offset, int64_t bytes)
{
    BDRVCopyBeforeWriteState *s = cbw_state(bs);
    int64_t cluster_size = block_copy_cluster_size(s->bcs);
    int64_t aligned_off = ROUND_UP_ANY(offset, cluster_size);
    int64_t aligned_end = ROUND_DOWN_ANY(offset + bytes, cluster_size);
    if (aligned_end <= aligned_off) {
        return 0;
    }
    int64_t aligned_bytes = aligned_end - aligned_off;
    zuvo_co_mutex_lock(&s->lock);
    bdrv_reset_dirty_bitmap(s->access_bitmap, aligned_off, aligned_bytes);
    zuvo_co_mutex_unlock(&s->lock);
    block_copy_reset(s->bcs, aligned_off, aligned_bytes);
    return bdrv_co_pdiscard(s->target, aligned_off, aligned_bytes);
}

void cbw_refresh_filename(BlockDriverState *bs)
{
    pstrcpy(bs->exact_filename, sizeof(bs->exact_filename), bs->file->bs->filename);
}

void cbw_child_perm(BlockDriverState *bs, BdrvChild *c, BdrvChildRole role,
                    BlockReopenQueue *reopen_queue, uint64_t perm, uint64_t shared, uint64_t *nperm,
                    uint64_t *nshared)
{
    if (!(role & BDRV_CHILD_FILTERED)) {
        // The target: written by the filter alone, never resized.
        *nperm = BLK_PERM_WRITE;
        *nshared = BLK_PERM_ALL & ~BLK_PERM_RESIZE;
        return;
    }
    bdrv_default_perms(bs, c, role, reopen_queue, perm, shared, nperm, nshared);
    if (!ZLIST_EMPTY(&bs->parents)) {
        BDRVCopyBeforeWriteState *s = cbw_state(bs);
        // The snapshot must not change under us: nobody else writes or
        // resizes the source.
        *nperm |= BLK_PERM_CONSISTENT_READ;
        if (s->discard_source) {
            *nperm |= BLK_PERM_WRITE;
        }
        *nshared &= ~(BLK_PERM_WRITE | BLK_PERM_RESIZE);
    }
}

// The options this driver reads itself; the rest stay for the children.
bool cbw_parse_options(BlockDriverState *bs, ZDict *options, ZuvoOpts **popts, Error **errp)
{
    ZuvoOpts *opts = zuvo_opts_create(&cbw_runtime_opts, nullptr, false, &error_abort);
    if (!zuvo_opts_absorb_zdict(opts, options, errp)) {
        zuvo_opts_del(opts);
        return false;
    }
    BDRVCopyBeforeWriteState *s = cbw_state(bs);
    const char *mode = zuvo_opt_get(opts, "on-cbw-error");
    s->on_cbw_error = ON_CBW_ERROR_BREAK_GUEST_WRITE;
    if (mode) {
        Error *local_err = nullptr;
        int v = zapi_enum_parse(&OnCbwError_lookup, mode, -1, &local_err);
        if (local_err) {
            error_propagate(errp, local_err);
            zuvo_opts_del(opts);
            return false;
        }
        s->on_cbw_error = (OnCbwError)v;
    }
    uint64_t timeout = zuvo_opt_get_number(opts, "cbw-timeout", 0);
    if (timeout > UINT32_MAX) {
        error_setg(errp, "Parameter '%s' expects %s", "cbw-timeout", "uint32_t");
        zuvo_opts_del(opts);
        return false;
    }
    s->cbw_timeout_ns = timeout * 1000000000ULL;
    *popts = opts;
    return true;
}

int cbw_open(BlockDriverState *bs, ZDict *options, int flags, Error **errp)
{
    BDRVCopyBeforeWriteState *s = cbw_state(bs);
    ZuvoOpts *opts = nullptr;
    if (!cbw_parse_options(bs, options, &opts, errp)) {
        return -EINVAL;
    }
    g_autofree char *bitmap_node = g_strdup(zuvo_opt_get(opts, "bitmap.node"));
    g_autofree char *bitmap_name = g_strdup(zuvo_opt_get(opts, "bitmap.name"));
    uint64_t min_cluster_size = zuvo_opt_get_size(opts, "min-cluster-size", 0);
    zuvo_opts_del(opts);
    if (!bitmap_node != !bitmap_name) {
        error_setg(errp, "Parameter '%s' is missing", bitmap_node ? "bitmap.name" : "bitmap.node");
        return -EINVAL;
    }

    int ret = bdrv_open_file_child(nullptr, options, "file", bs, errp);
    if (ret < 0) {
        return -EINVAL;
    }
    s->target = bdrv_open_child(nullptr, options, "target", bs, &child_of_bds, BDRV_CHILD_DATA,
                                false, errp);
    if (!s->target) {
        return -EINVAL;
    }

    bdrv_graph_rdlock_main_loop();
    BdrvDirtyBitmap *bitmap = nullptr;
    if (bitmap_node) {
        bitmap = block_dirty_bitmap_lookup(bitmap_node, bitmap_name, nullptr, errp);
        if (!bitmap) {
            bdrv_graph_rdunlock_main_loop();
            return -EINVAL;
        }
    }
    // The copy bitmaps are as long as the source.
    bs->total_sectors = bs->file->bs->total_sectors;
    bdrv_filter_pass_supported_flags(bs);
    s->discard_source = flags & BDRV_OPEN_CBW_DISCARD_SOURCE;

    Error *local_err = nullptr;
    s->bcs = block_copy_state_new(bs->file, s->target, bs, bitmap, s->discard_source,
                                  min_cluster_size, &local_err);
    bdrv_graph_rdunlock_main_loop();
    if (!s->bcs) {
        error_propagate_prepend(errp, local_err, "Cannot create block-copy-state: ");
        return -EINVAL;
    }

    int64_t cluster_size = block_copy_cluster_size(s->bcs);
    s->done_bitmap = bdrv_create_dirty_bitmap(bs, (uint32_t)cluster_size, nullptr, errp);
    if (!s->done_bitmap) {
        block_copy_state_free(s->bcs);
        s->bcs = nullptr;
        return -EINVAL;
    }
    bdrv_disable_dirty_bitmap(s->done_bitmap);
    s->access_bitmap = bdrv_create_dirty_bitmap(bs, (uint32_t)cluster_size, nullptr, errp);
    if (!s->access_bitmap) {
        bdrv_release_dirty_bitmap(s->done_bitmap);
        s->done_bitmap = nullptr;
        block_copy_state_free(s->bcs);
        s->bcs = nullptr;
        return -EINVAL;
    }
    bdrv_disable_dirty_bitmap(s->access_bitmap);
    bdrv_dirty_bitmap_merge_internal(s->access_bitmap, block_copy_dirty_bitmap(s->bcs), nullptr,
                                     true);
    zuvo_co_mutex_init(&s->lock);
    ZLIST_INIT(&s->frozen_read_reqs);
    return 0;
}

void cbw_close(BlockDriverState *bs)
{
    BDRVCopyBeforeWriteState *s = cbw_state(bs);
    if (s->access_bitmap) {
        bdrv_release_dirty_bitmap(s->access_bitmap);
        s->access_bitmap = nullptr;
    }
    if (s->done_bitmap) {
        bdrv_release_dirty_bitmap(s->done_bitmap);
        s->done_bitmap = nullptr;
    }
    block_copy_state_free(s->bcs);
    s->bcs = nullptr;
}

void cbw_init(void)
{
    bdrv_register(&bdrv_cbw_filter);
}

} // namespace

BlockDriver bdrv_cbw_filter = [] {
    BlockDriver d;
    d.format_name = "copy-before-write";
    d.instance_size = sizeof(BDRVCopyBeforeWriteState);
    d.is_filter = true;
    d.bdrv_open = cbw_open;
    d.bdrv_close = cbw_close;
    d.bdrv_refresh_filename = cbw_refresh_filename;
    d.bdrv_child_perm = cbw_child_perm;
    d.bdrv_co_getlength = cbw_co_getlength;
    d.bdrv_co_preadv = cbw_co_preadv;
    d.bdrv_co_pwritev = cbw_co_pwritev;
    d.bdrv_co_pwrite_zeroes = cbw_co_pwrite_zeroes;
    d.bdrv_co_pdiscard = cbw_co_pdiscard;
    d.bdrv_co_flush = cbw_co_flush;
    d.bdrv_co_preadv_snapshot = cbw_co_preadv_snapshot;
    d.bdrv_co_snapshot_block_status = cbw_co_snapshot_block_status;
    d.bdrv_co_pdiscard_snapshot = cbw_co_pdiscard_snapshot;
    return d;
}();

BlockDriverState *bdrv_cbw_append(BlockDriverState *source, BlockDriverState *target,
                                  const char *filter_node_name, bool discard_source,
                                  uint64_t min_cluster_size, BlockCopyState **bcs,
                                  OnCbwError on_cbw_error, Error **errp)
{
    assert(zuvo_in_main_thread());
    assert(source->total_sectors == target->total_sectors);
    if (min_cluster_size > INT64_MAX) {
        error_setg(errp, "min-cluster-size too large: %llu > %lli",
                   (unsigned long long)min_cluster_size, (long long)INT64_MAX);
        return nullptr;
    }
    ZDict *opts = zdict_new();
    zdict_put_str(opts, "driver", "copy-before-write");
    if (filter_node_name) {
        zdict_put_str(opts, "node-name", filter_node_name);
    }
    zdict_put_str(opts, "file", bdrv_get_node_name(source));
    zdict_put_str(opts, "target", bdrv_get_node_name(target));
    zdict_put_str(opts, "on-cbw-error", zapi_enum_lookup(&OnCbwError_lookup, on_cbw_error));
    g_autofree char *mcs = g_strdup_printf("%llu", (unsigned long long)min_cluster_size);
    zdict_put_str(opts, "min-cluster-size", mcs);

    int flags = BDRV_OPEN_READ_WRITE | (discard_source ? BDRV_OPEN_CBW_DISCARD_SOURCE : 0);
    BlockDriverState *top = bdrv_insert_node(source, opts, flags, errp);
    if (!top) {
        return nullptr;
    }
    *bcs = cbw_state(top)->bcs;
    return top;
}

void bdrv_cbw_drop(BlockDriverState *bs)
{
    assert(zuvo_in_main_thread());
    int ret = bdrv_drop_filter(bs, &error_abort);
    assert(ret == 0);
    bdrv_unref(bs);
}

block_init(cbw_init);
