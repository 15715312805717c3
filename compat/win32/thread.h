// Thread services of the Windows-shaped layer: starting and ending threads
// with the C run time's _beginthreadex/_endthreadex, thread ids, opening a
// thread by id (its handle is signalled once the thread has ended), thread
// descriptions in UTF-16, and the inspection a sampling profiler needs:
// suspending another thread, reading its instruction and stack pointers,
// and its stack bounds.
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

#ifndef ERROR_ACCESS_DENIED
#define ERROR_ACCESS_DENIED 5u
#endif

#define SYNCHRONIZE 0x00100000u
#define THREAD_SUSPEND_RESUME 0x0002u
#define THREAD_GET_CONTEXT 0x0008u
#define THREAD_SET_CONTEXT 0x0010u
#define THREAD_QUERY_INFORMATION 0x0040u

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

// Suspension of a thread started with _beginthreadex, opened with
// THREAD_SUSPEND_RESUME.  The first suspension sends the thread the layer's
// own real-time signal; its handler records the interrupted registers and
// waits, async-signal-safely, until the thread is resumed.  The caller
// waits at most 100 ms for the thread to stop (a thread that has the signal
// blocked never does): then (DWORD)-1 with ERROR_TIMEOUT and the thread
// stays running.  Returns the previous suspend count, or (DWORD)-1 with the
// last error set (ERROR_INVALID_HANDLE, ERROR_ACCESS_DENIED for a handle
// without the right, ERROR_INVALID_PARAMETER for a thread that ended or
// the calling thread itself).
DWORD SuspendThread(HANDLE thread);
// Undoes one suspension; the thread runs again when the count reaches 0.
// Returns the previous count (0: it was not suspended), or (DWORD)-1.
DWORD ResumeThread(HANDLE thread);

// The real-time signal SuspendThread sends.  Every thread the layer starts
// has it unblocked; nothing else in the program may use it.
int zuvo_win32_suspend_signal(void);

#define CONTEXT_AMD64 0x00100000u
#define CONTEXT_CONTROL (CONTEXT_AMD64 | 0x1u)
// The control registers of a suspended thread.
struct CONTEXT {
    DWORD ContextFlags = 0;
    uint32_t EFlags = 0;
    uint64_t Rsp = 0;
    uint64_t Rip = 0;
};
// Fills CONTEXT_CONTROL of a suspended thread opened with
// THREAD_GET_CONTEXT: the registers at the moment it was stopped.  FALSE
// with ERROR_INVALID_PARAMETER when the thread is not suspended or other
// context flags are asked for.
BOOL GetThreadContext(HANDLE thread, CONTEXT *context);

// The thread information block of a thread the layer started, filled when it
// started: Self points at the block, the stack runs from StackLimit (lowest
// address) up to StackBase (one past the highest).
struct NT_TIB {
    void *ExceptionList = nullptr;
    void *StackBase = nullptr;
    void *StackLimit = nullptr;
    void *SubSystemTib = nullptr;
    void *FiberData = nullptr;
    void *ArbitraryUserPointer = nullptr;
    NT_TIB *Self = nullptr;
};

typedef int32_t NTSTATUS;
#define STATUS_SUCCESS ((NTSTATUS)0)
#define STATUS_INVALID_HANDLE ((NTSTATUS)0xC0000008)
#define STATUS_INVALID_PARAMETER ((NTSTATUS)0xC000000D)
#define STATUS_ACCESS_DENIED ((NTSTATUS)0xC0000022)
#define STATUS_INFO_LENGTH_MISMATCH ((NTSTATUS)0xC0000004)
#define STATUS_NOT_IMPLEMENTED ((NTSTATUS)0xC0000002)
enum THREADINFOCLASS { ThreadBasicInformation = 0 };
struct CLIENT_ID {
    HANDLE UniqueProcess;
    HANDLE UniqueThread;
};
struct THREAD_BASIC_INFORMATION {
    NTSTATUS ExitStatus;
    void *TebBaseAddress;  // the thread's NT_TIB
    CLIENT_ID ClientId;
    uintptr_t AffinityMask;
    int32_t Priority;
    int32_t BasePriority;
};
static_assert(sizeof(THREAD_BASIC_INFORMATION) == 48);
// ThreadBasicInformation of a thread opened with THREAD_QUERY_INFORMATION
// (LENGTH must be 48); RETURN_LENGTH, when given, receives the size filled.
NTSTATUS NtQueryInformationThread(HANDLE thread, THREADINFOCLASS info_class, void *info,
                                  ULONG length, ULONG *return_length);
