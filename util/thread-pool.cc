// Worker pools.  A context's pool takes requests on the context's thread,
// runs them on detached "worker" threads and completes them back on that
// thread in a bottom half; the pool's lock is never held while a worker
// runs a request.  The generic pool wraps a GLib thread pool.
#include "util/osdep.h"
#include "util/thread-pool.h"
#include "util/aio.h"
#include "util/atomic.h"
#include "util/coroutine.h"
#include "util/defer-call.h"
#include "util/thread.h"
#include "trace/trace-util.h"

typedef enum ThreadState {
    THREAD_QUEUED = 0,
    THREAD_ACTIVE = 1,
    THREAD_DONE = 2,
} ThreadState;

typedef struct ThreadPoolElementAio ThreadPoolElementAio;
struct ThreadPoolElementAio {
    BlockAIOCB common = {};
    ThreadPoolAio *pool = nullptr;
    ThreadPoolFunc *func = nullptr;
    void *arg = nullptr;
    // Written by the worker: ret before state becomes DONE.
    ThreadState state = THREAD_QUEUED;
    int ret = 0;
    ZTAILQ_ENTRY(ThreadPoolElementAio) reqs = {};
    ZLIST_ENTRY(ThreadPoolElementAio) all = {};
};

static_assert(std::is_standard_layout_v<ThreadPoolElementAio>);
static_assert(offsetof(ThreadPoolElementAio, common) == 0);

struct ThreadPoolAio {
    AioContext *ctx = nullptr;
    ZUVOBH *completion_bh = nullptr;
    ZuvoMutex lock = {};
    ZuvoCond worker_stopped = {};
    ZuvoCond request_cond = {};
    ZUVOBH *new_thread_bh = nullptr;

    // Owned by the context's thread.
    ZLIST_HEAD(, ThreadPoolElementAio) head = {};

    // The rest under lock.
    ZTAILQ_HEAD(, ThreadPoolElementAio) request_list = {};
    int cur_threads = 0;
    int idle_threads = 0;
    int new_threads = 0;
    int pending_threads = 0;
    int min_threads = 0;
    int max_threads = 0;
};

static void *worker_thread(void *opaque);

// Creates one worker if some are still to be created; the lock is held.
static void spawn_thread_locked(ThreadPoolAio *pool)
{
    if (pool->new_threads) {
        pool->new_threads--;
        pool->pending_threads++;
        ZuvoThread t;
        zuvo_thread_create(&t, "worker", worker_thread, pool, ZUVO_THREAD_DETACHED);
    }
}

static void spawn_thread_bh_fn(void *opaque)
{
    ThreadPoolAio *pool = static_cast<ThreadPoolAio *>(opaque);

    zuvo_mutex_lock(&pool->lock);
    spawn_thread_locked(pool);
    zuvo_mutex_unlock(&pool->lock);
}

// Workers are created one after another, each new one creating the next;
// the first from the context's thread.  The lock is held.
static void spawn_thread(ThreadPoolAio *pool)
{
    pool->cur_threads++;
    pool->new_threads++;
    if (!pool->pending_threads) {
        zuvo_bh_schedule(pool->new_thread_bh);
    }
}

static void *worker_thread(void *opaque)
{
    ThreadPoolAio *pool = static_cast<ThreadPoolAio *>(opaque);

    zuvo_mutex_lock(&pool->lock);
    pool->pending_threads--;
    spawn_thread_locked(pool);

    while (pool->cur_threads <= pool->max_threads) {
        if (ZTAILQ_EMPTY(&pool->request_list)) {
            pool->idle_threads++;
            bool signalled = zuvo_cond_timedwait(&pool->request_cond, &pool->lock, 10000);
            pool->idle_threads--;
            if (!signalled && ZTAILQ_EMPTY(&pool->request_list) &&
                pool->cur_threads > pool->min_threads) {
                // Idle workers above the minimum leave after 10 s.
                break;
            }
            continue;
        }

        ThreadPoolElementAio *req = ZTAILQ_FIRST(&pool->request_list);
        ZTAILQ_REMOVE(&pool->request_list, req, reqs);
        zatomic_set(&req->state, THREAD_ACTIVE);
        zuvo_mutex_unlock(&pool->lock);

        int ret = req->func(req->arg);

        req->ret = ret;
        // Publishes ret with the state: the completion reads state first.
        zatomic_store_release(&req->state, THREAD_DONE);

        zuvo_bh_schedule(pool->completion_bh);
        zuvo_mutex_lock(&pool->lock);
    }

    pool->cur_threads--;
    zuvo_cond_signal(&pool->worker_stopped);

    // Another worker may have been woken for nothing: pass the wake on.
    zuvo_cond_signal(&pool->request_cond);
    zuvo_mutex_unlock(&pool->lock);
    return nullptr;
}

// Runs the callbacks of the finished requests.  The completion bottom half
// stays scheduled while a callback runs: it may poll the loop and wait for
// a request that finished at the same time.  QUIET keeps that from waking
// the loop's thread, for a caller that holds the context and cancels the
// bottom half itself.
static void thread_pool_complete_done(ThreadPoolAio *pool, bool quiet)
{
    defer_call_begin();
    bool restart;
    do {
        restart = false;
        ThreadPoolElementAio *elem, *next;
        ZLIST_FOREACH_SAFE(elem, &pool->head, all, next) {
            // Acquire pairs with the worker's release: ret is valid now.
            if (zatomic_load_acquire(&elem->state) != THREAD_DONE) {
                continue;
            }

            trace_thread_pool_complete_aio(pool, elem, elem->common.opaque, elem->ret);
            ZLIST_REMOVE(elem, all);

            if (elem->common.cb) {
                if (quiet) {
                    zuvo_bh_schedule_unnotified(pool->completion_bh);
                } else {
                    zuvo_bh_schedule(pool->completion_bh);
                }
                elem->common.cb(elem->common.opaque, elem->ret);
                zuvo_bh_cancel(pool->completion_bh);
                zuvo_aio_unref(elem);
                // The callback may have changed the list: walk it again.
                restart = true;
                break;
            }
            zuvo_aio_unref(elem);
        }
    } while (restart);
    defer_call_end();
}

static void thread_pool_completion_bh(void *opaque)
{
    thread_pool_complete_done(static_cast<ThreadPoolAio *>(opaque), false);
}

// ---- Completion at the end of a device access ----
// A vCPU's port or MMIO write that starts a read the host cache holds has
// the read done on the spot (paio_read_if_ready).  From the bottom half,
// its completion would wait for the main loop's thread: a wake-up through
// the context's event, then the BZL, which the vCPU still holds, while the
// guest idles waiting for the interrupt.  Inside such an access the pool
// keeps that bottom half scheduled without waking anyone and completes on
// this thread when the access ends, after the device's handler returned:
// the callback still never runs inside the submitting call, it runs under
// the BZL as from the bottom half, and a poll the handler makes (a drain)
// still finds the bottom half scheduled.
namespace
{
constinit thread_local bool device_access_open;
constinit thread_local ThreadPoolAio *device_access_pool;
} // namespace

void thread_pool_device_access_begin(void)
{
    device_access_open = true;
}

bool thread_pool_device_access_is_open(void)
{
    return device_access_open;
}

void thread_pool_device_access_end(void)
{
    device_access_open = false;
    ThreadPoolAio *pool = device_access_pool;
    if (!pool) {
        return;
    }
    device_access_pool = nullptr;
    // What a worker scheduled meanwhile is finished as well: the walk below
    // comes after this cancel and sees every request marked done before it.
    zuvo_bh_cancel(pool->completion_bh);
    thread_pool_complete_done(pool, true);
}

static void thread_pool_cancel(BlockAIOCB *acb)
{
    ThreadPoolElementAio *elem = reinterpret_cast<ThreadPoolElementAio *>(acb);
    ThreadPoolAio *pool = elem->pool;

    trace_thread_pool_cancel_aio(elem, elem->common.opaque);

    zuvo_mutex_lock(&pool->lock);
    // A running request goes on to its end; only a queued one is cancelled.
    if (zatomic_read(&elem->state) == THREAD_QUEUED) {
        ZTAILQ_REMOVE(&pool->request_list, elem, reqs);
        elem->ret = -ECANCELED;
        zatomic_set(&elem->state, THREAD_DONE);
        zuvo_bh_schedule(pool->completion_bh);
    }
    zuvo_mutex_unlock(&pool->lock);
}

static const AIOCBInfo thread_pool_aiocb_info = {
    .cancel_async = thread_pool_cancel,
    .aiocb_size = sizeof(ThreadPoolElementAio),
};

BlockAIOCB *thread_pool_submit_aio(ThreadPoolFunc *func, void *arg, BlockCompletionFunc *cb,
                                   void *opaque)
{
    AioContext *ctx = zuvo_get_current_aio_context();
    ThreadPoolAio *pool = aio_get_thread_pool(ctx);

    // Completions run in the submitting context.
    assert(pool->ctx == zuvo_get_current_aio_context());

    ThreadPoolElementAio *req = static_cast<ThreadPoolElementAio *>(
        zuvo_aio_get(&thread_pool_aiocb_info, nullptr, cb, opaque));
    req->func = func;
    req->arg = arg;
    req->state = THREAD_QUEUED;
    req->pool = pool;

    ZLIST_INSERT_HEAD(&pool->head, req, all);

    trace_thread_pool_submit_aio(pool, req, arg);

    zuvo_mutex_lock(&pool->lock);
    if (pool->idle_threads == 0 && pool->cur_threads < pool->max_threads) {
        spawn_thread(pool);
    }
    ZTAILQ_INSERT_TAIL(&pool->request_list, req, reqs);
    // Only a sleeping worker needs a wake-up: the others look at the list
    // under the lock before they sleep.
    bool wake = pool->idle_threads > 0;
    zuvo_mutex_unlock(&pool->lock);
    if (wake) {
        zuvo_cond_signal(&pool->request_cond);
    }
    return &req->common;
}

BlockAIOCB *thread_pool_complete_aio(int ret, BlockCompletionFunc *cb, void *opaque)
{
    ThreadPoolAio *pool = aio_get_thread_pool(zuvo_get_current_aio_context());
    ThreadPoolElementAio *req = static_cast<ThreadPoolElementAio *>(
        zuvo_aio_get(&thread_pool_aiocb_info, nullptr, cb, opaque));
    req->ret = ret;
    req->state = THREAD_DONE;
    req->pool = pool;
    ZLIST_INSERT_HEAD(&pool->head, req, all);
    trace_thread_pool_submit_aio(pool, req, nullptr);
    if (device_access_open && (!device_access_pool || device_access_pool == pool)) {
        device_access_pool = pool;
        zuvo_bh_schedule_unnotified(pool->completion_bh);
        return &req->common;
    }
    zuvo_bh_schedule(pool->completion_bh);
    return &req->common;
}

typedef struct ThreadPoolCo {
    Coroutine *co = nullptr;
    int ret = -EINPROGRESS;
} ThreadPoolCo;

static void thread_pool_co_cb(void *opaque, int ret)
{
    ThreadPoolCo *co = static_cast<ThreadPoolCo *>(opaque);

    co->ret = ret;
    aio_co_wake(co->co);
}

int coroutine_fn thread_pool_submit_co(ThreadPoolFunc *func, void *arg)
{
    ThreadPoolCo tpc = {.co = zuvo_coroutine_self(), .ret = -EINPROGRESS};
    assert(zuvo_in_coroutine());
    thread_pool_submit_aio(func, arg, thread_pool_co_cb, &tpc);
    zuvo_coroutine_yield();
    return tpc.ret;
}

void thread_pool_update_params(ThreadPoolAio *pool, AioContext *ctx)
{
    zuvo_mutex_lock(&pool->lock);

    pool->min_threads = ctx->thread_pool_min;
    pool->max_threads = ctx->thread_pool_max;

    // Start at least the minimum at once.
    for (int i = pool->cur_threads; i < pool->min_threads; i++) {
        spawn_thread(pool);
    }

    // The excess exits as it finds itself above the maximum.
    for (int i = pool->cur_threads; i > pool->max_threads; i--) {
        zuvo_cond_signal(&pool->request_cond);
    }

    zuvo_mutex_unlock(&pool->lock);
}

ThreadPoolAio *thread_pool_new_aio(AioContext *ctx)
{
    if (!ctx) {
        ctx = zuvo_get_aio_context();
    }

    ThreadPoolAio *pool = g_new0(ThreadPoolAio, 1);
    *pool = ThreadPoolAio{};
    pool->ctx = ctx;
    pool->completion_bh = aio_bh_new(ctx, thread_pool_completion_bh, pool);
    zuvo_mutex_init(&pool->lock);
    zuvo_cond_init(&pool->worker_stopped);
    zuvo_cond_init(&pool->request_cond);
    pool->new_thread_bh = aio_bh_new(ctx, spawn_thread_bh_fn, pool);

    ZLIST_INIT(&pool->head);
    ZTAILQ_INIT(&pool->request_list);

    thread_pool_update_params(pool, ctx);
    return pool;
}

void thread_pool_free_aio(ThreadPoolAio *pool)
{
    if (!pool) {
        return;
    }

    assert(((&pool->head)->lh_first == ((void *)0)));

    zuvo_mutex_lock(&pool->lock);

    // Stop new threads from spawning.
    zuvo_bh_delete(pool->new_thread_bh);
    pool->cur_threads -= pool->new_threads;
    pool->new_threads = 0;

    // Wait for worker threads to terminate.
    pool->max_threads = 0;
    zuvo_cond_broadcast(&pool->request_cond);
    while (pool->cur_threads > 0) {
        zuvo_cond_wait(&pool->worker_stopped, &pool->lock);
    }

    zuvo_mutex_unlock(&pool->lock);

    zuvo_bh_delete(pool->completion_bh);
    zuvo_cond_destroy(&pool->worker_stopped);
    zuvo_cond_destroy(&pool->request_cond);
    zuvo_mutex_destroy(&pool->lock);
    g_free(pool);
}

// ---- the generic pool ----

struct ThreadPool {
    GThreadPool *t = nullptr;
    size_t cur_work = 0;
    ZuvoMutex cur_work_lock = {};
    ZuvoCond all_finished_cond = {};
};

// GLib hands an element to a worker through its own queue, whose locking
// is not ours to see: `func` is stored last with release and read first
// with acquire, so the element (and the pool) reach the worker complete.
typedef struct ThreadPoolElement {
    GFunc func = nullptr;
    void *opaque = nullptr;
    GDestroyNotify opaque_destroy = nullptr;
} ThreadPoolElement;

static void thread_pool_func(gpointer data, gpointer user_data)
{
    ThreadPool *pool = static_cast<ThreadPool *>(user_data);
    ThreadPoolElement *el = static_cast<ThreadPoolElement *>(data);

    GFunc func = zatomic_load_acquire(&el->func);
    func(el->opaque, nullptr);

    if (el->opaque_destroy) {
        el->opaque_destroy(el->opaque);
    }

    zuvo_mutex_lock(&pool->cur_work_lock);
    assert(pool->cur_work > 0);
    pool->cur_work--;
    if (pool->cur_work == 0) {
        zuvo_cond_signal(&pool->all_finished_cond);
    }
    zuvo_mutex_unlock(&pool->cur_work_lock);

    g_free(el);
}

ThreadPool *thread_pool_new(void)
{
    ThreadPool *pool = g_new0(ThreadPool, 1);
    *pool = ThreadPool{};

    zuvo_mutex_init(&pool->cur_work_lock);
    zuvo_cond_init(&pool->all_finished_cond);

    pool->t = g_thread_pool_new(thread_pool_func, pool, 0, TRUE, nullptr);
    // GLib would give up silently; a missing pool is a broken invariant.
    assert(pool->t);
    return pool;
}

void thread_pool_free(ThreadPool *pool)
{
    // Queued items still run; the call waits for them.
    g_thread_pool_free(pool->t, FALSE, TRUE);
    // The workers' last touch of the pool is under cur_work_lock: taking it
    // once orders their unlocks before the pool goes away.
    thread_pool_wait(pool);

    zuvo_cond_destroy(&pool->all_finished_cond);
    zuvo_mutex_destroy(&pool->cur_work_lock);
    g_free(pool);
}

void thread_pool_submit(ThreadPool *pool, GFunc func, void *opaque, GDestroyNotify opaque_destroy)
{
    ThreadPoolElement *el = g_new0(ThreadPoolElement, 1);
    el->opaque = opaque;
    el->opaque_destroy = opaque_destroy;
    zatomic_store_release(&el->func, func);

    zuvo_mutex_lock(&pool->cur_work_lock);
    pool->cur_work++;
    zuvo_mutex_unlock(&pool->cur_work_lock);

    // Ignore the return value: it fails only when the pool is exclusive and
    // creating its first thread failed, which GLib reports as fatal.
    g_thread_pool_push(pool->t, el, nullptr);
}

void thread_pool_submit_immediate(ThreadPool *pool, GFunc func, void *opaque,
                                  GDestroyNotify opaque_destroy)
{
    thread_pool_submit(pool, func, opaque, opaque_destroy);
    // Make sure an extra thread is available to start it at once.
    thread_pool_adjust_max_threads_to_work(pool);
}

void thread_pool_wait(ThreadPool *pool)
{
    zuvo_mutex_lock(&pool->cur_work_lock);
    while (pool->cur_work > 0) {
        zuvo_cond_wait(&pool->all_finished_cond, &pool->cur_work_lock);
    }
    zuvo_mutex_unlock(&pool->cur_work_lock);
}

bool thread_pool_set_max_threads(ThreadPool *pool, int max_threads)
{
    assert(max_threads > 0);
    return g_thread_pool_set_max_threads(pool->t, max_threads, nullptr);
}

bool thread_pool_adjust_max_threads_to_work(ThreadPool *pool)
{
    zuvo_mutex_lock(&pool->cur_work_lock);
    bool ret = thread_pool_set_max_threads(pool, MAX(pool->cur_work, (size_t)1));
    zuvo_mutex_unlock(&pool->cur_work_lock);
    return ret;
}
