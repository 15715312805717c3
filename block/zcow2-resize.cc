// Changing a zcow2 image as a whole: resize (growing with every
// preallocation mode, shrinking with the cropped clusters, L2 tables and
// refcount blocks released and the file tail cut) and the change of the
// recorded backing file.  Both end by updating the header.
#include "util/osdep.h"
#include "block/zcow2.h"
#include "block/zcow2-cache.h"
#include "block/block.h"
#include "block/block-io.h"
#include "util/coroutine.h"
#include "util/iov.h"
#include "util/cutils.h"
#include "util/error.h"
#include "util/error-report.h"
#include "zapi/util.h"
#include "zobject/zdict.h"

namespace
{

// Resizes enter through zcow2_co_truncate, which checks the arguments, takes s->lock and calls
// truncate_locked. A smaller size goes to shrink_image, an equal or larger one to grow_by_mode
// and, if zeros are asked for, to zero_fill; the size field in the header is written after that
// work has succeeded. The request flags travel by pointer through the growth, so
// preallocate_in_place can clear the zero bit once the host file has delivered zeros, and
// zero_fill is then skipped. Changing the backing file is separate: it replaces the names held in
// memory and then has the header rewritten.
BDRVZcow2State *state_of(BlockDriverState *bs)
{
    return static_cast<BDRVZcow2State *>(bs->opaque);
}

// The steps of a shrink that drop what lies past NEW_SIZE: 0 or a negative
// errno with ERRP set.
int coroutine_fn shrink_image(BlockDriverState *bs, int64_t old_length, int64_t offset,
                              uint64_t new_l1_size, PreallocMode prealloc, Error **errp)
{
    BDRVZcow2State *s = state_of(bs);
    if (prealloc != PREALLOC_MODE_OFF) {
        error_setg(errp, "Preallocation can't be used for shrinking an image");
        return -EINVAL;
    }
    // The cluster that holds the new end is kept whole. With 64 KiB clusters, going from 196608 to
    // 66048 bytes gives a crop start of 131072, so one cluster of 65536 bytes is discarded.
    int64_t crop_start = ROUND_UP(offset, (int64_t)s->cluster_size);
    int ret = zcow2_cluster_discard(bs, (uint64_t)crop_start,
                                    (uint64_t)(old_length - crop_start), ZCOW2_DISCARD_ALWAYS,
                                    true);
    if (ret < 0) {
        error_setg_errno(errp, -ret, "Failed to discard cropped clusters");
        return ret;
    }
    // The order matters: the data clusters are found through the L2 tables, so those tables go
    // second, and the refcount blocks go last, when the counts they hold have already fallen.
    ret = zcow2_shrink_l1_table(bs, new_l1_size);
    if (ret < 0) {
        error_setg_errno(errp, -ret, "Failed to reduce the number of L2 tables");
        return ret;
    }
    ret = zcow2_shrink_reftable(bs);
    if (ret < 0) {
        error_setg_errno(errp, -ret, "Failed to discard unused refblocks");
        return ret;
    }
    int64_t file_length = bdrv_co_getlength(bs->file->bs);
    if (file_length < 0) {
        error_setg_errno(errp, (int)-file_length, "Failed to inquire current file length");
        return (int)file_length;
    }
    // Searched for only now, because the steps above may have freed clusters at the end of the
    // file.
    int64_t last_cluster = zcow2_get_last_cluster(bs, file_length);
    if (last_cluster < 0) {
        error_setg_errno(errp, (int)-last_cluster, "Failed to find the last cluster");
        return (int)last_cluster;
    }
    // The result is a cluster index, so the file must keep one cluster more than its value: index
    // 9 with 64 KiB clusters keeps 655360 bytes.
    if ((last_cluster + 1) * s->cluster_size < file_length) {
        Error *local_err = nullptr;
        // Only the end of the host file is wasted when this fails.
        bdrv_co_truncate(bs->file, (last_cluster + 1) * s->cluster_size, false,
                         PREALLOC_MODE_OFF, (BdrvRequestFlags)0, &local_err);
        if (local_err) {
            warn_reportf_err(local_err, "Failed to truncate the tail of the image: ");
        }
    }
    return 0;
}

// Frees the NB_CLUSTERS clusters at HOST_OFFSET again.
void coroutine_fn free_new_data(BlockDriverState *bs, uint64_t host_offset, int64_t nb_clusters)
{
    BDRVZcow2State *s = state_of(bs);
    zcow2_free_clusters(bs, (int64_t)host_offset, nb_clusters << s->cluster_bits,
                        ZCOW2_DISCARD_OTHER);
}

// Falloc or full preallocation of the new guest range inside the image
// file itself: the data clusters go right after the last used cluster.
int coroutine_fn preallocate_in_place(BlockDriverState *bs, int64_t old_length, int64_t offset,
                                      PreallocMode prealloc, BdrvRequestFlags *flags,
                                      Error **errp)
{
    BDRVZcow2State *s = state_of(bs);
    int64_t old_file_size = bdrv_co_getlength(bs->file->bs);
    if (old_file_size < 0) {
        error_setg_errno(errp, (int)-old_file_size, "Failed to inquire current file length");
        return (int)old_file_size;
    }
    // New data start behind the last cluster in use, not at the end of the file, so an unused tail
    // is taken over. If the search fails, the file length rounded up to a cluster serves instead.
    int64_t last_cluster = zcow2_get_last_cluster(bs, old_file_size);
    if (last_cluster >= 0) {
        old_file_size = (last_cluster + 1) * s->cluster_size;
    } else {
        old_file_size = ROUND_UP(old_file_size, (int64_t)s->cluster_size);
    }

    // The range starts at the cluster that holds the old end, even if that cluster was partly in
    // use. With 64 KiB clusters, growing from 100352 to 200704 bytes spans 65536 to 262144, which
    // is 3 clusters.
    int64_t nb_new_data_clusters =
        (ROUND_UP(offset, (int64_t)s->cluster_size) - start_of_cluster(s, old_length)) >>
        s->cluster_bits;
    int64_t nb_new_l2_tables = DIV_ROUND_UP(nb_new_data_clusters, (int64_t)s->l2_size);

    // Refcounts are prepared for the data and for the L2 tables linking them. The extra 1 covers a
    // range that does not start on an L2 boundary: 2 clusters astride a boundary touch two tables
    // where the division gives one. The value returned is the host offset at which the data
    // clusters are then allocated.
    int64_t allocation_start = zcow2_refcount_area(
        bs, (uint64_t)old_file_size, (uint64_t)(nb_new_data_clusters + nb_new_l2_tables + 1),
        true, 0, 0);
    if (allocation_start < 0) {
        error_setg_errno(errp, (int)-allocation_start, "Failed to resize refcount structures");
        return (int)allocation_start;
    }
    int64_t clusters_allocated =
        zcow2_alloc_clusters_at(bs, (uint64_t)allocation_start, nb_new_data_clusters);
    if (clusters_allocated < 0) {
        error_setg_errno(errp, (int)-clusters_allocated, "Failed to allocate data clusters");
        return (int)clusters_allocated;
    }
    // The loop below maps one contiguous host run, so a shorter allocation could not be used.
    assert(clusters_allocated == nb_new_data_clusters);

    int64_t new_file_size = allocation_start + nb_new_data_clusters * s->cluster_size;
    Error *local_err = nullptr;
    // Preset to a failure so that the plain truncate below also runs when no zeros were asked for.
    int ret = -ENOTSUP;
    bool zero_write = false;
    if (*flags & BDRV_REQ_ZERO_WRITE) {
        ret = bdrv_co_truncate(bs->file, new_file_size, false, prealloc, BDRV_REQ_ZERO_WRITE,
                               &local_err);
        if (ret >= 0) {
            *flags = (BdrvRequestFlags)(*flags & ~BDRV_REQ_ZERO_WRITE);
            // Growing the file with zeros did the work of zero_fill, so the flag was cleared for
            // the caller; the L2 update below is told about it through prealloc.
            zero_write = true;
        } else {
            // A host file that cannot grow with zeros is no error yet: the message is dropped and
            // the growth is tried again without the flag, which leaves the zeroing to zero_fill.
            error_free(local_err);
            local_err = nullptr;
        }
    }
    if (ret < 0) {
        ret = bdrv_co_truncate(bs->file, new_file_size, false, prealloc, (BdrvRequestFlags)0,
                               &local_err);
    }
    if (ret < 0) {
        error_propagate_prepend(errp, local_err, "Failed to resize underlying file: ");
        // No L2 entry points at the new clusters yet, so the whole run can be given back.
        free_new_data(bs, (uint64_t)allocation_start, nb_new_data_clusters);
        return ret;
    }

    uint64_t guest_offset = (uint64_t)old_length;
    uint64_t host_offset = (uint64_t)allocation_start;
    while (nb_new_data_clusters) {
        // One pass stays inside one L2 slice. With 512 entries in a slice and a start at index
        // 510, the pass links 2 clusters and the next pass goes on in the following slice.
        int64_t nb_clusters =
            MIN(nb_new_data_clusters,
                (int64_t)(s->l2_slice_size - offset_to_l2_slice_index(s, (int64_t)guest_offset)));
        // Nonzero on the first pass only, when the old end lies inside a cluster; the guest offset
        // is cluster aligned from then on. An old length of 100352 with 64 KiB clusters gives
        // 34816.
        unsigned cow_start_length = (unsigned)offset_into_cluster(s, (int64_t)guest_offset);
        ZCowL2Meta allocation = {};
        allocation.offset = (uint64_t)start_of_cluster(s, (int64_t)guest_offset);
        allocation.alloc_offset = host_offset;
        allocation.nb_clusters = (int)nb_clusters;
        // The bytes before the old end are copied into the new cluster, which replaces the one the
        // guest used so far. The end region has length 0, as nothing behind the run needs copying.
        allocation.cow_start = {0, cow_start_length};
        allocation.cow_end = {(unsigned)(nb_clusters << s->cluster_bits), 0};
        allocation.prealloc = !zero_write;
        zuvo_co_queue_init(&allocation.dependent_requests);
        ret = zcow2_alloc_cluster_link_l2(bs, &allocation);
        if (ret < 0) {
            error_setg_errno(errp, -ret, "Failed to update L2 tables");
            // Both variables have moved on with each linked run, so this frees just the clusters
            // not linked yet. Those of earlier passes are already referenced by L2 entries and
            // stay.
            free_new_data(bs, host_offset, nb_new_data_clusters);
            return ret;
        }
        // The guest side started inside a cluster and advances by less than the host side. In the
        // example of 3 clusters, 100352 + 196608 - 34816 gives 262144, a cluster boundary.
        guest_offset += (uint64_t)(nb_clusters * s->cluster_size) - cow_start_length;
        host_offset += (uint64_t)(nb_clusters * s->cluster_size);
        nb_new_data_clusters -= nb_clusters;
    }
    return 0;
}

// Step 7 of a grow: the new guest range by preallocation mode.
int coroutine_fn grow_by_mode(BlockDriverState *bs, int64_t old_length, int64_t offset,
                              bool exact, PreallocMode prealloc, BdrvRequestFlags *flags,
                              Error **errp)
{
    BDRVZcow2State *s = state_of(bs);
    switch (prealloc) {
    case PREALLOC_MODE_OFF:
        // Without preallocation the image file needs nothing here, but an external data file has
        // to follow the guest size.
        if (has_data_file(bs)) {
            return bdrv_co_truncate(s->data_file, offset, exact, PREALLOC_MODE_OFF,
                                    (BdrvRequestFlags)0, errp);
        }
        return 0;
    case PREALLOC_MODE_METADATA:
        return preallocate_co(bs, (uint64_t)old_length, (uint64_t)offset, prealloc, errp);
    case PREALLOC_MODE_FALLOC:
    case PREALLOC_MODE_FULL:
        // With an external data file the clusters do not live in the image file, so the in-place
        // path does not apply.
        if (has_data_file(bs)) {
            return preallocate_co(bs, (uint64_t)old_length, (uint64_t)offset, prealloc, errp);
        }
        return preallocate_in_place(bs, old_length, offset, prealloc, flags, errp);
    default:
        // Out of reach because zcow2_co_truncate refuses modes outside the enum's range from OFF
        // to FULL.
        g_assert_not_reached();
    }
}

// Step 8: the new area reads as zeros.
int coroutine_fn zero_fill(BlockDriverState *bs, int64_t old_length, int64_t offset, Error **errp)
{
    BDRVZcow2State *s = state_of(bs);
    // Whole subclusters can be zeroed through metadata, and the part before the first boundary is
    // written as data. With 64 KiB subclusters, growing from 100352 to 200704 bytes zeroizes from
    // 131072 and writes the 30720 bytes before it.
    uint64_t zero_start = ROUND_UP((uint64_t)old_length, (uint64_t)s->subcluster_size);
    if (zero_start < (uint64_t)offset) {
        int ret = zcow2_subcluster_zeroize(bs, zero_start, (uint64_t)offset - zero_start,
                                           BDRV_REQ_ZERO_WRITE);
        if (ret < 0) {
            error_setg_errno(errp, -ret, "Failed to zero out new clusters");
            return ret;
        }
    }
    if ((uint64_t)old_length < zero_start) {
        // The new end may lie before the next boundary: growing from 100352 to 110080 bytes writes
        // 9728 bytes and zeroizes nothing.
        uint64_t len = MIN(zero_start, (uint64_t)offset) - (uint64_t)old_length;
        void *buf = zuvo_blockalign0(bs, len);
        ZUVOIOVector ziov;
        zuvo_iovec_init_buf(&ziov, buf, len);
        // The lock is given up for this guest write alone and must be held again on return, since
        // zcow2_co_truncate unlocks it. Other requests may run in between.
        zuvo_co_mutex_unlock(&s->lock);
        int ret = zcow2_co_pwritev_part(bs, old_length, (int64_t)len, &ziov, 0,
                                        (BdrvRequestFlags)0);
        zuvo_co_mutex_lock(&s->lock);
        zuvo_vfree(buf);
        if (ret < 0) {
            error_setg_errno(errp, -ret, "Failed to zero out the new area");
            return ret;
        }
    }
    return 0;
}

// The caller holds s->lock. Each step returns at its first error, and the recorded size changes
// only near the end, so a failure before that leaves the old length in force.
int coroutine_fn truncate_locked(BlockDriverState *bs, int64_t offset, bool exact,
                                 PreallocMode prealloc, BdrvRequestFlags flags, Error **errp)
{
    BDRVZcow2State *s = state_of(bs);
    // A snapshot entry that stores no disk size is read back with the current image size, so a
    // resize would change what such a snapshot claims to be.
    if (s->zcow_version == 2 && s->nb_snapshots) {
        error_setg(errp, "Can't resize a v2 image which has snapshots");
        return -ENOTSUP;
    }
    int ret = zcow2_truncate_bitmaps_check(bs, errp);
    if (ret < 0) {
        return ret;
    }

    int64_t old_length = bs->total_sectors * BDRV_SECTOR_SIZE;
    // Guest bytes behind one L1 entry. With 64 KiB clusters and l2_bits of 13 that is 512 MiB, so
    // an image of 1 GiB plus one sector needs 3 entries.
    uint64_t l1_span = (uint64_t)s->cluster_size << s->l2_bits;
    uint64_t new_l1_size = DIV_ROUND_UP((uint64_t)offset, l1_span);

    if (offset < old_length) {
        ret = shrink_image(bs, old_length, offset, new_l1_size, prealloc, errp);
        if (ret < 0) {
            return ret;
        }
        prealloc = PREALLOC_MODE_OFF;
    } else {
        // The L1 table grows first, because the preallocation that follows may need entries for
        // new L2 tables.
        ret = zcow2_grow_l1_table(bs, new_l1_size, true);
        if (ret < 0) {
            error_setg_errno(errp, -ret, "Failed to grow the L1 table");
            return ret;
        }
        // With the raw data file bit set, the new range gets its mappings even if the caller asked
        // for no preallocation. The raised mode also triggers the cache write further down.
        if (prealloc == PREALLOC_MODE_OFF &&
            (s->autoclear_features & ZCOW2_AUTOCLEAR_DATA_FILE_RAW)) {
            prealloc = PREALLOC_MODE_METADATA;
        }
    }

    if (offset >= old_length) {
        ret = grow_by_mode(bs, old_length, offset, exact, prealloc, &flags, errp);
        if (ret < 0) {
            return ret;
        }
    }

    if ((flags & BDRV_REQ_ZERO_WRITE) && offset > old_length) {
        ret = zero_fill(bs, old_length, offset, errp);
        if (ret < 0) {
            return ret;
        }
    }

    if (prealloc != PREALLOC_MODE_OFF) {
        // The new mappings are written out before the header announces the larger size.
        ret = zcow2_write_caches(bs);
        if (ret < 0) {
            error_setg_errno(errp, -ret, "Failed to flush the preallocated area to disk");
            return ret;
        }
    }

    bs->total_sectors = offset / BDRV_SECTOR_SIZE;
    uint64_t size_be = zcow2_be64((uint64_t)offset);
    ret = bdrv_co_pwrite_sync(bs->file, offsetof(ZCowHeader, size), sizeof(size_be), &size_be,
                              (BdrvRequestFlags)0);
    if (ret < 0) {
        error_setg_errno(errp, -ret, "Failed to update the image size");
        return ret;
    }
    // VM state is mapped behind the guest's range in the L1 table, so its first index follows the
    // new size.
    s->l1_vm_state_index = (int)new_l1_size;

    // The options are applied again for the new size, from a copy that is released whatever the
    // result.
    ZDict *options = zdict_clone_shallow(bs->options);
    ret = zcow2_update_options(bs, options, s->flags, errp);
    zobject_unref(options);
    return ret < 0 ? ret : 0;
}

} // namespace

int coroutine_fn zcow2_co_truncate(BlockDriverState *bs, int64_t offset, bool exact,
                                   PreallocMode prealloc, BdrvRequestFlags flags, Error **errp)
{
    BDRVZcow2State *s = state_of(bs);
    if (prealloc > PREALLOC_MODE_FULL || prealloc < PREALLOC_MODE_OFF) {
        error_setg(errp, "Unsupported preallocation mode '%s'",
                   prealloc < PREALLOC_MODE__MAX && prealloc >= 0 ? zapi_enum_lookup(&PreallocMode_lookup, prealloc)
                                                                  : "?");
        return -ENOTSUP;
    }
    // total_sectors counts whole sectors, so a size of 1000 bytes would become 1 sector there
    // while the header said 1000.
    if (!IS_ALIGNED(offset, BDRV_SECTOR_SIZE)) {
        error_setg(errp, "The new size must be a multiple of %u", (unsigned)BDRV_SECTOR_SIZE);
        return -EINVAL;
    }
    zuvo_co_mutex_lock(&s->lock);
    int ret = truncate_locked(bs, offset, exact, prealloc, flags, errp);
    zuvo_co_mutex_unlock(&s->lock);
    return ret;
}

int coroutine_fn zcow2_co_change_backing_file(BlockDriverState *bs, const char *backing_file,
                                              const char *backing_fmt)
{
    BDRVZcow2State *s = state_of(bs);
    // An image with the raw data file bit cannot take a backing file, but a null name, which
    // removes one, still passes.
    if (backing_file && (s->autoclear_features & ZCOW2_AUTOCLEAR_DATA_FILE_RAW)) {
        return -EINVAL;
    }
    // Tested before any state changes, because pstrcpy would cut a long name silently.
    if (backing_file && strlen(backing_file) > ZCOW2_BACKING_NAME_MAX) {
        return -EINVAL;
    }
    pstrcpy(bs->backing_file, sizeof(bs->backing_file), backing_file ? backing_file : "");
    pstrcpy(bs->auto_backing_file, sizeof(bs->auto_backing_file),
            backing_file ? backing_file : "");
    pstrcpy(bs->backing_format, sizeof(bs->backing_format), backing_fmt ? backing_fmt : "");

    // The copies in s keep null apart from an empty string: null means nothing is recorded, while
    // the buffers in bs can only be empty.
    g_free(s->image_backing_file);
    g_free(s->image_backing_format);
    s->image_backing_file = backing_file ? g_strdup(bs->backing_file) : nullptr;
    s->image_backing_format = backing_fmt ? g_strdup(bs->backing_format) : nullptr;
    return zcow2_update_header(bs);
}
