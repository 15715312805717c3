// The registry view of the host's TAP adapters.  An opened key is a small
// object naming the key and, for the two adapter keys, the adapter list as
// it was when the key was opened, so an enumeration sees one stable list.
#include "compat/win32/registry.h"
#include "compat/win32/tap.h"

#include <string.h>

#include <glib.h>

#include <string>
#include <vector>

struct ZWin32RegKey {
    enum Kind { CONNECTIONS, CONNECTION_GUID, CONNECTION, CLASS, CLASS_ENTRY } kind;
    std::vector<std::string> adapters; // interface names
    std::string ifname;                // of the one adapter a key is about
};

namespace
{

constexpr char kNetworkClass[] = "{4D36E972-E325-11CE-BFC1-08002BE10318}";
const std::string kConnections =
    std::string("SYSTEM\\CurrentControlSet\\Control\\Network\\") + kNetworkClass;
const std::string kClass =
    std::string("SYSTEM\\CurrentControlSet\\Control\\Class\\") + kNetworkClass;

bool same(const std::string &a, const std::string &b)
{
    return a.size() == b.size() && g_ascii_strcasecmp(a.c_str(), b.c_str()) == 0;
}

// The key's path relative to HKLM, for composing a subkey's.
std::string path_of(const ZWin32RegKey *k)
{
    switch (k->kind) {
    case ZWin32RegKey::CONNECTIONS:
        return kConnections;
    case ZWin32RegKey::CONNECTION_GUID:
        return kConnections + "\\" + zuvo_win32_tap_guid(k->ifname);
    case ZWin32RegKey::CONNECTION:
        return kConnections + "\\" + zuvo_win32_tap_guid(k->ifname) + "\\Connection";
    case ZWin32RegKey::CLASS:
        return kClass;
    case ZWin32RegKey::CLASS_ENTRY:
        break;
    }
    std::vector<std::string> all = zuvo_win32_tap_interfaces();
    for (size_t i = 0; i < all.size(); i++) {
        if (all[i] == k->ifname) {
            char n[24];
            snprintf(n, sizeof(n), "%04zu", i);
            return kClass + "\\" + n;
        }
    }
    return kClass + "\\-";
}

// Splits PATH at its last backslash.
bool split_last(std::string path, std::string *parent, std::string *last)
{
    size_t at = path.rfind('\\');
    if (at == std::string::npos) {
        return false;
    }
    *last = path.substr(at + 1);
    *parent = path.substr(0, at);
    return true;
}

ZWin32RegKey *resolve(std::string path)
{
    while (!path.empty() && path.back() == '\\') {
        path.pop_back();
    }
    std::vector<std::string> adapters = zuvo_win32_tap_interfaces();
    if (same(path, kConnections)) {
        return new ZWin32RegKey{ZWin32RegKey::CONNECTIONS, adapters, ""};
    }
    if (same(path, kClass)) {
        return new ZWin32RegKey{ZWin32RegKey::CLASS, adapters, ""};
    }
    std::string parent, last;
    if (!split_last(path, &parent, &last)) {
        return nullptr;
    }
    if (same(parent, kClass)) {
        if (last.size() != 4 || !g_ascii_isdigit(last[0]) || !g_ascii_isdigit(last[1]) ||
            !g_ascii_isdigit(last[2]) || !g_ascii_isdigit(last[3])) {
            return nullptr;
        }
        size_t i = (size_t)atoi(last.c_str());
        if (i >= adapters.size()) {
            return nullptr;
        }
        return new ZWin32RegKey{ZWin32RegKey::CLASS_ENTRY, {}, adapters[i]};
    }
    bool connection = same(last, "Connection");
    std::string guid = last;
    if (connection && !split_last(parent, &parent, &guid)) {
        return nullptr;
    }
    if (!same(parent, kConnections)) {
        return nullptr;
    }
    for (const std::string &a : adapters) {
        if (same(zuvo_win32_tap_guid(a), guid)) {
            return new ZWin32RegKey{
                connection ? ZWin32RegKey::CONNECTION : ZWin32RegKey::CONNECTION_GUID, {}, a};
        }
    }
    return nullptr;
}

LONG put_string(const std::string &v, DWORD *type, uint8_t *data, DWORD *data_len)
{
    if (type) {
        *type = REG_SZ;
    }
    DWORD need = (DWORD)v.size() + 1;
    if (!data_len) {
        return data ? ERROR_INVALID_PARAMETER : ERROR_SUCCESS;
    }
    DWORD room = *data_len;
    *data_len = need;
    if (!data) {
        return ERROR_SUCCESS;
    }
    if (room < need) {
        return ERROR_MORE_DATA;
    }
    memcpy(data, v.c_str(), need);
    return ERROR_SUCCESS;
}

} // namespace

LONG RegOpenKeyExA(HKEY key, const char *subkey, DWORD, REGSAM sam, HKEY *result)
{
    if (!result) {
        return ERROR_INVALID_PARAMETER;
    }
    *result = nullptr;
    if (sam & (KEY_SET_VALUE | KEY_CREATE_SUB_KEY)) {
        return ERROR_ACCESS_DENIED;
    }
    std::string path;
    if (key == HKEY_LOCAL_MACHINE) {
        path = subkey ? subkey : "";
    } else if (key) {
        path = path_of(key);
        if (subkey && *subkey) {
            path += std::string("\\") + subkey;
        }
    } else {
        return ERROR_INVALID_HANDLE;
    }
    ZWin32RegKey *k = resolve(path);
    if (!k) {
        return ERROR_FILE_NOT_FOUND;
    }
    *result = k;
    return ERROR_SUCCESS;
}

LONG RegEnumKeyExA(HKEY key, DWORD index, char *name, DWORD *name_len, DWORD *, char *, DWORD *,
                   void *)
{
    if (!key || key == HKEY_LOCAL_MACHINE || !name || !name_len) {
        return key ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE;
    }
    std::string sub;
    switch (key->kind) {
    case ZWin32RegKey::CONNECTIONS:
        if (index >= key->adapters.size()) {
            return ERROR_NO_MORE_ITEMS;
        }
        sub = zuvo_win32_tap_guid(key->adapters[index]);
        break;
    case ZWin32RegKey::CLASS: {
        if (index >= key->adapters.size()) {
            return ERROR_NO_MORE_ITEMS;
        }
        char n[16];
        snprintf(n, sizeof(n), "%04u", (unsigned)index);
        sub = n;
        break;
    }
    case ZWin32RegKey::CONNECTION_GUID:
        if (index >= 1) {
            return ERROR_NO_MORE_ITEMS;
        }
        sub = "Connection";
        break;
    default:
        return ERROR_NO_MORE_ITEMS;
    }
    if (*name_len < sub.size() + 1) {
        return ERROR_MORE_DATA;
    }
    memcpy(name, sub.c_str(), sub.size() + 1);
    *name_len = (DWORD)sub.size();
    return ERROR_SUCCESS;
}

LONG RegQueryValueExA(HKEY key, const char *value, DWORD *, DWORD *type, uint8_t *data,
                      DWORD *data_len)
{
    if (!key || key == HKEY_LOCAL_MACHINE) {
        return key ? ERROR_FILE_NOT_FOUND : ERROR_INVALID_HANDLE;
    }
    std::string v = value ? value : "";
    if (key->kind == ZWin32RegKey::CONNECTION && same(v, "Name")) {
        return put_string(key->ifname, type, data, data_len);
    }
    if (key->kind == ZWin32RegKey::CLASS_ENTRY) {
        if (same(v, "ComponentId")) {
            return put_string(ZWIN32_TAP_COMPONENT_ID, type, data, data_len);
        }
        if (same(v, "NetCfgInstanceId")) {
            return put_string(zuvo_win32_tap_guid(key->ifname), type, data, data_len);
        }
    }
    return ERROR_FILE_NOT_FOUND;
}

LONG RegCloseKey(HKEY key)
{
    if (!key) {
        return ERROR_INVALID_HANDLE;
    }
    if (key != HKEY_LOCAL_MACHINE) {
        delete key;
    }
    return ERROR_SUCCESS;
}
