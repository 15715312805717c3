// Threads, mutexes, condition variables, semaphores and events over the
// Windows-shaped kernel services, with the BZL-held flag kept in step when
// the mutex is the BZL.
#include "util/osdep.h"
#include "util/thread.h"
#include "util/notify.h"
#include "system/bzl.h"
#include "trace/trace-util.h"

#include <type_traits>

ZuvoMutexLockFunc zuvo_mutex_lock_func = zuvo_mutex_lock_impl;
ZuvoMutexTrylockFunc zuvo_mutex_trylock_func = zuvo_mutex_trylock_impl;
ZuvoRecMutexLockFunc zuvo_rec_mutex_lock_func = zuvo_rec_mutex_lock_impl;
ZuvoRecMutexTrylockFunc zuvo_rec_mutex_trylock_func = zuvo_rec_mutex_trylock_impl;
ZuvoCondWaitFunc zuvo_cond_wait_func = zuvo_cond_wait_impl;
ZuvoCondTimedWaitFunc zuvo_cond_timedwait_func = zuvo_cond_timedwait_impl;
ZuvoMutexLockFunc bzl_mutex_lock_func = zuvo_mutex_lock_impl;

struct ZuvoThreadData {
    void *(*start_routine)(void *) = nullptr;
    void *arg = nullptr;
    int16_t mode = ZUVO_THREAD_JOINABLE;
    NotifierList exit = {};
    char *name = nullptr;  // freed and cleared by the thread once named
    bool exited = false;
    void *ret = nullptr;
    SRWLOCK lock = SRWLOCK_INIT;  // guards `exited` against a concurrent join
};

namespace {

// Ends the process for a failed kernel service, with the system's text.
ZUVO_NORETURN void error_exit(DWORD err, const char *msg)
{
    char *pstr = nullptr;
    FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ALLOCATE_BUFFER |
                       FORMAT_MESSAGE_IGNORE_INSERTS,
                   nullptr, err, 0, (char *)&pstr, 2, nullptr);
    fprintf(stderr, "zuvo: %s: %s\n", msg, pstr ? pstr : "unknown error");
    LocalFree(pstr);
    abort();
}

} // namespace

// ---- Mutexes ----

void zuvo_mutex_init(ZuvoMutex *mutex)
{
    InitializeSRWLock(&mutex->lock);
    mutex->initialized = true;
}

void zuvo_mutex_destroy(ZuvoMutex *mutex)
{
    assert(mutex->initialized);
    mutex->initialized = false;
    InitializeSRWLock(&mutex->lock);
}

void zuvo_mutex_lock_impl(ZuvoMutex *mutex, const char *file, int line)
{
    assert(mutex->initialized);
    trace_zuvo_mutex_lock(mutex, file, line);
    AcquireSRWLockExclusive(&mutex->lock);
    trace_zuvo_mutex_locked(mutex, file, line);
    if (mutex_is_bzl(mutex)) {
        bzl_update_status(true);
    }
}

int zuvo_mutex_trylock_impl(ZuvoMutex *mutex, const char *file, int line)
{
    assert(mutex->initialized);
    if (!TryAcquireSRWLockExclusive(&mutex->lock)) {
        return -EBUSY;
    }
    trace_zuvo_mutex_locked(mutex, file, line);
    if (mutex_is_bzl(mutex)) {
        bzl_update_status(true);
    }
    return 0;
}

void zuvo_mutex_unlock_impl(ZuvoMutex *mutex, const char *file, int line)
{
    assert(mutex->initialized);
    trace_zuvo_mutex_unlock(mutex, file, line);
    if (mutex_is_bzl(mutex)) {
        bzl_update_status(false);
    }
    ReleaseSRWLockExclusive(&mutex->lock);
}

// ---- Recursive mutexes ----

void zuvo_rec_mutex_init(ZuvoRecMutex *mutex)
{
    InitializeCriticalSection(&mutex->lock);
    mutex->initialized = true;
}

void zuvo_rec_mutex_destroy(ZuvoRecMutex *mutex)
{
    assert(mutex->initialized);
    mutex->initialized = false;
    DeleteCriticalSection(&mutex->lock);
}

void zuvo_rec_mutex_lock_impl(ZuvoRecMutex *mutex, const char *, int)
{
    assert(mutex->initialized);
    EnterCriticalSection(&mutex->lock);
}

int zuvo_rec_mutex_trylock_impl(ZuvoRecMutex *mutex, const char *, int)
{
    assert(mutex->initialized);
    return !TryEnterCriticalSection(&mutex->lock);
}

void zuvo_rec_mutex_unlock_impl(ZuvoRecMutex *mutex, const char *, int)
{
    assert(mutex->initialized);
    LeaveCriticalSection(&mutex->lock);
}

// ---- Condition variables ----

void zuvo_cond_init(ZuvoCond *cond)
{
    *cond = {};
    InitializeConditionVariable(&cond->var);
    cond->initialized = true;
}

void zuvo_cond_destroy(ZuvoCond *cond)
{
    assert(cond->initialized);
    cond->initialized = false;
    InitializeConditionVariable(&cond->var);
}

void zuvo_cond_signal(ZuvoCond *cond)
{
    assert(cond->initialized);
    WakeConditionVariable(&cond->var);
}

void zuvo_cond_broadcast(ZuvoCond *cond)
{
    assert(cond->initialized);
    WakeAllConditionVariable(&cond->var);
}

void zuvo_cond_wait_impl(ZuvoCond *cond, ZuvoMutex *mutex, const char *file, int line)
{
    assert(cond->initialized);
    trace_zuvo_mutex_unlock(mutex, file, line);
    if (mutex_is_bzl(mutex)) {
        bzl_update_status(false);
    }
    SleepConditionVariableSRW(&cond->var, &mutex->lock, INFINITE, 0);
    trace_zuvo_mutex_locked(mutex, file, line);
    if (mutex_is_bzl(mutex)) {
        bzl_update_status(true);
    }
}

bool zuvo_cond_timedwait_impl(ZuvoCond *cond, ZuvoMutex *mutex, int ms, const char *file,
                              int line)
{
    assert(cond->initialized);
    trace_zuvo_mutex_unlock(mutex, file, line);
    // The BZL flag is left alone: it is thread-local, and the sleeping thread
    // cannot look at it before it holds the mutex again.
    BOOL rc = SleepConditionVariableSRW(&cond->var, &mutex->lock, (DWORD)ms, 0);
    DWORD err = GetLastError();
    trace_zuvo_mutex_locked(mutex, file, line);
    if (!rc && err != ERROR_TIMEOUT) {
        error_exit(err, __func__);
    }
    return rc;
}

// ---- Semaphores ----

void zuvo_sem_init(ZuvoSemaphore *sem, int init)
{
    sem->sema = CreateSemaphoreA(nullptr, init, 0x7fffffff, nullptr);
    sem->initialized = true;
}

void zuvo_sem_destroy(ZuvoSemaphore *sem)
{
    assert(sem->initialized);
    sem->initialized = false;
    CloseHandle(sem->sema);
}

void zuvo_sem_post(ZuvoSemaphore *sem)
{
    assert(sem->initialized);
    ReleaseSemaphore(sem->sema, 1, nullptr);
}

int zuvo_sem_wait(ZuvoSemaphore *sem)
{
    assert(sem->initialized);
    if (WaitForSingleObject(sem->sema, INFINITE) != WAIT_OBJECT_0) {
        error_exit(GetLastError(), __func__);
    }
    return 0;
}

int zuvo_sem_timedwait(ZuvoSemaphore *sem, int ms)
{
    assert(sem->initialized);
    DWORD rc = WaitForSingleObject(sem->sema, (DWORD)ms);
    if (rc == WAIT_OBJECT_0) {
        return 0;
    }
    if (rc != WAIT_TIMEOUT) {
        error_exit(GetLastError(), __func__);
    }
    return -1;
}

// ---- Events ----
// Waiters cost the setter nothing unless one of them marked the word busy.

void zuvo_event_init(ZuvoEvent *ev, bool init)
{
    ev->value = init ? 0 : 1;
    ev->initialized = true;
}

void zuvo_event_destroy(ZuvoEvent *ev)
{
    assert(ev->initialized);
    ev->initialized = false;
}

void zuvo_event_set(ZuvoEvent *ev)
{
    assert(ev->initialized);
    // Orders the caller's writes before the waiters' reads of them.
    smp_mb();
    if (zatomic_read(&ev->value) != 0) {
        if (zatomic_xchg(&ev->value, 0) == -1) {
            WakeByAddressAll(&ev->value);
        }
    }
}

void zuvo_event_reset(ZuvoEvent *ev)
{
    assert(ev->initialized);
    // Set becomes free; free and busy stay as they are.
    zatomic_or(&ev->value, 1);
}

void zuvo_event_wait(ZuvoEvent *ev)
{
    assert(ev->initialized);
    for (;;) {
        int32_t value = zatomic_load_acquire(&ev->value);
        if (value == 0) {
            return;
        }
        if (value == 1) {
            if (zatomic_cmpxchg(&ev->value, 1, -1) == 0) {
                return;
            }
        }
        int32_t busy = -1;
        WaitOnAddress(&ev->value, &busy, sizeof(ev->value), INFINITE);
    }
}

// ---- Threads ----

namespace {

constinit thread_local ZuvoThreadData *zuvo_thread_data;
constinit thread_local char namebuf[64];

// Notifiers of the main thread, run at process exit.
constinit NotifierList main_thread_exit = {};
constinit bool atexit_registered;
constinit DWORD main_thread_id;
// Exit handlers and the "call_rcu" thread may still use these while the
// process exits: nothing here may have a destructor.
static_assert(std::is_trivially_destructible_v<NotifierList>);

// Other threads that zuvo_thread_create did not start (GLib's, the C++
// library's) run theirs when they end: at process exit their thread-local
// state, which the notifiers usually free, would be long gone.
constinit thread_local NotifierList foreign_thread_exit = {};
struct ForeignThreadExit {
    ~ForeignThreadExit() { notifier_list_notify(&foreign_thread_exit, nullptr); }
};
thread_local ForeignThreadExit foreign_thread_exit_runner;

typedef HRESULT (*SetThreadDescriptionFunc)(HANDLE, PCWSTR);
typedef HRESULT (*GetThreadDescriptionFunc)(HANDLE, PWSTR *);
constinit SetThreadDescriptionFunc set_thread_description;
constinit GetThreadDescriptionFunc get_thread_description;

// Looks the description entry points up once per process, as older kernels
// lack them; naming is off unless both exist.
bool load_set_thread_description(void)
{
    static gsize done;
    if (g_once_init_enter(&done)) {
        HMODULE kernel32 = LoadLibraryA("kernel32.dll");
        if (kernel32) {
            auto set = reinterpret_cast<SetThreadDescriptionFunc>(
                GetProcAddress(kernel32, "SetThreadDescription"));
            auto get = reinterpret_cast<GetThreadDescriptionFunc>(
                GetProcAddress(kernel32, "GetThreadDescription"));
            if (set && get) {
                zatomic_store_release(&set_thread_description, set);
                zatomic_store_release(&get_thread_description, get);
            } else {
                FreeLibrary(kernel32);
            }
        }
        g_once_init_leave(&done, 1);
    }
    return zatomic_load_acquire(&set_thread_description) != nullptr;
}

void run_main_thread_exit(void) { notifier_list_notify(&main_thread_exit, nullptr); }

unsigned win32_start_routine(void *arg)
{
    auto *data = static_cast<ZuvoThreadData *>(arg);
    void *(*start_routine)(void *) = data->start_routine;
    void *thread_arg = data->arg;

    if (data->name) {
        zuvo_thread_set_name(data->name);
        g_clear_pointer(&data->name, g_free);
    }
    zuvo_thread_data = data;
    zuvo_thread_exit(start_routine(thread_arg));
}

} // namespace

// Runs ahead of the ordinary constructors, so that any of them registering
// an exit notifier on the main thread finds it known as such.
static void __attribute__((constructor(102))) zuvo_thread_init_main(void)
{
    main_thread_id = GetCurrentThreadId();
    zuvo_thread_set_name("main");
}

void zuvo_thread_set_name(const char *name)
{
    if (!load_set_thread_description()) {
        return;
    }
    gunichar2 *name_utf16 = g_utf8_to_utf16(name, -1, nullptr, nullptr, nullptr);
    if (!name_utf16) {
        return;
    }
    zatomic_load_acquire(&set_thread_description)(GetCurrentThread(), name_utf16);
    g_free(name_utf16);
    // A later get reads the new name.
    namebuf[0] = '\0';
}

const char *zuvo_thread_get_name(void)
{
    if (namebuf[0] != '\0') {
        return namebuf;
    }
    PWSTR desc = nullptr;
    char *name = nullptr;
    if (load_set_thread_description() &&
        SUCCEEDED(zatomic_load_acquire(&get_thread_description)(GetCurrentThread(), &desc))) {
        name = g_utf16_to_utf8(desc, -1, nullptr, nullptr, nullptr);
        LocalFree(desc);
    }
    // A thread that was never described has an empty description.
    if (name && name[0] != '\0') {
        // Cut at 63 bytes, but not inside a character.
        const char *end = name;
        while (*end) {
            const char *next = g_utf8_next_char(end);
            if (next - name > (ptrdiff_t)sizeof(namebuf) - 1) {
                break;
            }
            end = next;
        }
        memcpy(namebuf, name, end - name);
        namebuf[end - name] = '\0';
    } else {
        g_strlcpy(namebuf, "unnamed", sizeof(namebuf));
    }
    g_free(name);
    return namebuf;
}

void zuvo_thread_atexit_add(Notifier *notifier)
{
    if (!zuvo_thread_data && GetCurrentThreadId() != main_thread_id) {
        (void)&foreign_thread_exit_runner;  // constructed on first use, so it runs at exit
        notifier_list_add(&foreign_thread_exit, notifier);
    } else if (!zuvo_thread_data) {
        if (!atexit_registered) {
            atexit_registered = true;
            atexit(run_main_thread_exit);
        }
        notifier_list_add(&main_thread_exit, notifier);
    } else {
        notifier_list_add(&zuvo_thread_data->exit, notifier);
    }
}

void zuvo_thread_atexit_remove(Notifier *notifier) { notifier_remove(notifier); }

void zuvo_thread_exit(void *arg)
{
    ZuvoThreadData *data = zuvo_thread_data;

    notifier_list_notify(&data->exit, nullptr);
    if (data->mode == ZUVO_THREAD_DETACHED) {
        g_free(data);
        data = nullptr;
    } else {
        AcquireSRWLockExclusive(&data->lock);
        data->ret = arg;
        data->exited = true;
        ReleaseSRWLockExclusive(&data->lock);
    }
    zuvo_thread_data = nullptr;
    _endthreadex(0);
}

// A new handle of a joinable thread that has not ended yet, else null.  The
// thread may end meanwhile, after which it cannot be reopened: `lock` makes
// the test and the reopening one step.
static HANDLE reopen_if_running(ZuvoThread *thread)
{
    ZuvoThreadData *data = thread->data;
    HANDLE handle = nullptr;
    AcquireSRWLockExclusive(&data->lock);
    if (!data->exited) {
        handle = OpenThread(SYNCHRONIZE | THREAD_SUSPEND_RESUME | THREAD_SET_CONTEXT, FALSE,
                            thread->tid);
    }
    ReleaseSRWLockExclusive(&data->lock);
    return handle;
}

void *zuvo_thread_join(ZuvoThread *thread)
{
    ZuvoThreadData *data = thread->data;
    if (data == nullptr || data->mode == ZUVO_THREAD_DETACHED) {
        return nullptr;
    }

    HANDLE handle = reopen_if_running(thread);
    if (handle) {
        WaitForSingleObject(handle, INFINITE);
        CloseHandle(handle);
    }
    // The lock orders the thread's store of its result before this read
    // (the end-of-thread signal is a descriptor, not a memory operation).
    AcquireSRWLockExclusive(&data->lock);
    void *ret = data->ret;
    ReleaseSRWLockExclusive(&data->lock);
    g_free(data);
    return ret;
}

void zuvo_thread_create(ZuvoThread *thread, const char *name, void *(*start_routine)(void *),
                        void *arg, int mode)
{
    ZuvoThreadData *data = g_new0(ZuvoThreadData, 1);
    InitializeSRWLock(&data->lock);
    data->start_routine = start_routine;
    data->arg = arg;
    data->mode = (int16_t)mode;
    data->exited = false;
    notifier_list_init(&data->exit);
    data->name = name ? g_strdup(name) : nullptr;

    unsigned tid = 0;
    uintptr_t h = _beginthreadex(nullptr, 0, win32_start_routine, data, 0, &tid);
    if (!h) {
        error_exit(GetLastError(), __func__);
    }
    CloseHandle((HANDLE)h);
    thread->tid = tid;
    // A detached thread frees its data when it ends, possibly before now:
    // the caller's handle must not point at it.
    thread->data = mode == ZUVO_THREAD_DETACHED ? nullptr : data;
}

int zuvo_thread_set_affinity(ZuvoThread *, unsigned long *, unsigned long) { return -ENOSYS; }

int zuvo_thread_get_affinity(ZuvoThread *, unsigned long **, unsigned long *) { return -ENOSYS; }

void zuvo_thread_get_self(ZuvoThread *thread)
{
    thread->data = zuvo_thread_data;
    thread->tid = GetCurrentThreadId();
}

HANDLE zuvo_thread_get_handle(ZuvoThread *thread)
{
    ZuvoThreadData *data = thread->data;
    if (data == nullptr || data->mode == ZUVO_THREAD_DETACHED) {
        return nullptr;
    }
    HANDLE handle = reopen_if_running(thread);
    return handle;
}

bool zuvo_thread_is_self(ZuvoThread *thread) { return GetCurrentThreadId() == thread->tid; }
