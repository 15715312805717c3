// The cryptographic library behind the cipher, PBKDF2 and hash back ends:
// its one-time initialisation and the back ends' constructors.
#pragma once

#include "crypto/cipher.h"
#include "crypto/hash.h"

// Initialises the library once (version check, no secure-memory pool);
// every back-end entry point calls it, so use before zcrypto_init works.
void zcrypto_gcrypt_init();

// Whether the library implements ALG in MODE.
bool zcrypto_cipher_lib_supports(ZCryptoCipherAlgo alg, ZCryptoCipherMode mode);
// ALG, MODE and NKEY have passed the layer's checks.
ZCryptoCipher *zcrypto_cipher_lib_new(ZCryptoCipherAlgo alg, ZCryptoCipherMode mode,
                                      const uint8_t *key, size_t nkey, Error **errp);

// The library's hashes, for algorithms the GLib back end lacks.
bool zcrypto_hash_gcrypt_supports(ZCryptoHashAlgo alg);
extern const ZCryptoHashDriver zcrypto_hash_gcrypt_driver;
