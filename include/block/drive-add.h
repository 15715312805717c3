// Drives given by the shorthand options ("-hda", "-cdrom", a bare image
// name, ...) become sets of the "drive" option group, read when the
// machine's drives are created.
#pragma once

#include "util/osdep.h"
#include "block/blockdev.h"

// A drive of interface TYPE (IF_DEFAULT: the machine's) at INDEX (-1: the
// next free one) with FILE and the extra options OPTSTR; null after a
// reported parse error.
ZuvoOpts *drive_add(BlockInterfaceType type, int index, const char *file, const char *optstr);
