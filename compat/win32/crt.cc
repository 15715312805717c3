// Descriptor handles and timer resolution over plain Linux descriptors.
#include "compat/win32/crt.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <set>

namespace {

constexpr UINT kPeriodMin = 1, kPeriodMax = 1000000;

pthread_mutex_t protect_lock = PTHREAD_MUTEX_INITIALIZER;
// Lives on the heap and is never deleted, so no destructor runs at exit while another thread might
// still look a descriptor up. Read and change it only under protect_lock.
auto &protected_fds = *new std::set<int>;
// A plain count of successful timeBeginPeriod calls not yet ended; which period each one asked for
// is not kept.
std::atomic<int> periods_begun;

// The number is tested against the int range before the cast, so a 64-bit handle such as
// 0x100000001 is refused instead of being cut down to descriptor 1. F_GETFD then serves as a probe
// that the descriptor is open.
int fd_of(HANDLE handle)
{
    intptr_t v = reinterpret_cast<intptr_t>(handle);
    if (v < 0 || v > INT32_MAX || fcntl(int(v), F_GETFD) < 0) {
        return -1;
    }
    return int(v);
}

} // namespace

int _open_osfhandle(intptr_t handle, int flags)
{
    (void)flags; // text/binary and append modes do not exist here
    if (handle < 0 || handle > INT32_MAX || fcntl(int(handle), F_GETFD) < 0) {
        errno = EBADF;
        return -1;
    }
    return int(handle);
}

intptr_t _get_osfhandle(int fd)
{
    if (fd < 0 || fcntl(fd, F_GETFD) < 0) {
        errno = EBADF;
        return -1;
    }
    return fd;
}

BOOL GetHandleInformation(HANDLE handle, DWORD *flags)
{
    int fd = fd_of(handle);
    if (fd < 0 || !flags) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    int fdfl = fcntl(fd, F_GETFD);
    pthread_mutex_lock(&protect_lock);
    bool prot = protected_fds.count(fd) != 0;
    pthread_mutex_unlock(&protect_lock);
    *flags = ((fdfl & FD_CLOEXEC) ? 0 : HANDLE_FLAG_INHERIT) |
             (prot ? HANDLE_FLAG_PROTECT_FROM_CLOSE : 0);
    return TRUE;
}

BOOL SetHandleInformation(HANDLE handle, DWORD mask, DWORD flags)
{
    int fd = fd_of(handle);
    if (fd < 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // MASK picks which flags change and FLAGS gives their new values, so a bit set in FLAGS but
    // absent from MASK has no effect.
    if (mask & HANDLE_FLAG_INHERIT) {
        int fdfl = fcntl(fd, F_GETFD);
        // Inheriting means close-on-exec is off, so the flag is cleared when inheritance is asked
        // for and set otherwise; the other descriptor flags read above are written back unchanged.
        fdfl = (flags & HANDLE_FLAG_INHERIT) ? (fdfl & ~FD_CLOEXEC) : (fdfl | FD_CLOEXEC);
        if (fcntl(fd, F_SETFD, fdfl) < 0) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
    }
    if (mask & HANDLE_FLAG_PROTECT_FROM_CLOSE) {
        pthread_mutex_lock(&protect_lock);
        if (flags & HANDLE_FLAG_PROTECT_FROM_CLOSE) {
            protected_fds.insert(fd);
        } else {
            protected_fds.erase(fd);
        }
        pthread_mutex_unlock(&protect_lock);
    }
    return TRUE;
}

MMRESULT timeGetDevCaps(TIMECAPS *caps, UINT size)
{
    if (!caps || size != sizeof(TIMECAPS)) {
        return TIMERR_NOCANDO;
    }
    caps->wPeriodMin = kPeriodMin;
    caps->wPeriodMax = kPeriodMax;
    return TIMERR_NOERROR;
}

MMRESULT timeBeginPeriod(UINT period)
{
    if (period < kPeriodMin || period > kPeriodMax) {
        return TIMERR_NOCANDO;
    }
    periods_begun++;
    return TIMERR_NOERROR;
}

MMRESULT timeEndPeriod(UINT period)
{
    if (period < kPeriodMin || period > kPeriodMax || periods_begun.load() <= 0) {
        return TIMERR_NOCANDO;
    }
    periods_begun--;
    return TIMERR_NOERROR;
}

char *_fullpath(char *abspath, const char *path, size_t maxlength)
{
    if (!path) {
        errno = EINVAL;
        return nullptr;
    }
    char *resolved = realpath(path, nullptr);
    if (!resolved) {
        return nullptr;
    }
    // Ownership of the malloc'd name passes to the caller here; the paths below free it instead.
    if (!abspath) {
        return resolved;
    }
    size_t len = strlen(resolved);
    // The terminator needs a byte too: /usr/lib has 8 characters and so wants a MAXLENGTH of at
    // least 9.
    if (len >= maxlength) {
        free(resolved);
        errno = ERANGE;
        return nullptr;
    }
    memcpy(abspath, resolved, len + 1);
    free(resolved);
    return abspath;
}

int _stat64(const char *path, struct _stat64 *buf)
{
    struct stat st;
    if (!path || !buf) {
        errno = EINVAL;
        return -1;
    }
    if (stat(path, &st) != 0) {
        return -1;
    }
    *buf = {};
    buf->st_dev = (uint32_t)st.st_dev;
    buf->st_ino = st.st_ino;
    buf->st_mode = (uint16_t)st.st_mode;
    buf->st_nlink = (int16_t)st.st_nlink;
    buf->st_size = st.st_size;
    return 0;
}

int _unlink(const char *path)
{
    return unlink(path);
}
