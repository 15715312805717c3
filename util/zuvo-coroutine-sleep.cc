// Coroutine sleeps, the shared counted resource and running a coroutine
// with a time limit.  A wake that comes before the sleep is remembered, so
// the sleep then returns at once.
#include "util/osdep.h"
#include "util/coroutine.h"
#include "util/coroutine_int.h"
#include "util/aio.h"
#include "util/atomic.h"
#include "util/lockable.h"
#include "util/thread.h"

static const char *const zuvo_co_sleep_ns__scheduled = "zuvo_co_sleep_ns";

// Marks a wake that came before the sleeper arrived.
static Coroutine *const CO_SLEEP_WOKEN_EARLY = reinterpret_cast<Coroutine *>(1);

void zuvo_co_sleep_wake(ZuvoCoSleep *w)
{
    Coroutine *co = zatomic_xchg(&w->to_wake, CO_SLEEP_WOKEN_EARLY);
    if (co && co != CO_SLEEP_WOKEN_EARLY) {
        // Pairs with the mark set by zuvo_co_sleep.
        const char *scheduled =
            zatomic_cmpxchg(&co->scheduled, zuvo_co_sleep_ns__scheduled, (const char *)nullptr);
        assert(scheduled == zuvo_co_sleep_ns__scheduled);
        aio_co_wake(co);
    }
}

static void co_sleep_cb(void *opaque)
{
    zuvo_co_sleep_wake(static_cast<ZuvoCoSleep *>(opaque));
}

void coroutine_fn zuvo_co_sleep(ZuvoCoSleep *w)
{
    Coroutine *co = zuvo_coroutine_self();

    const char *scheduled =
        zatomic_cmpxchg(&co->scheduled, (const char *)nullptr, zuvo_co_sleep_ns__scheduled);
    if (scheduled) {
        fprintf(stderr, "%s: Co-routine was already scheduled in '%s'\n", "zuvo_co_sleep",
                scheduled);
        abort();
    }

    Coroutine *prev = zatomic_cmpxchg(&w->to_wake, (Coroutine *)nullptr, co);
    if (prev == CO_SLEEP_WOKEN_EARLY) {
        zatomic_set(&w->to_wake, (Coroutine *)nullptr);
        zatomic_set(&co->scheduled, (const char *)nullptr);
        return;
    }
    assert(prev == ((void *)0));

    zuvo_coroutine_yield();
    zatomic_set(&w->to_wake, (Coroutine *)nullptr);
}

void coroutine_fn zuvo_co_sleep_ns_wakeable(ZuvoCoSleep *w, ZUVOClockType type, int64_t ns)
{
    AioContext *ctx = zuvo_get_current_aio_context();
    ZUVOTimer ts;

    timer_init_full(&ts, &ctx->tlg, type, SCALE_NS, 0, co_sleep_cb, w);
    timer_mod(&ts, zuvo_clock_get_ns(type) + ns);

    // The timer runs on this thread, so it cannot fire before we yield.
    zuvo_co_sleep(w);
    timer_del(&ts);
}

// ---- shared counted resource ----

struct SharedResource {
    uint64_t total = 0;
    uint64_t available = 0;
    CoQueue queue = {};
    ZuvoMutex lock = {};
};

SharedResource *shres_create(uint64_t total)
{
    SharedResource *s = g_new0(SharedResource, 1);
    *s = SharedResource{};
    s->total = s->available = total;
    zuvo_co_queue_init(&s->queue);
    zuvo_mutex_init(&s->lock);
    return s;
}

void shres_destroy(SharedResource *s)
{
    assert(s->available == s->total);
    zuvo_mutex_destroy(&s->lock);
    g_free(s);
}

void coroutine_fn co_get_from_shres(SharedResource *s, uint64_t n)
{
    assert(n <= s->total);
    if (n == 0) {
        return;
    }
    ZuvoLockable lock = zuvo_make_lockable(&s->lock);
    zuvo_lockable_lock(&lock);
    while (s->available < n) {
        zuvo_co_queue_wait_impl(&s->queue, &lock, (CoQueueWaitFlags)0);
    }
    s->available -= n;
    zuvo_lockable_unlock(&lock);
}

void coroutine_fn co_put_to_shres(SharedResource *s, uint64_t n)
{
    if (n == 0) {
        return;
    }
    ZuvoLockable lock = zuvo_make_lockable(&s->lock);
    zuvo_lockable_lock(&lock);
    assert(s->total - s->available >= n);
    s->available += n;
    // Every waiter re-checks what it needs.
    zuvo_co_enter_all_impl(&s->queue, &lock);
    zuvo_lockable_unlock(&lock);
}

// ---- time limit ----

typedef struct ZuvoCoTimeoutState {
    CoroutineEntry *entry = nullptr;
    void *opaque = nullptr;
    ZuvoCoSleep sleep_state = {};
    bool marker = false;
    CleanupFunc *clean = nullptr;
} ZuvoCoTimeoutState;

static void coroutine_fn zuvo_co_timeout_entry(void *opaque)
{
    ZuvoCoTimeoutState *s = static_cast<ZuvoCoTimeoutState *>(opaque);

    s->entry(s->opaque);

    if (zatomic_read(&s->marker)) {
        // The caller gave up: the state and the clean-up are ours.
        assert(!s->sleep_state.to_wake);
        if (s->clean) {
            s->clean(s->opaque);
        }
        g_free(s);
    } else {
        zatomic_set(&s->marker, true);
        zuvo_co_sleep_wake(&s->sleep_state);
    }
}

int coroutine_fn zuvo_co_timeout(CoroutineEntry *entry, void *opaque, uint64_t timeout_ns,
                                 CleanupFunc clean)
{
    if (!timeout_ns) {
        entry(opaque);
        return 0;
    }

    ZuvoCoTimeoutState *s = g_new0(ZuvoCoTimeoutState, 1);
    *s = ZuvoCoTimeoutState{
        .entry = entry,
        .opaque = opaque,
        .sleep_state = {},
        .marker = false,
        .clean = clean,
    };

    Coroutine *co = zuvo_coroutine_create(zuvo_co_timeout_entry, s);
    aio_co_enter(zuvo_get_current_aio_context(), co);
    zuvo_co_sleep_ns_wakeable(&s->sleep_state, ZUVO_CLOCK_REALTIME, (int64_t)timeout_ns);

    if (zatomic_read(&s->marker)) {
        // The entry finished in time.
        g_free(s);
        return 0;
    }

    // Leave the state to the entry, still running.
    zatomic_set(&s->marker, true);
    return -ETIMEDOUT;
}
