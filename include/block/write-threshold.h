// The write threshold of a node, as the write preparation checks it.
#pragma once

#include "block/block_int.h"

// Called before every write-like request over [OFFSET, OFFSET + BYTES).
void bdrv_write_threshold_check_write(BlockDriverState *bs, int64_t offset, int64_t bytes);
