// Files as the handle back ends use them: CreateFileA/W, ReadFile, WriteFile,
// GetFileSizeEx and GetOverlappedResult over plain descriptors.  Requests
// complete at once, so an overlapped request never reports ERROR_IO_PENDING.
#pragma once

#include "compat/win32/win32.h"
#include "compat/win32/event.h"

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

#define FILE_ATTRIBUTE_NORMAL 0x80u
#define FILE_FLAG_OVERLAPPED 0x40000000u

#define ERROR_FILE_NOT_FOUND 2u
#define ERROR_PATH_NOT_FOUND 3u
#ifndef ERROR_ACCESS_DENIED
#define ERROR_ACCESS_DENIED 5u
#endif
#define ERROR_GEN_FAILURE 31u
#define ERROR_HANDLE_EOF 38u
#define ERROR_FILE_EXISTS 80u
#define ERROR_BROKEN_PIPE 109u
#define ERROR_DISK_FULL 112u
#define ERROR_INVALID_NAME 123u
#define ERROR_NO_DATA 232u
#define ERROR_IO_PENDING 997u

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
// With OV on a regular file the read is positioned at OV's 64-bit offset
// and leaves the file position alone; at or past the end of the file it
// fails with ERROR_HANDLE_EOF, as on a synchronous handle.  Without OV, or
// on a pipe, socket or terminal, it reads at the current position.
BOOL ReadFile(HANDLE file, void *buf, DWORD len, DWORD *read, OVERLAPPED *ov);
BOOL GetOverlappedResult(HANDLE file, OVERLAPPED *ov, DWORD *transferred, BOOL wait);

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
struct ZWin32FileKind {
    BOOL (*overlapped_result)
    (HANDLE file, void *priv, OVERLAPPED *ov, DWORD *transferred, BOOL wait);
    void (*destroy)(void *priv);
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
