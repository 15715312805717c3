// Lists of in-flight byte ranges.
#include "util/osdep.h"
#include "block/reqlist.h"
#include "util/lockable.h"

void reqlist_init_req(BlockReqList *reqs, BlockReq *req, int64_t offset, int64_t bytes)
{
    req->offset = offset;
    req->bytes = bytes;
    zuvo_co_queue_init(&req->wait_queue);
    ZLIST_INSERT_HEAD(reqs, req, list);
}

// Both ranges are non-empty: they overlap when each starts at or before
// the other's last byte.
static bool ranges_overlap(int64_t a, int64_t alen, int64_t b, int64_t blen)
{
    return a <= b + (blen - 1) && b <= a + (alen - 1);
}

BlockReq *reqlist_find_conflict(BlockReqList *reqs, int64_t offset, int64_t bytes)
{
    BlockReq *r;
    ZLIST_FOREACH(r, reqs, list)
    {
        if (ranges_overlap(offset, bytes, r->offset, r->bytes)) {
            return r;
        }
    }
    return nullptr;
}

bool coroutine_fn reqlist_wait_one(BlockReqList *reqs, int64_t offset, int64_t bytes,
                                   CoMutex *lock)
{
    BlockReq *r = reqlist_find_conflict(reqs, offset, bytes);
    if (!r) {
        return false;
    }
    if (lock) {
        ZuvoLockable lockable = zuvo_make_lockable(lock);
        zuvo_co_queue_wait_impl(&r->wait_queue, &lockable, (CoQueueWaitFlags)0);
    } else {
        zuvo_co_queue_wait_impl(&r->wait_queue, nullptr, (CoQueueWaitFlags)0);
    }
    return true;
}

void coroutine_fn reqlist_wait_all(BlockReqList *reqs, int64_t offset, int64_t bytes,
                                   CoMutex *lock)
{
    while (reqlist_wait_one(reqs, offset, bytes, lock)) {
    }
}

void coroutine_fn reqlist_shrink_req(BlockReq *req, int64_t new_bytes)
{
    if (new_bytes == req->bytes) {
        return;
    }
    assert(new_bytes > 0 && new_bytes < req->bytes);
    req->bytes = new_bytes;
    zuvo_co_queue_restart_all(&req->wait_queue);
}

void coroutine_fn reqlist_remove_req(BlockReq *req)
{
    ZLIST_REMOVE(req, list);
    zuvo_co_queue_restart_all(&req->wait_queue);
}
