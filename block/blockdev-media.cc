// Removable media: moving a drive's tray and exchanging its medium, as the
// management commands, the human monitor and the overlay's media dialogs
// ask for it.  The device attached to the backend answers through its
// callbacks whether it has removable media, a tray and a lock; a backend
// without a device accepts every medium operation.  All of this runs on
// the main thread with the BZL held.
#include "util/osdep.h"

#include "block/block-backend-global-state.h"
#include "block/block-backend-io.h"
#include "block/block-open.h"
#include "block/block.h"
#include "block/graph-lock.h"
#include "block/zmp-medium.h"
#include "system/zdev-monitor.h"
#include "util/error.h"
#include "zobject/zdict.h"

// Open-flag bits that belong to one particular medium, not to the drive.
static const int medium_only_flags = BDRV_OPEN_SNAPSHOT | BDRV_OPEN_TEMPORARY |
                                     BDRV_OPEN_NO_BACKING | BDRV_OPEN_PROTOCOL |
                                     BDRV_OPEN_AUTO_READ_ONLY;

BlockBackend *zmp_get_blk(const char *device, const char *id, Error **errp)
{
    if (!device == !id) {
        error_setg(errp, "Need exactly one of 'device' and 'id'");
        return nullptr;
    }
    if (id) {
        return blk_by_zdev_id(id, errp);
    }
    BlockBackend *blk = blk_by_name(device);
    if (!blk) {
        error_set(errp, ERROR_CLASS_DEVICE_NOT_FOUND, "Device '%s' not found", device);
    }
    return blk;
}

int do_open_tray(const char *device, const char *id, bool force, Error **errp)
{
    BlockBackend *blk = zmp_get_blk(device, id, errp);
    if (!blk) {
        return -ENODEV;
    }
    const char *name = id ? id : device;
    if (!blk_dev_has_removable_media(blk)) {
        error_setg(errp, "Device '%s' is not removable", name);
        return -ENOTSUP;
    }
    if (!blk_dev_has_tray(blk)) {
        error_setg(errp, "Device '%s' does not have a tray", name);
        return -ENOSYS;
    }
    if (blk_dev_is_tray_open(blk)) {
        return 0;
    }
    bool locked = blk_dev_is_medium_locked(blk);
    if (locked) {
        blk_dev_eject_request(blk, force);
    }
    if (!locked || force) {
        blk_dev_change_media_cb(blk, false, nullptr);
    }
    if (locked && !force) {
        error_setg(errp,
                   "Device '%s' is locked and force was not specified, wait for tray to open "
                   "and try again",
                   name);
        return -EINPROGRESS;
    }
    return 0;
}

void zmp_blockdev_open_tray(const char *device, const char *id, bool has_force, bool force,
                            Error **errp)
{
    Error *local_err = nullptr;
    int rc = do_open_tray(device, id, has_force && force, &local_err);
    if (rc && rc != -ENOSYS && rc != -EINPROGRESS) {
        error_propagate(errp, local_err);
        return;
    }
    error_free(local_err);
}

void zmp_blockdev_close_tray(const char *device, const char *id, Error **errp)
{
    BlockBackend *blk = zmp_get_blk(device, id, errp);
    if (!blk) {
        return;
    }
    if (!blk_dev_has_removable_media(blk)) {
        error_setg(errp, "Device '%s' is not removable", device ? device : id);
        return;
    }
    if (!blk_dev_has_tray(blk) || !blk_dev_is_tray_open(blk)) {
        return;
    }
    blk_dev_change_media_cb(blk, true, errp);
}

static void blockdev_remove_medium(const char *device, const char *id, Error **errp)
{
    BlockBackend *blk = zmp_get_blk(device, id, errp);
    if (!blk) {
        return;
    }
    const char *name = device ? device : id;
    bool has_device = blk_get_attached_dev(blk) != nullptr;
    if (has_device) {
        if (!blk_dev_has_removable_media(blk)) {
            error_setg(errp, "Device '%s' is not removable", name);
            return;
        }
        if (blk_dev_has_tray(blk) && !blk_dev_is_tray_open(blk)) {
            error_setg(errp, "Tray of device '%s' is not open", name);
            return;
        }
    }
    BlockDriverState *bs = blk_bs(blk);
    if (!bs) {
        return;
    }
    bdrv_graph_rdlock_main_loop();
    bool blocked = bdrv_op_is_blocked(bs, BLOCK_OP_TYPE_EJECT, errp);
    bdrv_graph_rdunlock_main_loop();
    if (blocked) {
        return;
    }
    // The root state keeps the flags of the medium that goes.
    blk_remove_bs(blk);
    if (!blk_dev_has_tray(blk)) {
        // A drive without a tray learns of the removal only this way.
        blk_dev_change_media_cb(blk, false, nullptr);
    }
}

void zmp_blockdev_remove_medium(const char *id, Error **errp)
{
    blockdev_remove_medium(nullptr, id, errp);
}

void zmp_blockdev_insert_anon_medium(BlockBackend *blk, BlockDriverState *bs, Error **errp)
{
    bool has_device = blk_get_attached_dev(blk) != nullptr;
    if (has_device) {
        if (!blk_dev_has_removable_media(blk)) {
            error_setg(errp, "Device is not removable");
            return;
        }
        if (blk_dev_has_tray(blk) && !blk_dev_is_tray_open(blk)) {
            error_setg(errp, "Tray of the device is not open");
            return;
        }
    }
    if (blk_bs(blk)) {
        error_setg(errp, "There already is a medium in the device");
        return;
    }
    if (blk_insert_bs(blk, bs, errp) < 0) {
        return;
    }
    if (!blk_dev_has_tray(blk)) {
        // A drive without a tray loads the medium at once.
        Error *local_err = nullptr;
        blk_dev_change_media_cb(blk, true, &local_err);
        if (local_err) {
            error_propagate(errp, local_err);
            blk_remove_bs(blk);
        }
    }
}

void zmp_blockdev_insert_medium(const char *id, const char *node_name, Error **errp)
{
    bdrv_graph_rdlock_main_loop();
    BlockBackend *blk = blk_by_zdev_id(id, errp);
    BlockDriverState *bs = blk ? bdrv_find_node(node_name) : nullptr;
    if (blk && !bs) {
        error_setg(errp, "Node '%s' not found", node_name);
    } else if (bs && bdrv_has_blk(bs)) {
        error_setg(errp, "Node '%s' is already in use", node_name);
        bs = nullptr;
    }
    bdrv_graph_rdunlock_main_loop();
    if (bs) {
        zmp_blockdev_insert_anon_medium(blk, bs, errp);
    }
}

void zmp_blockdev_change_medium(const char *device, const char *id, const char *filename,
                                const char *format, bool has_force, bool force,
                                bool has_read_only_mode, BlockdevChangeReadOnlyMode read_only_mode,
                                Error **errp)
{
    BlockBackend *blk = zmp_get_blk(device, id, errp);
    if (!blk) {
        return;
    }
    if (blk_bs(blk)) {
        blk_update_root_state(blk);
    }
    int flags = blk_get_open_flags_from_root_state(blk) & ~medium_only_flags;
    if (has_read_only_mode) {
        switch (read_only_mode) {
        case BLOCKDEV_CHANGE_READ_ONLY_MODE_RETAIN:
            break;
        case BLOCKDEV_CHANGE_READ_ONLY_MODE_READ_ONLY:
            flags &= ~BDRV_OPEN_READ_WRITE;
            break;
        case BLOCKDEV_CHANGE_READ_ONLY_MODE_READ_WRITE:
            flags |= BDRV_OPEN_READ_WRITE;
            break;
        default:
            abort();
        }
    }
    ZDict *options = zdict_new();
    zdict_put_str(options, "detect-zeroes",
                  blk_get_detect_zeroes_from_root_state(blk) ? "on" : "off");
    if (format) {
        zdict_put_str(options, "driver", format);
    }
    BlockDriverState *medium_bs = bdrv_open(filename, nullptr, options, flags, errp);
    if (!medium_bs) {
        return; // nothing has changed
    }
    Error *local_err = nullptr;
    int rc = do_open_tray(device, id, has_force && force, &local_err);
    if (rc && rc != -ENOSYS) {
        error_propagate(errp, local_err);
        goto out;
    }
    error_free(local_err);
    local_err = nullptr;

    blockdev_remove_medium(device, id, &local_err);
    if (local_err) {
        error_propagate(errp, local_err);
        goto out;
    }
    zmp_blockdev_insert_anon_medium(blk, medium_bs, &local_err);
    if (local_err) {
        error_propagate(errp, local_err);
        goto out;
    }
    zmp_blockdev_close_tray(device, id, errp);

out:
    // Inserted, the backend holds the node; otherwise this closes it.
    bdrv_unref(medium_bs);
}

void zmp_eject(const char *device, const char *id, bool has_force, bool force, Error **errp)
{
    Error *local_err = nullptr;
    int rc = do_open_tray(device, id, has_force && force, &local_err);
    if (rc && rc != -ENOSYS) {
        error_propagate(errp, local_err);
        return;
    }
    error_free(local_err);
    blockdev_remove_medium(device, id, errp);
}
