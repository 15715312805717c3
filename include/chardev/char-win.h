// Back ends on a host handle: the file, named pipe, COM port and console
// classes share the handle, its request blocks and the write path.
#pragma once

#include "chardev/char.h"
#include "compat/win32/file.h"

#define TYPE_CHARDEV_WIN "chardev-win"
#define TYPE_CHARDEV_FILE "chardev-file"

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
