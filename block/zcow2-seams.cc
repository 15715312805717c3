// The parts of the zcow2 driver that later work fills in: each either
// refuses clearly or is a stated no-op, so that an image using a structure
// this build cannot handle yet never opens as if it had none.
#include "util/osdep.h"
#include "block/zcow2.h"
#include "util/error.h"

void zcow2_cache_clean_timer_stop_locked(BlockDriverState *)
{
    // The cleaning interval is always 0 on this host: no cleaner runs.
}

void zcow2_cache_clean_timer_stop(BlockDriverState *) {}
