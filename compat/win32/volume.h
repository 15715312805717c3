// Volumes, drives and device controls.  This host has no drive letters:
// a file's volume is named by the file's own path, and the host's optical
// drives are given the letters D:, E:, ... in the order of their block
// device names, "\\.\D:" opening the first of them.  A path names a drive
// only when it is a block device (an optical drive or a disk).
#pragma once

#include "compat/win32/win32.h"
#include "compat/win32/file.h"
#include "compat/win32/misc.h"

#define DRIVE_UNKNOWN 0u
#define DRIVE_NO_ROOT_DIR 1u
#define DRIVE_REMOVABLE 2u
#define DRIVE_FIXED 3u
#define DRIVE_REMOTE 4u
#define DRIVE_CDROM 5u
#define DRIVE_RAMDISK 6u

// "X:\" for a drive letter; a block device's path: DRIVE_CDROM for an
// optical drive, DRIVE_FIXED for any other; DRIVE_NO_ROOT_DIR for a letter
// without a drive or a path that does not exist, DRIVE_UNKNOWN otherwise.
DWORD GetDriveTypeA(const char *root);
// The roots of the optical drives, "D:\" NUL "E:\" NUL ... NUL, into BUF
// of LEN bytes; the length without the last NUL, or the size needed (with
// it) when LEN is too small.
DWORD GetLogicalDriveStringsA(DWORD len, char *buf);
// The bytes per sector of ROOT's volume: for a path, the offset alignment
// the file system asks of unbuffered transfers on it (512 when it says
// none), for a device its logical sector size; clusters of one sector.
BOOL GetDiskFreeSpaceA(const char *root, DWORD *sectors_per_cluster, DWORD *bytes_per_sector,
                       DWORD *free_clusters, DWORD *total_clusters);
// Sizes of ROOT's volume; for a device the total is the device's size.
BOOL GetDiskFreeSpaceExA(const char *root, ULONGLONG *free_to_caller, ULONGLONG *total,
                         ULONGLONG *total_free);
// The current directory; the size needed (with the NUL) when LEN is too
// small, else the length.
DWORD GetCurrentDirectoryA(DWORD len, char *buf);
// Bytes the file occupies: its allocated blocks of 512 bytes.  The low word
// (high word in *HIGH), INVALID_FILE_SIZE with the last error on failure.
DWORD GetCompressedFileSizeA(const char *name, DWORD *high);

#define IOCTL_DISK_GET_DRIVE_GEOMETRY_EX 0x000700A0u
#define FSCTL_SET_SPARSE 0x000900C4u
#define FSCTL_SET_ZERO_DATA 0x000980C8u

// FSCTL_SET_ZERO_DATA's input: [FileOffset, BeyondFinalZero) reads as
// zeroes afterwards.
typedef struct FILE_ZERO_DATA_INFORMATION {
    LARGE_INTEGER FileOffset = {};
    LARGE_INTEGER BeyondFinalZero = {};
} FILE_ZERO_DATA_INFORMATION;
static_assert(sizeof(FILE_ZERO_DATA_INFORMATION) == 16);
#define FixedMedia 12

typedef struct DISK_GEOMETRY {
    LARGE_INTEGER Cylinders = {};
    int32_t MediaType = 0;
    DWORD TracksPerCylinder = 0;
    DWORD SectorsPerTrack = 0;
    DWORD BytesPerSector = 0;
} DISK_GEOMETRY;
typedef struct DISK_GEOMETRY_EX {
    DISK_GEOMETRY Geometry = {};
    LARGE_INTEGER DiskSize = {};
    uint8_t Data[1] = {};
} DISK_GEOMETRY_EX;
static_assert(sizeof(DISK_GEOMETRY) == 24);
static_assert(sizeof(DISK_GEOMETRY_EX) == 40);

// IOCTL_DISK_GET_DRIVE_GEOMETRY_EX on a block device: its logical sector
// size and size, 255 heads and 63 sectors per track (ERROR_INVALID_FUNCTION
// on anything else).  DEVICE is a file handle or a descriptor's handle
// from _get_osfhandle.  FSCTL_SET_SPARSE on a regular file: nothing to do,
// files here are sparse already.  FSCTL_SET_ZERO_DATA on a regular file
// (files being sparse): the range's blocks are released, a hole punched
// with the size kept; the part past the end of the file is ignored;
// ERROR_INVALID_FUNCTION where the file system cannot punch holes.  Other
// codes: ERROR_INVALID_FUNCTION.
BOOL DeviceIoControl(HANDLE device, DWORD code, void *in, DWORD in_size, void *out, DWORD out_size,
                     DWORD *returned, OVERLAPPED *ov);

// For CreateFileA: the block device of optical drive LETTER into BUF, or
// null when there is none.
const char *zuvo_win32_drive_device(char letter, char *buf, size_t size);
