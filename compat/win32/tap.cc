// TAP adapters over /dev/net/tun.  A device handle is a file handle of its
// own kind: reads wait on the interface and on a cancel event together, so
// CancelIoEx releases a reader blocked on an idle interface.
#include "compat/win32/tap.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include <glib.h>

namespace
{

constexpr char kPrefix[] = "\\\\.\\Global\\";
constexpr char kSuffix[] = ".tap";
constexpr size_t kGuidLen = 38; // {8-4-4-4-12}

struct TapDevice {
    // An eventfd that tap_cancel writes to; tap_read polls it beside the interface's descriptor.
    int cancel_fd = -1;
};

bool read_tun_flags(const std::string &name, unsigned long *flags)
{
    // The kernel provides tun_flags only for tun and tap interfaces, so for others the open fails
    // and they count as no match.
    std::string path = "/sys/class/net/" + name + "/tun_flags";
    FILE *f = fopen(path.c_str(), "r");
    if (!f) {
        return false;
    }
    // The attribute is hexadecimal text and %lx accepts its 0x prefix: "0x1002" gives 0x1002, in
    // which IFF_TAP (0x0002) is set.
    bool ok = fscanf(f, "%lx", flags) == 1;
    fclose(f);
    return ok;
}

bool is_tap_interface(const std::string &name)
{
    unsigned long flags;
    return read_tun_flags(name, &flags) && (flags & IFF_TAP);
}

int hexval(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    // Setting bit 0x20 folds 'A' to 'a'. The digits are tested before this, because the folding
    // would also turn control characters such as 0x10 into '0'.
    c = (char)(c | 0x20);
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

BOOL tap_read(HANDLE, void *priv, void *buf, DWORD len, DWORD *done, OVERLAPPED *ov);
BOOL tap_cancel(HANDLE, void *priv);

// Frees only what TapDevice owns. The tun descriptor is not in it, so the failure path of
// zuvo_win32_tap_open closes that one separately.
void tap_destroy(void *priv)
{
    TapDevice *t = static_cast<TapDevice *>(priv);
    close(t->cancel_fd);
    delete t;
}

// Besides supplying the callbacks, the address of this table identifies TAP handles in
// zuvo_win32_tap_handle.
const ZWin32FileKind tap_kind = {
    .overlapped_result = nullptr,
    .destroy = tap_destroy,
    .read = tap_read,
    .cancel = tap_cancel,
};

// Reports one completed request, successful or not; both pointers may be null. The event is set
// last, so a thread it wakes finds the status and byte count already stored.
void finish(OVERLAPPED *ov, DWORD *done, DWORD n, DWORD err)
{
    if (done) {
        *done = n;
    }
    if (ov) {
        ov->Internal = err;
        ov->InternalHigh = n;
        if (ov->hEvent) {
            SetEvent(ov->hEvent);
        }
    }
}

// One frame; blocks until one comes or the handle's requests are cancelled.
BOOL tap_read(HANDLE file, void *priv, void *buf, DWORD len, DWORD *done, OVERLAPPED *ov)
{
    TapDevice *t = static_cast<TapDevice *>(priv);
    int fd = zuvo_win32_file_fd(file);
    for (;;) {
        struct pollfd p[2] = {{t->cancel_fd, POLLIN, 0}, {fd, POLLIN, 0}};
        int r = poll(p, 2, -1);
        if (r < 0 && errno == EINTR) {
            continue;
        }
        DWORD err = ERROR_SUCCESS;
        // Cancellation is checked before the interface, so when both are ready the request aborts
        // and the frame is left unread. An error state on the interface also ends the poll; the
        // read below then turns it into an error code.
        if (r < 0) {
            err = zuvo_win32_errno_to_error(errno);
        } else if (p[0].revents) {
            err = ERROR_OPERATION_ABORTED;
        }
        if (err == ERROR_SUCCESS) {
            ssize_t n = read(fd, buf, len);
            // Readiness may be gone by the time of the read, so these two errors lead back to the
            // poll instead of failing the request.
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
                continue;
            }
            if (n >= 0) {
                finish(ov, done, (DWORD)n, ERROR_SUCCESS);
                return TRUE;
            }
            err = zuvo_win32_errno_to_error(errno);
        }
        finish(ov, done, 0, err);
        SetLastError(err);
        return FALSE;
    }
}

BOOL tap_cancel(HANDLE, void *priv)
{
    uint64_t one = 1;
    ssize_t n = write(static_cast<TapDevice *>(priv)->cancel_fd, &one, sizeof(one));
    (void)n;
    return TRUE;
}

} // namespace

std::string zuvo_win32_tap_guid(const std::string &name)
{
    if (name.empty() || name.size() >= 16 || name.find('\0') != std::string::npos) {
        return "";
    }
    // The bytes are written in plain order, without the byte swapping of a binary GUID's first
    // fields: "tap0" becomes {74617030-0000-0000-0000-000000000000}.
    uint8_t b[16] = {};
    memcpy(b, name.data(), name.size());
    char g[kGuidLen + 1];
    snprintf(g, sizeof(g), "{%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
             b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
             b[14], b[15]);
    return g;
}

std::string zuvo_win32_tap_name(const std::string &guid)
{
    if (guid.size() != kGuidLen || guid[0] != '{' || guid[kGuidLen - 1] != '}') {
        return "";
    }
    uint8_t b[16];
    size_t n = 0;
    // The 36 characters between the braces are 4 dashes and 32 hex digits, so a full pass stores
    // exactly 16 bytes in b. Each group has an even number of digits, so a pair never straddles a
    // proper dash, and a misplaced one fails in hexval.
    for (size_t i = 1; i + 1 < kGuidLen; i++) {
        bool dash = i == 9 || i == 14 || i == 19 || i == 24;
        if (dash) {
            if (guid[i] != '-') {
                return "";
            }
            continue;
        }
        int hi = hexval(guid[i]), lo = hexval(guid[i + 1]);
        if (hi < 0 || lo < 0) {
            return "";
        }
        b[n++] = (uint8_t)(hi << 4 | lo);
        i++;
    }
    // The name, then zeros only; a name of 16 bytes has no terminator.
    size_t len = std::find(b, b + 16, 0) - b;
    // Rejecting non-zero bytes after the first zero means that each name has just one GUID, apart
    // from the case of the hex digits.
    if (len == 0 || len == 16 || std::any_of(b + len, b + 16, [](uint8_t c) { return c; })) {
        return "";
    }
    return std::string(reinterpret_cast<char *>(b), len);
}

std::vector<std::string> zuvo_win32_tap_interfaces(void)
{
    std::vector<std::string> names;
    DIR *d = opendir("/sys/class/net");
    if (!d) {
        return names;
    }
    while (struct dirent *e = readdir(d)) {
        // Skips "." and "..". Entries that are not interfaces have no readable tun_flags and drop
        // out too.
        if (e->d_name[0] != '.' && is_tap_interface(e->d_name)) {
            names.push_back(e->d_name);
        }
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

bool zuvo_win32_tap_device_name(const char *name)
{
    size_t n = strlen(name);
    // The strict length test leaves at least one character for the GUID and keeps prefix and
    // suffix from overlapping, which the subtraction in zuvo_win32_tap_open relies on.
    return n > strlen(kPrefix) + strlen(kSuffix) &&
           g_ascii_strncasecmp(name, kPrefix, strlen(kPrefix)) == 0 &&
           g_ascii_strcasecmp(name + n - strlen(kSuffix), kSuffix) == 0;
}

HANDLE zuvo_win32_tap_open(const char *name)
{
    // NAME must have passed zuvo_win32_tap_device_name; a shorter one would make this length wrap
    // around.
    std::string guid(name + strlen(kPrefix), strlen(name) - strlen(kPrefix) - strlen(kSuffix));
    std::string ifname = zuvo_win32_tap_name(guid);
    // Only an existing TAP interface: TUNSETIFF would create a missing one.
    if (ifname.empty() || !is_tap_interface(ifname)) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        SetLastError(zuvo_win32_errno_to_error(errno));
        return INVALID_HANDLE_VALUE;
    }
    struct ifreq ifr = {};
    // The decoded name has at most 15 bytes and ifr starts zeroed, so ifr_name stays terminated.
    memcpy(ifr.ifr_name, ifname.data(), ifname.size());
    // IFF_NO_PI drops the packet information header, so a read returns the bare Ethernet frame.
    ifr.ifr_flags = IFF_TAP | IFF_NO_PI;
    if (ioctl(fd, TUNSETIFF, &ifr) != 0) {
        // EBUSY means the interface is already attached elsewhere, reported as access denied. The
        // code is computed before close, which may overwrite errno.
        DWORD err = errno == EBUSY ? ERROR_ACCESS_DENIED : zuvo_win32_errno_to_error(errno);
        close(fd);
        SetLastError(err);
        return INVALID_HANDLE_VALUE;
    }
    TapDevice *t = new TapDevice;
    t->cancel_fd = eventfd(0, EFD_CLOEXEC);
    if (t->cancel_fd < 0) {
        DWORD err = zuvo_win32_errno_to_error(errno);
        delete t;
        close(fd);
        SetLastError(err);
        return INVALID_HANDLE_VALUE;
    }
    HANDLE h = zuvo_win32_file_new(fd, -1, &tap_kind, t);
    // Without a handle, both the device and the descriptor still belong to this function.
    if (h == INVALID_HANDLE_VALUE) {
        tap_destroy(t);
        close(fd);
    }
    return h;
}

bool zuvo_win32_tap_handle(HANDLE h)
{
    // The pointer stored at open is never null, so null can stand for "not a TAP handle".
    return zuvo_win32_file_priv(h, &tap_kind) != nullptr;
}

BOOL zuvo_win32_tap_ioctl(HANDLE, DWORD code, const void *in, DWORD in_size, void *out,
                          DWORD out_size, DWORD *returned)
{
    // Cleared first, so that every failure below reports zero bytes.
    if (returned) {
        *returned = 0;
    }
    switch (code) {
    case TAP_IOCTL_GET_VERSION: {
        uint32_t v[3] = {ZWIN32_TAP_VERSION_MAJOR, ZWIN32_TAP_VERSION_MINOR, 0};
        if (!out || out_size < sizeof(v)) {
            SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return FALSE;
        }
        memcpy(out, v, sizeof(v));
        if (returned) {
            *returned = sizeof(v);
        }
        return TRUE;
    }
    case TAP_IOCTL_SET_MEDIA_STATUS: {
        uint32_t status;
        if (!in || in_size < sizeof(status)) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        memcpy(&status, in, sizeof(status));
        // The carrier follows the attached queue: connected is all there is.
        if (status != 1) {
            SetLastError(ERROR_NOT_SUPPORTED);
            return FALSE;
        }
        // The echo of the status is optional: without a large enough output buffer the call still
        // succeeds, with zero bytes returned.
        if (out && out_size >= sizeof(status)) {
            memcpy(out, &status, sizeof(status));
            if (returned) {
                *returned = sizeof(status);
            }
        }
        return TRUE;
    }
    default:
        SetLastError(ERROR_INVALID_FUNCTION);
        return FALSE;
    }
}
