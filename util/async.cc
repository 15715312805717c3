// Event-loop contexts: creation and GLib source functions, bottom halves,
// coroutines scheduled into contexts, asynchronous control blocks and
// waiting for work done in another context.  Scheduling is lock-free so that
// any thread may do it; only the home thread runs what was scheduled.
#include "util/osdep.h"
#include "util/aio.h"
#include "util/atomic.h"
#include "util/coroutine.h"
#include "util/coroutine_int.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "util/thread-pool.h"
#include "accel/tcg/icount.h"
#include "block/graph-lock.h"
#include "system/bzl.h"
#include "trace/trace-util.h"

AioWait global_aio_wait;

// The GLib source heads the context, which GLib allocates and frees.
static_assert(std::is_standard_layout_v<AioContext>);
static_assert(offsetof(AioContext, source) == 0);

constinit thread_local AioContext *my_aiocontext = nullptr;

// ---- bottom halves ----

// Scheduled and not deleted: what a poll would call.
static bool aio_bh_is_runnable(unsigned flags)
{
    return (flags & (BH_SCHEDULED | BH_DELETED)) == BH_SCHEDULED;
}

// Marks BH pending with NEW_FLAGS; only the first marking links it, so a
// bottom half sits on at most one list however often it is scheduled.
static void aio_bh_link(ZUVOBH *bh, unsigned new_flags)
{
    unsigned old_flags = zatomic_fetch_or(&bh->flags, BH_PENDING | new_flags);

    if (!(old_flags & BH_PENDING)) {
        ZSLIST_INSERT_HEAD_ATOMIC(&bh->ctx->bh_list, bh, next);
    }
}

static void aio_bh_enqueue(ZUVOBH *bh, unsigned new_flags)
{
    AioContext *ctx = bh->ctx;
    aio_bh_link(bh, new_flags);
    aio_notify(ctx);
    if (unlikely(use_icount)) {
        icount_notify_exit();
    }
}

// Pops the first bottom half of HEAD, clearing the flags a poll consumes;
// the old flags go to *FLAGS.
static ZUVOBH *aio_bh_dequeue(BHList *head, unsigned *flags)
{
    ZUVOBH *bh = ZSLIST_FIRST(head);
    if (!bh) {
        return nullptr;
    }
    ZSLIST_REMOVE_HEAD(head, next);
    // Clearing PENDING after unlinking lets a concurrent schedule relink it.
    *flags = zatomic_fetch_and(&bh->flags, ~(BH_PENDING | BH_SCHEDULED | BH_IDLE));
    return bh;
}

ZUVOBH *aio_bh_new_full(AioContext *ctx, ZEMUBHFunc *cb, void *opaque, const char *name,
                        MemReentrancyGuard *reentrancy_guard)
{
    ZUVOBH *bh = g_new(ZUVOBH, 1);
    *bh = ZUVOBH{
        .ctx = ctx,
        .name = name,
        .cb = cb,
        .opaque = opaque,
        .next = {},
        .flags = 0,
        .reentrancy_guard = reentrancy_guard,
    };
    return bh;
}

void aio_bh_schedule_oneshot_full(AioContext *ctx, ZEMUBHFunc *cb, void *opaque,
                                  const char *name)
{
    ZUVOBH *bh = aio_bh_new_full(ctx, cb, opaque, name, nullptr);
    aio_bh_enqueue(bh, BH_SCHEDULED | BH_ONESHOT);
}

void aio_bh_call(ZUVOBH *bh)
{
    MemReentrancyGuard *guard = bh->reentrancy_guard;
    if (!guard) {
        bh->cb(bh->opaque);
        return;
    }
    // The callback may free the bottom half: work on the copied pointer.
    bool last_engaged_in_io = guard->engaged_in_io;
    if (last_engaged_in_io) {
        trace_reentrant_aio(bh->ctx, bh->name);
    }
    guard->engaged_in_io = true;
    bh->cb(bh->opaque);
    guard->engaged_in_io = last_engaged_in_io;
}

int aio_bh_poll(AioContext *ctx)
{
    BHListSlice slice;
    int ret = 0;

    // Callers' slices come first, so a nested poll finishes their batches
    // before it looks at newer work: nothing is skipped or run twice.
    ZSLIST_MOVE_ATOMIC(&slice.bh_list, &ctx->bh_list);
    ZSIMPLEQ_INSERT_TAIL(&ctx->bh_slice_list, &slice, next);

    BHListSlice *s;
    while ((s = ZSIMPLEQ_FIRST(&ctx->bh_slice_list))) {
        unsigned flags;
        ZUVOBH *bh = aio_bh_dequeue(&s->bh_list, &flags);
        if (!bh) {
            ZSIMPLEQ_REMOVE_HEAD(&ctx->bh_slice_list, next);
            continue;
        }
        if (aio_bh_is_runnable(flags)) {
            if (!(flags & BH_IDLE)) {
                ret = 1;
            }
            aio_bh_call(bh);
        }
        if (flags & (BH_DELETED | BH_ONESHOT)) {
            g_free(bh);
        }
    }
    return ret;
}

void zuvo_bh_schedule_idle(ZUVOBH *bh)
{
    aio_bh_enqueue(bh, BH_SCHEDULED | BH_IDLE);
}

void zuvo_bh_schedule(ZUVOBH *bh)
{
    aio_bh_enqueue(bh, BH_SCHEDULED);
}

// The caller holds BH's context (the BZL for the main context) and runs or
// cancels BH before it lets go, so the loop's thread has nothing to wake up
// for; a poll the caller itself makes meanwhile still runs BH.
void zuvo_bh_schedule_unnotified(ZUVOBH *bh)
{
    aio_bh_link(bh, BH_SCHEDULED);
}

void zuvo_bh_cancel(ZUVOBH *bh)
{
    zatomic_and(&bh->flags, ~BH_SCHEDULED);
}

void zuvo_bh_delete(ZUVOBH *bh)
{
    aio_bh_enqueue(bh, BH_DELETED);
}

// Walks of a list the loop's thread does not own alone.  Other threads push
// on the context's bh_list and change flags (schedule, cancel, delete) while
// the loop's thread looks at them, so the head and the flags are read
// atomically; a pushed element's link is written before the push publishes
// it, and only the loop's thread ever unlinks.
#define ZUVO_BH_FOREACH(bh, head)                                                  \
    for ((bh) = zatomic_load_acquire(&(head)->slh_first); (bh); (bh) = ZSLIST_NEXT((bh), next))

// Idle bottom halves wait at most 10 ms; any other forces an immediate poll.
static int64_t aio_compute_bh_timeout(BHList *head, int64_t timeout)
{
    ZUVOBH *bh;
    ZUVO_BH_FOREACH(bh, head) {
        unsigned flags = zatomic_read(&bh->flags);
        if (aio_bh_is_runnable(flags)) {
            if (flags & BH_IDLE) {
                timeout = 10000000;
            } else {
                return 0;
            }
        }
    }
    return timeout;
}

int64_t aio_compute_timeout(AioContext *ctx)
{
    int64_t timeout = aio_compute_bh_timeout(&ctx->bh_list, -1);
    if (timeout == 0) {
        return 0;
    }
    BHListSlice *s;
    ZSIMPLEQ_FOREACH(s, &ctx->bh_slice_list, next) {
        timeout = aio_compute_bh_timeout(&s->bh_list, timeout);
        if (timeout == 0) {
            return 0;
        }
    }
    int64_t deadline = timerlistgroup_deadline_ns(&ctx->tlg);
    if (deadline == 0) {
        return 0;
    }
    return zuvo_soonest_timeout(timeout, deadline);
}

static bool aio_bh_list_has_work(BHList *head)
{
    ZUVOBH *bh;
    ZUVO_BH_FOREACH(bh, head) {
        if (aio_bh_is_runnable(zatomic_read(&bh->flags))) {
            return true;
        }
    }
    return false;
}

// ---- GLib source functions ----

static gboolean aio_ctx_prepare(GSource *source, gint *timeout)
{
    AioContext *ctx = reinterpret_cast<AioContext *>(source);

    zatomic_set(&ctx->notify_me, zatomic_read(&ctx->notify_me) | 1);
    // Publish notify_me before computing the time-out, so a concurrent
    // aio_notify either is seen here or signals the event.
    smp_mb();

    *timeout = zuvo_timeout_ns_to_ms(aio_compute_timeout(ctx));
    // An aio_notify from before the announcement signalled nothing: do not
    // sleep on it (check accepts it).
    if (zatomic_read(&ctx->notified)) {
        *timeout = 0;
    }
    if (aio_prepare(ctx)) {
        *timeout = 0;
        return TRUE;
    }
    return *timeout == 0;
}

// The GLib wait is over: aio_notify need not signal the event any more, and
// the notification that kept this iteration from sleeping is taken.
static void aio_ctx_wait_done(AioContext *ctx)
{
    zatomic_set(&ctx->notify_me, zatomic_read(&ctx->notify_me) & ~1u);
    aio_notify_accept(ctx);
}

static gboolean aio_ctx_check(GSource *source)
{
    AioContext *ctx = reinterpret_cast<AioContext *>(source);

    aio_ctx_wait_done(ctx);

    if (aio_bh_list_has_work(&ctx->bh_list)) {
        return TRUE;
    }
    BHListSlice *s;
    ZSIMPLEQ_FOREACH(s, &ctx->bh_slice_list, next) {
        if (aio_bh_list_has_work(&s->bh_list)) {
            return TRUE;
        }
    }
    return aio_pending(ctx) || timerlistgroup_deadline_ns(&ctx->tlg) == 0;
}

static gboolean aio_ctx_dispatch(GSource *source, GSourceFunc callback, gpointer)
{
    AioContext *ctx = reinterpret_cast<AioContext *>(source);

    assert(callback == ((void *)0));
    // GLib skips check for a source whose prepare said it was ready: a
    // notification seen there would otherwise stay set, and every later
    // prepare would refuse to sleep.
    aio_ctx_wait_done(ctx);
    aio_dispatch(ctx);
    return TRUE;
}

static void aio_ctx_finalize(GSource *source)
{
    AioContext *ctx = reinterpret_cast<AioContext *>(source);

    if (!ctx->initialized) {
        return;
    }

    thread_pool_free_aio(ctx->thread_pool);
    ctx->thread_pool = nullptr;

    assert(ZSLIST_EMPTY(&ctx->scheduled_coroutines));
    zuvo_bh_delete(ctx->co_schedule_bh);

    // There must be no aio_bh_poll() calls going on.
    assert(ZSIMPLEQ_EMPTY(&ctx->bh_slice_list));

    unsigned flags;
    ZUVOBH *bh;
    while ((bh = aio_bh_dequeue(&ctx->bh_list, &flags))) {
        // A bottom half that is not deleted is a leak: nobody will run it.
        if (unlikely(!(flags & BH_DELETED))) {
            fprintf(stderr, "%s: BH '%s' leaked, aborting...\n", __func__, bh->name);
            abort();
        }
        g_free(bh);
    }

    aio_set_event_notifier(ctx, &ctx->notifier, nullptr, nullptr, nullptr);
    event_notifier_cleanup(&ctx->notifier);
    zuvo_rec_mutex_destroy(&ctx->lock);
    zuvo_lockcnt_destroy(&ctx->list_lock);
    timerlistgroup_deinit(&ctx->tlg);
    unregister_aiocontext(ctx);
    aio_context_destroy(ctx);
}

static GSourceFuncs aio_source_funcs = {
    aio_ctx_prepare,
    aio_ctx_check,
    aio_ctx_dispatch,
    aio_ctx_finalize,
    nullptr,
    nullptr,
};

GSource *aio_get_g_source(AioContext *ctx)
{
    g_source_ref(&ctx->source);
    return &ctx->source;
}

ThreadPoolAio *aio_get_thread_pool(AioContext *ctx)
{
    if (!ctx->thread_pool) {
        ctx->thread_pool = thread_pool_new_aio(ctx);
    }
    return ctx->thread_pool;
}

// ---- notification ----

// Wakes the context's current wait, or makes its next one return at once:
// a waiter announces itself in notify_me and then reads `notified`, so
// either it sees the flag or this call sees the waiter and signals.
void aio_notify(AioContext *ctx)
{
    // Publish the work and `notified` before reading notify_me; pairs with
    // the barrier after a waiter announces itself.
    zatomic_set(&ctx->notified, true);
    smp_mb();
    if (zatomic_read(&ctx->notify_me)) {
        event_notifier_set(&ctx->notifier);
    }
}

void aio_notify_accept(AioContext *ctx)
{
    zatomic_set(&ctx->notified, false);
    smp_mb();
}

static void aio_timerlist_notify(void *opaque, ZUVOClockType)
{
    aio_notify(static_cast<AioContext *>(opaque));
}

static void aio_context_notifier_cb(EventNotifier *e)
{
    event_notifier_test_and_clear(e);
}

// ---- coroutines in contexts ----

static void co_schedule_bh_cb(void *opaque)
{
    AioContext *ctx = static_cast<AioContext *>(opaque);
    ZSLIST_HEAD(, Coroutine) straight, reversed;

    ZSLIST_MOVE_ATOMIC(&reversed, &ctx->scheduled_coroutines);
    ZSLIST_INIT(&straight);

    // The stack holds the newest first; enter in scheduling order.
    while (!ZSLIST_EMPTY(&reversed)) {
        Coroutine *co = ZSLIST_FIRST(&reversed);
        ZSLIST_REMOVE_HEAD(&reversed, co_scheduled_next);
        ZSLIST_INSERT_HEAD(&straight, co, co_scheduled_next);
    }

    while (!ZSLIST_EMPTY(&straight)) {
        Coroutine *co = ZSLIST_FIRST(&straight);
        trace_aio_co_schedule_bh_cb(ctx, co);
        ZSLIST_REMOVE_HEAD(&straight, co_scheduled_next);

        // Clear the mark only now, so the coroutine cannot be scheduled
        // again while it still sits on this list.
        zatomic_set(&co->scheduled, nullptr);
        zuvo_aio_coroutine_enter(ctx, co);
    }
}

void aio_co_schedule(AioContext *ctx, Coroutine *co)
{
    trace_aio_co_schedule(ctx, co);
    const char *scheduled = zatomic_cmpxchg(&co->scheduled, (const char *)nullptr, (const char *)__func__);

    if (scheduled) {
        fprintf(stderr, "%s: Co-routine was already scheduled in '%s'\n", __func__, scheduled);
        abort();
    }

    // The context must outlive the bottom half that enters the coroutine.
    aio_context_ref(ctx);
    ZSLIST_INSERT_HEAD_ATOMIC(&ctx->scheduled_coroutines, co, co_scheduled_next);
    zuvo_bh_schedule(ctx->co_schedule_bh);
    aio_context_unref(ctx);
}

typedef struct AioCoRescheduleSelf {
    Coroutine *co = nullptr;
    AioContext *new_ctx = nullptr;
} AioCoRescheduleSelf;

static void aio_co_reschedule_self_bh(void *opaque)
{
    AioCoRescheduleSelf *data = static_cast<AioCoRescheduleSelf *>(opaque);
    aio_co_schedule(data->new_ctx, data->co);
}

void coroutine_fn aio_co_reschedule_self(AioContext *new_ctx)
{
    AioContext *old_ctx = zuvo_get_current_aio_context();

    if (old_ctx != new_ctx) {
        AioCoRescheduleSelf data = {
            .co = zuvo_coroutine_self(),
            .new_ctx = new_ctx,
        };
        // Scheduling only after the yield keeps the coroutine from being
        // entered in NEW_CTX while it is still running here.
        aio_bh_schedule_oneshot(old_ctx, aio_co_reschedule_self_bh, &data);
        zuvo_coroutine_yield();
        // We are in new_ctx now.
    }
}

void aio_co_wake(Coroutine *co)
{
    // Read the context the coroutine last ran in after any wake-up setup.
    smp_rmb();
    AioContext *ctx = zatomic_read(&co->ctx);
    aio_co_enter(ctx, co);
}

void aio_co_enter(AioContext *ctx, Coroutine *co)
{
    if (ctx != zuvo_get_current_aio_context()) {
        aio_co_schedule(ctx, co);
        return;
    }

    if (zuvo_in_coroutine()) {
        Coroutine *self = zuvo_coroutine_self();
        assert(self != co);
        ZSIMPLEQ_INSERT_TAIL(&self->co_queue_wakeup, co, co_queue_next);
    } else {
        zuvo_aio_coroutine_enter(ctx, co);
    }
}

// ---- contexts ----

AioContext *aio_context_new(Error **errp)
{
    AioContext *ctx = reinterpret_cast<AioContext *>(
        g_source_new(&aio_source_funcs, sizeof(AioContext)));
    ZSLIST_INIT(&ctx->bh_list);
    ZSIMPLEQ_INIT(&ctx->bh_slice_list);
    aio_context_setup(ctx);

    int ret = event_notifier_init(&ctx->notifier, false);
    if (ret < 0) {
        error_setg_errno(errp, -ret, "Failed to initialize event notifier");
        g_source_destroy(&ctx->source);
        g_source_unref(&ctx->source);
        return nullptr;
    }
    g_source_set_can_recurse(&ctx->source, true);
    zuvo_lockcnt_init(&ctx->list_lock);

    ctx->co_schedule_bh = aio_bh_new(ctx, co_schedule_bh_cb, ctx);
    ZSLIST_INIT(&ctx->scheduled_coroutines);

    aio_set_event_notifier(ctx, &ctx->notifier, aio_context_notifier_cb, nullptr, nullptr);

    ctx->thread_pool = nullptr;
    zuvo_rec_mutex_init(&ctx->lock);
    timerlistgroup_init(&ctx->tlg, aio_timerlist_notify, ctx);

    ctx->thread_pool_min = 0;
    ctx->thread_pool_max = THREAD_POOL_MAX_THREADS_DEFAULT;

    ctx->poll_max_ns = 0;
    ctx->poll_grow = 0;
    ctx->poll_shrink = 0;
    ctx->aio_max_batch = 0;

    register_aiocontext(ctx);
    ctx->initialized = true;
    return ctx;
}

void aio_context_ref(AioContext *ctx)
{
    g_source_ref(&ctx->source);
}

void aio_context_unref(AioContext *ctx)
{
    g_source_unref(&ctx->source);
}

void aio_context_set_thread_pool_params(AioContext *ctx, int64_t min, int64_t max, Error **errp)
{
    if (min > max || max <= 0 || min < 0 || min > INT_MAX || max > INT_MAX) {
        error_setg(errp, "bad thread-pool-min/thread-pool-max values");
        return;
    }
    ctx->thread_pool_min = (int)min;
    ctx->thread_pool_max = (int)max;
    if (ctx->thread_pool) {
        thread_pool_update_params(ctx->thread_pool, ctx);
    }
}

AioContext *zuvo_get_current_aio_context(void)
{
    if (my_aiocontext) {
        return my_aiocontext;
    }
    if (bzl_locked()) {
        // Possibly in a vCPU thread.
        return zuvo_get_aio_context();
    }
    return nullptr;
}

static AioContext *get_my_aiocontext(void)
{
    return my_aiocontext;
}

void zuvo_set_current_aio_context(AioContext *ctx)
{
    assert(!get_my_aiocontext());
    my_aiocontext = ctx;
}

bool in_aio_context_home_thread(AioContext *ctx)
{
    if (ctx == my_aiocontext) {
        return true;
    }
    return ctx == zuvo_get_aio_context() && bzl_locked();
}

// ---- waiting ----

static void dummy_bh_cb(void *) {}

void aio_wait_kick(void)
{
    // Pairs with the increment of num_waiters before the waiter's check.
    smp_mb();
    if (zatomic_read(&global_aio_wait.num_waiters)) {
        aio_bh_schedule_oneshot(zuvo_get_aio_context(), dummy_bh_cb, nullptr);
    }
}

typedef struct AioWaitBHData {
    bool done = false;
    ZEMUBHFunc *cb = nullptr;
    void *opaque = nullptr;
} AioWaitBHData;

static void aio_wait_bh(void *opaque)
{
    AioWaitBHData *data = static_cast<AioWaitBHData *>(opaque);

    data->cb(data->opaque);
    // The waiter's record is on its stack: it may go as soon as this is seen.
    zatomic_store_release(&data->done, true);
    aio_wait_kick();
}

void aio_wait_bh_oneshot(AioContext *ctx, ZEMUBHFunc *cb, void *opaque)
{
    AioWaitBHData data = {
        .done = false,
        .cb = cb,
        .opaque = opaque,
    };

    assert(zuvo_get_current_aio_context() == zuvo_get_aio_context());
    aio_bh_schedule_oneshot(ctx, aio_wait_bh, &data);
    AIO_WAIT_WHILE(ctx, !zatomic_load_acquire(&data.done));
}

// ---- control blocks ----

void *zuvo_aio_get(const AIOCBInfo *aiocb_info, BlockDriverState *bs, BlockCompletionFunc *cb,
                   void *opaque)
{
    BlockAIOCB *acb = static_cast<BlockAIOCB *>(g_malloc0(aiocb_info->aiocb_size));
    acb->aiocb_info = aiocb_info;
    acb->bs = bs;
    acb->cb = cb;
    acb->opaque = opaque;
    acb->refcnt = 1;
    return acb;
}

void zuvo_aio_ref(void *p)
{
    BlockAIOCB *acb = static_cast<BlockAIOCB *>(p);
    acb->refcnt++;
}

void zuvo_aio_unref(void *p)
{
    BlockAIOCB *acb = static_cast<BlockAIOCB *>(p);
    assert(acb->refcnt > 0);
    if (--acb->refcnt == 0) {
        g_free(acb);
    }
}
