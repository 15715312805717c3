// The host OS library over plain Linux descriptors and the platform
// layer's virtual memory.  Descriptors are created close-on-exec.
#include "util/osdep.h"

#include <sys/file.h>
#include <sys/stat.h>
#include <signal.h>

#include "util/osdep-host.h"
#include "util/error.h"
#include "util/error-report.h"
#include "util/sockets.h"
#include "monitor/monitor.h"
#include "trace/trace-util.h"

namespace {

size_t host_page_size() { return size_t(sysconf(_SC_PAGESIZE)); }

int zuvo_mprotect_mode(void *addr, size_t size, DWORD protect, const char *func)
{
    size_t page = host_page_size();
    g_assert(!((uintptr_t)addr & (page - 1)));
    g_assert(!(size & (page - 1)));
    DWORD old;
    if (!VirtualProtect(addr, size, protect, &old)) {
        Error *err = nullptr;
        error_setg_win32(&err, GetLastError(), "%s: VirtualProtect failed", func);
        error_report("%s", error_get_pretty(err));
        error_free(err);
        return -1;
    }
    return 0;
}

// Writes all COUNT bytes with XFER, retrying after EINTR; the bytes written
// (fewer after another error).
template <typename Xfer> ssize_t transfer_full(int fd, const void *buf, size_t count, Xfer xfer)
{
    ssize_t total = 0;
    const char *p = static_cast<const char *>(buf);
    while (count) {
        ssize_t r = xfer(fd, p, count);
        if (r < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        // Nothing taken and no error: trying again would take nothing
        // again, for ever.  The caller sees the short count.
        if (r == 0) {
            break;
        }
        count -= size_t(r);
        p += r;
        total += r;
    }
    return total;
}

// The open PID file: kept open (and locked) for the life of the process.
int pidfile_fd = -1;

} // namespace

int socket_init(void)
{
    // No socket library to start on this host, but a write to a socket
    // whose peer has gone raises SIGPIPE here where Windows returns an
    // error: ignore it so that the write fails with EPIPE instead.
    signal(SIGPIPE, SIG_IGN);
    return 0;
}

int zuvo_socket(int domain, int type, int protocol)
{
    return socket(domain, type | SOCK_CLOEXEC, protocol);
}

int zuvo_accept(int s, struct sockaddr *addr, socklen_t *addrlen)
{
    return accept4(s, addr, addrlen, SOCK_CLOEXEC);
}

ssize_t zuvo_send_full(int s, const void *buf, size_t count)
{
    return transfer_full(s, buf, count, [](int fd, const char *p, size_t n) {
        return send(fd, p, n, 0);
    });
}

int socket_set_cork(int fd, int v)
{
    (void)fd;
    (void)v;
    return 0;
}

int socket_set_nodelay(int fd)
{
    int v = 1;
    return setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &v, sizeof(v));
}

void socket_set_fast_reuse(int fd)
{
    (void)fd;
}

bool zuvo_socket_select(int sockfd, HANDLE event, long events, Error **errp)
{
    if (!fd_is_socket(sockfd)) {
        error_setg(errp, "invalid socket fd=%d", sockfd);
        return false;
    }
    if (WSAEventSelect(sockfd, event, int32_t(events)) != 0) {
        error_setg_win32(errp, GetLastError(), "failed to WSAEventSelect()");
        return false;
    }
    return true;
}

bool zuvo_socket_unselect(int sockfd, Error **errp)
{
    return zuvo_socket_select(sockfd, nullptr, 0, errp);
}

void zuvo_socket_select_nofail(int sockfd, HANDLE event, long events)
{
    Error *err = nullptr;
    if (!zuvo_socket_select(sockfd, event, events, &err)) {
        warn_report_err(err);
    }
}

void zuvo_socket_unselect_nofail(int sockfd)
{
    Error *err = nullptr;
    if (!zuvo_socket_unselect(sockfd, &err)) {
        warn_report_err(err);
    }
}

bool zuvo_set_blocking(int fd, bool block, Error **errp)
{
    if (block && fd_is_socket(fd)) {
        zuvo_socket_unselect_nofail(fd);
    }
    int fl = fcntl(fd, F_GETFL);
    if (fl < 0 || fcntl(fd, F_SETFL, block ? (fl & ~O_NONBLOCK) : (fl | O_NONBLOCK)) < 0) {
        error_setg_errno(errp, errno, "Can't set file descriptor %d %s", fd,
                         block ? "blocking" : "non-blocking");
        return false;
    }
    return true;
}

int zuvo_socketpair(int domain, int type, int protocol, int sv[2])
{
    g_return_val_if_fail(sv != nullptr, -1);
    return socketpair(domain, type | SOCK_CLOEXEC, protocol, sv);
}

void *zuvo_anon_ram_alloc(size_t size, uint64_t *align, bool shared, bool noreserve)
{
    (void)shared;
    if (noreserve) {
        error_report("Skipping reservation of swap space is not supported.");
        return nullptr;
    }
    void *ptr = VirtualAlloc(nullptr, size, MEM_COMMIT, PAGE_READWRITE);
    trace_zuvo_anon_ram_alloc(size, ptr);
    if (ptr && align) {
        SYSTEM_INFO si;
        GetSystemInfo(&si);
        *align = MAX(si.dwAllocationGranularity, si.dwPageSize);
    }
    return ptr;
}

void zuvo_anon_ram_free(void *ptr, size_t size)
{
    trace_zuvo_anon_ram_free(ptr, size);
    if (ptr) {
        VirtualFree(ptr, 0, MEM_RELEASE);
    }
}

bool zuvo_prealloc_mem(int fd, char *area, size_t sz, int max_threads, ThreadContext *tc,
                       bool async, Error **errp)
{
    (void)fd;
    (void)max_threads;
    (void)tc;
    (void)async;
    (void)errp;
    size_t page = host_page_size();
    sz = (sz + page - 1) & ~(page - 1);
    for (size_t i = 0; i < sz; i += page) {
        // Touch each page once so the kernel backs it now.
        reinterpret_cast<volatile char *>(area)[i] = 0;
    }
    return true;
}

bool zuvo_finish_async_prealloc_mem(Error **errp)
{
    (void)errp;
    return true;
}

int zuvo_mprotect_rw(void *addr, size_t size)
{
    return zuvo_mprotect_mode(addr, size, PAGE_READWRITE, __func__);
}

int zuvo_mprotect_rwx(void *addr, size_t size)
{
    return zuvo_mprotect_mode(addr, size, PAGE_EXECUTE_READWRITE, __func__);
}

int zuvo_mprotect_none(void *addr, size_t size)
{
    return zuvo_mprotect_mode(addr, size, PAGE_NOACCESS, __func__);
}

int zuvo_madvise(void *addr, size_t len, int advice)
{
    (void)addr;
    (void)len;
    errno = advice == ZUVO_MADV_INVALID ? EINVAL : ENOSYS;
    return -1;
}

void *zuvo_win32_map_alloc(size_t size, HANDLE *h, Error **errp)
{
    trace_win32_map_alloc(size);
    *h = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, DWORD(size),
                            nullptr);
    if (!*h) {
        error_setg_win32(errp, GetLastError(), "Failed to CreateFileMapping");
        return nullptr;
    }
    void *ptr = MapViewOfFile(*h, FILE_MAP_ALL_ACCESS, 0, 0, 0);
    if (!ptr) {
        error_setg_win32(errp, GetLastError(), "Failed to MapViewOfFile");
        CloseHandle(*h);
        *h = nullptr;
        return nullptr;
    }
    return ptr;
}

void zuvo_win32_map_free(void *ptr, HANDLE h, Error **errp)
{
    trace_win32_map_free(ptr, h);
    if (UnmapViewOfFile(ptr) == FALSE) {
        error_setg_win32(errp, GetLastError(), "Failed to UnmapViewOfFile");
    }
    CloseHandle(h);
}

int zuvo_shm_alloc(size_t size, Error **errp)
{
    (void)size;
    error_setg(errp, "Shared memory is not supported.");
    return -1;
}

uint64_t zuvo_get_host_physmem(void)
{
    MEMORYSTATUSEX ms;
    ms.dwLength = sizeof(ms);
    return GlobalMemoryStatusEx(&ms) ? ms.ullTotalPhys : 0;
}

bool zuvo_has_direct_io(void)
{
    return false;
}

// Every open passes O_NOCTTY: a terminal opened as a file (a "file:" target
// that is a pty, a serial device) must never become the process's
// controlling terminal, whose hang-up and keyboard signals would then reach
// the emulator.
int zuvo_open(const char *name, int flags, Error **errp)
{
    assert(!(flags & O_CREAT));
    int fd = open(name, flags | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        error_setg_errno(errp, errno, "Could not %s '%s'", "open", name);
    }
    return fd;
}

int zuvo_create(const char *name, int flags, mode_t mode, Error **errp)
{
    int fd = open(name, flags | O_CREAT | O_CLOEXEC | O_NOCTTY, mode);
    if (fd < 0) {
        error_setg_errno(errp, errno, "Could not %s '%s'", "create", name);
    }
    return fd;
}

int zuvo_open_old(const char *name, int flags, ...)
{
    mode_t mode = 0;
    if (flags & O_CREAT) {
        va_list ap;
        va_start(ap, flags);
        mode = mode_t(va_arg(ap, int));
        va_end(ap);
    }
    return open(name, flags | O_CLOEXEC | O_NOCTTY, mode);
}

int zuvo_close(int fd)
{
    monitor_fdset_dup_fd_remove(fd);
    return close(fd);
}

int zuvo_unlink(const char *name)
{
    if (g_str_has_prefix(name, "/dev/fdset/")) {
        return 0;
    }
    return unlink(name);
}

ssize_t zuvo_write_full(int fd, const void *buf, size_t count)
{
    return transfer_full(fd, buf, count, [](int f, const char *p, size_t n) {
        return write(f, p, n);
    });
}

int zuvo_fdatasync(int fd)
{
    return fdatasync(fd);
}

int zuvo_msync(void *addr, size_t length, int fd)
{
    (void)addr;
    (void)length;
    return fdatasync(fd); // the whole file, as the callers expect
}

int zuvo_ftruncate64(int fd, int64_t length)
{
    return ftruncate(fd, off_t(length));
}

bool zuvo_write_pidfile(const char *filename, Error **errp)
{
    int fd = open(filename, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        error_setg_errno(errp, errno, "Failed to create PID file");
        return false;
    }
    // Lock before truncating, so a second instance cannot clobber the
    // running one's id.  flock locks belong to this open file, so the lock
    // lasts while the descriptor stays open.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        error_setg_errno(errp, errno, "Cannot lock PID file '%s' (is another instance running?)",
                         filename);
        close(fd);
        return false;
    }
    char pidstr[32];
    int len = snprintf(pidstr, sizeof(pidstr), "%lld\n", (long long)getpid());
    if (ftruncate(fd, 0) != 0 ||
        pwrite(fd, pidstr, size_t(len), 0) != len) {
        error_setg_errno(errp, errno, "Failed to write PID file");
        close(fd);
        return false;
    }
    if (pidfile_fd >= 0) {
        close(pidfile_fd);
    }
    pidfile_fd = fd;
    return true;
}

int zuvo_get_thread_id(void)
{
    return int(GetCurrentThreadId());
}

char *zuvo_get_local_state_dir(void)
{
    const char *const *data_dirs = g_get_system_data_dirs();
    g_assert(data_dirs && data_dirs[0]);
    return g_strdup(data_dirs[0]);
}

void zuvo_set_tty_echo(int fd, bool echo)
{
    intptr_t h = _get_osfhandle(fd);
    if (h == -1) {
        return;
    }
    HANDLE console = reinterpret_cast<HANDLE>(h);
    DWORD mode = 0;
    if (!GetConsoleMode(console, &mode)) {
        return;
    }
    if (echo) {
        mode |= ENABLE_ECHO_INPUT | ENABLE_LINE_INPUT;
    } else {
        mode &= ~(ENABLE_ECHO_INPUT | ENABLE_LINE_INPUT);
    }
    SetConsoleMode(console, mode);
}

void zuvo_set_cloexec(int fd)
{
    int f = fcntl(fd, F_GETFD);
    assert(f != -1);
    f = fcntl(fd, F_SETFD, f | FD_CLOEXEC);
    assert(f != -1);
}

void zuvo_clear_cloexec(int fd)
{
    int f = fcntl(fd, F_GETFD);
    assert(f != -1);
    f = fcntl(fd, F_SETFD, f & ~FD_CLOEXEC);
    assert(f != -1);
}

char *zuvo_get_pid_name(pid_t pid)
{
    (void)pid;
    // Never reached: no killing process id is ever recorded here.
    abort();
}
