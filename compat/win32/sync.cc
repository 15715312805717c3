// Locks, condition variables, address waits and semaphores of the
// Windows-shaped layer.  The locks and waits sleep on futexes; a semaphore is
// an eventfd in semaphore mode so that it can be polled like any other
// waitable object.
#include "compat/win32/sync.h"
#include "compat/win32/thread.h"
#include "compat/win32/misc.h"

#include <errno.h>
#include <limits.h>
#include <linux/futex.h>
#include <linux/membarrier.h>
#include <poll.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <type_traits>

namespace
{

long futex(void *addr, int op, uint32_t val, const struct timespec *timeout)
{
    return syscall(SYS_futex, addr, op | FUTEX_PRIVATE_FLAG, val, timeout, nullptr, 0);
}

struct timespec ms_to_timespec(DWORD ms)
{
    return {.tv_sec = ms / 1000, .tv_nsec = (long)(ms % 1000) * 1000000};
}

// Sleeps while *ADDR == VAL, at most MS milliseconds.  false on time-out;
// wake-ups, changed values and signals all count as a wake-up.
bool futex_wait(uint32_t *addr, uint32_t val, DWORD ms)
{
    struct timespec ts;
    struct timespec *tsp = nullptr;
    if (ms != INFINITE) {
        ts = ms_to_timespec(ms);
        tsp = &ts;
    }
    if (futex(addr, FUTEX_WAIT, val, tsp) == 0) {
        return true;
    }
    return errno != ETIMEDOUT;
}

void futex_wake(uint32_t *addr, int n)
{
    futex(addr, FUTEX_WAKE, n, nullptr);
}

// ---- Address waits of other sizes than 4 ----
// A futex compares 32 bits, so waits on 1, 2 or 8 bytes sleep on a
// per-bucket sequence word instead; every wake of an address in the bucket
// bumps it and wakes all sleepers of the bucket (wake-ups may be spurious).
struct WaitBucket {
    uint32_t seq;
    uint32_t waiters;
};
constinit WaitBucket wait_buckets[64];

WaitBucket *bucket_of(const volatile void *addr)
{
    uintptr_t a = (uintptr_t)addr;
    return &wait_buckets[((a >> 3) ^ (a >> 9)) % 64];
}

bool value_equal(const volatile void *addr, const void *compare, SIZE_T size)
{
    switch (size) {
    case 1:
        return __atomic_load_n((const volatile uint8_t *)addr, __ATOMIC_SEQ_CST) ==
               *(const uint8_t *)compare;
    case 2:
        return __atomic_load_n((const volatile uint16_t *)addr, __ATOMIC_SEQ_CST) ==
               *(const uint16_t *)compare;
    case 4:
        return __atomic_load_n((const volatile uint32_t *)addr, __ATOMIC_SEQ_CST) ==
               *(const uint32_t *)compare;
    default:
        return __atomic_load_n((const volatile uint64_t *)addr, __ATOMIC_SEQ_CST) ==
               *(const uint64_t *)compare;
    }
}

} // namespace

// ---- Slim reader/writer locks ----

void InitializeSRWLock(SRWLOCK *lock)
{
    __atomic_store_n(&lock->state, 0, __ATOMIC_RELAXED);
}

// Tries before a contended acquire sleeps (each a pause of the processor,
// some microseconds in all).
static constexpr int SRW_SPIN_TRIES = 400;

void srwlock_acquire_contended(SRWLOCK *lock)
{
    // As the system's lock does on a machine with more than one processor,
    // spin a little first: a busy lock is often released within a few
    // microseconds (a vCPU's device access, a bottom half), and sleeping
    // costs this thread a wake-up and the holder a system call to give it.
    // Taking a free lock here as 1 keeps every sleeper's wake: a sleeper
    // was woken by the release that freed it, and marks it 2 again.
    for (int i = 0; i < SRW_SPIN_TRIES; i++) {
        if (__atomic_load_n(&lock->state, __ATOMIC_RELAXED) == 0 &&
            TryAcquireSRWLockExclusive(lock)) {
            return;
        }
        __builtin_ia32_pause();
    }
    // Mark the lock contended before sleeping, so the holder wakes us.
    while (__atomic_exchange_n(&lock->state, 2, __ATOMIC_ACQUIRE) != 0) {
        futex_wait(&lock->state, 2, INFINITE);
    }
}

void srwlock_wake_waiter(SRWLOCK *lock)
{
    futex_wake(&lock->state, 1);
}

// ---- Critical sections ----

void InitializeCriticalSection(CRITICAL_SECTION *cs)
{
    InitializeSRWLock(&cs->lock);
    __atomic_store_n(&cs->owner, 0, __ATOMIC_RELAXED);
    cs->recursion = 0;
}

void DeleteCriticalSection(CRITICAL_SECTION *cs)
{
    InitializeCriticalSection(cs);
}

void EnterCriticalSection(CRITICAL_SECTION *cs)
{
    DWORD self = GetCurrentThreadId();
    // Only the holder itself can see its own id here.
    if (__atomic_load_n(&cs->owner, __ATOMIC_RELAXED) == self) {
        cs->recursion++;
        return;
    }
    AcquireSRWLockExclusive(&cs->lock);
    __atomic_store_n(&cs->owner, self, __ATOMIC_RELAXED);
    cs->recursion = 1;
}

BOOL TryEnterCriticalSection(CRITICAL_SECTION *cs)
{
    DWORD self = GetCurrentThreadId();
    if (__atomic_load_n(&cs->owner, __ATOMIC_RELAXED) == self) {
        cs->recursion++;
        return TRUE;
    }
    if (!TryAcquireSRWLockExclusive(&cs->lock)) {
        return FALSE;
    }
    __atomic_store_n(&cs->owner, self, __ATOMIC_RELAXED);
    cs->recursion = 1;
    return TRUE;
}

void LeaveCriticalSection(CRITICAL_SECTION *cs)
{
    if (--cs->recursion > 0) {
        return;
    }
    __atomic_store_n(&cs->owner, 0, __ATOMIC_RELAXED);
    ReleaseSRWLockExclusive(&cs->lock);
}

// ---- Condition variables ----

void InitializeConditionVariable(CONDITION_VARIABLE *cv)
{
    __atomic_store_n(&cv->seq, 0, __ATOMIC_RELAXED);
}

BOOL SleepConditionVariableSRW(CONDITION_VARIABLE *cv, SRWLOCK *lock, DWORD ms, ULONG flags)
{
    if (flags != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // A wake between reading seq and sleeping changes seq, so it is not lost.
    uint32_t seq = __atomic_load_n(&cv->seq, __ATOMIC_SEQ_CST);
    ReleaseSRWLockExclusive(lock);
    bool woken = futex_wait(&cv->seq, seq, ms);
    // Woken from the variable, not from the lock: a waker never moves
    // sleepers onto the lock, so this thread takes it as any newcomer does
    // (free: held without waiters, and its release makes no system call).
    AcquireSRWLockExclusive(lock);
    if (!woken) {
        SetLastError(ERROR_TIMEOUT);
        return FALSE;
    }
    return TRUE;
}

void WakeConditionVariable(CONDITION_VARIABLE *cv)
{
    __atomic_fetch_add(&cv->seq, 1, __ATOMIC_SEQ_CST);
    futex_wake(&cv->seq, 1);
}

void WakeAllConditionVariable(CONDITION_VARIABLE *cv)
{
    __atomic_fetch_add(&cv->seq, 1, __ATOMIC_SEQ_CST);
    futex_wake(&cv->seq, INT_MAX);
}

// ---- Address waits ----

BOOL WaitOnAddress(volatile void *address, void *compare, SIZE_T size, DWORD ms)
{
    if (size != 1 && size != 2 && size != 4 && size != 8) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (size == 4 && ((uintptr_t)address & 3) == 0) {
        if (futex_wait((uint32_t *)address, *(uint32_t *)compare, ms)) {
            return TRUE;
        }
        SetLastError(ERROR_TIMEOUT);
        return FALSE;
    }
    WaitBucket *b = bucket_of(address);
    __atomic_fetch_add(&b->waiters, 1, __ATOMIC_SEQ_CST);
    uint32_t seq = __atomic_load_n(&b->seq, __ATOMIC_SEQ_CST);
    bool woken = true;
    if (value_equal(address, compare, size)) {
        woken = futex_wait(&b->seq, seq, ms);
    }
    __atomic_fetch_sub(&b->waiters, 1, __ATOMIC_SEQ_CST);
    if (!woken) {
        SetLastError(ERROR_TIMEOUT);
        return FALSE;
    }
    return TRUE;
}

static void wake_address(void *address, int n)
{
    if (((uintptr_t)address & 3) == 0) {
        futex_wake((uint32_t *)address, n);
    }
    WaitBucket *b = bucket_of(address);
    if (__atomic_load_n(&b->waiters, __ATOMIC_SEQ_CST)) {
        __atomic_fetch_add(&b->seq, 1, __ATOMIC_SEQ_CST);
        futex_wake(&b->seq, INT_MAX);
    }
}

void WakeByAddressSingle(void *address)
{
    wake_address(address, 1);
}
void WakeByAddressAll(void *address)
{
    wake_address(address, INT_MAX);
}

// ---- Semaphores ----

namespace
{

// `count` mirrors the eventfd's counter for the maximum check; it may run
// ahead of the eventfd for a moment during a release, never behind.
struct Win32Semaphore {
    ZWin32Object head;
    LONG count = 0;
    LONG maximum = 0;
};
static_assert(std::is_standard_layout_v<Win32Semaphore>);

bool semaphore_try_acquire(ZWin32Object *obj)
{
    auto *sem = reinterpret_cast<Win32Semaphore *>(obj);
    uint64_t v;
    if (read(obj->fd, &v, sizeof(v)) != sizeof(v)) {
        return false; // another waiter took the count first
    }
    __atomic_fetch_sub(&sem->count, 1, __ATOMIC_SEQ_CST);
    return true;
}

void semaphore_destroy(ZWin32Object *obj)
{
    close(obj->fd);
    delete reinterpret_cast<Win32Semaphore *>(obj);
}

const ZWin32ObjectOps semaphore_ops = {
    .try_acquire = semaphore_try_acquire,
    .destroy = semaphore_destroy,
};

Win32Semaphore *semaphore_of(HANDLE h)
{
    ZWin32Object *obj = zuvo_win32_object(h);
    if (!obj || obj->ops != &semaphore_ops) {
        return nullptr;
    }
    return reinterpret_cast<Win32Semaphore *>(obj);
}

} // namespace

HANDLE CreateSemaphoreA(void *attributes, LONG initial, LONG maximum, const char *name)
{
    if (attributes || name || maximum <= 0 || initial < 0 || initial > maximum) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    int fd = eventfd(initial, EFD_CLOEXEC | EFD_NONBLOCK | EFD_SEMAPHORE);
    if (fd < 0) {
        SetLastError(win32_error_from_errno(errno));
        return nullptr;
    }
    auto *sem = new Win32Semaphore;
    sem->count = initial;
    sem->maximum = maximum;
    zuvo_win32_object_init(&sem->head, &semaphore_ops, fd);
    return &sem->head;
}

BOOL ReleaseSemaphore(HANDLE h, LONG release, LONG *previous)
{
    Win32Semaphore *sem = semaphore_of(h);
    if (!sem) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (release <= 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    LONG old = __atomic_load_n(&sem->count, __ATOMIC_SEQ_CST);
    do {
        if (old > sem->maximum - release) {
            SetLastError(ERROR_TOO_MANY_POSTS);
            return FALSE;
        }
    } while (!__atomic_compare_exchange_n(&sem->count, &old, old + release, false, __ATOMIC_SEQ_CST,
                                          __ATOMIC_SEQ_CST));
    uint64_t v = (uint64_t)release;
    while (write(sem->head.fd, &v, sizeof(v)) < 0 && errno == EINTR) {
    }
    if (previous) {
        *previous = old;
    }
    return TRUE;
}

// ---- Process-wide memory barrier ----

namespace
{

long membarrier(int cmd)
{
    return syscall(__NR_membarrier, cmd, 0, 0);
}

bool membarrier_register()
{
    return membarrier(MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED) == 0;
}

} // namespace

bool zuvo_win32_process_barrier_available(void)
{
    // Asked once: the kernel's answer does not change while the process runs.
    static const bool available = [] {
        long cmds = membarrier(MEMBARRIER_CMD_QUERY);
        return cmds > 0 && (cmds & MEMBARRIER_CMD_PRIVATE_EXPEDITED) && membarrier_register();
    }();
    return available;
}

void FlushProcessWriteBuffers(void)
{
    if (zuvo_win32_process_barrier_available()) {
        for (bool registered = false;;) {
            if (membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED) == 0) {
                return;
            }
            if (errno == EPERM && !registered) {
                // A process made by fork may have to register for itself.
                registered = true;
                if (!membarrier_register()) {
                    break;
                }
            } else if (errno == ENOMEM || errno == EAGAIN || errno == EINTR) {
                // The kernel was short of memory for the call: the barrier
                // is only late, so it is tried again.
                sched_yield();
            } else {
                break;
            }
        }
    }
    fprintf(stderr, "FlushProcessWriteBuffers: the kernel's process-wide barrier failed: %s\n",
            strerror(errno));
    abort();
}
