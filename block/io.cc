// In-flight counting and drained sections of block nodes, the drain of
// every node, and the cancellation of asynchronous requests.  A drained
// section stops the node's parents and its driver; only the outermost
// begin and end of a node reach them.
#include "util/osdep.h"
#include "block/block.h"
#include "block/graph-lock.h"
#include "replay/replay.h"
#include "system/bzl.h"
#include "util/aio.h"
#include "util/atomic.h"
#include "util/coroutine.h"

namespace
{

// Open drain-all sections; main thread only.
unsigned int bdrv_drain_all_count;

constexpr unsigned int drain_all_count_limit = INT_MAX;

} // namespace

unsigned int bdrv_drain_all_sections(void)
{
    return bdrv_drain_all_count;
}

void bdrv_inc_in_flight(BlockDriverState *bs)
{
    zatomic_inc(&bs->in_flight);
}

void bdrv_wakeup(BlockDriverState *)
{
    aio_wait_kick();
}

void bdrv_dec_in_flight(BlockDriverState *bs)
{
    zatomic_dec(&bs->in_flight);
    bdrv_wakeup(bs);
}

// ---- Parents ----

void bdrv_parent_drained_begin_single(BdrvChild *c)
{
    assert(zuvo_in_main_thread());
    assert(!c->quiesced_parent);
    c->quiesced_parent = true;
    if (c->klass->drained_begin) {
        c->klass->drained_begin(c);
    }
}

void bdrv_parent_drained_end_single(BdrvChild *c)
{
    assert(zuvo_in_main_thread());
    assert(c->quiesced_parent);
    c->quiesced_parent = false;
    if (c->klass->drained_end) {
        c->klass->drained_end(c);
    }
}

bool bdrv_parent_drained_poll_single(BdrvChild *c)
{
    if (c->klass->drained_poll) {
        return c->klass->drained_poll(c);
    }
    return false;
}

static void bdrv_parent_drained_begin(BlockDriverState *bs, BdrvChild *ignore)
{
    BdrvChild *c;
    ZLIST_FOREACH(c, &bs->parents, next_parent)
    {
        if (c != ignore) {
            bdrv_parent_drained_begin_single(c);
        }
    }
}

static void bdrv_parent_drained_end(BlockDriverState *bs, BdrvChild *ignore)
{
    BdrvChild *c;
    ZLIST_FOREACH(c, &bs->parents, next_parent)
    {
        if (c != ignore) {
            bdrv_parent_drained_end_single(c);
        }
    }
}

bool bdrv_drain_poll(BlockDriverState *bs, BdrvChild *ignore_parent, bool ignore_bds_parents)
{
    assert(zuvo_in_main_thread());
    bool busy = false;
    BdrvChild *c;
    ZLIST_FOREACH(c, &bs->parents, next_parent)
    {
        if (c == ignore_parent || (ignore_bds_parents && c->klass->parent_is_bds)) {
            continue;
        }
        busy |= bdrv_parent_drained_poll_single(c);
    }
    if (busy) {
        return true;
    }
    // Acquire: a drain that finds the node idle sees what the work that
    // dropped the last count did, in whichever thread it ran.
    return zatomic_load_acquire(&bs->in_flight) != 0;
}

static bool bdrv_drain_poll_top_level(BlockDriverState *bs, BdrvChild *ignore_parent)
{
    assert(zuvo_in_main_thread());
    bdrv_graph_rdlock_main_loop();
    bool busy = bdrv_drain_poll(bs, ignore_parent, false);
    bdrv_graph_rdunlock_main_loop();
    return busy;
}

// ---- Bouncing out of coroutines ----

namespace
{

struct BdrvCoDrainData {
    Coroutine *co = nullptr;
    BlockDriverState *bs = nullptr;
    bool done = false;
    bool begin = false;
    bool poll = false;
    BdrvChild *parent = nullptr;
};

} // namespace

static void bdrv_do_drained_begin(BlockDriverState *bs, BdrvChild *parent, bool poll);
static void bdrv_do_drained_end(BlockDriverState *bs, BdrvChild *parent);

static void bdrv_co_drain_bh_cb(void *opaque)
{
    BdrvCoDrainData *data = static_cast<BdrvCoDrainData *>(opaque);
    Coroutine *co = data->co;
    BlockDriverState *bs = data->bs;

    if (bs) {
        bdrv_dec_in_flight(bs);
        if (data->begin) {
            bdrv_do_drained_begin(bs, data->parent, data->poll);
        } else {
            assert(!data->poll);
            bdrv_do_drained_end(bs, data->parent);
        }
    } else {
        assert(data->begin);
        bdrv_drain_all_begin();
    }

    data->done = true;
    aio_co_wake(co);
}

static void coroutine_fn bdrv_co_yield_to_drain(BlockDriverState *bs, bool begin, BdrvChild *parent,
                                                bool poll)
{
    assert(zuvo_in_coroutine());
    BdrvCoDrainData data = {
        .co = zuvo_coroutine_self(),
        .bs = bs,
        .done = false,
        .begin = begin,
        .poll = poll,
        .parent = parent,
    };

    // Keeps the node counted busy while the bounce is pending.
    if (bs) {
        bdrv_inc_in_flight(bs);
    }
    replay_bh_schedule_oneshot_event(zuvo_get_aio_context(), bdrv_co_drain_bh_cb, &data);
    zuvo_coroutine_yield();
    // Nothing but the bottom half may resume us.
    assert(data.done);
}

// ---- Single nodes ----

static void bdrv_do_drained_begin(BlockDriverState *bs, BdrvChild *parent, bool poll)
{
    if (zuvo_in_coroutine()) {
        bdrv_co_yield_to_drain(bs, true, parent, poll);
        return;
    }

    assert(zuvo_in_main_thread());
    if (bs->quiesce_counter++ == 0) {
        bdrv_graph_rdlock_main_loop();
        // Parents stop before the node itself.
        bdrv_parent_drained_begin(bs, parent);
        if (bs->drv && bs->drv->bdrv_drain_begin) {
            bs->drv->bdrv_drain_begin(bs);
        }
        bdrv_graph_rdunlock_main_loop();
    }

    if (poll) {
        AIO_WAIT_WHILE(bs->aio_context, bdrv_drain_poll_top_level(bs, parent));
    }
}

void bdrv_do_drained_begin_quiesce(BlockDriverState *bs, BdrvChild *parent)
{
    bdrv_do_drained_begin(bs, parent, false);
}

void coroutine_mixed_fn bdrv_drained_begin(BlockDriverState *bs)
{
    bdrv_do_drained_begin(bs, nullptr, true);
}

static void bdrv_do_drained_end(BlockDriverState *bs, BdrvChild *parent)
{
    if (zuvo_in_coroutine()) {
        bdrv_co_yield_to_drain(bs, false, parent, false);
        return;
    }

    assert(zuvo_in_main_thread());
    assert(bs->quiesce_counter > 0);
    if (bs->quiesce_counter-- == 1) {
        bdrv_graph_rdlock_main_loop();
        // The node restarts before its parents.
        if (bs->drv && bs->drv->bdrv_drain_end) {
            bs->drv->bdrv_drain_end(bs);
        }
        bdrv_parent_drained_end(bs, parent);
        bdrv_graph_rdunlock_main_loop();
    }
}

void coroutine_mixed_fn bdrv_drained_end(BlockDriverState *bs)
{
    bdrv_do_drained_end(bs, nullptr);
}

void coroutine_mixed_fn bdrv_drain(BlockDriverState *bs)
{
    bdrv_drained_begin(bs);
    bdrv_drained_end(bs);
}

// ---- Every node ----

static void bdrv_drain_assert_idle(BlockDriverState *bs)
{
    assert(zuvo_in_main_thread());
    assert(zatomic_read(&bs->in_flight) == 0);
    BdrvChild *c;
    ZLIST_FOREACH(c, &bs->children, next)
    {
        bdrv_drain_assert_idle(c->bs);
    }
}

static bool bdrv_drain_all_poll(void)
{
    assert(zuvo_in_main_thread());
    bdrv_graph_rdlock_main_loop();
    bool busy = false;
    for (BlockDriverState *bs = bdrv_next_all_states(nullptr); bs; bs = bdrv_next_all_states(bs)) {
        busy |= bdrv_drain_poll(bs, nullptr, true);
    }
    bdrv_graph_rdunlock_main_loop();
    return busy;
}

void bdrv_drain_all_begin_nopoll(void)
{
    assert(zuvo_in_main_thread());
    if (replay_events_enabled()) {
        return;
    }
    assert(zuvo_get_current_aio_context() == zuvo_get_aio_context());
    assert(bdrv_drain_all_count < drain_all_count_limit);
    bdrv_drain_all_count++;

    for (BlockDriverState *bs = bdrv_next_all_states(nullptr); bs; bs = bdrv_next_all_states(bs)) {
        bdrv_do_drained_begin(bs, nullptr, false);
    }
}

void coroutine_mixed_fn bdrv_drain_all_begin(void)
{
    if (zuvo_in_coroutine()) {
        bdrv_co_yield_to_drain(nullptr, true, nullptr, true);
        return;
    }
    if (replay_events_enabled()) {
        return;
    }

    bdrv_drain_all_begin_nopoll();

    zatomic_inc(&global_aio_wait.num_waiters);
    assert(zuvo_get_current_aio_context() == zuvo_get_aio_context());
    while (bdrv_drain_all_poll()) {
        aio_poll(zuvo_get_aio_context(), true);
    }
    zatomic_dec(&global_aio_wait.num_waiters);

    bdrv_graph_rdlock_main_loop();
    for (BlockDriverState *bs = bdrv_next_all_states(nullptr); bs; bs = bdrv_next_all_states(bs)) {
        bdrv_drain_assert_idle(bs);
    }
    bdrv_graph_rdunlock_main_loop();
}

void bdrv_drain_all_end_quiesce(BlockDriverState *bs)
{
    assert(zuvo_in_main_thread());
    g_assert(bs->quiesce_counter > 0);
    g_assert(!bs->refcnt);
    while (bs->quiesce_counter) {
        bdrv_do_drained_end(bs, nullptr);
    }
}

void bdrv_drain_all_end(void)
{
    assert(zuvo_in_main_thread());
    if (replay_events_enabled()) {
        return;
    }

    for (BlockDriverState *bs = bdrv_next_all_states(nullptr); bs; bs = bdrv_next_all_states(bs)) {
        bdrv_do_drained_end(bs, nullptr);
    }

    assert(zuvo_get_current_aio_context() == zuvo_get_aio_context());
    assert(bdrv_drain_all_count > 0);
    bdrv_drain_all_count--;
}

void bdrv_drain_all(void)
{
    assert(zuvo_in_main_thread());
    bdrv_drain_all_begin();
    bdrv_drain_all_end();
}

// ---- Cancellation ----

void bdrv_aio_cancel_async(BlockAIOCB *acb)
{
    if (acb->aiocb_info->cancel_async) {
        acb->aiocb_info->cancel_async(acb);
    }
}

void bdrv_aio_cancel(BlockAIOCB *acb)
{
    zuvo_aio_ref(acb);
    acb->cancel_waiters++;
    bdrv_aio_cancel_async(acb);
    // The completion drops the request's own reference; then only the
    // waiters' references are left (ours and those of cancels this one is
    // nested in, which still wait further out).
    zatomic_inc(&global_aio_wait.num_waiters);
    assert(zuvo_get_current_aio_context() == zuvo_get_aio_context());
    while (acb->refcnt > acb->cancel_waiters) {
        aio_poll(zuvo_get_aio_context(), true);
    }
    zatomic_dec(&global_aio_wait.num_waiters);
    acb->cancel_waiters--;
    zuvo_aio_unref(acb);
}

// ---- Blocking wrappers ----

void bdrv_poll_co(BdrvPollCo *s)
{
    assert(!zuvo_in_coroutine());
    aio_co_enter(s->ctx, s->co);
    AIO_WAIT_WHILE(s->ctx, s->in_progress);
}
