// The generic HMAC layer over the back end's driver table.
#include "util/osdep.h"

#include "crypto/glib-result.h"
#include "crypto/hash.h"
#include "crypto/hmac-lib.h"
#include "util/error.h"
#include "zapi/util.h"

// Checks the algorithm, then forwards keyed digest requests through the driver pointer that the
// back end's constructor installs. Single-buffer calls are wrapped as one-element vectors, and hex
// output is built from the raw digest. Support depends on the HMAC table alone, which differs from
// the hash layer's: sha384 can be hashed but not used here.
bool zcrypto_hmac_supports(ZCryptoHashAlgo alg)
{
    return unsigned(alg) < ZCRYPTO_HASH_ALGO__MAX && zcrypto_hmac_glib_kinds[alg] != -1;
}

ZCryptoHmac *zcrypto_hmac_new(ZCryptoHashAlgo alg, const uint8_t *key, size_t nkey, Error **errp)
{
    if (!zcrypto_hmac_supports(alg)) {
        error_setg(errp, "Unsupported hmac algorithm %s",
                   zapi_enum_lookup(&ZCryptoHashAlgo_lookup, alg));
        return nullptr;
    }
    return zcrypto_hmac_lib_new(alg, key, nkey, errp);
}

int zcrypto_hmac_bytesv(ZCryptoHmac *hmac, const struct iovec *iov, size_t niov, uint8_t **result,
                        size_t *resultlen, Error **errp)
{
    return hmac->driver->hmac_bytesv(hmac, iov, niov, result, resultlen, errp);
}

int zcrypto_hmac_bytes(ZCryptoHmac *hmac, const char *buf, size_t len, uint8_t **result,
                       size_t *resultlen, Error **errp)
{
    struct iovec iov = {const_cast<char *>(buf), len};
    return zcrypto_hmac_bytesv(hmac, &iov, 1, result, resultlen, errp);
}

int zcrypto_hmac_digestv(ZCryptoHmac *hmac, const struct iovec *iov, size_t niov, char **digest,
                         Error **errp)
{
    // A null buffer with length 0 makes the back end allocate the raw digest. The length pointer
    // is never null here, so this path always finishes the HMAC.
    uint8_t *result = nullptr;
    size_t len = 0;
    if (zcrypto_hmac_bytesv(hmac, iov, niov, &result, &len, errp) < 0) {
        return -1;
    }
    *digest = zcrypto_hex_encode(result, len);
    g_free(result);
    return 0;
}

int zcrypto_hmac_digest(ZCryptoHmac *hmac, const char *buf, size_t len, char **digest, Error **errp)
{
    struct iovec iov = {const_cast<char *>(buf), len};
    return zcrypto_hmac_digestv(hmac, &iov, 1, digest, errp);
}

void zcrypto_hmac_free(ZCryptoHmac *hmac)
{
    if (hmac) {
        // The driver must run first because it reads opaque from the object freed next.
        hmac->driver->hmac_free(hmac);
        g_free(hmac);
    }
}
