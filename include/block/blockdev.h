// What the block layer needs of block management: the nodes the monitor
// owns (those made by "blockdev-add"), and releasing them at shutdown.
#pragma once

#include "util/osdep.h"

typedef struct BlockDriverState BlockDriverState;

// The monitor-owned node after BS (the first for null), or null.
BlockDriverState *bdrv_next_monitor_owned(BlockDriverState *bs);
// Drops the monitor's reference on every node it owns.
void blockdev_close_all_bdrv_states(void);
