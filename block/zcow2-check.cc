// The consistency check of a zcow2 image: every reference the metadata
// makes is counted again from scratch, the result is compared with the
// stored reference counts, and on request the differences are repaired
// (counts, broken entries, COPIED flags).  A refcount structure that cannot
// be trusted is replaced as a whole by one written from the computed counts.
//
// The computed counts are kept in the encoding of a refcount block of the
// image's width and always in whole clusters of bytes, so the slice for one
// block is that block's finished on-disk content.
#include "util/osdep.h"
#include "block/zcow2.h"
#include "block/zcow2-cache.h"
#include "block/block.h"
#include "block/block-io.h"
#include "util/coroutine.h"
#include "util/cutils.h"
#include "util/error.h"
#include "util/error-report.h"

namespace
{

// Walk flag: also fill the fragmentation figures (active table only).
constexpr int CHECK_FRAG_INFO = 2;

// Bits 0 to 8 and 56 to 62. A set bit is reported as a corruption, but check_refcounts_l1 still
// follows the masked offset, so the tables below the entry are counted as well.
constexpr uint64_t L1E_RESERVED_MASK = UINT64_C(0x7f000000000001ff);
// Bits 1 to 8 and 56 to 61. Bits 0, 62 and 63 are left out of the mask, so an entry that sets them
// is not reported for it. The mask is not applied to compressed entries.
constexpr uint64_t L2E_RESERVED_MASK = UINT64_C(0x3f000000000001fe);
// The low nine bits. Unlike the two masks above, a hit here makes check_refblocks skip the entry
// and ask for a rebuild.
constexpr uint64_t REFT_RESERVED_MASK = UINT64_C(0x1ff);
// The largest snapshot L1 table the check reads: 32 MiB of entries.
constexpr uint32_t SNAPSHOT_L1_MAX_ENTRIES = 0x400000;

BDRVZcow2State *state_of(BlockDriverState *bs)
{
    return static_cast<BDRVZcow2State *>(bs->opaque);
}

// Bytes that ENTRIES computed counts take in the refcount-block encoding.
int64_t refcount_array_byte_size(BDRVZcow2State *s, int64_t entries)
{
    // The bound leaves room for the shift below: with an order of 6 the bit count stays under
    // 2^61, so neither it nor the rounding can overflow an int64_t.
    assert(entries >= 0 && entries < (INT64_C(1) << 55));
    // The shift gives bits, the division bytes, rounded up so that a partly used last byte is
    // included. With order 4 (16-bit counts) 100 entries take 1600 bits, or 200 bytes; with order
    // 0, 9 entries take 2 bytes.
    return DIV_ROUND_UP(entries << s->refcount_order, 8);
}

// Resizes the computed array to NEW_SIZE entries; what is added reads 0.
// On -ENOMEM nothing changed.
int realloc_refcount_array(BDRVZcow2State *s, void **array, int64_t *size, int64_t new_size)
{
    // Both sizes are rounded up to whole clusters. With 64 KiB clusters and 16-bit counts,
    // anything from 1 to 32768 entries takes 65536 bytes, so growth inside that range changes the
    // entry count without touching memory.
    int64_t old_bytes = ROUND_UP(refcount_array_byte_size(s, *size), (int64_t)s->cluster_size);
    int64_t new_bytes = ROUND_UP(refcount_array_byte_size(s, new_size), (int64_t)s->cluster_size);
    if (new_bytes == old_bytes && *array) {
        *size = new_size;
        return 0;
    }
    assert(new_bytes > 0);
    // Matters where size_t is narrower than 64 bits: the cast below would otherwise cut the size
    // short and a too small array would be returned as a success.
    if ((uint64_t)new_bytes > SIZE_MAX) {
        return -ENOMEM;
    }
    // A failed g_try_realloc leaves the old block valid, and *array and *size are not yet changed,
    // so the caller still owns a usable array.
    auto *grown = static_cast<uint8_t *>(g_try_realloc(*array, (size_t)new_bytes));
    if (!grown) {
        return -ENOMEM;
    }
    // On the first call old_bytes is 0 and the whole block is cleared. The zeroed tail of the last
    // cluster is also what lets the early return above hand out new entries without clearing them.
    if (new_bytes > old_bytes) {
        memset(grown + old_bytes, 0, (size_t)(new_bytes - old_bytes));
    }
    *array = grown;
    *size = new_size;
    return 0;
}

// Counts one reference of the cluster at OFFSET.
int coroutine_fn count_cluster(BlockDriverState *bs, BdrvCheckResult *res, void **table,
                               int64_t *size, int64_t offset)
{
    // The range is always one cluster long, so an unaligned OFFSET counts two clusters. With 64
    // KiB clusters, offset 512 ends at byte 66047 and counts clusters 0 and 1.
    return zcow2_inc_refcounts_imrt(bs, res, table, size, offset, state_of(bs)->cluster_size);
}

// Checks one L2 table and counts what it references.
int coroutine_fn check_refcounts_l2(BlockDriverState *bs, BdrvCheckResult *res, void **table,
                                    int64_t *size, int64_t l2_offset, int flags,
                                    BdrvCheckMode fix, bool active)
{
    // The table is read straight from the file, not through the L2 cache. Damage is recorded in
    // RES and the walk goes on; a negative return means a failure that ends the whole count, since
    // counts computed from half a walk cannot be compared with anything.
    BDRVZcow2State *s = state_of(bs);
    size_t entry_size = l2_entry_size(s);
    size_t l2_bytes = (size_t)s->l2_size * entry_size;
    g_autofree uint64_t *l2 = static_cast<uint64_t *>(g_try_malloc(l2_bytes));
    if (!l2) {
        res->check_errors++;
        return -ENOMEM;
    }
    int ret = bdrv_co_pread(bs->file, l2_offset, (int64_t)l2_bytes, l2, 0);
    if (ret < 0) {
        fprintf(stderr, "ERROR: I/O error in check_refcounts_l2\n");
        res->check_errors++;
        return ret;
    }

    // 0 means that no cluster has been seen yet, so the first allocated cluster of a table is not
    // called fragmented. Entries without a cluster leave the value as it is.
    uint64_t next_contiguous_offset = 0;
    for (int i = 0; i < s->l2_size; i++) {
        uint64_t l2_entry = get_l2_entry(s, l2, i);
        uint64_t l2_bitmap = get_l2_bitmap(s, l2, i);
        ZCow2ClusterType type = zcow2_get_cluster_type(bs, l2_entry);

        // Compressed entries are exempt because they pack an offset and a size in a layout of
        // their own, decoded by zcow2_parse_compressed_l2_entry.
        if (type != ZCOW2_CLUSTER_COMPRESSED && (l2_entry & L2E_RESERVED_MASK)) {
            fprintf(stderr, "ERROR found l2 entry with reserved bits set: %llx\n",
                    (unsigned long long)l2_entry);
            res->corruptions++;
        }

        switch (type) {
        case ZCOW2_CLUSTER_COMPRESSED: {
            if (l2_entry & ZCOW_OFLAG_COPIED) {
                fprintf(stderr,
                        "ERROR: coffset=0x%llx: copied flag must never be set for compressed "
                        "clusters\n",
                        (unsigned long long)(l2_entry & s->cluster_offset_mask));
                // Only the local copy loses the flag, for the messages and the parsing below. The
                // entry in the file is not rewritten here, so the finding stays in corruptions
                // even when repairs are on.
                l2_entry &= ~ZCOW_OFLAG_COPIED;
                res->corruptions++;
            }
            if (has_data_file(bs)) {
                fprintf(stderr, "ERROR compressed cluster %d with data file, entry=0x%llx\n", i,
                        (unsigned long long)l2_entry);
                // The break leaves the switch before the reference is counted; the same holds for
                // the bitmap case below.
                res->corruptions++;
                break;
            }
            if (l2_bitmap) {
                fprintf(stderr,
                        "ERROR compressed cluster %d with non-zero subcluster allocation bitmap, "
                        "entry=0x%llx\n",
                        i, (unsigned long long)l2_entry);
                res->corruptions++;
                break;
            }
            uint64_t coffset;
            int csize;
            zcow2_parse_compressed_l2_entry(bs, l2_entry, &coffset, &csize);
            // The compressed data has a byte length and need not start on a cluster boundary. With
            // 64 KiB clusters, coffset 0x1f000 and csize 0x2000 end at 0x20fff, so clusters 1 and
            // 2 each get one reference. Several compressed clusters sharing a host cluster raise
            // its count above 1.
            ret = zcow2_inc_refcounts_imrt(bs, res, table, size, (int64_t)coffset, csize);
            if (ret < 0) {
                return ret;
            }
            if (flags & CHECK_FRAG_INFO) {
                res->bfi.allocated_clusters++;
                res->bfi.compressed_clusters++;
                // A compressed cluster always counts as fragmented.
                res->bfi.fragmented_clusters++;
            }
            break;
        }

        case ZCOW2_CLUSTER_ZERO_ALLOC:
        case ZCOW2_CLUSTER_NORMAL: {
            uint64_t offset = l2_entry & L2E_OFFSET_MASK;
            // The low half marks allocated subclusters and the high half those that read as zeros,
            // so one subcluster may not have its bit in both. A bitmap of 0x0000000100000001 gives
            // 1 here and is reported; the cluster itself is still counted below.
            if ((l2_bitmap >> 32) & l2_bitmap) {
                res->corruptions++;
                fprintf(stderr,
                        "ERROR offset=%llx: Allocated cluster has corrupted subcluster allocation "
                        "bitmap\n",
                        (unsigned long long)offset);
            }
            if (offset_into_cluster(s, (int64_t)offset)) {
                // Whether the misaligned cluster holds anything a guest could read. With
                // subclusters a set bit in the low half says so, without them the absence of the
                // zero flag. If there is data, the entry is only reported, because dropping the
                // offset would lose that data.
                bool has_data = has_subclusters(s) ? (l2_bitmap & UINT64_C(0xffffffff)) != 0
                                                   : !(l2_entry & ZCOW_OFLAG_ZERO);
                res->corruptions++;
                if (has_data) {
                    fprintf(stderr,
                            "ERROR offset=%llx: Data cluster is not properly aligned; L2 entry "
                            "corrupted.\n",
                            (unsigned long long)offset);
                } else {
                    bool repair = fix & BDRV_FIX_ERRORS;
                    fprintf(stderr,
                            "%s offset=%llx: Preallocated cluster is not properly aligned; L2 "
                            "entry corrupted.\n",
                            repair ? "Repairing" : "ERROR", (unsigned long long)offset);
                    if (repair) {
                        if (has_subclusters(s)) {
                            // The entry gives up its offset and the bitmap keeps the reads
                            // unchanged. In this branch the low half is 0, so what is stored is
                            // the old high half: 0x0000000f00000000 stays as it is and those
                            // subclusters still read as zeros.
                            set_l2_entry(s, l2, i, 0);
                            set_l2_bitmap(s, l2, i,
                                          (l2_bitmap | l2_bitmap << 32) &
                                              UINT64_C(0xffffffff00000000));
                        } else {
                            set_l2_entry(s, l2, i, ZCOW_OFLAG_ZERO);
                        }
                        // Just the one entry is written back, at its own place in the table. With
                        // 16-byte entries, entry 3 lies 48 bytes into the table and starts at
                        // l2[6], because l2 is indexed in 8-byte words.
                        int64_t entry_offset = l2_offset + (int64_t)(i * entry_size);
                        int ign = active ? ZCOW2_OL_ACTIVE_L2 : ZCOW2_OL_INACTIVE_L2;
                        ret = zcow2_pre_write_overlap_check(bs, ign, entry_offset,
                                                            (int64_t)entry_size, false);
                        if (ret < 0) {
                            fprintf(stderr, "ERROR: Overlap check failed\n");
                            res->check_errors++;
                            return ret;
                        }
                        ret = bdrv_co_pwrite_sync(bs->file, entry_offset, (int64_t)entry_size,
                                                  &l2[i * (entry_size / sizeof(uint64_t))], 0);
                        if (ret < 0) {
                            fprintf(stderr, "ERROR: Failed to overwrite L2 table entry: %s\n",
                                    strerror(-ret));
                            res->check_errors++;
                            // Counted below as the entry still stands in the file.
                        } else {
                            // The finding moves from open to fixed only once the entry is on disk.
                            // The continue then skips the counting below, because the repaired
                            // entry no longer refers to a host cluster.
                            res->corruptions--;
                            res->corruptions_fixed++;
                            continue;
                        }
                    }
                }
            }
            if (flags & CHECK_FRAG_INFO) {
                res->bfi.allocated_clusters++;
                // Compares the cluster with the end of the previous one. With 64 KiB clusters,
                // offsets 0x50000, 0x60000 and 0x90000 add one fragmented cluster: the third was
                // expected at 0x70000.
                if (next_contiguous_offset && offset != next_contiguous_offset) {
                    res->bfi.fragmented_clusters++;
                }
                next_contiguous_offset = offset + s->cluster_size;
            }
            // Clusters of an external data file have no counts.
            if (!has_data_file(bs)) {
                // A misaligned entry that was not repaired gets here as well and counts both
                // clusters that its range touches.
                ret = count_cluster(bs, res, table, size, (int64_t)offset);
                if (ret < 0) {
                    return ret;
                }
            }
            break;
        }

        case ZCOW2_CLUSTER_ZERO_PLAIN:
            // Only without extended entries, whose bitmap is always 0.
            assert(!l2_bitmap);
            break;

        case ZCOW2_CLUSTER_UNALLOCATED:
            // An entry without a host cluster may carry zero bits in the high half, but a low bit
            // would claim an allocated subcluster with no place to hold it.
            if (l2_bitmap & UINT64_C(0xffffffff)) {
                res->corruptions++;
                fprintf(stderr, "ERROR: Unallocated cluster has non-zero subcluster allocation "
                                "map\n");
            }
            break;
        }
    }
    return 0;
}

// Checks one L1 table and counts it and everything below it.
int coroutine_fn check_refcounts_l1(BlockDriverState *bs, BdrvCheckResult *res, void **table,
                                    int64_t *size, int64_t l1_table_offset, int l1_size,
                                    int flags, BdrvCheckMode fix, bool active)
{
    // An empty table has to return before the allocation: g_try_malloc(0) returns NULL, which
    // would be reported as running out of memory.
    if (l1_size == 0) {
        return 0;
    }
    size_t l1_bytes = (size_t)l1_size * sizeof(uint64_t);
    // The table's own clusters are counted first, then the L2 tables, then through
    // check_refcounts_l2 the data clusters. An L1 table reached twice, say by two snapshots, is
    // walked twice and its references add up.
    int ret = zcow2_inc_refcounts_imrt(bs, res, table, size, l1_table_offset, (int64_t)l1_bytes);
    if (ret < 0) {
        return ret;
    }
    g_autofree uint64_t *l1 = static_cast<uint64_t *>(g_try_malloc(l1_bytes));
    if (!l1) {
        res->check_errors++;
        return -ENOMEM;
    }
    ret = bdrv_co_pread(bs->file, l1_table_offset, (int64_t)l1_bytes, l1, 0);
    if (ret < 0) {
        fprintf(stderr, "ERROR: I/O error in check_refcounts_l1\n");
        res->check_errors++;
        return ret;
    }
    BDRVZcow2State *s = state_of(bs);
    for (int i = 0; i < l1_size; i++) {
        // The array holds the table as read from the file, so entries are big-endian until
        // converted. This differs from s->l1_table, which check_oflag_copied uses without a
        // conversion.
        uint64_t entry = zcow2_be64(l1[i]);
        if (!entry) {
            continue;
        }
        if (entry & L1E_RESERVED_MASK) {
            fprintf(stderr, "ERROR found L1 entry with reserved bits set: %llx\n",
                    (unsigned long long)entry);
            res->corruptions++;
        }
        int64_t l2_offset = (int64_t)(entry & L1E_OFFSET_MASK);
        // Counted before the alignment check, and a misaligned table is still read and walked
        // below. The corruption is reported, but the references found through that table take part
        // in the comparison.
        ret = count_cluster(bs, res, table, size, l2_offset);
        if (ret < 0) {
            return ret;
        }
        if (offset_into_cluster(s, l2_offset)) {
            fprintf(stderr,
                    "ERROR l2_offset=%llx: Table is not cluster aligned; L1 entry corrupted\n",
                    (unsigned long long)l2_offset);
            res->corruptions++;
        }
        ret = check_refcounts_l2(bs, res, table, size, l2_offset, flags, fix, active);
        if (ret < 0) {
            return ret;
        }
    }
    return 0;
}

// Grows the file so that it takes in the refcount block at OFFSET (cluster
// index CLUSTER, past the end of the file): 0 when the block now lies in
// the file, -ENOMEM for a failed array growth (already counted), or another
// negative errno for a failed growth of the file.
int coroutine_fn grow_file_for_refblock(BlockDriverState *bs, BdrvCheckResult *res, void **table,
                                        int64_t *nb_clusters, int64_t offset, int64_t cluster,
                                        bool *array_failed)
{
    BDRVZcow2State *s = state_of(bs);
    // The offset comes from the refcount table on disk, so its end may not fit in an int64_t; the
    // sum below would overflow.
    if (offset > INT64_MAX - s->cluster_size) {
        return -EINVAL;
    }
    Error *local_err = nullptr;
    int ret = bdrv_co_truncate(bs->file, offset + s->cluster_size, false, PREALLOC_MODE_OFF, 0,
                               &local_err);
    if (ret < 0) {
        // Not every protocol describes its failure.
        if (local_err) {
            error_report_err(local_err);
        }
        return ret;
    }
    // The length is asked for again because the file may not have ended up at exactly the
    // requested size; the array is then grown to match the real one.
    int64_t length = bdrv_co_getlength(bs->file->bs);
    if (length < 0) {
        return (int)length;
    }
    int64_t new_nb_clusters = size_to_clusters(s, (uint64_t)length);
    // The caller gets here only for a cluster at or past *nb_clusters, so a file that now includes
    // that cluster has more clusters than before.
    assert(new_nb_clusters >= *nb_clusters);
    ret = realloc_refcount_array(s, table, nb_clusters, new_nb_clusters);
    if (ret < 0) {
        // The flag separates running out of memory, which ends the check, from a file that could
        // not be grown, after which check_refblocks asks for a rebuild and goes on to the next
        // entry.
        res->check_errors++;
        *array_failed = true;
        return ret;
    }
    return cluster >= *nb_clusters ? -EINVAL : 0;
}

// Checks the refcount table entries and counts the refcount blocks.
int coroutine_fn check_refblocks(BlockDriverState *bs, BdrvCheckResult *res, BdrvCheckMode fix,
                                 bool *rebuild, void **table, int64_t *nb_clusters)
{
    // Works on the table held in memory, in host byte order. Besides counting the blocks it
    // decides whether the structure can be kept: a broken entry, a block that cannot be brought
    // into the file and a block that something else also uses all set *rebuild.
    BDRVZcow2State *s = state_of(bs);
    for (int64_t i = 0; i < (int64_t)s->refcount_table_size; i++) {
        uint64_t entry = s->refcount_table[i];
        uint64_t offset = entry & ~REFT_RESERVED_MASK;
        int64_t cluster = (int64_t)(offset >> s->cluster_bits);

        if (entry & REFT_RESERVED_MASK) {
            fprintf(stderr, "ERROR refcount table entry %lld has reserved bits set\n",
                    (long long)i);
            res->corruptions++;
            *rebuild = true;
            continue;
        }
        if (offset_into_cluster(s, (int64_t)offset)) {
            fprintf(stderr,
                    "ERROR refcount block %lld is not cluster aligned; refcount table entry "
                    "corrupted\n",
                    (long long)i);
            res->corruptions++;
            *rebuild = true;
            continue;
        }
        if (cluster >= *nb_clusters) {
            res->corruptions++;
            bool repair = fix & BDRV_FIX_ERRORS;
            fprintf(stderr, "%s refcount block %lld is outside image\n",
                    repair ? "Repairing" : "ERROR", (long long)i);
            // Without repairs the block stays a finding and gets no reference, as there is no such
            // cluster in the file.
            if (!repair) {
                continue;
            }
            bool array_failed = false;
            int ret = grow_file_for_refblock(bs, res, table, nb_clusters, (int64_t)offset,
                                             cluster, &array_failed);
            if (array_failed) {
                return ret;
            }
            if (ret < 0) {
                *rebuild = true;
                fprintf(stderr, "ERROR could not resize image: %s\n", strerror(-ret));
                continue;
            }
            // Growing the file has made the entry valid, so the finding becomes a fixed one before
            // the block is counted like any other.
            res->corruptions--;
            res->corruptions_fixed++;
            ret = count_cluster(bs, res, table, nb_clusters, (int64_t)offset);
            if (ret < 0) {
                return ret;
            }
            continue;
        }
        // Offset 0 means that the table has no block for this range.
        if (offset != 0) {
            int ret = count_cluster(bs, res, table, nb_clusters, (int64_t)offset);
            if (ret < 0) {
                return ret;
            }
            // The other references have been counted by now, so a block that nothing else uses
            // stands at exactly 1. If entries 3 and 7 both name cluster 20, the count is 1 at
            // entry 3 and 2 at entry 7, which asks for a rebuild.
            uint64_t computed = s->get_refcount(*table, (uint64_t)cluster);
            if (computed != 1) {
                fprintf(stderr, "ERROR refcount block %lld refcount=%llu\n", (long long)i,
                        (unsigned long long)computed);
                res->corruptions++;
                *rebuild = true;
            }
        }
    }
    return 0;
}

// Counts every reference the image's metadata makes.
int coroutine_fn calculate_refcounts(BlockDriverState *bs, BdrvCheckResult *res,
                                     BdrvCheckMode fix, bool *rebuild, void **table,
                                     int64_t *nb_clusters)
{
    BDRVZcow2State *s = state_of(bs);
    int ret;
    // The first pass allocates the array. The recount after a rebuild passes the same array in
    // again, already cleared by the caller, since the counts below are added to what it holds.
    if (!*table) {
        // Starts from a size of 0 so that the resize treats the missing array as 0 bytes long and
        // clears all of it. Passing nb_clusters itself would make it think the memory already
        // exists.
        int64_t none = 0;
        ret = realloc_refcount_array(s, table, &none, *nb_clusters);
        if (ret < 0) {
            res->check_errors++;
            return ret;
        }
        *nb_clusters = none;
    }

    // Cluster 0 holds the image header and is in use in any image.
    ret = count_cluster(bs, res, table, nb_clusters, 0);
    if (ret < 0) {
        return ret;
    }
    // The active table comes first and is the only one walked with CHECK_FRAG_INFO, so the
    // fragmentation figures do not include snapshots.
    ret = check_refcounts_l1(bs, res, table, nb_clusters, (int64_t)s->l1_table_offset,
                             s->l1_size, CHECK_FRAG_INFO, fix, true);
    if (ret < 0) {
        return ret;
    }

    if (has_data_file(bs) && s->nb_snapshots) {
        fprintf(stderr, "ERROR %d snapshots in image with data file\n", (int)s->nb_snapshots);
        res->corruptions++;
    }
    for (unsigned i = 0; i < s->nb_snapshots; i++) {
        ZCowSnapshot *sn = &s->snapshots[i];
        // A snapshot whose table cannot be located is skipped whole. Clusters that only it uses
        // then have no computed reference and show up as leaks in the comparison.
        if (offset_into_cluster(s, (int64_t)sn->l1_table_offset)) {
            fprintf(stderr,
                    "ERROR snapshot %s (%s) l1_offset=%#llx: L1 table is not cluster aligned; "
                    "snapshot table entry corrupted\n",
                    sn->id_str, sn->name, (unsigned long long)sn->l1_table_offset);
            res->corruptions++;
            continue;
        }
        // The limit bounds the allocation in check_refcounts_l1 and keeps the size within an int
        // for the cast below.
        if (sn->l1_size > SNAPSHOT_L1_MAX_ENTRIES) {
            fprintf(stderr,
                    "ERROR snapshot %s (%s) l1_size=%#x: L1 table is too large; snapshot table "
                    "entry corrupted\n",
                    sn->id_str, sn->name, sn->l1_size);
            res->corruptions++;
            continue;
        }
        ret = check_refcounts_l1(bs, res, table, nb_clusters, (int64_t)sn->l1_table_offset,
                                 (int)sn->l1_size, 0, fix, false);
        if (ret < 0) {
            return ret;
        }
    }

    // An image without snapshots has a size of 0 here, for which the call returns without
    // counting.
    ret = zcow2_inc_refcounts_imrt(bs, res, table, nb_clusters, (int64_t)s->snapshots_offset,
                                   s->snapshots_size);
    if (ret < 0) {
        return ret;
    }
    ret = zcow2_inc_refcounts_imrt(bs, res, table, nb_clusters,
                                   (int64_t)s->refcount_table_offset,
                                   (int64_t)s->refcount_table_size * (int64_t)sizeof(uint64_t));
    if (ret < 0) {
        return ret;
    }
    if (s->crypto_header.length) {
        ret = zcow2_inc_refcounts_imrt(bs, res, table, nb_clusters,
                                       (int64_t)s->crypto_header.offset,
                                       (int64_t)s->crypto_header.length);
        if (ret < 0) {
            return ret;
        }
    }
    ret = zcow2_check_bitmaps_refcounts(bs, res, table, nb_clusters, fix);
    if (ret < 0) {
        return ret;
    }
    // Has to come last: the test for a count of exactly 1 finds a block shared with another
    // structure only if that structure has been counted already.
    return check_refblocks(bs, res, fix, rebuild, table, nb_clusters);
}

// The stored counts read in cluster order: each refcount block is taken
// from the block cache once for the clusters it counts.
class StoredCounts
{
  public:
    explicit StoredCounts(BlockDriverState *bs) : bs_(bs), s_(state_of(bs)) {}
    // Gives back a block still held at the end of the scope. A slot that stays lent would trip the
    // assertion when the cache is emptied or destroyed.
    ~StoredCounts() { release(); }

    // Looks up the stored count of CLUSTER, keeping the block for the next call. Going up through
    // the clusters costs one cache lookup per block; jumping about also works but may change
    // blocks at each call. A cluster without a refcount block, or past the end of the table, has a
    // count of 0.
    int coroutine_fn get(int64_t cluster, uint64_t *refcount)
    {
        // With 32768 counts per block (15 bits), cluster 40000 belongs to block 1 and is read from
        // it at index 7232.
        int64_t b = cluster >> s_->refcount_block_bits;
        if (b != block_index_) {
            release();
            uint64_t offset =
                (uint64_t)b < s_->refcount_table_size ? s_->refcount_table[b] & REFT_OFFSET_MASK : 0;
            if (offset && offset_into_cluster(s_, (int64_t)offset)) {
                // The general path reports the broken table entry.
                return zcow2_get_refcount(bs_, cluster, refcount);
            }
            if (offset) {
                // On failure block_index_ is still -1 from the release above, so the next call
                // tries the block again instead of taking it for a missing one.
                int ret = zcow2_cache_get(bs_, s_->refcount_block_cache, offset, &block_);
                if (ret < 0) {
                    return ret;
                }
            }
            // Also set when there is no block: a null block_ with a matching index means that the
            // range is known to have none, and its other clusters read 0 without a new search.
            block_index_ = b;
        }
        *refcount = block_ ? s_->get_refcount(block_, (uint64_t)cluster &
                                                          (s_->refcount_block_size - 1))
                           : 0;
        return 0;
    }
    // Gives the block back, before anything changes counts.
    void release()
    {
        // Can be called repeatedly: the put clears block_, so a second call gives nothing back.
        // Resetting the index makes the next get start from the table again, which may name
        // another block by then.
        if (block_) {
            zcow2_cache_put(s_->refcount_block_cache, &block_);
        }
        block_ = nullptr;
        block_index_ = -1;
    }

  private:
    BlockDriverState *bs_;
    BDRVZcow2State *s_;
    void *block_ = nullptr;
    int64_t block_index_ = -1;
};

// Compares the computed counts with the stored ones; repairs by FIX.
void coroutine_fn compare_refcounts(BlockDriverState *bs, BdrvCheckResult *res, BdrvCheckMode fix,
                                    bool *rebuild, int64_t *highest_cluster, void *table,
                                    int64_t nb_clusters)
{
    // With FIX 0 this only reports, which is how zcow2_check_refcounts learns whether a rebuild is
    // needed before it changes anything. A count above the references is a leak, one below them a
    // corruption.
    BDRVZcow2State *s = state_of(bs);
    *highest_cluster = 0;
    StoredCounts counts(bs);
    for (int64_t i = 0; i < nb_clusters; i++) {
        uint64_t stored;
        int ret = counts.get(i, &stored);
        if (ret < 0) {
            fprintf(stderr, "Can't get refcount for cluster %lld: %s\n", (long long)i,
                    strerror(-ret));
            // One unreadable count does not stop the comparison; the cluster counts as a check
            // error and is neither a leak nor a corruption.
            res->check_errors++;
            continue;
        }
        uint64_t computed = s->get_refcount(table, (uint64_t)i);
        if (stored == 0 && computed == 0) {
            continue;
        }
        *highest_cluster = i;
        if (stored == computed) {
            continue;
        }
        // A cluster in use with a stored count of 0 looks free to the allocator. It is not
        // repaired in place, as the condition below needs a stored count above 0, but by replacing
        // the structure.
        if (stored == 0) {
            *rebuild = true;
        }
        int *num_fixed = nullptr;
        // A stored count of 3 with 1 reference is lowered by 2 under BDRV_FIX_LEAKS, and a stored
        // 1 with 2 references is raised by 1 under BDRV_FIX_ERRORS. Otherwise num_fixed stays null
        // and the difference is only reported.
        if (stored > computed && (fix & BDRV_FIX_LEAKS)) {
            num_fixed = &res->leaks_fixed;
        } else if (stored > 0 && stored < computed && (fix & BDRV_FIX_ERRORS)) {
            num_fixed = &res->corruptions_fixed;
        }
        fprintf(stderr, "%s cluster %lld refcount=%llu reference=%llu\n",
                num_fixed ? "Repairing" : stored < computed ? "ERROR" : "Leaked", (long long)i,
                (unsigned long long)stored, (unsigned long long)computed);
        if (num_fixed) {
            // The block must not stay lent while its counts are updated; the next get fetches it
            // anew and so sees the current table and block.
            counts.release();
            bool decrease = stored > computed;
            ret = zcow2_update_refcount(bs, i << s->cluster_bits, 1,
                                        decrease ? stored - computed : computed - stored,
                                        decrease, ZCOW2_DISCARD_ALWAYS);
            // If the update fails, control falls through and the difference is counted as an open
            // leak or corruption.
            if (ret >= 0) {
                (*num_fixed)++;
                continue;
            }
        }
        if (stored < computed) {
            res->corruptions++;
        } else {
            res->leaks++;
        }
    }
}

// Makes the COPIED flags of the active tables match the stored counts.
int coroutine_fn check_oflag_copied(BlockDriverState *bs, BdrvCheckResult *res,
                                    BdrvCheckMode fix)
{
    // Follows the stored counts, not the computed ones, so it has to run after the counts were
    // repaired. The rule is that the flag is set exactly when the cluster's count is 1, that is,
    // when it may be written in place without a copy.
    BDRVZcow2State *s = state_of(bs);
    auto *l2 = static_cast<uint64_t *>(zuvo_try_blockalign(bs->file->bs, s->cluster_size));
    if (!l2) {
        res->check_errors++;
        return -ENOMEM;
    }
    bool repair;
    // Repairing errors includes the flags whatever else was found. With BDRV_FIX_LEAKS alone, the
    // flags are changed only if no finding is left open.
    if (fix & BDRV_FIX_ERRORS) {
        repair = true;
    } else if (fix & BDRV_FIX_LEAKS) {
        // Only a fully repaired image has trustworthy counts to follow.
        repair = !res->check_errors && !res->corruptions && !res->leaks;
    } else {
        repair = false;
    }

    int ret = 0;
    StoredCounts counts(bs);
    for (int i = 0; i < s->l1_size; i++) {
        uint64_t l1_entry = s->l1_table[i];
        uint64_t l2_offset = l1_entry & L1E_OFFSET_MASK;
        if (!l2_offset) {
            continue;
        }
        uint64_t refcount;
        // If the table's own count cannot be read, the entry is skipped together with the L2 table
        // below it.
        if (counts.get((int64_t)(l2_offset >> s->cluster_bits), &refcount) < 0) {
            continue;
        }
        // Both directions are wrong: a flag on a cluster with count 2 would allow a write into
        // shared data, and a missing flag on one with count 1 forces a needless copy.
        if ((refcount == 1) != ((l1_entry & ZCOW_OFLAG_COPIED) != 0)) {
            res->corruptions++;
            fprintf(stderr, "%s OFLAG_COPIED L2 cluster: l1_index=%d l1_entry=%llx refcount=%llu\n",
                    repair ? "Repairing" : "ERROR", i, (unsigned long long)l1_entry,
                    (unsigned long long)refcount);
            if (repair) {
                s->l1_table[i] = refcount == 1 ? l1_entry | ZCOW_OFLAG_COPIED
                                               : l1_entry & ~ZCOW_OFLAG_COPIED;
                // The entry is written before the finding is moved to fixed, so a failed write
                // leaves it among the open corruptions.
                ret = zcow2_write_l1_entry(bs, i);
                if (ret < 0) {
                    res->check_errors++;
                    goto out;
                }
                res->corruptions--;
                res->corruptions_fixed++;
            }
        }

        // Reading past the L2 cache works because zcow2_check_refcounts has written and emptied
        // that cache before the walk.
        ret = bdrv_co_pread(bs->file, (int64_t)l2_offset, (int64_t)s->l2_size * l2_entry_size(s),
                            l2, 0);
        if (ret < 0) {
            fprintf(stderr, "ERROR: Could not read L2 table: %s\n", strerror(-ret));
            res->check_errors++;
            goto out;
        }
        // Counts the entries changed in the buffer. The table is written once for all of them, and
        // only then are that many findings moved from open to fixed.
        int dirty = 0;
        for (int j = 0; j < s->l2_size; j++) {
            uint64_t l2_entry = get_l2_entry(s, l2, j);
            ZCow2ClusterType type = zcow2_get_cluster_type(bs, l2_entry);
            // The other types have no flag to check here: plain zero and unallocated entries have
            // no host cluster, and check_refcounts_l2 already reports the flag on compressed ones.
            if (type != ZCOW2_CLUSTER_NORMAL && type != ZCOW2_CLUSTER_ZERO_ALLOC) {
                continue;
            }
            uint64_t data_offset = l2_entry & L2E_OFFSET_MASK;
            if (has_data_file(bs)) {
                // Clusters in an external data file have no stored count and are treated as having
                // one owner, so their entries are expected to carry the flag.
                refcount = 1;
            } else if (counts.get((int64_t)(data_offset >> s->cluster_bits), &refcount) < 0) {
                continue;
            }
            if ((refcount == 1) != ((l2_entry & ZCOW_OFLAG_COPIED) != 0)) {
                res->corruptions++;
                fprintf(stderr, "%s OFLAG_COPIED data cluster: l2_entry=%llx refcount=%llu\n",
                        repair ? "Repairing" : "ERROR", (unsigned long long)l2_entry,
                        (unsigned long long)refcount);
                if (repair) {
                    set_l2_entry(s, l2, j,
                                 refcount == 1 ? l2_entry | ZCOW_OFLAG_COPIED
                                               : l2_entry & ~ZCOW_OFLAG_COPIED);
                    dirty++;
                }
            }
        }
        if (dirty > 0) {
            ret = zcow2_pre_write_overlap_check(bs, ZCOW2_OL_ACTIVE_L2, (int64_t)l2_offset,
                                                s->cluster_size, false);
            if (ret < 0) {
                fprintf(stderr,
                        "ERROR: Could not write L2 table; metadata overlap check failed: %s\n",
                        strerror(-ret));
                res->check_errors++;
                goto out;
            }
            ret = bdrv_co_pwrite(bs->file, (int64_t)l2_offset, s->cluster_size, l2, 0);
            if (ret < 0) {
                fprintf(stderr, "ERROR: Could not write L2 table: %s\n", strerror(-ret));
                res->check_errors++;
                goto out;
            }
            res->corruptions -= dirty;
            res->corruptions_fixed += dirty;
        }
    }
    ret = 0;
out:
    zuvo_vfree(l2);
    return ret;
}

// ---- Rebuilding the refcount structure ----

// Takes CLUSTER_COUNT consecutive free clusters of the computed counts,
// from *FIRST_FREE_CLUSTER on, growing past the end of the file if needed.
int64_t alloc_clusters_imrt(BlockDriverState *bs, int cluster_count, void **table,
                            int64_t *nb_clusters, int64_t *first_free_cluster)
{
    // First fit over the computed array. With clusters 0, 1 and 3 in use and two wanted from 0 on,
    // the run at 2 breaks at 3, the next one takes 4 and 5, the loop stops at 6 and the result is
    // cluster 4. *first_free_cluster becomes 2, so a later search need not pass over the used
    // clusters before it.
    BDRVZcow2State *s = state_of(bs);
    int64_t cluster = *first_free_cluster;
    int64_t run = 0;
    bool first_gap = true;
    for (; cluster < *nb_clusters && run < cluster_count; cluster++) {
        if (!s->get_refcount(*table, (uint64_t)cluster)) {
            run++;
            if (first_gap) {
                *first_free_cluster = cluster;
                first_gap = false;
            }
        } else {
            run = 0;
        }
    }
    // If cluster 5 is the last of 6 and free, and three are wanted, the run is 1 and the array
    // grows to 6 + 3 - 1 = 8 entries, giving clusters 5 to 7. The file itself grows only when
    // something is written there.
    if (run < cluster_count) {
        // The run at the end goes on past the end of the file.
        int ret = realloc_refcount_array(s, table, nb_clusters, cluster + cluster_count - run);
        if (ret < 0) {
            return ret;
        }
    }
    cluster -= run;
    for (int i = 0; i < cluster_count; i++) {
        // Marks the clusters as used so that the next search does not hand them out again. It also
        // changes the content of the refcount block that covers them, which then has to be written
        // after this call.
        s->set_refcount(*table, (uint64_t)(cluster + i), 1);
    }
    return cluster << s->cluster_bits;
}

// An overlap check result for a write of new refcount structures at
// [OFFSET, OFFSET + SIZE): 0 when clear, else a negative errno (the
// corruption already signalled for an overlap).
int coroutine_fn guard_new_structure(BlockDriverState *bs, int64_t offset, int64_t size)
{
    // Passing 0 exempts no kind of metadata, as a new structure must not land on any that is
    // known. A positive result is the kind that was hit, and it is turned into an errno here.
    int ret = zcow2_check_metadata_overlap(bs, 0, offset, size);
    if (ret > 0) {
        zcow2_signal_corruption(bs, true, offset, size,
                                "Preventing invalid write on metadata (overlaps with %s)",
                                zcow2_metadata_overlap_name(ret));
        return -EIO;
    }
    return ret;
}

// Writes the refcount blocks covering the used clusters of
// [FIRST_CLUSTER, END_CLUSTER), placing blocks that have no place yet: 1
// when the table array grew, 0 when not, or a negative errno.
int coroutine_fn rebuild_refcounts_write_refblocks(BlockDriverState *bs, void **table,
                                                   int64_t *nb_clusters, int64_t first_cluster,
                                                   int64_t end_cluster, uint64_t **on_disk_reftable,
                                                   uint32_t *on_disk_reftable_entries,
                                                   Error **errp)
{
    // Writes each block from its slice of the computed array. Placing a block changes the counts
    // too, so the loop must still reach the range that counts the new block, even where that lies
    // past the original end.
    BDRVZcow2State *s = state_of(bs);
    bool reftable_grown = false;
    int64_t first_free_cluster = 0;

    for (int64_t cluster = first_cluster; cluster < end_cluster; cluster++) {
        // A range with no used cluster gets no block; its table entry stays 0, which reads back as
        // a count of 0.
        if (!s->get_refcount(*table, (uint64_t)cluster)) {
            continue;
        }
        int64_t refblock_index = cluster >> s->refcount_block_bits;
        int64_t refblock_start = refblock_index << s->refcount_block_bits;
        int64_t refblock_offset;

        // The block got its place in an earlier call and is written there again with the counts as
        // they are now.
        if (refblock_index < *on_disk_reftable_entries && (*on_disk_reftable)[refblock_index]) {
            refblock_offset = (int64_t)(*on_disk_reftable)[refblock_index];
        } else {
            // A new block never goes into the range of one already written.
            first_free_cluster = MAX(refblock_start, first_free_cluster);
            refblock_offset = alloc_clusters_imrt(bs, 1, table, nb_clusters, &first_free_cluster);
            if (refblock_offset < 0) {
                error_setg_errno(errp, (int)-refblock_offset, "ERROR allocating refblock");
                return (int)refblock_offset;
            }
            // The new block lies at or after the start of the range it covers. Inside the range it
            // counts itself and is included in the write below. In a later range, say cluster
            // 32770 with 32768 counts per block, the loop has yet to get there, and the end moves
            // to 32771 if it was lower.
            int64_t refblock_cluster = refblock_offset >> s->cluster_bits;
            if (refblock_cluster >= end_cluster) {
                // The block that counts the new block must be written too.
                end_cluster = refblock_cluster + 1;
            }
            if (*on_disk_reftable_entries <= refblock_index) {
                // The table grows by whole clusters. With 64 KiB clusters, block index 8192 needs
                // 65544 bytes, which rounds up to 131072, or 16384 entries.
                uint64_t want = ROUND_UP((uint64_t)(refblock_index + 1) * sizeof(uint64_t),
                                         (uint64_t)s->cluster_size) /
                                sizeof(uint64_t);
                if (want > UINT32_MAX) {
                    error_setg(errp, "ERROR allocating reftable memory");
                    return -ENOMEM;
                }
                auto *grown = static_cast<uint64_t *>(
                    g_try_realloc(*on_disk_reftable, want * sizeof(uint64_t)));
                if (!grown) {
                    error_setg(errp, "ERROR allocating reftable memory");
                    return -ENOMEM;
                }
                // A zero entry means that the block has no place yet, so the added entries must
                // read 0 before the test above looks at them. On failure the old array remains
                // with the caller, which frees it.
                memset(grown + *on_disk_reftable_entries, 0,
                       (want - *on_disk_reftable_entries) * sizeof(uint64_t));
                *on_disk_reftable = grown;
                *on_disk_reftable_entries = (uint32_t)want;
                reftable_grown = true;
            } else {
                assert(*on_disk_reftable);
            }
            (*on_disk_reftable)[refblock_index] = (uint64_t)refblock_offset;
        }

        int ret = guard_new_structure(bs, refblock_offset, s->cluster_size);
        if (ret < 0) {
            error_setg_errno(errp, -ret, "ERROR writing refblock");
            return ret;
        }
        // The slice of block N starts N clusters into the array. Because the array is sized in
        // whole clusters, a full cluster can be read even where the last block counts fewer
        // clusters than it has room for.
        ret = bdrv_co_pwrite(bs->file, refblock_offset, s->cluster_size,
                             static_cast<uint8_t *>(*table) + refblock_index * s->cluster_size, 0);
        if (ret < 0) {
            error_setg_errno(errp, -ret, "ERROR writing refblock");
            return ret;
        }
        // The write covered the rest of this block's range.
        cluster = refblock_start + s->refcount_block_size - 1;
    }
    // A return of 1 tells the caller that a place chosen for the table earlier is now too small.
    return reftable_grown ? 1 : 0;
}

// Writes a new refcount structure from the computed counts and switches
// the header to it.
int coroutine_fn rebuild_refcount_structure(BlockDriverState *bs, BdrvCheckResult *res,
                                            void **table, int64_t *nb_clusters, Error **errp)
{
    // The order matters: the blocks are written first, then the table is placed and the blocks
    // that count it are written, then the table itself, and the header last. Until the header is
    // written it still names the old structure, and the state in memory is switched only after
    // that write has succeeded.
    BDRVZcow2State *s = state_of(bs);
    uint64_t *on_disk_reftable = nullptr;
    uint32_t on_disk_reftable_entries = 0;
    int64_t reftable_offset = -1;
    int64_t reftable_length = 0;
    int64_t reftable_clusters = 0;

    // No block of the old structure may be used or written back later.
    int ret = zcow2_cache_empty(bs, s->refcount_block_cache);
    if (ret < 0) {
        error_setg_errno(errp, -ret, "ERROR writing refblock");
        goto fail;
    }

    ret = rebuild_refcounts_write_refblocks(bs, table, nb_clusters, 0, *nb_clusters,
                                            &on_disk_reftable, &on_disk_reftable_entries, errp);
    if (ret < 0) {
        res->check_errors++;
        goto fail;
    }
    // The table started empty.
    assert(ret == 1);

    // Placing the table changes counts, and writing the blocks for them can lengthen the table.
    // With 8192 entries and 64 KiB clusters it takes one cluster; if its own block needs index
    // 8192, it grows to two and another round looks for a place of that size. The loop ends when a
    // round leaves the length unchanged.
    do {
        reftable_length = (int64_t)on_disk_reftable_entries * (int64_t)sizeof(uint64_t);
        reftable_clusters = size_to_clusters(s, (uint64_t)reftable_length);
        int64_t first_free_cluster = 0;
        reftable_offset = alloc_clusters_imrt(bs, (int)reftable_clusters, table, nb_clusters,
                                              &first_free_cluster);
        if (reftable_offset < 0) {
            error_setg_errno(errp, (int)-reftable_offset, "ERROR allocating reftable");
            res->check_errors++;
            ret = (int)reftable_offset;
            goto fail;
        }
        assert(offset_into_cluster(s, reftable_offset) == 0);
        // The table's clusters are counted now: their blocks are written
        // again.  When that grows the table, this place is too small; it
        // stays counted and becomes a leak that the recount frees.
        ret = rebuild_refcounts_write_refblocks(
            bs, table, nb_clusters, reftable_offset >> s->cluster_bits,
            (reftable_offset >> s->cluster_bits) + reftable_clusters, &on_disk_reftable,
            &on_disk_reftable_entries, errp);
        if (ret < 0) {
            res->check_errors++;
            goto fail;
        }
    } while (ret > 0);

    // Converted in place to the big-endian form of the file, and turned back after the header is
    // written, as the same array then becomes the table in memory.
    for (uint32_t i = 0; i < on_disk_reftable_entries; i++) {
        on_disk_reftable[i] = zcow2_be64(on_disk_reftable[i]);
    }
    ret = guard_new_structure(bs, reftable_offset, reftable_length);
    if (ret < 0) {
        error_setg_errno(errp, -ret, "ERROR writing reftable");
        goto fail;
    }
    assert(reftable_length < INT32_MAX);
    ret = bdrv_co_pwrite(bs->file, reftable_offset, reftable_length, on_disk_reftable, 0);
    if (ret < 0) {
        error_setg_errno(errp, -ret, "ERROR writing reftable");
        goto fail;
    }

    {
        // Offset and cluster count of the table are adjacent in the header and are replaced by one
        // write. The struct must be packed, since padding would make it longer than the 12 bytes
        // that the two fields take.
        struct __attribute__((packed)) {
            uint64_t offset;
            uint32_t clusters;
        } reftable_pointer = {zcow2_be64((uint64_t)reftable_offset),
                              zcow2_be32((uint32_t)reftable_clusters)};
        static_assert(sizeof(reftable_pointer) == 12);
        ret = bdrv_co_pwrite_sync(bs->file, offsetof(ZCowHeader, refcount_table_offset),
                                  sizeof(reftable_pointer), &reftable_pointer, 0);
        if (ret < 0) {
            error_setg_errno(errp, -ret, "ERROR setting reftable");
            goto fail;
        }
    }

    for (uint32_t i = 0; i < on_disk_reftable_entries; i++) {
        on_disk_reftable[i] = zcow2_be64(on_disk_reftable[i]);
    }
    // From here on the new array belongs to the state, so the success path returns without freeing
    // it.
    g_free(s->refcount_table);
    s->refcount_table = on_disk_reftable;
    s->refcount_table_offset = (uint64_t)reftable_offset;
    s->refcount_table_size = on_disk_reftable_entries;
    {
        uint32_t last = on_disk_reftable_entries ? on_disk_reftable_entries - 1 : 0;
        // Finds the last entry in use: with 8192 entries of which 0 and 1 name blocks, the result
        // is 1. It stops at 0 even if that entry is empty.
        while (last > 0 && !(on_disk_reftable[last] & REFT_OFFSET_MASK)) {
            last--;
        }
        s->max_refcount_table_index = last;
    }
    return 0;

fail:
    // On failure the state keeps its old table and only the new array is dropped; g_free accepts
    // the null pointer of an early failure.
    g_free(on_disk_reftable);
    return ret;
}

} // namespace

// Adds one reference to each cluster that the byte range touches, however little of it is covered.
// A range outside the file or a full counter is a finding in RES and still returns 0; a negative
// value means that the file length or memory was not available.
int coroutine_fn zcow2_inc_refcounts_imrt(BlockDriverState *bs, BdrvCheckResult *res,
                                          void **refcount_table, int64_t *refcount_table_size,
                                          int64_t offset, int64_t size)
{
    BDRVZcow2State *s = state_of(bs);
    if (size <= 0) {
        return 0;
    }
    // The end of the file is treated leniently, as the last cluster may be cut short. In a file of
    // 100000 bytes with 64 KiB clusters, the cluster at 65536 runs 31072 bytes past the end and is
    // accepted, while the one at 131072 runs 96608 past it and is reported.
    int64_t file_len = bdrv_co_getlength(bs->file->bs);
    if (file_len < 0) {
        return (int)file_len;
    }
    // Offsets come from the file: a negative one, or a range whose end
    // overflows, lies past the end of any file.
    if (offset < 0 || size > INT64_MAX - offset || offset + size - file_len >= s->cluster_size) {
        fprintf(stderr,
                "ERROR: counting reference for region exceeding the end of the file by one "
                "cluster or more: offset 0x%llx size 0x%llx\n",
                (unsigned long long)offset, (unsigned long long)size);
        res->corruptions++;
        return 0;
    }

    // Uses the last byte, not the end, so a range that ends on a boundary does not count the next
    // cluster.
    int64_t last = (offset + size - 1) >> s->cluster_bits;
    for (int64_t k = offset >> s->cluster_bits; k <= last; k++) {
        // An accepted range may run into the cluster after the end: in a file of 131072 bytes,
        // offset 131000 with size 200 reaches cluster 2, and the array grows from 2 to 3 entries.
        if (k >= *refcount_table_size) {
            int ret = realloc_refcount_array(s, refcount_table, refcount_table_size, k + 1);
            if (ret < 0) {
                res->check_errors++;
                return ret;
            }
        }
        uint64_t refcount = s->get_refcount(*refcount_table, (uint64_t)k);
        // The counter stays at its maximum, because one more would not fit the width of the entry.
        // The other clusters of the range are still counted.
        if (refcount == s->refcount_max) {
            fprintf(stderr, "ERROR: overflow cluster offset=0x%llx\n",
                    (unsigned long long)(k << s->cluster_bits));
            fprintf(stderr, "Use zuvo-img amend to increase the refcount entry width or zuvo-img "
                            "convert to create a clean copy if the image cannot be opened for "
                            "writing\n");
            res->corruptions++;
            continue;
        }
        s->set_refcount(*refcount_table, (uint64_t)k, refcount + 1);
    }
    return 0;
}

// Counts the references, compares without changing anything, then either rebuilds the structure or
// repairs single counts, and finally checks the COPIED flags against the result. On failure RES
// holds what was found up to then.
int coroutine_fn zcow2_check_refcounts(BlockDriverState *bs, BdrvCheckResult *res,
                                       BdrvCheckMode fix)
{
    BDRVZcow2State *s = state_of(bs);
    int64_t size = bdrv_co_getlength(bs->file->bs);
    if (size < 0) {
        res->check_errors++;
        return (int)size;
    }
    int64_t nb_clusters = size_to_clusters(s, (uint64_t)size);
    // Checked before any work so that an oversized image is refused instead of being walked in
    // part.
    if (nb_clusters > INT_MAX) {
        res->check_errors++;
        return -EFBIG;
    }

    // The walk reads and repairs tables in the file directly: nothing may
    // be waiting in the table cache, and nothing kept there may go stale.
    int ret = zcow2_write_caches(bs);
    if (ret >= 0) {
        ret = zcow2_cache_empty(bs, s->l2_table_cache);
    }
    if (ret < 0) {
        res->check_errors++;
        return ret;
    }

    res->bfi.total_clusters =
        (uint64_t)size_to_clusters(s, (uint64_t)bs->total_sectors * BDRV_SECTOR_SIZE);

    void *table = nullptr;
    bool rebuild = false;
    int64_t highest_cluster = 0;
    BdrvCheckResult pre_compare_res;

    ret = calculate_refcounts(bs, res, fix, &rebuild, &table, &nb_clusters);
    if (ret < 0) {
        goto fail;
    }

    // Holds the findings of the walk without those of the trial comparison below. A repairing
    // comparison starts again from this copy; otherwise three leaks would be counted once as open
    // and again as fixed.
    pre_compare_res = *res;
    compare_refcounts(bs, res, (BdrvCheckMode)0, &rebuild, &highest_cluster, table, nb_clusters);

    if (rebuild && (fix & BDRV_FIX_ERRORS)) {
        BdrvCheckResult old_res = *res;
        int fresh_leaks = 0;
        Error *local_err = nullptr;

        fprintf(stderr, "Rebuilding refcount structure\n");
        ret = rebuild_refcount_structure(bs, res, &table, &nb_clusters, &local_err);
        if (ret < 0) {
            error_report_err(local_err);
            goto fail;
        }

        // The recount below finds the remaining corruptions again, so the old figures, kept in
        // old_res, must not be added to them. Check errors and the fixed counts carry on.
        res->corruptions = 0;
        res->leaks = 0;
        rebuild = false;
        // The recount adds to the existing array, which still holds the first count plus the
        // clusters handed out during the rebuild. Without the clearing, each reference would be
        // counted twice.
        memset(table, 0, (size_t)refcount_array_byte_size(s, nb_clusters));
        ret = calculate_refcounts(bs, res, (BdrvCheckMode)0, &rebuild, &table, &nb_clusters);
        if (ret < 0) {
            goto fail;
        }

        if (fix & BDRV_FIX_LEAKS) {
            // The clusters of the old structure are leaks now.
            BdrvCheckResult saved_res = *res;
            *res = BdrvCheckResult{};
            // Runs with an empty result so that its findings can be told apart from those of the
            // recount, which are put back right after.
            compare_refcounts(bs, res, BDRV_FIX_LEAKS, &rebuild, &highest_cluster, table,
                              nb_clusters);
            if (rebuild) {
                fprintf(stderr, "ERROR rebuilt refcount structure is still broken\n");
            }
            fresh_leaks = res->leaks;
            // A reference that the first count could not see (one past the
            // end of the file, where the new structure now lies) shows up
            // here: it must stay a finding.
            int fresh_corruptions = res->corruptions;
            *res = saved_res;
            res->corruptions += fresh_corruptions;
        }

        // What was there before and is not found again counts as fixed: 5 corruptions before and 1
        // after add 4.
        if (res->corruptions < old_res.corruptions) {
            res->corruptions_fixed += old_res.corruptions - res->corruptions;
        }
        if (res->leaks < old_res.leaks) {
            res->leaks_fixed += old_res.leaks - res->leaks;
        }
        // Added after the subtraction above, so leaks that the repair could not free remain open
        // without reducing the number fixed. Two old leaks and one fresh one give 2 fixed and 1
        // open.
        res->leaks += fresh_leaks;
    } else if (fix) {
        // Reached when only leaks were to be fixed: a rebuild needs BDRV_FIX_ERRORS, and lowering
        // single counts in a structure that cannot be trusted is refused.
        if (rebuild) {
            fprintf(stderr, "ERROR need to rebuild refcount structures\n");
            res->check_errors++;
            ret = -EIO;
            goto fail;
        }
        if (res->leaks || res->corruptions) {
            *res = pre_compare_res;
            compare_refcounts(bs, res, fix, &rebuild, &highest_cluster, table, nb_clusters);
        }
    }

    ret = check_oflag_copied(bs, res, fix);
    if (ret < 0) {
        goto fail;
    }
    // If cluster 9 is the highest with a stored or computed count, 64 KiB clusters give an end of
    // 655360. Leaked clusters are included, even those freed in the same pass.
    res->image_end_offset = (highest_cluster + 1) * s->cluster_size;
    ret = 0;

fail:
    // The success path runs through here as well; the array belongs to this call and is not kept.
    g_free(table);
    return ret;
}

// Clears the corrupt mark. The caches are flushed first, so that the header does not declare the
// image consistent while repaired metadata is still waiting to be written.
int coroutine_fn zcow2_mark_consistent(BlockDriverState *bs)
{
    BDRVZcow2State *s = state_of(bs);
    if (!(s->incompatible_features & ZCOW2_INCOMPAT_CORRUPT)) {
        return 0;
    }
    int ret = zcow2_flush_caches(bs);
    if (ret < 0) {
        return ret;
    }
    s->incompatible_features &= ~(uint64_t)ZCOW2_INCOMPAT_CORRUPT;
    return zcow2_update_header(bs);
}

namespace
{

// Adds the counters of one stage to the total. The end offset and the fragmentation figures are
// assigned, not added, so WITH_EXTENT is set only for the refcount stage, the one that computes
// them; another stage would overwrite them with zeros.
void add_check_result(BdrvCheckResult *out, const BdrvCheckResult *stage, bool with_extent)
{
    out->corruptions += stage->corruptions;
    out->leaks += stage->leaks;
    out->check_errors += stage->check_errors;
    out->corruptions_fixed += stage->corruptions_fixed;
    out->leaks_fixed += stage->leaks_fixed;
    if (with_extent) {
        out->image_end_offset = stage->image_end_offset;
        out->bfi = stage->bfi;
    }
}

} // namespace

// The whole check, for callers that already hold s->lock. The snapshot table is read first because
// the refcount walk follows the snapshots, and it is repaired after that walk, when the counts are
// in order again.
int coroutine_fn zcow2_co_check_locked(BlockDriverState *bs, BdrvCheckResult *result,
                                       BdrvCheckMode fix)
{
    BdrvCheckResult snapshot_res = {};
    BdrvCheckResult refcount_res = {};
    *result = BdrvCheckResult{};

    // The table is read again from the file: a list an open already read
    // (the repair of a dirty image) is given back first.
    zcow2_free_snapshots(bs);
    int ret = zcow2_check_read_snapshot_table(bs, &snapshot_res, fix);
    if (ret < 0) {
        add_check_result(result, &snapshot_res, false);
        return ret;
    }
    ret = zcow2_check_refcounts(bs, &refcount_res, fix);
    add_check_result(result, &refcount_res, true);
    if (ret < 0) {
        // The snapshot results are added once on each way out. They are kept back until here
        // because the fixing stage below still changes them.
        add_check_result(result, &snapshot_res, false);
        return ret;
    }
    ret = zcow2_check_fix_snapshot_table(bs, &snapshot_res, fix);
    add_check_result(result, &snapshot_res, false);
    if (ret < 0) {
        return ret;
    }

    // Open leaks do not prevent the marks from being cleared, as they waste space but leave no
    // cluster with too low a count. An open corruption or a check error does.
    if (fix && result->check_errors == 0 && result->corruptions == 0) {
        ret = zcow2_mark_clean(bs);
        if (ret < 0) {
            return ret;
        }
        return zcow2_mark_consistent(bs);
    }
    return 0;
}

// Entry point for callers without the lock. It is held over all stages, so no request that takes
// it can change the metadata between the count and the repair.
int coroutine_fn zcow2_co_check(BlockDriverState *bs, BdrvCheckResult *result, BdrvCheckMode fix)
{
    BDRVZcow2State *s = state_of(bs);
    zuvo_co_mutex_lock(&s->lock);
    int ret = zcow2_co_check_locked(bs, result, fix);
    zuvo_co_mutex_unlock(&s->lock);
    return ret;
}
