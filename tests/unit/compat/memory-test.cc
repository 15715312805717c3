// Virtual memory and file mappings: granularity, reserve then commit,
// protection changes that really fault, release, shared views, and the
// huge-page advice of large allocations.
#include "compat/win32/win32.h"
#include "compat/win32/memory-pages.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>

#include <string>

namespace {

// A fault kills the process; a sanitizer build reports it and exits instead.
bool died_of_fault(int status)
{
#if defined(ZUVO_SANITIZE_ADDRESS) || defined(ZUVO_SANITIZE_THREAD)
    // Any non-zero exit counts here, since the sanitizer catches the signal and ends the process
    // with its own status.
    return WIFEXITED(status) && WEXITSTATUS(status) != 0;
#else
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV;
#endif
}

TEST(VirtualMemory, AllocationsAreGranularityAlignedAndZeroed)
{
    SYSTEM_INFO si;
    GetSystemInfo(&si);
    EXPECT_EQ(si.dwAllocationGranularity, 65536u);
    EXPECT_GE(si.dwPageSize, 4096u);
    // Less than a page, exactly one page, one byte over the granularity, and 3 MiB.
    for (size_t size : {size_t(1), size_t(4096), size_t(65537), size_t(3) << 20}) {
        auto *p = static_cast<unsigned char *>(
            VirtualAlloc(nullptr, size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(uintptr_t(p) % 65536, 0u);
        // The OR is zero only when both the first and the last byte are zero.
        EXPECT_EQ(p[0] | p[size - 1], 0);
        // The last byte must be writable too. For 65537 bytes it lies at offset 65536, on a page
        // of its own.
        p[size - 1] = 1;
        EXPECT_TRUE(VirtualFree(p, 0, MEM_RELEASE));
    }
}

TEST(VirtualMemory, BadRequestsFail)
{
    void *p = VirtualAlloc(nullptr, 8192, MEM_COMMIT, PAGE_READWRITE);
    DWORD old;
    EXPECT_EQ(VirtualAlloc(nullptr, 0, MEM_COMMIT, PAGE_READWRITE), nullptr);
    EXPECT_EQ(VirtualAlloc(nullptr, 4096, MEM_COMMIT, 0x1234), nullptr);
    EXPECT_FALSE(VirtualFree(p, 4096, MEM_RELEASE)); // release takes size 0
    // A release must name the start of the allocation, not an address inside it.
    EXPECT_FALSE(VirtualFree(static_cast<char *>(p) + 4096, 0, MEM_RELEASE));
    // The range starts at 4096 and runs to 12288, past the 8192 bytes allocated.
    EXPECT_FALSE(VirtualProtect(static_cast<char *>(p) + 4096, 8192, PAGE_READONLY, &old));
    // This succeeds because the refused calls above left the allocation whole; the second release
    // then finds nothing to free.
    EXPECT_TRUE(VirtualFree(p, 0, MEM_RELEASE));
    EXPECT_FALSE(VirtualFree(p, 0, MEM_RELEASE));
}

TEST(VirtualMemoryDeathTest, ProtectionIsEnforced)
{
    // Volatile keeps the compiler from dropping accesses whose value goes unused, such as the bare
    // reads that are meant to fault.
    auto *p = static_cast<volatile char *>(VirtualAlloc(nullptr, 8192, MEM_COMMIT, PAGE_READWRITE));
    p[4096] = 7;
    DWORD old = 0;
    ASSERT_TRUE(VirtualProtect((void *)(p + 4096), 4096, PAGE_READONLY, &old));
    EXPECT_EQ(old, PAGE_READWRITE);
    EXPECT_EQ(p[4096], 7);
    p[0] = 1; // the first page stays writable
    // The faulting write happens in a child process, so the test itself lives on and its own
    // memory is unchanged.
    EXPECT_EXIT(p[4096] = 1, died_of_fault, "");
    ASSERT_TRUE(VirtualProtect((void *)p, 8192, PAGE_NOACCESS, &old));
    EXPECT_EQ(old, PAGE_READONLY);
    EXPECT_EXIT((void)p[0], died_of_fault, "");
}

TEST(VirtualMemoryDeathTest, ReserveThenCommitPart)
{
    auto *p = static_cast<volatile char *>(VirtualAlloc(nullptr, 1 << 20, MEM_RESERVE, PAGE_READWRITE));
    ASSERT_NE(p, nullptr);
    // Reserved memory has an address range but no access, whatever protection was passed along.
    EXPECT_EXIT(p[0] = 1, died_of_fault, "");
    // Committing inside a reservation must return the very address asked for, here one granule in,
    // and opens just that part.
    ASSERT_EQ(VirtualAlloc((void *)(p + 65536), 4096, MEM_COMMIT, PAGE_READWRITE), p + 65536);
    p[65536] = 5;
    EXPECT_EQ(p[65536], 5);
    // Decommitting takes a size and keeps the range reserved; the release below takes the start
    // and size 0 and gives up all of it.
    ASSERT_TRUE(VirtualFree((void *)(p + 65536), 4096, MEM_DECOMMIT));
    EXPECT_EXIT((void)p[65536], died_of_fault, "");
    ASSERT_TRUE(VirtualFree((void *)p, 0, MEM_RELEASE));
}

TEST(VirtualMemory, GlobalMemoryStatus)
{
    MEMORYSTATUSEX ms;
    EXPECT_FALSE(GlobalMemoryStatusEx(&ms)); // dwLength not set
    ms.dwLength = sizeof(ms);
    ASSERT_TRUE(GlobalMemoryStatusEx(&ms));
    EXPECT_GT(ms.ullTotalPhys, 0u);
    EXPECT_LE(ms.ullAvailPhys, ms.ullTotalPhys);
}

TEST(FileMapping, ViewsShareTheMapping)
{
    // INVALID_HANDLE_VALUE asks for a mapping backed by memory instead of a file, here 1 MiB. A
    // null handle does not mean the same and fails at the end of this test.
    HANDLE h = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 1 << 20, nullptr);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_FAILED); // not waitable
    // A length of 0 maps the whole mapping.
    auto *a = static_cast<char *>(MapViewOfFile(h, FILE_MAP_ALL_ACCESS, 0, 0, 0));
    auto *b = static_cast<char *>(MapViewOfFile(h, FILE_MAP_ALL_ACCESS, 0, 0, 0));
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // The views must lie at different addresses, or the check that a write shows in the other
    // would prove nothing.
    EXPECT_NE(a, b);
    a[12345] = 'z';
    EXPECT_EQ(b[12345], 'z');
    // A 2 MiB view does not fit in the 1 MiB mapping.
    EXPECT_EQ(MapViewOfFile(h, FILE_MAP_ALL_ACCESS, 0, 0, (2 << 20)), nullptr);
    EXPECT_TRUE(UnmapViewOfFile(a));
    EXPECT_FALSE(UnmapViewOfFile(a));
    EXPECT_TRUE(CloseHandle(h));
    EXPECT_EQ(b[12345], 'z'); // a view outlives the handle
    EXPECT_TRUE(UnmapViewOfFile(b));
    EXPECT_EQ(CreateFileMappingA(nullptr, nullptr, PAGE_READWRITE, 0, 4096, nullptr), nullptr);
}

} // namespace

namespace {

// The VmFlags the kernel lists for the mapping starting at P.
std::string vm_flags(const void *p)
{
    // The result is empty when the list cannot be opened or no mapping starts exactly at the
    // address, and then has_flag finds nothing.
    FILE *f = fopen("/proc/self/smaps", "r");
    if (!f) {
        return "";
    }
    char line[512];
    bool in = false;
    std::string flags;
    while (fgets(line, sizeof(line), f)) {
        unsigned long start, end;
        // A line that begins with an address range opens a new mapping; the others are fields of
        // the current one. Setting the marker anew at each range keeps the flags of a later
        // mapping from being taken.
        if (sscanf(line, "%lx-%lx ", &start, &end) == 2) {
            in = start == uintptr_t(p);
        } else if (in && strncmp(line, "VmFlags:", 8) == 0) {
            flags = line + 8;
            break;
        }
    }
    fclose(f);
    return flags;
}

bool has_flag(const std::string &flags, const char *flag)
{
    // Spaces on both sides make the search match whole words. The line break kept by vm_flags
    // becomes a space too, so the last flag is found as well.
    std::string words = " " + flags;
    for (char &c : words) {
        if (c == '\n') {
            c = ' ';
        }
    }
    return words.find(std::string(" ") + flag + " ") != std::string::npos;
}

TEST(VirtualMemory, HugePagesAreAllowedOnlyWhereVirtualAllocAskedForThem)
{
    const size_t big = size_t(4) << 20;
    auto *p = static_cast<unsigned char *>(VirtualAlloc(nullptr, big, MEM_COMMIT, PAGE_READWRITE));
    ASSERT_NE(p, nullptr);
    // The kernel lists "hg" for a range advised to use huge pages and "nh" for one advised against
    // them. This is an assertion because the rest of the test switches between the two.
    ASSERT_TRUE(has_flag(vm_flags(p), "hg")) << vm_flags(p);
    EXPECT_TRUE(zuvo_win32_allow_huge_pages(p, big, false));
    EXPECT_TRUE(has_flag(vm_flags(p), "nh")) << vm_flags(p);
    EXPECT_FALSE(has_flag(vm_flags(p), "hg")) << vm_flags(p);
    p[0] = 1;
    EXPECT_TRUE(zuvo_win32_allow_huge_pages(p, big, true));
    EXPECT_TRUE(has_flag(vm_flags(p), "hg")) << vm_flags(p);
    EXPECT_EQ(p[0], 1) << "the pages keep their bytes";
    // Past the allocation's end, and an allocation too small for them.
    EXPECT_FALSE(zuvo_win32_allow_huge_pages(p, 2 * big, false));
    // The refused call covered 8 MiB of a 4 MiB allocation and must not have changed the part that
    // does exist.
    EXPECT_TRUE(has_flag(vm_flags(p), "hg")) << vm_flags(p);
    EXPECT_TRUE(VirtualFree(p, 0, MEM_RELEASE));
    auto *small = VirtualAlloc(nullptr, 65536, MEM_COMMIT, PAGE_READWRITE);
    ASSERT_NE(small, nullptr);
    EXPECT_FALSE(zuvo_win32_allow_huge_pages(small, 65536, true));
    EXPECT_FALSE(has_flag(vm_flags(small), "hg")) << vm_flags(small);
    EXPECT_TRUE(VirtualFree(small, 0, MEM_RELEASE));
    // An address on the stack belongs to no allocation of VirtualAlloc, so the advice must be
    // refused.
    int stack = 0;
    EXPECT_FALSE(zuvo_win32_allow_huge_pages(&stack, 4096, true)) << "not VirtualAlloc's";
}

} // namespace
