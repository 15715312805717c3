// The commit job and the stream job: shortening backing chains.  The
// offline commit (bdrv_commit) is declared in block/block-commit-all.h.
#pragma once

#include "block/blockjob.h"

extern BlockDriver bdrv_commit_top;

// Main thread.  Copies TOP (an intermediate node of BS's chain, not BS)
// and everything down to just above BASE into BASE, then drops those
// nodes from the graph.  Failures arrive in ERRP.
void commit_start(const char *job_id, BlockDriverState *bs, BlockDriverState *base,
                  BlockDriverState *top, int creation_flags, int64_t speed,
                  BlockdevOnError on_error, const char *backing_file_str,
                  bool backing_mask_protocol, const char *filter_node_name, Error **errp);

// Main thread.  Pulls the data of BS's backing chain down to BASE
// (exclusive; or down to BOTTOM inclusive; or the whole chain) up into BS
// and cuts the chain below it.  Failures arrive in ERRP.
void stream_start(const char *job_id, BlockDriverState *bs, BlockDriverState *base,
                  const char *backing_file_str, bool backing_mask_protocol,
                  BlockDriverState *bottom, int creation_flags, int64_t speed,
                  BlockdevOnError on_error, const char *filter_node_name, Error **errp);
