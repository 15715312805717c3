// Committing every drive's top image into its backing file.
#pragma once

#include "util/osdep.h"

// 0 when every drive was committed, else a negative errno.
int blk_commit_all(void);
