// zcow2's guard against writes over its own metadata, and the walk that
// adds, drops or re-checks the references of one L1 table with its L2
// tables.
#include "util/osdep.h"
#include "block/zcow2.h"
#include "block/zcow2-cache.h"
#include "block/block-io.h"
#include "util/host-utils.h"

namespace
{

BDRVZcow2State *state_of(BlockDriverState *bs)
{
    return static_cast<BDRVZcow2State *>(bs->opaque);
}

// Indexed by bit number, not by mask: zcow2_metadata_overlap_name turns the one into the other.
// The order must follow the ZCOW2_OL_* bits; the static_assert notices a missing name, but not two
// swapped ones.
constexpr const char *metadata_ol_names[] = {
    "zcow2_header",      "active L1 table",   "active L2 table",
    "refcount table",    "refcount block",    "snapshot table",
    "inactive L1 table", "inactive L2 table", "bitmap directory",
};
static_assert(sizeof(metadata_ol_names) / sizeof(metadata_ol_names[0]) == ZCOW2_OL_MAX_BITNR);

// A byte range whose end saturates at 2^64 - 1, so that ranges built from
// unchecked file fields never wrap around.
struct Range {
    uint64_t start, end; // end exclusive, or UINT64_MAX
};

// The unsigned sum wraps when it passes 2^64, and a sum below offset shows it. For example
// 0xFFFFFFFFFFFFF000 + 0x2000 gives 0x1000, so the end becomes UINT64_MAX.
Range make_range(uint64_t offset, uint64_t size)
{
    uint64_t end = offset + size;
    return {offset, end < offset ? UINT64_MAX : end};
}

// Ranges that only touch do not overlap: [0, 0x10000) and [0x10000, 0x20000) fail the second test.
// An empty range strictly inside another one would pass both tests, so callers must rule out empty
// ranges first.
bool overlaps(Range a, Range b)
{
    return a.start < b.end && b.start < a.end;
}

} // namespace

// Returns 0 if nothing is hit, the single ZCOW2_OL_* bit of the first structure hit, or a negative
// errno if a snapshot's L1 table cannot be validated, allocated or read. Callers must therefore
// tell positive from negative results. Bits set in ign are not tested.
int coroutine_fn zcow2_check_metadata_overlap(BlockDriverState *bs, int ign, int64_t offset,
                                              int64_t size)
{
    BDRVZcow2State *s = state_of(bs);
    int chk = s->overlap_check & ~ign;
    if (!size) {
        return 0;
    }
    // The first cluster begins at 0, so a range can touch it only by starting in it. The cast
    // turns a negative offset into a huge number, which does not match.
    if (chk & ZCOW2_OL_MAIN_HEADER) {
        // Only the start counts.
        if ((uint64_t)offset < (uint64_t)s->cluster_size) {
            return ZCOW2_OL_MAIN_HEADER;
        }
    }

    // Whole clusters.
    uint64_t csize = (uint64_t)s->cluster_size;
    // Widens the request to cluster bounds; the masks need a power-of-two cluster size. With 64
    // KiB clusters, offset 0x1F000 and size 0x2000 give start 0x10000 and len (0xF000 + 0x2000 +
    // 0xFFFF) & ~0xFFFF = 0x20000, so both touched clusters are covered.
    uint64_t start = (uint64_t)offset & ~(csize - 1);
    uint64_t len = ((uint64_t)offset_into_cluster(s, offset) + (uint64_t)size + csize - 1) &
                   ~(csize - 1);
    Range req = make_range(start, len);
    auto hit = [&](uint64_t o, uint64_t n) { return n && overlaps(req, make_range(o, n)); };

    // The table's length is in entries of 8 bytes and is not rounded up. As the request is
    // rounded, a write behind the last entry but in the same cluster still counts as a hit.
    if ((chk & ZCOW2_OL_ACTIVE_L1) && s->l1_size &&
        hit(s->l1_table_offset, (uint64_t)s->l1_size * 8)) {
        return ZCOW2_OL_ACTIVE_L1;
    }
    if ((chk & ZCOW2_OL_REFCOUNT_TABLE) && s->refcount_table_size &&
        hit(s->refcount_table_offset, (uint64_t)s->refcount_table_size * 8)) {
        return ZCOW2_OL_REFCOUNT_TABLE;
    }
    if ((chk & ZCOW2_OL_SNAPSHOT_TABLE) && s->snapshots_size &&
        hit(s->snapshots_offset, (uint64_t)s->snapshots_size)) {
        return ZCOW2_OL_SNAPSHOT_TABLE;
    }
    if ((chk & ZCOW2_OL_INACTIVE_L1) && s->snapshots) {
        for (unsigned i = 0; i < s->nb_snapshots; i++) {
            if (s->snapshots[i].l1_size &&
                hit(s->snapshots[i].l1_table_offset, (uint64_t)s->snapshots[i].l1_size * 8)) {
                return ZCOW2_OL_INACTIVE_L1;
            }
        }
    }
    // Entries in memory are in host byte order and carry flags, which the mask removes. An offset
    // of 0 means that no L2 table exists there, and must not be taken for a table at the start of
    // the file.
    if ((chk & ZCOW2_OL_ACTIVE_L2) && s->l1_table) {
        for (int i = 0; i < s->l1_size; i++) {
            uint64_t l2 = s->l1_table[i] & L1E_OFFSET_MASK;
            if (l2 && hit(l2, csize)) {
                return ZCOW2_OL_ACTIVE_L2;
            }
        }
    }
    if ((chk & ZCOW2_OL_REFCOUNT_BLOCK) && s->refcount_table) {
        // The loop below includes max_refcount_table_index itself, so the index has to lie inside
        // the table.
        assert(s->max_refcount_table_index < s->refcount_table_size);
        for (uint32_t i = 0; i <= s->max_refcount_table_index; i++) {
            uint64_t rb = s->refcount_table[i] & REFT_OFFSET_MASK;
            if (rb && hit(rb, csize)) {
                return ZCOW2_OL_REFCOUNT_BLOCK;
            }
        }
    }
    if ((chk & ZCOW2_OL_INACTIVE_L2) && s->snapshots) {
        for (unsigned i = 0; i < s->nb_snapshots; i++) {
            uint64_t l1_ofs = s->snapshots[i].l1_table_offset;
            uint32_t l1_sz = s->snapshots[i].l1_size;
            // The limits are checked before l1_sz decides the size of the allocation and the read.
            // A bad snapshot table ends the whole check with an error instead of being skipped, so
            // zcow2_pre_write_overlap_check refuses the write too.
            int ret = zcow2_validate_table(bs, l1_ofs, l1_sz, sizeof(uint64_t), ZCOW_MAX_L1_SIZE,
                                           "", nullptr);
            if (ret < 0) {
                return ret;
            }
            uint64_t l1_sz2 = (uint64_t)l1_sz * sizeof(uint64_t);
            // Freed on every way out of the loop body, including the return on a hit. An empty
            // table leaves this null without being out of memory, which is why the test below
            // looks at the size as well.
            g_autofree uint64_t *l1 = l1_sz2 ? static_cast<uint64_t *>(g_try_malloc(l1_sz2))
                                             : nullptr;
            if (l1_sz2 && !l1) {
                return -ENOMEM;
            }
            ret = bdrv_co_pread(bs->file, (int64_t)l1_ofs, (int64_t)l1_sz2, l1, 0);
            if (ret < 0) {
                return ret;
            }
            for (uint32_t j = 0; j < l1_sz; j++) {
                // This copy stays in the big-endian order of the file, so each entry is converted
                // as it is looked at.
                uint64_t l2 = zcow2_be64(l1[j]) & L1E_OFFSET_MASK;
                if (l2 && hit(l2, csize)) {
                    return ZCOW2_OL_INACTIVE_L2;
                }
            }
        }
    }
    // The directory's offset and size count only while the autoclear bit is set; a size of 0 is
    // turned down by hit.
    if ((chk & ZCOW2_OL_BITMAP_DIRECTORY) && (s->autoclear_features & ZCOW2_AUTOCLEAR_BITMAPS) &&
        hit(s->bitmap_directory_offset, s->bitmap_directory_size)) {
        return ZCOW2_OL_BITMAP_DIRECTORY;
    }
    return 0;
}

// The lowest set bit picks the name: mask 4 has bit number 2, the active L2 table. A mask of 0 has
// no name, so callers pass only a positive result of zcow2_check_metadata_overlap.
const char *zcow2_metadata_overlap_name(int mask)
{
    int metadata_ol_bitnr = ctz32((uint32_t)mask);
    assert(metadata_ol_bitnr < ZCOW2_OL_MAX_BITNR);
    return metadata_ol_names[metadata_ol_bitnr];
}

// Returns 0 if the write may go ahead. A hit is reported as corruption and becomes -EIO, while an
// error of the check itself is passed on without such a report.
int coroutine_fn zcow2_pre_write_overlap_check(BlockDriverState *bs, int ign, int64_t offset,
                                               int64_t size, bool data_file)
{
    if (data_file && has_data_file(bs)) {
        // That file holds no metadata.
        return 0;
    }
    int ret = zcow2_check_metadata_overlap(bs, ign, offset, size);
    if (ret < 0) {
        return ret;
    }
    if (ret > 0) {
        zcow2_signal_corruption(bs, true, offset, size,
                                "Preventing invalid write on metadata (overlaps with %s)",
                                zcow2_metadata_overlap_name(ret));
        return -EIO;
    }
    return 0;
}

// An addend of 1 takes a reference, -1 drops one, and 0 changes no count but brings the COPIED
// flags back in line with the counts. For each L1 entry the clusters behind the L2 entries come
// first, then the L2 table's own cluster. Counts changed before a failure are not rolled back.
int coroutine_fn zcow2_update_snapshot_refcount(BlockDriverState *bs, int64_t l1_table_offset,
                                                int l1_size, int addend, unsigned flags)
{
    BDRVZcow2State *s = state_of(bs);
    assert(addend >= -1 && addend <= 1);
    const bool decrease = addend < 0;
    const bool flush = !(flags & ZCOW2_WALK_NO_FLUSH);
    const bool unnamed = flags & ZCOW2_WALK_UNNAMED;
    uint64_t *l1_table = nullptr;
    uint64_t *l2_slice = nullptr;
    bool l1_allocated = false, l1_modified = false;
    // L2 tables go through the cache in slices. With 64 KiB clusters, 512 entries per slice and 8
    // bytes per entry, a slice has 4096 bytes and a table 16 slices.
    int slice_size2 = s->l2_slice_size * (int)l2_entry_size(s);
    // 64-bit words per L2 entry: the first holds the flags and offset.
    const size_t stride = l2_entry_size(s) / sizeof(uint64_t);
    int n_slices = s->cluster_size / slice_size2;
    // The counts of one run of entries whose clusters follow each other.
    g_autofree uint64_t *counts = g_new(uint64_t, s->l2_slice_size);
    int ret = 0;

    // Holds back the discards of freed clusters until the walk is over; the code after the fail
    // label clears it again on every path.
    s->cache_discards = true;

    // The active table is changed in place, so the driver sees new flags at once. Any other table
    // is a private copy read from the file.
    if ((uint64_t)l1_table_offset == s->l1_table_offset) {
        assert(l1_size == s->l1_size);
        l1_table = s->l1_table;
    } else {
        size_t l1_size2 = (size_t)l1_size * sizeof(uint64_t);
        l1_table = l1_size2 ? static_cast<uint64_t *>(g_try_malloc0(l1_size2)) : nullptr;
        if (l1_size2 && !l1_table) {
            ret = -ENOMEM;
            goto fail;
        }
        l1_allocated = true;
        ret = bdrv_co_pread(bs->file, l1_table_offset, (int64_t)l1_size2, l1_table, 0);
        if (ret < 0) {
            goto fail;
        }
        // Brings the copy into host byte order, as s->l1_table already is, so that the walk can
        // treat both alike.
        for (int i = 0; i < l1_size; i++) {
            l1_table[i] = zcow2_be64(l1_table[i]);
        }
    }

    for (int i = 0; i < l1_size; i++) {
        uint64_t l2_offset = l1_table[i];
        if (!l2_offset) {
            continue;
        }
        // Kept with its flags, while l2_offset loses them and gets COPIED back only for a count of
        // 1. Comparing the two at the end of the round tells whether the L1 entry changed.
        uint64_t old_l2_offset = l2_offset;
        l2_offset &= L1E_OFFSET_MASK;
        if (offset_into_cluster(s, l2_offset)) {
            zcow2_signal_corruption(bs, true, -1, -1,
                                    "L2 table offset %#" PRIx64 " unaligned (L1 index: %#x)",
                                    l2_offset, i);
            ret = -EIO;
            goto fail;
        }

        for (int slice = 0; slice < n_slices; slice++) {
            // Takes a cache reference that has to be given back: after the slice is done, or at
            // the fail label, which takes a non-null l2_slice as a reference still held.
            ret = zcow2_cache_get(bs, s->l2_table_cache, l2_offset + slice * slice_size2,
                                  reinterpret_cast<void **>(&l2_slice));
            if (ret < 0) {
                goto fail;
            }
            // Sets the COPIED flags of the N entries from J on by their
            // counts.  No cache is used in between, so the order of the
            // two caches needs setting once for them.
            auto settle = [&](int j, int n) {
                bool changed = false;
                for (int e = j; e < j + n; e++) {
                    // COPIED stands for a count of exactly 1. Taking a snapshot moves a count from
                    // 1 to 2 and clears the flag; dropping it moves 2 back to 1 and sets the flag
                    // again.
                    uint64_t old_entry = zcow2_be64(l2_slice[(size_t)e * stride]);
                    uint64_t entry = (old_entry & ~ZCOW_OFLAG_COPIED) |
                                     (counts[e - j] == 1 ? ZCOW_OFLAG_COPIED : 0);
                    if (entry != old_entry) {
                        // When references are added, the raised counts have to reach the disk
                        // before the entries that rely on them, so the L2 cache is made to wait
                        // for the refcount blocks.
                        if (addend > 0 && !changed && !unnamed) {
                            zcow2_cache_set_dependency(bs, s->l2_table_cache,
                                                       s->refcount_block_cache);
                        }
                        l2_slice[(size_t)e * stride] = zcow2_be64(entry);
                        changed = true;
                    }
                }
                if (changed) {
                    zcow2_cache_entry_mark_dirty(s->l2_table_cache, l2_slice);
                }
            };
            // The step is left to the cases, as a run of normal clusters advances j by more than
            // one.
            for (int j = 0; j < s->l2_slice_size;) {
                // COPIED is taken out so that it cannot split a run below; settle works out its
                // new value from the counts.
                uint64_t entry = get_l2_entry(s, l2_slice, j) & ~ZCOW_OFLAG_COPIED;
                ZCow2ClusterType type = zcow2_get_cluster_type(bs, entry);
                switch (type) {
                case ZCOW2_CLUSTER_COMPRESSED:
                    if (addend != 0) {
                        uint64_t coffset;
                        int csize;
                        zcow2_parse_compressed_l2_entry(bs, entry, &coffset, &csize);
                        ret = zcow2_update_refcount(bs, (int64_t)coffset, csize, 1, decrease,
                                                    ZCOW2_DISCARD_SNAPSHOT, unnamed);
                        if (ret < 0) {
                            goto fail;
                        }
                    }
                    // Never COPIED.
                    counts[0] = 2;
                    // The 2 is no real count: settle sets the flag for 1 only, so any other value
                    // clears it.
                    settle(j, 1);
                    j++;
                    break;
                case ZCOW2_CLUSTER_NORMAL:
                case ZCOW2_CLUSTER_ZERO_ALLOC: {
                    uint64_t host = entry & L2E_OFFSET_MASK;
                    if (offset_into_cluster(s, host)) {
                        zcow2_signal_corruption(bs, true, -1, -1,
                                                "Cluster allocation offset %#" PRIx64
                                                " unaligned (L2 offset: %#" PRIx64
                                                ", L2 index: %#x)",
                                                host, l2_offset, slice * s->l2_slice_size + j);
                        ret = -EIO;
                        goto fail;
                    }
                    int64_t first = (int64_t)(host >> s->cluster_bits);
                    assert(first);
                    // The entries after it whose clusters follow on are
                    // counted in one go: they are all different clusters,
                    // so this is the same as one entry after the other.
                    // An entry whose flags are the same and whose offset is
                    // n clusters on is of the same type; the offset field
                    // must not carry into the flags.
                    int n = 1;
                    // Two bounds: the rest of the slice, and the clusters left before the offset
                    // field is full. At j = 500 of 512 entries at most 12 are taken; a host offset
                    // in the last cluster the field can hold gives 0 + 1, a run of one.
                    int limit = (int)MIN((uint64_t)(s->l2_slice_size - j),
                                         ((L2E_OFFSET_MASK - host) >> s->cluster_bits) + 1);
                    const uint64_t step = (uint64_t)1 << s->cluster_bits;
                    // Compares the whole first word, flags included. With 64 KiB clusters, entries
                    // at 0x50000, 0x60000 and 0x80000 give n = 2, since the third is compared with
                    // 0x70000; it starts the next run.
                    for (uint64_t want = entry + step;
                         n < limit &&
                         (zcow2_be64(l2_slice[(size_t)(j + n) * stride]) & ~ZCOW_OFLAG_COPIED) == want;
                         want += step) {
                        n++;
                    }
                    int64_t done = 0;
                    if (addend != 0) {
                        ret = zcow2_update_cluster_refcount_run(bs, first, n, 1, decrease,
                                                                ZCOW2_DISCARD_SNAPSHOT, unnamed,
                                                                counts, &done);
                    } else {
                        ret = zcow2_get_refcount_run(bs, first, n, counts, &done);
                    }
                    // Comes before the error test on purpose. If a run of 8 fails after 5 counts,
                    // those 5 entries still get flags that match their new counts.
                    settle(j, (int)done);
                    if (ret < 0) {
                        goto fail;
                    }
                    j += n;
                    break;
                }
                // No host cluster stands behind these entries, so there is nothing to count, and a
                // COPIED flag found on them is cleared.
                case ZCOW2_CLUSTER_ZERO_PLAIN:
                case ZCOW2_CLUSTER_UNALLOCATED:
                    counts[0] = 0;
                    settle(j, 1);
                    j++;
                    break;
                default:
                    abort();
                }
            }
            zcow2_cache_put(s->l2_table_cache, reinterpret_cast<void **>(&l2_slice));
        }

        uint64_t refcount;
        if (addend != 0) {
            int64_t done;
            // No counts are asked for here, because the lookup below is needed for an addend of 0
            // as well.
            ret = zcow2_update_cluster_refcount_run(bs, (int64_t)(l2_offset >> s->cluster_bits),
                                                    1, 1, decrease, ZCOW2_DISCARD_SNAPSHOT,
                                                    unnamed, nullptr, &done);
            if (ret < 0) {
                goto fail;
            }
        }
        ret = zcow2_get_refcount(bs, (int64_t)(l2_offset >> s->cluster_bits), &refcount);
        if (ret < 0) {
            goto fail;
        }
        if (refcount == 1) {
            l2_offset |= ZCOW_OFLAG_COPIED;
        }
        if (l2_offset != old_l2_offset) {
            l1_table[i] = l2_offset;
            l1_modified = true;
        }
    }

    // The image lock is held: write the caches and flush the file below
    // directly rather than through a flush of this node.  Dropped counts
    // reach the disk before their clusters are discarded.  Without the
    // flush the caches are written only ahead of a changed L1 table, so
    // that it still follows the counts and entries it relies on.
    if (flush || (addend >= 0 && l1_modified)) {
        ret = zcow2_write_caches(bs);
    }
    // Only a decrease frees clusters to discard, so only it has to flush before the discards; the
    // other walks flush once at the end, after the L1 table.
    if (ret == 0 && decrease && flush) {
        ret = bdrv_co_flush(bs->file->bs);
    }
// Reached on success too; from here on ret decides what is still done.
fail:
    if (l2_slice) {
        zcow2_cache_put(s->l2_table_cache, reinterpret_cast<void **>(&l2_slice));
    }
    s->cache_discards = false;
    zcow2_process_discards(bs, ret);

    // With -1 the snapshot goes away: its table is not rewritten.  The
    // flags in the L1 table and in the L2 tables do not depend on each
    // other, so one flush covers both.
    if (ret == 0 && addend >= 0 && l1_modified) {
        // Swapped for the write and swapped back before the result is looked at, since l1_table
        // may be s->l1_table, which the driver reads in host order. In between, the held image
        // lock has to keep its readers out.
        for (int i = 0; i < l1_size; i++) {
            l1_table[i] = zcow2_be64(l1_table[i]);
        }
        ret = bdrv_co_pwrite(bs->file, l1_table_offset, (int64_t)l1_size * 8, l1_table, 0);
        for (int i = 0; i < l1_size; i++) {
            l1_table[i] = zcow2_be64(l1_table[i]);
        }
        ret = ret < 0 ? ret : 0;
    }
    if (ret == 0 && addend >= 0 && flush) {
        ret = bdrv_co_flush(bs->file->bs);
    }
    // The active table belongs to s and must stay.
    if (l1_allocated) {
        g_free(l1_table);
    }
    return ret;
}
