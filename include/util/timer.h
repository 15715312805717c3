// The four clocks of the system and the timers armed on them.  Timers belong
// to timer lists; a group holds one list per clock, and every event loop owns
// a group.  Lists are sorted by expiry and may be armed from any thread.
#pragma once

#include "util/osdep.h"
#include "util/atomic.h"
#include "util/queue.h"
#include "util/thread.h"

typedef enum ZUVOClockType {
    ZUVO_CLOCK_REALTIME = 0,
    ZUVO_CLOCK_VIRTUAL = 1,
    ZUVO_CLOCK_HOST = 2,
    ZUVO_CLOCK_VIRTUAL_RT = 3,
    ZUVO_CLOCK_MAX
} ZUVOClockType;

// Timer attribute: the timer reacts to the outside world rather than
// changing guest state, so record/replay may skip it.
#define ZUVO_TIMER_ATTR_EXTERNAL 0x1
#define ZUVO_TIMER_ATTR_ALL 0xffffffff

typedef struct ZUVOTimerList ZUVOTimerList;
typedef struct ZUVOTimerListGroup ZUVOTimerListGroup;
typedef struct ZUVOTimer ZUVOTimer;
typedef struct ZUVOClock ZUVOClock;

typedef void ZUVOTimerCB(void *opaque);
typedef void ZUVOTimerListNotifyCB(void *opaque, ZUVOClockType type);

struct ZUVOClock {
    ZLIST_HEAD(, ZUVOTimerList) timerlists = {};
    ZUVOClockType type = ZUVO_CLOCK_REALTIME;
    bool enabled = false;
    // Raised, under the list's lock, whenever the first timer of one of the
    // clock's lists or its expiry changes: a reader whose copy of the
    // soonest expiry carries the current value needs no lock to use it.
    uint64_t first_timer_gen = 0;
};

struct ZUVOTimerList {
    ZUVOClock *clock = nullptr;
    ZuvoMutex active_timers_lock = {};
    ZUVOTimer *active_timers = nullptr;
    ZLIST_ENTRY(ZUVOTimerList) list = {};
    ZUVOTimerListNotifyCB *notify_cb = nullptr;
    void *notify_opaque = nullptr;
    // Set whenever no run of this list is in progress.
    ZuvoEvent timers_done_ev = {};
};

struct ZUVOTimerListGroup {
    ZUVOTimerList *tl[ZUVO_CLOCK_MAX] = {};
};

struct ZUVOTimer {
    int64_t expire_time = -1; // -1 when not armed
    ZUVOTimerList *timer_list = nullptr;
    ZUVOTimerCB *cb = nullptr;
    void *opaque = nullptr;
    ZUVOTimer *next = nullptr;
    int attributes = 0;
    int scale = 0;
};

extern ZUVOClock zuvo_clocks[ZUVO_CLOCK_MAX];
extern ZUVOTimerListGroup main_loop_tlg;

// Clocks.
int64_t zuvo_clock_get_ns(ZUVOClockType type);
static inline int64_t zuvo_clock_get_ms(ZUVOClockType type)
{
    return zuvo_clock_get_ns(type) / SCALE_MS;
}
static inline int64_t zuvo_clock_get_us(ZUVOClockType type)
{
    return zuvo_clock_get_ns(type) / SCALE_US;
}
void zuvo_clock_enable(ZUVOClockType type, bool enabled);
void zuvo_clock_notify(ZUVOClockType type);
bool zuvo_clock_has_timers(ZUVOClockType type);
bool zuvo_clock_expired(ZUVOClockType type);
bool zuvo_clock_run_timers(ZUVOClockType type);
bool zuvo_clock_use_for_deadline(ZUVOClockType type);
int64_t zuvo_clock_deadline_ns_all(ZUVOClockType type, int attr_mask);
bool zuvo_clock_run_all_timers(void);
int64_t zuvo_clock_advance_virtual_time(int64_t dest);
void zuvo_init_clocks(ZUVOTimerListNotifyCB *notify_cb);

// Timer lists and groups.
ZUVOTimerList *timerlist_new(ZUVOClockType type, ZUVOTimerListNotifyCB *cb, void *opaque);
void timerlist_free(ZUVOTimerList *timer_list);
bool timerlist_has_timers(ZUVOTimerList *timer_list);
bool timerlist_expired(ZUVOTimerList *timer_list);
int64_t timerlist_deadline_ns(ZUVOTimerList *timer_list);
ZUVOClockType timerlist_get_clock(ZUVOTimerList *timer_list);
bool timerlist_run_timers(ZUVOTimerList *timer_list);
void timerlist_notify(ZUVOTimerList *timer_list);

void timerlistgroup_init(ZUVOTimerListGroup *tlg, ZUVOTimerListNotifyCB *cb, void *opaque);
void timerlistgroup_deinit(ZUVOTimerListGroup *tlg);
bool timerlistgroup_run_timers(ZUVOTimerListGroup *tlg);
int64_t timerlistgroup_deadline_ns(ZUVOTimerListGroup *tlg);

// Timers.
void timer_init_full(ZUVOTimer *ts, ZUVOTimerListGroup *timer_list_group, ZUVOClockType type,
                     int scale, int attributes, ZUVOTimerCB *cb, void *opaque);
static inline void timer_init(ZUVOTimer *ts, ZUVOClockType type, int scale, ZUVOTimerCB *cb,
                              void *opaque)
{
    timer_init_full(ts, nullptr, type, scale, 0, cb, opaque);
}
static inline void timer_init_ns(ZUVOTimer *ts, ZUVOClockType type, ZUVOTimerCB *cb, void *opaque)
{
    timer_init(ts, type, SCALE_NS, cb, opaque);
}
static inline void timer_init_us(ZUVOTimer *ts, ZUVOClockType type, ZUVOTimerCB *cb, void *opaque)
{
    timer_init(ts, type, SCALE_US, cb, opaque);
}
static inline void timer_init_ms(ZUVOTimer *ts, ZUVOClockType type, ZUVOTimerCB *cb, void *opaque)
{
    timer_init(ts, type, SCALE_MS, cb, opaque);
}

static inline ZUVOTimer *timer_new_full(ZUVOTimerListGroup *timer_list_group, ZUVOClockType type,
                                        int scale, int attributes, ZUVOTimerCB *cb, void *opaque)
{
    ZUVOTimer *ts = g_new0(ZUVOTimer, 1);
    timer_init_full(ts, timer_list_group, type, scale, attributes, cb, opaque);
    return ts;
}
static inline ZUVOTimer *timer_new(ZUVOClockType type, int scale, ZUVOTimerCB *cb, void *opaque)
{
    return timer_new_full(nullptr, type, scale, 0, cb, opaque);
}
static inline ZUVOTimer *timer_new_ns(ZUVOClockType type, ZUVOTimerCB *cb, void *opaque)
{
    return timer_new(type, SCALE_NS, cb, opaque);
}
static inline ZUVOTimer *timer_new_us(ZUVOClockType type, ZUVOTimerCB *cb, void *opaque)
{
    return timer_new(type, SCALE_US, cb, opaque);
}
static inline ZUVOTimer *timer_new_ms(ZUVOClockType type, ZUVOTimerCB *cb, void *opaque)
{
    return timer_new(type, SCALE_MS, cb, opaque);
}

void timer_deinit(ZUVOTimer *ts);
void timer_del(ZUVOTimer *ts);
static inline void timer_free(ZUVOTimer *ts)
{
    if (ts) {
        timer_del(ts);
        g_free(ts);
    }
}

void timer_mod_ns(ZUVOTimer *ts, int64_t expire_time);
void timer_mod(ZUVOTimer *ts, int64_t expire_time);
void timer_mod_anticipate_ns(ZUVOTimer *ts, int64_t expire_time);
void timer_mod_anticipate(ZUVOTimer *ts, int64_t expire_time);

// May be asked from another thread than the one running the timer's list
// (a throttle group's members in several I/O threads): the field is read
// and written atomically.
static inline bool timer_pending(ZUVOTimer *ts)
{
    return zatomic_read(&ts->expire_time) >= 0;
}
static inline bool timer_expired(ZUVOTimer *timer_head, int64_t current_time)
{
    return timer_head->expire_time <= current_time * timer_head->scale;
}
static inline int64_t timer_expire_time_ns(ZUVOTimer *ts)
{
    return timer_pending(ts) ? ts->expire_time : -1;
}

int zuvo_timeout_ns_to_ms(int64_t ns);
int zuvo_poll_ns(GPollFD *fds, guint nfds, int64_t timeout);

// Host counter ticks to nanoseconds: floor(ticks * 10^9 / freq) modulo 2^64,
// with the tick count taken as unsigned and the frequency as 32 bits.  Where
// the frequency divides 10^9 (the usual 1 GHz and 10 MHz counters) that is
// one multiplication; otherwise it takes the 128-bit division.
struct ZuvoTickScale {
    uint64_t mult = 0; // 10^9 / freq where exact, else 0
    uint32_t freq = 0;
};
ZuvoTickScale zuvo_tick_scale(int64_t freq);
static inline int64_t zuvo_ticks_to_ns(const ZuvoTickScale *s, int64_t ticks)
{
    if (likely(s->mult)) {
        return (int64_t)((uint64_t)ticks * s->mult);
    }
    return (int64_t)((unsigned __int128)(uint64_t)ticks * NANOSECONDS_PER_SECOND / s->freq);
}

// Smaller of two deadlines taken as unsigned numbers, so -1 (none) loses.
static inline int64_t zuvo_soonest_timeout(int64_t timeout1, int64_t timeout2)
{
    return ((uint64_t)timeout1 < (uint64_t)timeout2) ? timeout1 : timeout2;
}
