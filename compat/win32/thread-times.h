// Thread CPU times of the Windows-shaped layer.
#pragma once

#include "compat/win32/win32.h"

// A 64-bit count of 100 ns units, split in two halves.
typedef struct FILETIME {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
} FILETIME;

// CPU times of THREAD, which must be GetCurrentThread(): kernel and user
// time in 100 ns units. Creation and exit times are not kept on this host
// and read as zero. FALSE with ERROR_INVALID_PARAMETER for another thread.
BOOL GetThreadTimes(HANDLE thread, FILETIME *creation, FILETIME *exit, FILETIME *kernel,
                    FILETIME *user);
