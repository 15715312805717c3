// Block status as the request path asks it.  Until the status queries
// and their cache are built, every range counts as allocated in the node
// itself (so copy-on-read reads directly and copies nothing), and there
// is no cache to invalidate.
#include "util/osdep.h"
#include "block/block_int-io.h"

int coroutine_fn bdrv_co_is_allocated(BlockDriverState *, int64_t, int64_t bytes, int64_t *pnum)
{
    *pnum = bytes;
    return 1;
}

void bdrv_bsc_invalidate_range(BlockDriverState *, int64_t, int64_t) {}
