// Window records of the Windows-shaped layer.
#include "compat/win32/window.h"

#include <strings.h>

#include <mutex>
#include <set>

#include "compat/win32/thread.h"

namespace
{

// Keeps window handles as heap records of a size, position and style, with no real window behind
// them. Creation puts the record's address into a shared set, and the later calls look the handle
// up there under one mutex before touching the record, so a handle that is not in the set yields a
// failure.
struct WindowRecord {
    uint32_t magic;
    DWORD style;
    int x, y, width, height;
};

constexpr uint32_t window_magic = 0x57494e44;

std::mutex &windows_lock()
{
    // Allocated once and left in place, so the lock stays usable by code that still runs during
    // static destruction.
    static std::mutex *m = new std::mutex;
    return *m;
}

std::set<WindowRecord *> &windows()
{
    static std::set<WindowRecord *> *s = new std::set<WindowRecord *>;
    return *s;
}

// The record of a live window; the caller holds the lock.
WindowRecord *find(HWND window)
{
    // The pointer is compared, not dereferenced, so a stale handle can be looked up.
    auto *w = static_cast<WindowRecord *>(window);
    return windows().count(w) ? w : nullptr;
}

} // namespace

HWND CreateWindowExA(DWORD, const char *class_name, const char *, DWORD style, int x, int y,
                     int width, int height, HWND, HMENU, HINSTANCE, void *)
{
    if (!class_name || strcasecmp(class_name, "STATIC") != 0) {
        SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
        return nullptr;
    }
    // A negative width or height is stored as 0, which keeps the later cast to uint32_t from
    // turning -1 into 4294967295.
    auto *w = new (std::nothrow)
        WindowRecord{window_magic, style, x, y, width < 0 ? 0 : width, height < 0 ? 0 : height};
    if (!w) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    std::lock_guard<std::mutex> g(windows_lock());
    windows().insert(w);
    return w;
}

BOOL DestroyWindow(HWND window)
{
    std::lock_guard<std::mutex> g(windows_lock());
    WindowRecord *w = find(window);
    if (!w) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    windows().erase(w);
    w->magic = 0;
    delete w;
    return TRUE;
}

BOOL SetWindowPos(HWND window, HWND, int x, int y, int cx, int cy, UINT flags)
{
    std::lock_guard<std::mutex> g(windows_lock());
    WindowRecord *w = find(window);
    if (!w) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    if (!(flags & SWP_NOMOVE)) {
        w->x = x;
        w->y = y;
    }
    if (!(flags & SWP_NOSIZE)) {
        w->width = cx < 0 ? 0 : cx;
        w->height = cy < 0 ? 0 : cy;
    }
    return TRUE;
}

bool zuvo_win32_window_size(HWND window, uint32_t *width, uint32_t *height)
{
    std::lock_guard<std::mutex> g(windows_lock());
    WindowRecord *w = find(window);
    // Both outputs stay untouched here.
    if (!w) {
        return false;
    }
    *width = uint32_t(w->width);
    *height = uint32_t(w->height);
    return true;
}
