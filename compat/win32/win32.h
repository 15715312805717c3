// Our own stand-ins, over Linux, for the Windows kernel services the
// runtime calls.  Each service family has its own header beside this one;
// this umbrella pulls in every family that exists.
#pragma once

#include <stdint.h>
#include <stddef.h>

// Basic Windows-shaped scalar types used across the families.
typedef uint32_t DWORD;
typedef int32_t BOOL;
typedef void *HANDLE;
typedef uint32_t ULONG;
typedef int64_t LONGLONG;
typedef uint64_t ULONGLONG;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

#define INFINITE 0xFFFFFFFFu

#define ERROR_SUCCESS 0u
#define ERROR_INVALID_HANDLE 6u
#define ERROR_NOT_ENOUGH_MEMORY 8u
#define ERROR_INVALID_PARAMETER 87u
#define ERROR_TIMEOUT 1460u

#define WAIT_OBJECT_0 0x00000000u
#define WAIT_ABANDONED_0 0x00000080u
#define WAIT_TIMEOUT 0x00000102u
#define WAIT_FAILED 0xFFFFFFFFu
#define MAXIMUM_WAIT_OBJECTS 64

// The calling thread's last error (thread-local, as on Windows).
DWORD GetLastError(void);
void SetLastError(DWORD err);

#if __has_include("compat/win32/sync.h")
#include "compat/win32/sync.h"
#endif
#if __has_include("compat/win32/thread.h")
#include "compat/win32/thread.h"
#endif
#if __has_include("compat/win32/misc.h")
#include "compat/win32/misc.h"
#endif
#if __has_include("compat/win32/event.h")
#include "compat/win32/event.h"
#endif
#if __has_include("compat/win32/fiber.h")
#include "compat/win32/fiber.h"
#endif
#if __has_include("compat/win32/memory.h")
#include "compat/win32/memory.h"
#endif
#if __has_include("compat/win32/socket.h")
#include "compat/win32/socket.h"
#endif
#if __has_include("compat/win32/console.h")
#include "compat/win32/console.h"
#endif
#if __has_include("compat/win32/crt.h")
#include "compat/win32/crt.h"
#endif
