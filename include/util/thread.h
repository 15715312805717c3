// Threads, locks and events: mutexes (also the type of the BZL), recursive
// mutexes, condition variables, semaphores, manual-reset events on a futex
// word, spin locks and named threads with exit notifiers.
#pragma once

#include "util/osdep.h"
#include "util/atomic.h"
#include "compat/win32/win32.h"

typedef struct Notifier Notifier;
typedef struct ZuvoThreadData ZuvoThreadData;

typedef struct ZuvoMutex {
    SRWLOCK lock = SRWLOCK_INIT;  // used in exclusive mode only
    bool initialized = false;
} ZuvoMutex;

typedef struct ZuvoRecMutex {
    CRITICAL_SECTION lock = {};
    bool initialized = false;
} ZuvoRecMutex;

typedef struct ZuvoCond {
    CONDITION_VARIABLE var = CONDITION_VARIABLE_INIT;
    bool initialized = false;
} ZuvoCond;

typedef struct ZuvoSemaphore {
    HANDLE sema = nullptr;
    bool initialized = false;
} ZuvoSemaphore;

// value: 0 set, 1 free, -1 free with at least one waiter (busy).
typedef struct ZuvoEvent {
    int32_t value = 0;
    bool initialized = false;
} ZuvoEvent;

typedef struct ZuvoThread {
    ZuvoThreadData *data = nullptr;
    uint32_t tid = 0;
} ZuvoThread;

// value: 0 free, 1 held.
typedef struct ZuvoSpin {
    int value = 0;
} ZuvoSpin;

#define ZUVO_THREAD_JOINABLE 0
#define ZUVO_THREAD_DETACHED 1

// ---- Swappable lock entry points ----
// The synchronisation profiler points these at timing wrappers while other
// threads lock through them; switch them with zatomic_set.  Unlocking always
// calls the _impl function directly.
typedef void (*ZuvoMutexLockFunc)(ZuvoMutex *m, const char *f, int l);
typedef int (*ZuvoMutexTrylockFunc)(ZuvoMutex *m, const char *f, int l);
typedef void (*ZuvoRecMutexLockFunc)(ZuvoRecMutex *m, const char *f, int l);
typedef int (*ZuvoRecMutexTrylockFunc)(ZuvoRecMutex *m, const char *f, int l);
typedef void (*ZuvoCondWaitFunc)(ZuvoCond *c, ZuvoMutex *m, const char *f, int l);
typedef bool (*ZuvoCondTimedWaitFunc)(ZuvoCond *c, ZuvoMutex *m, int ms, const char *f, int l);

extern ZuvoMutexLockFunc zuvo_mutex_lock_func;
extern ZuvoMutexTrylockFunc zuvo_mutex_trylock_func;
extern ZuvoRecMutexLockFunc zuvo_rec_mutex_lock_func;
extern ZuvoRecMutexTrylockFunc zuvo_rec_mutex_trylock_func;
extern ZuvoCondWaitFunc zuvo_cond_wait_func;
extern ZuvoCondTimedWaitFunc zuvo_cond_timedwait_func;
extern ZuvoMutexLockFunc bzl_mutex_lock_func;

// ---- Mutexes ----
void zuvo_mutex_init(ZuvoMutex *mutex);
void zuvo_mutex_destroy(ZuvoMutex *mutex);
void zuvo_mutex_lock_impl(ZuvoMutex *mutex, const char *file, int line);
// 0 when taken, -EBUSY when held elsewhere; never blocks.
[[nodiscard]] int zuvo_mutex_trylock_impl(ZuvoMutex *mutex, const char *file, int line);
void zuvo_mutex_unlock_impl(ZuvoMutex *mutex, const char *file, int line);

// ---- Recursive mutexes ----
void zuvo_rec_mutex_init(ZuvoRecMutex *mutex);
void zuvo_rec_mutex_destroy(ZuvoRecMutex *mutex);
void zuvo_rec_mutex_lock_impl(ZuvoRecMutex *mutex, const char *file, int line);
// 0 when taken, 1 when held by another thread.
[[nodiscard]] int zuvo_rec_mutex_trylock_impl(ZuvoRecMutex *mutex, const char *file, int line);
void zuvo_rec_mutex_unlock_impl(ZuvoRecMutex *mutex, const char *file, int line);

// ---- Condition variables (always with a ZuvoMutex) ----
void zuvo_cond_init(ZuvoCond *cond);
void zuvo_cond_destroy(ZuvoCond *cond);
void zuvo_cond_signal(ZuvoCond *cond);
void zuvo_cond_broadcast(ZuvoCond *cond);
void zuvo_cond_wait_impl(ZuvoCond *cond, ZuvoMutex *mutex, const char *file, int line);
// False when MS milliseconds passed without a wake-up; the mutex is held again
// either way.
bool zuvo_cond_timedwait_impl(ZuvoCond *cond, ZuvoMutex *mutex, int ms, const char *file,
                              int line);

// The lock forms every caller uses: they pass the call site along.
static inline void zuvo_mutex_lock__(ZuvoMutex *m, const char *f, int l)
{
    zatomic_read(&zuvo_mutex_lock_func)(m, f, l);
}
static inline int zuvo_mutex_trylock__(ZuvoMutex *m, const char *f, int l)
{
    return zatomic_read(&zuvo_mutex_trylock_func)(m, f, l);
}
static inline void zuvo_rec_mutex_lock__(ZuvoRecMutex *m, const char *f, int l)
{
    zatomic_read(&zuvo_rec_mutex_lock_func)(m, f, l);
}
static inline int zuvo_rec_mutex_trylock__(ZuvoRecMutex *m, const char *f, int l)
{
    return zatomic_read(&zuvo_rec_mutex_trylock_func)(m, f, l);
}
static inline void zuvo_cond_wait__(ZuvoCond *c, ZuvoMutex *m, const char *f, int l)
{
    zatomic_read(&zuvo_cond_wait_func)(c, m, f, l);
}
static inline bool zuvo_cond_timedwait__(ZuvoCond *c, ZuvoMutex *m, int ms, const char *f,
                                         int l)
{
    return zatomic_read(&zuvo_cond_timedwait_func)(c, m, ms, f, l);
}

#define zuvo_mutex_lock(m) zuvo_mutex_lock__(m, __FILE__, __LINE__)
#define zuvo_mutex_trylock(m) zuvo_mutex_trylock__(m, __FILE__, __LINE__)
#define zuvo_mutex_unlock(m) zuvo_mutex_unlock_impl(m, __FILE__, __LINE__)
#define zuvo_rec_mutex_lock(m) zuvo_rec_mutex_lock__(m, __FILE__, __LINE__)
#define zuvo_rec_mutex_trylock(m) zuvo_rec_mutex_trylock__(m, __FILE__, __LINE__)
#define zuvo_rec_mutex_unlock(m) zuvo_rec_mutex_unlock_impl(m, __FILE__, __LINE__)
#define zuvo_cond_wait(c, m) zuvo_cond_wait__(c, m, __FILE__, __LINE__)
#define zuvo_cond_timedwait(c, m, ms) zuvo_cond_timedwait__(c, m, ms, __FILE__, __LINE__)

// ---- Semaphores ----
void zuvo_sem_init(ZuvoSemaphore *sem, int init);
void zuvo_sem_destroy(ZuvoSemaphore *sem);
void zuvo_sem_post(ZuvoSemaphore *sem);
int zuvo_sem_wait(ZuvoSemaphore *sem);
// 0 when the count was taken, -1 after MS milliseconds.
int zuvo_sem_timedwait(ZuvoSemaphore *sem, int ms);

// ---- Events (manual reset) ----
void zuvo_event_init(ZuvoEvent *ev, bool init);
void zuvo_event_destroy(ZuvoEvent *ev);
void zuvo_event_set(ZuvoEvent *ev);
void zuvo_event_reset(ZuvoEvent *ev);
void zuvo_event_wait(ZuvoEvent *ev);

// ---- Threads ----
// MODE is ZUVO_THREAD_JOINABLE or ZUVO_THREAD_DETACHED; a failure to start is
// fatal.
void zuvo_thread_create(ZuvoThread *thread, const char *name, void *(*start_routine)(void *),
                        void *arg, int mode);
// The thread's result; null at once for a detached thread.  Joins once.
void *zuvo_thread_join(ZuvoThread *thread);
[[noreturn]] void zuvo_thread_exit(void *retval);
void zuvo_thread_get_self(ZuvoThread *thread);
bool zuvo_thread_is_self(ZuvoThread *thread);
// A fresh handle of a joinable thread that has not ended, else null; the
// caller closes it.
HANDLE zuvo_thread_get_handle(ZuvoThread *thread);
void zuvo_thread_set_name(const char *name);
// The calling thread's name (at most 63 bytes, "unnamed" by default), in a
// thread-local buffer.
const char *zuvo_thread_get_name(void);
// N->notify(N, NULL) runs when the calling thread ends; newest first.
void zuvo_thread_atexit_add(Notifier *notifier);
void zuvo_thread_atexit_remove(Notifier *notifier);
// Not supported on this host: -ENOSYS.
int zuvo_thread_set_affinity(ZuvoThread *thread, unsigned long *host_cpus, unsigned long nbits);
int zuvo_thread_get_affinity(ZuvoThread *thread, unsigned long **host_cpus,
                             unsigned long *nbits);

// ---- Spin locks ----
static inline void zuvo_spin_init(ZuvoSpin *spin) { zatomic_set(&spin->value, 0); }
static inline void zuvo_spin_destroy(ZuvoSpin *) {}
static inline void zuvo_spin_lock(ZuvoSpin *spin)
{
    while (unlikely(zatomic_xchg(&spin->value, 1))) {
        while (zatomic_read(&spin->value)) {
            __builtin_ia32_pause();
        }
    }
}
static inline void zuvo_spin_unlock(ZuvoSpin *spin) { zatomic_store_release(&spin->value, 0); }
