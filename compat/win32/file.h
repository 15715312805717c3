// Files as the handle back ends and the block layer use them: CreateFileA/W,
// ReadFile, WriteFile, sizes, flushing, truncation and byte-range locks over
// plain descriptors.  Requests complete at once, except on a handle bound
// to a completion port (compat/win32/port.h), whose overlapped requests
// report ERROR_IO_PENDING and run on the port's worker threads.
#pragma once

#include "compat/win32/win32.h"
#include "compat/win32/event.h"
#include "compat/win32/misc.h"

#include <sys/uio.h>

#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
// The generic write rights without FILE_WRITE_DATA: every write appends.
#define ZWIN32_APPEND_ACCESS 0x120114u

#define FILE_SHARE_READ 0x1u
#define FILE_SHARE_WRITE 0x2u

#define CREATE_NEW 1u
#define CREATE_ALWAYS 2u
#define OPEN_EXISTING 3u
#define OPEN_ALWAYS 4u
#define TRUNCATE_EXISTING 5u

#define FILE_ATTRIBUTE_SYSTEM 0x4u
#define FILE_ATTRIBUTE_NORMAL 0x80u
#define FILE_FLAG_OVERLAPPED 0x40000000u
// Transfers bypass the host cache (O_DIRECT): buffers, offsets and lengths
// must be aligned as the file's volume says (GetDiskFreeSpaceA).
#define FILE_FLAG_NO_BUFFERING 0x20000000u

#define ERROR_INVALID_FUNCTION 1u
#define ERROR_FILE_NOT_FOUND 2u
#define ERROR_PATH_NOT_FOUND 3u
#ifndef ERROR_ACCESS_DENIED
#define ERROR_ACCESS_DENIED 5u
#endif
#define ERROR_GEN_FAILURE 31u
#define ERROR_LOCK_VIOLATION 33u
#define ERROR_HANDLE_EOF 38u
#define ERROR_NOT_SUPPORTED 50u
#define ERROR_FILE_EXISTS 80u
#define ERROR_BROKEN_PIPE 109u
#define ERROR_DISK_FULL 112u
#define ERROR_INVALID_NAME 123u
#define ERROR_NEGATIVE_SEEK 131u
#define ERROR_FILE_TOO_LARGE 223u
#define ERROR_NO_DATA 232u
#define ERROR_OPERATION_ABORTED 995u
#define ERROR_IO_PENDING 997u
#define ERROR_NOT_FOUND 1168u
#define ERROR_IO_DEVICE 1117u

typedef uintptr_t ULONG_PTR;
#define INVALID_FILE_SIZE 0xFFFFFFFFu
#define INVALID_SET_FILE_POINTER 0xFFFFFFFFu
#define FILE_BEGIN 0u
#define FILE_CURRENT 1u
#define FILE_END 2u
// `Internal` of a request that is still running on a port's worker.
#define ZWIN32_STATUS_PENDING 0x103u

typedef struct OVERLAPPED {
    uintptr_t Internal = 0;
    uintptr_t InternalHigh = 0;
    DWORD Offset = 0;
    DWORD OffsetHigh = 0;
    HANDLE hEvent = nullptr;
} OVERLAPPED;

HANDLE CreateFileA(const char *name, DWORD access, DWORD share, void *security, DWORD disposition,
                   DWORD flags, HANDLE template_file);
// The UTF-16 name as its UTF-8 bytes, opened as CreateFileA does; a name
// that is not valid UTF-16 fails with ERROR_INVALID_NAME.
HANDLE CreateFileW(const WCHAR *name, DWORD access, DWORD share, void *security, DWORD disposition,
                   DWORD flags, HANDLE template_file);
BOOL GetFileSizeEx(HANDLE file, LARGE_INTEGER *size);
BOOL WriteFile(HANDLE file, const void *buf, DWORD len, DWORD *written, OVERLAPPED *ov);
// With OV on a regular file or block device, reads and writes are
// positioned at OV's 64-bit offset and leave the file position alone; a
// write is repeated until every byte went out (or fails with the bytes
// done in *WRITTEN); a read is one transfer, short only at the end of the
// file.  A read at or past
// the end fails with ERROR_HANDLE_EOF, as on a synchronous handle.  Without
// OV, or on a pipe, socket, terminal or character device, they use the
// current position (an append-only handle appends).  On a handle bound to a
// completion port, OV's transfer is queued instead: FALSE with
// ERROR_IO_PENDING, and the port's packet and OV's event report the end.
BOOL ReadFile(HANDLE file, void *buf, DWORD len, DWORD *read, OVERLAPPED *ov);
// Cancels FILE's requests (OV is not looked at: all of them): on a kind
// with a cancel operation, a read blocked on the device and every later one
// fail with ERROR_OPERATION_ABORTED; elsewhere FALSE with ERROR_NOT_FOUND.
BOOL CancelIoEx(HANDLE file, OVERLAPPED *ov);
// A request queued on a port is waited for on OV's event when WAIT is set;
// without WAIT a running one fails with ERROR_IO_INCOMPLETE.
BOOL GetOverlappedResult(HANDLE file, OVERLAPPED *ov, DWORD *transferred, BOOL wait);
#define ERROR_IO_INCOMPLETE 996u

// fdatasync: the file's data and what reading it back needs.
BOOL FlushFileBuffers(HANDLE file);
// The low word of the size, the high word in *HIGH; INVALID_FILE_SIZE with
// the last error set on failure (and ERROR_SUCCESS when the size merely
// has that low word).
DWORD GetFileSize(HANDLE file, DWORD *high);
// Moves the file position; the new low word (high word in *HIGH), or
// INVALID_SET_FILE_POINTER with the last error set.
DWORD SetFilePointer(HANDLE file, int32_t distance, int32_t *high, DWORD method);
// The file ends at its current position (it grows with zeros or shrinks).
BOOL SetEndOfFile(HANDLE file);

// SetFileInformationByHandle with FileAllocationInfo: the space reserved
// for the file.  Above its size, the blocks from the end of the file up to
// AllocationSize are allocated and the size stays (fallocate, keeping the
// size); below it, the file is cut to AllocationSize.  A file system that
// cannot allocate gives ERROR_INVALID_FUNCTION; no space ERROR_DISK_FULL.
// Other classes: ERROR_INVALID_PARAMETER.
typedef enum FILE_INFO_BY_HANDLE_CLASS {
    FileAllocationInfo = 5,
} FILE_INFO_BY_HANDLE_CLASS;
typedef struct FILE_ALLOCATION_INFO {
    LARGE_INTEGER AllocationSize = {};
} FILE_ALLOCATION_INFO;
static_assert(sizeof(FILE_ALLOCATION_INFO) == 8);
BOOL SetFileInformationByHandle(HANDLE file, FILE_INFO_BY_HANDLE_CLASS info_class, void *info,
                                DWORD size);

// Byte-range locks, as open-file-description locks: they belong to the
// handle (not the process), conflict between handles, are released when the
// handle closes, and are advisory (other openers are checked only when they
// lock too).  A length of all ones in both words locks to any end.  A
// conflict fails with ERROR_LOCK_VIOLATION; a shared lock needs read
// access, an exclusive one write access.
#define LOCKFILE_FAIL_IMMEDIATELY 0x1u
#define LOCKFILE_EXCLUSIVE_LOCK 0x2u
BOOL LockFileEx(HANDLE file, DWORD flags, DWORD reserved, DWORD length_low, DWORD length_high,
                OVERLAPPED *ov);
BOOL UnlockFileEx(HANDLE file, DWORD reserved, DWORD length_low, DWORD length_high, OVERLAPPED *ov);

// Test switch: the next COUNT positioned transfers on any file handle fail
// with ERROR before touching the file (0 clears it).
void zuvo_win32_file_inject_error(DWORD error, unsigned count);

// For the completion-port family: binds FILE to PORT with KEY (a file is
// bound at most once; FALSE with ERROR_INVALID_PARAMETER otherwise).
BOOL zuvo_win32_file_bind_port(HANDLE file, HANDLE port, ULONG_PTR key);
// One positioned transfer as ReadFile/WriteFile make it on the descriptor:
// the Windows error (ERROR_SUCCESS, ERROR_HANDLE_EOF for a read at the end)
// and the bytes done in *DONE.
DWORD zuvo_win32_file_transfer(int fd, bool is_read, void *buf, DWORD len, uint64_t offset,
                               DWORD *done);
// ReadFile/WriteFile of each element of IOV in turn, each at its own offset
// from OFFSET, on a regular file or block device that is not bound to a
// completion port, in as few vectored system calls as the host allows: the
// Windows error (a failure of any element) and the bytes done in *DONE.  A
// read stops at its first short transfer (the end of the file) with
// ERROR_SUCCESS; a write goes on until all is written.  The test switch
// fails the whole vector once.  Any other handle gets ERROR_NOT_SUPPORTED
// with nothing done, for the caller's own walk.
DWORD zuvo_win32_file_transfer_vector(HANDLE file, bool is_read, const struct iovec *iov,
                                      int niov, uint64_t offset, size_t *done);
// The read of zuvo_win32_file_transfer_vector, done only as far as the
// host can do it without waiting for the device (the bytes are in the host
// cache); it never blocks.  ERROR_SUCCESS: all of it was read.
// ERROR_IO_INCOMPLETE: only the first *DONE bytes were read (possibly
// none): the rest needs a blocking transfer, which also finds the end of
// the file.  ERROR_NOT_SUPPORTED with nothing done: the handle cannot be
// read this way (not a plain regular file or block device, bound to a
// completion port, unbuffered, or the host refuses).  Any other error is
// the transfer's failure, as zuvo_win32_file_transfer_vector reports it;
// the test switch fails it the same way.
DWORD zuvo_win32_file_read_vector_if_ready(HANDLE file, const struct iovec *iov, int niov,
                                           uint64_t offset, size_t *done);

// Wraps an existing descriptor (the process's standard handles); closing
// the handle closes FD.
HANDLE zuvo_win32_file_from_fd(int fd);
// The descriptor behind a file handle, or -1.
int zuvo_win32_file_fd(HANDLE h);

// For the pipe, COM port and console families: a file handle of a kind of
// its own.  WAIT_FD is what waits on the handle poll (readable while it is
// signalled; -1 or FD: FD itself); PRIV is the family's own state.
// `overlapped_result` completes a request the family left pending (null:
// every request completed at once); `destroy` releases PRIV at CloseHandle
// (null: nothing to release; FD and WAIT_FD are closed by the file layer).
// `read` (null: a plain read of FD) replaces ReadFile's transfer for kinds
// whose reads must also wake for something else; `cancel` (null: nothing
// to cancel) is what CancelIoEx does on the handle.
struct ZWin32FileKind {
    BOOL(*overlapped_result)
    (HANDLE file, void *priv, OVERLAPPED *ov, DWORD *transferred, BOOL wait);
    void (*destroy)(void *priv);
    BOOL (*read)(HANDLE file, void *priv, void *buf, DWORD len, DWORD *done, OVERLAPPED *ov) =
        nullptr;
    BOOL (*cancel)(HANDLE file, void *priv) = nullptr;
};
HANDLE zuvo_win32_file_new(int fd, int wait_fd, const ZWin32FileKind *kind, void *priv);
// PRIV of a handle of KIND, or null when H is not one.
void *zuvo_win32_file_priv(HANDLE h, const ZWin32FileKind *kind);
// Replaces the descriptor reads and writes use (a pipe's connected client).
void zuvo_win32_file_set_fd(HANDLE h, int fd);
// The Windows error closest to errno value ERR.
DWORD zuvo_win32_errno_to_error(int err);
// The errno value closest to a Windows error code.
int zuvo_win32_error_to_errno(DWORD err);
