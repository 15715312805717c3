// Event objects and waits on them.  Every waitable handle of this layer is
// backed by a pollable descriptor that is readable exactly while the object
// is signalled, so GLib can poll the same objects the waits use
// (zuvo_win32_handle_fd gives that descriptor).
#pragma once

#include "compat/win32/win32.h"

#ifndef INVALID_HANDLE_VALUE
#define INVALID_HANDLE_VALUE ((HANDLE)(intptr_t)-1)
#endif

// Common head of every object a handle of this layer points at.  For a
// waitable object `fd` is polled for readability and `try_acquire` is
// called once it reads ready to take the signal (an automatic-reset event
// resets itself there); it returns false when another waiter took it
// first.  Objects that cannot be waited on have no `try_acquire`.
// `destroy` releases the object (CloseHandle).
struct ZWin32Object;
struct ZWin32ObjectOps {
    bool (*try_acquire)(ZWin32Object *obj);
    void (*destroy)(ZWin32Object *obj);
};
struct ZWin32Object {
    uint32_t magic = 0;
    const ZWin32ObjectOps *ops = nullptr;
    int fd = -1;
};
#define ZWIN32_OBJECT_MAGIC 0x5a57574fu

// Registers OBJ's head (sets its magic); the handle is the object pointer.
void zuvo_win32_object_init(ZWin32Object *obj, const ZWin32ObjectOps *ops, int fd);
// The object behind HANDLE, or null when HANDLE is not one of ours.
ZWin32Object *zuvo_win32_object(HANDLE h);
// The descriptor that reads ready while H is signalled, or -1.
int zuvo_win32_handle_fd(HANDLE h);

// For the socket family: let descriptor FD (with the epoll event mask
// EVENTS) signal EVENT while it is ready, or stop that.  The event stays
// signalled as long as the socket is ready for one of EVENTS.
bool zuvo_win32_event_watch_fd(HANDLE event, int fd, uint32_t events);
void zuvo_win32_event_unwatch_fd(HANDLE event, int fd);

// Events: manual reset stays signalled until ResetEvent; automatic reset is
// reset by the one wait it releases.  Names and security attributes are
// not supported (must be null).
HANDLE CreateEventA(void *attributes, BOOL manual_reset, BOOL initial_state, const char *name);
#define CreateEvent CreateEventA
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);

// Whether EVENT was signalled, resetting it: what a zero time-out
// WaitForSingleObject followed by ResetEvent answers, in one step (a
// watched socket that is ready keeps the event signalled, as ResetEvent
// leaves it).  false with the last error set for a handle that is no event.
bool zuvo_win32_event_test_and_reset(HANDLE event);

// Closes any handle of this layer.
BOOL CloseHandle(HANDLE h);

// Wait-any returns WAIT_OBJECT_0 + the lowest index signalled; wait-all
// returns WAIT_OBJECT_0 once all are signalled together.  At most
// MAXIMUM_WAIT_OBJECTS handles; WAIT_TIMEOUT after `ms` milliseconds
// (INFINITE waits forever); WAIT_FAILED with the last error set on bad
// arguments.
DWORD WaitForMultipleObjects(DWORD count, const HANDLE *handles, BOOL wait_all, DWORD ms);
DWORD WaitForSingleObject(HANDLE h, DWORD ms);

// A wait-any that takes every handle found signalled when the wait ends,
// not only the lowest: bit i of *READY is set for each handle i taken (an
// automatic-reset event among them is reset), and the result is what
// WaitForMultipleObjects returns (*READY is 0 unless a handle was taken).
DWORD zuvo_win32_wait_any_ready(DWORD count, const HANDLE *handles, DWORD ms, uint64_t *ready);
