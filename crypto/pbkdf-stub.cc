// PBKDF2 without a crypto library: nothing is supported.
#include "util/osdep.h"

#include "crypto/pbkdf.h"
#include "util/error.h"

// Reports no hash as supported and fails every derivation with ENOSYS, leaving the output buffer
// untouched.
bool zcrypto_pbkdf2_supports(ZCryptoHashAlgo)
{
    return false;
}

int zcrypto_pbkdf2(ZCryptoHashAlgo, const uint8_t *, size_t, const uint8_t *, size_t, uint64_t,
                   uint8_t *, size_t, Error **errp)
{
    error_setg_errno(errp, ENOSYS, "No crypto library supporting PBKDF in this build");
    return -1;
}
