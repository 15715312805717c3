// Lockables: any lock kind behind one lock/unlock pair, and the scoped
// guards built on them.  Guards are RAII: use them only where no siglongjmp
// can skip the end of their scope.
#pragma once

#include "util/osdep.h"
#include "util/thread.h"

#include <utility>

typedef struct CoMutex CoMutex;
void zuvo_co_mutex_lock(CoMutex *mutex);
void zuvo_co_mutex_unlock(CoMutex *mutex);

typedef void ZuvoLockUnlockFunc(void *);

typedef struct ZuvoLockable {
    void *object = nullptr;
    ZuvoLockUnlockFunc *lock = nullptr;
    ZuvoLockUnlockFunc *unlock = nullptr;
} ZuvoLockable;

static inline void zuvo_lockable_lock(ZuvoLockable *x) { x->lock(x->object); }
static inline void zuvo_lockable_unlock(ZuvoLockable *x) { x->unlock(x->object); }

// Adapters.  Mutexes lock through the swappable entry points, so the
// profiler sees guarded sections too.
static inline void zuvo_lockable_mutex_lock(void *x)
{
    zuvo_mutex_lock(static_cast<ZuvoMutex *>(x));
}
static inline void zuvo_lockable_mutex_unlock(void *x)
{
    zuvo_mutex_unlock(static_cast<ZuvoMutex *>(x));
}
static inline void zuvo_lockable_rec_mutex_lock(void *x)
{
    zuvo_rec_mutex_lock(static_cast<ZuvoRecMutex *>(x));
}
static inline void zuvo_lockable_rec_mutex_unlock(void *x)
{
    zuvo_rec_mutex_unlock(static_cast<ZuvoRecMutex *>(x));
}
static inline void zuvo_lockable_spin_lock(void *x) { zuvo_spin_lock(static_cast<ZuvoSpin *>(x)); }
static inline void zuvo_lockable_spin_unlock(void *x)
{
    zuvo_spin_unlock(static_cast<ZuvoSpin *>(x));
}
static inline void zuvo_lockable_co_mutex_lock(void *x)
{
    zuvo_co_mutex_lock(static_cast<CoMutex *>(x));
}
static inline void zuvo_lockable_co_mutex_unlock(void *x)
{
    zuvo_co_mutex_unlock(static_cast<CoMutex *>(x));
}

static inline ZuvoLockable zuvo_make_lockable(ZuvoMutex *x)
{
    return {x, zuvo_lockable_mutex_lock, zuvo_lockable_mutex_unlock};
}
static inline ZuvoLockable zuvo_make_lockable(ZuvoRecMutex *x)
{
    return {x, zuvo_lockable_rec_mutex_lock, zuvo_lockable_rec_mutex_unlock};
}
static inline ZuvoLockable zuvo_make_lockable(ZuvoSpin *x)
{
    return {x, zuvo_lockable_spin_lock, zuvo_lockable_spin_unlock};
}
static inline ZuvoLockable zuvo_make_lockable(CoMutex *x)
{
    return {x, zuvo_lockable_co_mutex_lock, zuvo_lockable_co_mutex_unlock};
}
static inline ZuvoLockable zuvo_make_lockable(ZuvoLockable *x) { return *x; }

// Holds a lockable from construction to the end of its scope.
class ZuvoLockGuard {
public:
    explicit ZuvoLockGuard(ZuvoLockable x) : lockable_(x) { zuvo_lockable_lock(&lockable_); }
    ~ZuvoLockGuard() { zuvo_lockable_unlock(&lockable_); }
    ZuvoLockGuard(const ZuvoLockGuard &) = delete;
    ZuvoLockGuard &operator=(const ZuvoLockGuard &) = delete;
    // True on the first call only: drives the one-pass loop of WITH_ZUVO_LOCK_GUARD.
    bool first_pass() { return !std::exchange(done_, true); }

private:
    ZuvoLockable lockable_;
    bool done_ = false;
};

// Locks X until the end of the enclosing scope.
#define ZUVO_LOCK_GUARD(x) ZuvoLockGuard glue(zuvo_lock_guard_, __COUNTER__)(zuvo_make_lockable(x))
// Locks X for the following statement or block (break leaves it too).
#define WITH_ZUVO_LOCK_GUARD(x)                                                    \
    for (ZuvoLockGuard glue(zuvo_lock_guard_, __LINE__)(zuvo_make_lockable(x));    \
         glue(zuvo_lock_guard_, __LINE__).first_pass();)
