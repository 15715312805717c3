// The I/O test commands on a drive named by the test protocol or the
// monitor: the drive's backend, or a temporary backend on a node of that
// node name, which takes no permission of its own.
#include "util/osdep.h"
#include "block/zuvo-io.h"
#include "block/block-backend.h"
#include "block/block.h"
#include "util/error.h"

void zmp_x_zuvo_io(const char *device, const char *command_line, Error **errp)
{
    BlockBackend *local_blk = nullptr;
    BlockBackend *blk = blk_by_name(device);
    if (!blk) {
        BlockDriverState *bs = bdrv_lookup_bs(nullptr, device, errp);
        if (!bs) {
            return;
        }
        blk = local_blk = blk_new(bdrv_get_aio_context(bs), 0, BLK_PERM_ALL);
        if (blk_insert_bs(blk, bs, errp) < 0) {
            blk_unref(local_blk);
            return;
        }
    }
    zuvoio_command(blk, command_line, errp);
    blk_unref(local_blk);
}
