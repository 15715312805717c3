// What a backend asks of and tells its device about removable media and
// the tray, and the backend's policy for failed guest requests: the action
// per direction, the I/O status shown to management and the error event.
#include "util/osdep.h"
#include "block/block-backend-int.h"
#include "block/block.h"
#include "block/graph-lock.h"
#include "hw/core/zdev.h"
#include "system/bzl.h"
#include "system/runstate.h"
#include "util/error.h"
#include "zapi/zapi-events-block-core.h"
#include "zapi/zapi-events-block.h"
#include "zom/object.h"

// ---- Device callbacks ----

bool blk_dev_has_removable_media(BlockBackend *blk)
{
    assert(zuvo_in_main_thread());
    // With no device bound the answer is true, since nothing rules out a change of medium. A bound
    // device counts as removable only once blk_set_dev_ops has given it ops with change_media_cb.
    return !blk->dev || (blk->dev_ops && blk->dev_ops->change_media_cb);
}

// A tray exists only for a device that can report its position, so blk_dev_is_tray_open can call
// the callback without a null check of its own.
bool blk_dev_has_tray(BlockBackend *blk)
{
    return blk->dev_ops && blk->dev_ops->is_tray_open;
}

// A device without a tray counts as closed, so that blk_co_is_available then depends on the medium
// alone.
bool blk_dev_is_tray_open(BlockBackend *blk)
{
    if (blk_dev_has_tray(blk)) {
        return blk->dev_ops->is_tray_open(blk->dev_opaque);
    }
    return false;
}

bool blk_dev_is_medium_locked(BlockBackend *blk)
{
    assert(zuvo_in_main_thread());
    if (blk->dev_ops && blk->dev_ops->is_medium_locked) {
        return blk->dev_ops->is_medium_locked(blk->dev_opaque);
    }
    return false;
}

// A device without the callback ignores the request, and the caller gets no sign of it.
void blk_dev_eject_request(BlockBackend *blk, bool force)
{
    assert(zuvo_in_main_thread());
    if (blk->dev_ops && blk->dev_ops->eject_request_cb) {
        blk->dev_ops->eject_request_cb(blk->dev_opaque, force);
    }
}

static void blk_send_tray_moved(BlockBackend *blk, bool tray_open)
{
    // The id is an allocated string, empty when no device is bound, and g_autofree releases it
    // once the event has been sent.
    g_autofree char *id = blk_get_attached_dev_id(blk);
    zapi_event_send_device_tray_moved(blk_name(blk), id, tray_open);
}

// The callback may move the tray itself, so the position is sampled before and after it and an
// event goes out only on a difference. Closed before and open after sends one event with tray_open
// true; closed both times sends none.
void blk_dev_change_media_cb(BlockBackend *blk, bool load, Error **errp)
{
    assert(zuvo_in_main_thread());
    if (!blk->dev_ops || !blk->dev_ops->change_media_cb) {
        return;
    }
    bool tray_was_open = blk_dev_is_tray_open(blk);
    Error *local_err = nullptr;
    // The callback reports into a local error because errp may be null, as it is from
    // blk_root_change_media, and the failure still has to be noticed here.
    blk->dev_ops->change_media_cb(blk->dev_opaque, load, &local_err);
    if (local_err) {
        // Unloading cannot fail.
        assert(load);
        error_propagate(errp, local_err);
        return;
    }
    bool tray_is_open = blk_dev_is_tray_open(blk);
    if (tray_was_open != tray_is_open) {
        blk_send_tray_moved(blk, tray_is_open);
    }
}

// ---- Medium presence and control ----

bool coroutine_fn blk_co_is_inserted(BlockBackend *blk)
{
    BlockDriverState *bs = blk_bs(blk);
    return bs && bdrv_co_is_inserted(bs);
}

// An empty drive fails the first test, so the device is asked about its tray only when a medium is
// inserted.
bool coroutine_fn blk_co_is_available(BlockBackend *blk)
{
    return blk_co_is_inserted(blk) && !blk_dev_is_tray_open(blk);
}

void coroutine_fn blk_co_lock_medium(BlockBackend *blk, bool locked)
{
    // The read lock spans both the lookup of the root node and the call on it, so the graph cannot
    // change between the two.
    bdrv_graph_co_rdlock();
    if (BlockDriverState *bs = blk_bs(blk)) {
        bdrv_co_lock_medium(bs, locked);
    }
    bdrv_graph_co_rdunlock();
}

void coroutine_fn blk_co_eject(BlockBackend *blk, bool eject_flag)
{
    bdrv_graph_co_rdlock();
    if (BlockDriverState *bs = blk_bs(blk)) {
        bdrv_co_eject(bs, eject_flag);
    }
    bdrv_graph_co_rdunlock();
    // Also for an empty drive: the user moved the tray.
    blk_send_tray_moved(blk, eject_flag);
}

// ---- I/O status ----

void blk_iostatus_enable(BlockBackend *blk)
{
    assert(zuvo_in_main_thread());
    // The flag alone does not show the status: blk_iostatus_is_enabled also wants a policy that
    // stops the machine. Starting from OK drops an error left from an earlier use.
    blk->iostatus_enabled = true;
    blk->iostatus = BLOCK_DEVICE_IO_STATUS_OK;
}

bool blk_iostatus_is_enabled(const BlockBackend *blk)
{
    // Only a policy that stops the machine makes the status worth showing.
    return blk->iostatus_enabled &&
           (blk->on_write_error == BLOCKDEV_ON_ERROR_ENOSPC ||
            blk->on_write_error == BLOCKDEV_ON_ERROR_STOP ||
            blk->on_read_error == BLOCKDEV_ON_ERROR_STOP);
}

BlockDeviceIoStatus blk_iostatus(const BlockBackend *blk)
{
    assert(zuvo_in_main_thread());
    return blk->iostatus;
}

// Only the flag is cleared. The last recorded status stays and blk_iostatus still returns it.
void blk_iostatus_disable(BlockBackend *blk)
{
    assert(zuvo_in_main_thread());
    blk->iostatus_enabled = false;
}

// blk_attach_dev calls this so that a new device does not inherit the error of the one before. A
// status that is not enabled is left as it is.
void blk_iostatus_reset(BlockBackend *blk)
{
    assert(zuvo_in_main_thread());
    if (blk_iostatus_is_enabled(blk)) {
        blk->iostatus = BLOCK_DEVICE_IO_STATUS_OK;
    }
}

// The first error wins: after ENOSPC has set NOSPACE, a later EIO changes nothing until
// blk_iostatus_reset restores OK. The error is a positive errno value, so -ENOSPC would be
// recorded as FAILED.
void blk_iostatus_set_err(BlockBackend *blk, int error)
{
    assert(blk_iostatus_is_enabled(blk));
    if (blk->iostatus == BLOCK_DEVICE_IO_STATUS_OK) {
        blk->iostatus =
            error == ENOSPC ? BLOCK_DEVICE_IO_STATUS_NOSPACE : BLOCK_DEVICE_IO_STATUS_FAILED;
    }
}

// ---- Error policy ----

void blk_set_on_error(BlockBackend *blk, BlockdevOnError on_read_error,
                      BlockdevOnError on_write_error)
{
    assert(zuvo_in_main_thread());
    // These values also feed blk_iostatus_is_enabled, so setting both directions to REPORT hides
    // the I/O status even while iostatus_enabled is true.
    blk->on_read_error = on_read_error;
    blk->on_write_error = on_write_error;
}

BlockdevOnError blk_get_on_error(BlockBackend *blk, bool is_read)
{
    return is_read ? blk->on_read_error : blk->on_write_error;
}

// Turns the configured policy and a positive errno into the action for one failed request. With
// ENOSPC as the write policy, a write failing with ENOSPC stops the machine, while one failing
// with EIO is reported.
BlockErrorAction blk_get_error_action(BlockBackend *blk, bool is_read, int error)
{
    BlockdevOnError on_err = blk_get_on_error(blk, is_read);
    switch (on_err) {
    case BLOCKDEV_ON_ERROR_ENOSPC:
        return error == ENOSPC ? BLOCK_ERROR_ACTION_STOP : BLOCK_ERROR_ACTION_REPORT;
    case BLOCKDEV_ON_ERROR_STOP:
        return BLOCK_ERROR_ACTION_STOP;
    case BLOCKDEV_ON_ERROR_REPORT:
        return BLOCK_ERROR_ACTION_REPORT;
    case BLOCKDEV_ON_ERROR_IGNORE:
        return BLOCK_ERROR_ACTION_IGNORE;
    case BLOCKDEV_ON_ERROR_AUTO:
    default:
        // The device configuration resolves "auto" before it gets here.
        abort();
    }
}

static void send_zmp_error_event(BlockBackend *blk, BlockErrorAction action, bool is_read,
                                 int error)
{
    // The device and the root node are both optional: a missing device becomes an empty path, a
    // missing node a null node name.
    g_autofree char *path = blk->dev ? object_get_canonical_path(OBJECT(blk->dev)) : nullptr;
    BlockDriverState *bs = blk_bs(blk);
    IoOperationType optype = is_read ? IO_OPERATION_TYPE_READ : IO_OPERATION_TYPE_WRITE;
    zapi_event_send_block_io_error(path ? path : "", blk_name(blk),
                                   bs ? bdrv_get_node_name(bs) : nullptr, optype, action,
                                   blk_iostatus_is_enabled(blk), error == ENOSPC,
                                   strerror(error));
}

void blk_error_action(BlockBackend *blk, BlockErrorAction action, bool is_read, int error)
{
    // Callers holding a negative return code must negate it first, because the comparisons with
    // ENOSPC and strerror expect the positive value.
    assert(error >= 0);
    if (action == BLOCK_ERROR_ACTION_STOP) {
        // The status is visible before the event, and the event before the
        // machine stops.  A device that never enabled the status has none
        // to record: its guest's error must not end the process.
        if (blk_iostatus_is_enabled(blk)) {
            blk_iostatus_set_err(blk, error);
        }
        zuvo_system_vmstop_request_prepare();
        send_zmp_error_event(blk, action, is_read, error);
        zuvo_system_vmstop_request(RUN_STATE_IO_ERROR);
    } else {
        send_zmp_error_event(blk, action, is_read, error);
    }
}
