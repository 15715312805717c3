// System error texts, the executable's path and the performance counter of
// the Windows-shaped layer.
#include "compat/win32/misc.h"
#include "compat/win32/crt.h"
#include "compat/win32/sync.h"
#include "compat/win32/thread.h"
#include "compat/win32/volume.h"

#include <atomic>
#include <iterator>

#include <dlfcn.h>
#include <errno.h>
#include <link.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <time.h>
#include <unistd.h>

namespace {

// One system error code with its fixed text; FormatMessageA copies the text, so callers do not get
// a pointer into the table.
struct SystemMessage {
    DWORD code;
    const char *text;
};

// The system's own texts, line ending included, for the codes the layer
// produces.
constexpr SystemMessage system_messages[] = {
    {0, "The operation completed successfully.\r\n"},
    {1, "Incorrect function.\r\n"},
    {2, "The system cannot find the file specified.\r\n"},
    {3, "The system cannot find the path specified.\r\n"},
    {4, "The system cannot open the file.\r\n"},
    {5, "Access is denied.\r\n"},
    {6, "The handle is invalid.\r\n"},
    {8, "Not enough memory resources are available to process this command.\r\n"},
    {14, "Not enough memory resources are available to complete this operation.\r\n"},
    {31, "A device attached to the system is not functioning.\r\n"},
    {33, "The process cannot access the file because another process has locked a portion of "
         "the file.\r\n"},
    {38, "Reached the end of the file.\r\n"},
    {50, "The request is not supported.\r\n"},
    {80, "The file exists.\r\n"},
    {87, "The parameter is incorrect.\r\n"},
    {109, "The pipe has been ended.\r\n"},
    {112, "There is not enough space on the disk.\r\n"},
    {122, "The data area passed to a system call is too small.\r\n"},
    {123, "The filename, directory name, or volume label syntax is incorrect.\r\n"},
    {126, "The specified module could not be found.\r\n"},
    {127, "The specified procedure could not be found.\r\n"},
    {131, "An attempt was made to move the file pointer before the beginning of the file.\r\n"},
    {183, "Cannot create a file when that file already exists.\r\n"},
    {206, "The filename or extension is too long.\r\n"},
    {223, "The file size exceeds the limit allowed and cannot be saved.\r\n"},
    {230, "The pipe state is invalid.\r\n"},
    {231, "All pipe instances are busy.\r\n"},
    {232, "The pipe is being closed.\r\n"},
    {267, "The directory name is invalid.\r\n"},
    {298, "Too many posts were made to a semaphore.\r\n"},
    {535, "There is a process on other end of the pipe.\r\n"},
    {996, "Overlapped I/O event is not in a signaled state.\r\n"},
    {997, "Overlapped I/O operation is in progress.\r\n"},
    {1117, "The request could not be performed because of an I/O device error.\r\n"},
    {1460, "This operation returned because the timeout period expired.\r\n"},
};

// Pairs a host errno with the Windows error code that win32_error_from_errno returns for it.
struct ErrnoMapping {
    int errnum;
    DWORD code;
};

// Several errno values may share a code: EPERM and EACCES both become 5. A code added here needs
// an entry in system_messages too, or FormatMessageA has no text for it.
constexpr ErrnoMapping errno_mappings[] = {
    {EPERM, 5},   {ENOENT, 2},   {EIO, 1117},   {EBADF, 6},       {EAGAIN, 8},
    {ENOMEM, 8},  {EACCES, 5},   {EEXIST, 183}, {ENOTDIR, 267},   {EINVAL, 87},
    {ENFILE, 4},  {EMFILE, 4},   {ENOSPC, 112}, {EPIPE, 109},     {ENAMETOOLONG, 206},
    {ENOSYS, 50}, {ENOTSUP, 50}, {ETIMEDOUT, 1460}, {EFBIG, 223},
};

// Linear search; null for a code not in the table, which FormatMessageA turns into an error.
const char *system_message(DWORD code)
{
    for (const auto &m : system_messages) {
        if (m.code == code) {
            return m.text;
        }
    }
    return nullptr;
}

// The exports of "kernel32.dll" that the runtime looks up by name.
const ModuleExport kernel32_exports[] = {
    {"SetThreadDescription", reinterpret_cast<FARPROC>(SetThreadDescription)},
    {"GetThreadDescription", reinterpret_cast<FARPROC>(GetThreadDescription)},
    {"GetCompressedFileSizeA", reinterpret_cast<FARPROC>(GetCompressedFileSizeA)},
    {"FlushProcessWriteBuffers", reinterpret_cast<FARPROC>(FlushProcessWriteBuffers),
     zuvo_win32_process_barrier_available},
};

const ModuleExport ntdll_exports[] = {
    {"NtQueryInformationThread", reinterpret_cast<FARPROC>(NtQueryInformationThread)},
};

const ModuleExport winmm_exports[] = {
    {"timeBeginPeriod", reinterpret_cast<FARPROC>(timeBeginPeriod)},
    {"timeEndPeriod", reinterpret_cast<FARPROC>(timeEndPeriod)},
};

// Makes the Sym* functions at the end of this file reachable through LoadLibraryA and
// GetProcAddress.
const ModuleExport dbghelp_exports[] = {
    {"SymSetOptions", reinterpret_cast<FARPROC>(SymSetOptions)},
    {"SymInitialize", reinterpret_cast<FARPROC>(SymInitialize)},
    {"SymFromAddr", reinterpret_cast<FARPROC>(SymFromAddr)},
    {"SymCleanup", reinterpret_cast<FARPROC>(SymCleanup)},
};

// An emulated DLL: a name and a table of function pointers in this process. The address of its
// entry in the modules array serves as the HMODULE, so entries must not move.
struct Module {
    const char *name;  // without ".dll"
    const ModuleExport *exports;
    size_t count;
    // Calls to LoadLibraryA not yet matched by FreeLibrary; nothing is unloaded when it reaches
    // zero.
    std::atomic<unsigned> loads;
};

// Registered at start-up, before any thread looks modules up.
constexpr size_t max_modules = 8;
// A fixed array rather than a growing container, which keeps handles valid while further modules
// are registered into the free slots.
Module modules[max_modules] = {
    {"kernel32", kernel32_exports, std::size(kernel32_exports), {0}},
    {"ntdll", ntdll_exports, std::size(ntdll_exports), {0}},
    {"winmm", winmm_exports, std::size(winmm_exports), {0}},
    {"dbghelp", dbghelp_exports, std::size(dbghelp_exports), {0}},
};
// Number of filled slots, and the bound for the lookups. The initial value must equal the number
// of entries initialised above.
std::atomic<size_t> module_count{4};

// Looks up a module by name without regard to case. "KERNEL32.DLL" has 12 characters, loses 4 for
// the extension, and matches "kernel32" on the remaining 8.
Module *find_module(const char *name)
{
    if (!name) {
        return nullptr;
    }
    size_t n = strlen(name);
    // As on Windows, a name without an extension means the ".dll".
    if (n > 4 && strcasecmp(name + n - 4, ".dll") == 0) {
        n -= 4;
    }
    for (size_t i = 0; i < module_count.load(); i++) {
        // Comparing lengths first keeps a mere prefix, such as "kern", from matching.
        if (strlen(modules[i].name) == n && strncasecmp(modules[i].name, name, n) == 0) {
            return &modules[i];
        }
    }
    return nullptr;
}

// Compares the handle with the address of each entry and does not dereference it, so an arbitrary
// value just gives null. Handles from GetModuleHandleA are load addresses, not entries of this
// table.
Module *module_of(HMODULE handle)
{
    for (size_t i = 0; i < module_count.load(); i++) {
        if (handle == &modules[i]) {
            return &modules[i];
        }
    }
    return nullptr;
}

} // namespace

// NAME and EXPORTS are kept as pointers, so they must outlive the registration. The slot is read
// and advanced in separate steps, which is why registrations must not run at the same time.
void zuvo_win32_register_module(const char *name, const ModuleExport *exports, size_t count)
{
    size_t i = module_count.load();
    if (i >= max_modules) {
        // A full table ends the process, as the function has no way to report failure; raise
        // max_modules when adding modules.
        abort();
    }
    modules[i].name = name;
    modules[i].exports = exports;
    modules[i].count = count;
    // Stored last, so a lookup that sees the new count also sees a completely filled entry.
    module_count.store(i + 1);
}

HMODULE LoadLibraryA(const char *name)
{
    Module *m = find_module(name);
    if (!m) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    m->loads++;
    return m;
}

// Finds an export by its exact, case-sensitive name in a module that LoadLibraryA returned.
FARPROC GetProcAddress(HMODULE module, const char *name)
{
    Module *m = module_of(module);
    if (!m) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    for (size_t i = 0; i < m->count; i++) {
        const ModuleExport &e = m->exports[i];
        if (name && strcmp(e.name, name) == 0) {
            // An export without a probe is available unconditionally. When the probe says no, the
            // lookup fails as if the name did not exist, so the caller can take its fallback path.
            if (e.available && !e.available()) {
                break;
            }
            return e.address;
        }
    }
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
}

BOOL FreeLibrary(HMODULE module)
{
    Module *m = module_of(module);
    if (!m) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // In-process modules stay; the count only balances the loads.
    unsigned loads = m->loads.load();
    // A failed exchange reloads the current count, and the loop then tries again. Testing for zero
    // each time keeps surplus calls from wrapping the unsigned counter.
    while (loads > 0 && !m->loads.compare_exchange_weak(loads, loads - 1)) {
    }
    return TRUE;
}

// ENOENT becomes 2 and EIO becomes 1117; an errno missing from the table becomes the general
// failure code, so a real error is not reported as success.
DWORD win32_error_from_errno(int errnum)
{
    if (errnum == 0) {
        return ERROR_SUCCESS;
    }
    for (const auto &m : errno_mappings) {
        if (m.errnum == errnum) {
            return m.code;
        }
    }
    return 31;  // ERROR_GEN_FAILURE
}

// Serves system messages only. The source, language and argument parameters are ignored, and the
// texts contain no inserts to expand.
DWORD FormatMessageA(DWORD flags, const void *, DWORD message_id, DWORD, char *buffer,
                     DWORD size, va_list *)
{
    const char *text = (flags & FORMAT_MESSAGE_FROM_SYSTEM) ? system_message(message_id) : nullptr;
    if (!text) {
        SetLastError(ERROR_MR_MID_NOT_FOUND);
        return 0;
    }
    DWORD len = (DWORD)strlen(text);
    // In this mode BUFFER is really the address of a char pointer, which receives a copy made by
    // strdup. The caller owns that copy, and SIZE is not consulted.
    if (flags & FORMAT_MESSAGE_ALLOCATE_BUFFER) {
        char *copy = strdup(text);
        if (!copy) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return 0;
        }
        *reinterpret_cast<char **>(buffer) = copy;
        return len;
    }
    // LEN excludes the terminator, so SIZE must be larger than it. "Access is denied." with its
    // line ending has 19 characters and needs a buffer of at least 20.
    if (!buffer || size <= len) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    memcpy(buffer, text, len + 1);
    return len;
}

namespace {

// A loaded object as the dynamic linker lists it.
struct LoadedObject {
    // Rounded down to a page boundary; GetModuleHandleA returns it, and GetModuleFileNameA
    // searches for it again.
    uintptr_t base = 0;  // lowest address of its segments: the handle
    bool is_program = false;
    char path[4096] = "";
};

// What an object search looks for: a handle, an address or a file name; the
// first object listed is the program itself.
struct ObjectSearch {
    // Selects which test object_search_step applies. VALUE is used for handles and addresses, NAME
    // for file names.
    enum By { BY_HANDLE, BY_ADDRESS, BY_NAME, PROGRAM } by;
    uintptr_t value = 0;
    const char *name = nullptr;
    // Cleared by the first callback, so a search object is good for one pass over the list only.
    bool first = true;
    bool found = false;
    LoadedObject object;

    ObjectSearch(By how, uintptr_t v = 0, const char *n = nullptr) : by(how), value(v), name(n) {}
};

// The part after the last slash, or the whole string without one: "/usr/lib/libm.so.6" gives
// "libm.so.6". The result points into PATH.
const char *base_name(const char *path)
{
    const char *slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

// Callback of dl_iterate_phdr, run once per loaded object. Returning 0 continues with the next
// object and 1 ends the walk.
int object_search_step(struct dl_phdr_info *info, size_t, void *opaque)
{
    auto *search = static_cast<ObjectSearch *>(opaque);
    bool is_program = search->first;
    search->first = false;
    uintptr_t lowest = UINTPTR_MAX;
    bool holds = false;
    for (int i = 0; i < info->dlpi_phnum; i++) {
        const ElfW(Phdr) &ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD) {
            continue;
        }
        uintptr_t start = info->dlpi_addr + ph.p_vaddr;
        lowest = start < lowest ? start : lowest;
        // Subtracting instead of adding the segment size to its start avoids an overflow near the
        // top of the address space. The start is inside the segment, the end is not.
        if (search->value >= start && search->value - start < ph.p_memsz) {
            holds = true;
        }
    }
    // Without a loadable segment the object has no base address to use as a handle, so it is
    // skipped.
    if (lowest == UINTPTR_MAX) {
        return 0;
    }
    lowest &= ~(uintptr_t)(getpagesize() - 1);
    const char *name = info->dlpi_name ? info->dlpi_name : "";
    bool match = false;
    switch (search->by) {
    case ObjectSearch::BY_HANDLE:
        match = lowest == search->value;
        break;
    case ObjectSearch::BY_ADDRESS:
        match = holds;
        break;
    case ObjectSearch::BY_NAME:
        // Compares file names only, with case significant. The program itself is left out; it is
        // reached through a null name instead.
        match = !is_program && name[0] && strcmp(base_name(name), search->name) == 0;
        break;
    case ObjectSearch::PROGRAM:
        match = is_program;
        break;
    }
    if (!match) {
        return 0;
    }
    search->found = true;
    search->object.base = lowest;
    search->object.is_program = is_program;
    // Copied while the walk is still running, because the linker's string may go away if the
    // object is unloaded afterwards. Longer paths are cut to fit.
    snprintf(search->object.path, sizeof(search->object.path), "%s", name);
    return 1;
}

bool find_object(ObjectSearch *search)
{
    dl_iterate_phdr(object_search_step, search);
    return search->found;
}

} // namespace

// A null name asks for the program itself. The handle is the object's load address and takes no
// reference, so it does not keep the object loaded.
HMODULE GetModuleHandleA(const char *name)
{
    ObjectSearch search(name ? ObjectSearch::BY_NAME : ObjectSearch::PROGRAM, 0, name);
    if (!find_object(&search)) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    return (HMODULE)search.object.base;
}

BOOL GetModuleHandleExA(DWORD flags, const char *name, HMODULE *module)
{
    const DWORD needed =
        GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT;
    // Accepts exactly one combination of flags: look up by address, without a reference count.
    // *MODULE is cleared on each failure where the pointer itself is usable.
    if (!module || flags != needed) {
        if (module) {
            *module = nullptr;
        }
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // With these flags NAME is not a string but an address inside the wanted object, and it is not
    // read.
    ObjectSearch search(ObjectSearch::BY_ADDRESS, (uintptr_t)name);
    if (!find_object(&search)) {
        *module = nullptr;
        SetLastError(ERROR_MOD_NOT_FOUND);
        return FALSE;
    }
    *module = (HMODULE)search.object.base;
    return TRUE;
}

DWORD GetModuleFileNameA(HMODULE module, char *filename, DWORD size)
{
    if (!filename || size == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    char path[4096];
    ssize_t n;
    ObjectSearch search(ObjectSearch::BY_HANDLE, (uintptr_t)module);
    // A null module skips the search; the program's path then comes from the branch below.
    if (module && !find_object(&search)) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return 0;
    }
    if (!module || search.object.is_program) {
        // The dynamic linker lists the main program with an empty name, so its path is taken from
        // the kernel's link. readlink adds no terminator, hence the separate length N.
        n = readlink("/proc/self/exe", path, sizeof(path));
        if (n < 0) {
            SetLastError(win32_error_from_errno(errno));
            return 0;
        }
    } else {
        n = (ssize_t)strlen(search.object.path);
        memcpy(path, search.object.path, n);
    }
    // Equal lengths also count as too long, since the terminator needs a byte. With size 8,
    // "/opt/app/bin" is stored as "/opt/ap" and 8 is returned.
    if ((size_t)n >= size) {
        memcpy(filename, path, size - 1);
        filename[size - 1] = '\0';
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return size;
    }
    memcpy(filename, path, n);
    filename[n] = '\0';
    return (DWORD)n;
}

BOOL QueryPerformanceCounter(LARGE_INTEGER *count)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Counts nanoseconds: 5 seconds and 250 nanoseconds become 5000000250. The monotonic clock is
    // unaffected by changes to the wall clock.
    count->QuadPart = (LONGLONG)ts.tv_sec * 1000000000 + ts.tv_nsec;
    return TRUE;
}

BOOL QueryPerformanceFrequency(LARGE_INTEGER *frequency)
{
    // Ticks per second of QueryPerformanceCounter; the two must change together or computed
    // durations will be wrong.
    frequency->QuadPart = 1000000000;
    return TRUE;
}

void Sleep(DWORD ms)
{
    if (ms == 0) {
        sched_yield();
        return;
    }
    // Does not return. pause comes back after each handled signal, hence the loop.
    if (ms == INFINITE) {
        for (;;) {
            pause();
        }
    }
    // Splits milliseconds into seconds and nanoseconds; 1500 becomes 1 s and 500000000 ns.
    struct timespec left = {.tv_sec = time_t(ms / 1000), .tv_nsec = long(ms % 1000) * 1000000};
    // On a signal nanosleep stores the remaining time in LEFT, so the retry sleeps just the rest
    // rather than the full period again.
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

namespace {

// Set by SymInitialize and cleared by SymCleanup; SymFromAddr refuses to work while it is false.
constinit std::atomic<bool> symbols_ready{false};
constinit std::atomic<DWORD> symbol_options{0};

} // namespace

// A constant pseudo-handle that owns nothing. The Sym* functions that take a process accept only
// this value.
HANDLE GetCurrentProcess(void) { return (HANDLE)(intptr_t)-1; }

DWORD SymSetOptions(DWORD options)
{
    symbol_options.store(options);
    return options;
}

// Only marks the symbol functions as ready, as dladdr needs no preparation. A search path is
// refused, and a repeated call succeeds.
BOOL SymInitialize(HANDLE process, const char *search_path, BOOL)
{
    if (process != GetCurrentProcess() || search_path) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    symbols_ready.store(true);
    return TRUE;
}

// Resolves an address to the nearest preceding symbol that dladdr knows. The caller must have
// called SymInitialize and filled in SizeOfStruct and MaxNameLen.
BOOL SymFromAddr(HANDLE process, ULONGLONG address, ULONGLONG *displacement, SYMBOL_INFO *symbol)
{
    if (process != GetCurrentProcess() || !symbols_ready.load() || !symbol ||
        symbol->SizeOfStruct != sizeof(SYMBOL_INFO)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    Dl_info info = {};
    // dladdr can succeed by finding the object alone, leaving the symbol fields null; that counts
    // as not found here.
    if (!dladdr((void *)(uintptr_t)address, &info) || !info.dli_sname || !info.dli_saddr) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return FALSE;
    }
    size_t len = strlen(info.dli_sname);
    // MaxNameLen counts the terminator; Name always has room for it.
    size_t room = symbol->MaxNameLen ? symbol->MaxNameLen - 1 : 0;
    // Longer names are cut without an error. With MaxNameLen 8 there is room for 7 characters, so
    // "pthread_create" becomes "pthread", and NameLen reports 7.
    size_t copied = len < room ? len : room;
    memcpy(symbol->Name, info.dli_sname, copied);
    symbol->Name[copied] = '\0';
    symbol->NameLen = (ULONG)copied;
    symbol->Address = (uintptr_t)info.dli_saddr;
    symbol->ModBase = (uintptr_t)info.dli_fbase;
    // Dl_info carries no symbol size, so zero is reported.
    symbol->Size = 0;
    if (displacement) {
        *displacement = address - (uintptr_t)info.dli_saddr;
    }
    return TRUE;
}

BOOL SymCleanup(HANDLE process)
{
    // The exchange tests and clears the flag in one step, so of two simultaneous calls only one
    // succeeds. A cleanup without a preceding SymInitialize fails.
    if (process != GetCurrentProcess() || !symbols_ready.exchange(false)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return TRUE;
}
