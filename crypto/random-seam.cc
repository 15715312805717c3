// Random bytes from the host's CryptoAPI generator, on a provider context
// opened once, on first use, and kept for the life of the process.
#include "util/osdep.h"

#include "compat/win32/crypt.h"
#include "crypto/random.h"
#include "util/error.h"

namespace
{

struct RandomProvider {
    HCRYPTPROV prov = 0;
    DWORD open_error = ERROR_SUCCESS;
    RandomProvider()
    {
        if (!CryptAcquireContextA(&prov, nullptr, nullptr, PROV_RSA_FULL,
                                  CRYPT_SILENT | CRYPT_VERIFYCONTEXT)) {
            prov = 0;
            open_error = GetLastError();
        }
    }
};

RandomProvider &random_provider()
{
    static RandomProvider p; // opened once, thread-safely
    return p;
}

} // namespace

int zcrypto_random_bytes(void *buf, size_t buflen, Error **errp)
{
    RandomProvider &rp = random_provider();
    if (!rp.prov) {
        error_setg_win32(errp, rp.open_error, "Unable to read random bytes");
        return -1;
    }
    auto *p = static_cast<uint8_t *>(buf);
    while (buflen > 0) {
        // The generator takes a 32-bit length.
        DWORD chunk = DWORD(MIN(buflen, size_t(UINT32_MAX)));
        if (!CryptGenRandom(rp.prov, chunk, p)) {
            error_setg_win32(errp, GetLastError(), "Unable to read random bytes");
            return -1;
        }
        p += chunk;
        buflen -= chunk;
    }
    return 0;
}
