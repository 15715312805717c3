// zcow2 L2 changes without guest data: discarding clusters, zeroing a
// range (by subcluster with extended entries), and expanding zero
// clusters into zero-filled clusters for images without a zero flag.
#include "util/osdep.h"
#include "block/zcow2.h"
#include "block/zcow2-cache.h"
#include "block/block.h"
#include "block/block-io.h"
#include "block/block_int-io.h"
#include "util/error.h"

#include <functional>
#include <vector>

namespace
{

BDRVZcow2State *state_of(BlockDriverState *bs)
{
    return static_cast<BDRVZcow2State *>(bs->opaque);
}

// Plain zero and unallocated entries name no host cluster, so they have nothing to give back when
// the entry changes.
bool cluster_type_allocated(ZCow2ClusterType t)
{
    return t == ZCOW2_CLUSTER_ZERO_ALLOC || t == ZCOW2_CLUSTER_NORMAL ||
           t == ZCOW2_CLUSTER_COMPRESSED;
}

// Stores ENTRY and BITMAP (extended entries only) when either changes;
// says whether it did.
bool update_entry(BDRVZcow2State *s, uint64_t *l2_slice, int idx, uint64_t old_entry,
                  uint64_t old_bitmap, uint64_t entry, uint64_t bitmap)
{
    // An unchanged entry leaves the slice clean and makes change_in_l2_slice skip the release.
    // Discarding the same range twice therefore drops the reference once: the second pass finds
    // the entry already in its final form.
    if (entry == old_entry && bitmap == old_bitmap) {
        return false;
    }
    zcow2_cache_entry_mark_dirty(s->l2_table_cache, l2_slice);
    set_l2_entry(s, l2_slice, idx, entry);
    // Standard entries have no bitmap to store. For them the callers hand the old bitmap back
    // unchanged, so the comparison above rests on the entry alone.
    if (has_subclusters(s)) {
        set_l2_bitmap(s, l2_slice, idx, bitmap);
    }
    return true;
}

// Gives up the reference of a changed entry, or (KEEP) only passes the
// discard on to the file.
void coroutine_fn release_cluster(BlockDriverState *bs, uint64_t old_entry, ZCow2ClusterType type,
                                  bool keep, zcow2_discard_type dtype)
{
    BDRVZcow2State *s = state_of(bs);
    // A kept cluster is still named by its L2 entry, so its reference count must not drop, and
    // only the masked host offset is passed on, for one whole cluster. The other branch needs the
    // complete old entry, since the stored one may already be 0.
    if (keep) {
        zcow2_discard_cluster(bs, old_entry & L2E_OFFSET_MASK, s->cluster_size, type, dtype);
    } else {
        zcow2_free_any_cluster(bs, old_entry, dtype);
    }
}

// What becomes of one entry: its new value and bitmap, whether its
// cluster is released afterwards, and whether only as a discard (KEEP).
struct EntryChange {
    uint64_t entry;
    uint64_t bitmap;
    // Looked at only when the entry or bitmap really changed, so DECIDE may set it without
    // checking for that.
    bool release;
    // Has an effect only together with release. DECIDE must then leave the host offset in the new
    // entry, because the reference stays with it.
    bool keep;
};

// Walks at most NB_CLUSTERS entries of the slice of OFFSET with DECIDE,
// storing each changed entry before its cluster is released; the number
// of entries walked.
int coroutine_fn change_in_l2_slice(
    BlockDriverState *bs, uint64_t offset, uint64_t nb_clusters, zcow2_discard_type dtype,
    const std::function<EntryChange(uint64_t, uint64_t, ZCow2ClusterType)> &decide)
{
    BDRVZcow2State *s = state_of(bs);
    uint64_t *l2_slice = nullptr;
    int l2_index = 0;
    int ret = get_cluster_table(bs, offset, &l2_slice, &l2_index);
    if (ret < 0) {
        return ret;
    }
    // The walk stops at the end of the slice, and the caller loops with the returned count. With
    // 4096 entries per slice, l2_index 4094 and nb_clusters 5, n is 2, and the remaining 3
    // clusters are handled by the next call, which looks up the next slice.
    int n = (int)MIN(nb_clusters, (uint64_t)(s->l2_slice_size - l2_index));
    for (int i = 0; i < n; i++) {
        uint64_t old_entry = get_l2_entry(s, l2_slice, l2_index + i);
        uint64_t old_bitmap = get_l2_bitmap(s, l2_slice, l2_index + i);
        ZCow2ClusterType type = zcow2_get_cluster_type(bs, old_entry);
        EntryChange c = decide(old_entry, old_bitmap, type);
        // The entry changes before the reference goes.
        if (!update_entry(s, l2_slice, l2_index + i, old_entry, old_bitmap, c.entry, c.bitmap)) {
            continue;
        }
        if (c.release) {
            release_cluster(bs, old_entry, type, c.keep, dtype);
        }
    }
    // Nothing between the lookup and this point leaves the function, so the slice obtained above
    // is given back exactly once.
    zcow2_cache_put(s->l2_table_cache, reinterpret_cast<void **>(&l2_slice));
    return n;
}

int coroutine_fn discard_in_l2_slice(BlockDriverState *bs, uint64_t offset, uint64_t nb_clusters,
                                     zcow2_discard_type dtype, bool full_discard)
{
    BDRVZcow2State *s = state_of(bs);
    return change_in_l2_slice(
        bs, offset, nb_clusters, dtype,
        [&](uint64_t old_entry, uint64_t old_bitmap, ZCow2ClusterType type) {
            // The reference is kept only for a guest request, with discard_no_unref set, on a
            // COPIED cluster, one that no other table shares. Compressed entries are excluded
            // because their offset does not stand for a whole cluster of their own. A full discard
            // always gives the cluster up.
            bool keep = (old_entry & ZCOW_OFLAG_COPIED) && type != ZCOW2_CLUSTER_COMPRESSED &&
                        !full_discard && s->discard_no_unref && dtype == ZCOW2_DISCARD_REQUEST;
            EntryChange c{old_entry, old_bitmap, true, keep};
            if (full_discard) {
                // A full discard leaves the entry unallocated, so a backing file shows through
                // again. The branches below make the range read as zeros where the format can say
                // so.
                c.entry = 0;
                c.bitmap = 0;
            } else if (bs->backing || cluster_type_allocated(type)) {
                // An unallocated or plain zero entry without a backing file already reads as
                // zeros. It skips this branch, stays as it is and causes no metadata write.
                if (has_subclusters(s)) {
                    c.entry = keep ? old_entry : 0;
                    c.bitmap = ZCOW_L2_BITMAP_ALL_ZEROES;
                } else if (s->zcow_version >= 3) {
                    // For a COPIED entry with host offset 0x50000, keep gives 0x50000 with COPIED
                    // and ZERO both set, so the cluster remains reserved. Without keep only ZERO
                    // is left and the cluster is freed.
                    c.entry = keep ? old_entry | ZCOW_OFLAG_ZERO : ZCOW_OFLAG_ZERO;
                } else {
                    // Version 2 has no zero flag, so the entry becomes unallocated and reads fall
                    // through to a backing file if there is one. zcow2_subcluster_zeroize turns
                    // that case away before it gets here.
                    c.entry = 0;
                }
            }
            return c;
        });
}

int coroutine_fn zero_in_l2_slice(BlockDriverState *bs, uint64_t offset, uint64_t nb_clusters,
                                  int flags)
{
    BDRVZcow2State *s = state_of(bs);
    return change_in_l2_slice(
        bs, offset, nb_clusters, ZCOW2_DISCARD_REQUEST,
        [&](uint64_t old_entry, uint64_t old_bitmap, ZCow2ClusterType type) {
            // A compressed entry is dropped whatever the flags say, since it cannot stay in place
            // beside a zero mark. Other allocated clusters are given up only when the caller
            // allows unmapping; otherwise they stay reserved under the zero mark.
            bool unmap = type == ZCOW2_CLUSTER_COMPRESSED ||
                         ((flags & BDRV_REQ_MAY_UNMAP) && cluster_type_allocated(type));
            bool keep = s->discard_no_unref && type != ZCOW2_CLUSTER_COMPRESSED &&
                        (old_entry & ZCOW_OFLAG_COPIED);
            EntryChange c{old_entry, old_bitmap, unmap, keep};
            // With unmap and no keep, a normal entry at 0x50000 becomes just the zero mark. With
            // keep, or without unmap, the offset survives and the zero mark is added to it.
            if (unmap && !keep) {
                c.entry = 0;
            }
            if (has_subclusters(s)) {
                c.bitmap = ZCOW_L2_BITMAP_ALL_ZEROES;
            } else {
                c.entry |= ZCOW_OFLAG_ZERO;
            }
            return c;
        });
}

// Zeroes part of one cluster through its bitmap. The range must lie inside a single cluster and be
// shorter than it, so this can only be used with extended entries; whole clusters go through
// zero_in_l2_slice.
int coroutine_fn zero_l2_subclusters(BlockDriverState *bs, uint64_t offset,
                                     unsigned nb_subclusters)
{
    BDRVZcow2State *s = state_of(bs);
    unsigned sc = offset_to_sc_index(s, (int64_t)offset);
    assert(nb_subclusters > 0 && nb_subclusters < (unsigned)s->subclusters_per_cluster);
    assert(sc + nb_subclusters <= (unsigned)s->subclusters_per_cluster);
    assert(offset_into_cluster(s, (int64_t)offset) % s->subcluster_size == 0);

    uint64_t *l2_slice = nullptr;
    int l2_index = 0;
    int ret = get_cluster_table(bs, offset, &l2_slice, &l2_index);
    if (ret < 0) {
        return ret;
    }
    uint64_t entry = get_l2_entry(s, l2_slice, l2_index);
    if (zcow2_get_cluster_type(bs, entry) == ZCOW2_CLUSTER_COMPRESSED) {
        // A compressed cluster cannot be zeroed in part.
        ret = -ENOTSUP;
    } else {
        uint64_t old_bitmap = get_l2_bitmap(s, l2_slice, l2_index);
        // Both halves of the bitmap have to change together, as a subcluster must not be marked
        // zero and allocated at once. For sc 4 and nb_subclusters 3, the zero bits of subclusters
        // 4 to 6 are set and their allocation bits cleared. The entry keeps its host cluster for
        // the other subclusters.
        uint64_t bitmap = (old_bitmap | zcow_sub_zero_range(sc, sc + nb_subclusters)) &
                          ~zcow_sub_alloc_range(sc, sc + nb_subclusters);
        update_entry(s, l2_slice, l2_index, entry, old_bitmap, entry, bitmap);
        ret = 0;
    }
    zcow2_cache_put(s->l2_table_cache, reinterpret_cast<void **>(&l2_slice));
    return ret;
}

// Where the zeros of one expanded entry go, and what its entry becomes.
struct ZeroExpansion {
    // The cluster came from the allocator (freed again on failure).
    bool fresh = false;
    // The zero entry's own cluster, which keeps its bytes for the other
    // tables that point to it; it loses the references of this table.
    int64_t released = -1;
    // Valid only when expand_zero_entry returned 0.
    uint64_t entry = 0;
};

// A zero entry's cluster is zeroed where it lies only when every reference
// to it comes through this L2 table (its count is at most the table's):
// any other table still pointing to it reads its bytes, so such an entry
// gets a fresh cluster holding as many references as the table, and the
// old one drops as many. An entry is COPIED only where the count of its
// cluster is 1.
int coroutine_fn expand_zero_entry(BlockDriverState *bs, uint64_t entry, ZCow2ClusterType type,
                                   uint64_t l2_refcount, uint64_t l2_offset, int l2_index,
                                   bool is_active, ZeroExpansion *x)
{
    BDRVZcow2State *s = state_of(bs);
    int64_t offset = (int64_t)(entry & L2E_OFFSET_MASK);
    auto unaligned = [&] {
        zcow2_signal_corruption(bs, true, -1, -1,
                                "Cluster allocation offset %#" PRIx64
                                " unaligned (L2 offset: %#" PRIx64 ", L2 index: %#x)",
                                (uint64_t)offset, l2_offset, l2_index);
        return -EIO;
    };
    // Counts the references of the cluster the new entry will name: those of the table for a fresh
    // cluster, or the cluster's own count when it is zeroed in place.
    uint64_t count = l2_refcount;
    if (type == ZCOW2_CLUSTER_ZERO_ALLOC) {
        if (offset_into_cluster(s, offset)) {
            return unaligned();
        }
        uint64_t refcount;
        int ret = zcow2_get_refcount(bs, offset >> s->cluster_bits, &refcount);
        if (ret < 0) {
            return ret;
        }
        // With a table count of 1 and a cluster count of 3, two references come from elsewhere:
        // the entry moves to a fresh cluster and the old count later drops to 2. With both counts
        // at 2, every reference comes through this table and the cluster is zeroed where it lies.
        if (refcount <= l2_refcount) {
            count = refcount;
        } else {
            x->released = offset;
        }
    }
    x->fresh = type == ZCOW2_CLUSTER_ZERO_PLAIN || x->released >= 0;
    if (x->fresh) {
        offset = zcow2_alloc_clusters(bs, s->cluster_size);
        if (offset < 0) {
            return (int)offset;
        }
        // The allocator hands the cluster out with one reference, but each L1 entry that shares
        // this table needs one. A table count of 3 therefore adds 2.
        if (l2_refcount > 1) {
            int ret = zcow2_update_cluster_refcount(bs, offset >> s->cluster_bits, l2_refcount - 1,
                                                    false, ZCOW2_DISCARD_OTHER);
            if (ret < 0) {
                zcow2_free_clusters(bs, offset, s->cluster_size, ZCOW2_DISCARD_OTHER);
                return ret;
            }
        }
        if (offset_into_cluster(s, offset)) {
            int ret = unaligned();
            zcow2_free_clusters(bs, offset, s->cluster_size, ZCOW2_DISCARD_ALWAYS);
            return ret;
        }
        if (is_active) {
            // The table names the cluster only after its count is stored.
            int ret = zcow2_cache_set_dependency(bs, s->l2_table_cache, s->refcount_block_cache);
            if (ret < 0) {
                zcow2_free_clusters(bs, offset, s->cluster_size, ZCOW2_DISCARD_ALWAYS);
                return ret;
            }
        }
    }
    // Checked before the zeros are written, because a damaged offset could point at metadata that
    // the write would wipe out.
    int ret = zcow2_pre_write_overlap_check(bs, 0, offset, s->cluster_size, true);
    if (ret >= 0) {
        ret = bdrv_co_pwrite_zeroes(s->data_file, offset, s->cluster_size, (BdrvRequestFlags)0);
    }
    if (ret < 0) {
        // A cluster that was to be zeroed in place still belongs to its old entry, so only a fresh
        // one is freed.
        if (x->fresh) {
            zcow2_free_clusters(bs, offset, s->cluster_size, ZCOW2_DISCARD_ALWAYS);
        }
        return ret;
    }
    // COPIED permits writing in place, so neither the cluster nor the table naming it may be
    // shared. A cluster with count 1 under a table with count 2 gets the bare offset.
    x->entry =
        (count == 1 && l2_refcount == 1) ? (uint64_t)offset | ZCOW_OFLAG_COPIED : (uint64_t)offset;
    return 0;
}

// The old clusters of entries that moved to fresh ones give up the
// references of the table that no longer names them.
int coroutine_fn release_moved_clusters(BlockDriverState *bs, const std::vector<int64_t> &moved,
                                        uint64_t l2_refcount)
{
    BDRVZcow2State *s = state_of(bs);
    for (int64_t old : moved) {
        // Each old cluster loses as many references as the table has, since every L1 entry sharing
        // the table used to reach the cluster through it.
        int ret = zcow2_update_cluster_refcount(bs, old >> s->cluster_bits, l2_refcount, true,
                                                ZCOW2_DISCARD_OTHER);
        if (ret < 0) {
            return ret;
        }
    }
    return 0;
}

// Turns the zero entries reachable from one L1 table into unallocated
// entries (no backing) or zero-filled clusters.
int coroutine_fn expand_zero_clusters_in_l1(BlockDriverState *bs, uint64_t *l1_table, int l1_size,
                                            int64_t *visited, int64_t total,
                                            BlockDriverAmendStatusCB *status_cb, void *cb_opaque)
{
    BDRVZcow2State *s = state_of(bs);
    // Recognised by pointer, so the active table must be passed as s->l1_table itself. A copy of
    // it would be treated as a snapshot table and its L2 tables written past the cache.
    bool is_active = l1_table == s->l1_table;
    int slice_size_bytes = s->l2_slice_size * (int)l2_entry_size(s);
    // An L2 table fills one cluster and is handled slice by slice. With 64 KiB clusters and 4096
    // entries of 8 bytes, a slice is 32 KiB and there are 2 of them.
    int n_slices = s->cluster_size / slice_size_bytes;
    uint64_t *l2_slice = nullptr;
    std::vector<int64_t> moved;
    int ret = 0;
    if (!is_active) {
        // Inactive tables are read into this one private buffer, reused for every slice. For the
        // active table l2_slice points into the cache instead.
        l2_slice = static_cast<uint64_t *>(zuvo_try_blockalign(bs->file->bs, slice_size_bytes));
        if (!l2_slice) {
            return -ENOMEM;
        }
    }
    for (int i = 0; i < l1_size; i++) {
        uint64_t l2_offset = l1_table[i] & L1E_OFFSET_MASK;
        if (!l2_offset) {
            (*visited)++;
            // Progress counts L1 entries, so empty ones are reported too; otherwise visited would
            // never reach total.
            if (status_cb) {
                status_cb(bs, *visited, total, cb_opaque);
            }
            continue;
        }
        if (offset_into_cluster(s, (int64_t)l2_offset)) {
            zcow2_signal_corruption(bs, true, -1, -1,
                                    "L2 table offset %#" PRIx64 " unaligned (L1 index: %#x)",
                                    l2_offset, i);
            ret = -EIO;
            goto fail;
        }
        uint64_t l2_refcount;
        // Tells how many L1 entries share this table. A shared table is expanded on the first
        // visit, and later visits find no zero entries left in it.
        ret = zcow2_get_refcount(bs, (int64_t)(l2_offset >> s->cluster_bits), &l2_refcount);
        if (ret < 0) {
            goto fail;
        }
        for (int slice = 0; slice < n_slices; slice++) {
            uint64_t slice_offset = l2_offset + (uint64_t)slice * slice_size_bytes;
            bool changed = false;
            moved.clear();
            if (is_active) {
                ret = zcow2_cache_get(bs, s->l2_table_cache, slice_offset,
                                      reinterpret_cast<void **>(&l2_slice));
            } else {
                ret = bdrv_co_pread(bs->file, (int64_t)slice_offset, slice_size_bytes, l2_slice,
                                    (BdrvRequestFlags)0);
            }
            if (ret < 0) {
                goto fail;
            }
            for (int j = 0; j < s->l2_slice_size; j++) {
                uint64_t entry = get_l2_entry(s, l2_slice, j);
                ZCow2ClusterType type = zcow2_get_cluster_type(bs, entry);
                if (type != ZCOW2_CLUSTER_ZERO_PLAIN && type != ZCOW2_CLUSTER_ZERO_ALLOC) {
                    continue;
                }
                // Without a backing file, unallocated reads as zeros too.
                uint64_t new_entry = 0;
                // A plain zero entry without a backing file simply becomes 0. One that has a
                // cluster is expanded even without backing, so its allocation is not lost.
                if (type == ZCOW2_CLUSTER_ZERO_ALLOC || bs->backing) {
                    ZeroExpansion x;
                    // The index passed for error messages counts from the start of the whole
                    // table: slice 1, 4096 entries per slice and j 5 give 4101.
                    ret = expand_zero_entry(bs, entry, type, l2_refcount, l2_offset,
                                            slice * s->l2_slice_size + j, is_active, &x);
                    if (ret < 0) {
                        goto fail;
                    }
                    new_entry = x.entry;
                    if (x.released >= 0) {
                        moved.push_back(x.released);
                    }
                }
                set_l2_entry(s, l2_slice, j, new_entry);
                changed = true;
                if (is_active) {
                    // Dirty at once: a count dropped below makes the
                    // refcount blocks wait for this table.
                    zcow2_cache_entry_mark_dirty(s->l2_table_cache, l2_slice);
                    // The zeros must reach the disk before the entry that exposes the cluster
                    // without a zero flag, so the table waits for a flush.
                    zcow2_cache_depends_on_flush(s->l2_table_cache);
                    ret = release_moved_clusters(bs, moved, l2_refcount);
                    // Cleared before the result is checked, so no old cluster can be released a
                    // second time for a later entry.
                    moved.clear();
                    if (ret < 0) {
                        goto fail;
                    }
                }
            }
            if (is_active) {
                zcow2_cache_put(s->l2_table_cache, reinterpret_cast<void **>(&l2_slice));
            } else if (changed) {
                // A table written directly names only clusters whose counts
                // and zeros are stored, and the old clusters lose their
                // references only once it is.
                ret = zcow2_cache_flush(bs, s->refcount_block_cache);
                if (ret >= 0) {
                    // The write goes to an L2 table on purpose, and that table may also be in use
                    // by the active L1 table, so overlaps with both kinds are allowed. Any other
                    // metadata still stops it.
                    ret = zcow2_pre_write_overlap_check(
                        bs, ZCOW2_OL_INACTIVE_L2 | ZCOW2_OL_ACTIVE_L2, (int64_t)slice_offset,
                        slice_size_bytes, false);
                }
                if (ret >= 0) {
                    ret = bdrv_co_pwrite(bs->file, (int64_t)slice_offset, slice_size_bytes,
                                         l2_slice, (BdrvRequestFlags)0);
                }
                // The flush is needed only if old clusters are about to lose references. Were they
                // reused before the new table is on disk, the old table could still point to them
                // after a crash.
                if (ret >= 0 && !moved.empty()) {
                    ret = bdrv_co_flush(bs->file->bs);
                }
                if (ret >= 0) {
                    ret = release_moved_clusters(bs, moved, l2_refcount);
                }
                if (ret < 0) {
                    goto fail;
                }
            }
        }
        (*visited)++;
        if (status_cb) {
            status_cb(bs, *visited, total, cb_opaque);
        }
    }
    ret = 0;
// Success passes here as well. The private buffer of an inactive walk is freed once, at this
// point, while an active walk hands back a slice that an error left in use.
fail:
    if (l2_slice) {
        if (is_active) {
            zcow2_cache_put(s->l2_table_cache, reinterpret_cast<void **>(&l2_slice));
        } else {
            zuvo_vfree(l2_slice);
        }
    }
    return ret;
}

} // namespace

// Expands the active table first, then those of the snapshots, and flushes the counts last.
// Extended entries are ruled out because they hold their zero state in the bitmap, which this code
// does not convert.
int coroutine_fn zcow2_expand_zero_clusters(BlockDriverState *bs,
                                            BlockDriverAmendStatusCB *status_cb, void *cb_opaque)
{
    BDRVZcow2State *s = state_of(bs);
    assert(!has_subclusters(s));
    int64_t visited = 0, total = s->l1_size;
    if (status_cb) {
        for (unsigned i = 0; i < s->nb_snapshots; i++) {
            total += s->snapshots[i].l1_size;
        }
    }
    int ret = expand_zero_clusters_in_l1(bs, s->l1_table, s->l1_size, &visited, total, status_cb,
                                         cb_opaque);
    if (ret < 0) {
        return ret;
    }
    // The snapshot tables are handled on the file directly and may share L2
    // tables with the active one.
    ret = zcow2_cache_empty(bs, s->l2_table_cache);
    if (ret < 0) {
        return ret;
    }
    uint64_t *l1_table = nullptr;
    size_t l1_bytes = 0;
    for (unsigned i = 0; i < s->nb_snapshots && ret >= 0; i++) {
        Error *err = nullptr;
        // Bounds the size taken from the snapshot before it is used for the allocation, the read
        // and the cast to int below.
        ret = zcow2_validate_table(bs, s->snapshots[i].l1_table_offset, s->snapshots[i].l1_size,
                                   sizeof(uint64_t), ZCOW_MAX_L1_SIZE, "Snapshot L1 table", &err);
        if (ret < 0) {
            error_report_err(err);
            break;
        }
        size_t need = (size_t)s->snapshots[i].l1_size * sizeof(uint64_t);
        // One buffer serves all snapshots and only grows. For L1 sizes of 100, 40 and 300 entries
        // it is 800 bytes, stays 800, then becomes 2400.
        if (need > l1_bytes) {
            // The result goes to a separate pointer because a failed realloc leaves the old buffer
            // alive, and g_free below still has to release it.
            uint64_t *grown = static_cast<uint64_t *>(g_try_realloc(l1_table, need));
            if (!grown) {
                ret = -ENOMEM;
                break;
            }
            l1_table = grown;
            l1_bytes = need;
        }
        ret = bdrv_co_pread(bs->file, (int64_t)s->snapshots[i].l1_table_offset, (int64_t)need,
                            l1_table, (BdrvRequestFlags)0);
        if (ret < 0) {
            break;
        }
        for (uint32_t j = 0; j < s->snapshots[i].l1_size; j++) {
            // Converted in memory only. The L1 table is never written back, as expansion rewrites
            // L2 tables where they are and their offsets do not change.
            l1_table[j] = zcow2_be64(l1_table[j]);
        }
        ret = expand_zero_clusters_in_l1(bs, l1_table, (int)s->snapshots[i].l1_size, &visited,
                                         total, status_cb, cb_opaque);
    }
    g_free(l1_table);
    if (ret >= 0) {
        // Everything expanded is stored before a header can say that the
        // image has no zero flag.
        ret = zcow2_cache_flush(bs, s->refcount_block_cache);
    }
    return ret < 0 ? ret : 0;
}

int coroutine_fn zcow2_cluster_discard(BlockDriverState *bs, uint64_t offset, uint64_t bytes,
                                       zcow2_discard_type type, bool full_discard)
{
    BDRVZcow2State *s = state_of(bs);
    uint64_t end_offset = offset + bytes;
    // The start must be on a cluster boundary; the end may miss one only where the disk itself
    // ends. That last partial cluster is then discarded whole, since no guest data follows it.
    assert(offset_into_cluster(s, (int64_t)offset) == 0);
    assert(offset_into_cluster(s, (int64_t)end_offset) == 0 ||
           end_offset == (uint64_t)bs->total_sectors * BDRV_SECTOR_SIZE);

    zcow2_wait_for_dependencies(bs, offset, bytes);
    uint64_t nb_clusters = (uint64_t)size_to_clusters(s, bytes);
    // Discards are gathered while this is set and handled together after the walk. An error must
    // leave the loop by break, not return, so that the flag is cleared and the gathered discards
    // are dealt with.
    s->cache_discards = true;
    int ret = 0;
    while (nb_clusters > 0) {
        ret = discard_in_l2_slice(bs, offset, nb_clusters, type, full_discard);
        if (ret < 0) {
            break;
        }
        nb_clusters -= (uint64_t)ret;
        offset += (uint64_t)ret << s->cluster_bits;
        // The count of entries walked must not escape as the result, since callers expect 0 on
        // success.
        ret = 0;
    }
    s->cache_discards = false;
    zcow2_process_discards(bs, ret);
    return ret;
}

int coroutine_fn zcow2_subcluster_zeroize(BlockDriverState *bs, uint64_t offset, uint64_t bytes,
                                          int flags)
{
    BDRVZcow2State *s = state_of(bs);
    uint64_t end_offset = offset + bytes;
    uint64_t disk_end = (uint64_t)bs->total_sectors * BDRV_SECTOR_SIZE;
    assert(offset % s->subcluster_size == 0);
    assert(end_offset % s->subcluster_size == 0 || end_offset >= disk_end);

    zcow2_wait_for_dependencies(bs, offset, bytes);

    // A raw data file has to read the same as the guest's view without any L2 table, so the zeros
    // go into it as well. The L2 entries are still updated afterwards.
    if (s->autoclear_features & ZCOW2_AUTOCLEAR_DATA_FILE_RAW) {
        assert(has_data_file(bs));
        int ret = bdrv_co_pwrite_zeroes(s->data_file, (int64_t)offset, (int64_t)bytes,
                                        (BdrvRequestFlags)flags);
        if (ret < 0) {
            return ret;
        }
    }
    if (s->zcow_version < 3) {
        // No zero flag: only an image without backing reads zeros after a
        // discard.
        if (!bs->backing) {
            // Version 2 has no subclusters, so the alignment checked above is cluster alignment,
            // as zcow2_cluster_discard requires.
            return zcow2_cluster_discard(bs, offset, bytes, ZCOW2_DISCARD_REQUEST, false);
        }
        return -ENOTSUP;
    }

    // With 64 KiB clusters, 2 KiB subclusters and the range 60 KiB to 200 KiB, head is 4 KiB, tail
    // is 8 KiB and 2 whole clusters lie between. For 10 KiB to 20 KiB, MIN makes head the whole 10
    // KiB.
    uint64_t head = MIN(end_offset, ROUND_UP(offset, (uint64_t)s->cluster_size)) - offset;
    offset += head;
    uint64_t tail = 0;
    if (end_offset < disk_end) {
        // MAX keeps bytes already counted in head out of tail. When head took the whole range,
        // offset equals end_offset and tail is 0.
        tail = end_offset - MAX(offset, (uint64_t)start_of_cluster(s, (int64_t)end_offset));
    }
    end_offset -= tail;

    s->cache_discards = true;
    int ret = 0;
    if (head) {
        // offset has already moved past the head, so it is stepped back here. Rounding up covers a
        // range that ends at an unaligned end of the disk.
        ret = zero_l2_subclusters(bs, offset - head,
                                  (unsigned)DIV_ROUND_UP(head, (uint64_t)s->subcluster_size));
    }
    uint64_t nb_clusters = end_offset > offset
                               ? (uint64_t)size_to_clusters(s, end_offset - offset)
                               : 0;
    while (ret >= 0 && nb_clusters > 0) {
        ret = zero_in_l2_slice(bs, offset, nb_clusters, flags);
        if (ret < 0) {
            break;
        }
        nb_clusters -= (uint64_t)ret;
        offset += (uint64_t)ret << s->cluster_bits;
        ret = 0;
    }
    // A failure here, such as -ENOTSUP for a compressed last cluster, leaves the head and the
    // whole clusters already zeroed. The caller must expect a partly zeroed range on error.
    if (ret >= 0 && tail) {
        ret = zero_l2_subclusters(bs, end_offset,
                                  (unsigned)DIV_ROUND_UP(tail, (uint64_t)s->subcluster_size));
    }
    if (ret > 0) {
        ret = 0;
    }
    s->cache_discards = false;
    zcow2_process_discards(bs, ret);
    return ret;
}
