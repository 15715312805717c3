// The parts of the zcow2 driver that later work fills in: each either
// refuses clearly or is a stated no-op, so that an image using a structure
// this build cannot handle yet never opens as if it had none.
#include "util/osdep.h"
#include "block/zcow2.h"
#include "util/error.h"

bool coroutine_fn zcow2_load_dirty_bitmaps(BlockDriverState *bs, bool *header_updated, Error **errp)
{
    BDRVZcow2State *s = static_cast<BDRVZcow2State *>(bs->opaque);
    *header_updated = false;
    if (s->nb_bitmaps == 0) {
        return true;
    }
    error_setg(errp, "zcow2 images with persistent dirty bitmaps are not supported by this build");
    return false;
}

bool zcow2_store_persistent_dirty_bitmaps(BlockDriverState *, bool, Error **)
{
    // No bitmap is ever loaded, so there is none to store.
    return true;
}

int zcow2_reopen_bitmaps_ro(BlockDriverState *, Error **)
{
    // No bitmap is ever loaded, so none is writable.
    return 0;
}

int zcow2_reopen_bitmaps_rw(BlockDriverState *, Error **)
{
    return 0;
}

int coroutine_fn zcow2_co_check_locked(BlockDriverState *, BdrvCheckResult *, BdrvCheckMode)
{
    return -ENOTSUP;
}

void zcow2_cache_clean_timer_stop_locked(BlockDriverState *)
{
    // The cleaning interval is always 0 on this host: no cleaner runs.
}

void zcow2_cache_clean_timer_stop(BlockDriverState *) {}
