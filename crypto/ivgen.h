// IV generators of the block encryption layer: the per-sector IV of a
// data cipher, from the sector number ("plain", "plain64") or from the
// sector number encrypted under a hash of the key ("essiv").
#pragma once

#include "util/osdep.h"
#include "zapi/zapi-types-crypto.h"

struct Error;
struct ZCryptoCipher;

struct ZCryptoIVGen {
    ZCryptoIVGenAlgo algorithm;
    ZCryptoCipherAlgo cipher;
    ZCryptoHashAlgo hash;
    ZCryptoCipher *essiv; // "essiv" only
};

// Null with ERRP set on a bad algorithm or a key the generator cannot use.
ZCryptoIVGen *zcrypto_ivgen_new(ZCryptoIVGenAlgo alg, ZCryptoCipherAlgo cipheralg,
                                ZCryptoHashAlgo hash, const uint8_t *key, size_t nkey,
                                Error **errp);
// Writes exactly NIV bytes for SECTOR.
int zcrypto_ivgen_calculate(ZCryptoIVGen *ivgen, uint64_t sector, uint8_t *iv, size_t niv,
                            Error **errp);
ZCryptoIVGenAlgo zcrypto_ivgen_get_algorithm(ZCryptoIVGen *ivgen);
ZCryptoCipherAlgo zcrypto_ivgen_get_cipher(ZCryptoIVGen *ivgen);
ZCryptoHashAlgo zcrypto_ivgen_get_hash(ZCryptoIVGen *ivgen);
void zcrypto_ivgen_free(ZCryptoIVGen *ivgen);
