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

// ---- Block status ----
// The bits of a status answer; negative answers are errors.
enum {
    BDRV_STATUS_DATA = 0x01,
    BDRV_STATUS_ZERO = 0x02,
    BDRV_STATUS_OFFSET_VALID = 0x04,
    BDRV_STATUS_RAW = 0x08,
    BDRV_STATUS_ALLOCATED = 0x10,
    BDRV_STATUS_EOF = 0x20,
    BDRV_STATUS_RECURSE = 0x40,
    BDRV_STATUS_COMPRESSED = 0x80,
};
// How much a status query wants to know.
enum {
    BDRV_QUERY_ZERO = 0x02,
    BDRV_QUERY_ALLOCATED = 0x10,
    BDRV_QUERY_PRECISE = 0x16,
};

// The status of [OFFSET, OFFSET + BYTES) at its start: the layer from BS
// down to BASE that determines it (INCLUDE_BASE: BASE too), with the
// length of the range of equal status in *PNUM (0 only at or past the
// end), where the data lie (*MAP in *FILE) and that layer's DEPTH (1 for
// BS).
int coroutine_fn bdrv_co_common_block_status_above(BlockDriverState *bs, BlockDriverState *base,
                                                   bool include_base, unsigned int mode,
                                                   int64_t offset, int64_t bytes, int64_t *pnum,
                                                   int64_t *map, BlockDriverState **file,
                                                   int *depth);
int co_wrapper_mixed_bdrv_rdlock
bdrv_common_block_status_above(BlockDriverState *bs, BlockDriverState *base, bool include_base,
                               unsigned int mode, int64_t offset, int64_t bytes, int64_t *pnum,
                               int64_t *map, BlockDriverState **file, int *depth);
int coroutine_fn bdrv_co_block_status_above(BlockDriverState *bs, BlockDriverState *base,
                                            int64_t offset, int64_t bytes, int64_t *pnum,
                                            int64_t *map, BlockDriverState **file);
int co_wrapper_mixed_bdrv_rdlock bdrv_block_status_above(BlockDriverState *bs,
                                                         BlockDriverState *base, int64_t offset,
                                                         int64_t bytes, int64_t *pnum, int64_t *map,
                                                         BlockDriverState **file);
int coroutine_fn bdrv_co_block_status(BlockDriverState *bs, int64_t offset, int64_t bytes,
                                      int64_t *pnum, int64_t *map, BlockDriverState **file);
int co_wrapper_mixed_bdrv_rdlock bdrv_block_status(BlockDriverState *bs, int64_t offset,
                                                   int64_t bytes, int64_t *pnum, int64_t *map,
                                                   BlockDriverState **file);
// 1 when BS itself determines the range, 0 when not; PNUM may be null.
int coroutine_fn bdrv_co_is_allocated(BlockDriverState *bs, int64_t offset, int64_t bytes,
                                      int64_t *pnum);
int co_wrapper_mixed_bdrv_rdlock bdrv_is_allocated(BlockDriverState *bs, int64_t offset,
                                                   int64_t bytes, int64_t *pnum);
// The depth of the layer above BASE (or BASE itself with INCLUDE_BASE)
// that determines the range, or 0.
int coroutine_fn bdrv_co_is_allocated_above(BlockDriverState *bs, BlockDriverState *base,
                                            bool include_base, int64_t offset, int64_t bytes,
                                            int64_t *pnum);
int co_wrapper_mixed_bdrv_rdlock bdrv_is_allocated_above(BlockDriverState *bs,
                                                         BlockDriverState *base, bool include_base,
                                                         int64_t offset, int64_t bytes,
                                                         int64_t *pnum);
// 1 when the range (or the whole image) is known to read as zero.
int coroutine_fn bdrv_co_is_zero_fast(BlockDriverState *bs, int64_t offset, int64_t bytes);
int coroutine_fn bdrv_co_is_all_zeroes(BlockDriverState *bs);

// ---- Flush ----
// Writes the node's caches back down the graph: the node itself unless
// nothing was written since its last successful flush, then every child
// it may write to.
int coroutine_fn bdrv_co_flush(BlockDriverState *bs);
int co_wrapper_mixed_bdrv_rdlock bdrv_flush(BlockDriverState *bs);

// ---- Discard, truncate, copies and whole images ----
int coroutine_fn bdrv_co_pdiscard(BdrvChild *child, int64_t offset, int64_t bytes);
int co_wrapper_mixed_bdrv_rdlock bdrv_pdiscard(BdrvChild *child, int64_t offset, int64_t bytes);
// Sets the image size to OFFSET; failures are described in ERRP.
int coroutine_fn bdrv_co_truncate(BdrvChild *child, int64_t offset, bool exact,
                                  PreallocMode prealloc, BdrvRequestFlags flags, Error **errp);
int co_wrapper_mixed_bdrv_rdlock bdrv_truncate(BdrvChild *child, int64_t offset, bool exact,
                                               PreallocMode prealloc, BdrvRequestFlags flags,
                                               Error **errp);
// Copies without passing the data through here: -ENOTSUP when the drivers
// cannot, so that the caller reads and writes instead.
int coroutine_fn bdrv_co_copy_range_from(BdrvChild *src, int64_t src_offset, BdrvChild *dst,
                                         int64_t dst_offset, int64_t bytes,
                                         BdrvRequestFlags read_flags, BdrvRequestFlags write_flags);
int coroutine_fn bdrv_co_copy_range_to(BdrvChild *src, int64_t src_offset, BdrvChild *dst,
                                       int64_t dst_offset, int64_t bytes,
                                       BdrvRequestFlags read_flags, BdrvRequestFlags write_flags);
int coroutine_fn bdrv_co_copy_range(BdrvChild *src, int64_t src_offset, BdrvChild *dst,
                                    int64_t dst_offset, int64_t bytes, BdrvRequestFlags read_flags,
                                    BdrvRequestFlags write_flags);
// A write followed by a flush of the node.
int coroutine_fn bdrv_co_pwrite_sync(BdrvChild *child, int64_t offset, int64_t bytes,
                                     const void *buf, BdrvRequestFlags flags);
int co_wrapper_mixed_bdrv_rdlock bdrv_pwrite_sync(BdrvChild *child, int64_t offset, int64_t bytes,
                                                  const void *buf, BdrvRequestFlags flags);
// Makes the whole image read as zero; outside coroutines.
int bdrv_make_zero(BdrvChild *child, BdrvRequestFlags flags);
// Flushes every node of a backend or the monitor: the first error.
int bdrv_flush_all(void);

// ---- Buffers, the VM-state area, ioctls, zones, snapshots ----
// Registers HOST with every driver of the subtree, or with none.
bool bdrv_register_buf(BlockDriverState *bs, void *host, size_t size, Error **errp);
void bdrv_unregister_buf(BlockDriverState *bs, void *host, size_t size);
int coroutine_fn bdrv_co_readv_vmstate(BlockDriverState *bs, ZUVOIOVector *ziov, int64_t pos);
int co_wrapper_mixed_bdrv_rdlock bdrv_readv_vmstate(BlockDriverState *bs, ZUVOIOVector *ziov,
                                                    int64_t pos);
int coroutine_fn bdrv_co_writev_vmstate(BlockDriverState *bs, ZUVOIOVector *ziov, int64_t pos);
int co_wrapper_mixed_bdrv_rdlock bdrv_writev_vmstate(BlockDriverState *bs, ZUVOIOVector *ziov,
                                                     int64_t pos);
// SIZE on success.
int bdrv_save_vmstate(BlockDriverState *bs, const uint8_t *buf, int64_t pos, int size);
int bdrv_load_vmstate(BlockDriverState *bs, uint8_t *buf, int64_t pos, int size);
int coroutine_fn bdrv_co_ioctl(BlockDriverState *bs, unsigned long int req, void *buf);
int coroutine_fn bdrv_co_zone_report(BlockDriverState *bs, int64_t offset, unsigned int *nr_zones,
                                     BlockZoneDescriptor *zones);
int coroutine_fn bdrv_co_zone_mgmt(BlockDriverState *bs, BlockZoneOp op, int64_t offset,
                                   int64_t len);
int coroutine_fn bdrv_co_zone_append(BlockDriverState *bs, int64_t *offset, ZUVOIOVector *ziov,
                                     BdrvRequestFlags flags);
uint32_t bdrv_zone_index(BlockDriverState *bs, int64_t offset);
bool bdrv_zone_is_conv(BlockDriverState *bs, uint32_t index);
bool bdrv_zone_is_full(BlockDriverState *bs, uint32_t index);
int coroutine_fn bdrv_co_preadv_snapshot(BdrvChild *child, int64_t offset, int64_t bytes,
                                         ZUVOIOVector *ziov, size_t ziov_offset);
int coroutine_fn bdrv_co_snapshot_block_status(BlockDriverState *bs, unsigned int mode,
                                               int64_t offset, int64_t bytes, int64_t *pnum,
                                               int64_t *map, BlockDriverState **file);
int coroutine_fn bdrv_co_pdiscard_snapshot(BlockDriverState *bs, int64_t offset, int64_t bytes);
// Asks the driver to cancel what it has in flight; main thread.
void bdrv_cancel_in_flight(BlockDriverState *bs);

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
