// Keyed digests. The key is kept for the object's lifetime; data calls
// accumulate and the first call that produces a digest ends the stream.
#pragma once

#include "util/osdep.h"
#include "zapi/zapi-types-crypto.h"

#include <sys/uio.h>

struct Error;
struct ZCryptoHmacDriver;

struct ZCryptoHmac {
    ZCryptoHashAlgo alg;
    void *opaque; // the back end's context
    const ZCryptoHmacDriver *driver;
};

struct ZCryptoHmacDriver {
    int (*hmac_bytesv)(ZCryptoHmac *hmac, const struct iovec *iov, size_t niov, uint8_t **result,
                       size_t *resultlen, Error **errp);
    void (*hmac_free)(ZCryptoHmac *hmac);
};

bool zcrypto_hmac_supports(ZCryptoHashAlgo alg);
ZCryptoHmac *zcrypto_hmac_new(ZCryptoHashAlgo alg, const uint8_t *key, size_t nkey, Error **errp);
// A null RESULTLEN only feeds the data; otherwise the digest is produced
// under the same result-buffer rules as hashing.
int zcrypto_hmac_bytesv(ZCryptoHmac *hmac, const struct iovec *iov, size_t niov, uint8_t **result,
                        size_t *resultlen, Error **errp);
int zcrypto_hmac_bytes(ZCryptoHmac *hmac, const char *buf, size_t len, uint8_t **result,
                       size_t *resultlen, Error **errp);
int zcrypto_hmac_digestv(ZCryptoHmac *hmac, const struct iovec *iov, size_t niov, char **digest,
                         Error **errp);
int zcrypto_hmac_digest(ZCryptoHmac *hmac, const char *buf, size_t len, char **digest,
                        Error **errp);
void zcrypto_hmac_free(ZCryptoHmac *hmac);
