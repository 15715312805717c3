// Removing a drive together with its device until the drive front end
// exists: only a drive record marked for automatic deletion (which the
// front end sets when its device is unplugged) makes the backend go.
#include "util/osdep.h"
#include "block/block-backend-lookup.h"

void blockdev_auto_del(BlockBackend *blk)
{
    DriveInfo *dinfo = blk_legacy_dinfo(blk);
    if (dinfo && dinfo->auto_del) {
        monitor_remove_blk(blk);
        blk_unref(blk);
    }
}
