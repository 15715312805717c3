// Event-loop contexts: socket and event handlers, bottom halves, a timer-list
// group, scheduled coroutines and a worker pool.  Every context is a GLib
// source, so the main loop runs the main context inside GLib's default main
// context; other threads call aio_poll on their own context directly.
#pragma once

#include "util/osdep.h"
#include "util/queue.h"
#include "util/thread.h"
#include "util/lockcnt.h"
#include "util/timer.h"
#include "util/event-notifier.h"
#include "util/reentrancy-guard.h"

typedef struct Error Error;
typedef struct Coroutine Coroutine;
typedef struct AioHandler AioHandler;
typedef struct ThreadPoolAio ThreadPoolAio;
typedef struct BdrvGraphRWlock BdrvGraphRWlock;
typedef struct BlockDriverState BlockDriverState;
typedef struct AioContext AioContext;

typedef void ZEMUBHFunc(void *opaque);
typedef void IOHandler(void *opaque);
typedef bool AioPollFn(void *opaque);
typedef void BlockCompletionFunc(void *opaque, int ret);


// Bottom-half flags.
enum {
    BH_PENDING = (1 << 0),   // on a list
    BH_SCHEDULED = (1 << 1), // to be run
    BH_DELETED = (1 << 2),   // to be freed
    BH_ONESHOT = (1 << 3),   // freed after running
    BH_IDLE = (1 << 4),      // runs within 10 ms, not progress
};

typedef struct ZUVOBH ZUVOBH;
struct ZUVOBH {
    AioContext *ctx = nullptr;
    const char *name = nullptr;
    ZEMUBHFunc *cb = nullptr;
    void *opaque = nullptr;
    ZSLIST_ENTRY(ZUVOBH) next = {};
    unsigned flags = 0;
    MemReentrancyGuard *reentrancy_guard = nullptr;
};

typedef ZSLIST_HEAD(, ZUVOBH) BHList;

typedef struct BHListSlice BHListSlice;
struct BHListSlice {
    BHList bh_list = {};
    ZSIMPLEQ_ENTRY(BHListSlice) next = {};
};

typedef ZLIST_HEAD(, AioHandler) AioHandlerList;

struct AioContext {
    GSource source = {};
    ZuvoRecMutex lock = {};
    BdrvGraphRWlock *bdrv_graph = nullptr;
    AioHandlerList aio_handlers = {};
    AioHandlerList deleted_aio_handlers = {};
    uint32_t notify_me = 0;
    ZuvoLockCnt list_lock = {};
    BHList bh_list = {};
    ZSIMPLEQ_HEAD(, BHListSlice) bh_slice_list = {};
    bool notified = false;
    EventNotifier notifier = {};
    ZSLIST_HEAD(, Coroutine) scheduled_coroutines = {};
    ZUVOBH *co_schedule_bh = nullptr;
    int thread_pool_min = 0;
    int thread_pool_max = 0;
    ThreadPoolAio *thread_pool = nullptr;
    ZUVOTimerListGroup tlg = {};
    int poll_disable_cnt = 0;
    int64_t poll_ns = 0;
    int64_t poll_max_ns = 0;
    int64_t poll_grow = 0;
    int64_t poll_shrink = 0;
    int64_t poll_weight = 0;
    int64_t aio_max_batch = 0;
    bool initialized = false;
    // Sockets beyond what one select set holds take turns: the next
    // readiness check starts at this live socket handler (0: the newest).
    unsigned select_start = 0;
    // The last blocking poll served due bottom halves without waiting on
    // the handles; the next one waits (owned by the home thread).
    bool wait_skipped = false;
};

// Asynchronous request control blocks.
typedef struct BlockAIOCB BlockAIOCB;
typedef struct AIOCBInfo {
    void (*cancel_async)(BlockAIOCB *acb) = nullptr;
    size_t aiocb_size = 0;
} AIOCBInfo;

struct BlockAIOCB {
    const AIOCBInfo *aiocb_info = nullptr;
    BlockDriverState *bs = nullptr;
    BlockCompletionFunc *cb = nullptr;
    void *opaque = nullptr;
    int refcnt = 0;
    // Callers of bdrv_aio_cancel() waiting for this request; each holds a
    // reference of its own.  A cancel may be nested in another's wait (a
    // bottom half run by the outer wait cancels the same request).
    int cancel_waiters = 0;
};

void *zuvo_aio_get(const AIOCBInfo *aiocb_info, BlockDriverState *bs, BlockCompletionFunc *cb,
                   void *opaque);
void zuvo_aio_unref(void *p);
void zuvo_aio_ref(void *p);

// Contexts.
AioContext *aio_context_new(Error **errp);
void aio_context_ref(AioContext *ctx);
void aio_context_unref(AioContext *ctx);
GSource *aio_get_g_source(AioContext *ctx);
ThreadPoolAio *aio_get_thread_pool(AioContext *ctx);
void aio_context_set_thread_pool_params(AioContext *ctx, int64_t min, int64_t max, Error **errp);
void aio_context_set_poll_params(AioContext *ctx, int64_t max_ns, int64_t grow, int64_t shrink,
                                 int64_t weight, Error **errp);
void aio_context_set_aio_params(AioContext *ctx, int64_t max_batch);
bool aio_context_setup(AioContext *ctx);
void aio_context_destroy(AioContext *ctx);

AioContext *zuvo_get_current_aio_context(void);
// The context the calling thread runs (set once per thread), or null.
extern constinit thread_local AioContext *my_aiocontext;
// zuvo_get_current_aio_context, with the common case (a thread that runs
// a context) inline.
static inline AioContext *zuvo_get_current_aio_context_inline(void)
{
    AioContext *ctx = my_aiocontext;
    return likely(ctx) ? ctx : zuvo_get_current_aio_context();
}
void zuvo_set_current_aio_context(AioContext *ctx);
bool in_aio_context_home_thread(AioContext *ctx);

// Loop steps.
void aio_notify(AioContext *ctx);
void aio_notify_accept(AioContext *ctx);
int64_t aio_compute_timeout(AioContext *ctx);
bool aio_prepare(AioContext *ctx);
bool aio_pending(AioContext *ctx);
void aio_dispatch(AioContext *ctx);
bool aio_poll(AioContext *ctx, bool blocking);

// Bottom halves.
ZUVOBH *aio_bh_new_full(AioContext *ctx, ZEMUBHFunc *cb, void *opaque, const char *name,
                        MemReentrancyGuard *reentrancy_guard);
#define aio_bh_new(ctx, cb, opaque) aio_bh_new_full((ctx), (cb), (opaque), (stringify(cb)), nullptr)
#define aio_bh_new_guarded(ctx, cb, opaque, guard)                                         \
    aio_bh_new_full((ctx), (cb), (opaque), (stringify(cb)), guard)
// Runs BH's callback now, under its re-entrancy guard; record/replay runs
// the bottom halves of its event queue through it.
void aio_bh_call(ZUVOBH *bh);
void aio_bh_schedule_oneshot_full(AioContext *ctx, ZEMUBHFunc *cb, void *opaque,
                                  const char *name);
#define aio_bh_schedule_oneshot(ctx, cb, opaque)                                           \
    aio_bh_schedule_oneshot_full((ctx), (cb), (opaque), (stringify(cb)))
int aio_bh_poll(AioContext *ctx);
void zuvo_bh_schedule(ZUVOBH *bh);
void zuvo_bh_schedule_idle(ZUVOBH *bh);
// Schedules BH without waking its context's loop; see async.cc for who may.
void zuvo_bh_schedule_unnotified(ZUVOBH *bh);
void zuvo_bh_cancel(ZUVOBH *bh);
void zuvo_bh_delete(ZUVOBH *bh);

// Handlers (the Windows back end: sockets and event objects only).
void aio_set_fd_handler(AioContext *ctx, int fd, IOHandler *io_read, IOHandler *io_write,
                        AioPollFn *io_poll, IOHandler *io_poll_ready, void *opaque);
void aio_set_event_notifier(AioContext *ctx, EventNotifier *notifier,
                            EventNotifierHandler *io_read, AioPollFn *io_poll,
                            EventNotifierHandler *io_poll_ready);
void aio_set_event_notifier_poll(AioContext *ctx, EventNotifier *notifier,
                                 EventNotifierHandler *io_poll_begin,
                                 EventNotifierHandler *io_poll_end);

// Coroutines in contexts.
void aio_co_schedule(AioContext *ctx, Coroutine *co);
void aio_co_enter(AioContext *ctx, Coroutine *co);
void aio_co_wake(Coroutine *co);
void aio_co_reschedule_self(AioContext *new_ctx);

// Waiting for another context.
typedef struct AioWait {
    unsigned num_waiters = 0;
} AioWait;
extern AioWait global_aio_wait;

void aio_wait_kick(void);
void aio_wait_bh_oneshot(AioContext *ctx, ZEMUBHFunc *cb, void *opaque);

// Polls until COND is false: CTX's own loop when the caller is its home
// thread, otherwise the main loop (from the main context only).
#define AIO_WAIT_WHILE(ctx_, cond)                                                         \
    ({                                                                                     \
        bool waited_ = false;                                                              \
        AioContext *ctx__ = (ctx_);                                                        \
        zatomic_inc(&global_aio_wait.num_waiters);                                         \
        if (ctx__ && in_aio_context_home_thread(ctx__)) {                                  \
            while ((cond)) {                                                               \
                aio_poll(ctx__, true);                                                     \
                waited_ = true;                                                            \
            }                                                                              \
        } else {                                                                           \
            assert(zuvo_get_current_aio_context() == zuvo_get_aio_context());             \
            while ((cond)) {                                                               \
                aio_poll(zuvo_get_aio_context(), true);                                    \
                waited_ = true;                                                            \
            }                                                                              \
        }                                                                                  \
        zatomic_dec(&global_aio_wait.num_waiters);                                         \
        waited_;                                                                           \
    })

AioContext *zuvo_get_aio_context(void);
