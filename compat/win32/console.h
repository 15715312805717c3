// Console control handlers: SIGINT, SIGTERM and SIGHUP become console
// control events.  The signal handler only writes the event to a pipe; the
// handlers run on a dispatcher thread of their own, as on Windows, newest
// first, until one returns TRUE.  When none does, the signal's default
// action ends the process.
#pragma once

#include "compat/win32/win32.h"

#define CTRL_C_EVENT 0u // SIGINT
#define CTRL_BREAK_EVENT 1u
#define CTRL_CLOSE_EVENT 2u // SIGHUP
#define CTRL_LOGOFF_EVENT 5u
#define CTRL_SHUTDOWN_EVENT 6u // SIGTERM

typedef BOOL (*PHANDLER_ROUTINE)(DWORD ctrl_type);

// ADD TRUE appends HANDLER (a null HANDLER makes the process ignore
// CTRL_C_EVENT); FALSE removes it (or stops ignoring).
BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE handler, BOOL add);

// Console input modes of a terminal: a descriptor's handle (from
// _get_osfhandle) or a console handle (GetStdHandle, zuvo_win32_console_from_fd).
// Echo and processed input are the terminal's ECHO and ISIG.  A console
// delivers key records as typed whatever line input says, so any change of
// mode leaves the terminal non-canonical with no input translation or flow
// control; line input, window input and terminal input are kept in the mode
// word.  Setting again the mode the terminal had before the first change
// restores its settings exactly, and every changed terminal is restored at
// exit and on fatal signals.  FALSE when the handle is not a terminal.
#define ENABLE_PROCESSED_INPUT 0x0001u
#define ENABLE_LINE_INPUT 0x0002u
#define ENABLE_ECHO_INPUT 0x0004u
#define ENABLE_WINDOW_INPUT 0x0008u
#define ENABLE_VIRTUAL_TERMINAL_INPUT 0x0200u
BOOL GetConsoleMode(HANDLE console, DWORD *mode);
BOOL SetConsoleMode(HANDLE console, DWORD mode);
// Puts every changed terminal back as it was (async-signal-safe).
void zuvo_win32_console_restore_all(void);

// The standard handles: standard input is a console handle when descriptor
// 0 is a terminal, else a file handle; output and error are file handles.
// They are made on first use and are never closed by the layer.
#define STD_INPUT_HANDLE ((DWORD)-10)
#define STD_OUTPUT_HANDLE ((DWORD)-11)
#define STD_ERROR_HANDLE ((DWORD)-12)
HANDLE GetStdHandle(DWORD which);
BOOL SetStdHandle(DWORD which, HANDLE h);
// A console input handle on terminal descriptor FD (closing it closes FD);
// INVALID_HANDLE_VALUE when FD is not a terminal.
HANDLE zuvo_win32_console_from_fd(int fd);

typedef int16_t SHORT;
typedef uint16_t WORD;
struct COORD {
    SHORT X = 0;
    SHORT Y = 0;
};
struct SMALL_RECT {
    SHORT Left = 0;
    SHORT Top = 0;
    SHORT Right = 0;
    SHORT Bottom = 0;
};
struct CONSOLE_SCREEN_BUFFER_INFO {
    COORD dwSize = {};
    COORD dwCursorPosition = {};
    WORD wAttributes = 0;
    SMALL_RECT srWindow = {};
    COORD dwMaximumWindowSize = {};
};
// The window of a terminal output handle (its rows and columns).
BOOL GetConsoleScreenBufferInfo(HANDLE output, CONSOLE_SCREEN_BUFFER_INFO *info);

#define KEY_EVENT 0x0001u
#define WINDOW_BUFFER_SIZE_EVENT 0x0004u
struct KEY_EVENT_RECORD {
    BOOL bKeyDown = FALSE;
    WORD wRepeatCount = 0;
    WORD wVirtualKeyCode = 0;
    WORD wVirtualScanCode = 0;
    union {
        uint16_t UnicodeChar;
        char AsciiChar;
    } uChar = {};
    DWORD dwControlKeyState = 0;
};
struct WINDOW_BUFFER_SIZE_RECORD {
    COORD dwSize = {};
};
struct INPUT_RECORD {
    WORD EventType = 0;
    union {
        KEY_EVENT_RECORD KeyEvent;
        WINDOW_BUFFER_SIZE_RECORD WindowBufferSizeEvent;
    } Event = {};
};
// Records of a console input handle: first those written with
// WriteConsoleInputA, then a size record when the window changed since the
// last read (with ENABLE_WINDOW_INPUT), then one key-down record per byte
// typed.  Blocks until there is at least one; a terminal that hung up
// fails with ERROR_BROKEN_PIPE.
BOOL ReadConsoleInputA(HANDLE input, INPUT_RECORD *buf, DWORD len, DWORD *read);
// How many records ReadConsoleInputA would give now (bytes typed count one
// each); fails with ERROR_BROKEN_PIPE when the terminal hung up.
BOOL GetNumberOfConsoleInputEvents(HANDLE input, DWORD *count);
BOOL WriteConsoleInputA(HANDLE input, const INPUT_RECORD *buf, DWORD len, DWORD *written);
