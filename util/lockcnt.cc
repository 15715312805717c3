// Lock-and-counter on one futex word: bits 0-1 hold the lock state, the
// rest the counter in steps of 4, so incrementing from zero and taking the
// lock exclude each other without a second word.
#include "util/osdep.h"
#include "util/lockcnt.h"
#include "util/atomic.h"
#include "compat/win32/win32.h"
#include "trace/trace-util.h"

namespace {

constexpr uint32_t LOCKCNT_STATE_MASK = 3;
constexpr uint32_t LOCKCNT_STATE_FREE = 0;
constexpr uint32_t LOCKCNT_STATE_LOCKED = 1;
constexpr uint32_t LOCKCNT_STATE_WAITING = 2;
constexpr uint32_t LOCKCNT_COUNT_STEP = 4;
constexpr unsigned LOCKCNT_COUNT_SHIFT = 2;

// Installs NEW_IF_FREE when *VAL says the lock is free and the word still
// holds *VAL; otherwise waits until the lock is free and returns false so
// the caller can recompute NEW_IF_FREE from the fresh *VAL.
bool zuvo_lockcnt_cmpxchg_or_wait(ZuvoLockCnt *lockcnt, uint32_t *val, uint32_t new_if_free,
                                  bool *waited)
{
    if ((*val & LOCKCNT_STATE_MASK) == LOCKCNT_STATE_FREE) {
        uint32_t expected = *val;
        trace_lockcnt_fast_path_attempt(lockcnt, (int)expected, (int)new_if_free);
        *val = zatomic_cmpxchg(&lockcnt->count, expected, new_if_free);
        if (*val == expected) {
            trace_lockcnt_fast_path_success(lockcnt, (int)expected, (int)new_if_free);
            *val = new_if_free;
            return true;
        }
    }

    // Mark the lock as waited for (so that the holder wakes someone), then
    // sleep; leave only when another try at the fast path makes sense.
    while ((*val & LOCKCNT_STATE_MASK) != LOCKCNT_STATE_FREE) {
        if ((*val & LOCKCNT_STATE_MASK) == LOCKCNT_STATE_LOCKED) {
            uint32_t expected = *val;
            uint32_t new_val = expected - LOCKCNT_STATE_LOCKED + LOCKCNT_STATE_WAITING;
            trace_lockcnt_futex_wait_prepare(lockcnt, (int)expected, (int)new_val);
            *val = zatomic_cmpxchg(&lockcnt->count, expected, new_val);
            if (*val == expected) {
                *val = new_val;
            }
            continue;
        }
        if ((*val & LOCKCNT_STATE_MASK) == LOCKCNT_STATE_WAITING) {
            *waited = true;
            trace_lockcnt_futex_wait(lockcnt, (int)*val);
            uint32_t compare = *val;
            WaitOnAddress(&lockcnt->count, &compare, sizeof(compare), INFINITE);
            *val = zatomic_read(&lockcnt->count);
            trace_lockcnt_futex_wait_resume(lockcnt, (int)*val);
            continue;
        }
        abort();
    }
    return false;
}

void lockcnt_wake(ZuvoLockCnt *lockcnt)
{
    trace_lockcnt_futex_wake(lockcnt);
    WakeByAddressSingle(&lockcnt->count);
}

// Clears the state bits of the word after applying ADD to the counter.
void lockcnt_release(ZuvoLockCnt *lockcnt, uint32_t add)
{
    uint32_t val = zatomic_read(&lockcnt->count);
    uint32_t expected, new_val;
    do {
        expected = val;
        new_val = (val + add) & ~LOCKCNT_STATE_MASK;
        trace_lockcnt_unlock_attempt(lockcnt, (int)val, (int)new_val);
        val = zatomic_cmpxchg(&lockcnt->count, val, new_val);
    } while (val != expected);

    trace_lockcnt_unlock_success(lockcnt, (int)val, (int)new_val);
    if (val & LOCKCNT_STATE_WAITING) {
        lockcnt_wake(lockcnt);
    }
}

// Takes the lock when the counter is about to drop from 1 to 0, the drop
// and the lock in one step; above 1 the counter is decremented without the
// lock when DEC_UNLOCKED, left alone otherwise.
bool lockcnt_dec_locking(ZuvoLockCnt *lockcnt, bool dec_unlocked)
{
    uint32_t val = zatomic_read(&lockcnt->count);
    uint32_t locked_state = LOCKCNT_STATE_LOCKED;
    bool waited = false;

    for (;;) {
        if (val >= 2 * LOCKCNT_COUNT_STEP) {
            if (!dec_unlocked) {
                break;
            }
            uint32_t expected = val;
            val = zatomic_cmpxchg(&lockcnt->count, val, val - LOCKCNT_COUNT_STEP);
            if (val == expected) {
                break;
            }
        } else {
            // (1, free) -> (0, locked): the counter drops and the lock is
            // taken in one step.
            if (zuvo_lockcnt_cmpxchg_or_wait(lockcnt, &val, locked_state, &waited)) {
                return true;
            }
            if (waited) {
                // Other waiters may remain; keep the word marked.
                locked_state = LOCKCNT_STATE_WAITING;
            }
        }
    }

    if (waited) {
        lockcnt_wake(lockcnt);
    }
    return false;
}

} // namespace

void zuvo_lockcnt_init(ZuvoLockCnt *lockcnt) { lockcnt->count = 0; }

void zuvo_lockcnt_destroy(ZuvoLockCnt *) {}

void zuvo_lockcnt_inc(ZuvoLockCnt *lockcnt)
{
    uint32_t val = zatomic_read(&lockcnt->count);
    bool waited = false;

    for (;;) {
        if (val >= LOCKCNT_COUNT_STEP) {
            uint32_t expected = val;
            val = zatomic_cmpxchg(&lockcnt->count, val, val + LOCKCNT_COUNT_STEP);
            if (val == expected) {
                break;
            }
        } else if (zuvo_lockcnt_cmpxchg_or_wait(lockcnt, &val, LOCKCNT_COUNT_STEP, &waited)) {
            // (0, free) -> (1, free)
            break;
        }
    }

    // Woken by the unlock, we pass its wake-up on: the lock we waited for
    // has been handed to us and released again in one step.
    if (waited) {
        lockcnt_wake(lockcnt);
    }
}

void zuvo_lockcnt_dec(ZuvoLockCnt *lockcnt) { zatomic_sub(&lockcnt->count, LOCKCNT_COUNT_STEP); }

bool zuvo_lockcnt_dec_and_lock(ZuvoLockCnt *lockcnt)
{
    return lockcnt_dec_locking(lockcnt, true);
}

bool zuvo_lockcnt_dec_if_lock(ZuvoLockCnt *lockcnt)
{
    return lockcnt_dec_locking(lockcnt, false);
}

void zuvo_lockcnt_lock(ZuvoLockCnt *lockcnt)
{
    uint32_t val = zatomic_read(&lockcnt->count);
    uint32_t step = LOCKCNT_STATE_LOCKED;
    bool waited = false;

    // val + step only matters while the state bits of val are 0.
    while (!zuvo_lockcnt_cmpxchg_or_wait(lockcnt, &val, val + step, &waited)) {
        if (waited) {
            step = LOCKCNT_STATE_WAITING;
        }
    }
}

void zuvo_lockcnt_inc_and_unlock(ZuvoLockCnt *lockcnt)
{
    lockcnt_release(lockcnt, LOCKCNT_COUNT_STEP);
}

void zuvo_lockcnt_unlock(ZuvoLockCnt *lockcnt) { lockcnt_release(lockcnt, 0); }

unsigned zuvo_lockcnt_count(ZuvoLockCnt *lockcnt)
{
    return zatomic_read(&lockcnt->count) >> LOCKCNT_COUNT_SHIFT;
}
