// The medium changes the overlay's media dialogs make, until the block
// management commands exist: a drive named by its backend, the saved open
// flags of the drive, the tray opened (or the guest asked to release a
// locked medium), the old medium removed, the new one inserted and the
// tray closed.  Naming the drive by device id and changing its read-only
// mode are refused with a message.
#include "util/osdep.h"

#include "block/block-backend-global-state.h"
#include "block/block-backend-io.h"
#include "block/block-open.h"
#include "block/block.h"
#include "block/zmp-medium.h"
#include "util/error.h"
#include "zobject/zdict.h"

namespace
{

BlockBackend *find_drive(const char *device, const char *id, Error **errp)
{
    if (id) {
        error_setg(errp, "Naming a drive by its device id is not available in this build");
        return nullptr;
    }
    BlockBackend *blk = device ? blk_by_name(device) : nullptr;
    if (!blk) {
        error_setg(errp, "Device '%s' not found", device ? device : "");
    }
    return blk;
}

// Opens the tray of BLK.  A drive without a tray, or with its tray open
// already, is no error.  A locked medium: the guest is asked to release it
// and, without FORCE, the request fails.
bool open_tray(BlockBackend *blk, const char *device, bool force, Error **errp)
{
    if (!blk_dev_has_tray(blk) || blk_dev_is_tray_open(blk)) {
        return true;
    }
    bool locked = blk_dev_is_medium_locked(blk);
    if (locked) {
        blk_dev_eject_request(blk, force);
        if (!force) {
            error_setg(errp,
                       "Device '%s' is locked and force was not specified, wait for tray to "
                       "open and try again",
                       device);
            return false;
        }
    }
    blk_dev_change_media_cb(blk, false, nullptr);
    return true;
}

// The medium out of BLK.  A drive without a tray is told first that its
// medium goes, as opening a tray tells the others.
void remove_medium(BlockBackend *blk)
{
    if (!blk_bs(blk)) {
        return;
    }
    if (!blk_dev_has_tray(blk)) {
        blk_dev_change_media_cb(blk, false, nullptr);
    }
    blk_remove_bs(blk);
}

} // namespace

void zmp_blockdev_change_medium(const char *device, const char *id, const char *filename,
                                const char *format, bool has_force, bool force,
                                bool has_read_only_mode, BlockdevChangeReadOnlyMode read_only_mode,
                                Error **errp)
{
    BlockBackend *blk = find_drive(device, id, errp);
    if (!blk) {
        return;
    }
    if (has_read_only_mode && read_only_mode != BLOCKDEV_CHANGE_READ_ONLY_MODE_RETAIN) {
        error_setg(errp, "Changing the read-only mode of a medium is not available in this build");
        return;
    }
    if (!filename || !*filename) {
        error_setg(errp, "No medium image was given for device '%s'", device);
        return;
    }
    if (blk_bs(blk)) {
        blk_update_root_state(blk);
    }
    int flags = blk_get_open_flags_from_root_state(blk) &
                ~(BDRV_OPEN_SNAPSHOT | BDRV_OPEN_TEMPORARY | BDRV_OPEN_INACTIVE);
    ZDict *options = zdict_new();
    zdict_put_str(options, "detect-zeroes", blk_get_detect_zeroes_from_root_state(blk) ? "on" : "off");
    if (format) {
        zdict_put_str(options, "driver", format);
    }
    BlockDriverState *bs = bdrv_open(filename, nullptr, options, flags, errp);
    if (!bs) {
        return; // the drive keeps what it had
    }
    if (!open_tray(blk, device, has_force && force, errp)) {
        bdrv_unref(bs);
        return;
    }
    remove_medium(blk);
    int ret = blk_insert_bs(blk, bs, errp);
    bdrv_unref(bs);
    if (ret < 0) {
        return;
    }
    // Closing the tray loads the medium into the device.
    blk_dev_change_media_cb(blk, true, errp);
}

void zmp_eject(const char *device, const char *id, bool has_force, bool force, Error **errp)
{
    BlockBackend *blk = find_drive(device, id, errp);
    if (!blk) {
        return;
    }
    if (!open_tray(blk, device, has_force && force, errp)) {
        return;
    }
    remove_medium(blk);
}
