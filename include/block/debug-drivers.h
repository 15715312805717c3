// The drivers for testing and debugging the block layer and the formats:
// the size-only null disks, the rule-driven error-injection filter, the
// filter that checks a format against a raw copy, and the filter that
// completes requests through the record/replay event queue.
#pragma once

#include "block/block_int.h"

extern BlockDriver bdrv_null_co;
extern BlockDriver bdrv_null_aio;
extern BlockDriver bdrv_blkdebug;
extern BlockDriver bdrv_blkverify;
extern BlockDriver bdrv_blkreplay;
