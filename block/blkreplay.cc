// The "blkreplay" filter: each request runs on the "image" child at once,
// but its coroutine goes on only when a completion bottom half has passed
// through the record/replay event queue, so that completions land at the
// same point of a replayed run as of the recorded one.  Without a
// recording the bottom half is simply scheduled.
#include "util/osdep.h"
#include "block/block.h"
#include "block/block-drivers.h"
#include "block/block-io.h"
#include "block/block-open.h"
#include "block/block_int-io.h"
#include "block/debug-drivers.h"
#include "block/snapshot.h"
#include "replay/replay.h"
#include "util/coroutine.h"
#include "util/error.h"
#include "util/module.h"

namespace
{

typedef struct Request {
    Coroutine *co = nullptr;
    ZUVOBH *bh = nullptr;
} Request;

int blkreplay_open(BlockDriverState *bs, ZDict *options, int, Error **errp)
{
    int ret = bdrv_open_file_child(nullptr, options, "image", bs, errp);
    if (ret < 0) {
        return ret;
    }
    bs->supported_write_flags = BDRV_REQ_WRITE_UNCHANGED;
    bs->supported_zero_flags = BDRV_REQ_WRITE_UNCHANGED;
    return 0;
}

int64_t coroutine_fn blkreplay_co_getlength(BlockDriverState *bs)
{
    return bdrv_co_getlength(bs->file->bs);
}

void blkreplay_bh_cb(void *opaque)
{
    Request *req = static_cast<Request *>(opaque);
    aio_co_wake(req->co);
    zuvo_bh_delete(req->bh);
    g_free(req);
}

// Runs OP on the child, then waits for the request's completion event
// before handing back OP's result.
template <typename Op> int coroutine_fn blkreplay_request(Op op)
{
    uint64_t reqid = blkreplay_next_id();
    int ret = op();
    Request *req = g_new0(Request, 1);
    req->co = zuvo_coroutine_self();
    req->bh = aio_bh_new(zuvo_get_current_aio_context(), blkreplay_bh_cb, req);
    replay_block_event(req->bh, reqid);
    zuvo_coroutine_yield();
    return ret;
}

int coroutine_fn blkreplay_co_preadv(BlockDriverState *bs, int64_t offset, int64_t bytes,
                                     ZUVOIOVector *ziov, BdrvRequestFlags flags)
{
    return blkreplay_request([&] { return bdrv_co_preadv(bs->file, offset, bytes, ziov, flags); });
}

int coroutine_fn blkreplay_co_pwritev(BlockDriverState *bs, int64_t offset, int64_t bytes,
                                      ZUVOIOVector *ziov, BdrvRequestFlags flags)
{
    return blkreplay_request([&] { return bdrv_co_pwritev(bs->file, offset, bytes, ziov, flags); });
}

int coroutine_fn blkreplay_co_pwrite_zeroes(BlockDriverState *bs, int64_t offset, int64_t bytes,
                                            BdrvRequestFlags flags)
{
    return blkreplay_request([&] { return bdrv_co_pwrite_zeroes(bs->file, offset, bytes, flags); });
}

int coroutine_fn blkreplay_co_pdiscard(BlockDriverState *bs, int64_t offset, int64_t bytes)
{
    return blkreplay_request([&] { return bdrv_co_pdiscard(bs->file, offset, bytes); });
}

int coroutine_fn blkreplay_co_flush(BlockDriverState *bs)
{
    return blkreplay_request([&] { return bdrv_co_flush(bs->file->bs); });
}

// A snapshot loaded during replay must reach the image below the filter.
int blkreplay_snapshot_goto(BlockDriverState *bs, const char *snapshot_id, Error **errp)
{
    return bdrv_snapshot_goto(bs->file->bs, snapshot_id, errp);
}

void bdrv_blkreplay_init(void)
{
    bdrv_register(&bdrv_blkreplay);
}

} // namespace

BlockDriver bdrv_blkreplay = [] {
    BlockDriver d;
    d.format_name = "blkreplay";
    d.instance_size = 0;
    d.is_filter = true;
    d.bdrv_open = blkreplay_open;
    d.bdrv_child_perm = bdrv_default_perms;
    d.bdrv_co_getlength = blkreplay_co_getlength;
    d.bdrv_co_preadv = blkreplay_co_preadv;
    d.bdrv_co_pwritev = blkreplay_co_pwritev;
    d.bdrv_co_pwrite_zeroes = blkreplay_co_pwrite_zeroes;
    d.bdrv_co_pdiscard = blkreplay_co_pdiscard;
    d.bdrv_co_flush = blkreplay_co_flush;
    d.bdrv_snapshot_goto = blkreplay_snapshot_goto;
    return d;
}();

block_init(bdrv_blkreplay_init);
