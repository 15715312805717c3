// The zcow2 cluster tables: L1 and L2 entries with their subcluster
// bitmaps and compressed descriptors, the lookup of a guest range, the
// write-side access to an L2 slice (growing the L1 table and making a
// shared L2 table private first), and the L1 table's growth, shrinking and
// partial writes.
#include "util/osdep.h"
#include "block/zcow2.h"
#include "block/zcow2-cache.h"
#include "block/block.h"
#include "block/block-io.h"
#include "block/block_int-io.h"
#include "util/error.h"
#include "util/host-utils.h"
#include "util/lockable.h"

namespace
{

// The cast is unchecked, so BS has to be a node whose opaque pointer was set up by this driver.
BDRVZcow2State *state_of(BlockDriverState *bs)
{
    return static_cast<BDRVZcow2State *>(bs->opaque);
}

// 0x0fffffff: the largest table whose byte size fits in a signed 32-bit int.
constexpr uint64_t l1_max_request = INT32_MAX / sizeof(uint64_t);

} // namespace

// ---- Entries and types ----

ZCow2ClusterType zcow2_get_cluster_type(BlockDriverState *bs, uint64_t l2_entry)
{
    // The compressed flag is tested first because such an entry uses its other bits for a byte
    // offset and a sector count, which the zero and offset tests below would misread.
    if (l2_entry & ZCOW_OFLAG_COMPRESSED) {
        return ZCOW2_CLUSTER_COMPRESSED;
    }
    BDRVZcow2State *s = state_of(bs);
    // With subclusters the zero state lives in the upper half of the bitmap, so the flag in the
    // entry is passed over and the entry is typed by its offset alone. That is why the second
    // switch of zcow2_get_subcluster_type expects no zero cluster types.
    if ((l2_entry & ZCOW_OFLAG_ZERO) && !has_subclusters(s)) {
        return (l2_entry & L2E_OFFSET_MASK) ? ZCOW2_CLUSTER_ZERO_ALLOC : ZCOW2_CLUSTER_ZERO_PLAIN;
    }
    // An offset of 0 normally means that nothing is allocated. ZCOW_OFLAG_COPIED tells a real
    // cluster at host offset 0 apart from an empty entry, and only with a data file.
    if (!(l2_entry & L2E_OFFSET_MASK)) {
        // A cluster at offset 0 of an external data file.
        return has_data_file(bs) && (l2_entry & ZCOW_OFLAG_COPIED) ? ZCOW2_CLUSTER_NORMAL
                                                                   : ZCOW2_CLUSTER_UNALLOCATED;
    }
    return ZCOW2_CLUSTER_NORMAL;
}

// Splits a compressed entry into the byte offset of its data and an upper bound for their length.
// It undoes the packing done by zcow2_alloc_compressed_cluster_offset, which stores how many
// 512-byte sectors follow the first one.
void zcow2_parse_compressed_l2_entry(BlockDriverState *bs, uint64_t l2_entry, uint64_t *coffset,
                                     int *csize)
{
    BDRVZcow2State *s = state_of(bs);
    assert(zcow2_get_cluster_type(bs, l2_entry) == ZCOW2_CLUSTER_COMPRESSED);
    *coffset = l2_entry & s->cluster_offset_mask;
    // The stored count excludes the first sector, hence the + 1. For 600 bytes at offset 1000 the
    // field holds 2, so three sectors are read: 3 * 512 - (1000 & 511) = 1536 - 488 = 1048. The
    // result runs to the end of the last sector and may exceed the real compressed length.
    uint64_t sectors = ((l2_entry >> s->csize_shift) & s->csize_mask) + 1;
    *csize = (int)(sectors * 512 - (*coffset & 511));
}

// Combines the cluster type with the two bitmap halves into the state of one subcluster. INVALID
// is a return value, not an error report: callers have to test for it and signal the corruption
// themselves.
ZCow2SubclusterType zcow2_get_subcluster_type(BlockDriverState *bs, uint64_t l2_entry,
                                              uint64_t l2_bitmap, unsigned sc_index)
{
    BDRVZcow2State *s = state_of(bs);
    ZCow2ClusterType type = zcow2_get_cluster_type(bs, l2_entry);
    assert(sc_index < (unsigned)s->subclusters_per_cluster);

    // Without subclusters each cluster type maps to one subcluster type, and L2_BITMAP is not
    // looked at.
    if (!has_subclusters(s)) {
        switch (type) {
        case ZCOW2_CLUSTER_COMPRESSED:
            return ZCOW2_SUBCLUSTER_COMPRESSED;
        case ZCOW2_CLUSTER_ZERO_PLAIN:
            return ZCOW2_SUBCLUSTER_ZERO_PLAIN;
        case ZCOW2_CLUSTER_ZERO_ALLOC:
            return ZCOW2_SUBCLUSTER_ZERO_ALLOC;
        case ZCOW2_CLUSTER_NORMAL:
            return ZCOW2_SUBCLUSTER_NORMAL;
        case ZCOW2_CLUSTER_UNALLOCATED:
            return ZCOW2_SUBCLUSTER_UNALLOCATED_PLAIN;
        }
        g_assert_not_reached();
    }

    // Bit n of the low half says that subcluster n holds data, bit n of the high half that it
    // reads as zeroes.
    uint32_t alloc = (uint32_t)l2_bitmap;
    uint32_t zero = (uint32_t)(l2_bitmap >> 32);
    switch (type) {
    case ZCOW2_CLUSTER_COMPRESSED:
        return ZCOW2_SUBCLUSTER_COMPRESSED;
    case ZCOW2_CLUSTER_NORMAL:
        // The whole maps are compared, not just the bit of SC_INDEX, so one contradictory
        // subcluster makes the entire cluster INVALID. calculate_l2_meta relies on this when it
        // checks a cluster by its subcluster 0 only.
        if (zero & alloc) {
            return ZCOW2_SUBCLUSTER_INVALID;
        }
        if (zero & (UINT32_C(1) << sc_index)) {
            return ZCOW2_SUBCLUSTER_ZERO_ALLOC;
        }
        if (alloc & (UINT32_C(1) << sc_index)) {
            return ZCOW2_SUBCLUSTER_NORMAL;
        }
        // Neither bit is set: the host cluster exists, but this subcluster has no content in it
        // yet.
        return ZCOW2_SUBCLUSTER_UNALLOCATED_ALLOC;
    case ZCOW2_CLUSTER_UNALLOCATED:
        // A data bit without a host cluster has no place to read from, so the entry contradicts
        // itself.
        if (alloc) {
            return ZCOW2_SUBCLUSTER_INVALID;
        }
        if (zero & (UINT32_C(1) << sc_index)) {
            return ZCOW2_SUBCLUSTER_ZERO_PLAIN;
        }
        return ZCOW2_SUBCLUSTER_UNALLOCATED_PLAIN;
    default:
        // The ZERO bit is ignored with extended entries.
        g_assert_not_reached();
    }
}


// Returns how many subclusters from SC_FROM on, within this one cluster, share the type stored in
// *TYPE, or -EINVAL for contradictory maps. Callers that want longer runs join the counts of
// neighbouring clusters themselves.
int zcow2_get_subcluster_range_type(BlockDriverState *bs, uint64_t l2_entry, uint64_t l2_bitmap,
                                    unsigned sc_from, ZCow2SubclusterType *type)
{
    BDRVZcow2State *s = state_of(bs);
    *type = zcow2_get_subcluster_type(bs, l2_entry, l2_bitmap, sc_from);
    if (*type == ZCOW2_SUBCLUSTER_INVALID) {
        return -EINVAL;
    }
    // These clusters have a single state throughout, so the run reaches the end of the cluster
    // without a look at the bitmap.
    if (!has_subclusters(s) || *type == ZCOW2_SUBCLUSTER_COMPRESSED) {
        return s->subclusters_per_cluster - (int)sc_from;
    }
    uint32_t alloc = (uint32_t)l2_bitmap;
    uint32_t zero = (uint32_t)(l2_bitmap >> 32);
    // Sets the bits under SC_FROM, for example 0x1f for 5. SC_FROM 0 is handled apart because
    // shifting a 32-bit value by 32 is undefined.
    uint32_t below = sc_from ? (UINT32_MAX >> (32 - sc_from)) : 0;
    switch (*type) {
    case ZCOW2_SUBCLUSTER_NORMAL:
        // Filling in the lower bits lets one count of trailing ones find the end of the run. With
        // alloc 0xf0 and SC_FROM 5, 0xf0 | 0x1f is 0xff, which has 8 trailing ones, so 8 - 5 = 3
        // subclusters (5, 6 and 7) follow.
        return cto32(alloc | below) - (int)sc_from;
    case ZCOW2_SUBCLUSTER_ZERO_PLAIN:
    case ZCOW2_SUBCLUSTER_ZERO_ALLOC:
        return cto32(zero | below) - (int)sc_from;
    case ZCOW2_SUBCLUSTER_UNALLOCATED_PLAIN:
    case ZCOW2_SUBCLUSTER_UNALLOCATED_ALLOC:
        // The run ends at the first subcluster that has either bit. With both maps together 0xf00
        // and SC_FROM 5 the lowest set bit is 8, giving 3. When no bit is left above SC_FROM, the
        // count relies on ctz32 returning 32 for zero.
        return ctz32((zero | alloc) & ~below) - (int)sc_from;
    default:
        g_assert_not_reached();
    }
}

// Fetches through the cache the slice of the L2 table at L2_OFFSET that covers guest OFFSET. On
// success the caller holds a reference and has to give it back with zcow2_cache_put.
int coroutine_fn l2_load(BlockDriverState *bs, uint64_t offset, uint64_t l2_offset,
                         uint64_t **l2_slice)
{
    BDRVZcow2State *s = state_of(bs);
    // The difference of the two indexes is the first entry of the slice. For table index 700 and
    // slices of 512 entries, the index in the slice is 188, so the slice starts at entry 512,
    // which is byte 4096 with 8-byte entries.
    int start_of_slice = (int)l2_entry_size(s) *
                         (offset_to_l2_index(s, offset) - offset_to_l2_slice_index(s, offset));
    return zcow2_cache_get(bs, s->l2_table_cache, l2_offset + start_of_slice,
                           reinterpret_cast<void **>(l2_slice));
}

// ---- The lookup ----

int coroutine_fn zcow2_get_host_offset(BlockDriverState *bs, uint64_t offset, unsigned int *bytes,
                                       uint64_t *host_offset, ZCow2SubclusterType *subcluster_type)
{
    // *BYTES is the wanted length on entry and must not be 0. On success it holds how much from
    // OFFSET on shares one subcluster type and, where allocated, one contiguous host run, so a
    // caller loops until its range is used up.
    BDRVZcow2State *s = state_of(bs);
    uint64_t offset_in_cluster = offset_into_cluster(s, offset);
    // Lengths here are counted from the start of the first cluster, not from OFFSET, so that they
    // convert to whole clusters. The part before OFFSET is taken off again at the end.
    uint64_t bytes_needed = (uint64_t)*bytes + offset_in_cluster;
    int l2_index = offset_to_l2_slice_index(s, offset);
    // The run never leaves the slice that covers OFFSET.
    uint64_t bytes_available = (uint64_t)(s->l2_slice_size - l2_index) << s->cluster_bits;
    // With 64 KiB clusters, slices of 512 entries and index 510, at most 2 * 64 KiB = 128 KiB from
    // the cluster start can be reported in one call.
    bytes_needed = MIN(bytes_needed, bytes_available);
    *host_offset = 0;

    ZCow2SubclusterType type;
    // An index past the end of the L1 table reads as offset 0, so a range the table does not cover
    // is reported as unallocated instead of failing.
    uint64_t l1_index = offset_to_l1_index(s, offset);
    uint64_t l2_offset = l1_index < (uint64_t)s->l1_size ? s->l1_table[l1_index] & L1E_OFFSET_MASK
                                                         : 0;
    if (!l2_offset) {
        type = ZCOW2_SUBCLUSTER_UNALLOCATED_PLAIN;
        // One L1 entry covers the whole slice, so without an L2 table all of the capped range is
        // unallocated.
        bytes_available = bytes_needed;
    } else {
        // A misaligned table offset is rejected before it is used for a cache lookup. No slice is
        // held yet, so returning needs no put.
        if (offset_into_cluster(s, l2_offset)) {
            zcow2_signal_corruption(bs, true, -1, -1,
                                    "L2 table offset %#" PRIx64 " unaligned (L1 index: %#" PRIx64
                                    ")",
                                    l2_offset, l1_index);
            return -EIO;
        }
        uint64_t *l2_slice = nullptr;
        int ret = l2_load(bs, offset, l2_offset, &l2_slice);
        if (ret < 0) {
            return ret;
        }
        uint64_t l2_entry = get_l2_entry(s, l2_slice, l2_index);
        uint64_t l2_bitmap = get_l2_bitmap(s, l2_slice, l2_index);
        unsigned sc_index = offset_to_sc_index(s, offset);
        type = zcow2_get_subcluster_type(bs, l2_entry, l2_bitmap, sc_index);

        // From here on a slice reference is held, and each error return below puts it back first.
        // Leaving one out would pin the cache entry.
        if (s->zcow_version < 3 &&
            (type == ZCOW2_SUBCLUSTER_ZERO_PLAIN || type == ZCOW2_SUBCLUSTER_ZERO_ALLOC)) {
            zcow2_signal_corruption(bs, true, -1, -1,
                                    "Zero cluster entry found in pre-v3 image (L2 offset: %#" PRIx64
                                    ", L2 index: %#x)",
                                    l2_offset, l2_index);
            zcow2_cache_put(s->l2_table_cache, reinterpret_cast<void **>(&l2_slice));
            return -EIO;
        }
        switch (type) {
        case ZCOW2_SUBCLUSTER_INVALID:
            break; // rejected by the count below
        // For compressed data *HOST_OFFSET receives the whole L2 entry, not an offset.
        // zcow2_parse_compressed_l2_entry takes it apart.
        case ZCOW2_SUBCLUSTER_COMPRESSED:
            if (has_data_file(bs)) {
                zcow2_signal_corruption(bs, true, -1, -1,
                                        "Compressed cluster entry found in image with external "
                                        "data file (L2 offset: %#" PRIx64 ", L2 index: %#x)",
                                        l2_offset, l2_index);
                zcow2_cache_put(s->l2_table_cache, reinterpret_cast<void **>(&l2_slice));
                return -EIO;
            }
            *host_offset = l2_entry;
            break;
        // Plain types have no host cluster, so *HOST_OFFSET stays 0.
        case ZCOW2_SUBCLUSTER_ZERO_PLAIN:
        case ZCOW2_SUBCLUSTER_UNALLOCATED_PLAIN:
            break;
        case ZCOW2_SUBCLUSTER_ZERO_ALLOC:
        case ZCOW2_SUBCLUSTER_NORMAL:
        case ZCOW2_SUBCLUSTER_UNALLOCATED_ALLOC: {
            uint64_t host_cluster_offset = l2_entry & L2E_OFFSET_MASK;
            *host_offset = host_cluster_offset + offset_in_cluster;
            if (offset_into_cluster(s, host_cluster_offset)) {
                zcow2_signal_corruption(bs, true, -1, -1,
                                        "Cluster allocation offset %#" PRIx64
                                        " unaligned (L2 offset: %#" PRIx64 ", L2 index: %#x)",
                                        host_cluster_offset, l2_offset, l2_index);
                zcow2_cache_put(s->l2_table_cache, reinterpret_cast<void **>(&l2_slice));
                return -EIO;
            }
            // A data file keeps each guest cluster at the same offset, so any difference means a
            // damaged entry. The full offsets can be compared because both include the same offset
            // within the cluster.
            if (has_data_file(bs) && *host_offset != offset) {
                zcow2_signal_corruption(bs, true, -1, -1,
                                        "External data file host cluster offset %#" PRIx64
                                        " does not match guest cluster offset: %#" PRIx64
                                        ", L2 index: %#x)",
                                        host_cluster_offset, (uint64_t)start_of_cluster(s, offset),
                                        l2_index);
                zcow2_cache_put(s->l2_table_cache, reinterpret_cast<void **>(&l2_slice));
                return -EIO;
            }
            break;
        }
        }

        // Count the subclusters of one type (and, when allocated, one host
        // run) from OFFSET on.
        int nb_clusters = (int)size_to_clusters(s, bytes_needed);
        // Holds because bytes_needed was capped to the slice above; the loop below indexes the
        // slice without a further bounds check.
        assert(nb_clusters <= s->l2_slice_size - l2_index);
        uint64_t sc_count = 0;
        ZCow2SubclusterType first_type = ZCOW2_SUBCLUSTER_INVALID;
        uint64_t expected_host = 0;
        for (int i = 0; i < nb_clusters; i++) {
            // Only the first cluster can begin in the middle; the following ones are counted from
            // their subcluster 0.
            unsigned first_sc = i == 0 ? sc_index : 0;
            uint64_t entry = get_l2_entry(s, l2_slice, l2_index + i);
            uint64_t bitmap = get_l2_bitmap(s, l2_slice, l2_index + i);
            ZCow2SubclusterType t;
            int count = zcow2_get_subcluster_range_type(bs, entry, bitmap, first_sc, &t);
            if (count < 0) {
                zcow2_signal_corruption(bs, true, -1, -1,
                                        "Invalid cluster entry found  (L2 offset: %#" PRIx64
                                        ", L2 index: %#x)",
                                        l2_offset, l2_index + i);
                zcow2_cache_put(s->l2_table_cache, reinterpret_cast<void **>(&l2_slice));
                return -EIO;
            }
            bool allocated = t == ZCOW2_SUBCLUSTER_NORMAL || t == ZCOW2_SUBCLUSTER_ZERO_ALLOC ||
                             t == ZCOW2_SUBCLUSTER_UNALLOCATED_ALLOC;
            // The first cluster sets the type the rest must match. For allocated types each later
            // cluster must also sit right behind the previous one on the host. A compressed
            // cluster ends the run at once, because its descriptor describes that cluster alone.
            if (i == 0) {
                if (t == ZCOW2_SUBCLUSTER_COMPRESSED) {
                    sc_count = count;
                    break;
                }
                first_type = t;
            } else if (t != first_type ||
                       (allocated && (entry & L2E_OFFSET_MASK) != expected_host)) {
                break;
            }
            if (allocated) {
                expected_host = (entry & L2E_OFFSET_MASK) + s->cluster_size;
            }
            sc_count += count;
            // The type changed inside this cluster, so the next cluster cannot continue the run
            // even if its type matches.
            if (first_sc + count < (unsigned)s->subclusters_per_cluster) {
                break;
            }
        }
        zcow2_cache_put(s->l2_table_cache, reinterpret_cast<void **>(&l2_slice));
        // sc_count starts at the subcluster of OFFSET, so sc_index is added to measure from the
        // cluster start. With 2 KiB subclusters, offset 7000 in the cluster (sc_index 3) and
        // sc_count 5, this is 8 * 2048 = 16384, which leaves 16384 - 7000 = 9384 bytes for the
        // caller.
        bytes_available = (sc_count + sc_index) << s->subcluster_bits;
    }

    bytes_available = MIN(bytes_available, bytes_needed);
    // Guards the subtraction below against wrapping and the caller against a result of 0 bytes, on
    // which its loop would not advance.
    assert(bytes_available > offset_in_cluster);
    *bytes = (unsigned)(bytes_available - offset_in_cluster);
    *subcluster_type = type;
    return 0;
}

// ---- The L1 table ----

int coroutine_fn zcow2_write_l1_entry(BlockDriverState *bs, int l1_index)
{
    // Writes the entry at L1_INDEX out from the table in memory, so the caller changes s->l1_table
    // first and restores it if this fails. l2_allocate does both.
    BDRVZcow2State *s = state_of(bs);
    // The write covers a whole request-alignment unit, but no more than a cluster. With an
    // alignment of 512 it takes 64 entries, so index 70 rewrites entries 64 to 127; with an
    // alignment of 1 it takes just the 8 bytes of one entry.
    int bufsize = MAX((int)sizeof(uint64_t),
                      MIN(s->cluster_size, (int)bs->file->bs->bl.request_alignment));
    int nentries = bufsize / (int)sizeof(uint64_t);
    g_autofree uint64_t *buf = g_try_new0(uint64_t, nentries);
    if (!buf) {
        return -ENOMEM;
    }
    int l1_start_index = ROUND_DOWN(l1_index, nentries);
    // Near the end of the table the unit may reach past the last entry. Those slots keep the
    // zeroes they were allocated with.
    for (int i = 0; i < MIN(nentries, s->l1_size - l1_start_index); i++) {
        buf[i] = zcow2_be64(s->l1_table[l1_start_index + i]);
    }
    // This write hits the active L1 table on purpose, hence ZCOW2_OL_ACTIVE_L1; the checks for
    // newly allocated space pass 0.
    int ret = zcow2_pre_write_overlap_check(bs, ZCOW2_OL_ACTIVE_L1,
                                            s->l1_table_offset + 8 * l1_start_index, bufsize,
                                            false);
    if (ret < 0) {
        return ret;
    }
    bdrv_co_debug_event(bs->file->bs, BLKDBG_L1_UPDATE);
    return bdrv_co_pwrite_sync(bs->file, s->l1_table_offset + 8 * l1_start_index, bufsize, buf, 0);
}

// Makes the L1 table hold at least MIN_SIZE entries by writing a larger copy elsewhere and then
// switching the header to it. A table that is already large enough is left alone. On failure the
// state in memory still describes the old table.
int coroutine_fn zcow2_grow_l1_table(BlockDriverState *bs, uint64_t min_size, bool exact_size)
{
    BDRVZcow2State *s = state_of(bs);
    if (min_size <= (uint64_t)s->l1_size) {
        return 0;
    }
    // Bounds the request before the growth loop, so that neither the loop nor the byte size
    // computed below can overflow.
    if (min_size > l1_max_request) {
        return -EFBIG;
    }
    int64_t new_l1_size;
    if (exact_size) {
        new_l1_size = (int64_t)min_size;
    } else {
        // Growth by half leaves room, so that successive writes past the end do not each copy the
        // table. Starting from 1 the sizes are 2, 3, 5, 8, 12; a request for 6 entries ends at 8.
        // An empty table must start at 1, as 0 would stay 0 forever under this formula.
        new_l1_size = s->l1_size ? s->l1_size : 1;
        while ((uint64_t)new_l1_size < min_size) {
            new_l1_size = (new_l1_size * 3 + 1) / 2;
        }
    }
    // Tested after rounding up, because the growth step can pass the limit even when MIN_SIZE
    // itself does not.
    if (new_l1_size > ZCOW_MAX_L1_SIZE / (int64_t)sizeof(uint64_t)) {
        return -EFBIG;
    }

    int64_t new_l1_size2 = (int64_t)sizeof(uint64_t) * new_l1_size;
    uint64_t *new_l1_table = static_cast<uint64_t *>(
        zuvo_try_blockalign(bs->file->bs, ROUND_UP(new_l1_size2, 512)));
    if (!new_l1_table) {
        return -ENOMEM;
    }
    // A zero entry means that there is no L2 table, so the added entries start out unallocated.
    // The padding up to 512 bytes is cleared as well.
    memset(new_l1_table, 0, ROUND_UP(new_l1_size2, 512));
    if (s->l1_size) {
        memcpy(new_l1_table, s->l1_table, (size_t)s->l1_size * sizeof(uint64_t));
    }

    bdrv_co_debug_event(bs->file->bs, BLKDBG_L1_GROW_ALLOC_TABLE);
    int64_t new_l1_table_offset = zcow2_alloc_clusters(bs, new_l1_size2);
    if (new_l1_table_offset < 0) {
        zuvo_vfree(new_l1_table);
        return (int)new_l1_table_offset;
    }

    uint8_t data[12];
    // The refcounts of the new clusters go to disk before the table does. Otherwise a crash could
    // leave the header naming clusters that still count as free.
    int ret = zcow2_cache_flush(bs, s->refcount_block_cache);
    if (ret < 0) {
        goto fail;
    }
    ret = zcow2_pre_write_overlap_check(bs, 0, new_l1_table_offset, new_l1_size2, false);
    if (ret < 0) {
        goto fail;
    }
    bdrv_co_debug_event(bs->file->bs, BLKDBG_L1_GROW_WRITE_TABLE);
    // The copy is turned big-endian in place for the write and turned back before the result is
    // looked at, since on success the same buffer becomes s->l1_table. Entries past the old size
    // are zero and need no swapping.
    for (int64_t i = 0; i < s->l1_size; i++) {
        new_l1_table[i] = zcow2_be64(new_l1_table[i]);
    }
    ret = bdrv_co_pwrite_sync(bs->file, new_l1_table_offset, new_l1_size2, new_l1_table, 0);
    for (int64_t i = 0; i < s->l1_size; i++) {
        new_l1_table[i] = zcow2_be64(new_l1_table[i]);
    }
    if (ret < 0) {
        goto fail;
    }

    // Switch the header to the new table only once it is on disk.
    {
        // Size (4 bytes) and offset (8 bytes) go out together in one 12-byte write starting at the
        // l1_size field, so that the header does not pair the new size with the old offset.
        uint32_t be_size = zcow2_be32((uint32_t)new_l1_size);
        uint64_t be_offset = zcow2_be64((uint64_t)new_l1_table_offset);
        memcpy(data, &be_size, 4);
        memcpy(data + 4, &be_offset, 8);
    }
    bdrv_co_debug_event(bs->file->bs, BLKDBG_L1_GROW_ACTIVATE_TABLE);
    ret = bdrv_co_pwrite_sync(bs->file, offsetof(ZCowHeader, l1_size), sizeof(data), data, 0);
    if (ret < 0) {
        goto fail;
    }
    {
        // The old table's clusters are released last, once neither the header nor
        // s->l1_table_offset refers to them; freed sooner, they could be reused while still in use
        // as the table.
        uint64_t *old_table = s->l1_table;
        uint64_t old_offset = s->l1_table_offset;
        int old_size = s->l1_size;
        s->l1_table = new_l1_table;
        s->l1_table_offset = new_l1_table_offset;
        s->l1_size = (int)new_l1_size;
        zuvo_vfree(old_table);
        zcow2_free_clusters(bs, old_offset, (int64_t)old_size * (int64_t)sizeof(uint64_t),
                            ZCOW2_DISCARD_OTHER);
    }
    return 0;

// The new table was not taken over, so its buffer and clusters are given back and the old table
// stays active.
fail:
    zuvo_vfree(new_l1_table);
    zcow2_free_clusters(bs, new_l1_table_offset, new_l1_size2, ZCOW2_DISCARD_OTHER);
    return ret;
}

// Drops the entries from EXACT_SIZE on together with their L2 tables. The table keeps its place
// and s->l1_size its value: the entries are cleared on disk first and in memory afterwards.
int coroutine_fn zcow2_shrink_l1_table(BlockDriverState *bs, uint64_t exact_size)
{
    BDRVZcow2State *s = state_of(bs);
    if (exact_size >= (uint64_t)s->l1_size) {
        return 0;
    }
    int new_l1_size = (int)exact_size;

    bdrv_co_debug_event(bs->file->bs, BLKDBG_L1_SHRINK_WRITE_TABLE);
    int ret = bdrv_co_pwrite_zeroes(bs->file,
                                    s->l1_table_offset + (int64_t)new_l1_size * 8,
                                    (int64_t)(s->l1_size - new_l1_size) * 8, 0);
    if (ret < 0) {
        goto fail;
    }
    // The cleared entries must be stable before the L2 tables are freed. Otherwise a crash could
    // bring back an entry that points to a cluster reused for something else.
    ret = bdrv_co_flush(bs->file->bs);
    if (ret < 0) {
        goto fail;
    }

    bdrv_co_debug_event(bs->file->bs, BLKDBG_L1_SHRINK_FREE_L2_CLUSTERS);
    // Shrinking from 8 to 5 entries visits 7, 6 and 5. This loop frees just the L2 tables, not the
    // clusters they map.
    for (int i = s->l1_size - 1; i > new_l1_size - 1; i--) {
        if ((s->l1_table[i] & L1E_OFFSET_MASK) == 0) {
            continue;
        }
        zcow2_free_clusters(bs, s->l1_table[i] & L1E_OFFSET_MASK, s->cluster_size,
                            ZCOW2_DISCARD_ALWAYS);
        s->l1_table[i] = 0;
    }
    return 0;

fail:
    // The on-disk state is unknown: forget the entries anyway.
    memset(s->l1_table + new_l1_size, 0, (size_t)(s->l1_size - new_l1_size) * 8);
    return ret;
}

// ---- Write-side table access ----

namespace
{

// Allocates a private copy of the L2 table of L1 entry L1_INDEX (or a new
// zeroed table when it has none) and points the entry at it.
int coroutine_fn l2_allocate(BlockDriverState *bs, int l1_index)
{
    // Works in a fixed order: refcounts, then the table's content, then the L1 entry, each on disk
    // before the next depends on it. The old table is not freed here; get_cluster_table does that
    // once this has succeeded.
    BDRVZcow2State *s = state_of(bs);
    uint64_t old_entry = s->l1_table[l1_index];
    uint64_t old_l2_offset = old_entry & L1E_OFFSET_MASK;
    int64_t l2_table_size = (int64_t)s->l2_size * (int64_t)l2_entry_size(s);
    int slice_size2 = s->l2_slice_size * (int)l2_entry_size(s);
    // A table fills one cluster and is copied slice by slice: with 64 KiB clusters and 4 KiB
    // slices that makes 16 rounds.
    int n_slices = s->cluster_size / slice_size2;
    uint64_t *l2_slice = nullptr;
    int ret;

    int64_t l2_offset = zcow2_alloc_clusters(bs, l2_table_size);
    if (l2_offset < 0) {
        return (int)l2_offset;
    }
    // Offset 0 stands for "no table" in an L1 entry and is where the image header lies, so a table
    // there could be neither recorded nor written.
    if (l2_offset == 0) {
        zcow2_signal_corruption(bs, true, -1, -1,
                                "Preventing invalid allocation of L2 table at offset 0");
        ret = -EIO;
        goto fail;
    }

    ret = zcow2_cache_flush(bs, s->refcount_block_cache);
    if (ret < 0) {
        goto fail;
    }

    for (int slice = 0; slice < n_slices; slice++) {
        // Each slice is filled completely below, by memset or by memcpy, so no content is asked
        // for from disk.
        ret = zcow2_cache_get_empty(bs, s->l2_table_cache, l2_offset + slice * slice_size2,
                                    reinterpret_cast<void **>(&l2_slice));
        if (ret < 0) {
            goto fail;
        }
        if (old_l2_offset == 0) {
            memset(l2_slice, 0, slice_size2);
        } else {
            uint64_t *old_slice = nullptr;
            bdrv_co_debug_event(bs->file->bs, BLKDBG_L2_ALLOC_COW_READ);
            ret = zcow2_cache_get(bs, s->l2_table_cache, old_l2_offset + slice * slice_size2,
                                  reinterpret_cast<void **>(&old_slice));
            if (ret < 0) {
                goto fail;
            }
            memcpy(l2_slice, old_slice, slice_size2);
            zcow2_cache_put(s->l2_table_cache, reinterpret_cast<void **>(&old_slice));
        }
        bdrv_co_debug_event(bs->file->bs, BLKDBG_L2_ALLOC_WRITE);
        zcow2_cache_entry_mark_dirty(s->l2_table_cache, l2_slice);
        zcow2_cache_put(s->l2_table_cache, reinterpret_cast<void **>(&l2_slice));
    }

    // The table has to be on disk before the L1 entry names it; otherwise a crash would leave the
    // entry pointing at stale data.
    ret = zcow2_cache_flush(bs, s->l2_table_cache);
    if (ret < 0) {
        goto fail;
    }

    // The COPIED flag marks the table as private, so the next get_cluster_table for this entry
    // skips the copy.
    s->l1_table[l1_index] = (uint64_t)l2_offset | ZCOW_OFLAG_COPIED;
    ret = zcow2_write_l1_entry(bs, l1_index);
    if (ret < 0) {
        goto fail;
    }
    assert(offset_into_cluster(s, l2_offset) == 0);
    return 0;

fail:
    // A slice can still be in hand here, for example when reading the matching slice of the old
    // table failed.
    if (l2_slice) {
        zcow2_cache_put(s->l2_table_cache, reinterpret_cast<void **>(&l2_slice));
    }
    // Puts the old entry back in case it had been replaced before the L1 write failed. Offset 0 is
    // excluded from freeing below, as it was refused above.
    s->l1_table[l1_index] = old_entry;
    if (l2_offset > 0) {
        zcow2_free_clusters(bs, l2_offset, l2_table_size, ZCOW2_DISCARD_ALWAYS);
    }
    return ret;
}

} // namespace

// Gives write access to the slice that covers OFFSET, creating whatever is missing on the way. On
// success the caller holds *NEW_L2_SLICE and must put it back; *NEW_L2_INDEX is the entry's place
// within that slice.
int coroutine_fn get_cluster_table(BlockDriverState *bs, uint64_t offset, uint64_t **new_l2_slice,
                                   int *new_l2_index)
{
    BDRVZcow2State *s = state_of(bs);
    uint64_t l1_index = offset_to_l1_index(s, offset);
    if (l1_index >= (uint64_t)s->l1_size) {
        // The table needs index + 1 entries. Passing false for exact_size lets it grow with some
        // room to spare.
        int ret = zcow2_grow_l1_table(bs, l1_index + 1, false);
        if (ret < 0) {
            return ret;
        }
    }
    assert(l1_index < (uint64_t)s->l1_size);
    uint64_t l2_offset = s->l1_table[l1_index] & L1E_OFFSET_MASK;
    if (offset_into_cluster(s, l2_offset)) {
        zcow2_signal_corruption(bs, true, -1, -1,
                                "L2 table offset %#" PRIx64 " unaligned (L1 index: %#" PRIx64 ")",
                                l2_offset, l1_index);
        return -EIO;
    }

    // A missing flag covers two cases: no table at all, and one shared with something else.
    // l2_allocate handles both, and the old offset tells them apart afterwards.
    if (!(s->l1_table[l1_index] & ZCOW_OFLAG_COPIED)) {
        int ret = l2_allocate(bs, (int)l1_index);
        if (ret < 0) {
            return ret;
        }
        // l2_offset still holds the old table. This table gives up its reference only now that the
        // L1 entry on disk points to the copy.
        if (l2_offset) {
            zcow2_free_clusters(bs, l2_offset, (int64_t)s->l2_size * (int64_t)l2_entry_size(s),
                                ZCOW2_DISCARD_OTHER);
        }
        // The entry has been replaced, so the offset is read again before loading from it.
        l2_offset = s->l1_table[l1_index] & L1E_OFFSET_MASK;
        assert(offset_into_cluster(s, l2_offset) == 0);
    }

    int ret = l2_load(bs, offset, l2_offset, new_l2_slice);
    if (ret < 0) {
        return ret;
    }
    *new_l2_index = offset_to_l2_slice_index(s, offset);
    return 0;
}

// ---- Write allocation and copy-on-write ----

namespace
{

constexpr uint64_t inv_offset = UINT64_MAX;
// Reads of the two copy-on-write regions are merged across at most this gap.
constexpr unsigned cow_merge_gap = 16384;

uint64_t l2meta_cow_start(const ZCowL2Meta *m)
{
    return m->offset + m->cow_start.offset;
}

uint64_t l2meta_cow_end(const ZCowL2Meta *m)
{
    return m->offset + m->cow_end.offset + m->cow_end.nb_bytes;
}

// NORMAL and ZERO_ALLOC clusters the image owns alone are written in
// place; everything else gets a new cluster.
bool cluster_needs_new_alloc(BlockDriverState *bs, uint64_t l2_entry)
{
    switch (zcow2_get_cluster_type(bs, l2_entry)) {
    case ZCOW2_CLUSTER_NORMAL:
    case ZCOW2_CLUSTER_ZERO_ALLOC:
        return !(l2_entry & ZCOW_OFLAG_COPIED);
    default:
        return true;
    }
}

// Counts the clusters from L2_INDEX that can be treated alike. When they are kept, they must also
// follow each other on the host: with 64 KiB clusters at 0x50000, 0x60000 and 0x90000 the count is
// 2. When they are to be newly allocated, their old offsets do not matter.
int count_single_write_clusters(BlockDriverState *bs, int nb_clusters, uint64_t *l2_slice,
                                int l2_index, bool new_alloc)
{
    BDRVZcow2State *s = state_of(bs);
    uint64_t expected = get_l2_entry(s, l2_slice, l2_index) & L2E_OFFSET_MASK;
    int i;
    for (i = 0; i < nb_clusters; i++) {
        uint64_t entry = get_l2_entry(s, l2_slice, l2_index + i);
        if (cluster_needs_new_alloc(bs, entry) != new_alloc) {
            break;
        }
        if (!new_alloc) {
            if ((entry & L2E_OFFSET_MASK) != expected) {
                break;
            }
            expected += s->cluster_size;
        }
    }
    return i;
}

// Records the copy-on-write a write of BYTES at GUEST_OFFSET needs in the
// clusters from HOST_CLUSTER_OFFSET on, or nothing when every written
// subcluster of kept clusters already holds data.
int coroutine_fn calculate_l2_meta(BlockDriverState *bs, uint64_t host_cluster_offset,
                                   uint64_t guest_offset, unsigned bytes, uint64_t *l2_slice,
                                   ZCowL2Meta **m, bool keep_old)
{
    // Positions are relative to the start of the first cluster. Writing 0x3000 bytes at guest
    // 0x21000 into a new 64 KiB cluster, without subclusters and over existing data, gives a head
    // of 0x1000 bytes at 0 and a tail of 0xc000 bytes at 0x4000.
    BDRVZcow2State *s = state_of(bs);
    int l2_index = offset_to_l2_slice_index(s, guest_offset);
    uint64_t cow_start_to = (uint64_t)offset_into_cluster(s, guest_offset);
    uint64_t cow_end_from = cow_start_to + bytes;
    int nb_clusters = (int)size_to_clusters(s, cow_end_from);
    assert(nb_clusters <= s->l2_slice_size - l2_index);
    ZCow2SubclusterType type = ZCOW2_SUBCLUSTER_INVALID;

    // The loop has two jobs: to find out whether the copy can be left out, and to reject
    // contradictory entries in every cluster. It therefore goes on after skip_cow has become
    // false.
    bool skip_cow = keep_old;
    for (int i = 0; i < nb_clusters; i++) {
        uint64_t entry = get_l2_entry(s, l2_slice, l2_index + i);
        uint64_t bitmap = get_l2_bitmap(s, l2_slice, l2_index + i);
        if (skip_cow) {
            // Narrows the write to cluster i. The count returned for the first written subcluster
            // must then reach past the last one for the cluster to need no work.
            uint64_t from = MAX(cow_start_to, (uint64_t)i << s->cluster_bits);
            uint64_t to = MIN(cow_end_from, (uint64_t)(i + 1) << s->cluster_bits);
            unsigned first_sc = offset_to_sc_index(s, (int64_t)from);
            unsigned last_sc = offset_to_sc_index(s, (int64_t)(to - 1));
            int cnt = zcow2_get_subcluster_range_type(bs, entry, bitmap, first_sc, &type);
            if (type != ZCOW2_SUBCLUSTER_NORMAL || first_sc + (unsigned)cnt <= last_sc) {
                skip_cow = false;
            }
        } else {
            type = zcow2_get_subcluster_type(bs, entry, bitmap, 0);
        }
        if (type == ZCOW2_SUBCLUSTER_INVALID) {
            uint64_t l1_index = offset_to_l1_index(s, guest_offset);
            uint64_t l2_offset = s->l1_table[l1_index] & L1E_OFFSET_MASK;
            zcow2_signal_corruption(bs, true, -1, -1,
                                    "Invalid cluster entry found (L2 offset: %#" PRIx64
                                    ", L2 index: %#x)",
                                    l2_offset, l2_index + i);
            return -EIO;
        }
    }
    if (skip_cow) {
        return 0;
    }

    // The head, from the first cluster.
    uint64_t entry = get_l2_entry(s, l2_slice, l2_index);
    uint64_t bitmap = get_l2_bitmap(s, l2_slice, l2_index);
    unsigned sc_index = offset_to_sc_index(s, (int64_t)guest_offset);
    type = zcow2_get_subcluster_type(bs, entry, bitmap, sc_index);
    uint64_t cow_start_from = 0;
    // A newly allocated cluster lacks everything the old one held, so data outside the write must
    // be brought over. A kept cluster needs at most its partly written subclusters completed.
    if (!keep_old) {
        switch (type) {
        case ZCOW2_SUBCLUSTER_COMPRESSED:
            cow_start_from = 0;
            break;
        case ZCOW2_SUBCLUSTER_NORMAL:
        case ZCOW2_SUBCLUSTER_ZERO_ALLOC:
        case ZCOW2_SUBCLUSTER_UNALLOCATED_ALLOC:
            if (has_subclusters(s)) {
                // Leading subclusters that hold no data need no copy.
                unsigned empty = (unsigned)ctz32((uint32_t)bitmap);
                // With 2 KiB subclusters and data in 4 to 15, a write starting in subcluster 6
                // copies from MIN(6, 4) = 4, which is byte 8192. One starting in subcluster 2
                // copies from there on, just to complete that subcluster.
                cow_start_from = (uint64_t)MIN(sc_index, empty) << s->subcluster_bits;
            } else {
                cow_start_from = 0;
            }
            break;
        case ZCOW2_SUBCLUSTER_ZERO_PLAIN:
        case ZCOW2_SUBCLUSTER_UNALLOCATED_PLAIN:
            // No subcluster of this cluster holds data, so only the first written one has to be
            // completed. Earlier ones keep their state in the bitmap.
            cow_start_from = (uint64_t)sc_index << s->subcluster_bits;
            break;
        default:
            g_assert_not_reached();
        }
    } else {
        switch (type) {
        case ZCOW2_SUBCLUSTER_NORMAL:
            cow_start_from = cow_start_to;
            break;
        // The subcluster will be marked as holding data as a whole, so the part in front of the
        // write has to be filled with what it reads as now.
        case ZCOW2_SUBCLUSTER_ZERO_ALLOC:
        case ZCOW2_SUBCLUSTER_UNALLOCATED_ALLOC:
            cow_start_from = (uint64_t)sc_index << s->subcluster_bits;
            break;
        default:
            g_assert_not_reached();
        }
    }

    // The tail, from the last cluster.
    entry = get_l2_entry(s, l2_slice, l2_index + nb_clusters - 1);
    bitmap = get_l2_bitmap(s, l2_slice, l2_index + nb_clusters - 1);
    // Uses the last byte written, not the one after it, which could already belong to the next
    // cluster.
    sc_index = offset_to_sc_index(s, (int64_t)(guest_offset + bytes - 1));
    type = zcow2_get_subcluster_type(bs, entry, bitmap, sc_index);
    uint64_t cow_end_to = 0;
    if (!keep_old) {
        switch (type) {
        case ZCOW2_SUBCLUSTER_COMPRESSED:
            cow_end_to = ROUND_UP(cow_end_from, (uint64_t)s->cluster_size);
            break;
        case ZCOW2_SUBCLUSTER_NORMAL:
        case ZCOW2_SUBCLUSTER_ZERO_ALLOC:
        case ZCOW2_SUBCLUSTER_UNALLOCATED_ALLOC:
            cow_end_to = ROUND_UP(cow_end_from, (uint64_t)s->cluster_size);
            if (has_subclusters(s)) {
                // Trailing subclusters that hold no data need no copy.
                unsigned empty = (unsigned)clz32((uint32_t)bitmap);
                // With 32 subclusters of 2 KiB, a write ending in subcluster 10 and data up to
                // subcluster 15, after is 21 and empty is 16. The end moves back by 16 * 2 KiB,
                // from 64 KiB to 32 KiB, the end of subcluster 15.
                unsigned after = (unsigned)s->subclusters_per_cluster - sc_index - 1;
                cow_end_to -= (uint64_t)MIN(after, empty) << s->subcluster_bits;
            }
            break;
        case ZCOW2_SUBCLUSTER_ZERO_PLAIN:
        case ZCOW2_SUBCLUSTER_UNALLOCATED_PLAIN:
            cow_end_to = ROUND_UP(cow_end_from, (uint64_t)s->subcluster_size);
            break;
        default:
            g_assert_not_reached();
        }
    } else {
        switch (type) {
        case ZCOW2_SUBCLUSTER_NORMAL:
            cow_end_to = cow_end_from;
            break;
        case ZCOW2_SUBCLUSTER_ZERO_ALLOC:
        case ZCOW2_SUBCLUSTER_UNALLOCATED_ALLOC:
            cow_end_to = ROUND_UP(cow_end_from, (uint64_t)s->subcluster_size);
            break;
        default:
            g_assert_not_reached();
        }
    }

    // The record goes to the front of the caller's list and into s->cluster_allocs. From then on
    // handle_dependencies makes overlapping requests stop short or wait, until the record is taken
    // off that list.
    ZCowL2Meta *meta = g_new0(ZCowL2Meta, 1);
    meta->next = *m;
    meta->alloc_offset = host_cluster_offset;
    meta->offset = (uint64_t)start_of_cluster(s, (int64_t)guest_offset);
    meta->nb_clusters = nb_clusters;
    meta->keep_old_clusters = keep_old;
    meta->cow_start = {(unsigned)cow_start_from, (unsigned)(cow_start_to - cow_start_from)};
    meta->cow_end = {(unsigned)cow_end_from, (unsigned)(cow_end_to - cow_end_from)};
    zuvo_co_queue_init(&meta->dependent_requests);
    ZLIST_INSERT_HEAD(&s->cluster_allocs, meta, next_in_flight);
    *m = meta;
    return 0;
}

// Shortens or waits for the in-flight allocations [START, START +
// *CUR_BYTES) touches; -EAGAIN after a wait (the caller starts over).
int coroutine_fn handle_dependencies(BlockDriverState *bs, uint64_t start, uint64_t *cur_bytes,
                                     bool allow_shortening, ZCowL2Meta **m)
{
    BDRVZcow2State *s = state_of(bs);
    uint64_t bytes = *cur_bytes;
    ZCowL2Meta *old;
    ZLIST_FOREACH(old, &s->cluster_allocs, next_in_flight)
    {
        uint64_t end = start + bytes;
        // Compares whole clusters at first, since an allocating write replaces the entries of
        // complete clusters even where it copies only part of them.
        uint64_t old_start = (uint64_t)start_of_cluster(s, (int64_t)l2meta_cow_start(old));
        uint64_t old_end = ROUND_UP(l2meta_cow_end(old), (uint64_t)s->cluster_size);
        if (end <= old_start || start >= old_end) {
            continue;
        }
        // Kept clusters conflict only within the span they copy.
        if (old->keep_old_clusters && (end <= l2meta_cow_start(old) || start >= l2meta_cow_end(old))) {
            continue;
        }
        // With 64 KiB clusters, a request for 0x30000 bytes at 0x10000 that meets an allocation
        // from 0x20000 is cut to 0x10000 bytes. The scan goes on, because another record may begin
        // earlier still.
        if (start < old_start && allow_shortening) {
            bytes = old_start - start;
            continue;
        }
        if (*m) {
            // Waiting while holding records of our own could deadlock.
            *cur_bytes = 0;
            return 0;
        }
        // The wait is given s->lock, so other requests may change the tables and this list in the
        // meantime. Neither the iteration nor earlier lookups can be continued, hence -EAGAIN.
        ZuvoLockable lock = zuvo_make_lockable(&s->lock);
        zuvo_co_queue_wait_impl(&old->dependent_requests, &lock, (CoQueueWaitFlags)0);
        return -EAGAIN;
    }
    *cur_bytes = bytes;
    return 0;
}

// The slice holding GUEST_OFFSET, and how many of its clusters a run of
// BYTES from there may cover (at most 0x7ffffe00 bytes worth).
int coroutine_fn run_slice(BlockDriverState *bs, uint64_t guest_offset, uint64_t bytes,
                           uint64_t *nb_clusters, uint64_t **l2_slice, int *l2_index)
{
    // *NB_CLUSTERS is an upper limit that keeps the run inside one slice, so callers may index the
    // slice that far. On success the slice is held by the caller.
    BDRVZcow2State *s = state_of(bs);
    uint64_t in_cluster = (uint64_t)offset_into_cluster(s, guest_offset);
    uint64_t n = MIN((uint64_t)size_to_clusters(s, in_cluster + bytes),
                     (uint64_t)(s->l2_slice_size - offset_to_l2_slice_index(s, guest_offset)));
    *nb_clusters = MIN(n, (uint64_t)BDRV_REQUEST_MAX_BYTES >> s->cluster_bits);
    return get_cluster_table(bs, guest_offset, l2_slice, l2_index);
}

// Tries to write in place. Returns 1 when *HOST_OFFSET and *BYTES describe a usable run, 0 with
// *BYTES untouched when the first cluster needs a new allocation, 0 with *BYTES 0 when the run
// cannot go on, and a negative value on error.
int coroutine_fn handle_copied(BlockDriverState *bs, uint64_t guest_offset, uint64_t *host_offset,
                               uint64_t *bytes, ZCowL2Meta **m)
{
    BDRVZcow2State *s = state_of(bs);
    uint64_t in_cluster = (uint64_t)offset_into_cluster(s, guest_offset);
    uint64_t nb_clusters = 0;
    uint64_t *l2_slice = nullptr;
    int l2_index = 0;
    int ret = run_slice(bs, guest_offset, *bytes, &nb_clusters, &l2_slice, &l2_index);
    if (ret < 0) {
        return ret;
    }
    uint64_t entry = get_l2_entry(s, l2_slice, l2_index);
    uint64_t cluster_offset = entry & L2E_OFFSET_MASK;
    if (cluster_needs_new_alloc(bs, entry)) {
        ret = 0;
    } else if (offset_into_cluster(s, cluster_offset)) {
        zcow2_signal_corruption(bs, true, -1, -1,
                                "%s cluster offset %#" PRIx64 " unaligned (guest offset: %#" PRIx64
                                ")",
                                (entry & ZCOW_OFLAG_ZERO) ? "Preallocated zero" : "Data",
                                cluster_offset, guest_offset);
        ret = -EIO;
    } else if (*host_offset != inv_offset &&
               cluster_offset != (uint64_t)start_of_cluster(s, (int64_t)*host_offset)) {
        // The run cannot go on contiguously.
        *bytes = 0;
        ret = 0;
    } else {
        // keep is at least 1, as the first cluster has just passed the same test. With keep 2, 64
        // KiB clusters and a start 0x3000 into the first, up to 0x20000 - 0x3000 = 0x1d000 bytes
        // can be used.
        int keep = count_single_write_clusters(bs, (int)nb_clusters, l2_slice, l2_index, false);
        assert(keep > 0);
        *bytes = MIN(*bytes, ((uint64_t)keep << s->cluster_bits) - in_cluster);
        assert(*bytes != 0);
        ret = calculate_l2_meta(bs, cluster_offset, guest_offset, (unsigned)*bytes, l2_slice, m,
                                true);
        if (ret == 0) {
            *host_offset = cluster_offset + in_cluster;
            ret = 1;
        }
    }
    zcow2_cache_put(s->l2_table_cache, reinterpret_cast<void **>(&l2_slice));
    return ret;
}

// Finds host space for up to *NB_CLUSTERS clusters. An *HOST_OFFSET of inv_offset leaves the place
// open; another value demands exactly that place, so that the run stays contiguous. *NB_CLUSTERS 0
// on success means the run ends here.
int coroutine_fn do_alloc_cluster_offset(BlockDriverState *bs, uint64_t guest_offset,
                                         uint64_t *host_offset, uint64_t *nb_clusters)
{
    BDRVZcow2State *s = state_of(bs);
    if (has_data_file(bs)) {
        // Guest and host offsets are the same in a data file.
        uint64_t want = (uint64_t)start_of_cluster(s, (int64_t)guest_offset);
        if (*host_offset != inv_offset && *host_offset != want) {
            // A damaged entry put the run elsewhere: end it here.
            *nb_clusters = 0;
            return 0;
        }
        *host_offset = want;
        return 0;
    }
    if (*host_offset == inv_offset) {
        int64_t off = zcow2_alloc_clusters(bs, *nb_clusters << s->cluster_bits);
        if (off < 0) {
            return (int)off;
        }
        *host_offset = (uint64_t)off;
        return 0;
    }
    // Fewer clusters than wanted may be free at that place, so the count is passed back;
    // handle_alloc then shortens its run to match.
    int64_t n = zcow2_alloc_clusters_at(bs, *host_offset, (int64_t)*nb_clusters);
    if (n < 0) {
        return (int)n;
    }
    *nb_clusters = (uint64_t)n;
    return 0;
}

// Runs after handle_copied has returned 0 with bytes left, which means that the first cluster
// needs a new allocation; the assertion on nb_clusters depends on that. Return values have the
// same meaning as there.
int coroutine_fn handle_alloc(BlockDriverState *bs, uint64_t guest_offset, uint64_t *host_offset,
                              uint64_t *bytes, ZCowL2Meta **m)
{
    BDRVZcow2State *s = state_of(bs);
    uint64_t in_cluster = (uint64_t)offset_into_cluster(s, guest_offset);
    uint64_t nb_clusters = 0;
    uint64_t *l2_slice = nullptr;
    int l2_index = 0;
    int ret = run_slice(bs, guest_offset, *bytes, &nb_clusters, &l2_slice, &l2_index);
    if (ret < 0) {
        return ret;
    }
    nb_clusters = (uint64_t)count_single_write_clusters(bs, (int)nb_clusters, l2_slice, l2_index,
                                                        true);
    assert(nb_clusters > 0);

    // The host offset points to the next byte of the run, while allocation works on clusters, so
    // it is rounded down first.
    uint64_t alloc = *host_offset == inv_offset
                         ? inv_offset
                         : (uint64_t)start_of_cluster(s, (int64_t)*host_offset);
    ret = do_alloc_cluster_offset(bs, guest_offset, &alloc, &nb_clusters);
    if (ret < 0) {
        goto out;
    }
    if (nb_clusters == 0) {
        *bytes = 0;
        ret = 0;
        goto out;
    }
    {
        // If only one 64 KiB cluster was obtained for 0x20000 bytes starting 0x1000 into it,
        // requested is 0x21000 and available 0x10000, so *BYTES becomes 0xf000. The caller comes
        // back for the rest.
        uint64_t requested = *bytes + in_cluster;
        uint64_t available = nb_clusters << s->cluster_bits;
        uint64_t written = MIN(requested, available);
        *host_offset = alloc + in_cluster;
        *bytes = MIN(*bytes, written - in_cluster);
        assert(*bytes != 0);
    }
    ret = calculate_l2_meta(bs, alloc, guest_offset, (unsigned)*bytes, l2_slice, m, false);
    if (ret < 0) {
        // No record was made that would own the new clusters, so they are freed here. In a data
        // file nothing was allocated.
        if (!has_data_file(bs)) {
            zcow2_free_clusters(bs, (int64_t)alloc, (int64_t)(nb_clusters << s->cluster_bits),
                                ZCOW2_DISCARD_NEVER);
        }
        goto out;
    }
    ret = 1;
out:
    zcow2_cache_put(s->l2_table_cache, reinterpret_cast<void **>(&l2_slice));
    return ret;
}

// Reads a copy-on-write region through the driver's own read, so that it
// gets what the guest sees there.
int coroutine_fn do_perform_cow_read(BlockDriverState *bs, uint64_t src_cluster_offset,
                                     unsigned offset_in_cluster, ZUVOIOVector *ziov)
{
    // An empty region counts as done, which lets perform_cow call this for the head and the tail
    // without testing each.
    if (ziov->size == 0) {
        return 0;
    }
    bdrv_co_debug_event(bs->file->bs, BLKDBG_COW_READ);
    if (!bs->drv) {
        return -ENOMEDIUM;
    }
    int ret = bs->drv->bdrv_co_preadv_part(bs, (int64_t)(src_cluster_offset + offset_in_cluster),
                                           (int64_t)ziov->size, ziov, 0, (BdrvRequestFlags)0);
    return ret < 0 ? ret : 0;
}

int coroutine_fn do_perform_cow_write(BlockDriverState *bs, uint64_t cluster_offset,
                                      unsigned offset_in_cluster, ZUVOIOVector *ziov)
{
    BDRVZcow2State *s = state_of(bs);
    if (ziov->size == 0) {
        return 0;
    }
    // Checks the target before the write, so that a wrong offset does not overwrite the image's
    // own tables.
    int ret = zcow2_pre_write_overlap_check(bs, 0, (int64_t)(cluster_offset + offset_in_cluster),
                                            (int64_t)ziov->size, true);
    if (ret < 0) {
        return ret;
    }
    bdrv_co_debug_event(bs->file->bs, BLKDBG_COW_WRITE);
    ret = bdrv_co_pwritev(s->data_file, (int64_t)(cluster_offset + offset_in_cluster),
                          (int64_t)ziov->size, ziov, (BdrvRequestFlags)0);
    return ret < 0 ? ret : 0;
}

// Fills the parts of the new or kept clusters that the guest does not write. Called with s->lock
// held; the lock is released around the I/O and held again on return.
int coroutine_fn perform_cow(BlockDriverState *bs, ZCowL2Meta *m)
{
    BDRVZcow2State *s = state_of(bs);
    Zcow2COWRegion *start = &m->cow_start;
    Zcow2COWRegion *end = &m->cow_end;
    // The gap between head and tail is the guest's data. The assertion keeps that unsigned
    // difference from wrapping.
    assert(start->offset + start->nb_bytes <= end->offset);
    unsigned data_bytes = end->offset - (start->offset + start->nb_bytes);

    if ((start->nb_bytes == 0 && end->nb_bytes == 0) || m->skip_cow) {
        return 0;
    }
    // With a head of 0x1000, a gap of 0x3000 and a tail of 0xc000 one read of 0x10000 bytes
    // replaces two. What it reads for the gap is not used, since the guest's data take its place.
    bool merge_reads = start->nb_bytes && end->nb_bytes && data_bytes <= cow_merge_gap;
    size_t buffer_size;
    if (merge_reads) {
        buffer_size = (size_t)start->nb_bytes + data_bytes + end->nb_bytes;
    } else {
        size_t align = bdrv_opt_mem_align(bs);
        // The head is padded so that the tail starts aligned in memory. With an alignment of 4096,
        // a head of 1000 and a tail of 500 bytes, the buffer has 4596 bytes and the tail starts at
        // 4096.
        buffer_size = ROUND_UP((size_t)start->nb_bytes, align) + end->nb_bytes;
    }
    uint8_t *start_buffer = static_cast<uint8_t *>(zuvo_try_blockalign(bs, buffer_size));
    if (!start_buffer) {
        return -ENOMEM;
    }
    // Counting back from the end finds the tail in both layouts, the merged and the padded one.
    uint8_t *end_buffer = start_buffer + buffer_size - end->nb_bytes;
    ZUVOIOVector ziov;
    zuvo_iovec_init(&ziov, 2 + (m->data_ziov ? zuvo_iovec_subvec_niov(m->data_ziov,
                                                                      m->data_ziov_offset,
                                                                      data_bytes)
                                             : 0));

    // Other requests may run during the I/O. The record in s->cluster_allocs is what keeps
    // overlapping ones off these clusters.
    zuvo_co_mutex_unlock(&s->lock);
    int ret;
    if (merge_reads) {
        zuvo_iovec_add(&ziov, start_buffer, buffer_size);
        ret = do_perform_cow_read(bs, m->offset, start->offset, &ziov);
    } else {
        zuvo_iovec_add(&ziov, start_buffer, start->nb_bytes);
        ret = do_perform_cow_read(bs, m->offset, start->offset, &ziov);
        if (ret == 0) {
            zuvo_iovec_reset(&ziov);
            zuvo_iovec_add(&ziov, end_buffer, end->nb_bytes);
            ret = do_perform_cow_read(bs, m->offset, end->offset, &ziov);
        }
    }
    // The driver's read returned the content as the guest sees it, so it has to be encrypted again
    // for its new place. Only the copied regions are handled here; the data in data_ziov are
    // written as they are.
    if (ret == 0 && s->crypto) {
        if (start->nb_bytes &&
            zcow2_co_encrypt(bs, m->alloc_offset + start->offset, m->offset + start->offset,
                             start_buffer, start->nb_bytes) < 0) {
            ret = -EIO;
        }
        if (ret == 0 && end->nb_bytes &&
            zcow2_co_encrypt(bs, m->alloc_offset + end->offset, m->offset + end->offset,
                             end_buffer, end->nb_bytes) < 0) {
            ret = -EIO;
        }
    }
    if (ret == 0) {
        if (m->data_ziov) {
            // Head, guest data and tail in one write.
            zuvo_iovec_reset(&ziov);
            if (start->nb_bytes) {
                zuvo_iovec_add(&ziov, start_buffer, start->nb_bytes);
            }
            zuvo_iovec_concat(&ziov, m->data_ziov, m->data_ziov_offset, data_bytes);
            if (end->nb_bytes) {
                zuvo_iovec_add(&ziov, end_buffer, end->nb_bytes);
            }
            bdrv_co_debug_event(bs->file->bs, BLKDBG_WRITE_AIO);
            ret = do_perform_cow_write(bs, m->alloc_offset, start->offset, &ziov);
        } else {
            zuvo_iovec_reset(&ziov);
            zuvo_iovec_add(&ziov, start_buffer, start->nb_bytes);
            ret = do_perform_cow_write(bs, m->alloc_offset, start->offset, &ziov);
            if (ret == 0) {
                zuvo_iovec_reset(&ziov);
                zuvo_iovec_add(&ziov, end_buffer, end->nb_bytes);
                ret = do_perform_cow_write(bs, m->alloc_offset, end->offset, &ziov);
            }
        }
    }
    // The lock is retaken on failure as well, since the callers expect it held and the cache is
    // touched next.
    zuvo_co_mutex_lock(&s->lock);
    if (ret == 0) {
        // The copied data reach the disk before the entries that use them.
        zcow2_cache_depends_on_flush(s->l2_table_cache);
    }
    zuvo_vfree(start_buffer);
    zuvo_iovec_destroy(&ziov);
    return ret;
}

} // namespace

void coroutine_fn zcow2_wait_for_dependencies(BlockDriverState *bs, uint64_t guest_offset,
                                              uint64_t bytes)
{
    BDRVZcow2State *s = state_of(bs);
    // Outside a coroutine there is no way to wait, so this is valid only while no allocation is in
    // flight.
    if (!zuvo_in_coroutine()) {
        assert(ZLIST_EMPTY(&s->cluster_allocs));
        return;
    }
    ZCowL2Meta *none = nullptr;
    uint64_t cur = bytes;
    // With shortening off and no records of its own, each overlap leads to a wait. The whole range
    // is checked again after every wait, because new allocations may have begun meanwhile.
    while (handle_dependencies(bs, guest_offset, &cur, false, &none) == -EAGAIN) {
        cur = bytes;
    }
}

int coroutine_fn zcow2_alloc_host_offset(BlockDriverState *bs, uint64_t offset,
                                         unsigned int *bytes, uint64_t *host_offset,
                                         ZCowL2Meta **m)
{
    // Builds one contiguous host run for a write, piece by piece: in each round a piece is written
    // in place or newly allocated, and *M collects the records. *BYTES shrinks to what was
    // covered, and the caller asks again for the rest. The caller must deal with *M on error too,
    // as earlier rounds may have filled it.
    uint64_t start, remaining, cluster_offset, cur_bytes;
    int ret;
again:
    start = offset;
    remaining = *bytes;
    cluster_offset = inv_offset;
    *host_offset = inv_offset;
    cur_bytes = 0;
    *m = nullptr;
    while (true) {
        // Keeps the start of the run. cluster_offset itself moves on with each round and tells the
        // helpers where the next piece has to lie.
        if (*host_offset == inv_offset && cluster_offset != inv_offset) {
            *host_offset = cluster_offset;
        }
        assert(remaining >= cur_bytes);
        start += cur_bytes;
        remaining -= cur_bytes;
        if (cluster_offset != inv_offset) {
            cluster_offset += cur_bytes;
        }
        if (remaining == 0) {
            break;
        }
        // Each round offers everything that is left. A cut made by handle_dependencies applies to
        // one round, and the next one meets the conflicting allocation at its own start.
        cur_bytes = remaining;

        ret = handle_dependencies(bs, start, &cur_bytes, true, m);
        if (ret == -EAGAIN) {
            // handle_dependencies waits only while *M is empty, so starting over loses no records.
            assert(*m == nullptr);
            goto again;
        } else if (ret < 0) {
            return ret;
        } else if (cur_bytes == 0) {
            break;
        }

        // Writing in place comes first. handle_alloc is reached only when this returned 0 without
        // setting cur_bytes to 0.
        ret = handle_copied(bs, start, &cluster_offset, &cur_bytes, m);
        if (ret < 0) {
            return ret;
        } else if (ret) {
            continue;
        } else if (cur_bytes == 0) {
            break;
        }

        ret = handle_alloc(bs, start, &cluster_offset, &cur_bytes, m);
        if (ret < 0) {
            return ret;
        } else if (ret) {
            continue;
        }
        assert(cur_bytes == 0);
        break;
    }
    *bytes -= (unsigned)remaining;
    // The first round cannot end empty: with no records yet a conflict leads to a wait, and with
    // no fixed host offset neither helper ends the run. A *BYTES of 0 on entry would fail here.
    assert(*bytes > 0);
    assert(*host_offset != inv_offset);
    return 0;
}

// Makes a finished write visible: completes the clusters, points the L2 entries at them and then
// releases what they replaced. The guest's data must have been written before, or be attached as
// data_ziov. The record stays in s->cluster_allocs for the caller to remove.
int coroutine_fn zcow2_alloc_cluster_link_l2(BlockDriverState *bs, ZCowL2Meta *m)
{
    BDRVZcow2State *s = state_of(bs);
    assert(m->nb_clusters > 0);
    // Allocated before anything is changed, so running out of memory leaves the tables as they
    // were.
    uint64_t *old_cluster = g_try_new(uint64_t, m->nb_clusters);
    if (!old_cluster) {
        return -ENOMEM;
    }
    int j = 0;
    uint64_t *l2_slice = nullptr;
    int l2_index = 0;
    int ret = perform_cow(bs, m);
    if (ret < 0) {
        goto err;
    }
    // The order of these two steps matters: the test below has to see the flags as
    // zcow2_mark_dirty leaves them. Unless the image is marked dirty, the refcounts must be on
    // disk before L2 tables that rely on them.
    if (s->use_lazy_refcounts) {
        zcow2_mark_dirty(bs);
    }
    if (!(s->incompatible_features & ZCOW2_INCOMPAT_DIRTY)) {
        zcow2_cache_set_dependency(bs, s->l2_table_cache, s->refcount_block_cache);
    }
    // Looked up only after perform_cow, which gives up the lock in between; a slice position found
    // earlier might no longer be right.
    ret = get_cluster_table(bs, m->offset, &l2_slice, &l2_index);
    if (ret < 0) {
        goto err;
    }
    zcow2_cache_entry_mark_dirty(s->l2_table_cache, l2_slice);
    assert(l2_index + m->nb_clusters <= s->l2_slice_size);
    assert((uint64_t)m->cow_end.offset + m->cow_end.nb_bytes <=
           (uint64_t)m->nb_clusters << s->cluster_bits);
    for (int i = 0; i < m->nb_clusters; i++) {
        uint64_t offset = m->alloc_offset + ((uint64_t)i << s->cluster_bits);
        uint64_t old = get_l2_entry(s, l2_slice, l2_index + i);
        // Old entries are saved whole, flags included, because a compressed one is needed in full
        // to free its bytes.
        if (old) {
            old_cluster[j++] = old;
        }
        assert((offset & L2E_OFFSET_MASK) == offset);
        // The entry is replaced entirely, which also removes a former compressed or zero flag.
        set_l2_entry(s, l2_slice, l2_index + i, offset | ZCOW_OFLAG_COPIED);
        if (has_subclusters(s) && !m->prealloc) {
            uint64_t bitmap = get_l2_bitmap(s, l2_slice, l2_index + i);
            // Takes the copied and written span, limited to cluster i. With 64 KiB clusters, 2 KiB
            // subclusters and a span from 0x1000 to 0x12000, cluster 0 gets subclusters 2 to 31
            // and cluster 1 gets 0 to 3.
            uint64_t from = MAX((uint64_t)m->cow_start.offset, (uint64_t)i << s->cluster_bits);
            uint64_t to = MIN((uint64_t)m->cow_end.offset + m->cow_end.nb_bytes,
                              (uint64_t)(i + 1) << s->cluster_bits);
            assert(from < to);
            unsigned first_sc = offset_to_sc_index(s, (int64_t)from);
            unsigned last_sc = offset_to_sc_index(s, (int64_t)(to - 1));
            // Both halves must change together: a subcluster with its data bit and its zero bit
            // set would make the whole cluster INVALID. Bits outside the span keep their state.
            bitmap |= zcow_sub_alloc_range(first_sc, last_sc + 1);
            bitmap &= ~zcow_sub_zero_range(first_sc, last_sc + 1);
            set_l2_bitmap(s, l2_slice, l2_index + i, bitmap);
        }
    }
    zcow2_cache_put(s->l2_table_cache, reinterpret_cast<void **>(&l2_slice));
    // For kept clusters the old entries name the very clusters still in use, so freeing them would
    // lose live data.
    if (!m->keep_old_clusters) {
        for (int i = 0; i < j; i++) {
            zcow2_free_any_cluster(bs, old_cluster[i], ZCOW2_DISCARD_NEVER);
        }
    }
    ret = 0;
err:
    g_free(old_cluster);
    return ret;
}

// Gives back the clusters of a write that failed before it was linked. Kept clusters still belong
// to the guest's data, and a data file has no allocation to undo. The record itself is left to the
// caller.
void coroutine_fn zcow2_alloc_cluster_abort(BlockDriverState *bs, ZCowL2Meta *m)
{
    BDRVZcow2State *s = state_of(bs);
    if (!has_data_file(bs) && !m->keep_old_clusters) {
        zcow2_free_clusters(bs, (int64_t)m->alloc_offset,
                            (int64_t)m->nb_clusters << s->cluster_bits, ZCOW2_DISCARD_NEVER);
    }
}

// Reserves space for compressed data and prepares the entry without storing it;
// zcow2_link_compressed_cluster does that after the write. With an external data file it returns 0
// with *L2_ENTRY 0 and no record, which the caller has to check for.
int coroutine_fn zcow2_alloc_compressed_cluster_offset(BlockDriverState *bs, uint64_t offset,
                                                       int compressed_size,
                                                       uint64_t *host_offset, uint64_t *l2_entry,
                                                       ZCowL2Meta **m)
{
    BDRVZcow2State *s = state_of(bs);
    *l2_entry = 0;
    *m = nullptr;
    if (has_data_file(bs)) {
        return 0;
    }
    uint64_t *l2_slice = nullptr;
    int l2_index = 0;
    int ret = get_cluster_table(bs, offset, &l2_slice, &l2_index);
    if (ret < 0) {
        return ret;
    }
    // Compressed data go only to unallocated clusters.
    if (get_l2_entry(s, l2_slice, l2_index) & L2E_OFFSET_MASK) {
        zcow2_cache_put(s->l2_table_cache, reinterpret_cast<void **>(&l2_slice));
        return -EIO;
    }
    // The space is allocated in bytes, not clusters, so several compressed clusters can share a
    // host cluster.
    int64_t coffset = zcow2_alloc_bytes(bs, compressed_size);
    if (coffset < 0) {
        zcow2_cache_put(s->l2_table_cache, reinterpret_cast<void **>(&l2_slice));
        return (int)coffset;
    }
    // Counts the sectors after the first. For 600 bytes at 1000 this is (1599 >> 9) - (1000 >> 9)
    // = 3 - 1 = 2, the value decoded in zcow2_parse_compressed_l2_entry.
    uint64_t nb_csectors = (((uint64_t)coffset + compressed_size - 1) >> 9) -
                           ((uint64_t)coffset >> 9);
    // Offset and count share one entry. A value too large for its field would spill into the
    // other, so both are checked before they are joined.
    assert(((uint64_t)coffset & s->cluster_offset_mask) == (uint64_t)coffset);
    assert(nb_csectors <= (uint64_t)s->csize_mask);
    zcow2_cache_put(s->l2_table_cache, reinterpret_cast<void **>(&l2_slice));
    *l2_entry = (uint64_t)coffset | ZCOW_OFLAG_COMPRESSED | (nb_csectors << s->csize_shift);
    *host_offset = (uint64_t)coffset;

    // The guest cluster is in flight until its entry is linked: writes,
    // discards and zero writes of it wait, as for any allocating write.
    ZCowL2Meta *meta = g_new0(ZCowL2Meta, 1);
    meta->alloc_offset = (uint64_t)coffset;
    meta->offset = (uint64_t)start_of_cluster(s, (int64_t)offset);
    meta->nb_clusters = 1;
    meta->keep_old_clusters = true; // nothing of it is allocated to free on abort
    // Two empty regions at 0 and at the cluster size span the whole cluster. handle_dependencies
    // compares kept clusters by that span, so a request for any part of this one conflicts.
    meta->cow_start = {0, 0};
    meta->cow_end = {(unsigned)s->cluster_size, 0};
    zuvo_co_queue_init(&meta->dependent_requests);
    ZLIST_INSERT_HEAD(&s->cluster_allocs, meta, next_in_flight);
    *m = meta;
    return 0;
}

// Ends what zcow2_alloc_compressed_cluster_offset began: stores the entry if WRITTEN, otherwise
// frees the reserved bytes. In both cases M, when given, is finished and freed and must not be
// used afterwards.
int coroutine_fn zcow2_link_compressed_cluster(BlockDriverState *bs, uint64_t offset,
                                               uint64_t l2_entry, ZCowL2Meta *m, bool written)
{
    BDRVZcow2State *s = state_of(bs);
    int ret = written ? 0 : -EIO;
    if (written) {
        uint64_t *l2_slice = nullptr;
        int l2_index = 0;
        // The slice was given back while the data were being written, so it is looked up anew and
        // the entry is checked once more before it is replaced.
        ret = get_cluster_table(bs, offset, &l2_slice, &l2_index);
        if (ret >= 0 && (get_l2_entry(s, l2_slice, l2_index) & L2E_OFFSET_MASK)) {
            // Only an allocation that waited for nothing could have come
            // between; the cluster keeps what it has.
            ret = -EIO;
        } else if (ret >= 0) {
            bdrv_co_debug_event(bs->file->bs, BLKDBG_L2_UPDATE_COMPRESSED);
            zcow2_cache_entry_mark_dirty(s->l2_table_cache, l2_slice);
            set_l2_entry(s, l2_slice, l2_index, l2_entry);
            // A compressed cluster has one state for all its subclusters, so zero bits left from
            // before are cleared.
            if (has_subclusters(s)) {
                set_l2_bitmap(s, l2_slice, l2_index, 0);
            }
        }
        if (l2_slice) {
            zcow2_cache_put(s->l2_table_cache, reinterpret_cast<void **>(&l2_slice));
        }
    }
    if (ret < 0) {
        // Nothing names the bytes: they go back.
        zcow2_free_any_cluster(bs, l2_entry, ZCOW2_DISCARD_NEVER);
    }
    if (m) {
        // The record leaves the list before the waiters are woken, so that they do not find it and
        // wait again. It is freed last, as the queue they wait on lies inside it.
        ZLIST_REMOVE(m, next_in_flight);
        zuvo_co_queue_restart_all(&m->dependent_requests);
        g_free(m);
    }
    return ret;
}
