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

namespace
{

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
    if (l2_entry & ZCOW_OFLAG_COMPRESSED) {
        return ZCOW2_CLUSTER_COMPRESSED;
    }
    BDRVZcow2State *s = state_of(bs);
    if ((l2_entry & ZCOW_OFLAG_ZERO) && !has_subclusters(s)) {
        return (l2_entry & L2E_OFFSET_MASK) ? ZCOW2_CLUSTER_ZERO_ALLOC : ZCOW2_CLUSTER_ZERO_PLAIN;
    }
    if (!(l2_entry & L2E_OFFSET_MASK)) {
        // A cluster at offset 0 of an external data file.
        return has_data_file(bs) && (l2_entry & ZCOW_OFLAG_COPIED) ? ZCOW2_CLUSTER_NORMAL
                                                                   : ZCOW2_CLUSTER_UNALLOCATED;
    }
    return ZCOW2_CLUSTER_NORMAL;
}

void zcow2_parse_compressed_l2_entry(BlockDriverState *bs, uint64_t l2_entry, uint64_t *coffset,
                                     int *csize)
{
    BDRVZcow2State *s = state_of(bs);
    assert(zcow2_get_cluster_type(bs, l2_entry) == ZCOW2_CLUSTER_COMPRESSED);
    *coffset = l2_entry & s->cluster_offset_mask;
    uint64_t sectors = ((l2_entry >> s->csize_shift) & s->csize_mask) + 1;
    *csize = (int)(sectors * 512 - (*coffset & 511));
}

ZCow2SubclusterType zcow2_get_subcluster_type(BlockDriverState *bs, uint64_t l2_entry,
                                              uint64_t l2_bitmap, unsigned sc_index)
{
    BDRVZcow2State *s = state_of(bs);
    ZCow2ClusterType type = zcow2_get_cluster_type(bs, l2_entry);
    assert(sc_index < (unsigned)s->subclusters_per_cluster);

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

    uint32_t alloc = (uint32_t)l2_bitmap;
    uint32_t zero = (uint32_t)(l2_bitmap >> 32);
    switch (type) {
    case ZCOW2_CLUSTER_COMPRESSED:
        return ZCOW2_SUBCLUSTER_COMPRESSED;
    case ZCOW2_CLUSTER_NORMAL:
        if (zero & alloc) {
            return ZCOW2_SUBCLUSTER_INVALID;
        }
        if (zero & (UINT32_C(1) << sc_index)) {
            return ZCOW2_SUBCLUSTER_ZERO_ALLOC;
        }
        if (alloc & (UINT32_C(1) << sc_index)) {
            return ZCOW2_SUBCLUSTER_NORMAL;
        }
        return ZCOW2_SUBCLUSTER_UNALLOCATED_ALLOC;
    case ZCOW2_CLUSTER_UNALLOCATED:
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


int zcow2_get_subcluster_range_type(BlockDriverState *bs, uint64_t l2_entry, uint64_t l2_bitmap,
                                    unsigned sc_from, ZCow2SubclusterType *type)
{
    BDRVZcow2State *s = state_of(bs);
    *type = zcow2_get_subcluster_type(bs, l2_entry, l2_bitmap, sc_from);
    if (*type == ZCOW2_SUBCLUSTER_INVALID) {
        return -EINVAL;
    }
    if (!has_subclusters(s) || *type == ZCOW2_SUBCLUSTER_COMPRESSED) {
        return s->subclusters_per_cluster - (int)sc_from;
    }
    uint32_t alloc = (uint32_t)l2_bitmap;
    uint32_t zero = (uint32_t)(l2_bitmap >> 32);
    uint32_t below = sc_from ? (UINT32_MAX >> (32 - sc_from)) : 0;
    switch (*type) {
    case ZCOW2_SUBCLUSTER_NORMAL:
        return cto32(alloc | below) - (int)sc_from;
    case ZCOW2_SUBCLUSTER_ZERO_PLAIN:
    case ZCOW2_SUBCLUSTER_ZERO_ALLOC:
        return cto32(zero | below) - (int)sc_from;
    case ZCOW2_SUBCLUSTER_UNALLOCATED_PLAIN:
    case ZCOW2_SUBCLUSTER_UNALLOCATED_ALLOC:
        return ctz32((zero | alloc) & ~below) - (int)sc_from;
    default:
        g_assert_not_reached();
    }
}

int coroutine_fn l2_load(BlockDriverState *bs, uint64_t offset, uint64_t l2_offset,
                         uint64_t **l2_slice)
{
    BDRVZcow2State *s = state_of(bs);
    int start_of_slice = (int)l2_entry_size(s) *
                         (offset_to_l2_index(s, offset) - offset_to_l2_slice_index(s, offset));
    bdrv_co_debug_event(bs->file->bs, BLKDBG_L2_LOAD);
    return zcow2_cache_get(bs, s->l2_table_cache, l2_offset + start_of_slice,
                           reinterpret_cast<void **>(l2_slice));
}

// ---- The lookup ----

int coroutine_fn zcow2_get_host_offset(BlockDriverState *bs, uint64_t offset, unsigned int *bytes,
                                       uint64_t *host_offset, ZCow2SubclusterType *subcluster_type)
{
    BDRVZcow2State *s = state_of(bs);
    uint64_t offset_in_cluster = offset_into_cluster(s, offset);
    uint64_t bytes_needed = (uint64_t)*bytes + offset_in_cluster;
    int l2_index = offset_to_l2_slice_index(s, offset);
    // The run never leaves the slice that covers OFFSET.
    uint64_t bytes_available = (uint64_t)(s->l2_slice_size - l2_index) << s->cluster_bits;
    bytes_needed = MIN(bytes_needed, bytes_available);
    *host_offset = 0;

    ZCow2SubclusterType type;
    uint64_t l1_index = offset_to_l1_index(s, offset);
    uint64_t l2_offset = l1_index < (uint64_t)s->l1_size ? s->l1_table[l1_index] & L1E_OFFSET_MASK
                                                         : 0;
    if (!l2_offset) {
        type = ZCOW2_SUBCLUSTER_UNALLOCATED_PLAIN;
        bytes_available = bytes_needed;
    } else {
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
        assert(nb_clusters <= s->l2_slice_size - l2_index);
        uint64_t sc_count = 0;
        ZCow2SubclusterType first_type = ZCOW2_SUBCLUSTER_INVALID;
        uint64_t expected_host = 0;
        for (int i = 0; i < nb_clusters; i++) {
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
            if (first_sc + count < (unsigned)s->subclusters_per_cluster) {
                break;
            }
        }
        zcow2_cache_put(s->l2_table_cache, reinterpret_cast<void **>(&l2_slice));
        bytes_available = (sc_count + sc_index) << s->subcluster_bits;
    }

    bytes_available = MIN(bytes_available, bytes_needed);
    assert(bytes_available > offset_in_cluster);
    *bytes = (unsigned)(bytes_available - offset_in_cluster);
    *subcluster_type = type;
    return 0;
}

// ---- The L1 table ----

int coroutine_fn zcow2_write_l1_entry(BlockDriverState *bs, int l1_index)
{
    BDRVZcow2State *s = state_of(bs);
    int bufsize = MAX((int)sizeof(uint64_t),
                      MIN(s->cluster_size, (int)bs->file->bs->bl.request_alignment));
    int nentries = bufsize / (int)sizeof(uint64_t);
    g_autofree uint64_t *buf = g_try_new0(uint64_t, nentries);
    if (!buf) {
        return -ENOMEM;
    }
    int l1_start_index = ROUND_DOWN(l1_index, nentries);
    for (int i = 0; i < MIN(nentries, s->l1_size - l1_start_index); i++) {
        buf[i] = zcow2_be64(s->l1_table[l1_start_index + i]);
    }
    int ret = zcow2_pre_write_overlap_check(bs, ZCOW2_OL_ACTIVE_L1,
                                            s->l1_table_offset + 8 * l1_start_index, bufsize,
                                            false);
    if (ret < 0) {
        return ret;
    }
    bdrv_co_debug_event(bs->file->bs, BLKDBG_L1_UPDATE);
    return bdrv_co_pwrite_sync(bs->file, s->l1_table_offset + 8 * l1_start_index, bufsize, buf, 0);
}

int coroutine_fn zcow2_grow_l1_table(BlockDriverState *bs, uint64_t min_size, bool exact_size)
{
    BDRVZcow2State *s = state_of(bs);
    if (min_size <= (uint64_t)s->l1_size) {
        return 0;
    }
    if (min_size > l1_max_request) {
        return -EFBIG;
    }
    int64_t new_l1_size;
    if (exact_size) {
        new_l1_size = (int64_t)min_size;
    } else {
        new_l1_size = s->l1_size ? s->l1_size : 1;
        while ((uint64_t)new_l1_size < min_size) {
            new_l1_size = (new_l1_size * 3 + 1) / 2;
        }
    }
    if (new_l1_size > ZCOW_MAX_L1_SIZE / (int64_t)sizeof(uint64_t)) {
        return -EFBIG;
    }

    int64_t new_l1_size2 = (int64_t)sizeof(uint64_t) * new_l1_size;
    uint64_t *new_l1_table = static_cast<uint64_t *>(
        zuvo_try_blockalign(bs->file->bs, ROUND_UP(new_l1_size2, 512)));
    if (!new_l1_table) {
        return -ENOMEM;
    }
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
    int ret = zcow2_cache_flush(bs, s->refcount_block_cache);
    if (ret < 0) {
        goto fail;
    }
    ret = zcow2_pre_write_overlap_check(bs, 0, new_l1_table_offset, new_l1_size2, false);
    if (ret < 0) {
        goto fail;
    }
    bdrv_co_debug_event(bs->file->bs, BLKDBG_L1_GROW_WRITE_TABLE);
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

fail:
    zuvo_vfree(new_l1_table);
    zcow2_free_clusters(bs, new_l1_table_offset, new_l1_size2, ZCOW2_DISCARD_OTHER);
    return ret;
}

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
    ret = bdrv_co_flush(bs->file->bs);
    if (ret < 0) {
        goto fail;
    }

    bdrv_co_debug_event(bs->file->bs, BLKDBG_L1_SHRINK_FREE_L2_CLUSTERS);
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
    BDRVZcow2State *s = state_of(bs);
    uint64_t old_entry = s->l1_table[l1_index];
    uint64_t old_l2_offset = old_entry & L1E_OFFSET_MASK;
    int64_t l2_table_size = (int64_t)s->l2_size * (int64_t)l2_entry_size(s);
    int slice_size2 = s->l2_slice_size * (int)l2_entry_size(s);
    int n_slices = s->cluster_size / slice_size2;
    uint64_t *l2_slice = nullptr;
    int ret;

    int64_t l2_offset = zcow2_alloc_clusters(bs, l2_table_size);
    if (l2_offset < 0) {
        return (int)l2_offset;
    }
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

    ret = zcow2_cache_flush(bs, s->l2_table_cache);
    if (ret < 0) {
        goto fail;
    }

    s->l1_table[l1_index] = (uint64_t)l2_offset | ZCOW_OFLAG_COPIED;
    ret = zcow2_write_l1_entry(bs, l1_index);
    if (ret < 0) {
        goto fail;
    }
    assert(offset_into_cluster(s, l2_offset) == 0);
    return 0;

fail:
    if (l2_slice) {
        zcow2_cache_put(s->l2_table_cache, reinterpret_cast<void **>(&l2_slice));
    }
    s->l1_table[l1_index] = old_entry;
    if (l2_offset > 0) {
        zcow2_free_clusters(bs, l2_offset, l2_table_size, ZCOW2_DISCARD_ALWAYS);
    }
    return ret;
}

} // namespace

int coroutine_fn get_cluster_table(BlockDriverState *bs, uint64_t offset, uint64_t **new_l2_slice,
                                   int *new_l2_index)
{
    BDRVZcow2State *s = state_of(bs);
    uint64_t l1_index = offset_to_l1_index(s, offset);
    if (l1_index >= (uint64_t)s->l1_size) {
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

    if (!(s->l1_table[l1_index] & ZCOW_OFLAG_COPIED)) {
        int ret = l2_allocate(bs, (int)l1_index);
        if (ret < 0) {
            return ret;
        }
        if (l2_offset) {
            zcow2_free_clusters(bs, l2_offset, (int64_t)s->l2_size * (int64_t)l2_entry_size(s),
                                ZCOW2_DISCARD_OTHER);
        }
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
