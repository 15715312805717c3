// Threads of the Windows-shaped layer on POSIX threads.  A thread is a
// kernel object shared by the running thread and every open handle of it; it
// stays findable by id (OpenThread) until the last of them lets go, and its
// eventfd becomes readable, for good, when the thread ends.
#include "compat/win32/thread.h"
#include "compat/win32/misc.h"

#include <errno.h>
#include <glib.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>
#include <x86intrin.h>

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

    // Suspension.  suspend_lock orders the suspenders, who alone change
    // suspend_count (read without the lock by GetThreadContext).  suspend_state is the futex word shared with the signal
    // handler: the suspender moves it from running to requested and sends
    // the signal; the handler, having stored the registers, moves it to
    // stopped and waits until the resume sets it back to running.  A
    // request that timed out is taken back (requested -> running) so a
    // late signal finds nothing to do.
    SRWLOCK suspend_lock = SRWLOCK_INIT;
    uint32_t suspend_count = 0;
    uint32_t suspend_state = 0;
    uint64_t stopped_rip = 0;
    uint64_t stopped_rsp = 0;
    uint32_t stopped_eflags = 0;
    NT_TIB tib;
};

enum : uint32_t { SUSPEND_RUNNING = 0, SUSPEND_REQUESTED = 1, SUSPEND_STOPPED = 2 };

struct Win32ThreadHandle {
    ZWin32Object head;
    Win32Thread *thread = nullptr;
    DWORD access = 0;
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
HANDLE new_handle(Win32Thread *t, DWORD access)
{
    auto *h = new Win32ThreadHandle;
    h->thread = t;
    h->access = access;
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

long futex(uint32_t *word, int op, uint32_t val, const struct timespec *timeout)
{
    return syscall(SYS_futex, word, op, val, timeout, nullptr, 0);
}

// The thread sanitizer holds back a signal from another thread until the
// receiver calls into the C library, which a thread running generated code
// or a plain loop may not do for a long time: every suspension would time
// out.  Its builds install the handler past the sanitizer and leave the
// handler uninstrumented (it touches only its own thread's record).
#if defined(__SANITIZE_THREAD__)
#define SUSPEND_HANDLER_ATTRS __attribute__((no_sanitize_thread))
extern "C" void zuvo_win32_suspend_restorer(void);
__asm__(".text\n"
        ".type zuvo_win32_suspend_restorer, @function\n"
        "zuvo_win32_suspend_restorer:\n"
        "    mov $15, %eax\n"  // rt_sigreturn
        "    syscall\n");
#else
#define SUSPEND_HANDLER_ATTRS
#endif

// A sampler resumes within microseconds of the stop, and the handler
// usually runs within microseconds of the signal: the two sides spin that
// long before they sleep on the futex, so that a round trip does not pay
// two wake-ups.  The budget is counted in time-stamp ticks (a read of the
// counter is no call, so it is fit for the handler): some tens of
// microseconds (40 at 2.5 GHz).
constexpr uint64_t SUSPEND_SPIN_TICKS = 100000;

// Spins while *WORD holds VALUE, for at most the budget above.
SUSPEND_HANDLER_ATTRS void suspend_spin_while(const uint32_t *word, uint32_t value)
{
    const uint64_t start = __rdtsc();
    while (__atomic_load_n(word, __ATOMIC_ACQUIRE) == value &&
           __rdtsc() - start < SUSPEND_SPIN_TICKS) {
        __builtin_ia32_pause();
    }
}

// The handler of the suspend signal, on the interrupted thread: only atomics
// and futex calls, errno kept.
SUSPEND_HANDLER_ATTRS void suspend_handler(int, siginfo_t *, void *uc_opaque)
{
    int saved_errno = errno;
    Win32Thread *t = current_thread;
    if (t && __atomic_load_n(&t->suspend_state, __ATOMIC_ACQUIRE) == SUSPEND_REQUESTED) {
        auto *uc = static_cast<ucontext_t *>(uc_opaque);
        __atomic_store_n(&t->stopped_rip, (uint64_t)uc->uc_mcontext.gregs[REG_RIP],
                         __ATOMIC_RELAXED);
        __atomic_store_n(&t->stopped_rsp, (uint64_t)uc->uc_mcontext.gregs[REG_RSP],
                         __ATOMIC_RELAXED);
        __atomic_store_n(&t->stopped_eflags, (uint32_t)uc->uc_mcontext.gregs[REG_EFL],
                         __ATOMIC_RELAXED);
        uint32_t expected = SUSPEND_REQUESTED;
        if (__atomic_compare_exchange_n(&t->suspend_state, &expected, SUSPEND_STOPPED, false,
                                        __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
            syscall(SYS_futex, &t->suspend_state, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
            suspend_spin_while(&t->suspend_state, SUSPEND_STOPPED);
            while (__atomic_load_n(&t->suspend_state, __ATOMIC_ACQUIRE) == SUSPEND_STOPPED) {
                syscall(SYS_futex, &t->suspend_state, FUTEX_WAIT_PRIVATE, SUSPEND_STOPPED,
                        nullptr, nullptr, 0);
            }
        }
    }
    errno = saved_errno;
}

int suspend_signal_number;
pthread_once_t suspend_signal_once = PTHREAD_ONCE_INIT;

void suspend_signal_install(void)
{
    // The last real-time signal: the C library keeps the first ones.
    suspend_signal_number = SIGRTMAX;
#if defined(__SANITIZE_THREAD__)
    struct {
        void (*handler)(int, siginfo_t *, void *);
        unsigned long flags;
        void (*restorer)(void);
        uint64_t mask;
    } ksa = {suspend_handler, SA_SIGINFO | SA_RESTART | 0x04000000ul /* SA_RESTORER */,
             zuvo_win32_suspend_restorer, ~0ull};
    syscall(SYS_rt_sigaction, suspend_signal_number, &ksa, nullptr, sizeof(ksa.mask));
#else
    struct sigaction sa = {};
    sa.sa_sigaction = suspend_handler;
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
    sigfillset(&sa.sa_mask);
    sigaction(suspend_signal_number, &sa, nullptr);
#endif
}

// The calling thread's stack bounds and its information block.
void tib_fill(Win32Thread *t)
{
    t->tib.Self = &t->tib;
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        void *addr = nullptr;
        size_t size = 0;
        if (pthread_attr_getstack(&attr, &addr, &size) == 0) {
            t->tib.StackLimit = addr;
            t->tib.StackBase = static_cast<char *>(addr) + size;
        }
        pthread_attr_destroy(&attr);
    }
}

void *trampoline(void *opaque)
{
    auto *t = static_cast<Win32Thread *>(opaque);
    current_thread = t;
    tib_fill(t);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, suspend_signal_number);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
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
    pthread_once(&suspend_signal_once, suspend_signal_install);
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
    return (uintptr_t)new_handle(t, 0x1fffffu);  // THREAD_ALL_ACCESS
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

HANDLE OpenThread(DWORD access, BOOL, DWORD thread_id)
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
    return new_handle(found, access);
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

namespace {

// The thread behind HANDLE, opened with ACCESS; null with the last error set.
Win32Thread *thread_of(HANDLE handle, DWORD access)
{
    if (handle == GetCurrentThread()) {
        // A thread does not stop or inspect itself this way.
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    ZWin32Object *obj = handle ? zuvo_win32_object(handle) : nullptr;
    if (!obj || obj->ops != &thread_handle_ops) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    auto *h = reinterpret_cast<Win32ThreadHandle *>(obj);
    if ((h->access & access) != access) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    return h->thread;
}

int64_t monotonic_ns(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

// Stops T (its suspend lock held): true once its handler reports stopped.
bool stop_thread(Win32Thread *t)
{
    __atomic_store_n(&t->suspend_state, SUSPEND_REQUESTED, __ATOMIC_RELEASE);
    if (syscall(SYS_tgkill, getpid(), (pid_t)t->tid, suspend_signal_number) != 0) {
        __atomic_store_n(&t->suspend_state, SUSPEND_RUNNING, __ATOMIC_RELEASE);
        return false;
    }
    const int64_t deadline = monotonic_ns() + 100 * 1000000LL;
    suspend_spin_while(&t->suspend_state, SUSPEND_REQUESTED);
    for (;;) {
        uint32_t state = __atomic_load_n(&t->suspend_state, __ATOMIC_ACQUIRE);
        if (state == SUSPEND_STOPPED) {
            return true;
        }
        int64_t left = deadline - monotonic_ns();
        if (left <= 0) {
            break;
        }
        struct timespec ts = {.tv_sec = time_t(left / 1000000000), .tv_nsec = long(left % 1000000000)};
        futex(&t->suspend_state, FUTEX_WAIT_PRIVATE, SUSPEND_REQUESTED, &ts);
    }
    // Take the request back, unless the handler took it meanwhile.
    uint32_t expected = SUSPEND_REQUESTED;
    if (__atomic_compare_exchange_n(&t->suspend_state, &expected, SUSPEND_RUNNING, false,
                                    __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
        return false;
    }
    return true;
}

void release_thread(Win32Thread *t)
{
    __atomic_store_n(&t->suspend_state, SUSPEND_RUNNING, __ATOMIC_RELEASE);
    futex(&t->suspend_state, FUTEX_WAKE_PRIVATE, 1, nullptr);
}

} // namespace

int zuvo_win32_suspend_signal(void)
{
    pthread_once(&suspend_signal_once, suspend_signal_install);
    return suspend_signal_number;
}

DWORD SuspendThread(HANDLE thread)
{
    Win32Thread *t = thread_of(thread, THREAD_SUSPEND_RESUME);
    if (!t) {
        return (DWORD)-1;
    }
    if (t == current_thread || __atomic_load_n(&t->ended, __ATOMIC_ACQUIRE)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return (DWORD)-1;
    }
    AcquireSRWLockExclusive(&t->suspend_lock);
    DWORD previous = t->suspend_count;
    if (previous == 0 && !stop_thread(t)) {
        ReleaseSRWLockExclusive(&t->suspend_lock);
        SetLastError(__atomic_load_n(&t->ended, __ATOMIC_ACQUIRE) ? ERROR_INVALID_PARAMETER
                                                                   : ERROR_TIMEOUT);
        return (DWORD)-1;
    }
    __atomic_store_n(&t->suspend_count, previous + 1, __ATOMIC_RELEASE);
    ReleaseSRWLockExclusive(&t->suspend_lock);
    return previous;
}

DWORD ResumeThread(HANDLE thread)
{
    Win32Thread *t = thread_of(thread, THREAD_SUSPEND_RESUME);
    if (!t) {
        return (DWORD)-1;
    }
    AcquireSRWLockExclusive(&t->suspend_lock);
    DWORD previous = t->suspend_count;
    if (previous > 0) {
        __atomic_store_n(&t->suspend_count, previous - 1, __ATOMIC_RELEASE);
        if (previous == 1) {
            release_thread(t);
        }
    }
    ReleaseSRWLockExclusive(&t->suspend_lock);
    return previous;
}

BOOL GetThreadContext(HANDLE thread, CONTEXT *context)
{
    Win32Thread *t = thread_of(thread, THREAD_GET_CONTEXT);
    if (!t) {
        return FALSE;
    }
    if (!context || (context->ContextFlags & ~CONTEXT_CONTROL) != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // No lock: a profiler reads the context of a thread it stopped, which
    // may hold any lock; the registers were stored before the stop was
    // reported.
    bool stopped = __atomic_load_n(&t->suspend_count, __ATOMIC_ACQUIRE) > 0;
    if (stopped) {
        context->Rip = __atomic_load_n(&t->stopped_rip, __ATOMIC_RELAXED);
        context->Rsp = __atomic_load_n(&t->stopped_rsp, __ATOMIC_RELAXED);
        context->EFlags = __atomic_load_n(&t->stopped_eflags, __ATOMIC_RELAXED);
    }
    if (!stopped) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return TRUE;
}

NTSTATUS NtQueryInformationThread(HANDLE thread, THREADINFOCLASS info_class, void *info,
                                  ULONG length, ULONG *return_length)
{
    ZWin32Object *obj =
        thread && thread != GetCurrentThread() ? zuvo_win32_object(thread) : nullptr;
    if (!obj || obj->ops != &thread_handle_ops) {
        return STATUS_INVALID_HANDLE;
    }
    auto *h = reinterpret_cast<Win32ThreadHandle *>(obj);
    if (!(h->access & THREAD_QUERY_INFORMATION)) {
        return STATUS_ACCESS_DENIED;
    }
    if (info_class != ThreadBasicInformation) {
        return STATUS_NOT_IMPLEMENTED;
    }
    if (!info || length != sizeof(THREAD_BASIC_INFORMATION)) {
        return STATUS_INFO_LENGTH_MISMATCH;
    }
    Win32Thread *t = h->thread;
    THREAD_BASIC_INFORMATION tbi = {};
    // STILL_ACTIVE while it runs; the layer keeps no exit codes.
    tbi.ExitStatus = __atomic_load_n(&t->ended, __ATOMIC_ACQUIRE) ? 0 : 0x103;
    tbi.TebBaseAddress = &t->tib;
    tbi.ClientId.UniqueProcess = (HANDLE)(intptr_t)getpid();
    tbi.ClientId.UniqueThread = (HANDLE)(intptr_t)t->tid;
    memcpy(info, &tbi, sizeof(tbi));
    if (return_length) {
        *return_length = sizeof(tbi);
    }
    return STATUS_SUCCESS;
}
