// Synchronisation services of the Windows-shaped layer: semaphores (kernel
// objects of the event family's kind, so WaitForSingleObject and CloseHandle
// serve them), slim reader/writer locks (exclusive mode), critical sections,
// condition variables and address waits.  Built on futexes and eventfds.
#pragma once

#include <stdint.h>
#include <stddef.h>

#include "compat/win32/win32.h"
#include "compat/win32/event.h"

typedef uint8_t BOOLEAN;
typedef void *PVOID;
typedef int32_t LONG;
typedef size_t SIZE_T;

#define ERROR_ACCESS_DENIED 5u
#define ERROR_TOO_MANY_POSTS 298u

// ---- Semaphores ----
// LPSECURITY_ATTRIBUTES and the name are accepted for shape and must be null.
HANDLE CreateSemaphoreA(void *attributes, LONG initial, LONG maximum, const char *name);
// Fails with ERROR_TOO_MANY_POSTS when the count would exceed the maximum.
BOOL ReleaseSemaphore(HANDLE h, LONG release, LONG *previous);

// ---- Slim reader/writer locks (exclusive mode) ----
// state: 0 free, 1 held, 2 held with possible waiters.
typedef struct SRWLOCK {
    uint32_t state = 0;
} SRWLOCK, *PSRWLOCK;
#define SRWLOCK_INIT                                                                               \
    {                                                                                              \
    }

void InitializeSRWLock(SRWLOCK *lock);
// The uncontended paths are inline; these take over when another thread
// holds the lock or may be waiting for it.
void srwlock_acquire_contended(SRWLOCK *lock);
void srwlock_wake_waiter(SRWLOCK *lock);

inline BOOLEAN TryAcquireSRWLockExclusive(SRWLOCK *lock)
{
    uint32_t expected = 0;
    return __atomic_compare_exchange_n(&lock->state, &expected, 1, false, __ATOMIC_ACQUIRE,
                                       __ATOMIC_RELAXED);
}

inline void AcquireSRWLockExclusive(SRWLOCK *lock)
{
    if (!TryAcquireSRWLockExclusive(lock)) {
        srwlock_acquire_contended(lock);
    }
}

inline void ReleaseSRWLockExclusive(SRWLOCK *lock)
{
    if (__atomic_exchange_n(&lock->state, 0, __ATOMIC_RELEASE) == 2) {
        srwlock_wake_waiter(lock);
    }
}

// ---- Critical sections (recursive) ----
typedef struct CRITICAL_SECTION {
    SRWLOCK lock = {};
    uint32_t owner = 0;     // thread id of the holder, 0 when free
    uint32_t recursion = 0; // nesting depth of the holder
} CRITICAL_SECTION, *LPCRITICAL_SECTION;

void InitializeCriticalSection(CRITICAL_SECTION *cs);
void DeleteCriticalSection(CRITICAL_SECTION *cs);
void EnterCriticalSection(CRITICAL_SECTION *cs);
BOOL TryEnterCriticalSection(CRITICAL_SECTION *cs);
void LeaveCriticalSection(CRITICAL_SECTION *cs);

// ---- Condition variables ----
typedef struct CONDITION_VARIABLE {
    uint32_t seq = 0; // bumped by every wake
} CONDITION_VARIABLE, *PCONDITION_VARIABLE;
#define CONDITION_VARIABLE_INIT                                                                    \
    {                                                                                              \
    }

void InitializeConditionVariable(CONDITION_VARIABLE *cv);
// Releases LOCK (held exclusively; FLAGS must be 0), sleeps until woken or MS
// milliseconds passed, and takes LOCK again.  FALSE with ERROR_TIMEOUT on
// time-out; like the original it may also return TRUE spuriously.
BOOL SleepConditionVariableSRW(CONDITION_VARIABLE *cv, SRWLOCK *lock, DWORD ms, ULONG flags);
void WakeConditionVariable(CONDITION_VARIABLE *cv);
void WakeAllConditionVariable(CONDITION_VARIABLE *cv);

// ---- Address waits ----
// Sleeps while the SIZE bytes (1, 2, 4 or 8) at ADDRESS equal those at
// COMPARE.  TRUE when woken or when the value differed already (wake-ups may
// be spurious); FALSE with ERROR_TIMEOUT after MS milliseconds.
BOOL WaitOnAddress(volatile void *address, void *compare, SIZE_T size, DWORD ms);
void WakeByAddressSingle(void *address);
void WakeByAddressAll(void *address);

// ---- Process-wide memory barrier ----
// Every other thread of the process that is running while it is called runs
// a full memory barrier before it returns (one that is not running has one
// at its next switch): what such a thread stored before is visible to the
// caller afterwards, and what the caller stored before is visible to what
// the thread loads after.  Built on the kernel's expedited private
// membarrier, for which the process registers when first asked.  A kernel
// without it exports no "FlushProcessWriteBuffers" from "kernel32.dll"
// (GetProcAddress fails); a direct call there aborts.
void FlushProcessWriteBuffers(void);
// Whether the kernel offers that barrier to this process (the export's
// condition).
bool zuvo_win32_process_barrier_available(void);
