// What device properties use of the block layer: backends by name and by
// device, nodes by name, device binding and the names a backend is
// printed by.  The drive records are removed with their device through
// blockdev_auto_del.
#pragma once

#include "util/osdep.h"
#include "block/block.h"
#include "block/block-backend.h"

void blockdev_auto_del(BlockBackend *blk);
