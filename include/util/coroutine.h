// Coroutines on fibers, their wait queues and locks, sleeps and time-outs.
// A coroutine remembers the event-loop context it was entered in, so a
// wake-up from another thread is delivered by scheduling it back there.
#pragma once

#include "util/osdep.h"
#include "util/queue.h"
#include "util/thread.h"
#include "util/timer.h"
#include "util/coroutine_int.h"

typedef struct AioContext AioContext;

// Marks functions that may only run in coroutine context (documentation).
#define coroutine_fn
#define coroutine_mixed_fn

Coroutine *zuvo_coroutine_create(CoroutineEntry *entry, void *opaque);
void zuvo_aio_coroutine_enter(AioContext *ctx, Coroutine *co);
void zuvo_coroutine_enter(Coroutine *co);
void zuvo_coroutine_enter_if_inactive(Coroutine *co);
void coroutine_fn zuvo_coroutine_yield(void);
Coroutine *zuvo_coroutine_self(void);
bool zuvo_in_coroutine(void);
bool zuvo_coroutine_entered(Coroutine *co);
AioContext *zuvo_coroutine_get_aio_context(Coroutine *co);
void zuvo_coroutine_inc_pool_size(unsigned int additional_pool_size);
void zuvo_coroutine_dec_pool_size(unsigned int removing_pool_size);

// ---- Wait queues ----
typedef struct ZuvoLockable ZuvoLockable;

typedef struct CoQueue {
    ZSIMPLEQ_HEAD(, Coroutine) entries = {};
} CoQueue;

typedef enum CoQueueWaitFlags {
    CO_QUEUE_WAIT_FRONT = 0x1,
} CoQueueWaitFlags;

void zuvo_co_queue_init(CoQueue *queue);
bool zuvo_co_queue_empty(CoQueue *queue);
void coroutine_fn zuvo_co_queue_wait_impl(CoQueue *queue, ZuvoLockable *lock,
                                          CoQueueWaitFlags flags);
bool zuvo_co_enter_next_impl(CoQueue *queue, ZuvoLockable *lock);
void zuvo_co_enter_all_impl(CoQueue *queue, ZuvoLockable *lock);
bool coroutine_fn zuvo_co_queue_next(CoQueue *queue);
void coroutine_fn zuvo_co_queue_restart_all(CoQueue *queue);

// ---- CoMutex: hand-off lock without a host lock ----
typedef struct CoWaitRecord CoWaitRecord;
struct CoWaitRecord {
    Coroutine *co = nullptr;
    ZSLIST_ENTRY(CoWaitRecord) next = {};
};

typedef ZSLIST_HEAD(, CoWaitRecord) CoWaitRecordList;

typedef struct CoMutex {
    // 0 free, else 1 plus the coroutines waiting or about to wait.
    unsigned locked = 0;
    AioContext *ctx = nullptr;
    CoWaitRecordList from_push = {};
    CoWaitRecordList to_pop = {};
    unsigned handoff = 0;
    unsigned sequence = 0;
    Coroutine *holder = nullptr;
} CoMutex;

void zuvo_co_mutex_init(CoMutex *mutex);
void coroutine_fn zuvo_co_mutex_lock(CoMutex *mutex);
void coroutine_fn zuvo_co_mutex_unlock(CoMutex *mutex);
static inline void coroutine_fn zuvo_co_mutex_assert_locked(CoMutex *mutex)
{
    assert(zatomic_read(&mutex->locked) && mutex->holder == zuvo_coroutine_self());
}

// ---- CoRwlock: first come, first served ----
typedef struct CoRwTicket CoRwTicket;
struct CoRwTicket {
    bool read = false;
    Coroutine *co = nullptr;
    ZSIMPLEQ_ENTRY(CoRwTicket) next = {};
};

typedef struct CoRwlock {
    CoMutex mutex = {};
    int owners = 0; // readers holding it, or -1 for one writer
    ZSIMPLEQ_HEAD(, CoRwTicket) tickets = {};
} CoRwlock;

void zuvo_co_rwlock_init(CoRwlock *lock);
void coroutine_fn zuvo_co_rwlock_rdlock(CoRwlock *lock);
void coroutine_fn zuvo_co_rwlock_wrlock(CoRwlock *lock);
void coroutine_fn zuvo_co_rwlock_unlock(CoRwlock *lock);
void coroutine_fn zuvo_co_rwlock_upgrade(CoRwlock *lock);
void coroutine_fn zuvo_co_rwlock_downgrade(CoRwlock *lock);

// ---- Sleeping ----
typedef struct ZuvoCoSleep {
    Coroutine *to_wake = nullptr;
} ZuvoCoSleep;

void coroutine_fn zuvo_co_sleep(ZuvoCoSleep *w);
void zuvo_co_sleep_wake(ZuvoCoSleep *w);
void coroutine_fn zuvo_co_sleep_ns_wakeable(ZuvoCoSleep *w, ZUVOClockType type, int64_t ns);
static inline void coroutine_fn zuvo_co_sleep_ns(ZUVOClockType type, int64_t ns)
{
    ZuvoCoSleep w = {};
    zuvo_co_sleep_ns_wakeable(&w, type, ns);
}

// ---- Shared counted resource ----
typedef struct SharedResource SharedResource;
SharedResource *shres_create(uint64_t total);
void shres_destroy(SharedResource *s);
void coroutine_fn co_get_from_shres(SharedResource *s, uint64_t n);
void coroutine_fn co_put_to_shres(SharedResource *s, uint64_t n);

// ---- Time limit ----
typedef void CleanupFunc(void *opaque);
int coroutine_fn zuvo_co_timeout(CoroutineEntry *entry, void *opaque, uint64_t timeout_ns,
                                 CleanupFunc clean);
