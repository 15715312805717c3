// Named pipes as the pipe back end uses them: the server end of
// "\\.\pipe\NAME" is a UNIX stream socket NAME in a directory of this user
// ($XDG_RUNTIME_DIR, else a 0700 directory "zuvo-pipes-UID" under the
// temporary directory, made here and checked to be ours and private).
// Each pipe takes one client: once it connected, others are refused.
#pragma once

#include "compat/win32/win32.h"
#include "compat/win32/file.h"

#define PIPE_ACCESS_INBOUND 0x1u
#define PIPE_ACCESS_OUTBOUND 0x2u
#define PIPE_ACCESS_DUPLEX 0x3u
#define PIPE_TYPE_BYTE 0x0u
#define PIPE_READMODE_BYTE 0x0u
#define PIPE_WAIT 0x0u

#define ERROR_INVALID_NAME 123u
#define ERROR_BAD_PIPE 230u
#define ERROR_PIPE_BUSY 231u
#define ERROR_PIPE_CONNECTED 535u
#define ERROR_IO_INCOMPLETE 996u

// Creates the pipe (its socket listens at once, for one client).  Message
// pipes and more than one instance are not supported.
HANDLE CreateNamedPipeA(const char *name, DWORD open_mode, DWORD pipe_mode, DWORD max_instances,
                        DWORD out_buffer_size, DWORD in_buffer_size, DWORD default_timeout,
                        void *security);
// Waits for the client.  Overlapped, it returns FALSE with ERROR_IO_PENDING
// and GetOverlappedResult (with wait) takes the client.
BOOL ConnectNamedPipe(HANDLE pipe, OVERLAPPED *ov);
// The bytes queued from the client (and a copy of the first SIZE of them
// into BUF); ERROR_BROKEN_PIPE once the client has gone and nothing is left.
BOOL PeekNamedPipe(HANDLE pipe, void *buf, DWORD size, DWORD *read, DWORD *total_avail,
                   DWORD *left_this_message);

// The socket path of pipe NAME (with or without the "\\.\pipe\" prefix);
// false when NAME cannot name a pipe or the directory is not private.
bool zuvo_win32_pipe_path(const char *name, char *buf, size_t size);
