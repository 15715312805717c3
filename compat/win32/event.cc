// Event objects and the waits of the Windows-shaped layer.  An event is an
// eventfd (its own signal) inside an epoll descriptor that can also hold
// sockets selected onto the event: the epoll descriptor reads ready exactly
// while the event is signalled, and that is the descriptor handed to poll
// and to GLib.  The event's own signal is mirrored in a flag changed only
// together with the counter, under the event's lock: a wait on events that
// watch no socket takes a set flag without a poll, setting a set event writes
// nothing and taking an unset one reads nothing.
#include "compat/win32/event.h"

#include <errno.h>
#include <poll.h>
#include <stdint.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <type_traits>

namespace {

// The head comes first so a handle converts both ways.
struct ZWin32Event {
    ZWin32Object head;
    int efd = -1;
    bool manual_reset = false;
    // Orders changes of `signalled` with the writes and reads of the
    // counter, so the flag is set exactly while the counter is non-zero.
    std::mutex lock;
    std::atomic<bool> signalled = false;
    // Sockets selected onto the event; while there is one, only a poll of
    // the epoll descriptor tells whether the event is signalled.  Never
    // below the true count (a socket closed while selected leaves it high).
    std::atomic<unsigned> watched = 0;
};

void event_destroy(ZWin32Object *obj);

ZWin32Event *event_of(HANDLE h)
{
    ZWin32Object *obj = zuvo_win32_object(h);
    if (!obj || obj->ops->destroy != event_destroy) {
        return nullptr;
    }
    return reinterpret_cast<ZWin32Event *>(obj);
}

// Sets the event's own signal; the counter is written only when it was not
// set already.
void raise_signal(ZWin32Event *ev)
{
    std::lock_guard<std::mutex> guard(ev->lock);
    if (ev->signalled.load(std::memory_order_relaxed)) {
        return;
    }
    // The counter only matters as zero or non-zero; it cannot overflow in
    // practice, and a failed write would mean it is already huge (set).
    uint64_t one = 1;
    while (write(ev->efd, &one, sizeof(one)) < 0 && errno == EINTR) {
    }
    ev->signalled.store(true, std::memory_order_release);
}

// Resets the event's own signal (reading the counter resets it); whether it
// was set.
bool clear_signal(ZWin32Event *ev)
{
    std::lock_guard<std::mutex> guard(ev->lock);
    if (!ev->signalled.load(std::memory_order_relaxed)) {
        return false;
    }
    uint64_t v;
    while (read(ev->efd, &v, sizeof(v)) < 0 && errno == EINTR) {
    }
    ev->signalled.store(false, std::memory_order_release);
    return true;
}

// Whether a watched socket (anything but the eventfd itself) is ready.
bool socket_ready(ZWin32Event *ev)
{
    struct epoll_event evs[8];
    int n;
    do {
        n = epoll_wait(ev->head.fd, evs, int(sizeof(evs) / sizeof(evs[0])), 0);
    } while (n < 0 && errno == EINTR);
    for (int i = 0; i < n; i++) {
        if (evs[i].data.fd != ev->efd) {
            return true;
        }
    }
    return false;
}

// Takes the event's own signal, else answers whether a selected socket
// keeps the event signalled.
bool take_signal(ZWin32Event *ev)
{
    return clear_signal(ev) || (ev->watched.load(std::memory_order_acquire) && socket_ready(ev));
}

bool event_try_acquire(ZWin32Object *obj)
{
    auto *ev = reinterpret_cast<ZWin32Event *>(obj);
    return ev->manual_reset || take_signal(ev);
}

void event_destroy(ZWin32Object *obj)
{
    auto *ev = reinterpret_cast<ZWin32Event *>(obj);
    close(ev->efd);
    close(ev->head.fd);
    delete ev;
}

int64_t now_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// poll() over FDS until one reads ready or the deadline (-1: none) passes.
// Returns the poll result (0 on time-out), -1 on failure.
int poll_until(struct pollfd *fds, nfds_t n, int64_t deadline)
{
    for (;;) {
        int timeout = -1;
        if (deadline >= 0) {
            int64_t left = deadline - now_ms();
            timeout = left <= 0 ? 0 : left > INT32_MAX ? INT32_MAX : int(left);
        }
        int r = poll(fds, n, timeout);
        if (r >= 0 || errno != EINTR) {
            return r;
        }
    }
}

const ZWin32ObjectOps event_ops = {
    .try_acquire = event_try_acquire,
    .destroy = event_destroy,
};

static_assert(std::is_standard_layout_v<ZWin32Event>);

} // namespace

void zuvo_win32_object_init(ZWin32Object *obj, const ZWin32ObjectOps *ops, int fd)
{
    obj->magic = ZWIN32_OBJECT_MAGIC;
    obj->ops = ops;
    obj->fd = fd;
}

ZWin32Object *zuvo_win32_object(HANDLE h)
{
    if (h == nullptr || h == INVALID_HANDLE_VALUE) {
        return nullptr;
    }
    auto *obj = static_cast<ZWin32Object *>(h);
    return obj->magic == ZWIN32_OBJECT_MAGIC ? obj : nullptr;
}

int zuvo_win32_handle_fd(HANDLE h)
{
    ZWin32Object *obj = zuvo_win32_object(h);
    return obj && obj->ops->try_acquire ? obj->fd : -1;
}

HANDLE CreateEventA(void *attributes, BOOL manual_reset, BOOL initial_state, const char *name)
{
    if (attributes || name) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    int efd = eventfd(initial_state ? 1 : 0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (efd < 0) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    int ep = epoll_create1(EPOLL_CLOEXEC);
    struct epoll_event ee = {};
    ee.events = EPOLLIN;
    ee.data.fd = efd;
    if (ep < 0 || epoll_ctl(ep, EPOLL_CTL_ADD, efd, &ee) < 0) {
        if (ep >= 0) {
            close(ep);
        }
        close(efd);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    auto *ev = new ZWin32Event;
    zuvo_win32_object_init(&ev->head, &event_ops, ep);
    ev->efd = efd;
    ev->manual_reset = manual_reset;
    ev->signalled.store(initial_state, std::memory_order_relaxed);
    return &ev->head;
}

BOOL SetEvent(HANDLE h)
{
    ZWin32Event *ev = event_of(h);
    if (!ev) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    raise_signal(ev);
    return TRUE;
}

BOOL ResetEvent(HANDLE h)
{
    ZWin32Event *ev = event_of(h);
    if (!ev) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    clear_signal(ev);
    return TRUE;
}

bool zuvo_win32_event_test_and_reset(HANDLE h)
{
    ZWin32Event *ev = event_of(h);
    if (!ev) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    // One read resets the event; only when it held no signal of its own can
    // a watched socket be what keeps it signalled.
    return take_signal(ev);
}

bool zuvo_win32_event_watch_fd(HANDLE h, int fd, uint32_t events)
{
    ZWin32Event *ev = event_of(h);
    if (!ev) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    struct epoll_event ee = {};
    ee.events = events;
    ee.data.fd = fd;
    if (epoll_ctl(ev->head.fd, EPOLL_CTL_MOD, fd, &ee) == 0) {
        return true;
    }
    if (errno == ENOENT && epoll_ctl(ev->head.fd, EPOLL_CTL_ADD, fd, &ee) == 0) {
        ev->watched.fetch_add(1, std::memory_order_release);
        return true;
    }
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
}

void zuvo_win32_event_unwatch_fd(HANDLE h, int fd)
{
    ZWin32Event *ev = event_of(h);
    if (ev && epoll_ctl(ev->head.fd, EPOLL_CTL_DEL, fd, nullptr) == 0) {
        ev->watched.fetch_sub(1, std::memory_order_release);
    }
}

BOOL CloseHandle(HANDLE h)
{
    ZWin32Object *obj = zuvo_win32_object(h);
    if (!obj) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    obj->magic = 0;
    obj->ops->destroy(obj);
    return TRUE;
}

namespace
{

enum class Mirror { unknown, none_set, taken };

// Wait-any from the flags alone, when every object is an event that watches
// no socket: each set one is taken in index order as a poll finding it
// readable would have it taken.  unknown when an object needs the poll.
Mirror wait_any_from_flags(DWORD count, ZWin32Object *const *objs, DWORD *first, uint64_t *ready)
{
    for (DWORD i = 0; i < count; i++) {
        if (objs[i]->ops != &event_ops ||
            reinterpret_cast<ZWin32Event *>(objs[i])->watched.load(std::memory_order_acquire)) {
            return Mirror::unknown;
        }
    }
    *first = count;
    for (DWORD i = 0; i < count; i++) {
        auto *ev = reinterpret_cast<ZWin32Event *>(objs[i]);
        if (!ev->signalled.load(std::memory_order_acquire) || !event_try_acquire(objs[i])) {
            continue;
        }
        if (*first == count) {
            *first = i;
        }
        if (!ready) {
            return Mirror::taken;
        }
        *ready |= uint64_t(1) << i;
    }
    return *first < count ? Mirror::taken : Mirror::none_set;
}

// Wait-any and wait-all over COUNT handles; with READY (wait-any only),
// every handle taken from the poll that ended the wait is marked there.
DWORD wait_objects(DWORD count, const HANDLE *handles, BOOL wait_all, DWORD ms, uint64_t *ready)
{
    if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || handles == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    ZWin32Object *objs[MAXIMUM_WAIT_OBJECTS];
    struct pollfd fds[MAXIMUM_WAIT_OBJECTS];
    for (DWORD i = 0; i < count; i++) {
        objs[i] = zuvo_win32_object(handles[i]);
        if (!objs[i] || !objs[i]->ops->try_acquire) {
            SetLastError(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
    }
    if (!wait_all) {
        DWORD first;
        Mirror m = wait_any_from_flags(count, objs, &first, ready);
        if (m == Mirror::taken) {
            return WAIT_OBJECT_0 + first;
        }
        if (m == Mirror::none_set && ms == 0) {
            return WAIT_TIMEOUT;
        }
    }
    int64_t deadline = ms == INFINITE ? -1 : now_ms() + ms;
    for (;;) {
        for (DWORD i = 0; i < count; i++) {
            fds[i] = {.fd = objs[i]->fd, .events = POLLIN, .revents = 0};
        }
        int r = poll_until(fds, count, deadline);
        if (r < 0) {
            SetLastError(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
        if (r == 0) {
            return WAIT_TIMEOUT;
        }
        if (!wait_all) {
            // Lowest index first, as the caller relies on.
            DWORD first = count;
            for (DWORD i = 0; i < count; i++) {
                if ((fds[i].revents & POLLIN) && objs[i]->ops->try_acquire(objs[i])) {
                    if (!ready) {
                        return WAIT_OBJECT_0 + i;
                    }
                    first = first < count ? first : i;
                    *ready |= uint64_t(1) << i;
                }
            }
            if (first < count) {
                return WAIT_OBJECT_0 + first;
            }
            continue;
        }
        // Wait-all: wait until every object reads ready at one poll, then
        // take them.  Not atomic against a competing waiter of an
        // automatic-reset event; when one is lost, wait again.
        DWORD ready = 0;
        for (DWORD i = 0; i < count; i++) {
            ready += (fds[i].revents & POLLIN) ? 1 : 0;
        }
        if (ready < count) {
            struct pollfd rest[MAXIMUM_WAIT_OBJECTS];
            nfds_t n = 0;
            for (DWORD i = 0; i < count; i++) {
                if (!(fds[i].revents & POLLIN)) {
                    rest[n++] = {.fd = fds[i].fd, .events = POLLIN, .revents = 0};
                }
            }
            r = poll_until(rest, n, deadline);
            if (r == 0) {
                return WAIT_TIMEOUT;
            }
            if (r < 0) {
                SetLastError(ERROR_INVALID_HANDLE);
                return WAIT_FAILED;
            }
            continue;
        }
        bool all = true;
        for (DWORD i = 0; i < count; i++) {
            all = objs[i]->ops->try_acquire(objs[i]) && all;
        }
        if (all) {
            return WAIT_OBJECT_0;
        }
    }
}

} // namespace

DWORD WaitForMultipleObjects(DWORD count, const HANDLE *handles, BOOL wait_all, DWORD ms)
{
    return wait_objects(count, handles, wait_all, ms, nullptr);
}

DWORD zuvo_win32_wait_any_ready(DWORD count, const HANDLE *handles, DWORD ms, uint64_t *ready)
{
    *ready = 0;
    return wait_objects(count, handles, FALSE, ms, ready);
}

DWORD WaitForSingleObject(HANDLE h, DWORD ms)
{
    return WaitForMultipleObjects(1, &h, FALSE, ms);
}
