// File handles on descriptors.  A handle is a waitable object that is always
// signalled (as a file handle is on Windows once its I/O completed); reads
// and writes run synchronously and fill the request block of an overlapped
// call, so GetOverlappedResult only reports what was done.
#include "compat/win32/file.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <glib.h>

#include <new>
#include <string>

#include "compat/win32/comm.h"
#include "compat/win32/event.h"

namespace
{

// head.fd is what waits poll; io_fd what reads and writes use.
struct FileObject {
    ZWin32Object head;
    int io_fd = -1;
    const ZWin32FileKind *kind = nullptr;
    void *priv = nullptr;
    bool sock = false;    // writes must not raise SIGPIPE
    bool regular = false; // a regular file: reads through a request block are positioned
};

bool is_socket(int fd)
{
    struct stat st;
    return fd >= 0 && fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
}

bool file_try_acquire(ZWin32Object *)
{
    return true;
}

void file_destroy(ZWin32Object *obj)
{
    FileObject *f = reinterpret_cast<FileObject *>(obj);
    if (f->kind && f->kind->destroy) {
        f->kind->destroy(f->priv);
    }
    if (f->io_fd >= 0) {
        close(f->io_fd);
    }
    if (obj->fd >= 0 && obj->fd != f->io_fd) {
        close(obj->fd);
    }
    delete f;
}

const ZWin32ObjectOps file_ops = {
    .try_acquire = file_try_acquire,
    .destroy = file_destroy,
};

FileObject *file_object(HANDLE h)
{
    ZWin32Object *obj = zuvo_win32_object(h);
    if (!obj || obj->ops != &file_ops) {
        return nullptr;
    }
    return reinterpret_cast<FileObject *>(obj);
}

} // namespace

DWORD zuvo_win32_errno_to_error(int err)
{
    switch (err) {
    case ENOENT:
        return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
        return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS:
        return ERROR_ACCESS_DENIED;
    case EEXIST:
        return ERROR_FILE_EXISTS;
    case ENOSPC:
        return ERROR_DISK_FULL;
    case EPIPE:
        return ERROR_NO_DATA;
    case ECONNRESET:
        return ERROR_BROKEN_PIPE;
    case EBADF:
        return ERROR_INVALID_HANDLE;
    default:
        return ERROR_GEN_FAILURE;
    }
}

namespace
{

DWORD errno_to_error(int err)
{
    return zuvo_win32_errno_to_error(err);
}

void complete(OVERLAPPED *ov, DWORD done, DWORD *out)
{
    if (out) {
        *out = done;
    }
    if (ov) {
        ov->Internal = 0;
        ov->InternalHigh = done;
        if (ov->hEvent) {
            SetEvent(ov->hEvent);
        }
    }
}

bool is_regular(int fd)
{
    struct stat st;
    return fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

bool parent_exists(const char *name)
{
    const char *slash = strrchr(name, '/');
    if (!slash) {
        return true;
    }
    std::string dir(name, slash == name ? 1 : (size_t)(slash - name));
    struct stat st;
    return stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

} // namespace

int zuvo_win32_error_to_errno(DWORD err)
{
    switch (err) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
        return ENOENT;
    case ERROR_ACCESS_DENIED:
        return EACCES;
    case ERROR_FILE_EXISTS:
        return EEXIST;
    case ERROR_DISK_FULL:
        return ENOSPC;
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
        return EPIPE;
    case ERROR_INVALID_HANDLE:
        return EBADF;
    case ERROR_INVALID_PARAMETER:
        return EINVAL;
    default:
        return EIO;
    }
}

HANDLE zuvo_win32_file_new(int fd, int wait_fd, const ZWin32FileKind *kind, void *priv)
{
    FileObject *f = new (std::nothrow) FileObject;
    if (!f) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return INVALID_HANDLE_VALUE;
    }
    zuvo_win32_object_init(&f->head, &file_ops, wait_fd >= 0 ? wait_fd : fd);
    f->io_fd = fd;
    f->kind = kind;
    f->priv = priv;
    f->sock = is_socket(fd);
    f->regular = is_regular(fd);
    return &f->head;
}

HANDLE zuvo_win32_file_from_fd(int fd)
{
    return zuvo_win32_file_new(fd, -1, nullptr, nullptr);
}

int zuvo_win32_file_fd(HANDLE h)
{
    FileObject *f = file_object(h);
    return f ? f->io_fd : -1;
}

void *zuvo_win32_file_priv(HANDLE h, const ZWin32FileKind *kind)
{
    FileObject *f = file_object(h);
    return f && f->kind == kind ? f->priv : nullptr;
}

void zuvo_win32_file_set_fd(HANDLE h, int fd)
{
    FileObject *f = file_object(h);
    if (!f) {
        return;
    }
    bool waits_on_io = f->head.fd == f->io_fd;
    if (f->io_fd >= 0) {
        close(f->io_fd);
    }
    f->io_fd = fd;
    f->sock = is_socket(fd);
    f->regular = is_regular(fd);
    if (waits_on_io) {
        f->head.fd = fd;
    }
}

HANDLE CreateFileA(const char *name, DWORD access, DWORD, void *, DWORD disposition, DWORD, HANDLE)
{
    if (!name) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    // Device names of COM ports open their terminal device.
    char device[32];
    name = zuvo_win32_comm_device(name, device, sizeof(device));
    int flags = O_CLOEXEC | O_NOCTTY;
    bool append = access == ZWIN32_APPEND_ACCESS;
    bool rd = access & GENERIC_READ;
    bool wr = (access & GENERIC_WRITE) || append;
    flags |= rd && wr ? O_RDWR : wr ? O_WRONLY : O_RDONLY;
    if (append) {
        flags |= O_APPEND;
    }
    switch (disposition) {
    case CREATE_NEW:
        flags |= O_CREAT | O_EXCL;
        break;
    case CREATE_ALWAYS:
        flags |= O_CREAT | O_TRUNC;
        break;
    case OPEN_EXISTING:
        break;
    case OPEN_ALWAYS:
        flags |= O_CREAT;
        break;
    case TRUNCATE_EXISTING:
        flags |= O_TRUNC;
        break;
    default:
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    int fd = open(name, flags, 0666);
    if (fd < 0) {
        DWORD err = errno_to_error(errno);
        // As on Windows: a missing directory is a missing path, not file.
        if (err == ERROR_FILE_NOT_FOUND && !parent_exists(name)) {
            err = ERROR_PATH_NOT_FOUND;
        }
        SetLastError(err);
        return INVALID_HANDLE_VALUE;
    }
    HANDLE h = zuvo_win32_file_from_fd(fd);
    if (h == INVALID_HANDLE_VALUE) {
        close(fd);
    }
    return h;
}

HANDLE CreateFileW(const WCHAR *name, DWORD access, DWORD share, void *security, DWORD disposition,
                   DWORD flags, HANDLE template_file)
{
    if (!name) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    char *utf8 =
        g_utf16_to_utf8(reinterpret_cast<const gunichar2 *>(name), -1, nullptr, nullptr, nullptr);
    if (!utf8) {
        SetLastError(ERROR_INVALID_NAME);
        return INVALID_HANDLE_VALUE;
    }
    HANDLE h = CreateFileA(utf8, access, share, security, disposition, flags, template_file);
    g_free(utf8);
    return h;
}

BOOL GetFileSizeEx(HANDLE file, LARGE_INTEGER *size)
{
    FileObject *f = file_object(file);
    if (!f || !size) {
        SetLastError(f ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
        return FALSE;
    }
    struct stat st;
    if (fstat(f->io_fd, &st) != 0) {
        SetLastError(errno_to_error(errno));
        return FALSE;
    }
    size->QuadPart = st.st_size;
    return TRUE;
}

BOOL WriteFile(HANDLE file, const void *buf, DWORD len, DWORD *written, OVERLAPPED *ov)
{
    FileObject *f = file_object(file);
    if (!f) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    ssize_t n;
    do {
        n = f->sock ? send(f->io_fd, buf, len, MSG_NOSIGNAL) : write(f->io_fd, buf, len);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        if (written) {
            *written = 0;
        }
        SetLastError(errno_to_error(errno));
        return FALSE;
    }
    complete(ov, static_cast<DWORD>(n), written);
    return TRUE;
}

BOOL ReadFile(HANDLE file, void *buf, DWORD len, DWORD *read_count, OVERLAPPED *ov)
{
    FileObject *f = file_object(file);
    if (!f) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    bool regular = f->regular;
    // A regular file read through a request block is read at its offset.
    bool positioned = ov && regular;
    off_t offset = positioned ? (off_t)((uint64_t)ov->OffsetHigh << 32 | ov->Offset) : 0;
    if (positioned && offset < 0) {
        if (read_count) {
            *read_count = 0;
        }
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    ssize_t n;
    do {
        n = positioned ? pread(f->io_fd, buf, len, offset) : read(f->io_fd, buf, len);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        if (read_count) {
            *read_count = 0;
        }
        SetLastError(errno_to_error(errno));
        return FALSE;
    }
    if (n == 0 && len > 0 && positioned) {
        if (read_count) {
            *read_count = 0;
        }
        SetLastError(ERROR_HANDLE_EOF);
        return FALSE;
    }
    if (n == 0 && len > 0 && !regular && !isatty(f->io_fd)) {
        // A pipe or socket whose other end has gone: Windows reports a
        // broken pipe.  A file's end, or a COM port with nothing queued,
        // reads as nothing.
        if (read_count) {
            *read_count = 0;
        }
        SetLastError(ERROR_BROKEN_PIPE);
        return FALSE;
    }
    complete(ov, static_cast<DWORD>(n), read_count);
    return TRUE;
}

BOOL GetOverlappedResult(HANDLE file, OVERLAPPED *ov, DWORD *transferred, BOOL wait)
{
    FileObject *f = file_object(file);
    if (!f || !ov) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (f->kind && f->kind->overlapped_result) {
        return f->kind->overlapped_result(file, f->priv, ov, transferred, wait);
    }
    *transferred = static_cast<DWORD>(ov->InternalHigh);
    return TRUE;
}
