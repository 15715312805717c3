// The C run time's descriptor layer and the multimedia timer resolution.
// Here a handle of a descriptor is the descriptor itself, so conversion is
// a validity check; the inherit flag of a handle is the descriptor's
// close-on-exec flag, inverted.
#pragma once

#include "compat/win32/win32.h"

// The descriptor for HANDLE (its own number), or -1 with errno EBADF.
int _open_osfhandle(intptr_t handle, int flags);
// The handle of FD, or -1 with errno EBADF when FD is not open.
intptr_t _get_osfhandle(int fd);

#define HANDLE_FLAG_INHERIT 0x1u
#define HANDLE_FLAG_PROTECT_FROM_CLOSE 0x2u
// Flags of a descriptor handle (as from _get_osfhandle).  Protection from
// closing is recorded and reported; the descriptor layer here never
// closes a handle on its own, so nothing else depends on it.
BOOL GetHandleInformation(HANDLE handle, DWORD *flags);
BOOL SetHandleInformation(HANDLE handle, DWORD mask, DWORD flags);

typedef uint32_t MMRESULT;
typedef uint32_t UINT;
#define TIMERR_NOERROR 0u
#define TIMERR_NOCANDO 97u
struct TIMECAPS {
    UINT wPeriodMin = 0;
    UINT wPeriodMax = 0;
};
// The kernel's timers already have sub-millisecond resolution; the calls
// check their arguments and pair up, as callers expect.
MMRESULT timeGetDevCaps(TIMECAPS *caps, UINT size);
MMRESULT timeBeginPeriod(UINT period);
MMRESULT timeEndPeriod(UINT period);

// The canonical absolute name of PATH: into ABSPATH (MAXLENGTH bytes), or
// a new malloc'd string when ABSPATH is null.  Null with errno set when
// the file does not exist or the name does not fit.
char *_fullpath(char *abspath, const char *path, size_t maxlength);

// The run time's file status, with the fields callers read.
struct _stat64 {
    uint32_t st_dev = 0;
    uint64_t st_ino = 0;
    uint16_t st_mode = 0;
    int16_t st_nlink = 0;
    int64_t st_size = 0;
};
// 0, or -1 with errno set.
int _stat64(const char *path, struct _stat64 *buf);
int _unlink(const char *path);
