// Virtual memory on mmap: the layer remembers each allocation's size (for
// MEM_RELEASE) and each view's size (for UnmapViewOfFile).
#include "compat/win32/memory.h"
#include "compat/win32/memory-pages.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <algorithm>
#include <map>

namespace {

// Bookkeeping for one VirtualAlloc block, keyed by the block's start address. There is one record
// per block, not per page, so a VirtualProtect over part of a block replaces the protection noted
// for all of it.
struct Region {
    // Length after rounding up to whole pages; the range checks and the final munmap rely on it
    // matching what is mapped.
    size_t size = 0;
    DWORD protect = 0;
};

// Guards both maps below. The functions that change or free a known block hold it across the
// system call as well as the lookup, so the block cannot disappear between the two.
pthread_mutex_t regions_lock = PTHREAD_MUTEX_INITIALIZER;
// Leaked on purpose: process-wide state stays valid until _exit.
auto &allocations = *new std::map<uintptr_t, Region>;
// Start address of each mapped view to its length in bytes, which munmap needs and UnmapViewOfFile
// is not given.
auto &views = *new std::map<uintptr_t, size_t>;

// Scope guard for regions_lock, so every early error return below unlocks too. The mutex is not
// recursive: do not take a second guard while one is alive.
struct Locked {
    Locked() { pthread_mutex_lock(&regions_lock); }
    ~Locked() { pthread_mutex_unlock(&regions_lock); }
};

size_t page_size() { return size_t(sysconf(_SC_PAGESIZE)); }

// Committed allocations at least this large may be backed by huge pages.
constexpr size_t kHugeAllocation = size_t(2) << 20;

// Translates one PAGE_* value to mmap bits. The match is exact, so a value with any further bit
// set is refused, and *PROT is left unwritten when the result is false.
bool prot_of(DWORD protect, int *prot)
{
    switch (protect) {
    case PAGE_NOACCESS: *prot = PROT_NONE; return true;
    case PAGE_READONLY: *prot = PROT_READ; return true;
    case PAGE_READWRITE: *prot = PROT_READ | PROT_WRITE; return true;
    case PAGE_EXECUTE: *prot = PROT_EXEC; return true;
    case PAGE_EXECUTE_READ: *prot = PROT_READ | PROT_EXEC; return true;
    case PAGE_EXECUTE_READWRITE: *prot = PROT_READ | PROT_WRITE | PROT_EXEC; return true;
    default: return false;
    }
}

// The allocation holding ADDR (lock held), or end().
std::map<uintptr_t, Region>::iterator allocation_of(uintptr_t addr)
{
    // upper_bound gives the first block starting after ADDR, so the block just before it is the
    // sole candidate. With a block at 0x10000 of size 0x3000, address 0x12fff finds it and
    // 0x13000, one past its end, gives end().
    auto it = allocations.upper_bound(addr);
    if (it == allocations.begin()) {
        return allocations.end();
    }
    --it;
    return addr < it->first + it->second.size ? it : allocations.end();
}

// HEAD must stay the first member: the handle is a pointer to it, and the casts back to
// FileMapping depend on both having the same address.
struct FileMapping {
    ZWin32Object head;
    int fd = -1;
    size_t size = 0;
};

// Closes the descriptor with the object. Views already mapped from it stay usable, since an mmap
// mapping does not depend on its descriptor staying open.
void mapping_destroy(ZWin32Object *obj)
{
    auto *m = reinterpret_cast<FileMapping *>(obj);
    close(m->fd);
    delete m;
}

// Its address doubles as the type tag by which MapViewOfFile recognises a file-mapping handle.
const ZWin32ObjectOps mapping_ops = {.try_acquire = nullptr, .destroy = mapping_destroy};

} // namespace

// Two separate paths: with an address it changes the protection inside a recorded block and maps
// nothing new; without one it maps a fresh aligned block and records it.
void *VirtualAlloc(void *address, size_t size, DWORD type, DWORD protect)
{
    int prot;
    if (size == 0 || !prot_of(protect, &prot) || !(type & (MEM_COMMIT | MEM_RESERVE))) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    size_t page = page_size();
    if (address) {
        // Committing part of an earlier reservation.
        uintptr_t start = uintptr_t(address) & ~(page - 1);
        // Widens the range to every page it touches. With 4 KiB pages, address 0x11800 and size
        // 0x1000 give 0x11000 to 0x13000, two pages.
        uintptr_t end = (uintptr_t(address) + size + page - 1) & ~(page - 1);
        Locked guard;
        auto it = allocation_of(start);
        // The whole widened range must lie in one recorded block. Without that test mprotect could
        // alter neighbouring memory that VirtualAlloc did not hand out.
        if (!(type & MEM_COMMIT) || it == allocations.end() ||
            end > it->first + it->second.size ||
            mprotect(reinterpret_cast<void *>(start), end - start, prot) != 0) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
        return reinterpret_cast<void *>(start);
    }
    size = (size + page - 1) & ~(page - 1);
    if (!(type & MEM_COMMIT)) {
        // A bare reservation is inaccessible whatever PROTECT says, though PROTECT must still be a
        // valid value to get this far.
        prot = PROT_NONE;
    }
    // Large committed blocks (guest RAM, the code buffer) start on a huge
    // page and may be backed by huge pages: fewer host TLB misses.
    const size_t huge = kHugeAllocation;
    const bool use_huge = (type & MEM_COMMIT) && size >= huge;
    const size_t gran = use_huge ? huge : ZUVO_WIN32_ALLOCATION_GRANULARITY;
    // mmap promises page alignment only, so one extra granule is mapped and the surplus trimmed.
    // For size 0x3000 and granule 0x10000, a mapping at 0x7f0000005000 yields a block at
    // 0x7f0000010000; 0xb000 bytes are unmapped in front and 0x5000 behind.
    size_t span = size + gran;
    void *p = mmap(nullptr, span, prot, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    uintptr_t base = uintptr_t(p);
    uintptr_t start = (base + gran - 1) & ~uintptr_t(gran - 1);
    if (start > base) {
        munmap(p, start - base);
    }
    if (base + span > start + size) {
        munmap(reinterpret_cast<void *>(start + size), base + span - (start + size));
    }
    if (use_huge) {
        // Only advice: without huge pages the block is ordinary memory.
        madvise(reinterpret_cast<void *>(start), size, MADV_HUGEPAGE);
    }
    // Needed just for the map insertion: no other caller has been given the new block yet.
    Locked guard;
    allocations[start] = Region{.size = size, .protect = (type & MEM_COMMIT) ? protect : PAGE_NOACCESS};
    return reinterpret_cast<void *>(start);
}

BOOL VirtualProtect(void *address, size_t size, DWORD protect, DWORD *old)
{
    int prot;
    size_t page = page_size();
    uintptr_t start = uintptr_t(address) & ~(page - 1);
    uintptr_t end = (uintptr_t(address) + size + page - 1) & ~(page - 1);
    if (!prot_of(protect, &prot) || !old || size == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    Locked guard;
    auto it = allocation_of(start);
    // A range that runs past its block is refused even if another block follows directly.
    if (it == allocations.end() || end > it->first + it->second.size) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Done before *OLD and the record are written, so a refused change leaves both as they were.
    if (mprotect(reinterpret_cast<void *>(start), end - start, prot) != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *old = it->second.protect;
    it->second.protect = protect;
    return TRUE;
}

// The address may point anywhere into a block for the lookup, but MEM_RELEASE then insists on its
// exact start and a zero size, because a block is released whole.
BOOL VirtualFree(void *address, size_t size, DWORD type)
{
    Locked guard;
    auto it = allocation_of(uintptr_t(address));
    if (it == allocations.end()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (type == MEM_RELEASE) {
        if (size != 0 || it->first != uintptr_t(address)) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        // Unmapping and erasing happen under one lock. Otherwise another thread's VirtualAlloc
        // could receive the same address and record it in between, and the erase would drop that
        // new record.
        munmap(address, it->second.size);
        allocations.erase(it);
        return TRUE;
    }
    if (type == MEM_DECOMMIT) {
        size_t page = page_size();
        uintptr_t start = uintptr_t(address) & ~(page - 1);
        // Size 0 means from the page of ADDRESS to the end of the block; any other size is widened
        // to whole pages.
        uintptr_t end = size ? (uintptr_t(address) + size + page - 1) & ~(page - 1)
                             : it->first + it->second.size;
        if (end > it->first + it->second.size) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        // A fresh mapping over the range drops the contents.
        void *p = mmap(reinterpret_cast<void *>(start), end - start, PROT_NONE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0);
        // The record stays in place, so the range still counts as reserved and a later MEM_COMMIT
        // over it is accepted.
        return p != MAP_FAILED;
    }
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
}

namespace {

// /proc/self/pagemap, opened once and kept; -1 where it cannot be read.
int pagemap_fd()
{
    // The static is initialised once even with several threads calling. A failed open is
    // remembered as well and is not retried.
    static int fd = open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
    return fd;
}

} // namespace

// Reads the kernel's page table view in batches of up to 512 entries; 1000 pages take one read of
// 512 and one of 488.
size_t zuvo_win32_unbacked_pages(const void *address, size_t n, bool *never_backed)
{
    // An entry per page: present (bit 63), swapped or any other swap-type
    // entry (62), a guard region (58).  Private anonymous memory with none
    // of them set has no page frame.
    constexpr uint64_t kBacked = (1ull << 63) | (1ull << 62) | (1ull << 58);
    int fd = pagemap_fd();
    size_t page = page_size();
    if (fd < 0 || uintptr_t(address) % page) {
        return 0;
    }
    uint64_t entries[512];
    size_t done = 0;
    while (done < n) {
        size_t want = std::min(n - done, sizeof(entries) / sizeof(entries[0]));
        // The file holds one 8-byte entry per virtual page, indexed by page number. Address
        // 0x10000 with 4 KiB pages is page 16, so its entry is at offset 128.
        off_t at = off_t((uintptr_t(address) / page + done) * sizeof(uint64_t));
        ssize_t got;
        do {
            got = pread(fd, entries, want * sizeof(uint64_t), at);
        } while (got < 0 && errno == EINTR);
        if (got <= 0) {
            break;
        }
        // Counts whole entries only. After a short read the loop stops, and the caller learns from
        // the result how far the answers in NEVER_BACKED reach.
        size_t k = size_t(got) / sizeof(uint64_t);
        for (size_t i = 0; i < k; i++) {
            never_backed[done + i] = !(entries[i] & kBacked);
        }
        done += k;
        if (k < want) {
            break;
        }
    }
    return done;
}

// Restarting after a signal is harmless, since pages populated by the interrupted call are simply
// found present. A kernel that does not know this advice rejects it, which gives false.
bool zuvo_win32_fault_in_for_write(void *address, size_t len)
{
#ifndef MADV_POPULATE_WRITE
    constexpr int MADV_POPULATE_WRITE = 23;
#endif
    int r;
    do {
        r = madvise(address, len, MADV_POPULATE_WRITE);
    } while (r < 0 && errno == EINTR);
    return r == 0;
}

bool zuvo_win32_allow_huge_pages(void *address, size_t len, bool allow)
{
    uintptr_t start = uintptr_t(address);
    {
        // Huge pages only where VirtualAlloc asked for them.
        Locked guard;
        auto it = allocation_of(start);
        // The size test is on the block, not on LEN, so a small range inside a large block is
        // accepted.
        if (it == allocations.end() || start + len > it->first + it->second.size ||
            it->second.size < kHugeAllocation) {
            return false;
        }
    }
    return madvise(address, len, allow ? MADV_HUGEPAGE : MADV_NOHUGEPAGE) == 0;
}

void GetSystemInfo(SYSTEM_INFO *info)
{
    info->dwPageSize = DWORD(page_size());
    info->dwAllocationGranularity = ZUVO_WIN32_ALLOCATION_GRANULARITY;
    info->dwNumberOfProcessors = DWORD(sysconf(_SC_NPROCESSORS_ONLN));
}

// The caller must have set dwLength to the structure's size, or the call fails without filling
// anything in.
BOOL GlobalMemoryStatusEx(MEMORYSTATUSEX *status)
{
    struct sysinfo si;
    if (!status || status->dwLength != sizeof(MEMORYSTATUSEX) || sysinfo(&si) != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // sysinfo counts in units of mem_unit bytes, hence the scaling. The load below is a ratio, so
    // it needs none: 2000 free of 8000 gives 100 - 25 = 75.
    status->ullTotalPhys = ULONGLONG(si.totalram) * si.mem_unit;
    status->ullAvailPhys = ULONGLONG(si.freeram) * si.mem_unit;
    status->dwMemoryLoad =
        si.totalram ? DWORD(100 - (100 * ULONGLONG(si.freeram)) / si.totalram) : 0;
    return TRUE;
}

HANDLE CreateFileMappingA(HANDLE file, void *attributes, DWORD protect, DWORD size_high,
                          DWORD size_low, const char *name)
{
    // The size arrives as two 32-bit halves; high 1 and low 0 mean 4 GiB.
    size_t size = (size_t(size_high) << 32) | size_low;
    if (file != INVALID_HANDLE_VALUE || attributes || name || size == 0 ||
        (protect != PAGE_READWRITE && protect != PAGE_READONLY)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    int fd = memfd_create("zuvo-file-mapping", MFD_CLOEXEC);
    // A new memfd is empty; extending it gives the mapping its size, and the added bytes read as
    // zero. The descriptor is closed here on failure because no object owns it yet.
    if (fd < 0 || ftruncate(fd, off_t(size)) != 0) {
        if (fd >= 0) {
            close(fd);
        }
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    auto *m = new FileMapping;
    zuvo_win32_object_init(&m->head, &mapping_ops, fd);
    m->fd = fd;
    m->size = size;
    return &m->head;
}

// Maps part of the memfd as shared memory, so writes through one view show up in the others of the
// same mapping.
void *MapViewOfFile(HANDLE mapping, DWORD access, DWORD offset_high, DWORD offset_low,
                    size_t bytes)
{
    ZWin32Object *obj = zuvo_win32_object(mapping);
    // Handles of other kinds carry a different ops table; this check must precede the cast to
    // FileMapping.
    if (!obj || obj->ops != &mapping_ops) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    auto *m = reinterpret_cast<FileMapping *>(obj);
    size_t offset = (size_t(offset_high) << 32) | offset_low;
    if (offset >= m->size || offset % ZUVO_WIN32_ALLOCATION_GRANULARITY) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (bytes == 0) {
        bytes = m->size - offset;
    }
    // Because the offset is already known to be below the size, the subtraction cannot wrap. For a
    // mapping of 0x30000 and offset 0x20000, zero bytes means 0x10000, and 0x10001 is refused.
    if (bytes > m->size - offset) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // Views are readable whichever access is asked for. FILE_MAP_ALL_ACCESS contains the write
    // bit, so it gives a writable view.
    int prot = PROT_READ | ((access & FILE_MAP_WRITE) ? PROT_WRITE : 0);
    void *p = mmap(nullptr, bytes, prot, MAP_SHARED, m->fd, off_t(offset));
    if (p == MAP_FAILED) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    Locked guard;
    views[uintptr_t(p)] = bytes;
    return p;
}

// Accepts just the exact address MapViewOfFile returned, not one inside the view, and removes the
// whole view.
BOOL UnmapViewOfFile(const void *view)
{
    Locked guard;
    auto it = views.find(uintptr_t(view));
    if (it == views.end()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    munmap(const_cast<void *>(view), it->second);
    views.erase(it);
    return TRUE;
}

#include <algorithm>
#include <vector>

namespace {

// Reads the first line of a small kernel attribute file, cut to SIZE - 1 characters. The newline
// is removed so that callers can compare the text with strcmp.
bool read_sysfs(const char *dir, const char *name, char *out, size_t size)
{
    char path[256];
    snprintf(path, sizeof(path), "%s/%s", dir, name);
    FILE *f = fopen(path, "re");
    if (!f) {
        return false;
    }
    bool ok = fgets(out, int(size), f) != nullptr;
    fclose(f);
    if (ok) {
        out[strcspn(out, "\n")] = 0;
    }
    return ok;
}

// Walks the cache directories of cpu0 in index order and stops at the first that lacks a level or
// type, so the list is empty where the kernel describes no caches. A missing line size or size
// only leaves a zero in that entry.
std::vector<SYSTEM_LOGICAL_PROCESSOR_INFORMATION> cache_entries()
{
    std::vector<SYSTEM_LOGICAL_PROCESSOR_INFORMATION> v;
    for (int i = 0; i < 16; i++) {
        char dir[128], level[16], type[32], line[16], size[32];
        snprintf(dir, sizeof(dir), "/sys/devices/system/cpu/cpu0/cache/index%d", i);
        if (!read_sysfs(dir, "level", level, sizeof(level)) ||
            !read_sysfs(dir, "type", type, sizeof(type))) {
            break;
        }
        SYSTEM_LOGICAL_PROCESSOR_INFORMATION e;
        e.ProcessorMask = 1;
        e.Relationship = RelationCache;
        e.Cache.Level = uint8_t(atoi(level));
        e.Cache.LineSize =
            read_sysfs(dir, "coherency_line_size", line, sizeof(line)) ? uint16_t(atoi(line)) : 0;
        // The kernel writes the size with a suffix, such as "48K"; atoi stops at the letter, and
        // 48 * 1024 gives 49152 bytes.
        e.Cache.Size = read_sysfs(dir, "size", size, sizeof(size)) ? DWORD(atoi(size)) * 1024 : 0;
        e.Cache.Type = !strcmp(type, "Instruction") ? CacheInstruction
                       : !strcmp(type, "Data")      ? CacheData
                                                    : CacheUnified;
        v.push_back(e);
    }
    return v;
}

} // namespace

BOOL GetLogicalProcessorInformation(SYSTEM_LOGICAL_PROCESSOR_INFORMATION *buffer, DWORD *length)
{
    if (!length) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    auto v = cache_entries();
    DWORD need = DWORD(v.size() * sizeof(SYSTEM_LOGICAL_PROCESSOR_INFORMATION));
    // *LENGTH is in bytes, not entries. Both outcomes store the size needed, so a caller can
    // allocate that much and call again.
    if (!buffer || *length < need) {
        *length = need;
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    std::copy(v.begin(), v.end(), buffer);
    *length = need;
    return TRUE;
}
