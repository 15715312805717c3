// Emptying a zcow2 image: the image afterwards reads as its backing file
// (or as zeros).  A plain version 3 image is rebuilt from scratch as a
// header, a one-cluster refcount table, one refcount block and an empty L1
// table, with the dirty bit covering the moments in which the counts are
// wrong; every other image has each of its clusters discarded.
#include "util/osdep.h"
#include "block/zcow2.h"
#include "block/zcow2-cache.h"
#include "block/block.h"
#include "block/block-io.h"
#include "util/coroutine.h"
#include "util/error.h"
#include "util/error-report.h"

namespace
{

BDRVZcow2State *state_of(BlockDriverState *bs)
{
    return static_cast<BDRVZcow2State *>(bs->opaque);
}

// The header fields from the L1 table offset to the refcount table size.
typedef struct __attribute__((packed)) Zcow2EmptyTables {
    uint64_t l1_offset;
    uint64_t reftable_offset;
    uint32_t reftable_clusters;
} Zcow2EmptyTables;
static_assert(sizeof(Zcow2EmptyTables) == 20);
static_assert(offsetof(ZCowHeader, l1_table_offset) == 40);

int coroutine_fn make_completely_empty(BlockDriverState *bs)
{
    BDRVZcow2State *s = state_of(bs);
    const int64_t cs = s->cluster_size;
    const int64_t l1_clusters = size_to_clusters(s, (uint64_t)s->l1_size * sizeof(uint64_t));
    const uint64_t l1_bytes = (uint64_t)s->l1_size * sizeof(uint64_t);

    int ret = zcow2_cache_empty(bs, s->l2_table_cache);
    if (ret == 0) {
        ret = zcow2_cache_empty(bs, s->refcount_block_cache);
    }
    if (ret == 0) {
        // From here on the counts are wrong until the image is marked clean.
        ret = zcow2_mark_dirty(bs);
    }
    if (ret < 0) {
        return ret;
    }

    Zcow2EmptyTables tables;
    uint64_t *new_reftable = nullptr;
    uint64_t rt_entry;
    int64_t offset;
    Error *local_err = nullptr;

    bdrv_co_debug_event(bs->file->bs, BLKDBG_L1_UPDATE);
    ret = bdrv_co_pwrite_zeroes(bs->file, (int64_t)s->l1_table_offset, l1_clusters * cs,
                                (BdrvRequestFlags)0);
    if (ret < 0) {
        goto broken;
    }
    memset(s->l1_table, 0, l1_bytes);

    bdrv_co_debug_event(bs->file->bs, BLKDBG_EMPTY_IMAGE_PREPARE);
    // Room for the new refcount table, its block and the L1 table; this may
    // overwrite the old tables, whose contents are meant to go.
    ret = bdrv_co_pwrite_zeroes(bs->file, cs, (2 + l1_clusters) * cs, (BdrvRequestFlags)0);
    if (ret == 0) {
        // The zeros reach the disk before the header names the place: a
        // crash must not leave the new L1 offset naming old contents.
        ret = bdrv_co_flush(bs->file->bs);
    }
    if (ret < 0) {
        goto broken;
    }

    bdrv_co_debug_event(bs->file->bs, BLKDBG_L1_UPDATE);
    bdrv_co_debug_event(bs->file->bs, BLKDBG_REFTABLE_UPDATE);
    tables.l1_offset = zcow2_be64((uint64_t)(3 * cs));
    tables.reftable_offset = zcow2_be64((uint64_t)cs);
    tables.reftable_clusters = zcow2_be32(1);
    ret = bdrv_co_pwrite_sync(bs->file, offsetof(ZCowHeader, l1_table_offset), sizeof(tables),
                              &tables, (BdrvRequestFlags)0);
    if (ret < 0) {
        goto broken;
    }
    s->l1_table_offset = (uint64_t)(3 * cs);

    new_reftable = static_cast<uint64_t *>(g_try_malloc0((size_t)cs));
    if (!new_reftable) {
        ret = -ENOMEM;
        goto broken;
    }
    s->refcount_table_offset = (uint64_t)cs;
    s->refcount_table_size = (uint32_t)(cs / (int64_t)sizeof(uint64_t));
    s->max_refcount_table_index = 0;
    g_free(s->refcount_table);
    s->refcount_table = new_reftable;

    bdrv_co_debug_event(bs->file->bs, BLKDBG_REFBLOCK_ALLOC);
    rt_entry = zcow2_be64((uint64_t)(2 * cs));
    ret = bdrv_co_pwrite_sync(bs->file, cs, sizeof(rt_entry), &rt_entry, (BdrvRequestFlags)0);
    if (ret < 0) {
        goto broken;
    }
    s->refcount_table[0] = (uint64_t)(2 * cs);
    s->free_cluster_index = 0;

    assert(3 + l1_clusters <= s->refcount_block_size);
    offset = zcow2_alloc_clusters(bs, (uint64_t)(3 * cs) + l1_bytes);
    if (offset < 0) {
        ret = (int)offset;
        goto broken;
    }
    if (offset > 0) {
        error_report("First cluster in emptied image is in use");
        abort();
    }

    ret = zcow2_mark_clean(bs);
    if (ret < 0) {
        return ret;
    }
    ret = bdrv_co_truncate(bs->file, (3 + l1_clusters) * cs, false, PREALLOC_MODE_OFF,
                           (BdrvRequestFlags)0, &local_err);
    if (ret < 0) {
        error_report_err(local_err);
        return ret;
    }
    return 0;

broken:
    // The counts in memory and on disk no longer describe the image, and
    // rebuilding them would go through the very requests that just failed:
    // the node loses its driver.
    bs->drv = nullptr;
    return ret;
}

int coroutine_fn co_make_empty(BlockDriverState *bs)
{
    BDRVZcow2State *s = state_of(bs);
    int64_t l1_clusters = size_to_clusters(s, (uint64_t)s->l1_size * sizeof(uint64_t));
    // Only a plain image can be rebuilt: snapshots, bitmaps (stored or
    // still in memory), a LUKS area and a data file all keep clusters or
    // bytes that the rebuilt image would not have.
    if (s->zcow_version >= 3 && s->nb_snapshots == 0 && !zcow2_has_persistent_bitmaps(bs) &&
        3 + l1_clusters <= s->refcount_block_size && s->crypt_method_header != ZCOW_CRYPT_LUKS &&
        !has_data_file(bs)) {
        return make_completely_empty(bs);
    }
    const uint64_t step = (uint64_t)(INT_MAX & ~(int64_t)(s->cluster_size - 1));
    const uint64_t end_offset = (uint64_t)bs->total_sectors * BDRV_SECTOR_SIZE;
    int ret = 0;
    for (uint64_t offset = 0; offset < end_offset && ret >= 0; offset += step) {
        ret = zcow2_cluster_discard(bs, offset, MIN(step, end_offset - offset),
                                    ZCOW2_DISCARD_SNAPSHOT, true);
    }
    return ret;
}

} // namespace

int zcow2_make_empty(BlockDriverState *bs)
{
    BDRVZcow2State *s = state_of(bs);
    return zcow2_run_in_coroutine([bs, s] {
        zuvo_co_mutex_lock(&s->lock);
        int ret = co_make_empty(bs);
        zuvo_co_mutex_unlock(&s->lock);
        return ret;
    });
}
