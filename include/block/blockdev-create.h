// Image creation as a job.
#pragma once

#include "util/osdep.h"
#include "block/block_int.h"

// Starts the creation job JOB_ID running DRV's creation over a deep copy
// of OPTIONS (the caller keeps its own); false with an error when the job
// cannot be made.  The checks of "blockdev-create" come before this.
bool blockdev_create_start(const char *job_id, BlockDriver *drv, BlockdevCreateOptions *options,
                           Error **errp);
