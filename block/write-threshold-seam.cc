// The write-threshold check of the write path.  No command sets a
// threshold yet, so every node's stays 0 and no event is due.
#include "util/osdep.h"
#include "block/write-threshold.h"

void bdrv_write_threshold_check_write(BlockDriverState *bs, int64_t, int64_t)
{
    assert(bs->write_threshold_offset == 0);
}
