// Virtual memory and page-file-backed file mappings of the Windows-shaped
// layer, on mmap/mprotect and memfd.  Allocations without an address are
// aligned to the allocation granularity (64 KiB), as on Windows.
#pragma once

#include "compat/win32/event.h"

#define MEM_COMMIT 0x00001000u
#define MEM_RESERVE 0x00002000u
#define MEM_DECOMMIT 0x00004000u
#define MEM_RELEASE 0x00008000u

#define PAGE_NOACCESS 0x01u
#define PAGE_READONLY 0x02u
#define PAGE_READWRITE 0x04u
#define PAGE_EXECUTE 0x10u
#define PAGE_EXECUTE_READ 0x20u
#define PAGE_EXECUTE_READWRITE 0x40u

#define FILE_MAP_WRITE 0x0002u
#define FILE_MAP_READ 0x0004u
#define FILE_MAP_ALL_ACCESS 0x000f001fu

#define ZUVO_WIN32_ALLOCATION_GRANULARITY (64u * 1024)

// ADDRESS must be null (the layer chooses); MEM_RESERVE alone gives
// inaccessible memory that a later MEM_COMMIT over a part of it makes
// usable.  Null with the last error set on failure.
void *VirtualAlloc(void *address, size_t size, DWORD type, DWORD protect);
// Changes the protection of whole pages; *OLD receives the protection the
// range's allocation had last been given.
BOOL VirtualProtect(void *address, size_t size, DWORD protect, DWORD *old);
// MEM_RELEASE (SIZE 0) frees a whole allocation; MEM_DECOMMIT drops the
// contents of a range and makes it inaccessible again.
BOOL VirtualFree(void *address, size_t size, DWORD type);

struct SYSTEM_INFO {
    DWORD dwPageSize = 0;
    DWORD dwAllocationGranularity = 0;
    DWORD dwNumberOfProcessors = 0;
};
void GetSystemInfo(SYSTEM_INFO *info);

struct MEMORYSTATUSEX {
    DWORD dwLength = 0; // the caller sets sizeof(MEMORYSTATUSEX)
    DWORD dwMemoryLoad = 0;
    ULONGLONG ullTotalPhys = 0;
    ULONGLONG ullAvailPhys = 0;
};
BOOL GlobalMemoryStatusEx(MEMORYSTATUSEX *status);

// A page-file-backed mapping (FILE must be INVALID_HANDLE_VALUE, NAME
// null); closed with CloseHandle.  Views are shared between all mappings
// of the same handle.
HANDLE CreateFileMappingA(HANDLE file, void *attributes, DWORD protect, DWORD size_high,
                          DWORD size_low, const char *name);
void *MapViewOfFile(HANDLE mapping, DWORD access, DWORD offset_high, DWORD offset_low,
                    size_t bytes);
BOOL UnmapViewOfFile(const void *view);

// Processor topology, cache entries only (from the kernel's cache
// description of the first processor).  First call with a null buffer (or
// too small a *LENGTH) fails with ERROR_INSUFFICIENT_BUFFER and sets
// *LENGTH to the size needed.
#define ERROR_INSUFFICIENT_BUFFER 122u
enum LOGICAL_PROCESSOR_RELATIONSHIP { RelationProcessorCore = 0, RelationCache = 2 };
enum PROCESSOR_CACHE_TYPE { CacheUnified = 0, CacheInstruction = 1, CacheData = 2, CacheTrace = 3 };
struct CACHE_DESCRIPTOR {
    uint8_t Level = 0;
    uint8_t Associativity = 0;
    uint16_t LineSize = 0;
    DWORD Size = 0;
    PROCESSOR_CACHE_TYPE Type = CacheUnified;
};
struct SYSTEM_LOGICAL_PROCESSOR_INFORMATION {
    uintptr_t ProcessorMask = 0;
    LOGICAL_PROCESSOR_RELATIONSHIP Relationship = RelationCache;
    CACHE_DESCRIPTOR Cache = {};
};
BOOL GetLogicalProcessorInformation(SYSTEM_LOGICAL_PROCESSOR_INFORMATION *buffer, DWORD *length);
