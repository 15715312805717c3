// Coroutine core: creating, entering, yielding, and the pools that recycle
// coroutine records in batches of 128, per thread and process-wide.
#include "util/osdep.h"
#include "util/coroutine.h"
#include "util/coroutine_int.h"
#include "util/aio.h"
#include "util/atomic.h"
#include "util/notify.h"
#include "util/thread.h"
#include "trace/trace-util.h"

namespace {

constexpr unsigned COROUTINE_POOL_BATCH_MAX_SIZE = 128;

struct CoroutinePoolBatch {
    ZSLIST_ENTRY(CoroutinePoolBatch) next = {};
    ZSLIST_HEAD(, Coroutine) list = {};
    unsigned size = 0;
};

typedef ZSLIST_HEAD(, CoroutinePoolBatch) CoroutinePool;

// Process-wide state is trivially destructible: exit paths must not free
// what other threads still use.
CoroutinePool global_pool;
unsigned global_pool_size;
unsigned global_pool_max_size = COROUTINE_POOL_BATCH_MAX_SIZE;
unsigned global_pool_hard_max_size;
ZuvoMutex global_pool_lock;

thread_local CoroutinePool local_pool;
thread_local Notifier local_pool_cleanup_notifier;

CoroutinePoolBatch *coroutine_pool_batch_new(void)
{
    CoroutinePoolBatch *batch = g_new(CoroutinePoolBatch, 1);
    *batch = CoroutinePoolBatch{};
    return batch;
}

void coroutine_pool_batch_delete(CoroutinePoolBatch *batch)
{
    Coroutine *co, *tmp;
    ZSLIST_FOREACH_SAFE(co, &batch->list, pool_next, tmp) {
        ZSLIST_REMOVE_HEAD(&batch->list, pool_next);
        zuvo_coroutine_delete(co);
    }
    g_free(batch);
}

void local_pool_cleanup(Notifier *, void *)
{
    CoroutinePoolBatch *batch, *tmp;
    ZSLIST_FOREACH_SAFE(batch, &local_pool, next, tmp) {
        ZSLIST_REMOVE_HEAD(&local_pool, next);
        coroutine_pool_batch_delete(batch);
    }
}

void local_pool_cleanup_init_once(void)
{
    if (!local_pool_cleanup_notifier.notify) {
        local_pool_cleanup_notifier.notify = local_pool_cleanup;
        zuvo_thread_atexit_add(&local_pool_cleanup_notifier);
    }
}

Coroutine *coroutine_pool_get_local(void)
{
    CoroutinePoolBatch *batch = ZSLIST_FIRST(&local_pool);
    if (!batch) {
        return nullptr;
    }
    Coroutine *co = ZSLIST_FIRST(&batch->list);
    ZSLIST_REMOVE_HEAD(&batch->list, pool_next);
    batch->size--;
    if (batch->size == 0) {
        ZSLIST_REMOVE_HEAD(&local_pool, next);
        coroutine_pool_batch_delete(batch);
    }
    return co;
}

void coroutine_pool_refill_local(void)
{
    zuvo_mutex_lock(&global_pool_lock);
    CoroutinePoolBatch *batch = ZSLIST_FIRST(&global_pool);
    if (batch) {
        ZSLIST_REMOVE_HEAD(&global_pool, next);
        global_pool_size -= batch->size;
    }
    zuvo_mutex_unlock(&global_pool_lock);

    if (batch) {
        ZSLIST_INSERT_HEAD(&local_pool, batch, next);
        local_pool_cleanup_init_once();
    }
}

// Hands a full batch to the process pool, or frees it when that is full.
void coroutine_pool_put_global(CoroutinePoolBatch *batch)
{
    zuvo_mutex_lock(&global_pool_lock);
    unsigned max = MIN(global_pool_max_size, global_pool_hard_max_size);
    if (global_pool_size < max) {
        ZSLIST_INSERT_HEAD(&global_pool, batch, next);
        global_pool_size += batch->size;
        batch = nullptr;
    }
    zuvo_mutex_unlock(&global_pool_lock);

    if (batch) {
        coroutine_pool_batch_delete(batch);
    }
}

Coroutine *coroutine_pool_get(void)
{
    Coroutine *co = coroutine_pool_get_local();
    if (!co) {
        coroutine_pool_refill_local();
        co = coroutine_pool_get_local();
    }
    return co;
}

void coroutine_pool_put(Coroutine *co)
{
    CoroutinePoolBatch *batch = ZSLIST_FIRST(&local_pool);

    if (!batch) {
        batch = coroutine_pool_batch_new();
        ZSLIST_INSERT_HEAD(&local_pool, batch, next);
        local_pool_cleanup_init_once();
    }

    if (batch->size >= COROUTINE_POOL_BATCH_MAX_SIZE) {
        // A thread keeps up to two batches before it hands full ones on.
        if (ZSLIST_NEXT(batch, next)) {
            ZSLIST_REMOVE_HEAD(&local_pool, next);
            coroutine_pool_put_global(batch);
        }
        batch = coroutine_pool_batch_new();
        ZSLIST_INSERT_HEAD(&local_pool, batch, next);
    }

    ZSLIST_INSERT_HEAD(&batch->list, co, pool_next);
    batch->size++;
}

} // namespace

ZUVO_CONSTRUCTOR(zuvo_coroutine_init)
{
    zuvo_mutex_init(&global_pool_lock);
    global_pool_hard_max_size = 0xffffffffu;
}

Coroutine *zuvo_coroutine_create(CoroutineEntry *entry, void *opaque)
{
    Coroutine *co = coroutine_pool_get();
    if (!co) {
        co = zuvo_coroutine_new();
    }
    co->entry = entry;
    co->entry_arg = opaque;
    ZSIMPLEQ_INIT(&co->co_queue_wakeup);
    return co;
}

void zuvo_aio_coroutine_enter(AioContext *ctx, Coroutine *co)
{
    CoroutineQueue pending = ZSIMPLEQ_HEAD_INITIALIZER(pending);
    Coroutine *from = zuvo_coroutine_self();

    ZSIMPLEQ_INSERT_TAIL(&pending, co, co_queue_next);

    // Run CO and, depth first, everything it woke while it ran.
    while (!ZSIMPLEQ_EMPTY(&pending)) {
        Coroutine *to = ZSIMPLEQ_FIRST(&pending);
        ZSIMPLEQ_REMOVE_HEAD(&pending, co_queue_next);

        trace_zuvo_aio_coroutine_enter(ctx, from, to, to->entry_arg);

        const char *scheduled = zatomic_read(&to->scheduled);
        if (scheduled) {
            fprintf(stderr, "%s: Co-routine was already scheduled in '%s'\n", __func__,
                    scheduled);
            abort();
        }
        if (to->caller) {
            fprintf(stderr, "Co-routine re-entered recursively\n");
            abort();
        }

        to->caller = from;
        to->ctx = ctx;
        // Store ctx before anything in the coroutine can read it elsewhere.
        smp_wmb();

        CoroutineAction ret = zuvo_coroutine_switch(from, to, COROUTINE_ENTER);

        // Those woken by TO run next, before older pending ones.
        ZSIMPLEQ_CONCAT(&to->co_queue_wakeup, &pending);
        ZSIMPLEQ_CONCAT(&pending, &to->co_queue_wakeup);

        switch (ret) {
        case COROUTINE_YIELD:
            break;
        case COROUTINE_TERMINATE:
            assert(!to->locks_held);
            trace_zuvo_coroutine_terminate(to);
            to->caller = nullptr;
            coroutine_pool_put(to);
            break;
        default:
            abort();
        }
    }
}

void zuvo_coroutine_enter(Coroutine *co)
{
    zuvo_aio_coroutine_enter(zuvo_get_current_aio_context(), co);
}

void zuvo_coroutine_enter_if_inactive(Coroutine *co)
{
    if (!zuvo_coroutine_entered(co)) {
        zuvo_coroutine_enter(co);
    }
}

void coroutine_fn zuvo_coroutine_yield(void)
{
    Coroutine *self = zuvo_coroutine_self();
    Coroutine *to = self->caller;

    trace_zuvo_coroutine_yield(self, to);

    if (!to) {
        fprintf(stderr, "Co-routine is yielding to no one\n");
        abort();
    }

    self->caller = nullptr;
    zuvo_coroutine_switch(self, to, COROUTINE_YIELD);
}

bool zuvo_coroutine_entered(Coroutine *co)
{
    return co->caller;
}

AioContext *zuvo_coroutine_get_aio_context(Coroutine *co)
{
    return co->ctx;
}

void zuvo_coroutine_inc_pool_size(unsigned int additional_pool_size)
{
    zuvo_mutex_lock(&global_pool_lock);
    global_pool_max_size += additional_pool_size;
    zuvo_mutex_unlock(&global_pool_lock);
}

void zuvo_coroutine_dec_pool_size(unsigned int removing_pool_size)
{
    zuvo_mutex_lock(&global_pool_lock);
    global_pool_max_size -= removing_pool_size;
    zuvo_mutex_unlock(&global_pool_lock);
}
