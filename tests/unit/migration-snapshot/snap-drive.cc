/*
 * Registers two in-memory block drivers and builds a node, a backend and a monitor name for a
 * drive in one call. The driver hooks reach the per-node SnapDriveState through the node's opaque
 * pointer. VM-state writes fill a working area in that state; creating a snapshot copies the area
 * into the list, and going to a snapshot copies it back, so a later VM-state read sees the chosen
 * snapshot. The error values a test sets in the state are returned by the hooks before a write or
 * a creation changes anything.
 */
#include "snap-drive.h"

#include "block/block-backend-global-state.h"
#include "block/block-backend-io.h"
#include "block/block.h"
#include "block/graph-lock.h"
#include "util/cutils.h"
#include "util/error.h"
#include "util/iov.h"

namespace
{

SnapDriveState *st(BlockDriverState *bs)
{
    return static_cast<SnapDriveState *>(bs->opaque);
}

int snap_create(BlockDriverState *bs, ZUVOSnapshotInfo *sn)
{
    SnapDriveState *s = st(bs);
    // Checked first, so a refused creation uses up no id and adds no entry.
    if (s->create_ret) {
        return s->create_ret;
    }
    SnapDriveSnapshot snap{*sn, s->vmstate};
    // The id goes into the stored copy, not into the caller's sn.
    snprintf(snap.info.id_str, sizeof(snap.info.id_str), "%d", s->next_id++);
    // Only the recorded size belongs to the snapshot.
    snap.vmstate.resize(std::min<size_t>(snap.vmstate.size(), sn->vm_state_size));
    s->snapshots.push_back(snap);
    return 0;
}

SnapDriveSnapshot *find(BlockDriverState *bs, const char *id, const char *name)
{
    // A null id or name matches anything, and the first match wins. The result points into the
    // vector, so adding or erasing a snapshot can leave it dangling.
    for (SnapDriveSnapshot &snap : st(bs)->snapshots) {
        if ((!id || !strcmp(snap.info.id_str, id)) && (!name || !strcmp(snap.info.name, name))) {
            return &snap;
        }
    }
    return nullptr;
}

int snap_goto(BlockDriverState *bs, const char *id_or_name, Error **errp)
{
    // Ids go before names: with "2" given, the snapshot with id 2 wins over one named "2".
    SnapDriveSnapshot *snap = find(bs, id_or_name, nullptr);
    if (!snap) {
        snap = find(bs, nullptr, id_or_name);
    }
    if (!snap) {
        error_setg(errp, "no snapshot '%s'", id_or_name);
        return -ENOENT;
    }
    st(bs)->vmstate = snap->vmstate;
    return 0;
}

int snap_delete(BlockDriverState *bs, const char *id, const char *name, Error **errp)
{
    auto &list = st(bs)->snapshots;
    for (auto it = list.begin(); it != list.end(); ++it) {
        if ((!id || !strcmp(it->info.id_str, id)) && (!name || !strcmp(it->info.name, name))) {
            list.erase(it);
            return 0;
        }
    }
    error_setg(errp, "no such snapshot");
    return -ENOENT;
}

int snap_list(BlockDriverState *bs, ZUVOSnapshotInfo **psn)
{
    auto &list = st(bs)->snapshots;
    *psn = g_new0(ZUVOSnapshotInfo, list.size() + 1);
    // The extra zeroed element keeps the array non-null even for an empty list.
    for (size_t i = 0; i < list.size(); i++) {
        (*psn)[i] = list[i].info;
    }
    return int(list.size());
}

int snap_save_vmstate(BlockDriverState *bs, ZUVOIOVector *ziov, int64_t pos)
{
    SnapDriveState *s = st(bs);
    if (s->save_vmstate_ret) {
        return s->save_vmstate_ret;
    }
    // The area grows but does not shrink: 2 bytes at 1 leave a 5-byte area at 5, while 4 bytes at
    // 10 in an empty one make it 14, with zeros before them.
    if (s->vmstate.size() < size_t(pos) + ziov->size) {
        s->vmstate.resize(size_t(pos) + ziov->size);
    }
    zuvo_iovec_to_buf(ziov, 0, s->vmstate.data() + pos, ziov->size);
    return 0;
}

// Past what was written the area reads as zeros.
int snap_load_vmstate(BlockDriverState *bs, ZUVOIOVector *ziov, int64_t pos)
{
    SnapDriveState *s = st(bs);
    zuvo_iovec_memset(ziov, 0, 0, ziov->size);
    // Tested before the subtraction below, which would wrap for a position past the end.
    if (size_t(pos) < s->vmstate.size()) {
        size_t n = std::min(ziov->size, s->vmstate.size() - size_t(pos));
        zuvo_iovec_from_buf(ziov, 0, s->vmstate.data() + pos, n);
    }
    return 0;
}

int snap_flush(BlockDriverState *bs)
{
    st(bs)->flushes++;
    return st(bs)->flush_ret;
}

void snap_close(BlockDriverState *bs)
{
    // Pairs with the placement new in drive_new: it releases the vectors, not the block that holds
    // them.
    st(bs)->~SnapDriveState();
}

BlockDriver make_driver(const char *name, bool snapshots)
{
    BlockDriver drv = {};
    drv.format_name = name;
    drv.protocol_name = name;
    drv.instance_size = sizeof(SnapDriveState);
    drv.bdrv_close = snap_close;
    drv.bdrv_co_flush = snap_flush;
    if (snapshots) {
        drv.bdrv_snapshot_create = snap_create;
        drv.bdrv_snapshot_goto = snap_goto;
        drv.bdrv_snapshot_delete = snap_delete;
        drv.bdrv_snapshot_list = snap_list;
        drv.bdrv_co_save_vmstate = snap_save_vmstate;
        drv.bdrv_co_load_vmstate = snap_load_vmstate;
    }
    return drv;
}

BlockDriver bdrv_plaindrive = make_driver("plaindrive", false);

BlockBackend *drive_new(BlockDriver *drv, const char *name, bool read_only)
{
    BlockDriverState *bs = bdrv_new();
    bs->drv = drv;
    bs->opaque = g_malloc0(drv->instance_size);
    // Zeroed memory is not enough: the vectors need constructing and next_id starts at 1.
    new (bs->opaque) SnapDriveState();
    bs->open_flags = read_only ? 0 : BDRV_OPEN_READ_WRITE;
    bs->total_sectors = 2048;
    bs->bl.request_alignment = 512;
    snprintf(bs->node_name, sizeof(bs->node_name), "node-%s", name);
    ZTAILQ_INSERT_TAIL(&graph_bdrv_states, bs, node_list);
    uint64_t perm = read_only ? BLK_PERM_CONSISTENT_READ : BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE;
    BlockBackend *blk = blk_new_with_bs(bs, perm, BLK_PERM_ALL, &error_abort);
    // The backend keeps the node alive from here on.
    bdrv_unref(bs);
    if (!monitor_add_blk(blk, name, &error_abort)) {
        abort();
    }
    return blk;
}

} // namespace

BlockDriver bdrv_snapdrive = make_driver("snapdrive", true);

BlockBackend *snapdrive_new(const char *name, bool read_only)
{
    return drive_new(&bdrv_snapdrive, name, read_only);
}

BlockBackend *plaindrive_new(const char *name)
{
    return drive_new(&bdrv_plaindrive, name, false);
}

SnapDriveState *snapdrive_state(BlockBackend *blk)
{
    return st(blk_bs(blk));
}
