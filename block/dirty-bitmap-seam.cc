// Dirty bitmaps of a node, as far as the request path reaches them.  No
// bitmap can be created yet, so every node's list is empty: nothing is
// marked, nothing is read-only and nothing is resized.
#include "util/osdep.h"
#include "block/dirty-bitmap.h"

void bdrv_set_dirty(BlockDriverState *bs, int64_t, int64_t)
{
    assert(ZLIST_EMPTY(&bs->dirty_bitmaps));
}

bool bdrv_has_readonly_bitmaps(BlockDriverState *bs)
{
    assert(ZLIST_EMPTY(&bs->dirty_bitmaps));
    return false;
}

void bdrv_dirty_bitmap_truncate(BlockDriverState *bs, int64_t)
{
    assert(ZLIST_EMPTY(&bs->dirty_bitmaps));
}
