// Random bytes from the host's CryptoAPI generator, on one provider context
// opened once (at start-up, or by the first request before that) and kept
// for the life of the process.
#include "util/osdep.h"

#include "compat/win32/crypt.h"
#include "crypto/random.h"
#include "util/error.h"

namespace
{

// Written once under the guard of the function-local static, read-only
// afterwards; trivially destructible, so exit() leaves it to the threads
// still drawing bytes.
struct RandomProvider {
    HCRYPTPROV prov = 0;
    DWORD open_error = ERROR_SUCCESS;
};

const RandomProvider &random_provider()
{
    static const RandomProvider p = [] {
        RandomProvider r;
        // No key container, no user interface: bytes only.
        if (!CryptAcquireContextA(&r.prov, nullptr, nullptr, PROV_RSA_FULL,
                                  CRYPT_VERIFYCONTEXT | CRYPT_SILENT)) {
            r.prov = 0;
            r.open_error = GetLastError();
        }
        return r;
    }();
    return p;
}

} // namespace

int zcrypto_random_init(Error **errp)
{
    const RandomProvider &rp = random_provider();
    if (!rp.prov) {
        error_setg_win32(errp, rp.open_error, "Unable to create cryptographic provider");
        return -1;
    }
    return 0;
}

int zcrypto_random_bytes(void *buf, size_t buflen, Error **errp)
{
    if (zcrypto_random_init(errp) < 0) {
        return -1;
    }
    HCRYPTPROV prov = random_provider().prov;
    auto *p = static_cast<uint8_t *>(buf);
    while (buflen > 0) {
        // The generator takes a 32-bit count.
        DWORD chunk = DWORD(MIN(buflen, size_t(UINT32_MAX)));
        if (!CryptGenRandom(prov, chunk, p)) {
            error_setg_win32(errp, GetLastError(), "Unable to read random bytes");
            return -1;
        }
        p += chunk;
        buflen -= chunk;
    }
    return 0;
}
