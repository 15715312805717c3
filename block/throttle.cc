// The "throttle" filter: requests through the node wait for the named
// throttle group's permission (reads in the read direction; writes, zero
// writes, discards and compressed writes in the write direction) and then
// go to the node's "file" child.  Flushes and length queries pass freely.
// The group must exist; the filter never makes one.
#include "util/osdep.h"
#include "block/block-io.h"
#include "block/block-drivers.h"
#include "block/block-open.h"
#include "block/block.h"
#include "block/block_int-io.h"
#include "block/graph-lock.h"
#include "block/throttle-groups.h"
#include "util/atomic.h"
#include "util/error.h"
#include "util/module.h"
#include "util/option.h"

// Makes requests wait on a group membership kept in the node's opaque state before they reach the
// "file" child. Open attaches the child, parses the group name and registers the member; a
// throttled request charges its byte count to that member and is then forwarded with the same
// range, and close unregisters the member. Reopen works in two phases, with the new group name
// held in the reopen state between prepare and commit or abort. Drain keeps a nesting count in the
// same member and restarts the group's handling of it when the first drain begins.
#define THROTTLE_OPT_PREFIX "throttle."

namespace
{

ZuvoOptsList throttle_opts = {
    .name = "throttle",
    .implied_opt_name = nullptr,
    .merge_lists = false,
    .head = ZTAILQ_HEAD_INITIALIZER(throttle_opts.head),
    .desc =
        {
            {.name = "throttle-group",
             .type = ZUVO_OPT_STRING,
             .help = "Name of the throttle group"},
            {},
        },
};

const char *const throttle_strong_runtime_opts[] = {"throttle-group", nullptr};

// The group named by OPTIONS (a new string), or -EINVAL with an error.
int throttle_parse_options(ZDict *options, char **group, Error **errp)
{
    ZuvoOpts *opts = zuvo_opts_create(&throttle_opts, nullptr, false, &error_abort);
    int ret = -EINVAL;
    // On each failure path *GROUP stays untouched and ret keeps -EINVAL, so a caller that starts
    // with a null pointer still holds null afterwards.
    if (!zuvo_opts_absorb_zdict(opts, options, errp)) {
        goto fin;
    }
    {
        // The inner scope lets the jumps to fin leave group_name behind; C++ forbids a goto that
        // enters the scope of an initialised variable.
        const char *group_name = zuvo_opt_get(opts, "throttle-group");
        if (!group_name) {
            error_setg(errp, "Please specify a throttle group");
            goto fin;
        }
        if (!throttle_group_exists(group_name)) {
            error_setg(errp, "Throttle group '%s' does not exist", group_name);
            goto fin;
        }
        *group = g_strdup(group_name);
    }
    ret = 0;
fin:
    zuvo_opts_del(opts);
    return ret;
}

// The cast holds because the driver's instance_size is the size of a ThrottleGroupMember, so the
// opaque state is the member itself.
ThrottleGroupMember *tgm_of(BlockDriverState *bs)
{
    return static_cast<ThrottleGroupMember *>(bs->opaque);
}

int throttle_open(BlockDriverState *bs, ZDict *options, int, Error **errp)
{
    ThrottleGroupMember *tgm = tgm_of(bs);
    int ret = bdrv_open_file_child(nullptr, options, "file", bs, errp);
    if (ret < 0) {
        return ret;
    }
    // bs->file->bs is followed under the graph read lock, which keeps the child link from changing
    // meanwhile.
    bdrv_graph_rdlock_main_loop();
    // Request flags are passed straight on to the child, so the filter can offer only what the
    // child supports. BDRV_REQ_WRITE_UNCHANGED is added on top of that set.
    bs->supported_write_flags = bs->file->bs->supported_write_flags | BDRV_REQ_WRITE_UNCHANGED;
    bs->supported_zero_flags = bs->file->bs->supported_zero_flags | BDRV_REQ_WRITE_UNCHANGED;
    bdrv_graph_rdunlock_main_loop();

    char *group = nullptr;
    ret = throttle_parse_options(options, &group, errp);
    // The member joins a group only after the name has been parsed and found to exist. The string
    // belongs to this function and is freed once registration returns.
    if (ret == 0) {
        throttle_group_register_tgm(tgm, group, bdrv_get_aio_context(bs));
        g_free(group);
    }
    return ret;
}

void throttle_close(BlockDriverState *bs)
{
    throttle_group_unregister_tgm(tgm_of(bs));
}

int64_t coroutine_fn throttle_co_getlength(BlockDriverState *bs)
{
    return bdrv_co_getlength(bs->file->bs);
}

int coroutine_fn throttle_co_preadv(BlockDriverState *bs, int64_t offset, int64_t bytes,
                                    ZUVOIOVector *qiov, BdrvRequestFlags flags)
{
    // The wait comes first: the coroutine may be suspended here, and the child sees the request
    // only after the group has let BYTES through.
    throttle_group_co_io_limits_intercept(tgm_of(bs), bytes, THROTTLE_READ);
    return bdrv_co_preadv(bs->file, offset, bytes, qiov, flags);
}

int coroutine_fn throttle_co_pwritev(BlockDriverState *bs, int64_t offset, int64_t bytes,
                                     ZUVOIOVector *qiov, BdrvRequestFlags flags)
{
    throttle_group_co_io_limits_intercept(tgm_of(bs), bytes, THROTTLE_WRITE);
    return bdrv_co_pwritev(bs->file, offset, bytes, qiov, flags);
}

int coroutine_fn throttle_co_pwrite_zeroes(BlockDriverState *bs, int64_t offset, int64_t bytes,
                                           BdrvRequestFlags flags)
{
    throttle_group_co_io_limits_intercept(tgm_of(bs), bytes, THROTTLE_WRITE);
    return bdrv_co_pwrite_zeroes(bs->file, offset, bytes, flags);
}

int coroutine_fn throttle_co_pdiscard(BlockDriverState *bs, int64_t offset, int64_t bytes)
{
    throttle_group_co_io_limits_intercept(tgm_of(bs), bytes, THROTTLE_WRITE);
    return bdrv_co_pdiscard(bs->file, offset, bytes);
}

int coroutine_fn throttle_co_pwritev_compressed(BlockDriverState *bs, int64_t offset,
                                                int64_t bytes, ZUVOIOVector *qiov)
{
    // Going through throttle_co_pwritev charges the request once, by its uncompressed length.
    return throttle_co_pwritev(bs, offset, bytes, qiov, BDRV_REQ_WRITE_COMPRESSED);
}

int coroutine_fn throttle_co_flush(BlockDriverState *bs)
{
    return bdrv_co_flush(bs->file->bs);
}

void throttle_detach_aio_context(BlockDriverState *bs)
{
    throttle_group_detach_aio_context(tgm_of(bs));
}

void throttle_attach_aio_context(BlockDriverState *bs, AioContext *new_context)
{
    throttle_group_attach_aio_context(tgm_of(bs), new_context);
}

// Leaves the live membership alone and only parks the new name in reopen_state->opaque, which owns
// it until commit or abort. On failure the parked pointer is null.
int throttle_reopen_prepare(BDRVReopenState *reopen_state, BlockReopenQueue *, Error **errp)
{
    assert(reopen_state);
    assert(reopen_state->bs);
    char *group = nullptr;
    int ret = throttle_parse_options(reopen_state->options, &group, errp);
    reopen_state->opaque = group;
    return ret;
}

void throttle_reopen_commit(BDRVReopenState *reopen_state)
{
    BlockDriverState *bs = reopen_state->bs;
    ThrottleGroupMember *tgm = tgm_of(bs);
    char *group = static_cast<char *>(reopen_state->opaque);
    assert(group);
    // strcmp returns nonzero for different names, so the member changes groups only then.
    // Reopening with the same name keeps the present registration.
    if (strcmp(group, throttle_group_get_name(tgm))) {
        throttle_group_unregister_tgm(tgm);
        throttle_group_register_tgm(tgm, group, bdrv_get_aio_context(bs));
    }
    g_free(reopen_state->opaque);
    reopen_state->opaque = nullptr;
}

void throttle_reopen_abort(BDRVReopenState *reopen_state)
{
    // Prepare may have stored null after a failed parse; g_free accepts that.
    g_free(reopen_state->opaque);
    reopen_state->opaque = nullptr;
}

void coroutine_fn throttle_drain_begin(BlockDriverState *bs)
{
    ThrottleGroupMember *tgm = tgm_of(bs);
    // Drains may nest, and the fetch returns the old count: the first takes it from 0 to 1 and
    // restarts the member, a second from 1 to 2 and does nothing more. The count is raised before
    // the restart, so the restart already runs with it nonzero.
    if (zatomic_fetch_inc(&tgm->io_limits_disabled) == 0) {
        throttle_group_restart_tgm(tgm);
    }
}

void coroutine_fn throttle_drain_end(BlockDriverState *bs)
{
    ThrottleGroupMember *tgm = tgm_of(bs);
    // Each end must match an earlier begin; without one the decrement would take the count below
    // zero.
    assert(tgm->io_limits_disabled);
    zatomic_dec(&tgm->io_limits_disabled);
}

void bdrv_throttle_init(void);

} // namespace

// The lambda fills the driver table field by field during static initialisation, before
// bdrv_throttle_init passes its address to bdrv_register.
BlockDriver bdrv_throttle = [] {
    BlockDriver d;
    d.format_name = "throttle";
    d.instance_size = sizeof(ThrottleGroupMember);
    d.is_filter = true;
    d.strong_runtime_opts = throttle_strong_runtime_opts;
    d.bdrv_open = throttle_open;
    d.bdrv_close = throttle_close;
    d.bdrv_child_perm = bdrv_default_perms;
    d.bdrv_co_getlength = throttle_co_getlength;
    d.bdrv_co_preadv = throttle_co_preadv;
    d.bdrv_co_pwritev = throttle_co_pwritev;
    d.bdrv_co_pwrite_zeroes = throttle_co_pwrite_zeroes;
    d.bdrv_co_pdiscard = throttle_co_pdiscard;
    d.bdrv_co_pwritev_compressed = throttle_co_pwritev_compressed;
    d.bdrv_co_flush = throttle_co_flush;
    d.bdrv_attach_aio_context = throttle_attach_aio_context;
    d.bdrv_detach_aio_context = throttle_detach_aio_context;
    d.bdrv_reopen_prepare = throttle_reopen_prepare;
    d.bdrv_reopen_commit = throttle_reopen_commit;
    d.bdrv_reopen_abort = throttle_reopen_abort;
    d.bdrv_drain_begin = throttle_drain_begin;
    d.bdrv_drain_end = throttle_drain_end;
    return d;
}();

namespace
{
void bdrv_throttle_init(void)
{
    bdrv_register(&bdrv_throttle);
}
} // namespace

block_init(bdrv_throttle_init);
