// The "null-co" and "null-aio" protocol drivers: disks of a size and
// nothing else, for tests and benchmarks of the request path.  Writes are
// dropped; every request may wait a fixed latency.  Reads always hand back
// zeroes, even with "read-zeroes" off: the caller's buffer may be a bounce
// buffer of the block layer that still holds host memory, and that must not
// reach a guest.  With "read-zeroes" off only block status stops claiming
// zeroes, so the node still answers as a node that promises nothing.
#include "util/osdep.h"
#include "block/block.h"
#include "block/block-drivers.h"
#include "block/block-io.h"
#include "block/block_int-io.h"
#include "block/debug-drivers.h"
#include "replay/replay.h"
#include "util/coroutine.h"
#include "util/cutils.h"
#include "util/error.h"
#include "util/iov.h"
#include "util/module.h"
#include "util/option.h"
#include "util/timer.h"
#include "zobject/zdict.h"

namespace
{

// Settings of one node, held in bs->opaque. null_open fills them once and the request paths only
// read them. length is in bytes, and a latency_ns of 0 means that requests complete without
// waiting.
typedef struct BDRVNullState {
    int64_t length = 0;
    int64_t latency_ns = 0;
    bool read_zeroes = false;
} BDRVNullState;

ZuvoOptsList runtime_opts = {
    .name = "null",
    .implied_opt_name = nullptr,
    .merge_lists = false,
    .head = ZTAILQ_HEAD_INITIALIZER(runtime_opts.head),
    .desc =
        {
            {.name = "size", .type = ZUVO_OPT_SIZE, .help = "size of the null block"},
            {.name = "latency-ns",
             .type = ZUVO_OPT_NUMBER,
             .help = "nanoseconds (approximated) to wait before completing request"},
            {.name = "read-zeroes", .type = ZUVO_OPT_BOOL, .help = "return zeroes when read"},
            {},
        },
};

// The options that change what a reader sees. "latency-ns" is left out because it alters only
// timing, the same split that null_refresh_filename makes. The trailing nullptr ends the list.
const char *const null_strong_runtime_opts[] = {"size", "read-zeroes", nullptr};

constexpr int64_t null_default_length = INT64_C(1) << 30;

void null_parse_filename_as(const char *prefix, const char *filename, Error **errp)
{
    g_autofree char *only = g_strdup_printf("%s://", prefix);
    if (strcmp(filename, only)) {
        error_setg(errp, "The only allowed filename for this driver is '%s'", only);
    }
}

void null_co_parse_filename(const char *filename, ZDict *, Error **errp)
{
    null_parse_filename_as("null-co", filename, errp);
}

void null_aio_parse_filename(const char *filename, ZDict *, Error **errp)
{
    null_parse_filename_as("null-aio", filename, errp);
}

// Reads the options into the node state and checks them. A bad latency is remembered in ret
// instead of returned at once, so that opts is still released on the single path below.
int null_open(BlockDriverState *bs, ZDict *options, int, Error **errp)
{
    BDRVNullState *s = static_cast<BDRVNullState *>(bs->opaque);
    ZuvoOpts *opts = zuvo_opts_create(&runtime_opts, nullptr, false, &error_abort);
    int ret = 0;
    if (!zuvo_opts_absorb_zdict(opts, options, errp)) {
        zuvo_opts_del(opts);
        return -EINVAL;
    }
    // The option value is unsigned and the field signed, so a size of 2^63 or more turns negative
    // here and is caught by the range check further down. The same holds for the latency.
    s->length = (int64_t)zuvo_opt_get_size(opts, "size", null_default_length);
    s->latency_ns = (int64_t)zuvo_opt_get_number(opts, "latency-ns", 0);
    if (s->latency_ns < 0) {
        error_setg(errp, "latency-ns is invalid");
        ret = -EINVAL;
    }
    s->read_zeroes = zuvo_opt_get_bool(opts, "read-zeroes", false);
    zuvo_opts_del(opts);
    // The test of ret keeps errp from being set a second time when the latency was already
    // refused.
    if (ret == 0 && (s->length < 0 || s->length > BDRV_MAX_LENGTH)) {
        error_setg(errp, "size is invalid");
        ret = -EINVAL;
    }
    // A dropped write has nothing to make durable, so FUA can be accepted as it is. Without the
    // flag the block layer would emulate it with a separate flush, which would wait the latency
    // again.
    bs->supported_write_flags = BDRV_REQ_FUA;
    return ret;
}

int64_t coroutine_fn null_co_getlength(BlockDriverState *bs)
{
    return static_cast<BDRVNullState *>(bs->opaque)->length;
}

int64_t coroutine_fn null_co_get_allocated_file_size(BlockDriverState *)
{
    return 0;
}

// The wait shared by the coroutine requests. The sleep yields, so each request waits for itself
// and others can run meanwhile; with a latency of 0 the request finishes without yielding.
int coroutine_fn null_co_common(BlockDriverState *bs)
{
    BDRVNullState *s = static_cast<BDRVNullState *>(bs->opaque);
    if (s->latency_ns) {
        zuvo_co_sleep_ns(ZUVO_CLOCK_REALTIME, s->latency_ns);
    }
    return 0;
}

int coroutine_fn null_co_preadv(BlockDriverState *bs, int64_t, int64_t bytes, ZUVOIOVector *ziov,
                                BdrvRequestFlags)
{
    // Cleared over the whole request length before the wait, so the buffer is complete by the time
    // the request reports success.
    zuvo_iovec_memset(ziov, 0, 0, (size_t)bytes);
    return null_co_common(bs);
}

int coroutine_fn null_co_pwritev(BlockDriverState *bs, int64_t, int64_t, ZUVOIOVector *,
                                 BdrvRequestFlags)
{
    return null_co_common(bs);
}

int coroutine_fn null_co_flush(BlockDriverState *bs)
{
    return null_co_common(bs);
}

// ---- callback requests ----

typedef struct NullAIOCB {
    // Must stay the first member: the block layer allocates the request by size and handles it as
    // a plain BlockAIOCB, and the callbacks here cast the same pointer back to NullAIOCB.
    BlockAIOCB common = {};
    // Set up only when the node has a latency, which is why null_bh_cb does not touch it.
    ZUVOTimer timer = {};
} NullAIOCB;

// aiocb_size makes zuvo_aio_get allocate room for the timer behind the common part. There is no
// cancel hook, so a request that was started runs to its normal completion.
const AIOCBInfo null_aiocb_info = {
    .cancel_async = nullptr,
    .aiocb_size = sizeof(NullAIOCB),
};

void null_bh_cb(void *opaque)
{
    NullAIOCB *acb = static_cast<NullAIOCB *>(opaque);
    // The callback and its argument live in acb, so the reference is dropped only after the call.
    acb->common.cb(acb->common.opaque, 0);
    zuvo_aio_unref(acb);
}

void null_timer_cb(void *opaque)
{
    NullAIOCB *acb = static_cast<NullAIOCB *>(opaque);
    acb->common.cb(acb->common.opaque, 0);
    // The timer is embedded in acb and has to be taken down before the unref, which may free the
    // memory it lies in.
    timer_deinit(&acb->timer);
    zuvo_aio_unref(acb);
}

// Starts a request that completes later with result 0. The callback is not called from here even
// without a latency, so the caller has the returned pointer before its callback runs.
BlockAIOCB *null_aio_common(BlockDriverState *bs, BlockCompletionFunc *cb, void *opaque)
{
    BDRVNullState *s = static_cast<BDRVNullState *>(bs->opaque);
    NullAIOCB *acb = static_cast<NullAIOCB *>(zuvo_aio_get(&null_aiocb_info, bs, cb, opaque));
    AioContext *ctx = zuvo_get_current_aio_context();
    if (s->latency_ns) {
        timer_init_full(&acb->timer, &ctx->tlg, ZUVO_CLOCK_REALTIME, SCALE_NS, 0, null_timer_cb,
                        acb);
        // The timer takes an absolute time: with the clock at 5000000 ns and a latency of 1000 ns
        // it fires at 5001000 ns.
        timer_mod_ns(&acb->timer, zuvo_clock_get_ns(ZUVO_CLOCK_REALTIME) + s->latency_ns);
    } else {
        replay_bh_schedule_oneshot_event(ctx, null_bh_cb, acb);
    }
    return &acb->common;
}

BlockAIOCB *null_aio_preadv(BlockDriverState *bs, int64_t, int64_t bytes, ZUVOIOVector *ziov,
                            BdrvRequestFlags, BlockCompletionFunc *cb, void *opaque)
{
    zuvo_iovec_memset(ziov, 0, 0, (size_t)bytes);
    return null_aio_common(bs, cb, opaque);
}

BlockAIOCB *null_aio_pwritev(BlockDriverState *bs, int64_t, int64_t, ZUVOIOVector *,
                             BdrvRequestFlags, BlockCompletionFunc *cb, void *opaque)
{
    return null_aio_common(bs, cb, opaque);
}

BlockAIOCB *null_aio_flush(BlockDriverState *bs, BlockCompletionFunc *cb, void *opaque)
{
    return null_aio_common(bs, cb, opaque);
}

// ---- node information ----

int null_reopen_prepare(BDRVReopenState *, BlockReopenQueue *, Error **)
{
    return 0;
}

// Answers for the whole range at once and maps each offset to itself: a query for 65536 bytes at
// 4096 gives *pnum 65536 and *map 4096, with this node as the file.
int coroutine_fn null_co_block_status(BlockDriverState *bs, unsigned int, int64_t offset,
                                      int64_t bytes, int64_t *pnum, int64_t *map,
                                      BlockDriverState **file)
{
    BDRVNullState *s = static_cast<BDRVNullState *>(bs->opaque);
    *pnum = bytes;
    *map = offset;
    *file = bs;
    return BDRV_STATUS_OFFSET_VALID | (s->read_zeroes ? BDRV_STATUS_ZERO : 0);
}

// A node opened from its file name alone is named by it; any option that
// changes what a reader sees leaves the options to describe the node.
void null_refresh_filename(BlockDriverState *bs)
{
    const ZDict *opts = bs->full_open_options;
    for (const ZDictEntry *e = zdict_first(opts); e; e = zdict_next(opts, e)) {
        const char *key = zdict_entry_key(e);
        if (strcmp(key, "filename") && strcmp(key, "driver") && strcmp(key, "latency-ns")) {
            return;
        }
    }
    snprintf(bs->exact_filename, sizeof(bs->exact_filename), "%s://", bs->drv->format_name);
}

// Fills in what both drivers share. Names, file name parser and request callbacks are left to the
// two tables below.
void null_common_table(BlockDriver &d)
{
    d.instance_size = sizeof(BDRVNullState);
    d.bdrv_open = null_open;
    d.bdrv_reopen_prepare = null_reopen_prepare;
    d.bdrv_co_getlength = null_co_getlength;
    d.bdrv_co_get_allocated_file_size = null_co_get_allocated_file_size;
    d.bdrv_co_block_status = null_co_block_status;
    d.bdrv_refresh_filename = null_refresh_filename;
    d.strong_runtime_opts = null_strong_runtime_opts;
}

void bdrv_null_init(void)
{
    bdrv_register(&bdrv_null_co);
    bdrv_register(&bdrv_null_aio);
}

} // namespace

// Offers the coroutine callbacks only, so a request runs through null_co_common and waits by
// sleeping in its coroutine.
BlockDriver bdrv_null_co = [] {
    BlockDriver d;
    d.format_name = "null-co";
    d.protocol_name = "null-co";
    null_common_table(d);
    d.bdrv_parse_filename = null_co_parse_filename;
    d.bdrv_co_preadv = null_co_preadv;
    d.bdrv_co_pwritev = null_co_pwritev;
    d.bdrv_co_flush_to_disk = null_co_flush;
    return d;
}();

// Offers the callback interface only, so a request runs through null_aio_common and completes from
// a timer or a bottom half.
BlockDriver bdrv_null_aio = [] {
    BlockDriver d;
    d.format_name = "null-aio";
    d.protocol_name = "null-aio";
    null_common_table(d);
    d.bdrv_parse_filename = null_aio_parse_filename;
    d.bdrv_aio_preadv = null_aio_preadv;
    d.bdrv_aio_pwritev = null_aio_pwritev;
    d.bdrv_aio_flush = null_aio_flush;
    return d;
}();

block_init(bdrv_null_init);
