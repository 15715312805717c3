// The inside of the request path, for drivers and the block layer's own
// operations: range checks, tracked and serialising requests, alignment
// padding, the aligned and driver-level reads and writes, and the
// bookkeeping around every write-like request.
#pragma once

#include "util/osdep.h"
#include "block/block-io.h"
#include "util/iov.h"

// The longest read, data write or copy: the largest multiple of 512 below
// 2^31.
#define BDRV_REQUEST_MAX_BYTES INT64_C(0x7ffffe00)
// The most elements of a request's vector.
#define BDRV_IOV_MAX 1024
// Bounce buffers of copy-on-read and zero writes stay below this.
#define BDRV_BOUNCE_MAX_BYTES 0x1000000

typedef enum BdrvTrackedRequestType {
    BDRV_TRACKED_READ = 0,
    BDRV_TRACKED_WRITE = 1,
    BDRV_TRACKED_DISCARD = 2,
    BDRV_TRACKED_TRUNCATE = 3,
} BdrvTrackedRequestType;

// A request for its whole life on a node; lives in the frame of the
// coroutine that runs it.
struct BdrvTrackedRequest {
    BlockDriverState *bs = nullptr;
    int64_t offset = 0;
    int64_t bytes = 0;
    BdrvTrackedRequestType type = BDRV_TRACKED_READ;
    bool serialising = false;
    bool active_owner = false;
    // The range that counts for conflicts; it only ever grows.
    int64_t overlap_offset = 0;
    int64_t overlap_bytes = 0;
    ZLIST_ENTRY(BdrvTrackedRequest) list = {};
    Coroutine *co = nullptr;
    CoQueue wait_queue = {};
    BdrvTrackedRequest *waiting_for = nullptr;
};

// The widening of an unaligned request to the node's request alignment.
typedef struct BdrvRequestPadding {
    uint8_t *buf = nullptr;
    size_t buf_len = 0;
    uint8_t *tail_buf = nullptr;
    size_t head = 0;
    size_t tail = 0;
    bool merge_reads = false;
    bool write = false;
    ZUVOIOVector local_ziov;
    uint8_t *collapse_bounce_buf = nullptr;
    size_t collapse_len = 0;
    ZUVOIOVector pre_collapse_ziov;
} BdrvRequestPadding;

// The completion of a driver's asynchronous request, for a coroutine that
// waits for it.
typedef struct CoroutineIOCompletion {
    Coroutine *coroutine = nullptr;
    int ret = 0;
} CoroutineIOCompletion;
void bdrv_co_io_em_complete(void *opaque, int ret);

// ---- Range checks: 0, or -EIO with a message ----
int bdrv_check_ziov_request(int64_t offset, int64_t bytes, ZUVOIOVector *ziov, size_t ziov_offset,
                            Error **errp);
int bdrv_check_request(int64_t offset, int64_t bytes, Error **errp);
// The check of reads, data writes and copies: also at most
// BDRV_REQUEST_MAX_BYTES.
int bdrv_check_request32(int64_t offset, int64_t bytes, ZUVOIOVector *ziov, size_t ziov_offset);

// ---- Tracked requests ----
void coroutine_fn tracked_request_begin(BdrvTrackedRequest *req, BlockDriverState *bs,
                                        int64_t offset, int64_t bytes, BdrvTrackedRequestType type);
void coroutine_fn tracked_request_end(BdrvTrackedRequest *req);
// The caller holds the node's reqs_lock for these three.
void tracked_request_set_serialising(BdrvTrackedRequest *req, uint64_t align);
BdrvTrackedRequest *bdrv_find_conflicting_request(BdrvTrackedRequest *self);
void coroutine_fn bdrv_wait_serialising_requests_locked(BdrvTrackedRequest *self);
void coroutine_fn bdrv_make_request_serialising(BdrvTrackedRequest *req, uint64_t align);
// The running coroutine's request on BS, or null.
BdrvTrackedRequest *coroutine_fn bdrv_co_get_self_request(BlockDriverState *bs);

// ---- Padding ----
bool bdrv_init_padding(BlockDriverState *bs, int64_t offset, int64_t bytes, bool write,
                       BdrvRequestPadding *pad);
int bdrv_create_padded_ziov(BlockDriverState *bs, BdrvRequestPadding *pad, struct iovec *iov,
                            int niov, size_t iov_offset, size_t bytes);
// Widens *OFFSET and *BYTES to the alignment and points *ZIOV and
// *ZIOV_OFFSET at the padded vector; *PADDED says whether it did.
int bdrv_pad_request(BlockDriverState *bs, ZUVOIOVector **ziov, size_t *ziov_offset,
                     int64_t *offset, int64_t *bytes, bool write, BdrvRequestPadding *pad,
                     bool *padded, BdrvRequestFlags *flags);
int coroutine_fn bdrv_padding_rmw_read(BdrvChild *child, BdrvTrackedRequest *req,
                                       BdrvRequestPadding *pad, bool zero_middle);
void bdrv_padding_finalize(BdrvRequestPadding *pad);

// ---- Aligned and driver-level requests ----
int coroutine_fn bdrv_aligned_preadv(BdrvChild *child, BdrvTrackedRequest *req, int64_t offset,
                                     int64_t bytes, int64_t align, ZUVOIOVector *ziov,
                                     size_t ziov_offset, BdrvRequestFlags flags);
int coroutine_fn bdrv_aligned_pwritev(BdrvChild *child, BdrvTrackedRequest *req, int64_t offset,
                                      int64_t bytes, int64_t align, ZUVOIOVector *ziov,
                                      size_t ziov_offset, BdrvRequestFlags flags);
int coroutine_fn bdrv_driver_preadv(BlockDriverState *bs, int64_t offset, int64_t bytes,
                                    ZUVOIOVector *ziov, size_t ziov_offset, BdrvRequestFlags flags);
int coroutine_fn bdrv_driver_pwritev(BlockDriverState *bs, int64_t offset, int64_t bytes,
                                     ZUVOIOVector *ziov, size_t ziov_offset,
                                     BdrvRequestFlags flags);
// The zero write of an aligned range at driver level, falling back to
// writing zero data.
int coroutine_fn bdrv_co_do_pwrite_zeroes(BlockDriverState *bs, int64_t offset, int64_t bytes,
                                          BdrvRequestFlags flags);
int coroutine_fn bdrv_co_do_copy_on_readv(BdrvChild *child, int64_t offset, int64_t bytes,
                                          ZUVOIOVector *ziov, size_t ziov_offset, int flags);
void coroutine_fn bdrv_round_to_subclusters(BlockDriverState *bs, int64_t offset, int64_t bytes,
                                            int64_t *align_offset, int64_t *align_bytes);

// ---- Around every write-like request ----
int coroutine_fn bdrv_co_write_req_prepare(BdrvChild *child, int64_t offset, int64_t bytes,
                                           BdrvTrackedRequest *req, int flags);
void coroutine_fn bdrv_co_write_req_done(BdrvChild *child, int64_t offset, int64_t bytes,
                                         BdrvTrackedRequest *req, int ret);

// ---- Block status of one node and its cache ----
int coroutine_fn bdrv_co_do_block_status(BlockDriverState *bs, unsigned int mode, int64_t offset,
                                         int64_t bytes, int64_t *pnum, int64_t *map,
                                         BlockDriverState **file);
// Whether OFFSET lies in the cached data region, with the rest of the
// region in *PNUM.
bool bdrv_bsc_is_data(BlockDriverState *bs, int64_t offset, int64_t *pnum);
// Forgets the cached region when it meets the range.
void bdrv_bsc_invalidate_range(BlockDriverState *bs, int64_t offset, int64_t bytes);
// Caches [OFFSET, OFFSET + BYTES) as the node's data region.
void coroutine_fn bdrv_bsc_fill(BlockDriverState *bs, int64_t offset, int64_t bytes);
