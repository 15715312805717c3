// The consistency check of Parallels images and its repairs: an unclean
// header, a wrong data offset, clusters outside the file, space leaked at
// the end of the file and table entries sharing one host cluster, with
// cluster statistics. Each finding is printed as one line on standard
// error, prefixed "Repairing" when it is being fixed.
#include "util/osdep.h"
#include "block/parallels.h"
#include "block/block-io.h"
#include "block/block.h"
#include "block/graph-lock.h"
#include "util/bitmap.h"
#include "util/bitops.h"
#include "util/cutils.h"

namespace
{

// Chooses the wording only. flag names the repair class of the finding, so a run that fixes leaks
// but not errors prints "Repairing" for leaked space and "ERROR" for a bad table entry.
const char *prefix(BdrvCheckMode fix, int flag)
{
    return (fix & flag) ? "Repairing" : "ERROR";
}

int coroutine_fn check_unclean(BlockDriverState *bs, BdrvCheckResult *res, BdrvCheckMode fix)
{
    BDRVParallelsState *s = parallels_state(bs);
    if (!s->header_unclean) {
        return 0;
    }
    fprintf(stderr, "%s image was not closed correctly\n", prefix(fix, BDRV_FIX_ERRORS));
    res->corruptions++;
    if (fix & BDRV_FIX_ERRORS) {
        // The in-use mark itself is cleared when the image is closed.
        res->corruptions_fixed++;
        // Clearing the flag keeps a second check of the same open image from reporting this again.
        s->header_unclean = false;
    }
    return 0;
}

int coroutine_fn check_data_off(BlockDriverState *bs, BdrvCheckResult *res, BdrvCheckMode fix)
{
    BDRVParallelsState *s = parallels_state(bs);
    int64_t file_nb_sectors = bdrv_co_nb_sectors(bs->file->bs);
    if (file_nb_sectors < 0) {
        res->check_errors++;
        return (int)file_nb_sectors;
    }
    uint32_t data_off;
    // When the header value is wrong, the call leaves the value to use instead in data_off, and
    // the repair below stores it.
    if (parallels_test_data_off(s, file_nb_sectors, &data_off)) {
        return 0;
    }
    fprintf(stderr, "%s data_off field has incorrect value\n", prefix(fix, BDRV_FIX_ERRORS));
    res->corruptions++;
    if (fix & BDRV_FIX_ERRORS) {
        s->header->data_off = data_off;
        // The header field and data_start have to change together. Host clusters are numbered from
        // data_start, so the used bitmap is rebuilt right after the move.
        s->data_start = data_off;
        int ret = parallels_fill_used_bitmap(bs);
        // Only a lack of memory stops the check here. After any other result the later steps still
        // examine the table entries one by one.
        if (ret == -ENOMEM) {
            res->check_errors++;
            return ret;
        }
        res->corruptions_fixed++;
    }
    return 0;
}

int coroutine_fn check_outside_image(BlockDriverState *bs, BdrvCheckResult *res, BdrvCheckMode fix)
{
    BDRVParallelsState *s = parallels_state(bs);
    int64_t size = bdrv_co_getlength(bs->file->bs);
    if (size < 0) {
        res->check_errors++;
        return (int)size;
    }
    bool fixed = false;
    for (uint32_t i = 0; i < s->bat_size; i++) {
        int64_t off = bat2sect_bytes(s, i);
        // An entry of 0 is an unallocated cluster and has no place in the file to check.
        if (!off || parallels_cluster_in_place(s, off, size)) {
            continue;
        }
        fprintf(stderr, "%s cluster %u is outside image\n", prefix(fix, BDRV_FIX_ERRORS), i);
        res->corruptions++;
        if (fix & BDRV_FIX_ERRORS) {
            // The entry is dropped, not moved: the guest cluster becomes unallocated, as there is
            // nothing in the file to recover for it.
            parallels_set_bat_entry(s, i, 0);
            res->corruptions_fixed++;
            fixed = true;
        }
    }
    // Rebuilt once after the loop, because the used bitmap was made from the old entries and the
    // end offset below and the leak check depend on it.
    if (fixed) {
        int ret = parallels_fill_used_bitmap(bs);
        if (ret == -ENOMEM) {
            res->check_errors++;
            return ret;
        }
    }
    // The end of the area the used bitmap describes. With data_start at sector 2048, clusters of 1
    // MiB and 10 bits in the map this is 1 MiB + 10 MiB = 11 MiB.
    res->image_end_offset =
        s->data_start * BDRV_SECTOR_SIZE + (int64_t)s->used_bmap_size * s->cluster_size;
    return 0;
}

// Finds unused space at the end of the file, and cuts it off when leaks are to be fixed. With
// explicit_ false, as check_duplicate calls it, only the end offset is updated and nothing is
// printed or counted.
int coroutine_fn check_leak(BlockDriverState *bs, BdrvCheckResult *res, BdrvCheckMode fix,
                            bool explicit_)
{
    BDRVParallelsState *s = parallels_state(bs);
    int64_t leak = parallels_check_unused_clusters(bs, fix & BDRV_FIX_LEAKS);
    if (leak < 0) {
        res->check_errors++;
        return (int)leak;
    }
    if (leak > 0) {
        // Asked again after the call above, since the file may just have become shorter.
        int64_t size = bdrv_co_getlength(bs->file->bs);
        if (size < 0) {
            res->check_errors++;
            return (int)size;
        }
        res->image_end_offset = size;
        if (!explicit_) {
            return 0;
        }
        fprintf(stderr, "%s space leaked at the end of the image %lld\n",
                prefix(fix, BDRV_FIX_LEAKS), (long long)leak);
        // A partial cluster counts as a whole one: 2.5 MiB leaked with clusters of 1 MiB gives 3.
        int count = (int)DIV_ROUND_UP(leak, (int64_t)s->cluster_size);
        res->leaks += count;
        if (fix & BDRV_FIX_LEAKS) {
            res->leaks_fixed += count;
        }
    }
    return 0;
}

// Keeps one bit per host cluster and walks the table in order. The first entry to use a cluster
// keeps it; each later one is reported and, when fixing, gets a copy in a newly allocated cluster.
int coroutine_fn check_duplicate(BlockDriverState *bs, BdrvCheckResult *res, BdrvCheckMode fix)
{
    BDRVParallelsState *s = parallels_state(bs);
    int64_t data_bytes = s->data_start * BDRV_SECTOR_SIZE;
    // One bit per cluster between the data start and the end offset set by the earlier steps: (11
    // MiB - 1 MiB) / 1 MiB = 10.
    int64_t n = DIV_ROUND_UP(res->image_end_offset - data_bytes, (int64_t)s->cluster_size);
    if (n <= 0) {
        return 0;
    }
    if (n > INT32_MAX) {
        res->check_errors++;
        return -EFBIG;
    }
    uint32_t *bitmap = bitmap_try_new(n);
    uint8_t *buf = static_cast<uint8_t *>(zuvo_try_blockalign(bs->file->bs, s->cluster_size));
    int ret = 0;
    bool fixed = false;
    if (!bitmap || !buf) {
        res->check_errors++;
        ret = -ENOMEM;
        goto out;
    }
    for (uint32_t i = 0; i < s->bat_size; i++) {
        int64_t off = bat2sect_bytes(s, i);
        if (!off || off < data_bytes) {
            continue;
        }
        int64_t index = (off - data_bytes) / s->cluster_size;
        if (index >= n) {
            continue;
        }
        // If entries 3 and 7 both point to cluster 5, entry 3 sets bit 5 and entry 7 finds it set.
        if (!test_bit((uint64_t)index, bitmap)) {
            set_bit((uint64_t)index, bitmap);
            continue;
        }
        fprintf(stderr, "%s duplicate offset in BAT entry %u\n", prefix(fix, BDRV_FIX_ERRORS), i);
        res->corruptions++;
        if (!(fix & BDRV_FIX_ERRORS)) {
            continue;
        }
        // Kept so that each failure below can put the entry back. The cluster is then still
        // shared, but the guest data stays reachable.
        uint32_t old_entry = s->bat_bitmap[i];
        // Cleared first so that the guest cluster counts as unallocated when a new host cluster is
        // requested for it.
        parallels_set_bat_entry(s, i, 0);
        ret = bdrv_co_pread(bs->file, off, s->cluster_size, buf, (BdrvRequestFlags)0);
        if (ret < 0) {
            res->check_errors++;
            parallels_set_bat_entry(s, i, old_entry);
            goto out;
        }
        int pnum;
        int64_t sector = allocate_clusters(bs, (int64_t)i * s->tracks, (int)s->tracks, &pnum);
        if (sector < 0) {
            res->check_errors++;
            parallels_set_bat_entry(s, i, old_entry);
            // Running out of room is counted but does not end the whole check, and the entries
            // already repaired still get the leak pass below.
            ret = 0;
            break;
        }
        int64_t new_off = sector * BDRV_SECTOR_SIZE;
        ret = bdrv_co_pwrite(bs->file, new_off, s->cluster_size, buf, (BdrvRequestFlags)0);
        if (ret < 0) {
            res->check_errors++;
            parallels_set_bat_entry(s, i, old_entry);
            goto out;
        }
        // A new cluster may lie past the old end, and collect_statistics would leave it out if the
        // end offset did not follow.
        res->image_end_offset = MAX(res->image_end_offset, new_off + s->cluster_size);
        int64_t new_index = (new_off - data_bytes) / s->cluster_size;
        if (new_index < n) {
            // A set bit means that an entry seen earlier already uses the new cluster. Taking it
            // would only create another duplicate, so the old entry comes back and the loop stops.
            if (test_bit((uint64_t)new_index, bitmap)) {
                res->check_errors++;
                parallels_set_bat_entry(s, i, old_entry);
                break;
            }
            set_bit((uint64_t)new_index, bitmap);
        }
        res->corruptions_fixed++;
        fixed = true;
    }
    if (fixed) {
        // The allocations may have left spare space at the end. It comes from the repair and not
        // from the image, so it is trimmed without being reported.
        ret = check_leak(bs, res, fix, false);
    }
out:
    g_free(bitmap);
    zuvo_vfree(buf);
    return ret;
}

void collect_statistics(BlockDriverState *bs, BdrvCheckResult *res)
{
    BDRVParallelsState *s = parallels_state(bs);
    res->bfi.total_clusters = s->bat_size;
    res->bfi.compressed_clusters = 0;
    int64_t prev_off = 0;
    for (uint32_t i = 0; i < s->bat_size; i++) {
        int64_t off = bat2sect_bytes(s, i);
        if (!off || off + s->cluster_size > res->image_end_offset) {
            prev_off = 0;
            continue;
        }
        res->bfi.allocated_clusters++;
        // A cluster is fragmented when it does not directly follow that of the previous entry.
        // With 1 MiB clusters at 1, 2 and 5 MiB, three are allocated and one is fragmented. A hole
        // resets prev_off, so the cluster after it is not counted.
        if (prev_off && prev_off + s->cluster_size != off) {
            res->bfi.fragmented_clusters++;
        }
        prev_off = off;
    }
}

} // namespace

// Runs the steps under the image lock, in an order that matters: the data offset must be right
// before table entries are judged, and the end offset they leave behind is used by the duplicate
// search and the statistics. A negative result skips the remaining steps.
int coroutine_fn parallels_co_check(BlockDriverState *bs, BdrvCheckResult *res, BdrvCheckMode fix)
{
    BDRVParallelsState *s = parallels_state(bs);
    zuvo_co_mutex_lock(&s->lock);
    int ret = check_unclean(bs, res, fix);
    if (ret >= 0) {
        ret = check_data_off(bs, res, fix);
    }
    if (ret >= 0) {
        ret = check_outside_image(bs, res, fix);
    }
    if (ret >= 0) {
        ret = check_leak(bs, res, fix, true);
    }
    if (ret >= 0) {
        ret = check_duplicate(bs, res, fix);
    }
    if (ret >= 0) {
        collect_statistics(bs, res);
    }
    zuvo_co_mutex_unlock(&s->lock);
    if (ret < 0) {
        return ret;
    }
    // Done after the lock is released, and also when nothing was repaired. A failure counts as a
    // check error.
    ret = bdrv_co_flush(bs);
    if (ret < 0) {
        res->check_errors++;
    }
    return ret;
}
