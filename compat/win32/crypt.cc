// The CryptoAPI random generator over the kernel's getrandom().
#include "compat/win32/crypt.h"

#include <errno.h>
#include <sys/random.h>

#include <mutex>
#include <unordered_set>

namespace {

// Open contexts.  Handles are serial numbers, never reused, so a released
// or stray value is refused rather than read through.
std::mutex open_lock;
std::unordered_set<HCRYPTPROV> open_contexts;
// Starts at 1, so a zeroed handle is not taken for the first context.
HCRYPTPROV next_context = 1;

// Takes open_lock itself, and a std::mutex cannot be locked twice by one thread, so a caller must
// not hold it; CryptReleaseContext therefore searches the set directly.
bool is_open(HCRYPTPROV prov)
{
    std::lock_guard<std::mutex> g(open_lock);
    return open_contexts.count(prov) != 0;
}

DWORD win32_error_of(int err)
{
    switch (err) {
    case ENOMEM:
        return ERROR_NOT_ENOUGH_MEMORY;
    case EFAULT:
    case EINVAL:
        return ERROR_INVALID_PARAMETER;
    default:
        return 31u; // ERROR_GEN_FAILURE: the source itself failed
    }
}

} // namespace

BOOL CryptAcquireContextA(HCRYPTPROV *prov, const char *container, const char *provider,
                          DWORD type, DWORD flags)
{
    (void)provider;
    // Bits other than the two known flags are refused too, so 0xF0000040 passes and 0xF0000001
    // does not.
    if (!prov || container || type != PROV_RSA_FULL || !(flags & CRYPT_VERIFYCONTEXT) ||
        (flags & ~(CRYPT_VERIFYCONTEXT | CRYPT_SILENT))) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::lock_guard<std::mutex> g(open_lock);
    *prov = next_context++;
    open_contexts.insert(*prov);
    return TRUE;
}

BOOL CryptGenRandom(HCRYPTPROV prov, DWORD len, uint8_t *buf)
{
    if (!is_open(prov)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (len && !buf) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop
    // advances by what arrived and tries again on EINTR. A LEN of 0 skips it and succeeds, even
    // with a null BUF.
    while (len > 0) {
        ssize_t got = getrandom(buf, len, 0);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            SetLastError(win32_error_of(errno));
            return FALSE;
        }
        buf += got;
        len -= DWORD(got);
    }
    return TRUE;
}

BOOL CryptReleaseContext(HCRYPTPROV prov, DWORD flags)
{
    std::lock_guard<std::mutex> g(open_lock);
    if (!open_contexts.count(prov)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Tested after the handle, so a refused flag leaves the context open and still usable.
    if (flags) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    open_contexts.erase(prov);
    return TRUE;
}
