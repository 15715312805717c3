// The copy-before-write filter: every change through it first copies the
// clusters it overwrites from its "file" child to its "target" child, so
// that the target keeps the point-in-time content, which readers see
// through the filter's snapshot operations.
#pragma once

#include "block/block-copy.h"
#include "block/block_int.h"
#include "zapi/zapi-types-block-core.h"

// Open flag of the filter: the engine discards copied ranges from the
// source (beyond the block layer's own open flags).
constexpr int BDRV_OPEN_CBW_DISCARD_SOURCE = 0x40000;

extern BlockDriver bdrv_cbw_filter;
// The read-only view of a child's snapshot operations.
extern BlockDriver bdrv_snapshot_access_drv;

// Main loop.  SOURCE and TARGET have the same length.
BlockDriverState *bdrv_cbw_append(BlockDriverState *source, BlockDriverState *target,
                                  const char *filter_node_name, bool discard_source,
                                  uint64_t min_cluster_size, BlockCopyState **bcs,
                                  OnCbwError on_cbw_error, Error **errp);
void bdrv_cbw_drop(BlockDriverState *bs);
