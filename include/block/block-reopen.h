// Reopening a node with other options.
#pragma once

#include "util/osdep.h"
#include "block/block_int.h"

// Switches BS between read-only and read-write.  A node already in the
// asked mode is left alone; changing the mode needs reopening, which this
// build cannot do yet: it fails with -ENOTSUP.
int bdrv_reopen_set_read_only(BlockDriverState *bs, bool read_only, Error **errp);
