// Block status: how the data at the start of a range are stored, in one
// node and down a backing chain, the queries derived from it, and the
// one-region cache of a protocol node's last data answer.
//
// The cache trusts that nothing outside this program changes the file.
// Inside it, the storage may be changed through any node over it: every
// change that can take data away (a zero write, a discard, a truncation,
// an offloaded copy onto it) advances the count of the storage's change
// slot before it acts and again when it is done, and a region counts only
// while the count is the one its query began under.  Readers take no
// lock; a new region replaces the record whole, and the old one is freed
// after a grace period.
#include "util/osdep.h"
#include "block/block_int-io.h"
#include "block/block.h"
#include "block/block-chain.h"
#include "compat/win32/crt.h"
#include "util/atomic.h"
#include "util/buffer.h"
#include "util/coroutine.h"
#include "util/error.h"
#include "util/rcu.h"


// ---- The cache ----

// Nodes over one file share a slot, chosen by the file's canonical name
// (nodes that name it differently still meet there); a node without a
// name gets one from its address. Unrelated storages may share a slot:
// that forgets more, never less.
static constexpr unsigned bsc_slots = 256;
static uint64_t bsc_changes[bsc_slots];

static unsigned bdrv_bsc_slot(BlockDriverState *bs)
{
    unsigned name = g_str_hash(bs->filename) | 1;
    if (zatomic_load_acquire(&bs->bsc_slot_name) == name) {
        return zatomic_read(&bs->bsc_slot);
    }
    unsigned slot;
    if (bs->filename[0]) {
        char *canonical = _fullpath(nullptr, bs->filename, 0);
        slot = g_str_hash(canonical ? canonical : bs->filename) % bsc_slots;
        free(canonical);
    } else {
        slot = (unsigned)(((uintptr_t)bs / alignof(BlockDriverState)) % bsc_slots);
    }
    zatomic_set(&bs->bsc_slot, slot);
    zatomic_store_release(&bs->bsc_slot_name, name);
    return slot;
}

// The count a query compares its region with when it is done.
static uint64_t bdrv_bsc_changes(BlockDriverState *bs, unsigned *slot)
{
    *slot = bdrv_bsc_slot(bs);
    return zatomic_load_acquire(&bsc_changes[*slot]);
}

// Inside a read section: whether the valid region meets [OFFSET, OFFSET +
// BYTES), with the rest of the region from OFFSET in *PNUM.
static bool bdrv_bsc_range_overlaps_locked(BlockDriverState *bs, int64_t offset, int64_t bytes,
                                           int64_t *pnum)
{
    BdrvBlockStatusCache *bsc = zatomic_rcu_read(&bs->block_status_cache);
    bool overlaps = zatomic_read(&bsc->valid) &&
                    zatomic_load_acquire(&bsc_changes[bsc->slot]) == bsc->changes &&
                    offset <= bsc->data_end - 1 && offset + bytes - 1 >= bsc->data_start;
    if (overlaps && pnum) {
        *pnum = bsc->data_end - offset;
    }
    return overlaps;
}

bool bdrv_bsc_is_data(BlockDriverState *bs, int64_t offset, int64_t *pnum)
{
    RCUReadAuto rcu;
    return bdrv_bsc_range_overlaps_locked(bs, offset, 1, pnum);
}

void bdrv_bsc_invalidate_range(BlockDriverState *bs, int64_t offset, int64_t bytes)
{
    unsigned slot = bdrv_bsc_slot(bs);
    zatomic_inc(&bsc_changes[slot]);
    RCUReadAuto rcu;
    if (bdrv_bsc_range_overlaps_locked(bs, offset, bytes, nullptr)) {
        zatomic_set(&zatomic_rcu_read(&bs->block_status_cache)->valid, false);
    }
}

static void bdrv_bsc_free(struct rcu_head *head)
{
    g_free(container_of(head, BdrvBlockStatusCache, rcu));
}

// The region found by a query that began when the storage's count was
// CHANGES: stale at once if anything changed the storage meanwhile.
static void coroutine_fn bdrv_bsc_fill_since(BlockDriverState *bs, int64_t offset, int64_t bytes,
                                             unsigned slot, uint64_t changes)
{
    BdrvBlockStatusCache *fresh = g_new0(BdrvBlockStatusCache, 1);
    fresh->valid = true;
    fresh->data_start = offset;
    fresh->data_end = offset + bytes;
    fresh->slot = slot;
    fresh->changes = changes;

    zuvo_co_mutex_lock(&bs->bsc_modify_lock);
    BdrvBlockStatusCache *old = bs->block_status_cache;
    zatomic_rcu_set(&bs->block_status_cache, fresh);
    zuvo_co_mutex_unlock(&bs->bsc_modify_lock);
    call_rcu1(&old->rcu, bdrv_bsc_free);
}

void coroutine_fn bdrv_bsc_fill(BlockDriverState *bs, int64_t offset, int64_t bytes)
{
    unsigned slot;
    uint64_t changes = bdrv_bsc_changes(bs, &slot);
    bdrv_bsc_fill_since(bs, offset, bytes, slot, changes);
}

// ---- One node ----

int coroutine_fn bdrv_co_do_block_status(BlockDriverState *bs, unsigned int mode, int64_t offset,
                                         int64_t bytes, int64_t *pnum, int64_t *map,
                                         BlockDriverState **file)
{
    int64_t local_map = 0;
    BlockDriverState *local_file = nullptr;
    int ret;

    assert(pnum);
    *pnum = 0;
    int64_t total = bdrv_co_getlength(bs);
    if (total < 0) {
        ret = total;
        goto early_out;
    }
    if (offset >= total) {
        ret = BDRV_STATUS_EOF;
        goto early_out;
    }
    if (!bytes) {
        ret = 0;
        goto early_out;
    }
    bytes = MIN(bytes, total - offset);

    if (!bs->drv->bdrv_co_block_status && !bdrv_filter_child(bs)) {
        // Everything is data here, where it is asked for.
        *pnum = bytes;
        ret = BDRV_STATUS_DATA | BDRV_STATUS_ALLOCATED;
        if (offset + bytes == total) {
            ret |= BDRV_STATUS_EOF;
        }
        if (bs->drv->protocol_name) {
            ret |= BDRV_STATUS_OFFSET_VALID;
            local_map = offset;
            local_file = bs;
        }
        goto early_out;
    }

    bdrv_inc_in_flight(bs);
    {
        int64_t align = bs->bl.request_alignment;
        int64_t aligned_offset = ROUND_DOWN(offset, align);
        int64_t aligned_bytes = ROUND_UP(offset + bytes, align) - aligned_offset;

        if (bs->drv->bdrv_co_block_status) {
            bool leaf = ZLIST_EMPTY(&bs->children);
            if (leaf && bdrv_bsc_is_data(bs, aligned_offset, pnum)) {
                ret = BDRV_STATUS_DATA | BDRV_STATUS_OFFSET_VALID;
                local_file = bs;
                local_map = aligned_offset;
            } else {
                unsigned slot = 0;
                uint64_t changes = leaf ? bdrv_bsc_changes(bs, &slot) : 0;
                ret = bs->drv->bdrv_co_block_status(bs, mode, aligned_offset, aligned_bytes, pnum,
                                                    &local_map, &local_file);
                if (mode == BDRV_QUERY_PRECISE &&
                    ret == (BDRV_STATUS_DATA | BDRV_STATUS_OFFSET_VALID) && leaf) {
                    // A protocol node maps data onto itself.
                    assert(local_file == bs);
                    assert(local_map == aligned_offset);
                    bdrv_bsc_fill_since(bs, aligned_offset, *pnum, slot, changes);
                }
            }
        } else {
            // A filter answers with its child at the same offset.
            BdrvChild *filtered = bdrv_filter_child(bs);
            assert(filtered && filtered->bs);
            local_file = filtered->bs;
            *pnum = aligned_bytes;
            local_map = aligned_offset;
            ret = BDRV_STATUS_RAW | BDRV_STATUS_OFFSET_VALID;
        }
        if (ret < 0) {
            *pnum = 0;
            goto out;
        }

        assert(*pnum && IS_POW2_ALIGNED(*pnum, align));
        assert(!(ret & BDRV_STATUS_RECURSE) ||
               ((ret & BDRV_STATUS_DATA) && (ret & BDRV_STATUS_OFFSET_VALID) &&
                !(ret & BDRV_STATUS_ZERO)));

        *pnum -= offset - aligned_offset;
        *pnum = MIN(*pnum, bytes);
        if (ret & BDRV_STATUS_OFFSET_VALID) {
            local_map += offset - aligned_offset;
        }
    }

    if (ret & BDRV_STATUS_RAW) {
        assert((ret & BDRV_STATUS_OFFSET_VALID) && local_file);
        ret = bdrv_co_do_block_status(local_file, mode, local_map, *pnum, pnum, &local_map,
                                      &local_file);
        goto out;
    }

    if (ret & (BDRV_STATUS_DATA | BDRV_STATUS_ZERO)) {
        ret |= BDRV_STATUS_ALLOCATED;
    } else if (bs->drv->supports_backing) {
        BdrvChild *cow = bdrv_cow_child(bs);
        if (!cow) {
            // Unallocated without a backing file reads as zero.
            ret |= BDRV_STATUS_ZERO;
        } else if (mode == BDRV_QUERY_PRECISE) {
            // Past the end of a shorter backing file, too; an unknown
            // length only makes the answer less precise.
            int64_t size = bdrv_co_getlength(cow->bs);
            if (size >= 0 && offset >= size) {
                ret |= BDRV_STATUS_ZERO;
            }
        }
    }

    if (mode == BDRV_QUERY_PRECISE && (ret & BDRV_STATUS_RECURSE) && local_file &&
        local_file != bs && (ret & BDRV_STATUS_DATA) && !(ret & BDRV_STATUS_ZERO) &&
        (ret & BDRV_STATUS_OFFSET_VALID)) {
        int64_t file_pnum;
        int ret2 = bdrv_co_do_block_status(local_file, mode, local_map, *pnum, &file_pnum, nullptr,
                                           nullptr);
        if (ret2 >= 0) {
            if ((ret2 & BDRV_STATUS_EOF) && (!file_pnum || (ret2 & BDRV_STATUS_ZERO))) {
                // Past the end of the file node: it reads as zero.
                ret |= BDRV_STATUS_ZERO;
            } else {
                *pnum = file_pnum;
                ret |= (ret2 & BDRV_STATUS_ZERO);
            }
        }
    }
    ret &= ~BDRV_STATUS_RECURSE;

out:
    bdrv_dec_in_flight(bs);
    if (ret >= 0 && offset + *pnum == total) {
        ret |= BDRV_STATUS_EOF;
    }
early_out:
    if (file) {
        *file = local_file;
    }
    if (map) {
        *map = local_map;
    }
    return ret;
}

// ---- Down a chain ----

int coroutine_fn bdrv_co_common_block_status_above(BlockDriverState *bs, BlockDriverState *base,
                                                   bool include_base, unsigned int mode,
                                                   int64_t offset, int64_t bytes, int64_t *pnum,
                                                   int64_t *map, BlockDriverState **file,
                                                   int *depth)
{
    int dummy_depth;
    if (!depth) {
        depth = &dummy_depth;
    }
    assert(!include_base || base);
    *depth = 0;

    if (!include_base && bs == base) {
        *pnum = bytes;
        return 0;
    }

    int ret = bdrv_co_do_block_status(bs, mode, offset, bytes, pnum, map, file);
    ++*depth;
    if (ret < 0 || *pnum == 0 || (ret & BDRV_STATUS_ALLOCATED) || bs == base) {
        return ret;
    }

    int64_t eof = 0;
    if (ret & BDRV_STATUS_EOF) {
        eof = offset + *pnum;
    }
    assert(*pnum <= bytes);
    bytes = *pnum;

    for (BlockDriverState *p = bdrv_filter_or_cow_bs(bs); include_base || p != base;
         p = bdrv_filter_or_cow_bs(p)) {
        if (!p) {
            // The walk met no base: the end of the chain.
            assert(!base);
            break;
        }
        ret = bdrv_co_do_block_status(p, mode, offset, bytes, pnum, map, file);
        ++*depth;
        if (ret < 0) {
            return ret;
        }
        if (*pnum == 0) {
            // The layer above is longer: past this one's end it reads as
            // zero.
            *pnum = bytes;
            if (file) {
                *file = p;
            }
            ret = BDRV_STATUS_ZERO | BDRV_STATUS_ALLOCATED;
            break;
        }
        if (ret & BDRV_STATUS_ALLOCATED) {
            // The end of a lower layer is not the end of BS.
            ret &= ~BDRV_STATUS_EOF;
            break;
        }
        if (p == base) {
            assert(include_base);
            break;
        }
        assert(*pnum <= bytes);
        bytes = *pnum;
    }

    if (offset + *pnum == eof) {
        ret |= BDRV_STATUS_EOF;
    }
    return ret;
}

int coroutine_fn bdrv_co_block_status_above(BlockDriverState *bs, BlockDriverState *base,
                                            int64_t offset, int64_t bytes, int64_t *pnum,
                                            int64_t *map, BlockDriverState **file)
{
    return bdrv_co_common_block_status_above(bs, base, false, BDRV_QUERY_PRECISE, offset, bytes,
                                             pnum, map, file, nullptr);
}

int coroutine_fn bdrv_co_block_status(BlockDriverState *bs, int64_t offset, int64_t bytes,
                                      int64_t *pnum, int64_t *map, BlockDriverState **file)
{
    return bdrv_co_block_status_above(bs, bdrv_filter_or_cow_bs(bs), offset, bytes, pnum, map,
                                      file);
}

int coroutine_fn bdrv_co_is_allocated(BlockDriverState *bs, int64_t offset, int64_t bytes,
                                      int64_t *pnum)
{
    int64_t dummy;
    int ret = bdrv_co_common_block_status_above(bs, bs, true, BDRV_QUERY_ALLOCATED, offset, bytes,
                                                pnum ? pnum : &dummy, nullptr, nullptr, nullptr);
    if (ret < 0) {
        return ret;
    }
    return !!(ret & BDRV_STATUS_ALLOCATED);
}

int coroutine_fn bdrv_co_is_allocated_above(BlockDriverState *bs, BlockDriverState *base,
                                            bool include_base, int64_t offset, int64_t bytes,
                                            int64_t *pnum)
{
    int depth;
    int ret = bdrv_co_common_block_status_above(bs, base, include_base, BDRV_QUERY_ALLOCATED,
                                                offset, bytes, pnum, nullptr, nullptr, &depth);
    if (ret < 0) {
        return ret;
    }
    return (ret & BDRV_STATUS_ALLOCATED) ? depth : 0;
}

int coroutine_fn bdrv_co_is_zero_fast(BlockDriverState *bs, int64_t offset, int64_t bytes)
{
    while (bytes > 0) {
        int64_t pnum = 0;
        int ret = bdrv_co_common_block_status_above(bs, nullptr, false, BDRV_QUERY_ZERO, offset,
                                                    bytes, &pnum, nullptr, nullptr, nullptr);
        if (ret < 0) {
            return ret;
        }
        if (!(ret & BDRV_STATUS_ZERO)) {
            return 0;
        }
        if (pnum == 0) {
            // Nothing past the end can be other than zero.
            return 1;
        }
        offset += pnum;
        bytes -= pnum;
    }
    return 1;
}

int coroutine_fn bdrv_co_is_all_zeroes(BlockDriverState *bs)
{
    int64_t len = bdrv_co_getlength(bs);
    if (len < 0) {
        return len;
    }
    int64_t pnum = 0;
    int ret = bdrv_co_common_block_status_above(bs, nullptr, false, BDRV_QUERY_ZERO, 0, len, &pnum,
                                                nullptr, nullptr, nullptr);
    if (ret < 0) {
        return ret;
    }
    if (ret & BDRV_STATUS_ZERO) {
        return bdrv_co_is_zero_fast(bs, pnum, len - pnum);
    }
    // A long allocated head is not read to find out.
    if (pnum > 128 * KiB) {
        return 0;
    }
    ret = bdrv_co_is_zero_fast(bs, pnum, len - pnum);
    if (ret <= 0) {
        return ret;
    }

    // A short allocated head (what probing a format leaves) is read.
    void *buf = zuvo_try_blockalign(bs, pnum);
    if (!buf) {
        return -ENOMEM;
    }
    ZUVOIOVector ziov;
    zuvo_iovec_init_buf(&ziov, buf, pnum);
    ret = bdrv_driver_preadv(bs, 0, pnum, &ziov, 0, 0);
    if (ret >= 0) {
        ret = buffer_is_zero_ool(buf, pnum);
    }
    zuvo_vfree(buf);
    return ret;
}
