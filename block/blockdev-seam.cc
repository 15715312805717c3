// Monitor-owned nodes until block management exists: no command can make
// one, so there is nothing to walk and nothing to release.
#include "util/osdep.h"
#include "block/blockdev.h"

BlockDriverState *bdrv_next_monitor_owned(BlockDriverState *)
{
    return nullptr;
}

void blockdev_close_all_bdrv_states(void) {}
