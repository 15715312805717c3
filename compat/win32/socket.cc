// WSAEventSelect over epoll: each selected socket is added to the epoll
// descriptor of its event, so the event's descriptor reads ready while the
// socket is ready for what was selected.  Selections are kept per socket
// and event: event-loop contexts in different threads may each select the
// same socket onto their own notifier (one for reading, one for writing),
// and one context removing its selection leaves the others in place.  A
// null event drops every selection of the socket.
#include "compat/win32/socket.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <unordered_map>
#include <vector>

namespace {

struct Selection {
    HANDLE event = nullptr;
    int32_t mask = 0;
    bool connect_pending = false; // FD_CONNECT not yet reported
    // The socket selected: a closed socket's number may come back for
    // another one, whose selections these are not.
    dev_t dev = 0;
    ino_t ino = 0;
};

// Identity of the file behind descriptor S.
bool socket_identity(int s, dev_t *dev, ino_t *ino)
{
    struct stat st;
    if (fstat(s, &st) < 0) {
        return false;
    }
    *dev = st.st_dev;
    *ino = st.st_ino;
    return true;
}

pthread_mutex_t selections_lock = PTHREAD_MUTEX_INITIALIZER;
// Leaked on purpose: process-wide state stays valid until _exit.
auto &selections = *new std::unordered_map<int, std::vector<Selection>>;

struct Locked {
    Locked() { pthread_mutex_lock(&selections_lock); }
    ~Locked() { pthread_mutex_unlock(&selections_lock); }
};

bool is_socket(int s)
{
    int type;
    socklen_t len = sizeof(type);
    return getsockopt(s, SOL_SOCKET, SO_TYPE, &type, &len) == 0;
}

bool is_listening(int s)
{
    int on = 0;
    socklen_t len = sizeof(on);
    return getsockopt(s, SOL_SOCKET, SO_ACCEPTCONN, &on, &len) == 0 && on;
}

uint32_t epoll_mask(const Selection &sel)
{
    uint32_t ev = 0;
    if (sel.mask & (FD_READ | FD_ACCEPT)) {
        ev |= EPOLLIN;
    }
    if (sel.mask & FD_OOB) {
        ev |= EPOLLPRI;
    }
    if ((sel.mask & FD_WRITE) || sel.connect_pending) {
        ev |= EPOLLOUT;
    }
    if (sel.mask & FD_CLOSE) {
        ev |= EPOLLRDHUP;
    }
    return ev;
}

int fail(DWORD err, int errno_value)
{
    SetLastError(err);
    errno = errno_value;
    return SOCKET_ERROR;
}

// Selections of a socket closed meanwhile went with it (their events may be
// gone too): forgets them without touching their events, once the number S
// names another socket.  selections_lock is held.
void drop_stale_selections(SOCKET s)
{
    auto it = selections.find(s);
    if (it == selections.end()) {
        return;
    }
    dev_t dev = 0;
    ino_t ino = 0;
    socket_identity(s, &dev, &ino);
    std::erase_if(it->second,
                  [&](const Selection &sel) { return sel.dev != dev || sel.ino != ino; });
    if (it->second.empty()) {
        selections.erase(it);
    }
}

// Drops the selections of S onto EVENT, or every selection of S for a null
// EVENT.  selections_lock is held.
void drop_selections(SOCKET s, HANDLE event)
{
    drop_stale_selections(s);
    auto it = selections.find(s);
    if (it == selections.end()) {
        return;
    }
    auto &list = it->second;
    for (auto sel = list.begin(); sel != list.end();) {
        if (!event || sel->event == event) {
            zuvo_win32_event_unwatch_fd(sel->event, s);
            sel = list.erase(sel);
        } else {
            ++sel;
        }
    }
    if (list.empty()) {
        selections.erase(it);
    }
}

// The network events SEL reports for the socket's state P now.
int32_t selection_events(SOCKET s, Selection &sel, const struct pollfd &p, WSANETWORKEVENTS *out)
{
    int32_t ev = 0;
    if (p.revents & POLLIN) {
        ev |= is_listening(s) ? FD_ACCEPT : FD_READ;
    }
    if (p.revents & POLLPRI) {
        ev |= FD_OOB;
    }
    if (sel.connect_pending && (p.revents & (POLLOUT | POLLERR | POLLHUP))) {
        int err = 0;
        socklen_t len = sizeof(err);
        getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len);
        ev |= FD_CONNECT;
        out->iErrorCode[FD_CONNECT_BIT] = err;
        sel.connect_pending = false;
        zuvo_win32_event_watch_fd(sel.event, s, epoll_mask(sel));
    } else if (p.revents & POLLOUT) {
        ev |= FD_WRITE;
    }
    if (p.revents & (POLLRDHUP | POLLHUP)) {
        ev |= FD_CLOSE;
    }
    return ev & sel.mask;
}

} // namespace

int WSAGetLastError(void)
{
    return int(GetLastError());
}

int WSAEventSelect(SOCKET s, HANDLE event, int32_t mask)
{
    if (!is_socket(s)) {
        return fail(ERROR_INVALID_HANDLE, ENOTSOCK);
    }
    if (event && zuvo_win32_handle_fd(event) < 0) {
        return fail(ERROR_INVALID_HANDLE, EINVAL);
    }
    Locked guard;
    drop_selections(s, event);
    if (!event || mask == 0) {
        return 0;
    }
    int fl = fcntl(s, F_GETFL);
    if (fl < 0 || fcntl(s, F_SETFL, fl | O_NONBLOCK) < 0) {
        return fail(ERROR_INVALID_HANDLE, errno);
    }
    Selection sel;
    sel.event = event;
    sel.mask = mask;
    // A connect that completed before the selection is still reported
    // once, so a caller that selects after a fast loopback connect hears
    // of it.
    sel.connect_pending = (mask & FD_CONNECT) && !is_listening(s);
    socket_identity(s, &sel.dev, &sel.ino);
    if (!zuvo_win32_event_watch_fd(event, s, epoll_mask(sel))) {
        return fail(ERROR_INVALID_PARAMETER, EINVAL);
    }
    selections[s].push_back(sel);
    return 0;
}

int WSAEnumNetworkEvents(SOCKET s, HANDLE event, WSANETWORKEVENTS *out)
{
    if (!out) {
        return fail(ERROR_INVALID_PARAMETER, EFAULT);
    }
    *out = {};
    if (!is_socket(s)) {
        return fail(ERROR_INVALID_HANDLE, ENOTSOCK);
    }
    Locked guard;
    drop_stale_selections(s);
    auto it = selections.find(s);
    if (it != selections.end()) {
        struct pollfd p = {
            .fd = s, .events = short(POLLIN | POLLPRI | POLLOUT | POLLRDHUP), .revents = 0};
        while (poll(&p, 1, 0) < 0 && errno == EINTR) {
        }
        // With no event named, every selection of the socket answers.
        for (Selection &sel : it->second) {
            if (!event || sel.event == event) {
                out->lNetworkEvents |= selection_events(s, sel, p, out);
            }
        }
    }
    if (event) {
        ResetEvent(event);
    }
    return 0;
}

SOCKET WSASocketW(int, int, int, const WSAPROTOCOL_INFOW *, unsigned, uint32_t)
{
    // Only imports are asked of this layer, and no process shares sockets.
    SetLastError(50); // ERROR_NOT_SUPPORTED
    return INVALID_SOCKET;
}
