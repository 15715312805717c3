// Named pipes over UNIX stream sockets.  The socket file stays in place
// while the handle is open, so a second client meets a closed door
// (connection refused) rather than a missing pipe; closing the handle
// removes it.
#include "compat/win32/pipe.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>

#include "compat/win32/event.h"

namespace
{

constexpr char kPrefix[] = "\\\\.\\pipe\\";
constexpr uintptr_t kConnectPending = 0x103; // STATUS_PENDING

// The lock file beside the socket is held while the pipe exists: a second
// server of the same name is busy, a socket left by one that died is
// replaced.
struct PipeServer {
    int listen_fd = -1;
    int lock_fd = -1;
    bool connected = false;
    std::string path;
};

// A directory only this user can use: ours, a real directory, no access
// for group or others.
bool private_dir(const std::string &dir, bool create)
{
    if (create && mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        return false;
    }
    struct stat st;
    return lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
           (st.st_mode & 077) == 0;
}

bool pipe_dir(std::string *dir)
{
    const char *xdg = getenv("XDG_RUNTIME_DIR");
    if (xdg && *xdg) {
        *dir = xdg;
        return private_dir(*dir, false);
    }
    const char *tmp = getenv("TMPDIR");
    *dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/zuvo-pipes-" + std::to_string(geteuid());
    return private_dir(*dir, true);
}

BOOL pipe_overlapped_result(HANDLE pipe, void *priv, OVERLAPPED *ov, DWORD *transferred, BOOL wait);

void pipe_destroy(void *priv)
{
    auto *p = static_cast<PipeServer *>(priv);
    if (p->listen_fd >= 0) {
        close(p->listen_fd);
    }
    unlink(p->path.c_str());
    unlink((p->path + ".lock").c_str());
    close(p->lock_fd);
    delete p;
}

const ZWin32FileKind pipe_kind = {
    .overlapped_result = pipe_overlapped_result,
    .destroy = pipe_destroy,
};

PipeServer *pipe_of(HANDLE h)
{
    return static_cast<PipeServer *>(zuvo_win32_file_priv(h, &pipe_kind));
}

// Takes the one client; later ones are refused.
BOOL pipe_accept(HANDLE h, PipeServer *p)
{
    int fd;
    do {
        fd = accept4(p->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        SetLastError(zuvo_win32_errno_to_error(errno));
        return FALSE;
    }
    close(p->listen_fd);
    p->listen_fd = -1;
    p->connected = true;
    zuvo_win32_file_set_fd(h, fd);
    return TRUE;
}

BOOL pipe_overlapped_result(HANDLE pipe, void *priv, OVERLAPPED *ov, DWORD *transferred, BOOL wait)
{
    auto *p = static_cast<PipeServer *>(priv);
    if (ov->Internal == kConnectPending) {
        struct pollfd pfd = {.fd = p->listen_fd, .events = POLLIN, .revents = 0};
        if (!wait && poll(&pfd, 1, 0) <= 0) {
            SetLastError(ERROR_IO_INCOMPLETE);
            return FALSE;
        }
        if (!pipe_accept(pipe, p)) {
            return FALSE;
        }
        ov->Internal = 0;
        ov->InternalHigh = 0;
        if (ov->hEvent) {
            SetEvent(ov->hEvent);
        }
    }
    if (transferred) {
        *transferred = DWORD(ov->InternalHigh);
    }
    return TRUE;
}

} // namespace

bool zuvo_win32_pipe_path(const char *name, char *buf, size_t size)
{
    if (!name) {
        return false;
    }
    if (strncmp(name, kPrefix, sizeof(kPrefix) - 1) == 0) {
        name += sizeof(kPrefix) - 1;
    }
    // One component of the pipe directory, nothing that leaves it.
    if (!*name || strchr(name, '/') || strchr(name, '\\') || !strcmp(name, ".") ||
        !strcmp(name, "..")) {
        return false;
    }
    std::string dir;
    if (!pipe_dir(&dir)) {
        return false;
    }
    std::string path = dir + "/" + name;
    if (path.size() + 1 > size || path.size() + 1 > sizeof(sockaddr_un::sun_path)) {
        return false;
    }
    memcpy(buf, path.c_str(), path.size() + 1);
    return true;
}

HANDLE CreateNamedPipeA(const char *name, DWORD open_mode, DWORD pipe_mode, DWORD max_instances,
                        DWORD, DWORD, DWORD, void *security)
{
    if (!name || strncmp(name, kPrefix, sizeof(kPrefix) - 1) != 0 || security ||
        (open_mode & PIPE_ACCESS_DUPLEX) == 0 ||
        pipe_mode != (PIPE_TYPE_BYTE | PIPE_READMODE_BYTE) || max_instances != 1) {
        SetLastError(!name || strncmp(name, kPrefix, sizeof(kPrefix) - 1)
                         ? ERROR_INVALID_NAME
                         : ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    if (!zuvo_win32_pipe_path(name, addr.sun_path, sizeof(addr.sun_path))) {
        SetLastError(ERROR_INVALID_NAME);
        return INVALID_HANDLE_VALUE;
    }
    std::string lock_path = std::string(addr.sun_path) + ".lock";
    int lock_fd = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock_fd < 0) {
        SetLastError(zuvo_win32_errno_to_error(errno));
        return INVALID_HANDLE_VALUE;
    }
    if (flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
        close(lock_fd);
        SetLastError(ERROR_PIPE_BUSY);
        return INVALID_HANDLE_VALUE;
    }
    // Ours now: a socket still there was left by a server that died.
    struct stat st;
    if (lstat(addr.sun_path, &st) == 0 && S_ISSOCK(st.st_mode)) {
        unlink(addr.sun_path);
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0 ||
        listen(fd, 1) != 0) {
        DWORD err = zuvo_win32_errno_to_error(errno);
        if (fd >= 0) {
            close(fd);
        }
        close(lock_fd);
        SetLastError(err);
        return INVALID_HANDLE_VALUE;
    }
    auto *p = new PipeServer;
    p->listen_fd = fd;
    p->lock_fd = lock_fd;
    p->path = addr.sun_path;
    HANDLE h = zuvo_win32_file_new(-1, -1, &pipe_kind, p);
    if (h == INVALID_HANDLE_VALUE) {
        pipe_destroy(p);
    }
    return h;
}

BOOL ConnectNamedPipe(HANDLE pipe, OVERLAPPED *ov)
{
    PipeServer *p = pipe_of(pipe);
    if (!p) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (p->connected) {
        SetLastError(ERROR_PIPE_CONNECTED);
        return FALSE;
    }
    if (!ov) {
        return pipe_accept(pipe, p);
    }
    ov->Internal = kConnectPending;
    ov->InternalHigh = 0;
    if (ov->hEvent) {
        ResetEvent(ov->hEvent);
    }
    SetLastError(ERROR_IO_PENDING);
    return FALSE;
}

BOOL PeekNamedPipe(HANDLE pipe, void *buf, DWORD size, DWORD *read_count, DWORD *total_avail,
                   DWORD *left_this_message)
{
    PipeServer *p = pipe_of(pipe);
    if (!p) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (!p->connected) {
        SetLastError(ERROR_BAD_PIPE);
        return FALSE;
    }
    int fd = zuvo_win32_file_fd(pipe);
    int avail = 0;
    if (ioctl(fd, FIONREAD, &avail) != 0) {
        SetLastError(zuvo_win32_errno_to_error(errno));
        return FALSE;
    }
    if (avail == 0) {
        struct pollfd pfd = {.fd = fd, .events = POLLIN, .revents = 0};
        if (poll(&pfd, 1, 0) > 0 && (pfd.revents & (POLLHUP | POLLERR | POLLIN))) {
            // Readable with nothing queued: the client has gone.
            SetLastError(ERROR_BROKEN_PIPE);
            return FALSE;
        }
    }
    DWORD copied = 0;
    if (buf && size && avail > 0) {
        ssize_t n = recv(fd, buf, size, MSG_PEEK | MSG_DONTWAIT);
        copied = n > 0 ? DWORD(n) : 0;
    }
    if (read_count) {
        *read_count = copied;
    }
    if (total_avail) {
        *total_avail = DWORD(avail);
    }
    if (left_this_message) {
        *left_this_message = 0;
    }
    return TRUE;
}
