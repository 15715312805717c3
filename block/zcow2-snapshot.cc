// zcow2 internal snapshots: the snapshot table (strict reads at open,
// repairing reads for the image check, rewrites that switch the header
// only once the new table is on disk), and the snapshot operations the
// block layer dispatches to: create, goto, delete, list and temporary load.
// A snapshot shares every table and cluster with the active image by
// raising their counts; the COPIED flags then follow the counts.
#include "util/osdep.h"
#include "block/zcow2.h"
#include "block/block-backend-global-state.h"
#include "block/block-backend-io.h"
#include "block/block.h"
#include "block/block-options.h"
#include "block/graph-lock.h"
#include "block/snapshot.h"
#include "util/cutils.h"
#include "util/error.h"
#include "util/iov.h"

#include <string>
#include <vector>

namespace
{

// The snapshot table lives in memory as the array s->snapshots and on disk as variable-length
// entries; one method reads it, in a strict or a repairing mode, and zcow2_write_snapshots
// replaces it as a whole. Create and delete change the array first, call that rewrite, and put the
// array back if it fails. Goto leaves the table alone and overwrites the active L1 table, while a
// temporary load swaps the L1 table in memory only. The entry points run their disk work through
// in_coroutine, and the order of count changes, flushes and header writes keeps the file
// consistent between steps.
BDRVZcow2State *state_of(BlockDriverState *bs)
{
    return static_cast<BDRVZcow2State *>(bs->opaque);
}

// Frees what the record points to, not the record, which is an array element or a local. The
// pointers are cleared, so a second call does nothing, and the L1 offset and size stay readable
// afterwards.
void free_snapshot_record(ZCowSnapshot *sn)
{
    g_free(sn->id_str);
    g_free(sn->name);
    g_free(sn->unknown_extra_data);
    sn->id_str = sn->name = nullptr;
    sn->unknown_extra_data = nullptr;
}

// Runs FN under the graph reader lock in a coroutine; the snapshot
// operations come from the main loop.
int in_coroutine(const std::function<int()> &fn)
{
    // The graph lock is taken inside the coroutine, around the whole of fn. The lambdas passed in
    // capture locals by reference, which works because the result is awaited here.
    return zcow2_run_in_coroutine([&] {
        bdrv_graph_co_rdlock();
        int ret = fn();
        bdrv_graph_co_rdunlock();
        return ret;
    });
}

// Reads entry I at *OFFSET (8-aligned first) into SN; *OFFSET moves past
// it.  0, a negative errno for a failed read, or 1 with ERRP set when
// the extra data are too long and REPAIR is off.
int coroutine_fn read_entry(BlockDriverState *bs, int i, bool repair, uint64_t *offset,
                            ZCowSnapshot *sn, uint32_t *strings_size, int *extra_dropped,
                            Error **errp)
{
    *offset = ROUND_UP(*offset, (uint64_t)8);
    ZCowSnapshotHeader h;
    int ret = bdrv_co_pread(bs->file, (int64_t)*offset, sizeof(h), &h, 0);
    if (ret < 0) {
        return ret;
    }
    *offset += sizeof(h);
    sn->l1_table_offset = zcow2_be64(h.l1_table_offset);
    sn->l1_size = zcow2_be32(h.l1_size);
    sn->vm_state_size = zcow2_be32(h.vm_state_size);
    sn->date_sec = zcow2_be32(h.date_sec);
    sn->date_nsec = zcow2_be32(h.date_nsec);
    sn->vm_clock_nsec = zcow2_be64(h.vm_clock_nsec);
    sn->extra_data_size = zcow2_be32(h.extra_data_size);
    // Both sizes are 16 bits on disk, so their sum is at most 131070 and cannot overflow.
    uint32_t id_str_size = zcow2_be16(h.id_str_size);
    uint32_t name_size = zcow2_be16(h.name_size);
    *strings_size = id_str_size + name_size;

    // The length on disk is remembered because a repair may lower extra_data_size, yet the strings
    // still lie behind all of the stored bytes.
    uint32_t stored_extra = sn->extra_data_size;
    if (sn->extra_data_size > ZCOW_MAX_SNAPSHOT_EXTRA_DATA) {
        // The result is -EFBIG with errp already filled in; zcow2_do_read_snapshots tests for that
        // value so as not to set a second error.
        if (!repair) {
            error_setg(errp, "Too much extra metadata in snapshot table entry %i", i);
            error_append_hint(errp, "You can force-remove this extra metadata with "
                                    "zuvo-img check -r all\n");
            return -EFBIG;
        }
        fprintf(stderr, "Discarding too much extra metadata in snapshot table entry %i (%u > %u)\n",
                i, sn->extra_data_size, ZCOW_MAX_SNAPSHOT_EXTRA_DATA);
        (*extra_dropped)++;
        sn->extra_data_size = ZCOW_MAX_SNAPSHOT_EXTRA_DATA;
    }

    ZCowSnapshotExtraData extra;
    // An older entry may hold less than the structure, so only the stored part is read and the
    // fields past it are not used. A length of 16 gives the large VM state size and the disk size,
    // but no icount.
    uint32_t known = MIN(sn->extra_data_size, (uint32_t)sizeof(extra));
    ret = bdrv_co_pread(bs->file, (int64_t)*offset, known, &extra, 0);
    if (ret < 0) {
        return ret;
    }
    *offset += known;
    // The 64-bit size replaces the 32-bit one from the header, which is written as 0 when the
    // value does not fit.
    if (sn->extra_data_size >= 8) {
        sn->vm_state_size = zcow2_be64(extra.vm_state_size_large);
    }
    // Without a stored size the snapshot counts as being as large as the image is now.
    sn->disk_size = sn->extra_data_size >= 16 ? zcow2_be64(extra.disk_size)
                                              : (uint64_t)bs->total_sectors * BDRV_SECTOR_SIZE;
    sn->icount = sn->extra_data_size >= 24 ? zcow2_be64(extra.icount) : UINT64_MAX;

    if (sn->extra_data_size > sizeof(extra)) {
        // Extra data beyond the known fields are kept as raw bytes, so that a rewrite of the table
        // does not lose them. After a repair cut them, only the kept part is read, while the
        // offset still moves past everything stored.
        size_t unknown = sn->extra_data_size - sizeof(extra);
        sn->unknown_extra_data = g_malloc(unknown);
        ret = bdrv_co_pread(bs->file, (int64_t)*offset, (int64_t)unknown, sn->unknown_extra_data,
                            0);
        if (ret < 0) {
            return ret;
        }
        *offset += stored_extra - sizeof(extra);
    }

    // The strings are stored without a terminator, hence the extra byte that is set after the
    // read.
    sn->id_str = static_cast<char *>(g_malloc(id_str_size + 1));
    ret = bdrv_co_pread(bs->file, (int64_t)*offset, id_str_size, sn->id_str, 0);
    if (ret < 0) {
        return ret;
    }
    *offset += id_str_size;
    sn->id_str[id_str_size] = '\0';

    sn->name = static_cast<char *>(g_malloc(name_size + 1));
    ret = bdrv_co_pread(bs->file, (int64_t)*offset, name_size, sn->name, 0);
    if (ret < 0) {
        return ret;
    }
    *offset += name_size;
    sn->name[name_size] = '\0';
    return 0;
}

} // namespace

int coroutine_fn zcow2_do_read_snapshots(BlockDriverState *bs, bool repair,
                                         int *nb_clusters_reduced, int *nb_extra_data_dropped,
                                         Error **errp)
{
    BDRVZcow2State *s = state_of(bs);
    if (!s->nb_snapshots) {
        s->snapshots = nullptr;
        s->snapshots_size = 0;
        return 0;
    }
    // The array is zeroed so that the failure path can free entries that were not reached: their
    // pointers are null.
    s->snapshots = g_new0(ZCowSnapshot, s->nb_snapshots);
    uint64_t offset = s->snapshots_offset;
    // Two lengths are tracked. The offset follows the bytes in the file, while table_length counts
    // what the entries need with their extra data cut to the limit. They differ only after a
    // repair dropped data.
    uint64_t table_length = 0;
    int ret = 0;
    for (unsigned i = 0; i < s->nb_snapshots; i++) {
        ZCowSnapshot *sn = &s->snapshots[i];
        uint64_t entry_start = offset;
        int dropped = 0;
        uint32_t strings_size = 0;
        ret = read_entry(bs, (int)i, repair, &offset, sn, &strings_size, &dropped, errp);
        if (nb_extra_data_dropped) {
            *nb_extra_data_dropped += dropped;
        }
        if (ret == -EFBIG) {
            goto fail;
        }
        if (ret < 0) {
            error_setg_errno(errp, -ret, "Failed to read snapshot table");
            goto fail;
        }
        table_length = ROUND_UP(table_length, (uint64_t)8) + sizeof(ZCowSnapshotHeader) +
                       sn->extra_data_size + strings_size;
        if (!repair) {
            assert(table_length == offset - s->snapshots_offset);
        }
        // The first test bounds the table as it would be rewritten; the second keeps the distance
        // in the file within the int that snapshots_size is.
        if (table_length > ZCOW2_MAX_SNAPSHOT_TABLE_SIZE ||
            offset - s->snapshots_offset > INT32_MAX) {
            if (!repair) {
                ret = -EFBIG;
                error_setg(errp, "Snapshot table is too big");
                error_append_hint(errp, "You can force-remove all %u overhanging snapshots with "
                                        "zuvo-img check -r all\n",
                                  s->nb_snapshots - i);
                goto fail;
            }
            // The entry that crosses the limit and those behind it are dropped. With 10 snapshots
            // and the limit crossed at index 7, 3 are discarded and 0 to 6 remain.
            fprintf(stderr, "Discarding %u overhanging snapshots (snapshot table is too big)\n",
                    s->nb_snapshots - i);
            if (nb_clusters_reduced) {
                *nb_clusters_reduced += (int)(s->nb_snapshots - i);
            }
            // Only this entry needs freeing, as the later ones were never read.
            free_snapshot_record(sn);
            s->nb_snapshots = i;
            // The table kept ends where the dropped entry began.
            offset = entry_start;
            break;
        }
    }
    assert(offset - s->snapshots_offset <= INT32_MAX);
    // The space the table takes in the file, which zcow2_write_snapshots frees once a new table
    // has replaced it.
    s->snapshots_size = (int)(offset - s->snapshots_offset);
    return 0;

fail:
    // This also sets the count to 0, so no caller sees a half-read table.
    zcow2_free_snapshots(bs);
    return ret;
}

int coroutine_fn zcow2_read_snapshots(BlockDriverState *bs, Error **errp)
{
    return zcow2_do_read_snapshots(bs, false, nullptr, nullptr, errp);
}

void zcow2_free_snapshots(BlockDriverState *bs)
{
    BDRVZcow2State *s = state_of(bs);
    // The count can be set from the header before the array exists, hence the test of the pointer.
    for (unsigned i = 0; s->snapshots && i < s->nb_snapshots; i++) {
        free_snapshot_record(&s->snapshots[i]);
    }
    g_free(s->snapshots);
    s->snapshots = nullptr;
    s->nb_snapshots = 0;
}

int coroutine_fn zcow2_write_snapshots(BlockDriverState *bs)
{
    // Writes the array as it stands to newly allocated clusters and leaves the old table untouched
    // until the header has been switched. On failure the recorded offset and size still describe
    // the old table, but undoing a change to the array is up to the caller.
    BDRVZcow2State *s = state_of(bs);
    int64_t size = 0;
    for (unsigned i = 0; i < s->nb_snapshots; i++) {
        ZCowSnapshot *sn = &s->snapshots[i];
        // Each entry is given room for at least the full known extra data, so a short entry grows
        // when it is rewritten. The sum must follow the same rules as the write loop below,
        // because it sets the size of the allocation.
        size = ROUND_UP(size, (int64_t)8) + (int64_t)sizeof(ZCowSnapshotHeader) +
               MAX(sn->extra_data_size, (uint32_t)sizeof(ZCowSnapshotExtraData)) +
               (int64_t)strlen(sn->id_str) + (int64_t)strlen(sn->name);
        if (size > ZCOW2_MAX_SNAPSHOT_TABLE_SIZE) {
            return -EFBIG;
        }
    }

    int64_t snapshots_offset = 0;
    // Without snapshots no table is allocated, and the header receives a count and an offset of 0.
    if (size) {
        snapshots_offset = zcow2_alloc_clusters(bs, (uint64_t)size);
        if (snapshots_offset < 0) {
            return (int)snapshots_offset;
        }
    }
    // The counts changed so far, those of the new table among them, reach the disk before a header
    // can refer to it.
    int ret = bdrv_co_flush(bs);
    if (ret < 0) {
        goto fail;
    }
    if (size) {
        // Refuses to write if the new area would hit existing metadata, with no kind of metadata
        // exempt.
        ret = zcow2_pre_write_overlap_check(bs, 0, snapshots_offset, size, false);
        if (ret < 0) {
            goto fail;
        }
    }

    {
        // One write per run of entries that follow each other without a
        // gap: the bytes that round an entry's start up to 8 are left as
        // they are.
        std::vector<ZCowSnapshotHeader> headers(s->nb_snapshots);
        // Both vectors have their full size from the start: ziov keeps pointers to their elements
        // until write_run, and growing a vector would move them.
        std::vector<ZCowSnapshotExtraData> extras(s->nb_snapshots);
        ZUVOIOVector ziov;
        // Five is the number of pieces one entry can add: header, known extra data, unknown extra
        // data, id and name.
        zuvo_iovec_init(&ziov, 5);
        auto write_run = [&](int64_t at) {
            // With nothing gathered, as for an empty table, this writes nothing and reports
            // success.
            int r = ziov.size ? bdrv_co_pwritev(bs->file, at, (int64_t)ziov.size, &ziov, 0) : 0;
            zuvo_iovec_reset(&ziov);
            return r;
        };
        auto add = [&](const void *base, size_t len) {
            if (len) {
                zuvo_iovec_add(&ziov, const_cast<void *>(base), len);
            }
        };
        int64_t offset = snapshots_offset, run_start = snapshots_offset;
        for (unsigned i = 0; i < s->nb_snapshots; i++) {
            ZCowSnapshot *sn = &s->snapshots[i];
            size_t id_str_size = strlen(sn->id_str), name_size = strlen(sn->name);
            // The entry header has 16 bits for each length.
            assert(id_str_size <= UINT16_MAX && name_size <= UINT16_MAX);
            // If an entry ends at byte 69 of the table, the next starts at 72, so the run gathered
            // so far is written and a new one begins. An entry that ends at 72 lets the run go on.
            int64_t start = ROUND_UP(offset, (int64_t)8);
            if (start != offset) {
                ret = write_run(run_start);
                if (ret < 0) {
                    zuvo_iovec_destroy(&ziov);
                    goto fail;
                }
                run_start = start;
            }

            ZCowSnapshotHeader &h = headers[i];
            h.l1_table_offset = zcow2_be64(sn->l1_table_offset);
            h.l1_size = zcow2_be32(sn->l1_size);
            // A size that needs more than 32 bits is only in the extra data.
            h.vm_state_size = zcow2_be32(sn->vm_state_size > UINT32_MAX ? 0
                                                                         : (uint32_t)sn->vm_state_size);
            h.date_sec = zcow2_be32(sn->date_sec);
            h.date_nsec = zcow2_be32(sn->date_nsec);
            h.vm_clock_nsec = zcow2_be64(sn->vm_clock_nsec);
            // The same maximum as in the size pass; if the two differed, the entries would not fit
            // the space allocated for them.
            uint32_t extra_size = MAX(sn->extra_data_size, (uint32_t)sizeof(ZCowSnapshotExtraData));
            h.extra_data_size = zcow2_be32(extra_size);
            h.id_str_size = zcow2_be16((uint16_t)id_str_size);
            h.name_size = zcow2_be16((uint16_t)name_size);

            ZCowSnapshotExtraData &extra = extras[i];
            // Stored for each entry, even when the header field holds the value too. A state of
            // 5368709120 bytes puts 0 in the header field, and read_entry takes the real size from
            // here.
            extra.vm_state_size_large = zcow2_be64(sn->vm_state_size);
            extra.disk_size = zcow2_be64(sn->disk_size);
            extra.icount = zcow2_be64(sn->icount);

            add(&h, sizeof(h));
            add(&extra, sizeof(extra));
            size_t unknown = extra_size - sizeof(extra);
            if (unknown) {
                // A record with extra data beyond the known fields must have brought those bytes
                // along from the read.
                assert(sn->unknown_extra_data);
                add(sn->unknown_extra_data, unknown);
            }
            add(sn->id_str, id_str_size);
            add(sn->name, name_size);
            offset = start + (int64_t)(sizeof(h) + extra_size + id_str_size + name_size);
        }
        ret = write_run(run_start);
        zuvo_iovec_destroy(&ziov);
        if (ret < 0) {
            goto fail;
        }
    }

    // The new table must be on disk before the header names it.
    ret = bdrv_co_flush(bs);
    if (ret < 0) {
        goto fail;
    }
    {
        // Count and offset are neighbours in the header and go out in one 12-byte write, so the
        // new count is not paired with the old offset by a step in between. Packing is needed,
        // since padding after the 32-bit count would shift the offset.
        struct __attribute__((packed)) {
            uint32_t nb_snapshots;
            uint64_t snapshots_offset;
        } header_data = {zcow2_be32(s->nb_snapshots), zcow2_be64((uint64_t)snapshots_offset)};
        static_assert(sizeof(header_data) == 12);
        ret = bdrv_co_pwrite_sync(bs->file, offsetof(ZCowHeader, nb_snapshots),
                                  sizeof(header_data), &header_data, (BdrvRequestFlags)0);
        if (ret < 0) {
            goto fail;
        }
    }

    // The header naming the old table is gone from the disk.
    if (s->snapshots_size) {
        // snapshots_offset and snapshots_size still describe the old table here, so they must not
        // be updated before this call.
        zcow2_free_clusters(bs, (int64_t)s->snapshots_offset, s->snapshots_size,
                            ZCOW2_DISCARD_SNAPSHOT, true);
    }
    s->snapshots_offset = (uint64_t)snapshots_offset;
    s->snapshots_size = (int)size;
    return 0;

fail:
    if (size) {
        // The header was not switched successfully, so the new clusters are given back and the old
        // table stays the current one in memory.
        zcow2_free_clusters(bs, snapshots_offset, size, ZCOW2_DISCARD_ALWAYS);
    }
    return ret;
}

// ---- The image check's steps ----

int coroutine_fn zcow2_check_read_snapshot_table(BlockDriverState *bs, BdrvCheckResult *result,
                                                 BdrvCheckMode fix)
{
    // Called with s->lock held. It loads the table pointer from the header itself, so the check
    // works on what the disk says.
    BDRVZcow2State *s = state_of(bs);
    bool repair = fix & BDRV_FIX_ERRORS;
    int nb_clusters_reduced = 0, extra_data_dropped = 0;
    struct __attribute__((packed)) {
        uint32_t nb_snapshots;
        uint64_t snapshots_offset;
    } snapshot_table_pointer;

    int ret = bdrv_co_pread(bs->file, offsetof(ZCowHeader, nb_snapshots),
                            sizeof(snapshot_table_pointer), &snapshot_table_pointer, 0);
    if (ret < 0) {
        result->check_errors++;
        fprintf(stderr, "ERROR failed to read the snapshot table pointer from the image header: %s\n",
                strerror(-ret));
        return ret;
    }
    s->nb_snapshots = zcow2_be32(snapshot_table_pointer.nb_snapshots);
    s->snapshots_offset = zcow2_be64(snapshot_table_pointer.snapshots_offset);

    // The count is cut before validation, which would otherwise reject the table outright. Without
    // repair the excess is left for validation to report.
    if (repair && s->nb_snapshots > ZCOW_MAX_SNAPSHOTS) {
        fprintf(stderr, "Discarding %u overhanging snapshots\n",
                s->nb_snapshots - ZCOW_MAX_SNAPSHOTS);
        nb_clusters_reduced += (int)(s->nb_snapshots - ZCOW_MAX_SNAPSHOTS);
        s->nb_snapshots = ZCOW_MAX_SNAPSHOTS;
    }

    Error *local_err = nullptr;
    ret = zcow2_validate_table(bs, s->snapshots_offset, s->nb_snapshots,
                               ZCOW2_SNAPSHOT_ENTRY_MIN_SIZE, ZCOW_MAX_SNAPSHOTS_SIZE,
                               "snapshot table", &local_err);
    if (ret < 0) {
        result->check_errors++;
        error_reportf_err(local_err, "ERROR ");
        if (s->nb_snapshots > ZCOW_MAX_SNAPSHOTS) {
            fprintf(stderr, "You can force-remove all %u overhanging snapshots with zuvo-img "
                            "check -r all\n",
                    s->nb_snapshots - ZCOW_MAX_SNAPSHOTS);
        }
        // With both fields cleared, later steps treat the image as having no snapshots.
        s->snapshots_offset = 0;
        s->nb_snapshots = 0;
        return ret;
    }

    // The lock is released while the table is read and taken again before the result is looked at.
    zuvo_co_mutex_unlock(&s->lock);
    ret = zcow2_do_read_snapshots(bs, repair, &nb_clusters_reduced, &extra_data_dropped,
                                  &local_err);
    zuvo_co_mutex_lock(&s->lock);
    if (ret < 0) {
        result->check_errors++;
        error_reportf_err(local_err, "ERROR failed to read the snapshot table: ");
        s->snapshots_offset = 0;
        s->nb_snapshots = 0;
        return ret;
    }
    result->corruptions += nb_clusters_reduced + extra_data_dropped;

    // Dropped snapshots lie at the end of the table, so lowering the count in the header is enough
    // to be rid of them. With 3 snapshots and 1 block of extra data dropped, corruptions rises by
    // 4 and falls by 3; the last one waits for the rewrite in zcow2_check_fix_snapshot_table.
    if (nb_clusters_reduced) {
        uint32_t count_be = zcow2_be32(s->nb_snapshots);
        ret = bdrv_co_pwrite_sync(bs->file, offsetof(ZCowHeader, nb_snapshots), sizeof(count_be),
                                  &count_be, (BdrvRequestFlags)0);
        if (ret < 0) {
            result->check_errors++;
            fprintf(stderr, "ERROR failed to update the snapshot count in the image header: %s\n",
                    strerror(-ret));
            return ret;
        }
        result->corruptions_fixed += nb_clusters_reduced;
        result->corruptions -= nb_clusters_reduced;
    }

    // From version 3 on, an entry must carry at least 16 bytes of extra data, the large VM state
    // size and the disk size. Rewriting the table supplies them, because entries are written with
    // the full structure.
    for (unsigned i = 0; s->zcow_version >= 3 && i < s->nb_snapshots; i++) {
        if (s->snapshots[i].extra_data_size < 16) {
            result->corruptions++;
            fprintf(stderr, "%s snapshot table entry %i is incomplete\n",
                    repair ? "Repairing" : "ERROR", (int)i);
        }
    }
    return 0;
}

int coroutine_fn zcow2_check_fix_snapshot_table(BlockDriverState *bs, BdrvCheckResult *result,
                                                BdrvCheckMode fix)
{
    BDRVZcow2State *s = state_of(bs);
    // Any corruption counted so far causes a rewrite, and the whole count then moves to the fixed
    // side. This step therefore has to run before other checks add findings of their own.
    if (result->corruptions && (fix & BDRV_FIX_ERRORS)) {
        zuvo_co_mutex_unlock(&s->lock);
        int ret = zcow2_write_snapshots(bs);
        zuvo_co_mutex_lock(&s->lock);
        if (ret < 0) {
            result->check_errors++;
            fprintf(stderr, "ERROR failed to update snapshot table: %s\n", strerror(-ret));
            return ret;
        }
        result->corruptions_fixed += result->corruptions;
        result->corruptions = 0;
    }
    return 0;
}

// ---- Lookups ----

int find_snapshot_by_id_and_name(BDRVZcow2State *s, const char *id, const char *name)
{
    for (unsigned i = 0; i < s->nb_snapshots; i++) {
        // A null id or name matches any entry, and two given values must both match. If both are
        // null, no entry matches and the result is -1.
        bool id_ok = !id || !strcmp(s->snapshots[i].id_str, id);
        bool name_ok = !name || !strcmp(s->snapshots[i].name, name);
        if ((id || name) && id_ok && name_ok) {
            return (int)i;
        }
    }
    return -1;
}

namespace
{

int find_snapshot_by_id_or_name(BDRVZcow2State *s, const char *id_or_name)
{
    // Ids win over names: "2" finds the snapshot with id 2 even if an earlier one is named "2".
    int i = find_snapshot_by_id_and_name(s, id_or_name, nullptr);
    return i >= 0 ? i : find_snapshot_by_id_and_name(s, nullptr, id_or_name);
}

// The leading decimal digits of ID, as a 32-bit unsigned number that
// saturates, as the conversion of a 32-bit unsigned long does.
uint32_t id_number(const char *id)
{
    // The 64-bit value is tested after each digit, so it cannot overflow before it saturates.
    // "12ab" gives 12, and a string that starts with no digit gives 0.
    uint64_t v = 0;
    for (; g_ascii_isdigit(*id); id++) {
        v = v * 10 + (uint64_t)(*id - '0');
        if (v > UINT32_MAX) {
            return UINT32_MAX;
        }
    }
    return (uint32_t)v;
}

int validate_snapshot_l1(BlockDriverState *bs, ZCowSnapshot *sn, Error **errp)
{
    // Goto, delete and temporary load call this before they use the L1 offset and size, which come
    // straight from the file.
    return zcow2_validate_table(bs, sn->l1_table_offset, sn->l1_size, sizeof(uint64_t),
                                ZCOW2_SNAPSHOT_L1_MAX_SIZE, "Snapshot L1 table", errp);
}

int coroutine_fn snapshot_create_co(BlockDriverState *bs, ZUVOSnapshotInfo *sn_info)
{
    BDRVZcow2State *s = state_of(bs);
    if (s->nb_snapshots >= ZCOW_MAX_SNAPSHOTS) {
        return -EFBIG;
    }
    if (has_data_file(bs)) {
        return -ENOTSUP;
    }

    uint32_t max_id = 0;
    for (unsigned i = 0; i < s->nb_snapshots; i++) {
        // The new id is one above the highest in use, so gaps are not filled: ids 1, 2 and 7 lead
        // to 8.
        max_id = MAX(max_id, id_number(s->snapshots[i].id_str));
    }
    // The id wraps after 4294967295, as 32-bit arithmetic does.
    uint32_t new_id = max_id + 1;
    // Written to the caller's structure, which is how the caller learns the id.
    snprintf(sn_info->id_str, sizeof(sn_info->id_str), "%" PRIu32, new_id);

    ZCowSnapshot sn = {};
    // The record owns these copies until it enters the array, which then owns them.
    sn.id_str = g_strdup(sn_info->id_str);
    sn.name = g_strdup(sn_info->name);
    sn.disk_size = (uint64_t)bs->total_sectors * BDRV_SECTOR_SIZE;
    sn.vm_state_size = sn_info->vm_state_size;
    sn.date_sec = sn_info->date_sec;
    sn.date_nsec = sn_info->date_nsec;
    sn.vm_clock_nsec = sn_info->vm_clock_nsec;
    sn.icount = sn_info->icount;
    sn.extra_data_size = sizeof(ZCowSnapshotExtraData);
    sn.l1_size = (uint32_t)s->l1_size;

    int ret = 0;
    uint64_t *l1_table = nullptr;
    size_t l1_bytes = (size_t)s->l1_size * sizeof(uint64_t);
    // With an empty L1 table there is nothing to copy and the snapshot's table offset stays 0.
    if (l1_bytes) {
        int64_t l1_offset = zcow2_alloc_clusters(bs, l1_bytes);
        if (l1_offset < 0) {
            ret = (int)l1_offset;
            goto fail;
        }
        sn.l1_table_offset = (uint64_t)l1_offset;
        l1_table = static_cast<uint64_t *>(g_try_malloc(l1_bytes));
        if (!l1_table) {
            ret = -ENOMEM;
            goto fail;
        }
        for (int i = 0; i < s->l1_size; i++) {
            // The table in memory is in host byte order and the file holds big-endian entries.
            l1_table[i] = zcow2_be64(s->l1_table[i]);
        }
        ret = zcow2_pre_write_overlap_check(bs, 0, l1_offset, (int64_t)l1_bytes, false);
        if (ret < 0) {
            goto fail;
        }
        // No flush is needed here: the one inside zcow2_write_snapshots comes before the header
        // can name this copy.
        ret = bdrv_co_pwrite(bs->file, l1_offset, (int64_t)l1_bytes, l1_table, 0);
        if (ret < 0) {
            goto fail;
        }
        g_free(l1_table);
        // Cleared because the failure path frees the pointer again.
        l1_table = nullptr;
    }

    // Everything the active table reaches is shared now; the same walk
    // clears COPIED where a count is no longer 1.  Until the header names
    // the snapshot nothing on disk shares through it, so the counts and
    // flags need no order of their own: the table rewrite's first flush
    // puts them on disk before that.
    ret = zcow2_update_snapshot_refcount(bs, (int64_t)s->l1_table_offset, s->l1_size, 1,
                                         ZCOW2_WALK_NO_FLUSH | ZCOW2_WALK_UNNAMED);
    if (ret < 0) {
        goto fail;
    }

    {
        ZCowSnapshot *old_snapshots = s->snapshots;
        ZCowSnapshot *new_snapshots = g_new(ZCowSnapshot, s->nb_snapshots + 1);
        if (s->nb_snapshots) {
            // The records are copied with their pointers, so both arrays share the strings. Only
            // one of them may live on, and the other is released without freeing its records.
            memcpy(new_snapshots, old_snapshots, s->nb_snapshots * sizeof(ZCowSnapshot));
        }
        new_snapshots[s->nb_snapshots] = sn;
        s->snapshots = new_snapshots;
        s->nb_snapshots++;
        ret = zcow2_write_snapshots(bs);
        if (ret < 0) {
            // The old array takes over again. The new record's strings are freed once, through sn
            // at the failure label.
            g_free(s->snapshots);
            s->snapshots = old_snapshots;
            s->nb_snapshots--;
            goto fail;
        }
        g_free(old_snapshots);
    }

    // The active image's VM state now lives on through the snapshot only.
    zcow2_cluster_discard(bs, (uint64_t)zcow2_vm_state_offset(s),
                          ROUND_UP(sn.vm_state_size, (uint64_t)s->cluster_size),
                          ZCOW2_DISCARD_NEVER, false);
    return 0;

fail:
    g_free(l1_table);
    free_snapshot_record(&sn);
    return ret;
}

int coroutine_fn snapshot_goto_co(BlockDriverState *bs, ZCowSnapshot *sn)
{
    BDRVZcow2State *s = state_of(bs);
    int ret;
    // The active table is never made smaller here; it only grows until the snapshot's entries fit.
    if ((uint64_t)s->l1_size < sn->l1_size) {
        ret = zcow2_grow_l1_table(bs, sn->l1_size, true);
        if (ret < 0) {
            return ret;
        }
    }
    size_t cur_l1_bytes = (size_t)s->l1_size * sizeof(uint64_t);
    size_t sn_l1_bytes = (size_t)sn->l1_size * sizeof(uint64_t);
    // The buffer has the length of the active table and starts zeroed, so entries past the
    // snapshot's end become unmapped. With 4 active and 2 snapshot entries, the last two are
    // written as 0. At least 1 byte is requested because a null result for size 0 would look like
    // a lack of memory.
    uint64_t *sn_l1_table = static_cast<uint64_t *>(g_try_malloc0(MAX(cur_l1_bytes, (size_t)1)));
    if (!sn_l1_table) {
        return -ENOMEM;
    }
    ret = bdrv_co_pread(bs->file, (int64_t)sn->l1_table_offset, (int64_t)sn_l1_bytes, sn_l1_table,
                        0);
    if (ret < 0) {
        g_free(sn_l1_table);
        return ret;
    }
    // The snapshot's clusters get their additional reference before the active table points at
    // them. In the opposite order a failure in between could leave clusters in use by both with a
    // count that is too low.
    ret = zcow2_update_snapshot_refcount(bs, (int64_t)sn->l1_table_offset, (int)sn->l1_size, 1);
    if (ret < 0) {
        g_free(sn_l1_table);
        return ret;
    }
    // The active L1 table is exempt from the check because it is the very target of this write.
    ret = zcow2_pre_write_overlap_check(bs, ZCOW2_OL_ACTIVE_L1, (int64_t)s->l1_table_offset,
                                        (int64_t)cur_l1_bytes, false);
    if (ret < 0) {
        g_free(sn_l1_table);
        return ret;
    }
    ret = bdrv_co_pwrite_sync(bs->file, (int64_t)s->l1_table_offset, (int64_t)cur_l1_bytes,
                              sn_l1_table, (BdrvRequestFlags)0);
    if (ret < 0) {
        g_free(sn_l1_table);
        return ret;
    }

    // The in-memory table still names the old references: drop them, then
    // take the snapshot's table whatever that returned (the file has it).
    ret = zcow2_update_snapshot_refcount(bs, (int64_t)s->l1_table_offset, s->l1_size, -1);
    // The buffer was written to disk in its big-endian form and is converted only now, for use in
    // memory.
    for (int i = 0; i < s->l1_size; i++) {
        s->l1_table[i] = zcow2_be64(sn_l1_table[i]);
    }
    g_free(sn_l1_table);
    if (ret < 0) {
        return ret;
    }
    // An addend of 0 changes no counts; the walk brings the COPIED flags of the now active tables
    // in line with them.
    return zcow2_update_snapshot_refcount(bs, (int64_t)s->l1_table_offset, s->l1_size, 0);
}

} // namespace

int zcow2_snapshot_create(BlockDriverState *bs, ZUVOSnapshotInfo *sn_info)
{
    return in_coroutine([&] { return snapshot_create_co(bs, sn_info); });
}

int zcow2_snapshot_goto(BlockDriverState *bs, const char *snapshot_id, Error **errp)
{
    BDRVZcow2State *s = state_of(bs);
    if (has_data_file(bs)) {
        return -ENOTSUP;
    }
    int idx = find_snapshot_by_id_or_name(s, snapshot_id);
    if (idx < 0) {
        return -ENOENT;
    }
    ZCowSnapshot *sn = &s->snapshots[idx];
    int ret = validate_snapshot_l1(bs, sn, errp);
    if (ret < 0) {
        return ret;
    }

    // The image takes the snapshot's size first. This happens outside in_coroutine, through a
    // temporary BlockBackend that asks for the resize permission and is released on each path.
    if (sn->disk_size != (uint64_t)bs->total_sectors * BDRV_SECTOR_SIZE) {
        BlockBackend *blk = blk_new(bdrv_get_aio_context(bs), BLK_PERM_RESIZE, BLK_PERM_ALL);
        if (blk_insert_bs(blk, bs, errp) < 0) {
            blk_unref(blk);
            return -ENOTSUP;
        }
        ret = blk_truncate(blk, (int64_t)sn->disk_size, true, PREALLOC_MODE_OFF,
                           (BdrvRequestFlags)0, errp);
        blk_unref(blk);
        if (ret < 0) {
            return ret;
        }
        // The resize may have moved the array: look the snapshot up again.
        sn = &s->snapshots[idx];
    }
    return in_coroutine([&] { return snapshot_goto_co(bs, sn); });
}

int zcow2_snapshot_delete(BlockDriverState *bs, const char *snapshot_id, const char *name,
                          Error **errp)
{
    BDRVZcow2State *s = state_of(bs);
    if (has_data_file(bs)) {
        return -ENOTSUP;
    }
    int idx = find_snapshot_by_id_and_name(s, snapshot_id, name);
    if (idx < 0) {
        error_setg(errp, "Can't find the snapshot");
        return -ENOENT;
    }
    // A copy is needed because the memmove below overwrites the slot. It keeps the strings and the
    // L1 position for both the undo and the release of the clusters.
    ZCowSnapshot sn = s->snapshots[idx];
    int ret = validate_snapshot_l1(bs, &sn, errp);
    if (ret < 0) {
        return ret;
    }

    return in_coroutine([&] {
        // Closes the gap: with 5 snapshots and index 1, the last 3 records move down by one. The
        // undo below moves the same 3 back, as the count is 4 by then.
        memmove(s->snapshots + idx, s->snapshots + idx + 1,
                (s->nb_snapshots - idx - 1) * sizeof(ZCowSnapshot));
        s->nb_snapshots--;
        int r = zcow2_write_snapshots(bs);
        if (r < 0) {
            // The file still holds the old table: so does memory.
            memmove(s->snapshots + idx + 1, s->snapshots + idx,
                    (s->nb_snapshots - idx) * sizeof(ZCowSnapshot));
            s->snapshots[idx] = sn;
            s->nb_snapshots++;
            error_setg_errno(errp, -r, "Failed to remove snapshot from snapshot list");
            return r;
        }
        // The strings can go now that the undo is no longer possible; the L1 offset and size in sn
        // are still used below.
        free_snapshot_record(&sn);

        // The table on disk no longer names the snapshot, so its counts
        // may fall in any order with the flags the walks set, and the
        // flush that ends the flag update below covers all of it.
        r = zcow2_update_snapshot_refcount(bs, (int64_t)sn.l1_table_offset, (int)sn.l1_size, -1,
                                           ZCOW2_WALK_NO_FLUSH | ZCOW2_WALK_UNNAMED);
        if (r < 0) {
            error_setg_errno(errp, -r, "Failed to free the cluster and L1 table");
            return r;
        }
        // The snapshot's L1 table is freed after the walk, which needs its entries to find what to
        // release.
        zcow2_free_clusters(bs, (int64_t)sn.l1_table_offset,
                            (int64_t)sn.l1_size * (int64_t)sizeof(uint64_t),
                            ZCOW2_DISCARD_SNAPSHOT, true);
        // Clusters that were shared only with the deleted snapshot may be back at a count of 1, so
        // the flags of the active tables are brought up to date without changing counts.
        r = zcow2_update_snapshot_refcount(bs, (int64_t)s->l1_table_offset, s->l1_size, 0);
        if (r < 0) {
            error_setg_errno(errp, -r, "Failed to update snapshot status in disk");
            return r;
        }
        return 0;
    });
}

int zcow2_snapshot_list(BlockDriverState *bs, ZUVOSnapshotInfo **psn_tab)
{
    BDRVZcow2State *s = state_of(bs);
    if (has_data_file(bs)) {
        return -ENOTSUP;
    }
    // Returning 0 with a null table spares the caller a special case when it frees the result.
    if (!s->nb_snapshots) {
        *psn_tab = nullptr;
        return 0;
    }
    // Callers free it with g_free; zeroed memory is the record's default.
    ZUVOSnapshotInfo *tab = g_new0(ZUVOSnapshotInfo, s->nb_snapshots);
    for (unsigned i = 0; i < s->nb_snapshots; i++) {
        ZCowSnapshot *sn = &s->snapshots[i];
        // A longer id or name is cut to the fixed buffer and still terminated.
        pstrcpy(tab[i].id_str, sizeof(tab[i].id_str), sn->id_str);
        pstrcpy(tab[i].name, sizeof(tab[i].name), sn->name);
        tab[i].vm_state_size = sn->vm_state_size;
        tab[i].date_sec = sn->date_sec;
        tab[i].date_nsec = sn->date_nsec;
        tab[i].vm_clock_nsec = sn->vm_clock_nsec;
        tab[i].icount = sn->icount;
    }
    *psn_tab = tab;
    return (int)s->nb_snapshots;
}

int zcow2_snapshot_load_tmp(BlockDriverState *bs, const char *snapshot_id, const char *name,
                            Error **errp)
{
    BDRVZcow2State *s = state_of(bs);
    // The snapshot's own L1 table becomes the active one without raising any count, so a write
    // would change the snapshot itself.
    assert(bdrv_is_read_only(bs));
    int idx = find_snapshot_by_id_and_name(s, snapshot_id, name);
    if (idx < 0) {
        error_setg(errp, "Can't find snapshot");
        return -ENOENT;
    }
    ZCowSnapshot *sn = &s->snapshots[idx];
    int ret = validate_snapshot_l1(bs, sn, errp);
    if (ret < 0) {
        return ret;
    }
    size_t bytes = (size_t)sn->l1_size * sizeof(uint64_t);
    // The length is rounded up to 512 and is never 0: an empty table still gets 512 bytes, so a
    // null result means a lack of memory.
    uint64_t *new_l1_table =
        static_cast<uint64_t *>(zuvo_try_blockalign(bs->file->bs, ROUND_UP(MAX(bytes, (size_t)1), 512)));
    if (!new_l1_table) {
        return -ENOMEM;
    }
    ret = in_coroutine([&] {
        return bdrv_co_pread(bs->file, (int64_t)sn->l1_table_offset, (int64_t)bytes,
                             new_l1_table, 0);
    });
    if (ret < 0) {
        error_setg(errp, "Failed to read l1 table for snapshot");
        zuvo_vfree(new_l1_table);
        return ret;
    }
    // The old table is given up only after the new one has been read, so a failure above leaves
    // the image as it was. Pointer, size and offset must change together, because other code uses
    // them as one description of the active table.
    zuvo_vfree(s->l1_table);
    s->l1_size = (int)sn->l1_size;
    s->l1_table_offset = sn->l1_table_offset;
    s->l1_table = new_l1_table;
    for (int i = 0; i < s->l1_size; i++) {
        s->l1_table[i] = zcow2_be64(s->l1_table[i]);
    }
    return 0;
}
