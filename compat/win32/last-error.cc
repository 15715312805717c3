// The per-thread last-error value of the Windows-shaped layer.
#include "compat/win32/win32.h"

namespace {
thread_local DWORD last_error;
}

DWORD GetLastError(void) { return last_error; }
void SetLastError(DWORD err) { last_error = err; }
