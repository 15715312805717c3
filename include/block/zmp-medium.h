// Changing and removing the medium of a removable drive, by its block
// backend's name, as the management commands and the overlay's media
// dialogs do it.  Both run on the main thread with the BZL held.
#pragma once

#include "util/osdep.h"

typedef struct Error Error;

// What a new medium's read-only state is.
typedef enum BlockdevChangeReadOnlyMode {
    BLOCKDEV_CHANGE_READ_ONLY_MODE_RETAIN,
    BLOCKDEV_CHANGE_READ_ONLY_MODE_READ_ONLY,
    BLOCKDEV_CHANGE_READ_ONLY_MODE_READ_WRITE,
    BLOCKDEV_CHANGE_READ_ONLY_MODE__MAX,
} BlockdevChangeReadOnlyMode;

// Opens FILENAME (FORMAT null: probed) with the drive's saved open flags
// and detect-zeroes mode, then opens the tray, replaces the medium and
// closes the tray.  A new image that cannot be opened leaves the drive
// untouched; a medium the guest locked is kept (the guest is asked to
// release it) unless FORCE.  ID names the drive by device id instead
// (not available yet: null only).
void zmp_blockdev_change_medium(const char *device, const char *id, const char *filename,
                                const char *format, bool has_force, bool force,
                                bool has_read_only_mode, BlockdevChangeReadOnlyMode read_only_mode,
                                Error **errp);

// Opens the tray (forced only when HAS_FORCE and FORCE) and removes the
// medium; an empty drive is no error.
void zmp_eject(const char *device, const char *id, bool has_force, bool force, Error **errp);
