// RSA keys in PKCS#1 DER form, parsed into their big integers, and the
// PKCS#8 PrivateKeyInfo wrapping of a private key.
#pragma once

#include "util/osdep.h"
#include "zapi/zapi-types-crypto.h"

struct Error;

// A big-endian integer as the DER INTEGER holds it, sign byte included.
struct ZCryptoAkCipherMPI {
    uint8_t *data = nullptr;
    size_t len = 0;
};

// A public key fills only n and e.
struct ZCryptoAkCipherRSAKey {
    ZCryptoAkCipherMPI n, e, d, p, q, dp, dq, u;
};

// Null on failure. As the decoder reports them, a malformed element
// carries its own message; bytes trailing the key's outer sequence (or a
// version-1 key's further prime sequence) fail without an error set.
ZCryptoAkCipherRSAKey *zcrypto_akcipher_rsakey_parse(ZCryptoAkCipherKeyType type,
                                                     const uint8_t *key, size_t keylen,
                                                     Error **errp);
void zcrypto_akcipher_rsakey_free(ZCryptoAkCipherRSAKey *key);
// *DST is a new buffer (g_free) of *DLEN bytes.
void zcrypto_akcipher_rsakey_export_p8info(const uint8_t *key, size_t keylen, uint8_t **dst,
                                           size_t *dlen);
