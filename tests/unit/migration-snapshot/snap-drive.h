// A block driver for the snapshot tests: a node without children that
// keeps its internal snapshots and its VM-state area in memory, and can be
// told to fail its flush, a VM-state write or a snapshot creation.
#pragma once

#include "util/osdep.h"
#include "block/block_int.h"
#include "block/snapshot.h"

#include <string>
#include <vector>

struct SnapDriveSnapshot {
    ZUVOSnapshotInfo info;
    std::vector<uint8_t> vmstate;
};

struct SnapDriveState {
    std::vector<uint8_t> vmstate;
    std::vector<SnapDriveSnapshot> snapshots;
    int next_id = 1;
    // Negative errno values the hooks answer with while set.
    int flush_ret = 0;
    int save_vmstate_ret = 0;
    int create_ret = 0;
    int flushes = 0;
};

extern BlockDriver bdrv_snapdrive;

// A read-write "snapdrive" node "node-NAME" used by a backend NAME, so that
// it takes part in whole-machine snapshots; READ_ONLY opens it read-only.
BlockBackend *snapdrive_new(const char *name, bool read_only = false);
// A writable node "node-NAME" that cannot take snapshots, used by a backend.
BlockBackend *plaindrive_new(const char *name);
SnapDriveState *snapdrive_state(BlockBackend *blk);
