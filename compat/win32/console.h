// Console control handlers: SIGINT, SIGTERM and SIGHUP become console
// control events.  The signal handler only writes the event to a pipe; the
// handlers run on a dispatcher thread of their own, as on Windows, newest
// first, until one returns TRUE.  When none does, the signal's default
// action ends the process.
#pragma once

#include "compat/win32/win32.h"

#define CTRL_C_EVENT 0u        // SIGINT
#define CTRL_BREAK_EVENT 1u
#define CTRL_CLOSE_EVENT 2u    // SIGHUP
#define CTRL_LOGOFF_EVENT 5u
#define CTRL_SHUTDOWN_EVENT 6u // SIGTERM

typedef BOOL (*PHANDLER_ROUTINE)(DWORD ctrl_type);

// ADD TRUE appends HANDLER (a null HANDLER makes the process ignore
// CTRL_C_EVENT); FALSE removes it (or stops ignoring).
BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE handler, BOOL add);

// Console input modes of a terminal descriptor's handle (from
// _get_osfhandle): echo and line input are the terminal's ECHO and ICANON.
// FALSE when the handle is not a terminal.
#define ENABLE_LINE_INPUT 0x0002u
#define ENABLE_ECHO_INPUT 0x0004u
BOOL GetConsoleMode(HANDLE console, DWORD *mode);
BOOL SetConsoleMode(HANDLE console, DWORD mode);
