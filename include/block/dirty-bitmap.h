// What the request path needs of a node's dirty bitmaps: marking written
// ranges, the read-only test and resizing with the node.
#pragma once

#include "block/block_int.h"

// Marks [OFFSET, OFFSET + BYTES) in every enabled bitmap of BS.
void bdrv_set_dirty(BlockDriverState *bs, int64_t offset, int64_t bytes);
// Whether BS carries a read-only bitmap (writes are then refused).
bool bdrv_has_readonly_bitmaps(BlockDriverState *bs);
// Resizes every bitmap of BS to BYTES.
void bdrv_dirty_bitmap_truncate(BlockDriverState *bs, int64_t bytes);
