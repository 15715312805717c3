// The copy-on-read filter: reads through it copy what they find in the
// backing chain into the top image.  The stream job puts one above the
// image it fills and takes it away again with bdrv_cor_filter_drop.
#pragma once

#include "block/block_int.h"

extern BlockDriver bdrv_copy_on_read;

// Main loop only.  Unfreezes the chain the filter froze, moves its
// parents to its child (a failure aborts) and drops the caller's reference.
void bdrv_cor_filter_drop(BlockDriverState *cor_filter_bs);
