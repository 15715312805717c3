// The big lock (BZL) and its per-thread held flag.  The mutex primitives
// keep the flag in step whenever the mutex they lock or unlock is the BZL.
#pragma once

#include "util/osdep.h"
#include "util/thread.h"

// The BZL itself; usable from the first constructor on.
extern ZuvoMutex bzl;

// The calling thread's held flag (false on threads that never took the BZL).
extern constinit thread_local bool bzl_held;
inline bool bzl_locked(void)
{
    return bzl_held;
}
// Sets the flag; it must change ("bzl_locked() != locked").
inline void bzl_update_status(bool locked)
{
    assert(bzl_locked() != locked);
    bzl_held = locked;
}
inline bool mutex_is_bzl(ZuvoMutex *mutex)
{
    return mutex == &bzl;
}
// True when the caller runs as the main thread does: holding the BZL.
bool zuvo_in_main_thread(void);

void bzl_lock_impl(const char *file, int line);
void bzl_unlock(void);
#define bzl_lock() bzl_lock_impl(__FILE__, __LINE__)
// While blocked (a count, changed by the holder), bzl_unlock aborts.
void bzl_block_unlock(bool increase);
void zuvo_cond_wait_bzl(ZuvoCond *cond);
void zuvo_cond_timedwait_bzl(ZuvoCond *cond, int ms);
// A lock function for builds that must never take the BZL; aborts.
void bzl_mock_lock(ZuvoMutex *mutex, const char *file, int line);
