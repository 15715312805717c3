// Symmetric ciphers: the algorithm and mode tables every caller sizes its
// keys and IVs by, and the cipher object behind its driver table, backed
// by libgcrypt. A cipher object keeps its chaining state between calls
// and is used by one thread at a time.
#pragma once

#include "util/osdep.h"
#include "zapi/zapi-types-crypto.h"

struct Error;
struct ZCryptoCipherDriver;

struct ZCryptoCipher {
    ZCryptoCipherAlgo alg;
    ZCryptoCipherMode mode;
    const ZCryptoCipherDriver *driver;
};

// The back end's operations; setaad and gettag are null for modes that
// have no associated data or tag.
struct ZCryptoCipherDriver {
    int (*cipher_encrypt)(ZCryptoCipher *cipher, const void *in, void *out, size_t len,
                          Error **errp);
    int (*cipher_decrypt)(ZCryptoCipher *cipher, const void *in, void *out, size_t len,
                          Error **errp);
    int (*cipher_setiv)(ZCryptoCipher *cipher, const uint8_t *iv, size_t niv, Error **errp);
    int (*cipher_setaad)(ZCryptoCipher *cipher, const uint8_t *aad, size_t naad, Error **errp);
    int (*cipher_gettag)(ZCryptoCipher *cipher, uint8_t *tag, size_t ntag, Error **errp);
    void (*cipher_free)(ZCryptoCipher *cipher);
};

// Key and block lengths in bytes (0 for sm4, which is not available).
size_t zcrypto_cipher_get_key_len(ZCryptoCipherAlgo alg);
size_t zcrypto_cipher_get_block_len(ZCryptoCipherAlgo alg);
// The block length for modes that take an IV, 0 for ecb and bad values.
size_t zcrypto_cipher_get_iv_len(ZCryptoCipherAlgo alg, ZCryptoCipherMode mode);
bool zcrypto_cipher_supports(ZCryptoCipherAlgo alg, ZCryptoCipherMode mode);

[[nodiscard]] ZCryptoCipher *zcrypto_cipher_new(ZCryptoCipherAlgo alg, ZCryptoCipherMode mode,
                                                const uint8_t *key, size_t nkey, Error **errp);
int zcrypto_cipher_encrypt(ZCryptoCipher *cipher, const void *in, void *out, size_t len,
                           Error **errp);
int zcrypto_cipher_decrypt(ZCryptoCipher *cipher, const void *in, void *out, size_t len,
                           Error **errp);
int zcrypto_cipher_setiv(ZCryptoCipher *cipher, const uint8_t *iv, size_t niv, Error **errp);
int zcrypto_cipher_setaad(ZCryptoCipher *cipher, const uint8_t *aad, size_t naad, Error **errp);
int zcrypto_cipher_gettag(ZCryptoCipher *cipher, uint8_t *tag, size_t ntag, Error **errp);
void zcrypto_cipher_free(ZCryptoCipher *cipher);
