// Volumes, drives and device controls over the host's block devices and
// file systems.  The optical drives are found by asking each block device
// under /sys/block for its CD-ROM capabilities.
#include "compat/win32/volume.h"
#include "compat/win32/tap.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/cdrom.h>
#include <linux/falloc.h>
#include <linux/fs.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace
{

// Drive letters are handed out by position in the sorted list of optical drives: D is index 0, E
// is index 1.
constexpr char first_drive_letter = 'D';
// Stands in when a device reports no positive sector size or a file system reports no direct I/O
// alignment, so the sizes passed on are never zero and can be divided by.
constexpr uint32_t default_sector = 512;

// stat follows symbolic links, so a link to a block device counts. A path that can't be examined
// reads as false, with no error reported.
bool is_block_device(const char *path)
{
    struct stat st;
    return stat(path, &st) == 0 && S_ISBLK(st.st_mode);
}

bool is_optical(const char *path)
{
    // O_NONBLOCK lets the open succeed on an optical drive with no disc in it.
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    bool optical = ioctl(fd, CDROM_GET_CAPABILITY, 0) >= 0;
    close(fd);
    return optical;
}

// The host's optical drives, in the order of their device names.
std::vector<std::string> optical_drives()
{
    std::vector<std::string> names;
    DIR *d = opendir("/sys/block");
    if (!d) {
        // Without /sys/block the host simply has no drives; callers get an empty list, not an
        // error.
        return names;
    }
    while (struct dirent *e = readdir(d)) {
        if (e->d_name[0] == '.') {
            continue;
        }
        std::string dev = std::string("/dev/") + e->d_name;
        if (is_block_device(dev.c_str()) && is_optical(dev.c_str())) {
            names.push_back(dev);
        }
    }
    closedir(d);
    // readdir promises no order, and the letters depend on position, so the sort keeps the mapping
    // the same from call to call. The comparison is by bytes: sr10 comes before sr2.
    std::sort(names.begin(), names.end());
    return names;
}

bool is_letter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Accepts "D:", "D:\" and "D:/" in either case, but not "D:x" or "D:\x". Each test runs only if
// the one before it passed, so a short string is not read past its terminator.
bool is_drive_root(const char *root)
{
    return root && is_letter(root[0]) && root[1] == ':' &&
           (root[2] == '\0' || ((root[2] == '\\' || root[2] == '/') && root[3] == '\0'));
}

// The path a volume name stands for: a drive's device, or the path itself
// (null: the current directory).
bool volume_path(const char *root, std::string *path)
{
    // Only the drive form is checked here. Any other path is passed on as it is, and a missing one
    // fails later, in the caller's own system call.
    if (is_drive_root(root)) {
        char buf[64];
        const char *dev = zuvo_win32_drive_device(root[0], buf, sizeof(buf));
        if (!dev) {
            SetLastError(ERROR_PATH_NOT_FOUND);
            return false;
        }
        *path = dev;
        return true;
    }
    *path = root ? root : ".";
    return true;
}

// Logical sector size and size of a block device.
bool device_facts(const char *path, uint32_t *sector, uint64_t *size)
{
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        SetLastError(zuvo_win32_errno_to_error(errno));
        return false;
    }
    int ssz = 0;
    uint64_t bytes = 0;
    bool ok = ioctl(fd, BLKSSZGET, &ssz) == 0 && ioctl(fd, BLKGETSIZE64, &bytes) == 0;
    // close may overwrite errno, so the ioctl's error is saved first.
    int err = errno;
    close(fd);
    if (!ok) {
        SetLastError(zuvo_win32_errno_to_error(err));
        return false;
    }
    *sector = ssz > 0 ? (uint32_t)ssz : default_sector;
    *size = bytes;
    return true;
}

// The offset alignment unbuffered transfers on PATH's file system need.
bool dio_alignment(const char *path, uint32_t *align)
{
    // The mask tells whether the kernel filled in the alignment at all; a missing or zero value
    // falls back to the default sector.
    struct statx stx = {};
    if (statx(AT_FDCWD, path, 0, STATX_DIOALIGN, &stx) != 0) {
        SetLastError(zuvo_win32_errno_to_error(errno));
        return false;
    }
    *align = (stx.stx_mask & STATX_DIOALIGN) && stx.stx_dio_offset_align ? stx.stx_dio_offset_align
                                                                         : default_sector;
    return true;
}

void set(DWORD *p, DWORD v)
{
    if (p) {
        *p = v;
    }
}

void set64(ULONGLONG *p, ULONGLONG v)
{
    if (p) {
        *p = v;
    }
}

} // namespace

// Gives the device path behind a drive letter, or null when the letter is before D, has no drive
// or the path doesn't fit in SIZE. The drives are scanned anew on each call, so a letter can move
// to another device when drives come or go.
const char *zuvo_win32_drive_device(char letter, char *buf, size_t size)
{
    if (!is_letter(letter)) {
        return nullptr;
    }
    // Clearing bit 0x20 makes the letter upper case: 'e' (0x65) becomes 'E' (0x45), giving index
    // 1. A to C come out negative.
    int index = (letter & ~0x20) - first_drive_letter;
    if (index < 0) {
        return nullptr;
    }
    std::vector<std::string> drives = optical_drives();
    if ((size_t)index >= drives.size() || drives[index].size() >= size) {
        return nullptr;
    }
    memcpy(buf, drives[index].c_str(), drives[index].size() + 1);
    return buf;
}

DWORD GetDriveTypeA(const char *root)
{
    // A drive-shaped string is taken as a letter first, even if a file of that name exists.
    if (is_drive_root(root)) {
        char buf[64];
        return zuvo_win32_drive_device(root[0], buf, sizeof(buf)) ? DRIVE_CDROM : DRIVE_NO_ROOT_DIR;
    }
    struct stat st;
    if (!root || stat(root, &st) != 0) {
        return DRIVE_NO_ROOT_DIR;
    }
    if (!S_ISBLK(st.st_mode)) {
        return DRIVE_UNKNOWN;
    }
    return is_optical(root) ? DRIVE_CDROM : DRIVE_FIXED;
}

DWORD GetLogicalDriveStringsA(DWORD len, char *buf)
{
    std::vector<std::string> drives = optical_drives();
    std::string out;
    // D to Z are 23 letters; further drives get none.
    for (size_t i = 0; i < drives.size() && i < 23; i++) {
        out += (char)(first_drive_letter + i);
        out += ":\\";
        out += '\0';
    }
    // Each drive takes four bytes with its terminator, and one more zero ends the list. Two drives
    // make 8 bytes: a LEN of 8 returns 9 and writes nothing, while a LEN of 9 fills the buffer and
    // returns 8.
    if (out.size() + 1 > len || !buf) {
        return (DWORD)out.size() + 1;
    }
    memcpy(buf, out.data(), out.size());
    buf[out.size()] = '\0';
    return (DWORD)out.size();
}

// A cluster is always one sector here, so the cluster counts are sector counts. They are capped at
// UINT32_MAX, which with 512-byte sectors is just under 2 TiB; GetDiskFreeSpaceExA reports bytes
// without that cap.
BOOL GetDiskFreeSpaceA(const char *root, DWORD *sectors_per_cluster, DWORD *bytes_per_sector,
                       DWORD *free_clusters, DWORD *total_clusters)
{
    std::string path;
    if (!volume_path(root, &path)) {
        return FALSE;
    }
    uint32_t sector = 0;
    uint64_t total = 0, avail = 0;
    // A raw device has a size but no notion of free space, so avail stays 0.
    if (is_block_device(path.c_str())) {
        if (!device_facts(path.c_str(), &sector, &total)) {
            return FALSE;
        }
    } else {
        struct statvfs vfs;
        if (!dio_alignment(path.c_str(), &sector)) {
            return FALSE;
        }
        if (statvfs(path.c_str(), &vfs) != 0) {
            SetLastError(zuvo_win32_errno_to_error(errno));
            return FALSE;
        }
        // statvfs counts blocks in units of f_frsize, not f_bsize.
        total = (uint64_t)vfs.f_blocks * vfs.f_frsize;
        avail = (uint64_t)vfs.f_bavail * vfs.f_frsize;
    }
    set(sectors_per_cluster, 1);
    set(bytes_per_sector, sector);
    set(free_clusters, (DWORD)std::min<uint64_t>(avail / sector, UINT32_MAX));
    set(total_clusters, (DWORD)std::min<uint64_t>(total / sector, UINT32_MAX));
    return TRUE;
}

BOOL GetDiskFreeSpaceExA(const char *root, ULONGLONG *free_to_caller, ULONGLONG *total,
                         ULONGLONG *total_free)
{
    std::string path;
    if (!volume_path(root, &path)) {
        return FALSE;
    }
    if (is_block_device(path.c_str())) {
        uint32_t sector;
        uint64_t size;
        if (!device_facts(path.c_str(), &sector, &size)) {
            return FALSE;
        }
        set64(free_to_caller, 0);
        set64(total, size);
        set64(total_free, 0);
        return TRUE;
    }
    struct statvfs vfs;
    if (statvfs(path.c_str(), &vfs) != 0) {
        SetLastError(zuvo_win32_errno_to_error(errno));
        return FALSE;
    }
    // f_bavail leaves out the blocks reserved for privileged users, while f_bfree includes them,
    // so total_free can be larger than free_to_caller.
    set64(free_to_caller, (uint64_t)vfs.f_bavail * vfs.f_frsize);
    set64(total, (uint64_t)vfs.f_blocks * vfs.f_frsize);
    set64(total_free, (uint64_t)vfs.f_bfree * vfs.f_frsize);
    return TRUE;
}

DWORD GetCurrentDirectoryA(DWORD len, char *buf)
{
    std::string cwd;
    char tmp[4096];
    if (!getcwd(tmp, sizeof(tmp))) {
        SetLastError(zuvo_win32_errno_to_error(errno));
        return 0;
    }
    cwd = tmp;
    // The needed size includes the terminator, the returned length does not: for "/tmp" a LEN of 4
    // returns 5 and writes nothing, a LEN of 5 returns 4.
    if (!buf || cwd.size() + 1 > len) {
        return (DWORD)cwd.size() + 1;
    }
    memcpy(buf, cwd.c_str(), cwd.size() + 1);
    return (DWORD)cwd.size();
}

DWORD GetCompressedFileSizeA(const char *name, DWORD *high)
{
    struct stat st;
    if (!name || stat(name, &st) != 0) {
        // With a null name stat never ran, so errno would say nothing about this call.
        SetLastError(name ? zuvo_win32_errno_to_error(errno) : ERROR_INVALID_PARAMETER);
        return INVALID_FILE_SIZE;
    }
    // st_blocks counts 512-byte units whatever the file system's block size, so holes are not
    // counted. For 5 GiB allocated, the high half is 1 and the low half 1073741824.
    uint64_t bytes = (uint64_t)st.st_blocks * 512;
    if (high) {
        *high = (DWORD)(bytes >> 32);
    }
    SetLastError(ERROR_SUCCESS);
    return (DWORD)bytes;
}

BOOL DeviceIoControl(HANDLE device, DWORD code, void *in, DWORD in_size, void *out,
                     DWORD out_size, DWORD *returned, OVERLAPPED *)
{
    // A descriptor's handle (the run time's _get_osfhandle) is its number.
    intptr_t v = reinterpret_cast<intptr_t>(device);
    // An open descriptor number wins over the other kinds of handle; only when this test fails are
    // the tap and file lookups tried.
    bool descriptor = v >= 0 && v <= INT32_MAX && fcntl((int)v, F_GETFD) >= 0;
    if (!descriptor && zuvo_win32_tap_handle(device)) {
        return zuvo_win32_tap_ioctl(device, code, in, in_size, out, out_size, returned);
    }
    int fd = descriptor ? (int)v : zuvo_win32_file_fd(device);
    struct stat st;
    // Besides checking the descriptor, this gets the file type that each control below tests, and
    // the size that bounds the zeroing.
    if (fd < 0 || fstat(fd, &st) != 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    set(returned, 0);
    switch (code) {
    case FSCTL_SET_SPARSE:
        if (!S_ISREG(st.st_mode)) {
            SetLastError(ERROR_INVALID_FUNCTION);
            return FALSE;
        }
        // Nothing to change: files on Linux need no mark before they can hold holes.
        return TRUE;
    case FSCTL_SET_ZERO_DATA: {
        if (!S_ISREG(st.st_mode)) {
            SetLastError(ERROR_INVALID_FUNCTION);
            return FALSE;
        }
        if (!in || in_size < sizeof(FILE_ZERO_DATA_INFORMATION)) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        FILE_ZERO_DATA_INFORMATION z;
        memcpy(&z, in, sizeof(z));
        int64_t start = z.FileOffset.QuadPart, end = z.BeyondFinalZero.QuadPart;
        if (start < 0 || end < start) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        // Zeroing never grows the file. With a size of 1000, the range 500 to 4000 punches 500
        // bytes, and a range starting at 2000 succeeds without doing anything.
        end = std::min<int64_t>(end, st.st_size);
        if (end > start &&
            fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, start, end - start) != 0) {
            SetLastError(errno == EOPNOTSUPP ? ERROR_INVALID_FUNCTION
                                             : zuvo_win32_errno_to_error(errno));
            return FALSE;
        }
        return TRUE;
    }
    case IOCTL_DISK_GET_DRIVE_GEOMETRY_EX: {
        if (!S_ISBLK(st.st_mode)) {
            SetLastError(ERROR_INVALID_FUNCTION);
            return FALSE;
        }
        if (!out || out_size < sizeof(DISK_GEOMETRY_EX)) {
            SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return FALSE;
        }
        int ssz = 0;
        uint64_t size = 0;
        if (ioctl(fd, BLKSSZGET, &ssz) != 0 || ioctl(fd, BLKGETSIZE64, &size) != 0 || ssz <= 0) {
            SetLastError(zuvo_win32_errno_to_error(errno));
            return FALSE;
        }
        DISK_GEOMETRY_EX g = {};
        g.Geometry.MediaType = FixedMedia;
        // Heads and sectors per track are fixed numbers, not read from the device; the cylinder
        // count is derived from them.
        g.Geometry.TracksPerCylinder = 255;
        g.Geometry.SectorsPerTrack = 63;
        g.Geometry.BytesPerSector = (DWORD)ssz;
        // Rounded down to whole cylinders: 1 GiB with 512-byte sectors is 1073741824 / 8225280, so
        // 130. The exact size is in DiskSize.
        g.Geometry.Cylinders.QuadPart = (LONGLONG)(size / (255ull * 63 * (uint64_t)ssz));
        g.DiskSize.QuadPart = (LONGLONG)size;
        memcpy(out, &g, sizeof(g));
        set(returned, sizeof(g));
        return TRUE;
    }
    default:
        SetLastError(ERROR_INVALID_FUNCTION);
        return FALSE;
    }
}
