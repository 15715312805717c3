// Thread services of the Windows-shaped layer: starting and ending threads
// with the C run time's _beginthreadex/_endthreadex, thread ids, opening a
// thread by id (its handle is signalled once the thread has ended), and
// thread descriptions in UTF-16.
#pragma once

#include <stdint.h>
#include <stddef.h>

#include "compat/win32/win32.h"
#include "compat/win32/sync.h"

typedef uint16_t WCHAR;  // UTF-16 code unit, as GLib's gunichar2
typedef WCHAR *PWSTR;
typedef const WCHAR *PCWSTR;
typedef int32_t HRESULT;

#define S_OK ((HRESULT)0)
#define E_OUTOFMEMORY ((HRESULT)0x8007000E)
#define E_INVALIDARG ((HRESULT)0x80070057)
#define SUCCEEDED(hr) (((HRESULT)(hr)) >= 0)
#define FAILED(hr) (((HRESULT)(hr)) < 0)

#define SYNCHRONIZE 0x00100000u
#define THREAD_SUSPEND_RESUME 0x0002u
#define THREAD_SET_CONTEXT 0x0010u

// Start address of a thread started with _beginthreadex.
typedef unsigned (*ThreadStartRoutine)(void *arg);

// Starts START(ARG) on a new thread (STACK_SIZE 0: the default; INITFLAG must
// be 0: the thread runs at once).  Returns a handle of the thread and stores
// its id in *THREAD_ID, or returns 0 with errno and the last error set.
uintptr_t _beginthreadex(void *security, unsigned stack_size, ThreadStartRoutine start,
                         void *arg, unsigned initflag, unsigned *thread_id);
// Ends the calling thread, which _beginthreadex must have started.
[[noreturn]] void _endthreadex(unsigned retval);

DWORD GetCurrentThreadId(void);
// Pseudo-handle of the calling thread; closing it does nothing.
HANDLE GetCurrentThread(void);
// A new handle of a thread started with _beginthreadex that still exists (it
// is running or some handle of it is open); null with ERROR_INVALID_PARAMETER
// otherwise.
HANDLE OpenThread(DWORD access, BOOL inherit, DWORD thread_id);

#define THREAD_PRIORITY_LOWEST (-2)
#define THREAD_PRIORITY_BELOW_NORMAL (-1)
#define THREAD_PRIORITY_NORMAL 0

// Scheduling priority of THREAD, which must be GetCurrentThread(): normal,
// or below normal (the lowest counts as below normal).  Below normal the
// thread is a background thread: when woken it does not preempt the thread
// running where it is woken, so its waker pays no rescheduling interrupt for
// it, and it waits for that thread's turn to end instead.  It keeps its
// share of the processor: a loaded host does not starve it.  FALSE with
// ERROR_INVALID_PARAMETER for another thread or another priority.
BOOL SetThreadPriority(HANDLE thread, int priority);

// Descriptions of the calling thread (THREAD must be GetCurrentThread()).
// The kernel's own copy of the name is cut to 15 bytes; the description
// itself is kept whole.  A thread that was never described has an empty one.
HRESULT SetThreadDescription(HANDLE thread, PCWSTR description);
// *DESCRIPTION is allocated; the caller frees it with LocalFree.
HRESULT GetThreadDescription(HANDLE thread, PWSTR *description);
void *LocalFree(void *mem);
