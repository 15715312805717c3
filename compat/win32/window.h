// Window records without a window system: the host renderer's hidden device
// window is only ever a size and a style handed to Direct3D, so the layer
// keeps those and never shows anything.
#pragma once

#include <stdint.h>

#include "compat/win32/com.h"
#include "compat/win32/crt.h"
#include "compat/win32/misc.h"

typedef void *HMENU;
typedef void *HINSTANCE;

#define WS_POPUP 0x80000000u
#define WS_DISABLED 0x08000000u
#define WS_VISIBLE 0x10000000u

#define SWP_NOSIZE 0x0001u
#define SWP_NOMOVE 0x0002u
#define SWP_NOZORDER 0x0004u
#define SWP_NOACTIVATE 0x0010u

#define ERROR_INVALID_WINDOW_HANDLE 1400u
#define ERROR_CANNOT_FIND_WND_CLASS 1407u

// Only the class "STATIC" exists; other classes fail with
// ERROR_CANNOT_FIND_WND_CLASS.
HWND CreateWindowExA(DWORD ex_style, const char *class_name, const char *window_name, DWORD style,
                     int x, int y, int width, int height, HWND parent, HMENU menu,
                     HINSTANCE instance, void *param);
BOOL DestroyWindow(HWND window);
BOOL SetWindowPos(HWND window, HWND insert_after, int x, int y, int cx, int cy, UINT flags);

// The recorded client size of WINDOW; false for a handle that is not a
// live window.
bool zuvo_win32_window_size(HWND window, uint32_t *width, uint32_t *height);
