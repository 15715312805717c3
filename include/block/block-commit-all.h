// Committing drives' top images into their backing files.
#pragma once

#include "util/osdep.h"

typedef struct BlockDriverState BlockDriverState;

// 0 when every drive was committed, else a negative errno.
int blk_commit_all(void);
// Commits BS's data into its backing file: 0 or a negative errno.
int bdrv_commit(BlockDriverState *bs);
