// The mirror job (and active commit, which is the same engine): copies a
// source node to a target while the source stays in use, then switches the
// graph over so that the target takes the source's place.
#pragma once

#include "block/blockjob.h"

typedef enum BlockMirrorBackingMode {
    // The target's backing node is set to the source's (or the source).
    MIRROR_SOURCE_BACKING_CHAIN = 0,
    // The target opens its backing chain from its own header.
    MIRROR_OPEN_BACKING_CHAIN = 1,
    // The target's backing chain is left as it is.
    MIRROR_LEAVE_BACKING_CHAIN = 2,
} BlockMirrorBackingMode;

// Main thread.  Failures arrive in ERRP.
void mirror_start(const char *job_id, BlockDriverState *bs, BlockDriverState *target,
                  const char *replaces, int creation_flags, int64_t speed, uint32_t granularity,
                  int64_t buf_size, MirrorSyncMode mode, BlockMirrorBackingMode backing_mode,
                  bool target_is_zero, BlockdevOnError on_source_error,
                  BlockdevOnError on_target_error, bool unmap, const char *filter_node_name,
                  MirrorCopyMode copy_mode, Error **errp);

// Active commit of BS (the active layer) into BASE, further down its chain.
BlockJob *commit_active_start(const char *job_id, BlockDriverState *bs, BlockDriverState *base,
                              int creation_flags, int64_t speed, BlockdevOnError on_error,
                              const char *filter_node_name, BlockCompletionFunc *cb, void *opaque,
                              bool auto_complete, Error **errp);

// Whether the write-blocking copy of the mirror job of id ID says the
// target is known identical to the source (query helper for tests).
extern BlockDriver bdrv_mirror_top;
