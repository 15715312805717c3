// Modules of the Windows-shaped layer: handles of the program and of the
// shared objects loaded into it, looked up by name and by address, their
// files, and the debug-help symbol look-up over the dynamic tables.
#include "compat/win32/win32.h"

#include <gtest/gtest.h>

#include <string.h>
#include <unistd.h>

#include <string>

namespace
{

// Gives an empty string when the look-up fails. A null module is passed on as it is and stands for
// the program itself.
std::string file_of(HMODULE module)
{
    char path[4096];
    DWORD n = GetModuleFileNameA(module, path, sizeof(path));
    return n ? std::string(path, n) : std::string();
}

// Returns what follows the last slash, so "/usr/lib/libc.so.6" gives "libc.so.6"; a path without a
// slash comes back whole.
std::string base_name(const std::string &path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// An entry point of the C library, taken at run time so that no link-time
// stub of the program stands in for it.
uintptr_t libc_address(void)
{
    volatile auto fn = &getpid;
    return (uintptr_t)fn;
}

// The from-address flag turns the name argument into an address, hence the cast. The
// unchanged-refcount flag has to go with it, as this layer refuses the look-up otherwise. On
// failure the result is null and the last error is left for the caller to read.
HMODULE module_at(uintptr_t addr)
{
    HMODULE m = nullptr;
    if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<const char *>(addr), &m)) {
        return nullptr;
    }
    return m;
}

TEST(Modules, TheProgramAndTheCLibraryByAddressAndByName)
{
    HMODULE program = GetModuleHandleA(nullptr);
    ASSERT_TRUE(program);
    // A module handle doubles as its load address, so the ELF magic can be read straight through
    // it. The literal is split because E is a hex digit and would otherwise be taken into the \x7f
    // escape.
    EXPECT_EQ(memcmp(program,
                     "\x7f"
                     "ELF",
                     4),
              0)
        << "the handle is where the header is mapped";
    EXPECT_EQ(module_at((uintptr_t)&module_at), program);
    EXPECT_EQ(file_of(program), file_of(nullptr));
    char exe[4096];
    // readlink writes no terminator, so the string below is built from the returned length.
    ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    ASSERT_GT(n, 0);
    EXPECT_EQ(file_of(program), std::string(exe, n));

    HMODULE libc = module_at(libc_address());
    ASSERT_TRUE(libc);
    EXPECT_NE(libc, program);
    EXPECT_EQ(memcmp(libc,
                     "\x7f"
                     "ELF",
                     4),
              0);
    std::string path = file_of(libc);
    EXPECT_EQ(base_name(path), "libc.so.6");
    EXPECT_EQ(access(path.c_str(), R_OK), 0) << path;
    EXPECT_EQ(GetModuleHandleA("libc.so.6"), libc);
    // An address inside a function, not just its first byte, must lead to the same module.
    EXPECT_EQ(module_at(libc_address() + 1), libc);

    EXPECT_EQ(GetModuleHandleA("no-such-library.so"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
    // This local lies on the stack, outside the mapping of each module. Its address serves both as
    // an unknown address and, further down, as a handle that names no module.
    int on_heap_stand_in = 0;
    EXPECT_EQ(module_at((uintptr_t)&on_heap_stand_in), nullptr) << "a stack address";
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
    HMODULE m = program;
    // Without the unchanged-refcount flag the call would have to take a reference.
    EXPECT_FALSE(GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                                    reinterpret_cast<const char *>(&module_at), &m))
        << "modules are not counted";
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    char path_buf[8];
    EXPECT_EQ(GetModuleFileNameA((HMODULE)&on_heap_stand_in, path_buf, sizeof(path_buf)), 0u);
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
    // The file name alone has 9 characters, so the path cannot fit: the call returns the buffer
    // size, 8, and keeps 7 characters and a terminator.
    EXPECT_EQ(GetModuleFileNameA(libc, path_buf, sizeof(path_buf)), (DWORD)sizeof(path_buf));
    EXPECT_EQ(std::string(path_buf), path.substr(0, 7));
}

TEST(Modules, DebugHelpNamesTheDynamicSymbolOfASharedLibrary)
{
    HMODULE dbghelp = LoadLibraryA("dbghelp.dll");
    ASSERT_TRUE(dbghelp);
    // The casts are unchecked, so these signatures must match the exported functions exactly.
    auto init = reinterpret_cast<BOOL (*)(HANDLE, const char *, BOOL)>(
        GetProcAddress(dbghelp, "SymInitialize"));
    auto from_addr = reinterpret_cast<BOOL (*)(HANDLE, ULONGLONG, ULONGLONG *, SYMBOL_INFO *)>(
        GetProcAddress(dbghelp, "SymFromAddr"));
    auto cleanup = reinterpret_cast<BOOL (*)(HANDLE)>(GetProcAddress(dbghelp, "SymCleanup"));
    ASSERT_TRUE(init && from_addr && cleanup && GetProcAddress(dbghelp, "SymSetOptions"));

    // The symbol's name runs on past the end of the structure, so 256 extra bytes follow it,
    // matching MaxNameLen. A char array has no alignment of its own to suit the structure, hence
    // alignas.
    alignas(SYMBOL_INFO) char buf[sizeof(SYMBOL_INFO) + 256] = {};
    auto *info = reinterpret_cast<SYMBOL_INFO *>(buf);
    info->SizeOfStruct = sizeof(SYMBOL_INFO);
    info->MaxNameLen = 256;
    ULONGLONG disp = 0;
    EXPECT_FALSE(from_addr(GetCurrentProcess(), libc_address(), &disp, info))
        << "before SymInitialize";
    ASSERT_TRUE(init(GetCurrentProcess(), nullptr, TRUE));
    // Three bytes into the function, the look-up still finds the symbol that covers the address:
    // Address gives its start and disp the distance of 3.
    ASSERT_TRUE(from_addr(GetCurrentProcess(), libc_address() + 3, &disp, info));
    EXPECT_EQ(disp, 3u);
    EXPECT_EQ(info->Address, libc_address());
    EXPECT_EQ(info->ModBase, (uintptr_t)module_at(libc_address()));
    // A substring is enough, since the library may list the same address under an alias such as
    // __getpid.
    EXPECT_NE(strstr(info->Name, "getpid"), nullptr) << info->Name;
    EXPECT_EQ(info->NameLen, strlen(info->Name));

    // A name cut to the room given, terminator included.
    info->MaxNameLen = 4;
    ASSERT_TRUE(from_addr(GetCurrentProcess(), libc_address(), &disp, info));
    EXPECT_EQ(strlen(info->Name), 3u);

    int local = 0;
    // Full room again, so that the failure below can only come from the address.
    info->MaxNameLen = 256;
    EXPECT_FALSE(from_addr(GetCurrentProcess(), (uintptr_t)&local, &disp, info));
    EXPECT_TRUE(cleanup(GetCurrentProcess()));
    // The first cleanup ended the session, so a second one has nothing to end and fails.
    EXPECT_FALSE(cleanup(GetCurrentProcess()));
    EXPECT_TRUE(FreeLibrary(dbghelp));
}

TEST(Modules, TheTimerPeriodIsExportedByWinmm)
{
    HMODULE winmm = LoadLibraryA("winmm.dll");
    ASSERT_TRUE(winmm);
    auto begin = reinterpret_cast<MMRESULT (*)(UINT)>(GetProcAddress(winmm, "timeBeginPeriod"));
    auto end = reinterpret_cast<MMRESULT (*)(UINT)>(GetProcAddress(winmm, "timeEndPeriod"));
    ASSERT_TRUE(begin && end);
    // Each timeBeginPeriod is to be matched by a timeEndPeriod with the same period, here 1 ms.
    EXPECT_EQ(begin(1), TIMERR_NOERROR);
    EXPECT_EQ(end(1), TIMERR_NOERROR);
    // A name the module does not export gives null and its own error, though the module itself was
    // found.
    EXPECT_EQ(GetProcAddress(winmm, "timeGetTime"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
    FreeLibrary(winmm);
}

} // namespace
