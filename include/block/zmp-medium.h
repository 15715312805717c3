// Moving the tray and exchanging the medium of a removable drive: the
// management commands (declared with the schema) and the steps they share
// with the human monitor and the overlay's media dialogs.  All run on the
// main thread with the BZL held.
#pragma once

#include "util/osdep.h"
#include "zapi/zapi-commands-block.h"

typedef struct BlockBackend BlockBackend;
typedef struct BlockDriverState BlockDriverState;

// The backend named DEVICE, or the one of the device with id ID; exactly
// one of the two must be given.
BlockBackend *zmp_get_blk(const char *device, const char *id, Error **errp);
// Opens the tray: 0, or -ENODEV (no such drive), -ENOTSUP (not removable),
// -ENOSYS (no tray) or -EINPROGRESS (locked: the guest was asked to
// release it, FORCE not given) with an error.
int do_open_tray(const char *device, const char *id, bool force, Error **errp);
// BS becomes the medium of the empty BLK; a drive without a tray loads
// it at once and gives it up again when the load fails.
void zmp_blockdev_insert_anon_medium(BlockBackend *blk, BlockDriverState *bs, Error **errp);
