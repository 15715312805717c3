// Threads of the Windows-shaped layer on POSIX threads.  A thread is a
// kernel object shared by the running thread and every open handle of it; it
// stays findable by id (OpenThread) until the last of them lets go, and its
// eventfd becomes readable, for good, when the thread ends.
#include "compat/win32/thread.h"
#include "compat/win32/misc.h"

#include <errno.h>
#include <glib.h>
#include <pthread.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <type_traits>

namespace {

struct Win32Thread {
    Win32Thread *next = nullptr;  // registry link
    uint32_t refcnt = 0;          // the running thread + every open handle
    DWORD tid = 0;                // set by the thread itself once it runs
    int efd = -1;                 // readable once the thread has ended
    // Set, with release, just before efd becomes readable; a waiter that saw
    // efd ready reads it with acquire, so everything the thread did comes
    // before the wait's return (poll alone carries no such ordering).
    uint32_t ended = 0;
    ThreadStartRoutine start = nullptr;
    void *arg = nullptr;
};

struct Win32ThreadHandle {
    ZWin32Object head;
    Win32Thread *thread = nullptr;
};
static_assert(std::is_standard_layout_v<Win32ThreadHandle>);

// Every thread object, guarded by registry_lock.  Trivially destructible:
// threads may still end while the process exits.
constinit SRWLOCK registry_lock = SRWLOCK_INIT;
constinit Win32Thread *registry;
constinit thread_local Win32Thread *current_thread;
constinit thread_local DWORD current_tid;

void thread_unref(Win32Thread *t)
{
    AcquireSRWLockExclusive(&registry_lock);
    bool last = --t->refcnt == 0;
    if (last) {
        for (Win32Thread **p = &registry; *p; p = &(*p)->next) {
            if (*p == t) {
                *p = t->next;
                break;
            }
        }
    }
    ReleaseSRWLockExclusive(&registry_lock);
    if (last) {
        close(t->efd);
        delete t;
    }
}

bool handle_try_acquire(ZWin32Object *obj)
{
    auto *h = reinterpret_cast<Win32ThreadHandle *>(obj);
    return __atomic_load_n(&h->thread->ended, __ATOMIC_ACQUIRE) != 0;
}

void handle_destroy(ZWin32Object *obj)
{
    auto *h = reinterpret_cast<Win32ThreadHandle *>(obj);
    thread_unref(h->thread);
    delete h;
}

const ZWin32ObjectOps thread_handle_ops = {
    .try_acquire = handle_try_acquire,
    .destroy = handle_destroy,
};

// A new handle; the caller has already counted its reference.
HANDLE new_handle(Win32Thread *t)
{
    auto *h = new Win32ThreadHandle;
    h->thread = t;
    zuvo_win32_object_init(&h->head, &thread_handle_ops, t->efd);
    return &h->head;
}

void thread_finish(void)
{
    Win32Thread *t = current_thread;
    __atomic_store_n(&t->ended, 1, __ATOMIC_RELEASE);
    uint64_t one = 1;
    while (write(t->efd, &one, sizeof(one)) < 0 && errno == EINTR) {
    }
    current_thread = nullptr;
    thread_unref(t);
}

void *trampoline(void *opaque)
{
    auto *t = static_cast<Win32Thread *>(opaque);
    current_thread = t;
    DWORD tid = GetCurrentThreadId();
    AcquireSRWLockExclusive(&registry_lock);
    t->next = registry;
    registry = t;
    ReleaseSRWLockExclusive(&registry_lock);
    // Publishing the id releases the creator, which waits for it.
    __atomic_store_n(&t->tid, tid, __ATOMIC_SEQ_CST);
    WakeByAddressAll(&t->tid);
    unsigned ret = t->start(t->arg);
    (void)ret;
    thread_finish();
    return nullptr;
}

// Description of each thread (a malloc'ed, terminated copy, or none), kept
// whole; the kernel's copy is cut to 15 bytes.  A thread-specific value
// rather than a thread_local string: nothing to destroy while the process
// exits, and the key frees it when any thread ends, ours or not.
pthread_key_t description_key;
pthread_once_t description_once = PTHREAD_ONCE_INIT;

void description_key_create(void) { pthread_key_create(&description_key, free); }

size_t description_length(const WCHAR *desc)
{
    size_t n = 0;
    while (desc[n]) {
        n++;
    }
    return n;
}

// A malloc'ed copy of DESC, terminator included; null when memory ran out.
WCHAR *description_copy(const WCHAR *desc)
{
    size_t bytes = (description_length(desc) + 1) * sizeof(WCHAR);
    auto *copy = static_cast<WCHAR *>(malloc(bytes));
    if (copy) {
        memcpy(copy, desc, bytes);
    }
    return copy;
}

WCHAR *current_description(void)
{
    pthread_once(&description_once, description_key_create);
    return static_cast<WCHAR *>(pthread_getspecific(description_key));
}

} // namespace

uintptr_t _beginthreadex(void *security, unsigned stack_size, ThreadStartRoutine start,
                         void *arg, unsigned initflag, unsigned *thread_id)
{
    if (security || initflag || !start) {
        errno = EINVAL;
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    int efd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (efd < 0) {
        int err = errno;
        SetLastError(win32_error_from_errno(err));
        return 0;
    }
    auto *t = new Win32Thread;
    t->refcnt = 2;  // the thread and the returned handle
    t->efd = efd;
    t->start = start;
    t->arg = arg;

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (stack_size) {
        pthread_attr_setstacksize(&attr, stack_size);
    }
    pthread_t pt;
    int err = pthread_create(&pt, &attr, trampoline, t);
    pthread_attr_destroy(&attr);
    if (err) {
        close(efd);
        delete t;
        errno = err;
        SetLastError(win32_error_from_errno(err));
        return 0;
    }
    DWORD zero = 0;
    while (__atomic_load_n(&t->tid, __ATOMIC_SEQ_CST) == 0) {
        WaitOnAddress(&t->tid, &zero, sizeof(zero), INFINITE);
    }
    if (thread_id) {
        *thread_id = t->tid;
    }
    return (uintptr_t)new_handle(t);
}

void _endthreadex(unsigned)
{
    thread_finish();
    pthread_exit(nullptr);
}

DWORD GetCurrentThreadId(void)
{
    if (!current_tid) {
        current_tid = (DWORD)gettid();
    }
    return current_tid;
}

HANDLE GetCurrentThread(void) { return (HANDLE)(intptr_t)-2; }

HANDLE OpenThread(DWORD, BOOL, DWORD thread_id)
{
    Win32Thread *found = nullptr;
    AcquireSRWLockExclusive(&registry_lock);
    for (Win32Thread *t = registry; t; t = t->next) {
        // The thread publishes its id after registering itself.
        if (__atomic_load_n(&t->tid, __ATOMIC_RELAXED) == thread_id) {
            found = t;
            found->refcnt++;
            break;
        }
    }
    ReleaseSRWLockExclusive(&registry_lock);
    if (!found) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return new_handle(found);
}

BOOL SetThreadPriority(HANDLE thread, int priority)
{
    int policy;
    if (priority == THREAD_PRIORITY_NORMAL) {
        policy = SCHED_OTHER;
    } else if (priority == THREAD_PRIORITY_BELOW_NORMAL || priority == THREAD_PRIORITY_LOWEST) {
        // Batch threads are not woken into preempting the running one.
        policy = SCHED_BATCH;
    } else {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (thread != GetCurrentThread()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    struct sched_param param = {};
    int err = pthread_setschedparam(pthread_self(), policy, &param);
    if (err) {
        SetLastError(win32_error_from_errno(err));
        return FALSE;
    }
    return TRUE;
}

HRESULT SetThreadDescription(HANDLE thread, PCWSTR desc)
{
    if (thread != GetCurrentThread() || !desc) {
        return E_INVALIDARG;
    }
    WCHAR *copy = description_copy(desc);
    if (!copy) {
        return E_OUTOFMEMORY;
    }
    free(current_description());
    pthread_setspecific(description_key, copy);
    char *utf8 = g_utf16_to_utf8(desc, -1, nullptr, nullptr, nullptr);
    if (utf8) {
        // The kernel keeps at most 15 bytes; cut at a character boundary.
        const char *end = utf8;
        while (*end) {
            const char *next = g_utf8_next_char(end);
            if (next - utf8 > 15) {
                break;
            }
            end = next;
        }
        utf8[end - utf8] = '\0';
        pthread_setname_np(pthread_self(), utf8);
        g_free(utf8);
    }
    return S_OK;
}

HRESULT GetThreadDescription(HANDLE thread, PWSTR *desc)
{
    if (thread != GetCurrentThread() || !desc) {
        return E_INVALIDARG;
    }
    // A thread that was never described has an empty description.
    static const WCHAR empty[1] = {0};
    const WCHAR *current = current_description();
    WCHAR *copy = description_copy(current ? current : empty);
    if (!copy) {
        return E_OUTOFMEMORY;
    }
    *desc = copy;
    return S_OK;
}

void *LocalFree(void *mem)
{
    free(mem);
    return nullptr;
}
