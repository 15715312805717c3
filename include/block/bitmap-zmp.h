// The steps of the dirty-bitmap commands that transactions share.
#pragma once

#include "util/osdep.h"
#include "block/dirty-bitmap.h"
#include "zapi/zapi-types-block-core.h"

// The bitmap NAME of the device or node NODE (the node in *PBS if given).
BdrvDirtyBitmap *block_dirty_bitmap_lookup(const char *node, const char *name,
                                           BlockDriverState **pbs, Error **errp);
// Drops a persistent bitmap from the image, then releases the bitmap
// (RELEASE; null is returned) or hands it back still attached.
BdrvDirtyBitmap *block_dirty_bitmap_remove(const char *node, const char *name, bool release,
                                           BlockDriverState **bitmap_bs, Error **errp);
// Merges BMS into the target in order; on a failure the target gets its
// previous bits back.  With BACKUP the previous bits go to the caller.
BdrvDirtyBitmap *block_dirty_bitmap_merge(const char *dst_node, const char *dst_bitmap,
                                          BlockDirtyBitmapOrStrList *bms, HBitmap **backup,
                                          Error **errp);
