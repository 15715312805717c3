// Fibers: cooperative contexts of one thread, switched explicitly.  Each
// created fiber has its own mmap'ed stack with a guard page below it.
#pragma once

#include "compat/win32/win32.h"

typedef void (*LPFIBER_START_ROUTINE)(void *parameter);

// Default (and minimum useful) stack of a created fiber.
#define ZUVO_FIBER_DEFAULT_STACK (1u << 20)

// Makes the calling thread a fiber (needed before its first SwitchToFiber)
// and returns it; null with ERROR_INVALID_PARAMETER when it already is one.
void *ConvertThreadToFiber(void *parameter);
// Undoes ConvertThreadToFiber; the thread must be running its own fiber.
BOOL ConvertFiberToThread(void);
// A new fiber that will run START (PARAMETER) on a stack of STACK_SIZE
// bytes (0: ZUVO_FIBER_DEFAULT_STACK).  START must never return: a fiber
// leaves by switching away (returning ends the process, as the thread
// would end on Windows).
void *CreateFiber(size_t stack_size, LPFIBER_START_ROUTINE start, void *parameter);
// Saves the running fiber's context and resumes FIBER.
void SwitchToFiber(void *fiber);
// Frees a fiber that is not running.
void DeleteFiber(void *fiber);
// The running fiber (null when the thread is not a fiber) and its parameter.
void *GetCurrentFiber(void);
void *GetFiberData(void);
