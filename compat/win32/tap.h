// TAP network adapters as a TAP-Windows user sees them, over /dev/net/tun:
// the adapter GUIDs, the device file "\\.\Global\GUID.tap" (attached to the
// existing TAP interface with TUNSETIFF, IFF_TAP | IFF_NO_PI), one frame per
// read and per write, and the driver's two control codes.
#pragma once
#include "compat/win32/win32.h"
#include "compat/win32/file.h"

#include <string>
#include <vector>

#define TAP_IOCTL_GET_VERSION 0x220008u
#define TAP_IOCTL_SET_MEDIA_STATUS 0x220018u

// The version TAP_IOCTL_GET_VERSION reports: major, minor, debug.
#define ZWIN32_TAP_VERSION_MAJOR 9u
#define ZWIN32_TAP_VERSION_MINOR 24u

// The adapter GUID of interface NAME, "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}":
// the name's bytes, zero-padded to 16.  Empty for an empty name or one of
// 16 bytes or more (no interface name is that long).
std::string zuvo_win32_tap_guid(const std::string &name);
// The interface name GUID stands for; empty when GUID is not one of ours.
std::string zuvo_win32_tap_name(const std::string &guid);
// The host's TAP interfaces (tun_flags with the TAP bit), sorted by name.
std::vector<std::string> zuvo_win32_tap_interfaces(void);

// For CreateFileA: a device file name of a TAP adapter ("\\.\Global\"
// GUID ".tap")?  Then zuvo_win32_tap_open opens it: the handle, or
// INVALID_HANDLE_VALUE with the last error set (ERROR_FILE_NOT_FOUND when
// no TAP interface has that GUID).
bool zuvo_win32_tap_device_name(const char *name);
HANDLE zuvo_win32_tap_open(const char *name);
// For DeviceIoControl: is H a TAP device handle, and its control codes.
bool zuvo_win32_tap_handle(HANDLE h);
BOOL zuvo_win32_tap_ioctl(HANDLE h, DWORD code, const void *in, DWORD in_size, void *out,
                          DWORD out_size, DWORD *returned);
