// Lists of in-flight byte ranges on which coroutines wait for overlapping
// ranges to go away.  The list has no lock of its own: callers hold their
// own coroutine mutex and pass it to the waits.
#pragma once

#include "util/osdep.h"
#include "util/coroutine.h"
#include "util/queue.h"

typedef struct BlockReq {
    int64_t offset = 0;
    int64_t bytes = 0;
    CoQueue wait_queue = {};
    ZLIST_ENTRY(BlockReq) list = {};
} BlockReq;

typedef ZLIST_HEAD(, BlockReq) BlockReqList;

// Fills REQ and inserts it at the head of REQS.
void reqlist_init_req(BlockReqList *reqs, BlockReq *req, int64_t offset, int64_t bytes);
// The first entry of REQS (in list order) overlapping [OFFSET, OFFSET + BYTES).
BlockReq *reqlist_find_conflict(BlockReqList *reqs, int64_t offset, int64_t bytes);
// Sleeps on the first overlapping entry, releasing LOCK (may be null)
// meanwhile; false, at once, when none overlaps.
bool coroutine_fn reqlist_wait_one(BlockReqList *reqs, int64_t offset, int64_t bytes,
                                   CoMutex *lock);
// Waits until no entry overlaps.
void coroutine_fn reqlist_wait_all(BlockReqList *reqs, int64_t offset, int64_t bytes,
                                   CoMutex *lock);
// Shortens REQ to NEW_BYTES (positive, not longer) and wakes its waiters.
void coroutine_fn reqlist_shrink_req(BlockReq *req, int64_t new_bytes);
// Unlinks REQ and wakes its waiters.
void coroutine_fn reqlist_remove_req(BlockReq *req);
