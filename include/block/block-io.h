// The request path of a node as its users call it: reads, writes and zero
// writes through an edge, flushes, the aligned buffer allocators and the
// copy-on-read switch.  The blocking forms are generated.
#pragma once

#include "util/osdep.h"
#include "block/block_int.h"
#include "block/co-wrapper.h"
#include "util/host-facts.h"

// ---- Reads and writes through an edge ----
int coroutine_fn bdrv_co_preadv_part(BdrvChild *child, int64_t offset, int64_t bytes,
                                     ZUVOIOVector *ziov, size_t ziov_offset,
                                     BdrvRequestFlags flags);
int coroutine_fn bdrv_co_preadv(BdrvChild *child, int64_t offset, int64_t bytes, ZUVOIOVector *ziov,
                                BdrvRequestFlags flags);
int coroutine_fn bdrv_co_pwritev_part(BdrvChild *child, int64_t offset, int64_t bytes,
                                      ZUVOIOVector *ziov, size_t ziov_offset,
                                      BdrvRequestFlags flags);
int coroutine_fn bdrv_co_pwritev(BdrvChild *child, int64_t offset, int64_t bytes,
                                 ZUVOIOVector *ziov, BdrvRequestFlags flags);
int coroutine_fn bdrv_co_pwrite_zeroes(BdrvChild *child, int64_t offset, int64_t bytes,
                                       BdrvRequestFlags flags);
int co_wrapper_mixed_bdrv_rdlock bdrv_pwrite_zeroes(BdrvChild *child, int64_t offset, int64_t bytes,
                                                    BdrvRequestFlags flags);

// Flat-buffer forms over a one-element vector.
int coroutine_fn bdrv_co_pread(BdrvChild *child, int64_t offset, int64_t bytes, void *buf,
                               BdrvRequestFlags flags);
int co_wrapper_mixed_bdrv_rdlock bdrv_pread(BdrvChild *child, int64_t offset, int64_t bytes,
                                            void *buf, BdrvRequestFlags flags);
int coroutine_fn bdrv_co_pwrite(BdrvChild *child, int64_t offset, int64_t bytes, const void *buf,
                                BdrvRequestFlags flags);
int co_wrapper_mixed_bdrv_rdlock bdrv_pwrite(BdrvChild *child, int64_t offset, int64_t bytes,
                                             const void *buf, BdrvRequestFlags flags);

// ---- Flush ----
// Writes the node's caches back down the graph: the node itself unless
// nothing was written since its last successful flush, then every child
// it may write to.
int coroutine_fn bdrv_co_flush(BlockDriverState *bs);
int co_wrapper_mixed_bdrv_rdlock bdrv_flush(BlockDriverState *bs);

// ---- Aligned buffers ----
// Aligned to the node's optimal memory alignment; the plain forms abort
// when memory is exhausted, the try forms return null.  Release with
// zuvo_vfree.
void *zuvo_blockalign(BlockDriverState *bs, size_t size);
void *zuvo_blockalign0(BlockDriverState *bs, size_t size);
void *zuvo_try_blockalign(BlockDriverState *bs, size_t size);
void *zuvo_try_blockalign0(BlockDriverState *bs, size_t size);

// ---- Copy-on-read ----
// While enabled at least once, every read of BS copies unallocated data
// into it.
void bdrv_enable_copy_on_read(BlockDriverState *bs);
void bdrv_disable_copy_on_read(BlockDriverState *bs);

// Calls the resize callback of every parent edge that has one.
void coroutine_fn bdrv_co_parent_cb_resize(BlockDriverState *bs);
