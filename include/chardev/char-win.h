// Back ends on a host handle: the file, named pipe, COM port and console
// classes share the handle, its request blocks and the write path.
#pragma once

#include "chardev/char.h"
#include "compat/win32/comm.h"
#include "compat/win32/file.h"
#include "compat/win32/pipe.h"

#define TYPE_CHARDEV_WIN "chardev-win"
#define TYPE_CHARDEV_FILE "chardev-file"
#define TYPE_CHARDEV_PIPE "chardev-pipe"
#define TYPE_CHARDEV_SERIAL "chardev-serial"
#define TYPE_CHARDEV_CONSOLE "chardev-console"
#define TYPE_CHARDEV_WIN_STDIO "chardev-win-stdio"
#define TYPE_CHARDEV_STDIO "chardev-stdio"

struct WinChardev {
    Chardev parent;
    bool keep_open = false;
    HANDLE file = nullptr;
    HANDLE hrecv = nullptr;
    HANDLE hsend = nullptr;
    OVERLAPPED orecv = {};
    BOOL fpipe = FALSE;
    OVERLAPPED osend = {};
};
typedef struct WinChardev WinChardev;

DECLARE_INSTANCE_CHECKER(WinChardev, WIN_CHARDEV, TYPE_CHARDEV_WIN)

// Adopts an open handle (KEEP_OPEN: the process's own, never closed here)
// and raises OPENED.
void win_chr_set_file(Chardev *chr, HANDLE file, bool keep_open);

// Writes all of BUF to FILE (overlapped through OV when it has an event),
// stopping at the first failure.  Returns the bytes written, or -1 with
// errno when nothing could be written (never 0 for "try later").
int win_chr_write_handle(HANDLE file, OVERLAPPED *ov, const uint8_t *buf, int len);

// The console or redirected standard input and standard output.  Input
// is handed over one byte at a time and held until the front end takes it.
struct WinStdioChardev {
    Chardev parent;
    HANDLE hStdIn = nullptr;
    DWORD dwOldMode = 0;
    HANDLE hInputReadyEvent = nullptr;
    HANDLE hInputDoneEvent = nullptr;
    HANDLE hInputThread = nullptr;
    uint8_t win_stdio_buf = 0;
    // Ends the reader thread at finalisation.
    HANDLE hInputQuitEvent = nullptr;
    bool console_waiting = false; // the console handle is a wait object
    bool console_paused = false;  // ... taken out while the front end is full
    bool byte_held = false;       // win_stdio_buf waits for the front end
    bool ready_waiting = false;   // the ready event is a wait object
    bool polling = false;
};
typedef struct WinStdioChardev WinStdioChardev;

DECLARE_INSTANCE_CHECKER(WinStdioChardev, WIN_STDIO_CHARDEV, TYPE_CHARDEV_WIN_STDIO)
