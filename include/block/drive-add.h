// Drives given by the shorthand options ("-hda", "-cdrom", a bare image
// name, ...) become sets of the "drive" option group, read when the
// machine's drives are created.
#pragma once

#include "util/osdep.h"

typedef struct ZuvoOpts ZuvoOpts;

// The interface of a drive; the names are the values of the "if" option.
typedef enum BlockInterfaceType {
    IF_DEFAULT = -1, // no "if" given: the caller's default
    IF_NONE = 0,
    IF_IDE = 1,
    IF_SCSI = 2,
    IF_FLOPPY = 3,
    IF_PFLASH = 4,
    IF_MTD = 5,
    IF_SD = 6,
    IF_VIRTIO = 7,
    IF_COUNT = 8,
} BlockInterfaceType;

// The "if" value of each interface, indexed by BlockInterfaceType.
inline constexpr const char *if_name[IF_COUNT] = {
    "none", "ide", "scsi", "floppy", "pflash", "mtd", "sd", "virtio",
};

// A drive of interface TYPE (IF_DEFAULT: the machine's) at INDEX (-1: the
// next free one) with FILE and the extra options OPTSTR; null after a
// reported parse error.
ZuvoOpts *drive_add(BlockInterfaceType type, int index, const char *file, const char *optstr);
