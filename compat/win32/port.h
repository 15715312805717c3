// I/O completion ports.  A port owns worker threads: an overlapped read or
// write on a file bound to the port is queued to them, runs as one
// positioned transfer, stores its Windows error in OVERLAPPED.Internal and
// its byte count in InternalHigh, queues a completion packet on the port and
// then signals the request's event (hEvent, when set).  Packets are taken
// in the order the transfers ended.
#pragma once

#include "compat/win32/win32.h"
#include "compat/win32/file.h"

// FILE = INVALID_HANDLE_VALUE with no EXISTING port: a new port, bound to
// nothing.  FILE with EXISTING: binds FILE to EXISTING with KEY and returns
// EXISTING.  THREADS caps the port's workers (0: the layer's default).
// The port lives until its handle and every bound file are closed; pending
// transfers finish first.
HANDLE CreateIoCompletionPort(HANDLE file, HANDLE existing, ULONG_PTR key, DWORD threads);

// Takes the oldest packet, waiting up to MS milliseconds (0: not at all).
// TRUE for a transfer that succeeded; FALSE with *OV set and the last error
// the transfer's error for one that failed; FALSE with *OV null and
// WAIT_TIMEOUT when no packet came.
BOOL GetQueuedCompletionStatus(HANDLE port, DWORD *bytes, ULONG_PTR *key, OVERLAPPED **ov,
                               DWORD ms);

// For the file family.
struct ZWin32PortJob {
    int fd = -1;
    bool is_read = false;
    void *buf = nullptr;
    DWORD len = 0;
    uint64_t offset = 0;
    OVERLAPPED *ov = nullptr;
    ULONG_PTR key = 0;
};
// Queues JOB on PORT's workers; false when out of resources.
bool zuvo_win32_port_queue(HANDLE port, const ZWin32PortJob &job);
// A bound file's reference on the port, taken at binding and dropped when
// the file closes.
void zuvo_win32_port_ref(HANDLE port);
void zuvo_win32_port_unref(HANDLE port);
