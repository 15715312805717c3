// The overlay's media glue: a chosen image into the CD-ROM drive "cdrom"
// or the floppy drive "floppy", or the medium out.  Each returns true, or
// false with *ERROR_MESSAGE set to a new UTF-8 message (free with g_free)
// when the layer below gave one; on success *ERROR_MESSAGE is null.
#pragma once

#include "util/osdep.h"
#include "block/zmp-medium.h"

typedef struct CdromCueImage CdromCueImage;

bool ombrix_cdrom_mount_image(const char *filename, char **error_message);
bool ombrix_cdrom_eject(char **error_message);
bool ombrix_floppy_mount_image(const char *filename, char **error_message);
bool ombrix_floppy_eject(char **error_message);

// Tests: the services the glue calls, in place of the block layer's and
// the CUE parser's (null: the real ones).
struct OmbrixMediaDouble {
    void (*change_medium)(const char *device, const char *id, const char *filename,
                          const char *format, bool has_force, bool force,
                          bool has_read_only_mode, BlockdevChangeReadOnlyMode read_only_mode,
                          Error **errp);
    void (*eject)(const char *device, const char *id, bool has_force, bool force, Error **errp);
    CdromCueImage *(*cue_open)(const char *cue_path, Error **errp);
    void (*cue_close)(CdromCueImage *img);
};
void ombrix_media_set_double(const OmbrixMediaDouble *d);
