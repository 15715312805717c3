// Thread CPU times over the kernel's per-thread resource usage.
#include "compat/win32/thread-times.h"

#include <sys/resource.h>

namespace
{

void to_filetime(FILETIME *ft, uint64_t units)
{
    // A null destination is skipped, so callers may leave out times they don't need.
    if (ft) {
        ft->dwLowDateTime = DWORD(units);
        ft->dwHighDateTime = DWORD(units >> 32);
    }
}

uint64_t units_of(const struct timeval &tv)
{
    // FILETIME counts 100 ns units: 1 s and 500000 us give 10000000 + 5000000 = 15000000.
    return uint64_t(tv.tv_sec) * 10000000u + uint64_t(tv.tv_usec) * 10u;
}

} // namespace

BOOL GetThreadTimes(HANDLE thread, FILETIME *creation, FILETIME *exit, FILETIME *kernel,
                    FILETIME *user)
{
    struct rusage ru;
    // RUSAGE_THREAD covers only the calling thread, so other handles are refused.
    if (thread != GetCurrentThread() || getrusage(RUSAGE_THREAD, &ru) != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    to_filetime(creation, 0);
    to_filetime(exit, 0);
    to_filetime(kernel, units_of(ru.ru_stime));
    to_filetime(user, units_of(ru.ru_utime));
    return TRUE;
}
