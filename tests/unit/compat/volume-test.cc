// Volumes, drives and device controls: a file's volume answers with its
// file system's direct-I/O alignment, optical drives become drive letters,
// a block device reports its geometry as the host's own tools see it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "compat/loop-device.h"
#include "compat/win32/crt.h"
#include "compat/win32/file.h"
#include "compat/win32/volume.h"
#include "test-util.h"

namespace
{

// Checks the reported sector size against the rules for direct I/O and the total size against the
// stat tool.
TEST(Win32Volume, FileVolumeAnswersItsAlignment)
{
    std::string path = zuvo_test_tmpdir() + "/v.bin";
    int fd = open(path.c_str(), O_CREAT | O_RDWR, 0644);
    ASSERT_GE(fd, 0);
    close(fd);
    DWORD spc = 0, bps = 0, free_c = 0, total_c = 0;
    ASSERT_TRUE(GetDiskFreeSpaceA(path.c_str(), &spc, &bps, &free_c, &total_c));
    // One sector per cluster, so the bytes per sector alone give the allocation unit.
    EXPECT_EQ(spc, 1u);
    // A power of two no larger than a page (the kernel's direct-I/O rule).
    EXPECT_GE(bps, 1u);
    // A power of two shares no bit with the number below it: 512 & 511 is 0, but 768 & 767 is 512.
    EXPECT_EQ(bps & (bps - 1), 0u) << bps;
    EXPECT_LE(bps, 4096u);
    ULONGLONG avail = 0, total = 0, tfree = 0;
    ASSERT_TRUE(GetDiskFreeSpaceExA(path.c_str(), &avail, &total, &tfree));
    // The file system's block count times its block size gives the total. The free figures are not
    // compared, as they can change between two calls.
    std::string df = ZuvoTestLoopDevice::run("stat -f -c '%b %S' '" + path + "'");
    unsigned long long blocks = 0, bsize = 0;
    ASSERT_EQ(sscanf(df.c_str(), "%llu %llu", &blocks, &bsize), 2) << df;
    EXPECT_EQ(total, blocks * bsize);
    EXPECT_FALSE(
        GetDiskFreeSpaceA((zuvo_test_tmpdir() + "/missing").c_str(), &spc, &bps, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

// Expected letters come from the number of optical drives on the host, so the test also holds on a
// machine with none.
TEST(Win32Volume, DriveTypesAndLetters)
{
    static const struct {
        const char *root;
        DWORD type;
    } rows[] = {
        {"/dev/null", DRIVE_UNKNOWN},
        {"/nonexistent/x", DRIVE_NO_ROOT_DIR},
        {"/", DRIVE_UNKNOWN},
        {nullptr, DRIVE_NO_ROOT_DIR},
    };
    for (const auto &row : rows) {
        EXPECT_EQ(GetDriveTypeA(row.root), row.type) << (row.root ? row.root : "(null)");
    }
    // The letters follow the host's optical drives, as lsblk lists them.
    std::string roms =
        ZuvoTestLoopDevice::run("lsblk -dn -o NAME,TYPE | awk '$2==\"rom\"' | wc -l");
    unsigned n = (unsigned)atoi(roms.c_str());
    char buf[256];
    // Filled with a non-zero byte, so the final terminator checked below must have been written by
    // the call.
    memset(buf, 0x55, sizeof(buf));
    DWORD len = GetLogicalDriveStringsA(sizeof(buf), buf);
    // Each drive takes four characters: letter, colon, backslash and terminator. Two drives give
    // 8, with the list's closing terminator at index 8, not counted.
    EXPECT_EQ(len, 4 * n);
    EXPECT_EQ(buf[len], '\0');
    for (unsigned i = 0; i < n; i++) {
        EXPECT_EQ(buf[4 * i], (char)('D' + i));
        // Each entry is terminated, so a pointer into the list serves as a root string.
        EXPECT_EQ(GetDriveTypeA(buf + 4 * i), DRIVE_CDROM);
    }
    // The first letter after the last drive: D with no optical drive, F with two.
    char root[4] = {(char)('D' + n), ':', '\\', 0};
    EXPECT_EQ(GetDriveTypeA(root), DRIVE_NO_ROOT_DIR);
    // Too small a buffer asks for the size.
    if (n > 0) {
        // The size asked for includes the closing terminator, one more than a successful call
        // returns; with two drives that is 9 against 8.
        EXPECT_EQ(GetLogicalDriveStringsA(2, buf), 4 * n + 1);
    }
    std::string dev = std::string("\\\\.\\") + root[0] + ":";
    EXPECT_EQ(
        CreateFileA(dev.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr),
        INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

// On success the length excludes the terminator; for a buffer too small the result is the size
// needed, with the terminator.
TEST(Win32Volume, CurrentDirectory)
{
    char buf[4096];
    DWORD n = GetCurrentDirectoryA(sizeof(buf), buf);
    // With a null buffer getcwd allocates the string itself, hence the free at the end.
    char *cwd = getcwd(nullptr, 0);
    EXPECT_EQ(std::string(buf, n), cwd);
    EXPECT_EQ(GetCurrentDirectoryA(2, buf), strlen(cwd) + 1);
    free(cwd);
}

// Allocated size through the run-time look-up, against stat's block count;
// the run time's status and unlink.
TEST(Win32Volume, AllocatedSizeAndRunTimeStatus)
{
    std::string path = zuvo_test_tmpdir() + "/sparse.bin";
    int fd = open(path.c_str(), O_CREAT | O_RDWR, 0644);
    // Extends the file to 64 MiB without data. The write below then fills 64 KiB at offset 1 MiB,
    // so the allocated size stays far under the length.
    ASSERT_EQ(ftruncate(fd, 64 << 20), 0);
    char block[65536];
    memset(block, 1, sizeof(block));
    ASSERT_EQ(pwrite(fd, block, sizeof(block), 1 << 20), (ssize_t)sizeof(block));
    // File systems may delay allocation; syncing lets the block count settle before the two
    // readings are compared.
    fsync(fd);
    close(fd);
    HMODULE k32 = LoadLibraryA("kernel32");
    ASSERT_NE(k32, nullptr);
    auto get = reinterpret_cast<DWORD (*)(const char *, DWORD *)>(
        GetProcAddress(k32, "GetCompressedFileSizeA"));
    ASSERT_NE(get, nullptr);
    // A value other than zero, so the call has to write the high half even when it is 0.
    DWORD high = 9;
    DWORD low = get(path.c_str(), &high);
    std::string blocks = ZuvoTestLoopDevice::run("stat -c %b '" + path + "'");
    // The two halves form a 64-bit size, and stat's %b counts blocks of 512 bytes.
    EXPECT_EQ(((uint64_t)high << 32 | low), std::stoull(blocks) * 512);
    EXPECT_LT(low, 64u << 20); // sparse
    EXPECT_EQ(get((path + ".none").c_str(), &high), INVALID_FILE_SIZE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

    struct _stat64 st;
    ASSERT_EQ(_stat64(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 64 << 20);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(_unlink(path.c_str()), 0);
    EXPECT_EQ(_stat64(path.c_str(), &st), -1);
    EXPECT_EQ(errno, ENOENT);
}

// A regular file accepts the request to be sparse, but refuses the disk geometry and an unknown
// code as functions it does not have.
TEST(Win32Volume, ControlsOnFiles)
{
    std::string path = zuvo_test_tmpdir() + "/c.bin";
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0,
                           nullptr);
    DWORD ret = 9;
    EXPECT_TRUE(DeviceIoControl(h, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &ret, nullptr));
    DISK_GEOMETRY_EX g;
    EXPECT_FALSE(DeviceIoControl(h, IOCTL_DISK_GET_DRIVE_GEOMETRY_EX, nullptr, 0, &g, sizeof(g),
                                 &ret, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
    EXPECT_FALSE(DeviceIoControl(h, 0x12345678, nullptr, 0, nullptr, 0, &ret, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
    CloseHandle(h);
}

// The zeroing control code punches a hole and keeps the size; the part
// past the end is ignored.  The allocation class reserves blocks from the
// end of the file without moving it, and cuts a file larger than asked.
TEST(Win32Volume, ZeroDataAndAllocation)
{
    std::string path = zuvo_test_tmpdir() + "/z.bin";
    int fd = open(path.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    std::string data(1 << 20, 'q');
    ASSERT_EQ(write(fd, data.data(), data.size()), (ssize_t)data.size());
    // The block count taken below is the baseline for the hole, so the data must be allocated
    // first.
    fsync(fd);
    close(fd);
    // Asks for the file's state anew on each call, so the size and blocks are those after the
    // latest step.
    auto st = [&] {
        struct stat s;
        EXPECT_EQ(stat(path.c_str(), &s), 0);
        return s;
    };
    int64_t blocks = st().st_blocks;
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    FILE_ZERO_DATA_INFORMATION z;
    // The range runs from 64 KiB to 2 MiB in a file of 1 MiB. About 64 KiB stay allocated, a
    // sixteenth of the file and well under the quarter allowed below.
    z.FileOffset.QuadPart = 65536;
    z.BeyondFinalZero.QuadPart = 2 << 20;
    DWORD ret;
    EXPECT_TRUE(DeviceIoControl(h, FSCTL_SET_ZERO_DATA, &z, sizeof(z), nullptr, 0, &ret, nullptr));
    EXPECT_EQ(st().st_size, 1 << 20);
    EXPECT_LT(st().st_blocks, blocks / 4);
    // Eight bytes do not cover the two 64-bit offsets of the structure.
    EXPECT_FALSE(DeviceIoControl(h, FSCTL_SET_ZERO_DATA, &z, 8, nullptr, 0, &ret, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // Now the end, 0, lies before the start, 65536, which is refused as a range.
    z.BeyondFinalZero.QuadPart = 0;
    EXPECT_FALSE(DeviceIoControl(h, FSCTL_SET_ZERO_DATA, &z, sizeof(z), nullptr, 0, &ret, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

    FILE_ALLOCATION_INFO a;
    a.AllocationSize.QuadPart = 8 << 20;
    int64_t before = st().st_blocks;
    EXPECT_TRUE(SetFileInformationByHandle(h, FileAllocationInfo, &a, sizeof(a)));
    EXPECT_EQ(st().st_size, 1 << 20);
    // The file holds 1 MiB and 8 MiB are asked for, so at least 7 MiB must be added: 14336 blocks
    // of 512 bytes.
    EXPECT_GE(st().st_blocks, before + (7 << 20) / 512);
    // Smaller than the file this time, so the end of the file moves down to 4096.
    a.AllocationSize.QuadPart = 4096;
    EXPECT_TRUE(SetFileInformationByHandle(h, FileAllocationInfo, &a, sizeof(a)));
    EXPECT_EQ(st().st_size, 4096);
    EXPECT_FALSE(SetFileInformationByHandle(h, (FILE_INFO_BY_HANDLE_CLASS)4, &a, sizeof(a)));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    CloseHandle(h);
}

// A disk with 4096-byte sectors: the geometry, the volume's sector size and
// its size as blockdev reports them; the device types as a hard disk.
TEST(Win32Volume, BlockDeviceGeometry)
{
    std::string backing = zuvo_test_tmpdir() + "/disk.img";
    int fd = open(backing.c_str(), O_CREAT | O_RDWR, 0644);
    ASSERT_EQ(ftruncate(fd, 8 << 20), 0);
    close(fd);
    ZuvoTestLoopDevice loop(backing, 4096);
    // Where no loop device can be set up the test is skipped with the reason given, as nothing
    // below works without one.
    if (loop.path().empty()) {
        GTEST_SKIP() << loop.why();
    }
    std::string ss = ZuvoTestLoopDevice::run("blockdev --getss " + loop.path());
    std::string sz = ZuvoTestLoopDevice::run("blockdev --getsize64 " + loop.path());
    HANDLE h = CreateFileA(loop.path().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DISK_GEOMETRY_EX g;
    DWORD ret = 0;
    // The full answer takes 40 bytes, so 39 is the largest size that must fail.
    EXPECT_FALSE(
        DeviceIoControl(h, IOCTL_DISK_GET_DRIVE_GEOMETRY_EX, nullptr, 0, &g, 39, &ret, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    ASSERT_TRUE(DeviceIoControl(h, IOCTL_DISK_GET_DRIVE_GEOMETRY_EX, nullptr, 0, &g, sizeof(g),
                                &ret, nullptr));
    EXPECT_EQ(ret, 40u);
    EXPECT_EQ(std::to_string(g.Geometry.BytesPerSector), ss);
    EXPECT_EQ(std::to_string(g.DiskSize.QuadPart), sz);
    EXPECT_EQ(g.Geometry.MediaType, FixedMedia);
    // Positioned reads work on the device as on a file.
    char buf[4096];
    OVERLAPPED ov = {};
    // Both the offset and the length are one whole sector of this disk.
    ov.Offset = 4096;
    DWORD n = 0;
    EXPECT_TRUE(ReadFile(h, buf, sizeof(buf), &n, &ov));
    EXPECT_EQ(n, 4096u);
    CloseHandle(h);
    DWORD spc, bps;
    // Asked by path this time, and the sector size must agree with what the open handle reported.
    // The null pointers stand for results the caller does not want.
    ASSERT_TRUE(GetDiskFreeSpaceA(loop.path().c_str(), &spc, &bps, nullptr, nullptr));
    EXPECT_EQ(std::to_string(bps), ss);
    ULONGLONG total = 0;
    ASSERT_TRUE(GetDiskFreeSpaceExA(loop.path().c_str(), nullptr, &total, nullptr));
    EXPECT_EQ(std::to_string(total), sz);
    EXPECT_EQ(GetDriveTypeA(loop.path().c_str()), DRIVE_FIXED);
}

} // namespace
