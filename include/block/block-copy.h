// The block-copy engine: copies the dirty clusters of a source node to a
// target node at the same offsets, each cluster at most once however many
// callers (guest writes through copy-before-write, a backup job) ask for
// it at the same time.
#pragma once

#include "block/block_int.h"
#include "block/dirty-bitmap.h"
#include "block/progress_meter.h"
#include "util/coroutine.h"

typedef struct BlockCopyState BlockCopyState;
typedef struct BlockCopyCallState BlockCopyCallState;
typedef void (*BlockCopyAsyncCallbackFunc)(void *opaque);

// The bounce-buffer budget shared by every task of one state.
constexpr int64_t BLOCK_COPY_MAX_MEM = 128 * 1024 * 1024;
// Parallel tasks of a synchronous call.
constexpr int BLOCK_COPY_MAX_WORKERS = 64;

// Main loop.  BITMAP (may be null) gives the clusters to copy, else all.
BlockCopyState *block_copy_state_new(BdrvChild *source, BdrvChild *target,
                                     BlockDriverState *copy_bitmap_bs,
                                     const BdrvDirtyBitmap *bitmap, bool discard_source,
                                     uint64_t min_cluster_size, Error **errp);
void block_copy_state_free(BlockCopyState *s);

void block_copy_set_copy_opts(BlockCopyState *s, bool use_copy_range, bool compress);
void block_copy_set_progress_meter(BlockCopyState *s, ProgressMeter *pm);
void block_copy_set_skip_unallocated(BlockCopyState *s, bool skip);
void block_copy_set_speed(BlockCopyState *s, uint64_t speed);
BdrvDirtyBitmap *block_copy_dirty_bitmap(BlockCopyState *s);
int64_t block_copy_cluster_size(BlockCopyState *s);
// Coroutine.
void coroutine_fn block_copy_reset(BlockCopyState *s, int64_t offset, int64_t bytes);

// Coroutine, graph read lock held.  *CACHED_END starts at 0.
int coroutine_fn block_copy_prescan(BlockCopyState *s, int64_t offset, int64_t *cached_end,
                                    int64_t *count);
void block_copy_set_scan_done(BlockCopyState *s);

// Coroutine.  With TIMEOUT_NS, -ETIMEDOUT when the time is up: the copy
// goes on, cancelled, in the background and CB is still called.
int coroutine_fn block_copy(BlockCopyState *s, int64_t offset, int64_t bytes, bool ignore_ratelimit,
                            uint64_t timeout_ns, BlockCopyAsyncCallbackFunc cb, void *cb_opaque);

BlockCopyCallState *block_copy_async(BlockCopyState *s, int64_t offset, int64_t bytes,
                                     int max_workers, int64_t max_chunk,
                                     BlockCopyAsyncCallbackFunc cb, void *cb_opaque);
bool block_copy_call_finished(BlockCopyCallState *call_state);
bool block_copy_call_succeeded(BlockCopyCallState *call_state);
bool block_copy_call_failed(BlockCopyCallState *call_state);
bool block_copy_call_cancelled(BlockCopyCallState *call_state);
int block_copy_call_status(BlockCopyCallState *call_state, bool *error_is_read);
void block_copy_call_cancel(BlockCopyCallState *call_state);
void block_copy_kick(BlockCopyCallState *call_state);
void block_copy_call_free(BlockCopyCallState *call_state);
