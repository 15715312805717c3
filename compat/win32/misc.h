// Small services of the Windows-shaped layer: system error texts, modules
// (the program and the shared objects loaded into it) and their paths, the
// performance counter and sleeping.
#pragma once

#include <stdint.h>
#include <stddef.h>
#include <stdarg.h>

#include "compat/win32/win32.h"

typedef void *HMODULE;
typedef union LARGE_INTEGER {
    struct {
        DWORD LowPart;
        int32_t HighPart;
    } u;
    LONGLONG QuadPart;
} LARGE_INTEGER;

#define ERROR_INSUFFICIENT_BUFFER 122u
#define ERROR_MOD_NOT_FOUND 126u
#define ERROR_PROC_NOT_FOUND 127u
#define ERROR_MR_MID_NOT_FOUND 317u

#define FORMAT_MESSAGE_ALLOCATE_BUFFER 0x00000100u
#define FORMAT_MESSAGE_IGNORE_INSERTS 0x00000200u
#define FORMAT_MESSAGE_FROM_SYSTEM 0x00001000u
#define LANG_NEUTRAL 0x00
#define SUBLANG_DEFAULT 0x01
#define MAKELANGID(p, s) ((((uint16_t)(s)) << 10) | (uint16_t)(p))

// The system's text for error MESSAGE_ID (FORMAT_MESSAGE_FROM_SYSTEM; inserts
// are never expanded).  With FORMAT_MESSAGE_ALLOCATE_BUFFER, BUFFER is really a
// char ** that receives a LocalFree-able copy; else the text is copied into
// BUFFER of SIZE bytes.  Returns the length without the terminator, or 0 with
// ERROR_MR_MID_NOT_FOUND for an unknown code (ERROR_INSUFFICIENT_BUFFER when
// SIZE is too small).
DWORD FormatMessageA(DWORD flags, const void *source, DWORD message_id, DWORD language_id,
                     char *buffer, DWORD size, va_list *arguments);

// A module handle is the lowest address of the module's loaded segments
// (where its ELF header is mapped).  The null name gives the program
// itself; another name must be a loaded shared object's file name without
// its directory ("libc.so.6"), else null with ERROR_MOD_NOT_FOUND.
HMODULE GetModuleHandleA(const char *name);
#define GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT 0x2u
#define GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS 0x4u
// The module one of whose loaded segments holds the address NAME (both
// flags above must be given: modules are not counted here); FALSE with
// ERROR_MOD_NOT_FOUND when no module holds it.
BOOL GetModuleHandleExA(DWORD flags, const char *name, HMODULE *module);

// Path of MODULE's file (null: the running executable).  Truncated to
// SIZE - 1 bytes with ERROR_INSUFFICIENT_BUFFER, returning SIZE, when it
// does not fit; else the length without the terminator.  0 with
// ERROR_MOD_NOT_FOUND for a handle that is no loaded module.
DWORD GetModuleFileNameA(HMODULE module, char *filename, DWORD size);

// Run-time look-up of entry points.  The layer's modules are "kernel32.dll"
// (any letter case), whose exports are those of the layer's own functions
// that callers look up by name rather than call directly, "ntdll.dll"
// (NtQueryInformationThread), "winmm.dll" (the timer period), "dbghelp.dll"
// (the symbol services below), and the modules other parts of the layer
// register (the Direct3D ones).  Other names fail
// with ERROR_MOD_NOT_FOUND, unknown exports with ERROR_PROC_NOT_FOUND.
typedef void (*FARPROC)(void);
struct ModuleExport {
    const char *name;
    FARPROC address;
    // Null for an entry point that is always there.
    bool (*available)(void) = nullptr;
};
// Adds an in-process module (NAME with its ".dll") with COUNT exports; the
// table must live for the process.  Loading it gives the same handle each
// time and FreeLibrary only counts.
void zuvo_win32_register_module(const char *name, const ModuleExport *exports, size_t count);
HMODULE LoadLibraryA(const char *name);
FARPROC GetProcAddress(HMODULE module, const char *name);
BOOL FreeLibrary(HMODULE module);

// Monotonic counter in ticks of QueryPerformanceFrequency (1 GHz here).
BOOL QueryPerformanceCounter(LARGE_INTEGER *count);
BOOL QueryPerformanceFrequency(LARGE_INTEGER *frequency);

// Suspends the calling thread for at least MS milliseconds (INFINITE: for
// ever; 0 gives up the rest of the time slice).  Signals do not cut it short.
void Sleep(DWORD ms);

// Windows error code closest to the C library's ERRNO value (ERROR_SUCCESS
// for 0); used by the stand-ins when a Linux call fails.
DWORD win32_error_from_errno(int errnum);

// Symbol look-up in the style of the debug-help library, over the dynamic
// linker's own tables: names come from the dynamic symbol tables of the
// loaded objects (a shared library's exports; the program's own static
// symbols are not among them).
struct SYMBOL_INFO {
    ULONG SizeOfStruct;  // 88
    ULONG TypeIndex;
    ULONGLONG Reserved[2];
    ULONG Index;
    ULONG Size;
    ULONGLONG ModBase;
    ULONG Flags;
    ULONGLONG Value;
    ULONGLONG Address;
    ULONG Register;
    ULONG Scope;
    ULONG Tag;
    ULONG NameLen;
    ULONG MaxNameLen;  // room in Name, terminator included
    char Name[1];
};
static_assert(sizeof(SYMBOL_INFO) == 88);
#define SYMOPT_UNDNAME 0x2u
#define SYMOPT_DEFERRED_LOADS 0x4u
// Records OPTIONS and returns them.  Names are given as the dynamic tables
// hold them whatever the options: C names need no undecorating, and C++
// names stay mangled, as the program's own symbol names in the profiler's
// report are; tables are read when asked, as with deferred loads.
DWORD SymSetOptions(DWORD options);
// PROCESS must be the current process's pseudo-handle, SEARCH_PATH null.
BOOL SymInitialize(HANDLE process, const char *search_path, BOOL invade_process);
// The symbol at or below ADDRESS in the object that holds it, the distance
// into it in *DISPLACEMENT; FALSE with ERROR_MOD_NOT_FOUND when no dynamic
// symbol covers the address, ERROR_INVALID_PARAMETER before SymInitialize.
BOOL SymFromAddr(HANDLE process, ULONGLONG address, ULONGLONG *displacement, SYMBOL_INFO *symbol);
BOOL SymCleanup(HANDLE process);
// The current process's pseudo-handle.
HANDLE GetCurrentProcess(void);
