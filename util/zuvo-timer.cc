// Clocks, timer lists and timers.  A list's lock guards its sorted chain of
// armed timers and is never held while a callback runs; timers_done_ev lets
// a thread disabling a clock wait until no run of its lists is in progress.
// Every clock's chain of timer lists is guarded by one process-wide lock,
// since event-loop contexts are created and freed on any thread while other
// threads notify, disable or query the clocks.  Lock order: that lock, then
// a list's lock.
#include "util/osdep.h"
#include "util/timer.h"
#include "util/atomic.h"
#include "util/main-loop.h"
#include "util/aio.h"
#include "accel/tcg/icount.h"
#include "accel/tcg/cpu-work.h"
#include "replay/replay.h"
#include "system/cpu-timers.h"
#include "compat/win32/win32.h"

// Types and states are right from the start: event loops create their timer
// lists before the main loop initialises the clocks.
ZUVOClock zuvo_clocks[ZUVO_CLOCK_MAX] = {
    {{}, ZUVO_CLOCK_REALTIME, true},
    {{}, ZUVO_CLOCK_VIRTUAL, false},
    {{}, ZUVO_CLOCK_HOST, true},
    {{}, ZUVO_CLOCK_VIRTUAL_RT, true},
};
ZUVOTimerListGroup main_loop_tlg;

// Guards zuvo_clocks[].timerlists.  Statically initialised: lists are
// created before any start-up code could initialise a lock.
constinit static ZuvoMutex timerlists_lock = {SRWLOCK_INIT, true};
// A clock being disabled waits on a list's timers_done_ev without the lock;
// the lists it waits on are pinned here so that timerlist_free holds off
// until the wait is over.  Entries may repeat (several disabling threads).
constinit static GPtrArray *timerlists_pinned;
constinit static ZuvoCond timerlists_unpinned = {CONDITION_VARIABLE_INIT, true};

ZuvoTickScale zuvo_tick_scale(int64_t freq)
{
    ZuvoTickScale s;
    s.freq = (uint32_t)freq;
    s.mult = s.freq && NANOSECONDS_PER_SECOND % s.freq == 0 ? NANOSECONDS_PER_SECOND / s.freq : 0;
    return s;
}

// Host performance-counter frequency, measured once at start-up.
static ZuvoTickScale clock_scale;

ZUVO_CONSTRUCTOR(init_get_clock)
{
    LARGE_INTEGER freq;
    if (!QueryPerformanceFrequency(&freq)) {
        fprintf(stderr, "Could not calibrate ticks\n");
        exit(1);
    }
    clock_scale = zuvo_tick_scale(freq.QuadPart);
}

static int64_t get_clock_realtime_ticks(void)
{
    LARGE_INTEGER ti;
    QueryPerformanceCounter(&ti);
    return zuvo_ticks_to_ns(&clock_scale, ti.QuadPart);
}

static inline ZUVOClock *zuvo_clock_ptr(ZUVOClockType type)
{
    return &zuvo_clocks[type];
}

static bool timer_expired_ns(ZUVOTimer *timer_head, int64_t current_time)
{
    return timer_head && timer_head->expire_time <= current_time;
}

static void zuvo_clock_init(ZUVOClockType type, ZUVOTimerListNotifyCB *notify_cb)
{
    ZUVOClock *clock = zuvo_clock_ptr(type);

    // Timer lists of a clock may exist before the clocks are initialised.
    assert(main_loop_tlg.tl[type] == nullptr);
    clock->type = type;
    zatomic_set(&clock->enabled, type != ZUVO_CLOCK_VIRTUAL);
    main_loop_tlg.tl[type] = timerlist_new(type, notify_cb, nullptr);
}

void zuvo_init_clocks(ZUVOTimerListNotifyCB *notify_cb)
{
    for (int type = 0; type < ZUVO_CLOCK_MAX; type++) {
        zuvo_clock_init((ZUVOClockType)type, notify_cb);
    }
}

int64_t zuvo_clock_get_ns(ZUVOClockType type)
{
    switch (type) {
    case ZUVO_CLOCK_REALTIME:
        return get_clock_realtime_ticks();
    case ZUVO_CLOCK_VIRTUAL:
        return cpus_get_virtual_clock();
    case ZUVO_CLOCK_HOST: {
        int64_t now = g_get_real_time() * 1000;
        if (use_icount && replay_mode == REPLAY_MODE_PLAY) {
            return replay_read_clock(REPLAY_CLOCK_HOST, icount_get_raw());
        }
        if (use_icount && replay_mode == REPLAY_MODE_RECORD) {
            return replay_save_clock(REPLAY_CLOCK_HOST, now, icount_get_raw());
        }
        return now;
    }
    case ZUVO_CLOCK_VIRTUAL_RT: {
        if (use_icount && replay_mode == REPLAY_MODE_PLAY) {
            return replay_read_clock(REPLAY_CLOCK_VIRTUAL_RT, icount_get_raw());
        }
        int64_t now = cpu_get_clock();
        if (use_icount && replay_mode == REPLAY_MODE_RECORD) {
            return replay_save_clock(REPLAY_CLOCK_VIRTUAL_RT, now, icount_get_raw());
        }
        return now;
    }
    default:
        abort();
    }
}

bool zuvo_clock_use_for_deadline(ZUVOClockType type)
{
    return !(use_icount && type == ZUVO_CLOCK_VIRTUAL);
}

// ---- timer lists ----

ZUVOTimerList *timerlist_new(ZUVOClockType type, ZUVOTimerListNotifyCB *cb, void *opaque)
{
    ZUVOClock *clock = zuvo_clock_ptr(type);
    ZUVOTimerList *timer_list = g_new0(ZUVOTimerList, 1);

    zuvo_event_init(&timer_list->timers_done_ev, true);
    timer_list->clock = clock;
    timer_list->notify_cb = cb;
    timer_list->notify_opaque = opaque;
    zuvo_mutex_init(&timer_list->active_timers_lock);
    zuvo_mutex_lock(&timerlists_lock);
    ZLIST_INSERT_HEAD(&clock->timerlists, timer_list, list);
    zuvo_mutex_unlock(&timerlists_lock);
    return timer_list;
}

static bool timerlist_is_pinned(ZUVOTimerList *timer_list)
{
    return timerlists_pinned &&
           g_ptr_array_find(timerlists_pinned, timer_list, nullptr);
}

void timerlist_free(ZUVOTimerList *timer_list)
{
    assert(!timerlist_has_timers(timer_list));
    if (timer_list->clock) {
        zuvo_mutex_lock(&timerlists_lock);
        while (timerlist_is_pinned(timer_list)) {
            zuvo_cond_wait(&timerlists_unpinned, &timerlists_lock);
        }
        ZLIST_REMOVE(timer_list, list);
        zuvo_mutex_unlock(&timerlists_lock);
    }
    zuvo_mutex_destroy(&timer_list->active_timers_lock);
    zuvo_event_destroy(&timer_list->timers_done_ev);
    g_free(timer_list);
}

bool timerlist_has_timers(ZUVOTimerList *timer_list)
{
    return !!zatomic_read(&timer_list->active_timers);
}

bool timerlist_expired(ZUVOTimerList *timer_list)
{
    if (!timerlist_has_timers(timer_list)) {
        return false;
    }
    int64_t expire_time;
    {
        zuvo_mutex_lock(&timer_list->active_timers_lock);
        if (!timer_list->active_timers) {
            zuvo_mutex_unlock(&timer_list->active_timers_lock);
            return false;
        }
        expire_time = timer_list->active_timers->expire_time;
        zuvo_mutex_unlock(&timer_list->active_timers_lock);
    }
    return expire_time <= zuvo_clock_get_ns(timer_list->clock->type);
}

bool zuvo_clock_expired(ZUVOClockType type)
{
    return timerlist_expired(main_loop_tlg.tl[type]);
}

int64_t timerlist_deadline_ns(ZUVOTimerList *timer_list)
{
    if (!timerlist_has_timers(timer_list) || !zatomic_read(&timer_list->clock->enabled)) {
        return -1;
    }
    zuvo_mutex_lock(&timer_list->active_timers_lock);
    if (!timer_list->active_timers) {
        zuvo_mutex_unlock(&timer_list->active_timers_lock);
        return -1;
    }
    int64_t expire_time = timer_list->active_timers->expire_time;
    zuvo_mutex_unlock(&timer_list->active_timers_lock);

    int64_t delta = expire_time - zuvo_clock_get_ns(timer_list->clock->type);
    return delta <= 0 ? 0 : delta;
}

// The soonest expiry of any timer of CLOCK's lists whose attributes lie in
// ATTR_MASK, in *EXPIRE; false when there is none.  Takes the locks.
static bool clock_soonest_expiry(ZUVOClock *clock, int attr_mask, int64_t *expire)
{
    bool any = false;
    ZUVOTimerList *timer_list;
    zuvo_mutex_lock(&timerlists_lock);
    ZLIST_FOREACH(timer_list, &clock->timerlists, list) {
        if (!timerlist_has_timers(timer_list)) {
            continue;
        }
        zuvo_mutex_lock(&timer_list->active_timers_lock);
        ZUVOTimer *ts = timer_list->active_timers;
        // Skip timers with attributes outside the mask.
        while (ts && (ts->attributes & ~attr_mask)) {
            ts = ts->next;
        }
        if (ts && (!any || ts->expire_time < *expire)) {
            *expire = ts->expire_time;
            any = true;
        }
        zuvo_mutex_unlock(&timer_list->active_timers_lock);
    }
    zuvo_mutex_unlock(&timerlists_lock);
    return any;
}

// Each thread's copy of every clock's soonest expiry over all timers, valid
// while the clock's first_timer_gen still reads GEN_PLUS_1 - 1 (so that a
// zeroed copy, as every thread's starts, is never valid).  The vCPU thread reads
// the deadline several times on every pass of its loop, and the main loop
// on every poll; timers change far less often.  Per thread, so that two
// readers never share (and never race on) a copy.
struct SoonestCopy {
    uint64_t gen_plus_1;
    int64_t expire;
    bool any;
};
constinit static thread_local SoonestCopy soonest_copy[ZUVO_CLOCK_MAX] = {};

// What this relies on: every change of a list's first timer or of its
// expiry raises the generation in the same critical section of the list's
// lock (timerlist_first_changed), and the generation is read before the
// lists are walked.  A change racing with the walk either shows in the walk
// or leaves the copy with an older generation than the clock's, so the next
// read walks again; a change the copy does not show yet is one whose lock
// the reader could as well have taken after its own read.  A thread sees
// its own changes, and a thread woken by another's notify sees that one's,
// since both raise the generation before they return or notify.  The
// generation starts at 0 and only grows; 2^64 raises are out of reach.
static bool clock_soonest_expiry_all(ZUVOClock *clock, int64_t *expire)
{
    SoonestCopy *copy = &soonest_copy[clock->type];
    uint64_t gen = zatomic_load_acquire(&clock->first_timer_gen);
    if (copy->gen_plus_1 != gen + 1) {
        copy->any = clock_soonest_expiry(clock, (int)ZUVO_TIMER_ATTR_ALL, &copy->expire);
        copy->gen_plus_1 = gen + 1;
    }
    *expire = copy->expire;
    return copy->any;
}

// The list lock is held.  Raises the clock's generation when the list's
// first timer, or its expiry, is no longer HEAD and HEAD_TIME (as they were
// when the lock was taken): lock-free deadline readers rely on it.
static void timerlist_first_changed(ZUVOTimerList *timer_list, ZUVOTimer *head, int64_t head_time)
{
    ZUVOTimer *first = timer_list->active_timers;
    if (first != head || (first && first->expire_time != head_time)) {
        // An atomic increment: lists of one clock have locks of their own.
        zatomic_inc(&timer_list->clock->first_timer_gen);
    }
}

int64_t zuvo_clock_deadline_ns_all(ZUVOClockType type, int attr_mask)
{
    ZUVOClock *clock = zuvo_clock_ptr(type);

    if (!zatomic_read(&clock->enabled)) {
        return -1;
    }
    int64_t now = zuvo_clock_get_ns(type);
    int64_t expire;
    bool any = (unsigned)attr_mask == ZUVO_TIMER_ATTR_ALL
                   ? clock_soonest_expiry_all(clock, &expire)
                   : clock_soonest_expiry(clock, attr_mask, &expire);
    if (!any) {
        return -1;
    }
    int64_t delta = expire - now;
    return delta <= 0 ? 0 : delta;
}

ZUVOClockType timerlist_get_clock(ZUVOTimerList *timer_list)
{
    return timer_list->clock->type;
}

void timerlist_notify(ZUVOTimerList *timer_list)
{
    if (timer_list->notify_cb) {
        timer_list->notify_cb(timer_list->notify_opaque, timer_list->clock->type);
    } else {
        zuvo_notify_event();
    }
}

void zuvo_clock_notify(ZUVOClockType type)
{
    ZUVOTimerList *timer_list;
    // Notify functions only wake a loop; none creates or frees a list.
    zuvo_mutex_lock(&timerlists_lock);
    ZLIST_FOREACH(timer_list, &zuvo_clock_ptr(type)->timerlists, list) {
        timerlist_notify(timer_list);
    }
    zuvo_mutex_unlock(&timerlists_lock);
}

// Waits until no run of any list of CLOCK is in progress.  The wait itself
// happens without timerlists_lock: a callback still running may create or
// free an event loop, or query deadlines.  Lists created meanwhile are not
// waited for; their runs see the clock disabled already.
static void zuvo_clock_wait_timers_done(ZUVOClock *clock)
{
    zuvo_mutex_lock(&timerlists_lock);
    if (!timerlists_pinned) {
        timerlists_pinned = g_ptr_array_new();
    }
    ZUVOTimerList *timer_list = ZLIST_FIRST(&clock->timerlists);
    while (timer_list) {
        g_ptr_array_add(timerlists_pinned, timer_list);
        zuvo_mutex_unlock(&timerlists_lock);

        zuvo_event_wait(&timer_list->timers_done_ev);

        zuvo_mutex_lock(&timerlists_lock);
        g_ptr_array_remove_fast(timerlists_pinned, timer_list);
        zuvo_cond_broadcast(&timerlists_unpinned);
        // Pinned, the list stayed linked, so its successor is current.
        timer_list = ZLIST_NEXT(timer_list, list);
    }
    zuvo_mutex_unlock(&timerlists_lock);
}

void zuvo_clock_enable(ZUVOClockType type, bool enabled)
{
    ZUVOClock *clock = zuvo_clock_ptr(type);
    bool old = zatomic_xchg(&clock->enabled, enabled);

    if (enabled && !old) {
        zuvo_clock_notify(type);
    } else if (!enabled && old) {
        // Runs that started before the change may still be calling back.
        // A run resets timers_done_ev before it reads the clock's state;
        // the exchange above orders our store before our read of the event.
        zuvo_clock_wait_timers_done(clock);
    }
}

bool zuvo_clock_has_timers(ZUVOClockType type)
{
    return timerlist_has_timers(main_loop_tlg.tl[type]);
}

// ---- running ----

static bool timerlist_checkpoint(ZUVOClockType type)
{
    switch (type) {
    case ZUVO_CLOCK_HOST:
        return replay_checkpoint(CHECKPOINT_CLOCK_HOST);
    case ZUVO_CLOCK_VIRTUAL_RT:
        return replay_checkpoint(CHECKPOINT_CLOCK_VIRTUAL_RT);
    default:
        return true;
    }
}

bool timerlist_run_timers(ZUVOTimerList *timer_list)
{
    bool progress = false;

    if (!zatomic_read(&timer_list->active_timers)) {
        return false;
    }

    // Every way out below sets the event again: a thread disabling the
    // clock waits on it and would otherwise wait forever.
    zuvo_event_reset(&timer_list->timers_done_ev);
    if (!zatomic_read(&timer_list->clock->enabled) || !timerlist_checkpoint(timer_list->clock->type)) {
        zuvo_event_set(&timer_list->timers_done_ev);
        return false;
    }

    int64_t current_time = zuvo_clock_get_ns(timer_list->clock->type);
    zuvo_mutex_lock(&timer_list->active_timers_lock);
    for (;;) {
        ZUVOTimer *ts = timer_list->active_timers;
        if (!timer_expired_ns(ts, current_time)) {
            break;
        }
        if (replay_mode != REPLAY_MODE_NONE && timer_list->clock->type == ZUVO_CLOCK_VIRTUAL &&
            !(ts->attributes & ZUVO_TIMER_ATTR_EXTERNAL) &&
            !replay_checkpoint(CHECKPOINT_CLOCK_VIRTUAL)) {
            break;
        }

        zatomic_set(&timer_list->active_timers, ts->next);
        timerlist_first_changed(timer_list, ts, ts->expire_time);
        ts->next = nullptr;
        zatomic_set(&ts->expire_time, (int64_t)-1);
        ZUVOTimerCB *cb = ts->cb;
        void *opaque = ts->opaque;

        zuvo_mutex_unlock(&timer_list->active_timers_lock);
        cb(opaque);
        zuvo_mutex_lock(&timer_list->active_timers_lock);
        progress = true;
    }
    zuvo_mutex_unlock(&timer_list->active_timers_lock);
    zuvo_event_set(&timer_list->timers_done_ev);
    return progress;
}

bool zuvo_clock_run_timers(ZUVOClockType type)
{
    return timerlist_run_timers(main_loop_tlg.tl[type]);
}

bool zuvo_clock_run_all_timers(void)
{
    bool progress = false;
    for (int type = 0; type < ZUVO_CLOCK_MAX; type++) {
        if (zuvo_clock_use_for_deadline((ZUVOClockType)type)) {
            progress |= zuvo_clock_run_timers((ZUVOClockType)type);
        }
    }
    return progress;
}

// ---- groups ----

void timerlistgroup_init(ZUVOTimerListGroup *tlg, ZUVOTimerListNotifyCB *cb, void *opaque)
{
    for (int type = 0; type < ZUVO_CLOCK_MAX; type++) {
        tlg->tl[type] = timerlist_new((ZUVOClockType)type, cb, opaque);
    }
}

void timerlistgroup_deinit(ZUVOTimerListGroup *tlg)
{
    for (int type = 0; type < ZUVO_CLOCK_MAX; type++) {
        timerlist_free(tlg->tl[type]);
        tlg->tl[type] = nullptr;
    }
}

bool timerlistgroup_run_timers(ZUVOTimerListGroup *tlg)
{
    bool progress = false;
    for (int type = 0; type < ZUVO_CLOCK_MAX; type++) {
        progress |= timerlist_run_timers(tlg->tl[type]);
    }
    return progress;
}

int64_t timerlistgroup_deadline_ns(ZUVOTimerListGroup *tlg)
{
    int64_t deadline = -1;
    for (int type = 0; type < ZUVO_CLOCK_MAX; type++) {
        if (zuvo_clock_use_for_deadline((ZUVOClockType)type)) {
            deadline = zuvo_soonest_timeout(deadline, timerlist_deadline_ns(tlg->tl[type]));
        }
    }
    return deadline;
}

// ---- timers ----

void timer_init_full(ZUVOTimer *ts, ZUVOTimerListGroup *timer_list_group, ZUVOClockType type,
                     int scale, int attributes, ZUVOTimerCB *cb, void *opaque)
{
    if (!timer_list_group) {
        timer_list_group = &main_loop_tlg;
    }
    ts->timer_list = timer_list_group->tl[type];
    ts->cb = cb;
    ts->opaque = opaque;
    ts->scale = scale;
    ts->attributes = attributes;
    ts->expire_time = -1;
    ts->next = nullptr;
}

void timer_deinit(ZUVOTimer *ts)
{
    assert(ts->expire_time == -1);
    ts->timer_list = nullptr;
}

// Unlinks TS if armed; the list lock is held.
static void timer_del_locked(ZUVOTimerList *timer_list, ZUVOTimer *ts)
{
    zatomic_set(&ts->expire_time, (int64_t)-1);
    for (ZUVOTimer **pt = &timer_list->active_timers; *pt; pt = &(*pt)->next) {
        if (*pt == ts) {
            zatomic_set(pt, ts->next);
            ts->next = nullptr;
            return;
        }
    }
}

// Inserts TS in expiry order, after every timer due at or before it; returns
// whether it became the first.  The list lock is held.
static bool timer_mod_ns_locked(ZUVOTimerList *timer_list, ZUVOTimer *ts, int64_t expire_time)
{
    int64_t t = MAX(expire_time, (int64_t)0);
    ZUVOTimer **pt = &timer_list->active_timers;
    while (*pt && (*pt)->expire_time <= t) {
        pt = &(*pt)->next;
    }
    zatomic_set(&ts->expire_time, t);
    ts->next = *pt;
    zatomic_set(pt, ts);
    return pt == &timer_list->active_timers;
}

static void timer_async_run(CPUState *, run_on_cpu_data data)
{
    ZUVOTimer *ts = static_cast<ZUVOTimer *>(data.host_ptr);
    ts->cb(ts->opaque);
}

// Under record/replay a guest-visible virtual timer that is already due runs
// on the first vCPU, at a point the replay log can reproduce.
static bool timer_replay_shortcut(ZUVOTimerList *timer_list, ZUVOTimer *ts, int64_t expire_time)
{
    if (replay_mode == REPLAY_MODE_NONE || timer_list->clock->type != ZUVO_CLOCK_VIRTUAL ||
        (ts->attributes & ZUVO_TIMER_ATTR_EXTERNAL)) {
        return false;
    }
    if (expire_time > cpus_get_virtual_clock()) {
        return false;
    }
    async_run_on_cpu(cpus_queue_first(), timer_async_run, RUN_ON_CPU_HOST_PTR(ts));
    return true;
}

// Re-arms TS for EXPIRE_TIME; with ONLY_EARLIER it leaves a timer alone that
// is armed for that time or earlier already.  The list's consumer is told
// only when its first expiry comes earlier than before: one that waits for
// the old first expiry wakes no later than needed, finds nothing due and
// reads the new one.
static void timer_rearm(ZUVOTimer *ts, int64_t expire_time, bool only_earlier)
{
    ZUVOTimerList *timer_list = ts->timer_list;
    bool rearm = false;

    zuvo_mutex_lock(&timer_list->active_timers_lock);
    if (!only_earlier || ts->expire_time == -1 || ts->expire_time > expire_time) {
        ZUVOTimer *head = timer_list->active_timers;
        int64_t head_time = head ? head->expire_time : INT64_MAX;
        timer_del_locked(timer_list, ts);
        if (timer_replay_shortcut(timer_list, ts, expire_time)) {
            timerlist_first_changed(timer_list, head, head_time);
            zuvo_mutex_unlock(&timer_list->active_timers_lock);
            return;
        }
        rearm = timer_mod_ns_locked(timer_list, ts, expire_time) &&
                (!head || ts->expire_time < head_time);
        timerlist_first_changed(timer_list, head, head_time);
    }
    zuvo_mutex_unlock(&timer_list->active_timers_lock);

    if (rearm) {
        timerlist_notify(timer_list);
    }
}

void timer_mod_ns(ZUVOTimer *ts, int64_t expire_time)
{
    timer_rearm(ts, expire_time, false);
}

void timer_mod_anticipate_ns(ZUVOTimer *ts, int64_t expire_time)
{
    timer_rearm(ts, expire_time, true);
}

void timer_mod(ZUVOTimer *ts, int64_t expire_time)
{
    timer_mod_ns(ts, expire_time * ts->scale);
}

void timer_mod_anticipate(ZUVOTimer *ts, int64_t expire_time)
{
    timer_mod_anticipate_ns(ts, expire_time * ts->scale);
}

void timer_del(ZUVOTimer *ts)
{
    ZUVOTimerList *timer_list = ts->timer_list;

    if (timer_list) {
        zuvo_mutex_lock(&timer_list->active_timers_lock);
        ZUVOTimer *head = timer_list->active_timers;
        int64_t head_time = head ? head->expire_time : 0;
        timer_del_locked(timer_list, ts);
        timerlist_first_changed(timer_list, head, head_time);
        zuvo_mutex_unlock(&timer_list->active_timers_lock);
    }
}

// ---- virtual time and timeouts ----

int64_t zuvo_clock_advance_virtual_time(int64_t dest)
{
    int64_t clock = zuvo_clock_get_ns(ZUVO_CLOCK_VIRTUAL);
    AioContext *aio_context = zuvo_get_aio_context();

    while (clock < dest) {
        int64_t deadline = zuvo_clock_deadline_ns_all(ZUVO_CLOCK_VIRTUAL, ZUVO_TIMER_ATTR_ALL);
        int64_t warp = zuvo_soonest_timeout(dest - clock, deadline);

        cpus_set_virtual_clock(zuvo_clock_get_ns(ZUVO_CLOCK_VIRTUAL) + warp);
        zuvo_clock_run_timers(ZUVO_CLOCK_VIRTUAL);
        if (aio_context) {
            timerlist_run_timers(aio_context->tlg.tl[ZUVO_CLOCK_VIRTUAL]);
        }
        int64_t now = zuvo_clock_get_ns(ZUVO_CLOCK_VIRTUAL);
        if (now <= clock) {
            // The accelerator cannot set the clock: stop instead of spinning.
            break;
        }
        clock = now;
    }
    zuvo_clock_notify(ZUVO_CLOCK_VIRTUAL);
    return clock;
}

int zuvo_timeout_ns_to_ms(int64_t ns)
{
    if (ns < 0) {
        return -1;
    }
    if (!ns) {
        return 0;
    }
    // Rounded up without forming ns + SCALE_MS - 1, which overflows near
    // INT64_MAX.
    int64_t ms = ns / SCALE_MS + (ns % SCALE_MS != 0);
    return (int)MIN(ms, (int64_t)INT32_MAX);
}

int zuvo_poll_ns(GPollFD *fds, guint nfds, int64_t timeout)
{
    return g_poll(fds, nfds, zuvo_timeout_ns_to_ms(timeout));
}
