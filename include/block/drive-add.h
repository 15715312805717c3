// Drives given by the shorthand options ("-hda", "-cdrom", a bare image
// name, ...) become sets of the "drive" option group, read when the
// machine's drives are created.
#pragma once

#include "util/osdep.h"

typedef struct ZuvoOpts ZuvoOpts;

typedef enum BlockInterfaceType {
    IF_DEFAULT = -1,
    IF_NONE = 0,
    IF_IDE = 1,
    IF_SCSI = 2,
    IF_FLOPPY = 3,
    IF_PFLASH = 4,
    IF_MTD = 5,
    IF_SD = 6,
    IF_VIRTIO = 7,
    IF_XEN = 8,
    IF_COUNT = 9,
} BlockInterfaceType;

// A drive of interface TYPE (IF_DEFAULT: the machine's) at INDEX (-1: the
// next free one) with FILE and the extra options OPTSTR; null after a
// reported parse error.
ZuvoOpts *drive_add(BlockInterfaceType type, int index, const char *file, const char *optstr);
