// A read-only registry view of the host's TAP network adapters: the two
// keys a TAP-Windows user reads, built from the host's interfaces.  Every
// interface whose /sys/class/net/NAME/tun_flags has the TAP bit is one
// adapter, whose GUID is derived from its name (zuvo_win32_tap_guid):
//   HKLM\SYSTEM\CurrentControlSet\Control\Network\{4D36E972-...}\GUID\Connection
//       value "Name" = the interface name
//   HKLM\SYSTEM\CurrentControlSet\Control\Class\{4D36E972-...}\NNNN
//       values "ComponentId" = ZWIN32_TAP_COMPONENT_ID, "NetCfgInstanceId" = GUID
// Key names compare without case, as on Windows.  Other keys answer
// ERROR_FILE_NOT_FOUND, write access ERROR_ACCESS_DENIED, the end of an
// enumeration ERROR_NO_MORE_ITEMS.
#pragma once
#include "compat/win32/win32.h"
#include "compat/win32/sync.h"

typedef struct ZWin32RegKey *HKEY;
typedef HKEY *PHKEY;
typedef uint32_t REGSAM;

#define HKEY_LOCAL_MACHINE ((HKEY)(uintptr_t)0x80000002u)

#define KEY_QUERY_VALUE 0x0001u
#define KEY_SET_VALUE 0x0002u
#define KEY_CREATE_SUB_KEY 0x0004u
#define KEY_ENUMERATE_SUB_KEYS 0x0008u
#define KEY_READ 0x20019u
#define KEY_WRITE 0x20006u

#define REG_SZ 1u

#ifndef ERROR_FILE_NOT_FOUND
#define ERROR_FILE_NOT_FOUND 2u
#endif
#ifndef ERROR_ACCESS_DENIED
#define ERROR_ACCESS_DENIED 5u
#endif
#define ERROR_MORE_DATA 234u
#define ERROR_NO_MORE_ITEMS 259u

#define ZWIN32_TAP_COMPONENT_ID "tap0901"

LONG RegOpenKeyExA(HKEY key, const char *subkey, DWORD options, REGSAM sam, HKEY *result);
// NAME receives subkey INDEX; *NAME_LEN is the buffer's size in bytes on
// entry and the name's length without its terminator on return.
LONG RegEnumKeyExA(HKEY key, DWORD index, char *name, DWORD *name_len, DWORD *reserved,
                   char *class_name, DWORD *class_len, void *last_write);
// *DATA_LEN is the buffer's size on entry and the value's size (with its
// terminator) on return; a null DATA only asks for the size.
LONG RegQueryValueExA(HKEY key, const char *value, DWORD *reserved, DWORD *type, uint8_t *data,
                      DWORD *data_len);
LONG RegCloseKey(HKEY key);
