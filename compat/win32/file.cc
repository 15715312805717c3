// File handles on descriptors.  A handle is a waitable object that is always
// signalled (as a file handle is on Windows once its I/O completed); reads
// and writes run synchronously and fill the request block of an overlapped
// call, so GetOverlappedResult only reports what was done, unless the
// handle is bound to a completion port, whose workers run them.
#include "compat/win32/file.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/falloc.h>
#include <limits.h>
#include <unistd.h>

#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>

#include <glib.h>

#include <new>
#include <string>

#include "compat/win32/comm.h"
#include "compat/win32/event.h"
#include "compat/win32/port.h"
#include "compat/win32/tap.h"
#include "compat/win32/volume.h"

namespace
{

// head.fd is what waits poll; io_fd what reads and writes use.
struct FileObject {
    // It must stay the first member: a handle is the address of this head, and file_object casts
    // that address back to the whole object.
    ZWin32Object head;
    // May equal head.fd when one descriptor serves both roles; file_destroy then closes it once.
    int io_fd = -1;
    // Null for a plain file. Otherwise its hooks can take over reading, cancelling, fetching
    // results and destruction, each tested for null before the call.
    const ZWin32FileKind *kind = nullptr;
    void *priv = nullptr;
    bool sock = false;     // writes must not raise SIGPIPE
    bool regular = false;  // a regular file or block device: request blocks position
    bool direct = false;   // opened unbuffered: transfers bypass the host cache
    // The host refused cache-only reads on this descriptor.
    std::atomic<bool> no_ready_reads{false};
    // Holds a reference taken by zuvo_win32_file_bind_port and dropped in file_destroy; null while
    // transfers run in the calling thread.
    HANDLE port = nullptr; // the completion port it is bound to
    // Copied into each job queued on the port.
    ULONG_PTR port_key = 0;
};

// The test switch: transfers left to fail, and with which error.
std::atomic<unsigned> injected_failures;
std::atomic<DWORD> injected_error;

bool is_socket(int fd)
{
    struct stat st;
    return fd >= 0 && fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
}

// There is no signal to consume, so a wait never resets a file handle. The function still has to
// exist: without a try_acquire the waits refuse the handle and zuvo_win32_handle_fd returns -1.
bool file_try_acquire(ZWin32Object *)
{
    return true;
}

// Reached through CloseHandle. The kind's own state goes first, while both descriptors are still
// open, and the port reference goes last.
void file_destroy(ZWin32Object *obj)
{
    FileObject *f = reinterpret_cast<FileObject *>(obj);
    if (f->kind && f->kind->destroy) {
        f->kind->destroy(f->priv);
    }
    if (f->io_fd >= 0) {
        close(f->io_fd);
    }
    // When both roles share one descriptor it was closed just above. A second close could hit an
    // unrelated file that another thread has since opened under the same number.
    if (obj->fd >= 0 && obj->fd != f->io_fd) {
        close(obj->fd);
    }
    if (f->port) {
        zuvo_win32_port_unref(f->port);
    }
    delete f;
}

const ZWin32ObjectOps file_ops = {
    .try_acquire = file_try_acquire,
    .destroy = file_destroy,
};

// The ops pointer serves as the type tag: an event handle carries a valid magic too, but its ops
// differ, so it yields null here like a null or closed-off value.
FileObject *file_object(HANDLE h)
{
    ZWin32Object *obj = zuvo_win32_object(h);
    if (!obj || obj->ops != &file_ops) {
        return nullptr;
    }
    return reinterpret_cast<FileObject *>(obj);
}

} // namespace

// Several errno values share one result, so a round trip through zuvo_win32_error_to_errno can
// change the value: EPERM becomes ERROR_ACCESS_DENIED and comes back as EACCES.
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
    case EDQUOT:
        return ERROR_DISK_FULL;
    case EFBIG:
        return ERROR_FILE_TOO_LARGE;
    case EINVAL:
        return ERROR_INVALID_PARAMETER;
    case EIO:
        return ERROR_IO_DEVICE;
    case EPIPE:
        return ERROR_NO_DATA;
    case ECONNRESET:
        return ERROR_BROKEN_PIPE;
    case EBADF:
        return ERROR_INVALID_HANDLE;
    // EAGAIN lands here as well, which is why lock_range tests for it before calling this.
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

// Records a successful transfer in the request block and in the caller's count; either pointer may
// be null. Failures are recorded by the callers.
void complete(OVERLAPPED *ov, DWORD done, DWORD *out)
{
    if (out) {
        *out = done;
    }
    if (ov) {
        ov->Internal = 0;
        ov->InternalHigh = done;
        // Set last, so that a thread woken by the event finds the status and byte count already
        // stored.
        if (ov->hEvent) {
            SetEvent(ov->hEvent);
        }
    }
}

// Block devices count as regular because they too are read and written at an offset. Pipes,
// sockets and terminals do not, and a bad descriptor gives false.
bool is_regular(int fd)
{
    struct stat st;
    return fstat(fd, &st) == 0 && (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode));
}

// Leaves the request block alone, so a caller that has one stores its status itself. A queued
// request also reports through here, with ERROR_IO_PENDING.
void fail_transfer(DWORD err, DWORD *out)
{
    if (out) {
        *out = 0;
    }
    SetLastError(err);
}

// The error the test switch injects into this transfer, or ERROR_SUCCESS.
DWORD take_injected_error()
{
    // The count is lowered only from a value seen above zero, so it cannot wrap. A failed exchange
    // reloads it: with 2 left and three transfers racing, two get the error and the third runs
    // normally.
    unsigned left = injected_failures.load();
    while (left > 0) {
        if (injected_failures.compare_exchange_weak(left, left - 1)) {
            return injected_error.load();
        }
    }
    return ERROR_SUCCESS;
}

// The high word supplies bits 32 to 63: OffsetHigh 1 with Offset 0x10 gives 0x100000010.
uint64_t ov_offset(const OVERLAPPED *ov)
{
    return (uint64_t)ov->OffsetHigh << 32 | ov->Offset;
}

// A positioned request on a regular file or block device: queued on the
// bound port, or run at once.
BOOL positioned_request(FileObject *f, bool is_read, void *buf, DWORD len, DWORD *out,
                        OVERLAPPED *ov)
{
    uint64_t offset = ov_offset(ov);
    // A larger value would turn negative as an off_t. It is refused before the request block is
    // changed.
    if (offset > (uint64_t)INT64_MAX) {
        fail_transfer(ERROR_INVALID_PARAMETER, out);
        return FALSE;
    }
    if (f->port) {
        // The event is only ever set: requests sharing one event (as a
        // completion port's users do) must not clear each other's signal.
        ov->Internal = ZWIN32_STATUS_PENDING;
        ov->InternalHigh = 0;
        // The job carries the caller's buffer and request block by pointer, so both must outlive
        // this call, until the request completes. The pending status is stored before queueing
        // because a worker may finish the job before the queue call returns.
        ZWin32PortJob job = {.fd = f->io_fd,
                             .is_read = is_read,
                             .buf = buf,
                             .len = len,
                             .offset = offset,
                             .ov = ov,
                             .key = f->port_key};
        if (!zuvo_win32_port_queue(f->port, job)) {
            // Nothing was queued, so the pending status is replaced; otherwise GetOverlappedResult
            // would wait for a completion that never comes.
            ov->Internal = ERROR_NOT_ENOUGH_MEMORY;
            fail_transfer(ERROR_NOT_ENOUGH_MEMORY, out);
            return FALSE;
        }
        // A queued request returns FALSE with ERROR_IO_PENDING, which callers must tell apart from
        // a real failure.
        fail_transfer(ERROR_IO_PENDING, out);
        return FALSE;
    }
    DWORD done = 0;
    DWORD err = zuvo_win32_file_transfer(f->io_fd, is_read, buf, len, offset, &done);
    if (err != ERROR_SUCCESS) {
        // The error and the bytes moved before it stay in the block, so GetOverlappedResult later
        // reports the same outcome.
        ov->Internal = err;
        ov->InternalHigh = done;
        if (out) {
            *out = done;
        }
        SetLastError(err);
        return FALSE;
    }
    complete(ov, done, out);
    return TRUE;
}

// Looks only at the text before the last slash: "a/b" checks "a", "/b" checks "/", and a bare "b"
// counts as having a parent, the current directory.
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

// Not an exact inverse of zuvo_win32_errno_to_error. ERROR_SUCCESS has no case and would come out
// as EIO, so callers must test for success first.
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
    case ERROR_FILE_TOO_LARGE:
        return EFBIG;
    case ERROR_LOCK_VIOLATION:
        return EAGAIN;
    case ERROR_NOT_SUPPORTED:
    case ERROR_INVALID_FUNCTION:
        return ENOTSUP;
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

// On success the handle owns fd, wait_fd and, if the kind has a destroy hook, priv. On failure
// nothing is closed or freed and the caller still owns them. Failure is INVALID_HANDLE_VALUE, not
// null.
HANDLE zuvo_win32_file_new(int fd, int wait_fd, const ZWin32FileKind *kind, void *priv)
{
    FileObject *f = new (std::nothrow) FileObject;
    if (!f) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return INVALID_HANDLE_VALUE;
    }
    // A negative wait_fd means that waits poll the I/O descriptor itself.
    zuvo_win32_object_init(&f->head, &file_ops, wait_fd >= 0 ? wait_fd : fd);
    f->io_fd = fd;
    f->kind = kind;
    f->priv = priv;
    f->sock = is_socket(fd);
    f->regular = is_regular(fd);
    f->direct = f->regular && (fcntl(fd, F_GETFL) & O_DIRECT);
    return &f->head;
}

HANDLE zuvo_win32_file_from_fd(int fd)
{
    return zuvo_win32_file_new(fd, -1, nullptr, nullptr);
}

// The descriptor is lent: it still belongs to the handle and goes away with CloseHandle or
// zuvo_win32_file_set_fd.
int zuvo_win32_file_fd(HANDLE h)
{
    FileObject *f = file_object(h);
    return f ? f->io_fd : -1;
}

// The address of the kind acts as a type check, so one family of handles cannot get at another's
// private data.
void *zuvo_win32_file_priv(HANDLE h, const ZWin32FileKind *kind)
{
    FileObject *f = file_object(h);
    return f && f->kind == kind ? f->priv : nullptr;
}

// Takes ownership of fd and closes the descriptor it replaces. A handle that is not a file is
// ignored, and fd then stays with the caller.
void zuvo_win32_file_set_fd(HANDLE h, int fd)
{
    FileObject *f = file_object(h);
    if (!f) {
        return;
    }
    // Must be read before io_fd changes. With both at 5 and a new descriptor 7, both become 7; a
    // separate wait descriptor 6 stays 6. Without this, waits would poll a closed number.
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

// Sharing mode, security attributes and template are ignored. The name is tried as a TAP device,
// then a COM port, then a drive, and otherwise opened as a path.
HANDLE CreateFileA(const char *name, DWORD access, DWORD, void *, DWORD disposition,
                   DWORD attributes, HANDLE)
{
    if (!name) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    // TAP adapters' device files attach to their interface.
    if (zuvo_win32_tap_device_name(name)) {
        return zuvo_win32_tap_open(name);
    }
    // Device names of COM ports open their terminal device, those of
    // drive letters ("\\.\D:") the optical drive's block device.
    char device[64];
    // The resulting name may lie in the local buffer, which therefore has to live until open and
    // parent_exists have used it.
    name = zuvo_win32_comm_device(name, device, sizeof(device));
    // Matches a drive name exactly, with either kind of slash. The tests run left to right, so a
    // shorter name stops at its terminator, and "\\.\D:\x" is left as an ordinary path.
    if ((strncmp(name, "\\\\.\\", 4) == 0 || strncmp(name, "//./", 4) == 0) &&
        g_ascii_isalpha(name[4]) && name[5] == ':' && name[6] == '\0') {
        name = zuvo_win32_drive_device(name[4], device, sizeof(device));
        if (!name) {
            SetLastError(ERROR_FILE_NOT_FOUND);
            return INVALID_HANDLE_VALUE;
        }
    }
    // O_NOCTTY keeps an opened terminal from becoming the controlling terminal of the process.
    int flags = O_CLOEXEC | O_NOCTTY;
    if (attributes & FILE_FLAG_NO_BUFFERING) {
        flags |= O_DIRECT;
    }
    // An exact comparison, not a bit test: append access combined with further bits is not treated
    // as append.
    bool append = access == ZWIN32_APPEND_ACCESS;
    bool rd = access & GENERIC_READ;
    bool wr = (access & GENERIC_WRITE) || append;
    // Access that asks for neither reading nor writing still opens read-only, since open needs
    // some mode.
    flags |= rd && wr ? O_RDWR : wr ? O_WRONLY : O_RDONLY;
    if (append) {
        flags |= O_APPEND;
    }
    switch (disposition) {
    case CREATE_NEW:
        // O_EXCL makes the existence check and the creation one atomic step.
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
        // errno is converted at once, because the stat in parent_exists may overwrite it.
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
        // No object took the descriptor over, so it would leak if not closed here.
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
    // Length -1 reads up to the terminating zero. Malformed UTF-16, such as a lone surrogate,
    // gives null and is reported as an invalid name.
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
    // Append handles are kept out because Linux lets pwrite on an O_APPEND descriptor ignore its
    // offset and write at the end. They take the plain write below, and the offset in the request
    // block goes unused.
    if (ov && f->regular && !(fcntl(f->io_fd, F_GETFL) & O_APPEND)) {
        return positioned_request(f, false, const_cast<void *>(buf), len, written, ov);
    }
    ssize_t n;
    do {
        // MSG_NOSIGNAL turns a write to a closed peer into EPIPE instead of a signal that by
        // default ends the process. A short write counts as success, with the smaller number
        // reported.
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
    // A kind with its own read takes over entirely, including filling in the request block.
    if (f->kind && f->kind->read) {
        return f->kind->read(file, f->priv, buf, len, read_count, ov);
    }
    bool regular = f->regular;
    // A regular file read through a request block is read at its offset.
    if (ov && regular) {
        return positioned_request(f, true, buf, len, read_count, ov);
    }
    ssize_t n;
    do {
        n = read(f->io_fd, buf, len);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        if (read_count) {
            *read_count = 0;
        }
        SetLastError(errno_to_error(errno));
        return FALSE;
    }
    // The length test matters because a read of zero bytes returns 0 on an open pipe too.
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

BOOL CancelIoEx(HANDLE file, OVERLAPPED *)
{
    FileObject *f = file_object(file);
    if (!f) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Without a cancel hook nothing can be withdrawn, and that includes requests already queued on
    // a port.
    if (!f->kind || !f->kind->cancel) {
        SetLastError(ERROR_NOT_FOUND);
        return FALSE;
    }
    return f->kind->cancel(file, f->priv);
}

// Unless the kind has its own hook, transferred must not be null: it is written for failed
// requests as well, with the bytes moved before the error.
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
    // Another thread may store the status while it is read here, hence the atomic access to a
    // plain field.
    std::atomic_ref<uintptr_t> status(ov->Internal);
    while (status.load() == ZWIN32_STATUS_PENDING) {
        if (!wait) {
            SetLastError(ERROR_IO_INCOMPLETE);
            return FALSE;
        }
        // Being woken does not prove that this request is done, since several may share one event;
        // the loop reads the status again each time.
        if (ov->hEvent) {
            WaitForSingleObject(ov->hEvent, INFINITE);
        } else {
            // With no event to wait on, the status is polled every 50 microseconds.
            usleep(50);
        }
    }
    *transferred = static_cast<DWORD>(ov->InternalHigh);
    if (status.load() != ERROR_SUCCESS) {
        SetLastError((DWORD)status.load());
        return FALSE;
    }
    return TRUE;
}

DWORD zuvo_win32_file_transfer(int fd, bool is_read, void *buf, DWORD len, uint64_t offset,
                               DWORD *done)
{
    *done = 0;
    // Injected before any byte moves, so such a failure leaves the file and the buffer unchanged.
    DWORD err = take_injected_error();
    if (err != ERROR_SUCCESS) {
        return err;
    }
    char *p = static_cast<char *>(buf);
    // Only writes go round again after progress: if pwrite takes 4096 of 8192 bytes, the next call
    // writes the other 4096 at offset + 4096. A zero length skips the loop and succeeds.
    while (*done < len) {
        ssize_t n = is_read ? pread(fd, p + *done, len - *done, (off_t)(offset + *done))
                            : pwrite(fd, p + *done, len - *done, (off_t)(offset + *done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return errno_to_error(errno);
        }
        if (n == 0) {
            if (is_read) {
                // The end of the file: what was read is the result.
                return *done == 0 && len > 0 ? ERROR_HANDLE_EOF : ERROR_SUCCESS;
            }
            // A write that makes no progress must end here, or the loop would repeat it forever.
            return ERROR_DISK_FULL;
        }
        *done += (DWORD)n;
        if (is_read) {
            // A short read ends at the end of the file; asking again would
            // be off the sector grid of an unbuffered handle.
            break;
        }
    }
    return ERROR_SUCCESS;
}

namespace
{

// A plain regular file or block device not bound to a port: the handles
// the vectored transfers take.
bool vectored_kind(const FileObject *f)
{
    // A kind may read in its own way, and a bound handle has to go through its port, so both are
    // excluded. Null is accepted, which lets callers pass the result of file_object unchecked.
    return f && !f->kind && f->regular && !f->port;
}

// What fails a vectored transfer at OFFSET before it starts: an offset
// past the largest, then the test switch.
DWORD vector_start_error(uint64_t offset)
{
    // Checked first so that a bad offset does not use up an injected failure.
    if (offset > (uint64_t)INT64_MAX) {
        return ERROR_INVALID_PARAMETER;
    }
    return take_injected_error();
}

} // namespace

// Success means that every byte came from the cache. ERROR_IO_INCOMPLETE means that the first
// *done bytes are valid and the caller must fetch the rest with a blocking read.
DWORD zuvo_win32_file_read_vector_if_ready(HANDLE file, const struct iovec *iov, int niov,
                                           uint64_t offset, size_t *done)
{
    *done = 0;
    FileObject *f = file_object(file);
    // An unbuffered read always waits for the device.
    if (!vectored_kind(f) || f->direct || f->no_ready_reads.load(std::memory_order_relaxed)) {
        return ERROR_NOT_SUPPORTED;
    }
    DWORD err = vector_start_error(offset);
    if (err != ERROR_SUCCESS) {
        return err;
    }
    for (int i = 0; i < niov;) {
        // One call takes at most IOV_MAX elements: with a limit of 1024, 2500 elements go as 1024,
        // 1024 and 452. The index advances only after a full batch, so no batch starts inside an
        // element.
        int cnt = MIN(niov - i, IOV_MAX);
        ssize_t want = 0;
        for (int j = i; j < i + cnt; j++) {
            want += (ssize_t)iov[j].iov_len;
        }
        // RWF_NOWAIT makes the read return what is cached, or EAGAIN, instead of waiting for the
        // device.
        ssize_t n = preadv2(f->io_fd, iov + i, cnt, (off_t)(offset + *done), RWF_NOWAIT);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && errno == EAGAIN) {
            return ERROR_IO_INCOMPLETE;
        }
        if (n < 0 && errno == EOPNOTSUPP) {
            // This file system (or kernel) has no cache-only reads.
            f->no_ready_reads.store(true, std::memory_order_relaxed);
            // Bytes from an earlier batch are already in the caller's buffers, so the read is
            // reported as partly done rather than unsupported.
            return *done ? ERROR_IO_INCOMPLETE : ERROR_NOT_SUPPORTED;
        }
        if (n < 0) {
            return errno_to_error(errno);
        }
        *done += (size_t)n;
        if (n < want) {
            // Part of it is not cached, or the file ends: a blocking read
            // tells which.
            return ERROR_IO_INCOMPLETE;
        }
        i += cnt;
    }
    return ERROR_SUCCESS;
}

// Blocks until everything is moved, the file ends or an error occurs. After an error *done still
// tells how much was transferred. A read at the end of the file succeeds with 0 bytes, whereas
// zuvo_win32_file_transfer gives ERROR_HANDLE_EOF.
DWORD zuvo_win32_file_transfer_vector(HANDLE file, bool is_read, const struct iovec *iov,
                                      int niov, uint64_t offset, size_t *done)
{
    *done = 0;
    FileObject *f = file_object(file);
    // An append descriptor would ignore the offset of a positioned write, so it is refused for
    // writing only.
    if (!vectored_kind(f) || (!is_read && (fcntl(f->io_fd, F_GETFL) & O_APPEND))) {
        return ERROR_NOT_SUPPORTED;
    }
    DWORD err = vector_start_error(offset);
    if (err != ERROR_SUCCESS) {
        return err;
    }
    size_t left = 0;
    for (int i = 0; i < niov; i++) {
        left += iov[i].iov_len;
    }
    // Element I from byte SKIP is next.
    int i = 0;
    size_t skip = 0;
    while (left > 0) {
        // Steps over empty elements. The index stays in range because left > 0 guarantees that a
        // later element still has bytes.
        while (iov[i].iov_len == skip) {
            i++;
            skip = 0;
        }
        off_t at = (off_t)(offset + *done);
        ssize_t n, want;
        if (skip) {
            // Within an element after a partial write: its rest alone.
            char *p = static_cast<char *>(iov[i].iov_base) + skip;
            want = (ssize_t)(iov[i].iov_len - skip);
            n = is_read ? pread(f->io_fd, p, (size_t)want, at)
                        : pwrite(f->io_fd, p, (size_t)want, at);
        } else {
            // Between elements, so a whole batch can go in one call.
            int cnt = MIN(niov - i, IOV_MAX);
            want = 0;
            for (int j = i; j < i + cnt; j++) {
                want += (ssize_t)iov[j].iov_len;
            }
            n = is_read ? preadv(f->io_fd, iov + i, cnt, at) : pwritev(f->io_fd, iov + i, cnt, at);
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return errno_to_error(errno);
        }
        if (n == 0 && !is_read) {
            return ERROR_DISK_FULL;
        }
        *done += (size_t)n;
        left -= (size_t)n;
        if (is_read && n < want) {
            // The end of the file: what was read is the result.
            break;
        }
        // Moves the position past the n bytes. With two elements of 4096 and n = 6000, it ends at
        // element 1 with skip 1904, and the next call writes the remaining 2192 bytes.
        for (size_t rest = (size_t)n; rest > 0;) {
            size_t take = MIN(rest, iov[i].iov_len - skip);
            skip += take;
            rest -= take;
            if (skip == iov[i].iov_len) {
                i++;
                skip = 0;
            }
        }
    }
    return ERROR_SUCCESS;
}

void zuvo_win32_file_inject_error(DWORD error, unsigned count)
{
    // The error is stored before the count, so a transfer that takes one of the new failures finds
    // the matching error. The setting is shared by all handles, and a count of 0 turns it off.
    injected_error.store(error);
    injected_failures.store(count);
}

BOOL zuvo_win32_file_bind_port(HANDLE file, HANDLE port, ULONG_PTR key)
{
    FileObject *f = file_object(file);
    if (!f) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // A handle binds once and stays bound until it is closed. Only files and block devices
    // qualify, since queued jobs carry an explicit offset.
    if (f->port || !f->regular) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The reference keeps the port alive for as long as this handle can queue on it.
    zuvo_win32_port_ref(port);
    f->port = port;
    f->port_key = key;
    return TRUE;
}

BOOL FlushFileBuffers(HANDLE file)
{
    FileObject *f = file_object(file);
    if (!f) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // fdatasync writes the data and the metadata needed to read it back, such as a changed size,
    // but may leave timestamps for later.
    if (fdatasync(f->io_fd) != 0) {
        SetLastError(errno_to_error(errno));
        return FALSE;
    }
    return TRUE;
}

DWORD GetFileSize(HANDLE file, DWORD *high)
{
    LARGE_INTEGER size;
    if (!GetFileSizeEx(file, &size)) {
        return INVALID_FILE_SIZE;
    }
    if (high) {
        *high = (DWORD)((uint64_t)size.QuadPart >> 32);
    }
    // A low word of 0xFFFFFFFF is also a valid result: size 0x1FFFFFFFF returns it with high 1.
    // Clearing the last error lets the caller tell this from a failure.
    SetLastError(ERROR_SUCCESS);
    return (DWORD)size.QuadPart;
}

DWORD SetFilePointer(HANDLE file, int32_t distance, int32_t *high, DWORD method)
{
    FileObject *f = file_object(file);
    if (!f) {
        SetLastError(ERROR_INVALID_HANDLE);
        return INVALID_SET_FILE_POINTER;
    }
    // Without HIGH the distance is a signed 32-bit value; with it, the two
    // words form a signed 64-bit one.
    int64_t dist =
        high ? (int64_t)((uint64_t)(uint32_t)*high << 32 | (uint32_t)distance) : (int64_t)distance;
    // An unknown method falls through to SEEK_END here but is rejected just below, before any
    // seek. For the distance above, high -1 with distance -512 combines to -512.
    int whence = method == FILE_BEGIN ? SEEK_SET : method == FILE_CURRENT ? SEEK_CUR : SEEK_END;
    if (method > FILE_END) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_SET_FILE_POINTER;
    }
    // The base is found first so that a target before the start gets its own error: from position
    // 100, a move of -200 gives -100 and ERROR_NEGATIVE_SEEK.
    off_t base = whence == SEEK_SET ? 0 : lseek(f->io_fd, 0, whence);
    if (base < 0 || (dist < 0 && base + dist < 0)) {
        SetLastError(base < 0 ? errno_to_error(errno) : ERROR_NEGATIVE_SEEK);
        return INVALID_SET_FILE_POINTER;
    }
    off_t pos = lseek(f->io_fd, base + dist, SEEK_SET);
    if (pos < 0) {
        SetLastError(errno_to_error(errno));
        return INVALID_SET_FILE_POINTER;
    }
    if (high) {
        *high = (int32_t)((uint64_t)pos >> 32);
    }
    // Cleared for the same reason as in GetFileSize: the low word of a valid position can equal
    // the failure value.
    SetLastError(ERROR_SUCCESS);
    return (DWORD)pos;
}

BOOL SetFileInformationByHandle(HANDLE file, FILE_INFO_BY_HANDLE_CLASS info_class, void *info,
                                DWORD size)
{
    FileObject *f = file_object(file);
    if (!f) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (info_class != FileAllocationInfo || !info || size < sizeof(FILE_ALLOCATION_INFO)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    int64_t want = static_cast<FILE_ALLOCATION_INFO *>(info)->AllocationSize.QuadPart;
    struct stat st;
    if (want < 0 || fstat(f->io_fd, &st) != 0) {
        SetLastError(want < 0 ? ERROR_INVALID_PARAMETER : errno_to_error(errno));
        return FALSE;
    }
    // An allocation below the current size cuts the file, so the data past it is lost.
    if (want < st.st_size) {
        if (ftruncate(f->io_fd, want) != 0) {
            SetLastError(errno_to_error(errno));
            return FALSE;
        }
        return TRUE;
    }
    // Reserves space past the end without changing the size: at size 1000 with 5000 wanted, it
    // allocates 4000 bytes from offset 1000 and the size stays 1000. Equal values need no call.
    if (want > st.st_size &&
        fallocate(f->io_fd, FALLOC_FL_KEEP_SIZE, st.st_size, want - st.st_size) != 0) {
        // A file system that cannot preallocate gets a distinct error, so callers can tell it from
        // a full disk.
        SetLastError(errno == EOPNOTSUPP ? ERROR_INVALID_FUNCTION : errno_to_error(errno));
        return FALSE;
    }
    return TRUE;
}

BOOL SetEndOfFile(HANDLE file)
{
    FileObject *f = file_object(file);
    if (!f) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // The cut is made at the descriptor's own position, so SetFilePointer has to come first.
    // Transfers through a request block use explicit offsets and do not move it. A position past
    // the end extends the file with zeros.
    off_t pos = lseek(f->io_fd, 0, SEEK_CUR);
    if (pos < 0 || ftruncate(f->io_fd, pos) != 0) {
        SetLastError(errno_to_error(errno));
        return FALSE;
    }
    return TRUE;
}

namespace
{

BOOL lock_range(HANDLE file, short type, bool wait, DWORD length_low, DWORD length_high,
                OVERLAPPED *ov)
{
    FileObject *f = file_object(file);
    if (!f || !ov) {
        SetLastError(f ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
        return FALSE;
    }
    uint64_t len = (uint64_t)length_high << 32 | length_low;
    uint64_t start = ov_offset(ov);
    // A length of all ones stands for "to the end" and skips the range test. Otherwise the end
    // must fit an off_t; subtracting start from the limit avoids an overflow that start + len
    // could have.
    if (start > (uint64_t)INT64_MAX || (len != UINT64_MAX && len > (uint64_t)INT64_MAX - start)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Zeroed because open file description locks require l_pid to be 0.
    struct flock fl = {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = (off_t)start;
    // To fcntl a length of 0 means up to the end of the file, however far it grows.
    fl.l_len = len == UINT64_MAX ? 0 : (off_t)len;
    int r;
    do {
        // These locks belong to the open file description, not the process, so two handles opened
        // separately conflict even within one process, and closing one does not drop the other's
        // locks.
        r = fcntl(f->io_fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl);
    } while (r < 0 && errno == EINTR);
    if (r < 0) {
        // Tested before the general mapping, which would turn a held lock into ERROR_GEN_FAILURE
        // or ERROR_ACCESS_DENIED.
        SetLastError(errno == EAGAIN || errno == EACCES ? ERROR_LOCK_VIOLATION
                                                        : errno_to_error(errno));
        return FALSE;
    }
    return TRUE;
}

} // namespace

BOOL LockFileEx(HANDLE file, DWORD flags, DWORD, DWORD length_low, DWORD length_high,
                OVERLAPPED *ov)
{
    // Without flags the lock is shared and the call blocks until it is granted, even though a
    // request block is passed; the block only supplies the start offset. A shared lock needs a
    // handle open for reading, an exclusive one a handle open for writing.
    short type = (flags & LOCKFILE_EXCLUSIVE_LOCK) ? F_WRLCK : F_RDLCK;
    return lock_range(file, type, !(flags & LOCKFILE_FAIL_IMMEDIATELY), length_low, length_high,
                      ov);
}

BOOL UnlockFileEx(HANDLE file, DWORD, DWORD length_low, DWORD length_high, OVERLAPPED *ov)
{
    // Releasing never has to wait, so the non-blocking form is used.
    return lock_range(file, F_UNLCK, false, length_low, length_high, ov);
}
