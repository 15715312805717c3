// Asymmetric ciphers (RSA, ECDSA) behind a driver table. No back end is
// linked: zcrypto_akcipher_new returns null WITHOUT setting an error, so
// callers test for null and report an error only when one was set. The
// PKCS#8 export needs no back end.
#pragma once

#include "util/osdep.h"
#include "zapi/zapi-types-crypto.h"

struct Error;
struct ZCryptoAkCipherDriver;

struct ZCryptoAkCipher {
    ZCryptoAkCipherAlgo alg;
    ZCryptoAkCipherKeyType type;
    int32_t max_plaintext_len;
    int32_t max_ciphertext_len;
    int32_t max_signature_len;
    int32_t max_dgst_len;
    const ZCryptoAkCipherDriver *driver;
};

struct ZCryptoAkCipherDriver {
    int (*encrypt)(ZCryptoAkCipher *akcipher, const void *in, size_t in_len, void *out,
                   size_t out_len, Error **errp);
    int (*decrypt)(ZCryptoAkCipher *akcipher, const void *in, size_t in_len, void *out,
                   size_t out_len, Error **errp);
    int (*sign)(ZCryptoAkCipher *akcipher, const void *in, size_t in_len, void *out, size_t out_len,
                Error **errp);
    int (*verify)(ZCryptoAkCipher *akcipher, const void *in, size_t in_len, const void *in2,
                  size_t in2_len, Error **errp);
    void (*free)(ZCryptoAkCipher *akcipher);
};

bool zcrypto_akcipher_supports(ZCryptoAkCipherOptions *opts);
ZCryptoAkCipher *zcrypto_akcipher_new(const ZCryptoAkCipherOptions *opts,
                                      ZCryptoAkCipherKeyType type, const uint8_t *key,
                                      size_t keylen, Error **errp);
int zcrypto_akcipher_encrypt(ZCryptoAkCipher *akcipher, const void *in, size_t in_len, void *out,
                             size_t out_len, Error **errp);
int zcrypto_akcipher_decrypt(ZCryptoAkCipher *akcipher, const void *in, size_t in_len, void *out,
                             size_t out_len, Error **errp);
int zcrypto_akcipher_sign(ZCryptoAkCipher *akcipher, const void *in, size_t in_len, void *out,
                          size_t out_len, Error **errp);
int zcrypto_akcipher_verify(ZCryptoAkCipher *akcipher, const void *in, size_t in_len,
                            const void *in2, size_t in2_len, Error **errp);
int zcrypto_akcipher_max_plaintext_len(ZCryptoAkCipher *akcipher);
int zcrypto_akcipher_max_ciphertext_len(ZCryptoAkCipher *akcipher);
int zcrypto_akcipher_max_signature_len(ZCryptoAkCipher *akcipher);
int zcrypto_akcipher_max_dgst_len(ZCryptoAkCipher *akcipher);
void zcrypto_akcipher_free(ZCryptoAkCipher *akcipher);

// Wraps a private KEY into a PKCS#8 PrivateKeyInfo; *DST is a new buffer
// (g_free). Only RSA keys are accepted.
int zcrypto_akcipher_export_p8info(const ZCryptoAkCipherOptions *opts, uint8_t *key, size_t keylen,
                                   uint8_t **dst, size_t *dst_len, Error **errp);
