// Changing the width of a zcow2 image's reference counts in place.  The
// new refcount blocks and the new table are allocated and written as
// ordinary clusters counted in the old structure; one header write switches
// to them; only then are the old blocks and table freed, now counted in
// the new structure.  A crash at any point leaves a valid image (at worst
// with leaked clusters).
#include "util/osdep.h"
#include "block/zcow2.h"
#include "block/zcow2-cache.h"
#include "block/block-io.h"
#include "util/error.h"

namespace
{

BDRVZcow2State *state_of(BlockDriverState *bs)
{
    return static_cast<BDRVZcow2State *>(bs->opaque);
}

// The largest refcount table the width change builds, in entries.
constexpr uint64_t max_new_reftable_entries = 0x100000;

// What a walk does with each new refcount block it has filled.
using RefblockFinishOp = int coroutine_fn (*)(BlockDriverState *bs, uint64_t **reftable,
                                              uint64_t reftable_index, uint64_t *reftable_size,
                                              void *refblock, bool refblock_empty, bool *allocated,
                                              Error **errp);

// Gives the new block INDEX a cluster (counted in the old structure) when
// it counts anything, growing the new table as needed.
int coroutine_fn alloc_refblock(BlockDriverState *bs, uint64_t **reftable, uint64_t reftable_index,
                                uint64_t *reftable_size, void *, bool refblock_empty,
                                bool *allocated, Error **errp)
{
    BDRVZcow2State *s = state_of(bs);
    if (refblock_empty) {
        return 0;
    }
    if (reftable_index >= *reftable_size) {
        uint64_t per_cluster = (uint64_t)s->cluster_size / sizeof(uint64_t);
        uint64_t new_size = ROUND_UP(reftable_index + 1, per_cluster);
        if (new_size > max_new_reftable_entries) {
            error_setg(errp, "This operation would make the refcount table grow beyond the "
                             "maximum size supported by ZUVO, aborting");
            return -ENOTSUP;
        }
        auto *grown =
            static_cast<uint64_t *>(g_try_realloc(*reftable, (size_t)new_size * sizeof(uint64_t)));
        if (!grown) {
            error_setg(errp, "Failed to increase reftable buffer size");
            return -ENOMEM;
        }
        memset(grown + *reftable_size, 0, (size_t)(new_size - *reftable_size) * sizeof(uint64_t));
        *reftable = grown;
        *reftable_size = new_size;
    }
    if (!(*reftable)[reftable_index]) {
        int64_t offset = zcow2_alloc_clusters(bs, (uint64_t)s->cluster_size);
        if (offset < 0) {
            error_setg_errno(errp, (int)-offset, "Failed to allocate refblock");
            return (int)offset;
        }
        (*reftable)[reftable_index] = (uint64_t)offset;
        *allocated = true;
    }
    return 0;
}

// Writes the assembled new block INDEX to its cluster.
int coroutine_fn flush_refblock(BlockDriverState *bs, uint64_t **reftable, uint64_t reftable_index,
                                uint64_t *reftable_size, void *refblock, bool refblock_empty,
                                bool *, Error **errp)
{
    BDRVZcow2State *s = state_of(bs);
    if (reftable_index < *reftable_size && (*reftable)[reftable_index]) {
        int64_t offset = (int64_t)(*reftable)[reftable_index];
        int ret = zcow2_check_metadata_overlap(bs, 0, offset, s->cluster_size);
        if (ret < 0) {
            error_setg_errno(errp, -ret, "Overlap check failed");
            return ret;
        }
        if (ret > 0) {
            zcow2_signal_corruption(bs, true, offset, s->cluster_size,
                                    "Preventing invalid write on metadata (overlaps with %s)",
                                    zcow2_metadata_overlap_name(ret));
            error_setg_errno(errp, EIO, "Overlap check failed");
            return -EIO;
        }
        ret = bdrv_co_pwrite(bs->file, offset, s->cluster_size, refblock, (BdrvRequestFlags)0);
        if (ret < 0) {
            error_setg_errno(errp, -ret, "Failed to write refblock");
            return ret;
        }
    } else {
        assert(refblock_empty);
    }
    return 0;
}

// The new structure while it is built.
struct NewStructure {
    uint64_t *reftable = nullptr;
    uint64_t reftable_index = 0;
    uint64_t reftable_size = 0;
    uint64_t reftable_offset = 0;
    uint64_t allocated_reftable_size = 0;
    // What the clean-up frees at reftable_offset: the bytes that were
    // allocated there, whatever the table has grown to since.
    uint64_t freed_reftable_bytes() const { return allocated_reftable_size * sizeof(uint64_t); }
    int refblock_size = 0;
    int refcount_bits = 0;
};

// Visits every count of the old structure in cluster order, grouping the
// counts into new blocks of N->refblock_size entries and handing each
// finished block to OP; with SETTER the counts are stored into REFBLOCK.
int coroutine_fn walk_over_reftable(BlockDriverState *bs, NewStructure *n, void *refblock,
                                    Zcow2SetRefcountFunc *setter, RefblockFinishOp op,
                                    bool *allocated, BlockDriverAmendStatusCB *status_cb,
                                    void *cb_opaque, int index, int total, Error **errp)
{
    BDRVZcow2State *s = state_of(bs);
    bool refblock_empty = true;
    int64_t pos = 0;
    auto finish_full = [&]() -> int {
        if (pos < n->refblock_size) {
            return 0;
        }
        int ret = op(bs, &n->reftable, n->reftable_index, &n->reftable_size, refblock,
                     refblock_empty, allocated, errp);
        if (ret < 0) {
            return ret;
        }
        n->reftable_index++;
        pos = 0;
        refblock_empty = true;
        return 0;
    };
    const uint64_t table_size = s->refcount_table_size;
    // Entries past the last block count nothing and need no new block:
    // the partly filled last block is completed with zeros below.
    const uint64_t used = MIN(table_size, (uint64_t)s->max_refcount_table_index + 1);
    for (uint64_t t = 0; t < used; t++) {
        if (status_cb) {
            status_cb(bs, (int64_t)((uint64_t)index * table_size + t),
                      (int64_t)((uint64_t)total * table_size), cb_opaque);
        }
        uint64_t refblock_offset = s->refcount_table[t] & REFT_OFFSET_MASK;
        if (refblock_offset) {
            if (offset_into_cluster(s, (int64_t)refblock_offset)) {
                zcow2_signal_corruption(bs, true, -1, -1,
                                        "Refblock offset %#" PRIx64
                                        " unaligned (reftable index: %#" PRIx64 ")",
                                        refblock_offset, t);
                error_setg(errp, "Image is corrupt (unaligned refblock offset)");
                return -EIO;
            }
            void *old_block;
            int ret = zcow2_cache_get(bs, s->refcount_block_cache, refblock_offset, &old_block);
            if (ret < 0) {
                error_setg_errno(errp, -ret, "Failed to retrieve refblock");
                return ret;
            }
            for (int64_t i = 0; i < s->refcount_block_size; i++) {
                ret = finish_full();
                if (ret < 0) {
                    zcow2_cache_put(s->refcount_block_cache, &old_block);
                    return ret;
                }
                uint64_t count = s->get_refcount(old_block, (uint64_t)i);
                if (n->refcount_bits < 64 && (count >> n->refcount_bits)) {
                    zcow2_cache_put(s->refcount_block_cache, &old_block);
                    uint64_t offset = ((t << s->refcount_block_bits) + (uint64_t)i)
                                      << s->cluster_bits;
                    error_setg(errp,
                               "Cannot decrease refcount entry width to %i bits: Cluster at "
                               "offset %#" PRIx64 " has a refcount of %" PRIu64,
                               n->refcount_bits, offset, count);
                    return -EINVAL;
                }
                if (setter) {
                    setter(refblock, (uint64_t)pos, count);
                }
                pos++;
                refblock_empty = refblock_empty && count == 0;
            }
            zcow2_cache_put(s->refcount_block_cache, &old_block);
        } else {
            // No block: its whole range counts zero, taken a new block's
            // part at a time.  Block sizes are powers of two of at least
            // 64 entries, so every part starts and ends on a byte.
            int64_t left = s->refcount_block_size;
            while (left > 0) {
                int ret = finish_full();
                if (ret < 0) {
                    return ret;
                }
                int64_t k = MIN(left, n->refblock_size - pos);
                if (setter) {
                    memset(static_cast<uint8_t *>(refblock) + pos * n->refcount_bits / 8, 0,
                           (size_t)(k * n->refcount_bits / 8));
                }
                pos += k;
                left -= k;
            }
        }
    }
    if (pos > 0) {
        if (setter) {
            memset(static_cast<uint8_t *>(refblock) + pos * n->refcount_bits / 8, 0,
                   (size_t)((n->refblock_size - pos) * n->refcount_bits / 8));
        }
        int ret = op(bs, &n->reftable, n->reftable_index, &n->reftable_size, refblock,
                     refblock_empty, allocated, errp);
        if (ret < 0) {
            return ret;
        }
        n->reftable_index++;
    }
    if (status_cb) {
        status_cb(bs, (int64_t)((uint64_t)(index + 1) * table_size),
                  (int64_t)((uint64_t)total * table_size), cb_opaque);
    }
    return 0;
}

} // namespace

int coroutine_fn zcow2_change_refcount_order(BlockDriverState *bs, int refcount_order,
                                             BlockDriverAmendStatusCB *status_cb, void *cb_opaque,
                                             Error **errp)
{
    BDRVZcow2State *s = state_of(bs);
    assert(s->zcow_version >= 3);
    assert(refcount_order >= 0 && refcount_order <= ZCOW2_MAX_REFCOUNT_ORDER);

    NewStructure n;
    n.refcount_bits = 1 << refcount_order;
    n.refblock_size = 1 << (s->cluster_bits - (refcount_order - 3));
    Zcow2SetRefcountFunc *new_set = zcow2_refcount_setter(refcount_order);
    void *new_refblock = zuvo_try_blockalign(bs->file->bs, (size_t)s->cluster_size);
    if (!new_refblock) {
        error_setg(errp, "Failed to allocate the new refblock buffer");
        return -ENOMEM;
    }

    int ret = 0;
    int walk_index = 0;
    bool allocated;
    // Every allocation changes counts that the new blocks must hold, so
    // the walks go on until one allocates nothing.
    do {
        allocated = false;
        int total = MAX(walk_index + 2, 3);
        ret = walk_over_reftable(bs, &n, nullptr, nullptr, alloc_refblock, &allocated, status_cb,
                                 cb_opaque, walk_index++, total, errp);
        if (ret < 0) {
            goto done;
        }
        n.reftable_index = 0;
        if (allocated) {
            if (n.reftable_offset) {
                zcow2_free_clusters(bs, (int64_t)n.reftable_offset,
                                    (int64_t)n.freed_reftable_bytes(), ZCOW2_DISCARD_NEVER);
            }
            int64_t offset = zcow2_alloc_clusters(bs, n.reftable_size * sizeof(uint64_t));
            if (offset < 0) {
                n.reftable_offset = 0;
                error_setg_errno(errp, (int)-offset, "Failed to allocate the new reftable");
                ret = (int)offset;
                goto done;
            }
            n.reftable_offset = (uint64_t)offset;
            n.allocated_reftable_size = n.reftable_size;
        }
    } while (allocated);

    ret = walk_over_reftable(bs, &n, new_refblock, new_set, flush_refblock, &allocated, status_cb,
                             cb_opaque, walk_index, walk_index + 1, errp);
    if (ret < 0) {
        goto done;
    }
    assert(!allocated);

    ret = zcow2_check_metadata_overlap(bs, 0, (int64_t)n.reftable_offset,
                                       (int64_t)(n.reftable_size * sizeof(uint64_t)));
    if (ret > 0) {
        zcow2_signal_corruption(bs, true, (int64_t)n.reftable_offset,
                                (int64_t)(n.reftable_size * sizeof(uint64_t)),
                                "Preventing invalid write on metadata (overlaps with %s)",
                                zcow2_metadata_overlap_name(ret));
        ret = -EIO;
    }
    if (ret < 0) {
        error_setg_errno(errp, -ret, "Overlap check failed");
        goto done;
    }
    for (uint64_t i = 0; i < n.reftable_size; i++) {
        n.reftable[i] = zcow2_be64(n.reftable[i]);
    }
    ret = bdrv_co_pwrite(bs->file, (int64_t)n.reftable_offset,
                         (int64_t)(n.reftable_size * sizeof(uint64_t)), n.reftable,
                         (BdrvRequestFlags)0);
    for (uint64_t i = 0; i < n.reftable_size; i++) {
        n.reftable[i] = zcow2_be64(n.reftable[i]);
    }
    if (ret < 0) {
        error_setg_errno(errp, -ret, "Failed to write the new reftable");
        goto done;
    }

    // Also the point where the new blocks and table are on disk before the
    // header names them.  The cached blocks are of the old width: emptied
    // (clean by now), so that none is used again after the switch.
    ret = zcow2_cache_flush(bs, s->refcount_block_cache);
    if (ret == 0) {
        ret = zcow2_cache_empty(bs, s->refcount_block_cache);
    }
    if (ret < 0) {
        error_setg_errno(errp, -ret, "Failed to flush the refblock cache");
        goto done;
    }

    {
        int old_order = s->refcount_order;
        uint32_t old_size = s->refcount_table_size;
        uint64_t old_offset = s->refcount_table_offset;
        s->refcount_order = refcount_order;
        s->refcount_table_size = (uint32_t)n.reftable_size;
        s->refcount_table_offset = n.reftable_offset;
        ret = zcow2_update_header(bs);
        if (ret == 0) {
            // The old structure is freed below: the switch must be on disk
            // before any of its clusters can be reused or discarded.
            ret = bdrv_co_flush(bs->file->bs);
        }
        if (ret < 0) {
            s->refcount_order = old_order;
            s->refcount_table_size = old_size;
            s->refcount_table_offset = old_offset;
            error_setg_errno(errp, -ret, "Failed to update the zcow2 header");
            goto done;
        }

        uint64_t *old_table = s->refcount_table;
        s->refcount_table = n.reftable;
        zcow2_refresh_max_refcount_index(s);
        s->refcount_bits = 1 << refcount_order;
        s->refcount_max = UINT64_C(1) << (s->refcount_bits - 1);
        s->refcount_max += s->refcount_max - 1;
        s->refcount_block_bits = s->cluster_bits - (refcount_order - 3);
        s->refcount_block_size = 1 << s->refcount_block_bits;
        s->get_refcount = zcow2_refcount_getter(refcount_order);
        s->set_refcount = new_set;
        s->free_cluster_index = 0;

        // The clean-up below frees the old structure now.
        n.reftable = old_table;
        n.reftable_size = old_size;
        n.reftable_offset = old_offset;
        n.allocated_reftable_size = old_size;
    }

done:
    if (n.reftable) {
        for (uint64_t i = 0; i < n.reftable_size; i++) {
            uint64_t offset = n.reftable[i] & REFT_OFFSET_MASK;
            if (offset) {
                zcow2_free_clusters(bs, (int64_t)offset, s->cluster_size, ZCOW2_DISCARD_OTHER);
            }
        }
        g_free(n.reftable);
        if (n.reftable_offset > 0) {
            zcow2_free_clusters(bs, (int64_t)n.reftable_offset, (int64_t)n.freed_reftable_bytes(),
                                ZCOW2_DISCARD_OTHER);
        }
    }
    zuvo_vfree(new_refblock);
    return ret;
}
