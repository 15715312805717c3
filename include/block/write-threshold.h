// The write threshold of a node: one management event when a write first
// reaches beyond a configured offset.
#pragma once

#include "block/block_int.h"

// The armed threshold in bytes, 0 when none is armed.
uint64_t bdrv_write_threshold_get(const BlockDriverState *bs);
// Arms the threshold at THRESHOLD_BYTES (0 disarms it).
void bdrv_write_threshold_set(BlockDriverState *bs, uint64_t threshold_bytes);
// Called before every write-like request over [OFFSET, OFFSET + BYTES).
void bdrv_write_threshold_check_write(BlockDriverState *bs, int64_t offset, int64_t bytes);
