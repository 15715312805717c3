// Message digests over byte buffers and I/O vectors, as raw bytes,
// lower-case hex text or base64 text. Every buffer and string handed back
// belongs to the caller (g_free). All calls return 0, or -1 with the error
// set; constructors return null on failure.
#pragma once

#include "util/osdep.h"
#include "zapi/zapi-types-crypto.h"

#include <sys/uio.h>

struct Error;
struct ZCryptoHashDriver;

struct ZCryptoHash {
    ZCryptoHashAlgo alg;
    void *opaque; // the back end's state
    const ZCryptoHashDriver *driver;
};

// The back end's operations, reached only through this table.
struct ZCryptoHashDriver {
    ZCryptoHash *(*hash_new)(ZCryptoHashAlgo alg, Error **errp);
    int (*hash_update)(ZCryptoHash *hash, const struct iovec *iov, size_t niov, Error **errp);
    int (*hash_finalize)(ZCryptoHash *hash, uint8_t **result, size_t *result_len, Error **errp);
    void (*hash_free)(ZCryptoHash *hash);
};

extern const ZCryptoHashDriver zcrypto_hash_lib_driver;

bool zcrypto_hash_supports(ZCryptoHashAlgo alg);
size_t zcrypto_hash_digest_len(ZCryptoHashAlgo alg);

ZCryptoHash *zcrypto_hash_new(ZCryptoHashAlgo alg, Error **errp);
int zcrypto_hash_update(ZCryptoHash *hash, const char *buf, size_t len, Error **errp);
int zcrypto_hash_updatev(ZCryptoHash *hash, const struct iovec *iov, size_t niov, Error **errp);
// RESULT_LEN 0: a new buffer is allocated; otherwise it must equal the
// digest length and *RESULT is filled in place.
int zcrypto_hash_finalize_bytes(ZCryptoHash *hash, uint8_t **result, size_t *result_len,
                                Error **errp);
int zcrypto_hash_finalize_digest(ZCryptoHash *hash, char **digest, Error **errp);
int zcrypto_hash_finalize_base64(ZCryptoHash *hash, char **base64, Error **errp);
void zcrypto_hash_free(ZCryptoHash *hash);

int zcrypto_hash_bytesv(ZCryptoHashAlgo alg, const struct iovec *iov, size_t niov, uint8_t **result,
                        size_t *resultlen, Error **errp);
int zcrypto_hash_bytes(ZCryptoHashAlgo alg, const char *buf, size_t len, uint8_t **result,
                       size_t *resultlen, Error **errp);
int zcrypto_hash_digestv(ZCryptoHashAlgo alg, const struct iovec *iov, size_t niov, char **digest,
                         Error **errp);
int zcrypto_hash_digest(ZCryptoHashAlgo alg, const char *buf, size_t len, char **digest,
                        Error **errp);
int zcrypto_hash_base64v(ZCryptoHashAlgo alg, const struct iovec *iov, size_t niov, char **base64,
                         Error **errp);
int zcrypto_hash_base64(ZCryptoHashAlgo alg, const char *buf, size_t len, char **base64,
                        Error **errp);

// Lower-case hex text of LEN bytes, two characters per byte; a new string.
char *zcrypto_hex_encode(const uint8_t *buf, size_t len);
