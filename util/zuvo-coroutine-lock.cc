// Coroutine wait queues, the coroutine mutex and the reader-writer lock.
// The mutex needs no host lock: waiters push records lock-free, and an
// unlock that finds nobody to wake yet leaves a hand-off ticket that the
// arriving waiter picks up, so the lock is never lost between threads.
#include "util/osdep.h"
#include "util/coroutine.h"
#include "util/coroutine_int.h"
#include "util/aio.h"
#include "util/atomic.h"
#include "util/lockable.h"
#include "trace/trace-util.h"

// ---- wait queues ----

void zuvo_co_queue_init(CoQueue *queue)
{
    ZSIMPLEQ_INIT(&queue->entries);
}

bool zuvo_co_queue_empty(CoQueue *queue)
{
    return ZSIMPLEQ_FIRST(&queue->entries) == nullptr;
}

void coroutine_fn zuvo_co_queue_wait_impl(CoQueue *queue, ZuvoLockable *lock,
                                          CoQueueWaitFlags flags)
{
    Coroutine *self = zuvo_coroutine_self();
    if (flags & CO_QUEUE_WAIT_FRONT) {
        ZSIMPLEQ_INSERT_HEAD(&queue->entries, self, co_queue_next);
    } else {
        ZSIMPLEQ_INSERT_TAIL(&queue->entries, self, co_queue_next);
    }

    if (lock) {
        zuvo_lockable_unlock(lock);
    }

    // Whoever wakes us removed us from the queue already.
    zuvo_coroutine_yield();
    assert(zuvo_in_coroutine());

    if (lock) {
        zuvo_lockable_lock(lock);
    }
}

bool zuvo_co_enter_next_impl(CoQueue *queue, ZuvoLockable *lock)
{
    Coroutine *next = ZSIMPLEQ_FIRST(&queue->entries);
    if (!next) {
        return false;
    }
    ZSIMPLEQ_REMOVE_HEAD(&queue->entries, co_queue_next);
    if (lock) {
        zuvo_lockable_unlock(lock);
    }
    aio_co_wake(next);
    if (lock) {
        zuvo_lockable_lock(lock);
    }
    return true;
}

bool coroutine_fn zuvo_co_queue_next(CoQueue *queue)
{
    return zuvo_co_enter_next_impl(queue, nullptr);
}

void zuvo_co_enter_all_impl(CoQueue *queue, ZuvoLockable *lock)
{
    while (zuvo_co_enter_next_impl(queue, lock)) {
    }
}

void coroutine_fn zuvo_co_queue_restart_all(CoQueue *queue)
{
    zuvo_co_enter_all_impl(queue, nullptr);
}

// ---- CoMutex ----

void zuvo_co_mutex_init(CoMutex *mutex)
{
    *mutex = CoMutex{};
}

static void coroutine_fn push_waiter(CoMutex *mutex, CoWaitRecord *w)
{
    w->co = zuvo_coroutine_self();
    ZSLIST_INSERT_HEAD_ATOMIC(&mutex->from_push, w, next);
}

// Moves the pushed records to to_pop, oldest first. Only the one that
// carries the duty to wake somebody (an unlock, or a lock that took its
// ticket) walks to_pop, but others look at its head while it does
// (has_waiters): the head is read and stored atomically.
static void move_waiters(CoMutex *mutex)
{
    CoWaitRecordList reversed;
    ZSLIST_MOVE_ATOMIC(&reversed, &mutex->from_push);
    CoWaitRecord *head = zatomic_read(&mutex->to_pop.slh_first);
    while (!ZSLIST_EMPTY(&reversed)) {
        CoWaitRecord *w = ZSLIST_FIRST(&reversed);
        ZSLIST_REMOVE_HEAD(&reversed, next);
        w->next.sle_next = head;
        head = w;
    }
    zatomic_set(&mutex->to_pop.slh_first, head);
}

static CoWaitRecord *pop_waiter(CoMutex *mutex)
{
    if (!zatomic_read(&mutex->to_pop.slh_first)) {
        move_waiters(mutex);
    }
    CoWaitRecord *w = zatomic_read(&mutex->to_pop.slh_first);
    if (w) {
        zatomic_set(&mutex->to_pop.slh_first, w->next.sle_next);
        w->next.sle_next = nullptr;
    }
    return w;
}

static bool has_waiters(CoMutex *mutex)
{
    return zatomic_read(&mutex->to_pop.slh_first) || zatomic_read(&mutex->from_push.slh_first);
}

// Hands the lock straight to CO, which returns from its lock call owning it.
static void co_mutex_hand_to(CoMutex *mutex, Coroutine *co)
{
    zatomic_set(&mutex->ctx, zatomic_read(&co->ctx));
    aio_co_wake(co);
}

static void coroutine_fn zuvo_co_mutex_lock_slowpath(AioContext *ctx, CoMutex *mutex)
{
    Coroutine *self = zuvo_coroutine_self();
    CoWaitRecord w;

    trace_zuvo_co_mutex_lock_entry(mutex, self);
    push_waiter(mutex, &w);

    // Pairs with the barrier after an unlock publishes its hand-off: either
    // it sees our record or we see its ticket.
    smp_mb();

    unsigned old_handoff = zatomic_read(&mutex->handoff);
    if (old_handoff && has_waiters(mutex) &&
        zatomic_cmpxchg(&mutex->handoff, old_handoff, 0u) == old_handoff) {
        // We took over an unlock's duty to wake somebody.
        CoWaitRecord *to_wake = pop_waiter(mutex);
        Coroutine *co = to_wake->co;
        if (co == self) {
            assert(to_wake == &w);
            zatomic_set(&mutex->ctx, ctx);
            return;
        }
        co_mutex_hand_to(mutex, co);
    }

    zuvo_coroutine_yield();
    trace_zuvo_co_mutex_lock_return(mutex, self);
}

void coroutine_fn zuvo_co_mutex_lock(CoMutex *mutex)
{
    AioContext *ctx = zuvo_get_current_aio_context();
    Coroutine *self = zuvo_coroutine_self();
    unsigned waiters;
    int i = 0;

retry_fast_path:
    waiters = zatomic_cmpxchg(&mutex->locked, 0u, 1u);
    if (waiters != 0) {
        // Spin briefly while a holder in another context may finish soon;
        // a holder in our own context cannot run while we spin.
        while (waiters == 1 && ++i < 1000) {
            if (zatomic_read(&mutex->ctx) == ctx) {
                break;
            }
            if (zatomic_read(&mutex->locked) == 0) {
                goto retry_fast_path;
            }
            __builtin_ia32_pause();
        }
        waiters = zatomic_fetch_inc(&mutex->locked);
    }

    if (waiters == 0) {
        trace_zuvo_co_mutex_lock_uncontended(mutex, self);
        zatomic_set(&mutex->ctx, ctx);
    } else {
        zuvo_co_mutex_lock_slowpath(ctx, mutex);
    }
    mutex->holder = self;
    self->locks_held++;
}

void coroutine_fn zuvo_co_mutex_unlock(CoMutex *mutex)
{
    Coroutine *self = zuvo_coroutine_self();

    trace_zuvo_co_mutex_unlock_entry(mutex, self);

    assert(zatomic_read(&mutex->locked));
    assert(mutex->holder == self);
    assert(zuvo_in_coroutine());

    zatomic_set(&mutex->ctx, (AioContext *)nullptr);
    mutex->holder = nullptr;
    self->locks_held--;
    if (zatomic_fetch_dec(&mutex->locked) == 1) {
        // No waiting coroutine.
        return;
    }

    for (;;) {
        CoWaitRecord *to_wake = pop_waiter(mutex);
        if (to_wake) {
            co_mutex_hand_to(mutex, to_wake->co);
            break;
        }

        // A locker is between incrementing `locked` and pushing its
        // record: leave it a ticket, then check whether it showed up.
        if (++mutex->sequence == 0) {
            mutex->sequence = 1;
        }
        unsigned our_handoff = mutex->sequence;
        zatomic_mb_set(&mutex->handoff, our_handoff);
        if (!has_waiters(mutex)) {
            // The locker will find the ticket.
            break;
        }
        // Take the ticket back; failing means another locker took it and
        // carries the duty now.
        if (zatomic_cmpxchg(&mutex->handoff, our_handoff, 0u) != our_handoff) {
            break;
        }
    }

    trace_zuvo_co_mutex_unlock_return(mutex, self);
}

// ---- CoRwlock ----

void zuvo_co_rwlock_init(CoRwlock *lock)
{
    *lock = CoRwlock{};
    zuvo_co_mutex_init(&lock->mutex);
    ZSIMPLEQ_INIT(&lock->tickets);
}

// Grants the first ticket if it can run now; releases lock->mutex.
static void coroutine_fn zuvo_co_rwlock_maybe_wake_one(CoRwlock *lock)
{
    CoRwTicket *tkt = ZSIMPLEQ_FIRST(&lock->tickets);
    Coroutine *co = nullptr;

    if (tkt) {
        if (tkt->read) {
            if (lock->owners >= 0) {
                lock->owners++;
                co = tkt->co;
            }
        } else if (lock->owners == 0) {
            lock->owners = -1;
            co = tkt->co;
        }
    }

    if (co) {
        ZSIMPLEQ_REMOVE_HEAD(&lock->tickets, next);
        zuvo_co_mutex_unlock(&lock->mutex);
        aio_co_wake(co);
    } else {
        zuvo_co_mutex_unlock(&lock->mutex);
    }
}

void coroutine_fn zuvo_co_rwlock_rdlock(CoRwlock *lock)
{
    Coroutine *self = zuvo_coroutine_self();

    zuvo_co_mutex_lock(&lock->mutex);
    // Readers arriving behind queued tickets wait their turn: no starvation.
    if (lock->owners == 0 || (lock->owners > 0 && ZSIMPLEQ_EMPTY(&lock->tickets))) {
        lock->owners++;
        zuvo_co_mutex_unlock(&lock->mutex);
    } else {
        CoRwTicket my_ticket = {.read = true, .co = self, .next = {}};
        ZSIMPLEQ_INSERT_TAIL(&lock->tickets, &my_ticket, next);
        zuvo_co_mutex_unlock(&lock->mutex);
        zuvo_coroutine_yield();
        assert(lock->owners >= 1);

        // The next reader in line may follow.
        zuvo_co_mutex_lock(&lock->mutex);
        zuvo_co_rwlock_maybe_wake_one(lock);
    }

    self->locks_held++;
}

void coroutine_fn zuvo_co_rwlock_unlock(CoRwlock *lock)
{
    Coroutine *self = zuvo_coroutine_self();

    assert(zuvo_in_coroutine());
    self->locks_held--;

    zuvo_co_mutex_lock(&lock->mutex);
    if (lock->owners > 0) {
        lock->owners--;
    } else {
        assert(lock->owners == -1);
        lock->owners = 0;
    }
    zuvo_co_rwlock_maybe_wake_one(lock);
}

void coroutine_fn zuvo_co_rwlock_downgrade(CoRwlock *lock)
{
    zuvo_co_mutex_lock(&lock->mutex);
    assert(lock->owners == -1);
    lock->owners = 1;
    // A queued reader can join.
    zuvo_co_rwlock_maybe_wake_one(lock);
}

void coroutine_fn zuvo_co_rwlock_wrlock(CoRwlock *lock)
{
    Coroutine *self = zuvo_coroutine_self();

    zuvo_co_mutex_lock(&lock->mutex);
    if (lock->owners == 0) {
        lock->owners = -1;
        zuvo_co_mutex_unlock(&lock->mutex);
    } else {
        CoRwTicket my_ticket = {.read = false, .co = self, .next = {}};
        ZSIMPLEQ_INSERT_TAIL(&lock->tickets, &my_ticket, next);
        zuvo_co_mutex_unlock(&lock->mutex);
        zuvo_coroutine_yield();
        assert(lock->owners == -1);
    }

    self->locks_held++;
}

void coroutine_fn zuvo_co_rwlock_upgrade(CoRwlock *lock)
{
    zuvo_co_mutex_lock(&lock->mutex);
    assert(lock->owners > 0);
    if (lock->owners == 1 && ZSIMPLEQ_EMPTY(&lock->tickets)) {
        lock->owners = -1;
        zuvo_co_mutex_unlock(&lock->mutex);
    } else {
        CoRwTicket my_ticket = {.read = false, .co = zuvo_coroutine_self(), .next = {}};
        lock->owners--;
        ZSIMPLEQ_INSERT_TAIL(&lock->tickets, &my_ticket, next);
        zuvo_co_rwlock_maybe_wake_one(lock);
        zuvo_coroutine_yield();
        assert(lock->owners == -1);
    }
}
