// Internal snapshots: per-node dispatch to the driver that stores them,
// falling back to a node's single primary child, and the whole-machine
// operations over every node in use (or a listed set of nodes).
#pragma once

#include "util/osdep.h"
#include "block/block_int.h"

typedef struct ZList ZList;
typedef struct strList strList;

#define SNAPSHOT_OPT_BASE "snapshot."
#define SNAPSHOT_OPT_ID "snapshot.id"
#define SNAPSHOT_OPT_NAME "snapshot.name"

extern ZuvoOptsList internal_snapshot_opts;

struct ZUVOSnapshotInfo {
    char id_str[128] = {};
    char name[256] = {};
    uint64_t vm_state_size = 0;
    uint32_t date_sec = 0;
    uint32_t date_nsec = 0;
    uint64_t vm_clock_nsec = 0;
    uint64_t icount = 0;
};

BdrvChild *bdrv_snapshot_fallback_child(BlockDriverState *bs);
int bdrv_can_snapshot(BlockDriverState *bs);
int bdrv_snapshot_create(BlockDriverState *bs, ZUVOSnapshotInfo *sn_info);
int bdrv_snapshot_goto(BlockDriverState *bs, const char *snapshot_id, Error **errp);
// BS must be drained.
int bdrv_snapshot_delete(BlockDriverState *bs, const char *snapshot_id, const char *name,
                         Error **errp);
// The number of snapshots with the array in *PSN_INFO (freed by the
// caller), or a negative errno.
int bdrv_snapshot_list(BlockDriverState *bs, ZUVOSnapshotInfo **psn_info);
int bdrv_snapshot_find(BlockDriverState *bs, ZUVOSnapshotInfo *sn_info, const char *name);
bool bdrv_snapshot_find_by_id_and_name(BlockDriverState *bs, const char *id, const char *name,
                                       ZUVOSnapshotInfo *sn_info, Error **errp);
int bdrv_snapshot_load_tmp(BlockDriverState *bs, const char *snapshot_id, const char *name,
                           Error **errp);
int bdrv_snapshot_load_tmp_by_id_or_name(BlockDriverState *bs, const char *id_or_name,
                                         Error **errp);

// DEVICES is a list of node names (strList); null with HAS_DEVICES false
// means every node in use by a device or standing alone.
bool bdrv_all_can_snapshot(bool has_devices, strList *devices, Error **errp);
int bdrv_all_delete_snapshot(const char *name, bool has_devices, strList *devices, Error **errp);
int bdrv_all_goto_snapshot(const char *name, bool has_devices, strList *devices, Error **errp);
int bdrv_all_has_snapshot(const char *name, bool has_devices, strList *devices, Error **errp);
// 1 when at least one taking part node holds a snapshot of NAME, 0 when
// none does, -1 on error.
int bdrv_all_any_has_snapshot(const char *name, bool has_devices, strList *devices, Error **errp);
int bdrv_all_create_snapshot(ZUVOSnapshotInfo *sn, BlockDriverState *vm_state_bs,
                             uint64_t vm_state_size, bool has_devices, strList *devices,
                             Error **errp);
BlockDriverState *bdrv_all_find_vmstate_bs(const char *vmstate_bs, bool has_devices,
                                           strList *devices, Error **errp);
