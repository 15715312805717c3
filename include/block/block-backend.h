// The backends the block layer opens for its own use: a root edge to one
// node with fixed permissions, read from synchronously.
#pragma once

#include "util/osdep.h"
#include "block/block-backend-lookup.h"

// Reads BYTES at OFFSET of the root node into BUF: 0 or a negative errno.
int blk_pread(BlockBackend *blk, int64_t offset, int64_t bytes, void *buf, int flags);
